// Tiled addressing against the layout's own description, and the surface dumps: raw
// bytes, bitmap header and row order, NV12 converted by BT.601 limited range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "decode/tiled_conversion.h"
#include "decode/tiled_surface.h"
#include "decode_fixture.h"
#include "support/mount_namespace.h"

namespace decodetest {
namespace {

TEST(TiledAddressTest, MsbPositions)
{
    const struct {
        uint32_t v, msb;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {0x80000000u, 31}};
    for (const auto &c : cases)
        EXPECT_EQ(GetMSBPosition(c.v), c.msb) << c.v;
}

TEST(TiledAddressTest, OffsetsOfTheLayoutsTable)
{
    const struct {
        const char *name;
        uint32_t x, y, width, height, bppLog2, offset;
    } cases[] = {
        {"8-bit 1920x1088, next tile row (15 tiles: no pair swap)", 0, 128, 1920, 1088, 0, 15 * 16384},
        {"8-bit 1920x1088, next tile", 128, 0, 1920, 1088, 0, 16384},
        {"8-bit 1280x720, tile row 1 swapped in pairs", 0, 128, 1280, 720, 0, 0x2C000},
        {"32-bit (1, 0)", 1, 0, 1920, 1088, 2, 4},
        {"32-bit (0, 1)", 0, 1, 1920, 1088, 2, 8},
        {"32-bit (2, 0)", 2, 0, 1920, 1088, 2, 0x10},
        {"32-bit (4, 0)", 4, 0, 1920, 1088, 2, 0x20},
        {"32-bit (0, 2)", 0, 2, 1920, 1088, 2, 0x40},
        {"32-bit (8, 0)", 8, 0, 1920, 1088, 2, 0x100},
        {"32-bit (64, 0)", 64, 0, 1920, 1088, 2, 0x4000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(GetAddrOffsetInBytes(c.x, c.y, 0, c.width, c.height, 1, c.bppLog2, 0, 0), c.offset)
            << c.name;
}

// x bit k at 2k, y bit k at 2k + 1: the reference of the interleaved order.
uint32_t interleaved(uint32_t x, uint32_t y)
{
    uint32_t m = 0;
    for (uint32_t k = 0; k < 16; ++k)
        m |= ((x >> k) & 1) << (2 * k) | ((y >> k) & 1) << (2 * k + 1);
    return m;
}

// A 64 x 64 byte surface is smaller than a tile: its bytes lie in interleaved order.
TEST(TiledAddressTest, ASmallSurfaceIsInterleavedOverItsBytes)
{
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x)
            ASSERT_EQ(GetAddrOffsetInBytes(x, y, 0, 64, 64, 1, 0, 0, 0), interleaved(x, y)) << x << "," << y;
}

// Inside each tile the offsets of its elements are a bijection onto the tile's bytes
// (elements of 1 and 4 bytes), for even and odd tile counts.
TEST(TiledAddressTest, EachTileMapsItsElementsOntoItsBytes)
{
    for (uint32_t f : {0u, 2u}) {
        const uint32_t side = f == 0 ? 128 : 64;
        for (uint32_t width : {1280u, 1920u}) {
            for (uint32_t tile : {0u, 1u, 11u}) {
                const uint32_t tx = tile % (width / side) * side, ty = tile / (width / side) * side;
                std::set<uint32_t> offsets;
                uint32_t lowest = UINT32_MAX;
                for (uint32_t y = ty; y < ty + side; ++y)
                    for (uint32_t x = tx; x < tx + side; ++x) {
                        const uint32_t offset = GetAddrOffsetInBytes(x, y, 0, width, 1088, 1, f, 0, 0);
                        ASSERT_EQ(offset % (1u << f), 0u);
                        offsets.insert(offset);
                        lowest = std::min(lowest, offset);
                    }
                SCOPED_TRACE(testing::Message() << "f " << f << " width " << width << " tile " << tile);
                ASSERT_EQ(offsets.size(), side * side);
                EXPECT_EQ(lowest % 16384, 0u);
                EXPECT_EQ(*offsets.rbegin() - lowest, 16384u - (1u << f));
            }
        }
    }
}

class SurfaceDumpTest : public DecodeDeviceTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(DecodeDeviceTest::SetUp());
        if (IsSkipped())
            return;
        in_.emplace(dir_.path());
    }
    void TearDown() override
    {
        in_.reset();
        DecodeDeviceTest::TearDown();
    }
    uint8_t *memory(RM_RESOURCE_EXC *r, uint32_t picture)
    {
        return kernelMemory(*rmSubresourceAllocation(r, picture));
    }
    uint64_t size(RM_RESOURCE_EXC *r, uint32_t picture)
    {
        const uint64_t bytes = rmSubresourceAllocation(r, picture)->size;
        return bytes;
    }

