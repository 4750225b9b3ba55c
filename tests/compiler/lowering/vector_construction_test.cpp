// The vector construction expansions (crs, dst, mix, sstep, swz, bem) against the MIR that
// small D3D9 programs and single instructions lower to, written out as text.
#include <gtest/gtest.h>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/hir_records.h"
#include "compiler/lowering/vector_construction.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/shader_versions.h"
#include "compiler/support/token_builder.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace vector_construction_test {

namespace {

using kqgtest::dx9Dst;
using kqgtest::dx9Src;
using kqgtest::Lines;
using kqgtest::ProgramCase;
using kqgtest::Words;

using kqgtest::d3d9::kTemp;
using kqgtest::d3d9::kSat;
enum : uint32_t { kDst = 17, kCrs = 33, kBem = 89, kSwz = 104, kMix = 647, kSStep = 649 };

Words dx9(uint32_t version, uint32_t opcode, std::initializer_list<uint32_t> operands) {
    kqgtest::Dx9Program p(version);
    p.add(opcode, operands);
    return p.tokens();
}

// The cross product of r0 and r1 into r2.xyz, by rotations whatever the sources' swizzles.
// r2.x = r0.y * r1.z - r0.z * r1.y, and so on.
const Lines kCrossIntoR2 = {"FMUL R8(0), R1(0), R6(0)",         "FMUL R9(0), R2(0), R4(0)",
                            "FMUL R10(0), R0(0), R5(0)",        "FMAD R8(0), R2(0), -R5(0), R8(0)",
                            "FMAD R9(0), R0(0), -R6(0), R9(0)", "FMAD R10(0), R1(0), -R4(0), R10(0)"};

class VectorConstructionTest : public kqgtest::GoldenLoweringTest {};

TEST_P(VectorConstructionTest, LowersAsGiven) { expectGolden(); }

INSTANTIATE_TEST_SUITE_P(
    Programs, VectorConstructionTest,
    ::testing::Values(
        // crs r0.xyz_sat, r0, r1: built in a temporary, moved with the saturate.
        ProgramCase{"CrsIntoItsSourceGoesThroughATemporary",
                    dx9(kqgtest::kPs20, kCrs, {dx9Dst(kTemp, 0, 0x7, kSat), dx9Src(kTemp, 0), dx9Src(kTemp, 1)}),
                    {"FMUL R16396(0), R1(0), R6(0)", "FMUL R16397(0), R2(0), R4(0)", "FMUL R16398(0), R0(0), R5(0)",
                     "FMAD R16396(0), R2(0), -R5(0), R16396(0)", "FMAD R16397(0), R0(0), -R6(0), R16397(0)",
                     "FMAD R16398(0), R1(0), -R4(0), R16398(0)", "FMOV_sat R0(0), R16396(0)",
                     "FMOV_sat R1(0), R16397(0)", "FMOV_sat R2(0), R16398(0)"}},
        // crs r2.xyz_sat, r0, r1: written directly, the saturate on the multiply-adds only.
        ProgramCase{"CrsIntoAnotherRegisterSaturatesTheMultiplyAdd",
                    dx9(kqgtest::kPs20, kCrs, {dx9Dst(kTemp, 2, 0x7, kSat), dx9Src(kTemp, 0), dx9Src(kTemp, 1)}),
                    {"FMUL R8(0), R1(0), R6(0)", "FMUL R9(0), R2(0), R4(0)", "FMUL R10(0), R0(0), R5(0)",
                     "FMAD_sat R8(0), R2(0), -R5(0), R8(0)", "FMAD_sat R9(0), R0(0), -R6(0), R9(0)",
                     "FMAD_sat R10(0), R1(0), -R4(0), R10(0)"}},
        ProgramCase{"CrsIgnoresTheSourceSwizzles",
                    dx9(kqgtest::kPs20, kCrs, {dx9Dst(kTemp, 2, 0x7), dx9Src(kTemp, 0, 0x1B), dx9Src(kTemp, 1, 0x55)}),
                    kCrossIntoR2},
        // dst r0.xw, r1, r2: 1.0 into x, r2.w into w.
        ProgramCase{"DstWritesOnlyTheMaskedChannels",
                    dx9(kqgtest::kVs20, kDst, {dx9Dst(kTemp, 0, 0x9), dx9Src(kTemp, 1), dx9Src(kTemp, 2)}),
                    {"MOVIMM R0(0), 0x3F800000", "FMOV R3(0), R11(0)"}},
        // dst r0, r1.wzyx, r2.wzyx: (1, r1.z * r2.z, r1.y, r2.x).
        ProgramCase{"DstReadsTheSelectedComponents",
                    dx9(kqgtest::kVs20, kDst, {dx9Dst(kTemp, 0), dx9Src(kTemp, 1, 0x1B), dx9Src(kTemp, 2, 0x1B)}),
                    {"MOVIMM R0(0), 0x3F800000", "FMUL R1(0), R6(0), R10(0)", "FMOV R2(0), R5(0)",
                     "FMOV R3(0), R8(0)"}},
        // swz r0, r1 with the lane controls x, -y, 0, 1: multiplier selectors z, y, x, x and
        // addend selectors x, x, x, z of c0 (0, -1, 1).
        ProgramCase{"SwzIsAMultiplyAddWithC0",
                    dx9(kqgtest::kVs20, kSwz, {dx9Dst(kTemp, 0), dx9Src(kTemp, 1), 0x05041100}),
                    {"FMAD R0(0), R4(0), c0[2], c0[0]", "FMAD R1(0), R5(0), c0[1], c0[0]",
                     "FMAD R2(0), R4(0), c0[0], c0[0]", "FMAD R3(0), R4(0), c0[0], c0[2]"}},
        // bem r3.xy, r1, r2: the matrix of destination 3 in c229 (element 5 of constant
        // group 14), r3.xy = r1.xy + r2.x * M.xy + r2.y * M.zw; then r0 leaves as colour.
        ProgramCase{"BemReadsTheMatrixOfItsDestination",
                    dx9(kqgtest::kPs14, kBem, {dx9Dst(kTemp, 3, 0x3), dx9Src(kTemp, 1), dx9Src(kTemp, 2)}),
                    {"FMUL R16396(0), R8(0), c57349[0]", "FMUL R16397(0), R8(0), c57349[1]",
                     "FMAD R16396(0), R9(0), c57349[2], R16396(0)", "FMAD R16397(0), R9(0), c57349[3], R16397(0)",
                     "FADD R12(0), R16396(0), R4(0)", "FADD R13(0), R16397(0), R5(0)", "FMOV R815104(0), R0(0)",
                     "FMOV R815105(0), R1(0)", "FMOV R815106(0), R2(0)", "FMOV R815107(0), R3(0)",
                     "(P6144) EMITALPHA R815107(0), 0x00000031", "FMOV_sat R815104(0), R815104(0)",
                     "FMOV_sat R815105(0), R815105(0)", "FMOV_sat R815106(0), R815106(0)",
                     "FMOV_sat R815107(0), R815107(0)", "(P6144) EMITCLR.4 R815104(0), 0x00000011"}}),
    kqgtest::caseName);

class VectorConstructionWorkerTest : public kqgtest::WorkerTest {};

// mix r0.xy, r1, r2, r3 = r1 + (r2 - r1) * r3.
TEST_F(VectorConstructionWorkerTest, Mix) {
    setUpRecord(kqgtest::PS40);
    INSTR_DESCRIPTOR* pMix = instruction(kMix, 0x3, 3);
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) { return scmMixWorker_exc(c, pMix, m); }), 1);
    EXPECT_EQ(emitted(), (Lines{"FADD R16396(0), -R4(0), R8(0)", "FADD R16397(0), -R5(0), R9(0)",
                                "FMUL R16400(0), R16396(0), R12(0)", "FMUL R16401(0), R16397(0), R13(0)",
                                "FADD R0(0), R4(0), R16400(0)", "FADD R1(0), R5(0), R16401(0)"}));
}

