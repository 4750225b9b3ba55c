/*
 * Builds, shares and takes down resource records. A record is one block: arrange() runs first
 * without memory to size it, then again to point the tables, companions and flag buffers at their
 * places in it. rmCreateResource_exc checks the request, lays out the block and takes one of three
 * roads: caller memory, a layout copied from a master, or kernel allocations described in a
 * working store and requested together. A step that fails leaves what it obtained in the record,
 * so the caller still runs rmDestroyResource_exc, which empties the record but does not free the
 * block.
 */
#include "core/rm_resource_exc.h"

#include <algorithm>
#include <cstring>

#include "core/Server_exc.h"
#include "core/hwm_counter_exc.h"
#include "core/hwm_exc.h"
#include "core/rm_blt_exc.h"
#include "core/rm_clear_exc.h"
#include "core/rm_lock_exc.h"
#include "core/rm_state_exc.h"
#include "core/rm_view_exc.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/cm_icd_common.h"
#include "platform/mm_icd_common.h"

namespace {

// As int these codes are negative, so they are caught by callers that test for nonzero and by
// those that test for less than zero, as is done with the kernel's status values.
constexpr int kOutOfMemory = static_cast<int>(0x80000002);
constexpr int kInvalidArgument = static_cast<int>(0x80000003);
constexpr int kFailure = static_cast<int>(0x80000008);

// Device kinds with rules of their own.
constexpr uint32_t kDeviceKindWithoutFlagBuffers = 0x20000;
constexpr uint32_t kDeviceKindStencilCode45 = 0xa0000;  // format 45 keeps its stencil bit
constexpr uint32_t kDeviceKindClearedDepth = 0x90001;   // new depth resources read 1.0
// The bit pattern of the float 1.0, handed to the clear as a raw word.
constexpr uint32_t kDepthOne = 0x3f800000;
// Servers of this command word or older name a multisampled primary's existing allocation
// at its resolve resource.
constexpr uint32_t kOldCommandWord = 0x501;

// The small-resource pool entry of a stream-output target and the state of its status.
constexpr MM_DRIVERID_EXC kDriverIdPoolEntry = 71;
constexpr uint32_t kPoolEntryState = 5;

// Hints of the allocation requests, in the request's shared word.
constexpr uint32_t kHintLayout = 1u << 0;
constexpr uint32_t kHintDecodeTarget = 1u << 1;

// The flag buffer's descriptor base and what its table and bytes cover.
constexpr uint16_t kFlagBufDescriptorBase = 3;
// A slice of 65536 bytes counts 65536 / 64 = 1024 units in the flag table and takes 65536 / 512 =
// 128 bytes of flag buffer, so one flag byte serves eight units.
constexpr uint32_t kFlagBufUnit = 64;      // bytes of resource data per flag-table unit
constexpr uint32_t kFlagBufDivisor = 512;  // bytes of resource data per flag-buffer byte

// The kinds whose destruction first submits what still references them.
constexpr uint8_t kSubmittedKinds4 = static_cast<uint8_t>(~RM_FLAG4_STREAM_OUTPUT);

// ---------------------------------------------------------------------------------------
// Flags and small helpers

bool has(const RM_RESOURCE_FLAGS_EXC &f, unsigned byte, uint8_t bits)
{
    // With a mask of several bits this is true as soon as one of them is set; callers that need a
    // whole set must test the bits one by one.
    return (f.bytes[byte] & bits) != 0;
}

// The other bits of the byte stay as they are, and a mask of several bits is switched as a whole.
void setBits(RM_RESOURCE_FLAGS_EXC &f, unsigned byte, uint8_t bits, bool on)
{
    f.bytes[byte] = static_cast<uint8_t>(on ? f.bytes[byte] | bits : f.bytes[byte] & ~bits);
}

uint32_t shadowKindOf(const RM_RESOURCE_FLAGS_EXC &f)
{
    return (f.bytes[2] & RM_FLAG2_SHADOW_KIND) >> RM_FLAG2_SHADOW_KIND_SHIFT;
}

// In C++ a 32-bit shift by 32 or more is undefined, and subresource numbers used as shift counts
// can get there, so such shifts give 0 by hand.
uint32_t shiftDown(uint32_t v, uint64_t s)
{
    return s >= 32 ? 0 : v >> s;
}

uint32_t atLeastOne(uint32_t v)
{
    return std::max(v, 1u);
}

// Sizes and offsets are summed in 64 bits and tested here before they are narrowed to the 32-bit
// fields, so an overflow is refused instead of wrapping to a small value.
bool fits32(uint64_t v)
{
    return v <= UINT32_MAX;
}

// Neither pre-allocated nor used by the processor, an unordered-access view or generated
// mips: a volume texture of this kind may be 3D-tiled.
bool plainTexture3D(const RM_RESOURCE_FLAGS_EXC &f)
{
    return !has(f, 0, RM_FLAG0_PRE_ALLOCATED | RM_FLAG0_AUTOGEN_MIPS) &&
           !has(f, 8, RM_FLAG8_NO_SPECIAL_LAYOUT) && !has(f, 3, RM_FLAG3_UNORDERED_ACCESS) &&
           !has(f, 9, RM_FLAG9_SOFTWARE_PROCESSING | RM_FLAG9_SHARED);
}

// Slice entries of subresource i: the depth slices of a volume's mip, else one.
uint32_t sliceEntries(uint32_t depth, uint64_t i)
{
    // A depth of 8 gives 8, 4, 2, 1, 1 entries for subresources 0 to 4. Depths 0 and 1 both give
    // one entry, which arrays and plain surfaces use.
    return depth >= 2 ? atLeastOne(shiftDown(depth, i)) : 1;
}

uint64_t sliceEntryTotal(uint32_t depth, uint64_t subresources)
{
    // From subresource 32 on every depth has shifted down to one entry.
    const uint64_t shifting = std::min<uint64_t>(subresources, 32);
    uint64_t total = subresources - shifting;
    // For depth 8 and 5 subresources the total starts at 0 and adds 8 + 4 + 2 + 1 + 1 = 16. With
    // 40 subresources it starts at 8, for the entries from 32 on, and only 32 rounds run, so a
    // huge count costs no time.
    for (uint64_t i = 0; i < shifting; ++i)
        total += sliceEntries(depth, i);
    return total;
}

// ---------------------------------------------------------------------------------------
// The private record

struct FlagBuffers {
    bool resource;  // the resource's own
    bool stencil;   // the separate stencil resource's
};

// Which flag buffers a request gets, from its flags, dimension and format and the options.
FlagBuffers flagBuffersOf(const DUZ2Server_exc *pServer, const RMARG_CALC_EXC &request)
{
    // This runs when the caller asks for the size and again when the record is laid out. Flags,
    // dimension, format and options must not change in between in a way that adds a flag buffer,
    // or the layout would need more than the caller's block holds.
    const RM_RESOURCE_FLAGS_EXC &f = request.flags;
    const DUZ2_OPTIONS_EXC &o = pServer->options;
    const HW_SURF_FORMAT_INFO &row = rmFormatInfo(request.format);
    const bool buffer = request.dimension == RM_DIMENSION_BUFFER;
    const bool volume3DTiling = request.dimension == RM_DIMENSION_VOLUME && o.KQGDW_Enable3DTiling;
    const bool depthStencil = has(f, 4, RM_FLAG4_DEPTH_STENCIL);
    FlagBuffers e{false, false};
    // Render target is tested first, then depth/stencil, then texture, so a resource that is both
    // target and texture follows the target's rule. One enabled option is enough for a target:
    // compression and packing also ask for a fitting format, auto-clear does not. Wrapped targets
    // on the video device kind, buffers, cached targets and 3D-tiled volumes of shadow kind 4 go
    // without.
    if (has(f, 4, RM_FLAG4_RENDER_TARGET)) {
        e.resource =
            ((o.KQGDW_DCompression && row.compressible) ||
             (o.KQGDW_XRGBPacking && row.packingClass) || o.KQGDW_DAutoClear) &&
            !(has(f, 0, RM_FLAG0_WRAPPED) && pServer->deviceKind == DUZ2_DEVICE_KIND_VIDEO) &&
            !buffer && !has(f, 10, RM_FLAG10_CACHED) && !(volume3DTiling && shadowKindOf(f) == 4);
    } else if (depthStencil) {
        e.resource = o.KQGDW_ZAutoClear || o.KQGDW_ZCompression;
    } else if (has(f, 4, RM_FLAG4_TEXTURE)) {
        const bool tiled3D = volume3DTiling && (shadowKindOf(f) == 4 || plainTexture3D(f));
        e.resource = o.KQGDW_TexCompression && row.compressible && !buffer && !tiled3D;
    }
    // For a depth/stencil resource this answers for the separate stencil resource and leaves the
    // depth's own answer alone. For a stencil-only resource it replaces whatever the branches
    // above decided.
    if (has(f, 4, RM_FLAG4_STENCIL_FORMAT))
        (depthStencil ? e.stencil : e.resource) = o.KQGDW_SAutoClear || o.KQGDW_SCompression;
    const DUZ2_HWM_INFO_EXC *info = pServer->pHWInfo;
    const bool restricted = info && info->msaaRestricted && has(f, 0, RM_FLAG0_MULTISAMPLED) &&
                            !depthStencil && DUZ2IsOneOf(request.format, {39, 41, 42, 43});
    // These conditions come last because they overrule everything decided above, for the stencil
    // part as well.
    if ((info && info->kernelFlag) || has(f, 2, RM_FLAG2_VIDEO_SURFACE) ||
        pServer->deviceKind == kDeviceKindWithoutFlagBuffers || restricted ||
        request.format == HW_FORMAT_RAW_BUFFER || has(f, 9, RM_FLAG9_SHARED) ||
        has(f, 10, RM_FLAG10_NO_FLAG_BUFFER))
        e = {false, false};
    return e;
}

// What the private record of a request holds.
struct Arrangement {
    // Everything arrange() needs is settled here beforehand, so that its sizing run and its
    // carving run cannot decide differently.
    uint64_t subresources;
    uint32_t depth;
    uint64_t slices;
    uint64_t allocations;         // of the resource
    uint64_t resolveAllocations;  // of its resolve resource
    bool preAllocated;
    bool renderTarget;
    bool depthStencil;
    bool stencil;
    bool multisampled;
    bool poolEntry;
    FlagBuffers flagBuffers;
};

Arrangement arrangementOf(const DUZ2Server_exc *pServer, const RMARG_CALC_EXC &request)
{
    const RM_RESOURCE_FLAGS_EXC &f = request.flags;
    const uint64_t n = request.count;
    Arrangement a{};
    a.subresources = n;
    a.depth = request.depth;
    a.slices = sliceEntryTotal(request.depth, n);
    // The two counts hang on different flags of byte 5, and describeAllocations and addResolve
    // pass the same two flags on to addResourceAllocations. They must stay paired: a copy loop
    // that runs under a flag not counted here would write beyond the allocation records.
    a.allocations = has(f, 5, RM_FLAG5_OWN_ALLOCATIONS) ? n : 1;
    a.resolveAllocations = has(f, 5, RM_FLAG5_ALLOCATION_PER_SUBRESOURCE) ? n : 1;
    a.preAllocated = has(f, 0, RM_FLAG0_PRE_ALLOCATED);
    a.renderTarget = has(f, 4, RM_FLAG4_RENDER_TARGET);
    a.depthStencil = has(f, 4, RM_FLAG4_DEPTH_STENCIL);
    a.stencil = has(f, 4, RM_FLAG4_STENCIL_FORMAT);
    a.multisampled = has(f, 0, RM_FLAG0_MULTISAMPLED);
    a.poolEntry = has(f, 4, RM_FLAG4_STREAM_OUTPUT);
    a.flagBuffers = flagBuffersOf(pServer, request);
    return a;
}

// A resource's subresource table, slice entries and allocation records, behind it.
void carveTables(RmiCarver &c, const Arrangement &a, RM_RESOURCE_EXC *r, uint64_t allocations)
{
    // The pieces are taken before the test for a record, because the sizing run has none and still
    // needs them counted.
    auto *subresources = c.take<RM_SUBRESOURCEINFO_EXC>(a.subresources);
    auto *slices = c.take<RM_SLICEINFO_EXC>(a.slices);
    auto *records = c.take<MM_ALLOCATION_EXC>(allocations);
    if (!r)
        return;
    r->subresources = subresources;
    r->allocations = records;
    // All slice entries stand in one array and each subresource gets the start of its part. With
    // depth 4 and three subresources the parts start at entries 0, 4 and 6, and 7 entries are
    // used, which is what sliceEntryTotal counted.
    for (uint64_t i = 0; i < a.subresources; ++i) {
        subresources[i].slices = slices;
        slices += sliceEntries(a.depth, i);
    }
}

RM_RESOURCE_EXC *carveCompanion(RmiCarver &c, const Arrangement &a, uint64_t allocations)
{
    auto *companion = c.take<RM_RESOURCE_EXC>();
    carveTables(c, a, companion, allocations);
    return companion;
}

// Three pieces chained by pointers: info, flag buffer, and a table with one entry per subresource.
// Later code takes a null flagBufInfo to mean that the resource has no flag buffer.
void carveFlagBuffer(RmiCarver &c, const Arrangement &a, RM_RESOURCE_EXC *r)
{
    auto *info = c.take<RM_FLAGBUF_INFO>();
    auto *flagBuf = c.take<RM_FLAGBUF_EXC>();
    auto *table = c.take<RM_FLAGTABLE_ENTRY_EXC>(a.subresources);
    if (!r)
        return;
    r->flagBufInfo = info;
    info->flagBuf = flagBuf;
    flagBuf->table = table;
}

// A depth/stencil resource's hierarchical-depth buffer, or its separate stencil resource.
RM_RESOURCE_EXC *carveDepthCompanion(RmiCarver &c, const Arrangement &a)
{
    // These companions have a single allocation record whatever the main resource has, and a sync
    // record of their own, unlike the resolve resource, which shares that of its resource.
    RM_RESOURCE_EXC *companion = carveCompanion(c, a, 1);
    auto *sync = c.take<HWM_SYNC_RESOURCE_EXC>();
    if (companion)
        companion->sync = sync;
    return companion;
}

// Lays the pieces out in their order and, with a record, points every pointer at its
// piece; returns the bytes used.
uint64_t arrange(RmiCarver &c, const Arrangement &a, RM_RESOURCE_EXC *pRecord)
{
    // The record itself is the first piece, so its address is the address of the block. Both runs
    // must pass the same take calls in the same order; a piece taken under a condition that
    // depends on pRecord would shift everything behind it.
    RM_RESOURCE_EXC *r = c.take<RM_RESOURCE_EXC>();
    carveTables(c, a, r, a.allocations);
    // A record over caller memory ends after its tables. Sync, flag buffer and companion pointers
    // then keep the zeros that rmiSetupResourceStructure_exc wrote, and destruction tests for
    // them.
    if (a.preAllocated)
        return c.end();
    auto *sync = c.take<HWM_SYNC_RESOURCE_EXC>();
    if (a.flagBuffers.resource)
        carveFlagBuffer(c, a, r);
    auto *companionSlot = a.renderTarget ? c.take<RM_RESOURCE_EXC *>() : nullptr;
    auto *depthHeader = a.depthStencil ? c.take<RM_DEPTH_COMPANIONS_EXC>() : nullptr;
    RM_RESOURCE_EXC *zl1 = a.depthStencil ? carveDepthCompanion(c, a) : nullptr;
    RM_RESOURCE_EXC *stencil = nullptr;
    if (a.stencil && a.depthStencil) {
        stencil = carveDepthCompanion(c, a);
        if (a.flagBuffers.stencil)
            carveFlagBuffer(c, a, stencil);
    }
    // The pair for the stencil belongs to the separate stencil resource when there is one. A
    // stencil-only resource has no depth header, so it takes the pair itself; in a depth/stencil
    // resource the depth header holds that place.
    auto *stencilPair = a.stencil ? c.take<RM_DEPTH_COMPANIONS_EXC>() : nullptr;
    auto *resolveHeader = a.multisampled ? c.take<RM_RESOLVE_HEADER_EXC>() : nullptr;
    RM_RESOURCE_EXC *resolve =
        a.multisampled ? carveCompanion(c, a, a.resolveAllocations) : nullptr;
    auto *poolEntry = a.poolEntry ? c.take<RM_POOL_ENTRY_EXC>() : nullptr;
    auto *poolStatus = a.poolEntry ? c.take<RM_POOL_STATUS_EXC>() : nullptr;
    if (!pRecord)
        return c.end();
    r->sync = sync;
    r->companionSlot = companionSlot;
    if (depthHeader) {
        r->depthCompanions = depthHeader;
        depthHeader->zl1 = zl1;
        depthHeader->stencil = stencil;
    }
    if (stencilPair)
        (stencil ? stencil : r)->depthCompanions = stencilPair;
    // Resource and resolve resource point at one sync record, so code working on either sees the
    // same state.
    if (resolveHeader) {
        r->resolveCompanion = resolveHeader;
        resolveHeader->resource = resolve;
        resolve->sync = sync;
    }
    if (poolEntry) {
        r->poolEntry = poolEntry;
        poolEntry->status = poolStatus;
    }
    return c.end();
}

RMARG_CALC_EXC sizeRequestOf(const RM_RESOURCE_EXC *r)
{
    return {r->flags, r->subresourceCount, r->depth, r->dimension, r->format};
}

uint64_t privateSizeOf(const Arrangement &a)
{
    // A dry run: the carver starts at null, and the end it reaches is the size of the block.
    RmiCarver sizing(nullptr);
    return arrange(sizing, a, nullptr);
}

// Null stands both for a byte count beyond 32 bits and for failed memory. The array is a block
// apart from the record and is released in freeHostRecords.
RM_VIDEO_RECORD_EXC *newVideoRecords(uint64_t count)
{
    const uint64_t bytes = count * sizeof(RM_VIDEO_RECORD_EXC);
    void *memory = nullptr;
    if (!fits32(bytes) ||
        osAllocMem(static_cast<uint32_t>(bytes), OS_TAG_DKQ0, &memory) != OS_MEM_OK)
        return nullptr;
    return static_cast<RM_VIDEO_RECORD_EXC *>(memory);
}

// ---------------------------------------------------------------------------------------
// Resource and subresource information

void takeFormatBits(const DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r,
                    const HW_SURF_FORMAT_INFO &row)
{
    RM_RESOURCE_FLAGS_EXC &f = r->flags;
    // The first three are exclusive, the first match winning. These bits are only set here and not
    // taken back, so a companion that starts as a copy of its master and then changes format must
    // have unwanted ones removed by its starter.
    if (row.blockCompressed)
        f.bytes[0] |= RM_FLAG0_BLOCK_COMPRESSED;
    else if (row.packed)
        f.bytes[0] |= RM_FLAG0_TWO_PIXEL_PACKED;
    else if (row.wide)
        f.bytes[1] |= RM_FLAG1_WIDE;
    if (row.srgb)
        f.bytes[1] |= RM_FLAG1_SRGB;
    if (has(f, 4, RM_FLAG4_DEPTH_STENCIL) && (r->format == 19 || r->format == 20))
        f.bytes[3] |= RM_FLAG3_DEPTH_AS_DS;
    if (row.snorm)
        f.bytes[2] |= RM_FLAG2_SNORM;
    else if (row.unorm)
        f.bytes[2] |= RM_FLAG2_UNORM;
    if (DUZ2IsOneOf(r->format, {HW_FORMAT_YUY2, HW_FORMAT_AYUV, HW_FORMAT_NV12}))
        f.bytes[1] |= RM_FLAG1_VIDEO_FORMAT;
    if (row.typeless)
        f.bytes[2] |= RM_FLAG2_TYPELESS;
    // Format 45 normally tells of depth and stencil together. Once the normal road has taken the
    // stencil flag off a depth resource, the record describes depth alone and gets code 4, except
    // on the device kind that keeps the table's code.
    uint32_t dsCode = row.dsCode;
    if (r->format == 45 && pServer->deviceKind != kDeviceKindStencilCode45 &&
        !has(f, 4, RM_FLAG4_STENCIL_FORMAT))
        dsCode = 4;  // the stencil lives in a resource of its own
    f.bytes[1] = static_cast<uint8_t>((f.bytes[1] & ~RM_FLAG1_DS_FORMAT) |
                                      ((dsCode << RM_FLAG1_DS_FORMAT_SHIFT) & RM_FLAG1_DS_FORMAT));
    setBits(f, 10, RM_FLAG10_PRIMARY_8BPP,
            has(f, 5, RM_FLAG5_PRIMARY) && rmFormatBits(r->format) == 8);
    r->deviceFlags = static_cast<uint8_t>(row.alpha ? r->deviceFlags | RM_DEVICE_HAS_ALPHA
                                                    : r->deviceFlags & ~RM_DEVICE_HAS_ALPHA);
}

void chooseSliceMajor(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r)
{
    RM_RESOURCE_FLAGS_EXC &f = r->flags;
    const uint32_t kind = shadowKindOf(f);
    // The caller's bit is the starting value and survives where no rule below speaks, as for a
    // wrapped resource without shadow kind.
    bool sliceMajor = has(f, 0, RM_FLAG0_SLICE_MAJOR);
    if (has(f, 10, RM_FLAG10_RESERVED_REGION)) {
        sliceMajor = true;
    } else if (has(f, 0, RM_FLAG0_WRAPPED) || kind ||
               (r->format == HW_FORMAT_NV12 && rmiIsFormatForVideoUse(pServer, r))) {
        // Kinds 1 and 2 are linear, and of the two only kind 1 is marked as laid out for the
        // processor. Kinds 3 and 4 are slice-major. With kind 0 the bit stays, which is how the
        // choice of rmUpdateResourceUsage for NV12 reaches creation.
        if (kind == 1 || kind == 2) {
            sliceMajor = false;
            setBits(f, 12, RM_FLAG12_CPU_OPTIMISED, kind == 1);
        } else if (kind == 3 || kind == 4) {
            sliceMajor = true;
        }
    } else {
        const bool layoutKind = r->dimension != RM_DIMENSION_BUFFER ||
                                has(f, 4, RM_FLAG4_RENDER_TARGET | RM_FLAG4_TEXTURE) ||
                                has(f, 3, RM_FLAG3_UNORDERED_ACCESS | RM_FLAG3_STRUCTURED);
        sliceMajor = !has(f, 0, RM_FLAG0_PRE_ALLOCATED) && !has(f, 8, RM_FLAG8_NO_SPECIAL_LAYOUT) &&
                     layoutKind;
    }
    if ((has(f, 5, RM_FLAG5_DECODE_BUFFER) && pServer->options.KQGDW_Use_CnM_video_engine) ||
        has(f, 6, RM_FLAG6_CAPTURE_BUFFER)) {
        // These buffers are made linear against the rules above. The wrapped mark is set on the
        // record although the request may name no existing allocation, so creation decides about
        // opening allocations by the flags it saved before this ran.
        sliceMajor = false;
        f.bytes[0] |= RM_FLAG0_WRAPPED;
    }
    // Tested last, so this flag wins over the branches above.
    if (has(f, 12, RM_FLAG12_NO_SLICE_MAJOR))
        sliceMajor = false;
    setBits(f, 0, RM_FLAG0_SLICE_MAJOR, sliceMajor);
}

void choose3DTiling(const DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r)
{
    RM_RESOURCE_FLAGS_EXC &f = r->flags;
    // A volume with tiling enabled that meets neither condition of the second branch keeps the bit
    // it came with.
    if (r->dimension != RM_DIMENSION_VOLUME || !pServer->options.KQGDW_Enable3DTiling)
        setBits(f, 2, RM_FLAG2_3D_TILING, false);
    else if (shadowKindOf(f) == 4 || (has(f, 4, RM_FLAG4_TEXTURE) &&
                                      !has(f, 4, RM_FLAG4_RENDER_TARGET) && plainTexture3D(f)))
        setBits(f, 2, RM_FLAG2_3D_TILING, true);
}

void setTargetKind(RM_RESOURCE_EXC *r, const HW_SURF_FORMAT_INFO &row)
{
    // The first flag that applies decides: 0 for targets and compressible textures, 1 for depth, 2
    // for stencil, 3 for the rest. rmiSetFlagBufInfo_exc puts this number into the flag buffer's
    // descriptor.
    const RM_RESOURCE_FLAGS_EXC &f = r->flags;
    uint32_t kind = 3;
    if (has(f, 4, RM_FLAG4_RENDER_TARGET))
        kind = 0;
    else if (has(f, 4, RM_FLAG4_DEPTH_STENCIL))
        kind = 1;
    else if (has(f, 4, RM_FLAG4_STENCIL_FORMAT))
        kind = 2;
    else if (has(f, 4, RM_FLAG4_TEXTURE) && row.compressible)
        kind = 0;
    r->flags.bytes[3] = static_cast<uint8_t>((f.bytes[3] & ~RM_FLAG3_TARGET_KIND) |
                                             (kind << RM_FLAG3_TARGET_KIND_SHIFT));
}

uint32_t bitsPerElementOf(const RM_RESOURCE_EXC *r)
{
    // Reads the slice-major, wide and depth bits, so it must run after they are settled. For
    // block-compressed formats the element is a 4 x 4 block: 4 bits per pixel become 4 * 16 = 64
    // bits.
    uint32_t bits = rmFormatBits(r->format);
    if (!rmFlag(r, 0, RM_FLAG0_SLICE_MAJOR)) {
        if (r->format == HW_FORMAT_D16)
            bits = 16;
    } else if (rmFlag(r, 1, RM_FLAG1_WIDE)) {
        bits = 128;
    } else if (rmFlag(r, 3, RM_FLAG3_DEPTH_AS_DS)) {
        bits = 32;
    }
    return rmFlag(r, 0, RM_FLAG0_BLOCK_COMPRESSED) ? bits * 16 : bits;
}

HW_MSAA_MODE msaaModeOf(const DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *r)
{
    if (!rmFlag(r, 0, RM_FLAG0_MULTISAMPLED))
        return 0;
    // The mode is the base-two logarithm of the sample count: 2, 4 and 8 samples give 1, 2 and 3.
    // Other counts give 0. Eight samples fall back to mode 2 in the two cases below, while
    // sampleCount keeps the 8.
    switch (r->sampleCount) {
    case 2: return 1;
    case 4: return 2;
    case 8:
        // The 8-sample tile of 128-bit elements is beyond the tile table.
        if (pServer->deviceKind == DUZ2_DEVICE_KIND_VIDEO && r->bitsPerElement == 128)
            return 2;
        return DUZ2IsOneOf(DUZ2ApplicationId(pServer), {79, 80}) ? 2 : 3;
    default: return 0;
    }
}

// Driver ids of allocation record 0 by what the resource is, the first that applies.
struct DriverIdRule {
    unsigned byte;
    uint8_t bits;
    MM_DRIVERID_EXC id;
};

// Order matters where flags combine: a render target that is also a texture gets 42, not 38. The
// ZL1 and stencil companions drop the depth/stencil bit of their master, as rule 44 would
// otherwise match before their own. When no rule fits, record 0 keeps the id it had.
constexpr DriverIdRule kDriverIds[] = {
    {4, RM_FLAG4_RENDER_TARGET, 42}, {3, RM_FLAG3_UNORDERED_ACCESS, 43},
    {4, RM_FLAG4_DEPTH_STENCIL, 44}, {4, RM_FLAG4_STENCIL_FORMAT, 45},
    {1, RM_FLAG1_ZL1_BUFFER, 46},    {4, RM_FLAG4_STREAM_OUTPUT, 35},
    {4, RM_FLAG4_TEXTURE, 38},       {4, RM_FLAG4_INDEX_BUFFER, 4},
    {4, RM_FLAG4_VERTEX_BUFFER, 3},
};

void setDriverId(RM_RESOURCE_EXC *r)
{
    for (const DriverIdRule &rule : kDriverIds) {
        if (rmFlag(r, rule.byte, rule.bits)) {
            r->allocations[0].driverId = rule.id;
            return;
        }
    }
}

// The subresource's size in elements: blocks when block-compressed, even widths when
// two pixels share an element pair.
void setSize(const RM_RESOURCE_EXC *r, RM_SUBRESOURCEINFO_EXC &s, uint32_t width, uint32_t height)
{
    // A block-compressed 10 x 10 level becomes (10 + 3) / 4 = 3 by 3 blocks, and a packed width of
    // 5 becomes 6. The sums are done in 64 bits because rounding up the largest 32-bit width would
    // wrap to a tiny one.
    uint64_t w = width;
    uint64_t h = height;
    if (rmFlag(r, 0, RM_FLAG0_BLOCK_COMPRESSED)) {
        w = (w + 3) / 4;
        h = (h + 3) / 4;
    } else if (rmFlag(r, 0, RM_FLAG0_TWO_PIXEL_PACKED)) {
        w += w & 1;
    }
    // A width beyond 32 bits stays the largest, which the pitch step refuses.
    s.width = static_cast<uint32_t>(std::min<uint64_t>(w, UINT32_MAX));
    s.height = static_cast<uint32_t>(h);
}

uint32_t arraySlicesOf(const RM_RESOURCE_EXC *r)
{
    // requestIsSound refuses zero mip levels and a count that is not a multiple of them, so this
    // neither divides by zero nor leaves a rest.
    return r->subresourceCount / r->mipLevels;
}

// One hierarchical-depth element covers 8 x 8 pixels in pairs; samples widen it.
uint32_t zl1Extent(uint32_t pixels, uint32_t shift)
{
    // 100 pixels give (100 + 15) / 16 = 7 pairs, so 14 elements, and 28 with a shift of 1. An
    // extent of 0, which small mip levels reach because the callers do not clamp them, gives 2
    // without the shift.
    return pixels == 0 ? 2 : static_cast<uint32_t>((2 * ((uint64_t{pixels} + 15) / 16)) << shift);
}

void sizeZl1Subresources(RM_RESOURCE_EXC *r)
{
    // Samples turn into a larger single-sample surface. Modes 1, 2 and 3 shift width and height by
    // 0/1, 1/1 and 1/2, which is 2, 4 and 8 times the elements. The mode must be read before it is
    // cleared, and with the flag gone the following steps see a plain surface.
    uint32_t hs = 0;
    uint32_t vs = 0;
    if (rmFlag(r, 0, RM_FLAG0_MULTISAMPLED)) {
        setBits(r->flags, 0, RM_FLAG0_MULTISAMPLED, false);
        r->resolveCompanion = nullptr;
        hs = r->msaaMode / 2;
        vs = (r->msaaMode + 1) / 2;
        r->msaaMode = 0;
    }
    for (uint32_t j = 0; j < arraySlicesOf(r); ++j) {
        for (uint32_t i = 0; i < r->mipLevels; ++i) {
            RM_SUBRESOURCEINFO_EXC &s = r->subresources[j * r->mipLevels + i];
            s.width = zl1Extent(shiftDown(r->width, i), hs);
            s.height = zl1Extent(shiftDown(r->height, i), vs);
            s.sliceCount = 1;
            s.slices[0].index = j;
            s.mipLevel = i;
        }
    }
    // Written after the loops, which derive all mip levels from the pixel size. From here the
    // record holds elements, so sizing it a second time needs a fresh start from the master
    // through rmiStartZl1Companion.
    r->width = r->subresources[0].width;
    r->height = r->subresources[0].height;
}

void sizeVolumeSubresources(RM_RESOURCE_EXC *r)
{
    // A volume has array size 1, as requestIsSound demands, so its mip levels are all its
    // subresources. The slice count follows the same rule as sliceEntries, which decided how many
    // entries were laid out.
    for (uint32_t i = 0; i < r->mipLevels; ++i) {
        RM_SUBRESOURCEINFO_EXC &s = r->subresources[i];
        setSize(r, s, atLeastOne(shiftDown(r->width, i)), atLeastOne(shiftDown(r->height, i)));
        s.sliceCount = atLeastOne(shiftDown(r->depth, i));
        s.mipLevel = i;
        for (uint32_t k = 0; k < s.sliceCount; ++k)
            s.slices[k].index = k;
    }
}

void sizeSurfaceSubresources(RM_RESOURCE_EXC *r)
{
    // Subresources run through the mip levels of one array slice before the next: with 3 levels,
    // level 1 of slice 2 is number 2 * 3 + 1 = 7.
    for (uint32_t j = 0; j < arraySlicesOf(r); ++j) {
        for (uint32_t i = 0; i < r->mipLevels; ++i) {
            RM_SUBRESOURCEINFO_EXC &s = r->subresources[j * r->mipLevels + i];
            setSize(r, s, atLeastOne(shiftDown(r->width, i)), atLeastOne(shiftDown(r->height, i)));
            s.sliceCount = 1;
            s.slices[0].index = j;
            s.mipLevel = i;
        }
    }
    if (!rmFlag(r, 5, RM_FLAG5_ALLOCATION_PER_SUBRESOURCE))
        return;
    // addResourceAllocations gives the further subresources copies of the first one's descriptor
    // and record, so with separate allocations they must have the same size as subresource 0.
    // Their mip level numbers from above stay.
    for (uint32_t s = 1; s < r->subresourceCount; ++s) {
        r->subresources[s].width = r->subresources[0].width;
        r->subresources[s].height = r->subresources[0].height;
        r->subresources[s].sliceCount = 1;
    }
}

// ---------------------------------------------------------------------------------------
// The working store of the normal road: entry i describes the allocation of descriptor i
// into allocation record i.

struct WorkingStore {
    // The arrays run in parallel up to `used`. Entries point into `descriptors`, so the store must
    // stay where it is until the kernel has answered. Records and entries may be reordered, but
    // only together; the descriptors can stay because they are reached by pointer.
    MM_ALLOCATION_DESC_EXC descriptors[RM_MAX_ALLOCATIONS];
    MM_ALLOCATION_EXC *records[RM_MAX_ALLOCATIONS];
    MMARG_ALLOC_ENTRY entries[RM_MAX_ALLOCATIONS];
    uint32_t used;
    uint32_t resolveAt;  // the resolve resource's first entry

