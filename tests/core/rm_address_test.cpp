// Element addresses inside tiled, slice-major, linear and 3D-tiled subresources, against a
// reference written from the description of the arrangement, and the two properties every
// layout must have: each element lies inside its subresource, and no two overlap.
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <string>
#include <vector>

#include "rm_address_reference.h"
#include "rm_layout_fixture.h"

namespace {

using coretest::LayoutRequest;
using coretest::LayoutResource;
using coretest::bit;
using coretest::referenceTileAddress;

// The number in each pair matches the number in its constant's name, so an entry keeps a flag
// together with the index it belongs to. Requests below combine several pairs; one without
// kSliceMajor, as in LinearRowsAndSamples, gets rows addressed by pitch.
constexpr std::pair<unsigned, uint8_t> kSliceMajor{0, RM_FLAG0_SLICE_MAJOR};
constexpr std::pair<unsigned, uint8_t> kRenderTarget{4, RM_FLAG4_RENDER_TARGET};
constexpr std::pair<unsigned, uint8_t> k3DTiling{2, RM_FLAG2_3D_TILING};

// ---------------------------------------------------------------------------------------
// Surfaces laid out by the pitch and layout steps.

struct Surface2D {
    const char *name;
    LayoutRequest request;
    // Written over the slice status after the layout step. Zero means elements keep their full
    // size; any other value makes the test expect three bytes per element.
    uint8_t packing;  // slice status bits 2-3
};

// The rows vary element size, sample count, mip count and packing, because the reference branches
// on those. 384 elements of 16 bits make 384 / 128 = 3 tiles a row and 192 of 32 bits make 192 /
// 64 = 3, which covers odd counts, where no tiles swap. The small sizes and the tails of the mip
// chains reach the branch for subresources below one tile.
const Surface2D kSurfaces2D[] = {
    {"Bits8Tiled", {.format = 61, .width = 256, .height = 256, .flags = {kSliceMajor}}, 0},
    {"Bits16TiledOddTilesPerRow", {.format = 99, .width = 384, .height = 128,
                                   .flags = {kSliceMajor}}, 0},
    {"Bits32FullMipChain", {.width = 256, .height = 256, .mips = 9, .flags = {kSliceMajor}}, 0},
    {"Bits32WideMipChain", {.width = 128, .height = 16, .mips = 8, .flags = {kSliceMajor}}, 0},
    {"Bits32TiledOddTilesPerRow", {.width = 192, .height = 192, .flags = {kSliceMajor}}, 0},
    {"Bits64Tiled", {.format = 12, .width = 128, .height = 64, .flags = {kSliceMajor}}, 0},
    {"Bits128Tiled", {.format = 3, .width = 64, .height = 64, .flags = {kSliceMajor}}, 0},
    {"Bits128Small", {.format = 3, .width = 16, .height = 8, .flags = {kSliceMajor}}, 0},
    {"TwoSamples", {.width = 128, .height = 128, .msaaMode = 1,
                    .flags = {kSliceMajor, kRenderTarget}}, 0},
    {"FourSamplesWithMips", {.width = 128, .height = 64, .mips = 8, .msaaMode = 2,
                             .flags = {kSliceMajor, kRenderTarget}}, 0},
    {"EightSamples", {.width = 64, .height = 32, .msaaMode = 3,
                      .flags = {kSliceMajor, kRenderTarget}}, 0},
    {"PackedXrgb", {.format = 81, .width = 128, .height = 128,
                    .flags = {kSliceMajor, kRenderTarget}}, 1},
    {"PackedSmall", {.format = 81, .width = 32, .height = 8, .flags = {kSliceMajor}}, 2},
    {"Buffer32", {.format = 42, .dimension = RM_DIMENSION_BUFFER, .width = 256,
                  .flags = {kSliceMajor}}, 0},
    {"PackedBuffer32", {.format = 42, .dimension = RM_DIMENSION_BUFFER, .width = 256,
                        .flags = {kSliceMajor}}, 1},
};

// The bytes one element's slice takes: whole tiles, or its aligned elements rounded up
// to the 256-byte surface alignment.
uint32_t sliceExtent(const RM_RESOURCE_EXC *r, const RM_SUBRESOURCEINFO_EXC &s)
{
    // The multiplication binds before the shift, so the aligned element count is scaled by 1, 2, 4
    // or 8 samples. Starting from uint64_t keeps the product in bits from overflowing 32 bits
    // before the division by 8.
    const uint64_t bytes = (uint64_t{s.alignedWidth} * s.alignedHeight << r->msaaMode) *
                           r->bitsPerElement / 8;
    // Rounds up to a multiple of 256: 64 bytes give 256, while 256 stays 256 because only 255 is
    // added.
    return static_cast<uint32_t>((bytes + 255) / 256 * 256);
}

// Offsets of every element and sample are inside the extent and their bytes do not overlap.
void expectInsideAndDisjoint(std::vector<uint32_t> offsets, uint32_t elementBytes,
                             uint32_t extent)
{
    // Once sorted, comparing neighbours is enough to find any overlap among the offsets. The
    // vector is taken by value, so the caller's order is untouched.
    std::sort(offsets.begin(), offsets.end());
    // Must come before back(), which is undefined on an empty vector.
    ASSERT_FALSE(offsets.empty());
    // The largest offset is last, so it alone decides whether everything fits.
    EXPECT_LE(offsets.back() + elementBytes, extent);
    for (size_t i = 1; i < offsets.size(); ++i) {
        // The unsigned difference cannot wrap because the offsets ascend. Two elements at the same
        // address give 0 and fail as well.
        ASSERT_GE(offsets[i] - offsets[i - 1], elementBytes)
            << "elements at " << offsets[i - 1] << " and " << offsets[i] << " overlap";
    }
}

// Joins the fixture that supplies server_ and layOut with the table parameter, so one test body
// runs once for each surface.
class Address2DTest : public coretest::LayoutTest,
                      public ::testing::WithParamInterface<Surface2D> {};

// Lays the surface out once, then walks its subresources, mips included. Every sample of every
// element is first compared with the reference and then collected, so the closing check does not
// depend on the reference being right: a mistake shared by both sides would still show as an
// overlap or an address outside the slice.
TEST_P(Address2DTest, AgreesWithTheReferenceInsideItsSubresourceWithoutOverlap)
{
    LayoutResource r(GetParam().request);
    // A fatal failure inside layOut only returns from layOut; this wrapper stops the test too,
    // before it reads a layout that was not completed.
    ASSERT_NO_FATAL_FAILURE(layOut(r));
    const uint32_t b = r->bitsPerElement;
    const uint32_t samples = 1u << r->msaaMode;
    const bool packed = GetParam().packing != 0;
    for (uint32_t i = 0; i < r->subresourceCount; ++i) {
        SCOPED_TRACE("subresource " + std::to_string(i));
        const RM_SUBRESOURCEINFO_EXC &s = r.sub(i);
        RM_SLICEINFO_EXC &slice = s.slices[0];
        // Replaces the whole status after layout, so the packing under test comes from the table
        // and not from what the layout chose. Packing 1 becomes 4 and packing 2 becomes 8; the
        // other status bits are cleared. It has to precede both address calculations, which
        // receive this same slice.
        slice.status = static_cast<uint8_t>(GetParam().packing << 2);
        std::vector<uint32_t> offsets;
        // Walks the real width and height, while the extent below uses the aligned ones, so
        // padding counts as room but is not addressed.
        for (uint32_t y = 0; y < s.height; ++y) {
            for (uint32_t x = 0; x < s.width; ++x) {
                for (uint32_t k = 0; k < samples; ++k) {
                    const uint32_t offset =
                        rmiCalcAddrOffset_exc(server_.get(), r.get(), &s, &slice, b, x, y, k);
                    ASSERT_EQ(offset, referenceTileAddress(*r.get(), s, slice, b, x, y, k))
                        << "element " << x << ", " << y << " sample " << k;
                    offsets.push_back(offset);
                }
            }
        }
        // A packed element occupies three bytes, so neighbours may lie 3 apart, as at offsets 0
        // and 3; demanding b / 8 = 4 would reject a correct packed layout.
        expectInsideAndDisjoint(offsets, packed ? 3 : b / 8, sliceExtent(r.get(), s));
    }
}

// The table names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Surfaces, Address2DTest, ::testing::ValuesIn(kSurfaces2D),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// The features of the 2D arrangement at addresses worked out by hand.

using AddressTest = coretest::LayoutTest;

// Addresses an element in the first slice of a subresource, using whatever status that slice holds
// at the time. A test can therefore change the status between two calls and see the effect.
uint32_t addressOf(DUZ2Server_exc *server, LayoutResource &r, uint32_t x, uint32_t y,
                   uint32_t sample = 0, uint32_t subresource = 0)
{
    RM_SUBRESOURCEINFO_EXC &s = r.sub(subresource);
    return rmiCalcAddrOffset_exc(server, r.get(), &s, &s.slices[0], r->bitsPerElement, x, y,
                                 sample);
}

TEST_F(AddressTest, OddTileRowsSwapTheirTilesInPairsWhenARowHasAnEvenCount)
{
    LayoutResource even({.width = 256, .height = 128, .flags = {kSliceMajor}});
    ASSERT_NO_FATAL_FAILURE(layOut(even));
    // For whole tiles this is the number of tiles in a row, 256 / 64 = 4, and the addresses below
    // depend on it. Row 1 starts at tile 4, so x = 0 goes to 4 ^ 1 = 5, x = 64 to 5 ^ 1 = 4 and x
    // = 192 to 7 ^ 1 = 6; row 0 keeps its order.
    ASSERT_EQ(even.sub(0).tileMode, 4u);
    EXPECT_EQ(addressOf(server_.get(), even, 64, 0), 1 * 16384u);
    EXPECT_EQ(addressOf(server_.get(), even, 0, 64), 5 * 16384u);
    EXPECT_EQ(addressOf(server_.get(), even, 64, 64), 4 * 16384u);
    EXPECT_EQ(addressOf(server_.get(), even, 192, 64), 6 * 16384u);

    // Three tiles a row: row 1 starts at tile 3, and swapping would send it to 3 ^ 1 = 2, which
    // belongs to row 0. The tiles therefore stay in order.
    LayoutResource odd({.width = 192, .height = 128, .flags = {kSliceMajor}});
    ASSERT_NO_FATAL_FAILURE(layOut(odd));
    ASSERT_EQ(odd.sub(0).tileMode, 3u);
    EXPECT_EQ(addressOf(server_.get(), odd, 0, 64), 3 * 16384u);
    EXPECT_EQ(addressOf(server_.get(), odd, 64, 64), 4 * 16384u);
}

TEST_F(AddressTest, ThirtyTwoBitSingleSampleSurfacesTradeBitsThreeAndFour)
{
    // (0, 2) interleaves to position 8, (4, 0) to 16: four bytes each.
    LayoutResource surface({.width = 256, .height = 256, .flags = {kSliceMajor}});
    // The height of 64 gives the buffer a second dimension, so (0, 2) is a real element and the
    // same two coordinates can be tried on all four layouts.
    LayoutResource buffer({.format = 42, .dimension = RM_DIMENSION_BUFFER, .width = 256,
                           .height = 64, .flags = {kSliceMajor}});
    LayoutResource wide({.format = 12, .width = 128, .height = 64, .flags = {kSliceMajor}});
    LayoutResource sampled({.width = 128, .height = 128, .msaaMode = 1,
                            .flags = {kSliceMajor, kRenderTarget}});
    for (LayoutResource *r : {&surface, &buffer, &wide, &sampled})
        ASSERT_NO_FATAL_FAILURE(layOut(*r));
    // Position 8 trades to 16, times 4 bytes is 64; position 16 trades to 8, giving 32.
    EXPECT_EQ(addressOf(server_.get(), surface, 0, 2), 64u);
    EXPECT_EQ(addressOf(server_.get(), surface, 4, 0), 32u);
    EXPECT_EQ(addressOf(server_.get(), buffer, 0, 2), 32u) << "an unpacked buffer keeps them";
    EXPECT_EQ(addressOf(server_.get(), buffer, 4, 0), 64u);
    EXPECT_EQ(addressOf(server_.get(), wide, 0, 2), 64u) << "64-bit elements keep them";
    EXPECT_EQ(addressOf(server_.get(), wide, 4, 0), 128u);
    // Position 16 is byte 64, the third 32-byte group. With two samples, group 2 moves to 2 * 2 *
    // 32 = 128; a trade would have made it group 1, at 64.
    EXPECT_EQ(addressOf(server_.get(), sampled, 4, 0), 128u) << "two samples keep them";

    // Sets packing 1 on the buffer already laid out, which turns the trade on. The addresses
    // become 64 * 3 / 4 = 48 and 32 * 3 / 4 = 24, so trading comes before compaction.
    buffer.sub(0).slices[0].status = 1u << 2;
    EXPECT_EQ(addressOf(server_.get(), buffer, 0, 2), 48u) << "a packed buffer trades them";
    EXPECT_EQ(addressOf(server_.get(), buffer, 4, 0), 24u);
}

// Four samples make a run of 4 * 32 = 128 bytes for each group of eight 32-bit elements. Element
// (0, 2) is at position 8, byte 32, hence group 1, and its sample k lies at 128 + 32 * k.
TEST_F(AddressTest, SamplesInterleaveAfterEachThirtyTwoByteGroup)
{
    LayoutResource r({.width = 128, .height = 128, .msaaMode = 2,
                      .flags = {kSliceMajor, kRenderTarget}});
    ASSERT_NO_FATAL_FAILURE(layOut(r));
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(addressOf(server_.get(), r, 0, 0, k), 32 * k);
        EXPECT_EQ(addressOf(server_.get(), r, 1, 0, k), 4 + 32 * k);
        EXPECT_EQ(addressOf(server_.get(), r, 0, 2, k), 128 + 32 * k) << "the next group";
    }
}

