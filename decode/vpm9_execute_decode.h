// One dispatch of a decode or encode shader program on the 3D engine: engine state as
// register bursts, the program and its buffers with their relocations, cache
// invalidations, the dispatch word with the caller's trailing words and an optional
// fence. The stream is built in temporary command space and copied into real space as
// one piece of the content kind the 3D engine's programs use.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct DUZ2Server_exc;
struct MM_ALLOCATION_EXC;
class VPM9_MemMan_exc;

constexpr uint32_t VPM9_EXECUTE_TAIL_WORDS = 100;
constexpr uint32_t VPM9_EXECUTE_BUFFERS = 17;
constexpr uint32_t VPM9_EXECUTE_INVALIDATES = 16;
constexpr uint32_t VPM9_EXECUTE_STAGES = 8;

typedef struct VPM9_STAGE_ENTRY_EXC {
    uint32_t x;
    uint32_t y;
    uint32_t z;
} VPM9_STAGE_ENTRY_EXC;

typedef struct VPM9_EXECUTEDECODE_EXC {
    uint32_t threadWidth;  // counted in groups of four
    uint32_t threadHeight;
    uint32_t unread;       // callers store the program's size; the dispatch does not read it
    uint8_t programMode;   // bits 0-6 are sent
    uint32_t tailWords[VPM9_EXECUTE_TAIL_WORDS];
    uint32_t tailCount;    // announced modulo 64, all appended
    uint32_t groupX;       // 11 bits
    uint32_t groupY;       // 11 bits
    uint32_t groupZ;       // 7 bits
    MM_ALLOCATION_EXC *programAlloc;
    uint32_t programOffset;  // in 64 KB units
    MM_ALLOCATION_EXC *auxAlloc0;
    MM_ALLOCATION_EXC *auxAlloc1;
    // None (entry 0 null) or all; a later null entry is sent as no buffer of size 0.
    MM_ALLOCATION_EXC *bufferAllocs[VPM9_EXECUTE_BUFFERS];
    MM_ALLOCATION_EXC *invalidateAllocs[VPM9_EXECUTE_INVALIDATES];  // null entries skipped
    uint32_t invalidateCount;
    VPM9_STAGE_ENTRY_EXC stageEntries[VPM9_EXECUTE_STAGES];
    uint32_t waitValue;   // non-zero: first wait for the producer fence to reach it
    uint32_t fenceValue;  // non-zero: end with the shader engine's fence of this value
    uint32_t programFlag;  // bit 0 is sent
} VPM9_EXECUTEDECODE_EXC;

// Builds and submits the dispatch on the selected ring: 0; 0x80000003 for more trailing
// words than the record holds; 0x80000008 when temporary or real command space is
// refused. A refusal leaves nothing in the command buffer and drops the manager's queued
// patches, as a failed submission does.
KQG_EXPORT uint32_t vpmi9_ExecuteDecode_exc(DUZ2Server_exc *pServer, VPM9_MemMan_exc *pMemMan,
                                            VPM9_EXECUTEDECODE_EXC *pArg);
