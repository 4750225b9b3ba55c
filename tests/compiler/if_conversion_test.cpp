#include "compiler/ir/if_conversion.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/block_sets.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/support/flow_fixture.h"
#include "compiler/support/ir_builder.h"

namespace {

using kqgtest::IrProgram;
using kqgtest::kCompareAlways;
using kqgtest::kCompareEqual;
using Values = std::vector<int32_t>;
using Items = std::vector<std::pair<int32_t, uint32_t>>;  // value, rest flag

class BlockSetTest : public kqgtest::CompilerTest {
protected:
    void SetUp() override {
        makeProgram(4, 64);
        ASSERT_EQ(scmInitBlockSetPool_exc(info(), &pool_), SCM_STATUS_SUCCESS);
    }
    void TearDown() override {
        scmFreeBlockSetPool_exc(info(), &pool_);
        CompilerTest::TearDown();
    }

    BLOCK_SET_EXC make(const Values& values) {
        BLOCK_SET_EXC set;
        scmClearBlockSet(&set);
        for (int32_t v : values) {
            EXPECT_EQ(scmAddBlockToSet_exc(info(), &pool_, &set, v, 0), SCM_STATUS_SUCCESS);
        }
        return set;
    }

    Values values(const BLOCK_SET_EXC& set) {
        Values out;
        scmForEachBlockSetItem(&pool_, &set, [&](const BLOCK_SET_ITEM_EXC& item) { out.push_back(item.value); });
        EXPECT_EQ(static_cast<size_t>(set.count), out.size());
        return out;
    }

