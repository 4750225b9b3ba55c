#include "compiler/ir/scratch_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/support/compiler_fixture.h"
#include "platform/Heap.h"
#include "platform/ListHeap.h"
#include "support/small_heap.h"

namespace {

using kqgtest::CompilerTest;

unsigned char* take(SCM_LINKED_MEMORY_EXC* pPool, SCM_SHADER_INFO_EXC* pInfo, uint32_t* pIndex) {
    return static_cast<unsigned char*>(scmGetNextMemoryElement_exc(pPool, pInfo, pIndex));
}

class ScratchMemoryTest : public CompilerTest {
protected:
    void SetUp() override { makeProgram(); }
};

TEST_F(ScratchMemoryTest, ChainedPoolContinuesInAChunkWhoseRecordSitsInTheFullAreasTail) {
    SCM_LINKED_MEMORY_EXC pool;
    ASSERT_EQ(scmInitLinkedMemory_exc(&pool, 12, 3, info(), SCM_POOL_CHAINED), SCM_STATUS_SUCCESS);
    unsigned char* first[3];
    for (uint32_t i = 0; i < 3; ++i) {
        uint32_t index = SCM_NONE;
        first[i] = take(&pool, info(), &index);
        EXPECT_EQ(index, i);
        std::memset(first[i], 0xA0 + i, 12);
    }
    EXPECT_EQ(pool.next, nullptr);
    uint32_t index = SCM_NONE;
    unsigned char* fourth = take(&pool, info(), &index);
    ASSERT_NE(fourth, nullptr);
    EXPECT_EQ(index, 3u);
    // 3 × 12 bytes of elements, the record behind them aligned for its pointers.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(pool.next), static_cast<unsigned char*>(pool.area) + 40);
    EXPECT_EQ(pool.next->capacity, 3u);
    EXPECT_EQ(pool.next->used, 1u);
    EXPECT_EQ(pool.next->elementSize, 12u);
    EXPECT_EQ(pool.next->chained, SCM_POOL_CHAINED);
    EXPECT_EQ(fourth, pool.next->area);
    // Elements never move, and indices reach across chunks.
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(scmGetElementFromIndex_exc(&pool, i), first[i]);
        EXPECT_EQ(first[i][11], 0xA0 + i);
    }
    EXPECT_EQ(scmGetElementFromIndex_exc(&pool, 3), fourth);
    EXPECT_EQ(scmGetElementFromIndex_exc(&pool, 4), nullptr);
    EXPECT_EQ(scmGetElementCount_exc(&pool), 4u);
    EXPECT_EQ(scmGetAllocatedElementCount_exc(&pool), 6u);

    scmResetLinkedMemory_exc(&pool, info());
    EXPECT_EQ(scmGetElementCount_exc(&pool), 0u);
    EXPECT_EQ(scmGetAllocatedElementCount_exc(&pool), 6u);
    EXPECT_EQ(first[2][11], 0);
    EXPECT_EQ(take(&pool, info(), &index), first[0]);

    scmFreeLinkedMemory_exc(&pool, info());
    EXPECT_EQ(pool.area, nullptr);
    EXPECT_EQ(pool.next, nullptr);
    EXPECT_EQ(scmGetAllocatedElementCount_exc(&pool), 0u);
}

// Over many chunks: each element's index counts every element before it, the chunks are
// filled in order, and after a reset the pool starts over in its first chunk and reuses
// the chunks it has, in the same order.
TEST_F(ScratchMemoryTest, ChainedPoolGoesOnWhereItHasRoomAndStartsOverAfterAReset) {
    SCM_LINKED_MEMORY_EXC pool;
    ASSERT_EQ(scmInitLinkedMemory_exc(&pool, 8, 2, info(), SCM_POOL_CHAINED), SCM_STATUS_SUCCESS);
    constexpr uint32_t kCount = 41;  // 21 chunks, the last half full
    std::vector<unsigned char*> elements;
    for (uint32_t i = 0; i < kCount; ++i) {
        uint32_t index = SCM_NONE;
        elements.push_back(take(&pool, info(), &index));
        ASSERT_NE(elements.back(), nullptr);
        EXPECT_EQ(index, i);
    }
    EXPECT_EQ(scmGetAllocatedElementCount_exc(&pool), kCount + 1);
    for (uint32_t i = 0; i < kCount; ++i) {
        EXPECT_EQ(scmGetElementFromIndex_exc(&pool, i), elements[i]) << i;
    }
    // The element after the half-full chunk's first fills it.
    EXPECT_EQ(take(&pool, info(), nullptr), elements[kCount - 1] + 8);

    scmResetLinkedMemory_exc(&pool, info());
    for (uint32_t i = 0; i < kCount; ++i) {
        uint32_t index = SCM_NONE;
        EXPECT_EQ(take(&pool, info(), &index), elements[i]) << i;
        EXPECT_EQ(index, i);
    }
    EXPECT_EQ(scmGetAllocatedElementCount_exc(&pool), kCount + 1);
    scmFreeLinkedMemory_exc(&pool, info());
}

