#include "core/rm_tile_copy_exc.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

bool TileTable::build(uint8_t *base, uint32_t elementBytes, uint32_t tileWidth,
                      uint32_t tileHeight, uint32_t columns, uint32_t rows, const Offset &offset)
{
    if (!elementBytes || !std::has_single_bit(tileWidth) || !std::has_single_bit(tileHeight) ||
        tileWidth < 4 || tileHeight < 4 || !columns || !rows || columns % tileWidth ||
        rows % tileHeight)
        return false;
    base_ = base;
    elementBytes_ = elementBytes;
    tileShift_ = static_cast<uint32_t>(std::countr_zero(tileWidth));
    tileRowShift_ = static_cast<uint32_t>(std::countr_zero(tileHeight));
    across_ = columns / tileWidth;
    starts_.clear();
    columns_.clear();
    rows_.clear();
    for (uint32_t y = 0; y < rows; y += tileHeight)
        for (uint32_t x = 0; x < columns; x += tileWidth)
            starts_.push_back(offset(x, y));
    for (uint32_t x = 0; x < tileWidth; ++x)
        columns_.push_back(offset(x, 0) - starts_[0]);
    for (uint32_t y = 0; y < tileHeight; ++y)
        rows_.push_back(offset(0, y) - starts_[0]);
    const auto describes = [&](uint32_t x, uint32_t y) {
        return element(x, y) == base_ + offset(x, y);
    };
    if (!describes(tileWidth - 1, tileHeight - 1) || !describes(tileWidth / 2 + 1, tileHeight / 2 + 1) ||
        !describes(columns - 1, rows - 1) || !describes(columns - tileWidth / 2, rows - tileHeight + 1))
        return false;
    groups_ = findGroups();
    return true;
}

uint64_t TileTable::end() const
{
    const uint64_t last = *std::max_element(starts_.begin(), starts_.end());
    return last + (uint64_t{elementBytes_} << (tileShift_ + tileRowShift_));
}

namespace {

// Sixteen bytes of a tile hold a block of elements in the tile's order of x and y bits,
// and sixteen blocks a group of 256 bytes:
//   bytes            blocks of 4 x 4, groups of 16 x 16
//   16-bit elements  blocks of 4 x 2, groups of 16 x 8
//   32-bit elements  blocks of 2 x 2, groups of 8 x 8
//   64-bit elements  blocks of 2 x 1, groups of 8 x 4
//   128-bit elements blocks of 1 x 1, groups of 4 x 4
// A group moves between the tile and linear rows in steps of 16 bytes of each of `rows`
// linear rows.
struct BlockShape {
    uint32_t width, height;            // elements of one block
    uint32_t columns, rows;            // elements of one step
    uint32_t groupWidth, groupHeight;  // elements of one group
};

constexpr BlockShape blockShape(uint32_t e)
{
    switch (e) {
    case 1: return {4, 4, 16, 4, 16, 16};
    case 2: return {4, 2, 8, 2, 16, 8};
    case 4: return {2, 2, 4, 2, 8, 8};
    case 8: return {2, 1, 2, 1, 8, 4};
    default: return {1, 1, 1, 1, 4, 4};
    }
}

constexpr bool groupSize(uint32_t e)
{
    return e == 1 || e == 2 || e == 4 || e == 8 || e == 16;
}

// Where element (x, y) of a block lies in it, in elements: x bit 0, y bit 0, x bit 1 and
// y bit 1, as far as the block goes.
constexpr uint32_t inBlock(uint32_t e, uint32_t x, uint32_t y)
{
    switch (e) {
    case 1: return (x & 1) | (y & 1) << 1 | (x & 2) << 1 | (y & 2) << 2;
    case 2: return (x & 1) | (y & 1) << 1 | (x & 2) << 1;
    case 4: return (x & 1) | (y & 1) << 1;
    case 8: return x & 1;
    default: return 0;
    }
}

// Where block (bx, by) of a group lies, in blocks from the group's start. Above a block's
// own bits the tile's order goes on: for bytes and 128-bit elements the next x and y bits
// in turn from x, for 16- and 64-bit elements in turn from y, for 32-bit elements two x
// bits and then two y bits.
constexpr uint32_t blockIndex(uint32_t e, uint32_t bx, uint32_t by)
{
    switch (e) {
    case 2:
    case 8: return (by & 1) | (bx & 1) << 1 | (by & 2) << 1 | (bx & 2) << 2;
    case 4: return bx | by << 2;
    default: return (bx & 1) | (by & 1) << 1 | (bx & 2) << 1 | (by & 2) << 2;
    }
}

// Whether every rectangle of `size` entries of a table, at multiples of its size, is
// arranged like the first: an entry is that of its rectangle's first plus that of its
// place in the first rectangle.
bool repeats(const std::vector<uint32_t> &table, uint32_t size)
{
    for (uint32_t i = 0; i < table.size(); ++i)
        if (table[i] != table[i & ~(size - 1)] + table[i & (size - 1)])
            return false;
    return true;
}

}  // namespace

