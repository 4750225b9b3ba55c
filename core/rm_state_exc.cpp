#include "core/rm_state_exc.h"

#include <algorithm>
#include <bit>

#include "core/Server_exc.h"
#include "core/hwm_range_exc.h"
#include "core/rm_view_exc.h"
#include "platform/cm_icd_common.h"

namespace {

constexpr int kNoSpace = static_cast<int>(CM_STATUS_NO_SPACE);

// Flag bits of bytes 0-4 that mark a resource some GPU cache can hold: the ZL1 buffer, a
// shadow, unordered access and every pipeline use but the index buffer.
constexpr uint8_t kCachedFlags[] = {0, RM_FLAG1_ZL1_BUFFER, RM_FLAG2_SHADOW_KIND,
                                    RM_FLAG3_UNORDERED_ACCESS, 0xbf};
// Uses whose shader reads are invalidated when the resource is written.
constexpr uint8_t kShaderReadFlags4 =
    RM_FLAG4_TEXTURE | RM_FLAG4_VERTEX_BUFFER | RM_FLAG4_OTHER_BUFFER;

// Command space of a flush without cursor: what its steps write at most (the waits of
// every station and type 132, the drain 2, the cache flush 34, the fences 33, the waits
// before an invalidating write 14 and the range invalidation 3).
constexpr uint32_t kFlushDwords = 218;
constexpr uint32_t kFlushAddresses = 2;
constexpr uint32_t kFreeRangeDwords = 392;

// What a use code selects: the first and second cache masks and the access type of the
// engine-sync bookkeeping.
struct UseSelection {
    uint32_t firstMask;
    uint32_t secondMask;
    uint32_t accessType;
    bool withCompanions;
};

constexpr uint32_t kNoAccess = HWM_FENCE_TYPE_COUNT;
constexpr UseSelection kNoUse{0, 0, kNoAccess, false};
constexpr UseSelection kUses[] = {
    kNoUse,                                     // chosen from the resource
    {0, 0, W_CSP_SP_STO_ZL1_MXU, false},        // output slots
    {8, 8, W_CSP_SP_ZL1_SLICE_WBU_MXU, false},  // render target
    {0x18, 8, W_CSP_SP_ZL1_MXU, false},         // unordered access
    {2, 2, W_CSP_SP_ZL1_SLICE_ZU_MXU, false},   // depth only
    {4, 4, W_CSP_SP_ZL1_SLICE_ZU_MXU, false},   // stencil part
    {1, 1, W_CSP_SP_ZL1_MXU, false},            // ZL1 buffer
    {7, 7, W_CSP_SP_ZL1_SLICE_ZU_MXU, true},    // depth with its companions
};
constexpr uint32_t kUseCount = sizeof(kUses) / sizeof(kUses[0]);

// Stage bits of the state manager's descriptor-dirty mask.
constexpr uint32_t kCs = 1u << 0;
constexpr uint32_t kDs = 1u << 1;
constexpr uint32_t kHs = 1u << 2;
constexpr uint32_t kGs = 1u << 3;
constexpr uint32_t kVs = 1u << 4;
constexpr uint32_t kPs = 1u << 5;

constexpr uint32_t kDeviceKindLater = 0xa0000;
constexpr uint32_t kLaterVersion = 11;  // above it the compute and tessellation stages count
constexpr uint32_t kComputeCreation = 0x40002;

// Relocation driver ids of the target registers.
constexpr MM_DRIVERID_EXC kDriverIdZl1 = 59;
constexpr MM_DRIVERID_EXC kDriverIdDepth = 60;
constexpr MM_DRIVERID_EXC kDriverIdStencil = 61;
constexpr MM_DRIVERID_EXC kDriverIdTarget = 63;

// Register blocks and registers of the target registers.
constexpr uint32_t kTargetBlock = 9;  // size and address registers
constexpr uint32_t kFormatBlock = 7;  // render-target and down-sample format registers
constexpr uint32_t kRtSizeRegister = 10;
constexpr uint32_t kDepthFormatWrite = 0x30001420;
constexpr uint32_t kStencilFormatWrite = 0x30001424;
constexpr uint32_t kShadowBufferWrite = 0x30000014;
constexpr uint32_t kShadowFlushWord = 20;  // the command words that write the shadow back
constexpr uint32_t kShadowFlushWord2 = 21;

constexpr uint32_t kLayoutBits = 0xfff;  // format, tile arrangement, tile mode bit 3

bool hasFlags(const RM_RESOURCE_EXC *r, const uint8_t (&flags)[5])
{
    for (unsigned byte = 0; byte < 5; ++byte)
        if (rmFlag(r, byte, flags[byte]))
            return true;
    return false;
}

bool any(const uint32_t (&mask)[4])
{
    return (mask[0] | mask[1] | mask[2] | mask[3]) != 0;
}

bool uavBound(const RM_RESOURCE_EXC *r)
{
    return (r->fbBind & RM_BIND_PS_UAV_SLOTS) || (r->csUavBind & 0xff);
}

// The engine-sync bookkeeping runs only for a resource read by draws since it was last
// used, and only when the first mask counts.
bool bookkeepingDue(const DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *r, uint32_t use)
{
    // The last draw-read fence of type 10.
    const uint64_t drawReads = pServer->fences.drawReadFences[1];
    return (use & RM_USE_FIRST_MASK) && r->sync && r->sync->lastUse < drawReads;
}

// Use code 0: the use the resource's bindings say it has.
uint32_t useFromBindings(const RM_RESOURCE_EXC *r, bool due)
{
    if (rmFlag(r, 4, RM_FLAG4_RENDER_TARGET) && (r->fbBind & RM_BIND_RT_SLOTS))
        return RM_USE_RENDER_TARGET;
    if (rmFlag(r, 3, RM_FLAG3_UNORDERED_ACCESS) && uavBound(r))
        return RM_USE_UNORDERED_ACCESS;
    if (due && rmFlag(r, 4, RM_FLAG4_STREAM_OUTPUT) && (r->outBind & 0xf))
        return RM_USE_OUTPUT;
    if (rmFlag(r, 4, RM_FLAG4_DEPTH_STENCIL) && (r->fbBind & RM_BIND_DEPTH))
        return RM_USE_DEPTH_COMPANIONS;
    if (rmFlag(r, 4, RM_FLAG4_STENCIL_FORMAT))
        return RM_USE_STENCIL;
    if (rmFlag(r, 1, RM_FLAG1_ZL1_BUFFER))
        return RM_USE_ZL1;
    return kUseCount;
}

UseSelection selectUse(const RM_RESOURCE_EXC *r, uint32_t use, bool due)
{
    uint32_t code = use & RM_USE_CODE;
    if (code == RM_USE_BY_RESOURCE)
        code = useFromBindings(r, due);
    return code < kUseCount ? kUses[code] : kNoUse;
}

// Records the waits before and the fences after the access, for the resource and, where
// asked, its stencil part and ZL1 buffer: the fence types to send.
uint32_t recordAccess(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, const UseSelection &use)
{
    HWM_SYNC_WAITREQARG_EXC wait{r->sync, CSP_IA, use.accessType};
    HWM_SYNC_FENCEREQARG_EXC fence{r->sync, use.accessType, 0, r->cacheUse};
    hwmUpdateInternalWaitReq_exc(pServer, &wait);
    hwmUpdateInternalFenceReq_exc(pServer, &fence);
    if (use.withCompanions && r->depthCompanions) {
        const struct {
            RM_RESOURCE_EXC *companion;
            uint32_t type;
        } companions[] = {{r->depthCompanions->stencil, W_CSP_SP_ZL1_SLICE_ZU_MXU},
                          {r->depthCompanions->zl1, W_CSP_SP_ZL1_MXU}};
        for (const auto &c : companions) {
            if (!c.companion)
                continue;
            wait.pResource = fence.pResource = c.companion->sync;
            wait.accessType = fence.type = c.type;
            hwmUpdateInternalWaitReq_exc(pServer, &wait);
            hwmUpdateInternalFenceReq_exc(pServer, &fence);
        }
    }
    return fence.typeMask;
}

// Asks the state manager to rewrite the descriptors of every stage whose draws read the
// resource, by the rules of the device kind.
void markDescriptorsDirty(DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *r)
{
    const bool read9 = r->sync && r->sync->drawReadBinding9;
    const bool read10 = r->sync && r->sync->drawReadBinding10;
    const uint32_t kind = pServer->deviceKind;
    const bool later = kind == kDeviceKindLater && pServer->version > kLaterVersion;
    const bool fullRules = kind == DUZ2_DEVICE_KIND_VIDEO || kind == kDeviceKindLater;
    // The other kinds that know the common rules.
    const bool commonRules = fullRules || DUZ2IsOneOf(kind, {0x20000, 0x90000, 0x90001});
    uint32_t stages = 0;
    auto mark = [&](bool binding, uint32_t stage, bool bound) {
        if (binding && bound)
            stages |= stage;
    };
    const bool csBound = any(r->csSrBind) || r->csXBind;
    if (later) {
        mark(read9, kCs, csBound);
        mark(read9, kHs, any(r->hsSrBind) || r->hsXBind);
        mark(read9, kDs, any(r->dsSrBind) || r->dsXBind);
    }
    if (fullRules) {
        if (pServer->reserved == kComputeCreation)
            mark(read9, kCs, csBound);
        mark(read9, kGs, any(r->gsSrBind) || r->gsXBind);
        mark(read9, kVs, r->vsXBind != 0);
        mark(read10, kPs, r->psXBind != 0);
    }
    if (commonRules) {
        mark(read9, kVs, any(r->vsSrBind));
        mark(read10, kPs, any(r->psSrBind));
    }
    pServer->descriptorDirtyMask |= stages;
}

// A written resource that shaders read: wait for the draws that read it, invalidate its
// range in the shader L2 cache and have its descriptors rewritten.
void invalidateShaderReads(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, uint32_t **ppCursor)
{
    hwmSendInternalWaitInvReadResource_exc(pServer, r->sync, ppCursor);
    MM_ALLOCATION_EXC *a = r->allocations;
    if (a && r->allocationCount && a->hAllocation)
        stmInvalidateSpL2Cache_exc(pServer, a, static_cast<uint32_t>(a->size), 0, ppCursor);
    markDescriptorsDirty(pServer, r);
}

bool isTexture(const RM_RESOURCE_EXC *r)
{
    return rmFlag(r, 4, RM_FLAG4_TEXTURE);
}

// ---------------------------------------------------------------------------------------
// Target registers

// The three register pairs of a target: size, address (relocated) and format.
struct TargetWords {
    uint32_t sizeHeader;
    uint32_t size;
    uint32_t addressHeader;
    uint32_t address;
    uint32_t formatHeader;
    uint32_t format;
};

bool hasCursor(uint32_t **ppCursor)
{
    return ppCursor && *ppCursor;
}

void putTarget(DUZ2Server_exc *pServer, uint32_t **ppCursor, const TargetWords &t,
               const MM_ALLOCATION_EXC *pAllocation, MM_DRIVERID_EXC driverId, uint32_t offset)
{
    uint32_t *p = *ppCursor;
    p[0] = t.sizeHeader;
    p[1] = t.size;
    p[2] = t.addressHeader;
    p[3] = t.address;
    p[4] = t.formatHeader;
    p[5] = t.format;
    DUZ2AddAddress(pServer, pAllocation, driverId, true, offset, &p[3]);
    *ppCursor = p + 6;
}

// The size word of a subresource. Buffers spread the low 28 bits of their aligned width
// over bits 0-13 and 15-28.
uint32_t sizeWord(const RM_RESOURCE_EXC *r, const RM_SUBRESOURCEINFO_EXC &s)
{
    if (r->dimension == RM_DIMENSION_BUFFER)
        return (s.alignedWidth & 0x3fff) | ((s.alignedWidth << 1) & 0x1fff8000);
    return rmiSurfaceSize(s);
}

// The caller's word with the format byte and the layout fields of the subresource.
uint32_t formatWord(uint32_t callers, uint32_t formatByte, const RM_SUBRESOURCEINFO_EXC &s)
{
    return (callers & ~kLayoutBits) | rmiLayoutBits(formatByte, s);
}

// The depth/stencil view's target, its subresource of the view and that subresource's
// slice 0 offset; false when the view has no such target.
struct DsTarget {
    RM_RESOURCE_EXC *resource;
    uint32_t offset;
};

bool dsTarget(RM_DEPTHSTENCIL_VIEW_EXC *pView, RM_RESOURCE_EXC *RM_DS_TARGETS_EXC::*which,
              DsTarget *pTarget)
{
    if (!pView || !pView->header.resource)
        return false;
    RM_RESOURCE_EXC *target = rmiDsTargets(pView->header.resource).*which;
    const RM_SLICEINFO_EXC *slice =
        target ? rmiViewSlice(target, pView->header.firstSubresource, 0) : nullptr;
    if (!slice)
        return false;
    *pTarget = {target, slice->offset};
    return true;
}

// Where a target by resource lies: allocation record 0 (depth and stencil) or the record
// that holds the subresource (render and down-sample targets).
enum class TargetAllocation { First, OfSubresource };

// A target emitter by resource: the register writes of `headers` with the subresource's
// size word, the slice's address in its allocation record and the format word `format`
// makes of the subresource. Nothing for a subresource or slice the resource has not.
template <typename Format>
void putResourceTarget(DUZ2Server_exc *pServer, uint32_t **ppCursor, RM_RESOURCE_EXC *r,
                       uint32_t subresource, uint32_t slice, TargetAllocation where,
                       const uint32_t (&headers)[3], MM_DRIVERID_EXC driverId, Format format)
{
    const RM_SLICEINFO_EXC *entry =
        hasCursor(ppCursor) && r ? rmiViewSlice(r, subresource, slice) : nullptr;
    if (!entry)
        return;
    const MM_ALLOCATION_EXC *a = where == TargetAllocation::First
                                     ? &r->allocations[0]
                                     : rmSubresourceAllocation(r, subresource);
    if (!a)
        return;
    const RM_SUBRESOURCEINFO_EXC &s = r->subresources[subresource];
    putTarget(pServer, ppCursor,
              {headers[0], sizeWord(r, s), headers[1], rmiAddressWord(*a, entry->offset),
               headers[2], format(s)},
              a, driverId, entry->offset);
}

// The distinct memory ranges bound to the first `count` allocation records of the resource.
uint32_t boundRangeCount(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, uint32_t count)
{
    uint32_t ranges = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t *entry = hwmiRangeEntry(pServer, r, rmSubresourceAllocationIndex(r, i));
        if (entry && *entry < HWM_MAX_RANGES)
            ranges |= 1u << *entry;
    }
    return static_cast<uint32_t>(std::popcount(ranges));
}

}  // namespace

