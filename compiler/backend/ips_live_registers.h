// Live registers of the IPS scheduler: the registers of grouped values that long-latency
// work reads or produces are tracked channel by channel while a block is scheduled, so
// that the scheduler knows how many stay live and can back off when too many do.
//
// A register is tracked when the first definition of the web reaching it is grouped
// (defFlags SCM_DEF_GROUPED) and carries a check mark (flags SCM_DEFF_CHECK_BITS); its
// group number (groupKey, below the DAG's regCount) owns four bits of liveBits, one per
// channel. The static and dynamic counts live in the instruction records' scheduling
// words (SCM_SCHED_FIRST_DEF_MASK .. SCM_SCHED_STARTED_REG, the snapshots in schedMore).
#pragma once

#include <cstdint>

#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "platform/export.h"

// The register counts of every instruction and node of the block's DAG (the tracked
// registers counted only in mode 1; in mode 2 the tracker counts them as they come and go)
// and, with buildLists, the nodes that grow or shrink the live set on their lists. 0.
KQG_EXPORT int scmComputeGENKILLSetIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag, int buildLists);
// Keeps the live-definition and kill counts of the producers whose values the node ends,
// and the node lists, current when the node is scheduled (unschedule 0) or taken back
// (unschedule 1). 0.
KQG_EXPORT int scmUpdateGenKillSubSetIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag, uint32_t node,
                                             int unschedule);
// Moves the live bits and the running counts by one node; scheduling also stores the
// counts and their maxima in each instruction and the node's cycle and order.
KQG_EXPORT void scmUpdateLiveCRFCountIPS_exc(DAG_tag* pDag, uint32_t node, int unschedule);
// Marks the tracked registers live on entry to the block (from liveInDefs, then freed). 0.
KQG_EXPORT int scmInitLiveObjOfBlockIPS_exc(DAG_tag* pDag);
// Sets the block's pressure limit and decides whether the schedule has to back off: when
// it does, undoes the schedule back to the chosen edge's to node, inserts the sequencing
// edge from the freeing node and sets *pBacktracked to 1 (else 0). 0, or a failure of the
// search, the undo, the insertion or the recount.
KQG_EXPORT int scmBackTrackToHandleCRFPressureIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag,
                                                      int* pBacktracked);
