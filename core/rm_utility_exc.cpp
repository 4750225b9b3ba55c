/*
 * Computes how a resource is laid out in memory and where a single element lands in it, and
 * converts between floats and 16- or 24-bit normalised integers. The work runs in two stages that
 * share the resource's subresource table: rmiCalcResourcePitch_exc fills in pitches, aligned sizes
 * and tile modes, then rmiCalcResourceLayout_exc reads those words to set slice offsets and the
 * allocation size, handing slice-major and 3D-tiled resources to their own functions. The address
 * functions afterwards read the same words to turn x, y, z and sample into a byte offset. Sizes
 * are computed in 64 bits and checked before being stored in the 32-bit fields, so an oversized
 * resource ends in an error code and not in a wrapped value.
 */
#include "core/rm_utility_exc.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/Server_exc.h"
#include "core/rm_resource_exc.h"

namespace {

// Status codes have the top bit set and so are negative as int; success is 0.
constexpr int kOutOfMemory = static_cast<int>(0x80000002);
constexpr int kInvalidArgument = static_cast<int>(0x80000003);

// Flag letters of a format-table row: B block-compressed, P two-pixel packed, W wide,
// U unsigned-normalised, S signed-normalised, R sRGB, A alpha, C compressible, T typeless.
constexpr HW_SURF_FORMAT_INFO row(Hw_Surf_Format base, Hw_Surf_Format twin,
                                  DEPTH_STENCIL_FORMAT dsCode, uint8_t channelMask,
                                  const char *flags, uint8_t packingClass)
{
    // All flag bits start at zero and the loop can set them but not clear them, so the order of
    // the letters in a row does not matter.
    HW_SURF_FORMAT_INFO info{base, twin, dsCode, channelMask, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                             packingClass, 0};
    for (const char *f = flags; *f; ++f) {
        switch (*f) {
        case 'B': info.blockCompressed = 1; break;
        case 'P': info.packed = 1; break;
        case 'W': info.wide = 1; break;
        case 'U': info.unorm = 1; break;
        case 'S': info.snorm = 1; break;
        case 'R': info.srgb = 1; break;
        case 'A': info.alpha = 1; break;
        case 'C': info.compressible = 1; break;
        case 'T': info.typeless = 1; break;
        // The table is constinit, so a row that reaches this throw cannot be constant-evaluated
        // and the build stops. A mistyped letter therefore does not survive to run time.
        default: throw "unknown format flag";
        }
    }
    return info;
}

}  // namespace

// base, twin, depth/stencil code, channel mask, flags, packing class
constinit const HW_SURF_FORMAT_INFO g_HwFormatTable[HW_SURF_FORMAT_COUNT] = {
    row(0, 0, 0, 0x0, "", 0),  // 0
    row(3, 0, 0, 0xf, "AT", 2),  // 1
    row(3, 0, 0, 0xf, "A", 2),  // 2
    row(3, 0, 0, 0xf, "A", 2),  // 3
    row(4, 0, 0, 0xf, "A", 2),  // 4
    row(7, 0, 0, 0x7, "WT", 1),  // 5
    row(7, 0, 0, 0x7, "W", 1),  // 6
    row(7, 0, 0, 0x7, "W", 1),  // 7
    row(8, 0, 0, 0x7, "W", 1),  // 8
    row(12, 0, 0, 0xf, "ACT", 2),  // 9
    row(12, 0, 0, 0xf, "AC", 2),  // 10
    row(11, 0, 0, 0xf, "UAC", 2),  // 11
    row(12, 0, 0, 0xf, "AC", 2),  // 12
    row(13, 0, 0, 0xf, "SAC", 2),  // 13
    row(14, 0, 0, 0xf, "AC", 2),  // 14
    row(17, 0, 0, 0x3, "CT", 0),  // 15
    row(17, 0, 0, 0x3, "C", 0),  // 16
    row(17, 0, 0, 0x3, "C", 0),  // 17
    row(18, 0, 0, 0x3, "C", 0),  // 18
    row(17, 0, 9, 0x0, "T", 0),  // 19
    row(17, 0, 9, 0x0, "", 0),  // 20
    row(17, 0, 9, 0x0, "T", 0),  // 21
    row(17, 0, 9, 0x0, "", 0),  // 22
    row(24, 0, 0, 0xf, "AT", 0),  // 23
    row(24, 0, 0, 0xf, "UA", 0),  // 24
    row(25, 104, 0, 0xf, "A", 0),  // 25
    row(42, 0, 0, 0x7, "", 0),  // 26
    row(28, 0, 0, 0xf, "ACT", 2),  // 27
    row(28, 87, 0, 0xf, "UAC", 2),  // 28
    row(28, 0, 0, 0xf, "RAC", 2),  // 29
    row(30, 0, 0, 0xf, "AC", 2),  // 30
    row(31, 0, 0, 0xf, "SAC", 2),  // 31
    row(30, 0, 0, 0xf, "AC", 2),  // 32
    row(36, 0, 0, 0x3, "CT", 0),  // 33
    row(36, 0, 0, 0x3, "C", 0),  // 34
    row(35, 0, 0, 0x3, "UC", 0),  // 35
    row(36, 0, 0, 0x3, "C", 0),  // 36
    row(37, 0, 0, 0x3, "SC", 0),  // 37
    row(38, 0, 0, 0x3, "C", 0),  // 38
    row(42, 0, 8, 0x1, "CT", 0),  // 39
    row(42, 0, 8, 0x0, "", 0),  // 40
    row(42, 0, 8, 0x1, "C", 0),  // 41
    row(42, 0, 0, 0x1, "C", 0),  // 42
    row(43, 0, 0, 0x1, "C", 0),  // 43
    row(42, 0, 5, 0x0, "T", 3),  // 44
    row(42, 0, 5, 0x0, "", 3),  // 45
    row(42, 0, 5, 0x0, "T", 3),  // 46
    row(42, 0, 5, 0x0, "", 3),  // 47
    row(49, 0, 0, 0x3, "C", 0),  // 48
    row(49, 0, 0, 0x3, "UC", 0),  // 49
    row(50, 0, 0, 0x3, "C", 0),  // 50
    row(51, 0, 0, 0x3, "SC", 0),  // 51
    row(50, 0, 0, 0x3, "C", 0),  // 52
    row(56, 0, 2, 0x1, "CT", 3),  // 53
    row(57, 0, 0, 0x1, "C", 0),  // 54
    row(56, 0, 2, 0x0, "", 3),  // 55
    row(56, 0, 2, 0x1, "UC", 3),  // 56
    row(57, 0, 0, 0x1, "C", 0),  // 57
    row(58, 0, 0, 0x1, "SC", 0),  // 58
    row(59, 0, 0, 0x1, "C", 0),  // 59
    row(61, 0, 0, 0x1, "CT", 0),  // 60
    row(61, 0, 0, 0x1, "UC", 0),  // 61
    row(62, 0, 0, 0x1, "C", 0),  // 62
    row(63, 0, 0, 0x1, "SC", 0),  // 63
    row(64, 0, 0, 0x1, "C", 0),  // 64
    row(65, 0, 0, 0x8, "AC", 0),  // 65
    row(66, 0, 0, 0x0, "", 0),  // 66
    row(42, 0, 0, 0x0, "", 0),  // 67
    row(57, 0, 0, 0x0, "P", 0),  // 68
    row(57, 0, 0, 0x0, "P", 0),  // 69
    row(11, 0, 0, 0x0, "B", 0),  // 70
    row(11, 0, 0, 0x0, "BR", 0),  // 71
    row(3, 0, 0, 0x0, "B", 0),  // 72
    row(3, 0, 0, 0x0, "BR", 0),  // 73
    row(3, 0, 0, 0x0, "B", 0),  // 74
    row(3, 0, 0, 0x0, "BR", 0),  // 75
    row(11, 0, 0, 0x0, "B", 0),  // 76
    row(11, 0, 0, 0x0, "B", 0),  // 77
    row(3, 0, 0, 0x0, "B", 0),  // 78
    row(3, 0, 0, 0x0, "B", 0),  // 79
    row(80, 81, 0, 0xf, "UAC", 2),  // 80
    row(81, 0, 0, 0x7, "UC", 1),  // 81
    row(82, 0, 0, 0x7, "U", 0),  // 82
    row(83, 0, 0, 0x7, "U", 0),  // 83
    row(84, 83, 0, 0xf, "UA", 0),  // 84
    row(85, 86, 0, 0xf, "UA", 0),  // 85
    row(86, 0, 0, 0x7, "U", 0),  // 86
    row(87, 0, 0, 0x7, "UC", 1),  // 87
    row(88, 0, 0, 0xf, "UA", 0),  // 88
    row(61, 0, 1, 0x0, "C", 0),  // 89
    row(57, 0, 0, 0x0, "S", 0),  // 90
    row(56, 0, 0, 0x0, "C", 0),  // 91
    row(62, 0, 0, 0x0, "A", 0),  // 92
    row(3, 0, 0, 0x0, "B", 0),  // 93
    row(3, 0, 0, 0x0, "B", 0),  // 94
    row(3, 0, 0, 0x0, "B", 0),  // 95
    row(3, 0, 0, 0x0, "BR", 0),  // 96
    row(62, 0, 1, 0x0, "", 0),  // 97
    row(3, 0, 0, 0x0, "B", 0),  // 98
    row(57, 0, 0, 0x0, "P", 0),  // 99
    row(0, 0, 0, 0x0, "", 0),  // 100
    row(0, 0, 0, 0x0, "", 0),  // 101
    row(80, 0, 0, 0xf, "RAC", 0),  // 102
    row(81, 0, 0, 0x7, "RC", 1),  // 103
    row(42, 0, 0, 0x7, "", 0),  // 104
    row(42, 0, 0, 0x7, "S", 0),  // 105
    row(25, 105, 0, 0xf, "SA", 0),  // 106
    row(80, 0, 0, 0xf, "SAC", 1),  // 107
    row(12, 0, 0, 0x0, "AC", 0),  // 108
    row(36, 0, 0, 0x0, "C", 0),  // 109
    row(30, 0, 0, 0x0, "AC", 0),  // 110
    row(25, 0, 0, 0x0, "", 0),  // 111
    row(0, 0, 0, 0x0, "", 0),  // 112
    row(0, 0, 0, 0x0, "", 0),  // 113
    row(11, 0, 0, 0x0, "B", 0),  // 114
    row(11, 0, 0, 0x0, "B", 0),  // 115
    row(3, 0, 0, 0x0, "B", 0),  // 116
    row(49, 0, 0, 0x0, "AC", 0),  // 117
    row(3, 0, 0, 0x0, "B", 0),  // 118
    row(42, 0, 0, 0x0, "", 0),  // 119
    row(35, 0, 0, 0x0, "", 0),  // 120
    row(0, 0, 0, 0x0, "", 0),  // 121
    row(0, 0, 0, 0x0, "", 0),  // 122
    row(0, 0, 0, 0x0, "", 0),  // 123
    row(0, 0, 0, 0x0, "", 0),  // 124
    row(0, 0, 0, 0x0, "", 0),  // 125
    row(0, 0, 0, 0x0, "", 0),  // 126
    row(0, 0, 0, 0x0, "", 0),  // 127
    row(11, 0, 0, 0x0, "BT", 0),  // 128
    row(3, 0, 0, 0x0, "BT", 0),  // 129
    row(3, 0, 0, 0x0, "BT", 0),  // 130
    row(11, 0, 0, 0x0, "BT", 0),  // 131
    row(3, 0, 0, 0x0, "BT", 0),  // 132
    row(80, 0, 0, 0x0, "ACT", 0),  // 133
    row(81, 0, 0, 0x0, "CT", 0),  // 134
    row(42, 0, 5, 0x0, "", 3),  // 135
};

