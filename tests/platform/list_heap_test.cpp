/*
 * Checks a heap that hands out ranges as offsets, through nodes whose fields the tests read
 * directly. A test creates a heap from a total size and a granule, allocates and frees ranges,
 * then compares views of the same state: the free list as walked by freeRanges, the available size
 * and the count of allocated nodes. These views have to agree after merges, refused requests and
 * ignored frees alike. A unique_ptr destroys the heap when the test ends, even with ranges still
 * allocated.
 */
#include "platform/ListHeap.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace {

struct ListHeapDeleter {
    // unique_ptr skips its deleter when it holds null, so a failed create does not reach
    // utlListHeapDestroy.
    void operator()(UTIL_LIST_HEAP* pHeap) const { utlListHeapDestroy(pHeap); }
};
using ListHeapPtr = std::unique_ptr<UTIL_LIST_HEAP, ListHeapDeleter>;

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;  // offset, size

// Walks the circular free list from the head, which is a sentinel and not a range, until it comes
// back to it; an empty list gives an empty vector. The result keeps list order, so comparing it
// also checks that free ranges stay sorted by offset.
Ranges freeRanges(UTIL_LIST_HEAP* pHeap) {
    Ranges ranges;
    for (DUZ2_LINKLIST_NODE* pLink = pHeap->head.link.next; pLink != &pHeap->head.link; pLink = pLink->next) {
        // The cast holds as long as link is the first member of UTIL_LIST_HEAP_NODE.
        const UTIL_LIST_HEAP_NODE* pNode = reinterpret_cast<UTIL_LIST_HEAP_NODE*>(pLink);
        ranges.emplace_back(pNode->offset, pNode->size);
    }
    return ranges;
}

TEST(ListHeap, AlignmentGapBelongsToTheRange) {
    ListHeapPtr heap(utlListHeapCreate(256, 16));
    ASSERT_NE(heap, nullptr);

    UTIL_LIST_HEAP_NODE* first = utlListHeapAllocate(heap.get(), 10, 64);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->offset, 0u);
    EXPECT_EQ(utlListHeapGetNodeSize(heap.get(), first), 16u);
    EXPECT_EQ(utlListHeapGetNodeOffset(heap.get(), first), 0u);

    // Free space starts at 16 and the next multiple of 64 is 64, so the node spans 16 to 80: a gap
    // of 48 plus the rounded 16. The offset field is the start of that span, while
    // utlListHeapGetNodeOffset gives the aligned position.
    UTIL_LIST_HEAP_NODE* second = utlListHeapAllocate(heap.get(), 10, 64);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->offset, 16u);
    EXPECT_EQ(utlListHeapGetNodeSize(heap.get(), second), 64u);
    EXPECT_EQ(utlListHeapGetNodeOffset(heap.get(), second), 64u);

    // 256 - 80 = 176: the gap counts as used along with the range.
    EXPECT_EQ(utlListHeapAvailableSize(heap.get()), 176u);
    EXPECT_EQ(heap->allocatedCount, 2u);
    EXPECT_EQ(freeRanges(heap.get()), (Ranges{{80, 176}}));
}

