// Command manager: the allocation list, the patch list, tracking, and the patches of an
// unfinished reservation carried across a flush.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cm_test_display.h"
#include "platform/cm_icd_common.h"

namespace {

using cmtest::DisplayTest;
using cmtest::TestAllocation;

// Bit 0 of the registration flags. It ends up as bit 0 of the list entry's flags and raises the
// record's referenceState from 1, read, to 3, read and written.
constexpr uint32_t kWrite = 1;

// Starts each test with an open buffer and a reservation of 64 dwords in context 0. The header
// takes the first 4 dwords, so an address at cursor_ + n has the patch location (4 + n) * 4 in
// bytes.
class PatchTest : public DisplayTest {
protected:
    void SetUp() override
    {
        // The base fixture has to create the contexts before they can be reset, and the reset has
        // to come before the reservation, which opens the buffer and writes its header.
        DisplayTest::SetUp();
        resetAll();
        cursor_ = reserve(64, 8, 8);
        ASSERT_NE(cursor_, nullptr);
    }

    __SvcPatchListEntry &patch(uint32_t p) { return context(0).pPatchList[p]; }
    // Entry 0 is already in use after a reset, so the first allocation a test registers gets index
    // 1 and the count becomes 2.
    __SvcAllocationListEntry &listEntry(uint32_t l) { return context(0).pAllocationList[l]; }

