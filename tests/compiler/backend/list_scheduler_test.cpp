#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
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
#include "compiler/ir/io_maps.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/support/block_dag_fixture.h"
#include "compiler/support/dag_reference.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/optimiser_harness.h"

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
    // More nodes than a post-order walk keeps its stack for in itself: the walk's stack and
    // the matrix both come from the compiler's memory, and either may fail.
    op(EU_FMOV, gpr(r0), {imm(1)});
    for (uint32_t i = 0; i < 64; ++i) {
        op(EU_FADD, gpr(r1), {gpr(r0), gpr(r0)});
    }
    analyseAndBuild();
    ASSERT_GT(dag_->nodeCount, 64u);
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

// ---- the block scheduler ---------------------------------------------------------------------

constexpr uint32_t r5 = scmRegNo(5, 0);
constexpr uint32_t r6 = scmRegNo(6, 0);
constexpr uint32_t r7 = scmRegNo(7, 0);

class ListBlockScheduleTest : public ListSchedulerDagTest {
protected:
    // The tables, the first real block's DAG, then the block scheduled.
    void schedule() {
        analyseAndBuild();
        status_ = scmScheduleBasicBlock_exc(0, SCM_BLOCK_FIRST_REAL, dag_);
    }
    // The block's instructions in list order, each also linked back to the one before.
    std::vector<MIR_INST_EXC*> order() {
        const BASIC_BLOCK& block = ir_->block(0, SCM_BLOCK_FIRST_REAL);
        std::vector<MIR_INST_EXC*> insts;
        for (MIR_INST_EXC* p = block.firstMir; p != nullptr; p = p == block.lastMir ? nullptr : p->nextInst) {
            EXPECT_TRUE(insts.empty() || p->prevInst == insts.back());
            insts.push_back(p);
        }
        return insts;
    }
    uint32_t cycleOf(const MIR_INST_EXC* pInst) const {
        return dag_->nodes[pInst->sched[SCM_SCHED_DAG_NODE_NO]].scheduledCycle;
    }

    int status_ = -1;
};

using Insts = std::vector<MIR_INST_EXC*>;

TEST_F(ListBlockScheduleTest, ABlockOfOneInstructionIsLeftAlone) {
    MIR_INST_EXC* pOnly = op(EU_FADD, gpr(r1), {gpr(r0), gpr(r0)});
    MIR_INST_EXC* pBefore = pOnly->prevInst;
    MIR_INST_EXC* pAfter = pOnly->nextInst;
    schedule();
    EXPECT_EQ(status_, SCM_STATUS_SUCCESS);
    EXPECT_EQ(order(), Insts{pOnly});
    EXPECT_EQ(pOnly->prevInst, pBefore);
    EXPECT_EQ(pOnly->nextInst, pAfter);
    EXPECT_EQ(dag_->nodes[0].scheduledCycle, SCM_NONE);  // not even issued
}

// A one-channel FADD issued at cycle 0 holds its reader back until cycle 8 (the cycle after
// it, plus latency 7); a SAMP's reader waits for the check, not for cycles: cycle 1.
TEST_F(ListBlockScheduleTest, AReaderWaitsForTheLatencyOfItsProducer) {
    MIR_INST_EXC* pAdd = op(EU_FADD, gpr(r1), {gpr(r0), gpr(r0)});
    MIR_INST_EXC* pMul = op(EU_FMUL, gpr(r2), {gpr(r1), gpr(r1)});
    schedule();
    ASSERT_EQ(status_, SCM_STATUS_SUCCESS);
    EXPECT_EQ(order(), (Insts{pAdd, pMul}));
    EXPECT_EQ(cycleOf(pAdd), 0u);
    EXPECT_EQ(cycleOf(pMul), 8u);
}

