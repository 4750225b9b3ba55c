// The shader interface maps: inputs (37 slots), outputs (32 slots) and hull-shader patch
// constants (37 slots), each slot four channel entries.
#pragma once

#include <cstdint>

constexpr uint32_t SCM_IO_SLOTS = 37;
constexpr uint32_t SCM_OUTPUT_SLOTS = 32;
constexpr uint32_t SCM_IO_USAGE_RECORDS = 91;
constexpr uint32_t SCM_USAGE_NONE = 56;

// Channel entry flag bits (laneFlags, low byte).
constexpr uint32_t SCM_IO_USED = 0x01;
constexpr uint32_t SCM_IO_DECLARED = 0x08;
constexpr uint32_t SCM_IO_KIND_MARK = 0x10;
constexpr uint32_t SCM_IO_MAPPED = 0x80;

typedef struct IO_MAP_ENTRY_EXC {
    uint32_t laneFlags;  // SCM_IO_*
    uint32_t usage;      // declaration usage code, SCM_USAGE_NONE when none
    uint32_t usageIndex;
    uint32_t mappedReg;  // location: 4 × hardware register + channel; -1 unassigned
    uint32_t interpolation;
    uint32_t slotPosition;  // 4 × slot + channel, written by the recompile patches
    void* nodeLists[2];     // nodes that lowering attaches (each node's second word links the next)
} IO_MAP_ENTRY_EXC;

typedef struct IO_USAGE_RECORD_EXC {
    uint32_t present;
    uint32_t slot;
    uint32_t channel;
    uint32_t reserved;
} IO_USAGE_RECORD_EXC;

typedef struct INPUT_MAPPING_EXC {
    uint32_t usedSlotMask;
    uint32_t usedRegCount;  // locations assigned
    uint32_t usedRegCountAligned;
    uint32_t reserved;
    IO_MAP_ENTRY_EXC entries[SCM_IO_SLOTS][4];
    uint32_t rangeLow;   // the declared index range; (slot count, 0) when empty
    uint32_t rangeHigh;
    uint32_t highestSlot;  // highest slot written by a mapping
    IO_USAGE_RECORD_EXC usageRecords[SCM_IO_USAGE_RECORDS];
} INPUT_MAPPING_EXC;
