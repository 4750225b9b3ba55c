// The tile copies' kernels of 32-byte registers: each instruction moves 32 bytes, two blocks
// of a group at a time (of bytes: the blocks of two groups side by side). With AVX-512, the
// groups made of another picture's groups at any shift take a 64-byte quarter at a time. A
// source that includes this builds them for one target, `KQG_WIDE_TARGET` (AVX2, or
// AVX2 with AVX-512's byte permutes, masked stores and element rotations, where
// `KQG_WIDE_AVX512` is 1), and makes its tables of `Wide<Streamed>`. Every function here
// carries that target of its own, so that nothing of it runs on a processor without it
// unless the dispatch chose it.
#pragma once

#include "core/rm_tile_kernels_exc.h"

#include <immintrin.h>

#include <type_traits>
#include <utility>

#define AVX2 [[gnu::target(KQG_WIDE_TARGET)]]
#define AVX2_INLINE [[gnu::target(KQG_WIDE_TARGET), gnu::always_inline]] inline

namespace {

AVX2_INLINE __m256i load(const uint8_t *at)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
}

AVX2_INLINE void store(uint8_t *at, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(at), v);
}

AVX2_INLINE __m128i load16(const uint8_t *at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
}

AVX2_INLINE void store16(uint8_t *at, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(at), v);
}

// A store into the tiles: through the caches, or past them (`Streamed`, 16 bytes at a time, where
// the place allows) for copies larger than they are.
template <bool Streamed>
AVX2_INLINE void storeIntoTiles(uint8_t *at, __m256i v)
{
    if (Streamed && !(reinterpret_cast<uintptr_t>(at) & 15)) {
        _mm_stream_si128(reinterpret_cast<__m128i *>(at), _mm256_castsi256_si128(v));
        _mm_stream_si128(reinterpret_cast<__m128i *>(at + 16), _mm256_extracti128_si256(v, 1));
    } else {
        store(at, v);
    }
}

// The low halves of two registers, and the high halves.
AVX2_INLINE __m256i lows(__m256i a, __m256i b)
{
    return _mm256_permute2x128_si256(a, b, 0x20);
}

AVX2_INLINE __m256i highs(__m256i a, __m256i b)
{
    return _mm256_permute2x128_si256(a, b, 0x31);
}

// Bytes 1 and 2 of each 32-bit value (the value shifted right by 8, its low 16 bits), in the
// low 8 bytes of each half.
AVX2_INLINE __m256i middleBytes(__m256i v)
{
    const __m256i pick = _mm256_setr_epi8(1, 2, 5, 6, 9, 10, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1,
                                          1, 2, 5, 6, 9, 10, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    return _mm256_shuffle_epi8(v, pick);
}

// 16 32-bit depth values narrowed to 16 bits, in order.
#if KQG_WIDE_AVX512
// One byte permute across both registers picks bytes 1 and 2 of each value, where the
// shuffles within halves and the lane permute took four instructions.
AVX2_INLINE __m256i narrowed(__m256i low, __m256i high)
{
    const __m256i pick = _mm256_setr_epi8(1, 2, 5, 6, 9, 10, 13, 14, 17, 18, 21, 22, 25, 26, 29, 30,
                                          33, 34, 37, 38, 41, 42, 45, 46, 49, 50, 53, 54, 57, 58, 61, 62);
    return _mm256_permutex2var_epi8(low, pick, high);
}
#else
AVX2_INLINE __m256i narrowed(__m256i low, __m256i high)
{
    const __m256i halves = _mm256_unpacklo_epi64(middleBytes(low), middleBytes(high));
    return _mm256_permute4x64_epi64(halves, 0xd8);
}
#endif

// The same in the high 8 bytes of each half.
AVX2_INLINE __m256i middleBytesHigh(__m256i v)
{
    const __m256i pick = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 1, 2, 5, 6, 9, 10, 13, 14,
                                          -1, -1, -1, -1, -1, -1, -1, -1, 1, 2, 5, 6, 9, 10, 13, 14);
    return _mm256_shuffle_epi8(v, pick);
}

// 8 16-bit values widened to 32-bit depth values.
AVX2_INLINE __m256i widened(__m128i v)
{
    return _mm256_slli_epi32(_mm256_cvtepu16_epi32(v), 8);
}

// The linear side of a copy: 32 bytes of the tiles' elements of `E` bytes from element x of
// a row on, and back. A row is stored 32 bytes at once even where it does not lie on 32
// bytes: with the tiles and rows in the cache the copies are bound by their count of
// stores, and one 32-byte store across two cache lines costs less than two 16-byte ones.
template <uint32_t E, TileConversion K, bool IntoTiles>
struct Linear {
    AVX2_INLINE static __m256i get(const uint8_t *row, uint32_t x) { return load(row + x * E); }
    AVX2_INLINE static void put(uint8_t *row, uint32_t x, __m256i v) { store(row + x * E, v); }
};

template <>
struct Linear<4, TileConversion::kExpand, true> {
    AVX2_INLINE static __m256i get(const uint8_t *row, uint32_t x) { return widened(load16(row + 2 * x)); }
};

template <>
struct Linear<2, TileConversion::kNarrow, true> {
    AVX2_INLINE static __m256i get(const uint8_t *row, uint32_t x)
    {
        return narrowed(load(row + 4 * x), load(row + 4 * x + 32));
    }
};

template <>
struct Linear<2, TileConversion::kExpand, false> {
    AVX2_INLINE static void put(uint8_t *row, uint32_t x, __m256i v)
    {
        store(row + 4 * x, widened(_mm256_castsi256_si128(v)));
        store(row + 4 * x + 32, widened(_mm256_extracti128_si256(v, 1)));
    }
};

template <>
struct Linear<4, TileConversion::kNarrow, false> {
    AVX2_INLINE static void put(uint8_t *row, uint32_t x, __m256i v)
    {
        const __m256i n = _mm256_permute4x64_epi64(middleBytes(v), 0x08);
        store16(row + 2 * x, _mm256_castsi256_si128(n));
    }
};

