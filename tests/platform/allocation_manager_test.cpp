/*
 * Exercises the allocation manager against a fake kernel: how a descriptor picks a pool type, how
 * pools grow, are locked, mapped, packed and released, and how fences hold back reuse.
 * createManager hands the manager callbacks that log their calls in the FakeKernel behind
 * g_kernel, and the tests compare those logs with what the am calls return. Time is fake too:
 * waits go through the usleep defined here, which advances a clock that currentFence reads to
 * decide when a fence completes. g_kernel must be installed before a manager exists and cleared
 * only after it is destroyed.
 */
#include "platform/AllocationManager.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "support/record_fields.h"

namespace {

constexpr int kOutOfMemory = static_cast<int>(0x80000002u);
constexpr int kResourceInUse = static_cast<int>(0x80000008u);
constexpr int kStillDrawing = static_cast<int>(0x8876021Cu);

// The kernel and the GPU behind the manager's callbacks. Pool descriptors come back
// marked in word 0 with their size at byte 20; locks report an address derived from the handle.
struct FakeKernel {
    // Counts up and is never reset, so a destroyed handle does not return in a test and 0 stays
    // free to mean no kernel allocation.
    uint32_t nextHandle = 0x100;
    std::set<uint32_t> live;
    std::vector<std::pair<uint32_t, uint32_t>> poolDescriptors;  // type, size
    std::vector<uint32_t> directSizes;                          // descriptors created as they came
    std::vector<uint32_t> destroyed, locked, unlocked, mapped, unmapped, synced;
    std::vector<uint32_t> lockFlags;
    bool renameOnDiscard = false;

    uint64_t completed[8] = {};
    void* contexts[8] = {};
    uint64_t clock = 0;  // microseconds slept
    std::vector<uint32_t> sleeps;
    uint64_t completesAt = UINT64_MAX;  // clock at which context 0 completes completesWith
    uint64_t completesWith = 0;
};
FakeKernel* g_kernel = nullptr;

uint64_t addressOf(uint32_t handle) { return uint64_t{handle} << 20; }

// createDesc puts this into word 0, which the tests' own descriptors leave 0, so createAllocation
// can tell a pool from a descriptor passed through.
constexpr uint32_t kPoolMark = 0x900D;

int createDesc(void*, uint32_t type, uint32_t size, void* pDescriptor) {
    g_kernel->poolDescriptors.emplace_back(type, size);
    memcpy(static_cast<unsigned char*>(pDescriptor), &kPoolMark, sizeof(kPoolMark));
    memcpy(static_cast<unsigned char*>(pDescriptor) + 20, &size, sizeof(size));
    return 0;
}

int createAllocation(void*, const void* pDescriptor, uint32_t* pHandle) {
    if (kqgtest::get32(pDescriptor, 0) != kPoolMark) {
        g_kernel->directSizes.push_back(kqgtest::get32(pDescriptor, 20));
    }
    *pHandle = g_kernel->nextHandle++;
    g_kernel->live.insert(*pHandle);
    return 0;
}

int destroyAllocation(void*, uint32_t handle) {
    g_kernel->destroyed.push_back(handle);
    // erase gives 1 only for a live handle, so destroying one twice or destroying an unknown one
    // fails.
    return g_kernel->live.erase(handle) == 1 ? 0 : kResourceInUse;
}

// On the way to the kernel, allocationIndex carries the kernel handle of the pool or direct
// allocation, not the manager's index, so the tests compare this log with kernelHandle.
int lockAllocation(void*, AM_LOCK_ARG* pLock) {
    g_kernel->locked.push_back(pLock->allocationIndex);
    g_kernel->lockFlags.push_back(pLock->flags);
    // The old handle stays live as well, so there are two kernel allocations to release after a
    // renaming lock. The address below is taken from kernelHandle afterwards and so belongs to the
    // new one.
    if (g_kernel->renameOnDiscard && (pLock->flags & AM_LOCK_DISCARD)) {
        pLock->kernelHandle = g_kernel->nextHandle++;
        g_kernel->live.insert(pLock->kernelHandle);
    }
    pLock->cpuAddress = addressOf(pLock->kernelHandle);
    return 0;
}

int unlockAllocation(void*, uint32_t handle) {
    g_kernel->unlocked.push_back(handle);
    return 0;
}

// Value and address both follow from the handle: 0x100 gives the value 0x1000000 and the address
// 0x10000800. The extra 0x800 keeps a mapped address apart from a locked one.
int mapAllocation(void*, AM_MAP_ARG* pMap, AM_ALLOCATION_POOL*) {
    g_kernel->mapped.push_back(pMap->allocationIndex);
    pMap->mappedValue = pMap->allocationIndex * 0x10000;
    pMap->mappedAddress = addressOf(pMap->allocationIndex) + 0x800;
    return 0;
}

int unmapAllocation(void*, uint32_t handle) {
    g_kernel->unmapped.push_back(handle);
    return 0;
}

int syncAllocation(void*, uint32_t handle) {
    g_kernel->synced.push_back(handle);
    return 0;
}

// Completion is worked out when asked: once the slept time reaches completesAt, context 0 moves to
// completesWith, and this is how a wait that polls between sleeps comes to an end. Other contexts
// report what the test stored.
uint64_t currentFence(void* pContext, uint32_t contextIndex) {
    EXPECT_EQ(pContext, g_kernel);
    if (contextIndex == 0 && g_kernel->clock >= g_kernel->completesAt) {
        g_kernel->completed[0] = g_kernel->completesWith;
    }
    return g_kernel->completed[contextIndex];
}

void** contextTable(void* pArgument) {
    EXPECT_EQ(pArgument, g_kernel);
    return g_kernel->contexts;
}

// An allocation descriptor with the fields the manager reads.
struct Descriptor {
    unsigned char bytes[AM_DESCRIPTOR_SIZE] = {};

