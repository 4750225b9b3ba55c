// The resource manager's record of a GPU surface or buffer and the records it owns: the
// subresource table with its slice entries, the flag-buffer state, the companions of
// depth/stencil and multisampled resources, and the requests that size and create it.
// A resource and everything it owns with a fixed count live in one private record that
// the chip device allocates after sizing it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/hwm_caps_exc.h"
#include "core/mm_exc.h"
#include "core/rm_utility_exc.h"

struct HWM_ALLOCPOOL_EXC;
struct HWM_SYNC_RESOURCE_EXC;
struct RM_RESOURCE_EXC;

// Sixteen flag bytes; bytes 0-12 are used. Each holds bits of one theme.
typedef struct RM_RESOURCE_FLAGS_EXC {
    uint8_t bytes[16];
} RM_RESOURCE_FLAGS_EXC;

// Flag bits by byte.
constexpr uint8_t RM_FLAG0_AUTOGEN_MIPS = 1u << 0;
constexpr uint8_t RM_FLAG0_MULTISAMPLED = 1u << 1;
constexpr uint8_t RM_FLAG0_SLICE_MAJOR = 1u << 2;
constexpr uint8_t RM_FLAG0_TILED = 1u << 3;
constexpr uint8_t RM_FLAG0_WRAPPED = 1u << 4;  // its kernel allocations exist already
constexpr uint8_t RM_FLAG0_PRE_ALLOCATED = 1u << 5;  // in caller memory
constexpr uint8_t RM_FLAG0_BLOCK_COMPRESSED = 1u << 6;  // 4x4 blocks
constexpr uint8_t RM_FLAG0_TWO_PIXEL_PACKED = 1u << 7;  // widths rounded up to even
constexpr uint8_t RM_FLAG1_VIDEO_FORMAT = 1u << 0;      // formats 99, 112, 120
constexpr uint8_t RM_FLAG1_WIDE = 1u << 1;              // 96-bit elements
constexpr uint8_t RM_FLAG1_SRGB = 1u << 2;
constexpr uint8_t RM_FLAG1_DS_FORMAT_SHIFT = 3;         // bits 3-6: DEPTH_STENCIL_FORMAT
constexpr uint8_t RM_FLAG1_DS_FORMAT = 0x78;
constexpr uint8_t RM_FLAG1_ZL1_BUFFER = 1u << 7;        // hierarchical-depth buffer
constexpr uint8_t RM_FLAG2_VIDEO_SURFACE = 1u << 0;
constexpr uint8_t RM_FLAG2_TYPELESS = 1u << 1;
constexpr uint8_t RM_FLAG2_SNORM = 1u << 2;
constexpr uint8_t RM_FLAG2_UNORM = 1u << 3;
constexpr uint8_t RM_FLAG2_3D_TILING = 1u << 4;
constexpr uint8_t RM_FLAG2_SHADOW_KIND_SHIFT = 5;       // bits 5-7: 0 none, 1-4
constexpr uint8_t RM_FLAG2_SHADOW_KIND = 0xe0;
constexpr uint8_t RM_FLAG3_DEPTH_AS_DS = 1u << 0;       // depth format 19 or 20 as depth/stencil
constexpr uint8_t RM_FLAG3_UNORDERED_ACCESS = 1u << 1;
constexpr uint8_t RM_FLAG3_STRUCTURED = 1u << 2;
constexpr uint8_t RM_FLAG3_TARGET_KIND_SHIFT = 3;       // bits 3-4
constexpr uint8_t RM_FLAG3_TARGET_KIND = 0x18;
constexpr uint8_t RM_FLAG4_RENDER_TARGET = 1u << 0;
constexpr uint8_t RM_FLAG4_DEPTH_STENCIL = 1u << 1;
constexpr uint8_t RM_FLAG4_STENCIL_FORMAT = 1u << 2;    // the format carries stencil
constexpr uint8_t RM_FLAG4_TEXTURE = 1u << 3;           // shader resource
constexpr uint8_t RM_FLAG4_STREAM_OUTPUT = 1u << 4;
constexpr uint8_t RM_FLAG4_VERTEX_BUFFER = 1u << 5;
constexpr uint8_t RM_FLAG4_INDEX_BUFFER = 1u << 6;
constexpr uint8_t RM_FLAG4_OTHER_BUFFER = 1u << 7;
constexpr uint8_t RM_FLAG5_PRIMARY = 1u << 1;
constexpr uint8_t RM_FLAG5_DIRECT_FLIP = 1u << 2;       // compared by the direct-flip test
constexpr uint8_t RM_FLAG5_ALLOCATION_PER_SUBRESOURCE = 1u << 3;
constexpr uint8_t RM_FLAG5_DECODE_TARGET = 1u << 4;
constexpr uint8_t RM_FLAG5_DECODE_BUFFER = 1u << 5;     // decode compressed buffer
constexpr uint8_t RM_FLAG5_VIDEO_PROCESS_TARGET = 1u << 6;
constexpr uint8_t RM_FLAG5_OVERLAY = 1u << 7;
// The kinds whose every subresource has a kernel allocation of its own: asked for, or as
// decode targets (one per picture) and overlays have it.
constexpr uint8_t RM_FLAG5_OWN_ALLOCATIONS =
    RM_FLAG5_ALLOCATION_PER_SUBRESOURCE | RM_FLAG5_DECODE_TARGET | RM_FLAG5_OVERLAY;
