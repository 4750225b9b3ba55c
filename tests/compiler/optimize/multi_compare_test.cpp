/*
 * Checks scmMultiCmp_exc, a pass that replaces a compare into a mask and an integer test of that
 * mask by one compare that gives the test's answer directly. Fixture helpers append MIR
 * instructions in the order they are called, so the order of calls in a case is the order of the
 * program under test. A table of cases compares the printed MIR after the pass with expected text,
 * both for programs that fold and for programs that must stay as they are. Random straight-line
 * programs, structured programs and corpus shaders follow, judged by what they compute rather than
 * by their text.
 */
#include "compiler/optimize/multi_compare.h"

#include <gtest/gtest.h>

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

namespace multi_compare_test {
namespace {

using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::MirOperand;
using kqgtest::patternConstant;
using kqgtest::patternOutput;
using kqgtest::patternTemp;
using kqgtest::pred;

// Values of condCode. In the expected text kGreater prints as the suffix GT and kNotEqual as NE;
// the random programs draw from the whole range 1 to 6.
constexpr uint32_t kGreater = 1, kEqual = 2, kNotEqual = 5;
constexpr uint32_t kAllOnes = 0xFFFFFFFF;
// Predicate numbers advance by 4 from one test to the next, like the channels of a register, and
// print as P8192 for kP and P8196 for kQ.
constexpr uint32_t kP = SCM_PRED_IFCONV_BASE, kQ = SCM_PRED_IFCONV_BASE + 4;

// The helpers use fixed registers so that the expected text can be worked out by hand: temporary r
// prints as R(4 * r), so the mask in r1 is R4, and r6 and r7 are R24 and R28. A repeat of n covers
// n + 1 channels.
class MultiCmpTest : public kqgtest::StraightLineProgramTest {
public:
    using Fill = std::function<void(MultiCmpTest&, IrProgram&)>;

    // op takes no condition, so the kind is stored on the finished instruction. The pointer is
    // returned because callers go on to predicate the compare, set its signed flag or make it the
    // partner of a load.
    MIR_INST_EXC* compare(IrProgram& ir, uint32_t word, uint32_t kind, MirOperand dst, MirOperand a, MirOperand b,
                          uint32_t repeat = 0) {
        MIR_INST_EXC* pCompare = op(ir, word, dst, {a, b}, repeat);
        pCompare->condCode = kind;
        return pCompare;
    }
    // m = (a > b) into r1, over the channels 0 … repeat; a and b in r6 and r7.
    void mask(IrProgram& ir, uint32_t repeat = 0) {
        op(ir, EU_FMOV, patternTemp(6), {patternConstant(1)}, repeat);
        op(ir, EU_FMOV, patternTemp(7), {patternConstant(2)}, repeat);
        compare(ir, EU_FCMP, kGreater, patternTemp(1), patternTemp(6), patternTemp(7), repeat);
    }
    // Reads the mask in r1, so mask or boundMask has to come first. A true compare leaves all ones
    // and a false one leaves 0: m != 0 and m == all ones therefore ask for a > b, while m == 0 and
    // m != all ones ask for a <= b.
    void test(IrProgram& ir, uint32_t kind, uint32_t bound, uint32_t p = kP, uint32_t repeat = 0) {
        compare(ir, EU_ICMP, kind, pred(p), patternTemp(1), imm(bound), repeat);
    }
    // m = (the word an indexed load at index r6 = 3 hands on through CC > b) into r1, the
    // load bound to the compare.
    void boundMask(IrProgram& ir, MirOperand b) {
        // The bypass operand borrows the register number of r7 and prints as CC28, but r7 itself
        // is not written here. The load's destination and the compare's source must be this same
        // operand.
        const MirOperand cc{SCM_KIND_BYPASS, patternTemp(7).reg};
        op(ir, EU_MOVIMM, patternTemp(6), {imm(3)});
        MIR_INST_EXC* pLoad = op(ir, EU_CLD_IO, cc, {patternTemp(6), imm(2)});
        MIR_INST_EXC* pMask = compare(ir, EU_FCMP, kGreater, patternTemp(1), cc, b);
        // Binding waits until both instructions exist, because the load's partner is the compare
        // built after it. The compare has to follow the load directly: it takes the word through
        // CC and not from a register that would keep it.
        scmSetMirFlag(pLoad, SCM_MIRF_BUNDLE, true);
        scmSetMirFlag(pLoad, SCM_MIRF_PAIR, true);
        pLoad->partner = pMask;
    }
    // Gives a test's predicate a reader whose effect shows in the outputs: a wrongly folded
    // condition writes c5 where nothing should be written, or leaves the write out.
    void gatedOutput(IrProgram& ir, uint32_t p, uint32_t out = 0) {
        predicate(op(ir, EU_FMOV, patternOutput(out), {patternConstant(5)}), p);
    }

