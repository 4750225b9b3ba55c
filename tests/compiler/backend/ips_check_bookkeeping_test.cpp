#include "compiler/backend/ips_dr_passes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "compiler/backend/ips_reachability.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/support/hand_dag_fixture.h"
#include "compiler/support/seed_names.h"

namespace ips_check_bookkeeping_test {
namespace {

// What a node holds: a check (ITML or a sample), a reader that waits for a check, or
// neither.
enum class Role { kPlain, kCheck, kWaiter, kWaitingCheck };

class CheckBookkeepingTest : public kqgtest::HandDagTest {
protected:
    uint32_t add(Role role, uint32_t pass = 0) {
        const uint32_t word = role == Role::kCheck || role == Role::kWaitingCheck ? EU_SAMP : EU_FADD;
        const uint32_t n = node({word});
        MIR_INST_EXC* pInst = inst(n);
        scmSetMirFlag(pInst, SCM_MIRF_CHECK_READ, role == Role::kWaiter || role == Role::kWaitingCheck);
        pInst->sched[SCM_SCHED_DR_PASS] = pass + (role == Role::kCheck || role == Role::kWaitingCheck ? 1 : 0);
        uint32_t passOut = 0;
        scmUpdateWholeNodeInfoIPS_exc(dag_, n, 1, 1, &passOut);
        dag_->drPassCount = std::max(dag_->drPassCount, passOut);
        return n;
    }

    // Levels every edge as the builder would have, in index order of the producers.
    void level() {
        for (uint32_t n = 0; n < dag_->nodeCount; ++n) {
            for (DAG_EDGE_EXC_tag* pEdge = dag_->nodes[n].succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
                ASSERT_GE(scmUpdateDRPassIPS_exc(dag_, n, pEdge->fromSlot, pEdge->toNode, pEdge->toSlot, nullptr), 0);
            }
        }
    }

    // Post order, path summaries and check consumers, per-pass counts and incoming checks:
    // the scheduler's preprocessing in its order.
    void preprocess() {
        finish();
        ASSERT_EQ(scmDagComputeTexSamChkInfoIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmInitDRPassInfoIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_, 0), SCM_STATUS_SUCCESS);
    }

    void schedule(uint32_t n) {
        scmUpdateDRPassInfoIPS_exc(dag_, n, 0);
        scmUpdateTexSamChkInfoIPS_exc(dag_, n, 0);
        dag_->nodes[n].state |= SCM_DAG_NODE_SCHEDULED;
    }
    void unschedule(uint32_t n) {
        dag_->nodes[n].state &= static_cast<uint8_t>(~SCM_DAG_NODE_SCHEDULED);
        scmUpdateTexSamChkInfoIPS_exc(dag_, n, 1);
        scmUpdateDRPassInfoIPS_exc(dag_, n, 1);
    }

    std::vector<int32_t> counts(const int32_t* pCounts) const {
        return {pCounts, pCounts + dag_->drPassCount + 1};
    }
    bool held(uint32_t n) { return scmCheckDependencyInstButPreviousDRPassIPS_exc(info(), dag_, n) != 0; }

    // Everything the bookkeeping of a schedule touches.
    struct State {
        std::vector<int32_t> plain, waiting, checks;
        const MIR_INST_EXC* chain;
        std::vector<uint32_t> words;
        bool operator==(const State&) const = default;
    };
    State state() const {
        State s{counts(dag_->passPlainNodes), counts(dag_->passWaitingNodes), counts(dag_->passCheckNodes),
                dag_->checkChain, {}};
        for (uint32_t n = 0; n < dag_->nodeCount; ++n) {
            const DAG_NODE_EXC_tag& node = dag_->nodes[n];
            s.words.push_back(node.drFlags);
            for (uint32_t i = 0; i < node.instCount; ++i) {
                const MIR_INST_EXC* pInst = node.insts[i];
                s.words.insert(s.words.end(), {pInst->sched[SCM_SCHED_WAIT_COUNT], pInst->sched[SCM_SCHED_CHECK_LINK],
                                               pInst->sched[SCM_SCHED_SAVED_CHECK_CHAIN],
                                               scmMirFlag(pInst, SCM_MIRF_CHECK_READ) ? 1u : 0u});
            }
        }
        return s;
    }