    bool full() const { return used == RM_MAX_ALLOCATIONS; }
    bool holds(const MM_ALLOCATION_EXC *record) const
    {
        return std::find(records, records + used, record) != records + used;
    }
    void add(MM_ALLOCATION_EXC *record)
    {
        records[used] = record;
        entries[used].pDescriptor = &descriptors[used];
        entries[used].descriptorSize = MM_DESCRIPTOR_SIZE;
        ++used;
    }
};

using DescribeAllocation = int (*)(DUZ2Server_exc *, RM_RESOURCE_EXC *, MM_ALLOCATION_DESC_EXC *);

// Describes one allocation of `res` into the next entry of the store.
int addAllocation(DUZ2Server_exc *pServer, WorkingStore &w, RM_RESOURCE_EXC *res,
                  DescribeAllocation describe, MM_ALLOCATION_EXC *record)
{
    // Tested before the descriptor is written, since a full store has no next one. An entry counts
    // only after its description succeeded, so a failed one is not sent to the kernel.
    if (w.full())
        return kInvalidArgument;
    const int status = describe(pServer, res, &w.descriptors[w.used]);
    if (status == 0)
        w.add(record);
    return status;
}

// The resource's own allocation, copied for every subresource when each has its own.
int addResourceAllocations(DUZ2Server_exc *pServer, WorkingStore &w, RM_RESOURCE_EXC *res,
                           uint8_t perSubresourceBits)
{
    int status =
        addAllocation(pServer, w, res, rmiCreateResourceInternal_exc, &res->allocations[0]);
    if (status || !rmFlag(res, 5, perSubresourceBits))
        return status;
    // The entry just added serves as the pattern for the others. Layout runs once, and size, owner
    // and driver id are copied along with record 0.
    const uint32_t first = w.used - 1;
    for (uint32_t i = 1; i < res->subresourceCount; ++i) {
        if (w.full())
            return kInvalidArgument;
        w.descriptors[w.used] = w.descriptors[first];
        res->allocations[i] = res->allocations[0];
        w.add(&res->allocations[i]);
    }
    // rmiCreateResourceInternal_exc had set this to 1. Destruction and the in-use check walk this
    // many records, so it is raised only after the records are filled.
    res->allocationCount = res->subresourceCount;
    return 0;
}

// A flag buffer takes one entry, however many steps name it.
int addFlagBuffer(DUZ2Server_exc *pServer, WorkingStore &w, RM_RESOURCE_EXC *res)
{
    // A resource without a flag buffer counts as success. The allocation of `res` must have been
    // described before, because rmiCreateFlagBuf_exc works from the slice sizes that its layout
    // produced.
    if (!res->flagBufInfo || w.holds(&res->flagBufInfo->flagBuf->allocation))
        return 0;
    return addAllocation(pServer, w, res, rmiCreateFlagBuf_exc,
                         &res->flagBufInfo->flagBuf->allocation);
}

int addZl1(DUZ2Server_exc *pServer, WorkingStore &w, RM_RESOURCE_EXC *r)
{
    // The ZL1 buffer is started from the depth resource as it is after its own description. The
    // flag buffer added at the end is that of the depth resource, not of the ZL1 buffer.
    RM_RESOURCE_EXC *zl1 = r->depthCompanions->zl1;
    rmiStartZl1Companion(zl1, r);
    const int status =
        addAllocation(pServer, w, zl1, rmiCreateResourceInternal_exc, &zl1->allocations[0]);
    return status ? status : addFlagBuffer(pServer, w, r);
}

int addStencil(DUZ2Server_exc *pServer, WorkingStore &w, RM_RESOURCE_EXC *r, bool depthStencil)
{
    if (!depthStencil)
        return addFlagBuffer(pServer, w, r);
    RM_RESOURCE_EXC *stencil = r->depthCompanions->stencil;
    // The companion begins as a copy of the depth resource and is then turned into a stencil-only
    // one. The depth bits have to go because the info step tests depth before stencil and would
    // give it the depth's target kind and driver id.
    rmiStartCompanion(stencil, r);
    setBits(stencil->flags, 3, RM_FLAG3_DEPTH_AS_DS, false);
    stencil->format = HW_FORMAT_STENCIL;
    setBits(stencil->flags, 4, RM_FLAG4_DEPTH_STENCIL, false);
    setBits(stencil->flags, 4, RM_FLAG4_STENCIL_FORMAT, true);
    const int status =
        addAllocation(pServer, w, stencil, rmiCreateResourceInternal_exc, &stencil->allocations[0]);
    return status ? status : addFlagBuffer(pServer, w, stencil);
}

int addResolve(DUZ2Server_exc *pServer, WorkingStore &w, RM_RESOURCE_EXC *r)
{
    RM_RESOURCE_EXC *resolve = r->resolveCompanion->resource;
    // The copy is made single-sampled before it is described: without the flag, the info step
    // computes sample mode 0 and the size step does not mark its subresources as multisampled.
    rmiStartCompanion(resolve, r);
    resolve->sampleCount = 0;
    resolve->sampleQuality = 0;
    setBits(resolve->flags, 0, RM_FLAG0_MULTISAMPLED | RM_FLAG0_TILED, false);
    w.resolveAt = w.used;
    return addResourceAllocations(pServer, w, resolve, RM_FLAG5_ALLOCATION_PER_SUBRESOURCE);
}

void markCached(WorkingStore &w, bool secondBit)
{
    // Works on what has been described so far. Its caller runs it right after the resource's own
    // allocations, so flag buffers and companions added later keep their caching and alignment.
    for (uint32_t i = 0; i < w.used; ++i) {
        MM_ALLOCATION_DESC_EXC &d = w.descriptors[i];
        d.flags[0] |= MM_DESC_CACHE_CONTROL;
        if (secondBit)
            d.flags[0] |= MM_DESC_CACHE_SECOND;
        d.alignment = MM_CACHED_ALIGNMENT;
    }
}

// The descriptors of the resource, its flag buffers and companions, in their order.
int describeAllocations(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r,
                        const RM_RESOURCE_FLAGS_EXC &requested, WorkingStore &w)
{
    // The resource's own allocations take the first entries, because the allocations named by a
    // wrapped request are matched to entries from 0 on.
    int status = addResourceAllocations(pServer, w, r, RM_FLAG5_OWN_ALLOCATIONS);
    if (status)
        return status;
    if (rmFlag(r, 10, RM_FLAG10_CACHED))
        markCached(w, rmFlag(r, 10, RM_FLAG10_SECOND_DESCRIPTOR_BIT));
    if (rmFlag(r, 4, RM_FLAG4_RENDER_TARGET) && (status = addFlagBuffer(pServer, w, r)) != 0)
        return status;
    const bool depthStencil = rmFlag(r, 4, RM_FLAG4_DEPTH_STENCIL);
    if (depthStencil && (status = addZl1(pServer, w, r)) != 0)
        return status;
    // Asks the flags as the caller gave them, since the record of a depth/stencil resource has
    // already lost its stencil bit.
    if (has(requested, 4, RM_FLAG4_STENCIL_FORMAT) &&
        (status = addStencil(pServer, w, r, depthStencil)) != 0)
        return status;
    // Only for a resource whose low four kind bits hold texture alone; targets got their flag
    // buffer further up.
    if ((r->flags.bytes[4] & 0x0f) == RM_FLAG4_TEXTURE &&
        (status = addFlagBuffer(pServer, w, r)) != 0)
        return status;
    return rmFlag(r, 0, RM_FLAG0_MULTISAMPLED) ? addResolve(pServer, w, r) : 0;
}

// A stream-output target's entry in the server's small-resource pool; without one its
// status block still says where the entry would stand.
void takePoolEntry(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r)
{
    RM_POOL_ENTRY_EXC *e = r->poolEntry;
    if (!e || !rmFlag(r, 4, RM_FLAG4_STREAM_OUTPUT))
        return;
    rmiTakePoolEntry(pServer, pServer->pResourcePool, kDriverIdPoolEntry, kPoolEntryState, e);
}

bool allocationPerSubresource(const RM_RESOURCE_EXC *r)
{
    // A single subresource counts as having its own allocation even without the flag.
    return r->subresourceCount == 1 || rmFlag(r, 5, RM_FLAG5_OWN_ALLOCATIONS);
}

// Whether the kernel may place the resource for direct CPU access by its layout.
bool layoutHint(const RM_RESOURCE_EXC *r)
{
    return (rmFlag(r, 0, RM_FLAG0_SLICE_MAJOR) && allocationPerSubresource(r) && r->depth <= 1 &&
            r->bitsPerElement >= 16 && !rmFlag(r, 0, RM_FLAG0_BLOCK_COMPRESSED)) ||
           rmFlag(r, 5, RM_FLAG5_OVERLAY);
}

// The allocations a wrapped resource names fill its first entries (a multisampled primary
// of an old server names one, at its resolve resource, which then moves to the front).
int takeExistingAllocations(const DUZ2Server_exc *pServer, const RMARG_CREATERESOURCE_EXC *pArg,
                            WorkingStore &w, uint32_t *pCount)
{
    const RM_RESOURCE_EXC *r = pArg->resource;
    const RM_EXISTING_ALLOCATION_EXC *given = pArg->existing.allocations;
    uint64_t count = pArg->source.allocationCount;
    uint32_t at = 0;
    // In this case the one named allocation belongs to the resolve resource, whatever count the
    // request gives, and the multisampled storage itself is still to be created.
    if (pServer->command <= kOldCommandWord && rmFlag(r, 0, RM_FLAG0_MULTISAMPLED) &&
        rmFlag(r, 5, RM_FLAG5_PRIMARY)) {
        count = 1;
        at = w.resolveAt;
    }
    // A request that names no allocations, or more than the entries from `at` on, is refused
    // before anything is opened.
    if (!given || count == 0 || count > w.used - at)
        return kInvalidArgument;
    for (uint32_t k = 0; k < count; ++k) {
        if (!given[k].pInfo)
            return kInvalidArgument;
        // The allocation exists already, so its own alignment and size replace those computed for
        // the layout.
        MM_ALLOCATION_DESC_EXC &d = w.descriptors[at + k];
        w.entries[at + k].handle = given[k].hAllocation;
        d.kernelWord = given[k].pInfo[0];
        d.alignment = given[k].pInfo[4];
        d.size = given[k].pInfo[5];
    }
    // Brings the opened entries to the front so that the rest forms one run. With at = 3 and count
    // = 1, entries a b c d e become d a b c e. With at = 0 nothing moves. Both arrays turn alike,
    // or handles would land in the wrong records.
    std::rotate(w.entries, w.entries + at, w.entries + at + count);
    std::rotate(w.records, w.records + at, w.records + at + count);
    *pCount = static_cast<uint32_t>(count);
    return 0;
}


// One allocation request for `count` entries from `first` on; the records of a request
// that succeeded are filled at once, so that a later failure leaves them for destruction.
int allocateRun(DUZ2Server_exc *pServer, MMARG_ALLOC request, WorkingStore &w, uint32_t first,
                uint32_t count)
{
    // The request is passed by value, so the caller can reuse its own for the next run.
    request.count = count;
    request.pEntries = &w.entries[first];
    const int status = mmAlloc(pServer->pService, &request);
    if (status < 0)
        return status;
    for (uint32_t i = first; i < first + count; ++i)
        rmiTakeAllocation(pServer, w.records[i], w.entries[i]);
    return 0;
}

// Opens the existing allocations of a wrapped resource and creates the others.
int allocate(DUZ2Server_exc *pServer, const RMARG_CREATERESOURCE_EXC *pArg,
             const RM_RESOURCE_FLAGS_EXC &requested, WorkingStore &w)
{
    const RM_RESOURCE_EXC *r = pArg->resource;
    uint32_t existing = 0;
    // Tests the saved flags: the info step also marks decode and capture buffers as wrapped, and
    // those bring no allocations to open.
    if (has(requested, 0, RM_FLAG0_WRAPPED)) {
        const int status = takeExistingAllocations(pServer, pArg, w, &existing);
        if (status)
            return status;
    }
    RM_PRIVATE_DRIVER_DATA_EXC data;
    MMARG_ALLOC request{};
    request.pOwner = static_cast<__SvcResource *>(r->owner);
    request.pPrivateData = &data;
    request.privateDataSize = rmiFillPrivateDriverData(r, &data);
    request.shared = layoutHint(r) ? kHintLayout : 0;
    // Opening and creating are separate requests. With 1 existing allocation out of 4 entries, the
    // first covers entry 0 and the second entries 1 to 3; the decode hint goes to the created ones
    // alone. Should the second fail, the opened ones are already in their records for destruction
    // to find.
    if (existing) {
        request.large = w.entries[0].handle == 0 ? 1 : 0;
        const int status = allocateRun(pServer, request, w, 0, existing);
        if (status)
            return status;
    }
    if (existing == w.used)
        return 0;
    if (rmFlag(r, 5, RM_FLAG5_DECODE_TARGET))
        request.shared |= kHintDecodeTarget;
    request.large = existing ? 1 : 0;
    return allocateRun(pServer, request, w, existing, w.used - existing);
}

int setUpFlagBuffer(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *res)
{
    const int status = rmiSetFlagBufInfo_exc(pServer, res);
    return status ? status : rmiInitFlagBuf_exc(pServer, res);
}

// Clears every mip level of a new depth resource to depth 1.0, each through a view of all
// its array slices.
int clearNewDepth(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r)
{
    for (uint32_t mip = 0; mip < r->mipLevels && mip < r->subresourceCount; ++mip) {
        RM_DEPTHSTENCIL_VIEW_EXC view{};
        view.header.resource = r;
        view.header.viewDimension = RM_VIEW_DIMENSION_2D;
        // This is the level's subresource in array slice 0, and sliceCount extends the view over
        // the other slices. With 3 levels and 2 slices, the view of level 1 covers subresources 1
        // and 4.
        view.header.firstSubresource = mip;
        view.header.mipCount = 1;
        view.header.sliceCount = r->arraySize;
        view.header.format = r->format;
        RM_CREATEVIEW_ARG_EXC create{&view.header};
        int status = rmCreateDepthStencilView_exc(pServer, &create);
        RMARG_CLEAR_EXC clear{};
        clear.dsView = &view;
        clear.right = r->subresources[mip].width;
        clear.bottom = r->subresources[mip].height;
        clear.flags = RM_CLEAR_DEPTH | RM_CLEAR_WHOLE_VIEW;
        clear.depth = kDepthOne;
        if (status == 0)
            status = rmClearDsView_exc(pServer, &clear);
        if (status)
            return status;
    }
    return 0;
}

int setUpFlagBuffers(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r)
{
    if (rmFlag(r, 4, RM_FLAG4_DEPTH_STENCIL)) {
        // The flag buffer is set up before the clear, which draws on the finished resource. The
        // stencil part follows only if the depth part succeeded, and it may have a flag buffer
        // where the depth has none.
        int status = r->flagBufInfo ? setUpFlagBuffer(pServer, r) : 0;
        if (status == 0 && r->flagBufInfo && pServer->deviceKind == kDeviceKindClearedDepth)
            status = clearNewDepth(pServer, r);
        RM_RESOURCE_EXC *stencil = r->depthCompanions->stencil;
        if (status == 0 && stencil && stencil->flagBufInfo)
            status = setUpFlagBuffer(pServer, stencil);
        return status;
    }
    if (!r->flagBufInfo)
        return 0;
    const int status = setUpFlagBuffer(pServer, r);
    if (status)
        return status;
    constexpr uint16_t kDirtyAfterCreation = 2 << RM_SUB_DIRTY_SHIFT;
    for (uint32_t i = 0; i < r->subresourceCount; ++i) {
        RM_SUBRESOURCEINFO_EXC &s = r->subresources[i];
        s.flags = static_cast<uint16_t>((s.flags & ~RM_SUB_DIRTY) | kDirtyAfterCreation);
        // Slices begin with the same two marks as their subresource, replacing the low two bits of
        // their status, so that both levels agree from the start.
        const uint8_t bits = s.flags & (RM_SUB_FLAG_BUFFER_USE | RM_SUB_COMPRESSIBLE);
        for (uint32_t k = 0; k < s.sliceCount; ++k)
            s.slices[k].status = static_cast<uint8_t>((s.slices[k].status & ~3u) | bits);
    }
    return 0;
}

void allowDirectLock(RM_RESOURCE_EXC *r)
{
    // The conditions must hold together. A D16 resource whose elements take 32 bits is left out
    // because its memory does not read as a row of 16-bit values. The bit is only set here, not
    // cleared.
    const uint32_t segments = r->allocations[0].segmentMask;
    if (!pfnCModelFlushEngine && rmFlag(r, 0, RM_FLAG0_SLICE_MAJOR) &&
        rmFlag(r, 0, RM_FLAG0_TILED) && allocationPerSubresource(r) && r->depth < 2 &&
        r->bitsPerElement >= 16 && !rmFlag(r, 0, RM_FLAG0_BLOCK_COMPRESSED) &&
        !rmFlag(r, 1, RM_FLAG1_WIDE) && !DUZ2IsOneOf(segments, {2, 4, 6}) &&
        !(r->format == HW_FORMAT_D16 && r->bitsPerElement == 32))
        r->flags.bytes[9] |= RM_FLAG9_DIRECT_LOCK;
}

int createOnNormalRoad(DUZ2Server_exc *pServer, RMARG_CREATERESOURCE_EXC *pArg, WorkingStore &w)
{
    RM_RESOURCE_EXC *r = pArg->resource;
    // Kept because the record's flags change below: the stencil bit moves to the stencil resource,
    // and the info step may add the wrapped mark. Later steps that ask what the caller wanted must
    // use this copy.
    const RM_RESOURCE_FLAGS_EXC requested = r->flags;
    // Taken off after rmiSetupResourceStructure_exc has run with the bit set, so the stencil
    // companion is already laid out. Clearing it before would lose that companion.
    if (rmFlag(r, 4, RM_FLAG4_DEPTH_STENCIL))
        setBits(r->flags, 4, RM_FLAG4_STENCIL_FORMAT, false);  // the stencil resource has it
    // Written back into the request, so the caller sees the count in use. At least one slot is
    // needed, as the flag buffer's tables have one row per slot.
    if (pArg->slotCount == 0)
        pArg->slotCount = 1;
    r->flagBufSlotCount = pArg->slotCount;
    int status = describeAllocations(pServer, r, requested, w);
    if (status)
        return status;
    takePoolEntry(pServer, r);
    // Has to follow the description of the allocations, which fills the descriptors, and come
    // before the request that sends them.
    if (rmFlag(r, 6, RM_FLAG6_CAPTURE_BUFFER))
        for (uint32_t i = 0; i < w.used; ++i)
            w.descriptors[i].flags[2] |= MM_DESC_CAPTURE;
    status = allocate(pServer, pArg, requested, w);
    if (status == 0)
        status = setUpFlagBuffers(pServer, r);
    if (status == 0)
        allowDirectLock(r);
    return status;
}

// ---------------------------------------------------------------------------------------
// The copied-layout shadow

// The shadow's layout words of subresource i, taken from the master's; false when a
// linear pitch does not fit 32 bits.
bool copyLayout(const RM_RESOURCE_EXC *m, uint32_t i, uint32_t kind, uint32_t options,
                RM_SUBRESOURCEINFO_EXC &s)
{
    const RM_SUBRESOURCEINFO_EXC &from = m->subresources[i];
    s.width = from.width;
    s.height = from.height;
    s.sliceCount = from.sliceCount;
    s.mipLevel = from.mipLevel;
    s.rowBytes = from.rowBytes;
    for (uint32_t k = 0; k < s.sliceCount; ++k)
        s.slices[k].index = from.slices[k].index;
    // Kinds other than 1 and 2 keep the master's arrangement, so pitch and aligned sizes are taken
    // over unchanged.
    if (kind != 1 && kind != 2) {
        s.pitch = from.pitch;
        s.alignedWidth = from.alignedWidth;
        s.alignedHeight = from.alignedHeight;
        return true;
    }
    s.alignedHeight = from.height;
    // With option bit 0 the linear shadow keeps the master's pitch, and no division by the element
    // size is needed.
    if (options & 1) {
        s.pitch = from.pitch;
        s.alignedWidth = from.width;
        return true;
    }
    // Rows are rounded up to 64 bytes: 100 bytes give (100 + 63) / 64 * 64 = 128, which at 32 bits
    // per element is an aligned width of 32. The narrowed value is only used when the final test
    // passes.
    const uint64_t pitch = (uint64_t{from.rowBytes} + 63) / 64 * 64;
    s.pitch = static_cast<uint32_t>(pitch);
    s.alignedWidth = s.pitch / (m->bitsPerElement / 8);
    return fits32(pitch);
}

// ---------------------------------------------------------------------------------------
// Destruction

int destroyAndFree(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *&pResource, int status)
{
    // With nothing to destroy, the status so far is handed through; otherwise the new one takes
    // its place. The pointer is a reference and becomes null, so a second destruction of the
    // holder does not reach the freed record.
    if (!pResource)
        return status;
    status = rmDestroyResource_exc(pServer, pResource);
    osFreeMem(pResource);
    pResource = nullptr;
    return status;
}

// The shadows and the resources of the video records.
int destroyOwnedResources(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r)
{
    int status = destroyAndFree(pServer, r->shadow, 0);
    // The resolve resource lies in the same block as its owner or in the header's host buffer, so
    // only its shadow, a block of its own, is destroyed here.
    if (r->resolveCompanion && r->resolveCompanion->resource)
        status = destroyAndFree(pServer, r->resolveCompanion->resource->shadow, status);
    if (!r->videoInfo)
        return status;
    // A video-process device made the stereo companion; the target owns it.
    status = destroyAndFree(pServer, r->videoInfo[0].stereoCompanion, status);
    for (uint32_t i = 0; i < r->subresourceCount; ++i) {
        RM_VIDEO_RECORD_EXC &video = r->videoInfo[i];
        status = destroyAndFree(pServer, video.resource, status);
        // The further resources of a record are released only while its pool flag is 1, and
        // resetting the flag keeps a later pass from doing it again.
        if (video.poolFlag != 1)
            continue;
        for (RM_RESOURCE_EXC *&held : video.resources)
            status = destroyAndFree(pServer, held, status);
        video.poolFlag = 0;
    }
    return status;
}

RM_RESOURCE_EXC *zl1Of(const RM_RESOURCE_EXC *r)
{
    return r && rmFlag(r, 4, RM_FLAG4_DEPTH_STENCIL) && r->depthCompanions
               ? r->depthCompanions->zl1
               : nullptr;
}

// Every allocation record of the resource, its companions and their flag buffers. After
// a change of sample mode the resolve resource of a depth/stencil resource has a ZL1
// buffer and a separate stencil resource of its own, which hold the other mode's storage.
template <typename Visit>
void forEachAllocation(RM_RESOURCE_EXC *r, Visit visit)
{
    RM_RESOURCE_EXC *resolve = rmResolveResource(r);
    for (RM_RESOURCE_EXC *res : {r, zl1Of(r), rmSeparateStencil(r), resolve, zl1Of(resolve),
                                 resolve ? rmSeparateStencil(resolve) : nullptr}) {
        if (!res)
            continue;
        // Records without a kernel handle are visited too, so a visitor that frees has to test the
        // handle itself.
        for (uint32_t i = 0; i < res->allocationCount; ++i)
            visit(res->allocations[i]);
        if (res->flagBufInfo)
            visit(res->flagBufInfo->flagBuf->allocation);
    }
}

void releaseFlagBufferTables(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *res)
{
    if (!res || !res->flagBufInfo)
        return;
    // The ranges are given back first, while the tables that list them still stand.
    RM_FLAGBUF_INFO *info = res->flagBufInfo;
    rmFreeMxuRange_exc(pServer, res, nullptr);
    info->slotServers = static_cast<int32_t *>(osFreeMem(info->slotServers));
    info->rangeTable = static_cast<uint32_t *>(osFreeMem(info->rangeTable));
}

// Submits what still references the resource, then releases its flag-buffer ranges.
void retireFlagBuffers(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r)
{
    // Resources that have no unordered access and no kind bit besides stream output skip this
    // step.
    if (!rmFlag(r, 3, RM_FLAG3_UNORDERED_ACCESS) && !(r->flags.bytes[4] & kSubmittedKinds4))
        return;
    // The first record stands for the resource: if the kernel reports it as referenced, the
    // pending commands are submitted before the ranges are released.
    const MM_ALLOCATION_EXC *first = r->allocationCount ? &r->allocations[0] : nullptr;
    if (first && first->hAllocation && pServer->pService &&
        cmCheckAllocationState(pServer->pService, 0, mmSvcAllocation(first)))
        cmFlush(pServer->pService, 0);
    RM_RESOURCE_EXC *resolve = rmResolveResource(r);
    releaseFlagBufferTables(pServer, r);
    releaseFlagBufferTables(pServer, resolve);
    releaseFlagBufferTables(pServer, rmSeparateStencil(r));
    if (resolve)
        releaseFlagBufferTables(pServer, rmSeparateStencil(resolve));
}

// The kernel allocations: all of the owner's at once, or, for internal resources, one by
// one, companions and flag buffers included; wrapped allocations of no owner stay.
int releaseVideoMemory(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, int status)
{
    retireFlagBuffers(pServer, r);
    // Counts down only when a target was counted, so the number cannot wrap below zero.
    DUZ2_HWM_INFO_EXC *info = pServer->pHWInfo;
    if (rmFlag(r, 5, RM_FLAG5_DECODE_TARGET) && pServer->options.KQGDW_Use_CnM_video_engine &&
        info && info->decodeTargetCount)
        --info->decodeTargetCount;
    // The kernel frees everything of this owner in one request without a list. The handles in all
    // records, companions included, are then zeroed so that nothing later takes them for live
    // allocations.
    if (r->owner && pServer->pService) {
        MMARG_FREE request{static_cast<__SvcResource *>(r->owner), 0, nullptr};
        status = mmFree(pServer->pService, &request);
        forEachAllocation(r, [](MM_ALLOCATION_EXC &allocation) { allocation.hAllocation = 0; });
    } else if (!r->owner && !rmFlag(r, 0, RM_FLAG0_WRAPPED)) {
        forEachAllocation(r, [&](MM_ALLOCATION_EXC &allocation) {
            if (allocation.hAllocation)
                status = mmFree_exc(pServer, &allocation);
        });
    }
    return status;
}

void freeHostRecords(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r)
{
    RM_POOL_ENTRY_EXC *e = r->poolEntry;
    // The null allocation marks an entry that was not obtained or was already returned, so the
    // pool is not asked to delete it twice.
    if (e && e->allocation) {
        hwmAllocPoolDelete_exc(pServer, pServer->pResourcePool, e->poolIndex, e->entry);
        e->allocation = nullptr;
    }
    // Comes after the kernel allocations were released, as that walk reaches the resolve resource
    // through this header. The block's address is read before the field is cleared, and the header
    // is not touched after the free. A header laid out by arrange() is part of the record's block
    // and stays in place.
    if (RM_RESOLVE_HEADER_EXC *header = r->resolveCompanion) {
        // A header that a change of sample mode made lies inside its own host buffer.
        void *block = header->hostBuffer;
        header->hostBuffer = nullptr;
        if (block == header)
            r->resolveCompanion = nullptr;
        osFreeMem(block);
    }
    r->videoInfo = static_cast<RM_VIDEO_RECORD_EXC *>(osFreeMem(r->videoInfo));
}

// ---------------------------------------------------------------------------------------
// Shadows and sharing

int makeShadow(DUZ2Server_exc *pServer, const RMARG_CREATERESOURCE_EXC *pArg,
               RM_RESOURCE_EXC *master)
{
    // The shadow's record is sized from its few flags alone: its kind and the master's multisample
    // bit. No target or depth bits are set, so it gets neither flag buffer nor depth companions.
    RMARG_CALC_EXC size{};
    size.flags.bytes[2] = static_cast<uint8_t>((pArg->shadowKind << RM_FLAG2_SHADOW_KIND_SHIFT) &
                                               RM_FLAG2_SHADOW_KIND);
    size.flags.bytes[0] = master->flags.bytes[0] & RM_FLAG0_MULTISAMPLED;
    size.count = master->subresourceCount;
    size.depth = master->depth;
    size.format = master->format;
    const uint32_t bytes = rmCalcPrivateResourceSize_exc(pServer, &size);
    void *memory = nullptr;
    if (bytes == 0 || osAllocMem(bytes, OS_TAG_DKQ0, &memory) != OS_MEM_OK)
        return kOutOfMemory;
    auto *shadow = static_cast<RM_RESOURCE_EXC *>(memory);
    // Takes over dimensions, format and counts, but stops before the table pointers, which must
    // not be shared with the master; setup gives the shadow its own.
    std::memcpy(shadow, master, offsetof(RM_RESOURCE_EXC, subresources));
    // The flags must be exactly those the block was sized for, since setup computes the layout
    // from them again. Without an owner, destruction frees the shadow's allocations one by one by
    // their handles.
    shadow->flags = size.flags;
    shadow->owner = nullptr;
    shadow->pool = MM_POOL_NONLOCAL;
    // A copy, so the caller's request keeps its own resource pointer until the shadow is ready.
    RMARG_CREATERESOURCE_EXC create = *pArg;
    create.resource = shadow;
    const int status = rmCreateResource_exc(pServer, &create);
    if (status) {
        // A failed creation may already have obtained allocations or tables, so the record is
        // destroyed before its block is freed. The master is given the shadow only after success.
        rmDestroyResource_exc(pServer, shadow);
        osFreeMem(shadow);
        return status;
    }
    master->shadow = shadow;
    return 0;
}

int synchroniseShadow(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *master, uintptr_t subresource)
{
    // Checked in full width before the number is narrowed to 32 bits for the copy request.
    if (subresource >= master->subresourceCount)
        return kInvalidArgument;
    if (master->pool != MM_POOL_SYSTEM)
        rmFlushInvalidateResource_exc(pServer, master, RM_USE_WRITE, nullptr);
    RMARG_BLT_EXC copy = rmiShadowCopyRequest(master, static_cast<uint32_t>(subresource), true);
    return rmiSyncShadowWithMasterResource_exc(pServer, &copy);
}

// The resource and, for depth/stencil, its separate stencil resource: those of them
// with a flag buffer whose slot tables are set up.
template <typename Visit>
void forEachSharedMember(RM_RESOURCE_EXC *r, Visit visit)
{
    for (RM_RESOURCE_EXC *member : {r, rmSeparateStencil(r)})
        if (member && member->flagBufInfo && member->flagBufInfo->slotServers)
            visit(member);
}

void unbindSlot(RM_FLAGBUF_INFO *info, uint32_t slot, int32_t server)
{
    // The range table has one row of groupsPerSlot words per slot: with 6 groups, slot 2 owns
    // words 12 to 17. The row is emptied before the slot gets its new server value, so ranges of
    // the former holder are not taken over.
    uint32_t *ranges = info->rangeTable + uint64_t{slot} * info->groupsPerSlot;
    std::fill(ranges, ranges + info->groupsPerSlot, RM_FLAGBUF_NO_RANGE);
    info->slotServers[slot] = server;
}

// Both tables one slot longer; false, with the tables as they were, when memory runs out.
bool growSlotTables(RM_FLAGBUF_INFO *info)
{
    const uint64_t slots = uint64_t{info->slotCount} + 1;
    const uint64_t serverBytes = slots * sizeof(int32_t);
    const uint64_t rangeBytes = slots * info->groupsPerSlot * sizeof(uint32_t);
    void *servers = nullptr;
    void *ranges = nullptr;
    // Testing the range bytes covers the server bytes too, because both tables have 4-byte words
    // and a slot has at least one group.
    if (!fits32(rangeBytes) ||
        osAllocMem(static_cast<uint32_t>(serverBytes), OS_TAG_DKQ8, &servers) != OS_MEM_OK)
        return false;
    if (osAllocMem(static_cast<uint32_t>(rangeBytes), OS_TAG_DKQ8, &ranges) != OS_MEM_OK) {
        osFreeMem(servers);
        return false;
    }
    // Both new tables exist before either old one is given up, which is why failure leaves the old
    // state whole. The new last slot is not filled here; the caller must run unbindSlot on it
    // before use.
    std::memcpy(servers, info->slotServers, info->slotCount * sizeof(int32_t));
    std::memcpy(ranges, info->rangeTable,
                uint64_t{info->slotCount} * info->groupsPerSlot * sizeof(uint32_t));
    osFreeMem(info->slotServers);
    osFreeMem(info->rangeTable);
    info->slotServers = static_cast<int32_t *>(servers);
    info->rangeTable = static_cast<uint32_t *>(ranges);
    ++info->slotCount;
    return true;
}

int32_t findSlot(const RM_FLAGBUF_INFO *info, int32_t server)
{
    // Looks for a server id or for one of the slot marks alike, and the lowest match wins; -1
    // means there is none.
    for (uint32_t slot = 0; slot < info->slotCount; ++slot)
        if (info->slotServers[slot] == server)
            return static_cast<int32_t>(slot);
    return -1;
}

// ---------------------------------------------------------------------------------------
// Choosing the road

// What every road needs of a request before anything is written. Opened allocations are
// released through their owner, so a wrapped resource needs one.
bool requestIsSound(const RMARG_CREATERESOURCE_EXC *pArg)
{
    const RM_RESOURCE_EXC *r = pArg->resource;
    const uint32_t kind = shadowKindOf(r->flags);
    // Later steps rest on these rules: mip levels are divided by, volumes are sized as a single
    // array slice, and the pre-allocated and copying roads read surfaces and master without
    // testing them. The product is taken in 64 bits, so a wrapped one cannot pass for the right
    // count.
    return r->width && r->height && r->depth && r->mipLevels && r->arraySize &&
           uint64_t{r->subresourceCount} == uint64_t{r->mipLevels} * r->arraySize &&
           (r->dimension != RM_DIMENSION_VOLUME || r->arraySize == 1) &&
           (!rmFlag(r, 0, RM_FLAG0_PRE_ALLOCATED) || pArg->source.surfaces) &&
           (!rmFlag(r, 0, RM_FLAG0_WRAPPED) || r->owner) &&
           ((kind != 1 && kind != 2) || pArg->source.master);
}

bool copiesLayout(const RMARG_CREATERESOURCE_EXC *pArg)
{
    const uint32_t kind = shadowKindOf(pArg->resource->flags);
    const RM_RESOURCE_EXC *master = pArg->source.master;
    // Kinds 1 and 2 go this way without condition, their master having been checked. Kind 3 does
    // so only for a slice-major master; otherwise it is laid out and allocated on the normal road,
    // as kind 4 is.
    return kind == 1 || kind == 2 ||
           (kind == 3 && master && rmFlag(master, 0, RM_FLAG0_SLICE_MAJOR));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Creation

uint32_t rmiFillPrivateDriverData(const RM_RESOURCE_EXC *pResource,
                                  RM_PRIVATE_DRIVER_DATA_EXC *pData)
{
    *pData = RM_PRIVATE_DRIVER_DATA_EXC{};
    pData->magic = MM_PRIVATE_DATA_MAGIC;
    // The size returned must go with the data: an unshared resource sends the short form, a shared
    // one also its leading record bytes.
    if (!rmFlag(pResource, 9, RM_FLAG9_SHARED))
        return RM_PRIVATE_DATA_SIZE;
    std::memcpy(pData->resource, pResource, RM_SHARED_RESOURCE_BYTES);
    // The owner is a pointer of this process and means nothing to another one that opens the
    // resource.
    std::memset(pData->resource + offsetof(RM_RESOURCE_EXC, owner), 0, sizeof(pResource->owner));
    return RM_SHARED_PRIVATE_DATA_SIZE;
}

void rmiTakePoolEntry(DUZ2Server_exc *pServer, HWM_ALLOCPOOL_EXC *pPool, MM_DRIVERID_EXC driverId,
                      uint32_t state, RM_POOL_ENTRY_EXC *pEntry)
{
    RM_POOL_ENTRY_EXC *e = pEntry;
    // Without a pool or a free entry the allocation pointer stays unset, which tells
    // freeHostRecords that there is nothing to return. The status block is written either way.
    if (pPool && hwmAllocPoolNew_exc(pServer, pPool, &e->poolIndex, &e->entry, driverId) >= 0) {
        hwmAllocPoolGetAt_exc(pServer, pPool, e->poolIndex, e->entry, &e->allocation, &e->offset);
        uint32_t *data = nullptr;
        if (hwmAllocPoolGetData_exc(pServer, pPool, e->poolIndex, e->entry, &data) == 0 && data) {
            *data = 0;
            hwmAllocPoolReleaseData_exc(pServer, pPool, e->poolIndex, e->entry, &data);
        }
    }
    e->status->value = 0;
    e->status->state = state;
}

void rmiTakeAllocation(const DUZ2Server_exc *pServer, MM_ALLOCATION_EXC *rec,
                       const MMARG_ALLOC_ENTRY &entry)
{
    // Placement bit 1 also needs a buffer kind of the owner (flag byte 4 bits 5-7).
    const bool fixed = mmiTakeAllocation_exc(
        rec, *static_cast<const MM_ALLOCATION_DESC_EXC *>(entry.pDescriptor), entry);
    rec->fenceValue = entry.kernelValue;
    // Above 31 means that one of bits 5 to 7 is set, the lowest of them being worth 32. The
    // record's owner must therefore be set before this runs, which the describing step does.
    const bool buffered = fixed && rec->pOwner && rec->pOwner->flags.bytes[4] > 31;
    uint8_t placement = static_cast<uint8_t>((fixed ? 1 : 0) | (buffered ? 2 : 0));
    // With the dump enabled the allocation counts as not fixed, whatever the kernel granted.
    if (pServer->cteDumpEnabled)
        placement = 0;
    rec->placement = static_cast<uint8_t>((rec->placement & ~MM_PLACEMENT_FIXED) | placement);
}

void rmiStartCompanion(RM_RESOURCE_EXC *pCompanion, RM_RESOURCE_EXC *pMaster)
{
    // The copy stops before the table pointers, so the companion keeps the tables laid out for it.
    // It overwrites everything ahead of them, so changes to the companion's format or flags must
    // follow this call.
    std::memcpy(pCompanion, pMaster, offsetof(RM_RESOURCE_EXC, subresources));
    pCompanion->master = pMaster;
}

void rmiStartZl1Companion(RM_RESOURCE_EXC *pZl1, RM_RESOURCE_EXC *pMaster)
{
    rmiStartCompanion(pZl1, pMaster);
    pZl1->format = HW_FORMAT_ZL1;
    setBits(pZl1->flags, 0, RM_FLAG0_TILED, false);
    setBits(pZl1->flags, 1, RM_FLAG1_ZL1_BUFFER, true);
    // Without this the info step would treat the buffer as depth: setDriverId tests the
    // depth/stencil bit before the ZL1 one.
    setBits(pZl1->flags, 4, RM_FLAG4_DEPTH_STENCIL, false);
    setBits(pZl1->flags, 3, RM_FLAG3_DEPTH_AS_DS, false);
}

uint32_t rmCalcPrivateResourceSize_exc(DUZ2Server_exc *pServer, const RMARG_CALC_EXC *pArg)
{
    const uint64_t size = privateSizeOf(arrangementOf(pServer, *pArg));
    // Zero means that the size does not fit 32 bits; a valid record is not that small, so callers
    // can take it as failure.
    return fits32(size) ? static_cast<uint32_t>(size) : 0;
}

int rmCreateResource_exc(DUZ2Server_exc *pServer, RMARG_CREATERESOURCE_EXC *pArg)
{
    RM_RESOURCE_EXC *r = pArg ? pArg->resource : nullptr;
    if (!r)
        return kInvalidArgument;
    // Comes before the check, which then demands surfaces for it, and before setup, which lays out
    // the shorter record.
    if (r->pool == MM_POOL_SYSTEM && pArg->source.surfaces)
        r->flags.bytes[0] |= RM_FLAG0_PRE_ALLOCATED;
    if (!requestIsSound(pArg))
        return kInvalidArgument;
    // Setup zeroes everything from the table pointers on, so a record that still holds allocations
    // must be destroyed before it is created again. The block must have the size that
    // rmCalcPrivateResourceSize_exc gave for the same flags, count, depth, dimension and format.
    const int status = rmiSetupResourceStructure_exc(pServer, r);
    if (status)
        return status;
    if (rmFlag(r, 0, RM_FLAG0_PRE_ALLOCATED))
        return rmiCreatePreAllocatedResource_exc(pServer, pArg);
    if (copiesLayout(pArg))
        return rmiCreateShadowResourceByCopyLayout_exc(pServer, pArg);
    return rmiCreateResource_exc(pServer, pArg);
}

int rmiSetupResourceStructure_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource)
{
    RM_RESOURCE_EXC *r = pResource;
    const Arrangement a = arrangementOf(pServer, sizeRequestOf(r));
    const uint64_t size = privateSizeOf(a);
    if (!fits32(size))
        return kOutOfMemory;
    RM_VIDEO_RECORD_EXC *video = nullptr;
    // Obtained before the record is written, so that running out of memory leaves it as it was.
    // The pointer is stored after the clearing, which would wipe it.
    if (rmFlag(r, 2, RM_FLAG2_VIDEO_SURFACE) && !(video = newVideoRecords(a.subresources)))
        return kOutOfMemory;
    constexpr size_t kHeader = offsetof(RM_RESOURCE_EXC, subresources);
    std::memset(reinterpret_cast<unsigned char *>(r) + kHeader, 0, size - kHeader);
    r->videoInfo = video;
    r->privateSize = static_cast<uint32_t>(size);
    RmiCarver carving(r);
    // The carving run must end where the sizing run did; a difference means that the two took
    // different pieces.
    return arrange(carving, a, r) == size ? 0 : kOutOfMemory;
}

int rmiCreatePreAllocatedResource_exc(DUZ2Server_exc *pServer, RMARG_CREATERESOURCE_EXC *pArg)
{
    RM_RESOURCE_EXC *r = pArg->resource;
    // The depth flag follows from the format alone here. It is changed after the layout, which for
    // this road has no depth companions, so their pointer stays null.
    setBits(r->flags, 4, RM_FLAG4_DEPTH_STENCIL, DUZ2IsOneOf(r->format, {20, 40, 45, 55}));
    const int status = rmiUpdateResourceInfo_exc(pServer, r);
    if (status)
        return status;
    const uint32_t bytesPerElement = r->bitsPerElement / 8;
    if (bytesPerElement == 0)
        return kInvalidArgument;  // the aligned width divides by it
    const bool volume = r->dimension == RM_DIMENSION_VOLUME;
    uint32_t arraySlice = 0;
    uint32_t mip = 0;
    for (uint32_t i = 0; i < r->subresourceCount; ++i) {
        const RM_SURFACE_EXC &e = pArg->source.surfaces[i];
        RM_SUBRESOURCEINFO_EXC &s = r->subresources[i];
        const uint32_t sliceCount = atLeastOne(e.depth);
        // An entry may not name more slices than the table has room for: at most depth >> i for
        // mip i of a volume, one for other resources.
        if (e.width == 0 || e.height == 0 || sliceCount > (volume ? sliceEntries(r->depth, i) : 1))
            return kInvalidArgument;
        setSize(r, s, e.width, e.height);
        s.alignedHeight = s.height;
        s.sliceCount = sliceCount;
        s.pitch = e.pitch;
        s.sliceSize = e.slicePitch;
        s.mipLevel = mip;
        // The pitch in elements: 1024 bytes at 32 bits per element give 256.
        s.alignedWidth = e.pitch / bytesPerElement;
        // Block-compressed rows count the whole pitch, others just the width, rounded up to full
        // bytes.
        const uint64_t rowBytes = rmFlag(r, 0, RM_FLAG0_BLOCK_COMPRESSED)
                                      ? uint64_t{s.alignedWidth} * r->bitsPerElement / 8
                                      : (uint64_t{r->bitsPerElement} * s.width + 7) / 8;
        if (!fits32(rowBytes))
            return kOutOfMemory;
        s.rowBytes = static_cast<uint32_t>(rowBytes);
        // The slices of a volume lie slicePitch bytes apart from the entry's address on. No
        // allocation record is filled on this road, so allocationCount stays 0 and destruction
        // leaves the caller's memory alone.
        for (uint32_t k = 0; k < sliceCount; ++k) {
            s.slices[k].index = volume ? k : arraySlice;
            s.slices[k].hostAddress = e.address + uint64_t{k} * e.slicePitch;
        }
        if (++mip == r->mipLevels) {
            mip = 0;
            ++arraySlice;
        }
    }
    return 0;
}

int rmiCreateShadowResourceByCopyLayout_exc(DUZ2Server_exc *pServer, RMARG_CREATERESOURCE_EXC *pArg)
{
    RM_RESOURCE_EXC *r = pArg->resource;
    const RM_RESOURCE_EXC *m = pArg->source.master;
    int status = rmiUpdateResourceInfo_exc(pServer, r);
    if (status)
        return status;
    const uint32_t kind = shadowKindOf(r->flags);
    // The same condition under which copyLayout divides by the bytes per element; less than 8 bits
    // would make that a division by zero.
    const bool dividesByElement = (kind == 1 || kind == 2) && !(pArg->options & 1);
    if (r->subresourceCount != m->subresourceCount || !m->subresources ||
        (dividesByElement && m->bitsPerElement < 8))
        return kInvalidArgument;
    // NV12 has a chroma plane of half the luma height behind the luma. At pitch 128 and height 64
    // a slice takes 128 * 64 * 3 / 2 = 12288 bytes, where other formats take 128 * 64 * 2 / 2 =
    // 8192.
    const uint64_t planes = m->format == HW_FORMAT_NV12 ? 3 : 2;  // in halves
    uint64_t offset = 0;
    for (uint32_t i = 0; i < r->subresourceCount; ++i) {
        RM_SUBRESOURCEINFO_EXC &s = r->subresources[i];
        if (m->subresources[i].sliceCount > sliceEntries(r->depth, i))
            return kInvalidArgument;
        if (!copyLayout(m, i, kind, pArg->options, s))
            return kOutOfMemory;
        const uint64_t sliceSize = uint64_t{s.alignedHeight} * s.pitch * planes / 2;
        if (!fits32(sliceSize))
            return kOutOfMemory;
        s.sliceSize = static_cast<uint32_t>(sliceSize);
        // Slices are packed without gaps in the order of subresource and slice, all in one
        // allocation, so the final offset is also its size. It is tested once more after the loop
        // because the last step can pass 32 bits.
        for (uint32_t k = 0; k < s.sliceCount; ++k, offset += sliceSize) {
            if (!fits32(offset))
                return kOutOfMemory;
            s.slices[k].offset = static_cast<uint32_t>(offset);
        }
    }
    if (!fits32(offset))
        return kOutOfMemory;
    // Set before the request; if that fails the record has no handle, and destruction passes over
    // it.
    r->allocationCount = 1;
    MMARG_ALLOC_EXC request{
        static_cast<uint32_t>(offset), 0, r->pool, MM_DRIVERID_NONE, r, nullptr};
    status = mmAlloc_exc(pServer, &request);
    return status < 0 ? status : 0;
}

int rmiCreateResource_exc(DUZ2Server_exc *pServer, RMARG_CREATERESOURCE_EXC *pArg)
{
    if (!pServer->pService)
        return kFailure;
    void *memory = nullptr;
    if (osAllocMem(sizeof(WorkingStore), OS_TAG_DKQ0, &memory) != OS_MEM_OK)
        return kOutOfMemory;
    // Nothing is undone here on failure. What the kernel gave is already in the resource's
    // records, and the store can go in either case.
    const int status = createOnNormalRoad(pServer, pArg, *static_cast<WorkingStore *>(memory));
    osFreeMem(memory);
    return status;
}

int rmiCreateResourceInternal_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                  MM_ALLOCATION_DESC_EXC *pDescriptor)
{
    RM_RESOURCE_EXC *r = pResource;
    // Each step needs the one before: sizes follow from the format bits, the layout from the
    // sizes, and the size in record 0 from the layout.
    int status = rmiUpdateResourceInfo_exc(pServer, r);
    if (status == 0)
        status = rmiUpdateSubResourceInfo_exc(pServer, r);
    if (status == 0)
        status = rmiCalcResourceLayout_exc(pServer, r);
    if (status)
        return status;
    MM_ALLOCATION_EXC &first = r->allocations[0];
    if (!fits32(first.size))
        return kOutOfMemory;
    MMARG_ALLOC_EXC request{
        static_cast<uint32_t>(first.size), 0, r->pool, first.driverId, r, pDescriptor};
    mmCreateAllocationDesc_exc(pServer, &request);
    // rmiTakeAllocation reads the owner's flags through this pointer when the kernel has answered.
    first.pOwner = r;
    r->allocationCount = 1;
    return 0;
}