constexpr uint8_t RM_FLAG6_CAPTURE_BUFFER = 1u << 0;
constexpr uint8_t RM_FLAG8_DYNAMIC = 1u << 2;
constexpr uint8_t RM_FLAG8_NO_SPECIAL_LAYOUT = 1u << 3; // neither slice-major nor 3D-tiled
constexpr uint8_t RM_FLAG8_REBIND = 1u << 6;            // the last lock moved the allocation
constexpr uint8_t RM_FLAG8_GPU_USE = 1u << 7;
constexpr uint8_t RM_FLAG9_DIRECT_LOCK = 1u << 0;       // direct CPU lock allowed
constexpr uint8_t RM_FLAG9_SOFTWARE_PROCESSING = 1u << 1;
constexpr uint8_t RM_FLAG9_SHARED = 1u << 2;
constexpr uint8_t RM_FLAG9_DISPLAYABLE_RGB = 1u << 3;
constexpr uint8_t RM_FLAG9_DIRTY = 1u << 5;             // some subresource was marked dirty
constexpr uint8_t RM_FLAG9_FORCED_POOL = 1u << 6;
constexpr uint8_t RM_FLAG10_PRIMARY_8BPP = 1u << 1;
constexpr uint8_t RM_FLAG10_SAME_ARRANGEMENT = 1u << 2;
constexpr uint8_t RM_FLAG10_RESERVED_REGION = RM_FLAG10_PRIMARY_8BPP | RM_FLAG10_SAME_ARRANGEMENT;
constexpr uint8_t RM_FLAG10_CACHED = 1u << 3;           // and no render-target flag buffer
constexpr uint8_t RM_FLAG10_SECOND_DESCRIPTOR_BIT = 1u << 4;
constexpr uint8_t RM_FLAG10_NO_FLAG_BUFFER = 1u << 7;
constexpr uint8_t RM_FLAG12_RESERVED_TYPE = 1u << 0;
constexpr uint8_t RM_FLAG12_NO_SLICE_MAJOR = 1u << 2;
constexpr uint8_t RM_FLAG12_CPU_OPTIMISED = 1u << 3;    // non-local placement
constexpr uint8_t RM_FLAG12_LOCAL_VIDEO = 1u << 4;      // keeps a video surface local

// Slice status bits.
constexpr uint8_t RM_SLICE_CLEARED = 1u << 0;  // cleared state, flag buffer in use
constexpr uint8_t RM_SLICE_COMPRESSED = 1u << 1;
constexpr uint8_t RM_SLICE_PACKING_SHIFT = 2;  // bits 2-3: packing code
constexpr uint8_t RM_SLICE_PACKING = 0x0c;

