#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler/backend/list_combiner.h"
#include "compiler/backend/list_scheduler.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/support/block_dag_fixture.h"
#include "compiler/support/dataflow_fixture.h"

namespace list_scheduler_test {
namespace {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::IrProgram;
using namespace kqgtest::regs;

class ListSchedulerDagTest : public kqgtest::BlockDagTest {
protected:
    // The tables, the DAG's pools and the first real block's DAG.
    void analyseAndBuild() {
        analyse();
        ASSERT_EQ(build(), SCM_STATUS_SUCCESS);
    }

    // The nodes a node's reach set holds.
    std::vector<uint32_t> members(const uint32_t* pSet) const {
        std::vector<uint32_t> nodes;
        for (uint32_t n = 0; n < dag_->nodeCount; ++n) {
            if ((pSet[n / 32] >> (n % 32)) & 1) {
                nodes.push_back(n);
            }
        }
        return nodes;
    }

    std::vector<uint32_t> delays() const {
        std::vector<uint32_t> result;
        for (uint32_t n = 0; n < dag_->nodeCount; ++n) {
            result.push_back(dag_->nodes[n].maxDelay);
        }
        return result;
    }
};

using Nodes = std::vector<uint32_t>;

// A sample of the address register's first channel into four channels.
MIR_INST_EXC* sampled(MIR_INST_EXC* p) {
    p->sampleMask = 0xF;
    scmSetMirFlagField(p, SCM_MIRF_CHANNEL_MASK, 4, 0x1);
    return p;
}

// A diamond: reach holds every node below, reachAgain those reached along two paths; the
// post-order list puts every successor before its predecessors.
TEST_F(ListSchedulerDagTest, ReachabilityTellsNodesReachedAlongMoreThanOnePath) {
    op(EU_FMOV, gpr(r0), {imm(1)});
    op(EU_FADD, gpr(r1), {gpr(r0), gpr(r0)});
    op(EU_FMUL, gpr(r2), {gpr(r0), gpr(r0)});
    op(EU_FMAD, gpr(r3), {gpr(r1), gpr(r2), gpr(r2)});
    analyseAndBuild();
    ASSERT_EQ(dag_->nodeCount, 4u);
    ASSERT_EQ(scmDagComputeNodeTransitive_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_SUCCESS);
    EXPECT_EQ(dag_->reachWords, 1u);
    const std::vector<Nodes> reach = {{0, 1, 2, 3}, {1, 3}, {2, 3}, {3}};
    const std::vector<Nodes> again = {{3}, {}, {}, {}};
    for (uint32_t n = 0; n < 4; ++n) {
        SCOPED_TRACE("node " + std::to_string(n));
        EXPECT_EQ(members(dag_->nodes[n].reach), reach[n]);
        EXPECT_EQ(members(dag_->nodes[n].reachAgain), again[n]);
    }
    ASSERT_EQ(dag_->postOrderCount, 4u);
    std::vector<uint32_t> position(4);
    for (uint32_t i = 0; i < 4; ++i) {
        position[dag_->nodes[i].postOrderNode] = i;
    }
    for (uint32_t n = 0; n < 4; ++n) {
        for (const DAG_EDGE_EXC_tag* e = dag_->nodes[n].succEdges; e != nullptr; e = e->nextSucc) {
            EXPECT_LT(position[e->toNode], position[n]) << n << " -> " << e->toNode;
        }
    }
    // The FMAD reads both: its producers are marked, the FMAD itself and the first are not.
    EXPECT_EQ(dag_->nodes[1].succFlags & 0x05, 0x01);
    EXPECT_EQ(dag_->nodes[2].succFlags & 0x05, 0x01);
    EXPECT_EQ(dag_->nodes[0].succFlags & 0x05, 0);
    EXPECT_EQ(dag_->nodes[3].succFlags & 0x05, 0);
}

TEST_F(ListSchedulerDagTest, ReachabilitySpansMoreThanOneWordPerNode) {
    op(EU_FMOV, gpr(r0), {imm(1)});
    for (uint32_t i = 0; i < 40; ++i) {
        op(EU_FADD, gpr(r0), {gpr(r0), imm(1)});
    }
    analyseAndBuild();
    ASSERT_EQ(dag_->nodeCount, 41u);
    ASSERT_EQ(scmDagComputeNodeTransitive_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_SUCCESS);
    EXPECT_EQ(dag_->reachWords, 2u);
    EXPECT_EQ(members(dag_->nodes[0].reach).size(), 41u);
    EXPECT_EQ(members(dag_->nodes[33].reach), (Nodes{33, 34, 35, 36, 37, 38, 39, 40}));
    EXPECT_EQ(members(dag_->nodes[40].reach), (Nodes{40}));
}

// Each line: a block and the delay of each of its nodes.
TEST_F(ListSchedulerDagTest, MaxDelaysAddTheWeightsOfWhatFollows) {
    op(EU_FMOV, gpr(r0), {imm(1)});
    op(EU_FADD, gpr(r1), {gpr(r0), gpr(r0)});
    op(EU_FMUL, gpr(r2), {gpr(r1), gpr(r0)});
    analyseAndBuild();
    ASSERT_EQ(scmDagComputeNodeTransitive_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_SUCCESS);
    scmDagComputeMaxDelays_exc(dag_);
    EXPECT_EQ(delays(), (Nodes{15, 8, 1}));
}

TEST_F(ListSchedulerDagTest, ASampleWeighsMoreThanItsSuccessors) {
    op(EU_FMOV, gpr(r1), {imm(1)}, 3);
    sampled(op(EU_SAMP, gpr(r4), {gpr(r1)}, 3));
    op(EU_FADD, gpr(r8), {gpr(r4), gpr(r4)});
    analyseAndBuild();
    ASSERT_EQ(scmDagComputeNodeTransitive_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_SUCCESS);
    scmDagComputeMaxDelays_exc(dag_);
    EXPECT_EQ(delays(), (Nodes{315, 308, 1}));
}

// A producer takes the resolved check state of a successor of its own DR pass; taking
// state 1 it no longer feeds a check, and under high pressure the census counts it again.
TEST_F(ListSchedulerDagTest, AProducerTakesTheResolvedCheckStateOfItsSuccessor) {
    struct Case {
        uint32_t succState;
        uint32_t succPassDelta;
        uint32_t pressureMode;
        uint32_t state;
        bool feedsCheck;
        int32_t census;
    };
    const Case cases[] = {
        {1, 0, 3, 1, false, 1}, {1, 0, 0, 1, false, 0}, {3, 0, 3, 3, true, 0},
        {2, 0, 3, 0, true, 0},  {1, 1, 3, 0, true, 0},
    };
    op(EU_FMOV, gpr(r0), {imm(1)});
    MIR_INST_EXC* pA = op(EU_FMOV, gpr(r1), {gpr(r0)});
    MIR_INST_EXC* pB = op(EU_FADD, gpr(r2), {gpr(r1), gpr(r1)});
    analyseAndBuild();
    ASSERT_EQ(scmDagComputeNodeTransitive_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_SUCCESS);
    int32_t census[2] = {};  // the census of two DR passes, in place of the block's one
    int32_t* pBuilt = dag_->passPlainNodes;
    dag_->passPlainNodes = census;
    for (const Case& c : cases) {
        SCOPED_TRACE("successor state " + std::to_string(c.succState) + " pass +" + std::to_string(c.succPassDelta) +
                     " pressure " + std::to_string(c.pressureMode));
        program()->schedulerOptions.pressureMode = c.pressureMode;
        pA->sched[SCM_SCHED_DR_PASS] = 1;
        pB->sched[SCM_SCHED_DR_PASS] = 1 + c.succPassDelta;
        pA->schedHead[SCM_SCHED_HEAD_CHECK_STATE] = 0;
        pB->schedHead[SCM_SCHED_HEAD_CHECK_STATE] = c.succState;
        pA->schedMore[SCM_SCHED_FLAGS] = SCM_SCHED_FLAG_FEEDS_CHECK;
        dag_->drPassCount = 1;
        dag_->passPlainNodes[1] = 0;
        scmDagComputeMaxDelays_exc(dag_);
        EXPECT_EQ(pA->schedHead[SCM_SCHED_HEAD_CHECK_STATE], c.state);
        EXPECT_EQ((pA->schedMore[SCM_SCHED_FLAGS] & SCM_SCHED_FLAG_FEEDS_CHECK) != 0, c.feedsCheck);
        EXPECT_EQ(dag_->passPlainNodes[1], c.census);
    }
    dag_->passPlainNodes = pBuilt;
    program()->schedulerOptions.pressureMode = 0;
}

// The census queries, each on hand-set census counters of two DR passes.
TEST_F(ListSchedulerDagTest, CensusQueriesLookAtTheDrPassesBelow) {
    MIR_INST_EXC* pMove = op(EU_FMOV, gpr(r1), {imm(1)}, 3);
    MIR_INST_EXC* pSample = sampled(op(EU_SAMP, gpr(r4), {gpr(r1)}, 3));
    MIR_INST_EXC* pAdd = op(EU_FADD, gpr(r8), {gpr(r4), gpr(r4)});
    analyseAndBuild();
    ASSERT_EQ(dag_->drPassCount, 1u);
    ASSERT_EQ(pSample->sched[SCM_SCHED_DR_PASS], 1u);
    const auto census = [&](int32_t plain, int32_t waiting) {
        dag_->passPlainNodes[0] = plain;
        dag_->passWaitingNodes[0] = waiting;
        dag_->passPlainNodes[1] = dag_->passWaitingNodes[1] = 5;  // not below any pass asked
    };
    scmSetMirFlag(pAdd, SCM_MIRF_CHECK_READ, true);
    pAdd->sched[SCM_SCHED_DR_PASS] = 1;
    census(1, 0);
    EXPECT_EQ(scmCheckDependencyInstButPreviousDRPass_exc(info(), dag_, pAdd), 1);
    EXPECT_EQ(scmDependencyInstButCheckDepInPreviousDRPass_exc(info(), dag_, pSample), 0);
    EXPECT_EQ(scmCheckDependencyInstButPreviousDRPass_exc(info(), dag_, pSample), 0);  // waits for nothing
    census(0, 1);
    EXPECT_EQ(scmCheckDependencyInstButPreviousDRPass_exc(info(), dag_, pAdd), 0);
    EXPECT_EQ(scmDependencyInstButCheckDepInPreviousDRPass_exc(info(), dag_, pSample), 1);
    EXPECT_EQ(scmDependencyInstButCheckDepInPreviousDRPass_exc(info(), dag_, pAdd), 0);  // not long-latency

    dag_->nodes[0].checkConsumer = 1;
    pMove->schedMore[SCM_SCHED_FLAGS] |= SCM_SCHED_FLAG_FEEDS_CHECK;
    EXPECT_EQ(scmAssociatedDependencyInstNotInCurrentDRPass_exc(info(), dag_, pMove, 0), 1);
    census(1, 0);
    EXPECT_EQ(scmAssociatedDependencyInstNotInCurrentDRPass_exc(info(), dag_, pMove, 0), 0);
    census(0, 1);
    dag_->nodes[0].checkConsumer = -1;
    EXPECT_EQ(scmAssociatedDependencyInstNotInCurrentDRPass_exc(info(), dag_, pMove, 0), 0);

    dag_->lastSampleNode = 1;
    dag_->nodes[2].checkConsumer = 1;
    EXPECT_EQ(scmDifferentSampleNodeToSchedule_exc(info(), dag_, 2, 0, 40000), 0);
    dag_->nodes[2].checkConsumer = -1;
    EXPECT_EQ(scmDifferentSampleNodeToSchedule_exc(info(), dag_, 2, 0, 29999), 0);
    EXPECT_EQ(scmDifferentSampleNodeToSchedule_exc(info(), dag_, 2, 0, 30000), 1);
}

TEST_F(ListSchedulerDagTest, RootListOperationsKeepOrExchangeTheRest) {
    for (uint32_t i = 0; i < 4; ++i) {
        op(EU_FMOV, gpr(r0 + i), {imm(i)});
    }
    analyseAndBuild();
    ASSERT_EQ(dag_->rootCount, 4u);
    const auto roots = [&] { return Nodes(dag_->roots, dag_->roots + dag_->rootCount); };
    EXPECT_EQ(roots(), (Nodes{0, 1, 2, 3}));
    EXPECT_EQ(scmSwapToFirstRootInDag_exc(dag_, 0), 0);
    EXPECT_EQ(scmSwapToFirstRootInDag_exc(dag_, 3), 1);
    EXPECT_EQ(roots(), (Nodes{3, 1, 2, 0}));
    EXPECT_EQ(scmRemoveRootFromDag_exc(dag_, 1), 1);
    EXPECT_EQ(scmRemoveRootFromDag_exc(dag_, 1), 0);
    EXPECT_EQ(roots(), (Nodes{3, 2, 0}));
    EXPECT_EQ(scmRemoveRootFromDag_exc(dag_, 3), 1);
    EXPECT_EQ(scmRemoveRootFromDag_exc(dag_, 2), 1);
    EXPECT_EQ(scmSwapToFirstRootInDag_exc(dag_, 0), 0);  // a single root
    EXPECT_EQ(roots(), (Nodes{0}));
}

TEST_F(ListSchedulerDagTest, ScheduledInstructionsAreAppendedToTheEmptiedBlock) {
    MIR_INST_EXC* pA = op(EU_FMOV, gpr(r0), {imm(1)});
    MIR_INST_EXC* pB = op(EU_FMOV, gpr(r1), {imm(2)});
    MIR_INST_EXC* pC = op(EU_FMOV, gpr(r2), {imm(3)});
    analyseAndBuild();
    BASIC_BLOCK& block = ir_->block(0, SCM_BLOCK_FIRST_REAL);
    MIR_INST_EXC* pBefore = pA->prevInst;
    MIR_INST_EXC* pAfter = pC->nextInst;
    block.firstMir = block.lastMir = nullptr;
    for (uint32_t node : {2u, 0u, 1u}) {
        scmAddScheduledInstToBlock_exc(&block, dag_, node);
        EXPECT_EQ(dag_->nodes[node].insts[0], nullptr);
    }
    EXPECT_EQ(block.firstMir, pC);
    EXPECT_EQ(block.lastMir, pB);
    EXPECT_EQ(pC->prevInst, nullptr);
    EXPECT_EQ(pC->nextInst, pA);
    EXPECT_EQ(pA->prevInst, pC);
    EXPECT_EQ(pA->nextInst, pB);
    EXPECT_EQ(pB->prevInst, pA);
    EXPECT_EQ(pB->nextInst, nullptr);
    // Put the block back for the fixture's clean-up.
    block.firstMir = pA;
    block.lastMir = pC;
    pA->prevInst = pBefore;
    pA->nextInst = pB;
    pB->prevInst = pA;
    pB->nextInst = pC;
    pC->prevInst = pB;
    pC->nextInst = pAfter;
}

TEST_F(ListSchedulerDagTest, AFailedReachabilityAllocationIsReported) {
    op(EU_FMOV, gpr(r0), {imm(1)});
    op(EU_FADD, gpr(r1), {gpr(r0), gpr(r0)});
    analyseAndBuild();
    const size_t held = allocator_.liveBlocks();
    for (uint32_t n = 1; n <= 2; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        allocator_.failAt(n);
        EXPECT_EQ(scmDagComputeNodeTransitive_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_OUT_OF_MEMORY);
        EXPECT_EQ(dag_->reachMatrix, nullptr);
        EXPECT_EQ(allocator_.liveBlocks(), held);
    }
    allocator_.failAt(0);
    EXPECT_EQ(scmDagComputeNodeTransitive_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_SUCCESS);
}

// Three independent instructions and a FADD reading the first; nodes 0 and 2 may be put
// in one combination, node 2 first.
class ListSelectionTest : public ListSchedulerDagTest {
protected:
    void SetUp() override {
        ListSchedulerDagTest::SetUp();
        insts_ = {op(EU_FMOV, gpr(r0), {imm(1)}), op(EU_FADD, gpr(r1), {gpr(r0), gpr(r0)}),
                  op(EU_FMOV, gpr(r8), {imm(2)})};
        analyseAndBuild();
        ASSERT_EQ(scmInitCombineSet_exc(info(), &set_), SCM_STATUS_SUCCESS);
    }
    void TearDown() override {
        scmDestroyCombineSet_exc(info(), &set_);
        ListSchedulerDagTest::TearDown();
    }

