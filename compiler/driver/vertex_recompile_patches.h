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
// Bit 6: vertex inputs converted by their format words (key bytes 12-43) in front of the
// program (target 17: behind the leading run of input loads, converting each load's
// register).
KQG_EXPORT int scmAddFormatConvertToVS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                           PATCH_INFO_EXC* pPatch, uint32_t entry);
// The words bit 6 writes for one input's format word: what the size estimate adds per
// converted input, since a fixed margin cannot hold sixteen converted inputs.
KQG_EXPORT uint32_t scmFormatConversionWords(uint16_t format);
// Bit 7: the distance of the position (GL: of output 33 index 0 when written) to each
// enabled user clip plane, emitted to clip-distance outputs behind the position's emits.
// Refused when the shader never emits the position's four channels.
KQG_EXPORT int scmAddUserClipToVS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                      PATCH_INFO_EXC* pPatch, uint32_t entry);
// Gives clip distance `index` (0-7) an output channel of the instance's map: the first free
// channel of a slot holding clip distances, else channel 0 of the first unused slot.
KQG_EXPORT void scmAddOutputToTableForClipPlane(SCM_SHADER_INFO_EXC* pInfo, uint32_t index, uint32_t* pChannel,
                                                uint32_t* pSlot);
// The five words of one plane: the dot product of R(t) to R(t+3) with the plane, plus its
// offset, emitted to the slot's channel.
KQG_EXPORT void scmAddEmitClipPlane_exc(SCM_EU_REWRITE_EXC* pRewrite, uint32_t slot, uint32_t channel, uint32_t plane,
                                        uint32_t t, bool target17);
// Bit 8 (device kinds other than the video device's): the vertex identifier read into a
// free register and emitted to a free output slot as the edge flag.
KQG_EXPORT int scmAddEdgeFlagToVSDX9_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                         PATCH_INFO_EXC* pPatch, uint32_t entry);
