/*
 * Reshapes a block's dependence DAG in place: several nodes are folded into one, one instruction
 * takes on another node's edges, or the valid nodes are packed to the front of the node array.
 * Edges are not patched directly: their conflicts are gathered in pDag->conflicts, rewritten for
 * their new ends, and inserted again as edges. That list is shared scratch, so it is emptied
 * before and after each use. A merge moves edges first, then instructions, then empties the merged
 * nodes, and only then repairs roots, reach sets and DR passes, because each step reads what the
 * next one overwrites.
 */
#include "compiler/backend/ips_node_merge.h"

#include <algorithm>
#include <cstring>

#include "compiler/backend/ips_dr_passes.h"
#include "compiler/backend/ips_reachability.h"
#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/routine_access.h"

namespace {

bool scheduled(const DAG_NODE_EXC_tag& node) { return (node.state & SCM_DAG_NODE_SCHEDULED) != 0; }
// The instruction's own word, which during a merge already names the target while the instruction
// still stands in the insts of its old node.
uint32_t nodeNoOf(const MIR_INST_EXC* pInst) { return pInst->sched[SCM_SCHED_DAG_NODE_NO]; }
uint32_t slotOf(const MIR_INST_EXC* pInst) { return pInst->sched[SCM_SCHED_DAG_NODE_SLOT]; }

void unlinkSucc(DAG_NODE_EXC_tag& node, const DAG_EDGE_EXC_tag* pEdge) {
    // pLink points at the link that leads to the edge, so the list head and a middle entry are cut
    // out the same way. An edge that is not on the list leaves it unchanged.
    for (DAG_EDGE_EXC_tag** pLink = &node.succEdges; *pLink != nullptr; pLink = &(*pLink)->nextSucc) {
        if (*pLink == pEdge) {
            *pLink = pEdge->nextSucc;
            return;
        }
    }
}
void unlinkPred(DAG_NODE_EXC_tag& node, const DAG_EDGE_EXC_tag* pEdge) {
    for (DAG_EDGE_EXC_tag** pLink = &node.predEdges; *pLink != nullptr; pLink = &(*pLink)->nextPred) {
        if (*pLink == pEdge) {
            *pLink = pEdge->nextPred;
            return;
        }
    }
}

int collectConflict(DAG_tag* pDag, const DAG_CONFLICT_EXC_tag& conflict) {
    // The entry is written before the pool call, so a free place must exist on entry. The count is
    // not advanced here; that is left to the call.
    pDag->conflicts[pDag->conflictCount] = conflict;
    return scmAddOneItemToDagSetIPS_exc(pDag, SCM_DAG_POOL_CONFLICTS);
}

// Inserts the collected conflicts as ordinary edges; a new edge from an unscheduled node
// counts in its target's pending predecessors.
int insertCollected(DAG_tag* pDag) {
    for (uint32_t i = 0; i < pDag->conflictCount; ++i) {
        const DAG_CONFLICT_EXC_tag conflict = pDag->conflicts[i];
        EDGE_OPTION_CODE_tag option = EDGE_OPTION_NONE;
        const int status = scmAddEdgeToDAGIPS_exc(pDag, conflict.fromNode, conflict.toNode, &conflict, nullptr, 0,
                                                  &option);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        // Only a new edge raises the count, because pendingPreds counts edges and not conflicts.
        // With two conflicts from node 3 to node 7, the first makes the edge and adds 1; if the
        // second joins that edge, it adds nothing.
        if (option == EDGE_OPTION_NEW && !scheduled(pDag->nodes[conflict.fromNode])) {
            ++pDag->nodes[conflict.toNode].pendingPreds;
        }
    }
    return SCM_STATUS_SUCCESS;
}

// A node that had no unscheduled predecessors and now has some is no root any more.
void leaveRootsIfPending(DAG_tag* pDag, uint32_t node, bool hadPending) {
    const DAG_NODE_EXC_tag& n = pDag->nodes[node];
    if (!hadPending && n.pendingPreds != 0 && !scheduled(n)) {
        scmRemoveRootFromDagIPS_exc(pDag, node, 1);
    }
}

// Re-expresses the conflicts of the node's edges in one direction as conflicts of the
// target and unlinks the edges from the nodes at their other ends.
int collectNodeEdges(DAG_tag* pDag, uint32_t target, uint32_t node, bool succ) {
    DAG_NODE_EXC_tag& n = pDag->nodes[node];
    int status = SCM_STATUS_SUCCESS;
    // An edge hangs on two lists, its from node's successors and its to node's predecessors. The
    // body unlinks it from the list at the other end only, so the link this loop follows stays
    // intact.
    for (DAG_EDGE_EXC_tag* pEdge = succ ? n.succEdges : n.predEdges; pEdge != nullptr;
         pEdge = succ ? pEdge->nextSucc : pEdge->nextPred) {
        scmForEachEdgeConflict(pDag, pEdge, [&](const DAG_EDGE_CONFLICT& c) {
            // Conflicts record the old node and slot, so the lookup works only while insts still
            // has its layout from before the merge. The instruction found then gives its new node
            // and slot through its own record.
            const MIR_INST_EXC* pFrom = pDag->nodes[c.fromNode].insts[c.fromSlot];
            const MIR_INST_EXC* pTo = pDag->nodes[c.toNode].insts[c.toSlot];
            // The visitor cannot stop the iteration, so after a failure the remaining conflicts
            // are passed over and the status is tested after the edge.
            if (status != SCM_STATUS_SUCCESS || pFrom == nullptr || pTo == nullptr) {
                return;
            }
            // Conflicts inside the merged group are gone with it.
            const MIR_INST_EXC* pOther = succ ? pTo : pFrom;
            // The test reads the new node number, so it also catches an end that still stands in
            // another merged node. Merging 5 and 6 into 2, an edge from 5 to 6 is dropped because
            // the instructions of 6 already name 2.
            if (nodeNoOf(pOther) == target) {
                return;
            }
            const DAG_CONFLICT_EXC_tag conflict =
                succ ? DAG_CONFLICT_EXC_tag{target, slotOf(pFrom), nodeNoOf(pTo), slotOf(pTo), c.kind, c.latency,
                                            c.regType}
                     : DAG_CONFLICT_EXC_tag{nodeNoOf(pFrom), slotOf(pFrom), target, slotOf(pTo), c.kind, c.latency,
                                            c.regType};
            status = collectConflict(pDag, conflict);
        });
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        if (succ) {
            DAG_NODE_EXC_tag& other = pDag->nodes[pEdge->toNode];
            unlinkPred(other, pEdge);
            // Takes back what this edge added to the other node. If the conflict is inserted again
            // as a new edge from an unscheduled target, insertCollected counts it anew. The zero
            // test keeps the unsigned count from wrapping.
            if (!scheduled(n) && other.pendingPreds != 0) {
                --other.pendingPreds;
            }
        } else {
            unlinkSucc(pDag->nodes[pEdge->fromNode], pEdge);
            // Only the target's count is corrected, since its own edges are about to be inserted
            // and counted again. The other nodes are emptied after the merge, so their counts no
            // longer matter.
            if (node == target && !scheduled(pDag->nodes[pEdge->fromNode]) && n.pendingPreds != 0) {
                --n.pendingPreds;
            }
        }
    }
    (succ ? n.succEdges : n.predEdges) = nullptr;
    return SCM_STATUS_SUCCESS;
}

// Whether the target's own instructions keep their positions.
bool targetKeepsSlots(const DAG_NODE_EXC_tag& target) {
    for (uint32_t i = 0; i < target.instCount; ++i) {
        const MIR_INST_EXC* pInst = target.insts[i];
        // If an instruction of the target moves from slot 0 to slot 1 to make room for a merged
        // one, the words differ and the target's own edges must be rebuilt, as their conflicts
        // still name slot 0.
        if (pInst != nullptr && pInst->sched[SCM_SCHED_DAG_NODE_SLOT] != pInst->sched[SCM_SCHED_DAG_NODE_SLOT_SAVED]) {
            return false;
        }
    }
    return true;
}

// The number of instructions the merged target will hold.
uint8_t mergedCount(const DAG_tag* pDag, uint32_t target, const uint32_t* pNodes, uint32_t count) {
    uint32_t total = pDag->nodes[target].instCount;
    for (uint32_t i = 0; i < count; ++i) {
        // The target may be in the list itself and must not count twice. The sum is capped at the
        // four places of insts.
        total += pNodes[i] != target ? pDag->nodes[pNodes[i]].instCount : 0;
    }
    return static_cast<uint8_t>(std::min<uint32_t>(total, 4));
}

// The node's DR pass from its instructions again, pushed down its successors; the block's
// and the DAG's pass counts follow.
int relevel(DAG_tag* pDag, uint32_t node, int setWait) {
    // Starting from the present count means that the DAG's pass count can grow here but not
    // shrink. It is stored only after the push down the successors has succeeded.
    uint32_t passMax = pDag->drPassCount;
    uint32_t passOut = 0;
    scmUpdateWholeNodeInfoIPS_exc(pDag, node, 1, setWait, &passOut);
    passMax = std::max(passMax, passOut);
    const int status = scmUpdateDRPassRecursivelyIPS_exc(pDag, node, &passMax);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    pDag->drPassCount = passMax;
    const MIR_INST_EXC* pFirst = pDag->nodes[node].insts[0];
    if (pFirst != nullptr) {
        if (BASIC_BLOCK* pBlock = scmBlockAt(scmRoutineAt(pDag->shaderInfo, pFirst->routineNo), pFirst->blockNo);
            pBlock != nullptr) {
            pBlock->drPassCount = passMax;
        }
    }
    return SCM_STATUS_SUCCESS;
}

// A target whose predecessors were all merged into it takes the roots' place they left
// (else nothing would ever schedule it, and the post order from the initial roots would
// miss it). The initial roots have room: the merged root left its entry there.
int becomeRootIfFree(DAG_tag* pDag, uint32_t node) {
    const DAG_NODE_EXC_tag& n = pDag->nodes[node];
    if (n.pendingPreds != 0 || scheduled(n) ||
        std::find(pDag->roots, pDag->roots + pDag->rootCount, node) != pDag->roots + pDag->rootCount) {
        return SCM_STATUS_SUCCESS;
    }
    // A node whose predecessors have all been scheduled is ready and joins the roots, but it still
    // has predecessor edges and so is no initial root.
    if (n.predEdges == nullptr && pDag->initialRoots != nullptr) {
        pDag->initialRoots[pDag->initialRootCount++] = node;
    }
    pDag->roots[pDag->rootCount] = node;
    return scmAddOneItemToDagSetIPS_exc(pDag, SCM_DAG_POOL_ROOTS);
}

// The post-order list rebuilt and the reach sets refreshed from the node.
int refreshReach(DAG_tag* pDag, uint32_t node) {
    const int status = scmDagPostOrderTraversalIPS_exc(pDag);
    if (status == SCM_STATUS_SUCCESS) {
        scmUpdateNodeTransitiveIPS_exc(pDag, node);
    }
    return status;
}

// Moves the valid node at `from` down to `to`: its instructions, both edge lists and their
// conflicts take the new index; its reach sets are detached (the matrix rows belong to the
// old index); the old slot is emptied; without predecessors it becomes a root again.
int moveNode(DAG_tag* pDag, uint32_t from, uint32_t to) {
    // The copy leaves the old slot's fields in place on purpose: scmInvalidateNodeIPS_exc still
    // reads its edges and state to decide whether the old index must leave the roots.
    pDag->nodes[to] = pDag->nodes[from];
    DAG_NODE_EXC_tag& moved = pDag->nodes[to];
    for (uint32_t i = 0; i < moved.instCount; ++i) {
        moved.insts[i]->sched[SCM_SCHED_DAG_NODE_NO] = to;
    }
    for (DAG_EDGE_EXC_tag* pEdge = moved.succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
        // Only this node's end is renumbered. The edge record is shared with the node at the other
        // end, which sets its own end if it is moved in turn.
        pEdge->fromNode = to;
        for (uint32_t c = pEdge->firstConflict; c != SCM_NONE; c = pDag->edgeConflicts[c].next) {
            pDag->edgeConflicts[c].fromNode = to;
        }
    }
    for (DAG_EDGE_EXC_tag* pEdge = moved.predEdges; pEdge != nullptr; pEdge = pEdge->nextPred) {
        pEdge->toNode = to;
        for (uint32_t c = pEdge->firstConflict; c != SCM_NONE; c = pDag->edgeConflicts[c].next) {
            pDag->edgeConflicts[c].toNode = to;
        }
    }
    moved.reach = moved.reachAgain = nullptr;
    // Balances the decrement in scmInvalidateNodeIPS_exc, so a move leaves the number of valid
    // nodes as it was.
    ++pDag->validNodeCount;
    scmInvalidateNodeIPS_exc(pDag, from, 0);
    if (moved.predEdges != nullptr || scheduled(moved)) {
        return SCM_STATUS_SUCCESS;
    }
    pDag->initialRoots[pDag->initialRootCount++] = to;
    pDag->roots[pDag->rootCount] = to;
    return scmAddOneItemToDagSetIPS_exc(pDag, SCM_DAG_POOL_ROOTS);
}

// Every valid node in the bucket of its index, in index order.
void rebuildBuckets(DAG_tag* pDag) {
    std::fill(pDag->nodeBuckets, pDag->nodeBuckets + SCM_DAG_BUCKETS, SCM_NONE);
    // Each node is pushed at the head of its chain, so walking the indices downwards leaves the
    // chains ascending: node SCM_DAG_BUCKETS goes into bucket 0 first, and node 0 then lands in
    // front of it.
    for (uint32_t n = pDag->nodeCount; n-- > 0;) {
        if ((pDag->nodes[n].state & SCM_DAG_NODE_VALID) != 0) {
            pDag->nodes[n].nextInBucket = pDag->nodeBuckets[n % SCM_DAG_BUCKETS];
            pDag->nodeBuckets[n % SCM_DAG_BUCKETS] = n;
        }
    }
}

}  // namespace