constexpr uint32_t block(uint32_t e, uint32_t bx, uint32_t by)
{
    return 16 * blockIndex(e, bx, by);
}

// Bytes, two groups side by side (a and b): rows 4s to 4s + 3 of both, 32 bytes each, make
// blocks 0 to 3 of row s of both groups' blocks; blocks 0 and 1 lie together, and 2 and 3.
template <uint32_t S, bool Streamed>
AVX2_INLINE void bytesIntoTiles(const uint8_t *line, ptrdiff_t pitch, uint8_t *a, uint8_t *b)
{
    const __m256i r0 = load(line), r1 = load(line + pitch);
    const __m256i r2 = load(line + 2 * pitch), r3 = load(line + 3 * pitch);
    const __m256i lo01 = _mm256_unpacklo_epi16(r0, r1), lo23 = _mm256_unpacklo_epi16(r2, r3);
    const __m256i hi01 = _mm256_unpackhi_epi16(r0, r1), hi23 = _mm256_unpackhi_epi16(r2, r3);
    const __m256i q0 = _mm256_unpacklo_epi64(lo01, lo23), q1 = _mm256_unpackhi_epi64(lo01, lo23);
    const __m256i q2 = _mm256_unpacklo_epi64(hi01, hi23), q3 = _mm256_unpackhi_epi64(hi01, hi23);
    storeIntoTiles<Streamed>(a + block(1, 0, S), lows(q0, q1));
    storeIntoTiles<Streamed>(b + block(1, 0, S), highs(q0, q1));
    storeIntoTiles<Streamed>(a + block(1, 2, S), lows(q2, q3));
    storeIntoTiles<Streamed>(b + block(1, 2, S), highs(q2, q3));
}

#if KQG_WIDE_AVX512
// Where row r of a group's block row lies in its four blocks, loaded as blocks 0 and 1 (the
// first 32 bytes) and blocks 2 and 3 (the next 32): the places of the bytes of rows 0 and 1
// (`at[0]`), and of rows 2 and 3 (`at[1]`), 16 each.
struct RowPairPlaces {
    alignas(32) uint8_t at[2][32];
    constexpr RowPairPlaces() : at{}
    {
        for (uint32_t pair = 0; pair < 2; ++pair)
            for (uint32_t i = 0; i < 32; ++i) {
                const uint32_t y = 2 * pair + i / 16, x = i % 16, bx = x / 4;
                at[pair][i] = static_cast<uint8_t>(16 * bx + inBlock(1, x % 4, y));
            }
    }
};

constexpr RowPairPlaces kRowPairPlaces;

// Bytes, two groups side by side (a and b): blocks 0 to 3 of row s of both groups' blocks
// make rows 4s to 4s + 3, 32 bytes each. One byte permute across two registers takes two
// rows of a group out of its four blocks, and a lane permute joins the two groups' halves
// of a row: two instructions for each 32 bytes stored, where the unpacks took four (out of
// byte tiles 0.69 -> 0.73 x memcpy, NV12 0.70 -> 0.74).
template <uint32_t S>
AVX2_INLINE void bytesFromTiles(uint8_t *line, ptrdiff_t pitch, const uint8_t *a, const uint8_t *b)
{
    const __m256i rows01 = load(kRowPairPlaces.at[0]), rows23 = load(kRowPairPlaces.at[1]);
    const __m256i a01 = load(a + block(1, 0, S)), a23 = load(a + block(1, 2, S));
    const __m256i b01 = load(b + block(1, 0, S)), b23 = load(b + block(1, 2, S));
    const __m256i upperA = _mm256_permutex2var_epi8(a01, rows01, a23);
    const __m256i lowerA = _mm256_permutex2var_epi8(a01, rows23, a23);
    const __m256i upperB = _mm256_permutex2var_epi8(b01, rows01, b23);
    const __m256i lowerB = _mm256_permutex2var_epi8(b01, rows23, b23);
    store(line, lows(upperA, upperB));
    store(line + pitch, highs(upperA, upperB));
    store(line + 2 * pitch, lows(lowerA, lowerB));
    store(line + 3 * pitch, highs(lowerA, lowerB));
}
#else
template <uint32_t S>
AVX2_INLINE void bytesFromTiles(uint8_t *line, ptrdiff_t pitch, const uint8_t *a, const uint8_t *b)
{
    const __m256i a01 = load(a + block(1, 0, S)), b01 = load(b + block(1, 0, S));
    const __m256i a23 = load(a + block(1, 2, S)), b23 = load(b + block(1, 2, S));
    const __m256i q0 = lows(a01, b01), q1 = highs(a01, b01);
    const __m256i q2 = lows(a23, b23), q3 = highs(a23, b23);
    const __m256i c0 = _mm256_unpacklo_epi16(q0, q2), c1 = _mm256_unpackhi_epi16(q0, q2);
    const __m256i c2 = _mm256_unpacklo_epi16(q1, q3), c3 = _mm256_unpackhi_epi16(q1, q3);
    const __m256i d0 = _mm256_unpacklo_epi16(c0, c2), d1 = _mm256_unpackhi_epi16(c0, c2);
    const __m256i d2 = _mm256_unpacklo_epi16(c1, c3), d3 = _mm256_unpackhi_epi16(c1, c3);
    store(line, _mm256_unpacklo_epi16(d0, d1));
    store(line + pitch, _mm256_unpackhi_epi16(d0, d1));
    store(line + 2 * pitch, _mm256_unpacklo_epi16(d2, d3));
    store(line + 3 * pitch, _mm256_unpackhi_epi16(d2, d3));
}
#endif

