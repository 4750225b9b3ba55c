// VDPAU video surfaces over the recording chip-device double: creation limits, slot
// release, uploads into the surface's own resource and read-backs of uploaded and decoded
// pictures, byte for byte against the test's own repacking.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vdpau/VdpDeviceImp.h"
#include "vdpau/VdpVideoSurfaceImp.h"
#include "vdpau_fixture.h"

namespace {

using Chip = kqgtest::ChipDeviceDouble;

// One plane of application memory: `rows` rows of `pitch` bytes, a pattern of the seed.
struct Plane {
    Plane(uint32_t pitchBytes, uint32_t rowCount, uint8_t seed) : pitch(pitchBytes), rows(rowCount)
    {
        bytes.resize(size_t{pitch} * rows);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(i * 13 + seed + i / pitch);
    }
    uint8_t at(uint32_t x, uint32_t y) const { return bytes[size_t{pitch} * y + x]; }

    uint32_t pitch;
    uint32_t rows;
    std::vector<uint8_t> bytes;
};

// The plane and pitch arrays of a put or get.
template <typename Pointer>
struct Arguments {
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
    VdpVideoSurfaceImp *imp(VdpVideoSurface surface)
    {
        return object<VdpVideoSurfaceImp>("vdp_get_video_surface_imp", surface);
    }
    // Decodes an empty picture into the surface, and fills its slot with a pattern.
    Chip::Resource *decodeInto(VdpDecoder decoder, VdpVideoSurface surface)
    {
        EXPECT_EQ(render(decoder, surface, vdputest::FramePicture(), {}), VDP_STATUS_OK);
        Chip::Resource *array = chip_.resource(device()->m_renderTargets);
        if (!array)
            return nullptr;
        std::vector<uint8_t> &picture = array->pictures.at(imp(surface)->m_subIndex);
        for (size_t i = 0; i < picture.size(); ++i)
            picture[i] = static_cast<uint8_t>(i * 31 + i / array->pitch);
        return array;
    }
};

TEST_F(VideoSurfaceTest, CreationRefusesChromaBeyond422AndADeviceWithoutAFreeSlot)
{
    VdpStatus status;
    EXPECT_EQ(makeSurface(64, 64, &status, VDP_CHROMA_TYPE_444), 0u);
    EXPECT_EQ(status, VDP_STATUS_ERROR);

    // Half the slots in use, half held by a mixer: nothing free.
    for (int slot = 0; slot < VDP_RENDER_TARGET_SLOTS; ++slot)
        (slot % 2 ? device()->m_rtInUse : device()->m_rtHoldCount)[slot] = 1;
    EXPECT_EQ(makeSurface(64, 64, &status), 0u);
    EXPECT_EQ(status, VDP_STATUS_RESOURCES);
    device()->m_rtInUse[31] = 0;
    EXPECT_NE(makeSurface(64, 64, &status), 0u);
    EXPECT_EQ(status, VDP_STATUS_OK);
    for (int slot = 0; slot < VDP_RENDER_TARGET_SLOTS; ++slot)
        device()->m_rtInUse[slot] = device()->m_rtHoldCount[slot] = 0;
}

TEST_F(VideoSurfaceTest, NV12UploadsRotateThroughTheirOwnArrayAndLeaveDecodeSlotsAlone)
{
    const VdpDecoder decoder = makeDecoder(64, 32);
    const VdpVideoSurface decoded = makeSurface(64, 32);
    ASSERT_NE(decodeInto(decoder, decoded), nullptr);
    ASSERT_EQ(imp(decoded)->m_subIndex, 0);

    const VdpVideoSurface uploaded = makeSurface(64, 32);
    Plane luma(80, 32, 1), chroma(96, 16, 2);
    std::vector<uint32_t> subresources;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(put(uploaded, VDP_YCBCR_FORMAT_NV12, {&luma, &chroma}), VDP_STATUS_OK);
        subresources.push_back(chip_.locks.back().SubResourceIndex);
    }
    EXPECT_EQ(subresources, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 0}));
    EXPECT_EQ(chip_.creations.back().description.SurfCount, 9u);
    EXPECT_EQ(imp(uploaded)->m_subIndex, -1);

    ASSERT_EQ(destroySurface(uploaded), VDP_STATUS_OK);
    EXPECT_EQ(device()->m_rtInUse[0], 1u) << "the upload freed another surface's decode slot";
    EXPECT_EQ(chip_.liveResources(), 1u) << "the own array outlived its surface";
}

