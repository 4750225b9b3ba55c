/*
 * Copies image and buffer subresources between resources and resolves cleared, compressed and
 * multisampled contents so that another engine or the processor can read them. An image request is
 * checked, reduced to its effective sides, flushed, and then walked one subresource at a time:
 * resolve, choose a road, copy, then bring the flag-buffer data, stencil and zl1 companions along.
 * The roads are the copy engine, the processor and the 3D engine, and the predicates that choose
 * between them only read state. The slice status bits and subresource flags are the shared state:
 * resolves take them while recording commands, and later steps decide by what is left. Engine work
 * needs its waits sent before the copy and its fences after it, and a side the copy engine cannot
 * reach is replaced by a shadow that must be written back before it is released.
 */
#include "core/rm_blt_exc.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "core/Server_exc.h"
#include "core/hwm_caps_exc.h"
#include "core/hwm_copy_exc.h"
#include "core/hwm_counter_exc.h"
#include "core/hwm_exc.h"
#include "core/hwm_range_exc.h"
#include "core/hwm_sync_exc.h"
#include "core/rm_3dblt_exc.h"
#include "core/rm_lock_exc.h"
#include "core/rm_resource_exc.h"
#include "core/rm_row_copy_exc.h"
#include "core/rm_state_exc.h"
#include "core/rm_tile_copy_exc.h"
#include "core/rm_view_exc.h"
#include "core/stm_cshader_exc.h"
#include "core/stm_utility_exc.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/cm_icd_common.h"
#include "platform/esc_icd_linux.h"

// The request spans the whole subresource, every slice of it, with the same subresource index on
// both sides. The shadow is taken from pMaster->shadow as it stands, so it has to be attached
// before this is called; toShadow merely decides which of the two is the source.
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
    // Reinterpreting makes formatsCompatible accept the pair whatever the two formats are, so a
    // shadow held in another format than its master does not rule out a road.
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
// A batch of 3 slices therefore reserves 16 + 2 x 3 = 22 list entries besides its dwords.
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

// Moves the caller's cursor past the words it writes. Nothing is bounded here, so the space
// reserved by the caller has to cover the words of the whole sequence; a new word in a resolve
// means the dword constants above must be looked at again.
void put(uint32_t **ppCursor, std::initializer_list<uint32_t> words)
{
    for (uint32_t word : words)
        *(*ppCursor)++ = word;
}

// Called in pairs with +1 and -1 around command recording. A null resource or one without
// flag-buffer information is passed over, so callers need not test for it, but both calls of a
// pair must name the same resource.
void countResolve(RM_RESOURCE_EXC *pResource, int step)
{
    if (pResource && pResource->flagBufInfo)
        pResource->flagBufInfo->resolveCount += step;
}

// The kind steers the resolve code: 0 goes to the render-target resolve and 1 to the depth/stencil
// resolve. Another kind is resolved only when it has stencil state to resolve.
uint32_t targetKind(const RM_RESOURCE_EXC *r)
{
    return (r->flags.bytes[3] & RM_FLAG3_TARGET_KIND) >> RM_FLAG3_TARGET_KIND_SHIFT;
}

// A resource that is not dirty has nothing to resolve: both the render-target and the
// depth/stencil path stop on it before they touch its slice state. Null counts as not dirty, which
// lets a missing depth or stencil part pass through.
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
uint32_t engineModeWord(const DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *r)
{
    // The low two bits of the multisample mode go to bits 9 and 10, above the server's two
    // engine-mode bits. Multisample mode 2 with engine mode 1 gives 0x401.
    return (r->msaaMode & 3) << 9 | (pServer->engineMode & 3);
}

// Height in the upper 16 bits, width in the lower 16: 1920 x 1080 becomes 0x04380780. The mask
// keeps a width beyond 16 bits from running into the height.
uint32_t sizeWord(const RM_SUBRESOURCEINFO_EXC &s)
{
    return s.height << 16 | (s.width & 0xffff);
}

// ---- Deciding

// The request bits a subresource needs; the stencil resource whose state added to them,
// if any.
struct ResolveNeed {
    uint32_t flags;
    // Being non-null also sends the request to the depth/stencil resolve when the resource's own
    // target kind is not 1.
    RM_RESOURCE_EXC *stencil;
};

// Only ever adds bits, so it can run once for depth and again for stencil on the same word. The
// caller says which request bits stand for cleared and compressed, and a missing slice adds
// nothing.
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

// Starts from the purpose bit alone, for access in mode 0 and for a shader otherwise, and adds
// work bits from the state found. It changes no state itself: the slice bits are dropped later,
// when the commands are recorded, so a request that is worked out here and not carried out loses
// nothing.
ResolveNeed resolveNeed(RM_RESOURCE_EXC *r, uint32_t subresource, uint32_t mode)
{
    ResolveNeed need{mode == 0 ? RM_RESOLVE_FOR_ACCESS : RM_RESOLVE_FOR_SHADER, nullptr};
    const uint16_t flags = r->subresources[subresource].flags;
    const uint32_t kind = targetKind(r);
    // For a volume the subresource's own flags decide, not slice 0, whose status speaks for just
    // one of the slices. Which slices really need work is settled one by one in takeRtElement.
    if (r->dimension == RM_DIMENSION_VOLUME && kind == 0) {
        if (flags & RM_SUB_FLAG_BUFFER_USE)
            need.flags |= RM_RESOLVE_COLOR_CLEARED;
        if (flags & RM_SUB_COMPRESSIBLE)
            need.flags |= RM_RESOLVE_COLOR_COMPRESSED;
        return need;
    }
    // A multisampled resource is judged by its resolved flag and not by slice state. The flag for
    // each purpose is separate, so a subresource resolved for access still needs a resolve for a
    // shader. The resolve sets the flag, and a second request for the same purpose then finds no
    // work.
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
    // The stencil state is read from the resource itself when it is the stencil one, else from the
    // stencil companion. A companion that is null is harmless, since firstSlice returns null for
    // it and no bits are added.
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
    // With 400 free dwords and 10 slices left, 338 + 170 = 508 does not fit, but (400 - 338) / 17
    // gives a batch of 3. With 340 free dwords not even 338 + 17 = 355 fits, so the buffer is
    // flushed and a single slice is returned. That test has to precede the subtraction, which
    // would wrap below 338. The sum is taken in 64 bits so that a large slice count cannot wrap
    // into a fit.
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

// Describes slices first to first + count of one subresource as a temporary render-target view and
// emits the resolve of that view. The view and the down-sample view live on the stack and the
// command points to them, so the emission has to finish before this returns.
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
    // The down-sample view is filled only for a multisample resolve for access that has a resolve
    // resource to write into. Otherwise the command carries a zeroed view, and putDownSample
    // registers no address for it.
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
    // With the caller's cursor the space, the content flag and the split point are the caller's
    // affair, and just the commands are written.
    if (ppCursor)
        return rmiSendRtViewResolveCmd_exc(pServer, &command, ppCursor);
    // The content kind is set before the space is taken and goes back to kind 0 on both ways out,
    // the refused one included, so that commands recorded afterwards are not labelled as a
    // resolve.
    ContentFlagSet(pServer, CMD_CONTENT_KIND1);
    const uint32_t entries = kResolveEntries + kResolveSliceEntries * count;
    DUZ2CommandSpace space(pServer, nullptr, kRtResolveDwords + kRtResolveSliceDwords * count,
                           entries, entries);
    if (!space.granted()) {
        ContentFlagSet(pServer, CMD_CONTENT_KIND0);
        return kNoSpace;
    }
    rmiSendRtViewResolveCmd_exc(pServer, &command, space.cursor());
    // The space is released before the split point is added, so that the split comes after the
    // batch's words and not in the middle of an open reservation.
    space.release();
    ContentFlagSet(pServer, CMD_CONTENT_KIND0);
    cmAddSplitPoint(pServer->pService, 0);
    return 0;
}

// What one element of a render-target view resolve does.
struct RtElement {
    bool cleared = false;
    bool compressed = false;
    // An element with this set is emitted through the down-sample view's words instead of a
    // resolve word, and it is emitted even when its slice is neither cleared nor compressed.
    bool downSample = false;
    bool packed = false;
};

// Decides an element's work and takes the slice state it resolves; false: skipped.
bool takeRtElement(uint32_t request, uint16_t &flags, uint8_t &status, RtElement &e)
{
    // In the for-access case the resolved flag is set but the slice keeps its cleared and
    // compressed bits, since the result goes to the resolve resource and the multisampled storage
    // stays as it was. When that flag is already set, a request that also asks for a shader falls
    // through to the test below.
    if (request & RM_RESOLVE_MULTISAMPLE) {
        if ((request & RM_RESOLVE_FOR_ACCESS) && !(flags & RM_SUB_RESOLVED_FOR_ACCESS)) {
            flags |= RM_SUB_RESOLVED_FOR_ACCESS;
            e.cleared = status & RM_SLICE_CLEARED;
            e.compressed = status & RM_SLICE_COMPRESSED;
            e.downSample = true;
            return true;
        }
        // For a shader the storage itself is expanded, so the slice bits are dropped. The flag is
        // set even when the slice had neither bit; the element is then skipped, and later requests
        // are answered by the flag alone.
        if (!(request & RM_RESOLVE_FOR_SHADER) || (flags & RM_SUB_RESOLVED_FOR_SHADER))
            return false;
        flags |= RM_SUB_RESOLVED_FOR_SHADER;
        e.cleared = status & RM_SLICE_CLEARED;
        e.compressed = status & RM_SLICE_COMPRESSED;
        status &= static_cast<uint8_t>(~kSliceState);
        return e.cleared || e.compressed;
    }
    // Both what was asked for and what the slice holds must agree. The bits are dropped while the
    // command is being recorded, so a second resolve of the slice finds nothing to do; a caller
    // must not call this without emitting the element it returns true for.
    e.cleared = (request & RM_RESOLVE_COLOR_CLEARED) && (status & RM_SLICE_CLEARED);
    e.compressed = (request & RM_RESOLVE_COLOR_COMPRESSED) && (status & RM_SLICE_COMPRESSED);
    if (e.cleared)
        status &= static_cast<uint8_t>(~RM_SLICE_CLEARED);
    if (e.compressed)
        status &= static_cast<uint8_t>(~RM_SLICE_COMPRESSED);
    // Only packing code 1 takes the packed resolve word. A slice with another non-zero code is
    // resolved with the plain word, and putRtElements then drops its code.
    e.packed = ((status & RM_SLICE_PACKING) >> RM_SLICE_PACKING_SHIFT) == 1;
    return e.cleared || e.compressed;
}

// Has to run after takeRtElement, because the slice no longer shows what is being resolved:
// cleared and compressed come from the element, while the packing bit still comes from the slice.
// The four state bits of the view's word are wiped first, so nothing left over from creating the
// view gets through.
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
    // A slice format of 0 leaves the view's own format in place. Otherwise the low byte is
    // replaced and the sRGB bit is set afresh from the slice format, so that an sRGB view over a
    // slice written as linear does not keep the bit.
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
    // A volume's elements are slices of one subresource; elsewhere an element is an array layer,
    // one whole mip chain further on. With 5 mip levels and first subresource 2, element 3 is
    // subresource 2 + 3 x 5 = 17. The sums are made in 64 bits, and one beyond 32 bits gives null,
    // with the output subresource left unwritten.
    const bool volume = v.viewDimension == RM_VIEW_DIMENSION_VOLUME;
    const uint64_t sub =
        volume ? v.firstSubresource : v.firstSubresource + uint64_t{i} * v.resource->mipLevels;
    const uint64_t slice = volume ? uint64_t{v.firstSlice} + i : v.firstSlice;
    if (sub > UINT32_MAX || slice > UINT32_MAX)
        return nullptr;
    subresource = static_cast<uint32_t>(sub);
    return rmiViewSlice(v.resource, subresource, static_cast<uint32_t>(slice));
}

// Has to be asked before putRtElements runs, which drops the cleared bits as it goes. The result
// is non-zero when at least one slice of the view is cleared.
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
    // The address is registered relative to the cursor before the loop moves it. As the loop
    // starts with words[1], dword 5 from here is the place of words[6]; adding or removing a word
    // in front means changing the 5. Without a resource or slice no address is registered, but the
    // words are still written.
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
    // Walks the view's elements and emits commands only for those with work. The return value
    // tells the caller that a packing code went away, which obliges it to free the resource's MXU
    // range after the resolve is fenced.
    const RM_VIEW_EXC &v = pArg->view->header;
    RM_RESOURCE_EXC *r = v.resource;
    const uint32_t size = sizeWord(r->subresources[v.firstSubresource]);
    bool formatSent = false;
    uint32_t lastFormat = 0;
    bool packingCleared = false;
    for (uint32_t i = 0; i < v.sliceCount; ++i) {
        uint32_t sub = 0;
        RM_SLICEINFO_EXC *slice = rtElementSlice(v, i, sub);
        // The first element without a slice ends the walk, as the elements after it lie still
        // further out.
        if (!slice)
            break;
        RtElement e;
        if (!takeRtElement(pArg->flags, r->subresources[sub].flags, slice->status, e))
            continue;
        const uint32_t f = rtFormatWord(pArg->view, *slice, e);
        // The target is sent again only when its format word differs from the last one sent, so a
        // run of slices in the same state costs one setup. The separate formatSent is needed
        // because 0 would otherwise pass for a word already sent.
        if (!formatSent || f != lastFormat)
            rmiSetRtbyView_exc(pServer, pArg->view, 0, f, ppCursor);
        formatSent = true;
        lastFormat = f;
        if (e.cleared)
            put(ppCursor, {kClearValueHeader, slice->clearValue[0], slice->clearValue[1],
                           slice->clearValue[2], slice->clearValue[3]});
        // Each branch ends in a command word that takes the three dwords put next: the element's
        // index within the view, zero and the size. Nothing may come between the two puts.
        if (e.downSample)
            putDownSample(pServer, pArg->downSampleView, ppCursor);
        else
            put(ppCursor, {pServer->commandWords[e.packed ? kPackedResolveWord : kResolveWord]});
        put(ppCursor, {i & 0xfff, 0, size});
        hwmFlushInvalidateCache_exc(pServer, kRtCaches, kRtCaches, ppCursor);
        // The plain resolve leaves the slice unpacked, so its code is dropped, but only after the
        // format word with the packing bit was built from it. A slice resolved with the packed
        // word keeps its code.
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
    // Stays null when the part was not examined, that is when it is missing, not dirty or has no
    // slice; work() is then false as well.
    RM_RESOURCE_EXC *resource = nullptr;
    RM_SLICEINFO_EXC *slice = nullptr;
    bool cleared = false;
    bool compressed = false;
    bool work() const { return cleared || compressed; }
};

// Decides the part's work and, in the same step, takes the state off the slice. The flags returned
// are therefore the only record of what has to be emitted, and the function must run once per part
// and not as a mere question.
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
        // A multisample request has work here only when it is for a shader and not also for
        // access, and only until the resolved flag is set. It then takes both kinds of state
        // whatever the separate cleared and compressed bits of the request say.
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
    // The cleared state comes from the part because examineDsPart has already dropped it from the
    // slice. The packing code is still on the slice and is passed for depth; for stencil the
    // option is 0.
    range.optionA = part.cleared;
    range.optionB = depth ? (part.slice->status & RM_SLICE_PACKING) >> RM_SLICE_PACKING_SHIFT : 0;
    range.kind = kResolveRangeKind;
    range.subKind = depth ? kDepthRangeSubKind : kStencilRangeSubKind;
    return range;
}

