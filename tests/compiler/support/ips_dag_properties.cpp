/*
 * Checks the derived data of an IPS DAG against what its edges imply, and describes each
 * disagreement in text. Two entry points share the helpers: one reduces the DAG, then schedules
 * and unschedules all of it in a random order; the other augments it, then adds random sequencing
 * edges and checks again after each. Reachability is recomputed by a plain graph search, while
 * delays and path summaries are compared with a second run of the code that made them. Both entry
 * points change the DAG they are given and need its post order before anything else, so they make
 * that first.
 */
#include "compiler/support/ips_dag_properties.h"

#include <algorithm>
#include <initializer_list>
#include <random>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

#include "compiler/backend/ips_dr_passes.h"
#include "compiler/backend/ips_reachability.h"
#include "compiler/backend/ips_sequencing_edges.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"

namespace kqgtest {

namespace {

// The nodes reachable from each node over the current edges (a node reaches itself).
std::vector<std::vector<bool>> paths(const DAG_tag* pDag) {
    const uint32_t count = pDag->nodeCount;
    std::vector<std::vector<bool>> reach(count, std::vector<bool>(count, false));
    // A worklist search from each node in turn. A node is marked when it is pushed, so it enters
    // the list once and the search ends even on a graph with a cycle, which derivedFaults relies
    // on to report cycles.
    for (uint32_t a = 0; a < count; ++a) {
        std::vector<uint32_t> work{a};
        reach[a][a] = true;
        while (!work.empty()) {
            const uint32_t n = work.back();
            work.pop_back();
            for (const DAG_EDGE_EXC_tag* e = pDag->nodes[n].succEdges; e != nullptr; e = e->nextSucc) {
                if (!reach[a][e->toNode]) {
                    reach[a][e->toNode] = true;
                    work.push_back(e->toNode);
                }
            }
        }
    }
    return reach;
}

void reductionFaults(DAG_tag* pDag, uint32_t routine, uint32_t block, std::ostringstream& out) {
    // The edges are noted before the reach sets are computed, since that call also removes edges.
    // Parallel edges of one kind between the same two nodes fall together into one entry.
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> before;
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        for (const DAG_EDGE_EXC_tag* e = pDag->nodes[n].succEdges; e != nullptr; e = e->nextSucc) {
            before.insert({n, e->toNode, e->kind});
        }
    }
    if (scmDagComputeNodeTransitiveIPS_exc(routine, block, pDag) != SCM_STATUS_SUCCESS) {
        out << "the reach sets could not be had\n";
        return;
    }
    // Computed over the edges that are left, so a removed edge counts as implied only if the
    // reduced graph still has a path for it.
    const auto reach = paths(pDag);
    for (auto [from, to, kind] : before) {
        bool kept = false;
        for (const DAG_EDGE_EXC_tag* e = pDag->nodes[from].succEdges; e != nullptr; e = e->nextSucc) {
            // An edge of another kind between the same nodes is enough: what counts is that the
            // two are still joined directly.
            kept = kept || e->toNode == to;
        }
        // With edges 0 -> 1, 1 -> 2 and 0 -> 2, the last may go if it is an ordering edge, because
        // 2 is still reached through 1. If it is a RAW edge its loss is a fault in spite of that
        // path.
        if (!kept && (kind == SCM_CONFLICT_RAW || !reach[from][to])) {
            out << "edge " << from << " -> " << to << " of kind " << kind << " removed without another path\n";
        }
    }
    // The pairs with a == b are compared too: paths marks a node as reaching itself, so
    // scmDagNodeReaches must agree.
    for (uint32_t a = 0; a < pDag->nodeCount; ++a) {
        for (uint32_t b = 0; b < pDag->nodeCount; ++b) {
            if (scmDagNodeReaches(pDag, a, b) != reach[a][b]) {
                out << "reach of " << a << " wrong for " << b << "\n";
            }
        }
    }
}

// Everything scheduling touches in the bookkeeping.
std::vector<uint64_t> bookkeeping(const DAG_tag* pDag) {
    // The state is flattened into words in a fixed order, so that two snapshots can be compared
    // whole and a difference named by its word index. The chain is held by its address, so the
    // same instruction must head it again.
    std::vector<uint64_t> s{reinterpret_cast<uintptr_t>(pDag->checkChain)};
    // The bound is inclusive: passes run from 0 to drPassCount, and each gives three words.
    for (uint32_t p = 0; p <= pDag->drPassCount; ++p) {
        for (const int32_t* pCounts : {pDag->passPlainNodes, pDag->passWaitingNodes, pDag->passCheckNodes}) {
            s.push_back(static_cast<uint64_t>(pCounts[p]));
        }
    }
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        const DAG_NODE_EXC_tag& node = pDag->nodes[n];
        s.push_back(node.drFlags);
        for (uint32_t i = 0; i < node.instCount; ++i) {
            const MIR_INST_EXC* p = node.insts[i];
            s.insert(s.end(), {p->sched[SCM_SCHED_WAIT_COUNT], p->sched[SCM_SCHED_CHECK_LINK],
                               p->sched[SCM_SCHED_SAVED_CHECK_CHAIN], scmMirFlag(p, SCM_MIRF_CHECK_READ) ? 1u : 0u});
        }
    }
    return s;
}