void rmFlushInvalidateResource_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                   uint32_t use, uint32_t **ppCursor)
{
    RM_RESOURCE_EXC *r = pResource;
    if (!r || r->pool == MM_POOL_SYSTEM || !hasFlags(r, kCachedFlags))
        return;
    DUZ2CommandSpace space(pServer, ppCursor, kFlushDwords, kFlushAddresses, kFlushAddresses);
    if (!space.granted())
        return;
    const bool due = bookkeepingDue(pServer, r, use);
    const UseSelection selected = selectUse(r, use, due);
    uint32_t fenceTypes = 0;
    if (due && selected.accessType != kNoAccess)
        fenceTypes = recordAccess(pServer, r, selected);
    hwmSendInternalWaitReq_exc(pServer, space.cursor());
    if (rmFlag(r, 3, RM_FLAG3_UNORDERED_ACCESS) && uavBound(r))
        hwmDrainPsForUSharp_exc(pServer, space.cursor());
    const uint32_t first = (use & RM_USE_FIRST_MASK) ? selected.firstMask : 0;
    const uint32_t second = (use & RM_USE_WRITTEN) ? selected.secondMask : 0;
    if (first || second)
        hwmFlushInvalidateCache_exc(pServer, first, second, space.cursor());
    if (fenceTypes)
        hwmSendInternalFenceReq_exc(pServer, &fenceTypes, space.cursor());
    if ((use & RM_USE_WRITTEN) && rmFlag(r, 4, kShaderReadFlags4))
        invalidateShaderReads(pServer, r, space.cursor());
    r->flags.bytes[8] |= RM_FLAG8_GPU_USE;
    space.release();
    if (!ppCursor)
        cmAddSplitPoint(pServer->pService, 0);
}

