// Video-memory front end: allocation records, creation and wrapping, locks that change
// the handle, releases that wait for the submission of the buffer that references
// them, the patch information, the fence hooks and the entries that do nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mm_test_display.h"
#include "platform/cm_icd_common.h"
#include "platform/esc_icd_linux.h"
#include "platform/mm_icd_linux.h"
#include "support/record_fields.h"

namespace {

using kqgtest::escapesOf;
using kqgtest::escapesSince;
using kqgtest::get32;
using kqgtest::get64;
using kqgtest::put32;
using kqgtest::put64;
using mmtest::Descriptor;
using mmtest::MemoryTest;

using FrontEndTest = MemoryTest;

// A kernel allocation made without a front-end record, as another component makes it.
uint32_t kernelAllocation(__ServiceRec *service)
{
    // The descriptor and the entry live on this stack frame and serve the one call; the caller
    // keeps just the kernel handle. No owner is set, so the allocation has no resource record on
    // this side.
    Descriptor d;
    MMARG_ALLOC_ENTRY entry{};
    entry.pDescriptor = d.bytes.data();
    entry.descriptorSize = MM_DESCRIPTOR_SIZE;
    MMARG_ALLOC arg{};
    arg.count = 1;
    arg.pEntries = &entry;
    __SvcCreateAllocationRetInfoRec made{};
    EXPECT_EQ(__svcCreateAllocation(service, &arg, &made), 0);
    return made.hAllocations[0];
}

// Each device slot has a list index and a tracking index, and one that is set in either array is
// enough to return false. Tests use this to tell a record that was never referenced, or was
// renamed, from one with entries in the buffer's lists.
bool allIndicesNone(const __SvcAllocation *record)
{
    for (unsigned d = 0; d < SVC_DEVICE_INDEX_SLOTS; ++d)
        if (record->listIndices[d] != SVC_INDEX_NONE ||
            record->trackingIndices[d] != SVC_INDEX_NONE)
            return false;
    return true;
}

TEST_F(FrontEndTest, ACreatedAllocationGetsARecordInItsOwnersList)
{
    Descriptor a, b;
    // The 32-bit word at byte 36 of the descriptor ends up in descriptorWord; the second
    // descriptor keeps 0 there, so a mix-up between the two records would show.
    put32(a.bytes.data(), 36, 0x3);
    __SvcResource owner{};
    std::vector<__SvcAllocation *> records = allocate({&a, &b}, &owner);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(owner.pService, service_.get());
    // The owner's list is circular with owner.allocations as its sentinel: first record, second
    // record, then back to the owner.
    EXPECT_EQ(owner.allocations.next, &records[0]->links) << "in creation order";
    EXPECT_EQ(records[0]->links.next, &records[1]->links);
    EXPECT_EQ(records[1]->links.next, &owner.allocations);
    for (__SvcAllocation *record : records) {
        kqg_emu_allocation info{};
        EXPECT_EQ(kqg_emu_get_allocation(record->hKernel, &info), 0);
        EXPECT_EQ(info.resource, owner.hKernelResource);
        EXPECT_EQ(record->pOwner, &owner);
        EXPECT_EQ(record->hList, record->hKernel);
        EXPECT_EQ(mmGetKMHandle(record), record->hKernel);
        EXPECT_EQ(record->pListIndices, record->listIndices);
        EXPECT_TRUE(allIndicesNone(record));
        EXPECT_EQ(record->managed, 0u);
        EXPECT_EQ(record->listOffset, 0u);
    }
    EXPECT_EQ(records[0]->descriptorWord, 0x3u);
    EXPECT_EQ(records[1]->descriptorWord, 0u);
    EXPECT_EQ(freeResource(&owner), 0);
    EXPECT_EQ(owner.hKernelResource, 0u);
    // Null, not a link back to itself as in an empty circular list: the owner has to be set up
    // again before its list can be walked.
    EXPECT_EQ(owner.allocations.next, nullptr) << "the resource record is cleared";
}

// Wrapping records kernel allocations made elsewhere without creating anything.
TEST_F(FrontEndTest, EntriesWithAHandleWrapExistingAllocations)
{
    Descriptor a, b;
    std::vector<MMARG_ALLOC_ENTRY> entries(2);
    entries[0].pDescriptor = a.bytes.data();
    entries[1].pDescriptor = b.bytes.data();
    entries[0].descriptorSize = entries[1].descriptorSize = MM_DESCRIPTOR_SIZE;
    // Goes straight to the service layer, so the two allocations and their resource exist in the
    // kernel before the front end has any record of them.
    __SvcResource maker{};
    MMARG_ALLOC arg{};
    arg.pOwner = &maker;
    arg.count = 2;
    arg.pEntries = entries.data();
    __SvcCreateAllocationRetInfoRec made{};
    ASSERT_EQ(__svcCreateAllocation(service_.get(), &arg, &made), 0);

    __SvcResource owner{};
    // With the resource handle set beforehand, wrapping keeps it, and the later release has a
    // resource to destroy.
    owner.hKernelResource = made.hResource;
    const size_t from = kqg_emu_escape_count();
    std::vector<__SvcAllocation *> records =
        allocate({&a, &b}, &owner, {made.hAllocations[0], made.hAllocations[1]});
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(kqg_emu_escape_count(), from) << "nothing is created";
    EXPECT_EQ(owner.hKernelResource, made.hResource);
    EXPECT_EQ(owner.pService, service_.get());
    EXPECT_EQ(records[0]->hKernel, made.hAllocations[0]);
    EXPECT_EQ(records[1]->hList, made.hAllocations[1]);
    EXPECT_EQ(freeResource(&owner), 0);
    // One request naming the resource covers both allocations, so a wrapped resource is destroyed
    // in the same way as a created one.
    const std::vector<kqg_emu_escape> destroys = escapesOf(ICD_ESC_DESTROY_ALLOCATION, from);
    ASSERT_EQ(destroys.size(), 1u);
    EXPECT_EQ(get32(destroys[0].command, 12), made.hResource) << "the whole resource goes";
}

TEST_F(FrontEndTest, ThePhysicalAddressIsTakenWhenTheDescriptorAsksForIt)
{
    struct Case {
        const char *what;
        unsigned char byte61;
        uint64_t preset;  // descriptor's first 64-bit word before creation
        bool wrap;
        bool valid;
    };
    // Bit 0x40 of byte 61 asks for the address. When creating, the address comes from the kernel;
    // when wrapping, it comes from the descriptor's first word, where zero counts as no address.
    // In the second case 0x5000000 is preset but not asked for, so the record reports 0.
    const Case cases[] = {
        {"the kernel fills it in", 0x40, 0, false, true},
        {"not asked for", 0x00, 0x5000000, false, false},
        {"wrapped with an address", 0x40, 0x7000000, true, true},
        {"wrapped without an address", 0x40, 0, true, false},
    };
    for (const Case &c : cases) {
        Descriptor d;
        d.bytes[61] = c.byte61;
        put64(d.bytes.data(), 0, c.preset);
        std::vector<uint32_t> existing;
        // The wrapped allocation is made with a descriptor of its own, so the preset address can
        // reach the record only through d.
        if (c.wrap)
            existing.push_back(kernelAllocation(service_.get()));
        std::vector<__SvcAllocation *> records = allocate({&d}, nullptr, existing);
        ASSERT_EQ(records.size(), 1u) << c.what;
        __SvcAllocation *record = records[0];
        EXPECT_EQ(record->physicalAddressValid, c.valid ? 1u : 0u) << c.what;
        uint64_t expected = c.wrap ? c.preset : 0;
        if (!c.wrap && c.valid) {
            kqg_emu_allocation info{};
            ASSERT_EQ(kqg_emu_get_allocation(record->hKernel, &info), 0);
            expected = info.gpu_address;
        }
        EXPECT_EQ(mmGetAllocationPhysicalAddress(record), expected) << c.what;
        EXPECT_EQ(freeList(records), 0);
    }
}

TEST_F(FrontEndTest, ADiscardingLockReportsWhetherTheKernelChangedTheHandle)
{
    for (bool renamed : {false, true}) {
        SCOPED_TRACE(renamed ? "a new handle" : "the same handle");
        Descriptor d;
        std::vector<__SvcAllocation *> records = allocate({&d});
        __SvcAllocation *record = records[0];
        // Referencing puts the record into the open buffer and gives it a list index and a
        // tracking index, which the lock then either keeps or resets.
        reference(record);
        const uint32_t before = record->hKernel;
        const uint32_t listIndex = record->listIndices[0];
        const uint32_t trackingIndex = record->trackingIndices[0];
        ASSERT_NE(listIndex, SVC_INDEX_NONE);
        kqg_emu_rename_on_discard(renamed ? 1 : 0);
        MMARG_LOCK request{};
        // Neither 0 nor 1, so the lock has to write the field in both cases to pass.
        request.handleChanged = 7;
        ASSERT_EQ(lock(record, MM_LOCK_DISCARD, &request), 0);
        kqg_emu_allocation info{};
        ASSERT_EQ(kqg_emu_get_allocation(record->hKernel, &info), 0);
        // The address is compared with the memory behind the record's current handle, so after a
        // rename it must belong to the new allocation.
        EXPECT_EQ(request.pCpuAddress, info.memory);
        if (renamed) {
            EXPECT_EQ(request.handleChanged, 1u);
            EXPECT_NE(record->hKernel, before);
            EXPECT_EQ(record->hList, record->hKernel);
            EXPECT_TRUE(allIndicesNone(record)) << "all eight indices are reset";
        } else {
            EXPECT_EQ(request.handleChanged, 0u);
            EXPECT_EQ(record->hKernel, before);
            EXPECT_EQ(record->listIndices[0], listIndex);
            EXPECT_EQ(record->trackingIndices[0], trackingIndex);
        }
        // Submitting first means no open buffer holds the record any more, so freeList does not
        // have to put the release off.
        ASSERT_EQ(cmFlush(service_.get(), 0), 0);
        EXPECT_EQ(unlock(records), 0);
        EXPECT_EQ(freeList(records), 0);
    }
}

// A renaming lock clears the record's index slots, yet the open buffer still holds the
// record in its tracking table until it is submitted.
TEST_F(FrontEndTest, ARecordRenamedWhileTheOpenBufferHoldsItWaitsForTheSubmission)
{
    for (bool byResource : {false, true}) {
        SCOPED_TRACE(byResource ? "released with its resource" : "released by list");
        Descriptor d;
        __SvcResource owner{};
        std::vector<__SvcAllocation *> records = allocate({&d}, byResource ? &owner : nullptr);
        reference(records[0]);
        kqg_emu_rename_on_discard(1);
        ASSERT_EQ(lock(records[0], MM_LOCK_DISCARD), 0);
        EXPECT_EQ(unlock(records), 0);
        // With the indices gone, the record itself no longer shows that it is in use. A release
        // that looked at the indices alone would destroy the allocation while the buffer still
        // needs it.
        ASSERT_TRUE(allIndicesNone(records[0]));
        // Read now because the release below gives up the record, while the kernel handle is still
        // needed to query the allocation.
        const uint32_t renamed = records[0]->hKernel;
        EXPECT_EQ(byResource ? freeResource(&owner) : freeList(records), 0);
        kqg_emu_allocation info{};
        // 0 means the kernel still knows the handle; -1 after the flush means it is gone.
        EXPECT_EQ(kqg_emu_get_allocation(renamed, &info), 0) << "released before submission";
        ASSERT_EQ(cmFlush(service_.get(), 0), 0);
        EXPECT_EQ(kqg_emu_get_allocation(renamed, &info), -1);
    }
}

TEST_F(FrontEndTest, AFailedLockLeavesNoAddressBehind)
{
    Descriptor d;
    std::vector<__SvcAllocation *> records = allocate({&d});
    kqg_emu_fail_escape(ICD_ESC_LOCK_ALLOCATION, 0xC0000059, 1);
    MMARG_LOCK request{};
    // Starts as a non-null pointer, so the null found afterwards must have been written by the
    // failing lock.
    request.pCpuAddress = &request;
    // Captures what the lock prints while the lambda runs. The status is cast to int because the
    // entry returns it as a signed value, although the message shows it in hexadecimal.
    const std::string text = cmtest::printed(
        [&] { EXPECT_EQ(lock(records[0], 0, &request), static_cast<int>(0xC0000059)); });
    EXPECT_EQ(request.pCpuAddress, nullptr);
    EXPECT_NE(text.find("mmLock : lock failed ! RetStatus = 0xc0000059\n"), std::string::npos)
        << text;
    EXPECT_EQ(freeList(records), 0);
}

TEST_F(FrontEndTest, AReferencedResourceIsReleasedAfterTheNextSubmissionAndNotBefore)
{
    cmAllocationTracking(service_.get(), 0, 1);
    Descriptor a, b;
    __SvcResource owner{};
    std::vector<__SvcAllocation *> records = allocate({&a, &b}, &owner);
    const uint32_t resource = owner.hKernelResource;
    // One of the two allocations is referenced, yet both must wait, because the resource is
    // destroyed as a whole.
    reference(records[1]);
    ASSERT_EQ(states_[0][1].pAllocation, records[1]);
    const size_t from = kqg_emu_escape_count();
    EXPECT_EQ(freeResource(&owner), 0);
    // The caller's resource record is cleared at once although the kernel resource lives on, so
    // the waiting release has to carry the handle itself. That is why the test saved it in
    // resource beforehand.
    EXPECT_EQ(owner.hKernelResource, 0u);
    EXPECT_EQ(owner.allocations.next, nullptr);
    EXPECT_EQ(states_[0][1].pAllocation, nullptr) << "no relocation slot keeps it";
    EXPECT_EQ(kqg_emu_allocation_count(), 2u);
    EXPECT_TRUE(escapesOf(ICD_ESC_DESTROY_ALLOCATION, from).empty());

    ASSERT_EQ(cmFlush(service_.get(), 0), 0);
    // The order matters: the render request still refers to the allocation, so the destroy request
    // has to follow it.
    const std::vector<kqg_emu_escape> sent = escapesSince(from);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].code, ICD_ESC_RENDER);
    EXPECT_EQ(sent[1].code, ICD_ESC_DESTROY_ALLOCATION);
    EXPECT_EQ(get32(sent[1].command, 12), resource);
    EXPECT_EQ(kqg_emu_allocation_count(), 0u);
}

