/*
 * Backs a bitmap handle with one 32-bit picture on the chip device. Create records the device,
 * format, size and resource, and the other methods work from those fields, so it must succeed
 * before they are called. An upload cuts the rectangle to the picture, locks the resource and
 * picks the pixel conversion by the recorded format.
 */
#include "vdpau/VdpBitmapSurfaceImp.h"

#include <cstring>

#include "device/ChipDevice.h"
#include "device/d3d9drv.h"
#include "device/d3dddi.h"
#include "vdpau/VdpDeviceImp.h"
#include "vdpau/surface_pixels.h"

namespace {

// Resource flag word of a bitmap: CPU-optimised.
constexpr uint32_t kBitmapResourceFlags = 0x01000000;

}  // namespace

VdpStatus VdpBitmapSurfaceImp::Create(VdpDeviceImp *device, VdpRGBAFormat format, uint32_t width,
                                      uint32_t height, VdpBool frequentlyAccessed)
{
    // The resource takes on the channel order of the format, which lets PutBitsNative use the same
    // NativePixel for both 32-bit layouts.
    const _D3DDDIFORMAT ddiFormat =
        format == VDP_RGBA_FORMAT_R8G8B8A8 ? D3DDDIFMT_A8B8G8R8 : D3DDDIFMT_A8R8G8B8;
    void *resource = nullptr;
    if (CreatePictureResource(device->chipDevice(), ddiFormat, D3DDDIPOOL_NONLOCALVIDMEM,
                              kBitmapResourceFlags, width, height, &resource) != VDP_STATUS_OK)
        return VDP_STATUS_ERROR;
    // The fields are set once the resource exists, so a failed Create leaves the object as it was.
    m_device = device;
    m_rgbaFormat = format;
    m_bFrequentlyAccessed = frequentlyAccessed == VDP_TRUE;
    m_width = width;
    m_height = height;
    m_resource = resource;
    // Transparent black until the application draws.
    const D3DDDIARG_COLORFILL fill{resource, 0,
                                   RECT{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)},
                                   0, 0};
    device->chipDevice()->ColorFill(&fill);
    return VDP_STATUS_OK;
}

VdpStatus VdpBitmapSurfaceImp::Destroy()
{
    // The resource is released through the device recorded at creation, so that device must still
    // exist.
    m_device->chipDevice()->DestroyResource(m_resource);
    m_resource = nullptr;
    return VDP_STATUS_OK;
}

VdpStatus VdpBitmapSurfaceImp::GetParameters(VdpRGBAFormat *format, uint32_t *width,
                                             uint32_t *height, VdpBool *frequentlyAccessed)
{
    *format = m_rgbaFormat;
    *width = m_width;
    *height = m_height;
    *frequentlyAccessed = m_bFrequentlyAccessed;
    return VDP_STATUS_OK;
}

VdpStatus VdpBitmapSurfaceImp::PutBitsNative(const void *const *data, const uint32_t *pitches,
                                             const VdpRect *destination)
{
    // The clipped rectangle, not the caller's, bounds the write to the picture.
    const VdpRect rect = ClipToPicture(destination, m_width, m_height);
    LockedPicture picture(m_device->chipDevice(), m_resource, 0, 0);
    if (!picture.ok())
        return VDP_STATUS_ERROR;
    switch (m_rgbaFormat) {
    case VDP_RGBA_FORMAT_B8G8R8A8:
    case VDP_RGBA_FORMAT_R8G8B8A8:
        WritePixels(picture, rect, data[0], pitches[0], NativePixel);
        break;
    case VDP_RGBA_FORMAT_A8:
        // The byte becomes the alpha above full white: 0x80 gives 0x80FFFFFF.
        WritePixels(picture, rect, data[0], pitches[0], [](const uint8_t *row, uint32_t x) {
            return uint32_t{row[x]} << 24 | 0xFFFFFF;
        });
        break;
    // Nothing is written for another format, yet the call still reports VDP_STATUS_OK.
    default:
        break;
    }
    return VDP_STATUS_OK;
}
