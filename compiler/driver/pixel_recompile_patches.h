// The pixel-shader entries of the recompile patch table, and the cube-coordinate divide
// that the vertex table shares. Each takes the target instance's code in the scratch
// buffer, its input map and the patch state (recompile_patches.h).
#pragma once

#include <cstdint>

#include "compiler/driver/recompile_patches.h"
#include "platform/export.h"

// Bit 0: takes the interpolation multiply off the inputs that do not need it.
KQG_EXPORT int scmAddIUCDivToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                    PATCH_INFO_EXC* pPatch, uint32_t entry);
// 1 when an input channel's interpolation multiply (bit 2 of its interpolation word)
// differs from what the previous stage and the key now decide, or a shader up to version
// 1.3 uses a texture-coordinate channel its selector does not select; else 0.
KQG_EXPORT int scmNeedRedoIUCDivToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo);
// Bit 1: the colour-key test after the keyed samples, ANDed into the live mask.
KQG_EXPORT int scmAddTextureColorKeyToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                             PATCH_INFO_EXC* pPatch, uint32_t entry);
// Bit 2: nothing to add.
KQG_EXPORT int scmAddLineStippleToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                         PATCH_INFO_EXC* pPatch, uint32_t entry);
// Bit 3: the video tile conversions, in place.
KQG_EXPORT int scmAddVideoNV12TilePatchToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                                PATCH_INFO_EXC* pPatch, uint32_t entry);
// Bits 4 and 10: the polygon-stipple and bitmap kill prologues (14 and 16 words).
KQG_EXPORT int scmAddPolygonStippleToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                            PATCH_INFO_EXC* pPatch, uint32_t entry);
KQG_EXPORT int scmAddBitmapToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                    PATCH_INFO_EXC* pPatch, uint32_t entry);
// Bit 5: the round-point kill prologue (12 words) and its point-coordinate input.
KQG_EXPORT int scmAddCirclePointToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                         PATCH_INFO_EXC* pPatch, uint32_t entry);
// Bit 6 (vertex entry 5): the cube-coordinate divide before the selected samples.
KQG_EXPORT int scmAddCubeDivConvToShader_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                             PATCH_INFO_EXC* pPatch, uint32_t entry);
// Bit 7: the alpha test, ANDed into the live mask (target 17).
KQG_EXPORT int scmAddAlphaTestToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                       PATCH_INFO_EXC* pPatch, uint32_t entry);
// Bit 8: sRGB conversion of the first colour emit's red, green and blue.
KQG_EXPORT int scmAddGammaCorrectionToPs_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                             PATCH_INFO_EXC* pPatch, uint32_t entry);
// Bit 9: fog blended into the colour of render target 0 in the key's mode.
KQG_EXPORT int scmAddFogComputationToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                            PATCH_INFO_EXC* pPatch, uint32_t entry);
// Bit 11: four-texel fetches.
KQG_EXPORT int scmAddFetch4SupportToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                           PATCH_INFO_EXC* pPatch, uint32_t entry);
// Bit 12: YUY2 samples converted to colour after the fetch.
KQG_EXPORT int scmAddYUY2ConvToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                      PATCH_INFO_EXC* pPatch, uint32_t entry);
// Bit 13: the colour of render target 0 emitted to every further enabled target (GL).
KQG_EXPORT int scmAddDuplicateEmitClrToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                              PATCH_INFO_EXC* pPatch, uint32_t entry);
// Bit 14: antialiased lines: a prologue computes the line's coverage from five new
// attributes, and the alpha emits carry it.
KQG_EXPORT int scmAddAALineToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                    PATCH_INFO_EXC* pPatch, uint32_t entry);
// Bit 15: render-target masking: emits of disabled targets and alpha emits removed, the
// others renumbered by rank.
KQG_EXPORT int scmAddRemoveEmitAlphaAndColorToPS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                                     PATCH_INFO_EXC* pPatch, uint32_t entry);
// Bit 16: a NaN clamp in front of every end-marked colour emit.
KQG_EXPORT int scmAddNaNColorClampToPs_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                           PATCH_INFO_EXC* pPatch, uint32_t entry);

// The divide written at the writer's position for a sample of coordinate register `a`:
// 4 words (repeat 2), 5 (repeat 3) or 0.
KQG_EXPORT uint32_t scmCubeDivCodeSnippet_exc(SCM_EU_REWRITE_EXC* pRewrite, uint32_t a, uint32_t t, uint32_t repeat);
// The colour-key test of a sample into R(c) from resource slot `slot`, scratch from R(t):
// 9 words, the last the no-op where the kill emit may go.
KQG_EXPORT uint32_t scmTextureColorKeyCodeSnippet(SCM_EU_REWRITE_EXC* pRewrite, uint32_t c, uint32_t slot, uint32_t t);
// Turns the sample last written into a fetch of the texel into R(t+12) (mask xyz) and
// follows it with the texel's conversion into the channels the sample wrote, the rows in
// R(t) to R(t+11); the number of words added.
KQG_EXPORT uint32_t scmYUY2CodeSnippet_exc(SCM_EU_REWRITE_EXC* pRewrite, uint32_t t);
// Makes the forwarded value an emit or sample reads available in general register `reg`:
// 0 when the group's producer was renamed, 1 when a copy from IFWD was added (the count
// raised by one), -1 when the writer is full.
KQG_EXPORT int scmBreakEmitSampleCombine_exc(SCM_EU_REWRITE_EXC* pRewrite, uint32_t reg, uint32_t* pCount);
// The forwarded value (IFWD or OPB) an emit or sample reads, made available in general
// register `reg`: on target 17 copied (the OPB producer made to write IFWD), elsewhere the
// combine broken; false when the writer is full.
KQG_EXPORT bool scmCaptureForwarded_exc(SCM_EU_REWRITE_EXC* pRewrite, bool target17, uint32_t reg, uint32_t source,
                                        uint32_t repeat);
