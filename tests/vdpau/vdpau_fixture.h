// The VDPAU library under test, loaded the way the VDPAU loader loads it (dlopen, which
// runs its load hook; dlclose, which runs its unload hook), with every function and
// variable its file defines at hand, exported or not.
//
//   class MapTest : public vdputest::VdpauLibraryTest {};   // the library over the emulator
//   class DeviceTest : public vdputest::VdpauDeviceTest {}; // and an X display, the profile
//                                                           // file and a private IPC namespace
//   TEST_F(DeviceTest, ...) {
//       VdpDevice device;
//       ASSERT_EQ(createDevice(&device), VDP_STATUS_OK);
//       auto *destroy = function<VdpDeviceDestroy>(device, VDP_FUNC_ID_DEVICE_DESTROY);
//   }
#pragma once

// gtest first: X11's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <vdpau/vdpau.h>
#include <vdpau/vdpau_x11.h>

#include <cstdint>
#include <map>
#include <string>

#include "support/driver_library.h"
#include "support/emulator_fixture.h"
#include "support/mount_namespace.h"
#include "support/stand_in_x_server.h"

class VdpDeviceImp;
struct vdp_object_map;

// The tests play a host program that defines the frame rate the library reads: the test
// executable exports this definition, and the library's references bind to it.
extern "C" float vo_fps;

namespace vdputest {

// Moves the process into the namespaces in which a chip device may be created, with the
// profile file the build made (kqgtest::EnterDriverNamespaces).
std::string EnterDriverNamespaces(kqgtest::PrivateMounts &mounts, std::string *reason);

// The library loaded over the emulated kernel for each test.
class VdpauLibraryTest : public EmulatorTest {
protected:
    void SetUp() override;
    void TearDown() override;

    kqgtest::DriverLibrary library_{KQG_VDPAU_DRIVER};
};

// Adds what creating a device takes: an X display (a stand-in server: the device only
// reads the display's name), the profile file in a private mount namespace and a private
// IPC namespace for the chip device's System V objects.
class VdpauDeviceTest : public VdpauLibraryTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // vdp_imp_device_create_x11 on display_, screen 0.
    VdpStatus createDevice(VdpDevice *device);
    // The entry point of a function identifier, found through the device.
    template <typename VdpFunction>
    VdpFunction *function(VdpDevice device, VdpFuncId id)
    {
        void *pointer = nullptr;
        EXPECT_EQ(getProcAddress_(device, id, &pointer), VDP_STATUS_OK) << "identifier " << id;
        return reinterpret_cast<VdpFunction *>(pointer);
    }
    void destroyDevice(VdpDevice device);
    // The device's object, null when the map does not hold the handle.
    VdpDeviceImp *deviceImp(VdpDevice device);
    // The number of live devices.
    size_t deviceCount();

    Display *display_ = nullptr;
    std::string lib_;  // the private directory the profile file is read from
    VdpGetProcAddress *getProcAddress_ = nullptr;

private:
    kqgtest::PrivateMounts mounts_;
    kqgtest::StandInXServer xServer_;
};

// A device created on the display for each test, device_.
class VdpauOneDeviceTest : public VdpauDeviceTest {
protected:
    void SetUp() override;
    void TearDown() override;

    VdpDevice device_ = 0;
};

}  // namespace vdputest
