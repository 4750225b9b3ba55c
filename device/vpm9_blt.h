// The VPP engine's 2D blit and fill. A blit copies a rectangle of one surface into a
// rectangle of another while scaling, converting between YUV and RGB, applying a
// constant alpha or expanding a 16-colour palette; a fill writes a constant colour. Each
// call builds an image of the VPP registers, turns it into a register-write stream in a
// kick-off block, has a patch manager of its own relocate the surfaces' addresses and
// submits it on the default ring. Also the engine's set-ups a blit needs (sector mode,
// palette, colour-conversion matrices) and the register routines the video-process
// filters share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/rm_resource_exc.h"
#include "device/d3dddi.h"
#include "platform/export.h"

struct DUZ2Server_exc;
struct _VPP_Kickoff_Param;

// The image of the VPP registers 0x6800 to 0x6917: the byte offset of a field is its
// register address minus 0x6800. Unnamed bits stay as they are.
typedef struct _Vpp_regs {
    union {  // 0x6800
        struct {
            uint32_t vppEnable : 1;
            uint32_t constantEnable : 1;  // 0x6804 holds the alpha value or fill colour
            uint32_t : 2;
            uint32_t outputEnable : 1;
            uint32_t sourceFetch : 1;
            uint32_t controlBits6to8 : 3;
            uint32_t : 23;
        };
        uint32_t control;
    };
    uint32_t constantValue;  // 0x6804
    uint32_t reg6808;
    uint32_t dstBase;  // 0x680c: a placeholder the relocation replaces
    union {            // 0x6810
        struct {
            uint32_t dstPitch : 20;  // GetTileStride of a tiled surface, else the row pitch
            uint32_t dstFormat : 7;
            uint32_t dstTiled : 1;
            uint32_t : 1;
            uint32_t dstBits29to30 : 2;
            uint32_t : 1;
        };
        uint32_t dstSurface;
    };
    uint32_t srcBase;  // 0x6814
    union {            // 0x6818
        struct {
            uint32_t srcPitch : 20;
            uint32_t srcFormat : 7;
            uint32_t srcTiled : 1;
            uint32_t : 1;
            uint32_t srcBits29to30 : 2;
            uint32_t : 1;
        };
        uint32_t srcSurface;
    };
    union {  // 0x681c
        struct {
            uint32_t srcLeft : 15;
            uint32_t : 1;
            uint32_t srcTop : 15;
            uint32_t : 1;
        };
        uint32_t srcOrigin;
    };
    union {  // 0x6820: inclusive
        struct {
            uint32_t srcRight : 15;
            uint32_t : 1;
            uint32_t srcBottom : 15;
            uint32_t : 1;
        };
        uint32_t srcCorner;
    };
    union {  // 0x6824
        struct {
            uint32_t dstLeft : 15;
            uint32_t : 1;
            uint32_t dstTop : 15;
            uint32_t : 1;
        };
        uint32_t dstOrigin;
    };
    union {  // 0x6828: inclusive
        struct {
            uint32_t dstRight : 15;
            uint32_t : 1;
            uint32_t dstBottom : 15;
            uint32_t : 1;
        };
        uint32_t dstCorner;
    };
    union {  // 0x682c
        struct {
            uint32_t : 3;
            uint32_t cscEnable : 1;
            uint32_t cscTableIndex : 4;  // matrix 0-11, 15 none
            uint32_t : 24;
        };
        uint32_t csc;
    };
    union {  // 0x6830
        struct {
            uint32_t hScale : 29;  // source/destination ratio, E5M24
            uint32_t scaleMode : 2;
            uint32_t : 1;
        };
        uint32_t hScaleReg;
    };
    union {  // 0x6834
        struct {
            uint32_t vScale : 29;
            uint32_t vScaleBit29 : 1;
            uint32_t : 2;
        };
        uint32_t vScaleReg;
    };
    uint32_t filterRegisters[52];  // 0x6838-0x6907: the video-process filters'
    uint16_t nv12SrcHeight[5];     // 0x6908: a linear NV12 source's height per source slot
    uint16_t nv12DstHeight;        // 0x6912: a linear NV12 destination's height
    uint32_t reg6914;
} _Vpp_regs;

static_assert(sizeof(_Vpp_regs) == 70 * 4);
static_assert(offsetof(_Vpp_regs, filterRegisters) == 0x38);
static_assert(offsetof(_Vpp_regs, nv12SrcHeight) == 0x108);
static_assert(offsetof(_Vpp_regs, nv12DstHeight) == 0x112);

