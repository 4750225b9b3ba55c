// The kernels of the tile copies: each moves a run of whole 256-byte groups of one group row
// between the tiles and linear rows, in one instruction set. One set is built for SSE2 (every
// x86-64 processor runs it) and, where the compiler can build them, one for AVX2 and the same
// with AVX-512's byte permutes; the copies take the widest the processor runs, chosen once at
// the first copy. The wider sets each have a twin whose stores into the tiles go past the
// caches, for copies larger than the caches.
//
// Inside a tile, 16-byte blocks of elements make 256-byte groups:
//   bytes            blocks of 4 x 4, groups of 16 x 16
//   16-bit elements  blocks of 4 x 2, groups of 16 x 8
//   32-bit elements  blocks of 2 x 2, groups of 8 x 8
//   64-bit elements  blocks of 2 x 1, groups of 8 x 4
//   128-bit elements blocks of 1 x 1, groups of 4 x 4
// A block holds its elements in the tile's order of x and y bits: x bit 0, y bit 0, x bit 1
// and y bit 1, as far as the block goes. Above a block's own bits the order goes on: for
// bytes and 128-bit elements the next x and y bits in turn from x, for 16- and 64-bit
// elements in turn from y, for 32-bit elements two x bits and then two y bits.
#pragma once

#include <cstddef>
#include <cstdint>

// What a copy does to each element on its way: moves it, widens a 16-bit value to a 32-bit
// depth value (shifted left by 8), or narrows a 32-bit depth value to 16 bits (shifted
// right by 8, its top byte dropped).
enum class TileConversion : uint8_t { kNone, kExpand, kNarrow };

constexpr uint32_t kGroupBytes = 256;

struct GroupShape {
    uint32_t width, height;  // elements of a group
    uint32_t blockWidth, blockHeight;
};

constexpr GroupShape groupShape(uint32_t elementBytes)
{
    switch (elementBytes) {
    case 1: return {16, 16, 4, 4};
    case 2: return {16, 8, 4, 2};
    case 4: return {8, 8, 2, 2};
    case 8: return {8, 4, 2, 1};
    default: return {4, 4, 1, 1};
    }
}

// Where element (x, y) of a block lies in it, in elements.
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

// Where block (bx, by) of a group lies, in blocks from the group's start.
constexpr uint32_t blockIndex(uint32_t e, uint32_t bx, uint32_t by)
{
    switch (e) {
    case 2:
    case 8: return (by & 1) | (bx & 1) << 1 | (by & 2) << 1 | (bx & 2) << 2;
    case 4: return bx | by << 2;
    default: return (bx & 1) | (by & 1) << 1 | (bx & 2) << 1 | (by & 2) << 2;
    }
}

// The bytes of one element on the linear side of a copy into or out of tiles of elements of
// `tileBytes`: a widened value is 32 bits where the tiles hold 16, and the reverse.
constexpr uint32_t linearBytes(uint32_t tileBytes, TileConversion k, bool intoTiles)
{
    if (k == TileConversion::kNone)
        return tileBytes;
    const bool wide = (k == TileConversion::kExpand) != intoTiles;
    return wide ? 4 : 2;
}

// A run of whole groups along one group row: group i at tiles + offsets[i], its elements'
// rows in linear rows from linear + i x (group width x linear element size), `pitch` bytes
// apart (negative: rows laid upward). `picture` says the rows are a picture's, which go on
// past the run and which a kernel may fetch ahead along, rather than a scratch the
// first-level cache holds. Out of the tiles, where `ahead` is not null, the groups at ahead
// + offsets[i] (another group row of the same tile row, or the bytes a fixed distance on in
// the tiles) are asked into the cache as the run's groups are copied, a few requests at a
// time between the copy's own work. Where `below` is not 0 (only plain copies into tiles of
// 64-bit elements), the run also copies the group row under its own: the group under group
// i lies `below` bytes on from it, its rows from a group's height of rows further down.
// Where `places` is not null (only out of tiles of elements wider than bytes), the run's
// groups may lie anywhere in the linear rows: group i's rows from linear + places[i].
struct GroupRun {
    uint8_t *tiles;
    const uint32_t *offsets;
    uint32_t groups;
    uint8_t *linear;
    ptrdiff_t pitch;
    bool picture = false;
    const uint8_t *ahead = nullptr;
    uint32_t below = 0;
    const ptrdiff_t *places = nullptr;
};

// A run's own group row, and the group row under it (see `below`).
inline GroupRun upperRow(const GroupRun &run)
{
    return {run.tiles, run.offsets, run.groups, run.linear, run.pitch, run.picture, run.ahead};
}

