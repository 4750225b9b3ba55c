#include "vdpau/VdpVideoSurfaceImp.h"

#include <algorithm>
#include <cstdio>

#include "device/ChipDevice.h"
#include "device/d3d9drv.h"
#include "device/d3dddi.h"
#include "vdpau/VdpDeviceImp.h"
#include "vdpau/surface_pixels.h"
#include "vdpau/vdpau_imp.h"
#include "vdpau/ycbcr_pictures.h"

namespace {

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

    // An NV12 upload's chroma plane lies behind its luma rows, as the chip device lays
    // NV12 out.
    WritePicture(format, {picture.row(0), picture.row(m_height), picture.pitch()}, m_width,
                 m_height, planes, pitches);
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
    ReadYuy2Picture(format, {picture.row(0), nullptr, picture.pitch()}, m_width, m_height,
                    planes, pitches);
    return VDP_STATUS_OK;
}

VdpStatus VdpVideoSurfaceImp::readDecoded(VdpYCbCrFormat format, void *const *planes,
                                          const uint32_t *pitches)
{
    LockedPicture picture(m_device->chipDevice(), m_resource, static_cast<uint32_t>(m_subIndex),
                          D3DDDI_LOCK_READONLY);
    if (!picture.ok())
        return VDP_STATUS_ERROR;
    // Chroma follows the slot's luma, and only the rows and columns the slot has are read.
    ReadNv12Picture(format, {picture.row(0), picture.row(SlotHeight()), picture.pitch()},
                    std::min(m_width, SlotWidth()), std::min(m_height, SlotHeight()), planes, pitches);
    return VDP_STATUS_OK;
}

uint32_t VdpVideoSurfaceImp::SlotWidth() const
{
    return (m_device->m_rtWidth + 15) & ~15u;
}

uint32_t VdpVideoSurfaceImp::SlotHeight() const
{
    return (m_device->m_rtHeight + 15) & ~15u;
}