// Called with 1 before the resolve and with 0 after it on the same parts, so each range bound is
// also unbound. A part without work or without a flag buffer is passed over both times.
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
    // Compressed goes to bit 14 and cleared to bit 13, so a part with both gives 0x6000. This is
    // the state word the depth and stencil setup calls take.
    const uint32_t state = part.compressed << 14 | part.cleared << 13;
    if (depth) {
        rmiSetDepthbyResource_exc(pServer, part.resource, subresource, state, ppCursor);
        // Only the depth part sends a clear value, the first of the slice's four; the stencil
        // branch has just its target setup.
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

// The ranges are bound first, then the waits of both parts are gathered and sent, pending pixel
// work is drained and the caches are flushed, and only then do the parts follow. The end mirrors
// the start: the shadow buffers go back on, fences are sent, ranges are unbound. Keeping that
// nesting matters, since a range unbound before the fences could change under a resolve still
// running.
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
    hwmDrainPsIfPending(pServer, ppCursor);
    hwmFlushInvalidateCache_exc(pServer, kDsCaches, kDsCaches, ppCursor);
    rmiUpdateShadowBufferStatus_exc(pServer, ppCursor, 0, 0);
    put(ppCursor, {kEngineModeHeader, engineModeWord(pServer, pRequested)});
    stmSetFfcConfig_exc(pServer, 6, ppCursor);
    // Both commands take the size of the last part examined.
    const DsPart &sized = s.work() ? s : (d.resource ? d : s);
    // The resource cannot be null here. The caller has made sure that at least one part has work;
    // when it is not the stencil part, it is the depth part, whose resource is then set.
    const uint32_t size = sizeWord(sized.resource->subresources[subresource]);
    if (d.work())
        putDsPart(pServer, d, true, subresource, size, 0x780, ppCursor);
    // The stencil's word depends on whether depth was emitted just before it: 0xf000 alone, or
    // 0xf780, which is the same word with the depth part's 0x780 added.
    if (s.work())
        putDsPart(pServer, s, false, subresource, size, d.work() ? 0xf780 : 0xf000, ppCursor);
    rmiUpdateShadowBufferStatus_exc(pServer, ppCursor, 1, 1);
    // One fence record serves both parts. Its resource, type and cache words are replaced for each
    // part, while the type mask is read once at the end, so the send has to follow the last
    // update.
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
    // Parts that were resolved have new flag-buffer contents, so each is marked on its own
    // resource; depth and stencil may be two resources.
    for (const DsPart &part : parts)
        if (part.work())
            rmiSetFbDirtyMask_exc(pServer, part.resource, subresource);
}

// ---- Shadow synchronisation

bool readDirectly(const RM_RESOURCE_EXC *r)
{
    // The same condition under which rmiPrepareCeBlt_exc needs no shadow for a source.
    // Synchronising a shadow must not ask for another one, so a system-memory source of, say,
    // 64-bit elements goes by another road instead.
    return !inSystemMemory(r) || r->bitsPerElement == 16 || r->bitsPerElement == 32;
}

RMARG_BUFFERBLT_EXC wholeBufferCopy(const RMARG_BLT_EXC *pArg)
{
    RMARG_BUFFERBLT_EXC copy{};
    copy.src = pArg->src;
    copy.dst = pArg->dst;
    copy.srcSubresource = pArg->srcSubresource;
    copy.dstSubresource = pArg->dstSubresource;
    // Sizes and offsets of buffer copies are in bits: a buffer 100 bytes wide gives 800. The
    // offsets stay 0, so the whole buffer is copied whatever boxes the request holds.
    copy.size = 8 * pArg->src->width;
    return copy;
}

// The dimension of the source alone decides which of the two tests applies, matching the choice
// between buffer and image roads in rmiShadowSyncRoad.
uint32_t copyEngineAccepts(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *pArg)
{
    if (pArg->src->dimension != RM_DIMENSION_BUFFER)
        return rmiCanUseCeBlt_exc(pServer, pArg);
    const RMARG_BUFFERBLT_EXC copy = wholeBufferCopy(pArg);
    return rmiCanUseCeBufBlt_exc(pServer, &copy);
}

// One 3D-engine copy per slice of the request's slice range, source and destination slices
// advancing together; a failed slice ends the copy with its status.
int syncBy3DEngine(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *pArg)
{
    int status = 0;
    RMARG_BLT_EXC slice = *pArg;
    // With source slices 2 to 5 and a destination front of 0 the pairs are (2,0), (3,1) and (4,2).
    // The destination's back is not looked at, and an empty source range returns 0 without a copy.
    for (int32_t k = 0; pArg->srcBox.front + k < pArg->srcBox.back && status >= 0; ++k) {
        slice.srcSlice = static_cast<uint32_t>(pArg->srcBox.front + k);
        slice.dstSlice = static_cast<uint32_t>(pArg->dstBox.front + k);
        status = rmiBltBy3DEngine(pServer, &slice);
    }
    return status;
}

int syncCopy(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg, RM_SHADOW_SYNC_ROAD_EXC road)
{
    // Read on the two buffer roads only; the others work from the image request. The plain
    // processor road leaves the switch and shares the return at the end.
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
    // The side without a flag buffer cannot express cleared or compressed contents, so the other
    // one is expanded first; where both have one or neither has, the copy is left to the state as
    // it is. Because the multisample bit is set, the resolves take their multisample branch:
    // cleared and compressed state both go, once, until RM_SUB_RESOLVED_FOR_SHADER is dropped
    // again.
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

// The resource of a resolve request that names one of its subresources, else null.
RM_RESOURCE_EXC *resolvedResource(const RMARG_RESOLVE_EXC *pArg)
{
    RM_RESOURCE_EXC *r = pArg ? pArg->resource : nullptr;
    return r && pArg->subresource < r->subresourceCount ? r : nullptr;
}

}  // namespace

// Returns 0 both when the subresource was resolved and when there was nothing to do, so a caller
// can ask before each use without testing first. A missing resource or a subresource out of range
// is refused with 0x80000003.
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
    // Kind 0 goes to the render-target resolve before stencil is considered. A resource of another
    // kind than 0 and 1 gets the depth/stencil resolve only when stencil state added to its
    // request; else there is nothing to emit.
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
    // Subresources are numbered mip first, then layer: with 4 mip levels, mip 1 of layer 2 is 2 x
    // 4 + 1 = 9. Mode 1 asks for the shader resolve, and the commands of all subresources go to
    // the same cursor one after the other.
    for (uint32_t a = 0; a < r->arraySize; ++a)
        for (uint32_t m = 0; m < r->mipLevels; ++m)
            rmResolveSubresource_exc(pServer, r, a * r->mipLevels + m, 1, ppCursor);
    return 0;
}

int rmiResolveRtSubresource_exc(DUZ2Server_exc *pServer, RMARG_RESOLVE_EXC *pArg,
                                uint32_t **ppCursor)
{
    RM_RESOURCE_EXC *r = resolvedResource(pArg);
    if (!r)
        return kInvalidArgument;
    const uint32_t n = r->subresources[pArg->subresource].sliceCount;
    // At the caller's cursor the slices go out in one piece, so the caller must have room for 338
    // dwords and 17 more per slice. Without a cursor they are split into batches that fit the
    // command buffer.
    if (ppCursor)
        return resolveRtBatch(pServer, pArg, 0, n, ppCursor);
    // The flag buffer counts the resolve as in flight until every batch is committed or
    // one is refused.
    countResolve(r, 1);
    int status = 0;
    // The room is asked again before each batch, since the batch before it has used some of it up
    // or opened a new buffer. A batch that is refused ends the loop through the status.
    for (uint32_t g = 0; g < n && status >= 0;) {
        const uint32_t count = batchSlices(pServer, n - g);
        status = resolveRtBatch(pServer, pArg, g, count, nullptr);
        g += count;
    }
    countResolve(r, -1);
    hwmNotify_exc(pServer, HWM_NOTIFY_DRAW_DONE);
    return status;
}

// Returns 0 without writing a word or touching slice state when there is no cursor or resource,
// when resolves are switched off or when the resource is not dirty. Otherwise it binds the
// reserved range, waits, flushes, resolves the elements, flushes again, fences and unbinds.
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
    // Read here, ahead of putRtElements, which drops the cleared bits. The same range record is
    // used again at the end with bind set to 0, so the two switches describe the same range.
    range.optionA = clearedSlices(v);
    range.kind = kResolveRangeKind;
    if (r->flagBufInfo)
        hwmSwitchReservedRange_exc(pServer, &range, ppCursor);
    HWM_SYNC_WAITREQARG_EXC wait{r->sync, kResolveStation, kRtAccess};
    hwmUpdateInternalWaitReq_exc(pServer, &wait);
    hwmSendInternalWaitReq_exc(pServer, ppCursor);
    hwmFlushInvalidateCache_exc(pServer, kRtCaches, kRtCaches, ppCursor);
    hwmDrainPsIfPending(pServer, ppCursor);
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
    // The fence and wait pair comes before the range is freed, so that the resolve's writes are
    // finished before the storage that the packing code referred to is given up.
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
    RM_RESOURCE_EXC *r = resolvedResource(pArg);
    if (!r)
        return kInvalidArgument;
    // This test has to come before the parts are examined: examining takes the state off the
    // slices, and with resolves switched off nothing would be emitted for it.
    if (!pServer->options.EnabelResolve)
        return 0;
    // The request may name the depth or the stencil resource; the targets are looked up from
    // whichever it is, and both parts are examined with the same subresource index.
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
    // The content kind follows the depth part: a resolve of stencil alone is recorded as kind 0.
    ContentFlagSet(pServer, parts[0].work() ? CMD_CONTENT_KIND1 : CMD_CONTENT_KIND0);
    DUZ2CommandSpace space(pServer, nullptr, kDsResolveDwords, kResolveEntries, kResolveEntries);
    if (!space.granted()) {
        ContentFlagSet(pServer, CMD_CONTENT_KIND0);
        return kNoSpace;
    }
    // Counted up only once the space is granted, so a refusal leaves the counters balanced. Each
    // part counts on its own resource, and the loop below takes the same parts down again.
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

// A pure choice: the answer of the copy-engine test is passed in and nothing is changed, so the
// same request and state give the same road.
RM_SHADOW_SYNC_ROAD_EXC rmiShadowSyncRoad(const DUZ2Server_exc *pServer, const RMARG_BLT_EXC *pArg,
                                          uint32_t copyEngine)
{
    const RM_RESOURCE_EXC *a = pArg->src;
    const RM_RESOURCE_EXC *b = pArg->dst;
    if (a->dimension == RM_DIMENSION_BUFFER) {
        // A buffer goes by the copy engine only when that accepts it, the source can be read
        // directly, and it is not a copy into system memory on device kind 0x40000. The processor
        // takes the rest.
        const bool videoDeviceIntoSystem = pServer->deviceKind == 0x40000 && inSystemMemory(b);
        const bool byProcessor = !copyEngine || !readDirectly(a) || videoDeviceIntoSystem;
        return byProcessor ? RM_SYNC_BUFFER_BY_PROCESSOR : RM_SYNC_BUFFER_BY_COPY_ENGINE;
    }
    // The destination must lie outside system memory here, because rmiPrepareCeBlt_exc would
    // otherwise want a shadow for it, and this copy is itself the one that serves a shadow.
    if (copyEngine && readDirectly(a) && !inSystemMemory(b))
        return RM_SYNC_BY_COPY_ENGINE;
    const bool sliceMajor =
        rmFlag(a, 0, RM_FLAG0_SLICE_MAJOR) && rmFlag(b, 0, RM_FLAG0_SLICE_MAJOR);
    // The 3D engine needs both sides slice-major and outside system memory, and it is left out
    // while the engine-flush hook is set or processor copies are forced. What remains goes to the
    // processor: volumes by one of two roads, 3D-tiled if either side is, everything else by the
    // plain one.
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
    // The flushes go first so that pending work on either side is seen by the copy, read use for
    // the source and write use for the destination. A side in system memory is skipped.
    if (!inSystemMemory(a))
        rmFlushInvalidateResource_exc(pServer, a, RM_USE_READ, nullptr);
    if (!inSystemMemory(b))
        rmFlushInvalidateResource_exc(pServer, b, RM_USE_WRITE, nullptr);
    // The copy changes the depth contents behind the zl1 companion's back, so the companion's
    // subresource is marked as no longer matching; copyZl1 reads that mark. The bound check is
    // needed because the companion may have fewer subresources than its owner.
    RM_RESOURCE_EXC *zl1 = b->depthCompanions ? b->depthCompanions->zl1 : nullptr;
    if (zl1 && pArg->dstSubresource < zl1->subresourceCount)
        zl1->subresources[pArg->dstSubresource].flags |= RM_SUB_ZL1_OVERWRITTEN;
    // Has to come before the road is chosen: a resolve can drop a slice's packing code, and the
    // copy-engine test refuses slices that have one.
    resolveLoneFlagBuffer(pServer, pArg);
    const RM_SHADOW_SYNC_ROAD_EXC road =
        rmiShadowSyncRoad(pServer, pArg, copyEngineAccepts(pServer, pArg));
    int status = syncCopy(pServer, pArg, road);
    RM_RESOURCE_EXC *stencilA = rmSeparateStencil(a);
    RM_RESOURCE_EXC *stencilB = rmSeparateStencil(b);
    // Stencil held in a resource of its own is not covered by the copy above. A side without one
    // takes part with the resource itself, and the processor's copy sorts out where the stencil
    // bytes lie within its elements.
    if (stencilA || stencilB) {
        RMARG_BLT_EXC stencil = *pArg;
        stencil.src = stencilA ? stencilA : a;
        stencil.dst = stencilB ? stencilB : b;
        status = rmiCpuBlt_exc(pServer, &stencil);
    }
    rmFlushInvalidateResource_exc(pServer, b, RM_USE_WRITE, nullptr);
    return status;
}

// ---------------------------------------------------------------------------------------
// Blits: the choice of road, the copy engine's and the processor's copies.

namespace {

constexpr uint32_t kReadUse = 0x40000000;
constexpr uint32_t kWriteUse = 0xc0000000;
constexpr Hw_Surf_Format kDepthStencilPairFormat = 135;
constexpr Hw_Surf_Format kDepthFormat19 = 19;
constexpr uint32_t kWideBits = 96;
// In bits, as buffer sizes are: just under 112 MiB.
constexpr uint32_t kMaxPlainBufferBits = 0x37ffffff;
constexpr uint32_t kSoftwareBltCreationWord = 0x40002;

bool sliceMajor(const RM_RESOURCE_EXC *r) { return rmFlag(r, 0, RM_FLAG0_SLICE_MAJOR); }
bool multisampled(const RM_RESOURCE_EXC *r) { return rmFlag(r, 0, RM_FLAG0_MULTISAMPLED); }
bool blockCompressed(const RM_RESOURCE_EXC *r) { return rmFlag(r, 0, RM_FLAG0_BLOCK_COMPRESSED); }
bool twoPixelPacked(const RM_RESOURCE_EXC *r) { return rmFlag(r, 0, RM_FLAG0_TWO_PIXEL_PACKED); }
bool wide(const RM_RESOURCE_EXC *r) { return rmFlag(r, 1, RM_FLAG1_WIDE); }
bool tiled3D(const RM_RESOURCE_EXC *r) { return rmFlag(r, 2, RM_FLAG2_3D_TILING); }
bool structured(const RM_RESOURCE_EXC *r) { return rmFlag(r, 3, RM_FLAG3_STRUCTURED); }
bool hasFlagBuffer(const RM_RESOURCE_EXC *r) { return r->flagBufInfo != nullptr; }

// Read in two ways. Whole, codes 5 and 9 stand for depth with stencil. By bits, bit 0 says that
// there is stencil, and bit 2 that the depth takes three bytes instead of four.
uint32_t dsCode(const RM_RESOURCE_EXC *r)
{
    return (r->flags.bytes[1] & RM_FLAG1_DS_FORMAT) >> RM_FLAG1_DS_FORMAT_SHIFT;
}

// Neither software-processed nor shared.
bool plainResource(const RM_RESOURCE_EXC *r)
{
    return !rmFlag(r, 9, RM_FLAG9_SOFTWARE_PROCESSING | RM_FLAG9_SHARED);
}

// The first allocation lies in a segment of class 2, 4 or 6.
bool inSpecialSegment(const RM_RESOURCE_EXC *r)
{
    // Judged by the first allocation alone; a resource without allocations is not in such a
    // segment.
    return r->allocations && r->allocationCount &&
           DUZ2IsOneOf(r->allocations[0].segmentMask, {2, 4, 6});
}

// A copy between system memory and a special segment, in either direction.
bool systemToSpecialSegment(const RM_RESOURCE_EXC *src, const RM_RESOURCE_EXC *dst)
{
    return (inSystemMemory(src) && inSpecialSegment(dst)) ||
           (inSpecialSegment(src) && inSystemMemory(dst));
}

bool formatsCompatible(const RMARG_BLT_EXC *r)
{
    // A twin of 0 means the format has none, so it is tested before the comparison; otherwise a
    // destination of format 0 would match by accident. The reinterpret bit settles the question
    // whatever the formats are.
    const Hw_Surf_Format twin = rmFormatInfo(r->src->format).twinFormat;
    return r->src->format == r->dst->format || (twin != 0 && twin == r->dst->format) ||
           (r->bltFlags[0] & RM_BLT0_REINTERPRET);
}

// Slice 0 stands for the whole subresource. The bits are returned unshifted, so the result may be
// tested for zero or compared with another packingOf, but it is not the packing code itself.
uint8_t packingOf(const RM_RESOURCE_EXC *r, uint32_t subresource)
{
    return r->subresources[subresource].slices[0].status & RM_SLICE_PACKING;
}

int32_t boxWidth(const DUZ2_BOX &b) { return b.right - b.left; }
// Negative for a flipped box, whose bottom lies above its top; callers that want the number of
// rows take the absolute value.
int32_t boxHeight(const DUZ2_BOX &b) { return b.bottom - b.top; }

bool isDepthWithStencil(uint32_t code) { return code == 9 || code == 5; }

}  // namespace

