// The video-process device's frame operation: one source picture into the render target,
// optionally deinterlaced, denoised and sharpened, colour-adjusted, converted and scaled,
// with the rest of the target optionally cleared; or a blend of sub-streams; or, in
// encode mode, the encoder's call.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/rm_blt_exc.h"
#include "decode/DUZ2VideoProcess9_exc.h"
#include "decode/video_process_pictures.h"
#include "decode/vpm9_tintura.h"
#include "device/DUZ2Device9_exc.h"
#include "device/d3d9drv.h"
#include "device/dxva_guids.h"
#include "device/vpm9_blt.h"
#include "device/vpm9_fence.h"
#include "device/vpm9_kickoff.h"

using namespace vpmi;

namespace {

// Turns an execute call into one Render record and carries it through set-up, an optional clear,
// the picture passes and a final blit. VideoProcessRender gives the encode probe its look first,
// and leaves for the encoder or the blend before a source picture is read. Inside
// DecodeRTProcessBlt a Picture travels from pass to pass, each replacing it with its own output.
// The history surfaces, their indices and the render and repeat counters stay on the device
// between calls, so the order in which they are updated matters. SetRenderTarget has to come
// first, because a render without a target is refused.
constexpr uint32_t kOutOfMemory = 0x80000002;
constexpr uint32_t kInvalidArgument = 0x80000003;
// The encode probe looks at the first executes only.
constexpr uint32_t kProbeExecutes = 2;
constexpr Hw_Surf_Format kFormatTinta = 69;
constexpr Hw_Surf_Format kFormatXRGB = 81;
// The override words: 128 is neutral; the hue's half-turn is one unit below pi.
constexpr float kOverrideUnit = 128.0f;
constexpr float kOverrideHalfTurn = 3.1415925f;
// The denoise level the render asks for.
constexpr unsigned kDenoiseLevel = 4;

// OR-ing the edges keeps a low bit that any of them has set. For 0, 0, 1920, 1080 the low two bits
// are 0 and the rectangle passes; a bottom edge of 1082 leaves bit 1 set and it fails.
bool aligned4(const RECT &r)
{
    return ((r.left | r.top | r.right | r.bottom) & 3) == 0;
}

DUZ2_BOX boxOf(const RECT &r)
{
    return {r.left, r.top, r.right, r.bottom, 0, 1};
}

// A history or intermediate surface of the given format and size with `count` pictures;
// 0 or the creation's status.
uint32_t createSurface(DUZ2Server_exc *server, Hw_Surf_Format format, uint32_t width, uint32_t height,
                       uint32_t count, bool decodeLayout, RM_RESOURCE_EXC **ppSurface)
{
    VPM9_CREATERESOURCE_ARG_EXC request{};
    request.format = format;
    request.rmFlags.bytes[0] = RM_FLAG0_SLICE_MAJOR;
    request.rmFlags.bytes[2] = RM_FLAG2_VIDEO_SURFACE;
    if (decodeLayout)
        request.rmFlags.bytes[5] = RM_FLAG5_DECODE_TARGET;
    request.surfaceCount = count;
    request.width = width;
    request.height = height;
    request.result = ppSurface;
    const uint32_t status = vpmi9_CreateTempResource_exc(server, &request);
    // Positive statuses become 0, so callers can treat any nonzero value as a failure.
    return static_cast<int32_t>(status) < 0 ? status : 0;
}

// Tiling and picture count are not compared; updateFieldHistory tests the tiling separately before
// its copy.
bool sameShape(const RM_RESOURCE_EXC *a, const RM_RESOURCE_EXC *b)
{
    return a->width == b->width && a->height == b->height && a->format == b->format;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The pass pipeline

// One whole-allocation copy between pictures, no larger than the smaller of the two.
static uint32_t copyPicture(DUZ2VideoProcess9_exc &d, const Picture &dst, const Picture &src)
{
    MM_ALLOCATION_EXC *to = allocationOf(dst);
    MM_ALLOCATION_EXC *from = allocationOf(src);
    // std::min takes references, which cannot bind to packed fields, hence the local copies.
    const uint64_t toBytes = to->size, fromBytes = from->size;  // fields of packed records
    const auto len = static_cast<uint32_t>(std::min(toBytes, fromBytes));
    // The copy is by bytes and ignores rectangles and formats, so both pictures need the same
    // layout for the result to make sense.
    return d.Videomemcpy(to, from, len, VPM9_NO_FENCE_WAIT, 0);
}

// The field sequence of a frame: the first call on a picture produces its first field in
// field order, a repeated call the other.
static void sequenceFields(DUZ2VideoProcess9_exc &d, VPM9_DEINTERLACEBLT_ARG_EXC &a)
{
    const bool top = a.fieldFlags & VPM9_FIELD_TOP_FIRST;
    const bool bottom = a.fieldFlags & VPM9_FIELD_BOTTOM_FIRST;
    const uint32_t syncCount = allocationOf({a.source, a.sourceSub})->useCount;
    // A repeat means the same picture with a use count unchanged since the last deinterlace. A
    // surface decoded into again under the same index is therefore not mistaken for a repeat once
    // its count has moved.
    const bool repeated = a.source == d.lastDeinterlaceSource && a.sourceSub == d.lastDeinterlaceSourceSub &&
                          syncCount == d.lastDeinterlaceSyncCount;
    if (repeated) {
        ++d.repeatCount;
    } else {
        d.repeatCount = 0;
        // The use count is not stored here but at the end of DecodeRTProcessBlt, after the passes
        // have run.
        d.lastDeinterlaceSource = a.source;
        d.lastDeinterlaceSourceSub = a.sourceSub;
    }
    // For a top-first picture the first call sets the top flag; the repeat finds bottom false and
    // top true, so it clears the flag and gives the bottom field. Bottom-first runs the other way
    // round. With neither order flag the field flag stays as it came.
    const bool setTop = repeated ? bottom : top;
    const bool clearTop = repeated ? (!bottom && top) : (!top && bottom);
    if (setTop)
        a.fieldFlags |= VPM9_FIELD_TOP;
    else if (clearTop)
        a.fieldFlags &= static_cast<uint8_t>(~VPM9_FIELD_TOP);
}

// The field history: made (again, when the source's size or format changed) and seeded
// with the source, then kept one frame behind it.
static uint32_t updateFieldHistory(DUZ2VideoProcess9_exc &d, const Picture &source)
{
    RM_RESOURCE_EXC *src = source.resource;
    // The destroy nulls the member, so the block below makes a new history of the right shape.
    if (d.fieldHistory && !sameShape(d.fieldHistory, src))
        vpmiDestroySurface(d.server, d.fieldHistory);
    uint32_t status = 0;
    if (!d.fieldHistory) {
        status = createSurface(d.server, src->format, src->width, src->height, 2, true, &d.fieldHistory);
        if (status != 0)
            return status;
        d.fieldHistoryIndex = 0;
        // Both pictures get the source, so either index gives valid content until a second frame
        // arrives.
        for (uint32_t i = 0; i < 2 && status == 0; ++i)
            status = copyPicture(d, {d.fieldHistory, i}, source);
        if (status != 0)
            return status;
    }
    if (d.repeatCount == 0 && d.renderCount > 1) {
        // The index moves to the slot holding the previous frame, and the slot it leaves takes the
        // new one. From index 0, the new source goes into slot 0 and index 1 names the frame
        // before; next time the roles swap.
        const uint32_t old = d.fieldHistoryIndex;
        d.fieldHistoryIndex ^= 1;
        // A byte copy is usable only between equal formats and tilings.
        if (d.fieldHistory->format == src->format && vpmiIsTiled(d.fieldHistory) == vpmiIsTiled(src))
            status = copyPicture(d, {d.fieldHistory, old}, source);
    }
    // A render without deinterlacing leaves a gap: the history starts again from here.
    if (status == 0 && d.renderCount != 0 && d.lastDeinterlaceCount != d.renderCount - 1)
        for (uint32_t i = 0; i < 2 && status == 0; ++i)
            status = copyPicture(d, {d.fieldHistory, i}, source);
    return status;
}

static uint32_t deinterlace(DUZ2VideoProcess9_exc &d, VPM9_DEINTERLACEBLT_ARG_EXC &a, PoolSurfaces &pool,
                            Picture *current)
{
    // Must run before updateFieldHistory, which reads repeatCount. It changes the flags in the
    // caller's argument, so the later passes see them too.
    sequenceFields(d, a);
    const Picture caller{a.source, a.sourceSub};
    uint32_t status = updateFieldHistory(d, caller);
    if (status != 0)
        return status;
    // The surface belongs to the caller's PoolSurfaces, so it stays valid for the passes that
    // follow and for the output.
    RM_RESOURCE_EXC *output = pool.TakeNV12();
    if (!output)
        return kOutOfMemory;
    // The passes work on copies, so a keeps naming the caller's picture for the later steps.
    VPM9_DEINTERLACEBLT_ARG_EXC pass = a;
    pass.destination = output;
    pass.destinationSub = 0;
    // The same condition moved the history on in updateFieldHistory. Then the previous frame is
    // the source and the caller's picture the reference; in the first two renders, or on a repeat,
    // the caller's picture stays the source and the history is the reference.
    if (d.repeatCount == 0 && d.renderCount > 1) {
        pass.fieldFlags |= VPM9_FIELD_HISTORY;
        pass.source = d.fieldHistory;
        pass.sourceSub = d.fieldHistoryIndex;
        pass.reference = caller.resource;
        pass.referenceSub = caller.sub;
    } else {
        pass.reference = d.fieldHistory;
        pass.referenceSub = d.fieldHistoryIndex;
    }
    status = d.vpmi9_DeInterlace_exc(&pass);
    // Lets the next call spot a gap. With 5 stored here, a next deinterlace at render count 6
    // follows on directly; at 8 it does not equal 7, and both history slots are filled again.
    d.lastDeinterlaceCount = d.renderCount;
    *current = {output, 0};
    return status;
}

static uint32_t denoise(DUZ2VideoProcess9_exc &d, const VPM9_DEINTERLACEBLT_ARG_EXC &a, bool deinterlaced,
                        Picture *current)
{
    RM_RESOURCE_EXC *src = a.source;
    // The shape follows the caller's source and not the current picture, which may be a pool
    // surface of another size.
    if (d.denoiseHistory && !sameShape(d.denoiseHistory, src))
        vpmiDestroySurface(d.server, d.denoiseHistory);
    if (!d.denoiseHistory) {
        uint32_t status = createSurface(d.server, src->format, src->width, src->height, 2, true, &d.denoiseHistory);
        // There is no earlier result yet, so slot 0 gets the current picture and the first pass
        // filters it against itself.
        if (status == 0)
            status = copyPicture(d, {d.denoiseHistory, 0}, deinterlaced ? *current : Picture{a.source, a.sourceSub});
        if (status != 0)
            return status;
        d.denoiseHistoryIndex = 0;
    }
    VPM9_DEINTERLACEBLT_ARG_EXC pass = a;
    pass.source = current->resource;
    pass.sourceSub = current->sub;
    pass.reference = d.denoiseHistory;
    pass.referenceSub = d.denoiseHistoryIndex;
    pass.destination = d.denoiseHistory;
    // The two slots alternate: with index 0 the pass reads slot 0 and writes slot 1, so it does
    // not overwrite its own reference.
    pass.destinationSub = 1 - d.denoiseHistoryIndex;
    const uint32_t status = d.vpmi9_DeNoise_exc(&pass, kDenoiseLevel);
    // Now names the picture just written, which is the reference of the next frame and the one
    // sharpen picks up.
    d.denoiseHistoryIndex ^= 1;
    *current = {pass.destination, pass.destinationSub};
    return status;
}

static uint32_t sharpen(DUZ2VideoProcess9_exc &d, const VPM9_DEINTERLACEBLT_ARG_EXC &a, PoolSurfaces &pool,
                        Picture *current)
{
    RM_RESOURCE_EXC *output = pool.TakeNV12();
    if (!output)
        return kOutOfMemory;
    VPM9_DEINTERLACEBLT_ARG_EXC pass = a;
    pass.source = current->resource;
    pass.sourceSub = current->sub;
    // The choice goes by which history exists, not by which pass ran in this call. Straight after
    // a denoise the index names its result, so source and reference are then the same picture.
    if (d.denoiseHistory) {
        pass.reference = d.denoiseHistory;
        pass.referenceSub = d.denoiseHistoryIndex;
    } else if (d.fieldHistory) {
        pass.reference = d.fieldHistory;
        pass.referenceSub = d.fieldHistoryIndex;
    } else {
        // Without a history the picture serves as its own reference, so the pass is not left
        // without one.
        pass.reference = current->resource;
        pass.referenceSub = current->sub;
    }
    pass.destination = output;
    pass.destinationSub = 0;
    const uint32_t status = d.vpmi9_SharpnessDBK_exc(&pass);
    *current = {output, 0};
    return status;
}

// A 1:1 tiled NV12 result is copied, anything else blitted into the destination.
static uint32_t output(DUZ2VideoProcess9_exc &d, const VPM9_DEINTERLACEBLT_ARG_EXC &a, const Picture &current)
{
    const Picture destination{a.destination, a.destinationSub};
    const RM_RESOURCE_EXC *c = current.resource;
    const RM_RESOURCE_EXC *dst = destination.resource;
    const RECT &s = a.sourceRect;
    const RECT &t = a.destinationRect;
    // Compares sizes and not positions. 1920 over 1920 gives 1.0; 1920 over 1280 gives 1.5 and
    // needs the scaling blit.
    const bool oneToOne = static_cast<float>(s.right - s.left) / static_cast<float>(t.right - t.left) == 1.0f &&
                          static_cast<float>(s.bottom - s.top) / static_cast<float>(t.bottom - t.top) == 1.0f;
    if (c->format == HW_FORMAT_NV12 && dst->format == HW_FORMAT_NV12 && vpmiIsTiled(c) && vpmiIsTiled(dst) &&
        c->width == dst->width && c->height == dst->height && oneToOne)
        return copyPicture(d, destination, current);
    // No colour table and mode 0: colour adjustment is left to finalPass.
    return vppBlit(d.server, current, s, destination, t, 0, 0);
}

uint32_t DUZ2VideoProcess9_exc::DecodeRTProcessBlt(const VPM9_DEINTERLACEBLT_ARG_EXC *pArg)
{
    // The flags are edited in this copy, so the caller's argument stays unchanged.
    VPM9_DEINTERLACEBLT_ARG_EXC a = *pArg;
    // The field passes and the ordinary denoise and sharpen are for NV12.
    // VPM9_FILTER_SHARPNESS_ANY_FORMAT is left set, so it can still bring in sharpen.
    if (a.source->format != HW_FORMAT_NV12) {
        a.fieldFlags &= static_cast<uint8_t>(~(VPM9_FIELD_TOP_FIRST | VPM9_FIELD_BOTTOM_FIRST));
        a.filterFlags &= static_cast<uint8_t>(~(VPM9_FILTER_DENOISE | VPM9_FILTER_SHARPNESS));
    }
    // Declared at this level so that the surfaces go back to the pool after the output has been
    // issued, not after the pass that took them.
    PoolSurfaces pool(tempPool);
    Picture current{a.source, a.sourceSub};
    uint32_t status = 0;
    // Computed after the flags were dropped, so a source in another format is not deinterlaced.
    const bool deinterlaced = a.fieldFlags & (VPM9_FIELD_TOP_FIRST | VPM9_FIELD_BOTTOM_FIRST);
    if (deinterlaced)
        status = deinterlace(*this, a, pool, &current);
    if (status == 0 && (a.filterFlags & VPM9_FILTER_DENOISE))
        status = denoise(*this, a, deinterlaced, &current);
    if (status == 0 && (a.filterFlags & (VPM9_FILTER_SHARPNESS | VPM9_FILTER_SHARPNESS_ANY_FORMAT)))
        status = sharpen(*this, a, pool, &current);
    // Read after the passes because they use the source too; sequenceFields compares the next call
    // with this value to recognise a repeat.
    if (deinterlaced)
        lastDeinterlaceSyncCount = allocationOf({a.source, a.sourceSub})->useCount;
    return status != 0 ? status : output(*this, a, current);
}

// ---------------------------------------------------------------------------------------
// Blend

uint32_t DUZ2VideoProcess9_exc::VideoProcessBlend(VPM9_BLEND_ARG_EXC *pArg)
{
    // Streams are drawn in array order, so a later one lands over an earlier one. A failure stops
    // the loop and leaves the earlier streams drawn. The count is checked by blend beforehand.
    for (uint32_t i = 0; i < pArg->count; ++i) {
        const uint32_t status = vppBlit(server, {pArg->sources[i], pArg->sourceSubs[i]}, pArg->streamRects[i].source,
                                        {pArg->target, pArg->targetSub}, pArg->streamRects[i].destination, 0, 0);
        if (status != 0)
            return status;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// The render

// The encode front end marks an encode context by the encode GUID at the start of the
// render target; only the first executes look.
static void probeEncode(DUZ2VideoProcess9_exc &d)
{
    // A call without a render target does not use up one of the two probes.
    if (d.encodeProbeCount >= kProbeExecutes || !d.renderTargetHandle)
        return;
    D3DDDIARG_LOCK lock{};
    lock.hResource = d.renderTargetHandle;
    if (d.chipDevice->Lock(&lock) >= 0) {
        d.encodeProbeAddress = lock.pSurfData;
        // The mode is not set back in this function, so once the GUID is found later executes go
        // to the encoder without another match.
        if (lock.pSurfData && memcmp(lock.pSurfData, &KQ_Encode_H264, sizeof(KQG_GUID)) == 0)
            d.processMode = VPM9_PROCESS_ENCODE;
        // Needed whether or not the GUID matched, to pair with the successful lock.
        D3DDDIARG_UNLOCK unlock{d.renderTargetHandle, 0};
        d.chipDevice->Unlock(&unlock);
    }
    // A failed lock counts as well, which bounds the cost to two locks per device.
    ++d.encodeProbeCount;
}

static uint32_t blend(DUZ2VideoProcess9_exc &d, const VPM9_VPPEXECUTE_ARG_EXC &p)
{
    // The limit protects the fixed arrays of the blend argument. A count of 0 is accepted even
    // without samples and draws nothing.
    if (p.blendCount > VPM9_BLEND_STREAMS || (p.blendCount && !p.blendSamples))
        return kInvalidArgument;
    VPM9_BLEND_ARG_EXC arg{};
    arg.target = d.renderTarget;
    arg.targetSub = d.renderTargetSub;
    arg.count = p.blendCount;
    for (uint32_t i = 0; i < p.blendCount; ++i) {
        Picture source{};
        // The samples are checked before the first blit, so one bad sample means that nothing is
        // drawn.
        if (!pictureOf(&p.blendSamples[i], &source))
            return kInvalidArgument;
        arg.sources[i] = source.resource;
        arg.sourceSubs[i] = source.sub;
        arg.streamRects[i].source = p.blendSamples[i].SrcRect;
        arg.streamRects[i].destination = p.blendSamples[i].DstRect;
    }
    return d.VideoProcessBlend(&arg);
}

// The outside tool's override, when it is on and stereo output is off, becomes the final
// pass's ProcAmp; an unchanged override reuses the matrix computed from it last time.
static bool applyOverride(DUZ2VideoProcess9_exc &d, __KQG_PROCAMP &procAmp)
{
    VPM9_COLORCONTROL_SHM *shm = d.overrideSegment;
    if (!shm)
        return false;
    // Raised even when the override is off, so the outside tool can see a running device; Destroy
    // lowers it again.
    shm->driverActive = 1;
    if (!shm->overrideEnable || shm->stereoOutput)
        return false;
    // In the order the device keeps them: brightness, contrast, hue, saturation.
    const uint32_t words[4] = {shm->brightnessWord, shm->contrastWord, shm->hueWord, shm->saturationWord};
    // This value also makes finalPass choose colour mode 1.
    procAmp.colorStandard = 1;
    // The comparison uses the local copy of the words, so a change made by the other process in
    // the middle of this function cannot mix two settings.
    if (memcmp(words, d.lastOverride, sizeof words) == 0) {
        procAmp.matrixGiven = 1;
        memcpy(procAmp.matrix, d.lastColorMatrix, sizeof procAmp.matrix);
        return true;
    }
    // Tells the table set-up to compute the matrix from the four values below.
    procAmp.matrixGiven = 0;
    // The word 128 gives 0, 192 gives 0.5 and 0 gives -1.
    procAmp.brightness = static_cast<float>(words[0]) / kOverrideUnit - 1.0f;
    // A factor and not an offset: 128 gives 1.0 and 64 gives 0.5. Saturation works the same way.
    procAmp.contrast = static_cast<float>(words[1]) / kOverrideUnit;
    // An angle in radians: the word 0 gives -3.1415925, 128 gives 0 and 255 gives about 3.117.
    procAmp.hue = (static_cast<float>(words[2]) / kOverrideUnit - 1.0f) * kOverrideHalfTurn;
    procAmp.saturation = static_cast<float>(words[3]) / kOverrideUnit;
    memcpy(d.lastOverride, words, sizeof words);
    return true;
}

// The current picture into the target rectangle: one VPP blit for a 4-aligned rectangle,
// else a VPP blit into the RGB intermediate and a 3D-engine blit from there.
static uint32_t finalBlit(DUZ2VideoProcess9_exc &d, const Picture &current, const RECT &rect,
                          const RECT &targetRect, uint32_t cscTableReady, uint32_t cscMode)
{
    const Picture target{d.renderTarget, d.renderTargetSub};
    // The source rectangle decides; the target rectangle's alignment is not looked at.
    if (aligned4(rect))
        return vppBlit(d.server, current, rect, target, targetRect, cscTableReady, cscMode);
    const RM_RESOURCE_EXC *c = current.resource;
    // The intermediate has the size of the whole picture, because the rectangle keeps its
    // coordinates in it.
    if (d.rgbIntermediate && (d.rgbIntermediate->width != c->width || d.rgbIntermediate->height != c->height))
        vpmiDestroySurface(d.server, d.rgbIntermediate);
    if (!d.rgbIntermediate) {
        const uint32_t status = createSurface(d.server, kFormatXRGB, c->width, c->height, 1, false, &d.rgbIntermediate);
        if (status != 0)
            return status;
        d.rgbIntermediateSub = 0;
    }
    const Picture intermediate{d.rgbIntermediate, d.rgbIntermediateSub};
    // Source and destination rectangles are equal, so this blit converts without scaling. The
    // 3D-engine blit then scales from the intermediate into the target rectangle.
    const uint32_t status = vppBlit(d.server, current, rect, intermediate, rect, cscTableReady, cscMode);
    if (status != 0)
        return status;
    RMARG_BLT_EXC blt{};
    blt.src = d.rgbIntermediate;
    blt.dst = d.renderTarget;
    blt.srcSubresource = d.rgbIntermediateSub;
    blt.dstSubresource = d.renderTargetSub;
    blt.count = 1;
    blt.srcBox = boxOf(rect);
    blt.dstBox = boxOf(targetRect);
    const int blitted = rmBlt_exc(d.server, &blt);
    // A negative result is passed on as the status, and anything else becomes 0.
    return blitted < 0 ? static_cast<uint32_t>(blitted) : 0;
}

namespace {

// What one render works with.
struct Render {
    // Points into the caller's private input and is valid for this call only.
    const VPM9_VPPEXECUTE_ARG_EXC *params;
    // A copy, so applyOverride can replace the ProcAmp values without changing the caller's.
    VPM9_FILTER_PARAM_EXC filters;
    uint32_t function;
    // Starts zeroed with the record; readPass relies on that when it ORs flags in.
    VPM9_DEINTERLACEBLT_ARG_EXC pass;
    bool procAmp;
};

}  // namespace

// The render's argument from the execute: its pictures checked against their resources.
static uint32_t readRender(const DUZ2VideoProcess9_exc &d, const D3DDDIARG_EXTENSIONEXECUTE *pArgs,
                           Render *r)
{
    const DXVADDI_PRIVATEDATA *input = pArgs ? pArgs->pPrivateInput : nullptr;
    // Tests the pointers before following them, and checks the target again because the render may
    // come long after SetRenderTarget.
    if (!input || !input->pData || !d.renderTarget || d.renderTargetSub >= d.renderTarget->subresourceCount)
        return kInvalidArgument;
    r->params = static_cast<const VPM9_VPPEXECUTE_ARG_EXC *>(input->pData);
    r->function = pArgs->Function;
    // Without filter parameters the values are 0, so no denoise or sharpening is asked for.
    r->filters = r->params->filterParams ? *r->params->filterParams : VPM9_FILTER_PARAM_EXC{};
    r->procAmp = r->function & VPM9_FUNCTION_PROCAMP;
    return 0;
}

// The picture, its rectangles, the reference and the processing the call asks for.
static uint32_t readPass(const Render &r, VPM9_DEINTERLACEBLT_ARG_EXC *a)
{
    const VPM9_VPPEXECUTE_ARG_EXC &p = *r.params;
    Picture source{};
    if (!pictureOf(p.sourceSample, &source))
        return kInvalidArgument;
    a->source = source.resource;
    a->sourceSub = source.sub;
    a->sourceRect = p.sourceSample->SrcRect;
    // A destination reaching to 2000 in a target 1920 wide ends at 1920. clearUncovered compares
    // this clipped rectangle with the target.
    a->destinationRect = clipped(p.sourceSample->DstRect, p.targetRect);
    // At most one order flag gets set, and other field modes leave the picture undivided.
    if (p.fieldMode == 1)
        a->fieldFlags |= VPM9_FIELD_TOP_FIRST;
    else if (p.fieldMode == 2)
        a->fieldFlags |= VPM9_FIELD_BOTTOM_FIRST;
    if (r.filters.noiseLevel != 0.0f)
        a->filterFlags |= VPM9_FILTER_DENOISE;
    if (r.filters.detailLevel != 0.0f)
        a->filterFlags |= VPM9_FILTER_SHARPNESS;
    // A plain conversion needs no reference, so a bad reference sample is not rejected in that
    // case.
    if (!a->fieldFlags && !a->filterFlags)
        return 0;
    // Assumed until a valid reference is found below, where the flag is taken off again.
    a->fieldFlags |= VPM9_FIELD_NO_REFERENCE;
    if ((r.function & VPM9_FUNCTION_REFERENCE) && p.referenceCount != 0) {
        Picture reference{};
        // Looks at the first reference sample, however many were given.
        if (!pictureOf(p.referenceSamples, &reference))
            return kInvalidArgument;
        a->reference = reference.resource;
        a->referenceSub = reference.sub;
        a->fieldFlags &= static_cast<uint8_t>(~VPM9_FIELD_NO_REFERENCE);
    }
    return 0;
}

void vpmi::prepareFrame(DUZ2VideoProcess9_exc &d, const RM_RESOURCE_EXC *src)
{
    if (isDecodeTarget(src) && (src->width != d.sampleWidth || src->height != d.sampleHeight)) {
        d.sampleWidth = src->width;
        d.sampleHeight = src->height;
        // No pool surface may be in use here. renderFrame keeps to this by creating its
        // PoolSurfaces after this call.
        d.tempPool.Destroy();
        d.tempPool.InitResourcePool(d.server, d.sampleWidth, d.sampleHeight);
    }
    if (src->format == kFormatTinta)
        vpm9_GetTintaPara_exc(d.server);
    // The count rises after a frame that succeeded or was skipped, so if the first render fails,
    // the set-up runs again with the next one.
    if (d.renderCount == 0) {
        // A set-up that fails shows in the blits that follow.
        vpmi9_InitialVPP(d.server);
        d.InitColorConversionTable();
        d.InitFilmDetect(src->width, src->height);
    }
}

static uint32_t clearUncovered(DUZ2VideoProcess9_exc &d, const Render &r)
{
    const RECT &target = r.params->targetRect;
    // The whole target rectangle is cleared before the picture is drawn over it. When the picture
    // covers the rectangle, the clear would be invisible and is left out.
    if (!(r.function & VPM9_FUNCTION_CLEAR) || covers(r.pass.destinationRect, target))
        return 0;
    VPM9_CLEAR_ARG_EXC clear{d.renderTarget, d.renderTargetSub, target, r.filters.backgroundColor};
    return vpmiDeviceStatus(vpm9_Clear_exc(d.server, &clear));
}

// The final pass: ProcAmp (the caller's or the override's) with its table, or the plain
// conversion and scale into the target rectangle.
static uint32_t finalPass(DUZ2VideoProcess9_exc &d, Render &r, const Picture &current, const RECT &rect)
{
    __KQG_PROCAMP &procAmp = r.filters.procAmp;
    // applyOverride has to stand first: it raises driverActive and may replace the values, and the
    // short circuit would skip it if the caller's flag came before it.
    const bool procAmpPass = applyOverride(d, procAmp) || r.procAmp;
    const RECT &target = r.params->targetRect;
    if (procAmpPass) {
        // The blit below is told that the table is ready, so the table must be set up first.
        const uint32_t status = d.SetColorConversionTable_ProcAmp(&procAmp);
        if (status != 0)
            return status;
        return finalBlit(d, current, rect, target, 1, procAmp.colorStandard == 1 ? 1 : 0);
    }
    // Without ProcAmp, a picture processed straight into the render target is already in place.
    if (current.resource == d.renderTarget)
        return 0;
    return finalBlit(d, current, rect, target, 0, r.pass.bt709Source);
}

void vpmi::skipDisplay(DUZ2VideoProcess9_exc &d)
{
    // A target without a video record is left alone. SetRenderTarget clears the bit again for the
    // next picture.
    if (RM_VIDEO_RECORD_EXC *record = vpmiVideoRecord(d.renderTarget, d.renderTargetSub))
        record->status1 |= RM_VIDEO_SKIP_DISPLAY;
}

static uint32_t renderFrame(DUZ2VideoProcess9_exc &d, Render &r)
{
    VPM9_DEINTERLACEBLT_ARG_EXC &a = r.pass;
    // Comes first because it may rebuild the pool and initialises the engine that the clear and
    // the blits use.
    prepareFrame(d, a.source);
    uint32_t status = clearUncovered(d, r);
    if (status != 0)
        return status;
    PoolSurfaces pool(d.tempPool);
    const bool processing = a.fieldFlags || a.filterFlags;
    // The render target is the fallback when the pool has no surface. The caller's ProcAmp is then
    // dropped, and finalPass has nothing left to do unless the override is on.
    Picture work{d.renderTarget, d.renderTargetSub};
    if (processing) {
        if (RM_RESOURCE_EXC *surface = pool.TakeNV12())
            work = {surface, 0};
        else
            r.procAmp = false;
    }
    if (const RM_VIDEO_RECORD_EXC *record = vpmiVideoRecord(a.source, a.sourceSub);
        record && (record->status0 & RM_VIDEO_NOT_DECODED)) {
        // The source holds no decoded picture, so nothing is drawn and the frame still counts as a
        // success. A requested clear has already been done.
        skipDisplay(d);
        ++d.renderCount;
        return 0;
    }
    Picture current{a.source, a.sourceSub};
    RECT rect = a.sourceRect;
    // The passes run for decode-target sources; another source goes to the final pass unprocessed
    // even when filters were asked for.
    if (isDecodeTarget(a.source) && processing) {
        // Keeps the passes at source size and leaves scaling to the final blit: a 1920x1080
        // picture bound for 1280x720 is filtered at 1920x1080 and scaled once at the end.
        if (work.resource->format == HW_FORMAT_NV12)
            a.destinationRect = a.sourceRect;
        a.destination = work.resource;
        a.destinationSub = work.sub;
        status = d.DecodeRTProcessBlt(&a);
        if (status != 0)
            return status;
        current = work;
        // From here the picture is in the work surface, so the final pass must read the rectangle
        // it was written to.
        rect = a.destinationRect;
    }
    status = finalPass(d, r, current, rect);
    // The histories judge gaps and warm-up by this count, so a failed render must not move it.
    if (status == 0)
        ++d.renderCount;
    return status;
}

uint32_t DUZ2VideoProcess9_exc::VideoProcessRender(const D3DDDIARG_EXTENSIONEXECUTE *pArgs)
{
    Render r{};
    uint32_t status = readRender(*this, pArgs, &r);
    if (status != 0)
        return status;
    // Runs after the argument check and before the mode test, so an encode context found now goes
    // to the encoder in this same call.
    probeEncode(*this);
    if (processMode == VPM9_PROCESS_ENCODE)
        return H264Encoder_D2ODI(pArgs);
    // Left before readPass because a blend takes its pictures from blendSamples and needs no
    // source sample.
    if (r.function & VPM9_FUNCTION_BLEND)
        return blend(*this, *r.params);
    status = readPass(r, &r.pass);
    return status != 0 ? status : renderFrame(*this, r);
}
