/*
 * Checks the dependency graph record that the scheduler fills for one block: its growing pools,
 * its root lists, the post-order walk and what is released at the end of a block or a pass. The
 * fixture creates the record through scmInitDAGInfoIPS_exc and the helpers fill it by hand, so no
 * real instructions are needed for most tests. An entry is written at the index of the current
 * count first, and only then counted by scmAddOneItemToDagSetIPS_exc, which also grows the pool.
 * Block memory has to be released before the record that points to it.
 */
#include "compiler/backend/scm_scheduler_IPS_exc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/ir_builder.h"

namespace scm_scheduler_IPS_exc_test {
namespace {

class DagRecordTest : public kqgtest::CompilerTest {
protected:
    void SetUp() override {
        makeProgram();
        dag_ = scmInitDAGInfoIPS_exc(info(), 1);
        ASSERT_NE(dag_, nullptr);
    }

    // Runs even when an assertion in SetUp failed, hence the null test. The arrays of the block go
    // first because the record holds the only pointers to them.
    void TearDown() override {
        if (dag_ != nullptr) {
            scmFreeAllOtherSchedulerMemoryOfThisBlockIPS_exc(0, 0, dag_, 1);
            scmDeallocateDagIPS_exc(dag_);
        }
        CompilerTest::TearDown();
    }

    // Opens and closes `count` nodes, node n holding the marker instruction pointer n + 1.
    void addNodes(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            // The slot at nodeCount is free because a pool grows as soon as it is full. The
            // reference is taken anew in each round, since growing may move the array.
            DAG_NODE_EXC_tag& node = dag_->nodes[dag_->nodeCount];
            node = {};
            node.state = SCM_DAG_NODE_VALID;
            node.instCount = 1;
            node.insts[0] = marker(dag_->nodeCount);
            // A failed assertion leaves only this helper; the calling test goes on.
            ASSERT_EQ(scmAddOneItemToDagSetIPS_exc(dag_, SCM_DAG_POOL_NODES), SCM_STATUS_SUCCESS);
        }
    }

    // Node 0 gives 8 and node 1 gives 16, so the markers are distinct, aligned and not null. They
    // serve for comparison only and must not be dereferenced.
    static MIR_INST_EXC* marker(uint32_t node) { return reinterpret_cast<MIR_INST_EXC*>(uintptr_t{node} * 8 + 8); }

    // Links one edge record into two lists at once, the successors of `from` and the predecessors
    // of `to`. The record belongs to the edge pool and is not freed on its own.
    void addEdge(uint32_t from, uint32_t to) {
        auto* pEdge = static_cast<DAG_EDGE_EXC_tag*>(scmAllocateFromLookasideList_exc(info(), &dag_->edgePool));
        ASSERT_NE(pEdge, nullptr);
        *pEdge = {};
        pEdge->fromNode = from;
        pEdge->toNode = to;
        // Edges are pushed at the front, so the one added last is met first: after 0 -> 2 and 0 ->
        // 3, node 0 lists 3 before 2.
        pEdge->nextSucc = dag_->nodes[from].succEdges;
        dag_->nodes[from].succEdges = pEdge;
        pEdge->nextPred = dag_->nodes[to].predEdges;
        dag_->nodes[to].predEdges = pEdge;
        ++dag_->nodes[to].pendingPreds;
    }

    // Fills both root lists: the working one in its pool and the separate initial copy, which is
    // block memory.
    void setRoots(const std::vector<uint32_t>& roots) {
        for (uint32_t node : roots) {
            dag_->roots[dag_->rootCount] = node;
            ASSERT_EQ(scmAddOneItemToDagSetIPS_exc(dag_, SCM_DAG_POOL_ROOTS), SCM_STATUS_SUCCESS);
        }
        void* pMemory = nullptr;
        // One word more than the roots need, so that an empty list still asks for 4 bytes instead
        // of 0.
        ASSERT_EQ(scmAllocateCompilerMemory_exc(info()->compilerInfo, 4 * static_cast<uint32_t>(roots.size() + 1),
                                                &pMemory),
                  SCM_STATUS_SUCCESS);
        dag_->initialRoots = static_cast<uint32_t*>(pMemory);
        std::copy(roots.begin(), roots.end(), dag_->initialRoots);
        dag_->initialRootCount = static_cast<uint32_t>(roots.size());
    }

