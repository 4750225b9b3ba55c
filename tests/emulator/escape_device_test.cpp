// Kernel devices, GPU contexts and submissions: escapes 0 to 4, 10 and 12.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "emulator/kqg_emu.h"
#include "emulator_test_util.h"
#include "support/emulator_fixture.h"

namespace {

using emu_test::EscapeCall;
using emu_test::get32;
using emu_test::get64;
using emu_test::put32;
using emu_test::put64;

constexpr uint32_t kInvalidParameter = 0xC000000D;
constexpr uint32_t kInvalidHandle = 0xC0000008;
constexpr uint32_t kEndWord = 0x3242514b;  // "KQB2"

class DeviceEscapeTest : public emu_test::KernelDeviceTest {
protected:
    // A context of engine 0: its handle and the result of its creation.
    EscapeCall createContext(uint32_t engine = 0)
    {
        EscapeCall escape = withHandles(3);
        put32(escape.command, 68, engine);
        put32(escape.command, 72, 1);
        EXPECT_EQ(send(escape), 0u);
        return escape;
    }
};

TEST_F(DeviceEscapeTest, DevicesGetDistinctHandlesAndGoAway)
{
    EXPECT_NE(first_, 0u);
    EXPECT_NE(second_, 0u);
    EXPECT_NE(first_, second_);
    EscapeCall another(0);
    send(another);
    EXPECT_NE(get32(another.result, 8), first_);
    EXPECT_EQ(kqg_emu_device_count(), 2u);

    EscapeCall destroy = withHandles(1);
    EXPECT_EQ(send(destroy), 0u);
    EXPECT_EQ(kqg_emu_device_count(), 1u);
    EXPECT_EQ(send(destroy), kInvalidHandle) << "destroyed already";
}

// The kernel cannot hand out the new device's handles, so it makes no device.
TEST_F(DeviceEscapeTest, ACreationWhoseResultCannotBeWrittenMakesNoDevice)
{
    const long page = sysconf(_SC_PAGESIZE);
    void *readOnly = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(readOnly, MAP_FAILED);
    EscapeCall create(0);
    create.setCall(96, 96, create.command, readOnly);

    EXPECT_EQ(create.send(fd_), -1);
    EXPECT_EQ(errno, EFAULT);

    EXPECT_EQ(kqg_emu_device_count(), 1u) << "only the fixture's device";
    munmap(readOnly, page);
}

TEST_F(DeviceEscapeTest, DeviceInformationIsAPciConfigurationOfTheCard)
{
    unsigned char info[208];
    std::memset(info, 0xee, sizeof info);
    EscapeCall escape(2);
    put32(escape.command, 8, first_);
    put64(escape.command, 16, reinterpret_cast<uintptr_t>(info));
    put32(escape.command, 24, sizeof info);
    EXPECT_EQ(send(escape), 0u);
    EXPECT_EQ(get32(info, 0) >> 16, 0x0410u) << "the default device identifier";
    EXPECT_EQ(info[8], 1) << "the default revision";
    EXPECT_EQ(info[11], 0x03) << "display controller";
    EXPECT_NE(get32(info, 196), 0u);
    EXPECT_EQ(info[207], 0);

    kqg_emu_set_revision(4);
    EXPECT_EQ(send(escape), 0u);
    EXPECT_EQ(info[8], 4) << "the revision chosen";

    put32(escape.command, 24, 200);
    EXPECT_EQ(send(escape), kInvalidParameter);
    put32(escape.command, 8, second_);
    put32(escape.command, 24, sizeof info);
    EXPECT_EQ(send(escape), kInvalidHandle);
}

TEST_F(DeviceEscapeTest, ContextsLiveInKernelMemoryUntilDestroyed)
{
    EscapeCall created = createContext(2);
    const unsigned char *result = created.result;
    const uint32_t context = get32(result, 16);
    const uint64_t buffer = get64(result, 24);
    const uint32_t size = get32(result, 32);
    EXPECT_NE(context, 0u);
    EXPECT_NE(buffer, 0u);
    EXPECT_GT(size, 0u);
    EXPECT_EQ(get64(result, 40), buffer + size);
    EXPECT_EQ(get64(result, 56), buffer + size + 8 * get32(result, 48));
    EXPECT_GT(get32(result, 64), 0u);
    std::memset(reinterpret_cast<void *>(buffer), 0x5a, size);  // the driver writes there
    EXPECT_EQ(kqg_emu_gpu_context_count(), 1u);

    EscapeCall destroy = withHandles(4);
    put32(destroy.command, 16, context);
    EXPECT_EQ(send(destroy), 0u);
    EXPECT_EQ(kqg_emu_gpu_context_count(), 0u);
    EXPECT_EQ(send(destroy), kInvalidHandle);
}

TEST_F(DeviceEscapeTest, ContextCreationChecksDeviceAndEngine)
{
    EscapeCall wrongDevice = withHandles(3);
    put32(wrongDevice.command, 12, second_ + 1);
    put32(wrongDevice.command, 72, 1);
    EXPECT_EQ(send(wrongDevice), kInvalidHandle);

    EscapeCall beyond = withHandles(3);
    put32(beyond.command, 68, 3);  // three GPUs by default
    put32(beyond.command, 72, 1);
    EXPECT_EQ(send(beyond), kInvalidParameter);
    EXPECT_EQ(kqg_emu_gpu_context_count(), 0u);
}

TEST_F(DeviceEscapeTest, DestroyingTheDeviceDestroysItsContexts)
{
    createContext(0);
    createContext(1);
    EscapeCall destroy = withHandles(1);
    EXPECT_EQ(send(destroy), 0u);
    EXPECT_EQ(kqg_emu_gpu_context_count(), 0u);
}

TEST_F(DeviceEscapeTest, EngineFlushSucceeds)
{
    EscapeCall flush(12);
    EXPECT_EQ(send(flush), 0u);
}

// A submission of a context's buffer: the header, `commands` words, the end word, and
// an allocation list of one entry with one patch.
class RenderTest : public DeviceEscapeTest {
protected:
    void SetUp() override
    {
        DeviceEscapeTest::SetUp();
        EscapeCall created = createContext(1);
        context_ = get32(created.result, 16);
        buffer_ = reinterpret_cast<uint32_t *>(get64(created.result, 24));
        allocations_ = reinterpret_cast<uint32_t *>(get64(created.result, 40));
        patches_ = reinterpret_cast<uint32_t *>(get64(created.result, 56));
        const uint32_t dwords = 4 + kCommands;
        buffer_[0] = 0xffffffff;
        buffer_[2] = 0x10032009;
        buffer_[3] = dwords << 4;
        for (uint32_t n = 4; n < dwords; ++n)
            buffer_[n] = n;
        buffer_[dwords] = kEndWord;
        allocations_[2] = 0x99;  // entry 1
        patches_[0] = 1;         // allocation index
        patches_[4] = (dwords - 1) * 4;
    }