TEST_F(ListBlockScheduleTest, ASampleResultIsReadTheNextCycle) {
    MIR_INST_EXC* pSample = sampled(op(EU_SAMP, gpr(r4), {gpr(r1)}, 3));
    MIR_INST_EXC* pAdd = op(EU_FADD, gpr(r8), {gpr(r4), gpr(r4)});
    schedule();
    ASSERT_EQ(status_, SCM_STATUS_SUCCESS);
    EXPECT_EQ(cycleOf(pSample), 0u);
    EXPECT_EQ(cycleOf(pAdd), 1u);
}

// The FMUL (node 1) waits for the FADD until cycle 8; the FMOV (node 2), free from the
// start, does not go before it, and a repeated instruction takes a cycle per channel.
TEST_F(ListBlockScheduleTest, AReadyHigherRootWaitsForTheLowestRoot) {
    MIR_INST_EXC* pAdd = op(EU_FADD, gpr(r1), {gpr(r0), gpr(r0)}, 1);
    MIR_INST_EXC* pMul = op(EU_FMUL, gpr(r2), {gpr(r1), gpr(r1)});
    MIR_INST_EXC* pMove = op(EU_FMOV, gpr(r3), {imm(1)});
    schedule();
    ASSERT_EQ(status_, SCM_STATUS_SUCCESS);
    EXPECT_EQ(order(), (Insts{pAdd, pMul, pMove}));
    EXPECT_EQ(cycleOf(pMul), 9u);
    EXPECT_EQ(cycleOf(pMove), 10u);
    EXPECT_EQ(dag_->stallRun, -1);  // the last cycle issued
}

TEST_F(ListBlockScheduleTest, ABranchEndingTheBlockIsEmittedLast) {
    MIR_INST_EXC* pMove = op(EU_FMOV, gpr(r0), {imm(1)});
    MIR_INST_EXC* pAdd = op(EU_FADD, gpr(r1), {gpr(r0), gpr(r0)});
    MIR_INST_EXC* pOther = op(EU_FMOV, gpr(r5), {imm(2)});
    MIR_INST_EXC* pBranch = bare(EU_B);
    schedule();
    ASSERT_EQ(status_, SCM_STATUS_SUCCESS);
    EXPECT_EQ(order(), (Insts{pMove, pAdd, pOther, pBranch}));
}

// A group fixed before (FMOV, FADD, MAX with two independent FMOVs between them) becomes one
// combination: its three members issue in a row, in their group order, from the cycle its
// first member may issue; the others follow.
TEST_F(ListBlockScheduleTest, ACombinationIssuesItsMembersInARow) {
    MIR_INST_EXC* pMove = op(EU_FMOV, gpr(r0), {imm(1)});
    MIR_INST_EXC* pX = op(EU_FMOV, gpr(r5), {imm(2)});
    MIR_INST_EXC* pAdd = op(EU_FADD, gpr(r1), {gpr(r0), gpr(r0)});
    MIR_INST_EXC* pY = op(EU_FMOV, gpr(r6), {imm(3)});
    MIR_INST_EXC* pMax = op(EU_MAX, gpr(r2), {gpr(r1), gpr(r1)});
    ir_->bundle({pMove, pAdd, pMax});
    schedule();
    ASSERT_EQ(status_, SCM_STATUS_SUCCESS);
    EXPECT_EQ(order(), (Insts{pMove, pAdd, pMax, pX, pY}));
    EXPECT_EQ(cycleOf(pAdd), 1u);  // no latency inside the combination
    EXPECT_EQ(cycleOf(pMax), 2u);
    EXPECT_EQ(pMove->partner, pAdd);
    EXPECT_EQ(pAdd->partner, pMax);
    EXPECT_TRUE(scmMirFlag(pAdd, SCM_MIRF_BUNDLE));
    EXPECT_FALSE(scmMirFlag(pMax, SCM_MIRF_BUNDLE));
}

