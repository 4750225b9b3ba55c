#include "core/rm_blt_exc.h"

#include <initializer_list>

#include "core/Server_exc.h"
#include "core/hwm_exc.h"
#include "core/hwm_range_exc.h"
#include "core/hwm_sync_exc.h"
#include "core/rm_blt_pending_exc.h"
#include "core/rm_resource_exc.h"
#include "core/rm_state_exc.h"
#include "core/rm_view_exc.h"
#include "core/stm_cshader_exc.h"
#include "core/stm_utility_exc.h"
#include "platform/cm_icd_common.h"

namespace {

constexpr int kNotSupported = static_cast<int>(0x80000001);

}  // namespace

RMARG_BLT_EXC rmiShadowCopyRequest(RM_RESOURCE_EXC *pMaster, uint32_t subresource, bool toShadow)
{
    const RM_SUBRESOURCEINFO_EXC &s = pMaster->subresources[subresource];
    const DUZ2_BOX box{0, 0, static_cast<int32_t>(s.width), static_cast<int32_t>(s.height), 0,
                       static_cast<int32_t>(s.sliceCount)};
    RMARG_BLT_EXC copy{};
    copy.src = toShadow ? pMaster : pMaster->shadow;
    copy.dst = toShadow ? pMaster->shadow : pMaster;
    copy.srcSubresource = subresource;
    copy.dstSubresource = subresource;
    copy.count = 1;
    copy.srcBox = box;
    copy.dstBox = box;
    copy.bltFlags[0] = RM_BLT0_REINTERPRET;
    return copy;
}

// ---------------------------------------------------------------------------------------
// Resolves and shadow synchronisation