TEST(ListHeap, SizesRoundToTheGranuleAndAlignmentZeroMeansTheGranule) {
    // The total need not be a multiple of the granule and is not rounded: 24 + 48 are taken and 28
    // remain.
    ListHeapPtr heap(utlListHeapCreate(100, 24));
    UTIL_LIST_HEAP_NODE* first = utlListHeapAllocate(heap.get(), 1, 0);
    UTIL_LIST_HEAP_NODE* second = utlListHeapAllocate(heap.get(), 25, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(utlListHeapGetNodeSize(heap.get(), first), 24u);
    EXPECT_EQ(utlListHeapGetNodeOffset(heap.get(), second), 24u);
    EXPECT_EQ(utlListHeapGetNodeSize(heap.get(), second), 48u);
    EXPECT_EQ(utlListHeapAvailableSize(heap.get()), 28u);
}

TEST(ListHeap, ExactFitTakesTheFreeNodeItself) {
    ListHeapPtr heap(utlListHeapCreate(64, 16));
    // Read before allocating: a new heap has one free node over its whole size, and an exact fit
    // unlinks that node instead of splitting it.
    const UTIL_LIST_HEAP_NODE* pOnlyFree = reinterpret_cast<UTIL_LIST_HEAP_NODE*>(heap->head.link.next);

    UTIL_LIST_HEAP_NODE* pNode = utlListHeapAllocate(heap.get(), 64, 16);
    EXPECT_EQ(pNode, pOnlyFree);
    EXPECT_TRUE(freeRanges(heap.get()).empty());
    EXPECT_EQ(utlListHeapAvailableSize(heap.get()), 0u);

    utlListHeapFree(heap.get(), pNode);
    EXPECT_EQ(freeRanges(heap.get()), (Ranges{{0, 64}}));
}

// Four 16-byte ranges A B C D fill the heap; each case frees some of them in order.
TEST(ListHeap, FreedRangesMergeWithTheirFreeNeighbours) {
    // The numbers in frees index A to D, at offsets 0, 16, 32 and 48. In {0, 2, 1}, freeing B last
    // joins the ranges on both sides into {0, 48}, while D stays allocated.
    const struct {
        const char* what;
        std::vector<int> frees;
        Ranges expected;
    } cases[] = {
        {"between two free ranges", {0, 2, 1}, {{0, 48}}},
        {"after a free range", {0, 1}, {{0, 32}}},
        {"before a free range", {2, 1}, {{16, 32}}},
        {"apart, kept in offset order", {3, 1}, {{16, 16}, {48, 16}}},
        {"apart, inserted in front", {2, 0}, {{0, 16}, {32, 16}}},
        {"everything", {3, 0, 2, 1}, {{0, 64}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ListHeapPtr heap(utlListHeapCreate(64, 16));
        UTIL_LIST_HEAP_NODE* ranges[4];
        for (auto& pRange : ranges) {
            pRange = utlListHeapAllocate(heap.get(), 16, 0);
            ASSERT_NE(pRange, nullptr);
        }
        for (int index : c.frees) {
            utlListHeapFree(heap.get(), ranges[index]);
        }
        EXPECT_EQ(freeRanges(heap.get()), c.expected);
        // Merging changes the number of free nodes but not these totals, which follow the number
        // of frees.
        EXPECT_EQ(heap->allocatedCount, 4u - c.frees.size());
        EXPECT_EQ(utlListHeapAvailableSize(heap.get()), 16u * c.frees.size());
    }
}

TEST(ListHeap, RefusesWhatCannotFit) {
    ListHeapPtr heap(utlListHeapCreate(128, 16));
    ASSERT_NE(utlListHeapAllocate(heap.get(), 16, 0), nullptr);

    EXPECT_EQ(utlListHeapAllocate(heap.get(), 0, 0), nullptr);
    // 113 rounds up to 128, more than the 112 bytes left.
    EXPECT_EQ(utlListHeapAllocate(heap.get(), 113, 0), nullptr);
    // 112 bytes are free, but the gap to the next 64-byte boundary leaves only 64.
    EXPECT_EQ(utlListHeapAllocate(heap.get(), 80, 64), nullptr);
    EXPECT_EQ(utlListHeapAllocate(nullptr, 16, 0), nullptr);
    EXPECT_EQ(utlListHeapAvailableSize(heap.get()), 112u);
    EXPECT_EQ(utlListHeapAvailableSize(nullptr), 0u);
}

TEST(ListHeap, IgnoresNodesThatAreNotItsAllocatedRanges) {
    ListHeapPtr heap(utlListHeapCreate(64, 16));
    ListHeapPtr other(utlListHeapCreate(64, 16));
    UTIL_LIST_HEAP_NODE* a = utlListHeapAllocate(heap.get(), 16, 0);
    UTIL_LIST_HEAP_NODE* b = utlListHeapAllocate(heap.get(), 16, 0);
    UTIL_LIST_HEAP_NODE* c = utlListHeapAllocate(heap.get(), 16, 0);
    UTIL_LIST_HEAP_NODE* foreign = utlListHeapAllocate(other.get(), 16, 0);
    utlListHeapFree(heap.get(), a);  // linked into the free list as it is
    utlListHeapFree(heap.get(), c);  // merged into the free tail and returned to the pool
    // Free now are 0 to 16 and 32 to 64, 48 bytes in two ranges, with b between them.
    const Ranges before = freeRanges(heap.get());

    for (UTIL_LIST_HEAP_NODE* pNode : {a, c, foreign, static_cast<UTIL_LIST_HEAP_NODE*>(nullptr)}) {
        utlListHeapFree(heap.get(), pNode);
        EXPECT_EQ(freeRanges(heap.get()), before);
        EXPECT_EQ(heap->allocatedCount, 1u);
        EXPECT_EQ(utlListHeapAvailableSize(heap.get()), 48u);
    }
    // b joins the ranges on both sides, which needs the list links to have survived the ignored
    // frees.
    utlListHeapFree(heap.get(), b);
    EXPECT_EQ(freeRanges(heap.get()), (Ranges{{0, 64}}));
}

}  // namespace
