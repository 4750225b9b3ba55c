/*
 * Checks how instructions of a block are picked, issued, stalled and taken back, first on small
 * hand-made DAGs and then through the driver entry point on built programs. The hand-made cases
 * follow one path: add nodes, add edges, prepare the DAG, then schedule the whole block or call
 * single steps such as listing, selection and undo. The fixture's DAG is the state shared by these
 * steps, and results are read back from it and from the schedule words of the instructions. The
 * driver cases start without a fixture DAG and look at the instruction list, the recorded cycles
 * and the allocator. Random programs are compared with inputs captured before scheduling, because
 * scheduling rewrites the order.
 */
#include "compiler/backend/ips_block_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compiler/backend/ips_dr_passes.h"
#include "compiler/backend/ips_live_registers.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/routine_access.h"
#include "compiler/support/block_dag_fixture.h"
#include "compiler/support/counting_allocator.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/hand_dag_fixture.h"
#include "compiler/support/ips_schedule_properties.h"
#include "compiler/support/seed_names.h"
#include "compiler/support/watchdog.h"

namespace ips_block_scheduler_test {
namespace {

using kqgtest::gpr;
using kqgtest::imm;
using namespace kqgtest::regs;

// The hand-made DAGs are prepared, scheduled and undone in this one block of routine 0.
constexpr uint32_t kBlock = SCM_BLOCK_FIRST_REAL;

// A hand-made DAG over one block, prepared and scheduled as the pass driver does it.
class BlockSchedulerTest : public kqgtest::HandDagTest {
protected:
    // A node of one instruction whose DR bits say what it holds.
    uint32_t add(uint32_t word) {
        const uint32_t n = node({word});
        // The node's DR information is derived from its instruction as it stands now. A test that
        // later changes the check flag or the pass has to call this again, as the DR pass tests
        // below do.
        scmUpdateWholeNodeInfoIPS_exc(dag_, n, 0, 0, nullptr);
        return n;
    }

    // Call this after the last node and edge. Tests that want their own path lengths, ready cycles
    // or earlier schedule cycles write them afterwards, so that they are what selection reads.
    void prepare() {
        finish();
        ASSERT_EQ(scmPreprocessDAGIPS_exc(0, kBlock, dag_), SCM_STATUS_SUCCESS);
    }

    BASIC_BLOCK& block() { return *scmBlockAt(scmRoutineAt(info(), 0), kBlock); }

    // The nodes of the block's instructions, in list order.
    std::vector<uint32_t> order() {
        std::vector<uint32_t> nodes;
        // The walk ends at the block's last instruction and not at a null link, because the list
        // runs on through the routine. An empty block has a null first instruction and gives an
        // empty vector.
        for (MIR_INST_EXC* p = block().firstMir; p != nullptr; p = p == block().lastMir ? nullptr : p->nextInst) {
            nodes.push_back(p->sched[SCM_SCHED_DAG_NODE_NO]);
        }
        return nodes;
    }

    // Reading the first instruction is enough because add() makes nodes of one instruction. The
    // value includes stalls that followed the instruction, so it can be later than the cycle of
    // issue.
    uint32_t recordedCycle(uint32_t node) const { return dag_->nodes[node].insts[0]->sched[SCM_SCHED_CYCLE]; }

    // The roots listed as issuing without a stall, in the order given.
    void list(std::initializer_list<uint32_t> nodes) {
        // Overwrites the list without testing readiness, so selection can be tried on a choice the
        // test makes up. The root array itself stays as it was, and selection can still see roots
        // that are not listed.
        dag_->noStallRootCount = 0;
        for (uint32_t n : nodes) {
            dag_->noStallRoots[dag_->noStallRootCount++] = n;
        }
    }

    // The node selection picks, SCM_NONE when it picks none.
    uint32_t selected() {
        uint32_t node = SCM_NONE;
        // The return value decides whether the output node counts; zero means that no listed root
        // may issue now.
        return scmSelectInstToScheduleIPS_exc(dag_, &block(), &node, &program()->schedulerOptions) != 0 ? node
                                                                                                         : SCM_NONE;
    }