    // Byte 36 takes the segment mask, 20 the size and 16 the alignment; the rest stays 0, which
    // includes word 0 that would mark a pool.
    Descriptor(uint32_t segmentMask, uint32_t size, uint32_t alignment = 4096) {
        word(36, segmentMask).word(20, size).word(16, alignment);
    }
    // Replaces four bytes, while bits below adds to one byte, so repeated calls for the same byte
    // combine. Both return the object itself for chaining; a chain on a temporary has to be copied
    // or used within the same expression.
    Descriptor& word(size_t offset, uint32_t value) {
        memcpy(bytes + offset, &value, sizeof(value));
        return *this;
    }
    Descriptor& bits(size_t offset, uint8_t value) {
        bytes[offset] |= value;
        return *this;
    }
};

}  // namespace

// The manager's busy wait sleeps through the operating-system layer; while a test's
// fake kernel is installed, sleeping only advances its clock.
extern "C" int usleep(useconds_t microseconds) {
    if (g_kernel != nullptr) {
        g_kernel->clock += microseconds;
        g_kernel->sleeps.push_back(microseconds);
        return 0;
    }
    // RTLD_NEXT looks past this definition to the C library's; a plain call to usleep would come
    // back here without end.
    static const auto next = reinterpret_cast<int (*)(useconds_t)>(dlsym(RTLD_NEXT, "usleep"));
    return next(microseconds);
}

namespace {

class AllocationManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_kernel = &kernel_;
        std::fill(std::begin(kernel_.contexts), std::end(kernel_.contexts), &kernel_);
    }
    void TearDown() override {
        // Null when a test made no manager or destroyed it itself. The kernel must still be
        // installed here, since releasing the pools calls back into it.
        if (manager_ != nullptr) {
            EXPECT_EQ(amDestroyAllocationManager(service(), manager_), 0);
        }
        g_kernel = nullptr;
    }

    void* service() { return &kernel_; }

    // Without withMap the three mapping callbacks stay null from the zeroed argument, which makes
    // the manager serve mapped types directly. A reservedSize of 0 provides no reserved memory.
    void createManager(bool withMap = false, uint32_t reservedSize = 0) {
        AM_CREATE_ARG create = {};
        create.pfnCreateAllocationDesc = createDesc;
        create.pfnCreateAllocation = createAllocation;
        create.pfnDestroyAllocation = destroyAllocation;
        create.pfnLockAllocation = lockAllocation;
        create.pfnUnlockAllocation = unlockAllocation;
        if (withMap) {
            create.pfnMapAllocation = mapAllocation;
            create.pfnUnmapAllocation = unmapAllocation;
            create.pfnSyncAllocation = syncAllocation;
        }
        create.pfnGetCurrentFence = currentFence;
        create.pfnGetContextTable = contextTable;
        create.reservedBase = kReservedBase;
        create.reservedSize = reservedSize;
        create.reservedValue = kReservedValue;
        ASSERT_EQ(amCreateAllocationManager(service(), &create, &manager_), 0);
    }

    // The descriptor is often a temporary that is gone when the statement ends, though a later
    // rename still depends on its fields. Index 0 is not given to an allocation.
    AM_ALLOC_ARG allocate(const Descriptor& descriptor, uint8_t requestFlags = 0) {
        AM_ALLOC_ARG alloc = {};
        alloc.pDescriptor = descriptor.bytes;
        alloc.requestFlags = requestFlags;
        EXPECT_EQ(amCreateAllocation(service(), manager_, &alloc), 0);
        EXPECT_NE(alloc.allocationIndex, 0u);
        return alloc;
    }

    // A rename gives the allocation a new index, which only the returned argument holds; the
    // caller has to go on with that one.
    AM_LOCK_ARG lock(uint32_t index, uint32_t flags, int expected = 0) {
        AM_LOCK_ARG arg = {};
        arg.allocationIndex = index;
        arg.flags = flags;
        EXPECT_EQ(amLockAllocation(service(), manager_, &arg), expected);
        return arg;
    }

    // Follows link.next from poolHeads and does not check for the end, so the position must fit
    // the ring. With two pools, position 1 is the one the head does not point to, which the tests
    // use for the older pool.
    uint32_t poolFree(uint32_t type, uint32_t position) {
        AM_ALLOCATION_POOL* pPool = manager_->poolHeads[type];
        for (uint32_t i = 0; i < position; i++) {
            pPool = reinterpret_cast<AM_ALLOCATION_POOL*>(pPool->link.next);
        }
        return utlFenceHeapAvailableSize(pPool->fenceHeap);
    }

    // The list holds one entry besides the allocations, so an empty manager gives 1 - 1 = 0.
    uint32_t liveAllocations() { return utlArrayListGetCount(manager_->allocations) - 1; }

    static constexpr uint64_t kReservedBase = 0x70000000;
    static constexpr uint64_t kReservedValue = 0x1234;

    FakeKernel kernel_;
    AM_MANAGER* manager_ = nullptr;
};

