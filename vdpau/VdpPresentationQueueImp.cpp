/*
 * Shows output surfaces in an X11 drawable, either on a hardware overlay that appears through a
 * colour key painted in the drawable, or by presenting to the frame buffer. Display chooses the
 * route for each surface. The overlay route works out a placement, repaints the key if needed,
 * then creates, flips or updates the overlay, and falls back to the frame buffer when creation
 * fails. The frame-buffer route opens the primary, converts the surface for screens of other
 * depths than 24 and 32, presents it and reports the damage. The target must outlive its queues,
 * since Destroy lowers the target's queue count.
 */
#include "vdpau/VdpPresentationQueueImp.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "device/ChipDevice.h"
#include "device/d3d9drv.h"
#include "platform/helper/video_service/SWindowManger.h"
#include "platform/helper/video_service/kqgdri_interface.h"
#include "platform/helper/x11_helpers.h"
#include "platform/mm_icd_common.h"
#include "platform/mm_icd_linux.h"
#include "vdpau/VdpDeviceImp.h"
#include "vdpau/VdpOutputSurfaceImp.h"
#include "vdpau/surface_pixels.h"
#include "vdpau/vdpau_imp.h"

namespace {

constexpr VdpColor kInitialBackground{0.01f, 0.01f, 0.01f, 1.0f};
constexpr char kWindowManager[] = "metacity";
// m_shrinkState holds 0 before the first display, this value while the queue has shrinking turned
// off, and kShrinkRestored once the setting has been put back.
constexpr uint32_t kShrinkOff = 0xFFFFFFFF;
constexpr uint32_t kShrinkRestored = 1;
// The colour key is repainted on every tenth overlay display of the process.
constexpr uint32_t kRepaintPeriod = 10;
// The conversion resource of screens of other depths than 24 and 32.
constexpr uint32_t kConvResourceFlags = 0x8000;

// Overlay displays of the process; the colour key is repainted when it is a multiple of
// kRepaintPeriod, the first display included.
uint32_t updatecktimes = 0;

// One colour channel times 255, truncated; the application's value is held to 0 to 1
// first (converting an out-of-range float is undefined).
uint32_t channel(float value)
{
    // Written as a negated comparison so that NaN, which fails every ordering test, also ends up
    // as 0.
    if (!(value > 0.0f))
        return 0;
    // 0.5 gives 127.5 and so 127; the initial background's 0.01 gives 2.55 and so 2.
    return value >= 1.0f ? 255 : static_cast<uint32_t>(value * 255.0f);
}

uint32_t colorKeyOf(const VdpColor &c)
{
    // The initial background becomes 0xFF020202. The same number is painted into the drawable and
    // given to the overlay as its key, so both must come from here.
    return channel(c.alpha) << 24 | channel(c.red) << 16 | channel(c.green) << 8 | channel(c.blue);
}

bool sameColor(const VdpColor &a, const VdpColor &b)
{
    return a.red == b.red && a.green == b.green && a.blue == b.blue && a.alpha == b.alpha;
}

VdpTime monotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The seconds are widened before the multiplication, which would overflow 32 bits after 4
    // seconds. 5 s and 250 ns give 5000000250.
    return static_cast<VdpTime>(now.tv_sec) * 1000000000u + static_cast<VdpTime>(now.tv_nsec);
}

VdpTime displayTimeOf(const VdpOutputSurfaceImp *surface)
{
    // A stored time of 0 means the surface was not shown yet; the caller then gets the current
    // time.
    return surface->m_lastDisplayTime ? surface->m_lastDisplayTime : monotonicNow();
}

// One edge clipped to the screen: a window at `position` showing `length` pixels on a
// screen `screen` long keeps the part from column (or row) 0 to the screen's edge; the
// columns cut off on the near side come back in `skipped`.
void clipEdge(int32_t *position, int32_t *length, uint32_t screen, int32_t *skipped)
{
    *skipped = 0;
    // A window at -100 that is 640 long becomes position 0, length 540, skipped 100. One lying
    // wholly before the edge, at -700, ends with length 0.
    if (*position < 0) {
        *skipped = -*position;
        *length = std::max(*length + *position, 0);
        *position = 0;
    }
    // Held to INT32_MAX so that the cast cannot turn a huge size negative.
    const int32_t edge = static_cast<int32_t>(std::min<uint32_t>(screen, INT32_MAX));
    // On a screen 1920 long, position 1800 with length 640 keeps 120 pixels; from position 1920 on
    // nothing is left.
    if (*position >= edge)
        *length = 0;
    else
        *length = std::min(*length, edge - *position);
}

