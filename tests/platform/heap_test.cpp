/*
 * Checks two allocators through their C functions. The fence heap hands out ranges that, once
 * freed, stay unavailable until a fake GPU reports that the fences saved on them have passed; the
 * scratch heap hands out zeroed pieces from a linked list of items that grows and shrinks with
 * use. The fence heap's callbacks are plain functions, so they reach the fake through g_gpu, which
 * has to be set before a heap is used and stays set until the heap is destroyed. A test saves
 * fences, moves the fake's completed values or contexts, then looks at what the heap returns and
 * counts.
 */
#include "platform/Heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace heap_test {

namespace {

// ---- fence heap -------------------------------------------------------------------

// The GPU as the fence heap sees it: the completed fence per context index, and the
// contexts currently in use.
struct FakeGpu {
    // Stays at 0 until a test raises it, so a saved fence above 0 starts out as not yet passed.
    uint64_t completed[16] = {};
    void* contexts[16] = {};
    // The context pointer of each fence query, in call order; tests clear it before a check so
    // that it holds that check's queries alone.
    std::vector<void*> askedWith;
};
FakeGpu* g_gpu = nullptr;

// The answer depends on the index alone. pContext is recorded so that a test can tell which
// pointer the heap asked through.
uint64_t currentFence(void* pContext, uint32_t contextIndex) {
    g_gpu->askedWith.push_back(pContext);
    return g_gpu->completed[contextIndex];
}

// Hands out the live array rather than a copy, so a test replaces a context simply by writing to
// gpu_.contexts.
void** contextTable(void*) { return g_gpu->contexts; }

class FenceHeapTest : public ::testing::Test {
protected:
    void SetUp() override { g_gpu = &gpu_; }
    void TearDown() override {
        // The heap goes while g_gpu still points at the fake, so a callback made during
        // destruction would find it.
        utlFenceHeapDestroy(argument(), heap_);
        g_gpu = nullptr;
    }
    // The owner picks how fences are judged: with one, queries go through the caller's argument;
    // with null, a slot counts only while its context is still the current one in the context
    // table.
    void create(void* owner, uint32_t size) {
        heap_ = utlFenceHeapCreate(owner, size, 4096, currentFence, contextTable);
        ASSERT_NE(heap_, nullptr);
    }
    // Serves as a recognizable address; the integer behind it is not read by the tests.
    void* argument() { return &argument_; }

