// Command manager: reserving command-buffer space, GPU selection and the switches.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cm_test_display.h"
#include "platform/cm_icd_common.h"

namespace {

using cmtest::DisplayTest;
using cmtest::kHeader;

// Resets the contexts but reserves nothing, so the tests themselves see the buffer being opened.
class SpaceTest : public DisplayTest {
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        resetAll();
    }
};

TEST_F(SpaceTest, FirstReservationOpensTheBufferBehindItsHeader)
{
    __SvcGPUContextRec &c = context(0);
    // Read before the reservation because the callback is told the free space as it was before the
    // header, and the header's 4 dwords are deducted afterwards.
    const uint32_t freeBefore = c.freeDwords;
    uint32_t *cursor = reserve(10, 2, 3);

    ASSERT_EQ(cursor, c.pBufferStart + 4);
    ASSERT_EQ(broadcasts_.size(), 1u);
    EXPECT_EQ(broadcasts_[0].code, CM_BROADCAST_OPEN);
    EXPECT_EQ(broadcasts_[0].value, freeBefore);
    EXPECT_EQ(broadcasts_[0].bufferStart, c.pBufferStart);
    EXPECT_EQ(memcmp(c.pBufferStart, kHeader.data(), sizeof(kHeader)), 0);
    EXPECT_EQ(c.freeDwords, freeBefore - 4);
    EXPECT_EQ(c.opened, 1u);
    // Reserving records the request but does not lower freeDwords; only the header was deducted
    // above.
    EXPECT_EQ(c.reservedDwords, 10u);
    EXPECT_EQ(c.pReservationBase, c.pBufferStart);
    // Counts from the reservation base to the write pointer, so the header is included.
    EXPECT_EQ(c.dwordsInReservation, 4u);

    reserve(5);
    EXPECT_EQ(broadcasts_.size(), 1u) << "an open buffer is not opened again";
}

// Commits 6 of 10 reserved dwords. The write pointer goes from 4 to 10, and the next reservation
// starts there, so the 4 uncommitted dwords are handed out again.
TEST_F(SpaceTest, CommitAdvancesTheWritePointer)
{
    __SvcGPUContextRec &c = context(0);
    reserve(10);
    const uint32_t freeBefore = c.freeDwords;
    commit(6);
    EXPECT_EQ(c.pWritePointer, c.pBufferStart + 10);
    EXPECT_EQ(c.freeDwords, freeBefore - 6);
    EXPECT_EQ(c.dwordsInReservation, 10u);
    EXPECT_EQ(reserve(1), c.pBufferStart + 10);
}

TEST_F(SpaceTest, TheLowestSelectedContextIsCurrentAndTheOthersAreListed)
{
    // Mask 5 has bits 0 and 2 set: context 0 becomes current and context 2 is listed as the other
    // one.
    cmSetGPUSelection(service_.get(), 5);
    EXPECT_EQ(cmGetGPUSelection(service_.get()), 5u);
    uint32_t *cursor = reserve(4);
    EXPECT_EQ(service_->currentContextIndex, 0u);
    EXPECT_EQ(cursor, context(0).pBufferStart + 4);
    EXPECT_EQ(context(0).otherSelectedCount, 1u);
    EXPECT_EQ(context(0).otherSelected[0], 2u);
    EXPECT_EQ(service_->previousSelectionMask, 5u);
}

TEST_F(SpaceTest, ChangingTheSelectionSubmitsThePreviousContextFirst)
{
    // Mask 2 is context 1, and mask 1 further down is context 0.
    cmSetGPUSelection(service_.get(), 2);
    emit(3);
    ASSERT_EQ(service_->currentContextIndex, 1u);
    EXPECT_EQ(kqg_emu_submission_count(), 0u);

    // Setting the mask alone submits nothing. The switch takes place in the next reservation,
    // which first flushes the context that was current.
    cmSetGPUSelection(service_.get(), 1);
    uint32_t *cursor = reserve(4);

    ASSERT_EQ(kqg_emu_submission_count(), 1u);
    EXPECT_EQ(submissions()[0].context, context(1).hContext);
    // 4 header dwords and the 3 emitted ones.
    EXPECT_EQ(submissions()[0].bytes, 7u * 4);
    EXPECT_EQ(service_->currentContextIndex, 0u);
    EXPECT_EQ(cursor, context(0).pBufferStart + 4);
    EXPECT_EQ(context(1).freeDwords, context(1).bufferDwords - 11) << "context 1 was reset";
}

