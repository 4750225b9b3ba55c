// DR passes and check bookkeeping of the IPS scheduler: keeping the DR passes of a block's
// DAG level when edges are added, the path summaries of its nodes, which instructions wait
// for which check, the per-pass counts of unscheduled nodes, and the chain of issued checks
// whose results are outstanding while the block is scheduled and unscheduled.
#pragma once

#include <cstdint>

#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/ir/mir_records.h"
#include "platform/export.h"

struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// Calls visit(conflict) for every instruction-level conflict behind the edge, or for the
// edge itself (its strongest conflict) when it keeps no list.
template <typename F>
void scmForEachEdgeConflict(const DAG_tag* pDag, const DAG_EDGE_EXC_tag* pEdge, F visit) {
    if (pEdge->firstConflict == SCM_NONE) {
        visit(DAG_EDGE_CONFLICT{pEdge->fromNode, pEdge->fromSlot, pEdge->toNode, pEdge->toSlot, pEdge->conflictLatency,
                                pEdge->kind, pEdge->regType, SCM_NONE});
        return;
    }
    for (uint32_t c = pEdge->firstConflict; c != SCM_NONE; c = pDag->edgeConflicts[c].next) {
        visit(pDag->edgeConflicts[c]);
    }
}

// The DR pass in which the node issues: one before drPassOut when it holds a check.
inline uint32_t scmNodeIssuePass(const DAG_NODE_EXC_tag& node) {
    const bool check = (node.drFlags & SCM_NODE_DR_HOLDS_CHECK) != 0 ||
                       (node.instCount != 0 && scmCausesDependency(node.insts[0]->opcodeWord));
    return check && node.drPassOut != 0 ? node.drPassOut - 1 : node.drPassOut;
}

// Pushes DR-pass increases of the node down its successors; *pPassMax takes the largest
// drPassOut met. 0, or 0x80000002 when the walk's stack cannot be had.
KQG_EXPORT int scmUpdateDRPassRecursivelyIPS_exc(DAG_tag* pDag, uint32_t node, uint32_t* pPassMax);
// Levels the passes after a new edge (from, fromSlot) -> (to, toSlot) and sets the block's
// and the DAG's drPassCount; 1 when the to node moved (also in *pChanged when given), else
// 0; 0x80000002 when memory cannot be had.
KQG_EXPORT int scmUpdateDRPassIPS_exc(DAG_tag* pDag, uint32_t from, uint32_t fromSlot, uint32_t to, uint32_t toSlot,
                                      int* pChanged);
// Refreshes every node's path summary after a new edge, unless nothing moved and the from
// node's own summary comes out as it was.
KQG_EXPORT void scmUpdateMinUsedDRPassAndMaxDRPassInPathIPS_exc(DAG_tag* pDag, uint32_t from, uint32_t fromSlot,
                                                                uint32_t to, uint32_t toSlot, int changed);
// Path summaries of every node and the consumer lists of the block's checks. 0, or
// 0x80000002.
KQG_EXPORT int scmDagComputeTexSamChkInfoIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag);
// The per-pass counts of unscheduled nodes and, without recount, the incoming checks and the
// first check chain. 0, or 0x80000002 (no count array left then).
KQG_EXPORT int scmInitDRPassInfoIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag, int recount);
// Counts the node and every unvisited node below it. 0, or 0x80000002.
KQG_EXPORT int scmInitDRPassInfoRecursivelyIPS_exc(DAG_tag* pDag, uint32_t node);
// Counts the node in (unscheduled non-zero) or out (scheduled: 0) of the per-pass counts.
KQG_EXPORT void scmUpdateDRPassInfoIPS_exc(DAG_tag* pDag, uint32_t node, int unscheduled);
// The check chain and the waits when the node is scheduled (0) or unscheduled (non-zero).
KQG_EXPORT void scmUpdateTexSamChkInfoIPS_exc(DAG_tag* pDag, uint32_t node, int unscheduled);
// 1 when the node waits for a check while nodes of an earlier DR pass that do not wait are
// still unscheduled, else 0.
KQG_EXPORT int scmCheckDependencyInstButPreviousDRPassIPS_exc(SCM_SHADER_INFO_EXC* pInfo, DAG_tag* pDag,
                                                              uint32_t node);
// 1 when the node holds a check, does not wait, and some DR pass before its own has waiting
// nodes above a pass without checks, else 0.
KQG_EXPORT int scmDependencyInstButCheckDepInPreviousDRPassIPS_exc(SCM_SHADER_INFO_EXC* pInfo, DAG_tag* pDag,
                                                                   uint32_t node);
// The debug text of an edge ("Chk12->13"), made and dropped.
KQG_EXPORT void scmDumpGvEdge_exc(const MIR_INST_EXC* pProducer, const MIR_INST_EXC* pConsumer);

// The check behind a chain link word (SCM_SCHED_CHECK_LINK and the like): null for SCM_NONE,
// the DAG's incoming checks, or the MIR pool's instruction.
KQG_EXPORT MIR_INST_EXC* scmCheckOfLink(const DAG_tag* pDag, uint32_t link);
// The link word that names the check.
KQG_EXPORT uint32_t scmLinkOfCheck(const DAG_tag* pDag, const MIR_INST_EXC* pCheck);