TEST_F(FrontEndTest, AListReleasesAtOnceWhatTheOpenBufferDoesNotReference)
{
    Descriptor a, b, c;
    std::vector<__SvcAllocation *> records = allocate({&a, &b, &c});
    reference(records[1]);
    // Handles are copied out before freeList, since the records are not to be read after it.
    const uint32_t waiting = records[1]->hKernel;
    const uint32_t released[] = {records[0]->hKernel, records[2]->hKernel};
    const size_t from = kqg_emu_escape_count();
    // The null entry is skipped, neither ending the list nor counting: the request below carries 2
    // handles, for the first and third records.
    EXPECT_EQ(freeList({records[0], nullptr, records[1], records[2]}), 0);
    const std::vector<kqg_emu_escape> destroys = escapesOf(ICD_ESC_DESTROY_ALLOCATION, from);
    ASSERT_EQ(destroys.size(), 1u);
    EXPECT_EQ(get32(destroys[0].command, 24), 2u) << "one request for both";
    kqg_emu_allocation info{};
    for (uint32_t handle : released)
        EXPECT_EQ(kqg_emu_get_allocation(handle, &info), -1);
    EXPECT_EQ(kqg_emu_get_allocation(waiting, &info), 0);

    ASSERT_EQ(cmFlush(service_.get(), 0), 0);
    EXPECT_EQ(kqg_emu_get_allocation(waiting, &info), -1);
}

