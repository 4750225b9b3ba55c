// Kernel allocations: what escapes 6 to 9 carry, the busy retry of a discarding lock,
// and the entries that do nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mm_test_display.h"
#include "platform/esc_icd_linux.h"
#include "platform/mm_icd_linux.h"
#include "support/record_fields.h"

namespace {

using kqgtest::escapesOf;
using kqgtest::escapesSince;
using kqgtest::get32;
using kqgtest::get64;
using kqgtest::put32;
using mmtest::Descriptor;
using mmtest::MemoryTest;

// These status codes have the top bit set, so as ints they are negative. The casts let EXPECT_EQ
// compare them with the int results of the calls without mixing signed and unsigned operands.
constexpr int kStatusKernelRefused = static_cast<int>(0x80000002u);
constexpr int kStatusInvalidRequest = static_cast<int>(0x80000003u);
constexpr int kStatusFailed = static_cast<int>(0x80000008u);
// Stays unsigned because it is handed to kqg_emu_fail_escape and compared with an escape's status.
// A lock returns this code unchanged, so the test that checks a lock's result casts it to int.
constexpr uint32_t kBusy = 0xC0000059;

using KernelAllocationTest = MemoryTest;

// The three descriptors differ only in word 112 and byte 55, the two places whose copies the
// kernel entry must carry.
TEST_F(KernelAllocationTest, EachEntryCarriesItsRequestAndTheDescriptorsCopies)
{
    Descriptor plain, primary, noisy;
    put32(plain.bytes.data(), 112, 0x11112222);
    primary.bytes[55] = 0x02;
    put32(primary.bytes.data(), 112, 7);
    // 0xfd is 1111 1101 in binary, so the expected copy is 0. A copy that only asked whether byte
    // 55 is nonzero would yield 1 and fail here.
    noisy.bytes[55] = 0xfd;  // every bit but bit 1
    // Taken before the call so that escapesOf looks only at what this allocation sends, not at
    // escapes left by the fixture's setup.
    const size_t from = kqg_emu_escape_count();
    std::vector<__SvcAllocation *> records = allocate({&plain, &primary, &noisy});
    ASSERT_EQ(records.size(), 3u);

    const std::vector<kqg_emu_escape> creations = escapesOf(ICD_ESC_CREATE_ALLOCATION, from);
    ASSERT_EQ(creations.size(), 1u);
    const kqg_emu_escape &escape = creations[0];
    EXPECT_EQ(get32(escape.command, 8), device_.hSecondDevice);
    // One request carries all three allocations; the count is not split over several escapes.
    EXPECT_EQ(get32(escape.command, 16), 3u);
    EXPECT_EQ(get64(escape.command, 32), reinterpret_cast<uintptr_t>(mmtest::kPrivateData));
    EXPECT_EQ(get32(escape.command, 40), 8u);

    const Descriptor *descriptors[] = {&plain, &primary, &noisy};
    const uint32_t words[] = {0x11112222, 7, 0};
    const unsigned char bits[] = {0, 1, 0};
    for (size_t j = 0; j < records.size(); ++j) {
        kqg_emu_allocation info{};
        ASSERT_EQ(kqg_emu_get_allocation(records[j]->hKernel, &info), 0) << j;
        // The word at 8 rises by one per entry in request order: 0x100, 0x101, 0x102.
        EXPECT_EQ(get64(info.entry, 8), 0x100 + j);
        // The entry holds the address of the caller's descriptor bytes, so the expected value is a
        // pointer and not a copy of the contents.
        EXPECT_EQ(get64(info.entry, 16), reinterpret_cast<uintptr_t>(descriptors[j]->bytes.data()));
        EXPECT_EQ(get32(info.entry, 24), MM_DESCRIPTOR_SIZE);
        EXPECT_EQ(get32(info.entry, 28), words[j]) << "descriptor word 112 of entry " << j;
        // The entry stores the bit as 0 or 1, not as the masked value: byte 55 of the second
        // descriptor is 0x02 and arrives as 1.
        EXPECT_EQ(info.entry[32], bits[j]) << "bit 1 of descriptor byte 55 of entry " << j;
        EXPECT_EQ(info.size, 4096u);
    }
    EXPECT_EQ(freeList(records), 0);
}

// An owner without a kernel resource asks for one; an owner with one names it.
TEST_F(KernelAllocationTest, TheOwnersHandleDecidesTheCreateResourceBit)
{
    Descriptor d;
    __SvcResource owner{};
    struct Step {
        const char *what;
        __SvcResource *owner;
        bool createBit;
    };
    // The order matters. The second step makes the call fill in the owner's handle, and the third
    // step, which points at the same owner, relies on finding it there.
    const Step steps[] = {{"no owner", nullptr, false},
                          {"an owner with handle 0", &owner, true},
                          {"an owner with a handle", &owner, false}};
    std::vector<__SvcAllocation *> loose;
    for (const Step &step : steps) {
        // Read before the call, because allocate writes a new handle into an owner that has none.
        // Reading it afterwards would compare the request with the answer.
        const uint32_t sent = step.owner ? step.owner->hKernelResource : 0;
        const size_t from = kqg_emu_escape_count();
        std::vector<__SvcAllocation *> records = allocate({&d}, step.owner);
        ASSERT_EQ(records.size(), 1u) << step.what;
        // The vector is a temporary, so the escape is copied out of it. With no creation sent,
        // at(0) throws and the test fails instead of reading past the end.
        const kqg_emu_escape escape = escapesOf(ICD_ESC_CREATE_ALLOCATION, from).at(0);
        EXPECT_EQ(get32(escape.command, 12), sent) << step.what;
        EXPECT_EQ(get32(escape.command, 44), step.createBit ? 1u : 0u) << step.what;
        if (step.owner) {
            EXPECT_NE(owner.hKernelResource, 0u) << step.what;
            // Holds in both owner steps: a new handle comes from result word 12, and a handle that
            // was already there is answered with the same value.
            EXPECT_EQ(owner.hKernelResource, get32(escape.result, 12)) << step.what;
        } else {
            // Allocations without an owner are not released by freeResource, so they are collected
            // for freeList.
            loose.push_back(records[0]);
        }
    }
    // Both owned allocations share one kernel resource and the ownerless one made none, hence 1
    // after three creations.
    EXPECT_EQ(kqg_emu_resource_count(), 1u);
    EXPECT_EQ(freeResource(&owner), 0);
    EXPECT_EQ(freeList(loose), 0);
}

TEST_F(KernelAllocationTest, FiftyOneAllocationsGoInOneRequestAndMoreAreRefusedUnsent)
{
    // The vector gets its full size before addresses are taken, so no later growth can invalidate
    // the pointers in the list.
    std::vector<Descriptor> descriptors(52, Descriptor(64));
    std::vector<Descriptor *> all;
    for (Descriptor &d : descriptors)
        all.push_back(&d);
    const std::vector<Descriptor *> fiftyOne(all.begin(), all.begin() + 51);
    size_t from = kqg_emu_escape_count();
    std::vector<__SvcAllocation *> records = allocate(fiftyOne);
    ASSERT_EQ(escapesOf(ICD_ESC_CREATE_ALLOCATION, from).size(), 1u);
    EXPECT_EQ(kqg_emu_allocation_count(), 51u);
    EXPECT_EQ(freeList(records), 0);

    // Restarted here and checked once at the end, so it covers both refused attempts below.
    from = kqg_emu_escape_count();
    // The limit is tested at two levels: first by calling __svcCreateAllocation directly, then
    // through the allocate helper, whose path also prints the failure message.
    std::vector<MMARG_ALLOC_ENTRY> entries(52);
    MMARG_ALLOC arg{};
    arg.count = 52;
    arg.pEntries = entries.data();
    __SvcCreateAllocationRetInfoRec result{};
    EXPECT_EQ(__svcCreateAllocation(service_.get(), &arg, &result), kStatusInvalidRequest);
    int status = 0;
    // The lambda drops the returned records, so the status comes back through the pointer while
    // printed returns the text.
    std::string text = cmtest::printed([&] { allocate(all, nullptr, {}, &status); });
    EXPECT_EQ(status, kStatusInvalidRequest);
    EXPECT_NE(text.find("mmAlloc : create allocation failed !\n"), std::string::npos) << text;
    EXPECT_EQ(kqg_emu_escape_count(), from) << "nothing was sent";
}

TEST_F(KernelAllocationTest, ACreationTheKernelRefusesReportsOutOfMemory)
{
    Descriptor d;
    // The last argument is how many requests are refused. The caller sees kStatusKernelRefused,
    // not this raw kernel code.
    kqg_emu_fail_escape(ICD_ESC_CREATE_ALLOCATION, 0xC000000D, 1);
    int status = 0;
    std::string text = cmtest::printed([&] { EXPECT_TRUE(allocate({&d}, nullptr, {}, &status).empty()); });
    EXPECT_EQ(status, kStatusKernelRefused);
    EXPECT_NE(text.find("mmAlloc : create allocation failed !\n"), std::string::npos) << text;
}

// A busy discarding lock submits what is pending, then asks once more with bit 8.
TEST_F(KernelAllocationTest, ABusyDiscardingLockIsRetriedOnceAfterAFlush)
{
    Descriptor d;
    std::vector<__SvcAllocation *> records = allocate({&d});
    // Leaves work pending, so that the flush between the two locks shows up as a render escape.
    emit(8);
    kqg_emu_fail_escape(ICD_ESC_LOCK_ALLOCATION, kBusy, 1);
    const size_t from = kqg_emu_escape_count();
    // Each field gets its own value so that swapped words would be noticed, and kernelValue needs
    // more than 32 bits so that a truncated copy would be too.
    MMARG_LOCK request{};
    request.kernelWord0 = 0x21;
    request.kernelWord1 = 0x22;
    request.kernelValue = 0x2323232323;
    // 0x90 is 0x80, the discard bit that permits the retry, plus 0x10, which alone does not.
    ASSERT_EQ(lock(records[0], 0x90, &request), 0);

    // Escapes of every kind are listed here, so a size of three also proves that nothing else was
    // sent.
    const std::vector<kqg_emu_escape> sent = escapesSince(from);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].code, ICD_ESC_LOCK_ALLOCATION);
    EXPECT_EQ(sent[0].status, kBusy);
    EXPECT_EQ(sent[1].code, ICD_ESC_RENDER) << "the pending buffer is submitted in between";
    EXPECT_EQ(sent[2].code, ICD_ESC_LOCK_ALLOCATION);
    EXPECT_EQ(get32(sent[0].command, 12), records[0]->hKernel);
    EXPECT_EQ(get32(sent[0].command, 16), 0x21u);
    EXPECT_EQ(get32(sent[0].command, 20), 0x22u);
    EXPECT_EQ(get64(sent[0].command, 32), 0x2323232323u);
    EXPECT_EQ(get32(sent[0].command, 48), 0x90u);
    // The retry is copied so that its flags word can be set back from 0x190 (0x90 plus 0x100) to
    // 0x90. Comparing all 96 bytes then catches a change in any other field.
    unsigned char retry[96];
    memcpy(retry, sent[2].command, sizeof(retry));
    EXPECT_EQ(get32(retry, 48), 0x190u);
    put32(retry, 48, 0x90);
    EXPECT_EQ(memcmp(retry, sent[0].command, sizeof(retry)), 0) << "the retry differs only in bit 8";

    kqg_emu_allocation info{};
    ASSERT_EQ(kqg_emu_get_allocation(records[0]->hKernel, &info), 0);
    EXPECT_EQ(request.pCpuAddress, info.memory);
    EXPECT_EQ(unlock(records), 0);
    EXPECT_EQ(freeList(records), 0);
}