inline GroupRun lowerRow(const GroupRun &run, uint32_t groupHeight)
{
    return {run.tiles + run.below, run.offsets, run.groups, run.linear + groupHeight * run.pitch,
            run.pitch, run.picture, run.ahead};
}

// Asks for the group of `run.ahead` at the offset of the run's group i (see GroupRun).
inline void fetchAheadGroup(const GroupRun &run, uint32_t i)
{
    for (uint32_t line = 0; line < kGroupBytes; line += 64)
        __builtin_prefetch(run.ahead + run.offsets[i] + line, 0, 3);
}

using GroupRunCopy = void (*)(const GroupRun &run);

// Plain copies out of the tiles take the groups of a run `kUnrolledGroups` at a time, each
// group of them by load instructions of its own. Eight groups make a tile's width, so each
// such load reads the same place of the next tile each time round, a fixed distance on,
// which the processor's own look-ahead follows and fetches early; one loop over single
// groups reads from places whose distances change from group to group (the groups' order
// in a tile), which it does not follow. Out of byte tiles 0.61 -> 0.67 x memcpy, NV12 0.58
// -> 0.67, 64-bit 0.76 -> 0.83; the SSE2 set's out of byte tiles 0.45 -> 0.53. Into the
// tiles the loads go along the linear rows (no gain), and out of 32-bit tiles the copies
// came 5 % slower.
constexpr uint32_t kUnrolledGroups = 8;

// Whether a kernel takes its run's groups so.
constexpr bool unrolled(uint32_t elementBytes, bool intoTiles, TileConversion k)
{
    return !intoTiles && k == TileConversion::kNone && elementBytes != 4;
}

// One group of one tiled picture made straight from the groups of another that hold the
// same elements, where the two pictures' groups line up: moved as it is (`from` the group,
// `next` unused), or narrowed into a group of 16-bit elements (`from` the 32-bit group of
// its left half, `next` that of its right half).
using GroupFromGroups = void (*)(uint8_t *to, const uint8_t *from, const uint8_t *next);
// Converts `count` elements: 16 bits to 32 (expand) or 32 bits to 16 (narrow).
using RowConversion = void (*)(uint8_t *to, const uint8_t *from, uint32_t count);

// A group's four quarters: its 64-byte parts, each the 2 x 2 blocks the group's first four
// blocks make, and the same further on, `width` x `height` elements, two by two in the group.
// So lie the groups of every element size but 32-bit, whose first four blocks lie in a row.
struct QuarterShape {
    uint32_t width, height;
};

constexpr bool quartersTwoByTwo(uint32_t elementBytes)
{
    return blockIndex(elementBytes, 1, 1) < 4;
}

constexpr QuarterShape quarterShape(uint32_t elementBytes)
{
    const GroupShape g = groupShape(elementBytes);
    return {2 * g.blockWidth, 2 * g.blockHeight};
}

// Where quarter (qx, qy) of a group lies, in quarters from the group's start.
constexpr uint32_t quarterIndex(uint32_t elementBytes, uint32_t qx, uint32_t qy)
{
    return blockIndex(elementBytes, 2 * qx, 2 * qy) / 4;
}

// Where the first byte of element (x, y) of a quarter lies in its 64 bytes.
constexpr uint32_t inQuarter(uint32_t elementBytes, uint32_t x, uint32_t y)
{
    const GroupShape g = groupShape(elementBytes);
    const uint32_t block = blockIndex(elementBytes, x / g.blockWidth, y / g.blockHeight);
    return 16 * block + elementBytes * inBlock(elementBytes, x % g.blockWidth, y % g.blockHeight);
}

// A run of groups along a group row of one tiled picture made straight from the tiles of
// another of the same elements, their groups at any shift from one another, where a group's
// quarters lie two by two (all elements but 32-bit ones). Every destination quarter's bytes
// lie in the 2 x 2 source quarters it overlaps: quarter column c of the source's quarter row
// k at rows[k] + columns[k][c], where group i takes the columns 2i to 2i + 2 and the rows 0
// to 2. `shift` is the source's column less the destination's modulo a quarter's width, plus
// a quarter's width times the same of the rows modulo its height. Where the source's column
// or row lies on a quarter's first (0 in `shift`), the third column or row holds nothing of
// the group, and may stand for any quarter: the kernel loads it but takes none of its bytes.
// Where `keep` is not null, only the bytes of quarter q (0 to 3, in the group's order) whose
// bits keep[q] sets are stored, and the quarters that hold none of them may stand for any
// too.
struct ShiftedRun {
    uint8_t *tiles;
    const uint32_t *offsets;  // group i at tiles + offsets[i]
    uint32_t groups;
    const uint8_t *rows[3];
    const uint32_t *columns[3];
    uint32_t shift;
    const uint64_t *keep;
};

