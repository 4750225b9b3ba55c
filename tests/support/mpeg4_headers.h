// An independent reading of an MPEG-4 Part 2 elementary stream's headers (video object
// layer, VOP, video packets), for tests that compare what a driver hands on with the
// stream itself: ffmpeg's trace_headers does not cover MPEG-4 Part 2.
//
//   const std::vector<kqgtest::Mpeg4Picture> pictures = kqgtest::Mpeg4Pictures(bytes);
//   for (const kqgtest::Mpeg4VideoPacket &p : pictures[0].packets) ... p.macroblockBit ...
//
// A picture is what a client hands on for one VOP: the bytes from the end of the previous
// picture up to the first start code behind its VOP start code (headers before the VOP
// included). Streams with shapes, sprites, complexity estimation, newpred, reduced
// resolution or scalability are refused (the reader stops at the first such header and
// reports it in `Mpeg4Pictures`'s `error`), as are video packets whose macroblock numbers
// do not rise within the VOP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kqgtest {

struct Mpeg4Layer {
    uint32_t verid = 1;
    uint32_t resolution = 0;  // vop_time_increment_resolution
    uint32_t width = 0;
    uint32_t height = 0;
    bool interlaced = false;
    uint32_t spriteEnable = 0;
    uint32_t quantPrecision = 5;
    bool quantType = false;
    // The matrices in force, in the stream's (zigzag) order; empty where the layer loads none.
    std::vector<uint8_t> intraMatrix;
    std::vector<uint8_t> nonIntraMatrix;
    bool quarterSample = false;
    bool resyncDisabled = false;
    bool dataPartitioned = false;
    bool reversibleVlc = false;
};

// One video packet; the VOP's own data is the first, at macroblock 0.
struct Mpeg4VideoPacket {
    size_t byte;            // where it starts (its resync marker, or the picture's start)
    uint64_t macroblockBit; // its first macroblock's bit, from the picture's start
    uint32_t macroblock;
    uint32_t quant;         // the quantiser in force for it
    uint32_t codingType;    // the VOP's, or its header extension's
    uint32_t dcThreshold;
};

struct Mpeg4Picture {
    size_t begin = 0;  // in the stream
    size_t end = 0;
    size_t vop = 0;    // its VOP start code, in the stream
    bool coded = true;
    uint32_t codingType = 0;  // 0 I, 1 P, 2 B, 3 S
    uint32_t moduloTimeBase = 0;  // the seconds the VOP's time base moves on
    uint32_t timeIncrement = 0;
    bool roundingType = false;
    bool topFieldFirst = false;
    bool alternateScan = false;
    uint32_t fcodeForward = 0;
    uint32_t fcodeBackward = 0;
    Mpeg4Layer layer;
    std::vector<Mpeg4VideoPacket> packets;
};

// The layer's matrices as a client hands them on, raster order: intra, then non-intra;
// the default one where the layer loads none.
std::vector<uint8_t> Mpeg4MatricesInForce(const Mpeg4Layer &layer);

// The pictures of a stream in order; an empty list, with the reason in `error`, where the
// reader cannot follow the stream.
std::vector<Mpeg4Picture> Mpeg4Pictures(const std::vector<uint8_t> &stream, std::string *error);

}  // namespace kqgtest