template <bool IntoTiles, bool Streamed, uint32_t... S>
AVX2_INLINE void bytePair(uint8_t *linear, ptrdiff_t pitch, uint8_t *a, uint8_t *b,
                          std::integer_sequence<uint32_t, S...>)
{
    if constexpr (IntoTiles)
        (bytesIntoTiles<S, Streamed>(linear + 4 * static_cast<ptrdiff_t>(S) * pitch, pitch, a, b), ...);
    else
        (bytesFromTiles<S>(linear + 4 * static_cast<ptrdiff_t>(S) * pitch, pitch, a, b), ...);
}

// Narrowing into 16-bit tiles: rows 4h to 4h + 3, 64 bytes of 32-bit values each, make
// blocks (bx, 2h) and (bx, 2h + 1) of every bx, which lie together. The pair of blocks bx
// holds rows 0 and 1 of elements 4bx to 4bx + 3 in its low half, by pairs of elements in
// turn, and rows 2 and 3 in its high half: one byte shuffle takes bytes 1 and 2 of each
// value of a row to its places (both halves of a load, elements of block pairs bx and
// bx + 1, at once), an or joins two rows, and a lane permute sorts the two pairs. Three
// shuffles for each 32 bytes stored, where narrowing each row first and then interleaving
// them took six.
AVX2_INLINE __m256i narrowedRowPair(const uint8_t *at, ptrdiff_t pitch)
{
#if KQG_WIDE_AVX512
    // One byte permute across both rows takes the places of the two shuffles and the or.
    const __m256i pick = _mm256_setr_epi8(1, 2, 5, 6, 33, 34, 37, 38, 9, 10, 13, 14, 41, 42, 45, 46,
                                          17, 18, 21, 22, 49, 50, 53, 54, 25, 26, 29, 30, 57, 58, 61, 62);
    return _mm256_permutex2var_epi8(load(at), pick, load(at + pitch));
#else
    const __m256i even = _mm256_setr_epi8(1, 2, 5, 6, -1, -1, -1, -1, 9, 10, 13, 14, -1, -1, -1, -1,
                                          1, 2, 5, 6, -1, -1, -1, -1, 9, 10, 13, 14, -1, -1, -1, -1);
    const __m256i odd = _mm256_setr_epi8(-1, -1, -1, -1, 1, 2, 5, 6, -1, -1, -1, -1, 9, 10, 13, 14,
                                         -1, -1, -1, -1, 1, 2, 5, 6, -1, -1, -1, -1, 9, 10, 13, 14);
    return _mm256_or_si256(_mm256_shuffle_epi8(load(at), even), _mm256_shuffle_epi8(load(at + pitch), odd));
#endif
}

template <uint32_t H, bool Streamed>
AVX2_INLINE void narrowedHalfOf16(const uint8_t *line, ptrdiff_t pitch, uint8_t *group)
{
    for (uint32_t bx = 0; bx < 4; bx += 2) {
        const __m256i r01 = narrowedRowPair(line + 16 * bx, pitch);
        const __m256i r23 = narrowedRowPair(line + 2 * pitch + 16 * bx, pitch);
        storeIntoTiles<Streamed>(group + block(2, bx, 2 * H), lows(r01, r23));
        storeIntoTiles<Streamed>(group + block(2, bx + 1, 2 * H), highs(r01, r23));
    }
}

// 16-bit elements: rows 4h to 4h + 3, 32 bytes each, make blocks (bx, 2h) and (bx, 2h + 1)
// of every bx, which lie together.
template <uint32_t H, bool IntoTiles, bool Streamed, class L>
AVX2_INLINE void halfOf16(uint8_t *line, ptrdiff_t pitch, uint8_t *group)
{
    constexpr uint32_t y = 2 * H;
    if constexpr (std::is_same_v<L, Linear<2, TileConversion::kNarrow, true>>) {
        narrowedHalfOf16<H, Streamed>(line, pitch, group);
    } else if constexpr (IntoTiles) {
        const __m256i r0 = L::get(line, 0), r1 = L::get(line + pitch, 0);
        const __m256i r2 = L::get(line + 2 * pitch, 0), r3 = L::get(line + 3 * pitch, 0);
        const __m256i lo01 = _mm256_unpacklo_epi32(r0, r1), hi01 = _mm256_unpackhi_epi32(r0, r1);
        const __m256i lo23 = _mm256_unpacklo_epi32(r2, r3), hi23 = _mm256_unpackhi_epi32(r2, r3);
        storeIntoTiles<Streamed>(group + block(2, 0, y), lows(lo01, lo23));
        storeIntoTiles<Streamed>(group + block(2, 2, y), highs(lo01, lo23));
        storeIntoTiles<Streamed>(group + block(2, 1, y), lows(hi01, hi23));
        storeIntoTiles<Streamed>(group + block(2, 3, y), highs(hi01, hi23));
    } else {
        const __m256i v0 = load(group + block(2, 0, y)), v2 = load(group + block(2, 2, y));
        const __m256i v1 = load(group + block(2, 1, y)), v3 = load(group + block(2, 3, y));
        const __m256i lo01 = lows(v0, v2), lo23 = highs(v0, v2);
        const __m256i hi01 = lows(v1, v3), hi23 = highs(v1, v3);
        const __m256i l01 = _mm256_unpacklo_epi32(lo01, hi01), h01 = _mm256_unpackhi_epi32(lo01, hi01);
        const __m256i l23 = _mm256_unpacklo_epi32(lo23, hi23), h23 = _mm256_unpackhi_epi32(lo23, hi23);
        L::put(line, 0, _mm256_unpacklo_epi32(l01, h01));
        L::put(line + pitch, 0, _mm256_unpackhi_epi32(l01, h01));
        L::put(line + 2 * pitch, 0, _mm256_unpacklo_epi32(l23, h23));
        L::put(line + 3 * pitch, 0, _mm256_unpackhi_epi32(l23, h23));
    }
}

