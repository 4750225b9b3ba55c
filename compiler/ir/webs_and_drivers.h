// Webs: the maximal sets of definitions of one register that share uses and so must get
// one register; the unit the register allocator colours. Built on the definitions and
// def-use chains of the active class, with register groups merged; kept current when
// passes insert instructions. The drivers rebuild the data-flow tables of every class, or
// of the general registers alone, ending with liveness.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct COLORING_INFO_EXC;
struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// The definitions table, def-use chains, groups and webs of the active class. 0 or a
// negative status (0x80000002 when memory runs out).
KQG_EXPORT int scmMakeWebs_exc(SCM_SHADER_INFO_EXC* pInfo);
// For an inserted instruction: a definition of its destination register in a web of its
// own and, when a user is given, the user's usage of it. The new web, or SCM_NONE when a
// pool cannot grow.
KQG_EXPORT uint32_t scmInsertNewDefAndWeb_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pDefInst,
                                              MIR_INST_EXC* pUseInst);
// The same with an existing usage (SCM_NONE: none), which the caller has taken off any
// other chain; the new definition is stored.
KQG_EXPORT uint32_t scmInsertNewDefAndWeb_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pDefInst, uint32_t usage,
                                              uint32_t* pNewDef);
// Splits a web at the instruction: the web gets a usage by it, and it defines the web's
// register anew in a web of its own, for which a node is appended to the colouring record.
// The new web, or SCM_NONE (nothing changed) when a pool or the node array is full.
KQG_EXPORT uint32_t scmBreakDuChain_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, MIR_INST_EXC* pInst,
                                        COLORING_INFO_EXC* pColoring);
// Classes 1, 2 and 3, then class 0 with liveness; class 0 stays active. 0 or a negative
// status, after which the routines' flow storage is released.
KQG_EXPORT int scmDoALLDataFlowAnalysis_exc(SCM_SHADER_INFO_EXC* pInfo);
// The same without the liveness, for a pass that reads only the chains and webs: the
// tables are those the driver makes but for the first-definition marks the liveness clears.
KQG_EXPORT int scmBuildAllClassWebs_exc(SCM_SHADER_INFO_EXC* pInfo);
// Class 0 alone, over the tables as they stand.
KQG_EXPORT int scmDoCrfDataFlowAnalysis_exc(SCM_SHADER_INFO_EXC* pInfo);
// The same without the liveness (see scmBuildAllClassWebs_exc).
KQG_EXPORT int scmBuildCrfWebs_exc(SCM_SHADER_INFO_EXC* pInfo);
