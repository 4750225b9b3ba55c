// The VA-API buffers an application hands libva for one picture, filled from the test-side
// readers' parse of a real stream (support/h264_feeder, mpeg2_feeder, mpeg4_feeder,
// vc1_feeder, ivf_reader), as a VA-API application fills them: the picture parameters, the
// inverse-quantisation matrix, one slice-parameter and one slice-data buffer per slice. The
// readers' pictures live in surface numbers 0 ... n - 1; `surfaces` gives the VA surface
// of each number.
//
//   for (kqgtest::H264FeedPicture p; feeder.next(&p);)
//       session.picture(session.surface(p.surface), kqgtest::VaH264Picture(p, session.surfaces(), false));
#pragma once

#include <va/va.h>

#include <vector>

#include "support/h264_feeder.h"
#include "support/ivf_reader.h"
#include "support/mpeg2_feeder.h"
#include "support/mpeg4_feeder.h"
#include "support/va_client/va_buffer.h"
#include "support/vc1_feeder.h"

namespace kqgtest {

// H.264: the slices as NAL units, each behind a start code of its own when `startCodes`.
std::vector<VaBuffer> VaH264Picture(const H264FeedPicture &picture, const std::vector<VASurfaceID> &surfaces,
                                    bool startCodes);

// The lists of the picture parameters in coded order as VA-API takes them: raster order.
VAIQMatrixBufferH264 VaH264Matrix(const DXVA_Qmatrix_H264 &coded);

// MPEG-2, of the stream's horizontal and vertical size.
std::vector<VaBuffer> VaMpeg2Picture(const Mpeg2FeedPicture &picture, const std::vector<VASurfaceID> &surfaces,
                                     uint32_t width, uint32_t height);

// MPEG-4 Part 2: one slice, the video object plane's data from its first macroblock's byte.
std::vector<VaBuffer> VaMpeg4Picture(const Mpeg4FeedPicture &picture, const std::vector<VASurfaceID> &surfaces);

// VC-1 of the sequence's facts: one slice, the picture's bytes as the container holds them
// (an Advanced picture without its frame start code).
std::vector<VaBuffer> VaVc1Picture(const Vc1FeedPicture &picture, const Vc1SequenceFacts &facts,
                                   const std::vector<VASurfaceID> &surfaces, uint32_t width, uint32_t height);

// VP8 in the family's own layout: the frame's size in macroblocks, its byte count and frame
// tag, then its three references (last, golden and alternate) as surfaces.
struct Vp8References {
    VASurfaceID last = VA_INVALID_SURFACE, golden = VA_INVALID_SURFACE, alternate = VA_INVALID_SURFACE;
};
std::vector<VaBuffer> VaVp8Picture(const std::vector<uint8_t> &frame, uint32_t width, uint32_t height,
                                   const Vp8References &references);

}  // namespace kqgtest
