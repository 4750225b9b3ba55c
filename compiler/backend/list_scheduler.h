// The older list scheduler's DAG work: the post-order list, the root list, reachability
// between the nodes, the longest delay from each node to the block's end, and the queries
// on the DR census of the basic builder's DAG.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;
struct MIR_INST_EXC;
struct DAG_tag;
struct BASIC_BLOCK;
struct COMBINE_SET_EXC;
struct SCHEDULER_OPTIONS_EXC;

// Added to a node's delay for each kind of instruction that holds up what follows it.
constexpr uint32_t SCM_DELAY_STEP = 7;
constexpr uint32_t SCM_DELAY_SAMPLE = 300;
constexpr uint32_t SCM_DELAY_EMIT = 600;
// Added to the delay of the sample whose result the scheduler waits for first.
constexpr uint32_t SCM_DELAY_LAST_SAMPLE = 30000;

// Stalled cycles in a row beyond the block's node count after which a block is given up:
// a run of stalls either waits out a latency (at most 11 cycles) or frees one node of
// its feeding of a check.
constexpr uint32_t SCM_STALL_SLACK = 32;

// Schedules every block of the routine (its data-flow tables current) in the order of
// their DAGs, sets the options the DAG builder reads from the CRF estimate and the used
// inputs, then points every branch at the new first instruction of its target block. 0,
// 0x80000002, or 0x80000003 when a block could not be scheduled (it keeps its order).
KQG_EXPORT int scmScheduleInsts_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine);
// Re-emits the block (whose DAG was just built) cycle by cycle: each cycle the lowest
// numbered candidate free of latency issues, a combination as one run of members. 0,
// 0x80000002, or 0x80000003 when nothing could issue for too many cycles; on a failure the
// block keeps its order.
KQG_EXPORT int scmScheduleBasicBlock_exc(uint32_t routine, uint32_t block, DAG_tag* pDag);

// Chooses the node to issue among the candidates of the cycle (`noStallRoots`): the next
// member of the open combination, else the lowest-numbered candidate that may issue (a
// combination only when it is ready, as a whole from its first member). 1 with the node
// and its position among the candidates, or 0 when nothing issues this cycle; then, when
// every root is a candidate, the first that feeds a check stops feeding it, so that a later
// cycle can go on. An open group whose next member is not a candidate is closed.
KQG_EXPORT int scmSelectInstToSchedule_exc(DAG_tag* pDag, uint32_t block, uint32_t* pNode, uint32_t* pPosition,
                                           SCHEDULER_OPTIONS_EXC* pOptions, uint32_t cycle, COMBINE_SET_EXC* pSet);

// Rebuilds the post-order list from every root in order: successors before predecessors,
// every node once. 0, or 0x80000002 when the walk's stack cannot be had.
KQG_EXPORT int scmDagPostOrderTraversal_exc(DAG_tag* pDag);
// Appends the unvisited nodes reachable from the node, in post order: 0, or 0x80000002.
KQG_EXPORT int scmDagRootPostOrder_exc(DAG_tag* pDag, uint32_t node);
// Removes the node from the roots keeping the order of the rest: 1 when it was a root, else 0.
KQG_EXPORT int scmRemoveRootFromDag_exc(DAG_tag* pDag, uint32_t node);
// Exchanges the first and the last root when there are at least two and the node is not
// already first: 1 when exchanged, else 0.
KQG_EXPORT int scmSwapToFirstRootInDag_exc(DAG_tag* pDag, uint32_t node);
// Appends the node's instruction to the block's instruction list and empties its slot.
KQG_EXPORT void scmAddScheduledInstToBlock_exc(BASIC_BLOCK* pBlock, DAG_tag* pDag, uint32_t node);

// The post-order list, then for each node the nodes it reaches (itself included) in
// `reach` and those it reaches along more than one path in `reachAgain`, one bit per node
// in `reachMatrix`; marks the nodes whose results feed an FMAD or a 0xd00 operation. 0, or
// 0x80000002.
KQG_EXPORT int scmDagComputeNodeTransitive_exc(uint32_t routine, uint32_t block, DAG_tag* pDag);
// The delay from each node to the block's end along its longest path (post order must be
// current), resolving the check state of instructions that feed a resolved check.
KQG_EXPORT void scmDagComputeMaxDelays_exc(DAG_tag* pDag);

// 1 when the instruction feeds a check whose consumer does not wait for a check itself
// and some DR pass below the consumer's still has instructions waiting for a check.
KQG_EXPORT int scmAssociatedDependencyInstNotInCurrentDRPass_exc(SCM_SHADER_INFO_EXC* pInfo, DAG_tag* pDag,
                                                                 MIR_INST_EXC* pInst, uint32_t node);
// 1 when the node's check consumer is not the sample waited for first and the delay holds
// the last sample's weight.
KQG_EXPORT int scmDifferentSampleNodeToSchedule_exc(SCM_SHADER_INFO_EXC* pInfo, DAG_tag* pDag, uint32_t node,
                                                    uint32_t unused, uint32_t delay);
// 1 when the instruction waits for a check and a DR pass below its own still has plain
// instructions.
KQG_EXPORT int scmCheckDependencyInstButPreviousDRPass_exc(SCM_SHADER_INFO_EXC* pInfo, DAG_tag* pDag,
                                                           MIR_INST_EXC* pInst);
// 1 when a long-latency instruction that does not wait for a check finds instructions
// waiting for a check in a DR pass below its own.
KQG_EXPORT int scmDependencyInstButCheckDepInPreviousDRPass_exc(SCM_SHADER_INFO_EXC* pInfo, DAG_tag* pDag,
                                                                MIR_INST_EXC* pInst);