void rmiSetFbDirtyMask_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource, uint32_t)
{
    RM_RESOURCE_EXC *r = pResource;
    if (!r)
        return;
    if (r->companionSlot && r->flagBufInfo) {
        pServer->fbDirtyRt |= static_cast<uint8_t>(r->fbBind & RM_BIND_RT_SLOTS);
        pServer->fbDirtyUav |= static_cast<uint8_t>(r->fbBind >> RM_BIND_PS_UAV_SHIFT);
        pServer->fbDirtyCsUav |= static_cast<uint8_t>(r->csUavBind);
        if (isTexture(r))
            rmiOrStageMasks(pServer, r);
        return;
    }
    if (!r->depthCompanions) {
        if (isTexture(r) && r->flagBufInfo)
            rmiOrStageMasks(pServer, r);
        return;
    }
    if (r->flagBufInfo) {
        if (r->fbBind & RM_BIND_DEPTH)
            pServer->fbDirtyDs |= RM_DIRTY_DEPTH;
        if (isTexture(r))
            rmiOrStageMasks(pServer, r);
    }
    const RM_RESOURCE_EXC *stencil = r->depthCompanions->stencil;
    if (stencil && stencil->flagBufInfo) {
        if (r->fbBind & RM_BIND_STENCIL)
            pServer->fbDirtyDs |= RM_DIRTY_STENCIL;
        if (isTexture(stencil))
            rmiOrStageMasks(pServer, stencil);
    }
}

