#include "compiler/driver/geometry_recompile_patches.h"

#include "compiler/driver/eu_word.h"
#include "compiler/ir/io_maps.h"

namespace {

constexpr uint32_t kUsageRecordsCopied = 56;  // usages 0-55
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
constexpr uint64_t kEmitWord = 0x03e2f00000010000ull;  // (P7) EMIT, valid
constexpr uint64_t kEmitEnd = 1ull << 17;
constexpr EU_FIELD kEmitSlot = {22, 5};
constexpr EU_FIELD kEmitMask = {12, 4};
constexpr EU_FIELD kLoadVertex = {12, 8};
// ILD of one input register of one vertex: bit 24 set.
constexpr uint64_t kVertexLoad = 0x0044000001000001ull;
// ILD_SGV of system value 2, the primitive identifier.
constexpr uint64_t kPrimitiveIdLoad = 0x0044000401000002ull;
// Moves the input register of source 0 (bits 0-7) into the register of bits 40-47.
constexpr uint64_t kInputCopy = 0x0027001500000200ull;
// FMUL with every field 0: closes the adjacency pass-through.
constexpr uint64_t kClosingMultiply = 0x0020000100000000ull;
constexpr uint32_t kLineWithAdjacency = 6;

uint32_t roundUp4(uint32_t n) { return (n + 3) & ~3u; }

// The outputs of the vertex shader in front: its current instance's map.
const INPUT_MAPPING_EXC* vertexOutputs(const SCMARG_RECOMPILESHADER_EXC* pArg) {
    const SCM_SHADER_INFO_EXC* pVs = pArg->stages[SCM_RECOMPILE_VS].info;
    return pVs != nullptr && pVs->instance != nullptr ? &pVs->instance->vsOutputMap : nullptr;
}

bool slotUsed(const INPUT_MAPPING_EXC& map, uint32_t slot) { return scmIoSlotHas(&map, slot, SCM_IO_USED); }

void unuseSlots(INPUT_MAPPING_EXC* pMap, uint32_t slots) {
    for (uint32_t slot = 0; slot < slots; ++slot) {
        for (IO_MAP_ENTRY_EXC& entry : pMap->entries[slot]) {
            entry.laneFlags &= ~SCM_IO_USED;
        }
    }
}

// A channel record taken from another shader's map. The node lists stay the receiving
// map's own: the record's input map releases its lists when the shader is deleted, and
// the other shader's lists are not its to release.
void takeChannel(IO_MAP_ENTRY_EXC* pEntry, const IO_MAP_ENTRY_EXC& from) {
    void* const lists[2] = {pEntry->nodeLists[0], pEntry->nodeLists[1]};
    *pEntry = from;
    pEntry->nodeLists[0] = lists[0];
    pEntry->nodeLists[1] = lists[1];
}

void takeSlot(INPUT_MAPPING_EXC* pMap, const INPUT_MAPPING_EXC& from, uint32_t slot) {
    for (uint32_t c = 0; c < 4; ++c) {
        takeChannel(&pMap->entries[slot][c], from.entries[slot][c]);
    }
}

// How the vertex shader's slots taken into a map are placed: four consecutive locations
// each, the locations of the slot's own number, or the rank in channel 0 only.
enum class SlotLocations { Packed, BySlot, RankInChannel0 };

// Takes the vertex shader's used slots below `end` into the map, every slot's channels
// marked unused first; how many were taken, and in *pEnd the last taken + 1.
uint32_t takeVertexSlots(INPUT_MAPPING_EXC* pMap, const INPUT_MAPPING_EXC& vs, uint32_t end, SlotLocations rule,
                         uint32_t* pEnd) {
    unuseSlots(pMap, SCM_IO_SLOTS);
    uint32_t taken = 0;
    *pEnd = 0;
    for (uint32_t slot = 0; slot < end; ++slot) {
        if (!slotUsed(vs, slot)) {
            continue;
        }
        takeSlot(pMap, vs, slot);
        if (rule == SlotLocations::RankInChannel0) {
            pMap->entries[slot][0].location = taken;
        } else {
            for (uint32_t c = 0; c < 4; ++c) {
                pMap->entries[slot][c].location = (rule == SlotLocations::Packed ? 4 * taken : 4 * slot) + c;
            }
        }
        ++taken;
        *pEnd = slot + 1;
    }
    return taken;
}

void copyUsageRecords(INPUT_MAPPING_EXC* pMap, const INPUT_MAPPING_EXC& from) {
    for (uint32_t usage = 0; usage < kUsageRecordsCopied; ++usage) {
        pMap->usageRecords[usage] = from.usageRecords[usage];
    }
}

uint64_t emitWord(uint32_t reg, uint32_t slot, uint32_t channelMask) {
    return scmPutEUField(scmPutEUField(kEmitWord | reg, kEmitSlot, slot), kEmitMask, channelMask);
}

uint32_t highestUsedChannel(const INPUT_MAPPING_EXC& map, uint32_t slot) {
    uint32_t highest = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        highest = (map.entries[slot][c].laneFlags & SCM_IO_USED) ? c : highest;
    }
    return highest;
}