TEST_F(FrontEndTest, WaitingReleasesGoOutInBatchesOfFiftyOne)
{
    std::vector<Descriptor> descriptors(120, Descriptor(64));
    std::vector<__SvcAllocation *> records;
    // Creation is split the same way, with first at 0, 51 and 102, so the last batch holds the 18
    // records from 102 to 119.
    for (size_t first = 0; first < descriptors.size(); first += 51) {
        std::vector<Descriptor *> batch;
        for (size_t j = first; j < descriptors.size() && j < first + 51; ++j)
            batch.push_back(&descriptors[j]);
        for (__SvcAllocation *record : allocate(batch))
            records.push_back(record);
    }
    ASSERT_EQ(records.size(), 120u);
    // With all 120 records referenced, freeList sends nothing and leaves them all to the flush,
    // which needs three requests: 51 + 51 + 18.
    for (__SvcAllocation *record : records)
        reference(record);
    const size_t from = kqg_emu_escape_count();
    EXPECT_EQ(freeList(records), 0);
    EXPECT_EQ(kqg_emu_escape_count(), from);
    ASSERT_EQ(cmFlush(service_.get(), 0), 0);
    const std::vector<kqg_emu_escape> destroys = escapesOf(ICD_ESC_DESTROY_ALLOCATION, from);
    ASSERT_EQ(destroys.size(), 3u);
    EXPECT_EQ(get32(destroys[0].command, 24), 51u);
    EXPECT_EQ(get32(destroys[1].command, 24), 51u);
    EXPECT_EQ(get32(destroys[2].command, 24), 18u);
}

