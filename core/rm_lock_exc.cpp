#include "core/rm_lock_exc.h"

#include <algorithm>
#include <cstddef>

#include "core/Server_exc.h"
#include "core/hwm_counter_exc.h"
#include "core/hwm_exc.h"
#include "core/rm_resource_exc.h"
#include "core/rm_state_exc.h"
#include "platform/cm_icd_common.h"
#include "platform/mm_icd_common.h"

MM_ALLOCATION_EXC *rmiSubresourceLockRecord(RM_RESOURCE_EXC *r, uint32_t subresource)
{
    const uint32_t index = rmSubresourceAllocationIndex(r, subresource);
    const uint32_t records = rmFlag(r, 0, RM_FLAG0_PRE_ALLOCATED) ? std::max(r->allocationCount, 1u)
                                                                 : r->allocationCount;
    return index < records ? &r->allocations[index] : nullptr;
}

uint64_t rmiSubresourceCpuAddress(const MM_ALLOCATION_EXC *a, const RM_SUBRESOURCEINFO_EXC &s)
{
    return a->hAllocation ? a->cpuMapping + s.slices[0].offset : s.slices[0].hostAddress;
}

uint64_t rmiSubresourceHostAddress(RM_RESOURCE_EXC *r, uint32_t subresource)
{
    const MM_ALLOCATION_EXC *a = rmiSubresourceLockRecord(r, subresource);
    if (!a || (a->hAllocation && !a->cpuMapping))
        return 0;
    return rmiSubresourceCpuAddress(a, r->subresources[subresource]);
}

