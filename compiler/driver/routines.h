// Routines of a shader: the HIR list cut at its labels into the main program and its
// subroutines, the hull-shader phases turned into routines called from the main program,
// small subroutines inlined into their callers, and each routine's block array and
// call-graph tables prepared.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct SCM_COMPILERINFO_EXC;
struct SCM_SHADER_INFO_EXC;

// Label numbers of the hull-shader phases made into routines.
constexpr uint32_t SCM_LABEL_CONTROL_POINT_PHASE = 4096;
constexpr uint32_t SCM_LABEL_FORK_PHASE_FIRST = 4097;
constexpr uint32_t SCM_LABEL_JOIN_PHASE_FIRST = 4225;

// Calls from an inlined body are inlined again up to this depth.
constexpr uint32_t SCM_INLINE_DEPTH_LIMIT = 31;

// Hull shaders: each phase becomes a routine that the main program calls; *pRoutineCount
// grows by the phases. 0, or 0x80000002 when the HIR pool is exhausted.
KQG_EXPORT int scmPreTranformHsPhaseToRoutine_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo,
                                                  uint32_t* pRoutineCount);
// Makes the routine records for the expected count, finds the routines, sets them up and
// inlines the small ones, copying at most four times the program's own HIR instructions
// (the calls beyond stay): 0, or 0x80000002.
KQG_EXPORT int scmSetupRoutinesWithInlining_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo,
                                                uint32_t routineCount);
// Cuts the HIR list into routines: ends, labels, counts and flags, and the routine count.
KQG_EXPORT void scmFindHirRoutines_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo);
// Every routine's block array and the call-graph tables, then the call depths: 0, or
// 0x80000002.
KQG_EXPORT int scmInitializeRoutines_exc(SCM_SHADER_INFO_EXC* pInfo);
// Drops the blocks from index 2 of every routine and the call graph.
KQG_EXPORT void scmClearBasicBlockInfo_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo);
// Empties every routine's caller and callee lists and the call-link table.
KQG_EXPORT void scmDestroyCallGraph_exc(SCM_SHADER_INFO_EXC* pInfo);