// ---- Dummy geometry shader ----

// The primitive identifier the pixel shader reads, given the first free slot of the
// instance's map with the four locations after those used so far; its location and its
// usage record, or kNoSlot when the pixel shader does not read it.
uint32_t addPrimitiveId(const SCMARG_RECOMPILESHADER_EXC* pArg, INPUT_MAPPING_EXC* pMap, uint32_t* pLocations,
                        IO_USAGE_RECORD_EXC* pRecord) {
    const SCM_SHADER_INFO_EXC* pPs = pArg->stages[SCM_RECOMPILE_PS].info;
    if (pPs == nullptr || pPs->instance == nullptr) {
        return kNoSlot;
    }
    const INPUT_MAPPING_EXC& psInputs = pPs->instance->inputMap;
    const IO_USAGE_RECORD_EXC& record = psInputs.usageRecords[SCM_USAGE_PRIMITIVE_ID];
    if (!record.present || record.slot >= SCM_IO_SLOTS || record.channel > 3) {
        return kNoSlot;
    }
    uint32_t slot = 0;
    while (slot < SCM_OUTPUT_SLOTS && slotUsed(*pMap, slot)) {
        ++slot;
    }
    if (slot == SCM_OUTPUT_SLOTS) {
        return kNoSlot;
    }
    takeChannel(&pMap->entries[slot][record.channel], psInputs.entries[record.slot][record.channel]);
    const uint32_t r = *pLocations;
    for (uint32_t c = 0; c < 4; ++c) {
        IO_MAP_ENTRY_EXC& entry = pMap->entries[slot][c];
        entry.laneFlags |= SCM_IO_USED;
        entry.location = r + c;
        entry.slotPosition = 4 * slot + c;
    }
    pMap->usedSlotMask |= 1u << slot;
    *pLocations = r + 4;
    *pRecord = record;
    pRecord->slot = slot;
    return r + record.channel;
}

// Per vertex: a load of each used input slot into the vertex's registers, and the
// primitive identifier when it was added.
void writeVertexLoads(SCM_EU_REWRITE_EXC* pRewrite, const INPUT_MAPPING_EXC& inputs, uint32_t vertices,
                      uint32_t stride, uint32_t idLocation) {
    for (uint32_t v = 0; v < vertices; ++v) {
        for (uint32_t slot = 0; slot < SCM_OUTPUT_SLOTS; ++slot) {
            if (!slotUsed(inputs, slot)) {
                continue;
            }
            const uint32_t location = inputs.entries[slot][0].location;
            uint64_t load = scmPutEUField(kVertexLoad, EU_W_SRC0_REG, location / 4);
            load = scmPutEUField(scmPutEUField(load, kLoadVertex, v), EU_W_DST_REG, v * stride + location);
            scmEuWrite_exc(pRewrite, scmPutEUField(load, EU_W_REPEAT, highestUsedChannel(inputs, slot)));
        }
        if (idLocation != kNoSlot) {
            scmEuWrite_exc(pRewrite, scmPutEUField(kPrimitiveIdLoad, EU_W_DST_REG, v * stride + idLocation));
        }
    }
}

// Per vertex: four emits of each used slot of the instance's map, the last ending the vertex.
void writeVertexEmits(SCM_EU_REWRITE_EXC* pRewrite, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                      uint32_t vertices, uint32_t stride) {
    STM_SHADER_INSTANCE_EXC* pInstance = pInfo->instance;
    const INPUT_MAPPING_EXC& outputs = pInstance->gsOutputMap;
    for (uint32_t v = 0; v < vertices; ++v) {
        for (uint32_t slot = 0; slot < SCM_OUTPUT_SLOTS; ++slot) {
            if (!slotUsed(outputs, slot)) {
                continue;
            }
            for (uint32_t c = 0; c < 4; ++c) {
                scmEuWrite_exc(pRewrite, emitWord(v * stride + outputs.entries[slot][c].location, slot, 1u << c));
            }
            pInstance->highestOutputSlot = pInstance->highestOutputSlot > slot ? pInstance->highestOutputSlot : slot;
            pPatch->highestOutputSlot = pPatch->highestOutputSlot > slot ? pPatch->highestOutputSlot : slot;
        }
        if (pRewrite->count > 0 && !pRewrite->overflow) {
            pRewrite->code[pRewrite->count - 1] |= kEmitEnd;
        }
    }
}

// ---- Adjacency pass-through ----

void writeInputCopies(SCM_EU_REWRITE_EXC* pRewrite, uint32_t count, uint32_t first) {
    for (uint32_t k = 0; k < count; ++k) {
        scmEuWrite_exc(pRewrite, scmPutEUField(scmPutEUField(kInputCopy, EU_W_SRC0_REG, first + k), EU_W_DST_REG, k));
    }
}

}  // namespace

