// The resource manager's record of a GPU surface or buffer, as far as the allocation
// descriptors read it: its request fields, flag bytes, format, subresource table, element
// size and allocation records.
#pragma once

#include <cstddef>
#include <cstdint>

struct MM_ALLOCATION_EXC;
struct RM_FLAGBUF_INFO;

// Sixteen flag bytes; bytes 0-12 are used. Each holds bits of one theme.
typedef struct RM_RESOURCE_FLAGS_EXC {
    uint8_t bytes[16];
} RM_RESOURCE_FLAGS_EXC;

// Flag bits by byte, those the allocation descriptors read.
constexpr uint8_t RM_FLAG0_SLICE_MAJOR = 1u << 2;
constexpr uint8_t RM_FLAG1_ZL1_BUFFER = 1u << 7;
constexpr uint8_t RM_FLAG2_VIDEO_SURFACE = 1u << 0;
constexpr uint8_t RM_FLAG2_SHADOW_KIND = 0xe0;
constexpr uint8_t RM_FLAG3_UNORDERED_ACCESS = 1u << 1;
constexpr uint8_t RM_FLAG4_RENDER_TARGET = 1u << 0;
constexpr uint8_t RM_FLAG4_DEPTH_STENCIL = 1u << 1;
constexpr uint8_t RM_FLAG4_STENCIL = 1u << 2;
constexpr uint8_t RM_FLAG4_TEXTURE = 1u << 3;
constexpr uint8_t RM_FLAG4_STREAM_OUTPUT = 1u << 4;
constexpr uint8_t RM_FLAG4_VERTEX_BUFFER = 1u << 5;
constexpr uint8_t RM_FLAG4_INDEX_BUFFER = 1u << 6;
constexpr uint8_t RM_FLAG4_OTHER_BUFFER = 1u << 7;
constexpr uint8_t RM_FLAG5_PRIMARY = 1u << 1;
constexpr uint8_t RM_FLAG5_DIRECT_FLIP = 1u << 2;
constexpr uint8_t RM_FLAG5_DECODE_TARGET = 1u << 4;
constexpr uint8_t RM_FLAG5_OVERLAY = 1u << 7;
constexpr uint8_t RM_FLAG8_NO_SPECIAL_LAYOUT = 1u << 3;
constexpr uint8_t RM_FLAG8_DYNAMIC = 1u << 2;
constexpr uint8_t RM_FLAG9_SOFTWARE = 1u << 1;
constexpr uint8_t RM_FLAG9_SHARED = 1u << 2;
constexpr uint8_t RM_FLAG9_FORCED_POOL = 1u << 6;
constexpr uint8_t RM_FLAG12_RESERVED_TYPE = 1u << 0;
constexpr uint8_t RM_FLAG12_CPU_OPTIMISED = 1u << 3;

typedef struct RM_SLICEINFO_EXC RM_SLICEINFO_EXC;

typedef struct RM_SUBRESOURCEINFO_EXC {
    uint32_t width;
    uint32_t height;
    uint32_t sliceCount;
    uint32_t mipLevel;
    uint32_t rowBytes;
    uint32_t pitch;
    uint32_t sliceSize;
    uint32_t blockSize;
    uint32_t tileMode;
    uint8_t tileArrangement;
    uint32_t alignedWidth;
    uint32_t alignedHeight;
    RM_SLICEINFO_EXC *slices;
    uint16_t flags;
    uint32_t shadowLocks;
} RM_SUBRESOURCEINFO_EXC;

typedef struct RM_RESOURCE_EXC {
    void *owner;  // the chip device's resource record, the owner of the kernel allocations
    uint32_t pool;
    uint32_t dimension;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    uint32_t stride;
    uint32_t mipLevels;
    uint32_t arraySize;
    uint32_t subresourceCount;
    uint8_t deviceFlags;
    uint32_t sampleCount;
    uint32_t sampleQuality;
    // Bytes 56-99 travel into every allocation descriptor of the resource as they are.
    uint32_t requestWord0;
    uint32_t vidPnSourceId;
    uint32_t requestedWidth;
    uint32_t requestedHeight;
    uint32_t requestedFormat;
    uint32_t refreshRate[2];
    uint32_t requestWord1;
    uint32_t rotation;
    uint32_t requestWords2[2];
    uint32_t flagBufSlotCount;
    RM_RESOURCE_FLAGS_EXC flags;
    uint32_t format;
    RM_SUBRESOURCEINFO_EXC *subresources;
    uint32_t bitsPerElement;
    uint32_t msaaMode;
    MM_ALLOCATION_EXC *allocations;
    uint32_t allocationCount;
    RM_FLAGBUF_INFO *flagBufInfo;  // null without a flag buffer
} RM_RESOURCE_EXC;

constexpr size_t RM_DESCRIPTOR_WORDS_OFFSET = 56;
constexpr size_t RM_DESCRIPTOR_WORDS_SIZE = 44;
static_assert(offsetof(RM_RESOURCE_EXC, requestWord0) == RM_DESCRIPTOR_WORDS_OFFSET);
static_assert(offsetof(RM_RESOURCE_EXC, flagBufSlotCount) ==
              RM_DESCRIPTOR_WORDS_OFFSET + RM_DESCRIPTOR_WORDS_SIZE);

inline bool rmFlag(const RM_RESOURCE_EXC *pResource, unsigned byte, uint8_t bits)
{
    return (pResource->flags.bytes[byte] & bits) != 0;
}
