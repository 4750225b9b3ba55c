// Resource manager: views. A view says how the GPU sees part of a resource: as a render
// target, a depth/stencil target, a down-sample target, a shader resource (its texture
// descriptor) or an unordered-access target. Its creator fills the common header
// (resource, subresource range, format); the view functions compute the view's hardware
// words once from the resource's layout: register-write headers, size, format and address
// words, which the target emitters, clears and resolves later copy into command buffers
// with the address words patched.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/rm_resource_exc.h"
#include "platform/export.h"

// Kinds of the view header.
constexpr uint32_t RM_VIEW_RENDER_TARGET = 1;
constexpr uint32_t RM_VIEW_DEPTH_STENCIL = 2;
constexpr uint32_t RM_VIEW_SHADER_RESOURCE = 3;

// Dimensions of the view header.
constexpr uint32_t RM_VIEW_DIMENSION_BUFFER = 1;
constexpr uint32_t RM_VIEW_DIMENSION_1D = 2;
constexpr uint32_t RM_VIEW_DIMENSION_2D = 3;
constexpr uint32_t RM_VIEW_DIMENSION_VOLUME = 4;
constexpr uint32_t RM_VIEW_DIMENSION_CUBE = 5;

// Bits of viewFlags.
constexpr uint8_t RM_VIEW_FLAG_RAW = 1u << 2;      // raw buffer view
constexpr uint8_t RM_VIEW_FLAG_COUNTER = 1u << 3;  // unordered access with a hidden counter

// Bit of a resource's deviceFlags that the chip device sets when every extent a shader
// sees is two smaller than the resource's.
constexpr uint8_t RM_DEVICE_EXTENT_MARGIN = 1u << 0;

// The header every view begins with.
typedef struct RM_VIEW_EXC {
    uint32_t kind;  // RM_VIEW_RENDER_TARGET ... RM_VIEW_SHADER_RESOURCE
    RM_RESOURCE_EXC *resource;
    uint32_t viewDimension;  // RM_VIEW_DIMENSION_*
    uint32_t firstSubresource;
    uint32_t firstSlice;  // slice entry of that subresource
    uint32_t mipCount;
    uint32_t sliceCount;  // array slices, cubes of a cube view, or depth slices of a volume
    uint32_t firstElement;
    uint32_t elementCount;
    uint8_t viewFlags;  // RM_VIEW_FLAG_*
    Hw_Surf_Format format;
    uint32_t byteOffset;  // written by the view functions
} RM_VIEW_EXC;

// Register-write headers of the target registers that views and the target emitters
// share.
constexpr uint32_t RM_REG_DEPTH_SIZE = 0x3000202c;
constexpr uint32_t RM_REG_DEPTH_ADDRESS = 0x30002030;
constexpr uint32_t RM_REG_STENCIL_SIZE = 0x30002034;
constexpr uint32_t RM_REG_STENCIL_ADDRESS = 0x30002038;
constexpr uint32_t RM_REG_RT_SIZE = 0x30002428;  // of slot 0
constexpr uint32_t RM_REG_RT_ADDRESS = 0x3000242c;
constexpr uint32_t RM_REG_DOWNSAMPLE_FORMAT = 0x30001c24;
constexpr uint32_t RM_REG_DOWNSAMPLE_SIZE = 0x30002478;
constexpr uint32_t RM_REG_DOWNSAMPLE_ADDRESS = 0x3000247c;
// Bit of a format word: the format is sRGB.
constexpr uint32_t RM_FORMAT_SRGB = 1u << 19;

// Words of each view's hardware block.
constexpr uint32_t RM_RT_VIEW_WORDS = 22;
constexpr uint32_t RM_DS_VIEW_WORDS = 32;
constexpr uint32_t RM_SR_VIEW_WORDS = 10;
constexpr uint32_t RM_UA_VIEW_WORDS = 15;
constexpr uint32_t RM_DOWNSAMPLE_VIEW_WORDS = 8;

// Render target: word 0 flags, word 1 the block's dword count, then masked format write
// (2-4), size (5-6) and address (7-8) register writes; words 11-16 on later devices.
typedef struct RM_RENDERTARGET_VIEW_EXC {
    RM_VIEW_EXC header;
    uint32_t words[RM_RT_VIEW_WORDS];
} RM_RENDERTARGET_VIEW_EXC;

// Word indices of the render-target block.
constexpr uint32_t RM_RT_FLAGS = 0;
constexpr uint32_t RM_RT_SIZE = 6;
constexpr uint32_t RM_RT_ADDRESS = 8;

