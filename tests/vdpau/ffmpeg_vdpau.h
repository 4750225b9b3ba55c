// Debian's ffmpeg decoding a real stream through VDPAU (-hwaccel vdpau) over the recording
// test build of the library (support/recording_driver), and what each picture handed to
// the decode device, for tests that compare it with an independent parse of the stream.
//
//   class FfmpegVdpauH264Test : public vdputest::FfmpegVdpauTest {};
//   const std::vector<vdputest::RecordedPicture> pictures = decodeThroughVdpau(path);
//   const std::vector<uint8_t> &parameters = pictures[0].buffers.at(150);
#pragma once

#include <string>
#include <vector>

#include "support/client_program.h"
#include "support/decode_records.h"

namespace vdputest {

using kqgtest::RecordedPicture;

class FfmpegVdpauTest : public kqgtest::ClientProgramTest {
protected:
    FfmpegVdpauTest();

    // Decodes the stream to the end (a test failure when ffmpeg fails or complains); the
    // pictures the decoders handed on.
    std::vector<RecordedPicture> decodeThroughVdpau(const std::string &stream);
};

}  // namespace vdputest
