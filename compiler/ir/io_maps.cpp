#include "compiler/ir/io_maps.h"

#include <initializer_list>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"

namespace {

using SlotEntries = IO_MAP_ENTRY_EXC[4];

constexpr uint32_t kFlagsClearedIo = 0x0F;                                  // bits 0 to 3
constexpr uint32_t kFlagsClearedPatch = SCM_IO_USED | 0x02 | SCM_IO_DECLARED;  // bits 0, 1 and 3
constexpr uint32_t kGsFixedSlotsLevel = 12;  // interface levels from here place inputs at 4 × slot
constexpr uint32_t kTargetUsedSlotSpan = 17;

// Clearing keeps an input entry's location and drops the nodes lowering attached to it;
// an output or patch-constant entry loses its location.
enum class MapSide { Inputs, Outputs };

void clearMap(INPUT_MAPPING_EXC& map, uint32_t slotCount, uint32_t clearedFlags, MapSide side) {
    map.rangeLow = slotCount;
    map.rangeHigh = 0;
    for (SlotEntries& slot : map.entries) {
        for (IO_MAP_ENTRY_EXC& entry : slot) {
            entry.laneFlags &= ~clearedFlags;
            entry.usage = SCM_USAGE_NONE;
            entry.interpolation = 0;
            if (side == MapSide::Inputs) {
                entry.nodeLists[0] = nullptr;
                entry.nodeLists[1] = nullptr;
            } else {
                entry.location = SCM_IO_NO_LOCATION;
            }
        }
    }
}

bool isUsed(const IO_MAP_ENTRY_EXC& entry) { return (entry.laneFlags & SCM_IO_USED) != 0; }

bool matchesGroup(const IO_MAP_ENTRY_EXC& entry, uint32_t usage, uint32_t usageIndex) {
    return (entry.usage == usage && (usageIndex == SCM_USAGE_ANY || entry.usageIndex == usageIndex)) ||
           (usage == SCM_USAGE_ANY && entry.usageIndex == usageIndex) ||
           (usageIndex == SCM_USAGE_ANY && usage == SCM_USAGE_INTERPOLATED && (entry.laneFlags & SCM_IO_KIND_MARK));
}

int nextSlotWith(const INPUT_MAPPING_EXC* pMap, uint32_t* pSlot, uint32_t flag) {
    for (uint32_t slot = *pSlot; slot < SCM_IO_SLOTS; ++slot) {
        if (scmIoSlotHas(pMap, slot, flag)) {
            *pSlot = slot;
            return 1;
        }
    }
    return 0;
}

// Most maps fill only their lowest slots, and the scheduler asks for the declared outputs'
// span at every emit: a slot's channels are looked at one by one only once the slot has one
// with the flag.
int maxChannelWith(const INPUT_MAPPING_EXC* pMap, uint32_t* pSlot, uint32_t* pChannel, uint32_t flag) {
    for (uint32_t slot = SCM_IO_SLOTS; slot-- > 0;) {
        if (!scmIoSlotHas(pMap, slot, flag)) {
            continue;
        }
        for (uint32_t channel = 4; channel-- > 0;) {
            if (pMap->entries[slot][channel].laneFlags & flag) {
                *pSlot = slot;
                *pChannel = channel;
                return 1;
            }
        }
    }
    return 0;
}

// The first and the last slot that has a channel with the flag; false when none has.
bool slotSpan(const INPUT_MAPPING_EXC& map, uint32_t flag, uint32_t* pFirst, uint32_t* pLast) {
    uint32_t channel = 0;
    *pFirst = 0;
    return nextSlotWith(&map, pFirst, flag) && maxChannelWith(&map, pLast, &channel, flag);
}

// The slot takes four locations, one per channel, from `next`.
void place(SlotEntries& slot, uint32_t next) {
    for (uint32_t channel = 0; channel < 4; ++channel) {
        slot[channel].location = next + channel;
    }
}

// Every used slot below `slots`, in order, takes the next four locations.
uint32_t placeInOrder(INPUT_MAPPING_EXC& map, uint32_t slots, uint32_t next) {
    for (uint32_t slot = 0; slot < slots; ++slot) {
        if (scmIoSlotHas(&map, slot, SCM_IO_USED)) {
            place(map.entries[slot], next);
            next += 4;
        }
    }
    return next;
}

// Geometry shaders of the newer interface: every used slot at 4 × slot.
uint32_t placeAtSlots(INPUT_MAPPING_EXC& map) {
    uint32_t taken = 0;
    for (uint32_t slot = 0; slot < SCM_IO_SLOTS; ++slot) {
        if (scmIoSlotHas(&map, slot, SCM_IO_USED)) {
            place(map.entries[slot], 4 * slot);
            taken = 4 * (slot + 1);
        }
    }
    return taken;
}

void storeLocationCount(INPUT_MAPPING_EXC& map, uint32_t count) {
    map.locationCount = count;
    map.locationCountAligned = (count + 3) & ~3u;
}

// A pixel-shader input slot that is placed after the ordinary ones: it holds the front
// face, the position or its w and z, or the primitive id.
bool holdsPixelSystemInput(const SlotEntries& slot) {
    for (const IO_MAP_ENTRY_EXC& entry : slot) {
        const bool positionPart = (entry.usage == SCM_USAGE_POSITION_W || entry.usage == SCM_USAGE_POSITION_Z) &&
                                  (entry.laneFlags & SCM_IO_KIND_MARK);
        if (isUsed(entry) && (entry.usage == SCM_USAGE_FRONT_FACE || entry.usage == SCM_USAGE_POSITION ||
                              entry.usage == SCM_USAGE_PRIMITIVE_ID || positionPart)) {
            return true;
        }
    }
    return false;
}

uint32_t frontFaceSlot(const INPUT_MAPPING_EXC& map) {
    for (uint32_t slot = 0; slot < SCM_IO_SLOTS; ++slot) {
        uint32_t channel = 0;
        if (scmCheckForUsage_exc(&map, slot, SCM_USAGE_FRONT_FACE, &channel)) {
            return slot;
        }
    }
    return SCM_NONE;
}

// Ordinary inputs first, then the position and the other system inputs, then the
// position's w and z slots, and the front face last, alone in the fourth location of a
// group of its own.
uint32_t placePixelInputs(INPUT_MAPPING_EXC& map) {
    const uint32_t frontFace = frontFaceSlot(map);
    bool placed[SCM_IO_SLOTS] = {};
    uint32_t next = 0;
    for (uint32_t walk = 0; walk < 2; ++walk) {
        for (uint32_t slot = 0; slot < SCM_IO_SLOTS; ++slot) {
            const bool ordinary = slot != SCM_PS_INPUT_SLOT_W && slot != SCM_PS_INPUT_SLOT_Z && slot != frontFace;
            if (ordinary && !placed[slot] && scmIoSlotHas(&map, slot, SCM_IO_USED) &&
                (walk == 1 || !holdsPixelSystemInput(map.entries[slot]))) {
                place(map.entries[slot], next);
                placed[slot] = true;
                next += 4;
            }
        }
    }
    for (uint32_t slot : {SCM_PS_INPUT_SLOT_W, SCM_PS_INPUT_SLOT_Z}) {
        const SlotEntries& entries = map.entries[slot];
        if (isUsed(entries[0]) || isUsed(entries[1]) || isUsed(entries[2])) {
            place(map.entries[slot], next);
            next += 4;
        }
    }
    if (frontFace != SCM_NONE) {
        for (IO_MAP_ENTRY_EXC& entry : map.entries[frontFace]) {
            if (isUsed(entry) && entry.usage == SCM_USAGE_FRONT_FACE) {
                entry.location = next + 3;
            }
        }
        next += 4;
    }
    return next;
}

// Shaders whose inputs are declared beyond the used ones load every declared slot.
void useDeclaredInputs(SCM_SHADER_INFO_EXC* pInfo) {
    INPUT_MAPPING_EXC& map = pInfo->inputMap;
    uint32_t first = 0;
    uint32_t last = 0;
    if ((pInfo->shaderVersion & 0xFFFF) < 0x300 || !(pInfo->headerFlags & SCM_HDR_INPUTS_BEYOND_USED) ||
        !slotSpan(map, SCM_IO_DECLARED, &first, &last)) {
        return;
    }
    const bool vertex = scmShaderType(pInfo->shaderVersion) == SCM_SHADER_VERTEX;
    for (uint32_t slot = first; slot <= last; ++slot) {
        for (IO_MAP_ENTRY_EXC& entry : map.entries[slot]) {
            if (vertex || (entry.laneFlags & SCM_IO_DECLARED)) {
                entry.laneFlags |= SCM_IO_USED;
            }
        }
    }
}

uint32_t placeInputs(SCM_SHADER_INFO_EXC* pInfo) {
    INPUT_MAPPING_EXC& map = pInfo->inputMap;
    const SCM_COMPILERINFO_EXC* pContext = pInfo->compilerInfo;
    switch (scmShaderType(pInfo->shaderVersion)) {
    case SCM_SHADER_VERTEX: {
        const uint32_t next = placeInOrder(map, SCM_IO_SLOTS, 0);
        uint32_t last = 0;
        uint32_t channel = 0;
        if (pContext->targetId != kTargetUsedSlotSpan) {
            return next;
        }
        return scmGetMaxIoUsed_exc(&map, &last, &channel) ? 4 * (last + 1) : 0;
    }
    case SCM_SHADER_GEOMETRY:
        return pContext->interfaceLevel < kGsFixedSlotsLevel ? placeInOrder(map, SCM_IO_SLOTS, 0) : placeAtSlots(map);
    case SCM_SHADER_DOMAIN:
        // The patch constants continue the numbering after the control-point inputs.
        return placeInOrder(pInfo->patchConstMap, SCM_IO_SLOTS, placeInOrder(map, SCM_IO_SLOTS, 0));
    case SCM_SHADER_PIXEL: return placePixelInputs(map);
    default: return placeInOrder(map, SCM_IO_SLOTS, 0);
    }
}

}  // namespace

