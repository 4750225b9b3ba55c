// VDPAU devices: creation on the display's kernel device, what a failed creation leaves
// (nothing), and the frame rate and server index a device takes from its host.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <string>

#include "device/ChipDevice.h"
#include "support/process_resources.h"
#include "vdpau/VdpDeviceImp.h"
#include "vdpau_fixture.h"

namespace {

using kqgtest::requestsWith;

constexpr unsigned long kCreateContext = 0xc0046403;
constexpr unsigned long kDestroyContext = 0xc0046404;
// The low byte of kCreateContext. kqg_emu_fail_request is given this number, whereas requestsWith
// matches the full request code.
constexpr unsigned kCreateContextNumber = 0x03;
constexpr uint32_t kCreateGpuContextEscape = 3;
constexpr uint32_t kEscapeFailed = 0xc0000001;

class VdpDeviceTest : public vdputest::VdpauDeviceTest {
protected:
    // vo_fps is a global that a device reads when it is created. Without the reset, a rate set by
    // one test would reach the devices of the tests that follow in the same process.
    void TearDown() override
    {
        vo_fps = 0.0f;
        VdpauDeviceTest::TearDown();
    }

    // Refers to the variable inside the loaded library, so a test can both plant a value there and
    // see what a creation makes of it.
    int &flashPlayer() { return *library_.Get<int>("bFlashPlayer"); }

    // Serves only the X server of this index.
    void serveServerIndex(int index)
    {
        const kqg_emu_card card = kqgtest::makeCard(0, "pci:0000:01:00.0", index);
        ASSERT_EQ(kqg_emu_configure_cards(&card, 1), 0);
    }

    // Creation fails with VDP_STATUS_ERROR and the message, and leaves no device.
    void expectFailedCreation(const std::string &message)
    {
        // Capturing has to start before the creation, which prints its message while it fails. The
        // whole captured text is compared, so an additional line of output fails the test as well.
        testing::internal::CaptureStderr();
        VdpDevice device = 77;
        EXPECT_EQ(createDevice(&device), VDP_STATUS_ERROR);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "VDPAU: " + message);
        EXPECT_EQ(device, 77u);
        EXPECT_EQ(deviceCount(), 0u);
        // Catches a creation that fails late and forgets the GPU contexts made by its earlier
        // steps.
        EXPECT_EQ(kqg_emu_gpu_context_count(), 0u);
    }
};

// The display's name, as the library reads it, for the life of the object.
class DisplayName {
public:
    // Replaces the pointer inside Xlib's private display structure and copies nothing, so the
    // given string must outlive this object; the callers pass literals.
    DisplayName(Display *display, const char *name)
        : display_(reinterpret_cast<_XPrivDisplay>(display)), saved_(display_->display_name)
    {
        display_->display_name = const_cast<char *>(name);
    }
    // The old pointer has to be back before the display is closed, since Xlib frees the name it
    // finds there and a literal cannot be freed. As a local of the test body, the object is
    // destroyed before TearDown runs.
    ~DisplayName() { display_->display_name = saved_; }

private:
    _XPrivDisplay display_;
    char *saved_;
};

TEST_F(VdpDeviceTest, CreatesTheDevicesChipDeviceAndHardwareContextAndReleasesThemAgain)
{
    VdpDevice device = 0;
    ASSERT_EQ(createDevice(&device), VDP_STATUS_OK);
    EXPECT_EQ(device, 1u);

    VdpDeviceImp *imp = deviceImp(device);
    ASSERT_NE(imp, nullptr);
    EXPECT_EQ(imp->m_display, display_);
    EXPECT_EQ(imp->m_screen, 0);
    // The chip device lies directly behind the VdpDeviceImp, at imp + 1, and not in a place of its
    // own.
    EXPECT_EQ(static_cast<void *>(imp->chipDevice()), static_cast<void *>(imp + 1));
    EXPECT_EQ(imp->m_videoService.display, display_);
    EXPECT_EQ(imp->m_renderTargets, nullptr);
    ASSERT_EQ(requestsWith(kCreateContext).size(), 1u);
    EXPECT_GT(kqg_emu_gpu_context_count(), 0u);

    // Read now because imp must not be used once the device is destroyed; the kernel's destroy
    // request is then matched against this value.
    const uint32_t context = imp->m_hwContext;
    destroyDevice(device);
    EXPECT_EQ(deviceCount(), 0u);
    EXPECT_EQ(kqg_emu_gpu_context_count(), 0u);
    const std::vector<kqg_emu_request> destroyed = requestsWith(kDestroyContext);
    ASSERT_EQ(destroyed.size(), 1u);
    EXPECT_EQ(destroyed[0].arg, context);

    // Handles are not reused.
    ASSERT_EQ(createDevice(&device), VDP_STATUS_OK);
    EXPECT_EQ(device, 2u);
    destroyDevice(device);
}

