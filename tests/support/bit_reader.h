// An MSB-first reader and writer of byte strings, and the start codes that divide a stream,
// for tests that parse a stream's syntax independently of the driver or write their own.
//
//   kqgtest::BitReader r(bytes, 4);   // from byte 4
//   uint32_t type = r.u(2);
//   kqgtest::BitWriter w;
//   w.u(2, type);
//   std::vector<uint8_t> out = w.bytes();  // the last byte filled with zero bits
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

class BitWriter {
public:
    // Appends the n low bits of value (n at most 32), most significant first.
    BitWriter &u(int n, uint32_t value)
    {
        for (int i = n - 1; i >= 0; --i, ++bits_) {
            if (bits_ % 8 == 0)
                bytes_.push_back(0);
            bytes_.back() |= static_cast<uint8_t>(((value >> i) & 1) << (7 - bits_ % 8));
        }
        return *this;
    }
    // Appends whole bytes; the writer must be at a byte boundary.
    BitWriter &append(const std::vector<uint8_t> &bytes)
    {
        for (uint8_t b : bytes)
            u(8, b);
        return *this;
    }
    size_t bits() const { return bits_; }
    const std::vector<uint8_t> &bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    size_t bits_ = 0;
};

}  // namespace kqgtest
