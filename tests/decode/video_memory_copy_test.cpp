// The decode device's video-memory copies and fills, by the processor and by the copy
// engine through staging allocations, checked byte for byte in the kernel's memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "decode_fixture.h"
#include "support/video_stream.h"

namespace decodetest {
namespace {

constexpr uint32_t kStaging = 1u << 7;
constexpr uint32_t kRealFences = 1u << 5;
constexpr uint32_t kBytes = 4096;

class VideoMemoryCopyTest : public DecodeDeviceTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(DecodeDeviceTest::SetUp());
        if (IsSkipped())
            return;
        decode_ = decoder(DXVADDI_ModeH264_E);
        ASSERT_TRUE(decode_);
        for (MM_ALLOCATION_EXC *a : {&first_, &second_}) {
            ASSERT_EQ(decode_->memMan.CreateAllocation(a, kBytes, MM_POOL_LOCAL), 0u);
            memset(memory(*a), 0xEE, kBytes);
        }
    }
    void TearDown() override
    {
        if (decode_) {
            decode_->memMan.DestroyAllocation(&first_);
            decode_->memMan.DestroyAllocation(&second_);
        }
        DecodeDeviceTest::TearDown();
    }
    uint8_t *memory(const MM_ALLOCATION_EXC &a) { return kernelMemory(a); }
    // The allocation's bytes, with `pattern` expected at [at, at + n) and 0xEE elsewhere.
    void expectBytes(const MM_ALLOCATION_EXC &a, uint32_t at, const std::vector<uint8_t> &pattern)
    {
        const uint8_t *bytes = memory(a);
        for (uint32_t i = 0; i < kBytes; ++i) {
            const uint8_t want = i >= at && i < at + pattern.size() ? pattern[i - at] : 0xEE;
            ASSERT_EQ(bytes[i], want) << i;
        }
    }

    DUZ2DecodeDevice9_exc *decode_ = nullptr;
    MM_ALLOCATION_EXC first_{};
    MM_ALLOCATION_EXC second_{};
};

std::vector<uint8_t> pattern(uint32_t n, uint8_t seed)
{
    std::vector<uint8_t> bytes(n);
    for (uint32_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + 7 * i);
    return bytes;
}

// Both paths put the same bytes where the offsets say, and nothing elsewhere.
TEST_F(VideoMemoryCopyTest, BothPathsCopyAndFillExactlyTheBytesAsked)
{
    for (uint32_t mode : {0u, kStaging, kStaging | kRealFences}) {
        SCOPED_TRACE(mode);
        server()->options.KQGDW_VideoSigMode = mode;
        memset(memory(first_), 0xEE, kBytes);
        memset(memory(second_), 0xEE, kBytes);
        std::vector<uint8_t> data = pattern(301, static_cast<uint8_t>(mode + 1));
        ASSERT_EQ(decode_->Videomemcpy(&first_, data.data(), 301, 37), 0u);
        expectBytes(first_, 37, data);
        std::vector<uint8_t> back(301);
        ASSERT_EQ(decode_->Videomemcpy(back.data(), &first_, 37, 301), 0u);
        EXPECT_EQ(back, data);
        ASSERT_EQ(decode_->Videomemcpy(&second_, 1000, &first_, 37, 301), 0u);
        expectBytes(second_, 1000, data);
        ASSERT_EQ(decode_->VideoZeroMemory(&second_, 1100), 0u);
        // The first 1100 bytes zeroed, the copy's bytes behind them left.
        std::vector<uint8_t> zeroed(1100 + data.size() - 100, 0);
        std::copy(data.begin() + 100, data.end(), zeroed.begin() + 1100);
        expectBytes(second_, 0, zeroed);
    }
    EXPECT_EQ(kqg_emu_violation_count(), 0u);
}

