#include "emulator_test_util.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>

namespace emu_test {

constexpr unsigned long kEscapeRequest = 0x40086417;

int openCard(int minor)
{
    mkdir("/dev/kqg", 0777);
    mknod(nodePath(minor).c_str(), S_IFCHR | 0666, makedev(KQG_EMU_MAJOR, minor));
    return open(nodePath(minor).c_str(), O_RDWR);
}

EscapeCall::EscapeCall(uint32_t code) { put32(command, 0, code); }

void EscapeCall::setCall(uint32_t commandSize, uint32_t resultSize, const void *commandAt,
                         const void *resultAt)
{
    put32(call, 8, commandSize);
    put32(call, 12, resultSize);
    put64(call, 16, reinterpret_cast<uintptr_t>(commandAt));
    put64(call, 24, reinterpret_cast<uintptr_t>(resultAt));
}

int EscapeCall::send(int fd)
{
    static const unsigned char fresh[sizeof call] = {};
    if (std::memcmp(call, fresh, sizeof call) == 0)
        setCall(sizeof command, sizeof result, command, result);
    return ioctl(fd, kEscapeRequest, call);
}

EscapeCall genericEscape(const std::vector<uint32_t> &payloadWords, uint32_t length)
{
    EscapeCall escape(20);
    put32(escape.command, 20, length);
    for (size_t i = 0; i < payloadWords.size(); ++i)
        put32(escape.command, 24 + 4 * i, payloadWords[i]);
    // As the library's sender does: the payload is also in the result beforehand.
    std::memcpy(escape.result + 24, escape.command + 24, length <= 72 ? length : 72);
    return escape;
}

void CardTest::SetUp()
{
    EmulatorTest::SetUp();
    fd_ = openCard(0);
    ASSERT_GE(fd_, 0);
}

void CardTest::TearDown()
{
    close(fd_);
    EmulatorTest::TearDown();
}

uint32_t CardTest::send(EscapeCall &escape) const
{
    EXPECT_EQ(escape.send(fd_), 0);
    return get32(escape.result, 0);
}

void KernelDeviceTest::SetUp()
{
    ASSERT_NO_FATAL_FAILURE(CardTest::SetUp());
    EscapeCall create(0);
    ASSERT_EQ(create.send(fd_), 0);
    ASSERT_EQ(get32(create.result, 0), 0u);
    first_ = get32(create.result, 8);
    second_ = get32(create.result, 12);
}

EscapeCall KernelDeviceTest::withHandles(uint32_t code) const
{
    EscapeCall escape(code);
    put32(escape.command, 8, first_);
    put32(escape.command, 12, second_);
    return escape;
}

}  // namespace emu_test
