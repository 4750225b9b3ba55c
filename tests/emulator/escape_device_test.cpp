// Kernel devices and GPU contexts: escapes 0 to 4, and the engine flush (12).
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

using emu_test::kInvalidParameter;
using emu_test::kInvalidHandle;

// The fixture has already made one device, so device counts in these tests start at 1.
class DeviceEscapeTest : public emu_test::KernelDeviceTest {};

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
    // The same escape is sent again unchanged, so only the missing device can explain the
    // different status.
    EXPECT_EQ(send(destroy), kInvalidHandle) << "destroyed already";
}

// The kernel cannot hand out the new device's handles, so it makes no device.
TEST_F(DeviceEscapeTest, ACreationWhoseResultCannotBeWrittenMakesNoDevice)
{
    const long page = sysconf(_SC_PAGESIZE);
    // A readable page that cannot be written lets the request pass the null check and fail only
    // when the answer is stored. The call record is set by hand because send would otherwise fill
    // in the escape's own result.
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
    // The filler makes an unwritten byte visible: the zero expected at 207 can only come from the
    // kernel.
    std::memset(info, 0xee, sizeof info);
    EscapeCall escape(2);
    put32(escape.command, 8, first_);
    put64(escape.command, 16, reinterpret_cast<uintptr_t>(info));
    put32(escape.command, 24, sizeof info);
    EXPECT_EQ(send(escape), 0u);
    // The identifier is the upper half of the first word, after the 16-bit vendor field of PCI
    // configuration space.
    EXPECT_EQ(get32(info, 0) >> 16, 0x0410u) << "the default device identifier";
    EXPECT_EQ(info[8], 1) << "the default revision";
    EXPECT_EQ(info[11], 0x03) << "display controller";
    EXPECT_NE(get32(info, 196), 0u);
    EXPECT_EQ(info[207], 0);

    kqg_emu_set_revision(4);
    EXPECT_EQ(send(escape), 0u);
    EXPECT_EQ(info[8], 4) << "the revision chosen";

    // The buffer really has 208 bytes; only the stated size is wrong, and a smaller one is refused
    // rather than filled in part.
    put32(escape.command, 24, 200);
    EXPECT_EQ(send(escape), kInvalidParameter);
    // The size is made right again so that the handle is the only fault. This query takes the
    // first handle, and the second does not stand in for it.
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
    // The buffer, allocation list and patch list lie one behind the other, with 8 bytes to an
    // allocation entry. For instance, a size of 4096 and 16 entries would put the patch list 4096
    // + 128 bytes after the buffer's start.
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
    // Handle +8 stays right and engine 0 is valid, so the refusal comes from the second handle
    // alone.
    put32(wrongDevice.command, 12, second_ + 1);
    put32(wrongDevice.command, 72, 1);
    EXPECT_EQ(send(wrongDevice), kInvalidHandle);

    EscapeCall beyond = withHandles(3);
    // Engines count from 0, so 2 is the last valid one and 3 the first beyond.
    put32(beyond.command, 68, 3);  // three GPUs by default
    put32(beyond.command, 72, 1);
    EXPECT_EQ(send(beyond), kInvalidParameter);
    // Checked after both refusals, so neither may have left a context behind.
    EXPECT_EQ(kqg_emu_gpu_context_count(), 0u);
}

TEST_F(DeviceEscapeTest, DestroyingTheDeviceDestroysItsContexts)
{
    // Two contexts on different engines, neither destroyed by its own escape, show that the device
    // takes all of its contexts with it.
    createContext(0);
    createContext(1);
    EscapeCall destroy = withHandles(1);
    EXPECT_EQ(send(destroy), 0u);
    EXPECT_EQ(kqg_emu_gpu_context_count(), 0u);
}

TEST_F(DeviceEscapeTest, EngineFlushSucceeds)
{
    // The flush names no device or context; the code alone is enough.
    EscapeCall flush(12);
    EXPECT_EQ(send(flush), 0u);
}

}  // namespace