// The staging path: one submission of the copy, with the fence words only for real
// fences; a 5-byte copy moves 5 bytes through its own staging allocation, released.
TEST_F(VideoMemoryCopyTest, TheStagingPathSubmitsTheCopyBetweenItsFences)
{
    for (uint32_t mode : {kStaging, kStaging | kRealFences}) {
        SCOPED_TRACE(mode);
        server()->options.KQGDW_VideoSigMode = mode;
        const size_t allocations = kqg_emu_allocation_count();
        const size_t packets = kqg_emu_copy_packet_count();
        const size_t submissions = kqg_emu_submission_count();
        std::vector<uint8_t> five = pattern(5, 0x31);
        ASSERT_EQ(decode_->Videomemcpy(&first_, five.data(), 5, 64), 0u);
        expectBytes(first_, 64, five);
        EXPECT_EQ(kqg_emu_allocation_count(), allocations) << "the staging allocation is gone";
        ASSERT_EQ(kqg_emu_copy_packet_count(), packets + 1);
        kqg_emu_copy_packet packet{};
        ASSERT_EQ(kqg_emu_get_copy_packet(packets, &packet), 0);
        EXPECT_NE(packet.source.handle, devtest::kernelHandle(first_));
        EXPECT_EQ(packet.destination.handle, devtest::kernelHandle(first_));
        EXPECT_EQ(packet.destination.offset + packet.destination.x, 64u);
        const std::vector<kqgtest::RecordedSubmission> sent = kqgtest::submissionsSince(submissions);
        ASSERT_EQ(sent.size(), 1u);
        const auto commands = kqgtest::decodeVideoStream(sent[0]);
        const size_t fences = kqgtest::commandsOf(commands, kqgtest::VideoCommandKind::FenceWrite).size();
        const size_t waits = kqgtest::commandsOf(commands, kqgtest::VideoCommandKind::FenceWait).size();
        EXPECT_EQ(fences, mode & kRealFences ? 1u : 0u);
        EXPECT_EQ(waits, mode & kRealFences ? 2u : 0u);
    }
}

// Ranges beyond an allocation are refused before anything is mapped or submitted; the
// lock of the staging allocation decides a read-back's status.
TEST_F(VideoMemoryCopyTest, RangesBeyondTheAllocationAreRefusedAndLockFailuresReturned)
{
    uint8_t data[16] = {};
    const size_t escapes = kqg_emu_escape_count();
    EXPECT_EQ(decode_->Videomemcpy(&first_, data, 16, kBytes - 15), 0x80000003u);
    EXPECT_EQ(decode_->Videomemcpy(data, &first_, kBytes, 1), 0x80000003u);
    EXPECT_EQ(decode_->Videomemcpy(&second_, 0, &first_, kBytes - 8, 16), 0x80000003u);
    EXPECT_EQ(decode_->VideoZeroMemory(&first_, kBytes + 1), 0x80000003u);
    EXPECT_EQ(kqg_emu_escape_count(), escapes);

    server()->options.KQGDW_VideoSigMode = kStaging;
    const size_t allocations = kqg_emu_allocation_count();
    kqg_emu_fail_escape(8, 0xC0000001u, 1);
    EXPECT_EQ(decode_->Videomemcpy(data, &first_, 0, 16), 0xC0000001u)
        << "the staging lock's status, not the copy's";
    EXPECT_EQ(kqg_emu_allocation_count(), allocations);
}

// A copy into part of an allocation keeps the rest: its lock does not discard the
// contents (a busy allocation would come back with fresh memory).
TEST_F(VideoMemoryCopyTest, APartialCopyKeepsTheRestOfTheAllocation)
{
    kqg_emu_rename_on_discard(1);
    const std::vector<uint8_t> data = pattern(16, 0x40);
    ASSERT_EQ(decode_->Videomemcpy(&first_, const_cast<uint8_t *>(data.data()), 16, 8), 0u);
    expectBytes(first_, 8, data);
}

}  // namespace
}  // namespace decodetest
