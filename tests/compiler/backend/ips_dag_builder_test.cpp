/*
 * Checks the builder that turns one block of instructions into a dependency graph for the
 * scheduler: which instructions share a node, which nodes get an edge, and with what kind,
 * register type and latency. A hand-written test emits instructions, optionally bundles them, runs
 * analyseForIps() and then buildIps(), and reads the result from the shared dag_. Several tests
 * change an instruction or a flag between the analysis and the build, so that order is part of
 * what they check. Other tests call the conflict and edge functions or the index of placed
 * registers directly. The last group runs over seeded random programs, where it looks for graph
 * faults and compares two ways of getting the same conflicts or definitions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compiler/backend/ips_pass_tables.h"
#include "compiler/backend/ips_placed_registers.h"
#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/reader_usages.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/support/block_dag_fixture.h"
#include "compiler/support/dag_reference.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/random_mir.h"
#include "compiler/support/random_registers.h"
#include "compiler/support/seed_names.h"

namespace ips_dag_builder_test {
namespace {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::IrProgram;
using namespace kqgtest::regs;

// Operand kind that slotted() gives to source 0, with register number 0. The register that tells
// one slot from another goes into source 1.
constexpr uint32_t kSlotAddressed = 60;
constexpr uint32_t kR4y = scmRegNo(4, 1);
constexpr uint32_t kR10 = scmRegNo(10, 0);
constexpr uint32_t kR11 = scmRegNo(11, 0);  // source 0 of a slot-addressed ITML or ITMS

// A block written instruction by instruction and its IPS DAG (for the scheduler, mode 1).
class IpsDagTest : public kqgtest::IpsBlockDagTest {
protected:
    // Frees what an earlier build left for this block before building into the same dag_, which is
    // what lets a test call it repeatedly. The status is returned rather than asserted, so that a
    // test can also expect a failure.
    int buildIps(uint32_t block = SCM_BLOCK_FIRST_REAL) {
        scmFreeAllOtherSchedulerMemoryOfThisBlockIPS_exc(0, block, dag_, 0);
        return scmBuildDagIPS_exc(0, block, dag_);
    }

    // The edges into the node: (from node, kind, register type, latency).
    std::vector<std::vector<uint32_t>> predecessors(uint32_t node) const {
        // The list is sorted before it is returned, so expected lists have to be written in
        // ascending order, from node first. The order in which the builder linked the edges is not
        // checked.
        std::vector<std::vector<uint32_t>> edges;
        for (const DAG_EDGE_EXC_tag* e = dag_->nodes[node].predEdges; e != nullptr; e = e->nextPred) {
            edges.push_back({e->fromNode, e->kind, e->regType, e->latency});
        }
        std::sort(edges.begin(), edges.end());
        return edges;
    }

    // The edge from one node to another, null when none.
    const DAG_EDGE_EXC_tag* edgeBetween(uint32_t from, uint32_t to) const {
        // Returns the first match in the successor list, which is enough as long as the builder
        // keeps to one edge per node pair.
        for (const DAG_EDGE_EXC_tag* e = dag_->nodes[from].succEdges; e != nullptr; e = e->nextSucc) {
            if (e->toNode == to) {
                return e;
            }
        }
        return nullptr;
    }

    // The conflicts behind an edge, newest first: (from slot, to slot, kind, latency).
    std::vector<std::vector<uint32_t>> conflictsOf(const DAG_EDGE_EXC_tag* pEdge) const {
        std::vector<std::vector<uint32_t>> list;
        // The conflicts are linked by index into dag_->edgeConflicts, not by pointer, and SCM_NONE
        // ends the chain.
        for (uint32_t c = pEdge->firstConflict; c != SCM_NONE; c = dag_->edgeConflicts[c].next) {
            const DAG_EDGE_CONFLICT& e = dag_->edgeConflicts[c];
            list.push_back({e.fromSlot, e.toSlot, e.kind, e.latency});
        }
        return list;
    }

    static uint32_t drPass(const MIR_INST_EXC* p) { return p->sched[SCM_SCHED_DR_PASS]; }

    // An ITMS storing r8, or an ITML loading into r3, through source 0 of the slot kind.
    MIR_INST_EXC* slotted(uint32_t word, uint32_t slotReg) {
        return op(word, gpr(word == EU_ITMS ? r8 : r3), {{kSlotAddressed, 0}, gpr(slotReg)});
    }
};

// A sample of the address register's first channel into four channels.
MIR_INST_EXC* sampled(MIR_INST_EXC* p) {
    p->sampleMask = 0xF;
    scmSetMirFlagField(p, SCM_MIRF_CHANNEL_MASK, 4, 0x1);
    return p;
}

// ---- nodes and edges -------------------------------------------------------------------------

TEST_F(IpsDagTest, ABundleIsOneNodeAndItsMembersConflictsBecomeOneEdgePerNodePair) {
    // Four instructions in two bundles give nodes 0 and 1. The read of r1 crosses from one to the
    // other, while the read of r2 stays inside node 1 and must therefore give no edge.
    MIR_INST_EXC* pA = op(EU_FMOV, gpr(r0), {imm(1)});
    MIR_INST_EXC* pB = op(EU_FMOV, gpr(r1), {imm(2)});
    MIR_INST_EXC* pC = op(EU_FADD, gpr(r2), {gpr(r1), gpr(r1)});
    MIR_INST_EXC* pD = op(EU_FMUL, gpr(r3), {gpr(r2), gpr(r2)});  // reads its own node's first member
    ir_->bundle({pA, pB});
    ir_->bundle({pC, pD});
    analyseForIps();
    ASSERT_EQ(buildIps(), SCM_STATUS_SUCCESS);
    ASSERT_EQ(dag_->nodeCount, 2u);
    EXPECT_EQ(dag_->nodes[0].instCount, 2);
    EXPECT_EQ(dag_->nodes[1].instCount, 2);
    EXPECT_EQ(pD->sched[SCM_SCHED_DAG_NODE_NO], 1u);
    EXPECT_EQ(pD->sched[SCM_SCHED_DAG_NODE_SLOT], 1u);
    EXPECT_EQ(pD->sched[SCM_SCHED_DAG_NODE_SLOT_SAVED], 1u);
    // The read of r1 by the second node's first member: 7 + 1 - 0 - 2 + 1; nothing ties the
    // members of one node.
    EXPECT_EQ(predecessors(1), (std::vector<std::vector<uint32_t>>{{0, SCM_CONFLICT_RAW, CONFLICT_REG_CRF, 7}}));
    EXPECT_TRUE(predecessors(0).empty());
    // Counts edges still to be satisfied, so it is 1 here even though pC names r1 in both of its
    // sources.
    EXPECT_EQ(dag_->nodes[1].pendingPreds, 1u);
    EXPECT_EQ(dag_->rootCount, 1u);
    ASSERT_EQ(dag_->initialRootCount, 1u);
    EXPECT_EQ(dag_->initialRoots[0], 0u);
    EXPECT_EQ(dag_->validNodeCount, 2);
    EXPECT_EQ(kqgtest::dagFaults(dag_) + kqgtest::groupNodeFaults(dag_), "");
}

// Group words an instruction carries into the build (left by a group of an earlier combine
// set) do not survive it: an instruction outside every group leaves the build with none, and
// asking for its group then gives a record that holds it.
TEST_F(IpsDagTest, AnInstructionOutsideEveryGroupLeavesTheBuildWithoutGroupWords) {
    MIR_INST_EXC* pA = op(EU_FMOV, gpr(r0), {gpr(r4)});
    MIR_INST_EXC* pB = op(EU_FMOV, gpr(r1), {gpr(r3)});
    MIR_INST_EXC* pC = op(EU_FADD, gpr(r2), {gpr(r1), gpr(r0)});
    ir_->bundle({pA, pB});
    analyseForIps();
    // The build can only give group words to a bundle when a combine set exists, so the set is
    // made and the bundle's type is set before building.
    ASSERT_EQ(scmInitCombineInfoSet_exc(info()), SCM_STATUS_SUCCESS);
    scmSetStaticType_exc(info(), 0, SCM_BLOCK_FIRST_REAL);
    scmFreeAllOtherSchedulerMemoryOfThisBlockIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_, 0);
    // Record 0 turns out to be the bundle's, so these words claim that pC belongs with pA and pB.
    // They are written after the free and right before the build, so it is the build that has to
    // clear them.
    pC->sched[SCM_SCHED_COMBINE_INDEX] = 0;
    pC->sched[SCM_SCHED_COMBO_INDEX] = 0;
    ASSERT_EQ(scmBuildDagIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_SUCCESS);
    ASSERT_EQ(dag_->nodeCount, 2u);
    EXPECT_EQ(pA->sched[SCM_SCHED_COMBINE_INDEX], 0u);  // the bundle's record
    EXPECT_EQ(pC->sched[SCM_SCHED_COMBINE_INDEX], SCM_NONE);
    EXPECT_EQ(pC->sched[SCM_SCHED_COMBO_INDEX], SCM_NONE);
    // The build left pC without a record, so this call has to make one. Its single member shows
    // that pC was not added to the bundle's record.
    const uint32_t index = scmGetCombineInfoIndexForInst_exc(info(), pC);
    ASSERT_NE(index, SCM_NONE);
    const COMBINE_INFO_EXC_tag& group = info()->programInfo->combineInfo[index];
    EXPECT_EQ(group.memberCount, 1u);
    EXPECT_EQ(group.member[0], pC);
    scmFreeAllOtherSchedulerMemoryOfThisBlockIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_, 0);
    scmDestroyCombineInfoSet_exc(info());
}

// Mirror image of the case with latency 7: the value now comes from slot 0 and is read in slot 1.
// The edge latency is 7, plus the writer's slot, minus the reader's slot, minus the size of the
// writer's node, plus 1.
TEST_F(IpsDagTest, AReadByTheSecondMemberOfTheFirstMemberOfTheNodeBeforeIsFiveCycles) {
    MIR_INST_EXC* pA = op(EU_FMOV, gpr(r0), {imm(1)});
    MIR_INST_EXC* pB = op(EU_FMOV, gpr(r1), {imm(2)});
    MIR_INST_EXC* pC = op(EU_FMOV, gpr(r4), {imm(3)});
    MIR_INST_EXC* pD = op(EU_FADD, gpr(r2), {gpr(r0), gpr(r0)});
    ir_->bundle({pA, pB});
    ir_->bundle({pC, pD});
    analyseForIps();
    ASSERT_EQ(buildIps(), SCM_STATUS_SUCCESS);
    // 7 + 0 - 1 - 2 + 1.
    EXPECT_EQ(predecessors(1), (std::vector<std::vector<uint32_t>>{{0, SCM_CONFLICT_RAW, CONFLICT_REG_CRF, 5}}));
    const DAG_EDGE_EXC_tag* pEdge = edgeBetween(0, 1);
    ASSERT_NE(pEdge, nullptr);
    // The edge keeps both figures: conflictLatency is the 7 cycles from writer to reader, and
    // latency is the 5 left once the slots are counted. The two slots stored with the edge are the
    // ones that gave this result.
    EXPECT_EQ(pEdge->conflictLatency, 7u);
    EXPECT_EQ(pEdge->fromSlot, 0u);
    EXPECT_EQ(pEdge->toSlot, 1u);
}

// A node holds at most four instructions, so a bundle of five fills node 0 and leaves its last
// member alone in node 1. The reader pLast is then node 2 and pOpen node 3.
TEST_F(IpsDagTest, AGroupOfFiveGoesOnInASecondNodeAndAGroupOpenAtTheBlockEndIsClosed) {
    std::vector<MIR_INST_EXC*> members;
    for (uint32_t i = 0; i < 5; ++i) {
        members.push_back(op(EU_FMOV, gpr(scmRegNo(i, 0)), {imm(i)}));
    }
    ir_->bundle({members[0], members[1], members[2], members[3], members[4]});
    MIR_INST_EXC* pLast = op(EU_FADD, gpr(kR10), {gpr(r0), gpr(scmRegNo(4, 0))});
    MIR_INST_EXC* pOpen = op(EU_FMOV, gpr(kR11), {imm(9)});
    // The analysis runs while pOpen is still an ordinary instruction. The flag and the partner are
    // set afterwards, so that only the build meets a bundle without an end.
    analyseForIps();
    // The last instruction still says a member follows: the block's end closes its node.
    scmSetMirFlag(pOpen, SCM_MIRF_BUNDLE, true);
    pOpen->partner = pLast;
    ASSERT_EQ(buildIps(), SCM_STATUS_SUCCESS);
    ASSERT_EQ(dag_->nodeCount, 4u);
    EXPECT_EQ(dag_->nodes[0].instCount, 4);
    EXPECT_EQ(dag_->nodes[1].instCount, 1);
    // The partner points back at pLast, yet pOpen gets a node of its own: an open bundle flag does
    // not pull in an instruction that came earlier.
    EXPECT_EQ(dag_->nodes[3].insts[0], pOpen);
    // Both writers sit in slot 0 and the reader does too, so only the size of the writer's node
    // differs: 7 + 0 - 0 - 4 + 1 = 4 from the full node and 7 + 0 - 0 - 1 + 1 = 7 from the node of
    // one.
    EXPECT_EQ(predecessors(2), (std::vector<std::vector<uint32_t>>{{0, SCM_CONFLICT_RAW, CONFLICT_REG_CRF, 4},
                                                                    {1, SCM_CONFLICT_RAW, CONFLICT_REG_CRF, 7}}));
    pOpen->partner = nullptr;
}

// For one pair of slots, 7 followed by 0 leaves one record because the later conflict is lower.
// The order 0 followed by 7 leaves two, since the higher one is added without removing the lower
// one.
TEST_F(IpsDagTest, AConflictIsDroppedUnlessItsLatencyIsHigherThanOneCollected) {
    op(EU_FMOV, gpr(r0), {imm(1)});
    op(EU_FADD, gpr(r1), {gpr(r0), gpr(r0)});
    analyseForIps();
    ASSERT_EQ(buildIps(), SCM_STATUS_SUCCESS);
    for (const auto& latencies : {std::vector<uint32_t>{7, 0}, std::vector<uint32_t>{0, 7}}) {
        // Setting the count to zero empties the list, including what the build itself recorded, so
        // the expected counts start from nothing in both rounds.
        dag_->conflictCount = 0;
        for (uint32_t latency : latencies) {
            // The arguments run from node, from slot, to node, to slot, then latency before kind.
            // The conflict records used with scmAddEdgeToDAGIPS_exc have the kind before the
            // latency.
            ASSERT_EQ(scmAddConflictIPS_exc(dag_, 0, 0, 1, 0, latency, SCM_CONFLICT_RAW, CONFLICT_REG_CRF),
                      SCM_STATUS_SUCCESS);
        }
        EXPECT_EQ(dag_->conflictCount, latencies[0] == 7 ? 1u : 2u) << latencies[0] << " then " << latencies[1];
    }
    // A conflict of another slot pair is another conflict, whatever its latency.
    ASSERT_EQ(scmAddConflictIPS_exc(dag_, 0, 1, 1, 0, 0, SCM_CONFLICT_WAR, CONFLICT_REG_CRF), SCM_STATUS_SUCCESS);
    // Two records are left from the second round, and the new one makes three although its latency
    // is 0: it starts in slot 1, so it is not compared with those from slot 0.
    EXPECT_EQ(dag_->conflictCount, 3u);
}

TEST_F(IpsDagTest, AReadAfterWriteConvertsAnEdgeOfAnotherKindAndALowerConflictOnlyJoinsItsList) {
    op(EU_FMOV, gpr(r0), {imm(1)});
    op(EU_FMOV, gpr(r1), {imm(2)});
    analyseForIps();
    ASSERT_EQ(buildIps(), SCM_STATUS_SUCCESS);
    // The two moves share no register, so the build leaves this pair without an edge and the calls
    // below start from a known state.
    ASSERT_EQ(edgeBetween(0, 1), nullptr);
    EDGE_OPTION_CODE_tag option = EDGE_OPTION_NONE;
    const DAG_CONFLICT_EXC_tag war{0, 0, 1, 0, SCM_CONFLICT_WAR, 9, CONFLICT_REG_CRF};
    ASSERT_EQ(scmAddEdgeToDAGIPS_exc(dag_, 0, 1, &war, nullptr, 0, &option), SCM_STATUS_SUCCESS);
    EXPECT_EQ(option, EDGE_OPTION_NEW);
    const DAG_CONFLICT_EXC_tag raw{0, 0, 1, 0, SCM_CONFLICT_RAW, 7, CONFLICT_REG_PRED};
    ASSERT_EQ(scmAddEdgeToDAGIPS_exc(dag_, 0, 1, &raw, nullptr, 0, &option), SCM_STATUS_SUCCESS);
    // The edge is converted although its latency drops from 9 to 7: a read after write takes over
    // an edge of another kind, and brings its own latency and register type with it.
    EXPECT_EQ(option, EDGE_OPTION_STRENGTHENED);
    const DAG_EDGE_EXC_tag* pEdge = edgeBetween(0, 1);
    ASSERT_NE(pEdge, nullptr);
    EXPECT_EQ(pEdge->kind, SCM_CONFLICT_RAW);
    EXPECT_EQ(pEdge->latency, 7u);
    EXPECT_EQ(pEdge->regType, CONFLICT_REG_PRED);
    const DAG_CONFLICT_EXC_tag lower{0, 0, 1, 0, SCM_CONFLICT_WAW, 3, CONFLICT_REG_CRF};
    ASSERT_EQ(scmAddEdgeToDAGIPS_exc(dag_, 0, 1, &lower, nullptr, 0, &option), SCM_STATUS_SUCCESS);
    // A write after write of 3 cycles is below the edge's 7, so the edge stays as it is. The
    // conflict is still recorded, as the list below shows, so the list can hold more than the edge
    // itself tells.
    EXPECT_EQ(option, EDGE_OPTION_NONE);
    EXPECT_EQ(pEdge->kind, SCM_CONFLICT_RAW);
    EXPECT_EQ(conflictsOf(pEdge),
              (std::vector<std::vector<uint32_t>>{
                  {0, 0, SCM_CONFLICT_WAW, 3}, {0, 0, SCM_CONFLICT_RAW, 7}, {0, 0, SCM_CONFLICT_WAR, 9}}));
    // An edge from a node to itself is never made.
    ASSERT_EQ(scmAddEdgeToDAGIPS_exc(dag_, 1, 1, &raw, nullptr, 0, &option), SCM_STATUS_SUCCESS);
    EXPECT_EQ(option, EDGE_OPTION_NONE);
    EXPECT_EQ(dag_->nodes[1].succEdges, nullptr);
}

// The refused pairs are 0 to 1, which the read of r0 already orders, and 1 to 0, which would close
// a cycle. In both cases the call succeeds and merely adds nothing.
TEST_F(IpsDagTest, ASequencingEdgeBetweenNodesOrderedEitherWayIsRefused) {
    op(EU_FMOV, gpr(r0), {imm(1)});
    op(EU_FADD, gpr(r1), {gpr(r0), gpr(r0)});
    op(EU_FMOV, gpr(r2), {imm(3)});
    analyseForIps();
    ASSERT_EQ(buildIps(), SCM_STATUS_SUCCESS);
    uint32_t reach[3] = {0x3, 0x2, 0x4};  // 0 reaches 1
    // Each reach set is one word with a bit per node, the node's own bit included: 0x3 is nodes 0
    // and 1, 0x2 is node 1 alone and 0x4 is node 2 alone. The words live in this function, so the
    // pointers are cleared before it ends.
    for (uint32_t n = 0; n < 3; ++n) {
        dag_->nodes[n].reach = &reach[n];
    }
    const uint32_t roots = dag_->rootCount;
    for (const auto& [from, to] : {std::pair<uint32_t, uint32_t>{0, 1}, {1, 0}}) {
        // Both outputs start with the value that is not expected. A call that returned without
        // writing them would fail the checks below.
        EDGE_OPTION_CODE_tag option = EDGE_OPTION_NEW;
        int changed = 1;
        const DAG_CONFLICT_EXC_tag order{from, 0, to, 0, SCM_CONFLICT_SEQUENCING, 0, CONFLICT_REG_ORDER};
        EXPECT_EQ(scmAddEdgeToDAGIPS_exc(dag_, from, to, &order, &changed, 1, &option), SCM_STATUS_SUCCESS);
        EXPECT_EQ(option, EDGE_OPTION_NONE) << from << " -> " << to;
        EXPECT_EQ(changed, 0);
    }
    // The one edge left between the pair is the read after write made by the build, so neither
    // call added a second one in either direction.
    EXPECT_EQ(predecessors(0).size() + predecessors(1).size(), 1u);
    EXPECT_EQ(dag_->rootCount, roots);
    for (uint32_t n = 0; n < 3; ++n) {
        dag_->nodes[n].reach = nullptr;
    }
}

// Four instructions make three nodes, because the extension takes slot 1 behind its sample without
// any bundle call. The sample writes r4 and the reader after it must stay in a node of its own.
TEST_F(IpsDagTest, ASampExIsOneNodeWithTheSampleItExtends) {
    op(EU_FMOV, gpr(r1), {imm(1)}, 3);
    MIR_INST_EXC* pSample = sampled(op(EU_SAMP, gpr(r4), {gpr(r1)}, 3));
    MIR_INST_EXC* pExtension = op(EU_SAMP_EX, {kNullKind, 0}, {gpr(r1)});
    MIR_INST_EXC* pReader = op(EU_FADD, gpr(r8), {gpr(r4), gpr(r4)});
    analyseForIps();
    ASSERT_EQ(buildIps(), SCM_STATUS_SUCCESS);
    EXPECT_EQ(dag_->nodeCount, 3u);
    EXPECT_EQ(pExtension->sched[SCM_SCHED_DAG_NODE_NO], pSample->sched[SCM_SCHED_DAG_NODE_NO]);
    EXPECT_EQ(pExtension->sched[SCM_SCHED_DAG_NODE_SLOT], 1u);
    EXPECT_NE(pReader->sched[SCM_SCHED_DAG_NODE_NO], pSample->sched[SCM_SCHED_DAG_NODE_NO]);
    EXPECT_EQ(kqgtest::dagFaults(dag_) + kqgtest::groupNodeFaults(dag_), "");
}

// The emit reads r0 and the load writes r4, so no register ties them and any edge comes from the
// shader type alone. The type sits above bit 16 of the version word. The same block is built for
// both types without a new analysis.
TEST_F(IpsDagTest, AHullShadersInputLoadsFollowItsEmitsAndNoOtherShadersDo) {
    op(EU_EMIT, {kNullKind, 0}, {gpr(r0)});
    op(EU_ILD, gpr(r4), {{kNullKind, 0}});
    analyseForIps();
    for (const uint32_t type : {SCM_SHADER_HULL, SCM_SHADER_VERTEX}) {
        info()->shaderVersion = type << 16 | 0x500;
        ASSERT_EQ(buildIps(), SCM_STATUS_SUCCESS);
        const DAG_EDGE_EXC_tag* pEdge = edgeBetween(0, 1);
        if (type == SCM_SHADER_HULL) {
            ASSERT_NE(pEdge, nullptr);
            EXPECT_EQ(pEdge->regType, static_cast<uint32_t>(CONFLICT_REG_ORDER));
        } else {
            EXPECT_EQ(pEdge, nullptr);
        }
    }
}

// ---- DR passes -------------------------------------------------------------------------------

TEST_F(IpsDagTest, AWriteAfterASamplesReadTakesTheSamplesIssuePassAndAWaitingWriterItsPassOut) {
    // Without bundles, node numbers follow the instructions: 0 is the move, 1 the sample, 2 the
    // second write of r1 and 3 the reader of r4.
    op(EU_FMOV, gpr(r1), {imm(1)}, 3);
    MIR_INST_EXC* pSample = sampled(op(EU_SAMP, gpr(r4), {gpr(r1)}, 3));
    MIR_INST_EXC* pWriter = op(EU_FMOV, gpr(r1), {imm(2)});
    MIR_INST_EXC* pReader = op(EU_FADD, gpr(r8), {gpr(r4), gpr(r4)});
    analyseForIps();
    ASSERT_EQ(buildIps(), SCM_STATUS_SUCCESS);
    // The sample's own word holds 1, the pass in which its result is there, and not the pass 0 in
    // which it issues. A later instruction that only has to follow the sample's read can therefore
    // have a lower pass than the sample shows.
    EXPECT_EQ(drPass(pSample), 1u);
    EXPECT_EQ(dag_->nodes[1].drPassOut, 1u);
    EXPECT_EQ(drPass(pWriter), 0u);  // the sample issues in pass 0
    EXPECT_EQ(drPass(pReader), 1u);  // its result is there in pass 1
    EXPECT_EQ(dag_->drPassCount, 1u);
    // The number of passes is also stored on the block, where it can be read without the DAG.
    EXPECT_EQ(ir_->block(0, SCM_BLOCK_FIRST_REAL).drPassCount, 1u);
    ASSERT_NE(dag_->drOut, nullptr);
    // With this flag the write of r1 waits for the sample instead of merely following its issue.
    // The second build thus moves it from pass 0 to pass 1 and marks its node as waiting.
    scmSetMirFlag(pWriter, SCM_MIRF_CHECK_READ, true);
    ASSERT_EQ(buildIps(), SCM_STATUS_SUCCESS);
    EXPECT_EQ(drPass(pWriter), 1u);
    EXPECT_NE(dag_->nodes[2].drFlags & SCM_NODE_DR_WAITS, 0);
    EXPECT_TRUE(scmMirFlag(pWriter, SCM_MIRF_CHECK_READ_SAVED));  // kept for a second build
}

// When no instruction needs a pass, the count is 0 and drOut stays null. Code that reads drOut has
// to allow for that.
TEST_F(IpsDagTest, ABlockWithoutChecksHasNoDrPassesAndNoDrOut) {
    op(EU_FMOV, gpr(r1), {imm(1)}, 3);
    op(EU_FADD, gpr(r2), {gpr(r1), gpr(r1)}, 3);
    analyseForIps();
    ASSERT_EQ(buildIps(), SCM_STATUS_SUCCESS);
    EXPECT_EQ(dag_->drPassCount, 0u);
    EXPECT_EQ(dag_->drOut, nullptr);
}

// The move in node 0 writes the r1 that the sample in node 1 reads, so node 0 is given the number
// 1. Nothing reads the sample's result through a check, so its own entry is -1.
TEST_F(IpsDagTest, ACheckReadingACrfResultNamesItsProducersCheckConsumer) {
    op(EU_FMOV, gpr(r1), {imm(1)}, 3);
    sampled(op(EU_SAMP, gpr(r4), {gpr(r1)}, 3));
    analyseForIps();
    ASSERT_EQ(buildIps(), SCM_STATUS_SUCCESS);
    EXPECT_EQ(dag_->nodes[0].checkConsumer, 1);
    EXPECT_EQ(dag_->nodes[1].checkConsumer, -1);
}

// ---- the conflict rules ----------------------------------------------------------------------

struct RuleCase {
    // Also handed to nameOfWhat, which names the parameterised test, so the texts have to differ
    // from each other.
    const char* what;
    std::function<void(IpsDagTest&)> block;  // the last instruction is the one looked at
    // Compared for equality with the sorted list from predecessors(): write the entries in
    // ascending order. An empty list states that the last instruction may pass everything before
    // it.
    std::vector<std::vector<uint32_t>> preds;  // (from node, kind, register type, latency)
};

// The blocks are lambdas outside the class and cannot reach the protected helpers, so this class
// offers public ways to them. The lambdas cast their IpsDagTest reference to this type, which
// holds because the one test that runs them passes an IpsRuleTest.
class IpsRuleTest : public IpsDagTest, public ::testing::WithParamInterface<RuleCase> {
public:
    // Takes no operands, so a case built from these instructions is tied by its operations and not
    // by registers. The slot matters only to operations on memory.
    MIR_INST_EXC* make(uint32_t word, uint32_t slot = 0) {
        MIR_INST_EXC* p = bare(word);
        scmSetMirFlagField(p, SCM_MIRF_UAV_SLOT, 4, slot);
        return p;
    }
    MIR_INST_EXC* emitOp(uint32_t word, kqgtest::MirOperand dst, std::initializer_list<kqgtest::MirOperand> srcs,
                         uint32_t repeat = 0) {
        return op(word, dst, srcs, repeat);
    }
    MIR_INST_EXC* slot(uint32_t word, uint32_t reg) { return slotted(word, reg); }
};

TEST_P(IpsRuleTest, TheLastInstructionFollowsWhatItMust) {
    const RuleCase& c = GetParam();
    c.block(*this);
    analyseForIps();
    ASSERT_EQ(buildIps(), SCM_STATUS_SUCCESS);
    // None of the cases makes a bundle, so the last node is exactly the last instruction.
    // Comparing the whole list also catches an edge that should not be there.
    EXPECT_EQ(predecessors(dag_->nodeCount - 1), c.preds);
}

using Preds = std::vector<std::vector<uint32_t>>;

const RuleCase kRuleCases[] = {
    {"an ITML passes an ITMS of another slot",
     [](IpsDagTest& t) {
         // The slots differ through source 1, r1 against r2. The store names r8 and the load r3,
         // so no general register ties the two either.
         static_cast<IpsRuleTest&>(t).slot(EU_ITMS, r1);
         static_cast<IpsRuleTest&>(t).slot(EU_ITML, r2);
     },
     {}},
    {"an ITML after an ITMS of its slot",
     [](IpsDagTest& t) {
         // Both name r1 in source 1, so the load must see what was stored. The order is needed but
         // no cycles are, hence a read after write with latency 0.
         static_cast<IpsRuleTest&>(t).slot(EU_ITMS, r1);
         static_cast<IpsRuleTest&>(t).slot(EU_ITML, r1);
     },
     {{0, SCM_CONFLICT_RAW, CONFLICT_REG_ITM, 0}}},
    {"a SYNC after a shared-memory load and a global store",
     [](IpsDagTest& t) {
         // The two accesses are of different kinds and the store has a slot of its own, yet the
         // SYNC gets an edge from both.
         static_cast<IpsRuleTest&>(t).make(EU_SM_LD);
         static_cast<IpsRuleTest&>(t).make(EU_STT, 3);
         static_cast<IpsRuleTest&>(t).make(EU_SYNC);
     },
     {{0, SCM_CONFLICT_WAW, CONFLICT_REG_ORDER, 0}, {1, SCM_CONFLICT_WAW, CONFLICT_REG_ORDER, 0}}},
    {"a transcendental after another, weakly and without latency",
     [](IpsDagTest& t) {
         // The addition between them is not a transcendental, so it gets no edge to the SIN. Only
         // node 0 shows up among the predecessors.
         static_cast<IpsRuleTest&>(t).make(EU_RCP);
         static_cast<IpsRuleTest&>(t).make(EU_FADD);
         static_cast<IpsRuleTest&>(t).make(EU_SIN);
     },
     {{0, SCM_CONFLICT_WEAK, CONFLICT_REG_TRANSCENDENTAL, 0}}},
    {"a JUMP after everything",
     [](IpsDagTest& t) {
         // The jump shares no register with the others, so these are pure order edges that keep it
         // last in the block.
         static_cast<IpsRuleTest&>(t).make(EU_FADD);
         static_cast<IpsRuleTest&>(t).make(EU_RCP);
         static_cast<IpsRuleTest&>(t).make(EU_JUMP);
     },
     {{0, SCM_CONFLICT_WAW, CONFLICT_REG_ORDER, 0}, {1, SCM_CONFLICT_WAW, CONFLICT_REG_ORDER, 0}}},
    {"a repeated FMAC overwrites only channel 0: none after a read of channel 1",
     [](IpsDagTest& t) {
         // Register r4 is touched in channel 1 only, by the move and by the addition that reads
         // it. Treating the repeated FMAC as a writer of four channels would wrongly give a write
         // after write from node 0 and a write after read from node 1.
         static_cast<IpsRuleTest&>(t).emitOp(EU_FMOV, gpr(kR4y), {imm(1)});
         static_cast<IpsRuleTest&>(t).emitOp(EU_FADD, gpr(kR10), {gpr(kR4y), gpr(kR4y)});
         static_cast<IpsRuleTest&>(t).emitOp(EU_FMAC, gpr(r4), {gpr(r8), gpr(r8), gpr(r8)}, 3);
     },
     {}},
    {"a repeated FMAC overwrites channel 0 after its read",
     [](IpsDagTest& t) {
         // The same block in channel 0, which the FMAC does write. It follows the earlier write in
         // node 0 and the read in node 1, both without latency.
         static_cast<IpsRuleTest&>(t).emitOp(EU_FMOV, gpr(r4), {imm(1)});
         static_cast<IpsRuleTest&>(t).emitOp(EU_FADD, gpr(kR10), {gpr(r4), gpr(r4)});
         static_cast<IpsRuleTest&>(t).emitOp(EU_FMAC, gpr(r4), {gpr(r8), gpr(r8), gpr(r8)}, 3);
     },
     {{0, SCM_CONFLICT_WAW, CONFLICT_REG_CRF, 0}, {1, SCM_CONFLICT_WAR, CONFLICT_REG_CRF, 0}}},
    {"two stores to one slot keep their order with a load between them",
     [](IpsDagTest& t) {
         // The rule is not symmetric: a load may pass a store of another slot, but a store follows
         // an earlier load even when the slots differ. So the last store has an edge from node 1
         // as well as from the first store of its slot.
         static_cast<IpsRuleTest&>(t).slot(EU_ITMS, r1);
         static_cast<IpsRuleTest&>(t).slot(EU_ITML, r2);  // of another slot: passes the first store
         static_cast<IpsRuleTest&>(t).slot(EU_ITMS, r1);
     },
     {{0, SCM_CONFLICT_WAW, CONFLICT_REG_ITM, 0}, {1, SCM_CONFLICT_WAR, CONFLICT_REG_ITM, 0}}},
    {"two stores to two slots do not",
     [](IpsDagTest& t) {
         // Both stores name r8 in their destination operand. The empty list shows that this counts
         // as a read: taken as a write, it would give a write after write between them.
         static_cast<IpsRuleTest&>(t).slot(EU_ITMS, r1);
         static_cast<IpsRuleTest&>(t).make(EU_FADD);
         static_cast<IpsRuleTest&>(t).slot(EU_ITMS, r2);
     },
     {}},
    {"a carry reader after the nearest carry writer",
     [](IpsDagTest& t) {
         // The carry is not a named operand, so its edge has the order type, though it keeps the
         // kind and the 7 cycles of a read after write. The FADD in between is passed over in the
         // search for the writer.
         static_cast<IpsRuleTest&>(t).make(EU_IADD | 0x8000000);
         static_cast<IpsRuleTest&>(t).make(EU_FADD);
         static_cast<IpsRuleTest&>(t).make(EU_IADDC);
     },
     {{0, SCM_CONFLICT_RAW, CONFLICT_REG_ORDER, 7}}},
};

INSTANTIATE_TEST_SUITE_P(Rules, IpsRuleTest, ::testing::ValuesIn(kRuleCases), kqgtest::nameOfWhat<RuleCase>);

// Without a branch target the three moves would be independent. With one, nodes 1 and 2 each get a
// weak edge straight from node 0, not a chain from one to the next.
TEST_F(IpsDagTest, AfterABranchTargetEveryLaterNodeWaitsWeaklyForTheFirst) {
    MIR_INST_EXC* pFirst = op(EU_FMOV, gpr(r0), {imm(1)});
    op(EU_FMOV, gpr(r1), {imm(2)});
    op(EU_FMOV, gpr(r2), {imm(3)});
    analyseForIps();
    // Both fields are set by hand after the analysis, since this block contains no branch that
    // would lead here.
    program()->hasCondFlow = 1;
    pFirst->targetBlock = 3;
    ASSERT_EQ(buildIps(), SCM_STATUS_SUCCESS);
    for (uint32_t n = 1; n < 3; ++n) {
        EXPECT_EQ(predecessors(n), (std::vector<std::vector<uint32_t>>{{0, SCM_CONFLICT_WEAK, CONFLICT_REG_ORDER, 0}}));
    }
    // Clearing the target alone is enough to drop the weak edges, even with hasCondFlow still set.
    pFirst->targetBlock = SCM_NONE;
    ASSERT_EQ(buildIps(), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(predecessors(2).empty());
}

// Kind 10 is a link register here. The edge is weak and has no latency, so it gives an order
// without making the reader wait any cycles.
TEST_F(IpsDagTest, AReaderOfALinkRegisterFollowsItsWritersWeakly) {
    constexpr uint32_t kLink = 10;
    MIR_INST_EXC* pWriter = op(EU_FMOV, gpr(r0), {imm(1)});
    op(EU_FMOV, gpr(r1), {imm(2)});
    MIR_INST_EXC* pReader = op(EU_FADD, gpr(r2), {gpr(r1), imm(3)});
    analyseForIps();
    // The operands are turned into link registers only after the analysis. Source 0 used to read
    // r1 from node 1, so the change of kind has to remove that conflict as well as add the one
    // from node 0.
    pWriter->dst = {};
    pWriter->dst.regKind = kLink;
    pReader->src[0].regKind = kLink;
    ASSERT_EQ(buildIps(), SCM_STATUS_SUCCESS);
    EXPECT_EQ(predecessors(2), (std::vector<std::vector<uint32_t>>{{0, SCM_CONFLICT_WEAK, CONFLICT_REG_ORDER, 0}}));
}

TEST_F(IpsDagTest, AScalarSourceHidesNoChannelOfTheSameRegisterReadWhole) {
    op(EU_FMOV, gpr(r4), {imm(1)});
    // A repeat of 2 from channel 1 writes channels 1 to 3. The first move wrote channel 0, so the
    // four channels of r4 come from two different nodes.
    op(EU_FMOV, gpr(kR4y), {imm(2)}, 2);
    MIR_INST_EXC* pAdd = op(EU_FADD, gpr(r8), {gpr(r4), gpr(r4)}, 3);
    // Both sources name r4 with different extents. Were the register taken as done once the scalar
    // source had been seen, the edge from node 1 would be lost.
    pAdd->src[1].chanSel |= SCM_SRC_NO_REPLICATION;  // source 1 reads channel 0 only
    analyseForIps();
    ASSERT_EQ(buildIps(), SCM_STATUS_SUCCESS);
    // Source 0 reads channels 1 to 3 too, which the second move wrote.
    EXPECT_EQ(predecessors(2), (std::vector<std::vector<uint32_t>>{{0, SCM_CONFLICT_RAW, CONFLICT_REG_CRF, 7},
                                                                    {1, SCM_CONFLICT_RAW, CONFLICT_REG_CRF, 7}}));
}

// Calls the live-range step directly, after an ordinary build in mode 1 that only serves to create
// the three nodes.
TEST_F(IpsDagTest, InSecondModeTheLiveRangeOrderFollowsTheRangeLists) {
    op(EU_FMOV, gpr(r0), {imm(1)});
    op(EU_FMOV, gpr(r1), {imm(2)});
    MIR_INST_EXC* pThird = op(EU_FMOV, gpr(r2), {imm(3)});
    analyseForIps();
    ASSERT_EQ(buildIps(), SCM_STATUS_SUCCESS);
    // Two range starts, the first slots of nodes 0 and 1. The third instruction, in node 2, must
    // get one sequencing conflict for each, in list order: record 0 comes from node 0 and record 1
    // from node 1.
    NODE_INST_INDEX_tag starts[2] = {{0, 0}, {1, 0}};
    dag_->rangeStarts = starts;
    dag_->rangeStartCount = 2;
    dag_->scheduleMode = 2;
    dag_->conflictCount = 0;
    uint32_t pass = 0;
    ASSERT_EQ(scmAddConflictForRangesIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_, pThird, 0, 1, 2, 0, &pass),
              SCM_STATUS_SUCCESS);
    ASSERT_EQ(dag_->conflictCount, 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(dag_->conflicts[i].fromNode, i);
        EXPECT_EQ(dag_->conflicts[i].kind, SCM_CONFLICT_SEQUENCING);
        EXPECT_EQ(dag_->conflicts[i].regType, static_cast<uint32_t>(CONFLICT_REG_ORDER));
    }
    // dag_ outlives the local array, so the pointer and the count are taken back together with the
    // mode.
    dag_->rangeStarts = nullptr;
    dag_->rangeStartCount = 0;
    dag_->scheduleMode = 1;
}

// A build sees each instruction as it is then: one changed after an earlier build (here to
// write what the next one writes, which the tables made before do not know) conflicts anew.
TEST_F(IpsDagTest, AnInstructionChangedBetweenBuildsConflictsAsItIsNow) {
    MIR_INST_EXC* pA = op(EU_FMOV, gpr(r4), {imm(1)});
    MIR_INST_EXC* pB = op(EU_FMOV, gpr(r1), {imm(2)});
    analyseForIps();
    ASSERT_EQ(buildIps(), SCM_STATUS_SUCCESS);
    ASSERT_EQ(dag_->nodeCount, 2u);
    EXPECT_EQ(edgeBetween(0, 1), nullptr);

    // The tables still say that pA writes r4. Finding the write after write on r1 therefore takes
    // a look at the operands as they stand, not at the tables.
    pA->dst.regNo = pB->dst.regNo;
    ASSERT_EQ(buildIps(), SCM_STATUS_SUCCESS);
    const DAG_EDGE_EXC_tag* pEdge = edgeBetween(0, 1);
    ASSERT_NE(pEdge, nullptr);
    EXPECT_EQ(pEdge->kind, SCM_CONFLICT_WAW);
    EXPECT_EQ(pEdge->regType, static_cast<uint32_t>(CONFLICT_REG_CRF));
}

// A read follows the tables' definitions and, besides, the nearest writer placed before it
// when the tables do not know that one (here an instruction changed after they were made
// to write the register read).
TEST_F(IpsDagTest, AReadFollowsTheNearestWriterTheTablesDoNotKnow) {
    op(EU_FMOV, gpr(r0), {imm(1)});
    MIR_INST_EXC* pLater = op(EU_FMOV, gpr(r4), {imm(2)});
    op(EU_FMOV, gpr(r1), {gpr(r0)});
    analyseForIps();
    // Now nodes 0 and 1 both write r0, but the tables only know node 0 as the definition that node
    // 2 reads.
    pLater->dst.regNo = r0;
    ASSERT_EQ(buildIps(), SCM_STATUS_SUCCESS);
    ASSERT_EQ(dag_->nodeCount, 3u);
    // Node 0 comes from the tables and node 1 from the search for the nearest writer. The second
    // does not replace the first, so both edges have to exist.
    for (const uint32_t from : {0u, 1u}) {
        const DAG_EDGE_EXC_tag* pEdge = edgeBetween(from, 2);
        ASSERT_NE(pEdge, nullptr) << "from node " << from;
        EXPECT_EQ(pEdge->kind, SCM_CONFLICT_RAW) << "from node " << from;
        EXPECT_EQ(pEdge->regType, static_cast<uint32_t>(CONFLICT_REG_CRF)) << "from node " << from;
    }
}

TEST_F(IpsDagTest, OutOfMemoryEndsTheBuild) {
    op(EU_FMOV, gpr(r0), {imm(1)});
    op(EU_FADD, gpr(r1), {gpr(r0), gpr(r0)});
    // Reads r1 from node 1 and r0 from node 0. That is two conflicts for one node, so a pool with
    // room for one has to grow, and growing needs the allocator that is set to fail.
    op(EU_FMUL, gpr(r2), {gpr(r1), gpr(r0)});
    analyseForIps();
    dag_->conflictCapacity = 1;  // the first conflict fills the pool
    allocator_.failAt(1);
    EXPECT_EQ(buildIps(), SCM_STATUS_OUT_OF_MEMORY);
    allocator_.failAt(0);
    dag_->conflictCapacity = SCM_DAG_CONFLICT_STEP;
}

// The placed instructions' registers as a build records them: the newest writer of a
// channel, and one visit per instruction that touches it, oldest first, whatever its walks
// name twice.
TEST_F(IpsDagTest, ThePlacedRegistersGiveTheNewestWriterAndEachToucherOnceOldestFirst) {
    MIR_INST_EXC* pWrite = op(EU_FMOV, gpr(r0), {imm(1)});
    MIR_INST_EXC* pBoth = op(EU_FADD, gpr(r0), {gpr(r0), gpr(r0)});
    MIR_INST_EXC* pRead = op(EU_FMOV, gpr(r1), {gpr(r0)});
    IpsPlacedRegisters placed(3);
    EXPECT_TRUE(placed.answersFor(0, 0));
    EXPECT_FALSE(placed.answersFor(0, 1));
    placed.place(info(), pWrite, 0, 0);
    placed.place(info(), pBoth, 1, 0);
    placed.place(info(), pRead, 1, 1);
    // The index answers for the place right behind the last one recorded, either the next slot of
    // node 1 or the start of node 2. It refuses slot 1 of node 1, which is already filled, and
    // node 3, which would skip node 2.
    EXPECT_TRUE(placed.answersFor(1, 2));
    EXPECT_TRUE(placed.answersFor(2, 0));
    EXPECT_FALSE(placed.answersFor(1, 1));
    EXPECT_FALSE(placed.answersFor(3, 0));

    uint32_t node = SCM_NONE;
    uint32_t slot = SCM_NONE;
    // Node 1 wrote r0 after node 0 did, so the later place is returned.
    ASSERT_TRUE(placed.newestWriter(r0, SCM_KIND_GENERAL, &node, &slot));
    EXPECT_EQ(std::vector<uint32_t>({node, slot}), std::vector<uint32_t>({1, 0}));
    ASSERT_TRUE(placed.newestWriter(r1, SCM_KIND_GENERAL, &node, &slot));
    EXPECT_EQ(std::vector<uint32_t>({node, slot}), std::vector<uint32_t>({1, 1}));
    EXPECT_FALSE(placed.newestWriter(r2, SCM_KIND_GENERAL, &node, &slot));
    // The register kind is part of the lookup, so r0 as a general register says nothing about the
    // predicate with the same number.
    EXPECT_FALSE(placed.newestWriter(r0, SCM_KIND_PREDICATE, &node, &slot));

    std::vector<std::vector<uint32_t>> touchers;
    placed.forEachToucher(r0, SCM_KIND_GENERAL, [&](uint32_t n, uint32_t s, bool writes, bool reads) {
        touchers.push_back({n, s, writes ? 1u : 0u, reads ? 1u : 0u});
    });
    // Rows are node, slot, writes, reads. pBoth names r0 three times, once as destination and
    // twice as source, yet has one row with both marks set.
    const std::vector<std::vector<uint32_t>> expected = {{0, 0, 1, 0}, {1, 0, 1, 1}, {1, 1, 0, 1}};
    EXPECT_EQ(touchers, expected);
}

// An index emptied for the next build answers as a new one: nothing of the last build's
// channels is left, neither those placed before its table grew nor after.
TEST_F(IpsDagTest, ThePlacedRegistersEmptiedForTheNextBuildKeepNothingOfTheLastOne) {
    constexpr uint32_t kWriters = 12;  // more channels than a table made for no instruction holds
    std::vector<MIR_INST_EXC*> writers;
    for (uint32_t i = 0; i < kWriters; ++i) {
        writers.push_back(op(EU_FMOV, gpr(scmRegNo(i, 0)), {imm(1)}));
    }
    MIR_INST_EXC* pRead = op(EU_FMOV, gpr(scmRegNo(kWriters, 0)), {gpr(r0)});
    // The table is made for zero instructions, so placing twelve writers makes it grow and the
    // reset below meets entries from before and after that.
    IpsPlacedRegisters placed(0);
    for (uint32_t i = 0; i < kWriters; ++i) {
        placed.place(info(), writers[i], 0, i);
    }
    // Besides dropping the channels, the reset sets the expected place back to node 0, slot 0, so
    // placing can start over.
    placed.reset(0);
    EXPECT_TRUE(placed.answersFor(0, 0));
    uint32_t node = SCM_NONE;
    uint32_t slot = SCM_NONE;
    for (uint32_t i = 0; i < kWriters; ++i) {
        EXPECT_FALSE(placed.newestWriter(scmRegNo(i, 0), SCM_KIND_GENERAL, &node, &slot)) << "r" << i;
    }
    placed.place(info(), pRead, 0, 0);
    std::vector<std::vector<uint32_t>> touchers;
    placed.forEachToucher(r0, SCM_KIND_GENERAL, [&](uint32_t n, uint32_t s, bool writes, bool reads) {
        touchers.push_back({n, s, writes ? 1u : 0u, reads ? 1u : 0u});
    });
    // Only the new reader of r0 is visited. The old writer of r0 was placed at the same node and
    // slot, so an entry that survived the reset would show up here as a write.
    EXPECT_EQ(touchers, std::vector<std::vector<uint32_t>>({{0, 0, 0, 1}}));
    ASSERT_TRUE(placed.newestWriter(scmRegNo(kWriters, 0), SCM_KIND_GENERAL, &node, &slot));
    EXPECT_EQ(std::vector<uint32_t>({node, slot}), std::vector<uint32_t>({0, 0}));
}

// The reads the rules hand over while they walk an instruction are what its placing records,
// but only for the instruction whose walk ended: a walk cut short, or one of another
// instruction, leaves the placing to walk the reads itself.
TEST_F(IpsDagTest, ThePlacingTakesTheReadsHandedOverOnlyForTheInstructionWhoseWalkEnded) {
    struct Case {
        const char* what;
        bool ended;
        bool sameInstruction;
        bool handedOverTaken;
    };
    const Case cases[] = {
        {"ended for the instruction", true, true, true},
        {"cut short", false, true, false},
        {"ended for another instruction", true, false, false},
    };
    for (const Case& c : cases) {
        // pOther exists to end the walk in another instruction's name. Nothing is analysed or
        // built here, because the index works from the instructions alone.
        MIR_INST_EXC* pOther = op(EU_FMOV, gpr(r2), {imm(1)});
        MIR_INST_EXC* pRead = op(EU_FMOV, gpr(r1), {gpr(r0)});
        IpsPlacedRegisters placed(1);
        // The order is startReads(), a noteRead() for each read, then endReads() with the
        // instruction that was walked. Leaving out the last call stands for a walk cut short.
        placed.startReads();
        placed.noteRead(r3, SCM_KIND_GENERAL);  // not what pRead reads: shows which was recorded
        if (c.ended) {
            placed.endReads(c.sameInstruction ? pRead : pOther);
        }
        placed.place(info(), pRead, 0, 0);
        // Counts the instructions that read a channel, so a second placing of the same instruction
        // counts again.
        const auto readers = [&](uint32_t reg) {
            uint32_t count = 0;
            placed.forEachToucher(reg, SCM_KIND_GENERAL, [&](uint32_t, uint32_t, bool, bool reads) {
                count += reads ? 1 : 0;
            });
            return count;
        };
        EXPECT_EQ(readers(r3), c.handedOverTaken ? 1u : 0u) << c.what;
        EXPECT_EQ(readers(r0), c.handedOverTaken ? 0u : 1u) << c.what;
        uint32_t node = SCM_NONE;
        uint32_t slot = SCM_NONE;
        // The handover covers reads only. The write of r1 has to be recorded by the placing itself
        // in all three cases.
        EXPECT_TRUE(placed.newestWriter(r1, SCM_KIND_GENERAL, &node, &slot)) << c.what;
        // The reads handed over serve one placing: the instruction placed again walks its own.
        placed.place(info(), pRead, 1, 0);
        // When the handover was taken, r0 goes from 0 readers to 1 and r3 stays at 1. Otherwise r0
        // goes from 1 to 2 and r3 stays at 0.
        EXPECT_EQ(readers(r0), c.handedOverTaken ? 1u : 2u) << c.what;
        EXPECT_EQ(readers(r3), c.handedOverTaken ? 1u : 0u) << c.what;
    }
}

// ---- random blocks ---------------------------------------------------------------------------

// The builder against the pairs the instructions' registers and operations tie, over
// random programs with bundles.
class RandomIpsDagTest : public IpsDagTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override {
        // Names DataflowTablesTest directly, which passes over any setup in the classes between.
        // No DAG is made here, so dag_ has to be created by buildEveryBlock() or by the test.
        DataflowTablesTest::SetUp();
        ir_ = std::make_unique<IrProgram>(info(), 2);
    }

    // Builds the scheduler's DAG of every code block in turn, handing each to `check`.
    template <typename F>
    void buildEveryBlock(F check) {
        // One DAG serves all blocks and is emptied before each build, so `check` has to copy what
        // it wants to keep before it returns.
        dag_ = scmInitDAGInfoIPS_exc(info(), 1);
        ASSERT_NE(dag_, nullptr);
        dag_->scheduleMode = 1;
        forEachCodeBlock([&](uint32_t r, uint32_t b) {
            scmFreeAllOtherSchedulerMemoryOfThisBlockIPS_exc(r, b, dag_, 0);
            // This assertion leaves only the lambda: a block whose build fails is not handed to
            // `check`, while the walk goes on to the next block.
            ASSERT_EQ(scmBuildDagIPS_exc(r, b, dag_), SCM_STATUS_SUCCESS);
            check(r, b);
        });
    }
};

// The random program is analysed first and bundled afterwards, so the tables know nothing of the
// bundles and the builder has to deal with them itself.
TEST_P(RandomIpsDagTest, EveryPairOfNodesThatMustKeepItsOrderIsJoinedByAPath) {
    const uint32_t seed = GetParam();
    ASSERT_NO_FATAL_FAILURE(analyseRandomProgram(seed, 10));
    // Pairs of neighbours of a block become bundles.
    for (uint32_t r = 0; r < info()->routineCount; ++r) {
        // Steps over two instructions at a time, so the pairs do not overlap and no instruction
        // ends up in two bundles.
        for (MIR_INST_EXC* p = program()->routines[r].firstMir; p != nullptr && p->nextInst != nullptr;
             p = p->nextInst->nextInst) {
            const bool flow = ((p->opcodeWord | p->nextInst->opcodeWord) & EU_ATTR_BRANCH) != 0;
            // Takes about a third of the pairs, a different third as the seed changes: with seed 1
            // those whose first member has pool index 2, 5, 8 and so on. Pairs with a branch, or
            // that cross a block or routine, are left alone.
            if ((seed + p->poolIndex) % 3 == 0 && !flow && p->blockNo == p->nextInst->blockNo &&
                p->routineNo == p->nextInst->routineNo) {
                scmSetMirFlag(p, SCM_MIRF_BUNDLE, true);
                p->partner = p->nextInst;
            }
        }
    }
    uint32_t edges = 0;
    buildEveryBlock([&](uint32_t r, uint32_t b) {
        EXPECT_EQ(kqgtest::dagFaults(dag_) + kqgtest::groupNodeFaults(dag_), "") << "routine " << r << " block " << b;
        for (uint32_t n = 0; n < dag_->nodeCount; ++n) {
            for (const DAG_EDGE_EXC_tag* e = dag_->nodes[n].succEdges; e != nullptr; e = e->nextSucc) {
                ++edges;
            }
        }
    });
    // Guards against passing on programs whose graphs have no edges at all.
    EXPECT_GT(edges, 0u);
}

// Conflict records as (from node, from slot, to node, to slot, kind, latency, type), in
// the order they were recorded.
template <typename Conflict>
std::vector<std::vector<uint32_t>> conflictsAsList(const Conflict* pConflicts, uint32_t count) {
    // Serves the conflicts of a node and those kept behind the edges alike, since both record
    // types use these field names.
    std::vector<std::vector<uint32_t>> list;
    for (uint32_t i = 0; i < count; ++i) {
        const Conflict& c = pConflicts[i];
        list.push_back({c.fromNode, c.fromSlot, c.toNode, c.toSlot, c.kind, c.latency, c.regType});
    }
    return list;
}

// The conflicts of a node.
std::vector<std::vector<uint32_t>> conflictList(const DAG_tag* pDag) {
    // After a build this list holds what was recorded for the node built last, which the next test
    // relies on.
    return conflictsAsList(pDag->conflicts, pDag->conflictCount);
}

// Asked again once the build is over, when the nodes are scanned for the instructions placed
// before, each member of a block's last node gives the very conflicts, in the same order,
// that the build recorded for it.
TEST_P(RandomIpsDagTest, TheLastNodeGivesTheSameConflictsAskedAgainAfterTheBuild) {
    ASSERT_NO_FATAL_FAILURE(analyseRandomProgram(GetParam(), 10));
    uint32_t conflicts = 0;
    buildEveryBlock([&](uint32_t r, uint32_t b) {
        ASSERT_GT(dag_->nodeCount, 0u);
        const uint32_t last = dag_->nodeCount - 1;
        // Copied before the count is cleared, because asking again writes into the same list.
        const std::vector<std::vector<uint32_t>> built = conflictList(dag_);
        dag_->conflictCount = 0;
        // The members are asked in slot order, as the order of the records is compared too. Each
        // one starts with a pass of its own, which is an output the test does not look at.
        for (uint32_t s = 0; s < dag_->nodes[last].instCount; ++s) {
            uint32_t pass = 0;
            MIR_INST_EXC* pInst = dag_->nodes[last].insts[s];
            const int status = scmBuildConflictForInstructionIPS_exc(r, b, dag_, pInst, 0, 0, last, s, &pass);
            ASSERT_EQ(status, SCM_STATUS_SUCCESS);
        }
        EXPECT_EQ(conflictList(dag_), built) << "routine " << r << " block " << b;
        conflicts += static_cast<uint32_t>(built.size());
    });
    EXPECT_GT(conflicts, 0u);
}

// The conflicts behind the edges.
std::vector<std::vector<uint32_t>> edgeConflictList(const DAG_tag* pDag) {
    return conflictsAsList(pDag->edgeConflicts, pDag->edgeConflictCount);
}

// With the tables indexed once for a run over the blocks, every block's DAG holds the very
// conflicts, in the same order, that its build gives when it walks the tables.
TEST_P(RandomIpsDagTest, TablesIndexedForTheRunGiveTheConflictsTheirWalksGive) {
    ASSERT_NO_FATAL_FAILURE(analyseRandomProgram(GetParam(), 60));
    // A size of 60 instead of 10 is meant to give enough general-class definitions to reach this
    // threshold. If a program fell short, the test fails here rather than compare without saying
    // so.
    ASSERT_GE(program()->defs[SCM_CLASS_GENERAL].count, ReaderUsages::kGatheredDefinitions);
    std::vector<std::vector<std::vector<uint32_t>>> walked;
    // These builds have to run before the index exists, as they supply the lists that the indexed
    // builds are compared with.
    buildEveryBlock([&](uint32_t, uint32_t) { walked.push_back(edgeConflictList(dag_)); });
    // Stays in force until the end of the test, so one index serves all the builds below.
    IpsPassTablesScope tables(dag_);
    std::size_t block = 0;
    forEachCodeBlock([&](uint32_t r, uint32_t b) {
        scmFreeAllOtherSchedulerMemoryOfThisBlockIPS_exc(r, b, dag_, 0);
        ASSERT_EQ(scmBuildDagIPS_exc(r, b, dag_), SCM_STATUS_SUCCESS);
        // The lists are matched by position, which relies on forEachCodeBlock visiting the blocks
        // in the same order both times. The check comes before the access so that an extra block
        // cannot read past the end.
        ASSERT_LT(block, walked.size());
        EXPECT_EQ(edgeConflictList(dag_), walked[block++]) << "routine " << r << " block " << b;
    });
    EXPECT_EQ(block, walked.size());
}

// The index of the tables gives every instruction its own definition of each register
// channel it names, as the walk over the register's definitions gives it: for each channel of
// its destination and of its sources, none when it writes the channel not.
TEST_P(RandomIpsDagTest, TablesIndexedForTheRunGiveEachInstructionItsOwnDefinitions) {
    ASSERT_NO_FATAL_FAILURE(analyseRandomProgram(GetParam(), 60));
    // Selects the register class before the index is made, so that active() below has tables to
    // return for it.
    scmSetRegisterAllocTypeDefUseOnly_exc(info(), SCM_CLASS_GENERAL);
    ASSERT_GE(program()->defs[SCM_CLASS_GENERAL].count, ReaderUsages::kGatheredDefinitions);
    dag_ = scmInitDAGInfoIPS_exc(info(), 1);
    ASSERT_NE(dag_, nullptr);
    IpsPassTablesScope tables(dag_);
    const IpsClassTables* pTables = dag_->passTables->active(info());
    ASSERT_NE(pTables, nullptr);
    uint32_t found = 0;
    forEachCodeBlock([&](uint32_t r, uint32_t b) {
        const BASIC_BLOCK& block = program()->routines[r].blocks[b];
        scmForEachInRange(block.firstMir, block.lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
            // The three sources are taken whether or not the operation uses them. That does no
            // harm, as a register that the instruction does not write should simply give no
            // definition from either side.
            const uint32_t regs[] = {pInst->dst.regNo, pInst->src[0].regNo, pInst->src[1].regNo, pInst->src[2].regNo};
            for (uint32_t reg : regs) {
                for (uint32_t c = 0; c < 4; ++c) {
                    const uint32_t channel = scmRegChannelOf(reg, c);
                    uint32_t def = 0;
                    // The return value says that the index can answer at all. An instruction that
                    // does not write the channel is still an answer, given as SCM_NONE in def.
                    ASSERT_TRUE(pTables->findDefinition(channel, pInst, &def));
                    // The walk over the register's definitions is the reference, and the two must
                    // agree on the definition's index, not just on whether there is one.
                    EXPECT_EQ(def, scmFindDefForInst_exc(info(), channel, pInst, 1))
                        << "routine " << r << " block " << b << " register " << channel;
                    found += def != SCM_NONE ? 1 : 0;
                }
            }
        });
    });
    // Agreement on SCM_NONE alone would prove little, so at least one real definition has to turn
    // up in the program.
    EXPECT_GT(found, 0u);
}

// The end of the range is excluded, so the seeds are 1 to 40, and each of the tests above runs
// once per seed.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomIpsDagTest, ::testing::Range(1u, 41u), kqgtest::seedName);

}  // namespace
}  // namespace ips_dag_builder_test