int rmiUpdateResourceInfo_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource)
{
    RM_RESOURCE_EXC *r = pResource;
    const HW_SURF_FORMAT_INFO &row = rmFormatInfo(r->format);
    // The order is fixed by what the steps read: the slice-major choice comes before the bits per
    // element, which also need the wide and depth bits, and the sample mode needs the bits per
    // element.
    takeFormatBits(pServer, r, row);
    chooseSliceMajor(pServer, r);
    choose3DTiling(pServer, r);
    setTargetKind(r, row);
    r->bitsPerElement = bitsPerElementOf(r);
    if (r->bitsPerElement == 0)
        return kInvalidArgument;
    r->msaaMode = msaaModeOf(pServer, r);
    setDriverId(r);
    return 0;
}

int rmiUpdateSubResourceInfo_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource)
{
    RM_RESOURCE_EXC *r = pResource;
    // Tested first because the ZL1 companion keeps the dimension copied from its master. Its
    // sizing also drops the multisample flag, so the marking below passes it by.
    if (rmFlag(r, 1, RM_FLAG1_ZL1_BUFFER)) {
        sizeZl1Subresources(r);
    } else if (r->dimension == RM_DIMENSION_BUFFER) {
        RM_SUBRESOURCEINFO_EXC &s = r->subresources[0];
        setSize(r, s, r->width, r->height);
        s.sliceCount = 1;
        s.slices[0].index = 0;
        s.mipLevel = 0;
    } else if (r->dimension == RM_DIMENSION_VOLUME) {
        sizeVolumeSubresources(r);
    } else {
        sizeSurfaceSubresources(r);
    }
    if (rmFlag(r, 0, RM_FLAG0_MULTISAMPLED))
        for (uint32_t i = 0; i < r->subresourceCount; ++i)
            r->subresources[i].flags |= RM_SUB_MULTISAMPLED;
    return rmiCalcResourcePitch_exc(pServer, r);
}

