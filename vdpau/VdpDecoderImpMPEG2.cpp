#include "vdpau/VdpDecoderImpMPEG2.h"

#include <cstring>

#include "device/dxva_guids.h"
#include "vdpau/VdpVideoSurfaceImp.h"

namespace {

constexpr uint32_t kFramePicture = 3;
constexpr uint32_t kIntraPicture = 1;
constexpr uint32_t kBidirectionalPicture = 3;
// The work buffer's data is handed on in whole 128-byte units.
constexpr uint32_t kBitstreamAlignment = 128;
// Macroblock address increments above this are coded with escapes.
constexpr uint32_t kEscapeIncrement = 33;

// Entry i: the raster position (row * 8 + column) of the i-th coefficient of the zigzag scan.
constexpr uint8_t Zigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// The bits of the copied bitstream, most significant first; zero past its end.
class Bits {
public:
    Bits(const uint8_t *data, size_t bytes) : data_(data), bits_(bytes * 8) {}

    uint32_t bit(size_t at) const
    {
        return at < bits_ ? (data_[at / 8] >> (7 - at % 8)) & 1 : 0;
    }
    uint32_t window(size_t at, int width) const
    {
        uint32_t value = 0;
        for (int i = 0; i < width; ++i)
            value = value << 1 | bit(at + i);
        return value;
    }
    bool past(size_t at) const { return at >= bits_; }

private:
    const uint8_t *data_;
    size_t bits_;
};

// A slice start code (00 00 01, then 0x01 to 0xAF) whose fourth byte is inside the data.
bool sliceStartAt(const uint8_t *data, size_t length, size_t at)
{
    return at + 3 < length && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1 &&
           data[at + 3] >= 0x01 && data[at + 3] <= 0xaf;
}

// The next slice start code from `at`, or `length` when there is none.
size_t nextSliceStart(const uint8_t *data, size_t length, size_t at)
{
    for (; at + 3 < length; ++at)
        if (sliceStartAt(data, length, at))
            return at;
    return length;
}

struct IncrementCode {
    uint16_t code;
    uint8_t length;
    uint8_t increment;
};

// The variable-length codes of macroblock_address_increment 1 to 33.
constexpr IncrementCode kIncrementCodes[] = {
    {0b1, 1, 1},            {0b011, 3, 2},          {0b010, 3, 3},
    {0b0011, 4, 4},         {0b0010, 4, 5},         {0b00011, 5, 6},
    {0b00010, 5, 7},        {0b0000111, 7, 8},      {0b0000110, 7, 9},
    {0b00001011, 8, 10},    {0b00001010, 8, 11},    {0b00001001, 8, 12},
    {0b00001000, 8, 13},    {0b00000111, 8, 14},    {0b00000110, 8, 15},
    {0b0000010111, 10, 16}, {0b0000010110, 10, 17}, {0b0000010101, 10, 18},
    {0b0000010100, 10, 19}, {0b0000010011, 10, 20}, {0b0000010010, 10, 21},
    {0b00000100011, 11, 22}, {0b00000100010, 11, 23}, {0b00000100001, 11, 24},
    {0b00000100000, 11, 25}, {0b00000011111, 11, 26}, {0b00000011110, 11, 27},
    {0b00000011101, 11, 28}, {0b00000011100, 11, 29}, {0b00000011011, 11, 30},
    {0b00000011010, 11, 31}, {0b00000011001, 11, 32}, {0b00000011000, 11, 33},
};

// The increment whose code begins the 11-bit window, or 0 when none does.
uint32_t addressIncrement(uint32_t window)
{
    for (const IncrementCode &c : kIncrementCodes)
        if (window >> (11 - c.length) == c.code)
            return c.increment;
    return 0;
}

// The column of a slice's first macroblock: its header skipped from bit 37 (behind the
// start code and the quantiser scale), then its first address increment decoded.
uint32_t firstMacroblockColumn(const Bits &bits, size_t slice)
{
    size_t at = slice + 37;
    while (bits.bit(at))  // intra-slice byte, then each extra information byte
        at += 9;
    ++at;
    uint32_t escapes = 0;
    while (bits.window(at, 7) == 0) {
        // A run of escapes into the zero bits past the data names no macroblock.
        if (bits.past(at))
            return 0;
        ++escapes;
        at += 11;
    }
    const uint32_t increment = addressIncrement(bits.window(at, 11));
    return increment ? kEscapeIncrement * escapes + increment - 1 : 0;
}

}  // namespace

const KQG_GUID *VdpDecoderImpMPEG2::GetGUID(uint32_t)
{
    return &DXVADDI_ModeMPEG2_VLD;
}

