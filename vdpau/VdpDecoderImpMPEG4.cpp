#include "vdpau/VdpDecoderImpMPEG4.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "device/dxva_guids.h"
#include "vdpau/VdpVideoSurfaceImp.h"

namespace {

// Start-code values.
constexpr uint32_t kLastVideoObject = 0x1f;
constexpr uint32_t kVideoObjectLayer = 0x20;
constexpr uint32_t kUserData = 0xb2;
constexpr uint32_t kGroupOfVop = 0xb3;
constexpr uint32_t kVop = 0xb6;

enum VopCodingType : uint8_t { kIntraVop = 0, kPredictedVop = 1, kBidirectionalVop = 2, kSpriteVop = 3 };

// sprite_enable of global motion compensation.
constexpr uint8_t kSpriteGmc = 2;
constexpr uint32_t kExtendedPar = 15;
// A rebuilt layer's fields cannot hold a size from here on.
constexpr uint32_t kLayerSizeLimit = 8192;
// Searches for the first start codes of a buffer, and the bytes each looks at.
constexpr int kStartCodeSearches = 5;
constexpr ptrdiff_t kStartCodeSearchBytes = 100;

// A start code 00 00 01 at byte i of d.
bool startCodeAt(const uint8_t *d, uint64_t i)
{
    return d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1;
}

// Zero bits the third byte of a resync marker begins with, by the picture's references:
// the marker's zeros beyond 16 grow with the f-codes of the VOP type.
uint32_t resyncZeroBits(const VdpPictureInfoMPEG4Part2 &info)
{
    if (info.backward_reference != VDP_INVALID_HANDLE)
        return std::max<uint32_t>({info.vop_fcode_forward, info.vop_fcode_backward, 2}) - 1;
    if (info.forward_reference != VDP_INVALID_HANDLE)
        return info.vop_fcode_forward >= 1 ? info.vop_fcode_forward - 1u : 0;
    return 0;
}

// Whether 00 00 and this third byte may begin a resync marker. The longest marker has 22
// zeros (15 and the greatest f-code, 7), so its 1 lies in the third byte: a third byte of
// 0 begins none. Trying those too, each to the end of its run of zeros, made the scan of
// zeros quadratic.
bool passesResyncTest(uint8_t third, uint32_t zeroBits)
{
    return third != 0 && zeroBits < 8 && (third >> (8 - zeroBits)) == 0;
}

// Whether a field distance doubles into the 32-bit word the decode device reads, with room
// for the one it adds or takes for the neighbouring field.
bool fieldDistanceFits(int32_t distance)
{
    return std::abs(int64_t{distance}) * 2 < INT32_MAX;
}

}  // namespace

const KQG_GUID *VdpDecoderImpMPEG4::GetGUID(uint32_t)
{
    return &QIL_ModeMPEG4_VLD;
}

// ---------------------------------------------------------------------------------------
// Start codes and headers

const uint8_t *VdpDecoderImpMPEG4::ff_find_start_code(const uint8_t *p, const uint8_t *end,
                                                      uint32_t *state)
{
    if (p >= end)
        return end;
    for (int i = 0; i < 3; ++i) {
        const uint32_t before = *state;
        *state = (*state << 8) + *p++;
        if (p == end || before << 8 == 0x100)
            return p;
    }
    // Steps never pass the end: the result is the same as if they did and stopped there.
    const auto advance = [&](ptrdiff_t n) { p += std::min(n, end - p); };
    while (p < end) {
        if (p[-1] > 1) {
            advance(3);
        } else if (p[-2]) {
            advance(2);
        } else if (p[-1] == 1 && p[-3] == 0) {
            ++p;
            break;
        } else {
            ++p;
        }
    }
    const uint8_t *q = p - 4;
    *state = uint32_t{q[0]} << 24 | uint32_t{q[1]} << 16 | uint32_t{q[2]} << 8 | q[3];
    return p;
}