TEST(AllocationManager, PoolTypeFollowsSegmentsFlagsAndPriority) {
    // Segment mask 1 is local and 2 non-local. In the plain local rows the priority decides:
    // 0x9FFFFFFF gives type 1 and 0xA0000000 type 2. Type 9 means a direct allocation. Several
    // rows fix the order of the rules: request 3 asks for both reserved and direct and ends as 9,
    // while byte 54 beats the CPU-optimised bit and gives 7.
    const struct {
        const char* what;
        uint32_t segments;
        uint32_t priority;
        uint8_t byte52, byte54, byte61;
        uint8_t request;
        uint32_t type;
    } cases[] = {
        {"local, low priority", 1, 0x9FFFFFFF, 0, 0, 0, 0, 1},
        {"local, high priority", 1, 0xA0000000, 0, 0, 0, 0, 2},
        {"local, mapped", 1, 0, 0, 0, 4, 0, 5},
        {"non-local", 2, 0xC8000000, 0, 0, 0, 0, 0},
        {"non-local, mapped", 2, 0, 0, 4, 4, 0, 6},
        {"non-local, byte 54", 2, 0, 0, 4, 0, 0, 7},
        {"both, low priority", 3, 0x28000000, 0, 0, 0, 0, 3},
        {"both, high priority", 3, 0xC8000000, 0, 0, 0, 0, 4},
        {"segment 3 only", 4, 0, 0, 0, 0, 0, 9},
        {"segments 2 and 3", 6, 0, 0, 0, 0, 0, 9},
        {"forced direct", 2, 0, 0, 0, 0, 1, 9},
        {"CPU access, local", 1, 0, 1, 0, 0, 0, 9},
        {"CPU access, high local", 1, 0xF0000000, 1, 0, 0, 0, 9},
        {"CPU access, non-local", 2, 0, 1, 0, 0, 0, 0},
        {"CPU access, both", 3, 0, 1, 0, 0, 0, 3},
        {"CPU optimised", 2, 0, 4, 0, 0, 0, 9},
        {"CPU optimised, mapped", 1, 0, 4, 0, 4, 0, 9},
        {"CPU optimised, byte 54", 2, 0, 4, 4, 0, 0, 7},
        {"reserved", 2, 0, 0, 0, 0, 2, 8},
        {"reserved, mapped", 1, 0, 0, 0, 4, 2, 8},
        {"reserved but direct", 4, 0, 0, 0, 0, 2, 9},
        {"reserved and forced direct", 2, 0, 0, 0, 0, 3, 9},
        {"reserved but CPU optimised", 2, 0, 4, 0, 0, 2, 9},
    };
    for (const auto& c : cases) {
        Descriptor descriptor(c.segments, 4096);
        descriptor.word(100, c.priority).bits(52, c.byte52).bits(54, c.byte54).bits(61, c.byte61);
        EXPECT_EQ(amiGetAllocationPoolIndex(descriptor.bytes, c.request), c.type) << c.what;
    }
}

// A pool is created when the pools before the last have no room, as the last is not tried. The
// first is 0x4000 bytes, then 0x4000 * 8 = 0x20000 and 0x20000 * 8 = 0x100000. The fourth is
// 0x400000, less than the 0x800000 that eight times would give.
TEST_F(AllocationManagerTest, EachNewPoolIsEightTimesTheLast) {
    createManager();
    const AM_ALLOC_ARG first = allocate(Descriptor(2, 1024));   // first pool
    const AM_ALLOC_ARG second = allocate(Descriptor(2, 1024));  // the last pool is not tried
    const AM_ALLOC_ARG third = allocate(Descriptor(2, 0x4000));
    const AM_ALLOC_ARG fourth = allocate(Descriptor(2, 0x20000));

    EXPECT_EQ(kernel_.poolDescriptors,
              (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0x4000}, {0, 0x20000}, {0, 0x100000}, {0, 0x400000}}));
    EXPECT_EQ(first.poolSize, 0x4000u);
    EXPECT_EQ(second.poolSize, 0x20000u);
    EXPECT_EQ(third.poolSize, 0x100000u);
    EXPECT_EQ(fourth.poolSize, 0x400000u);
    EXPECT_EQ(std::set<uint32_t>({first.kernelHandle, second.kernelHandle, third.kernelHandle, fourth.kernelHandle}),
              kernel_.live);

    // The first pool still has room for a small request. Its first allocation took 1024 bytes, but
    // the alignment of 4096 moves the next one to offset 4096.
    const AM_ALLOC_ARG fifth = allocate(Descriptor(2, 1024));
    EXPECT_EQ(fifth.kernelHandle, first.kernelHandle);
    EXPECT_EQ(fifth.offset, 4096u);
    EXPECT_EQ(fifth.pListIndexBlock, first.pListIndexBlock);
    EXPECT_EQ(fifth.pListIndexBlock[0], 0xFFFFFFFFu);
    EXPECT_TRUE(kernel_.directSizes.empty());
    // Non-local pools are locked for the processor as they are created.
    EXPECT_EQ(kernel_.locked, (std::vector<uint32_t>(kernel_.live.begin(), kernel_.live.end())));
    EXPECT_EQ(kernel_.lockFlags, std::vector<uint32_t>(4, AM_LOCK_DONOTWAIT | AM_LOCK_EVENIFBUSY));
}