// Whether two placements show the same rectangles with the same key; the resource shown
// is what a flip changes.
bool samePlacement(const D3DDDI_OVERLAYINFO &a, const D3DDDI_OVERLAYINFO &b)
{
    // The key is compared too, so a new background colour leads to an overlay update instead of a
    // flip.
    return std::memcmp(&a.dstRect, &b.dstRect, sizeof a.dstRect) == 0 &&
           std::memcmp(&a.srcRect, &b.srcRect, sizeof a.srcRect) == 0 &&
           a.dstColorKeyLow == b.dstColorKeyLow;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The target

VdpStatus VdpPresentationQueueTargetImp::Create(VdpDeviceImp *device, Drawable drawable)
{
    m_device = device;
    m_drawable = drawable;
    // Queues count themselves in and out, in their Create and Destroy.
    m_queueCount = 0;
    m_bHandleDestroyed = 0;
    return VDP_STATUS_OK;
}

// Nothing to release: the device and the drawable were both passed in, not made here.
VdpStatus VdpPresentationQueueTargetImp::Destroy()
{
    return VDP_STATUS_OK;
}

// ---------------------------------------------------------------------------------------
// The queue

ChipDevice *VdpPresentationQueueImp::chip() const
{
    return m_device->chipDevice();
}

int VdpPresentationQueueImp::kernelDescriptor() const
{
    return m_device->kernelDescriptor();
}

VdpStatus VdpPresentationQueueImp::Create(VdpDeviceImp *device,
                                          VdpPresentationQueueTargetImp *target)
{
    m_device = device;
    m_target = target;
    ++target->m_queueCount;
    m_overlay = nullptr;
    m_overlayInfo = D3DDDI_OVERLAYINFO{};
    m_backgroundColor = kInitialBackground;
    m_colorKey = colorKeyOf(kInitialBackground);
    // Makes the first overlay display paint the key.
    m_bBackgroundChanged = 1;
    m_gc = XCreateGC(device->m_display, target->m_drawable, 0, nullptr);
    m_primaryAllocation = 0;
    m_bHwDrawable = 0;
    // Stays set until an overlay creation fails.
    m_bOverlayAllowed = 1;
    m_drawableInfo = kqg_drawable_info_t{};
    m_convResource = nullptr;
    m_convWidth = m_convHeight = 0;
    m_screenDepth = DefaultDepth(device->m_display, device->m_screen);
    // Reads the device and the target's drawable, so both members must be set by now.
    CheckWindowManager();
    m_shrinkState = 0;
    return VDP_STATUS_OK;
}

void VdpPresentationQueueImp::CheckWindowManager()
{
    m_bMetacity = 0;
    const bool managerRuns = processRuns(kWindowManager);
    m_bWindowValid = x11_is_window(m_device->m_display, m_target->m_drawable) ? 1 : 0;
    // Both conditions are needed. overlayChosen uses the flag to accept a drawable whose
    // drawableWord is not 0.
    m_bMetacity = managerRuns && m_bWindowValid ? 1 : 0;
}

VdpStatus VdpPresentationQueueImp::SetBackgroundColor(const VdpColor *color)
{
    // A null colour leaves the background as it is and still succeeds.
    if (!color || sameColor(*color, m_backgroundColor))
        return VDP_STATUS_OK;
    m_backgroundColor = *color;
    // Takes effect at the next overlay display: the flag has the drawable repainted, and the new
    // key makes the placement differ, so the overlay receives it as well.
    m_bBackgroundChanged = 1;
    m_colorKey = colorKeyOf(*color);
    return VDP_STATUS_OK;
}

VdpStatus VdpPresentationQueueImp::GetBackgroundColor(VdpColor *color)
{
    *color = m_backgroundColor;
    return VDP_STATUS_OK;
}

VdpStatus VdpPresentationQueueImp::GetTime(VdpTime *time)
{
    *time = monotonicNow();
    return VDP_STATUS_OK;
}

VdpStatus VdpPresentationQueueImp::BlockUntilSurfaceIdle(VdpOutputSurfaceImp *surface,
                                                         VdpTime *firstPresentationTime)
{
    *firstPresentationTime = displayTimeOf(surface);
    return VDP_STATUS_OK;
}

VdpStatus VdpPresentationQueueImp::QuerySurfaceStatus(VdpOutputSurfaceImp *surface,
                                                      VdpPresentationQueueStatus *status,
                                                      VdpTime *firstPresentationTime)
{
    *status = VDP_PRESENTATION_QUEUE_STATUS_VISIBLE;
    *firstPresentationTime = displayTimeOf(surface);
    return VDP_STATUS_OK;
}

// A refused hardware-drawable request is asked again at the next display.
bool VdpPresentationQueueImp::obtainHwDrawable()
{
    // The handle is obtained once and then kept for the life of the queue.
    if (m_bHwDrawable)
        return true;
    uint32_t hwDrawable = 0;
    if (__pWindowFuncTbl->pfnCreateHWDrawable(m_device->m_display, kernelDescriptor(),
                                              m_device->m_screen, m_target->m_drawable,
                                              &hwDrawable) != 0)
        return false;
    m_hwDrawable = hwDrawable;
    m_bHwDrawable = 1;
    return true;
}

VdpStatus VdpPresentationQueueImp::GetDrawableInfo()
{
    if (!obtainHwDrawable())
        return VDP_STATUS_ERROR;
    // A snapshot for this display. repaintColorKey and DisplayToOverlay compare it with the live
    // value, and a difference forces a repaint and rules out the plain flip.
    m_bWord28WasSet = wordBSet() ? 1 : 0;
    // Filled locally, so a failed query leaves the last good information in the member.
    kqg_drawable_info_t info{};
    info.drawableId = m_hwDrawable;
    if (kqgGetDrawableSize(kernelDescriptor(), &info) != 0)
        return VDP_STATUS_ERROR;
    m_drawableInfo = info;
    return VDP_STATUS_OK;
}

bool VdpPresentationQueueImp::BackgroundDataChanged()
{
    // XPending counts the waiting events without removing them, so the application still receives
    // them.
    return bFlashPlayer || XPending(m_device->m_display) > 0;
}

VdpStatus VdpPresentationQueueImp::ClearBackground()
{
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, screenWidth = 0, screenHeight = 0;
    x11_drawable_screen_position(m_device->m_display, m_target->m_drawable, &x, &y, &width,
                                 &height, &screenWidth, &screenHeight);
    XSetForeground(m_device->m_display, m_gc, m_colorKey);
    // The fill uses the drawable's own coordinates, so it starts at 0,0 and needs just the width
    // and height of the query.
    XFillRectangle(m_device->m_display, m_target->m_drawable, m_gc, 0, 0, width, height);
    return VDP_STATUS_OK;
}

VdpStatus VdpPresentationQueueImp::DestroyOverlay()
{
    // Display calls this before each frame-buffer display, mostly with no overlay present.
    if (!m_overlay)
        return VDP_STATUS_OK;
    D3DDDIARG_DESTROYOVERLAY destroy{m_overlay};
    chip()->DestroyOverlay(&destroy);
    m_overlay = nullptr;
    return VDP_STATUS_OK;
}

void VdpPresentationQueueImp::restoreShrink()
{
    uint32_t shrink = 0;
    // Writes 1 only where the value reads 0; another value is left alone.
    if (kqgGetShrink(kernelDescriptor(), &shrink) == 0 && shrink == 0) {
        shrink = 1;
        kqgSetShrink(kernelDescriptor(), &shrink);
    }
    m_shrinkState = kShrinkRestored;
}

VdpStatus VdpPresentationQueueImp::Destroy()
{
    DestroyOverlay();
    if (m_convResource) {
        chip()->DestroyResource(m_convResource);
        m_convResource = nullptr;
    }
    if (m_primaryAllocation) {
        // The service gets the address of the member, so the member may be cleared only after the
        // call.
        __SvcDestroyAllocationInputtRec input{0, &m_primaryAllocation, 1};
        __svcDestroyAllocation(&m_device->m_videoService.service, &input);
        m_primaryAllocation = 0;
    }
    XFreeGC(m_device->m_display, m_gc);
    // The setting is put back only if this queue turned it off and has not restored it since.
    if (m_shrinkState == kShrinkOff)
        restoreShrink();
    --m_target->m_queueCount;
    return VDP_STATUS_OK;
}

// ---------------------------------------------------------------------------------------
// Display

bool VdpPresentationQueueImp::overlayChosen()
{
    // This path skips GetDrawableInfo, so the hardware drawable may not have been obtained when
    // the overlay route starts.
    if (m_device->m_bMVC && m_bOverlayAllowed)
        return true;
    // Without drawable information the choice rests on whether overlays still work for this queue.
    if (GetDrawableInfo() != VDP_STATUS_OK)
        return m_bOverlayAllowed;
    // A nonzero drawableWord rules the overlay out unless m_bMetacity is set; the Flash Player
    // flag or word B rules it out in any case.
    return !bFlashPlayer && !wordBSet() && (m_drawableInfo.drawableWord == 0 || m_bMetacity) &&
           m_bOverlayAllowed;
}

VdpStatus VdpPresentationQueueImp::Display(VdpOutputSurfaceImp *surface, uint32_t clipWidth,
                                           uint32_t clipHeight, VdpTime)
{
    // Done at the first display. The new state makes later displays skip the kernel calls and
    // tells Destroy to restore the setting.
    if (m_shrinkState == 0 || m_shrinkState == kShrinkRestored) {
        uint32_t shrink = 0;
        kqgGetShrink(kernelDescriptor(), &shrink);
        shrink = 0;
        kqgSetShrink(kernelDescriptor(), &shrink);
        m_shrinkState = kShrinkOff;
    }
    VdpStatus status;
    if (overlayChosen()) {
        status = DisplayToOverlay(surface, clipWidth, clipHeight);
    } else {
        // An overlay left in place would keep showing its old picture over the frame buffer.
        // Returning to the overlay route creates a new one.
        DestroyOverlay();
        status = DisplayToFrameBuffer(surface);
    }
    // A failed display keeps the earlier time, which the status queries report.
    if (status == VDP_STATUS_OK)
        surface->m_lastDisplayTime = monotonicNow();
    return status;
}

bool VdpPresentationQueueImp::placeOverlay(VdpOutputSurfaceImp *surface, uint32_t clipWidth,
                                           uint32_t clipHeight, D3DDDI_OVERLAYINFO *placement,
                                           uint32_t *head)
{
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, screenWidth = 0, screenHeight = 0;
    if (x11_drawable_screen_position(m_device->m_display, m_target->m_drawable, &x, &y, &width,
                                     &height, &screenWidth, &screenHeight) != 0)
        return false;
    // A clip larger than the surface shows the surface: the overlay must not scan out what
    // lies past it.
    int32_t w = static_cast<int32_t>(std::min({clipWidth ? clipWidth : surface->m_width,
                                               surface->m_width, width, uint32_t{INT32_MAX}}));
    // A clip of 0 means the surface's own size. A 1280x720 surface in an 800x600 window gives
    // 800x600: the picture is cut, not scaled.
    int32_t h = static_cast<int32_t>(std::min({clipHeight ? clipHeight : surface->m_height,
                                               surface->m_height, height, uint32_t{INT32_MAX}}));
    *head = x11_overlay_head(m_device->m_display, m_device->m_videoService.pDisplayInfo,
                             static_cast<uint32_t>(m_device->m_screen), &x, &y, width, height);
    // What is cut off on the left or top must also be skipped in the source. A window at x = -100
    // showing 640 columns gives destination 0 to 540 and source 100 to 640.
    int32_t sx = 0, sy = 0;
    clipEdge(&x, &w, screenWidth, &sx);
    clipEdge(&y, &h, screenHeight, &sy);
    *placement = D3DDDI_OVERLAYINFO{};
    placement->resource = surface->m_resource;
    placement->dstRect = RECT{x, y, x + w, y + h};
    placement->srcRect = RECT{sx, sy, sx + w, sy + h};
    placement->dstColorKeyLow = m_colorKey;
    // The overlay shows just where the screen holds the key colour, so windows lying above the
    // drawable stay visible.
    placement->flags = D3DDDI_OVERLAY_DST_COLORKEY;
    return true;
}

void VdpPresentationQueueImp::repaintColorKey()
{
    // The count is shared by the queues of the process and advances even when nothing is painted,
    // so displays 0, 10, 20 and so on repaint. A flag already set by SetBackgroundColor or Create
    // is kept.
    if (BackgroundDataChanged() || (m_bWord28WasSet != 0) != wordBSet() ||
        updatecktimes % kRepaintPeriod == 0)
        m_bBackgroundChanged = 1;
    ++updatecktimes;
    if (!m_bBackgroundChanged)
        return;
    ClearBackground();
    // Only a window has a background; a pixmap target keeps its fill.
    if (m_bWindowValid) {
        // With the key as its background pixel, the X server itself fills newly exposed parts with
        // the key. Setting the attribute does not repaint the window, so the fill above is still
        // needed.
        XSetWindowAttributes attributes{};
        attributes.background_pixel = m_colorKey;
        XChangeWindowAttributes(m_device->m_display, m_target->m_drawable, CWBackPixel,
                                &attributes);
    }
    m_bBackgroundChanged = 0;
}

bool VdpPresentationQueueImp::createOverlay(uint32_t head, const D3DDDI_OVERLAYINFO &placement)
{
    D3DDDIARG_CREATEOVERLAY create{head, placement, nullptr};
    // A missing handle counts as failure even if the call succeeded. Clearing m_bOverlayAllowed
    // then makes overlayChosen send later displays to the frame buffer.
    if (chip()->CreateOverlay(&create) < 0 || !create.hOverlay) {
        m_bOverlayAllowed = 0;
        return false;
    }
    m_overlay = create.hOverlay;
    m_lastVidPn = head;
    return true;
}

VdpStatus VdpPresentationQueueImp::DisplayToOverlay(VdpOutputSurfaceImp *surface,
                                                    uint32_t clipWidth, uint32_t clipHeight)
{
    D3DDDI_OVERLAYINFO placement;
    uint32_t head = 0;
    if (!placeOverlay(surface, clipWidth, clipHeight, &placement, &head))
        return VDP_STATUS_ERROR;
    // Comes before the overlay calls, so the key is requested before the new picture appears.
    repaintColorKey();

    if (!m_overlay) {
        if (!createOverlay(head, placement))
            return DisplayToFrameBuffer(surface);
        m_overlayInfo = placement;
        return VDP_STATUS_OK;
    }
    // Nothing but the picture changed, so a flip is enough. m_overlayInfo is not updated here and
    // keeps naming the resource of the last creation or update.
    if (samePlacement(placement, m_overlayInfo) && (m_bWord28WasSet != 0) == wordBSet()) {
        D3DDDIARG_FLIPOVERLAY flip{m_overlay, surface->m_resource, 0, 0};
        return chip()->FlipOverlay(&flip) < 0 ? VDP_STATUS_ERROR : VDP_STATUS_OK;
    }
    // An overlay is tied to the head it was created on, so a window that moved to the other head
    // needs a new one. The update further down then brings it to the current placement.
    if (x11_two_heads(m_device->m_videoService.pDisplayInfo) && m_lastVidPn != head) {
        // DestroyOverlay clears the handle, so a failed re-creation leaves nothing to
        // destroy twice. The previous placement is re-made with the surface shown now: the
        // one it named may be gone.
        DestroyOverlay();
        D3DDDI_OVERLAYINFO previous = m_overlayInfo;
        previous.resource = surface->m_resource;
        if (!createOverlay(head, previous))
            return DisplayToFrameBuffer(surface);
    }
    D3DDDIARG_UPDATEOVERLAY update{m_overlay, placement};
    if (chip()->UpdateOverlay(&update) < 0)
        return VDP_STATUS_ERROR;
    // Stored after success only: following a failed update, the same placement still differs from
    // the stored one and the update is tried again.
    m_overlayInfo = placement;
    return VDP_STATUS_OK;
}

VdpStatus VdpPresentationQueueImp::openPrimary()
{
    // The primary is opened once per queue; Destroy gives the allocation back.
    if (m_primaryAllocation)
        return VDP_STATUS_OK;
    __SvcOpenResourceRec open{};
    open.drawableId = m_hwDrawable;
    __ServiceRec *service = &m_device->m_videoService.service;
    if (svcOpenResource(service, &open) != 0 || !open.pInfo)
        return VDP_STATUS_ERROR;
    m_primaryAllocation = open.pInfo->hAllocation;
    // The handle has to be copied out first, as this call frees the structure holding it.
    svcFreeOpenResourceInfo(service, open.pInfo);
    return VDP_STATUS_OK;
}

VdpStatus VdpPresentationQueueImp::screenResource(VdpOutputSurfaceImp *surface, void **resource)
{
    // The conversion resource matches one surface size. Going from 1280x720 to 1920x1080 drops it,
    // and it is made again below if the depth calls for it.
    if (m_convResource && (m_convWidth != surface->m_width || m_convHeight != surface->m_height)) {
        chip()->DestroyResource(m_convResource);
        m_convResource = nullptr;
    }
    *resource = surface->m_resource;
    // At these depths the surface is presented directly, without a copy.
    if (m_screenDepth == 24 || m_screenDepth == 32)
        return VDP_STATUS_OK;
    if (!m_convResource) {
        // Depth 8 gets R3G3B2; the remaining depths, such as 16, get R5G6B5.
        const _D3DDDIFORMAT format = m_screenDepth == 8 ? D3DDDIFMT_R3G3B2 : D3DDDIFMT_R5G6B5;
        if (CreatePictureResource(chip(), format, D3DDDIPOOL_LOCALVIDMEM, kConvResourceFlags,
                                  surface->m_width, surface->m_height,
                                  &m_convResource) != VDP_STATUS_OK)
            return VDP_STATUS_ERROR;
        m_convWidth = surface->m_width;
        m_convHeight = surface->m_height;
    }
    const RECT whole{0, 0, static_cast<int32_t>(surface->m_width),
                     static_cast<int32_t>(surface->m_height)};
    D3DDDIARG_BLT blt{};
    blt.hSrcResource = surface->m_resource;
    blt.SrcRect = whole;
    blt.hDstResource = m_convResource;
    blt.DstRect = whole;
    // The resource is reused but the copy is repeated at each display, as the surface holds a new
    // picture.
    if (chip()->Blt(&blt) != 0)
        return VDP_STATUS_ERROR;
    *resource = m_convResource;
    return VDP_STATUS_OK;
}

VdpStatus VdpPresentationQueueImp::presentResource(void *resource)
{
    D3DDRVARG_PRESENT present{};
    present.hSrcResource = resource;
    // Present fills in the source allocation, whose kernel handle the service call below needs.
    if (chip()->Present(&present) != 0 || !present.pSrcAllocation)
        return VDP_STATUS_ERROR;
    __SvcPresentInfoRec info{};
    info.destination = m_hwDrawable;
    info.hSource = mmGetKMHandle(present.pSrcAllocation);
    info.hPrimary = m_primaryAllocation;
    info.serverIndex = m_device->m_serverIndex;
    m_device->LockFrameBuffer();
    const int status = svcPresent(&m_device->m_videoService.service, &info);
    // Unlocked before the status is examined, so success and failure both release the frame
    // buffer.
    m_device->UnLockFrameBuffer();
    return status == 0 ? VDP_STATUS_OK : VDP_STATUS_ERROR;
}

// The drawable's area: on the drawable itself when it is redirected (word A), else on the
// root window of the device's screen.
void VdpPresentationQueueImp::reportDamage()
{
    unsigned int index = 0, wordA = 0;
    int x = 0, y = 0, width = 0, height = 0, clipCount = 0;
    // On failure the report is left out, but the display still counts as successful.
    if (KQGDRIGetDrawableInfo(kernelDescriptor(), 0, m_hwDrawable, &index, &x, &y, &width,
                              &height, &clipCount, 0, &wordA) < 0)
        return;
    ::Display *display = m_device->m_display;
    // XRectangle has 16-bit fields.
    const auto w = static_cast<unsigned short>(width);
    const auto h = static_cast<unsigned short>(height);
    if (wordA)
        x11_report_damage(display, m_target->m_drawable, XRectangle{0, 0, w, h});
    else
        x11_report_damage(display, RootWindow(display, m_device->m_screen),
                          XRectangle{static_cast<short>(x), static_cast<short>(y), w, h});
}

VdpStatus VdpPresentationQueueImp::DisplayToFrameBuffer(VdpOutputSurfaceImp *surface)
{
    // Needed here because the overlay route can arrive without a hardware drawable; if one is
    // already held, the call returns at once.
    obtainHwDrawable();
    void *resource = nullptr;
    // The order matters: openPrimary supplies the primary handle, and screenResource sets the
    // resource that presentResource then receives. The first failure stops the chain.
    if (openPrimary() != VDP_STATUS_OK || screenResource(surface, &resource) != VDP_STATUS_OK ||
        presentResource(resource) != VDP_STATUS_OK)
        return VDP_STATUS_ERROR;
    reportDamage();
    return VDP_STATUS_OK;
}