    kqgtest::TempDir dir_;
    std::optional<kqgtest::ScopedWorkingDirectory> in_;
};

// The byte of (x, y) in a tiled surface of bytes `width` wide, by the layout: 128 x 128
// tiles row by row, swapped in pairs on odd tile rows when a row has an even count.
uint32_t tiledOffset8(uint32_t x, uint32_t y, uint32_t width)
{
    const uint32_t perRow = (width + 127) / 128;
    uint32_t tile = (y / 128) * perRow + x / 128;
    if (perRow % 2 == 0 && (y / 128) % 2 == 1)
        tile ^= 1;
    return tile * 16384 + interleaved(x % 128, y % 128);
}

uint32_t le32(const std::string &s, size_t at)
{
    uint32_t v = 0;
    memcpy(&v, s.data() + at, 4);
    return v;
}

uint8_t clamp(double v)
{
    return v > 255 ? 255 : v < 0 ? 0 : static_cast<uint8_t>(v);
}

// NV12 to XRGB as the test computes it: Y' = 1.164 (Y - 16), BT.601 limited range.
uint32_t bt601(uint8_t y, uint8_t cb, uint8_t cr)
{
    const double l = 1.164 * (y - 16);
    return clamp(l + 1.596 * (cr - 128)) << 16 | clamp(l - 0.813 * (cr - 128) - 0.391 * (cb - 128)) << 8 |
           clamp(l + 2.018 * (cb - 128));
}

// The raw dump is the allocation as it lies, all of it for size 0 and at most all of it
// for more; the bitmap is bottom-up with its headers, its pixels from the tiled NV12
// picture: luma at the interleaved offset, chroma in rows below the luma, Cb then Cr.
TEST_F(SurfaceDumpTest, RawAndBitmapDumpsOfATiledNv12Picture)
{
    D3D9DRV_RESOURCE *nv12 = target(256, 128, 2);
    ASSERT_TRUE(nv12);
    RM_RESOURCE_EXC *r = &nv12->resource;
    uint8_t *bytes = memory(r, 1);
    const uint64_t bytesSize = size(r, 1);
    for (uint64_t i = 0; i < bytesSize; ++i)
        bytes[i] = static_cast<uint8_t>(i * 13 + (i >> 8));

    ASSERT_EQ(vpmi9_DumpBINFile(server(), r, 1, "whole.bin", 0), 0u);
    ASSERT_EQ(vpmi9_DumpBINFile(server(), r, 1, "more.bin", static_cast<uint32_t>(bytesSize) * 2), 0u);
    ASSERT_EQ(vpmi9_DumpBINFile(server(), r, 1, "part.bin", 100), 0u);
    const std::string whole(reinterpret_cast<const char *>(bytes), bytesSize);
    EXPECT_EQ(kqgtest::ReadFile(dir_.File("whole.bin")), whole);
    EXPECT_EQ(kqgtest::ReadFile(dir_.File("more.bin")), whole);
    EXPECT_EQ(kqgtest::ReadFile(dir_.File("part.bin")), whole.substr(0, 100));
    EXPECT_EQ(vpmi9_DumpBINFile(server(), r, 2, "none.bin", 0), 0x80000003u);
    EXPECT_EQ(vpmi9_DumpBINFile(server(), r, 1, "no/such/dir.bin", 0), 1u);

    ASSERT_EQ(vpmi9_DumpBMPFile(server(), r, 1, "picture.bmp"), 0u);
    const std::string bmp = kqgtest::ReadFile(dir_.File("picture.bmp"));
    constexpr uint32_t w = 256, h = 128;
    ASSERT_EQ(bmp.size(), 54u + w * h * 4);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(le32(bmp, 2), 54u + w * h * 4);
    EXPECT_EQ(le32(bmp, 10), 54u);
    EXPECT_EQ(le32(bmp, 14), 40u);
    EXPECT_EQ(le32(bmp, 18), w);
    EXPECT_EQ(le32(bmp, 22), h);
    EXPECT_EQ(le32(bmp, 26), 1u | 32u << 16);
    for (size_t at = 30; at < 54; at += 4)
        EXPECT_EQ(le32(bmp, at), 0u) << at;
    auto pixel = [&](uint32_t x, uint32_t y) {
        const uint32_t cRow = h + y / 2, cbX = (x & ~15u) | ((x >> 1) & 7);
        auto at = [&](uint32_t px, uint32_t py) { return bytes[tiledOffset8(px, py, w)]; };
        return bt601(at(x, y), at(cbX, cRow), at(cbX | 8, cRow));
    };
    EXPECT_EQ(le32(bmp, 54), pixel(0, h - 1)) << "the first pixel in the file is the bottom-left one";
    EXPECT_EQ(le32(bmp, 54 + (h - 1) * w * 4 + (w - 1) * 4), pixel(w - 1, 0));
    for (uint32_t y = 0; y < h; y += 5)
        for (uint32_t x = 0; x < w; x += 3)
            ASSERT_EQ(le32(bmp, 54 + (h - 1 - y) * w * 4 + x * 4), pixel(x, y)) << x << "," << y;
}

// A resource neither NV12 nor 32-bit RGB is written black.
TEST_F(SurfaceDumpTest, OtherFormatsAreWrittenBlack)
{
    D3D9DRV_RESOURCE *yuy2 = create(devtest::kYUY2, kVideo, 16, 8);
    ASSERT_TRUE(yuy2);
    memset(memory(&yuy2->resource, 0), 0x77, size(&yuy2->resource, 0));
    ASSERT_EQ(vpmi9_DumpBMPFile(server(), &yuy2->resource, 0, "black.bmp"), 0u);
    const std::string bmp = kqgtest::ReadFile(dir_.File("black.bmp"));
    ASSERT_EQ(bmp.size(), 54u + 16 * 8 * 4);
    EXPECT_EQ(bmp.substr(54), std::string(16 * 8 * 4, '\0'));
}

// The full range's XRGB pixel by its formula in single precision.
uint32_t fullRange(uint8_t y, uint8_t cb, uint8_t cr)
{
    const float l = y, b = cb, r = cr;
    return uint32_t{clamp(l + 1.772f * b - 226.816f)} | uint32_t{clamp(l - 0.34414f * b - 0.71414f * r + 135.45984f)} << 8 |
           uint32_t{clamp(l + 1.402f * r - 179.456f)} << 16 | 0xff000000u;
}

// The first pixel at `p` or after it that starts a 64-byte line.
uint32_t *onLine(uint32_t *p)
{
    return p + (16 - reinterpret_cast<uintptr_t>(p) / 4 % 16) % 16;
}

// Whole tiled pictures converted at once against the conversions' formulas pixel by
// pixel: the dump's limited range in double precision into rows, the full range in single
// precision into a tiled 32-bit picture, and the 32-bit picture back into rows. The
// chroma samples run through every pair of Cb and Cr, with random luma. Sizes whose edges
// cut 8 x 8 and 16 x 16 groups and whose rows end in each narrower set's steps (1010: the
// AVX-512 rows end in 32 pixels of AVX2's, 16 of SSE2's and 2 one by one), odd heights;
// the tiled picture's bytes that hold no pixel keep what they held.
TEST(TiledConversionTest, WholePicturesConvertAsEachPixelByTheFormula)
{
    std::mt19937 random(76);
    for (const auto &[width, height] : {std::pair{640u, 410u}, std::pair{200u, 130u}, std::pair{1280u, 144u},
                                        std::pair{262u, 133u}, std::pair{1366u, 141u}, std::pair{140u, 200u},
                                        std::pair{1010u, 141u}}) {
        SCOPED_TRACE(testing::Message() << width << "x" << height);
        const uint32_t chromaRows = (height + 1) / 2;
        std::vector<uint8_t> nv12(GetAddrOffsetInBytes(0, height + chromaRows + 127, 0, width, height, 1, 0, 0, 0) +
                                  16384 * ((width + 127) / 128));
        for (uint8_t &b : nv12)
            b = static_cast<uint8_t>(random());
        uint32_t sample = 0;
        for (uint32_t row = 0; row < chromaRows; ++row)
            for (uint32_t x = 0; x < width; x += 2, ++sample) {
                const uint32_t column = (x & ~15u) | ((x >> 1) & 7);
                nv12[GetAddrOffsetInBytes(column, height + row, 0, width, height, 1, 0, 0, 0)] =
                    static_cast<uint8_t>(sample);
                nv12[GetAddrOffsetInBytes(column | 8, height + row, 0, width, height, 1, 0, 0, 0)] =
                    static_cast<uint8_t>(sample >> 8);
            }
        std::vector<uint32_t> rows(size_t{width} * height);
        ASSERT_TRUE(nv12TiledToXrgb(nv12.data(), nv12.size(), width, height, rows.data()));
        std::vector<uint8_t> tiled(GetAddrOffsetInBytes(0, height + 63, 0, width, height, 1, 2, 0, 0) +
                                   16384 * ((width + 63) / 64));
        for (uint8_t &b : tiled)
            b = static_cast<uint8_t>(random());
        const std::vector<uint8_t> before = tiled;
        std::vector<uint8_t> untouched = tiled;
        ASSERT_EQ(NV12TtoXRGBT(tiled.data(), nv12.data(), width, height), 0u);
        std::vector<uint32_t> back(size_t{width} * height);
        ASSERT_TRUE(xrgbTiledToXrgb(tiled.data(), tiled.size(), width, height, back.data()));
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t column = (x & ~15u) | ((x >> 1) & 7);
                const uint8_t luma = nv12[GetAddrOffsetInBytes(x, y, 0, width, height, 1, 0, 0, 0)];
                const uint8_t cb = nv12[GetAddrOffsetInBytes(column, height + y / 2, 0, width, height, 1, 0, 0, 0)];
                const uint8_t cr = nv12[GetAddrOffsetInBytes(column | 8, height + y / 2, 0, width, height, 1, 0, 0, 0)];
                uint32_t pixel = 0;
                std::memcpy(&pixel, &tiled[GetAddrOffsetInBytes(x, y, 0, width, height, 1, 2, 0, 0)], 4);
                ASSERT_EQ(rows[size_t{y} * width + x], bt601(luma, cb, cr)) << x << "," << y;
                ASSERT_EQ(pixel, fullRange(luma, cb, cr)) << x << "," << y;
                ASSERT_EQ(back[size_t{y} * width + x], pixel) << x << "," << y;
                std::memcpy(&untouched[GetAddrOffsetInBytes(x, y, 0, width, height, 1, 2, 0, 0)], &pixel, 4);
            }
        EXPECT_TRUE(tiled == untouched) << "a byte outside the picture's pixels changed";
        // Each instruction set's kernels alike.
        for (const ConversionKernels set : {ConversionKernels::kSse2, ConversionKernels::kAvx2, ConversionKernels::kAvx512}) {
            if (!conversionKernelsRun(set))
                continue;
            std::vector<uint8_t> converted = before;
            ASSERT_TRUE(nv12TiledToXrgbTiled(converted.data(), nv12.data(), width, height, set));
            EXPECT_TRUE(converted == untouched) << "kernel set " << static_cast<int>(set);
            // Into rows that start on a 64-byte line (the kernels store past the caches where
            // every row starts aligned to their stores) and into rows a pixel further on.
            for (const uint32_t shift : {0u, 1u}) {
                std::vector<uint32_t> setRows(rows.size() + 16);
                uint32_t *const at = onLine(setRows.data()) + shift;
                ASSERT_TRUE(nv12TiledToXrgb(nv12.data(), nv12.size(), width, height, at, set));
                EXPECT_TRUE(std::equal(rows.begin(), rows.end(), at))
                    << "kernel set " << static_cast<int>(set) << ", rows " << shift << " pixel(s) past a line";
            }
        }
    }
}

