/*
 * Clears render-target, depth and stencil views and tracks which slices are in the flag buffer's
 * cleared state. A GPU clear first decides whether filling flag entries is enough (an auto clear)
 * or a rectangle must be drawn, reserves command space to match, emits waits, clear and fences,
 * and records the new values in the slice table. That table is the shared state: the later
 * functions read it to tell shader reads and bound targets whether one clear value covers a view,
 * and resolve where it does not. Some formats, buffers and options go through the copy engine or a
 * CPU lock instead.
 */
#include "core/rm_clear_exc.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "core/Server_exc.h"
#include "core/hwm_caps_exc.h"
#include "core/hwm_copy_exc.h"
#include "core/hwm_counter_exc.h"
#include "core/hwm_exc.h"
#include "core/hwm_range_exc.h"
#include "core/hwm_sync_exc.h"
#include "core/rm_blt_exc.h"
#include "core/rm_lock_exc.h"
#include "core/rm_msaa_exc.h"
#include "core/rm_resource_exc.h"
#include "core/rm_state_exc.h"
#include "core/rm_view_exc.h"
#include "core/stm_cshader_exc.h"
#include "core/stm_utility_exc.h"
#include "platform/cm_icd_common.h"

namespace {

constexpr int kNoSpace = static_cast<int>(CM_STATUS_NO_SPACE);
constexpr int kInvalid = static_cast<int>(0x80000003);

// The flag-buffer fill command: an entry count, the patched address of the first entry
// and the value every entry takes.
constexpr uint32_t kFlagFill = 0xd8404000;
// The count field has 12 bits and putFlagFill masks a larger count silently, so a long range must
// be cut into several commands before it gets there.
constexpr uint32_t kFlagFillCountMask = 0xfff;
constexpr uint32_t kFlagFillDwords = 3;
constexpr uint32_t kFlagEntryBytes = 32;
constexpr uint32_t kFlagFillCleared = 0;

// Depth fields of a depth/stencil format code.
constexpr DEPTH_STENCIL_FORMAT kDsDepth16 = 1u << 1;
constexpr DEPTH_STENCIL_FORMAT kDsDepth24 = 1u << 2;
constexpr DEPTH_STENCIL_FORMAT kDsDepthFloat = 1u << 3;

// The subresource of element i of a view: one subresource per array slice, or the first
// one for a volume, whose elements are its depth slices.
uint32_t elementSubresource(const RM_VIEW_EXC &v, uint32_t mipLevels, uint32_t i)
{
    // A volume keeps its depth slices inside one subresource, so the element index must not move
    // the subresource; elementSlice adds it to the slice number instead.
    if (v.viewDimension == RM_VIEW_DIMENSION_VOLUME)
        return v.firstSubresource;
    // With 5 mip levels and a first subresource of 2, element 3 lies at 2 + 3 * 5 = 17. The sum is
    // made in 64 bits and saturates, because a wrapped sum could name a valid low subresource.
    const uint64_t sub = v.firstSubresource + uint64_t{i} * mipLevels;
    return sub <= UINT32_MAX ? static_cast<uint32_t>(sub) : UINT32_MAX;
}

RM_SLICEINFO_EXC *elementSlice(const RM_VIEW_EXC &v, const RM_RESOURCE_EXC *r, uint32_t mipLevels,
                               uint32_t i)
{
    if (!r)
        return nullptr;
    const bool volume = v.viewDimension == RM_VIEW_DIMENSION_VOLUME;
    const uint64_t slice = volume ? uint64_t{v.firstSlice} + i : v.firstSlice;
    if (slice > UINT32_MAX)
        return nullptr;
    return rmiViewSlice(r, elementSubresource(v, mipLevels, i), static_cast<uint32_t>(slice));
}

RM_SLICEINFO_EXC *slice0(const RM_RESOURCE_EXC *r, uint32_t subresource)
{
    return r ? rmiViewSlice(r, subresource, 0) : nullptr;
}

const RM_SUBRESOURCEINFO_EXC *subresourceOf(const RM_RESOURCE_EXC *r, uint32_t subresource)
{
    return r && r->subresources && subresource < r->subresourceCount
               ? &r->subresources[subresource]
               : nullptr;
}

// Finds the subresource's entry in the flag-buffer table. Null means there is no flag data to
// fill, which rules out an auto clear.
const RM_FLAGTABLE_ENTRY_EXC *flagEntry(const RM_RESOURCE_EXC *r, uint32_t subresource)
{
    const RM_FLAGBUF_INFO *info = r ? r->flagBufInfo : nullptr;
    if (!info || !info->flagBuf || !info->flagBuf->table || subresource >= r->subresourceCount)
        return nullptr;
    return &info->flagBuf->table[subresource];
}

RM_RESOURCE_EXC *stencilPart(RM_RESOURCE_EXC *r)
{
    if (!r || rmFlag(r, 4, RM_FLAG4_STENCIL_FORMAT))
        return r;
    return r->depthCompanions ? r->depthCompanions->stencil : nullptr;
}

// Writes one three-word fill and moves the cursor past it. The address word is registered with
// DUZ2AddAddress by its place in the command buffer, so it must be written through the cursor and
// not from a copy.
void putFlagFill(DUZ2Server_exc *pServer, const RM_FLAGBUF_EXC &flagBuf, uint32_t offset,
                 uint32_t count, uint32_t value, uint32_t **ppCursor)
{
    uint32_t *p = *ppCursor;
    p[0] = kFlagFill | (count & kFlagFillCountMask);
    p[1] = flagBuf.allocation.kernelWord + offset;
    p[2] = value;
    DUZ2AddAddress(pServer, &flagBuf.allocation, MM_DRIVERID_FLAG_BUFFER, true, offset, &p[1]);
    *ppCursor = p + kFlagFillDwords;
}

// Turns a trigger into one fill per row. The offset moves on by the entries just filled plus
// rowSkip: with 2 entries per row and a skip of 64 bytes, a row starts 2 * 32 + 64 = 128 bytes
// after the one before.
void putTriggerFills(DUZ2Server_exc *pServer, const RM_FLAGBUF_EXC &flagBuf, uint32_t offset,
                     const RMARG_AUTOCLEARTRIGGER_EXC &t, uint32_t **ppCursor)
{
    for (uint32_t row = 0; row < t.rows; ++row) {
        const bool last = row + 1 == t.rows;
        // A last count of 0 means the range ended on a full command.
        const uint32_t c = last && t.lastCount ? t.lastCount : t.count;
        putFlagFill(pServer, flagBuf, offset, c, kFlagFillCleared, ppCursor);
        offset += t.rowSkip + kFlagEntryBytes * c;
    }
}

constexpr uint32_t kTileShift = 14;  // 16 KB of resource data per flag entry
constexpr uint32_t kFlagFillInitial = 15;
constexpr uint32_t kInitDwordsPerFill = 6;  // the fill and room for the fence
constexpr uint32_t kInitExtraDwords = 2;

constexpr uint32_t kMixedResolveDwordsPerSlice = 224;
constexpr uint32_t kMixedResolveExtraDwords = 75;

// Rounds up without adding d - 1 first, which could overflow for n near UINT32_MAX.
uint32_t ceilDiv(uint32_t n, uint32_t d)
{
    return n / d + (n % d ? 1 : 0);
}

// The view and resource an auto clear of the kind would rewrite, when the options and
// the request allow one.
struct AutoClearTarget {
    const RM_VIEW_EXC *view = nullptr;
    RM_RESOURCE_EXC *resource = nullptr;
};

// Picks the view and the part of its resource for one kind of auto clear. Colour needs all four
// write-mask bits and stencil the full mask, since a flag fill marks whole tiles and cannot spare
// single channels or bits; stencil must also be 0, as the fill carries no value for it. A nonzero
// clearState rules auto clears out. An empty result makes the caller draw.
AutoClearTarget autoClearTarget(const DUZ2Server_exc *pServer, const RMARG_CLEAR_EXC &q,
                                uint32_t kind)
{
    const DUZ2_OPTIONS_EXC &o = pServer->options;
    if (pServer->clearState)
        return {};
    const RM_VIEW_EXC *rt = q.rtView ? &q.rtView->header : nullptr;
    const RM_VIEW_EXC *ds = q.dsView ? &q.dsView->header : nullptr;
    switch (kind) {
    case RM_AUTOCLEAR_RT:
        if (o.KQGDW_DAutoClear && q.colorWriteMask == 0xf && rt)
            return {rt, rt->resource};
        return {};
    case RM_AUTOCLEAR_DEPTH:
        if (o.KQGDW_ZAutoClear && ds)
            return {ds, ds->resource};
        return {};
    case RM_AUTOCLEAR_STENCIL:
        if (o.KQGDW_SAutoClear && q.stencil == 0 && q.stencilWriteMask == 0xff && ds)
            return {ds, stencilPart(ds->resource)};
        return {};
    default:
        return {};
    }
}

// Sizes a trigger for the flag bits of the view's slices laid end to end. Slices times units are
// bits, rounded up to bytes and then to 32-byte entries: 3 slices of 4096 units give 12288 bits,
// 1536 bytes, 48 entries. When one command cannot hold them, rows counts the commands, rowSkip 0
// keeps them adjacent and lastCount is the remainder, 0 for an exact multiple.
void wholeViewTrigger(uint32_t units, uint32_t slices, RMARG_AUTOCLEARTRIGGER_EXC *t)
{
    const uint64_t bits = (uint64_t{slices} * units + 7) >> 3;
    const auto n = static_cast<uint32_t>(std::min<uint64_t>((bits + 31) >> 5, UINT32_MAX));
    *t = {0, 0, std::min(n, RM_FLAG_FILL_MAX), n % RM_FLAG_FILL_MAX, ceilDiv(n, RM_FLAG_FILL_MAX)};
}

// A rectangle of whole tiles inside the subresource's aligned size.
bool tileAligned(const RMARG_CLEAR_EXC &q, const RM_SUBRESOURCEINFO_EXC &s, uint32_t w, uint32_t h)
{
    // The limit is the aligned size, so a rectangle may reach into the padding: with 32-pixel
    // tiles and a width of 100 aligned to 128, a right edge of 128 passes while 100 does not. Both
    // w and h must be nonzero, which the caller checks first.
    return q.left % w == 0 && q.right % w == 0 && q.top % h == 0 && q.bottom % h == 0 &&
           q.left <= q.right && q.top <= q.bottom && q.right <= s.alignedWidth &&
           q.bottom <= s.alignedHeight;
}

// How the slices of a view stand before a fast clear.
enum class SliceWalk { AllCleared, NoneCleared, Mixed };

// Walks `count` slices given by slice(i): the first cleared one's value is kept, a cleared
// one with another value (first `valueBytes` bytes) or an uncleared one after a cleared
// one makes the walk mixed at once, and an uncleared one before any cleared one makes it
// mixed should a cleared one follow. *pFirst is the first cleared slice.
template <typename SliceOf>
SliceWalk walkSlices(uint32_t count, size_t valueBytes, SliceOf slice,
                     const RM_SLICEINFO_EXC **pFirst = nullptr)
{
    const RM_SLICEINFO_EXC *first = nullptr;
    bool someUncleared = false;
    SliceWalk walk = SliceWalk::NoneCleared;
    for (uint32_t i = 0; i < count; ++i) {
        const RM_SLICEINFO_EXC *entry = slice(i);
        if (!entry)
            break;
        if (!(entry->status & RM_SLICE_CLEARED)) {
            someUncleared = true;
            if (first) {
                walk = SliceWalk::Mixed;
                break;
            }
        } else if (!first) {
            first = entry;
            // Slices that are uncleared, cleared, cleared give Mixed here and stay so; with no
            // uncleared slice before it, the first cleared one sets AllCleared, which a later
            // slice may still break.
            walk = someUncleared ? SliceWalk::Mixed : SliceWalk::AllCleared;
        } else if (std::memcmp(first->clearValue, entry->clearValue, valueBytes) != 0) {
            walk = SliceWalk::Mixed;
            break;
        }
    }
    if (pFirst)
        *pFirst = first;
    return walk;
}

SliceWalk walkClearedSlices(const RM_VIEW_EXC &v, const RM_RESOURCE_EXC *r, uint32_t mipLevels,
                            size_t valueBytes)
{
    return walkSlices(v.sliceCount, valueBytes,
                      [&](uint32_t i) { return elementSlice(v, r, mipLevels, i); });
}

// Relies on pView being the header of a render-target view, because of the cast below; it must not
// be called for a depth view.
void resolveMixedRtView(DUZ2Server_exc *pServer, RM_VIEW_EXC *pView, uint32_t **ppCursor)
{
    const bool ms = rmFlag(pView->resource, 0, RM_FLAG0_MULTISAMPLED);
    RMARG_RESOLVE_EXC request{};
    request.flags = RM_RESOLVE_COLOR_CLEARED | (ms ? RM_RESOLVE_FOR_SHADER : RM_RESOLVE_FOR_ACCESS);
    request.view = reinterpret_cast<RM_RENDERTARGET_VIEW_EXC *>(pView);
    rmiSendRtViewResolveCmd_exc(pServer, &request, ppCursor);
}

// Slice states are read from `r`, the depth or stencil part, while the request names the view's
// own resource.
void resolveMixedDsView(DUZ2Server_exc *pServer, const RM_VIEW_EXC &v, const RM_RESOURCE_EXC *r,
                        uint32_t kind, uint32_t **ppCursor)
{
    RMARG_RESOLVE_EXC request{};
    request.flags = kind == RM_AUTOCLEAR_DEPTH ? RM_RESOLVE_DEPTH_CLEARED : RM_RESOLVE_STENCIL_CLEARED;
    request.resource = v.resource;
    for (uint32_t i = 0; i < v.sliceCount; ++i) {
        const uint32_t sub = elementSubresource(v, r->mipLevels, i);
        const RM_SLICEINFO_EXC *slice = slice0(r, sub);
        if (slice && (slice->status & RM_SLICE_CLEARED)) {
            request.subresource = sub;
            rmiResolveDsSubresource_exc(pServer, &request, ppCursor);
        }
    }
}

}  // namespace