uint32_t rmiSetFlagBufWeight_exc(DUZ2Server_exc *, const RM_RESOURCE_EXC *pResource)
{
    const RM_RESOURCE_EXC *r = pResource;
    uint32_t weight = 0;
    // A 2048 x 2048 render target that is also a texture weighs 2 + 8 = 10; the same without the
    // texture flag weighs 8.
    if (rmFlag(r, 4, RM_FLAG4_TEXTURE)) {
        if (rmFlag(r, 4, RM_FLAG4_RENDER_TARGET))
            weight = 2;
        else if (rmFlag(r, 4, RM_FLAG4_DEPTH_STENCIL | RM_FLAG4_STENCIL_FORMAT))
            weight = 4;
        else
            weight = 1;
    }
    if (r->width > 1024 || r->height > 1024 || r->arraySize > 16)
        weight += 8;
    return weight;
}

int rmiSetFlagBufInfo_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource)
{
    RM_RESOURCE_EXC *r = pResource;
    RM_FLAGBUF_INFO *info = r->flagBufInfo;
    if (!info)
        return 0;
    info->weight = rmiSetFlagBufWeight_exc(pServer, r);
    info->slotCount = r->flagBufSlotCount;
    info->groupsPerSlot =
        rmFlag(r, 5, RM_FLAG5_ALLOCATION_PER_SUBRESOURCE) ? r->subresourceCount : 1;
    // One range per slot and group: 2 slots with 6 subresources in separate allocations make 12
    // words, all starting without a range.
    const uint64_t ranges = uint64_t{info->slotCount} * info->groupsPerSlot;
    void *servers = nullptr;
    void *table = nullptr;
    if (!fits32(ranges * sizeof(uint32_t)) ||
        osAllocMem(info->slotCount * sizeof(int32_t), OS_TAG_DKQ8, &servers) != OS_MEM_OK)
        return kOutOfMemory;
    // Stored at once, so that destruction finds and frees this table if the second one cannot be
    // had.
    info->slotServers = static_cast<int32_t *>(servers);
    if (osAllocMem(static_cast<uint32_t>(ranges * sizeof(uint32_t)), OS_TAG_DKQ8, &table) !=
        OS_MEM_OK)
        return kOutOfMemory;
    info->rangeTable = static_cast<uint32_t *>(table);
    std::fill(info->rangeTable, info->rangeTable + ranges, RM_FLAGBUF_NO_RANGE);
    std::fill(info->slotServers, info->slotServers + info->slotCount, RM_FLAGBUF_SLOT_NEW);
    const uint32_t targetKind =
        (r->flags.bytes[3] & RM_FLAG3_TARGET_KIND) >> RM_FLAG3_TARGET_KIND_SHIFT;
    // A typeless colour resource is described by its base format; depth and stencil keep their
    // own.
    const Hw_Surf_Format code = rmFlag(r, 2, RM_FLAG2_TYPELESS) && targetKind == 0
                                    ? rmFormatInfo(r->format).baseFormat
                                    : r->format;
    // Bits 4-11 hold the format, 12-13 the sample mode, 14-15 the target kind. Format 20 with mode
    // 2 and kind 1 gives 3 + 0x140 + 0x2000 + 0x4000 = 0x6143.
    info->descriptor = static_cast<uint16_t>(kFlagBufDescriptorBase | (code & 0xff) << 4 |
                                             (r->msaaMode & 3) << 12 | (targetKind & 3) << 14);
    return 0;
}

