// The geometry-shader entries of the recompile patch table (recompile_patches.h): whole
// pass-through programs for a geometry shader whose own code is only its end word, and the
// maps of a geometry instance that passes the vertex shader's outputs on.
#pragma once

#include <cstdint>

#include "compiler/driver/recompile_patches.h"
#include "platform/export.h"

// Bit 1: primitives with adjacency passed on without it: the vertex shader's outputs as
// inputs, and the program copying and emitting the primitive's own vertices.
KQG_EXPORT int scmAddAdjacencyPassthroughToGS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                                  PATCH_INFO_EXC* pPatch, uint32_t entry);
// Bits 2 and 3: a pass-through program loading and emitting every input of every input
// vertex, with the primitive identifier added when the pixel shader reads it.
KQG_EXPORT int scmAddDummyGS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                                 uint32_t entry);
// Bit 4: no code; the instance's map takes the vertex shader's outputs, slot by slot.
KQG_EXPORT int scmAddGBCPatchToGS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                      PATCH_INFO_EXC* pPatch, uint32_t entry);