// Each case counts lock escapes and submissions separately, which tells a missing retry from a
// missing flush.
TEST_F(KernelAllocationTest, OnlyADiscardingLockIsRetriedAndOnlyOnce)
{
    struct Case {
        uint32_t flags;
        unsigned busyAnswers;
        size_t locksSent;
        size_t submissions;
        bool locked;
    };
    const Case cases[] = {
        {0x10, 1, 1, 0, false},  // no discard: no flush, no retry
        {0x80, 2, 2, 1, false},  // busy again after the flush: the second answer stands
        {0x80, 0, 1, 0, true},   // not busy
    };
    Descriptor d;
    std::vector<__SvcAllocation *> records = allocate({&d});
    for (const Case &c : cases) {
        // Gives every round pending work, so that an unwanted flush would raise the submission
        // count.
        emit(4);
        const size_t from = kqg_emu_escape_count();
        const size_t submitted = kqg_emu_submission_count();
        if (c.busyAnswers)
            kqg_emu_fail_escape(ICD_ESC_LOCK_ALLOCATION, kBusy, c.busyAnswers);
        MMARG_LOCK request{};
        // Both outputs start with junk, so the checks below prove that the lock itself resets
        // them: the address becomes null on failure and handleChanged becomes 0 in every case.
        request.pCpuAddress = &request;
        request.handleChanged = 7;
        const int status = lock(records[0], c.flags, &request);
        EXPECT_EQ(status, c.locked ? 0 : static_cast<int>(kBusy)) << c.flags;
        EXPECT_EQ(escapesOf(ICD_ESC_LOCK_ALLOCATION, from).size(), c.locksSent) << c.flags;
        EXPECT_EQ(kqg_emu_submission_count() - submitted, c.submissions) << c.flags;
        EXPECT_EQ(request.pCpuAddress != nullptr, c.locked) << c.flags;
        EXPECT_EQ(request.handleChanged, 0u) << c.flags;
        // Only the successful round holds a lock, so only that round may release one.
        if (c.locked) {
            EXPECT_EQ(unlock(records), 0);
        }
        // Submits whatever the round left pending, so the next one starts from its own emit alone.
        cmFlush(service_.get(), 0);
    }
    EXPECT_EQ(freeList(records), 0);
}