namespace {

constexpr int kInvalidArgument = static_cast<int>(0x80000003);
constexpr int kFailure = static_cast<int>(0x80000008);

// Bits of the kernel lock request (beside MM_LOCK_DISCARD and MM_LOCK_RETRY, which a
// discarding lock of an allocation no command references sets).
constexpr uint32_t kRequestReadOnly = 1u << 0;
constexpr uint32_t kRequestWriteOnly = 1u << 1;
constexpr uint32_t kRequestNoWait = 1u << 2;
constexpr uint32_t kRequestHint = 1u << 3;
constexpr uint32_t kRequestCpu = 1u << 4;
constexpr uint32_t kRequestDirect = 3u << 5;  // the direct-lock upgrade
constexpr uint32_t kRequestUpgraded = 1u << 6;

constexpr uint32_t kPositionFlags = RM_LOCK_RANGE | RM_LOCK_AREA | RM_LOCK_BOX;
constexpr uint32_t kDynamicFlags = RM_LOCK_REUSE_MAPPING | RM_LOCK_DISCARD;
// Applications whose profiles change how dynamic buffers are locked.
constexpr uint32_t kApplicationDiscardingBuffers = 34;
constexpr uint32_t kApplicationSubmittingBeforeReuse = 56;
// The dirty status a write by the processor leaves.
constexpr uint32_t kDirtyByProcessor = 2;
constexpr uint32_t kBlockSide = 4;

uint8_t withBit(uint8_t byte, uint8_t bit, bool on)
{
    return static_cast<uint8_t>(on ? byte | bit : byte & ~bit);
}

uint32_t blockScale(const RM_RESOURCE_EXC *r)
{
    return rmFlag(r, 0, RM_FLAG0_BLOCK_COMPRESSED) ? kBlockSide : 1;
}

// Whether the position the flags read lies inside the subresource: the byte offset, or
// left and top (in pixels, also of block-compressed resources) and with a box the front.
bool positionInside(const RM_RESOURCE_EXC *r, const RM_SUBRESOURCEINFO_EXC &s, uint32_t flags,
                    const DUZ2_BOX *area)
{
    if (!(flags & kPositionFlags))
        return true;
    if (!area)
        return false;
    const auto left = static_cast<uint32_t>(area->left);
    if (flags & RM_LOCK_RANGE)
        return left < std::max<uint64_t>(s.sliceSize, uint64_t{s.pitch} * s.height) * s.sliceCount;
    const uint32_t scale = blockScale(r);
    const auto top = static_cast<uint32_t>(area->top);
    const bool inside = left / scale < s.width && top / scale < s.height;
    if (flags & RM_LOCK_AREA)
        return inside;
    return inside && static_cast<uint32_t>(area->front) < s.sliceCount;
}

// The offset of the locked position from the subresource's start.
uint64_t positionOffset(const RM_RESOURCE_EXC *r, const RM_SUBRESOURCEINFO_EXC &s, uint32_t flags,
                        const DUZ2_BOX *area)
{
    if (flags & RM_LOCK_RANGE)
        return static_cast<uint32_t>(area->left);
    if (!(flags & (RM_LOCK_AREA | RM_LOCK_BOX)))
        return 0;
    const uint32_t scale = blockScale(r);
    const uint64_t elementBytes = (r->bitsPerElement + 7) / 8;
    uint64_t offset = elementBytes * (static_cast<uint32_t>(area->left) / scale) +
                      uint64_t{s.pitch} * (static_cast<uint32_t>(area->top) / scale);
    if (!(flags & RM_LOCK_AREA))
        offset += uint64_t{s.sliceSize} * static_cast<uint32_t>(area->front);
    return offset;
}

bool validLock(const RMARG_LOCK_EXC *pArg)
{
    const RM_RESOURCE_EXC *r = pArg ? pArg->resource : nullptr;
    return r && pArg->address && pArg->subresource < r->subresourceCount &&
           positionInside(r, r->subresources[pArg->subresource], pArg->flags, pArg->area);
}

uint32_t requestBits(uint32_t flags)
{
    return (flags & RM_LOCK_READ_ONLY ? kRequestReadOnly : 0) |
           (flags & RM_LOCK_WRITE_ONLY ? kRequestWriteOnly : 0) |
           (flags & RM_LOCK_FAIL_AT_ONCE ? kRequestNoWait : 0) |
           (flags & RM_LOCK_DISCARD ? MM_LOCK_DISCARD : 0);
}

bool referenced(DUZ2Server_exc *pServer, const MM_ALLOCATION_EXC *a)
{
    return pServer->pService && cmCheckAllocationState(pServer->pService, 0, mmSvcAllocation(a));
}

// Maps the allocation; *pRenamed tells whether the kernel moved it to a new handle.
int mapAllocation(DUZ2Server_exc *pServer, MM_ALLOCATION_EXC *a, uint32_t request,
                  uint32_t *pRenamed)
{
    MMARG_LOCK_EXC lock{};
    lock.pAllocation = mmSvcAllocation(a);
    lock.flags = request;
    if (request & MM_LOCK_DISCARD)
        lock.kernelValue = reinterpret_cast<uintptr_t>(a) + offsetof(MM_ALLOCATION_EXC, rangeWords);
    const int status = mmLock_exc(pServer, &lock);
    if (status < 0)
        return status;
    a->cpuMapping = reinterpret_cast<uintptr_t>(lock.pCpuAddress);
    a->placement |= MM_STATE_MAPPED;
    *pRenamed = lock.handleChanged;
    return status;
}

void forgetMapping(MM_ALLOCATION_EXC *a)
{
    a->cpuMapping = 0;
    a->placement &= static_cast<uint8_t>(~(MM_STATE_MAPPED | MM_STATE_READ_ONLY));
}

int unmapAllocation(DUZ2Server_exc *pServer, MM_ALLOCATION_EXC *a)
{
    const int status = mmiUnlockAllocation_exc(pServer, a);
    if (status >= 0)
        a->placement &= static_cast<uint8_t>(~MM_STATE_MAPPED);
    return status;
}

// What one lock works on.
struct Locked {
    RM_RESOURCE_EXC *owner;   // counts the lock: the resource, or its resolve resource
    RM_RESOURCE_EXC *target;  // whose memory is handed out: the owner or its shadow
    MM_ALLOCATION_EXC *allocation;  // holds the target's subresource
    uint32_t subresource;
    uint32_t flags;
    bool viaShadow;
    bool direct;       // not through the temporary resource: the kernel's rename is reported
    uint32_t renamed;  // the kernel moved the allocation to a new handle
};

// Hands out the address and counts the lock.
int finish(RMARG_LOCK_EXC *pArg, const Locked &l, int status)
{
    const RM_SUBRESOURCEINFO_EXC &s = l.target->subresources[l.subresource];
    MM_ALLOCATION_EXC *a = l.allocation;
    const uint64_t address = rmiSubresourceCpuAddress(a, s) + positionOffset(l.target, s, l.flags, pArg->area);
    *pArg->address = reinterpret_cast<void *>(static_cast<uintptr_t>(address));
    if (pArg->pitch)
        *pArg->pitch = s.pitch;
    if (pArg->slicePitch)
        *pArg->slicePitch = s.sliceSize;
    // A read-only lock nested in a writing one keeps the writing one's mark: the last
    // unlock must still write back and flush what was written.
    const bool readOnly = (l.flags & RM_LOCK_READ_ONLY) &&
                          (!a->lockCount || (a->placement & MM_STATE_READ_ONLY));
    ++a->lockCount;
    a->placement = withBit(a->placement, MM_STATE_READ_ONLY, readOnly);
    RM_RESOURCE_EXC *r = l.owner;
    if (l.direct)
        r->flags.bytes[8] = withBit(r->flags.bytes[8], RM_FLAG8_REBIND, l.renamed & 1);
    ++r->lockCount;
    // Counted only now, so that a lock that failed leaves no lock through the shadow open.
    if (l.viaShadow)
        ++r->subresources[l.subresource].shadowLocks;
    return status;
}

// Another lock of an allocation already locked shares its mapping.
int lockAgain(RMARG_LOCK_EXC *pArg, const Locked &l)
{
    if (!l.allocation->cpuMapping || l.allocation->lockCount == UINT8_MAX)
        return kFailure;
    return finish(pArg, l, 0);
}

void runDebugHooks(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r)
{
    const DUZ2_OPTIONS_EXC &o = pServer->options;
    if (o.KQGDW_BridgeTimeStamp)
        DumpBridgeTimeStampList(pServer);
    if (o.KQGDW_SignatureMode == 2 && rmFlag(r, 4, RM_FLAG4_RENDER_TARGET))
        hwmIssue3dSignature_exc(pServer, nullptr);
}

// Before the first lock: the chip is idle under a simulator, what the processor will
// write is marked dirty, and cleared or multisampled data is resolved.
void prepareFirstLock(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, uint32_t i, uint32_t flags)
{
    if (pfnCModelFlushEngine && !pServer->noFlush)
        hwmWaitChipIdle_exc(pServer, 0);
    if (!(flags & (RM_LOCK_READ_ONLY | RM_LOCK_NO_OVERWRITE))) {
        rmUpdateSubresourceDirtyStatus_exc(pServer, r, i, 1, kDirtyByProcessor);
        if (RM_RESOURCE_EXC *stencil = rmSeparateStencil(r))
            rmUpdateSubresourceDirtyStatus_exc(pServer, stencil, i, 1, kDirtyByProcessor);
    }
    const bool target = rmFlag(r, 4, RM_FLAG4_RENDER_TARGET) || r->depthCompanions;
    const bool resolvable = rmFlag(r, 0, RM_FLAG0_MULTISAMPLED) || r->flagBufInfo;
    if (target && resolvable && !(flags & RM_LOCK_RAW))
        rmResolveSubresource_exc(pServer, r, i, 0, nullptr);
}

// A multisampled resource is locked through its resolve resource, a subresource with
// locks open through the shadow through the shadow; false when it holds no allocation.
bool redirect(RMARG_LOCK_EXC *pArg, Locked &l)
{
    RM_RESOURCE_EXC *resolve = rmResolveResource(l.owner);
    if (rmFlag(l.owner, 0, RM_FLAG0_MULTISAMPLED) && !(l.flags & RM_LOCK_NO_RESOLVE_RESOURCE) &&
        resolve) {
        l.owner = l.target = resolve;
        pArg->resource = resolve;
    }
    if (l.owner->subresources[l.subresource].shadowLocks && !(l.flags & RM_LOCK_RAW) &&
        l.owner->shadow) {
        l.target = l.owner->shadow;
        l.viaShadow = true;
    }
    l.allocation = rmiSubresourceLockRecord(l.target, l.subresource);
    return l.allocation && l.allocation->hAllocation;
}

// Drops the mapping a dynamic buffer kept.
int dropMapping(DUZ2Server_exc *pServer, MM_ALLOCATION_EXC *a)
{
    const int status = unmapAllocation(pServer, a);
    if (status >= 0)
        forgetMapping(a);
    return status;
}

// Dynamic resources: a discard under profile 34, or a mapping the allocation still holds
// reused (*pReuse) or dropped; *pSkipWait when a reusing lock may skip the wait.
int prepareDynamic(DUZ2Server_exc *pServer, Locked &l, bool *pReuse, bool *pSkipWait)
{
    const RM_RESOURCE_EXC *t = l.target;
    MM_ALLOCATION_EXC *a = l.allocation;
    const uint32_t app = DUZ2ApplicationId(pServer);
    if (app == kApplicationDiscardingBuffers && t->pool != MM_POOL_SYSTEM &&
        rmFlag(t, 4, RM_FLAG4_VERTEX_BUFFER | RM_FLAG4_INDEX_BUFFER)) {
        l.flags |= RM_LOCK_DISCARD;
        // The kept mapping goes first: the discarding lock would lock the allocation twice.
        return a->cpuMapping ? dropMapping(pServer, a) : 0;
    }
    if (a->cpuMapping) {
        if (!(l.flags & RM_LOCK_REUSE_MAPPING))
            return dropMapping(pServer, a);
        if (app == kApplicationSubmittingBeforeReuse && pServer->pService)
            cmFlush(pServer->pService, 0);
        *pReuse = true;
        return 0;
    }
    *pSkipWait = (l.flags & RM_LOCK_REUSE_MAPPING) && (a->placement & MM_STATE_FIXED_HINT);
    return 0;
}

// Submits what still references the allocation, unless the lock discards; the request
// bits that follow from it.
uint32_t waitForPendingUse(DUZ2Server_exc *pServer, const Locked &l)
{
    const bool discard = l.flags & RM_LOCK_DISCARD;
    if (!referenced(pServer, l.allocation))
        return discard ? MM_LOCK_RETRY : 0;
    const bool discardSkips =
        discard && DUZ2ApplicationId(pServer) != kApplicationDiscardingBuffers;
    if (!pServer->noFlush && !discardSkips)
        cmFlush(pServer->pService, 0);
    return 0;
}

// Steps 8 to 13 of a first lock, on the allocation the redirections chose.
int lockAllocation(DUZ2Server_exc *pServer, RMARG_LOCK_EXC *pArg, Locked &l)
{
    const RM_RESOURCE_EXC *t = l.target;
    const bool upgrade = rmFlag(t, 9, RM_FLAG9_DIRECT_LOCK) && !(l.flags & RM_LOCK_RAW);
    uint32_t request = kRequestCpu | (upgrade ? kRequestDirect : 0);
    if (rmFlag(t, 0, RM_FLAG0_SLICE_MAJOR) && !(l.flags & RM_LOCK_RAW) && !upgrade) {
        l.flags |= RM_LOCK_TEMP_RESOURCE;
        l.flags &= ~RM_LOCK_REUSE_MAPPING;
    }
    bool reuse = false;
    bool skipWait = false;
    if (rmFlag(t, 8, RM_FLAG8_DYNAMIC)) {
        const int status = prepareDynamic(pServer, l, &reuse, &skipWait);
        if (status < 0)
            return status;
        if (reuse)
            return finish(pArg, l, 0);
    } else {
        l.flags &= ~kDynamicFlags;
    }
    if (l.flags & RM_LOCK_TEMP_RESOURCE) {
        RMARG_LOCK_EXC temp = *pArg;
        temp.flags = l.flags;
        return rmiLockUsingTempResource_exc(pServer, &temp);
    }
    if (!skipWait)
        request |= waitForPendingUse(pServer, l);
    if (pServer->options.KQGDW_Use_CnM_video_engine && rmFlag(t, 5, RM_FLAG5_DECODE_BUFFER) &&
        t->pool == MM_POOL_LOCAL)
        l.flags |= RM_LOCK_DISCARD;
    request |= requestBits(l.flags) | (l.flags & RM_LOCK_KERNEL_HINT ? kRequestHint : 0);
    const int status = mapAllocation(pServer, l.allocation, request, &l.renamed);
    if (status >= 0)
        return finish(pArg, l, status);
    if (request & kRequestNoWait)
        return RM_STATUS_STILL_DRAWING;
    if (!(request & kRequestUpgraded))
        return status;
    // The kernel refused the direct lock: the whole lock again, through the shadow.
    RMARG_LOCK_EXC retry = *pArg;
    retry.flags |= RM_LOCK_TEMP_RESOURCE;
    const int retried = rmLock_exc(pServer, &retry);
    pArg->resource = retry.resource;
    return retried;
}

// The shadow's subresource is unlocked, and written back into the master unless the
// lock only read it.
int unlockThroughShadow(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, uint32_t i, uint32_t flags)
{
    const MM_ALLOCATION_EXC *a = rmiSubresourceLockRecord(r->shadow, i);
    const bool readOnly = a && (a->placement & MM_STATE_READ_ONLY);
    RMARG_UNLOCK_EXC inner{r->shadow, i, flags};
    int status = rmUnlock_exc(pServer, &inner);
    if (status < 0)
        return status;
    if (!readOnly) {
        RMARG_BLT_EXC copy = rmiShadowCopyRequest(r, i, false);
        status = rmiSyncShadowWithMasterResource_exc(pServer, &copy);
        if (status < 0)
            return status;
    }
    --r->subresources[i].shadowLocks;
    return status;
}

// Counts the lock down; the last one unmaps, but for the caller's memory and for a
// dynamic buffer that keeps its mapping after a write.
int unlockDirect(DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *r, MM_ALLOCATION_EXC *a,
                 bool readOnly, uint32_t flags)
{
    int status = 0;
    if (a->lockCount < 2) {
        const bool keep = rmFlag(r, 8, RM_FLAG8_DYNAMIC) && (a->placement & MM_STATE_KEEP_MAPPED) &&
                          !readOnly && !(flags & RM_UNLOCK_UNMAP);
        if (r->pool != MM_POOL_SYSTEM && (a->placement & MM_STATE_MAPPED) && !keep) {
            status = unmapAllocation(pServer, a);
            if (status < 0)
                return status;
        }
        if (a->lockCount)
            --a->lockCount;
    } else {
        --a->lockCount;
    }
    if (!(a->placement & MM_STATE_MAPPED))
        forgetMapping(a);
    return status;
}

}  // namespace