TEST_F(ScratchMemoryTest, DoublingPoolKeepsItsContentsAndHandsOutTheRealIndex) {
    SCM_LINKED_MEMORY_EXC pool;
    ASSERT_EQ(scmInitLinkedMemory_exc(&pool, 28, 2, info(), SCM_POOL_DOUBLING), SCM_STATUS_SUCCESS);
    for (uint32_t i = 0; i < 5; ++i) {
        uint32_t index = SCM_NONE;
        unsigned char* element = take(&pool, info(), &index);
        ASSERT_NE(element, nullptr);
        EXPECT_EQ(index, i);
        std::memset(element, 0x10 + i, 28);
    }
    // 2 → 4 (with one element left) → 8.
    EXPECT_EQ(pool.capacity, 8u);
    EXPECT_EQ(pool.next, nullptr);
    for (uint32_t i = 0; i < 5; ++i) {
        const auto* element = static_cast<const unsigned char*>(scmGetElementFromIndex_exc(&pool, i));
        EXPECT_EQ(element, static_cast<unsigned char*>(pool.area) + 28 * i);
        EXPECT_EQ(element[0], 0x10 + i);
        EXPECT_EQ(element[27], 0x10 + i);
    }
    scmFreeLinkedMemory_exc(&pool, info());
}

// Leaves stale bytes where the scratch heap will put the next pieces of up to `bytes` in all:
// pool areas are taken without clearing, so their elements must be cleared before anyone
// sees them. A piece behind the stale ones keeps their item alive.
void* dirtyTheScratchHeap(SCM_COMPILERINFO_EXC* pContext, uint32_t bytes) {
    void* pDirty = nullptr;
    void* pKeep = nullptr;
    if (scmAllocMem_exc(pContext, bytes, &pDirty) != 0 || scmAllocMem_exc(pContext, 16, &pKeep) != 0) {
        return nullptr;
    }
    std::memset(pDirty, 0x5A, bytes);
    scmFreeMem_exc(pContext, pDirty);
    return pDirty;
}

// What a builder of a doubling pool sees, up to the last element before the pool grows:
// the spare at the used count, which it fills before it takes it, reads as zero, and so
// does every element it takes.
void expectTheSpareAndEveryElementTakenReadAsZero(SCM_LINKED_MEMORY_EXC* pPool, SCM_SHADER_INFO_EXC* pInfo) {
    const auto isZero = [&](const unsigned char* pElement) {
        return std::all_of(pElement, pElement + pPool->elementSize, [](unsigned char b) { return b == 0; });
    };
    while (true) {
        EXPECT_TRUE(isZero(static_cast<unsigned char*>(pPool->area) + pPool->elementSize * pPool->used))
            << "spare " << pPool->used;
        if (pPool->used + 2 > pPool->capacity) {
            return;
        }
        const unsigned char* pTaken = take(pPool, pInfo, nullptr);
        ASSERT_NE(pTaken, nullptr);
        EXPECT_TRUE(isZero(pTaken)) << "element " << pPool->used - 1;
    }
}

