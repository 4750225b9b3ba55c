// Debian's vdpauinfo, a real VDPAU client, over the built library and the emulated kernel
// on an X server of its own: it loads the library through libvdpau, creates a device and
// prints what the device answers, which must be the version, the information string and
// the answers of the device's capability tables (tests/data/vdpau/vdpauinfo.txt).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "support/client_program.h"

namespace {

// Asked for by each case: the driver library is the one the case's run names.
std::string vdpauDriverVariables()
{
    return "VDPAU_DRIVER=kqg VDPAU_DRIVER_PATH='" + kqgtest::DirectoryOf(KQG_VDPAU_DRIVER) + "'";
}

class VdpauInfoTest : public kqgtest::ClientProgramTest {
protected:
    VdpauInfoTest()
        : ClientProgramTest("/usr/bin/vdpauinfo", vdpauDriverVariables(),
                            std::string(KQG_BINARY_DIR) + "/tools/KQEApp.cfg") {}
};

TEST_F(VdpauInfoTest, PrintsTheVersionTheInformationStringAndEveryCapabilityOfTheDevice)
{
    const std::string errors = scratch_.File("stderr");
    int status = 0;
    std::string output = runClient(&status, errors);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(kqgtest::ReadFile(errors), "");

    const std::string displayLine = "display: " + server_.name() + "   screen: 0\n";
    ASSERT_EQ(output.rfind(displayLine, 0), 0u) << output;
    output.replace(0, displayLine.size(), "display: :N   screen: 0\n");
    EXPECT_EQ(output,
              kqgtest::ReadFile(std::string(KQG_SOURCE_DIR) + "/tests/data/vdpau/vdpauinfo.txt"));
}

}  // namespace