TEST_F(KernelAllocationTest, AnUnlockOfThreeAllocationsUnlocksTheFirstOnly)
{
    Descriptor a, b, c;
    std::vector<__SvcAllocation *> records = allocate({&a, &b, &c});
    // Brings each allocation to a lock count of 1, the baseline for the counts expected below.
    for (__SvcAllocation *record : records)
        ASSERT_EQ(lock(record, 0), 0);
    const size_t from = kqg_emu_escape_count();
    EXPECT_EQ(unlock(records), 0);
    const std::vector<kqg_emu_escape> unlocks = escapesOf(ICD_ESC_UNLOCK_ALLOCATION, from);
    ASSERT_EQ(unlocks.size(), 1u);
    EXPECT_EQ(get32(unlocks[0].command, 8), device_.hSecondDevice);
    EXPECT_EQ(get32(unlocks[0].command, 12), 1u);
    // The escape refers to the handle by address, and that address is the hKernel field inside the
    // first record.
    EXPECT_EQ(get64(unlocks[0].command, 24), reinterpret_cast<uintptr_t>(&records[0]->hKernel));
    const uint32_t locks[] = {0, 1, 1};
    for (size_t j = 0; j < records.size(); ++j) {
        kqg_emu_allocation info{};
        ASSERT_EQ(kqg_emu_get_allocation(records[j]->hKernel, &info), 0);
        EXPECT_EQ(info.locks, locks[j]) << j;
    }
    // The other two still hold their locks, so each needs a call in which it comes first.
    EXPECT_EQ(unlock({records[1]}), 0);
    EXPECT_EQ(unlock({records[2]}), 0);
    EXPECT_EQ(freeList(records), 0);
}