bool VdpDecoderImpMPEG4::DecodeHeader(const VdpPictureInfoMPEG4Part2 &info)
{
    CMPEG4BitStream &bs = m_bitStream;
    for (;;) {
        bs.AlignToByte();
        for (uint32_t window = 0xffffff; window != 1;) {
            if (bs.BytesLoaded())
                return false;
            window = (window << 8 | bs.ReadBits(8)) & 0xffffff;
        }
        const uint32_t code = bs.ReadBits(8);
        // A video object start code, followed by its layer's or not, is passed over like
        // the other start codes that carry nothing the decoder needs.
        if (code <= kLastVideoObject)
            continue;
        switch (code) {
        case kVideoObjectLayer:
            if (!ReadVolHdr())
                return false;
            break;
        case kUserData:
            ReadUserData();
            break;
        case kGroupOfVop:
            ReadGroupVOP();
            break;
        case kVop:
            return ReadVopHdr(info);
        default:
            break;
        }
    }
}

namespace {

// A quantiser matrix as the layer codes it: 8-bit values up to a 0 or the 64th.
void skipMatrix(CMPEG4BitStream &bs)
{
    for (int i = 0; i < 64; ++i)
        if (bs.ReadBits(8) == 0)
            return;
}

}  // namespace

bool VdpDecoderImpMPEG4::ReadVolHdr()
{
    CMPEG4BitStream &bs = m_bitStream;
    bs.skipBits(1 + 8);  // random_accessible_vol, video_object_type_indication
    uint32_t verid = 1;
    if (bs.ReadBits(1)) {  // is_object_layer_identifier
        verid = bs.ReadBits(4);
        bs.skipBits(3);
    }
    if (bs.ReadBits(4) == kExtendedPar)
        bs.skipBits(8 + 8);
    if (bs.ReadBits(1)) {  // vol_control_parameters
        if (bs.ReadBits(2) != 1)
            return false;
        bs.skipBits(1);  // low_delay
        if (bs.ReadBits(1))  // vbv_parameters
            for (uint32_t width : {15, 1, 15, 1, 15, 1, 3, 11, 1, 15, 1})
                bs.skipBits(width);
    }
    if (bs.ReadBits(2) != 0)  // video_object_layer_shape
        return false;
    bs.skipBits(1);
    m_timeIncrementBits = CMPEG4BitStream::BitWidth(bs.ReadBits(16));
    bs.skipBits(1);
    if (bs.ReadBits(1))  // fixed_vop_rate
        bs.skipBits(m_timeIncrementBits);
    bs.skipBits(1 + 13 + 1 + 13 + 1 + 1 + 1);  // markers, size, interlaced, obmc_disable
    m_spriteEnable = static_cast<uint8_t>(bs.ReadBits(verid == 1 ? 1 : 2));
    if (m_spriteEnable == kSpriteGmc)
        bs.skipBits(6 + 2 + 1);
    if (bs.ReadBits(1)) {  // not_8_bit
        m_quantPrecision = bs.ReadBits(4);
        if (bs.ReadBits(4) != 8)
            return false;
    } else {
        m_quantPrecision = 5;
    }
    if (bs.ReadBits(1)) {  // quant_type
        if (bs.ReadBits(1))
            skipMatrix(bs);
        if (bs.ReadBits(1))
            skipMatrix(bs);
    }
    if (verid != 1)
        bs.skipBits(1);  // quarter_sample
    bs.skipBits(1 + 1);  // complexity_estimation_disable, resync_marker_disable
    m_dataPartitioned = static_cast<uint8_t>(bs.ReadBits(1));
    if (m_dataPartitioned)
        m_reversibleVlc = static_cast<uint8_t>(bs.ReadBits(1));
    if (verid != 1) {
        if (bs.ReadBits(1))  // newpred_enable
            bs.skipBits(2 + 1);
        bs.skipBits(1);  // reduced_resolution_vop_enable
    }
    if (bs.ReadBits(1))  // scalability
        for (uint32_t width : {1, 4, 1, 5, 5, 5, 5, 1})
            bs.skipBits(width);
    return true;
}

void VdpDecoderImpMPEG4::ReadGroupVOP()
{
    m_bitStream.skipBits(5 + 6 + 1 + 6 + 1 + 1);
}