void rmiSetRtViewCompressState_exc(DUZ2Server_exc *, RM_RENDERTARGET_VIEW_EXC *pView, int set)
{
    const RM_VIEW_EXC *v = pView ? &pView->header : nullptr;
    if (!v || !v->resource)
        return;
    const RM_RESOURCE_EXC *r = v->resource;
    const bool volume = v->viewDimension == RM_VIEW_DIMENSION_VOLUME;
    for (uint32_t i = 0; i < v->sliceCount; ++i) {
        const uint64_t sub =
            volume ? v->firstSubresource : v->firstSubresource + uint64_t{i} * r->mipLevels;
        const uint64_t slice = volume ? uint64_t{v->firstSlice} + i : v->firstSlice;
        RM_SLICEINFO_EXC *entry =
            sub <= UINT32_MAX && slice <= UINT32_MAX
                ? rmiViewSlice(r, static_cast<uint32_t>(sub), static_cast<uint32_t>(slice))
                : nullptr;
        if (!entry)
            break;  // and so are the ones after it
        if (!set)
            entry->status &= static_cast<uint8_t>(~RM_SLICE_COMPRESSED);
        else if (r->subresources[sub].flags & RM_SUB_COMPRESSIBLE)
            entry->status |= RM_SLICE_COMPRESSED;
    }
}