int rmLock_exc(DUZ2Server_exc *pServer, RMARG_LOCK_EXC *pArg)
{
    if (!validLock(pArg))
        return kInvalidArgument;
    RM_RESOURCE_EXC *r = pArg->resource;
    const uint32_t i = pArg->subresource;
    Locked l{r, r, rmiSubresourceLockRecord(r, i), i, pArg->flags, false, true, 0};
    if (!l.allocation)
        return kInvalidArgument;
    runDebugHooks(pServer, r);
    if (!l.allocation->hAllocation)
        return finish(pArg, l, 0);
    if (l.allocation->lockCount)
        return lockAgain(pArg, l);
    prepareFirstLock(pServer, r, i, l.flags);
    if (!redirect(pArg, l))
        return kInvalidArgument;
    // The resolve resource or the shadow may be locked already.
    if (l.allocation->lockCount)
        return lockAgain(pArg, l);
    return lockAllocation(pServer, pArg, l);
}

int rmiLockUsingTempResource_exc(DUZ2Server_exc *pServer, RMARG_LOCK_EXC *pArg)
{
    if (!validLock(pArg))
        return kInvalidArgument;
    RM_RESOURCE_EXC *r = pArg->resource;
    const uint32_t i = pArg->subresource;
    const uint32_t flags = pArg->flags;
    RMARG_CREATERESOURCE_EXC request{};
    request.source.master = r;
    request.existing.subresource = i;
    request.shadowKind = 1;
    request.options = pServer->pPatch ? pServer->pPatch->profileWord & 1 : 0;
    int status = rmGetShadowResource_exc(pServer, &request, flags & RM_LOCK_DISCARD ? 0 : 1);
    if (status)
        return status;
    Locked l{r, request.resource, rmiSubresourceLockRecord(request.resource, i), i, flags, true, false, 0};
    MM_ALLOCATION_EXC *a = l.allocation;
    if (!a || !a->hAllocation)
        return kInvalidArgument;
    if (referenced(pServer, a) && !pServer->noFlush)
        cmFlush(pServer->pService, 0);
    if (a->lockCount || (a->cpuMapping && (flags & RM_LOCK_DISCARD)))
        return lockAgain(pArg, l);
    status = mapAllocation(pServer, a, kRequestCpu | requestBits(flags), &l.renamed);
    if (status < 0)
        return flags & RM_LOCK_FAIL_AT_ONCE ? RM_STATUS_STILL_DRAWING : status;
    return finish(pArg, l, status);
}

