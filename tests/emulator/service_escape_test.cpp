// The display-level escapes refuse what a strict kernel refuses: handles of no device or
// context on the node, records of the wrong size, events and displays it does not know.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "emulator/kqg_emu.h"
#include "emulator_test_util.h"
#include "support/emulator_fixture.h"

namespace {

using emu_test::EscapeCall;
using emu_test::get32;
using emu_test::put32;
using emu_test::put64;

using emu_test::kSuccess;
using emu_test::kInvalidHandle;
using emu_test::kInvalidParameter;
constexpr unsigned long kWaitEvent = 0x400c6435;

// A kernel device with one context on card 0, and a sync object of that device.
class ServiceEscapeTest : public emu_test::KernelDeviceTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first because both escapes below need its handles.
        ASSERT_NO_FATAL_FAILURE(KernelDeviceTest::SetUp());
        EscapeCall context = withHandles(3);
        put32(context.command, 72, 1);
        ASSERT_EQ(context.send(fd_), 0);
        context_ = get32(context.result, 16);
        ASSERT_EQ(get32(context.result, 0), kSuccess);
        EscapeCall sync(28);
        put32(sync.command, 8, second_);
        // The command carries only the address and size of the record; the new object's handle
        // comes back inside the record, at byte 16.
        put64(sync.command, 16, reinterpret_cast<uintptr_t>(syncRecord_));
        put32(sync.command, 24, sizeof syncRecord_);
        ASSERT_EQ(sync.send(fd_), 0);
        ASSERT_EQ(get32(sync.result, 0), kSuccess);
        sync_ = get32(syncRecord_, 16);
    }

    // The status of the escape as `fill` builds it, sent on `fd`.
    uint32_t status(uint32_t code, const std::function<void(EscapeCall &)> &fill, int fd = -1)
    {
        // Refusals show on two levels: the ioctl itself must return 0 even for a refused escape,
        // and the verdict is the first word of the result. An fd below 0 selects the fixture's own
        // node, since a default argument cannot name a member.
        EscapeCall escape(code);
        fill(escape);
        EXPECT_EQ(escape.send(fd < 0 ? fd_ : fd), 0);
        return get32(escape.result, 0);
    }

    // The size is a parameter so that a test can declare one other than the real 656 bytes. Only
    // the address of waitRecord_ goes into the command, so the test fills the record before
    // sending.
    void waitRecord(EscapeCall &escape, uint32_t size)
    {
        put32(escape.command, 8, context_);
        put64(escape.command, 16, reinterpret_cast<uintptr_t>(waitRecord_));
        put32(escape.command, 24, size);
    }

    uint32_t context_ = 0, sync_ = 0;
    unsigned char syncRecord_[32] = {};
    unsigned char waitRecord_[656] = {};
};

TEST_F(ServiceEscapeTest, HandlesOfNoDeviceAreRefused)
{
    const uint32_t stranger = 0x4321;
    // Each of these escapes takes a handle at byte 8; nothing else is filled in, so the bad handle
    // must be what is reported.
    for (uint32_t code : {11u, 14u, 15u, 18u, 23u, 28u}) {
        EXPECT_EQ(status(code, [&](EscapeCall &e) { put32(e.command, 8, stranger); }),
                  kInvalidHandle)
            << "escape " << code;
    }
    EXPECT_EQ(status(13, [&](EscapeCall &e) { put32(e.command, 8, stranger); }), kInvalidHandle);
    EXPECT_EQ(status(5, [](EscapeCall &) {}), kInvalidHandle) << "an empty request";
    EXPECT_EQ(status(16,
                     [&](EscapeCall &e) {
                         // The two handles are good, so only the context at byte 16 can cause the
                         // refusal.
                         put32(e.command, 8, first_);
                         put32(e.command, 12, second_);
                         put32(e.command, 16, stranger);
                     }),
              kInvalidHandle)
        << "a context of no device";
}

TEST_F(ServiceEscapeTest, HandlesAreValidOnlyOnTheirOwnNode)
{
    const kqg_emu_card cards[] = {{0, "pci:0000:01:00.0", KQG_EMU_ANY, KQG_EMU_ANY, 0x3a04},
                                  {1, "pci:0000:02:00.0", KQG_EMU_ANY, KQG_EMU_ANY, 0x3a04}};
    // The device from SetUp has to outlive this call, as its handle is used on card 0 afterwards.
    ASSERT_EQ(kqg_emu_configure_cards(cards, 2), 0);
    const int other = emu_test::openCard(1);
    ASSERT_GE(other, 0);
    EXPECT_EQ(status(15, [&](EscapeCall &e) { put32(e.command, 8, second_); }, other),
              kInvalidHandle);
    // The same command on the node where the device was made succeeds, so the refusal above came
    // from the node.
    EXPECT_EQ(status(15, [&](EscapeCall &e) { put32(e.command, 8, second_); }), kSuccess);
    close(other);
}

