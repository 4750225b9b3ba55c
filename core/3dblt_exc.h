// The 3D-blit command template: one prebuilt command sequence that sets up the whole 3D
// pipeline to draw a triangle covering the destination rectangle, uploads the vertices,
// the source descriptor and the sampler with inline copy-engine packets, runs a pixel
// shader that the kernel module supplies, and draws. It is built once per server from the
// kernel's 88-byte 3D-blit block; each blit copies it into the command buffer and patches
// the copy.
#pragma once

#include <cstdint>

#include "platform/export.h"

constexpr uint32_t BLT3D_TEMPLATE_DWORDS = 396;
// Words of the kernel's 3D-blit block (generic sub-code 36).
constexpr uint32_t BLT3D_BLOCK_DWORDS = 22;

typedef struct _3DBLT_HWCMD_EXC {
    uint32_t dw[BLT3D_TEMPLATE_DWORDS];
} _3DBLT_HWCMD_EXC;

static_assert(sizeof(_3DBLT_HWCMD_EXC) == 1584);

// Render-target modes of the surface formats.
constexpr uint32_t HW_SURF_FORMAT_MODE_COUNT = 128;

// The render-target mode of each destination surface format.
extern "C" KQG_EXPORT const uint32_t SurfFmtModeTable[HW_SURF_FORMAT_MODE_COUNT];

// Writes at words[first] the twelve words of an inline upload: the copy engine writes the
// n data words that follow them to the video-memory address.
void DUZ2PutInlineUpload(uint32_t *words, uint32_t first, uint32_t address, uint32_t n);

// Builds the template from the kernel's block; the chip word is not read. 0.
KQG_EXPORT int Init3DBltCmd_exc(uint32_t chipWord, _3DBLT_HWCMD_EXC *pCommand,
                                const uint32_t *pBlock);