int rmUnlock_exc(DUZ2Server_exc *pServer, RMARG_UNLOCK_EXC *pArg)
{
    RM_RESOURCE_EXC *r = pArg ? pArg->resource : nullptr;
    if (!r || pArg->subresource >= r->subresourceCount)
        return kInvalidArgument;
    const uint32_t i = pArg->subresource;
    MM_ALLOCATION_EXC *a = rmiSubresourceLockRecord(r, i);
    if (!a)
        return kInvalidArgument;
    const bool readOnly = a->placement & MM_STATE_READ_ONLY;
    RM_RESOURCE_EXC *resolve = rmResolveResource(r);
    if (rmFlag(r, 0, RM_FLAG0_MULTISAMPLED) && !(pArg->flags & RM_UNLOCK_NO_RESOLVE_RESOURCE) &&
        resolve) {
        r = pArg->resource = resolve;
        a = rmiSubresourceLockRecord(r, i);
        if (!a)
            return kInvalidArgument;
    }
    int status;
    if (!r->subresources[i].shadowLocks || (pArg->flags & RM_UNLOCK_RAW) || !r->shadow) {
        if (!a->lockCount && !(a->placement & MM_STATE_MAPPED))
            return 0;
        status = unlockDirect(pServer, r, a, readOnly, pArg->flags);
    } else {
        status = unlockThroughShadow(pServer, r, i, pArg->flags);
    }
    if (status < 0)
        return status;
    if (!readOnly)
        rmFlushInvalidateResource_exc(pServer, r, RM_USE_WRITE, nullptr);
    return status;
}