// A VPP blit. The blit widens both rectangles in the record to multiples of 4: left and
// top down, right and bottom up.
typedef struct VPM9_BLT_ARG_EXC {
    void *reserved;
    RM_RESOURCE_EXC *src;
    RM_RESOURCE_EXC *dst;
    uint32_t srcSub;
    uint32_t dstSub;
    RECT srcRect;
    RECT dstRect;
    uint32_t alphaEnable;
    uint32_t alphaValue;
    uint32_t cscTableReady;  // 0: load the colour-conversion matrices first
    uint32_t forceCsc;       // non-zero: convert whatever the formats
    uint32_t cscMode;        // 0 the BT.601 matrices, else the BT.709 ones
    uint32_t *palette;       // 16 entries of a palettised source, or null
} VPM9_BLT_ARG_EXC;

// A VPP fill of a rectangle with a colour.
typedef struct VPM9_CLEAR_ARG_EXC {
    RM_RESOURCE_EXC *resource;
    uint32_t sub;
    RECT rect;
    uint32_t color;
} VPM9_CLEAR_ARG_EXC;

// Command words of a VPP stream.
constexpr uint32_t VPM9_BURST = 0x30000000;  // | (n - 1) << 16 | first register
constexpr uint32_t VPM9_BLIT_BURST = 0x300d6800;
constexpr uint32_t VPM9_NV12_HEIGHT_BURST = 0x30026908;
constexpr uint32_t VPM9_CSC_SIGN_BURST = 0x300568f0;
constexpr uint32_t VPM9_CSC_MATRIX_BURST = 0x302f8c00;
constexpr uint32_t VPM9_PALETTE_BURST = 0x30408000;
constexpr uint32_t VPM9_RUN = 0xe6a00800;
constexpr uint32_t VPM9_BLIT_REGISTERS = 14;  // 0x6800-0x6834
constexpr uint32_t VPM9_NV12_HEIGHT_REGISTERS = 3;
// The colour-conversion matrices: 12 of three rows of three coefficients and an offset.
constexpr uint32_t VPM9_CSC_MATRICES = 12;
constexpr uint32_t VPM9_CSC_NONE = 15;
constexpr uint32_t VPM9_CSC_VALUES = VPM9_CSC_MATRICES * 3 * 4;
// The dwords the two colour-conversion bursts take.
constexpr uint32_t VPM9_CSC_TABLE_DWORDS = 2 + VPM9_CSC_MATRICES / 2 + VPM9_CSC_VALUES / 3;

// The matrices as the engine holds them: per value a 10-bit magnitude and a sign of its
// own (a zero may be stored negative), matrix by matrix, row by row.
typedef struct VPM9_CSC_TABLE_EXC {
    uint8_t negative[VPM9_CSC_VALUES];
    uint16_t magnitude[VPM9_CSC_VALUES];
} VPM9_CSC_TABLE_EXC;

// What the VPP blit and fill return when their host blocks or patch manager cannot be
// made.
constexpr uint32_t VPM9_STATUS_SETUP_FAILED = 1;

// A tiled layout (its picture planes share one address) as the video engines see it.
inline bool vpmiIsTiled(const RM_RESOURCE_EXC *pResource)
{
    return rmFlag(pResource, 0, RM_FLAG0_SLICE_MAJOR);
}

inline bool vpmiIsLinearNV12(const RM_RESOURCE_EXC *pResource)
{
    return !vpmiIsTiled(pResource) && pResource->format == HW_FORMAT_NV12;
}

// The pitch field of a surface's registers: GetTileStride of a tiled surface, else the
// subresource's row pitch.
KQG_EXPORT uint32_t vpmiPitchWord(const RM_RESOURCE_EXC *pResource, uint32_t sub);
// A register's pair of 15-bit coordinates: x in bits 0-14, y in bits 16-30.
KQG_EXPORT uint32_t vpmiPackCoordinates(uint32_t x, uint32_t y);
// The scale mode a scaling source's layout asks for: 2 for a tiled surface or an address
// and pitch on 256-byte boundaries, else 1.
KQG_EXPORT uint32_t vpmiLayoutScaleMode(const RM_RESOURCE_EXC *pSource, uint32_t baseWord, uint32_t pitch);