    uint32_t *cursor_ = nullptr;
};

// Registers one allocation twice, first for reading and then for writing. The second call finds
// the entry through the record's listIndices, so it costs a patch entry but no allocation entry.
TEST_F(PatchTest, ReadThenWriteSharesOneListEntryAndMarksItWritten)
{
    __SvcGPUContextRec &c = context(0);
    TestAllocation allocation(*service_);
    // Taken after the reservation in SetUp, so the differences checked below come from the two
    // registrations alone.
    const uint32_t freeEntries = c.freeAllocationEntries, freePatches = c.freePatchEntries;
    // Set by hand to a value that no write position here produces, which shows that the patch
    // copies the context's split point as it stands when the address is registered.
    c.splitPoint = 0x40;
    addAllocation(allocation, cursor_ + 1, 0x10, 0x20, 0x1000005, 0xab);
    EXPECT_EQ(allocation.record.referenceState, 1u);
    addAllocation(allocation, cursor_ + 3, kWrite);

    ASSERT_EQ(c.allocationListCount, 2u);
    EXPECT_EQ(listEntry(1).hList, allocation.handle());
    EXPECT_EQ(listEntry(1).flags, 0x11u) << "first registration's flags, then bit 0";
    EXPECT_EQ(c.freeAllocationEntries, freeEntries - 1);
    ASSERT_EQ(c.patchListCount, 2u);
    EXPECT_EQ(c.freePatchEntries, freePatches - 2);
    EXPECT_EQ(allocation.record.referenceState, 3u);
    // The record remembers its place in both lists per device index, and this is what lets a later
    // registration skip the search. Slot 0 is used because deviceIndex is 0 here.
    EXPECT_EQ(allocation.record.listIndices[0], 1u);
    EXPECT_EQ(allocation.record.trackingIndices[0], 1u);
    // The tracking table also starts with one entry in use, so a single record brings its count to
    // 2 and sits at index 1.
    EXPECT_EQ(c.trackingCount, 2u);
    EXPECT_EQ(c.pTrackingTable[1].pAllocation, &allocation.record);
    EXPECT_EQ(c.pTrackingTable[1].hKernel, allocation.handle());

    const __SvcPatchListEntry &first = patch(0);
    EXPECT_EQ(first.allocationIndex, 1u);
    EXPECT_EQ(first.slotWord, 0x1000005u);
    EXPECT_EQ(first.patchWord, 0xabu);
    EXPECT_EQ(first.offset, 0x20u);
    EXPECT_EQ(first.location, 5u * 4) << "header, then cursor + 1, from the buffer start";
    EXPECT_EQ(first.splitPoint, 0x40u);
    EXPECT_EQ(patch(1).location, 7u * 4);
    EXPECT_EQ(c.pPatchOwnerTable[0], 1u);
    EXPECT_EQ(c.pPatchOwnerTable[1], 1u);
}

// An offset of -1 means that no offset is to be patched and is stored as 0xffffffff untouched.
// With a real offset the record's listOffset is added: 0x100 + 8 gives 0x108.
TEST_F(PatchTest, OffsetFieldAddsTheListOffsetUnlessThereIsNone)
{
    TestAllocation allocation(*service_, 0x100);
    addAllocation(allocation, cursor_, 0, -1);
    addAllocation(allocation, cursor_, 0, 8);
    EXPECT_EQ(patch(0).offset, 0xffffffffu);
    EXPECT_EQ(patch(1).offset, 0x108u);
}

TEST_F(PatchTest, AChildSharesItsParentsListEntry)
{
    TestAllocation parent(*service_), child(*service_);
    // A child is an allocation inside its parent: it carries the parent's list handle, its own
    // offset in it, and a pointer to the parent's index array. Registering the child therefore
    // finds the parent's entry 1, and its offset 4 becomes 0x2004.
    child.record.hList = parent.handle();
    child.record.listOffset = 0x2000;
    child.record.pListIndices = parent.record.listIndices;
    addAllocation(parent, cursor_);
    addAllocation(child, cursor_ + 1, 0, 4);

    EXPECT_EQ(context(0).allocationListCount, 2u);
    EXPECT_EQ(patch(1).allocationIndex, 1u);
    EXPECT_EQ(patch(1).offset, 0x2004u);
    EXPECT_EQ(context(0).trackingCount, 3u) << "each record is tracked";
    // The index was looked up and kept in the parent's array, so the child's own array stays
    // unused.
    EXPECT_EQ(child.record.listIndices[0], SVC_INDEX_NONE);
}

TEST_F(PatchTest, DeviceIndexSelectsTheRecordsSlots)
{
    TestAllocation allocation(*service_);
    // Must be set before registering, because the device index picks the slot in listIndices and
    // trackingIndices that is read and written.
    service_->deviceIndex = 2;
    addAllocation(allocation, cursor_);
    EXPECT_EQ(allocation.record.listIndices[2], 1u);
    EXPECT_EQ(allocation.record.trackingIndices[2], 1u);
    EXPECT_EQ(allocation.record.listIndices[0], SVC_INDEX_NONE);
}

// Beyond four device indices the records have no slots: the lists are searched.
TEST_F(PatchTest, BeyondTheSlotsTheListsAreSearched)
{
    TestAllocation first(*service_), second(*service_);
    // The first device index without a slot. The third registration has to find entry 1 by
    // searching, and it still has to merge the write flag into that entry and into the record
    // instead of adding a duplicate.
    service_->deviceIndex = 4;
    addAllocation(first, cursor_);
    addAllocation(second, cursor_ + 1);
    addAllocation(first, cursor_ + 2, kWrite);

    __SvcGPUContextRec &c = context(0);
    EXPECT_EQ(c.allocationListCount, 3u);
    EXPECT_EQ(c.trackingCount, 3u);
    EXPECT_EQ(patch(2).allocationIndex, 1u);
    EXPECT_EQ(c.pPatchOwnerTable[2], 1u);
    EXPECT_EQ(listEntry(1).flags, 1u);
    EXPECT_EQ(first.record.referenceState, 3u);
    // Nothing may be stored in the records here, since an index of 4 would lie outside their
    // arrays.
    for (uint32_t d = 0; d < SVC_DEVICE_INDEX_SLOTS; ++d) {
        EXPECT_EQ(first.record.listIndices[d], SVC_INDEX_NONE);
        EXPECT_EQ(first.record.trackingIndices[d], SVC_INDEX_NONE);
    }
}

TEST_F(PatchTest, TrackingBindsAndFreesRelocationSlots)
{
    // Binding happens only while tracking is on, so it is switched on before the address is
    // registered.
    cmAllocationTracking(service_.get(), 0, 1);
    TestAllocation allocation(*service_);
    // The slot word 0x2000007 selects entry 7 of the state table; its upper bits take no part in
    // the index. The entry keeps the allocation and the offset 0x30.
    addAllocation(allocation, cursor_, 0, 0x30, 0x2000007);
    EXPECT_EQ(states_[0][7].pAllocation, &allocation.record);
    EXPECT_EQ(states_[0][7].offset, 0x30u);

    CMARG_ADDALLOCATION slot{};
    slot.slotWord = 0x2000007;
    slot.patchWord = 9;
    slot.pLocation = cursor_ + 2;
    // Freeing empties entry 7 and also emits a patch of its own. That patch names list entry 0
    // instead of an allocation, and its location is 4 header dwords plus 2, in bytes.
    cmFreeSlot(service_.get(), &slot);
    EXPECT_EQ(states_[0][7].pAllocation, nullptr);
    EXPECT_EQ(states_[0][7].offset, 0u);
    const __SvcPatchListEntry &freed = patch(1);
    EXPECT_EQ(freed.allocationIndex, 0u);
    EXPECT_EQ(freed.slotWord, 0x2000007u);
    EXPECT_EQ(freed.patchWord, 9u);
    EXPECT_EQ(freed.offset, 0u);
    EXPECT_EQ(freed.location, 6u * 4);
    EXPECT_EQ(context(0).pPatchOwnerTable[1], 0u);
}

TEST_F(PatchTest, WithoutTrackingNoSlotIsBound)
{
    TestAllocation allocation(*service_);
    // Slot word 7 would select the same entry 7 as in the tracking case, but with tracking off the
    // table must stay untouched.
    addAllocation(allocation, cursor_, 0, 0, 7);
    EXPECT_EQ(states_[0][7].pAllocation, nullptr);
}

TEST_F(PatchTest, ANullAllocationIsReportedAndRegistersNothing)
{
    CMARG_ADDALLOCATION arg{};
    arg.pLocation = cursor_;
    const std::string text = cmtest::printed([&] { cmAddAllocation(service_.get(), &arg); });
    // A result of 0 from rfind with start position 0 means that the text begins with this message;
    // anything printed after it is allowed.
    EXPECT_EQ(text.rfind("cmAddAllocation : null allocation, nothing registered !\n", 0), 0u);
#ifndef NDEBUG
    EXPECT_NE(text.find("Assert Failed!"), std::string::npos) << "debug builds also assert";
#endif
    EXPECT_EQ(context(0).patchListCount, 0u);
    // The one entry is the one the list holds from the reset.
    EXPECT_EQ(context(0).allocationListCount, 1u);
}

TEST_F(PatchTest, TheNextBufferRegistersEveryAllocationAfresh)
{
    TestAllocation allocation(*service_), child(*service_);
    child.record.pListIndices = allocation.record.listIndices;
    addAllocation(allocation, cursor_, kWrite);
    addAllocation(child, cursor_ + 1);
    // Covers both addresses, at cursor_ and cursor_ + 1, so neither belongs to an unfinished
    // reservation when the buffer is flushed.
    commit(2);
    cmFlush(service_.get(), 0);

    // The flush has to clear every slot of each tracked record. An index left over from the old
    // buffer would make the next registration point at an entry of the new list that belongs to
    // something else.
    for (const TestAllocation *a : {&allocation, &child}) {
        EXPECT_EQ(a->record.referenceState, 0u);
        for (uint32_t d = 0; d < SVC_DEVICE_INDEX_SLOTS; ++d) {
            EXPECT_EQ(a->record.listIndices[d], SVC_INDEX_NONE);
            EXPECT_EQ(a->record.trackingIndices[d], SVC_INDEX_NONE);
        }
    }
    // The allocation gets a new entry, and its state is 1 again although it was written in the
    // previous buffer.
    uint32_t *cursor = reserve(4, 1, 1);
    addAllocation(allocation, cursor);
    EXPECT_EQ(context(0).allocationListCount, 2u);
    EXPECT_EQ(allocation.record.referenceState, 1u);
}

// Commands built in temporary space are copied behind the write pointer of whatever
// buffer is open then, so their patches move with them into the next buffer.
TEST_F(PatchTest, TemporarySpacePatchesFollowTheCommandsIntoTheNextBuffer)
{
    __SvcGPUContextRec &c = context(0);
    commit(10);  // 4 header dwords and 10 commands
    TestAllocation kept(*service_), other(*service_);
    addAllocation(kept, c.pWritePointer - 2);  // committed: submitted with this buffer
    uint32_t *temp = nullptr;
    CMARG_GETSPACE arg{};
    arg.dwords = 16;
    arg.allocationEntries = 4;
    arg.patchEntries = 4;
    arg.ppCursor = &temp;
    // The temporary block lies outside the buffer. The reservation base is shifted so that an
    // address in the block measures as if the commands already stood at the write pointer, dword
    // 14 here.
    cmGetTempSpace(service_.get(), &arg);
    ASSERT_NE(temp, nullptr);
    addAllocation(other, temp + 2, kWrite, 0x10, 3, 0x33);
    CMARG_ADDALLOCATION slot{};
    slot.slotWord = 4;
    slot.pLocation = temp + 5;
    cmFreeSlot(service_.get(), &slot);
    // The same allocation as the committed patch, so both buffers need it: the submitted list
    // keeps its entry and the new list gets one as well.
    addAllocation(kept, temp + 7, 0, -1, 5);
    EXPECT_EQ(patch(1).location, (14u + 2) * 4) << "measured as a buffer position";

    cmFlush(service_.get(), 0);

    ASSERT_EQ(kqg_emu_submission_count(), 1u);
    EXPECT_EQ(submissions()[0].patch_count, 1u) << "only the committed patch";
    // Entry 0 and the kept allocation. The other one was registered for the temporary commands
    // alone and leaves the list before the submission.
    EXPECT_EQ(submissions()[0].allocation_count, 2u);
    ASSERT_EQ(c.patchListCount, 3u);
    const uint32_t w = 4;  // the new buffer holds its header
    // The patch moves with the write pointer, from dword 14 + 2 in the old buffer to 4 + 2 in the
    // new one, while its slot word, patch word and offset are kept.
    EXPECT_EQ(patch(0).location, (w + 2) * 4);
    EXPECT_EQ(patch(0).slotWord, 3u);
    EXPECT_EQ(patch(0).patchWord, 0x33u);
    EXPECT_EQ(patch(0).offset, 0x10u);
    EXPECT_EQ(patch(1).location, (w + 5) * 4);
    // The freed slot has no allocation to register again, so it still refers to entry 0.
    EXPECT_EQ(patch(1).allocationIndex, 0u);
    EXPECT_EQ(patch(2).location, (w + 7) * 4);
    EXPECT_EQ(patch(2).offset, 0xffffffffu);
    ASSERT_EQ(c.allocationListCount, 3u);
    EXPECT_EQ(listEntry(patch(0).allocationIndex).hList, other.handle());
    EXPECT_EQ(listEntry(patch(0).allocationIndex).flags, 1u) << "still written";
    EXPECT_EQ(listEntry(patch(2).allocationIndex).hList, kept.handle());
    EXPECT_EQ(other.record.referenceState, 3u);
    // The block itself has not moved, so the base must have: the caller's temp pointer now
    // measures as dword 4 and can be used for further addresses.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(temp) - reinterpret_cast<uintptr_t>(c.pReservationBase),
              w * 4);

