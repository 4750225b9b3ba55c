#include "compiler/optimize/compare_select.h"

#include <gtest/gtest.h>

#include <cstdio>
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

// A named namespace: the test programs are built in unity batches.
namespace compare_select_test {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::MirOperand;
using kqgtest::patternConstant;
using kqgtest::patternOutput;
using kqgtest::patternTemp;

constexpr uint32_t kGreater = 1, kLess = 4;
constexpr uint32_t kFive = 0x40A00000, kSeven = 0x40E00000;

// Straight-line programs through the pass; the routine's MIR as printed. The program runs
// on the MIR interpreter before and after: exactly the same outputs.
class CmpSelPassTest : public kqgtest::StraightLineProgramTest {
public:
    using Fill = std::function<void(CmpSelPassTest&, IrProgram&)>;

    MIR_INST_EXC* compare(IrProgram& ir, uint32_t word, uint32_t kind, MirOperand dst, MirOperand a, MirOperand b,
                          uint32_t repeat = 0) {
        MIR_INST_EXC* pCompare = op(ir, word, dst, {a, b}, repeat);
        pCompare->condCode = kind;
        return pCompare;
    }

    // The addends a and b in registers 6 and 7, over the channels 0 … repeat.
    void addends(IrProgram& ir, uint32_t repeat) {
        op(ir, EU_FMOV, patternTemp(6), {patternConstant(1)}, repeat);
        op(ir, EU_FMOV, patternTemp(7), {patternConstant(2)}, repeat);
    }

