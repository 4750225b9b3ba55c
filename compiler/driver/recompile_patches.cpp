/*
 * Adapts a compiled shader to the current pipeline state by patching its EU code.
 * scmNeedRecompile_exc comes first: it reduces the state to a key and, when patches are needed,
 * stores a patch mask and a word estimate in the shader's patch record. scmRecompile_exc reads
 * both, copies the base code into a scratch buffer and runs the patches of the set bits, which can
 * rewrite the code through the writer functions. The branch list is kept in step during the
 * rewrites and encoded into the words once, at the end. The finished code is then copied into the
 * target instance.
 */
#include "compiler/driver/recompile_patches.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/domain_recompile_patches.h"
#include "compiler/driver/eu_word.h"
#include "compiler/driver/geometry_recompile_patches.h"
#include "compiler/driver/pixel_recompile_patches.h"
#include "compiler/driver/vertex_recompile_patches.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"

static_assert(offsetof(SCM_SHADER_INFO_EXC, recompilePatch) % alignof(PATCH_INFO_EXC) == 0,
              "the patch state is aligned in the compile record");

// Entry order: interpolation multiply, colour key, line stipple, video tiles, polygon
// stipple, round points, cube divide, alpha test, sRGB, fog, bitmap, Fetch4, YUY2, colour
// duplication, antialiased lines, render-target masking, NaN clamp.
const PFN_SCM_RECOMPILE_PATCH patchPsRecompile_exc[17] = {
    scmAddIUCDivToPS_exc, scmAddTextureColorKeyToPS_exc, scmAddLineStippleToPS_exc, scmAddVideoNV12TilePatchToPS_exc,
    scmAddPolygonStippleToPS_exc, scmAddCirclePointToPS_exc, scmAddCubeDivConvToShader_exc, scmAddAlphaTestToPS_exc,
    scmAddGammaCorrectionToPs_exc, scmAddFogComputationToPS_exc, scmAddBitmapToPS_exc, scmAddFetch4SupportToPS_exc,
    scmAddYUY2ConvToPS_exc, scmAddDuplicateEmitClrToPS_exc, scmAddAALineToPS_exc, scmAddRemoveEmitAlphaAndColorToPS_exc,
    scmAddNaNColorClampToPs_exc,
};
// A position in the table is the bit number in the patch mask: needVertex sets bit 5 for the cube
// divide and bit 8 for the D3D9 edge flag. Moving an entry means changing the matching bit there.
const PFN_SCM_RECOMPILE_PATCH patchVsRecompile_exc[9] = {
    scmAddConst2MovImmToVS_exc, scmAddEmitRemovalToVS_exc, scmAddEmitAdditionToVS_exc,
    scmAddEdgeFlagToVS_exc,     scmAddEmitPackingToVS_exc, scmAddCubeDivConvToShader_exc,
    scmAddFormatConvertToVS_exc, scmAddUserClipToVS_exc,   scmAddEdgeFlagToVSDX9_exc,
};
// needGeometry maps request bits 3 to 6 to entries 1 to 4; entry 0, the wrap, depends on the pixel
// shader and the wrap flags.
const PFN_SCM_RECOMPILE_PATCH patchGsRecompile_exc[5] = {
    scmAddD3DWrapToGS_exc, scmAddAdjacencyPassthroughToGS_exc, scmAddDummyGS_exc, scmAddDummyGS_exc,
    scmAddGBCPatchToGS_exc,
};
const PFN_SCM_RECOMPILE_PATCH patchDsRecompile_exc[1] = {scmAddEmitRemovalToDS_exc};
const PFN_SCM_RECOMPILE_PATCH patchHsRecompile_exc[1] = {scmAddEmitRemovalToDS_exc};

// The counts are written by hand and must equal the array lengths: runPatches walks that many
// entries, and scmRecompile_exc rejects a mask with a bit at or above the count. Other shader
// types get a null table, which it rejects too.
SCM_PATCH_TABLE_EXC scmGetPatchTable_exc(uint32_t shaderType) {
    switch (shaderType) {
    case SCM_SHADER_PIXEL: return {patchPsRecompile_exc, 17};
    case SCM_SHADER_VERTEX: return {patchVsRecompile_exc, 9};
    case SCM_SHADER_GEOMETRY: return {patchGsRecompile_exc, 5};
    case SCM_SHADER_DOMAIN: return {patchDsRecompile_exc, 1};
    case SCM_SHADER_HULL: return {patchHsRecompile_exc, 1};
    default: return {nullptr, 0};
    }
}

// ---- Patch mask, key and estimate ----

