/*
 * Splits an IVF file into its frames, and decodes as much of a VP8 frame's header as tells what
 * the frame does to the reference frames. readIvf walks the file with plain little-endian reads;
 * readVp8FrameHeader takes one frame, reads its byte-aligned tag and, for an inter frame, runs the
 * boolean decoder over the first partition. Fields there have no fixed position, so those ahead of
 * the wanted ones must be read in order even when their values are dropped.
 */
#include "support/ivf_reader.h"

#include <algorithm>
#include <cstring>

#include "support/bitstream_buffer.h"

namespace kqgtest {
namespace {

constexpr size_t kFileHeaderBytes = 32;
constexpr size_t kFrameHeaderBytes = 12;
constexpr size_t kKeyHeaderBytes = 10;
constexpr uint8_t kStartCode[3] = {0x9d, 0x01, 0x2a};

// Takes the highest byte first and shifts it up: bytes 34 12 with width 2 give 0x1234. The caller
// must have checked that at + width lies within the vector.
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
    // The header states its own length, so the frames start there and not at a fixed 32.
    size_t at = le(file, 6, 2);
    while (at + kFrameHeaderBytes <= file.size()) {
        const uint32_t size = le(file, at, 4);
        at += kFrameHeaderBytes;
        // A cut frame is left out, but the frames before it stay in the result beside the error.
        if (at + size > file.size()) {
            ivf.error = "frame cut short at " + std::to_string(at);
            break;
        }
        ivf.frames.emplace_back(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + size));
        at += size;
    }
    return ivf;
}

namespace {

// The boolean decoder of RFC 6386, section 7, over the first partition.
class BoolReader {
public:
    BoolReader(const uint8_t *data, size_t size) : data_(data), end_(data + size)
    {
        value_ = static_cast<uint32_t>(next()) << 8 | next();
    }
    bool read(uint32_t probability)
    {
        // With range 255 and probability 128, split is 1 + (254 * 128 >> 8) = 128. A value below
        // 128 << 8 reads as 0 and leaves range 128; otherwise the bit is 1 and range 127 is
        // shifted once to 254.
        const uint32_t split = 1 + (((range_ - 1) * probability) >> 8);
        const uint32_t bigSplit = split << 8;
        bool bit = false;
        if (value_ >= bigSplit) {
            bit = true;
            range_ -= split;
            value_ -= bigSplit;
        } else {
            range_ = split;
        }
        while (range_ < 128) {
            value_ <<= 1;
            range_ <<= 1;
            if (++bitCount_ == 8) {
                bitCount_ = 0;
                value_ |= next();
            }
        }
        return bit;
    }
    uint32_t literal(int bits)
    {
        uint32_t v = 0;
        while (bits-- > 0)
            v = v << 1 | (read(128) ? 1u : 0u);
        return v;
    }
    // A flag and, when set, a value of `bits` bits with its sign.
    void optionalSigned(int bits)
    {
        if (literal(1))
            literal(bits + 1);
    }
    // next() keeps counting past the end while it supplies zeros. One such byte is allowed,
    // because the decoder loads ahead of the bits it uses.
    bool exhausted() const { return data_ > end_ + 1; }

private:
    uint8_t next() { return data_ < end_ ? *data_++ : (++data_, 0); }

    const uint8_t *data_;
    const uint8_t *end_;
    uint32_t value_ = 0;
    uint32_t range_ = 255;
    int bitCount_ = 0;
};

// The header fields of section 9.3 to 9.7 up to the reference updates of 9.7 and 9.8.
bool readReferenceUpdates(BoolReader &r, Vp8FrameHeader *h)
{
    if (r.literal(1)) {  // segmentation_enabled
        const bool updateMap = r.literal(1);
        if (r.literal(1)) {  // update_segment_feature_data
            r.literal(1);
            for (int i = 0; i < 4; ++i)
                r.optionalSigned(7);
            for (int i = 0; i < 4; ++i)
                r.optionalSigned(6);
        }
        if (updateMap)
            for (int i = 0; i < 3; ++i)
                if (r.literal(1))
                    r.literal(8);
    }
    // Dropped neighbours can share one literal, as it consumes the same bits as separate reads.
    r.literal(1 + 6 + 3);  // filter_type, loop_filter_level, sharpness_level
    // The second flag is in the stream only when the first is set, so the short circuit keeps the
    // position right.
    if (r.literal(1) && r.literal(1))  // loop_filter_adj_enable, mode_ref_lf_delta_update
        for (int i = 0; i < 8; ++i)
            r.optionalSigned(6);
    r.literal(2 + 7);  // log2_nbr_of_dct_partitions, y_ac_qi
    for (int i = 0; i < 5; ++i)
        r.optionalSigned(4);
    h->refreshGolden = r.literal(1);
    h->refreshAlternate = r.literal(1);
    // A copy code is present only when the frame is not refreshed; otherwise the field stays 0.
    if (!h->refreshGolden)
        h->copyToGolden = r.literal(2);
    if (!h->refreshAlternate)
        h->copyToAlternate = r.literal(2);
    r.literal(1 + 1 + 1);  // sign_bias_golden, sign_bias_alternate, refresh_entropy_probs
    h->refreshLast = r.literal(1);
    return !r.exhausted();
}

}  // namespace

Vp8FrameHeader readVp8FrameHeader(const std::vector<uint8_t> &frame)
{
    Vp8FrameHeader h;
    if (frame.size() < 3)
        return h;
    // Bytes 50 01 00 give tag 0x150: a key frame (bit 0 clear), version 0, shown, first partition
    // 0x150 >> 5 = 10 bytes.
    h.tag = le(frame, 0, 3);
    h.key = (h.tag & 1) == 0;
    h.version = h.tag >> 1 & 7;
    h.show = h.tag >> 4 & 1;
    h.firstPartition = h.tag >> 5;
    if (!h.key) {
        BoolReader r(frame.data() + 3, std::min<size_t>(h.firstPartition, frame.size() - 3));
        h.valid = readReferenceUpdates(r, &h);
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