// Schedules all nodes in a random valid order with a snapshot after each step, then undoes the
// steps backwards and compares. states[i] is the bookkeeping with the first i nodes scheduled, so
// it always has one entry more than order.
void scheduleFaults(DAG_tag* pDag, uint32_t routine, uint32_t block, uint32_t seed, std::ostringstream& out) {
    if (scmDagComputeTexSamChkInfoIPS_exc(routine, block, pDag) != SCM_STATUS_SUCCESS ||
        scmInitDRPassInfoIPS_exc(routine, block, pDag, 0) != SCM_STATUS_SUCCESS) {
        out << "the check bookkeeping could not be had\n";
        return;
    }
    // The generator is seeded by the caller, so a reported fault can be repeated with the same
    // seed.
    std::mt19937 rng(seed);
    std::vector<uint32_t> pending(pDag->nodeCount);
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        for (const DAG_EDGE_EXC_tag* e = pDag->nodes[n].predEdges; e != nullptr; e = e->nextPred) {
            // Counts edges, not distinct predecessors. Two parallel edges add 2 here and are taken
            // off one by one when the producer is scheduled, so the count still ends at 0.
            ++pending[n];
        }
    }
    std::vector<uint32_t> order;
    std::vector<std::vector<uint64_t>> states{bookkeeping(pDag)};
    while (order.size() < pDag->nodeCount) {
        std::vector<uint32_t> ready;
        for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
            // A scheduled node keeps a pending count of 0, so the flag is what stops it from being
            // chosen again.
            if (pending[n] == 0 && (pDag->nodes[n].state & SCM_DAG_NODE_SCHEDULED) == 0) {
                ready.push_back(n);
            }
        }
        if (ready.empty()) {
            out << "no node is ready: a cycle\n";
            break;
        }
        const uint32_t n = ready[rng() % ready.size()];
        // Both updates run before the node is marked as scheduled. The undo loop below does the
        // exact reverse: mark off, check info, then DR passes.
        scmUpdateDRPassInfoIPS_exc(pDag, n, 0);
        scmUpdateTexSamChkInfoIPS_exc(pDag, n, 0);
        pDag->nodes[n].state |= SCM_DAG_NODE_SCHEDULED;
        for (const DAG_EDGE_EXC_tag* e = pDag->nodes[n].succEdges; e != nullptr; e = e->nextSucc) {
            --pending[e->toNode];
        }
        order.push_back(n);
        states.push_back(bookkeeping(pDag));
    }
    // The counts must reach zero only when the whole block was scheduled; after a cycle cut the
    // order short, leftover nodes are expected and the test is skipped.
    for (uint32_t p = 0; p <= pDag->drPassCount && order.size() == pDag->nodeCount; ++p) {
        if (pDag->passPlainNodes[p] != 0 || pDag->passWaitingNodes[p] != 0 || pDag->passCheckNodes[p] != 0) {
            out << "pass " << p << " still counts nodes after the whole block\n";
        }
    }
    for (size_t i = order.size(); i-- > 0;) {
        const uint32_t n = order[i];
        pDag->nodes[n].state &= static_cast<uint8_t>(~SCM_DAG_NODE_SCHEDULED);
        scmUpdateTexSamChkInfoIPS_exc(pDag, n, 1);
        scmUpdateDRPassInfoIPS_exc(pDag, n, 1);
        const std::vector<uint64_t> now = bookkeeping(pDag);
        // For the order 4, 0, 2, undoing node 2 (i = 2) must bring back states[2], the snapshot
        // taken after 4 and 0.
        if (now != states[i]) {
            size_t at = 0;
            while (at < now.size() && now[at] == states[i][at]) {
                ++at;
            }
            out << "unscheduling node " << n << " (step " << i << ") does not restore the bookkeeping: word " << at
                << " is " << now[at] << ", was " << states[i][at] << "\n";
            // Stops at the first mismatch, since the earlier steps would be undone from a state
            // that is already wrong.
            break;
        }
    }
}