    // Copying the temporary commands behind the new write pointer puts them where the
    // patches point.
    CMARG_RELEASESPACE release{};
    cmReleaseTempSpace(service_.get(), &release);
    uint32_t *copy = reserve(16);
    EXPECT_EQ(copy, c.pBufferStart + w);
}

// A reservation in the buffer itself ends with the submission: its patches are not
// carried into the next buffer, and the submission holds only committed commands.
TEST_F(PatchTest, PatchesOfAnOpenReservationInTheBufferAreDropped)
{
    __SvcGPUContextRec &c = context(0);
    TestAllocation allocation(*service_);
    commit(3);
    // The last committed dword, so this patch belongs to the submission.
    addAllocation(allocation, c.pWritePointer - 1);
    reserve(8, 2, 2);
    // Lies beyond the write pointer in dwords that are reserved but not committed. Keeping this
    // patch would make it point past the submitted commands.
    addAllocation(allocation, c.pWritePointer + 4, kWrite);

    EXPECT_EQ(cmFlush(service_.get(), 0), 0);

    ASSERT_EQ(kqg_emu_submission_count(), 1u);
    EXPECT_EQ(submissions()[0].patch_count, 1u);
    EXPECT_EQ(c.patchListCount, 0u);
    EXPECT_EQ(c.pReservationBase, c.pBufferStart);
}