namespace {

constexpr uint32_t bit(uint32_t i) { return 1u << i; }

// Copies the state into the key and then neutralises parts that select no patch for this shader,
// so states that differ there alone give the same key. The mask always has bit 0 set, hence the
// constant 1 in the result.
SCM_NEED_RECOMPILE_EXC needPixel(const SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo) {
    const SCM_RECOMPILE_STAGE_EXC& stage = pArg->stages[SCM_RECOMPILE_PS];
    auto* pState = static_cast<SCM_PS_STATE_EXC*>(stage.state);
    auto* pKey = static_cast<SCM_PS_STATE_EXC*>(stage.key);
    *pKey = *pState;
    pKey->targetMask = 0xFF;
    uint32_t mask = 0;
    uint32_t estimate = pInfo->euInstCount;
    if (pState->flags & SCM_PS_AA_LINES) {
        mask |= bit(14);
        estimate += SCM_PS_AA_LINE_ESTIMATE;
    }
    const uint16_t used = pInfo->samplerUsageMask;
    if (used == 0) {
        pKey->cubeSamplers = pKey->yuy2Samplers = pKey->fetch4MaskB = pKey->fetch4Single = 0;
    } else {
        pKey->yuy2Samplers = used & pState->yuy2Samplers;
        mask |= pKey->yuy2Samplers ? bit(12) : 0;
        // A sampler counts when both state masks and the usage mask name it: 0x6 & 0x3 & 0xF
        // leaves sampler 1. fetch4MaskA is then zeroed in the key, since its effect is already in
        // fetch4MaskB.
        const uint16_t fetch4 = pState->fetch4MaskB & pState->fetch4MaskA & used;
        pKey->fetch4MaskB = fetch4;
        pKey->fetch4Single = fetch4 & pState->fetch4Single;
        pKey->fetch4MaskA = 0;
        mask |= fetch4 ? bit(11) : 0;
        // Pixel shader version tokens are 0xffff followed by major and minor, so the limit admits
        // models up to 2.x and leaves out 3.0, which is 0xffff0300.
        const bool cube = pState->cubeSamplers != 0 && pInfo->shaderVersion <= 0xffff02ffu;
        pKey->cubeSamplers = cube ? (used & pState->cubeSamplers) : 0;
        mask |= cube ? bit(6) : 0;
    }
    if ((pState->flags & SCM_PS_COLOR_KEY_SLOTS) && (pState->outputFlags & SCM_PS_OUT_COLOR_KEY)) {
        mask |= bit(1);
    } else {
        pKey->flags &= ~SCM_PS_COLOR_KEY_SLOTS;
        pKey->outputFlags &= ~SCM_PS_OUT_COLOR_KEY;
    }
    if (pArg->compilerInfo->targetId == 17 && (pState->alphaFog & SCM_PS_ALPHA_TEST)) {
        mask |= bit(7);
    } else {
        pKey->alphaFog &= ~SCM_PS_ALPHA_FUNCTION;
    }
    // From shader model 3 on the pixel shader computes fog itself, so the patch is for the older
    // models.
    if ((pState->alphaFog & SCM_PS_FOG_MODE) && scmShaderMajor(pInfo->shaderVersion) < 3) {
        mask |= bit(9);
    }
    mask |= (pState->outputFlags & SCM_PS_OUT_SRGB) ? bit(8) : 0;
    const uint32_t outputs = pInfo->colorOutputMask;
    if (pArg->compilerInfo->contextKind == 0x40000) {
        // targetFlags holds the render targets from bit 1 up, so 0x1FC covers targets 1 to 7.
        // Duplication needs one of them enabled and a shader that writes output 0 alone. The
        // decision goes into the state as well as the key, so the caller's state block changes
        // here.
        if ((pState->targetFlags & 0x1FC) == 0 || outputs != 1) {
            pState->alphaFog &= ~SCM_PS_DUPLICATE;
            pKey->alphaFog &= ~SCM_PS_DUPLICATE;
            pKey->targetFlags |= SCM_PS_TARGETS;
        } else {
            mask |= bit(13);
            pState->alphaFog |= SCM_PS_DUPLICATE;
            pKey->alphaFog |= SCM_PS_DUPLICATE;
        }
        mask |= (pState->flags & SCM_PS_POLYGON_STIPPLE) ? bit(4) : 0;
        mask |= (pState->flags & SCM_PS_ROUND_POINTS) ? bit(5) : 0;
        mask |= (pState->targetFlags & SCM_PS_BITMAP) ? bit(10) : 0;
    } else {
        const auto maskModes = static_cast<uint8_t>(~(SCM_PS_OUT_MASK_MODE2 | SCM_PS_OUT_MASK_MODE3));
        // The targets that are enabled, not masked off and written by the shader: targetFlags
        // 0x0E, targetMask 0x05 and outputs 0x07 give 7 & 5 & 7 = 5.
        const uint32_t enabled = ((pState->targetFlags >> 1) & pState->targetMask & outputs) & 0xFF;
        if ((pState->outputFlags & SCM_PS_OUT_MASK_MODE3) && outputs == 3) {
            pKey->targetFlags |= SCM_PS_TARGETS;
            pKey->outputFlags = (pKey->outputFlags & maskModes) | SCM_PS_OUT_MASK_MODE4;
        } else if (enabled == outputs && (pState->outputFlags & SCM_PS_OUT_MASK_MODE4)) {
            // What the shader writes is exactly what is enabled, so no emit has to go and the key
            // takes one normal form.
            pKey->targetFlags |= SCM_PS_TARGETS;
            pKey->outputFlags = (pKey->outputFlags & maskModes) | SCM_PS_OUT_MASK_MODE4;
            if (pArg->compilerInfo->targetId != 17) {
                pKey->alphaFog &= ~SCM_PS_ALPHA_TEST;
            }
        } else {
            mask |= bit(15);
            // The masking patch depends on the set of targets, so the set goes into the key:
            // enabled 5 is stored as 0x0A.
            pKey->targetFlags = static_cast<uint16_t>((pKey->targetFlags & ~SCM_PS_TARGETS) | enabled << 1);
            pKey->outputFlags = static_cast<uint8_t>((pKey->outputFlags & ~SCM_PS_OUT_MASK_MODE4) |
                                                     (pState->outputFlags & SCM_PS_OUT_MASK_MODE4));
            mask &= enabled ? ~bit(2) : ~0u;
        }
    }
    mask |= (pState->outputFlags & SCM_PS_OUT_NAN_CLAMP) ? bit(16) : 0;
    mask |= bit(0);
    estimate += SCM_PS_RECOMPILE_ESTIMATE;
    PATCH_INFO_EXC* pPatch = scmGetPatchInfo_exc(pInfo);
    pPatch->patchMask = mask;
    pPatch->sizeEstimate = estimate;
    return {1, mask};
}

// The user-clip rule shared by both device kinds: bit 7 and 12 words per enabled plane.
void clipPlanes(const SCM_VS_STATE_EXC* pState, SCM_VS_STATE_EXC* pKey, bool allowed, uint32_t* pMask,
                uint32_t* pEstimate) {
    // Bits 0 to 5 name the planes, and bit 6 must be set too. clipFlags 0x45 has planes 0 and 2,
    // so the mask gains bit 7 and the estimate 24 words.
    const uint32_t planes = pState->clipFlags & 0x3F;
    if (planes == 0 || !(pState->clipFlags & 0x40) || !allowed) {
        pKey->clipFlags &= 0x80;
        return;
    }
    for (uint32_t plane = 0; plane < 6; ++plane) {
        if (planes & bit(plane)) {
            *pMask |= bit(7);
            *pEstimate += 12;
        }
    }
}

// The bits where the geometry shader's inputs and the vertex shader's outputs differ.
void sortOutputs(const SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo, uint32_t inputs,
                 PATCH_INFO_EXC* pPatch, uint32_t* pMask, uint32_t* pEstimate) {
    const SCM_SHADER_INFO_EXC* pGs = pArg->stages[SCM_RECOMPILE_GS].info;
    const uint32_t outputs = pInfo->instance ? pInfo->instance->vsOutputMap.usedSlotMask : 0;
    uint32_t added = 0;
    if (pGs->recompileRequest == 0) {
        // Inputs 0b1011 against outputs 0b0110 give 0b1001 to add and 0b0100 to remove; the two
        // added outputs raise the estimate by 8 words.
        pPatch->outputsToAdd = inputs & ~outputs;
        pPatch->outputsToRemove = outputs & ~inputs;
        added = static_cast<uint32_t>(__builtin_popcount(pPatch->outputsToAdd));
        *pMask |= pPatch->outputsToAdd ? bit(2) : 0;
        *pMask |= pPatch->outputsToRemove ? bit(1) : 0;
        // Adding the lowest set bit to a solid run of ones carries past it: 0b0111 + 1 = 0b1000
        // shares no bit with 0b0111, while 0b1011 + 1 = 0b1100 shares 0b1000 and so has a hole. A
        // map that doesn't start at slot 0 counts as a gap too.
        const bool gap = inputs != 0 && ((inputs & 1) == 0 || (inputs & (inputs + (inputs & -inputs))) != 0);
        if (pArg->compilerInfo->interfaceLevel < 12 && gap) {
            *pMask |= bit(4);
        }
    }
    *pEstimate += 4 * added;
}

// D3D9 shaders outside GL take a path of their own. The others get GL's clip, edge and format
// tests when the context is GL, and the match with the geometry shader's inputs from model 4 on.
// With an empty mask the patch record keeps its old mask and estimate, so the caller must heed the
// returned flag before it calls scmRecompile_exc.
SCM_NEED_RECOMPILE_EXC needVertex(const SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo) {
    const SCM_RECOMPILE_STAGE_EXC& stage = pArg->stages[SCM_RECOMPILE_VS];
    const auto* pState = static_cast<const SCM_VS_STATE_EXC*>(stage.state);
    auto* pKey = static_cast<SCM_VS_STATE_EXC*>(stage.key);
    PATCH_INFO_EXC* pPatch = scmGetPatchInfo_exc(pInfo);
    *pKey = *pState;
    uint32_t mask = 0;
    uint32_t estimate = pInfo->euInstCount;
    const uint16_t cube = pInfo->samplerUsageMask & pState->cubeSamplers;
    pKey->cubeSamplers = (cube != 0 && pInfo->shaderVersion < 0xfffe0300u) ? cube : 0;
    mask |= pKey->cubeSamplers ? bit(5) : 0;
    const bool d3d9 = scmShaderMajor(pInfo->shaderVersion) < 4;
    const bool gl = pArg->compilerInfo->contextKind == 0x40000;
    if (d3d9 && !gl) {
        clipPlanes(pState, pKey, !(pInfo->recompileRequest & bit(1)), &mask, &estimate);
        if (pState->edgeFlag & 1) {
            mask |= bit(8);
            estimate += 131;
        } else {
            estimate += 129;
        }
    } else {
        if (gl) {
            clipPlanes(pState, pKey,
                       !(pInfo->recompileRequest & bit(1)) && pPatch->outputUsageFlag != 0 &&
                           !(pState->clipFlags & 0x80),
                       &mask, &estimate);
            if (pState->edgeFlag & 1) {
                mask |= bit(3);
                estimate += 2;
            }
            for (uint16_t format : pState->formatWords) {
                mask |= format ? bit(6) : 0;
                estimate += scmFormatConversionWords(format);
            }
        }
        if (d3d9) {
            estimate += 129;
        } else {
            // Cleared first because sortOutputs writes them only when the geometry shader has no
            // recompile request of its own; otherwise the masks of an earlier call would remain.
            pPatch->outputsToAdd = pPatch->outputsToRemove = 0;
            const SCM_SHADER_INFO_EXC* pGs = pArg->stages[SCM_RECOMPILE_GS].info;
            // With a hull shader bound, the vertex shader feeds that stage, so the geometry
            // shader's inputs say nothing about its outputs.
            if (pArg->stages[SCM_RECOMPILE_HS].info == nullptr && pGs != nullptr) {
                pKey->nextStageInputs = pGs->inputMap.usedSlotMask;
                sortOutputs(pArg, pInfo, pKey->nextStageInputs, pPatch, &mask, &estimate);
            } else {
                pKey->nextStageInputs = 0;
            }
            estimate += 129;
        }
    }
    if (mask != 0) {
        pPatch->patchMask = mask;
        pPatch->sizeEstimate = estimate;
    }
    return {mask != 0, mask};
}

// The words a geometry patch program may take; the wrap program may need more.
constexpr uint32_t kGeometryEstimate = 839;

SCM_NEED_RECOMPILE_EXC needGeometry(const SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo) {
    const SCM_RECOMPILE_STAGE_EXC& stage = pArg->stages[SCM_RECOMPILE_GS];
    const auto* pState = static_cast<const SCM_GS_STATE_EXC*>(stage.state);
    auto* pKey = static_cast<SCM_GS_STATE_EXC*>(stage.key);
    PATCH_INFO_EXC* pPatch = scmGetPatchInfo_exc(pInfo);
    *pKey = *pState;
    // Stays zero unless a patch is chosen below, so a patch word without effect doesn't make keys
    // differ.
    pKey->patchWord = 0;
    uint32_t mask = 0;
    const SCM_SHADER_INFO_EXC* pPs = pArg->stages[SCM_RECOMPILE_PS].info;
    mask |= (pPs != nullptr && pPs->samplerUsageMask != 0 && pKey->wrapFlags != 0) ? bit(0) : 0;
    for (uint32_t request = 3; request <= 5; ++request) {
        mask |= (pInfo->recompileRequest & bit(request)) ? bit(request - 2) : 0;
    }
    uint32_t estimate = pInfo->euInstCount;
    if (mask != 0) {
        pKey->patchWord = pState->patchWord;
        estimate = (mask & bit(0)) ? std::max(kGeometryEstimate, SCM_GS_WRAP_ESTIMATE) : kGeometryEstimate;
    }
    if (pInfo->recompileRequest & bit(6)) {
        // Request 6 stands alone: with another patch chosen or gbcOff set, it is removed from the
        // shader record itself, so later calls no longer see it.
        if (mask == 0 && pState->gbcOff == 0) {
            mask = bit(4);
            pKey->patchWord = pState->patchWord;
            // The patch adds no word, but a program of several routines keeps every word
            // and gains the end word behind its last routine.
            estimate += pInfo->routineCount >= 2 ? 1 : 0;
        } else {
            pInfo->recompileRequest &= ~bit(6);
        }
    }
    if (mask != 0) {
        pPatch->patchMask = mask;
        pPatch->sizeEstimate = estimate;
    }
    return {mask != 0, mask};
}

}  // namespace

