/*
 * Tests the source type checks that decide, for each combine sequence, whether a combo of
 * instructions is accepted and which source operands get rewritten to make it fit. Test cases
 * describe a combo as a list of members; the fixture lays them out in a scratch group, confirms
 * that the slot classes form the expected sequence, and calls the row for that sequence in the
 * table of the chosen target. A row answers 1 or 0, may change the sources of the scratch members
 * in place, and records such changes in the attempt record by group index. The fixture rebuilds
 * the group for each check but leaves the attempt record alone, so tests that read the codes after
 * several checks reset it in between.
 */
#include "compiler/backend/combine_source_type_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/dataflow_fixture.h"

namespace combine_source_type_check_test {
namespace {

// An operand: register type and number. A forwarded read names the number its writer
// writes (both keep the general register type as their former type).
using Operand = kqgtest::MirOperand;

Operand r(uint32_t n) { return {SCM_KIND_GENERAL, n}; }
Operand sfwd(uint32_t n) { return {SCM_KIND_SFWD, n}; }
// The value sits in the field that holds a register number for the other kinds, so build() copies
// it to regNo: constant(0xFF) gives an immediate source with regNo 0xFF.
Operand constant(uint32_t value) { return {SCM_KIND_IMMEDIATE, value}; }
const Operand kP = {SCM_KIND_PREDICATE, 0x1800};
const Operand kCc = {SCM_KIND_BYPASS, 0};
const Operand kLr = {SCM_KIND_LINK, 0};

// One member of the checked combo.
struct Member {
    uint32_t opcodeWord;
    Operand dst;
    // Must not hold more entries than an instruction has sources, because build() copies each one
    // by index.
    std::vector<Operand> src;  // sources from 0 on; the others general register 0
    // Signed, with a negative amount for a right shift; the XOR case uses -1.
    int32_t shift = 0;
    bool keepConst = false;

    // Returns a changed copy, so a member shared by several checks keeps its own shift.
    Member shifted(int32_t amount) const {
        Member m = *this;
        m.shift = amount;
        return m;
    }
    // Works on a copy like shifted(), which lets one test use the same member with and without the
    // flag.
    Member keepingConstants() const {
        Member m = *this;
        m.keepConst = true;
        return m;
    }
};

// Leaves shift and keepConst at their defaults; chain shifted() or keepingConstants() to set them.
Member op(uint32_t opcodeWord, Operand dst, std::vector<Operand> src) { return {opcodeWord, dst, std::move(src)}; }

// Only 17 selects the first table. Any other number gets the E2 table, so the 5 used by the tests
// stands for the whole other branch.
const SOURCE_TYPE_CHECK_ROW_EXC* tableOf(uint32_t target) {
    return target == 17 ? decodeSourceTypeCheck : decodeSourceTypeCheck_E2;
}

// A scratch group as the layout search leaves it: a CC load alone in combo 0, the checked
// members in combo 1 (so that group member indexes differ from combo positions).
class SourceTypeCheckTest : public ::testing::Test {
protected:
    // The answer of the target's row check for the members, whose slot classes must make
    // the sequence.
    int check(uint32_t target, uint32_t sequence, const std::vector<Member>& members) {
        // Starts from fresh instructions, since an earlier check in the same test may have
        // exchanged or retyped their sources.
        build(members);
        // Guards against a case that exercises the wrong row: the opcodes must classify as the
        // sequence the case names. A mismatch is reported without stopping, so the row of the
        // requested sequence still runs. The final 1 is the index of the checked combo.
        EXPECT_EQ(scmFindStaticCombineSequence_exc(nullptr, &group_, &param_, 1), sequence) << "the members' classes";
        // The sequence doubles as the row index, which the table test below confirms. It must not
        // be 0, as row 0 has a null check.
        return tableOf(target)[sequence].check(nullptr, &group_, &param_, 1);
    }

