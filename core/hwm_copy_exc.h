// Hardware manager: the copy engine. Copy and fill requests become copy-engine packets:
// video memory to video memory, host memory to video memory (the bytes travel inside the
// command buffer, or through a temporary allocation when they do not fit), linear byte
// ranges cut into rectangles the engine can do, 2D rectangles, descriptor uploads and
// rectangle fills. The fences and waits around the copies are the callers' business.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/mm_exc.h"
#include "platform/export.h"

struct DUZ2Server_exc;

typedef struct DUZ2_SIZE {
    uint32_t width;
    uint32_t height;
} DUZ2_SIZE;

// Flags of one side of a copy.
constexpr uint8_t HWM_DESC_HOST = 1u << 0;        // the data is in host memory
constexpr uint8_t HWM_DESC_TILED = 1u << 1;
constexpr uint8_t HWM_DESC_POW2_TILED = 1u << 2;  // tiled, sized in powers of two
constexpr uint8_t HWM_DESC_COLOR_KEY = 1u << 4;   // source only: colour-keyed copy

// One side of a copy, or the target of a fill.
typedef struct HWMARG_DESC2D_EXC {
    MM_ALLOCATION_EXC *pAllocation;  // null for a host source
    uint32_t offset;                 // bytes into the allocation
    const void *pHost;               // host sources only
    uint8_t flags;                   // HWM_DESC_*
    uint32_t x;                      // elements
    uint32_t y;                      // rows
    uint32_t bitsPerElement;
    uint32_t width;   // surface width in elements
    uint32_t height;  // surface height in rows
    uint32_t tileWidth;
    uint32_t tileHeight;
    uint32_t colorKey;
} HWMARG_DESC2D_EXC;

static_assert(offsetof(HWMARG_DESC2D_EXC, flags) == 24);
static_assert(offsetof(HWMARG_DESC2D_EXC, x) == 28);
static_assert(sizeof(HWMARG_DESC2D_EXC) == 64);

// The linear form of a copy request: an overlay of the 2D form, offsets and length in
// bits (callers pass bytes x 8).
typedef struct HWMARG_VIDMEMCOPYBUF_EXC {
    MM_ALLOCATION_EXC *pDstAllocation;
    uint8_t reserved0[16];
    uint32_t dstBitOffset;  // in the place of the destination's flags
    uint8_t reserved1[36];
    MM_ALLOCATION_EXC *pSrcAllocation;  // null for host memory
    uint64_t srcHostAddress;            // in the place of the source's offset
    uint8_t reserved2[8];
    uint32_t srcBitOffset;  // in the place of the source's flags
    uint32_t srcInHost;     // bit 0, in the place of the source's x
    uint8_t reserved3[32];
    uint64_t lengthBits;  // in the place of the size, whose height is then zero
} HWMARG_VIDMEMCOPYBUF_EXC;

// Flags of a copy request.
constexpr uint8_t HWM_COPY_2D = 1u << 0;
constexpr uint8_t HWM_COPY_OPTION = 1u << 1;  // carried into the packets' start words

typedef struct HWMARG_VIDMEMCOPY_EXC {
    union {
        struct {
            HWMARG_DESC2D_EXC dst;
            HWMARG_DESC2D_EXC src;
            DUZ2_SIZE size;
        };
        HWMARG_VIDMEMCOPYBUF_EXC buf;  // with HWM_COPY_2D clear
    };
    uint8_t flags;  // HWM_COPY_*
} HWMARG_VIDMEMCOPY_EXC;

static_assert(offsetof(HWMARG_VIDMEMCOPYBUF_EXC, dstBitOffset) == offsetof(HWMARG_DESC2D_EXC, flags));
static_assert(offsetof(HWMARG_VIDMEMCOPYBUF_EXC, pSrcAllocation) == sizeof(HWMARG_DESC2D_EXC));
static_assert(offsetof(HWMARG_VIDMEMCOPYBUF_EXC, srcHostAddress) ==
              sizeof(HWMARG_DESC2D_EXC) + offsetof(HWMARG_DESC2D_EXC, offset));
static_assert(offsetof(HWMARG_VIDMEMCOPYBUF_EXC, srcBitOffset) ==
              sizeof(HWMARG_DESC2D_EXC) + offsetof(HWMARG_DESC2D_EXC, flags));
static_assert(offsetof(HWMARG_VIDMEMCOPYBUF_EXC, srcInHost) ==
              sizeof(HWMARG_DESC2D_EXC) + offsetof(HWMARG_DESC2D_EXC, x));
