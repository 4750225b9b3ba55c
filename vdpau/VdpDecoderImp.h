// The VDPAU decoder object: one per VdpDecoder handle, of the codec subclass that the
// profile selects. The base owns the decoder's decode device, the compressed-buffer list
// it hands on for every picture and the work buffer the bitstream is copied into; it also
// runs the device's render-target array, the one NV12 resource whose slots (subresources)
// hold every picture that any decoder of the device decodes. Because every picture lies in
// that one resource, a subclass names the current picture and its references by slot.
//
// Every picture runs set-target, begin, prepare, execute and end on the decode device.
// Allocated zero-filled and built in place by the entry points; all operations run under
// the global mutex.
#pragma once

#include <vdpau/vdpau.h>

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>

#include "device/d3dddi.h"
#include "device/dxva_buffers.h"
#include "platform/export.h"
#include "vdpau/VdpDeviceImp.h"

class VdpVideoSurfaceImp;

// Bytes of the work buffer each picture's bitstream is copied into.
constexpr size_t VDP_BITSTREAM_BUFFER_SIZE = 0x200000;
// Entries of the compressed-buffer list.
constexpr int VDP_DECODE_BUFFERS = 4;
// The slot that names no picture.
constexpr uint16_t VDP_NO_PICTURE_INDEX = 0xffff;

class KQG_EXPORT VdpDecoderImp {
public:
    virtual ~VdpDecoderImp() = default;

    // Fills the subclass's buffers and the compressed-buffer list of one picture from the
    // codec's picture information and the bitstream buffers; VDP_STATUS_OK, or a refusal
    // with nothing handed on.
    virtual VdpStatus PrepareBuffers(VdpVideoSurfaceImp *target, const void *pictureInfo,
                                     uint32_t bitstreamBufferCount,
                                     const VdpBitstreamBuffer *bitstreamBuffers) = 0;
    // Pictures the codec keeps in flight beyond the references.
    virtual uint32_t GetDelayedNum() = 0;
    // The decode mode of the decode device.
    virtual const KQG_GUID *GetGUID(uint32_t profile) = 0;

    // Makes the decode device and the work buffer, frees the slots no surface holds a
    // picture in and drops the device's render-target array when none is left in it, so
    // that the next picture builds one for this decoder. VDP_STATUS_ERROR for more than 31
    // references or when the buffer or decode device cannot be made (nothing is left made
    // then).
    VdpStatus Create(VdpDeviceImp *device, uint32_t profile, uint32_t width, uint32_t height,
                     uint32_t maxReferences);
    // Decodes one picture into the target's slot. VDP_STATUS_ERROR when the array cannot
    // be made, no slot is free or the decode device refuses a step;
    // VDP_STATUS_HANDLE_DEVICE_MISMATCH, with nothing handed on, for a picture that refers
    // to a surface of another device.
    VdpStatus Render(VdpVideoSurfaceImp *target, const void *pictureInfo,
                     uint32_t bitstreamBufferCount, const VdpBitstreamBuffer *bitstreamBuffers);
    // Releases the work buffer, the slots this decoder claimed for surfaces gone since and
    // the decode device; the pictures of live surfaces and the array stay with the device.
    // VDP_STATUS_ERROR when the decode device refuses.
    VdpStatus Destroy();
    VdpStatus GetParameters(uint32_t *profile, uint32_t *width, uint32_t *height);

    // The slot of the picture a surface handle names in the current array, or
    // VDP_NO_PICTURE_INDEX when the handle names no surface or the surface no such slot.
    // A surface of another device names none, and its picture is refused.
    uint16_t SlotOf(VdpVideoSurface surface);
    // One compressed-buffer entry of a host buffer.
    static DXVADDI_DECODEBUFFERDESC HostBuffer(uint32_t type, const void *data, uint32_t size);

    uint32_t m_profile;
    uint32_t m_width;
    uint32_t m_height;
    uint32_t m_maxReferences;
    VdpDeviceImp *m_pDevice;
    uint32_t m_deviceHandle;
    void *m_hDecode;
    DXVADDI_DECODEBUFFERDESC m_bufferDesc[VDP_DECODE_BUFFERS];
    uint32_t m_numBuffers;
    // The picture being prepared names a surface of another device among its references.
    // (Here it takes padding: the codecs' packed records behind the base stay aligned.)
    uint8_t m_bForeignReference;
    uint8_t *m_pBitstream;
    uint64_t m_bitstreamSize;
    uint64_t m_pictureCount;

protected:
    // Copies `prefix` and then the bitstream buffers one after another into the work
    // buffer and zeroes the bytes up to the next multiple of `alignment`, which becomes
    // m_bitstreamSize. The copied length, or VDP_STATUS_ERROR when the padded data would
    // not fit (nothing is copied then) and VDP_STATUS_INVALID_POINTER for a buffer without
    // bytes to read.
    VdpStatus CopyBitstream(uint32_t count, const VdpBitstreamBuffer *buffers, uint32_t alignment,
                            size_t *copied, std::span<const uint8_t> prefix = {});
    // The DXVA picture parameters of MPEG-2 and VC-1 as every picture starts them: zeroed,
    // the target's slot and the references' (VDP_NO_PICTURE_INDEX for none), 16 x 16
    // macroblocks of 8 x 8 blocks of 8-bit samples, 4:2:0.
    void StartPictureParameters(DXVA_PictureParameters *p, int32_t slot, VdpVideoSurface forward,
                                VdpVideoSurface backward);
    // The bytes of the bitstream buffers together; VDP_STATUS_INVALID_POINTER for a buffer
    // without bytes to read.
    static VdpStatus BitstreamBytes(uint32_t count, const VdpBitstreamBuffer *buffers,
                                    uint64_t *total);

private:
    // The slots of the device's current array that live video surfaces hold pictures in.
    static std::bitset<VDP_RENDER_TARGET_SLOTS> SurfaceSlots(const VdpDeviceImp *device);
    VdpStatus createRenderTargets();
    VdpStatus claimSlot(VdpVideoSurfaceImp *target);
    void dropRenderTargets();
};
