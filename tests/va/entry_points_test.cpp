// Initialisation through each entry point, the context it leaves, terminate, and the
// displays initialisation refuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process_resources.h"
#include "va/kqg_driver_data.h"
#include "va/kqg_drv_video.h"
#include "va_fixture.h"

namespace {

constexpr unsigned kCreateContextNumber = 0x03;
constexpr uint32_t kCreateGpuContextEscape = 3;
constexpr uint32_t kEscapeFailed = 0xc0000001;

class VaEntryPointTest : public vatest::VaContextTest,
                         public ::testing::WithParamInterface<const char *> {};

// A loader's own operation for the slot the driver leaves alone.
VAStatus loadersQuerySurfaceError(VADriverContextP, VASurfaceID, VAStatus, void **)
{
    return VA_STATUS_ERROR_INVALID_SURFACE;
}

TEST_P(VaEntryPointTest, DeclaresVersion032TheVendorAndTheCountsAndFillsTheTable)
{
    vtable_.vaQuerySurfaceError = loadersQuerySurfaceError;
    ASSERT_EQ(initialize(GetParam()), VA_STATUS_SUCCESS);
    EXPECT_EQ(ctx_.version_major, 0);
    EXPECT_EQ(ctx_.version_minor, 32);
    EXPECT_STREQ(ctx_.str_vendor, "KQG Driver 2.1");
    EXPECT_EQ(ctx_.max_profiles, 30);
    EXPECT_EQ(ctx_.max_entrypoints, 6);
    EXPECT_EQ(ctx_.max_attributes, 10);
    EXPECT_EQ(ctx_.max_image_formats, 6);
    EXPECT_EQ(ctx_.max_subpic_formats, 5);
    EXPECT_EQ(ctx_.max_display_attributes, 5);
    EXPECT_EQ(vtable_.vaQuerySurfaceError, loadersQuerySurfaceError);
    EXPECT_NE(ctx_.pDriverData, nullptr);
    EXPECT_EQ(terminate(), VA_STATUS_SUCCESS);
    EXPECT_EQ(ctx_.pDriverData, nullptr);
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, VaEntryPointTest,
                         ::testing::Values("__vaDriverInit_0_31", "__vaDriverInit_0_32",
                                           "__vaDriverInit_0_33", "__vaDriverInit_0_34",
                                           "__vaDriverInit_0_35", "__vaDriverInit_1_0"),
                         [](const auto &info) { return std::string(info.param).substr(2); });

class VaInitTest : public vatest::VaContextTest {
protected:
    // Initialisation fails with the status and the message, and leaves no driver data and
    // no GPU context.
    void expectFailedInit(VAStatus status, const std::string &message)
    {
        testing::internal::CaptureStderr();
        EXPECT_EQ(initialize(), status);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "kqg_drv_video error: " + message);
        EXPECT_EQ(ctx_.pDriverData, nullptr);
        EXPECT_EQ(kqg_emu_gpu_context_count(), 0u);
    }
};

// Every slot libva requires is a real function, and those of operations not built yet
// answer that they are not implemented.
TEST_F(VaInitTest, EveryRequiredSlotIsFilledAndTheOperationsNotBuiltAnswerUnimplemented)
{
    ASSERT_EQ(initialize(), VA_STATUS_SUCCESS);
    void *const *slots = reinterpret_cast<void *const *>(&vtable_);
    const size_t required = offsetof(VADriverVTable, vaUnlockSurface) / sizeof(void *) + 1;
    for (size_t slot = 0; slot < required; ++slot)
        EXPECT_NE(slots[slot], nullptr) << "slot " << slot + 1;

    EXPECT_EQ(vtable_.vaQuerySurfaceError(&ctx_, 0, 0, nullptr), VA_STATUS_ERROR_UNIMPLEMENTED);
    EXPECT_EQ(terminate(), VA_STATUS_SUCCESS);
}

TEST_F(VaInitTest, TheTpiTableGetsOnlyItsSecondSlotAndNoTableIsNeeded)
{
    KQG_VA_TPI_TABLE tpi;
    std::memset(&tpi, 0x5a, sizeof tpi);
    ctx_.vtable_tpi = &tpi;
    ASSERT_EQ(initialize(), VA_STATUS_SUCCESS);
    EXPECT_EQ(tpi.pfnCreateSurfaceFromCIFrame, nullptr);
    EXPECT_EQ(reinterpret_cast<void *>(tpi.pfnCreateSurfaceFromV4L2Buf),
              library_.Address("kqg_CreateSurfaceFromV4L2Buf"));
    EXPECT_EQ(tpi.pfnCreateSurfacesForUserPtr, nullptr);
    EXPECT_EQ(tpi.pfnCreateSurfaceFromKBuf, nullptr);
    EXPECT_EQ(tpi.pfnPutSurfaceBuf, nullptr);
    EXPECT_EQ(terminate(), VA_STATUS_SUCCESS);

    ctx_.vtable_tpi = nullptr;
    ASSERT_EQ(initialize(), VA_STATUS_SUCCESS);
    EXPECT_EQ(terminate(), VA_STATUS_SUCCESS);
}

