// A libva client in the test's own process: libva opens the built driver by name on an X
// server of the test's own, over the emulated kernel and the real chip device. Only the
// processor's paths move pixels here (the emulator runs no video-engine work), so the
// client puts and gets its pictures through planar images and derived images of
// CPU-accessible pictures, and checks them against its own repacks and crops. It destroys
// what it made and terminates under the emulator fixture's end checks.
#include <gtest/gtest.h>
#include <va/va.h>
#include <va/va_x11.h>

#include <dlfcn.h>
#include <malloc.h>
#include <sys/shm.h>

#include "support/address_sanitizer.h"
#if KQG_ADDRESS_SANITIZER
// The sanitizer's runtime answers it (gcc installs no header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device/sysv_ipc.h"
#include "support/va_client/va_client.h"
#include "support/window_table.h"

namespace {

class LibvaClientTest : public kqgtest::VaClientTest {
protected:
    VASurfaceID createSurface(unsigned width, unsigned height)
    {
        VASurfaceID surface = VA_INVALID_SURFACE;
        EXPECT_EQ(vaCreateSurfaces(display_, VA_RT_FORMAT_YUV420, width, height, &surface, 1, nullptr, 0),
                  VA_STATUS_SUCCESS);
        return surface;
    }
    VAImage createImage(uint32_t fourcc, int width, int height)
    {
        VAImageFormat format{};
        format.fourcc = fourcc;
        VAImage image{};
        EXPECT_EQ(vaCreateImage(display_, &format, width, height, &image), VA_STATUS_SUCCESS);
        return image;
    }
    // The image's bytes, or writes them when `bytes` is given.
    std::vector<uint8_t> access(const VAImage &image, const std::vector<uint8_t> *bytes = nullptr)
    {
        void *address = nullptr;
        EXPECT_EQ(vaMapBuffer(display_, image.buf, &address), VA_STATUS_SUCCESS);
        auto *pixels = static_cast<uint8_t *>(address);
        if (bytes)
            std::memcpy(pixels, bytes->data(), bytes->size());
        std::vector<uint8_t> read(pixels, pixels + image.data_size);
        EXPECT_EQ(vaUnmapBuffer(display_, image.buf), VA_STATUS_SUCCESS);
        return read;
    }
};

std::vector<uint8_t> randomBytes(size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(count);
    for (uint8_t &byte : bytes)
        byte = static_cast<uint8_t>(random());
    return bytes;
}

// An I420 picture put into a surface comes back as packed YUY2 words through the surface's
// derived image.
TEST_F(LibvaClientTest, AnI420PictureReadsBackAsPackedYuy2Words)
{
    constexpr int kWidth = 64, kHeight = 32;
    const VASurfaceID surface = createSurface(kWidth, kHeight);
    const VAImage i420 = createImage(VA_FOURCC_I420, kWidth, kHeight);
    const std::vector<uint8_t> source = randomBytes(i420.data_size, 11);
    access(i420, &source);
    ASSERT_EQ(vaPutImage(display_, surface, i420.image_id, 0, 0, kWidth, kHeight, 0, 0, kWidth, kHeight),
              VA_STATUS_SUCCESS);

    VAImage derived{};
    ASSERT_EQ(vaDeriveImage(display_, surface, &derived), VA_STATUS_SUCCESS);
    EXPECT_EQ(derived.format.fourcc, static_cast<uint32_t>(VA_FOURCC_YUY2));
    ASSERT_EQ(derived.num_planes, 1u);
    ASSERT_GE(derived.pitches[0], 2u * kWidth);
    ASSERT_GE(derived.data_size, derived.pitches[0] * kHeight);
    const std::vector<uint8_t> packed = access(derived);
    for (int r = 0; r < kHeight; ++r) {
        for (int k = 0; k < kWidth / 2; ++k) {
            const uint8_t *luma = &source[i420.offsets[0] + i420.pitches[0] * r];
            const uint32_t expected = luma[2 * k] | source[i420.offsets[1] + i420.pitches[1] * (r / 2) + k] << 8 |
                                      luma[2 * k + 1] << 16 |
                                      uint32_t{source[i420.offsets[2] + i420.pitches[2] * (r / 2) + k]} << 24;
            uint32_t word;
            std::memcpy(&word, &packed[derived.pitches[0] * r + 4 * k], 4);
            ASSERT_EQ(word, expected) << "row " << r << " pair " << k;
        }
    }
    EXPECT_EQ(vaDestroyImage(display_, derived.image_id), VA_STATUS_SUCCESS);
    EXPECT_EQ(vaDestroyImage(display_, i420.image_id), VA_STATUS_SUCCESS);
    VASurfaceID surfaces[] = {surface};
    EXPECT_EQ(vaDestroySurfaces(display_, surfaces, 1), VA_STATUS_SUCCESS);
}

// An NV12 pattern written through a fresh surface's derived image comes back cropped at an
// odd place in an I420 image.
TEST_F(LibvaClientTest, AnNv12PatternWrittenThroughADerivedImageComesBackAsAnI420Crop)
{
    constexpr int kWidth = 96, kHeight = 48, kX = 5, kY = 7, kCropWidth = 41, kCropHeight = 23;
    const VASurfaceID surface = createSurface(kWidth, kHeight);
    VAImage derived{};
    ASSERT_EQ(vaDeriveImage(display_, surface, &derived), VA_STATUS_SUCCESS);
    EXPECT_EQ(derived.format.fourcc, static_cast<uint32_t>(VA_FOURCC_NV12));
    ASSERT_EQ(derived.num_planes, 2u);
    const std::vector<uint8_t> pattern = randomBytes(derived.data_size, 23);
    access(derived, &pattern);

    const VAImage crop = createImage(VA_FOURCC_I420, kWidth, kHeight);
    const std::vector<uint8_t> untouched(crop.data_size, 0xee);
    access(crop, &untouched);
    ASSERT_EQ(vaGetImage(display_, surface, kX, kY, kCropWidth, kCropHeight, crop.image_id), VA_STATUS_SUCCESS);
    const std::vector<uint8_t> read = access(crop);

    std::vector<uint8_t> expected = untouched;
    const uint8_t *luma = &pattern[derived.offsets[0]];
    const uint8_t *chroma = &pattern[derived.offsets[1]];
    const uint32_t pitch = derived.pitches[0];
    for (int i = 0; i < kCropHeight; ++i)
        for (int j = 0; j < kCropWidth; ++j)
            expected[crop.offsets[0] + crop.pitches[0] * i + j] = luma[pitch * (kY + i) + kX + j];
    for (int i = 0; i < kCropHeight; i += 2)
        for (int k = 0; k < kCropWidth / 2; ++k) {
            const uint8_t *pair = chroma + derived.pitches[1] * (kY / 2 + i / 2) + (kX & ~1) + 2 * k;
            expected[crop.offsets[1] + crop.pitches[1] * (i / 2) + k] = pair[0];
            expected[crop.offsets[2] + crop.pitches[2] * (i / 2) + k] = pair[1];
        }
    EXPECT_EQ(read, expected);

    EXPECT_EQ(vaDestroyImage(display_, crop.image_id), VA_STATUS_SUCCESS);
    EXPECT_EQ(vaDestroyImage(display_, derived.image_id), VA_STATUS_SUCCESS);
    VASurfaceID surfaces[] = {surface};
    EXPECT_EQ(vaDestroySurfaces(display_, surfaces, 1), VA_STATUS_SUCCESS);
}

// The memory the process holds: what the allocator hands out, under AddressSanitizer its
// count.
size_t bytesInUse()
{
#if KQG_ADDRESS_SANITIZER
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// The processes attached to the statistics segment the chip and decode devices join.
shmatt_t statisticsAttachments()
{
    const int id = shmget(VPM9_STATISTICS_KEY, 0, 0);
    shmid_ds status{};
    return id >= 0 && shmctl(id, IPC_STAT, &status) == 0 ? status.shm_nattch : 0;
}

// Terminate destroys the decode devices of contexts still alive before the chip device: 200
// cycles of initialise, an H.264 context (whose device holds a 13 MB work block) and an
// MPEG-2 one left alive, terminate, keep the memory in use and the statistics segment's
// attachments where the first cycle left them, but for the emulated kernel's own records.
TEST_F(LibvaClientTest, TerminateWithLiveContextsLeavesNothingBehind)
{
    constexpr int kCycles = 200;
    constexpr size_t kKernelRecordsPerCycle = 1 << 20;
    auto cycle = [&] {
        for (VAProfile profile : {VAProfileH264High, VAProfileMPEG2Main}) {
            VAConfigID config = VA_INVALID_ID;
            ASSERT_EQ(vaCreateConfig(display_, profile, VAEntrypointVLD, nullptr, 0, &config), VA_STATUS_SUCCESS);
            VAContextID context = VA_INVALID_ID;
            ASSERT_EQ(vaCreateContext(display_, config, 352, 288, VA_PROGRESSIVE, nullptr, 0, &context),
                      VA_STATUS_SUCCESS);
        }
        ASSERT_EQ(vaTerminate(display_), VA_STATUS_SUCCESS);
        display_ = vaGetDisplay(x11_);
        int major = 0, minor = 0;
        ASSERT_EQ(vaInitialize(display_, &major, &minor), VA_STATUS_SUCCESS);
    };
    ASSERT_NO_FATAL_FAILURE(cycle());
    const size_t bytes = bytesInUse();
    const shmatt_t attachments = statisticsAttachments();
    for (int i = 1; i < kCycles; ++i)
        ASSERT_NO_FATAL_FAILURE(cycle()) << "cycle " << i;
    const size_t grown = bytesInUse() - std::min(bytesInUse(), bytes);
    std::printf("%d cycles: %zu bytes more in use, %lu attachments before and %lu after\n", kCycles, grown,
                static_cast<unsigned long>(attachments), static_cast<unsigned long>(statisticsAttachments()));
    EXPECT_LT(grown, kKernelRecordsPerCycle * kCycles);
    EXPECT_EQ(statisticsAttachments(), attachments);
}

std::atomic<int> xErrors{0};

int countXError(Display *, XErrorEvent *)
{
    ++xErrors;
    return 0;
}

// As libva-utils' putsurface does: two threads, each presenting its own surface into a
// window of its own, through the overlay, to the end and without an X error. The driver's
// window table answers both windows with one hardware drawable of the emulated kernel.
TEST_F(LibvaClientTest, TwoThreadsPresentIntoTwoWindowsToTheEnd)
{
    constexpr int kFrames = 8;
    void *driver = dlopen(KQG_VA_DRIVER, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(driver, nullptr);
    kqgtest::WindowTable table(
        static_cast<const __XWindowFuncRec **>(dlsym(driver, "__pWindowFuncTbl")));
    table.AnswerHwDrawable(0x61);
    const kqg_emu_drawable drawable{0, 0, 0, 320, 240, 0, 0};
    kqg_emu_set_drawable(0x61, &drawable);
    xErrors = 0;
    XErrorHandler previous = XSetErrorHandler(countXError);

    Window windows[2];
    VASurfaceID surfaces[2];
    for (int i = 0; i < 2; ++i) {
        windows[i] = XCreateSimpleWindow(x11_, DefaultRootWindow(x11_), 0, 0, 320, 240, 0, 0, 0);
        XMapWindow(x11_, windows[i]);
        surfaces[i] = createSurface(320, 240);
    }
    XSync(x11_, False);
    std::atomic<int> failures{0};
    auto presentAll = [&](int i) {
        for (int frame = 0; frame < kFrames; ++frame)
            if (vaPutSurface(display_, surfaces[i], windows[i], 0, 0, 320, 240, 0, 0, 320, 240,
                             nullptr, 0, VA_FRAME_PICTURE) != VA_STATUS_SUCCESS)
                ++failures;
    };
    std::thread first(presentAll, 0), second(presentAll, 1);
    first.join();
    second.join();
    XSync(x11_, False);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(xErrors, 0);
    EXPECT_EQ(table.Windows().size(), 2u) << "each window's drawable is asked for once";
    EXPECT_EQ(kqg_emu_overlay_count(), 1u) << "shown through the overlay";

    EXPECT_EQ(vaDestroySurfaces(display_, surfaces, 2), VA_STATUS_SUCCESS);
    XSetErrorHandler(previous);
    dlclose(driver);
}

}  // namespace

