// Loop optimisations of the MIR: unrolling and simplification, loops on the loop counter
// register, loop inversion. Not built yet: each changes nothing and returns 0.
#pragma once

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

KQG_EXPORT int scmLoopUnrollingAndSimplificationOpt_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmLoopWithLPCOpt_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmLoopInversionOpt_exc(SCM_SHADER_INFO_EXC* pInfo);
