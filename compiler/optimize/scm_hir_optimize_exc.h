// HIR optimisations that run before the routines are set up.
#pragma once

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

// Each returns 0, or non-zero when it fails.
KQG_EXPORT int scmHIRConditionPropagation_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmHIRLoopUnfolding_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmHIRConstantPropagation_exc(SCM_SHADER_INFO_EXC* pInfo);
