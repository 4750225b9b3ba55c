#include "ffmpeg_vdpau.h"

#include <sys/wait.h>

#include <cctype>
#include <cstdlib>

namespace vdputest {

FfmpegVdpauTest::FfmpegVdpauTest()
    : ClientProgramTest("/usr/bin/ffmpeg",
                        "VDPAU_DRIVER=kqg VDPAU_DRIVER_PATH='" +
                            kqgtest::DirectoryOf(KQG_VDPAU_RECORDING_DRIVER) + "'",
                        std::string(KQG_BINARY_DIR) + "/tools/KQEApp.cfg")
{
}

std::vector<RecordedPicture> FfmpegVdpauTest::decodeThroughVdpau(const std::string &stream)
{
    const std::string records = scratch_.File("records"), errors = scratch_.File("stderr");
    setenv("KQG_TEST_DECODE_RECORDS", records.c_str(), 1);
    int status = 0;
    runClient(&status, errors, "-nostdin -hide_banner -v warning -hwaccel vdpau -i '" + stream +
                                   "' -f null -");
    unsetenv("KQG_TEST_DECODE_RECORDS");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(kqgtest::ReadFile(errors), "");
    return kqgtest::RecordedPictures(kqgtest::ReadFile(records));
}

std::string StreamTestName(const std::string &file)
{
    std::string name = file.substr(0, file.find('.'));
    for (char &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
}

}  // namespace vdputest