// 32-bit elements: rows 2h and 2h + 1, 32 bytes each, make blocks 0 to 3 of block row h.
template <uint32_t H, bool IntoTiles, bool Streamed, class L>
AVX2_INLINE void quarterOf32(uint8_t *line, ptrdiff_t pitch, uint8_t *group)
{
    if constexpr (IntoTiles) {
        const __m256i r0 = L::get(line, 0), r1 = L::get(line + pitch, 0);
        const __m256i lo = _mm256_unpacklo_epi64(r0, r1), hi = _mm256_unpackhi_epi64(r0, r1);
        storeIntoTiles<Streamed>(group + block(4, 0, H), lows(lo, hi));
        storeIntoTiles<Streamed>(group + block(4, 2, H), highs(lo, hi));
    } else if constexpr (std::is_same_v<L, Linear<4, TileConversion::kNarrow, false>>) {
        const __m256i v0 = load(group + block(4, 0, H)), v1 = load(group + block(4, 2, H));
#if KQG_WIDE_AVX512
        // One byte permute across both blocks does what the two shuffles, the or and the
        // lane permute do.
        const __m256i pick = _mm256_setr_epi8(1, 2, 5, 6, 17, 18, 21, 22, 33, 34, 37, 38, 49, 50, 53, 54,
                                              9, 10, 13, 14, 25, 26, 29, 30, 41, 42, 45, 46, 57, 58, 61, 62);
        const __m256i rows = _mm256_permutex2var_epi8(v0, pick, v1);
#else
        // Each half holds the 16-bit pairs (x 2i, 2i + 1) of rows 0, 1, 0, 1: those of x 0
        // and 4 in the low half, of x 2 and 6 in the high.
        const __m256i pairs = _mm256_or_si256(middleBytes(v0), middleBytesHigh(v1));
        const __m256i rows = _mm256_permutevar8x32_epi32(pairs, _mm256_setr_epi32(0, 4, 2, 6, 1, 5, 3, 7));
#endif
        store16(line, _mm256_castsi256_si128(rows));
        store16(line + pitch, _mm256_extracti128_si256(rows, 1));
    } else {
        const __m256i v0 = load(group + block(4, 0, H)), v1 = load(group + block(4, 2, H));
        const __m256i lo = lows(v0, v1), hi = highs(v0, v1);
        L::put(line, 0, _mm256_unpacklo_epi64(lo, hi));
        L::put(line + pitch, 0, _mm256_unpackhi_epi64(lo, hi));
    }
}

// 64-bit elements: rows 2h and 2h + 1, 64 bytes each, make blocks (bx, 2h) and (bx, 2h + 1)
// of every bx, which lie together.
template <uint32_t H, bool IntoTiles, bool Streamed>
AVX2_INLINE void halfOf64(uint8_t *line, ptrdiff_t pitch, uint8_t *group)
{
    constexpr uint32_t y = 2 * H;
    for (uint32_t half = 0; half < 2; ++half) {
        uint8_t *const r0 = line + 32 * half, *const r1 = r0 + pitch;
        uint8_t *const at = group + (half ? block(8, 2, y) : block(8, 0, y));
        uint8_t *const next = group + (half ? block(8, 3, y) : block(8, 1, y));
        if constexpr (IntoTiles) {
            const __m256i a = load(r0), b = load(r1);
            storeIntoTiles<Streamed>(at, lows(a, b));
            storeIntoTiles<Streamed>(next, highs(a, b));
        } else {
            const __m256i a = load(at), b = load(next);
            store(r0, lows(a, b));
            store(r1, highs(a, b));
        }
    }
}

// 128-bit elements: elements 0 and 1 of a row are blocks that lie together, and 2 and 3.
template <uint32_t Y, bool IntoTiles, bool Streamed>
AVX2_INLINE void rowOf128(uint8_t *line, uint8_t *group)
{
    if constexpr (IntoTiles) {
        storeIntoTiles<Streamed>(group + block(16, 0, Y), load(line));
        storeIntoTiles<Streamed>(group + block(16, 2, Y), load(line + 32));
    } else {
        store(line, load(group + block(16, 0, Y)));
        store(line + 32, load(group + block(16, 2, Y)));
    }
}

template <uint32_t E, bool IntoTiles, TileConversion K, bool Streamed, uint32_t... H>
AVX2_INLINE void wideGroup(uint8_t *linear, ptrdiff_t pitch, uint8_t *group,
                           std::integer_sequence<uint32_t, H...>)
{
    using L = Linear<E, K, IntoTiles>;
    if constexpr (E == 2)
        (halfOf16<H, IntoTiles, Streamed, L>(linear + 4 * static_cast<ptrdiff_t>(H) * pitch, pitch, group), ...);
    else if constexpr (E == 4)
        (quarterOf32<H, IntoTiles, Streamed, L>(linear + 2 * static_cast<ptrdiff_t>(H) * pitch, pitch, group), ...);
    else if constexpr (E == 8)
        (halfOf64<H, IntoTiles, Streamed>(linear + 2 * static_cast<ptrdiff_t>(H) * pitch, pitch, group), ...);
    else
        (rowOf128<H, IntoTiles, Streamed>(linear + static_cast<ptrdiff_t>(H) * pitch, group), ...);
}

// How many calls of the step functions above make a group.
constexpr uint32_t partsOf(uint32_t e)
{
    return e == 2 || e == 8 ? 2 : 4;
}

// Into the tiles through the caches, the groups `kWriteAhead` groups on in the run are
// asked into the cache for writing while a group is made: a run's groups lie apart in the
// tiles, beyond what the processor foresees, and a store into a line the cache lacks waits
// for the line. Stores past the caches read no line. Every other line of a group is asked
// for: with the tiles in the cache, the requests take slots the copy's loads need, and
// asking for every line made the copies into tiles 5 to 15 % slower than asking for none,
// every other line no slower; it keeps a part of the look-ahead for tiles out of memory.
// Four groups on rather than two gave the lines, which come out of the last-level cache,
// the time of two more groups (32- and 64-bit copies into tiles gained 5 %; eight on, no
// more).
constexpr uint32_t kWriteAhead = 4;

