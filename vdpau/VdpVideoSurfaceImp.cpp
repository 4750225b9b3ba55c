#include "vdpau/VdpVideoSurfaceImp.h"

#include <cstdio>
#include <cstring>

#include "device/ChipDevice.h"
#include "device/d3d9drv.h"
#include "device/d3dddi.h"
#include "vdpau/VdpDeviceImp.h"
#include "vdpau/surface_pixels.h"
#include "vdpau/vdpau_imp.h"

namespace {

const uint8_t *rowOf(const void *plane, uint32_t pitch, uint32_t y)
{
    return static_cast<const uint8_t *>(plane) + size_t{pitch} * y;
}

uint8_t *rowOf(void *plane, uint32_t pitch, uint32_t y)
{
    return static_cast<uint8_t *>(plane) + size_t{pitch} * y;
}

bool knownFormat(VdpYCbCrFormat format)
{
    return format == VDP_YCBCR_FORMAT_NV12 || format == VDP_YCBCR_FORMAT_YV12 ||
           format == VDP_YCBCR_FORMAT_YUYV;
}

}  // namespace

VdpStatus VdpVideoSurfaceImp::Create(VdpDeviceImp *device, VdpChromaType chromaType,
                                     uint32_t width, uint32_t height)
{
    if (chromaType > VDP_CHROMA_TYPE_422)
        return VDP_STATUS_ERROR;
    m_device = device;
    m_chromaType = chromaType;
    m_width = width;
    m_height = height;
    m_resource = nullptr;
    m_subIndex = -1;
    m_decoder = nullptr;
    m_decodeSeq = 0;
    m_bNV12Upload = 0;
    m_ownResource = nullptr;
    m_rtGeneration = 0;
    m_uploadIndex = -1;
    // Reserves nothing: only refuses a surface that could never get a slot.
    for (int slot = 0; slot < VDP_RENDER_TARGET_SLOTS; ++slot)
        if (device->SlotFree(slot))
            return VDP_STATUS_OK;
    return VDP_STATUS_RESOURCES;
}

bool VdpVideoSurfaceImp::HasCurrentSlot() const
{
    return m_subIndex >= 0 && m_resource && m_rtGeneration == m_device->m_rtGeneration;
}

VdpStatus VdpVideoSurfaceImp::Destroy()
{
    // A slot of an array since replaced is another surface's now. A browser's plug-in host
    // keeps its surfaces' slots marked.
    if (!bFlashPlayer && HasCurrentSlot())
        m_device->m_rtInUse[m_subIndex] = 0;
    if (m_ownResource)
        m_device->chipDevice()->DestroyResource(m_ownResource);
    m_ownResource = nullptr;
    return VDP_STATUS_OK;
}

VdpStatus VdpVideoSurfaceImp::GetParameters(VdpChromaType *chromaType, uint32_t *width,
                                            uint32_t *height)
{
    *chromaType = m_chromaType;
    *width = m_width;
    *height = m_height;
    return VDP_STATUS_OK;
}

VdpStatus VdpVideoSurfaceImp::createOwnResource(bool nv12)
{
    D3DDDI_SURFACEINFO surface{};
    surface.Width = m_width;
    surface.Height = m_height;
    D3DDDIARG_CREATERESOURCE description{};
    description.Format = static_cast<_D3DDDIFORMAT>(nv12 ? D3DFourCC("NV12") : D3DFourCC("YUY2"));
    description.Pool = static_cast<_D3DDDI_POOL>(4);
    description.pSurfList = &surface;
    description.SurfCount = nv12 ? VDP_NV12_UPLOAD_SUBRESOURCES : 1;
    description.Flags.Video = 1;
    description.Flags.CpuOptimized = 1;
    _D3D9DRV_CREATERESOURCE create{&description, 0};
    if (m_device->chipDevice()->CreateResource(&create) != 0 || !description.hResource)
        return VDP_STATUS_ERROR;
    m_ownResource = description.hResource;
    m_bNV12Upload = nv12;
    return VDP_STATUS_OK;
}