// A blit's status as a device status: a set-up that failed counts as out of memory.
inline uint32_t vpmiDeviceStatus(uint32_t status)
{
    return status == VPM9_STATUS_SETUP_FAILED ? 0x80000002u : status;
}

// 0 after the kick-off; 1 (VPM9_STATUS_SETUP_FAILED) when the register image, the kick-off
// block or the patch manager cannot be made; 0x80000003 for a missing resource, a
// subresource without allocation or an empty or reversed rectangle (nothing is touched);
// else the kick-off's failure.
KQG_EXPORT uint32_t vpm9_Blt_exc(DUZ2Server_exc *pServer, VPM9_BLT_ARG_EXC *pArg);
KQG_EXPORT uint32_t vpm9_Clear_exc(DUZ2Server_exc *pServer, VPM9_CLEAR_ARG_EXC *pArg);

// The sector mode from KQGDW_CeCacheSectorMode, submitted on its own: 0 or 0x80000008.
KQG_EXPORT uint32_t vpm9_InitialVPP(DUZ2Server_exc *pServer);
// The sector-mode words into the block's stream, or without a block submitted on their
// own on the default ring: 0, or 0x80000008 without command space or room in the block.
KQG_EXPORT uint32_t SetSectorMode(DUZ2Server_exc *pServer, unsigned mode, _VPP_Kickoff_Param *pBlock);
// Uploads `count` palette entries: 0; 0x80000008 when the kick-off block cannot be made;
// 1 without a patch manager; 0x80000003 for a count the stream cannot hold; else the
// kick-off's failure.
KQG_EXPORT uint32_t SetSrcPaletteTable(DUZ2Server_exc *pServer, uint32_t *palette, unsigned count);
// Uploads the 12 colour-conversion matrices: 0, 1 when the patch manager or the kick-off
// block cannot be made, else the kick-off's failure.
KQG_EXPORT uint32_t InitColorConversionTable(DUZ2Server_exc *pServer);
// The standard matrices.
KQG_EXPORT const VPM9_CSC_TABLE_EXC &vpm9StandardCscTable();
// The table's two bursts (the sign words, then the magnitudes) into the block's stream.
KQG_EXPORT void vpm9AppendCscTable(_VPP_Kickoff_Param &block, const VPM9_CSC_TABLE_EXC &table);

// The engine's ratio format of an IEEE single (1.0 is 0x1000000D).
KQG_EXPORT uint32_t FloatToE5M24(float value);
// The tiled pitch word: rows of tiles in bits 10-19, tiles per row in bits 0-9; 0 for a
// format without tiles.
KQG_EXPORT uint32_t GetTileStride(unsigned width, unsigned height, Hw_Surf_Format format);
// The colour-conversion matrix of a pair of formats in a mode (0 BT.601), 15 for none.
KQG_EXPORT uint32_t GetCCTableIndex(Hw_Surf_Format src, Hw_Surf_Format dst, int mode);
// A linear NV12 surface's height into the image: a source slot 0-4 (other slots change
// nothing) or the destination.
KQG_EXPORT void SetNV12LinearHeightReg(_Vpp_regs &regs, bool source, int slot, int height);
KQG_EXPORT void SetNV12LinearHeightReg(_Vpp_regs *pRegs, bool source, int slot, int height);
// Appends the NV12 height registers of the image to the block's stream.
KQG_EXPORT void AddNV12LinearHeightRegIntoCmdBuf(_VPP_Kickoff_Param &block, _Vpp_regs &regs);
KQG_EXPORT void AddNV12LinearHeightRegIntoCmdBuf(_VPP_Kickoff_Param *pBlock, _Vpp_regs *pRegs);

// Copies outside the VPP path that no operation calls. The upload copies a source's host
// data into the destination's shadow and blits it into the destination: 0, 0x80000003 for
// a record without resources, host data or shadow, or the lock's failure.
KQG_EXPORT uint32_t vpm9_Upload_exc(DUZ2Server_exc *pServer, const _D3DDDIARG_BLT *pArg);
// Copies a source subresource's whole allocation into the destination's by the copy
// engine (as much as the smaller holds): the copy's status, 0x80000008 without command
// space, 0x80000003 for a subresource without allocation.
KQG_EXPORT uint32_t vpm9_SurfaceCopyBlt_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pDst,
                                            uint32_t dstSub, RM_RESOURCE_EXC *pSrc,
                                            uint32_t srcSub);
