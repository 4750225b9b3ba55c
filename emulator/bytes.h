// Little-endian fields of the kernel's records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kqg_emu {

// Copies fixed-width fields between raw record bytes and integers in the host's byte order;
// nothing checks the offset, so callers keep it inside the record.
inline uint32_t load32(const unsigned char *record, size_t offset)
{
    uint32_t value;
    // A byte copy works at unaligned offsets, where dereferencing a cast pointer would be
    // undefined.
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

inline uint64_t load64(const unsigned char *record, size_t offset)
{
    uint64_t value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

inline void store32(unsigned char *record, size_t offset, uint32_t value)
{
    std::memcpy(record + offset, &value, sizeof value);
}

inline void store64(unsigned char *record, size_t offset, uint64_t value)
{
    // Overwrites eight bytes: offset 8 covers bytes 8 to 15.
    std::memcpy(record + offset, &value, sizeof value);
}

}  // namespace kqg_emu
