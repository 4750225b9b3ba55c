// VDPAU video surfaces over the recording chip-device double: creation limits, slot
// release, uploads into the surface's own resource and read-backs of uploaded and decoded
// pictures, byte for byte against the test's own repacking; and a YUY2 upload read back
// over the real chip device and the emulated kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vdpau/VdpDeviceImp.h"
#include "vdpau/VdpVideoSurfaceImp.h"
#include "vdpau_fixture.h"

namespace {

using Chip = kqgtest::ChipDeviceDouble;

// One plane of application memory: `rows` rows of `pitch` bytes, a pattern of the seed.
struct Plane {
    // The row number is added to each byte so that rows keep differing when the pitch makes the
    // 13-step repeat. At a pitch of 256 each row starts 3328 bytes further into the pattern, which
    // is 0 modulo 256, so without the row term all rows would be equal and a copy from the wrong
    // row would pass.
    Plane(uint32_t pitchBytes, uint32_t rowCount, uint8_t seed) : pitch(pitchBytes), rows(rowCount)
    {
        bytes.resize(size_t{pitch} * rows);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(i * 13 + seed + i / pitch);
    }
    // Unchecked: x may run past the picture's width into the padding up to `pitch`, and y must
    // stay below `rows`.
    uint8_t at(uint32_t x, uint32_t y) const { return bytes[size_t{pitch} * y + x]; }

    uint32_t pitch;
    uint32_t rows;
    std::vector<uint8_t> bytes;
};

// The plane and pitch arrays of a put or get.
template <typename Pointer>
struct Arguments {
    // Stores raw pointers into the planes' vectors, so the planes must outlive this object and
    // must not be resized while it is in use. The order of `planes` becomes the plane order of the
    // call.
    explicit Arguments(const std::vector<Plane *> &planes)
    {
        for (Plane *p : planes) {
            data.push_back(p->bytes.data());
            pitches.push_back(p->pitch);
        }
    }
    std::vector<Pointer> data;
    std::vector<uint32_t> pitches;
};

// Calls the driver through the entry points looked up by function id, as an application does, and
// then looks behind the handles: `imp` gives the surface object and `chip_` the recorded locks,
// creations and resource bytes.
class VideoSurfaceTest : public vdputest::VdpauChipDoubleTest {
protected:
    VdpStatus put(VdpVideoSurface surface, VdpYCbCrFormat format, const std::vector<Plane *> &planes)
    {
        const Arguments<const void *> a(planes);
        return fn<VdpVideoSurfacePutBitsYCbCr>(VDP_FUNC_ID_VIDEO_SURFACE_PUT_BITS_Y_CB_CR)(
            surface, format, a.data.data(), a.pitches.data());
    }
    VdpStatus get(VdpVideoSurface surface, VdpYCbCrFormat format, const std::vector<Plane *> &planes)
    {
        const Arguments<void *> a(planes);
        return fn<VdpVideoSurfaceGetBitsYCbCr>(VDP_FUNC_ID_VIDEO_SURFACE_GET_BITS_Y_CB_CR)(
            surface, format, a.data.data(), a.pitches.data());
    }
    // Gives tests the object behind a handle, for its slot (`m_subIndex`) and its own resource
    // (`m_ownResource`), which the API does not show.
    VdpVideoSurfaceImp *imp(VdpVideoSurface surface)
    {
        return object<VdpVideoSurfaceImp>("vdp_get_video_surface_imp", surface);
    }
    // Decodes an empty picture into the surface, and fills its slot with a pattern.
    Chip::Resource *decodeInto(VdpDecoder decoder, VdpVideoSurface surface)
    {
        // Rendering has to come first: the array and the surface's slot index that the lines below
        // read are looked up only after it.
        EXPECT_EQ(render(decoder, surface, vdputest::FramePicture(), {}), VDP_STATUS_OK);
        Chip::Resource *array = chip_.resource(device()->m_renderTargets);
        // Fatal assertions need a function returning void, so a missing array is reported as null
        // and the callers stop on it with ASSERT_NE.
        if (!array)
            return nullptr;
        // `at` throws if the surface was given no valid slot, rather than letting the pattern land
        // in foreign memory.
        std::vector<uint8_t> &picture = array->pictures.at(imp(surface)->m_subIndex);
        // The whole picture is filled, luma, chroma and padding alike. A step of 31 instead of the
        // 13 of `Plane` makes a plane that was not written tell itself apart from a copied one.
        for (size_t i = 0; i < picture.size(); ++i)
            picture[i] = static_cast<uint8_t>(i * 31 + i / array->pitch);
        return array;
    }
};

TEST_F(VideoSurfaceTest, CreationRefusesChromaBeyond422AndADeviceWithoutAFreeSlot)
{
    VdpStatus status;
    // The same size succeeds further down with the default chroma type, so the chroma type alone
    // explains this refusal.
    EXPECT_EQ(makeSurface(64, 64, &status, VDP_CHROMA_TYPE_444), 0u);
    EXPECT_EQ(status, VDP_STATUS_ERROR);

    // Half the slots in use, half held by a mixer: nothing free.
    for (int slot = 0; slot < VDP_RENDER_TARGET_SLOTS; ++slot)
        (slot % 2 ? device()->m_rtInUse : device()->m_rtHoldCount)[slot] = 1;
    // Odd slots are marked only in `m_rtInUse` and even ones only in `m_rtHoldCount`, so creation
    // is refused here only if it looks at both arrays. Checking just one would find half of the
    // slots free.
    EXPECT_EQ(makeSurface(64, 64, &status), 0u);
    EXPECT_EQ(status, VDP_STATUS_RESOURCES);
    // Slot 31 is odd, so its in-use mark is the only thing holding it; clearing that frees exactly
    // one slot, and one is enough for a creation to succeed.
    device()->m_rtInUse[31] = 0;
    EXPECT_NE(makeSurface(64, 64, &status), 0u);
    EXPECT_EQ(status, VDP_STATUS_OK);
    // No surface or mixer stands behind these marks, so they are wiped by hand before the fixture
    // takes the device down.
    for (int slot = 0; slot < VDP_RENDER_TARGET_SLOTS; ++slot)
        device()->m_rtInUse[slot] = device()->m_rtHoldCount[slot] = 0;
}

TEST_F(VideoSurfaceTest, NV12UploadsRotateThroughTheirOwnArrayAndLeaveDecodeSlotsAlone)
{
    const VdpDecoder decoder = makeDecoder(64, 32);
    const VdpVideoSurface decoded = makeSurface(64, 32);
    // Puts a decoded picture into slot 0 first, so that there is a foreign slot and a shared array
    // which the uploads and the destroy below could damage.
    ASSERT_NE(decodeInto(decoder, decoded), nullptr);
    ASSERT_EQ(imp(decoded)->m_subIndex, 0);

    const VdpVideoSurface uploaded = makeSurface(64, 32);
    // Both pitches are wider than the 64-byte rows and differ from each other, so neither can
    // stand in for the other.
    Plane luma(80, 32, 1), chroma(96, 16, 2);
    std::vector<uint32_t> subresources;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(put(uploaded, VDP_YCBCR_FORMAT_NV12, {&luma, &chroma}), VDP_STATUS_OK);
        // The last recorded lock tells which picture of the array the upload just wrote.
        subresources.push_back(chip_.locks.back().SubResourceIndex);
    }
    // Ten uploads go over nine pictures: the first nine take 0 to 8 and the tenth wraps round to
    // 0.
    EXPECT_EQ(subresources, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 0}));
    // The decode array was made earlier, so the latest creation is the uploaded surface's own
    // array.
    EXPECT_EQ(chip_.creations.back().description.SurfCount, 9u);
    // An index of -1 means that the surface holds no decode slot, although it has a picture.
    // Destroying it must therefore release its own array and leave the slot marks as they are.
    EXPECT_EQ(imp(uploaded)->m_subIndex, -1);

    ASSERT_EQ(destroySurface(uploaded), VDP_STATUS_OK);
    EXPECT_EQ(device()->m_rtInUse[0], 1u) << "the upload freed another surface's decode slot";
    // The one resource left is the device's render-target array with the picture of `decoded`.
    EXPECT_EQ(chip_.liveResources(), 1u) << "the own array outlived its surface";
}

