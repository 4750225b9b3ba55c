/*
 * Checks the merging of nodes in small IPS dependency DAGs, the copying of edges between nodes and
 * the compaction of the node array. A test adds nodes and edges, calls prepare() to complete the
 * DAG with its reach sets and no-stall roots, and then changes dag_, the state all helpers share.
 * mergeInto() renames instructions before it merges, and expectConsistent() compares lists, counts
 * and roots with each other afterwards. The random test also uses orderedPairs(), which walks the
 * edges without the reach sets and so gives an independent answer to hold them against.
 * Instructions are tracked by pointer, because a node number can become invalid or be reassigned.
 */
#include "compiler/backend/ips_node_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "compiler/backend/ips_dr_passes.h"
#include "compiler/backend/ips_reachability.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/support/hand_dag_fixture.h"
#include "compiler/support/seed_names.h"

namespace ips_node_merge_test {
namespace {

class NodeMergeTest : public kqgtest::HandDagTest {
protected:
    NodeMergeTest() : HandDagTest(0) {}

    // Names the target as the node of every instruction of the listed nodes, placed after
    // the target's own (or before them), as the combiner does before a merge; then merges.
    int mergeInto(uint32_t target, std::vector<uint32_t> nodes, bool targetLast = false) {
        // One counter runs across all the nodes, so the slots of the merged group are consecutive:
        // a target with two instructions takes 0 and 1, and the first listed node goes on from 2.
        // The order of the name() calls is therefore the order of the instructions in the group.
        uint32_t slot = 0;
        auto name = [&](uint32_t n) {
            for (uint32_t i = 0; i < dag_->nodes[n].instCount; ++i) {
                inst(n, i)->sched[SCM_SCHED_DAG_NODE_NO] = target;
                inst(n, i)->sched[SCM_SCHED_DAG_NODE_SLOT] = slot++;
            }
        };
        if (!targetLast) {
            name(target);
        }
        for (uint32_t n : nodes) {
            name(n);
        }
        if (targetLast) {
            name(target);
        }
        // The instructions must carry their new node and slot before this call. The vector is a
        // by-value copy, so the pointer handed over never refers to the caller's list.
        return scmMergeDAGNodesIPS_exc(dag_, target, nodes.data(), static_cast<uint32_t>(nodes.size()));
    }

    // Call this once after the last edge and before any merge. It returns void because ASSERT
    // macros need that; a failed one leaves only this helper, and the calling test runs on.
    void prepare() {
        finish();
        ASSERT_EQ(scmDagComputeNodeTransitiveIPS_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_SUCCESS);
        for (uint32_t i = 0; i < dag_->rootCount; ++i) {
            // The root goes into the slot at the current count first, and the add call comes
            // second. The loop relies on that call to advance the count; otherwise each root would
            // overwrite the one before.
            dag_->noStallRoots[dag_->noStallRootCount] = dag_->roots[i];
            ASSERT_EQ(scmAddOneItemToDagSetIPS_exc(dag_, SCM_DAG_POOL_NO_STALL_ROOTS), SCM_STATUS_SUCCESS);
        }
    }

    std::vector<uint32_t> noStallRoots() const {
        return {dag_->noStallRoots, dag_->noStallRoots + dag_->noStallRootCount};
    }

