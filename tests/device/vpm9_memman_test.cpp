// The video engines' allocation and patch manager: relocation slots by driver id, the
// memory writes of buffer patches, allocations, and queues that overflow.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/device/chip_device_fixture.h"
#include "device/vpm9_kickoff.h"
#include "device/vpm9_memman.h"

namespace devtest {
namespace {

using kqgtest::VideoCommandKind;

// A manager of its own; GetIndex needs neither server nor kernel.
class SlotIndexTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(memMan_.Create(nullptr, VPM9_USAGE_H264, 64, 32, 2), 0u); }
    void TearDown() override { memMan_.Destroy(); }

    VPM9_MemMan_exc memMan_{};
    MM_ALLOCATION_EXC allocations_[6]{};
};

TEST_F(SlotIndexTest, EachDriverIdHandsOutIndicesFromItsGroup)
{
    struct Use {
        int allocation;
        MM_DRIVERID_EXC driverId;
        uint32_t index;
    };
    const struct {
        const char *name;
        std::vector<Use> uses;
    } cases[] = {
        // One index to search: the first allocation gets 0, every other one 1.
        {"id 79, five allocations", {{0, 79, 0}, {1, 79, 1}, {2, 79, 1}, {3, 79, 1}, {4, 79, 1}}},
        {"id 79, the first allocation again", {{0, 79, 0}, {1, 79, 1}, {0, 79, 0}}},
        // Ids 75 and 83 share group 0.
        {"ids 75 and 83", {{0, 75, 0}, {0, 83, 0}, {1, 83, 1}, {1, 75, 1}, {2, 75, 2}}},
        // An id outside the table always gets 0, and takes the group's first entry only
        // while it is free.
        {"an id without group", {{0, 5, 0}, {1, 75, 1}, {2, 5, 0}, {0, 75, 0}}},
        {"an id without group after 75", {{1, 75, 0}, {0, 5, 0}, {0, 75, 1}}},
        {"id 76, eight entries", {{0, 76, 0}, {1, 76, 1}, {2, 76, 2}, {1, 76, 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(memMan_.slotTable, 0, sizeof(memMan_.slotTable));
        for (const Use &use : c.uses)
            EXPECT_EQ(memMan_.GetIndex(&allocations_[use.allocation], use.driverId), use.index)
                << "allocation " << use.allocation << ", id " << use.driverId;
    }
}

// A device's manager whose allocations are the kernel's.
class MemManTest : public CreatedDeviceTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(CreatedDeviceTest::SetUp());
        if (IsSkipped())
            return;
        ASSERT_EQ(memMan_.Create(server(), VPM9_USAGE_VIDEO_PROCESS, 64, 32, 2), 0u);
        made_ = true;
        for (MM_ALLOCATION_EXC &a : allocations_)
            ASSERT_EQ(memMan_.CreateAllocation(&a, 4096, MM_POOL_LOCAL), 0u);
    }

    void TearDown() override
    {
        if (made_) {
            device()->Flush();
            for (MM_ALLOCATION_EXC &a : allocations_)
                memMan_.DestroyAllocation(&a);
            memMan_.Destroy();
        }
        CreatedDeviceTest::TearDown();
    }

    // Kicks an empty VPP stream off without sync words; its status.
    uint32_t kickOff()
    {
        block_.noSync = block_.altFence = 1;
        return vpmi9_KickOffVpp(server(), &memMan_, &block_);
    }

    VPM9_MemMan_exc memMan_{};
    bool made_ = false;
    MM_ALLOCATION_EXC allocations_[3]{};
    _VPP_Kickoff_Param block_{};
};

TEST_F(MemManTest, CreateAllocationKeepsAnAllocationTheDescriptorHolds)
{
    MM_ALLOCATION_EXC &a = allocations_[0];
    const uint64_t handle = a.hAllocation;
    const size_t count = kqg_emu_allocation_count();
    EXPECT_EQ(memMan_.CreateAllocation(&a, 8192, MM_POOL_LOCAL), 0u);
    const uint64_t kept = a.hAllocation, size = a.size;  // fields of a packed record
    EXPECT_EQ(kept, handle);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(kqg_emu_allocation_count(), count);
}

TEST_F(MemManTest, AnAllocationIsMappedForTheProcessorAndReleased)
{
    void *data = nullptr;
    const uint32_t handle = kernelHandle(allocations_[1]);
    EXPECT_EQ(memMan_.GetAllocationBuffer(&allocations_[1], &data, VPM9_ALLOC_NO_WAIT), 0u);
    ASSERT_NE(data, nullptr);
    kqg_emu_allocation kernel{};
    ASSERT_EQ(kqg_emu_get_allocation(handle, &kernel), 0);
    EXPECT_EQ(kernel.locks, 1u);
    std::memset(data, 0x5a, 4096);
    EXPECT_EQ(memMan_.ReleaseAllocationBuffer(&allocations_[1]), 0u);
    ASSERT_EQ(kqg_emu_get_allocation(handle, &kernel), 0);
    EXPECT_EQ(kernel.locks, 0u);
    EXPECT_EQ(static_cast<unsigned char *>(kernel.memory)[4095], 0x5a);

    MM_ALLOCATION_EXC empty{};
    EXPECT_EQ(memMan_.GetAllocationBuffer(&empty, &data, VPM9_ALLOC_WAIT), 0u);
    EXPECT_EQ(data, nullptr) << "a descriptor without allocation maps nothing";
}

// Only memory writes that name an allocation among their values are written, each with
// its target and value relocated; the submission's slot groups are emptied afterwards,
// all but the one of driver id 62.
TEST_F(MemManTest, BufferPatchesBecomeMemoryWritesOfTheirAllocations)
{
    MM_ALLOCATION_EXC &target = allocations_[0];
    MM_ALLOCATION_EXC &value = allocations_[1];
    MM_ALLOCATION_EXC &kept = allocations_[2];
    memMan_.GetIndex(&kept, 62);
    memMan_.AddBufPatch(&target, 16, nullptr, 75, 1, 0, 5, nullptr, 75, 1, 0, 6);
    memMan_.AddBufPatch(&target, 32, &value, 80, 1, 8, 0x1000, nullptr, 75, 0, 0, 7);
    const size_t before = kqg_emu_submission_count();
    ASSERT_EQ(kickOff(), 0u);
    ASSERT_EQ(kqg_emu_submission_count(), before + 1);
    const auto commands = kqgtest::decodeVideoStream(lastSubmission());
    const auto writes = kqgtest::commandsOf(commands, VideoCommandKind::MemoryWrite);
    ASSERT_EQ(writes.size(), 1u);
    const kqgtest::VideoCommand &write = writes[0];
    EXPECT_EQ(write.words[0], 0x6C040001u);
    EXPECT_EQ(write.values, (std::vector<uint32_t>{target.kernelWord + 32, 0x1000, 7}));
    ASSERT_EQ(write.patches.size(), 2u);
    const kqgtest::StreamPatch *address = write.patchAt(1);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->slot, static_cast<uint32_t>(SlotBase[78]));
    EXPECT_EQ(address->driverId, 78u);
    EXPECT_EQ(address->handle, kernelHandle(target));
    EXPECT_EQ(address->offset, 32u);
    const kqgtest::StreamPatch *relocated = write.patchAt(2);
    ASSERT_NE(relocated, nullptr);
    EXPECT_EQ(relocated->slot, static_cast<uint32_t>(SlotBase[80]));
    EXPECT_EQ(relocated->handle, kernelHandle(value));
    EXPECT_EQ(relocated->offset, 8u);

    for (uint32_t g = 0; g < VPM9_SUBMISSION_GROUPS; ++g)
        for (MM_ALLOCATION_EXC *entry : memMan_.slotTable[g])
            EXPECT_EQ(entry, nullptr) << "group " << g;
    EXPECT_EQ(memMan_.slotTable[8][0], &kept);
    EXPECT_EQ(memMan_.bufPatchCount, 0u);
}

