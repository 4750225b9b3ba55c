/*
 * Checks a pool of fixed-size records kept in blocks that form a ring, with the array object
 * itself as the first block. Records go out and come back as payload pointers, while the tests
 * watch usedCount, the record count of each block in the ring and the addresses handed out. A full
 * pool grows by a block, and blocks that become empty leave the ring, except the first.
 */
#include "platform/MemoryArray.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace {

struct ArrayDeleter {
    void operator()(UTIL_MEMORY_ARRAY* pArray) const { utlMemoryArrayDestroy(pArray); }
};
using ArrayPtr = std::unique_ptr<UTIL_MEMORY_ARRAY, ArrayDeleter>;

// The ring has no sentinel: pArray is a block too, so it is counted before the end test, and a
// lone block gives one entry. The cast needs link to be the first member.
std::vector<uint32_t> blockCounts(UTIL_MEMORY_ARRAY* pArray) {
    std::vector<uint32_t> counts;
    DUZ2_LINKLIST_NODE* pLink = &pArray->link;
    do {
        counts.push_back(reinterpret_cast<UTIL_MEMORY_ARRAY*>(pLink)->recordCount);
        pLink = pLink->next;
    } while (pLink != &pArray->link);
    return counts;
}

TEST(MemoryArray, RecordsAreClearedAndReusedLastFreedFirst) {
    ArrayPtr array(utlMemoryArrayCreate(24, 4));
    ASSERT_NE(array, nullptr);
    std::vector<unsigned char*> records;
    for (int i = 0; i < 4; i++) {
        records.push_back(static_cast<unsigned char*>(utlMemoryArrayAllocate(array.get())));
        ASSERT_NE(records.back(), nullptr);
        // Dirties the payload so that the zeros found after reuse must come from the allocation.
        memset(records.back(), 0xAB, 24);
    }
    utlMemoryArrayFree(array.get(), records[1]);
    utlMemoryArrayFree(array.get(), records[2]);

    unsigned char* again = static_cast<unsigned char*>(utlMemoryArrayAllocate(array.get()));
    EXPECT_EQ(again, records[2]);
    EXPECT_EQ(std::vector<unsigned char>(again, again + 24), std::vector<unsigned char>(24, 0));
    EXPECT_EQ(utlMemoryArrayAllocate(array.get()), records[1]);
    EXPECT_EQ(array->usedCount, 4u);
}

// A new block has twice the records of the ring's last block and goes just before it, so
// the first new block stays last and every later block has its doubled count.
TEST(MemoryArray, NewBlocksGoBeforeTheLastBlockAndDoubleItAndEmptiedBlocksGo) {
    ArrayPtr array(utlMemoryArrayCreate(20, 2));
    ASSERT_NE(array, nullptr);
    std::set<void*> records;
    // Capacity grows from 2 to 2 + 4 = 6 and then 2 + 8 + 4 = 14. Record 15 finds the last block
    // still at 4, so another 8 goes in ahead of it.
    const struct {
        int total;
        std::vector<uint32_t> ring;
    } steps[] = {
        {2, {2}},
        {6, {2, 4}},
        {14, {2, 8, 4}},
        {15, {2, 8, 8, 4}},
    };
    for (const auto& step : steps) {
        while (static_cast<int>(records.size()) < step.total) {
            void* pRecord = utlMemoryArrayAllocate(array.get());
            ASSERT_NE(pRecord, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(pRecord) % 8, 0u);
            memset(pRecord, 0x5A, 20);
            EXPECT_TRUE(records.insert(pRecord).second);
        }
        EXPECT_EQ(blockCounts(array.get()), step.ring) << step.total << " records";
    }

    // The set is sorted by address, so the frees do not depend on the order of allocation.
    for (void* pRecord : records) {
        utlMemoryArrayFree(array.get(), pRecord);
    }
    EXPECT_EQ(blockCounts(array.get()), (std::vector<uint32_t>{2}));
    EXPECT_EQ(array->usedCount, 0u);
}

TEST(MemoryArray, IgnoresPayloadsItDoesNotHoldInUse) {
    ArrayPtr array(utlMemoryArrayCreate(16, 4));
    ArrayPtr other(utlMemoryArrayCreate(16, 4));
    unsigned char* first = static_cast<unsigned char*>(utlMemoryArrayAllocate(array.get()));
    unsigned char* second = static_cast<unsigned char*>(utlMemoryArrayAllocate(array.get()));
    void* foreign = utlMemoryArrayAllocate(other.get());
    utlMemoryArrayFree(array.get(), second);
    long local = 0;

    const struct {
        const char* what;
        void* pPayload;
    } cases[] = {
        {"null", nullptr},
        {"already freed", second},
        {"inside a record", first + 4},
        {"from another array", foreign},
        {"not from any array", &local},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        utlMemoryArrayFree(array.get(), c.pPayload);
        EXPECT_EQ(array->usedCount, 1u);
        EXPECT_EQ(utliMemoryArrayIsInUse(array.get(), c.pPayload), 0);
    }
    EXPECT_EQ(utliMemoryArrayIsInUse(array.get(), first), 1);

    // One of the four records is in use, so three are left. Had the repeated free of second been
    // accepted, the same record could come out twice and an insert would fail.
    std::set<void*> handedOut{first};
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(handedOut.insert(utlMemoryArrayAllocate(array.get())).second);
    }
}

}  // namespace