TEST_F(VaInitTest, TerminateWithLiveObjectsSucceedsAndTheContextCanBeInitialisedAgain)
{
    ASSERT_EQ(initialize(), VA_STATUS_SUCCESS);
    VAConfigID config = 0;
    ASSERT_EQ(vtable_.vaCreateConfig(&ctx_, VAProfileMPEG2Main, VAEntrypointVLD, nullptr, 0, &config),
              VA_STATUS_SUCCESS);
    EXPECT_EQ(config, 0x1000000u);
    ASSERT_EQ(vtable_.vaCreateConfig(&ctx_, VAProfileH264High, VAEntrypointVLD, nullptr, 0, &config),
              VA_STATUS_SUCCESS);
    // Surfaces, buffers and images give their resources and memory back with the display
    // (the fixture's end checks see no kernel allocation left).
    VASurfaceID surfaces[2];
    ASSERT_EQ(vtable_.vaCreateSurfaces(&ctx_, 64, 64, VA_RT_FORMAT_YUV420, 2, surfaces),
              VA_STATUS_SUCCESS);
    VABufferID buffer;
    ASSERT_EQ(vtable_.vaCreateBuffer(&ctx_, 0, VASliceDataBufferType, 16, 1, nullptr, &buffer),
              VA_STATUS_SUCCESS);
    for (uint32_t fourcc : std::vector<uint32_t>{VA_FOURCC_RGBA, VA_FOURCC('I', 'A', '4', '4'), VA_FOURCC_I420}) {
        VAImageFormat format{};
        format.fourcc = fourcc;
        VAImage image;
        ASSERT_EQ(vtable_.vaCreateImage(&ctx_, &format, 16, 16, &image), VA_STATUS_SUCCESS);
    }
    EXPECT_EQ(terminate(), VA_STATUS_SUCCESS);

    ASSERT_EQ(initialize(), VA_STATUS_SUCCESS);
    ASSERT_EQ(vtable_.vaCreateConfig(&ctx_, VAProfileMPEG2Main, VAEntrypointVLD, nullptr, 0, &config),
              VA_STATUS_SUCCESS);
    EXPECT_EQ(config, 0x1000000u);
    EXPECT_EQ(terminate(), VA_STATUS_SUCCESS);
}

// A long-running player initialises and terminates displays again and again: each cycle
// gives back what it took, the statistics segment's attachment included.
TEST_F(VaInitTest, TwoHundredCyclesLeaveNoMappingDescriptorOrAllocationBehind)
{
    ASSERT_EQ(initialize(), VA_STATUS_SUCCESS);  // what stays for the process is made
    ASSERT_EQ(terminate(), VA_STATUS_SUCCESS);
    const kqgtest::ProcessResources before = kqgtest::ProcessResources::Now();
    for (int cycle = 0; cycle < 200; ++cycle) {
        ASSERT_EQ(initialize(), VA_STATUS_SUCCESS) << cycle;
        ASSERT_EQ(terminate(), VA_STATUS_SUCCESS) << cycle;
    }
    EXPECT_EQ(kqgtest::ProcessResources::Now(), before);
}

