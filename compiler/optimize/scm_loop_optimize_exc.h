// Loop optimisations of the MIR, one source each: innermost-loop simplification and
// unrolling (loop_unrolling.cpp), loops on the loop counter register (lpc_loops.cpp), loop
// inversion (loop_inversion.cpp).
#pragma once

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

KQG_EXPORT int scmLoopUnrollingAndSimplificationOpt_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmLoopWithLPCOpt_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmLoopInversionOpt_exc(SCM_SHADER_INFO_EXC* pInfo);
