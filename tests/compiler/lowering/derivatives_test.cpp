// The derivatives: DEALI of the operand from chosen quad lanes into two temporaries and
// their difference, against the MIR written out as text.
#include <gtest/gtest.h>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/lowering/derivatives.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/shader_versions.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace derivatives_test {

namespace {

using kqgtest::Lines;

// r0.xy = a derivative of r1, on a target and device kind, saturated or not.
struct DerivativeCase {
    const char* name;
    PFN_SCM_WORKER worker;
    uint32_t target;
    uint32_t deviceKind;
    bool saturate;
    Lines mir;
};

class DerivativesTest : public kqgtest::WorkerTest, public ::testing::WithParamInterface<DerivativeCase> {};

// The first DEALI runs unpredicated, the second as the instruction.
TEST_P(DerivativesTest, DealsTheQuadLanesAndSubtracts) {
    const DerivativeCase& c = GetParam();
    setUpRecord(kqgtest::PS40);
    context_.targetId = c.target;
    context_.contextKind = c.deviceKind;
    INSTR_DESCRIPTOR* pInst = instruction(139, 0x3, 1);
    pInst->dst[0].dstModifier = c.saturate ? 1 : 0;
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* ctx, MIR_INST_EXC** m) { return c.worker(ctx, pInst, m); }), 1);
    EXPECT_EQ(emitted(), c.mir);
    const MIR_INST_EXC* pFirst = firstEmitted();
    EXPECT_TRUE(scmMirFlag(pFirst, SCM_MIRF_NO_BLOCK_PRED));
    EXPECT_TRUE(scmMirFlag(pFirst->nextInst, SCM_MIRF_NO_BLOCK_PRED));
    EXPECT_FALSE(scmMirFlag(pFirst->nextInst->nextInst, SCM_MIRF_NO_BLOCK_PRED));
}

// On target 17 the pattern immediates carry the identity pattern 0xE4 above the lane
// pattern; elsewhere they are the single byte. Coarse x deals lane 1 and lane 0 to every
// lane; fine x the right and left lane of each row; y likewise by columns.
INSTANTIATE_TEST_SUITE_P(
    Forms, DerivativesTest,
    ::testing::Values(
        DerivativeCase{"XFine", scmDsxFineWorker_exc, 17, 0, false,
                       {"DEALI R16396(0), R4(0), 0x0000E4F5", "DEALI R16397(0), R5(0), 0x0000E4F5",
                        "DEALI R16400(0), R4(0), 0x0000E4A0", "DEALI R16401(0), R5(0), 0x0000E4A0",
                        "FADD R0(0), R16396(0), -R16400(0)", "FADD R1(0), R16397(0), -R16401(0)"}},
        DerivativeCase{"XCoarse", scmDsxWorker_exc, 17, 0, false,
                       {"DEALI R16396(0), R4(0), 0x0000E455", "DEALI R16397(0), R5(0), 0x0000E455",
                        "DEALI R16400(0), R4(0), 0x0000E400", "DEALI R16401(0), R5(0), 0x0000E400",
                        "FADD R0(0), R16396(0), -R16400(0)", "FADD R1(0), R16397(0), -R16401(0)"}},
        DerivativeCase{"YFine", scmDsyFineWorker_exc, 17, 0, false,
                       {"DEALI R16396(0), R4(0), 0x0000E4EE", "DEALI R16397(0), R5(0), 0x0000E4EE",
                        "DEALI R16400(0), R4(0), 0x0000E444", "DEALI R16401(0), R5(0), 0x0000E444",
                        "FADD R0(0), R16396(0), -R16400(0)", "FADD R1(0), R16397(0), -R16401(0)"}},
        DerivativeCase{"YCoarseOtherTarget", scmDsyWorker_exc, 0, 0, false,
                       {"DEALI R16396(0), R4(0), 0x000000AA", "DEALI R16397(0), R5(0), 0x000000AA",
                        "DEALI R16400(0), R4(0), 0x00000000", "DEALI R16401(0), R5(0), 0x00000000",
                        "FADD R0(0), R16396(0), -R16400(0)", "FADD R1(0), R16397(0), -R16401(0)"}},
        // The device kind 0x40000 reverses the coarse y difference.
        DerivativeCase{"YCoarseReversed", scmDsyWorker_exc, 0, 0x40000, false,
                       {"DEALI R16396(0), R4(0), 0x000000AA", "DEALI R16397(0), R5(0), 0x000000AA",
                        "DEALI R16400(0), R4(0), 0x00000000", "DEALI R16401(0), R5(0), 0x00000000",
                        "FADD R0(0), R16400(0), -R16396(0)", "FADD R1(0), R16401(0), -R16397(0)"}},
        DerivativeCase{"XFineOtherTargetSaturated", scmDsxFineWorker_exc, 0, 0, true,
                       {"DEALI R16396(0), R4(0), 0x000000F5", "DEALI R16397(0), R5(0), 0x000000F5",
                        "DEALI R16400(0), R4(0), 0x000000A0", "DEALI R16401(0), R5(0), 0x000000A0",
                        "FADD_sat R0(0), R16396(0), -R16400(0)", "FADD_sat R1(0), R16397(0), -R16401(0)",
                        "FMOV_sat R0(0), R0(0)", "FMOV_sat R1(0), R1(0)"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace derivatives_test