// Bits per element, indexed by the same format number as g_HwFormatTable, so the two tables must
// be extended together. Format 2 gives 128 and format 70 gives 4; formats 121 to 127 give 0, which
// hasSizes would refuse as an element size.
constinit const int32_t BitCountTable[HW_SURF_FORMAT_COUNT] = {
    8, 128, 128, 128, 128, 96, 96, 96, 96, 64,  // 0-9
    64, 64, 64, 64, 64, 64, 64, 64, 64, 64,  // 10-19
    64, 64, 64, 32, 32, 32, 32, 32, 32, 32,  // 20-29
    32, 32, 32, 32, 32, 32, 32, 32, 32, 32,  // 30-39
    32, 32, 32, 32, 32, 32, 32, 32, 16, 16,  // 40-49
    16, 16, 16, 16, 16, 32, 16, 16, 16, 16,  // 50-59
    8, 8, 8, 8, 8, 8, 1, 32, 16, 16,  // 60-69
    4, 4, 8, 8, 8, 8, 4, 4, 8, 8,  // 70-79
    32, 32, 16, 16, 16, 16, 16, 32, 32, 8,  // 80-89
    16, 16, 8, 8, 8, 8, 8, 8, 8, 16,  // 90-99
    32, 32, 32, 32, 32, 32, 32, 32, 64, 32,  // 100-109
    32, 32, 32, 8, 4, 4, 8, 16, 8, 32,  // 110-119
    8, 0, 0, 0, 0, 0, 0, 0, 4, 8,  // 120-129
    8, 4, 8, 32, 32, 32,  // 130-135
};