    // Takes at most three members, because insts_ has four entries and the first is the CC load.
    // The attempt record is left as it was.
    void build(const std::vector<Member>& members) {
        insts_[0] = MIR_INST_EXC{};
        insts_[0].opcodeWord = EU_CLD;
        insts_[0].dst.regKind = SCM_KIND_BYPASS;
        group_ = COMBINE_INFO_EXC_tag{};
        group_.member[0] = &insts_[0];
        group_.combo[0].kind = COMBO_KIND_CCLOAD;
        group_.combo[1].kind = COMBO_KIND_ALU;
        group_.combo[1].firstMember = 1;
        // Inclusive index. Members start at group index 1, so n members end at index n: two
        // members occupy 1 and 2, and memberCount becomes 3.
        group_.combo[1].lastMember = static_cast<uint8_t>(members.size());
        group_.comboCount = 2;
        group_.memberCount = static_cast<uint8_t>(1 + members.size());
        for (uint32_t i = 0; i < members.size(); ++i) {
            MIR_INST_EXC& inst = insts_[1 + i];
            // Clears what the previous build or check left behind; sources that a member does not
            // list therefore end up zeroed instead of keeping old operands.
            inst = MIR_INST_EXC{};
            const Member& m = members[i];
            inst.opcodeWord = m.opcodeWord;
            // Nothing else in the fixture fills in the slot class, so it is derived here from the
            // opcode word.
            inst.schedMore[SCM_SCHED_MORE_STATIC_TYPE] = scmGetStaticType_exc(m.opcodeWord);
            inst.dst.regKind = m.dst.kind;
            inst.dst.regNo = m.dst.reg;
            for (uint32_t s = 0; s < m.src.size(); ++s) {
                inst.src[s].regKind = m.src[s].kind;
                inst.src[s].regNo = m.src[s].reg;
            }
            // The field is unsigned, so a right shift by 1 is stored as the 32-bit pattern of -1,
            // 0xFFFFFFFF.
            inst.immShift = static_cast<uint32_t>(m.shift);
            scmSetMirFlag(&inst, SCM_MIRF_KEEP_CONST, m.keepConst);
            // The group points into insts_, which is why at() shows the rewrites a check makes.
            group_.member[1 + i] = &inst;
        }
    }

    // A member of the checked combo by position, and its recorded source operations.
    const MIR_INST_EXC& at(uint32_t pos) const { return insts_[1 + pos]; }
    int32_t codeOf(uint32_t pos) const { return param_.srcOperation[1 + pos]; }
    // The combined value is 0 only if no code was recorded at any of the four group indexes, the
    // CC load's included.
    int32_t codes() const {
        return param_.srcOperation[0] | param_.srcOperation[1] | param_.srcOperation[2] | param_.srcOperation[3];
    }