// A group whose first member cannot be combined (SETA) never becomes a combination, so it
// never may issue: at the stall bound the block keeps its order and the call says so.
TEST_F(ListBlockScheduleTest, AtTheStallBoundTheBlockKeepsItsOrder) {
    MIR_INST_EXC* pMove = op(EU_FMOV, gpr(r0), {imm(1)});
    MIR_INST_EXC* pSet = op(EU_SETA, gpr(r5), {gpr(r0)});
    MIR_INST_EXC* pAdd = op(EU_FADD, gpr(r1), {gpr(r0), gpr(r0)});
    ir_->bundle({pSet, pAdd});
    MIR_INST_EXC* pBefore = pMove->prevInst;
    MIR_INST_EXC* pAfter = pAdd->nextInst;
    schedule();
    EXPECT_EQ(status_, SCM_STATUS_INVALID);
    EXPECT_EQ(order(), (Insts{pMove, pSet, pAdd}));
    EXPECT_EQ(pMove->prevInst, pBefore);
    EXPECT_EQ(pAdd->nextInst, pAfter);
    EXPECT_EQ(static_cast<uint32_t>(dag_->stallRun), dag_->nodeCount + SCM_STALL_SLACK);
}

// A DAG with a cycle (an edge back from the FADD to the FMOV it reads) has no root: nothing
// issues, and the block keeps its instructions and its order.
TEST_F(ListBlockScheduleTest, NodesThatNeverBecomeRootsLeaveTheBlockAsItWas) {
    MIR_INST_EXC* pMove = op(EU_FMOV, gpr(r0), {imm(1)});
    MIR_INST_EXC* pAdd = op(EU_FADD, gpr(r1), {gpr(r0), gpr(r0)});
    analyseAndBuild();
    ASSERT_EQ(dag_->rootCount, 1u);
    DAG_EDGE_EXC_tag back{};
    back.fromNode = 1;
    back.toNode = 0;
    back.kind = SCM_CONFLICT_SEQUENCING;
    back.nextSucc = dag_->nodes[1].succEdges;
    dag_->nodes[1].succEdges = &back;
    back.nextPred = dag_->nodes[0].predEdges;
    dag_->nodes[0].predEdges = &back;
    dag_->nodes[0].pendingPreds = 1;
    dag_->rootCount = 0;
    EXPECT_EQ(scmScheduleBasicBlock_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_INVALID);
    EXPECT_EQ(order(), (Insts{pMove, pAdd}));
}

// Every allocation of the block's schedule failing in turn: 0x80000002, the block in its
// order, nothing held.
TEST_F(ListBlockScheduleTest, AFailedAllocationLeavesTheBlockAsItWas) {
    std::vector<MIR_INST_EXC*> insts;
    for (uint32_t i = 0; i < 40; ++i) {  // more candidates than the lists hold at first
        insts.push_back(op(EU_FMOV, gpr(scmRegNo(10 + i, 0)), {imm(i)}));
    }
    MIR_INST_EXC* pAdd = op(EU_FADD, gpr(r1), {gpr(r0), gpr(r0)});
    MIR_INST_EXC* pMax = op(EU_MAX, gpr(r2), {gpr(r1), gpr(r1)});
    ir_->bundle({pAdd, pMax});
    insts.push_back(pAdd);
    insts.push_back(pMax);
    analyseAndBuild();
    const size_t held = allocator_.liveBlocks();
    int status = SCM_STATUS_OUT_OF_MEMORY;
    uint32_t failures = 0;
    for (uint32_t n = 1; status == SCM_STATUS_OUT_OF_MEMORY; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        ASSERT_EQ(build(), SCM_STATUS_SUCCESS);
        allocator_.failAt(n);
        status = scmScheduleBasicBlock_exc(0, SCM_BLOCK_FIRST_REAL, dag_);
        allocator_.failAt(0);
        if (status == SCM_STATUS_OUT_OF_MEMORY) {
            ++failures;
            EXPECT_EQ(order(), insts);
        }
        scmFreeCompilerMemory_exc(&context_, dag_->reachMatrix);
        dag_->reachMatrix = nullptr;
        EXPECT_EQ(allocator_.liveBlocks(), held);
    }
    EXPECT_EQ(status, SCM_STATUS_SUCCESS);
    EXPECT_GE(failures, 3u);
}

