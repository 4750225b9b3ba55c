/*
 * Runs ffmpeg with the recording driver chosen through its environment and turns the record file
 * it leaves into pictures. decode() names that file in KQG_TEST_DECODE_RECORDS for the length of
 * the run, then hands its text to RecordsOf(). ReferenceSlots takes no part in the run: it works
 * out reference slots from picture kinds and targets alone.
 */
#include "recording_client.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "support/mount_namespace.h"

namespace vdputest {

std::vector<RecordedPicture> RecordsOf(const std::string &text)
{
    // A record is the tag PICT, a target word and a buffer count (12 bytes), then a type, a size
    // and the bytes of each buffer. Empty text gives no pictures and no failure.
    std::vector<RecordedPicture> pictures;
    size_t at = 0;
    // Past the end this yields 0 but still advances, so a truncated word leaves `at` beyond the
    // text and fails the final check.
    const auto word = [&] {
        uint32_t value = 0;
        if (at + 4 <= text.size())
            std::memcpy(&value, text.data() + at, 4);
        at += 4;
        return value;
    };
    while (at + 12 <= text.size() && text.compare(at, 4, "PICT") == 0) {
        at += 4;
        RecordedPicture picture;
        picture.target = word();
        const uint32_t count = word();
        for (uint32_t i = 0; i < count && at < text.size(); ++i) {
            const uint32_t type = word(), size = word();
            picture.buffers[type].assign(text.begin() + at, text.begin() + at + size);
            at += size;
        }
        pictures.push_back(std::move(picture));
    }
    EXPECT_EQ(at, text.size()) << "a record is cut short";
    return pictures;
}

RecordingClientTest::RecordingClientTest()
    : ClientProgramTest("/usr/bin/ffmpeg",
                        "VDPAU_DRIVER=kqg VDPAU_DRIVER_PATH='" +
                            kqgtest::DirectoryOf(KQG_VDPAU_RECORDING_DRIVER) + "'",
                        std::string(KQG_BINARY_DIR) + "/tools/KQEApp.cfg")
{
}

std::vector<RecordedPicture> RecordingClientTest::decode(const std::string &stream)
{
    const std::string records = scratch_.File("records"), errors = scratch_.File("stderr");
    setenv("KQG_TEST_DECODE_RECORDS", records.c_str(), 1);
    int status = 0;
    // One decoding thread: ffmpeg's MPEG-4 frame threads warn about their scratch buffers
    // under a hardware decoder.
    runClient(&status, errors, "-nostdin -hide_banner -v warning -threads 1 -hwaccel vdpau -i '" +
                                   stream + "' -f null -");
    unsetenv("KQG_TEST_DECODE_RECORDS");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(kqgtest::ReadFile(errors), "");
    return RecordsOf(kqgtest::ReadFile(records));
}

std::array<uint16_t, 2> ReferenceSlots::next(char kind, uint32_t target)
{
    constexpr uint16_t none = 0xffff;
    const std::array<uint16_t, 2> references = {kind == 'I' ? none : kind == 'P' ? newer_ : older_,
                                                kind == 'B' ? newer_ : none};
    // A B picture never becomes a reference, so both slots stay as they were.
    if (kind != 'B') {
        older_ = newer_;
        newer_ = static_cast<uint16_t>(target);
    }
    return references;
}

std::vector<uint8_t> MediaBytes(const std::string &name)
{
    const std::string text = kqgtest::ReadFile(std::string(KQG_SOURCE_DIR) + "/tests/data/media/" + name);
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string StreamTestName(const std::string &file)
{
    // Without a dot the whole name is kept; GoogleTest accepts only alphanumerics and underscores
    // in a suffix.
    std::string name = file.substr(0, file.find('.'));
    for (char &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
}

}  // namespace vdputest