// Puts the flag buffer into its initial state with as many fills as the entry count needs, then
// sends a fence so that later users of the resource can wait for them. The content kind is
// switched for these commands and set back on both ways out. Without a flag buffer nothing is done
// and the result is 0.
int rmiInitFlagBuf_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource)
{
    const RM_FLAGBUF_INFO *info = pResource ? pResource->flagBufInfo : nullptr;
    if (!info || !info->flagBuf)
        return 0;
    // One entry per 16 KB: a size of 0x100000 gives 64 entries, so the fills cover 64 * 32 = 2048
    // bytes.
    const uint32_t tiles = info->flagBufSize >> kTileShift;
    const uint32_t commands = ceilDiv(tiles, RM_FLAG_FILL_MAX);
    ContentFlagSet(pServer, CMD_CONTENT_KIND1);
    DUZ2CommandSpace space(pServer, nullptr, kInitDwordsPerFill * commands + kInitExtraDwords,
                           commands, commands);
    if (!space.granted()) {
        ContentFlagSet(pServer, CMD_CONTENT_KIND0);
        return kNoSpace;
    }
    uint32_t offset = 0;
    for (uint32_t left = tiles; left; ) {
        const uint32_t c = std::min(left, RM_FLAG_FILL_MAX);
        putFlagFill(pServer, *info->flagBuf, offset, c, kFlagFillInitial, space.cursor());
        offset += kFlagEntryBytes * c;
        left -= c;
    }
    HWM_SYNC_FENCEREQARG_EXC fence{pResource->sync, W_CSP_SP_ZL1_MXU, 0, pResource->cacheUse};
    hwmUpdateInternalFenceReq_exc(pServer, &fence);
    hwmSendInternalFenceReq_exc(pServer, &fence.typeMask, space.cursor());
    space.release();
    ContentFlagSet(pServer, CMD_CONTENT_KIND0);
    return 0;
}

// Answers 1 with the trigger filled in when flag fills can do the clear, else 0, and the caller
// must then draw. The subresource needs a flag-table entry and must be using the flag buffer. On 0
// the trigger may hold partial results, so it may be used only after a 1.
uint32_t rmiCanRtDsAutoClear_exc(DUZ2Server_exc *pServer, const RMARG_CLEAR_EXC *pArg,
                                 uint32_t kind, RMARG_AUTOCLEARTRIGGER_EXC *pTrigger)
{
    const AutoClearTarget target = autoClearTarget(pServer, *pArg, kind);
    const RM_VIEW_EXC *v = target.view;
    RM_RESOURCE_EXC *r = target.resource;
    const RM_SUBRESOURCEINFO_EXC *s = v ? subresourceOf(r, v->firstSubresource) : nullptr;
    const RM_FLAGTABLE_ENTRY_EXC *entry = s ? flagEntry(r, v->firstSubresource) : nullptr;
    if (!entry || !(s->flags & RM_SUB_FLAG_BUFFER_USE))
        return 0;
    const uint32_t w = hwmCalcTileWidth_exc(pServer, r->bitsPerElement, r->msaaMode);
    const uint32_t h = hwmCalcTileHeight_exc(pServer, r->bitsPerElement, r->msaaMode);
    if (!w || !h)
        return 0;
    RMARG_AUTOCLEARTRIGGER_EXC &t = *pTrigger;
    const RMARG_CLEAR_EXC &q = *pArg;
    if (q.flags & RM_CLEAR_WHOLE_VIEW) {
        wholeViewTrigger(entry->unitsPerSlice, v->sliceCount, &t);
        return 1;
    }
    // A slice has a single recorded clear value. A partial auto clear over an already cleared
    // slice would replace it, and tiles outside the rectangle still in the cleared state would
    // then read as the new value.
    if (!tileAligned(q, *s, w, h) || !s->slices || (s->slices[0].status & RM_SLICE_CLEARED))
        return 0;
    const uint32_t a = s->alignedWidth;
    // Tiles are numbered row by row. With 16x8 tiles, an aligned width of 64 and the rectangle
    // (16,8)-(48,24), start is (1 * 64 + 16) / 16 * 32 = 160, entry 5; rowSkip is (16 + 64 - 48) /
    // 16 * 32 = 64; count and rows are 2. The second row starts at 160 + 64 + 64 = 288, entry 9,
    // one row of four tiles further.
    t.start = ((q.top / h) * a + q.left) / w * kFlagEntryBytes;
    t.rowSkip = (q.left + a - q.right) / w * kFlagEntryBytes;
    t.count = t.lastCount = (q.right - q.left) / w;
    t.rows = (q.bottom - q.top) / h;
    if (s->tileMode & 1)
        return 1;
    // Without that tile mode only a single tile can be cleared this way.
    if (q.top & h)
        t.start ^= kFlagEntryBytes;
    // On an odd tile row the start has its lowest entry bit flipped, so entry 4 becomes 5. That
    // correction suits one tile, hence the limit; the product is made in 64 bits so that a large
    // rectangle cannot wrap to a small count.
    return uint64_t{t.count} * t.rows <= 1 ? 1 : 0;
}

// Looks at the cleared state a drawn clear is about to meet. 1 means the view's slices share one
// cleared value, which the drawn clear can hand to the hardware; 0 means there is no such value,
// and a mixed state has been resolved on the way. Callers must compare with 1 and not test for
// nonzero, because refused command space returns a negative status.
int rmiUpdateAutoClearStatusBeforeFastClear_exc(DUZ2Server_exc *pServer, RM_VIEW_EXC *pView,
                                                uint32_t kind)
{
    if (!pView || !pView->resource)
        return 0;
    const RM_VIEW_EXC &v = *pView;
    if (v.sliceCount == 0)
        return 1;
    RM_RESOURCE_EXC *r = kind == RM_AUTOCLEAR_STENCIL ? stencilPart(v.resource) : v.resource;
    if (!r)
        return 0;
    const size_t bytes = kind == RM_AUTOCLEAR_RT ? 16 : 4;
    switch (walkClearedSlices(v, r, v.resource->mipLevels, bytes)) {
    case SliceWalk::AllCleared:
        return 1;
    case SliceWalk::NoneCleared:
        return 0;
    case SliceWalk::Mixed:
        break;
    }
    ContentFlagSet(pServer, CMD_CONTENT_KIND1);
    // For 1 mip level and 6 slices this is 6 * 224 + 75 = 1419 words. The 64-bit product is
    // capped, so an oversized view asks for too much space rather than a wrapped, too small
    // amount.
    const uint64_t dwords = uint64_t{v.mipCount} * v.sliceCount * kMixedResolveDwordsPerSlice +
                            kMixedResolveExtraDwords;
    DUZ2CommandSpace space(pServer, nullptr, static_cast<uint32_t>(std::min<uint64_t>(dwords, UINT32_MAX)));
    if (!space.granted())
        return kNoSpace;
    if (kind == RM_AUTOCLEAR_RT)
        resolveMixedRtView(pServer, pView, space.cursor());
    else
        resolveMixedDsView(pServer, v, r, kind, space.cursor());
    space.release();
    ContentFlagSet(pServer, CMD_CONTENT_KIND0);
    cmAddSplitPoint(pServer->pService, 0);
    return 0;
}

// Packs a depth value for the format code. 16-bit depth sits in the upper bits of a 24-bit field,
// so 0xffff becomes 0xffff00. A code with none of the three depth bits leaves *pOut as it was, so
// callers must initialise it.
void rmiConvertToFormattedZ_exc(DEPTH_STENCIL_FORMAT code, uint32_t *pOut, float z)
{
    if (code & kDsDepth16)
        *pOut = f_2_u16(z) << 8;
    else if (code & kDsDepth24)
        *pOut = f_2_u24(z);
    else if (code & kDsDepthFloat)
        *pOut = std::bit_cast<uint32_t>(z);
}

void rmiConvertFromFormattedZ_exc(DEPTH_STENCIL_FORMAT code, float *pOut, uint32_t value)
{
    if (code & kDsDepth16)
        *pOut = u16_2_f(value >> 8);
    else if (code & kDsDepth24)
        *pOut = u24_2_f(value);
    else if (code & kDsDepthFloat)
        *pOut = std::bit_cast<float>(value);
}

// ---------------------------------------------------------------------------------------
// GPU clears

namespace {

// Register writes of the clears.
constexpr uint32_t kRegDsClearControl = 0x30001008;
constexpr uint32_t kRegClearUnitA = 0x3000142c;
constexpr uint32_t kRegClearUnitB = 0x3000182c;
constexpr uint32_t kRegClearValue = 0x30000d18;
constexpr uint32_t kRegClearFloat = 0x30000d1c;
constexpr uint32_t kRegStencilMaskA = 0x30001418;
constexpr uint32_t kRegStencilMaskB = 0x3000141c;
constexpr uint32_t kRegDepthClearValue = 0x3000203c;
constexpr uint32_t kRegSampleMode = 0x30000c00;
constexpr uint32_t kRegClearColor = 0x30031c28;      // four values
constexpr uint32_t kRegRtClearColor = 0x30032468;    // four values
constexpr uint32_t kRegWriteMaskBase = 0x30001c00;   // + 4 x ((slot + 19) & 0xff)

// Values of the depth/stencil clear control.
constexpr uint32_t kControlStart = 0x08000000;
constexpr uint32_t kControlZl1 = 0x08000010;
constexpr uint32_t kControlDepth = 0x20000680;
constexpr uint32_t kControlDepthPartial = 0x100;
constexpr uint32_t kControlStencilKeep = 0x2fff0ffc;
constexpr uint32_t kControlStencil = 0x8000d000;
constexpr uint32_t kControlStencilMasked = 0x2000;
constexpr uint32_t kClearUnitDs = 2;
constexpr uint32_t kClearUnitDsB = 0x80;

// The first of each group of four prebuilt rectangle-clear commands.
constexpr uint32_t kRectRt = 22;
constexpr uint32_t kRectZl1 = 26;
constexpr uint32_t kRectDepth = 30;
constexpr uint32_t kRectStencil = 34;

// Command space of the clears.
constexpr uint32_t kZl1Dwords = 401;
constexpr uint32_t kAutoDwordsPerRow = 6;
constexpr uint32_t kAutoExtraDwords = 90;
constexpr uint32_t kDrawnDepthDwords = 445;
constexpr uint32_t kDrawnStencilDwords = 535;
constexpr uint32_t kDrawnRtDwords = 535;
constexpr uint32_t kTimeStampDwords = 105;
constexpr uint32_t kTimeStampTypeBase = 28;

// Bits of format words.
constexpr uint32_t kFmtAutoClear = 1u << 13;
constexpr uint32_t kFmtCompression = 1u << 14;
constexpr uint32_t kRtFmtPacked = 1u << 12;
constexpr uint32_t kRtFmtCleared = 1u << 14;
constexpr uint32_t kRtFmtCompressed = 1u << 15;
constexpr uint32_t kRtFmtClearBits = (1u << 14) | (1u << 18) | (1u << 20);
constexpr uint32_t kRtFmtDrawnClear = 1u << 16;
constexpr uint32_t kRtFmtPartialMask = 1u << 17;
constexpr uint32_t kRtFmtBuffer = 1u << 30;
// Words of a view's hardware block: the depth and stencil format values, the render
// target's flags and format value.
constexpr uint32_t kDsDepthFormatWord = 9;
constexpr uint32_t kDsStencilFormatWord = 12;
constexpr uint32_t kRtFormatWord = 3;
constexpr uint32_t kRtViewMultisampled = 1u << 0;
constexpr uint32_t kRtViewSpecialFormat = 1u << 1;

// Reserved ranges a drawn clear binds its flag buffer to.
constexpr uint32_t kRangeDepth = 7;
constexpr uint32_t kRangeStencil = 27;
constexpr uint32_t kRangeKind = 10;
constexpr uint32_t kRangeSubKindDepth = 8;
constexpr uint32_t kRangeSubKindStencil = 9;

constexpr uint32_t kFlushZl1 = 1;
constexpr uint32_t kFlushDepth = 2;
constexpr uint32_t kFlushStencil = 4;
constexpr uint32_t kFlushRt = 8;
constexpr uint32_t kFfcDepthStencil = 6;
constexpr uint32_t kFfcRt = 1;

uint32_t bit(bool on, uint32_t mask)
{
    return on ? mask : 0;
}

bool timeStamps(const DUZ2Server_exc *pServer)
{
    return pServer->options.KQGDW_BridgeTimeStamp &&
           pServer->options.KQGDW_DumpTimeStampForPresentClear;
}

// Writes words at the cursor and advances it without a bounds check; the space reserved beforehand
// must cover what is emitted.
void put(uint32_t **ppCursor, std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words)
        *(*ppCursor)++ = w;
}