namespace {

constexpr int kInvalidArgument = static_cast<int>(0x80000003);
constexpr int kNoSpace = static_cast<int>(0x80000008);

// Command space of a render-target resolve: a fixed part and a part per slice; of a
// depth/stencil resolve.
constexpr uint32_t kRtResolveDwords = 338;
constexpr uint32_t kRtResolveSliceDwords = 17;
constexpr uint32_t kDsResolveDwords = 405;
// List entries reserved with the space: the ranges' and targets' addresses, and a
// down-sample address and target address per slice.
constexpr uint32_t kResolveEntries = 16;
constexpr uint32_t kResolveSliceEntries = 2;

// The server's resolve command words.
constexpr uint32_t kResolveWord = 38;
constexpr uint32_t kPackedResolveWord = 39;
constexpr uint32_t kDepthResolveWord = 40;
constexpr uint32_t kStencilResolveWord = 41;
constexpr uint32_t kDownSampleResolveWord = 42;

constexpr uint32_t kClearValueHeader = 0x30032468;
constexpr uint32_t kEngineModeHeader = 0x30000c00;
constexpr uint32_t kDepthClearHeader = 0x3000203c;
constexpr MM_DRIVERID_EXC kDownSampleId = 63;

// Reserved memory ranges and the range kinds of the resolves.
constexpr uint32_t kRtRange = 7;
constexpr uint32_t kDepthRange = 7;
constexpr uint32_t kStencilRange = 27;
constexpr uint32_t kResolveRangeKind = 10;
constexpr uint32_t kDepthRangeSubKind = 8;
constexpr uint32_t kStencilRangeSubKind = 9;

// Engine access types and stations of the resolves.
constexpr uint32_t kResolveStation = ZL1;
constexpr uint32_t kRtAccess = W_CSP_SP_ZL1_SLICE_WBU_MXU;
constexpr uint32_t kDsAccess = W_CSP_SP_ZL1_SLICE_ZU_MXU;

// Cache masks: render targets, depth, stencil.
constexpr uint32_t kRtCaches = 8;
constexpr uint32_t kDsCaches = 6;
constexpr uint32_t kDepthCaches = 2;
constexpr uint32_t kStencilCaches = 4;

// Format-word bits of a resolved render target.
constexpr uint32_t kRtFormatFixed = 3u << 16;
constexpr uint32_t kRtFormatPacking = 1u << 12;
constexpr uint32_t kRtFormatCleared = 1u << 14;
constexpr uint32_t kRtFormatCompressed = 1u << 15;
constexpr uint32_t kRtFormatBit18 = 1u << 18;
constexpr uint32_t kRtFormatWord = 3;  // of the view's block

constexpr uint8_t kSliceState = RM_SLICE_CLEARED | RM_SLICE_COMPRESSED;

void put(uint32_t **ppCursor, std::initializer_list<uint32_t> words)
{
    for (uint32_t word : words)
        *(*ppCursor)++ = word;
}

void countResolve(RM_RESOURCE_EXC *pResource, int step)
{
    if (pResource && pResource->flagBufInfo)
        pResource->flagBufInfo->resolveCount += step;
}

uint32_t targetKind(const RM_RESOURCE_EXC *r)
{
    return (r->flags.bytes[3] & RM_FLAG3_TARGET_KIND) >> RM_FLAG3_TARGET_KIND_SHIFT;
}

bool dirty(const RM_RESOURCE_EXC *r)
{
    return r && rmFlag(r, 9, RM_FLAG9_DIRTY);
}

bool inSystemMemory(const RM_RESOURCE_EXC *r)
{
    return r->pool == MM_POOL_SYSTEM;
}

// Slice 0 of a subresource, or null.
RM_SLICEINFO_EXC *firstSlice(const RM_RESOURCE_EXC *r, uint32_t subresource)
{
    return r ? rmiViewSlice(r, subresource, 0) : nullptr;
}

// The pixel-shader drain, when one is wanted and still pending.
void drainPixelShader(DUZ2Server_exc *pServer, uint32_t **ppCursor)
{
    if (!pServer->psDrainWanted || !pServer->psDrainPending)
        return;
    hwmDrainPsForUSharp_exc(pServer, ppCursor);
    pServer->psDrainPending = 0;
}

uint32_t engineModeWord(const DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *r)
{
    return (r->msaaMode & 3) << 9 | (pServer->engineMode & 3);
}

uint32_t sizeWord(const RM_SUBRESOURCEINFO_EXC &s)
{
    return s.height << 16 | (s.width & 0xffff);
}

// ---- Deciding

// The request bits a subresource needs; the stencil resource whose state added to them,
// if any.
struct ResolveNeed {
    uint32_t flags;
    RM_RESOURCE_EXC *stencil;
};

void addSliceState(uint32_t &flags, const RM_SLICEINFO_EXC *slice, uint32_t clearedBit,
                   uint32_t compressedBit)
{
    if (!slice)
        return;
    if (slice->status & RM_SLICE_COMPRESSED)
        flags |= compressedBit;
    if (slice->status & RM_SLICE_CLEARED)
        flags |= clearedBit;
}

ResolveNeed resolveNeed(RM_RESOURCE_EXC *r, uint32_t subresource, uint32_t mode)
{
    ResolveNeed need{mode == 0 ? RM_RESOLVE_FOR_ACCESS : RM_RESOLVE_FOR_SHADER, nullptr};
    const uint16_t flags = r->subresources[subresource].flags;
    const uint32_t kind = targetKind(r);
    if (r->dimension == RM_DIMENSION_VOLUME && kind == 0) {
        if (flags & RM_SUB_FLAG_BUFFER_USE)
            need.flags |= RM_RESOLVE_COLOR_CLEARED;
        if (flags & RM_SUB_COMPRESSIBLE)
            need.flags |= RM_RESOLVE_COLOR_COMPRESSED;
        return need;
    }
    if (rmFlag(r, 0, RM_FLAG0_MULTISAMPLED)) {
        const uint16_t resolved =
            mode == 0 ? RM_SUB_RESOLVED_FOR_ACCESS : RM_SUB_RESOLVED_FOR_SHADER;
        if (!(flags & resolved))
            need.flags |= RM_RESOLVE_MULTISAMPLE;
        return need;
    }
    const RM_SLICEINFO_EXC *slice = firstSlice(r, subresource);
    if (kind == 0)
        addSliceState(need.flags, slice, RM_RESOLVE_COLOR_CLEARED, RM_RESOLVE_COLOR_COMPRESSED);
    else if (kind == 1)
        addSliceState(need.flags, slice, RM_RESOLVE_DEPTH_CLEARED, RM_RESOLVE_DEPTH_COMPRESSED);
    if (r->depthCompanions && (rmiDsCode(r) & 1)) {
        need.stencil = rmFlag(r, 4, RM_FLAG4_STENCIL_FORMAT) ? r : r->depthCompanions->stencil;
        addSliceState(need.flags, firstSlice(need.stencil, subresource),
                      RM_RESOLVE_STENCIL_CLEARED, RM_RESOLVE_STENCIL_COMPRESSED);
    }
    return need;
}

// ---- Render targets

// Slices of the next batch of a resolve without the caller's cursor: all that are left
// when they fit the free dwords recorded for the current buffer, else as many as fit, at
// least one. When not even one fits, the current buffer is flushed so that the batch
// opens a fresh one (whose free dwords are then recorded).
uint32_t batchSlices(DUZ2Server_exc *pServer, uint32_t left)
{
    const uint64_t room = pServer->cmdFreeDwords;
    if (kRtResolveDwords + uint64_t{kRtResolveSliceDwords} * left <= room)
        return left;
    if (room < kRtResolveDwords + kRtResolveSliceDwords) {
        if (pServer->pService)
            cmFlush(pServer->pService, 0);
        return 1;
    }
    return static_cast<uint32_t>((room - kRtResolveDwords) / kRtResolveSliceDwords);
}

int resolveRtBatch(DUZ2Server_exc *pServer, const RMARG_RESOLVE_EXC *pArg, uint32_t first,
                   uint32_t count, uint32_t **ppCursor)
{
    RM_RESOURCE_EXC *r = pArg->resource;
    RM_RENDERTARGET_VIEW_EXC view{};
    view.header.kind = RM_VIEW_RENDER_TARGET;
    view.header.resource = r;
    view.header.viewDimension = r->dimension;
    view.header.firstSubresource = pArg->subresource;
    view.header.firstSlice = first;
    view.header.mipCount = 1;
    view.header.sliceCount = count;
    view.header.format = r->format;
    RM_CREATEVIEW_ARG_EXC create{&view.header};
    if (const int status = rmCreateRenderTargetView_exc(pServer, &create); status < 0)
        return status;
    RM_DOWNSAMPLE_VIEW_EXC downSample{};
    const uint32_t multisampledAccess = RM_RESOLVE_MULTISAMPLE | RM_RESOLVE_FOR_ACCESS;
    RM_RESOURCE_EXC *resolve = rmResolveResource(r);
    if ((pArg->flags & multisampledAccess) == multisampledAccess && resolve) {
        downSample.resource = resolve;
        downSample.firstSubresource = pArg->subresource;
        downSample.firstSlice = first;
        downSample.format = resolve->format;
        rmSetDownSampleView_exc(pServer, &downSample);
    }
    RMARG_RESOLVE_EXC command{};
    command.flags = pArg->flags;
    command.view = &view;
    command.downSampleView = &downSample;
    if (ppCursor)
        return rmiSendRtViewResolveCmd_exc(pServer, &command, ppCursor);
    ContentFlagSet(pServer, CMD_CONTENT_KIND1);
    const uint32_t entries = kResolveEntries + kResolveSliceEntries * count;
    DUZ2CommandSpace space(pServer, nullptr, kRtResolveDwords + kRtResolveSliceDwords * count,
                           entries, entries);
    if (!space.granted()) {
        ContentFlagSet(pServer, CMD_CONTENT_KIND0);
        return kNoSpace;
    }
    rmiSendRtViewResolveCmd_exc(pServer, &command, space.cursor());
    space.release();
    ContentFlagSet(pServer, CMD_CONTENT_KIND0);
    cmAddSplitPoint(pServer->pService, 0);
    return 0;
}

// What one element of a render-target view resolve does.
struct RtElement {
    bool cleared = false;
    bool compressed = false;
    bool downSample = false;
    bool packed = false;
};

// Decides an element's work and takes the slice state it resolves; false: skipped.
bool takeRtElement(uint32_t request, uint16_t &flags, uint8_t &status, RtElement &e)
{
    if (request & RM_RESOLVE_MULTISAMPLE) {
        if ((request & RM_RESOLVE_FOR_ACCESS) && !(flags & RM_SUB_RESOLVED_FOR_ACCESS)) {
            flags |= RM_SUB_RESOLVED_FOR_ACCESS;
            e.cleared = status & RM_SLICE_CLEARED;
            e.compressed = status & RM_SLICE_COMPRESSED;
            e.downSample = true;
            return true;
        }
        if (!(request & RM_RESOLVE_FOR_SHADER) || (flags & RM_SUB_RESOLVED_FOR_SHADER))
            return false;
        flags |= RM_SUB_RESOLVED_FOR_SHADER;
        e.cleared = status & RM_SLICE_CLEARED;
        e.compressed = status & RM_SLICE_COMPRESSED;
        status &= static_cast<uint8_t>(~kSliceState);
        return e.cleared || e.compressed;
    }
    e.cleared = (request & RM_RESOLVE_COLOR_CLEARED) && (status & RM_SLICE_CLEARED);
    e.compressed = (request & RM_RESOLVE_COLOR_COMPRESSED) && (status & RM_SLICE_COMPRESSED);
    if (e.cleared)
        status &= static_cast<uint8_t>(~RM_SLICE_CLEARED);
    if (e.compressed)
        status &= static_cast<uint8_t>(~RM_SLICE_COMPRESSED);
    e.packed = ((status & RM_SLICE_PACKING) >> RM_SLICE_PACKING_SHIFT) == 1;
    return e.cleared || e.compressed;
}

uint32_t rtFormatWord(const RM_RENDERTARGET_VIEW_EXC *pView, const RM_SLICEINFO_EXC &slice,
                      const RtElement &e)
{
    uint32_t f = pView->words[kRtFormatWord] | kRtFormatFixed;
    f &= ~(kRtFormatPacking | kRtFormatCleared | kRtFormatCompressed | kRtFormatBit18);
    if (slice.status & RM_SLICE_PACKING)
        f |= kRtFormatPacking;
    if (e.cleared)
        f |= kRtFormatCleared;
    if (e.compressed)
        f |= kRtFormatCompressed;
    if (slice.sliceFormat) {
        f = (f & ~0xffu & ~RM_FORMAT_SRGB) | (slice.sliceFormat & 0xff);
        if (rmFormatInfo(slice.sliceFormat).srgb)
            f |= RM_FORMAT_SRGB;
    }
    return f;
}

// The subresource and slice of element i of a render-target view.
RM_SLICEINFO_EXC *rtElementSlice(const RM_VIEW_EXC &v, uint32_t i, uint32_t &subresource)
{
    const bool volume = v.viewDimension == RM_VIEW_DIMENSION_VOLUME;
    const uint64_t sub =
        volume ? v.firstSubresource : v.firstSubresource + uint64_t{i} * v.resource->mipLevels;
    const uint64_t slice = volume ? uint64_t{v.firstSlice} + i : v.firstSlice;
    if (sub > UINT32_MAX || slice > UINT32_MAX)
        return nullptr;
    subresource = static_cast<uint32_t>(sub);
    return rmiViewSlice(v.resource, subresource, static_cast<uint32_t>(slice));
}

uint32_t clearedSlices(const RM_VIEW_EXC &v)
{
    uint32_t cleared = 0;
    uint32_t sub = 0;
    for (uint32_t i = 0; i < v.sliceCount; ++i)
        if (const RM_SLICEINFO_EXC *slice = rtElementSlice(v, i, sub))
            cleared |= slice->status & RM_SLICE_CLEARED;
    return cleared;
}

void putDownSample(DUZ2Server_exc *pServer, const RM_DOWNSAMPLE_VIEW_EXC *pView,
                   uint32_t **ppCursor)
{
    const RM_RESOURCE_EXC *resolve = pView->resource;
    if (const RM_SLICEINFO_EXC *slice =
            resolve ? rmiViewSlice(resolve, pView->firstSubresource, pView->firstSlice) : nullptr)
        DUZ2AddAddress(pServer, rmSubresourceAllocation(resolve, pView->firstSubresource),
                       kDownSampleId, true, slice->offset, *ppCursor + 5);
    for (uint32_t k = 1; k <= RM_DOWNSAMPLE_VIEW_WORDS - 1; ++k)
        put(ppCursor, {pView->words[k]});
    put(ppCursor, {pServer->commandWords[kDownSampleResolveWord]});
}

// The resolve commands of the view's elements; true when a packing code was cleared.
bool putRtElements(DUZ2Server_exc *pServer, const RMARG_RESOLVE_EXC *pArg, uint32_t **ppCursor)
{
    const RM_VIEW_EXC &v = pArg->view->header;
    RM_RESOURCE_EXC *r = v.resource;
    const uint32_t size = sizeWord(r->subresources[v.firstSubresource]);
    bool formatSent = false;
    uint32_t lastFormat = 0;
    bool packingCleared = false;
    for (uint32_t i = 0; i < v.sliceCount; ++i) {
        uint32_t sub = 0;
        RM_SLICEINFO_EXC *slice = rtElementSlice(v, i, sub);
        if (!slice)
            break;
        RtElement e;
        if (!takeRtElement(pArg->flags, r->subresources[sub].flags, slice->status, e))
            continue;
        const uint32_t f = rtFormatWord(pArg->view, *slice, e);
        if (!formatSent || f != lastFormat)
            rmiSetRtbyView_exc(pServer, pArg->view, 0, f, ppCursor);
        formatSent = true;
        lastFormat = f;
        if (e.cleared)
            put(ppCursor, {kClearValueHeader, slice->clearValue[0], slice->clearValue[1],
                           slice->clearValue[2], slice->clearValue[3]});
        if (e.downSample)
            putDownSample(pServer, pArg->downSampleView, ppCursor);
        else
            put(ppCursor, {pServer->commandWords[e.packed ? kPackedResolveWord : kResolveWord]});
        put(ppCursor, {i & 0xfff, 0, size});
        hwmFlushInvalidateCache_exc(pServer, kRtCaches, kRtCaches, ppCursor);
        if (!e.packed && (slice->status & RM_SLICE_PACKING)) {
            slice->status &= static_cast<uint8_t>(~RM_SLICE_PACKING);
            packingCleared = true;
        }
    }
    return packingCleared;
}

// ---- Depth and stencil

// The work of the depth or the stencil part of a depth/stencil resolve.
struct DsPart {
    RM_RESOURCE_EXC *resource = nullptr;
    RM_SLICEINFO_EXC *slice = nullptr;
    bool cleared = false;
    bool compressed = false;
    bool work() const { return cleared || compressed; }
};

DsPart examineDsPart(RM_RESOURCE_EXC *r, uint32_t subresource, uint32_t request,
                     uint32_t clearedBit, uint32_t compressedBit)
{
    DsPart part;
    RM_SLICEINFO_EXC *slice = dirty(r) ? firstSlice(r, subresource) : nullptr;
    if (!slice)
        return part;
    part.resource = r;
    part.slice = slice;
    uint8_t &status = slice->status;
    if (!(request & RM_RESOLVE_MULTISAMPLE)) {
        part.cleared = (request & clearedBit) && (status & RM_SLICE_CLEARED);
        part.compressed = (request & compressedBit) && (status & RM_SLICE_COMPRESSED);
    } else {
        uint16_t &flags = r->subresources[subresource].flags;
        if ((request & RM_RESOLVE_FOR_ACCESS) || !(request & RM_RESOLVE_FOR_SHADER) ||
            (flags & RM_SUB_RESOLVED_FOR_SHADER))
            return part;
        flags |= RM_SUB_RESOLVED_FOR_SHADER;
        part.cleared = status & RM_SLICE_CLEARED;
        part.compressed = status & RM_SLICE_COMPRESSED;
    }
    if (part.cleared)
        status &= static_cast<uint8_t>(~RM_SLICE_CLEARED);
    if (part.compressed)
        status &= static_cast<uint8_t>(~RM_SLICE_COMPRESSED);
    return part;
}

HWM_RESERVED_RANGE_EXC dsRange(const DsPart &part, bool depth)
{
    HWM_RESERVED_RANGE_EXC range{};
    range.bind = 1;
    range.resource = part.resource;
    range.range = depth ? kDepthRange : kStencilRange;
    range.optionA = part.cleared;
    range.optionB = depth ? (part.slice->status & RM_SLICE_PACKING) >> RM_SLICE_PACKING_SHIFT : 0;
    range.kind = kResolveRangeKind;
    range.subKind = depth ? kDepthRangeSubKind : kStencilRangeSubKind;
    return range;
}

void switchDsRanges(DUZ2Server_exc *pServer, const DsPart (&parts)[2], uint32_t bind,
                    uint32_t **ppCursor)
{
    for (int k = 0; k < 2; ++k) {
        const DsPart &part = parts[k];
        if (!part.work() || !part.resource->flagBufInfo)
            continue;
        HWM_RESERVED_RANGE_EXC range = dsRange(part, k == 0);
        range.bind = bind;
        hwmSwitchReservedRange_exc(pServer, &range, ppCursor);
    }
}

void putDsPart(DUZ2Server_exc *pServer, const DsPart &part, bool depth, uint32_t subresource,
               uint32_t size, uint32_t pattern, uint32_t **ppCursor)
{
    const uint32_t state = part.compressed << 14 | part.cleared << 13;
    if (depth) {
        rmiSetDepthbyResource_exc(pServer, part.resource, subresource, state, ppCursor);
        put(ppCursor, {kDepthClearHeader, part.slice->clearValue[0]});
    } else {
        rmiSetStencilbyResource_exc(pServer, part.resource, subresource, state, ppCursor);
    }
    put(ppCursor, {0x3000142c, 2, 0x3100182c, 128, 128, 0x30001008, pattern,
                   pServer->commandWords[depth ? kDepthResolveWord : kStencilResolveWord], 0, 0,
                   size});
    const uint32_t caches = depth ? kDepthCaches : kStencilCaches;
    hwmFlushInvalidateCache_exc(pServer, caches, caches, ppCursor);
}

void putDsResolve(DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *pRequested,
                  const DsPart (&parts)[2], uint32_t subresource, uint32_t **ppCursor)
{
    const DsPart &d = parts[0];
    const DsPart &s = parts[1];
    stmCsSwitchToContext_exc(pServer, ppCursor, 0);
    hwmProgramAllRanges_exc(pServer, 0, ppCursor);
    switchDsRanges(pServer, parts, 1, ppCursor);
    for (const DsPart &part : parts) {
        if (!part.work())
            continue;
        HWM_SYNC_WAITREQARG_EXC wait{part.resource->sync, kResolveStation, kDsAccess};
        hwmUpdateInternalWaitReq_exc(pServer, &wait);
    }
    hwmSendInternalWaitReq_exc(pServer, ppCursor);
    drainPixelShader(pServer, ppCursor);
    hwmFlushInvalidateCache_exc(pServer, kDsCaches, kDsCaches, ppCursor);
    rmiUpdateShadowBufferStatus_exc(pServer, ppCursor, 0, 0);
    put(ppCursor, {kEngineModeHeader, engineModeWord(pServer, pRequested)});
    stmSetFfcConfig_exc(pServer, 6, ppCursor);
    // Both commands take the size of the last part examined.
    const DsPart &sized = s.work() ? s : (d.resource ? d : s);
    const uint32_t size = sizeWord(sized.resource->subresources[subresource]);
    if (d.work())
        putDsPart(pServer, d, true, subresource, size, 0x780, ppCursor);
    if (s.work())
        putDsPart(pServer, s, false, subresource, size, d.work() ? 0xf780 : 0xf000, ppCursor);
    rmiUpdateShadowBufferStatus_exc(pServer, ppCursor, 1, 1);
    HWM_SYNC_FENCEREQARG_EXC fence{};
    for (const DsPart &part : parts) {
        if (!part.work())
            continue;
        fence.pResource = part.resource->sync;
        fence.type = kDsAccess;
        fence.pCacheWords = part.resource->cacheUse;
        hwmUpdateInternalFenceReq_exc(pServer, &fence);
    }
    hwmSendInternalFenceReq_exc(pServer, &fence.typeMask, ppCursor);
    switchDsRanges(pServer, parts, 0, ppCursor);
    for (const DsPart &part : parts)
        if (part.work())
            rmiSetFbDirtyMask_exc(pServer, part.resource, subresource);
}

// ---- Shadow synchronisation

bool readDirectly(const RM_RESOURCE_EXC *r)
{
    return !inSystemMemory(r) || r->bitsPerElement == 16 || r->bitsPerElement == 32;
}

RMARG_BUFFERBLT_EXC wholeBufferCopy(const RMARG_BLT_EXC *pArg)
{
    RMARG_BUFFERBLT_EXC copy{};
    copy.src = pArg->src;
    copy.dst = pArg->dst;
    copy.srcSubresource = pArg->srcSubresource;
    copy.dstSubresource = pArg->dstSubresource;
    copy.size = 8 * pArg->src->width;
    return copy;
}

uint32_t copyEngineAccepts(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *pArg)
{
    if (pArg->src->dimension != RM_DIMENSION_BUFFER)
        return rmiCanUseCeBlt_exc(pServer, pArg);
    const RMARG_BUFFERBLT_EXC copy = wholeBufferCopy(pArg);
    return rmiCanUseCeBufBlt_exc(pServer, &copy);
}

int syncBy3DEngine(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg)
{
    RMARG_BLT_EXC prepared{};
    int status = rmiPrepare3DBlt_exc(pServer, &prepared, pArg);
    if (status < 0)
        return status;
    const DUZ2_BOX &src = prepared.srcBox;
    for (int32_t k = 0; src.front + k < src.back && status >= 0; ++k) {
        prepared.srcSlice = static_cast<uint32_t>(src.front + k);
        prepared.dstSlice = static_cast<uint32_t>(prepared.dstBox.front + k);
        status = rmi3DBlt_exc(pServer, &prepared, nullptr);
    }
    rmiEndup3DBlt_exc(pServer, &prepared, pArg);
    return status;
}

int syncCopy(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg, RM_SHADOW_SYNC_ROAD_EXC road)
{
    RMARG_BUFFERBLT_EXC buffer = wholeBufferCopy(pArg);
    switch (road) {
    case RM_SYNC_BUFFER_BY_COPY_ENGINE:
        return rmiCeBufBlt_exc(pServer, &buffer);
    case RM_SYNC_BUFFER_BY_PROCESSOR:
        return rmiBufferCpuBlt_exc(pServer, &buffer);
    case RM_SYNC_BY_COPY_ENGINE:
        return rmiCeBlt_exc(pServer, pArg);
    case RM_SYNC_BY_3D_ENGINE:
        return syncBy3DEngine(pServer, pArg);
    case RM_SYNC_3D_TILED_VOLUME_BY_PROCESSOR:
        return rm3DTilingCpuBlt_exc(pServer, pArg);
    case RM_SYNC_VOLUME_BY_PROCESSOR:
        return rmiVolCpuBlt_exc(pServer, pArg);
    case RM_SYNC_BY_PROCESSOR:
        break;
    }
    return rmiCpuBlt_exc(pServer, pArg);
}

// When exactly one side has a flag buffer, its subresource is resolved first.
void resolveLoneFlagBuffer(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *pArg)
{
    if (!pArg->src->flagBufInfo == !pArg->dst->flagBufInfo)
        return;
    RMARG_RESOLVE_EXC resolve{};
    const bool source = pArg->src->flagBufInfo != nullptr;
    resolve.resource = source ? pArg->src : pArg->dst;
    resolve.subresource = source ? pArg->srcSubresource : pArg->dstSubresource;
    if (resolve.resource->depthCompanions) {
        resolve.flags = RM_RESOLVE_MULTISAMPLE | RM_RESOLVE_FOR_SHADER | RM_RESOLVE_DEPTH_CLEARED |
                        RM_RESOLVE_STENCIL_CLEARED;
        rmiResolveDsSubresource_exc(pServer, &resolve, nullptr);
    } else {
        resolve.flags = RM_RESOLVE_MULTISAMPLE | RM_RESOLVE_FOR_SHADER | RM_RESOLVE_COLOR_CLEARED;
        rmiResolveRtSubresource_exc(pServer, &resolve, nullptr);
    }
}

}  // namespace