// Where a chroma pair's part of a channel comes near a whole number, the formula's rounding
// may or may not move a pixel below the luma plus that whole number: every luma of every Cb
// (with Crs at both ends and around the neutral one), of every pair with a neutral Cb or Cr,
// and of every pair whose green part lies within 2^-10 of a whole number (one pair a chroma row,
// the lumas 0-255 along its rows), converted by each kernel set into a tiled picture against
// the formula; with a whole and a half count of 4-row chroma blocks, so that both ways to
// the chroma's parts (from the chroma's tiles, from its rows) meet every pair but one.
TEST(TiledConversionTest, EveryLumaOfChromaNearAWholePartConvertsAsTheFormula)
{
    std::vector<std::pair<uint8_t, uint8_t>> pairs;
    for (uint32_t cb = 0; cb < 256; ++cb)
        for (uint32_t cr = 0; cr < 256; ++cr) {
            const float green = 135.45984f - 0.34414f * static_cast<float>(cb) - 0.71414f * static_cast<float>(cr);
            const float fraction = green - std::floor(green);
            if (cb == 128 || cr == 0 || cr == 1 || cr == 127 || cr == 128 || cr == 129 || cr == 254 || cr == 255 ||
                fraction < 0x1p-10f || fraction > 1 - 0x1p-10f)
                pairs.emplace_back(static_cast<uint8_t>(cb), static_cast<uint8_t>(cr));
        }
    constexpr uint32_t width = 256;
    const uint32_t whole = static_cast<uint32_t>(pairs.size()) & ~1u;
    for (const uint32_t count : {whole, whole - 1}) {
        const uint32_t height = 2 * count;
        std::vector<uint8_t> nv12(GetAddrOffsetInBytes(0, height + height / 2 + 127, 0, width, height, 1, 0, 0, 0) +
                                  16384 * 2);
        const auto at = [&](uint32_t x, uint32_t y) -> uint8_t & {
            return nv12[GetAddrOffsetInBytes(x, y, 0, width, height, 1, 0, 0, 0)];
        };
        for (uint32_t row = 0; row < count; ++row)
            for (uint32_t x = 0; x < width; x += 2) {
                const uint32_t column = (x & ~15u) | ((x >> 1) & 7);
                at(column, height + row) = pairs[row].first;
                at(column | 8, height + row) = pairs[row].second;
                for (uint32_t i = 0; i < 4; ++i)
                    at(x + i % 2, 2 * row + i / 2) = static_cast<uint8_t>(x + i % 2);
            }
        const size_t tiledBytes = GetAddrOffsetInBytes(0, height + 63, 0, width, height, 1, 2, 0, 0) + 16384 * 4;
        for (const ConversionKernels set : {ConversionKernels::kSse2, ConversionKernels::kAvx2, ConversionKernels::kAvx512}) {
            if (!conversionKernelsRun(set))
                continue;
            std::vector<uint8_t> tiled(tiledBytes);
            ASSERT_TRUE(nv12TiledToXrgbTiled(tiled.data(), nv12.data(), width, height, set));
            for (uint32_t y = 0; y < height; ++y)
                for (uint32_t x = 0; x < width; ++x) {
                    uint32_t pixel = 0;
                    std::memcpy(&pixel, &tiled[GetAddrOffsetInBytes(x, y, 0, width, height, 1, 2, 0, 0)], 4);
                    ASSERT_EQ(pixel, fullRange(static_cast<uint8_t>(x), pairs[y / 2].first, pairs[y / 2].second))
                        << x << "," << y << " height " << height << " kernel set " << static_cast<int>(set);
                }
        }
    }
}