// The selector of a prebuilt rectangle-clear command.
uint32_t rectSelector(const DUZ2Server_exc *pServer, const RMARG_CLEAR_EXC &q)
{
    // Bit 0 is set for a whole view and bit 1 for a nonzero clearState, so a partial clear with
    // clearState set picks the third command of its group, such as 22 + 2 = 24 for a render
    // target.
    return bit(q.flags & RM_CLEAR_WHOLE_VIEW, 1) | bit(pServer->clearState != 0, 2);
}

void putRectClear(DUZ2Server_exc *pServer, const RMARG_CLEAR_EXC &q, uint32_t group,
                  uint32_t viewCount, uint32_t slotBits, uint32_t **ppCursor)
{
    // The count field holds the view count less one: 6 slices give 5 << 12 = 0x5000. Corners are
    // packed as y over x in 16 bits each, so left 16 and top 8 become 0x00080010.
    put(ppCursor, {pServer->commandWords[group + rectSelector(pServer, q)],
                   ((viewCount - 1) & 0xfff) << 12 | slotBits, q.top << 16 | (q.left & 0xffff),
                   q.bottom << 16 | (q.right & 0xffff)});
}

void putSampleMode(const DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *r, uint32_t **ppCursor)
{
    put(ppCursor, {kRegSampleMode, (r->msaaMode & 3u) << 9 | (pServer->engineMode & 3u)});
}

// Registers the wait and sends it at once, so it must stand before the commands it protects.
void waitFor(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, uint32_t accessType, uint32_t **ppCursor)
{
    HWM_SYNC_WAITREQARG_EXC wait{r->sync, ZL1, accessType};
    hwmUpdateInternalWaitReq_exc(pServer, &wait);
    hwmSendInternalWaitReq_exc(pServer, ppCursor);
}

// Adds the resource's fence to *pTypeMask without sending it, so several fences can go out
// together; the caller must send the mask after the last one.
void fenceFor(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, uint32_t type, uint32_t *pTypeMask)
{
    HWM_SYNC_FENCEREQARG_EXC fence{r->sync, type, *pTypeMask, r->cacheUse};
    hwmUpdateInternalFenceReq_exc(pServer, &fence);
    *pTypeMask = fence.typeMask;
}

// Binds or releases a reserved range for the resource's flag buffer. resolveCount goes up with a
// bind and down with a release, so the two must pair on the same resource; flagBufInfo must not be
// null, which the callers test.
void switchRange(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, bool bind, uint32_t allocation,
                 uint32_t range, uint32_t optionA, uint32_t optionB, uint32_t subKind,
                 uint32_t **ppCursor)
{
    // A release names only the resource, allocation and range.
    const HWM_RESERVED_RANGE_EXC q =
        bind ? HWM_RESERVED_RANGE_EXC{1, r, allocation, range, optionA, optionB, nullptr,
                                      kRangeKind, subKind}
             : HWM_RESERVED_RANGE_EXC{0, r, allocation, range, 0, 0, nullptr, 0, 0};
    hwmSwitchReservedRange_exc(pServer, &q, ppCursor);
    r->flagBufInfo->resolveCount += bind ? 1 : -1;
}

uint8_t packingOf(const RM_SLICEINFO_EXC *slice)
{
    return slice ? (slice->status & RM_SLICE_PACKING) >> RM_SLICE_PACKING_SHIFT : 0;
}

// The end every GPU clear shares: commit, split point and the debug bookkeeping.
void finishClear(DUZ2Server_exc *pServer, DUZ2CommandSpace &space)
{
    space.release();
    ContentFlagSet(pServer, CMD_CONTENT_KIND0);
    cmAddSplitPoint(pServer->pService, 0);
    hwmNotify_exc(pServer, HWM_NOTIFY_DRAW_DONE);
    const DUZ2_OPTIONS_EXC &o = pServer->options;
    if (o.KQGDW_BridgeTimeStamp && !o.KQGDW_DumpFrameBase)
        DumpBridgeTimeStampList(pServer);
    if (o.KQGDW_SignatureMode == 2)
        pServer->pending3DSignature = 1;
}

uint32_t clearDwords(bool autoClear, const RMARG_AUTOCLEARTRIGGER_EXC &t, uint32_t drawn)
{
    return autoClear ? kAutoDwordsPerRow * t.rows + kAutoExtraDwords : drawn;
}

// What a depth/stencil clear works on and decided.
struct DsClear {
    RMARG_CLEAR_EXC *q;
    RM_DEPTHSTENCIL_VIEW_EXC *view;
    RM_RESOURCE_EXC *r;
    RM_RESOURCE_EXC *d;  // the depth resource, or null
    RM_RESOURCE_EXC *s;  // the stencil resource, or null
    uint32_t n;          // elements
    bool depth = false;  // a depth clear with a depth resource
    bool stencil = false;
    bool zl1 = false;
    float depthFloat = 0;
    uint32_t depthWord = 0;
    // The value kept in the slice table: float bits where the subresource is compressible, the
    // stored format elsewhere.
    uint32_t depthSliceValue = 0;
    RMARG_AUTOCLEARTRIGGER_EXC depthTrigger{};
    RMARG_AUTOCLEARTRIGGER_EXC stencilTrigger{};
    uint32_t control = kControlStart;
    // Gathered by fenceFor over ZL1, depth and stencil and sent once near the end of emitDsClear.
    uint32_t fenceTypes = 0;
};

bool whole(const RMARG_CLEAR_EXC &q)
{
    return (q.flags & RM_CLEAR_WHOLE_VIEW) != 0;
}

uint32_t dirtyStatus(const RMARG_CLEAR_EXC &q)
{
    return whole(q) ? 1 : 2;
}

// Fixes what the depth part needs before command space is sized: both forms of the value, auto
// clear or drawn, and the state a drawn clear will find. Old status bits are dropped first, since
// dsClearDwords and the emitting code read them as this call's decision.
void decideDepth(DUZ2Server_exc *pServer, DsClear &c)
{
    RMARG_CLEAR_EXC &q = *c.q;
    const RM_VIEW_EXC &v = c.view->header;
    rmUpdateSubresourceDirtyStatus_exc(pServer, c.d, v.firstSubresource, c.n, dirtyStatus(q));
    const DEPTH_STENCIL_FORMAT code = rmiDsCode(c.d);
    if (q.flags & RM_CLEAR_FORMATTED_DEPTH) {
        // A formatted 16-bit value arrives in the low bits: 0x8000 becomes 0x800000 before it is
        // turned into a float.
        c.depthWord = q.depth << ((code & kDsDepth16) ? 8 : 0);
        rmiConvertFromFormattedZ_exc(code, &c.depthFloat, c.depthWord);
    } else {
        const float z = std::bit_cast<float>(q.depth);
        c.depthFloat = z < 0.0f ? 0.0f : (z > 1.0f ? 1.0f : z);
        rmiConvertToFormattedZ_exc(code, &c.depthWord, c.depthFloat);
    }
    q.flags = static_cast<uint8_t>((q.flags & ~RM_CLEAR_ZL1) | bit(c.zl1, RM_CLEAR_ZL1));
    q.status &= static_cast<uint8_t>(~(RM_CLEARED_DEPTH_AUTO | RM_CLEARED_DEPTH_UNIFORM));
    // The auto clear is tried first. Only when it is refused is the earlier cleared state
    // examined, and that may resolve in a command space of its own, so it has to happen before
    // rmClearDsView_exc opens the clear's space.
    if (rmiCanRtDsAutoClear_exc(pServer, &q, RM_AUTOCLEAR_DEPTH, &c.depthTrigger))
        q.status |= RM_CLEARED_DEPTH_AUTO;
    else if (rmiUpdateAutoClearStatusBeforeFastClear_exc(pServer, &c.view->header,
                                                         RM_AUTOCLEAR_DEPTH) == 1)
        q.status |= RM_CLEARED_DEPTH_UNIFORM;
    const RM_SUBRESOURCEINFO_EXC *s = subresourceOf(c.d, v.firstSubresource);
    const bool compressible = s && (s->flags & RM_SUB_COMPRESSIBLE);
    // Readers must interpret the recorded value the same way: depthReadValue converts float bits
    // to the stored format but passes a stored word on as it is.
    c.depthSliceValue = compressible ? std::bit_cast<uint32_t>(c.depthFloat) : c.depthWord;
}

void decideStencil(DUZ2Server_exc *pServer, DsClear &c)
{
    RMARG_CLEAR_EXC &q = *c.q;
    rmUpdateSubresourceDirtyStatus_exc(pServer, c.s, c.view->header.firstSubresource, c.n,
                                       dirtyStatus(q));
    q.status &= static_cast<uint8_t>(~(RM_CLEARED_STENCIL_AUTO | RM_CLEARED_STENCIL_UNIFORM));
    if (rmiCanRtDsAutoClear_exc(pServer, &q, RM_AUTOCLEAR_STENCIL, &c.stencilTrigger))
        q.status |= RM_CLEARED_STENCIL_AUTO;
    else if (rmiUpdateAutoClearStatusBeforeFastClear_exc(pServer, &c.view->header,
                                                         RM_AUTOCLEAR_STENCIL) == 1)
        q.status |= RM_CLEARED_STENCIL_UNIFORM;
}

// With ZL1, a depth auto clear of one row and a drawn stencil this is 401 + 96 + 535 = 1032 words,
// plus 105 with time stamps. A part without the auto status counts as drawn even if it is not
// cleared, so the sum errs on the large side.
uint32_t dsClearDwords(const DUZ2Server_exc *pServer, const DsClear &c)
{
    const uint8_t st = c.q->status;
    return bit(c.zl1, kZl1Dwords) +
           clearDwords(st & RM_CLEARED_DEPTH_AUTO, c.depthTrigger, kDrawnDepthDwords) +
           clearDwords(st & RM_CLEARED_STENCIL_AUTO, c.stencilTrigger, kDrawnStencilDwords) +
           bit(timeStamps(pServer), kTimeStampDwords);
}

bool drawnDepth(const DsClear &c)
{
    return c.depth && !(c.q->status & RM_CLEARED_DEPTH_AUTO);
}

bool drawnStencil(const DsClear &c)
{
    return c.stencil && !(c.q->status & RM_CLEARED_STENCIL_AUTO);
}

// Called once to bind and once to release around the clear. Only drawn parts with a flag buffer
// take a range, and the tests must give the same answer both times; nothing in emitDsClear changes
// the request status they read.
void bindDsRanges(DUZ2Server_exc *pServer, const DsClear &c, bool bind, uint32_t **ppCursor)
{
    const uint8_t st = c.q->status;
    if (drawnDepth(c) && c.d->flagBufInfo) {
        const RM_SLICEINFO_EXC *slice = slice0(c.d, c.view->header.firstSubresource);
        switchRange(pServer, c.d, bind, 0, kRangeDepth, bit(st & RM_CLEARED_DEPTH_UNIFORM, 1),
                    packingOf(slice), kRangeSubKindDepth, ppCursor);
    }
    if (drawnStencil(c) && c.s->flagBufInfo)
        switchRange(pServer, c.s, bind, 0, kRangeStencil,
                    bit(st & RM_CLEARED_STENCIL_UNIFORM, 1), 0, kRangeSubKindStencil, ppCursor);
}

