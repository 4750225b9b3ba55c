// Debian's vainfo, a real VA-API client, over the built library and the emulated kernel on
// an X server of its own: libva loads the library by name, initialises a display through
// it and lists the vendor string and every profile with its entry points
// (tests/data/va/vainfo.txt). Profile 5 has no name in current libva; 16 and 29, this
// family's own numbers, are skipped since their entry-point query answers 12.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "support/client_program.h"

namespace {

// Asked for by each case: the driver library is the one the case's run names.
std::string vaDriverVariables()
{
    return "LIBVA_DRIVER_NAME=kqg LIBVA_DRIVERS_PATH='" + kqgtest::DirectoryOf(KQG_VA_DRIVER) + "'";
}

class VaInfoTest : public kqgtest::ClientProgramTest {
protected:
    VaInfoTest()
        : ClientProgramTest("/usr/bin/vainfo", vaDriverVariables(),
                            std::string(KQG_BINARY_DIR) + "/tools/KQEApp.cfg") {}
};

TEST_F(VaInfoTest, PrintsTheVendorAndExactlyTheProfilesAndEntryPointsOffered)
{
    const std::string errors = scratch_.File("stderr");
    int status = 0;
    const std::string output = runClient(&status, errors);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(kqgtest::ReadFile(errors).find("kqg_drv_video error"), std::string::npos)
        << kqgtest::ReadFile(errors);
    EXPECT_EQ(output,
              kqgtest::ReadFile(std::string(KQG_SOURCE_DIR) + "/tests/data/va/vainfo.txt"));
}

}  // namespace