int rmResolveSubresource_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                             uint32_t subresource, uint32_t mode, uint32_t **ppCursor)
{
    RM_RESOURCE_EXC *r = pResource;
    if (!r || subresource >= r->subresourceCount || !r->subresources)
        return kInvalidArgument;
    const ResolveNeed need = resolveNeed(r, subresource, mode);
    if (!(need.flags & RM_RESOLVE_WORK))
        return 0;
    RMARG_RESOLVE_EXC resolve{};
    resolve.flags = need.flags;
    resolve.resource = r;
    resolve.subresource = subresource;
    const uint32_t kind = targetKind(r);
    if (kind == 0)
        return rmiResolveRtSubresource_exc(pServer, &resolve, ppCursor);
    if (need.stencil || kind == 1)
        return rmiResolveDsSubresource_exc(pServer, &resolve, ppCursor);
    return 0;
}

int rmSendSrResolveCmd_exc(DUZ2Server_exc *pServer, RMARG_RESOLVE_EXC *pArg, uint32_t **ppCursor)
{
    RM_RESOURCE_EXC *r = pArg ? pArg->resource : nullptr;
    if (!r)
        return 0;
    for (uint32_t a = 0; a < r->arraySize; ++a)
        for (uint32_t m = 0; m < r->mipLevels; ++m)
            rmResolveSubresource_exc(pServer, r, a * r->mipLevels + m, 1, ppCursor);
    return 0;
}

