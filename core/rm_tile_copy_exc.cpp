#include "core/rm_tile_copy_exc.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <unistd.h>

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
    if (!describes(offset))
        return false;
    groups_ = findGroups();
    return true;
}

bool TileTable::describes(const Offset &offset) const
{
    const auto gives = [&](uint32_t x, uint32_t y) { return element(x, y) == base_ + offset(x, y); };
    const uint32_t w = tileWidth(), h = tileHeight(), c = columns(), r = rows();
    return gives(w - 1, h - 1) && gives(w / 2 + 1, h / 2 + 1) && gives(c - 1, r - 1) &&
           gives(c - w / 2, r - h + 1);
}

uint64_t TileTable::end() const
{
    const uint64_t last = *std::max_element(starts_.begin(), starts_.end());
    return last + (uint64_t{elementBytes_} << (tileShift_ + tileRowShift_));
}

namespace {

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

constexpr bool groupSize(uint32_t e)
{
    return e == 1 || e == 2 || e == 4 || e == 8 || e == 16;
}

}  // namespace

bool TileTable::findGroups() const
{
    const uint32_t e = elementBytes_;
    if (!groupSize(e))
        return false;
    const GroupShape s = groupShape(e);
    if (s.width > tileWidth() || s.height > tileHeight() || !repeats(columns_, s.width) ||
        !repeats(rows_, s.height))
        return false;
    for (uint32_t y = 0; y < s.height; ++y)
        for (uint32_t x = 0; x < s.width; ++x)
            if (inTile(x, y) != 16 * blockIndex(e, x / s.blockWidth, y / s.blockHeight) +
                                    e * inBlock(e, x % s.blockWidth, y % s.blockHeight))
                return false;
    return true;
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

}  // namespace

void convertElements(uint8_t *to, const uint8_t *from, uint32_t count, uint32_t bytes,
                     TileConversion k, const TileKernels *kernels)
{
    if (k == TileConversion::kNone) {
        std::memcpy(to, from, size_t{count} * bytes);
    } else if (kernels) {
        (k == TileConversion::kExpand ? kernels->expand : kernels->narrow)(to, from, count);
    } else if (k == TileConversion::kExpand) {
        expandElements(to, from, 0, count);
    } else {
        narrowElements(to, from, 0, count);
    }
}

namespace {

template <bool IntoTiles>
void copyElements(const TileTable &t, const TileArea &a, const PlacedRows &l, TileConversion k)
{
    const uint32_t e = t.elementBytes();
    for (uint32_t y = a.top; y < a.bottom; ++y) {
        const uint32_t *starts = nullptr;
        uint8_t *row = t.row(y, &starts);
        for (uint32_t x = a.left; x < a.right; ++x) {
            uint8_t *tiled = row + t.at(starts, x);
            if constexpr (IntoTiles)
                convertElements(tiled, l.at(x, y), 1, e, k, nullptr);
            else
                convertElements(l.at(x, y), tiled, 1, e, k, nullptr);
        }
    }
}

// Asks for a group of the tiles to be brought into the cache: the next group row of the
// tiles lies many groups away in memory, beyond what the processor foresees.
void fetchGroup(const uint8_t *group)
{
    for (uint32_t line = 0; line < kGroupBytes; line += 64)
        __builtin_prefetch(group + line, 0, 3);
}

// The same for a group about to be written: a store into a line the cache lacks waits for
// the line.
void fetchGroupForWriting(uint8_t *group)
{
    for (uint32_t line = 0; line < kGroupBytes; line += 64)
        __builtin_prefetch(group + line, 1, 3);
}

// One copy by groups: the area, its linear rows and the kernels for its element size.
struct GroupWalk {
    const TileTable &tiles;
    TileArea area;
    PlacedRows rows;
    TileConversion conversion;
    const TileKernels *kernels;
    GroupShape shape;
    GroupRunCopy run, plainInto, plainFrom;
    // The groups the area covers only partly across go through scratch, out of the tiles by
    // `partFrom` and back by `partInto`: where the kernels make the scratch's elements those
    // of the linear side (`partBytes` each), a part's rows move as they are.
    GroupRunCopy partFrom, partInto;
    uint32_t partBytes;
    // Whether the groups of the next group row (also below the area, where the picture goes
    // on: copies between tiled pictures take the source a group row at a time) are
    // fetched into the cache while a row is copied. Out of tiles of 32 bits and more it
    // pays, and out of 16-bit tiles for the widening copies; out of byte tiles (whose group
    // rows are twice as tall) and into tiles it costs more than it saves, and so it does
    // for plain copies out of 16-bit tiles, whose kernels let the processor's own
    // look-ahead fetch the groups (see `unrolled`; with the fetch 0.68-0.70 x memcpy,
    // without it 0.76-0.78).
    bool fetchAhead;
    // Whether the kernels take two group rows at once where the tiles allow (plain copies
    // into 64-bit tiles; see `lowerRowAt`).
    bool pairsRows;
    // Whether the walk takes rows of tiles tile by tile (see copyRowOfTiles).
    bool tileByTile;
};

// `bytes` of each of `rows` rows, `bytes` in [P, 2P], as two pieces of P bytes that overlap
// where `bytes` is less than 2P: every row of a part of a group has the same bytes, so the
// loop takes no branch on them, where a call of memcpy a row sorted them out each time.
template <uint32_t P>
void copyRowPieces(uint8_t *to, ptrdiff_t toPitch, const uint8_t *from, ptrdiff_t fromPitch,
                   uint32_t rows, uint32_t bytes)
{
    for (uint32_t y = 0; y < rows; ++y, to += toPitch, from += fromPitch) {
        uint8_t head[P], tail[P];
        std::memcpy(head, from, P);
        std::memcpy(tail, from + bytes - P, P);
        std::memcpy(to, head, P);
        std::memcpy(to + bytes - P, tail, P);
    }
}

// The same `bytes` (1 to 64) of each of `rows` rows.
void copyShortRows(uint8_t *to, ptrdiff_t toPitch, const uint8_t *from, ptrdiff_t fromPitch,
                   uint32_t rows, uint32_t bytes)
{
    if (bytes >= 32)
        copyRowPieces<32>(to, toPitch, from, fromPitch, rows, bytes);
    else if (bytes >= 16)
        copyRowPieces<16>(to, toPitch, from, fromPitch, rows, bytes);
    else if (bytes >= 8)
        copyRowPieces<8>(to, toPitch, from, fromPitch, rows, bytes);
    else if (bytes >= 4)
        copyRowPieces<4>(to, toPitch, from, fromPitch, rows, bytes);
    else if (bytes >= 2)
        copyRowPieces<2>(to, toPitch, from, fromPitch, rows, bytes);
    else
        copyRowPieces<1>(to, toPitch, from, fromPitch, rows, bytes);
}

// The elements of the area in the group whose first element is (gx, gy), between the linear
// rows and the group's copy in scratch (its rows `pitch` bytes apart).
template <bool IntoTiles>
void copyPartOfGroup(const GroupWalk &w, uint8_t *scratch, ptrdiff_t pitch, uint32_t gx, uint32_t gy)
{
    const uint32_t e = w.partBytes;
    const TileArea &a = w.area;
    const uint32_t left = std::max(gx, a.left), right = std::min(gx + w.shape.width, a.right);
    const uint32_t top = std::max(gy, a.top), bottom = std::min(gy + w.shape.height, a.bottom);
    if (e == w.rows.elementBytes) {
        uint8_t *const held = scratch + (top - gy) * pitch + (left - gx) * e;
        uint8_t *const linear = w.rows.at(left, top);
        const uint32_t rows = bottom - top, bytes = (right - left) * e;
        if constexpr (IntoTiles)
            copyShortRows(held, pitch, linear, w.rows.pitch, rows, bytes);
        else
            copyShortRows(linear, w.rows.pitch, held, pitch, rows, bytes);
        return;
    }
    for (uint32_t y = top; y < bottom; ++y) {
        uint8_t *held = scratch + (y - gy) * pitch + (left - gx) * e;
        if constexpr (IntoTiles)
            convertElements(held, w.rows.at(left, y), right - left, e, w.conversion, w.kernels);
        else
            convertElements(w.rows.at(left, y), held, right - left, e, w.conversion, w.kernels);
    }
}

// The elements of the area in the groups of the group row from gy on whose first columns
// are gxs[0, n) (a group row has at most two groups the area only partly covers across),
// through a run of them in scratch: one kernel call each way for both, and into the tiles
// the groups' other elements are written back as they were.
template <bool IntoTiles>
void copyPartsOfGroups(const GroupWalk &w, uint8_t *row, const uint32_t *starts,
                       const uint32_t *gxs, uint32_t n, uint32_t gy)
{
    alignas(32) uint8_t scratch[2 * 2 * kGroupBytes];  // two groups widened
    uint32_t offsets[2];
    const ptrdiff_t width = static_cast<ptrdiff_t>(w.shape.width) * w.partBytes;
    for (uint32_t i = 0; i < n; ++i)
        offsets[i] = w.tiles.at(starts, gxs[i]);
    const GroupRun run{row, offsets, n, scratch, n * width};
    w.partFrom(run);
    for (uint32_t i = 0; i < n; ++i)
        copyPartOfGroup<IntoTiles>(w, scratch + i * width, n * width, gxs[i], gy);
    if constexpr (IntoTiles)
        w.partInto(run);
}

// Offsets from a row's start, one for each of a row's places the copy takes (a group, or a
// quarter column), worked out again only for another row of tiles, into a thread's array
// kept from copy to copy.
class RowOffsets {
public:
    explicit RowOffsets(std::vector<uint32_t> &held) : held_(held) {}