TEST_F(PatchTest, SavingRollsTheListsBackToTheReservation)
{
    __SvcGPUContextRec &c = context(0);
    TestAllocation before(*service_), during(*service_);
    addAllocation(before, cursor_);
    commit(2);
    // Marks the point to roll back to: entry 0 and one allocation in the list, and one patch.
    reserve(8, 2, 2);
    addAllocation(during, c.pWritePointer + 3, kWrite, 12);
    addAllocation(before, c.pWritePointer + 4);

    CMARG_ADDALLOCATION *saved = nullptr;
    // Takes the two patches made since the reservation back out of the list and returns them as
    // arguments for registering them again. savedOffset counts dwords from the write pointer, 3
    // and 4 here.
    cmSavePatchList(service_.get(), 0, &saved, 2);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(c.allocationListCount, 2u);
    EXPECT_EQ(c.patchListCount, 1u);
    EXPECT_EQ(saved[0].pAllocation, &during.record);
    EXPECT_EQ(saved[0].flags, 1u);
    EXPECT_EQ(saved[0].offset, 12);
    EXPECT_EQ(saved[0].savedOffset, 3);
    // This allocation was listed before the reservation, so its entry survives the rollback,
    // whereas the entry of the other one is removed.
    EXPECT_EQ(saved[1].pAllocation, &before.record);
    EXPECT_EQ(saved[1].flags, 0u);
    EXPECT_EQ(saved[1].savedOffset, 4);
    cmRestorePatchList(service_.get(), 0, saved, 2);  // not temporary space: released only
    EXPECT_EQ(c.patchListCount, 1u);
}

