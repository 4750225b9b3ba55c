#include "compiler/optimize/mul_dp.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/shader_versions.h"

// A named namespace: the test programs are built in unity batches.
namespace mul_dp_test {

using kqgtest::gpr;
using kqgtest::IrProgram;
using kqgtest::MirOperand;
using kqgtest::patternConstant;
using kqgtest::patternOutput;
using kqgtest::patternTemp;

constexpr uint32_t kDp4 = 9;
constexpr uint32_t kHirTemp = 0;

// One program: MUL r4 = x * s (HIR), DP r = dp(r4, y) marked with the scalar at source 1
// and y at source 1, lowered as FMULs of register 10 and an FMAC; the variation changes
// the MIR before the pass. The MIR runs before and after: the same outputs within the
// rounding tolerance.
class MulDpTest : public kqgtest::StraightLineProgramTest {
public:
    struct Lowered {
        MIR_INST_EXC* fmuls[4] = {};
        MIR_INST_EXC* fmac = nullptr;
        INSTR_DESCRIPTOR* mul = nullptr;
        INSTR_DESCRIPTOR* dot = nullptr;
    };
    using Vary = std::function<void(MulDpTest&, IrProgram&, Lowered&)>;

    // With copyBeforeFmac a copy stands between the last FMUL and the FMAC.
    std::string run(uint32_t terms, uint32_t fmacCount, const Vary& vary, bool copyBeforeFmac = false) {
        return runPass([&](IrProgram& ir) { lower(ir, terms, fmacCount, vary, copyBeforeFmac); }, kqgtest::PS30,
                       scmDoMulDPOptInMir_exc, true, kqgtest::kRoundingTolerance);
    }