    // Index 0 is the CC load and 1 to 3 are the checked members, in the same order as the group
    // indexes.
    MIR_INST_EXC insts_[4]{};
    COMBINE_INFO_EXC_tag group_{};
    // Carries over from one check to the next within a test. Assign a fresh record before reading
    // codes, or a code from an earlier combo may be taken for a new one.
    COMBINE_CREATE_PARAM_tag param_{};
};

// The row number and the stored sequence must agree because callers index the table directly by
// sequence. A row inserted or dropped in the middle would shift later rows and show up here.
TEST(SourceTypeCheckTableTest, EveryRowHoldsItsSequenceAndRowZeroNoCheck) {
    for (uint32_t target : {17u, 5u}) {
        const SOURCE_TYPE_CHECK_ROW_EXC* table = tableOf(target);
        EXPECT_EQ(table[0].check, nullptr);
        for (uint32_t row = 0; row < SCM_SOURCE_TYPE_CHECK_ROWS; ++row) {
            EXPECT_EQ(table[row].sequence, row);
            EXPECT_EQ(table[row].check == nullptr, row == 0) << row;
        }
    }
    // Spot checks that each table points at its own functions: sequence 26 must resolve to a
    // different AluBr check on each target.
    EXPECT_EQ(decodeSourceTypeCheck[26].check, &scmSourceTypeCheckAluBr_exc);
    EXPECT_EQ(decodeSourceTypeCheck_E2[26].check, &scmSourceTypeCheckAluBr_E2_exc);
    EXPECT_EQ(decodeSourceTypeCheck[34].check, &scmSourceTypeCheckSingleInst_exc);
    EXPECT_EQ(decodeSourceTypeCheck_E2[35].check, &scmSourceTypeCheckSpecial_E2_exc);
}

// FMUL R, R -> SFWD 10, then SEL reading R 5 and the FMUL result: the select is exchanged
// so that the ALU result comes through source 0.
std::vector<Member> fmulThenSel(Operand selSrc2) {
    // The sources start as R 5, SFWD 10 and become SFWD 10, R 5 after the exchange. Source 2 is
    // left to the caller, since it decides whether the combo passes.
    return {op(EU_FMUL, sfwd(10), {r(1), r(2)}), op(EU_SEL, r(20), {r(5), sfwd(10), selSrc2})};
}

TEST_F(SourceTypeCheckTest, SelectAfterFmulTakesTheProductThroughSourceZero) {
    EXPECT_EQ(check(17, 26, fmulThenSel(kP)), 1);
    EXPECT_EQ(at(1).src[0].regKind, SCM_KIND_SFWD);
    EXPECT_EQ(at(1).src[0].regNo, 10u);
    EXPECT_EQ(at(1).src[1].regKind, SCM_KIND_GENERAL);
    EXPECT_EQ(at(1).src[1].regNo, 5u);
    EXPECT_EQ(codeOf(1), SCM_SOURCE_OPERATION_SWAP_01) << "recorded on the select's group index";
    EXPECT_EQ(codeOf(0), 0);
    EXPECT_EQ(param_.srcOperation[0], 0) << "the CC load";

    // Without this reset the SWAP_01 left by the first check would satisfy the last expectation
    // even if the second check recorded nothing.
    param_ = COMBINE_CREATE_PARAM_tag{};
    // An answer of 0 does not roll anything back, so after a refusal the members cannot be assumed
    // to have their original source order.
    EXPECT_EQ(check(17, 26, fmulThenSel(r(6))), 0) << "source 2 must be a predicate";
    EXPECT_EQ(at(1).src[0].regKind, SCM_KIND_SFWD) << "the exchange stays on the scratch member";
    EXPECT_EQ(codeOf(1), SCM_SOURCE_OPERATION_SWAP_01) << "and stays recorded";
}

TEST_F(SourceTypeCheckTest, ABranchAfterAPostMemberTakesAPredicateOrThePostResult) {
    const Member post = op(EU_MAX, sfwd(10), {kP, kP});
    // Only the branch's source 0 varies across these three checks: R 3 is refused, while SFWD 10,
    // the number the POST member writes, and a predicate both pass.
    EXPECT_EQ(check(17, 30, {post, op(EU_B, r(0), {r(3)})}), 0);
    EXPECT_EQ(check(17, 30, {post, op(EU_B, r(0), {sfwd(10)})}), 1);
    EXPECT_EQ(check(17, 30, {post, op(EU_B, r(0), {kP})}), 1);
    // The same after an ALU and a POST member.
    const Member alu = op(EU_FADD, sfwd(11), {r(1), r(2)});
    // Reads SFWD 11 from the ALU member and writes SFWD 10, so the branch's SFWD 10 names this
    // member and not the ALU one.
    const Member post2 = op(EU_MAX, sfwd(10), {sfwd(11), kP});
    EXPECT_EQ(check(17, 25, {alu, post2, op(EU_B, r(0), {r(3)})}), 0);
    EXPECT_EQ(check(17, 25, {alu, post2, op(EU_B, r(0), {sfwd(10)})}), 1);
}

// PostBr with a select: the POST member and the select share the register port of their
// sources 0.
struct SharedPortCase {
    const char* name;
    Operand postSrc0;
    Operand selSrc0;
    int answer;
    // Expected code at combo position 1, the select. It stays 0 for refused pairs as well as for
    // pairs that pass unchanged.
    int32_t selectCode;
};

TEST_F(SourceTypeCheckTest, PostAndSelectShareTheirSourceZeroPort) {
    const SharedPortCase cases[] = {
        {"one register: the select reads it forwarded", r(8), r(8), 1, SCM_SOURCE_OPERATION_SFWD_0},
        {"two registers", r(8), r(12), 0, 0},
        {"CC against R", kCc, r(8), 0, 0},
        {"R against CC", r(8), kCc, 0, 0},
        {"CC on both", kCc, kCc, 1, 0},
        {"a predicate needs no port", kP, r(8), 1, 0},
    };
    for (const SharedPortCase& c : cases) {
        param_ = COMBINE_CREATE_PARAM_tag{};
        // The POST member writes a predicate and its source 1 is one too, so the two sources 0 are
        // the only operands that differ between cases.
        const int answer = check(17, 30, {op(EU_MAX, kP, {c.postSrc0, kP}), op(EU_SEL, r(20), {c.selSrc0, kP, kP})});
        EXPECT_EQ(answer, c.answer) << c.name;
        EXPECT_EQ(codeOf(1), c.selectCode) << c.name;
        // The code and the operand must change together: with R 8 on both members, the select's
        // source 0 turns from a general register into SFWD.
        if (c.selectCode == SCM_SOURCE_OPERATION_SFWD_0) {
            EXPECT_EQ(at(1).src[0].regKind, SCM_KIND_SFWD) << c.name;
        }
    }
}

TEST_F(SourceTypeCheckTest, AluPostWithAnAndiPostMember) {
    const Member alu = op(EU_IADD, sfwd(10), {r(1), r(2)});
    EXPECT_EQ(check(17, 24, {alu, op(EU_ANDI, r(20), {constant(0xFF), r(5)})}), 0)
        << "no exchange, and an immediate form takes no constant source 0";
    EXPECT_EQ(codes(), 0);

    param_ = COMBINE_CREATE_PARAM_tag{};
    // SFWD 10 in source 1 makes the difference from the check above: the exchange moves it to
    // source 0 and the constant 0xFF to source 1, where the immediate form accepts it.
    EXPECT_EQ(check(17, 24, {alu, op(EU_ANDI, r(20), {constant(0xFF), sfwd(10)})}), 1);
    EXPECT_EQ(codeOf(1), SCM_SOURCE_OPERATION_SWAP_01);
    EXPECT_EQ(at(1).src[0].regKind, SCM_KIND_SFWD);
    EXPECT_EQ(at(1).src[1].regKind, SCM_KIND_IMMEDIATE);

    param_ = COMBINE_CREATE_PARAM_tag{};
    EXPECT_EQ(check(17, 24, {alu, op(EU_ANDI, r(20), {constant(0xFF), sfwd(10)}).shifted(2)}), 0)
        << "a shifted source 0 is never exchanged (nor forwarded)";
    // Looks at the whole record, so neither an exchange nor a forwarding code may be left on any
    // member.
    EXPECT_EQ(codes(), 0);
}

TEST_F(SourceTypeCheckTest, ALoneMemberByItsSlotClass) {
    EXPECT_EQ(check(17, 34, {op(EU_MOV, kCc, {r(1)})}), 0) << "a BYPMOV MOV may not write CC";
    EXPECT_EQ(check(17, 34, {op(EU_MOV, r(2), {r(1)})}), 1);
    // No member of this combo writes SFWD 3, and the forwarded read is refused.
    EXPECT_EQ(check(17, 34, {op(EU_MOV, r(2), {sfwd(3)})}), 0);
    EXPECT_EQ(check(17, 34, {op(EU_CLD, kCc, {constant(0)})}), 1) << "a CLD writing CC";
    EXPECT_EQ(check(17, 34, {op(EU_CLD, kP, {constant(0)})}), 0);
    EXPECT_EQ(check(17, 34, {op(EU_FADD, r(3), {r(1), constant(2)})}), 1);
    EXPECT_EQ(check(17, 34, {op(EU_FADD, r(3), {constant(2), r(1)})}), 0) << "a constant in source 1 only";
    // This select and the next differ only in source 2: a predicate passes, R 2 does not.
    EXPECT_EQ(check(17, 34, {op(EU_SEL, r(3), {r(1), kCc, kP})}), 1);
    EXPECT_EQ(check(17, 34, {op(EU_SEL, r(3), {r(1), kCc, r(2)})}), 0);
    EXPECT_EQ(check(17, 34, {op(EU_BFE, kLr, {r(1)})}), 0);
    EXPECT_EQ(check(17, 34, {op(EU_MAX, r(3), {kP, constant(1)})}), 1);
}

TEST_F(SourceTypeCheckTest, SpecialNeverPasses) {
    // SETSR heading a combo makes it special, whatever its operands.
    for (uint32_t target : {17u, 5u}) {
        // check() also confirms that the classifier yields 35 for SETSR followed by BFE, so the 0
        // comes from the special row on both targets.
        EXPECT_EQ(check(target, 35, {op(EU_SETSR, r(1), {r(2)}), op(EU_BFE, r(3), {r(4)})}), 0);
    }
}

TEST_F(SourceTypeCheckTest, PrealuPostFailsOnConstantsKeptAsTheyAre) {
    const Member prealu = op(EU_REPL, sfwd(10), {r(1)});
    const Member post = op(EU_MAX, r(20), {sfwd(10), kP});
    EXPECT_EQ(check(17, 8, {prealu, post}), 1);
    // The flag on either member is enough to fail the combo that has just passed without it.
    EXPECT_EQ(check(17, 8, {prealu.keepingConstants(), post}), 0);
    EXPECT_EQ(check(17, 8, {prealu, post.keepingConstants()}), 0);
    EXPECT_EQ(check(5, 8, {prealu.keepingConstants(), post}), 0);
}

// The operations whose sources 0 and 1 a combo may exchange: those that compute the same
// with them exchanged, and the compares, whose condition the replay mirrors.
struct ExchangeCase {
    const char* name;
    uint32_t opcodeWord;
    int32_t shift;
    // Serves as both the expected answer and the expected recording, because each rule below
    // passes only through an exchange.
    bool exchanged;
};

// The shift blocks an exchange only for operations that use it: MAX with shift 3 is exchanged just
// like MAX with 0, but IMAX with 2 and XOR with -1 are not. A new entry must classify as a POST
// member, since it is run through sequences 24, 18 and 31.
const ExchangeCase kExchangeCases[] = {
    {"MAX", EU_MAX, 0, true},
    {"MAX, no shifter: the shift word is not read", EU_MAX, 3, true},
    {"MIN", EU_MIN, 0, true},
    {"IMAX", EU_IMAX, 0, true},
    {"IMAX shifted", EU_IMAX, 2, false},
    {"IMIN", EU_IMIN, 0, true},
    {"AND", EU_AND, 0, true},
    {"OR", EU_OR, 0, true},
    {"XOR shifted right", EU_XOR, -1, false},
    {"NOR", EU_NOR, 0, true},
    {"IMAXI", EU_IMAXI, 0, true},
    {"ORI", EU_ORI, 0, true},
    {"FCMP", EU_FCMP, 0, true},
    {"ICMP", EU_ICMP, 0, true},
    {"ICMPI", EU_ICMPI, 0, true},
    {"LPCMP", EU_LPCMP, 0, true},
    {"CLAMP", EU_CLAMP, 0, false},
    {"ICLAMP", EU_ICLAMP, 0, false},
    {"ICLAMPI", EU_ICLAMPI, 0, false},
    {"PACKL", EU_PACKL, 0, false},
    {"PACKH", EU_PACKH, 0, false},
    {"BFI", EU_BFI, 0, false},
    {"SEEDC", EU_SEEDC, 0, false},
    {"UNPACKL", EU_UNPACKL, 0, false},
    {"UNPACKH", EU_UNPACKH, 0, false},
    {"SWAPIDX", EU_SWAPIDX, 0, false},
    {"GBCSTAT", EU_GBCSTAT, 0, false},
};

// Each POST rule that exchanges, on a combo that passes exactly when the POST member's
// sources are exchanged.
struct ExchangingRule {
    const char* name;
    uint32_t sequence;
    // A plain function pointer, so the lambdas in the table must stay without captures. The combo
    // is built per call because the opcode and shift of its POST member vary.
    std::vector<Member> (*members)(uint32_t postWord, int32_t shift);
};

// The forwarded result starts in the source where the rule does not accept it. After an ALU member
// it has to move from source 1 to source 0; after a BYPMOV or BYPBIT member it has to move from
// source 0 to source 1.
const ExchangingRule kExchangingRules[] = {
    {"after an ALU member (R in source 0, the ALU result in source 1)", 24,
     [](uint32_t word, int32_t shift) {
         return std::vector<Member>{op(EU_FADD, sfwd(10), {r(1), r(2)}),
                                    op(word, r(20), {r(5), sfwd(10)}).shifted(shift)};
     }},
    {"after a BYPMOV member (its result in source 0)", 18,
     [](uint32_t word, int32_t shift) {
         return std::vector<Member>{op(EU_MOV, sfwd(10), {r(1)}), op(word, r(20), {sfwd(10), r(5)}).shifted(shift)};
     }},
    {"after a BYPBIT member (its result in source 0)", 31,
     [](uint32_t word, int32_t shift) {
         return std::vector<Member>{op(EU_BFE, sfwd(10), {r(1)}), op(word, r(20), {sfwd(10), kP}).shifted(shift)};
     }},
};

TEST_F(SourceTypeCheckTest, APostMemberIsExchangedOnlyWhenItComputesTheSame) {
    for (const ExchangingRule& rule : kExchangingRules) {
        for (const ExchangeCase& c : kExchangeCases) {
            for (uint32_t target : {17u, 5u}) {
                // Cases that expect no exchange follow ones that do, so a leftover SWAP_01 would
                // make them fail.
                param_ = COMBINE_CREATE_PARAM_tag{};
                const std::string what = std::string(rule.name) + ", " + c.name + ", target " + std::to_string(target);
                // Together with the code comparison below, this catches a combo that passes
                // without the exchange as well as an exchange recorded for an operation that
                // should not have one.
                EXPECT_EQ(check(target, rule.sequence, rule.members(c.opcodeWord, c.shift)), c.exchanged ? 1 : 0)
                    << what;
                EXPECT_EQ(codeOf(1), c.exchanged ? SCM_SOURCE_OPERATION_SWAP_01 : 0) << what;
            }
        }
    }
}

// Target 17 cases the other tests do not reach.
struct RuleCase {
    const char* name;
    uint32_t sequence;
    std::vector<Member> members;
    int answer;
    std::vector<int32_t> codes;  // per combo position
};

// Several rows form pairs in which one operand decides. With the PREALU writing R 9, a BI reading
// R 4 in source 1 is refused; with SFWD 9 instead, the same BI passes. In the AluPostBr row, the
// POST member and the branch both read R 7 in source 1, so the branch's read is recorded as
// SFWD_1. The refused rows list zeros, meaning they must fail without recording anything.
const RuleCase kRuleCases[] = {
    {"a PREALU writing R keeps the branch's source 1 off the ports",
     4,
     {op(EU_REPL, r(9), {r(1)}), op(EU_FADD, sfwd(10), {r(2), r(3)}), op(EU_BI, r(0), {sfwd(10), r(4)})},
     0,
     {0, 0, 0}},
    {"a PREALU writing R leaves the ALU member's sources alone",
     4,
     {op(EU_REPL, r(9), {r(1)}), op(EU_FADD, sfwd(10), {r(2), r(3)}), op(EU_B, r(0), {sfwd(10)})},
     1,
     {0, 0, 0}},
    {"the same PREALU writing SFWD",
     4,
     {op(EU_REPL, sfwd(9), {r(1)}), op(EU_FADD, sfwd(10), {r(2), r(3)}), op(EU_BI, r(0), {sfwd(10), r(4)})},
     1,
     {0, 0, 0}},
    {"a select reading the PREALU result in source 0 is exchanged",
     4,
     {op(EU_REPL, sfwd(9), {r(1)}), op(EU_FADD, sfwd(10), {r(2), r(3)}), op(EU_SEL, r(20), {sfwd(9), sfwd(10), kP})},
     1,
     {0, 0, SCM_SOURCE_OPERATION_SWAP_01}},
    {"the ALU member before an FMT member writes SFWD",
     21,
     {op(EU_FADD, r(10), {r(2), r(3)}), op(EU_FLTFX, r(20), {sfwd(10)})},
     0,
     {0, 0}},
    {"the FMT member reads the ALU result through SFWD",
     21,
     {op(EU_FADD, sfwd(10), {r(2), r(3)}), op(EU_FLTFX, r(20), {sfwd(10)})},
     1,
     {0, 0}},
    {"a BypmovBr select whose source 0 is another SFWD",
     20,
     {op(EU_MOV, sfwd(9), {r(1)}), op(EU_SEL, r(20), {sfwd(8), kP, kP})},
     0,
     {0, 0}},
    {"a BypmovBr select reading the BYPMOV result is exchanged",
     20,
     {op(EU_MOV, sfwd(9), {r(1)}), op(EU_SEL, r(20), {sfwd(9), kP, kP})},
     1,
     {0, SCM_SOURCE_OPERATION_SWAP_01}},
    {"a BYPMOV writing LR keeps a BypmovBr branch's source 1 off the ports",
     20,
     {op(EU_MOV, kLr, {r(1)}), op(EU_BI, r(0), {kP, r(4)})},
     0,
     {0, 0}},
    {"equal R in sources 1 of AluPostBr become a forwarded read",
     25,
     {op(EU_FADD, sfwd(10), {r(2), r(3)}), op(EU_MAX, sfwd(11), {sfwd(10), r(7)}), op(EU_BI, r(0), {sfwd(11), r(7)})},
     1,
     {0, 0, SCM_SOURCE_OPERATION_SFWD_1}},
    {"a BYPBIT member may not write LR", 33, {op(EU_BFE, kLr, {r(1)}), op(EU_B, r(0), {kP})}, 0, {0, 0}},
    {"a BYPBIT member writing SFWD", 33, {op(EU_BFE, sfwd(9), {r(1)}), op(EU_BI, r(0), {kP, sfwd(9)})}, 1, {0, 0}},
};

TEST_F(SourceTypeCheckTest, MoreCasesOfTarget17) {
    for (const RuleCase& c : kRuleCases) {
        param_ = COMBINE_CREATE_PARAM_tag{};
        EXPECT_EQ(check(17, c.sequence, c.members), c.answer) << c.name;
        // Only the listed positions are compared, so a row needs one code for each member to be
        // covered fully.
        for (uint32_t pos = 0; pos < c.codes.size(); ++pos) {
            EXPECT_EQ(codeOf(pos), c.codes[pos]) << c.name << ", member " << pos;
        }
    }
}

TEST_F(SourceTypeCheckTest, AFmtSequenceIsCheckedAsItsAluSequence) {
    // PrealuFmt: the FMT member reads the PREALU result as an ALU member would.
    const std::vector<Member> members = {op(EU_REPL, sfwd(9), {r(1)}), op(EU_FFTP, r(20), {sfwd(9)})};
    EXPECT_EQ(check(17, 5, members), 1);
    // Differs from the passing combo in the writer of SFWD 9 alone: the FFTP may read it from the
    // REPL in the PREALU slot but not from the MOV in the BYPMOV slot.
    EXPECT_EQ(check(17, 15, {op(EU_MOV, sfwd(9), {r(1)}), op(EU_FFTP, r(20), {sfwd(9)})}), 0)
        << "BypmovFmt: no SFWD for the ALU-slot member";
}

TEST_F(SourceTypeCheckTest, WithoutAnAttemptRecordOnlyTheRecordingIsLost) {
    // Calls build() directly because check() always hands over an attempt record, and this test
    // needs to pass null.
    build(fmulThenSel(kP));
    // The row 26 function with a null record: the answer and the exchange must match those of the
    // select test above, which passes one.
    EXPECT_EQ(scmSourceTypeCheckAluBr_exc(nullptr, &group_, nullptr, 1), 1);
    EXPECT_EQ(at(1).src[0].regKind, SCM_KIND_SFWD);
}

// The same combos on target 17 and on another target, whose checks add limits.
struct TargetCase {
    const char* name;
    uint32_t sequence;
    std::vector<Member> members;
    int answer17;
    // Expected for targets served by the E2 table.
    int answerOther;
};

// Neighbouring rows show what triggers each extra limit. In AluPost, for example, two members
// writing R fail on the other target, but the POST member writing P passes. The other target is
// not always stricter: for PostBr with R 8 and R 12 on source 0, it exchanges the select's sources
// so that a predicate lands in source 0, and accepts what target 17 refuses.
const TargetCase kTargetCases[] = {
    {"PrealuAlu, the PREALU member reading CC",
     1,
     {op(EU_REPL, sfwd(9), {kCc}), op(EU_FADD, r(20), {sfwd(9), r(2)})},
     1,
     0},
    {"PrealuAlu, the PREALU member reading R",
     1,
     {op(EU_REPL, sfwd(9), {r(1)}), op(EU_FADD, r(20), {sfwd(9), r(2)})},
     1,
     1},
    {"a lone PREALU member reading CC", 34, {op(EU_REPL, r(9), {kCc})}, 1, 0},
    {"AluPost, ALU and POST writing R", 24, {op(EU_FADD, r(10), {r(1), r(2)}), op(EU_MAX, r(20), {kP, r(5)})}, 1, 0},
    {"AluPost, ALU writing R, POST writing P",
     24,
     {op(EU_FADD, r(10), {r(1), r(2)}), op(EU_MAX, kP, {kP, r(5)})},
     1,
     1},
    {"AluBr, ALU writing R, the select writing R",
     26,
     {op(EU_FMUL, r(10), {r(1), r(2)}), op(EU_SEL, r(20), {kP, r(3), kP})},
     1,
     0},
    {"AluBr, ALU writing R, the select writing P",
     26,
     {op(EU_FMUL, r(10), {r(1), r(2)}), op(EU_SEL, kP, {kP, r(3), kP})},
     1,
     1},
    {"PostBr, two R reads on source 0: the select is aligned, then nothing shares a port",
     30,
     {op(EU_UNPACKL, kP, {r(8)}), op(EU_SEL, r(20), {r(12), kP, kP})},
     0,
     1},
    {"PostBr, a select after a POST member writing R",
     30,
     {op(EU_UNPACKL, r(8), {r(8)}), op(EU_SEL, r(20), {kP, r(9), kP})},
     1,
     0},
    {"BypmovPostBr, the select moved the BYPMOV result: no second exchange",
     19,
     {op(EU_MOV, sfwd(10), {r(1)}), op(EU_MAX, kP, {sfwd(10), r(5)}), op(EU_SEL, r(20), {sfwd(10), kP, kP})},
     1,
     0},
    {"BypbitPostBr, the select aligned, and the POST member would exchange",
     32,
     {op(EU_BFE, sfwd(10), {r(1)}), op(EU_UNPACKL, kP, {r(5), r(6)}), op(EU_SEL, r(20), {sfwd(10), kP, kP})},
     0,
     0},
    {"BypbitPostBr, the select aligned, the POST member as it is",
     32,
     {op(EU_BFE, sfwd(10), {r(1)}), op(EU_UNPACKL, kP, {r(5), kP}), op(EU_SEL, r(20), {sfwd(10), kP, kP})},
     0,
     1},
    {"BypmovPost, the BYPMOV member writing LR, the POST member reading R in source 1",
     18,
     {op(EU_MOV, kLr, {r(1)}), op(EU_MAX, r(20), {kP, r(5)})},
     1,
     0},
    {"PrealuPostBr, the PREALU writing LR keeps only the POST member's source 1",
     9,
     {op(EU_REPL, kLr, {r(1)}), op(EU_MAX, sfwd(11), {kP, kP}), op(EU_SEL, r(20), {kP, r(5), sfwd(11)})},
     1,
     1},
    {"PrealuPostBr, the PREALU writing LR, the POST member reading R in source 1",
     9,
     {op(EU_REPL, kLr, {r(1)}), op(EU_MAX, sfwd(11), {kP, r(6)}), op(EU_SEL, r(20), {kP, kP, sfwd(11)})},
     1,
     0},
    {"PrealuPostBr, the PREALU writing R keeps the select's source 1 too",
     9,
     {op(EU_REPL, r(9), {r(1)}), op(EU_MAX, sfwd(11), {kP, kP}), op(EU_SEL, r(20), {kP, r(5), sfwd(11)})},
     0,
     0},
};

// Adds the target number as a parameter to the same fixture, so each TEST_P below runs once per
// target with its own group and record.
class SourceTypeCheckTargetTest : public SourceTypeCheckTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SourceTypeCheckTargetTest, EachCaseAnswersAsItsTarget) {
    const uint32_t target = GetParam();
    for (const TargetCase& c : kTargetCases) {
        param_ = COMBINE_CREATE_PARAM_tag{};
        EXPECT_EQ(check(target, c.sequence, c.members), target == 17 ? c.answer17 : c.answerOther) << c.name;
    }
}

TEST_P(SourceTypeCheckTargetTest, AligningTheSelectIsRecordedOnIt) {
    param_ = COMBINE_CREATE_PARAM_tag{};
    // The answer is ignored here because the PostBr row of kTargetCases already covers it; only
    // the side effects matter.
    check(GetParam(), 30, {op(EU_UNPACKL, kP, {r(8)}), op(EU_SEL, r(20), {r(12), kP, kP})});
    // On the other target the select's sources go from R 12, P to P, R 12, which is recorded as
    // SWAP_01. Target 17 refuses the pair and leaves both the operands and the record as they
    // were.
    EXPECT_EQ(codeOf(1), GetParam() == 17 ? 0 : SCM_SOURCE_OPERATION_SWAP_01);
    EXPECT_EQ(at(1).src[0].regKind, GetParam() == 17 ? SCM_KIND_GENERAL : SCM_KIND_PREDICATE);
}

// The name generator yields Target17 and Target5, so a failure names the target directly instead
// of a parameter index.
INSTANTIATE_TEST_SUITE_P(Targets, SourceTypeCheckTargetTest, ::testing::Values(17u, 5u),
                         [](const auto& info) { return "Target" + std::to_string(info.param); });

}  // namespace
}  // namespace combine_source_type_check_test
