#include "compiler/backend/ips_reachability.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/support/hand_dag_fixture.h"
#include "compiler/support/seed_names.h"

namespace ips_reachability_test {
namespace {

constexpr uint8_t kHoldsCheck = 0x02;

// Path counts and longest delays told from a list of edges alone, by index order (every
// edge goes from a lower to a higher node).
struct Reference {
    struct Arc {
        uint32_t from, to, latency;
    };
    uint32_t nodes;
    std::vector<Arc> arcs;
    std::vector<bool> check;

    // Paths from a to b, counted up to 2 (a reaches itself by one path).
    uint32_t paths(uint32_t a, uint32_t b) const {
        std::vector<uint32_t> count(nodes, 0);
        count[a] = 1;
        for (uint32_t n = a; n < nodes; ++n) {
            for (const Arc& arc : arcs) {
                if (arc.from == n) {
                    count[arc.to] = std::min(2u, count[arc.to] + count[n]);
                }
            }
        }
        return count[b];
    }
    // Whether b is reachable from a without the direct arc a -> b.
    bool reachesOtherwise(uint32_t a, uint32_t b) const {
        Reference without = *this;
        without.arcs.erase(std::remove_if(without.arcs.begin(), without.arcs.end(),
                                          [&](const Arc& arc) { return arc.from == a && arc.to == b; }),
                           without.arcs.end());
        return without.paths(a, b) != 0;
    }
    uint32_t delay(uint32_t n) const {
        uint32_t best = 0;
        for (const Arc& arc : arcs) {
            if (arc.from == n) {
                best = std::max(best, delay(arc.to) + arc.latency);
            }
        }
        return best + (check[n] ? SCM_CHECK_DELAY : 0);
    }
};

class ReachabilityTest : public kqgtest::HandDagTest {
protected:
    // The DAG's current edges as a reference.
    Reference reference() const {
        Reference ref{dag_->nodeCount, {}, {}};
        for (uint32_t n = 0; n < dag_->nodeCount; ++n) {
            ref.check.push_back((dag_->nodes[n].drFlags & kHoldsCheck) != 0);
            for (const DAG_EDGE_EXC_tag* pEdge = dag_->nodes[n].succEdges; pEdge != nullptr;
                 pEdge = pEdge->nextSucc) {
                ref.arcs.push_back({n, pEdge->toNode, pEdge->latency});
            }
        }
        return ref;
    }

    // Every node's rows against path counts of the current edges.
    void expectRowsMatch(const Reference& ref) {
        for (uint32_t a = 0; a < dag_->nodeCount; ++a) {
            ASSERT_NE(dag_->nodes[a].reach, nullptr) << a;
            for (uint32_t b = 0; b < dag_->nodeCount; ++b) {
                const uint32_t paths = ref.paths(a, b);
                const bool reach = (dag_->nodes[a].reach[b / 32] >> (b % 32) & 1) != 0;
                const bool again = (dag_->nodes[a].reachAgain[b / 32] >> (b % 32) & 1) != 0;
                EXPECT_EQ(reach, paths >= 1) << a << " reaches " << b;
                EXPECT_EQ(again, paths >= 2) << a << " reaches again " << b;
                EXPECT_EQ(scmDagNodeReaches(dag_, a, b), reach);
            }
        }
    }

