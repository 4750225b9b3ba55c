// The object behind a VDPAU bitmap-surface handle: an RGBA or alpha-only picture, typically
// subtitles or on-screen graphics, that the application fills and blends onto output
// surfaces. It owns one CPU-accessible chip-device resource, cleared to transparent black
// at creation; an A8 bitmap is kept as 32-bit white pixels with the application's alpha.
//
// Allocated zero-filled by the entry points; all operations run under the global mutex.
#pragma once

#include <vdpau/vdpau.h>

#include <cstdint>

#include "platform/export.h"

class VdpDeviceImp;

class KQG_EXPORT VdpBitmapSurfaceImp {
public:
    // VDP_STATUS_OK; VDP_STATUS_ERROR when the resource cannot be made. Every format is
    // made: R8G8B8A8 as A8B8G8R8, all others as A8R8G8B8.
    VdpStatus Create(VdpDeviceImp *device, VdpRGBAFormat format, uint32_t width, uint32_t height,
                     VdpBool frequentlyAccessed);
    VdpStatus Destroy();
    VdpStatus GetParameters(VdpRGBAFormat *format, uint32_t *width, uint32_t *height,
                            VdpBool *frequentlyAccessed);
    // Writes the first plane into the rectangle (null: the whole bitmap; its edges are cut
    // to the bitmap): 32-bit pixels as they are, A8 bytes as white
    // with that alpha; a bitmap of another format is left as it is. VDP_STATUS_ERROR when
    // the lock fails.
    VdpStatus PutBitsNative(const void *const *data, const uint32_t *pitches,
                            const VdpRect *destination);

    VdpDeviceImp *m_device;
    void *m_resource;
    uint32_t m_width;
    uint32_t m_height;
    uint32_t m_rgbaFormat;
    uint8_t m_bFrequentlyAccessed;
};
