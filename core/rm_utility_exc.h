// The resource manager's format table and the arithmetic of a resource's memory: the
// hardware format codes with their properties and bits per element, unsigned-normalised
// conversions, mip counts, and how the bytes of every subresource are arranged in the
// resource's allocation (pitch, 2D tiles, the slice-major and 3D-tiling arrangements,
// linear rows) together with the byte address of one element.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/hwm_caps_exc.h"
#include "platform/export.h"

struct DUZ2Server_exc;
struct RM_RESOURCE_EXC;
struct RM_RESOURCE_FLAGS_EXC;
struct RM_SUBRESOURCEINFO_EXC;
struct RM_SLICEINFO_EXC;

// A hardware surface format code: the row of g_HwFormatTable (80 A8R8G8B8, 81 X8R8G8B8,
// 99 YUY2, 112 AYUV, 120 NV12, ...).
typedef uint32_t Hw_Surf_Format;

constexpr Hw_Surf_Format HW_FORMAT_D16 = 55;  // 16-bit depth, stored in 32 bits
constexpr Hw_Surf_Format HW_FORMAT_RAW_BUFFER = 61;
constexpr Hw_Surf_Format HW_FORMAT_A8R8G8B8 = 80;
constexpr Hw_Surf_Format HW_FORMAT_STENCIL = 89;
constexpr Hw_Surf_Format HW_FORMAT_YUY2 = 99;
constexpr Hw_Surf_Format HW_FORMAT_AYUV = 112;
constexpr Hw_Surf_Format HW_FORMAT_ZL1 = 119;
constexpr Hw_Surf_Format HW_FORMAT_NV12 = 120;

// Depth/stencil code of a format: bit 0 stencil, bit 1 16-bit depth, bit 2 24-bit depth,
// bit 3 32-bit float depth; 0 for colour formats.
typedef uint32_t DEPTH_STENCIL_FORMAT;

// One row of the format table; the byte flags are 0 or 1.
typedef struct HW_SURF_FORMAT_INFO {
    Hw_Surf_Format baseFormat;  // first member of the family (its typeless member if any)
    Hw_Surf_Format twinFormat;  // copy-compatible other channel order or alpha; 0 none
    DEPTH_STENCIL_FORMAT dsCode;
    uint8_t channelMask;  // bit 0 R ... bit 3 A
    uint8_t mark;         // read by nothing
    uint8_t blockCompressed;  // 4x4 blocks
    uint8_t packed;           // two pixels per element pair, widths even
    uint8_t wide;             // 96-bit elements
    uint8_t unorm;
    uint8_t snorm;
    uint8_t srgb;
    uint8_t alpha;
    uint8_t compressible;  // through the flag buffer
    uint8_t packingClass;  // 0 none; class 1 packs 32-bit elements into 3 bytes
    uint8_t typeless;
} HW_SURF_FORMAT_INFO;

static_assert(sizeof(HW_SURF_FORMAT_INFO) == 24);
static_assert(offsetof(HW_SURF_FORMAT_INFO, channelMask) == 12);
static_assert(offsetof(HW_SURF_FORMAT_INFO, typeless) == 23);

constexpr uint32_t HW_SURF_FORMAT_COUNT = 136;

extern "C" {
// Read-only tables by Hw_Surf_Format.
KQG_EXPORT extern const HW_SURF_FORMAT_INFO g_HwFormatTable[HW_SURF_FORMAT_COUNT];
KQG_EXPORT extern const int32_t BitCountTable[HW_SURF_FORMAT_COUNT];
}

// The row of a format; codes beyond the table read as an all-zero row (no bits).
inline const HW_SURF_FORMAT_INFO &rmFormatInfo(Hw_Surf_Format format)
{
    static constexpr HW_SURF_FORMAT_INFO kNoFormat{};
    return format < HW_SURF_FORMAT_COUNT ? g_HwFormatTable[format] : kNoFormat;
}

// Bits per element of a format; 0 beyond the table.
inline uint32_t rmFormatBits(Hw_Surf_Format format)
{
    return format < HW_SURF_FORMAT_COUNT ? static_cast<uint32_t>(BitCountTable[format]) : 0;
}

// What a resource is: 1 buffer, 3 two-dimensional surface or texture, 4 volume, 5 cube.
typedef uint32_t _RESOURCE_DIMENSION;

constexpr _RESOURCE_DIMENSION RM_DIMENSION_BUFFER = 1;
constexpr _RESOURCE_DIMENSION RM_DIMENSION_SURFACE = 3;
constexpr _RESOURCE_DIMENSION RM_DIMENSION_VOLUME = 4;
constexpr _RESOURCE_DIMENSION RM_DIMENSION_CUBE = 5;