TEST_F(SpaceTest, AnOversizedRequestFlushesAndStartsBehindTheNewHeader)
{
    __SvcGPUContextRec &c = context(0);
    emit(100);
    // One dword more than is left, yet small enough for a fresh buffer: with F dwords free after a
    // reset, F - 104 are left here, F - 103 are asked for, and a new buffer offers F - 4 behind
    // its header.
    const int64_t wanted = c.freeDwords + 1;
    uint32_t *cursor = reserve(wanted);

    EXPECT_EQ(kqg_emu_submission_count(), 1u);
    EXPECT_EQ(cursor, c.pBufferStart + 4);
    EXPECT_GE(c.freeDwords, wanted);
}

TEST_F(SpaceTest, ListEntriesLackingRoomFlushToo)
{
    emit(2);
    // Leaves a single entry, so the next request shows that the count is compared with what is
    // asked for and not with zero.
    context(0).freeAllocationEntries = 1;
    reserve(1, 0, 0);
    EXPECT_EQ(kqg_emu_submission_count(), 0u) << "no entries asked, none lacking";
    reserve(1, 2, 0);
    EXPECT_EQ(kqg_emu_submission_count(), 1u);
}

// A request no buffer can hold is refused instead of writing into the lists behind it.
TEST_F(SpaceTest, ARequestBeyondAWholeBufferIsRefused)
{
    __SvcGPUContextRec &c = context(0);
    // A byte copy of the allocation list, at 8 bytes an entry, to compare with after the refused
    // requests.
    const std::vector<unsigned char> lists(
        reinterpret_cast<unsigned char *>(c.pAllocationList),
        reinterpret_cast<unsigned char *>(c.pAllocationList) + 8 * c.allocationListCapacity);
    struct Case {
        int64_t dwords;
        uint32_t allocations, patches;
    };
    // Each case exceeds one limit and keeps the other two harmless. A full capacity is already too
    // much, since a fresh buffer holds its header and a fresh allocation list its entry 0.
    for (const Case &request : {Case{c.bufferDwords, 0, 0}, Case{1, c.allocationListCapacity, 0},
                                Case{1, 0, c.patchListCapacity}}) {
        // Starts out non-null, so the null found afterwards must have been written by cmGetSpace.
        uint32_t *cursor = c.pBufferStart;
        CMARG_GETSPACE arg{};
        arg.dwords = request.dwords;
        arg.allocationEntries = request.allocations;
        arg.patchEntries = request.patches;
        arg.ppCursor = &cursor;
        EXPECT_EQ(static_cast<uint32_t>(cmGetSpace(service_.get(), &arg)), CM_STATUS_NO_SPACE);
        EXPECT_EQ(cursor, nullptr);
    }
    EXPECT_EQ(memcmp(lists.data(), c.pAllocationList, lists.size()), 0);
}

TEST_F(SpaceTest, WithoutASelectedContextNoSpaceIsGranted)
{
    // Mask 0 selects nothing. Mask 8 selects index 3, which lies beyond the three contexts 0 to 2.
    for (uint32_t mask : {0u, 8u}) {
        SCOPED_TRACE(mask);
        cmSetGPUSelection(service_.get(), mask);
        EXPECT_EQ(reserve(4), nullptr);
    }
    service_->gpuContextCount = 0;
    cmSetGPUSelection(service_.get(), 1);
    EXPECT_EQ(reserve(4), nullptr);
    // The count has to be back before TearDown destroys the contexts.
    service_->gpuContextCount = 3;
}

TEST_F(SpaceTest, ContentBitIsTakenOnlyWhileEnabled)
{
    CMARG_GETSPACE arg{};
    uint32_t *cursor = nullptr;
    arg.dwords = 1;
    // Bit 1 asks for the content bit. The first call shows it being ignored, the second being
    // taken once enabled, and the third that a request without it does not clear it.
    arg.flags = 2;
    arg.ppCursor = &cursor;
    cmGetSpace(service_.get(), &arg);
    EXPECT_EQ(context(0).contentBit, 0u);
    EXPECT_EQ(cmContentFlagEnable(service_.get(), 0, 1), 0);
    cmGetSpace(service_.get(), &arg);
    EXPECT_EQ(context(0).contentBit, 1u);
    arg.flags = 0;
    cmGetSpace(service_.get(), &arg);
    EXPECT_EQ(context(0).contentBit, 1u) << "the bit stays for the buffer";
}

