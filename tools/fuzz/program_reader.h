// The bytes of a fuzz input read in order as a program of operations and their arguments:
// zeros once they run out, so that every input is a whole program.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kqgfuzz {

class ProgramReader {
public:
    ProgramReader(const uint8_t *data, size_t size) : data_(data), left_(size) {}

    bool done() const { return left_ == 0; }
    // A value in the machine's (little-endian) byte order; the bytes past the end are zeros.
    template <typename T>
    T read()
    {
        T value{};
        const size_t n = std::min(sizeof value, left_);
        std::memcpy(&value, data_, n);
        data_ += n;
        left_ -= n;
        return value;
    }
    uint8_t u8() { return read<uint8_t>(); }
    uint16_t u16() { return read<uint16_t>(); }
    uint32_t u32() { return read<uint32_t>(); }
    // A run of at most 255 bytes, its length first.
    std::vector<uint8_t> run()
    {
        const size_t count = std::min<size_t>(u8(), left_);
        std::vector<uint8_t> bytes(data_, data_ + count);
        data_ += count;
        left_ -= count;
        return bytes;
    }

private:
    const uint8_t *data_;
    size_t left_;
};

}  // namespace kqgfuzz
