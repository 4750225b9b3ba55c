// The geometry-shader entries of the recompile patch table (recompile_patches.h): whole
// pass-through programs for a geometry shader whose own code is only its end word, and the
// maps of a geometry instance that passes the vertex shader's outputs on.
#pragma once

#include <cstdint>

#include "compiler/driver/recompile_patches.h"
#include "platform/export.h"

// Bit 0: cylindrical texture wrap on triangles: a program loading the three vertices'
// inputs, taking the vertex with the smallest position as reference and moving each
// wrapped texture coordinate of the other two by 1 towards it where that brings it closer,
// then emitting every vertex. Refused without a vertex shader or a position among its
// outputs.
KQG_EXPORT int scmAddD3DWrapToGS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                     PATCH_INFO_EXC* pPatch, uint32_t entry);
// The wrap code of the texture coordinate found at (slot, channel) of the record's input
// map, `stride` the number of used input slots; no words when the wrap word leaves none of
// its channels wrapped.
KQG_EXPORT void scmpatchTextureWarpCode_exc(SCM_EU_REWRITE_EXC* pRewrite, const INPUT_MAPPING_EXC& inputs,
                                            uint32_t wrapFlags, uint32_t slot, uint32_t channel, uint32_t stride);
// The emits of slots 0-15 of the map for the vertices, vertex v's k-th used slot in
// R(4(k + v·stride)) on; an unused slot below the last used one repeats the next used
// slot's registers. Each vertex's last emit ends it; a CUT closes the strip.
KQG_EXPORT void scmGSEmitAllOutput_exc(SCM_EU_REWRITE_EXC* pRewrite, const INPUT_MAPPING_EXC& map, uint32_t vertices,
                                       uint32_t stride);
// The most words the wrap program takes, its end word included (16 input slots, 15 of
// them texture coordinates wrapped in all four channels): what the geometry estimate must
// hold when bit 0 is chosen.
constexpr uint32_t SCM_GS_WRAP_ESTIMATE = 998;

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