    void combine(std::initializer_list<uint32_t> nodes) {
        const uint32_t index = scmGetNewCombine_exc(info(), &set_);
        for (uint32_t node : nodes) {
            set_.combos[index].insts[set_.combos[index].count++] = insts_[node];
            insts_[node]->sched[SCM_SCHED_COMBINE_INDEX] = index;
        }
    }
    void candidates(std::initializer_list<uint32_t> nodes) {
        dag_->noStallRootCount = 0;
        for (uint32_t node : nodes) {
            dag_->noStallRoots[dag_->noStallRootCount++] = node;
        }
    }
    // (result, node, position) of a selection at the cycle.
    std::vector<uint32_t> select(uint32_t cycle = 0) {
        uint32_t node = SCM_NONE;
        uint32_t position = SCM_NONE;
        const int chosen = scmSelectInstToSchedule_exc(dag_, SCM_BLOCK_FIRST_REAL, &node, &position,
                                                       &program()->schedulerOptions, cycle, &set_);
        return {static_cast<uint32_t>(chosen), node, position};
    }

    std::vector<MIR_INST_EXC*> insts_;
    COMBINE_SET_EXC set_{};
};

TEST_F(ListSelectionTest, TheLowestReadyCandidateOrItsCombinationsFirstMemberIssues) {
    ASSERT_EQ(dag_->rootCount, 2u);
    candidates({});
    EXPECT_EQ(select(), (Nodes{0, SCM_NONE, SCM_NONE}));
    candidates({2, 0});
    EXPECT_EQ(select(), (Nodes{1, 0, 1}));
    combine({2, 0});
    EXPECT_EQ(select(), (Nodes{1, 2, 0}));  // node 0 is ready, its combination starts at 2
    candidates({0});
    EXPECT_EQ(select(), (Nodes{0, SCM_NONE, SCM_NONE}));  // the first member is not a candidate
    // The open group goes on with its next member, then closes.
    candidates({2, 0});
    dag_->groupOpen = 1;
    dag_->groupNextInst = insts_[0];
    EXPECT_EQ(select(), (Nodes{1, 0, 1}));
    EXPECT_EQ(dag_->groupOpen, 0);
    EXPECT_EQ(dag_->groupNextInst, nullptr);
    // An open group whose next member is no candidate is closed, and selection goes on.
    dag_->groupOpen = 1;
    dag_->groupNextInst = insts_[1];
    EXPECT_EQ(select(), (Nodes{1, 2, 0}));
    EXPECT_EQ(dag_->groupOpen, 0);
}

TEST_F(ListSelectionTest, ACombinationWaitsUntilReadyAndAStuckCheckFeederIsReleased) {
    combine({0, 1});
    dag_->nodes[1].readyCycle = 10;
    candidates({0, 2});
    EXPECT_EQ(select(0), (Nodes{1, 2, 1}));
    EXPECT_EQ(select(10), (Nodes{1, 0, 0}));
    // Every root a candidate and none may issue: the first feeder of a check stops feeding it.
    dag_->roots[0] = 0;
    dag_->rootCount = 1;
    candidates({0});
    insts_[0]->schedMore[SCM_SCHED_FLAGS] |= SCM_SCHED_FLAG_FEEDS_CHECK;
    insts_[1]->schedMore[SCM_SCHED_FLAGS] |= SCM_SCHED_FLAG_FEEDS_CHECK;
    EXPECT_EQ(select(0), (Nodes{0, SCM_NONE, SCM_NONE}));
    EXPECT_EQ(insts_[0]->schedMore[SCM_SCHED_FLAGS] & SCM_SCHED_FLAG_FEEDS_CHECK, 0u);
    EXPECT_EQ(insts_[1]->schedMore[SCM_SCHED_FLAGS] & SCM_SCHED_FLAG_FEEDS_CHECK, 0u);
}

TEST_F(ListSelectionTest, TheBlocksEndWaitsForEverythingElse) {
    candidates({2});
    EXPECT_EQ(select(), (Nodes{1, 2, 0}));
    insts_[2]->schedMore[SCM_SCHED_FLAGS] |= SCM_SCHED_FLAG_NO_CENSUS;
    EXPECT_EQ(select(), (Nodes{0, SCM_NONE, SCM_NONE}));  // another root remains
    dag_->roots[0] = 2;
    dag_->rootCount = 1;
    EXPECT_EQ(select(), (Nodes{1, 2, 0}));
    insts_[2]->opcodeWord = EU_B;
    dag_->rootCount = 2;
    dag_->roots[1] = 0;
    EXPECT_EQ(select(), (Nodes{0, SCM_NONE, SCM_NONE}));
    insts_[2]->opcodeWord = EU_FMOV;
}

}  // namespace
}  // namespace list_scheduler_test
