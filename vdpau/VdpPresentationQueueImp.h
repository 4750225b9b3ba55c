// The objects behind VDPAU presentation-queue-target and presentation-queue handles. A
// target names the X11 drawable a device shows its output surfaces in; a queue binds a
// device to a target and shows surfaces there at once, through the GPU's hardware overlay
// (the window painted with the colour key, the overlay scanning the surface out behind it)
// or by presenting into the frame buffer under the kernel's frame-buffer lock and telling
// the X server what changed.
//
// The queue does not queue: every display happens at once and every surface counts as
// visible. While a queue that has displayed lives, the kernel module's shrink setting is
// off; destroying the queue switches it on again.
//
// Allocated zero-filled by the entry points; all operations run under the global mutex.
#pragma once

#include <X11/Xlib.h>
#include <vdpau/vdpau.h>

#include <cstdint>

#include "device/d3dddi.h"
#include "platform/export.h"
#include "platform/kqg_keinterface.h"

class ChipDevice;
class VdpDeviceImp;
class VdpOutputSurfaceImp;

// A target whose handle is destroyed while queues made on it live stays with them (they
// show in its drawable) and goes with the last of them.
class KQG_EXPORT VdpPresentationQueueTargetImp {
public:
    VdpStatus Create(VdpDeviceImp *device, Drawable drawable);
    // Nothing to release. VDP_STATUS_OK.
    VdpStatus Destroy();

    VdpDeviceImp *m_device;
    uint64_t m_drawable;
    uint32_t m_queueCount;  // live queues made on the target
    uint8_t m_bHandleDestroyed;  // its handle is gone; the last queue takes it along
};

class KQG_EXPORT VdpPresentationQueueImp {
public:
    // Prepares the drawable's GC and probes the window manager. VDP_STATUS_OK.
    VdpStatus Create(VdpDeviceImp *device, VdpPresentationQueueTargetImp *target);
    // Releases overlay, conversion resource, primary allocation, GC and its hold on the
    // target; switches the kernel's shrink setting on again after displays. VDP_STATUS_OK.
    VdpStatus Destroy();

    // A null colour or the colour already set changes nothing; another one is stored,
    // becomes the colour key and has the window repainted. VDP_STATUS_OK.
    VdpStatus SetBackgroundColor(const VdpColor *color);
    VdpStatus GetBackgroundColor(VdpColor *color);
    // The current monotonic time in nanoseconds. VDP_STATUS_OK.
    VdpStatus GetTime(VdpTime *time);
    // Displays happen at once: the time the surface was last displayed (the current time
    // for one never displayed). VDP_STATUS_OK.
    VdpStatus BlockUntilSurfaceIdle(VdpOutputSurfaceImp *surface, VdpTime *firstPresentationTime);
    // Visible, and the time as BlockUntilSurfaceIdle gives it. VDP_STATUS_OK.
    VdpStatus QuerySurfaceStatus(VdpOutputSurfaceImp *surface, VdpPresentationQueueStatus *status,
                                 VdpTime *firstPresentationTime);

    // Shows the surface now (the earliest presentation time is not used), through the
    // overlay where the kernel's view of the drawable allows it, else through the frame
    // buffer. A clip width or height of 0 means the surface's. VDP_STATUS_OK, or
    // VDP_STATUS_ERROR with nothing shown.
    VdpStatus Display(VdpOutputSurfaceImp *surface, uint32_t clipWidth, uint32_t clipHeight,
                      VdpTime earliestPresentationTime);
    // The overlay path; a refused overlay creation falls back to the frame buffer for good.
    VdpStatus DisplayToOverlay(VdpOutputSurfaceImp *surface, uint32_t clipWidth,
                               uint32_t clipHeight);
    // The frame-buffer path: a copy of the surface (converted for screens of depth other
    // than 24 and 32) into the drawable's part of the primary surface, reported as damage.
    VdpStatus DisplayToFrameBuffer(VdpOutputSurfaceImp *surface);

    // Sets m_bWindowValid (the drawable is a window) and m_bMetacity (a window while a
    // process named metacity runs).
    void CheckWindowManager();
    // Asks the kernel for the drawable record, obtaining the hardware drawable first.
    // VDP_STATUS_OK, or VDP_STATUS_ERROR when either request fails.
    VdpStatus GetDrawableInfo();
    // In a browser process always; else whether X events are pending on the display.
    bool BackgroundDataChanged();
    // Fills the window with the colour key. VDP_STATUS_OK.
    VdpStatus ClearBackground();
    // Destroys the overlay when there is one. VDP_STATUS_OK.
    VdpStatus DestroyOverlay();

    VdpDeviceImp *m_device;
    VdpPresentationQueueTargetImp *m_target;
    VdpColor m_backgroundColor;
    uint32_t m_colorKey;  // A << 24 | R << 16 | G << 8 | B of the background colour
    uint8_t m_bBackgroundChanged;
    GC m_gc;
    void *m_overlay;  // null when none
    D3DDDI_OVERLAYINFO m_overlayInfo;  // placement of the last overlay creation or update
    uint32_t m_primaryAllocation;  // 0 until the first frame-buffer display
    uint32_t m_hwDrawable;
    uint8_t m_bHwDrawable;
    uint8_t m_bOverlayAllowed;  // cleared for good when an overlay cannot be created
    uint8_t m_bWord28WasSet;  // word B of the drawable record before the last query
    kqg_drawable_info_t m_drawableInfo;
    uint8_t m_bMetacity;
    uint8_t m_bWindowValid;
    int32_t m_screenDepth;
    void *m_convResource;  // in the screen's format, for depths other than 24 and 32
    uint32_t m_convWidth;
    uint32_t m_convHeight;
    uint32_t m_shrinkState;  // 0; 0xFFFFFFFF while shrinking is off; 1 once restored
    // The head of this queue's last overlay creation: kept per queue, so that a second
    // queue's overlay on the other head does not stop this one from following its window.
    uint32_t m_lastVidPn;

private:
    ChipDevice *chip() const;
    int kernelDescriptor() const;
    // Whether this display goes to the overlay; queries the drawable where that decides.
    bool overlayChosen();
    // The window painted with the colour key, which also becomes its background, when the
    // background changed, X events are pending, word B changed or every tenth display.
    void repaintColorKey();
    // The overlay placement for the surface in the window, clipped to its screen, and the
    // head it goes to; false when the window cannot be asked.
    bool placeOverlay(VdpOutputSurfaceImp *surface, uint32_t clipWidth, uint32_t clipHeight,
                      D3DDDI_OVERLAYINFO *placement, uint32_t *head);
    // CreateOverlay on the head; false, with the overlay disabled, when refused.
    bool createOverlay(uint32_t head, const D3DDDI_OVERLAYINFO &placement);
    bool wordBSet() const { return m_drawableInfo.kernelTail != 0; }
    bool obtainHwDrawable();
    VdpStatus openPrimary();
    // The resource to present: the surface, or the conversion resource blitted from it.
    VdpStatus screenResource(VdpOutputSurfaceImp *surface, void **resource);
    VdpStatus presentResource(void *resource);
    void reportDamage();
    void restoreShrink();
};
