/*
 * Chooses type, pool, alignment, priority and memory segments for a GPU allocation, has the
 * service layer make it and keeps the result in an allocation record. mmAlloc_exc runs the whole
 * path: the type comes first because the other choices depend on it, then the descriptor is built,
 * and the record is filled once the service call succeeds. Lock, unlock and free work from that
 * record, where a zero handle means nothing is allocated. mmInit_exc gives the service layer fence
 * callbacks that forward to the hwm event functions. Separately, mmInitSlotID_exc lays out the
 * relocation slots.
 */
#include "core/mm_exc.h"

#include <cstring>
#include <initializer_list>

#include "core/Server_exc.h"
#include "core/hwm_query_exc.h"
#include "core/rm_resource_exc.h"

// Only entry 0 starts at -1, the others at 0; the bases mean nothing until mmInitSlotID_exc has
// run.
int32_t SlotBase[MM_DRIVERID_COUNT] = {-1};

namespace {

constexpr int kFailure = static_cast<int>(0x80000008);
constexpr int kInvalidArgument = static_cast<int>(0x80000003);

// Relocation slots a driver id owns; every id not named has one.
struct SlotCount {
    uint32_t slots;
    std::initializer_list<MM_DRIVERID_EXC> ids;
};

// An id should stand in one row only, since slotsOf takes the first match. A changed count shifts
// the base of every higher id.
const SlotCount kSlotCounts[] = {
    {128, {8, 14, 20, 26, 38, 53}},
    {32, {3, 48, 49, 50}},
    {20, {11, 17, 23, 29, 41, 56, 80}},
    {16, {10, 16, 22, 28, 40, 55, 75, 83}},
    {8, {42, 43, 57, 76, 78}},
    {4, {32, 34, 35}},
};

uint32_t slotsOf(MM_DRIVERID_EXC id)
{
    for (const SlotCount &count : kSlotCounts)
        for (MM_DRIVERID_EXC named : count.ids)
            if (named == id)
                return count.slots;
    return 1;
}

// Allocation type by driver id 0-83; ids above give type 0.
constexpr uint8_t kTypeByDriverId[] = {
    0,  34, 34, 1,  2,  32, 17, 20, 4,  21, 22, 3,  17, 20, 4,  21, 22, 3,  17, 20, 4,
    21, 22, 3,  17, 20, 4,  21, 22, 3,  17, 17, 3,  17, 3,  13, 18, 20, 4,  21, 22, 3,
    7,  7,  9,  11, 15, 23, 0,  0,  0,  17, 20, 4,  21, 22, 3,  7,  0,  0,  0,  0,  0,
    0,  0,  0,  0,  0,  31, 33, 1,  14, 14, 24, 35, 25, 0,  0,  0,  0,  0,  0,  0,  25};
// Guards the table's length, because a missing entry would shift the types of all ids after it.
static_assert(sizeof(kTypeByDriverId) == 84);

// Both tables below have one entry per type from 0 to 37; a new type needs a value in each.
constexpr uint32_t kTypeCount = 38;

// Alignment in bytes by type; types above give 16,384.
constexpr uint32_t kAlignmentByType[kTypeCount] = {
    32768, 4,     32,    256,   16384, 16384, 16384, 32768, 16384, 16384, 16384, 16384, 16384,
    4,     4,     16384, 16384, 256,   256,   16384, 256,   256,   256,   64,    32,    4096,
    16384, 16384, 16384, 32768, 32768, 64,    4,     4,     256,   16384, 16384, 32768};
constexpr uint32_t kDefaultAlignment = 16384;

constexpr uint32_t kPriorityLow = 0x28000000;
constexpr uint32_t kPriorityMedium = 0x78000000;
constexpr uint32_t kPriorityHigh = 0xa0000000;
constexpr uint32_t kPriorityHigher = 0xa0001000;
constexpr uint32_t kPriorityHighest = 0xc8000000;

constexpr uint32_t L = kPriorityLow, M = kPriorityMedium, H = kPriorityHigh,
                   X = kPriorityHigher, T = kPriorityHighest;
// Priority by type; types above give the lowest.
constexpr uint32_t kPriorityByType[kTypeCount] = {L, L, L, H, M, H, T, H, H, T, T, T, T,
                                                  L, M, T, T, H, H, H, M, M, M, T, T, T,
                                                  T, T, L, T, T, T, T, L, M, X, L, T};

uint32_t typeOfResource(const RM_RESOURCE_EXC *r)
{
    // The first match in the chain wins, so its order matters: a texture that is also a render
    // target gives 5, not 4, and a primary surface gives 29 whatever else it is. The two tests
    // after the chain override its result, the last one above all.
    uint32_t type = 0;
    const bool texture = rmFlag(r, 4, RM_FLAG4_TEXTURE);
    if (rmFlag(r, 5, RM_FLAG5_PRIMARY))
        type = 29;
    else if (rmFlag(r, 4, RM_FLAG4_RENDER_TARGET))
        type = texture ? 5 : 7;
    else if (rmFlag(r, 4, RM_FLAG4_DEPTH_STENCIL | RM_FLAG4_STENCIL_FORMAT))
        type = texture ? 6 : rmFlag(r, 4, RM_FLAG4_DEPTH_STENCIL) ? 9 : 11;
    else if (texture)
        type = 4;
    else if (rmFlag(r, 1, RM_FLAG1_ZL1_BUFFER))
        type = 15;
    else if (rmFlag(r, 5, RM_FLAG5_DECODE_TARGET))
        type = 26;
    else if (rmFlag(r, 4, RM_FLAG4_INDEX_BUFFER))
        type = 2;
    else if (rmFlag(r, 4, RM_FLAG4_OTHER_BUFFER))
        type = 3;
    else if (rmFlag(r, 4, RM_FLAG4_VERTEX_BUFFER))
        type = 1;
    else if (rmFlag(r, 4, RM_FLAG4_STREAM_OUTPUT))
        type = 13;
    if (rmFlag(r, 5, RM_FLAG5_OVERLAY))
        type = 30;
    if (rmFlag(r, 12, RM_FLAG12_RESERVED_TYPE))
        type = 37;
    return type;
}

// The segment slots of the descriptor: A, B and C in order.
struct SegmentSlots {
    uint32_t segments[3];  // 0: slot unused
    uint32_t mask;
};

SegmentSlots slotsForPool(uint32_t pool, const RM_RESOURCE_EXC *r)
{
    // Mask bit n - 1 stands for segment n, so segments 2 and 3 give 2 | 4 = 6. A resource with
    // flag-buffer information is kept out of segment 3, unless it is CPU-optimised in the
    // non-local pool, where that test comes first and picks segment 3 alone.
    const bool flagBuffer = r && r->flagBufInfo;
    if (pool == MM_POOL_LOCAL)
        return {{1, 0, 0}, 1};
    if (pool == MM_POOL_NONLOCAL) {
        if (r && rmFlag(r, 12, RM_FLAG12_CPU_OPTIMISED))
            return {{3, 0, 0}, 4};
        return flagBuffer ? SegmentSlots{{2, 0, 0}, 2} : SegmentSlots{{2, 3, 0}, 6};
    }
    return flagBuffer ? SegmentSlots{{1, 2, 0}, 3} : SegmentSlots{{1, 2, 3}, 7};
}

void fillSegments(MM_ALLOCATION_DESC_EXC *d, uint32_t pool, const MMARG_ALLOC_EXC *pArg)
{
    const SegmentSlots slots = slotsForPool(pool, pArg->pResource);
    // The flag is shifted as it stands, so these lines rely on MM_ALLOC_CACHED being bit 0.
    const uint32_t cache = pArg->flags & MM_ALLOC_CACHED;
    for (uint32_t i = 0; i < 3; ++i) {
        if (!slots.segments[i])
            continue;
        // Each slot takes six bits, the segment number below and the cache bit at bit 5. Uncached
        // segments 2 and 3 give 2 | 3 << 6 = 0xc2; 1, 2 and 3 give 0x3081. The OR needs a
        // descriptor that was cleared before.
        d->segmentSlots |= (slots.segments[i] | cache << 5) << (6 * i);
        d->slotBytes[i] = static_cast<uint8_t>(cache << 7);
    }
    d->segmentMask = slots.mask;
    d->segmentMask2 = slots.mask;
}

uint32_t applicationWord(const DUZ2Server_exc *pServer)
{
    const uint32_t app = DUZ2ApplicationId(pServer);
    // Id 41 lies between the two ranges and gets the default of 16.
    if ((app >= 38 && app <= 40) || (app >= 42 && app <= 44))
        return 64;
    if (app == 57)
        return 4;
    if (app == 79 || app == 80)
        return 3;
    return 16;
}

bool cpuAccess(const DUZ2Server_exc *pServer, const MMARG_ALLOC_EXC *pArg)
{
    // The option overrides everything. After it a resource decides by its software-processing
    // flag, and the driver id counts only when there is no resource.
    if (pServer->options.KQGDW_UseCPUBlt)
        return true;
    if (pArg->pResource)
        return !rmFlag(pArg->pResource, 9, RM_FLAG9_SOFTWARE_PROCESSING);
    return pArg->driverId != MM_DRIVERID_FLAG_BUFFER;
}

uint8_t flagBit(bool set, uint8_t bit)
{
    return set ? bit : 0;
}

void fillFromResource(MM_ALLOCATION_DESC_EXC *d, const RM_RESOURCE_EXC *r)
{
    d->resourceMark = MM_DESC_WITH_RESOURCE;
    // flags[0] is ORed because mmCreateAllocationDesc_exc has already put the CPU-access bit
    // there; the other flag bytes are assigned whole.
    d->flags[0] |= flagBit(rmFlag(r, 12, RM_FLAG12_CPU_OPTIMISED), MM_DESC_CPU_OPTIMISED) |
                   flagBit(rmFlag(r, 0, RM_FLAG0_SLICE_MAJOR), MM_DESC_SLICE_MAJOR);
    d->flags[1] = flagBit(rmFlag(r, 5, RM_FLAG5_OVERLAY), MM_DESC_OVERLAY);
    d->flags[3] = flagBit(rmFlag(r, 9, RM_FLAG9_SHARED), MM_DESC_SHARED) |
                  flagBit(rmFlag(r, 5, RM_FLAG5_PRIMARY), MM_DESC_PRIMARY);
    d->flags[4] = flagBit(rmFlag(r, 5, RM_FLAG5_DIRECT_FLIP), 1);
    d->format = r->format;
    d->width = r->width;
    d->height = r->height;
    // The pitch is that of the first subresource, or 0 when the resource has no subresource array.
    d->pitch = r->subresources ? r->subresources[0].pitch : 0;
    d->bitsPerElement = r->bitsPerElement;
    // Copied by byte offset, not by field, so a change to the layout of RM_RESOURCE_EXC must keep
    // RM_DESCRIPTOR_WORDS_OFFSET and RM_DESCRIPTOR_WORDS_SIZE in step.
    std::memcpy(d->resourceWords, reinterpret_cast<const unsigned char *>(r) + RM_DESCRIPTOR_WORDS_OFFSET,
                RM_DESCRIPTOR_WORDS_SIZE);
}

// Whether the front end must make the allocation directly in the kernel.
uint32_t forKernel(const MMARG_ALLOC_EXC *pArg, uint32_t type)
{
    // The request flag forces a kernel allocation for any type. Otherwise types 0-19, 24, 34 and
    // 35 give 0 and the rest 1: a plain texture (4) gives 0, a primary surface (29) gives 1.
    if (pArg->flags & MM_ALLOC_FOR_KERNEL)
        return 1;
    return type <= 19 || DUZ2IsOneOf(type, {24, 34, 35}) ? 0 : 1;
}

MM_ALLOCATION_EXC *allocationRecord(const MMARG_ALLOC_EXC *pArg)
{
    // An explicit output record takes precedence over the resource's own; with neither the result
    // is null, which mmAlloc_exc turns into an error.
    if (pArg->pOutput)
        return static_cast<MM_ALLOCATION_EXC *>(pArg->pOutput);
    return pArg->pResource ? pArg->pResource->allocations : nullptr;
}

void fillRecord(MM_ALLOCATION_EXC *rec, const MM_ALLOCATION_DESC_EXC &d, const MMARG_ALLOC_ENTRY &entry,
                const MMARG_ALLOC_EXC *pArg)
{
    const bool fixed = mmiTakeAllocation_exc(rec, d, entry);
    rec->driverId = pArg->driverId;
    rec->pOwner = pArg->pResource;
    // The bit is set or cleared explicitly because a record can be used again and may still carry
    // the placement of its previous allocation.
    rec->placement = fixed ? (rec->placement | MM_PLACEMENT_FIXED)
                           : (rec->placement & static_cast<uint8_t>(~MM_PLACEMENT_FIXED));
}

DUZ2Server_exc *serverOf(void *pServer)
{
    return static_cast<DUZ2Server_exc *>(pServer);
}

}  // namespace

