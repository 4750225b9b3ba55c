// Fields of the records the driver and the emulated kernel exchange, given as byte
// offsets from the record's start, as tests read and write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kqgtest {

inline uint32_t get32(const void *record, size_t offset)
{
    uint32_t value;
    std::memcpy(&value, static_cast<const unsigned char *>(record) + offset, sizeof value);
    return value;
}

inline uint64_t get64(const void *record, size_t offset)
{
    uint64_t value;
    std::memcpy(&value, static_cast<const unsigned char *>(record) + offset, sizeof value);
    return value;
}

inline void put32(void *record, size_t offset, uint32_t value)
{
    std::memcpy(static_cast<unsigned char *>(record) + offset, &value, sizeof value);
}

inline void put64(void *record, size_t offset, uint64_t value)
{
    std::memcpy(static_cast<unsigned char *>(record) + offset, &value, sizeof value);
}

}  // namespace kqgtest