// Writes the key of the stage that matches the shader type. Hull shaders just have their one-word
// state copied and, like the types without a case, report no patch.
SCM_NEED_RECOMPILE_EXC scmNeedRecompile_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo) {
    switch (scmShaderType(pInfo->shaderVersion)) {
    case SCM_SHADER_PIXEL: return needPixel(pArg, pInfo);
    case SCM_SHADER_VERTEX: return needVertex(pArg, pInfo);
    case SCM_SHADER_GEOMETRY: return needGeometry(pArg, pInfo);
    case SCM_SHADER_HULL:
        *static_cast<uint32_t*>(pArg->stages[SCM_RECOMPILE_HS].key) =
            *static_cast<const uint32_t*>(pArg->stages[SCM_RECOMPILE_HS].state);
        return {0, 0};
    default: return {0, 0};
    }
}

// ---- Branch maintenance ----

uint32_t scmInitUpdatedFlagForBranch(PATCH_INFO_EXC* pPatch) {
    // Belongs at the start of a rewrite: flags left from the previous rewrite would keep the
    // branches from moving in this one.
    for (uint32_t i = 0; i < pPatch->branchCount; ++i) {
        std::memset(pPatch->branchList[i].movedFlags, 0, sizeof pPatch->branchList[i].movedFlags);
    }
    return pPatch->branchCount;
}

