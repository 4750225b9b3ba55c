// The format table and the small helpers over formats: unsigned-normalised conversions,
// mip counts, element-size codes, the direct-flip test and the video-use test.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/Server_exc.h"
#include "core/rm_resource_exc.h"
#include "platform/OS/Linux/os_file_icd.h"
#include "server_fixture.h"

namespace {

// One expected row: the number that indexes both tables, the entry of BitCountTable and the
// complete entry of g_HwFormatTable.
struct FormatRow {
    Hw_Surf_Format format;
    int32_t bits;
    HW_SURF_FORMAT_INFO info;
};

// Rows of the formats the system names, and a few of each property.
const FormatRow kRows[] = {
    {80, 32, {80, 81, 0, 0xf, 0, 0, 0, 0, 1, 0, 0, 1, 1, 2, 0}},  // A8R8G8B8
    {81, 32, {81, 0, 0, 0x7, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0}},   // X8R8G8B8
    {82, 16, {82, 0, 0, 0x7, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},   // R5G6B5
    {99, 16, {57, 0, 0, 0x0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},   // YUY2
    {68, 16, {57, 0, 0, 0x0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},   // UYVY
    {112, 32, {}},                                                // AYUV
    {120, 8, {35, 0, 0, 0x0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},   // NV12
    {70, 4, {11, 0, 0, 0x0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},    // DXT1
    {73, 8, {3, 0, 0, 0x0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0}},     // DXT3, sRGB
    {55, 32, {56, 0, 2, 0x0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0}},   // 16-bit depth
    {40, 32, {42, 0, 8, 0x0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},   // 32-bit float depth
    {45, 32, {42, 0, 5, 0x0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0}},   // 24-bit depth, stencil
    {61, 8, {61, 0, 0, 0x1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}},    // raw buffer
    {119, 32, {42, 0, 0, 0x0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},  // ZL1
    {89, 8, {61, 0, 1, 0x0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},    // stencil
    {5, 96, {7, 0, 0, 0x7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1}},     // wide, typeless
    {13, 64, {13, 0, 0, 0xf, 0, 0, 0, 0, 0, 1, 0, 1, 1, 2, 0}},   // signed-normalised
    {25, 32, {25, 104, 0, 0xf, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}}, // a twin
    {66, 1, {66, 0, 0, 0x0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},    // one bit
    {124, 0, {}},                                                 // unused
};

// Compares the rows byte by byte, so a difference in a property that has no helper function of its
// own is found as well.
bool sameRow(const HW_SURF_FORMAT_INFO &a, const HW_SURF_FORMAT_INFO &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(FormatTable, RowsOfTheNamedFormats)
{
    // Checked while compiling: both tables have 136 entries, and a row has 24 bytes. A changed row
    // layout stops the build before sameRow could compare the wrong bytes.
    static_assert(sizeof g_HwFormatTable == 136 * 24);
    static_assert(sizeof BitCountTable == 136 * 4);
    for (const FormatRow &row : kRows) {
        SCOPED_TRACE(row.format);
        EXPECT_EQ(BitCountTable[row.format], row.bits);
        EXPECT_TRUE(sameRow(g_HwFormatTable[row.format], row.info));
        EXPECT_EQ(rmFormatHasAlphaChannel_exc(row.format), row.info.alpha);
        EXPECT_EQ(rmGetChannelMask_exc(row.format), row.info.channelMask);
    }
}

TEST(FormatTable, EveryFamilyStartsAtItsOwnBaseAndTwinsAreRows)
{
    for (Hw_Surf_Format f = 0; f < HW_SURF_FORMAT_COUNT; ++f) {
        SCOPED_TRACE(f);
        const HW_SURF_FORMAT_INFO &row = g_HwFormatTable[f];
        // Fatal, because the base format is used as an index on the next line.
        ASSERT_LT(row.baseFormat, HW_SURF_FORMAT_COUNT);
        // A base is its own base, so one lookup is enough to reach it: format 99 leads to 57, and
        // row 57 must name 57 again.
        EXPECT_EQ(g_HwFormatTable[row.baseFormat].baseFormat, row.baseFormat);
        // 0 means that the format has no twin. Any other number must lead to a row in use, one
        // with bits, as 80 leads to 81.
        if (row.twinFormat) {
            EXPECT_GT(BitCountTable[row.twinFormat], 0);
        }
        if (row.blockCompressed) {
            EXPECT_TRUE(BitCountTable[f] == 4 || BitCountTable[f] == 8);
        }
    }
}

TEST(FormatTable, FormatsBeyondTheTableHaveNoProperties)
{
    // The first number past the 136 rows, one further out, and the largest there is; the helpers
    // must answer 0 without reading the table.
    for (Hw_Surf_Format f : {136u, 1000u, 0xffffffffu}) {
        EXPECT_EQ(rmFormatHasAlphaChannel_exc(f), 0);
        EXPECT_EQ(rmGetChannelMask_exc(f), 0);
        EXPECT_EQ(rmFormatBits(f), 0u);
    }
}

TEST(UnsignedNormalised, EdgeValues)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float value;
        uint32_t u24;
        uint32_t u16;
    };
    // Input is clamped to 0 and 1, and a NaN gives the largest value. The half goes up: 0.5 *
    // 16777215 is 8388607.5, which becomes 0x800000. The float just below 1 is still told apart in
    // 24 bits, giving 0xfffffe, but in 16 bits it is 65534.996 and rounds to 0xffff.
    const Case cases[] = {
        {0.0f, 0, 0},           {-0.0f, 0, 0},           {-0.5f, 0, 0},
        {-inf, 0, 0},           {1.0f, 0xffffff, 0xffff}, {2.0f, 0xffffff, 0xffff},
        {inf, 0xffffff, 0xffff}, {nan, 0xffffff, 0xffff}, {0.5f, 0x800000, 0x8000},
        {std::ldexp(1.0f, -49), 0, 0}, {std::numeric_limits<float>::denorm_min(), 0, 0},
        {std::nextafter(1.0f, 0.0f), 0xfffffe, 0xffff},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(f_2_u24(c.value), c.u24);
        EXPECT_EQ(f_2_u16(c.value), c.u16);
    }
}

TEST(UnsignedNormalised, RoundsToNearestAndRoundTrips)
{
    // Every float of a wide sweep of [0, 1): the nearest step, a half step rounding up.
    for (uint32_t bits = 0x30000000; bits < 0x3f800000; bits += 0x1235) {
        // The loop runs over bit patterns, from 2^-31 up to just below 1, so all exponents in
        // between get about the same number of samples.
        const float x = std::bit_cast<float>(bits);
        // The reference product is exact: a float's 24-bit significand times a 24-bit constant
        // fits the 53 bits of a double. A mismatch therefore points to the conversion.
        ASSERT_EQ(f_2_u24(x), static_cast<uint32_t>(std::floor(double{x} * 16777215.0 + 0.5)))
            << x;
        ASSERT_EQ(f_2_u16(x), static_cast<uint32_t>(std::floor(double{x} * 65535.0 + 0.5))) << x;
    }
    for (uint32_t v = 0; v <= 0xffff; ++v)
        ASSERT_EQ(f_2_u16(u16_2_f(v)), v);
    // 0xffffff is no multiple of 97, so this sweep misses the upper end; the check of
    // u24_2_f(0xffffff) below looks at it.
    for (uint32_t v = 0; v <= 0xffffff; v += 97)
        ASSERT_EQ(f_2_u24(u24_2_f(v)), v);
    EXPECT_EQ(u16_2_f(0xffff), 1.0f);
    EXPECT_EQ(u24_2_f(0xffffff), 1.0f);
    EXPECT_EQ(u24_2_f(0x800000), static_cast<float>(8388608.0 / 16777215.0));
}

TEST(MipLevels, FullChainsByLargestExtent)
{
    struct Case {
        _RESOURCE_DIMENSION dimension;
        uint32_t width, height, depth;
        uint32_t mips;
    };
    // The count is the position of the highest set bit of the largest extent: 1023 gives 10 and
    // 1024 gives 11. Depth counts for volumes only, so 4 x 4 x 64 has 7 levels as a volume and 3
    // as a surface or cube. Extents of 0 still give one level.
    const Case cases[] = {
        {RM_DIMENSION_SURFACE, 1, 1, 1, 1},      {RM_DIMENSION_SURFACE, 0, 0, 0, 1},
        {RM_DIMENSION_SURFACE, 2, 3, 1, 2},      {RM_DIMENSION_SURFACE, 1024, 1, 1, 11},
        {RM_DIMENSION_SURFACE, 1023, 1000, 1, 10}, {RM_DIMENSION_SURFACE, 4, 4, 64, 3},
        {RM_DIMENSION_VOLUME, 4, 4, 64, 7},      {RM_DIMENSION_CUBE, 4, 4, 64, 3},
        {RM_DIMENSION_SURFACE, 0xffffffff, 1, 1, 32},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(rmGetMaxMipLevels_exc(c.dimension, c.width, c.height, c.depth), c.mips)
            << c.dimension << ": " << c.width << " x " << c.height << " x " << c.depth;
    }
}

TEST(ElementSizeCode, ByBitsPerElement)
{
    // From 8 to 128 bits the code is the power of two of the bytes, so 64 bits are 8 bytes and
    // code 3. Sizes that have no code of their own get 2, the code of 32 bits.
    const std::vector<std::pair<uint32_t, uint32_t>> codes = {
        {8, 0}, {16, 1}, {32, 2}, {64, 3}, {128, 4}, {0, 2}, {1, 2}, {24, 2}, {96, 2}, {256, 2}};
    for (const auto &[bits, code] : codes)
        EXPECT_EQ(rmiGeteBpe(bits), code) << bits;
}

TEST(DirectFlip, OnlySourceDirectFlipMarkSliceMajorAndElementSizeCount)
{
    coretest::ServerMemory server;
    RM_RESOURCE_EXC a{};
    a.vidPnSourceId = 1;
    a.bitsPerElement = 32;
    a.flags.bytes[0] = RM_FLAG0_SLICE_MAJOR | RM_FLAG0_TILED;
    a.flags.bytes[5] = RM_FLAG5_DIRECT_FLIP | RM_FLAG5_PRIMARY;
    struct Case {
        const char *what;
        // A plain function pointer, which the lambdas below convert to because they capture
        // nothing.
        void (*change)(RM_RESOURCE_EXC &);
        uint32_t supported;
    };
    const Case cases[] = {
        {"same", [](RM_RESOURCE_EXC &) {}, 1},
        {"other flag bits and sizes", [](RM_RESOURCE_EXC &b) {
             b.flags.bytes[0] &= ~RM_FLAG0_TILED;
             b.flags.bytes[5] &= ~RM_FLAG5_PRIMARY;
             b.width = 99;
             b.format = 81;
         }, 1},
        {"source", [](RM_RESOURCE_EXC &b) { b.vidPnSourceId = 2; }, 0},
        {"direct-flip mark", [](RM_RESOURCE_EXC &b) { b.flags.bytes[5] = 0; }, 0},
        {"slice-major", [](RM_RESOURCE_EXC &b) { b.flags.bytes[0] = RM_FLAG0_TILED; }, 0},
        {"element size", [](RM_RESOURCE_EXC &b) { b.bitsPerElement = 16; }, 0},
    };
    for (const Case &c : cases) {
        // Each case starts from an exact copy of a, so its change is the only difference between
        // the two resources.
        RM_RESOURCE_EXC b = a;
        c.change(b);
        // Set to a value that is neither answer, so a call that returns 0 without writing the
        // result is caught.
        uint32_t supported = 7;
        EXPECT_EQ(rmCheckDirectFlipSupport(server.get(), &a, &b, 0, &supported), 0);
        EXPECT_EQ(supported, c.supported) << c.what;
    }
}

TEST(VideoUse, ThreeProfilesUseTheVideoFormatsOtherwise)
{
    coretest::ServerMemory server;
    APM_PATCH_HEADER patch{};
    RM_RESOURCE_EXC r{};
    for (uint32_t app : {0u, 10u, 11u, 14u, 15u, 16u}) {
        patch.appId = app;
        // 0 stands for a server without a profile at all, which must behave like the profiles 10
        // and 16 next to the special ones.
        server->pPatch = app ? &patch : nullptr;
        const bool other = app == 11 || app == 14 || app == 15;
        for (Hw_Surf_Format format : {68u, 69u, 80u, 99u, 112u, 120u}) {
            r.format = format;
            // The three special profiles get 0 for the video formats but keep 1 for format 80; the
            // rest get 1 for all six formats.
            EXPECT_EQ(rmiIsFormatForVideoUse(server.get(), &r), other && format != 80 ? 0u : 1u)
                << app << " " << format;
        }
    }
    // patch was declared after the server and so is destroyed before it; the server must not keep
    // the pointer.
    server->pPatch = nullptr;
}

TEST(HeightInTiles, ByTileHeightOfElementSizeAndMode)
{
    coretest::ServerMemory server;
    // The tile sizes come from the hardware manager, so it has to exist before the first question
    // and is destroyed at the end.
    ASSERT_EQ(hwmCreate_exc(server.get(), nullptr), 0);
    // Rounds up to whole tiles: 480 rows are 7.5 tiles of 64 and give 8. With 8 bits a tile has
    // 128 rows, 3.75 tiles, and gives 4; with four samples it has 32 rows and gives exactly 15.
    EXPECT_EQ(rmiCalcHeightInTiles_exc(server.get(), 480, 32, 0), 8u);
    EXPECT_EQ(rmiCalcHeightInTiles_exc(server.get(), 480, 8, 0), 4u);
    EXPECT_EQ(rmiCalcHeightInTiles_exc(server.get(), 480, 32, 2), 15u);
    EXPECT_EQ(rmiCalcHeightInTiles_exc(server.get(), 0, 32, 0), 0u);
    EXPECT_EQ(rmiCalcHeightInTiles_exc(server.get(), 480, 128, 3), 0u) << "no such tile";
    hwmDestroy_exc(server.get());
}

}  // namespace
