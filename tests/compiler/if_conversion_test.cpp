#include "compiler/ir/if_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/block_sets.h"
#include "compiler/ir/branch_conversion.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/control_flow_predication.h"
#include "compiler/ir/predicate_merging.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/support/flow_fixture.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/mir_interpreter.h"
#include "compiler/support/random_mir.h"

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

// Sets of the size of an unfolded loop's post-dominators, with repeated values and, in some
// b sets, negated ones: the meet and the comparisons agree with a search of b item by item.
TEST_F(BlockSetTest, LargeSetsMeetAndCompareAsTheirValues) {
    std::mt19937 random(76);
    for (int round = 0; round < 200; ++round) {
        const auto sized = [&](int32_t range, bool signs) {
            Values out(random() % 60);
            for (int32_t& v : out) {
                v = static_cast<int32_t>(random() % static_cast<uint32_t>(range));
                v = signs && random() % 8 == 0 ? -v : v;
            }
            return out;
        };
        const int32_t range = round % 2 == 0 ? 40 : 400;
        const Values aValues = sized(range, round % 4 == 1);
        const Values bValues = round % 5 == 0 ? aValues : sized(range, round % 3 == 0);
        const auto inB = [&](int32_t v) { return std::find(bValues.begin(), bValues.end(), v) != bValues.end(); };
        const bool all = std::all_of(aValues.begin(), aValues.end(), inB);
        const bool allNegated = std::all_of(aValues.begin(), aValues.end(), [&](int32_t v) { return inB(-v); });
        const size_t aCount = aValues.size();
        const size_t bCount = bValues.size();

        BLOCK_SET_EXC a = make(aValues);
        const BLOCK_SET_EXC b = make(bValues);
        EXPECT_EQ(scmBlockSetsMatch_exc(&pool_, &a, &b), aCount == bCount && all ? 1 : 0) << round;
        EXPECT_EQ(scmBlockSetsContain_exc(&pool_, &a, &b), bCount >= aCount && all ? 1 : 0) << round;
        EXPECT_EQ(scmNegativeBlockSetsMatch_exc(&pool_, &a, &b), aCount == bCount && allNegated ? 1 : 0) << round;
        EXPECT_EQ(scmNegativeBlockSetsContain_exc(&pool_, &a, &b), bCount >= aCount && allNegated ? 1 : 0)
            << round;

        Values kept;
        std::copy_if(aValues.begin(), aValues.end(), std::back_inserter(kept), inB);
        scmIntersectBlockSets_exc(&pool_, &a, &b);
        EXPECT_EQ(values(a), kept) << round;
        EXPECT_EQ(values(b), bValues) << round;
    }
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
        for (uint32_t r = 0; r < info()->routineCount; ++r) {
            scmFreeBlockSetPool_exc(info(), &program()->routines[r].ifConv);
        }
        FlowProgramTest::TearDown();
    }

    int analyse(uint32_t r = 0) {
        IF_CONV_EXC* pPool = &program()->routines[r].ifConv;
        int status = r == 0 ? scmAdjustFlowGraphForIfConv_exc(info()) : SCM_STATUS_SUCCESS;
        if (status == SCM_STATUS_SUCCESS) {
            status = scmInitBlockSetPool_exc(info(), pPool);
        }
        if (status == SCM_STATUS_SUCCESS) {
            status = scmBlockPostDoms_exc(info(), r, pPool);
        }
        if (status == SCM_STATUS_SUCCESS) {
            status = scmAddFlowGraphEdge_exc(info(), SCM_BLOCK_ENTRY, SCM_BLOCK_EXIT, 1, r);
        }
        if (status == SCM_STATUS_SUCCESS) {
            status = scmBlockControlDependencies_exc(info(), r, pPool);
            scmRemoveFlowGraphEdge_exc(info(), SCM_BLOCK_ENTRY, SCM_BLOCK_EXIT, 1, r);
        }
        if (status == SCM_STATUS_SUCCESS) {
            status = scmFindRKFunctions_exc(info(), r, pPool);
        }
        if (status == SCM_STATUS_SUCCESS) {
            status = scmAugmentKFunctions_exc(info(), r, pPool);
        }
        if (status == SCM_STATUS_SUCCESS) {
            scmPropagatePredicateRegisters_exc(info(), program()->routines[r].blocks);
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
    buildIfElse();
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

// A block that comes to the search predicated, with a K set of its own, is a candidate as
// any other: the arms share its predicate and its complement.
TEST_F(IfConversionAnalysisTest, ABlockPredicatedBeforeTheSearchLendsItsPredicate) {
    program()->nextPredicate = 6;
    buildIfElse();
    IF_CONV_EXC* pPool = &program()->routines[0].ifConv;
    ASSERT_EQ(scmAdjustFlowGraphForIfConv_exc(info()), SCM_STATUS_SUCCESS);
    ASSERT_EQ(scmInitBlockSetPool_exc(info(), pPool), SCM_STATUS_SUCCESS);
    ASSERT_EQ(scmBlockPostDoms_exc(info(), 0, pPool), SCM_STATUS_SUCCESS);
    ASSERT_EQ(scmBlockControlDependencies_exc(info(), 0, pPool), SCM_STATUS_SUCCESS);
    ASSERT_EQ(items(block(3).controlDependence), (Items{{2, 0}}));
    ASSERT_EQ(block(5).controlDependence.count, 0);
    ASSERT_EQ(scmAddBlockToSet_exc(info(), pPool, &block(5).kSet, 2, 0), SCM_STATUS_SUCCESS);
    block(5).hasPredicate = 1;
    block(5).predicateNumber = 40;
    ASSERT_EQ(scmFindRKFunctions_exc(info(), 0, pPool), SCM_STATUS_SUCCESS);
    EXPECT_EQ(block(3).predicateNumber, 40u);
    EXPECT_EQ(block(4).predicateNumber, 41u);
    EXPECT_EQ(program()->nextPredicate, 6u);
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
    EXPECT_EQ(block(SCM_BLOCK_ENTRY).ownPredReg, SCM_PRED_ROUTINE_FIRST + 4);
    EXPECT_EQ(program()->nextPredicate, 5u);
    EXPECT_EQ(program()->routines[0].predicateCount, 5u);
    EXPECT_EQ(block(5).lastMir->flags[0] & 1, 0);
    // The top-level blocks without a predicate run under the routine register.
    for (uint32_t b : {2u, 7u, 8u}) {
        EXPECT_TRUE(block(b).hasPredicate) << "block " << b;
        EXPECT_EQ(block(b).predicateNumber, SCM_PRED_ROUTINE_FIRST + 4) << "block " << b;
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
    buildIfElse();
    block(3).flowType = SCM_FLOW_LOOP_END;
    const uint32_t succ = block(3).succ[0];
    ASSERT_EQ(scmAdjustFlowGraphForIfConv_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(block(3).succ[0], succ);
}

// Programs over general registers: r0 the input, r1 and r2 the results.
class PredicationTest : public IfConversionAnalysisTest {
protected:
    static MIR_INST_EXC* addImmediate(IrProgram& ir, uint32_t dst, uint32_t src, uint32_t imm, uint32_t r = 0) {
        MIR_INST_EXC* pAdd = ir.mir(EU_IADDI, r);
        kqgtest::fillAddImmediate(pAdd, dst, src, imm);
        return pAdd;
    }
    // IB comparing r0 with the immediate.
    static MIR_INST_EXC* test(IrProgram& ir, uint32_t flowKind, uint32_t condCode, uint32_t imm, uint32_t r = 0) {
        MIR_INST_EXC* pBranch = jump(ir, flowKind, condCode, r);
        pBranch->src[0].regKind = SCM_KIND_GENERAL;
        pBranch->src[0].regNo = 0;
        pBranch->src[1].regNo = imm;
        return pBranch;
    }

    int convert(uint32_t r = 0) {
        const int status = analyse(r);
        return status == SCM_STATUS_SUCCESS ? scmConvertControlFlowToPredication_exc(info(), r, &program()->routines[r].ifConv)
                                            : status;
    }

    // r1 and r2 after running routine 0 up to pEnd with r0 = input (all lanes live).
    std::pair<uint32_t, uint32_t> results(uint32_t input, const MIR_INST_EXC* pEnd) {
        kqgtest::MirInterpreter lane;
        lane.set(SCM_KIND_GENERAL, 0, input);
        lane.set(SCM_KIND_GENERAL, 1, 0);
        lane.set(SCM_KIND_GENERAL, 2, 0);
        lane.set(SCM_KIND_PREDICATE, SCM_PRED_LIVE_LANES, 1);
        EXPECT_TRUE(lane.run(program()->routines[0].firstMir, pEnd)) << "input " << input;
        return {lane.get(SCM_KIND_GENERAL, 1), lane.get(SCM_KIND_GENERAL, 2)};
    }

    // Converts routine 0 and checks that every input gives what it gave before.
    void convertKeepingResults(const std::vector<uint32_t>& inputs, const MIR_INST_EXC* pEnd) {
        std::vector<std::pair<uint32_t, uint32_t>> before;
        for (uint32_t input : inputs) {
            before.push_back(results(input, pEnd));
        }
        ASSERT_EQ(convert(), SCM_STATUS_SUCCESS);
        for (size_t i = 0; i < inputs.size(); ++i) {
            EXPECT_EQ(results(inputs[i], pEnd), before[i]) << "input " << inputs[i];
        }
        EXPECT_EQ(block(3).valid, 0);  // one block
        EXPECT_EQ(block(2).succ[0], SCM_BLOCK_EXIT);
    }

    std::vector<MIR_INST_EXC*> predicateWriters() {
        std::vector<MIR_INST_EXC*> out;
        for (MIR_INST_EXC* p = program()->routines[0].firstMir; p != nullptr; p = p->nextInst) {
            if (p->dst.regKind == SCM_KIND_PREDICATE && p->opcodeWord != EU_AND) {
                out.push_back(p);
            }
            if (p == program()->routines[0].lastMir) {
                break;
            }
        }
        return out;
    }
};

TEST_F(PredicationTest, VertexIfElseTakesOneCompareAndItsNegationForTheElseSide) {
    info()->shaderVersion = SCM_SHADER_VERTEX << 16 | 0x300;
    IrProgram ir(info(), 1);
    addImmediate(ir, 1, 0, 0);
    MIR_INST_EXC* pIf = test(ir, SCM_FLOW_IF_COMPARE, kCompareEqual, 3);
    MIR_INST_EXC* pThen = addImmediate(ir, 1, 1, 1);
    MIR_INST_EXC* pElse = jump(ir, SCM_FLOW_ELSE, kCompareAlways);
    MIR_INST_EXC* pElseArm = addImmediate(ir, 1, 1, 10);
    MIR_INST_EXC* pJoin = addImmediate(ir, 2, 1, 100);
    ret(ir);
    ir.branch(pIf, pElseArm, SCM_FLOW_IF_COMPARE);
    ir.branch(pElse, pJoin, SCM_FLOW_ELSE);
    ir.finish();
    buildAll();
    const MIR_INST_EXC* pEnd = program()->routines[0].lastMir;
    convertKeepingResults({3, 4}, pEnd);
    const std::vector<MIR_INST_EXC*> writers = predicateWriters();
    ASSERT_EQ(writers.size(), 1u);
    EXPECT_EQ(writers[0], pIf);  // the compare stands where the branch stood
    EXPECT_EQ(pIf->opcodeWord, EU_ICMPI);
    EXPECT_EQ(pIf->condCode, 7 - kCompareEqual);  // the fall-through side runs the then-part
    EXPECT_EQ(pIf->dst.regNo, SCM_PRED_IFCONV_BASE + 0);
    EXPECT_EQ(pThen->pred[2].regNo, SCM_PRED_IFCONV_BASE + 0);
    EXPECT_EQ(pThen->pred[2].negate, 0u);
    EXPECT_EQ(pElseArm->pred[2].regNo, SCM_PRED_IFCONV_BASE + 0);
    EXPECT_EQ(pElseArm->pred[2].negate, 1u);
    EXPECT_FALSE(pJoin->pred[2].present);
    EXPECT_EQ(pEnd->opcodeWord, EU_JUMP);
    EXPECT_EQ(pEnd->flowKind, SCM_FLOW_END);
}

// if (r0 > 2) { if (r0 == 5) r1 += 1 else r1 += 10 } else r1 += 100; r2 = r1 + 1000
TEST_F(PredicationTest, NestedIfElseKeepsTheOuterConditionOnBothInnerSides) {
    IrProgram ir(info(), 1);
    addImmediate(ir, 1, 0, 0);
    MIR_INST_EXC* pOuter = test(ir, SCM_FLOW_IF_COMPARE, 4 /* <= */, 2);
    MIR_INST_EXC* pInner = test(ir, SCM_FLOW_IF_COMPARE, kqgtest::kCompareNotEqual, 5);
    addImmediate(ir, 1, 1, 1);
    MIR_INST_EXC* pInnerElse = jump(ir, SCM_FLOW_ELSE, kCompareAlways);
    MIR_INST_EXC* pInnerArm = addImmediate(ir, 1, 1, 10);
    MIR_INST_EXC* pOuterElse = jump(ir, SCM_FLOW_ELSE, kCompareAlways);
    MIR_INST_EXC* pOuterArm = addImmediate(ir, 1, 1, 100);
    MIR_INST_EXC* pJoin = addImmediate(ir, 2, 1, 1000);
    ret(ir);
    ir.branch(pOuter, pOuterArm, SCM_FLOW_IF_COMPARE);
    ir.branch(pInner, pInnerArm, SCM_FLOW_IF_COMPARE);
    ir.branch(pInnerElse, pOuterElse, SCM_FLOW_ELSE);
    ir.branch(pOuterElse, pJoin, SCM_FLOW_ELSE);
    ir.finish();
    buildAll();
    convertKeepingResults({0, 2, 3, 5, 6}, program()->routines[0].lastMir);
}

// if (r0 > 2) r1 += 100 else { if (r0 == 5) r1 += 1 else r1 += 10 } r2 = r1 + 1000: the
// inner predicates are masked by the outer else side, the complement of the one written
// predicate. Words with a source-0 shift field (AND, OR, ...) hold the shift where source
// 1's modifier would go, so no combining instruction may read a negated source 1.
TEST_F(PredicationTest, IfInsideAnElsePartMasksWithTheComplementInAnEncodableForm) {
    IrProgram ir(info(), 1);
    addImmediate(ir, 1, 0, 0);
    MIR_INST_EXC* pOuter = test(ir, SCM_FLOW_IF_COMPARE, 4 /* <= */, 2);
    addImmediate(ir, 1, 1, 100);
    MIR_INST_EXC* pOuterElse = jump(ir, SCM_FLOW_ELSE, kCompareAlways);
    MIR_INST_EXC* pInner = test(ir, SCM_FLOW_IF_COMPARE, kqgtest::kCompareNotEqual, 5);
    addImmediate(ir, 1, 1, 1);
    MIR_INST_EXC* pInnerElse = jump(ir, SCM_FLOW_ELSE, kCompareAlways);
    MIR_INST_EXC* pInnerArm = addImmediate(ir, 1, 1, 10);
    MIR_INST_EXC* pJoin = addImmediate(ir, 2, 1, 1000);
    ret(ir);
    ir.branch(pOuter, pInner, SCM_FLOW_IF_COMPARE);
    ir.branch(pOuterElse, pJoin, SCM_FLOW_ELSE);
    ir.branch(pInner, pInnerArm, SCM_FLOW_IF_COMPARE);
    ir.branch(pInnerElse, pJoin, SCM_FLOW_ELSE);
    ir.finish();
    buildAll();
    convertKeepingResults({0, 2, 3, 5, 6}, program()->routines[0].lastMir);
    for (const MIR_INST_EXC* p = program()->routines[0].firstMir; p != nullptr; p = p->nextInst) {
        constexpr uint32_t kSourceZeroShift = 0x80000;  // opcode-word attribute bit 19
        const bool shiftForm = (p->opcodeWord & kSourceZeroShift) != 0;
        EXPECT_FALSE(shiftForm && p->src[1].modifier != 0) << std::hex << p->opcodeWord;
    }
}

// The inner branch reads a constant its bundle's load forwards (kind 11). Under the outer
// if each inner side gets a compare, and the second needs its own copy of the load:
//   if (r0 > 2) { if (c == 5) r1 += 1 else r1 += 10 } r2 = r1 + 1000
TEST_F(PredicationTest, CompareOfAForwardedValueBringsItsOwnCopyOfTheLoad) {
    IrProgram ir(info(), 1);
    addImmediate(ir, 1, 0, 0);
    MIR_INST_EXC* pOuter = test(ir, SCM_FLOW_IF_COMPARE, 4 /* <= */, 2);
    MIR_INST_EXC* pLoad = ir.mir(EU_CLD);
    pLoad->dst = MIR_DST_REG{0, 0, 0xFFFF, 0, SCM_KIND_BYPASS, 0, 0, 0, 0, 0xF, 0, nullptr, 0, 0};
    pLoad->src[0].regKind = SCM_KIND_IMMEDIATE;
    pLoad->src[0].regNo = 0x3007;
    pLoad->pred[0] = {SCM_PRED_LIVE_LANES, 1, 0};
    MIR_INST_EXC* pInner = test(ir, SCM_FLOW_IF_COMPARE, kqgtest::kCompareNotEqual, 5);
    pInner->src[0].regKind = SCM_KIND_BYPASS;
    ir.bundle({pLoad, pInner});
    pLoad->partner = pInner;
    addImmediate(ir, 1, 1, 1);
    MIR_INST_EXC* pInnerElse = jump(ir, SCM_FLOW_ELSE, kCompareAlways);
    MIR_INST_EXC* pInnerArm = addImmediate(ir, 1, 1, 10);
    MIR_INST_EXC* pJoin = addImmediate(ir, 2, 1, 1000);
    ret(ir);
    ir.branch(pOuter, pJoin, SCM_FLOW_IF_COMPARE);
    ir.branch(pInner, pInnerArm, SCM_FLOW_IF_COMPARE);
    ir.branch(pInnerElse, pJoin, SCM_FLOW_ELSE);
    ir.finish();
    buildAll();
    ASSERT_EQ(convert(), SCM_STATUS_SUCCESS);
    std::vector<MIR_INST_EXC*> compares;
    for (MIR_INST_EXC* p = program()->routines[0].firstMir; p != nullptr; p = p->nextInst) {
        if (p->dst.regKind == SCM_KIND_PREDICATE && p->src[0].regKind == SCM_KIND_BYPASS) {
            compares.push_back(p);
        }
    }
    ASSERT_EQ(compares.size(), 2u);
    EXPECT_EQ(compares[0], pInner);
    EXPECT_EQ(pInner->prevInst, pLoad);
    const MIR_INST_EXC* pCopy = compares[1]->prevInst;
    ASSERT_NE(pCopy, pLoad);
    EXPECT_EQ(pCopy->opcodeWord, EU_CLD);
    EXPECT_EQ(pCopy->dst.regKind, SCM_KIND_BYPASS);
    EXPECT_EQ(pCopy->src[0].regNo, pLoad->src[0].regNo);
    EXPECT_EQ(pCopy->pred[0].regNo, SCM_PRED_LIVE_LANES);
    EXPECT_TRUE(scmMirFlag(pCopy, SCM_MIRF_BUNDLE));
    EXPECT_EQ(pCopy->partner, compares[1]);
}

// r1 = r0; loop { if (r1 == 5) break; r1 += 1 } r2 = r1 + 100, its head a never-taken
// branch.
struct LoopWithBreak {
    MIR_INST_EXC* pHead;
    MIR_INST_EXC* pBreak;
    MIR_INST_EXC* pEnd;
};

class LoopPredicationTest : public PredicationTest {
protected:
    LoopWithBreak buildLoopWithBreak() {
        IrProgram ir(info(), 1);
        addImmediate(ir, 1, 0, 0);
        MIR_INST_EXC* pHead = jump(ir, SCM_FLOW_LOOP, 0);
        MIR_INST_EXC* pIf = jump(ir, SCM_FLOW_IF_COMPARE, kqgtest::kCompareNotEqual);
        pIf->src[0].regKind = SCM_KIND_GENERAL;
        pIf->src[0].regNo = 1;
        pIf->src[1].regNo = 5;
        MIR_INST_EXC* pBreak = jump(ir, SCM_FLOW_BREAK, kCompareAlways);
        MIR_INST_EXC* pStep = addImmediate(ir, 1, 1, 1);
        MIR_INST_EXC* pEnd = jump(ir, SCM_FLOW_LOOP_END, kCompareAlways);
        MIR_INST_EXC* pExit = addImmediate(ir, 2, 1, 100);
        ret(ir);
        ir.branch(pHead, pExit, SCM_FLOW_LOOP);
        ir.branch(pIf, pStep, SCM_FLOW_IF_COMPARE);
        ir.branch(pBreak, pExit, SCM_FLOW_BREAK);
        ir.branch(pEnd, pHead, SCM_FLOW_LOOP_END);
        ir.finish();
        buildAll();
        return {pHead, pBreak, pEnd};
    }
};

TEST_F(LoopPredicationTest, LoopBreakClearsTheLoopRegisterThatTheBackBranchTests) {
    const auto [pHead, pBreak, pEnd] = buildLoopWithBreak();
    const uint32_t header = pHead->blockNo;
    convertKeepingResults({0, 4, 5}, program()->routines[0].lastMir);
    ASSERT_EQ(block(header).ownPredFlag, 1u);
    const uint32_t loopRegister = SCM_PRED_IFCONV_BASE + block(header).ownPredReg;
    EXPECT_EQ(pBreak->opcodeWord, EU_MOVIMM);
    EXPECT_EQ(pBreak->dst.regNo, loopRegister);
    EXPECT_EQ(pBreak->src[0].regKind, SCM_KIND_IMMEDIATE);
    EXPECT_EQ(pBreak->src[0].regNo, 0u);
    EXPECT_EQ(pEnd->opcodeWord, EU_IFANY);
    EXPECT_EQ(pEnd->src[0].regNo, loopRegister);
    EXPECT_EQ(pEnd->flowKind, SCM_FLOW_BRANCH_B);
    EXPECT_EQ(pEnd->pred[3].regNo, SCM_PRED_LIVE_LANES);
    EXPECT_EQ(block(3).valid, 0);
}

// A D3D10 loop's head comes from the lowering marked removable. Predication makes it the
// write of the body's predicate, which the back branch returns to on every iteration: the
// loop-branch removal late in the pipeline must leave it in place.
TEST_F(LoopPredicationTest, AD3d10LoopHeadThatBecomesAPredicateWriteOutlivesTheLoopBranchRemoval) {
    info()->shaderVersion = SCM_SHADER_VERTEX << 16 | 0x400;
    const LoopWithBreak loop = buildLoopWithBreak();
    scmSetMirFlag(loop.pHead, SCM_MIRF_REMOVABLE_LOOP_BRANCH, true);
    convertKeepingResults({0, 4, 5}, program()->routines[0].lastMir);
    ASSERT_EQ(loop.pHead->dst.regKind, SCM_KIND_PREDICATE);
    const uint32_t opcode = loop.pHead->opcodeWord;
    scmRemoveBranchInstrForDX10Loop_exc(info(), 0);
    EXPECT_EQ(loop.pHead->opcodeWord, opcode);
    bool listed = false;
    for (const MIR_INST_EXC* p = program()->routines[0].firstMir; p != nullptr; p = p->nextInst) {
        listed = listed || p == loop.pHead;
    }
    EXPECT_TRUE(listed);
}

// if (r0 != 3) { loop { r1 += 1; break } r1 += 10 } r2 = r1 + 100
TEST_F(PredicationTest, BreakInsideAnIfKeepsWhatFollowsTheLoop) {
    IrProgram ir(info(), 1);
    addImmediate(ir, 1, 0, 0);
    MIR_INST_EXC* pIf = test(ir, SCM_FLOW_IF_COMPARE, kCompareEqual, 3);
    MIR_INST_EXC* pHead = jump(ir, SCM_FLOW_LOOP, 0);
    addImmediate(ir, 1, 1, 1);
    MIR_INST_EXC* pBreak = jump(ir, SCM_FLOW_BREAK, kCompareAlways);
    MIR_INST_EXC* pEnd = jump(ir, SCM_FLOW_LOOP_END, kCompareAlways);
    MIR_INST_EXC* pAfter = addImmediate(ir, 1, 1, 10);
    MIR_INST_EXC* pJoin = addImmediate(ir, 2, 1, 100);
    ret(ir);
    ir.branch(pIf, pJoin, SCM_FLOW_IF_COMPARE);
    ir.branch(pHead, pAfter, SCM_FLOW_LOOP);
    ir.branch(pBreak, pAfter, SCM_FLOW_BREAK);
    ir.branch(pEnd, pHead, SCM_FLOW_LOOP_END);
    ir.finish();
    buildAll();
    convertKeepingResults({0, 3}, program()->routines[0].lastMir);
}

// Routine 1: loop { if (r0 == 3) return; r1 += 1 } with the loop ended by its head.
TEST_F(PredicationTest, ReturnInsideASubroutineLoopClearsTheRoutineAndLoopRegisters) {
    IrProgram ir(info(), 2);
    ret(ir, 0);
    addImmediate(ir, 1, 0, 0, 1);
    MIR_INST_EXC* pHead = test(ir, SCM_FLOW_LOOP, kCompareEqual, 9, 1);
    MIR_INST_EXC* pIf = test(ir, SCM_FLOW_IF_COMPARE, kqgtest::kCompareNotEqual, 3, 1);
    MIR_INST_EXC* pReturn = ir.mir(EU_BLR, 1);
    pReturn->flowKind = SCM_FLOW_RETURN;
    MIR_INST_EXC* pStep = addImmediate(ir, 1, 1, 1, 1);
    MIR_INST_EXC* pEnd = jump(ir, SCM_FLOW_LOOP_END, kCompareAlways, 1);
    MIR_INST_EXC* pExit = addImmediate(ir, 2, 1, 100, 1);
    ret(ir, 1);
    ir.branch(pHead, pExit, SCM_FLOW_LOOP);
    ir.branch(pIf, pStep, SCM_FLOW_IF_COMPARE);
    ir.branch(pEnd, pHead, SCM_FLOW_LOOP_END);
    ir.finish();
    buildAll();
    const uint32_t header = pHead->blockNo;
    ASSERT_EQ(scmAdjustFlowGraphForIfConv_exc(info()), SCM_STATUS_SUCCESS);
    ASSERT_EQ(convert(1), SCM_STATUS_SUCCESS);
    const BASIC_BLOCK& entry = program()->routines[1].blocks[SCM_BLOCK_ENTRY];
    ASSERT_EQ(entry.ownPredFlag, 1u);
    EXPECT_EQ(pReturn->opcodeWord, EU_MOVIMM);
    EXPECT_EQ(pReturn->dst.regNo, SCM_PRED_IFCONV_BASE + entry.ownPredReg);
    ASSERT_NE(pReturn->nextInst, nullptr);
    const MIR_INST_EXC* pClearLoop = pReturn->nextInst;
    EXPECT_EQ(pClearLoop->opcodeWord, EU_MOVIMM);
    EXPECT_EQ(pClearLoop->dst.regNo,
              SCM_PRED_IFCONV_BASE + program()->routines[1].blocks[header].predicateNumber);
    EXPECT_EQ(pClearLoop->pred[2].regNo, pReturn->pred[2].regNo);  // both under the return's predicate
    EXPECT_TRUE(pReturn->pred[2].present);
    EXPECT_EQ(pEnd->opcodeWord, EU_IFANY);
}

// if (r0 == 3) return; r1 += 1 in a pixel shader's main routine.
TEST_F(PredicationTest, PixelMainRoutineWithAPredicatedReturnStartsWithAllLanes) {
    info()->shaderVersion = SCM_SHADER_PIXEL << 16 | 0x300;
    IrProgram ir(info(), 1);
    addImmediate(ir, 1, 0, 0);
    MIR_INST_EXC* pIf = test(ir, SCM_FLOW_IF_COMPARE, kqgtest::kCompareNotEqual, 3);
    MIR_INST_EXC* pReturn = ir.mir(EU_BLR);
    pReturn->flowKind = SCM_FLOW_RETURN;
    MIR_INST_EXC* pRest = addImmediate(ir, 1, 1, 1);
    addImmediate(ir, 2, 1, 100);
    ret(ir);
    ir.branch(pIf, pRest, SCM_FLOW_IF_COMPARE);
    ir.finish();
    buildAll();
    // The original's return ends the run early, which the interpreter does not follow: the
    // results are written out.
    ASSERT_EQ(convert(), SCM_STATUS_SUCCESS);
    EXPECT_EQ(results(3, program()->routines[0].lastMir), (std::pair<uint32_t, uint32_t>{3, 0}));
    EXPECT_EQ(results(2, program()->routines[0].lastMir), (std::pair<uint32_t, uint32_t>{3, 103}));
    EXPECT_EQ(block(3).valid, 0);
    const BASIC_BLOCK& entry = block(SCM_BLOCK_ENTRY);
    ASSERT_EQ(entry.ownPredFlag, 1u);
    const MIR_INST_EXC* pFirst = program()->routines[0].firstMir;
    EXPECT_EQ(pFirst->opcodeWord, EU_MOVIMM);
    EXPECT_EQ(pFirst->dst.regNo, SCM_PRED_IFCONV_BASE + entry.ownPredReg);
    EXPECT_EQ(pFirst->src[0].regNo, 0xFFFFFFFFu);
    EXPECT_EQ(pReturn->opcodeWord, EU_MOVIMM);
    EXPECT_EQ(pReturn->dst.regNo, SCM_PRED_IFCONV_BASE + entry.ownPredReg);
    EXPECT_TRUE(pRest->pred[2].present);
}

// if (r0 == 3) { emit; return } r1 += 1; emit in a pixel shader: the early return's emits
// go from shader model 4 on, where the program's end emits every lane's outputs; before
// that they stay.
TEST_F(PredicationTest, PixelReturnThatNoLongerEndsTheRunLeavesTheEmitsToTheEnd) {
    const uint32_t emits[] = {EU_EMITCLR, EU_EMITZ, EU_EMITALPHA, EU_EMITMSK};
    for (const uint32_t version : {0x300u, 0x400u, 0x500u}) {
        SCOPED_TRACE(version);
        restartProgram(64, 4096);
        info()->shaderVersion = SCM_SHADER_PIXEL << 16 | version;
        IrProgram ir(info(), 1);
        addImmediate(ir, 1, 0, 0);
        MIR_INST_EXC* pIf = test(ir, SCM_FLOW_IF_COMPARE, kqgtest::kCompareNotEqual, 3);
        std::vector<MIR_INST_EXC*> early;
        for (const uint32_t op : emits) {
            early.push_back(ir.mir(op));
            addImmediate(ir, 2, 2, 1);  // the lowering's moves into the outputs stand between
        }
        MIR_INST_EXC* pReturn = ir.mir(EU_BLR);
        pReturn->flowKind = SCM_FLOW_RETURN;
        MIR_INST_EXC* pRest = addImmediate(ir, 1, 1, 1);
        for (const uint32_t op : emits) {
            ir.mir(op);
        }
        ret(ir);
        ir.branch(pIf, pRest, SCM_FLOW_IF_COMPARE);
        ir.finish();
        buildAll();
        ASSERT_EQ(convert(), SCM_STATUS_SUCCESS);
        ASSERT_EQ(pReturn->opcodeWord, EU_MOVIMM);
        std::vector<const MIR_INST_EXC*> left;
        for (const MIR_INST_EXC* p = program()->routines[0].firstMir; p != nullptr; p = p->nextInst) {
            if (std::find(std::begin(emits), std::end(emits), p->opcodeWord) != std::end(emits)) {
                left.push_back(p);
            }
        }
        const bool dropped = version >= 0x400;
        EXPECT_EQ(left.size(), dropped ? 4u : 8u);
        EXPECT_EQ(std::find(left.begin(), left.end(), early[0]) == left.end(), dropped);
        EXPECT_EQ(left.back()->nextInst, program()->routines[0].lastMir);
        scmFreeBlockSetPool_exc(info(), &program()->routines[0].ifConv);
    }
}

// Programs whose routines call each other, run from routine 0 with every routine entered
// through its label's dispatch key (routine r has label r).
class CallPredicationTest : public PredicationTest {
protected:
    void labelRoutines(IrProgram& ir, uint32_t routines) {
        for (uint32_t r = 0; r < routines; ++r) {
            ir.routine(r).label = r == 0 ? SCM_NONE : r;
        }
        for (uint32_t r = 1; r < routines; ++r) {
            ASSERT_EQ(scmSimpleCallInterface_exc(info(), r), 1);
        }
    }

    MIR_INST_EXC* call(IrProgram& ir, uint32_t callee, uint32_t r) {
        MIR_INST_EXC* pCall = ir.mir(EU_IBL, r);
        pCall->flowKind = SCM_FLOW_CALL;
        pCall->condCode = kCompareAlways;
        pCall->callKeys[0] = info()->interfaceBase + callee;
        return pCall;
    }

    // A recursive call as the lowering makes it, in its stack spill.
    MIR_INST_EXC* spilledCall(IrProgram& ir, uint32_t callee, uint32_t r) {
        kqgtest::fillLinkMove(ir.mir(EU_MOV, r), true);
        kqgtest::fillCallSpill(ir.mir(EU_ITMS, r), true);
        kqgtest::fillStackStep(ir.mir(EU_IADDI, r), true);
        MIR_INST_EXC* pCall = call(ir, callee, r);
        kqgtest::fillStackStep(ir.mir(EU_IADDI, r), false);
        kqgtest::fillCallSpill(ir.mir(EU_ITML, r), false);
        kqgtest::fillLinkMove(ir.mir(EU_MOV, r), false);
        return pCall;
    }

    // A return as the lowering makes it: not under the block's predicate unless the
    // if-conversion finds it predicated.
    static void loweredReturn(IrProgram& ir, uint32_t r) {
        MIR_INST_EXC* pReturn = ir.mir(EU_BLR, r);
        pReturn->flowKind = SCM_FLOW_RETURN;
        scmSetMirFlag(pReturn, SCM_MIRF_NO_BLOCK_PRED, true);
    }

    // Every routine entered through its label's dispatch key, the stack empty.
    void enterRoutines(kqgtest::MirInterpreter& lane) {
        for (uint32_t r = 1; r < info()->routineCount; ++r) {
            lane.routineEntry(info()->interfaceBase + r, program()->routines[r].firstMir);
        }
        for (const uint32_t reg : {kqgtest::kCallStackPointer, kqgtest::kCallSpillData, kqgtest::kCallSpillData + 1}) {
            lane.set(SCM_KIND_GENERAL, reg, 0);
        }
        lane.set(SCM_KIND_PREDICATE, SCM_PRED_LIVE_LANES, 1);
        lane.set(SCM_KIND_LINK, 0, 0);
    }

    // Runs the program with r0 = input, r1 = r2 = 0 and an empty stack; r1 and r2 after it.
    ::testing::AssertionResult runCalls(uint32_t input, std::pair<uint32_t, uint32_t>* pResult) {
        kqgtest::MirInterpreter lane;
        enterRoutines(lane);
        for (const auto& [reg, value] : {std::pair<uint32_t, uint32_t>{0, input}, {1, 0}, {2, 0}}) {
            lane.set(SCM_KIND_GENERAL, reg, value);
        }
        ::testing::AssertionResult ran = lane.run(program()->routines[0].firstMir);
        *pResult = {lane.get(SCM_KIND_GENERAL, 1), lane.get(SCM_KIND_GENERAL, 2)};
        return ran;
    }

    // The whole pass keeps what every input computes.
    void convertAllKeepingResults(const std::vector<uint32_t>& inputs) {
        std::vector<std::pair<uint32_t, uint32_t>> before(inputs.size());
        for (size_t i = 0; i < inputs.size(); ++i) {
            ASSERT_TRUE(runCalls(inputs[i], &before[i])) << "input " << inputs[i];
        }
        ASSERT_EQ(scmIfConversion_exc(info()), SCM_STATUS_SUCCESS);
        for (size_t i = 0; i < inputs.size(); ++i) {
            std::pair<uint32_t, uint32_t> after;
            EXPECT_TRUE(runCalls(inputs[i], &after)) << "input " << inputs[i];
            EXPECT_EQ(after, before[i]) << "input " << inputs[i];
        }
    }
};

// Routine 1 calls itself while r0 is not 0 and returns early from the innermost call,
// which clears its routine register; each caller still counts its own r1 and r2:
//   routine 1: if (r0 != 0) { r0 -= 1; call 1 } r1 += 1; if (r1 == 1) return; r2 += 1
TEST_F(CallPredicationTest, RecursiveCallKeepsTheCallersRoutineRegisterInItsSpill) {
    IrProgram ir(info(), 2);
    labelRoutines(ir, 2);
    ir.routine(1).flags |= SCM_ROUTINE_SELF_CALL;
    call(ir, 1, 0);
    loweredReturn(ir, 0);
    MIR_INST_EXC* pIf = test(ir, SCM_FLOW_IF_COMPARE, kCompareEqual, 0, 1);
    addImmediate(ir, 0, 0, 0xFFFFFFFFu, 1);
    MIR_INST_EXC* pCall = spilledCall(ir, 1, 1);
    MIR_INST_EXC* pCount = addImmediate(ir, 1, 1, 1, 1);
    MIR_INST_EXC* pEarly = test(ir, SCM_FLOW_IF_COMPARE, kqgtest::kCompareNotEqual, 1, 1);
    pEarly->src[0].regNo = 1;
    loweredReturn(ir, 1);
    MIR_INST_EXC* pRest = addImmediate(ir, 2, 2, 1, 1);
    loweredReturn(ir, 1);
    ir.branch(pIf, pCount, SCM_FLOW_IF_COMPARE);
    ir.branch(pEarly, pRest, SCM_FLOW_IF_COMPARE);
    ir.finish();
    buildAll();
    convertAllKeepingResults({0, 1, 2, 3});
    const BASIC_BLOCK& entry = program()->routines[1].blocks[SCM_BLOCK_ENTRY];
    ASSERT_EQ(entry.ownPredFlag, 1u);
    const uint32_t routineRegister = SCM_PRED_IFCONV_BASE + entry.ownPredReg;
    const MIR_INST_EXC* pStore = pCall->prevInst->prevInst->prevInst;
    ASSERT_EQ(pStore->opcodeWord, EU_ITMS);
    EXPECT_EQ(pStore->repeatNo, 2u);
    EXPECT_EQ(pStore->prevInst->opcodeWord, EU_MOV);
    EXPECT_EQ(pStore->prevInst->src[0].regNo, routineRegister);
    EXPECT_FALSE(pStore->prevInst->pred[2].present);  // saved on every lane
}

// Random nests of ifs, loops with breaks and continues, early returns and calls, converted
// with and without the early exits. The test gives them operands: every straight-line
// instruction adds a constant of its own to r2 and every if and conditional call compares
// r2 with a constant of its own, so the path a run takes shows in r2 and decides the
// branches after it.
class RandomPredicationTest : public CallPredicationTest {
protected:
    void giveOperands(uint32_t seed) {
        std::mt19937 random(seed);
        const auto below = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random); };
        for (uint32_t r = 0; r < info()->routineCount; ++r) {
            ROUTINE_EXC& routine = program()->routines[r];
            for (MIR_INST_EXC* p = routine.firstMir; p != nullptr; p = p->nextInst) {
                giveOperand(p, below);
                if (p == routine.lastMir) {
                    break;
                }
            }
        }
    }

    // A fresh program of one routine with flow nested three deep, its operands given and
    // its flow graph built.
    std::unique_ptr<IrProgram> nestedProgram(uint32_t seed, uint32_t statements) {
        restartProgram(64, 4096);
        kqgtest::RandomMirOptions options;
        options.routines = 1;
        options.predicatedCalls = false;
        options.statements = statements;
        options.nesting = 3;
        auto ir = std::make_unique<IrProgram>(info(), 1);
        kqgtest::generateRandomMir(info(), *ir, seed, options);
        giveOperands(seed);
        buildAll();
        return ir;
    }

    // Routines that can reach themselves through calls are recursive.
    void markRecursion() {
        const uint32_t n = info()->routineCount;
        std::vector<std::vector<bool>> reaches(n, std::vector<bool>(n, false));
        for (uint32_t r = 0; r < n; ++r) {
            ROUTINE_EXC& routine = program()->routines[r];
            for (MIR_INST_EXC* p = routine.firstMir; p != nullptr; p = p == routine.lastMir ? nullptr : p->nextInst) {
                if (p->opcodeWord == EU_IBL) {
                    reaches[r][p->callKeys[0] - info()->interfaceBase] = true;
                }
            }
        }
        for (uint32_t k = 0; k < n; ++k) {
            for (uint32_t a = 0; a < n; ++a) {
                for (uint32_t b = 0; b < n; ++b) {
                    reaches[a][b] = reaches[a][b] || (reaches[a][k] && reaches[k][b]);
                }
            }
        }
        for (uint32_t r = 0; r < n; ++r) {
            if (reaches[r][r]) {
                program()->routines[r].flags |= SCM_ROUTINE_SELF_CALL;
            }
        }
    }

    ::testing::AssertionResult runFrom(uint32_t start, uint32_t* pResult) {
        kqgtest::MirInterpreter lane;
        enterRoutines(lane);
        lane.set(SCM_KIND_GENERAL, 2, start);
        ::testing::AssertionResult ran = lane.run(program()->routines[0].firstMir);
        *pResult = lane.get(SCM_KIND_GENERAL, 2);
        return ran;
    }

private:
    // The stack spills keep theirs; returns are left out of the block predicate, as the
    // lowering emits them; a call's execution predicate is dropped (it names no register
    // of this program).
    template <typename Below>
    static void giveOperand(MIR_INST_EXC* p, Below& below) {
        if (scmMirFlag(p, SCM_MIRF_NO_BLOCK_PRED)) {
            return;
        }
        if (p->flowKind == SCM_FLOW_NONE) {
            kqgtest::fillAddImmediate(p, 2, 2, 1 + below(5));
        } else if (p->flowKind == SCM_FLOW_IF_COMPARE || p->flowKind == SCM_FLOW_COND_CALL) {
            p->condCode = 1 + below(6);
            p->src[0].regKind = SCM_KIND_GENERAL;
            p->src[0].regNo = 2;
            p->src[1].regKind = SCM_KIND_IMMEDIATE;
            p->src[1].regNo = below(30);
        } else if (p->flowKind == SCM_FLOW_RETURN) {
            scmSetMirFlag(p, SCM_MIRF_NO_BLOCK_PRED, true);
        }
        p->pred[3] = MIR_PREDICATE{};
    }
};

TEST_F(RandomPredicationTest, ProgramsComputeWhatTheyComputedBeforeConversion) {
    bool compared = false;
    for (uint32_t seed = 1; seed <= 16; ++seed) {
        const std::unique_ptr<IrProgram> ir = nestedProgram(seed, 8);
        const uint32_t starts[] = {0, 9};
        uint32_t before[2] = {};
        // A loop that no break or return of the run leaves never ends: such programs are
        // not compared.
        if (!runFrom(starts[0], &before[0]) || !runFrom(starts[1], &before[1])) {
            scmFreeBlockSetPool_exc(info(), &program()->routines[0].ifConv);
            continue;
        }
        // Odd seeds with the early exits over predicated regions.
        info()->passMask = (seed & 1) != 0 ? uint64_t{1} << 42 : 0;
        ASSERT_EQ(convert(), SCM_STATUS_SUCCESS) << "seed " << seed;
        for (uint32_t i = 0; i < 2; ++i) {
            uint32_t after = 0;
            EXPECT_TRUE(runFrom(starts[i], &after)) << "seed " << seed;
            EXPECT_EQ(after, before[i]) << "seed " << seed << " from " << starts[i];
        }
        EXPECT_EQ(block(3).valid, 0) << "seed " << seed;
        compared = true;
        scmFreeBlockSetPool_exc(info(), &program()->routines[0].ifConv);
    }
    EXPECT_TRUE(compared);
}

// The post-dominators of random nests against their meaning: g post-dominates x when no
// path from x reaches the exit without passing g (every block post-dominates one that
// cannot reach the exit); the immediate one is the member every other member passes on to.
class RandomPostDominatorTest : public RandomPredicationTest {
protected:
    bool live(uint32_t b) {
        const ROUTINE_EXC& routine = program()->routines[0];
        return b != SCM_NONE && b < routine.blockSlots && block(b).valid != 0 && block(b).removed == 0;
    }

    // The blocks a walk from `from` reaches without entering `avoid`.
    std::set<uint32_t> reached(uint32_t from, uint32_t avoid) {
        std::set<uint32_t> seen;
        std::vector<uint32_t> work;
        if (from != avoid) {
            work.push_back(from);
            seen.insert(from);
        }
        while (!work.empty()) {
            const uint32_t b = work.back();
            work.pop_back();
            for (uint32_t s : block(b).succ) {
                if (live(s) && s != avoid && seen.insert(s).second) {
                    work.push_back(s);
                }
            }
        }
        return seen;
    }

    std::set<int32_t> expectedPostDominators(uint32_t x, const std::set<uint32_t>& blocks) {
        std::set<int32_t> out;
        for (uint32_t g : blocks) {
            if (g == x || reached(x, g).count(SCM_BLOCK_EXIT) == 0) {
                out.insert(static_cast<int32_t>(g));
            }
        }
        return out;
    }
};

TEST_F(RandomPostDominatorTest, SetsAndImmediateOnesAreThoseOfThePaths) {
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        const std::unique_ptr<IrProgram> ir = nestedProgram(seed, 12);
        IF_CONV_EXC* pPool = &program()->routines[0].ifConv;
        ASSERT_EQ(scmAdjustFlowGraphForIfConv_exc(info()), SCM_STATUS_SUCCESS) << "seed " << seed;
        ASSERT_EQ(scmInitBlockSetPool_exc(info(), pPool), SCM_STATUS_SUCCESS) << "seed " << seed;
        ASSERT_EQ(scmBlockPostDoms_exc(info(), 0, pPool), SCM_STATUS_SUCCESS) << "seed " << seed;
        const std::set<uint32_t> blocks = reached(SCM_BLOCK_ENTRY, SCM_NONE);
        for (uint32_t x : blocks) {
            if (x == SCM_BLOCK_EXIT) {
                continue;
            }
            const std::set<int32_t> expected = expectedPostDominators(x, blocks);
            EXPECT_EQ(members(block(x).postDominators), expected) << "seed " << seed << " block " << x;
            if (reached(x, SCM_NONE).count(SCM_BLOCK_EXIT) == 0) {
                continue;
            }
            std::set<int32_t> nearest;
            for (int32_t g : expected) {
                const bool passesOn = std::all_of(expected.begin(), expected.end(), [&](int32_t f) {
                    return f == g || f == static_cast<int32_t>(x) ||
                           expectedPostDominators(static_cast<uint32_t>(g), blocks).count(f) != 0;
                });
                if (g != static_cast<int32_t>(x) && passesOn) {
                    nearest.insert(g);
                }
            }
            EXPECT_EQ(members(block(x).immediatePostDominator), nearest) << "seed " << seed << " block " << x;
        }
        scmFreeBlockSetPool_exc(info(), pPool);
    }
}

// Three routines with calls, conditional calls among them, through the whole pass. Odd
// seeds let routines call back into their callers and themselves: there every call sits in
// its stack spill, and the predicates live across a recursive call are saved as the
// pipeline's next step does.
TEST_F(RandomPredicationTest, ProgramsWithCallsComputeWhatTheyComputedBeforeConversion) {
    bool compared[2] = {};
    for (const uint32_t seed : {3u, 10u, 33u, 34u, 35u, 40u}) {
        restartProgram(64, 4096);
        kqgtest::RandomMirOptions options;
        options.statements = 6;
        options.nesting = 2;
        options.recursion = (seed & 1) != 0;
        options.spillCalls = options.recursion;
        IrProgram ir(info(), options.routines);
        kqgtest::generateRandomMir(info(), ir, seed, options);
        giveOperands(seed);
        markRecursion();
        buildAll();
        const uint32_t starts[] = {0, 9};
        uint32_t before[2] = {};
        // Runs that never end (a loop no break leaves, a recursion no condition stops) are
        // not compared.
        if (!runFrom(starts[0], &before[0]) || !runFrom(starts[1], &before[1])) {
            continue;
        }
        info()->passMask = (seed & 2) != 0 ? uint64_t{1} << 42 : 0;
        ASSERT_EQ(scmIfConversion_exc(info()), SCM_STATUS_SUCCESS) << "seed " << seed;
        if (options.recursion) {
            ASSERT_EQ(scmSavePredicateForRecursive_exc(info()), SCM_STATUS_SUCCESS) << "seed " << seed;
        }
        for (uint32_t i = 0; i < 2; ++i) {
            uint32_t after = 0;
            EXPECT_TRUE(runFrom(starts[i], &after)) << "seed " << seed;
            EXPECT_EQ(after, before[i]) << "seed " << seed << " from " << starts[i];
        }
        for (uint32_t r = 0; r < options.routines; ++r) {
            EXPECT_EQ(program()->routines[r].blocks[SCM_BLOCK_FIRST_REAL + 1].valid, 0) << "seed " << seed;
        }
        compared[options.recursion ? 1 : 0] = true;
    }
    EXPECT_TRUE(compared[0]);
    EXPECT_TRUE(compared[1]);
}

// The whole pass over a random program with loops and early returns: every failed
// allocation, the flow adjustment's included, ends it with out of memory and frees what
// it made.
TEST_F(RandomPredicationTest, EveryFailedAllocationOfThePassReportsOutOfMemory) {
    int status = SCM_STATUS_OUT_OF_MEMORY;
    for (uint32_t n = 1; status != SCM_STATUS_SUCCESS; ++n) {
        ASSERT_LT(n, 200u);
        restartProgram(64, 4096);
        kqgtest::RandomMirOptions options;
        options.routines = 1;
        IrProgram ir(info(), 1);
        kqgtest::generateRandomMir(info(), ir, 3, options);
        buildAll();
        const size_t before = allocator_.liveBlocks();
        allocator_.failAt(n);
        status = scmIfConversion_exc(info());
        const uint32_t asked = allocator_.calls();
        allocator_.failAt(0);
        if (asked >= n) {
            EXPECT_EQ(status, SCM_STATUS_OUT_OF_MEMORY) << "allocation " << n;
        }
        EXPECT_EQ(allocator_.liveBlocks(), before) << "allocation " << n;
        EXPECT_EQ(program()->routines[0].ifConv.items, nullptr) << "allocation " << n;
    }
}

TEST_F(PredicationTest, FailedTablesReportOutOfMemory) {
    buildIfElse();
    ASSERT_EQ(analyse(), SCM_STATUS_SUCCESS);
    const size_t before = allocator_.liveBlocks();
    for (uint32_t n = 1; n <= 3; ++n) {
        allocator_.failAt(n);
        EXPECT_EQ(scmConvertControlFlowToPredication_exc(info(), 0, &program()->routines[0].ifConv),
                  SCM_STATUS_OUT_OF_MEMORY)
            << "allocation " << n;
        allocator_.failAt(0);
        EXPECT_EQ(allocator_.liveBlocks(), before) << "allocation " << n;
    }
}

}  // namespace