void scmClearIoMappings_exc(SCM_SHADER_INFO_EXC* pInfo) {
    INPUT_MAPPING_EXC& inputs = pInfo->inputMap;
    clearMap(inputs, SCM_IO_SLOTS, kFlagsClearedIo, MapSide::Inputs);
    inputs.slotCount = 0;
    clearMap(pInfo->outputMap, SCM_OUTPUT_SLOTS, kFlagsClearedIo, MapSide::Outputs);
    if (scmShaderType(pInfo->shaderVersion) == SCM_SHADER_HULL) {
        clearMap(pInfo->patchConstMap, SCM_IO_SLOTS, kFlagsClearedPatch, MapSide::Outputs);
    }
}

int scmCheckForUsage_exc(const INPUT_MAPPING_EXC* pMap, uint32_t slot, uint32_t usage, uint32_t* pChannel) {
    for (uint32_t channel = 0; slot < SCM_IO_SLOTS && channel < 4; ++channel) {
        const IO_MAP_ENTRY_EXC& entry = pMap->entries[slot][channel];
        if (isUsed(entry) && entry.usage == usage) {
            *pChannel = channel;
            return 1;
        }
    }
    return 0;
}

int scmCheckInputUsage_exc(const INPUT_MAPPING_EXC* pMap, uint32_t slot, uint32_t usage, uint32_t kindMark) {
    for (uint32_t channel = 0; slot < SCM_IO_SLOTS && channel < 4; ++channel) {
        const IO_MAP_ENTRY_EXC& entry = pMap->entries[slot][channel];
        if (isUsed(entry) && (usage == SCM_USAGE_ANY || entry.usage == usage) &&
            ((entry.laneFlags & SCM_IO_KIND_MARK) != 0) == (kindMark != 0)) {
            return 1;
        }
    }
    return 0;
}