    // A random DAG of `count` nodes: forward edges of every kind, latencies 0 to 7, some
    // check nodes; pendingPreds counted.
    void randomDag(std::mt19937& rng, uint32_t count, double density) {
        for (uint32_t n = 0; n < count; ++n) {
            node({EU_FADD});
            dag_->nodes[n].drFlags = rng() % 5 == 0 ? kHoldsCheck : 0;
        }
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        std::bernoulli_distribution take(density);
        for (uint32_t a = 0; a < count; ++a) {
            for (uint32_t b = a + 1; b < count; ++b) {
                if (take(rng)) {
                    pairs.emplace_back(a, b);
                }
            }
        }
        std::shuffle(pairs.begin(), pairs.end(), rng);
        for (auto [a, b] : pairs) {
            edge(a, b, rng() % 4, rng() % 8);
        }
    }
};

TEST_F(ReachabilityTest, AChainImpliesTheOrderingEdgeButNotTheReadAfterWriteOne) {
    for (uint32_t kind : {SCM_CONFLICT_WAR, SCM_CONFLICT_WAW, SCM_CONFLICT_WEAK, SCM_CONFLICT_SEQUENCING,
                          SCM_CONFLICT_RAW}) {
        SCOPED_TRACE(kind);
        restart();
        const uint32_t a = node({EU_FADD}), b = node({EU_FADD}), c = node({EU_FADD});
        edge(a, c, kind);
        edge(a, b);
        edge(b, c);
        finish();
        ASSERT_EQ(scmDagComputeNodeTransitiveIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_SUCCESS);
        const bool kept = kind == SCM_CONFLICT_RAW;
        EXPECT_EQ(findEdge(a, c) != nullptr, kept);
        EXPECT_EQ(predecessors(c), kept ? std::vector<uint32_t>({b, a}) : std::vector<uint32_t>({b}));
        EXPECT_EQ(dag_->nodes[c].pendingPreds, kept ? 2u : 1u);
        // c is reached twice from a only while the direct edge is there.
        expectRowsMatch(reference());
    }
}

class RandomReachabilityTest : public ReachabilityTest, public ::testing::WithParamInterface<uint32_t> {};

// Rows against path counts, removed edges against other paths, delays against the longest
// paths; more than 32 nodes so that the rows take several words.
TEST_P(RandomReachabilityTest, RowsRemovedEdgesAndDelaysFollowThePaths) {
    std::mt19937 rng(GetParam());
    const uint32_t count = 20 + rng() % 60;
    randomDag(rng, count, 0.04 + 0.2 * (rng() % 4) / 4.0);
    finish();
    const Reference before = reference();
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> kinds;
    for (uint32_t n = 0; n < count; ++n) {
        for (const DAG_EDGE_EXC_tag* pEdge = dag_->nodes[n].succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
            kinds.insert({n, pEdge->toNode, pEdge->kind});
        }
    }
    ASSERT_EQ(scmDagComputeNodeTransitiveIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_SUCCESS);
    EXPECT_EQ(dag_->reachWords, (count + 31) / 32);
    const Reference after = reference();
    for (auto [from, to, kind] : kinds) {
        const bool removed = findEdge(from, to) == nullptr;
        EXPECT_EQ(removed, kind != SCM_CONFLICT_RAW && before.reachesOtherwise(from, to)) << from << " -> " << to;
        EXPECT_NE(after.paths(from, to), 0u) << "order lost " << from << " -> " << to;
    }
    for (uint32_t n = 0; n < count; ++n) {
        EXPECT_EQ(dag_->nodes[n].pendingPreds, predecessors(n).size()) << n;
    }
    expectRowsMatch(after);

    scmDagComputeMaxDelaysIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_);
    for (uint32_t n = 0; n < count; ++n) {
        EXPECT_EQ(dag_->nodes[n].maxDelay, after.delay(n)) << n;
    }
}

// A new edge, then the refreshes from its source (after the post order is rebuilt, as
// the scheduler does after a sequencing edge): rows and delays as a full computation.
TEST_P(RandomReachabilityTest, RefreshesFromANewEdgeMatchTheFullComputation) {
    std::mt19937 rng(GetParam());
    const uint32_t count = 10 + rng() % 50;
    randomDag(rng, count, 0.08);
    finish();
    ASSERT_EQ(scmDagComputeNodeTransitiveIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_SUCCESS);
    scmDagComputeMaxDelaysIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_);
    for (int tries = 0; tries < 4; ++tries) {
        const uint32_t from = rng() % (count - 1);
        const uint32_t to = from + 1 + rng() % (count - from - 1);
        if (findEdge(from, to) != nullptr) {
            continue;
        }
        edge(from, to, SCM_CONFLICT_SEQUENCING, 0, CONFLICT_REG_ORDER);
        ASSERT_EQ(scmDagPostOrderTraversalIPS_exc(dag_), SCM_STATUS_SUCCESS);
        scmUpdateNodeTransitiveIPS_exc(dag_, from);
        scmUpdateMaxDelayIPS_exc(dag_, from, to);
        const Reference ref = reference();
        expectRowsMatch(ref);
        for (uint32_t n = 0; n < count; ++n) {
            EXPECT_EQ(dag_->nodes[n].maxDelay, ref.delay(n)) << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomReachabilityTest, ::testing::Range(1u, 41u), kqgtest::seedName);

// A refresh folds a node the last full computation did not reach (it has no rows yet) when
// the walk meets it, though it does not lead to the node the refresh starts from.
TEST_F(ReachabilityTest, ARefreshGivesRowsToANodeItMeetsForTheFirstTime) {
    const uint32_t a = node({EU_FADD}), b = node({EU_FADD}), c = node({EU_FADD}), d = node({EU_FADD});
    edge(a, b);
    edge(d, c);
    finish();
    // Without d among the roots the full computation reaches neither d nor c.
    scmRemoveRootFromDagIPS_exc(dag_, d, 1);
    ASSERT_EQ(scmDagPostOrderTraversalIPS_exc(dag_), SCM_STATUS_SUCCESS);
    ASSERT_EQ(scmDagComputeNodeTransitiveIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_SUCCESS);
    ASSERT_EQ(dag_->nodes[d].reach, nullptr);
    // d is a root again, after a: the refresh from a walks on to it.
    dag_->initialRoots[dag_->initialRootCount++] = d;
    ASSERT_EQ(scmDagPostOrderTraversalIPS_exc(dag_), SCM_STATUS_SUCCESS);
    scmUpdateNodeTransitiveIPS_exc(dag_, a);
    ASSERT_NE(dag_->nodes[d].reach, nullptr);
    EXPECT_TRUE(scmDagNodeReaches(dag_, d, c));
    EXPECT_TRUE(scmDagNodeReaches(dag_, d, d));
    EXPECT_FALSE(scmDagNodeReaches(dag_, d, a));
    EXPECT_TRUE(scmDagNodeReaches(dag_, a, b));
}

TEST_F(ReachabilityTest, ANodeWithoutSuccessorsHasNoDelayUnlessItHoldsACheck) {
    const uint32_t plain = node({EU_FADD}), check = node({EU_ITML});
    dag_->nodes[check].drFlags = kHoldsCheck;
    const uint32_t feeder = node({EU_FADD});
    edge(feeder, check, SCM_CONFLICT_RAW, 7);
    finish();
    scmDagComputeMaxDelaysIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_);
    EXPECT_EQ(dag_->nodes[plain].maxDelay, 0u);
    EXPECT_EQ(dag_->nodes[check].maxDelay, 300u);
    EXPECT_EQ(dag_->nodes[feeder].maxDelay, 307u);
}

TEST_F(ReachabilityTest, ASequencingEdgeFromALongerPathLeavesEveryDelay) {
    const uint32_t a = node({EU_FADD}), b = node({EU_FADD}), c = node({EU_FADD}), d = node({EU_FADD});
    edge(a, b, SCM_CONFLICT_RAW, 7);
    edge(c, d, SCM_CONFLICT_RAW, 3);
    finish();
    scmDagComputeMaxDelaysIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_);
    std::vector<uint32_t> before;
    for (uint32_t n = 0; n < 4; ++n) {
        before.push_back(dag_->nodes[n].maxDelay);
    }
    EXPECT_EQ(before, std::vector<uint32_t>({7, 0, 3, 0}));
    // a (7) before c (3): nothing changes, not even a's own delay.
    edge(a, c, SCM_CONFLICT_SEQUENCING, 0, CONFLICT_REG_ORDER);
    ASSERT_EQ(scmDagPostOrderTraversalIPS_exc(dag_), SCM_STATUS_SUCCESS);
    scmUpdateMaxDelayIPS_exc(dag_, a, c);
    for (uint32_t n = 0; n < 4; ++n) {
        EXPECT_EQ(dag_->nodes[n].maxDelay, before[n]) << n;
    }
    // d (0) before a (7): d and whatever leads to it take the longer path.
    edge(d, a, SCM_CONFLICT_SEQUENCING, 0, CONFLICT_REG_ORDER);
    ASSERT_EQ(scmDagPostOrderTraversalIPS_exc(dag_), SCM_STATUS_SUCCESS);
    scmUpdateMaxDelayIPS_exc(dag_, d, a);
    EXPECT_EQ(dag_->nodes[d].maxDelay, 7u);
    EXPECT_EQ(dag_->nodes[c].maxDelay, 10u);
}