void VdpDecoderImpMPEG2::fillPictureParameters(const VdpPictureInfoMPEG1Or2 &info, int32_t slot)
{
    DXVA_PictureParameters &p = m_pictureParameters;
    StartPictureParameters(&p, slot, info.forward_reference, info.backward_reference);
    const uint32_t height = info.picture_structure == kFramePicture ? m_height : m_height >> 1;
    p.wPicWidthInMBminus1 = static_cast<uint16_t>(((m_width + 15) >> 4) - 1);
    p.wPicHeightInMBminus1 = static_cast<uint16_t>(((height + 15) >> 4) - 1);
    p.bPicStructure = info.picture_structure;
    if (info.picture_structure == kFramePicture) {
        FieldNum = 0;
    } else {
        ++FieldNum;
        p.bSecondField = FieldNum % 2 == 0;
    }
    p.bPicIntra = info.picture_coding_type == kIntraPicture;
    p.bPicBackwardPrediction = info.picture_coding_type == kBidirectionalPicture;
    p.bPicScanFixed = 1;
    p.bPicScanMethod = info.alternate_scan;
    p.wBitstreamFcodes = static_cast<uint16_t>(
        (info.f_code[0][0] & 0xf) << 12 | (info.f_code[0][1] & 0xf) << 8 |
        (info.f_code[1][0] & 0xf) << 4 | (info.f_code[1][1] & 0xf));
    p.wBitstreamPCEelements = static_cast<uint16_t>(
        (info.intra_dc_precision & 3) << 14 | (info.picture_structure & 3) << 12 |
        (info.top_field_first & 1) << 11 | (info.frame_pred_frame_dct & 1) << 10 |
        (info.concealment_motion_vectors & 1) << 9 | (info.q_scale_type & 1) << 8 |
        (info.intra_vlc_format & 1) << 7 | (info.alternate_scan & 1) << 6 | 1 << 3);
}

void VdpDecoderImpMPEG2::fillMatrices(const VdpPictureInfoMPEG1Or2 &info)
{
    std::memset(&m_qmatrix, 0, sizeof m_qmatrix);
    m_qmatrix.bNewQmatrix[0] = 1;
    m_qmatrix.bNewQmatrix[1] = 1;
    // VDPAU gives the matrices in raster order; the decode device takes zigzag order.
    for (int i = 0; i < 64; ++i) {
        m_qmatrix.Qmatrix[0][i] = info.intra_quantizer_matrix[Zigzag[i]];
        m_qmatrix.Qmatrix[1][i] = info.non_intra_quantizer_matrix[Zigzag[i]];
    }
}

bool VdpDecoderImpMPEG2::scanSlices(size_t length, size_t *count)
{
    const uint8_t *data = m_pBitstream;
    const Bits bits(data, length);
    const uint32_t columns = (m_width + 15) >> 4;
    size_t n = 0;
    size_t start = nextSliceStart(data, length, 0);
    size_t remaining = length - start;
    while (remaining > 4) {
        if (n == VDP_MPEG2_MAX_SLICES)
            return false;
        const size_t next = remaining <= 7 ? length : nextSliceStart(data, length, start + 4);
        const size_t bytes = next - start;
        const uint32_t column = firstMacroblockColumn(bits, start * 8);

        DXVA_SliceInfo &slice = m_slices[n];
        std::memset(&slice, 0, sizeof slice);
        slice.wHorizontalPosition = static_cast<uint16_t>(column);
        slice.wVerticalPosition = static_cast<uint16_t>(data[start + 3] - 1);
        slice.dwSliceBitsInBuffer = static_cast<uint32_t>(bytes * 8);
        slice.dwSliceDataLocation = static_cast<uint32_t>(start);
        slice.wNumberMBsInSlice = static_cast<uint16_t>(columns - column);
        slice.wQuantizerScaleCode = 1;
        // A slice that shares its row ends where the next begins.
        if (n > 0 && m_slices[n - 1].wVerticalPosition == slice.wVerticalPosition)
            m_slices[n - 1].wNumberMBsInSlice =
                static_cast<uint16_t>(slice.wHorizontalPosition - m_slices[n - 1].wHorizontalPosition);
        ++n;
        start += bytes;
        remaining -= bytes;
    }
    *count = n;
    return true;
}

VdpStatus VdpDecoderImpMPEG2::PrepareBuffers(VdpVideoSurfaceImp *target, const void *pictureInfo,
                                             uint32_t bitstreamBufferCount,
                                             const VdpBitstreamBuffer *bitstreamBuffers)
{
    size_t length = 0;
    const VdpStatus copied =
        CopyBitstream(bitstreamBufferCount, bitstreamBuffers, kBitstreamAlignment, &length);
    if (copied != VDP_STATUS_OK)
        return copied;
    size_t slices = 0;
    if (!scanSlices(length, &slices))
        return VDP_STATUS_ERROR;
    const auto &info = *static_cast<const VdpPictureInfoMPEG1Or2 *>(pictureInfo);
    fillPictureParameters(info, target->m_subIndex);
    fillMatrices(info);

    m_bufferDesc[0] = HostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &m_pictureParameters,
                                 sizeof m_pictureParameters);
    m_bufferDesc[1] = HostBuffer(D3DDDIFMT_INVERSEQUANTIZATIONDATA, &m_qmatrix, sizeof m_qmatrix);
    m_bufferDesc[2] = HostBuffer(D3DDDIFMT_SLICECONTROLDATA, m_slices,
                                 static_cast<uint32_t>(slices * sizeof(DXVA_SliceInfo)));
    m_bufferDesc[3] = HostBuffer(D3DDDIFMT_BITSTREAMDATA, m_pBitstream,
                                 static_cast<uint32_t>(m_bitstreamSize));
    m_numBuffers = VDP_DECODE_BUFFERS;
    return VDP_STATUS_OK;
}