uint32_t rmiCanUseCeBlt_exc(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *pArg)
{
    const RM_RESOURCE_EXC *S = pArg->src, *D = pArg->dst;
    const DUZ2_BOX &sb = pArg->srcBox, &db = pArg->dstBox;
    const bool plain = plainResource(S) && plainResource(D);
    // Each condition alone rules the copy engine out. It moves elements unchanged, so boxes must
    // match in size, stand upright and not be empty. A linear destination outside system memory
    // needs a pitch that is a multiple of 32: 128 passes, 100 does not. Copies between system
    // memory and a special segment are refused only where both resources are plain, so
    // software-processed and shared ones may still pass.
    const bool refused =
        rmBltRotation(pArg) > 1 || packingOf(S, pArg->srcSubresource) ||
        packingOf(D, pArg->dstSubresource) ||
        (pArg->bltFlags[2] & (RM_BLT2_PROCAMP | RM_BLT2_DEINTERLACE)) ||
        pServer->options.KQGDW_UseCPUBlt || pServer->options.KQGDW_Force3DBlt ||
        S->bitsPerElement != D->bitsPerElement || S->msaaMode != D->msaaMode ||
        (wide(S) && !sliceMajor(S)) || (wide(D) && !sliceMajor(D)) ||
        (!inSystemMemory(D) && !sliceMajor(D) &&
         D->subresources[pArg->dstSubresource].pitch % 32 != 0) ||
        tiled3D(S) || tiled3D(D) || sb.right <= sb.left || sb.bottom <= sb.top ||
        boxWidth(db) != boxWidth(sb) || boxHeight(db) != boxHeight(sb) ||
        ((pArg->bltFlags[0] & RM_BLT0_COLOR_KEY) && S->bitsPerElement < 16) ||
        (inSystemMemory(S) && inSystemMemory(D)) || (plain && systemToSpecialSegment(S, D)) ||
        !formatsCompatible(pArg) || (!sliceMajor(S) && isDepthWithStencil(dsCode(S)));
    if (refused)
        return 0;
    // The destination's half of the depth-with-stencil rule: a linear side with code 5 or 9 is
    // refused here, as the source was above.
    return sliceMajor(D) || !isDepthWithStencil(dsCode(D)) ? 1 : 0;
}

namespace {

// A copy the processor can do: no scaling, conversion, sample change or video processing. Widths
// must agree exactly, but heights are compared without their sign, because the processor's copy
// can flip rows. The request or the options can still forbid it.
bool plainCopy(const DUZ2Server_exc *pServer, const RMARG_BLT_EXC *r)
{
    const RM_RESOURCE_EXC *S = r->src, *D = r->dst;
    return formatsCompatible(r) && S->msaaMode == D->msaaMode &&
           boxWidth(r->srcBox) == boxWidth(r->dstBox) &&
           std::abs(boxHeight(r->srcBox)) == std::abs(boxHeight(r->dstBox)) &&
           !(r->bltFlags[1] & RM_BLT1_NO_CPU) && !pServer->options.KQGDW_AvoidMemoryOverlap &&
           plainResource(S) && plainResource(D) &&
           !(r->bltFlags[2] & (RM_BLT2_PROCAMP | RM_BLT2_DEINTERLACE));
}

// False for the directions where one side is system memory and the other a special segment, for
// copies within system memory, and whenever processor copies are forced or the engine-flush hook
// is set.
bool gpuPreferred(const DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *S,
                  const RM_RESOURCE_EXC *D)
{
    if (pServer->options.KQGDW_UseCPUBlt || pfnCModelFlushEngine)
        return false;
    if (inSystemMemory(S) && (inSystemMemory(D) || inSpecialSegment(D)))
        return false;
    return !(inSpecialSegment(S) && inSystemMemory(D));
}

bool threeDCapableSide(const DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *r)
{
    if (tiled3D(r))
        return false;
    // A linear depth or stencil side is ruled out unless the server was created with the
    // software-blit word, which lifts this one rule.
    if (!sliceMajor(r) && (dsCode(r) & 7) && pServer->reserved != kSoftwareBltCreationWord)
        return false;
    return !(wide(r) && !sliceMajor(r));
}

bool threeDCapable(const DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *S,
                   const RM_RESOURCE_EXC *D)
{
    if (!threeDCapableSide(pServer, S) || !threeDCapableSide(pServer, D))
        return false;
    // Asked of the destination alone: a depth/stencil resource of format 19 can be a source here
    // but not a target.
    return !(rmFlag(D, 4, RM_FLAG4_DEPTH_STENCIL) && D->format == kDepthFormat19);
}

}  // namespace

uint32_t rmiChooseCpuOr3dBlt_exc(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *pArg)
{
    // 1 means processor, 0 means 3D engine. A copy that is not plain gets 0 in every case. A plain
    // one gets 1 where the GPU is not preferred or forced, and otherwise only when the 3D engine
    // cannot take one of the sides; so forcing the 3D blit still leaves a plain copy of a 3D-tiled
    // side to the processor.
    const bool plain = plainCopy(pServer, pArg);
    if (gpuPreferred(pServer, pArg->src, pArg->dst) || pServer->options.KQGDW_Force3DBlt)
        return plain && !threeDCapable(pServer, pArg->src, pArg->dst) ? 1 : 0;
    return plain ? 1 : 0;
}

uint32_t rmiCanEnable3DbltForTexUpload_exc(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *pArg)
{
    const RM_RESOURCE_EXC *S = pArg->src, *D = pArg->dst;
    const RM_SUBRESOURCEINFO_EXC &s = S->subresources[pArg->srcSubresource];
    const RM_SUBRESOURCEINFO_EXC &d = D->subresources[pArg->dstSubresource];
    // Both boxes must start at the origin and span their level. The depth is compared with the
    // source's slice count for both, which is sound because equal slice counts are required as
    // well.
    auto covers = [&](const DUZ2_BOX &b, const RM_SUBRESOURCEINFO_EXC &sub) {
        return b.left == 0 && b.top == 0 && b.front == 0 &&
               b.right == static_cast<int32_t>(sub.width) &&
               b.bottom == static_cast<int32_t>(sub.height) &&
               b.back == static_cast<int32_t>(s.sliceCount);
    };
    // Meant for a whole level going from system memory into a colour texture with a flag buffer,
    // where drawing it lets the data arrive compressed. A partial box, a size or format mismatch
    // or video processing sends the copy to the usual choice of roads.
    const bool upload =
        pServer->options.KQGDW_TexCompression && rmFlag(D, 4, RM_FLAG4_TEXTURE) &&
        hasFlagBuffer(D) && inSystemMemory(S) && targetKind(D) == 0 &&
        !rmFlag(D, 4, RM_FLAG4_DEPTH_STENCIL | RM_FLAG4_STENCIL_FORMAT) &&
        S->bitsPerElement == D->bitsPerElement && s.width == d.width && s.height == d.height &&
        s.sliceCount == d.sliceCount && formatsCompatible(pArg) && covers(pArg->srcBox, s) &&
        covers(pArg->dstBox, d) && !(pArg->bltFlags[2] & (RM_BLT2_PROCAMP | RM_BLT2_DEINTERLACE));
    return upload ? 1 : 0;
}

uint32_t rmiCanEnableAutoClearForTexUpload_exc(DUZ2Server_exc *, const RMARG_BLT_EXC *)
{
    return 0;
}

namespace {

// Halves one axis for the next mip level; a collapsed axis keeps one element, and, unless
// block-compressed, the axis is pulled inside the level's size.
void halveAxis(int32_t &start, int32_t &end, uint32_t size, bool pullInside)
{
    // The start rounds down and the end up, so odd edges stay covered. A level 5 wide is followed
    // by one 2 wide: box 4 to 5 becomes 2 to 3, sticks out by 1 and is pulled back to 1 to 2, and
    // box 0 to 5 becomes 0 to 3 and is cut to 0 to 2. The start stops at 0 when the excess is
    // larger than it.
    start >>= 1;
    end = (end + 1) >> 1;
    if (start == end)
        end = start + 1;
    if (!pullInside || end <= static_cast<int32_t>(size))
        return;
    const int32_t excess = end - static_cast<int32_t>(size);
    end = static_cast<int32_t>(size);
    start = excess < start ? start - excess : 0;
}

}  // namespace

void rmiGetBltBoxFromPreSubresource_exc(const RM_RESOURCE_EXC *pResource, uint32_t subresource,
                                        DUZ2_BOX *pBox)
{
    const RM_SUBRESOURCEINFO_EXC &n = pResource->subresources[subresource];
    // Subresources run through the mips of a layer and then on to the next layer. The box is
    // derived from the one before only within a mip chain, so the caller must pass in the box of
    // subresource - 1 and go through them in order.
    const bool nextMip =
        subresource > 0 && n.mipLevel == pResource->subresources[subresource - 1].mipLevel + 1;
    // Boxes are in pixels while the sizes of block-compressed subresources are in blocks. Pulling
    // such a box inside the block count would cut it to about a quarter, so it is only halved.
    const bool bc = blockCompressed(pResource);
    if (nextMip) {
        halveAxis(pBox->left, pBox->right, n.width, !bc);
        halveAxis(pBox->top, pBox->bottom, n.height, !bc);
        halveAxis(pBox->front, pBox->back, n.sliceCount, !bc);
        return;
    }
    // At the start of a new layer the box becomes the whole subresource. For block-compressed
    // formats blocks turn into pixels, so 16 blocks give a right edge of 64; the slice count is
    // not scaled.
    const int32_t scale = bc ? 4 : 1;
    *pBox = {0, 0, static_cast<int32_t>(n.width) * scale, static_cast<int32_t>(n.height) * scale,
             0, static_cast<int32_t>(n.sliceCount)};
}

uint32_t rmiCanUseCeBufBlt_exc(DUZ2Server_exc *pServer, const RMARG_BUFFERBLT_EXC *pArg)
{
    const RM_RESOURCE_EXC *S = pArg->src, *D = pArg->dst;
    const bool plain = plainResource(S) && plainResource(D);
    const bool groupedS = sliceMajor(S) && structured(S), groupedD = sliceMajor(D) && structured(D);
    const bool cpuForced = pServer->options.KQGDW_UseCPUBlt ||
                           (plain && pArg->size > kMaxPlainBufferBits) || (groupedS != groupedD);
    // Source and destination offsets are in bits and must agree in their low three, since the
    // engine cannot shift within bytes: 12 and 20 pass, 12 and 16 do not. A grouped structured
    // buffer against a linear one is refused because its elements would have to be rearranged.
    const bool refused = S->format != D->format || cpuForced ||
                         ((pArg->srcOffset ^ pArg->dstOffset) & 7) ||
                         (inSystemMemory(S) && inSystemMemory(D)) || systemToSpecialSegment(S, D);
    if (!refused)
        return 1;
    // Software-processed resources stay with the copy engine even when a rule above refused it.
    return rmFlag(S, 9, RM_FLAG9_SOFTWARE_PROCESSING) || rmFlag(D, 9, RM_FLAG9_SOFTWARE_PROCESSING)
               ? 1
               : 0;
}

// ---------------------------------------------------------------------------------------
// Copy-engine blits