// The flush empties a context's release lists after submitting that context's buffer,
// so the release must wait on the lists of the context whose buffer references it.
TEST_F(FrontEndTest, AReleaseWaitsForTheSubmissionOfTheContextThatReferencesIt)
{
    Descriptor a, b;
    __SvcResource owner{};
    // One allocation without an owner and one with, so that both the release by list and the
    // release by resource are checked against the selected context.
    std::vector<__SvcAllocation *> listed = allocate({&a});
    std::vector<__SvcAllocation *> owned = allocate({&b}, &owner);
    // Under this selection the references below go to a context other than context 0, whose buffer
    // stays empty, as its count of free dwords confirms after the flush.
    cmSetGPUSelection(service_.get(), 2);
    reference(listed[0]);
    reference(owned[0]);
    EXPECT_EQ(freeList(listed), 0);
    EXPECT_EQ(freeResource(&owner), 0);
    // Both allocations are still there, so neither release took the empty buffer of context 0 as a
    // sign that nothing was pending.
    EXPECT_EQ(kqg_emu_allocation_count(), 2u);
    ASSERT_EQ(cmFlush(service_.get(), 0), 0);
    EXPECT_EQ(context(0).freeDwords, context(0).bufferDwords - CM_RESERVED_DWORDS)
        << "context 0 held no commands";
    EXPECT_EQ(kqg_emu_allocation_count(), 0u);
    // Puts the selection back so that what the fixture does after the test body runs with context
    // 0 again.
    cmSetGPUSelection(service_.get(), 1);
}