VdpStatus VdpVideoSurfaceImp::PutBitsYCbCr(VdpYCbCrFormat format, const void *const *planes,
                                           const uint32_t *pitches)
{
    if (!knownFormat(format))
        return VDP_STATUS_INVALID_Y_CB_CR_FORMAT;
    const bool nv12 = format == VDP_YCBCR_FORMAT_NV12;
    if (!m_ownResource && createOwnResource(nv12) != VDP_STATUS_OK)
        return VDP_STATUS_ERROR;
    // The own resource keeps the kind of the first upload: NV12 pictures, or YUY2 words.
    if (nv12 != static_cast<bool>(m_bNV12Upload))
        return VDP_STATUS_INVALID_Y_CB_CR_FORMAT;
    m_decoder = nullptr;
    // The upload rotation has its own index: the decode slot stays the surface's.
    uint32_t sub = 0;
    if (m_bNV12Upload) {
        m_uploadIndex = (m_uploadIndex + 1) % VDP_NV12_UPLOAD_SUBRESOURCES;
        sub = static_cast<uint32_t>(m_uploadIndex);
    }
    LockedPicture picture(m_device->chipDevice(), m_ownResource, sub, 0);
    if (!picture.ok())
        return VDP_STATUS_ERROR;

    const uint32_t pairs = m_width / 2;
    if (nv12) {
        // Rows at the application's pitches into rows of the surface's, the chroma plane
        // behind the luma rows as the chip device lays NV12 out.
        uint8_t *chroma = picture.row(m_height);
        for (uint32_t y = 0; y < m_height; ++y)
            std::memcpy(picture.row(y), rowOf(planes[0], pitches[0], y), m_width);
        for (uint32_t y = 0; y < m_height / 2; ++y)
            std::memcpy(chroma + size_t{picture.pitch()} * y, rowOf(planes[1], pitches[1], y),
                        m_width);
    } else if (format == VDP_YCBCR_FORMAT_YV12) {
        for (uint32_t y = 0; y < m_height; ++y) {
            const uint8_t *luma = rowOf(planes[0], pitches[0], y);
            const uint8_t *cr = rowOf(planes[1], pitches[1], y / 2);
            const uint8_t *cb = rowOf(planes[2], pitches[2], y / 2);
            uint8_t *out = picture.row(y);
            for (uint32_t x = 0; x < pairs; ++x) {
                out[4 * x] = luma[2 * x];
                out[4 * x + 1] = cb[x];
                out[4 * x + 2] = luma[2 * x + 1];
                out[4 * x + 3] = cr[x];
            }
        }
    } else {
        for (uint32_t y = 0; y < m_height; ++y)
            std::memcpy(picture.row(y), rowOf(planes[0], pitches[0] & ~3u, y), size_t{pairs} * 4);
    }
    return VDP_STATUS_OK;
}

VdpStatus VdpVideoSurfaceImp::GetBitsYCbCr(VdpYCbCrFormat format, void *const *planes,
                                           const uint32_t *pitches)
{
    if (!knownFormat(format))
        return VDP_STATUS_INVALID_Y_CB_CR_FORMAT;
    if (m_ownResource)
        return readUpload(format, planes, pitches);
    if (!m_resource || m_subIndex < 0) {
        std::fprintf(stderr, "the surface is not rendered or put before\n");
        return VDP_STATUS_OK;
    }
    // The array that held the picture is gone with its pixels.
    if (!HasCurrentSlot())
        return VDP_STATUS_ERROR;
    return readDecoded(format, planes, pitches);
}