    FakeGpu gpu_;
    int argument_ = 0;
    int owner_ = 0;
    UTIL_FENCE_HEAP* heap_ = nullptr;
};

// Context 9 is saved first, then 2, then 9 again. The last save replaces 7 with 9 in the existing
// slot, so the walk meets two slots, and context 2 comes first although it was saved later.
TEST_F(FenceHeapTest, WalkGivesFastSlotsByIndexThenOverflowSlots) {
    create(&owner_, 8192);
    UTIL_FENCE_HEAP_NODE* pNode = utlFenceHeapAllocate(argument(), heap_, 4096, 0);
    ASSERT_NE(pNode, nullptr);
    EXPECT_EQ(utlFenceHeapGetNodeNextActiveContext(nullptr, pNode, 1), nullptr);

    ASSERT_EQ(utlFenceHeapSaveFenceValue(argument(), pNode, 7, argument(), 9), 0);
    ASSERT_EQ(utlFenceHeapSaveFenceValue(argument(), pNode, 8, argument(), 2), 0);
    ASSERT_EQ(utlFenceHeapSaveFenceValue(argument(), pNode, 9, argument(), 9), 0);

    std::vector<uint32_t> indices;
    std::vector<uint64_t> values;
    // A last argument of 1 starts the walk and 0 continues it. Passing 1 inside the loop would
    // give the first slot again and the loop would not end.
    for (UTIL_FENCE_SLOT* pSlot = utlFenceHeapGetNodeNextActiveContext(nullptr, pNode, 1); pSlot != nullptr;
         pSlot = utlFenceHeapGetNodeNextActiveContext(nullptr, pNode, 0)) {
        indices.push_back(pSlot->contextIndex);
        values.push_back(pSlot->fenceValue);
    }
    EXPECT_EQ(indices, (std::vector<uint32_t>{2, 9}));
    EXPECT_EQ(values, (std::vector<uint64_t>{8, 9}));
    EXPECT_EQ(pNode->lastFenceValue, 9u);
    EXPECT_EQ(utlFenceHeapGetNodeNextActiveContext(nullptr, pNode, 1)->contextIndex, 2u);
    utlFenceHeapFree(argument(), heap_, pNode);  // left pending

    // The second half of the 8192 bytes is still free, so this succeeds. At teardown one node is
    // pending with a slot for context 9 and one is still held with a slot for context 12.
    UTIL_FENCE_HEAP_NODE* pHeld = utlFenceHeapAllocate(argument(), heap_, 4096, 0);
    ASSERT_EQ(utlFenceHeapSaveFenceValue(argument(), pHeld, 1, argument(), 12), 0);
    // Both overflow slots go with the heap.
}

// With an owner, each context index is asked through the caller's argument and its
// completed value is held against that slot's own fence.
TEST_F(FenceHeapTest, OwnerModeComparesEachSlotWithItsOwnFence) {
    create(&owner_, 8192);
    UTIL_FENCE_HEAP_NODE* pNode = utlFenceHeapAllocate(argument(), heap_, 4096, 0);
    utlFenceHeapSaveFenceValue(argument(), pNode, 10, nullptr, 0);
    utlFenceHeapSaveFenceValue(argument(), pNode, 3, nullptr, 1);

    // The node is back when neither completed0 - 10 nor completed1 - 3 is negative. In the second
    // row 2 - 3 gives -1, so it is held. In the last row completed0 reads as -2 when signed, and
    // -2 - 10 is -12, so it is held too.
    const struct {
        uint64_t completed0, completed1;
        int back;
    } cases[] = {
        {5, 3, 0},    // context 0 is behind its own fence, though past the last one recorded
        {10, 2, 0},
        {10, 3, 1},
        {11, 900, 1},
        {~uint64_t{0} - 1, 3, 0},  // compared as signed 64-bit differences
    };
    for (const auto& c : cases) {
        gpu_.completed[0] = c.completed0;
        gpu_.completed[1] = c.completed1;
        gpu_.askedWith.clear();
        EXPECT_EQ(utlFenceHeapIsFenceBack(argument(), heap_, pNode), c.back) << c.completed0 << " " << c.completed1;
        EXPECT_EQ(gpu_.askedWith.front(), argument());
    }
}

// With no owner, the saved context pointer decides first whether a slot still counts, and the
// fence is then compared in 32 bits.
TEST_F(FenceHeapTest, IdentityModeComparesLow32BitsOfCurrentContexts) {
    create(nullptr, 8192);
    int contextA = 0;
    int contextB = 0;
    gpu_.contexts[1] = &contextA;
    UTIL_FENCE_HEAP_NODE* pNode = utlFenceHeapAllocate(argument(), heap_, 4096, 0);
    utlFenceHeapSaveFenceValue(argument(), pNode, 0xFFFFFFF0u, &contextA, 1);

    // Differences against 0xFFFFFFF0: 0xFFFFFFE0 gives -16, which is held. 0x100000005 is cut to
    // 5, and 5 - 0xFFFFFFF0 wraps to 21, which has passed. 0x80000000 gives 0x80000010, whose sign
    // bit is set, so it is held.
    const struct {
        uint64_t completed;
        void* current;
        int back;
    } cases[] = {
        {0xFFFFFFE0u, &contextA, 0},
        {0xFFFFFFF0u, &contextA, 1},
        {0x100000005ull, &contextA, 1},        // past the slot's value once wrapped to 32 bits
        {0x80000000ull, &contextA, 0},         // 32-bit difference still negative
        {0, &contextB, 1},                     // a replaced context holds nothing back
    };
    for (const auto& c : cases) {
        gpu_.completed[1] = c.completed;
        gpu_.contexts[1] = c.current;
        gpu_.askedWith.clear();
        EXPECT_EQ(utlFenceHeapIsFenceBack(argument(), heap_, pNode), c.back) << std::hex << c.completed;
        // A current context is asked exactly once, through its own pointer and not through
        // argument(). For a replaced one the fence must not be asked at all.
        if (c.current == &contextA) {
            EXPECT_EQ(gpu_.askedWith, std::vector<void*>{&contextA});
        } else {
            EXPECT_TRUE(gpu_.askedWith.empty());
        }
    }
}

// The fence value 5 is not reached, as completed[0] stays 0. The range comes back only because the
// table no longer holds contextA at index 0.
TEST_F(FenceHeapTest, ReplacedContextReleasesTheRangeAtOnce) {
    create(nullptr, 4096);
    int contextA = 0;
    int contextB = 0;
    gpu_.contexts[0] = &contextA;
    UTIL_FENCE_HEAP_NODE* pNode = utlFenceHeapAllocate(argument(), heap_, 4096, 0);
    utlFenceHeapSaveFenceValue(argument(), pNode, 5, &contextA, 0);

    gpu_.contexts[0] = &contextB;
    utlFenceHeapFree(argument(), heap_, pNode);
    EXPECT_EQ(heap_->pendingCount, 0u);
    EXPECT_EQ(utlFenceHeapAvailableSize(heap_), 4096u);
}

TEST_F(FenceHeapTest, DeferredFreeIsReleasedByThePackOfAFailingAllocation) {
    create(&owner_, 8192);
    UTIL_FENCE_HEAP_NODE* pBusy = utlFenceHeapAllocate(argument(), heap_, 4096, 0);
    // Fills the heap and is not freed again, so later allocations can be served only from pBusy's
    // range.
    ASSERT_NE(utlFenceHeapAllocate(argument(), heap_, 4096, 0), nullptr);
    utlFenceHeapSaveFenceValue(argument(), pBusy, 5, nullptr, 3);

    utlFenceHeapFree(argument(), heap_, pBusy);
    EXPECT_EQ(heap_->pendingCount, 1u);
    EXPECT_EQ(utlFenceHeapAvailableSize(heap_), 0u);
    // The fence is still at 0 of 5, so packing releases nothing and the allocation fails.
    EXPECT_EQ(utlFenceHeapAllocate(argument(), heap_, 4096, 0), nullptr);

    // Nothing else changes between the failing call and the next one, and the test does not call
    // pack itself.
    gpu_.completed[3] = 5;
    UTIL_FENCE_HEAP_NODE* pNode = utlFenceHeapAllocate(argument(), heap_, 4096, 0);
    ASSERT_NE(pNode, nullptr);
    EXPECT_EQ(utlFenceHeapGetNodeOffset(heap_, pNode), 0u);
    EXPECT_EQ(utlFenceHeapGetNodeSize(heap_, pNode), 4096u);
    EXPECT_EQ(heap_->pendingCount, 0u);
    // The new node must not carry over the slot for context 3, or its own free would wait on a
    // fence that was saved for the earlier range.
    EXPECT_EQ(pNode->fastSlotMask, 0u);
}

// Each node waits for fence 1 on a context of its own, so raising single completed values picks
// which nodes a pack may release. Pack returns 1 if it released something and 0 if not.
TEST_F(FenceHeapTest, PackReleasesOnlyPassedNodesAndKeepsTheRingWhole) {
    create(&owner_, 4 * 4096);
    UTIL_FENCE_HEAP_NODE* pNodes[4];
    for (uint32_t i = 0; i < 4; i++) {
        pNodes[i] = utlFenceHeapAllocate(argument(), heap_, 4096, 0);
        utlFenceHeapSaveFenceValue(argument(), pNodes[i], 1, nullptr, i);
        utlFenceHeapFree(argument(), heap_, pNodes[i]);
    }
    ASSERT_EQ(heap_->pendingCount, 4u);
    EXPECT_EQ(utlFenceHeapPack(argument(), heap_), 0);

    gpu_.completed[0] = 1;  // the ring's first node
    gpu_.completed[2] = 1;
    EXPECT_EQ(utlFenceHeapPack(argument(), heap_), 1);
    EXPECT_EQ(heap_->pendingCount, 2u);
    // Nodes 0 and 2 are gone. The ring's head was node 0, so it has to move on to a node that is
    // still pending.
    EXPECT_EQ(heap_->pendingRing, pNodes[1]);
    EXPECT_EQ(utlFenceHeapAvailableSize(heap_), 2 * 4096u);

    utlFenceHeapFree(argument(), heap_, pNodes[3]);  // already pending: ignored
    EXPECT_EQ(heap_->pendingCount, 2u);

    gpu_.completed[1] = gpu_.completed[3] = 1;
    EXPECT_EQ(utlFenceHeapPack(argument(), heap_), 1);
    EXPECT_EQ(heap_->pendingRing, nullptr);
    EXPECT_EQ(heap_->pendingCount, 0u);
    EXPECT_EQ(utlFenceHeapAvailableSize(heap_), 4 * 4096u);
    // An empty ring is a valid input and counts as nothing released.
    EXPECT_EQ(utlFenceHeapPack(argument(), heap_), 0);
}

TEST_F(FenceHeapTest, NodeWithoutFencesIsFreedAtOnceAndOnlyOnce) {
    create(&owner_, 4096);
    UTIL_FENCE_HEAP_NODE* pNode = utlFenceHeapAllocate(argument(), heap_, 100, 0);
    // With no slots there is nothing to wait for, so the node counts as back without any saved
    // fence.
    EXPECT_EQ(utlFenceHeapIsFenceBack(argument(), heap_, pNode), 1);
    utlFenceHeapFree(argument(), heap_, pNode);
    utlFenceHeapFree(argument(), heap_, pNode);
    EXPECT_EQ(utlFenceHeapAvailableSize(heap_), 4096u);
    EXPECT_EQ(heap_->pendingCount, 0u);

    // Succeeds only if the freed 100-byte range has become part of one whole 4096-byte range
    // again.
    EXPECT_NE(utlFenceHeapAllocate(argument(), heap_, 4096, 0), nullptr);
    EXPECT_EQ(utlFenceHeapAllocate(argument(), heap_, 100, 0), nullptr);
    EXPECT_EQ(utlFenceHeapAllocate(argument(), nullptr, 100, 0), nullptr);
}

// ---- scratch heap -----------------------------------------------------------------

constexpr uint32_t kStamp = 0x53434850;

// Lets unique_ptr destroy the heap on every way out of a test, including the early return of a
// failed ASSERT.
struct ScratchDeleter {
    void operator()(UTIL_SCRATCH_HEAP* pHeap) const { UtilDestroyScratchHeap(pHeap); }
};
using ScratchPtr = std::unique_ptr<UTIL_SCRATCH_HEAP, ScratchDeleter>;

// Walks the circular list until it is back at the head, so an empty list gives an empty vector.
// The cast needs link to sit at the start of an item.
std::vector<uint32_t> itemSizes(UTIL_SCRATCH_HEAP* pHeap) {
    std::vector<uint32_t> sizes;
    for (DUZ2_LINKLIST_NODE* pLink = pHeap->head.link.next; pLink != &pHeap->head.link; pLink = pLink->next) {
        sizes.push_back(reinterpret_cast<UTIL_SCRATCH_HEAP_ITEM*>(pLink)->size);
    }
    return sizes;
}

// The stamp lies in the four bytes directly before the piece. memcpy reads them without asking for
// any alignment.
uint32_t stampOf(const void* pPiece) {
    uint32_t stamp;
    memcpy(&stamp, static_cast<const unsigned char*>(pPiece) - 4, sizeof(stamp));
    return stamp;
}

TEST(ScratchHeap, LargeRequestAddsAnItemOfLengthPlus56) {
    ScratchPtr heap(UtilCreateScratchHeap(4096));
    ASSERT_NE(heap, nullptr);
    void* pPiece = nullptr;
    ASSERT_EQ(UtilAllocateScratchHeap(heap.get(), 8192, &pPiece), 0);

    // 8192 + 56 = 8248, which exceeds twice the current total of 4096; the total becomes 4096 +
    // 8248 = 12344.
    EXPECT_EQ(itemSizes(heap.get()), (std::vector<uint32_t>{4096, 8248}));
    EXPECT_EQ(heap->totalSize, 12344u);
    EXPECT_EQ(heap->initialSize, 4096u);
    EXPECT_EQ(stampOf(pPiece), kStamp);
    const unsigned char* bytes = static_cast<unsigned char*>(pPiece);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 8192), std::vector<unsigned char>(8192, 0));
}