TEST_F(SpaceTest, TemporarySpaceMeasuresFromWhereItWillLandInTheBuffer)
{
    __SvcGPUContextRec &c = context(0);
    emit(6);  // 4 header dwords and 6 commands
    CMARG_GETSPACE arg{};
    uint32_t *cursor = nullptr;
    arg.dwords = 20;
    arg.ppCursor = &cursor;
    cmGetTempSpace(service_.get(), &arg);

    auto *block = static_cast<uint32_t *>(c.pTemporaryBlock);
    ASSERT_EQ(cursor, block);
    EXPECT_EQ(c.temporarySpaceInUse, 1u);
    EXPECT_EQ(c.dwordsInReservation, 10u);
    // Compared as integers because the two pointers belong to different memory blocks, where
    // pointer subtraction is undefined. The base lies 10 dwords, 40 bytes, below the block.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) - reinterpret_cast<uintptr_t>(c.pReservationBase),
              40u);
    // Temporary space takes nothing from the buffer itself.
    EXPECT_EQ(c.pWritePointer, c.pBufferStart + 10);

    CMARG_RELEASESPACE release{};
    cmReleaseTempSpace(service_.get(), &release);
    EXPECT_EQ(c.temporarySpaceInUse, 0u);
    // Releasing puts the base back, so later addresses are measured from the buffer start again.
    EXPECT_EQ(c.pReservationBase, c.pBufferStart);
    EXPECT_EQ(c.pWritePointer, c.pBufferStart + 10) << "the commands are copied separately";
}

TEST_F(SpaceTest, TemporarySpaceBeyondTheBlockIsRefused)
{
    CMARG_GETSPACE arg{};
    uint32_t *cursor = context(0).pBufferStart;
    // The block size is in bytes, so this is one dword more than the block holds.
    arg.dwords = CM_TEMP_BLOCK_SIZE / 4 + 1;
    arg.ppCursor = &cursor;
    cmGetTempSpace(service_.get(), &arg);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(context(0).temporarySpaceInUse, 0u);
}

TEST_F(SpaceTest, SplitPointIsTheBytesWritten)
{
    emit(3);
    cmAddSplitPoint(service_.get(), 0);
    // 4 header dwords and 3 commands make 28 bytes.
    EXPECT_EQ(context(0).splitPoint, 7u * 4);
}

TEST_F(SpaceTest, OpenCLOnlyFlagsStopAtAGuardedContext)
{
    // Setting walks the contexts from 0 upwards, marks and guards each one, and stops at the first
    // that is already guarded. Contexts 0 and 1 are marked, and context 2 keeps its 0.
    context(2).openCLOnlyGuard = 1;
    cmSetOpenCLOnlyFlags(service_.get());
    EXPECT_EQ(context(0).openCLOnly, 1u);
    EXPECT_EQ(context(1).openCLOnly, 1u);
    EXPECT_EQ(context(1).openCLOnlyGuard, 1u);
    EXPECT_EQ(context(2).openCLOnly, 0u);

    // Clears the marks but leaves the guards standing, so the next attempt to set them stops at
    // context 0 and marks nothing.
    cmClearOpenCLOnlyFlags(service_.get());
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(context(i).openCLOnly, 0u);
        EXPECT_EQ(context(i).openCLOnlyGuard, 1u);
    }
    cmSetOpenCLOnlyFlags(service_.get());
    EXPECT_EQ(context(0).openCLOnly, 0u) << "context 0 is guarded";
}

TEST_F(SpaceTest, TrackingSwitchAndFullAddressUpdates)
{
    // Cleared first, so that the ones found below come from switching tracking on.
    for (uint32_t i = 0; i < 3; ++i)
        tables_[i].fullAddressUpdate = 0;
    EXPECT_EQ(cmAllocationTracking(service_.get(), 0, 1), 0);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(tables_[i].trackingEnabled, 1u);
        EXPECT_EQ(tables_[i].fullAddressUpdate, 1u);
    }
    // The pending flag answers 1 whatever the size and is used up by the question.
    EXPECT_EQ(cmNeedUpdateFullAddress(service_.get(), 0, 1), 1u);
    EXPECT_EQ(cmNeedUpdateFullAddress(service_.get(), 0, 1), 0u) << "the flag was read once";
    // With the flag used up, the size decides: one dword less than the free space needs no update,
    // and exactly the free space does.
    const uint32_t free = context(0).freeDwords;
    EXPECT_EQ(cmNeedUpdateFullAddress(service_.get(), 0, free - 1), 0u);
    EXPECT_EQ(cmNeedUpdateFullAddress(service_.get(), 0, free), 1u);

    cmAllocationTracking(service_.get(), 0, 0);
    EXPECT_EQ(tables_[0].trackingEnabled, 0u);
    EXPECT_EQ(cmGetAllocationState(service_.get(), 0), states_[0].data());
}