// The address and window end move with the branch word as it stands when the pass began
// (a list kept across several patches no longer matches the encoded address).
void scmUpdateBranchInfo_exc(PATCH_INFO_EXC* pPatch, uint32_t first, uint32_t end, int32_t delta) {
    // The flags stop an entry from moving twice within a pass. If a branch at 5 is copied to 7, a
    // later call for the old word 7 would match it again. Address and target have separate flags
    // because their words are copied at different times.
    for (uint32_t i = 0; i < pPatch->branchCount; ++i) {
        BRANCH_ENTRY_EXC& e = pPatch->branchList[i];
        const bool inside = e.address >= first && e.address < end;
        if (!e.movedFlags[0] && !e.movedFlags[2] && inside) {
            e.address += static_cast<uint32_t>(delta);
            e.windowEnd += static_cast<uint32_t>(delta);
            e.movedFlags[0] = e.movedFlags[2] = 1;
        }
        if (!e.movedFlags[1] && e.target >= first && e.target < end) {
            e.target += static_cast<uint32_t>(delta);
            e.movedFlags[1] = 1;
        }
    }
}

// Writes the tracked positions back into the words, so it must run after the last rewrite, when
// the addresses index pCode as it stands. Displacements count from the branch word itself.
void scmUpdateBranchOffsetToEuCode(uint64_t* pCode, const PATCH_INFO_EXC* pPatch) {
    for (uint32_t i = 0; i < pPatch->branchCount; ++i) {
        const BRANCH_ENTRY_EXC& e = pPatch->branchList[i];
        uint64_t& word = pCode[e.address];
        if (e.longForm) {
            word = scmPutEUField(word, EU_W_JUMP_DISP, e.target - e.address);
        } else {
            // The mask keeps 18 bits in two's complement: a branch at 10 to target 4 stores -6 as
            // 0x3FFFA.
            word = scmPutEUField(word, EU_W_BRANCH_DISP, (e.target - e.address) & 0x3ffff);
            word = scmPutEUField(word, EU_W_DELAY_SLOTS, (e.windowEnd - e.address) & 0x1f);
        }
    }
}

int scmCreateBranchListForPatch(SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch) {
    pPatch->branchList = nullptr;
    pPatch->branchCount = pPatch->branchCount2 = 0;
    // One entry more than the shader has, for the branch that openCode appends. The patches change
    // this copy, so the shader's own list still fits the base code.
    const uint32_t bytes = (pInfo->branchCount + 1) * static_cast<uint32_t>(sizeof(BRANCH_ENTRY_EXC));
    void* pList = nullptr;
    if (scmAllocateCompilerMemory_exc(pInfo->compilerInfo, bytes, &pList) != 0) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    if (pInfo->branchCount != 0) {
        std::memcpy(pList, pInfo->branchList, pInfo->branchCount * sizeof(BRANCH_ENTRY_EXC));
    }
    pPatch->branchList = static_cast<BRANCH_ENTRY_EXC*>(pList);
    pPatch->branchCount = pPatch->branchCount2 = pInfo->branchCount;
    return SCM_STATUS_SUCCESS;
}

// Publishes the register counts the patches ended with. It writes to pInfo->instance, which must
// already be the target.
void scmSetCurrentPatchInfo_exc(SCMARG_RECOMPILESHADER_EXC*, SCM_SHADER_INFO_EXC* pInfo, const PATCH_INFO_EXC* pPatch,
                                uint32_t) {
    STM_SHADER_INSTANCE_EXC* pInstance = pInfo->instance;
    pInstance->inputRegCount = pPatch->inputCount;
    pInstance->outputRegCount = pPatch->outputCount;
    pInstance->highestOutputSlot = pPatch->highestOutputSlot;
    // tempCount counts single components, the instance counts registers of four: 9 becomes 3.
    pInstance->resourceCounts[3] = (pPatch->tempCount + 3) / 4;
}

// ---- Register renaming, constants and emits ----