TEST_F(VideoSurfaceTest, DestroyingReleasesTheSlotExceptInABrowser)
{
    const VdpDecoder decoder = makeDecoder(64, 32);
    const VdpVideoSurface first = makeSurface(64, 32), second = makeSurface(64, 32);
    ASSERT_NE(decodeInto(decoder, first), nullptr);
    // Decoding in this order gives `first` slot 0 and `second` slot 1, the indices checked below.
    ASSERT_NE(decodeInto(decoder, second), nullptr);

    ASSERT_EQ(destroySurface(first), VDP_STATUS_OK);
    EXPECT_EQ(device()->m_rtInUse[0], 0u);
    // The flag is on only around the second destroy, so it is the one difference between the two
    // releases.
    flashPlayer() = 1;
    ASSERT_EQ(destroySurface(second), VDP_STATUS_OK);
    flashPlayer() = 0;
    // With the flag set the slot stays marked as in use after its surface is gone.
    EXPECT_EQ(device()->m_rtInUse[1], 1u);
}

TEST_F(VideoSurfaceTest, ReadingASurfaceWithoutPictureWritesNothing)
{
    // A new surface has neither a decoded picture nor an own resource, so there is nothing to read
    // from.
    const VdpVideoSurface surface = makeSurface(32, 16);
    Plane luma(40, 16, 5), cr(24, 8, 6), cb(24, 8, 7);
    const Plane original = luma;
    testing::internal::CaptureStderr();
    // The call still answers OK; the message on stderr, compared in full below, is the only sign
    // that the planes were not filled.
    EXPECT_EQ(get(surface, VDP_YCBCR_FORMAT_YV12, {&luma, &cr, &cb}), VDP_STATUS_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "the surface is not rendered or put before\n");
    EXPECT_EQ(luma.bytes, original.bytes);
    EXPECT_EQ(chip_.count(kqgtest::ChipOp::Lock), 0u);
}