bool VdpDecoderImpMPEG4::ReadVopHdr(const VdpPictureInfoMPEG4Part2 &info)
{
    CMPEG4BitStream &bs = m_bitStream;
    m_vopCodingType = static_cast<uint8_t>(bs.ReadBits(2));
    while (bs.ReadBits(1))  // modulo_time_base; bits past the data read as 0
        ;
    bs.skipBits(1);
    bs.skipBits(m_timeIncrementBits);
    bs.skipBits(1);
    if (!bs.ReadBits(1))  // vop_coded
        return false;
    if (m_vopCodingType == kPredictedVop ||
        (m_vopCodingType == kSpriteVop && m_spriteEnable == kSpriteGmc))
        bs.skipBits(1);  // vop_rounding_type
    m_intraDcVlcThr = static_cast<uint8_t>(bs.ReadBits(3));
    if (info.interlaced)
        bs.skipBits(1 + 1);  // top_field_first, alternate_vertical_scan_flag
    m_vopQuant = bs.ReadBits(m_quantPrecision);
    m_vopFcodeForward = m_vopCodingType != kIntraVop ? static_cast<uint8_t>(bs.ReadBits(3)) : 1;
    m_vopFcodeBackward = m_vopCodingType == kBidirectionalVop ? static_cast<uint8_t>(bs.ReadBits(3)) : 1;
    return true;
}

bool VdpDecoderImpMPEG4::ReadVideoPacketHeader(const uint8_t *p, uint32_t size)
{
    CMPEG4BitStream &bs = m_bitStream;
    if (size != 0 && p)
        bs.Init(p, size);
    while (bs.ReadBits(1) == 0)  // the resync marker's zeros
        if (bs.Exhausted())
            return false;
    const uint32_t mbNum = bs.ReadBits(CMPEG4BitStream::BitWidth(m_mbCount));
    // Packets follow each other through the picture: a number outside it, or not past the
    // packet before, is no packet of this picture.
    if (mbNum >= m_mbCount || mbNum <= m_mbNum)
        return false;
    m_mbNum = mbNum;
    if (const uint32_t quantScale = bs.ReadBits(5))
        m_vopQuant = quantScale;
    if (!bs.ReadBits(1))  // header_extension_code
        return true;
    while (bs.ReadBits(1))  // modulo_time_base
        ;
    bs.skipBits(1);
    bs.skipBits(m_timeIncrementBits);
    bs.skipBits(1);
    m_vopCodingType = static_cast<uint8_t>(bs.ReadBits(2));
    m_intraDcVlcThr = static_cast<uint8_t>(bs.ReadBits(3));
    if (m_vopCodingType != kIntraVop)
        m_vopFcodeForward = static_cast<uint8_t>(bs.ReadBits(3));
    if (m_vopCodingType == kBidirectionalVop)
        m_vopFcodeBackward = static_cast<uint8_t>(bs.ReadBits(3));
    return true;
}

// ---------------------------------------------------------------------------------------
// The rebuilt video object layer header

void VdpDecoderImpMPEG4::ff_mpeg4_stuffing(PutBitContext *pb)
{
    CMPEG4BitStream::put_bits(pb, 1, 0);
    if (const int k = pb->m_bitLeft & 7)
        CMPEG4BitStream::put_bits(pb, k, (1u << k) - 1);
}