bool mmiTakeAllocation_exc(MM_ALLOCATION_EXC *pRecord, const MM_ALLOCATION_DESC_EXC &descriptor,
                           const MMARG_ALLOC_ENTRY &entry)
{
    const MM_ALLOCATION_DESC_EXC &d = descriptor;
    pRecord->hAllocation = entry.handle;
    pRecord->kernelWord = d.kernelWord;
    pRecord->size = d.size;
    pRecord->alignment = d.alignment;
    pRecord->segmentMask = d.segmentMask;
    pRecord->segmentMask2 = d.segmentMask2;
    std::memcpy(&pRecord->descriptorFlags, d.flags, sizeof(pRecord->descriptorFlags));
    // True when both masks agree on segment 2 alone or on segments 2 and 3. Segment 3 alone (mask
    // 4) does not count, nor does any mask that includes segment 1.
    return d.segmentMask == d.segmentMask2 && (d.segmentMask == 2 || d.segmentMask == 6);
}

int mmInitSlotID_exc()
{
    // Each base is the sum of the slot counts before it. Ids 0 to 2 own one slot each, so id 3
    // starts at 3; it owns 32, so id 4 starts at 35.
    SlotBase[0] = 0;
    for (MM_DRIVERID_EXC d = 1; d < MM_DRIVERID_COUNT; ++d)
        SlotBase[d] = SlotBase[d - 1] + static_cast<int32_t>(slotsOf(d - 1));
    return 0;
}

