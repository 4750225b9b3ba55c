// VDPAU output and bitmap surfaces over the recording chip-device double, whose rows are
// padded beyond four bytes a pixel: the resources asked for, uploads and read-backs byte
// for byte against the test's own packing, the blends handed to the VPP engine and the
// damage they leave for the mixer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vdpau/VdpOutputSurfaceImp.h"
#include "vdpau/vdp_object_map.h"
#include "vdpau_fixture.h"

namespace {

using Chip = kqgtest::ChipDeviceDouble;
using kqgtest::ChipOp;

// A picture of application memory: `rows` rows of `pitch` bytes of a pattern.
struct Pixels {
    // Fills the memory with i * 7 + seed + i / pitch, cut to a byte. The row term makes
    // neighbouring rows differ by more than their offset: with pitch 92 and seed 5, byte 0 is 5
    // and the first byte of row 1 is 644 + 5 + 1 = 650, stored as 138. With a pitch of 0 the
    // memory is empty and the loop with its division never runs.
    Pixels(uint32_t pitchBytes, uint32_t rowCount, uint8_t seed) : pitch(pitchBytes)
    {
        bytes.resize(size_t{pitch} * rowCount);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(i * 7 + seed + i / pitch);
    }
    // Reads pixel (x, y) as the four bytes at pitch * y + 4 * x, so x counts 32-bit pixels and not
    // bytes. Nothing checks the range: the caller keeps 4 * x + 4 within a row. The memcpy avoids
    // reading a byte array through a uint32_t pointer.
    uint32_t word(uint32_t x, uint32_t y) const
    {
        uint32_t w;
        std::memcpy(&w, &bytes[size_t{pitch} * y + 4 * x], 4);
        return w;
    }