TEST_F(AddressTest, PackedSlicesCompactFourBytesToThree)
{
    LayoutResource r({.format = 81, .width = 128, .height = 128,
                      .flags = {kSliceMajor, kRenderTarget}});
    // Has to be set before layOut, since the layout picks the packing; the status assertion below
    // confirms that it did, as the expected addresses hold only for a packed slice.
    server_->options.KQGDW_XRGBPacking = 1;
    ASSERT_NO_FATAL_FAILURE(layOut(r));
    ASSERT_EQ(r.sub(0).slices[0].status, 1u << 2);
    // Element (1, 0) is at byte 4, so 4 * 3 / 4 = 3, and (2, 0) is at byte 16, so 12. Element (0,
    // 4) is at byte 128, where the second half begins: its start is kept and only the remainder
    // shrinks, so (1, 4) at byte 132 gives 128 + 3.
    EXPECT_EQ(addressOf(server_.get(), r, 1, 0), 3u);
    EXPECT_EQ(addressOf(server_.get(), r, 2, 0), 12u);
    EXPECT_EQ(addressOf(server_.get(), r, 0, 4), 128u) << "each 128-byte half starts afresh";
    EXPECT_EQ(addressOf(server_.get(), r, 1, 4), 131u);
}

TEST_F(AddressTest, SubresourcesSmallerThanATileInterleaveThenStackTheLongerSide)
{
    // 64-bit elements: their positions are not traded.
    LayoutResource tall({.format = 12, .width = 8, .height = 32, .flags = {kSliceMajor}});
    LayoutResource wide({.format = 12, .width = 32, .height = 4, .flags = {kSliceMajor}});
    ASSERT_NO_FATAL_FAILURE(layOut(tall));
    ASSERT_NO_FATAL_FAILURE(layOut(wide));
    // 8 x 8 squares of 512 bytes, one above the other.
    EXPECT_EQ(addressOf(server_.get(), tall, 1, 0), 8u);
    // In the tall case y = 31 lies in square 31 >> 3 = 3, and (7, 31) is the last element of it:
    // (3 * 64 + 63) * 8 = 2040.
    EXPECT_EQ(addressOf(server_.get(), tall, 0, 1), 16u);
    EXPECT_EQ(addressOf(server_.get(), tall, 0, 8), 512u);
    EXPECT_EQ(addressOf(server_.get(), tall, 7, 31), 2040u);
    // 4 x 4 squares of 128 bytes, side by side.
    EXPECT_EQ(addressOf(server_.get(), wide, 4, 0), 128u);
    // Bits 0 and 1 of y land on position bits 1 and 3, so y = 3 is position 10, or byte 80. The
    // last element is in square 31 >> 2 = 7: (7 * 16 + 15) * 8 = 1016.
    EXPECT_EQ(addressOf(server_.get(), wide, 0, 3), 80u);
    EXPECT_EQ(addressOf(server_.get(), wide, 31, 3), 1016u);
}

