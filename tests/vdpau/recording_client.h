// Debian's ffmpeg decoding a stream through VDPAU (-hwaccel vdpau) over the recording test
// build of the library (support/recording_driver), and the pictures it handed on, as the
// recording chip device wrote them.
//
//   class FfmpegVdpauTest : public vdputest::RecordingClientTest {};
//   TEST_F(FfmpegVdpauTest, ...) {
//       const std::vector<vdputest::RecordedPicture> pictures = decode(stream);
//   }
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/client_program.h"

namespace vdputest {

// One picture: its render-target slot and its compressed buffers by type.
struct RecordedPicture {
    uint32_t target = 0;
    std::map<uint32_t, std::vector<uint8_t>> buffers;
};

// The pictures of a record file; a test failure where a record is cut short.
std::vector<RecordedPicture> RecordsOf(const std::string &text);

class RecordingClientTest : public kqgtest::ClientProgramTest {
protected:
    RecordingClientTest();

    // Runs ffmpeg over the stream to the end, with a test failure unless it exits 0 and
    // prints nothing; the pictures the decoder handed on.
    std::vector<RecordedPicture> decode(const std::string &stream);
};

// The reference slots of pictures in decode order: a predicted picture refers to the last
// intra or predicted one, a bidirectional picture to the last two (0xffff: none).
class ReferenceSlots {
public:
    // The forward and backward references of the next picture, of kind 'I', 'P' or 'B',
    // decoded into `target`.
    std::array<uint16_t, 2> next(char kind, uint32_t target);

private:
    uint16_t older_ = 0xffff;
    uint16_t newer_ = 0xffff;
};

// The bytes of a file under tests/data/media.
std::vector<uint8_t> MediaBytes(const std::string &name);

// A test-name suffix of a stream's file name.
std::string StreamTestName(const std::string &file);

}  // namespace vdputest
