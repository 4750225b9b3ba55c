/*
 * Tests the rules by which the backend joins instructions into combinations of stages: matching
 * stage sequences to patterns, checking operands, keeping the limits on ports, predicates and
 * members, merging independent groups, counting reads and writes, and searching a block's DAG for
 * a partner. Mostly the instructions are built by hand: a Spec becomes an instruction in
 * Combinations::inst, combine links instructions into a record, and a check runs on them. An
 * accepted check may rewrite operands, so some tests inspect the instruction afterwards as well as
 * the result. The search tests instead emit a block, build its DAG and start from a chosen node.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "compiler/backend/list_combiner.h"
#include "compiler/backend/list_scheduler.h"
#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/block_dag_fixture.h"

namespace list_combine_checks_test {
namespace {

// An operand of a hand-built instruction: its kind and register. A forwarded read or
// write (kind 18) stands for a general register.
struct Op {
    // SCM_NONE means that the operand was not given. Combinations::set then stores a general
    // register numbered 0, which is not the same as an operand of kind SCM_KIND_NULL, so a row
    // that wants no write at all has to ask for the null kind.
    uint32_t kind = SCM_NONE;
    uint32_t reg = 0;
};
Op r(uint32_t n) { return {SCM_KIND_GENERAL, n}; }
// Writer and reader of a forwarded value must carry the same number: a FADD writing fwd(1) feeds a
// MAX reading fwd(1), while a MAX reading fwd(9) is refused.
Op fwd(uint32_t n) { return {SCM_KIND_SFWD, n}; }
Op cc(uint32_t n) { return {SCM_KIND_BYPASS, n}; }
// The merge tests use this kind, distinct from fwd, for a write that forwards its value instead of
// going to a general register.
Op ifwd(uint32_t n) { return {SCM_KIND_FIXED_5, n}; }
// The value travels in the reg field, so Combinations::set stores it as the operand's regNo.
Op imm(uint32_t v) { return {SCM_KIND_IMMEDIATE, v}; }
Op p(uint32_t n) { return {SCM_KIND_PREDICATE, n}; }
Op indexed(uint32_t n) { return {SCM_KIND_REG_INDEXED, n}; }
// Predicate numbers are used as they stand, since p adds no offset; a second predicate is
// therefore kPred + 1.
constexpr uint32_t kPred = 0x1800;

// One instruction as a table row. The constructor is not explicit, so a braced list converts to a
// Spec, and its order is opcode, destination, three sources, condition code: in {EU_B, none, r(5),
// none, none, 1} the register is source 0 and the last 1 is the condition code.
struct Spec {
    Spec(uint32_t word, Op d = {}, Op s0 = {}, Op s1 = {}, Op s2 = {}, uint32_t cond = 0)
        : opcodeWord(word), dst(d), src0(s0), src1(s1), src2(s2), condCode(cond) {}
    uint32_t opcodeWord;
    Op dst;
    Op src0;
    Op src1;
    Op src2;
    uint32_t condCode;
};

// Instructions and combinations built by hand; a member knows its combination.
class Combinations {
public:
    // The set points into records_, so the vector gets its full size here and must not grow later,
    // or set_.combos would dangle. For the same reason a copied Combinations would still point at
    // the records of its source. Records start out free and become live one by one in combine.
    Combinations() {
        records_.resize(kRecords);
        set_.combos = records_.data();
        set_.combosCapacity = static_cast<uint32_t>(records_.size());
        for (COMBINE_EXC& record : records_) {
            record.free = 1;
        }
    }

    // Returns a pointer that stays valid while further instructions are added, because the deque
    // does not move its elements on emplace_back. Tests depend on this when they keep a member and
    // look at it after a check.
    MIR_INST_EXC* inst(const Spec& spec) {
        MIR_INST_EXC& i = insts_.emplace_back();
        // Resetting first leaves whatever a Spec cannot express, such as flags, modifiers, shifts,
        // repeats and predicates, at its default; a test that needs one of them sets it on the
        // returned instruction.
        i = {};
        i.opcodeWord = spec.opcodeWord;
        i.condCode = spec.condCode;
        // SCM_NONE says that the instruction belongs to no combination yet; combine replaces it
        // with the record's index.
        i.sched[SCM_SCHED_COMBINE_INDEX] = SCM_NONE;
        set(i.dst.regKind, i.dst.regNo, i.dst.savedRegType, spec.dst);
        const Op* sources[3] = {&spec.src0, &spec.src1, &spec.src2};
        for (uint32_t s = 0; s < 3; ++s) {
            set(i.src[s].regKind, i.src[s].regNo, i.src[s].savedRegType, *sources[s]);
        }
        return &i;
    }

    // A live record holding the members in order, linked as a group.
    uint32_t combine(const std::vector<MIR_INST_EXC*>& members) {
        // After the failure is recorded the test goes on with record 0, so an index is returned
        // that can still be used for access.
        if (set_.combosUsed == kRecords) {
            ADD_FAILURE() << "more combinations than records";
            return 0;
        }
        const uint32_t index = set_.combosUsed++;
        COMBINE_EXC& record = records_[index];
        // Clearing the record also drops the free mark set by the constructor, which is what makes
        // it live.
        record = {};
        record.index = index;
        record.count = static_cast<uint32_t>(members.size());
        // Membership is kept twice, in the record's array and in the instructions themselves. With
        // three members A, B, C, A points to B and B to C, both with the bundle flag, while C has
        // a null partner and no flag, which ends the chain. Both forms must agree, since a check
        // may be handed a record or just one instruction.
        for (uint32_t m = 0; m < record.count; ++m) {
            record.insts[m] = members[m];
            members[m]->sched[SCM_SCHED_COMBINE_INDEX] = index;
            members[m]->partner = m + 1 < record.count ? members[m + 1] : nullptr;
            scmSetMirFlag(members[m], SCM_MIRF_BUNDLE, m + 1 < record.count);
        }
        return index;
    }

    COMBINE_SET_EXC* set() { return &set_; }
    COMBINE_EXC* record(uint32_t index) { return &records_[index]; }

private:
    // Fills one operand. The saved type is GENERAL whatever the kind, so a forwarded operand
    // stands for a general register.
    static void set(uint32_t& kind, uint32_t& regNo, uint32_t& saved, const Op& op) {
        kind = op.kind == SCM_NONE ? SCM_KIND_GENERAL : op.kind;
        regNo = op.reg;
        saved = SCM_KIND_GENERAL;
    }

    static constexpr uint32_t kRecords = 64;
    // A deque rather than a vector, because records, partner links and tests hold addresses of its
    // elements.
    std::deque<MIR_INST_EXC> insts_;
    std::vector<COMBINE_EXC> records_;
    COMBINE_SET_EXC set_{};
};

// Describes the members as one combo of the target and runs the check of its pattern.
struct PieceRun {
    // The pattern number found for the members; 0 means that no pattern fits, and then accepted is
    // 0 too.
    uint32_t id;
    int accepted;
};
// Goes through the same steps for each tested combo: link the members, describe each one in the
// check records, find the pattern from the descriptions, then call that pattern's check from the
// table. The check gets the live record as well, so the exchanges it makes show up in the caller's
// instructions.
PieceRun runPattern(Combinations& c, const std::vector<MIR_INST_EXC*>& members) {
    const uint32_t target = c.combine(members);
    TYPE_CHK_EXC checks[SCM_TYPE_CHK_RECORDS] = {};
    const uint32_t count = static_cast<uint32_t>(members.size());
    // The second bound keeps the writes inside the array, which has room for SCM_TYPE_CHK_MEMBERS
    // descriptions; the count passed on is still the full one.
    for (uint32_t m = 0; m < count && m < SCM_TYPE_CHK_MEMBERS; ++m) {
        // The 0 marks the member as belonging to the target and not to the candidate; the last
        // argument is its position.
        scmSetTypeCheckValue_exc(checks, m, members[m], 0, m);
    }
    const uint32_t id = scmStaticCombineList_exc(c.set(), target, nullptr, checks, count);
    // Pattern 0 has a null check, so the pointer is tested before the call.
    const SCM_COMBINE_SRC_CHECK_EXC check = checkCombineSrcType[id].check;
    return {id, check == nullptr ? 0 : check(checks, count, c.record(target), nullptr)};
}

// The pattern depends on the order of the stages and not just on which stages occur: MOVIMM before
// FADD is pattern 2, but MAX before FADD has none. Rows with id 0 are sequences without a pattern,
// such as two ALU stages or four stages in a row.
TEST(ListCombinePatternTest, EveryStageSequenceHasItsPatternAndCheck) {
    const uint32_t movimm = EU_MOVIMM, mov = EU_MOV, add = EU_FADD, fmt = EU_FLTFX, max = EU_MAX, sel = EU_SEL,
                   bfe = EU_BFE;
    struct Case {
        std::vector<uint32_t> words;
        uint32_t id;
    };
    const Case cases[] = {
        {{add}, 1},
        {{EU_SAMP}, 1},
        {{movimm, add}, 2},
        {{mov, add, fmt}, 3},
        {{movimm, add, max}, 4},
        {{movimm, add, sel}, 5},
        {{mov, fmt}, 6},
        {{movimm, fmt, max}, 7},
        {{movimm, fmt, EU_B}, 8},
        {{movimm, max}, 9},
        {{mov, max, sel}, 10},
        {{movimm, EU_B}, 11},
        {{add, fmt}, 12},
        {{add, fmt, max}, 13},
        {{add, fmt, sel}, 14},
        {{add, max}, 15},
        {{add, max, EU_B}, 16},
        {{add, sel}, 17},
        {{fmt, max}, 18},
        {{fmt, max, sel}, 19},
        {{fmt, sel}, 20},
        {{max, sel}, 21},
        {{bfe, max}, 22},
        {{bfe, max, sel}, 23},
        {{bfe, sel}, 24},
        {{EU_SAMP, EU_SAMP_EX}, 25},
        {{add, add}, 0},
        {{max, add}, 0},
        {{mov, movimm}, 0},
        {{bfe, add}, 0},
        {{add, EU_SAMP}, 0},
        {{movimm, add, fmt, max}, 0},
    };
    for (const Case& c : cases) {
        TYPE_CHK_EXC checks[SCM_TYPE_CHK_RECORDS] = {};
        // Four instructions are enough for the longest row; a longer row needs a larger array
        // here.
        MIR_INST_EXC insts[4] = {};
        const uint32_t count = static_cast<uint32_t>(c.words.size());
        for (uint32_t i = 0; i < count; ++i) {
            insts[i].opcodeWord = c.words[i];
            scmSetTypeCheckValue_exc(checks, i, &insts[i], 0, i);
        }
        // Set and combination are left out on purpose of the lookup: the descriptions in checks
        // are enough to find the pattern.
        EXPECT_EQ(scmStaticCombineList_exc(nullptr, 0, nullptr, checks, count), c.id) << "case of id " << c.id;
    }
    // Callers index the table directly by pattern number, so each entry must stand at its own id,
    // and entry 0 alone has no check.
    for (uint32_t id = 0; id < SCM_COMBINE_PATTERNS; ++id) {
        EXPECT_EQ(checkCombineSrcType[id].id, id);
        EXPECT_EQ(checkCombineSrcType[id].check == nullptr, id == 0) << id;
    }
}

// Each member's description takes 18 words laid end to end over records of four words, so the
// second one starts in the middle of a record. That is why the words are flattened before they are
// compared.
TEST(ListCombinePatternTest, DescriptionsHoldTheOperandsTheMemberUses) {
    Combinations c;
    MIR_INST_EXC* pSel = c.inst({EU_SEL, r(8), fwd(4), r(5), p(kPred)});
    scmSetMirFlag(pSel, SCM_MIRF_COMBO_END, true);
    MIR_INST_EXC* pMovimm = c.inst({EU_MOVIMM, r(9), r(1), r(2), r(3)});
    scmSetMirFlag(pMovimm, SCM_MIRF_PAIR, true);
    TYPE_CHK_EXC checks[SCM_TYPE_CHK_RECORDS] = {};
    // The last two arguments are the candidate mark and the position. Here 0 and 2 give a final
    // word of 2 << 1 without the candidate bit; the SEL's 1 and 3 give 3 << 1 with it.
    scmSetTypeCheckValue_exc(checks, 0, pMovimm, 0, 2);
    scmSetTypeCheckValue_exc(checks, 1, pSel, 1, 3);
    std::vector<uint32_t> words;
    for (const TYPE_CHK_EXC& record : checks) {
        words.insert(words.end(), record.value, record.value + 4);
    }
    const uint32_t none = SCM_TYPE_CHK_UNUSED;
    // MOVIMM uses none of the three registers given as sources, so their numbers remain but their
    // kinds read as unused.
    const std::vector<uint32_t> movimm = {EU_MOVIMM, 9, 0, 9, 0, 1, none, 1, none, 2, none, 2, none, 3, none, 3, none,
                                          (2 << 1) | SCM_TYPE_CHK_FIXED_GROUP};
    // Each operand appears as two pairs of number and kind. They differ only for a forwarded
    // operand: fwd(4) gives 4, 0 for the general register it stands for and then 4, 18 for the
    // kind it has now.
    const std::vector<uint32_t> sel = {EU_SEL, 8, 0, 8, 0, 4, 0, 4, 18, 5, 0, 5, 0, kPred, 2, kPred, 2,
                                       SCM_TYPE_CHK_FROM_CANDIDATE | (3 << 1) | SCM_TYPE_CHK_FORWARDED};
    EXPECT_EQ(std::vector<uint32_t>(words.begin(), words.begin() + 18), movimm);
    EXPECT_EQ(std::vector<uint32_t>(words.begin() + 18, words.begin() + 36), sel);
}

// One combo per row, its members' operands as the combination gives them (kind 18: the
// value of the stage before, standing for a general register).
TEST(ListCombinePatternTest, SlotPatternsAcceptOnlyEncodableOperands) {
    struct Case {
        const char* name;
        std::vector<Spec> members;
        int accepted;
    };
    // An operand not given, which becomes general register 0; it fills places that the opcode or
    // the row does not care about.
    const Op none;
    // Neighbouring rows often differ in one operand, which shows what decides. With MOVIMM, FADD
    // and FLTFX, an FADD writing r(2) is refused and one writing fwd(2) accepted. A SEL behind MAX
    // r4, r2, r3 may read r2 and r3, the registers the MAX itself reads, but r7 in place of r3 is
    // refused.
    const Case cases[] = {
        {"FADD into MAX, the FADD's write dropped", {{EU_FADD, fwd(1), r(2), r(3)}, {EU_MAX, r(4), fwd(1), r(5)}}, 1},
        {"the value of the stage before names another register",
         {{EU_FADD, fwd(1), r(2), r(3)}, {EU_MAX, r(4), fwd(9), r(5)}}, 0},
        {"an immediate in POST source 0 behind a register-writing PREALU",
         {{EU_MOVIMM, r(1), none, none}, {EU_MAX, r(4), imm(7), r(5)}}, 0},
        {"an immediate in POST source 1 behind a register-writing PREALU",
         {{EU_MOVIMM, r(1), none, none}, {EU_MAX, r(4), fwd(1), imm(7)}}, 1},
        {"a register in POST source 1 behind a register-writing PREALU",
         {{EU_MOVIMM, r(1), none, none}, {EU_FADD, fwd(2), r(6), r(3)}, {EU_MAX, r(4), fwd(2), r(5)}}, 0},
        {"PREALU, ALU and POST, each taking the value of the stage before",
         {{EU_MOVIMM, fwd(1), none, none}, {EU_FADD, fwd(2), fwd(1), r(3)}, {EU_MAX, r(4), fwd(2), r(5)}}, 1},
        {"POST source 0 a register after the ALU, source 1 none of the ALU's",
         {{EU_FADD, fwd(1), r(2), r(3)}, {EU_MAX, r(4), r(5), r(6)}}, 0},
        {"a CLAMP whose ALU value stands in source 1 is not exchanged",
         {{EU_FADD, fwd(1), r(2), r(3)}, {EU_CLAMP, r(4), r(5), fwd(1)}}, 0},
        {"a PACKL whose ALU value stands in source 1 is not exchanged",
         {{EU_FADD, fwd(1), r(2), r(3)}, {EU_PACKL, r(4), r(5), fwd(1)}}, 0},
        {"FMT reads the ALU's value", {{EU_FADD, fwd(1), r(2), r(3)}, {EU_FLTFX, r(4), fwd(1), none}}, 1},
        {"FMT reads a register after the ALU", {{EU_FADD, r(1), r(2), r(3)}, {EU_FLTFX, r(4), r(5), none}}, 0},
        {"PREALU, ALU, FMT: the ALU's write kept",
         {{EU_MOVIMM, fwd(1), none, none}, {EU_FADD, r(2), fwd(1), r(3)}, {EU_FLTFX, r(4), fwd(2), none}}, 0},
        {"PREALU, ALU, FMT: the ALU's value forwarded",
         {{EU_MOVIMM, fwd(1), none, none}, {EU_FADD, fwd(2), fwd(1), r(3)}, {EU_FLTFX, r(4), fwd(2), none}}, 1},
        {"the last stage's value forwarded to no stage",
         {{EU_MOV, r(1), r(2), none}, {EU_FADD, fwd(4), r(2), r(3)}}, 0},
        {"SEL after the ALU, predicate in source 2",
         {{EU_FADD, fwd(1), r(2), r(3)}, {EU_SEL, r(4), fwd(1), r(5), p(kPred)}}, 1},
        {"SEL after the ALU, a register in source 2",
         {{EU_FADD, fwd(1), r(2), r(3)}, {EU_SEL, r(4), fwd(1), r(5), r(6)}}, 0},
        {"SEL after the POST reads the POST's register", {{EU_MAX, r(4), r(2), r(3)}, {EU_SEL, r(6), r(2), r(3), p(kPred)}},
         1},
        {"SEL after the POST reads another register", {{EU_MAX, r(4), r(2), r(3)}, {EU_SEL, r(6), r(2), r(7), p(kPred)}},
         0},
        {"SEL after the POST chooses by the POST's value",
         {{EU_FCMP, fwd(kPred), r(2), r(3)}, {EU_SEL, r(6), r(2), r(3), fwd(kPred)}}, 1},
        {"a branch after the ALU tests a predicate",
         {{EU_FADD, r(1), r(2), r(3)}, {EU_B, none, p(kPred), none, none, 1}}, 1},
        {"a branch after the ALU tests a register", {{EU_FADD, r(1), r(2), r(3)}, {EU_B, none, r(5), none, none, 1}}, 0},
        {"a branch after a PREALU tests a register", {{EU_MOVIMM, r(1), none, none}, {EU_B, none, r(5), none, none, 1}},
         1},
        {"BYPBIT into POST", {{EU_BFE, fwd(1), r(2), r(3)}, {EU_MAX, r(4), fwd(1), r(5)}}, 1},
        {"BYPBIT writing a register, POST reading one in source 1",
         {{EU_BFE, r(1), r(2), r(3)}, {EU_IMAX, r(4), p(kPred), r(5)}}, 0},
        {"BYPBIT into SEL source 1", {{EU_BFE, fwd(1), r(2), r(3)}, {EU_SEL, r(4), r(5), fwd(1), p(kPred)}}, 1},
        {"BYPBIT into SEL source 0", {{EU_BFE, fwd(1), r(2), r(3)}, {EU_SEL, r(4), fwd(1), r(5), p(kPred)}}, 0},
        {"PREALU into SEL", {{EU_MOVIMM, fwd(1), none, none}, {EU_SEL, r(4), fwd(1), r(5), p(kPred)}}, 1},
        {"PREALU then SEL with an immediate", {{EU_MOVIMM, r(1), none, none}, {EU_SEL, r(4), r(2), imm(5), p(kPred)}}, 0},
        {"one member: nothing to encode together", {{EU_FADD, r(4), cc(1), ifwd(2)}}, 1},
        {"a sample and its SAMP_EX", {{EU_SAMP, r(4), r(1), none}, {EU_SAMP_EX, r(8), r(2), none}}, 0},
    };
    for (const Case& test : cases) {
        // Each row gets its own set, so neither the records used nor operands rewritten by an
        // accepted check reach the next row.
        Combinations c;
        std::vector<MIR_INST_EXC*> members;
        for (const Spec& spec : test.members) {
            members.push_back(c.inst(spec));
        }
        EXPECT_EQ(runPattern(c, members).accepted, test.accepted) << test.name;
    }
}

// The exchanges the checks make when they accept keep what the member computes.
TEST(ListCombinePatternTest, AcceptedExchangesKeepTheResult) {
    Combinations c;
    // The forwarded sum stands in source 1, but the stage takes it in source 0, so the check swaps
    // the sources. The relation has to be mirrored with them: r5 > sum, code 1, becomes sum < r5,
    // code 4.
    MIR_INST_EXC* pCmp = c.inst({EU_FCMP, p(kPred), r(5), fwd(1), {}, 1});  // r5 > sum
    EXPECT_EQ(runPattern(c, {c.inst({EU_FADD, fwd(1), r(2), r(3)}), pCmp}).accepted, 1);
    EXPECT_EQ(pCmp->src[0].regKind, SCM_KIND_SFWD);
    EXPECT_EQ(pCmp->src[1].regNo, 5u);
    EXPECT_EQ(pCmp->condCode, 4u);  // sum < r5

    // Swapping the two values of a SEL changes which one a true predicate picks, so the
    // predicate's modifier is inverted along with them, here from 0 to 1.
    MIR_INST_EXC* pSel = c.inst({EU_SEL, r(4), r(5), fwd(1), p(kPred)});
    EXPECT_EQ(runPattern(c, {c.inst({EU_FADD, fwd(1), r(2), r(3)}), pSel}).accepted, 1);
    EXPECT_EQ(pSel->src[0].regKind, SCM_KIND_SFWD);
    EXPECT_EQ(pSel->src[1].regNo, 5u);
    EXPECT_EQ(pSel->src[2].modifier, 1u);  // chooses the other way round
    // With the predicate already negated, the same inversion has to clear the modifier; setting it
    // to 1 regardless would pick the wrong value.
    MIR_INST_EXC* pNegated = c.inst({EU_SEL, r(4), r(5), fwd(1), p(kPred)});
    pNegated->src[2].modifier = 1;
    EXPECT_EQ(runPattern(c, {c.inst({EU_FADD, fwd(1), r(2), r(3)}), pNegated}).accepted, 1);
    EXPECT_EQ(pNegated->src[2].modifier, 0u);

    // A maximum does not depend on the order of its sources, so the swap needs no other change and
    // the condition code stays 0.
    MIR_INST_EXC* pMax = c.inst({EU_MAX, r(4), r(5), fwd(1)});
    EXPECT_EQ(runPattern(c, {c.inst({EU_FADD, fwd(1), r(2), r(3)}), pMax}).accepted, 1);
    EXPECT_EQ(pMax->src[0].regKind, SCM_KIND_SFWD);
    EXPECT_EQ(pMax->condCode, 0u);

    // A shifted source 0 is not moved: the combination is refused, the member unchanged.
    MIR_INST_EXC* pShifted = c.inst({EU_IMAX, r(4), r(5), fwd(1)});
    pShifted->immShift = 2;
    EXPECT_EQ(runPattern(c, {c.inst({EU_IADD, fwd(1), r(2), r(3)}), pShifted}).accepted, 0);
    EXPECT_EQ(pShifted->src[0].regNo, 5u);

    // A SEL behind a POST takes the POST's register read from the shared port.
    MIR_INST_EXC* pShared = c.inst({EU_SEL, r(6), r(2), r(3), p(kPred)});
    EXPECT_EQ(runPattern(c, {c.inst({EU_MAX, r(4), r(2), r(3)}), pShared}).accepted, 1);
    EXPECT_EQ(pShared->src[0].regKind, SCM_KIND_SFWD);
    EXPECT_EQ(pShared->src[1].regKind, SCM_KIND_SFWD);
    EXPECT_EQ(pShared->src[1].savedRegType, SCM_KIND_GENERAL);
}

// Runs the operand check between a target combination and a candidate that may itself lead a
// group. The fixture lives for one test, so the records and instructions of one test do not reach
// another.
class SourceTypeLimitationTest : public ::testing::Test {
protected:
    // Pass SCM_NONE as fwdReg when the candidate takes no value from the target. The forwarding
    // type is 0 unless a test gives one.
    int check(uint32_t target, MIR_INST_EXC* pCandidate, uint32_t fwdReg, uint32_t forward, uint32_t soleReader,
              uint32_t fwdType = 0) {
        return scmCheckSourceTypeLimitation_exc(nullptr, nullptr, c_.set(), target, pCandidate, SCM_KIND_GENERAL,
                                                fwdReg, fwdType, forward, soleReader, SCM_NONE);
    }

    Combinations c_;
};

TEST_F(SourceTypeLimitationTest, TheCandidatesReadsTakeTheForwardingType) {
    // FADD r1 read only by the MAX: the MAX reads the ALU's value, the FADD writes nothing.
    const uint32_t add = c_.combine({c_.inst({EU_FADD, r(1), r(2), r(3)})});
    // The same FADD combination serves three checks here, so the test relies on an accepted check
    // not adding the candidate to the record: a MAX left in it would put two POST stages in a row.
    MIR_INST_EXC* pMax = c_.inst({EU_MAX, r(4), r(1), r(5)});
    EXPECT_EQ(check(add, pMax, 1, 1, 1), 1);
    // The compare reading the sum in source 1 is mirrored on the instruction.
    MIR_INST_EXC* pCmp = c_.inst({EU_FCMP, p(kPred), r(5), r(1), {}, 6});
    EXPECT_EQ(check(add, pCmp, 1, 1, 1), 1);
    EXPECT_EQ(pCmp->src[0].regNo, 1u);
    EXPECT_EQ(pCmp->src[1].regNo, 5u);
    EXPECT_EQ(pCmp->condCode, 3u);
    // A load forwarding through CC ends its combo: the reader is a combo of its own.
    const uint32_t load = c_.combine({c_.inst({EU_CLD, r(1), {}, {}})});
    EXPECT_EQ(check(load, c_.inst({EU_FADD, r(4), r(1), r(5)}), 1, 0, 1), 1);
    // Nothing in the target writes the register.
    EXPECT_EQ(check(add, c_.inst({EU_MAX, r(4), r(9), r(5)}), 9, 1, 1), 0);
}

TEST_F(SourceTypeLimitationTest, SamplesFourStagesAndFiveMembersAreRefused) {
    // The pair has a pattern of its own, number 25, but that pattern's check refuses it, so
    // finding a pattern is not enough to be accepted.
    const uint32_t sample = c_.combine({c_.inst({EU_SAMP, r(4), r(1), {}})});
    EXPECT_EQ(check(sample, c_.inst({EU_SAMP_EX, r(8), r(2), {}}), SCM_NONE, 0, 0), 0);
    const uint32_t three = c_.combine({c_.inst({EU_MOVIMM, r(1), {}, {}}), c_.inst({EU_FADD, r(2), r(1), r(3)}),
                                       c_.inst({EU_MAX, r(4), r(2), r(5)})});
    // MOVIMM, FADD, MAX and SEL would make four stages in one combo, and no pattern is that long.
    EXPECT_EQ(check(three, c_.inst({EU_SEL, r(6), r(4), r(7), p(kPred)}), 4, 1, 1), 0);
    MIR_INST_EXC* pTwo = c_.inst({EU_FADD, r(6), r(7), r(8)});
    // The index is not needed, because the check is given only pTwo and reaches the rest of the
    // group through it. Three members in the target and two here make the five that are refused.
    c_.combine({pTwo, c_.inst({EU_MAX, r(9), r(6), r(10)})});
    EXPECT_EQ(check(three, pTwo, SCM_NONE, 0, 0), 0);
}

// A combo that passes and rewrites its member does not change it when another combo of the
// combination is refused.
TEST_F(SourceTypeLimitationTest, ARefusedCombinationLeavesItsMembersAsTheyWere) {
    // Traced: the target FADD and the FCMP form a first combo that passes by swapping the
    // compare's sources and turning code 1 into 4. The combo-end flag closes it there, so FADD and
    // FMUL form a second one, two ALU stages without a pattern. The whole is refused, and the
    // compare must again show r5 in source 0 and code 1.
    const uint32_t add = c_.combine({c_.inst({EU_FADD, r(1), r(2), r(3)})});
    MIR_INST_EXC* pCmp = c_.inst({EU_FCMP, p(kPred), r(5), r(1), {}, 1});
    scmSetMirFlag(pCmp, SCM_MIRF_COMBO_END, true);
    c_.combine({pCmp, c_.inst({EU_FADD, r(6), r(7), r(8)}), c_.inst({EU_FMUL, r(9), r(6), r(8)})});
    EXPECT_EQ(check(add, pCmp, 1, 1, 1), 0);
    EXPECT_EQ(pCmp->src[0].regNo, 5u);
    EXPECT_EQ(pCmp->condCode, 1u);
}

class CombineLimitationTest : public ::testing::Test {
protected:
    // The candidate reads fwdReg, which the target writes, and takes it by forwarding. With
    // soleReader 1 the write can be dropped; with 0 it stays and costs a port.
    int dependent(uint32_t target, MIR_INST_EXC* pCandidate, uint32_t fwdReg, uint32_t soleReader = 1) {
        return scmCombineCheckLimitation_exc(nullptr, nullptr, c_.set(), c_.record(target), pCandidate,
                                             SCM_KIND_GENERAL, fwdReg, 1, soleReader, nullptr, nullptr, nullptr,
                                             nullptr);
    }
    // No register links the two groups: SCM_NONE as the forwarded register, with forward and
    // soleReader at 0, selects the merge of independent instructions.
    int independent(uint32_t target, MIR_INST_EXC* pCandidate) {
        return scmCombineCheckLimitation_exc(nullptr, nullptr, c_.set(), c_.record(target), pCandidate,
                                             SCM_KIND_GENERAL, SCM_NONE, 0, 0, nullptr, nullptr, nullptr, nullptr);
    }
    MIR_INST_EXC* predicated(const Spec& spec, uint32_t reg, uint32_t negate) {
        MIR_INST_EXC* pInst = c_.inst(spec);
        pInst->pred[3] = {reg, 1, negate};
        return pInst;
    }

    Combinations c_;
};

TEST_F(CombineLimitationTest, DependentAdditionsKeepTheWordsLimits) {
    // Each row adds one candidate to an existing target; the target's last destination is the
    // value handed over.
    struct Case {
        const char* name;
        std::vector<Spec> target;
        Spec candidate;
        int accepted;
    };
    // For the port rows, FMAD reads r2, r3 and r6 and hands r1 on without writing it; MAX adds a
    // read of r5 and a write of r4, which makes five and passes. The SEL reads r7 and r5 beside
    // r1, so five reads and one write make six, one too many.
    const Case cases[] = {
        {"FADD then MAX", {{EU_FADD, r(1), r(2), r(3)}}, {EU_MAX, r(4), r(1), r(5)}, 1},
        {"MAX then FADD", {{EU_MAX, r(1), r(2), r(3)}}, {EU_FADD, r(4), r(1), r(5)}, 0},
        {"FADD then FADD", {{EU_FADD, r(1), r(2), r(3)}}, {EU_FADD, r(4), r(1), r(5)}, 0},
        {"MOV then MOVIMM", {{EU_MOV, r(1), r(2), {}}}, {EU_MOVIMM, r(4), {}, {}}, 0},
        {"BFE then FADD", {{EU_BFE, r(1), r(2), r(3)}}, {EU_FADD, r(4), r(1), r(5)}, 0},
        {"ROUND then FLTFX", {{EU_ROUND, r(1), r(2), {}}}, {EU_FLTFX, r(4), r(1), {}}, 0},
        {"FADD then FLTFX", {{EU_FADD, r(1), r(2), r(3)}}, {EU_FLTFX, r(4), r(1), {}}, 1},
        {"IADD then FLTFX", {{EU_IADD, r(1), r(2), r(3)}}, {EU_FLTFX, r(4), r(1), {}}, 0},
        {"IADD then FXTFL", {{EU_IADD, r(1), r(2), r(3)}}, {EU_FXTFL, r(4), r(1), {}}, 1},
        {"FMUL then FXTFL", {{EU_FMUL, r(1), r(2), r(3)}}, {EU_FXTFL, r(4), r(1), {}}, 0},
        {"FADD then a sample", {{EU_FADD, r(1), r(2), r(3)}}, {EU_SAMP, r(4), r(1), {}}, 0},
        {"three members and a fourth",
         {{EU_MOVIMM, fwd(1), {}, {}}, {EU_FADD, fwd(2), fwd(1), r(3)}, {EU_FLTFX, r(6), fwd(2), {}}},
         {EU_MAX, r(4), r(6), r(5)},
         1},
        {"four members and a fifth",
         {{EU_MOVIMM, fwd(1), {}, {}},
          {EU_FADD, fwd(2), fwd(1), r(3)},
          {EU_FLTFX, fwd(6), fwd(2), {}},
          {EU_MAX, r(4), fwd(6), r(5)}},
         {EU_SEL, r(7), r(4), r(5), p(kPred)},
         0},
        {"FMAD's three reads and a MAX: five ports", {{EU_FMAD, r(1), r(2), r(3), r(6)}}, {EU_MAX, r(4), r(1), r(5)}, 1},
        {"FMAD's three reads and a MAX of two more: six ports",
         {{EU_FMAD, r(1), r(2), r(3), r(6)}},
         {EU_SEL, r(4), r(7), r(5), r(1)},
         0},
    };
    for (const Case& test : cases) {
        std::vector<MIR_INST_EXC*> members;
        for (const Spec& spec : test.target) {
            members.push_back(c_.inst(spec));
        }
        const uint32_t target = c_.combine(members);
        const uint32_t fwdReg = test.target.back().dst.reg;
        EXPECT_EQ(dependent(target, c_.inst(test.candidate), fwdReg), test.accepted) << test.name;
    }
    // Without the write dropped the FMAD and the MAX need six ports.
    const uint32_t fmad = c_.combine({c_.inst({EU_FMAD, r(1), r(2), r(3), r(6)})});
    // Now r1 is written as well: reads of r2, r3, r6 and r5 plus writes of r1 and r4 make the six.
    EXPECT_EQ(dependent(fmad, c_.inst({EU_MAX, r(4), r(1), r(5)}), 1, 0), 0);
}

// A member that opens no stage (SETA), an EMITCLR of one channel, or a fourth stage does
// not fit a record, whichever combo the candidate takes.
TEST_F(CombineLimitationTest, MembersARecordCannotHoldAreRefused) {
    struct Case {
        const char* name;
        std::vector<Spec> target;
        Spec candidate;
        int accepted;
    };
    const Case cases[] = {
        {"a sample handing on to a FADD", {{EU_SAMP, r(1), r(2), {}}}, {EU_FADD, r(4), r(1), r(5)}, 1},
        {"a SETA", {{EU_SAMP, r(1), r(2), {}}}, {EU_SETA, r(4), r(1), {}}, 0},
        {"an EMITCLR of one channel", {{EU_FADD, r(1), r(2), r(3)}}, {EU_EMITCLR, {}, r(1), {}}, 0},
        {"a third stage", {{EU_SAMP, r(6), r(2), {}}, {EU_RCP, r(1), r(6), {}}}, {EU_FADD, r(4), r(1), r(5)}, 1},
        {"a fourth stage",
         {{EU_SAMP, r(6), r(2), {}}, {EU_RCP, r(7), r(6), {}}, {EU_INTP_LINEAR, r(1), r(7), {}}},
         {EU_FADD, r(4), r(1), r(5)},
         0},
    };
    for (const Case& test : cases) {
        std::vector<MIR_INST_EXC*> members;
        for (const Spec& spec : test.target) {
            members.push_back(c_.inst(spec));
        }
        const uint32_t target = c_.combine(members);
        // Unlike in dependent, forward is 0 here, so the value need not pass between stages of one
        // combo, and a sample can hand on to a FADD.
        EXPECT_EQ(scmCombineCheckLimitation_exc(nullptr, nullptr, c_.set(), c_.record(target), c_.inst(test.candidate),
                                                SCM_KIND_GENERAL, test.target.back().dst.reg, 0, 1, nullptr, nullptr,
                                                nullptr, nullptr),
                  test.accepted)
            << test.name;
    }
}

TEST_F(CombineLimitationTest, PredicatesRepeatsAndEmitsMustAgree) {
    const Spec add = {EU_FADD, r(1), r(2), r(3)};
    const Spec max = {EU_MAX, r(4), r(1), r(5)};
    // Register and negation must both match once the target is predicated; an unpredicated
    // candidate is refused as well.
    EXPECT_EQ(dependent(c_.combine({predicated(add, kPred, 0)}), predicated(max, kPred, 0), 1), 1);
    EXPECT_EQ(dependent(c_.combine({predicated(add, kPred, 0)}), predicated(max, kPred + 1, 0), 1), 0);
    EXPECT_EQ(dependent(c_.combine({predicated(add, kPred, 0)}), predicated(max, kPred, 1), 1), 0);
    EXPECT_EQ(dependent(c_.combine({predicated(add, kPred, 0)}), c_.inst(max), 1), 0);
    // The rule is not symmetric: an unpredicated target does take a predicated candidate.
    EXPECT_EQ(dependent(c_.combine({c_.inst(add)}), predicated(max, kPred, 0), 1), 1);
    // Multiply-accumulates repeat alike.
    MIR_INST_EXC* pMac = c_.inst({EU_FMAC, r(1), r(2), r(3)});
    MIR_INST_EXC* pOther = c_.inst({EU_FMAC, r(8), r(1), r(5)});
    // Only the repeat count differs from the accepted call further down, so it alone decides the
    // refusal.
    pOther->repeatNo = 1;
    const uint32_t mac = c_.combine({c_.inst({EU_MOVIMM, r(9), {}, {}}), pMac});
    EXPECT_EQ(scmCombineCheckLimitation_exc(nullptr, nullptr, c_.set(), c_.record(mac), pOther, SCM_KIND_GENERAL, 1,
                                            0, 1, nullptr, nullptr, nullptr, nullptr),
              0);
    pOther->repeatNo = 0;
    // The starting values differ from the expected ones, so the comparisons below show that the
    // check really wrote each output.
    uint32_t insertAt = 0, first = 9, last = 9, fwdType = 0;
    EXPECT_EQ(scmCombineCheckLimitation_exc(nullptr, nullptr, c_.set(), c_.record(mac), pOther, SCM_KIND_GENERAL, 1,
                                            0, 1, &insertAt, &first, &last, &fwdType),
              1);
    // The target holds members 0 and 1, so the candidate goes in at position 2, just behind them,
    // and first and last span those two members.
    EXPECT_EQ(insertAt, 2u);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(last, 1u);
    EXPECT_EQ(fwdType, SCM_KIND_FIXED_5);  // a combo of its own
    // EMITCLR does not join a memory stage.
    const uint32_t sample = c_.combine({c_.inst({EU_SAMP, r(1), r(2), {}})});
    EXPECT_EQ(scmCombineCheckLimitation_exc(nullptr, nullptr, c_.set(), c_.record(sample),
                                            c_.inst({EU_EMITCLR, {}, r(1), {}}), SCM_KIND_GENERAL, 1, 0, 1, nullptr,
                                            nullptr, nullptr, &fwdType),
              0);
}

TEST_F(CombineLimitationTest, IndependentMergesFollowTheStaticLimits) {
    struct Case {
        const char* name;
        std::vector<Spec> a;
        std::vector<Spec> b;
        int accepted;
    };
    // A load that writes r20. In front of a group it adds a register write but no counted stage,
    // which the last rows make use of.
    const Spec load = {EU_CLD, r(20), {}, {}};
    // Here the null kind is needed and not an operand left out, since the latter would count as a
    // write of register 0.
    const Op none{SCM_KIND_NULL, 0};
    // MOVIMM and FADD against MAX and a branch make four stages and are refused; MOVIMM against
    // load, MAX and branch counts three, as the load is left out, and passes. For reads, r2 and r3
    // together are accepted, while r2, r3 and r5 are not; an immediate in place of a register
    // keeps a row off that limit.
    const Case cases[] = {
        {"PREALU before ALU", {{EU_MOVIMM, r(1), {}, {}}}, {{EU_FADD, none, r(2), r(3)}}, 1},
        {"two register writes", {{EU_MOVIMM, r(1), {}, {}}}, {{EU_FADD, r(4), r(2), r(3)}}, 0},
        {"a forwarding write and an ALU writing a register",
         {{EU_MOVIMM, ifwd(1), {}, {}}},
         {{EU_FADD, r(4), r(2), r(3)}},
         0},
        {"ALU before PREALU", {{EU_FADD, r(4), r(2), r(3)}}, {{EU_MOVIMM, ifwd(1), {}, {}}}, 0},
        {"BYPMOV before PREALU", {{EU_MOV, ifwd(1), r(2), {}}}, {{EU_MOVIMM, none, {}, {}}}, 0},
        {"BYPBIT before ALU", {{EU_BFE, ifwd(1), r(2), {}}}, {{EU_FADD, none, r(5), imm(1)}}, 0},
        {"BYPBIT before POST", {{EU_BFE, ifwd(1), r(2), {}}}, {{EU_MAX, none, r(5), imm(1)}}, 1},
        {"ROUND before FMT", {{EU_ROUND, ifwd(1), r(2), {}}}, {{EU_FFTP, none, r(5), {}}}, 0},
        {"a sample", {{EU_SAMP, ifwd(1), r(2), {}}}, {{EU_MAX, none, r(5), imm(1)}}, 0},
        {"three register reads", {{EU_FADD, ifwd(1), r(2), r(3)}}, {{EU_MAX, none, r(5), imm(1)}}, 0},
        {"two predicate writes", {{EU_FADD, p(kPred), r(2), imm(1)}}, {{EU_FCMP, p(kPred + 1), r(5), imm(2)}}, 0},
        {"forwarding writes on both sides", {{EU_FADD, ifwd(1), r(2), imm(1)}}, {{EU_MAX, ifwd(5), r(5), imm(1)}}, 0},
        {"a forwarding write and a register write",
         {{EU_FADD, ifwd(1), r(2), imm(1)}},
         {{EU_MAX, r(6), r(5), imm(1)}},
         0},
        {"a register write from a bypass stage second", {{EU_MOVIMM, ifwd(1), {}, {}}}, {load, {EU_MAX, none, r(5), imm(1)}},
         1},
        {"the merged word longer than three",
         {{EU_MOVIMM, none, {}, {}}, {EU_FADD, none, r(2), imm(1)}},
         {{EU_MAX, none, r(5), imm(1)}, {EU_B, {}, p(kPred), {}, {}, 1}},
         0},
        {"a leading load not counted",
         {{EU_MOVIMM, none, {}, {}}},
         {load, {EU_MAX, none, r(5), imm(1)}, {EU_B, {}, p(kPred), {}, {}, 1}},
         1},
        {"a branch last with an indexed read", {{EU_MOVIMM, ifwd(1), {}, {}}}, {{EU_B, {}, indexed(4), {}, {}, 1}}, 0},
        {"a branch last without one", {{EU_MOVIMM, ifwd(1), {}, {}}}, {{EU_B, {}, r(4), {}, {}, 1}}, 1},
    };
    for (const Case& test : cases) {
        std::vector<MIR_INST_EXC*> a, b;
        for (const Spec& spec : test.a) {
            a.push_back(c_.inst(spec));
        }
        for (const Spec& spec : test.b) {
            b.push_back(c_.inst(spec));
        }
        const uint32_t target = c_.combine(a);
        // A single candidate stays outside any combination, with its index at SCM_NONE, so the
        // rows cover both a lone instruction and the head of a group.
        if (b.size() > 1) {
            c_.combine(b);
        }
        EXPECT_EQ(independent(target, b[0]), test.accepted) << test.name;
    }
}

TEST(ListCombineStaticLimitTest, PiecesPositionsAndDirection) {
    Combinations c;
    const Op none{SCM_KIND_NULL, 0};
    // Four members at positions 0 to 3, which is why position 3 is the last that can be asked for
    // and 4 is refused. Neighbours 2 and 3 pass, while 1 and 3 lie too far apart.
    const uint32_t a = c.combine({c.inst({EU_CLD, cc(1), {}, {}}), c.inst({EU_MOVIMM, none, {}, {}}),
                                  c.inst({EU_FADD, none, r(2), imm(1)}), c.inst({EU_MAX, none, r(3), imm(1)})});
    const uint32_t b = c.combine({c.inst({EU_SEL, none, p(kPred), imm(1), p(kPred)})});
    const uint32_t alu = c.combine({c.inst({EU_FADD, none, r(2), imm(1)})});
    const uint32_t prealu = c.combine({c.inst({EU_MOVIMM, none, {}, {}})});
    COMBINE_EXC* pA = c.record(a);
    COMBINE_EXC* pB = c.record(b);
    EXPECT_EQ(scmCheckIndepedentStaticLimitation_exc(pA, pB, 1, 3, SCM_SLOT_POST, SCM_SLOT_BR, 0), 0);  // two apart
    EXPECT_EQ(scmCheckIndepedentStaticLimitation_exc(pA, pB, 2, 3, SCM_SLOT_POST, SCM_SLOT_BR, 0), 1);
    EXPECT_EQ(scmCheckIndepedentStaticLimitation_exc(pA, pB, 3, 4, SCM_SLOT_POST, SCM_SLOT_BR, 0), 0);  // no member 4
    // The second class must come after the first in placement order.
    EXPECT_EQ(scmCheckIndepedentStaticLimitation_exc(pA, pB, 2, 3, SCM_SLOT_POST, SCM_SLOT_BR, 1), 0);
    // The last argument turns the direction round: ALU followed by PREALU is out of placement
    // order and refused with 0, but accepted with 1. Position 0 is valid in both records, which
    // have one member each.
    EXPECT_EQ(scmCheckIndepedentStaticLimitation_exc(c.record(alu), c.record(prealu), 0, 0, SCM_SLOT_ALU,
                                                     SCM_SLOT_PREALU, 1),
              1);
    EXPECT_EQ(scmCheckIndepedentStaticLimitation_exc(c.record(alu), c.record(prealu), 0, 0, SCM_SLOT_ALU,
                                                     SCM_SLOT_PREALU, 0),
              0);
}

// Counts run from the first member to pLast inclusive, along the partner links set by combine.
TEST(ListCombineCountTest, ReadsAndWritesAreCountedAlongTheGroup) {
    Combinations c;
    MIR_INST_EXC* pMov = c.inst({EU_MOV, r(1), r(2), {}});
    MIR_INST_EXC* pAdd = c.inst({EU_FADD, ifwd(3), indexed(4), r(1)});
    MIR_INST_EXC* pCmp = c.inst({EU_FCMP, p(kPred), fwd(3), imm(0)});
    MIR_INST_EXC* pStore = c.inst({EU_ITMS, r(5), r(6), r(7)});
    c.combine({pMov, pAdd, pCmp, pStore});
    struct Case {
        MIR_INST_EXC* pLast;
        std::vector<uint32_t> counts;  // reads, writes, predicate writes, special writes, bypass writes
    };
    // The MOV reads r2 and writes r1, which counts both as a write and as a bypass write. The FADD
    // adds two reads, the indexed one and r1, although r1 was written inside the group; its ifwd
    // destination counts as a special write. The compare reads a forwarded value and an immediate,
    // so it adds only a predicate write.
    const Case cases[] = {
        {pMov, {1, 1, 0, 0, 1}},
        {pAdd, {3, 1, 0, 1, 1}},
        {pCmp, {3, 1, 1, 1, 1}},
        {pStore, {4, 2, 1, 1, 1}},
    };
    for (const Case& test : cases) {
        // Starting at 99 shows that the function sets its outputs instead of adding to what they
        // held.
        std::vector<uint32_t> counts(5, 99);
        scmGetReadWriteCountForCombo_exc(pMov, test.pLast, &counts[0], &counts[1], &counts[2], &counts[3], &counts[4]);
        EXPECT_EQ(counts, test.counts) << test.counts[0];
    }
}

// The search for a partner runs on a block's DAG and the data-flow tables.
class FindInstructionToCombineTest : public kqgtest::BlockDagTest {
protected:
    // Defines r0 and r3 for the instructions that follow.
    void inputs() {
        // These two moves become nodes 0 and 1, so the first instruction a test adds is node 2,
        // the one from which the searches start. Call inputs before the test's own instructions,
        // or the numbers shift.
        op(EU_FMOV, kqgtest::gpr(kqgtest::regs::r0), {kqgtest::imm(1)});
        op(EU_FMOV, kqgtest::gpr(kqgtest::regs::r3), {kqgtest::imm(2)});
    }

    // The search from the node, its instruction alone in a combination.
    int find(uint32_t node, uint32_t mode) {
        // The DAG is built on the first search and reused by later ones, so a test has to emit its
        // whole block before calling find. Analysis, build and transitive closure must run in this
        // order, each working on what the one before produced.
        if (dag_ == nullptr) {
            analyse();
            EXPECT_EQ(build(), SCM_STATUS_SUCCESS);
            EXPECT_EQ(scmDagComputeNodeTransitive_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_SUCCESS);
        }
        record_ = {};
        record_.count = 1;
        record_.insts[0] = dag_->nodes[node].insts[0];
        // One record, both the capacity and the number in use being 1: the set is full and holds
        // just the starting instruction.
        set_ = {&record_, 1, 1};
        // The result and candidate_ are read together. 1 means that the candidate is the only
        // reader, 0 with a node that it can join but the result must still be written, and 0 with
        // SCM_NONE that there is no partner.
        return scmFindInstructionToCombine_exc(info(), dag_, &set_, &record_, &dag_->nodes[node], node, &candidate_,
                                               &reg_, &class_, mode);
    }

    COMBINE_EXC record_{};
    COMBINE_SET_EXC set_{};
    uint32_t candidate_ = 0;
    uint32_t reg_ = 0;
    // 9 is a filler, so the register class expected by a test has to come from the search.
    uint32_t class_ = 9;
};

TEST_F(FindInstructionToCombineTest, TheOnlyReaderIsTheCandidate) {
    using namespace kqgtest::regs;
    inputs();
    op(EU_FADD, kqgtest::gpr(r1), {kqgtest::gpr(r0), kqgtest::gpr(r0)});
    op(EU_MAX, kqgtest::gpr(r2), {kqgtest::gpr(r1), kqgtest::gpr(r3)});
    EXPECT_EQ(find(2, 1), 1);
    // Node 3 is the MAX: two moves, the FADD, then the MAX.
    EXPECT_EQ(candidate_, 3u);
    EXPECT_EQ(reg_, r1);
    EXPECT_EQ(class_, static_cast<uint32_t>(CONFLICT_REG_CRF));
}

// Read twice: the first reader the limits allow is the candidate, and the result must
// still be written.
TEST_F(FindInstructionToCombineTest, AResultReadTwiceKeepsItsWrite) {
    using namespace kqgtest::regs;
    inputs();
    // The FADD is node 2, the FMUL node 3 and the MAX node 4. Node 3 is passed over, node 4 is
    // taken, and the result is 0 because the FMUL still needs r1.
    op(EU_FADD, kqgtest::gpr(r1), {kqgtest::gpr(r0), kqgtest::gpr(r0)});
    op(EU_FMUL, kqgtest::gpr(r4), {kqgtest::gpr(r1), kqgtest::gpr(r1)});
    op(EU_MAX, kqgtest::gpr(r2), {kqgtest::gpr(r1), kqgtest::gpr(r3)});
    EXPECT_EQ(find(2, 1), 0);
    EXPECT_EQ(candidate_, 4u);  // the FMUL would be a second ALU stage
}

// A reader reached along two paths would leave the other path's instruction between the
// two members.
TEST_F(FindInstructionToCombineTest, AReaderReachedTwiceIsNoCandidate) {
    using namespace kqgtest::regs;
    inputs();
    op(EU_FADD, kqgtest::gpr(r1), {kqgtest::gpr(r0), kqgtest::gpr(r0)});
    op(EU_FMUL, kqgtest::gpr(r2), {kqgtest::gpr(r1), kqgtest::gpr(r3)});
    // The MAX is reached directly through r1 and also by way of the FMUL, which writes r2. The
    // FMUL cannot join either, as a second ALU stage, so no candidate is left.
    op(EU_MAX, kqgtest::gpr(r4), {kqgtest::gpr(r1), kqgtest::gpr(r2)});
    EXPECT_EQ(find(2, 1), 0);
    EXPECT_EQ(candidate_, SCM_NONE);
}

// In mode 0 an only reader that feeds an FMAD is not taken as the only reader.
TEST_F(FindInstructionToCombineTest, AnOnlyReaderFeedingAnFmadWaitsForMode1) {
    using namespace kqgtest::regs;
    inputs();
    op(EU_FADD, kqgtest::gpr(r1), {kqgtest::gpr(r0), kqgtest::gpr(r0)});
    op(EU_MAX, kqgtest::gpr(r2), {kqgtest::gpr(r1), kqgtest::gpr(r3)});
    op(EU_FMAD, kqgtest::gpr(r4), {kqgtest::gpr(r2), kqgtest::gpr(r2), kqgtest::gpr(r2)});
    // Both modes choose node 3; they differ in the result alone, so mode 0 still keeps the FADD's
    // write.
    EXPECT_EQ(find(2, 0), 0);
    EXPECT_EQ(candidate_, 3u);
    EXPECT_EQ(find(2, 1), 1);
    EXPECT_EQ(candidate_, 3u);
}

}  // namespace
}  // namespace list_combine_checks_test