void VdpDecoderImpMPEG4::mpeg4_Add_vol_header(PutBitContext *pb, VdpDecoderProfile profile,
                                              const VdpPictureInfoMPEG4Part2 &info)
{
    const bool simple = profile == VDP_DECODER_PROFILE_MPEG4_PART2_SP;
    const uint32_t objectType = simple ? 1 : 17, version = simple ? 1 : 5;
    const auto put = [pb](int n, uint32_t value) { CMPEG4BitStream::put_bits(pb, n, value); };
    put(16, 0x0000);
    put(16, 0x0100);  // video_object_start_code
    put(16, 0x0000);
    put(16, 0x0120);  // video_object_layer_start_code
    put(1, 0);
    put(8, objectType);
    put(1, 1);
    put(4, version);
    put(3, 1);
    put(4, 1);  // square pixels
    put(1, 1);  // vol_control_parameters
    put(2, 1);  // 4:2:0
    put(1, 0);
    put(1, 0);
    put(2, 0);  // rectangular
    put(1, 1);
    put(16, info.vop_time_increment_resolution);
    put(1, 1);
    put(1, 0);
    put(1, 1);
    put(13, m_width);
    put(1, 1);
    put(13, m_height);
    put(1, 1);
    put(1, info.interlaced);
    put(1, 1);
    put(simple ? 1 : 2, 0);  // sprite_enable
    put(1, 0);
    put(1, info.quant_type);
    // The matrices travel in the matrix block: the header loads none.
    if (info.quant_type) {
        put(1, 0);
        put(1, 0);
    }
    if (!simple)
        put(1, info.quarter_sample);
    put(1, 1);
    put(1, info.resync_marker_disable);
    put(1, 0);
    if (!simple) {
        put(1, 0);
        put(1, 0);
    }
    put(1, 0);
    ff_mpeg4_stuffing(pb);
}

uint32_t VdpDecoderImpMPEG4::appendVolHeader(const VdpPictureInfoMPEG4Part2 &info, size_t at)
{
    if (m_width >= kLayerSizeLimit || m_height >= kLayerSizeLimit || info.interlaced > 1 ||
        info.quant_type > 1 || info.quarter_sample > 1 || info.resync_marker_disable > 1)
        return 0;
    uint8_t header[VDP_MPEG4_VOL_BUFFER_SIZE] = {};
    PutBitContext pb;
    CMPEG4BitStream::init_put_bits(&pb, header, sizeof header);
    mpeg4_Add_vol_header(&pb, static_cast<VdpDecoderProfile>(m_profile), info);
    CMPEG4BitStream::flush_put_bits(&pb);
    const auto length = static_cast<uint32_t>(pb.m_pBufPtr - pb.m_pBuf);
    if (at + length > VDP_BITSTREAM_BUFFER_SIZE)
        return 0;
    std::memcpy(m_pBitstream + at, header, length);
    return length;
}

// ---------------------------------------------------------------------------------------
// The picture

bool VdpDecoderImpMPEG4::needsVolHeader(const uint8_t *data, uint32_t size)
{
    const uint8_t *p = data, *end = data + size;
    uint32_t state = 0xffffffff;
    for (int searches = 0; searches < kStartCodeSearches && p < end; ++searches) {
        p = ff_find_start_code(p, p + std::min(kStartCodeSearchBytes, end - p), &state);
        if (state == (0x100 | kVideoObjectLayer))
            return false;
        if (state == (0x100 | kVop))
            return p < end && (*p & 0xc0) == 0;
    }
    return false;
}

VdpStatus VdpDecoderImpMPEG4::copyBitstream(const VdpPictureInfoMPEG4Part2 &info, uint32_t count,
                                            const VdpBitstreamBuffer *buffers)
{
    for (uint32_t i = 0; i < count; ++i)
        if (buffers[i].bitstream_bytes && !buffers[i].bitstream)
            return VDP_STATUS_INVALID_POINTER;
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const auto *data = static_cast<const uint8_t *>(buffers[i].bitstream);
        const uint32_t bytes = buffers[i].bitstream_bytes;
        if (bytes && needsVolHeader(data, bytes)) {
            const uint32_t header = appendVolHeader(info, at);
            if (header == 0)
                return VDP_STATUS_ERROR;
            at += header;
        }
        if (bytes > VDP_BITSTREAM_BUFFER_SIZE - at)
            return VDP_STATUS_ERROR;
        if (bytes)
            std::memcpy(m_pBitstream + at, data, bytes);
        at += bytes;
    }
    // The work buffer's size is a multiple of 4: the padding always fits.
    m_bitstreamSize = (at + 3) & ~size_t{3};
    std::memset(m_pBitstream + at, 0, m_bitstreamSize - at);
    return VDP_STATUS_OK;
}