TEST_F(ServiceEscapeTest, SyncObjectsAreDestroyedOnceAndWaitedOnOnlyWhileTheyExist)
{
    put32(waitRecord_, 0, 1);
    put32(waitRecord_, 12, sync_);
    EXPECT_EQ(status(31, [&](EscapeCall &e) { waitRecord(e, 656); }), kSuccess);
    EXPECT_EQ(status(31, [&](EscapeCall &e) { waitRecord(e, 600); }), kInvalidParameter);
    put32(waitRecord_, 0, 0);
    EXPECT_EQ(status(31, [&](EscapeCall &e) { waitRecord(e, 656); }), kInvalidHandle)
        << "a wait for no object";
    // Restored, since with a count of 0 the last wait would be refused for that and prove nothing
    // about the destroyed object.
    put32(waitRecord_, 0, 1);

    auto destroy = [&](EscapeCall &e) {
        put32(e.command, 8, second_);
        put32(e.command, 12, sync_);
    };
    EXPECT_EQ(status(29, destroy), kSuccess);
    EXPECT_EQ(status(29, destroy), kInvalidHandle);
    EXPECT_EQ(status(31, [&](EscapeCall &e) { waitRecord(e, 656); }), kInvalidHandle);
}

TEST_F(ServiceEscapeTest, RecordsOfTheWrongSizeAreRefused)
{
    EXPECT_EQ(status(28,
                     [&](EscapeCall &e) {
                         put32(e.command, 8, second_);
                         put64(e.command, 16, reinterpret_cast<uintptr_t>(syncRecord_));
                         put32(e.command, 24, 16);
                     }),
              kInvalidParameter);

    // A real allocation for byte 12 of the next command, so that the refusal can only come from
    // the block's declared 100 bytes.
    EscapeCall primary(13);
    put32(primary.command, 8, first_);
    ASSERT_EQ(primary.send(fd_), 0);
    unsigned char data[160];
    unsigned char block[24] = {};
    put64(block, 8, reinterpret_cast<uintptr_t>(data));
    put32(block, 16, 100);
    EXPECT_EQ(status(14,
                     [&](EscapeCall &e) {
                         put32(e.command, 8, second_);
                         put32(e.command, 12, get32(primary.result, 16));
                         put32(e.command, 20, 1);
                         put64(e.command, 32, reinterpret_cast<uintptr_t>(block));
                     }),
              kInvalidParameter);
}

TEST_F(ServiceEscapeTest, OnlyTwoDisplaysHaveVerticalBlanks)
{
    EXPECT_EQ(status(32, [](EscapeCall &e) { put32(e.command, 8, 1); }), kSuccess);
    EXPECT_EQ(status(32, [](EscapeCall &e) { put32(e.command, 8, 2); }), kInvalidParameter);

    // This request reports a refusal through ioctl's -1 and errno, not through a status word;
    // event 2 is accepted below.
    for (uint32_t event : {0u, 3u}) {
        uint32_t record[3] = {0, event, 0};
        EXPECT_EQ(ioctl(fd_, kWaitEvent, record), -1) << event;
        EXPECT_EQ(errno, EINVAL);
    }
    uint32_t record[3] = {0, 2, 0};
    EXPECT_EQ(ioctl(fd_, kWaitEvent, record), 0);
}

// Escape 33 answers whether the setting exists (bit 2) and the decoder flag (bit 3); a
// request with bit 0 sets the flag to its bit 1 first. Tests choose the starting answer.
TEST_F(ServiceEscapeTest, TheHyperDecodeAnswerIsTheSettingAndItsFlag)
{
    // present and flag are the starting state, request and answer the bytes at offset 8. For the
    // request 0x03 bit 0 asks for a change and bit 1 gives 1, so the answer is 4 + 8 = 0x0c; for
    // 0x01 bit 1 is 0, which leaves 0x04.
    struct Case {
        const char *name;
        int present, flag;
        unsigned char request, answer;
    } const cases[] = {
        {"the start: present, flag 0, a query", 1, 0, 0, 0x04},
        {"a query keeps the flag", 1, 1, 0x02, 0x0c},
        {"bit 0 sets the flag", 1, 0, 0x03, 0x0c},
        {"bit 0 clears the flag", 1, 1, 0x01, 0x04},
        {"no setting, flag 1", 0, 1, 0, 0x08},
        {"no setting, flag 0", 0, 0, 0, 0x00},
    };
    // Later cases set their start themselves and do not depend on the one before; the first must
    // stay first to see the untouched state.
    bool set = false;  // the first case is the kernel's own start
    for (const Case &c : cases) {
        if (set)
            kqg_emu_set_hyper_decode(c.present, c.flag);
        set = true;
        EscapeCall escape(33);
        escape.command[8] = c.request;
        ASSERT_EQ(escape.send(fd_), 0) << c.name;
        EXPECT_EQ(get32(escape.result, 0), kSuccess) << c.name;
        EXPECT_EQ(escape.result[8], c.answer) << c.name;
    }
}

}  // namespace
