// The video-memory front end over the sub-allocation manager: creating the manager with
// or without the reserved video memory, and allocations, locks and releases that the
// manager serves instead of the kernel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mm_test_display.h"
#include "platform/AllocationManager.h"
#include "platform/OS/Linux/os_registry_icd.h"
#include "platform/esc_icd_linux.h"
#include "platform/mm_icd_linux.h"
#include "support/mount_namespace.h"
#include "support/record_fields.h"

namespace {

using kqgtest::escapesOf;
using kqgtest::get32;
using kqgtest::put32;
using mmtest::Descriptor;
using mmtest::MemoryTest;

// Expected from a lock with flag 0x4 while a fence on the range is still pending. The cast makes
// it negative, to match the int result.
constexpr int kStillDrawing = static_cast<int>(0x8876021Cu);
// Written at descriptor offset 36 by every test here that allocates.
constexpr uint32_t kLocalSegment = 1;

// Tests create the manager themselves, since some must write the options file first; the fixture
// only guarantees that it is destroyed.
class FrontEndManagerTest : public MemoryTest {
protected:
    void TearDown() override
    {
        // Must come before the base teardown, because it still needs the service. It also runs
        // when a test was skipped or has already destroyed its manager.
        mmDestroyAllocationManager(service_.get());
        MemoryTest::TearDown();
    }

    AM_MANAGER *manager() const
    {
        // Looked up on each call, so it yields null after a destroy rather than a stale pointer.
        return static_cast<AM_MANAGER *>(service_->pDevice->pAllocationManager);
    }

