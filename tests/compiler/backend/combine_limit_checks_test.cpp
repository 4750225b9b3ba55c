/*
 * Builds small instruction groups by hand and checks the answers of six combine limit checks
 * (instruction and combo count, register ports, source types, combo order, repeat counts,
 * predicates) and of the lookup that finds which member a forwarded read comes from. Cases are
 * written with the operand and instruction shorthands as combos; the fixture's build copies them
 * into its own records, has the combine code initialise a group over them, and the test then calls
 * one check on that group. A later build into the same record overwrites the earlier group, so
 * pointers and edits hold only until the next build. Many tables are run for target 17 and target
 * 5, as several limits differ between the two, and an answer of 1 means the group passes.
 */
#include "compiler/backend/combine_limit_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/backend/combine_source_type_check.h"
#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/dataflow_fixture.h"

namespace combine_limit_checks_test {
namespace {

// An operand: register type and number.
using Operand = kqgtest::MirOperand;

// These shorthands differ only in the register kind they set. The kind decides whether an operand
// uses a register port: the resource cases refuse three r() reads in one FMAD but accept two with
// a predicate.
Operand r(uint32_t n) { return {SCM_KIND_GENERAL, n}; }
Operand relative(uint32_t n) { return {SCM_KIND_REG_INDEXED, n}; }
Operand sfwd(uint32_t n) { return {SCM_KIND_SFWD, n}; }
Operand ifwd(uint32_t n) { return {SCM_KIND_FIXED_5, n}; }
// The number matches the 0x1800 passed to guardedBy in the predicate cases, but as an operand it
// is a plain read or write and does not make the instruction predicated.
const Operand kP = {SCM_KIND_PREDICATE, 0x1800};
const Operand kCc = {SCM_KIND_BYPASS, 0};
const Operand kNone = {SCM_KIND_NULL, 0};
const Operand kZero = {SCM_KIND_IMMEDIATE, 0};

// One instruction of a hand-built group.
struct Inst {
    // Copied as is into the record and also used by fill to look up the static type, so one value
    // settles both.
    uint32_t opcodeWord;
    Operand dst;
    std::vector<Operand> src;  // from source 0 on; the others the null register
    // Zero stands for an unrepeated instruction and is what op() leaves.
    uint32_t repeat = 0;
    int32_t predicate = -1;  // the execution predicate's register, -1 none
    // Has no effect while predicate is -1, because fill then writes no predicate entry at all.
    uint32_t negate = 0;

    // Works on a copy, so shared constants such as kFadd stay unchanged and calls can be chained
    // on the result.
    Inst repeating(uint32_t n) const {
        Inst i = *this;
        i.repeat = n;
        return i;
    }
    // Returns a copy like repeating. The cond argument ends up in negate: kRcp.guardedBy(0x1800,
    // 1) has the same predicate register as kRcp.guardedBy(0x1800) but counts as a different
    // predicate.
    Inst guardedBy(uint32_t reg, uint32_t cond = 0) const {
        Inst i = *this;
        i.predicate = static_cast<int32_t>(reg);
        i.negate = cond;
        return i;
    }
};

// Leaves repeat, predicate and negate at their defaults, so a plain op() is unrepeated and
// unpredicated until one of the modifiers is applied.
Inst op(uint32_t word, Operand dst, std::vector<Operand> src) { return {word, dst, std::move(src)}; }

// A group as the combine records build it: combos of instructions, chained in order, each
// combo's last member ending it.
using Combos = std::vector<std::vector<Inst>>;

// Owns the storage for two groups, so that pair checks can be given both at once. Tests set
// context_ and info() themselves before they build or check.
class CombineLimitCheckTest : public kqgtest::CompilerTest {
protected:
    // The group of the combos in record g (0 or 1), on the target.
    COMBINE_INFO_EXC_tag* build(const Combos& combos, uint32_t g = 0) {
        // Row g has room for four instructions, so the combos of one group must not hold more than
        // four members in total.
        MIR_INST_EXC* insts = insts_[g];
        uint32_t n = 0;
        for (const std::vector<Inst>& combo : combos) {
            for (uint32_t k = 0; k < combo.size(); ++k) {
                // n runs on across combos, so member indices count from the start of the group: in
                // {{load}, {fmul, sel}} the select is member 2, not member 1.
                MIR_INST_EXC& inst = insts[n];
                // The records are reused from case to case. Without this reset an old partner,
                // nextInst, sampleOffsets, chanSel or predicate would leak into the next group.
                inst = MIR_INST_EXC{};
                fill(inst, combo[k]);
                // The combos are flattened into one row, so this flag is what keeps their
                // boundaries. It is passed for all members, false for those inside a combo.
                scmSetMirFlag(&inst, SCM_MIRF_COMBO_END, k + 1 == combo.size());
                // The chain crosses combo boundaries; the last member keeps the null partner from
                // the reset, which ends the group.
                if (n > 0) {
                    insts[n - 1].partner = &inst;
                }
                ++n;
            }
        }
        // Reset for the same reason as the instructions; setIndex has to be put back before the
        // initialisation below.
        groups_[g] = COMBINE_INFO_EXC_tag{};
        groups_[g].setIndex = g;
        COMBINE_INFO_EXC_tag* pGroup = scmInitializeCombineInfo_exc(info(), &groups_[g], &insts[0], nullptr, 0);
        // An ASSERT cannot be used here because it returns void from the function. A null group is
        // therefore reported as a failure and still handed to the caller.
        EXPECT_NE(pGroup, nullptr) << "the instructions make a group";
        return pGroup;
    }

    // Expects a record that build has just reset: what the wanted instruction does not specify is
    // left untouched here.
    static void fill(MIR_INST_EXC& inst, const Inst& wanted) {
        inst.opcodeWord = wanted.opcodeWord;
        // Derived from the opcode rather than given per case, so the class of an instruction
        // cannot disagree with its opcode in a table.
        inst.schedMore[SCM_SCHED_MORE_STATIC_TYPE] = scmGetStaticType_exc(wanted.opcodeWord);
        inst.dst.regKind = wanted.dst.kind;
        inst.dst.regNo = wanted.dst.reg;
        // All three sources are written. Those a case leaves out become the null register, and a
        // fourth one in the list would be ignored.
        for (uint32_t s = 0; s < 3; ++s) {
            const Operand o = s < wanted.src.size() ? wanted.src[s] : kNone;
            inst.src[s].regKind = o.kind;
            inst.src[s].regNo = o.reg;
        }
        inst.repeatNo = wanted.repeat;
        // An unpredicated instruction keeps the zeroed entry from the reset, including the middle
        // field, which is 1 only for guarded ones.
        if (wanted.predicate >= 0) {
            inst.pred[3] = {static_cast<uint32_t>(wanted.predicate), 1, wanted.negate};
        }
    }