namespace {

uint32_t opcodeWordOf(uint64_t word) { return GetEUOpcode_exc(scmEUWordOpcode(word)); }

bool isIntp(uint32_t opcode) { return opcode >= 0x1400 && opcode <= 0x1441; }
bool isSample(uint32_t opcode) { return opcode >= 0x0f00 && opcode <= 0x0fff; }

// Source 0 and 1 hold an immediate rather than a register in these forms.
constexpr uint32_t kImmediateForms = 1u << 22 | 1u << 23;
constexpr uint32_t kSource1Immediate = 1u << 19 | 1u << 20;

// Source 2's register: bits 32-39 in the three-source class; the output emits that take
// one keep it in bits 12-19, since bits 32-39 hold their opcode.
EU_FIELD source2Field(uint32_t opcode) {
    if ((opcode >> 8) < 0x04) {
        return EU_W_SRC2_REG;
    }
    if (opcode >= (EU_EMIT_IOL & 0xFFFF) && opcode <= (EU_EMITCUT_IO & 0xFFFF)) {
        return EU_W_IO_SRC2_REG;
    }
    return EU_FIELD{0, 0};
}

uint32_t renamed(uint32_t reg, uint32_t low, uint32_t high, int32_t delta, bool* pHit) {
    *pHit = reg >= low && reg <= high;
    return *pHit ? (reg + static_cast<uint32_t>(delta)) & 0xFF : reg;
}

// One register field of the word, renamed when it lies in a range.
typedef uint32_t (*RenameFn)(uint32_t reg, const void* pRanges);

uint64_t renameField(uint64_t word, EU_FIELD field, RenameFn fn, const void* pRanges) {
    return scmPutEUField(word, field, fn(scmGetEUField(word, field), pRanges));
}

bool fileRenamed(uint32_t file, bool fileThree) { return file == 0 || (fileThree && file == 3); }

// Renames the registers of one word, using the opcode's attribute bits to tell register fields
// from immediates; without that test, bits of a constant would be changed as if they were register
// numbers. A word with an unknown opcode comes back unchanged.
uint64_t renameWord(uint64_t word, RenameFn fn, const void* pRanges, bool fileThree, int32_t setaDelta) {
    const uint32_t opcode = scmEUWordOpcode(word);
    const uint32_t row = opcodeWordOf(word);
    if (row == 0) {
        return word;
    }
    if ((row & EU_ATTR_DST) && (isSample(opcode) || fileRenamed(scmGetEUField(word, EU_W_DST_FILE), fileThree))) {
        word = renameField(word, EU_W_DST_REG, fn, pRanges);
    }
    const bool immediate = (row & kImmediateForms) != 0;
    const uint32_t file0 = scmGetEUField(word, EU_W_SRC0_FILE);
    // Source 0 is also left alone for an interpolation that reads file 0 and for a word with bit
    // 28 set.
    if ((row & EU_ATTR_SRC0) && !immediate && fileRenamed(file0, fileThree) && !(isIntp(opcode) && file0 == 0) &&
        !(word & (1ull << 28))) {
        word = renameField(word, EU_W_SRC0_REG, fn, pRanges);
    }
    if (row == EU_SETA) {
        const uint32_t index = scmGetEUField(word, EU_FIELD{14, 13});
        // SETA's index counts groups of four, so a register delta of 8 moves it by 2. The
        // multi-range rename passes 0 and leaves it as it is.
        word = scmPutEUField(word, EU_FIELD{14, 13}, index + static_cast<uint32_t>(setaDelta / 4));
    } else if ((row & EU_ATTR_SRC1) && !immediate && !(row & kSource1Immediate) &&
               fileRenamed(scmGetEUField(word, EU_W_SRC1_FILE), fileThree)) {
        word = renameField(word, EU_W_SRC1_REG, fn, pRanges);
    }
    const EU_FIELD src2 = source2Field(opcode);
    if (src2.width != 0 && fileRenamed(scmGetEUField(word, EU_W_SRC2_FILE), fileThree)) {
        word = renameField(word, src2, fn, pRanges);
    }
    return word;
}

struct OneRange {
    uint32_t low, high;
    int32_t delta;
};

uint32_t renameOne(uint32_t reg, const void* pRanges) {
    const auto* r = static_cast<const OneRange*>(pRanges);
    bool hit = false;
    return renamed(reg, r->low, r->high, r->delta, &hit);
}

struct ManyRanges {
    const uint32_t* lows;
    const uint32_t* highs;
    const int32_t* deltas;
    uint32_t count;
};

uint32_t renameMany(uint32_t reg, const void* pRanges) {
    const auto* r = static_cast<const ManyRanges*>(pRanges);
    // The first range that holds the register wins, and its result isn't looked up again: with 0-3
    // and 4-7 both moved by 4, register 2 becomes 6 and not 10.
    for (uint32_t i = 0; i < r->count; ++i) {
        bool hit = false;
        const uint32_t result = renamed(reg, r->lows[i], r->highs[i], r->deltas[i], &hit);
        if (hit) {
            return result;
        }
    }
    return reg;
}

}  // namespace

// Renames one range in the words from pFirst up to, but not including, pLast. Unlike the
// multi-range form it also covers register file 3 and shifts the SETA index.
void scmEuRegRename_exc(uint64_t* pFirst, uint64_t* pLast, uint32_t low, uint32_t high, int32_t delta) {
    const OneRange range{low, high, delta};
    for (uint64_t* p = pFirst; p < pLast; ++p) {
        *p = renameWord(*p, renameOne, &range, true, delta);
    }
}

void scmMultiRangeEuRegRename_exc(uint64_t* pFirst, uint64_t* pLast, const uint32_t* pLows, const uint32_t* pHighs,
                                  const int32_t* pDeltas, uint32_t count) {
    const ManyRanges ranges{pLows, pHighs, pDeltas, count};
    for (uint64_t* p = pFirst; p < pLast; ++p) {
        *p = renameWord(*p, renameMany, &ranges, false, 0);
    }
}

void scmSetEuRecompileConstant_exc(uint64_t* pFirst, uint64_t* pLast, uint32_t reg, uint32_t channel,
                                   uint32_t value) {
    constexpr EU_FIELD kChannel = {12, 2};
    for (uint64_t* p = pFirst; p < pLast; ++p) {
        if (opcodeWordOf(*p) != EU_SETA || scmGetEUField(*p, EU_W_SRC0_REG) != reg ||
            scmGetEUField(*p, kChannel) != channel) {
            continue;
        }
        // The destination and predicate fields alone are carried over; other bits of the SETA form
        // would be read as part of the new instruction.
        uint64_t word = *p & (scmEUFieldMask(EU_W_DST_REG) | scmEUFieldMask(EU_W_DST_FILE) |
                              scmEUFieldMask(EU_W_PRED_REG) | scmEUFieldMask(EU_W_PRED_NEGATE));
        word = scmPutEUField(word, EU_W_OPCODE_LOW, EU_MOVIMM & 0xFF);
        word = scmPutEUField(word, EU_W_OPCODE_CLASS, (EU_MOVIMM >> 8) & 0x1F);
        *p = scmPutEUField(word, EU_W_IMM32, value);
    }
}

