// If-conversion: branches over short regions replaced by predicated code. Not built yet:
// changes nothing and returns 0.
#pragma once

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

KQG_EXPORT int scmIfConversion_exc(SCM_SHADER_INFO_EXC* pInfo);