uint32_t mmGetAllocationType_exc(DUZ2Server_exc *, const MMARG_ALLOC_EXC *pArg)
{
    // The driver id decides whenever one is given, even with a resource present. The resource's
    // flags are used only for MM_DRIVERID_NONE, and ids past the table give type 0.
    if (pArg->driverId != MM_DRIVERID_NONE || !pArg->pResource)
        return pArg->driverId < sizeof(kTypeByDriverId) ? kTypeByDriverId[pArg->driverId] : 0;
    return typeOfResource(pArg->pResource);
}

uint32_t mmGetAllocationAlingment_exc(DUZ2Server_exc *, const MMARG_ALLOC_EXC *, uint32_t type)
{
    return type < kTypeCount ? kAlignmentByType[type] : kDefaultAlignment;
}

uint32_t mmGetAllocationPriority_exc(DUZ2Server_exc *, const MMARG_ALLOC_EXC *pArg, uint32_t type)
{
    const RM_RESOURCE_EXC *r = pArg->pResource;
    // These resources get the highest priority whatever their type: video surfaces, and shared
    // render targets with software processing.
    if (r && (rmFlag(r, 2, RM_FLAG2_VIDEO_SURFACE) ||
              (rmFlag(r, 9, RM_FLAG9_SHARED) && rmFlag(r, 4, RM_FLAG4_RENDER_TARGET) &&
               rmFlag(r, 9, RM_FLAG9_SOFTWARE_PROCESSING))))
        return kPriorityHighest;
    return type < kTypeCount ? kPriorityByType[type] : kPriorityLow;
}