// To walk through the emits, the caller passes the word after the last hit as the new pFirst; null
// means none is left.
uint64_t* scmGetNextEmit_exc(uint64_t* pFirst, uint64_t* pLast) {
    for (uint64_t* p = pFirst; p < pLast; ++p) {
        if ((scmEUWordOpcode(*p) >> 8) == 0x18) {
            return p;
        }
    }
    return nullptr;
}

void scmRelinkEmitMaskEucode(const uint64_t*, uint64_t* pDestination, uint32_t, uint32_t limit) {
    if (limit == 0) {
        *pDestination = SCM_EU_NOOP_WORD;
    }
}

namespace {

constexpr uint32_t kIfwd = 32;
constexpr uint32_t kOpb = 37;

bool forwardingSource(uint32_t reg, uint32_t file) { return file == EU_FILE_SPECIAL && (reg == kIfwd || reg == kOpb); }

// Whether the word reads IFWD or OPB through the source that holds a register.
bool readsForwarded(uint64_t word) {
    const uint32_t opcode = scmEUWordOpcode(word);
    const uint32_t row = opcodeWordOf(word);
    if ((row & EU_ATTR_SRC0) && !(row & kImmediateForms) &&
        forwardingSource(scmGetEUField(word, EU_W_SRC0_REG), scmGetEUField(word, EU_W_SRC0_FILE))) {
        return true;
    }
    if (scmGetEUField(word, EU_FIELD{20, 2}) == 2 &&
        forwardingSource(scmGetEUField(word, EU_W_SRC1_REG), scmGetEUField(word, EU_W_SRC1_FILE))) {
        return true;
    }
    const EU_FIELD src2 = source2Field(opcode);
    return src2.width != 0 && forwardingSource(scmGetEUField(word, src2), scmGetEUField(word, EU_W_SRC2_FILE));
}

}  // namespace

// Looks at the words on both sides. The word before is read in every case, so pWord must not be
// the first word of the code; the word after is read when that test fails and bit 63 of this word
// is set, so it must exist then.
bool scmIsINTPDependentCombine(const uint64_t* pWord) {
    if (pWord[-1] >> 63) {
        return true;
    }
    return (pWord[0] >> 63) && readsForwarded(pWord[1]);
}

// ---- The code writer ----

uint64_t* scmGetPatchCode_exc(SCM_SHADER_INFO_EXC* pInfo, const PATCH_INFO_EXC* pPatch) {
    // The scratch buffer is two halves of sizeEstimate words, and the current program lives in the
    // upper one. Changing sizeEstimate during a recompile would make this function point to the
    // wrong place.
    return reinterpret_cast<uint64_t*>(pInfo->recompileScratch) + pPatch->sizeEstimate;
}

// Opens a rewrite: the program is copied to the lower half, then written anew into the upper half
// from word 0. Reading from the copy lets a patch insert words without overwriting those it has
// yet to read.
SCM_EU_REWRITE_EXC scmBeginEuRewrite_exc(SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch) {
    auto* pLower = reinterpret_cast<uint64_t*>(pInfo->recompileScratch);
    uint64_t* pCode = scmGetPatchCode_exc(pInfo, pPatch);
    std::memcpy(pLower, pCode, pPatch->wordCount * sizeof(uint64_t));
    if (pPatch->branchCount != 0) {
        scmInitUpdatedFlagForBranch(pPatch);
    }
    return {pLower, pPatch->wordCount, pCode, pPatch->sizeEstimate, 0, 0};
}

// The overflow mark stays set, so a patch may ignore the result of single writes and let
// scmEndEuRewrite_exc report the failure.
bool scmEuWrite_exc(SCM_EU_REWRITE_EXC* pRewrite, uint64_t word) {
    if (pRewrite->count >= pRewrite->capacity) {
        pRewrite->overflow = 1;
        return false;
    }
    pRewrite->code[pRewrite->count++] = word;
    return true;
}

bool scmEuCopyWord_exc(SCM_EU_REWRITE_EXC* pRewrite, PATCH_INFO_EXC* pPatch, uint32_t address) {
    // Taken before the write, which advances count: old word 10 written at position 13 gives 3.
    // Branches to the word follow it, so words inserted just ahead of it are skipped by those
    // branches.
    const auto delta = static_cast<int32_t>(pRewrite->count - address);
    if (!scmEuWrite_exc(pRewrite, pRewrite->old[address])) {
        return false;
    }
    scmUpdateBranchInfo_exc(pPatch, address, address + 1, delta);
    return true;
}

// The branch to the appended code targets the code's end, which moves with the rewrite.
int scmEndEuRewrite_exc(SCM_EU_REWRITE_EXC* pRewrite, PATCH_INFO_EXC* pPatch) {
    if (pRewrite->overflow) {
        return SCM_PATCH_FAILURE;
    }
    // The position one past the old end has no word to copy, so scmEuCopyWord_exc can't move a
    // target that lies there.
    scmUpdateBranchInfo_exc(pPatch, pRewrite->oldCount, pRewrite->oldCount + 1,
                            static_cast<int32_t>(pRewrite->count - pRewrite->oldCount));
    pPatch->wordCount = pRewrite->count;
    return SCM_STATUS_SUCCESS;
}

// ---- The values an output's emits deliver ----

