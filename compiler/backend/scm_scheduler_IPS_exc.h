// The integrated prepass scheduler of a routine. Not built yet: changes nothing and
// returns 0.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

KQG_EXPORT int scmScheduleInstsWithIPS_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine);
