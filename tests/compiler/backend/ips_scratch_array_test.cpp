/*
 * Checks where a small zeroed array keeps its elements: up to its inline capacity inside the
 * object, beyond that in one block from the compiler's allocator. Each test compares the
 * allocator's live block count before and after the object's lifetime, so a leaked block shows up
 * as a difference.
 */
#include "compiler/backend/ips_scratch_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "compiler/support/compiler_fixture.h"

namespace ips_scratch_array_test {
namespace {

using Scratch = IpsScratchArray<uint32_t, 8>;

class ScratchArrayTest : public kqgtest::CompilerTest {
protected:
    bool allZero(const uint32_t* pItems, uint32_t count) {
        // An empty range passes, so with a count of 0 only the pointer and allocator checks have
        // force.
        return std::all_of(pItems, pItems + count, [](uint32_t v) { return v == 0; });
    }
};

TEST_F(ScratchArrayTest, UpToItsOwnSizeTheArrayIsZeroedInTheObjectAndTakesNoMemory) {
    // Empty, one element, and exactly the inline capacity of 8.
    for (uint32_t count : {0u, 1u, 8u}) {
        SCOPED_TRACE(count);
        // The object is made over storage a previous user left filled.
        alignas(Scratch) unsigned char storage[sizeof(Scratch)];
        std::memset(storage, 0xA5, sizeof storage);
        allocator_.failAt(0);
        const size_t held = allocator_.liveBlocks();
        auto* pScratch = new (storage) Scratch(&context_, count);
        ASSERT_NE(pScratch->data(), nullptr);
        EXPECT_EQ(allocator_.calls(), 0u);
        EXPECT_EQ(allocator_.liveBlocks(), held);
        EXPECT_TRUE(allZero(pScratch->data(), count));
        // Placement new gets no automatic destructor call, so it is run by hand before the blocks
        // are counted again.
        pScratch->~Scratch();
        EXPECT_EQ(allocator_.liveBlocks(), held);
    }
}

TEST_F(ScratchArrayTest, ALargerArrayIsTakenZeroedFromTheCompilerAndGivenBackWithTheObject) {
    const size_t held = allocator_.liveBlocks();
    {
        // Nine is the smallest count that no longer fits the 8 inline elements.
        const Scratch scratch(&context_, 9);
        ASSERT_NE(scratch.data(), nullptr);
        EXPECT_EQ(allocator_.liveBlocks(), held + 1);
        EXPECT_TRUE(allZero(scratch.data(), 9));
        std::fill_n(scratch.data(), 9, 0xA5A5A5A5u);
    }
    EXPECT_EQ(allocator_.liveBlocks(), held);
}

TEST_F(ScratchArrayTest, ALargerArrayTheCompilerCannotGiveIsNullAndHoldsNothing) {
    const size_t held = allocator_.liveBlocks();
    allocator_.failAt(1);
    {
        const Scratch scratch(&context_, 100);
        // The failed allocation shows only as null, so callers must test data() before use.
        EXPECT_EQ(scratch.data(), nullptr);
    }
    EXPECT_EQ(allocator_.liveBlocks(), held);
    allocator_.failAt(0);
}

}  // namespace
}  // namespace ips_scratch_array_test