typedef struct RM_SLICEINFO_EXC {
    uint32_t index;       // array slice, or depth slice of a volume
    uint32_t offset;      // bytes into the allocation
    uint64_t hostAddress;  // pre-allocated resources only
    Hw_Surf_Format sliceFormat;  // the format its cleared state belongs to; 0 the view's
    uint32_t wholeClearValue[4];  // of the last whole-view clear
    uint32_t clearValue[4];       // the flag buffer's uniform clear value
    uint8_t status;               // RM_SLICE_*
} RM_SLICEINFO_EXC;

// Subresource flag bits.
constexpr uint16_t RM_SUB_FLAG_BUFFER_USE = 1u << 0;
constexpr uint16_t RM_SUB_COMPRESSIBLE = 1u << 1;
constexpr uint16_t RM_SUB_SMALLER_THAN_TILE = 1u << 3;
constexpr uint16_t RM_SUB_MULTISAMPLED = 0x30;  // bits 4 and 5
constexpr uint16_t RM_SUB_PLANE_SHIFT = 6;      // bits 6-9: allocation or plane index
constexpr uint16_t RM_SUB_PLANE = 0x3c0;
constexpr uint16_t RM_SUB_ZL1_OVERWRITTEN = 1u << 10;
constexpr uint16_t RM_SUB_DIRTY_SHIFT = 11;     // bits 11-12
constexpr uint16_t RM_SUB_DIRTY = 0x1800;

// Bits of the low byte of tileMode for a subresource smaller than one tile.
constexpr uint32_t RM_TILEMODE_SMALL_LOG2 = 0x7;  // log2 of the smaller aligned side
constexpr uint32_t RM_TILEMODE_SMALL_TALL = 0x8;  // aligned width at most aligned height

typedef struct RM_SUBRESOURCEINFO_EXC {
    uint32_t width;   // elements; blocks when block-compressed
    uint32_t height;
    uint32_t sliceCount;
    uint32_t mipLevel;
    uint32_t rowBytes;
    uint32_t pitch;
    uint32_t sliceSize;
    uint32_t blockSize;  // 3D tiling
    uint32_t tileMode;   // tiles per row, or RM_TILEMODE_SMALL_* bits
    uint8_t tileArrangement;
    uint32_t alignedWidth;
    uint32_t alignedHeight;
    RM_SLICEINFO_EXC *slices;
    uint16_t flags;  // RM_SUB_*
    uint32_t shadowLocks;  // open CPU locks that went through the shadow
} RM_SUBRESOURCEINFO_EXC;

// A flag buffer's memory and its table: per subresource (array slice x mipLevels + mip)
// where its flags start and how many there are per slice, in 64-byte units of resource
// data.
typedef struct RM_FLAGTABLE_ENTRY_EXC {
    uint32_t offset;
    uint32_t unitsPerSlice;
} RM_FLAGTABLE_ENTRY_EXC;

typedef struct RM_FLAGBUF_EXC {
    MM_ALLOCATION_EXC allocation;  // driver id 73
    RM_FLAGTABLE_ENTRY_EXC *table;
    // The two 64-bit templates a memory range is programmed from; zero until the flag
    // buffer's set-up fills them.
    uint64_t rangeTemplates[2];
} RM_FLAGBUF_EXC;

// A slot's server word while no server holds the slot. The memory ranges' lookup of a
// server's slot takes a slot still RM_FLAGBUF_SLOT_NEW, and falls back to slot 0 when
// every slot is RM_FLAGBUF_SLOT_FREE.
enum RM_FLAGBUF_SLOT_STATE : int32_t {
    RM_FLAGBUF_SLOT_NEW = -2,   // set at creation
    RM_FLAGBUF_SLOT_FREE = -1,  // set by an unshare
};
// A range-table entry without a memory range.
constexpr uint32_t RM_FLAGBUF_NO_RANGE = 0xffff;