TEST_F(SpaceTest, ClearingAnAllocationEmptiesItsSlotsInEveryContext)
{
    // Stand for two allocations by their addresses; their values play no part.
    int allocation = 0, other = 0;
    states_[0][3] = {&allocation, 64, 0};
    states_[2][90] = {&allocation, 8, 0};
    // Belongs to the other allocation and has to survive, which shows that slots are matched by
    // allocation and not simply wiped.
    states_[1][4] = {&other, 16, 0};
    cmClearAllocation(service_.get(), 0, reinterpret_cast<__SvcAllocation *>(&allocation));
    EXPECT_EQ(states_[0][3].pAllocation, nullptr);
    EXPECT_EQ(states_[0][3].offset, 0u);
    EXPECT_EQ(states_[2][90].pAllocation, nullptr);
    EXPECT_EQ(states_[1][4].pAllocation, &other);
    EXPECT_EQ(states_[1][4].offset, 16u);
}

// Returns a value derived from the engine, 42 for engine 2, so it cannot be confused with the 1
// returned when no hook is installed.
int simulatorFlush(uint32_t engine)
{
    return static_cast<int>(engine) + 40;
}

TEST_F(SpaceTest, PresentAndSyncWaitAcceptTheirRequestsAndChangeNothing)
{
    resetAll();
    cmtest::TestAllocation source(*service_), destination(*service_);
    CMARG_PRESENT present{{7, 9}, &source.record, &destination.record};
    CMARG_SYNCWAIT wait{};
    // Everything the two calls might change is noted first: the escapes that reached the emulator,
    // the write pointer and the list length.
    const size_t escapes = kqg_emu_escape_count();
    const uint32_t *write = current().pWritePointer;
    const uint32_t listed = current().allocationListCount;

    EXPECT_EQ(cmPresent(service_.get(), &present), 0);
    EXPECT_EQ(cmContextSyncWait(service_.get(), &wait), 0);

    EXPECT_EQ(present.words[0], 7u);
    EXPECT_EQ(present.words[1], 9u);
    EXPECT_EQ(present.pSrcAllocation, &source.record);
    EXPECT_EQ(present.pDstAllocation, &destination.record);
    EXPECT_EQ(current().pWritePointer, write);
    EXPECT_EQ(current().allocationListCount, listed);
    EXPECT_EQ(kqg_emu_escape_count(), escapes);
}

TEST(SimulatorHookTest, FlushEngineAsksTheHookWhenOneIsInstalled)
{
    EXPECT_EQ(cmCModelFlushEngine(nullptr, 2), 1);
    pfnCModelFlushEngine = simulatorFlush;
    EXPECT_EQ(cmCModelFlushEngine(nullptr, 2), 42);
    // The hook is a global and would otherwise stay installed for the tests that follow.
    pfnCModelFlushEngine = nullptr;
}

TEST(NoOpEntriesTest, DoNothingAndSucceed)
{
    __SvcAllocation allocation{};
    allocation.referenceState = 3;
    EXPECT_EQ(cmCheckAllocationState(nullptr, 0, &allocation), 3u);
    EXPECT_EQ(cmCheckAllocationState(nullptr, 0, nullptr), 0u);
    EXPECT_EQ(cmPresent(nullptr, nullptr), 0);
    EXPECT_EQ(cmContextSyncWait(nullptr, nullptr), 0);
    // Any non-null value will do; it shows that the call itself writes the null.
    CMARG_ADDALLOCATION *saved = reinterpret_cast<CMARG_ADDALLOCATION *>(&allocation);
    EXPECT_EQ(cmSaveAllocationListHwPatch(nullptr, 0, &saved), 0);
    EXPECT_EQ(saved, nullptr);
}

}  // namespace