template <bool IntoTiles, bool Streamed>
AVX2_INLINE void fetchForWriting(const GroupRun &run, uint32_t first, uint32_t count)
{
    if constexpr (IntoTiles && !Streamed) {
        if (first + count > run.groups)
            return;
        for (uint32_t i = first; i < first + count; ++i)
            for (uint32_t line = 0; line < kGroupBytes; line += 128)
                __builtin_prefetch(run.tiles + run.offsets[i] + line, 1, 3);
    }
}

// A group four rows tall (of 64- or 128-bit elements) takes a whole line of each of its four
// linear rows, and the processor's own look-ahead left the copies waiting on a picture's
// rows: the line `kLinearAhead` bytes on in each is asked for as a group is copied, to be
// read into the tiles or written out of them (into 64-bit tiles 30 % faster, out of them
// 13 %, out of 128-bit tiles 20 %). So does a 16-bit group narrowed out of 32-bit rows: it
// reads a whole line of each of its eight rows (0.38 -> 0.46 x memcpy of the bytes
// written). The rows of the other taller groups, which move half a line or less of a row
// at a time, came 2 to 6 % slower with it, and so did copies through a scratch. Near a
// row's end the line asked for may lie past the rows (a prefetch never faults), so its
// address is reckoned as a number.
constexpr ptrdiff_t kLinearAhead = 1024;

template <uint32_t E, bool IntoTiles, TileConversion K>
AVX2_INLINE void fetchLinear(const GroupRun &run, const uint8_t *linear)
{
    constexpr uint32_t height = groupShape(E).height;
    if constexpr (height == 4 || (IntoTiles && K == TileConversion::kNarrow)) {
        if (!run.picture)
            return;
        for (ptrdiff_t row = 0; row < height; ++row)
            __builtin_prefetch(reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(linear) +
                                                              static_cast<uintptr_t>(row * run.pitch + kLinearAhead)),
                               IntoTiles ? 0 : 1, 3);
    }
}

// One step of a run from group i on: two groups side by side of bytes, one group of wider
// elements.
template <uint32_t E>
constexpr uint32_t kStepGroups = E == 1 ? 2 : 1;

template <uint32_t E, bool IntoTiles, TileConversion K, bool Streamed>
AVX2_INLINE void step(const GroupRun &run, uint32_t i, uint8_t *linear)
{
    fetchForWriting<IntoTiles, Streamed>(run, i + kWriteAhead, kStepGroups<E>);
    if (!IntoTiles && run.ahead)
        for (uint32_t g = i; g < i + kStepGroups<E>; ++g)
            fetchAheadGroup(run, g);
    if constexpr (E == 1) {
        bytePair<IntoTiles, Streamed>(linear, run.pitch, run.tiles + run.offsets[i], run.tiles + run.offsets[i + 1],
                                      std::make_integer_sequence<uint32_t, 4>{});
    } else {
        fetchLinear<E, IntoTiles, K>(run, linear);
        wideGroup<E, IntoTiles, K, Streamed>(linear, run.pitch, run.tiles + run.offsets[i],
                                             std::make_integer_sequence<uint32_t, partsOf(E)>{});
    }
}

template <uint32_t E, bool IntoTiles, TileConversion K, bool Streamed, uint32_t... S>
AVX2_INLINE void steps(const GroupRun &run, uint32_t i, uint8_t *linear, ptrdiff_t along,
                       std::integer_sequence<uint32_t, S...>)
{
    (step<E, IntoTiles, K, Streamed>(run, i + S * kStepGroups<E>, linear + S * kStepGroups<E> * along), ...);
}

// Into 64-bit tiles the group under a group lies right after it (see GroupRun::below), and
// the walk takes two group rows at once: each group and the one under it fill 512 bytes of
// the tiles in order, two groups across 1 KB, which the group row's groups alone, lying 512
// bytes and more apart, did not (0.59-0.74 -> 0.75-0.83 x memcpy). The pair
// `kPairWriteAhead` groups on is asked for whole: asking for none, or two groups on, was
// about 5 % slower; every other line, four or eight groups on, or two pairs at a time every
// other step, about the same. Four group rows at once (2 KB in order) were 10 % slower.
constexpr uint32_t kPairWriteAhead = 6;

template <bool Streamed>
AVX2_INLINE void copyPairsOf64(const GroupRun &run)
{
    constexpr ptrdiff_t along = groupShape(8).width * 8;
    const ptrdiff_t down = groupShape(8).height * run.pitch;
    uint8_t *linear = run.linear;
    for (uint32_t i = 0; i < run.groups; ++i, linear += along) {
        if (!Streamed && i + kPairWriteAhead < run.groups)
            for (uint32_t line = 0; line < kGroupBytes; line += 64) {
                __builtin_prefetch(run.tiles + run.offsets[i + kPairWriteAhead] + line, 1, 3);
                __builtin_prefetch(run.tiles + run.offsets[i + kPairWriteAhead] + run.below + line, 1, 3);
            }
        uint8_t *const group = run.tiles + run.offsets[i];
        fetchLinear<8, true, TileConversion::kNone>(run, linear);
        wideGroup<8, true, TileConversion::kNone, Streamed>(linear, run.pitch, group,
                                                            std::make_integer_sequence<uint32_t, 2>{});
        fetchLinear<8, true, TileConversion::kNone>(run, linear + down);
        wideGroup<8, true, TileConversion::kNone, Streamed>(linear + down, run.pitch, group + run.below,
                                                            std::make_integer_sequence<uint32_t, 2>{});
    }
}