void VdpDecoderImpMPEG4::fillPictureParameters(const VdpPictureInfoMPEG4Part2 &info, int32_t slot)
{
    _DXVA_PicParams_MPEG4_CnM &p = m_pictureParameters;
    std::memset(&p, 0, sizeof p);
    p.wDecodedPictureIndex = static_cast<uint16_t>(slot);
    p.wForwardRefPictureIndex = SlotOf(info.forward_reference);
    p.wBackwardRefPictureIndex = SlotOf(info.backward_reference);
    p.wPicWidth = static_cast<uint16_t>(m_width);
    p.wPicHeight = static_cast<uint16_t>(m_height);
    p.bMacroblockWidthMinus1 = 15;
    p.bMacroblockHeightMinus1 = 15;
    p.bBlockWidthMinus1 = 7;
    p.bBlockHeightMinus1 = 7;
    p.bBPPminus1 = 7;
    p.bPicStructure = 3;
    p.bRoundingType = info.rounding_control;
    p.iTRD = info.trd[0];
    p.iTRB = info.trb[0];
    p.iTRDField = 2 * info.trd[1];
    p.iTRBField = 2 * info.trb[1];
    p.bVolFlags = static_cast<uint8_t>(
        (info.interlaced ? DXVA_MPEG4_INTERLACED : 0) | (info.quant_type ? DXVA_MPEG4_QUANT_TYPE : 0) |
        (info.quarter_sample ? DXVA_MPEG4_QUARTER_SAMPLE : 0) |
        (m_dataPartitioned ? DXVA_MPEG4_DATA_PARTITIONED : 0) |
        (m_reversibleVlc ? DXVA_MPEG4_REVERSIBLE_VLC : 0) |
        (info.alternate_vertical_scan_flag ? DXVA_MPEG4_ALTERNATE_VERTICAL_SCAN : 0) | DXVA_MPEG4_ALWAYS);
}

VdpDecoderImpMPEG4::PacketHeader VdpDecoderImpMPEG4::packetHeader() const
{
    return {m_bitStream.m_bitCount, m_mbNum, m_vopQuant, m_intraDcVlcThr, m_vopCodingType};
}

bool VdpDecoderImpMPEG4::PrepareOneBuffer(const VdpPictureInfoMPEG4Part2 &info,
                                          const PacketHeader &header, uint64_t start, uint64_t end,
                                          bool last)
{
    if (m_numSlices == VDP_MPEG4_MAX_SLICES)
        return false;
    _DXVA_SliceInfo_MPEG4 &entry = m_slices[m_numSlices];
    std::memset(&entry, 0, sizeof entry);
    const uint64_t bitOffset = start * 8 + header.bitOffset;
    entry.wHorizontalPosition = static_cast<uint16_t>(m_mbWidth ? header.mbNum % m_mbWidth : 0);
    entry.wVerticalPosition = static_cast<uint16_t>(m_mbWidth ? header.mbNum / m_mbWidth : 0);
    entry.qwSliceBits = (end - start) * 8;
    entry.qwSliceDataLocation = bitOffset / 8;
    entry.bStartBitOffset = static_cast<uint8_t>(bitOffset % 8);
    if (last)
        entry.wNumberMBsInSlice = static_cast<uint16_t>(m_mbCount - header.mbNum);
    entry.wQuantizerScale = static_cast<uint16_t>(header.vopQuant);
    entry.wVopFields = static_cast<uint16_t>((info.vop_fcode_forward & 7) << 3 |
                                            (info.vop_fcode_backward & 7) << 6 |
                                            (header.intraDcVlcThr & 7) | (header.vopCodingType & 3) << 9);
    if (m_numSlices > 0)
        m_slices[m_numSlices - 1].wNumberMBsInSlice = static_cast<uint16_t>(header.mbNum - m_prevMbNum);
    m_prevMbNum = header.mbNum;
    ++m_numSlices;
    return true;
}