    // The tolerance passed is 0, unlike in the multiply-add tests, since folding a compare does no
    // arithmetic that could round differently.
    std::string run(const Fill& fill) {
        return runPass([&](IrProgram& ir) { fill(*this, ir); }, kqgtest::PS30, scmMultiCmp_exc, false, 0);
    }
};

// The text in after is the whole routine and is compared exactly, so a reordered or left-over
// instruction fails the case even if the program still computes the same. The text in what names
// the case in the failure message.
struct Case {
    const char* what;
    MultiCmpTest::Fill fill;
    const char* after;
};

TEST_F(MultiCmpTest, TestsOfACompareMaskCompareTheOperands) {
    const Case cases[] = {
        {"m != 0 is a > b",
         [](MultiCmpTest& t, IrProgram& ir) {
             // The test was the mask's one reader, so after the fold the compare into R4 is gone
             // and FCMP_GT writes the predicate itself.
             t.mask(ir);
             t.test(ir, kNotEqual, 0);
             t.gatedOutput(ir, kP);
         },
         "FMOV R24(0), c1[0]\nFMOV R28(0), c2[0]\nFCMP_GT P8192(0), R24(0), R28(0)\n"
         "(P8192) FMOV R815104(0), c5[0]\nBLR\n"},
        {"m == 0 is a <= b",
         [](MultiCmpTest& t, IrProgram& ir) {
             // m is 0 exactly when a > b failed, so the condition is negated from GT to LE. The
             // two are opposites as long as no operand is a NaN.
             t.mask(ir);
             t.test(ir, kEqual, 0);
             t.gatedOutput(ir, kP);
         },
         "FMOV R24(0), c1[0]\nFMOV R28(0), c2[0]\nFCMP_LE P8192(0), R24(0), R28(0)\n"
         "(P8192) FMOV R815104(0), c5[0]\nBLR\n"},
        {"m == all ones and m != all ones, two tests",
         [](MultiCmpTest& t, IrProgram& ir) {
             // Both tests have to fold before the mask can go. Against all ones the senses are
             // swapped compared with 0: equality keeps GT and inequality becomes LE.
             t.mask(ir);
             t.test(ir, kEqual, kAllOnes, kP);
             t.test(ir, kNotEqual, kAllOnes, kQ);
             t.gatedOutput(ir, kP, 0);
             t.gatedOutput(ir, kQ, 1);
         },
         "FMOV R24(0), c1[0]\nFMOV R28(0), c2[0]\nFCMP_GT P8192(0), R24(0), R28(0)\n"
         "FCMP_LE P8196(0), R24(0), R28(0)\n(P8192) FMOV R815104(0), c5[0]\n"
         "(P8196) FMOV R815105(0), c5[0]\nBLR\n"},
        {"the mask also read otherwise",
         [](MultiCmpTest& t, IrProgram& ir) {
             // The FMOV to output 1 needs the mask as a value, so the compare into R4 would have
             // to stay in any case. Folding would then leave two float compares, and the program
             // is expected unchanged.
             t.mask(ir);
             t.test(ir, kNotEqual, 0);
             t.gatedOutput(ir, kP);
             t.op(ir, EU_FMOV, patternOutput(1), {patternTemp(1)});
         },
         "FMOV R24(0), c1[0]\nFMOV R28(0), c2[0]\nFCMP_GT R4(0), R24(0), R28(0)\n"
         "ICMP_NE P8192(0), R4(0), 0x00000000\n(P8192) FMOV R815104(0), c5[0]\nFMOV R815105(0), R4(0)\n"
         "BLR\n"},
        {"an operand overwritten before the test: the test moves up",
         [](MultiCmpTest& t, IrProgram& ir) {
             // r6 holds c3 by the time of the test, so a compare of the operands standing there
             // would read the wrong a. The new compare is expected above that write, where r6 is
             // still c1; nothing between reads or writes kP, so the predicate may be set earlier.
             t.mask(ir);
             t.op(ir, EU_FMOV, patternTemp(6), {patternConstant(3)});
             t.test(ir, kNotEqual, 0);
             t.gatedOutput(ir, kP);
             t.op(ir, EU_FMOV, patternOutput(1), {patternTemp(6)});
         },
         "FMOV R24(0), c1[0]\nFMOV R28(0), c2[0]\nFCMP_GT P8192(0), R24(0), R28(0)\nFMOV R24(0), c3[0]\n"
         "(P8192) FMOV R815104(0), c5[0]\nFMOV R815105(0), R24(0)\nBLR\n"},
        {"the test's predicate read between: nothing moves",
         [](MultiCmpTest& t, IrProgram& ir) {
             // Moving the test above the write of r6 would also move the write of kP above the
             // gated output that reads its earlier value. Output 1 gets a 0 first so that it has a
             // value whichever way that predicate goes.
             t.op(ir, EU_FMOV, patternOutput(1), {imm(0)});
             t.mask(ir);
             t.op(ir, EU_FMOV, patternTemp(6), {patternConstant(3)});
             t.gatedOutput(ir, kP, 1);
             t.test(ir, kNotEqual, 0);
             t.gatedOutput(ir, kP);
             t.op(ir, EU_FMOV, patternOutput(2), {patternTemp(6)});
         },
         "FMOV R815105(0), 0x00000000\nFMOV R24(0), c1[0]\nFMOV R28(0), c2[0]\n"
         "FCMP_GT R4(0), R24(0), R28(0)\nFMOV R24(0), c3[0]\n(P8192) FMOV R815105(0), c5[0]\n"
         "ICMP_NE P8192(0), R4(0), 0x00000000\n(P8192) FMOV R815104(0), c5[0]\nFMOV R815106(0), R24(0)\n"
         "BLR\n"},
        {"the test gated by a predicate written between: nothing moves",
         [](MultiCmpTest& t, IrProgram& ir) {
             // Here the obstacle is the predicate that gates the test: above the write of r6 the
             // test would run under the kQ from before the FCMP. The test writes output 1 instead
             // of a predicate, with a 0 stored there first for when the gate is false.
             t.mask(ir);
             t.op(ir, EU_FMOV, patternTemp(6), {patternConstant(3)});
             t.compare(ir, EU_FCMP, kGreater, pred(kQ), patternConstant(3), patternConstant(4));
             t.op(ir, EU_FMOV, patternOutput(1), {imm(0)});
             predicate(t.compare(ir, EU_ICMP, kNotEqual, patternOutput(1), patternTemp(1), imm(0)), kQ);
             t.op(ir, EU_FMOV, patternOutput(2), {patternTemp(6)});
         },
         "FMOV R24(0), c1[0]\nFMOV R28(0), c2[0]\nFCMP_GT R4(0), R24(0), R28(0)\nFMOV R24(0), c3[0]\n"
         "FCMP_GT P8196(0), c3[0], c4[0]\nFMOV R815105(0), 0x00000000\n"
         "(P8196) ICMP_NE R815105(0), R4(0), 0x00000000\nFMOV R815106(0), R24(0)\nBLR\n"},
        {"a compare reading the word of an indexed load bound to it: the test takes a copy of the load",
         [](MultiCmpTest& t, IrProgram& ir) {
             // The word in CC reaches just the instruction bound to the load, so the folded
             // compare needs a load of its own right before it. The first load and its compare
             // have no reader left and go, which is why one CLD_IO remains.
             t.boundMask(ir, patternConstant(2));
             t.test(ir, kNotEqual, 0);
             t.gatedOutput(ir, kP);
         },
         "MOVIMM R24(0), 0x00000003\nCLD_IO + # CC28(0), R24(0), 0x00000002\nFCMP_GT P8192(0), CC28(0), c2[0]\n"
         "(P8192) FMOV R815104(0), c5[0]\nBLR\n"},
        {"two tests of a compare bound to a load, one predicated: each takes its own copy, under its predicate",
         [](MultiCmpTest& t, IrProgram& ir) {
             // The second copy must run under kQ as a whole, load included, so both of its
             // instructions print with (P8196). The first test has no gate and gets a plain copy
             // with the condition negated to LE.
             t.boundMask(ir, patternConstant(2));
             t.test(ir, kEqual, 0, kP);
             t.compare(ir, EU_FCMP, kGreater, pred(kQ), patternConstant(3), patternConstant(4));
             t.op(ir, EU_FMOV, patternOutput(1), {imm(0)});
             predicate(t.compare(ir, EU_ICMP, kNotEqual, patternOutput(1), patternTemp(1), imm(0)), kQ);
             t.gatedOutput(ir, kP);
         },
         "MOVIMM R24(0), 0x00000003\nCLD_IO + # CC28(0), R24(0), 0x00000002\nFCMP_LE P8192(0), CC28(0), c2[0]\n"
         "FCMP_GT P8196(0), c3[0], c4[0]\nFMOV R815105(0), 0x00000000\n(P8196) CLD_IO + # CC28(0), R24(0), 0x00000002\n"
         "(P8196) FCMP_GT R815105(0), CC28(0), c2[0]\n(P8192) FMOV R815104(0), c5[0]\nBLR\n"},
        {"the load's index written between the compare and its test: nothing folds",
         [](MultiCmpTest& t, IrProgram& ir) {
             // A copy of the load standing at the test would read with index 5 instead of 3. The
             // compared operand c2 is a constant and is not overwritten, and in this case the pass
             // is expected to leave the program alone rather than move the test.
             t.boundMask(ir, patternConstant(2));
             t.op(ir, EU_MOVIMM, patternTemp(6), {imm(5)});
             t.test(ir, kNotEqual, 0);
             t.gatedOutput(ir, kP);
             t.op(ir, EU_FMOV, patternOutput(1), {patternTemp(6)});
         },
         "MOVIMM R24(0), 0x00000003\nCLD_IO + # CC28(0), R24(0), 0x00000002\nFCMP_GT R4(0), CC28(0), c2[0]\n"
         "MOVIMM R24(0), 0x00000005\nICMP_NE P8192(0), R4(0), 0x00000000\n(P8192) FMOV R815104(0), c5[0]\n"
         "FMOV R815105(0), R24(0)\nBLR\n"},
        {"the index and an operand written between: the test moves up with its copy of the load",
         [](MultiCmpTest& t, IrProgram& ir) {
             // Now r2, the compared operand, is overwritten as well as the index. The test goes up
             // to where the mask was made, with its load, so the copy still reads index 3 and b is
             // still c2. Outputs 1 and 2 show that both later writes survive.
             t.op(ir, EU_FMOV, patternTemp(2), {patternConstant(2)});
             t.boundMask(ir, patternTemp(2));
             t.op(ir, EU_MOVIMM, patternTemp(6), {imm(5)});
             t.op(ir, EU_FMOV, patternTemp(2), {patternConstant(3)});
             t.test(ir, kNotEqual, 0);
             t.gatedOutput(ir, kP);
             t.op(ir, EU_FMOV, patternOutput(1), {patternTemp(6)});
             t.op(ir, EU_FMOV, patternOutput(2), {patternTemp(2)});
         },
         "FMOV R8(0), c2[0]\nMOVIMM R24(0), 0x00000003\nCLD_IO + # CC28(0), R24(0), 0x00000002\n"
         "FCMP_GT P8192(0), CC28(0), R8(0)\nMOVIMM R24(0), 0x00000005\nFMOV R8(0), c3[0]\n"
         "(P8192) FMOV R815104(0), c5[0]\nFMOV R815105(0), R24(0)\nFMOV R815106(0), R8(0)\nBLR\n"},
    };
    for (const Case& c : cases) {
        // EXPECT rather than ASSERT, so one failing case does not hide the results of those after
        // it.
        EXPECT_EQ(run(c.fill), c.after) << c.what;
    }
}

// Random straight-line programs of compare chains: float and integer compares of every
// kind over one or two channels into masks, each tested by one or two compares against 0
// or all ones (or read otherwise too); integer compares reading the word of an indexed
// load bound to them; between the compare and its tests, writes of the compared operands,
// of the load's index, of the tests' results and of their predicates, and reads of the
// tests' results. The float compares meet no NaN: there the negated compare is not the
// compare's negation.
class MultiCmpRandomTest : public MultiCmpTest {
public:
    static constexpr uint32_t kIndex = 9;  // the index of the indexed loads
    void randomProgram(IrProgram& ir, std::mt19937& random) {
        const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
        // Floats in registers 1 to 4, integers in 5 to 8 (all ones a NaN as a float).
        const uint32_t floats[] = {0xC0200000, 0xBF800000, 0, 0x80000000, 0x3F000000, 0x40400000};
        // Values with the top bit set order differently as signed and as unsigned numbers:
        // 0xFFFFFFFF is below 0 when signed and the largest word when not. Together with the
        // random signed flag this shows whether a fold keeps the flag.
        const uint32_t integers[] = {0, 1, 0xFFFFFFFF, 5, 0x80000000, 0xFFFFFFF0};
        const auto value = [&](bool integer) { return integer ? integers[pick(6)] : floats[pick(6)]; };
        // Two channels are filled because the widest compare below repeats once. Choosing the pool
        // by register number keeps the all-ones word out of registers 1 to 4, the ones the float
        // compares read.
        for (uint32_t reg = 1; reg <= 8; ++reg) {
            op(ir, EU_FMOV, patternTemp(reg), {imm(value(reg > 4))}, 1);
        }
        op(ir, EU_MOVIMM, patternTemp(kIndex), {imm(pick(4))});
        // Gives the gate of later tests a first value. kQ + 4 is the same number as kP + 8, which
        // is p for n = 0, so the first statement's first test writes this predicate too.
        compare(ir, EU_FCMP, 1 + pick(6), pred(kQ + 4), patternTemp(1), patternTemp(2));
        uint32_t out = 0;
        const uint32_t statements = 2 + pick(4);
        for (uint32_t n = 0; n < statements && out < 12; ++n) {
            const uint32_t repeat = pick(3) == 0 ? 1 : 0;
            const uint32_t m = 10 + n;
            // Each statement takes eight numbers, four for each of up to two tests: n = 1 uses kP
            // + 16 and kP + 20.
            const uint32_t p = kP + 8 + 8 * n;
            const bool integer = pick(2) == 0;
            const uint32_t a = 1 + pick(4) + (integer ? 4 : 0);
            const uint32_t b = 1 + pick(4) + (integer ? 4 : 0);
            // A loaded word can have any bit pattern, so loads are paired with integer compares,
            // which have no NaN case.
            const bool loaded = integer && pick(3) == 0;
            const MirOperand cc{SCM_KIND_BYPASS, patternTemp(a).reg};
            MIR_INST_EXC* pLoad = loaded ? op(ir, EU_CLD_IO, cc, {patternTemp(kIndex), imm(pick(4) << 8)}, repeat)
                                         : nullptr;
            MIR_INST_EXC* pMask = compare(ir, integer ? EU_ICMP : EU_FCMP, 1 + pick(6), patternTemp(m),
                                          loaded ? cc : patternTemp(a),
                                          pick(4) == 0 ? imm(value(integer)) : patternTemp(b), repeat);
            scmSetMirFlag(pMask, SCM_MIRF_SIGNED, pick(2) == 0);
            if (pLoad != nullptr) {
                scmSetMirFlag(pLoad, SCM_MIRF_BUNDLE, true);
                scmSetMirFlag(pLoad, SCM_MIRF_PAIR, true);
                pLoad->partner = pMask;
            }
            // Places at most one instruction before a test, aimed at what could block the fold or
            // the move: a compared operand, the test's own predicate read or written, the gating
            // predicate, or the load's index. Draws 6 and 7 add nothing. New operand values come
            // from the same pool, so the float registers stay free of NaNs.
            const auto interfere = [&](uint32_t test) {
                const uint32_t what = pick(8);
                if (what == 0) {
                    op(ir, EU_FMOV, patternTemp(a), {imm(value(integer))});
                } else if (what == 1) {
                    op(ir, EU_FMOV, patternTemp(b), {imm(value(integer))});
                } else if (what == 2) {
                    gatedOutput(ir, test, out++);
                } else if (what == 3) {
                    compare(ir, EU_FCMP, 1 + pick(6), pred(test), patternTemp(1), patternTemp(3));
                } else if (what == 4) {
                    compare(ir, EU_FCMP, 1 + pick(6), pred(kQ + 4), patternTemp(2), patternTemp(3));
                } else if (what == 5) {
                    op(ir, EU_MOVIMM, patternTemp(kIndex), {imm(pick(4))});
                }
            };
            const uint32_t tests = 1 + pick(2);
            for (uint32_t t = 0; t < tests; ++t) {
                interfere(p + 4 * t);
                const uint32_t kind = pick(2) == 0 ? kEqual : kNotEqual;
                MIR_INST_EXC* pTest = compare(ir, EU_ICMP, kind, pred(p + 4 * t), patternTemp(m),
                                              imm(pick(2) == 0 ? 0 : kAllOnes), repeat);
                // One test in five is gated. When its gate is false the predicate it writes keeps
                // its earlier value, and the folded compare must preserve that too.
                if (pick(5) == 0) {
                    predicate(pTest, kQ + 4);
                }
            }
            // The gated outputs wait until both tests are placed, so two tests of one mask have
            // nothing between them but what interfere added.
            for (uint32_t t = 0; t < tests && out < 12; ++t) {
                gatedOutput(ir, p + 4 * t, out++);
            }
            // A further reader of the mask, as in the table case where the mask is also read
            // otherwise.
            if (pick(6) == 0) {
                op(ir, EU_FMOV, patternOutput(12 + n % 4), {patternTemp(m)});
            }
        }
        // Reads back two of the float registers, so that a write of an operand lost or misplaced
        // by the pass can show even if no later compare depends on it.
        for (uint32_t reg = 1; reg <= 2; ++reg) {
            op(ir, EU_FMOV, patternOutput(16 + 4 * reg), {patternTemp(reg)}, 3);
        }
    }
};

TEST_F(MultiCmpRandomTest, ProgramsComputeTheSameAfterThePass) {
    // The count the sweep returns must not be 0, so a run that achieves nothing cannot pass
    // unnoticed.
    EXPECT_GT(sweepRandomStraightLine([&](IrProgram& ir, std::mt19937& random) { randomProgram(ir, random); },
                                      scmMultiCmp_exc, false, 0),
              0u);
}

// The harness's structured random programs (loops, calls, memory, branches on compares)
// compute the same after the pass.
class MultiCmpStructuredTest : public kqgtest::RandomProgramTest {};

TEST_F(MultiCmpStructuredTest, ProgramsComputeTheSameAfterThePass) {
    // The first callback does nothing, and the second runs the pass on the routine held by info().
    EXPECT_GT(sweepRandomPrograms([] {}, [&](uint32_t) { return scmMultiCmp_exc(info()); }), 12u);
}

// Every corpus shader in the all-ones context computes exactly the same right before and
// right after the step.
class MultiCmpCorpusTest : public kqgtest::CompilerTest {};

TEST_F(MultiCmpCorpusTest, EveryShaderComputesTheSameAcrossTheStep) {
    context_.passMask = ~0ull;
    // The step is looked up by the name of its row, so this string has to follow that table if the
    // row is renamed.
    const kqgtest::CorpusSweep totals =
        kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow("multi-compare"), 13);
    EXPECT_GT(totals.reached, 0u);
}

}  // namespace
}  // namespace multi_compare_test