// Over stale scratch bytes, after the set-up, after the pool grew and after a reset: the
// elements read as zero wherever they were written, those taken and the spare behind them,
// also when the tables emptied the pool (its used count set back to 0) before the reset.
TEST_F(ScratchMemoryTest, DoublingPoolElementsReadAsZeroWhereverTheyWereWrittenOrLeftStale) {
    struct Case {
        uint32_t taken;
        bool emptiedFirst;  // used count set to 0, a spare filled at 0, then taken again
    };
    for (const Case& c : {Case{0, false}, Case{1, false}, Case{3, false}, Case{9, false}, Case{9, true}, Case{0, true}}) {
        SCOPED_TRACE(std::to_string(c.taken) + (c.emptiedFirst ? " emptied first" : ""));
        void* pStale = dirtyTheScratchHeap(&context_, 512);
        ASSERT_NE(pStale, nullptr);
        SCM_LINKED_MEMORY_EXC pool;
        ASSERT_EQ(scmInitLinkedMemory_exc(&pool, 16, 4, info(), SCM_POOL_DOUBLING), SCM_STATUS_SUCCESS);
        ASSERT_EQ(pool.area, pStale) << "the pool is over the stale bytes";
        const auto fillSpare = [&] { std::memset(static_cast<unsigned char*>(pool.area) + 16 * pool.used, 0xEE, 16); };
        if (c.taken == 0) {
            expectTheSpareAndEveryElementTakenReadAsZero(&pool, info());
            scmResetLinkedMemory_exc(&pool, info());
        }
        for (uint32_t i = 0; i < c.taken; ++i) {
            fillSpare();
            ASSERT_NE(take(&pool, info(), nullptr), nullptr);
            std::memset(static_cast<unsigned char*>(pool.area) + 16 * i, 0xA5, 16);
        }
        fillSpare();
        if (c.emptiedFirst) {
            pool.used = 0;
            fillSpare();
        }
        scmResetLinkedMemory_exc(&pool, info());
        EXPECT_EQ(pool.used, 0u);
        expectTheSpareAndEveryElementTakenReadAsZero(&pool, info());
        scmFreeLinkedMemory_exc(&pool, info());
    }
}

// A reset keeps the touched mark: the elements below it are taken again without the call,
// one by one, while the spare behind the taken one is below the mark too. The take that
// would need its spare cleared is refused and leaves the pool alone; the call then clears it.
TEST_F(ScratchMemoryTest, DoublingPoolTakesElementsWithoutTheCallOnlyWhileTheirSparesAreClear) {
    ASSERT_NE(dirtyTheScratchHeap(&context_, 512), nullptr);
    SCM_LINKED_MEMORY_EXC pool;
    ASSERT_EQ(scmInitLinkedMemory_exc(&pool, 16, 8, info(), SCM_POOL_DOUBLING), SCM_STATUS_SUCCESS);
    for (uint32_t i = 0; i < 5; ++i) {
        ASSERT_NE(take(&pool, info(), nullptr), nullptr);
    }
    ASSERT_EQ(pool.touched, 6u);
    scmResetLinkedMemory_exc(&pool, info());
    for (uint32_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(scmTakeClearedElement(&pool)) << "element " << i;
        EXPECT_EQ(pool.used, i + 1);
    }
    EXPECT_FALSE(scmTakeClearedElement(&pool));
    EXPECT_EQ(pool.used, 5u);
    EXPECT_EQ(pool.touched, 6u);
    expectTheSpareAndEveryElementTakenReadAsZero(&pool, info());
    EXPECT_FALSE(scmTakeClearedElement(&pool)) << "taking the last element grows the pool";
    scmFreeLinkedMemory_exc(&pool, info());
}

// A chained pool's chunks, the first and those added, hand out elements that read as zero
// over stale scratch bytes.
TEST_F(ScratchMemoryTest, ChainedPoolElementsReadAsZeroOverStaleScratchBytes) {
    ASSERT_NE(dirtyTheScratchHeap(&context_, 1024), nullptr);
    SCM_LINKED_MEMORY_EXC pool;
    ASSERT_EQ(scmInitLinkedMemory_exc(&pool, 40, 3, info(), SCM_POOL_CHAINED), SCM_STATUS_SUCCESS);
    for (uint32_t i = 0; i < 10; ++i) {
        const unsigned char* pElement = take(&pool, info(), nullptr);
        ASSERT_NE(pElement, nullptr);
        EXPECT_TRUE(std::all_of(pElement, pElement + 40, [](unsigned char b) { return b == 0; })) << i;
    }
    scmFreeLinkedMemory_exc(&pool, info());
}

