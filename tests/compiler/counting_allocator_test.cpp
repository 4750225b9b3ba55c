/*
 * Tests an allocator that installs itself as a compiler context's allocation callbacks and keeps
 * freed blocks back instead of reusing them at once. Most tests first fill and free a run of
 * blocks through keep(), then allocate through the context and look at which address comes back
 * and what it holds. The allocator's own counts of live blocks, calls and tags are checked beside
 * that. With the address sanitizer on, the poisoning of kept blocks is checked too.
 */
#include "compiler/support/counting_allocator.h"

#include <gtest/gtest.h>

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "compiler/driver/compile_records.h"

#include "support/address_sanitizer.h"

namespace {

using kqgtest::CountingAllocator;

// An odd size no other allocation of these tests has.
constexpr uint32_t kBlockBytes = 4099;

class CountingAllocatorTest : public ::testing::Test {
protected:
    // Installed in the body, when context_ has already been zeroed by its initialiser; the
    // callbacks would otherwise be wiped.
    CountingAllocatorTest() { allocator_.install(&context_); }

    void* allocate(uint32_t size) {
        void* pBlock = nullptr;
        EXPECT_EQ(context_.pfnAllocate(size, 0, &pBlock), 0);
        return pBlock;
    }

    // Allocates `count` blocks of `size` bytes, fills each with 0xAB and frees them in
    // order; returns them, the oldest first.
    std::vector<void*> keep(size_t count, uint32_t size) {
        // The blocks are live together before the first is freed, so their addresses differ. The
        // 0xAB fill makes a block that is handed out again without clearing fail zero().
        std::vector<void*> blocks;
        for (size_t i = 0; i < count; ++i) {
            blocks.push_back(allocate(size));
            std::memset(blocks.back(), 0xAB, size);
        }
        for (void* pBlock : blocks) {
            context_.pfnFree(pBlock);
        }
        // These point to freed memory: compare the addresses, but do not read through them.
        return blocks;
    }

    static bool zero(const void* pBlock, size_t size) {
        const auto* pBytes = static_cast<const unsigned char*>(pBlock);
        return std::all_of(pBytes, pBytes + size, [](unsigned char byte) { return byte == 0; });
    }

    // Declared before context_, so it is destroyed after it.
    CountingAllocator allocator_;
    SCM_COMPILERINFO_EXC context_{};
};

TEST_F(CountingAllocatorTest, AKeptBlockIsHandedOutAgainOldestFirstAndZeroed) {
    const std::vector<void*> kept = keep(CountingAllocator::kReuseAfter, kBlockBytes);
    void* pBlock = allocate(kBlockBytes);
    EXPECT_EQ(pBlock, kept.front());
    EXPECT_TRUE(zero(pBlock, kBlockBytes));
    // Kept blocks do not count as live; only the one just handed out does.
    EXPECT_EQ(allocator_.liveBlocks(), 1u);
    context_.pfnFree(pBlock);
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
}

TEST_F(CountingAllocatorTest, NoBlockIsHandedOutAgainWhileFewerAreKept) {
    // One block short of the threshold, so the request must get a new address.
    const std::vector<void*> kept = keep(CountingAllocator::kReuseAfter - 1, kBlockBytes);
    void* pBlock = allocate(kBlockBytes);
    EXPECT_EQ(std::find(kept.begin(), kept.end(), pBlock), kept.end());
    EXPECT_TRUE(zero(pBlock, kBlockBytes));
    context_.pfnFree(pBlock);
}

TEST_F(CountingAllocatorTest, OnlyABlockOfTheSameSizeIsHandedOutAgain) {
    const std::vector<void*> kept = keep(CountingAllocator::kReuseAfter, kBlockBytes);
    void* pBlock = allocate(kBlockBytes + 1);
    EXPECT_EQ(std::find(kept.begin(), kept.end(), pBlock), kept.end());
    context_.pfnFree(pBlock);
}

TEST_F(CountingAllocatorTest, AGrowthIntoAKeptBlockKeepsTheContentsAndClearsTheRest) {
    constexpr uint32_t kElement = 16;
    // The kept size has to equal the grown array's: asking for 2 elements raises the capacity from
    // 1 to 3, and 3 * 16 = 48 bytes. A different growth rule would need a different size here.
    keep(CountingAllocator::kReuseAfter, 3 * kElement);
    void* pArray = allocate(kElement);
    std::memset(pArray, 0x5A, kElement);
    uint32_t capacity = 1;
    ASSERT_EQ(context_.pfnReallocate(&pArray, &capacity, 2, kElement), 0);
    EXPECT_EQ(capacity, 3u);
    const auto* pBytes = static_cast<const unsigned char*>(pArray);
    EXPECT_TRUE(std::all_of(pBytes, pBytes + kElement, [](unsigned char byte) { return byte == 0x5A; }));
    // Bytes 16 to 47 lie beyond the old contents and would still show 0xAB if the growth did not
    // clear them.
    EXPECT_TRUE(zero(pBytes + kElement, 2 * kElement));
    EXPECT_EQ(allocator_.liveBlocks(), 1u);
    context_.pfnFree(pArray);
}

TEST_F(CountingAllocatorTest, TheChosenCallFailsThoughABlockIsKept) {
    // One more than the threshold, so that after the first request takes a block there are still
    // enough kept to serve the second. Its failure then comes from failAt alone.
    keep(CountingAllocator::kReuseAfter + 1, kBlockBytes);
    // The count starts anew here: calls() is 2 at the end, although keep() made calls before.
    allocator_.failAt(2);
    void* pFirst = allocate(kBlockBytes);
    void* pRefused = nullptr;
    EXPECT_EQ(context_.pfnAllocate(kBlockBytes, 7, &pRefused), 1);
    EXPECT_EQ(allocator_.calls(), 2u);
    // The refused call's tag is recorded as well.
    EXPECT_EQ(allocator_.tags().back(), 7u);
    EXPECT_EQ(allocator_.liveBlocks(), 1u);
    context_.pfnFree(pFirst);
}

#if KQG_ADDRESS_SANITIZER
TEST_F(CountingAllocatorTest, AKeptBlockIsPoisonedAndAHandedOutOneEndsAtItsRedzone) {
    const std::vector<void*> kept = keep(CountingAllocator::kReuseAfter, kBlockBytes);
    for (void* pBlock : kept) {
        const auto* pBytes = static_cast<const char*>(pBlock);
        EXPECT_TRUE(__asan_address_is_poisoned(pBytes));
        // The last byte is checked as well as the first, so that poisoning only the start of a
        // block would not pass.
        EXPECT_TRUE(__asan_address_is_poisoned(pBytes + kBlockBytes - 1));
    }
    void* pBlock = allocate(kBlockBytes);
    const auto* pBytes = static_cast<const char*>(pBlock);
    // Null means that no byte of the region is poisoned.
    EXPECT_EQ(__asan_region_is_poisoned(pBlock, kBlockBytes), nullptr);
    // 4099 is 512 * 8 + 3, so the size is no multiple of the sanitizer's 8-byte granule; the very
    // next byte must be poisoned all the same.
    EXPECT_TRUE(__asan_address_is_poisoned(pBytes + kBlockBytes));
    // Only the oldest block left the kept ones; the second oldest stays poisoned.
    EXPECT_TRUE(__asan_address_is_poisoned(kept[1]));
    context_.pfnFree(pBlock);
}
#endif

}  // namespace
