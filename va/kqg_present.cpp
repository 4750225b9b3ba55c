/*
 * Takes a surface to the screen, or into another surface. kqg_PutSurface checks the request and
 * takes the driver lock; PutSurface then refreshes what is known of the drawable, makes sure the
 * output pool is large enough, moves on to the next output surface and has RenderSurface fill it
 * through the video-process device. The finished picture goes to DisplayToOverlay when the
 * drawable permits an overlay, otherwise to DisplayToFrameBuffer, which also takes over when the
 * overlay cannot be created. The steps share the members of kqg_driver_data, and the later ones
 * rely on what GetDrawableInfo stored: hardware drawable, size and repaint flag.
 */
#include "va/kqg_present.h"

#include <algorithm>
#include <cstring>

#include "decode/DUZ2VideoProcess9_exc.h"
#include "device/ChipDevice.h"
#include "device/d3d9drv.h"
#include "platform/helper/x11_helpers.h"
#include "platform/mm_icd_common.h"
#include "va/kqg_driver_data.h"
#include "va/kqg_drv_video.h"
#include "va/kqg_surface.h"
#include "va/x11_helpers.h"

namespace {

// What rendering and presenting paint where no picture is.
constexpr uint32_t kOpaqueBlack = 0xff000000;
constexpr uint32_t kSurfaceAlignment = 16;
// The attribute value at which ProcAmp has nothing to change; procAmpOf compares all four
// attributes with it.
constexpr uint32_t kProcAmpNeutral = 128;
// Dividing by this maps the neutral 128 to 1.0, 0 to 0.0 and 192 to 1.5.
constexpr float kProcAmpScale = 128.0f;
// Turns the centred hue into an angle: an attribute of 0 gives -pi, 128 gives 0 and 192 gives pi /
// 2.
constexpr float kHueRange = 3.1415925f;
constexpr uint32_t kVideoProcessRender = 48;
constexpr uint32_t kExecuteBlockSize = sizeof(VPM9_VPPEXECUTE_ARG_EXC);
// Field selection of the render.
constexpr uint32_t kTopField = 1;
constexpr uint32_t kBottomField = 2;
// The two field values combined (1 | 2), so a frame is both fields together.
constexpr uint32_t kFrame = 3;
constexpr uint32_t kDepth16 = 16;

// Presents every repaint of the colour key is done on; process-wide, as the overlay's
// head follows no one display.
int patch_counter = 2;

// Converts position and size into edges and cuts them to 0..width and 0..height. A rectangle at x
// = -10 that is 100 wide, on a surface 64 wide, gives left 0 and right min(90, 64) = 64. The
// additions are done in int, so the 16-bit members of VARectangle cannot wrap.
RECT clippedRect(const VARectangle &rect, uint32_t width, uint32_t height)
{
    return RECT{std::max<int32_t>(rect.x, 0), std::max<int32_t>(rect.y, 0),
                std::min<int32_t>(rect.x + rect.width, static_cast<int32_t>(width)),
                std::min<int32_t>(rect.y + rect.height, static_cast<int32_t>(height))};
}

uint32_t fieldOf(uint32_t flags)
{
    // The top field wins when both flags are set; with neither, the whole frame is rendered.
    if (flags & VA_TOP_FIELD)
        return kTopField;
    if (flags & VA_BOTTOM_FIELD)
        return kBottomField;
    return kFrame;
}

bool sameRect(const VARectangle &a, uint16_t x, uint16_t y, uint16_t width, uint16_t height)
{
    // The remembered position is stored unsigned, so the signed one is converted the same way
    // first: x = -1 is kept as 65535 and must compare equal to 65535, not to -1.
    return static_cast<uint16_t>(a.x) == x && static_cast<uint16_t>(a.y) == y && a.width == width &&
           a.height == height;
}

float procAmpValue(uint32_t value)
{
    return static_cast<float>(value) / kProcAmpScale;
}

VARectangle drawableRect(const kqg_drawable_info_t &info)
{
    // The drawable's edges become a rectangle at the origin, because the output surface holds just
    // the drawable and knows nothing of its place on the screen.
    return VARectangle{0, 0, static_cast<unsigned short>(info.right - info.left),
                       static_cast<unsigned short>(info.bottom - info.top)};
}

// Whether two placements show the same geometry with the same keys: the surface shown is
// what a flip changes.
bool samePlacement(const D3DDDI_OVERLAYINFO &a, const D3DDDI_OVERLAYINFO &b)
{
    // Works on a copy whose surface fields are made equal to b's, so that memcmp sees differences
    // in the remaining fields alone. The comparison is bytewise and covers members nobody sets,
    // which is why placementOf starts from a zeroed structure.
    D3DDDI_OVERLAYINFO geometry = a;
    geometry.resource = b.resource;
    geometry.subResourceIndex = b.subResourceIndex;
    return std::memcmp(&geometry, &b, sizeof geometry) == 0;
}

// One edge of the overlay clipped to the screen: the visible length and the far edge for a
// window at `position` of `windowSize` showing `outputSize` pixels on a screen of
// `screenSize`.
void clipToScreen(int32_t position, uint32_t outputSize, uint32_t windowSize, uint32_t screenSize,
                  int32_t *near, int32_t *far, int32_t *visible)
{
    *near = std::max(position, 0);
    *visible = 0;
    *far = *near;
    // A window that starts beyond the right or bottom edge shows nothing: the visible length stays
    // 0 and the far edge equals the near one. Otherwise a negative position shortens the visible
    // length: at -100 an 800 pixel window on a 1920 pixel screen has near 0, visible 700 and far
    // 700.
    if (*near >= static_cast<int32_t>(screenSize))
        return;
    *visible = static_cast<int32_t>(std::min(outputSize, windowSize)) + std::min(position, 0);
    *far = std::min(*near + *visible, static_cast<int32_t>(screenSize));
}

// The overlay's placement for a window at (x, y) of width x height on a screen of
// screenWidth x screenHeight: the part of the output surface the screen shows, keyed.
D3DDDI_OVERLAYINFO placementOf(const _KQGOutPutSurface &output, int32_t x, int32_t y,
                               uint32_t width, uint32_t height, uint32_t screenWidth,
                               uint32_t screenHeight, uint32_t colorKey)
{
    // Zeroed so that fields not set below are equal in two placements; samePlacement compares the
    // raw bytes.
    D3DDDI_OVERLAYINFO placement{};
    int32_t visibleWidth, visibleHeight;
    clipToScreen(x, output.width, width, screenWidth, &placement.dstRect.left,
                 &placement.dstRect.right, &visibleWidth);
    clipToScreen(y, output.height, height, screenHeight, &placement.dstRect.top,
                 &placement.dstRect.bottom, &visibleHeight);
    // Pixels hidden to the left of or above the screen are skipped in the source. For x = -100 and
    // an 800 pixel window the source runs from 100 to 800 while the destination runs from 0 to
    // 700.
    const int32_t sourceX = x < 0 ? -x : 0;
    const int32_t sourceY = y < 0 ? -y : 0;
    placement.resource = output.pResource;
    placement.subResourceIndex = output.subResourceIndex;
    // With a destination colour key the overlay shows where the screen holds that colour, so the
    // window has to be painted with the same key; repaintColorKey does that.
    placement.flags = D3DDDI_OVERLAY_DST_COLORKEY;
    placement.srcRect = RECT{sourceX, sourceY, sourceX + visibleWidth, sourceY + visibleHeight};
    placement.dstColorKeyLow = colorKey;
    return placement;
}

// An output surface is painted black at its first use and whenever the video's
// destination rectangle in it changes.
void clearOutput(ChipDevice *chip, _KQGOutPutSurface *output, const VARectangle &dst)
{
    // The clear mark is set when the pool is created, which forces the first fill. After that an
    // unchanged rectangle means the render covers the same pixels again and nothing stale can show
    // around it.
    if (!output->clear && sameRect(dst, output->lastX, output->lastY, output->lastWidth,
                                   output->lastHeight))
        return;
    // Fills the whole surface and not just the new rectangle, since the previous picture may have
    // reached beyond it.
    D3DDDIARG_COLORFILL fill{output->pResource, output->subResourceIndex,
                             RECT{0, 0, static_cast<int32_t>(output->width),
                                  static_cast<int32_t>(output->height)},
                             kOpaqueBlack, 0};
    chip->ColorFill(&fill);
    // Each output surface remembers its own rectangle, so after a change of size the fill happens
    // once per surface as the pool rotates.
    output->clear = 0;
    output->lastX = static_cast<uint16_t>(dst.x);
    output->lastY = static_cast<uint16_t>(dst.y);
    output->lastWidth = dst.width;
    output->lastHeight = dst.height;
}

// The ProcAmp values of the display attributes; the render's function word: ProcAmp when
// any of them is off the middle of its range.
uint32_t procAmpOf(const kqg_driver_data *data, __KQG_PROCAMP *procAmp)
{
    // Brightness and hue are offsets, centred on 0 by the subtraction, while contrast and
    // saturation are factors that are neutral at 1.0. A brightness of 192 gives 192 / 128 - 1 =
    // 0.5; a contrast of 192 gives 1.5.
    procAmp->brightness = procAmpValue(data->m_brightness) - 1.0f;
    procAmp->contrast = procAmpValue(data->m_contrast);
    procAmp->saturation = procAmpValue(data->m_saturation);
    procAmp->hue = (procAmpValue(data->m_hue) - 1.0f) * kHueRange;
    // Tests the integer attributes, not the floats, so neutrality is exact. The values are filled
    // in either way; the returned word decides whether ProcAmp is asked for.
    const bool applies = data->m_brightness != kProcAmpNeutral ||
                         data->m_contrast != kProcAmpNeutral || data->m_hue != kProcAmpNeutral ||
                         data->m_saturation != kProcAmpNeutral;
    return applies ? VPM9_FUNCTION_PROCAMP : 0;
}

// The blit that asks the video-process device to render the sample into the output.
D3DDDIARG_BLT renderBlt(const DXVADDI_VIDEOSAMPLE &sample, const _KQGOutPutSurface &output,
                        void *videoProcess, D3DDDIARG_EXTENSIONEXECUTE *execute)
{
    D3DDDIARG_BLT blt{};
    blt.hSrcResource = sample.SrcResource;
    blt.SrcSubResourceIndex = sample.SrcSubResourceIndex;
    blt.SrcRect = sample.SrcRect;
    blt.hDstResource = output.pResource;
    blt.DstSubResourceIndex = output.subResourceIndex;
    blt.DstRect = sample.DstRect;
    // The blit carries both the device and a pointer to the execute record; the record belongs to
    // the caller and must stay alive until the blit has been issued.
    blt.pVideoProcess = static_cast<DUZ2VideoProcess9_exc *>(videoProcess);
    blt.pExtensionExecute = execute;
    blt.function = kVideoProcessRender;
    return blt;
}

}  // namespace

