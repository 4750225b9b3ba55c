// A stream file's bytes and a test name for it, and a picture's bitstream written into a
// decoder's current bitstream buffer through the chip device's lock and unlock, as a front
// end does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ChipDevice;

namespace kqgtest {

// A whole file's bytes.
std::vector<uint8_t> readStream(const std::string &path);

// A parameterised test's name for a stream file: its name without the suffix, other
// characters than letters and digits as '_'.
std::string StreamTestName(const std::string &file);

// 0, or the failing call's status (-1 when the buffer is smaller than the bytes).
long writeBitstream(ChipDevice *chip, void *hDecode, uint16_t pictureIndex, const std::vector<uint8_t> &bytes);

}  // namespace kqgtest