TEST_F(ScratchMemoryTest, PoolThatCannotGrowHandsOutNothing) {
    SCM_LINKED_MEMORY_EXC chained;
    SCM_LINKED_MEMORY_EXC doubling;
    ASSERT_EQ(scmInitLinkedMemory_exc(&chained, 16, 1, info(), SCM_POOL_CHAINED), SCM_STATUS_SUCCESS);
    ASSERT_EQ(scmInitLinkedMemory_exc(&doubling, 16, 2, info(), SCM_POOL_DOUBLING), SCM_STATUS_SUCCESS);
    ASSERT_NE(take(&chained, info(), nullptr), nullptr);
    ASSERT_NE(take(&doubling, info(), nullptr), nullptr);
    // Without a scratch heap neither a new chunk nor a doubled area can be had.
    UTIL_SCRATCH_HEAP* heap = context_.scratchHeap;
    context_.scratchHeap = nullptr;
    EXPECT_EQ(take(&chained, info(), nullptr), nullptr);
    EXPECT_EQ(take(&doubling, info(), nullptr), nullptr);
    context_.scratchHeap = heap;
    EXPECT_EQ(chained.next, nullptr);
    EXPECT_EQ(scmGetElementCount_exc(&chained), 1u);
    EXPECT_EQ(doubling.capacity, 2u);
    EXPECT_EQ(doubling.used, 1u);
    EXPECT_NE(take(&chained, info(), nullptr), nullptr);
    scmFreeLinkedMemory_exc(&chained, info());
    scmFreeLinkedMemory_exc(&doubling, info());
}

TEST_F(ScratchMemoryTest, MiscMemorySetsUpTheProgramRecordAndThePools) {
    SCM_PROGRAM_INFO_EXC* pProgram = program();
    ASSERT_NE(pProgram, nullptr);
    EXPECT_EQ(pProgram->tmpRegCounter, 0u);  // zero-filled
    struct Expected {
        const SCM_LINKED_MEMORY_EXC* pool;
        uint32_t elementSize, capacity, chained;
    };
    // Estimates: 8 HIR, 8 MIR, no definitions or uses.
    const Expected expected[] = {
        {&info()->hirPool, 1304, 32, SCM_POOL_CHAINED},  {&info()->mirPool, 992, 36, SCM_POOL_CHAINED},
        {&pProgram->defs[0].pool, 80, 20, 0},            {&pProgram->uses[0].pool, 24, 20, 0},
        {&pProgram->webs[0].pool, 28, 20, 0},            {&pProgram->defs[1].pool, 80, 20, 0},
        {&pProgram->drDefs.pool, 40, 20, 0},               {&pProgram->defs[2].pool, 80, 512, 0},
        {&pProgram->uses[2].pool, 24, 1024, 0},          {&pProgram->webs[3].pool, 28, 512, 0},
    };
    for (const Expected& e : expected) {
        EXPECT_NE(e.pool->area, nullptr);
        EXPECT_EQ(e.pool->elementSize, e.elementSize);
        EXPECT_EQ(e.pool->capacity, e.capacity);
        EXPECT_EQ(e.pool->chained, e.chained);
        EXPECT_EQ(e.pool->used, 0u);
    }
    EXPECT_EQ(static_cast<void*>(info()->hirHead), info()->hirPool.area);
    EXPECT_EQ(static_cast<void*>(pProgram->mirHead), info()->mirPool.area);
}

TEST_F(ScratchMemoryTest, ScratchBlocksAreZeroFilledAndFreedOnce) {
    void* pBlock = nullptr;
    ASSERT_EQ(scmAllocMem_exc(&context_, 256, &pBlock), 0);
    const auto* bytes = static_cast<const unsigned char*>(pBlock);
    EXPECT_EQ(bytes[0] | bytes[255], 0);
    EXPECT_EQ(scmFreeMem_exc(&context_, pBlock), 0);
    EXPECT_EQ(scmFreeMem_exc(&context_, nullptr), 1);
}

