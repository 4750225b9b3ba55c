// Debian's vdpauinfo, a real VDPAU client, over the built library and the emulated kernel
// on an X server of its own: it loads the library through libvdpau, creates a device and
// prints what the device answers, which must be the version, the information string and
// the answers of the device's capability tables (tests/data/vdpau/vdpauinfo.txt).
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/mount_namespace.h"
#include "support/xvfb.h"
#include "vdpau_fixture.h"

namespace {

constexpr const char *kVdpauInfo = "/usr/bin/vdpauinfo";

class VdpauInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(kVdpauInfo, X_OK) != 0)
            GTEST_SKIP() << "vdpauinfo is not installed";
        if (!kqgtest::XvfbServer::Installed())
            GTEST_SKIP() << "Xvfb is not installed";
        std::string reason;
        if (vdputest::EnterDriverNamespaces(mounts_, &reason).empty())
            GTEST_SKIP() << reason;
        ASSERT_TRUE(server_.Start({"640x480x24"}, false, &reason)) << reason;
    }

    // Runs vdpauinfo on the server with the library as the VDPAU driver (the preloads
    // of the test, the emulator among them, carry over); its output, stderr into `errors`.
    std::string runVdpauInfo(int *status, const std::string &errors)
    {
        const std::string driver = KQG_VDPAU_DRIVER;
        const std::string command =
            "env ASAN_OPTIONS=detect_leaks=0 VDPAU_DRIVER=kqg VDPAU_DRIVER_PATH='" +
            driver.substr(0, driver.rfind('/')) + "' DISPLAY=" + server_.name() + " " +
            kVdpauInfo + " 2>'" + errors + "'";
        FILE *pipe = popen(command.c_str(), "r");
        std::string output;
        char buffer[4096];
        size_t got;
        while (pipe && (got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, got);
        *status = pipe ? pclose(pipe) : -1;
        return output;
    }

    kqgtest::PrivateMounts mounts_;
    kqgtest::XvfbServer server_;
    kqgtest::TempDir scratch_;
};

TEST_F(VdpauInfoTest, PrintsTheVersionTheInformationStringAndEveryCapabilityOfTheDevice)
{
    const std::string errors = scratch_.File("stderr");
    int status = 0;
    std::string output = runVdpauInfo(&status, errors);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(kqgtest::ReadFile(errors), "");

    const std::string displayLine = "display: " + server_.name() + "   screen: 0\n";
    ASSERT_EQ(output.rfind(displayLine, 0), 0u) << output;
    output.replace(0, displayLine.size(), "display: :N   screen: 0\n");
    EXPECT_EQ(output,
              kqgtest::ReadFile(std::string(KQG_SOURCE_DIR) + "/tests/data/vdpau/vdpauinfo.txt"));
}

}  // namespace