VAStatus kqg_driver_data::OutputSurfacePoolCreate(uint32_t width, uint32_t height)
{
    const D3DDDI_SURFACEINFO surface{width, height, 1, nullptr, 0, 0};
    D3DDDIARG_CREATERESOURCE create{};
    // The overlay and the frame buffer take the surface as it is, so its format follows the screen
    // depth: 5-6-5 at 16 bits, 32-bit ARGB at other depths.
    create.Format = m_screenDepth == kDepth16 ? D3DDDIFMT_R5G6B5 : D3DDDIFMT_A8R8G8B8;
    create.Pool = D3DDDIPOOL_LOCALVIDMEM;
    create.pSurfList = &surface;
    create.SurfCount = KQG_OUTPUT_SURFACES;
    create.Flags.Overlay = 1;
    _D3D9DRV_CREATERESOURCE args{&create, 0};
    // A call that reports success but leaves no handle counts as a failure too.
    if (chipDevice()->CreateResource(&args) < 0 || !create.hResource) {
        kqg__error_message("kqg_driver_data::CreateOutputResource Failed\n");
        return VA_STATUS_ERROR_OPERATION_FAILED;
    }
    // The records carry the same resource handle and differ in the subresource index. Setting
    // clear makes clearOutput paint each surface before its first picture.
    for (uint32_t i = 0; i < KQG_OUTPUT_SURFACES; ++i) {
        m_outputSurfaces[i] = _KQGOutPutSurface{};
        m_outputSurfaces[i].width = width;
        m_outputSurfaces[i].height = height;
        m_outputSurfaces[i].pResource = create.hResource;
        m_outputSurfaces[i].subResourceIndex = i;
        m_outputSurfaces[i].clear = 1;
    }
    return VA_STATUS_SUCCESS;
}

