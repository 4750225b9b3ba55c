// The vertex-shader entries of the recompile patch table (recompile_patches.h) that adapt
// the shader's outputs to the next stage.
#pragma once

#include <cstdint>

#include "compiler/driver/recompile_patches.h"
#include "platform/export.h"

// Bit 0: nothing to do; no state selects it.
KQG_EXPORT int scmAddConst2MovImmToVS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                          PATCH_INFO_EXC* pPatch, uint32_t entry);
// Bit 1: the output slots the next stage does not read leave the program; the kept ones
// are renumbered and the last kept emit ends the vertex.
KQG_EXPORT int scmAddEmitRemovalToVS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                         PATCH_INFO_EXC* pPatch, uint32_t entry);
// Bit 2: outputs the next stage reads that the shader does not write; no code is added,
// the record is only marked as no longer the plain compile's outputs.
KQG_EXPORT int scmAddEmitAdditionToVS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                          PATCH_INFO_EXC* pPatch, uint32_t entry);
// Bit 3 (the GL device kind): the edge-flag attribute taken as a new input and emitted
// to a free output slot.
KQG_EXPORT int scmAddEdgeFlagToVS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                      PATCH_INFO_EXC* pPatch, uint32_t entry);
// Bit 4: the outputs are numbered by their place among the next stage's inputs; no words
// are added.
KQG_EXPORT int scmAddEmitPackingToVS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                         PATCH_INFO_EXC* pPatch, uint32_t entry);
// Bit 8 (device kinds other than the video device's): the vertex identifier read into a
// free register and emitted to a free output slot as the edge flag.
KQG_EXPORT int scmAddEdgeFlagToVSDX9_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                         PATCH_INFO_EXC* pPatch, uint32_t entry);