// Unsigned-normalised conversions: a float in [0, 1] to the nearest 24- or 16-bit value
// (negative values and -0 give 0, 1 and above, infinity and NaN the maximum), and back.
KQG_EXPORT uint32_t f_2_u24(float value);
KQG_EXPORT uint32_t f_2_u16(float value);
KQG_EXPORT float u24_2_f(uint32_t value);
KQG_EXPORT float u16_2_f(uint32_t value);

// The alpha byte and the channel mask of a format's row.
KQG_EXPORT uint8_t rmFormatHasAlphaChannel_exc(Hw_Surf_Format format);
KQG_EXPORT uint8_t rmGetChannelMask_exc(Hw_Surf_Format format);

// Mip levels of a full chain; the depth counts for volumes only.
KQG_EXPORT uint32_t rmGetMaxMipLevels_exc(_RESOURCE_DIMENSION dimension, uint32_t width,
                                          uint32_t height, uint32_t depth);

// Element-size code: 8 bits 0, 16 bits 1, 64 bits 3, 128 bits 4, any other size 2.
KQG_EXPORT uint32_t rmiGeteBpe(uint32_t bitsPerElement);

// Writes 1 into *pSupported when resource B can be flipped to in place of A (same
// display source, direct-flip mark, slice-major bit and element size), else 0. 0.
KQG_EXPORT int rmCheckDirectFlipSupport(DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *pA,
                                        const RM_RESOURCE_EXC *pB, uint32_t unused,
                                        uint32_t *pSupported);

// 1 when the resource's format is used as a video format, 0 for the packed and planar
// video formats under the application profiles that use them otherwise.
KQG_EXPORT uint32_t rmiIsFormatForVideoUse(DUZ2Server_exc *pServer,
                                           const RM_RESOURCE_EXC *pResource);

// Pitch, row bytes, aligned sizes, slice size and tile words of every subresource, from
// the sizes of the subresource table; decides whether a slice-major resource is tiled.
// 0; 0x80000003 for a zero size or element size, a mip count the table cannot hold, a
// tile the element size and multisampling do not have, or fewer than 8 bits per element
// on a linear road; 0x80000002 when a size does not fit 32 bits.
KQG_EXPORT int rmiCalcResourcePitch_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource);
// Slice offsets, flag-buffer bits and the allocation size (into allocation record 0)
// after the pitch step. 0; 0x80000003 for a resource the pitch step would refuse or a
// structured buffer without stride; 0x80000002 when a total exceeds 4 GiB.
KQG_EXPORT int rmiCalcResourceLayout_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource);
KQG_EXPORT int rmiCalcResourceLayout_SliceMajor_exc(DUZ2Server_exc *pServer,
                                                    RM_RESOURCE_EXC *pResource);
KQG_EXPORT int rmiCalcResource3DTilingLayout_exc(DUZ2Server_exc *pServer,
                                                 RM_RESOURCE_EXC *pResource);
// Rows of tiles that a height needs; 0 when the element size and mode have no tile.
KQG_EXPORT uint32_t rmiCalcHeightInTiles_exc(DUZ2Server_exc *pServer, uint32_t height,
                                             uint32_t bitsPerElement, HW_MSAA_MODE mode);

// Byte offset of element (x, y), sample `sample`, inside its slice: tiled for slice-major
// resources, else linear rows. Coordinates are in elements (blocks when block-compressed).
KQG_EXPORT uint32_t rmiCalcAddrOffset_exc(DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *pResource,
                                          const RM_SUBRESOURCEINFO_EXC *pSubresource,
                                          const RM_SLICEINFO_EXC *pSlice, uint32_t bitsPerElement,
                                          uint32_t x, uint32_t y, uint32_t sample);
KQG_EXPORT uint32_t rmiCalcTileAddr_exc(DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *pResource,
                                        const RM_SUBRESOURCEINFO_EXC *pSubresource,
                                        const RM_SLICEINFO_EXC *pSlice, uint32_t bitsPerElement,
                                        uint32_t x, uint32_t y, uint32_t sample);
// Byte offset of element (x, y, z) inside a 3D-tiled subresource.
KQG_EXPORT uint32_t rmiCalc3DTileAddr_exc(DUZ2Server_exc *pServer,
                                          const RM_RESOURCE_FLAGS_EXC *pFlags,
                                          uint32_t bitsPerElement, uint32_t x, uint32_t y,
                                          uint32_t z, HW_MSAA_MODE mode, uint32_t sample,
                                          const RM_SUBRESOURCEINFO_EXC *pSubresource,
                                          const RM_SLICEINFO_EXC *pSlice);
