// A recorder of what the VCP engine is handed, preloaded into a real client between the
// sanitizers' runtime and the emulator (LD_PRELOAD), for tests that compare per picture
// what reached the engine with an independent parse while a client of its own decodes.
// It sees each ioctl before the emulator answers it; after every escape that the emulated
// kernel took a submission of a VCP program from, it appends the picture's kick-off
// entries, with the command blocks and slice data they name (support/vcp_picture), to the
// file KQG_TEST_ENGINE_RECORDS names. Without that variable it only passes the calls on.
// Built for the tests only.
#include <dlfcn.h>
#include <sys/ioctl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "support/vcp_picture.h"

namespace {

// The escape request of the kernel module's interface.
constexpr unsigned long kEscape = 0x40086417;

using Ioctl = int (*)(int, unsigned long, ...);

std::mutex recording;
uint64_t seen = 0;  // submissions the kernel had accepted when last looked at

void recordNewPictures()
{
    const char *path = std::getenv("KQG_TEST_ENGINE_RECORDS");
    if (!path)
        return;
    const std::lock_guard<std::mutex> lock(recording);
    const uint64_t accepted = kqg_emu_accepted_submission_count();
    if (accepted == seen)
        return;
    const std::vector<kqgtest::RecordedSubmission> added = kqgtest::submissionsAccepted(seen);
    seen = accepted;
    FILE *file = std::fopen(path, "ab");
    if (!file)
        return;
    for (const kqgtest::RecordedSubmission &submission : added) {
        kqgtest::VcpPicture picture = kqgtest::ReadVcpPicture({submission});
        if (picture.submissions == 0)
            continue;
        kqgtest::CopyEntries(&picture);
        const std::string record = kqgtest::RecordOf(picture);
        std::fwrite(record.data(), 1, record.size(), file);
    }
    std::fclose(file);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) noexcept
{
    static const auto next = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    const int result = next(fd, request, argument);
    if (request == kEscape)
        recordNewPictures();
    return result;
}
