/*
 * Supplies the command-manager tests with an emulated device, GPU contexts on it and short forms
 * of the calls they make. The fixtures build on each other: the device is created first, then the
 * contexts with their state tables and temporary blocks, and TearDown undoes this in reverse.
 * Reservations, commits and registrations go through the one service record, whose buffer callback
 * reports to the running fixture. What was submitted is then read back from the emulator.
 */
#include "cm_test_display.h"

#include <cstdlib>
#include <cstring>

#include "platform/OS/Linux/os_utility_icd.h"
#include "platform/mm_icd_common.h"
#include "platform/mm_icd_linux.h"
#include "support/mount_namespace.h"

namespace cmtest {
namespace {

// The callback is a plain function and receives no fixture, so it finds the running one here. Set
// in DisplayTest::SetUp before any buffer can open, and cleared in TearDown.
DisplayTest *active = nullptr;

}  // namespace

// Creates a real 4096-byte allocation through the service and fills the record as a root
// allocation: its list handle is its own kernel handle.
TestAllocation::TestAllocation(__ServiceRec &service, uint32_t listOffset) : service(service)
{
    unsigned char descriptor[MM_DESCRIPTOR_SIZE] = {};
    const uint32_t size = 4096;
    memcpy(descriptor + 20, &size, sizeof size);
    MMARG_ALLOC_ENTRY entry{};
    entry.pDescriptor = descriptor;
    entry.descriptorSize = MM_DESCRIPTOR_SIZE;
    MMARG_ALLOC arg{};
    arg.count = 1;
    arg.pEntries = &entry;
    __SvcCreateAllocationRetInfoRec created{};
    EXPECT_EQ(__svcCreateAllocation(&service, &arg, &created), 0);
    record.hKernel = created.hAllocations[0];
    record.hList = record.hKernel;
    record.listOffset = listOffset;
    // Points into the record itself, so a plain copy of the record would still use the indices of
    // the original. Tests that want a child redirect it to the parent's array.
    record.pListIndices = record.listIndices;
    for (unsigned d = 0; d < SVC_DEVICE_INDEX_SLOTS; ++d) {
        record.listIndices[d] = SVC_INDEX_NONE;
        record.trackingIndices[d] = SVC_INDEX_NONE;
    }
}

TestAllocation::~TestAllocation()
{
    // Uses the kernel handle, not the list handle, because a test may have replaced the latter
    // with that of a parent.
    uint32_t handle = record.hKernel;
    __SvcDestroyAllocationInputtRec destroy{0, &handle, 1};
    EXPECT_EQ(__svcDestroyAllocation(&service, &destroy), 0);
}

int DisplayTest::bufferCallback(__ServiceRec *pService, CMARG_BROADCAST *pArg)
{
    EXPECT_EQ(pService, active->service_.get());
    active->broadcasts_.push_back(*pArg);
    // The header is written at the buffer start and its length in dwords returned in value, which
    // moves the write pointer behind it.
    if (pArg->code == CM_BROADCAST_OPEN) {
        memcpy(pArg->bufferStart, kHeader.data(), sizeof(kHeader));
        pArg->value = kHeader.size();
        return 1;
    }
    pArg->value = 0;
    // Reports failure only for a close that the test has asked to be refused.
    return pArg->code == CM_BROADCAST_CLOSE && active->refuseClose_ ? 0 : 1;
}

void OSDeviceTest::SetUp()
{
    EmulatorTest::SetUp();
    __SvcEnumSubDeviceInfoRec found{};
    ASSERT_EQ(svcEnumSubDevice(0, &found), 1);
    __SvcCreateDeviceInfoRec create{};
    create.deviceKind = SVC_DEVICE_KIND_VIDEO;
    create.minor = 0;
    memcpy(create.busId, found.busId, sizeof(create.busId));
    create.pDevice = &device_;
    create.pDeviceInfo = deviceInfo_.data();
    ASSERT_EQ(svcCreateDevice(&create), 1);
    // GoogleTest runs TearDown even when SetUp stops at a failed assertion, so it must know
    // whether there is a device to destroy.
    deviceCreated_ = true;
    service_->pDevice = &device_;
}

void OSDeviceTest::TearDown()
{
    if (deviceCreated_)
        svcDestroyDevice(&device_);
    EmulatorTest::TearDown();
}

void DisplayTest::SetUp()
{
    // A failed assertion leaves only the function it stands in; the wrapper makes this one stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(OSDeviceTest::SetUp());
    active = this;
    service_->pfnBufferCallback = bufferCallback;
    service_->gpuContextCount = svcGetGPUNumber(service_.get());
    ASSERT_EQ(svcCreateContext(service_.get()), 1);
    contextsCreated_ = true;
    // Runs over every context slot, but a temporary block is allocated only for the contexts in
    // use.
    for (uint32_t i = 0; i < SVC_MAX_GPU_CONTEXT; ++i) {
        __SvcGPUContextRec &c = context(i);
        // A list head linked to itself is an empty circular list.
        c.batchedReleaseList.next = c.batchedReleaseList.prev = &c.batchedReleaseList;
        c.singleReleaseList.next = c.singleReleaseList.prev = &c.singleReleaseList;
        tables_[i].pEntries = states_[i].data();
        tables_[i].entryCount = kSlots;
        c.pAllocationStateTable = &tables_[i];
        if (i < service_->gpuContextCount)
            c.pTemporaryBlock = calloc(1, CM_TEMP_BLOCK_SIZE);
    }
}

void DisplayTest::TearDown()
{
    if (contextsCreated_)
        svcDestroyContext(service_.get());
    // The blocks belong to the fixture and are released after the contexts that refer to them.
    // free accepts null.
    for (__SvcGPUContextRec &c : service_->gpuContexts)
        free(c.pTemporaryBlock);
    active = nullptr;
    OSDeviceTest::TearDown();
}

void DisplayTest::resetAll()
{
    for (uint32_t i = 0; i < service_->gpuContextCount; ++i)
        cmReset(service_.get(), i);
}

uint32_t *DisplayTest::reserve(int64_t dwords, uint32_t allocations, uint32_t patches)
{
    uint32_t *cursor = nullptr;
    CMARG_GETSPACE arg{};
    arg.dwords = dwords;
    arg.allocationEntries = allocations;
    arg.patchEntries = patches;
    arg.ppCursor = &cursor;
    const int status = cmGetSpace(service_.get(), &arg);
    // Success and a cursor must go together: a refusal has to leave the pointer null.
    EXPECT_EQ(status == 0, cursor != nullptr);
    return cursor;
}

void DisplayTest::commit(uint32_t dwords)
{
    CMARG_RELEASESPACE arg{};
    arg.dwords = dwords;
    cmReleaseSpace(service_.get(), &arg);
}

// Reserves, fills and commits in one step. The words count up from 0x1000, so emit(3) writes
// 0x1000, 0x1001 and 0x1002.
void DisplayTest::emit(uint32_t dwords)
{
    uint32_t *cursor = reserve(dwords);
    ASSERT_NE(cursor, nullptr);
    for (uint32_t n = 0; n < dwords; ++n)
        cursor[n] = 0x1000 + n;
    commit(dwords);
}

void DisplayTest::addAllocation(__SvcAllocation *allocation, uint32_t *location, uint32_t flags,
                                int64_t offset, uint32_t slot, uint32_t patch)
{
    CMARG_ADDALLOCATION arg{};
    arg.pAllocation = allocation;
    arg.flags = flags;
    arg.slotWord = slot;
    arg.patchWord = patch;
    arg.offset = offset;
    arg.pLocation = location;
    cmAddAllocation(service_.get(), &arg);
}

std::vector<kqg_emu_submission> DisplayTest::submissions() const
{
    std::vector<kqg_emu_submission> all(kqg_emu_submission_count());
    for (size_t i = 0; i < all.size(); ++i)
        kqg_emu_get_submission(i, &all[i]);
    return all;
}

std::vector<uint32_t> DisplayTest::submittedWords(size_t index) const
{
    // The first call, without a buffer, returns the count that sizes the vector; the second fills
    // it. The patch and allocation readers below work the same way.
    std::vector<uint32_t> words(kqg_emu_get_submission_words(index, nullptr, 0));
    kqg_emu_get_submission_words(index, words.data(), words.size());
    return words;
}

std::vector<kqg_emu_patch_entry> DisplayTest::submittedPatches(size_t index) const
{
    std::vector<kqg_emu_patch_entry> patches(kqg_emu_get_submission_patches(index, nullptr, 0));
    kqg_emu_get_submission_patches(index, patches.data(), patches.size());
    return patches;
}

std::vector<kqg_emu_allocation_entry> DisplayTest::submittedAllocations(size_t index) const
{
    std::vector<kqg_emu_allocation_entry> entries(
        kqg_emu_get_submission_allocations(index, nullptr, 0));
    kqg_emu_get_submission_allocations(index, entries.data(), entries.size());
    return entries;
}

std::string printed(const std::function<void()> &action)
{
    kqgtest::TempDir dir;
    // Declared after the directory and so destroyed before it: the old working directory is
    // restored while the temporary one still exists.
    kqgtest::ScopedWorkingDirectory cwd(dir.path());
    bPrintToFile = 1;
    testing::internal::CaptureStderr();
    action();
    std::string text = testing::internal::GetCapturedStderr();
    // These switches are globals, so they are put back for the next caller.
    bPrintToFile = 0;
    bFirstLog = 1;
    return text;
}

}  // namespace cmtest