// Each upload lands in the own resource as the chip device keeps it: YV12 and YUYV as YUY2
// words, NV12 as planes; the application's pitches are not the surface's.
TEST_F(VideoSurfaceTest, UploadsRepackEveryFormatAtThePitchesGiven)
{
    // Neither side is a multiple of 16 (70 = 4 * 16 + 6, 46 = 2 * 16 + 14), so block-wise copies
    // are left with a tail in each row.
    constexpr uint32_t kWidth = 70, kHeight = 46;
    struct Case {
        const char *name;
        VdpYCbCrFormat format;
    };
    for (const Case &c : {Case{"YV12", VDP_YCBCR_FORMAT_YV12}, Case{"YUYV", VDP_YCBCR_FORMAT_YUYV},
                          Case{"NV12", VDP_YCBCR_FORMAT_NV12}}) {
        SCOPED_TRACE(c.name);
        const VdpVideoSurface surface = makeSurface(kWidth, kHeight);
        // Each plane gets a pitch of its own: 80 for luma, 41 for Cr, 49 for Cb, 152 for YUYV and
        // 88 for the NV12 chroma. Using one plane's pitch for another shifts every row after the
        // first.
        Plane luma(kWidth + 10, kHeight, 1), cr(kWidth / 2 + 6, kHeight / 2, 2),
            cb(kWidth / 2 + 14, kHeight / 2, 3), yuyv(2 * kWidth + 12, kHeight, 4),
            uv(kWidth + 18, kHeight / 2, 5);
        // YV12 hands over Cr before Cb, while the words in the surface hold Cb first. Mixing up
        // the two orders swaps the colours without any error status.
        const std::vector<Plane *> planes =
            c.format == VDP_YCBCR_FORMAT_YV12 ? std::vector<Plane *>{&luma, &cr, &cb}
            : c.format == VDP_YCBCR_FORMAT_YUYV ? std::vector<Plane *>{&yuyv}
                                                : std::vector<Plane *>{&luma, &uv};
        ASSERT_EQ(put(surface, c.format, planes), VDP_STATUS_OK);
        // The resource exists only after a put, so it is looked up here and not right after the
        // surface is made.
        Chip::Resource *own = chip_.resource(imp(surface)->m_ownResource);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->format, c.format == VDP_YCBCR_FORMAT_NV12 ? D3DFourCC("NV12") : D3DFourCC("YUY2"));
        for (uint32_t y = 0; y < kHeight; ++y) {
            // A surface's first upload goes into picture 0 of its resource, the one `luma()` gives
            // when called without an index.
            const uint8_t *row = own->luma() + size_t{own->pitch} * y;
            for (uint32_t x = 0; x < kWidth; ++x) {
                if (c.format == VDP_YCBCR_FORMAT_NV12) {
                    ASSERT_EQ(row[x], luma.at(x, y)) << x << "," << y;
                    // y doubles as the chroma row here: the first 23 of the 46 picture rows also
                    // walk through the 23 chroma rows.
                    if (y < kHeight / 2) {
                        ASSERT_EQ(own->chroma()[size_t{own->pitch} * y + x], uv.at(x, y)) << x << "," << y;
                    }
                } else if (c.format == VDP_YCBCR_FORMAT_YUYV) {
                    ASSERT_EQ(row[2 * x], yuyv.at(2 * x, y)) << x << "," << y;
                    ASSERT_EQ(row[2 * x + 1], yuyv.at(2 * x + 1, y)) << x << "," << y;
                } else {
                    // A YUY2 word is Y0 Cb Y1 Cr, so even bytes are luma and odd bytes are Cb for
                    // even x and Cr for odd x. The pixel (5, 3) has its luma in byte 10 and Cr
                    // sample (2, 1) in byte 11. Each chroma row serves two picture rows.
                    ASSERT_EQ(row[2 * x], luma.at(x, y)) << x << "," << y;
                    const Plane &chroma = x % 2 ? cr : cb;
                    ASSERT_EQ(row[2 * x + 1], chroma.at(x / 2, y / 2)) << x << "," << y;
                }
            }
        }
        // Each lock the upload took must have been given back; a forgotten unlock shows up as a
        // count above 0.
        EXPECT_EQ(chip_.openLocks(), 0);
    }
}

TEST_F(VideoSurfaceTest, UploadedPicturesReadBackInTheirOwnFormatsOnly)
{
    constexpr uint32_t kWidth = 20, kHeight = 8;
    const VdpVideoSurface yuy2 = makeSurface(kWidth, kHeight), nv12 = makeSurface(kWidth, kHeight);
    Plane yuyv(2 * kWidth + 8, kHeight, 9), luma(kWidth + 4, kHeight, 1), uv(kWidth + 4, kHeight / 2, 2);
    ASSERT_EQ(put(yuy2, VDP_YCBCR_FORMAT_YUYV, {&yuyv}), VDP_STATUS_OK);
    ASSERT_EQ(put(nv12, VDP_YCBCR_FORMAT_NV12, {&luma, &uv}), VDP_STATUS_OK);

    Plane out(2 * kWidth + 8, kHeight, 0);
    // Captured only to keep the driver's output out of the test log; the text is not compared.
    testing::internal::CaptureStderr();
    EXPECT_EQ(get(yuy2, VDP_YCBCR_FORMAT_YUYV, {&out}), VDP_STATUS_OK);
    testing::internal::GetCapturedStderr();
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < 2 * kWidth; ++x)
            ASSERT_EQ(out.at(x, y), yuyv.at(x, y)) << x << "," << y;

    // Keeps the luma bytes as uploaded, to show that the refused read-back into the same plane
    // wrote none of it.
    const Plane before = luma;
    EXPECT_EQ(get(yuy2, VDP_YCBCR_FORMAT_NV12, {&luma, &uv}), VDP_STATUS_INVALID_Y_CB_CR_FORMAT);
    EXPECT_EQ(get(nv12, VDP_YCBCR_FORMAT_YUYV, {&out}), VDP_STATUS_INVALID_Y_CB_CR_FORMAT);
    EXPECT_EQ(luma.bytes, before.bytes);
    // This surface's resource was made as NV12 by its first upload, and a later put in another
    // layout is refused instead of remaking it.
    EXPECT_EQ(put(nv12, VDP_YCBCR_FORMAT_YUYV, {&yuyv}), VDP_STATUS_INVALID_Y_CB_CR_FORMAT);
    EXPECT_EQ(put(nv12, static_cast<VdpYCbCrFormat>(2), {&yuyv}), VDP_STATUS_INVALID_Y_CB_CR_FORMAT);
}