// The resource's flag-buffer state.
typedef struct RM_FLAGBUF_INFO {
    RM_FLAGBUF_EXC *flagBuf;
    uint32_t flagBufSize;  // bytes of resource data covered
    uint32_t slotCount;
    uint32_t groupsPerSlot;
    uint16_t descriptor;
    int32_t *slotServers;  // per slot: RM_FLAGBUF_SLOT_* or the id of the server using it
    uint32_t resolveCount;  // resolves in flight
    uint32_t weight;
    uint32_t *rangeTable;  // slotCount x groupsPerSlot memory-range indices
} RM_FLAGBUF_INFO;

// Companions: of a multisampled resource, its resolve resource; of a depth/stencil
// resource, its hierarchical-depth (ZL1) buffer and separate stencil resource.
typedef struct RM_RESOLVE_HEADER_EXC {
    void *hostBuffer;  // freed at destruction
    RM_RESOURCE_EXC *resource;
    uint32_t word;
} RM_RESOLVE_HEADER_EXC;

typedef struct RM_DEPTH_COMPANIONS_EXC {
    RM_RESOURCE_EXC *zl1;
    RM_RESOURCE_EXC *stencil;
} RM_DEPTH_COMPANIONS_EXC;

// A small resource's entry in the server's resource pool.
typedef struct RM_POOL_STATUS_EXC {
    uint64_t value;
    uint32_t state;
} RM_POOL_STATUS_EXC;

typedef struct RM_POOL_ENTRY_EXC {
    uint32_t poolIndex;
    uint32_t entry;
    MM_ALLOCATION_EXC *allocation;
    uint32_t offset;
    RM_POOL_STATUS_EXC *status;
} RM_POOL_ENTRY_EXC;

// The chip device's video record of one subresource (one picture of a video surface).
// The resource manager allocates the records of a video surface zero-filled, and at
// destruction destroys and frees the resources they hold; the rest is the chip device's
// and its sub-devices'.
constexpr uint32_t RM_VIDEO_RECORD_RESOURCES = 24;
// Bits of the two status bytes.
constexpr uint8_t RM_VIDEO_NOT_DECODED = 1u << 5;   // status0: a picture the decoder skipped
constexpr uint8_t RM_VIDEO_SKIP_DISPLAY = 1u << 3;  // status1: a flip to it shows nothing
constexpr uint8_t RM_VIDEO_SCANOUT_READY = 1u << 4;  // status1: may be scanned out unscaled
typedef struct RM_VIDEO_RECORD_EXC {
    uint8_t status0;  // RM_VIDEO_NOT_DECODED
    uint8_t status1;  // RM_VIDEO_SKIP_DISPLAY, RM_VIDEO_SCANOUT_READY; bits 6 and 7
    uint8_t reserved[2];
    uint32_t rangeMapping;  // the VC-1 range-mapping value of the picture
    uint32_t vcpFence;      // the VCP fence count after the VCP kick-off that wrote it
    uint32_t cnmFence;      // the CnM fence count after the CnM kick-off that wrote it
    uint8_t savedBytes[4];  // what the vector-cut state file saves and restores
    uint32_t decodeCookie;  // carried into VCP kick-off records
    uint32_t cnmDecoded;    // 1 once a CnM kick-off wrote the picture
    uint32_t lastVppFence;  // the VPP fence value after the last blit that read it, + 1
    // The device that holds the picture (a decode device's render target); a record with
    // an owner is in use.
    void *ownerDevice;
    RM_RESOURCE_EXC *resource;
    uint32_t poolFlag;  // 1 while the further resources are held
    RM_RESOURCE_EXC *resources[RM_VIDEO_RECORD_RESOURCES];
    // Meaningful in the first record of a resource only.
    void *videoProcessDevice;  // the attached video-process device
    RM_RESOURCE_EXC *auxiliarySurface;
    int32_t targetRect[4];     // left, top, right, bottom
    uint32_t stereo;
    uint32_t stereoMode;  // the stereo flag bits 0x01, 0x40 and 0x80
    RM_RESOURCE_EXC *stereoCompanion;
} RM_VIDEO_RECORD_EXC;

