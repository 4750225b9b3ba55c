// Fresh compiler temporaries.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

// The next compiler temporary register (4096 to 5119; pixel shaders from 4099), taken
// round again after the last.
KQG_EXPORT uint32_t scmNextTmpRegNo_exc(SCM_SHADER_INFO_EXC* pInfo);