void rmiSetDsViewCompressState_exc(DUZ2Server_exc *, RM_DEPTHSTENCIL_VIEW_EXC *pView, int depth)
{
    const RM_VIEW_EXC *v = pView ? &pView->header : nullptr;
    if (!v || !v->resource)
        return;
    RM_RESOURCE_EXC *target = v->resource;
    if (!depth && !rmFlag(target, 4, RM_FLAG4_STENCIL_FORMAT))
        target = target->depthCompanions ? target->depthCompanions->stencil : nullptr;
    if (!target)
        return;
    for (uint32_t i = 0; i < v->sliceCount; ++i) {
        const uint64_t sub = v->firstSubresource + uint64_t{i} * target->mipLevels;
        RM_SLICEINFO_EXC *entry =
            sub <= UINT32_MAX ? rmiViewSlice(target, static_cast<uint32_t>(sub), 0) : nullptr;
        if (!entry)
            break;
        if (target->subresources[sub].flags & RM_SUB_COMPRESSIBLE)
            entry->status |= RM_SLICE_COMPRESSED;
    }
}

void rmiSetZl1byView_exc(DUZ2Server_exc *pServer, RM_DEPTHSTENCIL_VIEW_EXC *pView,
                         uint32_t **ppCursor)
{
    DsTarget z{};
    if (!hasCursor(ppCursor) || !dsTarget(pView, &RM_DS_TARGETS_EXC::zl1, &z))
        return;
    uint32_t *p = *ppCursor;
    for (uint32_t k = 0; k < RM_DS_ZL1_WORDS; ++k)
        p[k] = pView->words[RM_DS_ZL1_FIRST + k];
    DUZ2AddAddress(pServer, &z.resource->allocations[0], kDriverIdZl1, true, z.offset,
                   &p[RM_DS_ZL1_WORDS - 1]);
    *ppCursor = p + RM_DS_ZL1_WORDS;
}