    // The upload helpers pass the address of this member as the one-entry pitch array of the VDPAU
    // calls, so it has to stay a uint32_t.
    uint32_t pitch;
    std::vector<uint8_t> bytes;
};

// The 32-bit pixel at (x, y) of a resource of the double.
uint32_t pixelOf(Chip::Resource *r, uint32_t x, uint32_t y)
{
    // The offset uses the resource's own pitch, which may exceed four bytes a pixel: (5, 2) lies
    // at 2 * pitch + 20. A test that computed it from the width would read the wrong pixel on
    // padded rows.
    uint32_t w;
    std::memcpy(&w, r->luma() + size_t{r->pitch} * y + 4 * x, 4);
    return w;
}

// Whether every edge of a rectangle handed to the engine lies on a picture of the size.
testing::AssertionResult onPicture(const RECT &r, uint32_t width, uint32_t height)
{
    // An edge equal to the size is accepted because right and bottom are exclusive. The sign is
    // tested first, so the cast to unsigned only sees values from 0 up. The order of the edges is
    // not compared, so an empty rectangle on the picture passes.
    const auto within = [](int32_t v, uint32_t size) { return v >= 0 && uint32_t(v) <= size; };
    if (within(r.left, width) && within(r.right, width) && within(r.top, height) &&
        within(r.bottom, height))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "(" << r.left << ", " << r.top << ", " << r.right << ", "
                                       << r.bottom << ") reaches off " << width << " x " << height;
}

// Wraps the VDPAU entry points in calls that take one plane and one pitch, and pairs them with
// access to the library's object and the double's resource behind a handle. A test can so make a
// call through the API and then check the bytes or fields it left.
class OutputSurfaceTest : public vdputest::VdpauChipDoubleTest {
protected:
    // Looks the handle up through the library's own getter, which gives tests the fields that the
    // VDPAU API does not show, such as the damage rectangles and the read-back flag.
    VdpOutputSurfaceImp *imp(VdpOutputSurface surface)
    {
        return object<VdpOutputSurfaceImp>("vdp_get_output_surface_imp", surface);
    }
    // Goes from the handle to the library's object, and from the object's resource handle to the
    // double's memory. The object is dereferenced unchecked, so the handle has to be that of a
    // live surface.
    Chip::Resource *resourceOf(VdpOutputSurface surface) { return chip_.resource(imp(surface)->m_resource); }
    VdpStatus putNative(VdpOutputSurface surface, const Pixels &p, const VdpRect *rect)
    {
        const void *data[] = {p.bytes.data()};
        return fn<VdpOutputSurfacePutBitsNative>(VDP_FUNC_ID_OUTPUT_SURFACE_PUT_BITS_NATIVE)(
            surface, data, &p.pitch, rect);
    }
    // The table is always passed as B8G8R8X8, the one colour table format VDPAU defines. It must
    // have an entry for every index the format can express, 256 for the eight-bit ones.
    VdpStatus putIndexed(VdpOutputSurface surface, VdpIndexedFormat format, const Pixels &p,
                         const VdpRect *rect, const uint32_t *table)
    {
        const void *data[] = {p.bytes.data()};
        return fn<VdpOutputSurfacePutBitsIndexed>(VDP_FUNC_ID_OUTPUT_SURFACE_PUT_BITS_INDEXED)(
            surface, format, data, &p.pitch, rect, VDP_COLOR_TABLE_FORMAT_B8G8R8X8, table);
    }
    // The pitch is taken by value and its copy's address is passed on, which serves as the
    // one-entry pitch array for the duration of the call.
    VdpStatus getNative(VdpOutputSurface surface, const VdpRect *rect, void *out, uint32_t pitch)
    {
        void *data[] = {out};
        return fn<VdpOutputSurfaceGetBitsNative>(VDP_FUNC_ID_OUTPUT_SURFACE_GET_BITS_NATIVE)(
            surface, rect, data, &pitch);
    }
    // Passes neither colours nor a blend state and no flags, so what reaches the engine depends on
    // the two rectangles and the surfaces alone.
    VdpStatus blendBitmap(VdpOutputSurface surface, const VdpRect *destination,
                          VdpBitmapSurface bitmap, const VdpRect *source)
    {
        return fn<VdpOutputSurfaceRenderBitmapSurface>(
            VDP_FUNC_ID_OUTPUT_SURFACE_RENDER_BITMAP_SURFACE)(surface, destination, bitmap, source,
                                                               nullptr, nullptr, 0);
    }
};

// A format refused for an output surface must be refused before the chip is asked for anything;
// after that, each row of the table is created and the description the double recorded is compared
// with it.
TEST_F(OutputSurfaceTest, ResourcesAreMadeAsEachKindAndFormatAsks)
{
    VdpStatus status;
    // R8G8B8A8 is refused here although the table below makes a bitmap of the same format, so the
    // two kinds have to keep separate format checks.
    EXPECT_EQ(makeOutputSurface(64, 32, &status, VDP_RGBA_FORMAT_R8G8B8A8), 0u);
    EXPECT_EQ(status, VDP_STATUS_INVALID_RGBA_FORMAT);
    EXPECT_EQ(chip_.count(ChipOp::CreateResource), 0u);

    struct Case {
        const char *name;
        bool bitmap;
        VdpRGBAFormat format;
        // Raw numbers as the driver interface receives them. Pool and flags follow the kind of
        // surface, and the format follows the pixel format: only R8G8B8A8 gets 32, while A8 shares
        // 21 with the four-byte formats because its pixels are widened on upload.
        uint32_t ddiFormat, pool, flags;
    };
    const Case cases[] = {
        {"output B8G8R8A8", false, VDP_RGBA_FORMAT_B8G8R8A8, 21, 3, 0x00800000},
        {"bitmap B8G8R8A8", true, VDP_RGBA_FORMAT_B8G8R8A8, 21, 4, 0x01000000},
        {"bitmap R8G8B8A8", true, VDP_RGBA_FORMAT_R8G8B8A8, 32, 4, 0x01000000},
        // Reported unsupported by the capability query, made all the same.
        {"bitmap R10G10B10A2", true, VDP_RGBA_FORMAT_R10G10B10A2, 21, 4, 0x01000000},
        {"bitmap A8", true, VDP_RGBA_FORMAT_A8, 21, 4, 0x01000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before each creation, so that the check below counts only the fills this creation
        // caused and not those of earlier rows.
        const size_t fills = chip_.fills.size();
        const uint32_t handle = c.bitmap ? makeBitmap(40, 24, c.format, &status)
                                         : makeOutputSurface(40, 24, &status);
        ASSERT_EQ(status, VDP_STATUS_OK);
        ASSERT_NE(handle, 0u);
        // The newest record belongs to the object just made. The reference is used only until the
        // next round creates another resource.
        const Chip::Creation &made = chip_.creations.back();
        EXPECT_EQ(made.description.Format, c.ddiFormat);
        EXPECT_EQ(made.description.Pool, c.pool);
        EXPECT_EQ(made.description.Flags.Value, c.flags);
        EXPECT_EQ(made.description.SurfCount, 1u);
        EXPECT_EQ(made.surface.Width, 40u);
        EXPECT_EQ(made.surface.Height, 24u);
        // A bitmap starts transparent black; an output surface waits for the mixer.
        ASSERT_EQ(chip_.fills.size(), fills + (c.bitmap ? 1 : 0));
        if (c.bitmap) {
            EXPECT_EQ(chip_.fills.back().hResource, made.handle);
            EXPECT_EQ(chip_.fills.back().DstRect, (RECT{0, 0, 40, 24}));
            EXPECT_EQ(chip_.fills.back().Color, 0u);
        }
    }
}

// When the chip refuses the resource, both kinds of creation have to answer an error with handle 0
// and leave nothing registered in their handle maps.
TEST_F(OutputSurfaceTest, FailedCreationsLeaveNoObject)
{
    // The library exports pointer variables, so the lookup gives the address of a pointer and the
    // reference reads the map it points to now.
    auto &maps = *library_.Get<vdp_object_map *>("output_surface_map");
    auto &bitmaps = *library_.Get<vdp_object_map *>("bitmap_surface_map");
    // Every creation has to fail and not just the next one, since two objects are attempted below.
    chip_.FailEvery(ChipOp::CreateResource, kqgtest::kChipBadArgument);
    VdpStatus status;
    EXPECT_EQ(makeOutputSurface(64, 64, &status), 0u);
    EXPECT_EQ(status, VDP_STATUS_ERROR);
    EXPECT_EQ(makeBitmap(64, 64, VDP_RGBA_FORMAT_A8, &status), 0u);
    EXPECT_EQ(status, VDP_STATUS_ERROR);
    EXPECT_TRUE(maps->objects.empty());
    EXPECT_TRUE(bitmaps->objects.empty());
}

// Each kind of pixel lands as a 32-bit word at the surface's own pitch; the rectangle's
// right and bottom edges are cut to the surface.
TEST_F(OutputSurfaceTest, NativeUploadsWriteEachFormatsPixelsIntoTheRectangle)
{
    constexpr uint32_t kWidth = 20, kHeight = 12;
    // The rectangle asks for 26 x 14 pixels and 17 x 10 remain after the cut. The source is read
    // from its own first pixel: source (0, 0) lands at surface (3, 2).
    const VdpRect rect{3, 2, kWidth + 9, kHeight + 4};  // cut to (3, 2, 20, 12)
    struct Case {
        const char *name;
        bool bitmap;
        VdpRGBAFormat format;
    };
    for (const Case &c : {Case{"output", false, VDP_RGBA_FORMAT_B8G8R8A8},
                          Case{"bitmap B8G8R8A8", true, VDP_RGBA_FORMAT_B8G8R8A8},
                          Case{"bitmap R8G8B8A8", true, VDP_RGBA_FORMAT_R8G8B8A8},
                          Case{"bitmap A8", true, VDP_RGBA_FORMAT_A8}}) {
        SCOPED_TRACE(c.name);
        // The source pitch is 92 bytes where 80 would hold a row, so an upload that took the rows
        // as packed would be off by 12 bytes from the second row on.
        const Pixels source(4 * kWidth + 12, kHeight, 5);
        const void *data[] = {source.bytes.data()};
        Chip::Resource *r = nullptr;
        if (c.bitmap) {
            const VdpBitmapSurface bitmap = makeBitmap(kWidth, kHeight, c.format);
            ASSERT_EQ(fn<VdpBitmapSurfacePutBitsNative>(VDP_FUNC_ID_BITMAP_SURFACE_PUT_BITS_NATIVE)(
                          bitmap, data, &source.pitch, &rect),
                      VDP_STATUS_OK);
            // There is no helper for a bitmap's resource, so the last creation is taken. This
            // holds as long as the upload itself creates no resource.
            r = chip_.resource(chip_.creations.back().handle);
        } else {
            const VdpOutputSurface surface = makeOutputSurface(kWidth, kHeight);
            ASSERT_EQ(putNative(surface, source, &rect), VDP_STATUS_OK);
            r = resourceOf(surface);
        }
        ASSERT_NE(r, nullptr);
        // A condition of the test itself: with packed surface rows, an upload that ignored the
        // surface's pitch would pass unnoticed.
        ASSERT_NE(r->pitch, 4 * kWidth);
        // Every pixel is compared and not just those in the rectangle: the ones left of column 3
        // or above row 2 have to be 0 still, which catches an upload that ignores the rectangle's
        // origin.
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) {
                uint32_t expected = 0;
                if (x >= 3 && y >= 2) {
                    expected = source.word(x - 3, y - 2);
                    if (c.format == VDP_RGBA_FORMAT_A8) {
                        // A8 has one byte a pixel, so the column is not multiplied by 4 here,
                        // unlike in word().
                        const uint8_t alpha = source.bytes[size_t{source.pitch} * (y - 2) + (x - 3)];
                        // The alpha goes to the top byte and the colour becomes white: an alpha of
                        // 0x40 gives 0x40FFFFFF.
                        expected = uint32_t{alpha} << 24 | 0xFFFFFF;
                    }
                }
                ASSERT_EQ(pixelOf(r, x, y), expected) << x << "," << y;
            }
        // An upload that returned without unlocking would leave this count above zero.
        EXPECT_EQ(chip_.openLocks(), 0);
    }
}

// Each case uploads one pixel and reads the resulting word, so the split of the source bytes into
// index and alpha shows directly in the number.
TEST_F(OutputSurfaceTest, IndexedPixelsTakeTheirTableEntryAndAlpha)
{
    // Entry i is 0x00i0i0i0 but for entry 7, whose top byte the alpha is ORed into.
    std::vector<uint32_t> table(256);
    // The entries are grey with a zero top byte, so the index used can be read from any colour
    // byte and the alpha from the top one.
    for (uint32_t i = 0; i < table.size(); ++i)
        table[i] = i << 16 | i << 8 | i;
    table[7] = 0x01070707;
    struct Case {
        const char *name;
        VdpIndexedFormat format;
        std::vector<uint8_t> pixel;
        uint32_t expected;
    };
    // In 0x3A, I4A4 takes the low four bits as the index, entry 0x0A, and A4I4 the high four,
    // entry 0x03. The four alpha bits become the top bits of the alpha byte, so 3 gives 0x30 and
    // not 0x33. In the last case 0x40 ORed with the entry's 0x01 gives 0x41.
    const Case cases[] = {
        {"I4A4 0x3A", VDP_INDEXED_FORMAT_I4A4, {0x3A}, 0x300A0A0A},
        {"A4I4 0x3A", VDP_INDEXED_FORMAT_A4I4, {0x3A}, 0xA0030303},
        {"A8I8", VDP_INDEXED_FORMAT_A8I8, {0x55, 0x21}, 0x55212121},
        {"I8A8", VDP_INDEXED_FORMAT_I8A8, {0x21, 0x55}, 0x55212121},
        {"I8A8 keeps the entry's top byte", VDP_INDEXED_FORMAT_I8A8, {0x07, 0x40}, 0x41070707},
    };
    const VdpOutputSurface surface = makeOutputSurface(8, 4);
    // One pixel at (5, 2). The same rectangle serves every case, so the erasing that a changed
    // rectangle brings stays out of this test.
    const VdpRect rect{5, 2, 6, 3};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Four bytes are enough for one pixel of any of the formats; the case's one or two bytes
        // replace the start of the pattern.
        Pixels source(4, 1, 0);
        std::memcpy(source.bytes.data(), c.pixel.data(), c.pixel.size());
        ASSERT_EQ(putIndexed(surface, c.format, source, &rect, table.data()), VDP_STATUS_OK);
        EXPECT_EQ(pixelOf(resourceOf(surface), 5, 2), c.expected);
    }
    EXPECT_EQ(chip_.openLocks(), 0);
}