// A decoded picture read back from its slot of the render-target array, whose pictures are
// 16-row aligned: the chroma plane starts behind the aligned luma rows.
TEST_F(VideoSurfaceTest, DecodedPicturesReadBackInEveryFormat)
{
    struct Case {
        const char *name;
        uint32_t width, height;
        VdpYCbCrFormat format;
    };
    for (const Case &c : {Case{"YV12 of 1920 x 1080", 1920, 1080, VDP_YCBCR_FORMAT_YV12},
                          Case{"YV12", 70, 46, VDP_YCBCR_FORMAT_YV12},
                          Case{"YUYV", 70, 46, VDP_YCBCR_FORMAT_YUYV},
                          Case{"NV12", 70, 46, VDP_YCBCR_FORMAT_NV12}}) {
        SCOPED_TRACE(c.name);
        const VdpDecoder decoder = makeDecoder(c.width, c.height);
        const VdpVideoSurface surface = makeSurface(c.width, c.height);
        Chip::Resource *array = decodeInto(decoder, surface);
        ASSERT_NE(array, nullptr);
        const uint8_t *picture = array->luma(imp(surface)->m_subIndex);
        const uint32_t pitch = array->pitch;
        // The chroma offset rounds the height up to 16 rows: 1080 becomes 1088 and 46 becomes 48.
        // Reading at the plain height would take padding rows for chroma.
        const uint8_t *chroma = picture + size_t{pitch} * ((c.height + 15) / 16 * 16);
        const auto lumaAt = [&](uint32_t x, uint32_t y) { return picture[size_t{pitch} * y + x]; };
        const auto chromaAt = [&](uint32_t i, uint32_t row) { return chroma[size_t{pitch} * row + i]; };

        Plane luma(c.width + 6, c.height, 0), cr(c.width / 2 + 10, c.height / 2, 0),
            cb(c.width / 2 + 2, c.height / 2, 0), yuyv(2 * c.width + 4, c.height, 0),
            uv(c.width + 12, c.height / 2, 0);
        const std::vector<Plane *> planes =
            c.format == VDP_YCBCR_FORMAT_YV12 ? std::vector<Plane *>{&luma, &cr, &cb}
            : c.format == VDP_YCBCR_FORMAT_YUYV ? std::vector<Plane *>{&yuyv}
                                                : std::vector<Plane *>{&luma, &uv};
        ASSERT_EQ(get(surface, c.format, planes), VDP_STATUS_OK);
        // Only the read-only bit is compared, so the driver may set other lock flags beside it.
        EXPECT_EQ(chip_.locks.back().Flags & D3DDDI_LOCK_READONLY, D3DDDI_LOCK_READONLY);
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x) {
                // Cb and Cr alternate in a chroma row, one pair for two columns. Dropping the
                // lowest bit of x finds the pair: x = 5 gives Cb in byte 4 and Cr in byte 5, in
                // row y / 2.
                const uint8_t cbAt = chromaAt(x / 2 * 2, y / 2), crAt = chromaAt(x / 2 * 2 + 1, y / 2);
                if (c.format == VDP_YCBCR_FORMAT_YUYV) {
                    ASSERT_EQ(yuyv.at(2 * x, y), lumaAt(x, y)) << x << "," << y;
                    ASSERT_EQ(yuyv.at(2 * x + 1, y), x % 2 ? crAt : cbAt) << x << "," << y;
                    continue;
                }
                ASSERT_EQ(luma.at(x, y), lumaAt(x, y)) << x << "," << y;
                // From here y is used as a chroma row, of which there are only half as many as
                // picture rows.
                if (y >= c.height / 2)
                    continue;
                if (c.format == VDP_YCBCR_FORMAT_NV12) {
                    ASSERT_EQ(uv.at(x, y), chromaAt(x, y)) << x << "," << y;
                } else if (x < c.width / 2) {
                    // x now counts chroma samples, not pixels: sample 3 comes from bytes 6 (Cb)
                    // and 7 (Cr) of the interleaved row.
                    ASSERT_EQ(cb.at(x, y), chromaAt(2 * x, y)) << x << "," << y;
                    ASSERT_EQ(cr.at(x, y), chromaAt(2 * x + 1, y)) << x << "," << y;
                }
            }
        EXPECT_EQ(chip_.openLocks(), 0);
        destroySurface(surface);
        destroyDecoder(decoder);
    }
}

// A picture whose array a picture of another size replaced is gone; its read-back says so
// instead of reading the freed array. So it is when no array of the new size could be made
// in its place.
TEST_F(VideoSurfaceTest, APictureOfAReplacedArrayIsNotReadBack)
{
    for (const bool replaced : {true, false}) {
        SCOPED_TRACE(replaced ? "replaced" : "no array made in its place");
        const VdpDecoder decoder = makeDecoder(64, 32);
        const VdpVideoSurface surface = makeSurface(64, 32);
        ASSERT_NE(decodeInto(decoder, surface), nullptr);
        // The failure is set up only after the first decode, since that one needs an array of its
        // own. It is meant for the array of the 128-wide picture rendered next.
        if (!replaced)
            chip_.FailNext(kqgtest::ChipOp::CreateResource, kqgtest::kChipBadArgument);
        // The second decoder's size differs from that of the device's array, and this render is
        // what makes the device give up the 64 x 32 one.
        EXPECT_EQ(render(makeDecoder(128, 32), makeSurface(128, 32), vdputest::FramePicture(), {}),
                  replaced ? VDP_STATUS_OK : VDP_STATUS_ERROR);
        Plane luma(64, 32, 1), cr(32, 16, 2), cb(32, 16, 3);
        const Plane before = luma;
        // Remembered to prove that the read-back fails before it locks anything, not through a
        // lock that went wrong.
        const size_t locks = chip_.locks.size();
        EXPECT_EQ(get(surface, VDP_YCBCR_FORMAT_YV12, {&luma, &cr, &cb}), VDP_STATUS_ERROR);
        EXPECT_EQ(chip_.locks.size(), locks);
        EXPECT_EQ(luma.bytes, before.bytes);
    }
}