// Threads that wait until all have arrived, through a mutex and a condition variable (so
// that race detectors see the order it makes).
class CountDown {
public:
    explicit CountDown(int count) : left_(count) {}
    void arrive()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (--left_ == 0)
            arrived_.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> hold(mutex_);
        arrived_.wait(hold, [this] { return left_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    int left_;
};

// Displays opened and closed on eight threads at once: the GPU core's process-wide state
// (server identifiers, the hardware blocks all devices share and their count, the
// processor-routine tables) is changed by one chip device at a time, so every display
// opens, the count follows the open displays, and the last one frees the blocks.
TEST_F(VaInitTest, DisplaysOpenedAndClosedOnEightThreadsAtOnce)
{
    constexpr int kThreads = 8;
    auto *init = library_.Get<VAStatus(VADriverContextP)>("__vaDriverInit_1_0");
    const auto *references = library_.Get<uint32_t>("DUZ2_HWM_ReferenceCount");
    for (int round = 0; round < 3; ++round) {
        std::vector<VADriverContext> contexts(kThreads, ctx_);
        std::vector<VADriverVTable> vtables(kThreads);
        std::vector<VAStatus> opened(kThreads, VA_STATUS_ERROR_UNKNOWN);
        std::vector<VAStatus> closed(kThreads, VA_STATUS_ERROR_UNKNOWN);
        CountDown allOpen(kThreads), mayClose(1);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                contexts[t].vtable = &vtables[t];
                opened[t] = init(&contexts[t]);
                allOpen.arrive();
                mayClose.wait();
                if (opened[t] == VA_STATUS_SUCCESS)
                    closed[t] = vtables[t].vaTerminate(&contexts[t]);
            });
        }
        allOpen.wait();
        EXPECT_EQ(opened, std::vector<VAStatus>(kThreads, VA_STATUS_SUCCESS)) << round;
        EXPECT_EQ(*references, static_cast<uint32_t>(kThreads)) << round;
        mayClose.arrive();
        for (std::thread &thread : threads)
            thread.join();
        EXPECT_EQ(closed, std::vector<VAStatus>(kThreads, VA_STATUS_SUCCESS)) << round;
        EXPECT_EQ(*references, 0u) << round;
    }
}

struct DisplayTypeCase {
    const char *name;
    unsigned long type;
    VAStatus status;
};

class VaDisplayTypeTest : public VaInitTest, public ::testing::WithParamInterface<DisplayTypeCase> {};

// Only X11 displays carry the X display the driver works on; any other is refused before
// anything is made.
TEST_P(VaDisplayTypeTest, OnlyX11DisplaysAreOpened)
{
    ctx_.display_type = GetParam().type;
    if (GetParam().status == VA_STATUS_SUCCESS) {
        ASSERT_EQ(initialize(), VA_STATUS_SUCCESS);
        EXPECT_EQ(terminate(), VA_STATUS_SUCCESS);
        return;
    }
    ctx_.native_dpy = nullptr;
    char message[64];
    std::snprintf(message, sizeof message, "display type 0x%lx is not an X11 display\n",
                  GetParam().type);
    expectFailedInit(GetParam().status, message);
}

INSTANTIATE_TEST_SUITE_P(
    Types, VaDisplayTypeTest,
    ::testing::Values(DisplayTypeCase{"X11", VA_DISPLAY_X11, VA_STATUS_SUCCESS},
                      DisplayTypeCase{"Glx", VA_DISPLAY_GLX, VA_STATUS_SUCCESS},
                      DisplayTypeCase{"Drm", VA_DISPLAY_DRM, VA_STATUS_ERROR_OPERATION_FAILED},
                      DisplayTypeCase{"Wayland", VA_DISPLAY_WAYLAND, VA_STATUS_ERROR_OPERATION_FAILED},
                      DisplayTypeCase{"Unset", 0, VA_STATUS_ERROR_OPERATION_FAILED}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VaInitTest, ADisplayNoKernelDeviceServesFailsWithStatus1)
{
    vatest::DisplayName name(display_, ":0");
    const kqg_emu_card card = kqgtest::makeCard(0, "pci:0000:01:00.0", 2);
    ASSERT_EQ(kqg_emu_configure_cards(&card, 1), 0);
    expectFailedInit(VA_STATUS_ERROR_OPERATION_FAILED, "Open kernel module failed!\n");
}

TEST_F(VaInitTest, AFailedVideoServiceLeavesNothing)
{
    kqg_emu_fail_escape(kCreateGpuContextEscape, kEscapeFailed, 1);
    expectFailedInit(VA_STATUS_ERROR_OPERATION_FAILED,
                     "kqg_driver_data::Create: Init video Service Failed!\n");
}

TEST_F(VaInitTest, AFailedChipDeviceReleasesTheVideoService)
{
    ASSERT_EQ(unlink((lib_ + "/KQEApp.cfg").c_str()), 0);  // the server needs its profile
    expectFailedInit(VA_STATUS_ERROR_OPERATION_FAILED,
                     "kqg_driver_data::Create: Create Chip Device Failed!\n");
}

TEST_F(VaInitTest, AFailedHardwareContextReleasesTheChipDeviceAndTheVideoService)
{
    kqg_emu_fail_request(kCreateContextNumber, EBUSY, 1);
    expectFailedInit(VA_STATUS_ERROR_OPERATION_FAILED,
                     "kqg_driver_data::Create: Create Kernel HW Context  Failed!\n");
}

}  // namespace