VdpStatus VdpVideoSurfaceImp::readUpload(VdpYCbCrFormat format, void *const *planes,
                                         const uint32_t *pitches)
{
    // An upload is kept as YUY2 words; an NV12 upload has no read-back.
    if (m_bNV12Upload || format == VDP_YCBCR_FORMAT_NV12)
        return VDP_STATUS_INVALID_Y_CB_CR_FORMAT;
    std::fprintf(stderr, "it's not reasonable app PutBits then get it back, anyway return it "
                         "back, \t\t\t\t\t\t\tbut maybe should consider PutBits/Render order\n");
    LockedPicture picture(m_device->chipDevice(), m_ownResource, 0, D3DDDI_LOCK_READONLY);
    if (!picture.ok())
        return VDP_STATUS_ERROR;
    const uint32_t pairs = m_width / 2;
    for (uint32_t y = 0; y < m_height; ++y) {
        const uint8_t *in = picture.row(y);
        if (format == VDP_YCBCR_FORMAT_YUYV) {
            std::memcpy(rowOf(planes[0], pitches[0] & ~3u, y), in, size_t{pairs} * 4);
            continue;
        }
        uint8_t *luma = rowOf(planes[0], pitches[0], y);
        uint8_t *cr = rowOf(planes[1], pitches[1], y / 2);
        uint8_t *cb = rowOf(planes[2], pitches[2], y / 2);
        for (uint32_t x = 0; x < pairs; ++x) {
            luma[2 * x] = in[4 * x];
            cb[x] = in[4 * x + 1];
            luma[2 * x + 1] = in[4 * x + 2];
            cr[x] = in[4 * x + 3];
        }
    }
    return VDP_STATUS_OK;
}

VdpStatus VdpVideoSurfaceImp::readDecoded(VdpYCbCrFormat format, void *const *planes,
                                          const uint32_t *pitches)
{
    LockedPicture picture(m_device->chipDevice(), m_resource, static_cast<uint32_t>(m_subIndex),
                          D3DDDI_LOCK_READONLY);
    if (!picture.ok())
        return VDP_STATUS_ERROR;
    // The array's pictures are made 16 rows aligned; chroma follows the aligned luma.
    const uint8_t *chroma = picture.row((m_height + 15) & ~15u);
    const auto chromaRow = [&](uint32_t r) { return chroma + size_t{picture.pitch()} * r; };
    const uint32_t pairs = m_width / 2;
    switch (format) {
    case VDP_YCBCR_FORMAT_YV12:
        for (uint32_t y = 0; y < m_height; ++y)
            std::memcpy(rowOf(planes[0], pitches[0], y), picture.row(y), m_width);
        for (uint32_t r = 0; r < m_height / 2; ++r) {
            uint8_t *cr = rowOf(planes[1], pitches[1], r);
            uint8_t *cb = rowOf(planes[2], pitches[2], r);
            for (uint32_t x = 0; x < pairs; ++x) {
                cb[x] = chromaRow(r)[2 * x];
                cr[x] = chromaRow(r)[2 * x + 1];
            }
        }
        break;
    case VDP_YCBCR_FORMAT_YUYV:
        for (uint32_t y = 0; y < m_height; ++y) {
            uint8_t *out = rowOf(planes[0], pitches[0], y);
            const uint8_t *luma = picture.row(y);
            for (uint32_t x = 0; x < m_width; ++x)
                out[2 * x] = luma[x];
            for (uint32_t x = 0; x < pairs; ++x) {
                out[4 * x + 1] = chromaRow(y / 2)[2 * x];
                out[4 * x + 3] = chromaRow(y / 2)[2 * x + 1];
            }
        }
        break;
    default:
        for (uint32_t y = 0; y < m_height; ++y)
            std::memcpy(rowOf(planes[0], pitches[0], y), picture.row(y), m_width);
        for (uint32_t r = 0; r < m_height / 2; ++r)
            std::memcpy(rowOf(planes[1], pitches[1], r), chromaRow(r), m_width);
    }
    return VDP_STATUS_OK;
}