int rmiCreateFlagBuf_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                         MM_ALLOCATION_DESC_EXC *pDescriptor)
{
    RM_RESOURCE_EXC *r = pResource;
    RM_FLAGBUF_INFO *info = r->flagBufInfo;
    RM_FLAGBUF_EXC *flagBuf = info->flagBuf;
    const bool perSubresource = rmFlag(r, 5, RM_FLAG5_ALLOCATION_PER_SUBRESOURCE);
    const uint64_t n = r->subresourceCount;
    const uint64_t groups = perSubresource ? n : r->arraySize;
    // Multiplied before dividing, so that rounding happens once for the total and not for each
    // subresource: 65536 bytes for 6 subresources give 393216 / 512 = 768.
    const uint64_t size = perSubresource ? uint64_t{info->flagBufSize} * n / kFlagBufDivisor
                                         : info->flagBufSize / kFlagBufDivisor;
    if (!fits32(size))
        return kOutOfMemory;
    if (size == 0)
        return kInvalidArgument;  // a layout that left the flag buffer nothing to cover
    uint64_t offset = 0;
    // Offsets grow level by level across the groups, while the table stays in subresource order.
    // With 3 levels and 2 array slices the entries are filled in the order 0, 3, 1, 4, 2, 5.
    for (uint64_t i = 0; i < r->mipLevels; ++i) {
        for (uint64_t j = 0; j < groups; ++j) {
            const uint64_t index = j * r->mipLevels + i;
            if (index >= n)
                continue;  // the table has one entry per subresource
            const RM_SUBRESOURCEINFO_EXC &s = r->subresources[index];
            const uint32_t units = s.sliceSize / kFlagBufUnit;
            if (!fits32(offset))
                return kOutOfMemory;
            // Offset and length both count 64-byte units of resource data, not bytes of the flag
            // buffer.
            flagBuf->table[index] = {static_cast<uint32_t>(offset), units};
            offset += uint64_t{units} * s.sliceCount;
        }
    }
    flagBuf->allocation.pOwner = r;
    flagBuf->allocation.driverId = MM_DRIVERID_FLAG_BUFFER;
    flagBuf->allocation.size = size;
    // The type of a flag buffer keeps it in local video memory whatever the pool asked.
    MMARG_ALLOC_EXC request{static_cast<uint32_t>(size), 0, MM_POOL_LOCAL, MM_DRIVERID_FLAG_BUFFER,
                            nullptr, pDescriptor};
    mmCreateAllocationDesc_exc(pServer, &request);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Destruction, shadows, sharing and usage

int rmDestroyResource_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource)
{
    RM_RESOURCE_EXC *r = pResource;
    if (pServer->options.KQGDW_BridgeTimeStamp)
        DumpBridgeTimeStampList(pServer);
    // Shadows and video resources go first, by the same function, then the kernel memory, then the
    // host records that the earlier steps still read. The record's block is not freed here; that
    // is left to whoever allocated it.
    int status = destroyOwnedResources(pServer, r);
    if (!rmFlag(r, 0, RM_FLAG0_PRE_ALLOCATED))
        status = releaseVideoMemory(pServer, r, status);
    freeHostRecords(pServer, r);
    return status;
}

