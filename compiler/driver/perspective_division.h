// Pixel shaders: the perspective division of interpolated inputs added after lowering.
#pragma once

#include "platform/export.h"

struct SCM_COMPILERINFO_EXC;
struct SCM_SHADER_INFO_EXC;

// 0, or a negative status.
KQG_EXPORT int scmAddRhwDivCodeToPS_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo);
