// CRF rematerialisation: cheap values live across the point of highest register pressure
// recomputed next to their uses. Not built yet: changes nothing and returns 0.
#pragma once

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

KQG_EXPORT int scmRedundantForCRF_exc(SCM_SHADER_INFO_EXC* pInfo);
