// The shader interface maps: inputs (37 slots), outputs (32 slots) and hull-shader patch
// constants (37 slots), each slot four channel entries. Declarations and the register
// mapping fill them; before register allocation the static mappings give every used slot
// its locations in the hardware's input or output area; the queries below read them.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

constexpr uint32_t SCM_IO_SLOTS = 37;
constexpr uint32_t SCM_OUTPUT_SLOTS = 32;
constexpr uint32_t SCM_IO_USAGE_RECORDS = 91;

// Channel entry flag bits (laneFlags, low byte).
constexpr uint32_t SCM_IO_USED = 0x01;
constexpr uint32_t SCM_IO_DECLARED = 0x08;
constexpr uint32_t SCM_IO_KIND_MARK = 0x10;  // interpolated input, or set by a declaration
constexpr uint32_t SCM_IO_CENTROID = 0x20;
constexpr uint32_t SCM_IO_MAPPED = 0x80;     // marked by a register mapping
// Declarations name the same bit for their perspective-correct interpolation.
constexpr uint32_t SCM_IO_PERSPECTIVE = SCM_IO_MAPPED;
constexpr uint32_t SCM_IO_SAMPLE = 0x100;  // second byte: interpolated at sample frequency

// A pixel-shader input channel's interpolation word: the channel has interpolation uses
// (their instruction addresses in the first node list), an interpolation multiply is present.
constexpr uint32_t SCM_INTERPOLATION_USED = 0x01;
constexpr uint32_t SCM_INTERPOLATION_MULTIPLY = 0x04;

// A location not assigned yet (output and patch-constant maps).
constexpr uint32_t SCM_IO_NO_LOCATION = 0xFFFFFFFFu;

// Usage codes (D3D9 declaration usages keep their own numbers).
constexpr uint32_t SCM_USAGE_POSITION = 0;
constexpr uint32_t SCM_USAGE_POINT_SIZE = 4;
constexpr uint32_t SCM_USAGE_TEXCOORD = 5;
constexpr uint32_t SCM_USAGE_INTERNAL = 6;  // internal register types 20 and 21
constexpr uint32_t SCM_USAGE_COLOR = 10;
constexpr uint32_t SCM_USAGE_FOG = 11;
constexpr uint32_t SCM_USAGE_DEPTH = 12;
constexpr uint32_t SCM_USAGE_INSTANCE_ID = 24;
constexpr uint32_t SCM_USAGE_VERTEX_ID = 25;
constexpr uint32_t SCM_USAGE_PRIMITIVE_ID = 26;
constexpr uint32_t SCM_USAGE_FRONT_FACE = 29;
constexpr uint32_t SCM_USAGE_INTERPOLATED = 30;  // a group search for any entry with the kind mark
constexpr uint32_t SCM_USAGE_POSITION_W = 32;    // per index: usage records 56 onward
constexpr uint32_t SCM_USAGE_OUTPUT_33 = 33;
constexpr uint32_t SCM_USAGE_COVERAGE = 34;
constexpr uint32_t SCM_USAGE_POSITION_Z = 36;
constexpr uint32_t SCM_USAGE_NONE = 56;
constexpr uint32_t SCM_USAGE_TEXCOORD_OUTPUTS = 59;  // usage records 59 + index
constexpr uint32_t SCM_USAGE_ANY = 255;  // also "any usage index"

// Slots with a fixed meaning.
constexpr uint32_t SCM_OUTPUT_SLOT_DEPTH = 8;
constexpr uint32_t SCM_OUTPUT_SLOT_COVERAGE = 9;
constexpr uint32_t SCM_PS_INPUT_SLOT_W = 32;  // pixel shaders: the position's reciprocal w
constexpr uint32_t SCM_PS_INPUT_SLOT_Z = 33;  // and its z

typedef struct IO_MAP_ENTRY_EXC {
    uint32_t laneFlags;  // SCM_IO_*; the second byte is kept for lowering (bit 0 sample)
    uint32_t usage;      // declaration usage code, SCM_USAGE_NONE when none
    uint32_t usageIndex;
    uint32_t location;   // 4 × hardware register + channel; SCM_IO_NO_LOCATION unassigned
    uint32_t interpolation;
    uint32_t slotPosition;  // 4 × slot + channel, written by the recompile patches
    void* nodeLists[2];     // nodes that lowering attaches (each node's second word links the next)
} IO_MAP_ENTRY_EXC;

