/*
 * Backs an output surface with one B8G8R8A8 chip-device resource and moves pixels in and out of it
 * by two routes. Uploads and read-backs lock the resource and copy with the CPU, while fills and
 * blends are handed to the chip device. Uploads and blends cut their rectangles to the picture
 * first; a read-back refuses one that does not fit. Blends end in recordDamage, which, like the
 * clear and read-back flags, leaves notes on the object for the video mixer. Create has to succeed
 * before pixels can move, as the other operations use the device and resource it stores.
 */
#include "vdpau/VdpOutputSurfaceImp.h"

#include <cstring>

#include "device/ChipDevice.h"
#include "device/d3d9drv.h"
#include "device/d3dddi.h"
#include "vdpau/VdpBitmapSurfaceImp.h"
#include "vdpau/VdpDeviceImp.h"
#include "vdpau/sse2_copy.h"
#include "vdpau/surface_pixels.h"
#include "vdpau/vdpau_imp.h"

namespace {

// Resource flag word of an output surface: a video-process render target.
constexpr uint32_t kOutputResourceFlags = 0x00800000;

bool sameRect(const VdpRect &a, const VdpRect &b)
{
    return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
}

// One indexed pixel: the colour-table entry with the pixel's alpha ORed into its top byte.
struct IndexedPixel {
    VdpIndexedFormat format;
    const uint8_t *table;  // 32-bit entries, at whatever alignment the application gave

    uint32_t entry(uint32_t index) const { return NativePixel(table, index); }

    // Bytes of source per pixel.
    uint32_t size() const
    {
        return format == VDP_INDEXED_FORMAT_A8I8 || format == VDP_INDEXED_FORMAT_I8A8 ? 2 : 1;
    }
    // Handed to WritePixels as the pixel reader. PutBitsIndexed asks the device whether it
    // supports the format before building this object, so the default case stands for I8A8.
    uint32_t operator()(const uint8_t *row, uint32_t x) const
    {
        const uint8_t *p = row + size_t{size()} * x;
        switch (format) {
        case VDP_INDEXED_FORMAT_A4I4:
            // Byte 0xA3 holds index 10 in its high half and alpha 3 in its low half. The alpha is
            // widened to 0x30, giving 0x30000000 | entry(10). The OR keeps the pixel's alpha exact
            // if the table entry has a zero top byte.
            return uint32_t{(p[0] & 0x0Fu) << 4} << 24 | entry(p[0] >> 4);
        case VDP_INDEXED_FORMAT_I4A4:
            // The halves are swapped here: byte 0xA3 gives alpha 0xA0 and index 3. The mask leaves
            // the alpha in the upper half of its byte, so it needs no extra shift by 4.
            return uint32_t{p[0] & 0xF0u} << 24 | entry(p[0] & 0x0F);
        case VDP_INDEXED_FORMAT_A8I8:
            return uint32_t{p[0]} << 24 | entry(p[1]);
        default:  // I8A8
            return uint32_t{p[1]} << 24 | entry(p[0]);
        }
    }
};

// The blend state's destination-alpha factor as the 32-bit value the client stored: a C
// client may store any, and read as the enumeration one outside its values is undefined.
uint32_t destinationAlphaFactor(const VdpOutputSurfaceRenderBlendState &blend)
{
    uint32_t factor;
    std::memcpy(&factor, &blend.blend_factor_destination_alpha, sizeof factor);
    return factor;
}

}  // namespace

ChipDevice *VdpOutputSurfaceImp::chip() const
{
    return m_device->chipDevice();
}

// Members are written after the resource exists, so a failed call leaves the object as it was. The
// last video and indexed rectangles, the overlay flag and the display time are not set here and
// rely on the zero-filled allocation.
VdpStatus VdpOutputSurfaceImp::Create(VdpDeviceImp *device, VdpRGBAFormat format, uint32_t width,
                                      uint32_t height)
{
    if (format != VDP_RGBA_FORMAT_B8G8R8A8)
        return VDP_STATUS_INVALID_RGBA_FORMAT;
    void *resource = nullptr;
    if (CreatePictureResource(device->chipDevice(), D3DDDIFMT_A8R8G8B8, D3DDDIPOOL_LOCALVIDMEM,
                              kOutputResourceFlags, width, height, &resource) != VDP_STATUS_OK)
        return VDP_STATUS_ERROR;
    m_device = device;
    m_resource = resource;
    m_width = width;
    m_height = height;
    m_rgbaFormat = VDP_RGBA_FORMAT_B8G8R8A8;
    // No pixels are written at creation, so the mixer is asked to clear the whole surface.
    m_bNeedClear = 1;
    // Empty rectangles mark the ring's unused entries.
    std::memset(m_damageRects, 0, sizeof m_damageRects);
    m_damageIndex = 0;
    m_bReadBack = 0;
    m_bMixed = 0;
    return VDP_STATUS_OK;
}

