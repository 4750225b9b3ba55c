/*
 * Packs test arguments into the memory front end's argument blocks and hands them over with the
 * display's service record. Blocks built here start zeroed, so a field that a helper does not set
 * reaches the front end as zero. The records that allocate returns are the input of lock,
 * reference, unlock and freeList.
 */
#include "mm_test_display.h"

#include "platform/cm_icd_common.h"
#include "support/record_fields.h"

namespace mmtest {

Descriptor::Descriptor(uint32_t size)
{
    kqgtest::put32(bytes.data(), 20, size);
}

void MemoryTest::SetUp()
{
    DisplayTest::SetUp();
    resetAll();
}

std::vector<__SvcAllocation *> MemoryTest::allocate(const std::vector<Descriptor *> &descriptors,
                                                    __SvcResource *owner,
                                                    const std::vector<uint32_t> &handles,
                                                    int *status)
{
    std::vector<MMARG_ALLOC_ENTRY> entries(descriptors.size());
    for (size_t j = 0; j < entries.size(); ++j) {
        // The handle list may be shorter than the descriptor list: entries past its end get 0.
        entries[j].handle = j < handles.size() ? handles[j] : 0;
        entries[j].kernelValue = 0x100 + j;
        entries[j].pDescriptor = descriptors[j]->bytes.data();
        entries[j].descriptorSize = MM_DESCRIPTOR_SIZE;
    }
    MMARG_ALLOC arg{};
    arg.pOwner = owner;
    arg.pPrivateData = const_cast<uint32_t *>(kPrivateData);
    arg.privateDataSize = sizeof(kPrivateData);
    arg.count = static_cast<uint32_t>(entries.size());
    arg.pEntries = entries.data();
    const int result = mmAlloc(service_.get(), &arg);
    if (status)
        *status = result;
    else
        EXPECT_EQ(result, 0);
    std::vector<__SvcAllocation *> records;
    if (result < 0)
        return records;
    // After success, handle no longer holds the input value but the address of the new record.
    for (const MMARG_ALLOC_ENTRY &entry : entries)
        records.push_back(reinterpret_cast<__SvcAllocation *>(entry.handle));
    return records;
}

int MemoryTest::freeList(std::vector<__SvcAllocation *> allocations)
{
    MMARG_FREE arg{};
    arg.count = static_cast<uint32_t>(allocations.size());
    arg.ppAllocations = allocations.data();
    return mmFree(service_.get(), &arg);
}

int MemoryTest::freeResource(__SvcResource *resource)
{
    // The list stays empty (count 0), so the resource alone names what to free.
    MMARG_FREE arg{};
    arg.pResource = resource;
    return mmFree(service_.get(), &arg);
}

int MemoryTest::lock(__SvcAllocation *allocation, uint32_t flags, MMARG_LOCK *request)
{
    MMARG_LOCK local{};
    // A caller's request can carry further fields in and bring results back; without one they are
    // dropped with the local block.
    MMARG_LOCK &arg = request ? *request : local;
    arg.pAllocation = allocation;
    arg.flags = flags;
    return mmLock(service_.get(), &arg);
}

int MemoryTest::unlock(std::vector<__SvcAllocation *> allocations)
{
    MMARG_UNLOCK arg{};
    arg.count = static_cast<uint32_t>(allocations.size());
    arg.ppAllocations = allocations.data();
    return mmUnlock(service_.get(), &arg);
}

void MemoryTest::reference(__SvcAllocation *allocation, uint32_t flags)
{
    uint32_t *cursor = reserve(1, 1, 1);
    ASSERT_NE(cursor, nullptr);
    *cursor = 0;
    // Registered between reserve and commit, while cursor still points at the dword to patch.
    addAllocation(allocation, cursor, flags);
    commit(1);
}

}  // namespace mmtest
