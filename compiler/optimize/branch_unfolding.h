// Branch unfolding for the SSA optimisation pass: a join block whose phi inputs along one
// predecessor are the constant 0 is copied into the predecessor that jumps to it and
// merged into the one that falls through into it, so that each copy sees one definition
// instead of a phi function and the next propagation run can fold it. The join block is
// left empty, holding new phi functions that merge the two copies' definitions.
//
// Runs between SCCP runs (sparse_conditional_constant_propagation.h) on the SSA form;
// the blocks and the flow graph are not rebuilt here: the records that change are the
// instruction list, the block ends, the phi functions and the lattice values.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

// 0 when a block was unfolded (the program record's SCM_PROG_FLOW_CHANGED is then set), 1
// when none was, 0x80000002 when memory ran out.
KQG_EXPORT int scmBranchUnfolding_exc(SCM_SHADER_INFO_EXC* pInfo);
// Removes, from the use lists of the values the block defines, every use by a phi
// function of the second block.
KQG_EXPORT void scmRemovePhiFuncEdge_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block,
                                         uint32_t phiBlock);
// Replaces the block's phi functions by one per definition of the block that is used
// outside it: 0, or 0x80000002.
KQG_EXPORT int scmInsertPhiFunctionForAllVariables_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block);
// Copies the block's instructions to the end of the target in place of its jump, with
// new versions and lattice values: 0, or 0x80000002.
KQG_EXPORT int scmSsaCopyBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t target, uint32_t block);
// Makes the block's instructions the end of the target, which falls through into it: 0.
KQG_EXPORT int scmSsaMergeBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t target, uint32_t block);
