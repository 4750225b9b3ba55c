// Sub-allocation pools and events over the emulated kernel.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "core/Server_exc.h"
#include "core/hwm_exc.h"
#include "core/hwm_query_exc.h"
#include "emulator/kqg_emu.h"
#include "server_fixture.h"
#include "support/emulator_fixture.h"
#include "support/status_codes.h"

namespace pool_test {

namespace {

using coretest::packed;

using kqgtest::kOutOfMemory;
// These tests take sub-allocated entries from pools and send events through the command stream,
// judging both by what the emulated kernel saw: its allocations, their locks, and the submitted
// words and patches. A pool test calls makePool first, then takes entries through the shared
// pool_, each named by a chunk and an entry index. An event test creates events, sends them,
// flushes, and reads the submission back. Kernel failures are injected with kqg_emu_fail_escape
// just before the call that should meet them.
constexpr int kFailure = static_cast<int>(0x80000008);

class PoolTest : public coretest::HardwareTest {
protected:
    // The pool goes first, while the server that owns its chunks still exists. A test that
    // destroys the pool itself must set pool_ to null, or it would be destroyed twice.
    void TearDown() override
    {
        hwmAllocPoolDestroy_exc(server_.get(), pool_);
        coretest::HardwareTest::TearDown();
    }

    // The entry size follows from the two arguments: 4096 bytes over 1024 entries makes 4 bytes
    // each. A failed assertion here ends only this helper, not the calling test.
    void makePool(uint32_t chunkSize = 4096, uint32_t entries = 1024)
    {
        pool_ = hwmAllocPoolInit_exc(server_.get(), chunkSize, entries);
        ASSERT_NE(pool_, nullptr);
    }

    struct Entry {
        uint32_t chunk = 0, entry = 0;
    };

    // Takes one entry, with 69 as the driver id a new chunk is allocated under. The check is an
    // EXPECT because gtest's fatal assertions cannot be used in a function that returns a value.
    Entry take()
    {
        Entry e;
        EXPECT_EQ(hwmAllocPoolNew_exc(server_.get(), pool_, &e.chunk, &e.entry, 69), 0);
        return e;
    }

    // Open kernel locks of the chunk's allocation.
    uint32_t locksOf(uint32_t chunk)
    {
        // Entry 0 will do, since a chunk's entries share one allocation. Looking it up takes no
        // lock itself, otherwise the count could not be 0 for a chunk that is not mapped.
        MM_ALLOCATION_EXC *allocation = nullptr;
        uint32_t offset = 0;
        hwmAllocPoolGetAt_exc(server_.get(), pool_, chunk, 0, &allocation, &offset);
        kqg_emu_allocation kernel{};
        EXPECT_EQ(kqg_emu_get_allocation(mmSvcAllocation(allocation)->hKernel, &kernel), 0);
        return kernel.locks;
    }