// A subtitle moved elsewhere erases the old one first, also when the new one is refused.
TEST_F(OutputSurfaceTest, AnIndexedUploadToANewRectangleClearsTheLastOne)
{
    const VdpOutputSurface surface = makeOutputSurface(32, 16);
    const std::vector<uint32_t> table(256, 0x00FFFFFF);
    // A8I8 has two bytes a pixel, so the 16-byte rows hold exactly the eight columns of either
    // rectangle.
    const Pixels source(16, 8, 1);
    const VdpRect first{2, 2, 10, 6}, second{4, 8, 12, 12};
    ASSERT_EQ(putIndexed(surface, VDP_INDEXED_FORMAT_A8I8, source, &first, table.data()), VDP_STATUS_OK);
    // Counted after the first upload, so the test does not depend on whether that one fills
    // anything.
    const size_t fills = chip_.fills.size();
    ASSERT_EQ(putIndexed(surface, VDP_INDEXED_FORMAT_A8I8, source, &first, table.data()), VDP_STATUS_OK);
    EXPECT_EQ(chip_.fills.size(), fills) << "an upload to the same rectangle erased it";

    const size_t locks = chip_.locks.size();
    // VDPAU numbers its indexed formats 0 to 3, so 4 is none of them. The surface is not locked
    // for it, yet the erase of the previous rectangle has already been done.
    EXPECT_EQ(putIndexed(surface, static_cast<VdpIndexedFormat>(4), source, &second, table.data()),
              VDP_STATUS_ERROR);
    EXPECT_EQ(chip_.locks.size(), locks);
    ASSERT_EQ(chip_.fills.size(), fills + 1);
    EXPECT_EQ(chip_.fills.back().DstRect, (RECT{2, 2, 10, 6}));
    EXPECT_EQ(chip_.fills.back().Color, 0u);
    // The refused rectangle is recorded all the same, so the next upload is compared with this one
    // and not with the one already erased.
    EXPECT_EQ(imp(surface)->m_lastIndexedRect, second);
}

