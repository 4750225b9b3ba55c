#include "mpeg4_feeder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "support/bit_reader.h"
#include "support/mpeg2_syntax.h"

namespace kqgtest {

namespace {

constexpr uint8_t kLayerFirst = 0x20;
constexpr uint8_t kLayerLast = 0x2F;
constexpr uint8_t kVop = 0xB6;
constexpr uint16_t kNone = 0xFFFF;
constexpr uint32_t kTypeB = 2;
constexpr uint32_t kTypeS = 3;

constexpr uint8_t kDefaultIntra[64] = {
    8,  17, 18, 19, 21, 23, 25, 27, 17, 18, 19, 21, 23, 25, 27, 28, 20, 21, 22, 23, 24, 26,
    28, 30, 21, 22, 23, 24, 26, 28, 30, 32, 22, 23, 24, 26, 28, 30, 32, 35, 23, 24, 26, 28,
    30, 32, 35, 38, 25, 26, 28, 30, 32, 35, 38, 41, 27, 28, 30, 32, 35, 38, 41, 45};
constexpr uint8_t kDefaultNonIntra[64] = {
    16, 17, 18, 19, 20, 21, 22, 23, 17, 18, 19, 20, 21, 22, 23, 24, 18, 19, 20, 21, 22, 23,
    24, 25, 19, 20, 21, 22, 23, 24, 26, 27, 20, 21, 22, 23, 25, 26, 27, 28, 21, 22, 23, 24,
    26, 27, 28, 30, 22, 23, 24, 26, 27, 28, 30, 31, 23, 24, 25, 27, 28, 30, 31, 33};

// Bits of a value below n: at least 1.
uint32_t bitsFor(uint32_t n)
{
    uint32_t bits = 1;
    while ((1u << bits) < n)
        ++bits;
    return bits;
}

// A loaded matrix: up to 64 values in zig-zag order, a 0 ending it early and the last
// value repeated to the end.
void readMatrix(BitReader &r, uint8_t *raster)
{
    const std::array<uint8_t, 64> scan = Mpeg2ZigzagScan();
    uint32_t last = 0;
    int i = 0;
    for (; i < 64; ++i) {
        const uint32_t v = r.u(8);
        if (v == 0)
            break;
        raster[scan[i]] = static_cast<uint8_t>(last = v);
    }
    for (; i < 64; ++i)
        raster[scan[i]] = static_cast<uint8_t>(last);
}

// The zeros of a resync marker before its 1.
uint32_t markerZeros(uint32_t type, uint32_t forward, uint32_t backward)
{
    if (type == 0)
        return 16;
    if (type == kTypeB)
        return std::max(std::max(forward, backward) + 15, 17u);
    return forward + 15;
}

bool markerAt(const std::vector<uint8_t> &bytes, size_t at, uint32_t zeros)
{
    BitReader r(bytes, at);
    try {
        return r.u(static_cast<int>(zeros)) == 0 && r.u(1) == 1;
    } catch (const std::out_of_range &) {
        return false;
    }
}

}  // namespace

Mpeg4Feeder::Mpeg4Feeder(std::vector<uint8_t> stream, uint32_t surfaces)
    : stream_(std::move(stream)), surfaces_(surfaces)
{
    memcpy(intra_, kDefaultIntra, 64);
    memcpy(nonIntra_, kDefaultNonIntra, 64);
    position_ = NextStartCode(stream_, 0);
}

bool Mpeg4Feeder::fail(const std::string &reason)
{
    error_ = reason;
    return false;
}

bool Mpeg4Feeder::parseLayer(size_t at)
{
    BitReader r(stream_, at + 4);
    r.u(1);  // random_accessible_vol
    r.u(8);  // video_object_type_indication
    if (r.u(1)) {
        verid_ = r.u(4);
        r.u(3);
    }
    if (r.u(4) == 0xF)
        r.u(16);  // par_width, par_height
    if (r.u(1)) {
        r.u(2 + 1);  // chroma_format, low_delay
        if (r.u(1))
            r.u(15 + 1 + 15 + 1 + 15 + 1 + 3 + 11 + 1 + 15 + 1);
    }
    if (r.u(2) != 0)
        return fail("a layer shape that is not rectangular");
    r.u(1);
    resolution_ = r.u(16);
    incrementBits_ = bitsFor(resolution_);
    r.u(1);
    if (r.u(1))
        r.u(static_cast<int>(incrementBits_));
    r.u(1);
    width_ = r.u(13);
    r.u(1);
    height_ = r.u(13);
    r.u(1);
    interlaced_ = r.u(1);
    r.u(1);  // obmc_disable
    if (r.u(verid_ == 1 ? 1 : 2) != 0)
        return fail("sprites");
    if (r.u(1)) {
        quantPrecision_ = r.u(4);
        r.u(4);
    }
    quantType_ = r.u(1);
    memcpy(intra_, kDefaultIntra, 64);
    memcpy(nonIntra_, kDefaultNonIntra, 64);
    if (quantType_) {
        if (r.u(1))
            readMatrix(r, intra_);
        if (r.u(1))
            readMatrix(r, nonIntra_);
    }
    quarterSample_ = verid_ != 1 && r.u(1);
    if (!r.u(1))
        return fail("complexity estimation");
    resyncDisabled_ = r.u(1);
    dataPartitioned_ = r.u(1);
    reversibleVlc_ = dataPartitioned_ && r.u(1);
    if (verid_ != 1 && (r.u(1) || r.u(1)))
        return fail("newpred or reduced resolution");
    if (r.u(1))
        return fail("scalability");
    haveLayer_ = true;
    return true;
}

bool Mpeg4Feeder::parseVop(size_t at, size_t end, Mpeg4FeedPicture *picture)
{
    picture->bitstream.assign(stream_.begin() + static_cast<long>(at), stream_.begin() + static_cast<long>(end));
    const std::vector<uint8_t> &vop = picture->bitstream;
    BitReader r(vop, 4);
    const uint32_t type = r.u(2);
    uint32_t modulo = 0;
    while (r.u(1))
        ++modulo;
    r.u(1);
    const uint32_t increment = r.u(static_cast<int>(incrementBits_));
    r.u(1);
    if (!r.u(1))
        return true;  // not coded: nothing to decode
    // The decoding process's clock: TRD between the references, TRB from the older one.
    if (type != kTypeB) {
        lastTimeBase_ = timeBase_;
        timeBase_ += modulo;
        const int64_t time = timeBase_ * resolution_ + increment;
        ppTime_ = time - lastNonBTime_;
        lastNonBTime_ = time;
    } else {
        const int64_t time = (lastTimeBase_ + modulo) * resolution_ + increment;
        picture->params.iTRD = static_cast<int32_t>(ppTime_);
        picture->params.iTRB = static_cast<int32_t>(ppTime_ - (lastNonBTime_ - time));
    }
    if (type == 1 || type == kTypeS)
        picture->params.bRoundingType = static_cast<uint8_t>(r.u(1));
    picture->codingType = type;
    picture->intraDcVlcThr = r.u(3);
    uint32_t alternateScan = 0;
    if (interlaced_) {
        r.u(1);  // top_field_first
        alternateScan = r.u(1);
    }
    const uint32_t quant = r.u(static_cast<int>(quantPrecision_));
    if (type != 0)
        picture->fcodeForward = r.u(3);
    if (type == kTypeB)
        picture->fcodeBackward = r.u(3);
    picture->params.bVolFlags = static_cast<uint8_t>(
        DXVA_MPEG4_ALWAYS | (interlaced_ ? DXVA_MPEG4_INTERLACED : 0) | (quantType_ ? DXVA_MPEG4_QUANT_TYPE : 0) |
        (quarterSample_ ? DXVA_MPEG4_QUARTER_SAMPLE : 0) | (dataPartitioned_ ? DXVA_MPEG4_DATA_PARTITIONED : 0) |
        (reversibleVlc_ ? DXVA_MPEG4_REVERSIBLE_VLC : 0) | (alternateScan ? DXVA_MPEG4_ALTERNATE_VERTICAL_SCAN : 0));
    picture->packets.push_back({0, quant, r.position()});
    return findPackets(vop, r.position() / 8, picture);
}

// The video packets behind the byte-aligned resync markers: macroblock number, quantiser
// and the optional repeated header.
bool Mpeg4Feeder::findPackets(const std::vector<uint8_t> &vop, size_t firstMbByte, Mpeg4FeedPicture *picture)
{
    if (resyncDisabled_)
        return true;
    const uint32_t zeros = markerZeros(picture->codingType, picture->fcodeForward, picture->fcodeBackward);
    const uint32_t mbs = ((width_ + 15) / 16) * ((height_ + 15) / 16);
    for (size_t at = firstMbByte + 1; at + 2 < vop.size(); ++at) {
        if (vop[at] != 0 || vop[at + 1] != 0 || !markerAt(vop, at, zeros))
            continue;
        BitReader r(vop, at);
        r.u(static_cast<int>(zeros + 1));
        Mpeg4FeedPacket packet;
        packet.markerByte = at;
        packet.macroblockNumber = r.u(static_cast<int>(bitsFor(mbs)));
        packet.quantiser = r.u(static_cast<int>(quantPrecision_));
        if (r.u(1)) {
            while (r.u(1)) {
            }
            r.u(1);
            r.u(static_cast<int>(incrementBits_));
            r.u(1);
            const uint32_t type = r.u(2);
            r.u(3);
            if (type != 0)
                r.u(3);
            if (type == kTypeB)
                r.u(3);
        }
        packet.firstBit = r.position();
        if (packet.macroblockNumber <= picture->packets.back().macroblockNumber || packet.macroblockNumber >= mbs)
            return fail("a resync marker with macroblock " + std::to_string(packet.macroblockNumber));
        picture->packets.push_back(packet);
        at = packet.firstBit / 8;
    }
    return true;
}

void Mpeg4Feeder::finishPicture(Mpeg4FeedPicture *picture)
{
    const uint32_t across = (width_ + 15) / 16;
    const uint32_t mbs = across * ((height_ + 15) / 16);
    const uint16_t vopFields = static_cast<uint16_t>(
        picture->intraDcVlcThr << DXVA_MPEG4_VOP_DC_THR_SHIFT | picture->fcodeForward << DXVA_MPEG4_VOP_FCODE_FORWARD_SHIFT |
        picture->fcodeBackward << DXVA_MPEG4_VOP_FCODE_BACKWARD_SHIFT | picture->codingType << DXVA_MPEG4_VOP_TYPE_SHIFT);
    for (size_t i = 0; i < picture->packets.size(); ++i) {
        const Mpeg4FeedPacket &p = picture->packets[i];
        const size_t packetEnd = i + 1 < picture->packets.size() ? picture->packets[i + 1].markerByte
                                                                 : picture->bitstream.size();
        _DXVA_SliceInfo_MPEG4 slice{};
        slice.wHorizontalPosition = static_cast<uint16_t>(p.macroblockNumber % across);
        slice.wVerticalPosition = static_cast<uint16_t>(p.macroblockNumber / across);
        slice.qwSliceDataLocation = p.firstBit / 8;
        slice.bStartBitOffset = static_cast<uint8_t>(p.firstBit % 8);
        slice.qwSliceBits = (packetEnd - p.firstBit / 8) * 8;
        const uint32_t nextMb = i + 1 < picture->packets.size() ? picture->packets[i + 1].macroblockNumber : mbs;
        slice.wNumberMBsInSlice = static_cast<uint16_t>(nextMb - p.macroblockNumber);
        slice.wQuantizerScale = static_cast<uint16_t>(p.quantiser);
        slice.wVopFields = vopFields;
        picture->slices.push_back(slice);
    }
    memcpy(picture->matrices, intra_, 64);
    memcpy(picture->matrices + 64, nonIntra_, 64);

    uint32_t surface = 0;
    while (static_cast<int32_t>(surface) == older_ || static_cast<int32_t>(surface) == newer_)
        ++surface;
    picture->surface = surface % surfaces_;
    _DXVA_PicParams_MPEG4_CnM &pp = picture->params;
    const uint32_t type = picture->codingType;
    const int32_t forward = type == kTypeB ? older_ : type != 0 ? newer_ : -1;
    const int32_t backward = type == kTypeB ? newer_ : -1;
    pp.wDecodedPictureIndex = pp.wDeblockedPictureIndex = static_cast<uint16_t>(picture->surface);
    pp.wForwardRefPictureIndex = forward < 0 ? kNone : static_cast<uint16_t>(forward);
    pp.wBackwardRefPictureIndex = backward < 0 ? kNone : static_cast<uint16_t>(backward);
    pp.wPicWidth = static_cast<uint16_t>(width_);
    pp.wPicHeight = static_cast<uint16_t>(height_);
    pp.bMacroblockWidthMinus1 = pp.bMacroblockHeightMinus1 = 15;
    pp.bBlockWidthMinus1 = pp.bBlockHeightMinus1 = 7;
    pp.bBPPminus1 = 7;
    pp.bPicStructure = 3;
    if (interlaced_) {
        pp.iTRDField = 2 * pp.iTRD;
        pp.iTRBField = 2 * pp.iTRB;
    }
    if (type != kTypeB) {
        older_ = newer_;
        newer_ = static_cast<int32_t>(picture->surface);
    }
}

bool Mpeg4Feeder::next(Mpeg4FeedPicture *picture)
{
    while (position_ + 3 < stream_.size()) {
        const size_t at = position_;
        const uint8_t code = stream_[at + 3];
        const size_t end = NextStartCode(stream_, at + 4);
        position_ = end;
        *picture = Mpeg4FeedPicture{};
        try {
            if (code >= kLayerFirst && code <= kLayerLast && !parseLayer(at))
                return false;
            if (code != kVop)
                continue;
            if (!haveLayer_)
                return fail("a VOP before its layer");
            if (!parseVop(at, end, picture))
                return false;
        } catch (const std::out_of_range &) {
            return fail("a header runs past its unit at byte " + std::to_string(at));
        }
        if (picture->packets.empty())
            continue;  // not coded
        finishPicture(picture);
        return true;
    }
    return false;
}

}  // namespace kqgtest