// A check source's delay is its successors' plus the check's share: a target with a
// smaller delay than the source's can still lengthen it (comparing the two delays alone
// would leave the source and everything before it short).
TEST_F(ReachabilityTest, ASequencingEdgeFromACheckCountsTheCheckShareOnTop) {
    const uint32_t feeder = node({EU_FADD}), check = node({EU_ITML}), a = node({EU_FADD}), b = node({EU_FADD});
    dag_->nodes[check].drFlags = kHoldsCheck;
    edge(feeder, check, SCM_CONFLICT_RAW, 7);
    edge(a, b, SCM_CONFLICT_RAW, 7);
    finish();
    scmDagComputeMaxDelaysIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_);
    ASSERT_EQ(dag_->nodes[check].maxDelay, 300u);
    ASSERT_EQ(dag_->nodes[a].maxDelay, 7u);
    edge(check, a, SCM_CONFLICT_SEQUENCING, 0, CONFLICT_REG_ORDER);
    ASSERT_EQ(scmDagPostOrderTraversalIPS_exc(dag_), SCM_STATUS_SUCCESS);
    scmUpdateMaxDelayIPS_exc(dag_, check, a);
    EXPECT_EQ(dag_->nodes[check].maxDelay, 307u);
    EXPECT_EQ(dag_->nodes[feeder].maxDelay, 314u);
}