// The ZL1 clear and the switches before drawn clears; true when the shadow buffer was
// switched off.
bool prepareDrawnDs(DUZ2Server_exc *pServer, DsClear &c, uint32_t **ppCursor)
{
    const bool dd = drawnDepth(c);
    const bool ds = drawnStencil(c);
    // Auto clears alone need none of the 3D set-up below, so the shadow buffer stays as it is and
    // the caller has nothing to restore.
    if (!c.zl1 && !dd && !ds)
        return false;
    stmCsSwitchToContext_exc(pServer, ppCursor, 0);
    hwmFlushInvalidateCache_exc(pServer,
                                bit(c.zl1, kFlushZl1) | bit(dd, kFlushDepth) | bit(ds, kFlushStencil),
                                bit(dd, kFlushDepth) | bit(ds, kFlushStencil), ppCursor);
    hwmDrainPsIfPending(pServer, ppCursor);
    rmiUpdateShadowBufferStatus_exc(pServer, ppCursor, 0, 0);
    putSampleMode(pServer, c.r, ppCursor);
    if (c.zl1) {
        // ZL1 is a resource of its own and so gets its own wait, flush and fence. Its clear value
        // is the float form of the depth, whatever the depth format.
        RM_RESOURCE_EXC *z = c.d->depthCompanions->zl1;
        waitFor(pServer, z, W_CSP_SP_ZL1_MXU, ppCursor);
        rmiSetZl1byView_exc(pServer, c.view, ppCursor);
        put(ppCursor, {kRegDsClearControl, kControlZl1, kRegClearValue,
                       std::bit_cast<uint32_t>(c.depthFloat)});
        putRectClear(pServer, *c.q, kRectZl1, c.n, 0, ppCursor);
        rmFlushInvalidateResource_exc(pServer, z, RM_USE_WRITE, ppCursor);
        fenceFor(pServer, z, W_CSP_SP_ZL1_MXU, &c.fenceTypes);
    }
    return true;
}

void autoClearDs(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *target, const DsClear &c,
                 const RMARG_AUTOCLEARTRIGGER_EXC &t, uint32_t *pFenceTypes, uint32_t **ppCursor)
{
    waitFor(pServer, target, W_CSP_SP_ZL1_MXU, ppCursor);
    const RM_FLAGTABLE_ENTRY_EXC *e = flagEntry(target, c.view->header.firstSubresource);
    // The table offset is in bits and the trigger's start in bytes, hence the division by 8.
    if (e)
        putTriggerFills(pServer, *target->flagBufInfo->flagBuf, t.start + e->offset / 8, t,
                        ppCursor);
    fenceFor(pServer, target, W_CSP_SP_ZL1_MXU, pFenceTypes);
}

// Takes the view's cached format word and renews its two state bits for this clear: auto clear if
// the slices were uniformly cleared before, compression if the subresource is compressible.
uint32_t dsFormatWord(const RM_DEPTHSTENCIL_VIEW_EXC *v, uint32_t word, bool uniform,
                      const RM_RESOURCE_EXC *target)
{
    const RM_SUBRESOURCEINFO_EXC *s = subresourceOf(target, v->header.firstSubresource);
    const bool compressible = s && (s->flags & RM_SUB_COMPRESSIBLE);
    return (v->words[word] & ~(kFmtAutoClear | kFmtCompression)) | bit(uniform, kFmtAutoClear) |
           bit(compressible, kFmtCompression);
}

// Draws the depth clear over the view. An earlier uniform clear is announced twice, by a bit in
// the format word and by the old clear value in kRegDepthClearValue, so tiles still marked as
// cleared keep their meaning where the rectangle does not reach.
void drawDepth(DUZ2Server_exc *pServer, DsClear &c, uint32_t **ppCursor)
{
    const RMARG_CLEAR_EXC &q = *c.q;
    const bool uniform = q.status & RM_CLEARED_DEPTH_UNIFORM;
    waitFor(pServer, c.d, W_CSP_SP_ZL1_SLICE_ZU_MXU, ppCursor);
    stmSetFfcConfig_exc(pServer, kFfcDepthStencil, ppCursor);
    const uint32_t format = dsFormatWord(c.view, kDsDepthFormatWord, uniform, c.d);
    rmiSetDepthbyView_exc(pServer, c.view, format, ppCursor);
    c.control |= kControlDepth | bit((format & kFmtCompression) && !whole(q), kControlDepthPartial);
    put(ppCursor, {kRegDsClearControl, c.control, kRegClearUnitA, kClearUnitDs, kRegClearUnitB,
                   kClearUnitDsB, kRegClearValue, c.depthWord, kRegClearFloat,
                   std::bit_cast<uint32_t>(c.depthFloat)});
    const RM_SLICEINFO_EXC *slice = slice0(c.d, c.view->header.firstSubresource);
    if (uniform && slice)
        put(ppCursor, {kRegDepthClearValue, slice->clearValue[0]});
    putRectClear(pServer, q, kRectDepth, c.n, 0, ppCursor);
    hwmFlushInvalidateCache_exc(pServer, kFlushDepth, kFlushDepth, ppCursor);
    fenceFor(pServer, c.d, W_CSP_SP_ZL1_SLICE_ZU_MXU, &c.fenceTypes);
}

void drawStencil(DUZ2Server_exc *pServer, DsClear &c, uint32_t **ppCursor)
{
    const RMARG_CLEAR_EXC &q = *c.q;
    const bool uniform = q.status & RM_CLEARED_STENCIL_UNIFORM;
    waitFor(pServer, c.s, W_CSP_SP_ZL1_SLICE_ZU_MXU, ppCursor);
    stmSetFfcConfig_exc(pServer, kFfcDepthStencil, ppCursor);
    const uint32_t format = dsFormatWord(c.view, kDsStencilFormatWord, uniform, c.s);
    rmiSetStencilbyView_exc(pServer, c.view, format, ppCursor);
    // Masking is used when some stencil bits must be kept, and also for a partial clear of
    // compressed stencil, even with a full write mask.
    const bool masked =
        q.stencilWriteMask != 0xff || ((format & kFmtCompression) && !whole(q));
    // Control bits of a preceding depth draw survive the keep mask: 0x28000680 becomes 0xa800d680,
    // while stencil alone goes from 0x08000000 to 0x8800d000.
    c.control = (c.control & kControlStencilKeep) | kControlStencil |
                bit(masked, kControlStencilMasked);
    const uint32_t mask = uint32_t{q.stencilWriteMask} << 20;
    put(ppCursor, {kRegDsClearControl, c.control, kRegClearUnitA, kClearUnitDs, kRegClearUnitB,
                   kClearUnitDsB, kRegClearValue, q.stencil, kRegStencilMaskA, mask,
                   kRegStencilMaskB, mask});
    putRectClear(pServer, q, kRectStencil, c.n, 0, ppCursor);
    hwmFlushInvalidateCache_exc(pServer, kFlushStencil, kFlushStencil, ppCursor);
    fenceFor(pServer, c.s, W_CSP_SP_ZL1_SLICE_ZU_MXU, &c.fenceTypes);
}

// Records the clear in slice 0 of every element's subresource.
void recordDsSlices(const DsClear &c, RM_RESOURCE_EXC *target, bool autoCleared, uint32_t value)
{
    const RM_VIEW_EXC &v = c.view->header;
    for (uint32_t i = 0; i < c.n; ++i) {
        const uint64_t sub = v.firstSubresource + uint64_t{i} * target->mipLevels;
        RM_SLICEINFO_EXC *slice = sub <= UINT32_MAX ? slice0(target, static_cast<uint32_t>(sub)) : nullptr;
        if (!slice)
            break;
        // Only an auto clear changes the cleared status and its value. A drawn clear leaves both
        // as they were, and on a whole view just the whole-view value below is renewed.
        if (autoCleared) {
            slice->status |= RM_SLICE_CLEARED;
            slice->clearValue[0] = value;
        }
        if (whole(*c.q))
            slice->wholeClearValue[0] = value;
    }
}

// Writes the commands in a fixed frame: ranges bound, resource flushed, ZL1 and 3D set-up, depth,
// stencil, the fences, the shadow buffer back on, and the ranges released last, after the commands
// that use them. Depth precedes stencil because drawStencil builds on the control word drawDepth
// leaves.
void emitDsClear(DUZ2Server_exc *pServer, DsClear &c, uint32_t **ppCursor)
{
    const RMARG_CLEAR_EXC &q = *c.q;
    hwmProgramAllRanges_exc(pServer, 0, ppCursor);
    bindDsRanges(pServer, c, true, ppCursor);
    if (timeStamps(pServer))
        BeginBridgeTimeStamp(pServer, (q.flags & 7u) + kTimeStampTypeBase, 0, ppCursor);
    rmFlushInvalidateResource_exc(pServer, c.r, RM_USE_WRITE, ppCursor);
    const bool shadowOff = prepareDrawnDs(pServer, c, ppCursor);
    if (c.depth) {
        const bool a = q.status & RM_CLEARED_DEPTH_AUTO;
        if (a)
            autoClearDs(pServer, c.d, c, c.depthTrigger, &c.fenceTypes, ppCursor);
        else
            drawDepth(pServer, c, ppCursor);
        recordDsSlices(c, c.d, a, c.depthSliceValue);
    }
    if (c.stencil) {
        const bool a = q.status & RM_CLEARED_STENCIL_AUTO;
        if (a)
            autoClearDs(pServer, c.s, c, c.stencilTrigger, &c.fenceTypes, ppCursor);
        else
            drawStencil(pServer, c, ppCursor);
        recordDsSlices(c, c.s, a, q.stencil);
    }
    if (timeStamps(pServer))
        EndBridgeTimeStamp(pServer, ppCursor);
    hwmSendInternalFenceReq_exc(pServer, &c.fenceTypes, ppCursor);
    if (shadowOff)
        rmiUpdateShadowBufferStatus_exc(pServer, ppCursor, 1, drawnDepth(c) || drawnStencil(c));
    bindDsRanges(pServer, c, false, ppCursor);
}

}  // namespace

// Clears the parts that the request names and the resource has. 0x80000003 without a view or
// resource, the no-space status when command space is refused. On the GPU path the request is
// written to: its ZL1 flag and status bits hold the decisions.
int rmClearDsView_exc(DUZ2Server_exc *pServer, RMARG_CLEAR_EXC *pArg)
{
    RM_DEPTHSTENCIL_VIEW_EXC *view = pArg ? pArg->dsView : nullptr;
    RM_RESOURCE_EXC *r = view ? view->header.resource : nullptr;
    if (!r)
        return kInvalid;
    const RM_DS_TARGETS_EXC t = rmiDsTargets(r);
    DsClear c{pArg, view, r, t.depth, t.stencil, view->header.sliceCount};
    c.depth = (pArg->flags & RM_CLEAR_DEPTH) && c.d;
    c.stencil = (pArg->flags & RM_CLEAR_STENCIL) && c.s;
    c.zl1 = c.depth && t.zl1 && pServer->options.KQGDW_ZL1Enable;
    // The CPU road branches off before the decisions, because those change dirty state and request
    // and may emit a resolve.
    if (pServer->options.KQGDW_UseCPUClearViews)
        return rmiCpuClearDsViews_exc(pServer, pArg);
    if (c.depth)
        decideDepth(pServer, c);
    if (c.stencil)
        decideStencil(pServer, c);
    ContentFlagSet(pServer, CMD_CONTENT_KIND1);
    DUZ2CommandSpace space(pServer, nullptr, dsClearDwords(pServer, c));
    if (!space.granted())
        return kNoSpace;
    emitDsClear(pServer, c, space.cursor());
    finishClear(pServer, space);
    rmiSetFbDirtyMask_exc(pServer, r, 0);
    if (c.depth)
        rmiSetDsViewCompressState_exc(pServer, view, 1);
    if (c.stencil)
        rmiSetDsViewCompressState_exc(pServer, view, 0);
    return 0;
}