TEST(ScratchHeap, PiecesShareAnItemAndTheNextItemDoublesTheTotal) {
    ScratchPtr heap(UtilCreateScratchHeap(4096));
    void* pFirst = nullptr;
    void* pSecond = nullptr;
    void* pThird = nullptr;
    ASSERT_EQ(UtilAllocateScratchHeap(heap.get(), 1000, &pFirst), 0);
    ASSERT_EQ(UtilAllocateScratchHeap(heap.get(), 1000, &pSecond), 0);
    EXPECT_EQ(itemSizes(heap.get()), (std::vector<uint32_t>{4096}));
    // Each piece takes its length and the 24-byte header, rounded to 16 bytes.
    EXPECT_EQ(static_cast<unsigned char*>(pSecond) - static_cast<unsigned char*>(pFirst), 1024);
    // The second piece's header starts right behind these 1000 bytes, at 1024 - 24, so writing the
    // first piece to its end must leave the stamp intact.
    memset(pFirst, 0xFF, 1000);
    EXPECT_EQ(stampOf(pSecond), kStamp);

    // The two pieces take 2048 of the 4096 bytes, too much for another 3000 to fit. The new item
    // is twice the total so far, 8192.
    ASSERT_EQ(UtilAllocateScratchHeap(heap.get(), 3000, &pThird), 0);
    EXPECT_EQ(itemSizes(heap.get()), (std::vector<uint32_t>{4096, 8192}));
    EXPECT_EQ(heap->totalSize, 4096u + 8192u);
}

