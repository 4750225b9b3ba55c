#include "compiler/optimize/multi_compare.h"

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

namespace multi_compare_test {
namespace {

using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::MirOperand;
using kqgtest::patternConstant;
using kqgtest::patternOutput;
using kqgtest::patternTemp;
using kqgtest::pred;

constexpr uint32_t kGreater = 1, kEqual = 2, kNotEqual = 5;
constexpr uint32_t kAllOnes = 0xFFFFFFFF;
constexpr uint32_t kP = SCM_PRED_IFCONV_BASE, kQ = SCM_PRED_IFCONV_BASE + 4;

class MultiCmpTest : public kqgtest::StraightLineProgramTest {
public:
    using Fill = std::function<void(MultiCmpTest&, IrProgram&)>;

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
    void test(IrProgram& ir, uint32_t kind, uint32_t bound, uint32_t p = kP, uint32_t repeat = 0) {
        compare(ir, EU_ICMP, kind, pred(p), patternTemp(1), imm(bound), repeat);
    }
    void gatedOutput(IrProgram& ir, uint32_t p, uint32_t out = 0) {
        predicate(op(ir, EU_FMOV, patternOutput(out), {patternConstant(5)}), p);
    }

    std::string run(const Fill& fill) {
        return runPass([&](IrProgram& ir) { fill(*this, ir); }, kqgtest::PS30, scmMultiCmp_exc, false, 0);
    }
};

struct Case {
    const char* what;
    MultiCmpTest::Fill fill;
    const char* after;
};

TEST_F(MultiCmpTest, TestsOfACompareMaskCompareTheOperands) {
    const Case cases[] = {
        {"m != 0 is a > b",
         [](MultiCmpTest& t, IrProgram& ir) {
             t.mask(ir);
             t.test(ir, kNotEqual, 0);
             t.gatedOutput(ir, kP);
         },
         "FMOV R24(0), c1[0]\nFMOV R28(0), c2[0]\nFCMP_GT P8192(0), R24(0), R28(0)\n"
         "(P8192) FMOV R815104(0), c5[0]\nBLR\n"},
        {"m == 0 is a <= b",
         [](MultiCmpTest& t, IrProgram& ir) {
             t.mask(ir);
             t.test(ir, kEqual, 0);
             t.gatedOutput(ir, kP);
         },
         "FMOV R24(0), c1[0]\nFMOV R28(0), c2[0]\nFCMP_LE P8192(0), R24(0), R28(0)\n"
         "(P8192) FMOV R815104(0), c5[0]\nBLR\n"},
        {"m == all ones and m != all ones, two tests",
         [](MultiCmpTest& t, IrProgram& ir) {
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
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.fill), c.after) << c.what;
    }
}

// Every corpus shader in the all-ones context computes exactly the same right before and
// right after the step.
class MultiCmpCorpusTest : public kqgtest::CompilerTest {};

TEST_F(MultiCmpCorpusTest, EveryShaderComputesTheSameAcrossTheStep) {
    context_.passMask = ~0ull;
    const kqgtest::CorpusSweep totals =
        kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow("multi-compare"), 13);
    std::printf(
        "multi-compare: %u shaders reach the step, %u compared, %u MIR instructions fewer, %u more, %u rewritten\n",
        totals.reached, totals.compared, totals.mirFewer, totals.mirMore, totals.mirRewritten);
    EXPECT_GT(totals.reached, 0u);
}

}  // namespace
}  // namespace multi_compare_test