    void lower(IrProgram& ir, uint32_t terms, uint32_t fmacCount, const Vary& vary, bool copyBeforeFmac) {
        INSTR_DESCRIPTOR* pMul = ir.hir(SCM_OP_MUL);
        pMul->dst[0].regType = kHirTemp;
        pMul->dst[0].regNum = 4;
        pMul->positionStamp = 1;
        INSTR_DESCRIPTOR* pDot = ir.hir(terms == 3 ? SCM_OP_DP3 : kDp4);
        pDot->src[0].regType = kHirTemp;
        pDot->src[0].regNum = 4;
        pDot->positionStamp = 2;
        pDot->hirFlags = SCM_HIRF_MULDP | 1u << SCM_HIRF_MULDP_FACTOR_SHIFT | SCM_HIRF_MULDP_SIDE;
        op(ir, EU_FMOV, patternTemp(1), {patternConstant(1)}, 3);
        Lowered lowered;
        for (uint32_t i = 0; i < terms; ++i) {
            lowered.fmuls[i] = op(ir, EU_FMUL, patternTemp(10, i), {patternTemp(1, i), patternConstant(2, 0)});
            lowered.fmuls[i]->positionStamp = 1;
        }
        if (copyBeforeFmac) {
            op(ir, EU_FMOV, patternOutput(1), {patternConstant(4)});
        }
        lowered.fmac = op(ir, EU_FMAC, patternOutput(0), {patternTemp(10), patternConstant(3)}, fmacCount);
        lowered.fmac->positionStamp = 2;
        pMul->firstMir = lowered.fmuls[0];
        pDot->firstMir = lowered.fmac;
        lowered.mul = pMul;
        lowered.dot = pDot;
        vary(*this, ir, lowered);
    }
};

TEST_F(MulDpTest, ScaledDotProductsScaleTheDotProduct) {
    struct Case {
        const char* what;
        uint32_t terms;
        uint32_t fmacCount;
        MulDpTest::Vary vary;
        const char* after;
        bool copyBeforeFmac = false;
    };
    const auto none = [](MulDpTest&, IrProgram&, MulDpTest::Lowered&) {};
    // The FMULs right before the FMAC, the scalar their source 1 (the marked index says 0),
    // and no multiplication to follow from the dot product.
    const auto adjacent = [](MulDpTest&, IrProgram&, MulDpTest::Lowered& l) {
        l.dot->hirFlags = SCM_HIRF_MULDP_ADJACENT | SCM_HIRF_MULDP_SIDE;
        l.mul->firstMir = nullptr;
    };
    const Case cases[] = {
        {"dp4 of x * s and y", 4, 3, none,
         "FMOV.4 R4(0), c1[0]\nFMAC.4 R40(0), R4(0), c3[0]\nFMUL R815104(0), R40(0), c2[0]\nBLR\n"},
        {"dp3 of x * s and y", 3, 2, none,
         "FMOV.4 R4(0), c1[0]\nFMAC.3 R40(0), R4(0), c3[0]\nFMUL R815104(0), R40(0), c2[0]\nBLR\n"},
        {"dp3 whose three FMULs stand right before the FMAC", 3, 2, adjacent,
         "FMOV.4 R4(0), c1[0]\nFMAC.3 R40(0), R4(0), c3[0]\nFMUL R815104(0), R40(0), c2[0]\nBLR\n"},
        {"the FMULs right before the FMAC, the scalar their source 0", 3, 2,
         [&](MulDpTest& t, IrProgram& ir, MulDpTest::Lowered& l) {
             adjacent(t, ir, l);
             for (uint32_t i = 0; i < 3; ++i) {
                 std::swap(l.fmuls[i]->src[0], l.fmuls[i]->src[1]);
             }
         },
         "FMOV.4 R4(0), c1[0]\n"
         "FMUL R40(0), c2[0], R4(0)\nFMUL R41(0), c2[0], R5(0)\nFMUL R42(0), c2[0], R6(0)\n"
         "FMAC.3 R815104(0), R40(0), c3[0]\nBLR\n"},
        {"a dp4 marked as three FMULs right before the FMAC", 4, 3, adjacent,
         "FMOV.4 R4(0), c1[0]\n"
         "FMUL R40(0), R4(0), c2[0]\nFMUL R41(0), R5(0), c2[0]\nFMUL R42(0), R6(0), c2[0]\n"
         "FMUL R43(0), R7(0), c2[0]\nFMAC.4 R815104(0), R40(0), c3[0]\nBLR\n"},
        {"a product read elsewhere", 4, 3,
         [](MulDpTest& t, IrProgram& ir, MulDpTest::Lowered&) {
             t.op(ir, EU_FMOV, patternOutput(1), {patternTemp(10, 2)});
         },
         "FMOV.4 R4(0), c1[0]\n"
         "FMUL R40(0), R4(0), c2[0]\nFMUL R41(0), R5(0), c2[0]\nFMUL R42(0), R6(0), c2[0]\n"
         "FMUL R43(0), R7(0), c2[0]\nFMAC.4 R815104(0), R40(0), c3[0]\nFMOV R815105(0), R42(0)\nBLR\n"},
        {"y of kind 1", 4, 3,
         [](MulDpTest&, IrProgram&, MulDpTest::Lowered& l) { l.fmac->src[1].regKind = SCM_KIND_REG_INDEXED; },
         "FMOV.4 R4(0), c1[0]\n"
         "FMUL R40(0), R4(0), c2[0]\nFMUL R41(0), R5(0), c2[0]\nFMUL R42(0), R6(0), c2[0]\n"
         "FMUL R43(0), R7(0), c2[0]\nFMAC.4 R815104(0), R40(0), R-I12(0)\nBLR\n"},
        {"s of kind 1", 4, 3,
         [](MulDpTest&, IrProgram&, MulDpTest::Lowered& l) {
             for (MIR_INST_EXC* p : l.fmuls) {
                 p->src[1].regKind = SCM_KIND_REG_INDEXED;
             }
         },
         "FMOV.4 R4(0), c1[0]\n"
         "FMUL R40(0), R4(0), R-I8(0)\nFMUL R41(0), R5(0), R-I8(0)\nFMUL R42(0), R6(0), R-I8(0)\n"
         "FMUL R43(0), R7(0), R-I8(0)\nFMAC.4 R815104(0), R40(0), c3[0]\nBLR\n"},
        {"a dp4 FMAC of count 2", 4, 2, none,
         "FMOV.4 R4(0), c1[0]\n"
         "FMUL R40(0), R4(0), c2[0]\nFMUL R41(0), R5(0), c2[0]\nFMUL R42(0), R6(0), c2[0]\n"
         "FMUL R43(0), R7(0), c2[0]\nFMAC.3 R815104(0), R40(0), c3[0]\nBLR\n"},
        {"x channels out of order", 4, 3,
         [](MulDpTest&, IrProgram&, MulDpTest::Lowered& l) { l.fmuls[2]->src[0].regNo = scmRegNo(1, 3); },
         "FMOV.4 R4(0), c1[0]\n"
         "FMUL R40(0), R4(0), c2[0]\nFMUL R41(0), R5(0), c2[0]\nFMUL R42(0), R7(0), c2[0]\n"
         "FMUL R43(0), R7(0), c2[0]\nFMAC.4 R815104(0), R40(0), c3[0]\nBLR\n"},
        {"an instruction between the last FMUL and the FMAC", 4, 3, none,
         "FMOV.4 R4(0), c1[0]\n"
         "FMUL R40(0), R4(0), c2[0]\nFMUL R41(0), R5(0), c2[0]\nFMUL R42(0), R6(0), c2[0]\n"
         "FMUL R43(0), R7(0), c2[0]\nFMOV R815105(0), c4[0]\nFMAC.4 R815104(0), R40(0), c3[0]\nBLR\n",
         true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.terms, c.fmacCount, c.vary, c.copyBeforeFmac), c.after) << c.what;
    }
}

// Every corpus shader in the all-ones context computes the same right before and right
// after the step, within the rounding tolerance (no HIR pass marks dot products yet: the
// step leaves the corpus as it is).
class MulDpCorpusTest : public kqgtest::CompilerTest {};

TEST_F(MulDpCorpusTest, EveryShaderComputesTheSameAcrossTheStep) {
    context_.passMask = ~0ull;
    const kqgtest::CorpusSweep totals =
        kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow("MUL/DP optimisation"), 17);
    EXPECT_GT(totals.reached, 0u);
    EXPECT_EQ(totals.mirRewritten, 0u);
}

}  // namespace mul_dp_test