// The block after the branch is scheduled with a new first and a new last instruction
// (its first FMOV joins the FMUL, which waits for the second FMOV, and that one joins the
// last FMOV): the branch goes to the new first, and the routine ends at the new last.
TEST_F(ListBlockScheduleTest, ABranchGoesToTheNewFirstInstructionOfItsBlock) {
    MIR_INST_EXC* pBranch = bare(EU_B);
    ir_->newBlock();
    MIR_INST_EXC* pFirst = op(EU_FMOV, gpr(r5), {imm(1)});
    MIR_INST_EXC* pMove = op(EU_FMOV, gpr(r0), {imm(2)});
    MIR_INST_EXC* pMul = op(EU_FMUL, gpr(r6), {gpr(r0), gpr(r0)});
    MIR_INST_EXC* pLast = op(EU_FMOV, gpr(r7), {imm(3)});
    ir_->branch(pBranch, pFirst);
    ir_->bundle({pFirst, pMul});
    ir_->bundle({pMove, pLast});
    ir_->finish();
    buildFlow();
    ASSERT_EQ(scmDoALLDataFlowAnalysis_exc(info()), SCM_STATUS_SUCCESS);
    ASSERT_EQ(pBranch->targetBlock, pFirst->blockNo);
    ASSERT_EQ(program()->routines[0].lastMir, pLast);
    ASSERT_EQ(scmScheduleInsts_exc(info(), 0), SCM_STATUS_SUCCESS);
    const BASIC_BLOCK& block = ir_->block(0, pMove->blockNo);
    EXPECT_EQ(block.firstMir, pMove);
    EXPECT_EQ(block.lastMir, pMul);
    EXPECT_EQ(pBranch->nextInst, pMove);
    EXPECT_EQ(pMove->nextInst, pLast);
    EXPECT_EQ(pLast->nextInst, pFirst);
    EXPECT_EQ(pFirst->nextInst, pMul);
    EXPECT_EQ(pBranch->branchTarget, pMove);
    EXPECT_EQ(program()->routines[0].lastMir, pMul);
}

