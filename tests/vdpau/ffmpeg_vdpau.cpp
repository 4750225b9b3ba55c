/*
 * Runs ffmpeg as a child process against the recording VDPAU driver, checks that it ended cleanly
 * and silently, and parses the record file it leaves into pictures.
 */
#include "ffmpeg_vdpau.h"

#include <sys/wait.h>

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
    // The child inherits this variable, so it must be set before runClient; it is removed
    // afterwards so that later child processes do not see it.
    setenv("KQG_TEST_DECODE_RECORDS", records.c_str(), 1);
    int status = 0;
    // One decoding thread: ffmpeg's MPEG-4 frame threads warn about their scratch buffers
    // under a hardware decoder.
    runClient(&status, errors, "-nostdin -hide_banner -v warning -threads 1 -hwaccel vdpau -i '" +
                                   stream + "' -f null -");
    unsetenv("KQG_TEST_DECODE_RECORDS");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(kqgtest::ReadFile(errors), "");
    return kqgtest::RecordedPictures(kqgtest::ReadFile(records));
}

}  // namespace vdputest
