#include "core/hwm_range_exc.h"

#include <algorithm>
#include <bit>

#include "core/Server_exc.h"
#include "core/hwm_exc.h"
#include "core/hwm_sync_exc.h"
#include "core/rm_blt_exc.h"
#include "core/rm_resource_exc.h"
#include "core/stm_state_exc.h"
#include "platform/cm_icd_common.h"

namespace {

constexpr int kNoSpace = static_cast<int>(0x80000008);

// Register writes of range r.
constexpr uint32_t kProgramHeader = 0x30036400;  // + 16r: four values
constexpr uint32_t kValueHeader = 0x30016600;    // + 8r: the 64-bit value
constexpr uint32_t kEnableHeader = 0x31006400;   // + 16r: masked, value and mask 1
constexpr uint32_t kProgramStep = 16;
constexpr uint32_t kValueStep = 8;
constexpr uint32_t kRegisterBlock = 25;
constexpr uint32_t kRangeRegisters = 4;  // registers 1-3 of range i are 1 + 4i to 3 + 4i

// The relocation slots of a range's three addresses, each at SlotBase[id] + range.
constexpr MM_DRIVERID_EXC kFlagBufferId = 48;
constexpr MM_DRIVERID_EXC kStartId = 49;
constexpr MM_DRIVERID_EXC kEndId = 50;

// Address bits the hardware keeps: 16 KB for the window, 32 bytes for the flag buffer.
constexpr uint32_t kWindowLowBits = 0x3fff;
constexpr uint32_t kFlagBufferLowBits = 0x1f;
// Program word 1: the option bits and the slice format of a multisampled resource.
constexpr uint32_t kOptionA = 1u << 3;
constexpr uint32_t kOptionB = 1u << 2;
constexpr uint32_t kFormatShift = 4;
constexpr uint32_t kFormatBits = 0xff0;
// The first two bits of the depth/stencil code: stencil, 16-bit depth.
constexpr uint8_t kStencilOrShortDepth = 3u << RM_FLAG1_DS_FORMAT_SHIFT;
// A flag-table unit covers 64 bytes of the resource, a flag-buffer byte 512.
constexpr uint32_t kFlagTableUnitsPerByte = 8;

// Use kinds with waits or classes of their own.
constexpr uint32_t kKindTarget = 10;
constexpr uint32_t kKindSource = 6;
constexpr uint32_t kKindThirtyFour = 34;

// Whether range entry or index `range` names a range.
bool isRange(uint32_t range)
{
    return range < HWM_MAX_RANGES;
}

uint32_t bitOf(uint32_t range)
{
    return 1u << range;
}

uint32_t low32(uint64_t v)
{
    return static_cast<uint32_t>(v);
}

uint32_t high32(uint64_t v)
{
    return static_cast<uint32_t>(v >> 32);
}

// The masked write that enables (1) or disables (0) a range; where it was written.
uint32_t *putEnable(uint32_t **ppCursor, uint32_t range, uint32_t on)
{
    uint32_t *p = *ppCursor;
    p[0] = kEnableHeader + kProgramStep * range;
    p[1] = on;
    p[2] = 1;
    *ppCursor = p + 3;
    return p;
}

void closeSlots(DUZ2Server_exc *pServer, uint32_t range, uint32_t *location)
{
    for (MM_DRIVERID_EXC id : {kStartId, kEndId, kFlagBufferId})
        DUZ2FreeSlotAt(pServer, id, range, location);
}

void sendPair(DUZ2Server_exc *pServer, uint32_t station, uint32_t type, uint32_t **ppCursor)
{
    hwmSendInternalFenceWaitPair_exc(pServer, station, type, ppCursor);
}

// The first slice format found, subresources in order and slices in order; 0 for none.
uint32_t firstSliceFormat(const RM_RESOURCE_EXC *r)
{
    for (uint32_t i = 0; i < r->subresourceCount; ++i) {
        const RM_SUBRESOURCEINFO_EXC &s = r->subresources[i];
        for (uint32_t k = 0; k < s.sliceCount; ++k)
            if (s.slices[k].sliceFormat)
                return s.slices[k].sliceFormat;
    }
    return 0;
}

uint32_t programWord1(const RM_RESOURCE_EXC *r, uint32_t templateLow, uint32_t optionA,
                      uint32_t optionB)
{
    uint32_t word = (templateLow & ~(kOptionA | kOptionB)) | (optionA ? kOptionA : 0) |
                    (optionB ? kOptionB : 0);
    if (rmFlag(r, 0, RM_FLAG0_MULTISAMPLED) && !rmFlag(r, 1, kStencilOrShortDepth)) {
        const uint32_t format = firstSliceFormat(r);
        if (format)
            word = (word & ~kFormatBits) | ((format & 0xff) << kFormatShift);
    }
    return word;
}

// Where the allocation's section of the flag buffer begins, in bytes.
uint32_t flagOffset(const RM_RESOURCE_EXC *r, uint32_t allocation)
{
    const RM_FLAGBUF_EXC *flagBuf = r->flagBufInfo->flagBuf;
    if (!rmFlag(r, 5, RM_FLAG5_ALLOCATION_PER_SUBRESOURCE) || !flagBuf->table ||
        allocation >= r->subresourceCount)
        return 0;
    return flagBuf->table[allocation].offset / kFlagTableUnitsPerByte;
}

// The engine type a wait on a range of this use waits for, after the cache flush and
// invalidation (both masks) that the use needs first, 0 for none.
struct RangeWait {
    uint32_t cacheMasks;
    uint32_t type;
};

RangeWait waitOf(const HWM_RANGE_EXC &range)
{
    if (range.kind == kKindTarget) {
        if (range.subKind == 12 || range.subKind <= 7)
            return {8, W_CSP_SP_ZL1_SLICE_WBU_MXU};
        return {6, W_CSP_SP_ZL1_SLICE_ZU_MXU};
    }
    if (range.kind == kKindThirtyFour)
        return {0, W_CSP_SP_ZL1_SLICE_WBU_MXU};
    if (range.kind == kKindSource)
        return {0, R_CSP_SP_ZL1_SLICE_WBU_MXU};
    return {0, R_CSP_SP_ZL1_MXU};
}

// Class and level of a use kind for rebinding.
struct KindClass {
    uint32_t kindClass;
    uint32_t level;
};

KindClass classOf(uint32_t kind)
{
    if (DUZ2IsOneOf(kind, {2, 12, 19, 24, 29}))
        return {2, 1};
    if (kind == kKindTarget)
        return {1, 3};
    if (kind == kKindSource)
        return {2, 2};
    return {0, 0};
}

// The previous owner of a range that is taken away no longer has it.
void forgetOwner(DUZ2Server_exc *pServer, uint32_t range)
{
    const HWM_RANGE_EXC &r = pServer->ranges[range];
    RM_RESOURCE_EXC *owner = r.allocation ? r.allocation->pOwner : nullptr;
    if (uint32_t *entry = owner ? hwmiRangeEntry(pServer, owner, r.subresource) : nullptr)
        *entry = RM_FLAGBUF_NO_RANGE;
}

// The unbound range that was unbound first (the lower index on a tie).
uint32_t oldestUnbound(const DUZ2Server_exc *pServer, uint32_t unbound)
{
    uint32_t oldest = static_cast<uint32_t>(std::countr_zero(unbound));
    for (uint32_t r = oldest + 1; r < HWM_MAX_RANGES; ++r)
        if ((unbound & bitOf(r)) &&
            pServer->ranges[r].unbindFence < pServer->ranges[oldest].unbindFence)
            oldest = r;
    return oldest;
}

// The bound range of the lowest priority below `priority` (the lower index on a tie), or
// HWM_MAX_RANGES when every bound range has an equal or higher priority.
uint32_t weakestBound(const DUZ2Server_exc *pServer, uint32_t bound, uint32_t priority)
{
    uint32_t weakest = HWM_MAX_RANGES;
    for (uint32_t r = 0; r < HWM_MAX_RANGES; ++r) {
        if (!(bound & bitOf(r)) || pServer->ranges[r].priority >= priority)
            continue;
        if (!isRange(weakest) || pServer->ranges[r].priority < pServer->ranges[weakest].priority)
            weakest = r;
    }
    return weakest;
}

// Takes the weakest bound range from its owner, whose shader-resource data is resolved
// first; HWM_MAX_RANGES when none gives way.
uint32_t evict(DUZ2Server_exc *pServer, uint32_t bound, uint32_t priority, uint32_t **ppCursor)
{
    const uint32_t r = weakestBound(pServer, bound, priority);
    if (!isRange(r))
        return r;
    const MM_ALLOCATION_EXC *allocation = pServer->ranges[r].allocation;
    if (RM_RESOURCE_EXC *owner = allocation ? allocation->pOwner : nullptr) {
        RMARG_RESOLVE_EXC resolve{};
        resolve.flags = rmFlag(owner, 0, RM_FLAG0_MULTISAMPLED) ? RM_RESOLVE_FOR_SHADER
                                                                : RM_RESOLVE_FOR_ACCESS;
        resolve.resource = owner;
        rmSendSrResolveCmd_exc(pServer, &resolve, ppCursor);
    }
    pServer->rangeBoundMask &= ~bitOf(r);
    forgetOwner(pServer, r);
    return r;
}

// A range for a request whose entry holds none it may keep: a free one, else the oldest
// unbound one, else one taken from a binding of lower priority; HWM_MAX_RANGES for none.
uint32_t chooseRange(DUZ2Server_exc *pServer, const HWM_RANGE_REQUEST_EXC &q, uint32_t allowed,
                     uint32_t **ppCursor)
{
    const uint32_t bound = pServer->rangeBoundMask & allowed;
    const uint32_t unbound = pServer->rangeUnboundMask & allowed;
    if (const uint32_t free = allowed & ~bound & ~unbound)
        return static_cast<uint32_t>(std::countr_zero(free));
    if (unbound) {
        const uint32_t r = oldestUnbound(pServer, unbound);
        hwmiWaitRange_exc(pServer, r, ppCursor);
        pServer->rangeUnboundMask &= ~bitOf(r);
        forgetOwner(pServer, r);
        return r;
    }
    return evict(pServer, bound, q.priority, ppCursor);
}

enum class Acquired { Bound, Untouched, Deferred };

// Steps 1 to 5 of acquiring for one request.
Acquired acquire(DUZ2Server_exc *pServer, const HWM_RANGE_REQUEST_EXC &q, uint32_t **ppCursor)
{
    uint32_t *entry = hwmiRangeEntry(pServer, q.resource, q.subresource);
    if (!entry || q.subresource >= q.resource->allocationCount)
        return Acquired::Untouched;
    const uint32_t allowed = q.lowRange ? HWM_LOW_RANGES : HWM_HIGH_RANGES;
    uint32_t chosen = HWM_MAX_RANGES;
    const uint32_t held = *entry;
    if (isRange(held)) {
        const uint32_t bit = bitOf(held);
        const bool bound = pServer->rangeBoundMask & bit;
        const bool unbound = pServer->rangeUnboundMask & bit;
        if ((bound || unbound) && !(allowed & bit)) {
            hwmClearRange_exc(pServer, q.resource, q.subresource, 1, ppCursor);
        } else if (bound) {
            if (!hwmiNeedUpdateRangeInfo_exc(pServer, q.kind, pServer->ranges[held].kind))
                return Acquired::Untouched;
            chosen = held;
        } else if (unbound) {
            pServer->rangeUnboundMask &= ~bit;
            chosen = held;
        }
    }
    if (!isRange(chosen))
        chosen = chooseRange(pServer, q, allowed, ppCursor);
    if (!isRange(chosen))
        return Acquired::Deferred;
    *entry = chosen;
    HWM_RANGE_EXC &range = pServer->ranges[chosen];
    range.allocation = &q.resource->allocations[q.subresource];
    range.subresource = q.subresource;
    range.kind = q.kind;
    range.subKind = q.subKind;
    range.priority = q.priority;
    pServer->rangeBoundMask |= bitOf(chosen);
    return Acquired::Bound;
}

// Moves a request to the deferred list; it stays where it is when that list cannot grow.
void defer(DUZ2Server_exc *pServer, uint32_t index, const HWM_RANGE_REQUEST_EXC &q)
{
    UTIL_ARRAYLIST *deferred = pServer->pRangeList2;
    const uint32_t d = utlArrayListNew(deferred);
    if (d == UTIL_ARRAYLIST_NONE)
        return;
    auto *record = static_cast<HWM_DEFERRED_RANGE_EXC *>(utlArrayListGetAt(deferred, d));
    record->resource = q.resource;
    record->kind = q.kind;
    record->subKind = q.subKind;
    utlArrayListAdd(deferred, d, 1);
    utlArrayListDelete(pServer->pRangeList, index);
}

// Visits every request of the request list in list order; the visit may take the
// request it is given off the list.
template <typename Visit>
uint32_t forEachRequest(DUZ2Server_exc *pServer, Visit visit)
{
    UTIL_ARRAYLIST *list = pServer->pRangeList;
    if (!list)
        return 0;
    const uint32_t count = utlArrayListGetCount(list);
    uint32_t index = utlArrayListGetHead(list);
    for (uint32_t n = 0; n < count; ++n) {
        const uint32_t next = utlArrayListGetNext(list, index);
        visit(index, *static_cast<HWM_RANGE_REQUEST_EXC *>(utlArrayListGetAt(list, index)));
        index = next;
    }
    return count;
}

}  // namespace