static_assert(offsetof(HWMARG_VIDMEMCOPYBUF_EXC, lengthBits) == 2 * sizeof(HWMARG_DESC2D_EXC));
static_assert(offsetof(HWMARG_VIDMEMCOPY_EXC, flags) == sizeof(HWMARG_VIDMEMCOPYBUF_EXC));

// The source of a descriptor host copy: `count` runs of data, each carried in equal
// parts. Each data pointer moves past the part it gave (a null pointer gives zeros) and
// each counter grows by 72.
typedef struct HWM_SHARP_SOURCE_EXC {
    const uint8_t **ppData;
    uint32_t *pCounters;
    uint32_t count;
} HWM_SHARP_SOURCE_EXC;

typedef struct HWMARG_VIDMEMCOLORFILL_EXC {
    HWMARG_DESC2D_EXC target;
    DUZ2_SIZE size;
    uint32_t fillValue;
    uint32_t option;  // bit 0
} HWMARG_VIDMEMCOLORFILL_EXC;

// The copies: 0, or 0x80000008 without command space or when a temporary source cannot
// be made. With a null cursor they take command space of their own.
// The command dwords and patch-list entries a linear copy of `bytes` between two
// allocations takes, for callers that hand the copy their own command space.
uint32_t hwmiLinearCopyDwords(uint64_t bytes);
uint32_t hwmiLinearCopyPatches(uint64_t bytes);

KQG_EXPORT int hwmVidMemCopy_exc(DUZ2Server_exc *pServer, HWMARG_VIDMEMCOPY_EXC *pRequest,
                                 uint32_t **ppCursor);
KQG_EXPORT int hwmiVidMemCopy2D_exc(DUZ2Server_exc *pServer, HWMARG_VIDMEMCOPY_EXC *pRequest,
                                    uint32_t **ppCursor);
KQG_EXPORT int hwmiVidMemCopy2DOriginal_exc(DUZ2Server_exc *pServer,
                                            HWMARG_VIDMEMCOPY_EXC *pRequest, uint32_t **ppCursor);
KQG_EXPORT int hwmiVidMemCopyBuf_exc(DUZ2Server_exc *pServer, HWMARG_VIDMEMCOPY_EXC *pRequest,
                                     uint32_t **ppCursor);

// One packet at the cursor, which they advance: 0, or 0x80000003 without a cursor.
KQG_EXPORT int hwmiCEDesc_exc(DUZ2Server_exc *pServer, const HWMARG_DESC2D_EXC *pDst,
                              const HWMARG_DESC2D_EXC *pSrc, const DUZ2_SIZE *pSize,
                              uint32_t **ppCursor, uint32_t option, uint32_t writeMask);
KQG_EXPORT int hwmiCEHost_exc(DUZ2Server_exc *pServer, const HWMARG_DESC2D_EXC *pDst,
                              const HWMARG_DESC2D_EXC *pSrc, const DUZ2_SIZE *pSize,
                              uint32_t **ppCursor, uint32_t option, uint32_t writeMask);
KQG_EXPORT int hwmiCEColorFill_exc(DUZ2Server_exc *pServer, const HWMARG_DESC2D_EXC *pTarget,
                                   const DUZ2_SIZE *pSize, uint32_t **ppCursor, uint32_t option,
                                   uint32_t fillValue, uint32_t writeMask);

// A fill with its trailer: 0, or 0x80000008 without command space.
KQG_EXPORT int hwmiVidMemColorFill_exc(DUZ2Server_exc *pServer, HWMARG_VIDMEMCOLORFILL_EXC *pRequest,
                                       uint32_t **ppCursor);
// Moves the request's host source into a new video allocation (the server's temporary
// source) and points the request at it: 0, or the failure of the allocation or its lock.
KQG_EXPORT int hwmiCreateTempSrcAllocation_exc(DUZ2Server_exc *pServer,
                                               HWMARG_VIDMEMCOPY_EXC *pRequest);

// Descriptor uploads of the linear form (the host copy's source is a
// HWM_SHARP_SOURCE_EXC): 0, or 0x80000003 without a cursor.
KQG_EXPORT int hwmDescSharpCopy_exc(DUZ2Server_exc *pServer, HWMARG_VIDMEMCOPY_EXC *pRequest,
                                    uint32_t **ppCursor);
KQG_EXPORT int hwmHostSharpCopy_exc(DUZ2Server_exc *pServer, HWMARG_VIDMEMCOPY_EXC *pRequest,
                                    uint32_t **ppCursor);