TEST(ScratchHeap, EmptiedItemsGoWhicheverTheyAre) {
    ScratchPtr heap(UtilCreateScratchHeap(4096));
    void* pSmall = nullptr;
    void* pLarge = nullptr;
    ASSERT_EQ(UtilAllocateScratchHeap(heap.get(), 64, &pSmall), 0);
    ASSERT_EQ(UtilAllocateScratchHeap(heap.get(), 5000, &pLarge), 0);
    ASSERT_EQ(itemSizes(heap.get()), (std::vector<uint32_t>{4096, 8192}));

    // The heap argument is null, so the item has to be found from the piece itself. The item that
    // goes here is the one the heap was created with.
    EXPECT_EQ(UtilFreeScratchHeap(nullptr, pSmall), 0);
    EXPECT_EQ(itemSizes(heap.get()), (std::vector<uint32_t>{8192}));
    EXPECT_EQ(UtilFreeScratchHeap(nullptr, pLarge), 0);
    EXPECT_TRUE(itemSizes(heap.get()).empty());

    // A heap that emptied starts again from the size it was made with.
    ASSERT_EQ(UtilAllocateScratchHeap(heap.get(), 16, &pSmall), 0);
    EXPECT_EQ(itemSizes(heap.get()), (std::vector<uint32_t>{4096}));
    // The sizes of removed items must leave the total, or the next item would be sized from 12288
    // instead of 4096.
    EXPECT_EQ(heap->totalSize, 4096u);
}