#if KQG_WIDE_AVX512
// Out of 32-bit tiles into rows that do not start on 32 bytes, the 32-byte stores of a
// group's rows lie across 32 bytes, half of them across two cache lines: such copies came
// 5 to 8 % slower than into rows that do (0.72 -> 0.67 x memcpy), and so did the odd
// boxes, whose rows start an element or more past a group's first column. Where the rows
// start K elements (4K bytes, K 1 to 7) past 32 bytes and their pitch keeps every row so,
// the kernel below stores each 32 bytes on 32 bytes: each row of a group is turned K
// elements towards its end (its last K elements first), and a blend joins the last K
// elements of a group's row with the first 8 - K of the next group's; a row's bytes
// before its first 32-byte place and after its last go by masked stores (rows 4 to 16
// bytes past 32 bytes 0.69 -> 0.73, the odd box 0.64 -> 0.69).

// The 8 rows of a group of 32-bit elements, 32 bytes each.
struct RowsOf32 {
    __m256i row[8];
};

template <uint32_t K>
AVX2_INLINE __m256i turned(__m256i row)
{
    return _mm256_alignr_epi32(row, row, 8 - K);
}

// Rows 2h and 2h + 1 of a group, turned K elements.
template <uint32_t K, uint32_t H>
AVX2_INLINE void turnedRowPair(const uint8_t *group, RowsOf32 &rows)
{
    const __m256i v0 = load(group + block(4, 0, H)), v1 = load(group + block(4, 2, H));
    const __m256i lo = lows(v0, v1), hi = highs(v0, v1);
    rows.row[2 * H] = turned<K>(_mm256_unpacklo_epi64(lo, hi));
    rows.row[2 * H + 1] = turned<K>(_mm256_unpackhi_epi64(lo, hi));
}

template <uint32_t K, uint32_t... H>
AVX2_INLINE RowsOf32 turnedRows(const uint8_t *group, std::integer_sequence<uint32_t, H...>)
{
    RowsOf32 rows;
    (turnedRowPair<K, H>(group, rows), ...);
    return rows;
}

// The elements `mask` picks of each of the rows.
template <uint32_t... R>
AVX2_INLINE void storeMasked(uint8_t *line, ptrdiff_t pitch, __mmask8 mask, const RowsOf32 &rows,
                             std::integer_sequence<uint32_t, R...>)
{
    (_mm256_mask_store_epi32(line + R * pitch, mask, rows.row[R]), ...);
}

// The first K elements of each row of `before` and the others of `rows`.
template <uint32_t K, uint32_t... R>
AVX2_INLINE void storeJoined(uint8_t *line, ptrdiff_t pitch, const RowsOf32 &before, const RowsOf32 &rows,
                             std::integer_sequence<uint32_t, R...>)
{
    (_mm256_store_si256(reinterpret_cast<__m256i *>(line + R * pitch),
                        _mm256_blend_epi32(rows.row[R], before.row[R], (1 << K) - 1)),
     ...);
}

template <uint32_t K>
AVX2 void copyRunOf32IntoShiftedRows(const GroupRun &given)
{
    const GroupRun run = given;
    constexpr auto rows = std::make_integer_sequence<uint32_t, 8>{};
    constexpr auto pairs = std::make_integer_sequence<uint32_t, 4>{};
    uint8_t *line = run.linear - 4 * K;
    if (run.ahead)
        fetchAheadGroup(run, 0);
    RowsOf32 before = turnedRows<K>(run.tiles + run.offsets[0], pairs);
    storeMasked(line, run.pitch, static_cast<__mmask8>(0xff << K), before, rows);
    for (uint32_t i = 1; i < run.groups; ++i) {
        line += 32;
        if (run.ahead)
            fetchAheadGroup(run, i);
        const RowsOf32 next = turnedRows<K>(run.tiles + run.offsets[i], pairs);
        storeJoined<K>(line, run.pitch, before, next, rows);
        before = next;
    }
    storeMasked(line + 32, run.pitch, static_cast<__mmask8>((1u << K) - 1), before, rows);
}

// A run by the kernel above where its rows lie so (each row K elements past 32 bytes);
// false for others.
AVX2_INLINE bool copiedIntoShiftedRows(const GroupRun &run)
{
    const auto place = reinterpret_cast<uintptr_t>(run.linear) & 31;
    if (!place || place % 4 || run.pitch % 32 || !run.groups)
        return false;
    using Copy = void (*)(const GroupRun &);
    static constexpr Copy copies[7] = {copyRunOf32IntoShiftedRows<1>, copyRunOf32IntoShiftedRows<2>,
                                       copyRunOf32IntoShiftedRows<3>, copyRunOf32IntoShiftedRows<4>,
                                       copyRunOf32IntoShiftedRows<5>, copyRunOf32IntoShiftedRows<6>,
                                       copyRunOf32IntoShiftedRows<7>};
    copies[place / 4 - 1](run);
    return true;
}
#endif

template <uint32_t E, bool IntoTiles, TileConversion K, bool Streamed>
AVX2 void copyRun(const GroupRun &given)
{
#if KQG_WIDE_AVX512
    // Asked of `given`: were the copy below handed on, its fields would be read again
    // after every store.
    if constexpr (E == 4 && !IntoTiles && K == TileConversion::kNone)
        if (!given.places && copiedIntoShiftedRows(given))
            return;
#endif
    // The run's fields held apart from the stores, which may reach any memory: read once,
    // not again after every group.
    const GroupRun run = given;
    constexpr uint32_t n = kStepGroups<E>;
    constexpr ptrdiff_t along = groupShape(E).width * linearBytes(E, K, IntoTiles);
    if constexpr (E == 8 && IntoTiles && K == TileConversion::kNone) {
        if (run.below) {
            copyPairsOf64<Streamed>(run);
            return;
        }
    }
    if (E > 1 && run.places) {
        for (uint32_t i = 0; i < run.groups; ++i)
            step<E, IntoTiles, K, Streamed>(run, i, run.linear + run.places[i]);
        return;
    }
    uint8_t *linear = run.linear;
    uint32_t i = 0;
    if constexpr (unrolled(E, IntoTiles, K))
        for (; i + kUnrolledGroups <= run.groups; i += kUnrolledGroups, linear += kUnrolledGroups * along)
            steps<E, IntoTiles, K, Streamed>(run, i, linear, along,
                                             std::make_integer_sequence<uint32_t, kUnrolledGroups / n>{});
    for (; i + n <= run.groups; i += n, linear += n * along)
        step<E, IntoTiles, K, Streamed>(run, i, linear);
    // A last group of bytes alone, by the SSE2 kernel.
    if (E == 1 && i < run.groups)
        (IntoTiles ? sse2TileKernels()->into : sse2TileKernels()->from)[0][0](
            {run.tiles, run.offsets + i, 1, linear, run.pitch, false, run.ahead});
}