    // Gives the live record, so a test can change a field after build and call the check again
    // without rebuilding.
    MIR_INST_EXC& member(uint32_t g, uint32_t i) { return insts_[g][i]; }

    MIR_INST_EXC insts_[2][4]{};
    COMBINE_INFO_EXC_tag groups_[2]{};
};

// The three constants touch disjoint registers (r10 from r1 and r2, r11 from r3 and r4, r12 from
// r5), so groups made of them alone carry no dependency. Cases that want one read r(10) or r(11)
// explicitly.
const Inst kFadd = op(EU_FADD, r(10), {r(1), r(2)});
const Inst kFmul = op(EU_FMUL, r(11), {r(3), r(4)});
const Inst kRcp = op(EU_RCP, r(12), {r(5)});

// Count check.

struct CountCase {
    const char* name;
    Combos a;
    Combos b;  // empty: the one-group form
    uint32_t target;
    // Expected with isStatic set to 1; the field after it is for isStatic 0. Both are also the
    // value expected in the output argument.
    int staticAnswer;
    int interAnswer;
};


TEST_F(CombineLimitCheckTest, CountOfInstructionsAndCombos) {
    // On target 17 an inter merge may reach two combos, or three when the first is a CC load:
    // {kFadd}, {kRcp} plus {kFmul} fails, while {CLD}, {kFadd} plus {kFmul} passes. On target 5 a
    // pair may hold four instructions but not five: 2 + 2 passes and 3 + 2 fails. The one-group
    // form is stricter, as a single group of four already fails.
    const CountCase cases[] = {
        {"two one-instruction ALU groups, target 17", {{kFadd}}, {{kFmul}}, 17, 1, 1},
        {"a two-combo group and a one-combo group, target 17", {{kFadd}, {kRcp}}, {{kFmul}}, 17, 1, 0},
        {"the same on another target", {{kFadd}, {kRcp}}, {{kFmul}}, 5, 1, 1},
        {"a leading CC load allows one combo more, target 17",
         {{op(EU_CLD, kCc, {kZero})}, {kFadd}},
         {{kFmul}},
         17,
         1,
         1},
        {"three combos each on target 17: static is per group", {{kFadd}, {kRcp}, {kFmul}}, {{kFadd}}, 17, 1, 0},
        {"five instructions",
         {{op(EU_REPL, sfwd(9), {r(1)}), kFadd, op(EU_MAX, r(13), {kP, r(5)})}},
         {{kFmul}, {kRcp}},
         5,
         0,
         0},
        {"four instructions", {{op(EU_REPL, sfwd(9), {r(1)}), kFadd}}, {{kFmul}, {kRcp}}, 5, 1, 1},
        {"one group of four", {{kFadd}, {kRcp}, {kFmul}, {kRcp}}, {}, 5, 0, 0},
        {"one group of three combos on target 17", {{kFadd}, {kRcp}, {kFmul}}, {}, 17, 0, 0},
        {"one group of two combos on target 17", {{kFadd}, {kRcp}}, {}, 17, 1, 1},
        {"one group of three combos after a CC load on target 17",
         {{op(EU_CLD, kCc, {kZero})}, {kFadd}, {kRcp}},
         {},
         17,
         1,
         1},
        {"one ALU combo of four",
         {{op(EU_REPL, sfwd(9), {r(1)}), kFadd, op(EU_MAX, sfwd(13), {kP, r(5)}), op(EU_B, r(0), {kP})}},
         {},
         5,
         0,
         0},
    };
    for (const CountCase& c : cases) {
        // Set before the groups are built, so that initialisation and check see the same target.
        context_.targetId = c.target;
        COMBINE_INFO_EXC_tag* pA = build(c.a, 0);
        // A null second group selects the one-group form. Its limits differ: on target 17 three
        // combos pass the static check when paired with another group but fail alone.
        COMBINE_INFO_EXC_tag* pB = c.b.empty() ? nullptr : build(c.b, 1);
        for (uint32_t isStatic : {1u, 0u}) {
            COMBINE_CREATE_PARAM_tag param{};
            param.isStatic = isStatic;
            // Neither 0 nor 1, so a check that returns the right answer but leaves the output
            // unwritten is caught below.
            uint32_t out = 7;
            const int expected = isStatic ? c.staticAnswer : c.interAnswer;
            EXPECT_EQ(scmCheckComboAndInstructionCountLimitation_exc(info(), pA, pB, &param, &out), expected)
                << c.name << (isStatic ? ", static" : ", inter");
            EXPECT_EQ(out, static_cast<uint32_t>(expected)) << c.name;
        }
    }
}

// An independent pair whose static attempt fails the count is not tried inter: the inter
// limits must turn down every merge the static ones do.
TEST_F(CombineLimitCheckTest, AnInterMergeCountsNoLooserThanAStaticOne) {
    const Inst load = op(EU_CLD, kCc, {kZero});
    const Inst repl = op(EU_REPL, sfwd(9), {r(1)});
    // Ten shapes of one to four members, with and without a leading CC load, and with members
    // spread over combos or packed into one. They cover both ways of exceeding a limit, by combos
    // and by instructions.
    const Combos shapes[] = {
        {{kFadd}},
        {{kFadd}, {kRcp}},
        {{kFadd}, {kRcp}, {kFmul}},
        {{kFadd}, {kRcp}, {kFmul}, {kRcp}},
        {{load}, {kFadd}},
        {{load}, {kFadd}, {kRcp}},
        {{load}, {kFadd}, {kRcp}, {kFmul}},
        {{repl, kFadd}},
        {{repl, kFadd}, {kRcp}},
        {{repl, kFadd, op(EU_MAX, sfwd(13), {kP, r(5)}), op(EU_B, r(0), {kP})}},
    };
    for (uint32_t target : {5u, 17u}) {
        context_.targetId = target;
        // Ordered pairs are tried, so each shape also appears as the first and as the second
        // group, and paired with itself. The two builds use separate records, which makes the last
        // case possible.
        for (const Combos& a : shapes) {
            for (const Combos& b : shapes) {
                COMBINE_INFO_EXC_tag* pA = build(a, 0);
                COMBINE_INFO_EXC_tag* pB = build(b, 1);
                COMBINE_CREATE_PARAM_tag param{};
                param.isStatic = 1;
                // Only the pairs refused by the static check matter. One it accepts may be
                // accepted or refused inter, so it is skipped without an expectation.
                if (scmCheckComboAndInstructionCountLimitation_exc(info(), pA, pB, &param, nullptr) != 0) {
                    continue;
                }
                param.isStatic = 0;
                // The unary plus promotes comboCount to int, so that a character-sized count would
                // print as a number.
                EXPECT_EQ(scmCheckComboAndInstructionCountLimitation_exc(info(), pA, pB, &param, nullptr), 0)
                    << "target " << target << ": " << pA->memberCount << " members in " << +pA->comboCount
                    << " combos and " << pB->memberCount << " in " << +pB->comboCount;
            }
        }
    }
}

TEST_F(CombineLimitCheckTest, ATrailingSampleCountsTheSampExItStillNeeds) {
    context_.targetId = 5;
    // Two members here and two in withSample make four, the most that a pair passes with on target
    // 5. Any extra instruction charged to the sample therefore flips the answer.
    const Combos fourMembers = {{op(EU_REPL, sfwd(9), {r(1)}), kFadd}};
    const Combos withSample = {{kFmul}, {op(EU_SAMP, r(20), {r(21)})}};
    COMBINE_CREATE_PARAM_tag param{};
    param.isStatic = 1;

    COMBINE_INFO_EXC_tag* pA = build(fourMembers, 0);
    COMBINE_INFO_EXC_tag* pB = build(withSample, 1);
    EXPECT_EQ(scmCheckComboAndInstructionCountLimitation_exc(info(), pA, pB, &param, nullptr), 1)
        << "no texel offsets: no SAMP_EX";

    // Changed in place on the built group. Bit 9 makes the sample need one more instruction, so
    // the total goes from 2 + 2 = 4 to 5.
    member(1, 1).sampleOffsets = 1u << 9;
    EXPECT_EQ(scmCheckComboAndInstructionCountLimitation_exc(info(), pA, pB, &param, nullptr), 0)
        << "its offsets need a SAMP_EX: five instructions";
    // With the groups swapped the sample ends the first group instead of the second, and it has to
    // be charged all the same.
    EXPECT_EQ(scmCheckComboAndInstructionCountLimitation_exc(info(), pB, pA, &param, nullptr), 0) << "either group";

    // A local record that is linked through nextInst and not through partner, so it follows the
    // sample without becoming a member of the group.
    MIR_INST_EXC sampEx{};
    sampEx.opcodeWord = EU_SAMP_EX;
    member(1, 1).nextInst = &sampEx;
    EXPECT_EQ(scmCheckComboAndInstructionCountLimitation_exc(info(), pA, pB, &param, nullptr), 1)
        << "the SAMP_EX already follows";

    // The link has to go first. Otherwise the pass below could come from the SAMP_EX that follows
    // and would say nothing about bit 8.
    member(1, 1).nextInst = nullptr;
    member(1, 1).sampleOffsets = 1u << 8;
    EXPECT_EQ(scmCheckComboAndInstructionCountLimitation_exc(info(), pA, pB, &param, nullptr), 1)
        << "an offset bit the SAMP_EX does not carry";
}

// Resource check.

struct ResourceCase {
    const char* name;
    Combos combos;
    int answer;
    // Cases that name no type run as vertex shaders, where an indexed group's emit is accepted.
    uint32_t shaderType = SCM_SHADER_VERTEX;
};

TEST_F(CombineLimitCheckTest, RegisterPortsOfCombosAndGroup) {
    // Forwarded and predicate operands do not count as register accesses. For the whole group,
    // kFadd with FMUL r11, r3, r4 makes four reads and two writes, six in all, and fails; a
    // predicate in place of r4 makes five and passes. An ALU combo may write one general register,
    // one predicate and one IFWD value, not two of the same. The relative(1) cases differ from
    // their neighbours only in that operand, or in the shader type.
    const ResourceCase cases[] = {
        {"FMAD reading three registers", {{op(EU_FMAD, r(10), {r(1), r(2), r(3)})}}, 0},
        {"FMAD reading two registers and a predicate", {{op(EU_FMAD, r(10), {r(1), r(2), kP})}}, 1},
        {"two register writes in one ALU combo",
         {{op(EU_FADD, r(10), {r(1), kP}), op(EU_MAX, r(11), {kP, kP})}},
         0},
        {"one write and a forwarded one", {{op(EU_FADD, sfwd(10), {r(1), kP}), op(EU_MAX, r(11), {sfwd(10), kP})}}, 1},
        {"two predicate writes", {{op(EU_FADD, kP, {r(1), kP}), op(EU_MAX, kP, {kP, kP})}}, 0},
        {"two IFWD writes", {{op(EU_FADD, ifwd(3), {r(1), kP}), op(EU_MAX, ifwd(4), {kP, kP})}}, 0},
        {"six reads and writes in the group", {{kFadd}, {op(EU_FMUL, r(11), {r(3), r(4)})}}, 0},
        {"five reads and writes in the group", {{kFadd}, {op(EU_FMUL, r(11), {r(3), kP})}}, 1},
        {"a branch ending an ALU combo of an indexed group",
         {{op(EU_FADD, sfwd(10), {relative(1), kP}), op(EU_B, r(0), {kP})}},
         0},
        {"the same branch without indexing", {{op(EU_FADD, sfwd(10), {r(1), kP}), op(EU_B, r(0), {kP})}}, 1},
        {"an indexed group's emit", {{op(EU_FADD, r(10), {relative(1), kP})}, {op(EU_EMIT, r(0), {r(3)})}}, 1},
        {"the same in a pixel shader",
         {{op(EU_FADD, r(10), {relative(1), kP})}, {op(EU_EMIT, r(0), {r(3)})}},
         0,
         SCM_SHADER_PIXEL},
        {"the same with the other refused shader type",
         {{op(EU_FADD, r(10), {relative(1), kP})}, {op(EU_EMIT, r(0), {r(3)})}},
         0,
         0xFFF8},
        {"an indexed group's sample", {{op(EU_FADD, r(10), {relative(1), kP})}, {op(EU_SAMP, r(20), {r(3)})}}, 0},
        {"a sample of a group without indexing", {{op(EU_FADD, r(10), {r(1), kP})}, {op(EU_SAMP, r(20), {r(3)})}}, 1},
    };
    for (const ResourceCase& c : cases) {
        // The shader type sits in the upper 16 bits. It is written for each case, so the type of
        // an earlier case does not carry over.
        info()->shaderVersion = c.shaderType << 16 | 0x0400;
        COMBINE_INFO_EXC_tag* pGroup = build(c.combos);
        EXPECT_EQ(scmCheckResourceAccessLimitation_exc(info(), pGroup, nullptr, nullptr), c.answer) << c.name;
    }
}

// Source-type check.

TEST_F(CombineLimitCheckTest, AComboOfNoSequencePassesTheSourceTypeCheck) {
    for (uint32_t target : {17u, 5u}) {
        context_.targetId = target;
        // MAX before FADD: the classes are out of order, no sequence.
        COMBINE_INFO_EXC_tag* pGroup = build({{op(EU_MAX, sfwd(9), {r(1), kP}), op(EU_FADD, r(20), {sfwd(9), r(2)})}});
        // Guards the premise. If a sequence were found for this order, the pass below would no
        // longer show how a combo without one is treated.
        ASSERT_EQ(scmFindStaticCombineSequence_exc(info(), pGroup, nullptr, 0), SCM_SEQUENCE_NONE);
        COMBINE_CREATE_PARAM_tag param{};
        // Filled with a nonzero value first, so the zeros expected afterwards must have been
        // written by the check.
        for (int32_t& code : param.srcOperation) {
            code = 0x7;
        }
        EXPECT_EQ(scmCheckSourceTypeLimitation_exc(info(), pGroup, &param, nullptr), 1) << target;
        // The whole array has to be cleared, not just the two entries that belong to this group's
        // members.
        for (int32_t code : param.srcOperation) {
            EXPECT_EQ(code, 0) << "cleared before the first combo";
        }
    }
}

struct SourceTypeCase {
    const char* name;
    Combos combos;
    int answer17;
    int answerOther;
    // Must hold four entries even for shorter groups, because the test reads indices 0 to 3.
    std::vector<int32_t> codes;  // per member, on both targets
};

TEST_F(CombineLimitCheckTest, EachComboIsCheckedByItsTargetsTable) {
    // In the first case the members are CLD 0, FMUL 1 and SEL 2, so the swap code belongs at index
    // 2. Counting from the start of the combo would put it at 1. The last case shows that one
    // passing combo does not settle the answer for the group.
    const SourceTypeCase cases[] = {
        {"FMUL then SEL: the select is exchanged, on the group's member index",
         {{op(EU_CLD, kCc, {kZero})}, {op(EU_FMUL, sfwd(10), {r(1), r(2)}), op(EU_SEL, kP, {r(5), sfwd(10), kP})}},
         1,
         1,
         {0, 0, SCM_SOURCE_OPERATION_SWAP_01, 0}},
        {"ALU and POST members writing R pass only on target 17",
         {{op(EU_FADD, r(10), {r(1), r(2)}), op(EU_MAX, r(20), {kP, r(5)})}},
         1,
         0,
         {0, 0, 0, 0}},
        {"a failing combo after a passing one",
         {{op(EU_FADD, r(10), {r(1), r(2)})}, {op(EU_MOV, kCc, {r(1)})}},
         0,
         0,
         {0, 0, 0, 0}},
    };
    for (const SourceTypeCase& c : cases) {
        for (uint32_t target : {17u, 5u}) {
            context_.targetId = target;
            // Rebuilt for each target because the check can exchange sources on the member itself,
            // as the test without an attempt shows. A reused group could then reach the second
            // target already exchanged.
            COMBINE_INFO_EXC_tag* pGroup = build(c.combos);
            COMBINE_CREATE_PARAM_tag param{};
            uint32_t out = 7;
            const int expected = target == 17 ? c.answer17 : c.answerOther;
            EXPECT_EQ(scmCheckSourceTypeLimitation_exc(info(), pGroup, &param, &out), expected)
                << c.name << ", target " << target;
            EXPECT_EQ(out, static_cast<uint32_t>(expected));
            // Also compares the entries past the last member, so a code written at the wrong index
            // is noticed.
            for (uint32_t i = 0; i < 4; ++i) {
                EXPECT_EQ(param.srcOperation[i], c.codes[i]) << c.name << ", member " << i;
            }
        }
    }
}

// With no attempt record there is nowhere to note the exchange, so the check makes it on the
// instruction. SEL is built with r(5) in source 0 and sfwd(10) in source 1, and afterwards source
// 0 holds the forwarded operand.
TEST_F(CombineLimitCheckTest, WithoutAnAttemptTheSourceTypeCheckStillAnswers) {
    context_.targetId = 17;
    COMBINE_INFO_EXC_tag* pGroup =
        build({{op(EU_FMUL, sfwd(10), {r(1), r(2)}), op(EU_SEL, kP, {r(5), sfwd(10), kP})}});
    EXPECT_EQ(scmCheckSourceTypeLimitation_exc(info(), pGroup, nullptr, nullptr), 1);
    EXPECT_EQ(member(0, 1).src[0].regKind, SCM_KIND_SFWD) << "the exchange made on the member";
}

// Sequence check.

struct SequenceCase {
    const char* name;
    Combos combos;
    int answer17;
    int answerOther;
};

TEST_F(CombineLimitCheckTest, OrderOfCombos) {
    // Writes a general register here, unlike the sfwd(9) form used in other tests, because its
    // result has to be read from a different combo.
    const Inst repl = op(EU_REPL, r(9), {r(1)});
    // Neighbouring cases change one operand or opcode to isolate a rule. After {kFadd}, {kFmul},
    // target 5 accepts a sample that reads r11, the middle result, but not one that reads r10 or
    // the unrelated r30; target 17 accepts all three. Likewise r10 from kFadd is refused as the
    // address of a shared-memory instruction, its first source, yet accepted as the value, its
    // second.
    const SequenceCase cases[] = {
        {"one combo", {{kFadd}}, 1, 1},
        {"a constant load heading a later combo", {{kFadd}, {op(EU_CLD, r(3), {r(0)})}}, 0, 0},
        {"IMUL32 before a later combo", {{op(EU_IMUL32, r(3), {r(1), r(2)})}, {kRcp}}, 0, 0},
        {"a later combo headed by BFE", {{kFadd}, {op(EU_BFE, r(3), {r(1)})}}, 0, 0},
        {"a later combo headed by SETSR", {{kFadd}, {op(EU_SETSR, r(3), {r(1)})}}, 0, 0},
        {"a shared-memory address from an ALU member",
         {{kFadd}, {op(EU_SM_REDU, kNone, {r(10), r(2)})}},
         0,
         0},
        {"a shared-memory address from a PREALU member",
         {{repl}, {op(EU_SM_REDU, kNone, {r(9), r(2)})}},
         1,
         1},
        {"a shared-memory value from an ALU member", {{kFadd}, {op(EU_SM_REDU, kNone, {r(2), r(10)})}}, 1, 1},
        {"a transcendental combo handing over IFWD to an ALU combo",
         {{op(EU_RCP, ifwd(3), {r(1)})}, {op(EU_FADD, r(10), {ifwd(3), r(2)})}},
         1,
         0},
        {"the ALU combo reading a register instead",
         {{op(EU_RCP, r(3), {r(1)})}, {op(EU_FADD, r(10), {r(3), r(2)})}},
         1,
         1},
        {"a CC load, ALU, then a transcendental reading CC",
         {{op(EU_CLD, kCc, {kZero})}, {kFadd}, {op(EU_RCP, r(12), {kCc})}},
         1,
         0},
        {"a CC load, a transcendental, then ALU reading CC",
         {{op(EU_CLD, kCc, {kZero})}, {kRcp}, {op(EU_FADD, r(10), {kCc, r(2)})}},
         1,
         0},
        {"a CC load, then a multiply-accumulate combo ending in a branch",
         {{op(EU_CLD, kCc, {kZero})}, {op(EU_FMAC, sfwd(10), {kCc, r(2)}), op(EU_B, r(0), {kP})}},
         1,
         0},
        {"a multiply-accumulate in the second combo", {{kFadd}, {op(EU_FMAC, r(10), {r(3), r(2)})}}, 1, 0},
        {"a multiply-accumulate after a CC load",
         {{op(EU_CLD, kCc, {kZero})}, {op(EU_FMAC, r(10), {kCc, r(2)})}},
         1,
         1},
        {"a PREALU result read by a later ALU combo", {{repl}, {op(EU_FADD, r(10), {r(9), r(2)})}}, 1, 0},
        {"a PREALU result read by a later transcendental", {{repl}, {op(EU_RCP, r(10), {r(9)})}}, 1, 1},
        {"a PREALU result read inside its own combo",
         {{op(EU_REPL, sfwd(9), {r(1)}), op(EU_FADD, r(10), {sfwd(9), r(2)})}, {kRcp}},
         1,
         1},
        {"ALU, ALU, a sample reading the middle result",
         {{kFadd}, {kFmul}, {op(EU_SAMP, r(20), {r(11)})}},
         1,
         1},
        {"ALU, ALU, a sample reading the first result", {{kFadd}, {kFmul}, {op(EU_SAMP, r(20), {r(10)})}}, 1, 0},
        {"ALU, ALU, a sample reading neither", {{kFadd}, {kFmul}, {op(EU_SAMP, r(20), {r(30)})}}, 1, 0},
        {"ALU, ALU, a memory combo that is no sample or emit",
         {{kFadd}, {kFmul}, {op(EU_SM_REDU, kNone, {r(2), r(11)})}},
         1,
         0},
    };
    for (const SequenceCase& c : cases) {
        for (uint32_t target : {17u, 5u}) {
            context_.targetId = target;
            COMBINE_INFO_EXC_tag* pGroup = build(c.combos);
            EXPECT_EQ(scmCheckComboAndInstructionSequenceMoreLimitation_exc(info(), pGroup, nullptr, nullptr),
                      target == 17 ? c.answer17 : c.answerOther)
                << c.name << ", target " << target;
        }
    }
}

// Neither option alone stops a sample from reading the product in r11; the refusal needs both. The
// group is built once per target and the options are changed between calls, so the check has to
// read them when it is called.
TEST_F(CombineLimitCheckTest, BothCombineOptionsKeepAProductFromASample) {
    for (uint32_t target : {17u, 5u}) {
        context_.targetId = target;
        COMBINE_INFO_EXC_tag* pGroup = build({{kFmul}, {op(EU_SAMP, r(20), {r(11)})}});
        for (uint32_t full : {0u, 1u}) {
            for (uint32_t staged : {0u, 1u}) {
                context_.preferFullNodes = full;
                context_.stagedCombine = staged;
                EXPECT_EQ(scmCheckComboAndInstructionSequenceMoreLimitation_exc(info(), pGroup, nullptr, nullptr),
                          full && staged ? 0 : 1)
                    << full << staged << ", target " << target;
            }
        }
        context_.preferFullNodes = 1;
        context_.stagedCombine = 1;
        // Same shape with both options still on, but r10 comes from an addition. It passes, so the
        // refusal depends on the producer being a multiplication and not on samples in general.
        pGroup = build({{kFadd}, {op(EU_SAMP, r(20), {r(10)})}});
        EXPECT_EQ(scmCheckComboAndInstructionSequenceMoreLimitation_exc(info(), pGroup, nullptr, nullptr), 1)
            << "an addition may";
        // Cleared so that the next target's group is built with both options off.
        context_.preferFullNodes = 0;
        context_.stagedCombine = 0;
    }
}

// Repeat-count check.

struct RepeatCase {
    const char* name;
    Combos combos;
    int answer17;
    int answerOther;
};

TEST_F(CombineLimitCheckTest, MembersOfAnAluComboRepeatAlike) {
    // Members of an ALU combo must have equal repeats, with two exceptions. A BYPMOV entry may
    // repeat more than the rest on target 5 (3 against 1 passes, 1 against 3 does not). A
    // multiply-accumulate splits the combo: it may repeat 2 while the member after it stays at 0,
    // but both at 2 fails. The last three cases show that the split is refused when the second
    // range reads IFWD from an earlier ALU combo, unless the first range is unrepeated.
    const RepeatCase cases[] = {
        {"equal repeats",
         {{op(EU_FADD, sfwd(10), {r(1), r(2)}).repeating(3), op(EU_MAX, r(11), {sfwd(10), kP}).repeating(3)}},
         1,
         1},
        {"different repeats",
         {{op(EU_FADD, sfwd(10), {r(1), r(2)}).repeating(3), op(EU_MAX, r(11), {sfwd(10), kP}).repeating(1)}},
         0,
         0},
        {"a BYPMOV entry repeating more than the rest",
         {{op(EU_MOV, sfwd(9), {r(1)}).repeating(3), op(EU_FADD, r(11), {sfwd(9), r(2)}).repeating(1)}},
         0,
         1},
        {"a BYPMOV entry repeating less than the rest",
         {{op(EU_MOV, sfwd(9), {r(1)}).repeating(1), op(EU_FADD, r(11), {sfwd(9), r(2)}).repeating(3)}},
         0,
         0},
        {"a lone multiply-accumulate", {{op(EU_FMAC, r(10), {r(1), r(2)}).repeating(2)}}, 1, 1},
        {"a multiply-accumulate, then an unrepeated member",
         {{op(EU_FMAC, sfwd(10), {r(1), r(2)}).repeating(2), op(EU_MAX, r(11), {sfwd(10), kP})}},
         1,
         1},
        {"a multiply-accumulate, then a repeated member",
         {{op(EU_FMAC, sfwd(10), {r(1), r(2)}).repeating(2), op(EU_MAX, r(11), {sfwd(10), kP}).repeating(2)}},
         0,
         0},
        {"the second range of a later ALU combo reading IFWD",
         {{op(EU_FADD, ifwd(3), {r(1), r(2)})},
          {op(EU_FMAC, sfwd(10), {r(1), r(2)}).repeating(2), op(EU_MAX, r(11), {sfwd(10), ifwd(3)})}},
         0,
         0},
        {"the same split combo with no ALU combo before it",
         {{op(EU_FMAC, sfwd(10), {r(1), r(2)}).repeating(2), op(EU_MAX, r(11), {sfwd(10), ifwd(3)})}},
         1,
         1},
        {"the same with an unrepeated first range",
         {{op(EU_FADD, ifwd(3), {r(1), r(2)})},
          {op(EU_FMAC, sfwd(10), {r(1), r(2)}), op(EU_MAX, r(11), {sfwd(10), ifwd(3)})}},
         1,
         1},
    };
    for (const RepeatCase& c : cases) {
        for (uint32_t target : {17u, 5u}) {
            context_.targetId = target;
            COMBINE_INFO_EXC_tag* pGroup = build(c.combos);
            COMBINE_CREATE_PARAM_tag param{};
            // Marks an attempt without a forwarded register, so the null producer and consumer are
            // fine. Left as it is, param{} would give number 0, which r(0) uses as an ordinary
            // register.
            param.fwdRegNo = SCM_NONE;
            EXPECT_EQ(scmCheckRepeatCountLimitation_exc(info(), pGroup, &param, nullptr),
                      target == 17 ? c.answer17 : c.answerOther)
                << c.name << ", target " << target;
        }
    }
}

struct ForwardRepeatCase {
    const char* name;
    Inst producer;
    Inst consumer;
    // 5 stands for the IFWD path in the cases below; 11 is used for the cases where a loaded value
    // may serve a repeated reader.
    int32_t fwdRegType;
    // Is 1 in all cases, where the consumer reads the forwarded r(10) as its source 0.
    uint32_t useSrcMask;
    bool noReplication;  // of the consumer's source 0
    int answer;
};

TEST_F(CombineLimitCheckTest, AForwardedValueRepeatsAsItsReader) {
    const Inst fadd = op(EU_FADD, r(10), {r(1), r(2)});
    const Inst reader = op(EU_FMUL, r(11), {r(10), r(3)});
    const Inst load = op(EU_CLD, r(10), {r(0)});
    const Inst fmac = op(EU_FMAC, r(10), {r(1), r(2)}).repeating(2);
    // Equal repeats of 3 pass only while the reader replicates its source. A loaded value reverses
    // this: CLD runs once, so a reader repeating 3 passes when it takes the value unreplicated and
    // fails when it replicates it, and through IFWD it fails even unreplicated. For a
    // multiply-accumulate repeating 2, the reader has to be unrepeated.
    const ForwardRepeatCase cases[] = {
        {"equal repeats", fadd.repeating(3), reader.repeating(3), 5, 1, false, 1},
        {"different repeats", fadd.repeating(3), reader.repeating(1), 5, 1, false, 0},
        {"a repeated reader taking the value unreplicated", fadd.repeating(3), reader.repeating(3), 5, 1, true, 0},
        {"a multiply-accumulate and an unrepeated reader", fmac, reader, 5, 1, false, 1},
        {"a multiply-accumulate and a repeated reader", fmac, reader.repeating(2), 5, 1, false, 0},
        {"one loaded value read unreplicated", load, reader.repeating(3), 11, 1, true, 1},
        {"one loaded value read replicated", load, reader.repeating(3), 11, 1, false, 0},
        {"one loaded value through IFWD", load, reader.repeating(3), 5, 1, true, 0},
    };
    context_.targetId = 5;
    for (const ForwardRepeatCase& c : cases) {
        COMBINE_INFO_EXC_tag* pGroup = build({{c.producer}, {c.consumer}});
        // Set after build because Inst has no field for it. The reset in the next build removes it
        // again.
        member(0, 1).src[0].chanSel = c.noReplication ? SCM_SRC_NO_REPLICATION : 0;
        COMBINE_CREATE_PARAM_tag param{};
        // The register that the producers in the table write and that the reader takes as source
        // 0.
        param.fwdRegNo = 10;
        param.fwdRegType = c.fwdRegType;
        param.useSrcMask = c.useSrcMask;
        // Taken after build, since the addresses have to be those of the members of the group
        // being checked.
        param.producer = &member(0, 0);
        param.consumer = &member(0, 1);
        EXPECT_EQ(scmCheckRepeatCountLimitation_exc(info(), pGroup, &param, nullptr), c.answer) << c.name;
    }
}

// No attempt names a producer or consumer, so the dependency has to be found from the IFWD
// operands in the group. A writer repeating 2 and a reader at 0 fail; raising the reader to 2
// makes the same group pass.
TEST_F(CombineLimitCheckTest, WithoutAnAttemptForwardedReadsRepeatAsTheirWriters) {
    context_.targetId = 5;
    const Combos combos = {{op(EU_FADD, ifwd(3), {r(1), r(2)}).repeating(2)}, {op(EU_RCP, r(12), {ifwd(3)})}};
    COMBINE_INFO_EXC_tag* pGroup = build(combos);
    EXPECT_EQ(scmCheckRepeatCountLimitation_exc(info(), pGroup, nullptr, nullptr), 0);
    member(0, 1).repeatNo = 2;
    EXPECT_EQ(scmCheckRepeatCountLimitation_exc(info(), pGroup, nullptr, nullptr), 1);
}

// Predicate check.

struct PredicateCase {
    const char* name;
    Combos combos;
    int answer17;
    int answerOther;
};

TEST_F(CombineLimitCheckTest, PredicatesOfCombosAndMembers) {
    const Inst faddP = kFadd.guardedBy(0x1800);
    // Combos are compared by register and negation, so 0x1800 and the negated 0x1800 conflict. An
    // unpredicated combo between two others does not hide their conflict, and an unpredicated
    // member may stand beside a predicated one. On target 5 a memory combo may have a predicate of
    // its own. The last case fails because the reader would run even when the guarded writer of
    // its IFWD value does not.
    const PredicateCase cases[] = {
        {"one predicate in both combos", {{faddP}, {kRcp.guardedBy(0x1800)}}, 1, 1},
        {"two predicates", {{faddP}, {kRcp.guardedBy(0x1801)}}, 0, 0},
        {"one predicate negated", {{faddP}, {kRcp.guardedBy(0x1800, 1)}}, 0, 0},
        {"an unpredicated combo between", {{faddP}, {kRcp}, {kFmul.guardedBy(0x1801)}}, 0, 0},
        {"a memory combo of another predicate",
         {{faddP}, {op(EU_SAMP, r(20), {r(3)}).guardedBy(0x1801)}},
         0,
         1},
        {"members of one combo with two predicates",
         {{op(EU_FADD, sfwd(10), {r(1), r(2)}).guardedBy(0x1800), op(EU_MAX, r(11), {sfwd(10), kP}).guardedBy(0x1801)}},
         0,
         0},
        {"an unpredicated member beside a predicated one",
         {{op(EU_FADD, sfwd(10), {r(1), r(2)}), op(EU_MAX, r(11), {sfwd(10), kP}).guardedBy(0x1801)}},
         1,
         1},
        {"an indexed group writing a predicate", {{op(EU_FADD, kP, {relative(1), r(2)})}}, 0, 0},
        {"a group writing a predicate", {{op(EU_FADD, kP, {r(1), r(2)})}}, 1, 1},
        {"a predicated writer of a value forwarded to an unpredicated reader",
         {{op(EU_FADD, ifwd(3), {r(1), r(2)}).guardedBy(0x1800)}, {op(EU_RCP, r(12), {ifwd(3)})}},
         0,
         0},
    };
    for (const PredicateCase& c : cases) {
        for (uint32_t target : {17u, 5u}) {
            context_.targetId = target;
            COMBINE_INFO_EXC_tag* pGroup = build(c.combos);
            EXPECT_EQ(scmCheckInstructionPredicateLimitation_exc(info(), pGroup, nullptr, nullptr),
                      target == 17 ? c.answer17 : c.answerOther)
                << c.name << ", target " << target;
        }
    }
}

struct DependentPredicateCase {
    const char* name;
    Inst producer;
    Inst consumer;
    // The path of the forwarded value: in the interpolation cases 5 is IFWD and 12 is OPB, and the
    // same pair of predicates fails through the first and passes through the second.
    int32_t fwdRegType;
    int answer17;
    int answerOther;
};

TEST_F(CombineLimitCheckTest, PredicatesOfProducerAndConsumer) {
    const Inst fadd = op(EU_FADD, r(10), {r(1), r(2)});
    const Inst sample = op(EU_SAMP, r(20), {r(10)});
    const Inst interpolation = op(EU_INTP_LINEAR, r(10), {r(1)});
    const Inst rcp = op(EU_RCP, r(12), {r(10)});
    // A predicated producer must not feed an unpredicated consumer, while the reverse is allowed
    // except for a sample on target 17. An interpolation feeding RCP through IFWD needs the
    // consumer to be on 0x1804; 0x1800 fails. kFmul does not read r(10), so in its cases the
    // dependency comes from the attempt's producer and consumer, not from the operands.
    const DependentPredicateCase cases[] = {
        {"a predicated producer, an unpredicated consumer", fadd.guardedBy(0x1800), kFmul, 5, 0, 0},
        {"an unpredicated producer, a predicated sample", fadd, sample.guardedBy(0x1800), 12, 0, 1},
        {"an unpredicated producer, a predicated ALU consumer", fadd, kFmul.guardedBy(0x1800), 5, 1, 1},
        {"two predicates", fadd.guardedBy(0x1800), sample.guardedBy(0x1801), 12, 0, 0},
        {"one predicate on both", fadd.guardedBy(0x1800),
         sample.guardedBy(0x1800), 12, 1, 1},
        {"an interpolation through IFWD, a transcendental on the interpolation predicate", interpolation,
         rcp.guardedBy(0x1804), 5, 1, 1},
        {"the same on another predicate", interpolation, rcp.guardedBy(0x1800), 5, 0, 0},
        {"the same through OPB", interpolation, rcp.guardedBy(0x1800), 12, 1, 1},
    };
    for (const DependentPredicateCase& c : cases) {
        for (uint32_t target : {17u, 5u}) {
            context_.targetId = target;
            COMBINE_INFO_EXC_tag* pGroup = build({{c.producer}, {c.consumer}});
            COMBINE_CREATE_PARAM_tag param{};
            param.fwdRegNo = 10;
            param.fwdRegType = c.fwdRegType;
            param.producer = &member(0, 0);
            param.consumer = &member(0, 1);
            EXPECT_EQ(scmCheckInstructionPredicateLimitation_exc(info(), pGroup, &param, nullptr),
                      target == 17 ? c.answer17 : c.answerOther)
                << c.name << ", target " << target;
            // The same attempt with the forwarded register removed. The rules between producer and
            // consumer must then drop out even though both pointers are still set.
            param.fwdRegNo = SCM_NONE;
            // Valid for this table only because two different predicates occur just with a sample
            // as the consumer, which target 5 tolerates. A case with two ALU or transcendental
            // combos on different predicates would be refused on target 5 as well, and negation is
            // not compared here; such a case needs this expression extended.
            const bool combosAgree = !(target == 17 && c.producer.predicate >= 0 && c.consumer.predicate >= 0 &&
                                       c.producer.predicate != c.consumer.predicate);
            EXPECT_EQ(scmCheckInstructionPredicateLimitation_exc(info(), pGroup, &param, nullptr), combosAgree ? 1 : 0)
                << c.name << ": an independent attempt only compares combos, target " << target;
        }
    }
}

// Forwarding sources.

struct ForwardCase {
    const char* name;
    Combos combos;
    uint32_t reader;  // member index
    // Index of the source whose origin is looked up, as one reader can take its sources from
    // different members.
    uint32_t src;
    int forwarder;  // member index, -1 none
};

TEST_F(CombineLimitCheckTest, TheMemberAForwardedReadComesFrom) {
    // repl and mov write the same sfwd(9) and differ only in opcode, so where their cases
    // disagree, as for SEL source 0 after a POST member, the class of the entry member is the
    // reason.
    const Inst repl = op(EU_REPL, sfwd(9), {r(1)});
    const Inst mov = op(EU_MOV, sfwd(9), {r(1)});
    const Inst fadd = op(EU_FADD, sfwd(10), {sfwd(9), r(2)});
    // Position and kind decide the origin, not a matching register number. MAX reading sfwd(10) in
    // source 1 gets no member although the FADD before it writes sfwd(10), because that source
    // comes from an entry member and the combo has none. In the other direction, ifwd(3) is traced
    // to the MAX that writes r(11), as no member of the combo before writes IFWD and MAX is the
    // last to write a general register.
    const ForwardCase cases[] = {
        {"ALU from the entry member before it", {{repl, fadd}}, 1, 0, 0},
        {"the first member has none", {{op(EU_FADD, r(10), {sfwd(9), r(2)})}}, 0, 0, -1},
        {"POST source 0 from the member before",
         {{repl, fadd, op(EU_MAX, r(11), {sfwd(10), sfwd(9)})}},
         2,
         0,
         1},
        {"POST source 1 from the entry member", {{repl, fadd, op(EU_MAX, r(11), {sfwd(10), sfwd(9)})}}, 2, 1, 0},
        {"POST source 1 when the combo has no entry member",
         {{op(EU_FADD, sfwd(10), {r(1), r(2)}), op(EU_MAX, r(11), {kP, sfwd(10)})}},
         1,
         1,
         -1},
        {"SEL source 0 from an ALU member",
         {{op(EU_FMUL, sfwd(10), {r(1), r(2)}), op(EU_SEL, r(20), {sfwd(10), kP, kP})}},
         1,
         0,
         0},
        {"SEL source 0 after a POST member, from the PREALU entry",
         {{repl, op(EU_MAX, sfwd(11), {kP, sfwd(9)}), op(EU_SEL, r(20), {sfwd(9), kP, sfwd(11)})}},
         2,
         0,
         0},
        {"SEL source 0 after a POST member, with a BYPMOV entry",
         {{mov, op(EU_MAX, sfwd(11), {kP, sfwd(9)}), op(EU_SEL, r(20), {sfwd(9), kP, sfwd(11)})}},
         2,
         0,
         -1},
        {"SEL source 1 from the BYPMOV entry", {{mov, op(EU_SEL, r(20), {kP, sfwd(9), kP})}}, 1, 1, 0},
        {"SEL source 2 from the POST member",
         {{repl, op(EU_MAX, sfwd(11), {kP, sfwd(9)}), op(EU_SEL, r(20), {sfwd(9), kP, sfwd(11)})}},
         2,
         2,
         1},
        {"SEL source 2 after an ALU member",
         {{op(EU_FMUL, sfwd(10), {r(1), r(2)}), op(EU_SEL, r(20), {sfwd(10), kP, sfwd(10)})}},
         1,
         2,
         -1},
        {"a branch's source 0 from the member before",
         {{op(EU_MAX, sfwd(11), {kP, kP}), op(EU_BI, r(0), {sfwd(11), kP})}},
         1,
         0,
         0},
        {"CC from the group's first member", {{op(EU_CLD, kCc, {kZero})}, {op(EU_FADD, r(10), {kCc, r(2)})}}, 1, 0, 0},
        {"IFWD from the last writer of IFWD in the combo before",
         {{op(EU_FADD, ifwd(3), {r(1), r(2)}), op(EU_MAX, r(11), {kP, kP})}, {op(EU_RCP, r(12), {ifwd(3)})}},
         2,
         0,
         0},
        {"IFWD from the last writer of R when none writes IFWD",
         {{op(EU_FADD, sfwd(3), {r(1), r(2)}), op(EU_MAX, r(11), {sfwd(3), kP})}, {op(EU_RCP, r(12), {ifwd(3)})}},
         2,
         0,
         1},
        {"IFWD in the first combo", {{op(EU_RCP, r(12), {ifwd(3)})}}, 0, 0, -1},
        {"a register read", {{repl, op(EU_FADD, r(10), {r(9), r(2)})}}, 1, 0, -1},
    };
    for (const ForwardCase& c : cases) {
        COMBINE_INFO_EXC_tag* pGroup = build(c.combos);
        // Pointers are compared, so the lookup has to return the group's own record and not merely
        // an equal one.
        const MIR_INST_EXC* pExpected = c.forwarder < 0 ? nullptr : &member(0, static_cast<uint32_t>(c.forwarder));
        EXPECT_EQ(scmGetForwardDataFrom_exc(pGroup, &member(0, c.reader), c.src), pExpected) << c.name;
    }
    // Uses the group left by the last case of the loop, which is still initialised. An instruction
    // outside it has no position to look back from, so the answer is null.
    MIR_INST_EXC stranger{};
    EXPECT_EQ(scmGetForwardDataFrom_exc(&groups_[0], &stranger, 0), nullptr) << "not a member";
}

}  // namespace
}  // namespace combine_limit_checks_test
