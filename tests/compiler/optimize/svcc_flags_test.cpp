/*
 * Checks scmE1SVCCFlagOpt_exc, which drops a compare of a computed value with zero and lets the
 * instructions predicated on it read the negative or zero flag set by the value's producer. The
 * first test pins down how the interpreter derives those two flags from a result. The table test
 * then compares the program text after the pass with exact expected listings, both where the
 * rewrite applies and where it must hold back. The remaining tests look at behaviour instead of
 * text: random straight-line programs, structured random programs and the shader corpus must
 * compute the same results with the pass as without it.
 */
#include "compiler/optimize/svcc_flags.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <random>
#include <string>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/shader_versions.h"

namespace svcc_flags_test {
namespace {

using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::MirOperand;
using kqgtest::patternConstant;
using kqgtest::patternOutput;
using kqgtest::patternTemp;
using kqgtest::pred;

// The kinds combine as bits: kGreaterEqual (3) is kGreater (1) | kEqual (2). The random test
// relies on this when it draws kinds from 1 to 6.
constexpr uint32_t kGreater = 1, kEqual = 2, kGreaterEqual = 3, kLess = 4;
// Numbers of the two flags when used as predicates. They go to predicate() just like kP, and show
// up as P5136 and P5140 in the expected listings.
constexpr uint32_t kNegative = 5136, kZero = 5140;
// Predicates written by ordinary compares, printed as P8192 and P8196. Neighbouring predicate
// registers are 4 apart, so new ones must keep that spacing.
constexpr uint32_t kP = SCM_PRED_IFCONV_BASE, kQ = SCM_PRED_IFCONV_BASE + 4;

// Gives the bits of a float, since immediates are passed as raw 32-bit words: fl(-1.5f) is
// 0xBFC00000.
uint32_t fl(float f) { return std::bit_cast<uint32_t>(f); }

// Fixture with small builders for the instruction shapes the pass looks at. They append to the
// program in call order, so the order of calls in a test is the order of the instructions.
class SvccFlagsTest : public kqgtest::StraightLineProgramTest {
public:
    using Fill = std::function<void(SvccFlagsTest&, IrProgram&)>;

    // Returns the instruction so that a caller can still change it, for instance to put a modifier
    // on one of its sources.
    MIR_INST_EXC* compare(IrProgram& ir, uint32_t word, uint32_t kind, MirOperand dst, MirOperand a, MirOperand b) {
        MIR_INST_EXC* pCompare = op(ir, word, dst, {a, b});
        pCompare->condCode = kind;
        return pCompare;
    }
    // Marks an instruction as writing the flags. Flags set by an earlier instruction are lost from
    // here on, which is what the interference cases rely on.
    MIR_INST_EXC* flagged(MIR_INST_EXC* pInst) {
        scmSetMirFlag(pInst, SCM_MIRF_SETS_CC, true);
        return pInst;
    }
    // r1 = c1 + c2 (FADD), and an output written under the predicate.
    void sum(IrProgram& ir) { op(ir, EU_FADD, patternTemp(1), {patternConstant(1), patternConstant(2)}); }
    // The predicated write makes the compare's outcome visible in an output. Tests that call this
    // more than once need a different out each time, or the later write could hide the earlier
    // one.
    void gatedOutput(IrProgram& ir, uint32_t p, uint32_t out = 0) {
        predicate(op(ir, EU_FMOV, patternOutput(out), {patternConstant(5)}), p);
    }

