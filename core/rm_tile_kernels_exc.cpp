#include "core/rm_tile_kernels_exc.h"

#include <initializer_list>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>

namespace {

__m128i load(const uint8_t *at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
}

void store(uint8_t *at, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(at), v);
}

// Widened: the four low 16-bit values as 32-bit values shifted left by 8, or the four high.
__m128i widenedLow(__m128i v)
{
    return _mm_slli_epi32(_mm_unpacklo_epi16(v, _mm_setzero_si128()), 8);
}

__m128i widenedHigh(__m128i v)
{
    return _mm_slli_epi32(_mm_unpackhi_epi16(v, _mm_setzero_si128()), 8);
}

// Narrowed: the 32-bit values shifted right by 8, their low 16 bits sign-extended so that
// the signed pack keeps them as they are.
__m128i narrowedLanes(__m128i v)
{
    return _mm_srai_epi32(_mm_slli_epi32(_mm_srli_epi32(v, 8), 16), 16);
}

__m128i narrowed(__m128i low, __m128i high)
{
    return _mm_packs_epi32(narrowedLanes(low), narrowedLanes(high));
}

// The linear side of a copy: 16 bytes of the tiles' elements of `E` bytes from element x of
// a row on, and back.
template <uint32_t E, TileConversion K, bool IntoTiles>
struct Linear {
    static __m128i get(const uint8_t *row, uint32_t x) { return load(row + x * E); }
    static void put(uint8_t *row, uint32_t x, __m128i v) { store(row + x * E, v); }
};

// Into 32-bit tiles, 16-bit values widened.
template <>
struct Linear<4, TileConversion::kExpand, true> {
    static __m128i get(const uint8_t *row, uint32_t x)
    {
        return widenedLow(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(row + 2 * x)));
    }
};

// Into 16-bit tiles, 32-bit depth values narrowed.
template <>
struct Linear<2, TileConversion::kNarrow, true> {
    static __m128i get(const uint8_t *row, uint32_t x)
    {
        return narrowed(load(row + 4 * x), load(row + 4 * x + 16));
    }
};

// Out of 16-bit tiles, widened.
template <>
struct Linear<2, TileConversion::kExpand, false> {
    static void put(uint8_t *row, uint32_t x, __m128i v)
    {
        store(row + 4 * x, widenedLow(v));
        store(row + 4 * x + 16, widenedHigh(v));
    }
};

// Out of 32-bit tiles, narrowed.
template <>
struct Linear<4, TileConversion::kNarrow, false> {
    static void put(uint8_t *row, uint32_t x, __m128i v)
    {
        const __m128i n = narrowedLanes(v);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(row + 2 * x), _mm_packs_epi32(n, n));
    }
};

// A group moves in steps of 16 bytes of each of `rows` linear rows (the tiles' elements);
// step S, counted along the group's rows, starts at element (x, y) of the group, and its
// blocks lie at block(q) bytes from the group's start.
template <uint32_t E, uint32_t S>
struct Step {
    static constexpr GroupShape shape = groupShape(E);
    static constexpr uint32_t columns = 16 / E;  // elements of a step's row
    static constexpr uint32_t rows = E == 1 ? 4 : E <= 4 ? 2 : 1;
    static constexpr uint32_t x = S % (shape.width / columns) * columns;
    static constexpr uint32_t y = S / (shape.width / columns) * rows;

    static constexpr uint32_t block(uint32_t q)
    {
        return 16 * blockIndex(E, x / shape.blockWidth + q, y / shape.blockHeight);
    }
};

// Bytes: four rows of 16 make four 4 x 4 blocks, and back. Rows are put together two bytes
// at a time and then two rows at a time; back, three rounds of two bytes each undo the order
// bit by bit.
template <uint32_t S, class L>
[[gnu::always_inline]] inline void bytesIntoTiles(const uint8_t *line, ptrdiff_t pitch, uint8_t *group)
{
    using T = Step<1, S>;
    const __m128i r0 = L::get(line, 0), r1 = L::get(line + pitch, 0);
    const __m128i r2 = L::get(line + 2 * pitch, 0), r3 = L::get(line + 3 * pitch, 0);
    const __m128i a = _mm_unpacklo_epi16(r0, r1), c = _mm_unpacklo_epi16(r2, r3);
    const __m128i e = _mm_unpackhi_epi16(r0, r1), g = _mm_unpackhi_epi16(r2, r3);
    store(group + T::block(0), _mm_unpacklo_epi64(a, c));
    store(group + T::block(1), _mm_unpackhi_epi64(a, c));
    store(group + T::block(2), _mm_unpacklo_epi64(e, g));
    store(group + T::block(3), _mm_unpackhi_epi64(e, g));
}

