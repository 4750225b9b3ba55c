// Sequencing edges of the IPS scheduler: edges of its own that fix where a value dies
// (added once per block before scheduling) and that order a register-freeing node before
// one that made a register live (added while scheduling, when too many stay live).
#pragma once

#include <cstdint>

#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "platform/export.h"

// The running best of one choice of a pressure edge.
typedef struct SELECT_BEST_EDGE_tag {
    int32_t bestNetChange = 255;
    int32_t bestSlack = 0x7fffffff;
} SELECT_BEST_EDGE_tag;

// The candidate lists' first capacity and growth step.
constexpr uint32_t SCM_EDGE_CANDIDATE_STEP = 128;

// Augments the block's DAG before scheduling: counts the webs live on entry (the program's
// entryLiveWebs) and the tracked groups (regCount, the webs' webNode), inverts
// rescheduleToggle when the block has any, orders every use of a value that dies in the
// block before the use chosen as its last (whose lastUseMask bit it sets) and marks the
// first definitions of the block's webs (firstDefMask). Leaves liveInDefs for the entry
// state: the first live-in definition of each web live on entry. 0, or 0x80000002.
KQG_EXPORT int scmAugmentDAGIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag);
// The node of the use chosen as the web's last in the block, or -1 (SCM_NONE); the usage
// and its instruction in *pUsage and *ppInst (SCM_NONE and null without one).
KQG_EXPORT uint32_t scmSelectTheBestLastUsageIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag, uint32_t web,
                                                     uint32_t* pUsage, MIR_INST_EXC** ppInst, uint32_t* pNode);
// 1 when a use of the web in the block, in another node, is reachable from the node: the
// uses' edges to it would close a cycle. Else 0.
KQG_EXPORT int scmEdgeCauseCycle(uint32_t routine, uint32_t block, DAG_tag* pDag, uint32_t web, uint32_t node);
// Fills the two candidate lists with every pair (pending shrinker, node that made a
// register live) the DAG does not order either way: by the live registers' last
// definitions (registerForm non-zero) or by the nodes still holding live values. 0, or
// 0x80000002.
KQG_EXPORT int scmSearchLegalSequencingEdgesIPS_exc(DAG_tag* pDag, int registerForm);
// Appends the pair to costlyEdgeCandidates when the edge would lengthen the block's chain
// of DR passes, else to edgeCandidates. 0, or 0x80000002.
KQG_EXPORT int scmAddLegalEdgeToCandidateListIPS_exc(DAG_tag* pDag, uint32_t fromNode, uint32_t toNode);
// The chosen pair as (from node, to node) in (node, slot), or (SCM_NONE, SCM_NONE) when
// every candidate is refused.
KQG_EXPORT NODE_INST_INDEX_tag scmSelectTheBestSequenceEdgeIPS_exc(DAG_tag* pDag, int cheapOnly, int hardLimit);
// 1 when the pair replaces the running best (which then takes its figures), else 0.
KQG_EXPORT int scmAdjudgeAnEdgeIPS_exc(DAG_tag* pDag, SELECT_BEST_EDGE_tag* pBest, uint32_t fromNode,
                                       uint32_t toNode, int cheapOnly, int hardLimit);