TEST_F(VdpDeviceTest, DestroyingAHandleThatIsNoDeviceAnswersInvalidHandle)
{
    VdpDevice device = 0;
    ASSERT_EQ(createDevice(&device), VDP_STATUS_OK);
    auto *destroy = function<VdpDeviceDestroy>(device, VDP_FUNC_ID_DEVICE_DESTROY);
    // device + 1 has not been handed out yet, and 0 is never a handle, as the first one is 1. The
    // valid handle comes last, to show that the refusals left the device usable.
    EXPECT_EQ(destroy(device + 1), VDP_STATUS_INVALID_HANDLE);
    EXPECT_EQ(destroy(0), VDP_STATUS_INVALID_HANDLE);
    EXPECT_EQ(destroy(device), VDP_STATUS_OK);
    EXPECT_EQ(deviceCount(), 0u);
}

// A long-running player opens and closes devices again and again: each cycle gives back
// what it took, the statistics segment's attachment included.
TEST_F(VdpDeviceTest, TwoHundredCyclesLeaveNoMappingDescriptorOrAllocationBehind)
{
    VdpDevice device = 0;
    ASSERT_EQ(createDevice(&device), VDP_STATUS_OK);  // what stays for the process is made
    destroyDevice(device);
    // The snapshot follows one complete cycle, so what is set up once per process is already
    // counted. The comparison is for equality, so even a single leftover in 200 cycles fails.
    const kqgtest::ProcessResources before = kqgtest::ProcessResources::Now();
    for (int cycle = 0; cycle < 200; ++cycle) {
        ASSERT_EQ(createDevice(&device), VDP_STATUS_OK) << cycle;
        destroyDevice(device);
    }
    EXPECT_EQ(kqgtest::ProcessResources::Now(), before);
}

// A null display or output pointer is refused before anything is made: no device, no
// kernel request, and the next device still gets the first handle.
TEST_F(VdpDeviceTest, NullPointersAreRefusedBeforeAnythingIsMade)
{
    auto *create = library_.Get<VdpDeviceCreateX11>("vdp_imp_device_create_x11");
    VdpDevice device = 77;
    VdpGetProcAddress *getProcAddress = nullptr;
    // The escapes are compared with this count and not with zero, so those made before the refused
    // calls do not matter.
    const size_t escapes = kqg_emu_escape_count();
    EXPECT_EQ(create(display_, 0, nullptr, &getProcAddress), VDP_STATUS_INVALID_POINTER);
    EXPECT_EQ(getProcAddress, nullptr);
    EXPECT_EQ(create(display_, 0, &device, nullptr), VDP_STATUS_INVALID_POINTER);
    EXPECT_EQ(create(nullptr, 0, &device, &getProcAddress), VDP_STATUS_INVALID_POINTER);
    EXPECT_EQ(device, 77u);
    EXPECT_EQ(deviceCount(), 0u);
    EXPECT_EQ(kqg_emu_escape_count(), escapes);
    EXPECT_EQ(kqg_emu_gpu_context_count(), 0u);

    ASSERT_EQ(createDevice(&device), VDP_STATUS_OK);
    // A refused pointer uses up no handle, in contrast to a creation that fails later, as the next
    // test shows.
    EXPECT_EQ(device, 1u);
    destroyDevice(device);
}

TEST_F(VdpDeviceTest, ADisplayWithoutKernelDeviceFailsAndTheNextDeviceGetsTheNextHandle)
{
    DisplayName name(display_, ":0");
    // Display ":0" asks for server index 1, so a card that serves index 2 is not found.
    serveServerIndex(2);
    // 7 is a value that a successful creation would replace: the one below sets 0. Still finding 7
    // after the failure shows that the flag was not touched.
    flashPlayer() = 7;

    expectFailedCreation("Open kernel module failed!\n");
    EXPECT_EQ(flashPlayer(), 7) << "a failed creation changed the browser flag";

    serveServerIndex(1);
    VdpDevice device = 0;
    ASSERT_EQ(createDevice(&device), VDP_STATUS_OK);
    // Handle 1 went to the failed creation, although that left no device behind.
    EXPECT_EQ(device, 2u);
    EXPECT_EQ(flashPlayer(), 0) << "the test program is no browser";
    destroyDevice(device);
}