// Uploads cut their rectangle, but read-backs refuse one that does not fit. Each case breaks a
// single limit, so all four comparisons are needed to pass.
TEST_F(OutputSurfaceTest, ReadBacksRefuseRectanglesBeyondOrInsideOut)
{
    const VdpOutputSurface surface = makeOutputSurface(16, 8);
    // Room for the whole 16 x 8 surface, filled with a marker byte so that a write by a refused
    // call would show.
    std::vector<uint8_t> out(16 * 4 * 8, 0xEE);
    const std::vector<uint8_t> untouched = out;
    struct Case {
        const char *name;
        VdpRect rect;
    };
    for (const Case &c : {Case{"x1 beyond the width", {0, 0, 17, 8}},
                          Case{"y1 beyond the height", {0, 0, 16, 9}},
                          Case{"x0 above x1", {9, 0, 8, 8}},
                          Case{"y0 above y1", {0, 5, 16, 4}}}) {
        SCOPED_TRACE(c.name);
        // Captured anew in each round, so every refusal has to print its message exactly once and
        // nothing else.
        testing::internal::CaptureStderr();
        EXPECT_EQ(getNative(surface, &c.rect, out.data(), 64), VDP_STATUS_ERROR);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "VDPAU: illegal rect!\n");
    }
    EXPECT_EQ(out, untouched);
    // The rectangle has to be judged before the surface is locked; a refusal after the lock would
    // be counted here.
    EXPECT_EQ(chip_.count(ChipOp::Lock), 0u);
    EXPECT_FALSE(imp(surface)->m_bReadBack);
}