namespace {

// Element size of a render-target clear: the resource's unless the view reinterprets it
// or the resource is a buffer.
uint32_t clearElementBits(const RM_VIEW_EXC &v, const RM_RESOURCE_EXC *r)
{
    if (v.format == r->format && r->dimension != RM_DIMENSION_BUFFER)
        return r->bitsPerElement;
    return rmFormatBits(v.format);
}

struct PackedColor {
    uint32_t words[4] = {};
};

// Repeats a narrow element through all four words, so the pattern fits wherever in the 128 bits an
// element falls: 0x12 at 8 bits gives 0x12121212 four times, 0xabcd at 16 bits gives 0xabcdabcd.
// 64-bit elements repeat as a pair, 96 and 128 bits take the four words as they are, and other
// sizes give zero.
PackedColor packColor(uint32_t bits, const uint32_t *c)
{
    PackedColor p;
    switch (bits) {
    case 8:
        std::fill(std::begin(p.words), std::end(p.words), (c[0] & 0xffu) * 0x01010101u);
        break;
    case 16:
        std::fill(std::begin(p.words), std::end(p.words), (c[0] & 0xffffu) * 0x10001u);
        break;
    case 32:
        std::fill(std::begin(p.words), std::end(p.words), c[0]);
        break;
    case 64:
        p = {{c[0], c[1], c[0], c[1]}};
        break;
    case 96:
    case 128:
        p = {{c[0], c[1], c[2], c[3]}};
        break;
    default:
        break;
    }
    return p;
}

struct RtClear {
    RMARG_CLEAR_EXC *q;
    RM_RENDERTARGET_VIEW_EXC *view;
    RM_RESOURCE_EXC *r;
    uint32_t n;
    PackedColor color{};
    RMARG_AUTOCLEARTRIGGER_EXC trigger{};
    bool autoClear = false;
    uint32_t allocation = 0;  // of the view's first subresource
};

// Fills the flag entries between a wait and a fence and, unlike autoClearDs, sends the fence
// itself, since there is just one resource to fence.
void autoClearRt(DUZ2Server_exc *pServer, const RtClear &c, uint32_t **ppCursor)
{
    const RM_VIEW_EXC &v = c.view->header;
    waitFor(pServer, c.r, W_CSP_SP_ZL1_MXU, ppCursor);
    const RM_FLAGTABLE_ENTRY_EXC *e = flagEntry(c.r, v.firstSubresource);
    if (e) {
        // Both terms are in bits: an offset of 8192, first slice 2 and 4096 units per slice give
        // 16384 bits, so 2048 bytes are added to the trigger's start.
        const uint64_t units = e->offset + uint64_t{v.firstSlice} * e->unitsPerSlice;
        putTriggerFills(pServer, *c.r->flagBufInfo->flagBuf,
                        c.trigger.start + static_cast<uint32_t>(units / 8), c.trigger, ppCursor);
    }
    uint32_t types = 0;
    fenceFor(pServer, c.r, W_CSP_SP_ZL1_MXU, &types);
    hwmSendInternalFenceReq_exc(pServer, &types, ppCursor);
}

// Drops the state bits of the cached format word and sets those this drawn clear needs. The
// partial-mask bit is for special-format views with some colour channels masked off, the buffer
// bit for unordered access to a buffer view.
uint32_t rtFormatWord(const RtClear &c)
{
    const RMARG_CLEAR_EXC &q = *c.q;
    const RM_VIEW_EXC &v = c.view->header;
    const RM_SUBRESOURCEINFO_EXC *s = subresourceOf(c.r, v.firstSubresource);
    const bool compressible = s && (s->flags & RM_SUB_COMPRESSIBLE);
    const bool partialMask =
        (c.view->words[RM_RT_FLAGS] & kRtViewSpecialFormat) && (q.colorWriteMask & 0xf) != 0xf;
    const bool buffer = (q.flags & RM_CLEAR_UNORDERED) && v.viewDimension == RM_VIEW_DIMENSION_BUFFER;
    return (c.view->words[kRtFormatWord] & ~kRtFmtClearBits) |
           bit(q.status & RM_CLEARED_RT_UNIFORM, kRtFmtCleared) | kRtFmtDrawnClear |
           bit(partialMask, kRtFmtPartialMask) | bit(buffer, kRtFmtBuffer) |
           bit(compressible && (q.flags & RM_CLEAR_COLOR), kRtFmtCompressed);
}

// Draws the colour clear. The shadow buffer is off while the rectangle is drawn, and the cache is
// flushed on both sides of it. The flag-buffer range bound here is released by emitRtClear after
// this returns, under the same flagBufInfo test.
void drawRt(DUZ2Server_exc *pServer, const RtClear &c, uint32_t **ppCursor)
{
    const RMARG_CLEAR_EXC &q = *c.q;
    const RM_VIEW_EXC &v = c.view->header;
    const bool uniform = q.status & RM_CLEARED_RT_UNIFORM;
    const RM_SLICEINFO_EXC *first = slice0(c.r, v.firstSubresource);
    hwmProgramAllRanges_exc(pServer, 0, ppCursor);
    if (c.r->flagBufInfo)
        switchRange(pServer, c.r, true, c.allocation, kRangeDepth, bit(uniform, 1),
                    packingOf(first), 0, ppCursor);
    waitFor(pServer, c.r, W_CSP_SP_ZL1_SLICE_WBU_MXU, ppCursor);
    hwmDrainPsIfPending(pServer, ppCursor);
    hwmFlushInvalidateCache_exc(pServer, kFlushRt, kFlushRt, ppCursor);
    rmiUpdateShadowBufferStatus_exc(pServer, ppCursor, 0, 0);
    put(ppCursor, {kRegClearUnitA, 0, kRegClearUnitB, 0});
    putSampleMode(pServer, c.r, ppCursor);
    rmiSetRtbyView_exc(pServer, c.view, q.slot, rtFormatWord(c), ppCursor);
    stmSetFfcConfig_exc(pServer, kFfcRt, ppCursor);
    const uint32_t *p = c.color.words;
    // Slot 0 writes its mask at 0x30001c00 + 4 * 19 = 0x30001c4c, slot 1 four bytes further; a
    // full mask of 0xf becomes 0x3c000000.
    put(ppCursor, {kRegClearColor, p[0], p[1], p[2], p[3],
                   kRegWriteMaskBase + 4 * ((q.slot + 19) & 0xff), (q.colorWriteMask & 0xf) << 26});
    const RM_SLICEINFO_EXC *slice = rmiViewSlice(c.r, v.firstSubresource, v.firstSlice);
    if (uniform && slice) {
        const uint32_t *w = slice->clearValue;
        put(ppCursor, {kRegRtClearColor, w[0], w[1], w[2], w[3]});
    }
    putRectClear(pServer, q, kRectRt, c.n, (q.slot & 7) << 24, ppCursor);
    hwmFlushInvalidateCache_exc(pServer, kFlushRt, kFlushRt, ppCursor);
    rmiUpdateShadowBufferStatus_exc(pServer, ppCursor, 1, 1);
    uint32_t types = 0;
    fenceFor(pServer, c.r, W_CSP_SP_ZL1_SLICE_WBU_MXU, &types);
    hwmSendInternalFenceReq_exc(pServer, &types, ppCursor);
}

// Keeps the slice table in step with the clear: status and clear value for an auto clear, the
// whole-view value for a full clear of either kind. The packed colour is stored, so walkSlices
// later compares words in the form the element size gives them.
void recordRtSlices(const RtClear &c)
{
    const RM_VIEW_EXC &v = c.view->header;
    for (uint32_t i = 0; i < c.n; ++i) {
        RM_SLICEINFO_EXC *slice = elementSlice(v, c.r, c.r->mipLevels, i);
        if (!slice)
            break;
        if (c.autoClear) {
            slice->status |= RM_SLICE_CLEARED;
            std::copy(std::begin(c.color.words), std::end(c.color.words), slice->clearValue);
        }
        if (whole(*c.q))
            std::copy(std::begin(c.color.words), std::end(c.color.words), slice->wholeClearValue);
    }
}

void emitRtClear(DUZ2Server_exc *pServer, const RtClear &c, uint32_t **ppCursor)
{
    if (!c.autoClear)
        stmCsSwitchToContext_exc(pServer, ppCursor, 0);
    rmFlushInvalidateResource_exc(pServer, c.r, RM_USE_WRITE, ppCursor);
    if (timeStamps(pServer))
        BeginBridgeTimeStamp(pServer, (c.q->flags & 7u) + kTimeStampTypeBase, 0, ppCursor);
    if (c.autoClear)
        autoClearRt(pServer, c, ppCursor);
    else
        drawRt(pServer, c, ppCursor);
    recordRtSlices(c);
    if (timeStamps(pServer))
        EndBridgeTimeStamp(pServer, ppCursor);
    if (!c.autoClear && c.r->flagBufInfo)
        switchRange(pServer, c.r, false, c.allocation, kRangeDepth, 0, 0, 0, ppCursor);
}

}  // namespace

// Chooses the road: the CPU for its option and for NV12 and YUY2, the buffer clear for unordered
// access to a buffer, otherwise an auto or a drawn clear. On the last two the request's auto flag
// and uniform status are rewritten to report the decision.
int rmClearRtView_exc(DUZ2Server_exc *pServer, RMARG_CLEAR_EXC *pArg)
{
    RM_RENDERTARGET_VIEW_EXC *view = pArg ? pArg->rtView : nullptr;
    RM_RESOURCE_EXC *r = view ? view->header.resource : nullptr;
    const RM_SUBRESOURCEINFO_EXC *s = r ? subresourceOf(r, view->header.firstSubresource) : nullptr;
    if (!s)
        return kInvalid;
    if (pServer->options.KQGDW_UseCPUClearViews ||
        DUZ2IsOneOf(r->format, {HW_FORMAT_NV12, HW_FORMAT_YUY2}))
        return rmiCpuClearRtViews_exc(pServer, pArg);
    if ((pArg->flags & RM_CLEAR_UNORDERED) && r->dimension == RM_DIMENSION_BUFFER)
        return rmiClearBufferUaView_exc(pServer, pArg);
    RtClear c{pArg, view, r, view->header.sliceCount};
    // The subresource's plane number serves as the index of the allocation whose range is bound
    // and later released.
    c.allocation = (s->flags & RM_SUB_PLANE) >> RM_SUB_PLANE_SHIFT;
    rmUpdateSubresourceDirtyStatus_exc(pServer, r, view->header.firstSubresource, c.n,
                                       dirtyStatus(*pArg));
    c.color = packColor(clearElementBits(view->header, r), pArg->color);
    c.autoClear = rmiCanRtDsAutoClear_exc(pServer, pArg, RM_AUTOCLEAR_RT, &c.trigger) != 0;
    pArg->flags = static_cast<uint8_t>((pArg->flags & ~RM_CLEAR_COLOR_AUTO) |
                                       bit(c.autoClear, RM_CLEAR_COLOR_AUTO));
    pArg->status &= static_cast<uint8_t>(~RM_CLEARED_RT_UNIFORM);
    // The auto test must come first: the second call may emit a resolve, which an auto clear does
    // not need.
    if (!c.autoClear &&
        rmiUpdateAutoClearStatusBeforeFastClear_exc(pServer, &view->header, RM_AUTOCLEAR_RT) == 1)
        pArg->status |= RM_CLEARED_RT_UNIFORM;
    ContentFlagSet(pServer, CMD_CONTENT_KIND1);
    DUZ2CommandSpace space(pServer, nullptr,
                           clearDwords(c.autoClear, c.trigger, kDrawnRtDwords) +
                               bit(timeStamps(pServer), kTimeStampDwords));
    if (!space.granted())
        return kNoSpace;
    emitRtClear(pServer, c, space.cursor());
    finishClear(pServer, space);
    rmiSetFbDirtyMask_exc(pServer, r, 0);
    if (rmFlag(r, 0, RM_FLAG0_MULTISAMPLED))
        rmiClearDownSampledFlag_exc(view);
    rmiSetRtViewCompressState_exc(pServer, view, (pArg->flags & RM_CLEAR_UNORDERED) ? 0 : 1);
    return 0;
}

// Structured buffers go to the CPU, whose clear follows their interleaved layout (see
// cpuClearStructured); other buffers are filled by the copy engine unless the CPU option is on.
int rmiClearBufferUaView_exc(DUZ2Server_exc *pServer, RMARG_CLEAR_EXC *pArg)
{
    const RM_RESOURCE_EXC *r = pArg && pArg->rtView ? pArg->rtView->header.resource : nullptr;
    if (!r)
        return kInvalid;
    if (pServer->options.KQGDW_UseCPUClearViews || rmFlag(r, 3, RM_FLAG3_STRUCTURED))
        return rmiCpuClearRtViews_exc(pServer, pArg);
    return rmiCeUAVBufferClear_exc(pServer, pArg);
}

namespace {

uint32_t fillValue(uint32_t bits, uint32_t c0)
{
    switch (bits) {
    case 8:
        return c0 & 0xff;
    case 16:
        return c0 & 0xffff;
    case 32:
        return c0;
    default:
        return 0;
    }
}

}  // namespace

