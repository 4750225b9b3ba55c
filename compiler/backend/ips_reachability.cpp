#include "compiler/backend/ips_reachability.h"

#include <algorithm>
#include <cstring>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"

namespace {

constexpr uint8_t kHoldsCheck = 0x02;  // drFlags: the node holds a check instruction

bool inRange(uint32_t value, uint32_t first, uint32_t last) { return value >= first && value <= last; }

bool hasBit(const uint32_t* pRow, uint32_t node) { return (pRow[node / 32] >> (node % 32) & 1u) != 0; }
void setBit(uint32_t* pRow, uint32_t node) { pRow[node / 32] |= 1u << (node % 32); }

uint32_t postOrderEntry(const DAG_tag* pDag, uint32_t i) { return pDag->nodes[i].postOrderNode; }

// Gives the node its two rows of the matrix when it has none yet.
void attachRows(DAG_tag* pDag, uint32_t node) {
    DAG_NODE_EXC_tag& n = pDag->nodes[node];
    if (n.reach == nullptr) {
        n.reach = pDag->reachMatrix + 2 * node * pDag->reachWords;
        n.reachAgain = n.reach + pDag->reachWords;
    }
}

// The node's rows from its successors: reach holds the node and everything its successors
// reach; reachAgain what two different successors reach, or what a successor reaches twice.
void foldSuccessors(DAG_tag* pDag, uint32_t node) {
    DAG_NODE_EXC_tag& n = pDag->nodes[node];
    const uint32_t words = pDag->reachWords;
    std::memset(n.reach, 0, words * sizeof(uint32_t));
    std::memset(n.reachAgain, 0, words * sizeof(uint32_t));
    setBit(n.reach, node);
    for (const DAG_EDGE_EXC_tag* pEdge = n.succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
        const DAG_NODE_EXC_tag& succ = pDag->nodes[pEdge->toNode];
        if (succ.reach == nullptr) {
            // A successor the post-order walk did not meet: it stands for itself alone.
            if (hasBit(n.reach, pEdge->toNode)) {
                setBit(n.reachAgain, pEdge->toNode);
            }
            setBit(n.reach, pEdge->toNode);
            continue;
        }
        for (uint32_t j = 0; j < words; ++j) {
            n.reachAgain[j] |= (succ.reach[j] & n.reach[j]) | succ.reachAgain[j];
            n.reach[j] |= succ.reach[j];
        }
    }
}

bool isEmission(uint32_t opcode) {
    return opcode == 0x1800 || opcode == 0x1801 || inRange(opcode, 0x1805, 0x1808) || inRange(opcode, 0x180A, 0x180D);
}

// The combiner's successor marks; every edge sets or clears each of them, so the last
// edge of the list decides.
void markSuccessors(DAG_tag* pDag, uint32_t node) {
    DAG_NODE_EXC_tag& n = pDag->nodes[node];
    for (const DAG_EDGE_EXC_tag* pEdge = n.succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
        const DAG_NODE_EXC_tag& succ = pDag->nodes[pEdge->toNode];
        const bool single = pEdge->kind == SCM_CONFLICT_RAW && succ.instCount == 1 && succ.insts[0] != nullptr;
        const uint32_t word = single ? succ.insts[0]->opcodeWord : 0;
        const uint32_t opcode = word & 0xFFFF;
        uint8_t marks = 0;
        if (single && word == EU_FMAD) {
            marks |= SCM_SUCC_FMAD;
        }
        if (single && ((word & EU_ATTR_SAMPLE) != 0 || inRange(opcode, 0x1120, 0x11B0) || isEmission(opcode) ||
                       inRange(opcode, 0x1810, 0x18E0))) {
            marks |= SCM_SUCC_LONG_UNIT;
        }
        if (single && inRange(opcode, 0xD00, 0xDFF)) {
            marks |= SCM_SUCC_TRANSCENDENTAL;
        }
        constexpr uint8_t kAll = SCM_SUCC_FMAD | SCM_SUCC_LONG_UNIT | SCM_SUCC_TRANSCENDENTAL;
        n.succFlags = static_cast<uint8_t>((n.succFlags & ~kAll) | marks);
    }
}

// Removes the node's ordering edges to nodes it also reaches through another successor
// (read-after-write edges stay: they carry the latency); true when one was removed.
bool removeImpliedEdges(DAG_tag* pDag, uint32_t node) {
    DAG_NODE_EXC_tag& n = pDag->nodes[node];
    bool removed = false;
    for (DAG_EDGE_EXC_tag* pEdge = n.succEdges; pEdge != nullptr;) {
        if (pEdge->kind != SCM_CONFLICT_RAW && hasBit(n.reachAgain, pEdge->toNode)) {
            pEdge = scmRemoveNodeEdges_exc(pDag, node, pEdge->toNode, pEdge, 1);
            removed = true;
        } else {
            pEdge = pEdge->nextSucc;
        }
    }
    return removed;
}

uint32_t delayOf(const DAG_tag* pDag, uint32_t node) {
    const DAG_NODE_EXC_tag& n = pDag->nodes[node];
    uint32_t delay = 0;
    for (const DAG_EDGE_EXC_tag* pEdge = n.succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
        delay = std::max(delay, pDag->nodes[pEdge->toNode].maxDelay + pEdge->latency);
    }
    return delay + ((n.drFlags & kHoldsCheck) != 0 ? SCM_CHECK_DELAY : 0);
}

// The node's position in the post-order list, postOrderCount when it is not there.
uint32_t postOrderPosition(const DAG_tag* pDag, uint32_t node) {
    uint32_t i = 0;
    while (i < pDag->postOrderCount && postOrderEntry(pDag, i) != node) {
        ++i;
    }
    return i;
}

// Whether a refresh from `changed` (whose successors changed) changes the node: it is that
// node, or a successor is or reaches it. Every other node's successors keep their rows and
// their instructions, so folding it again would give what it holds. A successor comes
// before the node in post order, so its rows are already refreshed when this is asked.
bool refoldedFrom(const DAG_tag* pDag, uint32_t node, uint32_t changed) {
    if (node == changed) {
        return true;
    }
    for (const DAG_EDGE_EXC_tag* pEdge = pDag->nodes[node].succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
        const DAG_NODE_EXC_tag& succ = pDag->nodes[pEdge->toNode];
        if (pEdge->toNode == changed || (succ.reach != nullptr && hasBit(succ.reach, changed))) {
            return true;
        }
    }
    return false;
}

}  // namespace