// The three output surfaces share one resource.
VAStatus kqg_driver_data::OutputSurfacePoolDestroy()
{
    // The first record's handle stands for the pool; when it is null there is nothing to destroy
    // and the records are simply reset.
    void *resource = m_outputSurfaces[0].pResource;
    // On failure the records keep their handle, so the resource is not lost and a later call can
    // try again.
    if (resource && chipDevice()->DestroyResource(resource) != 0) {
        kqg__error_message("Drv Destroy OutputSurface Failed!\n");
        return VA_STATUS_ERROR_OPERATION_FAILED;
    }
    for (_KQGOutPutSurface &surface : m_outputSurfaces)
        surface = _KQGOutPutSurface{};
    return VA_STATUS_SUCCESS;
}

// A pool is never shrunk; growing it in one dimension re-creates it at exactly W x H.
VAStatus kqg_driver_data::EnsureOutputSurfacePool(uint32_t width, uint32_t height)
{
    // The first record speaks for the pool. A pool of 800 x 600 asked for 640 x 700 is too low, so
    // it is replaced by one of 640 x 700; asked for 640 x 480 it stays as it is.
    _KQGOutPutSurface &first = m_outputSurfaces[0];
    if (first.width < width || first.height < height) {
        if (first.pResource && OutputSurfacePoolDestroy() != VA_STATUS_SUCCESS)
            return VA_STATUS_ERROR_OPERATION_FAILED;
        // Set after the destruction, which zeroes the records along with their sizes.
        first.width = width;
        first.height = height;
    }
    // A size without a resource means that the pool is new, was just torn down, or could not be
    // created last time; in each case creation is tried now.
    if (first.pResource)
        return VA_STATUS_SUCCESS;
    return OutputSurfacePoolCreate(first.width, first.height);
}