uint32_t mmGetAllocationPoolType_exc(DUZ2Server_exc *pServer, const MMARG_ALLOC_EXC *pArg,
                                     uint32_t type)
{
    const RM_RESOURCE_EXC *r = pArg->pResource;
    uint32_t pool = pArg->pool;
    // Once set, `forced` keeps the pool from being widened and from being replaced by the
    // default-pool option further down. The resource flags can still change a forced pool.
    bool forced = false;
    if (DUZ2IsOneOf(type, {23, 24, 29, 30})) {
        pool = MM_POOL_LOCAL;
        forced = true;
    } else if (type == 26 || type == 27) {
        forced = true;
        // Types 26 and 27 keep the pool that was asked for, except that the any-video pool is
        // narrowed to local.
        if (pool == MM_POOL_ANY_VIDEO)
            pool = MM_POOL_LOCAL;
    } else if (type == 32) {
        pool = MM_POOL_NONLOCAL;
        forced = true;
    }
    const bool software = r && rmFlag(r, 9, RM_FLAG9_SOFTWARE_PROCESSING);
    if (r) {
        forced = forced || rmFlag(r, 9, RM_FLAG9_FORCED_POOL);
        if (rmFlag(r, 2, RM_FLAG2_SHADOW_KIND) || rmFlag(r, 8, RM_FLAG8_NO_SPECIAL_LAYOUT | RM_FLAG8_DYNAMIC))
            pool = MM_POOL_NONLOCAL;
        // This comes after the type rules and overrides them: a shared primary surface without
        // software processing ends up non-local although type 29 asked for local.
        if (!software && rmFlag(r, 9, RM_FLAG9_SHARED)) {
            pool = MM_POOL_NONLOCAL;
            forced = true;
        }
        // Returns at once, so unordered access stays local against both the sharing rule above and
        // the default-pool option.
        if (rmFlag(r, 3, RM_FLAG3_UNORDERED_ACCESS))
            return MM_POOL_LOCAL;
    }
    // An unforced local request is widened to any video pool, apart from type 35 and
    // software-processed resources. A plain texture asking for local memory therefore gets
    // MM_POOL_ANY_VIDEO, unless the option below replaces it.
    if (pool == MM_POOL_LOCAL && type != 35 && !forced)
        pool = software ? MM_POOL_LOCAL : MM_POOL_ANY_VIDEO;
    if (!forced && pServer->options.KQGDW_DefaultPoolSettings == 1)
        pool = MM_POOL_LOCAL;
    else if (!forced && pServer->options.KQGDW_DefaultPoolSettings == 2)
        pool = MM_POOL_NONLOCAL;
    return pool;
}

