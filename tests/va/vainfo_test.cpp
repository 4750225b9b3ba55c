// Debian's vainfo, a real VA-API client, over the built library and the emulated kernel on
// an X server of its own: libva loads the library by name, initialises a display through
// it and lists the vendor string and every profile with its entry points
// (tests/data/va/vainfo.txt). Profile 5 has no name in current libva; 16 and 29, this
// family's own numbers, are skipped since their entry-point query answers 12.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/driver_library.h"
#include "support/mount_namespace.h"
#include "support/xvfb.h"

namespace {

constexpr const char *kVaInfo = "/usr/bin/vainfo";

class VaInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(kVaInfo, X_OK) != 0)
            GTEST_SKIP() << "vainfo is not installed";
        if (!kqgtest::XvfbServer::Installed())
            GTEST_SKIP() << "Xvfb is not installed";
        std::string reason;
        if (kqgtest::EnterDriverNamespaces(mounts_, std::string(KQG_BINARY_DIR) + "/tools/KQEApp.cfg",
                                           &reason)
                .empty())
            GTEST_SKIP() << reason;
        ASSERT_TRUE(server_.Start({"640x480x24"}, false, &reason)) << reason;
    }

    // Runs vainfo on the server with the library as the VA-API driver (the preloads of
    // the test, the emulator among them, carry over); its output, stderr into `errors`.
    std::string runVaInfo(int *status, const std::string &errors)
    {
        const std::string driver = KQG_VA_DRIVER;
        const std::string command =
            "env ASAN_OPTIONS=detect_leaks=0 LIBVA_DRIVER_NAME=kqg LIBVA_DRIVERS_PATH='" +
            driver.substr(0, driver.rfind('/')) + "' DISPLAY=" + server_.name() + " " + kVaInfo +
            " 2>'" + errors + "'";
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

TEST_F(VaInfoTest, PrintsTheVendorAndExactlyTheProfilesAndEntryPointsOffered)
{
    const std::string errors = scratch_.File("stderr");
    int status = 0;
    const std::string output = runVaInfo(&status, errors);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(kqgtest::ReadFile(errors).find("kqg_drv_video error"), std::string::npos)
        << kqgtest::ReadFile(errors);
    EXPECT_EQ(output,
              kqgtest::ReadFile(std::string(KQG_SOURCE_DIR) + "/tests/data/va/vainfo.txt"));
}

}  // namespace
