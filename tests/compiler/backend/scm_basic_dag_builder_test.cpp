/*
 * Checks the dependency DAG built for one basic block: which nodes are joined, with what conflict
 * kind, register type and latency, and which DR passes, pass census and priority marks come with
 * it. A test emits instructions through the fixture, calls analyse() to make the dataflow tables,
 * then build() on a block, and reads the result from dag_ and the instructions' sched words. The
 * tables must exist before the build, which works from them. Expectations name nodes by number,
 * counted from 0 in block order. One parameterised suite runs a table of instruction pairs,
 * another runs random programs against a reference check.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/support/block_dag_fixture.h"
#include "compiler/support/dag_reference.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/random_mir.h"
#include "compiler/support/random_registers.h"
#include "compiler/support/seed_names.h"

namespace scm_basic_dag_builder_test {
namespace {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::pred;
using namespace kqgtest::regs;

// Turns a node's predecessor list into plain rows that compare with a literal, and reads the DR
// pass that a build leaves in an instruction, so both are meaningful only after build().
class DagBuilderTest : public kqgtest::BlockDagTest {
protected:
    // The edges into the node: (from node, kind, register type, latency).
    std::vector<std::vector<uint32_t>> predecessors(uint32_t node) {
        std::vector<std::vector<uint32_t>> edges;
        for (const DAG_EDGE_EXC_tag* e = dag_->nodes[node].predEdges; e != nullptr; e = e->nextPred) {
            edges.push_back({e->fromNode, e->kind, e->regType, e->latency});
        }
        // Rows sort by from node first, so an expectation does not depend on the order in which
        // the builder linked the edges.
        std::sort(edges.begin(), edges.end());
        return edges;
    }

    static uint32_t drPass(const MIR_INST_EXC* p) { return p->sched[SCM_SCHED_DR_PASS]; }
};

// A sample of the address register's first channel into four channels.
MIR_INST_EXC* sampled(MIR_INST_EXC* p) {
    p->sampleMask = 0xF;
    scmSetMirFlagField(p, SCM_MIRF_CHANNEL_MASK, 4, 0x1);
    return p;
}

TEST_F(DagBuilderTest, AnEmptyBlockHasNoNodesAndACensusOfOnePass) {
    op(EU_FMOV, gpr(r0), {imm(1)});
    analyse();
    BASIC_BLOCK& block = ir_->block(0, SCM_BLOCK_FIRST_REAL);
    // A stale count: the build has to overwrite it with 0 although it finds no instruction to work
    // on.
    block.drPassCount = 7;
    MIR_INST_EXC* pFirst = block.firstMir;
    MIR_INST_EXC* pLast = block.lastMir;
    // The block is emptied only after analyse(), which needs its instruction, and the saved ends
    // go back as soon as the build has returned.
    block.firstMir = block.lastMir = nullptr;
    ASSERT_EQ(build(), SCM_STATUS_SUCCESS);
    block.firstMir = pFirst;
    block.lastMir = pLast;
    EXPECT_EQ(dag_->nodeCount, 0u);
    EXPECT_EQ(dag_->rootCount, 0u);
    EXPECT_EQ(dag_->edgeCount, 0);
    EXPECT_EQ(block.drPassCount, 0u);
    // A pass count of 0 still means one census entry, for pass 0. The pointers are asserted first
    // because the next checks read through them.
    ASSERT_NE(dag_->passPlainNodes, nullptr);
    ASSERT_NE(dag_->passWaitingNodes, nullptr);
    EXPECT_EQ(dag_->passPlainNodes[0], 0);
    EXPECT_EQ(dag_->passWaitingNodes[0], 0);
}

TEST_F(DagBuilderTest, ReadsOfOtherBlocksAndOfThePseudoDefinitionMakeNoEdge) {
    op(EU_FMOV, gpr(r0), {imm(1)});
    op(EU_FMOV, gpr(r1), {imm(2)});
    op(EU_B, {kNullKind, 0}, {});
    ir_->newBlock();
    // First instruction of the second block, so node 0. Both its sources come from the block
    // before, and its predicate has no definition by an instruction, so it ends up as the root.
    MIR_INST_EXC* pAdd = op(EU_FADD, gpr(r2), {gpr(r0), gpr(r1)});
    predicate(pAdd, SCM_PRED_LIVE_LANES);  // defined only by the pseudo definition
    MIR_INST_EXC* pMul = op(EU_FMUL, gpr(r3), {gpr(r2), gpr(r0)});
    analyse();
    ASSERT_EQ(pAdd->blockNo, pMul->blockNo);
    ASSERT_EQ(build(pAdd->blockNo), SCM_STATUS_SUCCESS);
    ASSERT_EQ(dag_->nodeCount, 2u);
    EXPECT_TRUE(predecessors(0).empty());
    // Only r2 is defined inside the block, by node 0. The multiply's other source, r0, comes from
    // the first block and adds nothing, which leaves one edge and one pending predecessor.
    EXPECT_EQ(predecessors(1), (std::vector<std::vector<uint32_t>>{{0, SCM_CONFLICT_RAW, CONFLICT_REG_CRF, 7}}));
    EXPECT_EQ(dag_->rootCount, 1u);
    EXPECT_EQ(dag_->roots[0], 0u);
    EXPECT_EQ(dag_->nodes[1].pendingPreds, 1u);
}

TEST_F(DagBuilderTest, AConflictOfNoMoreLatencyThanOneCollectedMakesNoSecondEdge) {
    MIR_INST_EXC* pA = op(EU_FMOV, gpr(r0), {gpr(r1)});
    op(EU_FADD, gpr(r1), {gpr(r0), gpr(r0)});  // reads r0 from A (7), then rewrites what A read (0)
    analyse();
    ASSERT_EQ(build(pA->blockNo), SCM_STATUS_SUCCESS);
    // The read of r0 already holds the pair apart by 7, so the rewrite of r1, which asks for 0, is
    // covered by that edge and edgeCount stays at 1.
    EXPECT_EQ(predecessors(1), (std::vector<std::vector<uint32_t>>{{0, SCM_CONFLICT_RAW, CONFLICT_REG_CRF, 7}}));
    EXPECT_EQ(dag_->edgeCount, 1);
}

TEST_F(DagBuilderTest, AScalarSourceHidesNoChannelOfTheSameRegisterReadWhole) {
    MIR_INST_EXC* pFirst = op(EU_FMOV, gpr(r4), {imm(1)});
    // The last argument is a repeat count, so 2 means three lanes: this move writes channels 1 to
    // 3 of register 4, and the one before it writes channel 0.
    op(EU_FMOV, gpr(scmRegNo(4, 1)), {imm(2)}, 2);
    MIR_INST_EXC* pAdd = op(EU_FADD, gpr(r8), {gpr(r4), gpr(r4)}, 3);
    // Both sources name the same register but read different channels of it. Were the second taken
    // as covering the first, the edge from node 1 would be lost.
    pAdd->src[1].chanSel |= SCM_SRC_NO_REPLICATION;  // source 1 reads channel 0 only
    analyse();
    ASSERT_EQ(build(pFirst->blockNo), SCM_STATUS_SUCCESS);
    // Source 0 reads channels 1 to 3 too, which the second move wrote.
    EXPECT_EQ(predecessors(2), (std::vector<std::vector<uint32_t>>{{0, SCM_CONFLICT_RAW, CONFLICT_REG_CRF, 7},
                                                                    {1, SCM_CONFLICT_RAW, CONFLICT_REG_CRF, 7}}));
}

TEST_F(DagBuilderTest, ASampleReadByTheNextInstructionWaitsByDrPassNotCycles) {
    MIR_INST_EXC* pMove = op(EU_FMOV, gpr(r1), {imm(1)}, 3);
    MIR_INST_EXC* pSample = sampled(op(EU_SAMP, gpr(r4), {gpr(r1)}, 3));
    MIR_INST_EXC* pAdd = op(EU_FADD, gpr(r8), {gpr(r4), gpr(r4)});
    analyse();
    ASSERT_EQ(build(pMove->blockNo), SCM_STATUS_SUCCESS);
    // The edge from the sample carries latency 0, where the one from the move carries 7: the wait
    // for the sample shows in the DR pass of the reader instead.
    EXPECT_EQ(predecessors(2), (std::vector<std::vector<uint32_t>>{{1, SCM_CONFLICT_RAW, CONFLICT_REG_CRF, 0}}));
    EXPECT_EQ(predecessors(1), (std::vector<std::vector<uint32_t>>{{0, SCM_CONFLICT_RAW, CONFLICT_REG_CRF, 7}}));
    EXPECT_EQ(drPass(pMove), 0u);
    EXPECT_EQ(drPass(pSample), 1u);
    // The move is in pass 0 and the sample opens pass 1, so the add that reads the sample lands in
    // 0 + 1 = 1, the sample's own pass.
    EXPECT_EQ(drPass(pAdd), drPass(pMove) + 1);
    EXPECT_EQ(dag_->nodes[0].checkConsumer, 1);  // the sample reads the move's result
}

TEST_F(DagBuilderTest, EachSampleOnAChainOpensTheNextDrPassAndTheCensusCountsThem) {
    MIR_INST_EXC* pMove = op(EU_FMOV, gpr(r1), {imm(1)}, 3);
    MIR_INST_EXC* pChain[] = {
        sampled(op(EU_SAMP, gpr(r2), {gpr(r1)}, 3)),
        op(EU_FADD, gpr(r3), {gpr(r2), gpr(r2)}, 3),
        sampled(op(EU_SAMP, gpr(r4), {gpr(r3)}, 3)),
        op(EU_FADD, gpr(r8), {gpr(r4), gpr(r4)}, 3),
    };
    analyse();
    ASSERT_EQ(build(pMove->blockNo), SCM_STATUS_SUCCESS);
    std::vector<uint32_t> passes;
    for (MIR_INST_EXC* p : pChain) {
        passes.push_back(drPass(p));
    }
    // The move stays in pass 0. The first sample and its reader get pass 1, and the second sample,
    // which depends on that reader, gets pass 2 together with its own reader.
    EXPECT_EQ(passes, (std::vector<uint32_t>{1, 1, 2, 2}));
    EXPECT_EQ(ir_->block(0, pMove->blockNo).drPassCount, 2u);
    EXPECT_EQ(dag_->drPassCount, 2u);
    // A sample counts in the pass before its own, the pass it is issued in; the readers of
    // the samples wait for them, each in its own pass.
    EXPECT_TRUE(scmMirFlag(pChain[1], SCM_MIRF_CHECK_READ) && scmMirFlag(pChain[3], SCM_MIRF_CHECK_READ));
    // Two passes give three entries, 0 to 2. Plain nodes: the move and the first sample in pass 0,
    // the second sample in pass 1, none in pass 2. With one waiting add in each of passes 1 and 2,
    // the five nodes are all counted once.
    EXPECT_EQ(std::vector<int32_t>(dag_->passPlainNodes, dag_->passPlainNodes + 3), (std::vector<int32_t>{2, 1, 0}));
    EXPECT_EQ(std::vector<int32_t>(dag_->passWaitingNodes, dag_->passWaitingNodes + 3), (std::vector<int32_t>{0, 1, 1}));
}

TEST_F(DagBuilderTest, ALoadIssuesInTheDrPassOfItsReaderInTheBlockOnly) {
    MIR_INST_EXC* pMove = op(EU_FMOV, gpr(r1), {imm(1)}, 3);
    MIR_INST_EXC* pLoad = op(EU_CLD, gpr(r2), {imm(0)});
    MIR_INST_EXC* pSample = sampled(op(EU_SAMP, gpr(r4), {gpr(r1)}, 3));
    // Reads both the sample and the load. The sample puts it in pass 1, and that is what pulls the
    // load up from pass 0.
    MIR_INST_EXC* pAdd = op(EU_FADD, gpr(r8), {gpr(r4), gpr(r2)});
    MIR_INST_EXC* pOtherLoad = op(EU_CLD, gpr(r3), {imm(1)});
    op(EU_B, {kNullKind, 0}, {});
    ir_->newBlock();
    MIR_INST_EXC* pLater = op(EU_FADD, gpr(r0), {gpr(r3), gpr(r3)});
    analyse();
    ASSERT_NE(pLater->blockNo, pLoad->blockNo);
    pLater->sched[SCM_SCHED_DR_PASS] = 40;  // what a build of its own block may have left
    ASSERT_EQ(build(pMove->blockNo), SCM_STATUS_SUCCESS);
    (void)pSample;
    EXPECT_EQ(drPass(pAdd), 1u);
    EXPECT_EQ(drPass(pLoad), 1u);
    // The load's own pass, 0, is kept beside the raised one, and the flag tells that the two
    // differ.
    EXPECT_EQ(pLoad->sched[SCM_SCHED_SAVED_DR_PASS], 0u);
    EXPECT_EQ(pLoad->schedMore[SCM_SCHED_FLAGS] & SCM_SCHED_FLAG_DR_RAISED, SCM_SCHED_FLAG_DR_RAISED);
    // The reader of this load is in the other block. If its pass were taken without checking the
    // block, the 40 planted above would turn up here.
    EXPECT_EQ(drPass(pOtherLoad), 0u);
    EXPECT_EQ(pOtherLoad->schedMore[SCM_SCHED_FLAGS] & SCM_SCHED_FLAG_DR_RAISED, 0u);
}

TEST_F(DagBuilderTest, WritesAndReadsTheTablesDoNotKnowStillOrderTheBlock) {
    MIR_INST_EXC* pFirst = op(EU_FMOV, gpr(r0), {imm(1)});
    MIR_INST_EXC* pReader = op(EU_FADD, gpr(r1), {gpr(r0), gpr(r0)});
    MIR_INST_EXC* pPredicated = op(EU_FMOV, gpr(r2), {imm(2)});
    predicate(pPredicated, p0);  // p0 has no definition that reaches here
    MIR_INST_EXC* pCompare = op(EU_FCMP, pred(p0), {gpr(r1), gpr(r1)});
    analyse();
    // A writer of r0 inserted before the reader after the tables were made.
    MIR_INST_EXC* pInserted = pReader;
    // pInserted goes in as the place to insert before and comes back as the new instruction, so
    // pReader still points to the old one.
    ASSERT_EQ(scmInsertMirInstAutoUpdate_exc(&pInserted, info(), nullptr, 1), SCM_STATUS_SUCCESS);
    // Filled in by hand as a copy of the first move. No analyse() follows, so the builder must see
    // this write of r0 in the instruction itself.
    pInserted->opcodeWord = EU_FMOV;
    pInserted->dst = pFirst->dst;
    pInserted->src[0] = pFirst->src[0];
    ASSERT_EQ(build(pFirst->blockNo), SCM_STATUS_SUCCESS);
    ASSERT_EQ(dag_->nodeCount, 5u);
    ASSERT_EQ(dag_->nodes[1].insts[0], pInserted);
    ASSERT_EQ(dag_->nodes[4].insts[0], pCompare);
    // The inserted move rewrites the first one's r0 and feeds the reader.
    EXPECT_EQ(predecessors(1), (std::vector<std::vector<uint32_t>>{{0, SCM_CONFLICT_WAW, CONFLICT_REG_CRF, 0}}));
    // Both writers of r0 stay ahead of the reader: node 0 is the definition known when the tables
    // were made, node 1 the one put in between afterwards.
    EXPECT_EQ(predecessors(2), (std::vector<std::vector<uint32_t>>{{0, SCM_CONFLICT_RAW, CONFLICT_REG_CRF, 7},
                                                                   {1, SCM_CONFLICT_RAW, CONFLICT_REG_CRF, 7}}));
    // The compare rewrites the predicate the move before it ran under.
    bool afterPredicatedMove = false;
    // The compare also reads r1, so its edges are not compared as a whole. Only the one from node
    // 3, the predicated move, is looked for.
    for (const std::vector<uint32_t>& e : predecessors(4)) {
        afterPredicatedMove = afterPredicatedMove || (e[0] == 3 && e[1] == SCM_CONFLICT_WAR && e[2] == CONFLICT_REG_PRED);
    }
    EXPECT_TRUE(afterPredicatedMove);
    EXPECT_EQ(kqgtest::dagFaults(dag_), "");
}

// One set of options and the marks expected under it, with one entry of marked for each node in
// block order.
struct PriorityCase {
    const char* what;
    SCHEDULER_OPTIONS_EXC options;
    std::vector<bool> marked;  // input reader, output writer, neither
};

TEST_F(DagBuilderTest, ThePriorityMarkFollowsTheSchedulerOptions) {
    constexpr uint32_t kInput = 0xC6000;
    constexpr uint32_t kOutput = 0xC7000;
    // Writing an input register does not make an instruction an input reader, so this node counts
    // among the others.
    op(EU_FMOV, gpr(kInput), {imm(1)});
    op(EU_FMOV, gpr(r0), {gpr(kInput)});
    op(EU_FMOV, gpr(kOutput), {imm(2)});
    op(EU_FMOV, gpr(r1), {imm(3)});
    analyse();
    // The first option concerns readers of inputs, the second writers of outputs. In either, 0
    // marks nothing, 1 marks that group and 2 marks the nodes outside it: {2, 0, 0} marks nodes 0,
    // 2 and 3 and leaves out node 1, which reads the input.
    const PriorityCase cases[] = {
        {"all options 0", {0, 0, 0}, {false, false, false, false}},
        {"input readers", {1, 0, 0}, {false, true, false, false}},
        {"the others than input readers", {2, 0, 0}, {true, false, true, true}},
        {"output writers", {0, 1, 0}, {false, false, true, false}},
        {"the others than output writers", {0, 2, 0}, {true, true, false, true}},
    };
    for (const PriorityCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the options change from case to case. The analysis is done once, so the marks have
        // to follow the options as they stand at each build.
        program()->schedulerOptions = c.options;
        ASSERT_EQ(build(), SCM_STATUS_SUCCESS);
        ASSERT_EQ(dag_->nodeCount, c.marked.size());
        for (uint32_t n = 0; n < dag_->nodeCount; ++n) {
            EXPECT_EQ((dag_->nodes[n].state & SCM_DAG_NODE_PRIORITY) != 0, c.marked[n]) << "node " << n;
        }
    }
}

// A pair of instructions and the edge expected between them. The instructions are given as
// functions of the fixture because the table is made before there is a program to emit into.
struct OrderCase {
    const char* what;
    std::function<MIR_INST_EXC*(DagBuilderTest&)> earlier;
    std::function<MIR_INST_EXC*(DagBuilderTest&)> later;
    std::vector<uint32_t> edge;  // kind, register type; empty: none
};

class OrderingTest : public DagBuilderTest, public ::testing::WithParamInterface<OrderCase> {
public:
    // Public so that the functions made by word() can call it. The slot is always written, so two
    // memory operations that give none share slot 0.
    MIR_INST_EXC* make(uint32_t word, uint32_t slot = 0) {
        MIR_INST_EXC* p = bare(word);
        scmSetMirFlagField(p, SCM_MIRF_UAV_SLOT, 4, slot);
        return p;
    }
};

TEST_P(OrderingTest, TheLaterInstructionWaitsForTheEarlierOneWhenItMust) {
    const OrderCase& c = GetParam();
    MIR_INST_EXC* pEarlier = c.earlier(*this);
    // Takes node number 1, which makes the later instruction node 2 and keeps the pair from being
    // direct neighbours.
    make(EU_FMOV);  // anything between
    MIR_INST_EXC* pLater = c.later(*this);
    analyse();
    ASSERT_EQ(pEarlier->blockNo, pLater->blockNo);
    ASSERT_EQ(build(pEarlier->blockNo), SCM_STATUS_SUCCESS);
    std::vector<uint32_t> edge;
    // Edges from the move in between are passed over, and the latency is left out of the
    // comparison. With no edge from node 0 the vector stays empty, which is how the table writes
    // "none".
    for (const std::vector<uint32_t>& e : predecessors(2)) {
        if (e[0] == 0) {
            edge = {e[1], e[2]};
        }
    }
    EXPECT_EQ(edge, c.edge);
}

// The downcast holds only because the table is used by OrderingTest alone; these functions must
// not be given another DagBuilderTest.
auto word(uint32_t w, uint32_t slot = 0) {
    return [w, slot](DagBuilderTest& t) { return static_cast<OrderingTest&>(t).make(w, slot); };
}

// Scratch accesses get a kind that follows read and write, while barriers and slot memory use WAW
// even where the later one is a load. Carry conflicts share the ORDER register type with barriers
// but keep RAW and WAR apart.
const OrderCase kOrderCases[] = {
    {"store after store", word(EU_ITMS), word(EU_ITMS), {SCM_CONFLICT_WAW, CONFLICT_REG_ITM}},
    {"scratch load after store", word(EU_ITMS), word(EU_ITML), {SCM_CONFLICT_RAW, CONFLICT_REG_ITM}},
    {"store after scratch load", word(EU_ITML), word(EU_ITMS), {SCM_CONFLICT_WAR, CONFLICT_REG_ITM}},
    {"memory after a barrier", word(EU_SYNC), word(EU_LDT), {SCM_CONFLICT_WAW, CONFLICT_REG_ORDER}},
    {"a barrier after memory", word(EU_STT), word(EU_GM_SYNC), {SCM_CONFLICT_WAW, CONFLICT_REG_ORDER}},
    {"memory of one slot", word(EU_STT, 3), word(EU_LDT, 3), {SCM_CONFLICT_WAW, CONFLICT_REG_ORDER}},
    {"memory of two slots", word(EU_STT, 3), word(EU_LDT, 4), {}},
    {"shared memory after a barrier", word(EU_SYNC), word(EU_SM_EX), {SCM_CONFLICT_WAW, CONFLICT_REG_ORDER}},
    {"emit after emit", word(EU_EMIT), word(EU_EMITCLR), {SCM_CONFLICT_WAW, CONFLICT_REG_ORDER}},
    {"transcendentals", word(EU_RCP), word(EU_SIN), {SCM_CONFLICT_WEAK, CONFLICT_REG_TRANSCENDENTAL}},
    {"a transcendental after other arithmetic", word(EU_FADD), word(EU_SIN), {}},
    {"a jump after anything", word(EU_FADD), word(EU_JUMP), {SCM_CONFLICT_WAW, CONFLICT_REG_ORDER}},
    {"a carry reader after its writer", word(EU_IADD | 0x8000000), word(EU_IADDC),
     {SCM_CONFLICT_RAW, CONFLICT_REG_ORDER}},
    {"a carry writer after a reader", word(EU_IADDC), word(EU_IADD | 0x8000000),
     {SCM_CONFLICT_WAR, CONFLICT_REG_ORDER}},
};

INSTANTIATE_TEST_SUITE_P(Orders, OrderingTest, ::testing::ValuesIn(kOrderCases), kqgtest::nameOfWhat<OrderCase>);

TEST_F(DagBuilderTest, ASampleExtensionStaysRightBehindItsSample) {
    MIR_INST_EXC* pMove = op(EU_FMOV, gpr(r1), {imm(1)}, 3);
    sampled(op(EU_SAMP, gpr(r4), {gpr(r1)}, 3));
    bare(EU_SAMP_EX);
    analyse();
    ASSERT_EQ(build(pMove->blockNo), SCM_STATUS_SUCCESS);
    // The extension is emitted without operands, so no register ties it to the sample. The
    // ordering edge from node 1 does, with latency 0, and the move gets no edge to it.
    EXPECT_EQ(predecessors(2), (std::vector<std::vector<uint32_t>>{{1, SCM_CONFLICT_WAR, CONFLICT_REG_ORDER, 0}}));
}

// The builder against the pairs the instructions' registers and operations tie, over
// random programs of every shape (vectors, predicates, condition codes, samples, branches).
class RandomDagTest : public DagBuilderTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    // Calls the DataflowTablesTest set-up by name and then makes its own program, with two
    // routines.
    void SetUp() override {
        DataflowTablesTest::SetUp();
        ir_ = std::make_unique<IrProgram>(info(), 2);
    }
};

TEST_P(RandomDagTest, EveryPairThatMustKeepItsOrderIsJoinedByAPath) {
    // A fatal failure inside a helper returns only from that helper, so the wrapper is needed to
    // stop the test here as well.
    ASSERT_NO_FATAL_FAILURE(analyseRandomProgram(GetParam(), 10));
    // Allocated once and used for each block in turn, so a build must not depend on what the block
    // before left in the DAG.
    ASSERT_EQ(scmAllocateDag_exc(info()), SCM_STATUS_SUCCESS);
    dag_ = program()->dag;
    uint32_t edges = 0;
    // The assertion inside returns from the lambda only, so a failed build of one block does not
    // keep the others from being checked.
    forEachCodeBlock([&](uint32_t r, uint32_t b) {
        ASSERT_EQ(scmBuildDag_exc(r, b, dag_), SCM_STATUS_SUCCESS);
        EXPECT_EQ(kqgtest::dagFaults(dag_), "") << "routine " << r << " block " << b;
        edges += static_cast<uint32_t>(dag_->edgeCount);
    });
    // Keeps the test from passing on a program whose blocks gave the builder nothing to join.
    EXPECT_GT(edges, 0u);
}

// The upper end is exclusive: seeds 1 to 40.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomDagTest, ::testing::Range(1u, 41u), kqgtest::seedName);

}  // namespace
}  // namespace scm_basic_dag_builder_test