// Fills the rectangle by the copy engine, with a wait before and a fence after. The command calls
// get a null cursor, as no command space is opened here. The fence is sent even when the fill
// fails, and the fill's status is returned.
int rmiCeUAVBufferClear_exc(DUZ2Server_exc *pServer, RMARG_CLEAR_EXC *pArg)
{
    const RM_VIEW_EXC *v = pArg && pArg->rtView ? &pArg->rtView->header : nullptr;
    RM_RESOURCE_EXC *r = v ? v->resource : nullptr;
    const RM_SUBRESOURCEINFO_EXC *s = r ? subresourceOf(r, v->firstSubresource) : nullptr;
    MM_ALLOCATION_EXC *a = s ? rmSubresourceAllocation(r, v->firstSubresource) : nullptr;
    // The fill size is made of unsigned differences, so a reversed rectangle would turn into a
    // huge one; an empty rectangle passes.
    if (!a || pArg->right < pArg->left || pArg->bottom < pArg->top)
        return kInvalid;
    const RMARG_CLEAR_EXC &q = *pArg;
    rmUpdateSubresourceDirtyStatus_exc(pServer, r, v->firstSubresource, v->sliceCount,
                                       dirtyStatus(q));
    rmFlushInvalidateResource_exc(pServer, r, RM_USE_WRITE, nullptr);
    HWM_SYNC_WAITREQARG_EXC wait{r->sync, CSP_CE, W_CSP_CE_MXU};
    hwmUpdateInternalWaitReq_exc(pServer, &wait);
    hwmSendInternalWaitReq_exc(pServer, nullptr);
    const uint32_t bits = v->format == r->format ? r->bitsPerElement : rmFormatBits(v->format);
    HWMARG_VIDMEMCOLORFILL_EXC fill{};
    fill.target.pAllocation = a;
    fill.target.flags = static_cast<uint8_t>(bit(rmFlag(r, 0, RM_FLAG0_SLICE_MAJOR), HWM_DESC_TILED) |
                                             bit(s->flags & RM_SUB_SMALLER_THAN_TILE, HWM_DESC_POW2_TILED));
    fill.target.x = q.left;
    fill.target.y = q.top;
    fill.target.bitsPerElement = bits;
    fill.target.width = s->alignedWidth;
    fill.target.height = s->alignedHeight;
    fill.size = {q.right - q.left, q.bottom - q.top};
    fill.fillValue = fillValue(bits, q.color[0]);
    fill.option = pServer->clearState;
    const int status = hwmiVidMemColorFill_exc(pServer, &fill, nullptr);
    uint32_t types = 0;
    fenceFor(pServer, r, W_CSP_CE_MXU, &types);
    hwmSendInternalFenceReq_exc(pServer, &types, nullptr);
    return status;
}

// ---------------------------------------------------------------------------------------
// CPU clears

namespace {

// Raw locks of subresource 0: no resolve, shadow or redirection to the resolve resource.
constexpr uint32_t kCpuLockFlags = RM_LOCK_RAW;
constexpr uint32_t kCpuUnlockFlags = RM_UNLOCK_UNMAP | RM_UNLOCK_RAW;
constexpr Hw_Surf_Format kCpuDepthFormats[] = {20, 40, 45, 55, 135};

// A resource locked for a CPU clear; every write stays inside its allocation.
class CpuLock {
public:
    // Locks at once; callers must test status() before writing. A multisampled resource takes an
    // extra flag so that the lock stays off its resolve resource, and the destructor passes the
    // matching unlock flag.
    CpuLock(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r) : server_(pServer), r_(r)
    {
        const bool ms = rmFlag(r, 0, RM_FLAG0_MULTISAMPLED);
        void *address = nullptr;
        RMARG_LOCK_EXC lock{r, 0, kCpuLockFlags | bit(ms, RM_LOCK_NO_RESOLVE_RESOURCE), nullptr,
                            &address, nullptr, nullptr};
        status_ = rmLock_exc(pServer, &lock);
        base_ = static_cast<uint8_t *>(address);
        size_ = r->allocations ? r->allocations[0].size : 0;
    }
    ~CpuLock()
    {
        if (status_ != 0)
            return;
        const bool ms = rmFlag(r_, 0, RM_FLAG0_MULTISAMPLED);
        RMARG_UNLOCK_EXC unlock{r_, 0, kCpuUnlockFlags | bit(ms, RM_UNLOCK_NO_RESOLVE_RESOURCE)};
        rmUnlock_exc(server_, &unlock);
    }
    // A copy would unlock the same resource a second time.
    CpuLock(const CpuLock &) = delete;
    CpuLock &operator=(const CpuLock &) = delete;

    int status() const { return status_ < 0 ? status_ : (base_ ? 0 : kInvalid); }
    // Where a slice starts relative to the locked address.
    uint64_t sliceBase(const RM_SLICEINFO_EXC &slice) const
    {
        // An absolute host address becomes an offset from the lock. Should it lie below the base,
        // the unsigned result is huge and the bounds check in write() drops the data.
        return slice.hostAddress ? slice.hostAddress - reinterpret_cast<uintptr_t>(base_)
                                 : slice.offset;
    }
    void write(uint64_t offset, const void *bytes, size_t n) const
    {
        // Written as a subtraction so that offset + n cannot overflow; a write that would cross
        // the end is dropped whole.
        if (offset <= size_ && n <= size_ - offset)
            std::memcpy(base_ + offset, bytes, n);
    }
    uint8_t *byteAt(uint64_t offset) const { return offset < size_ ? base_ + offset : nullptr; }

private:
    DUZ2Server_exc *server_;
    RM_RESOURCE_EXC *r_;
    int status_;
    uint8_t *base_ = nullptr;
    uint64_t size_ = 0;
};

// The pixels of a clear: columns left to right, rows top to bottom, both exclusive.
struct PixelRect {
    uint32_t left;
    uint32_t top;
    uint32_t right;
    uint32_t bottom;
};

PixelRect clampedRect(const RMARG_CLEAR_EXC &q, const RM_SUBRESOURCEINFO_EXC &s)
{
    return {q.left, q.top, std::min(q.right, s.width), std::min(q.bottom, s.height)};
}

// Calls f(offset) for every sample of every pixel of the rectangle, offset counted from
// the locked address.
template <typename F>
void forEachPixel(DUZ2Server_exc *pServer, const CpuLock &lock, const RM_RESOURCE_EXC *r,
                  uint32_t sub, const RM_SLICEINFO_EXC &slice, const PixelRect &rect,
                  uint32_t samples, F f)
{
    const RM_SUBRESOURCEINFO_EXC &s = r->subresources[sub];
    const uint64_t base = lock.sliceBase(slice);
    for (uint32_t y = rect.top; y < rect.bottom; ++y)
        for (uint32_t x = rect.left; x < rect.right; ++x)
            for (uint32_t k = 0; k < samples; ++k)
                f(base + rmiCalcAddrOffset_exc(pServer, r, &s, &slice, r->bitsPerElement, x, y, k));
}

uint32_t samplesOf(const RM_RESOURCE_EXC *r)
{
    return 1u << (r->msaaMode & 7u);
}

// Slice 0 of element i's subresource of a depth/stencil view in the target.
const RM_SLICEINFO_EXC *dsElementSlice(const RM_VIEW_EXC &v, const RM_RESOURCE_EXC *target,
                                       uint32_t i, uint32_t *pSub)
{
    // Steps by the target's own mip count, since the target may be a companion and not the view's
    // resource; a sum beyond 32 bits gives null.
    const uint64_t sub = v.firstSubresource + uint64_t{i} * target->mipLevels;
    if (sub > UINT32_MAX)
        return nullptr;
    *pSub = static_cast<uint32_t>(sub);
    return slice0(target, *pSub);
}

float clampedDepth(uint32_t bits)
{
    const float z = std::bit_cast<float>(bits);
    return z < 0.0f ? 0.0f : (z > 1.0f ? 1.0f : z);
}

// Writes one 32-bit depth word to the samples of the rectangle in each slice. The request's word
// is used as it stands for a formatted depth or a compressed view; otherwise the clamped depth is
// converted to the stored format.
int cpuClearDepth(DUZ2Server_exc *pServer, const RMARG_CLEAR_EXC &q, RM_RESOURCE_EXC *d)
{
    const RM_DEPTHSTENCIL_VIEW_EXC *view = q.dsView;
    const RM_VIEW_EXC &v = view->header;
    const float z = clampedDepth(q.depth);
    uint32_t value = q.depth;
    if (!(q.flags & RM_CLEAR_FORMATTED_DEPTH) && !(view->words[kDsDepthFormatWord] & kFmtCompression)) {
        value = 0;
        rmiConvertToFormattedZ_exc(rmiDsCode(d), &value, z);
    }
    CpuLock lock(pServer, d);
    if (lock.status())
        return lock.status();
    // A view format outside the list returns 0 with nothing written.
    if (std::find(std::begin(kCpuDepthFormats), std::end(kCpuDepthFormats), v.format) ==
        std::end(kCpuDepthFormats))
        return 0;
    uint32_t sub = 0;
    for (uint32_t i = 0; i < v.sliceCount; ++i) {
        const RM_SLICEINFO_EXC *slice = dsElementSlice(v, d, i, &sub);
        if (!slice)
            break;
        forEachPixel(pServer, lock, d, sub, *slice, clampedRect(q, d->subresources[sub]),
                     samplesOf(d), [&](uint64_t at) { lock.write(at, &value, 4); });
    }
    return 0;
}

int cpuClearZl1(DUZ2Server_exc *pServer, const RMARG_CLEAR_EXC &q, const RM_RESOURCE_EXC *r,
                RM_RESOURCE_EXC *z)
{
    // The buffer takes half floats: 1.0 is 0x3c00, doubled to 0x3c003c00 and repeated to 16 bytes
    // per cell.
    const uint32_t h = f32_2_f16(std::bit_cast<uint32_t>(clampedDepth(q.depth)));
    const uint32_t word = h | h << 16;
    const uint32_t words[4] = {word, word, word, word};
    // The ZL1 buffer has a cell per pixel of every sample grid.
    const uint32_t m = r->msaaMode & 7u;
    // Scales the rectangle to the sample grid: mode 1 doubles the height, mode 2 both sides, mode
    // 3 doubles the width and quadruples the height, so in mode 3 columns 4 to 8 and rows 4 to 8
    // become 8 to 16 and 16 to 32. The larger rectangle already covers the samples, so
    // forEachPixel gets a count of 1.
    RMARG_CLEAR_EXC scaled = q;
    scaled.left <<= m >> 1;
    scaled.right <<= m >> 1;
    scaled.top <<= (m + 1) >> 1;
    scaled.bottom <<= (m + 1) >> 1;
    CpuLock lock(pServer, z);
    if (lock.status())
        return lock.status();
    const RM_VIEW_EXC &v = q.dsView->header;
    uint32_t sub = 0;
    for (uint32_t i = 0; i < v.sliceCount; ++i) {
        const RM_SLICEINFO_EXC *slice = dsElementSlice(v, z, i, &sub);
        if (!slice)
            break;
        forEachPixel(pServer, lock, z, sub, *slice, clampedRect(scaled, z->subresources[sub]), 1,
                     [&](uint64_t at) { lock.write(at, words, sizeof(words)); });
    }
    return 0;
}

int cpuClearStencil(DUZ2Server_exc *pServer, const RMARG_CLEAR_EXC &q, RM_RESOURCE_EXC *s)
{
    CpuLock lock(pServer, s);
    if (lock.status())
        return lock.status();
    const RM_VIEW_EXC &v = q.dsView->header;
    const uint8_t mask = q.stencilWriteMask;
    uint32_t sub = 0;
    for (uint32_t i = 0; i < v.sliceCount; ++i) {
        const RM_SLICEINFO_EXC *slice = dsElementSlice(v, s, i, &sub);
        if (!slice)
            break;
        forEachPixel(pServer, lock, s, sub, *slice, clampedRect(q, s->subresources[sub]),
                     samplesOf(s), [&](uint64_t at) {
                         // Keeps the bits outside the mask: mask 0x0f, stencil 0x35 and an old
                         // byte of 0xa2 give 0x05 | 0xa0 = 0xa5.
                         if (uint8_t *b = lock.byteAt(at))
                             *b = static_cast<uint8_t>((mask & q.stencil) | (~mask & *b));
                     });
    }
    return 0;
}

// A partial clear leaves the ZL1 buffer stale: the depth resource stops using it for good.
// A resource without owner has its allocations freed one by one through its companions,
// where destruction would no longer find the detached buffer: its allocation goes now,
// after what still references it has been submitted. An owner's release frees it anyway.
int detachZl1(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *d)
{
    RM_RESOURCE_EXC *zl1 = d->depthCompanions->zl1;
    // Unlinked first, so rmiCpuClearDsViews_exc finds no ZL1 buffer afterwards and skips its
    // clear.
    d->depthCompanions->zl1 = nullptr;
    if (d->owner || rmFlag(d, 0, RM_FLAG0_WRAPPED))
        return 0;
    if (rmIsResourceInUse_exc(pServer, zl1) && !pServer->noFlush)
        cmFlush(pServer->pService, 0);
    int status = 0;
    for (uint32_t i = 0; i < zl1->allocationCount; ++i) {
        const int freed = mmFree_exc(pServer, &zl1->allocations[i]);
        status = status ? status : freed;
    }
    return status;
}

}  // namespace

