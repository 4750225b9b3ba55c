/*
 * Turns an MPEG-4 stream into DXVA picture parameters and slice entries, one coded VOP per call of
 * next. The constructor parses the whole stream, and next copies a VOP's bytes and fields into the
 * picture before fillSlices and fillParams derive the rest from them. The reference surfaces and
 * the clock carry over from one VOP to the next, so the VOPs have to pass through in decoding
 * order.
 */
#include "mpeg4_feeder.h"

#include <algorithm>
#include <cstring>

namespace kqgtest {

namespace {

constexpr uint16_t kNone = 0xFFFF;
constexpr uint32_t kTypeB = 2;

// Most flags come from the layer, but the alternate scan is chosen by each VOP.
uint8_t volFlags(const Mpeg4Picture &vop)
{
    const Mpeg4Layer &l = vop.layer;
    return static_cast<uint8_t>(
        DXVA_MPEG4_ALWAYS | (l.interlaced ? DXVA_MPEG4_INTERLACED : 0) | (l.quantType ? DXVA_MPEG4_QUANT_TYPE : 0) |
        (l.quarterSample ? DXVA_MPEG4_QUARTER_SAMPLE : 0) | (l.dataPartitioned ? DXVA_MPEG4_DATA_PARTITIONED : 0) |
        (l.reversibleVlc ? DXVA_MPEG4_REVERSIBLE_VLC : 0) |
        (vop.alternateScan ? DXVA_MPEG4_ALTERNATE_VERTICAL_SCAN : 0));
}

}  // namespace

Mpeg4Feeder::Mpeg4Feeder(std::vector<uint8_t> stream, uint32_t surfaces)
    : stream_(std::move(stream)), surfaces_(surfaces)
{
    vops_ = Mpeg4Pictures(stream_, &error_);
}

// The decoding process's clock: TRD between the references, TRB from the older one.
void Mpeg4Feeder::advanceClock(const Mpeg4Picture &vop, _DXVA_PicParams_MPEG4_CnM *params)
{
    // Times are in ticks, resolution of them to a second. Take references at 29 and 32 with
    // resolution 30: the newer has moduloTimeBase 1 and increment 2, so ppTime_ is 3. A B picture
    // at tick 30 has moduloTimeBase 1 and increment 0, counted from the older reference's second,
    // and gets TRD 3 and TRB 3 - (32 - 30) = 1.
    const int64_t resolution = vop.layer.resolution;
    if (vop.codingType != kTypeB) {
        // Kept because B pictures count their seconds from the older reference's time base, not
        // from the one just advanced.
        lastTimeBase_ = timeBase_;
        timeBase_ += vop.moduloTimeBase;
        const int64_t time = timeBase_ * resolution + vop.timeIncrement;
        ppTime_ = time - lastNonBTime_;
        lastNonBTime_ = time;
    } else {
        const int64_t time = (lastTimeBase_ + vop.moduloTimeBase) * resolution + vop.timeIncrement;
        params->iTRD = static_cast<int32_t>(ppTime_);
        params->iTRB = static_cast<int32_t>(ppTime_ - (lastNonBTime_ - time));
    }
}

// One slice entry per video packet, the packets' places counted in the VOP's bytes.
void Mpeg4Feeder::fillSlices(const Mpeg4Picture &vop, Mpeg4FeedPicture *picture) const
{
    // Packet places are counted from vop.begin, but the bitstream buffer starts at the VOP itself,
    // so this distance is taken off. The loop works on copies, which leaves the parsed VOP as it
    // was.
    const size_t offset = vop.vop - vop.begin;
    for (Mpeg4VideoPacket packet : vop.packets) {
        packet.byte = packet.byte == 0 ? 0 : packet.byte - offset;  // the first starts the VOP
        packet.macroblockBit -= offset * 8;
        picture->packets.push_back(packet);
    }
    const uint32_t across = (width_ + 15) / 16;
    const uint32_t mbs = across * ((height_ + 15) / 16);
    const uint16_t vopFields = static_cast<uint16_t>(
        picture->intraDcVlcThr << DXVA_MPEG4_VOP_DC_THR_SHIFT | picture->fcodeForward << DXVA_MPEG4_VOP_FCODE_FORWARD_SHIFT |
        picture->fcodeBackward << DXVA_MPEG4_VOP_FCODE_BACKWARD_SHIFT | picture->codingType << DXVA_MPEG4_VOP_TYPE_SHIFT);
    for (size_t i = 0; i < picture->packets.size(); ++i) {
        const Mpeg4VideoPacket &p = picture->packets[i];
        const bool last = i + 1 == picture->packets.size();
        // A packet ends where the next one starts, the last at the end of the buffer.
        const size_t packetEnd = last ? picture->bitstream.size() : picture->packets[i + 1].byte;
        _DXVA_SliceInfo_MPEG4 slice{};
        // Addresses count macroblocks in raster order: with 22 across, address 100 is column 12 of
        // row 4.
        slice.wHorizontalPosition = static_cast<uint16_t>(p.macroblock % across);
        slice.wVerticalPosition = static_cast<uint16_t>(p.macroblock / across);
        slice.qwSliceDataLocation = p.macroblockBit / 8;
        slice.bStartBitOffset = static_cast<uint8_t>(p.macroblockBit % 8);
        // Counted from the whole byte that holds the first macroblock bit, so the bits before
        // bStartBitOffset are included. First bit 45 and packet end 100 give byte 5, bit offset 5
        // and (100 - 5) * 8 = 760 bits.
        slice.qwSliceBits = (packetEnd - p.macroblockBit / 8) * 8;
        // The count reaches to the next packet's first macroblock. At 352 x 288 there are 396, so
        // packets starting at 0 and 100 get 100 and 296.
        const uint32_t nextMb = last ? mbs : picture->packets[i + 1].macroblock;
        slice.wNumberMBsInSlice = static_cast<uint16_t>(nextMb - p.macroblock);
        slice.wQuantizerScale = static_cast<uint16_t>(p.quant);
        slice.wVopFields = vopFields;
        picture->slices.push_back(slice);
    }
}

void Mpeg4Feeder::fillParams(const Mpeg4Picture &vop, Mpeg4FeedPicture *picture)
{
    uint32_t surface = 0;
    // Two references hold at most two surfaces, so the search stops at 2 or below, and the modulo
    // matters only with fewer than three surfaces.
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
    pp.bVolFlags = volFlags(vop);
    pp.bRoundingType = vop.roundingType;
    // Has to run before the field distances below, which double the frame distances it sets. Those
    // are set for B pictures alone.
    advanceClock(vop, &pp);
    if (vop.layer.interlaced) {
        pp.iTRDField = 2 * pp.iTRD;
        pp.iTRBField = 2 * pp.iTRB;
    }
    // Done last, because the surface search and the reference indices above need the references as
    // they stood before this picture.
    if (type != kTypeB) {
        older_ = newer_;
        newer_ = static_cast<int32_t>(picture->surface);
    }
}

bool Mpeg4Feeder::next(Mpeg4FeedPicture *picture)
{
    while (nextVop_ < vops_.size()) {
        const Mpeg4Picture &vop = vops_[nextVop_++];
        // A VOP that is not coded is passed over entirely: it takes no surface and moves neither
        // the clock nor the references.
        if (!vop.coded)
            continue;
        *picture = Mpeg4FeedPicture{};
        // Set before fillSlices and fillParams, which compute macroblock positions and picture
        // size from these members.
        width_ = vop.layer.width;
        height_ = vop.layer.height;
        picture->bitstream.assign(stream_.begin() + static_cast<long>(vop.vop), stream_.begin() + static_cast<long>(vop.end));
        picture->codingType = vop.codingType;
        picture->intraDcVlcThr = vop.packets[0].dcThreshold;
        picture->fcodeForward = vop.fcodeForward;
        picture->fcodeBackward = vop.fcodeBackward;
        picture->layer = vop.layer;
        picture->roundingType = vop.roundingType;
        picture->topFieldFirst = vop.topFieldFirst;
        picture->alternateScan = vop.alternateScan;
        const std::vector<uint8_t> matrices = Mpeg4MatricesInForce(vop.layer);
        std::copy(matrices.begin(), matrices.end(), picture->matrices);
        fillSlices(vop, picture);
        fillParams(vop, picture);
        return true;
    }
    return false;
}

}  // namespace kqgtest