// What a node's path summary holds (the feeds-a-check mark only grows, so it is left out).
std::vector<int64_t> pathSummaries(const DAG_tag* pDag) {
    std::vector<int64_t> s;
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        const DAG_NODE_EXC_tag& node = pDag->nodes[n];
        // Four words per node, in node order. derivedFaults turns an index back into node i / 4
        // and word i % 4, so index 9 is maxDRPassInPath of node 2; a word added here must change
        // those divisors too.
        s.insert(s.end(), {node.minUsedDRPass, node.maxDRPassInPath, node.checkDepth,
                           node.drFlags & SCM_NODE_DR_PATH_ENDS_IN_CHECK});
    }
    return s;
}

bool isCheckInst(const MIR_INST_EXC* pInst) { return INST_CAUSES_DEPENDENCY(pInst->opcodeWord) != 0; }

// The DR rule of one edge: the consumer issues no earlier than the producer's result is
// there (its whole pass when the consumer waits).
bool levelled(const DAG_tag* pDag, const DAG_EDGE_EXC_tag& edge) {
    const DAG_NODE_EXC_tag& producer = pDag->nodes[edge.fromNode];
    const DAG_NODE_EXC_tag& consumer = pDag->nodes[edge.toNode];
    const MIR_INST_EXC* pProducer = producer.insts[edge.fromSlot];
    const MIR_INST_EXC* pConsumer = consumer.insts[edge.toSlot];
    // An edge end without an instruction in its slot gives nothing to compare, so it counts as
    // levelled.
    if (pProducer == nullptr || pConsumer == nullptr) {
        return true;
    }
    const bool producerCheck = isCheckInst(pProducer) || (producer.drFlags & SCM_NODE_DR_HOLDS_CHECK) != 0 ||
                               isCheckInst(producer.insts[0]);
    const bool consumerWaits =
        scmMirFlag(pConsumer, SCM_MIRF_CHECK_READ) || (consumer.drFlags & SCM_NODE_DR_WAITS) != 0;
    // drPassOut of a node with a check is the pass its result is there in, one later than the pass
    // it issues in. For a check producer with drPassOut 2, a waiting consumer must issue in pass 2
    // or later and one that does not wait in pass 1 or later.
    uint32_t needed = producer.drPassOut;
    if (!consumerWaits && producerCheck && needed != 0) {
        --needed;
    }
    const bool consumerCheck = isCheckInst(pConsumer) || (consumer.drFlags & SCM_NODE_DR_HOLDS_CHECK) != 0;
    // The same step back for the consumer: one with a check and drPassOut 3 issues in pass 2. The
    // tests against 0 keep the unsigned values from wrapping.
    const uint32_t issue = consumerCheck && consumer.drPassOut != 0 ? consumer.drPassOut - 1 : consumer.drPassOut;
    return issue >= needed;
}

// Compares the stored reach sets, pass levels, delays and path summaries with the current edges.
// Delays and summaries are recomputed in place, so the DAG leaves with fresh values and a stale
// one found here does not carry over into the check after the next edge.
void derivedFaults(DAG_tag* pDag, uint32_t routine, uint32_t block, const char* when, std::ostringstream& out) {
    const auto reach = paths(pDag);
    uint32_t passMax = 0;
    for (uint32_t a = 0; a < pDag->nodeCount; ++a) {
        passMax = std::max(passMax, pDag->nodes[a].drPassOut);
        for (uint32_t b = 0; b < pDag->nodeCount; ++b) {
            // Two different nodes that reach each other lie on a cycle; each such pair is reported
            // twice, once from either side.
            if (a != b && reach[a][b] && reach[b][a]) {
                out << when << ": nodes " << a << " and " << b << " lie on a cycle\n";
            }
            if (scmDagNodeReaches(pDag, a, b) != reach[a][b]) {
                out << when << ": reach of " << a << " wrong for " << b << "\n";
            }
        }
        for (const DAG_EDGE_EXC_tag* e = pDag->nodes[a].succEdges; e != nullptr; e = e->nextSucc) {
            if (!levelled(pDag, *e)) {
                out << when << ": edge " << a << " -> " << e->toNode << " not levelled in DR passes\n";
            }
        }
    }
    // drPassCount serves as the highest pass number in bookkeeping's inclusive loop, so no node
    // may have a drPassOut above it.
    if (pDag->drPassCount < passMax) {
        out << when << ": drPassCount " << pDag->drPassCount << " below pass " << passMax << "\n";
    }
    // The stored delays are copied first because the call below overwrites maxDelay in the nodes.
    std::vector<uint32_t> delays;
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        delays.push_back(pDag->nodes[n].maxDelay);
    }
    scmDagComputeMaxDelaysIPS_exc(routine, block, pDag);
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        if (delays[n] != pDag->nodes[n].maxDelay) {
            out << when << ": maxDelay of " << n << " is " << delays[n] << ", afresh " << pDag->nodes[n].maxDelay
                << "\n";
        }
    }
    // Taken before the recomputation for the same reason as the delays.
    const std::vector<int64_t> summaries = pathSummaries(pDag);
    if (scmDagComputeTexSamChkInfoIPS_exc(routine, block, pDag) != SCM_STATUS_SUCCESS) {
        out << when << ": the path summaries could not be had\n";
        return;
    }
    const std::vector<int64_t> fresh = pathSummaries(pDag);
    for (size_t i = 0; i < fresh.size(); ++i) {
        if (summaries[i] != fresh[i]) {
            out << when << ": path summary word " << i % 4 << " of node " << i / 4 << " is " << summaries[i]
                << ", afresh " << fresh[i] << "\n";
        }
    }
}

