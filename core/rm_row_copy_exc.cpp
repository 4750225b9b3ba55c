#include "core/rm_row_copy_exc.h"

#include <cstring>

#include "core/rm_tile_kernels_exc.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KQG_ROWS_AVX2 1
// The function carries the target of its own: the library runs on any x86-64, and the
// AVX2 loop only where the processor has it.
#define AVX2 [[gnu::target("avx2")]]
#define AVX2_INLINE [[gnu::target("avx2"), gnu::always_inline]] inline
#endif

namespace {

void memmoveRows(uint8_t *to, ptrdiff_t toPitch, const uint8_t *from, ptrdiff_t fromPitch,
                 size_t bytes, uint32_t rows)
{
    for (ptrdiff_t i = 0; i < rows; ++i)
        std::memmove(to + i * toPitch, from + i * fromPitch, bytes);
}

#if defined(KQG_ROWS_AVX2)
// Rows shorter than this go through the loop below. For them memmove took its loop of
// 64-byte loads, each across two cache lines when the row starts off a line, and kept
// 0.80-0.84 of memcpy's pace on boxes one byte off their lines (rows of 1917 bytes); the
// loop keeps 0.95-1.0. memmove's loops of 32- and 16-byte loads (glibc held to AVX2 or to
// SSE2) kept the loop's pace, so the processors without AVX2 keep memmove. From 2 KB on,
// memmove takes the processor's string copy after aligning the destination: as fast as the
// loop on rows of 3834 bytes (1.0 either way) and faster on rows of 15 KB (1.14 against
// 1.05).
constexpr size_t kShortRow = 2048;

AVX2_INLINE __m256i load32(const uint8_t *at)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
}

AVX2_INLINE void store32(uint8_t *at, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(at), v);
}

AVX2_INLINE void storeAligned32(uint8_t *at, __m256i v)
{
    _mm256_store_si256(reinterpret_cast<__m256i *>(at), v);
}

// A row of 32 bytes or more whose sides do not overlap: stores on the destination's
// 32-byte boundaries (a load crosses a line at most every other time), and the first and
// the last 32 bytes by one store each over bytes the aligned stores write too.
AVX2_INLINE void copyRowAvx2(uint8_t *to, const uint8_t *from, size_t bytes)
{
    const __m256i head = load32(from), tail = load32(from + bytes - 32);
    size_t x = 32 - (reinterpret_cast<uintptr_t>(to) & 31);
    for (; x + 64 <= bytes; x += 64) {
        const __m256i a = load32(from + x), b = load32(from + x + 32);
        storeAligned32(to + x, a);
        storeAligned32(to + x + 32, b);
    }
    if (x + 32 <= bytes)
        storeAligned32(to + x, load32(from + x));
    store32(to, head);
    store32(to + bytes - 32, tail);
}

bool overlap(const uint8_t *to, const uint8_t *from, size_t bytes)
{
    const auto t = reinterpret_cast<uintptr_t>(to), f = reinterpret_cast<uintptr_t>(from);
    return (t > f ? t - f : f - t) < bytes;
}

AVX2 void copyShortRowsAvx2(uint8_t *to, ptrdiff_t toPitch, const uint8_t *from,
                            ptrdiff_t fromPitch, size_t bytes, uint32_t rows)
{
    for (ptrdiff_t i = 0; i < rows; ++i) {
        uint8_t *const row = to + i * toPitch;
        const uint8_t *const source = from + i * fromPitch;
        if (overlap(row, source, bytes))
            std::memmove(row, source, bytes);
        else
            copyRowAvx2(row, source, bytes);
    }
}
#endif

}  // namespace

void copyImageRows(uint8_t *to, ptrdiff_t toPitch, const uint8_t *from, ptrdiff_t fromPitch,
                   size_t bytes, uint32_t rows)
{
#if defined(KQG_ROWS_AVX2)
    // The AVX2 tile kernels are there where the processor runs AVX2.
    static const bool avx2 = avx2TileKernels() != nullptr;
    if (avx2 && bytes >= 32 && bytes < kShortRow) {
        copyShortRowsAvx2(to, toPitch, from, fromPitch, bytes, rows);
        return;
    }
#endif
    memmoveRows(to, toPitch, from, fromPitch, bytes, rows);
}
