// MPEG-2 video syntax read by the tests themselves, independently of the driver: the slices
// of a stream as the file holds them, the first macroblock's column of a slice (which
// ffmpeg's trace_headers does not print) and the zigzag scan.
//
//   const auto pictures = kqgtest::Mpeg2PictureSlices(stream);
//   uint32_t column = kqgtest::Mpeg2FirstMacroblockColumn(stream, pictures[0][0]);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/bit_reader.h"

namespace kqgtest {

// One slice: from its start code up to the next start code.
struct Mpeg2Slice {
    size_t offset;  // in the stream
    size_t size;
};

// The slices of each picture of the stream, in stream order.
std::vector<std::vector<Mpeg2Slice>> Mpeg2PictureSlices(const std::vector<uint8_t> &stream);

// The picture's slices one after another, start codes included.
std::vector<uint8_t> Mpeg2SliceBytes(const std::vector<uint8_t> &stream, const std::vector<Mpeg2Slice> &slices);

// A macroblock_address_increment read at the reader's position, escapes included; throws
// std::invalid_argument when no code matches.
uint32_t Mpeg2MacroblockAddressIncrement(BitReader &r);

// The column of a slice's first macroblock: the slice header read from behind its start
// code (quantiser scale, the optional intra-slice byte and extra information), then the
// address increment.
uint32_t Mpeg2FirstMacroblockColumn(const std::vector<uint8_t> &stream, const Mpeg2Slice &slice);

// The zigzag scan of an n x n block, walked along the anti-diagonals: entry i is the
// raster position (row * n + column) of the i-th coefficient. The 8 x 8 one is MPEG-2's,
// and H.264's for frame macroblocks.
std::vector<uint8_t> ZigzagScan(int n);
std::array<uint8_t, 64> Mpeg2ZigzagScan();

}  // namespace kqgtest