VAStatus kqg_driver_data::RenderSurface(object_surface *pSurface, const VARectangle *pSrc,
                                        const VARectangle *pDst, uint32_t flags,
                                        _KQGOutPutSurface *pOutput)
{
    // A surface without a resource has no picture to read. This is checked before the output is
    // cleared, so the output keeps its contents.
    if (!pSurface->pResource)
        return static_cast<VAStatus>(-1);
    // The video-process device is created by the first render that needs it and kept in the member
    // for the following ones.
    if (!m_hVideoProcess) {
        D3DDDIARG_CREATEEXTENSIONDEVICE create{};
        if (chipDevice()->CreateExtensionDevice(&create) < 0)
            return VA_STATUS_ERROR_OPERATION_FAILED;
        m_hVideoProcess = create.hExtension;
    }
    // Must come before the render, which paints just the destination rectangle.
    clearOutput(chipDevice(), pOutput, *pDst);

    const KQG_PICTURE source = kqg_surface_picture(pSurface);
    DXVADDI_VIDEOSAMPLE sample{};
    sample.SrcResource = source.pResource;
    sample.SrcSubResourceIndex = source.subResourceIndex;
    // The source is cut to the surface and the destination to the output, so the device is not
    // asked to read or write outside either.
    sample.SrcRect = clippedRect(*pSrc, pSurface->width, pSurface->height);
    sample.DstRect = clippedRect(*pDst, pOutput->width, pOutput->height);
    VPM9_FILTER_PARAM_EXC filters{};
    // Fills filters.procAmp and returns the function word, which goes both into the block and into
    // the execute record below.
    const uint32_t function = procAmpOf(this, &filters.procAmp);
    VPM9_VPPEXECUTE_ARG_EXC block{};
    block.targetRect = sample.DstRect;
    block.sourceSample = &sample;
    block.functionWord = function;
    block.filterParams = &filters;
    block.fieldMode = fieldOf(flags);

    // The device draws into the render target set here, so it has to be set for each render: the
    // pool hands out a different surface each time.
    D3DDDIARG_SETVIDEOPROCESSRENDERTARGET target{m_hVideoProcess,
                                                 d3d9drvResource(pOutput->pResource),
                                                 pOutput->subResourceIndex};
    if (chipDevice()->SetVideoProcessRenderTarget(&target) < 0)
        return VA_STATUS_ERROR_OPERATION_FAILED;
    // The execute record points to input, input to the block, and the block to the sample and the
    // filters. These are locals of this function, so they have to outlive the DeinterlaceBlt call
    // and must not be moved into a narrower scope.
    DXVADDI_PRIVATEDATA input{&block, kExecuteBlockSize};
    D3DDDIARG_EXTENSIONEXECUTE execute{m_hVideoProcess, function, &input, nullptr, 0, nullptr};
    const D3DDDIARG_BLT blt = renderBlt(sample, *pOutput, m_hVideoProcess, &execute);
    return chipDevice()->DeinterlaceBlt(&blt, static_cast<int>(block.fieldMode)) < 0
               ? VA_STATUS_ERROR_OPERATION_FAILED
               : VA_STATUS_SUCCESS;
}