void rmiSetDepthbyView_exc(DUZ2Server_exc *pServer, RM_DEPTHSTENCIL_VIEW_EXC *pView,
                           Reg_Hw_Zv_Desc_Fmt format, uint32_t **ppCursor)
{
    DsTarget d{};
    if (!hasCursor(ppCursor) || !dsTarget(pView, &RM_DS_TARGETS_EXC::depth, &d))
        return;
    const uint32_t *w = pView->words;
    putTarget(pServer, ppCursor,
              {RM_REG_DEPTH_SIZE, w[RM_DS_DEPTH_SIZE], RM_REG_DEPTH_ADDRESS, w[RM_DS_DEPTH_ADDRESS],
               kDepthFormatWrite, format},
              &d.resource->allocations[0], kDriverIdDepth, d.offset);
}

void rmiSetStencilbyView_exc(DUZ2Server_exc *pServer, RM_DEPTHSTENCIL_VIEW_EXC *pView,
                             Reg_Hw_Sv_Desc_Fmt format, uint32_t **ppCursor)
{
    DsTarget s{};
    if (!hasCursor(ppCursor) || !dsTarget(pView, &RM_DS_TARGETS_EXC::stencil, &s))
        return;
    const uint32_t *w = pView->words;
    putTarget(pServer, ppCursor,
              {RM_REG_STENCIL_SIZE, w[RM_DS_STENCIL_SIZE], RM_REG_STENCIL_ADDRESS,
               w[RM_DS_STENCIL_ADDRESS], kStencilFormatWrite, format},
              &s.resource->allocations[0], kDriverIdStencil, s.offset);
}

void rmiSetRtbyView_exc(DUZ2Server_exc *pServer, RM_RENDERTARGET_VIEW_EXC *pView, uint32_t slot,
                        Reg_Hw_Dv_Desc_Fmt format, uint32_t **ppCursor)
{
    const RM_VIEW_EXC *v = pView ? &pView->header : nullptr;
    const RM_SLICEINFO_EXC *slice =
        v && v->resource ? rmiViewSlice(v->resource, v->firstSubresource, v->firstSlice) : nullptr;
    const MM_ALLOCATION_EXC *a =
        slice ? rmSubresourceAllocation(v->resource, v->firstSubresource) : nullptr;
    if (!hasCursor(ppCursor) || !a)
        return;
    // A buffer's view starts at its first element, which its address word includes.
    const uint32_t offset =
        v->viewDimension == RM_VIEW_DIMENSION_BUFFER ? v->byteOffset : slice->offset;
    const uint32_t reg = kRtSizeRegister + 2 * slot;
    putTarget(pServer, ppCursor,
              {stmRegisterSet(kTargetBlock, reg), pView->words[RM_RT_SIZE],
               stmRegisterSet(kTargetBlock, reg + 1), pView->words[RM_RT_ADDRESS],
               stmRegisterSet(kFormatBlock, slot + 1), format},
              a, kDriverIdTarget, offset);
}

void rmiSetDepthbyResource_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                               uint32_t subresource, Reg_Hw_Zv_Desc_Fmt format, uint32_t **ppCursor)
{
    putResourceTarget(pServer, ppCursor, pResource, subresource, 0, TargetAllocation::First,
                      {RM_REG_DEPTH_SIZE, RM_REG_DEPTH_ADDRESS, kDepthFormatWrite}, kDriverIdDepth,
                      [&](const RM_SUBRESOURCEINFO_EXC &s) {
                          // Codes without a depth field keep the caller's.
                          const int depth = rmiDepthField(rmiDsCode(pResource));
                          const uint32_t low =
                              depth >= 0 ? static_cast<uint32_t>(depth) : format & 0xff;
                          return formatWord(format, low, s);
                      });
}