uint32_t *hwmiRangeEntry(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource, uint32_t subresource)
{
    RM_FLAGBUF_INFO *info = pResource ? pResource->flagBufInfo : nullptr;
    // A table without columns has no column 0 to fall back on.
    if (!info || !info->rangeTable || !info->slotServers || info->slotCount == 0 ||
        subresource >= info->groupsPerSlot)
        return nullptr;
    const auto server = static_cast<int32_t>(pServer->serverId);
    int32_t *owners = info->slotServers;
    int32_t *const end = owners + info->slotCount;
    auto column = [&](const int32_t *owner) {
        return info->rangeTable + uint64_t(owner - owners) * info->groupsPerSlot;
    };
    if (const int32_t *own = std::find(owners, end, server); own != end)
        return column(own) + subresource;
    if (std::all_of(owners, end, [](int32_t o) { return o == RM_FLAGBUF_SLOT_FREE; }))
        return column(owners) + subresource;
    int32_t *unused = std::find(owners, end, RM_FLAGBUF_SLOT_NEW);
    if (unused == end)
        return nullptr;
    std::fill(column(unused), column(unused) + info->groupsPerSlot, RM_FLAGBUF_NO_RANGE);
    *unused = server;
    return column(unused) + subresource;
}

void hwmiSetRange_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource, uint32_t allocation,
                      uint32_t range, uint32_t optionA, uint32_t optionB, const uint64_t *pValue,
                      uint32_t **ppCursor)
{
    const RM_FLAGBUF_INFO *info = pResource ? pResource->flagBufInfo : nullptr;
    if (!info || !info->flagBuf || allocation >= pResource->allocationCount || !isRange(range))
        return;
    const RM_FLAGBUF_EXC &flagBuf = *info->flagBuf;
    const uint64_t first = flagBuf.rangeTemplates[0];
    const uint64_t second = flagBuf.rangeTemplates[1];
    uint32_t *p = *ppCursor;
    p[0] = kProgramHeader + kProgramStep * range;
    p[1] = programWord1(pResource, low32(first), optionA, optionB);
    p[2] = high32(first) & kWindowLowBits;
    p[3] = low32(second) & kWindowLowBits;
    p[4] = high32(second) & kFlagBufferLowBits;
    const MM_ALLOCATION_EXC *window = &pResource->allocations[allocation];
    DUZ2AddAddressAt(pServer, window, kStartId, range, false, 0, &p[2]);
    DUZ2AddAddressAt(pServer, window, kEndId, range, false,
                     int64_t{info->flagBufSize} + kWindowLowBits, &p[3]);
    DUZ2AddAddressAt(pServer, &flagBuf.allocation, kFlagBufferId, range, true,
                     flagOffset(pResource, allocation), &p[4]);
    p += 5;
    if (pValue && range < HWM_RANGES_WITH_VALUE) {
        p[0] = kValueHeader + kValueStep * range;
        p[1] = low32(*pValue);
        p[2] = high32(*pValue);
        p += 3;
    }
    *ppCursor = p;
    sendPair(pServer, CSP_PARSER, W_CSP_MXU, ppCursor);
}

