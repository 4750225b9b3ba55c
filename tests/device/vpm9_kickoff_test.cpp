// Kick-offs of the video engines as the kernel receives them: their rings, commands,
// relocations, fence and sync-object words, the host waits before their submission, and
// the submissions around a VCP picture.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/device/chip_device_fixture.h"
#include "device/vpm9_fence.h"
#include "device/vpm9_kickoff.h"
#include "device/vpm9_memman.h"
#include "platform/cm_icd_common.h"
#include "support/device/resource_description.h"

namespace devtest {
namespace {

using kqgtest::findCommand;
using kqgtest::VideoCommand;
using kqgtest::VideoCommandKind;

// Compared with the engine field of a submission's header. These are not the VPM9_RING_ constants,
// which select a ring in the driver.
constexpr uint32_t kDefaultEngine = 0, kVcpEngine = 1, kCnmEngine = 2;

// The kernel's newest wait.
kqg_emu_sync_wait lastWait()
{
    kqg_emu_sync_wait wait{};
    // This can only be an EXPECT: the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_GT(kqg_emu_sync_wait_count(), 0u);
    kqg_emu_get_sync_wait(kqg_emu_sync_wait_count() - 1, &wait);
    return wait;
}

// A device with a decode target of two pictures (the sync objects the kick-offs protect)
// and a patch manager with three allocations; the initial state is submitted already.
class KickOffTest : public ChipDeviceTest {
protected:
    void SetUp() override
    {
        // A fatal failure or a skip in the base class returns only from the base's own SetUp, so
        // both are checked here before the device is used.
        ASSERT_NO_FATAL_FAILURE(ChipDeviceTest::SetUp());
        if (IsSkipped())
            return;
        // The options have to be written before the device is created. The call is virtual, so a
        // derived fixture changes the device's settings by overriding options() alone.
        writeOptions(options());
        ASSERT_EQ(display_.create(), 0);
        Description d(kNV12, kVideo | kDecodeRenderTarget, 64, 32, 2);
        d.deviceFlags = D3D9DRV_CREATE_TILED;
        target_ = createResource(device(), d);
        ASSERT_NE(target_, nullptr);
        picture_ = rmSubresourceAllocation(&target_->resource, 0);
        ASSERT_EQ(memMan_.Create(server(), VPM9_USAGE_H264, 64, 32, 2), 0u);
        // Set between the manager's creation and the allocations, so that TearDown releases the
        // manager even if one of the allocations below fails.
        made_ = true;
        for (MM_ALLOCATION_EXC &a : allocations_)
            ASSERT_EQ(memMan_.CreateAllocation(&a, 4096, MM_POOL_LOCAL), 0u);
        // Submits the initial state now; otherwise it would go out with a test's first kick-off
        // and be counted by submitted().
        ASSERT_EQ(device()->Flush(), 0);
        first_ = kqg_emu_submission_count();
    }

    // Runs after a failed or skipped SetUp too, hence the two guards. The allocations go before
    // the manager that made them, and the base class comes last because the calls before it still
    // need the server and the device.
    void TearDown() override
    {
        if (made_) {
            for (MM_ALLOCATION_EXC &a : allocations_)
                memMan_.DestroyAllocation(&a);
            memMan_.Destroy();
        }
        if (target_) {
            EXPECT_EQ(device()->DestroyResource(target_), 0);
        }
        ChipDeviceTest::TearDown();
    }

    virtual std::string options() const { return ""; }

    // The submissions since the set-up.
    std::vector<kqgtest::RecordedSubmission> submitted() const
    {
        return kqgtest::submissionsSince(first_);
    }

