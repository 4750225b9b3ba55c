// The compute-blit command template: one prebuilt command sequence that uploads the
// shader constants describing the layout and the source texture descriptor with inline
// copy-engine packets, programs the destination and the compute stage, and dispatches
// the kernel module's copy program over the destination volume. It is built once per
// server from the kernel's 28-byte compute-blit block; each blit copies it into the
// command buffer and patches the copy.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct RMARG_BLT_EXC;

constexpr uint32_t CSBLT_TEMPLATE_DWORDS = 192;
// Words of the kernel's compute-blit block (generic sub-code 40): the addresses of the
// constant buffer, of the source descriptor and of a third parameter record, and the
// value of register 0x3414 for a copy into the 3D-tiling layout.
constexpr uint32_t CSBLT_BLOCK_DWORDS = 7;

typedef struct _CSBLT_HWCMD_EXC {
    uint32_t dw[CSBLT_TEMPLATE_DWORDS];
} _CSBLT_HWCMD_EXC;

static_assert(sizeof(_CSBLT_HWCMD_EXC) == 768);

// Words of the template that a blit patches or writes.
enum CSBLT_WORD_EXC : uint32_t {
    CSBLT_CONSTANTS = 14,          // 64 words; 14-33 describe the layout
    CSBLT_SOURCE_DESCRIPTOR = 90,  // 4 words
    CSBLT_FENCE_WAIT_PAIR = 112,
    CSBLT_SOURCE_START = 124,
    CSBLT_SOURCE_END = 125,
    CSBLT_FORMAT = 138,
    CSBLT_DESTINATION_BLOCK = 140,
    CSBLT_DESTINATION_ADDRESS = 142,
    CSBLT_DESTINATION_BLOCK2 = 145,
    CSBLT_STAGE_CONTROL = 159,    // register 0x3408
    CSBLT_WAVES = 161,
    CSBLT_GROUP_SIZE = 163,
    CSBLT_OPTIONS = 165,
    CSBLT_TILING_REGISTER = 167,  // register 0x3414
    CSBLT_GROUP_COUNTS = 179,     // x, y, z
    CSBLT_FENCE = 182,
    CSBLT_WAIT = 188,
};

// Builds the template from the kernel's block; the chip word is not read. 0.
extern "C" KQG_EXPORT int InitCsBltCmd_exc(uint32_t chipWord, _CSBLT_HWCMD_EXC *pCommand,
                                           const uint32_t *pBlock);

// Patches a copy of the template for the request: the layout constants, the source
// descriptor, the destination and the dispatch's group size and counts. The tile size is
// that of the source's element size, in pixels, and its bytes; the chip word is not read.
// 0, or 0x80000008 for an element size other than 32, 64 or 128 bits (nothing written).
KQG_EXPORT int _CsBlt_exc(const RMARG_BLT_EXC *pArg, _CSBLT_HWCMD_EXC *pCommand,
                          uint32_t chipWord, uint32_t tileWidth, uint32_t tileHeight,
                          uint32_t bytesPerTile);