TEST_F(KernelAllocationTest, DestroyAndUnlockReportTheKernelsRefusalAsFailed)
{
    Descriptor d;
    std::vector<__SvcAllocation *> records = allocate({&d});
    ASSERT_EQ(lock(records[0], 0), 0);
    // Only one unlock is refused. The lock is still held afterwards, so the second unlock below is
    // answered normally.
    kqg_emu_fail_escape(ICD_ESC_UNLOCK_ALLOCATION, 0xC000000D, 1);
    std::string text = cmtest::printed([&] { EXPECT_EQ(unlock(records), kStatusFailed); });
    EXPECT_NE(text.find("mmUnlock : unlock failed ! RetStatus = 0x80000008\n"), std::string::npos)
        << text;
    EXPECT_EQ(unlock(records), 0);
    uint32_t handle = records[0]->hKernel;
    // Built by hand to reach __svcDestroyAllocation directly. It uses a copy of the handle, and
    // the record stays intact for the final freeList, which succeeds because the refused destroy
    // left the allocation in place.
    __SvcDestroyAllocationInputtRec input{0, &handle, 1};
    kqg_emu_fail_escape(ICD_ESC_DESTROY_ALLOCATION, 0xC000000D, 1);
    EXPECT_EQ(__svcDestroyAllocation(service_.get(), &input), kStatusFailed);
    EXPECT_EQ(freeList(records), 0);
}

TEST_F(KernelAllocationTest, TheDoNothingEntriesSendNothing)
{
    const size_t from = kqg_emu_escape_count();
    MMARG_ALLOC arg{};
    // A nonzero start value shows whether an entry writes to the handle; lockArg starts zeroed for
    // the same purpose.
    uint32_t handle = 0x77;
    unsigned char descriptor[MM_DESCRIPTOR_SIZE] = {};
    AM_LOCK_ARG lockArg{};
    EXPECT_EQ(svcAllocPrimary(service_.get(), &arg), 0);
    EXPECT_EQ(amiKMCreateAllocationDesc(service_.get(), 1, 0x4000, descriptor), 0);
    // The manager's pfnCreateAllocation points to this entry, so a caller gets status 0 but no new
    // handle.
    EXPECT_EQ(amiKMCreateAllocation(service_.get(), descriptor, &handle), 0);
    EXPECT_EQ(amiKMDestroyAllocation(service_.get(), handle), 0);
    EXPECT_EQ(amiKMLockAllocation(service_.get(), &lockArg), 0);
    EXPECT_EQ(amiKMUnLockAllocation(service_.get(), handle), 0);
    EXPECT_EQ(handle, 0x77u);
    EXPECT_EQ(lockArg.cpuAddress, 0u);
    EXPECT_EQ(kqg_emu_escape_count(), from);
}

}  // namespace
