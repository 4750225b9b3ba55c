// Copies between pictures in whole tiles and linear rows, at the pace of memory: the
// processor's blits, and the conversions of tiled video pictures. A tile holds 16 KB;
// inside it 16-byte blocks of elements make 256-byte groups, and a group moves between
// the tile and the rows of a linear picture through registers, whatever the element
// size (the kernels of rm_tile_kernels_exc.h). Areas of any alignment: a group only partly
// inside the area goes through a group's worth of scratch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/rm_tile_kernels_exc.h"

// The element addresses of a picture in whole tiles, from tables. Every tile arranges its
// elements alike, and inside a tile an element's offset is a part given by its column
// plus a part given by its row.
class TileTable {
public:
    // The byte offset of element (x, y) from the picture's start.
    using Offset = std::function<uint32_t(uint32_t x, uint32_t y)>;

    // Takes the arrangement of the picture at `base`, `columns` x `rows` elements of
    // `elementBytes` each in tiles of `tileWidth` x `tileHeight`, from `offset`. False when
    // the picture is not made of whole tiles of powers of two, or the tables do not give
    // what `offset` gives at the far corners of the first and the last tile.
    bool build(uint8_t *base, uint32_t elementBytes, uint32_t tileWidth, uint32_t tileHeight,
               uint32_t columns, uint32_t rows, const Offset &offset);

    // The same arrangement for a picture at `base`.
    void rebase(uint8_t *base) { base_ = base; }
    // Whether the tables give what `offset` gives at the far corners of the first and the
    // last tile (what `build` asks of the tables it built).
    bool describes(const Offset &offset) const;

    uint32_t elementBytes() const { return elementBytes_; }
    uint32_t columns() const { return across_ << tileShift_; }
    uint32_t rows() const
    {
        return across_ ? static_cast<uint32_t>(starts_.size() / across_) << tileRowShift_ : 0;
    }
    uint32_t tileWidth() const { return 1u << tileShift_; }
    uint32_t tileHeight() const { return 1u << tileRowShift_; }
    // The byte behind the last of the picture's tiles, from its start.
    uint64_t end() const;
    // Whether the tiles are made of 256-byte groups the group copies know.
    bool madeOfGroups() const { return groups_; }

    // The offset of element (x, y) of a tile from the tile's start.
    uint32_t inTile(uint32_t x, uint32_t y) const { return columns_[x] + rows_[y]; }
    uint8_t *element(uint32_t x, uint32_t y) const
    {
        const uint32_t *starts = nullptr;
        return row(y, &starts) + at(starts, x);
    }
    // The start of row y, and the starts of the tiles of its tile row, for `at`.
    uint8_t *row(uint32_t y, const uint32_t **ppStarts) const
    {
        *ppStarts = &starts_[(y >> tileRowShift_) * across_];
        return base_ + rows_[y & ((1u << tileRowShift_) - 1)];
    }
    uint32_t at(const uint32_t *starts, uint32_t x) const
    {
        return starts[x >> tileShift_] + columns_[x & ((1u << tileShift_) - 1)];
    }

private:
    bool findGroups() const;

    uint8_t *base_ = nullptr;
    uint32_t elementBytes_ = 0, tileShift_ = 0, tileRowShift_ = 0, across_ = 0;
    bool groups_ = false;
    std::vector<uint32_t> starts_, columns_, rows_;
};

// Elements [left, right) x [top, bottom) of a tiled picture.
struct TileArea {
    uint32_t left, top, right, bottom;
};

// The linear rows that hold an area's elements: element (x, y) of the area lies at
// base + (y - top) x pitch + (x - left) x element size. A negative pitch lays the area's
// rows upward.
struct LinearRows {
    uint8_t *base;
    ptrdiff_t pitch;
};

// Copies the area's elements out of the tiles into the rows, and into the tiles out of
// the rows, converted on the way (the linear side's elements are those the conversion
// makes or takes). The rows and the tiles must not overlap. With no kernels, element by
// element.
void copyFromTiles(const TileTable &tiles, const TileArea &area, const LinearRows &rows,
                   TileConversion conversion = TileConversion::kNone,
                   const TileKernels *kernels = tileKernels());
void copyIntoTiles(const TileTable &tiles, const TileArea &area, const LinearRows &rows,
                   TileConversion conversion = TileConversion::kNone,
                   const TileKernels *kernels = tileKernels());

// `count` elements from `from` into `to`: 16-bit values widened to 32-bit depth values, or
// the reverse, or moved as they are (`bytes` each).
void convertElements(uint8_t *to, const uint8_t *from, uint32_t count, uint32_t bytes,
                     TileConversion conversion, const TileKernels *kernels = tileKernels());

// The rows of a tiled picture a copy takes, in its order: row i of the copy is row
// first + i, or first - i when upward, from column `left` on.
struct TiledRows {
    const TileTable *tiles;
    uint32_t left, first;
    bool upward;
};

// Copies `rows` rows of `width` elements between two tiled pictures that do not overlap,
// converted on the way. Where both are laid downward: between tiles of bytes or 16-bit
// elements where the kernels can, every destination group the copy touches is made straight
// from the source's quarters that hold its elements; else, where the groups line up, a
// narrowing copy, or with the SSE2 kernels a plain one of bytes or 16-bit elements, makes
// the destination's whole groups straight from the source's; else they come out of the
// source's groups that hold them, a few groups across at a time through a scratch the
// first-level cache holds. The rest goes through a few rows of scratch: each group of either
// picture is read or written once. False (nothing copied) where the pictures' groups differ
// in height.
bool copyBetweenTiles(const TiledRows &from, const TiledRows &to, uint32_t width, uint32_t rows,
                      TileConversion conversion = TileConversion::kNone,
                      const TileKernels *kernels = tileKernels());
