#include "compiler/driver/vertex_recompile_patches.h"

#include <vector>

#include "compiler/driver/eu_word.h"

namespace {

constexpr EU_FIELD kEmitSlot = {22, 5};
constexpr uint32_t kUsageEdgeFlag = 15;
// ILD_SGV of system value 0, the vertex identifier.
constexpr uint64_t kVertexIdLoad = 0x0044000401000000ull;
// (P7) EMIT: source 0 the register, bits 12-15 the channel mask, bit 16 valid.
constexpr uint64_t kEmitWord = 0x03e2f00000010000ull;

uint64_t emitWord(uint32_t reg, uint32_t slot, uint32_t channelMask) {
    return kEmitWord | uint64_t{channelMask} << 12 | uint64_t{slot} << 22 | reg;
}

// The record's first input slot without used channels takes the vertex identifier in
// channel 0; its register is the input location count as it was.
uint32_t addVertexIdInput(SCM_SHADER_INFO_EXC* pInfo) {
    INPUT_MAPPING_EXC& map = pInfo->inputMap;
    uint32_t slot = 0;
    while (slot < SCM_OUTPUT_SLOTS - 1 && scmIoSlotHas(&map, slot, SCM_IO_USED)) {
        ++slot;
    }
    map.entries[slot][0].laneFlags |= SCM_IO_USED;
    map.usageRecords[SCM_USAGE_VERTEX_ID] = {1, slot, 0, map.usageRecords[SCM_USAGE_VERTEX_ID].mask};
    return map.locationCount++;
}

// The instance's first output slot whose channel 0 is unused becomes the edge flag.
uint32_t addEdgeFlagOutput(SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch) {
    INPUT_MAPPING_EXC& map = pInfo->instance->vsOutputMap;
    uint32_t slot = 0;
    while (slot < SCM_OUTPUT_SLOTS - 1 && (map.entries[slot][0].laneFlags & SCM_IO_USED)) {
        ++slot;
    }
    IO_MAP_ENTRY_EXC& entry = map.entries[slot][0];
    entry.laneFlags |= SCM_IO_USED;
    entry.usage = kUsageEdgeFlag;
    entry.location = 0;
    entry.slotPosition = 4 * slot;
    map.locationCount += 1;
    map.usageRecords[kUsageEdgeFlag] = {1, slot, 0, kUsageEdgeFlag};
    pPatch->outputCount += 1;
    pPatch->highestOutputSlot += 1;
    return slot;
}

// The next stage's input slots: the geometry shader's when one is bound, else the pixel
// shader's plain compile's.
uint32_t nextStageInputs(const SCMARG_RECOMPILESHADER_EXC* pArg) {
    const SCM_SHADER_INFO_EXC* pGs = pArg->stages[SCM_RECOMPILE_GS].info;
    if (pGs != nullptr) {
        return pGs->inputMap.usedSlotMask;
    }
    const SCM_SHADER_INFO_EXC* pPs = pArg->stages[SCM_RECOMPILE_PS].info;
    return pPs != nullptr ? pPs->inputMap.usedSlotMask : 0;
}

uint32_t usedChannels(const INPUT_MAPPING_EXC& map, uint32_t slot) {
    uint32_t channels = 0;
    for (const IO_MAP_ENTRY_EXC& entry : map.entries[slot]) {
        channels += (entry.laneFlags & SCM_IO_USED) ? 1 : 0;
    }
    return channels;
}

// The emits that write `slot`, in order, until they cover `channels` channels, take
// output slot `packed`; an emit renumbered before is not looked at again.
void renumberEmits(uint64_t* pCode, uint32_t count, std::vector<bool>* pDone, uint32_t slot, uint32_t channels,
                   uint32_t packed) {
    uint64_t* pEnd = pCode + count;
    for (uint64_t* p = scmGetNextEmit_exc(pCode, pEnd); p != nullptr && channels > 0;
         p = scmGetNextEmit_exc(p + 1, pEnd)) {
        const auto address = static_cast<size_t>(p - pCode);
        if ((*pDone)[address] || scmGetEUField(*p, kEmitSlot) != slot) {
            continue;
        }
        *p = scmPutEUField(*p, kEmitSlot, packed);
        (*pDone)[address] = true;
        const uint32_t covered = scmGetEUField(*p, EU_W_REPEAT) + 1;
        channels = covered >= channels ? 0 : channels - covered;
    }
}

}  // namespace

int scmAddConst2MovImmToVS_exc(SCMARG_RECOMPILESHADER_EXC*, SCM_SHADER_INFO_EXC*, PATCH_INFO_EXC*, uint32_t) {
    return 0;
}

int scmAddEmitAdditionToVS_exc(SCMARG_RECOMPILESHADER_EXC*, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC*, uint32_t) {
    pInfo->compileFlags &= static_cast<uint8_t>(~SCM_COMPILE_VS_PATCHABLE);
    return 0;
}

int scmAddEmitPackingToVS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                              uint32_t) {
    const uint32_t inputs = nextStageInputs(pArg);
    const INPUT_MAPPING_EXC& outputs = pInfo->instance->vsOutputMap;
    uint64_t* pCode = scmGetPatchCode_exc(pInfo, pPatch);
    std::vector<bool> done(pPatch->wordCount, false);
    uint32_t packed = 0;
    for (uint32_t slot = 0; slot < SCM_OUTPUT_SLOTS; ++slot) {
        if (!(inputs & (1u << slot))) {
            continue;
        }
        if (outputs.usedSlotMask & (1u << slot)) {
            renumberEmits(pCode, pPatch->wordCount, &done, slot, usedChannels(outputs, slot), packed);
        }
        ++packed;
    }
    return 0;
}

int scmAddEdgeFlagToVSDX9_exc(SCMARG_RECOMPILESHADER_EXC*, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                              uint32_t) {
    const uint32_t reg = addVertexIdInput(pInfo);
    const uint32_t slot = addEdgeFlagOutput(pInfo, pPatch);
    uint64_t* pCode = scmGetPatchCode_exc(pInfo, pPatch);
    if (reg < pPatch->tempCount) {
        // The shader's registers from the new one upwards make room for it.
        scmEuRegRename_exc(pCode, pCode + pPatch->wordCount, reg, pPatch->tempCount, 4);
        pPatch->tempCount += 4;
    } else {
        pPatch->tempCount = reg | 3;
    }
    SCM_EU_REWRITE_EXC rewrite = scmBeginEuRewrite_exc(pInfo, pPatch);
    scmEuWrite_exc(&rewrite, scmPutEUField(kVertexIdLoad, EU_W_DST_REG, reg));
    scmEuWrite_exc(&rewrite, emitWord(reg, slot, 1));
    for (uint32_t address = 0; address < rewrite.oldCount; ++address) {
        scmEuCopyWord_exc(&rewrite, pPatch, address);
    }
    pPatch->inputCount += 1;
    return scmEndEuRewrite_exc(&rewrite, pPatch);
}