    HWM_ALLOCPOOL_EXC *pool_ = nullptr;
};

TEST_F(PoolTest, EntriesLieAtTheirEntrySize)
{
    makePool();
    EXPECT_EQ(pool_->entrySize, 4u);
    // No chunk exists yet: the pool makes its first one when the first entry is taken.
    EXPECT_EQ(pool_->currentChunk, -1);
    const Entry first = take();
    EXPECT_EQ(pool_->currentChunk, static_cast<int32_t>(first.chunk));
    MM_ALLOCATION_EXC *allocation = nullptr;
    uint32_t offset = 0;
    // Entry 5 of 4-byte entries lies at 5 * 4 = 20 bytes, the same distance the two mapped
    // addresses below must show.
    EXPECT_EQ(hwmAllocPoolGetAt_exc(server_.get(), pool_, first.chunk, 5, &allocation, &offset), 0);
    EXPECT_EQ(offset, 20u);
    EXPECT_EQ(packed(allocation->size), 4096u);
    EXPECT_EQ(packed(allocation->driverId), 69u);
    uint32_t *base = nullptr;
    uint32_t *fifth = nullptr;
    EXPECT_EQ(hwmAllocPoolGetData_exc(server_.get(), pool_, first.chunk, 0, &base), 0);
    EXPECT_EQ(hwmAllocPoolGetData_exc(server_.get(), pool_, first.chunk, 5, &fifth), 0);
    EXPECT_EQ(reinterpret_cast<char *>(fifth) - reinterpret_cast<char *>(base), 20);
    // The two data requests above added no lock, because they use the mapping made with the chunk.
    EXPECT_EQ(locksOf(first.chunk), 1u) << "mapped once, at the chunk's creation";
}

TEST_F(PoolTest, TheEntryAfterAFullChunkComesFromASecondChunk)
{
    makePool();
    // A set drops duplicates, so 1024 members after 1024 takes prove that no entry was handed out
    // twice.
    std::set<uint32_t> entries;
    const Entry first = take();
    entries.insert(first.entry);
    for (int i = 1; i < 1024; ++i) {
        const Entry e = take();
        EXPECT_EQ(e.chunk, first.chunk);
        entries.insert(e.entry);
    }
    EXPECT_EQ(entries.size(), 1024u);
    EXPECT_EQ(kqg_emu_allocation_count(), 1u);

    // A freed entry of the full chunk is taken again before a second chunk is made.
    EXPECT_EQ(hwmAllocPoolDelete_exc(server_.get(), pool_, first.chunk, 77), 0);
    const Entry reused = take();
    EXPECT_EQ(reused.chunk, first.chunk);
    EXPECT_EQ(reused.entry, 77u);
    EXPECT_EQ(kqg_emu_allocation_count(), 1u);

    // Entry 77 has been taken again, so the chunk is full once more and this take has to create
    // another.
    const Entry next = take();
    EXPECT_NE(next.chunk, first.chunk);
    EXPECT_EQ(kqg_emu_allocation_count(), 2u);
    // Array lists hand out a fresh array's last index first (chunks: 16, entries: 1024).
    EXPECT_EQ(first.chunk, 15u);
    // The second chunk gets index 0, not 14: the last index comes first only from a fresh array.
    // Each chunk has an entry list of its own, which is why its first entry is 1023 again.
    EXPECT_EQ(next.chunk, 0u);
    EXPECT_EQ(first.entry, 1023u);
    EXPECT_EQ(next.entry, 1023u);
}

TEST_F(PoolTest, ChunksMappedOnDemandWithPoolSettingOne)
{
    // Set before the first take, because the chunk's creation decides by this option whether to
    // map at once.
    server_->options.KQGDW_DefaultPoolSettings = 1;
    makePool();
    const Entry e = take();
    EXPECT_EQ(locksOf(e.chunk), 0u);
    uint32_t *data = nullptr;
    EXPECT_EQ(hwmAllocPoolGetData_exc(server_.get(), pool_, e.chunk, e.entry, &data), 0);
    ASSERT_NE(data, nullptr);
    *data = 0x12345678;
    EXPECT_EQ(locksOf(e.chunk), 1u);
    // With setting 1 a release undoes the mapping: the caller's pointer is cleared and the lock
    // count falls from 1 to 0.
    EXPECT_EQ(hwmAllocPoolReleaseData_exc(server_.get(), pool_, e.chunk, e.entry, &data), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(locksOf(e.chunk), 0u);

    // The option is consulted at each call, so the same pool changes its behaviour here. The chunk
    // is mapped again, the value written earlier is still there, and the release now leaves both
    // pointer and lock in place.
    server_->options.KQGDW_DefaultPoolSettings = 0;
    EXPECT_EQ(hwmAllocPoolGetData_exc(server_.get(), pool_, e.chunk, e.entry, &data), 0);
    EXPECT_EQ(*data, 0x12345678u);
    EXPECT_EQ(hwmAllocPoolReleaseData_exc(server_.get(), pool_, e.chunk, e.entry, &data), 0);
    EXPECT_NE(data, nullptr) << "other settings keep chunks mapped for the pool's life";
    EXPECT_EQ(locksOf(e.chunk), 1u);
}

TEST_F(PoolTest, AChunkWithoutMemoryHandsOutNoEntry)
{
    makePool();
    // The last argument limits the failure to one call, so the take() further down can succeed on
    // the same pool.
    kqg_emu_fail_escape(6, 0x80000002, 1);
    // The 99 is a marker value: finding it unchanged shows that a failed call does not write the
    // caller's chunk index.
    uint32_t chunk = 99, entry = 99;
    EXPECT_EQ(hwmAllocPoolNew_exc(server_.get(), pool_, &chunk, &entry, 69), kOutOfMemory);
    EXPECT_EQ(chunk, 99u);
    EXPECT_EQ(utlArrayListGetCount(pool_->pChunks), 0u) << "the chunk left the list";
    const Entry e = take();
    MM_ALLOCATION_EXC *allocation = nullptr;
    uint32_t offset = 0;
    hwmAllocPoolGetAt_exc(server_.get(), pool_, e.chunk, e.entry, &allocation, &offset);
    // The retry must have a real allocation behind it, not an entry left over from the failed
    // chunk.
    EXPECT_NE(packed(allocation->hAllocation), 0u);
    EXPECT_EQ(utlArrayListGetCount(pool_->pChunks), 1u);
}

TEST_F(PoolTest, DestroyingAPoolFreesEveryChunk)
{
    // Two entries per chunk make five takes spread over 2 + 2 + 1 entries, hence three chunks to
    // free.
    makePool(4096, 2);
    for (int i = 0; i < 5; ++i)
        take();
    EXPECT_EQ(kqg_emu_allocation_count(), 3u);
    EXPECT_EQ(hwmAllocPoolDestroy_exc(server_.get(), pool_), 0);
    pool_ = nullptr;
    EXPECT_EQ(kqg_emu_allocation_count(), 0u);
    EXPECT_EQ(hwmAllocPoolInit_exc(server_.get(), 4096, 0), nullptr) << "no entry per chunk";
    uint32_t chunk = 0, entry = 0;
    EXPECT_EQ(hwmAllocPoolNew_exc(server_.get(), nullptr, &chunk, &entry, 69), kOutOfMemory);
}

// ---------------------------------------------------------------------------------------
// Events

class EventTest : public coretest::HardwareTest {
protected:
    // The assertion wrapper stops the set-up here if the base fixture failed, since a fatal
    // failure in a called function does not end its caller.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(coretest::HardwareTest::SetUp());
        mmInitSlotID_exc();
    }

    void TearDown() override
    {
        // This is a global, so it is put back here even when a test stops early; otherwise later
        // tests would also run without hardware.
        g_bNULLHW = 0;
        coretest::HardwareTest::TearDown();
    }

    HWM_EVENT_EXC *create(uint32_t kind)
    {
        HWM_EVENT_EXC *event = nullptr;
        EXPECT_EQ(hwmCreateEvent_exc(server_.get(), &event, kind), 0);
        return event;
    }
};

TEST_F(EventTest, AnEventWriteInItsOwnSpaceIsPatchedAtTheEventSlot)
{
    HWM_EVENT_EXC *event = create(0);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->kind, 0u);
    EXPECT_EQ(packed(event->allocation.size), 8u);
    EXPECT_EQ(packed(event->allocation.driverId), 69u);
    // A null cursor makes the call find its own command space. The 64-bit value is split into two
    // words, low half first: 0x55667788 in word 6, then 0x11223344 in word 7.
    ASSERT_EQ(hwmSendEvent_exc(server_.get(), event, 0x1122334455667788, 0, 1, nullptr), 0);
    ASSERT_EQ(cmFlush(service_.get(), 0), 0);
    ASSERT_EQ(submissions().size(), 1u);
    const std::vector<uint32_t> words = submittedWords(0);
    ASSERT_GE(words.size(), 8u);
    EXPECT_EQ(words[4], 0x6c040001u) << "unit 0: the kernel has the capability";
    EXPECT_EQ(words[6], 0x55667788u);
    EXPECT_EQ(words[7], 0x11223344u);
    const std::vector<kqg_emu_patch_entry> patches = submittedPatches(0);
    ASSERT_EQ(patches.size(), 1u);
    // Only the low 24 bits of the patch's slot are compared with the slot base. The location is in
    // bytes: the address is word 5, so 5 * 4 = 20.
    EXPECT_EQ(patches[0].slot & 0xffffff, static_cast<uint32_t>(SlotBase[69]));
    EXPECT_EQ(patches[0].location, 5u * 4);
    EXPECT_EQ(hwmDestroyEvent_exc(server_.get(), event), 0);
}

TEST_F(EventTest, TheFenceUnitFollowsTheKindAndTheKernelsCapability)
{
    HWM_EVENT_EXC *events[3] = {create(0), create(1), create(2)};
    struct Case {
        uint32_t kind, bit;
        int unit7;
        uint32_t kernelFlag, header;
    };
    // The header differences show the rule. Kind 0 with unit7 set gains 0x1c00, which is 7 << 10,
    // but not when the kernel flag is 1, as in the third case; there, bit adds 0x8000 instead.
    // Kinds 1 and 2 carry bits of their own.
    const Case cases[] = {{0, 0, 1, 0, 0x6c041c01}, {0, 0, 0, 0, 0x6c040001},
                          {0, 1, 1, 1, 0x6c048001}, {1, 0, 1, 0, 0x6c040401},
                          {2, 0, 0, 0, 0x6c045001}};
    // Five events of four words share one reservation of 20 words. Each send moves the cursor on,
    // and the commit must name the same 20 words.
    uint32_t *cursor = reserve(4 * 5, 5, 5);
    ASSERT_NE(cursor, nullptr);
    for (const Case &c : cases) {
        server_->pHWInfo->kernelFlag = c.kernelFlag;
        ASSERT_EQ(hwmSendEvent_exc(server_.get(), events[c.kind], 1, c.bit, c.unit7, &cursor), 0);
    }
    commit(4 * 5);
    ASSERT_EQ(cmFlush(service_.get(), 0), 0);
    const std::vector<uint32_t> words = submittedWords(0);
    // Four words precede the first event, so event i has its header at word 4 + 4 * i.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(words[4 + 4 * i], cases[i].header) << "case " << i;
    for (HWM_EVENT_EXC *event : events)
        hwmDestroyEvent_exc(server_.get(), event);
}

TEST_F(EventTest, FenceCallbacksReadTheEventsValue)
{
    g_bNULLHW = 1;  // without hardware the value is also stored directly
    void *fence = mmCreateFence_exc(server_.get(), 0);
    ASSERT_NE(fence, nullptr);
    EXPECT_EQ(mmGetCurrentFence_exc(server_.get(), fence), 0u);
    ASSERT_EQ(mmSendFence_exc(server_.get(), fence, 42, 7, 0, nullptr), 0);
    EXPECT_EQ(mmGetCurrentFence_exc(server_.get(), fence), 42u);
    // A fence is back once the stored value has reached the one asked for: with 42 stored, 42 is
    // back and 43 is not. A missing fence is not back and reads as 0.
    EXPECT_EQ(mmIsFenceBack_exc(server_.get(), fence, 42), 1);
    EXPECT_EQ(mmIsFenceBack_exc(server_.get(), fence, 43), 0);
    EXPECT_EQ(mmIsFenceBack_exc(server_.get(), nullptr, 0), 0);
    EXPECT_EQ(mmGetCurrentFence_exc(server_.get(), nullptr), 0u);
    mmDestroyFence_exc(server_.get(), fence);
    ASSERT_EQ(cmFlush(service_.get(), 0), 0);
}

TEST_F(EventTest, MissingEventsAndFailedAllocations)
{
    EXPECT_EQ(hwmCreateEvent_exc(server_.get(), nullptr, 0), kFailure);
    EXPECT_EQ(hwmSendEvent_exc(server_.get(), nullptr, 1, 0, 0, nullptr), kFailure);
    EXPECT_EQ(hwmDestroyEvent_exc(server_.get(), nullptr), kFailure);
    // Escape 6 fails the allocation itself, whereas escape 8 below lets it succeed and fails the
    // mapping. The second case therefore has something to undo, which the allocation count of 0
    // checks.
    kqg_emu_fail_escape(6, 0x80000002, 1);
    HWM_EVENT_EXC *event = nullptr;
    EXPECT_LT(hwmCreateEvent_exc(server_.get(), &event, 0), 0);
    EXPECT_EQ(event, nullptr);
    kqg_emu_fail_escape(8, 0x80000002, 1);
    EXPECT_EQ(hwmCreateEvent_exc(server_.get(), &event, 0), kOutOfMemory);
    EXPECT_EQ(event, nullptr);
    EXPECT_EQ(kqg_emu_allocation_count(), 0u) << "the unmappable event's allocation is freed";
    kqg_emu_fail_escape(6, 0x80000002, 1);
    EXPECT_EQ(mmCreateFence_exc(server_.get(), 0), nullptr);
}

}  // namespace

}  // namespace pool_test