int rmGetShadowResource_exc(DUZ2Server_exc *pServer, RMARG_CREATERESOURCE_EXC *pArg,
                            uint32_t synchronise)
{
    RM_RESOURCE_EXC *master = pArg->source.master;
    if (!master)
        return kInvalidArgument;
    // The shadow is made on the first call and kept with the master, so the shadow kind and
    // options of later requests have no effect on it.
    if (!master->shadow) {
        const int status = makeShadow(pServer, pArg, master);
        if (status)
            return status;
    }
    pArg->resource = master->shadow;
    return synchronise ? synchroniseShadow(pServer, master, pArg->existing.subresource) : 0;
}

uint32_t rmIsResourceInUse_exc(DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *pResource)
{
    if (!pServer->pService)
        return 0;
    // Looks at the resource's own allocations; companions and flag buffers are not asked about.
    // Without a kernel service nothing can be pending.
    for (uint32_t i = 0; i < pResource->allocationCount; ++i) {
        const MM_ALLOCATION_EXC &allocation = pResource->allocations[i];
        if (allocation.hAllocation &&
            cmCheckAllocationState(pServer->pService, 0, mmSvcAllocation(&allocation)))
            return 1;
    }
    return 0;
}

int rmShareResource_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource)
{
    const auto server = static_cast<int32_t>(pServer->serverId);
    int status = 0;
    forEachSharedMember(pResource, [&](RM_RESOURCE_EXC *member) {
        RM_FLAGBUF_INFO *info = member->flagBufInfo;
        // A slot given up by another server is reused first; otherwise the tables grow and the new
        // last slot is taken. If growing fails for one member, the other is still handled and the
        // failure is returned at the end.
        int32_t slot = findSlot(info, RM_FLAGBUF_SLOT_FREE);
        if (slot < 0) {
            if (!growSlotTables(info)) {
                status = kFailure;
                return;
            }
            slot = static_cast<int32_t>(info->slotCount - 1);
        }
        unbindSlot(info, static_cast<uint32_t>(slot), server);
    });
    return status;
}