// 8 or fewer 16-bit values in the low half widened to 32-bit depth values.
AVX2_INLINE __m128i widenedLow(__m128i v)
{
    return _mm_slli_epi32(_mm_cvtepu16_epi32(v), 8);
}

// The row's last elements, fewer than 16, go 8, 4 and 2 at a time and an odd last one alone,
// as narrowRow's do: the groups of 32-bit tiles an odd box covers only partly widen rows of
// 1 to 7 elements into them.
AVX2 void expandRow(uint8_t *to, const uint8_t *from, uint32_t count)
{
    uint32_t x = 0;
    for (; x + 16 <= count; x += 16)
        Linear<2, TileConversion::kExpand, false>::put(to, x, load(from + 2 * x));
    if (x + 8 <= count) {
        store(to + 4 * x, widened(load16(from + 2 * x)));
        x += 8;
    }
    if (x + 4 <= count) {
        store16(to + 4 * x, widenedLow(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(from + 2 * x))));
        x += 4;
    }
    if (x + 2 <= count) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(to + 4 * x), widenedLow(_mm_loadu_si32(from + 2 * x)));
        x += 2;
    }
    expandElements(to, from, x, count);
}

// The row's last elements, fewer than 16, go 8, 4 and 2 at a time, by loads and stores that
// stay within the row, and an odd last one alone: the groups an odd box covers only partly
// narrow rows of 1 to 15 elements, which one element at a time took a tenth of such a copy.
AVX2 void narrowRow(uint8_t *to, const uint8_t *from, uint32_t count)
{
    uint32_t x = 0;
    for (; x + 16 <= count; x += 16)
        store(to + 2 * x, Linear<2, TileConversion::kNarrow, true>::get(from, x));
    if (x + 8 <= count) {
        Linear<4, TileConversion::kNarrow, false>::put(to, x, load(from + 4 * x));
        x += 8;
    }
    const __m128i pick = _mm_setr_epi8(1, 2, 5, 6, 9, 10, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    if (x + 4 <= count) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(to + 2 * x), _mm_shuffle_epi8(load16(from + 4 * x), pick));
        x += 4;
    }
    if (x + 2 <= count) {
        const __m128i two = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(from + 4 * x));
        _mm_storeu_si32(to + 2 * x, _mm_shuffle_epi8(two, pick));
        x += 2;
    }
    narrowElements(to, from, x, count);
}

// A group narrowed out of lined-up groups (see `GroupFromGroups`), 32 bytes at a time: four
// pairs of 32-bit blocks (128 bytes) hold the elements of four 16-bit blocks (64 bytes), the
// pairs of block row 1 between those of block row 0: pair p of the four is block 0, 2, 1, 3
// of the 16-bit four. Each half of the 16-bit group takes two fours of blocks from the
// 32-bit group of that half; a 16-bit block is the 32 bytes of its pair of 32-bit blocks
// narrowed, so each 32-byte store takes two pairs 64 bytes apart.
template <bool Streamed>
AVX2 void narrowedGroup(uint8_t *to, const uint8_t *from, const uint8_t *next)
{
    for (uint32_t i = 0; i < 4; ++i) {
        const uint8_t *const pairs = (i < 2 ? from : next) + 128 * (i & 1);
        storeIntoTiles<Streamed>(to + 64 * i, narrowed(load(pairs), load(pairs + 64)));
        storeIntoTiles<Streamed>(to + 64 * i + 32, narrowed(load(pairs + 32), load(pairs + 96)));
    }
}

#if KQG_WIDE_AVX512
// For each shift of a ShiftedRun of E-byte elements: where each byte of a destination quarter
// lies in the two source quarters side by side that hold its row (`at`, 64 and on: in the
// right one), and which of its bytes lie in the lower two (`lower`).
template <uint32_t E>
struct ShiftPlaces {
    static_assert(quartersTwoByTwo(E));
    static constexpr QuarterShape q = quarterShape(E);
    alignas(64) uint8_t at[q.width * q.height][64];
    uint64_t lower[q.width * q.height];
    constexpr ShiftPlaces() : at{}, lower{}
    {
        for (uint32_t shift = 0; shift < q.width * q.height; ++shift)
            for (uint32_t y = 0; y < q.height; ++y)
                for (uint32_t x = 0; x < q.width; ++x) {
                    const uint32_t sx = x + shift % q.width, sy = y + shift / q.width;
                    const uint32_t from = inQuarter(E, sx % q.width, sy % q.height) + (sx / q.width) * 64;
                    for (uint32_t b = 0; b < E; ++b) {
                        at[shift][inQuarter(E, x, y) + b] = static_cast<uint8_t>(from + b);
                        lower[shift] |= uint64_t{sy / q.height} << (inQuarter(E, x, y) + b);
                    }
                }
    }
};

template <uint32_t E>
constexpr ShiftPlaces<E> kShiftPlaces;

AVX2_INLINE __m512i loadQuarter(const uint8_t *at)
{
    return _mm512_loadu_si512(at);
}

