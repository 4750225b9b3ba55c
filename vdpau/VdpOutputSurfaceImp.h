// The object behind a VDPAU output-surface handle: the B8G8R8A8 picture that the video
// mixer renders into, that the application may fill or read back, onto which bitmaps and
// other output surfaces are blended and that the presentation queue shows. It owns one
// chip-device resource, which the mixer replaces once after a read-back.
//
// Blends record where they drew (a ring of five damage rectangles) so that the next mix
// repaints only what they dirtied; the mixer also clears the whole surface while
// m_bNeedClear is set and whenever the destination video rectangle moves.
//
// Allocated zero-filled by the entry points; Create fills it, Destroy releases the resource.
// All operations run under the global mutex.
#pragma once

#include <vdpau/vdpau.h>

#include <cstdint>

#include "platform/export.h"

class ChipDevice;
class VdpDeviceImp;
class VdpBitmapSurfaceImp;

// Entries of the damage ring.
constexpr uint32_t VDP_OUTPUT_DAMAGE_RECTS = 5;

class KQG_EXPORT VdpOutputSurfaceImp {
public:
    // VDP_STATUS_OK; VDP_STATUS_INVALID_RGBA_FORMAT for a format other than B8G8R8A8;
    // VDP_STATUS_ERROR when the resource cannot be made.
    VdpStatus Create(VdpDeviceImp *device, VdpRGBAFormat format, uint32_t width, uint32_t height);
    VdpStatus Destroy();
    VdpStatus GetParameters(VdpRGBAFormat *format, uint32_t *width, uint32_t *height);
    // Writes the first plane's 32-bit pixels into the rectangle (null: the whole surface;
    // its edges are cut to the surface). VDP_STATUS_ERROR when the lock fails.
    VdpStatus PutBitsNative(const void *const *data, const uint32_t *pitches,
                            const VdpRect *destination);
    // Writes colour-table entries with the alpha of each indexed pixel. An upload to
    // another rectangle than the last first clears the last one to transparent black.
    // VDP_STATUS_ERROR for an unsupported indexed format or a failed lock.
    VdpStatus PutBitsIndexed(VdpIndexedFormat format, const void *const *data,
                             const uint32_t *pitches, const VdpRect *destination,
                             VdpColorTableFormat tableFormat, const void *colorTable);
    // Never supported: VDP_STATUS_INVALID_Y_CB_CR_FORMAT.
    VdpStatus PutBitsYCbCr(VdpYCbCrFormat format, const void *const *data,
                           const uint32_t *pitches, const VdpRect *destination,
                           const VdpCSCMatrix *matrix);
    // Copies the rectangle (null: the whole surface) into the first plane. "illegal rect!"
    // and VDP_STATUS_ERROR for a rectangle reaching beyond the surface or turned inside out;
    // VDP_STATUS_ERROR when the lock fails.
    VdpStatus GetBitsNative(const VdpRect *source, void *const *data, const uint32_t *pitches);
    // Blends a rectangle of the bitmap into a rectangle of this surface on the VPP engine
    // and records the damage; each rectangle is cut to its picture. VDP_STATUS_OK.
    VdpStatus RenderBitmapSurface(const VdpRect *destination, VdpBitmapSurfaceImp *bitmap,
                                  const VdpRect *source, const VdpColor *colors,
                                  const VdpOutputSurfaceRenderBlendState *blend, uint32_t flags);
    // The same with another output surface as the source. VDP_STATUS_OK.
    VdpStatus RenderOutputSurface(const VdpRect *destination, VdpOutputSurfaceImp *surface,
                                  const VdpRect *source, const VdpColor *colors,
                                  const VdpOutputSurfaceRenderBlendState *blend, uint32_t flags);

    // Fills a rectangle of the surface with a colour (A << 24 | R << 16 | G << 8 | B).
    void Fill(const VdpRect &rect, uint32_t color);

    VdpDeviceImp *m_device;
    void *m_resource;
    uint32_t m_width;
    uint32_t m_height;
    uint32_t m_rgbaFormat;
    VdpRect m_lastVideoRect;  // the destination video rectangle of the last full clear
    uint8_t m_bNeedClear;
    VdpRect m_damageRects[VDP_OUTPUT_DAMAGE_RECTS];
    uint32_t m_damageIndex;  // next write position in m_damageRects
    uint8_t m_bOverlayDrawn;  // a blend drew since the last mix
    VdpRect m_lastIndexedRect;
    uint8_t m_bReadBack;
    uint8_t m_bMixed;  // the mixer has replaced the resource after the read-back
    VdpTime m_lastDisplayTime;  // monotonic nanoseconds of the last display; 0: never shown

private:
    ChipDevice *chip() const;
    // The VPP blend of a source rectangle into `destination`, then its damage entry.
    void blend(void *sourceResource, const VdpRect &source, const VdpRect &destination,
               bool alpha);
    void recordDamage(const VdpRect &rect);
};