int rmUnshareResource_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource)
{
    const auto server = static_cast<int32_t>(pServer->serverId);
    forEachSharedMember(pResource, [&](RM_RESOURCE_EXC *member) {
        const int32_t slot = findSlot(member->flagBufInfo, server);
        // A server without a slot is no error, so unsharing twice does no harm.
        if (slot < 0)
            return;
        // Must come before unbindSlot, which overwrites the range numbers of the slot.
        rmFreeMxuRange_exc(pServer, member, nullptr);
        unbindSlot(member->flagBufInfo, static_cast<uint32_t>(slot), RM_FLAGBUF_SLOT_FREE);
    });
    return 0;
}

int rmInitResource_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource, uint32_t subresource)
{
    // Only vertex buffers are zeroed; for other resources the call succeeds without touching them.
    if (!rmFlag(pResource, 4, RM_FLAG4_VERTEX_BUFFER))
        return 0;
    void *address = nullptr;
    RMARG_LOCK_EXC lock{pResource, subresource, RM_LOCK_WRITE_ONLY, nullptr, &address, nullptr,
                        nullptr};
    const int status = rmLock_exc(pServer, &lock);
    if (status < 0)
        return status;
    // The width of a vertex buffer is taken as its size in bytes.
    std::memset(address, 0, pResource->width);
    RMARG_UNLOCK_EXC unlock{lock.resource, subresource, 0};
    return rmUnlock_exc(pServer, &unlock);
}

