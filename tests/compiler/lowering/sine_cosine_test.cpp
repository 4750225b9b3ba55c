// sin, cos and both sincos forms against the MIR they lower to: the angle scaled by 2/pi in
// split precision, FLTFX_CC, then SIN or COS carrying the conversion's control word.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>

#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/lowering/sine_cosine.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/mir_interpreter.h"
#include "compiler/support/shader_versions.h"
#include "compiler/support/token_builder.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace sine_cosine_test {

namespace {

using kqgtest::dx10Dst;
using kqgtest::dx10Operand;
using kqgtest::dx10Src;
using kqgtest::dx9Dst;
using kqgtest::dx9Src;
using Lanes = std::array<uint32_t, 4>;
using kqgtest::Lines;
using kqgtest::ProgramCase;
using kqgtest::Words;

using kqgtest::d3d9::kTemp;
using kqgtest::d3d9::kPredicate;
constexpr uint32_t kSincos9 = 37, kSincos10 = 77, kNull10 = 13;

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

// ---- lit ------------------------------------------------------------------------------------

using kqgtest::d3d9::kInput;
using kqgtest::d3d9::kConst;
using kqgtest::d3d9::kNegate;
constexpr uint32_t kLit = 16;

Words lit(uint32_t dst, uint32_t srcType, uint32_t src, uint32_t modifier = 0) {
    kqgtest::Dx9Program p(kqgtest::kVs20);
    p.add(kLit, {dx9Dst(kTemp, dst), dx9Src(srcType, src, 0xE4, modifier)});
    return p.tokens();
}

class LitTest : public kqgtest::GoldenLoweringTest {};

TEST_P(LitTest, LowersAsGiven) { expectGolden(); }

// x and w 1.0, y and z 0.0, the exponent clamped, then y and z under the two tests (each a
// branch past the rest when it fails).
INSTANTIATE_TEST_SUITE_P(
    Programs, LitTest,
    ::testing::Values(
        // The input arrives loaded into a temporary of the instruction's own, which takes the clamp.
        ProgramCase{"InputIsClampedInItsLoadedTemporary",
                    lit(0, kInput, 0),
                    {"ILD.4 R16384(0), V0(0), 0x00001000", "MOVIMM R0(0), 0x3F800000", "MOVIMM R3(0), 0x3F800000",
                     "MOVIMM R1(0), 0x00000000", "MOVIMM R2(0), 0x00000000", "MIN R16387(0), R16387(0), 0x42FFFE01",
                     "MAX R16387(0), R16387(0), 0xC2FFFE01", "B_LE R16384(0), 0x00000000, Loc=14, Delayed Slot=0",
                     "FMOV R1(0), R16384(0)", "B_LE R16385(0), 0x00000000, Loc=14, Delayed Slot=0",
                     "LOG R16388(0), |R16385(0)|", "FMUL R16388(0), R16388(0), R16387(0)", "EXP R16388(0), R16388(0)",
                     "FMOV R2(0), R16388(0)"}},
        // A constant's w is clamped into a temporary, and the lower clamp into a second one.
        ProgramCase{"ConstantIsClampedInTemporaries",
                    lit(0, kConst, 1),
                    {"MOVIMM R0(0), 0x3F800000", "MOVIMM R3(0), 0x3F800000", "MOVIMM R1(0), 0x00000000",
                     "MOVIMM R2(0), 0x00000000", "MIN R16387(0), c1[3], 0x42FFFE01",
                     "MAX R16391(0), R16387(0), 0xC2FFFE01", "B_LE c1[0], 0x00000000, Loc=13, Delayed Slot=0",
                     "FMOV R1(0), c1[0]", "B_LE c1[1], 0x00000000, Loc=13, Delayed Slot=0", "LOG R16392(0), |c1[1]|",
                     "FMUL R16392(0), R16392(0), R16391(0)", "EXP R16392(0), R16392(0)", "FMOV R2(0), R16392(0)"}},
        // The clamped w is written back into r1.w, where later reads see it.
        ProgramCase{"TemporaryIsClampedInItsOwnRegister",
                    lit(0, kTemp, 1),
                    {"MOVIMM R0(0), 0x3F800000", "MOVIMM R3(0), 0x3F800000", "MOVIMM R1(0), 0x00000000",
                     "MOVIMM R2(0), 0x00000000", "MIN R7(0), R7(0), 0x42FFFE01", "MAX R7(0), R7(0), 0xC2FFFE01",
                     "B_LE R4(0), 0x00000000, Loc=13, Delayed Slot=0", "FMOV R1(0), R4(0)",
                     "B_LE R5(0), 0x00000000, Loc=13, Delayed Slot=0", "LOG R16384(0), |R5(0)|",
                     "FMUL R16384(0), R16384(0), R7(0)", "EXP R16384(0), R16384(0)", "FMOV R2(0), R16384(0)"}},
        // lit r1, r1: assembled in a temporary, moved into r1 at the end.
        ProgramCase{"OntoItsSourceThroughATemporary",
                    lit(1, kTemp, 1),
                    {"MOVIMM R16384(0), 0x3F800000", "MOVIMM R16387(0), 0x3F800000", "MOVIMM R16385(0), 0x00000000",
                     "MOVIMM R16386(0), 0x00000000", "MIN R7(0), R7(0), 0x42FFFE01", "MAX R7(0), R7(0), 0xC2FFFE01",
                     "B_LE R4(0), 0x00000000, Loc=13, Delayed Slot=0", "FMOV R16385(0), R4(0)",
                     "B_LE R5(0), 0x00000000, Loc=13, Delayed Slot=0", "LOG R16388(0), |R5(0)|",
                     "FMUL R16388(0), R16388(0), R7(0)", "EXP R16388(0), R16388(0)", "FMOV R16386(0), R16388(0)",
                     "FMOV R4(0), R16384(0)", "FMOV R5(0), R16385(0)", "FMOV R6(0), R16386(0)",
                     "FMOV R7(0), R16387(0)"}},
        // lit r0, -r1: the first clamp negates w; the clamped value is read as it is.
        ProgramCase{"NegationOfTheExponentAppliedOnce",
                    lit(0, kTemp, 1, kNegate),
                    {"MOVIMM R0(0), 0x3F800000", "MOVIMM R3(0), 0x3F800000", "MOVIMM R1(0), 0x00000000",
                     "MOVIMM R2(0), 0x00000000", "MIN R7(0), -R7(0), 0x42FFFE01", "MAX R7(0), R7(0), 0xC2FFFE01",
                     "B_LE -R4(0), 0x00000000, Loc=13, Delayed Slot=0", "FMOV R1(0), -R4(0)",
                     "B_LE -R5(0), 0x00000000, Loc=13, Delayed Slot=0", "LOG R16384(0), |R5(0)|",
                     "FMUL R16384(0), R16384(0), R7(0)", "EXP R16384(0), R16384(0)", "FMOV R2(0), R16384(0)"}}),
    kqgtest::caseName);

// lit r0, r1 run under both forms (the second form's row, 109, in place of the first's):
// with s.x = 0 the first form leaves y and z at 0.0, the second computes them.
class LitRunTest : public kqgtest::LoweringTest {
protected:
    Lanes run(uint32_t opcode, const Lanes& s) {
        EXPECT_EQ(prepare(lit(0, kTemp, 1)), SCM_STATUS_SUCCESS);
        const_cast<INSTR_DESCRIPTOR*>(decoding().instructions().at(0))->opcode = opcode;
        EXPECT_EQ(generate(), SCM_STATUS_SUCCESS);
        kqgtest::MirInterpreter interpreter;
        for (uint32_t c = 0; c < 4; ++c) {
            interpreter.set(0, c, 0);
            interpreter.set(0, 4 + c, s[c]);
        }
        EXPECT_TRUE(interpreter.run(program()->routines[0].firstMir, program()->routines[0].lastMir));
        return {interpreter.get(0, 0), interpreter.get(0, 1), interpreter.get(0, 2), interpreter.get(0, 3)};
    }
};

constexpr uint32_t kOne = 0x3F800000, kHalf = 0x3F000000, kTwo = 0x40000000, kThree = 0x40400000;
constexpr uint32_t kEight = 0x41000000, kFirstForm = kLit, kSecondForm = 109;

TEST_F(LitRunTest, AZeroXLeavesYAndZUnderTheFirstFormOnly) {
    EXPECT_EQ(run(kFirstForm, {0, kTwo, 0, kThree}), (Lanes{kOne, 0, 0, kOne}));
    EXPECT_EQ(run(kSecondForm, {0, kTwo, 0, kThree}), (Lanes{kOne, 0, kEight, kOne}));
    EXPECT_EQ(run(kFirstForm, {kHalf, kTwo, 0, kThree}), (Lanes{kOne, kHalf, kEight, kOne}));
    EXPECT_EQ(run(kSecondForm, {kHalf, kTwo, 0, kThree}), (Lanes{kOne, kHalf, kEight, kOne}));
    // An exponent beyond the bound is clamped: 2^200 becomes 2^127.996101, which is finite.
    const uint32_t z = run(kFirstForm, {kHalf, kTwo, 0, 0x43480000})[2];
    EXPECT_TRUE(std::isfinite(std::bit_cast<float>(z))) << std::hex << z;
}

}  // namespace

}  // namespace sine_cosine_test
