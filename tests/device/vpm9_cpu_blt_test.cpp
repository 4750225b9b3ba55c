// The processor's YUV-to-RGB blit and its pixel routines: half-precision conversion and
// the engine's float-to-byte rule against the IEEE formats, the tiled addresses against
// the resource manager's for the element sizes both lay out, and whole blits of pictures
// written through the layout's own description, converted by full-range BT.601.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "core/Server_exc.h"
#include "core/rm_utility_exc.h"
#include "device/vpm9_blt.h"
#include "device/vpm9_cpu_blt.h"
#include "support/device/video_surface_fixture.h"

namespace devtest {
namespace {

// Copies the bit pattern unchanged, so a table row can name one exact NaN, whose fraction bits a
// decimal literal cannot spell.
float bitsToFloat(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

TEST(CpuBltPixelTest, SinglesBecomeHalvesWithTheirFractionTruncated)
{
    // A half keeps ten fraction bits and the expected conversion cuts rather than rounds, so 1 +
    // 2^-11 falls back to 0x3C00. Finite values out of range stop at 0x7BFF and only a true
    // infinity becomes 0x7C00. The NaN 0x7F800001 has just its lowest fraction bit set; cutting
    // alone would leave an empty fraction, which reads as infinity, so 0x7C01 is expected.
    const struct {
        const char *name;
        float value;
        uint16_t half;
    } cases[] = {
        {"one", 1.0f, 0x3C00},
        {"minus two", -2.0f, 0xC000},
        {"a half", 0.5f, 0x3800},
        {"the largest half", 65504.0f, 0x7BFF},
        {"beyond the largest saturates", 1e6f, 0x7BFF},
        {"and keeps its sign", -1e6f, 0xFBFF},
        {"the smallest normal half", 0x1p-14f, 0x0400},
        {"one below it flushes to zero", 0x1p-15f, 0x0000},
        {"a tiny value flushes to zero, not to the largest half", 1e-10f, 0x0000},
        {"and keeps its sign", -1e-10f, 0x8000},
        {"the eleventh fraction bit is dropped", 1.0f + 0x1p-11f, 0x3C00},
        {"infinity", INFINITY, 0x7C00},
        {"minus infinity", -INFINITY, 0xFC00},
        {"a quiet NaN", bitsToFloat(0x7FC00000), 0x7E00},
        {"a NaN of low payload stays a NaN", bitsToFloat(0x7F800001), 0x7C01},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FloatToShortFloat(c.value), c.half) << c.name;
}

TEST(CpuBltPixelTest, HalvesBecomeNormalisedIntegers)
{
    // Unsigned results scale by 2^bits - 1: a half at 8 bits is 127.5, giving 128 rounded and 127
    // truncated. Signed results scale by 2^(bits - 1) - 1, so minus a half is -63.5, giving -64
    // (0xC0) rounded and -63 (0xC1) truncated. Minus one is therefore -127 (0x81), never 0x80, and
    // negative results fill only the low bits asked for, without sign extension above them.
    const struct {
        const char *name;
        uint16_t half;
        uint32_t bits, isUnsigned, round, result;
    } cases[] = {
        {"one, unsigned 8 bits", 0x3C00, 8, 1, 1, 255},
        {"a half rounds up", 0x3800, 8, 1, 1, 128},
        {"a half truncated", 0x3800, 8, 1, 0, 127},
        {"minus one saturates unsigned", 0xBC00, 8, 1, 1, 0},
        {"two saturates", 0x4000, 8, 1, 1, 255},
        {"infinity saturates", 0x7C00, 10, 1, 1, 1023},
        {"NaN", 0x7E00, 8, 1, 1, 0},
        {"one, unsigned 16 bits", 0x3C00, 16, 1, 0, 0xFFFF},
        {"minus one, signed 8 bits", 0xBC00, 8, 0, 1, 0x81},
        {"a half, signed, rounded", 0x3800, 8, 0, 1, 64},
        {"minus a half, signed, rounded away from zero", 0xB800, 8, 0, 1, 0xC0},
        {"minus a half, signed, truncated toward zero", 0xB800, 8, 0, 0, 0xC1},
        {"minus infinity, signed", 0xFC00, 8, 0, 1, 0x81},
        {"no bits", 0x3C00, 0, 1, 1, 0},
        {"more bits than a word keeps", 0x3C00, 32, 1, 1, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ConvFP16toNORM(c.half, c.bits, c.isUnsigned, c.round), c.result) << c.name;
}

TEST(CpuBltPixelTest, TheEnginesByteConversionKeepsEveryByteAndClamps)
{
    // Each byte must survive the trip through half precision. Keeping 11 significant bits loses
    // less than one part in 1024, which after scaling by 255 is under a quarter of a step, so
    // rounding to nearest still finds v.
    for (uint32_t v = 0; v < 256; ++v)
        EXPECT_EQ(EmulateHWFTOI(v / 255.0f), v);
    EXPECT_EQ(EmulateHWFTOI(-0.5f), 0u);
    EXPECT_EQ(EmulateHWFTOI(2.0f), 255u);
    EXPECT_EQ(EmulateHWFTOI(1e-9f), 0u) << "a value half precision cannot hold is 0, not 255";
    EXPECT_EQ(EmulateHWFTOI(NAN), 0u);
}

// Each element of tile 0 lands in it, and every byte of the tile holds as many elements as
// it has room for; the next tile starts 16 KB on.
TEST(CpuBltPixelTest, ElementsOfOneAndFourBitsFillTheirTile)
{
    for (uint32_t bits : {1u, 4u}) {
        SCOPED_TRACE(bits);
        // Both shapes fill 16 KB exactly: 512 x 256 elements at one bit, 256 x 128 at four bits.
        const uint32_t width = bits == 1 ? 512 : 256, height = bits == 1 ? 256 : 128;
        // Counts how many elements land on each byte address, since the function gives the byte
        // and not the bit position inside it.
        std::map<uint32_t, uint32_t> perByte;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                ++perByte[vpmiCalcTileAddr_exc(bits, 3, x, y, 0)];
        // With 16384 distinct addresses and 16383 as the highest, the elements cover the tile with
        // no gap and no byte outside it.
        EXPECT_EQ(perByte.size(), 16384u);
        EXPECT_EQ(perByte.rbegin()->first, 16383u);
        for (const auto &[byte, count] : perByte)
            ASSERT_EQ(count, 8 / bits) << byte;
        // The element just past the right edge is the first of the neighbouring tile.
        EXPECT_EQ(vpmiCalcTileAddr_exc(bits, 3, width, 0, 0), 16384u);
    }
    // Element sizes outside the supported set give address 0. The point is off the origin, where a
    // 0 would say little.
    for (uint32_t bits : {0u, 2u, 24u, 256u})
        EXPECT_EQ(vpmiCalcTileAddr_exc(bits, 3, 5, 7, 0), 0u) << bits;
}

// What the chip device makes.
class CpuBltTest : public VideoSurfaceTest {
protected:
    static uint8_t *bytesOf(const RM_RESOURCE_EXC *r, uint32_t subresource = 0)
    {
        // Starts zeroed, so the memory pointer begins as null. The check below is an EXPECT
        // because a fatal gtest assertion cannot be used in a function that returns a value.
        kqg_emu_allocation kernel{};
        EXPECT_EQ(kqg_emu_get_allocation(kernelHandle(*rmSubresourceAllocation(r, subresource)), &kernel), 0);
        return static_cast<uint8_t *>(kernel.memory);
    }
    static uint32_t locksOf(const RM_RESOURCE_EXC *r)
    {
        kqg_emu_allocation kernel{};
        EXPECT_EQ(kqg_emu_get_allocation(kernelHandle(*rmSubresourceAllocation(r, 0)), &kernel), 0);
        return kernel.locks;
    }
    uint32_t blt(RM_RESOURCE_EXC *src, RM_RESOURCE_EXC *dst, uint32_t srcSub = 0, uint32_t dstSub = 0)
    {
        VPM9_BLT_ARG_EXC arg{};
        arg.src = src;
        arg.dst = dst;
        arg.srcSub = srcSub;
        arg.dstSub = dstSub;
        // Each rectangle covers a single pixel, so a blit that honoured them would leave nearly
        // the whole destination unwritten and fail the tests that compare every pixel.
        arg.srcRect = {5, 5, 6, 6};  // not read
        arg.dstRect = {7, 7, 8, 8};
        return vpmi9_CpuBlt_exc(server(), &arg);
    }
};

// The tiled addresses of the resource manager's slice-major resources, element sizes 8 to
// 128 bits, at points of several tiles in even and odd tile rows, with the XRGB packing of
// a 32-bit slice.
TEST_F(CpuBltTest, TiledAddressesAreTheResourceManagers)
{
    const struct {
        uint32_t format, bits;
    } formats[] = {{D3DDDIFMT_A8, 8},
                   {D3DDDIFMT_R5G6B5, 16},
                   {D3DDDIFMT_X8R8G8B8, 32},
                   {D3DDDIFMT_A16B16G16R16, 64},
                   {D3DDDIFMT_A32B32G32R32F, 128}};
    // The widths are not multiples of a tile side, so the last tile of each row is only partly
    // used. At 8 bits a tile is 128 elements wide, and 300 and 520 reach into three and five
    // tiles.
    for (const auto &f : formats)
        for (uint32_t width : {300u, 520u}) {
            SCOPED_TRACE(testing::Message() << f.bits << " bits, " << width << " wide");
            RM_RESOURCE_EXC *r = surface(f.format, kVideo, width, 300, 1, true);
            ASSERT_TRUE(r);
            ASSERT_EQ(r->bitsPerElement, f.bits);
            RM_SUBRESOURCEINFO_EXC *sub = &r->subresources[0];
            RM_SLICEINFO_EXC *slice = &sub->slices[0];
            // A surface smaller than a tile is laid out differently, and the processor's function
            // is given no resource to tell it so; the comparison holds only for full tiles.
            ASSERT_FALSE(sub->flags & RM_SUB_SMALLER_THAN_TILE);
            // Steps of 5 and 7 do not divide a power of two, so the sampled offsets shift from one
            // tile to the next instead of repeating.
            for (uint32_t y = 0; y < 300; y += 7)
                for (uint32_t x = 0; x < width; x += 5)
                    ASSERT_EQ(vpmiCalcTileAddr_exc(f.bits, sub->tileMode, x, y, 0),
                              rmiCalcTileAddr_exc(server(), r, sub, slice, f.bits, x, y, 0))
                        << x << "," << y;
            if (f.bits != 32)
                continue;
            // The resource manager learns of the packing from the slice's status, while the
            // processor's function is told by a flag. Both have to be set for the addresses to be
            // comparable, and the old status is kept to be put back afterwards.
            const uint8_t status = slice->status;
            slice->status = static_cast<uint8_t>(status | 1u << RM_SLICE_PACKING_SHIFT);
            for (uint32_t y = 0; y < 300; y += 7)
                for (uint32_t x = 0; x < width; x += 5)
                    ASSERT_EQ(vpmiCalcTileAddr_exc(32, sub->tileMode, x, y, VPMI_TILE_XRGB_PACKED),
                              rmiCalcTileAddr_exc(server(), r, sub, slice, 32, x, y, 0))
                        << "packed " << x << "," << y;
            slice->status = status;
        }
}

// The byte the engine makes of a channel value: half precision keeps 11 significant bits
// (values below 2^-14 are 0), then the value times 255 rounded, clamped to 0-255.
uint32_t engineByte(float value)
{
    // Written as a negated comparison so that NaN, which compares false with everything, gives 0
    // along with negative values and zero.
    if (!(value > 0))
        return 0;
    if (value >= 1)
        return 255;
    int exponent = 0;
    // frexp returns a mantissa from 0.5 up to but not including 1, so its exponent is one above
    // the IEEE one. For 2^-14 it gives 0.5 and -13, which the test below still keeps.
    const double mantissa = std::frexp(value, &exponent);
    if (exponent - 1 < -14)
        return 0;
    // Scaling by 2048 and flooring leaves 11 significant bits, which can change the byte. 0.1 is
    // 0.8 x 2^-3; 0.8 x 2048 is 1638.4, cut to 1638, which makes the value about 0.099976. Times
    // 255 that is 25.49, so the byte is 25, where the uncut value would round to 26.
    const double kept = std::ldexp(std::floor(mantissa * 2048) / 2048, exponent);
    return static_cast<uint32_t>(std::floor(kept * 255 + 0.5));
}

// Full-range BT.601 as the engine converts a sample.
uint32_t xrgb(uint8_t y8, uint8_t cb8, uint8_t cr8)
{
    const float y = y8 / 255.0f, cb = cb8 / 255.0f, cr = cr8 / 255.0f;
    // The constant terms cancel the chroma midpoint: 1.402 x 128 / 255 is 0.703749, and the other
    // two follow in the same way. With Cb and Cr at 128, all three channels are therefore the
    // luma, apart from tiny remainders that engineByte flushes to 0 for black. The top byte is
    // always 0xFF.
    return 0xFF000000u | engineByte(y + 1.402f * cr - 0.703749f) << 16 |
           engineByte(y - 0.34414f * cb - 0.71414f * cr + 0.5312151f) << 8 | engineByte(y + 1.772f * cb - 0.8894745f);
}

// x bit k at bit 2k, y bit k at bit 2k + 1.
uint32_t interleaved(uint32_t x, uint32_t y)
{
    uint32_t m = 0;
    // Eight bits of each coordinate are enough for a 128 x 128 tile, which uses seven and so
    // reaches 16383 at most. For example, (3, 1) puts x at bits 0 and 2 and y at bit 1, giving 7.
    for (uint32_t k = 0; k < 8; ++k)
        m |= ((x >> k) & 1) << (2 * k) | ((y >> k) & 1) << (2 * k + 1);
    return m;
}

// A picture's samples: a ramp, with a black block at the top left.
struct Samples {
    // The ramp wraps modulo 256: at (127, 127) it is 381, stored as 125. The chroma ramps below
    // stay within a byte over 128 x 128 pixels. The black block has even sides, so no chroma
    // sample straddles its edge.
    static uint8_t luma(uint32_t x, uint32_t y) { return x < 8 && y < 8 ? 0 : static_cast<uint8_t>(x * 2 + y); }
    static uint8_t cb(uint32_t x, uint32_t y) { return x < 8 && y < 8 ? 128 : static_cast<uint8_t>(40 + x + y / 2); }
    static uint8_t cr(uint32_t x, uint32_t y) { return x < 8 && y < 8 ? 128 : static_cast<uint8_t>(220 - x / 2 - y); }
    // Pixel (x, y) with the chroma sample at (cx, cy).
    static uint32_t expected(uint32_t x, uint32_t y, uint32_t cx, uint32_t cy)
    {
        return xrgb(luma(x, y), cb(cx, cy), cr(cx, cy));
    }
};

// A 128 x 128 NV12 decode picture, one tile wide: the luma tile, then the chroma rows in
// the tile below, 16-byte runs of 8 Cb and 8 Cr samples of 16 luma columns.
void writeNv12(uint8_t *bytes)
{
    for (uint32_t y = 0; y < 128; ++y)
        for (uint32_t x = 0; x < 128; ++x) {
            bytes[interleaved(x, y)] = Samples::luma(x, y);
            // The upper bits pick the 16-byte run and the low three the sample within it. For x =
            // 22 the run starts at 16 and the sample is 11 & 7 = 3, so Cb lies in column 19 and Cr
            // eight further on, in column 27.
            const uint32_t column = (x & ~15u) | (x >> 1 & 7);
            // The four pixels of a 2 x 2 block write the same chroma bytes. Taking the sample at
            // the block's even corner makes all four writes agree, and matches the position the
            // test later expects.
            bytes[16384 + interleaved(column, y / 2)] = Samples::cb(x & ~1u, y & ~1u);
            bytes[16384 + interleaved(column | 8, y / 2)] = Samples::cr(x & ~1u, y & ~1u);
        }
}

// The pixel the resource manager's layout places at (x, y): tiled, tiled and packed to
// three bytes, or linear rows.
uint32_t pixelAt(DUZ2Server_exc *server, RM_RESOURCE_EXC *r, const uint8_t *bytes, uint32_t x, uint32_t y)
{
    RM_SUBRESOURCEINFO_EXC *sub = &r->subresources[0];
    const bool tiled = rmFlag(r, 0, RM_FLAG0_SLICE_MAJOR);
    const uint32_t offset = tiled ? rmiCalcTileAddr_exc(server, r, sub, &sub->slices[0], 32, x, y, 0) : y * sub->pitch + x * 4;
    uint32_t pixel = 0;
    // A packed pixel stores three bytes only, so the fourth must not be read from memory; it is
    // filled with 0xFF to compare equal to the expected opaque pixel.
    const bool packed = sub->slices[0].status & RM_SLICE_PACKING;
    std::memcpy(&pixel, bytes + offset, packed ? 3 : 4);
    return packed ? pixel | 0xFF000000u : pixel;
}

TEST_F(CpuBltTest, ANv12PictureBecomesFullRangeRgbInEveryLayout)
{
    // The source holds two pictures and only the second is written and converted, so a blit that
    // ignored the source index would read the wrong samples.
    RM_RESOURCE_EXC *source = surface(kNV12, kVideo | kDecodeRenderTarget, 128, 128, 2, true);
    ASSERT_TRUE(source);
    writeNv12(bytesOf(source, 1));
    const struct {
        const char *name;
        uint32_t format, width, height;
        bool tiled, packed;
    } cases[] = {
        {"linear X8R8G8B8, rows of whole 32-byte units", D3DDDIFMT_X8R8G8B8, 100, 128, false, false},
        {"tiled A8R8G8B8, odd tile rows swapped in pairs", D3DDDIFMT_A8R8G8B8, 128, 128, true, false},
        {"tiled and packed", D3DDDIFMT_X8R8G8B8, 128, 128, true, true},
        {"a smaller destination takes the pixels it has", D3DDDIFMT_X8R8G8B8, 100, 70, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RM_RESOURCE_EXC *d = surface(c.format, kVideo, c.width, c.height, 1, c.tiled,
                                     c.tiled ? D3DDDIPOOL_LOCALVIDMEM : D3DDDIPOOL_NONLOCALVIDMEM);
        ASSERT_TRUE(d);
        // Confirms that the surface really got the layout the case is named for; otherwise pixelAt
        // would follow another path and the case would prove something else.
        ASSERT_EQ(rmFlag(d, 0, RM_FLAG0_SLICE_MAJOR), c.tiled);
        // Marks the slice packed before the blit, so that the writer and pixelAt, which reads the
        // same status, agree on three-byte pixels.
        if (c.packed)
            d->subresources[0].slices[0].status |= 1u << RM_SLICE_PACKING_SHIFT;
        EXPECT_EQ(blt(source, d, 1), 0u);
        const uint8_t *bytes = bytesOf(d);
        EXPECT_EQ(pixelAt(server(), d, bytes, 3, 3), 0xFF000000u) << "black";
        // The source pixel is taken at the same coordinates even for the 100 x 70 destination: the
        // picture is cropped, not scaled. Clearing the low bit of x and y selects the chroma
        // shared by each 2 x 2 block.
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x)
                ASSERT_EQ(pixelAt(server(), d, bytes, x, y), Samples::expected(x, y, x & ~1u, y & ~1u))
                    << x << "," << y;
        EXPECT_EQ(locksOf(source), 0u);
        EXPECT_EQ(locksOf(d), 0u);
    }
}

// Format 69 (Y, U, Y, V) on the processor's tiled layout of its elements.
TEST_F(CpuBltTest, AYuyvPictureBecomesRgb)
{
    RM_RESOURCE_EXC *source = surface(D3DFourCC("YUYT"), kVideo, 128, 64, 1, true);
    ASSERT_TRUE(source);
    ASSERT_EQ(source->format, 69u);
    const uint32_t bits = source->bitsPerElement;
    // The test accepts either element size and adapts its writes: a 32-bit element holds a whole
    // pixel pair, a 16-bit one holds a luma byte and one chroma byte.
    ASSERT_TRUE(bits == 16 || bits == 32) << bits;
    RM_SUBRESOURCEINFO_EXC *sub = &source->subresources[0];
    uint8_t *bytes = bytesOf(source);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 128; x += 2) {
            // Two neighbouring pixels share one Cb and one Cr, both taken at the even column.
            const uint8_t pair[4] = {Samples::luma(x, y), Samples::cb(x, y), Samples::luma(x + 1, y), Samples::cr(x, y)};
            // At 32 bits this runs once and copies all four bytes to element x / 2. At 16 bits it
            // runs twice: Y and U go to element x, then Y and V to element x + 1.
            for (uint32_t k = 0; k < 32 / bits; ++k) {
                const uint32_t e = bits == 32 ? x / 2 : x + k;
                std::memcpy(bytes + rmiCalcTileAddr_exc(server(), source, sub, &sub->slices[0], bits, e, y, 0),
                            pair + 2 * k, bits / 8);
            }
        }
    RM_RESOURCE_EXC *d = surface(D3DDDIFMT_X8R8G8B8, kVideo, 128, 64);
    ASSERT_TRUE(d);
    EXPECT_EQ(blt(source, d), 0u);
    // Chroma is halved across but not down in this format, so the expected chroma row is y itself,
    // unlike the NV12 case.
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 128; ++x)
            ASSERT_EQ(pixelAt(server(), d, bytesOf(d), x, y), Samples::expected(x, y, x & ~1u, y)) << x << "," << y;
}

// Two outcomes are kept apart: a pair the blit does not convert returns 0 and does nothing, while
// a picture index out of range returns an error code. Callers cannot take 0 as proof that pixels
// were written.
TEST_F(CpuBltTest, PairsItDoesNotConvertAreLeftAlone)
{
    RM_RESOURCE_EXC *nv12 = surface(kNV12, kVideo | kDecodeRenderTarget, 128, 128, 1, true);
    RM_RESOURCE_EXC *rgb = surface(D3DDDIFMT_X8R8G8B8, kVideo, 128, 128);
    RM_RESOURCE_EXC *yuy2 = surface(kYUY2, kVideo, 128, 128);
    RM_RESOURCE_EXC *small = surface(D3DDDIFMT_X8R8G8B8, kVideo, 32, 32, 1, true);
    ASSERT_TRUE(nv12 && rgb && yuy2 && small);
    ASSERT_TRUE(small->subresources[0].flags & RM_SUB_SMALLER_THAN_TILE);
    // A marker byte is laid down in both RGB surfaces so that a stray write at their start shows
    // up at the end.
    std::memset(bytesOf(small), 0x5A, 32 * 4);
    std::memset(bytesOf(rgb), 0x5A, 128 * 4);
    // Taken before the calls, so the final comparison shows that none of them handed work to the
    // emulated kernel.
    const size_t submissions = kqg_emu_submission_count();
    EXPECT_EQ(blt(rgb, rgb), 0u) << "an RGB source";
    EXPECT_EQ(blt(yuy2, rgb), 0u) << "format 99 is not format 69";
    EXPECT_EQ(blt(nv12, yuy2), 0u) << "a YUV destination";
    EXPECT_EQ(blt(nv12, small), 0u) << "a tiled destination smaller than a tile lies otherwise";
    EXPECT_EQ(blt(nv12, rgb, 1), 0x80000003u) << "a picture the source lacks";
    EXPECT_EQ(blt(nv12, rgb, 0, 1), 0x80000003u) << "a picture the destination lacks";
    EXPECT_EQ(bytesOf(rgb)[0], 0x5A);
    EXPECT_EQ(bytesOf(small)[0], 0x5A);
    EXPECT_EQ(kqg_emu_submission_count(), submissions);
}

}  // namespace
}  // namespace devtest