// The free bytes of every item of the context's scratch heap.
uint64_t scratchFreeBytes(const SCM_COMPILERINFO_EXC& context) {
    uint64_t bytes = 0;
    const DUZ2_LINKLIST_NODE* pHead = &context.scratchHeap->head.link;
    for (const DUZ2_LINKLIST_NODE* pLink = pHead->next; pLink != pHead; pLink = pLink->next) {
        bytes += utlListHeapAvailableSize(reinterpret_cast<const UTIL_SCRATCH_HEAP_ITEM*>(pLink)->listHeap);
    }
    return bytes;
}

// A build step's words read as zero each time they are taken, whatever was written before:
// up to 256 in the object itself, beyond that from the scratch heap, which has them back
// when they are taken again or the object goes. A context without a scratch heap has none.
TEST_F(ScratchMemoryTest, ScratchWordsAreZeroedInTheObjectOrFromTheHeapAndGivenBack) {
    const uint64_t freeBytes = scratchFreeBytes(context_);
    for (const uint64_t count : {0u, 1u, 256u, 257u, 5000u}) {
        SCOPED_TRACE(count);
        const uint64_t held = std::max<uint64_t>(count, 1);
        {
            ScratchWords words;
            for (int round = 0; round < 2; ++round) {
                uint32_t* pWords = words.take(&context_, count);
                ASSERT_NE(pWords, nullptr);
                EXPECT_TRUE(std::all_of(pWords, pWords + held, [](uint32_t word) { return word == 0; }));
                const auto* pObject = reinterpret_cast<const unsigned char*>(&words);
                const auto* pFirst = reinterpret_cast<const unsigned char*>(pWords);
                EXPECT_EQ(pFirst >= pObject && pFirst < pObject + sizeof words, held <= 256);
                std::fill(pWords, pWords + held, 0xA5A5A5A5u);
            }
        }
        EXPECT_EQ(scratchFreeBytes(context_), freeBytes);
    }
    SCM_COMPILERINFO_EXC noHeap{};
    ScratchWords words;
    EXPECT_EQ(words.take(&noHeap, 4), nullptr);
}

TEST(ScratchSizing, RunningSizeSaturatesAndAHeapPast32BitsIsRefused) {
    SCM_COMPILERINFO_EXC context{};
    auto info = std::make_unique<SCM_SHADER_INFO_EXC>();
    info->compilerInfo = &context;
    scmAddScratchBufferSize(info.get(), 10, 8);
    EXPECT_EQ(info->scratchSize, 112u);
    scmAddScratchBufferSize(info.get(), 0xFFFFFFFFu, 0xFFFFFFFFu);
    EXPECT_EQ(info->scratchSize, 0xFFFFFFFFu);
    EXPECT_EQ(scmInitScratchBuffer_exc(info.get()), SCM_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(context.scratchHeap, nullptr);
    EXPECT_EQ(scmDeinitScratchBuffer_exc(&context), 0);
    EXPECT_EQ(scmDeinitScratchBuffer_exc(nullptr), 0);
}

// Under a 1 GiB heap: the scratch heap cannot be created, a pool's first area cannot be
// had, the program's pools cannot be set up; after the release nothing is left.
class ScratchHeapFailureTest : public CompilerTest {};

TEST_F(ScratchHeapFailureTest, FailuresOfTheScratchHeapGiveOutOfMemory) {
    if (!kqgtest::inSmallHeapProcess())
        return;
    info()->scratchSize = 0x60000000;
    EXPECT_EQ(scmInitScratchBuffer_exc(info()), SCM_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(context_.scratchHeap, nullptr);

    info()->scratchSize = 0;
    ASSERT_EQ(scmInitScratchBuffer_exc(info()), SCM_STATUS_SUCCESS);
    SCM_LINKED_MEMORY_EXC pool;
    EXPECT_EQ(scmInitLinkedMemory_exc(&pool, 4096, 0x60000, info(), SCM_POOL_DOUBLING), SCM_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(pool.area, nullptr);
    EXPECT_EQ(take(&pool, info(), nullptr), nullptr);
    info()->hirEstimate = 0x100000;
    EXPECT_EQ(scmAllocateMiscMemory_exc(info()), SCM_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(scmDeinitScratchBuffer_exc(&context_), 0);
    EXPECT_EQ(context_.scratchHeap, nullptr);
}

}  // namespace