// Rows that follow each other on both sides go in one copy (the SSE2 one when both ends
// are aligned), others row by row; every layout reads the same bytes.
TEST_F(OutputSurfaceTest, ReadBacksCopyTheRectangleByteForByteInEveryLayout)
{
    constexpr uint32_t kWidth = 21, kHeight = 7;  // 84-byte rows: the SSE2 copy has a tail
    struct Case {
        const char *name;
        bool packed;           // the surface's rows are exactly 4 x width
        VdpRect rect;
        uint32_t pitch;        // of the destination
        uint32_t misalign;     // bytes the destination starts past 16-byte alignment
    };
    // In the first case row 4 starts at 4 * 84 = 336 = 21 * 16, so the source is aligned too, and
    // the three rows make 252 bytes: 15 blocks of 16 and a tail of 12. The fourth case copies 56
    // of each 84 bytes, and the last has 104-byte destination rows; neither can go in one copy.
    const Case cases[] = {
        {"contiguous, aligned", true, {0, 4, kWidth, kHeight}, 4 * kWidth, 0},
        {"contiguous, unaligned", true, {0, 0, kWidth, kHeight}, 4 * kWidth, 4},
        {"padded surface rows", false, {0, 0, kWidth, kHeight}, 4 * kWidth, 0},
        {"part of a row", true, {3, 2, 17, 6}, 4 * 14, 0},
        {"wider destination rows", true, {0, 0, kWidth, kHeight}, 4 * kWidth + 20, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set only around the creation, since the row layout is settled when the resource is made
        // and the next round needs to start from padded rows again.
        chip_.packedRows = c.packed;
        const VdpOutputSurface surface = makeOutputSurface(kWidth, kHeight);
        chip_.packedRows = false;
        Chip::Resource *r = resourceOf(surface);
        // Without an aligned surface the first case would no longer be the aligned one, and the
        // copy it is meant for would go untested.
        ASSERT_EQ(reinterpret_cast<uintptr_t>(r->luma()) % 16, 0u);
        for (size_t i = 0; i < r->bytes(); ++i)
            r->luma()[i] = static_cast<uint8_t>(i * 11 + i / 7);

        const uint32_t rows = c.rect.y1 - c.rect.y0, rowBytes = 4 * (c.rect.x1 - c.rect.x0);
        // The 32 spare bytes cover the largest shift of the start: up to 15 bytes to reach
        // alignment and up to 8 of wanted misalignment.
        std::vector<uint8_t> buffer(size_t{c.pitch} * rows + 32, 0xEE);
        // Moves up to the next multiple of 16 and then by the misalignment. An address ending in 8
        // gives (16 - 8) % 16 = 8; the outer remainder turns 16 into 0 when the buffer is aligned
        // already.
        uint8_t *out = buffer.data() + (16 - reinterpret_cast<uintptr_t>(buffer.data()) % 16) % 16 +
                       c.misalign;
        ASSERT_EQ(getNative(surface, &c.rect, out, c.pitch), VDP_STATUS_OK);
        for (uint32_t y = 0; y < rows; ++y) {
            const uint8_t *expected = r->luma() + size_t{r->pitch} * (c.rect.y0 + y) + 4 * c.rect.x0;
            ASSERT_EQ(std::memcmp(out + size_t{c.pitch} * y, expected, rowBytes), 0) << "row " << y;
            // Only the last case has room after its rows. The first byte of that gap has to keep
            // its marker, so copying whole destination rows would fail.
            if (c.pitch > rowBytes) {
                ASSERT_EQ(out[size_t{c.pitch} * y + rowBytes], 0xEE) << "row " << y;
            }
        }
        EXPECT_EQ(chip_.locks.back().Flags, D3DDDI_LOCK_READONLY);
        EXPECT_TRUE(imp(surface)->m_bReadBack);
        EXPECT_EQ(chip_.openLocks(), 0);
    }
}

// A lock that fails has to be passed on as an error, and a read-back that failed must not mark the
// surface as read.
TEST_F(OutputSurfaceTest, FailedLocksAndYCbCrUploadsAreRefused)
{
    const VdpOutputSurface surface = makeOutputSurface(8, 8);
    const Pixels source(32, 8, 1);
    chip_.FailNext(ChipOp::Lock, kqgtest::kChipBadArgument);
    EXPECT_EQ(putNative(surface, source, nullptr), VDP_STATUS_ERROR);
    std::vector<uint8_t> out(32 * 8);
    // The earlier failure was used up by the upload, so the read-back needs one of its own.
    chip_.FailNext(ChipOp::Lock, kqgtest::kChipBadArgument);
    EXPECT_EQ(getNative(surface, nullptr, out.data(), 32), VDP_STATUS_ERROR);
    EXPECT_FALSE(imp(surface)->m_bReadBack);

    const void *data[] = {source.bytes.data()};
    // YV12 has three planes while only one pointer and one pitch are given, so the refusal has to
    // come before the planes are read.
    EXPECT_EQ(fn<VdpOutputSurfacePutBitsYCbCr>(VDP_FUNC_ID_OUTPUT_SURFACE_PUT_BITS_Y_CB_CR)(
                  surface, VDP_YCBCR_FORMAT_YV12, data, &source.pitch, nullptr, nullptr),
              VDP_STATUS_INVALID_Y_CB_CR_FORMAT);
    EXPECT_EQ(chip_.openLocks(), 0);
}

// Source and destination are each cut to their own surface: 98 x 99 onto 70 x 40 becomes 14 x 7
// onto 54 x 28. The cut does not keep the scale, and the expected rectangles rest on that.
TEST_F(OutputSurfaceTest, BitmapBlendsAreCutToTheBitmapAndTheSurface)
{
    const VdpOutputSurface surface = makeOutputSurface(64, 48);
    const VdpBitmapSurface bitmap = makeBitmap(16, 8, VDP_RGBA_FORMAT_B8G8R8A8);
    // Fetched right after the bitmap was made, while its creation is still the last one recorded.
    void *bitmapResource = chip_.creations.back().handle;
    const VdpRect source{2, 1, 100, 100}, destination{10, 20, 80, 60};
    ASSERT_EQ(blendBitmap(surface, &destination, bitmap, &source), VDP_STATUS_OK);
    ASSERT_EQ(chip_.alphaBlts.size(), 1u);
    const __KQG_VIDEO_BLT_ARG &blt = chip_.alphaBlts.back();
    EXPECT_EQ(blt.hSrcResource, bitmapResource);
    EXPECT_EQ(blt.srcRect, (RECT{2, 1, 16, 8}));
    EXPECT_EQ(blt.hDstResource, imp(surface)->m_resource);
    EXPECT_EQ(blt.dstRect, (RECT{10, 20, 64, 48}));
    EXPECT_EQ(blt.forceCsc, 0u);

    // A null rectangle stands for the whole of its surface, on either side.
    ASSERT_EQ(blendBitmap(surface, nullptr, bitmap, nullptr), VDP_STATUS_OK);
    EXPECT_EQ(chip_.alphaBlts.back().srcRect, (RECT{0, 0, 16, 8}));
    EXPECT_EQ(chip_.alphaBlts.back().dstRect, (RECT{0, 0, 64, 48}));
}

// The damage list grows only when the rectangle is a new one. Six equal blends fill slot 0 and
// leave the index at 1, the next slot to write; a different rectangle then goes to slot 1 and
// moves the index to 2.
TEST_F(OutputSurfaceTest, RepeatedBlendsStoreOneDamageRectangleAndAdvanceTheIndex)
{
    const VdpOutputSurface surface = makeOutputSurface(64, 48);
    const VdpBitmapSurface bitmap = makeBitmap(16, 8, VDP_RGBA_FORMAT_A8);
    const VdpRect rect{4, 4, 20, 12}, other{30, 30, 40, 40};
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(blendBitmap(surface, &rect, bitmap, nullptr), VDP_STATUS_OK);
    VdpOutputSurfaceImp *s = imp(surface);
    EXPECT_TRUE(s->m_bOverlayDrawn);
    EXPECT_EQ(s->m_damageIndex, 1u);
    EXPECT_EQ(s->m_damageRects[0], rect);
    // The remaining slots must still be empty, which shows that the repeats were not stored
    // further along.
    for (uint32_t i = 1; i < VDP_OUTPUT_DAMAGE_RECTS; ++i)
        EXPECT_EQ(s->m_damageRects[i], (VdpRect{})) << i;

    ASSERT_EQ(blendBitmap(surface, &other, bitmap, nullptr), VDP_STATUS_OK);
    EXPECT_EQ(s->m_damageRects[1], other);
    EXPECT_EQ(s->m_damageIndex, 2u);
}

// The destination-alpha factor (the blend state's fifth member) alone sets the alpha flag,
// when it is ONE; both rectangles are cut to their surfaces.
TEST_F(OutputSurfaceTest, OutputSurfaceBlendsTakeTheirAlphaFlagFromTheBlendState)
{
    const VdpOutputSurface target = makeOutputSurface(64, 48), source = makeOutputSurface(32, 16);
    auto *render = fn<VdpOutputSurfaceRenderOutputSurface>(
        VDP_FUNC_ID_OUTPUT_SURFACE_RENDER_OUTPUT_SURFACE);
    // The braces zero every member, which makes the other factors ZERO, so the destination alpha
    // is the only factor that differs.
    VdpOutputSurfaceRenderBlendState one{};
    one.blend_factor_destination_alpha = VDP_OUTPUT_SURFACE_RENDER_BLEND_FACTOR_ONE;
    VdpOutputSurfaceRenderBlendState others{};
    others.blend_factor_source_color = VDP_OUTPUT_SURFACE_RENDER_BLEND_FACTOR_ONE;
    others.blend_factor_destination_color = VDP_OUTPUT_SURFACE_RENDER_BLEND_FACTOR_ONE;
    others.blend_factor_source_alpha = VDP_OUTPUT_SURFACE_RENDER_BLEND_FACTOR_ONE;
    others.blend_factor_destination_alpha = VDP_OUTPUT_SURFACE_RENDER_BLEND_FACTOR_ZERO;
    // A C client may store any 32-bit value in a factor: none but ONE's sets the flag, also
    // one whose low bits are ONE's.
    const auto factor = [](uint32_t value) {
        // The value is copied in as bytes because converting an integer outside an enumeration's
        // range to that type is undefined in C++.
        VdpOutputSurfaceRenderBlendState state{};
        std::memcpy(&state.blend_factor_destination_alpha, &value, sizeof value);
        return state;
    };
    const VdpOutputSurfaceRenderBlendState destinationAlpha =
        factor(VDP_OUTPUT_SURFACE_RENDER_BLEND_FACTOR_DST_ALPHA);
    // 0x11 has the low bits of ONE, which is 1, so a comparison that masked the factor would
    // wrongly set the flag.
    const VdpOutputSurfaceRenderBlendState beyond = factor(0xFFFFFFFF), lowBitsOne = factor(0x11);
    struct Case {
        const char *name;
        const VdpOutputSurfaceRenderBlendState *blend;
        uint32_t alpha;
    };
    // Both reach past their surfaces: the source is cut from (40, 20) to (32, 16) and the target
    // from (70, 50) to (64, 48).
    const VdpRect from{1, 2, 40, 20}, to{8, 8, 70, 50};
    for (const Case &c : {Case{"no blend state", nullptr, 0}, Case{"destination alpha one", &one, 1},
                          Case{"other factors one", &others, 0},
                          Case{"destination alpha DST_ALPHA", &destinationAlpha, 0},
                          Case{"destination alpha 0xFFFFFFFF", &beyond, 0},
                          Case{"destination alpha 0x11", &lowBitsOne, 0}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(render(target, &to, source, &from, nullptr, c.blend, 0), VDP_STATUS_OK);
        const __KQG_VIDEO_BLT_ARG &blt = chip_.alphaBlts.back();
        // The alpha flag travels in this field of the engine's argument, so the field's name does
        // not tell what is checked here.
        EXPECT_EQ(blt.forceCsc, c.alpha);
        EXPECT_EQ(blt.hSrcResource, imp(source)->m_resource);
        EXPECT_EQ(blt.srcRect, (RECT{1, 2, 32, 16}));
        EXPECT_EQ(blt.dstRect, (RECT{8, 8, 64, 48}));
    }
    EXPECT_TRUE(imp(target)->m_bOverlayDrawn);
}

// A rectangle past any edge of its surface, also one whose left or top coordinate is past
// 2^31 (a small negative number wrapped), reaches the engine cut to the picture: the blend
// draws and reads nothing outside it, and the damage it leaves (which the next mix fills)
// lies on it too.
TEST_F(OutputSurfaceTest, BlendRectanglesPastAnyEdgeAreCutToThePictures)
{
    const VdpOutputSurface target = makeOutputSurface(64, 48), source = makeOutputSurface(32, 16);
    const VdpBitmapSurface bitmap = makeBitmap(32, 16, VDP_RGBA_FORMAT_B8G8R8A8);
    auto *renderOutput = fn<VdpOutputSurfaceRenderOutputSurface>(
        VDP_FUNC_ID_OUTPUT_SURFACE_RENDER_OUTPUT_SURFACE);
    const VdpRect inside{4, 4, 12, 12};
    struct Case {
        const char *name;
        VdpRect destination, source;
    };
    // Read as signed numbers, 0xFFFFFFF0 is -16 and 0xFFFFFFFC is -4. The third case is past the
    // right edge if read unsigned and left of the picture if read signed; under either reading the
    // result has to lie on the picture.
    const Case cases[] = {
        {"destination left wrapped", {0xFFFFFFF0, 4, 16, 20}, inside},
        {"destination top wrapped", {4, 0xFFFFFFF0, 20, 16}, inside},
        {"destination past 2^31 to past the right", {0x80000000, 0, 0xFFFFFFFF, 16}, inside},
        {"destination past the right and bottom", {8, 8, 70, 50}, inside},
        {"source left and top wrapped", inside, {0xFFFFFFFC, 0xFFFFFFFC, 8, 8}},
        {"source past 2^31", inside, {0x80000000, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFF}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both blend entry points run with the same rectangles, since each has to cut them. The
        // two sources are both 32 x 16, so one limit serves both.
        for (const bool fromBitmap : {false, true}) {
            SCOPED_TRACE(fromBitmap ? "bitmap" : "output surface");
            ASSERT_EQ(fromBitmap ? blendBitmap(target, &c.destination, bitmap, &c.source)
                                 : renderOutput(target, &c.destination, source, &c.source, nullptr,
                                                nullptr, 0),
                      VDP_STATUS_OK);
            const __KQG_VIDEO_BLT_ARG &blt = chip_.alphaBlts.back();
            EXPECT_TRUE(onPicture(blt.dstRect, 64, 48));
            EXPECT_TRUE(onPicture(blt.srcRect, 32, 16));
            // The whole list is checked after each blend, so rectangles left by earlier cases
            // count as well; unused slots are all zero and pass.
            for (const VdpRect &damage : imp(target)->m_damageRects)
                EXPECT_TRUE(onPicture(RECT{int32_t(damage.x0), int32_t(damage.y0),
                                           int32_t(damage.x1), int32_t(damage.y1)},
                                      64, 48));
        }
    }
}

// A subtitle put at a left edge past 2^31 and then moved is erased on the picture only.
TEST_F(OutputSurfaceTest, AnIndexedRectanglePastAnyEdgeIsErasedOnThePictureOnly)
{
    const VdpOutputSurface surface = makeOutputSurface(32, 16);
    const std::vector<uint32_t> table(256, 0x00FFFFFF);
    const Pixels source(16, 8, 1);
    // The wrapped corner is (-8, -8), so only the 8 x 8 pixels at the origin are on the surface.
    // The second rectangle differs from the first, which is what triggers the erase.
    const VdpRect wrapped{0xFFFFFFF8, 0xFFFFFFF8, 8, 8}, next{0, 0, 8, 8};
    ASSERT_EQ(putIndexed(surface, VDP_INDEXED_FORMAT_A8I8, source, &wrapped, table.data()), VDP_STATUS_OK);
    const size_t fills = chip_.fills.size();
    ASSERT_EQ(putIndexed(surface, VDP_INDEXED_FORMAT_A8I8, source, &next, table.data()), VDP_STATUS_OK);
    ASSERT_EQ(chip_.fills.size(), fills + 1);
    // The erase must use the cut rectangle: the stored corner, handed on as it came, would have
    // negative edges.
    EXPECT_TRUE(onPicture(chip_.fills.back().DstRect, 32, 16));
}

}  // namespace