    // The counts told from the unscheduled nodes themselves.
    void expectCountsMatchTheNodes() {
        std::vector<int32_t> plain(dag_->drPassCount + 1), waiting(plain), checks(plain);
        for (uint32_t n = 0; n < dag_->nodeCount; ++n) {
            const DAG_NODE_EXC_tag& node = dag_->nodes[n];
            if ((node.state & SCM_DAG_NODE_SCHEDULED) != 0) {
                continue;
            }
            const bool check = (node.drFlags & SCM_NODE_DR_HOLDS_CHECK) != 0;
            const uint32_t pass = check ? node.drPassOut - 1 : node.drPassOut;
            ++((node.drFlags & SCM_NODE_DR_WAITS) != 0 ? waiting : plain)[pass];
            checks[pass] += check ? 1 : 0;
        }
        EXPECT_EQ(counts(dag_->passPlainNodes), plain);
        EXPECT_EQ(counts(dag_->passWaitingNodes), waiting);
        EXPECT_EQ(counts(dag_->passCheckNodes), checks);
    }
};

TEST_F(CheckBookkeepingTest, ABlockWithoutChecksHasOnePassAndHoldsNothingBack) {
    const uint32_t a = add(Role::kPlain), b = add(Role::kPlain), c = add(Role::kWaiter);
    edge(a, b);
    edge(b, c);
    level();
    preprocess();
    EXPECT_EQ(dag_->drPassCount, 0u);
    EXPECT_EQ(counts(dag_->passPlainNodes), std::vector<int32_t>({2}));
    EXPECT_EQ(counts(dag_->passWaitingNodes), std::vector<int32_t>({1}));
    EXPECT_EQ(dag_->checkChain, nullptr);
    EXPECT_EQ(dag_->incomingChecks, nullptr);
    for (uint32_t n : {a, b, c}) {
        EXPECT_FALSE(held(n)) << n;
    }
}

// A sample read by two waiting readers: the first reader issued ends the second's wait;
// unscheduling it brings back the chain, the wait and the counts.
TEST_F(CheckBookkeepingTest, TheFirstReaderOfASampleEndsTheSecondReadersWaitUntilItIsUnscheduled) {
    const uint32_t sample = add(Role::kCheck), other = add(Role::kPlain);
    const uint32_t first = add(Role::kWaiter), second = add(Role::kWaiter);
    edge(sample, first, SCM_CONFLICT_RAW, 0);
    edge(sample, second, SCM_CONFLICT_RAW, 0);
    level();
    ASSERT_EQ(dag_->drPassCount, 1u);
    ASSERT_EQ(dag_->nodes[first].drPassOut, 1u);
    preprocess();
    EXPECT_EQ(inst(sample)->sched[SCM_SCHED_CONSUMER_COUNT], 2u);
    EXPECT_EQ(inst(first)->sched[SCM_SCHED_WAIT_COUNT], 1u);
    EXPECT_EQ(counts(dag_->passPlainNodes), std::vector<int32_t>({2, 0}));
    EXPECT_EQ(counts(dag_->passWaitingNodes), std::vector<int32_t>({0, 2}));
    EXPECT_EQ(counts(dag_->passCheckNodes), std::vector<int32_t>({1, 0}));
    EXPECT_TRUE(held(first));

    schedule(sample);
    EXPECT_EQ(dag_->checkChain, inst(sample));
    EXPECT_TRUE(held(first));  // the other node of pass 0 is still there
    schedule(other);
    EXPECT_FALSE(held(first));
    const State before = state();

    schedule(first);
    EXPECT_EQ(dag_->checkChain, nullptr);
    EXPECT_FALSE(scmMirFlag(inst(second), SCM_MIRF_CHECK_READ));
    EXPECT_EQ(dag_->nodes[second].drFlags & SCM_NODE_DR_WAITS, 0);
    EXPECT_EQ(counts(dag_->passPlainNodes), std::vector<int32_t>({0, 1}));
    EXPECT_EQ(counts(dag_->passWaitingNodes), std::vector<int32_t>({0, 0}));
    EXPECT_FALSE(held(second));

    unschedule(first);
    EXPECT_EQ(state(), before);
    EXPECT_TRUE(scmMirFlag(inst(second), SCM_MIRF_CHECK_READ));
    EXPECT_EQ(dag_->checkChain, inst(sample));
}

// Readers whose check lies before the block wait on a carrier record that starts the
// chain; a reader of both an outside check and one of the block counts both waits.
TEST_F(CheckBookkeepingTest, ReadersOfEarlierChecksWaitOnTheIncomingCarrier) {
    const uint32_t outsideReader = add(Role::kWaiter), sample = add(Role::kCheck), both = add(Role::kWaiter);
    edge(sample, both, SCM_CONFLICT_RAW, 0);
    for (uint32_t n : {outsideReader, both}) {
        inst(n)->schedMore[SCM_SCHED_FLAGS] |= SCM_SCHED_FLAG_CHECK_OUTSIDE;
    }
    level();
    preprocess();
    ASSERT_NE(dag_->incomingChecks, nullptr);
    EXPECT_EQ(dag_->checkChain, dag_->incomingChecks);
    ASSERT_EQ(dag_->incomingChecks->sched[SCM_SCHED_CONSUMER_COUNT], 2u);
    // Newest first.
    EXPECT_EQ(dag_->incomingChecks->consumers[0].node, both);
    EXPECT_EQ(dag_->incomingChecks->consumers[1].node, outsideReader);
    EXPECT_EQ(inst(both)->sched[SCM_SCHED_WAIT_COUNT], 2u);
    EXPECT_EQ(inst(outsideReader)->sched[SCM_SCHED_WAIT_COUNT], 1u);

    const State start = state();
    schedule(sample);
    EXPECT_EQ(dag_->checkChain, inst(sample));
    EXPECT_EQ(scmCheckOfLink(dag_, inst(sample)->sched[SCM_SCHED_CHECK_LINK]), dag_->incomingChecks);
    schedule(outsideReader);  // ends both waits of the other reader
    EXPECT_EQ(inst(both)->sched[SCM_SCHED_WAIT_COUNT], 0u);
    EXPECT_FALSE(scmMirFlag(inst(both), SCM_MIRF_CHECK_READ));
    expectCountsMatchTheNodes();
    unschedule(outsideReader);
    unschedule(sample);
    EXPECT_EQ(state(), start);
}

// The passes levelled along a long line of readers, without a deep stack, and the block
// learns the new pass count.
TEST_F(CheckBookkeepingTest, ARaisedPassIsPushedDownALongLine) {
    const uint32_t sample = add(Role::kCheck), waiter = add(Role::kWaiter);
    uint32_t last = waiter;
    for (int i = 0; i < 2000; ++i) {
        const uint32_t next = add(Role::kPlain);
        edge(last, next);
        last = next;
    }
    ir_->finish();
    EXPECT_EQ(scmUpdateDRPassIPS_exc(dag_, sample, 0, waiter, 0, nullptr), 1);
    EXPECT_EQ(dag_->nodes[last].drPassOut, 1u);
    EXPECT_EQ(dag_->drPassCount, 1u);
    EXPECT_EQ(ir_->block(0, SCM_BLOCK_FIRST_REAL).drPassCount, 1u);
    // A plain reader of a check issues in the check's own pass: nothing moves.
    const uint32_t plain = add(Role::kPlain);
    int changed = -1;
    EXPECT_EQ(scmUpdateDRPassIPS_exc(dag_, sample, 0, plain, 0, &changed), 0);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(dag_->nodes[plain].drPassOut, 0u);
}

TEST_F(CheckBookkeepingTest, PathSummariesFollowTheLongestDrChain) {
    // feeder -> sample -> reader -> tail, and feeder -> side.
    const uint32_t feeder = add(Role::kPlain), sample = add(Role::kCheck), reader = add(Role::kWaiter);
    const uint32_t tail = add(Role::kPlain), side = add(Role::kPlain);
    edge(feeder, sample);
    edge(sample, reader);
    edge(reader, tail);
    edge(feeder, side);
    level();
    preprocess();
    const DAG_NODE_EXC_tag& f = dag_->nodes[feeder];
    EXPECT_EQ(f.checkDepth, 1u);
    EXPECT_EQ(f.maxDRPassInPath, 1);
    EXPECT_EQ(f.minUsedDRPass, 0);  // the sample and the side node issue in pass 0
    EXPECT_NE(f.drFlags & SCM_NODE_DR_FEEDS_CHECK, 0);
    EXPECT_NE(f.drFlags & SCM_NODE_DR_PATH_ENDS_IN_CHECK, 0);  // its highest pass comes from the sample
    const DAG_NODE_EXC_tag& s = dag_->nodes[sample];
    EXPECT_EQ(s.checkDepth, 1u);
    EXPECT_EQ(s.minUsedDRPass, 1);
    EXPECT_NE(s.drFlags & SCM_NODE_DR_PATH_ENDS_IN_CHECK, 0);
    EXPECT_EQ(s.drFlags & SCM_NODE_DR_FEEDS_CHECK, 0);
    EXPECT_EQ(dag_->nodes[reader].drFlags & SCM_NODE_DR_PATH_ENDS_IN_CHECK, 0);
    EXPECT_EQ(dag_->nodes[tail].checkDepth, 0u);
    EXPECT_EQ(dag_->nodes[tail].maxDRPassInPath, 1);
    EXPECT_EQ(dag_->nodes[side].minUsedDRPass, -1);

    // A new edge that moves nothing and adds no depth leaves the summaries alone; one that
    // does refreshes them.
    edge(side, tail, SCM_CONFLICT_SEQUENCING, 0, CONFLICT_REG_ORDER);
    ASSERT_EQ(scmDagPostOrderTraversalIPS_exc(dag_), SCM_STATUS_SUCCESS);
    int changed = 0;
    ASSERT_EQ(scmUpdateDRPassIPS_exc(dag_, side, 0, tail, 0, &changed), 0);
    scmUpdateMinUsedDRPassAndMaxDRPassInPathIPS_exc(dag_, side, 0, tail, 0, changed);
    EXPECT_EQ(dag_->nodes[side].maxDRPassInPath, 1);
    EXPECT_EQ(dag_->nodes[side].minUsedDRPass, 1);
}

// Link words left from an earlier schedule (or never written: 0 names pool instruction
// 0) must not become a chain: a waiter issued while nothing is outstanding restores none.
TEST_F(CheckBookkeepingTest, StaleLinkWordsNameNoCheck) {
    const uint32_t waiter = add(Role::kWaiter), sample = add(Role::kCheck);
    for (uint32_t n : {waiter, sample}) {
        inst(n)->sched[SCM_SCHED_CHECK_LINK] = inst(n)->sched[SCM_SCHED_SAVED_CHECK_CHAIN] = 0;
    }
    preprocess();
    const State start = state();
    schedule(waiter);
    schedule(sample);
    EXPECT_EQ(scmCheckOfLink(dag_, inst(sample)->sched[SCM_SCHED_CHECK_LINK]), nullptr);
    unschedule(sample);
    unschedule(waiter);
    EXPECT_EQ(dag_->checkChain, nullptr);
    EXPECT_EQ(state(), start);
}

TEST_F(CheckBookkeepingTest, TheVariantHoldsACheckWhenWaitersAboveAPassWithoutChecksRemain) {
    // A check issued in pass 1, a waiter in pass 1, and pass 0 with or without a check.
    for (bool checkInPassZero : {false, true}) {
        SCOPED_TRACE(checkInPassZero);
        restart();
        add(checkInPassZero ? Role::kCheck : Role::kPlain);
        const uint32_t late = add(Role::kCheck, 1);
        const uint32_t waiter = add(Role::kWaiter, 1);
        preprocess();
        ASSERT_EQ(dag_->drPassCount, 2u);
        EXPECT_EQ(scmDependencyInstButCheckDepInPreviousDRPassIPS_exc(info(), dag_, late), checkInPassZero ? 0 : 1);
        EXPECT_EQ(scmDependencyInstButCheckDepInPreviousDRPassIPS_exc(info(), dag_, waiter), 0);  // no check
    }
}

TEST_F(CheckBookkeepingTest, TheDebugTextOfAnEdgeNamesChecks) {
    const uint32_t sample = add(Role::kCheck), reader = add(Role::kWaiter);
    inst(sample)->poolIndex = 0xFFFFFFFF;  // the longest name
    scmDumpGvEdge_exc(inst(sample), inst(reader));
    scmDumpGvEdge_exc(inst(reader), inst(sample));
}

class RandomScheduleTest : public CheckBookkeepingTest, public ::testing::WithParamInterface<uint32_t> {};

// Random blocks of checks, waiting readers (some of checks before the block) and plain
// nodes, levelled edge by edge; then any order of ready nodes scheduled, with the counts
// checked against the nodes at every step, and unscheduled in reverse: every count, the
// chain, every wait and link return exactly.
TEST_P(RandomScheduleTest, UnschedulingInReverseRestoresEveryCountAndTheChain) {
    std::mt19937 rng(GetParam());
    const uint32_t count = 8 + rng() % 40;
    for (uint32_t n = 0; n < count; ++n) {
        const uint32_t pick = rng() % 8;
        const Role role = pick < 2 ? Role::kCheck : pick < 4 ? Role::kWaiter : pick == 4 ? Role::kWaitingCheck
                                                                                         : Role::kPlain;
        add(role);
        if (role == Role::kWaiter && rng() % 3 == 0) {
            inst(n)->schedMore[SCM_SCHED_FLAGS] |= SCM_SCHED_FLAG_CHECK_OUTSIDE;
        }
    }
    for (uint32_t a = 0; a < count; ++a) {
        for (uint32_t b = a + 1; b < count; ++b) {
            if (rng() % 6 == 0) {
                edge(a, b, rng() % 3 == 0 ? SCM_CONFLICT_WAR : SCM_CONFLICT_RAW);
            }
        }
    }
    level();
    preprocess();
    expectCountsMatchTheNodes();

    std::vector<uint32_t> order;
    std::vector<State> states{state()};
    std::vector<uint32_t> pending(count);
    for (uint32_t n = 0; n < count; ++n) {
        pending[n] = dag_->nodes[n].pendingPreds;
    }
    while (order.size() < count) {
        std::vector<uint32_t> ready;
        for (uint32_t n = 0; n < count; ++n) {
            if (pending[n] == 0 && (dag_->nodes[n].state & SCM_DAG_NODE_SCHEDULED) == 0) {
                ready.push_back(n);
            }
        }
        ASSERT_FALSE(ready.empty());
        const uint32_t n = ready[rng() % ready.size()];
        schedule(n);
        for (uint32_t s : successors(n)) {
            --pending[s];
        }
        order.push_back(n);
        states.push_back(state());
        expectCountsMatchTheNodes();
    }
    for (int32_t v : counts(dag_->passPlainNodes)) {
        EXPECT_EQ(v, 0);
    }
    for (size_t i = order.size(); i-- > 0;) {
        unschedule(order[i]);
        ASSERT_EQ(state(), states[i]) << "after unscheduling step " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomScheduleTest, ::testing::Range(1u, 61u), kqgtest::seedName);

}  // namespace
}  // namespace ips_check_bookkeeping_test