bool TileTable::findGroups() const
{
#if defined(__SSE2__)
    const uint32_t e = elementBytes_;
    if (!groupSize(e))
        return false;
    const BlockShape s = blockShape(e);
    if (s.groupWidth > tileWidth() || s.groupHeight > tileHeight() ||
        !repeats(columns_, s.groupWidth) || !repeats(rows_, s.groupHeight))
        return false;
    for (uint32_t y = 0; y < s.groupHeight; ++y)
        for (uint32_t x = 0; x < s.groupWidth; ++x)
            if (inTile(x, y) != 16 * blockIndex(e, x / s.width, y / s.height) +
                                    e * inBlock(e, x % s.width, y % s.height))
                return false;
    return true;
#else
    return false;
#endif
}

namespace {

// The rows of an area placed: element (x, y) at base + (y - top) x pitch + (x - left) x E.
struct PlacedRows {
    uint8_t *base;
    ptrdiff_t pitch;
    uint32_t left, top, elementBytes;

    uint8_t *at(uint32_t x, uint32_t y) const
    {
        return base + static_cast<ptrdiff_t>(y - top) * pitch +
               static_cast<ptrdiff_t>(x - left) * elementBytes;
    }
};

template <bool IntoTiles>
void copyElements(const TileTable &t, const TileArea &a, const PlacedRows &l)
{
    const uint32_t e = t.elementBytes();
    for (uint32_t y = a.top; y < a.bottom; ++y) {
        const uint32_t *starts = nullptr;
        uint8_t *row = t.row(y, &starts);
        uint8_t *line = l.at(a.left, y);
        for (uint32_t x = a.left; x < a.right; ++x, line += e) {
            uint8_t *tiled = row + t.at(starts, x);
            if constexpr (IntoTiles)
                std::memcpy(tiled, line, e);
            else
                std::memcpy(line, tiled, e);
        }
    }
}

#if defined(__SSE2__)
__m128i load(const uint8_t *at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
}

void store(uint8_t *at, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(at), v);
}

// Step K of a group, steps counted along its rows: where its 16 bytes of linear rows
// start in the group, and where its blocks lie from the group's start.
template <uint32_t E, uint32_t K>
struct Step {
    static constexpr BlockShape shape = blockShape(E);
    static constexpr uint32_t x = K % (shape.groupWidth / shape.columns) * shape.columns;
    static constexpr uint32_t y = K / (shape.groupWidth / shape.columns) * shape.rows;

    static constexpr uint32_t block(uint32_t q)
    {
        return 16 * blockIndex(E, x / shape.width + q, y / shape.height);
    }
};

// Bytes: four rows of 16 make four 4 x 4 blocks, and back. Rows are put together two
// bytes at a time and then two rows at a time; back, three rounds of two bytes each undo
// the order bit by bit.
template <uint32_t K>
[[gnu::always_inline]] inline void bytesIntoTiles(const uint8_t *line, ptrdiff_t pitch, uint8_t *group)
{
    using S = Step<1, K>;
    const __m128i r0 = load(line), r1 = load(line + pitch);
    const __m128i r2 = load(line + 2 * pitch), r3 = load(line + 3 * pitch);
    const __m128i a = _mm_unpacklo_epi16(r0, r1), c = _mm_unpacklo_epi16(r2, r3);
    const __m128i e = _mm_unpackhi_epi16(r0, r1), g = _mm_unpackhi_epi16(r2, r3);
    store(group + S::block(0), _mm_unpacklo_epi64(a, c));
    store(group + S::block(1), _mm_unpackhi_epi64(a, c));
    store(group + S::block(2), _mm_unpacklo_epi64(e, g));
    store(group + S::block(3), _mm_unpackhi_epi64(e, g));
}