// One 3000-byte piece fits in 4096 and two do not, so each cycle needs a second item and then
// empties both. A total that kept removed items would show as larger sizes in a later cycle.
TEST(ScratchHeap, FillAndEmptyCyclesDoNotGrowTheHeap) {
    ScratchPtr heap(UtilCreateScratchHeap(4096));
    for (int cycle = 0; cycle < 40; ++cycle) {
        void* pFirst = nullptr;
        void* pSecond = nullptr;
        ASSERT_EQ(UtilAllocateScratchHeap(heap.get(), 3000, &pFirst), 0) << cycle;
        ASSERT_EQ(UtilAllocateScratchHeap(heap.get(), 3000, &pSecond), 0) << cycle;
        EXPECT_EQ(itemSizes(heap.get()), (std::vector<uint32_t>{4096, 8192})) << cycle;
        EXPECT_EQ(UtilFreeScratchHeap(nullptr, pFirst), 0);
        EXPECT_EQ(UtilFreeScratchHeap(nullptr, pSecond), 0);
    }
}

// Pieces read as zero whether their bytes are fresh or were handed out, written and freed
// before: a piece over part of a freed one, one over the freed one and fresh bytes behind
// it, and one inside a freed range.
TEST(ScratchHeap, PiecesOverFreedBytesReadAsZero) {
    struct Reuse {
        uint32_t first;   // written all over and freed
        uint32_t second;  // allocated after, where the first was
    };
    for (const Reuse& reuse : {Reuse{1000, 200}, Reuse{200, 1000}, Reuse{3000, 3000}, Reuse{16, 4000}}) {
        SCOPED_TRACE(std::to_string(reuse.first) + " then " + std::to_string(reuse.second));
        ScratchPtr heap(UtilCreateScratchHeap(4096));
        void* pKeep = nullptr;  // keeps the item alive across the free
        void* pFirst = nullptr;
        void* pSecond = nullptr;
        ASSERT_EQ(UtilAllocateScratchHeap(heap.get(), 16, &pKeep), 0);
        ASSERT_EQ(UtilAllocateScratchHeap(heap.get(), reuse.first, &pFirst), 0);
        // A non-zero fill makes any byte left over from the first piece visible in the second.
        memset(pFirst, 0xA5, reuse.first);
        ASSERT_EQ(UtilFreeScratchHeap(nullptr, pFirst), 0);
        ASSERT_EQ(UtilAllocateScratchHeap(heap.get(), reuse.second, &pSecond), 0);
        const unsigned char* bytes = static_cast<unsigned char*>(pSecond);
        EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + reuse.second), std::vector<unsigned char>(reuse.second, 0));
    }
}