template <uint32_t S, class L>
[[gnu::always_inline]] inline void bytesFromTiles(uint8_t *line, ptrdiff_t pitch, const uint8_t *group)
{
    using T = Step<1, S>;
    const __m128i b0 = load(group + T::block(0)), b1 = load(group + T::block(1));
    const __m128i b2 = load(group + T::block(2)), b3 = load(group + T::block(3));
    const __m128i c0 = _mm_unpacklo_epi16(b0, b2), c1 = _mm_unpackhi_epi16(b0, b2);
    const __m128i c2 = _mm_unpacklo_epi16(b1, b3), c3 = _mm_unpackhi_epi16(b1, b3);
    const __m128i d0 = _mm_unpacklo_epi16(c0, c2), d1 = _mm_unpackhi_epi16(c0, c2);
    const __m128i d2 = _mm_unpacklo_epi16(c1, c3), d3 = _mm_unpackhi_epi16(c1, c3);
    L::put(line, 0, _mm_unpacklo_epi16(d0, d1));
    L::put(line + pitch, 0, _mm_unpackhi_epi16(d0, d1));
    L::put(line + 2 * pitch, 0, _mm_unpacklo_epi16(d2, d3));
    L::put(line + 3 * pitch, 0, _mm_unpackhi_epi16(d2, d3));
}

// 16 and 32 bits: two rows of 16 bytes make two blocks, and back.
template <uint32_t E, uint32_t S, class L>
[[gnu::always_inline]] inline void pairIntoTiles(const uint8_t *line, ptrdiff_t pitch, uint8_t *group)
{
    using T = Step<E, S>;
    const __m128i r0 = L::get(line, 0), r1 = L::get(line + pitch, 0);
    if constexpr (E == 2) {
        store(group + T::block(0), _mm_unpacklo_epi32(r0, r1));
        store(group + T::block(1), _mm_unpackhi_epi32(r0, r1));
    } else {
        store(group + T::block(0), _mm_unpacklo_epi64(r0, r1));
        store(group + T::block(1), _mm_unpackhi_epi64(r0, r1));
    }
}

template <uint32_t E, uint32_t S, class L>
[[gnu::always_inline]] inline void pairFromTiles(uint8_t *line, ptrdiff_t pitch, const uint8_t *group)
{
    using T = Step<E, S>;
    const __m128i b0 = load(group + T::block(0)), b1 = load(group + T::block(1));
    if constexpr (E == 2) {
        const __m128i lo = _mm_unpacklo_epi32(b0, b1), hi = _mm_unpackhi_epi32(b0, b1);
        L::put(line, 0, _mm_unpacklo_epi32(lo, hi));
        L::put(line + pitch, 0, _mm_unpackhi_epi32(lo, hi));
    } else {
        L::put(line, 0, _mm_unpacklo_epi64(b0, b1));
        L::put(line + pitch, 0, _mm_unpackhi_epi64(b0, b1));
    }
}

template <uint32_t E, bool IntoTiles, TileConversion K, uint32_t S>
[[gnu::always_inline]] inline void copyStep(uint8_t *linear, ptrdiff_t pitch, uint8_t *group)
{
    using T = Step<E, S>;
    using L = Linear<E, K, IntoTiles>;
    uint8_t *const line = linear + static_cast<ptrdiff_t>(T::y) * pitch + T::x * linearBytes(E, K, IntoTiles);
    if constexpr (E == 1 && IntoTiles)
        bytesIntoTiles<S, L>(line, pitch, group);
    else if constexpr (E == 1)
        bytesFromTiles<S, L>(line, pitch, group);
    else if constexpr ((E == 2 || E == 4) && IntoTiles)
        pairIntoTiles<E, S, L>(line, pitch, group);
    else if constexpr (E == 2 || E == 4)
        pairFromTiles<E, S, L>(line, pitch, group);
    else if constexpr (IntoTiles)  // 64 and 128 bits: 16 bytes of a row are a block
        store(group + T::block(0), L::get(line, 0));
    else
        L::put(line, 0, load(group + T::block(0)));
}

template <uint32_t E, bool IntoTiles, TileConversion K, uint32_t... S>
[[gnu::always_inline]] inline void copySteps(uint8_t *linear, ptrdiff_t pitch, uint8_t *group,
                                             std::integer_sequence<uint32_t, S...>)
{
    (copyStep<E, IntoTiles, K, S>(linear, pitch, group), ...);
}