void rmiSetStencilbyResource_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                 uint32_t subresource, Reg_Hw_Sv_Desc_Fmt format,
                                 uint32_t **ppCursor)
{
    putResourceTarget(
        pServer, ppCursor, pResource, subresource, 0, TargetAllocation::First,
        {RM_REG_STENCIL_SIZE, RM_REG_STENCIL_ADDRESS, kStencilFormatWrite}, kDriverIdStencil,
        [&](const RM_SUBRESOURCEINFO_EXC &s) { return formatWord(format, pResource->format, s); });
}

void rmiSetRtbyResource_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                            uint32_t subresource, uint32_t slice, Hw_Surf_Format surfaceFormat,
                            Reg_Hw_Dv_Desc_Fmt format, uint32_t **ppCursor)
{
    const uint32_t srgb = (rmFormatInfo(surfaceFormat).srgb & 1u) ? RM_FORMAT_SRGB : 0;
    putResourceTarget(pServer, ppCursor, pResource, subresource, slice,
                      TargetAllocation::OfSubresource,
                      {RM_REG_RT_SIZE, RM_REG_RT_ADDRESS, stmRegisterSet(kFormatBlock, 1)},
                      kDriverIdTarget, [&](const RM_SUBRESOURCEINFO_EXC &s) {
                          return (formatWord(format, surfaceFormat, s) & ~RM_FORMAT_SRGB) | srgb;
                      });
}

void rmiSetDownSampleRt_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                            uint32_t subresource, uint32_t slice, Reg_Hw_Dv_Desc_Fmt_Ds format,
                            uint32_t **ppCursor)
{
    putResourceTarget(
        pServer, ppCursor, pResource, subresource, slice, TargetAllocation::OfSubresource,
        {RM_REG_DOWNSAMPLE_SIZE, RM_REG_DOWNSAMPLE_ADDRESS, RM_REG_DOWNSAMPLE_FORMAT},
        kDriverIdTarget,
        [&](const RM_SUBRESOURCEINFO_EXC &s) { return formatWord(format, pResource->format, s); });
}

void rmiUpdateShadowBufferStatus_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor, int enable,
                                     int fenceFirst)
{
    if (!hasCursor(ppCursor))
        return;
    if (!enable) {
        uint32_t *p = *ppCursor;
        p[0] = pServer->commandWords[kShadowFlushWord];
        p[1] = pServer->commandWords[kShadowFlushWord2];
        *ppCursor = p + 2;
    } else if (fenceFirst) {
        hwmSendFenceWaitBeforeFfcConfig_exc(pServer, ppCursor);
    }
    uint32_t *p = *ppCursor;
    p[0] = kShadowBufferWrite;
    p[1] = enable ? 1 : 0;
    *ppCursor = p + 2;
}

int rmFreeMxuRange_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource, uint32_t **ppCursor)
{
    RM_RESOURCE_EXC *r = pResource && pResource->subresources ? pResource : nullptr;
    // One range per allocation record.
    const uint32_t count = !r ? 0
                           : rmFlag(r, 5, RM_FLAG5_ALLOCATION_PER_SUBRESOURCE) ? r->subresourceCount
                                                                               : 1;
    // Each bound range may take a full wait; more than a few do not fit the usual space.
    const uint32_t dwords =
        std::max(kFreeRangeDwords, boundRangeCount(pServer, r, count) * HWM_CLEAR_RANGE_DWORDS);
    DUZ2CommandSpace space(pServer, ppCursor, dwords);
    if (!space.granted())
        return kNoSpace;
    for (uint32_t i = 0; i < count; ++i)
        hwmClearRange_exc(pServer, r, rmSubresourceAllocationIndex(r, i), 1, space.cursor());
    space.release();
    return 0;
}

void rmiOrStageMasks(DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *r)
{
    // In the order of the server's masks: CS, VS, HS, DS, GS, PS.
    const uint32_t *masks[DUZ2_STAGE_COUNT] = {r->csSrBind, r->vsSrBind, r->hsSrBind,
                                               r->dsSrBind, r->gsSrBind, r->psSrBind};
    for (uint32_t s = 0; s < DUZ2_STAGE_COUNT; ++s)
        for (uint32_t w = 0; w < 4; ++w)
            pServer->srDirty[s][w] |= masks[s][w];
}
