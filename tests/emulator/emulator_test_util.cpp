#include "emulator_test_util.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace emu_test {

constexpr unsigned long kEscapeRequest = 0x40086417;

int openCard(int minor)
{
    mkdir("/dev/kqg", 0777);
    mknod(nodePath(minor).c_str(), S_IFCHR | 0666, makedev(KQG_EMU_MAJOR, minor));
    return open(nodePath(minor).c_str(), O_RDWR);
}

std::vector<kqg_emu_node_op> nodeOps()
{
    std::vector<kqg_emu_node_op> ops(kqg_emu_node_op_count());
    for (size_t i = 0; i < ops.size(); ++i)
        kqg_emu_get_node_op(i, &ops[i]);
    return ops;
}

kqg_emu_request lastRequest()
{
    kqg_emu_request request{};
    kqg_emu_get_request(kqg_emu_request_count() - 1, &request);
    return request;
}

kqg_emu_escape lastEscape()
{
    kqg_emu_escape escape{};
    kqg_emu_get_escape(kqg_emu_escape_count() - 1, &escape);
    return escape;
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

}  // namespace emu_test
