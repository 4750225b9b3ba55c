// Images through libva over the real driver and the emulated kernel: what deriving an
// image from a surface gives for each kind of surface, against the memory its mapping
// hands out, and what destroying an image leaves of other images.
#include <gtest/gtest.h>
#include <va/va.h>

#include <cstdint>
#include <cstring>

#include "emulator/kqg_emu.h"
#include "support/va_client/va_client.h"

namespace {

class VaImageClientTest : public kqgtest::VaClientTest {};

// Bytes of the emulator's allocation whose memory holds `address` from there to its end;
// 0 when no allocation holds it.
uint64_t bytesFrom(const void *address)
{
    const auto *byte = static_cast<const uint8_t *>(address);
    for (uint32_t handle = 0x40000001, seen = 0; seen < kqg_emu_allocation_count() && handle < 0x40100000;
         ++handle) {
        kqg_emu_allocation allocation;
        if (kqg_emu_get_allocation(handle, &allocation) != 0)
            continue;
        ++seen;
        const auto *memory = static_cast<const uint8_t *>(allocation.memory);
        if (byte >= memory && byte < memory + allocation.size)
            return allocation.size - static_cast<uint64_t>(byte - memory);
    }
    return 0;
}

// Surfaces of the three render-target formats derive images of their own layout, which
// their mappings hold whole; a surface of another format (a fourcc given as the format)
// has no layout an image could name, and deriving it is refused as libva says an
// impossible derive is.
TEST_F(VaImageClientTest, OnlySurfacesOfARenderTargetFormatDeriveAnImage)
{
    constexpr unsigned kWidth = 64, kHeight = 32;
    const struct {
        const char *name;
        unsigned format;
        uint32_t fourcc;  // of the derived image; 0 when refused
    } cases[] = {
        {"4:2:0", VA_RT_FORMAT_YUV420, VA_FOURCC_NV12},
        {"4:2:2", VA_RT_FORMAT_YUV422, VA_FOURCC_YUY2},
        {"4:4:4", VA_RT_FORMAT_YUV444, VA_FOURCC_AYUV},
        {"UYVY", VA_FOURCC_UYVY, 0},
        {"BGRA", VA_FOURCC_BGRA, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VASurfaceID surface = VA_INVALID_SURFACE;
        ASSERT_EQ(vaCreateSurfaces(display_, c.format, kWidth, kHeight, &surface, 1, nullptr, 0),
                  VA_STATUS_SUCCESS);
        VAImage image{};
        const VAStatus status = vaDeriveImage(display_, surface, &image);
        if (!c.fourcc) {
            EXPECT_EQ(status, VA_STATUS_ERROR_OPERATION_FAILED);
            EXPECT_EQ(image.image_id, VA_INVALID_ID);
        } else {
            ASSERT_EQ(status, VA_STATUS_SUCCESS);
            EXPECT_EQ(image.format.fourcc, c.fourcc);
            void *address = nullptr;
            ASSERT_EQ(vaMapBuffer(display_, image.buf, &address), VA_STATUS_SUCCESS);
            EXPECT_GE(bytesFrom(address), image.data_size) << "the image's bytes lie in its mapping";
            EXPECT_EQ(vaUnmapBuffer(display_, image.buf), VA_STATUS_SUCCESS);
            EXPECT_EQ(vaDestroyImage(display_, image.image_id), VA_STATUS_SUCCESS);
        }
        EXPECT_EQ(vaDestroySurfaces(display_, &surface, 1), VA_STATUS_SUCCESS);
    }
}

// An application may destroy an image's buffer itself, and the next buffer made takes the
// identifier: destroying that image afterwards leaves the other image's buffer, whose
// mapping still holds its whole data size, as derived or made.
TEST_F(VaImageClientTest, DestroyingAnImageWhoseBufferWentLeavesTheBufferThatTookItsIdentifier)
{
    VASurfaceID surface = VA_INVALID_SURFACE;
    ASSERT_EQ(vaCreateSurfaces(display_, VA_RT_FORMAT_YUV420, 64, 32, &surface, 1, nullptr, 0), VA_STATUS_SUCCESS);
    for (bool derive : {false, true}) {
        SCOPED_TRACE(derive ? "a derived image takes it" : "a made image takes it");
        VAImageFormat rgba{};
        rgba.fourcc = VA_FOURCC_RGBA;
        VAImage first{}, second{};
        ASSERT_EQ(vaCreateImage(display_, &rgba, 16, 16, &first), VA_STATUS_SUCCESS);
        ASSERT_EQ(vaDestroyBuffer(display_, first.buf), VA_STATUS_SUCCESS);
        ASSERT_EQ(derive ? vaDeriveImage(display_, surface, &second) : vaCreateImage(display_, &rgba, 512, 256, &second),
                  VA_STATUS_SUCCESS);
        ASSERT_EQ(second.buf, first.buf) << "the freed identifier is taken";

        EXPECT_EQ(vaDestroyImage(display_, first.image_id), VA_STATUS_SUCCESS);
        void *address = nullptr;
        ASSERT_EQ(vaMapBuffer(display_, second.buf, &address), VA_STATUS_SUCCESS);
        EXPECT_GE(bytesFrom(address), second.data_size);
        EXPECT_EQ(vaUnmapBuffer(display_, second.buf), VA_STATUS_SUCCESS);
        EXPECT_EQ(vaDestroyImage(display_, second.image_id), VA_STATUS_SUCCESS);
    }
    EXPECT_EQ(vaDestroySurfaces(display_, &surface, 1), VA_STATUS_SUCCESS);
}

}  // namespace