// Depth/stencil: the ZL1 buffer's size and address writes (2-5), the depth (8-10) and
// stencil (11-13) format writes, the depth size and address (14-17), the stencil size and
// address (20-23); words 26-31 on later devices.
typedef struct RM_DEPTHSTENCIL_VIEW_EXC {
    RM_VIEW_EXC header;
    uint32_t words[RM_DS_VIEW_WORDS];
} RM_DEPTHSTENCIL_VIEW_EXC;

constexpr uint32_t RM_DS_ZL1_FIRST = 2;
constexpr uint32_t RM_DS_ZL1_WORDS = 4;
constexpr uint32_t RM_DS_DEPTH_SIZE = 15;
constexpr uint32_t RM_DS_DEPTH_ADDRESS = 17;
constexpr uint32_t RM_DS_STENCIL_SIZE = 21;
constexpr uint32_t RM_DS_STENCIL_ADDRESS = 23;

// Shader resource: the texture descriptor. Words 0 and 1 are the descriptor type and the
// element size; words 2-5 are the 16-byte hardware descriptor (T#) that the state
// manager's descriptor tables carry, its first word the address.
typedef struct RM_SHADERRESOURCE_VIEW_EXC {
    RM_VIEW_EXC header;
    uint32_t words[RM_SR_VIEW_WORDS];
} RM_SHADERRESOURCE_VIEW_EXC;

constexpr uint32_t RM_SR_TSHARP_FIRST = 2;

inline const uint32_t *rmShaderResourceTSharp(const RM_SHADERRESOURCE_VIEW_EXC *pView)
{
    return &pView->words[RM_SR_TSHARP_FIRST];
}

// Unordered access: words 0-1 hold the counter record's address (counter views), then the
// masked format write (2-4), size (5-6) and address (7-8) writes, the element or slice
// count (11-12) and the first-element word (13-14).
typedef struct RM_UNORDEREDACCESS_VIEW_EXC {
    RM_VIEW_EXC header;
    uint32_t words[RM_UA_VIEW_WORDS];
} RM_UNORDEREDACCESS_VIEW_EXC;

// A view with a hidden counter: its counter record and status block follow the block.
typedef struct RM_UNORDEREDACCESS_COUNTER_VIEW_EXC {
    RM_UNORDEREDACCESS_VIEW_EXC view;
    RM_POOL_ENTRY_EXC counter;
    RM_POOL_STATUS_EXC status;
} RM_UNORDEREDACCESS_COUNTER_VIEW_EXC;

// The counter record of a counter view (words 0-1), or null.
inline RM_POOL_ENTRY_EXC *rmUnorderedAccessCounter(const RM_UNORDEREDACCESS_VIEW_EXC *pView)
{
    uint64_t address = pView->words[0] | uint64_t{pView->words[1]} << 32;
    return reinterpret_cast<RM_POOL_ENTRY_EXC *>(static_cast<uintptr_t>(address));
}

// Down-sample target: word 0 the dword count, then the format (1-2), size (3-4) and
// address (5-6) writes.
typedef struct RM_DOWNSAMPLE_VIEW_EXC {
    RM_RESOURCE_EXC *resource;
    uint32_t firstSubresource;
    uint32_t firstSlice;
    Hw_Surf_Format format;
    uint32_t words[RM_DOWNSAMPLE_VIEW_WORDS];
} RM_DOWNSAMPLE_VIEW_EXC;

typedef struct RM_CREATEVIEW_ARG_EXC {
    RM_VIEW_EXC *view;  // the header of the view record to fill
} RM_CREATEVIEW_ARG_EXC;

// Bytes the chip device reserves per view record.
constexpr uint32_t RM_RT_VIEW_SIZE = 152;
constexpr uint32_t RM_DS_VIEW_SIZE = 192;
constexpr uint32_t RM_SR_VIEW_SIZE = 104;
constexpr uint32_t RM_UA_VIEW_SIZE = 128;
constexpr uint32_t RM_UA_COUNTER_VIEW_SIZE = 176;

static_assert(sizeof(RM_RENDERTARGET_VIEW_EXC) <= RM_RT_VIEW_SIZE);
static_assert(sizeof(RM_DEPTHSTENCIL_VIEW_EXC) <= RM_DS_VIEW_SIZE);
static_assert(sizeof(RM_SHADERRESOURCE_VIEW_EXC) <= RM_SR_VIEW_SIZE);
static_assert(sizeof(RM_UNORDEREDACCESS_VIEW_EXC) <= RM_UA_VIEW_SIZE);
static_assert(sizeof(RM_UNORDEREDACCESS_COUNTER_VIEW_EXC) <= RM_UA_COUNTER_VIEW_SIZE);
static_assert(offsetof(RM_RENDERTARGET_VIEW_EXC, header) == 0);

