// Code hoisting: an input load (ILD) that every path from the end of a block computes, and
// that at least two loads in blocks the block dominates compute, is loaded once at the
// end of that block into an optimiser temporary; the dominated loads become copies of it.
// The very-busy input loads are a backward data-flow problem over the VEB table
// (scm_partial_redundancy_exc.h). Pixel and hull shaders are left alone.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct BASIC_BLOCK;
struct SCM_SHADER_INFO_EXC;
struct VEB_EXC;

// The pass: 0, or the status of the step that failed (0x80000002); the pipeline ignores it.
KQG_EXPORT int scmCodeHoist_exc(SCM_SHADER_INFO_EXC* pInfo);
// Gives every live block its very-busy vectors (GEN, KILL, OUT in the block's optimiser
// vectors) and sets GEN and KILL from the block's instructions: 0 or 0x80000002.
KQG_EXPORT int scmSetInitialVEBVec(SCM_SHADER_INFO_EXC* pInfo);
// Solves the very-busy loads over all routines into every block's OUT: 0 or 0x80000002.
KQG_EXPORT int scmVebBackwardAnalysis(SCM_SHADER_INFO_EXC* pInfo);
// 1 when at least two occurrences of the entry not hoisted yet lie in the routine in
// blocks that the candidate block strictly dominates.
KQG_EXPORT int scmNeedDoOpt(BASIC_BLOCK* pBlocks, uint32_t routine, VEB_EXC* pTable, uint32_t entry,
                            uint32_t candidate);
