// The 3D-blit command template: one prebuilt command sequence that sets up the whole 3D
// pipeline to draw a triangle covering the destination rectangle, uploads the vertices,
// the source descriptor and the sampler with inline copy-engine packets, runs a pixel
// shader that the kernel module supplies, and draws. It is built once per server from the
// kernel's 88-byte 3D-blit block; each blit copies it into the command buffer and patches
// the copy.
#pragma once

#include <cstdint>

#include "core/rm_blt_exc.h"
#include "core/rm_utility_exc.h"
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

// Builds the template from the kernel's block; the chip word is not read. 0.
KQG_EXPORT int Init3DBltCmd_exc(uint32_t chipWord, _3DBLT_HWCMD_EXC *pCommand,
                                const uint32_t *pBlock);

// The same tables under the names the patch steps use.
extern const uint32_t (&__SurfFmtModeTable)[HW_SURF_FORMAT_MODE_COUNT];
extern const int32_t (&__BitCountTable)[HW_SURF_FORMAT_COUNT];

// The colour-key shader's immediate loads: seven pairs of a value and the instruction
// that loads it into constants 4, 5, 6 (key colour), 8, 9, 10 (channel enables) and 7
// (tolerance).
constexpr uint32_t BLT3D_COLORKEY_IMM_DWORDS = 14;
extern const uint32_t PShader_BltWithSrcColorKeyIMMData[BLT3D_COLORKEY_IMM_DWORDS];

// Colour matrices of the ProcAmp shader, four rows of four: row 0 as it stands, rows 1-3
// make the three output channels from (Cb, Y, Cr, 1) or (R, G, B, 1).
constexpr uint32_t BLT3D_MATRIX_FLOATS = 16;
extern const float Constants_Identity[BLT3D_MATRIX_FLOATS];
extern const float Constants_RGB601toYUV601[BLT3D_MATRIX_FLOATS];
extern const float Constants_YUV601toRGB601[BLT3D_MATRIX_FLOATS];

// Device kinds the patch steps tell apart.
constexpr uint32_t BLT3D_DEVICE_KIND_20000 = 0x20000;
constexpr uint32_t BLT3D_DEVICE_KIND_90000 = 0x90000;
constexpr uint32_t BLT3D_DEVICE_KIND_90001 = 0x90001;
constexpr uint32_t BLT3D_DEVICE_KIND_EXTERNAL = 0xa0000;  // patching for another driver

// Patches a copy of the template for the request: the device kind's rotation rule (which
// changes the request), vertices, source and destination, then the colour key, ProcAmp
// and deinterlacing the request's flags ask for. Each step returns 0.
KQG_EXPORT int _3DBlt_exc(uint32_t chipWord, RMARG_BLT_EXC *pArg, _3DBLT_HWCMD_EXC *pCommand,
                          const uint32_t *pBlock, uint32_t deviceKind);
KQG_EXPORT int _3DBlt_SetVertexStream_exc(RMARG_BLT_EXC *pArg, _3DBLT_HWCMD_EXC *pCommand);
KQG_EXPORT int _3DBlt_SetBltSrcDst_exc(uint32_t chipWord, RMARG_BLT_EXC *pArg,
                                       _3DBLT_HWCMD_EXC *pCommand, uint32_t deviceKind);
KQG_EXPORT int _3DBlt_SetSrcColorKeyInPs_exc(uint32_t chipWord, RMARG_BLT_EXC *pArg,
                                             _3DBLT_HWCMD_EXC *pCommand, const uint32_t *pBlock);
KQG_EXPORT int _3DBlt_SetVideoProcAmp_exc(uint32_t chipWord, RMARG_BLT_EXC *pArg,
                                          _3DBLT_HWCMD_EXC *pCommand, const uint32_t *pBlock);
KQG_EXPORT int _3DBlt_SetVideoDI_exc(uint32_t chipWord, RMARG_BLT_EXC *pArg,
                                     _3DBLT_HWCMD_EXC *pCommand, const uint32_t *pBlock);

// 1 for the sRGB formats 29, 71, 73, 75, 102 and 103, else 0.
KQG_EXPORT uint32_t __rmiIsSrgbFormat_exc(Hw_Surf_Format format);

// A blit that another driver describes for patching a template it owns: two single
// surfaces (sizes, tile arrangement, tileMode bit 3 given in bit 0, the source's
// slice-major bit in bit 0), the formats (29 is sampled as 28, 102 as 80), the boxes, the
// colour key and a flag word (bit 0 source colour key, bits 1-3 rotation code).
typedef struct KE_3DBLT_DESC_EXC {
    uint32_t srcWidth;
    uint32_t srcHeight;
    uint32_t srcAlignedWidth;
    uint32_t srcAlignedHeight;
    uint32_t srcTileArrangement;
    uint32_t srcTileMode3;
    uint32_t srcSliceMajor;
    uint32_t dstWidth;
    uint32_t dstHeight;
    uint32_t dstAlignedWidth;
    uint32_t dstAlignedHeight;
    uint32_t dstTileArrangement;
    uint32_t dstTileMode3;
    uint32_t srcFormat;
    uint32_t dstFormat;
    DUZ2_BOX srcBox;
    DUZ2_BOX dstBox;
    uint32_t colorKey;
    uint32_t flags;
} KE_3DBLT_DESC_EXC;

static_assert(sizeof(KE_3DBLT_DESC_EXC) == 29 * sizeof(uint32_t));

// Patches the template *ppCommand designates for the description, for device kind
// 0xa0000, and advances *ppCommand past it; copies nothing, registers no address.
// With `srgb` the destination is written with sRGB conversion. 0, or 0x80000003 when
// the description, the template or the block is missing.
extern "C" KQG_EXPORT int Ke3DBlt_exc(uint32_t chipWord, const KE_3DBLT_DESC_EXC *pDesc,
                                      _3DBLT_HWCMD_EXC **ppCommand, const uint32_t *pBlock,
                                      uint32_t srgb);