namespace {

// Shadow kinds: a video-memory copy written back after the copy (1), read only (2).
constexpr uint32_t kWrittenShadow = 1;
constexpr uint32_t kReadShadow = 2;

int getShadow(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *master, uint32_t subresource,
              uint32_t kind, RM_RESOURCE_EXC **ppShadow)
{
    RMARG_CREATERESOURCE_EXC request{};
    request.source.master = master;
    request.existing.subresource = subresource;
    request.shadowKind = kind;
    // On failure *ppShadow keeps what it held, which is the original resource when the caller has
    // copied the request first.
    const int status = rmGetShadowResource_exc(pServer, &request, 1);
    if (status >= 0)
        *ppShadow = request.resource;
    return status;
}

int releaseShadow(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *master)
{
    RM_RESOURCE_EXC *shadow = master->shadow;
    if (!shadow)
        return 0;
    // The resource is taken down before the memory of its record is freed, and the master's
    // pointer is cleared last, so that a second call finds no shadow and returns 0. The callers
    // below rely on that when they release without knowing whether it was done already.
    const int status = rmDestroyResource_exc(pServer, shadow);
    osFreeMem(shadow);
    master->shadow = nullptr;
    return status;
}

// Copies a destination's shadow back into subresource `subresource`, `box`, of the
// destination, reinterpreting.
int writeBackShadow(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *shadow, RM_RESOURCE_EXC *dst,
                    uint32_t subresource, const DUZ2_BOX &box)
{
    RMARG_BLT_EXC back{};
    back.src = shadow;
    back.dst = dst;
    back.srcSubresource = back.dstSubresource = subresource;
    back.count = 1;
    back.srcBox = back.dstBox = box;
    back.bltFlags[0] = RM_BLT0_REINTERPRET;
    return rmiSyncShadowWithMasterResource_exc(pServer, &back);
}

// Waits (before) and fences (after) of the copy engine on the sides in video memory.
void recordWait(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, uint32_t type)
{
    // A side in system memory has no engine work to wait for here. The requests are only gathered;
    // hwmSendInternalWaitReq_exc sends them, so it must come after the last of them and before the
    // copy.
    if (inSystemMemory(r))
        return;
    HWM_SYNC_WAITREQARG_EXC wait{r->sync, CSP_CE, type};
    hwmUpdateInternalWaitReq_exc(pServer, &wait);
}

void recordFence(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, uint32_t type,
                 HWM_SYNC_FENCEREQARG_EXC *pFence)
{
    if (inSystemMemory(r))
        return;
    // The record is shared by several calls: the fields of one side overwrite those of the last,
    // and the sender takes the type mask afterwards. A side in system memory leaves it untouched.
    pFence->pResource = r->sync;
    pFence->type = type;
    pFence->pCacheWords = r->cacheUse;
    hwmUpdateInternalFenceReq_exc(pServer, pFence);
}

int sendFences(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *S, RM_RESOURCE_EXC *D)
{
    HWM_SYNC_FENCEREQARG_EXC fence{};
    recordFence(pServer, S, R_CSP_CE_MXU, &fence);
    recordFence(pServer, D, W_CSP_CE_MXU, &fence);
    return hwmSendInternalFenceReq_exc(pServer, &fence.typeMask, nullptr);
}

void endEngineStep(DUZ2Server_exc *pServer)
{
    cmAddSplitPoint(pServer->pService, 0);
    hwmNotify_exc(pServer, HWM_NOTIFY_DRAW_DONE);
}

uint8_t optionFlag(bool option) { return option ? HWM_COPY_OPTION : 0; }

// The whole of a multisampled subresource as one linear copy.
int copyMultisampled(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *T)
{
    // Boxes and slices are ignored: the storage of the source's first slice, with all its samples,
    // moves as one run of bytes. Sizes and offsets become bits, and the length is widened first,
    // since a slice of 512 MiB would wrap in 32 bits.
    const RM_SUBRESOURCEINFO_EXC &s = T->src->subresources[T->srcSubresource];
    const RM_SUBRESOURCEINFO_EXC &d = T->dst->subresources[T->dstSubresource];
    HWMARG_VIDMEMCOPY_EXC copy{};
    copy.flags = optionFlag(T->bltFlags[1] & RM_BLT1_NO_CPU);
    copy.buf.lengthBits = uint64_t{s.sliceSize} * 8;
    copy.buf.pSrcAllocation = rmSubresourceAllocation(T->src, T->srcSubresource);
    copy.buf.srcBitOffset = s.slices[0].offset * 8;
    copy.buf.pDstAllocation = rmSubresourceAllocation(T->dst, T->dstSubresource);
    copy.buf.dstBitOffset = d.slices[0].offset * 8;
    return hwmVidMemCopy_exc(pServer, &copy, nullptr);
}

HWMARG_DESC2D_EXC sideOf(const RM_RESOURCE_EXC *r, const RM_SUBRESOURCEINFO_EXC &sub,
                         const DUZ2_BOX &box)
{
    HWMARG_DESC2D_EXC side{};
    side.flags = static_cast<uint8_t>((sliceMajor(r) ? HWM_DESC_TILED : 0) |
                                      ((sub.flags & RM_SUB_SMALLER_THAN_TILE) ? HWM_DESC_POW2_TILED : 0));
    side.x = static_cast<uint32_t>(box.left);
    side.y = static_cast<uint32_t>(box.top);
    side.bitsPerElement = r->bitsPerElement;
    side.width = sub.alignedWidth;
    side.height = sub.alignedHeight;
    return side;
}

// Points a side at one slice: host memory for a system-memory source, else the
// subresource's allocation at the slice.
void placeSlice(HWMARG_DESC2D_EXC &side, const RM_RESOURCE_EXC *r, uint32_t subresource,
                const RM_SLICEINFO_EXC &slice, bool hostSource)
{
    // The host address replaces allocation and offset together; the flag tells the copy which of
    // the two to read.
    if (hostSource) {
        side.flags |= HWM_DESC_HOST;
        side.pHost = reinterpret_cast<const void *>(static_cast<uintptr_t>(slice.hostAddress));
        return;
    }
    side.pAllocation = rmSubresourceAllocation(r, subresource);
    side.offset = slice.offset;
}

// Units of two pixels: element sizes doubled, x and widths halved (a tiled surface keeps
// its width).
void inPixelPairs(HWMARG_VIDMEMCOPY_EXC &copy, bool halveY)
{
    // Doubling the element and halving the columns names the same bytes: 16-bit elements from x =
    // 10, 64 wide, become 32-bit elements from x = 5, 32 wide. With halveY the rows are halved
    // too, as a plane at half height needs. Both sides are changed, so the function must run once
    // per copy.
    for (HWMARG_DESC2D_EXC *side : {&copy.src, &copy.dst}) {
        side->bitsPerElement *= 2;
        side->x /= 2;
        if (halveY)
            side->y /= 2;
        if (!(side->flags & HWM_DESC_TILED))
            side->width /= 2;
    }
    copy.size.width /= 2;
    if (halveY)
        copy.size.height /= 2;
}

// The chroma plane of an NV12 surface lies behind its luma plane.
void toChromaPlane(HWMARG_VIDMEMCOPY_EXC &copy, const RM_SUBRESOURCEINFO_EXC &s,
                   const RM_SUBRESOURCEINFO_EXC &d)
{
    // NV12 holds one byte of luma per pixel, followed by interleaved chroma at half size both
    // ways. A 1920 x 1080 box turns into 960 x 540 elements of 16 bits, and with an aligned size
    // of 1920 x 1088 the chroma starts 2088960 bytes further on. The source's and destination's
    // aligned sizes can differ, so each side gets its own distance.
    inPixelPairs(copy, true);
    const uint32_t srcLuma = s.alignedWidth * s.alignedHeight;
    if (copy.src.flags & HWM_DESC_HOST)
        copy.src.pHost = static_cast<const uint8_t *>(copy.src.pHost) + srcLuma;
    else
        copy.src.offset += srcLuma;
    copy.dst.offset += d.alignedWidth * d.alignedHeight;
}

int copySlice(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *T, uint32_t srcSlice,
              uint32_t dstSlice)
{
    RM_RESOURCE_EXC *S = T->src, *D = T->dst;
    const RM_SUBRESOURCEINFO_EXC &s = S->subresources[T->srcSubresource];
    const RM_SUBRESOURCEINFO_EXC &d = D->subresources[T->dstSubresource];
    HWMARG_VIDMEMCOPY_EXC copy{};
    copy.flags = HWM_COPY_2D | optionFlag(T->bltFlags[1] & RM_BLT1_NO_CPU);
    copy.src = sideOf(S, s, T->srcBox);
    if (T->bltFlags[0] & RM_BLT0_COLOR_KEY)
        copy.src.flags |= HWM_DESC_COLOR_KEY;
    copy.src.colorKey = T->colorKey;
    copy.dst = sideOf(D, d, T->dstBox);
    copy.size = {static_cast<uint32_t>(boxWidth(T->srcBox)), static_cast<uint32_t>(boxHeight(T->srcBox))};
    placeSlice(copy.src, S, T->srcSubresource, s.slices[srcSlice], inSystemMemory(S));
    // The destination is placed in its allocation without a test for system memory:
    // rmiPrepareCeBlt_exc has put a shadow in the place of such a destination before the request
    // gets here.
    placeSlice(copy.dst, D, T->dstSubresource, d.slices[dstSlice], false);
    // Formats in video use are copied as described, in one go. Otherwise YUY2, where two pixels
    // share their chroma, is copied in units of pixel pairs, and NV12 needs a second copy for its
    // chroma.
    const bool forVideo = rmiIsFormatForVideoUse(pServer, S) != 0;
    if (S->format == HW_FORMAT_YUY2 && !forVideo)
        inPixelPairs(copy, false);
    int status = hwmVidMemCopy_exc(pServer, &copy, nullptr);
    if (status < 0 || S->format != HW_FORMAT_NV12 || forVideo)
        return status;
    // Rewrites the request of the copy just issued, so it has to wait until the luma copy was
    // handed over.
    toChromaPlane(copy, s, d);
    return hwmVidMemCopy_exc(pServer, &copy, nullptr);
}

// Slice pairs in order, or from the last to the first when a move within one subresource
// would overwrite slices it has still to read.
int copySlices(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *T)
{
    const int32_t first = T->srcBox.front, count = T->srcBox.back - T->srcBox.front;
    const int32_t to = T->dstBox.front;
    // Moving slices 0 to 4 of one subresource to front 2 would overwrite slices 2 and 3 before
    // they are read. In reverse the order is 3 to 5, 2 to 4, 1 to 3, 0 to 2, and each slice is
    // read first. A move towards the front, or one that does not overlap, runs forwards.
    const bool reverse = T->src == T->dst && T->srcSubresource == T->dstSubresource &&
                         to > first && to < T->srcBox.back;
    for (int32_t k = 0; k < count; ++k) {
        const int32_t i = reverse ? count - 1 - k : k;
        const int status = copySlice(pServer, T, static_cast<uint32_t>(first + i),
                                     static_cast<uint32_t>(to + i));
        if (status < 0)
            return status;
    }
    return 0;
}

}  // namespace

// Starts as a copy of the request and then exchanges sides for shadows, so that comparing the two
// requests later shows what was exchanged. rmiCeBlt_exc runs on the prepared one, and
// rmiEndupCeBlt_exc needs both.
int rmiPrepareCeBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pOut, const RMARG_BLT_EXC *pArg)
{
    *pOut = *pArg;
    RM_RESOURCE_EXC *S = pArg->src, *D = pArg->dst;
    int status = 0;
    // The engine reads host memory directly for 16- and 32-bit elements; other sizes go through a
    // read-only shadow. A destination in system memory gets a shadow in any case, of the kind that
    // is written back.
    if (inSystemMemory(S) && S->bitsPerElement != 16 && S->bitsPerElement != 32) {
        status = getShadow(pServer, S, pArg->srcSubresource, kReadShadow, &pOut->src);
        if (status < 0)
            return status;
    }
    if (inSystemMemory(D))
        status = getShadow(pServer, D, pArg->dstSubresource, kWrittenShadow, &pOut->dst);
    return status;
}

int rmiCeBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg)
{
    RM_RESOURCE_EXC *S = pArg->src, *D = pArg->dst;
    // Read access for the source and write access for the destination: the waits, the copy and the
    // fences use the same pair, so that later work on either side is ordered against this copy.
    recordWait(pServer, S, R_CSP_CE_MXU);
    recordWait(pServer, D, W_CSP_CE_MXU);
    int status = hwmSendInternalWaitReq_exc(pServer, nullptr);
    if (status < 0)
        return status;
    status = S->msaaMode ? copyMultisampled(pServer, pArg) : copySlices(pServer, pArg);
    if (status < 0)
        return status;
    status = sendFences(pServer, S, D);
    endEngineStep(pServer);
    if (D->msaaMode)
        D->subresources[0].flags &= static_cast<uint16_t>(~(1u << 4));
    return status;
}

int rmiEndupCeBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pPrepared, RMARG_BLT_EXC *pArg,
                      uint32_t last)
{
    int status = 0;
    if (last && pPrepared->src != pArg->src) {
        status = releaseShadow(pServer, pArg->src);
        if (status < 0)
            return status;
    }
    // The shadow holds the only copy of the result, so it is written back before it is released.
    // When the write-back fails, the shadow is left in place and its status is returned.
    if (pPrepared->dst != pArg->dst) {
        status = writeBackShadow(pServer, pPrepared->dst, pArg->dst, pArg->dstSubresource,
                                 pArg->dstBox);
        if (status < 0)
            return status;
        status = releaseShadow(pServer, pArg->dst);
    }
    // Picks up a shadow that a system-memory side still carries, whether or not this request
    // exchanged it. For sides already dealt with above the pointer is null and nothing happens.
    for (RM_RESOURCE_EXC *side : {pArg->dst, pArg->src}) {
        if (inSystemMemory(side) && side->shadow)
            status = releaseShadow(pServer, side);
    }
    return status;
}

int rmiPrepareCeBufBlt_exc(DUZ2Server_exc *pServer, RMARG_BUFFERBLT_EXC *pOut,
                           const RMARG_BUFFERBLT_EXC *pArg)
{
    *pOut = *pArg;
    // Only the destination needs a shadow: a source in system memory is read from its host address
    // by setLinearSource.
    if (!inSystemMemory(pArg->dst))
        return 0;
    return getShadow(pServer, pArg->dst, pArg->dstSubresource, kWrittenShadow, &pOut->dst);
}

namespace {

HWMARG_VIDMEMCOPY_EXC linearCopy(uint32_t srcOffset, uint32_t dstOffset, uint32_t size,
                                 uint32_t options)
{
    HWMARG_VIDMEMCOPY_EXC copy{};
    // Bit 0 of the options becomes the copy's option flag; the other options are not passed on.
    // Offsets and size are in bits already and go through unchanged.
    copy.flags = optionFlag(options & 1);
    copy.buf.lengthBits = size;
    copy.buf.srcBitOffset = srcOffset;
    copy.buf.dstBitOffset = dstOffset;
    return copy;
}

// Takes subresource 0, slice 0 or the first allocation. A buffer has no more than that to offer,
// so the request's subresource numbers play no part.
void setLinearSource(HWMARG_VIDMEMCOPY_EXC &copy, RM_RESOURCE_EXC *S)
{
    if (inSystemMemory(S)) {
        copy.buf.srcInHost = 1;
        copy.buf.srcHostAddress = S->subresources[0].slices[0].hostAddress;
        return;
    }
    copy.buf.pSrcAllocation = &S->allocations[0];
}

}  // namespace

int rmiCeBufBlt_exc(DUZ2Server_exc *pServer, RMARG_BUFFERBLT_EXC *pArg)
{
    // Expects a prepared request: D is addressed by its first allocation, so a destination in
    // system memory must have been exchanged for its shadow by rmiPrepareCeBufBlt_exc.
    RM_RESOURCE_EXC *S = pArg->src, *D = pArg->dst;
    HWMARG_VIDMEMCOPY_EXC copy =
        linearCopy(pArg->srcOffset, pArg->dstOffset, pArg->size, pArg->options);
    setLinearSource(copy, S);
    recordWait(pServer, S, R_CSP_CE_MXU);
    recordWait(pServer, D, W_CSP_CE_MXU);
    int status = hwmSendInternalWaitReq_exc(pServer, nullptr);
    if (status < 0)
        return status;
    copy.buf.pDstAllocation = &D->allocations[0];
    hwmVidMemCopy_exc(pServer, &copy, nullptr);
    status = sendFences(pServer, S, D);
    if (status < 0)
        return status;
    endEngineStep(pServer);
    return 0;
}

int rmiEndupCeBufBlt_exc(DUZ2Server_exc *pServer, RMARG_BUFFERBLT_EXC *pPrepared,
                         RMARG_BUFFERBLT_EXC *pArg, uint32_t)
{
    int status = 0;
    if (pPrepared->dst != pArg->dst) {
        // An empty box is enough: for buffers the synchronisation builds its request from the
        // source's width and does not read the boxes.
        status = writeBackShadow(pServer, pPrepared->dst, pArg->dst, pArg->dstSubresource,
                                 DUZ2_BOX{});
        if (status < 0)
            return status;
        status = releaseShadow(pServer, pArg->dst);
    }
    if (inSystemMemory(pArg->dst) && pArg->dst->shadow)
        status = releaseShadow(pServer, pArg->dst);
    return status;
}

namespace {

// The counter's source: its allocation when it lives in video memory (after a wait for
// its last write), else the value the counter record holds.
void setCounterSource(DUZ2Server_exc *pServer, HWMARG_VIDMEMCOPY_EXC &copy,
                      RM_POOL_ENTRY_EXC *counter)
{
    // A counter in video memory may still be written by shader work, so the copy engine waits for
    // the last recorded write; a counter without a status record waits on value 0 and state 0.
    // Otherwise the source is the entry field of the counter record itself, so the record has to
    // stay in place for the copy.
    if (counter->allocation) {
        copy.buf.pSrcAllocation = counter->allocation;
        copy.buf.srcBitOffset = counter->offset * 8;
        HWM_SYNC_DIRECTINFO_EXC last{counter->status ? counter->status->value : 0,
                                     counter->status ? counter->status->state : 0};
        hwmUpdateInternalWait_exc(pServer, &last, CSP_CE);
        return;
    }
    copy.buf.srcInHost = 1;
    copy.buf.srcHostAddress = reinterpret_cast<uintptr_t>(&counter->entry);
}

int copyCounter(DUZ2Server_exc *pServer, const RMARG_STRUCTCNTBLT_EXC *pArg,
                RM_RESOURCE_EXC *target)
{
    // A view without a counter is refused before waits are recorded, so nothing is left behind for
    // a later send. The counter is one 32-bit value, hence the fixed length.
    RM_POOL_ENTRY_EXC *counter = rmUnorderedAccessCounter(pArg->view);
    if (!counter)
        return kInvalidArgument;
    HWMARG_VIDMEMCOPY_EXC copy = linearCopy(0, pArg->dstOffset, 32, pArg->options);
    setCounterSource(pServer, copy, counter);
    recordWait(pServer, target, W_CSP_CE_MXU);
    int status = hwmSendInternalWaitReq_exc(pServer, nullptr);
    if (status < 0)
        return status;
    copy.buf.pDstAllocation = &target->allocations[0];
    hwmVidMemCopy_exc(pServer, &copy, nullptr);
    HWM_SYNC_FENCEREQARG_EXC fence{};
    recordFence(pServer, target, W_CSP_CE_MXU, &fence);
    status = hwmSendInternalFenceReq_exc(pServer, &fence.typeMask, nullptr);
    if (status < 0)
        return status;
    endEngineStep(pServer);
    return 0;
}

}  // namespace

