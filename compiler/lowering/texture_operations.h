// The D3D9 texture-addressing instructions of pixel shaders 1.x and the D3D9 sampling
// instructions of later models that share their workers.
#pragma once

#include "compiler/driver/decode_tables.h"

// texldd, and the extended swizzle: source 2 may keep an absolute-value modifier.
SCM_DECLARE_PATCH(scmTexlddPatch_exc)
