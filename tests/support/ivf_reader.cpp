#include "support/ivf_reader.h"

#include <cstring>

#include "support/bitstream_buffer.h"

namespace kqgtest {
namespace {

constexpr size_t kFileHeaderBytes = 32;
constexpr size_t kFrameHeaderBytes = 12;
constexpr size_t kKeyHeaderBytes = 10;
constexpr uint8_t kStartCode[3] = {0x9d, 0x01, 0x2a};

uint32_t le(const std::vector<uint8_t> &bytes, size_t at, int width)
{
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = value << 8 | bytes[at + static_cast<size_t>(i)];
    return value;
}

}  // namespace

IvfFile readIvf(const std::string &path)
{
    const std::vector<uint8_t> file = readStream(path);
    IvfFile ivf;
    if (file.size() < kFileHeaderBytes || std::memcmp(file.data(), "DKIF", 4) != 0 ||
        std::memcmp(file.data() + 8, "VP80", 4) != 0) {
        ivf.error = path + " is not a VP8 IVF file";
        return ivf;
    }
    ivf.width = le(file, 12, 2);
    ivf.height = le(file, 14, 2);
    size_t at = le(file, 6, 2);
    while (at + kFrameHeaderBytes <= file.size()) {
        const uint32_t size = le(file, at, 4);
        at += kFrameHeaderBytes;
        if (at + size > file.size()) {
            ivf.error = "frame cut short at " + std::to_string(at);
            break;
        }
        ivf.frames.emplace_back(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + size));
        at += size;
    }
    return ivf;
}

Vp8FrameHeader readVp8FrameHeader(const std::vector<uint8_t> &frame)
{
    Vp8FrameHeader h;
    if (frame.size() < 3)
        return h;
    h.tag = le(frame, 0, 3);
    h.key = (h.tag & 1) == 0;
    h.version = h.tag >> 1 & 7;
    h.show = h.tag >> 4 & 1;
    h.firstPartition = h.tag >> 5;
    if (!h.key) {
        h.valid = true;
        return h;
    }
    if (frame.size() < kKeyHeaderBytes || std::memcmp(frame.data() + 3, kStartCode, 3) != 0)
        return h;
    h.width = le(frame, 6, 2) & 0x3fff;
    h.height = le(frame, 8, 2) & 0x3fff;
    h.valid = true;
    return h;
}

}  // namespace kqgtest