    IF_CONV_EXC pool_{};
};

TEST_F(BlockSetTest, ComparisonsFollowCountsAndSignedValues) {
    struct Case {
        Values a, b;
        int match, contain, negativeContain, negativeMatch;
    };
    const Case cases[] = {
        {{3, -4}, {-4, 3}, 1, 1, 0, 0},
        {{3}, {3, -4}, 0, 1, 0, 0},
        {{3, -4}, {3}, 0, 0, 0, 0},
        {{3}, {-3}, 0, 0, 1, 1},
        {{3, 5}, {-3, -5, 7}, 0, 0, 1, 0},
        {{}, {2}, 0, 1, 1, 0},
        {{0}, {0}, 1, 1, 1, 1},  // the entry's edge is its own negation
    };
    for (const Case& c : cases) {
        BLOCK_SET_EXC a = make(c.a);
        BLOCK_SET_EXC b = make(c.b);
        EXPECT_EQ(scmBlockSetsMatch_exc(&pool_, &a, &b), c.match) << ::testing::PrintToString(c.a);
        EXPECT_EQ(scmBlockSetsContain_exc(&pool_, &a, &b), c.contain) << ::testing::PrintToString(c.a);
        EXPECT_EQ(scmNegativeBlockSetsContain_exc(&pool_, &a, &b), c.negativeContain) << ::testing::PrintToString(c.a);
        EXPECT_EQ(scmNegativeBlockSetsMatch_exc(&pool_, &a, &b), c.negativeMatch) << ::testing::PrintToString(c.a);
    }
}

TEST_F(BlockSetTest, RemoveIntersectAndDuplicateKeepTheListsConsistent) {
    BLOCK_SET_EXC a = make({2, 5, 7, 5, 9});
    EXPECT_EQ(scmRemoveBlockFromSet_exc(&pool_, &a, 9), 4u);  // the tail
    EXPECT_EQ(scmRemoveBlockFromSet_exc(&pool_, &a, 2), 0u);  // the head
    EXPECT_EQ(scmRemoveBlockFromSet_exc(&pool_, &a, 4), SCM_NONE);
    EXPECT_EQ(values(a), (Values{5, 7, 5}));
    ASSERT_EQ(scmAddBlockToSet_exc(info(), &pool_, &a, 11, 0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(values(a), (Values{5, 7, 5, 11}));

    const BLOCK_SET_EXC b = make({11, 5});
    scmIntersectBlockSets_exc(&pool_, &a, &b);
    EXPECT_EQ(values(a), (Values{5, 5, 11}));

    // A shorter copy reuses the head of the target, a longer one appends.
    BLOCK_SET_EXC dst = make({1, 2, 3, 4});
    ASSERT_EQ(scmDuplicateBlockSet_exc(info(), &pool_, &dst, &b), SCM_STATUS_SUCCESS);
    EXPECT_EQ(values(dst), (Values{11, 5}));
    ASSERT_EQ(scmDuplicateBlockSet_exc(info(), &pool_, &dst, &a), SCM_STATUS_SUCCESS);
    EXPECT_EQ(values(dst), (Values{5, 5, 11}));
    ASSERT_EQ(scmAddBlockToSet_exc(info(), &pool_, &dst, 6, 1), SCM_STATUS_SUCCESS);
    EXPECT_EQ(values(dst), (Values{5, 5, 11, 6}));

    BLOCK_SET_EXC empty = make({});
    ASSERT_EQ(scmDuplicateBlockSet_exc(info(), &pool_, &dst, &empty), SCM_STATUS_SUCCESS);
    EXPECT_EQ(dst.first, SCM_NONE);
    EXPECT_EQ(dst.last, SCM_NONE);
}

TEST_F(BlockSetTest, KFunctionLookupTellsTheEdgeAndTheRestFlag) {
    BLOCK_SET_EXC k = make({-3, 4});
    ASSERT_EQ(scmAddBlockToSet_exc(info(), &pool_, &k, 0, 1), SCM_STATUS_SUCCESS);
    const std::pair<int32_t, int> cases[] = {{3, 2}, {-3, 1}, {4, 1}, {-4, 2}, {0, 4}, {5, 0}};
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(scmIsBlockInKFunction_exc(&pool_, &k, value), expected) << value;
    }
    EXPECT_EQ(scmIsBlockHasRestFunction_exc(&pool_, &k, 0), 1);
    EXPECT_EQ(scmIsBlockHasRestFunction_exc(&pool_, &k, 4), 0);
    uint32_t h = k.first;
    EXPECT_EQ(scmGetBlockNumInSet_exc(&pool_, &k, h), -3);
    h = scmGetNextBlockHandleInSet_exc(&pool_, &k, h);
    EXPECT_EQ(scmGetBlockNumInSet_exc(&pool_, &k, h), 4);
    EXPECT_EQ(scmGetNextBlockHandleInSet_exc(&pool_, &k, SCM_NONE), SCM_NONE);
    EXPECT_EQ(scmGetBlockNumInSet_exc(&pool_, &k, SCM_NONE), -1);
}

TEST_F(BlockSetTest, PoolGrowsByItsStepAndAFailedGrowthLeavesTheSet) {
    BLOCK_SET_EXC set = make({});
    for (int32_t v = 0; v < 128; ++v) {
        ASSERT_EQ(scmAddBlockToSet_exc(info(), &pool_, &set, v, 0), SCM_STATUS_SUCCESS);
    }
    EXPECT_EQ(pool_.capacity, 128u);
    allocator_.failAt(1);
    EXPECT_EQ(scmAddBlockToSet_exc(info(), &pool_, &set, 128, 0), SCM_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(set.count, 128);
    allocator_.failAt(0);
    ASSERT_EQ(scmAddBlockToSet_exc(info(), &pool_, &set, 128, 0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(pool_.capacity, 256u);
    EXPECT_EQ(values(set).back(), 128);
    EXPECT_EQ(values(set).front(), 0);
}

// The analysis of routine 0 as the pass runs it, the flow adjustment first.
class IfConversionAnalysisTest : public kqgtest::FlowProgramTest {
protected:
    void TearDown() override {
        scmFreeBlockSetPool_exc(info(), &program()->routines[0].ifConv);
        FlowProgramTest::TearDown();
    }

    int analyse() {
        IF_CONV_EXC* pPool = &program()->routines[0].ifConv;
        int status = scmAdjustFlowGraphForIfConv_exc(info());
        if (status == SCM_STATUS_SUCCESS) {
            status = scmInitBlockSetPool_exc(info(), pPool);
        }
        if (status == SCM_STATUS_SUCCESS) {
            status = scmBlockPostDoms_exc(info(), 0, pPool);
        }
        if (status == SCM_STATUS_SUCCESS) {
            status = scmAddFlowGraphEdge_exc(info(), SCM_BLOCK_ENTRY, SCM_BLOCK_EXIT, 1, 0);
        }
        if (status == SCM_STATUS_SUCCESS) {
            status = scmBlockControlDependencies_exc(info(), 0, pPool);
            scmRemoveFlowGraphEdge_exc(info(), SCM_BLOCK_ENTRY, SCM_BLOCK_EXIT, 1, 0);
        }
        if (status == SCM_STATUS_SUCCESS) {
            status = scmFindRKFunctions_exc(info(), 0, pPool);
        }
        if (status == SCM_STATUS_SUCCESS) {
            status = scmAugmentKFunctions_exc(info(), 0, pPool);
        }
        if (status == SCM_STATUS_SUCCESS) {
            scmPropagatePredicateRegisters_exc(info(), program()->routines[0].blocks);
        }
        return status;
    }

    // Forgets every result so that the analysis can run again.
    void resetAnalysis() {
        ROUTINE_EXC& routine = program()->routines[0];
        scmFreeBlockSetPool_exc(info(), &routine.ifConv);
        for (uint32_t b = 0; b < routine.blockSlots && routine.blocks[b].valid; ++b) {
            BASIC_BLOCK& blk = routine.blocks[b];
            for (BLOCK_SET_EXC* pSet : {&blk.postDominators, &blk.immediatePostDominator, &blk.controlDependence, &blk.kSet}) {
                scmClearBlockSet(pSet);
            }
            blk.hasPredicate = 0;
            blk.ownPredFlag = 0;
        }
        routine.predicateCount = 0;
        program()->nextPredicate = 0;
    }

    BASIC_BLOCK& block(uint32_t b) { return program()->routines[0].blocks[b]; }
    const IF_CONV_EXC* pool() { return &program()->routines[0].ifConv; }

    Items items(const BLOCK_SET_EXC& set) {
        Items out;
        scmForEachBlockSetItem(pool(), &set, [&](const BLOCK_SET_ITEM_EXC& item) { out.emplace_back(item.value, item.rest); });
        return out;
    }
    std::set<int32_t> members(const BLOCK_SET_EXC& set) {
        std::set<int32_t> out;
        for (const auto& item : items(set)) {
            out.insert(item.first);
        }
        return out;
    }

    // Blocks 2 (if) -> 3 (then, ends in the else jump) and 4 (else) -> 5 (join, return).
    void ifElse() {
        IrProgram ir(info(), 1);
        ir.mir(EU_FADD);
        MIR_INST_EXC* pIf = jump(ir, SCM_FLOW_IF_COMPARE, kCompareEqual);
        ir.mir(EU_FADD);
        MIR_INST_EXC* pElse = jump(ir, SCM_FLOW_ELSE, kCompareAlways);
        MIR_INST_EXC* pElseArm = ir.mir(EU_FADD);
        MIR_INST_EXC* pJoin = ir.mir(EU_FADD);
        ret(ir);
        ir.branch(pIf, pElseArm, SCM_FLOW_IF_COMPARE);
        ir.branch(pElse, pJoin, SCM_FLOW_ELSE);
        ir.finish();
        buildAll();
    }

    // 2: FADD; 3: loop head [7]; 4: FADD, if [6]; 5: return or FADD; 6: FADD, loop end [3];
    // 7: FMUL; 8: return.
    void loopWithIf(bool returnInside) {
        IrProgram ir(info(), 1);
        ir.mir(EU_FADD);
        MIR_INST_EXC* pHead = jump(ir, SCM_FLOW_LOOP, kCompareEqual);
        ir.mir(EU_FADD);
        MIR_INST_EXC* pIf = jump(ir, SCM_FLOW_IF_COMPARE, kCompareEqual);
        if (returnInside) {
            ret(ir);
        } else {
            ir.mir(EU_FADD);
            ir.newBlock();
        }
        MIR_INST_EXC* pJoin = ir.mir(EU_FADD);
        MIR_INST_EXC* pEnd = jump(ir, SCM_FLOW_LOOP_END, kCompareAlways);
        MIR_INST_EXC* pExit = ir.mir(EU_FMUL);
        ret(ir);
        ir.branch(pHead, pExit, SCM_FLOW_LOOP);
        ir.branch(pIf, pJoin, SCM_FLOW_IF_COMPARE);
        ir.branch(pEnd, pHead, SCM_FLOW_LOOP_END);
        ir.finish();
        buildAll();
    }

    std::vector<uint32_t> preds(uint32_t b) {
        std::vector<uint32_t> out;
        for (uint32_t p : block(b).preds) {
            if (p != SCM_NONE) {
                out.push_back(p);
            }
        }
        return out;
    }
};

TEST_F(IfConversionAnalysisTest, IfElseArmsTakeAPredicatePairFromOpposingEdges) {
    program()->nextPredicate = 6;
    ifElse();
    ASSERT_EQ(analyse(), SCM_STATUS_SUCCESS);
    for (uint32_t b : {2u, 3u, 4u}) {
        EXPECT_EQ(items(block(b).immediatePostDominator), (Items{{5, 0}})) << "block " << b;
    }
    // The return leads to the end-of-program block 6.
    EXPECT_EQ(items(block(5).immediatePostDominator), (Items{{6, 0}}));
    EXPECT_EQ(items(block(6).immediatePostDominator), (Items{{1, 0}}));
    EXPECT_EQ(members(block(2).postDominators), (std::set<int32_t>{1, 2, 5, 6}));
    EXPECT_EQ(items(block(3).controlDependence), (Items{{2, 0}}));
    EXPECT_EQ(items(block(4).controlDependence), (Items{{-2, 0}}));
    EXPECT_EQ(block(3).predicateNumber, 6u);
    EXPECT_EQ(block(4).predicateNumber, 7u);
    // Defined by an unpredicated branch before any read: no initial value.
    EXPECT_EQ(items(block(3).kSet), (Items{{2, 0}}));
    EXPECT_EQ(items(block(4).kSet), (Items{{-2, 0}}));
    for (uint32_t b : {2u, 5u, 6u}) {
        EXPECT_EQ(block(b).controlDependence.count, 0) << "block " << b;
        EXPECT_FALSE(block(b).hasPredicate) << "block " << b;
    }
    EXPECT_EQ(program()->nextPredicate, 8u);
    EXPECT_EQ(program()->routines[0].predicateCount, 2u);
    EXPECT_EQ(block(SCM_BLOCK_ENTRY).ownPredFlag, 0u);
    EXPECT_EQ(preds(SCM_BLOCK_EXIT), (std::vector<uint32_t>{6}));  // the temporary edge is gone
}

TEST_F(IfConversionAnalysisTest, ReturnInsideALoopLeadsToTheLoopEndUnderARoutinePredicate) {
    loopWithIf(true);
    ASSERT_EQ(block(5).flowType, SCM_FLOW_RETURN);
    ASSERT_EQ(block(5).succ[0], SCM_BLOCK_EXIT);
    block(5).lastMir->flags[0] |= 1;
    ASSERT_EQ(analyse(), SCM_STATUS_SUCCESS);
    EXPECT_EQ(block(5).succ[0], 6u);
    EXPECT_EQ(preds(6), (std::vector<uint32_t>{4, 5}));
    EXPECT_EQ(preds(SCM_BLOCK_EXIT), (std::vector<uint32_t>{8}));
    EXPECT_EQ(items(block(5).controlDependence), (Items{{4, 0}}));
    // The loop's body and head depend on the head's staying edge.
    for (uint32_t b : {3u, 4u, 6u}) {
        EXPECT_EQ(members(block(b).controlDependence), (std::set<int32_t>{3})) << "block " << b;
        EXPECT_EQ(block(b).predicateNumber, 0u) << "block " << b;
    }
    EXPECT_EQ(block(5).predicateNumber, 2u);
    // The predicated return needs the routine register, and is predicated itself.
    EXPECT_EQ(block(SCM_BLOCK_ENTRY).ownPredFlag, 1u);
    EXPECT_EQ(block(SCM_BLOCK_ENTRY).ownPredReg, SCM_ROUTINE_PREDICATE_BASE + 4);
    EXPECT_EQ(program()->nextPredicate, 5u);
    EXPECT_EQ(program()->routines[0].predicateCount, 5u);
    EXPECT_EQ(block(5).lastMir->flags[0] & 1, 0);
    // The top-level blocks without a predicate run under the routine register.
    for (uint32_t b : {2u, 7u, 8u}) {
        EXPECT_TRUE(block(b).hasPredicate) << "block " << b;
        EXPECT_EQ(block(b).predicateNumber, SCM_ROUTINE_PREDICATE_BASE + 4) << "block " << b;
    }
}

TEST_F(IfConversionAnalysisTest, PredicateReadBeforeItsBranchInALoopNeedsAnInitialValue) {
    loopWithIf(false);
    ASSERT_EQ(analyse(), SCM_STATUS_SUCCESS);
    // The head reads the predicate its own branch defines: on the first iteration it has
    // no value yet.
    for (uint32_t b : {3u, 4u, 6u}) {
        EXPECT_EQ(items(block(b).kSet), (Items{{3, 0}, {0, 1}})) << "block " << b;
        EXPECT_EQ(scmIsBlockInKFunction_exc(pool(), &block(b).kSet, 0), 4) << "block " << b;
    }
    EXPECT_EQ(items(block(5).controlDependence), (Items{{4, 0}}));
    EXPECT_EQ(block(SCM_BLOCK_ENTRY).ownPredFlag, 0u);
    EXPECT_FALSE(block(2).hasPredicate);
}

TEST_F(IfConversionAnalysisTest, EveryFailedAllocationReportsOutOfMemory) {
    loopWithIf(true);
    const size_t before = allocator_.liveBlocks();
    int status = SCM_STATUS_OUT_OF_MEMORY;
    for (uint32_t n = 1; status != SCM_STATUS_SUCCESS; ++n) {
        ASSERT_LT(n, 200u);
        resetAnalysis();
        allocator_.failAt(n);
        status = analyse();
        const uint32_t asked = allocator_.calls();
        allocator_.failAt(0);
        if (asked >= n) {
            EXPECT_EQ(status, SCM_STATUS_OUT_OF_MEMORY) << "allocation " << n;
        }
        resetAnalysis();
        EXPECT_EQ(allocator_.liveBlocks(), before) << "allocation " << n;
    }
}

TEST_F(IfConversionAnalysisTest, GuardedLoopScopeMarksThePredicatedBlocksOfTheLoop) {
    loopWithIf(false);
    ASSERT_EQ(analyse(), SCM_STATUS_SUCCESS);
    scmAugmentKFunctionsForGuardedLoopScope_exc(info(), 0, &program()->routines[0].ifConv, 3);
    for (uint32_t b : {4u, 5u, 6u}) {
        EXPECT_EQ(items(block(b).kSet).back(), (std::pair<int32_t, uint32_t>{3, 1})) << "block " << b;
    }
    EXPECT_EQ(items(block(3).kSet).back(), (std::pair<int32_t, uint32_t>{0, 1}));  // the head is outside
}

TEST_F(IfConversionAnalysisTest, LoopEndWithoutAnOpenLevelChangesNothing) {
    ifElse();
    block(3).flowType = SCM_FLOW_LOOP_END;
    const uint32_t succ = block(3).succ[0];
    ASSERT_EQ(scmAdjustFlowGraphForIfConv_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(block(3).succ[0], succ);
}

}  // namespace
