// The VA-API library under test, loaded over the emulated kernel the way the VA-API
// loader loads it, and a driver context on an X display as a loader fills it before it
// calls an initialisation entry point.
//
//   class ConfigTest : public vatest::VaDisplayTest {};   // initialised in SetUp
//   TEST_F(ConfigTest, ...) {
//       VAConfigID config;
//       EXPECT_EQ(vtable_.vaCreateConfig(&ctx_, VAProfileMPEG2Main, VAEntrypointVLD,
//                                        nullptr, 0, &config), VA_STATUS_SUCCESS);
//   }
#pragma once

// gtest first: X11's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <va/va_backend.h>
// The X library's internal header defines min and max as macros, which would break the
// standard headers and any later source compiled in the same unit.
#undef min
#undef max

#include <cstdint>
#include <string>
#include <vector>

#include "va/kqg_driver_data.h"

#include "support/chip_device_double.h"
#include "support/driver_library.h"
#include "support/emulator_fixture.h"
#include "support/mount_namespace.h"
#include "support/stand_in_x_server.h"
#include "support/xvfb.h"

namespace vatest {

// The library loaded for each test.
class VaLibraryTest : public EmulatorTest {
protected:
    void SetUp() override;
    void TearDown() override;

    kqgtest::DriverLibrary library_{KQG_VA_DRIVER, "kqg_va_init", "kqg_va_uninit"};
};

// Adds what opening a display takes: an X display (a stand-in server: the driver only
// reads the display's name and depth), the profile file in a private mount namespace and
// a private IPC namespace for the chip device; and a fresh driver context on the display.
class VaContextTest : public VaLibraryTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The named initialisation entry point on ctx_.
    VAStatus initialize(const char *entryPoint = "__vaDriverInit_1_0");
    VAStatus terminate() { return vtable_.vaTerminate(&ctx_); }
    kqg_driver_data *driverData() { return static_cast<kqg_driver_data *>(ctx_.pDriverData); }

    Display *display_ = nullptr;
    std::string lib_;  // the private directory the profile file is read from
    VADriverContext ctx_{};
    VADriverVTable vtable_{};
    kqgtest::PrivateMounts mounts_;
    // Screens of an Xvfb to run the display on instead of the stand-in server (which
    // answers no window request), and whether it joins them with Xinerama.
    std::vector<std::string> xvfbScreens_;
    bool xvfbXinerama_ = false;

private:
    bool startXServer(std::string *reason);

    kqgtest::StandInXServer xServer_;
    kqgtest::XvfbServer xvfb_;
};

// A display initialised for each test and terminated after it.
class VaDisplayTest : public VaContextTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Runs right before the display is initialised: what the emulated kernel is to tell
    // the display.
    virtual void configureKernel() {}
};

// A display whose chip device is the recording double for the test: every front-end call
// reaches the chip device through the display's video-service record. The double watches
// the driver mutex; at the end no call may have been made without it and no lock may be
// left open. Before the display terminates, what the test left is destroyed through the
// double and the real chip device is put back.
class VaDoubleTest : public VaDisplayTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // 0 with `count` surfaces of a render-target format.
    VAStatus createSurfaces(int width, int height, VASurfaceID *surfaces, int count = 1,
                            int format = VA_RT_FORMAT_YUV420);
    // A context of the profile and entry point on the surfaces.
    VAContextID createContext(int profile, VAEntrypoint entrypoint,
                              std::vector<VASurfaceID> surfaces, int width = 320,
                              int height = 240);
    // A CPU buffer of `bytes` bytes of the type, filled with `fill`.
    VABufferID createBuffer(VAContextID context, int type, unsigned int bytes, uint8_t fill = 0);
    // An image of a fourcc, created through the display.
    VAImage createImage(uint32_t fourcc, int width, int height);

    // Destroys what the test left through the double and puts the real chip device back,
    // so that the test may terminate the display itself.
    void restoreRealChip();

    // Records of the display's objects.
    template <typename Record>
    Record *record(object_heap kqg_driver_data::*heap, uint32_t id)
    {
        auto *lookup = library_.Get<object_base *(object_heap *, int)>("object_heap_lookup");
        return reinterpret_cast<Record *>(lookup(&(driverData()->*heap), static_cast<int>(id)));
    }

    // Identifiers of the live objects of a heap.
    std::vector<int> liveIds(object_heap kqg_driver_data::*heap);

    kqgtest::ChipDeviceDouble chip_;

private:
    void destroyLiveObjects();
    void releasePresentation();

    ChipDevice *real_ = nullptr;
};

// The display's name, as the library reads it, for the life of the object.
class DisplayName {
public:
    DisplayName(Display *display, const char *name);
    ~DisplayName();

private:
    // The display's private record, reached through it in the source: its type has no
    // name this header could give a member.
    char **name() const;

    Display *display_;
    char *saved_;
};

}  // namespace vatest