TEST_F(AddressTest, LinearRowsAndSamples)
{
    LayoutResource r({.width = 100, .height = 10});
    ASSERT_NO_FATAL_FAILURE(layOut(r));
    // A row holds 100 * 4 = 400 bytes of elements but is 416 long, so a row step that used the
    // width would miss row 2.
    ASSERT_EQ(r.sub(0).pitch, 416u);
    EXPECT_EQ(addressOf(server_.get(), r, 3, 2), 2 * 416u + 12);
    // Changed after the layout, so the pitch stays 416 and only the address calculation sees two
    // samples. Samples of one element lie side by side: sample 1 of x = 3 is entry 3 * 2 + 1 = 7
    // of its row.
    r->msaaMode = 1;
    EXPECT_EQ(addressOf(server_.get(), r, 3, 2, 1), 2 * 416u + 4 * 7);
}

// ---------------------------------------------------------------------------------------
// 3D tiling

struct Volume {
    const char *name;
    LayoutRequest request;
};

// The depths pick different tile shapes: 12 slices of 32 bits form three groups of four, while 2
// and 1 use thinner tiles. Depths of 3 and 5 leave a group partly filled, and the mip chains go
// down to subresources smaller than a tile.
const Volume kVolumes[] = {
    {"Bits32TiledDeep", {.dimension = RM_DIMENSION_VOLUME, .width = 128, .height = 128,
                         .depth = 12, .flags = {kSliceMajor, k3DTiling}}},
    {"Bits32TiledTwoSlices", {.dimension = RM_DIMENSION_VOLUME, .width = 128, .height = 64,
                              .depth = 2, .flags = {kSliceMajor, k3DTiling}}},
    {"Bits32TiledOneSlice", {.dimension = RM_DIMENSION_VOLUME, .width = 128, .height = 64,
                             .depth = 1, .flags = {kSliceMajor, k3DTiling}}},
    {"Bits32Mips", {.dimension = RM_DIMENSION_VOLUME, .width = 32, .height = 16, .depth = 8,
                    .mips = 6, .flags = {kSliceMajor, k3DTiling}}},
    {"Bits8Mips", {.format = 61, .dimension = RM_DIMENSION_VOLUME, .width = 64, .height = 64,
                   .depth = 4, .mips = 7, .flags = {kSliceMajor, k3DTiling}}},
    {"Bits16Mips", {.format = 49, .dimension = RM_DIMENSION_VOLUME, .width = 32, .height = 64,
                    .depth = 5, .mips = 7, .flags = {kSliceMajor, k3DTiling}}},
    {"Bits64Mips", {.format = 12, .dimension = RM_DIMENSION_VOLUME, .width = 16, .height = 16,
                    .depth = 3, .mips = 5, .flags = {kSliceMajor, k3DTiling}}},
    {"Bits128Mips", {.format = 3, .dimension = RM_DIMENSION_VOLUME, .width = 16, .height = 8,
                     .depth = 8, .mips = 5, .flags = {kSliceMajor, k3DTiling}}},
    {"Bits64Tiled", {.format = 12, .dimension = RM_DIMENSION_VOLUME, .width = 64, .height = 64,
                     .depth = 6, .flags = {kSliceMajor, k3DTiling}}},
    {"BlockCompressedMips",
     {.format = 70, .dimension = RM_DIMENSION_VOLUME, .width = 16, .height = 16, .depth = 8,
      .mips = 5, .bits = 64, .flags = {kSliceMajor, k3DTiling, {0, RM_FLAG0_BLOCK_COMPRESSED}}}},
};