int scmMergeNodeEdgesIPS_exc(DAG_tag* pDag, uint32_t target, const uint32_t* pNodes, uint32_t count, int succ) {
    DAG_NODE_EXC_tag& t = pDag->nodes[target];
    // Read before any edge moves, because leaveRootsIfPending has to know whether the target was
    // ready before the merge.
    const bool hadPending = t.pendingPreds != 0;
    pDag->conflictCount = 0;
    // All conflicts are gathered before the first is inserted, so no walk meets an edge that was
    // just added.
    for (uint32_t i = 0; i < count; ++i) {
        if (pNodes[i] != target) {
            const int status = collectNodeEdges(pDag, target, pNodes[i], succ != 0);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
    }
    if (!targetKeepsSlots(t)) {
        const int status = collectNodeEdges(pDag, target, target, succ != 0);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    // The edges leave the merged group, whose members issue one per cycle: their
    // latencies count the group's size, not the target's before the merge.
    const uint8_t count0 = t.instCount;
    t.instCount = mergedCount(pDag, target, pNodes, count);
    const int status = insertCollected(pDag);
    // The old count has to return even on failure. With a target and one merged node of one
    // instruction each, a count left at 2 would make the call for the other direction compute 3,
    // and place would read an empty entry of insts.
    t.instCount = count0;
    pDag->conflictCount = 0;
    leaveRootsIfPending(pDag, target, hadPending);
    return status;
}

void scmMergeNodeInstructions_exc(DAG_tag* pDag, uint32_t target, const uint32_t* pNodes, uint32_t count) {
    DAG_NODE_EXC_tag& t = pDag->nodes[target];
    // Taken before the merge, since another node's instruction may end up in slot 0.
    const int32_t combineIndex =
        t.insts[0] != nullptr ? static_cast<int32_t>(t.insts[0]->sched[SCM_SCHED_COMBINE_INDEX]) : -1;
    // The target's insts is itself a source, so the new order is built aside. The slots must be
    // distinct and run from 0 without gaps, as other loops walk the first instCount entries.
    MIR_INST_EXC* placed[4] = {};
    uint32_t total = 0;
    auto place = [&](const DAG_NODE_EXC_tag& from) {
        for (uint32_t i = 0; i < from.instCount; ++i) {
            MIR_INST_EXC* pInst = from.insts[i];
            // Brings the saved words level with the current ones, so that a later merge can tell
            // from them whether the instruction has moved since.
            pInst->sched[SCM_SCHED_DAG_NODE_NO_SAVED] = pInst->sched[SCM_SCHED_DAG_NODE_NO];
            pInst->sched[SCM_SCHED_DAG_NODE_SLOT_SAVED] = pInst->sched[SCM_SCHED_DAG_NODE_SLOT];
            placed[slotOf(pInst)] = pInst;
            ++total;
        }
    };
    place(t);
    for (uint32_t i = 0; i < count; ++i) {
        if (pNodes[i] != target) {
            place(pDag->nodes[pNodes[i]]);
        }
    }
    std::copy(placed, placed + 4, t.insts);
    t.instCount = static_cast<uint8_t>(total);
    t.combineIndex = combineIndex;
}

void scmMergeNodeScheduleParam_exc(DAG_tag* pDag, uint32_t target, const uint32_t* pNodes, uint32_t count) {
    // Compared as unsigned, -1 becomes the largest value and loses to any real index: -1, 7 and 3
    // give 3, and -1 remains only when all are -1.
    uint32_t consumer = static_cast<uint32_t>(pDag->nodes[target].checkConsumer);
    for (uint32_t i = 0; i < count; ++i) {
        consumer = std::min(consumer, static_cast<uint32_t>(pDag->nodes[pNodes[i]].checkConsumer));
    }
    pDag->nodes[target].checkConsumer = static_cast<int32_t>(consumer);
}

int scmInvalidateNodeIPS_exc(DAG_tag* pDag, uint32_t node, int merged) {
    DAG_NODE_EXC_tag& n = pDag->nodes[node];
    int result = 0;
    if (merged != 0) {
        // Its pending count before the merge: moving the edges changed the live one.
        if (n.savedPendingPreds == 0 && !scheduled(n)) {
            scmRemoveRootFromDagIPS_exc(pDag, node, 1);
            scmRemoveNSRootFromDagIPS_exc(pDag, node);
        }
    } else if (n.predEdges == nullptr) {
        result = 1;
        if (!scheduled(n)) {
            scmRemoveRootFromDagIPS_exc(pDag, node, 1);
        }
    }
    // Only this node's list heads are cleared; its neighbours are not touched. In a merge
    // collectNodeEdges has already unlinked the edges, and in moveNode they belong to the new
    // index.
    n.succEdges = n.predEdges = nullptr;
    n.state &= static_cast<uint8_t>(~SCM_DAG_NODE_VALID);
    n.combineIndex = -1;
    std::fill(n.insts, n.insts + 4, nullptr);
    n.instCount = 0;
    // Lowered without a test, so the node must be valid on entry.
    --pDag->validNodeCount;
    return result;
}

int scmMergeDAGNodesIPS_exc(DAG_tag* pDag, uint32_t target, const uint32_t* pNodes, uint32_t count) {
    const uint32_t targetPass = scmNodeIssuePass(pDag->nodes[target]);
    bool passesDiffer = false;
    for (uint32_t i = 0; i < count; ++i) {
        DAG_NODE_EXC_tag& n = pDag->nodes[pNodes[i]];
        // Kept for scmInvalidateNodeIPS_exc, which decides by it whether the node stood among the
        // roots. It must be stored before the edges move.
        n.savedPendingPreds = n.pendingPreds;
        passesDiffer = passesDiffer || scmNodeIssuePass(n) != targetPass;
    }
    // Both directions are needed to remove edges inside the group: one from a merged node to the
    // target goes in the first round, one from the target to a merged node in the second.
    for (int succ : {1, 0}) {
        const int status = scmMergeNodeEdgesIPS_exc(pDag, target, pNodes, count, succ);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    scmMergeNodeInstructions_exc(pDag, target, pNodes, count);
    scmMergeNodeScheduleParam_exc(pDag, target, pNodes, count);
    for (uint32_t i = 0; i < count; ++i) {
        if (pNodes[i] != target) {
            scmInvalidateNodeIPS_exc(pDag, pNodes[i], 1);
        }
    }
    int status = becomeRootIfFree(pDag, target);
    if (status == SCM_STATUS_SUCCESS) {
        status = refreshReach(pDag, target);
    }
    if (status != SCM_STATUS_SUCCESS || !passesDiffer) {
        return status;
    }
    return relevel(pDag, target, 1);
}

int scmCopyNodeEdges_exc(DAG_tag* pDag, NODE_INST_INDEX_tag target, NODE_INST_INDEX_tag source, uint32_t kindMask,
                         uint32_t regTypeMask, int succ) {
    DAG_NODE_EXC_tag& t = pDag->nodes[target.node];
    const bool hadPending = t.pendingPreds != 0;
    pDag->conflictCount = 0;
    const DAG_NODE_EXC_tag& s = pDag->nodes[source.node];
    int status = SCM_STATUS_SUCCESS;
    for (const DAG_EDGE_EXC_tag* pEdge = succ != 0 ? s.succEdges : s.predEdges; pEdge != nullptr;
         pEdge = succ != 0 ? pEdge->nextSucc : pEdge->nextPred) {
        scmForEachEdgeConflict(pDag, pEdge, [&](const DAG_EDGE_CONFLICT& c) {
            // Bit tests on both masks: a kindMask of 5 lets kinds 0 and 2 through. The source
            // keeps its edges, and each copied conflict keeps its other end and takes the target's
            // slot at this one.
            if (status != SCM_STATUS_SUCCESS || ((kindMask >> c.kind) & 1u) == 0 ||
                ((regTypeMask >> c.regType) & 1u) == 0) {
                return;
            }
            status = collectConflict(pDag, succ != 0 ? DAG_CONFLICT_EXC_tag{target.node, target.slot, c.toNode,
                                                                             c.toSlot, c.kind, c.latency, c.regType}
                                                      : DAG_CONFLICT_EXC_tag{c.fromNode, c.fromSlot, target.node,
                                                                             target.slot, c.kind, c.latency,
                                                                             c.regType});
        });
    }
    if (status == SCM_STATUS_SUCCESS) {
        status = insertCollected(pDag);
    }
    pDag->conflictCount = 0;
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    leaveRootsIfPending(pDag, target.node, hadPending);
    status = refreshReach(pDag, target.node);
    // The copied edges leave the DR passes alone when both nodes issue in the same pass; otherwise
    // the target's pass is worked out again.
    if (status != SCM_STATUS_SUCCESS || scmNodeIssuePass(t) == scmNodeIssuePass(s)) {
        return status;
    }
    return relevel(pDag, target.node, 0);
}

int scmRemoveInvalidNodesIPS_exc(DAG_tag* pDag) {
    // The initial roots as built hold exactly the build's roots: compaction may add every
    // node, so they get room for all.
    SCM_COMPILERINFO_EXC* pCompiler = pDag->shaderInfo->compilerInfo;
    uint32_t* pInitial = nullptr;
    uint32_t capacity = 0;
    // Allocated before anything is changed, so running out of memory leaves the DAG as it was.
    if (!scmAllocateDagArray(pCompiler, pInitial, capacity, pDag->nodeCount + 1)) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    if (pDag->initialRoots != nullptr) {
        std::copy(pDag->initialRoots, pDag->initialRoots + pDag->initialRootCount, pInitial);
    }
    scmFreeCompilerMemory_exc(pCompiler, pDag->initialRoots);
    pDag->initialRoots = pInitial;
    // The lowest index not yet filled. With five nodes of which 1 and 3 are invalid, 2 moves to 1
    // and 4 to 2, leaving three. Slots emptied by a move lie behind the scan and are not counted
    // as invalid.
    uint32_t next = 0;
    uint32_t invalid = 0;
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        if ((pDag->nodes[n].state & SCM_DAG_NODE_VALID) == 0) {
            ++invalid;
            continue;
        }
        if (n != next) {
            const int status = moveNode(pDag, n, next);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
        ++next;
    }
    // Must come before rebuildBuckets, which walks nodeCount entries.
    pDag->nodeCount -= invalid;
    rebuildBuckets(pDag);
    return SCM_STATUS_SUCCESS;
}
