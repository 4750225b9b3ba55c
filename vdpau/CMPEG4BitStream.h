// The most-significant-bit-first bit reader of the MPEG-4 Part 2 decoder, over the bytes of
// one picture's copied bitstream (or one of its video packets), and the bit writer that
// rebuilds a video object layer header in front of a picture that comes without one.
//
// The reader never reads outside the data it was set up over: bits past its end read as
// 0, and `Exhausted` tells a loop that waits for a set bit when to give up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/export.h"

// Bytes of the buffer each reader owns beside the data it reads.
constexpr size_t MPEG4_READER_BUFFER_SIZE = 0x80000;

// floor(log2(i)) for i >= 1, 0 for 0.
extern const std::array<uint8_t, 256> vdp_log2_tab;

// An MSB-first writer over a caller's byte buffer: bits gather right-aligned in m_bitBuf
// and are stored four bytes at a time, most significant first.
struct PutBitContext {
    uint32_t m_bitBuf;
    int32_t m_bitLeft;  // free bits in m_bitBuf, 32 when empty
    uint8_t *m_pBuf;
    uint8_t *m_pBufPtr;
    uint8_t *m_pBufEnd;
    int32_t m_sizeInBits;
};

class KQG_EXPORT CMPEG4BitStream {
public:
    CMPEG4BitStream();
    ~CMPEG4BitStream();
    CMPEG4BitStream(const CMPEG4BitStream &) = delete;
    CMPEG4BitStream &operator=(const CMPEG4BitStream &) = delete;

    // Sets the reader up at the first bit of `size` bytes of data.
    void Init(const uint8_t *data, uint32_t size);
    // The next n bits (0 to 32), most significant first; n = 0 reads nothing and gives 0.
    uint32_t ReadBits(uint32_t n);
    void skipBits(uint32_t n);
    // Skips to the next byte boundary.
    void AlignToByte() { skipBits(m_cacheBits % 8); }
    // Every bit of the data has been read.
    bool Exhausted() const { return m_bitCount >= m_totalBits; }
    // No byte of the data is left to load into the cache.
    bool BytesLoaded() const { return m_pNext >= m_pEnd; }

    // The width of a field coding 0 to N - 1: 1 + floor(log2(N - 1)); 32 for N = 0.
    static uint32_t BitWidth(uint32_t N);

    // A writer over `bytes` bytes of `buffer`, empty.
    static void init_put_bits(PutBitContext *s, uint8_t *buffer, uint32_t bytes);
    // Appends the n low bits of value (n at most 31).
    static void put_bits(PutBitContext *s, int n, uint32_t value);
    // Stores the bits still held as whole bytes, the last one padded with zero bits.
    static void flush_put_bits(PutBitContext *s);

    uint32_t m_bitCount;  // bits consumed since the last Init
    const uint8_t *m_pNext;
    const uint8_t *m_pEnd;
    uint8_t *m_pbUnusedBuf;
    uint32_t m_cache;  // the next bits, left-aligned
    uint32_t m_cacheBits;
    uint32_t m_totalBits;

private:
    // The next four bytes, big-endian, zero past the end of the data.
    uint32_t loadWord();
};