template <uint32_t K>
[[gnu::always_inline]] inline void bytesFromTiles(uint8_t *line, ptrdiff_t pitch, const uint8_t *group)
{
    using S = Step<1, K>;
    const __m128i b0 = load(group + S::block(0)), b1 = load(group + S::block(1));
    const __m128i b2 = load(group + S::block(2)), b3 = load(group + S::block(3));
    const __m128i c0 = _mm_unpacklo_epi16(b0, b2), c1 = _mm_unpackhi_epi16(b0, b2);
    const __m128i c2 = _mm_unpacklo_epi16(b1, b3), c3 = _mm_unpackhi_epi16(b1, b3);
    const __m128i d0 = _mm_unpacklo_epi16(c0, c2), d1 = _mm_unpackhi_epi16(c0, c2);
    const __m128i d2 = _mm_unpacklo_epi16(c1, c3), d3 = _mm_unpackhi_epi16(c1, c3);
    store(line, _mm_unpacklo_epi16(d0, d1));
    store(line + pitch, _mm_unpackhi_epi16(d0, d1));
    store(line + 2 * pitch, _mm_unpacklo_epi16(d2, d3));
    store(line + 3 * pitch, _mm_unpackhi_epi16(d2, d3));
}

// 16 and 32 bits: two rows of 16 bytes make two blocks, and back.
template <uint32_t E, uint32_t K>
[[gnu::always_inline]] inline void pairIntoTiles(const uint8_t *line, ptrdiff_t pitch, uint8_t *group)
{
    using S = Step<E, K>;
    const __m128i r0 = load(line), r1 = load(line + pitch);
    if constexpr (E == 2) {
        store(group + S::block(0), _mm_unpacklo_epi32(r0, r1));
        store(group + S::block(1), _mm_unpackhi_epi32(r0, r1));
    } else {
        store(group + S::block(0), _mm_unpacklo_epi64(r0, r1));
        store(group + S::block(1), _mm_unpackhi_epi64(r0, r1));
    }
}

template <uint32_t E, uint32_t K>
[[gnu::always_inline]] inline void pairFromTiles(uint8_t *line, ptrdiff_t pitch, const uint8_t *group)
{
    using S = Step<E, K>;
    const __m128i b0 = load(group + S::block(0)), b1 = load(group + S::block(1));
    if constexpr (E == 2) {
        const __m128i lo = _mm_unpacklo_epi32(b0, b1), hi = _mm_unpackhi_epi32(b0, b1);
        store(line, _mm_unpacklo_epi32(lo, hi));
        store(line + pitch, _mm_unpackhi_epi32(lo, hi));
    } else {
        store(line, _mm_unpacklo_epi64(b0, b1));
        store(line + pitch, _mm_unpackhi_epi64(b0, b1));
    }
}

template <uint32_t E, bool IntoTiles, uint32_t K>
[[gnu::always_inline]] inline void copyStep(uint8_t *linear, ptrdiff_t pitch, uint8_t *group)
{
    using S = Step<E, K>;
    uint8_t *const line = linear + static_cast<ptrdiff_t>(S::y) * pitch + S::x * E;
    if constexpr (E == 1 && IntoTiles)
        bytesIntoTiles<K>(line, pitch, group);
    else if constexpr (E == 1)
        bytesFromTiles<K>(line, pitch, group);
    else if constexpr ((E == 2 || E == 4) && IntoTiles)
        pairIntoTiles<E, K>(line, pitch, group);
    else if constexpr (E == 2 || E == 4)
        pairFromTiles<E, K>(line, pitch, group);
    else if constexpr (IntoTiles)  // 64 and 128 bits: 16 bytes of a row are a block
        store(group + S::block(0), load(line));
    else
        store(line, load(group + S::block(0)));
}

template <uint32_t E, bool IntoTiles, uint32_t... K>
void copyGroupSteps(uint8_t *linear, ptrdiff_t pitch, uint8_t *group,
                    std::integer_sequence<uint32_t, K...>)
{
    (copyStep<E, IntoTiles, K>(linear, pitch, group), ...);
}

// A whole group between the tile and the linear rows starting at its first element.
template <uint32_t E, bool IntoTiles>
void copyGroup(uint8_t *linear, ptrdiff_t pitch, uint8_t *group)
{
    constexpr BlockShape s = blockShape(E);
    constexpr uint32_t steps = s.groupWidth / s.columns * (s.groupHeight / s.rows);
    copyGroupSteps<E, IntoTiles>(linear, pitch, group, std::make_integer_sequence<uint32_t, steps>{});
}

