// A test-side MPEG-2 front end, independent of the driver: it reads an elementary stream
// (sequence header and extension, quantiser matrices, picture header, picture coding
// extension, slice headers and each slice's first macroblock address) and gives per
// picture what a front end hands a DXVA decoder: the picture parameters, the matrices in
// force, one slice entry per slice and the slices one after another in a bitstream buffer.
//
// Frame and field pictures of 4:2:0 streams up to 2800 lines. Pictures live in surfaces
// 0 .. surfaces - 1: a new picture takes the lowest surface neither reference holds.
// Every parsed syntax element is recorded with its trace name, so a test can compare the
// parse with ffmpeg's header trace (trace_headers.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "device/dxva_buffers.h"

namespace kqgtest {

// The syntax elements of one unit as parsed.
struct Mpeg2ParsedUnit {
    std::string kind;  // "Sequence Header", "Picture Header", "Picture Coding Extension", "Slice Header"
    std::vector<std::pair<std::string, int64_t>> elements;
};

// The picture's syntax as the stream codes it.
struct Mpeg2FeedSyntax {
    uint32_t codingType = 0;  // 1 I, 2 P, 3 B
    uint32_t fCode[2][2] = {};
    uint32_t intraDcPrecision = 0;
    uint32_t pictureStructure = 3;
    uint32_t topFieldFirst = 0;
    uint32_t framePredFrameDct = 0;
    uint32_t concealmentMotionVectors = 0;
    uint32_t qScaleType = 0;
    uint32_t intraVlcFormat = 0;
    uint32_t alternateScan = 0;
    bool secondField = false;
    // Zig-zag order, as coded.
    std::array<uint8_t, 64> intraMatrix{};
    std::array<uint8_t, 64> nonIntraMatrix{};
};

struct Mpeg2FeedPicture {
    DXVA_PictureParameters params{};
    DXVA_QmatrixData matrices{};
    std::vector<DXVA_SliceInfo> slices;
    std::vector<uint8_t> bitstream;  // the slices, start codes included, unpadded
    Mpeg2FeedSyntax syntax;
    uint32_t surface = 0;
};

class Mpeg2Feeder {
public:
    Mpeg2Feeder(std::vector<uint8_t> stream, uint32_t surfaces);
    // The next picture in decoding order; false at the end or on a failure (error()).
    bool next(Mpeg2FeedPicture *picture);
    const std::string &error() const { return error_; }
    const std::vector<Mpeg2ParsedUnit> &parsedUnits() const { return units_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }

private:
    bool fail(const std::string &reason);
    void parseSequenceHeader(size_t at);
    void parseExtension(size_t at, Mpeg2FeedSyntax *syntax);
    void parsePictureHeader(size_t at, Mpeg2FeedSyntax *syntax);
    bool addSlice(size_t at, size_t end, Mpeg2FeedPicture *picture);
    void finishPicture(Mpeg2FeedPicture *picture);

    std::vector<uint8_t> stream_;
    size_t position_ = 0;
    uint32_t surfaces_;
    std::string error_;
    std::vector<Mpeg2ParsedUnit> units_;
    uint32_t width_ = 0, height_ = 0;
    std::array<uint8_t, 64> intra_{}, nonIntra_{};
    // The two latest reference pictures' surfaces (older, newer); -1 for none.
    int32_t older_ = -1, newer_ = -1;
    int32_t firstField_ = -1;  // the surface of a first field whose second is to come
};

}  // namespace kqgtest
