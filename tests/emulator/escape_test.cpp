// The escape request: record checks, dispatch and fault injection.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "emulator/kqg_emu.h"
#include "emulator_test_util.h"
#include "support/emulator_fixture.h"

namespace {

using emu_test::EscapeCall;
using emu_test::genericEscape;
using emu_test::get32;
using emu_test::lastEscape;
using emu_test::put32;

using emu_test::kInvalidParameter;
// The answer both to a code without a handler and to a generic payload the kernel does not know.
constexpr uint32_t kNotSupported = 0xC00000BB;

using EscapeTest = emu_test::CardTest;

// What to put in the call record: the two sizes, and whether an address is null instead of that of
// the real record.
struct CallCase {
    const char *name;
    uint32_t commandSize, resultSize;
    bool nullCommand, nullResult;
};

class MalformedCallTest : public EscapeTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(MalformedCallTest, IsRefusedAsAnInvalidRequest)
{
    const CallCase &c = GetParam();
    // Code 12 succeeds with a proper call record, as the engine flush test shows, so a refusal
    // here is due to the call record alone.
    EscapeCall escape(12);
    escape.setCall(c.commandSize, c.resultSize, c.nullCommand ? nullptr : escape.command,
                   c.nullResult ? nullptr : escape.result);
    // Announced before the send, since the request is meant to break the emulator's rules once.
    expectViolations(1);
    EXPECT_EQ(escape.send(fd_), -1);
    EXPECT_EQ(errno, EINVAL);
    // The call is turned down before it counts as an escape, unlike a bad command field, which
    // gets a status in the result.
    EXPECT_EQ(kqg_emu_escape_count(), 0u);
    EXPECT_NE(std::string(kqg_emu_last_violation()), "");
}

// Each case spoils one thing and keeps the rest valid. The generator turns the case names into
// test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Calls, MalformedCallTest,
                         ::testing::Values(CallCase{"shortCommand", 88, 96, false, false},
                                           CallCase{"longResult", 96, 128, false, false},
                                           CallCase{"nullCommand", 96, 96, true, false},
                                           CallCase{"nullResult", 96, 96, false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// One byte to set in an otherwise empty command, and whether the code's field rules forbid it.
struct CommandCase {
    const char *name;
    uint32_t code;
    size_t offset;  // a byte set to `value`
    unsigned char value;
    bool violates;
};

class CommandFieldTest : public EscapeTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandFieldTest, OnlyTheCodesFieldsMayBeSet)
{
    const CommandCase &c = GetParam();
    EscapeCall escape(c.code);
    // The offsets start at 4, so the code in the first word is never overwritten.
    escape.command[c.offset] = c.value;
    if (c.violates)
        expectViolations(1);
    ASSERT_EQ(escape.send(fd_), 0) << "the request itself succeeds";
    uint32_t status = get32(escape.result, 0);
    if (c.violates) {
        EXPECT_EQ(status, kInvalidParameter);
        EXPECT_EQ(kqg_emu_violation_count(), 1u);
    } else {
        // An allowed field need not lead to success. No device exists in this fixture, so a handle
        // may still be refused, only not with the status for a bad parameter.
        EXPECT_NE(status, kInvalidParameter);
    }
    // The emulator's record must agree with what the caller saw, and must hold the command even
    // when it was refused.
    EXPECT_EQ(lastEscape().status, status);
    EXPECT_EQ(lastEscape().command[c.offset], c.value);
}

// Several cases come in pairs on either side of a limit. For code 11 byte 91 is the last that may
// be set and 92 the first that may not; at +44 of code 6 bit 0 is allowed and bit 1 is not; at +8
// of code 33 the value 3 passes and 4 does not. Code 19 has no handler, and its fields go
// unchecked.
INSTANTIATE_TEST_SUITE_P(
    Fields, CommandFieldTest,
    ::testing::Values(CommandCase{"zeroWordSet", 1, 4, 1, true},
                      CommandCase{"createDeviceHasNoFields", 0, 8, 1, true},
                      CommandCase{"destroyDeviceHandle", 1, 12, 1, false},
                      CommandCase{"destroyDevicePastHandles", 1, 16, 1, true},
                      CommandCase{"createContextEngine", 3, 68, 2, false},
                      CommandCase{"createContextGap", 3, 40, 1, true},
                      CommandCase{"presentRequestEnd", 11, 91, 1, false},
                      CommandCase{"presentPastRequest", 11, 92, 1, true},
                      CommandCase{"allocationCreateFlag", 6, 44, 1, false},
                      CommandCase{"allocationOtherFlag", 6, 44, 2, true},
                      CommandCase{"hyperDecodeBits", 33, 8, 3, false},
                      CommandCase{"hyperDecodeHighBits", 33, 8, 4, true},
                      CommandCase{"unsentCodeUnchecked", 19, 40, 1, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EscapeTest, CodesWithoutHandlerAreNotSupported)
{
    EscapeCall escape(19);
    // A marker in the result, to show that the kernel writes the status and nothing over this
    // word.
    put32(escape.result, 8, 0xabcd);
    put32(escape.call, 0, 5);
    put32(escape.call, 4, 6);
    // Needed because the two words above make the call record non-zero, and send then no longer
    // fills in sizes and addresses.
    escape.setCall(96, 96, escape.command, escape.result);
    ASSERT_EQ(escape.send(fd_), 0);
    EXPECT_EQ(get32(escape.result, 0), kNotSupported);
    EXPECT_EQ(get32(escape.result, 8), 0xabcdu) << "the rest of the result is left alone";
    kqg_emu_escape recorded = lastEscape();
    EXPECT_EQ(recorded.code, 19u);
    EXPECT_EQ(recorded.call_word0, 5u);
    EXPECT_EQ(recorded.call_word1, 6u);
    EXPECT_EQ(recorded.command_size, 96u);
    EXPECT_EQ(get32(recorded.result, 0), kNotSupported);
}

TEST_F(EscapeTest, GenericClassOneFunctionTwelveReportsTheGpuCount)
{
    // The payload begins at +24 of the result and the answer is its fifth word, at +40. The
    // request leaves that word zero, so the 3 has to come from the kernel.
    EscapeCall escape = genericEscape({1, 12}, 40);
    ASSERT_EQ(escape.send(fd_), 0);
    EXPECT_EQ(get32(escape.result, 0), 0u);
    EXPECT_EQ(get32(escape.result, 24 + 16), 3u);
    EXPECT_EQ(get32(escape.result, 24 + 4), 12u) << "the payload comes back";

    kqg_emu_set_gpu_count(5);
    EscapeCall again = genericEscape({1, 12}, 40);
    ASSERT_EQ(again.send(fd_), 0);
    EXPECT_EQ(get32(again.result, 24 + 16), 5u);
}

TEST_F(EscapeTest, GenericClassTwoReportsTheCapabilityWordAndIdleEngines)
{
    EscapeCall capability = genericEscape({2, 6}, 40);
    ASSERT_EQ(capability.send(fd_), 0);
    EXPECT_EQ(get32(capability.result, 0), 0u);
    EXPECT_EQ(get32(capability.result, 24 + 16), 1u);

    // Clearing the capability shows that the 1 above follows this setting and is not a fixed
    // reply.
    kqg_emu_set_engine_capability(0);
    EscapeCall absent = genericEscape({2, 6}, 40);
    ASSERT_EQ(absent.send(fd_), 0);
    EXPECT_EQ(get32(absent.result, 24 + 16), 0u);

    // The fifth word starts as 0x5555 where the answer belongs. The payload is copied into the
    // result beforehand, so reading 0 proves that the kernel wrote it.
    EscapeCall status = genericEscape({2, 3, 0, 0, 0x5555}, 40);
    ASSERT_EQ(status.send(fd_), 0);
    EXPECT_EQ(get32(status.result, 0), 0u);
    EXPECT_EQ(get32(status.result, 24 + 16), 0u) << "idle";
}

TEST_F(EscapeTest, HardwareContextQueryAnswersInTheSecondWord)
{
    // Here the question is the first payload word and the answer the second, not the fifth as in
    // the 40-byte queries.
    EscapeCall keeps = genericEscape({0x08000000}, 32);
    ASSERT_EQ(keeps.send(fd_), 0);
    EXPECT_EQ(get32(keeps.result, 0), 0u);
    EXPECT_EQ(get32(keeps.result, 24 + 4), 0u) << "by default the driver makes both";

    // The default answer equals the zero already in the payload, so only this non-zero one shows
    // that the word is really filled in.
    kqg_emu_set_hw_context_answer(1);
    EscapeCall kept = genericEscape({0x08000000}, 32);
    ASSERT_EQ(kept.send(fd_), 0);
    EXPECT_EQ(get32(kept.result, 24 + 4), 1u);
    EXPECT_EQ(get32(kept.result, 24), 0x08000000u) << "the question comes back";
}

// The colour enhancement's notice: an all-zero payload of sub-code 0.
TEST_F(EscapeTest, AnEmptySubCodeZeroIsANoticeTheKernelTakes)
{
    EscapeCall notice = genericEscape({0}, 32);
    ASSERT_EQ(notice.send(fd_), 0);
    EXPECT_EQ(get32(notice.result, 0), 0u);
}

// The stated payload length and the first two payload words; the test adds the same four words to
// each case.
struct GenericCase {
    const char *name;
    uint32_t length;
    uint32_t first, second;
};

class UnsupportedGenericTest : public EscapeTest,
                               public ::testing::WithParamInterface<GenericCase> {};

TEST_P(UnsupportedGenericTest, HandsThePayloadBackAsReceived)
{
    const GenericCase &c = GetParam();
    EscapeCall escape = genericEscape({c.first, c.second, 0x11, 0x22, 0x33, 0x44}, c.length);
    // genericEscape has already copied the payload into the result. Without this clearing the
    // comparison below would hold even if the kernel returned nothing.
    std::memset(escape.result + 24, 0, c.length);
    ASSERT_EQ(escape.send(fd_), 0);
    EXPECT_EQ(get32(escape.result, 0), kNotSupported);
    EXPECT_EQ(std::memcmp(escape.result + 24, escape.command + 24, c.length), 0);
}

// The 40-byte cases vary a class and a function, the 32-byte ones a sub-code. Sub-code 0 is
// accepted when the whole payload is zero, but here the added words such as 0x11 make it
// unsupported.
INSTANTIATE_TEST_SUITE_P(Payloads, UnsupportedGenericTest,
                         ::testing::Values(GenericCase{"unknownClass", 40, 99, 12},
                                           GenericCase{"unknownFunction", 40, 1, 99},
                                           GenericCase{"unknownSubCode", 32, 77, 0},
                                           GenericCase{"subCodeZeroWithData", 32, 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(EscapeTest, GenericPayloadLengthAndExtentAreChecked)
{
    // Both escapes below break a rule, one violation each.
    expectViolations(2);
    // The same class and function are served at length 40, so the length of 16 is what gets
    // refused.
    EscapeCall sixteen = genericEscape({1, 12}, 16);
    ASSERT_EQ(sixteen.send(fd_), 0);
    EXPECT_EQ(get32(sixteen.result, 0), kInvalidParameter);

    EscapeCall beyond = genericEscape({0}, 32);
    // The first byte behind a 32-byte payload: 24 + 32 = 56, the offset that the violation message
    // has to name.
    beyond.command[24 + 32] = 1;
    ASSERT_EQ(beyond.send(fd_), 0);
    EXPECT_EQ(get32(beyond.result, 0), kInvalidParameter);
    EXPECT_NE(std::string(kqg_emu_last_violation()).find("+56"), std::string::npos);
}

TEST_F(EscapeTest, InjectedStatusIsAllTheAnswer)
{
    // The count of 1 limits the fault to the next escape of code 20. Its payload word stays 0,
    // where a served query would have put the GPU count.
    kqg_emu_fail_escape(20, 0x80000002, 1);
    EscapeCall failed = genericEscape({1, 12}, 40);
    ASSERT_EQ(failed.send(fd_), 0);
    EXPECT_EQ(get32(failed.result, 0), 0x80000002u);
    EXPECT_EQ(get32(failed.result, 24 + 16), 0u);

    EscapeCall served = genericEscape({1, 12}, 40);
    ASSERT_EQ(served.send(fd_), 0);
    EXPECT_EQ(get32(served.result, 0), 0u) << "the injection was used up";
}

TEST_F(EscapeTest, InjectedRequestFailureSendsNoAnswer)
{
    // This fault works a level lower than the one above: the ioctl itself fails, no escape is
    // counted and the result record stays as it was sent. The number 0x17 is the low byte of the
    // escape request.
    kqg_emu_fail_request(0x17, EIO, 1);
    EscapeCall escape = genericEscape({1, 12}, 40);
    EXPECT_EQ(escape.send(fd_), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(kqg_emu_escape_count(), 0u);
    EXPECT_EQ(get32(escape.result, 24 + 16), 0u);
}

}  // namespace
