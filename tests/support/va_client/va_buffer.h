// The buffers of a VA-API application, apart from the client that hands them to libva, so
// that what fills them builds without the test framework (the fuzz seed tool does).
#pragma once

#include <va/va.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace kqgtest {

// One buffer as the application hands it: its type, the size of an element, the number of
// elements and their bytes (none for a buffer the driver fills, such as a coded buffer).
struct VaBuffer {
    VABufferType type;
    unsigned size;
    unsigned count;
    std::vector<uint8_t> bytes;

    template <typename Record>
    static VaBuffer Of(VABufferType type, const Record &record)
    {
        return Of(type, std::vector<Record>{record});
    }
    template <typename Record>
    static VaBuffer Of(VABufferType type, const std::vector<Record> &records)
    {
        std::vector<uint8_t> bytes(records.size() * sizeof(Record));
        if (!bytes.empty())
            std::memcpy(bytes.data(), records.data(), bytes.size());
        return {type, sizeof(Record), static_cast<unsigned>(records.size()), std::move(bytes)};
    }
    static VaBuffer Bytes(VABufferType type, std::vector<uint8_t> bytes)
    {
        const auto size = static_cast<unsigned>(bytes.size());
        return {type, size, 1, std::move(bytes)};
    }
};

}  // namespace kqgtest