TEST_F(FrontEndTest, PatchInformationComesFromSubCode44AndTheListOffset)
{
    Descriptor d;
    std::vector<__SvcAllocation *> records = allocate({&d});
    __SvcAllocation *record = records[0];
    // Set by hand to show that the offset is read from the record, while the patch value comes
    // from the kernel.
    record->listOffset = 0x40;
    uint32_t patch = 0, offset = 0;
    const size_t from = kqg_emu_escape_count();
    EXPECT_EQ(mmGetAllocationPatchInfo(service_.get(), record, &patch, &offset), 0);
    kqg_emu_allocation info{};
    ASSERT_EQ(kqg_emu_get_allocation(record->hKernel, &info), 0);
    // The patch value is 32 bits wide, so it is the low half of the GPU address.
    EXPECT_EQ(patch, static_cast<uint32_t>(info.gpu_address));
    EXPECT_EQ(offset, 0x40u);
    // at(0) throws if no request was sent, which fails the test instead of reading past an empty
    // vector.
    const kqg_emu_escape escape = escapesSince(from).at(0);
    const unsigned char *payload = escape.command + 24;
    EXPECT_EQ(escape.code, ICD_ESC_GENERIC);
    EXPECT_EQ(get32(escape.command, 16), context(0).hContext);
    EXPECT_EQ(get32(payload, 0), 44u);
    // The request carries pointers, not values: the address of hList with its size of 4 bytes as
    // input, and the address of the caller's patch variable, also 4 bytes, for the result. Both
    // must stay valid during the call.
    EXPECT_EQ(get64(payload, 4), reinterpret_cast<uintptr_t>(&record->hList));
    EXPECT_EQ(get32(payload, 12), 4u);
    EXPECT_EQ(get64(payload, 16), reinterpret_cast<uintptr_t>(&patch));
    EXPECT_EQ(get32(payload, 24), 4u);
    EXPECT_EQ(freeList(records), 0);
}

// What the service record's fence callbacks were last asked.
struct FenceCalls {
    // The defaults differ from what the test expects: word starts as all ones because the hook
    // should pass 0, and contentBit starts as 0 because it should pass 1.
    __ServiceRec *service = nullptr;
    void *fenceObject = nullptr;
    uint64_t value = 0;
    uint32_t word = 0xffffffff;
    uint32_t contentBit = 0;
    uint32_t **writePointer = nullptr;
};
// Global because the callbacks are plain function pointers that get no argument for test state.
FenceCalls calls;
void *table[SVC_MAX_GPU_CONTEXT];

int sendFence(__ServiceRec *service, void *fenceObject, uint64_t value, uint32_t word,
              uint32_t contentBit, uint32_t **writePointer)
{
    // The braces fill the members in declaration order, so FenceCalls and this list have to change
    // together.
    calls = {service, fenceObject, value, word, contentBit, writePointer};
    *writePointer += 2;
    // An arbitrary value that lets the test see the callback's result passed through by
    // mmSendFence.
    return 5;
}