    // The `count` offsets `at(starts, i)` for the row of tiles whose tiles' offsets are `starts`.
    template <class At>
    const uint32_t *of(const uint32_t *starts, uint32_t count, const At &at)
    {
        if (starts != starts_) {
            if (held_.size() < count)
                held_.resize(count);
            for (uint32_t i = 0; i < count; ++i)
                held_[i] = at(starts, i);
            starts_ = starts;
        }
        return held_.data();
    }

private:
    std::vector<uint32_t> &held_;
    const uint32_t *starts_ = nullptr;
};

// The offsets of the area's whole groups across from a group row's start. Every group row of
// a row of tiles has its groups at the same offsets, and working them out again for each
// group row took up to a tenth of the copies into tiles and out of byte and 16-bit tiles
// (into 16-bit tiles 0.82-0.88 -> 0.89-0.96 x memcpy, into byte tiles 0.77-0.78 ->
// 0.79-0.84, out of 16-bit tiles 0.76-0.80 -> 0.80-0.86): they are worked out again only
// for another row of tiles, into a thread's array kept from copy to copy rather than on a
// client's stack (a row of a wide picture has thousands of groups).
class WholeGroupOffsets {
public:
    explicit WholeGroupOffsets(const GroupWalk &w)
        : tiles_(w.tiles), gw_(w.shape.width), left_((w.area.left + gw_ - 1) & ~(gw_ - 1)),
          right_(std::max(left_, w.area.right & ~(gw_ - 1))), offsets_(held())
    {
    }

    // The area's whole groups across: their columns [left, right).
    uint32_t left() const { return left_; }
    uint32_t right() const { return right_; }
    uint32_t groups() const { return (right_ - left_) / gw_; }

    // The offsets for the row of tiles whose tiles' offsets are `starts`.
    const uint32_t *of(const uint32_t *starts)
    {
        return offsets_.of(starts, groups(),
                           [this](const uint32_t *row, uint32_t i) { return tiles_.at(row, left_ + i * gw_); });
    }

private:
    static std::vector<uint32_t> &held()
    {
        thread_local std::vector<uint32_t> offsets;
        return offsets;
    }

