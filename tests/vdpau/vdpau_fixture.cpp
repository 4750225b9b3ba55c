#include "vdpau_fixture.h"

#include "vdpau/vdp_object_map.h"

extern "C" {
__attribute__((visibility("default"))) float vo_fps = 0.0f;
}

namespace vdputest {

void VdpauLibraryTest::SetUp()
{
    EmulatorTest::SetUp();
    std::string reason;
    ASSERT_TRUE(library_.Load(&reason)) << reason;
}

void VdpauLibraryTest::TearDown()
{
    library_.Unload();
    EmulatorTest::TearDown();
}

std::string EnterDriverNamespaces(kqgtest::PrivateMounts &mounts, std::string *reason)
{
    return kqgtest::EnterDriverNamespaces(
        mounts, std::string(KQG_BINARY_DIR) + "/tools/KQEApp.cfg", reason);
}

void VdpauDeviceTest::SetUp()
{
    std::string reason;
    lib_ = EnterDriverNamespaces(mounts_, &reason);
    if (lib_.empty())
        GTEST_SKIP() << reason;

    ASSERT_NO_FATAL_FAILURE(VdpauLibraryTest::SetUp());
    ASSERT_TRUE(xServer_.Start({}, &reason)) << reason;
    display_ = XOpenDisplay(xServer_.name().c_str());
    ASSERT_NE(display_, nullptr) << "cannot open " << xServer_.name();
    getProcAddress_ = library_.Get<VdpGetProcAddress>("vdp_imp_get_proc_address");
}

void VdpauDeviceTest::TearDown()
{
    if (IsSkipped())
        return;
    VdpauLibraryTest::TearDown();
    if (display_)
        XCloseDisplay(display_);
    xServer_.Stop();
}

VdpStatus VdpauDeviceTest::createDevice(VdpDevice *device)
{
    auto *create = library_.Get<VdpDeviceCreateX11>("vdp_imp_device_create_x11");
    VdpGetProcAddress *getProcAddress = nullptr;
    const VdpStatus status = create(display_, 0, device, &getProcAddress);
    if (status == VDP_STATUS_OK) {
        EXPECT_EQ(getProcAddress, getProcAddress_);
    }
    return status;
}

void VdpauDeviceTest::destroyDevice(VdpDevice device)
{
    EXPECT_EQ(function<VdpDeviceDestroy>(device, VDP_FUNC_ID_DEVICE_DESTROY)(device),
              VDP_STATUS_OK);
}

VdpDeviceImp *VdpauDeviceTest::deviceImp(VdpDevice device)
{
    return library_.Get<VdpDeviceImp *(VdpDevice)>("vdp_get_device_imp")(device);
}

size_t VdpauDeviceTest::deviceCount()
{
    return (*library_.Get<vdp_object_map *>("device_map"))->objects.size();
}

void VdpauOneDeviceTest::SetUp()
{
    VdpauDeviceTest::SetUp();
    if (!IsSkipped() && !HasFatalFailure()) {
        ASSERT_EQ(createDevice(&device_), VDP_STATUS_OK);
    }
}

void VdpauOneDeviceTest::TearDown()
{
    if (device_)
        destroyDevice(device_);
    VdpauDeviceTest::TearDown();
}

}  // namespace vdputest
