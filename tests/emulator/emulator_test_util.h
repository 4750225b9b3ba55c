// Helpers shared by the emulator's own tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/kqg_emu.h"
#include "support/emulator_fixture.h"
#include "support/record_fields.h"

namespace emu_test {

using kqgtest::get32;
using kqgtest::get64;
using kqgtest::lastEscape;
using kqgtest::lastRequest;
using kqgtest::nodeOps;
using kqgtest::put32;
using kqgtest::put64;

inline std::string nodePath(int minor) { return "/dev/kqg/card" + std::to_string(minor); }

// Makes "/dev/kqg" and the node of `minor` as the driver would and opens it.
int openCard(int minor);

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

// Card 0's node, open for the test and closed after it.
class CardTest : public EmulatorTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The kernel's status of the escape; the request itself must succeed.
    uint32_t send(EscapeCall &escape) const;

    int fd_ = -1;
};

// A kernel device (escape 0) on card 0.
class KernelDeviceTest : public CardTest {
protected:
    void SetUp() override;

    // An escape that names the device by both handles, at +8 and +12.
    EscapeCall withHandles(uint32_t code) const;

    uint32_t first_ = 0, second_ = 0;
};

}  // namespace emu_test
