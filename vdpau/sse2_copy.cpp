/*
 * Copies byte runs, picture rows and interleaved chroma pairs with SSE2, dropping to a byte loop
 * or memcpy where alignment or a short remainder rules out 64-byte steps. The entry points first
 * test alignment, since the aligned loads and stores fault on an address off 16 bytes. CopyPlane
 * and CopyToDst hand a per-row lambda to eachRow, which fences and steps both pointers by their
 * pitches. Routines that use non-temporal stores end those with a store fence, because such stores
 * are weakly ordered.
 */
#include "vdpau/sse2_copy.h"

#include <cpuid.h>
#include <emmintrin.h>

#include <cstring>

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kLine = 64;

bool aligned16(const void *p)
{
    return (reinterpret_cast<uintptr_t>(p) & 15) == 0;
}

// An aligned first row plus a pitch that is a multiple of 16 puts the start of every row on 16
// bytes, so one test covers the whole picture.
bool aligned16(const void *p, uint32_t pitch)
{
    return aligned16(p) && (pitch & 15) == 0;
}

// Moves one 64-byte line: four aligned loads, then four stores by `put`. Spelled out, as
// a loop of four the compiler keeps one 16-byte move per turn.
template <typename Put>
void moveLine(uint8_t *dst, const uint8_t *src, Put put)
{
    const __m128i *s = reinterpret_cast<const __m128i *>(src);
    __m128i *d = reinterpret_cast<__m128i *>(dst);
    const __m128i a = _mm_load_si128(s), b = _mm_load_si128(s + 1);
    const __m128i c = _mm_load_si128(s + 2), e = _mm_load_si128(s + 3);
    put(d, a);
    put(d + 1, b);
    put(d + 2, c);
    put(d + 3, e);
}

// Moves `lines` 64-byte lines with aligned loads and non-temporal stores.
void streamLines(uint8_t *&dst, const uint8_t *&src, size_t lines)
{
    // Both pointers are references, so the caller's own pointers end up just past the last line
    // moved. No fence is issued here; the caller has to add it.
    for (size_t i = 0; i < lines; ++i, dst += kLine, src += kLine)
        moveLine(dst, src, [](__m128i *d, __m128i v) { _mm_stream_si128(d, v); });
}

void copyBytes(uint8_t *dst, const uint8_t *src, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        dst[i] = src[i];
}

// Runs the copy of each row after a full fence, so that the rows see every earlier store.
template <typename CopyRow>
void eachRow(uint8_t *destination, uint32_t destinationPitch, const uint8_t *source,
             uint32_t sourcePitch, uint32_t height, CopyRow copyRow)
{
    _mm_mfence();
    for (uint32_t y = 0; y < height; ++y)
        copyRow(destination + size_t{destinationPitch} * y, source + size_t{sourcePitch} * y);
}

}  // namespace

// With n = 1000 and aligned pointers, one 512-byte block and seven 64-byte lines go first, leaving
// 40 bytes; the result is destination + 960. The memcpy path computes the same address from n %
// 64.
uint8_t *PRIMemCpy_SSE2(void *destination, const void *source, size_t n)
{
    auto *dst = static_cast<uint8_t *>(destination);
    const auto *src = static_cast<const uint8_t *>(source);
    if (!aligned16(dst) || !aligned16(src)) {
        std::memcpy(dst, src, n);
        return dst + n - n % kLine;
    }
    for (; n >= kBlock; n -= kBlock) {
        // Fetches the block after the one about to be copied. On the last block this points past
        // the source, which is harmless because a prefetch is a hint and does not fault.
        for (size_t line = 0; line < kBlock / kLine; ++line)
            _mm_prefetch(reinterpret_cast<const char *>(src + kBlock + line * kLine), _MM_HINT_NTA);
        streamLines(dst, src, kBlock / kLine);
    }
    streamLines(dst, src, n / kLine);
    n %= kLine;
    _mm_sfence();
    // copyBytes takes its pointers by value, so dst still marks the start of the tail when it is
    // returned.
    copyBytes(dst, src, n);
    return dst;
}

