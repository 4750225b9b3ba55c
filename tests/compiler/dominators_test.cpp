/*
 * Checks dominator trees and iterated dominance frontiers, first on small hand-made flow graphs
 * with known answers, then on random ones against a reference computation. A test emits
 * instructions, links its branches, and has the blocks built before dominators are computed.
 * Blocks 0 and 1 are a routine's entry and exit, so real blocks start at 2. One test makes
 * allocations fail in turn to see that a broken build can be released completely.
 */
#include "compiler/ir/dominators.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/ssa_construction.h"
#include "compiler/support/flow_fixture.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/random_mir.h"
#include "compiler/support/ssa_reference.h"

namespace {

using kqgtest::dominatorsMatchReference;
using kqgtest::IrProgram;
using kqgtest::kCompareAlways;
using kqgtest::kCompareEqual;
using kqgtest::kCompareNever;
using Blocks = std::vector<uint32_t>;

class DominatorsTest : public kqgtest::FlowProgramTest {
protected:
    // The tree and the iterated frontiers of routine 0, kept until the teardown releases them.
    void dominators() {
        // The order matters: the graph state must exist before the tree is built, and the
        // frontiers are derived from the tree.
        scmInitSSAGraph_exc(info());
        ASSERT_EQ(scmBuildDominatorTree_exc(info(), 0), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmComputeDomFrontSet_exc(info(), 0), SCM_STATUS_SUCCESS);
    }

    BASIC_BLOCK& block(uint32_t b) { return program()->routines[0].blocks[b]; }

    // Returns the children in list order, which the tests compare as it stands.
    Blocks children(uint32_t b) {
        Blocks out;
        for (const DOM_TREE_NODE_EXC* p = block(b).dominatorChildren; p != nullptr; p = p->next) {
            out.push_back(p->block);
        }
        return out;
    }

