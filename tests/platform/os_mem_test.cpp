/*
 * Checks the status codes, output values and clearing behaviour of the allocators, the growing
 * array helper, the heap handle and the locking calls. A table of allocators drives the
 * parameterised tests, paired with the matching release functions and the refusal texts. Some
 * tests change process-wide variables (bPrintToFile, bFirstLog, hMemHeap) and put them back, since
 * later tests run in the same process.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/OS/Linux/os_utility_icd.h"
#include "support/mount_namespace.h"
#include "support/small_heap.h"

namespace {

using Allocator = int (*)(unsigned int, unsigned int, void**);
using Releaser = void (*)(void*);

struct AllocatorCase {
    const char* name;
    Allocator allocate;
    Releaser release;
    const char* refusal;
};

// The release functions return different types, so these wrappers give them the one signature that
// the table stores.
void freeMem(void* p) { osFreeMem(p); }
void freeUserMem(void* p) { osFreeUserMem(p); }

// The clearing allocators first; the last, the driver's own, does not clear.
const AllocatorCase kAllocators[] = {
    {"osAllocMem", osAllocMem, freeMem, "DUZ_OS: Invalid SizeInBytes passed to osAllocMem\r\n"},
    {"osAllocUserMem", osAllocUserMem, freeUserMem, "DUZ_OS: Invalid SizeInBytes passed to osAllocUserMem\r\n"},
    {"osAllocMemUncleared", osAllocMemUncleared, freeMem, "DUZ_OS: Invalid SizeInBytes passed to osAllocMem\r\n"},
};
// The end is exclusive, so this covers the first two entries; a new clearing allocator has to go
// before the last entry and raise this bound.
const auto kClearingAllocators = ::testing::ValuesIn(kAllocators, kAllocators + 2);

class AllocatorTest : public ::testing::TestWithParam<AllocatorCase> {
protected:
    void TearDown() override {
        bPrintToFile = 0;
        bFirstLog = 1;
    }
};

TEST_P(AllocatorTest, ZeroSizeIsRefusedWithItsMessageAndStoresNothing) {
    kqgtest::TempDir dir;
    // A relative file name used while bPrintToFile is set resolves inside the temporary directory.
    // Declared after dir, this object is destroyed before it.
    kqgtest::ScopedWorkingDirectory cwd(dir.path());
    bPrintToFile = 1;
    void* sentinel = &sentinel;
    void* p = sentinel;
    testing::internal::CaptureStderr();
    EXPECT_EQ(GetParam().allocate(0, OS_TAG_DKQ, &p), OS_MEM_INVALID_SIZE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), GetParam().refusal);
    // A refused size leaves the caller's pointer alone, while an exhausted heap sets it to null.
    EXPECT_EQ(p, sentinel);
}

using ClearingAllocatorTest = AllocatorTest;

TEST_P(ClearingAllocatorTest, MemoryReadsZeroEvenWhereFreedMemoryWasDirty) {
    for (unsigned int size : {1u, 7u, 4096u, 1u << 20}) {
        // The first block is filled with 0xA5 and released, which makes it likely that the second
        // request gets the same dirty memory back.
        void* dirty = nullptr;
        ASSERT_EQ(GetParam().allocate(size, OS_TAG_DKQ9, &dirty), OS_MEM_OK);
        memset(dirty, 0xA5, size);
        GetParam().release(dirty);

        unsigned char* p = nullptr;
        ASSERT_EQ(GetParam().allocate(size, OS_TAG_DKQ9, reinterpret_cast<void**>(&p)), OS_MEM_OK);
        ASSERT_NE(p, nullptr);
        for (unsigned int i = 0; i < size; ++i) {
            ASSERT_EQ(p[i], 0) << "byte " << i << " of " << size;
        }
        GetParam().release(p);
    }
}

const auto kAllocatorName = [](const auto& info) { return std::string(info.param.name); };
// The two suites share one fixture through an alias but are registered under separate names, which
// lets them run over different parts of the table.
INSTANTIATE_TEST_SUITE_P(OsMemory, AllocatorTest, ::testing::ValuesIn(kAllocators), kAllocatorName);
INSTANTIATE_TEST_SUITE_P(OsMemory, ClearingAllocatorTest, kClearingAllocators, kAllocatorName);

TEST(OsMemory, ExhaustedHeapYieldsThreeAndANullPointer) {
    // The request below is close to 4 GB and could succeed on a large machine, so the body runs
    // just where the helper reports a restricted heap.
    if (!kqgtest::inSmallHeapProcess()) {
        return;
    }
    for (const AllocatorCase& c : kAllocators) {
        void* p = &p;
        EXPECT_EQ(c.allocate(0xF0000000u, OS_TAG_DKQ, &p), OS_MEM_OUT_OF_MEMORY) << c.name;
        EXPECT_EQ(p, nullptr) << c.name;
    }
}

TEST(OsMemory, FreeingNullIsAllowed) {
    EXPECT_EQ(osFreeMem(nullptr), nullptr);
    EXPECT_EQ(osFreeUserMem(nullptr), 0);
    EXPECT_EQ(osGlobalFree(7, nullptr), nullptr);
}

// The leading arguments are arbitrary and differ between allocation and release. Byte 15 is the
// last of the block, so the clearing reaches its end.
TEST(OsMemory, GlobalAllocIgnoresItsLeadingArgument) {
    unsigned char* p = nullptr;
    ASSERT_EQ(osGlobalAlloc(0xDEAD, 16, OS_TAG_DKQ, reinterpret_cast<void**>(&p)), OS_MEM_OK);
    EXPECT_EQ(p[15], 0);
    EXPECT_EQ(osGlobalFree(0xBEEF, p), nullptr);
    void* untouched = &untouched;
    EXPECT_EQ(osGlobalAlloc(0, 0, OS_TAG_DKQ, &untouched), OS_MEM_INVALID_SIZE);
}

TEST(OsMemory, ReallocSmartFromEmptyAllocatesTheAddedZeroedElements) {
    unsigned int* array = nullptr;
    unsigned int count = 0;
    ASSERT_EQ(osMemReallocSmart(reinterpret_cast<void**>(&array), &count, 3, sizeof(unsigned int)), 0);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(array[0] | array[1] | array[2], 0u);
    osFreeMem(array);
}

// The third argument is the number of elements to add and not the new total: 2 + 2 gives 4.
TEST(OsMemory, ReallocSmartKeepsTheOldElementsAndZeroesTheNew) {
    unsigned int* array = nullptr;
    unsigned int count = 0;
    ASSERT_EQ(osMemReallocSmart(reinterpret_cast<void**>(&array), &count, 2, sizeof(unsigned int)), 0);
    array[0] = 11;
    array[1] = 22;
    ASSERT_EQ(osMemReallocSmart(reinterpret_cast<void**>(&array), &count, 2, sizeof(unsigned int)), 0);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(array[0], 11u);
    EXPECT_EQ(array[1], 22u);
    EXPECT_EQ(array[2], 0u);
    EXPECT_EQ(array[3], 0u);
    osFreeMem(array);
}

// 0x40000000 elements of 8 bytes make 2^33 bytes, whose low 32 bits are zero, so the product has
// to be checked at a wider width. After either failure the old array is still valid and still has
// to be freed.
TEST(OsMemory, ReallocSmartFailureChangesNothing) {
    unsigned int* array = nullptr;
    unsigned int count = 0;
    ASSERT_EQ(osMemReallocSmart(reinterpret_cast<void**>(&array), &count, 2, sizeof(unsigned int)), 0);
    unsigned int* before = array;
    // Zero bytes in all: refused by the allocator.
    EXPECT_EQ(osMemReallocSmart(reinterpret_cast<void**>(&array), &count, 0, 0), OS_MEM_INVALID_SIZE);
    // Past 32 bits: can never be allocated.
    EXPECT_EQ(osMemReallocSmart(reinterpret_cast<void**>(&array), &count, 0x40000000u, 8), OS_MEM_OUT_OF_MEMORY);
    EXPECT_EQ(array, before);
    EXPECT_EQ(count, 2u);
    osFreeMem(array);
}

// The handle is 1 while the heap is set up and 0 afterwards. Storing it for the caller is
// optional, as the null argument shows, and the closing call leaves the variable at 0.
TEST(OsMemory, HeapInitAndFiniTrackTheHandle) {
    unsigned long long handle = 0;
    OS_HEAPMEM_INIT init = {};
    init.phHeap = &handle;
    EXPECT_EQ(osHeapMemInit(&init), 0);
    EXPECT_EQ(handle, 1u);
    EXPECT_EQ(hMemHeap, 1u);
    EXPECT_EQ(osHeapMemFini(), 0);
    EXPECT_EQ(hMemHeap, 0u);
    EXPECT_EQ(osHeapMemInit(nullptr), 0);
    EXPECT_EQ(hMemHeap, 1u);
    osHeapMemFini();
}

// The pointer must start as null: a non-null one is taken as an existing section, which is kept
// and reported with 1.
TEST(OsSync, InitCriticalSectionKeepsAnExistingBlock) {
    void* section = nullptr;
    ASSERT_EQ(osInitCriticalSection(&section), 0);
    ASSERT_NE(section, nullptr);
    void* first = section;
    EXPECT_EQ(osInitCriticalSection(&section), 1);
    EXPECT_EQ(section, first);
    osEnterCriticalSection(section);
    osLeaveCriticalSection(section);
    EXPECT_EQ(osDeleteCriticalSection(section), 0);
    EXPECT_EQ(osDeleteCriticalSection(nullptr), 0);
}

TEST(OsSync, MutexCallsLockAndUnlockTheCallersMutex) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    ASSERT_EQ(osAcquireMutex(&mutex), 0);
    // A default mutex is not recursive, so trylock fails even on the thread that holds it. After
    // the release it succeeds and takes the lock, hence the final unlock.
    EXPECT_NE(pthread_mutex_trylock(&mutex), 0);
    EXPECT_EQ(osReleaseMutex(&mutex), 0);
    EXPECT_EQ(pthread_mutex_trylock(&mutex), 0);
    pthread_mutex_unlock(&mutex);
}

}  // namespace
