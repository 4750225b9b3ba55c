// A reader of IVF files and of the VP8 frame header, for tests: the frames as the file
// holds them, and what each frame's first bytes say (RFC 6386: the 3-byte frame tag and,
// for a key frame, the start code and the dimensions), with the frame's updates of the
// reference frames from the boolean-coded header of its first partition.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kqgtest {

struct IvfFile {
    uint32_t width = 0, height = 0;  // from the file header
    std::vector<std::vector<uint8_t>> frames;
    std::string error;  // empty for a whole file of VP8 frames
};

// The frames of an IVF file: a 32-byte file header ("DKIF", its length at byte 6, the
// codec at 8, the size at 12), then per frame its size, a time stamp and its bytes.
IvfFile readIvf(const std::string &path);

struct Vp8FrameHeader {
    bool key = false;
    uint32_t tag = 0;  // the frame tag's 24 bits
    uint32_t version = 0, show = 0, firstPartition = 0;
    uint32_t width = 0, height = 0;  // key frames only, without the scaling bits
    bool valid = false;              // the frame holds its header (and a key frame its start code)
    // What the frame does to the references (a key frame refreshes all three): the frames
    // refreshed with itself, and the copies into the golden and alternate frames before
    // (1 the last frame, 2 the alternate or golden frame one).
    bool refreshLast = true, refreshGolden = true, refreshAlternate = true;
    uint32_t copyToGolden = 0, copyToAlternate = 0;
};

Vp8FrameHeader readVp8FrameHeader(const std::vector<uint8_t> &frame);

}  // namespace kqgtest