// Clears depth, then ZL1, then stencil, each under a lock of its own. An error from the depth part
// ends the call, so stencil is then left untouched.
int rmiCpuClearDsViews_exc(DUZ2Server_exc *pServer, RMARG_CLEAR_EXC *pArg)
{
    RM_RESOURCE_EXC *r = pArg && pArg->dsView ? pArg->dsView->header.resource : nullptr;
    if (!r)
        return kInvalid;
    const RMARG_CLEAR_EXC &q = *pArg;
    const RM_DS_TARGETS_EXC t = rmiDsTargets(r);
    if ((q.flags & RM_CLEAR_DEPTH) && t.depth) {
        // A partial clear gives up the ZL1 buffer first, but a failure to free it is reported only
        // after the depth has been written.
        const int detached = t.zl1 && !whole(q) ? detachZl1(pServer, t.depth) : 0;
        int status = cpuClearDepth(pServer, q, t.depth);
        if (status == 0 && t.depth->depthCompanions && t.depth->depthCompanions->zl1)
            status = cpuClearZl1(pServer, q, r, t.depth->depthCompanions->zl1);
        status = status ? status : detached;
        if (status)
            return status;
    }
    if ((q.flags & RM_CLEAR_STENCIL) && t.stencil)
        return cpuClearStencil(pServer, q, t.stencil);
    return 0;
}

namespace {

// Elements lie in groups of 32, and within a group the same word of the 32 elements lies together.
// With a stride of 12, word 1 of element 33 is at ((33 / 32) * 12 + 4) * 32 + 1 * 4 = 516. The
// stride is rounded up to whole words, and the first colour word goes into each of them.
void cpuClearStructured(const CpuLock &lock, const RM_VIEW_EXC &v, const RM_RESOURCE_EXC *r,
                        uint32_t word)
{
    const uint64_t e = (uint64_t{r->stride} + 3) & ~uint64_t{3};
    const uint64_t end = uint64_t{v.firstElement} + v.elementCount;
    for (uint64_t i = v.firstElement; i < end; ++i)
        for (uint64_t j = 0; j < e / 4; ++j)
            lock.write(((i / 32) * e + 4 * j) * 32 + (i % 32) * 4, &word, 4);
}

// 96-bit elements write 16 bytes like 128-bit ones, matching the four words packColor supplies;
// sizes outside the list are not written.
void writeElement(const CpuLock &lock, uint64_t at, uint32_t bits, const PackedColor &c)
{
    switch (bits) {
    case 8:
        lock.write(at, c.words, 1);
        break;
    case 16:
        lock.write(at, c.words, 2);
        break;
    case 32:
        lock.write(at, c.words, 4);
        break;
    case 64:
        lock.write(at, c.words, 8);
        break;
    case 96:
    case 128:
        lock.write(at, c.words, 16);
        break;
    default:
        break;
    }
}

}  // namespace

namespace {

void cpuClearRect(DUZ2Server_exc *pServer, const CpuLock &lock, const RMARG_CLEAR_EXC &q,
                  const RM_RESOURCE_EXC *r, uint32_t bits, const PackedColor &color)
{
    const RM_VIEW_EXC &v = q.rtView->header;
    const RM_SUBRESOURCEINFO_EXC &first = r->subresources[v.firstSubresource];
    for (uint32_t i = 0; i < v.sliceCount; ++i) {
        const uint32_t sub = elementSubresource(v, r->mipLevels, i);
        const bool volume = v.viewDimension == RM_VIEW_DIMENSION_VOLUME;
        const uint64_t slice = volume ? uint64_t{v.firstSlice} + i : 0;
        const RM_SLICEINFO_EXC *entry =
            slice <= UINT32_MAX ? rmiViewSlice(r, sub, static_cast<uint32_t>(slice)) : nullptr;
        if (!entry)
            break;
        PixelRect rect = clampedRect(q, r->subresources[sub]);
        // A whole clear takes the size of the view's first subresource, which fits each element
        // because they share a mip level. A partial NV12 clear is not clamped to the height, so
        // the check in CpuLock::write is what bounds it.
        if (whole(q))
            rect = {0, 0, first.width, first.height};
        else if (r->format == HW_FORMAT_NV12)
            rect = {q.left, q.top, q.right, q.bottom};  // on into the chroma rows
        forEachPixel(pServer, lock, r, sub, *entry, rect, samplesOf(r),
                     [&](uint64_t at) { writeElement(lock, at, bits, color); });
    }
}

}  // namespace

int rmiCpuClearRtViews_exc(DUZ2Server_exc *pServer, RMARG_CLEAR_EXC *pArg)
{
    RM_RENDERTARGET_VIEW_EXC *view = pArg ? pArg->rtView : nullptr;
    RM_RESOURCE_EXC *r = view ? view->header.resource : nullptr;
    if (!r || !subresourceOf(r, view->header.firstSubresource))
        return kInvalid;
    {
        CpuLock lock(pServer, r);
        if (lock.status())
            return lock.status();
        const uint32_t bits = clearElementBits(view->header, r);
        const PackedColor color = packColor(bits, pArg->color);
        if (rmFlag(r, 3, RM_FLAG3_STRUCTURED))
            cpuClearStructured(lock, view->header, r, color.words[0]);
        else
            cpuClearRect(pServer, lock, *pArg, r, bits, color);
    }
    if (rmFlag(r, 0, RM_FLAG0_MULTISAMPLED))
        rmiClearDownSampledFlag_exc(view);
    return 0;
}

// ---------------------------------------------------------------------------------------
// The cleared state of shader-resource reads and of bound targets

namespace {

constexpr uint32_t kOneFloat = 0x3f800000;
constexpr uint32_t kRegDepthFormat = 0x31001420;
constexpr uint32_t kRegStencilFormat = 0x31001424;
constexpr uint32_t kRegRtFormatBase = 0x31001c00;  // | register of slot s: (1 + s) & 0xff
// kFmtAutoClear and kFmtCompression together: the bits of a depth or stencil format register that
// the status update may change.
constexpr uint32_t kDsFormatStatusMask = 0x6000;
// The packed, cleared and compressed bits of a render target's format register: 0x1000 | 0x4000 |
// 0x8000.
constexpr uint32_t kRtFormatStatusMask = 0xd000;
constexpr uint32_t kRtValueTableSize = 8;
constexpr uint32_t kDepthAux = 0x100;

bool isRenderTarget(const RM_RESOURCE_EXC *r)
{
    return rmFlag(r, 4, RM_FLAG4_RENDER_TARGET);
}

// What the walk over a shader-resource view's slices found.
struct SrWalk {
    // Stays true for an empty walk too, so it means something only together with `first`.
    bool uniform = true;
    const RM_SLICEINFO_EXC *first = nullptr;
    bool compressed = false;
    bool aux = false;
};

// Every slice of every subresource a shader-resource view reads, in order; a slice that
// breaks the uniform state ends the walk of its subresource once a cleared slice was seen.
SrWalk walkShaderResource(const DUZ2Server_exc *pServer, const RM_VIEW_EXC &v,
                          const RM_RESOURCE_EXC *r)
{
    // Two words are enough for colour, since wider elements are not readable in the cleared state.
    const size_t bytes = isRenderTarget(r) ? 8 : 4;
    const bool readable = pServer->options.KQGDW_TexAutoClear && r->bitsPerElement <= 64;
    const uint64_t n = uint64_t{v.sliceCount} * (v.viewDimension == RM_VIEW_DIMENSION_CUBE ? 6 : 1);
    SrWalk w;
    for (uint64_t i = 0; i < n; ++i) {
        for (uint32_t j = 0; j < v.mipCount; ++j) {
            const uint64_t sub = i * r->mipLevels + v.firstSubresource + j;
            const RM_SUBRESOURCEINFO_EXC *s = sub <= UINT32_MAX ? subresourceOf(r, static_cast<uint32_t>(sub)) : nullptr;
            if (!s || !s->slices)
                return w;
            for (uint32_t k = 0; k < std::max(s->sliceCount, 1u); ++k) {
                const RM_SLICEINFO_EXC &slice = s->slices[k];
                const bool cleared = slice.status & RM_SLICE_CLEARED;
                if (cleared && !w.first) {
                    w.first = &slice;
                    // Without the option, or beyond 64 bits per element, a cleared slice cannot be
                    // read as it is. Its presence alone breaks uniformity, which makes
                    // rmCanSrAutoClear_exc resolve.
                    if (!readable) {
                        w.uniform = false;
                        break;
                    }
                } else if (cleared && std::memcmp(w.first->clearValue, slice.clearValue, bytes)) {
                    w.uniform = false;
                    break;
                } else if (!cleared) {
                    // Uncleared slices before the first cleared one do not stop the walk, because
                    // the callers need to know whether a cleared slice follows.
                    w.uniform = false;
                    if (w.first)
                        break;
                }
                w.compressed |= (slice.status & RM_SLICE_COMPRESSED) != 0;
                w.aux |= (slice.status & RM_SLICE_PACKING) != 0;
            }
        }
    }
    return w;
}

struct SrValue {
    uint32_t words[2] = {};
    bool isDefault = false;
};

// The uniform value of a depth/stencil resource as the texture unit reads it: a float
// slice value (`floatStored`) in the stored format, a stored one as it is.
SrValue depthReadValue(const RM_RESOURCE_EXC *r, uint32_t stored, bool floatStored)
{
    SrValue v;
    uint32_t word = stored;
    if (floatStored) {
        rmiConvertToFormattedZ_exc(rmiDsCode(r), &word, std::bit_cast<float>(stored));
        v.isDefault = stored == kOneFloat;
    } else {
        float z = 0;
        rmiConvertFromFormattedZ_exc(rmiDsCode(r), &z, stored);
        v.isDefault = z == 1.0f;
    }
    v.words[0] = v.words[1] = word;
    return v;
}

// Default means zero for colour and stencil and 1.0 for depth. The render-target test comes first,
// so a resource with both flags is read as colour; a resource of no such kind passes on its first
// word and is not default.
SrValue uniformReadValue(const RM_RESOURCE_EXC *r, const RM_SLICEINFO_EXC &first, bool floatStored)
{
    SrValue v;
    if (isRenderTarget(r)) {
        v.words[0] = first.clearValue[0];
        v.words[1] = first.clearValue[1];
        v.isDefault = v.words[0] == 0 && v.words[1] == 0;
    } else if (rmFlag(r, 4, RM_FLAG4_DEPTH_STENCIL)) {
        v = depthReadValue(r, first.clearValue[0], floatStored);
    } else {
        v.words[0] = first.clearValue[0];
        v.isDefault = rmFlag(r, 4, RM_FLAG4_STENCIL_FORMAT) && v.words[0] == 0;
    }
    return v;
}

}  // namespace

// Reports the cleared state of a view without emitting commands. For a uniform state the clear
// value and default flag are filled in; otherwise clearValue keeps its old content, partial tells
// that a cleared slice was found, and hasState that a slice with compression or packing was seen.
void rmGetSrRangeInfo_exc(DUZ2Server_exc *pServer, const RM_SHADERRESOURCE_VIEW_EXC *pView,
                          RM_SHADERRESOURCE_RANGE_INFO *pInfo)
{
    const RM_RESOURCE_EXC *r = pView ? pView->header.resource : nullptr;
    if (!r || !pInfo)
        return;
    const RM_VIEW_EXC &v = pView->header;
    const SrWalk w = walkShaderResource(pServer, v, r);
    RM_SHADERRESOURCE_RANGE_INFO &info = *pInfo;
    info.hasAux = w.aux;
    info.uniform = w.uniform;
    info.isDefault = 0;
    if (w.uniform && w.first) {
        const RM_SLICEINFO_EXC *own = slice0(r, v.firstSubresource);
        const SrValue value =
            uniformReadValue(r, *w.first, own && (own->status & RM_SLICE_COMPRESSED));
        info.hasState = 1;
        info.partial = 0;
        info.isDefault = value.isDefault;
        std::copy(std::begin(value.words), std::end(value.words), info.clearValue);
    } else {
        info.hasState = w.compressed || w.aux;
        info.partial = w.first != nullptr;
    }
}

