/*
 * Carries out the part of decoding that does not depend on the codec: it creates the engine's
 * decoder, binds target surfaces to slots of a render-target array and submits the prepared
 * buffers. The array, its slot flags and its owners live in the device and are shared by the
 * device's decoders, while a generation number ties a surface's slot to the array it came from.
 * After a successful Create, Render obtains an array of the right size, claims a slot, begins a
 * frame, has PrepareBuffers fill the buffers, executes them and ends the frame. SlotOf reports a
 * reference from another device back to Render through m_bForeignReference.
 */
#include "vdpau/VdpDecoderImp.h"

#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <cstring>

#include "device/ChipDevice.h"
#include "device/d3d9drv.h"
#include "vdpau/VdpDeviceImp.h"
#include "vdpau/VdpVideoSurfaceImp.h"
#include "vdpau/vdp_object_map.h"
#include "vdpau/vdpau_imp.h"

namespace {

// Slots of an array made while the host gives a frame rate, past the references and the
// codec's pictures in flight.
constexpr uint32_t kSpareSlots = 3;

}  // namespace

VdpStatus VdpDecoderImp::Create(VdpDeviceImp *device, uint32_t profile, uint32_t width,
                                uint32_t height, uint32_t maxReferences)
{
    m_pDevice = device;
    m_profile = profile;
    m_width = width;
    m_height = height;
    m_maxReferences = maxReferences;
    m_pictureCount = 0;

    const KQG_GUID *guid = GetGUID(profile);
    // The count is compared as it is: plus the picture's own slot it would wrap at 2^32 - 1.
    if (!guid || maxReferences >= static_cast<uint32_t>(VDP_RENDER_TARGET_SLOTS))
        return VDP_STATUS_ERROR;
    device->m_pDecoderGUID = guid;

    // Zero-filled: a codec may hand on bytes past those it wrote (MVC rounds its size up).
    m_pBitstream = static_cast<uint8_t *>(std::calloc(1, VDP_BITSTREAM_BUFFER_SIZE));
    if (!m_pBitstream)
        return VDP_STATUS_ERROR;

    static const uint8_t zeroConfiguration[128] = {};
    D3DDDIARG_CREATEDECODEDEVICE create{};
    create.pGuid = guid;
    create.VideoDesc.SampleWidth = width;
    create.VideoDesc.SampleHeight = height;
    create.pConfig = zeroConfiguration;
    if (device->chipDevice()->CreateDecodeDevice(&create) < 0) {
        vdp_error_message("Create VdpDecoder failed!\n");
        // The buffer was allocated before the engine was asked, so it is released here; clearing
        // the pointer keeps a later free from releasing it twice.
        std::free(m_pBitstream);
        m_pBitstream = nullptr;
        return VDP_STATUS_ERROR;
    }
    m_hDecode = create.hDecode;
    // Another Create on the same device overwrites this, so the value belongs to the decoder
    // created last.
    device->m_delayedNum = GetDelayedNum();

    // The slots no surface holds a picture in are free again. Pictures other decoders of
    // the device made stay their surfaces' (those of another thread, say): only an array
    // without any is dropped, so that the next picture builds one for this decoder.
    const std::bitset<VDP_RENDER_TARGET_SLOTS> held = SurfaceSlots(device);
    for (int slot = 0; slot < VDP_RENDER_TARGET_SLOTS; ++slot) {
        if (held[slot])
            continue;
        device->m_rtInUse[slot] = 0;
        device->m_rtOwner[slot] = nullptr;
    }
    // Both conditions are needed: a slot can have a hold count although no surface claims it any
    // more, and destroying the array would take that picture away. An array that is kept may have
    // another size, which Render checks.
    if (std::all_of(device->m_rtHoldCount, device->m_rtHoldCount + VDP_RENDER_TARGET_SLOTS,
                    [](uint32_t hold) { return hold == 0; }) &&
        held.none())
        dropRenderTargets();
    return VDP_STATUS_OK;
}

// The set is worked out from the surface map at each call, so a surface that has left the map no
// longer holds its slot. HasCurrentSlot is asked before the index is used, because claimSlot
// stores -1 in a surface without a slot and bitset::set would throw on that.
std::bitset<VDP_RENDER_TARGET_SLOTS> VdpDecoderImp::SurfaceSlots(const VdpDeviceImp *device)
{
    std::bitset<VDP_RENDER_TARGET_SLOTS> held;
    if (!video_surface_map)
        return held;
    for (const auto &[handle, object] : video_surface_map->objects) {
        const auto *surface = static_cast<const VdpVideoSurfaceImp *>(object);
        if (surface->m_device == device && surface->HasCurrentSlot())
            held.set(static_cast<size_t>(surface->m_subIndex));
    }
    return held;
}

