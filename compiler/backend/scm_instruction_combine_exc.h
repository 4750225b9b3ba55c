// Instruction combining: instructions joined into the groups one EU word issues. Not built
// yet: changes nothing and returns 0, as with both combining bits of the pass mask clear.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

KQG_EXPORT int scmDoInstructionCombine_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t dependent, uint32_t independent);