static_assert(offsetof(RM_VIDEO_RECORD_EXC, savedBytes) == 16);

// Bit of deviceFlags that the resource manager owns; the others are the chip device's.
constexpr uint8_t RM_DEVICE_HAS_ALPHA = 1u << 1;

typedef struct RM_RESOURCE_EXC {
    void *owner;  // the chip device's resource record, owner of the kernel allocations
    uint32_t pool;  // MM_POOL_*
    _RESOURCE_DIMENSION dimension;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    uint32_t stride;  // element stride of a structured buffer
    uint32_t mipLevels;
    uint32_t arraySize;
    uint32_t subresourceCount;  // mipLevels x arraySize; index = array slice x mipLevels + mip
    uint8_t deviceFlags;        // RM_DEVICE_HAS_ALPHA
    uint32_t sampleCount;
    uint32_t sampleQuality;
    // Bytes 56-99 travel into every allocation descriptor of the resource as they are.
    uint32_t requestWord0;
    uint32_t vidPnSourceId;
    uint32_t requestedWidth;
    uint32_t requestedHeight;
    Hw_Surf_Format requestedFormat;
    uint32_t refreshRate[2];  // numerator, denominator
    uint32_t requestWord1;
    uint32_t rotation;
    uint32_t requestWords2[2];
    uint32_t flagBufSlotCount;
    RM_RESOURCE_FLAGS_EXC flags;
    Hw_Surf_Format format;  // the format actually used
    RM_SUBRESOURCEINFO_EXC *subresources;
    uint32_t bitsPerElement;  // per 4x4 block when block-compressed
    // Pipeline binding and cache use; zero at creation.
    uint32_t cacheUse[2];
    uint32_t vsSrBind[4];
    uint32_t psSrBind[4];
    uint32_t fbBind;
    uint32_t vsXBind;
    uint32_t gsSrBind[4];
    uint32_t gsXBind;
    uint32_t psXBind;
    uint32_t outBind;
    uint32_t hsSrBind[4];
    uint32_t hsXBind;
    uint32_t dsSrBind[4];
    uint32_t dsXBind;
    uint32_t csSrBind[4];
    uint32_t csXBind;
    uint32_t csUavBind;
    HW_MSAA_MODE msaaMode;
    MM_ALLOCATION_EXC *allocations;
    uint32_t allocationCount;
    RM_FLAGBUF_INFO *flagBufInfo;  // null without a flag buffer
    RM_RESOLVE_HEADER_EXC *resolveCompanion;
    RM_RESOURCE_EXC **companionSlot;  // set exactly for render targets
    RM_DEPTH_COMPANIONS_EXC *depthCompanions;
    RM_POOL_ENTRY_EXC *poolEntry;
    RM_VIDEO_RECORD_EXC *videoInfo;  // one per subresource of a video surface, or null
    HWM_SYNC_RESOURCE_EXC *sync;
    uint32_t privateSize;
    RM_RESOURCE_EXC *shadow;  // owned, made on demand
    RM_RESOURCE_EXC *master;  // of a companion
    uint32_t lockCount;
} RM_RESOURCE_EXC;

constexpr size_t RM_DESCRIPTOR_WORDS_OFFSET = 56;
constexpr size_t RM_DESCRIPTOR_WORDS_SIZE = 44;
static_assert(offsetof(RM_RESOURCE_EXC, requestWord0) == RM_DESCRIPTOR_WORDS_OFFSET);
static_assert(offsetof(RM_RESOURCE_EXC, flagBufSlotCount) ==
              RM_DESCRIPTOR_WORDS_OFFSET + RM_DESCRIPTOR_WORDS_SIZE);