// Without an array this does nothing, and the generation stays as it is. After a drop the device's
// count and size keep their old values until createRenderTargets sets them; the null pointer is
// what tells Render to build a new array.
void VdpDecoderImp::dropRenderTargets()
{
    if (!m_pDevice->m_renderTargets)
        return;
    m_pDevice->chipDevice()->DestroyResource(m_pDevice->m_renderTargets);
    m_pDevice->m_renderTargets = nullptr;
    // The surfaces' slots of the array are gone with it, also when no array can be made
    // in its place.
    ++m_pDevice->m_rtGeneration;
}

VdpStatus VdpDecoderImp::createRenderTargets()
{
    VdpDeviceImp &device = *m_pDevice;
    // With m_fpsDefaulted set the array gets the full number of slots. Otherwise it is sized by
    // need: a delay of 4 pictures and 16 references ask for 4 + 16 + 3 = 23, cut to
    // VDP_RENDER_TARGET_SLOTS if that is lower.
    uint32_t count = VDP_RENDER_TARGET_SLOTS;
    if (!device.m_fpsDefaulted)
        count = std::min<uint64_t>(uint64_t{GetDelayedNum()} + m_maxReferences + kSpareSlots,
                                   VDP_RENDER_TARGET_SLOTS);

    D3DDDI_SURFACEINFO surface{};
    // Rounds up to whole 16-pixel macroblocks: 1080 lines become 1088, while 1920 stays as it is.
    surface.Width = (m_width + 15) & ~15u;
    surface.Height = (m_height + 15) & ~15u;
    D3DDDIARG_CREATERESOURCE description{};
    description.Format = static_cast<_D3DDDIFORMAT>(D3DFourCC("NV12"));
    description.Pool = static_cast<_D3DDDI_POOL>(3);
    description.pSurfList = &surface;
    description.SurfCount = count;
    description.Flags.Video = 1;
    description.Flags.DecodeRenderTarget = 1;
    _D3D9DRV_CREATERESOURCE create{&description, D3D9DRV_CREATE_TILED};
    if (device.chipDevice()->CreateResource(&create) != 0 || !description.hResource)
        return VDP_STATUS_ERROR;

    // The device is changed only after the resource was made, so a failure leaves its array fields
    // untouched.
    device.m_renderTargets = description.hResource;
    device.m_rtCount = static_cast<int32_t>(count);
    // The size is stored unrounded because Render compares it with the decoder's own size; a
    // stored 1088 would never match 1080 and the array would be rebuilt for each picture.
    device.m_rtWidth = m_width;
    device.m_rtHeight = m_height;
    // claimSlot copies this number into the surface, so a surface bound under an earlier number no
    // longer matches.
    ++device.m_rtGeneration;
    for (uint32_t slot = 0; slot < count; ++slot) {
        device.m_rtInUse[slot] = 0;
        device.m_rtHoldCount[slot] = 0;
    }
    return VDP_STATUS_OK;
}

// Gives the target a slot to decode into: its present one when nothing holds the picture there,
// else the lowest free one. Decoding into a held slot would overwrite a picture still being shown.
VdpStatus VdpDecoderImp::claimSlot(VdpVideoSurfaceImp *target)
{
    VdpDeviceImp &device = *m_pDevice;
    const int32_t kept = target->m_subIndex;
    // HasCurrentSlot has to be tested first, since the kept index can be -1 and must not reach the
    // hold counts then.
    if (target->HasCurrentSlot() && device.m_rtHoldCount[kept] == 0) {
        device.m_rtInUse[kept] = 1;
        device.m_rtOwner[kept] = this;
        return VDP_STATUS_OK;
    }
    // A mixer still shows the old picture: its slot goes back once the mixer lets it go.
    // A slot of an array since replaced is not the surface's to give back.
    if (target->HasCurrentSlot())
        device.m_rtInUse[kept] &= ~1u;
    // Cleared before the search, so that a surface for which no slot is found does not go on
    // naming the one it gave up.
    target->m_subIndex = -1;

    for (int slot = 0; slot < device.m_rtCount; ++slot) {
        if (!device.SlotFree(slot))
            continue;
        target->m_subIndex = slot;
        // The index means something only together with the generation of its array, so both are
        // set at once.
        target->m_rtGeneration = device.m_rtGeneration;
        device.m_rtInUse[slot] = 1;
        // Destroy finds the slots of this decoder by this pointer.
        device.m_rtOwner[slot] = this;
        return VDP_STATUS_OK;
    }
    vdp_error_message("Not enough video surfaces\n");
    return VDP_STATUS_ERROR;
}