// A patch the full queue cannot hold fails its submission: nothing reaches the kernel,
// and the next submission starts from empty queues.
TEST_F(MemManTest, AFullQueueFailsItsSubmissionWithNothingEmitted)
{
    const struct {
        const char *name;
        uint32_t capacity;
        uint32_t (*add)(VPM9_MemMan_exc &, MM_ALLOCATION_EXC *);
    } queues[] = {
        {"command patches", VPM9_CMD_PATCHES,
         [](VPM9_MemMan_exc &m, MM_ALLOCATION_EXC *a) { return m.AddCmdPatch(0, a, 75, 1, 0); }},
        {"buffer patches", VPM9_BUF_PATCHES,
         [](VPM9_MemMan_exc &m, MM_ALLOCATION_EXC *a) {
             return m.AddBufPatch(a, 0, a, 75, 0, 0, 0, nullptr, 75, 0, 0, 0);
         }},
    };
    for (const auto &queue : queues) {
        SCOPED_TRACE(queue.name);
        for (uint32_t i = 0; i < queue.capacity; ++i)
            ASSERT_EQ(queue.add(memMan_, &allocations_[0]), 0u);
        EXPECT_EQ(queue.add(memMan_, &allocations_[0]), 0x80000008u);
        const size_t before = kqg_emu_submission_count();
        const uint32_t *writePointer = service()->gpuContexts[0].pWritePointer;
        const uint32_t patches = service()->gpuContexts[0].patchListCount;
        EXPECT_EQ(kickOff(), 0x80000008u);
        EXPECT_EQ(kqg_emu_submission_count(), before);
        EXPECT_EQ(service()->gpuContexts[0].pWritePointer, writePointer);
        EXPECT_EQ(service()->gpuContexts[0].patchListCount, patches);
        EXPECT_EQ(memMan_.cmdPatchCount + memMan_.bufPatchCount, 0u);
        EXPECT_EQ(kickOff(), 0u);
    }
}

}  // namespace
}  // namespace devtest
