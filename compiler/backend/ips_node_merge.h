// Node merging and edge copying on a block's IPS DAG, for the combiner: several nodes
// become one combined group's node, or an instruction takes another node's edges, with the
// edges, conflict lists, roots, reach sets and DR passes kept consistent.
#pragma once

#include <cstdint>

#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/ir/mir_records.h"
#include "platform/export.h"

// Whether the node's instructions are one combine group (or a single instruction): only
// such nodes may merge, since a merged instruction takes its position in its group as its
// slot in the node, where an instruction outside the group would stand too.
inline bool scmNodeHoldsOneGroup(const DAG_tag* pDag, uint32_t node) {
    const DAG_NODE_EXC_tag& n = pDag->nodes[node];
    if (n.instCount <= 1) {
        return true;
    }
    const MIR_INST_EXC* pFirst = n.insts[0];
    const uint32_t group = pFirst != nullptr ? pFirst->sched[SCM_SCHED_COMBINE_INDEX] : SCM_NONE;
    for (const MIR_INST_EXC* pInst : n.insts) {
        if (pInst != nullptr && (group == SCM_NONE || pInst->sched[SCM_SCHED_COMBINE_INDEX] != group)) {
            return false;
        }
    }
    return true;
}

// Merges the listed nodes into the target. Every instruction that ends in the target
// already names it (dagNodeNo) and its position there (dagNodeSlot). 0, or 0x80000002.
KQG_EXPORT int scmMergeDAGNodesIPS_exc(DAG_tag* pDag, uint32_t target, const uint32_t* pNodes, uint32_t count);
// Moves the successor (succ non-zero) or predecessor edges of the listed nodes onto the
// target, and re-slots the target's own when its instructions moved. 0, or 0x80000002.
KQG_EXPORT int scmMergeNodeEdgesIPS_exc(DAG_tag* pDag, uint32_t target, const uint32_t* pNodes, uint32_t count,
                                        int succ);
// Places every instruction of the target and the listed nodes at its dagNodeSlot of the
// target.
KQG_EXPORT void scmMergeNodeInstructions_exc(DAG_tag* pDag, uint32_t target, const uint32_t* pNodes, uint32_t count);
// The target's check consumer becomes the lowest of all the nodes' (none counts as highest).
KQG_EXPORT void scmMergeNodeScheduleParam_exc(DAG_tag* pDag, uint32_t target, const uint32_t* pNodes,
                                              uint32_t count);
// Empties the node; 1 when a node invalidated without merging had no predecessors.
KQG_EXPORT int scmInvalidateNodeIPS_exc(DAG_tag* pDag, uint32_t node, int merged);
// Copies the source node's edges whose conflicts match the masks (bit 1 << kind, bit
// 1 << register type) onto the target instruction: its successors (succ non-zero) or
// predecessors. 0, or 0x80000002.
KQG_EXPORT int scmCopyNodeEdges_exc(DAG_tag* pDag, NODE_INST_INDEX_tag target, NODE_INST_INDEX_tag source,
                                    uint32_t kindMask, uint32_t regTypeMask, int succ);
// Moves the valid nodes down over the invalid ones and renumbers them. 0, or 0x80000002.
KQG_EXPORT int scmRemoveInvalidNodesIPS_exc(DAG_tag* pDag);