// Under a high CRF estimate the used inputs decide whether reading inputs gives priority:
// more than 7 yes, at most 2 the other way round, between them no; the census pressure
// mode follows the estimate alone.
TEST_F(ListBlockScheduleTest, TheOptionsFollowTheEstimateAndTheUsedInputs) {
    op(EU_FMOV, gpr(r0), {imm(1)});
    ir_->finish();
    buildFlow();
    ASSERT_EQ(scmDoALLDataFlowAnalysis_exc(info()), SCM_STATUS_SUCCESS);
    const struct {
        uint32_t estimate;
        uint32_t inputs;
        uint32_t inputPriority;
        uint32_t pressureMode;
    } cases[] = {{64, 8, 1, 3}, {64, 2, 2, 3}, {64, 5, 0, 3}, {64, 3, 0, 3},
                 {64, 7, 0, 3}, {64, 0, 2, 3}, {63, 8, 0, 0}, {63, 2, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("estimate " + std::to_string(c.estimate) + ", inputs " + std::to_string(c.inputs));
        program()->crfEstimate = c.estimate;
        for (uint32_t slot = 0; slot < 16; ++slot) {
            info()->inputMap.entries[slot][1].laneFlags = slot < c.inputs ? SCM_IO_USED : 0;
        }
        program()->schedulerOptions = {9, 9, 9};
        ASSERT_EQ(scmScheduleInsts_exc(info(), 0), SCM_STATUS_SUCCESS);
        EXPECT_EQ(program()->schedulerOptions.inputPriority, c.inputPriority);
        EXPECT_EQ(program()->schedulerOptions.outputPriority, 0u);
        EXPECT_EQ(program()->schedulerOptions.pressureMode, c.pressureMode);
    }
}

// ---- random programs ---------------------------------------------------------------------------

// Random programs (loops, calls, samples, memory) whose blocks each get up to three
// combinations of two instructions that no path ties (each made one unit of the DAG before
// the next is chosen), as groups fixed before scheduling; then every routine is scheduled:
// every pair that must keep its order keeps it, the members of each group issue in a row,
// and the program computes the same. The stall bound is the watchdog: a block it stops
// fails the sweep with its status.
class RandomListScheduleTest : public kqgtest::RandomProgramTest {
protected:
    using Blocks = std::vector<std::vector<MIR_INST_EXC*>>;

    static bool joinable(const MIR_INST_EXC* pInst) {
        return scmStaticCombineType_exc(pInst->opcodeWord) != SCM_COMBINE_NONE &&
               (pInst->opcodeWord & EU_ATTR_BRANCH) == 0 && !scmMirFlag(pInst, SCM_MIRF_BUNDLE) &&
               !scmMirContinuesBundle(pInst) && pInst->sched[SCM_SCHED_COMBINE_INDEX] == SCM_NONE;
    }

    // Up to three pairs of the block's DAG (built, with its reachability) neither of which
    // reaches the other, at most eight nodes apart (and not neighbours when it can be),
    // drawn at random, each combined and made one unit of the DAG before the next is drawn;
    // their first members.
    int groupPairsOfBlock(DAG_tag* pDag, std::mt19937& random, std::vector<MIR_INST_EXC*>& pairs) {
        COMBINE_SET_EXC set{};
        int status = scmInitCombineSet_exc(info(), &set);
        const auto reaches = [&](uint32_t a, uint32_t b) { return (pDag->nodes[a].reach[b / 32] >> (b % 32)) & 1; };
        for (uint32_t k = 0; k < 3 && status == SCM_STATUS_SUCCESS; ++k) {
            std::vector<std::pair<uint32_t, uint32_t>> candidates;
            std::vector<std::pair<uint32_t, uint32_t>> apart;
            for (uint32_t a = 0; a < pDag->nodeCount; ++a) {
                for (uint32_t b = a + 1; b < pDag->nodeCount && b <= a + 8; ++b) {
                    if (joinable(pDag->nodes[a].insts[0]) && joinable(pDag->nodes[b].insts[0]) && !reaches(a, b) &&
                        !reaches(b, a)) {
                        (b > a + 1 ? apart : candidates).emplace_back(a, b);
                    }
                }
            }
            if (!apart.empty()) {
                candidates.swap(apart);  // their members must come together
            }
            if (candidates.empty()) {
                break;
            }
            const auto [a, b] = candidates[std::uniform_int_distribution<size_t>(0, candidates.size() - 1)(random)];
            MIR_INST_EXC* pFirst = pDag->nodes[a].insts[0];
            COMBINE_EXC* pCombine = scmCombineAddInst_exc(info(), pDag, &set, SCM_NONE, pFirst, SCM_NONE, 0, 0, 0,
                                                          SCM_NONE, nullptr, nullptr);
            if (pCombine == nullptr ||
                scmCombineAddInst_exc(info(), pDag, &set, pCombine->index, pDag->nodes[b].insts[0], SCM_NONE, 0, 0,
                                      0, SCM_NONE, nullptr, nullptr) != pCombine) {
                status = SCM_STATUS_INVALID;
                break;
            }
            pairs.push_back(pFirst);
            status = scmUpdateNodeTransitive(info(), pDag, pCombine);
        }
        scmDestroyCombineSet_exc(info(), &set);
        return status;
    }

    // Groups in every block that has unrelated pairs; the blocks' instructions in order.
    int groupPairs(uint32_t seed, Blocks& blocks, std::vector<MIR_INST_EXC*>& pairs) {
        std::mt19937 random(seed);
        int status = scmAllocateDag_exc(info());
        DAG_tag* pDag = program()->dag;
        for (uint32_t r = 0; r < info()->routineCount && status == SCM_STATUS_SUCCESS; ++r) {
            const ROUTINE_EXC& routine = program()->routines[r];
            for (uint32_t b = SCM_BLOCK_FIRST_REAL; b < routine.blockSlots && routine.blocks[b].valid; ++b) {
                if (routine.blocks[b].removed || routine.blocks[b].firstMir == nullptr) {
                    continue;
                }
                status = scmBuildDag_exc(r, b, pDag);
                if (status == SCM_STATUS_SUCCESS) {
                    status = scmDagComputeNodeTransitive_exc(r, b, pDag);
                }
                if (status != SCM_STATUS_SUCCESS) {
                    break;
                }
                blocks.emplace_back();
                for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
                    blocks.back().push_back(pDag->nodes[n].insts[0]);
                }
                status = groupPairsOfBlock(pDag, random, pairs);
                if (status == SCM_STATUS_SUCCESS && combine_) {
                    status = combineBlock(r, b, pDag, blocks.back());
                }
                for (int32_t** ppCensus : {&pDag->passPlainNodes, &pDag->passWaitingNodes}) {
                    scmFreeCompilerMemory_exc(&context_, *ppCensus);
                    *ppCensus = nullptr;
                }
                scmFreeCompilerMemory_exc(&context_, pDag->reachMatrix);
                pDag->reachMatrix = nullptr;
                if (status != SCM_STATUS_SUCCESS) {
                    break;
                }
            }
        }
        scmDeallocateDag_exc(pDag);
        return status;
    }

    static bool forwarding(uint32_t kind) {
        return kind == SCM_KIND_FIXED_5 || kind == SCM_KIND_BYPASS || kind == SCM_KIND_OPB || kind == SCM_KIND_SFWD;
    }

    // The operand kinds of an instruction before the combiner ran.
    struct Kinds {
        uint32_t dst;
        std::pair<uint32_t, uint32_t> src[3];
    };

    // The block's combinations made by the combiner (on top of the groups fixed before):
    // each of at most four members, linked in member order.
    int combineBlock(uint32_t routine, uint32_t block, DAG_tag* pDag, const std::vector<MIR_INST_EXC*>& insts) {
        for (MIR_INST_EXC* p : insts) {
            kinds_[p] = {p->dst.regKind,
                         {{p->src[0].regKind, p->src[0].regNo},
                          {p->src[1].regKind, p->src[1].regNo},
                          {p->src[2].regKind, p->src[2].regNo}}};
        }
        COMBINE_SET_EXC set{};
        info()->passMask |= kCombiningPass;
        const int status = scmCombineInstructions_exc(info(), routine, block, pDag, &set);
        info()->passMask &= ~kCombiningPass;
        for (uint32_t i = 0; i < set.combosUsed; ++i) {
            const COMBINE_EXC& c = set.combos[i];
            if (c.free != 0 || c.count < 2) {
                continue;
            }
            ++combinations_;
            EXPECT_LE(c.count, 4u);
            for (uint32_t m = 0; m < c.count; ++m) {
                EXPECT_EQ(c.insts[m]->partner, m + 1 < c.count ? c.insts[m + 1] : nullptr);
            }
        }
        scmDestroyCombineSet_exc(info(), &set);
        return status;
    }

    // Whether the combiner changed the instruction's operands to forwarded ones.
    bool forwarded(const MIR_INST_EXC* p) const {
        const auto it = kinds_.find(p);
        if (it == kinds_.end()) {
            return false;
        }
        bool changed = p->dst.regKind != it->second.dst;
        for (const MIR_SRC_REG& src : p->src) {
            const std::pair<uint32_t, uint32_t> operand{src.regKind, src.regNo};
            changed |= forwarding(src.regKind) &&
                       std::find(std::begin(it->second.src), std::end(it->second.src), operand) ==
                           std::end(it->second.src);
        }
        return changed;
    }

    // For the interpreter, a forwarded read names the register it stood for, unless the
    // writer in its combination dropped its write: the two then keep the forwarding kind
    // as a place of their own, which no other instruction reads.
    void settleForwardedReads(const Blocks& blocks) const {
        for (const std::vector<MIR_INST_EXC*>& block : blocks) {
            for (MIR_INST_EXC* p : block) {
                const Kinds& before = kinds_.at(p);
                for (MIR_SRC_REG& src : p->src) {
                    const std::pair<uint32_t, uint32_t> operand{src.regKind, src.regNo};
                    if (!forwarding(src.regKind) ||
                        std::find(std::begin(before.src), std::end(before.src), operand) != std::end(before.src)) {
                        continue;
                    }
                    const bool fromDroppedWrite = std::any_of(block.begin(), block.end(), [&](const MIR_INST_EXC* q) {
                        return q != p && q->sched[SCM_SCHED_COMBINE_INDEX] == p->sched[SCM_SCHED_COMBINE_INDEX] &&
                               q->dst.regKind == src.regKind && q->dst.regKind != kinds_.at(q).dst &&
                               (q->dst.regNo >> 2) == (src.regNo >> 2);
                    });
                    if (!fromDroppedWrite) {
                        src.regKind = src.savedRegType;
                    }
                }
            }
        }
    }

    static constexpr uint64_t kCombiningPass = 1ull << 40;
    bool combine_ = false;
    uint32_t combinations_ = 0;
    uint32_t forwardedInsts_ = 0;
    std::map<const MIR_INST_EXC*, Kinds> kinds_;

    // The faults of the blocks' new orders: a block whose instructions are no longer one
    // run of the list, a pair that must keep its order reversed (among instructions whose
    // operands the combiner left as they were), a group's members apart.
    std::string orderFaults(const Blocks& blocks, const std::vector<MIR_INST_EXC*>& pairs) const {
        std::string faults;
        for (const std::vector<MIR_INST_EXC*>& before : blocks) {
            std::map<const MIR_INST_EXC*, size_t> position;
            for (const MIR_INST_EXC* p : before) {
                position[p] = SIZE_MAX;
            }
            const MIR_INST_EXC* pStart = nullptr;
            for (const MIR_INST_EXC* p : before) {
                pStart = position.count(p->prevInst) == 0 ? p : pStart;
            }
            size_t i = 0;
            for (const MIR_INST_EXC* p = pStart; i < before.size(); p = p->nextInst, ++i) {
                if (p == nullptr || position.count(p) == 0) {
                    faults += "a block's instructions apart\n";
                    break;
                }
                position[p] = i;
            }
            for (size_t a = 0; a < before.size(); ++a) {
                for (size_t b = a + 1; b < before.size(); ++b) {
                    if (!forwarded(before[a]) && !forwarded(before[b]) && kqgtest::mustFollow(before[a], before[b]) &&
                        position[before[b]] < position[before[a]]) {
                        faults += "a pair lost its order\n";
                    }
                }
            }
        }
        for (const MIR_INST_EXC* pFirst : pairs) {
            if (!combine_ && pFirst->nextInst != pFirst->partner) {
                faults += "a group's members apart\n";
            }
        }
        for (const std::vector<MIR_INST_EXC*>& block : blocks) {
            for (const MIR_INST_EXC* p : block) {
                if (combine_ && scmMirFlag(p, SCM_MIRF_BUNDLE) && p->nextInst != p->partner) {
                    faults += "a combination's members apart\n";
                }
            }
        }
        return faults;
    }
};