int rmStructCntBlt_exc(DUZ2Server_exc *pServer, RMARG_STRUCTCNTBLT_EXC *pArg)
{
    if (!pArg || !pArg->dst || !pArg->view)
        return kInvalidArgument;
    RM_RESOURCE_EXC *D = pArg->dst, *target = D;
    // The engine cannot write to system memory, so the counter goes to a shadow first and is
    // brought back below. A destination in video memory is written directly and needs the flush
    // instead.
    if (inSystemMemory(D)) {
        const int status = getShadow(pServer, D, 0, kWrittenShadow, &target);
        if (status < 0)
            return status;
    } else {
        rmFlushInvalidateResource_exc(pServer, D, kWriteUse, nullptr);
    }
    int status = copyCounter(pServer, pArg, target);
    if (status < 0 || target == D)
        return status;
    // The offset is in bits: 128 puts the counter's four bytes at 16 to 20 of the destination.
    const int32_t at = static_cast<int32_t>(pArg->dstOffset / 8);
    RMARG_BLT_EXC back{};
    back.src = target;
    back.dst = D;
    back.count = 1;
    back.srcBox = back.dstBox = {at, 0, at + 4, 0, 0, 0};
    back.bltFlags[0] = RM_BLT0_REINTERPRET;
    status = rmiSyncShadowWithMasterResource_exc(pServer, &back);
    if (status < 0)
        return status;
    releaseShadow(pServer, D);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Processor blits

namespace {

// A CPU lock of one side of a blit, released when it goes.
class CpuAccess {
public:
    // Locks in the constructor; the caller has to look at status() before it uses bytes(). When
    // two of these are alive, an early return unlocks both, the one made last first.
    CpuAccess(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, uint32_t subresource,
              const DUZ2_BOX *area, uint32_t lockFlags, uint32_t unlockFlags)
        : server_(pServer), resource_(r), subresource_(subresource), unlockFlags_(unlockFlags)
    {
        RMARG_LOCK_EXC lock{r, subresource, lockFlags, area, &address_, nullptr, nullptr};
        status_ = rmLock_exc(pServer, &lock);
    }
    CpuAccess(const CpuAccess &) = delete;
    CpuAccess &operator=(const CpuAccess &) = delete;
    ~CpuAccess() { unlock(); }

    int status() const { return status_; }
    uint8_t *bytes() const { return static_cast<uint8_t *>(address_); }
    int unlock()
    {
        // A lock that failed has nothing to give back. The released mark is set before the unlock,
        // so an explicit unlock followed by the destructor releases once. Only the first call
        // reports the real status; further ones return 0.
        if (status_ < 0 || released_)
            return 0;
        released_ = true;
        RMARG_UNLOCK_EXC unlock{resource_, subresource_, unlockFlags_};
        return rmUnlock_exc(server_, &unlock);
    }

private:
    DUZ2Server_exc *server_;
    RM_RESOURCE_EXC *resource_;
    uint32_t subresource_;
    uint32_t unlockFlags_;
    void *address_ = nullptr;
    int status_ = 0;
    bool released_ = false;
};

// One side of a processor image copy: where its elements lie.
struct CpuSide {
    DUZ2Server_exc *server;
    const RM_RESOURCE_EXC *resource;
    const RM_SUBRESOURCEINFO_EXC *sub;
    // Start of the locked subresource, not of the box; the copy routines add the box's position
    // themselves.
    uint8_t *base;
    uint32_t bits;  // the element size its addresses are computed with
    bool linear;

    // With a pitch of 256 and 32-bit elements, x = 10, y = 2 lies at 2 x 256 + 10 x 4 = 552. A
    // tiled side asks the layout function for each element, which is right but slow. The sample
    // counts only there; a side is marked linear only when it is single-sampled.
    uint8_t *at(uint32_t x, uint32_t y, uint32_t sample = 0) const
    {
        if (linear)
            return base + uint64_t{y} * sub->pitch + uint64_t{x} * bits / 8;
        return base + rmiCalcAddrOffset_exc(server, resource, sub, &sub->slices[0], bits, x, y,
                                            sample);
    }
};

// Rows from a box's top down, or from the row above its top upward when it is flipped.
uint32_t rowOf(const DUZ2_BOX &box, uint32_t i)
{
    // A box with top 8 and bottom 4 gives rows 7, 6, 5, 4; with top 4 and bottom 8 it gives 4, 5,
    // 6, 7. Source and destination each use their own box, so a copy flips when just one of them
    // is upside down.
    return box.bottom < box.top ? static_cast<uint32_t>(box.top) - 1 - i
                                : static_cast<uint32_t>(box.top) + i;
}

uint32_t rowsOf(const DUZ2_BOX &box)
{
    return static_cast<uint32_t>(std::abs(boxHeight(box)));
}

// Where depth and stencil lie apart on one side: the side X whose depth/stencil layout
// the element copy follows, and the other, Y.
struct DepthArrangement {
    const RM_RESOURCE_EXC *x = nullptr;
    const RM_RESOURCE_EXC *y = nullptr;
    bool depthCopy = false;
    bool partCopy = false;
    uint32_t k = 4;  // bytes of Y's depth
};

DepthArrangement arrangeDepth(const RM_RESOURCE_EXC *S, const RM_RESOURCE_EXC *D)
{
    DepthArrangement a;
    const bool sMajor = sliceMajor(S), dMajor = sliceMajor(D);
    const bool sDepth = S->depthCompanions != nullptr, dDepth = D->depthCompanions != nullptr;
    // With both sides linear, or both slice-major with depth companions, the two sides hold depth
    // and stencil the same way. The result then has no x or y and both copy flags false, and
    // elements are copied as they are.
    if ((!sMajor && !dMajor) || (sMajor && dMajor && sDepth && dDepth))
        return a;
    const bool exception = dMajor && dDepth && !sDepth;
    // X is a slice-major side. The source is preferred, except when the destination is slice-major
    // with depth companions and the source has none. Y is the other side, whose elements hold
    // depth and stencil together.
    a.x = sMajor && !exception ? S : D;
    a.y = a.x == S ? D : S;
    a.k = (dsCode(a.y) & 4) ? 3 : 4;
    const bool stencilBit = dsCode(a.x) & 1;
    // The depth copy applies when X is a depth/stencil resource with its stencil held apart, the
    // part copy when X is itself such a stencil resource, recognised by its format flag and its
    // master. Without the stencil bit in X's code neither applies.
    a.depthCopy = rmFlag(a.x, 4, RM_FLAG4_DEPTH_STENCIL) && rmSeparateStencil(a.x) && stencilBit;
    a.partCopy = rmFlag(a.x, 4, RM_FLAG4_STENCIL_FORMAT) && a.x->master && stencilBit;
    return a;
}

// The geometry of one processor image copy.
struct CpuCopy {
    const RMARG_BLT_EXC *request;
    CpuSide src, dst;
    uint32_t width, rows;  // elements, rows
    uint32_t e;            // bits an element copies
    // At most one of them is set, since expanding needs a 16-bit source and narrowing a 32-bit
    // one.
    bool expand, narrow;
    DepthArrangement depth;
};

void copyBytes(uint8_t *to, const uint8_t *from, size_t bytes)
{
    // memmove, because both sides may lie in the same subresource and overlap.
    std::memmove(to, from, bytes);
}

// The pitch from a box's row i to its row i + 1: negative when the box is flipped.
ptrdiff_t rowStep(const DUZ2_BOX &box, uint32_t pitch)
{
    return box.bottom < box.top ? -ptrdiff_t{pitch} : ptrdiff_t{pitch};
}

void copyRows(const CpuCopy &c)
{
    if (c.rows == 0)
        return;
    // Reached only when both sides have the same element size, so the source's size serves for
    // both. Bit counts are rounded up to bytes, which matters for elements under a byte: 5
    // elements of 4 bits are 20 bits and take 3 bytes. The empty copy is turned away above because
    // a flipped box has no first row then.
    const RMARG_BLT_EXC *r = c.request;
    const uint32_t bpp = c.src.resource->bitsPerElement;
    const uint32_t sl = static_cast<uint32_t>(r->srcBox.left);
    const uint32_t dl = static_cast<uint32_t>(r->dstBox.left);
    const uint8_t *from = c.src.base + uint64_t{rowOf(r->srcBox, 0)} * c.src.sub->pitch +
                          (uint64_t{sl} * bpp + 7) / 8;
    uint8_t *to = c.dst.base + uint64_t{rowOf(r->dstBox, 0)} * c.dst.sub->pitch +
                  (uint64_t{dl} * bpp + 7) / 8;
    copyImageRows(to, rowStep(r->dstBox, c.dst.sub->pitch), from,
                  rowStep(r->srcBox, c.src.sub->pitch), (uint64_t{c.width} * bpp + 7) / 8, c.rows);
}

bool pairsAllowed(const CpuCopy &c)
{
    const RMARG_BLT_EXC *r = c.request;
    const RM_RESOURCE_EXC *S = r->src, *D = r->dst;
    // Two neighbouring elements can be moved as one only where they lie side by side on both
    // sides, so both boxes must start on an even column and the width must be even. Packed,
    // multisampled, 96-bit and rearranged elements have to be taken singly.
    return !c.expand && !c.narrow && !c.depth.depthCopy && !c.depth.partCopy && c.e != kWideBits &&
           c.width % 2 == 0 && r->srcBox.left % 2 == 0 && r->dstBox.left % 2 == 0 &&
           !multisampled(S) && !multisampled(D) && !packingOf(S, r->srcSubresource) &&
           !packingOf(D, r->dstSubresource);
}

// Runs of `count` elements of `bytes` each, one row at a time.
template <typename Copy>
void forEachElement(const CpuCopy &c, uint32_t sl, uint32_t dl, uint32_t dr, uint32_t step,
                    Copy copy)
{
    for (uint32_t i = 0; i < c.rows; ++i) {
        const uint32_t sy = rowOf(c.request->srcBox, i), dy = rowOf(c.request->dstBox, i);
        for (uint32_t x = dl; x < dr; x += step)
            copy(sl + (x - dl), sy, x, dy);
    }
}

// What the addresses of a tiled side's elements follow from, its place aside: sides alike
// in all of it have the same tables.
struct TableShape {
    uint32_t bits, tileWidth, tileHeight, columns, rows, tileMode, pitch;
    uint8_t placement;  // the resource's slice-major flag
    _RESOURCE_DIMENSION dimension;

    bool operator==(const TableShape &) const = default;
};

// The tables of a tiled side's element addresses; false for a side they do not describe:
// multisampled, packed, smaller than a tile, or of elements that are no whole bytes. Each
// thread keeps the tables it built last for a few shapes: building asks for some hundred
// addresses (a 1080p side), more than a small copy costs, and a program's copies go
// mostly between surfaces of a few shapes. Kept tables are taken where they still give
// the side's addresses at the far corners, as built ones must.
bool tablesOf(const CpuSide &side, TileTable &table)
{
    const RM_RESOURCE_EXC *r = side.resource;
    const RM_SUBRESOURCEINFO_EXC &s = *side.sub;
    if (side.linear || r->msaaMode != 0 || (s.slices[0].status & RM_SLICE_PACKING) ||
        (s.flags & RM_SUB_SMALLER_THAN_TILE) || side.bits < 8 || side.bits % 8)
        return false;
    // A side addressed in elements wider than its own (pixel pairs) has fewer columns.
    const uint64_t columns = uint64_t{s.alignedWidth} * r->bitsPerElement / side.bits;
    // The shape holds the inputs of the address function, not the base address, so surfaces of one
    // shape share tables. A surface 1920 elements wide with 16-bit elements, addressed as 32-bit
    // pairs, counts 960 columns.
    const TableShape shape{side.bits,
                           hwmCalcTileWidth_exc(side.server, side.bits, 0),
                           hwmCalcTileHeight_exc(side.server, side.bits, 0),
                           static_cast<uint32_t>(columns),
                           s.alignedHeight,
                           s.tileMode,
                           s.pitch,
                           static_cast<uint8_t>(r->flags.bytes[0] & RM_FLAG0_SLICE_MAJOR),
                           r->dimension};
    const TileTable::Offset offset = [&side](uint32_t x, uint32_t y) {
        return rmiCalcAddrOffset_exc(side.server, side.resource, side.sub, &side.sub->slices[0],
                                     side.bits, x, y, 0);
    };
    struct Kept {
        TableShape shape;
        TileTable table;
    };
    // Kept per thread, so neither the list nor the tables need a lock. They stay until the thread
    // ends.
    thread_local std::vector<Kept> kept;
    thread_local size_t oldest = 0;
    for (const Kept &k : kept) {
        if (!(k.shape == shape))
            continue;
        // Works on a copy: the kept table stays as it is while this one is moved to the side's
        // base. If it does not give the side's addresses the search goes on, and in the end a
        // table is built for the side.
        table = k.table;
        table.rebase(side.base);
        if (table.describes(offset))
            return true;
    }
    if (!table.build(side.base, side.bits / 8, shape.tileWidth, shape.tileHeight, shape.columns,
                     shape.rows, offset))
        return false;
    // Once four shapes are held the slots are replaced in turn, whether or not a slot was used
    // lately.
    constexpr size_t kKept = 4;
    if (kept.size() < kKept) {
        kept.push_back({shape, table});
    } else {
        kept[oldest] = {shape, table};
        oldest = (oldest + 1) % kKept;
    }
    return true;
}

// One side of a copy of element runs along rows: linear rows, or a tile table whose
// offsets of every column are gathered once per row of tiles.
class RowSide {
public:
    // The tile table is asked for even when the side is linear; tablesOf then declines and the row
    // arithmetic is used. For a tiled side without tables usable() is false, and the caller must
    // not go on with it.
    explicit RowSide(const CpuSide &side) : side_(side)
    {
        tiled_ = tablesOf(side, table_);
        if (tiled_)
            columns_.resize(table_.columns());
    }
    bool usable() const { return side_.linear || tiled_; }
    // Must be called before at() for each row. The offsets of all columns are gathered again only
    // when the table hands out another list of tile starts, so the further rows of the same row of
    // tiles cost one comparison.
    void startRow(uint32_t y)
    {
        if (!tiled_) {
            row_ = side_.base + uint64_t{y} * side_.sub->pitch;
            return;
        }
        const uint32_t *starts = nullptr;
        row_ = table_.row(y, &starts);
        if (starts == gathered_)
            return;
        gathered_ = starts;
        for (uint32_t x = 0; x < columns_.size(); ++x)
            columns_[x] = table_.at(starts, x);
    }
    uint8_t *at(uint32_t x) const
    {
        return tiled_ ? row_ + columns_[x] : row_ + uint64_t{x} * side_.bits / 8;
    }

private:
    CpuSide side_;
    TileTable table_;
    bool tiled_ = false;
    uint8_t *row_ = nullptr;
    std::vector<uint32_t> columns_;
    const uint32_t *gathered_ = nullptr;
};

template <size_t Bytes>
void copyRunsOf(const CpuCopy &c, RowSide &src, RowSide &dst, uint32_t sl, uint32_t dl,
                uint32_t step)
{
    // The run length is a template argument so that each memcpy has a fixed size and becomes a few
    // moves. With a step of 2 the run at column j covers j and j + 1.
    for (uint32_t i = 0; i < c.rows; ++i) {
        src.startRow(rowOf(c.request->srcBox, i));
        dst.startRow(rowOf(c.request->dstBox, i));
        for (uint32_t j = 0; j < c.width; j += step)
            std::memcpy(dst.at(dl + j), src.at(sl + j), Bytes);
    }
}

// Runs of one element size along rows through the tables, for sides of different
// element sizes; false when a side has no tables.
bool copyRunsByTables(const CpuCopy &c, const CpuSide &srcSide, const CpuSide &dstSide,
                      uint32_t sl, uint32_t dl, uint32_t step, size_t bytes)
{
    RowSide src(srcSide), dst(dstSide);
    if (!src.usable() || !dst.usable())
        return false;
    // A run of another length, such as 1 byte for a pair of 4-bit elements, is left to the
    // caller's loop over single addresses. Nothing has been copied when false is returned.
    switch (bytes) {
    case 2: copyRunsOf<2>(c, src, dst, sl, dl, step); return true;
    case 4: copyRunsOf<4>(c, src, dst, sl, dl, step); return true;
    case 8: copyRunsOf<8>(c, src, dst, sl, dl, step); return true;
    case 16: copyRunsOf<16>(c, src, dst, sl, dl, step); return true;
    case 32: copyRunsOf<32>(c, src, dst, sl, dl, step); return true;
    default: return false;
    }
}

// A YUY2 source not for video use copies pixel pairs as 32-bit elements.
bool pixelPairs(const CpuCopy &c)
{
    const RM_RESOURCE_EXC *S = c.request->src;
    return S->format == HW_FORMAT_YUY2 && !rmiIsFormatForVideoUse(c.src.server, S);
}

void copyPairs(const CpuCopy &c)
{
    CpuSide src = c.src, dst = c.dst;
    uint32_t sl = static_cast<uint32_t>(c.request->srcBox.left);
    uint32_t dl = static_cast<uint32_t>(c.request->dstBox.left);
    uint32_t dr = dl + c.width;
    uint32_t step = 2;
    size_t bytes = size_t{c.e} * 2 / 8;
    // A YUY2 element of 16 bits is half a pair. Columns are halved and both sides are addressed in
    // 32-bit elements: a run from column 6, 8 wide, becomes columns 3 to 7 in steps of 1 with 4
    // bytes each. Other formats keep their columns and step by 2. The halving is exact because
    // pairsAllowed has asked for even columns.
    if (pixelPairs(c)) {
        sl /= 2, dl /= 2, dr /= 2;
        src.bits = dst.bits = 32;
        step = 1;
        bytes = 4;
    }
    if (copyRunsByTables(c, src, dst, sl, dl, step, bytes))
        return;
    // Without tables each run's address comes from the layout function. The result is the same,
    // just slower.
    forEachElement(c, sl, dl, dr, step, [&](uint32_t sx, uint32_t sy, uint32_t dx, uint32_t dy) {
        copyBytes(dst.at(dx, dy), src.at(sx, sy), bytes);
    });
}

// ---------------------------------------------------------------------------------------
// Copies by tables: whole rows and 256-byte groups of tiles instead of single elements.

// Rows in the order the copy takes them: its row i at first + i x pitch.
struct CopyRows {
    uint8_t *first;
    ptrdiff_t pitch;

    // The index is made signed before it is multiplied, since the pitch is negative for a flipped
    // box.
    uint8_t *row(uint32_t i) const { return first + static_cast<ptrdiff_t>(i) * pitch; }
};

// One side of a copy by tables: its box from column `left` on, over linear rows or tiles.
class TableSide {
public:
    // The left column is in units of the side's addressed element size, so for pixel pairs it is
    // already halved and differs from the box's own left edge. The tables are looked up here,
    // once, and usable() reports whether that worked.
    TableSide(const CpuSide &side, const DUZ2_BOX &box, uint32_t left)
        : side_(side), box_(box), left_(left), usable_(side.linear || tablesOf(side, table_))
    {
    }
    bool usable() const { return usable_; }
    bool tiled() const { return !side_.linear; }
    uint32_t bytes() const { return side_.bits / 8; }
    // The rows of a linear side.
    CopyRows rows() const
    {
        // Row 0 of the copy is the box's top row, or for a flipped box the row just above its top,
        // from which the rows run upwards with a negative pitch.
        const ptrdiff_t pitch = side_.sub->pitch;
        return {side_.base + static_cast<ptrdiff_t>(rowOf(box_, 0)) * pitch +
                    static_cast<ptrdiff_t>(left_) * bytes(),
                upward() ? -pitch : pitch};
    }
    // The copy's `n` rows, `width` elements each, out of the tiles into rows in the copy's
    // order, and into the tiles out of such rows.
    void read(uint32_t n, uint32_t width, const CopyRows &into, TileConversion k) const
    {
        copyFromTiles(table_, area(n, width), alongArea(into, n), k);
    }
    void write(uint32_t n, uint32_t width, const CopyRows &from, TileConversion k) const
    {
        copyIntoTiles(table_, area(n, width), alongArea(from, n), k);
    }
    TiledRows tiledRows() const
    {
        return {&table_, left_, static_cast<uint32_t>(upward() ? box_.top - 1 : box_.top), upward()};
    }

private:
    bool upward() const { return box_.bottom < box_.top; }
    TileArea area(uint32_t n, uint32_t width) const
    {
        // Tile areas are stated top down. A flipped box with top 8 and 4 rows covers rows 4 to 8.
        const uint32_t top = upward() ? static_cast<uint32_t>(box_.top) - n
                                      : static_cast<uint32_t>(box_.top);
        return {left_, top, left_ + width, top + n};
    }
    // Rows in the copy's order seen from the area's top row down.
    LinearRows alongArea(const CopyRows &held, uint32_t n) const
    {
        // The held rows are in the copy's order, where a flipped box starts with the area's bottom
        // row. The area's top row is therefore the last held one, n - 1, and the rows go backwards
        // from there. Without this the flip would be lost, as the tile routines work from the top
        // down.
        return upward() ? LinearRows{held.row(n - 1), -held.pitch} : LinearRows{held.first, held.pitch};
    }

    CpuSide side_;
    DUZ2_BOX box_;
    uint32_t left_;
    TileTable table_;
    bool usable_;
};

// The copy's rows, `width` elements from column sl of the source and dl of the
// destination, by tables; false when a side has none or the element sizes do not match
// the conversion.
bool copyByTables(const CpuCopy &c, const CpuSide &src, const CpuSide &dst, uint32_t sl,
                  uint32_t dl, uint32_t width, TileConversion k)
{
    const TableSide s(src, c.request->srcBox, sl), d(dst, c.request->dstBox, dl);
    // Expanding needs 2 bytes against 4, narrowing 4 against 2, and a plain copy equal sizes.
    // Elements under a byte give 0 bytes and are turned away by the last test below.
    const bool sizes = k == TileConversion::kExpand   ? s.bytes() == 2 && d.bytes() == 4
                       : k == TileConversion::kNarrow ? s.bytes() == 4 && d.bytes() == 2
                                                      : s.bytes() == d.bytes();
    if (!s.usable() || !d.usable() || !sizes || !s.bytes())
        return false;
    // With tiles on one side only, the linear side provides its rows in the copy's order and the
    // tiled side does the walking. Two tiled sides are copied directly and may still decline. Two
    // linear sides get here when their element sizes differ, and are converted row by row.
    if (s.tiled() && d.tiled())
        return copyBetweenTiles(s.tiledRows(), d.tiledRows(), width, c.rows, k);
    if (s.tiled())
        s.read(c.rows, width, d.rows(), k);
    else if (d.tiled())
        d.write(c.rows, width, s.rows(), k);
    else
        for (uint32_t i = 0; i < c.rows; ++i)
            convertElements(d.rows().row(i), s.rows().row(i), width, s.bytes(), k);
    return true;
}

// Whether the two sides' slices share memory; a copy between them keeps the order of its
// elements.
bool sharesMemory(const CpuCopy &c)
{
    const uint8_t *s = c.src.base, *d = c.dst.base;
    // Two half-open ranges overlap when each starts before the other ends; slices that just touch
    // do not count. The table copies take elements in the order of the tiles, which would read
    // overwritten data in an overlapping move.
    return s < d + c.dst.sub->sliceSize && d < s + c.src.sub->sliceSize;
}

// Single-sampled elements of no depth arrangement, moved as they are or expanded or
// narrowed, by tables; false when the copy is not such a copy or a side has no tables.
bool copyByTables(const CpuCopy &c)
{
    const RMARG_BLT_EXC *r = c.request;
    // Everything these tests turn away goes on to the pair or sample loops, which know about
    // arrangements, samples and packed slices. Nothing has been written when false is returned, so
    // the caller can go on with another way.
    if (c.depth.depthCopy || c.depth.partCopy || c.e == kWideBits || multisampled(r->src) ||
        multisampled(r->dst) || packingOf(r->src, r->srcSubresource) ||
        packingOf(r->dst, r->dstSubresource) || c.width == 0 || c.rows == 0 || sharesMemory(c))
        return false;
    const TileConversion k = c.expand ? TileConversion::kExpand
                             : c.narrow ? TileConversion::kNarrow
                                        : TileConversion::kNone;
    CpuSide src = c.src, dst = c.dst;
    uint32_t sl = static_cast<uint32_t>(r->srcBox.left);
    uint32_t dl = static_cast<uint32_t>(r->dstBox.left);
    uint32_t width = c.width;
    // The width is halved here as well, unlike in copyPairs, because the tables count it in
    // elements of the new size.
    if (pairsAllowed(c) && pixelPairs(c)) {
        sl /= 2, dl /= 2, width /= 2;
        src.bits = dst.bits = 32;
    }
    return copyByTables(c, src, dst, sl, dl, width, k);
}

void copySample(const CpuCopy &c, const uint8_t *from, uint8_t *to)
{
    // A 16-bit depth goes to bits 8 to 23 of the 32-bit element, with zeros around it: 0x1234
    // becomes 0x00123400. Narrowing takes the same 16 bits back out and drops the rest, so the two
    // undo each other for such values.
    if (c.expand) {
        uint16_t v;
        std::memcpy(&v, from, 2);
        const uint32_t w = uint32_t{v} << 8;
        std::memcpy(to, &w, 4);
        return;
    }
    if (c.narrow) {
        uint32_t v;
        std::memcpy(&v, from, 4);
        const auto w = static_cast<uint16_t>(v >> 8);
        std::memcpy(to, &w, 2);
        return;
    }
    const bool ySource = c.depth.y == c.request->src;
    // Moves the depth bytes alone, k of them. The skip of one byte applies to Y's element only,
    // where a side has the pair format and Y holds stencil; X's depth starts at its first byte.
    // Which pointer gets the skip depends on whether Y is the source.
    if (c.depth.depthCopy) {
        const bool pair = c.request->src->format == kDepthStencilPairFormat ||
                          c.request->dst->format == kDepthStencilPairFormat;
        const uint32_t skip = pair && (dsCode(c.depth.y) & 1) ? 1 : 0;
        copyBytes(to + (ySource ? 0 : skip), from + (ySource ? skip : 0), c.depth.k);
        return;
    }
    if (c.depth.partCopy) {
        // The part is found behind the depth in Y's element. With k = 3 and an 8-bit element, the
        // single byte at offset 3 moves, and the depth in front of it is left as it was.
        const uint32_t skip = c.depth.k;
        copyBytes(to + (ySource ? 0 : skip), from + (ySource ? skip : 0), c.e / 8);
        return;
    }
    copyBytes(to, from, c.e / 8);
}

void copySamples(const CpuCopy &c)
{
    // Multisample mode 2 means 4 samples. The source's mode counts for both sides, so they have to
    // agree; mode 0 makes the inner loop run once, and this is then the general loop over single
    // elements.
    const uint32_t samples = 1u << c.request->src->msaaMode;
    const uint32_t sl = static_cast<uint32_t>(c.request->srcBox.left);
    const uint32_t dl = static_cast<uint32_t>(c.request->dstBox.left);
    forEachElement(c, sl, dl, dl + c.width, 1, [&](uint32_t sx, uint32_t sy, uint32_t dx, uint32_t dy) {
        for (uint32_t k = 0; k < samples; ++k)
            copySample(c, c.src.at(sx, sy, k), c.dst.at(dx, dy, k));
    });
}

uint32_t elementBits(const RMARG_BLT_EXC *r)
{
    const RM_RESOURCE_EXC *S = r->src, *D = r->dst;
    if (wide(S) || wide(D))
        return kWideBits;
    // The smaller of the two element sizes is copied, so neither side is read or written past its
    // element. A packed slice on either side holds three quarters of it: 24 of 32 bits.
    const uint32_t e = std::min(S->bitsPerElement, D->bitsPerElement);
    return packingOf(S, r->srcSubresource) || packingOf(D, r->dstSubresource) ? e * 3 / 4 : e;
}

bool fastWhole(const CpuCopy &c, bool whole)
{
    const RMARG_BLT_EXC *r = c.request;
    const RM_RESOURCE_EXC *S = r->src, *D = r->dst;
    const RM_SUBRESOURCEINFO_EXC &s = *c.src.sub, &d = *c.dst.sub;
    // The whole slice is moved as one block, padding included. That is right only if an element
    // has the same place on both sides: same pitch, slice size, element size, packing and layout,
    // for slice-major sides also the same aligned height, and no flip or rearrangement.
    const bool sameArrangement = sliceMajor(S) == sliceMajor(D) &&
                                 (!sliceMajor(S) || s.alignedHeight == d.alignedHeight);
    return whole && r->srcBox.bottom >= r->srcBox.top && r->dstBox.bottom >= r->dstBox.top &&
           !c.depth.depthCopy && !c.depth.partCopy &&
           packingOf(S, r->srcSubresource) == packingOf(D, r->dstSubresource) &&
           s.sliceSize == d.sliceSize && s.pitch == d.pitch &&
           S->bitsPerElement == D->bitsPerElement && sameArrangement;
}

void runCpuCopy(const CpuCopy &c, bool whole)
{
    const RM_RESOURCE_EXC *S = c.request->src, *D = c.request->dst;
    // The ways are tried from the cheapest to the most general, and each is entered only when its
    // conditions hold: one block, linear rows, tables, pairs, and single samples for whatever is
    // left. The order matters, since copyRows counts on equal element sizes and copyPairs on
    // pairsAllowed.
    if (fastWhole(c, whole)) {
        copyBytes(c.dst.base, c.src.base, c.src.sub->sliceSize);
    } else if (!sliceMajor(S) && !sliceMajor(D) && S->bitsPerElement == D->bitsPerElement) {
        copyRows(c);
    } else if (copyByTables(c)) {
        return;
    } else if (pairsAllowed(c)) {
        copyPairs(c);
    } else {
        copySamples(c);
    }
}

// Linear rows of single samples, addressed without the layout functions.
bool linearRows(const RM_RESOURCE_EXC *r)
{
    return !sliceMajor(r) && r->msaaMode == 0;
}

uint32_t asTheyAre(const RMARG_BLT_EXC *r, uint32_t bit)
{
    return (r->bltFlags[1] & RM_BLT1_AS_THEY_ARE) ? bit : 0;
}

}  // namespace

int rmiCpuBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg)
{
    RM_RESOURCE_EXC *S = pArg->src, *D = pArg->dst;
    const RM_SUBRESOURCEINFO_EXC &s = S->subresources[pArg->srcSubresource];
    const RM_SUBRESOURCEINFO_EXC &d = D->subresources[pArg->dstSubresource];
    const uint32_t sw = static_cast<uint32_t>(boxWidth(pArg->srcBox));
    const uint32_t dw = static_cast<uint32_t>(boxWidth(pArg->dstBox));
    const uint32_t n = rowsOf(pArg->dstBox);
    // Both boxes must have the full width and height of their subresource. Flipped boxes count as
    // whole too; fastWhole tests for those separately.
    const bool whole = sw == s.width && rowsOf(pArg->srcBox) == s.height && dw == d.width &&
                       n == d.height;
    const uint32_t noResolve = asTheyAre(pArg, RM_LOCK_NO_RESOLVE_RESOURCE);
    CpuAccess src(pServer, S, pArg->srcSubresource, &pArg->srcBox,
                  RM_LOCK_READ_ONLY | RM_LOCK_RAW | noResolve,
                  RM_UNLOCK_UNMAP | RM_UNLOCK_RAW | noResolve);
    if (src.status() < 0)
        return src.status();
    // The old contents may be thrown away only if the copy rewrites them entirely and no other
    // subresource lives in the same allocation; otherwise its data would go too.
    const bool discard =
        whole && (D->subresourceCount == 1 || rmFlag(D, 5, RM_FLAG5_OWN_ALLOCATIONS));
    CpuAccess dst(pServer, D, pArg->dstSubresource, &pArg->dstBox,
                  RM_LOCK_RAW | noResolve | (discard ? RM_LOCK_DISCARD : 0),
                  RM_UNLOCK_UNMAP | RM_UNLOCK_RAW | noResolve);
    if (dst.status() < 0)
        return dst.status();
    // The smaller extent of the two boxes is copied, without scaling. Expanding and narrowing are
    // for D16 surfaces kept in 32-bit elements against a side that really has 16 bits. A side
    // counts as linear only without slice-major layout and with single samples.
    CpuCopy c{pArg,
              {pServer, S, &s, src.bytes(), S->bitsPerElement, linearRows(S)},
              {pServer, D, &d, dst.bytes(), D->bitsPerElement, linearRows(D)},
              std::min(sw, dw), std::min(n, rowsOf(pArg->srcBox)), elementBits(pArg),
              D->format == HW_FORMAT_D16 && D->bitsPerElement == 32 && S->bitsPerElement == 16,
              S->format == HW_FORMAT_D16 && S->bitsPerElement == 32 && D->bitsPerElement == 16,
              arrangeDepth(S, D)};
    runCpuCopy(c, whole);
    src.unlock();
    dst.unlock();
    return 0;
}

