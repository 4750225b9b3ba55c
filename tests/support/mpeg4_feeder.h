// A test-side MPEG-4 Part 2 front end, independent of the driver: it reads an elementary
// stream (visual object sequence, visual object, video object layer and VOP headers, and
// the video packet headers behind each resync marker) and gives per VOP what a front end
// hands a DXVA decoder: the picture parameters in pixels, the 128-byte matrix block
// (intra, then non-intra, raster order), one slice entry per video packet (the VOP's
// first packet included) and the VOP's bytes, start code included, as the bitstream.
//
// Rectangular layers without sprites, scalability, newpred, reduced resolution or
// complexity estimation; anything else makes next() fail with the reason in error().
// VOPs that are not coded are passed over. Pictures live in surfaces 0 .. surfaces - 1: a
// new picture takes the lowest surface neither reference holds. The temporal distances of
// a B-VOP are the decoding process's TRD and TRB in ticks; an interlaced layer's field
// distances are given as twice those.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/dxva_buffers.h"

namespace kqgtest {

// A video packet as the stream codes it.
struct Mpeg4FeedPacket {
    uint32_t macroblockNumber = 0;
    uint32_t quantiser = 0;
    uint64_t firstBit = 0;  // of its first macroblock, in the VOP's bytes
    size_t markerByte = 0;  // where its resync marker starts (0 for the VOP's first packet)
};

struct Mpeg4FeedPicture {
    _DXVA_PicParams_MPEG4_CnM params{};
    uint8_t matrices[DXVA_MPEG4_MATRIX_BYTES] = {};
    std::vector<_DXVA_SliceInfo_MPEG4> slices;
    std::vector<uint8_t> bitstream;
    std::vector<Mpeg4FeedPacket> packets;
    uint32_t codingType = 0;  // 0 I, 1 P, 2 B, 3 S
    uint32_t intraDcVlcThr = 0;
    uint32_t fcodeForward = 0, fcodeBackward = 0;
    uint32_t surface = 0;
};

class Mpeg4Feeder {
public:
    Mpeg4Feeder(std::vector<uint8_t> stream, uint32_t surfaces);
    bool next(Mpeg4FeedPicture *picture);
    const std::string &error() const { return error_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }

private:
    bool fail(const std::string &reason);
    bool parseLayer(size_t at);
    bool parseVop(size_t at, size_t end, Mpeg4FeedPicture *picture);
    bool findPackets(const std::vector<uint8_t> &vop, size_t firstMbByte, Mpeg4FeedPicture *picture);
    void finishPicture(Mpeg4FeedPicture *picture);

    std::vector<uint8_t> stream_;
    size_t position_ = 0;
    uint32_t surfaces_;
    std::string error_;
    bool haveLayer_ = false;
    uint32_t verid_ = 1;
    uint32_t resolution_ = 0, incrementBits_ = 0;
    uint32_t width_ = 0, height_ = 0;
    bool interlaced_ = false, quantType_ = false, quarterSample_ = false;
    bool resyncDisabled_ = false, dataPartitioned_ = false, reversibleVlc_ = false;
    uint32_t quantPrecision_ = 5;
    uint8_t intra_[64] = {}, nonIntra_[64] = {};  // raster order
    // The decoding process's clock.
    int64_t timeBase_ = 0, lastTimeBase_ = 0, lastNonBTime_ = 0, ppTime_ = 0;
    int32_t older_ = -1, newer_ = -1;
};

}  // namespace kqgtest