// Finds or creates the hardware drawable behind an X drawable, queries its current size and
// overlay state, and compares them with the previous present before replacing them. The table is
// changed only after the query has succeeded, so a failed call leaves it untouched.
VAStatus kqg_driver_data::GetDrawableInfo(uint64_t drawable)
{
    KQG_DRAWABLE_ENTRY *entry = nullptr;
    for (uint32_t i = 0; i < m_drawableCount; ++i)
        if (m_drawables[i].drawable == drawable)
            entry = &m_drawables[i];

    // A drawable already in the table reuses its hardware drawable; an unknown one gets a new one
    // first.
    uint32_t hwDrawable = entry ? entry->hwDrawable : 0;
    if (!entry && !kqg_create_hw_drawable(m_display, kernelDescriptor(), static_cast<int>(m_screen),
                                          drawable, &hwDrawable))
        return VA_STATUS_ERROR_OPERATION_FAILED;

    kqg_drawable_info_t info{};
    // The identifier goes in and is checked again afterwards: a 0 coming back counts as a failure
    // even if the call itself succeeded.
    info.drawableId = hwDrawable;
    if (kqgGetDrawableSize(kernelDescriptor(), &info) != 0 || info.drawableId == 0)
        return VA_STATUS_ERROR_OPERATION_FAILED;

    if (!entry) {
        // The table holds ten: an eleventh drawable replaces the least recently presented.
        if (m_drawableCount < KQG_MAX_DRAWABLES) {
            entry = &m_drawables[m_drawableCount++];
        } else {
            // With the table full, the entry with the smallest lastPresent is overwritten: of
            // stamps 7, 3 and 9 the one with 3 goes.
            entry = std::min_element(m_drawables, m_drawables + KQG_MAX_DRAWABLES,
                                     [](const KQG_DRAWABLE_ENTRY &a, const KQG_DRAWABLE_ENTRY &b) {
                                         return a.lastPresent < b.lastPresent;
                                     });
        }
        *entry = KQG_DRAWABLE_ENTRY{drawable, hwDrawable,
                                    static_cast<uint8_t>(kqg_is_window(m_display, drawable)), 0};
    }
    // The counter grows with each successful lookup, so a larger stamp means a more recent
    // present.
    entry->lastPresent = ++m_presentCount;
    m_hwDrawable = hwDrawable;

    if (m_drawables[0].isWindow && m_bWindowManager)
        m_bWMOverlayPermission = 1;
    // Taken from m_drawableInfo before it is overwritten below; DisplayToOverlay compares the old
    // state with the new one. The size comparison that follows needs the old values for the same
    // reason.
    m_bPreviousNoOverlay = m_drawableInfo.kernelTail != 0;
    if (info.right - info.left != m_drawableInfo.right - m_drawableInfo.left ||
        info.bottom - info.top != m_drawableInfo.bottom - m_drawableInfo.top)
        m_bColorKeyRepaint = 1;
    m_drawableInfo = info;
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_driver_data::DisplayToFrameBuffer(_KQGOutPutSurface *pOutput, uint64_t drawable)
{
    // The primary's allocation is opened by the first frame-buffer present and its handle kept;
    // the information record is freed once the handle has been read from it.
    if (!m_hPrimaryKMAllocation) {
        __SvcOpenResourceRec open{};
        open.drawableId = m_hwDrawable;
        if (svcOpenResource(&m_videoService.service, &open) != 0 || !open.opened || !open.pInfo) {
            kqg__error_message("svcOpen Primary Resource Failed!\n");
            return VA_STATUS_ERROR_OPERATION_FAILED;
        }
        m_hPrimaryKMAllocation = open.pInfo->hAllocation;
        svcFreeOpenResourceInfo(&m_videoService.service, open.pInfo);
    }

    // The chip's Present yields the source allocation, whose kernel handle the service needs for
    // the actual copy, so this call has to come first.
    D3DDRVARG_PRESENT present{};
    present.hSrcResource = pOutput->pResource;
    present.SrcSubResourceIndex = pOutput->subResourceIndex;
    if (chipDevice()->Present(&present) != 0 || !present.pSrcAllocation) {
        kqg__error_message("CHIP Present failed!\n");
        return VA_STATUS_ERROR_OPERATION_FAILED;
    }

    __SvcPresentInfoRec info{};
    info.destination = m_hwDrawable;
    info.hSource = mmGetKMHandle(present.pSrcAllocation);
    info.hPrimary = m_hPrimaryKMAllocation;
    info.serverIndex = m_serverIndex;
    // The frame-buffer lock covers just the service call and is released before the status is
    // examined, so the failure return cannot leave it held.
    LockFrameBuffer();
    const int status = svcPresent(&m_videoService.service, &info);
    UnLockFrameBuffer();
    if (status != 0)
        return VA_STATUS_ERROR_OPERATION_FAILED;
    // Reported after a successful copy, when the drawable's pixels have really changed.
    kqg_report_damage(m_display, drawable, &m_drawableInfo);
    return VA_STATUS_SUCCESS;
}

// The colour key paints the drawable (and becomes its background) on two consecutive
// presents after its size or its overlay permission changed.
void kqg_driver_data::repaintColorKey(uint64_t drawable, uint32_t colorKey, bool noOverlayChanged)
{
    // A change of size has already set the flag in GetDrawableInfo; a change of overlay permission
    // sets it here.
    if (noOverlayChanged)
        m_bColorKeyRepaint = 1;
    if (!m_bColorKeyRepaint)
        return;
    const VARectangle area = drawableRect(m_drawableInfo);
    kqg_clear_bkground(m_display, drawable, &area, colorKey, 1);
    // The old value is compared and the counter then lowered: the first present sees 2 and leaves
    // 1, the second sees 1, ends the repaint and puts the counter back to 2.
    if (patch_counter-- == 1) {
        m_bColorKeyRepaint = 0;
        patch_counter = 2;
    }
}

// Creates the overlay on the head with the placement: 0, or the frame buffer's answer once
// the overlay is refused (no overlay is tried again).
VAStatus kqg_driver_data::createOverlay(uint32_t head, const D3DDDI_OVERLAYINFO &placement,
                                        _KQGOutPutSurface *pOutput, uint64_t drawable)
{
    D3DDDIARG_CREATEOVERLAY create{head, placement, nullptr};
    if (chipDevice()->CreateOverlay(&create) < 0) {
        // Makes overlayUsable false in later PutSurface calls. This frame still reaches the screen
        // through the frame buffer, so the status may be success with m_hOverlay empty; callers
        // have to check the handle as well.
        m_bOverlayAllowed = 0;
        return DisplayToFrameBuffer(pOutput, drawable);
    }
    m_hOverlay = create.hOverlay;
    // Remembered so that DisplayToOverlay notices when the window has moved to the other head.
    m_lastVidPn = head;
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_driver_data::DisplayToOverlay(_KQGOutPutSurface *pOutput, uint64_t drawable)
{
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, screenWidth = 0, screenHeight = 0;
    if (kqg_get_screen_coordinate(m_display, this, drawable, &x, &y, &width, &height, &screenWidth,
                                  &screenHeight) != 0)
        return VA_STATUS_ERROR_OPERATION_FAILED;
    // x and y are passed by address and may come back changed, so the placement must be worked out
    // after this call.
    const uint32_t head = x11_overlay_head(m_display, m_videoService.pDisplayInfo, m_screen, &x,
                                           &y, width, height);
    int colorKey = 0;
    GetDisplayAttributesByType(VADisplayAttribBackgroundColor, &colorKey);
    const D3DDDI_OVERLAYINFO placement =
        placementOf(*pOutput, x, y, width, height, screenWidth, screenHeight,
                    static_cast<uint32_t>(colorKey));

    // PutSurface comes here with kernelTail at 0, so this is true when the previous present found
    // it non-zero.
    const bool noOverlayChanged = (m_drawableInfo.kernelTail != 0) != (m_bPreviousNoOverlay != 0);
    repaintColorKey(drawable, static_cast<uint32_t>(colorKey), noOverlayChanged);

    if (!m_hOverlay) {
        const VAStatus status = createOverlay(head, placement, pOutput, drawable);
        // Success alone may mean that the frame buffer took the picture; the placement is
        // remembered when an overlay really exists.
        if (status == VA_STATUS_SUCCESS && m_hOverlay)
            m_lastOverlayPlacement = placement;
        return status;
    }
    // With unchanged geometry a flip to the new surface is enough. The resource kept in
    // m_lastOverlayPlacement may then be out of date, which does no harm here because
    // samePlacement ignores it.
    if (samePlacement(placement, m_lastOverlayPlacement) && !noOverlayChanged) {
        D3DDDIARG_FLIPOVERLAY flip{m_hOverlay, pOutput->pResource, pOutput->subResourceIndex, 0};
        return chipDevice()->FlipOverlay(&flip) < 0 ? VA_STATUS_ERROR_OPERATION_FAILED
                                                    : VA_STATUS_SUCCESS;
    }
    if (x11_two_heads(m_videoService.pDisplayInfo) && head != m_lastVidPn) {
        // DestroyOverlay clears the handle, so that nothing destroys it twice.
        DestroyOverlay();
        // The new overlay starts with the last placement and falls through to the update below,
        // which gives it the current one. If creation is refused there is no handle, and the frame
        // buffer's status is returned.
        const VAStatus status = createOverlay(head, m_lastOverlayPlacement, pOutput, drawable);
        if (!m_hOverlay)
            return status;
    }
    D3DDDIARG_UPDATEOVERLAY update{m_hOverlay, placement};
    if (chipDevice()->UpdateOverlay(&update) < 0)
        return VA_STATUS_ERROR_OPERATION_FAILED;
    // Stored after success, so that a failed update is tried again at the next present and not
    // mistaken for unchanged geometry.
    m_lastOverlayPlacement = placement;
    return VA_STATUS_SUCCESS;
}

// Rendering into another surface: a destination without picture first gets a resource of
// its fourcc the size of the source rectangle, in whole 16-pixel blocks.
VAStatus kqg_driver_data::putSurfaceToSurface(_KQG_VADRVARG_PUTSURFACE *pArgs)
{
    object_surface *target = pArgs->pDstSurface;
    if (!target->pResource) {
        // Rounds up to whole blocks: a source of 100 x 50 gives a resource of 112 x 64.
        _KQG_VADRVARG_CREATERESOURCE create{kqg_round_up(pArgs->srcRect.width, kSurfaceAlignment),
                                            kqg_round_up(pArgs->srcRect.height, kSurfaceAlignment),
                                            1, target->fourcc, KQG_USAGE_GPU, nullptr};
        if (CreateResource(&create) != VA_STATUS_SUCCESS)
            return VA_STATUS_ERROR_OPERATION_FAILED;
        target->pResource = create.pResource;
        target->subResourceIndex = 0;
    }
    // A temporary record lets RenderSurface treat the target like a pool surface. Its last
    // rectangle is all zero, so a destination that is not all zero makes clearOutput paint the
    // target black first.
    _KQGOutPutSurface output{};
    output.width = target->width;
    output.height = target->height;
    output.pResource = target->pResource;
    output.subResourceIndex = target->subResourceIndex;
    return RenderSurface(pArgs->pSrcSurface, &pArgs->srcRect, &pArgs->dstRect, pArgs->flags,
                         &output);
}

// Shrinking stays off while the display presents; Destroy switches it on again.
void kqg_driver_data::stopShrink()
{
    // States 0 and 1 still need the call; afterwards the state is -1 and later presents return
    // here at once.
    if (m_shrinkState != 0 && m_shrinkState != 1)
        return;
    uint32_t shrink = 0;
    kqgSetShrink(kernelDescriptor(), &shrink);
    m_shrinkState = -1;
}

// Carries out one request. A drawable takes precedence over a destination surface; for it the
// order is fixed: the drawable's size decides the pool, the pool gives the output surface, and the
// output must be rendered and its subpictures blended in before it is shown.
VAStatus kqg_driver_data::PutSurface(_KQG_VADRVARG_PUTSURFACE *pArgs)
{
    if (!pArgs->drawable && !pArgs->pDstSurface)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    stopShrink();
    if (!pArgs->drawable)
        return putSurfaceToSurface(pArgs);

    if (GetDrawableInfo(pArgs->drawable) != VA_STATUS_SUCCESS)
        return VA_STATUS_ERROR_OPERATION_FAILED;
    const VARectangle window = drawableRect(m_drawableInfo);
    if (EnsureOutputSurfacePool(window.width, window.height) != VA_STATUS_SUCCESS)
        return VA_STATUS_ERROR_OPERATION_FAILED;
    // Advanced before rendering (0, 1, 2, 0 ...), so the new picture is not drawn into the surface
    // shown last.
    m_outputSurfaceIndex = (m_outputSurfaceIndex + 1) % KQG_OUTPUT_SURFACES;
    _KQGOutPutSurface *output = &m_outputSurfaces[m_outputSurfaceIndex];

    // The video always fills the whole drawable; subpictures are placed relative to the
    // application's destination rectangle.
    if (RenderSurface(pArgs->pSrcSurface, &pArgs->srcRect, &window, pArgs->flags, output) !=
        VA_STATUS_SUCCESS) {
        // Nothing was rendered, so the drawable is painted black in place of the missing picture.
        kqg_clear_bkground(m_display, pArgs->drawable, &window, kOpaqueBlack, 0);
        return VA_STATUS_ERROR_OPERATION_FAILED;
    }
    RenderSubpictures(pArgs->pSrcSurface, &pArgs->srcRect, &pArgs->dstRect, output);

    // The drawable must not forbid the overlay, must be free of drawableWord or have the window
    // manager's permission, and no earlier creation may have been refused.
    const bool overlayUsable = m_drawableInfo.kernelTail == 0 &&
                               (m_drawableInfo.drawableWord == 0 || m_bWMOverlayPermission) &&
                               m_bOverlayAllowed;
    if (overlayUsable)
        return DisplayToOverlay(output, pArgs->drawable);
    // The overlay has to go before the frame buffer takes over, or it could still cover pixels
    // that hold the key colour.
    if (m_hOverlay)
        DestroyOverlay();
    return DisplayToFrameBuffer(output, pArgs->drawable);
}

VAStatus kqg_PutSurface(VADriverContextP ctx, VASurfaceID surface, void *draw, short srcx,
                        short srcy, unsigned short srcw, unsigned short srch, short destx,
                        short desty, unsigned short destw, unsigned short desth,
                        VARectangle *cliprects, unsigned int number_cliprects, unsigned int flags)
{
    if (cliprects || number_cliprects || !draw)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    object_surface *source = kqg_lookup<object_surface>(&data->surface_heap, surface);
    if (!source)
        return VA_STATUS_ERROR_INVALID_SURFACE;
    // The X drawable is an identifier carried in a pointer argument, so it is converted to an
    // integer and not dereferenced. The null destination surface selects presenting.
    _KQG_VADRVARG_PUTSURFACE args{source,
                                  nullptr,
                                  VARectangle{srcx, srcy, srcw, srch},
                                  VARectangle{destx, desty, destw, desth},
                                  flags,
                                  reinterpret_cast<uint64_t>(draw)};
    // Held until PutSurface returns, as that changes the pool, the drawable table and the overlay
    // without taking this lock itself.
    kqg_driver_lock lock(data);
    return data->PutSurface(&args);
}
