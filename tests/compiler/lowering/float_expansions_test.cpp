// The float arithmetic expansions: lrp, the dot products, dph, the normalisations and the
// matrix products, against the MIR that small D3D9 programs lower to, written out as text.
#include <gtest/gtest.h>

#include <string>

#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/lowering/float_expansions.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/shader_versions.h"
#include "compiler/support/token_builder.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace float_expansions_test {

namespace {

using kqgtest::dx9Dst;
using kqgtest::dx9Src;
using kqgtest::Lines;
using kqgtest::ProgramCase;
using kqgtest::Words;

constexpr uint32_t kVs2x = 0xFFFE0201;

// D3D9 register types, the saturate result modifier, token opcodes.
using kqgtest::d3d9::kTemp;
using kqgtest::d3d9::kInput;
using kqgtest::d3d9::kConst;
using kqgtest::d3d9::kPredicate;
using kqgtest::d3d9::kSat;
enum : uint32_t { kDp3 = 8, kDp4 = 9, kLrp = 18, kM4x4 = 20, kM3x2 = 24, kNrm = 36, kDp2Add = 90 };

Words dx9(uint32_t version, uint32_t opcode, std::initializer_list<uint32_t> operands, uint32_t flags = 0) {
    kqgtest::Dx9Program p(version);
    p.add(opcode, operands, flags);
    return p.tokens();
}

class FloatExpansionTest : public kqgtest::GoldenLoweringTest {};

TEST_P(FloatExpansionTest, LowersAsGiven) { expectGolden(); }

constexpr uint64_t kChainedDotProduct = 1ull << 33;

INSTANTIATE_TEST_SUITE_P(
    Programs, FloatExpansionTest,
    ::testing::Values(
        // dp4 r0, r1, r2 with saturate: the sum in r0.x, saturated by its last FMAD, then
        // moved into y, z and w.
        ProgramCase{"Dp4BuildsItsSumInTheFirstChannel",
                    dx9(kqgtest::kPs20, kDp4, {dx9Dst(kTemp, 0, 0xF, kSat), dx9Src(kTemp, 1), dx9Src(kTemp, 2)}),
                    {"FMUL R0(0), R4(0), R8(0)", "FMAD R0(0), R5(0), R9(0), R0(0)",
                     "FMAD R0(0), R6(0), R10(0), R0(0)", "FMAD_sat R0(0), R7(0), R11(0), R0(0)", "FMOV R1(0), R0(0)",
                     "FMOV R2(0), R0(0)", "FMOV R3(0), R0(0)"}},
        // dp3 r0, r0, c1: the destination is read; the sum goes to a temporary first.
        ProgramCase{"Dp3OntoItsSourceSumsInATemporary",
                    dx9(kqgtest::kVs20, kDp3, {dx9Dst(kTemp, 0), dx9Src(kTemp, 0), dx9Src(kConst, 1)}),
                    {"FMUL R16384(0), R0(0), c1[0]", "FMAD R16384(0), R1(0), c1[1], R16384(0)",
                     "FMAD R16384(0), R2(0), c1[2], R16384(0)", "FMOV R0(0), R16384(0)", "FMOV R1(0), R16384(0)",
                     "FMOV R2(0), R16384(0)", "FMOV R3(0), R16384(0)"}},
        // dp3 r0, r1.yzxw, r1.yzxw: r1 moved once, read as both sources.
        ProgramCase{"Dp3OfOneSwizzledSourceMovesItOnce",
                    dx9(kqgtest::kVs20, kDp3, {dx9Dst(kTemp, 0, 0x7), dx9Src(kTemp, 1, 0xC9), dx9Src(kTemp, 1, 0xC9)}),
                    {"FMOV R16384(0), R5(0)", "FMOV R16385(0), R6(0)", "FMOV R16386(0), R4(0)",
                     "FMUL R0(0), R16384(0), R16384(0)", "FMAD R0(0), R16385(0), R16385(0), R0(0)",
                     "FMAD R0(0), R16386(0), R16386(0), R0(0)", "FMOV R1(0), R0(0)", "FMOV R2(0), R0(0)"}},
        // (p0.x) dp4 r0.xy, r1, r2: the sum unpredicated in a temporary, the moves predicated.
        ProgramCase{"PredicatedDp4WritesThroughPredicatedMoves",
                    dx9(kVs2x, kDp4,
                        {dx9Dst(kTemp, 0, 0x3), dx9Src(kPredicate, 0, 0x00), dx9Src(kTemp, 1), dx9Src(kTemp, 2)},
                        kqgtest::kDx9Predicated),
                    {"FMUL R16384(0), R4(0), R8(0)", "FMAD R16384(0), R5(0), R9(0), R16384(0)",
                     "FMAD R16384(0), R6(0), R10(0), R16384(0)", "FMAD R16384(0), R7(0), R11(0), R16384(0)",
                     "(P4096) FMOV R0(0), R16384(0)", "(P4096) FMOV R1(0), R16384(0)"}},
        // dp2add r0.y, r1, r2, r3.x: no x written, so the sum is built in a temporary.
        ProgramCase{"Dp2AddWithoutXSumsInATemporary",
                    dx9(kqgtest::kPs20, kDp2Add,
                        {dx9Dst(kTemp, 0, 0x2), dx9Src(kTemp, 1), dx9Src(kTemp, 2), dx9Src(kTemp, 3, 0x00)}),
                    {"FMUL R16396(0), R4(0), R8(0)", "FMAD R16396(0), R5(0), R9(0), R16396(0)",
                     "FADD R16396(0), R16396(0), R12(0)", "FMOV R1(0), R16396(0)"}},
        ProgramCase{"Dp2AddIntoX",
                    dx9(kqgtest::kPs20, kDp2Add,
                        {dx9Dst(kTemp, 0, 0x1), dx9Src(kTemp, 1), dx9Src(kTemp, 2), dx9Src(kTemp, 3, 0x00)}),
                    {"FMUL R0(0), R4(0), R8(0)", "FMAD R0(0), R5(0), R9(0), R0(0)", "FADD R0(0), R0(0), R12(0)"}},
        // With the chained form, dp3 is one FMAC repeated over three components.
        ProgramCase{"ChainedDp3IsOneFmac",
                    dx9(kqgtest::kVs20, kDp3, {dx9Dst(kTemp, 0, 0x3), dx9Src(kTemp, 1), dx9Src(kTemp, 2)}),
                    {"FMAC.3 R0(0), R4(0), R8(0)", "FMOV R1(0), R0(0)"}, kChainedDotProduct},
        // lrp r0, r1, r2, r3 = r1 * (r2 - r3) + r3.
        ProgramCase{"Lrp", dx9(kqgtest::kPs20, kLrp, {dx9Dst(kTemp, 0, 0x1), dx9Src(kTemp, 1), dx9Src(kTemp, 2), dx9Src(kTemp, 3)}),
                    {"FADD R16396(0), -R12(0), R8(0)", "FMAD R0(0), R16396(0), R4(0), R12(0)"}},
        // m3x2 r0, v0, c4: two dp3 of v0 with c4 and c5, into r0.x and r0.y.
        ProgramCase{"M3x2ReadsConsecutiveRows",
                    dx9(kqgtest::kVs20, kM3x2, {dx9Dst(kTemp, 0, 0x3), dx9Src(kInput, 0), dx9Src(kConst, 4)}),
                    {"ILD.3 R16384(0), V0(0), 0x00001000", "FMUL R0(0), R16384(0), c4[0]",
                     "FMAD R0(0), R16385(0), c4[1], R0(0)", "FMAD R0(0), R16386(0), c4[2], R0(0)",
                     "FMUL R1(0), R16384(0), c5[0]", "FMAD R1(0), R16385(0), c5[1], R1(0)",
                     "FMAD R1(0), R16386(0), c5[2], R1(0)"}},
        // m4x4 r1.xy, r1, c0: built in a temporary, moved with the write mask.
        ProgramCase{"M4x4OntoItsSourceMovesFromATemporary",
                    dx9(kqgtest::kVs20, kM4x4, {dx9Dst(kTemp, 1, 0x3), dx9Src(kTemp, 1), dx9Src(kConst, 0)}),
                    {"FMUL R16384(0), R4(0), c0[0]", "FMAD R16384(0), R5(0), c0[1], R16384(0)",
                     "FMAD R16384(0), R6(0), c0[2], R16384(0)", "FMAD R16384(0), R7(0), c0[3], R16384(0)",
                     "FMUL R16385(0), R4(0), c1[0]", "FMAD R16385(0), R5(0), c1[1], R16385(0)",
                     "FMAD R16385(0), R6(0), c1[2], R16385(0)", "FMAD R16385(0), R7(0), c1[3], R16385(0)",
                     "FMUL R16386(0), R4(0), c2[0]", "FMAD R16386(0), R5(0), c2[1], R16386(0)",
                     "FMAD R16386(0), R6(0), c2[2], R16386(0)", "FMAD R16386(0), R7(0), c2[3], R16386(0)",
                     "FMUL R16387(0), R4(0), c3[0]", "FMAD R16387(0), R5(0), c3[1], R16387(0)",
                     "FMAD R16387(0), R6(0), c3[2], R16387(0)", "FMAD R16387(0), R7(0), c3[3], R16387(0)",
                     "FMOV R4(0), R16384(0)", "FMOV R5(0), R16385(0)"}},
        // nrm r0.xy, r1: dot3 into a.x, D3D9 rsq of it, then r1 * a.x into x and y.
        ProgramCase{"NrmWritesTheMaskedChannels",
                    dx9(kqgtest::kVs20, kNrm, {dx9Dst(kTemp, 0, 0x3), dx9Src(kTemp, 1)}), {"FMUL R16384(0), R4(0), R4(0)",
                        "FMAD R16384(0), R5(0), R5(0), R16384(0)", "FMAD R16384(0), R6(0), R6(0), R16384(0)",
                        "RSQ R16388(0), |R16384(0)|", "FMOV R16384(0), R16388(0)", "FMUL R0(0), R4(0), R16384(0)",
                        "FMUL R1(0), R5(0), R16384(0)"}}),
    kqgtest::caseName);

class FloatExpansionWorkerTest : public kqgtest::WorkerTest {};

// nrm3 writes only the written channels among x, y and z; dph adds s1.w to the dot3.
TEST_F(FloatExpansionWorkerTest, Nrm3AndDph) {
    setUpRecord(kqgtest::PS40);
    INSTR_DESCRIPTOR* pNrm3 = instruction(652, 0xA, 1);
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) { return scmNrm3Worker_exc(c, pNrm3, m); }), 1);
    EXPECT_EQ(emitted(), (Lines{"FMUL R16396(0), R4(0), R4(0)", "FMAD R16396(0), R5(0), R5(0), R16396(0)",
                           "FMAD R16396(0), R6(0), R6(0), R16396(0)", "RSQ R16396(0), R16396(0)",
                           "FMUL R1(0), R5(0), R16396(0)"}));
    INSTR_DESCRIPTOR* pDph = instruction(102, 0x1, 2);
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) { return scmDphWorker_exc(c, pDph, m); }), 1);
    EXPECT_EQ(emitted(), (Lines{"FMUL R16400(0), R4(0), R8(0)", "FMAD R16400(0), R5(0), R9(0), R16400(0)",
                           "FMAD R16400(0), R6(0), R10(0), R16400(0)", "FMOV R16401(0), R16400(0)",
                           "FMOV R16402(0), R16400(0)", "FMOV R16403(0), R16400(0)", "FADD R0(0), R16400(0), R11(0)"}));
}

}  // namespace

}  // namespace float_expansions_test
