// Partial-redundancy elimination by lazy code motion over the whole program: every
// expression of the available-expression table (scm_partial_redundancy_exc.h) is computed
// at the latest points that still make it available wherever it is used, into an
// optimiser temporary, and its redundant computations become copies of that temporary.
// Critical edges get a block of their own and every loop a pre-header, so that loop-
// invariant expressions leave their loops. Between runs, global copy propagation and the
// local common-subexpression walk clean up the copies made.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct BASIC_BLOCK;
struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// The pass: 0, or a negative status. Shaders of major version 0 or 1 and programs of one
// block are left alone.
KQG_EXPORT int scmPartialRedund_exc(SCM_SHADER_INFO_EXC* pInfo);
// Splits the edges the pass places computations on and gives every loop header a
// pre-header: 0 or 0x80000002.
KQG_EXPORT int scmCriticalEdgeElimination_exc(SCM_SHADER_INFO_EXC* pInfo);
// One run of lazy code motion; *pChanged is 1 when a computation was placed or replaced,
// *pRebuild when one was placed before the branch of a call block. 0 or a negative status.
KQG_EXPORT int scmLazyCodeMotion_exc(SCM_SHADER_INFO_EXC* pInfo, int* pChanged, int* pRebuild);
// Gives every live block its lazy-code-motion vectors (TRANSP, then ANTLOC, then the
// solutions, each of scmFlowWords(aebCount) + 1 words, in its first optimiser-vector slot)
// and sets their local properties, as scmTestTransLocAndANTLoc gives them, with the
// loop-entry summaries: 0 or 0x80000002.
KQG_EXPORT int scmSetInitialLazyVec(SCM_SHADER_INFO_EXC* pInfo);
// The summary of the loop the header heads in the block that enters it (its predecessor in
// slot 0): transparent where every member is, computing what a member computes and every
// member leaves intact. The entry block's own transparency is saved first when a vector is
// given. 0 or 0x80000002 (the saved vectors of nested loops).
KQG_EXPORT int scmSetInitialLazyVecForLoopEntry_exc(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlocks, uint32_t header,
                                                    uint32_t* pSaved);
// Whether the block leaves the expression's operands alone (*pTransp) and computes it before
// anything changes them (*pAntloc).
KQG_EXPORT void scmTestTransLocAndANTLoc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pExpr, uint32_t routine,
                                         uint32_t block, int* pTransp, int* pAntloc);
// The backward problems (1 anticipated, 4 isolated) and the forward ones (2 earliest,
// 3 delayed) through the solvers: 0, 0x80000002, or 0x80000003 for another problem.
KQG_EXPORT int scmLazyBackwardAnalysis(SCM_SHADER_INFO_EXC* pInfo, uint32_t problem);
KQG_EXPORT int scmLazyForwardAnalysis(SCM_SHADER_INFO_EXC* pInfo, uint32_t problem);
// The latest placements, from the delayed expressions.
KQG_EXPORT void scmComputeLATEin(SCM_SHADER_INFO_EXC* pInfo);
// Places the computations and replaces the redundant ones: 0 or 0x80000002.
KQG_EXPORT int scmLazyUpdate(SCM_SHADER_INFO_EXC* pInfo, int* pChanged, int* pRebuild);