TEST_F(RandomListScheduleTest, ScheduledBlocksComputeTheSameAndKeepEveryOrder) {
    uint32_t moved = 0;
    uint32_t grouped = 0;
    const uint32_t compared = sweepRandomPrograms([] {}, [&](uint32_t seed) {
        int status = scmDoALLDataFlowAnalysis_exc(info());
        Blocks blocks;
        std::vector<MIR_INST_EXC*> pairs;
        if (status == SCM_STATUS_SUCCESS) {
            status = groupPairs(seed, blocks, pairs);
        }
        for (const MIR_INST_EXC* pFirst : pairs) {
            moved += pFirst->nextInst != pFirst->partner ? 1 : 0;
        }
        grouped += static_cast<uint32_t>(pairs.size());
        for (uint32_t r = 0; r < info()->routineCount && status == SCM_STATUS_SUCCESS; ++r) {
            status = scmScheduleInsts_exc(info(), r);
        }
        if (status == SCM_STATUS_SUCCESS) {
            EXPECT_EQ(orderFaults(blocks, pairs), "") << "seed " << seed;
        }
        return status;
    });
    EXPECT_GT(compared, 10u);
    EXPECT_GT(grouped, 100u);
    EXPECT_GT(moved, 50u) << "groups whose members were apart before";
}