KQG_EXPORT uint32_t rmCalcPrivateRenderTargetViewSize_exc();
KQG_EXPORT uint32_t rmCalcPrivateDepthStencilViewSize_exc();
KQG_EXPORT uint32_t rmCalcPrivateShaderResourceViewSize_exc();
KQG_EXPORT uint32_t rmCalcPrivateUnorderedAccessViewSize_exc(uint32_t withCounter);

// Each clears the view's hardware block and fills it from the header: 0, or 0x80000003
// for a header without resource or whose subresource or slice the resource does not have.
KQG_EXPORT int rmCreateRenderTargetView_exc(DUZ2Server_exc *pServer, RM_CREATEVIEW_ARG_EXC *pArg);
KQG_EXPORT int rmCreateDepthStencilView_exc(DUZ2Server_exc *pServer, RM_CREATEVIEW_ARG_EXC *pArg);
KQG_EXPORT int rmCreateShaderResourceView_exc(DUZ2Server_exc *pServer, RM_CREATEVIEW_ARG_EXC *pArg);
KQG_EXPORT int rmCreateUnorderedAccessView_exc(DUZ2Server_exc *pServer,
                                               RM_CREATEVIEW_ARG_EXC *pArg);
// Fills the down-sample view's words; a view naming no subresource or slice of its
// resource is left untouched.
KQG_EXPORT void rmSetDownSampleView_exc(DUZ2Server_exc *pServer, RM_DOWNSAMPLE_VIEW_EXC *pView);

// How a render target clamps what is written to it: 1 unsigned-normalised, 2
// signed-normalised, 0 no clamp.
KQG_EXPORT uint32_t ClampToRTRange(Hw_Surf_Format format);

// ---------------------------------------------------------------------------------------
// What the views share with the target registers.

// The slice entry of a subresource, or null when the resource has no such subresource or
// slice (or no allocation records).
RM_SLICEINFO_EXC *rmiViewSlice(const RM_RESOURCE_EXC *pResource, uint32_t subresource,
                               uint32_t slice);

// What a depth/stencil view of a resource writes: the depth resource (the resource when
// it is depth/stencil), the stencil resource (the resource when it carries stencil, else
// its separate stencil resource) and the depth resource's ZL1 buffer; null for those
// it has not.
typedef struct RM_DS_TARGETS_EXC {
    RM_RESOURCE_EXC *depth;
    RM_RESOURCE_EXC *stencil;
    RM_RESOURCE_EXC *zl1;
} RM_DS_TARGETS_EXC;

RM_DS_TARGETS_EXC rmiDsTargets(RM_RESOURCE_EXC *pResource);

// The depth field of a depth/stencil format code (DEPTH_STENCIL_FORMAT): 1 for 16-bit
// depth, 2 for 24-bit depth, 0 for 32-bit float depth, -1 for other codes.
int rmiDepthField(uint32_t dsCode);

inline uint32_t rmiDsCode(const RM_RESOURCE_EXC *pResource)
{
    return (pResource->flags.bytes[1] & RM_FLAG1_DS_FORMAT) >> RM_FLAG1_DS_FORMAT_SHIFT;
}

// The layout fields of a format word: bits 0-7 the format, bits 8-10 the tile
// arrangement, bit 11 bit 3 of the tile mode.
inline uint32_t rmiLayoutBits(Hw_Surf_Format format, const RM_SUBRESOURCEINFO_EXC &s)
{
    return (format & 0xff) | (s.tileArrangement & 7u) << 8 |
           (s.tileMode & RM_TILEMODE_SMALL_TALL) << 8;
}

// The size word of a surface: aligned width in bits 0-14, aligned height in bits 15-29.
inline uint32_t rmiSurfaceSize(const RM_SUBRESOURCEINFO_EXC &s)
{
    return (s.alignedWidth & 0x7fff) | (s.alignedHeight & 0x7fff) << 15;
}

// An address word: the allocation's base word plus an offset, low 8 bits cleared.
inline uint32_t rmiAddressWord(const MM_ALLOCATION_EXC &allocation, uint32_t offset)
{
    return (allocation.kernelWord + offset) & ~0xffu;
}