namespace {

constexpr EU_FIELD kEmitTarget = {22, 5};  // the output slot or render target
constexpr EU_FIELD kEmitSource = {0, 12};  // source 0: register, file and modifier
constexpr uint32_t kEmitClass = 0x18;
constexpr uint32_t kEmitColourOpcode = 0x1808;

// The channels an emit delivers: the first of its mask, then one per repeat.
uint32_t emittedChannels(uint64_t emit) {
    // __builtin_ctz is undefined for 0, so an empty mask counts as channel 0. Mask 0b0010 with
    // repeat 2 gives ((2 << 2) - 1) << 1 = 14, the channels y, z and w.
    const uint32_t mask = scmGetEUField(emit, EU_W_SAMPLE_MASK);
    const uint32_t first = mask == 0 ? 0 : static_cast<uint32_t>(__builtin_ctz(mask));
    return ((2u << scmGetEUField(emit, EU_W_REPEAT)) - 1) << first & 0xF;
}

// Copies old words from `source` on until the emits that `counts` takes have delivered
// all four channels; behind each of them an FMOV copies what it emitted into R(t +
// channel), its repeat count kept. A channel emitted twice is counted once.
template <typename Counts>
int copyUntilFourChannels(PATCH_INFO_EXC* pPatch, SCM_EU_REWRITE_EXC* pRewrite, uint32_t source, uint32_t t,
                          uint32_t* pPosition, uint32_t* pSource, Counts counts) {
    uint32_t covered = 0;
    uint32_t address = source;
    // Stops at the end of the old code as well; then the result is 1, with position and source
    // still set to where the copying stopped.
    while (address < pRewrite->oldCount && covered != 0xF) {
        const uint64_t word = pRewrite->old[address];
        scmEuCopyWord_exc(pRewrite, pPatch, address++);
        if (!counts(word)) {
            continue;
        }
        const uint32_t channels = emittedChannels(word);
        // The NOOP word serves as the template of the move: repeat, destination and source are
        // filled in and the rest stays.
        uint64_t copy = scmPutEUField(SCM_EU_NOOP_WORD, EU_W_REPEAT, scmGetEUField(word, EU_W_REPEAT));
        copy = scmPutEUField(copy, EU_W_DST_REG, t + __builtin_ctz(channels));
        scmEuWrite_exc(pRewrite, scmPutEUField(copy, kEmitSource, word));
        covered |= channels;
    }
    *pPosition = pRewrite->count;
    *pSource = address;
    return covered == 0xF ? 0 : 1;
}

}  // namespace

int scmGetColorOutputFromEmitSrc(PATCH_INFO_EXC* pPatch, SCM_EU_REWRITE_EXC* pRewrite, uint32_t source,
                                 uint32_t target, uint32_t t, uint32_t* pPosition, uint32_t* pSource) {
    return copyUntilFourChannels(pPatch, pRewrite, source, t, pPosition, pSource, [target](uint64_t word) {
        return scmEUWordOpcode(word) == kEmitColourOpcode && scmGetEUField(word, kEmitTarget) == target;
    });
}

int scmGetOutputFromEmitSrc(PATCH_INFO_EXC* pPatch, SCM_EU_REWRITE_EXC* pRewrite, uint32_t source, uint32_t slot,
                            uint32_t t, uint32_t* pPosition, uint32_t* pSource) {
    return copyUntilFourChannels(pPatch, pRewrite, source, t, pPosition, pSource, [slot](uint64_t word) {
        return (scmEUWordOpcode(word) >> 8) == kEmitClass && scmGetEUField(word, kEmitTarget) == slot;
    });
}

// ---- The recompile ----

namespace {

uint32_t roundUp4(uint32_t n) { return (n + 3) & ~3u; }

// The target takes instance 0's maps and, by stage, the words that travel with them.
void startTarget(SCM_SHADER_INFO_EXC* pInfo, STM_SHADER_INSTANCE_EXC* pTarget) {
    // Read before pInfo->instance is switched at the end. From then on the shader record points to
    // the target, so a caller that wants to recompile again from the base code has to set it back.
    const STM_SHADER_INSTANCE_EXC* pBase = pInfo->instance;
    pTarget->pShaderInfo = pInfo;
    pTarget->inputMap = pBase->inputMap;
    pTarget->vsOutputMap = pBase->vsOutputMap;
    pTarget->gsOutputMap = pBase->gsOutputMap;
    switch (scmShaderType(pInfo->shaderVersion)) {
    case SCM_SHADER_PIXEL:
        pTarget->flagWord = pBase->flagWord;
        pTarget->colorOutputMask = pBase->colorOutputMask;
        break;
    case SCM_SHADER_VERTEX: pTarget->vsFlagWord = pBase->vsFlagWord; break;
    default: break;
    }
    pInfo->instance = pTarget;
}

// A scratch buffer of 2 × the estimate: an existing one only when it holds that much.
int prepareScratch(SCM_SHADER_INFO_EXC* pInfo, uint32_t estimate) {
    const uint32_t words = 2 * estimate;
    // A buffer can be left over from a failed recompile; a successful one frees it. A larger one
    // fits too, since the halves are split by the estimate and not by the capacity.
    if (pInfo->recompileScratch != nullptr && pInfo->recompileScratchCapacity >= words) {
        return SCM_STATUS_SUCCESS;
    }
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pInfo->recompileScratch);
    pInfo->recompileScratch = nullptr;
    pInfo->recompileScratchCapacity = 0;
    void* pBuffer = nullptr;
    if (scmAllocateCompilerMemory_exc(pInfo->compilerInfo, words * static_cast<uint32_t>(sizeof(uint64_t)), &pBuffer) !=
        0) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pInfo->recompileScratch = static_cast<uint32_t*>(pBuffer);
    pInfo->recompileScratchCapacity = words;
    return SCM_STATUS_SUCCESS;
}

// Sets the counts the patches start from. It relies on startTarget having copied the colour mask,
// as pInfo->instance is the target by now.
void initPatchState(SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch) {
    const STM_SHADER_INSTANCE_EXC* pInstance = pInfo->instance;
    pPatch->wordCount = pInfo->euInstCount;
    pPatch->inputCount = pInfo->inputMap.locationCountAligned / 4;
    pPatch->outputCount = pInfo->outputMap.locationCountAligned / 4;
    pPatch->highestOutputSlot = pInfo->outputMap.highestSlot;
    // Rounded up to a whole register of four, so the base lies on a register boundary: 5 becomes
    // 8.
    pPatch->tempCount = pPatch->tempBase = roundUp4(pInfo->tempRegCount);
    pPatch->mainEnd = pInfo->mainEndAddress;
    pPatch->extraOutputFlag =
        scmShaderType(pInfo->shaderVersion) == SCM_SHADER_PIXEL && (pInstance->colorOutputMask & ~1u) != 0;
}