int scmFindGroupAttribute_exc(const INPUT_MAPPING_EXC* pMap, uint32_t* pSlot, uint32_t* pChannel, uint32_t usage,
                              uint32_t usageIndex) {
    // A channel past the last starts the next slot.
    uint32_t channel = *pChannel;
    for (uint32_t slot = *pSlot; slot < SCM_IO_SLOTS; ++slot, channel = 0) {
        for (; channel < 4; ++channel) {
            const IO_MAP_ENTRY_EXC& entry = pMap->entries[slot][channel];
            if (isUsed(entry) && matchesGroup(entry, usage, usageIndex)) {
                *pSlot = slot;
                *pChannel = channel;
                return 1;
            }
        }
    }
    return 0;
}

int scmGetNextIoUsed_exc(const INPUT_MAPPING_EXC* pMap, uint32_t* pSlot) {
    return nextSlotWith(pMap, pSlot, SCM_IO_USED);
}

int scmGetNextIoDeclared_exc(const INPUT_MAPPING_EXC* pMap, uint32_t* pSlot) {
    return nextSlotWith(pMap, pSlot, SCM_IO_DECLARED);
}

int scmGetMaxIoUsed_exc(const INPUT_MAPPING_EXC* pMap, uint32_t* pSlot, uint32_t* pChannel) {
    return maxChannelWith(pMap, pSlot, pChannel, SCM_IO_USED);
}

int scmGetMaxIoDeclared_exc(const INPUT_MAPPING_EXC* pMap, uint32_t* pSlot, uint32_t* pChannel) {
    return maxChannelWith(pMap, pSlot, pChannel, SCM_IO_DECLARED);
}

void scmStaticInputMapping_exc(SCM_SHADER_INFO_EXC* pInfo) {
    useDeclaredInputs(pInfo);
    const uint32_t count = placeInputs(pInfo);
    storeLocationCount(pInfo->inputMap, count);
    if (count == 0 && scmShaderType(pInfo->shaderVersion) == SCM_SHADER_GEOMETRY) {
        pInfo->compileFlags |= SCM_COMPILE_DUMMY_GS_INPUT;
    }
}

void scmStaticOutputMapping_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t patch) {
    INPUT_MAPPING_EXC& map = patch ? pInfo->patchConstMap : pInfo->outputMap;
    const uint32_t slots = patch ? SCM_IO_SLOTS : SCM_OUTPUT_SLOTS;
    for (uint32_t slot = map.rangeLow; slot <= map.rangeHigh && slot < slots; ++slot) {
        for (IO_MAP_ENTRY_EXC& entry : map.entries[slot]) {
            entry.laneFlags |= SCM_IO_USED;
        }
    }
    // A vertex shader's outputs follow its inputs.
    uint32_t first = 0;
    uint32_t last = 0;
    const bool vertex = scmShaderType(pInfo->shaderVersion) == SCM_SHADER_VERTEX;
    const bool inputs = vertex && slotSpan(pInfo->inputMap, SCM_IO_DECLARED, &first, &last);
    const uint32_t start = inputs ? 4 * (last - first + 1) : 0;
    storeLocationCount(map, placeInOrder(map, slots, start) - start);
}
