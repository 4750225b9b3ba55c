// Liveness over definitions: a definition is live at a point when a use it reaches can
// still follow. The solution, one bit per definition of the active class at the end of
// every block, is what the register allocator walks backwards through each block to find
// the webs that interfere.
#pragma once

#include <cstdint>

#include "compiler/ir/dataflow_records.h"
#include "platform/export.h"

class ReaderUsages;
struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// Solves liveness for the active class and drops the live ranges no definition leads to.
// 0, 0x80000002, or the solver's status.
KQG_EXPORT int scmLiveVarAnalysis_exc(SCM_SHADER_INFO_EXC* pInfo);
// Adds one instruction's effect to its block's A (live at the start through a use in the
// block) and B (decided by the block) vectors; the block is walked from last to first.
KQG_EXPORT void scmUpdateLiveVarFlow_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, BLOCKFLOW_EXC* pRecord);
// Moves the live-definition vector and the live-web vector (bit: a web's live range) from
// just after the instruction to just before it. The result carries no meaning.
KQG_EXPORT int scmUpdateWorkingLiveVarFlow_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t* pLiveWebs,
                                               uint32_t* pLiveDefs);
// The same step for a walk that leaves the active tables as they were when `readers` was
// gathered from them: the instruction's reads are found through it.
KQG_EXPORT int scmUpdateWorkingLiveVarFlow_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t* pLiveWebs,
                                               uint32_t* pLiveDefs, const ReaderUsages& readers);