    const TileTable &tiles_;
    uint32_t gw_, left_, right_;
    RowOffsets offsets_;
};

// The whole groups of the group row from gy on, by the kernel: the whole row in one run,
// its offsets from `whole`. Where the walk fetches the same groups of the next group row
// ahead, a few groups at a time: the requests for a run's groups go out before the run is
// copied, and 64 groups' worth of them at once filled the processor's queue of misses and
// stalled it (16 at a time: out of 64-bit tiles 0.6 -> 0.7 x memcpy, out of 32-bit tiles 0.7
// -> 0.75). Such a run's offsets are worked out between its requests: taken from `whole`,
// the requests went out closer together and the copies out of 32-bit tiles came 5 %
// slower. Where `below` is not 0 the runs also copy the group row under this one (see
// GroupRun::below).
void copyWholeGroups(const GroupWalk &w, uint8_t *row, const uint32_t *starts, WholeGroupOffsets &whole,
                     uint32_t gy, uint32_t below)
{
    const uint32_t gx0 = whole.left(), gx1 = whole.right(), gw = w.shape.width;
    const uint32_t *nextStarts = nullptr;
    uint8_t *const next = w.fetchAhead && gy + 2 * w.shape.height <= w.tiles.rows()
                              ? w.tiles.row(gy + w.shape.height, &nextStarts)
                              : nullptr;
    if (!next) {
        w.run({row, whole.of(starts), whole.groups(), w.rows.at(gx0, gy), w.rows.pitch, true, nullptr, below});
        return;
    }
    constexpr uint32_t kFetchingRun = 16;
    uint32_t offsets[kFetchingRun];
    for (uint32_t gx = gx0; gx < gx1;) {
        uint32_t n = 0;
        for (; n < kFetchingRun && gx < gx1; ++n, gx += gw) {
            offsets[n] = w.tiles.at(starts, gx);
            fetchGroup(next + w.tiles.at(nextStarts, gx));
        }
        const uint32_t runFirst = gx - n * gw;
        w.run({row, offsets, n, w.rows.at(runFirst, gy), w.rows.pitch, true, nullptr, below});
    }
}

// The whole groups [gx0, gx1) of a group row the area covers only some rows of (its top or
// bottom group row), a run at a time through a run's worth of scratch, as a part of a group
// goes: into the tiles, the rows outside the area are written back as they were.
template <bool IntoTiles>
void copyRowsOfGroups(const GroupWalk &w, uint8_t *row, const uint32_t *starts, uint32_t gx0,
                      uint32_t gx1, uint32_t gy)
{
    constexpr uint32_t kRun = 32;
    const uint32_t e = w.tiles.elementBytes(), gw = w.shape.width;
    const uint32_t top = std::max(gy, w.area.top), bottom = std::min(gy + w.shape.height, w.area.bottom);
    alignas(32) uint8_t scratch[kRun * kGroupBytes];
    uint32_t offsets[kRun];
    for (uint32_t gx = gx0; gx < gx1;) {
        uint32_t n = 0;
        for (; n < kRun && gx < gx1; ++n, gx += gw)
            offsets[n] = w.tiles.at(starts, gx);
        const uint32_t left = gx - n * gw, count = n * gw;
        const ptrdiff_t pitch = static_cast<ptrdiff_t>(count) * e;
        const GroupRun run{row, offsets, n, scratch, pitch};
        w.plainFrom(run);
        for (uint32_t y = top; y < bottom; ++y) {
            uint8_t *held = scratch + (y - gy) * pitch;
            if constexpr (IntoTiles)
                convertElements(held, w.rows.at(left, y), count, e, w.conversion, w.kernels);
            else
                convertElements(w.rows.at(left, y), held, count, e, w.conversion, w.kernels);
        }
        if constexpr (IntoTiles)
            w.plainInto(run);
    }
}

// The groups of the group row from gy on that the area covers only partly across, through
// scratch (see copyPartsOfGroups); where `below` is not 0, the same for the group row under
// it.
template <bool IntoTiles>
void copyEdgeGroups(const GroupWalk &w, const WholeGroupOffsets &whole, uint32_t gy, uint32_t below)
{
    const TileArea &a = w.area;
    const uint32_t gw = w.shape.width;
    const uint32_t first = a.left & ~(gw - 1);
    uint32_t parts[2], n = 0;
    if (whole.left() >= whole.right()) {
        for (uint32_t gx = first; gx < a.right; gx += gw)
            parts[n++] = gx;
    } else {
        if (first < whole.left())
            parts[n++] = first;
        if (whole.right() < a.right)
            parts[n++] = whole.right();
    }
    for (uint32_t r = 0; r < (below ? 2 : 1) && n; ++r) {
        const uint32_t y = gy + r * w.shape.height;
        const uint32_t *starts = nullptr;
        uint8_t *const row = w.tiles.row(y, &starts);
        copyPartsOfGroups<IntoTiles>(w, row, starts, parts, n, y);
    }
}

// The groups of one group row of the area: whole groups by the kernel (through scratch
// where the area covers only some of their rows), then the groups the area only partly
// covers across through scratch. Where `below` is not 0, the same for the group row under
// it, whose whole groups go with this row's in the kernel's runs (see GroupRun::below).
template <bool IntoTiles>
void copyGroupRow(const GroupWalk &w, WholeGroupOffsets &whole, uint32_t gy, uint32_t below)
{
    if (whole.left() < whole.right()) {
        const uint32_t *starts = nullptr;
        uint8_t *const row = w.tiles.row(gy, &starts);
        if (gy < w.area.top || gy + w.shape.height > w.area.bottom)
            copyRowsOfGroups<IntoTiles>(w, row, starts, whole.left(), whole.right(), gy);
        else
            copyWholeGroups(w, row, starts, whole, gy, below);
    }
    copyEdgeGroups<IntoTiles>(w, whole, gy, below);
}

// The groups of a tile that a copy out of a row of tiles takes, in the order they lie in
// the tile: their offsets from the tile's start, and the places of their rows from the
// linear rows of the first column and row they cover.
struct TileGroups {
    static constexpr uint32_t kMost = 64;  // the groups of a 16 KB tile
    uint32_t count = 0;
    uint32_t offsets[kMost];
    ptrdiff_t places[kMost];
};

// The groups of columns [left, right) and rows [top, bottom) of the tile whose first
// element is (x0, y0), all whole groups of the area.
void findTileGroups(const GroupWalk &w, TileGroups &g, uint32_t x0, uint32_t y0, uint32_t left,
                    uint32_t right, uint32_t top, uint32_t bottom)
{
    bool taken[TileGroups::kMost] = {};
    ptrdiff_t places[TileGroups::kMost];
    for (uint32_t y = top; y < bottom; y += w.shape.height)
        for (uint32_t x = left; x < right; x += w.shape.width) {
            const uint32_t i = w.tiles.inTile(x - x0, y - y0) / kGroupBytes;
            taken[i] = true;
            places[i] = static_cast<ptrdiff_t>(y - top) * w.rows.pitch +
                        static_cast<ptrdiff_t>(x - left) * w.rows.elementBytes;
        }
    g.count = 0;
    for (uint32_t i = 0; i < TileGroups::kMost; ++i)
        if (taken[i]) {
            g.offsets[g.count] = i * kGroupBytes;
            g.places[g.count++] = places[i];
        }
}

// Whether a copy out of the tiles takes rows of tiles tile by tile (see copyRowOfTiles):
// tiles of elements wider than bytes. Out of byte tiles, whose kernels take groups in pairs
// side by side, it was no faster.
bool walksTiles(const TileTable &t, bool intoTiles)
{
    return !intoTiles && t.elementBytes() >= 2 &&
           uint64_t{t.elementBytes()} * t.tileWidth() * t.tileHeight() <= TileGroups::kMost * kGroupBytes;
}

// How far ahead of a group a tile-by-tile copy asks for the tiles' bytes: the processor's
// own look-ahead follows a sweep only inside a 4 KB page, and the copy waited at each page
// of a tile (2 KB ahead: out of 32-bit tiles 0.70-0.72 -> 0.70-0.79 x memcpy, 64-bit
// 0.73-0.76 -> 0.82-0.84; 1 KB or 4 KB no better).
constexpr uint32_t kTileAhead = 2048;

// Out of the tiles, the area's whole groups of the row of tiles from gy on go tile by tile,
// each tile's groups in the order they lie in it, and the tiles in the order they lie in
// memory (alternate rows of tiles hold theirs swapped in pairs): so the tiles are read in
// one sweep, which the processor's own look-ahead follows, where a group row's groups lie a
// few hundred bytes apart in each tile and left the copy waiting on them (with the
// look-ahead of kTileAhead, out of 32-bit tiles 0.58-0.68 -> 0.72-0.76 x memcpy, their odd
// boxes 0.48-0.60 -> 0.64-0.71, 64-bit 0.63-0.76 -> 0.79-0.84, widening out of 16-bit tiles
// 0.78-0.95 -> 0.97-1.05, narrowing out of 32-bit ones 0.39-0.41 -> 0.41-0.49; plain copies
// out of 16-bit tiles alike). Then each group row's groups the area covers only partly
// across. The row of group rows it copied ends at the value returned; 0 where it copied
// nothing: where the area has no whole group across, or covers less than half of the row of
// tiles from gy on (a few groups of each tile a call cost more than the sweep saves: the
// windows of a group row the copies between tiled pictures take).
uint32_t copyRowOfTiles(const GroupWalk &w, const WholeGroupOffsets &whole, uint32_t gy)
{
    const TileArea &a = w.area;
    const uint32_t gh = w.shape.height, tw = w.tiles.tileWidth(), th = w.tiles.tileHeight();
    const uint32_t y0 = gy & ~(th - 1);
    const uint32_t top = std::max(gy, (a.top + gh - 1) & ~(gh - 1));
    const uint32_t bottom = std::min(y0 + th, a.bottom & ~(gh - 1));
    if (gy != top || top >= bottom || 2 * (bottom - top) < th || whole.left() >= whole.right())
        return 0;
    const uint32_t *starts = nullptr;
    uint8_t *const row = w.tiles.row(y0, &starts);
    thread_local std::vector<uint32_t> columns;
    columns.clear();
    for (uint32_t x0 = whole.left() & ~(tw - 1); x0 < whole.right(); x0 += tw)
        columns.push_back(x0);
    std::sort(columns.begin(), columns.end(),
              [&](uint32_t l, uint32_t r) { return w.tiles.at(starts, l) < w.tiles.at(starts, r); });
    TileGroups inner, edge;
    for (const uint32_t x0 : columns) {
        const uint32_t left = std::max(x0, whole.left()), right = std::min(x0 + tw, whole.right());
        const bool full = left == x0 && right == x0 + tw;
        TileGroups &g = full ? inner : edge;
        if (!full || !inner.count)
            findTileGroups(w, g, x0, y0, left, right, top, bottom);
        uint8_t *const tile = row + w.tiles.at(starts, x0);
        w.run({tile, g.offsets, g.count, w.rows.at(left, top), w.rows.pitch, false, tile + kTileAhead, 0,
               g.places});
    }
    for (uint32_t y = top; y < bottom; y += gh)
        copyEdgeGroups<false>(w, whole, y, 0);
    return bottom;
}

// Where the walk takes the group row from gy on together with the one under it: both whole
// rows of the area, in one row of tiles, each group of the lower one right after the upper
// one's group in the tiles. The distance from a group to the one under it, or 0 where not.
uint32_t lowerRowAt(const GroupWalk &w, uint32_t gy)
{
    const uint32_t h = w.shape.height;
    if (!w.pairsRows || gy < w.area.top || gy + 2 * h > w.area.bottom)
        return 0;
    const uint32_t *upperStarts = nullptr, *lowerStarts = nullptr;
    const uint8_t *const upper = w.tiles.row(gy, &upperStarts);
    const uint8_t *const lower = w.tiles.row(gy + h, &lowerStarts);
    return upperStarts == lowerStarts && lower == upper + kGroupBytes ? kGroupBytes : 0;
}

// Copies that write more bytes into tiles than the last-level cache holds store past the
// caches, where the kernels can: the bytes would not stay in the caches anyway, and a store
// that goes past them need not read the line it fills first. A copy the cache holds stays
// in it, as memcpy's does: stores past the caches would go all the way to memory, and the
// next reader would fetch them back from there. Three quarters of the cache, about where
// the C library's copies start to store past it; 1 MB where the system does not tell the
// cache's size.
uint64_t streamingBytes()
{
    static const uint64_t bytes = [] {
#if defined(_SC_LEVEL3_CACHE_SIZE)
        const long cache = sysconf(_SC_LEVEL3_CACHE_SIZE);
#else
        const long cache = 0;
#endif
        return cache > 0 ? static_cast<uint64_t>(cache) / 4 * 3 : uint64_t{1} << 20;
    }();
    return bytes;
}

// The kernels a copy that writes `bytes` into tiles takes.
const TileKernels *kernelsWriting(uint64_t bytes, const TileKernels *kernels)
{
    return kernels && kernels->streaming && bytes >= streamingBytes() ? kernels->streaming : kernels;
}

template <bool IntoTiles>
void copyArea(const TileTable &t, const TileArea &a, const LinearRows &rows, TileConversion k,
              const TileKernels *kernels)
{
    if (a.left >= a.right || a.top >= a.bottom)
        return;
    const uint32_t e = t.elementBytes();
    const PlacedRows l{rows.base, rows.pitch, a.left, a.top, linearBytes(e, k, IntoTiles)};
    const auto f = static_cast<uint32_t>(std::countr_zero(e));
    if constexpr (IntoTiles)
        kernels = kernelsWriting(uint64_t{a.right - a.left} * (a.bottom - a.top) * e, kernels);
    if (!kernels || !t.madeOfGroups() || !(IntoTiles ? kernels->into : kernels->from)[f][static_cast<int>(k)]) {
        copyElements<IntoTiles>(t, a, l, k);
        return;
    }
    const GroupRunCopy run = (IntoTiles ? kernels->into : kernels->from)[f][static_cast<int>(k)];
    // Out of the tiles the copy's own kernel fills the scratch of a partly covered group with
    // the linear side's elements. Into 16-bit tiles, a narrowing copy takes the group out
    // widened, which narrows back to the same elements, and puts it back by its own kernel:
    // a part's rows then move as they are, rather than by a conversion call a row.
    const bool narrowsBack = IntoTiles && k == TileConversion::kNarrow;
    const GroupRunCopy widened = kernels->from[f][static_cast<int>(TileConversion::kExpand)];
    const GroupWalk w{t,
                      a,
                      l,
                      k,
                      kernels,
                      groupShape(e),
                      run,
                      kernels->into[f][0],
                      kernels->from[f][0],
                      !IntoTiles ? run : narrowsBack ? widened : kernels->from[f][0],
                      narrowsBack ? run : kernels->into[f][0],
                      !IntoTiles || narrowsBack ? l.elementBytes : e,
                      !IntoTiles && (e >= 4 || (e == 2 && !unrolled(e, IntoTiles, k))),
                      IntoTiles && e == 8 && k == TileConversion::kNone,
                      walksTiles(t, IntoTiles)};
    WholeGroupOffsets whole(w);
    for (uint32_t gy = a.top & ~(w.shape.height - 1); gy < a.bottom;) {
        if (const uint32_t next = w.tileByTile ? copyRowOfTiles(w, whole, gy) : 0) {
            gy = next;
            continue;
        }
        const uint32_t below = lowerRowAt(w, gy);
        copyGroupRow<IntoTiles>(w, whole, gy, below);
        gy += below ? 2 * w.shape.height : w.shape.height;
    }
    if (IntoTiles && kernels->streams)
        fenceStreamedStores();
}

}  // namespace