    Blocks frontier(uint32_t b) {
        Blocks out;
        // blockCount leaves out the entry and the exit, hence the 2. The set packs 32 blocks into
        // a word: block 37 is bit 5 of word 1.
        for (uint32_t i = 0; i < program()->routines[0].blockCount + 2; ++i) {
            if ((block(b).dominanceFrontier[i / 32] >> (i % 32)) & 1) {
                out.push_back(i);
            }
        }
        return out;
    }

};

// Blocks 2 (if) -> 3 (then) and 4 (else) -> 5 (join and return).
TEST_F(DominatorsTest, DiamondJoinIsInTheFrontiersOfBothArms) {
    buildIfElse();
    dominators();
    // Neither arm lies on every path to 5, so the join hangs under 2 beside the arms rather than
    // below one of them.
    for (uint32_t b : {3u, 4u, 5u}) {
        EXPECT_EQ(block(b).immediateDominator, 2u) << "block " << b;
    }
    EXPECT_EQ(children(2), (Blocks{5, 4, 3}));
    EXPECT_EQ(frontier(3), (Blocks{5}));
    EXPECT_EQ(frontier(4), (Blocks{5}));
    EXPECT_EQ(frontier(2), Blocks{});
    EXPECT_TRUE(dominatorsMatchReference(info()));
}

// Block 3 heads a loop whose body 4 jumps back to it.
TEST_F(DominatorsTest, LoopHeaderIsInItsOwnIteratedFrontier) {
    IrProgram ir(info(), 1);
    ir.mir(EU_FADD);
    MIR_INST_EXC* pHead = jump(ir, SCM_FLOW_LOOP, kCompareNever);
    ir.mir(EU_FADD);
    MIR_INST_EXC* pBack = jump(ir, SCM_FLOW_LOOP_END, kCompareAlways);
    MIR_INST_EXC* pExit = ir.mir(EU_FADD);
    ret(ir);
    // Branches are linked once both ends exist, since the loop's exit is emitted after its head.
    ir.branch(pHead, pExit, SCM_FLOW_LOOP);
    ir.branch(pBack, pHead, SCM_FLOW_LOOP_END);
    ir.finish();
    buildAll();
    dominators();
    EXPECT_EQ(block(4).immediateDominator, 3u);
    EXPECT_EQ(frontier(4), (Blocks{3}));
    // The back edge reaches 3 from block 4, which 3 dominates. As a block does not strictly
    // dominate itself, 3 is in its own frontier.
    EXPECT_EQ(frontier(3), (Blocks{3}));
    EXPECT_TRUE(dominatorsMatchReference(info()));
}

TEST_F(DominatorsTest, OneBlockHangsUnderTheEntryWithEmptyFrontiers) {
    IrProgram ir(info(), 1);
    ir.mir(EU_FADD);
    ir.finish();
    buildAll();
    dominators();
    EXPECT_EQ(block(2).immediateDominator, 0u);
    EXPECT_EQ(children(0), (Blocks{2}));
    for (uint32_t b = 0; b < 3; ++b) {
        EXPECT_EQ(frontier(b), Blocks{}) << "block " << b;
    }
}

// A routine without real blocks gets empty frontiers for its entry and exit.
TEST_F(DominatorsTest, RoutineWithoutRealBlocksHasEmptyEntryAndExitFrontiers) {
    IrProgram ir(info(), 1);
    ir.finish();
    // No blocks are built here, so the entry and exit are initialised by hand and the first real
    // block is marked invalid.
    scmInitBasicBlock_exc(&block(0));
    scmInitBasicBlock_exc(&block(1));
    block(2).valid = 0;
    program()->routines[0].blockCount = 0;
    dominators();
    EXPECT_EQ(frontier(0), Blocks{});
    EXPECT_EQ(frontier(1), Blocks{});
    // Nothing leads to the exit, so it has no dominator.
    EXPECT_EQ(block(1).immediateDominator, SCM_NONE);
}

TEST_F(DominatorsTest, TreeNodesThatCannotBeHadFailTheBuild) {
    IrProgram ir(info(), 1);
    ir.mir(EU_FADD);
    ir.finish();
    buildAll();
    const size_t held = allocator_.liveBlocks();
    scmInitSSAGraph_exc(info());
    // Fails the first allocation, then the second, and so on, until the build needs fewer than n
    // allocations and succeeds.
    for (uint32_t n = 1;; ++n) {
        allocator_.failAt(n);
        const int status = scmBuildDominatorTree_exc(info(), 0);
        if (status == SCM_STATUS_SUCCESS) {
            break;
        }
        EXPECT_EQ(status, SCM_STATUS_OUT_OF_MEMORY);
        // Must release a partly built tree as well; the count of live blocks then returns to its
        // value before the graph was initialised.
        scmConvertFromSsaGraph_exc(info());
        EXPECT_EQ(allocator_.liveBlocks(), held) << "failure " << n;
        scmInitSSAGraph_exc(info());
    }
    // Disarms the failure before the teardown runs.
    allocator_.failAt(0);
}

// ---- random flow graphs against the reference ----------------------------------------------------

// Each test runs ten seeds: one process per seed would cost more than the work.
constexpr uint32_t kSeedsPerTest = 10;
// Fifteen tests of ten seeds cover seeds 0 to 149.
constexpr uint32_t kTests = 15;

class RandomDominatorsTest : public DominatorsTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    template <typename F>
    void forEachSeed(F run) {
        // Parameter 3, for example, runs seeds 30 to 39, so no two parameters share a seed.
        for (uint32_t seed = GetParam() * kSeedsPerTest; seed < (GetParam() + 1) * kSeedsPerTest; ++seed) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            restartProgram(64, 4096);
            run(seed);
            // The callback just emits instructions; blocks are made here, after its branches are
            // linked.
            buildAll();
            EXPECT_TRUE(dominatorsMatchReference(info()));
        }
    }

    void structured(uint32_t seed) {
        kqgtest::RandomMirOptions options;
        options.routines = 3;
        // Odd seeds allow recursion between the three routines.
        options.recursion = seed % 2 != 0;
        IrProgram ir(info(), options.routines);
        kqgtest::generateRandomMir(info(), ir, seed, options);
    }

    // Every block jumps, branches or falls through to random blocks before and after it,
    // which makes irreducible loops and unreachable code.
    void unstructured(uint32_t seed) {
        std::mt19937 random(seed);
        // Gives 0 to n - 1. n must not be 0, as n - 1 would wrap around.
        auto below = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random); };
        // Between 3 and 42 blocks.
        const uint32_t count = 3 + below(40);
        IrProgram ir(info(), 1);
        std::vector<MIR_INST_EXC*> heads;
        std::vector<std::pair<MIR_INST_EXC*, uint32_t>> branches;
        for (uint32_t b = 0; b < count; ++b) {
            heads.push_back(ir.mir(EU_FADD));
            // Forces a block to start at each head, so that heads[i] stands for the i-th block
            // even where no branch leads to it.
            scmSetMirFlag(heads.back(), SCM_MIRF_BLOCK_START, true);
            // A roll of 0 returns, 1 to 4 branch conditionally, 5 and 6 jump, and 7 to 9 fall
            // through. The last block returns whatever the roll, having no block to fall into.
            const uint32_t roll = below(10);
            if (b + 1 == count || roll == 0) {
                ret(ir);
            } else if (roll < 5) {
                branches.emplace_back(jump(ir, SCM_FLOW_IF_COMPARE, kCompareEqual), below(count));
            } else if (roll < 7) {
                branches.emplace_back(jump(ir, SCM_FLOW_NONE, kCompareAlways), below(count));
            }
        }
        // Targets were kept as numbers because a forward target had no instruction yet. A block
        // may also be its own target.
        for (const auto& [pBranch, target] : branches) {
            ir.branch(pBranch, heads[target], pBranch->flowKind);
        }
        ir.finish();
    }
};

TEST_P(RandomDominatorsTest, StructuredProgramsMatchTheReference) {
    forEachSeed([&](uint32_t seed) { structured(seed); });
}

TEST_P(RandomDominatorsTest, UnstructuredGraphsMatchTheReference) {
    forEachSeed([&](uint32_t seed) { unstructured(seed); });
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomDominatorsTest, ::testing::Range(0u, kTests),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             // Names the test by its seed range: parameter 3 gives Seeds30To39.
                             return "Seeds" + std::to_string(info.param * kSeedsPerTest) + "To" +
                                    std::to_string(info.param * kSeedsPerTest + kSeedsPerTest - 1);
                         });

}  // namespace