int rmiResolveRtSubresource_exc(DUZ2Server_exc *pServer, RMARG_RESOLVE_EXC *pArg,
                                uint32_t **ppCursor)
{
    RM_RESOURCE_EXC *r = pArg ? pArg->resource : nullptr;
    if (!r || pArg->subresource >= r->subresourceCount)
        return kInvalidArgument;
    const uint32_t n = r->subresources[pArg->subresource].sliceCount;
    if (ppCursor)
        return resolveRtBatch(pServer, pArg, 0, n, ppCursor);
    // The flag buffer counts the resolve as in flight until every batch is committed or
    // one is refused.
    countResolve(r, 1);
    int status = 0;
    for (uint32_t g = 0; g < n && status >= 0;) {
        const uint32_t count = batchSlices(pServer, n - g);
        status = resolveRtBatch(pServer, pArg, g, count, nullptr);
        g += count;
    }
    countResolve(r, -1);
    hwmNotify_exc(pServer, HWM_NOTIFY_DRAW_DONE);
    return status;
}

int rmiSendRtViewResolveCmd_exc(DUZ2Server_exc *pServer, RMARG_RESOLVE_EXC *pArg,
                                uint32_t **ppCursor)
{
    RM_RENDERTARGET_VIEW_EXC *view = pArg ? pArg->view : nullptr;
    RM_RESOURCE_EXC *r = view ? view->header.resource : nullptr;
    if (!ppCursor || !r || !pServer->options.EnabelResolve || !dirty(r))
        return 0;
    const RM_VIEW_EXC &v = view->header;
    stmCsSwitchToContext_exc(pServer, ppCursor, 0);
    hwmProgramAllRanges_exc(pServer, 0, ppCursor);
    HWM_RESERVED_RANGE_EXC range{};
    range.bind = 1;
    range.resource = r;
    range.subresource = rmSubresourceAllocationIndex(r, v.firstSubresource);
    range.range = kRtRange;
    range.optionA = clearedSlices(v);
    range.kind = kResolveRangeKind;
    if (r->flagBufInfo)
        hwmSwitchReservedRange_exc(pServer, &range, ppCursor);
    HWM_SYNC_WAITREQARG_EXC wait{r->sync, kResolveStation, kRtAccess};
    hwmUpdateInternalWaitReq_exc(pServer, &wait);
    hwmSendInternalWaitReq_exc(pServer, ppCursor);
    hwmFlushInvalidateCache_exc(pServer, kRtCaches, kRtCaches, ppCursor);
    drainPixelShader(pServer, ppCursor);
    rmiUpdateShadowBufferStatus_exc(pServer, ppCursor, 0, 0);
    put(ppCursor, {0x3000142c, 0, 0x3000182c, 0, kEngineModeHeader, engineModeWord(pServer, r)});
    stmSetFfcConfig_exc(pServer, 1, ppCursor);
    const bool packingCleared = putRtElements(pServer, pArg, ppCursor);
    hwmFlushInvalidateCache_exc(pServer, kRtCaches, kRtCaches, ppCursor);
    rmiUpdateShadowBufferStatus_exc(pServer, ppCursor, 1, 1);
    HWM_SYNC_FENCEREQARG_EXC fence{r->sync, kRtAccess, 0, r->cacheUse};
    hwmUpdateInternalFenceReq_exc(pServer, &fence);
    hwmSendInternalFenceReq_exc(pServer, &fence.typeMask, ppCursor);
    if (r->flagBufInfo) {
        range.bind = 0;
        hwmSwitchReservedRange_exc(pServer, &range, ppCursor);
    }
    if (packingCleared) {
        hwmSendInternalFenceWaitPair_exc(pServer, CSP_PARSER, kRtAccess, ppCursor);
        rmFreeMxuRange_exc(pServer, r, ppCursor);
    }
    rmiSetFbDirtyMask_exc(pServer, r, v.firstSubresource);
    return 0;
}