// The driver's private data of a resource's allocation request. For a shared resource it
// is a wire format between the devices that open the resource: the resource's first bytes,
// through `format`, as they are, except `owner`, which only means something in the
// creating process and travels as 0 (whoever opens the resource fills in its own).
constexpr size_t RM_SHARED_RESOURCE_BYTES =
    offsetof(RM_RESOURCE_EXC, format) + sizeof(Hw_Surf_Format);
constexpr uint32_t RM_PRIVATE_DATA_SIZE = 8;          // magic and zero word only
constexpr uint32_t RM_SHARED_PRIVATE_DATA_SIZE = 152;  // with the resource bytes
typedef struct RM_PRIVATE_DRIVER_DATA_EXC {
    uint32_t magic;  // MM_PRIVATE_DATA_MAGIC
    uint32_t zero;
    uint8_t resource[RM_SHARED_RESOURCE_BYTES];
    uint8_t reserved[RM_SHARED_PRIVATE_DATA_SIZE - RM_PRIVATE_DATA_SIZE - RM_SHARED_RESOURCE_BYTES];
} RM_PRIVATE_DRIVER_DATA_EXC;

static_assert(RM_SHARED_RESOURCE_BYTES == 124);
static_assert(sizeof(RM_PRIVATE_DRIVER_DATA_EXC) == RM_SHARED_PRIVATE_DATA_SIZE);

// The most kernel allocations one resource and its companions can have.
constexpr uint32_t RM_MAX_ALLOCATIONS = 51;

// A size request.
typedef struct RMARG_CALC_EXC {
    RM_RESOURCE_FLAGS_EXC flags;
    uint32_t count;  // subresources
    uint32_t depth;
    _RESOURCE_DIMENSION dimension;
    Hw_Surf_Format format;
} RMARG_CALC_EXC;

// One subresource of a pre-allocated resource in caller memory.
typedef struct RM_SURFACE_EXC {
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    uint64_t address;
    uint32_t pitch;
    uint32_t slicePitch;
} RM_SURFACE_EXC;

// An existing kernel allocation that a wrapped resource names: its handle and the
// kernel's allocation information (words 0, 4 and 5, the size, are read).
typedef struct RM_EXISTING_ALLOCATION_EXC {
    uint32_t hAllocation;
    const uint32_t *pInfo;
} RM_EXISTING_ALLOCATION_EXC;

typedef struct RMARG_CREATERESOURCE_EXC {
    RM_RESOURCE_EXC *resource;  // the record to create; the shadow for a shadow request
    union {
        const RM_SURFACE_EXC *surfaces;  // pre-allocated: one per subresource
        RM_RESOURCE_EXC *master;         // shadow
        uintptr_t allocationCount;       // wrapped: how many existing allocations
    } source;
    union {
        const RM_EXISTING_ALLOCATION_EXC *allocations;  // wrapped
        uintptr_t subresource;                          // shadow: the one to synchronise
    } existing;
    uint32_t shadowKind;  // 1-4
    uint32_t options;     // bit 0: a copied-layout shadow keeps the master's pitch
    uint32_t slotCount;
} RMARG_CREATERESOURCE_EXC;

inline bool rmFlag(const RM_RESOURCE_EXC *pResource, unsigned byte, uint8_t bits)
{
    return (pResource->flags.bytes[byte] & bits) != 0;
}

// The index of the allocation record that holds a subresource. A subresource with an
// allocation of its own is held by the record of its own index: its plane bits say so
// only up to 15, and a decode target has up to 32 pictures.
inline uint32_t rmSubresourceAllocationIndex(const RM_RESOURCE_EXC *pResource,
                                             uint32_t subresource)
{
    if (rmFlag(pResource, 5, RM_FLAG5_OWN_ALLOCATIONS) && subresource < pResource->allocationCount)
        return subresource;
    return (pResource->subresources[subresource].flags & RM_SUB_PLANE) >> RM_SUB_PLANE_SHIFT;
}

