// The words the video engines' command blocks carry, worked out from an independent parse
// of the picture (the test-side readers' DXVA pictures and stream facts), for the tests that
// compare them with what reaches the engine: the expected words, or for the MPEG-2 slice
// blocks a check of them (test failures where they differ).
#pragma once

#include <cstdint>
#include <vector>

#include "device/dxva_buffers.h"
#include "support/mpeg2_feeder.h"
#include "support/vc1_feeder.h"

namespace kqgtest {

// H.264 on the VCP engine: dwords 16 to 31 of slice s's record, for a slice of
// `sliceBytes` bytes in a picture whose surface has entry `currentEntry` of the surface table.
std::vector<uint32_t> H264SliceWords(const DXVA_PicParams_H264 &pp, uint32_t s, uint32_t sliceBytes,
                                     uint32_t currentEntry);
// The chroma QP of the standard's table for qPI.
uint32_t H264ChromaQp(uint32_t qpi);

// MPEG-2 on the VCP engine: the slice blocks (256 words each, one per slice) of a picture
// whose bitstream takes `paddedSize` bytes: positions, sizes, macroblocks, the control word
// of the picture's syntax and the matrices in force.
void ExpectMpeg2SliceBlocks(const Mpeg2FeedPicture &picture, const uint32_t *blocks, uint32_t paddedSize);

// MPEG-4 Part 2 on the VCP engine: the largest running quantiser that keeps the intra DC VLC
// for intra_dc_vlc_thr, and a direct-mode ratio num / den in 8.24 fixed point (0 for den 0).
uint32_t Mpeg4DcThreshold(uint32_t thr);
uint32_t Mpeg4Ratio(int32_t num, int32_t den);

// VC-1 on the VCP engine: the second pass's flags word from the sequence's facts and the
// picture's type.
uint32_t Vc1SecondPassFlags(const Vc1SequenceFacts &facts, Vc1PictureType type);

}  // namespace kqgtest