    SCM_PROGRAM_INFO_EXC* program() { return info()->programInfo; }
};

// Tries the branch rule twice: on selection alone, with a list made by hand, and then in a full
// schedule, where the same rule has to turn into stalls.
TEST_F(BlockSchedulerTest, ALoneBranchRootWaitsWhileOtherRootsDoAndTheCycleAdvancesInstead) {
    const uint32_t branch = add(EU_B);
    const uint32_t first = add(EU_FADD);
    const uint32_t later = add(EU_FADD);
    edge(first, later, SCM_CONFLICT_RAW, 5);
    prepare();
    list({branch});
    EXPECT_EQ(selected(), SCM_NONE) << "two roots, only the branch listed";
    list({branch, first});
    EXPECT_NE(selected(), SCM_NONE);

    ASSERT_EQ(scmScheduleBasicBlockIPS_exc(0, kBlock, dag_), SCM_STATUS_SUCCESS);
    // The longer path goes first; the branch then waits five stalls for the other root.
    EXPECT_EQ(order(), (std::vector<uint32_t>{first, branch, later}));
    // The first add issues at cycle 1, so its consumer is ready at 1 + 5 = 6. The branch is held
    // back meanwhile, and five stalls raise the add's record from 1 to 6. The branch then takes
    // cycle 7 and the consumer cycle 8.
    EXPECT_EQ(recordedCycle(first), 6u) << "the stalls are recorded on the last instruction issued";
    EXPECT_EQ(recordedCycle(branch), 7u);
    EXPECT_EQ(recordedCycle(later), 8u);
}

TEST_F(BlockSchedulerTest, StallsAdvanceOneCycleAtATimeUntilARootIsReady) {
    const uint32_t producer = add(EU_FADD);
    const uint32_t consumer = add(EU_FMUL);
    edge(producer, consumer, SCM_CONFLICT_RAW, 7);
    prepare();
    ASSERT_EQ(scmScheduleBasicBlockIPS_exc(0, kBlock, dag_), SCM_STATUS_SUCCESS);
    EXPECT_EQ(order(), (std::vector<uint32_t>{producer, consumer}));
    // The ready cycle is the producer's issue cycle plus the edge latency, 1 + 7 = 8. The seven
    // stalls bring the clock to 8, and the issue of the consumer itself makes it 9.
    EXPECT_EQ(dag_->nodes[consumer].readyCycle, 8u);
    EXPECT_EQ(recordedCycle(producer), 8u) << "one stall recorded per cycle, the last at the ready cycle";
    EXPECT_EQ(recordedCycle(consumer), 9u);
    EXPECT_EQ(dag_->cycle, 9u);
    // The run of stalls before the consumer must be closed by the time the schedule ends.
    EXPECT_EQ(dag_->stallRun, -1);

    // Step by step: nothing is listed until the consumer's ready cycle.
    ASSERT_EQ(scmRestoreDAGToSchedulable_exc(dag_), SCM_STATUS_SUCCESS);
    // Puts the DAG by hand into the state just after the producer's issue: the producer leaves
    // root slot 0, the consumer takes its place, and its ready cycle is written directly. The list
    // update can then be watched without the scheduling loop around it.
    scmRemoveRootFromDagIPS_exc(dag_, producer, 0);
    dag_->roots[dag_->rootCount++] = consumer;
    dag_->nodes[consumer].readyCycle = 8;
    for (dag_->cycle = 1; dag_->cycle < 8; ++dag_->cycle) {
        ASSERT_EQ(scmUpdateNSRootListIPS_exc(dag_, 0, 0), SCM_STATUS_SUCCESS);
        EXPECT_EQ(dag_->noStallRootCount, 0u) << "cycle " << dag_->cycle;
    }
    // The loop leaves the clock at 8, equal to the ready cycle, so a root counts as ready at that
    // very cycle and not one later.
    ASSERT_EQ(scmUpdateNSRootListIPS_exc(dag_, 0, 0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(dag_->noStallRootCount, 1u);
}

// A producer and the consumers it releases after the given latencies (0 ends the list), with
// or without a plain root beside it: the order and the cycles the schedule records.
struct StallCase {
    const char* what;
    // Also the order in which the consumers are added and expected to issue, so the latencies in a
    // row must rise.
    uint32_t latencies[3];
    bool plainRoot;
    // One entry for the producer, one for the plain root if there is one, then one per consumer.
    // Unused entries at the end are not compared.
    uint32_t cycles[5];  // recorded, in issue order
    uint32_t finalCycle;
};

// A consumer is ready at 1 plus its latency, and a record includes the stalls after that
// instruction. With latencies 3 and 9 the consumers are ready at 4 and 10: the producer records 4,
// the first consumer issues at 5 and is raised to 10 by the next run, and the second records 11.
// With a plain root and latency 4, the plain root issues at 2 and carries the stalls up to 5.
const StallCase kStalls[] = {
    {"one stall run, then the consumers in a row", {3, 4, 0}, false, {4, 5, 6}, 6},
    {"a stall run before each consumer", {3, 9, 0}, false, {4, 10, 11}, 11},
    {"three runs, each up to the next ready cycle", {2, 5, 9}, false, {3, 6, 10, 11}, 11},
    {"a ready root issues first, then the run", {4, 0, 0}, true, {1, 5, 6}, 6},
};

TEST_F(BlockSchedulerTest, AStallRunEndsAtTheFirstCycleARootGetsReady) {
    for (const StallCase& c : kStalls) {
        SCOPED_TRACE(c.what);
        // The rows share one test body, so each starts again from an empty DAG.
        restart();
        const uint32_t producer = add(EU_FADD);
        std::vector<uint32_t> expected{producer};
        if (c.plainRoot) {
            // Added before the consumers, since it is ready at once and must fill the cycle after
            // the producer before any stall is spent.
            expected.push_back(add(EU_FADD));
        }
        for (uint32_t latency : c.latencies) {
            if (latency != 0) {
                expected.push_back(add(EU_FMUL));
                edge(producer, expected.back(), SCM_CONFLICT_RAW, latency);
            }
        }
        prepare();
        ASSERT_EQ(scmScheduleBasicBlockIPS_exc(0, kBlock, dag_), SCM_STATUS_SUCCESS);
        EXPECT_EQ(order(), expected);
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(recordedCycle(expected[i]), c.cycles[i]) << "issued " << i;
        }
        EXPECT_EQ(dag_->cycle, c.finalCycle);
        EXPECT_EQ(dag_->stallRun, -1);
    }
}

// One choice between two listed roots: the earlier one (B) and a later one (X).
struct ChoiceCase {
    const char* what;
    uint32_t bWord, xWord;
    // The length of the path below the root. It settles a choice between two fresh roots of the
    // same kind, and on a tie the earlier ready cycle does.
    uint32_t bDelay, xDelay;
    uint32_t bReady, xReady;
    uint32_t bPrev, xPrev;  // cycle in an abandoned schedule, SCM_NONE none
    bool bChosen;
};

// The rows pin down an order of precedence. A root with a cycle from an abandoned schedule beats a
// fresh one, even with path 2 against 9; between two such roots the earlier cycle wins, so 3 beats
// 6 although its path is shorter. Among fresh roots a sample beats a plain one, then the longer
// path wins, then the earlier ready cycle, and a full tie keeps the root listed first.
const ChoiceCase kChoices[] = {
    {"two equal plain roots: the first", EU_FADD, EU_FADD, 4, 4, 0, 0, SCM_NONE, SCM_NONE, true},
    {"a plain root with the longer path", EU_FADD, EU_FADD, 2, 9, 0, 0, SCM_NONE, SCM_NONE, false},
    {"equal paths: the root ready earlier", EU_FADD, EU_FADD, 4, 4, 3, 1, SCM_NONE, SCM_NONE, false},
    {"equal paths, ready later: the first", EU_FADD, EU_FADD, 4, 4, 1, 3, SCM_NONE, SCM_NONE, true},
    {"a sample stays over a plain root with a longer path", EU_SAMP, EU_FADD, 2, 9, 0, 0, SCM_NONE, SCM_NONE,
     true},
    {"a sample root after a plain one", EU_FADD, EU_SAMP, 9, 2, 0, 0, SCM_NONE, SCM_NONE, false},
    {"a sample after a sample: the longer path", EU_SAMP, EU_SAMP, 2, 9, 0, 0, SCM_NONE, SCM_NONE, false},
    {"a root of an abandoned schedule stays over a fresh one", EU_FADD, EU_FADD, 2, 9, 0, 0, 4, SCM_NONE, true},
    {"the earlier cycle of an abandoned schedule", EU_FADD, EU_FADD, 9, 2, 0, 0, 6, 3, false},
    {"a fresh root after one of an abandoned schedule", EU_FADD, EU_FADD, 9, 2, 0, 0, SCM_NONE, 3, false},
};

TEST_F(BlockSchedulerTest, SelectionFollowsTheClassOfEachLaterRoot) {
    for (const ChoiceCase& c : kChoices) {
        SCOPED_TRACE(c.what);
        restart();
        const uint32_t b = add(c.bWord);
        const uint32_t x = add(c.xWord);
        prepare();
        // These values replace whatever the preparation computed. The two nodes have no edges, so
        // their real path lengths could not tell them apart.
        dag_->nodes[b].maxDelay = c.bDelay;
        dag_->nodes[x].maxDelay = c.xDelay;
        dag_->nodes[b].readyCycle = c.bReady;
        dag_->nodes[x].readyCycle = c.xReady;
        dag_->nodes[b].scheduledCycle = c.bPrev;
        dag_->nodes[x].scheduledCycle = c.xPrev;
        // The order of the list matters: b is the candidate already held when x is looked at,
        // which is what the tie rows depend on.
        list({b, x});
        EXPECT_EQ(selected(), c.bChosen ? b : x);
    }
}

// Pass 1 may not begin while a plain node of pass 0 is unissued, so the waiter has to yield
// whatever its path length is.
TEST_F(BlockSchedulerTest, ARootHeldBackByItsDrPassIsPassedOver) {
    const uint32_t waiter = add(EU_FADD);
    const uint32_t plain = add(EU_FADD);
    scmSetMirFlag(inst(waiter), SCM_MIRF_CHECK_READ, true);
    inst(waiter)->sched[SCM_SCHED_DR_PASS] = 1;
    // add() looked at the instruction before it had the check flag and pass 1, so the node's DR
    // information is brought up to date here. The pass count is then set by hand to cover pass 1.
    scmUpdateWholeNodeInfoIPS_exc(dag_, waiter, 1, 1, nullptr);
    dag_->drPassCount = 1;
    prepare();
    // A path of 9 would win the choice if only path lengths counted, which shows that the pass
    // rule comes first.
    dag_->nodes[waiter].maxDelay = 9;
    list({waiter, plain});
    EXPECT_EQ(selected(), plain) << "a plain node of an earlier pass is still to come";
    // With the plain node off the list but still unscheduled, the waiter stays held, and selection
    // must report nothing instead of taking the one listed root.
    list({waiter});
    EXPECT_EQ(selected(), SCM_NONE);
}

// Everything an undo has to give back.
struct ScheduleState {
    std::vector<uint32_t> blockNodes;
    std::vector<uint32_t> roots;  // sorted
    std::vector<uint32_t> pending, ready, scheduled;
    uint32_t scheduledCount, cycle;
    int32_t liveRegs, maxLiveRegs;
    std::vector<int32_t> plain, waiting, checks;
    const MIR_INST_EXC* chain;
    std::vector<uint32_t> waits;
    bool operator==(const ScheduleState&) const = default;
};

class UndoTest : public BlockSchedulerTest {
protected:
    ScheduleState state() {
        ScheduleState s{};
        s.blockNodes = block().firstMir != nullptr ? order() : std::vector<uint32_t>{};
        s.roots.assign(dag_->roots, dag_->roots + dag_->rootCount);
        // An undo may put roots back into other slots, so they are compared as a set.
        std::sort(s.roots.begin(), s.roots.end());
        for (uint32_t n = 0; n < dag_->nodeCount; ++n) {
            const DAG_NODE_EXC_tag& node = dag_->nodes[n];
            s.pending.push_back(node.pendingPreds);
            s.ready.push_back(node.readyCycle);
            // Keeps just the scheduled bit; other state bits are not part of the comparison.
            s.scheduled.push_back(node.state & SCM_DAG_NODE_SCHEDULED);
            s.waits.push_back(node.insts[0]->sched[SCM_SCHED_WAIT_COUNT]);
            // The flag is stored beside the wait count because issuing another reader can end a
            // wait and clear the flag, and an undo has to bring back both.
            s.waits.push_back(scmMirFlag(node.insts[0], SCM_MIRF_CHECK_READ) ? 1 : 0);
        }
        s.scheduledCount = dag_->scheduledCount;
        s.cycle = dag_->cycle;
        s.liveRegs = dag_->liveRegs;
        s.maxLiveRegs = dag_->maxLiveRegs;
        // Passes are numbered from 0 to drPassCount inclusive, hence one entry more than the
        // count.
        const uint32_t passes = dag_->drPassCount + 1;
        s.plain.assign(dag_->passPlainNodes, dag_->passPlainNodes + passes);
        s.waiting.assign(dag_->passWaitingNodes, dag_->passWaitingNodes + passes);
        s.checks.assign(dag_->passCheckNodes, dag_->passCheckNodes + passes);
        s.chain = dag_->checkChain;
        return s;
    }

    // Issues the node as the scheduling loop does, then lets `stalls` cycles pass.
    void issue(uint32_t node, uint32_t stalls) {
        for (uint32_t i = 0; i < dag_->nodes[node].instCount; ++i) {
            dag_->cycle += kqgtest::ipsIssueCycles(dag_->nodes[node].insts[i]);
        }
        scmUpdateLiveCRFCountIPS_exc(dag_, node, 0);
        scmUpdateDRPassInfoIPS_exc(dag_, node, 0);
        scmUpdateTexSamChkInfoIPS_exc(dag_, node, 0);
        ASSERT_EQ(scmUpdateGenKillSubSetIPS_exc(0, kBlock, dag_, node, 0), SCM_STATUS_SUCCESS);
        scmAddScheduledInstToListIPS_exc(&block(), dag_, node);
        ASSERT_EQ(scmPruneDAGIPS_exc(dag_, node), SCM_STATUS_SUCCESS);
        for (uint32_t i = 0; i < stalls; ++i) {
            // The clock is raised before the stall is recorded, so the record of the last issued
            // instruction ends at the new cycle.
            ++dag_->cycle;
            scmInsertNOPToCompensateLatencyIPS_exc(0, kBlock, dag_);
        }
    }

    // A sample read by a waiting reader, a plain chain beside them and a node after both:
    // the check chain, the waits, the per-pass counts and the ready cycles all move.
    void sampleAndChains() {
        sample_ = add(EU_SAMP);
        inst(sample_)->sched[SCM_SCHED_DR_PASS] = 1;
        reader_ = add(EU_FADD);
        scmSetMirFlag(inst(reader_), SCM_MIRF_CHECK_READ, true);
        inst(reader_)->sched[SCM_SCHED_DR_PASS] = 1;
        plain_ = add(EU_FMUL);
        next_ = add(EU_FADD);
        last_ = add(EU_FADD);
        for (uint32_t n : {sample_, reader_}) {
            // The passes and the reader's flag were set after add(), so both nodes need their DR
            // information refreshed before the edges and the preparation use it.
            scmUpdateWholeNodeInfoIPS_exc(dag_, n, 1, 1, nullptr);
        }
        dag_->drPassCount = 1;
        edge(sample_, reader_, SCM_CONFLICT_RAW, 0);
        edge(plain_, next_, SCM_CONFLICT_RAW, 7);
        edge(reader_, last_, SCM_CONFLICT_RAW, 7);
        edge(next_, last_, SCM_CONFLICT_RAW, 7);
        prepare();
        for (uint32_t n = 0; n < dag_->nodeCount; ++n) {
            // Saved in node order, which TearDown() uses to link the block again.
            insts_.push_back(inst(n));
        }
        // Issuing a node appends its instruction to the block's list. The list therefore starts
        // empty, and an undo back to the first node must leave it empty again.
        block().firstMir = block().lastMir = nullptr;
    }

    // Whatever a test left scheduled, the block holds all its instructions again, so that
    // the release finds them.
    void TearDown() override {
        BASIC_BLOCK& b = block();
        for (size_t i = 0; i < insts_.size(); ++i) {
            // Both links are rewritten from the saved order, since scheduling and undoing may have
            // left them in any other order. If nothing was saved, the block keeps the list it has.
            insts_[i]->prevInst = i > 0 ? insts_[i - 1] : nullptr;
            insts_[i]->nextInst = i + 1 < insts_.size() ? insts_[i + 1] : nullptr;
        }
        if (!insts_.empty()) {
            b.firstMir = insts_.front();
            b.lastMir = insts_.back();
        }
        BlockSchedulerTest::TearDown();
    }

    std::vector<MIR_INST_EXC*> insts_;

    uint32_t sample_ = 0, reader_ = 0, plain_ = 0, next_ = 0, last_ = 0;
};

TEST_F(UndoTest, UndoingBackToANodeRestoresTheListTheCountsAndTheRoots) {
    sampleAndChains();
    const std::vector<uint32_t> issued{plain_, sample_, next_, reader_, last_};
    std::vector<ScheduleState> before;
    for (uint32_t i = 0; i < issued.size(); ++i) {
        // Taken before the node issues, so before[i] is the state in which issued[i] is still to
        // come. Undoing back to a node takes that node out as well.
        before.push_back(state());
        // Three stalls follow the sample, so the undo also has to take back cycles that belong to
        // no instruction of their own.
        issue(issued[i], i == 1 ? 3 : 0);
    }
    // Back node by node from the end, then from the whole schedule back to each node.
    for (uint32_t i = issued.size(); i-- > 0;) {
        ASSERT_EQ(scmUnScheduleDAGNodesIPS_exc(0, kBlock, dag_, issued[i]), SCM_STATUS_SUCCESS);
        EXPECT_EQ(state(), before[i]) << "back to node " << issued[i] << " (step " << i << ")";
    }
    for (uint32_t i = 0; i < issued.size(); ++i) {
        for (uint32_t j = 0; j < issued.size(); ++j) {
            issue(issued[j], j == 1 ? 3 : 0);
        }
        ASSERT_EQ(scmUnScheduleDAGNodesIPS_exc(0, kBlock, dag_, issued[i]), SCM_STATUS_SUCCESS);
        EXPECT_EQ(state(), before[i]) << "from the end back to node " << issued[i] << " (step " << i << ")";
        // Clears the rest of the schedule so that the next round can issue from the start again.
        // In the round for step 0 the node is already back, and the call must still succeed.
        ASSERT_EQ(scmUnScheduleDAGNodesIPS_exc(0, kBlock, dag_, issued[0]), SCM_STATUS_SUCCESS);
    }
}

TEST_F(UndoTest, NodesTheTargetDoesNotReachKeepTheirCycleAndComeBackInTheirOrder) {
    sampleAndChains();
    for (uint32_t n : {plain_, sample_, next_, reader_, last_}) {
        issue(n, 0);
    }
    // Read before the undo, to show further down that the sample really had a cycle that was then
    // dropped.
    const uint32_t sampleCycle = dag_->nodes[sample_].scheduledCycle;
    const uint32_t nextCycle = dag_->nodes[next_].scheduledCycle;
    ASSERT_EQ(scmUnScheduleDAGNodesIPS_exc(0, kBlock, dag_, sample_), SCM_STATUS_SUCCESS);
    // The sample reaches its reader and the last node; the plain chain's next node is apart.
    EXPECT_EQ(dag_->nodes[sample_].scheduledCycle, SCM_NONE);
    EXPECT_EQ(dag_->nodes[reader_].scheduledCycle, SCM_NONE);
    EXPECT_EQ(dag_->nodes[last_].scheduledCycle, SCM_NONE);
    // The next node was issued after the sample and is taken back too, but it does not depend on
    // the sample. Its old cycle stays as a hint that lets a later schedule repeat the order.
    EXPECT_EQ(dag_->nodes[next_].scheduledCycle, nextCycle);
    EXPECT_NE(sampleCycle, SCM_NONE);
    // Ready again, the node of the abandoned schedule goes before the fresh sample.
    dag_->cycle = 100;
    // The clock was moved far past the ready cycle the plain node gave its successor, so both the
    // sample and that successor can be listed and readiness does not decide the choice.
    ASSERT_EQ(scmUpdateNSRootListIPS_exc(dag_, 0, 1), SCM_STATUS_SUCCESS);
    EXPECT_EQ(selected(), next_);
}

// A program whose blocks the driver schedules.
class ScheduleInstsTest : public kqgtest::IpsBlockDagTest {
protected:
    // The tables, without the fixture's DAG: the driver takes the program's DAG itself.
    void analyseForDriver() {
        analyse();
        scmDeallocateDag_exc(dag_);
        // Cleared because the DAG it pointed to has just been released.
        dag_ = nullptr;
    }
};

TEST_F(ScheduleInstsTest, AOneInstructionBlockIsBuiltButNotScheduled) {
    MIR_INST_EXC* pAlone = op(EU_FMOV, gpr(r0), {imm(1)});
    ir_->newBlock();
    MIR_INST_EXC* pA = op(EU_FMOV, gpr(r1), {imm(2)});
    MIR_INST_EXC* pB = op(EU_FMOV, gpr(r2), {imm(3)});
    MIR_INST_EXC* pC = op(EU_FADD, gpr(r3), {gpr(r1), gpr(r2)});
    // Marks where the second block begins; the check after the analysis confirms that the two
    // parts did get different block numbers.
    scmSetMirFlag(pA, SCM_MIRF_BLOCK_START, true);
    analyseForDriver();
    ASSERT_NE(pAlone->blockNo, pA->blockNo);
    ASSERT_EQ(scmScheduleInstsWithIPS_exc(info(), 0), SCM_STATUS_SUCCESS);
    // Node number 0 shows that the lone instruction was given a node, while its cycle stays unset
    // because a single instruction leaves nothing to order.
    EXPECT_EQ(pAlone->sched[SCM_SCHED_DAG_NODE_NO], 0u) << "built";
    EXPECT_EQ(pAlone->sched[SCM_SCHED_CYCLE], SCM_NONE) << "not scheduled";
    for (MIR_INST_EXC* p : {pA, pB, pC}) {
        EXPECT_NE(p->sched[SCM_SCHED_CYCLE], SCM_NONE);
    }
    // The two moves issue at cycles 1 and 2. The later one makes the add ready at 2 + 7 = 9, and
    // its own issue brings the record to 10.
    EXPECT_EQ(pC->sched[SCM_SCHED_CYCLE], 10u) << "chosen seven cycles after the later move issued";
    EXPECT_EQ(info()->programInfo->ipsDone, 1u);
}

TEST_F(ScheduleInstsTest, OutOfMemoryAnywhereLeavesEveryInstructionInItsBlockAndNothingHeld) {
    op(EU_FMOV, gpr(r1), {imm(2)});
    op(EU_FMOV, gpr(r2), {imm(3)});
    op(EU_FADD, gpr(r3), {gpr(r1), gpr(r2)});
    op(EU_FMUL, gpr(r4), {gpr(r3), gpr(r1)});
    analyseForDriver();
    // Walks the whole routine by its forward links, so an instruction lost from the list at any
    // block would change the number.
    const auto count = [&] {
        uint32_t n = 0;
        for (MIR_INST_EXC* p = program()->routines[0].firstMir; p != nullptr; p = p->nextInst) {
            ++n;
        }
        return n;
    };
    const uint32_t before = count();
    uint32_t failed = 0;
    // The empty callable restores nothing, so every attempt works on the instructions as the
    // failed one before left them. A failure that dropped or unlinked an instruction would show in
    // the counts or spoil a later attempt.
    const int last = kqgtest::failEachAllocationInTurn(
        allocator_, 64, [] {}, [&] { return scmScheduleInstsWithIPS_exc(info(), 0); },
        [&](uint32_t n, int status, size_t held) {
            ++failed;
            EXPECT_EQ(status, static_cast<int>(SCM_STATUS_OUT_OF_MEMORY)) << n;
            EXPECT_EQ(allocator_.liveBlocks(), held) << n;
            EXPECT_EQ(count(), before) << n;
            // The routine starts with this block, so both must name the same first instruction
            // even when the failure came while the block's list was being rebuilt.
            EXPECT_EQ(ir_->block(0, kBlock).firstMir, program()->routines[0].firstMir) << n;
        });
    EXPECT_EQ(last, SCM_STATUS_SUCCESS);
    // Demands at least five failing allocations, so the test cannot pass by hitting just the first
    // one or two.
    EXPECT_GT(failed, 4u) << "the set, the DAG's pools, the block order, the build and the preparation";
    EXPECT_EQ(count(), before);
}

class RandomScheduleInstsTest : public ScheduleInstsTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override {
        // Calls the set-up of a base further up directly, so what the fixtures in between would
        // set up is skipped, and this class makes its own program for the random generator to
        // fill.
        DataflowTablesTest::SetUp();
        ir_ = std::make_unique<kqgtest::IrProgram>(info(), 2);
    }
};

TEST_P(RandomScheduleInstsTest, EveryBlockKeepsItsInstructionsInAnOrderAndAtCyclesItsDagAllows) {
    // A fatal failure inside the helper would return from the helper alone; the wrapper makes it
    // stop this test too, before a half-built program is scheduled.
    ASSERT_NO_FATAL_FAILURE(analyseRandomProgram(GetParam(), 30));
    // Must be captured before scheduling, because the instruction order it holds is what the
    // schedule replaces.
    const kqgtest::IpsBlockInputs before = kqgtest::ipsBlockInputs(info());
    size_t orders = 0;
    for (const auto& [at, input] : before) {
        orders += input.orders.size();
    }
    {
        // A scheduler that keeps stalling for a root that never gets ready would hang the run, so
        // the watch limits it to 60 seconds. The inner scope ends the watch before the results are
        // checked.
        kqgtest::Watchdog watchdog;
        const kqgtest::Watchdog::Watch watch(watchdog, "scheduling random program " + std::to_string(GetParam()),
                                             std::chrono::seconds(60));
        for (uint32_t r = 0; r < info()->routineCount; ++r) {
            ASSERT_EQ(scmScheduleInstsWithIPS_exc(info(), r), SCM_STATUS_SUCCESS);
        }
    }
    // The result is a text of the faults found, and an empty one means the schedule is accepted.
    EXPECT_EQ(kqgtest::ipsScheduleFaults(info(), before), "");
    // Guards against a seed whose program gives the comparison nothing to look at, where the check
    // above would pass without proving anything.
    EXPECT_GT(orders, 0u);
}

// The upper bound of the range is exclusive, so the seeds are 1 to 40.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomScheduleInstsTest, ::testing::Range(1u, 41u), kqgtest::seedName);

}  // namespace
}  // namespace ips_block_scheduler_test
