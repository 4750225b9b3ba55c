// sin, cos and both sincos forms against the MIR they lower to: the angle scaled by 2/pi in
// split precision, FLTFX_CC, then SIN or COS carrying the conversion's control word.
#include <gtest/gtest.h>

#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/lowering/sine_cosine.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/shader_versions.h"

namespace {

using kqgtest::dx10Dst;
using kqgtest::dx10Operand;
using kqgtest::dx10Src;
using kqgtest::dx9Dst;
using kqgtest::dx9Src;
using kqgtest::Lines;
using kqgtest::ProgramCase;
using kqgtest::Words;

constexpr uint32_t kTemp = 0, kPredicate = 19, kSincos9 = 37, kSincos10 = 77, kNull10 = 13;

Words predicatedSincos() {
    kqgtest::Dx9Program p(0xFFFF0300);
    p.add(kSincos9, {dx9Dst(kTemp, 0, 0x3), dx9Src(kPredicate, 0, 0x55), dx9Src(kTemp, 1, 0xAA)},
          kqgtest::kDx9Predicated);
    return p.tokens();
}

Words sincosWithoutSine() {
    kqgtest::Dx10Program p(0, 0x40);
    p.add(kSincos10, {{dx10Operand(kNull10, 0, 0, 0, 0)}, dx10Dst(kTemp, 0, 0x2), dx10Src(kTemp, 1)});
    return p.tokens();
}

class SineCosineTest : public kqgtest::GoldenLoweringTest {};

TEST_P(SineCosineTest, LowersAsGiven) { expectGolden(); }

INSTANTIATE_TEST_SUITE_P(
    Programs, SineCosineTest,
    ::testing::Values(
        ProgramCase{"PredicatedDx9SincosComputesTheAngleUnpredicated",
                    predicatedSincos(),
                    {"FMOV R16400(0), R6(0)", "FMOV R16401(0), R6(0)", "FMUL R16396(0), R16400(0), 0x3F22F983",
                     "FMAD R16396(0), R16401(0), 0x32DC9C88, R16396(0)", "FLTFX_CC R16396(0), R16396(0), 0x000106DA",
                     "(P4097) COS R0(0), R16396(0)", "(P4097) SIN R1(0), R16396(0)"}},
        ProgramCase{"Dx10SincosWithoutSineIsTheMoveAndTheCosine",
                    sincosWithoutSine(),
                    {"FMOV R16396(0), R4(0)", "FMOV R16397(0), R5(0)", "FMOV R16398(0), R6(0)", "FMOV R16399(0), R7(0)",
                     "FMOV R16404(0), R16397(0)", "FMOV R16405(0), R16397(0)", "FMUL R16408(0), R16404(0), 0x3F22F983",
                     "FMAD R16408(0), R16405(0), 0x32DC9C88, R16408(0)", "FMOV R16401(0), R16408(0)",
                     "FLTFX_CC R16401(0), R16401(0), 0x000106DA", "COS R1(0), R16401(0)"}}),
    kqgtest::caseName);

class SineCosineWorkerTest : public kqgtest::WorkerTest {};

// sin r0.xz, r1: per channel x and z the angle's two moves, FMUL, FMAD and its move into
// R; then FLTFX_CC and SIN for x and z.
TEST_F(SineCosineWorkerTest, SinOfTwoChannels) {
    setUpRecord(kqgtest::PS40);
    INSTR_DESCRIPTOR* pSin = instruction(105, 0x5, 1);
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) { return scmSinWorker_exc(c, pSin, m); }), 1);
    EXPECT_EQ(emitted(),
              (Lines{"FMOV R16400(0), R4(0)", "FMOV R16401(0), R4(0)", "FMUL R16404(0), R16400(0), 0x3F22F983",
                     "FMAD R16404(0), R16401(0), 0x32DC9C88, R16404(0)", "FMOV R16396(0), R16404(0)",
                     "FMOV R16408(0), R6(0)", "FMOV R16409(0), R6(0)", "FMUL R16412(0), R16408(0), 0x3F22F983",
                     "FMAD R16412(0), R16409(0), 0x32DC9C88, R16412(0)", "FMOV R16398(0), R16412(0)",
                     "FLTFX_CC R16396(0), R16396(0), 0x000106DA", "FLTFX_CC R16398(0), R16398(0), 0x000106DA",
                     "SIN R0(0), R16396(0)", "SIN R2(0), R16398(0)"}));
    // Each SIN also carries the conversion's control word as its immediate source 1.
    const MIR_INST_EXC* pLast = firstEmitted();
    while (pLast->nextInst->opcodeWord != 0) {
        pLast = pLast->nextInst;
    }
    EXPECT_EQ(pLast->src[1].regKind, SCM_KIND_IMMEDIATE);
    EXPECT_EQ(pLast->src[1].regNo, 0x106DAu);
}

}  // namespace
