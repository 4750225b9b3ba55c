/*
 * Reads bits through a left-aligned 32-bit cache and writes them through a right-aligned 32-bit
 * accumulator. ReadBits refills the cache a word at a time from loadWord, and skipping goes
 * through ReadBits too, so the consumed-bit count stays in step. Init must come before reading.
 * The writer functions keep their state in the caller's PutBitContext and run in the order
 * init_put_bits, put_bits, flush_put_bits.
 */
#include "vdpau/CMPEG4BitStream.h"

#include <array>
#include <cstdlib>

namespace {

constexpr std::array<uint8_t, 256> log2Table()
{
    std::array<uint8_t, 256> table{};
    // Entries 0 and 1 stay 0 and the others build on their half: entry 5 is entry 2 plus 1, which
    // is 2.
    for (int i = 2; i < 256; ++i)
        table[i] = static_cast<uint8_t>(table[i / 2] + 1);
    return table;
}

}  // namespace

const std::array<uint8_t, 256> vdp_log2_tab = log2Table();

CMPEG4BitStream::CMPEG4BitStream()
    : m_bitCount(0), m_pNext(nullptr), m_pEnd(nullptr),
      m_pbUnusedBuf(static_cast<uint8_t *>(std::malloc(MPEG4_READER_BUFFER_SIZE))), m_cache(0),
      m_cacheBits(0), m_totalBits(0)
{
}

CMPEG4BitStream::~CMPEG4BitStream()
{
    std::free(m_pbUnusedBuf);
}

void CMPEG4BitStream::Init(const uint8_t *data, uint32_t size)
{
    m_pNext = data;
    m_totalBits = size * 8;
    m_pEnd = data + m_totalBits / 8;
    m_cache = 0;
    m_cacheBits = 0;
    m_bitCount = 0;
}

uint32_t CMPEG4BitStream::loadWord()
{
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) {
        word <<= 8;
        if (m_pNext < m_pEnd)
            word |= *m_pNext++;
    }
    return word;
}

uint32_t CMPEG4BitStream::ReadBits(uint32_t n)
{
    if (n == 0)
        return 0;
    m_bitCount += n;
    if (n <= m_cacheBits) {
        const uint32_t value = m_cache >> (32 - n);
        m_cache = n == 32 ? 0 : m_cache << n;
        m_cacheBits -= n;
        return value;
    }
    // With 4 bits cached and n = 12, the 4 bits move up by 8, the top 8 of the new word fill in
    // below, and 24 stay cached. The tests for 32 avoid shifting a word by its full width, which
    // is undefined.
    const uint32_t rest = n - m_cacheBits;  // 1 to 32 bits from the next word
    const uint32_t high = m_cacheBits ? m_cache >> (32 - m_cacheBits) : 0;
    const uint32_t word = loadWord();
    const uint32_t value = (rest == 32 ? 0 : high << rest) | word >> (32 - rest);
    m_cache = rest == 32 ? 0 : word << rest;
    m_cacheBits = 32 - rest;
    return value;
}

void CMPEG4BitStream::skipBits(uint32_t n)
{
    while (n > 0) {
        const uint32_t step = n > 32 ? 32 : n;
        ReadBits(step);
        n -= step;
    }
}

// For N = 300, v is 299: the byte step leaves 1 with k = 8, and the result is 8 + 0 + 1 = 9. N = 1
// gives 1.
uint32_t CMPEG4BitStream::BitWidth(uint32_t N)
{
    uint32_t v = N - 1;
    uint32_t k = 0;
    if (v > 0xffff) {
        v >>= 16;
        k = 16;
    }
    if (v & 0xff00) {
        v >>= 8;
        k += 8;
    }
    return k + vdp_log2_tab[v] + 1;
}

void CMPEG4BitStream::init_put_bits(PutBitContext *s, uint8_t *buffer, uint32_t bytes)
{
    *s = {0, 32, buffer, buffer, buffer + bytes, static_cast<int32_t>(bytes * 8)};
}

namespace {

// Stores the top `bytes` bytes of a word, as far as the buffer reaches.
void storeBytes(PutBitContext *s, uint32_t word, int bytes)
{
    for (int i = 0; i < bytes && s->m_pBufPtr < s->m_pBufEnd; ++i, word <<= 8)
        *s->m_pBufPtr++ = static_cast<uint8_t>(word >> 24);
}

}  // namespace

// The value is merged unmasked, so it must have no bits set above its n low ones. With 4 bits free
// and n = 10, the value's top 4 complete the stored word and 6 remain, leaving 26 free.
void CMPEG4BitStream::put_bits(PutBitContext *s, int n, uint32_t value)
{
    if (n < s->m_bitLeft) {
        s->m_bitBuf = s->m_bitBuf << n | value;
        s->m_bitLeft -= n;
        return;
    }
    const int rest = n - s->m_bitLeft;
    const uint32_t high = s->m_bitLeft == 32 ? 0 : s->m_bitBuf << s->m_bitLeft;
    storeBytes(s, high | value >> rest, 4);
    s->m_bitLeft += 32 - n;
    // Bits already stored remain above the held ones; the shift by m_bitLeft pushes them out
    // before the next store.
    s->m_bitBuf = value;
}

void CMPEG4BitStream::flush_put_bits(PutBitContext *s)
{
    // Ten held bits are moved to the top of the word and stored as two bytes.
    const int bits = 32 - s->m_bitLeft;
    const uint32_t word = bits == 0 ? 0 : s->m_bitBuf << s->m_bitLeft;
    storeBytes(s, word, (bits + 7) / 8);
    s->m_bitBuf = 0;
    s->m_bitLeft = 32;
}
