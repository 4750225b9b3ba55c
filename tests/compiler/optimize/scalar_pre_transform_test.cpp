/*
 * Checks scmPreTransformForScalarOpt_exc, which expands nrm into dp3, rsq and mul and turns sub
 * into add with a negated source. The tests build a small HIR program with op, close it with
 * oneRoutine, run the pass, then compare the listing, the instruction records or the values the
 * program computes. A run for reference has to come before the pass, because the pass edits the
 * same program in place. Further tests cover the shaders and operands it leaves alone, the block
 * and routine bounds, the flags on pixel inputs, and failing allocations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/optimize/scm_hir_optimize_exc.h"
#include "compiler/support/counting_allocator.h"
#include "compiler/support/hir_pass_fixture.h"
#include "compiler/support/ir_invariants.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace scalar_pre_transform_test {

namespace {

using kqgtest::HirOperand;
using kqgtest::HirOutputs;
using kqgtest::Lanes;
using kqgtest::temp;
using kqgtest::wholeRegister;

// The upper half tells vertex (0xFFFE) from pixel (0xFFFF) shaders, and the next byte is the major
// version, so 0xFFFE0300 is vertex shader 3.0.
constexpr uint32_t kVertex30 = 0xFFFE0300;
constexpr uint32_t kVertex40 = 0xFFFE0400;
constexpr uint32_t kPixel20 = 0xFFFF0200;
constexpr uint32_t kPixel30 = 0xFFFF0300;
constexpr uint32_t kAdd = 2;
constexpr uint32_t kSub = 3;
constexpr uint32_t kRsq = 7;
constexpr uint32_t kNrm = 36;
// Source modifier codes. The listings print the first as a leading minus and the second as the
// suffix _dz.
constexpr uint32_t kNegate = 1;
constexpr uint32_t kDivideByZ = 9;
// Stands for "no negated counterpart" in the modifier table; it lies above the largest code tested
// there, 0x7FFFFFFF.
constexpr uint32_t kNone = ~0u;

// The dp3, rsq and mul of an expanded nrm round differently from the evaluator's nrm, by a
// few units in the last place of a float.
constexpr double kNrmRelativeTolerance = 1.0 / (1 << 20);

HirOperand reg(uint32_t n, uint32_t modifier = 0) {
    HirOperand o = wholeRegister(SCM_HIR_TEMP, n);
    o.modifier = modifier;
    return o;
}

// The output registers of vertex shaders 3.0.
kqgtest::HirTarget output(uint32_t n) { return {SCM_HIR_TEXCOORD_OUTPUT, n, 0xF}; }

HirOperand input(uint32_t n) { return wholeRegister(SCM_HIR_INPUT, n); }

float asFloat(uint32_t bits) {
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

::testing::AssertionResult sameWithin(const HirOutputs& before, const HirOutputs& after, double tolerance) {
    // With equal sizes it is enough to look up each output of one side in the other.
    if (before.size() != after.size()) {
        return ::testing::AssertionFailure() << "different outputs written";
    }
    for (const auto& [n, lanes] : before) {
        const Lanes& other = after.at(n);
        for (uint32_t c = 0; c < 4; ++c) {
            const double a = asFloat(lanes[c]);
            const double b = asFloat(other[c]);
            // The tolerance scales with the earlier value, so an earlier 0 must stay exactly 0.
            // With kNrmRelativeTolerance a value of 1.0 may move by about 9.5e-7, eight units in
            // the last place.
            if (std::fabs(a - b) > tolerance * std::fabs(a)) {
                return ::testing::AssertionFailure() << "o" << n << " lane " << c << ": " << a << " then " << b;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

class ScalarPreTransformTest : public kqgtest::HirPassTest {
protected:
    // Begins a new program, so a test can build several in a loop. Only the allocation test passes
    // its own estimate.
    void start(uint32_t version, uint32_t hirEstimate = 64) {
        restart(hirEstimate);
        info()->shaderVersion = version;
    }

    ROUTINE_EXC& routine() { return info()->programInfo->routines[0]; }

    // Uses EXPECT because gtest's ASSERT macros need a function returning void; a failed pass
    // therefore still yields a listing to compare.
    std::string transformed() {
        EXPECT_EQ(scmPreTransformForScalarOpt_exc(info()), SCM_STATUS_SUCCESS);
        EXPECT_TRUE(kqgtest::hirInvariantsHold(info()));
        return listing();
    }

    // A run with the registers given set to varied values.
    HirOutputs run(const std::vector<std::pair<uint32_t, uint32_t>>& registers) {
        static constexpr float kValues[] = {0.25f, -3.0f, 7.5f, 1.0f, 1e-3f, 2.0f, -0.125f, 5.0f, -9.5f, 0.75f, 3.0f, 1.5f};
        kqgtest::HirRegisters others;
        uint32_t k = 0;
        for (const auto& key : registers) {
            Lanes& lanes = others[key];
            for (uint32_t& lane : lanes) {
                // k runs on across registers, so the first gets 0.25, -3, 7.5, 1 and the second
                // 1e-3, 2, -0.125, 5; a fourth would repeat the first. The same register list
                // gives the same values on each call, which makes two runs comparable.
                lane = kqgtest::floatBits(kValues[k++ % std::size(kValues)]);
            }
        }
        HirOutputs outputs;
        EXPECT_TRUE(runOutputs({}, &outputs, others));
        return outputs;
    }
};

TEST_F(ScalarPreTransformTest, NormalisationBecomesDotProductReciprocalRootAndProduct) {
    start(kVertex30);
    op(kNrm, temp(0, 0x7), {reg(1)});
    op(kNrm, output(0), {reg(1, kNegate)});
    op(kNrm, output(1), {reg(0)});
    oneRoutine();
    const HirOutputs before = run({{SCM_HIR_TEMP, 1}});
    // Each nrm takes its own new temporary, from r4096 up. The write mask and the negation go to
    // the mul alone, as a sign cancels in a dot product with itself. With r1 = (0.25, -3, 7.5, 1)
    // the dp3 gives 65.3125 and r0.xyz becomes about (0.031, -0.371, 0.928).
    EXPECT_EQ(transformed(),
              "dp3 r4096.x, r1, r1\n"
              "rsq r4096.x, r4096.x\n"
              "mul r0.xyz, r1, r4096.x\n"
              "dp3 r4097.x, r1, r1\n"
              "rsq r4097.x, r4097.x\n"
              "mul o0, -r1, r4097.x\n"
              "dp3 r4098.x, r0, r0\n"
              "rsq r4098.x, r4098.x\n"
              "mul o1, r0, r4098.x\n");
    EXPECT_TRUE(sameWithin(before, run({{SCM_HIR_TEMP, 1}}), kNrmRelativeTolerance));
}

// Each modifier of the subtrahend, and the add that takes its place: none where no
// modifier expresses the negation (divide by z or w, not, the out-of-range code).
TEST_F(ScalarPreTransformTest, SubtractionBecomesAdditionOfTheNegatedSource) {
    // Pairs of modifier and negated modifier. The mapping is its own inverse: 6 gives 14 and 14
    // gives 6.
    const std::vector<std::pair<uint32_t, uint32_t>> cases = {
        {0, 1},   {1, 0},   {2, 3},   {3, 2},   {4, 5},   {5, 4},          {6, 14},         {7, 8},
        {8, 7},   {9, kNone}, {10, kNone}, {11, 12}, {12, 11}, {13, kNone}, {14, 6}, {0x7FFFFFFF, kNone}};
    for (const auto& [modifier, negated] : cases) {
        start(kVertex30);
        INSTR_DESCRIPTOR* p = op(kSub, output(0), {reg(1), reg(2, modifier)});
        oneRoutine();
        ASSERT_EQ(scmPreTransformForScalarOpt_exc(info()), SCM_STATUS_SUCCESS);
        // The sub is rewritten in place, so the pointer from op still reaches it after the pass.
        EXPECT_EQ(p->opcode, negated == kNone ? kSub : kAdd) << "modifier " << modifier;
        EXPECT_EQ(p->src[1].srcModifier, negated == kNone ? modifier : negated) << "modifier " << modifier;
    }
}

TEST_F(ScalarPreTransformTest, SubtractionsComputeWhatTheyDid) {
    start(kVertex30);
    op(kSub, output(0), {reg(1), reg(2, kNegate)});
    op(kSub, output(1), {reg(1), reg(2)});
    op(kSub, output(2), {reg(2), reg(1, kDivideByZ)});
    oneRoutine();
    const HirOutputs before = run({{SCM_HIR_TEMP, 1}, {SCM_HIR_TEMP, 2}});
    EXPECT_EQ(transformed(),
              "add o0, r1, r2\n"
              "add o1, r1, -r2\n"
              "sub o2, r2, r1_dz\n");
    // Exact equality holds here, unlike for nrm, because a - b and a + (-b) round alike.
    EXPECT_EQ(before, run({{SCM_HIR_TEMP, 1}, {SCM_HIR_TEMP, 2}}));
}

// From major version 4 on, and for a relatively addressed nrm, the HIR stays as it is.
TEST_F(ScalarPreTransformTest, LaterShadersAndRelativeNormalisationsStay) {
    for (const bool relative : {false, true}) {
        // The relative case keeps version 3.0, so that only the addressing can hold the nrm back.
        start(relative ? kVertex30 : kVertex40);
        INSTR_DESCRIPTOR* p = op(kNrm, output(0), {reg(1)});
        op(kSub, output(1), {reg(1), reg(2)});
        if (relative) {
            p->src[0].addrFlags = SCM_SRC_REL_INDEX | SCM_SRC_REL_COMPANION;
            kqgtest::HirList::src(p, scmHirIndexSlot(0), SCM_HIR_TEMP, 3);
            // The index register r3 has a slot of its own, and clearing the slot's bit keeps it
            // from counting as an ordinary source.
            p->instFlags &= ~scmHirHasSrc(scmHirIndexSlot(0));
        }
        oneRoutine();
        const std::string listed = listing();
        EXPECT_EQ(scmPreTransformForScalarOpt_exc(info()), SCM_STATUS_SUCCESS);
        EXPECT_EQ(p->opcode, kNrm);
        // In the 3.0 program the plain sub may still become an add, so only the 4.0 listing has to
        // match as a whole.
        if (!relative) {
            EXPECT_EQ(listing(), listed);
        }
    }
}

// The dot product and the scaling of a normalised pixel-shader input carry the input for
// the perspective division; other sources and other stages carry nothing.
TEST_F(ScalarPreTransformTest, NormalisedPixelInputsAreMarked) {
    struct Case {
        uint32_t version;
        HirOperand source;
        bool marked;
    };
    // Only the first row is both a pixel shader and an input register; each other row breaks one
    // of these conditions.
    const Case cases[] = {{kPixel30, input(2), true},
                          {kPixel30, reg(2), false},
                          {kVertex30, input(2), false},
                          {kPixel20, wholeRegister(SCM_HIR_TEXTURE, 1), false}};
    for (const Case& c : cases) {
        start(c.version);
        INSTR_DESCRIPTOR* pMul = op(kNrm, output(0), {c.source});
        oneRoutine();
        ASSERT_EQ(scmPreTransformForScalarOpt_exc(info()), SCM_STATUS_SUCCESS);
        // The nrm's own record becomes the mul, and the two new instructions stand before it, so
        // the dp3 is found two steps back.
        INSTR_DESCRIPTOR* pRsq = pMul->prev;
        INSTR_DESCRIPTOR* pDp3 = pRsq->prev;
        ASSERT_EQ(pRsq->opcode, kRsq);
        for (const INSTR_DESCRIPTOR* p : {pDp3, pMul}) {
            EXPECT_EQ((p->hirFlags & SCM_HIRF_RHW_REMOVABLE) != 0, c.marked) << std::hex << c.version;
            if (c.marked) {
                // The flag field carries the number of the input register, here v2.
                EXPECT_EQ((p->hirFlags & SCM_HIRF_RHW_INPUT_MASK) >> SCM_HIRF_RHW_INPUT_SHIFT, 2u);
            }
        }
        // The rsq reads the dot product and not the input, so it carries no mark.
        EXPECT_EQ(pRsq->hirFlags & SCM_HIRF_RHW_REMOVABLE, 0u);
    }
}

// An nrm opening its block and the routine leaves both to the dot product before it.
TEST_F(ScalarPreTransformTest, TheDotProductOpensTheBlockAndTheRoutine) {
    start(kVertex30);
    INSTR_DESCRIPTOR* pFirst = op(kNrm, temp(0), {reg(1)});
    INSTR_DESCRIPTOR* pSecond = op(kNrm, output(0), {reg(0)});
    // Naming pSecond starts a second block there, which gives one nrm at the head of the routine
    // and one at the head of a later block.
    oneRoutine({pSecond});
    ASSERT_EQ(scmPreTransformForScalarOpt_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(kqgtest::hirInvariantsHold(info()));
    EXPECT_EQ(routine().firstHir, info()->hirHead);
    EXPECT_EQ(routine().blocks[SCM_BLOCK_FIRST_REAL].firstHir, pFirst->prev->prev);
    EXPECT_EQ(routine().blocks[SCM_BLOCK_FIRST_REAL + 1].firstHir, pSecond->prev->prev);
    // The end of the block does not move, since the mul keeps the record of the nrm.
    EXPECT_EQ(routine().blocks[SCM_BLOCK_FIRST_REAL].lastHir, pFirst);
    // The inserted dp3 must belong to the block it opens and not to the end of the block before.
    EXPECT_EQ(pSecond->prev->prev->blockNo, SCM_BLOCK_FIRST_REAL + 1);
}

// A failed insertion reports 0x80000002 and leaves a whole program that still computes
// what it did: the nrm it failed on stays an nrm.
TEST_F(ScalarPreTransformTest, AllocationFailuresLeaveAWholeProgram) {
    constexpr uint32_t kCount = 24;
    // Rebuilds the same program for each attempt, as a failed pass may leave some nrm already
    // expanded. The 24 nrm need 48 more instructions, well beyond the estimate of 24.
    const auto make = [&] {
        start(kVertex30, kCount);
        for (uint32_t n = 0; n < kCount; ++n) {
            op(kNrm, output(n), {reg(n % 3)});
        }
        oneRoutine();
    };
    make();
    const std::vector<std::pair<uint32_t, uint32_t>> temps = {{SCM_HIR_TEMP, 0}, {SCM_HIR_TEMP, 1}, {SCM_HIR_TEMP, 2}};
    const HirOutputs before = run(temps);
    const int status = kqgtest::failEachAllocationInTurn(
        allocator_, 8, make, [&] { return scmPreTransformForScalarOpt_exc(info()); },
        [&](uint32_t n, int failed, size_t) {
            EXPECT_EQ(failed, SCM_STATUS_OUT_OF_MEMORY) << "allocation " << n;
            EXPECT_TRUE(kqgtest::hirInvariantsHold(info())) << "allocation " << n;
            // A tolerance is needed even after a failure, because the nrm handled before it may
            // already be dp3, rsq and mul.
            EXPECT_TRUE(sameWithin(before, run(temps), kNrmRelativeTolerance)) << "allocation " << n;
        });
    EXPECT_EQ(status, SCM_STATUS_SUCCESS);
}

}  // namespace

}  // namespace scalar_pre_transform_test
