// The video engines' command words, the fence-value escapes, the host wait on a sync
// object and the size of a tiled NV12 picture. Expected words are written from the
// command formats.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "support/device/chip_device_fixture.h"
#include "device/vpm9_fence.h"
#include "device/vpm9_kickoff.h"
#include "device/vpm9_memman.h"
#include "platform/cm_icd_common.h"

namespace devtest {
namespace {

using kqgtest::VideoCommandKind;

// Of the words checked below, type 3 and type 0 fences and the wait of mode 4 end with this one.
// The tables compare whole vectors, so a flush that is missing or added where none belongs fails
// its case by length alone.
constexpr uint32_t kPipeFlush = 0xEF000400;

TEST(NV12SizeTest, WholeTilesOfLumaAndChromaRows)
{
    // The sizes fit tiles of 128 bytes by 128 rows, 16384 bytes each, with the height first
    // rounded up to 16 rows. For 1920x1080, 1088 luma and 544 chroma rows make 1632, so 13 tiles
    // down and 15 across. For 720x576, 6 tiles across and 7 down give 42 * 16384 = 688128.
    const struct {
        uint32_t width, height, size;
    } cases[] = {
        {1920, 1080, 15 * 13 * 16384},  // 1632 rows
        {720, 576, 688128},
        {16, 16, 16384},
        {129, 86, 2 * 2 * 16384},  // 144 wide; 96 + 48 rows
    };
    for (const auto &c : cases)
        EXPECT_EQ(NV12Size(c.width, c.height), c.size) << c.width << "x" << c.height;
}

class CommandWordTest : public CreatedDeviceTest {
protected:
    // The words `emit` appends, emitted with `ring` selected.
    std::vector<uint32_t> words(const std::function<void(uint32_t **)> &emit,
                                uint32_t ring = VPM9_RING_DEFAULT)
    {
        // The emitters get only a cursor and no limit, so a case must stay within 16 dwords; the
        // longest expected one here has four.
        uint32_t buffer[16] = {};
        uint32_t *cursor = buffer;
        // The ring is device state that some emitters read while they build their words: a type 0
        // fence on the VCP ring starts with 0x64040400 for value 0 but with 0x64040000 for value
        // 1. It has to be selected before emit runs.
        cmSetGPUSelection(service(), ring);
        emit(&cursor);
        // The fixture's device is shared by all cases of a test, so the default ring is put back
        // before the next one.
        cmSetGPUSelection(service(), VPM9_RING_DEFAULT);
        // The advanced cursor is the only record of how much was written. An emitter that leaves
        // it alone yields an empty vector, which is what the cases that write nothing expect.
        return std::vector<uint32_t>(buffer, cursor);
    }
};

TEST_F(CommandWordTest, FencesWaitsSyncCacheAndPerformanceWords)
{
    DUZ2Server_exc *s = server();
    // A descriptor filled by hand is enough here, since the invalidations use its address and
    // size. Both ends are in units of 256 bytes with the end rounded up: 0x12345640 gives
    // 0x123456, and 0x12345640 + 0x1000 = 0x12346640 gives 0x123467.
    MM_ALLOCATION_EXC alloc{};
    alloc.kernelWord = 0x12345640;
    alloc.size = 0x1000;
    // A fence's second word holds the value's low 16 bits from bit 5 up and the slot in the five
    // bits below. 0x10005 for slot 13 is therefore cut to 5 and becomes 5 << 5 | 13 = 0xAD. In a
    // wait the value is also at bit 5, but the slot is at bit 21 and the mode in the low bits.
    const struct {
        const char *name;
        std::function<void(uint32_t **)> emit;
        uint32_t ring;
        std::vector<uint32_t> expected;
    } cases[] = {
        {"VCP engine fence, 16-bit value", [](uint32_t **c) { vpmi9_SendFence(c, 1, 0x10005); },
         VPM9_RING_DEFAULT, {0x64040400, 5 << 5 | 13}},
        {"default engine fence", [](uint32_t **c) { vpmi9_SendFence(c, 0, 3); }, VPM9_RING_DEFAULT,
         {0x64040000, 3 << 5}},
        {"VCP engine wait", [](uint32_t **c) { vpmi9_WaitFence(c, 1, 2, 5); }, VPM9_RING_DEFAULT,
         {0x70000000 | 2 << 5 | 5 | 13 << 21}},
        {"type 3 ends with the pipe flush",
         [s](uint32_t **c) { vpmi9_SendInternalFence(s, c, FENCE_TYPE_VPP, 0x10005); },
         VPM9_RING_DEFAULT, {0x64040000, 5 << 5 | 19, kPipeFlush}},
        {"type 1", [s](uint32_t **c) { vpmi9_SendInternalFence(s, c, FENCE_TYPE_VCP, 7); },
         VPM9_RING_DEFAULT, {0x64040400, 7 << 5 | 17}},
        {"type 2 with a value writes slot 0",
         [s](uint32_t **c) { vpmi9_SendInternalFence(s, c, FENCE_TYPE_PRODUCER, 7); }, VPM9_RING_VCP,
         {0x64040000, 7 << 5}},
        {"type 2 with value 0",
         [s](uint32_t **c) { vpmi9_SendInternalFence(s, c, FENCE_TYPE_PRODUCER, 0); },
         VPM9_RING_DEFAULT, {0x64040000, 18}},
        {"type 0, value 0 on the VCP ring",
         [s](uint32_t **c) { vpmi9_SendInternalFence(s, c, FENCE_TYPE_COPY, 0); }, VPM9_RING_VCP,
         {0x64040400, 16, kPipeFlush}},
        {"type 0, value 1 on the VCP ring",
         [s](uint32_t **c) { vpmi9_SendInternalFence(s, c, FENCE_TYPE_COPY, 1); }, VPM9_RING_VCP,
         {0x64040000, 1 << 5 | 16, kPipeFlush}},
        {"type 4", [s](uint32_t **c) { vpmi9_SendInternalFence(s, c, FENCE_TYPE_SHADER, 2); },
         VPM9_RING_DEFAULT, {0x64041000, 2 << 5 | 20}},
        {"type 5", [s](uint32_t **c) { vpmi9_SendInternalFence(s, c, FENCE_TYPE_CNM, 2); },
         VPM9_RING_DEFAULT, {0x64045000, 2 << 5 | 21}},
        {"type 6", [s](uint32_t **c) { vpmi9_SendInternalFence(s, c, FENCE_TYPE_PRODUCER_LATE, 2); },
         VPM9_RING_DEFAULT, {0x64040000, 2 << 5}},
        {"wait of mode 4 ends with the pipe flush",
         [s](uint32_t **c) { vpmi9_WaitInternalFence(s, c, FENCE_TYPE_PRODUCER, 3, 4); },
         VPM9_RING_DEFAULT, {0x70000000 | 3 << 5 | 4 | 18 << 21, kPipeFlush}},
        {"wait of mode 5",
         [s](uint32_t **c) { vpmi9_WaitInternalFence(s, c, FENCE_TYPE_PRODUCER_LATE, 0x10003, 5); },
         VPM9_RING_DEFAULT, {0x70000000 | 3 << 5 | 5 | 22 << 21}},
        {"wait of a type beyond the table",
         [s](uint32_t **c) { vpmi9_WaitInternalFence(s, c, static_cast<FENCE_TYPE>(9), 3, 1); },
         VPM9_RING_DEFAULT, {0x70000000 | 3 << 5 | 1}},
        {"sync-object fence of type 1",
         [s](uint32_t **c) {
             // The value is wider than a dword to show the order of its halves: after the
             // identifier comes the low dword 2, then the high dword 1.
             vpmi9_SetSyncObjectFence(s, nullptr, c, FENCE_TYPE_VCP, 0x100000002, 0x80010000);
         },
         VPM9_RING_DEFAULT, {0x6C040401, 0x80010000, 2, 1}},
        {"sync-object fence of type 5",
         [s](uint32_t **c) { vpmi9_SetSyncObjectFence(s, nullptr, c, FENCE_TYPE_CNM, 9, 7); },
         VPM9_RING_DEFAULT, {0x6C045001, 7, 9, 0}},
        {"sync-object fence of type 3 from a record",
         [s](uint32_t **c) {
             // The record's first field, the host's wait handle 5, does not appear in the words;
             // only the identifier 6 and the value 8 do.
             const VPM9_SYNC_DATA_EXC sync{5, 6, 8};
             vpmi9_SendSyncObjectFence(s, c, FENCE_TYPE_VPP, &sync);
         },
         VPM9_RING_VCP, {0x6C040001, 6, 8, 0}},
        {"sync-object fence of identifier 0 writes nothing",
         [s](uint32_t **c) { vpmi9_SetSyncObjectFence(s, nullptr, c, FENCE_TYPE_VCP, 9, 0); },
         VPM9_RING_DEFAULT, {}},
        {"L1 invalidation", [&](uint32_t **c) { vpmi9_InvalidateL1Cache_exc(s, &alloc, 3, c); },
         VPM9_RING_DEFAULT, {0xD8D01000, 0x123456, 0x123467}},
        {"L2 invalidation", [&](uint32_t **c) { vpmi9_InvalidateL2Cache_exc(s, &alloc, c); },
         VPM9_RING_DEFAULT, {0xDAA00000, 0x123456, 0x123467}},
        {"VCP performance", [](uint32_t **c) { vpmi9_DumpPerfVCP(c, 5); }, VPM9_RING_DEFAULT,
         {0x84020171, 5}},
        {"QTM performance", [](uint32_t **c) { vpmi9_DumpPerfQTM(c, 5); }, VPM9_RING_DEFAULT,
         {0x84010151, 5}},
        {"external fences write nothing",
         [s](uint32_t **c) {
             vpmi9_SendExternalFence(s, nullptr, c, FENCE_TYPE_VCP, 1, nullptr);
             vpmi9_WaitExternalFence(s, nullptr, c, FENCE_TYPE_VCP, 1, nullptr);
         },
         VPM9_RING_DEFAULT, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(words(c.emit, c.ring), c.expected) << c.name;
}

// The CnM engine's fence write into a fence record: the record's address at the type's
// 32 bytes, relocated as driver id 77.
TEST_F(CommandWordTest, TheCnmExternalFenceRelocatesItsFenceRecord)
{
    VPM9_MemMan_exc memMan{};
    ASSERT_EQ(memMan.Create(server(), VPM9_USAGE_H264, 64, 32, 2), 0u);
    MM_ALLOCATION_EXC record{};
    ASSERT_EQ(memMan.CreateAllocation(&record, 4096, MM_POOL_LOCAL), 0u);
    // The space must be open before the fence is emitted, and only the close with Submit makes the
    // stream the last submission that is decoded below.
    VPM9_RingSpace space(server());
    ASSERT_TRUE(space.Open(VPM9_RING_DEFAULT, 16, 1));
    vpmi9_SendCnMExternalFenceImmediately(server(), &memMan, space.cursor(), FENCE_TYPE_PRODUCER,
                                          0x300000004, &record);
    ASSERT_EQ(space.Close(VPM9_RingSpace::Submit), 0u);
    const auto commands = kqgtest::decodeVideoStream(lastSubmission());
    const kqgtest::VideoCommand *fence = kqgtest::findCommand(commands, VideoCommandKind::CnmExternalFence);
    ASSERT_NE(fence, nullptr);
    // FENCE_TYPE_PRODUCER is type 2, so its entry begins at 2 * 32 = 64.
    EXPECT_EQ(fence->values[0], record.kernelWord + 64);
    EXPECT_EQ(fence->value64, 0x300000004u);
    // The patch positions count the command's header as word 0, while values leaves it out. The
    // address in values[0] is therefore word 1.
    const kqgtest::StreamPatch *patch = fence->patchAt(1);
    ASSERT_NE(patch, nullptr);
    EXPECT_EQ(patch->driverId, 77u);
    EXPECT_EQ(patch->slot, static_cast<uint32_t>(SlotBase[77]));
    EXPECT_EQ(patch->handle, kernelHandle(record));
    EXPECT_EQ(patch->offset, 64u);
    memMan.DestroyAllocation(&record);
    memMan.Destroy();
}

TEST_F(CommandWordTest, GetFenceValueReadsTheKernelsValue)
{
    // Bit 16 is set on purpose: the read must return only the low 16 bits, 9.
    kqg_emu_set_fence_value(0, FENCE_TYPE_VPP, 0x10009);
    uint32_t value = 0;
    EXPECT_EQ(GetFenceValue(server(), FENCE_TYPE_VPP, &value), 0u);
    EXPECT_EQ(value, 9u);
    // One escape fails with the kernel's status, and the caller must see the driver's own code
    // 0x80000003 instead. The 77 set next is neither the old result nor the kernel's value, so a
    // write to the output would show.
    kqg_emu_fail_escape(20, 0xC0000001, 1);
    value = 77;
    EXPECT_EQ(GetFenceValue(server(), FENCE_TYPE_VPP, &value), 0x80000003u);
    EXPECT_EQ(value, 77u) << "kept after a failed escape";
}

// The kernel's value goes back to 0 and the VCP ring writes the type's fence with 0; the
// selection the caller had comes back.
TEST_F(CommandWordTest, ClearFenceValueClearsTheKernelsValueAndWritesTheFenceOnTheVcpRing)
{
    kqg_emu_set_fence_value(0, FENCE_TYPE_VPP, 5);
    // Starts at 1 so that the 0 checked below can only come from the call.
    uint32_t value = 1;
    ASSERT_EQ(device()->Flush(), 0);  // the initial state
    // Counted after the flush, so that the one further submission is the clear's own.
    const size_t before = kqg_emu_submission_count();
    EXPECT_EQ(ClearFenceValue(server(), FENCE_TYPE_VPP, &value), 0u);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(kqg_emu_fence_value(0, FENCE_TYPE_VPP), 0u);
    EXPECT_EQ(cmGetGPUSelection(service()), VPM9_RING_DEFAULT);
    ASSERT_EQ(kqg_emu_submission_count(), before + 1);
    const kqgtest::RecordedSubmission s = lastSubmission();
    EXPECT_EQ(s.header.engine, 1u);
    // The commands start behind the submission's first four words. The fence word is 0 << 5 | 19,
    // value 0 in the slot of type 3.
    EXPECT_EQ(std::vector<uint32_t>(s.words.begin() + 4, s.words.end()),
              (std::vector<uint32_t>{0x64040400, 19, kPipeFlush}));
}

TEST_F(CommandWordTest, AHostWaitNeedsAWaitHandle)
{
    const size_t escapes = kqg_emu_escape_count();
    // The identifier and the value are not 0, so the missing handle alone decides that there is
    // nothing to wait for, and that counts as success.
    const VPM9_SYNC_DATA_EXC none{0, 5, 3};
    EXPECT_EQ(vpmi9_WaitSyncObject(server(), &none), 0u);
    EXPECT_EQ(kqg_emu_escape_count(), escapes) << "no escape without a wait handle";
}

}  // namespace
}  // namespace devtest