    EscapeCall render(uint32_t bytes = (4 + kCommands) * 4)
    {
        EscapeCall escape(10);
        put32(escape.command, 8, second_);
        put32(escape.command, 12, context_);
        put32(escape.command, 16, bytes);
        put32(escape.command, 24, 2);
        put32(escape.command, 28, 1);
        return escape;
    }

    static constexpr uint32_t kCommands = 6;
    uint32_t context_ = 0;
    uint32_t *buffer_ = nullptr, *allocations_ = nullptr, *patches_ = nullptr;
};

TEST_F(RenderTest, AnAcceptedSubmissionIsRecorded)
{
    EscapeCall escape = render();
    put32(escape.command, 32, 8);
    EXPECT_EQ(send(escape), 0u);
    ASSERT_EQ(kqg_emu_submission_count(), 1u);
    kqg_emu_submission submission{};
    ASSERT_EQ(kqg_emu_get_submission(0, &submission), 0);
    EXPECT_EQ(submission.context, context_);
    EXPECT_EQ(submission.engine, 1u);
    EXPECT_EQ(submission.bytes, 40u);
    EXPECT_EQ(submission.flags, 8u);
    EXPECT_EQ(submission.allocation_count, 2u);
    EXPECT_EQ(submission.patch_count, 1u);
    uint32_t words[16] = {};
    EXPECT_EQ(kqg_emu_get_submission_words(0, words, 16), 11u);
    EXPECT_EQ(words[10], kEndWord);
    kqg_emu_allocation_entry list[2] = {};
    EXPECT_EQ(kqg_emu_get_submission_allocations(0, list, 2), 2u);
    EXPECT_EQ(list[1].handle, 0x99u);
    kqg_emu_patch_entry patch{};
    EXPECT_EQ(kqg_emu_get_submission_patches(0, &patch, 1), 1u);
    EXPECT_EQ(patch.location, 36u);
    EXPECT_EQ(kqg_emu_get_submission(1, &submission), -1);
}

struct BrokenCase {
    const char *name;
    void (*breakIt)(uint32_t *buffer, uint32_t *allocations, uint32_t *patches, EscapeCall &);
    const char *text;  // part of the violation's description
};

class BrokenRenderTest : public RenderTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenRenderTest, IsRefusedAsAViolation)
{
    EscapeCall escape = render();
    GetParam().breakIt(buffer_, allocations_, patches_, escape);
    expectViolations(1);
    EXPECT_NE(send(escape), 0u);
    EXPECT_EQ(kqg_emu_submission_count(), 0u);
    EXPECT_NE(std::string(kqg_emu_last_violation()).find(GetParam().text), std::string::npos)
        << kqg_emu_last_violation();
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, BrokenRenderTest,
    ::testing::Values(
        BrokenCase{"wrongLength", [](uint32_t *b, uint32_t *, uint32_t *, EscapeCall &) { b[3] = 9 << 4; },
                   "header length"},
        BrokenCase{"missingEndWord",
                   [](uint32_t *b, uint32_t *, uint32_t *, EscapeCall &) { b[10] = 0; }, "end word"},
        BrokenCase{"patchOutside",
                   [](uint32_t *, uint32_t *, uint32_t *p, EscapeCall &) { p[4] = 40; }, "outside"},
        BrokenCase{"patchIndexBeyond",
                   [](uint32_t *, uint32_t *, uint32_t *p, EscapeCall &) { p[0] = 2; },
                   "names allocation entry"},
        BrokenCase{"entryWithoutHandle",
                   [](uint32_t *, uint32_t *a, uint32_t *, EscapeCall &) { a[2] = 0; }, "no handle"},
        BrokenCase{"unalignedBytes",
                   [](uint32_t *, uint32_t *, uint32_t *, EscapeCall &e) { put32(e.command, 16, 38); },
                   "bytes"},
        BrokenCase{"countBeyondList",
                   [](uint32_t *, uint32_t *, uint32_t *, EscapeCall &e) {
                       put32(e.command, 28, 0x100000);
                   },
                   "list counts"},
        BrokenCase{"noAllocationEntry",
                   [](uint32_t *, uint32_t *, uint32_t *, EscapeCall &e) { put32(e.command, 24, 0); },
                   "list counts"},
        BrokenCase{"otherFlags",
                   [](uint32_t *, uint32_t *, uint32_t *, EscapeCall &e) { put32(e.command, 32, 1); },
                   "flags"},
        BrokenCase{"unknownContext",
                   [](uint32_t *, uint32_t *, uint32_t *, EscapeCall &e) {
                       put32(e.command, 12, 0x7777);
                   },
                   "unknown context"},
        BrokenCase{"otherDevice",
                   [](uint32_t *, uint32_t *, uint32_t *, EscapeCall &e) { put32(e.command, 8, 1); },
                   "unknown context"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