TEST_F(AllocationManagerTest, DirectAllocationsBypassThePools) {
    createManager();
    const struct {
        const char* what;
        Descriptor descriptor;
        uint8_t request;
        bool direct;
    } cases[] = {
        {"forced", Descriptor(2, 0x500000), AM_REQUEST_DIRECT, true},
        {"CPU optimised", Descriptor(2, 0x3000).bits(52, 4), 0, true},
        {"no pool for the segments", Descriptor(7, 0x3000), 0, true},
        {"CPU optimised, byte 54", Descriptor(2, 0x3000).bits(52, 4).bits(54, 4), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kernel_.directSizes.clear();
        const AM_ALLOC_ARG alloc = allocate(c.descriptor, c.request);
        EXPECT_EQ(amIsAllocationUnManaged(manager_, alloc.allocationIndex), c.direct ? 1 : 0);
        EXPECT_EQ(amGetAllocationSize(manager_, alloc.allocationIndex), kqgtest::get32(c.descriptor.bytes, 20));
        if (!c.direct) {
            EXPECT_TRUE(kernel_.directSizes.empty());
            continue;
        }
        EXPECT_EQ(kernel_.directSizes, std::vector<uint32_t>{kqgtest::get32(c.descriptor.bytes, 20)});
        EXPECT_EQ(alloc.offset, 0u);
        EXPECT_EQ(alloc.pListIndexBlock, nullptr);
        AM_ALLOCATION_INFO info = {};
        EXPECT_EQ(amGetAllocationInfo(manager_, alloc.allocationIndex, &info), 0);
        EXPECT_EQ(info.kernelHandle, alloc.kernelHandle);
        EXPECT_EQ(info.pListIndexBlock, nullptr);

        // A direct allocation has no pool to return to, so its kernel allocation goes with it at
        // once. The pooled row is left to the manager's destruction in TearDown.
        EXPECT_EQ(amDestroyAllocation(service(), manager_, alloc.allocationIndex), 0);
        EXPECT_EQ(kernel_.destroyed.back(), alloc.kernelHandle);
    }
    EXPECT_EQ(kernel_.poolDescriptors.size(), 1u);
}

TEST_F(AllocationManagerTest, MappedTypesWithoutAMapCallbackAreServedDirectly) {
    createManager();
    // Byte 61 would give types 5 and 6, whose pools need a mapping; with no callback for it each
    // request goes to the kernel alone.
    for (const Descriptor& descriptor : {Descriptor(1, 0x2000).bits(61, 4), Descriptor(2, 0x2000).bits(61, 4)}) {
        kernel_.directSizes.clear();
        const AM_ALLOC_ARG alloc = allocate(descriptor);
        EXPECT_EQ(amIsAllocationUnManaged(manager_, alloc.allocationIndex), 1);
        EXPECT_EQ(kernel_.directSizes, std::vector<uint32_t>{0x2000});

        const AM_LOCK_ARG locked = lock(alloc.allocationIndex, AM_LOCK_DISCARD);
        EXPECT_EQ(locked.allocationIndex, alloc.allocationIndex);
        EXPECT_EQ(locked.cpuAddress, addressOf(alloc.kernelHandle));
        AM_MAP_ARG map = {alloc.allocationIndex, 0, 0};
        EXPECT_EQ(amMapAllocation(service(), manager_, &map), static_cast<int>(0x80000001u));
        EXPECT_EQ(amSyncAllocation(service(), manager_, alloc.allocationIndex), static_cast<int>(0x80000001u));
    }
    EXPECT_TRUE(kernel_.poolDescriptors.empty());
}

TEST_F(AllocationManagerTest, MappedPoolsStayMappedAndHintFourTimesTheRequest) {
    createManager(true);
    // The hint is 0x3000 * 4 = 0xC000 for both pools, without the growth of type 0.
    const AM_ALLOC_ARG first = allocate(Descriptor(1, 0x3000).bits(61, 4));
    const AM_ALLOC_ARG second = allocate(Descriptor(1, 0x3000).bits(61, 4));
    EXPECT_EQ(kernel_.poolDescriptors, (std::vector<std::pair<uint32_t, uint32_t>>{{5, 0xC000}, {5, 0xC000}}));
    EXPECT_EQ(kernel_.mapped, (std::vector<uint32_t>{first.kernelHandle, second.kernelHandle}));

    const AM_ALLOC_ARG third = allocate(Descriptor(1, 0x3000).bits(61, 4));
    ASSERT_EQ(third.kernelHandle, first.kernelHandle);
    // The pool was mapped once when created, so this call only adds the allocation's offset to the
    // stored value and address. The number of kernel mappings stays 2, and unmapping does not
    // reach the kernel either.
    AM_MAP_ARG map = {third.allocationIndex, 0, 0};
    EXPECT_EQ(amMapAllocation(service(), manager_, &map), 0);
    EXPECT_EQ(map.mappedValue, first.kernelHandle * 0x10000 + third.offset);
    EXPECT_EQ(map.mappedAddress, addressOf(first.kernelHandle) + 0x800 + third.offset);
    EXPECT_EQ(amUnMapAllocation(service(), manager_, third.allocationIndex), 0);
    EXPECT_EQ(kernel_.mapped.size(), 2u);
    EXPECT_TRUE(kernel_.unmapped.empty());
}

TEST_F(AllocationManagerTest, PoolIsLockedWhileAnyOfItsAllocationsIs) {
    createManager();
    const AM_ALLOC_ARG a = allocate(Descriptor(1, 4096));
    // Makes a second pool, so that the first is no longer the last and serves the third request.
    allocate(Descriptor(1, 4096));
    const AM_ALLOC_ARG c = allocate(Descriptor(1, 4096));
    ASSERT_EQ(a.kernelHandle, c.kernelHandle);

    const AM_LOCK_ARG lockedA = lock(a.allocationIndex, 0);
    const AM_LOCK_ARG lockedC = lock(c.allocationIndex, 0);
    // Local pools are not locked on creation, so the log holds only the lock for a; the one for c
    // finds the pool locked and just adds its offset.
    EXPECT_EQ(kernel_.locked, std::vector<uint32_t>{a.kernelHandle});
    EXPECT_EQ(lockedA.cpuAddress, addressOf(a.kernelHandle) + a.offset);
    EXPECT_EQ(lockedC.cpuAddress, addressOf(a.kernelHandle) + c.offset);
    EXPECT_EQ(lockedC.pListIndexBlock, c.pListIndexBlock);
    EXPECT_EQ(lockedC.reservedFlag, 0u);

    EXPECT_EQ(amUnlockAllocation(service(), manager_, a.allocationIndex), 0);
    EXPECT_TRUE(kernel_.unlocked.empty());
    EXPECT_EQ(amUnlockAllocation(service(), manager_, c.allocationIndex), 0);
    EXPECT_EQ(kernel_.unlocked, std::vector<uint32_t>{a.kernelHandle});
    EXPECT_EQ(amUnlockAllocation(service(), manager_, c.allocationIndex), 0);  // not locked: nothing
    EXPECT_EQ(kernel_.unlocked.size(), 1u);
}

TEST_F(AllocationManagerTest, RenameKeepsTheOldRangeUntilItsFencePasses) {
    createManager();
    const AM_ALLOC_ARG old = allocate(Descriptor(2, 4096));
    allocate(Descriptor(2, 4096));  // a second pool, so that the first is tried again
    ASSERT_EQ(amSaveFenceID(service(), manager_, old.allocationIndex, 5, 0), 0);
    const uint32_t freeBefore = poolFree(0, 1);

    const AM_LOCK_ARG renamed = lock(old.allocationIndex, AM_LOCK_DISCARD);
    EXPECT_NE(renamed.allocationIndex, old.allocationIndex);
    EXPECT_EQ(renamed.kernelHandle, old.kernelHandle);
    EXPECT_NE(renamed.offset, old.offset);
    EXPECT_EQ(renamed.cpuAddress, addressOf(old.kernelHandle) + renamed.offset);
    EXPECT_EQ(poolFree(0, 1), freeBefore - 4096);

    kernel_.completed[0] = 5;  // the old fence passes, but nothing has used the new range yet
    amiPackAllocationPool(service(), manager_, 0);
    // The old allocation is not released before its successor gets a fence, whatever its own fence
    // says.
    EXPECT_EQ(poolFree(0, 1), freeBefore - 4096);

    // Set back so that release and completion come one after the other: saving fence 6 releases
    // the old allocation, and its range still waits because 4 is below 5.
    kernel_.completed[0] = 4;
    ASSERT_EQ(amSaveFenceID(service(), manager_, renamed.allocationIndex, 6, 0), 0);
    EXPECT_EQ(liveAllocations(), 2u);
    EXPECT_EQ(poolFree(0, 1), freeBefore - 4096);  // released, waiting for fence 5
    kernel_.completed[0] = 5;
    amiPackAllocationPool(service(), manager_, 0);
    EXPECT_EQ(poolFree(0, 1), freeBefore);
}

TEST_F(AllocationManagerTest, DiscardAfterAFlushReusesAnIdleRange) {
    createManager();
    const AM_ALLOC_ARG alloc = allocate(Descriptor(2, 4096));
    allocate(Descriptor(2, 4096));
    amSaveFenceID(service(), manager_, alloc.allocationIndex, 5, 0);
    const uint32_t freeBefore = poolFree(0, 1);

    kernel_.completed[0] = 5;
    const AM_LOCK_ARG inPlace = lock(alloc.allocationIndex, AM_LOCK_DISCARD | AM_LOCK_FLUSHED);
    EXPECT_EQ(inPlace.allocationIndex, alloc.allocationIndex);
    EXPECT_EQ(inPlace.offset, alloc.offset);
    EXPECT_EQ(amUnlockAllocation(service(), manager_, inPlace.allocationIndex), 0);

    // Fence 9 is ahead of the completed 5, so the same lock now has to rename. With
    // AM_LOCK_FLUSHED the old allocation is released without waiting for a fence on the new one.
    amSaveFenceID(service(), manager_, alloc.allocationIndex, 9, 0);
    const AM_LOCK_ARG renamed = lock(alloc.allocationIndex, AM_LOCK_DISCARD | AM_LOCK_FLUSHED);
    EXPECT_NE(renamed.allocationIndex, alloc.allocationIndex);
    EXPECT_EQ(liveAllocations(), 2u);                 // the busy one went at once ...
    EXPECT_EQ(poolFree(0, 1), freeBefore - 4096);  // ... and its range waits for fence 9
    kernel_.completed[0] = 9;
    amiPackAllocationPool(service(), manager_, 0);
    EXPECT_EQ(poolFree(0, 1), freeBefore);
}

TEST_F(AllocationManagerTest, RenamesBeyondTheLimitAreRefused) {
    createManager();
    // The limit of 16 at byte 48 lets 17 renames through before the refusal. With the original
    // that makes 1 + 17 = 18 live allocations, as no fence has released any.
    const AM_ALLOC_ARG alloc = allocate(Descriptor(2, 4096).word(48, 16));
    uint32_t index = alloc.allocationIndex;
    for (int rename = 1; rename <= 17; rename++) {
        index = lock(index, AM_LOCK_DISCARD).allocationIndex;
        ASSERT_FALSE(HasFailure()) << "rename " << rename;
    }
    lock(index, AM_LOCK_DISCARD, kStillDrawing);
    EXPECT_EQ(liveAllocations(), 18u);

    // A fence on the newest releases the outstanding renames, and renaming goes on.
    EXPECT_EQ(amSaveFenceID(service(), manager_, index, 1, 0), 0);
    EXPECT_EQ(liveAllocations(), 1u);
    EXPECT_NE(lock(index, AM_LOCK_DISCARD).allocationIndex, index);
}

TEST_F(AllocationManagerTest, BusyLockFollowsTheWaitFlags) {
    createManager();
    const AM_ALLOC_ARG alloc = allocate(Descriptor(2, 4096));
    amSaveFenceID(service(), manager_, alloc.allocationIndex, 3, 0);

    // Fence 3 is pending. DONOTWAIT alone fails at once, with EVENIFBUSY the lock is granted all
    // the same, and the clock at 0 shows that neither slept.
    lock(alloc.allocationIndex, AM_LOCK_DONOTWAIT, kStillDrawing);
    const AM_LOCK_ARG locked = lock(alloc.allocationIndex, AM_LOCK_DONOTWAIT | AM_LOCK_EVENIFBUSY);
    EXPECT_EQ(locked.allocationIndex, alloc.allocationIndex);
    EXPECT_EQ(kernel_.clock, 0u);
}

TEST_F(AllocationManagerTest, LockWaitsForTheFence) {
    createManager();
    const AM_ALLOC_ARG alloc = allocate(Descriptor(2, 4096));
    amSaveFenceID(service(), manager_, alloc.allocationIndex, 3, 0);
    kernel_.completesAt = 5000;
    kernel_.completesWith = 3;

    lock(alloc.allocationIndex, 0);
    // 20 sleeps of 100 take the clock to 2000; steps of 1000 then reach 3000, 4000 and 5000, where
    // the fence completes, so three of them follow.
    std::vector<uint32_t> expected(20, 100);
    expected.insert(expected.end(), 3, 1000);
    EXPECT_EQ(kernel_.sleeps, expected);
}

TEST_F(AllocationManagerTest, WaitGivesUpAfterThirtySeconds) {
    createManager();
    const AM_ALLOC_ARG alloc = allocate(Descriptor(2, 4096));
    amSaveFenceID(service(), manager_, alloc.allocationIndex, 3, 0);

    lock(alloc.allocationIndex, 0, kStillDrawing);
    EXPECT_EQ(kernel_.clock, 30000000u);
    kernel_.clock = 0;
    EXPECT_EQ(amSyncAllocation(service(), manager_, alloc.allocationIndex), kStillDrawing);
    EXPECT_EQ(kernel_.clock, 30000000u);

    kernel_.completed[0] = 3;
    EXPECT_EQ(amSyncAllocation(service(), manager_, alloc.allocationIndex), 0);
}

// Pool 1 of type 0 holds a freed range whose fence has passed by the time of the pack;
// pool 2, the last of the ring, keeps the ring from being packed empty.
class AllocationManagerPackTest : public AllocationManagerTest {
protected:
    void SetUp() override {
        AllocationManagerTest::SetUp();
        createManager();
        const AM_ALLOC_ARG freed = allocate(Descriptor(2, 4096));
        last_ = allocate(Descriptor(2, 4096));
        firstPool_ = freed.kernelHandle;
        amSaveFenceID(service(), manager_, freed.allocationIndex, 5, 0);
        ASSERT_EQ(amDestroyAllocation(service(), manager_, freed.allocationIndex), 0);  // counter 1
        // Completed only after the destroy, so the range was still waiting then and it takes a
        // pack to find the pool empty.
        kernel_.completed[0] = 5;
    }
    bool firstPoolDestroyed() {
        return std::count(kernel_.destroyed.begin(), kernel_.destroyed.end(), firstPool_) == 1;
    }

    AM_ALLOC_ARG last_ = {};
    uint32_t firstPool_ = 0;
};

TEST_F(AllocationManagerPackTest, EverySixtyFourthPackPacksTheRings) {
    // The destroy in SetUp was count 1, so 62 calls bring the counter to 63 and the next one to
    // 64.
    for (int count = 2; count <= 63; count++) {
        EXPECT_EQ(amPackAllocation(service(), manager_), 0);
    }
    EXPECT_FALSE(firstPoolDestroyed());
    EXPECT_EQ(amPackAllocation(service(), manager_), 0);
    EXPECT_TRUE(firstPoolDestroyed());
    EXPECT_EQ(kernel_.unlocked, std::vector<uint32_t>{firstPool_});
}

TEST_F(AllocationManagerPackTest, EverySixteenthDestroyPacksTheRingOfItsType) {
    // Packs and destroys share one counter: 1 from SetUp and 13 calls here make 14.
    for (int count = 2; count <= 14; count++) {
        amPackAllocation(service(), manager_);
    }
    // Both come out of the first pool, as the last is not tried, so it can be empty only after the
    // second destroy.
    const AM_ALLOC_ARG other = allocate(Descriptor(2, 4096));
    const AM_ALLOC_ARG more = allocate(Descriptor(2, 4096));
    ASSERT_EQ(amDestroyAllocation(service(), manager_, other.allocationIndex), 0);  // counter 15
    EXPECT_FALSE(firstPoolDestroyed());
    ASSERT_EQ(amDestroyAllocation(service(), manager_, more.allocationIndex), 0);  // counter 16
    EXPECT_TRUE(firstPoolDestroyed());
}

TEST_F(AllocationManagerTest, ResourceListsAllocationsMostRecentFirst) {
    createManager();
    uint32_t resource = 0;
    ASSERT_EQ(amCreateResource(service(), manager_, &resource), 0);
    EXPECT_NE(resource, 0u);
    const uint32_t a = allocate(Descriptor(2, 4096)).allocationIndex;
    const uint32_t b = allocate(Descriptor(2, 4096)).allocationIndex;
    const uint32_t c = allocate(Descriptor(7, 4096)).allocationIndex;
    for (uint32_t index : {a, b, c}) {
        EXPECT_EQ(amAddAllocationToResource(service(), manager_, resource, index), 0);
    }

    uint32_t list[4] = {};
    // count goes in as the room in the list and comes back as the number used. Room for 2 cannot
    // take 3 entries, and the count is then left as it was.
    uint32_t count = 2;
    EXPECT_EQ(amGetAllocationListInResource(service(), manager_, resource, &count, list), kOutOfMemory);
    EXPECT_EQ(count, 2u);
    count = 4;
    EXPECT_EQ(amGetAllocationListInResource(service(), manager_, resource, &count, list), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::vector<uint32_t>(list, list + 3), (std::vector<uint32_t>{c, b, a}));

    uint32_t owner = 0;
    EXPECT_EQ(amGetResourceForAllocation(service(), manager_, b, &owner), 0);
    EXPECT_EQ(owner, resource);
    EXPECT_EQ(amDestroyResource(service(), manager_, resource), kResourceInUse);

    EXPECT_EQ(amRemoveAllocationFromResource(service(), manager_, resource, b), 0);
    EXPECT_EQ(amGetResourceForAllocation(service(), manager_, b, &owner), 0);
    EXPECT_EQ(owner, 0u);
    count = 2;
    EXPECT_EQ(amGetAllocationListInResource(service(), manager_, resource, &count, list), 0);
    EXPECT_EQ(std::vector<uint32_t>(list, list + 2), (std::vector<uint32_t>{c, a}));

    amRemoveAllocationFromResource(service(), manager_, resource, a);
    amRemoveAllocationFromResource(service(), manager_, resource, c);
    EXPECT_EQ(amDestroyResource(service(), manager_, resource), 0);
}

TEST_F(AllocationManagerTest, ReservedMemoryServesUntilFullThenTheKernelDoes) {
    // 0x8000 bytes hold exactly two allocations of 0x4000, at offsets 0 and 0x4000, so the third
    // finds no room.
    createManager(false, 0x8000);
    const AM_ALLOC_ARG first = allocate(Descriptor(2, 0x4000), AM_REQUEST_RESERVED);
    const AM_ALLOC_ARG second = allocate(Descriptor(2, 0x4000), AM_REQUEST_RESERVED);
    EXPECT_EQ(first.kernelHandle, 0u);
    EXPECT_EQ(first.reservedValue, kReservedValue);
    EXPECT_EQ(second.offset, 0x4000u);
    EXPECT_NE(second.pListIndexBlock, nullptr);
    EXPECT_TRUE(kernel_.live.empty());

    // The address is just the base plus the offset, and neither the lock nor the unlock reaches
    // the kernel.
    const AM_LOCK_ARG locked = lock(second.allocationIndex, 0);
    EXPECT_EQ(locked.cpuAddress, kReservedBase + 0x4000);
    EXPECT_EQ(locked.reservedFlag, 1u);
    EXPECT_TRUE(kernel_.locked.empty());
    amUnlockAllocation(service(), manager_, second.allocationIndex);
    EXPECT_TRUE(kernel_.unlocked.empty());

    const AM_ALLOC_ARG third = allocate(Descriptor(2, 0x4000), AM_REQUEST_RESERVED);
    EXPECT_EQ(amIsAllocationUnManaged(manager_, third.allocationIndex), 1);
    EXPECT_EQ(third.reservedValue, 0u);
    EXPECT_EQ(kernel_.directSizes, std::vector<uint32_t>{0x4000});

    // Renaming out of the full reserved memory falls back to the descriptor's own type.
    const AM_LOCK_ARG renamed = lock(first.allocationIndex, AM_LOCK_DISCARD);
    EXPECT_EQ(renamed.reservedFlag, 0u);
    EXPECT_EQ(kernel_.poolDescriptors, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0x20000}}));
}

