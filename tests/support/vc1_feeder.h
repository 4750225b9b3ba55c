// A test-side VC-1 front end, independent of the driver. Debian's ffprobe hands over the
// stream's codec data and its packets as the container holds them (ASF payloads); the
// feeder reads the sequence header (Simple and Main: the four-byte sequence record;
// Advanced: the sequence and entry-point headers) and each picture header's type, and
// gives per picture what the VDPAU front end hands a DXVA decoder: the picture parameters
// with the sequence and entry-point flags packed into them (sizes in pixels minus one),
// one slice for the whole picture, and the picture's bytes (an Advanced picture without a
// start code gets a frame start code in front), zero-padded to a multiple of 128.
//
// Pictures live in surfaces 0 .. surfaces - 1: a new picture takes the lowest surface
// neither reference holds. Skipped pictures (packets of at most one byte, or the skipped
// picture type) are passed over.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "device/dxva_buffers.h"

namespace kqgtest {

// The sequence and entry-point facts, named as the media index names them.
struct Vc1SequenceFacts {
    bool advanced = false;
    std::map<std::string, uint32_t> values;

    uint32_t operator[](const std::string &name) const
    {
        const auto it = values.find(name);
        return it == values.end() ? 0 : it->second;
    }
};

enum class Vc1PictureType { I, P, B, BI, Skipped };

struct Vc1FeedPicture {
    DXVA_PictureParameters params{};
    DXVA_SliceInfo slice{};
    std::vector<uint8_t> bitstream;  // what the front end copies, padded
    std::vector<uint8_t> packet;     // the picture's bytes as the container holds them
    Vc1PictureType type = Vc1PictureType::I;
    uint32_t surface = 0;
};

class Vc1Feeder {
public:
    // The first `packets` packets of the file.
    Vc1Feeder(const std::string &path, uint32_t packets, uint32_t surfaces);
    bool next(Vc1FeedPicture *picture);
    const std::string &error() const { return error_; }
    const Vc1SequenceFacts &facts() const { return facts_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }

private:
    bool readSequence(const std::vector<uint8_t> &codecData);
    Vc1PictureType pictureType(const std::vector<uint8_t> &packet) const;
    void fillParams(Vc1FeedPicture *picture) const;

    std::vector<std::vector<uint8_t>> packets_;
    size_t nextPacket_ = 0;
    uint32_t surfaces_;
    Vc1SequenceFacts facts_;
    std::string error_;
    uint32_t width_ = 0, height_ = 0;
    int32_t older_ = -1, newer_ = -1;
};

// The packing of the VDPAU front end for one picture of a sequence: the sequence and
// entry-point flags, the picture type and the profile, into the DXVA parameters.
DXVA_PictureParameters PackVc1Parameters(const Vc1SequenceFacts &facts, Vc1PictureType type, uint32_t width,
                                         uint32_t height);

// The header facts of a media index row ("name=value;..."), numbers only; `profile` as
// 0 simple, 1 main, 3 advanced.
std::map<std::string, uint32_t> Vc1IndexFacts(const std::string &indexPath, const std::string &file);

}  // namespace kqgtest