TEST_F(VideoSurfaceTest, DestroyingReleasesTheSlotExceptInABrowser)
{
    const VdpDecoder decoder = makeDecoder(64, 32);
    const VdpVideoSurface first = makeSurface(64, 32), second = makeSurface(64, 32);
    ASSERT_NE(decodeInto(decoder, first), nullptr);
    ASSERT_NE(decodeInto(decoder, second), nullptr);

    ASSERT_EQ(destroySurface(first), VDP_STATUS_OK);
    EXPECT_EQ(device()->m_rtInUse[0], 0u);
    flashPlayer() = 1;
    ASSERT_EQ(destroySurface(second), VDP_STATUS_OK);
    flashPlayer() = 0;
    EXPECT_EQ(device()->m_rtInUse[1], 1u);
}

TEST_F(VideoSurfaceTest, ReadingASurfaceWithoutPictureWritesNothing)
{
    const VdpVideoSurface surface = makeSurface(32, 16);
    Plane luma(40, 16, 5), cr(24, 8, 6), cb(24, 8, 7);
    const Plane original = luma;
    testing::internal::CaptureStderr();
    EXPECT_EQ(get(surface, VDP_YCBCR_FORMAT_YV12, {&luma, &cr, &cb}), VDP_STATUS_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "the surface is not rendered or put before\n");
    EXPECT_EQ(luma.bytes, original.bytes);
    EXPECT_EQ(chip_.count(kqgtest::ChipOp::Lock), 0u);
}

