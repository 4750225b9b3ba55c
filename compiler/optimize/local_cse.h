// Local common-subexpression elimination of the MIR: within one block, an instruction that
// computes again a value computed earlier in the block (and not invalidated since) becomes
// a copy of a temporary that the earlier computation now writes, its own destination
// restored by a copy right after it. The walk alternates with the block's copy propagation
// so that the copies it makes are propagated at once.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// Every live block of the routine: the block walk and the copy walk in turn until neither
// finds anything. 0 or the first negative status.
KQG_EXPORT int scmLocalCSE_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine);
// One walk over one block; *pChanged becomes 1 when an instruction was replaced. The last
// argument is not read. 0 or a negative status.
KQG_EXPORT int scmLocalCSEBasicBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, int* pChanged,
                                         int unused);
// Replaces the instruction by a copy of the live expression it computes again: 1 when it
// did, 0 when not, or a negative status.
KQG_EXPORT int scmFindAEB(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, MIR_INST_EXC* pInst);
// Unlinks the live expressions that the instruction's write invalidates.
KQG_EXPORT void scmRemoveAEB(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pWriter);