    D3D9DRV_RESOURCE *target_ = nullptr;
    // The allocation of the target's first picture. It belongs to target_ and goes away with it,
    // so TearDown does not release it separately.
    MM_ALLOCATION_EXC *picture_ = nullptr;
    VPM9_MemMan_exc memMan_{};
    bool made_ = false;
    MM_ALLOCATION_EXC allocations_[3]{};
    size_t first_ = 0;
};

// A VPP kick-off signals and waits with syncValue, with syncValueAlt, or, with altFence
// and noSync both set, neither signals nor waits.
TEST_F(KickOffTest, VppSyncWordsFollowTheRecord)
{
    // Here waited is the value the host waits for; the kick-off then signals one more. The first
    // case waits for 3 and signals 4, the second waits for 8 and signals 9.
    const struct {
        const char *name;
        uint32_t altFence, noSync;
        bool synced;
        uint32_t waited;
    } cases[] = {
        {"syncValue", 0, 1, true, 3},
        {"syncValueAlt", 1, 0, true, 8},
        {"no sync", 1, 1, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        _VPP_Kickoff_Param block{};
        // One register burst: the header for 0x6800 and its single value. regCount counts both
        // dwords, the header included.
        block.regStream[0] = 0x30006800;
        block.regStream[1] = 0x11;
        block.regCount = 2;
        block.altFence = c.altFence;
        block.noSync = c.noSync;
        block.syncValue = 3;
        block.syncValueAlt = 8;
        block.waitHandle = picture_->waitHandle;
        block.gpuSyncId = picture_->gpuSyncId;
        // Both counts are taken before the kick-off. The kernel notes with each wait how many
        // submissions it had accepted by then, so an unchanged number proves that the wait came
        // first.
        const size_t waits = kqg_emu_sync_wait_count();
        const uint64_t accepted = kqg_emu_accepted_submission_count();
        ASSERT_EQ(vpmi9_KickOffVpp(server(), &memMan_, &block), 0u);
        const kqgtest::RecordedSubmission s = lastSubmission();
        EXPECT_EQ(s.header.engine, kDefaultEngine);
        const auto commands = kqgtest::decodeVideoStream(s);
        const VideoCommand *burst = kqgtest::findBurst(commands, 0x6800);
        ASSERT_NE(burst, nullptr);
        EXPECT_EQ(burst->values, std::vector<uint32_t>{0x11});
        const VideoCommand *sync = findCommand(commands, VideoCommandKind::SyncFence);
        if (!c.synced) {
            EXPECT_EQ(sync, nullptr);
            EXPECT_EQ(kqg_emu_sync_wait_count(), waits);
            continue;
        }
        ASSERT_NE(sync, nullptr);
        EXPECT_EQ(sync->words[0], 0x6C040001u);
        // EXPECT_EQ takes its arguments by reference, and a reference cannot bind to a packed
        // field, so the values are copied first.
        const uint32_t gpuSyncId = picture_->gpuSyncId;  // fields of a packed record
        const uint32_t waitHandle = picture_->waitHandle;
        EXPECT_EQ(sync->id, gpuSyncId);
        EXPECT_EQ(sync->value64, c.waited + 1u);
        ASSERT_EQ(kqg_emu_sync_wait_count(), waits + 1);
        const kqg_emu_sync_wait wait = lastWait();
        EXPECT_EQ(wait.handle, waitHandle);
        EXPECT_EQ(wait.value, c.waited);
        EXPECT_EQ(wait.submissions, accepted) << "the wait comes before the submission";
    }
}

// Each kick-off on a picture waits, before its own submission, for the value the previous
// kick-off on the picture signalled.
TEST_F(KickOffTest, AHostWaitNamesTheValueThePreviousKickOffSignalled)
{
    for (uint32_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        _VPP_Kickoff_Param block{};
        block.waitHandle = picture_->waitHandle;
        block.gpuSyncId = picture_->gpuSyncId;
        // The block gets the count from before the increment, and the kick-off signals that value
        // plus one, which is the new count. Round 0 waits for 0 and signals 1, round 1 waits for 1
        // and signals 2, so each wait is met by the round before. Without the increment, every
        // round would wait for the same value.
        block.syncValue = picture_->useCount++;
        const uint64_t accepted = kqg_emu_accepted_submission_count();
        ASSERT_EQ(vpmi9_KickOffVpp(server(), &memMan_, &block), 0u);
        const kqg_emu_sync_wait wait = lastWait();
        EXPECT_EQ(wait.value, round);
        EXPECT_EQ(wait.signalled, 1u) << "the previous kick-off's value was reached";
        EXPECT_EQ(wait.submissions, accepted);
        uint64_t reached = 0;
        ASSERT_EQ(kqg_emu_sync_value(picture_->waitHandle, &reached), 0);
        EXPECT_EQ(reached, round + 1u);
    }
}

// A VCP picture of two slices, the first without data: every slice has its microcode
// start, command, start, tail and fence words; then the picture's fence, the waits, the
// sync-object fence and the end.
TEST_F(KickOffTest, AVcpSliceWithoutDataKeepsItsOtherWords)
{
    MM_ALLOCATION_EXC &microcode = allocations_[0];
    MM_ALLOCATION_EXC &bitstream = allocations_[1];
    MM_ALLOCATION_EXC &commandsAlloc = allocations_[2];
    // make_unique value-initialises the block, so fields not set below stay zero. That is how
    // slice 0 comes to have no data: only sliceDataSize[1] is set.
    auto param = std::make_unique<_VCP_Kickoff_Param>();
    param->microcodeAlloc = &microcode;
    param->bitstreamAlloc = &bitstream;
    param->sliceCommandAlloc = &commandsAlloc;
    param->microcodeEntry = 0x200;
    param->sliceCount = 2;
    param->sliceDataSize[1] = 100;
    param->sliceDataOffset[1] = 0x30;
    param->sliceCommandOffset[0] = 0x40;
    param->sliceCommandOffset[1] = 0x80;
    param->sliceCommandWrite = 2;
    // The fences of the slices still carry this value, 6. The picture's own fence carries 7, which
    // the kick-off also stores back in the block for the next picture.
    param->vcpFenceValue = 6;
    param->syncValue = picture_->useCount++;
    param->waitHandle = picture_->waitHandle;
    param->gpuSyncId = picture_->gpuSyncId;
    ASSERT_EQ(vpmi9_KickOffVcp(server(), &memMan_, param.get()), 0u);
    EXPECT_EQ(param->vcpFenceValue, 7u);
    // The kick-off goes out on the VCP ring but must leave the caller's selection as it was.
    EXPECT_EQ(cmGetGPUSelection(service()), VPM9_RING_DEFAULT);

    const auto submissions = submitted();
    ASSERT_EQ(submissions.size(), 1u);
    EXPECT_EQ(submissions[0].header.engine, kVcpEngine);
    const auto commands = kqgtest::decodeVideoStream(submissions[0]);
    // The microcode's start is given in units of 256 bytes and cut to 24 bits.
    const uint32_t entry = ((microcode.kernelWord + 0x200) >> 8) & 0xffffff;
    const uint32_t address = bitstream.kernelWord + 0x30;
    // Counts the 16-byte units the data touches, from its first to its last byte, and adds one if
    // the first unit is odd. With a kernelWord that is a multiple of 32, the bytes 0x30 to 0x93
    // touch units 3 to 9, which is seven, and the odd start makes it 8.
    const uint32_t blocks = ((address + 99) >> 4) - (address >> 4) + 1 + ((address >> 4) & 1);
    std::vector<VideoCommandKind> slice = {VideoCommandKind::MicrocodeStart, VideoCommandKind::SliceCommand,
                                           VideoCommandKind::VcpStart, VideoCommandKind::VcpTail,
                                           VideoCommandKind::FenceWrite};
    // The data command stands between the two groups, as it belongs to slice 1 and comes before
    // that slice's microcode start. Slice 0 takes indices 0 to 4, the data 5, slice 1 takes 6 to
    // 10 and the picture's closing commands 11 to 16.
    std::vector<VideoCommandKind> expected = slice;
    expected.push_back(VideoCommandKind::SliceData);
    expected.insert(expected.end(), slice.begin(), slice.end());
    expected.insert(expected.end(),
                    {VideoCommandKind::FenceWrite, VideoCommandKind::FenceWait, VideoCommandKind::FenceWait,
                     VideoCommandKind::FenceWait, VideoCommandKind::SyncFence, VideoCommandKind::VcpEnd});
    std::vector<VideoCommandKind> kinds;
    for (const VideoCommand &c : commands)
        kinds.push_back(c.kind);
    // Fatal, because the checks below index commands by these positions.
    ASSERT_EQ(kinds, expected);

    const VideoCommand &data = commands[5];
    EXPECT_EQ(data.value, blocks);
    EXPECT_EQ(data.values, (std::vector<uint32_t>{address, address}));
    // Both address words name the same place in the bitstream, and each needs a relocation of its
    // own.
    for (uint32_t word : {1u, 2u}) {
        const kqgtest::StreamPatch *patch = data.patchAt(word);
        ASSERT_NE(patch, nullptr);
        EXPECT_EQ(patch->driverId, 79u);
        EXPECT_EQ(patch->handle, kernelHandle(bitstream));
        EXPECT_EQ(patch->offset, 0x30u);
    }
    // The first index of each slice's five commands; the second is 6 and not 5 because of the data
    // command.
    for (size_t start : {0u, 6u}) {
        const VideoCommand &microcodeStart = commands[start];
        EXPECT_EQ(microcodeStart.value, entry);
        ASSERT_NE(microcodeStart.patchAt(0), nullptr);
        EXPECT_EQ(microcodeStart.patchAt(0)->driverId, 82u);
        EXPECT_EQ(microcodeStart.patchAt(0)->offset, 0x200u);
        const VideoCommand &sliceCommand = commands[start + 1];
        const uint32_t offset = start == 0 ? 0x40 : 0x80;
        EXPECT_EQ(sliceCommand.values, (std::vector<uint32_t>{commandsAlloc.kernelWord + offset, 0}));
        ASSERT_NE(sliceCommand.patchAt(0), nullptr);
        EXPECT_EQ(sliceCommand.patchAt(0)->driverId, 81u);
        EXPECT_EQ(sliceCommand.patchAt(0)->offset, offset);
        EXPECT_EQ(commands[start + 2].value, 100000000u);
        EXPECT_EQ(commands[start + 3].flag, 0u);
        EXPECT_EQ(commands[start + 4].words, (std::vector<uint32_t>{0x64040400, 6 << 5 | 17}));
    }
    EXPECT_EQ(commands[11].words, (std::vector<uint32_t>{0x64040400, 7 << 5 | 17}));
    // The first two waits are for the picture's new fence value 7, in slots 17 and 18. The third,
    // in slot 22, has 17 in its value field. All three use mode 5.
    EXPECT_EQ(commands[12].words[0], 0x70000000u | 7 << 5 | 5 | 17 << 21);
    EXPECT_EQ(commands[13].words[0], 0x70000000u | 7 << 5 | 5 | 18 << 21);
    EXPECT_EQ(commands[14].words[0], 0x70000000u | 17 << 5 | 5 | 22 << 21);
    EXPECT_EQ(commands[15].words[0], 0x6C040401u);
    EXPECT_EQ(commands[15].value64, param->syncValue + 1u);
    EXPECT_EQ(commands[16].value, 0x12345678u);
}

// The list's header counts its dwords, and the list's relocations count from the first
// dword behind the header.
TEST_F(KickOffTest, ACnmListOf224DwordsGetsItsHeader)
{
    auto param = std::make_unique<_CNM_Kickoff_Param>();
    // Fills 112 pairs of a register and its value. As i moves by 2, the registers move by 4:
    // 0x4c000, 0x4c004 and so on. The value i differs in each pair, so a lost or shifted pair
    // shows in the comparison.
    for (uint32_t i = 0; i < 224; i += 2) {
        param->regList[i] = 0x4c000 + 2 * i;
        param->regList[i + 1] = i;
    }
    param->regCount = 224;
    param->syncValue = picture_->useCount++;
    param->waitHandle = picture_->waitHandle;
    param->gpuSyncId = picture_->gpuSyncId;
    // Queued before the kick-off, which turns the waiting patches into relocations. Dword 3 of the
    // list is the value of its second pair; in the decoded command the header is word 0, so the
    // patch turns up at word 4.
    memMan_.AddCmdPatch(3, &allocations_[0], 75, 1, 0x40);
    ASSERT_EQ(vpmi9_KickOffCnm(server(), &memMan_, param.get()), 0u);
    const kqgtest::RecordedSubmission s = lastSubmission();
    EXPECT_EQ(s.header.engine, kCnmEngine);
    const auto commands = kqgtest::decodeVideoStream(s);
    const VideoCommand *list = findCommand(commands, VideoCommandKind::CnmList);
    ASSERT_NE(list, nullptr);
    // The count is shifted left by one in the header: 224 << 1 = 0x1C0.
    EXPECT_EQ(list->words[0], 0xED0001C0u);
    EXPECT_EQ(list->values, std::vector<uint32_t>(param->regList, param->regList + 224));
    ASSERT_EQ(list->patches.size(), 1u);
    EXPECT_EQ(list->patches[0].word, 4u);
    EXPECT_EQ(list->patches[0].driverId, 75u);
    EXPECT_EQ(list->patches[0].offset, 0x40u);
    const VideoCommand *sync = findCommand(commands, VideoCommandKind::SyncFence);
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(sync->engine, 20u);
    EXPECT_EQ(sync->value64, param->syncValue + 1u);
}

TEST_F(KickOffTest, TheVcpCommandKickOffWaitsCopiesAndSignals)
{
    const uint32_t words[] = {0xAAAA0001, 0xAAAA0002};
    // The 3 is the value of the first wait and the 5 this command's own fence. The stream waits in
    // slot 13 for 5 - 1 = 4, runs the two words and then writes 5 to the same slot, so consecutive
    // commands run in the order of their fence values. The sync-object fence at the end signals 5
    // as well.
    ASSERT_EQ(vpmi9_KickOffVcpCmd(server(), words, 2, 3, 5, 0, 7, 9), 0u);
    const kqgtest::RecordedSubmission s = lastSubmission();
    EXPECT_EQ(s.header.engine, kVcpEngine);
    EXPECT_EQ(std::vector<uint32_t>(s.words.begin() + 4, s.words.end()),
              (std::vector<uint32_t>{0x70000000 | 3 << 5 | 5, 0x70000000 | 4 << 5 | 1 | 13 << 21,
                                     0xAAAA0001, 0xAAAA0002, 0x64040400, 5 << 5 | 13, 0x6C040401,
                                     39, 5, 0}))
        << "without the signature option no performance words";
}

// A submission the kernel refuses fails its kick-off.
TEST_F(KickOffTest, ARefusedSubmissionFailsTheKickOff)
{
    _VPP_Kickoff_Param block{};
    // With both set there is neither a wait nor a signal, which leaves the submission itself as
    // the step that fails. Only one escape is made to fail, so the second call with the same block
    // shows that a refusal does not stop later kick-offs.
    block.noSync = block.altFence = 1;
    kqg_emu_fail_escape(10, 0xC000000D, 1);
    EXPECT_NE(vpmi9_KickOffVpp(server(), &memMan_, &block), 0u);
    EXPECT_EQ(vpmi9_KickOffVpp(server(), &memMan_, &block), 0u);
}

// The options' signature mode: bits 2-4 and 8 in the engine word, bit 6 the performance
// logs around a VCP picture.
class SignatureModeTest : public KickOffTest {
protected:
    std::string options() const override
    {
        return "KQGDW_VideoSigMode,REG_DWORD," + std::to_string(kMode) + "\n";
    }

    // 64 + 20 + 256 = 340 is the number written to the options.
    static constexpr uint32_t kMode = 1u << 6 | 5u << 2 | 1u << 8;
    // The mode's bits 2-4 move up to bits 6-8 and its bit 8 to bit 9, beside a constant 6: 0x140 |
    // 6 | 0x200 = 0x346.
    static constexpr uint32_t kEngineWord = 5u << 6 | 6 | 1u << 9;
};

TEST_F(SignatureModeTest, TheSetUpsWriteTheSectorModeAndTheEngineWord)
{
    ASSERT_EQ(vpmi9_InitialVPP(server()), 0u);
    ASSERT_EQ(vpmi9_InitialVCP(server()), 0u);
    const auto submissions = submitted();
    ASSERT_EQ(submissions.size(), 2u);
    // The VCP's set-up also goes out on the default engine, not on the VCP's own.
    for (const auto &s : submissions)
        EXPECT_EQ(s.header.engine, kDefaultEngine);
    // Only the VPP set-up writes the sector mode, ahead of the engine word; the VCP set-up below
    // consists of the engine word's burst alone.
    EXPECT_EQ(std::vector<uint32_t>(submissions[0].words.begin() + 4, submissions[0].words.end()),
              (std::vector<uint32_t>{0x3100047C, 1, 3, 0x31000000, kEngineWord, 0x3CE}));
    EXPECT_EQ(std::vector<uint32_t>(submissions[1].words.begin() + 4, submissions[1].words.end()),
              (std::vector<uint32_t>{0x31000000, kEngineWord, 0x3CE}));
}

// The counters are dumped on the default ring before the picture, into the dump buffer's
// first half, and after it, into its second half.
TEST_F(SignatureModeTest, PerformanceLogsAddASubmissionBeforeAndAfterTheDecode)
{
    // No slices and no sync object are set, so the block holds just what the dumps need: the
    // buffer and a fence value.
    auto param = std::make_unique<_VCP_Kickoff_Param>();
    param->microcodeAlloc = &allocations_[0];
    param->sliceCommandAlloc = &allocations_[1];
    param->perfAlloc = &allocations_[2];
    param->vcpFenceValue = 3;
    ASSERT_EQ(vpmi9_KickOffVcp(server(), &memMan_, param.get()), 0u);
    const auto submissions = submitted();
    ASSERT_EQ(submissions.size(), 3u);
    const uint32_t engines[] = {kDefaultEngine, kVcpEngine, kDefaultEngine};
    const uint32_t offsets[] = {0, 0, 128};
    // The dump before the picture waits for 3, the value the block came with. The one after it
    // waits for 3 + 1 = 4, which the picture's own fence writes, so it cannot run until the decode
    // is done. The middle entries are not read, as the loop visits only 0 and 2.
    const uint32_t waited[] = {3, 0, 4};
    for (size_t i : {0u, 2u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(submissions[i].header.engine, engines[i]);
        const auto commands = kqgtest::decodeVideoStream(submissions[i]);
        const VideoCommand *dump = findCommand(commands, VideoCommandKind::PerfDump);
        ASSERT_NE(dump, nullptr);
        EXPECT_EQ(dump->words[0], 0x84100171u);
        EXPECT_EQ(dump->value, allocations_[2].kernelWord + offsets[i]);
        ASSERT_NE(dump->patchAt(1), nullptr);
        EXPECT_EQ(dump->patchAt(1)->driverId, 76u);
        EXPECT_EQ(dump->patchAt(1)->offset, offsets[i]);
        // The waits for the VCP's own fence and for the producers' fence.
        const auto waits = kqgtest::commandsOf(commands, VideoCommandKind::FenceWait);
        ASSERT_EQ(waits.size(), 2u);
        EXPECT_EQ(waits[0].words[0], 0x70000000u | waited[i] << 5 | 1 | 17 << 21);
        EXPECT_EQ(waits[1].words[0], 0x70000000u | waited[i] << 5 | 1 | 18 << 21);
    }
    EXPECT_EQ(submissions[1].header.engine, kVcpEngine);
}

}  // namespace
}  // namespace devtest