template <bool Streamed>
AVX2_INLINE void storeQuarter(uint8_t *at, __m512i v)
{
    if (Streamed && !(reinterpret_cast<uintptr_t>(at) & 63))
        _mm512_stream_si512(reinterpret_cast<__m512i *>(at), v);
    else
        _mm512_storeu_si512(at, v);
}

// A destination quarter out of the source quarters it overlaps: one byte permute across two
// registers for the upper pair, one for the lower, and a blend by rows.
struct ShiftedQuarter {
    __m512i places;
    __mmask64 lower;
    AVX2_INLINE __m512i operator()(__m512i upperLeft, __m512i upperRight, __m512i lowerLeft,
                                   __m512i lowerRight) const
    {
        return _mm512_mask_blend_epi8(lower, _mm512_permutex2var_epi8(upperLeft, places, upperRight),
                                      _mm512_permutex2var_epi8(lowerLeft, places, lowerRight));
    }
};

// A source quarter column's three quarters, top down.
struct QuarterColumn {
    __m512i top, middle, bottom;
};

// Quarter column c of the source's quarter row k.
AVX2_INLINE __m512i loadQuarter(const ShiftedRun &run, uint32_t k, uint32_t c)
{
    return loadQuarter(run.rows[k] + run.columns[k][c]);
}

AVX2_INLINE QuarterColumn loadQuarterColumn(const ShiftedRun &run, uint32_t c)
{
    return {loadQuarter(run, 0, c), loadQuarter(run, 1, c), loadQuarter(run, 2, c)};
}

// Each source quarter is loaded once for the run (a group's last column is the next one's
// first), and serves up to four destination quarters. Written out rather than in loops over
// arrays of registers, which the compiler kept in memory. `put(group, q, v)` stores quarter
// q (0 to 3, in the group's order) of a group.
template <uint32_t E, class Put>
AVX2_INLINE void shiftedGroups(const ShiftedRun &run, const Put &put)
{
    const ShiftedQuarter shifted{_mm512_load_si512(kShiftPlaces<E>.at[run.shift]), kShiftPlaces<E>.lower[run.shift]};
    constexpr uint32_t upperLeft = quarterIndex(E, 0, 0), upperRight = quarterIndex(E, 1, 0),
                       lowerLeft = quarterIndex(E, 0, 1), lowerRight = quarterIndex(E, 1, 1);
    QuarterColumn left = loadQuarterColumn(run, 0);
    for (uint32_t i = 0; i < run.groups; ++i) {
        const QuarterColumn middle = loadQuarterColumn(run, 2 * i + 1);
        const QuarterColumn right = loadQuarterColumn(run, 2 * i + 2);
        uint8_t *const group = run.tiles + run.offsets[i];
        put(group, upperLeft, shifted(left.top, middle.top, left.middle, middle.middle));
        put(group, upperRight, shifted(middle.top, right.top, middle.middle, right.middle));
        put(group, lowerLeft, shifted(left.middle, middle.middle, left.bottom, middle.bottom));
        put(group, lowerRight, shifted(middle.middle, right.middle, middle.bottom, right.bottom));
        left = right;
    }
}

// The stores of a run's quarters: whole, or the bytes `keep` sets.
template <bool Streamed>
struct PutQuarter {
    AVX2_INLINE void operator()(uint8_t *group, uint32_t q, __m512i v) const
    {
        storeQuarter<Streamed>(group + 64 * q, v);
    }
};

struct PutKeptBytes {
    uint64_t keep[4];
    AVX2_INLINE void operator()(uint8_t *group, uint32_t q, __m512i v) const
    {
        _mm512_mask_storeu_epi8(group + 64 * q, keep[q], v);
    }
};

template <uint32_t E, bool Streamed>
AVX2 void shiftedRun(const ShiftedRun &given)
{
    const ShiftedRun run = given;
    if (run.keep)
        shiftedGroups<E>(run, PutKeptBytes{{run.keep[0], run.keep[1], run.keep[2], run.keep[3]}});
    else
        shiftedGroups<E>(run, PutQuarter<Streamed>{});
}

// The runs of shifted groups, for elements of 1 and 2 bytes only. Between 1080p
// pictures of wider elements, which outgrow the caches, the strips ran faster (A8R8G8B8 0.58
// x memcpy against 0.54, 64-bit 0.68 against 0.59, 128-bit at 960 x 1080 0.71 against
// 0.59), and asking for the source's or the destination's lines ahead from these kernels
// did not close the gap (64-bit 0.42-0.59). On pictures the caches hold these kernels ran
// the faster (64-bit at 960 x 540 0.51 -> 0.73, 128-bit at 480 x 540 0.46 -> 0.72), and
// between 16-bit pictures at any size (1080p 0.50 -> 0.69, 2160p 0.50 -> 0.57).
template <uint32_t E, bool Streamed>
constexpr ShiftedRunCopy shiftedKernel()
{
    if constexpr (E <= 2)
        return shiftedRun<E, Streamed>;
    else
        return nullptr;
}
#endif

// The set, its stores into the tiles through the caches or past them (`Streamed`).
template <bool Streamed>
struct Wide {
    template <uint32_t E, bool IntoTiles, TileConversion K>
    static constexpr GroupRunCopy run = copyRun<E, IntoTiles, K, IntoTiles && Streamed>;
    static constexpr RowConversion expand = expandRow, narrow = narrowRow;
    // Plain copies between lined-up groups go by the walks that take any shift (see
    // copyLinedUpGroups).
    static constexpr GroupFromGroups moved = nullptr, narrowed = narrowedGroup<Streamed>;
#if KQG_WIDE_AVX512
    template <uint32_t E>
    static constexpr ShiftedRunCopy shifted = shiftedKernel<E, Streamed>();
#else
    template <uint32_t E>
    static constexpr ShiftedRunCopy shifted = nullptr;
#endif
    static constexpr bool streams = Streamed;
};

}  // namespace