    std::vector<uint32_t> postOrder() const {
        std::vector<uint32_t> order;
        for (uint32_t i = 0; i < dag_->postOrderCount; ++i) {
            // Entry i holds the node at position i of the walk; it says nothing about node i
            // itself, whose record merely provides the space.
            order.push_back(dag_->nodes[i].postOrderNode);
        }
        return order;
    }

    std::vector<uint32_t> list(const uint32_t* pList, uint32_t count) const {
        return pList != nullptr ? std::vector<uint32_t>(pList, pList + count) : std::vector<uint32_t>{};
    }

    DAG_tag* dag_ = nullptr;
};

TEST_F(DagRecordTest, AFreshDagHasItsPoolsAndNoNodesOrRoots) {
    EXPECT_EQ(dag_, program()->dag);
    EXPECT_EQ(dag_->shaderInfo, info());
    EXPECT_EQ(dag_->forScheduler, 1u);
    EXPECT_EQ(dag_->stallRun, -1);
    EXPECT_EQ(dag_->nodeCount, 0u);
    EXPECT_EQ(dag_->rootCount, 0u);
    EXPECT_EQ(dag_->nodeCapacity, 128u);
    EXPECT_EQ(dag_->rootCapacity, 64u);
    EXPECT_EQ(dag_->conflictCapacity, 128u);
    EXPECT_EQ(dag_->edgeConflictCapacity, 1024u);
    EXPECT_EQ(dag_->noStallRootCapacity, 32u);
    EXPECT_EQ(dag_->savedNoStallRootCapacity, 32u);
    EXPECT_EQ(dag_->candidateNodeCapacity, 32u);
    EXPECT_EQ(dag_->edgePool.elementsPerChunk, 1024u);
    EXPECT_EQ(dag_->edgePool.elementSize, sizeof(DAG_EDGE_EXC_tag));
    // An empty graph is valid input for the walk and yields an empty order.
    ASSERT_EQ(scmDagPostOrderTraversalIPS_exc(dag_), SCM_STATUS_SUCCESS);
    EXPECT_EQ(dag_->postOrderCount, 0u);
}

TEST_F(DagRecordTest, APassKeepsThePoolsForTheNextOneUnlessItFailed) {
    addNodes(2);
    setRoots({0});
    addEdge(0, 1);
    DAG_NODE_EXC_tag* pNodes = dag_->nodes;
    DAG_EDGE_EXC_tag* pEdge = dag_->nodes[0].succEdges;
    // Releases the block's own arrays first, so that the count taken next covers only what a
    // successful pass should keep.
    scmFreeAllOtherSchedulerMemoryOfThisBlockIPS_exc(0, 0, dag_, 1);
    const size_t held = allocator_.liveBlocks();
    scmEndDagPassIPS_exc(dag_, SCM_STATUS_SUCCESS);
    EXPECT_EQ(dag_->nodeCount, 0u);
    EXPECT_EQ(dag_->rootCount, 0u);
    EXPECT_EQ(allocator_.liveBlocks(), held);

    allocator_.failAt(0);
    ASSERT_EQ(scmInitDAGInfoIPS_exc(info(), 0), dag_);
    EXPECT_EQ(dag_->forScheduler, 0u);
    EXPECT_EQ(dag_->nodes, pNodes);
    EXPECT_EQ(dag_->nodeCapacity, 128u);
    // The edges start again at the front of the kept chunk.
    EXPECT_EQ(scmAllocateFromLookasideList_exc(info(), &dag_->edgePool), pEdge);
    // Neither the second initialisation nor the first edge needed new memory; both were served
    // from what the earlier pass left behind.
    EXPECT_EQ(allocator_.calls(), 0u);

    // A failing status drops the pools but leaves the record itself, which is why its fields can
    // still be read and TearDown still has something to free.
    scmEndDagPassIPS_exc(dag_, SCM_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(dag_->nodes, nullptr);
    EXPECT_EQ(dag_->edgePool.chunks, nullptr);
    EXPECT_EQ(dag_->nodeCapacity, 0u);
}

TEST_F(DagRecordTest, PoolsGrowByTheirStepsKeepingTheirContents) {
    // One node more than the initial capacity of 128, which forces a step to 256.
    addNodes(129);
    EXPECT_EQ(dag_->nodeCount, 129u);
    EXPECT_EQ(dag_->nodeCapacity, 256u);
    for (uint32_t n = 0; n < 129; ++n) {
        ASSERT_EQ(dag_->nodes[n].insts[0], marker(n)) << n;
        EXPECT_EQ(dag_->nodes[n].instCount, 1u);
    }
    // Growth is by a fixed step, not by doubling: 300 entries take 128 to 256 and then to 384,
    // where doubling would end at 512.
    for (uint32_t i = 0; i < 300; ++i) {
        dag_->conflicts[dag_->conflictCount] = {i, 0, 0, 0, 2, 7, CONFLICT_REG_CRF};
        ASSERT_EQ(scmAddOneItemToDagSetIPS_exc(dag_, SCM_DAG_POOL_CONFLICTS), SCM_STATUS_SUCCESS);
    }
    EXPECT_EQ(dag_->conflictCapacity, 384u);
    for (uint32_t i = 0; i < 300; ++i) {
        ASSERT_EQ(dag_->conflicts[i].fromNode, i);
    }
    // 64 entries fill the 64 root slots exactly, and the pool already grows to 128 so that the
    // next slot can be written. The no-stall list goes from 32 through 64 to 96 in the same way.
    for (uint32_t i = 0; i < 64; ++i) {
        dag_->roots[dag_->rootCount] = i;
        ASSERT_EQ(scmAddOneItemToDagSetIPS_exc(dag_, SCM_DAG_POOL_ROOTS), SCM_STATUS_SUCCESS);
        dag_->noStallRoots[dag_->noStallRootCount] = i;
        ASSERT_EQ(scmAddOneItemToDagSetIPS_exc(dag_, SCM_DAG_POOL_NO_STALL_ROOTS), SCM_STATUS_SUCCESS);
    }
    EXPECT_EQ(dag_->rootCapacity, 128u);
    EXPECT_EQ(dag_->noStallRootCapacity, 96u);
    EXPECT_EQ(dag_->roots[63], 63u);
    EXPECT_EQ(dag_->noStallRoots[63], 63u);
}

TEST_F(DagRecordTest, RemovingRootsKeepsTheOrderOfTheOthers) {
    addNodes(6);
    setRoots({1, 2, 4});
    // Node 5 is not a root, so the result is 0 and both lists stay as they are, although the last
    // argument asks for the initial list too.
    EXPECT_EQ(scmRemoveRootFromDagIPS_exc(dag_, 5, 1), 0);
    EXPECT_EQ(list(dag_->roots, dag_->rootCount), (std::vector<uint32_t>{1, 2, 4}));
    EXPECT_EQ(list(dag_->initialRoots, dag_->initialRootCount), (std::vector<uint32_t>{1, 2, 4}));

    // With 0 as the last argument only the working list shrinks.
    EXPECT_EQ(scmRemoveRootFromDagIPS_exc(dag_, 2, 0), 1);
    EXPECT_EQ(list(dag_->roots, dag_->rootCount), (std::vector<uint32_t>{1, 4}));
    EXPECT_EQ(list(dag_->initialRoots, dag_->initialRootCount), (std::vector<uint32_t>{1, 2, 4}));

    // With 1 the initial list loses the node as well. It still has node 2, which the call before
    // took from the working list only.
    EXPECT_EQ(scmRemoveRootFromDagIPS_exc(dag_, 1, 1), 1);
    EXPECT_EQ(list(dag_->roots, dag_->rootCount), (std::vector<uint32_t>{4}));
    EXPECT_EQ(list(dag_->initialRoots, dag_->initialRootCount), (std::vector<uint32_t>{2, 4}));

    for (uint32_t node : {3u, 0u, 5u}) {
        dag_->noStallRoots[dag_->noStallRootCount] = node;
        ASSERT_EQ(scmAddOneItemToDagSetIPS_exc(dag_, SCM_DAG_POOL_NO_STALL_ROOTS), SCM_STATUS_SUCCESS);
    }
    EXPECT_EQ(scmRemoveNSRootFromDagIPS_exc(dag_, 0), 1);
    // Node 4 is not in the list and the result is still 1, so unlike the other function this one
    // does not tell whether the node was found.
    EXPECT_EQ(scmRemoveNSRootFromDagIPS_exc(dag_, 4), 1);
    EXPECT_EQ(list(dag_->noStallRoots, dag_->noStallRootCount), (std::vector<uint32_t>{3, 5}));
}

// Every node once, and every node after all of its successors.
void expectPostOrder(const DAG_tag* pDag, const std::vector<uint32_t>& order,
                     const std::vector<std::pair<uint32_t, uint32_t>>& edges) {
    // Comparing the sorted order with 0 to nodeCount - 1 finds missing, repeated and foreign nodes
    // in one step.
    std::vector<uint32_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<uint32_t> all(pDag->nodeCount);
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        all[n] = n;
    }
    EXPECT_EQ(sorted, all);
    for (const auto& [from, to] : edges) {
        const auto posFrom = std::find(order.begin(), order.end(), from);
        const auto posTo = std::find(order.begin(), order.end(), to);
        // Only the relative positions are compared, so any valid post-order passes and the tests
        // do not depend on the order of the edge lists.
        EXPECT_LT(posTo, posFrom) << from << " -> " << to;
    }
}

TEST_F(DagRecordTest, PostOrderListsSharedSuccessorsOnceAfterTheirSuccessors) {
    addNodes(7);
    // Node 5 is the only one without successors and must come first, while node 2 is reached from
    // both roots. One valid order is 5, 3, 6, 2, 0, 4, 1.
    const std::vector<std::pair<uint32_t, uint32_t>> edges = {{0, 2}, {1, 2}, {0, 3}, {2, 3}, {1, 4},
                                                              {4, 5}, {3, 5}, {2, 6}, {6, 5}};
    for (const auto& [from, to] : edges) {
        addEdge(from, to);
    }
    setRoots({0, 1});
    ASSERT_EQ(scmDagPostOrderTraversalIPS_exc(dag_), SCM_STATUS_SUCCESS);
    expectPostOrder(dag_, postOrder(), edges);
    // A second walk starts afresh: the visited marks are cleared first.
    ASSERT_EQ(scmDagPostOrderTraversalIPS_exc(dag_), SCM_STATUS_SUCCESS);
    expectPostOrder(dag_, postOrder(), edges);
}

TEST_F(DagRecordTest, PostOrderFollowsAChainLongerThanAnyCallStackWouldHold) {
    constexpr uint32_t kNodes = 100000;
    void* pNodes = dag_->nodes;
    // Makes room for the whole chain in one call instead of some 780 steps of 128. The function
    // takes a void pointer by address, so the possibly moved array must be stored back into the
    // record.
    ASSERT_EQ(scmReallocateCompilerMemory_exc(info()->compilerInfo, &pNodes, &dag_->nodeCapacity, kNodes,
                                              sizeof(DAG_NODE_EXC_tag)),
              SCM_STATUS_SUCCESS);
    dag_->nodes = static_cast<DAG_NODE_EXC_tag*>(pNodes);
    addNodes(kNodes);
    std::vector<std::pair<uint32_t, uint32_t>> edges;
    for (uint32_t n = 0; n + 1 < kNodes; ++n) {
        // The 99999 edges need 98 chunks of 1024, so the edge pool has to add chunks too.
        addEdge(n, n + 1);
        edges.emplace_back(n, n + 1);
    }
    setRoots({0});
    ASSERT_EQ(scmDagPostOrderTraversalIPS_exc(dag_), SCM_STATUS_SUCCESS);
    const std::vector<uint32_t> order = postOrder();
    ASSERT_EQ(order.size(), kNodes);
    // A chain has a single valid post-order, from its last node back to its root.
    EXPECT_EQ(order.front(), kNodes - 1);
    EXPECT_EQ(order.back(), 0u);
}

TEST_F(DagRecordTest, EndingABlockFreesItsArraysAndResetsItsInstructions) {
    // The fixture's record is replaced by one made after the program is built. No assertion may
    // leave the test before dag_ is set again, because TearDown frees whatever it holds.
    scmDeallocateDagIPS_exc(dag_);
    kqgtest::IrProgram p(info(), 1);
    MIR_INST_EXC* pA = p.mir(EU_FADD);
    MIR_INST_EXC* pB = p.mir(EU_FMUL);
    p.finish();
    dag_ = scmInitDAGInfoIPS_exc(info(), 0);
    ASSERT_NE(dag_, nullptr);
    // Values that differ from the reset state, so that each reset below can be seen.
    for (MIR_INST_EXC* pInst : {pA, pB}) {
        pInst->sched[SCM_SCHED_COMBINE_INDEX] = 3;
        pInst->sched[SCM_SCHED_DAG_NODE_NO] = 1;
        pInst->sched[SCM_SCHED_WAIT_COUNT] = 2;
        pInst->schedMore[SCM_SCHED_SNAP_LIVE_REGS] = 9;
    }
    addNodes(2);
    setRoots({0, 1});
    // Both arrays pass to the record, and ending the block must free them.
    dag_->passPlainNodes = reinterpret_cast<int32_t*>(scmAllocateZeroedWords(info()->compilerInfo, 4));
    dag_->liveBits = scmAllocateZeroedWords(info()->compilerInfo, 4);
    ASSERT_EQ(scmInitCombineInfoSet_exc(info()), SCM_STATUS_SUCCESS);
    uint32_t group = 0;
    ASSERT_EQ(scmGetFreeCombineInfoFromSet_exc(info(), &group), SCM_STATUS_SUCCESS);

    // With 0 as the last argument the combine groups, the arrays and the nodes are cleared, while
    // the instructions keep their node numbers.
    scmFreeAllOtherSchedulerMemoryOfThisBlockIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_, 0);
    EXPECT_EQ(program()->combineInfo[group].isFree, 1u);
    EXPECT_EQ(dag_->passPlainNodes, nullptr);
    EXPECT_EQ(dag_->liveBits, nullptr);
    EXPECT_EQ(dag_->initialRoots, nullptr);
    EXPECT_EQ(pA->sched[SCM_SCHED_COMBINE_INDEX], SCM_NONE);
    EXPECT_EQ(pA->sched[SCM_SCHED_DAG_NODE_NO], 1u);  // kept without the reset flag
    EXPECT_EQ(dag_->nodes[0].state & SCM_DAG_NODE_VALID, 0);
    EXPECT_EQ(dag_->nodes[1].instCount, 0u);

