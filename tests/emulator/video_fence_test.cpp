// The video engines' fences: what an accepted submission's fence writes and sync-object
// fences set, the fence-value sub-codes 52 and 53, and the host waits of escape 31.
#include <gtest/gtest.h>

#include <vector>

#include "emulator/kqg_emu.h"
#include "emulator_test_util.h"

namespace {

using emu_test::Allocation;
using emu_test::EscapeCall;
using emu_test::get32;
using emu_test::patchEntry;
using emu_test::put32;
using emu_test::put64;

using emu_test::kSuccess;
using emu_test::kInvalidParameter;
constexpr uint32_t kVideoProcess = 3;
constexpr uint32_t kVcp = 1;
constexpr uint32_t kCnm = 5;

uint32_t fenceOperand(uint32_t value, uint32_t slot)
{
    return value << 5 | slot;
}

// A device with a context of the VCP engine and a sync object.
class VideoFenceTest : public emu_test::SubmissionTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(SubmissionTest::SetUp());
        useContext(1);
        EscapeCall sync(28);
        put32(sync.command, 8, second_);
        put64(sync.command, 16, reinterpret_cast<uintptr_t>(syncRecord_));
        put32(sync.command, 24, sizeof syncRecord_);
        ASSERT_EQ(send(sync), kSuccess);
        waitHandle_ = get32(syncRecord_, 16);
        gpuId_ = get32(syncRecord_, 28);
    }

    // The kernel's status of sub-code 52 or 53 for a fence type, and the answer word.
    uint32_t fenceEscape(uint32_t subCode, uint32_t type, uint32_t *answer = nullptr)
    {
        EscapeCall escape = emu_test::genericEscape({subCode, type}, 32);
        const uint32_t status = send(escape);
        if (answer)
            *answer = get32(escape.result, 24 + 16);
        return status;
    }

    kqg_emu_sync_wait waitFor(uint64_t value)
    {
        unsigned char record[656] = {};
        put32(record, 0, 1);
        put32(record, 4, 1);
        put32(record, 12, waitHandle_);
        put64(record, 144, value);
        EscapeCall wait(31);
        put32(wait.command, 8, context_);
        put64(wait.command, 16, reinterpret_cast<uintptr_t>(record));
        put32(wait.command, 24, sizeof record);
        EXPECT_EQ(send(wait), kSuccess);
        kqg_emu_sync_wait noted{};
        EXPECT_EQ(kqg_emu_get_sync_wait(kqg_emu_sync_wait_count() - 1, &noted), 0);
        return noted;
    }

    unsigned char syncRecord_[32] = {};
    uint32_t waitHandle_ = 0, gpuId_ = 0;
};

// Only fence writes that stand where a command starts count: the words of register
// writes and CnM lists are data, and fences of engines other than the video engines'
// (here the 3D engine's engine code 3) name other slots.
TEST_F(VideoFenceTest, FenceWritesAtCommandPositionsSetTheirTypesValues)
{
    const std::vector<uint32_t> commands = {
        0x64040000, fenceOperand(7, 19),                     // VPP: type 3
        0x64040400, fenceOperand(5, 17),                     // VCP: type 1
        0x64045000, fenceOperand(3, 21),                     // CnM: type 5
        0x30016900, 0x64040000, fenceOperand(9, 19),         // a burst of two registers
        0x31000000, 0x64040000, fenceOperand(10, 19),        // a masked write
        0xED000004, 0x64040000, fenceOperand(11, 19), 0, 0,  // a CnM list of four dwords
        0x64040c00, fenceOperand(12, 16),                    // the 3D engine's fence
    };
    ASSERT_EQ(submit(commands, {}, {}), kSuccess);
    EXPECT_EQ(kqg_emu_fence_value(0, kVideoProcess), 7u);
    EXPECT_EQ(kqg_emu_fence_value(0, kVcp), 5u);
    EXPECT_EQ(kqg_emu_fence_value(0, kCnm), 3u);
    EXPECT_EQ(kqg_emu_fence_value(0, 0), 0u);
    EXPECT_EQ(kqg_emu_fence_value(1, kVideoProcess), 0u) << "another card's slots";
}

TEST_F(VideoFenceTest, SubCode52AnswersATypesValueAnd53ClearsIt)
{
    kqg_emu_set_fence_value(0, kVideoProcess, 0x10005);
    uint32_t answer = 0;
    EXPECT_EQ(fenceEscape(52, kVideoProcess, &answer), kSuccess);
    EXPECT_EQ(answer, 5u) << "16-bit values";
    EXPECT_EQ(fenceEscape(53, kVideoProcess), kSuccess);
    EXPECT_EQ(fenceEscape(52, kVideoProcess, &answer), kSuccess);
    EXPECT_EQ(answer, 0u);

    expectViolations(2);
    EXPECT_EQ(fenceEscape(52, 7), kInvalidParameter);
    EXPECT_EQ(fenceEscape(53, 7), kInvalidParameter);
}

// A sync-object fence sets the value its object reached; the same header with a patched
// address behind it writes memory and leaves the object alone, even where its words look
// like the object's identifier and a value.
TEST_F(VideoFenceTest, SyncObjectFencesSetTheValueAHostWaitFinds)
{
    Allocation target(256);
    ASSERT_EQ(create({&target}), kSuccess);
    const std::vector<uint32_t> commands = {0x6C040401, gpuId_, 4, 0,   //
                                            0x6C040401, gpuId_, 9, 0};  // a memory write
    const uint32_t patched = (kHeaderDwords + 5) * 4;
    ASSERT_EQ(submit(commands, {target.handle()}, {patchEntry(1, 0, patched)}), kSuccess);
    uint64_t value = 0;
    ASSERT_EQ(kqg_emu_sync_value(waitHandle_, &value), 0);
    EXPECT_EQ(value, 4u);

    const kqg_emu_sync_wait reached = waitFor(4);
    EXPECT_EQ(reached.handle, waitHandle_);
    EXPECT_EQ(reached.value, 4u);
    EXPECT_EQ(reached.signalled, 1u);
    EXPECT_EQ(reached.submissions, 1u);
    EXPECT_EQ(waitFor(5).signalled, 0u);
    EXPECT_EQ(destroy({target.handle()}), kSuccess);
}

}  // namespace