TEST_F(VdpDeviceTest, AFailedVideoServiceLeavesNothing)
{
    kqg_emu_fail_escape(kCreateGpuContextEscape, kEscapeFailed, 1);
    expectFailedCreation("Init video Service failed!\n");
}

TEST_F(VdpDeviceTest, AFailedChipDeviceReleasesTheVideoService)
{
    ASSERT_EQ(unlink((lib_ + "/KQEApp.cfg").c_str()), 0);  // the server needs its profile
    // The video service already exists when this step fails, so the check for zero GPU contexts
    // shows that it was released.
    expectFailedCreation("Create Chip Device Failed!\n");
}

TEST_F(VdpDeviceTest, AFailedHardwareContextReleasesTheChipDeviceAndTheVideoService)
{
    kqg_emu_fail_request(kCreateContextNumber, EBUSY, 1);
    expectFailedCreation("kqg_driver_data::Create: Create Kernel HW Context  Failed!\n");
    // The request that failed gave no context, so there is none to destroy; a destroy request here
    // would name a context that was never made.
    EXPECT_TRUE(requestsWith(kDestroyContext).empty());
}

struct FrameRateCase {
    const char *name;
    float hostRate;
    // Expected value after rounding to the nearest: 23.976 * 100 = 2397.6 gives 2398, where
    // truncation would give 2397.
    uint32_t frameRate;  // hundredths of frames per second
    uint32_t defaulted;
};

class VdpFrameRateTest : public VdpDeviceTest, public ::testing::WithParamInterface<FrameRateCase> {};

TEST_P(VdpFrameRateTest, TheHostsFrameRateIsRoundedToHundredthsOrDefaultsTo24)
{
    // The rate must be set before the creation, which is when the device takes it over.
    vo_fps = GetParam().hostRate;
    VdpDevice device = 0;
    ASSERT_EQ(createDevice(&device), VDP_STATUS_OK);
    EXPECT_EQ(deviceImp(device)->m_videoService.frameRate, GetParam().frameRate);
    EXPECT_EQ(deviceImp(device)->m_fpsDefaulted, GetParam().defaulted);
    destroyDevice(device);
}

// 0.004 is not zero, but 0.004 * 100 = 0.4 rounds to 0, so it takes the default just like an
// absent rate. The default shows in the rate and in the flag beside it.
INSTANTIATE_TEST_SUITE_P(
    Rates, VdpFrameRateTest,
    ::testing::Values(FrameRateCase{"Ntsc", 29.97f, 2997, 0}, FrameRateCase{"Film", 23.976f, 2398, 0},
                      FrameRateCase{"Sixty", 60.0f, 6000, 0},
                      FrameRateCase{"Absent", 0.0f, VDP_DEFAULT_FRAME_RATE, VDP_FPS_DEFAULTED},
                      FrameRateCase{"BelowAHundredth", 0.004f, VDP_DEFAULT_FRAME_RATE,
                                    VDP_FPS_DEFAULTED}),
    [](const auto &info) { return std::string(info.param.name); });

struct ServerIndexCase {
    const char *name;
    const char *display;
    uint32_t serverIndex;
};

class VdpServerIndexTest : public VdpDeviceTest, public ::testing::WithParamInterface<ServerIndexCase> {};

// The kernel is asked for the display number plus 1, read from the one digit after the
// colon.
TEST_P(VdpServerIndexTest, TheKernelDeviceIsFoundByTheDisplayNumberPlusOne)
{
    DisplayName name(display_, GetParam().display);
    // The card serves this one index, so the creation succeeds only if the library asked for
    // exactly that number; the check on m_serverIndex then confirms what it stored.
    serveServerIndex(static_cast<int>(GetParam().serverIndex));
    VdpDevice device = 0;
    ASSERT_EQ(createDevice(&device), VDP_STATUS_OK);
    EXPECT_EQ(deviceImp(device)->m_serverIndex, GetParam().serverIndex);
    destroyDevice(device);
}

// ":1.0" shows where reading stops: the digit after the colon is 1, which gives index 2, and the
// screen number after the dot plays no part.
INSTANTIATE_TEST_SUITE_P(Displays, VdpServerIndexTest,
                         ::testing::Values(ServerIndexCase{"DisplayZero", ":0", 1},
                                           ServerIndexCase{"DisplayOneScreenZero", ":1.0", 2}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