// ---------------------------------------------------------------------------------------
// Buffer copies

namespace {

// A side's elements of a slice-major structured buffer lie in groups of 32: element k's
// word j at (k mod 32) x 4 + j x 128 + (k / 32) x r x 32 with r the stride rounded up to
// whole words.
struct BufferSide {
    uint8_t *base;
    uint32_t stride;  // bytes
    bool grouped;

    uint8_t *word(uint64_t k, uint32_t j) const
    {
        // For a stride of 12, word 1 of element 33 lies at 1 x 4 + 1 x 128 + 1 x 12 x 32 = 516. A
        // stride of 10 is rounded to 12, so a group of 32 elements takes whole words.
        const uint64_t r = (uint64_t{stride} + 3) / 4 * 4;
        return base + (k % 32) * 4 + uint64_t{j} * 128 + (k / 32) * r * 32;
    }
};

// Element by element when a side has the grouped layout; offsets in bits count elements
// as offset / 8 / stride on either side, and a linear side moves by exactly `stride` bytes.
void copyGrouped(const BufferSide &s, const BufferSide &d, const RMARG_BUFFERBLT_EXC *b)
{
    // A grouped side's stride rules, the source's when both are grouped. A stride of 0 is turned
    // away because it divides the size and offsets below. Bits beyond the last whole element are
    // not copied.
    const uint32_t stride = s.grouped ? s.stride : d.stride;
    if (stride == 0)
        return;
    const uint64_t elements = b->size / (uint64_t{stride} * 8);
    const uint64_t sk = b->srcOffset / 8 / stride, dk = b->dstOffset / 8 / stride;
    const uint32_t words = (stride + 3) / 4;
    for (uint64_t i = 0; i < elements; ++i) {
        for (uint32_t j = 0; j < words; ++j) {
            // The last word may be a partial one: a stride of 10 has three words and copies 4, 4
            // and 2 bytes. The padding of a grouped side stays untouched, and a linear side is not
            // overrun.
            const uint32_t bytes = j + 1 < words ? 4 : stride - (words - 1) * 4;
            const uint8_t *from = s.grouped ? s.word(sk + i, j)
                                            : s.base + (sk + i) * stride + j * 4;
            uint8_t *to = d.grouped ? d.word(dk + i, j) : d.base + (dk + i) * stride + j * 4;
            copyBytes(to, from, bytes);
        }
    }
}

uint8_t nibbleAt(const uint8_t *bytes, uint64_t i)
{
    // An even index is the low half of its byte, an odd one the high half; setNibble uses the same
    // order and keeps the other half.
    return static_cast<uint8_t>((bytes[i / 2] >> (i % 2 ? 4 : 0)) & 0xf);
}

void setNibble(uint8_t *bytes, uint64_t i, uint8_t value)
{
    const unsigned shift = i % 2 ? 4 : 0;
    bytes[i / 2] = static_cast<uint8_t>((bytes[i / 2] & ~(0xf << shift)) | (value << shift));
}

void copyLinear(uint8_t *src, uint8_t *dst, const RMARG_BUFFERBLT_EXC *b)
{
    if (b->srcOffset % 8 == 0 && b->dstOffset % 8 == 0 && b->size % 8 == 0) {
        copyBytes(dst + b->dstOffset / 8, src + b->srcOffset / 8, b->size / 8);
        return;
    }
    // When an offset or the size is no whole number of bytes, the copy goes in units of 4 bits:
    // bit offsets 4 and 12 are units 1 and 3. Offsets and sizes must then be multiples of 4, since
    // a smaller rest is dropped by the division.
    const uint64_t count = b->size / 4, from = b->srcOffset / 4, to = b->dstOffset / 4;
    for (uint64_t i = 0; i < count; ++i)
        setNibble(dst, to + i, nibbleAt(src, from + i));
}

}  // namespace