int scmDagComputeNodeTransitiveIPS_exc(uint32_t, uint32_t, DAG_tag* pDag) {
    SCM_COMPILERINFO_EXC* pCompiler = pDag->shaderInfo->compilerInfo;
    scmFreeCompilerMemory_exc(pCompiler, pDag->reachMatrix);
    pDag->reachMatrix = nullptr;
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        pDag->nodes[n].reach = pDag->nodes[n].reachAgain = nullptr;
    }
    pDag->reachWords = (pDag->nodeCount + 31) / 32;
    if (pDag->nodeCount == 0) {
        return SCM_STATUS_SUCCESS;
    }
    const uint32_t words = 2 * pDag->nodeCount * pDag->reachWords;
    void* pMemory = nullptr;
    if (scmAllocateCompilerMemory_exc(pCompiler, words * static_cast<uint32_t>(sizeof(uint32_t)), &pMemory) != 0) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pDag->reachMatrix = static_cast<uint32_t*>(pMemory);
    for (uint32_t i = 0; i < pDag->postOrderCount; ++i) {
        const uint32_t node = postOrderEntry(pDag, i);
        attachRows(pDag, node);
        foldSuccessors(pDag, node);
        if (pDag->forScheduler == 0) {
            markSuccessors(pDag, node);
        }
        if (removeImpliedEdges(pDag, node)) {
            foldSuccessors(pDag, node);
        }
    }
    return SCM_STATUS_SUCCESS;
}

void scmUpdateNodeTransitiveIPS_exc(DAG_tag* pDag, uint32_t node) {
    if (pDag->reachMatrix == nullptr) {
        return;
    }
    // A node that gets its rows now changes its predecessors' rows, which come later in
    // post order: from the first such node on, every node is folded again.
    bool everyNode = false;
    for (uint32_t i = postOrderPosition(pDag, node); i < pDag->postOrderCount; ++i) {
        const uint32_t current = postOrderEntry(pDag, i);
        const DAG_NODE_EXC_tag& n = pDag->nodes[current];
        everyNode = everyNode || (n.succEdges != nullptr && n.reach == nullptr);
        if (n.succEdges == nullptr || (!everyNode && !refoldedFrom(pDag, current, node))) {
            continue;
        }
        attachRows(pDag, current);
        foldSuccessors(pDag, current);
        if (pDag->forScheduler == 0) {
            markSuccessors(pDag, current);
        }
    }
}

DAG_EDGE_EXC_tag* scmRemoveNodeEdges_exc(DAG_tag* pDag, uint32_t from, uint32_t to, DAG_EDGE_EXC_tag* pEdge,
                                         int succ) {
    DAG_NODE_EXC_tag& source = pDag->nodes[from];
    DAG_NODE_EXC_tag& target = pDag->nodes[to];
    for (DAG_EDGE_EXC_tag** pLink = &source.succEdges; *pLink != nullptr; pLink = &(*pLink)->nextSucc) {
        if (*pLink == pEdge) {
            *pLink = pEdge->nextSucc;
            break;
        }
    }
    for (DAG_EDGE_EXC_tag** pLink = &target.predEdges; *pLink != nullptr; pLink = &(*pLink)->nextPred) {
        if (*pLink == pEdge) {
            *pLink = pEdge->nextPred;
            break;
        }
    }
    // Only an unscheduled source is counted in the target's pending predecessors.
    if ((source.state & SCM_DAG_NODE_SCHEDULED) == 0 && target.pendingPreds != 0) {
        --target.pendingPreds;
    }
    return succ != 0 ? pEdge->nextSucc : pEdge->nextPred;
}

void scmDagComputeMaxDelaysIPS_exc(uint32_t, uint32_t, DAG_tag* pDag) {
    for (uint32_t i = 0; i < pDag->postOrderCount; ++i) {
        const uint32_t node = postOrderEntry(pDag, i);
        pDag->nodes[node].maxDelay = delayOf(pDag, node);
    }
}

void scmUpdateMaxDelayIPS_exc(DAG_tag* pDag, uint32_t from, uint32_t) {
    // Only the source's successors changed: when its own delay stays, so do its
    // predecessors'. (Comparing the two nodes' delays alone misses a check source, whose
    // delay carries the check's share on top of its successors'.)
    if (delayOf(pDag, from) <= pDag->nodes[from].maxDelay) {
        return;
    }
    for (uint32_t i = postOrderPosition(pDag, from); i < pDag->postOrderCount; ++i) {
        const uint32_t node = postOrderEntry(pDag, i);
        pDag->nodes[node].maxDelay = delayOf(pDag, node);
    }
}
