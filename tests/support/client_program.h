// A real client program (vainfo, vdpauinfo, ...) run over the built driver library and the
// emulated kernel on an X server of the test's own. The test is skipped where the program
// or Xvfb is not installed, or where the driver's namespaces cannot be entered.
//
//   class VaInfoTest : public kqgtest::ClientProgramTest {
//   protected:
//       VaInfoTest() : ClientProgramTest("/usr/bin/vainfo", "LIBVA_DRIVER_NAME=kqg", profile) {}
//   };
//   TEST_F(VaInfoTest, ...) { const std::string output = runClient(&status, errors); }
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/mount_namespace.h"
#include "support/xvfb.h"

namespace kqgtest {

class ClientProgramTest : public ::testing::Test {
protected:
    // `program`: the client's path; `driverVariables`: the environment settings that make
    // its loader find the driver; `profile`: the profile file the build made.
    ClientProgramTest(std::string program, std::string driverVariables, std::string profile)
        : program_(std::move(program)), driverVariables_(std::move(driverVariables)),
          profile_(std::move(profile)) {}

    void SetUp() override;

    // Runs the program with the arguments on the server with the driver settings (the
    // preloads of the test, the emulator among them, carry over); its output, stderr into
    // `errors`, its wait status into `status`.
    std::string runClient(int *status, const std::string &errors,
                          const std::string &arguments = "");

    PrivateMounts mounts_;
    XvfbServer server_;
    TempDir scratch_;

private:
    std::string program_;
    std::string driverVariables_;
    std::string profile_;
};

// The directory part of `path`: the driver search path for a built library.
std::string DirectoryOf(const std::string &path);

}  // namespace kqgtest