// A surface decoded by a decoder of another size reads back what its slot holds: the rows
// and columns of the array's pictures, whose chroma follows their own aligned luma; the
// application's planes past them stay as they were.
TEST_F(VideoSurfaceTest, APictureOfAnotherSizeReadsBackWhatItsSlotHolds)
{
    struct Case {
        const char *name;
        uint32_t decoderWidth, decoderHeight, width, height;
    };
    for (const Case &c : {Case{"taller", 64, 32, 64, 256}, Case{"shorter", 64, 64, 64, 16},
                          Case{"wider", 32, 32, 96, 32}}) {
        SCOPED_TRACE(c.name);
        const VdpDecoder decoder = makeDecoder(c.decoderWidth, c.decoderHeight);
        const VdpVideoSurface surface = makeSurface(c.width, c.height);
        Chip::Resource *array = decodeInto(decoder, surface);
        ASSERT_NE(array, nullptr);
        const uint8_t *picture = array->luma(imp(surface)->m_subIndex);
        const uint32_t pitch = array->pitch;
        // The chroma offset follows the decoder's height, not the surface's: in the "taller" case
        // it begins at row 32, not at row 256. No rounding is needed because the decoder heights,
        // 32 and 64, are multiples of 16 already.
        const uint8_t *chroma = picture + size_t{pitch} * c.decoderHeight;
        Plane luma(c.width, c.height, 1), uv(c.width, c.height / 2, 2);
        const Plane lumaBefore = luma, uvBefore = uv;
        ASSERT_EQ(get(surface, VDP_YCBCR_FORMAT_NV12, {&luma, &uv}), VDP_STATUS_OK);
        // Only the part common to surface and slot can be read: 64 x 32 for "taller", 64 x 16 for
        // "shorter" and 32 x 32 for "wider".
        const uint32_t columns = std::min(c.width, c.decoderWidth);
        const uint32_t rows = std::min(c.height, c.decoderHeight);
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x) {
                const bool held = x < columns && y < rows;
                ASSERT_EQ(luma.at(x, y), held ? picture[size_t{pitch} * y + x] : lumaBefore.at(x, y))
                    << x << "," << y;
                if (y >= c.height / 2)
                    continue;
                // Chroma has as many bytes per row as luma but half the rows, so "taller" fills 16
                // of its 128 chroma rows and the others keep their old bytes.
                ASSERT_EQ(uv.at(x, y),
                          x < columns && y < rows / 2 ? chroma[size_t{pitch} * y + x] : uvBefore.at(x, y))
                    << x << "," << y;
            }
        destroySurface(surface);
        destroyDecoder(decoder);
    }
}

TEST_F(VideoSurfaceTest, FailedResourceOrLockAnswersError)
{
    const VdpVideoSurface surface = makeSurface(16, 16);
    Plane yuyv(32, 16, 1);
    chip_.FailNext(kqgtest::ChipOp::CreateResource, kqgtest::kChipBadArgument);
    EXPECT_EQ(put(surface, VDP_YCBCR_FORMAT_YUYV, {&yuyv}), VDP_STATUS_ERROR);
    // A failed creation leaves the pointer null, so the next put tries to make the resource again.
    EXPECT_EQ(imp(surface)->m_ownResource, nullptr);
    // The resource can be made this time, so the failure falls on the lock of the upload itself.
    chip_.FailNext(kqgtest::ChipOp::Lock, kqgtest::kChipBadArgument);
    EXPECT_EQ(put(surface, VDP_YCBCR_FORMAT_YUYV, {&yuyv}), VDP_STATUS_ERROR);
    // The same surface accepts a put after both failures; neither leaves it unusable.
    EXPECT_EQ(put(surface, VDP_YCBCR_FORMAT_YUYV, {&yuyv}), VDP_STATUS_OK);
    EXPECT_EQ(chip_.openLocks(), 0);
}

// ---------------------------------------------------------------------------------------
// Read-backs and uploads against copying each byte on its own

// One plane of application memory whose first row starts `offset` bytes into its buffer
// (off the 16-byte alignment the SSE2 copies want when odd), random bytes throughout.
struct OffsetPlane {
    // The lead of `offset` bytes and 16 spare bytes at the end are random like the rows
    // themselves. Since the tests compare the whole buffer, a write just before the first row or
    // just after the last one shows up.
    OffsetPlane(uint32_t pitchBytes, uint32_t rowCount, uint32_t offsetBytes, std::mt19937 &random)
        : pitch(pitchBytes), offset(offsetBytes), bytes(offsetBytes + size_t{pitchBytes} * rowCount + 16)
    {
        for (uint8_t &b : bytes)
            b = static_cast<uint8_t>(random());
    }
    uint8_t *data() { return bytes.data() + offset; }
    // Counts from the first row, not from the start of the buffer, so an index is pitch * y + x
    // whatever the offset.
    uint8_t &at(size_t i) { return bytes[offset + i]; }

    uint32_t pitch, offset;
    std::vector<uint8_t> bytes;
};

struct PictureCase {
    const char *name;
    uint32_t width, height;
    uint32_t pitchExtra;  // bytes beyond the row's own, rounded to 16 when `aligned`
    bool aligned;
};

class PictureCopyTest : public VideoSurfaceTest, public ::testing::WithParamInterface<PictureCase> {
protected:
    // The planes a format takes, at the case's pitches and alignment.
    std::vector<OffsetPlane> planesOf(VdpYCbCrFormat format, std::mt19937 &random) const
    {
        const PictureCase &c = GetParam();
        // Aligned cases round up to 16: a 333-byte row gets 336 and a 640-byte row with 64 extra
        // gets 704. The others keep odd sizes, such as 208 + 7 = 215, so each row starts at a
        // different alignment.
        const auto pitch = [&](uint32_t bytes) {
            return c.aligned ? (bytes + c.pitchExtra + 15) / 16 * 16 : bytes + c.pitchExtra;
        };
        const uint32_t offset = c.aligned ? 0 : 3;
        // Chroma rows for every two picture rows, a last odd one included.
        const uint32_t w = c.width, h = c.height, chromaRows = (h + 1) / 2;
        std::vector<OffsetPlane> planes;
        if (format == VDP_YCBCR_FORMAT_YUYV) {
            planes.emplace_back(pitch(2 * w), h, offset, random);
        } else if (format == VDP_YCBCR_FORMAT_NV12) {
            planes.emplace_back(pitch(w), h, offset, random);
            // One byte further than luma, so even the aligned cases have one plane that does not
            // start on a 16-byte boundary.
            planes.emplace_back(pitch(w), chromaRows, offset + 1, random);
        } else {
            planes.emplace_back(pitch(w), h, offset, random);
            // Cr and Cb share one pitch, and the tests rely on that: they index both planes with
            // the pitch of plane 1.
            planes.emplace_back(pitch(w / 2), chromaRows, offset, random);  // Cr
            planes.emplace_back(pitch(w / 2), chromaRows, offset, random);  // Cb
        }
        return planes;
    }