void CopyPlane(uint8_t *destination, uint32_t destinationPitch, const uint8_t *source,
               uint32_t sourcePitch, uint32_t width, uint32_t height)
{
    const bool fast = aligned16(destination, destinationPitch);
    eachRow(destination, destinationPitch, source, sourcePitch, height,
            [&](uint8_t *dst, const uint8_t *src) {
                uint32_t x = 0;
                if (fast) {
                    // Bytes up to the source's next 16-byte boundary keep both sides in step.
                    for (; x < width && !aligned16(src + x); ++x)
                        dst[x] = src[x];
                    // Only while the destination is aligned at the same column.
                    if (aligned16(dst + x)) {
                        // x never exceeds width, so the unsigned difference cannot wrap. For a
                        // source 4 bytes past a boundary the loop above stops at x = 12, where the
                        // aligned destination is off 16 bytes, and the row finishes by bytes.
                        for (; width - x >= kLine; x += kLine)
                            moveLine(dst + x, src + x, [](__m128i *d, __m128i v) { _mm_store_si128(d, v); });
                    }
                }
                copyBytes(dst + x, src + x, width - x);
            });
}

void CopyToDst(uint8_t *destination, uint32_t destinationPitch, const uint8_t *source,
               uint32_t sourcePitch, uint32_t width, uint32_t height)
{
    const bool fast = aligned16(source, sourcePitch);
    eachRow(destination, destinationPitch, source, sourcePitch, height,
            [&](uint8_t *dst, const uint8_t *src) {
                uint32_t x = 0;
                for (; fast && width - x >= kLine; x += kLine) {
                    for (int i = 0; i < 4; ++i) {
                        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i *>(src + x) + i);
                        __m128i *d = reinterpret_cast<__m128i *>(dst + x) + i;
                        // Streaming stores fault off 16 bytes, and the destination pitch is
                        // unchecked, so this is decided per row. Testing dst suffices since x
                        // moves in steps of 64.
                        if (aligned16(dst))
                            _mm_stream_si128(d, v);
                        else
                            _mm_storeu_si128(d, v);
                    }
                }
                copyBytes(dst + x, src + x, width - x);
            });
    _mm_sfence();
}

void CopyUV(uint8_t *first, uint32_t firstPitch, uint8_t *second, uint32_t secondPitch,
            const uint8_t *source, uint32_t sourcePitch, uint32_t width, uint32_t height)
{
    // 32 pairs are 64 source bytes, so src + 2 * x stays aligned. A width of 40 takes one vector
    // turn and 8 pairs by bytes.
    constexpr uint32_t kPairs = 32;
    _mm_mfence();
    const bool fast = aligned16(source, sourcePitch);
    const __m128i lowBytes = _mm_set1_epi16(0x00ff);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t *src = source + size_t{sourcePitch} * y;
        uint8_t *u = first + size_t{firstPitch} * y;
        uint8_t *v = second + size_t{secondPitch} * y;
        uint32_t x = 0;
        for (; fast && width - x >= kPairs; x += kPairs) {
            const __m128i *s = reinterpret_cast<const __m128i *>(src + 2 * x);
            __m128i even[2], odd[2];
            for (int half = 0; half < 2; ++half) {
                const __m128i a = _mm_load_si128(s + 2 * half), b = _mm_load_si128(s + 2 * half + 1);
                // Masking or shifting leaves each 16-bit lane at 0 to 255, so the saturating pack
                // keeps every value exact. Even bytes go to the first plane, odd bytes to the
                // second.
                even[half] = _mm_packus_epi16(_mm_and_si128(a, lowBytes), _mm_and_si128(b, lowBytes));
                odd[half] = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
            }
            for (int half = 0; half < 2; ++half) {
                // Unaligned stores, so neither destination plane has an alignment requirement.
                _mm_storeu_si128(reinterpret_cast<__m128i *>(u + x) + half, even[half]);
                _mm_storeu_si128(reinterpret_cast<__m128i *>(v + x) + half, odd[half]);
            }
        }
        for (; x < width; ++x) {
            u[x] = src[2 * x];
            v[x] = src[2 * x + 1];
        }
    }
}

void do_cpuid(uint32_t leaf, uint32_t out[4])
{
    __cpuid(leaf, out[0], out[1], out[2], out[3]);
}

uint32_t getCpuCaps(uint32_t)
{
    uint32_t registers[4];
    do_cpuid(1, registers);
    return 0;
}
