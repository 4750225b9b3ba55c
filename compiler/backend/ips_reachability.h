// Derived data of a block's DAG for the IPS scheduler and the combiner: the nodes each
// node reaches (once, and through more than one successor), the removal of ordering edges
// that other paths already imply, and the longest latency path from every node to the end
// of the block. All walks use the DAG's post-order list, which the caller keeps current.
#pragma once

#include <cstdint>

#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "platform/export.h"

// Node successor marks for the combiner (succFlags): a single-instruction RAW successor
// that is FMAD; one that is a sample, a shared-memory, emit or memory operation; one that
// is a transcendental operation.
constexpr uint8_t SCM_SUCC_FMAD = 0x01;
constexpr uint8_t SCM_SUCC_LONG_UNIT = 0x02;
constexpr uint8_t SCM_SUCC_TRANSCENDENTAL = 0x04;

// What a check node adds to its delay, so that checks and what leads to them come first.
constexpr uint32_t SCM_CHECK_DELAY = 300;

// Whether the node's reach set holds `other` (a node reaches itself); false when the node
// has no reach set yet.
inline bool scmDagNodeReaches(const DAG_tag* pDag, uint32_t node, uint32_t other) {
    const uint32_t* pReach = pDag->nodes[node].reach;
    return pReach != nullptr && (pReach[other / 32] >> (other % 32) & 1u) != 0;
}

// Reach sets of every node, ordering edges that other paths imply removed, and (for the
// combiner) the successor marks. 0, or 0x80000002 when the matrix cannot be had.
KQG_EXPORT int scmDagComputeNodeTransitiveIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag);
// Recomputes the reach sets of the node and of every node after it in post order.
KQG_EXPORT void scmUpdateNodeTransitiveIPS_exc(DAG_tag* pDag, uint32_t node);
// Unlinks the edge from both its lists and counts the predecessor out of the target's
// pending ones; returns the edge that followed it in the successor list (succ non-zero) or
// in the predecessor list.
KQG_EXPORT DAG_EDGE_EXC_tag* scmRemoveNodeEdges_exc(DAG_tag* pDag, uint32_t from, uint32_t to,
                                                    DAG_EDGE_EXC_tag* pEdge, int succ);
// maxDelay of every node: the longest latency path to the end of the block.
KQG_EXPORT void scmDagComputeMaxDelaysIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag);
// Brings maxDelay up to date after a new edge from -> to.
KQG_EXPORT void scmUpdateMaxDelayIPS_exc(DAG_tag* pDag, uint32_t from, uint32_t to);