int rmiResolveDsSubresource_exc(DUZ2Server_exc *pServer, RMARG_RESOLVE_EXC *pArg,
                                uint32_t **ppCursor)
{
    RM_RESOURCE_EXC *r = pArg ? pArg->resource : nullptr;
    if (!r || pArg->subresource >= r->subresourceCount)
        return kInvalidArgument;
    if (!pServer->options.EnabelResolve)
        return 0;
    const RM_DS_TARGETS_EXC targets = rmiDsTargets(r);
    const uint32_t sub = pArg->subresource;
    const uint32_t request = pArg->flags;
    const DsPart parts[2] = {
        examineDsPart(targets.depth, sub, request, RM_RESOLVE_DEPTH_CLEARED,
                      RM_RESOLVE_DEPTH_COMPRESSED),
        examineDsPart(targets.stencil, sub, request, RM_RESOLVE_STENCIL_CLEARED,
                      RM_RESOLVE_STENCIL_COMPRESSED)};
    if (!parts[0].work() && !parts[1].work())
        return 0;
    if (ppCursor) {
        putDsResolve(pServer, r, parts, sub, ppCursor);
        return 0;
    }
    ContentFlagSet(pServer, parts[0].work() ? CMD_CONTENT_KIND1 : CMD_CONTENT_KIND0);
    DUZ2CommandSpace space(pServer, nullptr, kDsResolveDwords, kResolveEntries, kResolveEntries);
    if (!space.granted()) {
        ContentFlagSet(pServer, CMD_CONTENT_KIND0);
        return kNoSpace;
    }
    for (const DsPart &part : parts)
        if (part.work())
            countResolve(part.resource, 1);
    putDsResolve(pServer, r, parts, sub, space.cursor());
    space.release();
    ContentFlagSet(pServer, CMD_CONTENT_KIND0);
    cmAddSplitPoint(pServer->pService, 0);
    for (const DsPart &part : parts)
        if (part.work())
            countResolve(part.resource, -1);
    hwmNotify_exc(pServer, HWM_NOTIFY_DRAW_DONE);
    return 0;
}