VdpStatus VdpDecoderImp::Render(VdpVideoSurfaceImp *target, const void *pictureInfo,
                                uint32_t bitstreamBufferCount,
                                const VdpBitstreamBuffer *bitstreamBuffers)
{
    VdpDeviceImp &device = *m_pDevice;
    ChipDevice *chip = device.chipDevice();
    // The array is shared, so another decoder of the device may have built it for a different
    // picture size.
    if (device.m_renderTargets && (device.m_rtWidth != m_width || device.m_rtHeight != m_height))
        dropRenderTargets();
    if (!device.m_renderTargets && createRenderTargets() != VDP_STATUS_OK)
        return VDP_STATUS_ERROR;
    // The surface refers to the whole shared array; the slot index from claimSlot says which
    // picture in it is its own.
    target->m_resource = device.m_renderTargets;
    if (claimSlot(target) != VDP_STATUS_OK)
        return VDP_STATUS_ERROR;

    const D3DDDIARG_SETDECODERENDERTARGET renderTarget{
        m_hDecode, static_cast<D3D9DRV_RESOURCE *>(device.m_renderTargets),
        static_cast<uint32_t>(target->m_subIndex)};
    if (chip->SetDecodeRenderTarget(&renderTarget) != 0)
        return VDP_STATUS_ERROR;
    D3DDDIARG_DECODEBEGINFRAME begin{m_hDecode, nullptr, 0};
    if (chip->DecodeBeginFrame(&begin) != 0)
        return VDP_STATUS_ERROR;
    // SlotOf sets this flag but does not clear it, so without the reset one foreign reference
    // would make the following pictures fail as well. It is tested ahead of the status from
    // PrepareBuffers, so the device mismatch is what the caller sees.
    m_bForeignReference = 0;
    const VdpStatus prepared =
        PrepareBuffers(target, pictureInfo, bitstreamBufferCount, bitstreamBuffers);
    // Its slot would name a picture of another device's array.
    if (m_bForeignReference)
        return VDP_STATUS_HANDLE_DEVICE_MISMATCH;
    if (prepared != VDP_STATUS_OK)
        return prepared;
    const D3DDDIARG_DECODEEXECUTE execute{m_hDecode, m_numBuffers, m_bufferDesc};
    const bool executed = chip->DecodeExecute(&execute) == 0;

    // Recorded even when the execution failed. The count starts at 0 in Create and is raised
    // before use, so the first picture gets sequence number 1.
    target->m_decoder = this;
    target->m_decodeSeq = ++m_pictureCount;
    // The frame is closed whatever the engine made of it.
    D3DDDIARG_DECODEENDFRAME end{m_hDecode, nullptr};
    if (chip->DecodeEndFrame(&end) != 0 || !executed)
        return VDP_STATUS_ERROR;
    return VDP_STATUS_OK;
}

VdpStatus VdpDecoderImp::Destroy()
{
    std::free(m_pBitstream);
    m_pBitstream = nullptr;
    VdpDeviceImp &device = *m_pDevice;
    // A picture stays its surface's until the surface is decoded again or destroyed: only
    // the slots of surfaces gone already (a browser's, which keep theirs) are given back.
    const std::bitset<VDP_RENDER_TARGET_SLOTS> held = SurfaceSlots(&device);
    // The walk covers all slots and not just m_rtCount, because an owner set under an earlier,
    // larger array can still stand past the present count.
    for (int slot = 0; slot < VDP_RENDER_TARGET_SLOTS; ++slot) {
        if (device.m_rtOwner[slot] != this)
            continue;
        if (!held[slot])
            device.m_rtInUse[slot] = 0;
        // Cleared for held slots too, so that the owner table keeps no pointer to a decoder that
        // is going away.
        device.m_rtOwner[slot] = nullptr;
    }
    return device.chipDevice()->DestroyDecodeDevice(m_hDecode) != 0 ? VDP_STATUS_ERROR
                                                                       : VDP_STATUS_OK;
}

VdpStatus VdpDecoderImp::GetParameters(uint32_t *profile, uint32_t *width, uint32_t *height)
{
    *profile = m_profile;
    *width = m_width;
    *height = m_height;
    return VDP_STATUS_OK;
}