VdpStatus VdpOutputSurfaceImp::Destroy()
{
    // A failed replacement by the mixer leaves the surface without a resource.
    if (m_resource)
        chip()->DestroyResource(m_resource);
    // With the pointer cleared, a second call finds nothing to release.
    m_resource = nullptr;
    return VDP_STATUS_OK;
}

VdpStatus VdpOutputSurfaceImp::GetParameters(VdpRGBAFormat *format, uint32_t *width,
                                             uint32_t *height)
{
    *format = m_rgbaFormat;
    *width = m_width;
    *height = m_height;
    return VDP_STATUS_OK;
}

// The rectangle is passed on uncut, so callers must keep it inside the surface. PutBitsIndexed
// does so by filling a rectangle it had clipped earlier.
void VdpOutputSurfaceImp::Fill(const VdpRect &rect, uint32_t color)
{
    const D3DDDIARG_COLORFILL fill{m_resource, 0, DdiRect(rect), color, 0};
    chip()->ColorFill(&fill);
}

VdpStatus VdpOutputSurfaceImp::PutBitsNative(const void *const *data, const uint32_t *pitches,
                                             const VdpRect *destination)
{
    const VdpRect rect = ClipToPicture(destination, m_width, m_height);
    LockedPicture picture(chip(), m_resource, 0, 0);
    if (!picture.ok())
        return VDP_STATUS_ERROR;
    // A packed format has a single plane, so entry 0 of both arrays is used.
    WritePixels(picture, rect, data[0], pitches[0], NativePixel);
    return VDP_STATUS_OK;
}

VdpStatus VdpOutputSurfaceImp::PutBitsIndexed(VdpIndexedFormat format, const void *const *data,
                                              const uint32_t *pitches, const VdpRect *destination,
                                              VdpColorTableFormat tableFormat,
                                              const void *colorTable)
{
    const VdpRect rect = ClipToPicture(destination, m_width, m_height);
    // A subtitle drawn somewhere else erases the one before it.
    if (!sameRect(rect, m_lastIndexedRect)) {
        // The fill must come before the new pixels are written: the two rectangles may overlap,
        // and a later fill would wipe part of the new picture. Before the first upload the
        // remembered rectangle is empty.
        Fill(m_lastIndexedRect, 0);
        m_lastIndexedRect = rect;
    }
    VdpBool supported = VDP_FALSE;
    // The surface format can be a constant because Create accepts no other.
    m_device->QueryOutputSurfacePutBitsIndexedCapabilities(VDP_RGBA_FORMAT_B8G8R8A8, format,
                                                           tableFormat, &supported);
    if (!supported)
        return VDP_STATUS_ERROR;
    LockedPicture picture(chip(), m_resource, 0, 0);
    if (!picture.ok())
        return VDP_STATUS_ERROR;
    WritePixels(picture, rect, data[0], pitches[0],
                IndexedPixel{format, static_cast<const uint8_t *>(colorTable)});
    return VDP_STATUS_OK;
}

VdpStatus VdpOutputSurfaceImp::PutBitsYCbCr(VdpYCbCrFormat, const void *const *, const uint32_t *,
                                            const VdpRect *, const VdpCSCMatrix *)
{
    return VDP_STATUS_INVALID_Y_CB_CR_FORMAT;
}