void rmUpdateSubresourceDirtyStatus_exc(DUZ2Server_exc *, RM_RESOURCE_EXC *pResource,
                                        uint32_t first, uint32_t count, uint32_t status)
{
    RM_RESOURCE_EXC *r = pResource;
    // The mark on the whole resource is only raised here; a status of 0 cleans the subresources
    // but leaves it standing.
    if (status)
        r->flags.bytes[9] |= RM_FLAG9_DIRTY;
    // All depth slices of a volume's mip level belong to one subresource, so there is at most one
    // to mark.
    if (r->dimension == RM_DIMENSION_VOLUME)
        count = std::min(count, 1u);
    const uint16_t dirty = static_cast<uint16_t>((status & 3) << RM_SUB_DIRTY_SHIFT);
    for (uint64_t k = 0; k < count; ++k) {
        // Steps through the same mip level of successive array slices: with 3 levels, first 1 and
        // count 2 reach subresources 1 and 4. A count that runs past the end stops there.
        const uint64_t index = first + uint64_t{r->mipLevels} * k;
        if (index >= r->subresourceCount)
            break;
        RM_SUBRESOURCEINFO_EXC &s = r->subresources[index];
        s.flags = static_cast<uint16_t>((s.flags & ~RM_SUB_DIRTY) | dirty);
    }
}

void rmUpdateResourceUsage(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource)
{
    RM_RESOURCE_EXC *r = pResource;
    if (r->format != HW_FORMAT_NV12 || !rmiIsFormatForVideoUse(pServer, r))
        return;
    // A decode target is local when the video engine option is off or for the listed applications;
    // other resources are local when they are render targets. The flag at the end forces local
    // memory in either case.
    const bool local = (rmFlag(r, 5, RM_FLAG5_DECODE_TARGET)
                            ? !pServer->options.KQGDW_Use_CnM_video_engine ||
                                  DUZ2IsOneOf(DUZ2ApplicationId(pServer), {1, 5, 6, 81})
                            : rmFlag(r, 4, RM_FLAG4_RENDER_TARGET)) ||
                       rmFlag(r, 12, RM_FLAG12_LOCAL_VIDEO);
    // Pool and layout change together: local memory goes with slice-major, nonlocal with the
    // linear layout for the processor. chooseSliceMajor keeps this choice for NV12 without shadow
    // kind, so the call has to come before creation to take effect.
    r->pool = local ? MM_POOL_LOCAL : MM_POOL_NONLOCAL;
    setBits(r->flags, 0, RM_FLAG0_SLICE_MAJOR, local);
    setBits(r->flags, 12, RM_FLAG12_CPU_OPTIMISED, !local);
}
