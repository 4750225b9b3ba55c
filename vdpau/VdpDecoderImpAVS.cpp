/*
 * Turns one AVS picture into a two-entry buffer list, parameters first and bitstream second; the
 * copy into the work buffer runs before both, so a refused bitstream leaves the parameters and the
 * list untouched.
 */
#include "vdpau/VdpDecoderImpAVS.h"

#include <cstring>

#include "device/dxva_guids.h"
#include "vdpau/VdpVideoSurfaceImp.h"

const KQG_GUID *VdpDecoderImpAVS::GetGUID(uint32_t)
{
    return &KQ_ModeAVS_VLD;
}

VdpStatus VdpDecoderImpAVS::PrepareBuffers(VdpVideoSurfaceImp *target, const void *pictureInfo,
                                           uint32_t bitstreamBufferCount,
                                           const VdpBitstreamBuffer *bitstreamBuffers)
{
    // The bitstream goes on exactly as copied, without padding.
    size_t length = 0;
    const VdpStatus copied = CopyBitstream(bitstreamBufferCount, bitstreamBuffers, 1, &length);
    if (copied != VDP_STATUS_OK)
        return copied;
    const auto &info = *static_cast<const VdpPictureInfoAVS *>(pictureInfo);
    AVS_PicParams &p = m_pictureParameters;
    std::memset(&p, 0, sizeof p);
    p.wDecodedPictureIndex = static_cast<uint16_t>(target->m_subIndex);
    p.wForwardRefPictureIndex = SlotOf(info.forward_reference);
    p.wBackwardRefPictureIndex = SlotOf(info.backward_reference);
    // Width and height come from the picture information, not from the decoder's own size, and
    // count 16-pixel macroblocks rounded up, less one: 1080 lines give 1095 >> 4 = 68, so 67 is
    // stored.
    p.wPicWidthInMBminus1 = static_cast<uint16_t>(((info.width + 15) >> 4) - 1);
    p.wPicHeightInMBminus1 = static_cast<uint16_t>(((info.height + 15) >> 4) - 1);

    m_bufferDesc[0] = HostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &p, sizeof p);
    m_bufferDesc[1] = HostBuffer(D3DDDIFMT_BITSTREAMDATA, m_pBitstream,
                                 static_cast<uint32_t>(m_bitstreamSize));
    m_numBuffers = 2;
    return VDP_STATUS_OK;
}