TEST(ScratchHeap, PieceWithoutStampIsRefused) {
    ScratchPtr heap(UtilCreateScratchHeap(4096));
    void* pPiece = nullptr;
    // Keeps the item alive after pPiece is freed, so the second free of pPiece still looks at
    // memory that exists.
    void* pKeep = nullptr;
    ASSERT_EQ(UtilAllocateScratchHeap(heap.get(), 100, &pPiece), 0);
    ASSERT_EQ(UtilAllocateScratchHeap(heap.get(), 100, &pKeep), 0);
    UTIL_LIST_HEAP* pItemHeap = reinterpret_cast<UTIL_SCRATCH_HEAP_ITEM*>(heap->head.link.next)->listHeap;
    const uint32_t freeBytes = utlListHeapAvailableSize(pItemHeap);
    unsigned char plain[64] = {};

    // The pointer is 32 bytes in, so the 24 bytes where a header would be are readable and hold
    // zeros.
    EXPECT_EQ(UtilFreeScratchHeap(nullptr, plain + 32), 1);
    // The stamp would then be read from bytes 4 to 7 of the piece, which are zero because pieces
    // are handed out cleared.
    EXPECT_EQ(UtilFreeScratchHeap(nullptr, static_cast<unsigned char*>(pPiece) + 8), 1);
    EXPECT_EQ(UtilFreeScratchHeap(nullptr, nullptr), 1);
    EXPECT_EQ(UtilFreeScratchHeap(nullptr, pPiece), 0);
    EXPECT_EQ(UtilFreeScratchHeap(nullptr, pPiece), 1);  // freed twice
    EXPECT_EQ(itemSizes(heap.get()), (std::vector<uint32_t>{4096}));
    // 100 + 24 rounds up to 128, given back once. The refused calls must not change the free size.
    EXPECT_EQ(utlListHeapAvailableSize(pItemHeap), freeBytes + 128);
}

TEST(ScratchHeap, LengthThatCannotBeServedFails) {
    ScratchPtr heap(UtilCreateScratchHeap(4096));
    void* pPiece = nullptr;
    // 0xFFFFFFF0 + 56 wraps to 40 in 32 bits, so an unchecked sum would ask for a tiny item. The
    // call fails, leaves pPiece alone and adds no item.
    EXPECT_EQ(UtilAllocateScratchHeap(heap.get(), 0xFFFFFFF0u, &pPiece), 1);
    EXPECT_EQ(pPiece, nullptr);
    EXPECT_EQ(itemSizes(heap.get()), (std::vector<uint32_t>{4096}));
}

TEST(ScratchHeap, DestroyingAnItemTellsWhetherItHeldPieces) {
    UTIL_SCRATCH_HEAP_ITEM* pEmpty = UtilCreateScratchHeapItem(256);
    UTIL_SCRATCH_HEAP_ITEM* pUsed = UtilCreateScratchHeapItem(256);
    ASSERT_NE(pEmpty, nullptr);
    ASSERT_NE(pUsed, nullptr);
    // Takes a range straight from the item's list heap, with no scratch heap around it. That range
    // alone makes the destroy call return 1.
    ASSERT_NE(utlListHeapAllocate(pUsed->listHeap, 32, 16), nullptr);
    EXPECT_EQ(UtilDestroyScratchHeapItem(pEmpty), 0);
    EXPECT_EQ(UtilDestroyScratchHeapItem(pUsed), 1);
}

}  // namespace

}  // namespace heap_test