// A system value's record, by usage: declared, its slot (clip and cull distances pack two
// slots: the first in bits 0 to 7 with bit 15, the second from bit 16 with bit 31), its
// first channel, its channel mask (clip and cull: the second slot's mask from bit 4). The
// records of D3D9 texture-coordinate outputs (SCM_USAGE_TEXCOORD_OUTPUTS + index) keep
// their channel mask in `channel` and their channel count in `mask`.
typedef struct IO_USAGE_RECORD_EXC {
    uint32_t present;
    uint32_t slot;
    uint32_t channel;
    uint32_t mask;
} IO_USAGE_RECORD_EXC;

typedef struct INPUT_MAPPING_EXC {
    uint32_t usedSlotMask;
    uint32_t locationCount;  // locations assigned
    uint32_t locationCountAligned;
    uint32_t slotCount;  // written by the output emission: highest used or declared slot + 1
    IO_MAP_ENTRY_EXC entries[SCM_IO_SLOTS][4];
    uint32_t rangeLow;   // the slot count, then the first slot of the declared index range
    uint32_t rangeHigh;  // the last slot of the range; (slot count, 0) is the empty range
    uint32_t highestSlot;  // highest slot written by a mapping
    IO_USAGE_RECORD_EXC usageRecords[SCM_IO_USAGE_RECORDS];
} INPUT_MAPPING_EXC;

// Whether a channel of the slot carries the flag (SCM_IO_USED, SCM_IO_DECLARED). The scans
// of whole maps ask this of every slot, most of them empty: the four channels are asked at once.
inline bool scmIoSlotHas(const INPUT_MAPPING_EXC* pMap, uint32_t slot, uint32_t flag) {
    const IO_MAP_ENTRY_EXC* pEntries = pMap->entries[slot];
    return ((pEntries[0].laneFlags | pEntries[1].laneFlags | pEntries[2].laneFlags | pEntries[3].laneFlags) &
            flag) != 0;
}

// Empties the three maps of the record (the patch-constant map of hull shaders only).
KQG_EXPORT void scmClearIoMappings_exc(SCM_SHADER_INFO_EXC* pInfo);
// 1 and the first used channel of the slot that has the usage.
KQG_EXPORT int scmCheckForUsage_exc(const INPUT_MAPPING_EXC* pMap, uint32_t slot, uint32_t usage, uint32_t* pChannel);
// 1 when a used channel of the slot has the usage (SCM_USAGE_ANY: any) and a kind mark
// that is set exactly when `kindMark` is non-zero.
KQG_EXPORT int scmCheckInputUsage_exc(const INPUT_MAPPING_EXC* pMap, uint32_t slot, uint32_t usage, uint32_t kindMark);
// From the entry (*pSlot, *pChannel) on, the next used entry of the usage and usage index
// (SCM_USAGE_ANY for either matches any); SCM_USAGE_INTERPOLATED with any index matches
// every entry with the kind mark. 1 and its position, or 0 and the position unchanged.
KQG_EXPORT int scmFindGroupAttribute_exc(const INPUT_MAPPING_EXC* pMap, uint32_t* pSlot, uint32_t* pChannel,
                                         uint32_t usage, uint32_t usageIndex);
// 1 and the first slot from *pSlot on with a used (declared) channel; *pSlot unchanged
// when there is none.
KQG_EXPORT int scmGetNextIoUsed_exc(const INPUT_MAPPING_EXC* pMap, uint32_t* pSlot);
KQG_EXPORT int scmGetNextIoDeclared_exc(const INPUT_MAPPING_EXC* pMap, uint32_t* pSlot);
// 1 with the highest slot that has a used (declared) channel and its highest such channel.
KQG_EXPORT int scmGetMaxIoUsed_exc(const INPUT_MAPPING_EXC* pMap, uint32_t* pSlot, uint32_t* pChannel);
KQG_EXPORT int scmGetMaxIoDeclared_exc(const INPUT_MAPPING_EXC* pMap, uint32_t* pSlot, uint32_t* pChannel);
// Locations of the input map (and of a domain shader's patch constants after it), and of
// the output map or, with `patch` set, of the patch-constant map.
KQG_EXPORT void scmStaticInputMapping_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT void scmStaticOutputMapping_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t patch);
