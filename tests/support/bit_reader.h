// An MSB-first reader of a byte string, and the start codes that divide a stream, for tests
// that parse a stream's syntax independently of the driver.
//
//   kqgtest::BitReader r(bytes, 4);   // from byte 4
//   uint32_t type = r.u(2);
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kqgtest {

// Where the next start code (00 00 01) at or after `from` begins; the size when none does.
inline size_t NextStartCode(const std::vector<uint8_t> &bytes, size_t from)
{
    for (size_t i = from; i + 2 < bytes.size(); ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1)
            return i;
    return bytes.size();
}

class BitReader {
public:
    explicit BitReader(const std::vector<uint8_t> &bytes, size_t bytePosition = 0)
        : bytes_(bytes), pos_(bytePosition * 8)
    {
    }
    // The next n bits (at most 32); reading past the end throws std::out_of_range.
    uint32_t u(int n)
    {
        uint32_t value = 0;
        for (int i = 0; i < n; ++i, ++pos_)
            value = value << 1 | ((bytes_.at(pos_ / 8) >> (7 - pos_ % 8)) & 1);
        return value;
    }
    // The bit position from the start of the bytes.
    size_t position() const { return pos_; }

private:
    const std::vector<uint8_t> &bytes_;
    size_t pos_;
};

}  // namespace kqgtest