    template <typename Pointer>
    static std::vector<Pointer> pointers(std::vector<OffsetPlane> &planes)
    {
        // The pointers lead into the planes' buffers and hold only as long as `planes` is neither
        // changed nor destroyed.
        std::vector<Pointer> out;
        for (OffsetPlane &p : planes)
            out.push_back(p.data());
        return out;
    }
    static std::vector<uint32_t> pitches(const std::vector<OffsetPlane> &planes)
    {
        std::vector<uint32_t> out;
        for (const OffsetPlane &p : planes)
            out.push_back(p.pitch);
        return out;
    }
    VdpStatus getBits(VdpVideoSurface s, VdpYCbCrFormat f, std::vector<OffsetPlane> &planes)
    {
        const std::vector<void *> data = pointers<void *>(planes);
        const std::vector<uint32_t> p = pitches(planes);
        return fn<VdpVideoSurfaceGetBitsYCbCr>(VDP_FUNC_ID_VIDEO_SURFACE_GET_BITS_Y_CB_CR)(
            s, f, data.data(), p.data());
    }
    VdpStatus putBits(VdpVideoSurface s, VdpYCbCrFormat f, std::vector<OffsetPlane> &planes)
    {
        const std::vector<const void *> data = pointers<const void *>(planes);
        const std::vector<uint32_t> p = pitches(planes);
        return fn<VdpVideoSurfacePutBitsYCbCr>(VDP_FUNC_ID_VIDEO_SURFACE_PUT_BITS_Y_CB_CR)(
            s, f, data.data(), p.data());
    }
};

const VdpYCbCrFormat kFormats[] = {VDP_YCBCR_FORMAT_NV12, VDP_YCBCR_FORMAT_YV12, VDP_YCBCR_FORMAT_YUYV};

// A decoded picture read into planes of every format: each byte where reading it alone
// puts it, and nothing else of the planes touched.
TEST_P(PictureCopyTest, DecodedPicturesReadBackByteForByte)
{
    const PictureCase &c = GetParam();
    // A fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 random(76);
    const VdpDecoder decoder = makeDecoder(c.width, c.height);
    const VdpVideoSurface surface = makeSurface(c.width, c.height);
    Chip::Resource *array = decodeInto(decoder, surface);
    ASSERT_NE(array, nullptr);
    const uint8_t *picture = array->luma(imp(surface)->m_subIndex);
    const uint32_t pitch = array->pitch, w = c.width, h = c.height;
    const uint8_t *chroma = picture + size_t{pitch} * ((h + 15) / 16 * 16);
    for (const VdpYCbCrFormat format : kFormats) {
        SCOPED_TRACE(testing::Message() << "format " << format);
        std::vector<OffsetPlane> planes = planesOf(format, random);
        // Starts as a copy of the random planes, and only bytes the driver should write are
        // changed below. Padding, lead and spare bytes thus keep their values and are checked as
        // well.
        std::vector<OffsetPlane> expected = planes;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint8_t luma = picture[size_t{pitch} * y + x];
                const uint8_t pair = chroma[size_t{pitch} * (y / 2) + x];  // Cb at even x, Cr at odd
                if (format == VDP_YCBCR_FORMAT_YUYV) {
                    expected[0].at(size_t{expected[0].pitch} * y + 2 * x) = luma;
                    // Only whole pairs of columns carry chroma. At a width of 333 that is 332
                    // columns; the last one gets its luma byte and its chroma byte stays as it
                    // was.
                    if (x < w / 2 * 2)
                        expected[0].at(size_t{expected[0].pitch} * y + 2 * x + 1) = pair;
                    continue;
                }
                expected[0].at(size_t{expected[0].pitch} * y + x) = luma;
                // An odd height rounds down here: 97 rows give 48 chroma rows, while `planesOf`
                // makes 49, so the last one must come back untouched.
                if (y >= h / 2)
                    continue;
                const uint8_t inRow = chroma[size_t{pitch} * y + x];
                // NV12 takes the interleaved row as it is, with the odd last byte included. YV12
                // splits whole pairs: odd x goes to Cr (plane 1) and even x to Cb (plane 2), both
                // at x / 2.
                if (format == VDP_YCBCR_FORMAT_NV12)
                    expected[1].at(size_t{expected[1].pitch} * y + x) = inRow;
                else if (x < w / 2 * 2)
                    expected[x % 2 ? 1 : 2].at(size_t{expected[1].pitch} * y + x / 2) = inRow;
            }
        ASSERT_EQ(getBits(surface, format, planes), VDP_STATUS_OK);
        for (size_t i = 0; i < planes.size(); ++i)
            ASSERT_EQ(planes[i].bytes, expected[i].bytes) << "plane " << i;
    }
    EXPECT_EQ(chip_.openLocks(), 0);
}

