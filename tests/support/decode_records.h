// The record file of the recording test build of the VDPAU library (support/recording_driver):
// what each picture handed to the decode device, for tests that compare it with an
// independent account of the picture.
//
//   setenv("KQG_TEST_DECODE_RECORDS", path.c_str(), 1);   // before the library decodes
//   const auto pictures = kqgtest::RecordedPictures(kqgtest::ReadFile(path));
//   const std::vector<uint8_t> &parameters = pictures[0].buffers.at(150);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kqgtest {

// One picture's compressed buffers as the recording library wrote them.
struct RecordedPicture {
    uint32_t target = 0;  // the render target's subresource
    std::map<uint32_t, std::vector<uint8_t>> buffers;  // by compressed-buffer type
};

// The pictures of a record file, in decoding order; a test failure when one is cut short.
std::vector<RecordedPicture> RecordedPictures(const std::string &text);

}  // namespace kqgtest
