// A test-side MPEG-4 Part 2 front end, independent of the driver: from the stream's own
// reading of its headers (support/mpeg4_headers) it gives per VOP what a front end hands a
// DXVA decoder: the picture parameters in pixels, the 128-byte matrix block (intra, then
// non-intra, raster order), one slice entry per video packet (the VOP's first packet
// included) and the VOP's bytes, start code included, as the bitstream.
//
// Streams the header reader refuses make next() fail with its reason in error(). VOPs
// that are not coded are passed over. Pictures live in surfaces 0 .. surfaces - 1: a new
// picture takes the lowest surface neither reference holds. The temporal distances of a
// B-VOP are the decoding process's TRD and TRB in ticks; an interlaced layer's field
// distances are given as twice those.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/dxva_buffers.h"
#include "support/mpeg4_headers.h"

namespace kqgtest {

struct Mpeg4FeedPicture {
    _DXVA_PicParams_MPEG4_CnM params{};
    uint8_t matrices[DXVA_MPEG4_MATRIX_BYTES] = {};
    std::vector<_DXVA_SliceInfo_MPEG4> slices;
    std::vector<uint8_t> bitstream;
    // The video packets, their bytes and bits counted in `bitstream`.
    std::vector<Mpeg4VideoPacket> packets;
    uint32_t codingType = 0;  // 0 I, 1 P, 2 B, 3 S
    uint32_t intraDcVlcThr = 0;
    uint32_t fcodeForward = 0, fcodeBackward = 0;
    uint32_t surface = 0;
    // The layer in force and the VOP's own flags, as an application reads them.
    Mpeg4Layer layer;
    bool roundingType = false, topFieldFirst = false, alternateScan = false;
};

class Mpeg4Feeder {
public:
    Mpeg4Feeder(std::vector<uint8_t> stream, uint32_t surfaces);
    bool next(Mpeg4FeedPicture *picture);
    const std::string &error() const { return error_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }

private:
    void advanceClock(const Mpeg4Picture &vop, _DXVA_PicParams_MPEG4_CnM *params);
    void fillSlices(const Mpeg4Picture &vop, Mpeg4FeedPicture *picture) const;
    void fillParams(const Mpeg4Picture &vop, Mpeg4FeedPicture *picture);

    std::vector<uint8_t> stream_;
    std::vector<Mpeg4Picture> vops_;
    size_t nextVop_ = 0;
    uint32_t surfaces_;
    std::string error_;
    uint32_t width_ = 0, height_ = 0;
    // The decoding process's clock.
    int64_t timeBase_ = 0, lastTimeBase_ = 0, lastNonBTime_ = 0, ppTime_ = 0;
    int32_t older_ = -1, newer_ = -1;
};

}  // namespace kqgtest