    // Builds the program, applies the pass and returns the resulting listing. The fixture is
    // handed to the filler so that the table's captureless lambdas can reach the builders.
    std::string run(const Fill& fill) {
        return runPass([&](IrProgram& ir) { fill(*this, ir); }, kqgtest::PS30, scmE1SVCCFlagOpt_exc, false, 0);
    }
};

// The interpreter knows what a flag-setting result leaves in N and Z: a float below zero,
// a float zero (a denormal too, -0 not negative), an integer by its sign.
TEST_F(SvccFlagsTest, TheInterpreterSetsNegativeAndZeroFromTheResult) {
    struct Row {
        uint32_t word, a, b;
        bool negative, zero;
    };
    // The integer rows show the sign and wrap rules: 0xFFFFFFF0 + 1 is 0xFFFFFFF1, whose top bit
    // is set, so it is negative; 0xFFFFFFFF + 1 wraps to 0, so it is zero. The row 2.0 + 0.5
    // leaves both flags clear.
    const Row rows[] = {
        {EU_FADD, fl(-1.5f), fl(0.5f), true, false},  {EU_FADD, fl(1.5f), fl(-1.5f), false, true},
        {EU_FADD, 0x80000001, 0x80000000, false, true}, {EU_FADD, fl(2.0f), fl(0.5f), false, false},
        {EU_IADD, 0xFFFFFFF0, 1, true, false},          {EU_IADD, 0xFFFFFFFF, 1, false, true},
    };
    for (const Row& row : rows) {
        ASSERT_TRUE(build(
            [&](IrProgram& ir) {
                op(ir, EU_FMOV, patternTemp(2), {imm(row.a)});
                flagged(op(ir, row.word, patternTemp(1), {patternTemp(2), imm(row.b)}));
                for (uint32_t flag : {kNegative, kZero}) {
                    const uint32_t out = flag == kNegative ? 0 : 1;
                    // The output starts at 0 and becomes 1 only if the flag holds, so it is
                    // defined either way. These moves are not flagged, so the flags of the tested
                    // instruction survive until the second round reads them.
                    op(ir, EU_FMOV, patternOutput(out), {imm(0)});
                    predicate(op(ir, EU_FMOV, patternOutput(out), {imm(1)}), flag);
                }
            },
            kqgtest::PS30));
        const kqgtest::ShaderExit exit = kqgtest::runWholeMir(info(), 3);
        ASSERT_EQ(exit.stopped, "");
        EXPECT_EQ(exit.registers.at({SCM_KIND_GENERAL, patternOutput(0).reg}), row.negative ? 1u : 0u) << row.a;
        EXPECT_EQ(exit.registers.at({SCM_KIND_GENERAL, patternOutput(1).reg}), row.zero ? 1u : 0u) << row.a;
    }
}

// One rewrite case: a label for failure messages, the builder of the input program, and the exact
// listing expected after the pass.
struct Case {
    const char* what;
    SvccFlagsTest::Fill fill;
    const char* after;
};

TEST_F(SvccFlagsTest, ComparesOfAProducedValueWithZeroReadTheFlags) {
    const Case cases[] = {
        {"r < 0 reads N",
         [](SvccFlagsTest& t, IrProgram& ir) {
             t.sum(ir);
             // The basic rewrite: the FADD becomes flag-setting, the compare disappears and its
             // reader is predicated on N.
             t.compare(ir, EU_FCMP, kLess, pred(kP), patternTemp(1), imm(0));
             t.gatedOutput(ir, kP);
         },
         "FADD_Svc R4(0), c1[0], c2[0]\n(P5136) FMOV R815104(0), c5[0]\nBLR\n"},
        {"r >= 0 reads N negated",
         [](SvccFlagsTest& t, IrProgram& ir) {
             t.sum(ir);
             // There is no flag for "not negative", so the reader takes N with its predicate
             // negated.
             t.compare(ir, EU_FCMP, kGreaterEqual, pred(kP), patternTemp(1), imm(0));
             t.gatedOutput(ir, kP);
         },
         "FADD_Svc R4(0), c1[0], c2[0]\n(!P5136) FMOV R815104(0), c5[0]\nBLR\n"},
        {"r > 0 has no flag",
         [](SvccFlagsTest& t, IrProgram& ir) {
             t.sum(ir);
             // r > 0 needs both N and Z clear, which a single predicate cannot express, so the
             // compare stays and the FADD is not made to set flags.
             t.compare(ir, EU_FCMP, kGreater, pred(kP), patternTemp(1), imm(0));
             t.gatedOutput(ir, kP);
         },
         "FADD R4(0), c1[0], c2[0]\nFCMP_GT P8192(0), R4(0), 0x00000000\n(P8192) FMOV R815104(0), c5[0]\n"
         "BLR\n"},
        {"0 > r reads N",
         [](SvccFlagsTest& t, IrProgram& ir) {
             t.sum(ir);
             // Zero on the left mirrors the relation: 0 > r is r < 0.
             t.compare(ir, EU_FCMP, kGreater, pred(kP), imm(0), patternTemp(1));
             t.gatedOutput(ir, kP);
         },
         "FADD_Svc R4(0), c1[0], c2[0]\n(P5136) FMOV R815104(0), c5[0]\nBLR\n"},
        {"r == z for a register z holding 0 reads Z, the zero going",
         [](SvccFlagsTest& t, IrProgram& ir) {
             // The compare is the only reader of this zero, so once the compare goes, the move has
             // no use and is expected to vanish too.
             t.op(ir, EU_MOVIMM, patternTemp(3), {imm(0)});
             t.sum(ir);
             t.compare(ir, EU_FCMP, kEqual, pred(kP), patternTemp(1), patternTemp(3));
             t.gatedOutput(ir, kP);
         },
         "FADD_Svc R4(0), c1[0], c2[0]\n(P5140) FMOV R815104(0), c5[0]\nBLR\n"},
        {"-r > 0 is r < 0",
         [](SvccFlagsTest& t, IrProgram& ir) {
             t.sum(ir);
             // Modifier 1 negates the source. Changing the sign of both sides turns -r > 0 into r
             // < 0, which N answers.
             t.compare(ir, EU_FCMP, kGreater, pred(kP), patternTemp(1), imm(0))->src[0].modifier = 1;
             t.gatedOutput(ir, kP);
         },
         "FADD_Svc R4(0), c1[0], c2[0]\n(P5136) FMOV R815104(0), c5[0]\nBLR\n"},
        {"-c > 0 without a producer keeps the compare, the negation folded into its kind",
         [](SvccFlagsTest& t, IrProgram& ir) {
             // A constant has no producing instruction that could set flags, yet the negation is
             // still folded: FCMP_GT on -c1 becomes FCMP_LT on c1.
             t.compare(ir, EU_FCMP, kGreater, pred(kP), patternConstant(1), imm(0))->src[0].modifier = 1;
             t.gatedOutput(ir, kP);
         },
         "FCMP_LT P8192(0), c1[0], 0x00000000\n(P8192) FMOV R815104(0), c5[0]\nBLR\n"},
        {"0 > |r| is left alone",
         [](SvccFlagsTest& t, IrProgram& ir) {
             t.sum(ir);
             // Modifier 2 takes the absolute value. N describes r itself and not |r|, so it cannot
             // answer this compare.
             t.compare(ir, EU_FCMP, kGreater, pred(kP), imm(0), patternTemp(1))->src[1].modifier = 2;
             t.gatedOutput(ir, kP);
         },
         "FADD R4(0), c1[0], c2[0]\nFCMP_GT P8192(0), 0x00000000, |R4(0)|\n"
         "(P8192) FMOV R815104(0), c5[0]\nBLR\n"},
        {"a predicated producer: the flag cleared before it",
         [](SvccFlagsTest& t, IrProgram& ir) {
             t.compare(ir, EU_FCMP, kLess, pred(kQ), patternConstant(3), patternConstant(4));
             // When kQ is false this FADD does not run and N would keep whatever was there before.
             // The reader below is not predicated on kQ, so the pass has to clear N first for that
             // reader to see false.
             predicate(t.op(ir, EU_FADD, patternTemp(1), {patternConstant(1), patternConstant(2)}), kQ);
             predicate(t.compare(ir, EU_FCMP, kLess, pred(kP), patternTemp(1), imm(0)), kQ);
             t.gatedOutput(ir, kP);
         },
         "FCMP_LT P8196(0), c3[0], c4[0]\nMOVIMM (P12)SvccN_, 0x00000000\n"
         "(P8196) FADD_Svc R4(0), c1[0], c2[0]\n(P5136) FMOV R815104(0), c5[0]\nBLR\n"},
        {"a second flag setter between producer and compare",
         [](SvccFlagsTest& t, IrProgram& ir) {
             t.sum(ir);
             // This overwrites the flags with those of r2, so at the compare N no longer describes
             // r1. The move at the end gives r2 a reader.
             t.flagged(t.op(ir, EU_FADD, patternTemp(2), {patternConstant(3), patternConstant(4)}));
             t.compare(ir, EU_FCMP, kLess, pred(kP), patternTemp(1), imm(0));
             t.gatedOutput(ir, kP);
             t.op(ir, EU_FMOV, patternOutput(1), {patternTemp(2)});
         },
         "FADD R4(0), c1[0], c2[0]\nFADD_Svc R8(0), c3[0], c4[0]\nFCMP_LT P8192(0), R4(0), 0x00000000\n"
         "(P8192) FMOV R815104(0), c5[0]\nFMOV R815105(0), R8(0)\nBLR\n"},
        {"r with two definitions",
         [](SvccFlagsTest& t, IrProgram& ir) {
             t.compare(ir, EU_FCMP, kLess, pred(kQ), patternConstant(3), patternConstant(4));
             t.op(ir, EU_IADD, patternTemp(1), {patternConstant(1), patternConstant(2)});
             // Whether this second write to r1 happens depends on kQ, so the compared value has no
             // single producer whose flags could stand in for the compare.
             predicate(t.op(ir, EU_IADD, patternTemp(1), {patternConstant(1), patternConstant(3)}), kQ);
             t.compare(ir, EU_ICMP, kEqual, pred(kP), patternTemp(1), imm(0));
             t.gatedOutput(ir, kP);
         },
         "FCMP_LT P8196(0), c3[0], c4[0]\nIADD R4(0), c1[0], c2[0]\n(P8196) IADD R4(0), c1[0], c3[0]\n"
         "ICMP_EQ P8192(0), R4(0), 0x00000000\n(P8192) FMOV R815104(0), c5[0]\nBLR\n"},
        {"a flag setter between the compare and a reader of its predicate",
         [](SvccFlagsTest& t, IrProgram& ir) {
             t.sum(ir);
             t.compare(ir, EU_FCMP, kLess, pred(kP), patternTemp(1), imm(0));
             t.gatedOutput(ir, kP, 0);
             // The first reader could still use N, but the second comes after this instruction has
             // replaced the flags. The expected listing keeps the compare for both readers instead
             // of rewriting just one.
             t.flagged(t.op(ir, EU_FMOV, patternTemp(2), {patternConstant(3)}));
             t.gatedOutput(ir, kP, 1);
             t.op(ir, EU_FMOV, patternOutput(2), {patternTemp(2)});
         },
         "FADD R4(0), c1[0], c2[0]\nFCMP_LT P8192(0), R4(0), 0x00000000\n(P8192) FMOV R815104(0), c5[0]\n"
         "FMOV_Svc R8(0), c3[0]\n(P8192) FMOV R815105(0), c5[0]\nFMOV R815106(0), R8(0)\nBLR\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.fill), c.after) << c.what;
    }
}

// Random straight-line programs: float and integer producers (a few with a second,
// predicated definition, a few predicated like their compare) compared with zero from
// either side by float and integer compares of every kind, with or without a modifier,
// against the immediate 0 or a register holding 0; flag-setting instructions placed
// between the producers and the compares and between the compares and the readers of
// their predicates. The values are finite, so the flags read exactly as the compares.
class SvccFlagsRandomTest : public SvccFlagsTest {
public:
    void randomProgram(IrProgram& ir, std::mt19937& random) {
        const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
        // The pool leans towards edge values: both zeros and the smallest denormal of each sign.
        // Registers 1 to 6 hold floats and 7 to 9 hold integers, a split the operand picks below
        // depend on.
        const uint32_t floats[] = {fl(-2.5f), fl(-1.0f), 0, 0x80000000, fl(0.5f), fl(3.0f), 0x00000001, 0x80000001};
        const uint32_t integers[] = {0, 1, 0xFFFFFFFF, 5, 0xFFFFFFF0, 0x80000000};
        for (uint32_t reg = 1; reg <= 6; ++reg) {
            op(ir, EU_FMOV, patternTemp(reg), {imm(floats[pick(8)])});
        }
        for (uint32_t reg = 7; reg <= 9; ++reg) {
            op(ir, EU_FMOV, patternTemp(reg), {imm(integers[pick(6)])});
        }
        // Register 30 is the zero used when a compare takes its zero from a register.
        op(ir, EU_MOVIMM, patternTemp(30), {imm(0)});
        // kQ guards the second definitions and the gated pairs below, so it has to be computed
        // before the first of them.
        compare(ir, EU_FCMP, 1 + pick(6), pred(kQ), patternTemp(1), patternTemp(2));
        // Emits a flag setter two times in six, one float and one integer kind. Their results go
        // to registers 20 and 21, clear of the compared values, so that only the flags are
        // disturbed.
        const auto interfere = [&] {
            const uint32_t what = pick(6);
            if (what == 0) {
                flagged(op(ir, EU_FMOV, patternTemp(20), {patternTemp(1 + pick(6))}));
            } else if (what == 1) {
                flagged(op(ir, EU_IADD, patternTemp(21), {patternTemp(7 + pick(3)), patternTemp(7 + pick(3))}));
            }
        };
        uint32_t out = 0;
        const uint32_t statements = 2 + pick(5);
        for (uint32_t n = 0; n < statements; ++n) {
            const bool integer = pick(3) == 0;
            // At most six statements are made, so values use registers 10 to 15 and stay below 20.
            // Predicates start at kP + 8, past kQ at kP + 4.
            const uint32_t value = 10 + n;
            const uint32_t p = kP + 8 + 4 * n;
            const bool gated = pick(6) == 0;
            MIR_INST_EXC* pProducer =
                integer ? op(ir, pick(2) == 0 ? EU_IADD : EU_ISUB, patternTemp(value),
                             {patternTemp(7 + pick(3)), patternTemp(7 + pick(3))})
                        : op(ir, pick(2) == 0 ? EU_FADD : EU_FMUL, patternTemp(value),
                             {patternTemp(1 + pick(6)), patternTemp(1 + pick(6))});
            // One time in eight the value gets a second definition under kQ, the shape from the
            // table where the compare has to stay.
            if (pick(8) == 0) {
                predicate(op(ir, integer ? EU_IADD : EU_FADD, patternTemp(value),
                             {patternTemp(integer ? 7 : 1), patternTemp(integer ? 8 : 2)}),
                          kQ);
            }
            interfere();
            // A quarter of the compares use the other type than the producer. That matters for
            // float -0: its float flags say zero and not negative, while a signed integer compare
            // sees 0x80000000 as below zero.
            const bool compareAsInteger = pick(4) == 0 ? !integer : integer;
            const MirOperand zero = pick(3) == 0 ? patternTemp(30) : imm(0);
            const bool zeroFirst = pick(2) == 0;
            MIR_INST_EXC* pCompare =
                compare(ir, compareAsInteger ? EU_ICMP : EU_FCMP, 1 + pick(6), pred(p),
                        zeroFirst ? zero : patternTemp(value), zeroFirst ? patternTemp(value) : zero);
            // Signedness decides whether N can answer: 0xFFFFFFFF is below zero as a signed number
            // but above it as an unsigned one.
            scmSetMirFlag(pCompare, SCM_MIRF_SIGNED, compareAsInteger && pick(4) != 0);
            // The modifier goes on the compared value, whichever side it is on, and not on the
            // zero.
            pCompare->src[zeroFirst ? 1 : 0].modifier = pick(3) == 0 ? pick(4) : 0;
            // Producer and compare get the same predicate, the shape where the flag has to be
            // cleared first.
            if (gated) {
                predicate(pProducer, kQ);
                predicate(pCompare, kQ);
            }
            // With up to two readers for each of at most six statements, outputs 0 to 11 suffice,
            // which leaves 12 and 13 free for the values below.
            for (uint32_t r = 1 + pick(2); r > 0 && out < 12; --r) {
                interfere();
                gatedOutput(ir, p, out++);
            }
        }
        // Gives the interfering instructions readers, so their results also count when programs
        // are compared.
        op(ir, EU_FMOV, patternOutput(12), {patternTemp(20)});
        op(ir, EU_FMOV, patternOutput(13), {patternTemp(21)});
    }
};

TEST_F(SvccFlagsRandomTest, ProgramsComputeTheSameAfterThePass) {
    EXPECT_GT(sweepRandomStraightLine([&](IrProgram& ir, std::mt19937& random) { randomProgram(ir, random); },
                                      scmE1SVCCFlagOpt_exc, false, 0),
              0u);
}

// The harness's structured random programs (loops, calls, memory, branches on compares)
// compute the same after the pass.
class SvccFlagsStructuredTest : public kqgtest::RandomProgramTest {};

TEST_F(SvccFlagsStructuredTest, ProgramsComputeTheSameAfterThePass) {
    EXPECT_GT(sweepRandomPrograms([] {}, [&](uint32_t) { return scmE1SVCCFlagOpt_exc(info()); }), 12u);
}

// Every corpus shader in the all-ones context computes exactly the same right before and
// right after the step.
class SvccFlagsCorpusTest : public kqgtest::CompilerTest {};

TEST_F(SvccFlagsCorpusTest, EveryShaderComputesTheSameAcrossTheStep) {
    // Has to be set before the sweep, which works on this context through the pointer it is given.
    context_.passMask = ~0ull;
    const kqgtest::CorpusSweep totals =
        kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow("SVCC flags"), 13);
    // Keeps the test from passing on a sweep that reached nothing.
    EXPECT_GT(totals.reached, 0u);
}

}  // namespace
}  // namespace svcc_flags_test