namespace {

// ---------------------------------------------------------------------------------------
// Integer helpers

uint32_t log2Floor(uint64_t v)
{
    // The highest set bit, so 20 gives 4. Zero is caught first because countl_zero would return 64
    // and the subtraction would wrap.
    return v == 0 ? 0 : 63 - static_cast<uint32_t>(std::countl_zero(v));
}

// 0 for 0 and 1.
uint32_t log2Ceil(uint64_t v)
{
    // Subtracting one first keeps exact powers of two where they are: 8 gives log2Floor(7) + 1 =
    // 3, and 5 also gives 3.
    return v <= 1 ? 0 : log2Floor(v - 1) + 1;
}

// Works for a unit that is not a power of two, which matters because tile sizes are passed in as
// they come. The unit must not be zero. 33 in units of 32 gives 64, and 0 stays 0.
uint64_t roundUp(uint64_t v, uint64_t unit)
{
    return (v + unit - 1) / unit * unit;
}

// The number of units needed to hold v, so 9 in units of 4 gives 3. The unit must not be zero.
uint64_t ceilDiv(uint64_t v, uint64_t unit)
{
    return (v + unit - 1) / unit;
}

// Marks a failed placement. It cannot be mistaken for a real result, since offsets must fit 32
// bits, and the layout functions turn it into kOutOfMemory before using the value as a size.
constexpr uint64_t kTooLarge = ~uint64_t{0};

// v << s, or kTooLarge when that leaves 64 bits.
uint64_t shiftLeft(uint64_t v, uint32_t s)
{
    if (v == 0)
        return 0;
    // The count is tested first because shifting a 64-bit value by 64 or more is undefined. The
    // second test finds a set bit that would be pushed out: v may be at most kTooLarge >> s.
    return s >= 64 || v > (kTooLarge >> s) ? kTooLarge : v << s;
}

// v << s in 32-bit address arithmetic: what leaves the word is dropped.
uint32_t shl32(uint32_t v, uint32_t s)
{
    // A shift by the full word width is undefined in C++, so it is answered here with the 0 that
    // dropping every bit would give.
    return s >= 32 ? 0 : v << s;
}

// Tested before a 64-bit result is narrowed into a table field.
bool fits32(uint64_t v)
{
    return v <= UINT32_MAX;
}

// Bits 0-6 of x at the even and of y at the odd bit positions 0-13.
uint32_t morton14(uint32_t x, uint32_t y)
{
    uint32_t z = 0;
    // x = 3, y = 1 gives bits 0 and 2 from x and bit 1 from y, so 7. Coordinate bits from 7 up are
    // ignored; callers account for them through the tile index or the square number.
    for (uint32_t i = 0; i < 7; ++i)
        z |= ((x >> i) & 1) << (2 * i) | ((y >> i) & 1) << (2 * i + 1);
    return z;
}

// Bits 1-6 of v at the given positions.
uint32_t spreadBits1To6(uint32_t v, const uint8_t (&positions)[6])
{
    uint32_t out = 0;
    // Bit 0 of v is left out because tiledVolumeAddress places it separately together with the
    // lowest z bit. With positions 3, 5, ... a value of 6 sets bits 3 and 5, giving 40.
    for (uint32_t i = 0; i < 6; ++i)
        out |= ((v >> (i + 1)) & 1) << positions[i];
    return out;
}

// ---------------------------------------------------------------------------------------
// Resource helpers

struct Tile {
    uint32_t width;
    uint32_t height;
    // A zero side means the hardware helpers found no tile for this element size and mode. The
    // pitch and layout functions test this before they divide by the sides.
    bool exists() const { return width != 0 && height != 0; }
};

// Tile sides are in elements, which is why they can be compared with subresource widths and
// heights directly.
Tile tileOf(DUZ2Server_exc *pServer, uint32_t bitsPerElement, HW_MSAA_MODE mode)
{
    return {hwmCalcTileWidth_exc(pServer, bitsPerElement, mode),
            hwmCalcTileHeight_exc(pServer, bitsPerElement, mode)};
}

// The byte multiple that untiled slice sizes are rounded up to. placeUntiledVolume also takes its
// log2 as the block size, so it is expected to be a power of two there.
uint32_t surfaceAlignment(const DUZ2Server_exc *pServer)
{
    return pServer->pSurfaceCaps->word1;
}

uint32_t tileBytes(const DUZ2Server_exc *pServer)
{
    return pServer->pSurfaceCaps->pTileInfo->bytesPerTile;
}

bool isBuffer(const RM_RESOURCE_EXC *r)
{
    return r->dimension == RM_DIMENSION_BUFFER;
}

// Needs mipLevels to be non-zero, which hasTable establishes for the layout and pitch functions.
uint32_t arraySlices(const RM_RESOURCE_EXC *r)
{
    return r->subresourceCount / r->mipLevels;
}

// The mips of one array slice lie next to each other, then come those of the next slice. With 3
// mips, array slice 2 and mip 1 is entry 2 * 3 + 1 = 7.
RM_SUBRESOURCEINFO_EXC &subresource(RM_RESOURCE_EXC *r, uint32_t arraySlice, uint32_t mip)
{
    return r->subresources[arraySlice * r->mipLevels + mip];
}

uint8_t packingCode(const RM_SLICEINFO_EXC *pSlice)
{
    return (pSlice->status & RM_SLICE_PACKING) >> RM_SLICE_PACKING_SHIFT;
}

// The subresource table holds every mip of array slice 0 and each subresource's slices.
bool hasTable(const RM_RESOURCE_EXC *r)
{
    // Requiring at least mipLevels entries, and at least one mip, makes subresources[0] and
    // arraySlices usable without further checks.
    if (!r->subresources || r->mipLevels == 0 || r->subresourceCount < r->mipLevels)
        return false;
    // A subresource without slices may leave its pointer null, since the loops over its slices
    // then do not run.
    for (uint32_t s = 0; s < r->subresourceCount; ++s) {
        if (r->subresources[s].sliceCount != 0 && !r->subresources[s].slices)
            return false;
    }
    return true;
}

// A table, an element size and non-zero sizes of every mip of array slice 0.
bool hasSizes(const RM_RESOURCE_EXC *r)
{
    // The pitch code divides by the height and the element size of mip 0, so both are refused here
    // when zero.
    if (!hasTable(r) || r->bitsPerElement == 0)
        return false;
    for (uint32_t i = 0; i < r->mipLevels; ++i) {
        if (r->subresources[i].width == 0 || r->subresources[i].height == 0)
            return false;
    }
    return true;
}

void setSubresourceFlag(RM_SUBRESOURCEINFO_EXC &s, uint16_t bit, bool on)
{
    // The operators promote to int, hence the cast back to the 16-bit field.
    s.flags = static_cast<uint16_t>(on ? s.flags | bit : s.flags & ~bit);
}

void setPlane(RM_SUBRESOURCEINFO_EXC &s, uint32_t index)
{
    // The old plane bits are cleared first so that a repeated layout replaces the number. Only the
    // low four bits of the index are kept: subresource 17 is stored as plane 1.
    s.flags = static_cast<uint16_t>((s.flags & ~RM_SUB_PLANE) |
                                    ((index & 15) << RM_SUB_PLANE_SHIFT));
}

// Every subresource starts its own plane or allocation: its first slice at offset 0.
void placeInOwnPlanes(RM_RESOURCE_EXC *r)
{
    // Just the first slice is moved to 0; further slices of a subresource keep the offset they
    // already had.
    for (uint32_t i = 0; i < r->subresourceCount; ++i) {
        RM_SUBRESOURCEINFO_EXC &s = r->subresources[i];
        if (s.sliceCount)
            s.slices[0].offset = 0;
        setPlane(s, i);
    }
}

// Every slice of the subresource at offset, offset + step, ...; false when one does not
// fit 32 bits.
bool placeSlices(RM_SUBRESOURCEINFO_EXC &s, uint64_t offset, uint64_t step)
{
    // Offset 4096 and step 1024 give 4096, 5120, 6144. On failure the slices before the one that
    // did not fit have already been changed, so the caller has to abandon the whole layout.
    for (uint32_t k = 0; k < s.sliceCount; ++k) {
        const uint64_t at = offset + k * step;
        if (!fits32(at))
            return false;
        s.slices[k].offset = static_cast<uint32_t>(at);
    }
    return true;
}

// The end of the layout: d past the last slice of the last subresource.
uint64_t endAfterLastSlice(const RM_RESOURCE_EXC *r, uint64_t d)
{
    // This works because the placement loops give the last table entry the highest offset. In a
    // volume all slices of a subresource share one offset, so d, the block size, is added once. A
    // last offset of 12288 with d = 4096 gives 16384.
    const RM_SUBRESOURCEINFO_EXC &last = r->subresources[r->subresourceCount - 1];
    return d + (last.sliceCount ? last.slices[last.sliceCount - 1].offset : 0);
}

// Exactly 4 GiB is allowed: every offset can still fit 32 bits while the end of the data lies just
// past them.
constexpr uint64_t kMaxAllocationSize = uint64_t{1} << 32;

// Writes allocation 0 alone, and leaves it untouched on failure.
int storeAllocationSize(RM_RESOURCE_EXC *r, uint64_t size)
{
    if (size > kMaxAllocationSize)
        return kOutOfMemory;
    r->allocations[0].size = size;
    return 0;
}

// With a flag buffer the size covers whole tiles, and the flag buffer covers the size.
int finishTiledSize(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, uint64_t size, bool roundToTile)
{
    // The rounding comes before both size checks, since it can push a size over the limit.
    if (r->flagBufInfo || roundToTile)
        size = roundUp(size, tileBytes(pServer));
    if (r->flagBufInfo) {
        // flagBufSize is a 32-bit field, so with a flag buffer a size of exactly 4 GiB is refused
        // although storeAllocationSize would accept it.
        if (!fits32(size))
            return kOutOfMemory;
        r->flagBufInfo->flagBufSize = static_cast<uint32_t>(size);
    }
    return storeAllocationSize(r, size);
}

// ---------------------------------------------------------------------------------------
// Pitch

// What the pitch step decides for a whole slice-major resource.
struct SliceMajorShape {
    Tile tile;
    uint64_t width;   // the power-of-two or tile-aligned size of mip 0
    uint64_t height;
    // Roughly the log2 of the elements in a small square; sliceMajorPitch splits it into a height
    // half and a width half.
    uint32_t q;       // 8 - mode - size class
};

bool tiledWhenSliceMajor(DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *r, Tile tile,
                         uint64_t pw, uint64_t ph)
{
    // Other formats need a single mip and power-of-two extents of at least one tile each way. NV12
    // is tiled at any size, and YUY2 when rmiIsFormatForVideoUse answers 0.
    return (tile.width <= pw && tile.height <= ph && r->mipLevels <= 1) ||
           r->format == HW_FORMAT_NV12 ||
           (r->format == HW_FORMAT_YUY2 && !rmiIsFormatForVideoUse(pServer, r));
}

SliceMajorShape sliceMajorShape(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, Tile tile)
{
    const uint32_t w0 = r->subresources[0].width;
    const uint32_t h0 = r->subresources[0].height;
    // The sizes are widened before bit_ceil because a width above 2^31 has no power of two in 32
    // bits and the call would be undefined. A width of 100 becomes 128.
    SliceMajorShape shape{tile, std::bit_ceil(uint64_t{w0}), std::bit_ceil(uint64_t{h0}),
                          8 - r->msaaMode - hwmiTileClass(r->bitsPerElement)};
    // The tiled choice is made from the power-of-two extents, then replaces them with tile
    // multiples, which are often smaller: width 300 with tiles 128 wide gives 384 where the power
    // of two is 512. The flag is the message to the layout functions, which branch on it, so pitch
    // has to be calculated before layout.
    if (tiledWhenSliceMajor(pServer, r, tile, shape.width, shape.height)) {
        r->flags.bytes[0] |= RM_FLAG0_TILED;
        shape.width = roundUp(w0, tile.width);
        shape.height = roundUp(h0, tile.height);
    } else {
        // Cleared explicitly so that a resource calculated again does not keep the answer of an
        // earlier run.
        r->flags.bytes[0] &= static_cast<uint8_t>(~RM_FLAG0_TILED);
    }
    return shape;
}

// The layout words of one mip, computed wide.
struct MipPitch {
    uint64_t rowBytes;
    uint64_t pitch;
    uint64_t sliceSize;
    uint64_t alignedWidth;
    uint64_t alignedHeight;
    // The fields are 64 bits wide so that an overflow can still be seen here, before storePitch
    // narrows them.
    bool fits() const
    {
        return fits32(rowBytes) && fits32(pitch) && fits32(sliceSize) && fits32(alignedWidth) &&
               fits32(alignedHeight);
    }
};

uint64_t rowBytesOf(const RM_RESOURCE_EXC *r, uint64_t width)
{
    uint64_t bytes;
    // The two flags override the element size with 12 and 8 bytes, and the wide flag wins if both
    // are set. Otherwise bits are rounded up to whole bytes: 3 elements of 4 bits take 2 bytes.
    if (rmFlag(r, 1, RM_FLAG1_WIDE))
        bytes = 12 * width;
    else if (rmFlag(r, 3, RM_FLAG3_DEPTH_AS_DS))
        bytes = 8 * width;
    else
        bytes = (width * r->bitsPerElement + 7) / 8;
    // The mode is the log2 of the sample count, so mode 2 makes the row four times as long.
    return bytes << r->msaaMode;
}

MipPitch sliceMajorPitch(DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *r,
                         const SliceMajorShape &shape, uint32_t mip, RM_SUBRESOURCEINFO_EXC &s)
{
    // Shifting the enlarged mip 0 size can reach zero or fall below the real mip size, so the
    // mip's own size is the lower bound. 128 at mip 8 would be 0, and a mip width of 1 makes it 1.
    const uint64_t aw = std::max(shape.width >> mip, uint64_t{s.width});
    const uint64_t ah = std::max(shape.height >> mip, uint64_t{s.height});
    const bool small = aw < shape.tile.width || ah < shape.tile.height;
    setSubresourceFlag(s, RM_SUB_SMALLER_THAN_TILE, small);
    // tileMode has two meanings, told apart by RM_SUB_SMALLER_THAN_TILE. Here it holds the log2 of
    // the shorter side and whether the mip is at least as tall as wide: 16 x 64 gives 4 with the
    // tall bit set. smallTileAddress decodes exactly these bits.
    if (small) {
        s.tileMode = (s.tileMode & ~(RM_TILEMODE_SMALL_LOG2 | RM_TILEMODE_SMALL_TALL)) |
                     (log2Floor(std::min(aw, ah)) & RM_TILEMODE_SMALL_LOG2) |
                     (aw <= ah ? RM_TILEMODE_SMALL_TALL : 0);
    } else {
        // For a mip of at least one tile it is the number of tiles in a row, by which tileAddress
        // multiplies the tile row: 512 elements with tiles 128 wide give 4.
        s.tileMode = static_cast<uint32_t>(aw / shape.tile.width);
    }
    // An odd q gives the extra bit to the width: q = 5 asks for a height of 4 and a width of 8, q
    // = 6 for 8 and 8.
    const bool square = ah >= (uint64_t{1} << (shape.q >> 1)) &&
                        aw >= (uint64_t{1} << ((shape.q + 1) >> 1));
    s.tileArrangement = static_cast<uint8_t>(square ? 4 : s.tileMode & 7);
    // The pitch covers the aligned width while rowBytes covers the mip's own width, so the two
    // differ by the padding.
    const uint64_t pitch = ((aw * r->bitsPerElement + 7) / 8) << r->msaaMode;
    return {rowBytesOf(r, s.width), pitch, roundUp(pitch * ah, surfaceAlignment(pServer)), aw, ah};
}

// Linear rows of 32-byte multiples; NV12 keeps its chroma plane after the luma rows.
MipPitch linearPitch(const RM_RESOURCE_EXC *r, const RM_SUBRESOURCEINFO_EXC &s)
{
    const uint64_t rowBytes = rowBytesOf(r, s.width);
    // Buffers take no row padding; their pitch equals the data, and the layout uses that pitch
    // directly as the allocation size.
    if (isBuffer(r))
        return {rowBytes, rowBytes, s.height * rowBytes, s.width, s.height};
    // Ten 32-bit elements take 40 bytes and get a pitch of 64. The aligned width is then worked
    // back from the pitch, 64 / 4 = 16, which needs elements of at least 8 bits;
    // rmiCalcResourcePitch_exc refuses smaller ones beforehand.
    const uint64_t pitch = roundUp(rowBytes, 32);
    const uint64_t planes = r->format == HW_FORMAT_NV12 ? 2 : 1;
    return {rowBytes, pitch, planes * s.height * pitch, pitch / (r->bitsPerElement / 8), s.height};
}

void storePitch(RM_SUBRESOURCEINFO_EXC &s, const MipPitch &p)
{
    // The caller has checked MipPitch::fits by now; these casts would otherwise drop the high bits
    // without notice.
    s.rowBytes = static_cast<uint32_t>(p.rowBytes);
    s.pitch = static_cast<uint32_t>(p.pitch);
    s.sliceSize = static_cast<uint32_t>(p.sliceSize);
    s.alignedWidth = static_cast<uint32_t>(p.alignedWidth);
    s.alignedHeight = static_cast<uint32_t>(p.alignedHeight);
}

// Every array slice repeats the layout words of array slice 0.
void copyPitchToArraySlices(RM_RESOURCE_EXC *r)
{
    // j % mipLevels finds the same mip in array slice 0: with 3 mips, entry 7 copies entry 1. Only
    // the one size flag is carried over, because the flag-buffer bits and the plane number belong
    // to each subresource and are set by the layout.
    for (uint32_t j = r->mipLevels; j < r->subresourceCount; ++j) {
        const RM_SUBRESOURCEINFO_EXC &from = r->subresources[j % r->mipLevels];
        RM_SUBRESOURCEINFO_EXC &to = r->subresources[j];
        setSubresourceFlag(to, RM_SUB_SMALLER_THAN_TILE, from.flags & RM_SUB_SMALLER_THAN_TILE);
        to.tileMode = from.tileMode;
        to.tileArrangement = from.tileArrangement;
        to.sliceSize = from.sliceSize;
        to.pitch = from.pitch;
        to.rowBytes = from.rowBytes;
        to.alignedWidth = from.alignedWidth;
        to.alignedHeight = from.alignedHeight;
    }
}

// ---------------------------------------------------------------------------------------
// Slice-major layout

struct FlagBits {
    bool use;
    bool compress;
};

// Whether the flag buffer tracks the resource's tiles and may compress them.
FlagBits flagBufferBits(const DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *r)
{
    // The cases are tried in order and the first match decides. What falls through to the end is
    // tracked by the flag buffer but not compressed.
    if (!r->flagBufInfo)
        return {false, false};
    const DUZ2_OPTIONS_EXC &o = pServer->options;
    const bool compressible = rmFormatInfo(r->format).compressible;
    const bool renderTarget = rmFlag(r, 4, RM_FLAG4_RENDER_TARGET);
    const bool dCompression = compressible && o.KQGDW_DCompression;
    // On restricted hardware a mode 3 render target is tracked without compression even when the
    // option is on, so this test precedes the compression test.
    if (renderTarget && pServer->pHWInfo->msaaRestricted) {
        if (r->msaaMode == 3)
            return {true, false};
        if (dCompression)
            return {true, true};
    } else if (renderTarget && dCompression) {
        return {true, true};
    }
    const bool special = !rmFlag(r, 8, RM_FLAG8_NO_SPECIAL_LAYOUT);
    // Depth and stencil each have their own option, and the no-special-layout flag switches off
    // both.
    if (special && ((rmFlag(r, 4, RM_FLAG4_DEPTH_STENCIL) && o.KQGDW_ZCompression) ||
                    (rmFlag(r, 4, RM_FLAG4_STENCIL_FORMAT) && o.KQGDW_SCompression)))
        return {true, true};
    // A texture whose mips are generated automatically counts as compressible even when the
    // texture option is off.
    if (rmFlag(r, 4, RM_FLAG4_TEXTURE) && compressible)
        return {true, o.KQGDW_TexCompression != 0 || rmFlag(r, 0, RM_FLAG0_AUTOGEN_MIPS)};
    return {true, false};
}

// The first region a primary at 8 bits per pixel (or its like) keeps free.
uint64_t reservedRegion(DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *r)
{
    // A result of 0 lets the first slice start at offset 0.
    if (!rmFlag(r, 10, RM_FLAG10_RESERVED_REGION))
        return 0;
    const RM_SUBRESOURCEINFO_EXC &s0 = r->subresources[0];
    // Each row is rounded to 64 bytes first and the whole region to whole tiles after. At 8 bits
    // per element a width of 1000 takes 1024 bytes a row.
    const uint64_t rowBytes = roundUp(uint64_t{r->bitsPerElement / 8} * s0.width, 64);
    return roundUp(rowBytes * s0.height, tileBytes(pServer));
}

// Tiled: each array slice is mip 0 only, whole tiles per slice. Returns the slice
// stride, or kTooLarge.
uint64_t placeTiledArraySlices(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, Tile tile,
                               FlagBits bits, uint64_t start)
{
    const RM_SUBRESOURCEINFO_EXC &s0 = r->subresources[0];
    // NV12 counts twice the height so that the chroma rows are covered too: an aligned height of
    // 256 with tiles 128 high gives 4 tile rows, each as many tiles long as the aligned width
    // holds.
    const uint64_t tiles =
        r->format == HW_FORMAT_NV12
            ? ceilDiv(2 * uint64_t{s0.alignedHeight}, tile.height) * (s0.alignedWidth / tile.width)
            : uint64_t{s0.alignedWidth} * s0.alignedHeight / (uint64_t{tile.width} * tile.height);
    const uint64_t d = tiles * tileBytes(pServer);
    uint64_t c = start;
    for (uint32_t j = 0; j < arraySlices(r); ++j) {
        RM_SUBRESOURCEINFO_EXC &s = subresource(r, j, 0);
        setSubresourceFlag(s, RM_SUB_FLAG_BUFFER_USE, bits.use);
        setSubresourceFlag(s, RM_SUB_COMPRESSIBLE, bits.compress);
        if (!placeSlices(s, c, d))
            return kTooLarge;
        // The next array slice begins after every slice of this one, which is d bytes for each.
        c += s.sliceCount * d;
    }
    return d;
}

// The flag-buffer bits of one untiled subresource of d bytes a slice.
FlagBits untiledFlagBits(DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *r,
                         const RM_SUBRESOURCEINFO_EXC &s, FlagBits bits, uint64_t d)
{
    const uint32_t m = r->msaaMode;
    const uint64_t aw = s.alignedWidth;
    const uint64_t ah = s.alignedHeight;
    // The sides of a reference square of elements that shrinks as samples are added: 16 x 16 for
    // mode 0 and 8 x 8 for mode 2.
    const uint64_t sw = uint64_t{1} << ((9 - m) >> 1);
    const uint64_t sh = uint64_t{1} << ((8 - m) >> 1);
    // Clipped to that square, the surface holds under 2048 bits yet reaches past it on one side.
    // At 32 bits and mode 0, 64 x 2 gives 16 * 2 * 32 = 1024 and is small, while 64 x 4 gives 2048
    // and is not.
    const bool small = (r->bitsPerElement * ((std::min(aw, sw) * std::min(ah, sh)) << m)) <= 2047 &&
                       (aw > sw || ah > sh);
    FlagBits out{true, bits.compress};
    if (small) {
        // Such thin surfaces use the flag buffer only when hwmIsMultiSlice_exc answers 0, and
        // compression goes with it.
        out.use = hwmIsMultiSlice_exc(pServer) == 0;
        out.compress = bits.compress && out.use;
    }
    // With more than one slice or subresource, slices of less than a tile would share a tile with
    // their neighbours, so they are not tracked. A refusal for the whole resource in bits.use is
    // applied here as well.
    if (((s.sliceCount > 1 || r->subresourceCount > 1) && d < tileBytes(pServer)) || !bits.use)
        out.use = false;
    // Depth surfaces need a minimum size for compression: 8 x 8 in mode 0, and 8 wide by 4 high in
    // mode 1.
    if (rmFlag(r, 4, RM_FLAG4_DEPTH_STENCIL) &&
        (aw < (uint64_t{1} << ((7 - m) >> 1)) || ah < (uint64_t{1} << ((6 - m) >> 1))))
        out.compress = false;
    return out;
}

// Untiled: mip by mip, each array slice's subresource in turn. Returns the slice size of
// the last subresource placed, or kTooLarge.
uint64_t placeUntiledSubresources(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, FlagBits bits,
                                  uint64_t start)
{
    uint64_t c = start;
    uint64_t d = 0;
    // Mips are the outer loop, so the last subresource placed is the last mip of the last array
    // slice. That is also the last table entry, which endAfterLastSlice relies on.
    for (uint32_t i = 0; i < r->mipLevels; ++i) {
        for (uint32_t j = 0; j < arraySlices(r); ++j) {
            RM_SUBRESOURCEINFO_EXC &s = subresource(r, j, i);
            const uint64_t elements = (uint64_t{s.alignedHeight} * s.alignedWidth) << r->msaaMode;
            // The product is formed in bits before the division by 8, so elements of less than a
            // byte are counted correctly.
            d = roundUp(elements * r->bitsPerElement / 8, surfaceAlignment(pServer));
            const FlagBits own = untiledFlagBits(pServer, r, s, bits, d);
            setSubresourceFlag(s, RM_SUB_FLAG_BUFFER_USE, own.use);
            setSubresourceFlag(s, RM_SUB_COMPRESSIBLE, own.compress);
            if (!placeSlices(s, c, d))
                return kTooLarge;
            c += s.sliceCount * d;
        }
    }
    return d;
}

// One allocation per subresource (decode targets have one per picture too): every
// subresource is laid out like the first, in its own allocation.
void repeatFirstSubresource(RM_RESOURCE_EXC *r)
{
    if (!rmFlag(r, 5, RM_FLAG5_OWN_ALLOCATIONS))
        return;
    const RM_SUBRESOURCEINFO_EXC &first = r->subresources[0];
    for (uint32_t i = 1; i < r->subresourceCount; ++i) {
        RM_SUBRESOURCEINFO_EXC &s = r->subresources[i];
        // The assignment below overwrites the whole entry, including its slice pointer and count.
        // Both are saved first, or the entry would end up sharing the first subresource's slices.
        RM_SLICEINFO_EXC *const slices = s.slices;
        const uint32_t sliceCount = s.sliceCount;  // the entries it owns
        s = first;
        s.slices = slices;
        // The smaller count is taken so that the loop does not write past the entries this
        // subresource owns. It also keeps first.slices[0] from being read when the first has no
        // slices.
        s.sliceCount = std::min(sliceCount, first.sliceCount);
        setPlane(s, i);
        for (uint32_t k = 0; k < s.sliceCount; ++k)
            s.slices[k] = first.slices[0];
    }
}

// A lone render-target slice whose format packs its elements into three bytes.
void markPackedSlice(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r)
{
    RM_SUBRESOURCEINFO_EXC &s0 = r->subresources[0];
    // All conditions must hold, among them that the resource has no master. The code stored is 1,
    // which packingCode later returns and lowBits turns into three-byte elements; the slice size
    // is not reduced.
    if (r->subresourceCount == 1 && s0.sliceCount == 1 && rmFlag(r, 4, RM_FLAG4_RENDER_TARGET) &&
        !r->master && pServer->options.KQGDW_XRGBPacking &&
        rmFormatInfo(r->format).packingClass == 1)
        s0.slices[0].status = static_cast<uint8_t>((s0.slices[0].status & ~RM_SLICE_PACKING) |
                                                   (1u << RM_SLICE_PACKING_SHIFT));
}

// ---------------------------------------------------------------------------------------
// 3D tiling

// 256-byte blocks of one untiled mip of n slices whose log2 width plus height is w.
uint64_t volumeBlocks(uint32_t n, uint32_t w, uint32_t t, uint32_t tp, int lb)
{
    // Slices are stored in groups of four, so a group holds 2^(w + 2) elements and t + tp is the
    // log2 of the elements in a block. For 2-, 3- and 4-log2-byte elements a group takes at least
    // 2^(lb - 1) blocks. With t + tp = 6, lb = 2 and 8 slices of 32 x 32, w is 10, s is 6 and the
    // result is 2 << 6 = 128 blocks.
    if (n >= 3) {
        const bool middle = lb >= 2 && lb <= 4;
        const uint32_t threshold = t + tp + (middle ? static_cast<uint32_t>(lb) - 1 : 0);
        const uint32_t s = w + 2 > threshold ? w + 2 - t - tp : (middle ? lb - 1 : 0);
        return shiftLeft(ceilDiv(n, 4), s);
    }
    // Two slices are interleaved as a pair and counted together, taking at least one block; a
    // single slice is counted alone.
    if (n == 2)
        return w + 1 > t + tp ? shiftLeft(1, w + 1 - t - tp) : 1;
    return w > t + tp ? shiftLeft(n, w - t - tp) : n;
}

// Every slice of the subresource at c, in one block of d bytes.
void placeVolumeBlock(RM_SUBRESOURCEINFO_EXC &s, uint64_t d, uint64_t c)
{
    s.flags &= static_cast<uint16_t>(~(RM_SUB_FLAG_BUFFER_USE | RM_SUB_COMPRESSIBLE));
    s.blockSize = static_cast<uint32_t>(d);
    // All slices get the same offset because they are interleaved within the block;
    // rmiCalc3DTileAddr_exc works the slice number into the address. The callers check beforehand
    // that c and d fit 32 bits.
    for (uint32_t k = 0; k < s.sliceCount; ++k)
        s.slices[k].offset = static_cast<uint32_t>(c);
}

// Tiled volume: whole tiles for each slice, more than two slices rounded up to four.
// Returns the block size, or kTooLarge.
uint64_t placeTiledVolume(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, Tile tile)
{
    const RM_SUBRESOURCEINFO_EXC &s0 = r->subresources[0];
    // 3 slices take the space of 4 and 5 that of 8, while 1 and 2 are kept, matching the separate
    // cases for slice counts in tiledVolumeAddress.
    const uint64_t depth = s0.sliceCount <= 2 ? s0.sliceCount : roundUp(s0.sliceCount, 4);
    const uint64_t tiles =
        uint64_t{s0.alignedHeight} * s0.alignedWidth / (uint64_t{tile.width} * tile.height);
    const uint64_t d = depth * tileBytes(pServer) * tiles;
    uint64_t c = 0;
    for (uint32_t j = 0; j < arraySlices(r); ++j, c += d) {
        // Checked before each store, since the block size is narrowed to 32 bits as well as the
        // offset.
        if (!fits32(d) || !fits32(c))
            return kTooLarge;
        placeVolumeBlock(r->subresources[j], d, c);
    }
    return d;
}

// Untiled volume: mip by mip, blocks sized by the power-of-two extents. Returns the last
// block size, kTooLarge, or 0 with *pInvalid set for an element size without a block.
uint64_t placeUntiledVolume(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, bool *pInvalid)
{
    const uint32_t la = log2Floor(surfaceAlignment(pServer));
    const uint32_t b = r->bitsPerElement;
    // The log2 of the bytes per element, negative below a byte: 32 bits give 2, 8 bits give 0, 4
    // bits give -1 and 1 bit gives -3.
    const int lb = b <= 1 ? -3 : static_cast<int>(log2Floor(b)) - 3;
    const int spare = static_cast<int>(la) - static_cast<int>(r->msaaMode) - lb;
    // Negative when a single element with all its samples is larger than one block.
    if (spare < 0) {
        *pInvalid = true;
        return 0;
    }
    // The elements of a block are split into two sides, the odd bit going to tp. With 256-byte
    // blocks, 32-bit elements and one sample, spare is 6 and both halves are 3; only their sum is
    // used for the block count.
    const uint32_t t = static_cast<uint32_t>(spare) >> 1;
    const uint32_t tp = static_cast<uint32_t>(spare + 1) >> 1;
    uint32_t lw = log2Ceil(r->subresources[0].width);
    uint32_t lh = log2Ceil(r->subresources[0].height);
    uint64_t c = 0;
    uint64_t d = 0;
    for (uint32_t i = 0; i < r->mipLevels; ++i) {
        // The block count is turned into bytes by the shift. An overflow comes back as kTooLarge
        // and is caught by the fits32 test below.
        d = shiftLeft(volumeBlocks(r->subresources[i].sliceCount, lw + lh, t, tp, lb), la);
        for (uint32_t j = 0; j < arraySlices(r); ++j, c += d) {
            if (!fits32(d) || !fits32(c))
                return kTooLarge;
            placeVolumeBlock(subresource(r, j, i), d, c);
        }
        // Each mip halves both extents; subtracting the comparison stops at 0, where a plain
        // decrement would wrap.
        lw -= lw != 0;
        lh -= lh != 0;
    }
    return d;
}

// ---------------------------------------------------------------------------------------
// Addresses

// The low byte of an address: the element's bytes within its 32-byte group, the
// sample interleaved above them; packed slices compact 4-byte elements to 3 bytes.
uint32_t lowBits(uint32_t h, HW_MSAA_MODE mode, uint32_t sample, bool packed)
{
    // Bits 5 to 7 of h move up by the mode and the sample number fills the gap, so the samples lie
    // in neighbouring 32-byte groups. h = 0x24 with mode 1 and sample 1 gives (2 | 1) << 5 | 4 =
    // 100. Bits pushed past bit 7 are dropped, as the high part of the address already accounts
    // for them.
    const uint32_t l = (((((h >> 5) & 7) << mode) | (sample & 7)) << 5) | (h & 0x1f);
    // Packing works within each 128-byte half, which shrinks to 96 bytes of data: 132 becomes 128
    // + 4 * 3 / 4 = 131.
    return packed ? (l & 0x80) + ((l & 0x7f) * 3 >> 2) : (l & 0xff);
}

uint32_t elementSizeLog2(uint32_t bitsPerElement)
{
    // Sizes under 16 bits count as one byte. 32 bits give 2 and 128 bits give 4.
    return bitsPerElement >= 16 ? log2Floor(bitsPerElement / 8) : 0;
}

uint32_t swapBits3And4(uint32_t v)
{
    // Element 8 becomes 16 and 16 becomes 8; a value with both bits equal is unchanged.
    const uint32_t b3 = (v >> 3) & 1;
    const uint32_t b4 = (v >> 4) & 1;
    return (v & ~0x18u) | (b3 << 4) | (b4 << 3);
}

struct Address {
    // Kept apart because lowBits rebuilds the low byte from the element's position, with samples
    // and packing worked in.
    uint32_t high;  // the address with its low 8 bits clear
    uint32_t low;   // the element's position in the group, before the low-byte step
};

Address smallTileAddress(const RM_SUBRESOURCEINFO_EXC *s, uint32_t x, uint32_t y, uint32_t z,
                         uint32_t scale)
{
    // A mip below tile size is a row of squares with side 2^g along its longer side, each in
    // Morton order. With g = 3 and the tall bit set, x = 1, y = 9 lies in square 1 at Morton
    // position 3, so r = 64 + 3 = 67; at 4 bytes per element the high part is 268 rounded down to
    // 256.
    const uint32_t g = s->tileMode & RM_TILEMODE_SMALL_LOG2;
    const uint32_t v = (s->tileMode & RM_TILEMODE_SMALL_TALL) ? y >> g : x >> g;
    const uint32_t r = (v << (2 * g)) | (z & ((1u << (2 * g)) - 1));
    return {shl32(r, scale) & ~0xffu, r};
}

Address tileAddress(const RM_SUBRESOURCEINFO_EXC *s, Tile tile, uint32_t x, uint32_t y,
                    uint32_t z, uint32_t scale)
{
    const uint32_t row = y >> log2Floor(tile.height);
    const uint32_t index = s->tileMode * row + (x >> log2Floor(tile.width));
    // Each tile covers 16 KiB, so the tile index starts at bit 14 and the position within the tile
    // is cut to the 14 bits below it.
    uint32_t high = (index << 14) | (shl32(z & 0x3fff, scale) & 0x3fff);
    // With 4 tiles a row, the first tile of row 1 has index 4 and goes to place 5, and the second
    // goes to 4. With an odd number of tiles in a row the last one would have no partner, so no
    // swap is done.
    if ((s->tileMode & 1) == 0 && (row & 1))
        high ^= 1u << 14;  // odd tile rows swap their tiles in pairs
    return {high & ~0xffu, z};
}

// 3D addresses: the high part and the byte before the low-byte step.
struct Address3D {
    // Has its low 8 bits clear. The other part is still counted in elements, at most 255, and is
    // scaled to bytes by rmiCalc3DTileAddr_exc.
    uint32_t k;
    uint32_t j;
};

struct Volume3D {
    uint32_t x, y, z;
    uint32_t g;      // log2 bytes per element
    uint32_t m;      // MSAA mode
    // The log2 of the elements in 256 bytes, samples included. Shifting a position right by it
    // gives the number of the 256-byte unit.
    uint32_t shift;  // 8 - g - m
    bool plain;      // not block-compressed
    uint32_t n;      // slices
};

Address3D smallVolumeAddress(const Volume3D &v, uint32_t lw, uint32_t lh)
{
    const uint32_t z0 = v.z & 1;
    const uint32_t d = morton14(v.x, v.y);
    const uint32_t l = lw < lh ? lw : lh;
    const uint32_t u = lw < lh ? v.y >> lw : v.x >> lh;
    // The same row of squares as in smallTileAddress, with the square side taken from the shorter
    // of the two log2 extents.
    const uint32_t mm = shl32(u, 2 * l) | (d & (shl32(1, 2 * l) - 1));
    const uint32_t o = mm & 3;
    const uint32_t nn = mm * 2;
    // Two slices are interleaved every four elements, by inserting the lowest z bit. Plain formats
    // put it above the two x and y bits, block-compressed ones below them. For a plain format mm =
    // 5 and z0 = 1 give 1 + 4 + 8 = 13.
    const uint32_t p = (v.plain ? o | z0 << 2 : o * 2 | z0) | (nn & 0x3ffff8);
    // For groups of four slices the second z bit goes in at bit 6 as well, so bits 5 and up of mm
    // move two places and bits 2 to 4 only one.
    const uint32_t i = ((v.z >> 1) & 1) << 6 | (v.plain ? z0 << 2 | o : z0 | o * 2) |
                       (nn & 0x38) | ((mm << 2) & 0x7fff80);
    if (v.n < 3) {
        // q is the log2 of the bytes in one slice or pair, and z steps over at least one 256-byte
        // unit. 32 x 32 at 4 bytes with two slices gives q = 13, so each pair is 32 units on, the
        // count volumeBlocks returns with 256-byte blocks.
        const uint32_t q = lh + lw + v.m + v.g + (v.n == 2 ? 1 : 0);
        const uint32_t src = v.n == 2 ? p : mm;
        const uint32_t zPart = v.n == 2 ? (v.z >> 1) & 0x7ff : v.z & 0xfff;
        return {((src >> v.shift) + shl32(zPart, std::max(q, 8u) - 8)) << 8, src & 0xff};
    }
    const uint32_t e = lh + lw + v.g + v.m + 2;
    // The minimum of g + 7 for g from 2 to 4 is the same floor of 2^(g - 1) blocks that
    // volumeBlocks applies. The two must be changed together, or groups of four slices would
    // overlap or leave the space reserved for them.
    const uint32_t zShift = (v.g < 2 || v.g > 4) ? std::max(e, 8u) - 8 : std::max(e, v.g + 7) - 8;
    return {(shl32((v.z >> 2) & 0x3ff, zShift) + (i >> v.shift)) << 8, i & 0xff};
}

// Target positions for coordinate bits 1 to 6; positions 0 to 2 are filled by low3. The deep pair
// also skips position 6, which takes the second z bit.
constexpr uint8_t kXBitsInterleaved[6] = {3, 5, 7, 9, 11, 13};
constexpr uint8_t kYBitsInterleaved[6] = {4, 6, 8, 10, 12, 14};
constexpr uint8_t kXBitsDeep[6] = {3, 5, 8, 10, 12, 14};
constexpr uint8_t kYBitsDeep[6] = {4, 7, 9, 11, 13, 15};

Address3D tiledVolumeAddress(const Volume3D &v, Tile tile, uint32_t aw, uint32_t ah)
{
    const uint32_t tx = v.x >> log2Floor(tile.width);
    const uint32_t ty = v.y >> log2Floor(tile.height);
    const uint32_t tw = static_cast<uint32_t>(ceilDiv(aw, tile.width));
    const uint32_t perSlice = tw * static_cast<uint32_t>(ceilDiv(ah, tile.height));
    const uint32_t x0 = v.x & 1, y0 = v.y & 1, z0 = v.z & 1;
    // Plain formats order the lowest bits x, y, z from bit 0 up; block-compressed formats order
    // them z, x, y.
    const uint32_t low3 = v.plain ? (y0 << 1 | x0 | z0 << 2) : (x0 << 1 | z0 | y0 << 2);
    const uint32_t vv = spreadBits1To6(v.x, kXBitsInterleaved) |
                        spreadBits1To6(v.y, kYBitsInterleaved) | low3;
    if (v.n >= 3) {
        const uint32_t deep = ((v.z >> 1) & 1) << 6 | spreadBits1To6(v.x, kXBitsDeep) |
                              spreadBits1To6(v.y, kYBitsDeep) | low3;
        // Four slices share 64 KiB per tile place, so the tile index begins at bit 16 and advances
        // by a full layer of tiles for every four slices.
        const uint32_t k = ((((deep & 0xffff) >> v.shift) << 8) & 0xffff) +
                           ((tx + tw * ty + perSlice * ((v.z >> 2) & 0x3ff)) << 16);
        // These are the low 8 bits of deep again: bits 0 to 4 agree in both patterns, then come x
        // bit 2, z bit 1 and y bit 2.
        const uint32_t j = (vv & 0x1f) | (((v.x >> 2) << 5) & 0x20) | (((v.z >> 1) << 6) & 0x40) |
                           (((v.y >> 2) << 7) & 0x80);
        return {k, j};
    }
    if (v.n == 2) {
        // A pair of slices takes two 16 KiB tiles per tile place, hence the factor 2 on every term
        // of the index. The position inside has 15 bits, of which 7 are left above the low byte:
        // tile 1 of the first row starts at 2 << 14 = 32768.
        const uint32_t k = ((2 * tw * ty + 2 * tx + 2 * perSlice * ((v.z >> 1) & 0x7ff)) << 14) |
                           (((vv >> v.shift) & 0x7f) << 8);
        return {k, vv & 0xff};
    }
    // A single slice uses plain Morton order in 16 KiB tiles, so the low-bit choice made for
    // compressed formats plays no part.
    const uint32_t d = morton14(v.x, v.y);
    return {((tx + tw * ty + perSlice * (v.z & 0xfff)) << 14) | (((d >> v.shift) & 0x3f) << 8),
            d & 0xff};
}

// value x (2^bits - 1) rounded to nearest, for bits of 16 or 24: negative values and -0
// give 0; 1 and above, infinity and NaN the largest value.
uint32_t unormOf(float value, uint32_t bits)
{
    const uint32_t largest = (1u << bits) - 1;
    const uint32_t word = std::bit_cast<uint32_t>(value);
    // Looking at the sign bit rather than comparing with zero is what catches -0.
    if (word >> 31)
        return 0;
    const uint32_t exponent = (word >> 23) & 0xff;
    // A biased exponent of 127 is the value 1.0; infinity has 255 and so is covered as well.
    if (exponent >= 127)
        return largest;
    // value x 2^48, truncated: the mantissa with its hidden bit at bit 47, shifted down.
    const uint32_t down = 126 - exponent;
    // 0.5 has exponent 126 and becomes 2^47 with no shift. Zero and very small values have a large
    // down and are set to 0 directly, which also keeps the shift count below 64.
    const uint64_t d = down >= 48 ? 0 : ((uint64_t{(word & 0x7fffff) | 0x800000} << 24) >> down);
    const uint64_t half = uint64_t{1} << (47 - bits);
    // If the top bits + 1 bits are all ones, adding the half unit would carry into bit 48 and the
    // mask below would cut the result to a small number. The largest 48-bit value is used there
    // and yields the largest result.
    const uint64_t c = (d >> (47 - bits)) == (uint64_t{largest} << 1 | 1) ? (uint64_t{1} << 48) - 1
                                                                         : d + half;
    // Uses value x (2^bits - 1) = value x 2^bits - value, the second term being d >> bits. For 0.5
    // at 16 bits, 2^47 + 2^31 - 2^31 shifted right by 32 gives 32768, which is 32767.5 rounded up.
    return static_cast<uint32_t>(((c - (d >> bits)) >> (48 - bits)) & largest);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Format helpers

uint32_t f_2_u24(float value)
{
    return unormOf(value, 24);
}

uint32_t f_2_u16(float value)
{
    return unormOf(value, 16);
}

float u24_2_f(uint32_t value)
{
    // The division is done in double and rounded once to float. 16777215 gives exactly 1; larger
    // inputs are not clamped.
    return static_cast<float>(value / 16777215.0);
}

float u16_2_f(uint32_t value)
{
    return static_cast<float>(value) / 65535.0f;
}

uint8_t rmFormatHasAlphaChannel_exc(Hw_Surf_Format format)
{
    return rmFormatInfo(format).alpha;
}

uint8_t rmGetChannelMask_exc(Hw_Surf_Format format)
{
    return rmFormatInfo(format).channelMask;
}

uint32_t rmGetMaxMipLevels_exc(_RESOURCE_DIMENSION dimension, uint32_t width, uint32_t height,
                               uint32_t depth)
{
    // Depth counts for volumes only, since an array keeps its slice count at every mip. 1920 x
    // 1080 gives log2Floor(1920) + 1 = 11, and an extent of 0 or 1 gives one level.
    uint32_t extent = std::max(width, height);
    if (dimension == RM_DIMENSION_VOLUME)
        extent = std::max(extent, depth);
    return extent < 2 ? 1 : log2Floor(extent) + 1;
}

uint32_t rmiGeteBpe(uint32_t bitsPerElement)
{
    // The log2 of the bytes per element for the listed sizes. All others, 32 bits included, give
    // 2.
    switch (bitsPerElement) {
    case 8: return 0;
    case 16: return 1;
    case 64: return 3;
    case 128: return 4;
    default: return 2;
    }
}

int rmCheckDirectFlipSupport(DUZ2Server_exc *, const RM_RESOURCE_EXC *pA, const RM_RESOURCE_EXC *pB,
                             uint32_t, uint32_t *pSupported)
{
    // Just these bits of the flags are compared, so resources may differ in the others, and also
    // in width, height and format as long as the element size agrees. The answer goes to
    // pSupported; the return value is the status.
    const uint8_t compared0 = RM_FLAG0_SLICE_MAJOR;
    const uint8_t compared5 = RM_FLAG5_DIRECT_FLIP;
    *pSupported = pA->vidPnSourceId == pB->vidPnSourceId &&
                  (pA->flags.bytes[5] & compared5) == (pB->flags.bytes[5] & compared5) &&
                  (pA->flags.bytes[0] & compared0) == (pB->flags.bytes[0] & compared0) &&
                  pA->bitsPerElement == pB->bitsPerElement;
    return 0;
}

uint32_t rmiIsFormatForVideoUse(DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *pResource)
{
    // Answers 0 only when one of these applications uses one of these formats. Any other
    // combination gives 1, including formats that are not video formats, so callers test the
    // format themselves as well.
    const uint32_t app = DUZ2ApplicationId(pServer);
    const bool videoFormat =
        DUZ2IsOneOf(pResource->format, {68, 69, HW_FORMAT_YUY2, HW_FORMAT_AYUV, HW_FORMAT_NV12});
    return !(DUZ2IsOneOf(app, {11, 14, 15}) && videoFormat);
}

// ---------------------------------------------------------------------------------------
// Pitch and layout

int rmiCalcResourcePitch_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource)
{
    RM_RESOURCE_EXC *r = pResource;
    if (!hasSizes(r))
        return kInvalidArgument;
    const uint32_t b = r->bitsPerElement;
    const uint32_t w0 = r->subresources[0].width;
    const uint32_t h0 = r->subresources[0].height;
    // The first test must come first: it guarantees that w0 * h0 in the second does not wrap in 32
    // bits. 65536 x 65536 fails it, since 0xffffffff / 65536 is 65535.
    if (w0 >= 0xffffffffu / h0 || w0 * h0 >= 0xffffffffu / b)
        return kOutOfMemory;
    const bool sliceMajor = rmFlag(r, 0, RM_FLAG0_SLICE_MAJOR);
    SliceMajorShape shape{};
    if (sliceMajor) {
        const Tile tile = tileOf(pServer, b, r->msaaMode);
        if (!tile.exists())
            return kInvalidArgument;
        shape = sliceMajorShape(pServer, r, tile);
    } else if (!isBuffer(r) && b < 8) {
        return kInvalidArgument;  // the linear roads divide by the bytes per element
    }
    for (uint32_t i = 0; i < r->mipLevels; ++i) {
        RM_SUBRESOURCEINFO_EXC &s = r->subresources[i];
        // Linear subresources clear any tile mode left by an earlier calculation.
        if (!sliceMajor)
            s.tileMode = 0;
        const MipPitch p =
            sliceMajor ? sliceMajorPitch(pServer, r, shape, i, s) : linearPitch(r, s);
        // The mips before this one are already stored, and for a slice-major resource this mip's
        // flags and tile mode have changed too. After a failure the table is therefore partly
        // updated.
        if (!p.fits())
            return kOutOfMemory;
        storePitch(s, p);
    }
    // Runs after the loop because it copies the finished words of array slice 0.
    copyPitchToArraySlices(r);
    return 0;
}

int rmiCalcResourceLayout_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource)
{
    RM_RESOURCE_EXC *r = pResource;
    if (!hasTable(r) || !r->allocations)
        return kInvalidArgument;
    if (isBuffer(r)) {
        RM_SUBRESOURCEINFO_EXC &s0 = r->subresources[0];
        if (s0.sliceCount)
            s0.slices[0].offset = 0;
        // Other buffers occupy one unpadded row, so the pitch is the whole size.
        if (!rmFlag(r, 0, RM_FLAG0_SLICE_MAJOR) || !rmFlag(r, 3, RM_FLAG3_STRUCTURED))
            return storeAllocationSize(r, s0.pitch);
        if (r->stride == 0)
            return kInvalidArgument;
        // The element count is rounded to 32 and the stride to 4 bytes before multiplying, then
        // the total to 256. A width of 1000 with stride 12 gives 83, then 96 elements, 1152 bytes
        // and finally 1280.
        const uint64_t elements = roundUp(r->width / r->stride, 32);
        return storeAllocationSize(r, roundUp(elements * roundUp(r->stride, 4), 256));
    }
    // Tested before the slice-major flag, so a resource that has both takes the 3D road.
    if (rmFlag(r, 2, RM_FLAG2_3D_TILING))
        return rmiCalcResource3DTilingLayout_exc(pServer, r);
    if (rmFlag(r, 0, RM_FLAG0_SLICE_MAJOR))
        return rmiCalcResourceLayout_SliceMajor_exc(pServer, r);
    // Each picture of a decode target is an allocation the size of one.
    if (rmFlag(r, 5, RM_FLAG5_DECODE_TARGET)) {
        placeInOwnPlanes(r);
        return storeAllocationSize(r, r->subresources[0].sliceSize);
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < r->subresourceCount; ++i) {
        RM_SUBRESOURCEINFO_EXC &s = r->subresources[i];
        // The running total is 64 bits wide, and each offset is checked as it is stored, so a
        // total beyond 32 bits is noticed at the first slice it affects.
        if (!placeSlices(s, total, s.sliceSize))
            return kOutOfMemory;
        total += uint64_t{s.sliceCount} * s.sliceSize;
    }
    // NV12 for video keeps every subresource in its own plane of the allocation.
    if (r->format == HW_FORMAT_NV12 && rmiIsFormatForVideoUse(pServer, r))
        placeInOwnPlanes(r);
    // The size is the full total even when the first offsets have just been reset to 0, because it
    // was summed before that.
    return storeAllocationSize(r, total);
}