void hwmiWaitRange_exc(DUZ2Server_exc *pServer, uint32_t range, uint32_t **ppCursor)
{
    if (!isRange(range))
        return;
    const RangeWait wait = waitOf(pServer->ranges[range]);
    if (wait.cacheMasks)
        hwmFlushInvalidateCache_exc(pServer, wait.cacheMasks, wait.cacheMasks, ppCursor);
    sendPair(pServer, CSP_PARSER, wait.type, ppCursor);
}

uint32_t hwmiNeedUpdateRangeInfo_exc(DUZ2Server_exc *, uint32_t newKind, uint32_t boundKind)
{
    const KindClass wanted = classOf(newKind);
    const KindClass bound = classOf(boundKind);
    return wanted.kindClass != bound.kindClass || wanted.level >= bound.level ? 1 : 0;
}

void hwmSwitchReservedRange_exc(DUZ2Server_exc *pServer, const HWM_RESERVED_RANGE_EXC *pRequest,
                                uint32_t **ppCursor)
{
    const HWM_RESERVED_RANGE_EXC &q = *pRequest;
    const uint32_t d = q.range;
    if (!isRange(d))
        return;
    // The resource's own range steps aside while the reserved one is bound.
    const uint32_t *entry = hwmiRangeEntry(pServer, q.resource, q.subresource);
    const uint32_t own = entry ? *entry : RM_FLAGBUF_NO_RANGE;
    if (q.bind) {
        if (isRange(own)) {
            hwmiWaitRange_exc(pServer, own, ppCursor);
            putEnable(ppCursor, own, 0);
        }
        hwmiSetRange_exc(pServer, q.resource, q.subresource, d, q.optionA, q.optionB, q.value,
                         ppCursor);
        pServer->ranges[d].kind = q.kind;
        pServer->ranges[d].subKind = q.subKind;
        return;
    }
    hwmiWaitRange_exc(pServer, d, ppCursor);
    closeSlots(pServer, d, putEnable(ppCursor, d, 0));
    if (isRange(own))
        putEnable(ppCursor, own, 1);
    sendPair(pServer, CSP_PARSER, W_CSP_MXU, ppCursor);
}