// Each upload lands in the own resource as the chip device keeps it: YV12 and YUYV as YUY2
// words, NV12 as planes; the application's pitches are not the surface's.
TEST_F(VideoSurfaceTest, UploadsRepackEveryFormatAtThePitchesGiven)
{
    constexpr uint32_t kWidth = 70, kHeight = 46;
    struct Case {
        const char *name;
        VdpYCbCrFormat format;
    };
    for (const Case &c : {Case{"YV12", VDP_YCBCR_FORMAT_YV12}, Case{"YUYV", VDP_YCBCR_FORMAT_YUYV},
                          Case{"NV12", VDP_YCBCR_FORMAT_NV12}}) {
        SCOPED_TRACE(c.name);
        const VdpVideoSurface surface = makeSurface(kWidth, kHeight);
        Plane luma(kWidth + 10, kHeight, 1), cr(kWidth / 2 + 6, kHeight / 2, 2),
            cb(kWidth / 2 + 14, kHeight / 2, 3), yuyv(2 * kWidth + 12, kHeight, 4),
            uv(kWidth + 18, kHeight / 2, 5);
        const std::vector<Plane *> planes =
            c.format == VDP_YCBCR_FORMAT_YV12 ? std::vector<Plane *>{&luma, &cr, &cb}
            : c.format == VDP_YCBCR_FORMAT_YUYV ? std::vector<Plane *>{&yuyv}
                                                : std::vector<Plane *>{&luma, &uv};
        ASSERT_EQ(put(surface, c.format, planes), VDP_STATUS_OK);
        Chip::Resource *own = chip_.resource(imp(surface)->m_ownResource);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->format, c.format == VDP_YCBCR_FORMAT_NV12 ? D3DFourCC("NV12") : D3DFourCC("YUY2"));
        for (uint32_t y = 0; y < kHeight; ++y) {
            const uint8_t *row = own->luma() + size_t{own->pitch} * y;
            for (uint32_t x = 0; x < kWidth; ++x) {
                if (c.format == VDP_YCBCR_FORMAT_NV12) {
                    ASSERT_EQ(row[x], luma.at(x, y)) << x << "," << y;
                    if (y < kHeight / 2) {
                        ASSERT_EQ(own->chroma()[size_t{own->pitch} * y + x], uv.at(x, y)) << x << "," << y;
                    }
                } else if (c.format == VDP_YCBCR_FORMAT_YUYV) {
                    ASSERT_EQ(row[2 * x], yuyv.at(2 * x, y)) << x << "," << y;
                    ASSERT_EQ(row[2 * x + 1], yuyv.at(2 * x + 1, y)) << x << "," << y;
                } else {
                    ASSERT_EQ(row[2 * x], luma.at(x, y)) << x << "," << y;
                    const Plane &chroma = x % 2 ? cr : cb;
                    ASSERT_EQ(row[2 * x + 1], chroma.at(x / 2, y / 2)) << x << "," << y;
                }
            }
        }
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
    testing::internal::CaptureStderr();
    EXPECT_EQ(get(yuy2, VDP_YCBCR_FORMAT_YUYV, {&out}), VDP_STATUS_OK);
    testing::internal::GetCapturedStderr();
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < 2 * kWidth; ++x)
            ASSERT_EQ(out.at(x, y), yuyv.at(x, y)) << x << "," << y;

    const Plane before = luma;
    EXPECT_EQ(get(yuy2, VDP_YCBCR_FORMAT_NV12, {&luma, &uv}), VDP_STATUS_INVALID_Y_CB_CR_FORMAT);
    EXPECT_EQ(get(nv12, VDP_YCBCR_FORMAT_YUYV, {&out}), VDP_STATUS_INVALID_Y_CB_CR_FORMAT);
    EXPECT_EQ(luma.bytes, before.bytes);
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
        EXPECT_EQ(chip_.locks.back().Flags & D3DDDI_LOCK_READONLY, D3DDDI_LOCK_READONLY);
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x) {
                const uint8_t cbAt = chromaAt(x / 2 * 2, y / 2), crAt = chromaAt(x / 2 * 2 + 1, y / 2);
                if (c.format == VDP_YCBCR_FORMAT_YUYV) {
                    ASSERT_EQ(yuyv.at(2 * x, y), lumaAt(x, y)) << x << "," << y;
                    ASSERT_EQ(yuyv.at(2 * x + 1, y), x % 2 ? crAt : cbAt) << x << "," << y;
                    continue;
                }
                ASSERT_EQ(luma.at(x, y), lumaAt(x, y)) << x << "," << y;
                if (y >= c.height / 2)
                    continue;
                if (c.format == VDP_YCBCR_FORMAT_NV12) {
                    ASSERT_EQ(uv.at(x, y), chromaAt(x, y)) << x << "," << y;
                } else if (x < c.width / 2) {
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
// instead of reading the freed array.
TEST_F(VideoSurfaceTest, APictureOfAReplacedArrayIsNotReadBack)
{
    const VdpDecoder decoder = makeDecoder(64, 32);
    const VdpVideoSurface surface = makeSurface(64, 32);
    ASSERT_NE(decodeInto(decoder, surface), nullptr);
    ASSERT_NE(decodeInto(makeDecoder(128, 32), makeSurface(128, 32)), nullptr);
    Plane luma(64, 32, 1), cr(32, 16, 2), cb(32, 16, 3);
    const Plane before = luma;
    const size_t locks = chip_.locks.size();
    EXPECT_EQ(get(surface, VDP_YCBCR_FORMAT_YV12, {&luma, &cr, &cb}), VDP_STATUS_ERROR);
    EXPECT_EQ(chip_.locks.size(), locks);
    EXPECT_EQ(luma.bytes, before.bytes);
}

TEST_F(VideoSurfaceTest, FailedResourceOrLockAnswersError)
{
    const VdpVideoSurface surface = makeSurface(16, 16);
    Plane yuyv(32, 16, 1);
    chip_.FailNext(kqgtest::ChipOp::CreateResource, kqgtest::kChipBadArgument);
    EXPECT_EQ(put(surface, VDP_YCBCR_FORMAT_YUYV, {&yuyv}), VDP_STATUS_ERROR);
    EXPECT_EQ(imp(surface)->m_ownResource, nullptr);
    chip_.FailNext(kqgtest::ChipOp::Lock, kqgtest::kChipBadArgument);
    EXPECT_EQ(put(surface, VDP_YCBCR_FORMAT_YUYV, {&yuyv}), VDP_STATUS_ERROR);
    EXPECT_EQ(put(surface, VDP_YCBCR_FORMAT_YUYV, {&yuyv}), VDP_STATUS_OK);
    EXPECT_EQ(chip_.openLocks(), 0);
}

}  // namespace
