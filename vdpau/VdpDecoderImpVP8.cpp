/*
 * Turns one VP8 frame into two buffers for the decode device, picture parameters and bitstream,
 * with no slice entry. PrepareBuffers rebuilds the frame tag from the application's fields,
 * resolves the three references to slots and then copies the data; a failure in either of the last
 * two steps returns before any buffer is described.
 */
#include "vdpau/VdpDecoderImpVP8.h"

#include <cstring>

#include "device/dxva_guids.h"
#include "vdpau/VdpVideoSurfaceImp.h"

namespace {

// The frame is handed on in 128-byte units.
constexpr uint32_t kBitstreamAlignment = 128;

// The frame tag's 24 bits: frame type, version, show_frame, first partition size.
uint32_t frameTagOf(const VdpPictureInfoVP8 &info)
{
    // A shown key frame of version 0 with a first partition of 1000 bytes gives 1 << 4 | 1000 << 5
    // = 0x7D10.
    return (info.frame_type & 1u) | (info.version & 7u) << 1 | (info.show_frame & 1u) << 4 |
           (info.first_part_size & 0x7ffffu) << 5;
}

// The slot of a reference, 0 for none; false for a handle that names no decoded picture.
bool referenceSlot(VdpDecoderImp &decoder, VdpVideoSurface surface, uint8_t *slot)
{
    *slot = 0;
    if (surface == VDP_INVALID_HANDLE)
        return true;
    // The slot is narrowed to a byte before the test, so the caller must not use it when the
    // result is false.
    const uint16_t found = decoder.SlotOf(surface);
    *slot = static_cast<uint8_t>(found);
    return found != VDP_NO_PICTURE_INDEX;
}

}  // namespace

const KQG_GUID *VdpDecoderImpVP8::GetGUID(uint32_t)
{
    return &KQ_ModeVP8_VLD;
}

VdpStatus VdpDecoderImpVP8::PrepareBuffers(VdpVideoSurfaceImp *target, const void *pictureInfo,
                                           uint32_t bitstreamBufferCount,
                                           const VdpBitstreamBuffer *bitstreamBuffers)
{
    const auto &info = *static_cast<const VdpPictureInfoVP8 *>(pictureInfo);
    DXVA_PicParams_VP8 &p = m_pictureParameters;
    std::memset(&p, 0, sizeof p);
    // Rounds up to whole macroblocks: a width of 175 gives 190 >> 4 = 11, stored as 10.
    p.wFrameWidthInMBminus1 = static_cast<uint16_t>(((info.width + 15) >> 4) - 1);
    p.wFrameHeightInMBminus1 = static_cast<uint16_t>(((info.height + 15) >> 4) - 1);
    p.dwFrameSize = info.frame_size;
    p.dwFrameTag = frameTagOf(info);
    p.bCurrPicIndex = static_cast<uint8_t>(target->m_subIndex);
    // The numbering is not parallel: the first reference goes to index 2, the second to 3 and the
    // third to 1. The first one that fails ends the chain.
    if (!referenceSlot(*this, info.first_reference, &p.bRef2Index) ||
        !referenceSlot(*this, info.second_reference, &p.bRef3Index) ||
        !referenceSlot(*this, info.third_reference, &p.bRef1Index))
        return VDP_STATUS_ERROR;

    size_t length = 0;
    const VdpStatus copied =
        CopyBitstream(bitstreamBufferCount, bitstreamBuffers, kBitstreamAlignment, &length);
    if (copied != VDP_STATUS_OK)
        return copied;
    m_bufferDesc[0] = HostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &p, sizeof p);
    m_bufferDesc[1] = HostBuffer(D3DDDIFMT_BITSTREAMDATA, m_pBitstream,
                                 static_cast<uint32_t>(m_bitstreamSize));
    m_numBuffers = 2;
    return VDP_STATUS_OK;
}