using ShiftedRunCopy = void (*)(const ShiftedRun &run);

// One instruction set's kernels, by the tiles' element size (log2 of its bytes) and the
// conversion; a conversion has kernels only for 16- and 32-bit tiles (null elsewhere).
struct TileKernels {
    const char *name;
    GroupRunCopy into[5][3];
    GroupRunCopy from[5][3];
    RowConversion expand, narrow;
    GroupFromGroups moved, narrowed;  // groups of lined-up groups, null where the set has none
    ShiftedRunCopy shifted[5];  // null where the set has none for the size
    // Whether the stores into the tiles go past the caches (a copy that took such kernels
    // ends with `fenceStreamedStores`), and the set's twin that stores so (null where the
    // set has none).
    bool streams;
    const TileKernels *streaming;
};

// The table of one instruction set's kernels: `Set::run<E, IntoTiles, K>` copies runs of
// groups of E-byte elements, `Set::expand` and `Set::narrow` convert rows,
// `Set::moved` and `Set::narrowed` make groups of lined-up groups, `Set::shifted<E>` groups
// of groups at any shift, `Set::streams` says where its stores into the tiles go.
template <class Set>
constexpr TileKernels kernelTable(const char *name, const TileKernels *streaming)
{
    constexpr auto kNone = TileConversion::kNone, kExpand = TileConversion::kExpand,
                   kNarrow = TileConversion::kNarrow;
    return {name,
            {{Set::template run<1, true, kNone>, nullptr, nullptr},
             {Set::template run<2, true, kNone>, nullptr, Set::template run<2, true, kNarrow>},
             {Set::template run<4, true, kNone>, Set::template run<4, true, kExpand>, nullptr},
             {Set::template run<8, true, kNone>, nullptr, nullptr},
             {Set::template run<16, true, kNone>, nullptr, nullptr}},
            {{Set::template run<1, false, kNone>, nullptr, nullptr},
             {Set::template run<2, false, kNone>, Set::template run<2, false, kExpand>, nullptr},
             {Set::template run<4, false, kNone>, nullptr, Set::template run<4, false, kNarrow>},
             {Set::template run<8, false, kNone>, nullptr, nullptr},
             {Set::template run<16, false, kNone>, nullptr, nullptr}},
            Set::expand,
            Set::narrow,
            Set::moved,
            Set::narrowed,
            {Set::template shifted<1>, Set::template shifted<2>, Set::template shifted<4>,
             Set::template shifted<8>, Set::template shifted<16>},
            Set::streams,
            streaming};
}

// Where block (bx, by) of the groups of a narrowing between lined-up groups lies, in bytes
// from its group's start: in the half of a 16-bit group (its blocks 0 and 1 across; the
// other half lies 128 bytes on), and the two 32-bit blocks that hold the same elements,
// which lie together.
constexpr uint32_t halfBlockOf16(uint32_t bx, uint32_t by)
{
    return 16 * blockIndex(2, bx, by);
}

constexpr uint32_t blockPairOf32(uint32_t bx, uint32_t by)
{
    return 16 * blockIndex(4, 2 * bx, by);
}

// Elements [first, count) of a row converted one at a time: the ends the kernels' registers
// leave, and the copies without kernels.
inline void expandElements(uint8_t *to, const uint8_t *from, uint32_t first, uint32_t count)
{
    for (uint32_t x = first; x < count; ++x) {
        to[4 * x] = to[4 * x + 3] = 0;
        to[4 * x + 1] = from[2 * x];
        to[4 * x + 2] = from[2 * x + 1];
    }
}

inline void narrowElements(uint8_t *to, const uint8_t *from, uint32_t first, uint32_t count)
{
    for (uint32_t x = first; x < count; ++x) {
        to[2 * x] = from[4 * x + 1];
        to[2 * x + 1] = from[4 * x + 2];
    }
}

// Makes the stores that went past the caches visible to every later load and store, as the
// others are.
void fenceStreamedStores();

// Null where the compiler builds none of the set or the processor does not run it.
const TileKernels *sse2TileKernels();
const TileKernels *avx2TileKernels();
const TileKernels *avx512TileKernels();
// The widest kernels the processor runs; null where it runs none of them (the copies then
// go element by element).
const TileKernels *tileKernels();