bool isRoot(const DAG_tag* pDag, uint32_t node) {
    return std::find(pDag->roots, pDag->roots + pDag->rootCount, node) != pDag->roots + pDag->rootCount;
}

}  // namespace

std::string ipsBookkeepingFaults(DAG_tag* pDag, uint32_t routine, uint32_t block, uint32_t seed) {
    std::ostringstream out;
    if (scmDagPostOrderTraversalIPS_exc(pDag) != SCM_STATUS_SUCCESS) {
        return "no post order\n";
    }
    reductionFaults(pDag, routine, block, out);
    // Runs after the reduction, so the delays belong to the edges that remain when scheduling
    // starts.
    scmDagComputeMaxDelaysIPS_exc(routine, block, pDag);
    scheduleFaults(pDag, routine, block, seed, out);
    return out.str();
}

}  // namespace kqgtest

namespace kqgtest {

std::string ipsSequencingFaults(DAG_tag* pDag, uint32_t routine, uint32_t block, uint32_t seed, uint32_t edges) {
    std::ostringstream out;
    if (scmDagPostOrderTraversalIPS_exc(pDag) != SCM_STATUS_SUCCESS ||
        scmDagComputeNodeTransitiveIPS_exc(routine, block, pDag) != SCM_STATUS_SUCCESS) {
        return "no post order or reach sets\n";
    }
    scmDagComputeMaxDelaysIPS_exc(routine, block, pDag);
    if (scmDagComputeTexSamChkInfoIPS_exc(routine, block, pDag) != SCM_STATUS_SUCCESS) {
        return "no path summaries\n";
    }
    if (scmAugmentDAGIPS_exc(routine, block, pDag) != SCM_STATUS_SUCCESS) {
        return "the augmentation failed\n";
    }
    // A first check before random edges go in, so that faults of the augmentation are not blamed
    // on an edge.
    derivedFaults(pDag, routine, block, "after the augmentation", out);
    std::mt19937 rng(seed);
    // edges limits the attempts, not the additions, since a pair that is already ordered uses one
    // up. A DAG with fewer than two nodes has no pair to try, and an empty one would make the
    // modulo divide by zero.
    for (uint32_t i = 0; i < edges && pDag->nodeCount > 1; ++i) {
        const uint32_t from = rng() % pDag->nodeCount;
        const uint32_t to = rng() % pDag->nodeCount;
        // If from already reaches to, the new edge would order nothing new; if to reaches from, it
        // would close a cycle. Drawing the same node twice is skipped as well, as a node reaches
        // itself.
        if (scmDagNodeReaches(pDag, from, to) || scmDagNodeReaches(pDag, to, from)) {
            continue;
        }
        // The edge runs from the last instruction of the first group to the first of the second:
        // with instCount 3 it leaves from slot 2 and enters at slot 0.
        const DAG_CONFLICT_EXC_tag conflict{from, pDag->nodes[from].instCount - 1u, to, 0, SCM_CONFLICT_SEQUENCING, 0,
                                            CONFLICT_REG_ORDER};
        EDGE_OPTION_CODE_tag option = EDGE_OPTION_NONE;
        int drChanged = 0;
        // Neither node reaches the other, so there can be no edge between them yet and the only
        // right outcome is a new one.
        if (scmAddEdgeToDAGIPS_exc(pDag, from, to, &conflict, &drChanged, 1, &option) != SCM_STATUS_SUCCESS ||
            option != EDGE_OPTION_NEW) {
            out << "the sequencing edge " << from << " -> " << to << " was not added\n";
            break;
        }
        // The node now has a predecessor, so it must have left the root list.
        if (isRoot(pDag, to)) {
            out << "node " << to << " stays a root after the edge from " << from << "\n";
        }
        std::ostringstream when;
        when << "after the edge " << from << " -> " << to;
        derivedFaults(pDag, routine, block, when.str().c_str(), out);
    }
    return out.str();
}

}  // namespace kqgtest