    // The lists agree with each other and with the nodes' counts; no edge touches an
    // invalid node or loops; every conflict of an edge joins the edge's two nodes; every
    // valid node without predecessors is a root.
    void expectConsistent() {
        for (uint32_t n = 0; n < dag_->nodeCount; ++n) {
            const DAG_NODE_EXC_tag& node = dag_->nodes[n];
            // A node merged away keeps its place in the array until compaction, but it has to have
            // given up both edge lists.
            if ((node.state & SCM_DAG_NODE_VALID) == 0) {
                EXPECT_EQ(node.succEdges, nullptr);
                EXPECT_EQ(node.predEdges, nullptr);
                continue;
            }
            for (uint32_t i = 0; i < node.instCount; ++i) {
                // The numbers stored in an instruction must agree with where it really sits, which
                // shows that the merge laid the group out in the slots mergeInto() chose.
                EXPECT_EQ(inst(n, i)->sched[SCM_SCHED_DAG_NODE_NO], n);
                EXPECT_EQ(inst(n, i)->sched[SCM_SCHED_DAG_NODE_SLOT], i);
            }
            for (const DAG_EDGE_EXC_tag* pEdge = node.succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
                EXPECT_EQ(pEdge->fromNode, n);
                EXPECT_NE(pEdge->toNode, n) << "self edge";
                EXPECT_NE(dag_->nodes[pEdge->toNode].state & SCM_DAG_NODE_VALID, 0) << n << " -> " << pEdge->toNode;
                const auto preds = predecessors(pEdge->toNode);
                // Exactly one entry is expected: zero would mean the edge is missing from the
                // target's side, and two that parallel edges were not folded into one.
                EXPECT_EQ(std::count(preds.begin(), preds.end(), n), 1);
                // Conflicts form a chain of indices into edgeConflicts that ends with SCM_NONE.
                // When an edge moves to another node, every link of its chain has to be rewritten,
                // not just the edge itself.
                for (uint32_t c = pEdge->firstConflict; c != SCM_NONE; c = dag_->edgeConflicts[c].next) {
                    EXPECT_EQ(dag_->edgeConflicts[c].fromNode, n);
                    EXPECT_EQ(dag_->edgeConflicts[c].toNode, pEdge->toNode);
                }
            }
            EXPECT_EQ(node.pendingPreds, predecessors(n).size()) << n;
            const auto r = roots();
            // The check works both ways: a node with nothing pending is in the root list exactly
            // once, and a node still waiting for a predecessor is not there at all.
            EXPECT_EQ(std::count(r.begin(), r.end(), n), node.pendingPreds == 0 ? 1 : 0) << n;
        }
    }

