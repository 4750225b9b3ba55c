// Branch conversion: the lowering's compare-and-branch instructions rewritten into a
// compare that writes a predicate and a branch on it; and the removal of the D3D10 loop
// branches marked removable. Not built yet: each changes nothing and returns 0.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

KQG_EXPORT int scmConvertMIRBranches_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmRemoveBranchInstrForDX10Loop_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine);