int rmiCalcResourceLayout_SliceMajor_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource)
{
    RM_RESOURCE_EXC *r = pResource;
    if (!hasSizes(r) || !r->allocations)
        return kInvalidArgument;
    const Tile tile = tileOf(pServer, r->bitsPerElement, r->msaaMode);
    if (!tile.exists())
        return kInvalidArgument;
    // The flag and alignment words read from here on come from the pitch step, so calling this
    // without it would lay out stale sizes.
    const uint64_t start = reservedRegion(pServer, r);
    const FlagBits bits = flagBufferBits(pServer, r);
    const uint64_t d = rmFlag(r, 0, RM_FLAG0_TILED)
                           ? placeTiledArraySlices(pServer, r, tile, bits, start)
                           : placeUntiledSubresources(pServer, r, bits, start);
    if (d == kTooLarge)
        return kOutOfMemory;
    // Has to run before the size is taken: the last entry then carries the first one's offset, and
    // endAfterLastSlice yields the size of a single allocation.
    repeatFirstSubresource(r);
    // NV12 for video: each surface is an allocation of its own, the size that of one.
    const bool videoNv12 = r->format == HW_FORMAT_NV12 && rmiIsFormatForVideoUse(pServer, r);
    const int status = finishTiledSize(pServer, r, videoNv12 ? d : endAfterLastSlice(r, d), false);
    // The packing code is set only once the layout has succeeded.
    if (status == 0)
        markPackedSlice(pServer, r);
    return status;
}