// Lets a shader read the view in its cleared state: 1 with the default flag written, 0 when
// nothing is cleared or after a resolve. The outputs are untouched on 0, and pClearValue also on 1
// for a resource that is neither render target nor depth/stencil.
uint32_t rmCanSrAutoClear_exc(DUZ2Server_exc *pServer, const RM_SHADERRESOURCE_VIEW_EXC *pView,
                              uint32_t *pClearValue, int *pIsDefault, uint32_t **ppCursor)
{
    RM_RESOURCE_EXC *r = pView ? pView->header.resource : nullptr;
    if (!r)
        return 0;
    const RM_VIEW_EXC &v = pView->header;
    const SrWalk w = walkShaderResource(pServer, v, r);
    if (!w.first)
        return 0;
    // A mixed state is resolved for the whole resource, not just the view's range, so the shader
    // then reads real data.
    if (!w.uniform) {
        const bool ms = rmFlag(r, 0, RM_FLAG0_MULTISAMPLED);
        RMARG_RESOLVE_EXC request{};
        request.flags = ms ? RM_RESOLVE_FOR_SHADER : RM_RESOLVE_FOR_ACCESS;
        request.resource = r;
        rmSendSrResolveCmd_exc(pServer, &request, ppCursor);
        return 0;
    }
    const RM_SUBRESOURCEINFO_EXC *s = subresourceOf(r, v.firstSubresource);
    const SrValue value =
        uniformReadValue(r, *w.first, s && (s->flags & RM_SUB_COMPRESSIBLE));
    *pIsDefault = value.isDefault ? 1 : 0;
    if (isRenderTarget(r) || rmFlag(r, 4, RM_FLAG4_DEPTH_STENCIL))
        std::copy(std::begin(value.words), std::end(value.words), pClearValue);
    return 1;
}

namespace {

// Whether the slices a depth/stencil view binds in `target` read as one cleared value,
// and whether a resolve must first bring them to one state.
struct DsStatus {
    bool uniform = false;
    bool resolve = false;
};

// A view of one slice has nothing to reconcile, so a resolve is asked for only from two slices on.
// An empty view counts as uniform.
DsStatus dsTargetStatus(const RM_VIEW_EXC &v, const RM_RESOURCE_EXC *target, size_t valueBytes)
{
    const auto slice = [&](uint32_t i) {
        uint32_t sub = 0;
        return dsElementSlice(v, target, i, &sub);
    };
    if (v.sliceCount == 0)
        return {true, false};
    if (v.sliceCount == 1) {
        const RM_SLICEINFO_EXC *only = slice(0);
        return {only && (only->status & RM_SLICE_CLEARED), false};
    }
    switch (walkSlices(v.sliceCount, valueBytes, slice)) {
    case SliceWalk::AllCleared:
        return {true, false};
    case SliceWalk::NoneCleared:
        return {false, false};
    case SliceWalk::Mixed:
        break;
    }
    return {false, true};
}

bool sliceCleared(const RM_RESOURCE_EXC *r, uint32_t sub)
{
    const RM_SLICEINFO_EXC *slice = r ? slice0(r, sub) : nullptr;
    return slice && (slice->status & RM_SLICE_CLEARED);
}

// Puts depth and stencil of a subresource into one request, each flagged only where its own slice
// is cleared, and sends none where neither is. The step is the depth part's mip count, or the view
// resource's when there is no depth part.
void resolveDsView(DUZ2Server_exc *pServer, const RM_VIEW_EXC &v, RM_RESOURCE_EXC *d,
                   RM_RESOURCE_EXC *t, uint32_t **ppCursor)
{
    const uint32_t mipLevels = d ? d->mipLevels : v.resource->mipLevels;
    for (uint32_t i = 0; i < v.sliceCount; ++i) {
        const uint64_t b = v.firstSubresource + uint64_t{i} * mipLevels;
        if (b > UINT32_MAX)
            break;
        const auto sub = static_cast<uint32_t>(b);
        RMARG_RESOLVE_EXC request{};
        request.flags = bit(sliceCleared(d, sub), RM_RESOLVE_DEPTH_CLEARED) |
                        bit(sliceCleared(t, sub), RM_RESOLVE_STENCIL_CLEARED);
        request.resource = v.resource;
        request.subresource = sub;
        if (request.flags)
            rmiResolveDsSubresource_exc(pServer, &request, ppCursor);
    }
}

bool compressible(const RM_RESOURCE_EXC *r, uint32_t sub)
{
    const RM_SUBRESOURCEINFO_EXC *s = subresourceOf(r, sub);
    return s && (s->flags & RM_SUB_COMPRESSIBLE);
}

}  // namespace

// Brings a bound depth/stencil view's registers in line with the slice table. Mixed views are
// resolved first, then the compression state is set, and only then are the compression and packing
// bits read, since the earlier steps may change them. The two masks are ORed into, so the caller
// must initialise them.
int rmUpdateDsFbStatus_exc(DUZ2Server_exc *pServer, RM_DEPTHSTENCIL_VIEW_EXC *pView, uint32_t,
                           uint32_t *pStatusMask, uint32_t *pAuxMask, uint32_t **ppCursor)
{
    RM_RESOURCE_EXC *r = pView ? pView->header.resource : nullptr;
    if (!r || !ppCursor)
        return 0;
    const RM_VIEW_EXC &v = pView->header;
    const DUZ2_OPTIONS_EXC &o = pServer->options;
    RM_RESOURCE_EXC *d = rmFlag(r, 4, RM_FLAG4_DEPTH_STENCIL) ? r : nullptr;
    RM_RESOURCE_EXC *t = stencilPart(r);
    const DsStatus depth = d && o.KQGDW_ZAutoClear ? dsTargetStatus(v, d, 4) : DsStatus{};
    // Stencil slices are compared over 0 bytes, so their values count as equal: a stencil auto
    // clear is allowed for the value 0 alone, and no stencil clear value is programmed below.
    const DsStatus stencil = t && o.KQGDW_SAutoClear ? dsTargetStatus(v, t, 0) : DsStatus{};
    if (depth.resolve || stencil.resolve)
        resolveDsView(pServer, v, d, t, ppCursor);
    if (d && o.KQGDW_ZCompression)
        rmiSetDsViewCompressState_exc(pServer, pView, 1);
    if (t && o.KQGDW_SCompression)
        rmiSetDsViewCompressState_exc(pServer, pView, 0);
    const RM_SLICEINFO_EXC *depthSlice = d ? slice0(d, v.firstSubresource) : nullptr;
    if (d) {
        // The format write carries a value and a mask of the bits to change. The depth clear value
        // follows even when the view is not uniform, as 0 without a slice.
        put(ppCursor, {kRegDepthFormat,
                       bit(depth.uniform, kFmtAutoClear) |
                           bit(compressible(d, v.firstSubresource), kFmtCompression),
                       kDsFormatStatusMask, kRegDepthClearValue,
                       depthSlice ? depthSlice->clearValue[0] : 0});
    }
    if (t) {
        put(ppCursor, {kRegStencilFormat,
                       bit(stencil.uniform, kFmtAutoClear) |
                           bit(compressible(t, v.firstSubresource), kFmtCompression),
                       kDsFormatStatusMask});
    }
    *pStatusMask |= bit(depth.uniform, 1u << 8) | bit(stencil.uniform, 1u << 9);
    // Depth and stencil share the mask words with the render targets, which use bit s for slot s:
    // bits 8 and 9 of the status mask, bit 8 of this one.
    if (packingOf(depthSlice))
        *pAuxMask |= kDepthAux;
    return 0;
}

namespace {

// A distinct uniform clear value of the bound render targets and the slots that have it.
struct RtValue {
    uint32_t value[4];
    uint32_t count;
    uint32_t slots;
};

// Whether the view's slices read as one cleared value, and that value.
bool rtViewUniform(const RM_RENDERTARGET_VIEW_EXC &view, uint32_t *pValue)
{
    const RM_VIEW_EXC &v = view.header;
    const RM_RESOURCE_EXC *r = v.resource;
    if (v.sliceCount == 0)
        return true;
    const RM_SLICEINFO_EXC *first = nullptr;
    bool uniform = false;
    if (v.sliceCount == 1) {
        first = rmiViewSlice(r, v.firstSubresource, v.firstSlice);
        uniform = first && (first->status & RM_SLICE_CLEARED);
    } else {
        uniform = walkSlices(v.sliceCount, 16, [&](uint32_t i) {
                      return elementSlice(v, r, r->mipLevels, i);
                  }, &first) == SliceWalk::AllCleared;
    }
    // Written even for a view that is not uniform; callers must go by the result.
    if (first)
        std::copy(first->clearValue, first->clearValue + 4, pValue);
    return uniform;
}

// The entries of the value table: every earlier entry with the slot's value counts the
// slot too, and the slot opens an entry of its own while there is room.
void enterValue(std::vector<RtValue> &table, const uint32_t *value, uint32_t slot)
{
    // For slots 0, 1 and 2 with values A, B and A, the first entry ends with count 2 and slots
    // 0b101, followed by B and by a second A that counts slot 2 alone. The first entry of a value
    // therefore has its complete slot set.
    for (RtValue &e : table) {
        if (std::memcmp(e.value, value, sizeof e.value) == 0) {
            e.slots |= 1u << slot;
            ++e.count;
        }
    }
    // A full table takes no new entries, but later slots still count towards the values already in
    // it.
    if (table.size() < kRtValueTableSize) {
        RtValue e{{value[0], value[1], value[2], value[3]}, 1, 1u << slot};
        table.push_back(e);
    }
}

// The strict comparison keeps the earliest entry on a tie, so the value met at the lowest slot
// wins; null for an empty table.
const RtValue *chosenValue(const std::vector<RtValue> &table)
{
    const RtValue *chosen = nullptr;
    for (const RtValue &e : table)
        if (!chosen || e.count > chosen->count)
            chosen = &e;
    return chosen;
}

template <typename F>
void forEachSlot(uint32_t mask, F f)
{
    for (uint32_t s = 0; s < 32; ++s)
        if (mask & (1u << s))
            f(s);
}

}  // namespace

// One set of clear-colour registers serves the bound targets, so only one value can stay in the
// cleared state. The value shared by the most slots is kept, and uniformly cleared slots with
// another value are resolved. Both masks are ORed into.
int rmUpdateRtFbStatus_exc(DUZ2Server_exc *pServer, RM_RENDERTARGET_VIEW_EXC *const *ppViews,
                           uint32_t slotMask, uint32_t *pStatusMask, uint32_t *pAuxMask,
                           uint32_t **ppCursor)
{
    if (!ppViews || !ppCursor)
        return 0;
    const auto bound = [&](uint32_t s) {
        return ppViews[s] && ppViews[s]->header.resource ? ppViews[s] : nullptr;
    };
    std::vector<RtValue> table;
    uint32_t uniformSlots = 0;
    forEachSlot(slotMask, [&](uint32_t s) {
        uint32_t value[4] = {};
        if (bound(s) && rtViewUniform(*bound(s), value)) {
            uniformSlots |= 1u << s;
            enterValue(table, value, s);
        }
    });
    // `chosen` points into the table, so the table must not grow from here on; its value is read
    // again at the end.
    const RtValue *chosen = chosenValue(table);
    const uint32_t chosenSlots = chosen ? chosen->slots : 0;
    // With slots 0 and 2 on one value and slot 1 on another, slot 1 is resolved here and gets no
    // cleared bit below.
    forEachSlot(uniformSlots & ~chosenSlots, [&](uint32_t s) {
        const bool ms = bound(s)->words[RM_RT_FLAGS] & kRtViewMultisampled;
        RMARG_RESOLVE_EXC request{};
        request.flags = RM_RESOLVE_COLOR_CLEARED | (ms ? RM_RESOLVE_FOR_SHADER : RM_RESOLVE_FOR_ACCESS);
        request.view = bound(s);
        rmiSendRtViewResolveCmd_exc(pServer, &request, ppCursor);
    });
    if (pServer->options.KQGDW_DCompression)
        forEachSlot(slotMask, [&](uint32_t s) {
            if (bound(s))
                rmiSetRtViewCompressState_exc(pServer, bound(s), 1);
        });
    // Runs after the resolves and compression updates, so that the packed and compressed bits it
    // reads are current. Slot 0 writes register 0x31001c04, slot 2 register 0x31001c0c.
    forEachSlot(slotMask, [&](uint32_t s) {
        RM_RENDERTARGET_VIEW_EXC *view = bound(s);
        if (!view)
            return;
        const RM_VIEW_EXC &v = view->header;
        const bool packed = packingOf(slice0(v.resource, v.firstSubresource)) != 0;
        const bool inChosen = chosenSlots & (1u << s);
        put(ppCursor, {kRegRtFormatBase | ((1 + s) & 0xff) << 2,
                       bit(packed, kRtFmtPacked) | bit(inChosen, kRtFmtCleared) |
                           bit(compressible(v.resource, v.firstSubresource), kRtFmtCompressed),
                       kRtFormatStatusMask});
        *pStatusMask |= bit(inChosen, 1u << s);
        *pAuxMask |= bit(packed, 1u << s);
    });
    // Without a chosen value no slot carries the cleared bit, so the colour registers can stay as
    // they are.
    if (chosenSlots) {
        const uint32_t *c = chosen->value;
        put(ppCursor, {kRegRtClearColor, c[0], c[1], c[2], c[3]});
    }
    return 0;
}