void hwmProgramAllRanges_exc(DUZ2Server_exc *pServer, uint32_t force, uint32_t **ppCursor)
{
    if (!force || !pServer->pService)
        return;
    DUZ2_AllocationState *table = cmGetAllocationState(pServer->pService, 0);
    if (!table)
        return;
    uint32_t *const start = *ppCursor;
    uint32_t *p = start;
    const uint32_t count = std::min(pServer->pHWCaps->words[HWCAPS_RANGE_COUNT], HWM_MAX_RANGES);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t reg = kRangeRegisters * i;
        p = stmProgramAllocation_exc(pServer, table, p, kRegisterBlock, reg + 1, kStartId, i, 1, 0);
        p = stmProgramAllocation_exc(pServer, table, p, kRegisterBlock, reg + 2, kEndId, i, 1, 0);
        p = stmProgramAllocation_exc(pServer, table, p, kRegisterBlock, reg + 3, kFlagBufferId, i,
                                     1, 1);
    }
    *ppCursor = p;
    if (p != start)
        sendPair(pServer, CSP_IA, W_CSP_MXU, ppCursor);
}

void hwmClearRange_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource, uint32_t subresource,
                       uint32_t wait, uint32_t **ppCursor)
{
    uint32_t *entry = hwmiRangeEntry(pServer, pResource, subresource);
    if (!entry || !isRange(*entry))
        return;
    const uint32_t e = *entry;
    if (wait)
        hwmiWaitRange_exc(pServer, e, ppCursor);
    pServer->rangeBoundMask &= ~bitOf(e);
    pServer->rangeUnboundMask &= ~bitOf(e);
    uint32_t *disabled = putEnable(ppCursor, e, 0);
    sendPair(pServer, CSP_PARSER, W_CSP_MXU, ppCursor);
    closeSlots(pServer, e, disabled);
    *entry = RM_FLAGBUF_NO_RANGE;
}

