// Helpers shared by the emulator's own tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/kqg_emu.h"

namespace emu_test {

inline uint32_t get32(const void *record, size_t offset)
{
    uint32_t value;
    std::memcpy(&value, static_cast<const unsigned char *>(record) + offset, sizeof value);
    return value;
}

inline void put32(void *record, size_t offset, uint32_t value)
{
    std::memcpy(static_cast<unsigned char *>(record) + offset, &value, sizeof value);
}

inline void put64(void *record, size_t offset, uint64_t value)
{
    std::memcpy(static_cast<unsigned char *>(record) + offset, &value, sizeof value);
}

inline std::string nodePath(int minor) { return "/dev/kqg/card" + std::to_string(minor); }

// Makes "/dev/kqg" and the node of `minor` as the driver would and opens it.
int openCard(int minor);

std::vector<kqg_emu_node_op> nodeOps();
kqg_emu_request lastRequest();
kqg_emu_escape lastEscape();

// The escape request with its call record. An untouched call record is completed at
// sending with the two records' sizes and addresses.
struct EscapeCall {
    unsigned char call[32]{};
    unsigned char command[96]{};
    unsigned char result[96]{};

    explicit EscapeCall(uint32_t code);
    void setCall(uint32_t commandSize, uint32_t resultSize, const void *commandAt,
                 const void *resultAt);
    int send(int fd);  // the ioctl's result
};

// A generic escape (code 20) with a payload of `length` bytes.
EscapeCall genericEscape(const std::vector<uint32_t> &payloadWords, uint32_t length);

}  // namespace emu_test