int rmiCalcResource3DTilingLayout_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource)
{
    RM_RESOURCE_EXC *r = pResource;
    if (!hasSizes(r) || !r->allocations)
        return kInvalidArgument;
    uint64_t d;
    if (rmFlag(r, 0, RM_FLAG0_TILED)) {
        const Tile tile = tileOf(pServer, r->bitsPerElement, r->msaaMode);
        if (!tile.exists())
            return kInvalidArgument;
        d = placeTiledVolume(pServer, r, tile);
    } else {
        // A separate flag is needed because 0 is also a valid block size, for a mip without
        // slices.
        bool invalid = false;
        d = placeUntiledVolume(pServer, r, &invalid);
        if (invalid)
            return kInvalidArgument;
    }
    if (d == kTooLarge)
        return kOutOfMemory;
    // The shift binds tighter than the comparison, so it is the extracted field that is compared
    // with 4. That kind gets whole tiles even without a flag buffer.
    const bool shadowKind4 =
        (r->flags.bytes[2] & RM_FLAG2_SHADOW_KIND) >> RM_FLAG2_SHADOW_KIND_SHIFT == 4;
    return finishTiledSize(pServer, r, endAfterLastSlice(r, d), shadowKind4);
}

uint32_t rmiCalcHeightInTiles_exc(DUZ2Server_exc *pServer, uint32_t height, uint32_t bitsPerElement,
                                  HW_MSAA_MODE mode)
{
    const uint32_t tileHeight = hwmCalcTileHeight_exc(pServer, bitsPerElement, mode);
    // 1080 rows with tiles 128 high give 9. A missing tile gives 0, which avoids dividing by zero.
    return tileHeight ? static_cast<uint32_t>(ceilDiv(height, tileHeight)) : 0;
}