int scmAddAdjacencyPassthroughToGS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                       PATCH_INFO_EXC* pPatch, uint32_t) {
    const INPUT_MAPPING_EXC* pVs = vertexOutputs(pArg);
    if (pVs == nullptr) {
        return SCM_PATCH_FAILURE;
    }
    INPUT_MAPPING_EXC& inputs = pInfo->inputMap;
    uint32_t end = 0;
    const uint32_t n = takeVertexSlots(&inputs, *pVs, 16, SlotLocations::RankInChannel0, &end);
    const uint32_t stride = roundUp4(n);
    inputs.locationCount = n;
    inputs.locationCountAligned = stride;
    inputs.highestSlot = pVs->highestSlot;
    inputs.usageRecords[SCM_USAGE_POSITION] = pVs->usageRecords[SCM_USAGE_POSITION];
    pInfo->instance->gsOutputMap = inputs;

    SCM_EU_REWRITE_EXC rewrite = scmBeginEuRewrite_exc(pInfo, pPatch);
    if (((pInfo->gsInputPrimitive >> 6) & 0x3F) == kLineWithAdjacency) {
        writeInputCopies(&rewrite, n, stride);
        scmEuWrite_exc(&rewrite, kEmitWord);
        writeInputCopies(&rewrite, n, 2 * stride);
        scmEuWrite_exc(&rewrite, kEmitWord);
    } else {
        // Vertex 0's inputs are in registers 0 upwards already.
        scmEuWrite_exc(&rewrite, kEmitWord);
        writeInputCopies(&rewrite, n, 2 * stride);
        scmEuWrite_exc(&rewrite, kEmitWord);
        writeInputCopies(&rewrite, n, 4 * stride);
        scmEuWrite_exc(&rewrite, kEmitWord);
    }
    scmEuWrite_exc(&rewrite, kClosingMultiply);
    pPatch->inputCount = stride / 4;
    pPatch->outputCount = pInfo->instance->gsOutputMap.locationCountAligned / 4;
    pPatch->tempCount = 3 * stride + 8;
    return scmEndEuRewrite_exc(&rewrite, pPatch);
}

int scmAddDummyGS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                      uint32_t) {
    const INPUT_MAPPING_EXC* pVs = vertexOutputs(pArg);
    if (pVs == nullptr) {
        return SCM_PATCH_FAILURE;
    }
    INPUT_MAPPING_EXC& inputs = pInfo->inputMap;
    uint32_t end = 0;
    uint32_t locations = 4 * takeVertexSlots(&inputs, *pVs, SCM_OUTPUT_SLOTS, SlotLocations::Packed, &end);
    const uint32_t inputLocations = locations;
    inputs.locationCount = inputs.locationCountAligned = inputLocations;
    INPUT_MAPPING_EXC& outputs = pInfo->instance->gsOutputMap;
    outputs = inputs;
    IO_USAGE_RECORD_EXC primitiveId{};
    const uint32_t idLocation = addPrimitiveId(pArg, &outputs, &locations, &primitiveId);
    copyUsageRecords(&inputs, *pVs);
    copyUsageRecords(&outputs, *pVs);
    if (idLocation != kNoSlot) {
        outputs.usageRecords[SCM_USAGE_PRIMITIVE_ID] = primitiveId;
    }
    outputs.locationCount = outputs.locationCountAligned = locations;
    inputs.highestSlot = pVs->highestSlot;

    const uint32_t vertices = pInfo->gsInputVertexCount;
    SCM_EU_REWRITE_EXC rewrite = scmBeginEuRewrite_exc(pInfo, pPatch);
    writeVertexLoads(&rewrite, inputs, vertices, locations, idLocation);
    writeVertexEmits(&rewrite, pInfo, pPatch, vertices, locations);
    pPatch->inputCount = inputLocations / 4;
    pPatch->outputCount = locations / 4;
    pPatch->tempCount = 3 * inputLocations + 12;
    return scmEndEuRewrite_exc(&rewrite, pPatch);
}

int scmAddGBCPatchToGS_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch,
                           uint32_t) {
    const INPUT_MAPPING_EXC* pVs = vertexOutputs(pArg);
    if (pVs == nullptr) {
        return SCM_PATCH_FAILURE;
    }
    INPUT_MAPPING_EXC& map = pInfo->instance->gsOutputMap;
    uint32_t slots = 0;  // the last used slot + 1
    takeVertexSlots(&map, *pVs, SCM_OUTPUT_SLOTS, SlotLocations::BySlot, &slots);
    map.locationCount = map.locationCountAligned = 4 * slots;
    map.usedSlotMask = pVs->usedSlotMask;
    copyUsageRecords(&map, *pVs);
    map.highestSlot = pVs->highestSlot;
    pPatch->inputCount = pPatch->outputCount = slots;
    pPatch->highestOutputSlot = pVs->highestSlot;
    return 0;
}