int rmiBufferCpuBlt_exc(DUZ2Server_exc *pServer, RMARG_BUFFERBLT_EXC *pArg)
{
    RM_RESOURCE_EXC *S = pArg->src, *D = pArg->dst;
    CpuAccess src(pServer, S, pArg->srcSubresource, nullptr, RM_LOCK_READ_ONLY | RM_LOCK_RAW,
                  RM_UNLOCK_RAW);
    if (src.status() < 0)
        return src.status();
    CpuAccess dst(pServer, D, pArg->dstSubresource, nullptr, RM_LOCK_WRITE_ONLY | RM_LOCK_RAW,
                  RM_UNLOCK_RAW);
    if (dst.status() < 0)
        return dst.status();
    // The strides come from the resources. Only slice-major structured buffers have the grouped
    // layout; if neither side is one, offsets can be applied to the bytes directly.
    const BufferSide s{src.bytes(), S->stride, sliceMajor(S) && structured(S)};
    const BufferSide d{dst.bytes(), D->stride, sliceMajor(D) && structured(D)};
    if (s.grouped || d.grouped)
        copyGrouped(s, d, pArg);
    else
        copyLinear(src.bytes(), dst.bytes(), pArg);
    src.unlock();
    // The destination is unlocked here and not in the destructor, so that a failure while giving
    // the data back becomes the result of the copy.
    const int status = dst.unlock();
    return status < 0 ? status : 0;
}

int rmBufferBlt_exc(DUZ2Server_exc *pServer, RMARG_BUFFERBLT_EXC *pArg)
{
    if (!pArg || !pArg->src || !pArg->dst)
        return kInvalidArgument;
    if (!inSystemMemory(pArg->src))
        rmFlushInvalidateResource_exc(pServer, pArg->src, kReadUse, nullptr);
    if (!inSystemMemory(pArg->dst))
        rmFlushInvalidateResource_exc(pServer, pArg->dst, kWriteUse, nullptr);
    if (!rmiCanUseCeBufBlt_exc(pServer, pArg))
        return rmiBufferCpuBlt_exc(pServer, pArg);
    // The copy runs on the prepared request, whose destination may be a shadow. The original is
    // handed to the end step as well: a difference between the two destinations is what tells it
    // to write back and release.
    RMARG_BUFFERBLT_EXC prepared{};
    int status = rmiPrepareCeBufBlt_exc(pServer, &prepared, pArg);
    if (status < 0)
        return status;
    status = rmiCeBufBlt_exc(pServer, &prepared);
    rmiEndupCeBufBlt_exc(pServer, &prepared, pArg, 1);
    return status;
}

// ---------------------------------------------------------------------------------------
// Flag-buffer copy

namespace {

constexpr _RESOURCE_DIMENSION kOneDimensional = 2;

// A one-dimensional 8-bit resource over a flag buffer's allocation, on the stack.
struct FlagBufferResource {
    RM_RESOURCE_EXC resource{};
    RM_SUBRESOURCEINFO_EXC sub{};
    RM_SLICEINFO_EXC slice{};

    // The resource points to the sub and slice members of the same object, so it must not be
    // copied or moved and must outlive the copy that uses it. It borrows the flag buffer's
    // allocation and releases nothing. The resource's width is the whole allocation, the
    // subresource's only the bytes taking part.
    FlagBufferResource(RM_FLAGBUF_EXC *flagBuf, uint32_t bytes)
    {
        resource.pool = MM_POOL_LOCAL;
        resource.dimension = kOneDimensional;
        resource.width = static_cast<uint32_t>(flagBuf->allocation.size);
        resource.height = 1;
        resource.depth = 1;
        resource.mipLevels = resource.arraySize = resource.subresourceCount = 1;
        resource.format = HW_FORMAT_RAW_BUFFER;
        resource.bitsPerElement = 8;
        resource.allocations = &flagBuf->allocation;
        resource.allocationCount = 1;
        sub.width = bytes;
        sub.height = 1;
        sub.sliceCount = 1;
        sub.slices = &slice;
        resource.subresources = &sub;
    }
};

const RM_FLAGTABLE_ENTRY_EXC &flagEntry(const RM_RESOURCE_EXC *r, uint32_t subresource)
{
    return r->flagBufInfo->flagBuf->table[subresource];
}

void copySliceStates(RMARG_BLT_EXC *b, uint32_t count)
{
    RM_SUBRESOURCEINFO_EXC &s = b->src->subresources[b->srcSubresource];
    RM_SUBRESOURCEINFO_EXC &d = b->dst->subresources[b->dstSubresource];
    // The destination now holds the source's compressed contents, so its slices must say so too:
    // cleared, compressed, packing and both clear values are taken over, and the other status bits
    // are kept. Without this a later resolve would read the copied flag data wrongly or skip it.
    d.flags = static_cast<uint16_t>((d.flags & ~RM_SUB_COMPRESSIBLE) | (s.flags & RM_SUB_COMPRESSIBLE));
    for (uint32_t i = 0; i < count; ++i) {
        const RM_SLICEINFO_EXC &from = s.slices[b->srcBox.front + i];
        RM_SLICEINFO_EXC &to = d.slices[b->dstBox.front + i];
        constexpr uint8_t kState = RM_SLICE_CLEARED | RM_SLICE_COMPRESSED | RM_SLICE_PACKING;
        to.status = static_cast<uint8_t>((to.status & ~kState) | (from.status & kState));
        std::memcpy(to.clearValue, from.clearValue, sizeof(to.clearValue));
        std::memcpy(to.wholeClearValue, from.wholeClearValue, sizeof(to.wholeClearValue));
    }
}

int copyFlagData(DUZ2Server_exc *pServer, RMARG_BLT_EXC *b, uint32_t count)
{
    const RM_FLAGTABLE_ENTRY_EXC &se = flagEntry(b->src, b->srcSubresource);
    const RM_FLAGTABLE_ENTRY_EXC &de = flagEntry(b->dst, b->dstSubresource);
    // Units are bits: 3 slices of 1024 units are 3072 bits or 384 bytes. A front of 2 with a table
    // offset of 4096 starts at bit 2 x 1024 + 4096 = 6144. The copy length follows the source's
    // units, so both sides need the same units per slice.
    const uint32_t bytes = count * se.unitsPerSlice / 8;
    FlagBufferResource src(b->src->flagBufInfo->flagBuf, bytes);
    FlagBufferResource dst(b->dst->flagBufInfo->flagBuf, count * de.unitsPerSlice / 8);
    RMARG_BUFFERBLT_EXC copy{&src.resource, &dst.resource, 0, 0,
                             b->srcBox.front * se.unitsPerSlice + se.offset,
                             b->dstBox.front * de.unitsPerSlice + de.offset,
                             count * se.unitsPerSlice, 0};
    if (!rmiCanUseCeBufBlt_exc(pServer, &copy))
        return rmiBufferCpuBlt_exc(pServer, &copy);
    // The stack resources carry no synchronisation of the real ones, so rmiCeBufBlt_exc cannot
    // wait for earlier flag-buffer writes by itself. The pair puts the copy engine behind them,
    // and the fences below are recorded on the real resources for later users.
    hwmSendInternalFenceWaitPair_exc(pServer, CSP_CE, W_CSP_SP_ZL1_MXU, nullptr);
    rmiCeBufBlt_exc(pServer, &copy);
    HWM_SYNC_FENCEREQARG_EXC fence{};
    recordFence(pServer, b->src, R_CSP_CE_MXU, &fence);
    recordFence(pServer, b->dst, W_CSP_CE_MXU, &fence);
    return hwmSendInternalFenceReq_exc(pServer, &fence.typeMask, nullptr);
}

}  // namespace

int rmiFbBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg)
{
    // The slice count comes from the source box; the destination's slices are counted from its
    // front. Both sides must have a flag buffer with its table, which the callers see to, as no
    // test is made here.
    const uint32_t count = static_cast<uint32_t>(pArg->srcBox.back - pArg->srcBox.front);
    // Cached flag data is flushed before the copy reads it from memory.
    hwmFlushMxuCache_exc(pServer, 0, nullptr);
    const int status = copyFlagData(pServer, pArg, count);
    copySliceStates(pArg, count);
    rmiSetFbDirtyMask_exc(pServer, pArg->dst, 0);
    return status;
}

// ---------------------------------------------------------------------------------------
// The copy loop

DUZ2_BOX rmiStorageBox(const RM_RESOURCE_EXC *r, DUZ2_BOX box)
{
    if (blockCompressed(r)) {
        box.left /= 4;
        box.right = (box.right + 3) / 4;
        // The outer edges are rounded outwards to whole blocks of 4: 5 to 10 becomes 1 to 3. For a
        // flipped box the larger edge is the top, so the references pick the edge to round up by
        // value; top 8 and bottom 3 become 2 and 0.
        int32_t &high = box.bottom > box.top ? box.bottom : box.top;
        int32_t &low = box.bottom > box.top ? box.top : box.bottom;
        high = (high + 3) / 4;
        low /= 4;
    } else if (twoPixelPacked(r)) {
        // Pixels come in pairs here, so the box is widened to even columns but stays in pixels: 3
        // to 5 becomes 2 to 6.
        box.left &= ~1;
        box.right = (box.right + 1) & ~1;
    }
    return box;
}

namespace {

// A box lies inside its subresource, in storage units; its height may be flipped.
bool boxInside(const RM_RESOURCE_EXC *r, uint32_t subresource, const DUZ2_BOX &pixels)
{
    const RM_SUBRESOURCEINFO_EXC &s = r->subresources[subresource];
    const DUZ2_BOX b = rmiStorageBox(r, pixels);
    // For two-pixel formats the box has been widened to an even column, so the limit is rounded
    // the same way: a width of 5 admits a right edge of 6. Empty boxes pass, and the sums are made
    // in 64 bits.
    const int64_t width = twoPixelPacked(r) ? (int64_t{s.width} + 1) & ~int64_t{1} : s.width;
    return b.left >= 0 && b.left <= b.right && b.right <= width && std::min(b.top, b.bottom) >= 0 &&
           std::max(b.top, b.bottom) <= static_cast<int64_t>(s.height) && b.front >= 0 &&
           b.front <= b.back && b.back <= static_cast<int64_t>(s.sliceCount);
}

bool rangeInside(const RM_RESOURCE_EXC *r, uint32_t first, uint32_t count)
{
    // Subtracting instead of adding first and count keeps a huge count from wrapping round into
    // the valid range; the test before it makes the subtraction safe from going below zero.
    return r->subresources && first < r->subresourceCount && count <= r->subresourceCount - first;
}

}  // namespace

int rmiCheckBltRequest(const RMARG_BLT_EXC *b)
{
    if (!b || !b->src || !b->dst)
        return kInvalidArgument;
    // An empty request succeeds without a look at its boxes. Otherwise only the boxes of the first
    // subresource are tested, as those of the later ones are derived from them.
    if (b->count == 0)
        return 0;
    const bool sound = rangeInside(b->src, b->srcSubresource, b->count) &&
                       rangeInside(b->dst, b->dstSubresource, b->count) &&
                       boxInside(b->src, b->srcSubresource, b->srcBox) &&
                       boxInside(b->dst, b->dstSubresource, b->dstBox);
    return sound ? 0 : kInvalidArgument;
}