VdpStatus VdpDecoderImpMPEG4::PrepareSliceBuffers(const VdpPictureInfoMPEG4Part2 &info)
{
    const uint8_t *d = m_pBitstream;
    const uint64_t length = m_bitstreamSize;
    const uint32_t zeroBits = resyncZeroBits(info);
    m_mbNum = 0;
    PacketHeader current = packetHeader();
    uint64_t start = 0;
    bool vopSeen = false;
    uint64_t i = 0;
    while (i + 3 < length) {
        if (startCodeAt(d, i)) {
            // A second VOP (packed after the first) ends the picture's data.
            if (d[i + 3] == kVop && vopSeen)
                return PrepareOneBuffer(info, current, start, i, true) ? VDP_STATUS_OK : VDP_STATUS_ERROR;
            vopSeen = vopSeen || d[i + 3] == kVop;
            i += 4;
            continue;
        }
        // A resync marker candidate is a packet only when its header parses; the bytes of
        // one that does not stay in the packet before.
        if (vopSeen && d[i] == 0 && d[i + 1] == 0 && passesResyncTest(d[i + 2], zeroBits) &&
            m_prevMbNum < m_mbCount && ReadVideoPacketHeader(d + i, static_cast<uint32_t>(length - i))) {
            if (!PrepareOneBuffer(info, current, start, i, false))
                return VDP_STATUS_ERROR;
            current = packetHeader();
            start = i;
            // No packet starts inside the header just read: the scan goes on behind it, so
            // every byte is read a bounded number of times.
            i += std::max<uint64_t>(current.bitOffset / 8, 1);
            continue;
        }
        ++i;
    }
    // The last packet runs to the end of the data, its last three bytes included.
    return PrepareOneBuffer(info, current, start, length, true) ? VDP_STATUS_OK : VDP_STATUS_ERROR;
}

VdpStatus VdpDecoderImpMPEG4::PrepareBuffers(VdpVideoSurfaceImp *target, const void *pictureInfo,
                                             uint32_t bitstreamBufferCount,
                                             const VdpBitstreamBuffer *bitstreamBuffers)
{
    const auto &info = *static_cast<const VdpPictureInfoMPEG4Part2 *>(pictureInfo);
    if (!fieldDistanceFits(info.trd[1]) || !fieldDistanceFits(info.trb[1]))
        return VDP_STATUS_ERROR;
    const VdpStatus copied = copyBitstream(info, bitstreamBufferCount, bitstreamBuffers);
    if (copied != VDP_STATUS_OK)
        return copied;
    m_bitStream.Init(m_pBitstream, static_cast<uint32_t>(m_bitstreamSize));
    if (!DecodeHeader(info))
        return VDP_STATUS_ERROR;
    fillPictureParameters(info, target->m_subIndex);
    std::memcpy(m_qmatrix, info.intra_quantizer_matrix, 64);
    std::memcpy(m_qmatrix + 64, info.non_intra_quantizer_matrix, 64);
    m_mbWidth = (m_width + 15) >> 4;
    m_mbHeight = (m_height + 15) >> 4;
    m_mbCount = m_mbWidth * m_mbHeight;
    m_numSlices = 0;
    m_prevMbNum = 0;
    m_timeIncrementBits = CMPEG4BitStream::BitWidth(info.vop_time_increment_resolution);
    if (PrepareSliceBuffers(info) != VDP_STATUS_OK)
        return VDP_STATUS_ERROR;

    m_bufferDesc[0] = HostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &m_pictureParameters,
                                 sizeof m_pictureParameters);
    m_bufferDesc[1] = HostBuffer(D3DDDIFMT_INVERSEQUANTIZATIONDATA, m_qmatrix, sizeof m_qmatrix);
    m_bufferDesc[2] = HostBuffer(D3DDDIFMT_SLICECONTROLDATA, m_slices,
                                 static_cast<uint32_t>(m_numSlices * sizeof(_DXVA_SliceInfo_MPEG4)));
    m_bufferDesc[3] = HostBuffer(D3DDDIFMT_BITSTREAMDATA, m_pBitstream,
                                 static_cast<uint32_t>(m_bitstreamSize));
    m_numBuffers = VDP_DECODE_BUFFERS;
    return VDP_STATUS_OK;
}