void hwmUnboundRange_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource, uint32_t subresource)
{
    const uint32_t *entry = hwmiRangeEntry(pServer, pResource, subresource);
    if (!entry || !isRange(*entry))
        return;
    const uint32_t e = *entry;
    pServer->rangeBoundMask &= ~bitOf(e);
    pServer->rangeUnboundMask |= bitOf(e);
    pServer->ranges[e].unbindFence = pServer->fences.drawReadFences[0];
}

int hwmRemoveUnuseRanges_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor)
{
    uint32_t &boundary = pServer->rangeUnboundBoundary;
    while (boundary) {
        const auto r = static_cast<uint32_t>(std::countr_zero(boundary));
        boundary &= ~bitOf(r);
        if (!(pServer->rangeUnboundMask & bitOf(r)))
            continue;
        const HWM_RANGE_EXC &range = pServer->ranges[r];
        if (RM_RESOURCE_EXC *owner = range.allocation ? range.allocation->pOwner : nullptr)
            hwmClearRange_exc(pServer, owner, range.subresource, 0, ppCursor);
    }
    return 0;
}

uint32_t hwmSetRanges_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor)
{
    return forEachRequest(pServer, [&](uint32_t, HWM_RANGE_REQUEST_EXC &q) {
        const uint32_t *entry = hwmiRangeEntry(pServer, q.resource, q.subresource);
        if (entry && isRange(*entry))
            hwmiSetRange_exc(pServer, q.resource, q.subresource, *entry, q.optionA, q.optionB,
                             &q.value, ppCursor);
    });
}

uint32_t hwmAcquireRanges_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor)
{
    return forEachRequest(pServer, [&](uint32_t index, HWM_RANGE_REQUEST_EXC &q) {
        if (acquire(pServer, q, ppCursor) == Acquired::Deferred)
            defer(pServer, index, q);
    });
}

int hwmFlushMxuCache_exc(DUZ2Server_exc *pServer, uint32_t pair, uint32_t **ppCursor)
{
    constexpr uint32_t kDwords = 24;
    DUZ2CommandSpace space(pServer, ppCursor, kDwords);
    if (!space.granted())
        return kNoSpace;
    hwmFlushInvalidateCache_exc(pServer, 31, 16, space.cursor());
    if (pair)
        sendPair(pServer, CSP_PARSER, W_CSP_SP_ZL1_MXU, space.cursor());
    space.release();
    return 0;
}