void mmCreateAllocationDesc_exc(DUZ2Server_exc *pServer, MMARG_ALLOC_EXC *pArg)
{
    const uint32_t type = mmGetAllocationType_exc(pServer, pArg);
    const uint32_t pool = mmGetAllocationPoolType_exc(pServer, pArg, type);
    // Here pOutput must point to a descriptor, whereas mmAlloc_exc takes an allocation record
    // through the same field.
    auto *d = static_cast<MM_ALLOCATION_DESC_EXC *>(pArg->pOutput);
    // Clearing comes first: fillSegments ORs into the slots and skips unused ones, and fields not
    // set below must read as zero.
    std::memset(d, 0, sizeof(*d));
    d->size = pArg->size;
    d->alignment = mmGetAllocationAlingment_exc(pServer, pArg, type);
    d->priority = mmGetAllocationPriority_exc(pServer, pArg, type);
    d->type = type;
    d->flags[0] = flagBit(cpuAccess(pServer, pArg), MM_DESC_CPU_ACCESS);
    fillSegments(d, pool, pArg);
    d->word44 = 2;
    d->appWord = applicationWord(pServer);
    if (pArg->pResource) {
        fillFromResource(d, pArg->pResource);
    } else {
        d->resourceMark = MM_DESC_NO_RESOURCE;
        d->typeMark = flagBit(type == 35, MM_DESC_TYPE35_BARE);
    }
}