// The elements of the area in the group whose first element is (gx, gy), through a
// group of scratch: into the tiles, the group's other elements are written back as they
// were.
template <uint32_t E, bool IntoTiles>
void copyPartOfGroup(uint8_t *group, const PlacedRows &l, uint32_t gx, uint32_t gy,
                     const TileArea &a)
{
    constexpr BlockShape s = blockShape(E);
    constexpr ptrdiff_t kPitch = s.groupWidth * E;
    const uint32_t left = std::max(gx, a.left), right = std::min(gx + s.groupWidth, a.right);
    const uint32_t top = std::max(gy, a.top), bottom = std::min(gy + s.groupHeight, a.bottom);
    alignas(16) uint8_t scratch[256];
    copyGroup<E, false>(scratch, kPitch, group);
    const size_t bytes = size_t{right - left} * E;
    for (uint32_t y = top; y < bottom; ++y) {
        uint8_t *held = scratch + (y - gy) * kPitch + (left - gx) * E;
        if constexpr (IntoTiles)
            std::memcpy(held, l.at(left, y), bytes);
        else
            std::memcpy(l.at(left, y), held, bytes);
    }
    if constexpr (IntoTiles)
        copyGroup<E, true>(scratch, kPitch, group);
}

// The groups of one group row of the area, from left to right: whole groups straight
// between the rows and the tiles, groups the area only partly covers through scratch.
// While a row is copied, the tiles' groups of the next row are fetched into the cache:
// one tile row is many groups apart in memory, beyond what the processor foresees.
template <uint32_t E, bool IntoTiles>
void copyGroupRow(const TileTable &t, const TileArea &a, const PlacedRows &l, uint32_t gy)
{
    constexpr BlockShape s = blockShape(E);
    const uint32_t first = a.left & ~(s.groupWidth - 1);
    const bool whole = gy >= a.top && gy + s.groupHeight <= a.bottom;
    const bool ahead = gy + 2 * s.groupHeight <= a.bottom;
    const uint32_t *starts = nullptr, *nextStarts = nullptr;
    uint8_t *const row = t.row(gy, &starts);
    uint8_t *const nextRow = ahead ? t.row(gy + s.groupHeight, &nextStarts) : nullptr;
    for (uint32_t gx = first; gx < a.right; gx += s.groupWidth) {
        uint8_t *const group = row + t.at(starts, gx);
        if (ahead) {
            const char *next = reinterpret_cast<const char *>(nextRow + t.at(nextStarts, gx));
            for (uint32_t line = 0; line < 256; line += 64)
                _mm_prefetch(next + line, _MM_HINT_T0);
        }
        if (whole && gx >= a.left && gx + s.groupWidth <= a.right)
            copyGroup<E, IntoTiles>(l.at(gx, gy), l.pitch, group);
        else
            copyPartOfGroup<E, IntoTiles>(group, l, gx, gy, a);
    }
}

// Group row by group row: the linear side's rows are a few streams the processor fetches
// ahead along memory.
template <uint32_t E, bool IntoTiles>
void copyGroups(const TileTable &t, const TileArea &a, const PlacedRows &l)
{
    constexpr BlockShape s = blockShape(E);
    for (uint32_t gy = a.top & ~(s.groupHeight - 1); gy < a.bottom; gy += s.groupHeight)
        copyGroupRow<E, IntoTiles>(t, a, l, gy);
}

template <bool IntoTiles>
bool copyByGroups(const TileTable &t, const TileArea &a, const PlacedRows &l)
{
    if (!t.madeOfGroups())
        return false;
    switch (t.elementBytes()) {
    case 1: copyGroups<1, IntoTiles>(t, a, l); return true;
    case 2: copyGroups<2, IntoTiles>(t, a, l); return true;
    case 4: copyGroups<4, IntoTiles>(t, a, l); return true;
    case 8: copyGroups<8, IntoTiles>(t, a, l); return true;
    case 16: copyGroups<16, IntoTiles>(t, a, l); return true;
    default: return false;
    }
}
#else
template <bool IntoTiles>
bool copyByGroups(const TileTable &, const TileArea &, const PlacedRows &)
{
    return false;
}
#endif

template <bool IntoTiles>
void copyArea(const TileTable &t, const TileArea &a, const LinearRows &rows)
{
    if (a.left >= a.right || a.top >= a.bottom)
        return;
    const PlacedRows l{rows.base, rows.pitch, a.left, a.top, t.elementBytes()};
    if (!copyByGroups<IntoTiles>(t, a, l))
        copyElements<IntoTiles>(t, a, l);
}

}  // namespace

void copyFromTiles(const TileTable &tiles, const TileArea &area, const LinearRows &rows)
{
    copyArea<false>(tiles, area, rows);
}

void copyIntoTiles(const TileTable &tiles, const TileArea &area, const LinearRows &rows)
{
    copyArea<true>(tiles, area, rows);
}
