// The kernel requests on a node descriptor.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/kqg_emu.h"
#include "emulator_test_util.h"
#include "support/emulator_fixture.h"

namespace request_test {

namespace {

using emu_test::get32;
using emu_test::lastRequest;
using emu_test::put32;
using emu_test::put64;

// Each word follows the Linux ioctl layout: direction in the top two bits, argument size in the
// next fourteen, type in bits 8 to 15, number in the low byte. So 0xc0106400 is a read-write
// request with a 16-byte record, type 0x64, number 0.
constexpr unsigned long kBusid = 0xc0106400;
constexpr unsigned long kDisplayInfo = 0xc0206401;
constexpr unsigned long kCreateCtx = 0xc0046403;
constexpr unsigned long kDestroyCtx = 0xc0046404;
constexpr unsigned long kLock = 0xc0046405;
constexpr unsigned long kUnlock = 0xc0046406;
constexpr unsigned long kDrawableSizeRequest = 0xc020640a;
constexpr unsigned long kOutputCaps = 0xc040640c;
constexpr unsigned long kProbe = 0x4008641e;
constexpr unsigned long kVideoCaps = 0xc0016429;
constexpr unsigned long kSetShrink = 0x40046437;
constexpr unsigned long kGetShrink = 0x40046438;
constexpr unsigned long kBootNoise = 0x40046439;
constexpr unsigned long kLeaveVT = 0x6412;

class RequestTest : public emu_test::CardTest {
protected:
    // The ioctl's result, with errno folded in: 0 or the error number.
    int request(unsigned long word, void *arg)
    {
        // Cleared so that a failure reports its own number and not one left by an earlier call. A
        // call that fails with errno at 0 reads as success here, so a test of that case has to
        // call ioctl itself.
        errno = 0;
        return ioctl(fd_, word, arg) == 0 ? 0 : errno;
    }
};

struct WordCase {
    const char *name;
    unsigned long word;
};

class UnknownWordTest : public RequestTest, public ::testing::WithParamInterface<WordCase> {};

TEST_P(UnknownWordTest, IsRefusedAsNoKernelRequest)
{
    // The largest size among the words tried is 0x14, 20 bytes, so 256 writable bytes rule out a
    // refusal for a bad address.
    unsigned char record[256] = {};
    EXPECT_EQ(request(GetParam().word, record), ENOTTY);
    EXPECT_EQ(lastRequest().error, ENOTTY);
    EXPECT_EQ(lastRequest().word, GetParam().word);
}

// Three cases change one field of kBusid, 0xc0106400: the type to 0x65, the size to 0x14, the
// direction from read-write to one way. A lookup by number alone would find request 0 for them and
// fail the test.
INSTANTIATE_TEST_SUITE_P(Words, UnknownWordTest,
                         ::testing::Values(WordCase{"numberWithoutRequest", 0xc0046428},
                                           WordCase{"numberPastTheEnd", 0x643b},
                                           WordCase{"otherType", 0xc0106500},
                                           WordCase{"otherSize", 0xc0146400},
                                           WordCase{"otherDirection", 0x80106400},
                                           WordCase{"escapeAsReadWrite", 0xc0086417}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RequestTest, RecordRequestsNeedAnAddressTheKernelCanUse)
{
    EXPECT_EQ(request(kDrawableSizeRequest, nullptr), EFAULT);
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    EXPECT_EQ(request(kDrawableSizeRequest, page), EFAULT);
    // Now the record can be read, so the call gets as far as its answer and must fail there.
    ASSERT_EQ(mprotect(page, 4096, PROT_READ), 0);
    EXPECT_EQ(request(kDrawableSizeRequest, page), EFAULT) << "the answer cannot be written";
    munmap(page, 4096);
    EXPECT_EQ(request(kLeaveVT, nullptr), 0) << "requests without data take no address";
}

TEST_F(RequestTest, BusIdentifierInTwoPasses)
{
    // The first pass has length 0 and no address, and asks only for the text's length, which comes
    // back in word 0.
    unsigned char record[16] = {};
    ASSERT_EQ(request(kBusid, record), 0);
    const std::string expected = "pci:0000:01:00.0";
    ASSERT_EQ(get32(record, 0), expected.size());

    std::vector<char> text(expected.size() + 1, 'x');
    put64(record, 8, reinterpret_cast<uintptr_t>(text.data()));
    // Word 0 still holds the 16 from the first pass and now serves as the buffer's size.
    ASSERT_EQ(request(kBusid, record), 0);
    EXPECT_EQ(std::string(text.data(), expected.size()), expected);
    EXPECT_EQ(text.back(), 'x') << "no terminator is written";

    put32(record, 0, 3);
    EXPECT_EQ(request(kBusid, record), EINVAL) << "a buffer smaller than the text";
}

struct DisplayCase {
    const char *name;
    int cardServer, cardScreen;
    uint32_t server, screen;
    bool described;
};

class DisplayInfoTest : public RequestTest, public ::testing::WithParamInterface<DisplayCase> {};

TEST_P(DisplayInfoTest, CardDescribesItsServerAndScreen)
{
    const DisplayCase &c = GetParam();
    kqg_emu_card card{0, "pci:0000:01:00.0", c.cardServer, c.cardScreen, 0x1234};
    ASSERT_EQ(kqg_emu_configure_cards(&card, 1), 0);
    unsigned char record[32] = {};
    put32(record, 0, c.server);
    put32(record, 4, c.screen);
    ASSERT_EQ(request(kDisplayInfo, record), c.described ? 0 : EINVAL);
    if (!c.described)
        return;
    EXPECT_EQ(get32(record, 0), c.server);
    EXPECT_EQ(get32(record, 4), c.screen);
    // A fresh record with the same input, so that comparing all 32 bytes catches any part of the
    // answer that changes between calls.
    unsigned char again[32] = {};
    put32(again, 0, c.server);
    put32(again, 4, c.screen);
    ASSERT_EQ(request(kDisplayInfo, again), 0);
    EXPECT_EQ(std::memcmp(record, again, sizeof record), 0) << "the description is stable";
}

INSTANTIATE_TEST_SUITE_P(
    Cards, DisplayInfoTest,
    ::testing::Values(DisplayCase{"anyServer", KQG_EMU_ANY, KQG_EMU_ANY, 7, 2, true},
                      DisplayCase{"sameServer", 1, 0, 1, 0, true},
                      DisplayCase{"otherServer", 1, 0, 2, 0, false},
                      DisplayCase{"otherScreen", KQG_EMU_ANY, 0, 1, 1, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RequestTest, ContextsAndTheFrameBufferLock)
{
    uint32_t first = 0, second = 0;
    ASSERT_EQ(request(kCreateCtx, &first), 0);
    ASSERT_EQ(request(kCreateCtx, &second), 0);
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);

    // These requests take the context id itself where others take an address, so nothing is copied
    // from memory and the recorded length stays 0.
    auto byValue = [](uint32_t id) { return reinterpret_cast<void *>(uintptr_t{id}); };
    EXPECT_EQ(request(kLock, byValue(first)), 0);
    EXPECT_EQ(request(kLock, byValue(first)), 0) << "the holder may lock again";
    EXPECT_EQ(request(kLock, byValue(second)), EBUSY);
    // A context that does not hold the lock cannot release it; the lock stays with the first,
    // whose own unlock then succeeds.
    EXPECT_EQ(request(kUnlock, byValue(second)), EINVAL);
    EXPECT_EQ(request(kUnlock, byValue(first)), 0);
    EXPECT_EQ(request(kLock, byValue(second)), 0);

    EXPECT_EQ(request(kDestroyCtx, byValue(second)), 0) << "destroying the holder frees the lock";
    EXPECT_EQ(request(kLock, byValue(first)), 0);
    EXPECT_EQ(request(kDestroyCtx, byValue(second)), EINVAL);
    // The first context holds the lock here, so EINVAL and not EBUSY shows that the id is checked
    // before the holder.
    EXPECT_EQ(request(kLock, byValue(second)), EINVAL);
    EXPECT_EQ(lastRequest().arg, uintptr_t{second});
    EXPECT_EQ(lastRequest().data_len, 0u);
}

TEST_F(RequestTest, ShrinkWordIsKeptBetweenRequests)
{
    // Neither 0 nor 1, so an answer that was never written shows up as 7.
    uint32_t shrink = 7;
    ASSERT_EQ(request(kGetShrink, &shrink), 0);
    EXPECT_EQ(shrink, 1u);
    shrink = 0;
    ASSERT_EQ(request(kSetShrink, &shrink), 0);
    shrink = 7;
    ASSERT_EQ(request(kGetShrink, &shrink), 0);
    EXPECT_EQ(shrink, 0u);
}

TEST_F(RequestTest, SmallRequestsAnswerAsTheDriverExpects)
{
    unsigned char drawable[32];
    std::memset(drawable, 0x5a, sizeof drawable);
    ASSERT_EQ(request(kDrawableSizeRequest, drawable), 0);
    EXPECT_EQ(get32(drawable, 0), 0u) << "no drawable is described";

    unsigned char caps[2] = {0, 0x77};
    ASSERT_EQ(request(kVideoCaps, caps), 0);
    EXPECT_EQ(caps[1], 0x77) << "only the declared byte is written";

    EXPECT_EQ(request(kProbe, nullptr), 0);
    EXPECT_EQ(request(kProbe, drawable), EINVAL);

    ASSERT_EQ(request(kBootNoise, reinterpret_cast<void *>(5)), 0);
    EXPECT_EQ(lastRequest().arg, 5u);
    EXPECT_EQ(lastRequest().data_len, 0u);
}

TEST_F(RequestTest, RequestIsRecordedWithTheRecordAsSent)
{
    unsigned char drawable[32] = {};
    // The answer overwrites word 0 with 0, so finding 0x1234 in the recording shows that the copy
    // was taken before the answer.
    put32(drawable, 0, 0x1234);
    ASSERT_EQ(request(kDrawableSizeRequest, drawable), 0);
    kqg_emu_request recorded = lastRequest();
    EXPECT_EQ(recorded.fd, fd_);
    EXPECT_EQ(recorded.minor, 0);
    EXPECT_EQ(recorded.word, kDrawableSizeRequest);
    ASSERT_EQ(recorded.data_len, 32u);
    EXPECT_EQ(get32(recorded.data, 0), 0x1234u);
    EXPECT_EQ(recorded.result, 0);
}

TEST_F(RequestTest, OutputCapabilitiesInTwoPasses)
{
    kqg_emu_set_output_caps(3, 4, 0, 8, 5);
    unsigned char record[64] = {};
    // The first pass has no addresses and fetches the counts that the second must send back
    // unchanged.
    ASSERT_EQ(request(kOutputCaps, record), 0);
    EXPECT_EQ(get32(record, 32), 3u);
    EXPECT_EQ(get32(record, 36), 4u);
    EXPECT_EQ(get32(record, 48), 0u);
    EXPECT_EQ(get32(record, 16), 5u);

    // The buffers match the reported counts: 3 times 4 is 12 bytes for the table, and byte 16
    // gives 5 for the block. The fill 0xee lets the test see that both were written.
    std::vector<unsigned char> table(12, 0xee), block(5, 0xee);
    put64(record, 40, reinterpret_cast<uintptr_t>(table.data()));
    EXPECT_EQ(request(kOutputCaps, record), EFAULT) << "the data block has no address";
    put64(record, 24, reinterpret_cast<uintptr_t>(block.data()));
    ASSERT_EQ(request(kOutputCaps, record), 0);
    EXPECT_NE(table, std::vector<unsigned char>(12, 0xee));
    EXPECT_NE(block, std::vector<unsigned char>(5, 0xee));

    // Both addresses are good now, so only the 4 in place of the reported 3 can cause the refusal.
    put32(record, 32, 4);
    EXPECT_EQ(request(kOutputCaps, record), EINVAL) << "tables sized otherwise than reported";
}

TEST_F(RequestTest, InjectedFailuresAreCountedPerRequestNumber)
{
    // The arguments are the request number, the error and how often to fail. 0x1e and 0x0a are the
    // low bytes of kProbe and kDrawableSizeRequest.
    kqg_emu_fail_request(0x1e, 0, 1);
    kqg_emu_fail_request(0x0a, EIO, 2);
    unsigned char drawable[32] = {};
    // Set to a number the call does not give, so the 0 afterwards must come from the call.
    // request() would turn this failure into success.
    errno = EPERM;
    EXPECT_EQ(ioctl(fd_, kProbe, nullptr), -1);
    EXPECT_EQ(errno, 0) << "a failure without an error number";
    EXPECT_EQ(request(kProbe, nullptr), 0);
    EXPECT_EQ(request(kDrawableSizeRequest, drawable), EIO);
    EXPECT_EQ(lastRequest().data_len, 32u) << "recorded before the answer";
    EXPECT_EQ(request(kDrawableSizeRequest, drawable), EIO);
    EXPECT_EQ(request(kDrawableSizeRequest, drawable), 0);
}

TEST_F(RequestTest, MappingGivesSharedMemoryAtPageOffsets)
{
    void *bad = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 100);
    EXPECT_EQ(bad, MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    auto *mapped = static_cast<unsigned char *>(
        mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 4096));
    ASSERT_NE(mapped, MAP_FAILED);
    // Touching the last byte shows that both pages are backed, not just the first.
    mapped[8191] = 1;
    EXPECT_EQ(munmap(mapped, 8192), 0);
}

}  // namespace

}  // namespace request_test
