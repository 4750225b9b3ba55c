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

#include <string>

#include "support/driver_library.h"
#include "support/emulator_fixture.h"
#include "support/mount_namespace.h"
#include "support/stand_in_x_server.h"

class kqg_driver_data;

namespace vatest {

// The library loaded for each test.
class VaLibraryTest : public EmulatorTest {
protected:
    void SetUp() override;
    void TearDown() override;

    kqgtest::DriverLibrary library_{KQG_VA_DRIVER};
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

private:
    kqgtest::PrivateMounts mounts_;
    kqgtest::StandInXServer xServer_;
};

// A display initialised for each test and terminated after it.
class VaDisplayTest : public VaContextTest {
protected:
    void SetUp() override;
    void TearDown() override;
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