// A buffer callback that registers an address in the header it writes, as the chip
// device does with its hardware context.
TestAllocation *headerAllocation = nullptr;

int registeringCallback(__ServiceRec *pService, CMARG_BROADCAST *pArg)
{
    // On entry the value holds the free dwords; on return it is read as the number of dwords
    // written, so it is cleared for the codes that write nothing.
    pArg->value = 0;
    if (pArg->code != CM_BROADCAST_OPEN)
        return 1;
    CMARG_ADDALLOCATION address{};
    address.pAllocation = &headerAllocation->record;
    address.flags = kWrite;
    address.slotWord = 1;
    address.offset = -1;
    // The very first dword of the buffer. Its location can come out as 0 only if the reservation
    // base is already set to the new buffer while the callback runs.
    address.pLocation = pArg->bufferStart;
    cmAddAllocation(pService, &address);
    memcpy(pArg->bufferStart, cmtest::kHeader.data(), sizeof(cmtest::kHeader));
    pArg->value = cmtest::kHeader.size();
    return 1;
}

// Does not build on PatchTest, whose SetUp already opens the buffer with the default callback.
// Here the callback has to be exchanged before the first reservation.
class OpeningTest : public DisplayTest {};

TEST_F(OpeningTest, AnAddressRegisteredWhileTheFirstBufferOpensLiesAtItsStart)
{
    resetAll();
    TestAllocation allocation(*service_);
    headerAllocation = &allocation;
    service_->pfnBufferCallback = registeringCallback;
    uint32_t *cursor = reserve(4);
    ASSERT_NE(cursor, nullptr);
    ASSERT_EQ(context(0).patchListCount, 1u);
    EXPECT_EQ(context(0).pPatchList[0].location, 0u);
    // One written and committed command gives the flush something to submit besides the header.
    cursor[0] = 0;
    commit(1);
    cmFlush(service_.get(), 0);
    ASSERT_EQ(kqg_emu_submission_count(), 1u);
    EXPECT_EQ(submittedPatches(0)[0].location, 0u);
    headerAllocation = nullptr;
}

}  // namespace