    std::string run(const Fill& fill) {
        return runPass([&](IrProgram& ir) { fill(*this, ir); }, kqgtest::PS30, scmCmpSel_exc, false, 0);
    }
};

struct Case {
    const char* what;
    CmpSelPassTest::Fill fill;
    const char* after;
};

// The sum's result selects between two constants.
void selectOn(CmpSelPassTest& t, IrProgram& ir, MirOperand condition) {
    t.op(ir, EU_SEL, patternOutput(0), {patternConstant(5), patternConstant(6), condition});
}

TEST_F(CmpSelPassTest, SumsComparedWithZeroCompareTheirAddends) {
    const Case cases[] = {
        {"a sum greater than 0",
         [](CmpSelPassTest& t, IrProgram& ir) {
             t.addends(ir, 0);
             t.op(ir, EU_FADD, patternTemp(1), {patternTemp(6), patternTemp(7)});
             t.compare(ir, EU_FCMP, kGreater, patternTemp(2), patternTemp(1), imm(0));
             selectOn(t, ir, patternTemp(2));
         },
         "FMOV R24(0), c1[0]\nFMOV R28(0), c2[0]\nFCMP_GT R8(0), R24(0), -R28(0)\n"
         "SEL R815104(0), c5[0], c6[0], R8(0)\nBLR\n"},
        {"0 compared with a sum",
         [](CmpSelPassTest& t, IrProgram& ir) {
             t.addends(ir, 0);
             t.op(ir, EU_FADD, patternTemp(1), {patternTemp(6), patternTemp(7)});
             t.compare(ir, EU_FCMP, kGreater, patternTemp(2), imm(0), patternTemp(1));
             selectOn(t, ir, patternTemp(2));
         },
         "FMOV R24(0), c1[0]\nFMOV R28(0), c2[0]\nFCMP_LT R8(0), R24(0), -R28(0)\n"
         "SEL R815104(0), c5[0], c6[0], R8(0)\nBLR\n"},
        {"a negated sum",
         [](CmpSelPassTest& t, IrProgram& ir) {
             t.addends(ir, 0);
             t.op(ir, EU_FADD, patternTemp(1), {patternTemp(6), patternTemp(7)});
             t.compare(ir, EU_FCMP, kGreater, patternTemp(2), patternTemp(1), imm(0))->src[0].modifier = 1;
             selectOn(t, ir, patternTemp(2));
         },
         "FMOV R24(0), c1[0]\nFMOV R28(0), c2[0]\nFCMP_LT R8(0), R24(0), -R28(0)\n"
         "SEL R815104(0), c5[0], c6[0], R8(0)\nBLR\n"},
        {"a signed integer compare",
         [](CmpSelPassTest& t, IrProgram& ir) {
             t.addends(ir, 0);
             t.op(ir, EU_FADD, patternTemp(1), {patternTemp(6), patternTemp(7)});
             scmSetMirFlag(t.compare(ir, EU_ICMP, kLess, patternTemp(2), patternTemp(1), imm(0)), SCM_MIRF_SIGNED,
                           true);
             selectOn(t, ir, patternTemp(2));
         },
         "FMOV R24(0), c1[0]\nFMOV R28(0), c2[0]\nFCMP_LT R8(0), R24(0), -R28(0)\n"
         "SEL R815104(0), c5[0], c6[0], R8(0)\nBLR\n"},
        {"the first two channels of a four-channel sum",
         [](CmpSelPassTest& t, IrProgram& ir) {
             t.addends(ir, 3);
             t.op(ir, EU_FADD, patternTemp(1), {patternTemp(6), patternTemp(7)}, 3);
             t.compare(ir, EU_FCMP, kGreater, patternTemp(2), patternTemp(1), imm(0), 1);
             t.op(ir, EU_SEL, patternOutput(0), {patternConstant(5), patternConstant(6), patternTemp(2)}, 1);
             t.op(ir, EU_FMOV, patternOutput(2), {patternTemp(1, 2)}, 1);
         },
         "FMOV.4 R24(0), c1[0]\nFMOV.4 R28(0), c2[0]\nFADD.2 R6(0), R26(0), R30(0)\n"
         "FCMP_GT.2 R8(0), R24(0), -R28(0)\nSEL.2 R815104(0), c5[0], c6[0], R8(0)\nFMOV.2 R815106(0), R6(0)\n"
         "BLR\n"},
        {"a sum read again",
         [](CmpSelPassTest& t, IrProgram& ir) {
             t.addends(ir, 0);
             t.op(ir, EU_FADD, patternTemp(1), {patternTemp(6), patternTemp(7)});
             t.compare(ir, EU_FCMP, kGreater, patternTemp(2), patternTemp(1), imm(0));
             selectOn(t, ir, patternTemp(2));
             t.op(ir, EU_FMOV, patternOutput(1), {patternTemp(1)});
         },
         "FMOV R24(0), c1[0]\nFMOV R28(0), c2[0]\nFADD R4(0), R24(0), R28(0)\n"
         "FCMP_GT R8(0), R4(0), 0x00000000\nSEL R815104(0), c5[0], c6[0], R8(0)\nFMOV R815105(0), R4(0)\nBLR\n"},
        {"an addend written between the sum and the compare",
         [](CmpSelPassTest& t, IrProgram& ir) {
             t.op(ir, EU_FMOV, patternTemp(3), {patternConstant(1)});
             t.addends(ir, 0);
             t.op(ir, EU_FADD, patternTemp(1), {patternTemp(3), patternTemp(7)});
             t.op(ir, EU_FMOV, patternTemp(3), {patternConstant(3)});
             t.compare(ir, EU_FCMP, kGreater, patternTemp(2), patternTemp(1), imm(0));
             selectOn(t, ir, patternTemp(2));
             t.op(ir, EU_FMOV, patternOutput(1), {patternTemp(3)});
         },
         "FMOV R12(0), c1[0]\nFMOV R24(0), c1[0]\nFMOV R28(0), c2[0]\nFADD R4(0), R12(0), R28(0)\n"
         "FMOV R12(0), c3[0]\nFCMP_GT R8(0), R4(0), 0x00000000\nSEL R815104(0), c5[0], c6[0], R8(0)\n"
         "FMOV R815105(0), R12(0)\nBLR\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.fill), c.after) << c.what;
    }
}

TEST_F(CmpSelPassTest, SelectsOfSelectsOnOneConditionFold) {
    // SEL t1 = c ? a : 5; SEL t2 = c ? 7 : 5; SEL d = p ? t1 : t2, with `between` after t2.
    const auto selects = [](CmpSelPassTest& t, IrProgram& ir, const std::function<void()>& between,
                            uint32_t secondConditionModifier = 0) {
        t.op(ir, EU_FMOV, patternTemp(4), {patternConstant(4)});
        t.op(ir, EU_FMOV, patternTemp(5), {patternConstant(5)});
        t.op(ir, EU_SEL, patternTemp(1), {patternTemp(4), imm(kFive), patternTemp(5)});
        t.op(ir, EU_SEL, patternTemp(2), {imm(kSeven), imm(kFive), patternTemp(5)})->src[2].modifier =
            secondConditionModifier;
        between();
        t.op(ir, EU_SEL, patternOutput(0), {patternTemp(1), patternTemp(2), patternConstant(6)});
    };
    const Case cases[] = {
        {"the select of selects", [&](CmpSelPassTest& t, IrProgram& ir) { selects(t, ir, [] {}); },
         "FMOV R16(0), c4[0]\nFMOV R20(0), c5[0]\nSEL R815104(0), R16(0), 0x40E00000, c6[0]\n"
         "SEL R815104(0), R815104(0), 0x40A00000, R20(0)\nBLR\n"},
        {"a written between",
         [&](CmpSelPassTest& t, IrProgram& ir) {
             selects(t, ir, [&] { t.op(ir, EU_FMOV, patternTemp(4), {patternConstant(7)}); });
             t.op(ir, EU_FMOV, patternOutput(1), {patternTemp(4)});
         },
         "FMOV R16(0), c4[0]\nFMOV R20(0), c5[0]\nSEL R4(0), R16(0), 0x40A00000, R20(0)\n"
         "SEL R8(0), 0x40E00000, 0x40A00000, R20(0)\nFMOV R16(0), c7[0]\nSEL R815104(0), R4(0), R8(0), c6[0]\n"
         "FMOV R815105(0), R16(0)\nBLR\n"},
        {"c written between",
         [&](CmpSelPassTest& t, IrProgram& ir) {
             selects(t, ir, [&] { t.op(ir, EU_FMOV, patternTemp(5), {patternConstant(7)}); });
             t.op(ir, EU_FMOV, patternOutput(1), {patternTemp(5)});
         },
         "FMOV R16(0), c4[0]\nFMOV R20(0), c5[0]\nSEL R4(0), R16(0), 0x40A00000, R20(0)\n"
         "SEL R8(0), 0x40E00000, 0x40A00000, R20(0)\nFMOV R20(0), c7[0]\nSEL R815104(0), R4(0), R8(0), c6[0]\n"
         "FMOV R815105(0), R20(0)\nBLR\n"},
        {"inner selects on differently negated conditions",
         [&](CmpSelPassTest& t, IrProgram& ir) {
             selects(
                 t, ir, [] {}, 1);
         },
         "FMOV R16(0), c4[0]\nFMOV R20(0), c5[0]\nSEL R4(0), R16(0), 0x40A00000, R20(0)\n"
         "SEL R8(0), 0x40E00000, 0x40A00000, -R20(0)\nSEL R815104(0), R4(0), R8(0), c6[0]\nBLR\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.fill), c.after) << c.what;
    }
}

// Random straight-line programs made of what the pass looks for: sums of one to four
// channels compared with 0 from either side, negated or not, by float and signed integer
// compares; selects of two selects on one condition; writes of the addends, the selected
// values and the conditions placed in between. Exactly the same outputs after the pass.
class CmpSelRandomTest : public CmpSelPassTest {
public:
    void randomProgram(IrProgram& ir, std::mt19937& random) {
        const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
        const auto interfere = [&] {
            if (pick(3) == 0) {
                op(ir, EU_FMOV, patternTemp(1 + pick(7), pick(4)), {patternConstant(8 + pick(3), pick(4))});
            }
        };
        for (uint32_t reg = 1; reg <= 7; ++reg) {
            op(ir, EU_FMOV, patternTemp(reg), {patternConstant(reg)}, 3);
        }
        uint32_t out = 0;
        const uint32_t statements = 3 + pick(5);
        for (uint32_t n = 0; n < statements && out < 12; ++n) {
            if (pick(2) == 0) {
                const uint32_t repeat = pick(4);
                const uint32_t a = 1 + pick(7);
                const uint32_t b = 1 + pick(7);
                const bool immediateB = pick(4) == 0;
                op(ir, EU_FADD, patternTemp(10), {patternTemp(a), immediateB ? imm(kFive) : patternTemp(b)}, repeat);
                interfere();
                const uint32_t taken = pick(repeat + 1);
                const uint32_t first = pick(2) == 0 ? 0 : repeat - taken;
                const bool signedInteger = pick(3) == 0;
                const bool zeroFirst = pick(2) == 0;
                const uint32_t kind = 1 + pick(6);
                MIR_INST_EXC* pCompare = zeroFirst ? compare(ir, signedInteger ? EU_ICMP : EU_FCMP, kind,
                                                             patternTemp(11), imm(0), patternTemp(10, first), taken)
                                                   : compare(ir, signedInteger ? EU_ICMP : EU_FCMP, kind,
                                                             patternTemp(11), patternTemp(10, first), imm(0), taken);
                scmSetMirFlag(pCompare, SCM_MIRF_SIGNED, signedInteger);
                pCompare->src[zeroFirst ? 1 : 0].modifier = pick(2);
                op(ir, EU_SEL, patternOutput(out), {patternConstant(5), patternConstant(6), patternTemp(11)}, taken);
                out += 4;
                if (pick(2) == 0) {
                    op(ir, EU_FMOV, patternTemp(1 + pick(7)), {patternTemp(10)}, repeat);
                }
            } else {
                const uint32_t a = 1 + pick(7);
                const uint32_t c = 1 + pick(7);
                op(ir, EU_SEL, patternTemp(12), {patternTemp(a), imm(kFive), patternTemp(c)});
                interfere();
                op(ir, EU_SEL, patternTemp(13), {imm(kSeven), imm(kFive), patternTemp(c)})->src[2].modifier =
                    pick(4) == 0 ? 1 : 0;
                interfere();
                op(ir, EU_SEL, patternOutput(out), {patternTemp(12), patternTemp(13), patternTemp(1 + pick(7))});
                out += 4;
            }
        }
        for (uint32_t reg = 1; reg <= 3; ++reg) {
            op(ir, EU_FMOV, patternOutput(12 + 4 * reg), {patternTemp(reg)}, 3);
        }
    }
};

TEST_F(CmpSelRandomTest, ProgramsComputeTheSameAfterThePass) {
    EXPECT_GT(sweepRandomStraightLine([&](IrProgram& ir, std::mt19937& random) { randomProgram(ir, random); },
                                      scmCmpSel_exc, false, 0),
              0u);
}

// Every corpus shader in the all-ones context computes exactly the same right before and
// right after the step.
class CmpSelCorpusTest : public kqgtest::CompilerTest {};

TEST_F(CmpSelCorpusTest, EveryShaderComputesTheSameAcrossTheStep) {
    context_.passMask = ~0ull;
    const kqgtest::CorpusSweep totals =
        kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow("compare-select"), 13);
    std::printf(
        "compare-select: %u shaders reach the step, %u compared, %u MIR instructions fewer, %u more, "
        "%u rewritten\n",
        totals.reached, totals.compared, totals.mirFewer, totals.mirMore, totals.mirRewritten);
    EXPECT_GT(totals.reached, 0u);
}

}  // namespace compare_select_test