// With several routines the main routine's last word branches to the appended code,
// with one the patches overwrite the program's last word.
void openCode(SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch, uint64_t* pCode) {
    if (pInfo->routineCount < 2) {
        // Drops the last word; runPatches later puts the end word in that place or behind what the
        // patches added.
        pPatch->wordCount -= 1;
        return;
    }
    // Counts from the branch to the first word behind the code: 120 words with the main end at 80
    // give 40.
    const uint32_t displacement = (pPatch->wordCount - pPatch->mainEnd) & 0x3ffff;
    pCode[pPatch->mainEnd] = scmPutEUField(SCM_EU_MAIN_END_BRANCH, EU_W_BRANCH_DISP, displacement);
    // Uses the spare entry of scmCreateBranchListForPatch. Its target is the code's end, which
    // scmEndEuRewrite_exc keeps up to date as patches insert words.
    BRANCH_ENTRY_EXC& entry = pPatch->branchList[pPatch->branchCount];
    entry = BRANCH_ENTRY_EXC{pPatch->mainEnd, pPatch->wordCount, pPatch->mainEnd, pPatch->mainEnd, {0, 0, 0}, 0};
    pPatch->branchCount2 = ++pPatch->branchCount;
}

int runPatches(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
               SCM_PATCH_TABLE_EXC table) {
    // Bit order is run order, and a patch sees the code its predecessors left. The last argument
    // carries the patch number in the upper 16 bits; a negative result counts as failure.
    for (uint32_t i = 0; i < table.count; ++i) {
        if ((pPatch->patchMask & bit(i)) && table.entries[i](pArg, pInfo, pPatch, i << 16) < 0) {
            return SCM_STATUS_PATCH_FAILED;
        }
    }
    // A writer positioned behind the program, used for its capacity check: code that already fills
    // the estimate has no room for the end word, and the recompile fails.
    SCM_EU_REWRITE_EXC rewrite{nullptr, 0, scmGetPatchCode_exc(pInfo, pPatch), pPatch->sizeEstimate,
                               pPatch->wordCount, 0};
    if (!scmEuWrite_exc(&rewrite, SCM_EU_END_WORD)) {
        return SCM_STATUS_PATCH_FAILED;
    }
    pPatch->wordCount = rewrite.count;
    return SCM_STATUS_SUCCESS;
}

int handOverCode(SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch) {
    const uint32_t length = pPatch->wordCount * static_cast<uint32_t>(sizeof(uint64_t));
    void* pCode = nullptr;
    // The code moves to a block of its own because the scratch buffer is freed after a success.
    // The 8 extra bytes aren't part of codeLength.
    if (scmAllocateCompilerMemory_exc(pInfo->compilerInfo, length + 8, &pCode) != 0) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    std::memcpy(pCode, scmGetPatchCode_exc(pInfo, pPatch), length);
    pInfo->instance->code = pCode;
    pInfo->instance->codeLength = length;
    return SCM_STATUS_SUCCESS;
}

void releaseBranchList(SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch) {
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pPatch->branchList);
    pPatch->branchList = nullptr;
    pPatch->branchCount = pPatch->branchCount2 = 0;
}

// The working branch list (also for the branch to the appended code) and the scratch
// buffer.
int prepareRecompile(SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch) {
    // A program of several routines needs the list even without branches, since openCode adds one.
    if (pInfo->branchCount != 0 || pInfo->routineCount >= 2) {
        const int status = scmCreateBranchListForPatch(pInfo, pPatch);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return prepareScratch(pInfo, pPatch->sizeEstimate);
}

}  // namespace

// Needs the mask and estimate that scmNeedRecompile_exc stored for the same shader. After a
// failure past the first checks, pInfo->instance is still the target, with null code, and the
// caller has to restore it before another attempt.
int scmRecompile_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo) {
    const SCM_PATCH_TABLE_EXC table = scmGetPatchTable_exc(scmShaderType(pInfo->shaderVersion));
    PATCH_INFO_EXC* pPatch = scmGetPatchInfo_exc(pInfo);
    const STM_SHADER_INSTANCE_EXC* pBase = pInfo->instance;
    // A mask bit beyond the table has no patch to run, and an estimate below the program's length
    // couldn't hold the copy. These checks come before anything is changed.
    if (table.entries == nullptr || (pPatch->patchMask >> table.count) != 0 || pArg->target == nullptr ||
        pBase == nullptr || pBase->code == nullptr || pInfo->euInstCount == 0 ||
        pPatch->sizeEstimate < pInfo->euInstCount) {
        return SCM_STATUS_INVALID;
    }
    // Fetched before startTarget replaces pInfo->instance.
    const uint64_t* pBaseCode = static_cast<const uint64_t*>(pBase->code);
    startTarget(pInfo, pArg->target);
    // Keeps releaseBranchList from freeing a pointer left from earlier when this run creates no
    // list.
    pPatch->branchList = nullptr;
    pPatch->branchCount = pPatch->branchCount2 = 0;
    int status = prepareRecompile(pInfo, pPatch);
    if (status == SCM_STATUS_SUCCESS) {
        uint64_t* pCode = scmGetPatchCode_exc(pInfo, pPatch);
        std::memcpy(pCode, pBaseCode, pInfo->euInstCount * sizeof(uint64_t));
        initPatchState(pInfo, pPatch);
        openCode(pInfo, pPatch, pCode);
        status = runPatches(pArg, pInfo, pPatch, table);
        if (status == SCM_STATUS_SUCCESS && pPatch->branchCount != 0) {
            scmUpdateBranchOffsetToEuCode(pCode, pPatch);
        }
    }
    releaseBranchList(pInfo, pPatch);
    if (status == SCM_STATUS_SUCCESS) {
        status = handOverCode(pInfo, pPatch);
    }
    if (status != SCM_STATUS_SUCCESS) {
        // Null code marks the target of a failed recompile; the scratch buffer stays for the next
        // attempt.
        pInfo->instance->code = nullptr;
        pInfo->instance->codeLength = 0;
        return status;
    }
    scmSetCurrentPatchInfo_exc(pArg, pInfo, pPatch, scmShaderType(pInfo->shaderVersion));
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pInfo->recompileScratch);
    pInfo->recompileScratch = nullptr;
    pInfo->recompileScratchCapacity = 0;
    return SCM_STATUS_SUCCESS;
}