// Passes the first slice whatever z is; z goes in as a coordinate, so the result is an offset
// within the whole block of slices.
uint32_t volumeAddress(DUZ2Server_exc *server, LayoutResource &r, uint32_t subresource,
                       uint32_t x, uint32_t y, uint32_t z)
{
    RM_SUBRESOURCEINFO_EXC &s = r.sub(subresource);
    return rmiCalc3DTileAddr_exc(server, &r->flags, r->bitsPerElement, x, y, z, r->msaaMode, 0,
                                 &s, &s.slices[0]);
}

class Address3DTest : public coretest::LayoutTest,
                      public ::testing::WithParamInterface<Volume> {};

// No reference is compared here, only the two properties. Offsets of all slices go into one
// vector, so an element overlapping one in another slice is caught too, and the limit is the size
// of the block instead of one slice.
TEST_P(Address3DTest, InsideItsBlockWithoutOverlap)
{
    LayoutResource r(GetParam().request);
    ASSERT_NO_FATAL_FAILURE(layOut(r));
    for (uint32_t i = 0; i < r->subresourceCount; ++i) {
        SCOPED_TRACE("subresource " + std::to_string(i));
        const RM_SUBRESOURCEINFO_EXC &s = r.sub(i);
        std::vector<uint32_t> offsets;
        for (uint32_t z = 0; z < s.sliceCount; ++z)
            for (uint32_t y = 0; y < s.height; ++y)
                for (uint32_t x = 0; x < s.width; ++x)
                    offsets.push_back(volumeAddress(server_.get(), r, i, x, y, z));
        expectInsideAndDisjoint(offsets, r->bitsPerElement / 8, s.blockSize);
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, Address3DTest, ::testing::ValuesIn(kVolumes),
                         [](const auto &info) { return std::string(info.param.name); });

// Where each coordinate bit of a 32-bit element lands, tile by tile.
struct BitPlace {
    char coordinate;
    uint32_t bit;
    // Bit of the byte address. The tables start at 2 because a 32-bit element covers address bits
    // 0 and 1.
    uint32_t position;
};

// Builds the offset inside a tile from a table of bit places. Coordinate bits absent from the
// table drop out, which leaves them to the caller's tile number. With the four-slice table, (5, 3,
// 2) gives 4 + 128 from x, 8 + 64 from y and 256 from z: 460.
uint32_t placeBits(const std::vector<BitPlace> &places, uint32_t x, uint32_t y, uint32_t z)
{
    uint32_t address = 0;
    for (const BitPlace &p : places) {
        const uint32_t v = p.coordinate == 'x' ? x : p.coordinate == 'y' ? y : z;
        // A table must use each position once; with a repeated one, OR would merge two coordinate
        // bits.
        address |= bit(v, p.bit) << p.position;
    }
    return address;
}

TEST_F(AddressTest, ThreeDTilesOfFourSlicesPlaceEachCoordinateBit)
{
    // 128 x 128 x 8: two tiles a row, four a slice; groups of four slices 64 KB a tile.
    LayoutResource r({.dimension = RM_DIMENSION_VOLUME, .width = 128, .height = 128,
                      .depth = 8, .flags = {kSliceMajor, k3DTiling}});
    ASSERT_NO_FATAL_FAILURE(layOut(r));
    const std::vector<BitPlace> places = {
        {'x', 0, 2}, {'y', 0, 3}, {'z', 0, 4}, {'x', 1, 5},  {'y', 1, 6},  {'x', 2, 7},
        {'z', 1, 8}, {'y', 2, 9}, {'x', 3, 10}, {'y', 3, 11}, {'x', 4, 12}, {'y', 4, 13},
        {'x', 5, 14}, {'y', 5, 15}};
    // Steps of 3 and 5 share no factor with the powers of two, so the samples still set and clear
    // every coordinate bit with far fewer calls than the full volume.
    for (uint32_t z = 0; z < 8; ++z)
        for (uint32_t y = 0; y < 128; y += 3)
            for (uint32_t x = 0; x < 128; x += 5) {
                // Tiles count along x, then y, then by groups of four slices. Unlike the 2D
                // arrangement, odd rows do not swap here although a row has two tiles: (0, 64, 0)
                // is in tile 2.
                const uint32_t tile = (x >> 6) + 2 * (y >> 6) + 4 * (z >> 2);
                ASSERT_EQ(volumeAddress(server_.get(), r, 0, x, y, z),
                          (tile << 16) + placeBits(places, x, y, z))
                    << x << ", " << y << ", " << z;
            }
}

TEST_F(AddressTest, ThreeDTilesOfTwoSlicesAndOfOne)
{
    LayoutResource two({.dimension = RM_DIMENSION_VOLUME, .width = 128, .height = 128,
                        .depth = 2, .flags = {kSliceMajor, k3DTiling}});
    LayoutResource one({.dimension = RM_DIMENSION_VOLUME, .width = 128, .height = 128,
                        .depth = 1, .flags = {kSliceMajor, k3DTiling}});
    ASSERT_NO_FATAL_FAILURE(layOut(two));
    ASSERT_NO_FATAL_FAILURE(layOut(one));
    // With two slices, z fills one address bit and y bit 2 and the bits after it sit one lower
    // than in the four-slice tile. That halves the tile to 32 KB, hence 2 * tile in units of 16
    // KB. With one slice z has no place at all and a tile is 16 KB.
    const std::vector<BitPlace> twoPlaces = {
        {'x', 0, 2}, {'y', 0, 3}, {'z', 0, 4}, {'x', 1, 5},  {'y', 1, 6},  {'x', 2, 7},
        {'y', 2, 8}, {'x', 3, 9}, {'y', 3, 10}, {'x', 4, 11}, {'y', 4, 12}, {'x', 5, 13},
        {'y', 5, 14}};
    const std::vector<BitPlace> onePlaces = {
        {'x', 0, 2}, {'y', 0, 3}, {'x', 1, 4},  {'y', 1, 5},  {'x', 2, 6},  {'y', 2, 7},
        {'x', 3, 8}, {'y', 3, 9}, {'x', 4, 10}, {'y', 4, 11}, {'x', 5, 12}, {'y', 5, 13}};
    for (uint32_t y = 0; y < 128; y += 3)
        for (uint32_t x = 0; x < 128; x += 5) {
            const uint32_t tile = (x >> 6) + 2 * (y >> 6);
            for (uint32_t z = 0; z < 2; ++z)
                ASSERT_EQ(volumeAddress(server_.get(), two, 0, x, y, z),
                          (2 * tile << 14) + placeBits(twoPlaces, x, y, z))
                    << x << ", " << y << ", " << z;
            ASSERT_EQ(volumeAddress(server_.get(), one, 0, x, y, 0),
                      (tile << 14) + placeBits(onePlaces, x, y, 0))
                << x << ", " << y;
        }
}

TEST_F(AddressTest, ThreeDSubresourceSmallerThanATile)
{
    // 16 x 16 x 8: the interleaved square with both slice bits among its low bits, four
    // slices a 4 KB group.
    LayoutResource r({.dimension = RM_DIMENSION_VOLUME, .width = 16, .height = 16, .depth = 8,
                      .flags = {kSliceMajor, k3DTiling}});
    ASSERT_NO_FATAL_FAILURE(layOut(r));
    // No tile number is added, since the table covers the whole subresource. z bit 2 sits above
    // the square, so slice 4 starts at 4096, and the last element, (15, 15, 7), sets bits 2 to 12:
    // 8188, the final four bytes of 8 KB.
    const std::vector<BitPlace> places = {
        {'x', 0, 2}, {'y', 0, 3}, {'z', 0, 4}, {'x', 1, 5},  {'y', 1, 6},  {'x', 2, 7},
        {'z', 1, 8}, {'y', 2, 9}, {'x', 3, 10}, {'y', 3, 11}, {'z', 2, 12}};
    for (uint32_t z = 0; z < 8; ++z)
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x)
                ASSERT_EQ(volumeAddress(server_.get(), r, 0, x, y, z), placeBits(places, x, y, z))
                    << x << ", " << y << ", " << z;
}

}  // namespace