    // Ends the same block a second time, so the call has to cope with arrays that are already
    // gone. The flag now resets the remaining scheduling fields too.
    scmFreeAllOtherSchedulerMemoryOfThisBlockIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_, 1);
    for (MIR_INST_EXC* pInst : {pA, pB}) {
        EXPECT_EQ(pInst->sched[SCM_SCHED_DAG_NODE_NO], SCM_NONE);
        EXPECT_EQ(pInst->sched[SCM_SCHED_WAIT_COUNT], 0u);
        EXPECT_EQ(pInst->schedMore[SCM_SCHED_SNAP_LIVE_REGS], 0u);
    }
    // The set was created by this test, not by the fixture, so it is destroyed here.
    scmDestroyCombineInfoSet_exc(info());
}

class DagAllocationFailureTest : public kqgtest::CompilerTest {};

TEST_F(DagAllocationFailureTest, AFailedPoolLeavesNothingAllocated) {
    // Each turn starts from a new program and lets another allocation fail, until a run gets
    // through; the status of that run is returned.
    const int last = kqgtest::failEachAllocationInTurn(
        allocator_, 16, [&] { restartProgram(8, 8); },
        [&] { return scmAllocateDagIPS_exc(info()); },
        [&](uint32_t n, int status, size_t held) {
            EXPECT_EQ(status, static_cast<int>(SCM_STATUS_OUT_OF_MEMORY)) << n;
            EXPECT_EQ(allocator_.liveBlocks(), held) << n;
            // The record exists after each failure, with its pool pointers null, so a caller may
            // still look at it.
            ASSERT_NE(program()->dag, nullptr) << n;
            EXPECT_EQ(program()->dag->nodes, nullptr) << n;
            EXPECT_EQ(program()->dag->candidateNodes, nullptr) << n;
        });
    EXPECT_EQ(last, SCM_STATUS_SUCCESS);
    // The last run succeeded and its pools are still held.
    scmDeallocateDagIPS_exc(program()->dag);
}

}  // namespace
}  // namespace scm_scheduler_IPS_exc_test