// ---------------------------------------------------------------------------------------
// Addresses

uint32_t rmiCalcAddrOffset_exc(DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *pResource,
                               const RM_SUBRESOURCEINFO_EXC *pSubresource,
                               const RM_SLICEINFO_EXC *pSlice, uint32_t bitsPerElement, uint32_t x,
                               uint32_t y, uint32_t sample)
{
    if (rmFlag(pResource, 0, RM_FLAG0_SLICE_MAJOR))
        return rmiCalcTileAddr_exc(pServer, pResource, pSubresource, pSlice, bitsPerElement, x, y,
                                   sample);
    // The samples of an element lie side by side: at 32 bits, mode 1, x = 3 and sample 1 the byte
    // within the row is 32 * (1 + 6) / 8 = 28. The slice offset is not added here or in the tiled
    // functions.
    return y * pSubresource->pitch +
           bitsPerElement * (sample + shl32(x, pResource->msaaMode)) / 8;
}

uint32_t rmiCalcTileAddr_exc(DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *pResource,
                             const RM_SUBRESOURCEINFO_EXC *pSubresource,
                             const RM_SLICEINFO_EXC *pSlice, uint32_t bitsPerElement, uint32_t x,
                             uint32_t y, uint32_t sample)
{
    const HW_MSAA_MODE m = pResource->msaaMode;
    const uint32_t e = elementSizeLog2(bitsPerElement);
    const uint32_t z = morton14(x, y);
    // The same flag that chose the meaning of tileMode in sliceMajorPitch chooses its reader here;
    // mixing them up would take a log2 for a tile count.
    Address a = (pSubresource->flags & RM_SUB_SMALLER_THAN_TILE)
                    ? smallTileAddress(pSubresource, x, y, z, e + m)
                    : tileAddress(pSubresource, tileOf(pServer, bitsPerElement, m), x, y, z, e + m);
    const uint8_t packing = packingCode(pSlice);
    // 32-bit single-sample elements trade bits 3 and 4 of their position; a buffer only
    // when it is packed.
    if (e == 2 && m == 0 && (!isBuffer(pResource) || packing == 1 || packing == 2))
        a.low = swapBits3And4(a.low);
    return a.high + lowBits(shl32(a.low, e), m, sample, packing != 0);
}