// The allocation record that holds a subresource, or null.
inline MM_ALLOCATION_EXC *rmSubresourceAllocation(const RM_RESOURCE_EXC *pResource,
                                                  uint32_t subresource)
{
    const uint32_t index = rmSubresourceAllocationIndex(pResource, subresource);
    return index < pResource->allocationCount ? &pResource->allocations[index] : nullptr;
}

// The resolve resource of a multisampled resource, or null.
inline RM_RESOURCE_EXC *rmResolveResource(const RM_RESOURCE_EXC *pResource)
{
    return pResource->resolveCompanion ? pResource->resolveCompanion->resource : nullptr;
}

// The separate stencil resource of a depth/stencil resource, or null.
inline RM_RESOURCE_EXC *rmSeparateStencil(const RM_RESOURCE_EXC *pResource)
{
    return rmFlag(pResource, 4, RM_FLAG4_DEPTH_STENCIL) && pResource->depthCompanions
               ? pResource->depthCompanions->stencil
               : nullptr;
}
// Takes an entry for the driver id from a pool of the server (none without the pool or
// when it has no free entry) and zeroes its first word; the entry's status block gets
// value 0 and the state in any case.
void rmiTakePoolEntry(DUZ2Server_exc *pServer, HWM_ALLOCPOOL_EXC *pPool, MM_DRIVERID_EXC driverId,
                      uint32_t state, RM_POOL_ENTRY_EXC *pEntry);

// Hands out the pieces of a private record one after the other, each at its natural
// alignment; without a record it only counts the bytes.
class RmiCarver {
public:
    explicit RmiCarver(void *pRecord) : base_(static_cast<unsigned char *>(pRecord)) {}

    template <typename T>
    T *take(uint64_t count = 1)
    {
        end_ = (end_ + alignof(T) - 1) / alignof(T) * alignof(T);
        T *piece = base_ ? reinterpret_cast<T *>(base_ + end_) : nullptr;
        end_ += sizeof(T) * count;
        return piece;
    }
    uint64_t end() const { return end_; }

private:
    unsigned char *base_;
    uint64_t end_ = 0;
};

// Takes the kernel's answer of an allocation entry into its record: handle, size, words
// and placement bits, and the entry's per-allocation value as the record's fence value.
void rmiTakeAllocation(const DUZ2Server_exc *pServer, MM_ALLOCATION_EXC *pRecord,
                       const MMARG_ALLOC_ENTRY &entry);
// A companion starts as a copy of its master's request fields (everything before the
// subresource table) and names its master.
void rmiStartCompanion(RM_RESOURCE_EXC *pCompanion, RM_RESOURCE_EXC *pMaster);
// The same for a hierarchical-depth (ZL1) buffer, which then takes the ZL1 format and
// flags: neither tiled nor depth/stencil.
void rmiStartZl1Companion(RM_RESOURCE_EXC *pZl1, RM_RESOURCE_EXC *pMaster);

// Fills the private data of the resource's allocation request: the bytes to hand over,
// RM_SHARED_PRIVATE_DATA_SIZE for a shared resource, else RM_PRIVATE_DATA_SIZE.
uint32_t rmiFillPrivateDriverData(const RM_RESOURCE_EXC *pResource,
                                  RM_PRIVATE_DRIVER_DATA_EXC *pData);

// ---------------------------------------------------------------------------------------
// Creation. The caller sizes the private record, allocates it zero-filled, fills the
// request fields (owner, pool, dimension, sizes, mipLevels, arraySize, subresourceCount,
// the sample fields, the flag record and format) and creates the resource. A creation
// that fails leaves what it made for rmDestroyResource_exc.

// Bytes of the private record of a request; 0 when they do not fit 32 bits.
KQG_EXPORT uint32_t rmCalcPrivateResourceSize_exc(DUZ2Server_exc *pServer,
                                                  const RMARG_CALC_EXC *pArg);