TEST_F(AllocationManagerTest, DiscardLockOfADirectAllocationFollowsTheKernelsNewHandle) {
    createManager();
    kernel_.renameOnDiscard = true;
    const AM_ALLOC_ARG alloc = allocate(Descriptor(7, 4096));

    // The kernel answers with a new handle, which becomes a new allocation; the old one stays
    // listed beside it, so the count is 2.
    const AM_LOCK_ARG renamed = lock(alloc.allocationIndex, AM_LOCK_DISCARD);
    EXPECT_NE(renamed.allocationIndex, alloc.allocationIndex);
    EXPECT_NE(renamed.kernelHandle, alloc.kernelHandle);
    EXPECT_EQ(renamed.cpuAddress, addressOf(renamed.kernelHandle));
    EXPECT_EQ(liveAllocations(), 2u);

    // The flushed discard leaves one allocation without any fence having been saved; the query
    // below shows that it follows the kernel's latest handle.
    const AM_LOCK_ARG again = lock(renamed.allocationIndex, AM_LOCK_DISCARD | AM_LOCK_FLUSHED);
    EXPECT_EQ(liveAllocations(), 1u);
    AM_ALLOCATION_INFO info = {};
    amGetAllocationInfo(manager_, again.allocationIndex, &info);
    EXPECT_EQ(info.kernelHandle, again.kernelHandle);

    EXPECT_EQ(amDestroyAllocation(service(), manager_, again.allocationIndex), 0);
    EXPECT_EQ(liveAllocations(), 0u);
}

TEST_F(AllocationManagerTest, DestroyingTheManagerReleasesEveryPool) {
    createManager(true);
    // Five pools: two of type 0, as the second request finds only the last pool, and one each of
    // types 1, 3 and 5. The mapped one needs the callbacks from createManager(true).
    for (const Descriptor& descriptor : {Descriptor(2, 4096), Descriptor(2, 4096), Descriptor(1, 4096),
                                         Descriptor(3, 4096), Descriptor(1, 4096).bits(61, 4)}) {
        allocate(descriptor);
    }
    const std::set<uint32_t> pools = kernel_.live;
    ASSERT_EQ(pools.size(), 5u);

    EXPECT_EQ(amDestroyAllocationManager(service(), manager_), 0);
    // Keeps TearDown from destroying the manager a second time.
    manager_ = nullptr;
    EXPECT_TRUE(kernel_.live.empty());
    EXPECT_EQ(std::set<uint32_t>(kernel_.destroyed.begin(), kernel_.destroyed.end()), pools);
    EXPECT_EQ(kernel_.unlocked.size(), 2u);  // the non-local pools
    EXPECT_EQ(kernel_.unmapped.size(), 1u);  // the mapped pool
}

}  // namespace