    // Generic escapes of the adapter class asking for the reserved video memory.
    size_t reservedMemoryQueries(size_t from) const
    {
        // An escape counts when the word at 24 names the adapter class and the word at 28 is
        // either of the two functions. Other generic escapes sent while the manager is created are
        // passed over.
        size_t count = 0;
        for (const kqg_emu_escape &escape : escapesOf(ICD_ESC_GENERIC, from)) {
            const uint32_t function = get32(escape.command, 28);
            if (get32(escape.command, 24) == ICD_GENERIC_CLASS_ADAPTER &&
                (function == ICD_GENERIC_ADAPTER_RESERVED_VIDMEM ||
                 function == ICD_GENERIC_ADAPTER_ALLOCATION_MANAGER))
                ++count;
        }
        return count;
    }
};

TEST_F(FrontEndManagerTest, TheReservedVideoMemoryIsAskedForOnlyWhenTheOptionIsOn)
{
    // The options file is written under a private overlay of /etc/X11, which has to be in place
    // before the first WriteFile. Where the mounts cannot be set up, the test is skipped rather
    // than failed.
    kqgtest::PrivateMounts mounts;
    std::string reason;
    if (!mounts.Enter(&reason))
        GTEST_SKIP() << reason;
    ASSERT_FALSE(mounts.Overlay("/etc/X11").empty());
    struct Case {
        const char *options;
        size_t queries;
        bool reserved;
    };
    const Case cases[] = {
        {"", 0, false},
        {"KQGDW_D3D_UseReservedVidMM,REG_DWORD,0\n", 0, false},
        {"KQGDW_D3D_UseReservedVidMM,REG_DWORD,1\n", 2, true},
    };
    for (const Case &c : cases) {
        // The option takes effect when a manager is created, so each round writes the file first
        // and then builds a new one.
        kqgtest::WriteFile(OS_REGISTRY_FILE, c.options);
        const size_t from = kqg_emu_escape_count();
        // Success is 1 here, unlike the allocation and lock calls, which return 0.
        ASSERT_EQ(mmCreateAllocationManager(service_.get()), 1) << c.options;
        ASSERT_NE(manager(), nullptr);
        EXPECT_EQ(reservedMemoryQueries(from), c.queries) << c.options;
        EXPECT_EQ(manager()->reservedSize != 0, c.reserved) << c.options;
        EXPECT_EQ(manager()->reservedBase != nullptr, c.reserved) << c.options;
        EXPECT_EQ(manager()->pfnCreateAllocation, amiKMCreateAllocation);
        // Leaves the device without a manager, so the next round's options decide its successor.
        mmDestroyAllocationManager(service_.get());
        EXPECT_EQ(manager(), nullptr);
    }
}

TEST_F(FrontEndManagerTest, AllocationsTheManagerServesNeverReachTheKernel)
{
    ASSERT_EQ(mmCreateAllocationManager(service_.get()), 1);
    Descriptor a(1024), b(1024);
    put32(a.bytes.data(), 36, kLocalSegment);
    put32(b.bytes.data(), 36, kLocalSegment);
    __SvcResource owner{};
    // The lists need not start empty, so the final counts are compared with these and not with
    // zero.
    const uint32_t nodes = utlArrayListGetCount(manager()->allocations);
    const uint32_t resources = utlArrayListGetCount(manager()->resources);
    const size_t from = kqg_emu_escape_count();
    std::vector<__SvcAllocation *> records = allocate({&a, &b}, &owner);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(owner.hKernelResource, 0u) << "the manager's resource";
    for (__SvcAllocation *record : records) {
        EXPECT_EQ(record->managed, 1u);
        EXPECT_NE(record->hKernel, 0u) << "the manager's allocation index";
        // The record has an index array of its own; a managed record points to that of its pool
        // instead.
        EXPECT_NE(record->pListIndices, record->listIndices) << "the pool's list indices";
        uint32_t resource = 0;
        amGetResourceForAllocation(service_.get(), manager(), record->hKernel, &resource);
        // Both allocations must lead back to the one resource whose handle the owner received.
        EXPECT_EQ(resource, owner.hKernelResource);
    }

    ASSERT_EQ(lock(records[0], 0), 0);
    ASSERT_EQ(lock(records[1], 0), 0);
    EXPECT_EQ(unlock(records), 0);
    // Releasing the owner also releases its allocations, which is why there is no freeList and
    // both counts return to their starting values.
    EXPECT_EQ(freeResource(&owner), 0);
    EXPECT_EQ(kqg_emu_escape_count(), from) << "nothing was sent to the kernel";
    EXPECT_EQ(utlArrayListGetCount(manager()->allocations), nodes);
    EXPECT_EQ(utlArrayListGetCount(manager()->resources), resources);
}

TEST_F(FrontEndManagerTest, ASharedRequestGoesToTheReservedVideoMemory)
{
    kqgtest::PrivateMounts mounts;
    std::string reason;
    if (!mounts.Enter(&reason))
        GTEST_SKIP() << reason;
    ASSERT_FALSE(mounts.Overlay("/etc/X11").empty());
    kqgtest::WriteFile(OS_REGISTRY_FILE, "KQGDW_D3D_UseReservedVidMM,REG_DWORD,1\n");
    ASSERT_EQ(mmCreateAllocationManager(service_.get()), 1);
    Descriptor d(4096);
    put32(d.bytes.data(), 36, kLocalSegment);
    // The request is filled in by hand so that its shared field can be set before mmAlloc.
    MMARG_ALLOC_ENTRY entry{};
    entry.pDescriptor = d.bytes.data();
    entry.descriptorSize = MM_DESCRIPTOR_SIZE;
    MMARG_ALLOC arg{};
    arg.count = 1;
    arg.pEntries = &entry;
    arg.shared = 1;
    ASSERT_EQ(mmAlloc(service_.get(), &arg), 0);
    // The returned handle is the address of the allocation record, stored as an integer.
    auto *record = reinterpret_cast<__SvcAllocation *>(entry.handle);
    EXPECT_EQ(record->reserved, 1u);
    // The physical address is the manager's reservedValue plus the record's offset, and its low 32
    // bits are also written back to word 0 of the descriptor.
    EXPECT_EQ(mmGetReservedPhyAddr(record), manager()->reservedValue + record->listOffset);
    EXPECT_EQ(get32(d.bytes.data(), 0), static_cast<uint32_t>(mmGetReservedPhyAddr(record)));
    EXPECT_EQ(freeList({record}), 0);
}

// A fence recorded on a range holds it until the context reports it done.
uint64_t completed = 0;
// At namespace scope, like the completed value, because the callbacks are plain function pointers
// and cannot capture a test's locals. Unused slots stay null.
void *contexts[SVC_MAX_GPU_CONTEXT];

uint64_t completedFence(__ServiceRec *, void *)
{
    // The same answer for any context, so a test moves the fence forward just by assigning to the
    // variable.
    return completed;
}

void **activeContexts(__ServiceRec *)
{
    return contexts;
}

// Follows one range through three states: busy, passed, and busy again, where discarding swaps in
// a new range instead of waiting.
TEST_F(FrontEndManagerTest, ADiscardingLockOfABusyRangeRenamesTheAllocation)
{
    ASSERT_EQ(mmCreateAllocationManager(service_.get()), 1);
    Descriptor d(1024);
    put32(d.bytes.data(), 36, kLocalSegment);
    __SvcResource owner{};
    std::vector<__SvcAllocation *> records = allocate({&d}, &owner);
    __SvcAllocation *record = records[0];
    service_->pfnGetCurrentFence = completedFence;
    service_->pfnGetActiveDevice = activeContexts;
    contexts[0] = service_.get();
    completed = 4;
    // Fence 5 is pending while completed is 4. Once completed reaches 5 the range counts as free,
    // so an equal value is enough.
    mmSaveFenceID(service_.get(), record, 5, 0, record->hKernel);

    EXPECT_EQ(lock(record, 0x4), kStillDrawing) << "busy, and told not to wait";
    completed = 5;
    ASSERT_EQ(lock(record, 0x4), 0) << "the fence has passed";
    EXPECT_EQ(unlock(records), 0);
    // Fence 6 is ahead of completed, still 5, so the range is busy again and the discarding lock
    // cannot reuse it.
    mmSaveFenceID(service_.get(), record, 6, 0, record->hKernel);
    // Saved now because the lock changes the handle, pool and offset in the record itself.
    const uint32_t before = record->hKernel;
    const uint32_t *pool = record->pListIndices;
    const uint32_t offset = record->listOffset;
    MMARG_LOCK request{};
    ASSERT_EQ(lock(record, MM_LOCK_DISCARD, &request), 0);
    EXPECT_EQ(request.handleChanged, 1u);
    EXPECT_NE(record->hKernel, before);
    // Either difference will do: the new range may lie at the same offset in another pool, or
    // elsewhere in the same one.
    EXPECT_TRUE(record->pListIndices != pool || record->listOffset != offset) << "a fresh range";
    uint32_t resource = 0;
    amGetResourceForAllocation(service_.get(), manager(), record->hKernel, &resource);
    EXPECT_EQ(resource, owner.hKernelResource) << "the new index joins the resource";

    // Fence 6 is still pending but belongs to the old range. This is a second lock on top of the
    // discarding one, hence the two unlocks that follow.
    EXPECT_EQ(lock(record, 0x4), 0) << "the fresh range holds no fence";
    EXPECT_EQ(unlock(records), 0);
    EXPECT_EQ(unlock(records), 0);
    EXPECT_EQ(freeResource(&owner), 0);
    // Cleared so that the teardown does not run with the test's callbacks still installed.
    service_->pfnGetCurrentFence = nullptr;
    service_->pfnGetActiveDevice = nullptr;
}

// Without a memory-manager client's callbacks no recorded fence holds a range back.
TEST_F(FrontEndManagerTest, WithoutFenceCallbacksARecordedFenceHoldsNothingBack)
{
    ASSERT_EQ(mmCreateAllocationManager(service_.get()), 1);
    Descriptor d(1024);
    put32(d.bytes.data(), 36, kLocalSegment);
    std::vector<__SvcAllocation *> records = allocate({&d});
    // Fence 9 is above every value that completed takes in these tests (0, 4 and 5), so the lock
    // below would report busy if the fence were consulted.
    mmSaveFenceID(service_.get(), records[0], 9, 0, records[0]->hKernel);
    EXPECT_EQ(lock(records[0], 0x4), 0);
    EXPECT_EQ(unlock(records), 0);
    EXPECT_EQ(freeList(records), 0);
}

}  // namespace