uint32_t rmiCalc3DTileAddr_exc(DUZ2Server_exc *pServer, const RM_RESOURCE_FLAGS_EXC *pFlags,
                               uint32_t bitsPerElement, uint32_t x, uint32_t y, uint32_t z,
                               HW_MSAA_MODE mode, uint32_t sample,
                               const RM_SUBRESOURCEINFO_EXC *pSubresource,
                               const RM_SLICEINFO_EXC *pSlice)
{
    const uint32_t g = elementSizeLog2(bitsPerElement);
    // The shift is held at 0 when an element with its samples exceeds 256 bytes, as the
    // subtraction would otherwise wrap.
    const Volume3D v{x, y, z, g, mode, g + mode <= 8 ? 8 - g - mode : 0,
                     (pFlags->bytes[0] & RM_FLAG0_BLOCK_COMPRESSED) == 0, pSubresource->sliceCount};
    const uint32_t aw = pSubresource->alignedWidth;
    const uint32_t ah = pSubresource->alignedHeight;
    uint32_t lw = log2Ceil(aw);
    // Two pixels share an element here, so a width of one is treated as two.
    if (lw == 0 && (pFlags->bytes[0] & RM_FLAG0_TWO_PIXEL_PACKED))
        lw = 1;
    const uint32_t lh = log2Ceil(ah);
    const Tile tile = tileOf(pServer, bitsPerElement, mode);
    // One side below the tile is enough for the small layout, and so is the absence of a tile;
    // testing that first keeps the tile logs from being compared with a zero size.
    const bool small =
        !tile.exists() || lw < log2Floor(tile.width) || lh < log2Floor(tile.height);
    const Address3D a = small ? smallVolumeAddress(v, lw, lh) : tiledVolumeAddress(v, tile, aw, ah);
    // z is already part of the result, which is why the slices of a volume can share one offset.
    return a.k + lowBits(shl32(a.j, g), mode, sample, packingCode(pSlice) != 0);
}