int mmAlloc_exc(DUZ2Server_exc *pServer, MMARG_ALLOC_EXC *pArg)
{
    // Looked up before pOutput is redirected below; afterwards the field would yield the
    // descriptor instead of the record.
    MM_ALLOCATION_EXC *rec = allocationRecord(pArg);
    if (!rec)
        return kInvalidArgument;
    if (!pServer->pService)
        return kFailure;
    MM_ALLOCATION_DESC_EXC d;
    void *output = pArg->pOutput;
    // pOutput is lent to the descriptor builder and then restored, so the caller gets its argument
    // back unchanged on success and failure alike.
    pArg->pOutput = &d;
    mmCreateAllocationDesc_exc(pServer, pArg);
    pArg->pOutput = output;
    // Has to follow the descriptor's creation, whose clearing would wipe it.
    d.byte156 = rec->descriptorByte156;

    uint32_t privateData[2] = {MM_PRIVATE_DATA_MAGIC, 0};
    MMARG_ALLOC_ENTRY entry{};
    entry.pDescriptor = &d;
    entry.descriptorSize = sizeof(d);
    MMARG_ALLOC request{};
    request.pOwner = pArg->pResource ? static_cast<__SvcResource *>(pArg->pResource->owner) : nullptr;
    request.pPrivateData = privateData;
    request.privateDataSize = sizeof(privateData);
    request.count = 1;
    request.pEntries = &entry;
    request.large = forKernel(pArg, d.type);
    const int status = mmAlloc(pServer->pService, &request);
    // A failed request returns before fillRecord, so the record keeps its previous contents.
    if (status < 0)
        return status;
    fillRecord(rec, d, entry, pArg);
    return status;
}

int mmLock_exc(DUZ2Server_exc *pServer, MMARG_LOCK_EXC *pArg)
{
    return mmLock(pServer->pService, pArg);
}

int mmUnlock_exc(DUZ2Server_exc *pServer, MMARG_UNLOCK_EXC *pArg)
{
    return mmUnlock(pServer->pService, pArg);
}

int mmFree_exc(DUZ2Server_exc *pServer, MM_ALLOCATION_EXC *pAllocation)
{
    // Freeing a record that holds nothing succeeds without a call to the service layer.
    if (!pAllocation->hAllocation)
        return 0;
    __SvcAllocation *allocation = mmSvcAllocation(pAllocation);
    MMARG_FREE request{nullptr, 1, &allocation};
    const int status = mmFree(pServer->pService, &request);
    // Cleared whatever mmFree returned, so a second call on the same record does nothing.
    pAllocation->hAllocation = 0;
    return status;
}

int mmiLockAllocation_exc(DUZ2Server_exc *pServer, const MM_ALLOCATION_EXC *pAllocation,
                          uint32_t flags, void **ppCpu)
{
    MMARG_LOCK_EXC lock{};
    lock.pAllocation = mmSvcAllocation(pAllocation);
    lock.flags = flags;
    const int status = mmLock_exc(pServer, &lock);
    *ppCpu = status == 0 ? lock.pCpuAddress : nullptr;
    return status;
}