// Uploads of every format into the surface's own picture, and the YUY2 words read back
// out of it: each byte where moving it alone puts it.
TEST_P(PictureCopyTest, UploadsAndTheirReadBacksMoveEachByteAlone)
{
    const PictureCase &c = GetParam();
    const uint32_t w = c.width, h = c.height, pairs = w / 2;
    std::mt19937 random(73);
    for (const VdpYCbCrFormat format : kFormats) {
        SCOPED_TRACE(testing::Message() << "format " << format);
        const VdpVideoSurface surface = makeSurface(w, h);
        std::vector<OffsetPlane> planes = planesOf(format, random);
        ASSERT_EQ(putBits(surface, format, planes), VDP_STATUS_OK);  // makes the own picture
        Chip::Resource *own = chip_.resource(imp(surface)->m_ownResource);
        ASSERT_NE(own, nullptr);
        // New random planes, so that the second upload cannot pass on bytes left over from the
        // first.
        planes = planesOf(format, random);
        // The first put went into picture 0, so the NV12 put under test lands in picture 1, while
        // the YUY2 resource is written at 0 again.
        const uint32_t sub = format == VDP_YCBCR_FORMAT_NV12 ? 1 : 0;  // NV12 uploads rotate
        // Random bytes under the upload make writes into the surface's padding visible, because
        // the whole picture is compared afterwards.
        for (uint8_t &b : own->pictures.at(sub))
            b = static_cast<uint8_t>(random());
        std::vector<uint8_t> expected = own->pictures.at(sub);
        const uint32_t p = own->pitch;
        for (uint32_t y = 0; y < h; ++y) {
            uint8_t *row = &expected[size_t{p} * y];
            if (format == VDP_YCBCR_FORMAT_NV12) {
                for (uint32_t x = 0; x < w; ++x) {
                    row[x] = planes[0].at(size_t{planes[0].pitch} * y + x);
                    // In the surface's own picture chroma follows the luma rows directly, at row
                    // h, without the 16-row rounding of the decode array: at a height of 97 it
                    // starts at row 97, not 112.
                    if (y < h / 2)
                        expected[size_t{p} * (h + y) + x] = planes[1].at(size_t{planes[1].pitch} * y + x);
                }
                continue;
            }
            // Byte k of word x is Y0, Cb, Y1, Cr. From YV12, word 5 takes luma bytes 10 and 11 and
            // chroma sample 5 of planes 2 and 1. YUYV source rows are stepped by the pitch rounded
            // down to four bytes, so a pitch of 423 counts as 420. An odd last column is not
            // stored.
            for (uint32_t x = 0; x < pairs; ++x)
                for (uint32_t k = 0; k < 4; ++k)
                    row[4 * x + k] =
                        format == VDP_YCBCR_FORMAT_YUYV
                            ? planes[0].at(size_t{planes[0].pitch & ~3u} * y + 4 * x + k)
                        : k % 2 == 0 ? planes[0].at(size_t{planes[0].pitch} * y + 2 * x + k / 2)
                                     : planes[k == 1 ? 2 : 1].at(size_t{planes[1].pitch} * (y / 2) + x);
        }
        ASSERT_EQ(putBits(surface, format, planes), VDP_STATUS_OK);
        ASSERT_EQ(own->pictures.at(sub), expected);
        if (format == VDP_YCBCR_FORMAT_NV12)
            continue;  // an NV12 upload has no read-back

        std::vector<OffsetPlane> back = planesOf(format, random);
        std::vector<OffsetPlane> wanted = back;
        // The way back mirrors the upload. For YV12 two picture rows write the same chroma row and
        // the later, odd one stays; after a YV12 upload both hold the same chroma. At an odd
        // height the last chroma row comes from a single picture row.
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < pairs; ++x)
                for (uint32_t k = 0; k < 4; ++k) {
                    const uint8_t word = expected[size_t{p} * y + 4 * x + k];
                    if (format == VDP_YCBCR_FORMAT_YUYV)
                        wanted[0].at(size_t{wanted[0].pitch & ~3u} * y + 4 * x + k) = word;
                    else if (k % 2 == 0)
                        wanted[0].at(size_t{wanted[0].pitch} * y + 2 * x + k / 2) = word;
                    else
                        wanted[k == 1 ? 2 : 1].at(size_t{wanted[1].pitch} * (y / 2) + x) = word;
                }
        testing::internal::CaptureStderr();
        ASSERT_EQ(getBits(surface, format, back), VDP_STATUS_OK);
        testing::internal::GetCapturedStderr();
        for (size_t i = 0; i < back.size(); ++i)
            ASSERT_EQ(back[i].bytes, wanted[i].bytes) << "read-back plane " << i;
        destroySurface(surface);
    }
    EXPECT_EQ(chip_.openLocks(), 0);
}

