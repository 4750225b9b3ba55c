/*
 * Turns one VC-1 picture into three buffers for the decode device: picture parameters, a single
 * slice entry and the bitstream. PrepareBuffers copies the data first, with a frame start code in
 * front when needsFrameStartCode asks for one, and fills the parameters only after the copy has
 * succeeded. The flags of VdpPictureInfoVC1 are packed bit by bit into DXVA bytes, and the profile
 * travels along as a mode value in one of them.
 */
#include "vdpau/VdpDecoderImpVC1.h"

#include <cstring>

#include "device/dxva_guids.h"
#include "vdpau/VdpVideoSurfaceImp.h"

namespace {

constexpr uint8_t kIntraPicture = 0;
constexpr uint8_t kBidirectionalPicture = 3;
// The whole data is handed on in 128-byte units.
constexpr uint32_t kBitstreamAlignment = 128;
constexpr uint8_t kFrameStartCode[] = {0x00, 0x00, 0x01, 0x0d};

// The profile's decoding mode: bits 7 (Simple and Main), 2 (Main) and 3 (Advanced).
uint8_t averagingModeOf(uint32_t profile)
{
    switch (profile) {
    case VDP_DECODER_PROFILE_VC1_SIMPLE: return 0x80;
    case VDP_DECODER_PROFILE_VC1_MAIN: return 0x84;
    default: return 0x08;
    }
}

// A VDPAU flag byte's bit 0, or a field's low `width` bits, at `shift`.
uint8_t field(uint8_t value, int shift, int width = 1)
{
    // Masking before the shift keeps an oversized value out of the neighbouring bits: dquant 3
    // with width 2 at shift 1 gives 0x06, and a flag byte of 2 gives 0.
    return static_cast<uint8_t>((value & ((1u << width) - 1)) << shift);
}

}  // namespace

const KQG_GUID *VdpDecoderImpVC1::GetGUID(uint32_t)
{
    // The profile makes no difference here; it reaches the device through averagingModeOf.
    return &DXVADDI_ModeVC1_D;
}

void VdpDecoderImpVC1::fillPictureParameters(const VdpPictureInfoVC1 &info, int32_t slot)
{
    DXVA_PictureParameters &p = m_pictureParameters;
    StartPictureParameters(&p, slot, info.forward_reference, info.backward_reference);
    // In pixels: the decode device turns the size into macroblocks itself.
    p.wPicWidthInMBminus1 = static_cast<uint16_t>(m_width - 1);
    p.wPicHeightInMBminus1 = static_cast<uint16_t>(m_height - 1);
    p.bPicStructure = 3;
    p.bPicIntra = info.picture_type == kIntraPicture;
    p.bPicBackwardPrediction = info.picture_type == kBidirectionalPicture;
    p.bBidirectionalAveragingMode = averagingModeOf(m_profile);
    p.bPicSpatialResid8 = field(info.panscan_flag, 7) | field(info.refdist_flag, 6) |
                          field(info.loopfilter, 5) | field(info.fastuvmc, 4) |
                          field(info.extended_mv, 3) | field(info.dquant, 1, 2) |
                          field(info.vstransform, 0);
    // With quantizer 3, maxbframes 7 and the flags clear this is 0xC0 | 0x07 = 0xC7.
    p.bPicOverflowBlocks = field(info.quantizer, 6, 2) | field(info.multires, 5) |
                           field(info.syncmarker, 4) | field(info.rangered, 3) |
                           field(info.maxbframes, 0, 3);
    p.bPicExtrapolation = info.interlace ? 2 : 1;
    p.bPicDeblocked = info.overlap ? 0x42 : 2;
    // Bit 2 is set for every picture, so interlace as the only flag gives 0x24.
    p.bPicDeblockConfined = field(info.postprocflag, 7) | field(info.pulldown, 6) |
                            field(info.interlace, 5) | field(info.tfcntrflag, 4) |
                            field(info.finterpflag, 3) | 1u << 2 | field(info.psf, 1) |
                            field(info.extended_dmv, 0);
    // Each 3-bit map value sits right below its flag: range_mapy 5 with its flag set and no chroma
    // mapping gives 0x80 | 0x50 = 0xD0.
    p.bPicOBMC = field(info.range_mapy_flag, 7) | field(info.range_mapy, 4, 3) |
                 field(info.range_mapuv_flag, 3) | field(info.range_mapuv, 0, 3);
}

bool VdpDecoderImpVC1::needsFrameStartCode(uint32_t count, const VdpBitstreamBuffer *buffers) const
{
    if (m_profile != VDP_DECODER_PROFILE_VC1_ADVANCED || count == 0)
        return false;
    const auto *data = static_cast<const uint8_t *>(buffers[0].bitstream);
    // The length and null tests come first so that data[2] is read only when it exists. Just the
    // 00 00 01 prefix is compared, so data that opens with another kind of start code is left as
    // it is.
    return buffers[0].bitstream_bytes < 3 || !data || data[0] != 0 || data[1] != 0 || data[2] != 1;
}

VdpStatus VdpDecoderImpVC1::PrepareBuffers(VdpVideoSurfaceImp *target, const void *pictureInfo,
                                           uint32_t bitstreamBufferCount,
                                           const VdpBitstreamBuffer *bitstreamBuffers)
{
    std::span<const uint8_t> prefix;
    if (needsFrameStartCode(bitstreamBufferCount, bitstreamBuffers))
        prefix = kFrameStartCode;
    size_t length = 0;
    const VdpStatus copied = CopyBitstream(bitstreamBufferCount, bitstreamBuffers,
                                           kBitstreamAlignment, &length, prefix);
    if (copied != VDP_STATUS_OK)
        return copied;
    fillPictureParameters(*static_cast<const VdpPictureInfoVC1 *>(pictureInfo), target->m_subIndex);
    // One slice of the whole picture.
    std::memset(&m_slice, 0, sizeof m_slice);
    // The count is in bits, so 1280 bytes give 10240. The fields left at zero make the slice start
    // at the head of the bitstream.
    m_slice.dwSliceBitsInBuffer = static_cast<uint32_t>(m_bitstreamSize * 8);
    m_slice.wQuantizerScaleCode = 1;

    m_bufferDesc[0] = HostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &m_pictureParameters,
                                 sizeof m_pictureParameters);
    m_bufferDesc[1] = HostBuffer(D3DDDIFMT_SLICECONTROLDATA, &m_slice, sizeof m_slice);
    m_bufferDesc[2] = HostBuffer(D3DDDIFMT_BITSTREAMDATA, m_pBitstream,
                                 static_cast<uint32_t>(m_bitstreamSize));
    m_numBuffers = 3;
    return VDP_STATUS_OK;
}
