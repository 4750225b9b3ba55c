#include "compiler/optimize/induction_variables.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "compiler/optimize/strength_reduction.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/optimiser_harness.h"

namespace {

constexpr uint64_t kStrengthReductionBit = uint64_t{1} << 22;
constexpr uint64_t kLoopSplitBit = uint64_t{1} << 45;
constexpr uint64_t kLoopCounterBit = uint64_t{1} << 53;
// Every pass but the loop split and the loop-counter conversion: the induction-variable
// step reduces and replaces.
constexpr uint64_t kLoopPasses = ~uint64_t{0} & ~(kLoopSplitBit | kLoopCounterBit);

// The corpus around the step "induction variables": what the MIR computes stays, up to
// signed zeros.
class InductionVariableCorpusTest : public kqgtest::CompilerTest {
protected:
    kqgtest::CorpusSweep sweep(uint64_t mask) {
        context_.passMask = mask;
        const kqgtest::CorpusSweep totals =
            kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow("induction variables"), 5);
        std::printf("mask %llx: %u shaders reach the step, %u compared, %u MIR instructions more, %u rewritten\n",
                    static_cast<unsigned long long>(mask), totals.reached, totals.compared, totals.mirMore,
                    totals.mirRewritten);
        return totals;
    }
};

TEST_F(InductionVariableCorpusTest, ReducedLoopsComputeTheSameAcrossTheStep) {
    const kqgtest::CorpusSweep totals = sweep(kLoopPasses);
    EXPECT_GT(totals.compared, 0u);
    EXPECT_GT(totals.mirMore, 0u) << "no loop was reduced";
}

// With the loop-counter conversion's bit the step builds the IV set and changes nothing
// but the IV marks; without strength reduction no reduced IV exists, so that no loop test
// is replaced either: both rewrite the same instructions (their marks).
TEST_F(InductionVariableCorpusTest, TheLoopCounterBitBuildsTheSetAlone) {
    const kqgtest::CorpusSweep setAlone = sweep(~uint64_t{0});
    const kqgtest::CorpusSweep unreduced = sweep(kLoopPasses & ~kStrengthReductionBit);
    for (const kqgtest::CorpusSweep& totals : {setAlone, unreduced}) {
        EXPECT_GT(totals.compared, 0u);
        EXPECT_EQ(totals.mirMore, 0u);
        EXPECT_EQ(totals.mirFewer, 0u);
    }
    EXPECT_GT(setAlone.mirRewritten, 0u);
    EXPECT_EQ(setAlone.mirRewritten, unreduced.mirRewritten);
}

}  // namespace