template <uint32_t E, bool IntoTiles, TileConversion K, uint32_t... G>
[[gnu::always_inline]] inline void copyGroups(const GroupRun &run, uint32_t i, uint8_t *linear, ptrdiff_t along,
                                              std::integer_sequence<uint32_t, G...>)
{
    constexpr uint32_t steps = kGroupBytes / 16 / Step<E, 0>::rows;
    if (!IntoTiles && run.ahead)
        (fetchAheadGroup(run, i + G), ...);
    (copySteps<E, IntoTiles, K>(linear + G * along, run.pitch, run.tiles + run.offsets[i + G],
                                std::make_integer_sequence<uint32_t, steps>{}), ...);
}

template <uint32_t E, bool IntoTiles, TileConversion K>
void copyRun(const GroupRun &given)
{
    // The run's fields held apart from the stores, which may reach any memory: read once,
    // not again after every group.
    const GroupRun run = given;
    constexpr GroupShape s = groupShape(E);
    if (run.below) {
        copyRun<E, IntoTiles, K>(upperRow(run));
        copyRun<E, IntoTiles, K>(lowerRow(run, s.height));
        return;
    }
    constexpr ptrdiff_t along = s.width * linearBytes(E, K, IntoTiles);
    if (run.places) {
        for (uint32_t i = 0; i < run.groups; ++i)
            copyGroups<E, IntoTiles, K>(run, i, run.linear + run.places[i], along,
                                        std::make_integer_sequence<uint32_t, 1>{});
        return;
    }
    uint8_t *linear = run.linear;
    uint32_t i = 0;
    if constexpr (unrolled(E, IntoTiles, K))
        for (; i + kUnrolledGroups <= run.groups; i += kUnrolledGroups, linear += kUnrolledGroups * along)
            copyGroups<E, IntoTiles, K>(run, i, linear, along,
                                        std::make_integer_sequence<uint32_t, kUnrolledGroups>{});
    for (; i < run.groups; ++i, linear += along)
        copyGroups<E, IntoTiles, K>(run, i, linear, along, std::make_integer_sequence<uint32_t, 1>{});
}

void expandRow(uint8_t *to, const uint8_t *from, uint32_t count)
{
    uint32_t x = 0;
    for (; x + 8 <= count; x += 8)
        Linear<2, TileConversion::kExpand, false>::put(to, x, load(from + 2 * x));
    expandElements(to, from, x, count);
}

void narrowRow(uint8_t *to, const uint8_t *from, uint32_t count)
{
    uint32_t x = 0;
    for (; x + 8 <= count; x += 8)
        store(to + 2 * x, Linear<2, TileConversion::kNarrow, true>::get(from, x));
    narrowElements(to, from, x, count);
}

// A group made of lined-up groups (see `GroupFromGroups`), 16 bytes at a time.
void movedGroup(uint8_t *to, const uint8_t *from, const uint8_t *)
{
    for (uint32_t i = 0; i < kGroupBytes; i += 16)
        store(to + i, load(from + i));
}

void narrowedGroup(uint8_t *to, const uint8_t *from, const uint8_t *next)
{
    for (uint32_t by = 0; by < 4; ++by)
        for (uint32_t bx = 0; bx < 2; ++bx) {
            const uint32_t half = halfBlockOf16(bx, by), pair = blockPairOf32(bx, by);
            store(to + half, narrowed(load(from + pair), load(from + pair + 16)));
            store(to + 128 + half, narrowed(load(next + pair), load(next + pair + 16)));
        }
}

struct Sse2 {
    template <uint32_t E, bool IntoTiles, TileConversion K>
    static constexpr GroupRunCopy run = copyRun<E, IntoTiles, K>;
    static constexpr RowConversion expand = expandRow, narrow = narrowRow;
    static constexpr GroupFromGroups moved = movedGroup, narrowed = narrowedGroup;
    template <uint32_t E>
    static constexpr ShiftedRunCopy shifted = nullptr;
    static constexpr bool streams = false;
};

constexpr TileKernels kSse2 = kernelTable<Sse2>("SSE2", nullptr);

}  // namespace

const TileKernels *sse2TileKernels()
{
    return &kSse2;
}

void fenceStreamedStores()
{
    _mm_sfence();
}
#else
void fenceStreamedStores()
{
}

const TileKernels *sse2TileKernels()
{
    return nullptr;
}
#endif

const TileKernels *tileKernels()
{
    static const TileKernels *const chosen = [] {
        for (const TileKernels *set : {avx512TileKernels(), avx2TileKernels()})
            if (set)
                return set;
        return sse2TileKernels();
    }();
    return chosen;
}