uint64_t currentFence(__ServiceRec *service, void *fenceObject)
{
    // Sets just these two members, so whatever an earlier sendFence recorded stays in the others.
    calls.service = service;
    calls.fenceObject = fenceObject;
    return 0x1234;
}

void **activeDevice(__ServiceRec *service)
{
    calls.service = service;
    return table;
}

TEST_F(FrontEndTest, TheFenceHooksHandTheContextsFenceObjectToTheCallbacks)
{
    int fenceObject = 0;
    __ServiceRec *service = service_.get();
    service->fenceObjects[3] = &fenceObject;
    service->pfnSendFence = sendFence;
    service->pfnGetCurrentFence = currentFence;
    service->pfnGetActiveDevice = activeDevice;
    uint32_t words[4] = {};
    uint32_t *writePointer = words;
    // SVC_MAX_GPU_CONTEXT + 3 wraps to slot 3, the one filled above; an identifier used without
    // wrapping would index past the table.
    EXPECT_EQ(mmSendFence(service, 0x99, &writePointer, SVC_MAX_GPU_CONTEXT + 3, 1), 5);
    EXPECT_EQ(calls.service, service);
    EXPECT_EQ(calls.fenceObject, &fenceObject) << "the identifier is taken modulo 32";
    EXPECT_EQ(calls.value, 0x99u);
    EXPECT_EQ(calls.word, 0u);
    EXPECT_EQ(calls.contentBit, 1u);
    EXPECT_EQ(calls.writePointer, &writePointer);
    // The callback moved the caller's own pointer by two words, which works because the hook
    // passes on its address and not a copy.
    EXPECT_EQ(writePointer, words + 2);
    // Cleared because sendFence already stored the same fence object; without this the check after
    // mmGetCurrentFence would pass even if that callback had not run.
    calls = {};
    EXPECT_EQ(mmGetCurrentFence(service, 3), 0x1234u);
    EXPECT_EQ(calls.fenceObject, &fenceObject);
    EXPECT_EQ(mmGetActiveDevice(service), table);

    // Besides setting up the second half, this removes the pointer to a local variable from the
    // service record, which outlives the test body.
    service->fenceObjects[3] = nullptr;
    service->pfnSendFence = nullptr;
    service->pfnGetCurrentFence = nullptr;
    service->pfnGetActiveDevice = nullptr;
    writePointer = words;
    EXPECT_EQ(mmSendFence(service, 0x99, &writePointer, 3, 1), 0);
    EXPECT_EQ(writePointer, words) << "no fence is written without a callback";
    EXPECT_EQ(mmGetCurrentFence(service, 3), 0u);
    // Without a callback the result is still a table that can be indexed, with a null in each
    // slot, so callers may look up a context without first checking the table pointer.
    void **contexts = mmGetActiveDevice(service);
    ASSERT_NE(contexts, nullptr);
    for (unsigned i = 0; i < SVC_DEVICE_INDEX_SLOTS * SVC_MAX_GPU_CONTEXT; ++i)
        EXPECT_EQ(contexts[i], nullptr) << "no context is current: " << i;
}

TEST_F(FrontEndTest, TheEntriesThatDoNothingSendNothing)
{
    const size_t from = kqg_emu_escape_count();
    __ServiceRec *service = service_.get();
    // Filled with non-zero values so that an mmInitalize that stored something would leave a trace
    // in the checks at the end.
    MMARG_INIT init{};
    init.allocationManager = 1;
    init.pServer = &init;
    mmInitalize(service, &init);
    mmInitalizeDc(service, nullptr);
    mmUpdateEvent(service, nullptr);
    mmRemoveEvent(service, nullptr);
    mmDestroyDc(service, nullptr);
    // The service stays usable after this call: the entries below still take it, and its fields
    // are read at the end.
    mmDestroy(service);
    EXPECT_EQ(mmMap(service, nullptr), 0);
    EXPECT_EQ(mmUnMap(service, nullptr), 0);
    EXPECT_EQ(mmSync(service, nullptr), 0);
    EXPECT_EQ(mmRegisterEvent(service, nullptr), 0);
    EXPECT_EQ(kqg_emu_escape_count(), from);
    EXPECT_EQ(service->pfnSendFence, nullptr) << "mmInitalize keeps nothing";
    EXPECT_EQ(service->pDevice->pAllocationManager, nullptr);
}

}  // namespace