void copyFromTiles(const TileTable &tiles, const TileArea &area, const LinearRows &rows,
                   TileConversion conversion, const TileKernels *kernels)
{
    copyArea<false>(tiles, area, rows, conversion, kernels);
}

void copyIntoTiles(const TileTable &tiles, const TileArea &area, const LinearRows &rows,
                   TileConversion conversion, const TileKernels *kernels)
{
    copyArea<true>(tiles, area, rows, conversion, kernels);
}

namespace {

// Floor division by a positive divisor.
int64_t floorDiv(int64_t a, int64_t b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// A copy between tiled pictures seen from the destination: its rows y ascending, and the
// source row a + s x y of each. The source's group rows cut the destination's rows into
// windows of h rows from row c on: window w holds rows [c + w h, c + (w + 1) h).
struct BetweenTiles {
    const TiledRows &from, &to;
    uint32_t width;
    int64_t low, high;  // the destination rows, [low, high)
    int64_t a, s, c, h;

    int64_t windowOf(int64_t y) const { return floorDiv(y - c, h); }
    int64_t windowStart(int64_t w) const { return c + w * h; }
};

BetweenTiles seenFromDestination(const TiledRows &from, const TiledRows &to, uint32_t width,
                                 uint32_t rows, uint32_t h)
{
    const int64_t n = rows, f = from.first, t = to.first;
    const int64_t low = to.upward ? t - n + 1 : t;
    const int64_t s = from.upward == to.upward ? 1 : -1;
    const int64_t a = s == 1 ? f - t : f + t;
    const int64_t hh = h;
    // Source group rows start where a + s y is a multiple of h (s = 1), or where a + s y is
    // one less than one (s = -1, the window's first row holds the group row's last).
    const int64_t c = s == 1 ? ((-a) % hh + hh) % hh : ((a + 1) % hh + hh) % hh;
    return {from, to, width, low, low + n, a, s, c, hh};
}

// The copy through rows of scratch: the source's rows out of its tiles a window at a time,
// the destination's group rows into its tiles out of them. A narrowing copy narrows on the
// way out (the scratch holds the smaller elements), the others convert on the way in.
void copyThroughRows(const TiledRows &from, const TiledRows &to, uint32_t width, uint32_t rows,
                     uint32_t h, TileConversion conversion, const TileKernels *kernels)
{
    const BetweenTiles b = seenFromDestination(from, to, width, rows, h);
    const TileConversion out = conversion == TileConversion::kNarrow ? conversion : TileConversion::kNone;
    const TileConversion in = conversion == TileConversion::kNarrow ? TileConversion::kNone : conversion;
    // Two windows of the source's rows, A (rows [0, h)) and B ([h, 2h)), taken in turn, and
    // room after B for the first rows of A: a strip of the destination that starts in B
    // and ends in A reads them there.
    const ptrdiff_t pitch =
        static_cast<ptrdiff_t>(width) * linearBytes(from.tiles->elementBytes(), out, false);
    thread_local std::vector<uint8_t> held;
    held.resize(std::max(held.size(), static_cast<size_t>(3 * h) * static_cast<size_t>(pitch)));
    const auto bufferRow = [&](int64_t row) { return held.data() + row * pitch; };
    const auto slotOf = [&](int64_t w) { return (w & 1) * b.h; };
    int64_t loaded = b.windowOf(b.low) - 1;
    const auto load = [&](int64_t w) {
        const int64_t start = b.windowStart(w);
        const int64_t u0 = std::max(start, b.low), u1 = std::min(start + b.h, b.high);
        const int64_t top = b.s == 1 ? b.a + u0 : b.a - (u1 - 1);
        const TileArea area{from.left, static_cast<uint32_t>(top), from.left + width,
                            static_cast<uint32_t>(top + (u1 - u0))};
        const LinearRows into = b.s == 1 ? LinearRows{bufferRow(slotOf(w) + u0 - start), pitch}
                                         : LinearRows{bufferRow(slotOf(w) + u1 - 1 - start), -pitch};
        copyFromTiles(*from.tiles, area, into, out, kernels);
    };
    for (int64_t y0 = b.low - ((b.low % b.h) + b.h) % b.h; y0 < b.high; y0 += b.h) {
        const int64_t v0 = std::max(y0, b.low), v1 = std::min(y0 + b.h, b.high);
        const int64_t first = b.windowOf(v0), last = b.windowOf(v1 - 1);
        for (; loaded < last; ++loaded)
            load(loaded + 1);
        const int64_t start = slotOf(first) + (v0 - b.windowStart(first));
        if (last != first && slotOf(first) != 0)
            std::memcpy(bufferRow(2 * b.h), bufferRow(0),
                        static_cast<size_t>((v1 - b.windowStart(last)) * pitch));
        const TileArea area{to.left, static_cast<uint32_t>(v0), to.left + width, static_cast<uint32_t>(v1)};
        copyIntoTiles(*to.tiles, area, {bufferRow(start), pitch}, in, kernels);
    }
}

// The part of a copy between two pictures laid downward: `width` x `rows` elements of the
// destination from (left, top) on.
struct DownwardPart {
    uint32_t left, top, width, rows;
};

// A part of the copy through scratch rows.
void copyPartThroughRows(const TiledRows &from, const TiledRows &to, const DownwardPart &p,
                         uint32_t h, TileConversion conversion, const TileKernels *kernels)
{
    if (p.width == 0 || p.rows == 0)
        return;
    const TiledRows f{from.tiles, from.left + (p.left - to.left), from.first + (p.top - to.first), false};
    const TiledRows t{to.tiles, p.left, p.top, false};
    copyThroughRows(f, t, p.width, p.rows, h, conversion, kernels);
}

// The destination's whole groups of a copy between pictures laid downward: [x0, x1) x
// [y0, y1), empty where it covers none.
struct WholeGroups {
    uint32_t x0, x1, y0, y1;

    bool empty() const { return x0 >= x1 || y0 >= y1; }
};

WholeGroups wholeGroupsOf(const TiledRows &to, uint32_t width, uint32_t rows, uint32_t h)
{
    const uint32_t dw = groupShape(to.tiles->elementBytes()).width;
    return {(to.left + dw - 1) & ~(dw - 1), (to.left + width) & ~(dw - 1), (to.first + h - 1) & ~(h - 1),
            (to.first + rows) & ~(h - 1)};
}

// The copy's rows above, below, left and right of its whole groups, through scratch rows.
void copyEdgesThroughRows(const TiledRows &from, const TiledRows &to, uint32_t width, uint32_t rows,
                          const WholeGroups &g, uint32_t h, TileConversion conversion,
                          const TileKernels *kernels)
{
    const uint32_t right = to.left + width, bottom = to.first + rows;
    for (const DownwardPart &p : {DownwardPart{to.left, to.first, width, g.y0 - to.first},
                                  DownwardPart{to.left, g.y1, width, bottom - g.y1},
                                  DownwardPart{to.left, g.y0, g.x0 - to.left, g.y1 - g.y0},
                                  DownwardPart{g.x1, g.y0, right - g.x1, g.y1 - g.y0}})
        copyPartThroughRows(from, to, p, h, conversion, kernels);
}

// A copy between pictures laid downward whose groups line up (each destination group's
// elements are a whole group of the source, or two narrowed): the destination's whole
// groups made straight from the source's, the edges around them through scratch rows. Only
// narrowing copies and, with the SSE2 kernels, plain copies of 1- and 2-byte elements take
// this walk. The others ran faster by the walks that take any shift (1080p boxes whose
// sides lie whole groups apart, medians x memcpy, with the AVX-512, AVX2 and SSE2 kernels:
// 32-bit 0.56 -> 0.69, 0.58 -> 0.64, 0.46 -> 0.55; 64-bit 0.64 -> 0.82, 0.67 -> 0.83, 0.58
// -> 0.68; widening 0.67 -> 0.92, and whole 0.61 -> 0.72 and 0.48 -> 0.53 by the AVX2 and
// SSE2 kernels; bytes and 16-bit by the quarters 0.45 -> 0.71 and 0.49 -> 0.72, by the AVX2
// kernels' strips 0.38 -> 0.42 and 0.39 -> 0.47). With the SSE2 kernels, plain copies of
// bytes and 16-bit elements by the strips ran slower (0.32 -> 0.29, 0.33 -> 0.32; in a
// faster state 0.47 -> 0.36, 0.49 -> 0.39), and narrowing by them 0.01-0.02 slower with
// every set. Plain copies of 32- and 64-bit elements that took either picture's tiles one
// at a time, each tile's groups in the order they lie in it and each group copied whole,
// ran level with the strips (lowest 0.46-0.63 x memcpy either way, with the source's bytes
// asked for 1 to 4 KB ahead or not at all). False (nothing copied) where no such walk takes
// the copy, the groups do not line up or no whole group is covered.
bool copyLinedUpGroups(const TiledRows &from, const TiledRows &to, uint32_t width, uint32_t rows,
                       uint32_t h, TileConversion conversion, const TileKernels *kernels)
{
    const TileTable &src = *from.tiles, &dst = *to.tiles;
    const bool narrows = conversion == TileConversion::kNarrow;
    const GroupFromGroups make = narrows ? kernels->narrowed
                                 : conversion == TileConversion::kNone && src.elementBytes() <= 2 ? kernels->moved
                                                                                                  : nullptr;
    const uint32_t sw = groupShape(src.elementBytes()).width, dw = groupShape(dst.elementBytes()).width;
    const uint32_t dx = from.left - to.left, dy = from.first - to.first;  // modulo 2^32
    if (from.upward || to.upward || !make || !src.madeOfGroups() || !dst.madeOfGroups() ||
        (dx & (std::min(sw, dw) - 1)) || (dy & (h - 1)))
        return false;
    const WholeGroups g = wholeGroupsOf(to, width, rows, h);
    if (g.empty())
        return false;
    for (uint32_t gy = g.y0; gy < g.y1; gy += h) {
        const uint32_t *dstStarts = nullptr, *srcStarts = nullptr, *nextStarts = nullptr;
        uint8_t *const dstRow = dst.row(gy, &dstStarts);
        uint8_t *const srcRow = src.row(gy + dy, &srcStarts);
        // The source's next group row fetched ahead, as out of tiles.
        uint8_t *const nextRow = gy + h < g.y1 ? src.row(gy + dy + h, &nextStarts) : nullptr;
        for (uint32_t gx = g.x0; gx < g.x1; gx += dw) {
            const uint32_t sx = gx + dx;
            for (uint32_t x = sx; nextRow && x < sx + dw; x += sw)
                fetchGroup(nextRow + src.at(nextStarts, x));
            make(dstRow + dst.at(dstStarts, gx), srcRow + src.at(srcStarts, sx),
                 narrows ? srcRow + src.at(srcStarts, sx + sw) : nullptr);
        }
    }
    copyEdgesThroughRows(from, to, width, rows, g, h, conversion, kernels);
    return true;
}

// A strip of a copy through the strips takes at most this many destination groups across:
// the source's group rows that hold a strip's elements stay near the processor (16 groups:
// 33 KB of scratch). Wider strips take fewer strips, so fewer source groups held twice (the
// one a strip shares with the next) and fewer kernel calls, and longer runs: 16 rather than
// 8, bytes and NV12 0.33 -> 0.37 x memcpy, 32- and 64-bit and widening 5 % faster,
// narrowing 3 % slower; 24 no better, 32 worse.
constexpr uint32_t kStripGroups = 16;

// The source groups a strip takes at most: a destination group's columns lie in at most
// two source groups (the source's groups are at most twice as wide), and the strip's first
// column need not lie on a source group's first.
constexpr uint32_t kStripSourceGroups = kStripGroups * 2 + 1;

// The strips' scratch: two source group rows of a strip and room before and after them
// (see ShiftedGroups::copyStrip), 64-byte aligned, kept by each thread from copy to copy
// rather than on a client's stack.
uint8_t *stripScratch()
{
    constexpr size_t kBytes = 4 * kGroupBytes * kStripSourceGroups;
    thread_local std::vector<uint8_t> held(kBytes + 63);
    return held.data() + (-reinterpret_cast<uintptr_t>(held.data()) & 63);
}

// A strip fetches the source's group row this many group rows below the one it takes out
// of the tiles: asked for one row ahead, the lines came too late (two on: 64-bit copies
// 11 % faster, 32-bit 8 %, widening 7 %; three on no better; bytes, 16-bit and narrowing
// level).
constexpr uint32_t kSourceAhead = 2;

// A copy between pictures laid downward, their groups at any shift, its destination's whole
// group rows a strip of a few groups across at a time, each strip from the top down.
// The source groups that hold a strip's elements come out of the tiles into a small
// scratch, a group row at a time and each group once (a group row serves the strip's two
// group rows it straddles), and each destination group goes into its tiles straight from
// the scratch rows and columns where its elements lie: one pass over either picture. The
// groups the area covers only partly across, at the ends of the first and the last strip,
// take their elements from the same scratch through a group's worth of scratch of their
// own, so the columns left and right of the whole groups cost about what their groups do
// (through rows of scratch of their own, every group row of them read the source's group
// rows once more: bytes 0.29 -> 0.33 x memcpy, 16-bit 0.34 -> 0.37). The strip's runs of
// destination groups are too short for the kernels' own look-ahead, so the next group row
// of the strip is asked into the cache for writing while one is made, where the
// destination's elements take 4 bytes or more (without it 64-bit 0.4 -> 0.3 x memcpy).
// Into tiles of 8 and 16 bits the requests, on top of the source's look-ahead, held up the
// copy more than the stores wait for lines (without them bytes 0.27 -> 0.3, 16-bit 0.32 ->
// 0.33, NV12 0.26 -> 0.28). A narrowing copy narrows on the way out (the scratch holds
// the smaller elements), the others convert on the way in.
class ShiftedGroups {
public:
    ShiftedGroups(const TiledRows &from, const TiledRows &to, uint32_t width, const WholeGroups &g,
                  uint32_t h, TileConversion conversion, const TileKernels *kernels)
        : src_(*from.tiles), dst_(*to.tiles), g_(g), left_(to.left), right_(to.left + width), h_(h),
          dx_(from.left - to.left), dy_(from.first - to.first), sw_(groupShape(src_.elementBytes()).width),
          dw_(groupShape(dst_.elementBytes()).width),
          inConversion_(conversion == TileConversion::kNarrow ? TileConversion::kNone : conversion),
          kernels_(kernels), fetchAhead_(dst_.elementBytes() >= 4)
    {
        const TileConversion out = conversion == TileConversion::kNarrow ? conversion : TileConversion::kNone;
        const auto f = [](const TileTable &t) { return std::countr_zero(t.elementBytes()); };
        out_ = kernels->from[f(src_)][static_cast<int>(out)];
        in_ = kernels->into[f(dst_)][static_cast<int>(inConversion_)];
        plainFrom_ = kernels->from[f(dst_)][0];
        plainInto_ = kernels->into[f(dst_)][0];
        held_ = linearBytes(src_.elementBytes(), out, false);
    }

    // Whether the kernels make the copy.
    bool usable() const { return out_ && in_; }

    void copy() const
    {
        uint8_t *const scratch = stripScratch();
        for (uint32_t x = left_ & ~(dw_ - 1); x < right_; x += kStripGroups * dw_)
            copyStrip(scratch, std::max(x, left_), std::min(x + kStripGroups * dw_, right_));
    }

private:
    // The destination's columns [x0, x1) of every whole group row, through `scratch`.
    void copyStrip(uint8_t *scratch, uint32_t x0, uint32_t x1) const
    {
        // The source's whole groups across that hold the strip's columns, from sx0 on.
        const uint32_t sx0 = (x0 + dx_) & ~(sw_ - 1);
        const uint32_t groups = (((x1 + dx_ + sw_ - 1) & ~(sw_ - 1)) - sx0) / sw_;
        const ptrdiff_t pitch = static_cast<ptrdiff_t>(groups) * sw_ * held_;
        const uint32_t shift = (x0 + dx_ - sx0) * held_;  // bytes into the scratch rows
        // Two slots of a source group row, A (rows [h, 2h)) and B ([2h, 3h)), taken in turn,
        // and room before A and after B: a destination group row that starts in B and ends
        // in A reads B's last rows copied before A, or A's first rows copied after B,
        // whichever are fewer.
        const auto scratchRow = [&](uint32_t row) { return scratch + row * pitch; };
        const uint32_t skip = (g_.y0 + dy_) & (h_ - 1);  // rows of the first source group row above
        const bool tailBefore = h_ - skip < skip;
        uint32_t sourceOffsets[kStripSourceGroups], destinationOffsets[kStripGroups];
        // The offsets of the groups from a row's start are those of the tile row's tiles
        // (`starts`) and the groups' columns: worked out again only for another tile row.
        const uint32_t *sourceStarts = nullptr, *destinationStarts = nullptr;
        // Source group row `r` (its first row) into its slot, the one kSourceAhead group rows
        // below fetched ahead.
        uint32_t loaded = ((g_.y0 + dy_) & ~(h_ - 1)) - h_;
        const auto load = [&](uint32_t r) {
            const uint32_t *starts = nullptr, *nextStarts = nullptr;
            uint8_t *const row = src_.row(r, &starts);
            const uint32_t ahead = r + kSourceAhead * h_;
            uint8_t *const next = ahead + h_ <= src_.rows() ? src_.row(ahead, &nextStarts) : nullptr;
            if (starts != sourceStarts)
                for (uint32_t i = 0; i < groups; ++i)
                    sourceOffsets[i] = src_.at(starts, sx0 + i * sw_);
            sourceStarts = starts;
            // Where the row fetched ahead lies in the same tile row, its groups lie at the
            // same offsets and the kernel asks for them as it goes; otherwise all here.
            const bool along = next && nextStarts == starts;
            for (uint32_t i = 0; next && !along && i < groups; ++i)
                fetchGroup(next + src_.at(nextStarts, sx0 + i * sw_));
            out_({row, sourceOffsets, groups, scratchRow(slotOf(r)), pitch, false, along ? next : nullptr});
        };
        for (uint32_t gy = g_.y0; gy < g_.y1; gy += h_) {
            // The source group rows that hold the destination group row's rows: the one
            // from `first` on, and the next where the rows straddle two.
            const uint32_t first = gy + dy_ - skip, last = skip ? first + h_ : first;
            for (; loaded != last; loaded += h_)
                load(loaded + h_);
            uint32_t start = slotOf(first) + skip;
            if (skip && slotOf(first) == 2 * h_) {
                if (tailBefore) {
                    start = skip;
                    std::memcpy(scratchRow(skip), scratchRow(2 * h_ + skip),
                                static_cast<size_t>((h_ - skip) * pitch));
                } else {
                    std::memcpy(scratchRow(3 * h_), scratchRow(h_), static_cast<size_t>(skip * pitch));
                }
            }
            const uint32_t *starts = nullptr, *nextStarts = nullptr;
            uint8_t *const row = dst_.row(gy, &starts);
            uint8_t *const next = fetchAhead_ && gy + h_ < g_.y1 ? dst_.row(gy + h_, &nextStarts) : nullptr;
            // The strip's whole groups [wx0, wx1) by the kernel, the groups at its ends it
            // covers only partly (where wx0 > wx1 a single group holds all its columns) a
            // group at a time; the groups from column `left` on.
            uint8_t *const columns = scratchRow(start) + shift;  // column x0's
            const uint32_t left = x0 & ~(dw_ - 1), slots = (x1 - left + dw_ - 1) / dw_;
            if (starts != destinationStarts)
                for (uint32_t i = 0; i < slots; ++i)
                    destinationOffsets[i] = dst_.at(starts, left + i * dw_);
            destinationStarts = starts;
            for (uint32_t i = 0; next && i < slots; ++i)
                fetchGroupForWriting(next + (nextStarts == starts ? destinationOffsets[i]
                                                                  : dst_.at(nextStarts, left + i * dw_)));
            const uint32_t wx0 = (x0 + dw_ - 1) & ~(dw_ - 1), wx1 = x1 & ~(dw_ - 1);
            if (wx0 < wx1)
                in_({row, destinationOffsets + (wx0 - left) / dw_, (wx1 - wx0) / dw_,
                     columns + (wx0 - x0) * held_, pitch});
            const auto part = [&](uint32_t a, uint32_t b) {
                const uint32_t gx = a & ~(dw_ - 1);
                copyPartOfGroup(row + destinationOffsets[(gx - left) / dw_], a - gx, b - a,
                                columns + (a - x0) * held_, pitch);
            };
            if (wx0 > wx1) {
                part(x0, x1);
                continue;
            }
            if (x0 < wx0)
                part(x0, wx0);
            if (wx1 < x1)
                part(wx1, x1);
        }
    }

    // `count` elements from column `offset` of each row of a destination group, from the
    // strip's scratch rows `pitch` apart from `columns` on: the group out of its tiles into a
    // group's worth of scratch, the elements into that, and the group back.
    void copyPartOfGroup(uint8_t *group, uint32_t offset, uint32_t count, const uint8_t *columns,
                         ptrdiff_t pitch) const
    {
        const uint32_t e = dst_.elementBytes();
        alignas(32) uint8_t held[kGroupBytes];
        const uint32_t first = 0;
        const ptrdiff_t width = static_cast<ptrdiff_t>(dw_) * e;
        const GroupRun whole{group, &first, 1, held, width};
        plainFrom_(whole);
        uint8_t *const part = held + offset * e;
        if (inConversion_ == TileConversion::kNone)
            copyShortRows(part, width, columns, pitch, h_, count * e);
        else
            for (uint32_t y = 0; y < h_; ++y)
                convertElements(part + y * width, columns + y * pitch, count, e, inConversion_, kernels_);
        plainInto_(whole);
    }

    // The first scratch row of the slot of the source group row that starts at row r.
    uint32_t slotOf(uint32_t r) const { return (r / h_ % 2 + 1) * h_; }

    const TileTable &src_, &dst_;
    WholeGroups g_;
    uint32_t left_, right_;           // the destination's columns
    uint32_t h_, dx_, dy_, sw_, dw_;  // dx_ and dy_ modulo 2^32
    TileConversion inConversion_;     // of the elements from the scratch into the destination
    const TileKernels *kernels_;
    GroupRunCopy out_ = nullptr, in_ = nullptr, plainFrom_ = nullptr, plainInto_ = nullptr;
    uint32_t held_ = 0;  // bytes of an element of the scratch
    bool fetchAhead_;     // whether the destination's next group row is fetched for writing
};

// The copy between pictures laid downward through the shifted groups' scratch, the rows
// above and below the destination's whole group rows through scratch rows; false (nothing
// copied) where a side is not made of groups the kernels know or no whole group is covered.
bool copyShiftedGroups(const TiledRows &from, const TiledRows &to, uint32_t width, uint32_t rows,
                       uint32_t h, TileConversion conversion, const TileKernels *kernels)
{
    if (from.upward || to.upward || !from.tiles->madeOfGroups() || !to.tiles->madeOfGroups())
        return false;
    const WholeGroups g = wholeGroupsOf(to, width, rows, h);
    const ShiftedGroups shifted(from, to, width, g, h, conversion, kernels);
    if (g.empty() || !shifted.usable())
        return false;
    shifted.copy();
    // The rows above and below the whole group rows.
    for (const DownwardPart &p : {DownwardPart{to.left, to.first, width, g.y0 - to.first},
                                  DownwardPart{to.left, g.y1, width, to.first + rows - g.y1}})
        copyPartThroughRows(from, to, p, h, conversion, kernels);
    return true;
}

// Which bytes of a group's quarter of E-byte elements lie in its columns [x0, x1) and rows
// [y0, y1) (either may reach beyond the quarter).
uint64_t quarterBytes(uint32_t e, int64_t x0, int64_t x1, int64_t y0, int64_t y1)
{
    const QuarterShape q = quarterShape(e);
    const uint64_t element = (uint64_t{1} << e) - 1;
    uint64_t bytes = 0;
    for (int64_t y = std::max<int64_t>(y0, 0); y < std::min<int64_t>(y1, q.height); ++y)
        for (int64_t x = std::max<int64_t>(x0, 0); x < std::min<int64_t>(x1, q.width); ++x)
            bytes |= element << inQuarter(e, static_cast<uint32_t>(x), static_cast<uint32_t>(y));
    return bytes;
}

// A copy between tiles of the same elements laid downward, their groups at any shift, where
// the kernels make each destination group straight from the source's quarters that hold its
// elements (see ShiftedRun): every destination group the copy touches, a group row at a time,
// in one pass over either picture and without scratch, where the strips take each source
// group out of its tiles into scratch rows and put each destination group in from them, two
// passes that each cost about a copy. The groups the copy covers only partly store only its
// bytes, and take the quarters that hold none of them from the nearest that hold some: a
// group row reads only the source's quarters that hold the copy's elements, so nothing
// outside the source's tiles. Nothing is asked into the cache ahead: the source's group row
// two below, asked for 16 groups at a time as the strips do, held the byte copy up (its whole
// groups 0.68-0.71 x memcpy without, 0.59-0.61 with; the group row it reads itself
// 0.64-0.66). False (nothing copied) where the kernels make no such groups or the copy is
// not one between tiles of the same elements laid downward.
bool copyShiftedQuarters(const TiledRows &from, const TiledRows &to, uint32_t width, uint32_t rows,
                         TileConversion conversion, const TileKernels *kernels)
{
    const TileTable &src = *from.tiles, &dst = *to.tiles;
    const uint32_t e = src.elementBytes();
    const auto size = static_cast<uint32_t>(std::countr_zero(e));  // log2 of the element's bytes
    const ShiftedRunCopy copy = size < std::size(kernels->shifted) ? kernels->shifted[size] : nullptr;
    if (!copy || conversion != TileConversion::kNone || dst.elementBytes() != e || from.upward || to.upward ||
        !src.madeOfGroups() || !dst.madeOfGroups())
        return false;
    const GroupShape s = groupShape(e);
    const QuarterShape q = quarterShape(e);  // two by two, where there are kernels
    const int64_t dx = int64_t{from.left} - to.left, dy = int64_t{from.first} - to.first;
    // The destination's groups [gx0, gx1) x [gy0, gy1) the copy touches, its columns [left,
    // right) and rows [top, bottom).
    const uint32_t left = to.left, right = to.left + width, top = to.first, bottom = to.first + rows;
    const uint32_t gx0 = left & ~(s.width - 1), gx1 = (right + s.width - 1) & ~(s.width - 1);
    const uint32_t gy0 = top & ~(s.height - 1), gy1 = (bottom + s.height - 1) & ~(s.height - 1);
    const uint32_t groups = (gx1 - gx0) / s.width;
    // The source's quarter columns c0 + [0, 2 x groups] of a group row, and its quarter rows
    // r0 + [0, 2], each where it holds none of the copy's columns or rows the nearest one that
    // does.
    const int64_t c0 = floorDiv(gx0 + dx, q.width);
    const int64_t firstColumn = from.left / q.width, lastColumn = (from.left + width - 1) / q.width;
    const int64_t firstRow = from.first / q.height, lastRow = (from.first + rows - 1) / q.height;
    const auto column = [&](const uint32_t *starts, uint32_t c) {
        return src.at(starts, static_cast<uint32_t>(q.width * std::clamp(c0 + c, firstColumn, lastColumn)));
    };
    const auto group = [&](const uint32_t *starts, uint32_t i) { return dst.at(starts, gx0 + i * s.width); };
    // A group row's source quarter rows lie in at most two rows of tiles, one of each parity.
    thread_local std::vector<uint32_t> held[3];
    RowOffsets sourceColumns[2] = {RowOffsets(held[0]), RowOffsets(held[1])}, destination(held[2]);
    // The bytes the copy covers of the quarters of a group across whose first column is g, and
    // down whose first row is g.
    using Bytes = std::array<uint64_t, 2>;
    const auto columnBytes = [&](int64_t g) {
        Bytes bytes{};
        for (uint32_t k = 0; k < 2; ++k)
            bytes[k] = quarterBytes(e, left - g - q.width * k, right - g - q.width * k, 0, q.height);
        return bytes;
    };
    const auto rowBytes = [&](int64_t g) {
        Bytes bytes{};
        for (uint32_t k = 0; k < 2; ++k)
            bytes[k] = quarterBytes(e, 0, q.width, top - g - q.height * k, bottom - g - q.height * k);
        return bytes;
    };
    // The groups [first, end) of the group row, the bytes of each quarter `rowKept` and
    // `columnKept` set (whole where they set all: the first and the last group of a row
    // are whole where the copy's edges lie on groups' edges).
    ShiftedRun run{};
    run.shift = static_cast<uint32_t>(((dx % q.width + q.width) % q.width) +
                                      q.width * ((dy % q.height + q.height) % q.height));
    const uint32_t *offsets = nullptr;
    const uint32_t order[2][2] = {{quarterIndex(e, 0, 0), quarterIndex(e, 1, 0)},
                                  {quarterIndex(e, 0, 1), quarterIndex(e, 1, 1)}};
    const auto copyGroups = [&](uint32_t first, uint32_t end, const Bytes &rowKept, const Bytes &columnKept) {
        if (first >= end)
            return;
        uint64_t keep[4];
        for (uint32_t qy = 0; qy < 2; ++qy)
            for (uint32_t qx = 0; qx < 2; ++qx)
                keep[order[qy][qx]] = rowKept[qy] & columnKept[qx];
        ShiftedRun part = run;
        part.offsets = offsets + first;
        part.groups = end - first;
        for (const uint32_t *&c : part.columns)
            c += 2 * first;
        part.keep = std::all_of(keep, keep + 4, [](uint64_t k) { return k == ~uint64_t{0}; }) ? nullptr : keep;
        copy(part);
    };
    constexpr Bytes kAll = {~uint64_t{0}, ~uint64_t{0}};
    const Bytes firstColumns = columnBytes(gx0), lastColumns = columnBytes(gx1 - s.width);
    for (uint32_t gy = gy0; gy < gy1; gy += s.height) {
        const int64_t r0 = floorDiv(gy + dy, q.height);
        for (uint32_t k = 0; k < 3; ++k) {
            const auto y = static_cast<uint32_t>(q.height * std::clamp(r0 + k, firstRow, lastRow));
            const uint32_t *starts = nullptr;
            run.rows[k] = src.row(y, &starts);
            run.columns[k] = sourceColumns[(y / src.tileHeight()) % 2].of(starts, 2 * groups + 1, column);
        }
        const uint32_t *starts = nullptr;
        run.tiles = dst.row(gy, &starts);
        offsets = destination.of(starts, groups, group);
        const Bytes rowKept = gy < top || gy + s.height > bottom ? rowBytes(gy) : kAll;
        copyGroups(0, 1, rowKept, firstColumns);
        copyGroups(1, groups - 1, rowKept, kAll);
        if (groups > 1)
            copyGroups(groups - 1, groups, rowKept, lastColumns);
    }
    return true;
}

}  // namespace

bool copyBetweenTiles(const TiledRows &from, const TiledRows &to, uint32_t width, uint32_t rows,
                      TileConversion conversion, const TileKernels *kernels)
{
    const uint32_t h = groupShape(to.tiles->elementBytes()).height;
    if (groupShape(from.tiles->elementBytes()).height != h)
        return false;
    if (width == 0 || rows == 0)
        return true;
    kernels = kernelsWriting(uint64_t{width} * rows * to.tiles->elementBytes(), kernels);
    // Both laid upward, the copy is the same as both laid downward from their last rows.
    const bool flipped = from.upward && to.upward;
    const TiledRows down[2] = {{from.tiles, from.left, from.first - (rows - 1), false},
                               {to.tiles, to.left, to.first - (rows - 1), false}};
    const TiledRows &f = flipped ? down[0] : from, &t = flipped ? down[1] : to;
    if (!kernels || (!copyShiftedQuarters(f, t, width, rows, conversion, kernels) &&
                     !copyLinedUpGroups(f, t, width, rows, h, conversion, kernels) &&
                     !copyShiftedGroups(f, t, width, rows, h, conversion, kernels)))
        copyThroughRows(from, to, width, rows, h, conversion, kernels);
    if (kernels && kernels->streams)
        fenceStreamedStores();
    return true;
}
