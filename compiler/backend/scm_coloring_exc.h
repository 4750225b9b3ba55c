// Graph colouring of the register allocators: the node and matrix primitives that the
// interference builder, the colourings and the spill code share, the spill costs, and the
// colouring of the general register file (CRF): simplification by smallest degree,
// optimistic spill candidates by cost per degree, selection in stack order, with the
// execution unit's rules for register groups, I/O registers and indexable arrays.
#pragma once

#include <cstdint>

#include "compiler/ir/coloring_info.h"
#include "platform/export.h"

struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// Colours the CRF colouring may hand out: the top four registers of the budget stay free
// for spill temporaries.
constexpr uint32_t SCM_CRF_COLOURS = 252;
// Registers of the general file, seen as 64 quads of four lanes.
constexpr uint32_t SCM_CRF_REGISTERS = 256;

// ---- nodes and the interference matrix ----

// Node space for 2 × nodeCount nodes: the nodes, the matrix and the coloured set, none of
// them initialised. 0, or 0x80000002 with nothing held.
KQG_EXPORT int scmAllocateNodesSpace_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring);
KQG_EXPORT int scmFreeNodesSpace_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring);
// Sets (set != 0) or clears the edge a-b; degrees follow only a real change. Nothing for a = b.
KQG_EXPORT void scmSetInterference_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t a,
                                       uint32_t b, int set);
KQG_EXPORT int scmInterferenceExists_exc(const COLORING_INFO_EXC* pColoring, uint32_t a, uint32_t b);
// Node n interferes with every node of the live set but itself.
KQG_EXPORT void scmAddCRFInterferences_exc(ADJACENCY_INFO_EXC* pNodes, uint32_t* pMatrix, uint32_t* pLive,
                                           uint32_t rowWords, uint32_t n);
// Takes node n out of the graph: its edges go, it is marked removed, its degree is 0.
KQG_EXPORT void scmRemoveColoringLinks_exc(COLORING_INFO_EXC* pColoring, uint32_t n);
KQG_EXPORT void scmSetColorUsed_exc(COLORING_INFO_EXC* pColoring, uint32_t n);
// out[lane] = the group member of the group at that lane, -1 where there is none.
KQG_EXPORT void scmFindNodesInRange(const COLORING_INFO_EXC* pColoring, uint32_t groupKey, uint32_t out[4]);
// Every two definitions of the active class interfere (a complete graph).
KQG_EXPORT void scmMarkFullInterferencesGraph_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring);

// ---- spill costs ----

// The spill cost of every node, weighted by loop depth and repeat count; -1 for a web
// whose definition is followed by its use with nothing dying in between. Without work
// memory nothing is written.
KQG_EXPORT void scmComputeSpillCosts_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring);

// ---- CRF colouring ----

// Colours every node below K: 0, 0x80000001 when nodes were marked spilled, 0x80000002.
KQG_EXPORT int scmCrfRegisterColoring_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t K);
// 1 with node n's colour set, or 0 when no colour below K fits.
KQG_EXPORT int scmFindCrfRegisterColor_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t n,
                                           uint32_t K);
// The node of the web of the register's definition that reaches the instruction (atInst
// set: the definition it reads) or that it makes; -1 none.
KQG_EXPORT uint32_t scmFindMirRegNoNode_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst,
                                            int atInst);

// ---- predicate colouring ----

// Colours the predicate webs below K: 0, 0x80000001 when nodes were marked spilled,
// 0x80000002.
KQG_EXPORT int scmPredRegisterColoring_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t K);
// 1 with node n's colour the lowest below K that no interfering coloured node has; 0 when
// none is left.
KQG_EXPORT int scmFindPredicateRegColor_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t n,
                                            uint32_t K);
// Moves every spilled predicate web into a general register (SCM_PRED_SPILL_REG_BASE +
// the next spill slot): its definitions write that register, and before its uses a MOV
// reloads it into a fresh predicate from SCM_PRED_RELOAD_FIRST; a move that reads the
// predicate reads the register itself. 0, or 0x80000002.
KQG_EXPORT int scmPredRegisterSpill_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring);
// The reload for the use: with movCase its source 0 reads the register itself, else a MOV
// into the fresh predicate goes before it (before its bundle unless noGroupWalk).
KQG_EXPORT int scmPredRegisterLoad_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pUse, int movCase,
                                       uint32_t freshPred, uint32_t crfReg, int noGroupWalk);
// Inside a combined group (not one ending in a branch), another member's predicate is
// handed over to SCM_PRED_BORROW around the group: a move into it before the group, which
// takes over the member's use record, the group reading it instead, and a move back after
// the group. 0, or 0x80000002 with nothing changed.
KQG_EXPORT int scmBorrowForPredSpill_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pUse, uint32_t spilledReg);