// The suite covers padded and tight rows, odd widths and heights, and aligned and unaligned
// starts. With no padding, as at 77 x 35, a write past a row's end hits the next row and is
// noticed. The names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Pictures, PictureCopyTest,
    ::testing::Values(PictureCase{"AlignedRows", 640, 360, 64, true},
                      PictureCase{"AlignedRowsOfOddSize", 333, 97, 0, true},
                      PictureCase{"OddPitches", 208, 66, 7, false},
                      // 114 pairs: the widest loop's 64, the next ones' 32 and 16 and two alone
                      PictureCase{"RowsWithEveryLoopsTail", 228, 42, 0, true},
                      PictureCase{"TightOddPitches", 77, 35, 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A YUY2 upload read back as YV12 planes over the real chip device and the emulated kernel:
// each luma byte and the odd row's chroma, where splitting the words puts them.
class RealDeviceSurfaceTest : public vdputest::VdpauOneDeviceTest {};

TEST_F(RealDeviceSurfaceTest, UploadedYuy2ReadsBackAsYV12ByteForByte)
{
    constexpr uint32_t kWidth = 228, kHeight = 42, kPairs = kWidth / 2;  // every loop of the split
    VdpVideoSurface surface = 0;
    ASSERT_EQ(function<VdpVideoSurfaceCreate>(device_, VDP_FUNC_ID_VIDEO_SURFACE_CREATE)(
                  device_, VDP_CHROMA_TYPE_420, kWidth, kHeight, &surface),
              VDP_STATUS_OK);
    // The pitch is exactly one row of words, 4 * 114 = 456 bytes, and the planes read into below
    // are just as tight.
    Plane words(4 * kPairs, kHeight, 5);
    const Arguments<const void *> in({&words});
    ASSERT_EQ(function<VdpVideoSurfacePutBitsYCbCr>(device_, VDP_FUNC_ID_VIDEO_SURFACE_PUT_BITS_Y_CB_CR)(
                  surface, VDP_YCBCR_FORMAT_YUYV, in.data.data(), in.pitches.data()),
              VDP_STATUS_OK);
    Plane luma(kWidth, kHeight, 0), cr(kPairs, kHeight / 2, 0), cb(kPairs, kHeight / 2, 0);
    const Arguments<void *> out({&luma, &cr, &cb});
    ASSERT_EQ(function<VdpVideoSurfaceGetBitsYCbCr>(device_, VDP_FUNC_ID_VIDEO_SURFACE_GET_BITS_Y_CB_CR)(
                  surface, VDP_YCBCR_FORMAT_YV12, out.data.data(), out.pitches.data()),
              VDP_STATUS_OK);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            ASSERT_EQ(luma.at(x, y), words.at(2 * x, y)) << "luma " << x << "," << y;
    for (uint32_t y = 0; y < kHeight / 2; ++y)
        for (uint32_t x = 0; x < kPairs; ++x) {
            // Chroma row y comes from word row 2 * y + 1, so row 0 is taken from picture row 1. In
            // this pattern neighbouring rows differ by 41 (456 * 13 + 1 modulo 256), so taking the
            // even row or an average would fail.
            ASSERT_EQ(cb.at(x, y), words.at(4 * x + 1, 2 * y + 1)) << "Cb " << x << "," << y;
            ASSERT_EQ(cr.at(x, y), words.at(4 * x + 3, 2 * y + 1)) << "Cr " << x << "," << y;
        }
    EXPECT_EQ(function<VdpVideoSurfaceDestroy>(device_, VDP_FUNC_ID_VIDEO_SURFACE_DESTROY)(surface),
              VDP_STATUS_OK);
}

// Over the real chip device and the emulated kernel: a decoder of a size whose render targets
// cannot be made drops the device's array all the same, and a picture decoded into it is
// gone: its read-back says so instead of reading the freed array.
TEST_F(RealDeviceSurfaceTest, APictureOfADroppedArrayIsNotReadBack)
{
    auto *createDecoder = function<VdpDecoderCreate>(device_, VDP_FUNC_ID_DECODER_CREATE);
    auto *render = function<VdpDecoderRender>(device_, VDP_FUNC_ID_DECODER_RENDER);
    auto *createSurface = function<VdpVideoSurfaceCreate>(device_, VDP_FUNC_ID_VIDEO_SURFACE_CREATE);
    const VdpPictureInfoMPEG1Or2 info = vdputest::FramePicture();
    const uint8_t slice[] = {0, 0, 1, 1, 0x10, 0x5a, 0x5a, 0x5a, 0x5a};
    const VdpBitstreamBuffer buffer{VDP_BITSTREAM_BUFFER_VERSION, slice, sizeof slice};
    // The render call takes untyped picture information; the MPEG-2 profile given to the decoder
    // decides that it is read as this structure.
    const auto *picture = reinterpret_cast<const VdpPictureInfo *>(&info);

    VdpDecoder small = 0, huge = 0;
    VdpVideoSurface decoded = 0, other = 0;
    ASSERT_EQ(createDecoder(device_, VDP_DECODER_PROFILE_MPEG2_MAIN, 64, 32, 1, &small), VDP_STATUS_OK);
    ASSERT_EQ(createSurface(device_, VDP_CHROMA_TYPE_420, 64, 32, &decoded), VDP_STATUS_OK);
    ASSERT_EQ(render(small, decoded, picture, 1, &buffer), VDP_STATUS_OK);
    // Creating a decoder this large succeeds, because the render targets are made only when a
    // picture is rendered; the failure is therefore expected from `render` below.
    ASSERT_EQ(createDecoder(device_, VDP_DECODER_PROFILE_MPEG2_MAIN, 16384, 16384, 1, &huge), VDP_STATUS_OK);
    // The same small size as `decoded`, so the failing size comes from the decoder alone.
    ASSERT_EQ(createSurface(device_, VDP_CHROMA_TYPE_420, 64, 32, &other), VDP_STATUS_OK);
    EXPECT_EQ(render(huge, other, picture, 1, &buffer), VDP_STATUS_ERROR);

    // Sized for the whole 64 x 32 picture, so nothing about the planes explains the error expected
    // from the read-back.
    Plane luma(64, 32, 0), chroma(64, 16, 0);
    const Arguments<void *> out({&luma, &chroma});
    EXPECT_EQ(function<VdpVideoSurfaceGetBitsYCbCr>(device_, VDP_FUNC_ID_VIDEO_SURFACE_GET_BITS_Y_CB_CR)(
                  decoded, VDP_YCBCR_FORMAT_NV12, out.data.data(), out.pitches.data()),
              VDP_STATUS_ERROR);
    // The decoder whose render failed and the surface whose picture is gone must still be
    // destroyed without an error.
    for (VdpDecoder decoder : {small, huge})
        EXPECT_EQ(function<VdpDecoderDestroy>(device_, VDP_FUNC_ID_DECODER_DESTROY)(decoder), VDP_STATUS_OK);
    for (VdpVideoSurface surface : {decoded, other})
        EXPECT_EQ(function<VdpVideoSurfaceDestroy>(device_, VDP_FUNC_ID_VIDEO_SURFACE_DESTROY)(surface),
                  VDP_STATUS_OK);
}

}  // namespace