int mmiUnlockAllocation_exc(DUZ2Server_exc *pServer, const MM_ALLOCATION_EXC *pAllocation)
{
    __SvcAllocation *allocation = mmSvcAllocation(pAllocation);
    MMARG_UNLOCK_EXC unlock{1, &allocation};
    return mmUnlock_exc(pServer, &unlock);
}

int mmSync_exc(DUZ2Server_exc *pServer, MM_ALLOCATION_EXC *pAllocations, uint32_t count)
{
    constexpr uint32_t kLockForSync = 1u << 4;
    // An empty list, or one without a single live allocation, returns 0.
    int status = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!pAllocations[i].hAllocation)
            continue;
        void *cpu = nullptr;
        // The address is not used; locking with this flag and unlocking again is the whole
        // purpose. The first failure ends the walk and leaves the remaining allocations untouched.
        status = mmiLockAllocation_exc(pServer, &pAllocations[i], kLockForSync, &cpu);
        if (status < 0)
            return status;
        status = mmiUnlockAllocation_exc(pServer, &pAllocations[i]);
        if (status < 0)
            return status;
    }
    return status;
}

void mmInit_exc(DUZ2Server_exc *pServer)
{
    // Without a service there is nobody to register with, and the call has no effect.
    if (!pServer->pService)
        return;
    MMARG_INIT init{};
    init.allocationManager = pServer->options.KQGDW_Allocation_Manager ? 1 : 0;
    init.managedDmaBuffer = pServer->options.KQGDW_D3D_UMDManagedDMABuffer ? 1 : 0;
    init.pfnCreateFence = mmCreateFence_exc;
    init.pfnSendFence = mmSendFence_exc;
    init.pfnIsFenceBack = mmIsFenceBack_exc;
    init.pfnGetCurrentFence = mmGetCurrentFence_exc;
    init.pfnDestroyFence = mmDestroyFence_exc;
    // Passed along for the callbacks below, which take the server as an untyped pointer and cast
    // it back with serverOf.
    init.pServer = pServer;
    mmInitalize(pServer->pService, &init);
}

void *mmCreateFence_exc(void *pServer, uint32_t type)
{
    HWM_EVENT_EXC *event = nullptr;
    // A failed creation is reported as a null event, because the callback's return type has no
    // room for a status.
    return hwmCreateEvent_exc(serverOf(pServer), &event, type) < 0 ? nullptr : event;
}

void mmDestroyFence_exc(void *pServer, void *pEvent)
{
    hwmDestroyEvent_exc(serverOf(pServer), static_cast<HWM_EVENT_EXC *>(pEvent));
}

int mmSendFence_exc(void *pServer, void *pEvent, uint64_t value, uint32_t, int unit7,
                    uint32_t **ppCursor)
{
    // The unnamed fifth argument is ignored and hwmSendEvent_exc gets 0 in its place.
    return hwmSendEvent_exc(serverOf(pServer), static_cast<HWM_EVENT_EXC *>(pEvent), value, 0,
                            unit7, ppCursor);
}

int mmIsFenceBack_exc(void *pServer, void *pEvent, uint64_t value)
{
    uint64_t current = 0;
    const int status =
        hwmQueryEvent_exc(serverOf(pServer), static_cast<HWM_EVENT_EXC *>(pEvent), &current);
    // A fence is back once the event has reached its value or passed it: with the event at 9,
    // value 7 is back and 10 is not. A failed query counts as not back.
    return status == 0 && current >= value ? 1 : 0;
}

uint64_t mmGetCurrentFence_exc(void *pServer, void *pEvent)
{
    uint64_t current = 0;
    const int status =
        hwmQueryEvent_exc(serverOf(pServer), static_cast<HWM_EVENT_EXC *>(pEvent), &current);
    // A failed query gives 0, which a caller cannot tell from an event that still stands at 0.
    return status == 0 ? current : 0;
}