RM_SHADOW_SYNC_ROAD_EXC rmiShadowSyncRoad(const DUZ2Server_exc *pServer, const RMARG_BLT_EXC *pArg,
                                          uint32_t copyEngine)
{
    const RM_RESOURCE_EXC *a = pArg->src;
    const RM_RESOURCE_EXC *b = pArg->dst;
    if (a->dimension == RM_DIMENSION_BUFFER) {
        const bool videoDeviceIntoSystem = pServer->deviceKind == 0x40000 && inSystemMemory(b);
        const bool byProcessor = !copyEngine || !readDirectly(a) || videoDeviceIntoSystem;
        return byProcessor ? RM_SYNC_BUFFER_BY_PROCESSOR : RM_SYNC_BUFFER_BY_COPY_ENGINE;
    }
    if (copyEngine && readDirectly(a) && !inSystemMemory(b))
        return RM_SYNC_BY_COPY_ENGINE;
    const bool sliceMajor =
        rmFlag(a, 0, RM_FLAG0_SLICE_MAJOR) && rmFlag(b, 0, RM_FLAG0_SLICE_MAJOR);
    if (!pfnCModelFlushEngine && !pServer->options.KQGDW_UseCPUBlt && sliceMajor &&
        !inSystemMemory(a) && !inSystemMemory(b))
        return RM_SYNC_BY_3D_ENGINE;
    if (a->dimension == RM_DIMENSION_VOLUME)
        return rmFlag(a, 2, RM_FLAG2_3D_TILING) || rmFlag(b, 2, RM_FLAG2_3D_TILING)
                   ? RM_SYNC_3D_TILED_VOLUME_BY_PROCESSOR
                   : RM_SYNC_VOLUME_BY_PROCESSOR;
    return RM_SYNC_BY_PROCESSOR;
}