namespace {

// What rmBlt_exc works with for the whole request.
struct BltPlan {
    RM_RESOURCE_EXC *S, *D;    // effective sides
    RM_RESOURCE_EXC *SM, *DM;  // multisampled masters, or null
    RM_RESOURCE_EXC *sStencil, *dStencil;
    RM_RESOURCE_EXC *sZl1, *dZl1;
    // Shared by the subresources of one request: once a source companion turns out to be
    // overwritten, the zl1 copies stop for the rest of the request.
    bool zl1Valid = true;
};

RM_RESOURCE_EXC *zl1Of(const RM_RESOURCE_EXC *r)
{
    return r->depthCompanions ? r->depthCompanions->zl1 : nullptr;
}

RM_RESOURCE_EXC *stencilOf(const RM_RESOURCE_EXC *r)
{
    return r->depthCompanions ? r->depthCompanions->stencil : nullptr;
}

BltPlan planOf(const RMARG_BLT_EXC *b)
{
    const bool asTheyAre = b->bltFlags[1] & RM_BLT1_AS_THEY_ARE;
    auto effective = [&](RM_RESOURCE_EXC *r) {
        // A multisampled side is replaced by its resolve resource, if it has one, unless the
        // request wants the resources as they are. The stencil and zl1 companions are then those
        // of the replacement, while SM and DM still name the multisampled originals for the
        // resolves, the flushes and the write-back.
        RM_RESOURCE_EXC *resolve = rmResolveResource(r);
        return multisampled(r) && !asTheyAre && resolve ? resolve : r;
    };
    BltPlan p{};
    p.S = effective(b->src);
    p.D = effective(b->dst);
    p.SM = multisampled(b->src) ? b->src : nullptr;
    p.DM = multisampled(b->dst) ? b->dst : nullptr;
    p.sStencil = stencilOf(p.S);
    p.dStencil = stencilOf(p.D);
    p.sZl1 = zl1Of(p.S);
    p.dZl1 = zl1Of(p.D);
    return p;
}

struct SubresourceTests {
    bool scaled, partial, padded, flagBuffersIncompatible;
};

bool padded(const RM_SUBRESOURCEINFO_EXC &s)
{
    return s.width != s.alignedWidth || s.height != s.alignedHeight;
}

bool flagBuffersIncompatible(const RMARG_BLT_EXC *R)
{
    if (!hasFlagBuffer(R->src) || !hasFlagBuffer(R->dst) || !R->src->flagBufInfo->flagBuf ||
        !R->dst->flagBufInfo->flagBuf)
        return false;
    const RM_FLAGTABLE_ENTRY_EXC &s = flagEntry(R->src, R->srcSubresource);
    const RM_FLAGTABLE_ENTRY_EXC &d = flagEntry(R->dst, R->dstSubresource);
    // Bit positions of the first slices in either flag buffer. They must agree in their low three
    // bits and the units per slice must be equal, or the flag data cannot be copied in whole
    // bytes. A side without a flag buffer is not called incompatible here; the caller compares
    // that separately.
    const uint64_t sBit = uint64_t(R->srcBox.front) * s.unitsPerSlice + s.offset;
    const uint64_t dBit = uint64_t(R->dstBox.front) * d.unitsPerSlice + d.offset;
    return s.unitsPerSlice != d.unitsPerSlice || ((sBit ^ dBit) & 7);
}

SubresourceTests testsOf(const RMARG_BLT_EXC *R)
{
    const RM_SUBRESOURCEINFO_EXC &s = R->src->subresources[R->srcSubresource];
    const RM_SUBRESOURCEINFO_EXC &d = R->dst->subresources[R->dstSubresource];
    const DUZ2_BOX &sb = R->srcBox, &db = R->dstBox;
    // Heights are compared with their sign, so a flipped box is never whole and the subresource
    // counts as partial, even when both boxes are flipped alike and nothing is scaled.
    const bool sourceWhole = boxWidth(sb) == static_cast<int64_t>(s.width) &&
                             boxHeight(sb) == static_cast<int64_t>(s.height);
    const bool destinationWhole = boxWidth(db) == static_cast<int64_t>(d.width) &&
                                  boxHeight(db) == static_cast<int64_t>(d.height);
    return {boxWidth(sb) != boxWidth(db) || boxHeight(sb) != boxHeight(db),
            !(sourceWhole && destinationWhole), padded(s) || padded(d), flagBuffersIncompatible(R)};
}

// A resolve without resolve-resource substitution: the render-target resolve for a render
// target, else the depth/stencil resolve for a resource with depth companions, else none.
int rmiResolveAsTheyAre(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource, uint32_t subresource)
{
    RMARG_RESOLVE_EXC resolve{};
    resolve.resource = pResource;
    resolve.subresource = subresource;
    if (pResource->companionSlot) {
        resolve.flags = RM_RESOLVE_MULTISAMPLE | RM_RESOLVE_FOR_SHADER | RM_RESOLVE_COLOR_CLEARED;
        return rmiResolveRtSubresource_exc(pServer, &resolve, nullptr);
    }
    if (pResource->depthCompanions) {
        resolve.flags = RM_RESOLVE_MULTISAMPLE | RM_RESOLVE_FOR_SHADER | RM_RESOLVE_DEPTH_CLEARED |
                        RM_RESOLVE_STENCIL_CLEARED;
        return rmiResolveDsSubresource_exc(pServer, &resolve, nullptr);
    }
    return 0;
}

// Resolves before the copy of subresource pair (s, d): true when the copy is
// layout-identical.
bool resolveBeforeCopy(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *R, const BltPlan &p,
                       uint32_t rotation)
{
    const bool sFlag = hasFlagBuffer(p.S), dFlag = hasFlagBuffer(p.D);
    if (R->bltFlags[1] & RM_BLT1_AS_THEY_ARE) {
        // With a flag buffer on both sides, or on neither, the storage can move unresolved. With
        // one on a single side, the other could not describe the compressed contents, so that side
        // alone is resolved first.
        if (sFlag == dFlag)
            return true;
        if (sFlag)
            rmiResolveAsTheyAre(pServer, p.S, R->srcSubresource);
        else
            rmiResolveAsTheyAre(pServer, p.D, R->dstSubresource);
        return false;
    }
    const SubresourceTests t = testsOf(R);
    // Everything must match for the raw storage to be copied with its flag data: whole, unscaled,
    // unpadded, unrotated, single-sampled, the same format and target kind, flag buffers alike. If
    // one of these fails, the sides are brought into plain form.
    if (!p.SM && !p.DM && !t.scaled && !t.partial && !t.padded && !t.flagBuffersIncompatible &&
        sFlag == dFlag && p.S->format == p.D->format && targetKind(p.S) == targetKind(p.D) &&
        rotation <= 1)
        return true;
    // The multisampled original is resolved where there is one, since that is what fills the
    // resolve resource the copy reads. The destination is resolved too, because a partial copy
    // leaves some of its old contents standing.
    if (p.SM || sFlag)
        rmResolveSubresource_exc(pServer, p.SM ? p.SM : p.S, R->srcSubresource, 0, nullptr);
    if (p.DM || dFlag)
        rmResolveSubresource_exc(pServer, p.DM ? p.DM : p.D, R->dstSubresource, 0, nullptr);
    return false;
}

enum class Road { CopyEngine, Processor, Engine3D };

int copyByCopyEngine(DUZ2Server_exc *pServer, RMARG_BLT_EXC *R, bool last)
{
    RMARG_BLT_EXC prepared{};
    int status = rmiPrepareCeBlt_exc(pServer, &prepared, R);
    if (status < 0)
        return status;
    status = rmiCeBlt_exc(pServer, &prepared);
    rmiEndupCeBlt_exc(pServer, &prepared, R, last ? 1 : 0);
    return status;
}

int copyBy(Road road, DUZ2Server_exc *pServer, RMARG_BLT_EXC *R, bool last)
{
    switch (road) {
    case Road::CopyEngine: return copyByCopyEngine(pServer, R, last);
    case Road::Processor: return rmiCpuBlt_exc(pServer, R);
    case Road::Engine3D: break;
    }
    // The 3D engine takes slice numbers and not the boxes' front, so they are set here, in the
    // caller's request. It copies the front slice of each box.
    R->srcSlice = static_cast<uint32_t>(R->srcBox.front);
    R->dstSlice = static_cast<uint32_t>(R->dstBox.front);
    return rmiBltBy3DEngine(pServer, R);
}

// The road of a companion copy: copy engine, else processor, else 3D engine.
Road companionRoad(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *R)
{
    if (rmiCanUseCeBlt_exc(pServer, R))
        return Road::CopyEngine;
    return rmiChooseCpuOr3dBlt_exc(pServer, R) ? Road::Processor : Road::Engine3D;
}

// The road of the main copy; *pKeepIdentical is false when the 3D engine was forced or
// chosen as the last resort.
Road mainRoad(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *R, bool *pKeepIdentical)
{
    *pKeepIdentical = true;
    if (R->bltFlags[2] & RM_BLT2_FORCE_3D) {
        *pKeepIdentical = false;
        return Road::Engine3D;
    }
    // Asked before the copy engine, which would otherwise accept many of these uploads.
    // *pKeepIdentical stays true on this road.
    if (rmiCanEnable3DbltForTexUpload_exc(pServer, R))
        return Road::Engine3D;
    const Road road = companionRoad(pServer, R);
    *pKeepIdentical = road != Road::Engine3D;
    return road;
}

void clearSliceStates(RM_RESOURCE_EXC *r, uint32_t subresource)
{
    RM_SUBRESOURCEINFO_EXC &s = r->subresources[subresource];
    for (uint32_t k = 0; k < s.sliceCount; ++k)
        s.slices[k].status &= static_cast<uint8_t>(~(RM_SLICE_CLEARED | RM_SLICE_COMPRESSED));
}

// A multisampled destination's resolve resource written back into it by the 3D engine.
void writeBackMultisampled(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *DM, uint32_t d)
{
    // The copy went into the resolve resource, which planOf had put in the destination's place.
    // This brings the result into the multisampled surface itself, over the full size of the
    // subresource and not just the request's box.
    const RM_SUBRESOURCEINFO_EXC &s = DM->subresources[d];
    RMARG_BLT_EXC back{};
    back.src = rmResolveResource(DM);
    back.dst = DM;
    back.srcSubresource = back.dstSubresource = d;
    back.srcBox = back.dstBox = {0, 0, static_cast<int32_t>(s.width),
                                 static_cast<int32_t>(s.height), 0, 0};
    back.srcFormat = back.dstFormat = DM->format;
    rmiBltBy3DEngine(pServer, &back);
}

// The stencil parts; *pDstStencilCopied says whether D's stencil part was written.
int copyStencil(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *R, const BltPlan &p, bool last,
                bool *pDstStencilCopied)
{
    *pDstStencilCopied = false;
    if (!p.sStencil && !p.dStencil)
        return 0;
    RMARG_BLT_EXC R2 = *R;
    // When one side alone has separate stencil, the other takes part with the combined resource,
    // and the copy picks the stencil out of or puts it into its elements. If bit 5 of flag byte 3
    // is set on that other resource, the stencil copy is left out.
    if (p.dStencil && !p.sStencil) {
        if (rmFlag(p.S, 3, 1u << 5))
            return 0;
        R2.dst = p.dStencil;
    } else if (p.sStencil && !p.dStencil) {
        if (rmFlag(p.D, 3, 1u << 5))
            return 0;
        R2.src = p.sStencil;
    } else {
        R2.src = p.sStencil;
        R2.dst = p.dStencil;
    }
    *pDstStencilCopied = p.dStencil != nullptr;
    const Road road = companionRoad(pServer, &R2);
    const int status = copyBy(road, pServer, &R2, last);
    if (status < 0)
        return status;
    // The flag data is carried along only after a road that moves the storage as it is; the 3D
    // engine renders its result instead, so the source's flags would not describe it.
    if (road != Road::Engine3D && p.sStencil && p.dStencil && hasFlagBuffer(p.sStencil) &&
        hasFlagBuffer(p.dStencil))
        return rmiFbBlt_exc(pServer, &R2);
    return status;
}

int32_t zl1Edge(int32_t sourceEdge)
{
    // The edge is rounded up to a multiple of 16 and divided by 8: 100 gives 112 / 8 = 14, and 17
    // gives 32 / 8 = 4. The result is therefore even.
    return ((sourceEdge + 15) & ~15) / 8;
}

int copyZl1(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *R, BltPlan &p, bool last)
{
    if (!p.zl1Valid || !p.sZl1 || !p.dZl1)
        return 0;
    if (p.sZl1->subresources[R->srcSubresource].flags & RM_SUB_ZL1_OVERWRITTEN) {
        p.zl1Valid = false;
        return 0;
    }
    uint16_t &dFlags = p.dZl1->subresources[R->dstSubresource].flags;
    const SubresourceTests t = testsOf(R);
    // A partial or scaled copy has no matching piece of the companion to copy, so the
    // destination's companion is marked as overwritten instead. Only a whole copy clears the mark
    // and carries the companion's data along.
    if (t.partial || t.scaled) {
        dFlags |= RM_SUB_ZL1_OVERWRITTEN;
        return 0;
    }
    dFlags &= static_cast<uint16_t>(~RM_SUB_ZL1_OVERWRITTEN);
    RMARG_BLT_EXC Z = *R;
    Z.src = p.sZl1;
    Z.dst = p.dZl1;
    Z.srcBox.right = Z.dstBox.right = zl1Edge(R->srcBox.right);
    Z.srcBox.bottom = Z.dstBox.bottom = zl1Edge(R->srcBox.bottom);
    return copyBy(companionRoad(pServer, &Z), pServer, &Z, last);
}

struct CurrentBoxes {
    DUZ2_BOX src, dst;
};

int copySubresource(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *b, BltPlan &p,
                    const CurrentBoxes &boxes, uint32_t i)
{
    RMARG_BLT_EXC R{};
    R.src = p.S;
    R.dst = p.D;
    R.srcSubresource = b->srcSubresource + i;
    R.dstSubresource = b->dstSubresource + i;
    R.count = 1;
    // The plan's sides are used, not the request's, so the storage units fit the resource that is
    // really copied. The current boxes stay in pixels, because the next subresource's boxes are
    // derived from them.
    R.srcBox = rmiStorageBox(p.S, boxes.src);
    R.dstBox = rmiStorageBox(p.D, boxes.dst);
    R.filter = b->filter;
    R.colorKey = b->colorKey;
    std::memcpy(R.bltFlags, b->bltFlags, sizeof(R.bltFlags));
    std::memcpy(R.procAmp, b->procAmp, sizeof(R.procAmp));
    R.fieldSelect = b->fieldSelect;
    const uint32_t d = R.dstSubresource;
    const bool last = i + 1 == b->count;
    // Comes before the road is chosen, since a resolve may drop packing codes that would rule out
    // the copy engine. The result still depends on the road: raw storage may only be called
    // identical if the road keeps it as it is.
    bool identical = resolveBeforeCopy(pServer, &R, p, rmBltRotation(&R));
    bool keep = true;
    const Road road = mainRoad(pServer, &R, &keep);
    identical = identical && keep;
    int status = copyBy(road, pServer, &R, last);
    if (status < 0)
        return status;
    if (identical && hasFlagBuffer(p.S) && hasFlagBuffer(p.D)) {
        status = rmiFbBlt_exc(pServer, &R);
        if (status < 0)
            return status;
    } else if (road == Road::CopyEngine && hasFlagBuffer(p.D)) {
        clearSliceStates(p.D, d);
    }
    if (p.DM && !(b->bltFlags[1] & RM_BLT1_AS_THEY_ARE))
        writeBackMultisampled(pServer, p.DM, d);
    bool stencilCopied = false;
    status = copyStencil(pServer, &R, p, last, &stencilCopied);
    if (status < 0)
        return status;
    status = copyZl1(pServer, &R, p, last);
    if (status < 0)
        return status;
    // Marked only after all parts were copied without failure, the main resource first and its
    // stencil companion if it was written.
    rmUpdateSubresourceDirtyStatus_exc(pServer, p.D, d, 1, 2);
    if (stencilCopied)
        rmUpdateSubresourceDirtyStatus_exc(pServer, p.dStencil, d, 1, 2);
    return 0;
}

void flushSides(DUZ2Server_exc *pServer, const BltPlan &p)
{
    // Whether to flush is judged by the effective side, but the flush goes to the multisampled
    // original where there is one, as that holds the pending work the resolves will read or write.
    if (!inSystemMemory(p.S))
        rmFlushInvalidateResource_exc(pServer, p.SM ? p.SM : p.S, kReadUse, nullptr);
    if (!inSystemMemory(p.D))
        rmFlushInvalidateResource_exc(pServer, p.DM ? p.DM : p.D, kWriteUse, nullptr);
}

}  // namespace

int rmiBltBy3DEngine(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg)
{
    RMARG_BLT_EXC prepared{};
    const int status = rmiPrepare3DBlt_exc(pServer, &prepared, pArg);
    // The blit relies on the shadows the preparation substitutes.
    if (status < 0)
        return status;
    const int blitted = rmi3DBlt_exc(pServer, &prepared, nullptr);
    if (blitted < 0)
        return blitted;
    // A copy that stays in the destination's shadow has not reached the destination.
    const int written = rmiEndup3DBlt_exc(pServer, &prepared, pArg);
    return written < 0 ? written : blitted;
}

int rmBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg)
{
    const int checked = rmiCheckBltRequest(pArg);
    if (checked < 0)
        return checked;
    CurrentBoxes boxes{pArg->srcBox, pArg->dstBox};
    // Done before the flushes and the first resolve, for a request whose source is a render
    // target; mode 2 of the option asks for it.
    if (pServer->options.KQGDW_SignatureMode == 2 && rmFlag(pArg->src, 4, RM_FLAG4_RENDER_TARGET))
        hwmIssue3dSignature_exc(pServer, nullptr);
    BltPlan plan = planOf(pArg);
    flushSides(pServer, plan);
    for (uint32_t i = 0; i < pArg->count; ++i) {
        // The first subresource uses the request's boxes. Each later pair is worked out in place
        // from the one before, which is why the loop has to run in order and why the request
        // itself is left unchanged.
        if (i > 0) {
            rmiGetBltBoxFromPreSubresource_exc(plan.S, pArg->srcSubresource + i, &boxes.src);
            rmiGetBltBoxFromPreSubresource_exc(plan.D, pArg->dstSubresource + i, &boxes.dst);
        }
        const int status = copySubresource(pServer, pArg, plan, boxes, i);
        // The first failure ends the request. Subresources before it stay copied and marked, and
        // those after it are untouched.
        if (status < 0)
            return status;
    }
    return 0;
}

int rmiFetchBltBlock(DUZ2Server_exc *pServer, uint32_t subCode, void *pBlock, uint32_t bytes)
{
    // Without a service the block is left as it was and 0 is returned. A caller must therefore
    // clear the block first if it goes on to use it in that case.
    if (!pServer->pService)
        return 0;
    DUZ2ARG_ESCAPE2 escape{};
    escape.pService = pServer->pService;
    escape.contextIndex = 0;
    escape.subCode = subCode;
    escape.pOutput = pBlock;
    escape.outputSize = bytes;
    return DUZ2Escape2(&escape);
}