// Gives VDP_NO_PICTURE_INDEX in three cases: the handle has no surface object, the surface has no
// slot in the present array, or it belongs to another device. Only the last one raises the flag
// that makes Render refuse the picture.
uint16_t VdpDecoderImp::SlotOf(VdpVideoSurface surface)
{
    const VdpVideoSurfaceImp *imp = vdp_get_video_surface_imp(surface);
    if (imp && imp->m_device != m_pDevice)
        m_bForeignReference = 1;
    if (!imp || imp->m_device != m_pDevice || !imp->HasCurrentSlot())
        return VDP_NO_PICTURE_INDEX;
    return static_cast<uint16_t>(imp->m_subIndex);
}

// Only the pointer is stored, not the bytes, so the data must stay in place until Render has
// executed the buffers.
DXVADDI_DECODEBUFFERDESC VdpDecoderImp::HostBuffer(uint32_t type, const void *data, uint32_t size)
{
    DXVADDI_DECODEBUFFERDESC entry{};
    entry.hBuffer = const_cast<void *>(data);
    entry.CompressedBufferType = type;
    entry.BufferIndex = 1;
    entry.DataSize = size;
    return entry;
}

void VdpDecoderImp::StartPictureParameters(DXVA_PictureParameters *p, int32_t slot,
                                           VdpVideoSurface forward, VdpVideoSurface backward)
{
    // Fields not set below stay 0, so codec-specific values have to be written after this call,
    // not before it.
    std::memset(p, 0, sizeof *p);
    p->wDecodedPictureIndex = static_cast<uint16_t>(slot);
    p->wDeblockedPictureIndex = static_cast<uint16_t>(slot);
    p->wForwardRefPictureIndex = SlotOf(forward);
    p->wBackwardRefPictureIndex = SlotOf(backward);
    // These fields hold the size minus one: 16 by 16 macroblocks, 8 by 8 blocks and 8 bits per
    // sample. Chroma format 1 is 4:2:0, which matches the NV12 array.
    p->bMacroblockWidthMinus1 = 15;
    p->bMacroblockHeightMinus1 = 15;
    p->bBlockWidthMinus1 = 7;
    p->bBlockHeightMinus1 = 7;
    p->bBPPminus1 = 7;
    p->bChromaFormat = 1;
}

VdpStatus VdpDecoderImp::BitstreamBytes(uint32_t count, const VdpBitstreamBuffer *buffers,
                                        uint64_t *total)
{
    *total = 0;
    // A null pointer is accepted as long as its size is 0. The sum is 64 bits wide, so several
    // large 32-bit sizes do not wrap before CopyBitstream compares them with the buffer size.
    for (uint32_t i = 0; i < count; ++i) {
        if (buffers[i].bitstream_bytes && !buffers[i].bitstream)
            return VDP_STATUS_INVALID_POINTER;
        *total += buffers[i].bitstream_bytes;
    }
    return VDP_STATUS_OK;
}

// Lays the prefix and then the buffers end to end in m_pBitstream and pads with zeros to a
// multiple of the alignment, which must not be 0. A prefix of 20 bytes and 100 bytes of data at
// alignment 128 give 120 in copied and 128 in m_bitstreamSize.
VdpStatus VdpDecoderImp::CopyBitstream(uint32_t count, const VdpBitstreamBuffer *buffers,
                                       uint32_t alignment, size_t *copied,
                                       std::span<const uint8_t> prefix)
{
    uint64_t total = 0;
    const VdpStatus readable = BitstreamBytes(count, buffers, &total);
    if (readable != VDP_STATUS_OK)
        return readable;
    total += prefix.size();
    const uint64_t padded = (total + alignment - 1) / alignment * alignment;
    // The padded size is checked before the first byte is copied, so a picture that is too large
    // leaves the buffer as it was.
    if (padded > VDP_BITSTREAM_BUFFER_SIZE)
        return VDP_STATUS_ERROR;
    std::copy(prefix.begin(), prefix.end(), m_pBitstream);
    size_t at = prefix.size();
    for (uint32_t i = 0; i < count; ++i) {
        if (buffers[i].bitstream_bytes)
            std::memcpy(m_pBitstream + at, buffers[i].bitstream, buffers[i].bitstream_bytes);
        at += buffers[i].bitstream_bytes;
    }
    // The buffer is reused from picture to picture, so the padding has to be cleared or it would
    // carry bytes of an earlier one.
    std::memset(m_pBitstream + at, 0, padded - at);
    m_bitstreamSize = padded;
    *copied = at;
    return VDP_STATUS_OK;
}