VdpStatus VdpOutputSurfaceImp::GetBitsNative(const VdpRect *source, void *const *data,
                                             const uint32_t *pitches)
{
    // Unlike the uploads, a read-back does not clip. An empty rectangle inside the surface passes
    // the check and copies nothing.
    const VdpRect rect = source ? *source : VdpRect{0, 0, m_width, m_height};
    // An inside-out rectangle would give a row count near 2^32.
    if (rect.x1 > m_width || rect.y1 > m_height || rect.x0 > rect.x1 || rect.y0 > rect.y1) {
        vdp_error_message("illegal rect!\n");
        return VDP_STATUS_ERROR;
    }
    LockedPicture picture(chip(), m_resource, 0, D3DDDI_LOCK_READONLY);
    if (!picture.ok())
        return VDP_STATUS_ERROR;
    // Pixels take 4 bytes, so x0 = 16 starts 64 bytes into the row.
    const uint8_t *start = picture.row(rect.y0) + size_t{4} * rect.x0;
    const size_t rowBytes = size_t{4} * (rect.x1 - rect.x0);
    const uint32_t rows = rect.y1 - rect.y0;
    const uint32_t pitch = pitches[0];
    auto *out = static_cast<uint8_t *>(data[0]);
    // Both pitches must equal the row's bytes, or a single copy would run over padding or
    // neighbouring pixels. With a pitch of 7680 on both sides, a rectangle 1920 pixels wide
    // qualifies and one of 1280 is copied row by row.
    if (pitch == rowBytes && pitch == picture.pitch()) {
        // Rows follow each other on both sides: one copy.
        const size_t bytes = size_t{pitch} * rows;
        // ORing the addresses tests both at once: the low four bits are zero only if both are
        // multiples of 16. Addresses ending in 0x00 and 0x08 give 8 and take the plain copy.
        if (((reinterpret_cast<uintptr_t>(out) | reinterpret_cast<uintptr_t>(start)) & 15) == 0)
            PRIMemCpy_SSE2(out, start, bytes);
        else
            std::memcpy(out, start, bytes);
    } else {
        for (uint32_t y = 0; y < rows; ++y)
            std::memcpy(out + size_t{pitch} * y, start + size_t{picture.pitch()} * y, rowBytes);
    }
    // Set after a completed copy, so a refused rectangle or a failed lock does not make the mixer
    // replace the resource.
    m_bReadBack = 1;
    return VDP_STATUS_OK;
}

void VdpOutputSurfaceImp::recordDamage(const VdpRect &rect)
{
    // A blend already recorded only moves the write position on.
    bool known = false;
    // The search runs up to and including the slot about to be written, and the modulo below keeps
    // that index within the array. From an empty ring, rectangles A, A, B put A in slot 0, leave
    // slot 1 empty and put B in slot 2.
    for (uint32_t i = 0; i <= m_damageIndex && !known; ++i)
        known = sameRect(m_damageRects[i], rect);
    if (!known)
        m_damageRects[m_damageIndex] = rect;
    m_bOverlayDrawn = 1;
    m_damageIndex = (m_damageIndex + 1) % VDP_OUTPUT_DAMAGE_RECTS;
}

void VdpOutputSurfaceImp::blend(void *sourceResource, const VdpRect &source,
                                const VdpRect &destination, bool alpha)
{
    // Zero-initialised, so fields not named below reach the engine as 0.
    __KQG_VIDEO_BLT_ARG blt{};
    blt.hSrcResource = sourceResource;
    blt.srcRect = DdiRect(source);
    blt.hDstResource = m_resource;
    blt.dstRect = DdiRect(destination);
    blt.forceCsc = alpha ? 1 : 0;
    chip()->AlphaBlt(&blt);
    recordDamage(destination);
}

VdpStatus VdpOutputSurfaceImp::RenderBitmapSurface(const VdpRect *destination,
                                                   VdpBitmapSurfaceImp *bitmap,
                                                   const VdpRect *source, const VdpColor *,
                                                   const VdpOutputSurfaceRenderBlendState *,
                                                   uint32_t)
{
    // Cut to the bitmap: the engine must not read beyond its resource.
    blend(bitmap->m_resource, ClipToPicture(source, bitmap->m_width, bitmap->m_height),
          ClipToPicture(destination, m_width, m_height), false);
    return VDP_STATUS_OK;
}

VdpStatus VdpOutputSurfaceImp::RenderOutputSurface(const VdpRect *destination,
                                                   VdpOutputSurfaceImp *surface,
                                                   const VdpRect *source, const VdpColor *,
                                                   const VdpOutputSurfaceRenderBlendState *blend,
                                                   uint32_t)
{
    // A null blend state counts as no alpha. The flag is passed on to the engine in forceCsc.
    const bool alpha =
        blend && destinationAlphaFactor(*blend) == VDP_OUTPUT_SURFACE_RENDER_BLEND_FACTOR_ONE;
    // The parameter named blend hides the method, hence the explicit this.
    this->blend(surface->m_resource, ClipToPicture(source, surface->m_width, surface->m_height),
                ClipToPicture(destination, m_width, m_height), alpha);
    return VDP_STATUS_OK;
}
