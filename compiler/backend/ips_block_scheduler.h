// The IPS block scheduler: a cycle-counting list scheduler over a block's IPS DAG. At each
// step it lists the ready roots that issue without a stall, picks one by class (what it
// holds, what it does to the live registers, how long the path below it is), appends its
// instructions to the block and releases its successors; when nothing fits a cycle passes.
// The schedule can be undone back to any scheduled node, so that the register-pressure
// backtrack can order a freeing node first and go on. The pass driver itself,
// scmScheduleInstsWithIPS_exc, is declared with the DAG in scm_scheduler_IPS_exc.h.
#pragma once

#include <cstdint>

#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/mir_records.h"
#include "platform/export.h"

struct BASIC_BLOCK;
struct SCHEDULER_OPTIONS_EXC;

// The cycles an instruction takes to issue: one, and one per repeat unless the unit takes
// the repeats itself (long-latency work and ITMS).
inline uint32_t scmIpsIssueCycles(const MIR_INST_EXC* pInst) {
    const bool ownRepeats = scmCausesDependency(pInst->opcodeWord) || pInst->opcodeWord == EU_ITMS;
    return 1 + (ownRepeats ? 0 : pInst->repeatNo);
}

// Whether the node holds a check or starts with long-latency work (whose check it is).
inline bool scmIpsNodeHoldsCheck(const DAG_NODE_EXC_tag& node) {
    return (node.drFlags & SCM_NODE_DR_HOLDS_CHECK) != 0 ||
           (node.instCount != 0 && scmCausesDependency(node.insts[0]->opcodeWord));
}

// The preparation of a built block DAG: post order, reach sets and reduction, delays, path
// summaries and check consumers, augmentation, static net effects with the node lists, the
// per-pass counters and incoming checks. 0, or the first failure.
KQG_EXPORT int scmPreprocessDAGIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag);
// Schedules the block's prepared DAG and rebuilds the block's instruction list in the new
// order, linked back into the routine. 0, or 0x80000002.
KQG_EXPORT int scmScheduleBasicBlockIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag);
// Fills noStallRoots: every root with copyAll; otherwise the roots ready at the current
// cycle, or none when the cycle should stall (wholeList: for the root scheduled first
// before; else for a check or a non-growing root not ready yet). 0, or 0x80000002.
KQG_EXPORT int scmUpdateNSRootListIPS_exc(DAG_tag* pDag, int wholeList, int copyAll);
// Chooses among the listed roots: 1 with *pNode set, 0 when nothing may issue this cycle.
// The options are received and not read.
KQG_EXPORT int scmSelectInstToScheduleIPS_exc(DAG_tag* pDag, BASIC_BLOCK* pBlock, uint32_t* pNode,
                                              SCHEDULER_OPTIONS_EXC* pOptions);
// Records a stall cycle on the block's last scheduled instruction, so that undoing the
// schedule back to the instruction after it gives back the stalls too.
KQG_EXPORT void scmInsertNOPToCompensateLatencyIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag);
// Appends the node's instructions to the block's list and marks the node scheduled.
KQG_EXPORT void scmAddScheduledInstToListIPS_exc(BASIC_BLOCK* pBlock, DAG_tag* pDag, uint32_t node);
// Takes the scheduled node out of the roots and releases its successors: the ones it was
// the last pending predecessor of become roots, and each gets the cycle it may issue in.
// 0, or 0x80000002.
KQG_EXPORT int scmPruneDAGIPS_exc(DAG_tag* pDag, uint32_t node);
// Undoes the schedule back to the node's first instruction: the block's list, the cycle,
// the live counts, the roots and every node's bookkeeping are as they were before the node
// issued. Nodes the node does not reach keep their earlier cycle, so that they issue again
// in their earlier order. 0, or 0x80000002.
KQG_EXPORT int scmUnScheduleDAGNodesIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag, uint32_t node);
// Makes a scheduled node unscheduled again in the root bookkeeping. 0, or 0x80000002.
KQG_EXPORT int scmPullScheduledNodeBackToDAGIPS_exc(DAG_tag* pDag, uint32_t node);
// Gives the node's successors back the ready cycles they had before the node issued.
KQG_EXPORT void scmRestoreNoStallTimeIPS_exc(DAG_tag* pDag, uint32_t node);
// Resets the DAG to its unscheduled state: the initial roots, no node scheduled, the
// pending predecessors counted from the edges. 0, or 0x80000002.
KQG_EXPORT int scmRestoreDAGToSchedulable_exc(DAG_tag* pDag);
// Walks the block's instructions and those of the chained blocks after it; changes nothing.
KQG_EXPORT void scmPostProcessSchedulerIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag);
