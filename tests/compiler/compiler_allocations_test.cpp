/*
 * Exercises the compiler's memory helpers through a context whose allocator counts its calls and
 * live blocks and can be told which call to fail. The tests cover raw blocks, lookaside lists and
 * work lists built from chunks, tables that grow on demand, and the release of web, definition,
 * use and routine-flow storage. A program record is made first, because the table helpers reach
 * their tables through it. The last test repeats one fixed sequence of operations, failing a
 * different allocation each time and expecting exactly one reported failure.
 */
#include "compiler/ir/compiler_allocations.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "compiler/ir/compiler_status.h"
#include "compiler/ir/def_use_chains.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/ir_builder.h"

namespace {

using kqgtest::CompilerTest;

class CompilerAllocationsTest : public CompilerTest {
protected:
    // The program record adds nothing to the allocator's live blocks, so in the tests below
    // liveBlocks() counts only what the test itself took.
    void SetUp() override { makeProgram(); }
};

TEST_F(CompilerAllocationsTest, CallbacksAreTaggedAndFailuresReported) {
    void* pBlock = &pBlock;
    ASSERT_EQ(scmAllocateCompilerMemory_exc(&context_, 64, &pBlock), SCM_STATUS_SUCCESS);
    EXPECT_EQ(allocator_.tags().back(), OS_TAG_DKQ1);
    uint32_t capacity = 1;
    // A request of 3 takes the capacity from 1 to 4. The request of 4 further down still has to
    // allocate, so a capacity of 4 covers requests 0 to 3 only, as it would for an index.
    EXPECT_EQ(scmReallocateCompilerMemory_exc(&context_, &pBlock, &capacity, 3, 64), SCM_STATUS_SUCCESS);
    EXPECT_EQ(capacity, 4u);
    // failAt counts from this call, not from the start of the test: 1 means the very next
    // allocation, although earlier ones have already been made.
    allocator_.failAt(1);
    // Pointing at itself makes the variable non-null, so the null expected below can only have
    // been written by the failing call.
    void* pRefused = &pRefused;
    EXPECT_EQ(scmAllocateCompilerMemory_exc(&context_, 64, &pRefused), SCM_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(pRefused, nullptr);
    allocator_.failAt(1);
    EXPECT_EQ(scmReallocateCompilerMemory_exc(&context_, &pBlock, &capacity, 4, 64), SCM_STATUS_OUT_OF_MEMORY);
    // A failed growth changes neither the capacity nor the ownership: the old block still belongs
    // to pBlock and is freed next.
    EXPECT_EQ(capacity, 4u);
    scmFreeCompilerMemory_exc(&context_, pBlock);
    scmFreeCompilerMemory_exc(&context_, nullptr);
}

TEST_F(CompilerAllocationsTest, LookasideListOfSmallElementsFreeListAndFreeAll) {
    LOOKASIDE_LIST_EXC_tag list;
    // Elements of 4 bytes, two to a chunk. A freed element holds the link to the next free one in
    // its own bytes, so the size is raised to that of a pointer, 8.
    scmInitLookasideList_exc(info(), &list, 4, 2);
    EXPECT_EQ(list.elementSize, 8u);  // room for the free-list link
    EXPECT_EQ(allocator_.liveBlocks(), 0u);  // nothing allocated before the first element

    auto* a = static_cast<unsigned char*>(scmAllocateFromLookasideList_exc(info(), &list));
    auto* b = static_cast<unsigned char*>(scmAllocateFromLookasideList_exc(info(), &list));
    EXPECT_EQ(b, a + 8);
    EXPECT_EQ(allocator_.liveBlocks(), 1u);
    auto* c = static_cast<unsigned char*>(scmAllocateFromLookasideList_exc(info(), &list));  // a second chunk
    EXPECT_EQ(allocator_.liveBlocks(), 2u);
    scmFreeToLookasideList_exc(&list, a);
    // The second chunk still has an unused element, yet the freed one comes back first: the free
    // list is served before fresh space.
    EXPECT_EQ(scmAllocateFromLookasideList_exc(info(), &list), a);

    // Every element of every chunk is handed out again before a new chunk is made.
    scmFreeAllToLookasideList_exc(&list);
    std::set<void*> again;
    for (int i = 0; i < 4; ++i) {
        again.insert(scmAllocateFromLookasideList_exc(info(), &list));
    }
    EXPECT_EQ(allocator_.liveBlocks(), 2u);
    EXPECT_EQ(again.size(), 4u);
    // Two chunks of two give four distinct elements. Three of them are a, b and c; the fourth is
    // the second element of the newer chunk, which had not been handed out before.
    EXPECT_EQ(again.count(a) + again.count(b) + again.count(c), 3u);
    // The fifth element no longer fits the two chunks and brings the third.
    EXPECT_NE(scmAllocateFromLookasideList_exc(info(), &list), nullptr);
    EXPECT_EQ(allocator_.liveBlocks(), 3u);
    scmDestroyLookasideList_exc(info(), &list);
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
    scmDestroyLookasideList_exc(info(), &list);  // an emptied list may be destroyed again
}

TEST_F(CompilerAllocationsTest, ARewoundLookasideListStartsAgainInItsNewestChunk) {
    LOOKASIDE_LIST_EXC_tag list;
    scmInitLookasideList_exc(info(), &list, 8, 2);
    scmRewindLookasideList_exc(info(), &list);  // nothing to rewind
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
    void* a = scmAllocateFromLookasideList_exc(info(), &list);
    scmAllocateFromLookasideList_exc(info(), &list);
    void* c = scmAllocateFromLookasideList_exc(info(), &list);  // a second chunk
    void* d = scmAllocateFromLookasideList_exc(info(), &list);
    scmFreeToLookasideList_exc(&list, a);
    EXPECT_EQ(allocator_.liveBlocks(), 2u);

    // The older chunk goes, and a freed element is forgotten with it.
    scmRewindLookasideList_exc(info(), &list);
    EXPECT_EQ(allocator_.liveBlocks(), 1u);
    // Were the freed element a still on the free list, it would be returned here, pointing into
    // the chunk just released. Instead the kept chunk is handed out from its start, c and then d.
    EXPECT_EQ(scmAllocateFromLookasideList_exc(info(), &list), c);
    EXPECT_EQ(scmAllocateFromLookasideList_exc(info(), &list), d);
    EXPECT_NE(scmAllocateFromLookasideList_exc(info(), &list), nullptr);
    EXPECT_EQ(allocator_.liveBlocks(), 2u);
    scmDestroyLookasideList_exc(info(), &list);
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
}

TEST_F(CompilerAllocationsTest, WorkListIsFirstInFirstOut) {
    WORK_LIST_EXC list;
    ASSERT_EQ(scmCreateWorkList_exc(info(), 12, &list), SCM_STATUS_SUCCESS);
    EXPECT_EQ(scmIsWorkListEmpty_exc(&list), 1);
    uint32_t item[3] = {0xCAFE, 0xBEEF, 0xF00D};
    // Removing from an empty list returns 0 and does not write the output, so a caller must test
    // the result before using the item.
    EXPECT_EQ(scmRemoveWorkItemFromWorkList_exc(&list, item), 0);
    EXPECT_EQ(item[0], 0xCAFEu);  // untouched
    for (uint32_t i = 0; i < 40; ++i) {  // more than a chunk of 32
        const uint32_t queued[3] = {i, i * 2, i * 3};
        scmAddWorkItemToWorkList_exc(info(), &list, queued);
    }
    for (uint32_t i = 0; i < 40; ++i) {
        ASSERT_EQ(scmRemoveWorkItemFromWorkList_exc(&list, item), 1);
        EXPECT_EQ(item[0], i);
        EXPECT_EQ(item[2], i * 3);
    }
    EXPECT_EQ(scmIsWorkListEmpty_exc(&list), 1);
    // A removed element is reused.
    scmAddWorkItemToWorkList_exc(info(), &list, item);
    // Forty items at 32 to a chunk took two chunks; emptying the list kept both, and this add
    // needed no third.
    EXPECT_EQ(allocator_.liveBlocks(), 2u);
    scmDestroyWorkList_exc(info(), &list);
}

TEST_F(CompilerAllocationsTest, XSharpRecordsGrowBySixteen) {
    for (uint32_t i = 1; i <= 16; ++i) {
        ASSERT_EQ(scmAddXSharpInfo_exc(info()), SCM_STATUS_SUCCESS);
        // The array is reached through the program record after each add, because growth may move
        // it and a pointer kept from before would be stale.
        program()->xSharp[i - 1].key = i;
    }
    EXPECT_EQ(program()->xSharpCapacity, 16u);
    // The first 16 records fill the initial capacity exactly, so the 17th is the one that grows it
    // to 32.
    ASSERT_EQ(scmAddXSharpInfo_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(program()->xSharpCount, 17u);
    EXPECT_EQ(program()->xSharpCapacity, 32u);
    EXPECT_EQ(program()->xSharp[15].key, 16u);  // kept across the growth
}

TEST_F(CompilerAllocationsTest, CallLinksRecordEachEdgeOnBothLists) {
    kqgtest::IrProgram ir(info(), 3);
    // The arguments are caller, callee and the block of the call. An edge takes two links, one on
    // the caller's callee list and one on the callee's caller list; links refer to each other by
    // index, and SCM_NONE ends a list.
    ASSERT_EQ(scmAddCallLink_exc(info(), 0, 1, 2), SCM_STATUS_SUCCESS);
    ASSERT_EQ(scmAddCallLink_exc(info(), 0, 2, 3), SCM_STATUS_SUCCESS);
    ASSERT_EQ(scmAddCallLink_exc(info(), 1, 2, 4), SCM_STATUS_SUCCESS);
    const CALL_LINK_EXC* links = program()->callLinks;
    // Routine 0 calls 2 (block 3) then 1 (block 2): newest first.
    uint32_t l = ir.routine(0).calleeHead;
    EXPECT_EQ(links[l].routine, 2u);
    EXPECT_EQ(links[l].block, 3u);
    l = links[l].next;
    EXPECT_EQ(links[l].routine, 1u);
    EXPECT_EQ(links[l].block, 2u);
    EXPECT_EQ(links[l].next, SCM_NONE);
    // Routine 2 is called by 0 from block 3 and then by 1 from block 4, so its caller list starts
    // with routine 1.
    l = ir.routine(2).callerHead;
    EXPECT_EQ(links[l].routine, 1u);
    EXPECT_EQ(links[l].block, 4u);
    EXPECT_EQ(links[links[l].next].routine, 0u);
    EXPECT_EQ(ir.routine(0).callerHead, SCM_NONE);
    // Four links per routine at a time.
    EXPECT_EQ(program()->callLinkCapacity, 12u);
    // Three edges at two links each make 6, within the 12 that three routines at four links give.
    EXPECT_EQ(program()->callLinkCount, 6u);
}

TEST_F(CompilerAllocationsTest, FunctionTablesGrowUntilTheIndexFits) {
    EXPECT_EQ(scmAllocFunctionBody_exc(info(), 0), 1);
    EXPECT_EQ(info()->functionBodyCapacity, 16u);
    // Index 40 needs 41 entries, which in steps of 16 becomes 48. These three functions return 1
    // for success and 0 for failure, unlike the helpers that return a status code.
    EXPECT_EQ(scmAllocFunctionBody_exc(info(), 40), 1);
    EXPECT_EQ(info()->functionBodyCapacity, 48u);
    EXPECT_EQ(scmAllocFunctionTableEntry_exc(info(), 8), 1);
    EXPECT_EQ(info()->functionTableCapacity, 16u);
    EXPECT_EQ(scmAllocInterfacesTableEntry_exc(info(), 3), 1);
    EXPECT_EQ(info()->interfaceCapacity, 8u);
    // An index from a token stream that no table can hold.
    EXPECT_EQ(scmAllocFunctionBody_exc(info(), 0xFFFFFFFFu), 0);
    EXPECT_EQ(info()->functionBodyCapacity, 48u);
}

TEST_F(CompilerAllocationsTest, WebsDefinitionsAndUsesOfTheActiveClassAreEmptied) {
    SCM_PROGRAM_INFO_EXC* pProgram = program();
    // The release takes no class argument: these three pointers tell it which tables to empty.
    pProgram->activeDefs = &pProgram->defs[1];
    pProgram->activeUses = &pProgram->uses[1];
    pProgram->activeWebs = &pProgram->webs[1];
    DEFINITIONS_LIST_EXC& defs = pProgram->defs[1];
    defs.definitions = static_cast<DEFINITION_EXC*>(scmGetNextMemoryElement_exc(&defs.pool, info(), nullptr));
    defs.definitions->defReg = 44;
    defs.count = 1;
    // Register 44 is filed in bucket 44, which holds the index of its first definition. Since 0 is
    // a valid index, an empty bucket has to be SCM_NONE.
    defs.buckets[44] = 0;
    pProgram->webs[1].count = 3;
    pProgram->webs[1].arrayWebCount = 2;
    scmFreeWebsDefsUsesSpace(info());
    EXPECT_EQ(defs.count, 0u);
    EXPECT_EQ(defs.definitions, nullptr);
    EXPECT_EQ(defs.buckets[44], SCM_NONE);
    EXPECT_EQ(defs.pool.used, 0u);
    // Emptying keeps the pool's memory but zeroes the used elements, so the next build finds
    // cleared records in the same area.
    EXPECT_EQ(static_cast<DEFINITION_EXC*>(defs.pool.area)->defReg, 0u);
    EXPECT_EQ(pProgram->webs[1].count, 0u);
    EXPECT_EQ(pProgram->webs[1].arrayWebCount, 0u);
    EXPECT_NE(pProgram->defs[0].pool.area, nullptr);  // other classes keep their pools
}

// Tables emptied for a build and written through their own appends are cleared when they
// are freed; freeing them again, already released, leaves them as clear and empty.
TEST_F(CompilerAllocationsTest, TablesWrittenSinceTheirEmptyingAreClearedWhenFreed) {
    SCM_PROGRAM_INFO_EXC* pProgram = program();
    pProgram->activeClass = SCM_CLASS_PREDICATE;
    pProgram->activeDefs = &pProgram->defs[1];
    pProgram->activeUses = &pProgram->uses[1];
    pProgram->activeWebs = &pProgram->webs[1];
    MIR_INST_EXC reader{};
    // Scans the first elements of a pool byte by byte; the pool must still have an area that holds
    // that many.
    const auto clearBytes = [](const SCM_LINKED_MEMORY_EXC& pool, uint32_t elements) {
        const auto* pBytes = static_cast<const unsigned char*>(pool.area);
        for (uint32_t i = 0; i < elements * pool.elementSize; ++i) {
            if (pBytes[i] != 0) {
                return false;
            }
        }
        return true;
    };
    // The second round builds again in tables that have been released twice, with registers 41 to
    // 43 instead of 40 to 42.
    for (uint32_t round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(scmAllocateWebsSpace_exc(info()), SCM_STATUS_SUCCESS);
        for (uint32_t k = 0; k < 3; ++k) {
            // A record is built in two steps: the spare slot is fetched and filled, then the
            // append, which is given no record, takes it into the list.
            DEFINITION_EXC* pDef = scmSpareDefinition(info());
            ASSERT_NE(pDef, nullptr);
            *pDef = {};
            pDef->defReg = 40 + k + round;
            // A non-null pointer makes even the first record, whose other values may be 0, leave
            // bytes that a missed clearing would reveal.
            pDef->defInst = &reader;
            ASSERT_EQ(scmAddDefToList_exc(info()), SCM_STATUS_SUCCESS);
            ASSERT_NE(scmCreateUsage_exc(pProgram->activeUses, &reader, k, k), SCM_NONE);
            ASSERT_EQ(scmAddUseToList_exc(info()), SCM_STATUS_SUCCESS);
            WEB_EXC* pWeb = scmSpareWeb(info());
            ASSERT_NE(pWeb, nullptr);
            *pWeb = {};
            pWeb->firstDef = k;
            ASSERT_EQ(scmAddWebToList_exc(info()), SCM_STATUS_SUCCESS);
        }
        for (uint32_t release = 0; release < 2; ++release) {
            scmFreeWebsDefsUsesSpace(info());
            EXPECT_EQ(pProgram->defs[1].definitions, nullptr);
            EXPECT_EQ(pProgram->defs[1].count + pProgram->uses[1].count + pProgram->webs[1].count, 0u);
            EXPECT_EQ(pProgram->defs[1].buckets[40 + round], SCM_NONE);
            EXPECT_EQ(pProgram->defs[1].pool.used + pProgram->uses[1].pool.used + pProgram->webs[1].pool.used, 0u);
            // Three records were appended; the fourth element checked is the one after them, which
            // must be clear too.
            EXPECT_TRUE(clearBytes(pProgram->defs[1].pool, 4));
            EXPECT_TRUE(clearBytes(pProgram->uses[1].pool, 4));
            EXPECT_TRUE(clearBytes(pProgram->webs[1].pool, 4));
        }
    }
}

TEST_F(CompilerAllocationsTest, RoutineFlowSpaceIsReleased) {
    kqgtest::IrProgram ir(info(), 2);
    void* pMemory = nullptr;
    for (uint32_t r = 0; r < 2; ++r) {
        ROUTINE_FLOW_EXC& flow = ir.routine(r).flow[1];
        ir.routine(r).flowInfo = &flow;
        ASSERT_EQ(scmAllocMem_exc(&context_, 4 * sizeof(BLOCKFLOW_EXC), &pMemory), 0);
        flow.records = static_cast<BLOCKFLOW_EXC*>(pMemory);
        flow.capacity = 4;
        flow.count = 3;
        ASSERT_EQ(scmAllocMem_exc(&context_, 64, &pMemory), 0);
        flow.entryVector = static_cast<uint32_t*>(pMemory);
        // Both vectors lie in one block, so only entryVector may be freed; exitVector points
        // inside it and merely has to be reset.
        flow.exitVector = flow.entryVector + 1;
        flow.storageBytes = 64;
    }
    ASSERT_EQ(scmAllocMem_exc(&context_, 8, &pMemory), 0);
    program()->routineOrder = static_cast<uint32_t*>(pMemory);
    scmFreeRoutineFlowSpace(info());
    EXPECT_EQ(program()->routineOrder, nullptr);
    for (uint32_t r = 0; r < 2; ++r) {
        const ROUTINE_FLOW_EXC& flow = ir.routine(r).flow[1];
        EXPECT_EQ(flow.records, nullptr);
        EXPECT_EQ(flow.entryVector, nullptr);
        EXPECT_EQ(flow.exitVector, nullptr);
        EXPECT_EQ(flow.count + flow.capacity + flow.storageBytes, 0u);
    }
}

// Every callback allocation of a run of the operations is failed in turn: each failure is
// reported, and once the lists and tables are released nothing of the callbacks is held.
class AllocationFailureTest : public CompilerTest, public ::testing::WithParamInterface<uint32_t> {};

// Runs every operation even after one has failed and counts the failures. Carrying on keeps the
// number of allocation calls the same whichever one is refused.
int runAllocatingOperations(SCM_SHADER_INFO_EXC* pInfo) {
    int failures = 0;
    LOOKASIDE_LIST_EXC_tag list;
    scmInitLookasideList_exc(pInfo, &list, 16, 2);
    for (int i = 0; i < 3; ++i) {
        // Two elements fit a chunk, so three requests make two allocation calls. If the first is
        // refused, the second request allocates and the third shares its chunk; if the second is
        // refused, only the third request fails.
        failures += scmAllocateFromLookasideList_exc(pInfo, &list) == nullptr ? 1 : 0;
    }
    WORK_LIST_EXC work;
    scmCreateWorkList_exc(pInfo, 8, &work);
    const uint64_t item = 7;
    scmAddWorkItemToWorkList_exc(pInfo, &work, &item);
    uint64_t out = 0;
    // The add's own failure is seen only here: an item that found no chunk was not queued, so the
    // removal returns 0.
    failures += scmRemoveWorkItemFromWorkList_exc(&work, &out) == 0 ? 1 : 0;
    failures += scmAddXSharpInfo_exc(pInfo) != SCM_STATUS_SUCCESS ? 1 : 0;
    // Routine 0 calling itself puts both links of the edge on the one routine the caller of this
    // function has made.
    failures += scmAddCallLink_exc(pInfo, 0, 0, 2) != SCM_STATUS_SUCCESS ? 1 : 0;
    failures += scmAllocFunctionBody_exc(pInfo, 3) == 0 ? 1 : 0;
    failures += scmAllocFunctionTableEntry_exc(pInfo, 3) == 0 ? 1 : 0;
    failures += scmAllocInterfacesTableEntry_exc(pInfo, 3) == 0 ? 1 : 0;
    scmDestroyWorkList_exc(pInfo, &work);
    scmDestroyLookasideList_exc(pInfo, &list);
    return failures;
}

// Callback allocations of the run: two lookaside chunks, a work-list chunk, the x# array,
// the call links, three tables.
constexpr uint32_t kCallbackAllocations = 8;

TEST_P(AllocationFailureTest, EachFailureIsReportedAndNothingLeaks) {
    makeProgram();
    kqgtest::IrProgram ir(info(), 1);
    // Armed only after the program and its routine exist, so that allocation 1 is the first one of
    // the run itself.
    allocator_.failAt(GetParam());
    EXPECT_EQ(runAllocatingOperations(info()), 1);
    // Also guards the constant: an operation that allocates more or less often than listed fails
    // here, and the range of failing calls must then be adjusted.
    EXPECT_EQ(allocator_.calls(), kCallbackAllocations);
}

// Range leaves out its end, hence the + 1: the parameters run from 1 to 8. Zero would name no
// allocation to fail.
INSTANTIATE_TEST_SUITE_P(EveryAllocation, AllocationFailureTest, ::testing::Range(1u, kCallbackAllocations + 1),
                         [](const auto& info) { return "FailingAllocation" + std::to_string(info.param); });

}  // namespace