// The same with the block combiner run after the groups are fixed: its combinations issue
// as one run each, and the program computes the same (a forwarded read takes its value
// from the writer in its combination).
TEST_F(RandomListScheduleTest, CombinedBlocksComputeTheSame) {
    combine_ = true;
    // The first arithmetic reader of an addition's or multiplication's result in its block
    // becomes a MAX, a POST stage that can take the result from the stage before.
    const auto somePosts = [&] {
        const auto arithmetic = [](const MIR_INST_EXC* p) {
            return (p->opcodeWord == EU_FADD || p->opcodeWord == EU_FMUL) && p->flowKind == SCM_FLOW_NONE;
        };
        for (uint32_t r = 0; r < info()->routineCount; ++r) {
            const ROUTINE_EXC& routine = program()->routines[r];
            for (uint32_t b = SCM_BLOCK_FIRST_REAL; b < routine.blockSlots && routine.blocks[b].valid; ++b) {
                const BASIC_BLOCK& block = routine.blocks[b];
                for (MIR_INST_EXC* p = block.firstMir; p != nullptr && p != block.lastMir; p = p->nextInst) {
                    if (!arithmetic(p)) {
                        continue;
                    }
                    for (MIR_INST_EXC* q = p->nextInst; q != nullptr; q = q == block.lastMir ? nullptr : q->nextInst) {
                        const bool reads = (q->src[0].regKind == SCM_KIND_GENERAL && q->src[0].regNo == p->dst.regNo) ||
                                           (q->src[1].regKind == SCM_KIND_GENERAL && q->src[1].regNo == p->dst.regNo);
                        if (reads && arithmetic(q)) {
                            q->opcodeWord = EU_MAX;
                        }
                        if (reads || (q->dst.regKind == SCM_KIND_GENERAL && q->dst.regNo == p->dst.regNo)) {
                            break;
                        }
                    }
                }
            }
        }
    };
    const uint32_t compared = sweepRandomPrograms(somePosts, [&](uint32_t seed) {
        kinds_.clear();
        int status = scmDoALLDataFlowAnalysis_exc(info());
        Blocks blocks;
        std::vector<MIR_INST_EXC*> pairs;
        if (status == SCM_STATUS_SUCCESS) {
            status = groupPairs(seed, blocks, pairs);
        }
        for (uint32_t r = 0; r < info()->routineCount && status == SCM_STATUS_SUCCESS; ++r) {
            status = scmScheduleInsts_exc(info(), r);
        }
        if (status == SCM_STATUS_SUCCESS) {
            EXPECT_EQ(orderFaults(blocks, pairs), "") << "seed " << seed;
            for (const auto& entry : kinds_) {
                forwardedInsts_ += forwarded(entry.first) ? 1 : 0;
            }
            settleForwardedReads(blocks);
        }
        return status;
    });
    EXPECT_GT(compared, 10u);
    EXPECT_GT(combinations_, 100u);
    EXPECT_GT(forwardedInsts_, 0u) << "instructions reading or writing a forwarded value";
}

}  // namespace
}  // namespace list_scheduler_test
