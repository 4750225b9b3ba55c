#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/compiler_fixture.h"

namespace ips_dr_passes_test {
namespace {

// One instruction of a hand-built node: its word, DR pass, repeat count and destination kind.
struct Inst {
    uint32_t word;
    uint32_t drPass;
    uint32_t repeatNo = 0;
    uint32_t dstKind = SCM_KIND_GENERAL;
};

// A conflict behind an edge: from (node, slot) to (node, slot), of a kind.
struct Conflict {
    uint32_t fromNode;
    uint32_t fromSlot;
    uint32_t toNode;
    uint32_t toSlot;
    uint32_t kind = SCM_CONFLICT_RAW;
};

// The IPS DAG of the program record with nodes and edges put in by hand.
class HandBuiltDagTest : public kqgtest::CompilerTest {
protected:
    void SetUp() override {
        makeProgram();
        dag_ = scmInitDAGInfoIPS_exc(info(), 1);
        ASSERT_NE(dag_, nullptr);
    }

    void TearDown() override {
        scmDeallocateDagIPS_exc(dag_);
        CompilerTest::TearDown();
    }

    // A node of the instructions; its index.
    uint32_t node(const std::vector<Inst>& insts) {
        const uint32_t n = dag_->nodeCount;
        DAG_NODE_EXC_tag& record = dag_->nodes[n];
        record = {};
        record.state = SCM_DAG_NODE_VALID;
        for (const Inst& spec : insts) {
            MIR_INST_EXC& inst = insts_.emplace_back();
            inst.opcodeWord = spec.word;
            inst.repeatNo = spec.repeatNo;
            inst.dst.regKind = spec.dstKind;
            inst.sched[SCM_SCHED_DR_PASS] = spec.drPass;
            inst.sched[SCM_SCHED_DAG_NODE_NO] = n;
            inst.sched[SCM_SCHED_DAG_NODE_SLOT] = record.instCount;
            record.insts[record.instCount++] = &inst;
        }
        EXPECT_EQ(scmAddOneItemToDagSetIPS_exc(dag_, SCM_DAG_POOL_NODES), SCM_STATUS_SUCCESS);
        return n;
    }

    // One edge between the first two nodes named, with the conflicts as its list (the
    // first pushed last, so the list reads in the order given), or with no list.
    void edge(const std::vector<Conflict>& conflicts, bool withList = true) {
        auto* pEdge = static_cast<DAG_EDGE_EXC_tag*>(scmAllocateFromLookasideList_exc(info(), &dag_->edgePool));
        ASSERT_NE(pEdge, nullptr);
        *pEdge = {};
        const Conflict& first = conflicts.front();
        pEdge->fromNode = first.fromNode;
        pEdge->fromSlot = first.fromSlot;
        pEdge->toNode = first.toNode;
        pEdge->toSlot = first.toSlot;
        pEdge->kind = first.kind;
        pEdge->firstConflict = SCM_NONE;
        for (size_t i = conflicts.size(); withList && i-- > 0;) {
            const Conflict& c = conflicts[i];
            dag_->edgeConflicts[dag_->edgeConflictCount] = {c.fromNode, c.fromSlot, c.toNode, c.toSlot, 0, c.kind,
                                                            CONFLICT_REG_CRF, pEdge->firstConflict};
            pEdge->firstConflict = dag_->edgeConflictCount++;
        }
        pEdge->nextSucc = dag_->nodes[first.fromNode].succEdges;
        dag_->nodes[first.fromNode].succEdges = pEdge;
        pEdge->nextPred = dag_->nodes[first.toNode].predEdges;
        dag_->nodes[first.toNode].predEdges = pEdge;
    }

    std::vector<uint32_t> drOut() {
        EXPECT_EQ(scmCalcDROut_exc(dag_, info()), SCM_STATUS_SUCCESS);
        if (dag_->drOut == nullptr) {
            return {};
        }
        return std::vector<uint32_t>(dag_->drOut, dag_->drOut + dag_->drPassCount);
    }