// 0; 0x80000003 for a request that cannot be laid out (a zero size or element size, a
// subresource count other than mipLevels x arraySize, a volume array, more than
// RM_MAX_ALLOCATIONS allocations, a pre-allocated resource without surfaces, a wrapped
// one without owner or a shadow without master); 0x80000002 out of memory or a size
// beyond 32 bits; else the status of the kernel, the pool or the flag-buffer step that
// failed.
KQG_EXPORT int rmCreateResource_exc(DUZ2Server_exc *pServer, RMARG_CREATERESOURCE_EXC *pArg);

// The steps of creation.
KQG_EXPORT int rmiSetupResourceStructure_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource);
KQG_EXPORT int rmiCreatePreAllocatedResource_exc(DUZ2Server_exc *pServer,
                                                 RMARG_CREATERESOURCE_EXC *pArg);
KQG_EXPORT int rmiCreateShadowResourceByCopyLayout_exc(DUZ2Server_exc *pServer,
                                                       RMARG_CREATERESOURCE_EXC *pArg);
KQG_EXPORT int rmiCreateResource_exc(DUZ2Server_exc *pServer, RMARG_CREATERESOURCE_EXC *pArg);
// Information, subresources and layout of one resource, and its allocation descriptor.
KQG_EXPORT int rmiCreateResourceInternal_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                             MM_ALLOCATION_DESC_EXC *pDescriptor);
// The flag bits, bits per element, MSAA mode and driver id a resource's format and flags
// give: 0, or 0x80000003 for a format without bits.
KQG_EXPORT int rmiUpdateResourceInfo_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource);
// The sizes and slices of every subresource, then the pitch step's status.
KQG_EXPORT int rmiUpdateSubResourceInfo_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource);
// Fills the flag-buffer state after allocation: 0, or 0x80000002 when the slot tables
// cannot be allocated.
KQG_EXPORT int rmiSetFlagBufInfo_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource);
KQG_EXPORT uint32_t rmiSetFlagBufWeight_exc(DUZ2Server_exc *pServer,
                                            const RM_RESOURCE_EXC *pResource);
// The flag table and the flag buffer's allocation descriptor: 0, or 0x80000002 for a
// flag buffer beyond 32 bits.
KQG_EXPORT int rmiCreateFlagBuf_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                    MM_ALLOCATION_DESC_EXC *pDescriptor);

// ---------------------------------------------------------------------------------------
// Destruction, shadows, sharing and usage

// Releases everything the resource holds, also after a creation that failed halfway;
// the private record stays the caller's. The status of the last release.
KQG_EXPORT int rmDestroyResource_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource);
// The shadow of the request's master (made on the first request, of the request's shadow
// kind) in the request's resource; with `synchronise`, the master's subresource named by
// the request is copied into it. 0, or the status of the creation or the copy.
KQG_EXPORT int rmGetShadowResource_exc(DUZ2Server_exc *pServer, RMARG_CREATERESOURCE_EXC *pArg,
                                       uint32_t synchronise);
// 1 when unsubmitted commands reference an allocation of the resource, else 0.
KQG_EXPORT uint32_t rmIsResourceInUse_exc(DUZ2Server_exc *pServer,
                                          const RM_RESOURCE_EXC *pResource);
// Give this server a slot of the flag-buffer range tables of the resource and its
// separate stencil resource, or take it back: 0, or 0x80000008 when the tables cannot grow.
KQG_EXPORT int rmShareResource_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource);
KQG_EXPORT int rmUnshareResource_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource);
// Clears the first `width` bytes of a vertex buffer's subresource through a write-only
// lock: 0, the lock's failure, or the unlock's status. Other resources are left as they
// are (0).
KQG_EXPORT int rmInitResource_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                  uint32_t subresource);
// Sets the dirty status of the same mip level in `count` array slices from `first` on.
KQG_EXPORT void rmUpdateSubresourceDirtyStatus_exc(DUZ2Server_exc *pServer,
                                                   RM_RESOURCE_EXC *pResource, uint32_t first,
                                                   uint32_t count, uint32_t status);
// Chooses local or non-local video memory for an NV12 video resource by its use.
KQG_EXPORT void rmUpdateResourceUsage(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource);