int rmiSyncShadowWithMasterResource_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg)
{
    RM_RESOURCE_EXC *a = pArg ? pArg->src : nullptr;
    RM_RESOURCE_EXC *b = pArg ? pArg->dst : nullptr;
    if (!a || !b)
        return kInvalidArgument;
    if (!inSystemMemory(a))
        rmFlushInvalidateResource_exc(pServer, a, RM_USE_READ, nullptr);
    if (!inSystemMemory(b))
        rmFlushInvalidateResource_exc(pServer, b, RM_USE_WRITE, nullptr);
    RM_RESOURCE_EXC *zl1 = b->depthCompanions ? b->depthCompanions->zl1 : nullptr;
    if (zl1 && pArg->dstSubresource < zl1->subresourceCount)
        zl1->subresources[pArg->dstSubresource].flags |= RM_SUB_ZL1_OVERWRITTEN;
    resolveLoneFlagBuffer(pServer, pArg);
    const RM_SHADOW_SYNC_ROAD_EXC road =
        rmiShadowSyncRoad(pServer, pArg, copyEngineAccepts(pServer, pArg));
    int status = syncCopy(pServer, pArg, road);
    RM_RESOURCE_EXC *stencilA = rmSeparateStencil(a);
    RM_RESOURCE_EXC *stencilB = rmSeparateStencil(b);
    if (stencilA || stencilB) {
        RMARG_BLT_EXC stencil = *pArg;
        stencil.src = stencilA ? stencilA : a;
        stencil.dst = stencilB ? stencilB : b;
        status = rmiCpuBlt_exc(pServer, &stencil);
    }
    rmFlushInvalidateResource_exc(pServer, b, RM_USE_WRITE, nullptr);
    return status;
}