class CombinerReachabilityTest : public kqgtest::HandDagTest {
protected:
    CombinerReachabilityTest() : HandDagTest(0) {}
};

// The combiner's marks come from kind-2 edges to one-instruction nodes, and every edge
// sets or clears them: the edge last in the list decides.
TEST_F(CombinerReachabilityTest, SuccessorMarksFollowTheLastReadAfterWriteEdge) {
    struct Case {
        std::vector<uint32_t> successorWords;  // edges pushed in this order: the last is first in the list
        std::vector<uint32_t> kinds;
        uint8_t marks;
    } cases[] = {
        {{EU_FMAD}, {SCM_CONFLICT_RAW}, SCM_SUCC_FMAD},
        {{EU_FMAD}, {SCM_CONFLICT_WAR}, 0},
        {{EU_FMAD, EU_FADD}, {SCM_CONFLICT_RAW, SCM_CONFLICT_RAW}, SCM_SUCC_FMAD},  // FADD first in the list
        {{EU_FADD, EU_FMAD}, {SCM_CONFLICT_RAW, SCM_CONFLICT_RAW}, 0},
        {{EU_SAMP}, {SCM_CONFLICT_RAW}, SCM_SUCC_LONG_UNIT},
        {{0x84031812}, {SCM_CONFLICT_RAW}, SCM_SUCC_LONG_UNIT},  // a memory operation
        {{EU_ITML}, {SCM_CONFLICT_RAW}, 0},
        {{0x80070D01}, {SCM_CONFLICT_RAW}, SCM_SUCC_TRANSCENDENTAL},
        {{0x80001805}, {SCM_CONFLICT_RAW}, SCM_SUCC_LONG_UNIT},
    };
    for (const Case& c : cases) {
        restart();
        const uint32_t producer = node({EU_FADD});
        for (size_t i = 0; i < c.successorWords.size(); ++i) {
            edge(producer, node({c.successorWords[i]}), c.kinds[i]);
        }
        finish();
        ASSERT_EQ(scmDagComputeNodeTransitiveIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_SUCCESS);
        EXPECT_EQ(dag_->nodes[producer].succFlags, c.marks) << std::hex << c.successorWords.back();
    }
}

TEST_F(ReachabilityTest, ALongLineReachesItsEndAndSumsItsDelaysWithoutMarksForTheScheduler) {
    // A long line of nodes: rows of many words, delays summed along the line.
    const uint32_t count = 3000;
    for (uint32_t n = 0; n < count; ++n) {
        node({EU_FMAD});
        if (n != 0) {
            edge(n - 1, n, SCM_CONFLICT_RAW, 1);
        }
    }
    finish();
    ASSERT_EQ(scmDagComputeNodeTransitiveIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_SUCCESS);
    scmDagComputeMaxDelaysIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_);
    EXPECT_EQ(dag_->nodes[0].maxDelay, count - 1);
    EXPECT_EQ(dag_->nodes[0].succFlags, 0);
    EXPECT_TRUE(scmDagNodeReaches(dag_, 0, count - 1));
    EXPECT_FALSE(scmDagNodeReaches(dag_, count - 1, 0));
}

}  // namespace
}  // namespace ips_reachability_test