// sstep r0.x, r1, r2, r3: the smoothstep recipe over four channels of temporaries, then the
// written channel; the D3D10 loop code generator is off afterwards.
TEST_F(VectorConstructionWorkerTest, SStepClearsTheLoopCodeGenerator) {
    constexpr uint64_t kLoopCodeGeneration = 1ull << 19;
    setUpRecord(kqgtest::PS40);
    info()->passMask |= kLoopCodeGeneration;
    INSTR_DESCRIPTOR* pSStep = instruction(kSStep, 0x1, 3);
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) { return scmSStepWorker_exc(c, pSStep, m); }), 1);
    EXPECT_EQ(emitted(),
              (Lines{"FADD R16396(0), -R4(0), R8(0)", "FADD R16397(0), -R5(0), R9(0)", "FADD R16398(0), -R6(0), R10(0)",
                     "FADD R16399(0), -R7(0), R11(0)", "FADD R16400(0), -R4(0), R12(0)", "FADD R16401(0), -R5(0), R13(0)",
                     "FADD R16402(0), -R6(0), R14(0)", "FADD R16403(0), -R7(0), R15(0)",
                     "RCP R16412(0), R16396(0)", "RCP R16413(0), R16397(0)", "RCP R16414(0), R16398(0)",
                     "RCP R16415(0), R16399(0)", "FMUL R16396(0), R16400(0), R16412(0)",
                     "FMUL R16397(0), R16401(0), R16413(0)", "FMUL R16398(0), R16402(0), R16414(0)",
                     "FMUL R16399(0), R16403(0), R16415(0)",
                     "CLAMP R16400(0), R16396(0), 0x3F800000", "CLAMP R16401(0), R16397(0), 0x3F800000",
                     "CLAMP R16402(0), R16398(0), 0x3F800000", "CLAMP R16403(0), R16399(0), 0x3F800000",
                     "MOVIMM R16404(0), 0xC0000000", "MOVIMM R16405(0), 0xC0000000", "MOVIMM R16406(0), 0xC0000000",
                     "MOVIMM R16407(0), 0xC0000000", "MOVIMM R16408(0), 0x40400000", "MOVIMM R16409(0), 0x40400000",
                     "MOVIMM R16410(0), 0x40400000", "MOVIMM R16411(0), 0x40400000",
                     "FMAD R16396(0), R16400(0), R16404(0), R16408(0)", "FMAD R16397(0), R16401(0), R16405(0), R16409(0)",
                     "FMAD R16398(0), R16402(0), R16406(0), R16410(0)", "FMAD R16399(0), R16403(0), R16407(0), R16411(0)",
                     "FMUL R16396(0), R16396(0), R16400(0)", "FMUL R16397(0), R16397(0), R16401(0)",
                     "FMUL R16398(0), R16398(0), R16402(0)", "FMUL R16399(0), R16399(0), R16403(0)",
                     "FMUL R0(0), R16396(0), R16400(0)"}));
    EXPECT_EQ(info()->passMask & kLoopCodeGeneration, 0u);
}

}  // namespace

}  // namespace vector_construction_test