    // The instruction pairs ordered by a path (or sharing a node).
    std::set<std::pair<const MIR_INST_EXC*, const MIR_INST_EXC*>> orderedPairs() const {
        // Pairs hold instruction pointers, so sets taken before and after a merge or compaction
        // can be compared directly even though the node numbers differ.
        std::set<std::pair<const MIR_INST_EXC*, const MIR_INST_EXC*>> pairs;
        for (uint32_t a = 0; a < dag_->nodeCount; ++a) {
            std::vector<bool> seen(dag_->nodeCount, false);
            std::vector<uint32_t> work{a};
            // Marking a node when it is pushed keeps it from entering the work list twice, however
            // many paths lead to it.
            seen[a] = true;
            while (!work.empty()) {
                const uint32_t n = work.back();
                work.pop_back();
                for (uint32_t s : successors(n)) {
                    if (!seen[s]) {
                        seen[s] = true;
                        work.push_back(s);
                    }
                }
            }
            for (uint32_t b = 0; b < dag_->nodeCount; ++b) {
                // The test a != b leaves out pairs within one node, so a caller that compares
                // across merges has to accept instructions that now share a node by itself.
                for (uint32_t i = 0; seen[b] && a != b && i < dag_->nodes[a].instCount; ++i) {
                    for (uint32_t j = 0; j < dag_->nodes[b].instCount; ++j) {
                        pairs.insert({dag_->nodes[a].insts[i], dag_->nodes[b].insts[j]});
                    }
                }
            }
        }
        return pairs;
    }
};

TEST_F(NodeMergeTest, TwoIndependentRootsBecomeOneRoot) {
    const uint32_t a = node({EU_FADD}), b = node({EU_FMUL}), c = node({EU_FADD}), d = node({EU_FADD});
    edge(a, c, SCM_CONFLICT_RAW, 7);
    edge(b, d, SCM_CONFLICT_RAW, 7);
    prepare();
    // The pointer is fetched now because b is no longer a valid node after the merge, and its
    // instruction is then found under a.
    MIR_INST_EXC* pB = inst(b);
    ASSERT_EQ(mergeInto(a, {b}), SCM_STATUS_SUCCESS);
    EXPECT_EQ(roots(), std::vector<uint32_t>({a}));
    EXPECT_EQ(initialRoots(), std::vector<uint32_t>({a}));
    EXPECT_EQ(noStallRoots(), std::vector<uint32_t>({a}));
    EXPECT_EQ(dag_->nodes[a].instCount, 2);
    EXPECT_EQ(inst(a, 1), pB);
    EXPECT_EQ(pB->sched[SCM_SCHED_DAG_NODE_NO_SAVED], a);
    // a's single instruction holds slot 0, so b's lands in slot 1; the saved copies of node and
    // slot must follow the merge as well.
    EXPECT_EQ(pB->sched[SCM_SCHED_DAG_NODE_SLOT_SAVED], 1u);
    EXPECT_EQ(dag_->nodes[b].state & SCM_DAG_NODE_VALID, 0);
    EXPECT_EQ(dag_->validNodeCount, 3);
    // b's successor is a's now; the merged group's second member issues a cycle later.
    ASSERT_NE(findEdge(a, d), nullptr);
    // The terms add up to 7, the latency the edge had when it left b.
    EXPECT_EQ(findEdge(a, d)->latency, 7u + 1 - 0 - 2 + 1);
    EXPECT_EQ(findEdge(a, c)->latency, 7u);  // the target's own edges stay as they were
    EXPECT_TRUE(scmDagNodeReaches(dag_, a, d));
    expectConsistent();
}

// Merging c into p turns the edge p -> c into one from p to itself, which has to disappear. If it
// stayed, p would wait for itself and could never be a root.
TEST_F(NodeMergeTest, ANodeMergedWithItsOnlyPredecessorLeavesNoSelfEdge) {
    const uint32_t p = node({EU_FADD}), c = node({EU_FMUL}), d = node({EU_FADD});
    edge(p, c, SCM_CONFLICT_RAW, 7);
    edge(c, d, SCM_CONFLICT_RAW, 7);
    prepare();
    ASSERT_EQ(mergeInto(p, {c}), SCM_STATUS_SUCCESS);
    EXPECT_EQ(successors(p), std::vector<uint32_t>({d}));
    EXPECT_EQ(predecessors(p), std::vector<uint32_t>());
    EXPECT_EQ(dag_->nodes[d].pendingPreds, 1u);
    // The edge to d now starts at slot 1, where c's instruction sits behind p's.
    EXPECT_EQ(findEdge(p, d)->fromSlot, 1u);
    EXPECT_EQ(roots(), std::vector<uint32_t>({p}));
    expectConsistent();
}

// The other way round: the node takes its only predecessor, a root, and becomes the root.
TEST_F(NodeMergeTest, ANodeThatTakesItsOnlyPredecessorTakesItsRootPlace) {
    const uint32_t p = node({EU_FADD}), c = node({EU_FMUL}), d = node({EU_FADD});
    edge(p, c, SCM_CONFLICT_RAW, 7);
    edge(c, d, SCM_CONFLICT_RAW, 7);
    prepare();
    // With targetLast set, p's instruction takes slot 0 and c's slot 1, so the producer still
    // stands before its reader although the reader's node survives.
    ASSERT_EQ(mergeInto(c, {p}, true), SCM_STATUS_SUCCESS);
    EXPECT_EQ(predecessors(c), std::vector<uint32_t>());
    EXPECT_EQ(roots(), std::vector<uint32_t>({c}));
    EXPECT_EQ(initialRoots(), std::vector<uint32_t>({c}));
    EXPECT_EQ(dag_->postOrderCount, 2u);  // c and d: the walk from the roots finds them
    EXPECT_TRUE(scmDagNodeReaches(dag_, c, d));
    expectConsistent();
}

TEST_F(NodeMergeTest, AMergeInOneDrPassLeavesEveryPassAndOneAcrossPassesLevelsTheGroup) {
    for (bool samePass : {true, false}) {
        SCOPED_TRACE(samePass);
        restart();
        // sample -> reader (pass 1) -> tail; x and y in pass 0.
        const uint32_t sample = node({EU_SAMP}), reader = node({EU_FADD}), tail = node({EU_FADD});
        const uint32_t x = node({EU_FADD}), y = node({EU_FMUL});
        scmSetMirFlag(inst(reader), SCM_MIRF_CHECK_READ, true);
        inst(sample)->sched[SCM_SCHED_DR_PASS] = 1;
        // This runs after the read flag and the pass number have been written to the instructions,
        // and before the edges and pass updates that build on the node info.
        for (uint32_t n = 0; n < dag_->nodeCount; ++n) {
            scmUpdateWholeNodeInfoIPS_exc(dag_, n, 1, 1, nullptr);
        }
        edge(sample, reader, SCM_CONFLICT_RAW, 0);
        edge(reader, tail, SCM_CONFLICT_RAW, 7);
        edge(x, y, SCM_CONFLICT_WAR, 0);
        dag_->drPassCount = 1;
        for (uint32_t n : {reader, tail}) {
            // A negative result means failure, hence the comparison with zero instead of a status
            // code.
            ASSERT_GE(scmUpdateDRPassIPS_exc(dag_, sample, 0, n, 0, nullptr), 0);
        }
        ASSERT_EQ(dag_->nodes[tail].drPassOut, 1u);
        prepare();
        // Every node still has one instruction here, so the node number serves as the index of its
        // pass.
        std::vector<uint32_t> before;
        for (uint32_t n = 0; n < dag_->nodeCount; ++n) {
            before.push_back(inst(n)->sched[SCM_SCHED_DR_PASS]);
        }
        MIR_INST_EXC* pX = inst(x);
        MIR_INST_EXC* pY = inst(y);
        // In the first case x and y are both in pass 0, so no pass may change. In the second x
        // moves up from pass 0 to the reader's pass 1, and y, which must follow x, has to move
        // with it.
        ASSERT_EQ(samePass ? mergeInto(x, {y}) : mergeInto(reader, {x}), SCM_STATUS_SUCCESS);
        if (samePass) {
            for (uint32_t n : {sample, reader, tail}) {
                EXPECT_EQ(inst(n)->sched[SCM_SCHED_DR_PASS], before[n]) << n;
            }
            EXPECT_EQ(pX->sched[SCM_SCHED_DR_PASS], before[x]);
            EXPECT_EQ(pY->sched[SCM_SCHED_DR_PASS], before[y]);
        } else {
            // x joins the reader's group and issues with it, in pass 1.
            EXPECT_EQ(pX->sched[SCM_SCHED_DR_PASS], 1u);
            EXPECT_EQ(dag_->nodes[reader].drPassOut, 1u);
            EXPECT_EQ(successors(reader).size(), 2u);  // tail, and y after x
            EXPECT_EQ(dag_->nodes[y].drPassOut, 1u);   // pushed down
        }
        EXPECT_EQ(dag_->drPassCount, 1u);
        expectConsistent();
    }
}

TEST_F(NodeMergeTest, CopiedEdgesFollowTheMasksAndTakeTheTargetOutOfTheRoots) {
    const uint32_t p = node({EU_FADD}), source = node({EU_FADD}), s1 = node({EU_FADD}), s2 = node({EU_FADD});
    const uint32_t target = node({EU_FMUL});
    edge(p, source, SCM_CONFLICT_RAW, 7);
    edge(source, s1, SCM_CONFLICT_RAW, 7);
    edge(source, s2, SCM_CONFLICT_WAR, 0, CONFLICT_REG_PRED);
    prepare();
    const uint32_t raw = 1u << SCM_CONFLICT_RAW;
    const uint32_t crf = 1u << CONFLICT_REG_CRF;
    // The last argument picks the side: 1 copies the source's successor edges, 0 its predecessor
    // edges. The edge to s2 matches neither mask, being a WAR conflict on a predicate, so only s1
    // gains a predecessor, going from one to two.
    ASSERT_EQ(scmCopyNodeEdges_exc(dag_, {target, 0}, {source, 0}, raw, crf, 1), SCM_STATUS_SUCCESS);
    EXPECT_EQ(successors(target), std::vector<uint32_t>({s1}));
    EXPECT_EQ(dag_->nodes[s1].pendingPreds, 2u);
    const auto before = roots();
    // Outgoing edges alone do not stop the target from being a root; only the predecessor copied
    // next does.
    EXPECT_NE(std::count(before.begin(), before.end(), target), 0);
    ASSERT_EQ(scmCopyNodeEdges_exc(dag_, {target, 0}, {source, 0}, raw, crf, 0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(predecessors(target), std::vector<uint32_t>({p}));
    EXPECT_EQ(dag_->nodes[target].pendingPreds, 1u);
    const auto r = roots();
    EXPECT_EQ(std::count(r.begin(), r.end(), target), 0);
    const auto initial = initialRoots();
    EXPECT_EQ(std::count(initial.begin(), initial.end(), target), 0);
    EXPECT_TRUE(scmDagNodeReaches(dag_, p, s1));
    expectConsistent();
}

TEST_F(NodeMergeTest, CompactionRenumbersNodesEdgesAndBucketsAndMakesRoomForRoots) {
    const uint32_t a = node({EU_FADD}), b = node({EU_FMUL}), c = node({EU_FADD}), d = node({EU_FADD});
    const uint32_t e = node({EU_FADD});
    edge(a, c, SCM_CONFLICT_RAW, 7);
    edge(c, d, SCM_CONFLICT_RAW, 7);
    prepare();
    MIR_INST_EXC* pD = inst(d);
    MIR_INST_EXC* pE = inst(e);
    ASSERT_EQ(mergeInto(a, {b}), SCM_STATUS_SUCCESS);
    // Nodes a to e start as 0 to 4. With b gone, a stays 0 and c, d and e move down to 1, 2 and 3,
    // so the edge c -> d must read 1 -> 2.
    ASSERT_EQ(scmRemoveInvalidNodesIPS_exc(dag_), SCM_STATUS_SUCCESS);
    EXPECT_EQ(dag_->nodeCount, 4u);
    EXPECT_EQ(dag_->validNodeCount, 4);
    EXPECT_EQ(inst(2), pD);
    EXPECT_EQ(inst(3), pE);
    EXPECT_EQ(successors(1), std::vector<uint32_t>({2}));
    // e (now 3) had no predecessors: a root under its new number, in both lists.
    const auto r = roots();
    EXPECT_EQ(std::count(r.begin(), r.end(), 3u), 1);
    EXPECT_EQ(std::count(r.begin(), r.end(), e), 0);
    EXPECT_EQ(initialRoots().back(), 3u);
    // The bucket of an instruction's node number finds its node.
    for (uint32_t n = 0; n < dag_->nodeCount; ++n) {
        bool found = false;
        for (uint32_t m = dag_->nodeBuckets[n % SCM_DAG_BUCKETS]; m != SCM_NONE; m = dag_->nodes[m].nextInBucket) {
            found = found || m == n;
        }
        EXPECT_TRUE(found) << n;
    }
    expectConsistent();
}

class RandomMergeTest : public NodeMergeTest, public ::testing::WithParamInterface<uint32_t> {};

// Random DAGs, merges of nodes that no path orders (and of a node with a sole successor):
// the DAG stays consistent, every order between instructions stays, the reach sets match
// a full computation, and compaction keeps all of it.
TEST_P(RandomMergeTest, MergesKeepEveryOrderAndTheListsConsistent) {
    // The standard fixes the sequence of mt19937, so a failing seed builds the same DAG and the
    // same merges again.
    std::mt19937 rng(GetParam());
    const uint32_t count = 6 + rng() % 30;
    for (uint32_t n = 0; n < count; ++n) {
        node({EU_FADD});
    }
    for (uint32_t a = 0; a < count; ++a) {
        // Edges run only from a lower to a higher node, so the random graph cannot contain a
        // cycle.
        for (uint32_t b = a + 1; b < count; ++b) {
            if (rng() % 5 == 0) {
                edge(a, b, rng() % 4, rng() % 8);
            }
        }
    }
    prepare();
    // Taken after prepare() and before the first merge, this is the set of orders that has to
    // survive.
    const auto ordered = orderedPairs();
    for (int merges = 0; merges < 6; ++merges) {
        std::vector<uint32_t> valid;
        for (uint32_t n = 0; n < count; ++n) {
            if ((dag_->nodes[n].state & SCM_DAG_NODE_VALID) != 0) {
                valid.push_back(n);
            }
        }
        const uint32_t a = valid[rng() % valid.size()];
        const uint32_t b = valid[rng() % valid.size()];
        // Two nodes joined by a path through a third must not be merged: from a -> x -> b the
        // group would both precede and follow x, a cycle. The answers come from the reach sets, so
        // each round also depends on the previous merge having refreshed them.
        const bool independent = !scmDagNodeReaches(dag_, a, b) && !scmDagNodeReaches(dag_, b, a);
        // Here the direct edge is the only path between the two, so merging them leaves nothing in
        // between.
        const bool sole = successors(a) == std::vector<uint32_t>({b}) && predecessors(b) == std::vector<uint32_t>({a});
        // A group is limited to four instructions. A rejected pair still uses up one of the six
        // rounds, so a seed may merge fewer times.
        if (a == b || dag_->nodes[a].instCount + dag_->nodes[b].instCount > 4 || !(independent || sole)) {
            continue;
        }
        const bool intoFirst = rng() % 2 == 0;
        ASSERT_EQ(mergeInto(intoFirst ? a : b, {intoFirst ? b : a}, rng() % 2 == 0), SCM_STATUS_SUCCESS);
        expectConsistent();
    }
    const auto after = orderedPairs();
    for (const auto& pair : ordered) {
        // A pair that now shares a node counts as kept, since orderedPairs() does not list such
        // pairs.
        const bool together = pair.first->sched[SCM_SCHED_DAG_NODE_NO] == pair.second->sched[SCM_SCHED_DAG_NODE_NO];
        EXPECT_TRUE(together || after.count(pair) != 0) << "an order was lost";
    }
    // The refreshed reach sets against the paths of the edges.
    for (uint32_t a = 0; a < count; ++a) {
        for (uint32_t b = 0; b < count && (dag_->nodes[a].state & SCM_DAG_NODE_VALID) != 0; ++b) {
            if ((dag_->nodes[b].state & SCM_DAG_NODE_VALID) == 0 || a == b) {
                continue;
            }
            // The first instructions can stand for their nodes, because orderedPairs() enters
            // either all pairs between two nodes or none.
            const bool path = after.count({dag_->nodes[a].insts[0], dag_->nodes[b].insts[0]}) != 0;
            EXPECT_EQ(scmDagNodeReaches(dag_, a, b), path) << a << " reaches " << b;
        }
    }
    ASSERT_EQ(scmRemoveInvalidNodesIPS_exc(dag_), SCM_STATUS_SUCCESS);
    EXPECT_EQ(dag_->validNodeCount, static_cast<int32_t>(dag_->nodeCount));
    expectConsistent();
    // Compaction may only renumber, so the pointer pairs must be exactly equal here, whereas a
    // merge may also add orders.
    EXPECT_EQ(orderedPairs(), after);
}

// The end of the range is exclusive, which gives seeds 1 to 40.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomMergeTest, ::testing::Range(1u, 41u), kqgtest::seedName);

}  // namespace
}  // namespace ips_node_merge_test