// Where a channel's sum is a whole number, the formula's double rounding may fall just
// below it: every such luma of every Cb and Cr pair (each pair has two chroma samples side
// by side, whose eight pixels take the lumas that make one of its three sums whole, the
// others random), converted by each kernel set's rows against the formula.
TEST(TiledConversionTest, EveryLumaThatMakesASumWholeConvertsAsTheFormula)
{
    constexpr uint32_t width = 1024, height = 512;  // 2 x 65536 chroma samples
    std::mt19937 random(7676);
    std::vector<uint8_t> nv12(GetAddrOffsetInBytes(0, height + height / 2, 0, width, height, 1, 0, 0, 0));
    const auto at = [&](uint32_t x, uint32_t y) -> uint8_t & {
        return nv12[GetAddrOffsetInBytes(x, y, 0, width, height, 1, 0, 0, 0)];
    };
    for (uint32_t pair = 0; pair < 65536; ++pair) {
        const int cb = static_cast<int>(pair >> 8) - 128, cr = static_cast<int>(pair & 255) - 128;
        std::vector<uint8_t> lumas;
        for (int y = 0; y < 256; ++y) {
            const int l = 1164 * (y - 16);
            if ((l + 1596 * cr) % 1000 == 0 || (l - 813 * cr - 391 * cb) % 1000 == 0 ||
                (l + 2018 * cb) % 1000 == 0)
                lumas.push_back(static_cast<uint8_t>(y));
        }
        ASSERT_LE(lumas.size(), 8u);
        while (lumas.size() < 8)
            lumas.push_back(static_cast<uint8_t>(random()));
        // Samples 2 pair and 2 pair + 1 of the chroma rows, their 2 x 2 pixels each.
        for (uint32_t half = 0; half < 2; ++half) {
            const uint32_t sample = 2 * pair + half;
            const uint32_t x = 2 * (sample % (width / 2)), row = sample / (width / 2);
            const uint32_t column = (x & ~15u) | ((x >> 1) & 7);
            at(column, height + row) = static_cast<uint8_t>(cb + 128);
            at(column | 8, height + row) = static_cast<uint8_t>(cr + 128);
            for (uint32_t i = 0; i < 4; ++i)
                at(x + i % 2, 2 * row + i / 2) = lumas[4 * half + i];
        }
    }
    for (const ConversionKernels set : {ConversionKernels::kSse2, ConversionKernels::kAvx2, ConversionKernels::kAvx512}) {
        if (!conversionKernelsRun(set))
            continue;
        std::vector<uint32_t> rows(size_t{width} * height);
        ASSERT_TRUE(nv12TiledToXrgb(nv12.data(), nv12.size(), width, height, rows.data(), set));
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t column = (x & ~15u) | ((x >> 1) & 7);
                ASSERT_EQ(rows[size_t{y} * width + x],
                          bt601(at(x, y), at(column, height + y / 2), at(column | 8, height + y / 2)))
                    << x << "," << y << " kernel set " << static_cast<int>(set);
            }
    }
}

// A picture smaller than a tile, or whose tiles run past the memory given, is left to
// the formulas pixel by pixel.
TEST(TiledConversionTest, PicturesTheTablesCannotTakeAreRefused)
{
    std::vector<uint8_t> bytes(1u << 20);
    std::vector<uint32_t> out(256 * 256);
    EXPECT_FALSE(nv12TiledToXrgb(bytes.data(), bytes.size(), 100, 64, out.data()));
    EXPECT_FALSE(nv12TiledToXrgbTiled(bytes.data(), bytes.data(), 64, 200));
    EXPECT_FALSE(nv12TiledToXrgb(bytes.data(), 16384 * 2, 256, 256, out.data()));
    EXPECT_FALSE(xrgbTiledToXrgb(bytes.data(), 16384 * 3, 128, 128, out.data()));
    EXPECT_TRUE(xrgbTiledToXrgb(bytes.data(), 16384 * 4, 128, 128, out.data()));
}

}  // namespace
}  // namespace decodetest