    MIR_INST_EXC* inst(uint32_t n, uint32_t slot) { return dag_->nodes[n].insts[slot]; }

    DAG_tag* dag_ = nullptr;
    std::deque<MIR_INST_EXC> insts_;
};

constexpr uint32_t kLdt = 0x80811810;  // a memory load: a check
constexpr uint32_t kSample = EU_SAMP;

// ---- the node's DR summary ------------------------------------------------------------------

using NodeSummaryTest = HandBuiltDagTest;

TEST_F(NodeSummaryTest, ACheckNodeIsLevelledToItsLatestIssuePassAndReportsWhatItHolds) {
    const uint32_t n = node({{EU_FADD, 1}, {kSample, 3}, {EU_FMUL, 0}});
    scmSetMirFlag(inst(n, 0), SCM_MIRF_CHECK_READ, true);
    scmSetMirFlag(inst(n, 2), SCM_MIRF_ALPHA_CALC, true);
    dag_->nodes[n].drFlags =
        SCM_NODE_DR_PATH_ENDS_IN_CHECK | SCM_NODE_DR_FEEDS_CHECK | SCM_NODE_DR_SELECTION | SCM_NODE_DR_FLOW;
    uint32_t passOut = 99;
    scmUpdateWholeNodeInfoIPS_exc(dag_, n, 1, 1, &passOut);
    // The sample issues in pass 2 (its result is usable in 3): everything issues there.
    EXPECT_EQ(inst(n, 0)->sched[SCM_SCHED_DR_PASS], 2u);
    EXPECT_EQ(inst(n, 1)->sched[SCM_SCHED_DR_PASS], 3u);
    EXPECT_EQ(inst(n, 2)->sched[SCM_SCHED_DR_PASS], 2u);
    EXPECT_EQ(dag_->nodes[n].drPassOut, 3u);
    EXPECT_EQ(passOut, 3u);
    // The path bits stay; the flow bit goes, nothing of the node changes the flow.
    EXPECT_EQ(dag_->nodes[n].drFlags, SCM_NODE_DR_WAITS | SCM_NODE_DR_HOLDS_CHECK | SCM_NODE_DR_SAMPLE |
                                          SCM_NODE_DR_ALPHA | SCM_NODE_DR_PATH_ENDS_IN_CHECK | SCM_NODE_DR_FEEDS_CHECK |
                                          SCM_NODE_DR_SELECTION);
}

TEST_F(NodeSummaryTest, WithoutSetPassOnlyTheFlagsChangeAndWithoutSetWaitTheWaitBitStays) {
    const uint32_t n = node({{EU_FADD, 2}, {EU_B, 1}});
    scmSetMirFlag(inst(n, 0), SCM_MIRF_CHECK_READ, true);
    dag_->nodes[n].drPassOut = 7;
    uint32_t passOut = 99;
    scmUpdateWholeNodeInfoIPS_exc(dag_, n, 0, 0, &passOut);
    EXPECT_EQ(dag_->nodes[n].drFlags, SCM_NODE_DR_FLOW);
    EXPECT_EQ(inst(n, 0)->sched[SCM_SCHED_DR_PASS], 2u);
    EXPECT_EQ(inst(n, 1)->sched[SCM_SCHED_DR_PASS], 1u);
    EXPECT_EQ(dag_->nodes[n].drPassOut, 7u);
    EXPECT_EQ(passOut, 99u);
    // The wait bit follows the instructions only when asked, both ways.
    scmUpdateWholeNodeInfoIPS_exc(dag_, n, 0, 1, nullptr);
    EXPECT_EQ(dag_->nodes[n].drFlags, SCM_NODE_DR_WAITS | SCM_NODE_DR_FLOW);
    scmSetMirFlag(inst(n, 0), SCM_MIRF_CHECK_READ, false);
    scmUpdateWholeNodeInfoIPS_exc(dag_, n, 0, 0, nullptr);
    EXPECT_EQ(dag_->nodes[n].drFlags, SCM_NODE_DR_WAITS | SCM_NODE_DR_FLOW);
    scmUpdateWholeNodeInfoIPS_exc(dag_, n, 1, 1, &passOut);
    EXPECT_EQ(dag_->nodes[n].drFlags, SCM_NODE_DR_FLOW);
    EXPECT_EQ(passOut, 2u);  // no check: the node's result is there in its issue pass
    EXPECT_EQ(inst(n, 1)->sched[SCM_SCHED_DR_PASS], 2u);
}

TEST_F(NodeSummaryTest, SampExIsASampleButNoCheckAndABranchingCheckIsNoFlowNode) {
    const uint32_t n = node({{EU_SAMP_EX, 1}});
    scmUpdateWholeNodeInfoIPS_exc(dag_, n, 1, 1, nullptr);
    EXPECT_EQ(dag_->nodes[n].drFlags, SCM_NODE_DR_SAMPLE);
    EXPECT_EQ(dag_->nodes[n].drPassOut, 1u);
    const uint32_t m = node({{kLdt | EU_ATTR_BRANCH, 1}});
    scmUpdateWholeNodeInfoIPS_exc(dag_, m, 1, 1, nullptr);
    EXPECT_EQ(dag_->nodes[m].drFlags, SCM_NODE_DR_HOLDS_CHECK);
}

// ---- DR-out values ----------------------------------------------------------------------------

using DrOutTest = HandBuiltDagTest;

TEST_F(DrOutTest, ABlockWithoutDrPassesHasNoDrOut) {
    const uint32_t a = node({{EU_FMOV, 0, 3}});
    const uint32_t b = node({{EU_FADD, 0}});
    edge({{a, 0, b, 0}});
    dag_->drPassCount = 0;
    EXPECT_TRUE(drOut().empty());
    EXPECT_EQ(dag_->drOut, nullptr);
}

TEST_F(DrOutTest, ANodeWhoseConsumersAllLieInItsOwnPassAddsNothing) {
    const uint32_t a = node({{EU_FMOV, 1, 3}});
    const uint32_t b = node({{EU_FADD, 1, 3}});
    const uint32_t c = node({{EU_FMUL, 1, 1}});
    edge({{a, 0, b, 0}});
    edge({{a, 0, c, 0}});
    dag_->drPassCount = 2;
    EXPECT_EQ(drOut(), (std::vector<uint32_t>{0, 0}));
}

// A producer of four channels in pass 0 and its readers: the channels it keeps live up to
// each reader's pass, at most the reader's own width.
struct DrOutCase {
    const char* name;
    std::vector<std::vector<Inst>> nodes;  // node 0 is the producer
    std::vector<std::vector<Conflict>> edges;
    uint32_t passCount;
    std::vector<uint32_t> expected;
};

class DrOutTableTest : public HandBuiltDagTest, public ::testing::WithParamInterface<DrOutCase> {};

TEST_P(DrOutTableTest, TheChannelsLiveAcrossEachPassBoundary) {
    const DrOutCase& c = GetParam();
    for (const auto& insts : c.nodes) {
        node(insts);
    }
    for (const auto& conflicts : c.edges) {
        edge(conflicts);
    }
    dag_->drPassCount = c.passCount;
    EXPECT_EQ(drOut(), c.expected);
}

const DrOutCase kDrOutCases[] = {
    {"OneReaderTwoPassesLater", {{{EU_FMOV, 0, 3}}, {{EU_FADD, 2, 1}}}, {{{0, 0, 1, 0}}}, 3, {2, 2, 0}},
    {"ANarrowProducerKeepsOnlyItsOwnChannels", {{{EU_FMOV, 0, 0}}, {{EU_FADD, 1, 3}}}, {{{0, 0, 1, 0}}}, 1, {1}},
    // The edge list is newest first: the reader of pass 1 is met first, then the one of pass 3.
    {"AWideEarlyReaderAndANarrowLateOne",
     {{{EU_FMOV, 0, 3}}, {{EU_FADD, 3, 0}}, {{EU_FADD, 1, 3}}},
     {{{0, 0, 1, 0}}, {{0, 0, 2, 0}}},
     3,
     {4, 1, 1}},
    // Met after a later reader, an earlier one is passed over, however wide.
    {"AnEarlierReaderMetLaterIsPassedOver",
     {{{EU_FMOV, 0, 3}}, {{EU_FADD, 1, 3}}, {{EU_FADD, 3, 0}}},
     {{{0, 0, 1, 0}}, {{0, 0, 2, 0}}},
     3,
     {1, 1, 1}},
    {"OnlyReadAfterWriteCounts", {{{EU_FMOV, 0, 3}}, {{EU_FADD, 2, 3}}}, {{{0, 0, 1, 0, SCM_CONFLICT_WAR}}}, 2, {0, 0}},
    {"ACheckReaderCountsNothing", {{{EU_FMOV, 0, 3}}, {{kSample, 2, 3}}}, {{{0, 0, 1, 0}}}, 2, {0, 0}},
    {"ASampExReaderCountsNothing", {{{EU_FMOV, 0, 3}}, {{EU_SAMP_EX, 2, 3}}}, {{{0, 0, 1, 0}}}, 2, {0, 0}},
    {"ANodeStartingWithACheckAddsNothing",
     {{{kLdt, 1, 3}, {EU_FMOV, 0, 3}}, {{EU_FADD, 2, 3}}},
     {{{0, 1, 1, 0}}},
     2,
     {0, 0}},
    {"APredicateProducerAddsNothing",
     {{{EU_FCMP, 0, 0, SCM_KIND_PREDICATE}}, {{EU_FADD, 2, 3}}},
     {{{0, 0, 1, 0}}},
     2,
     {0, 0}},
    // The members of a node add their channels; each conflict of the list is one reader.
    {"ATwoMemberProducerAndTwoReadersBehindOneEdge",
     {{{EU_FMOV, 1, 1}, {EU_FMOV, 1, 0}}, {{EU_FADD, 2, 3}, {EU_FADD, 4, 1}}},
     {{{0, 0, 1, 0}, {0, 1, 1, 1}}},
     4,
     {0, 3, 2, 2}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DrOutTableTest, ::testing::ValuesIn(kDrOutCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DrOutTest, AnEdgeWithoutAConflictListCountsAsItsOwnConflictAndProducersAddUp) {
    const uint32_t a = node({{EU_FMOV, 0, 3}});
    const uint32_t b = node({{EU_FMOV, 0, 1}});
    const uint32_t c = node({{EU_FADD, 2, 3}});
    edge({{a, 0, c, 0}}, false);
    edge({{b, 0, c, 0}}, false);
    dag_->drPassCount = 2;
    EXPECT_EQ(drOut(), (std::vector<uint32_t>{6, 6}));
    // Computed again, the old values are replaced, not added to.
    EXPECT_EQ(drOut(), (std::vector<uint32_t>{6, 6}));
}

TEST_F(DrOutTest, OutOfMemoryLeavesNoDrOut) {
    const uint32_t a = node({{EU_FMOV, 0, 3}});
    const uint32_t b = node({{EU_FADD, 2, 3}});
    edge({{a, 0, b, 0}});
    dag_->drPassCount = 2;
    for (uint32_t failing = 1; failing <= 2; ++failing) {
        allocator_.failAt(failing);
        EXPECT_EQ(scmCalcDROut_exc(dag_, info()), SCM_STATUS_OUT_OF_MEMORY) << failing;
        EXPECT_EQ(dag_->drOut, nullptr);
        allocator_.failAt(0);
    }
}

}  // namespace
}  // namespace ips_dr_passes_test
