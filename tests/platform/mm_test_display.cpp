#include "mm_test_display.h"

#include <cstring>

#include "platform/cm_icd_common.h"

namespace mmtest {

uint32_t get32(const void *record, size_t offset)
{
    uint32_t value;
    memcpy(&value, static_cast<const unsigned char *>(record) + offset, sizeof(value));
    return value;
}

uint64_t get64(const void *record, size_t offset)
{
    uint64_t value;
    memcpy(&value, static_cast<const unsigned char *>(record) + offset, sizeof(value));
    return value;
}

void put32(void *record, size_t offset, uint32_t value)
{
    memcpy(static_cast<unsigned char *>(record) + offset, &value, sizeof(value));
}

void put64(void *record, size_t offset, uint64_t value)
{
    memcpy(static_cast<unsigned char *>(record) + offset, &value, sizeof(value));
}

Descriptor::Descriptor(uint32_t size)
{
    put32(bytes.data(), 20, size);
}

void MemoryTest::SetUp()
{
    DisplayTest::SetUp();
    resetAll();
}

void MemoryTest::TearDown()
{
    EXPECT_EQ(kqg_emu_allocation_count(), 0u) << "allocations left in the kernel";
    EXPECT_EQ(kqg_emu_resource_count(), 0u) << "resources left in the kernel";
    DisplayTest::TearDown();
}

std::vector<__SvcAllocation *> MemoryTest::allocate(const std::vector<Descriptor *> &descriptors,
                                                    __SvcResource *owner,
                                                    const std::vector<uint32_t> &handles,
                                                    int *status)
{
    std::vector<MMARG_ALLOC_ENTRY> entries(descriptors.size());
    for (size_t j = 0; j < entries.size(); ++j) {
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
    MMARG_FREE arg{};
    arg.pResource = resource;
    return mmFree(service_.get(), &arg);
}

int MemoryTest::lock(__SvcAllocation *allocation, uint32_t flags, MMARG_LOCK *request)
{
    MMARG_LOCK local{};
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
    CMARG_ADDALLOCATION arg{};
    arg.pAllocation = allocation;
    arg.flags = flags;
    arg.slotWord = 1;
    arg.pLocation = cursor;
    cmAddAllocation(service_.get(), &arg);
    commit(1);
}

std::vector<kqg_emu_escape> MemoryTest::escapesSince(size_t from) const
{
    std::vector<kqg_emu_escape> escapes;
    for (size_t i = from; i < kqg_emu_escape_count(); ++i) {
        kqg_emu_escape escape{};
        kqg_emu_get_escape(i, &escape);
        escapes.push_back(escape);
    }
    return escapes;
}

std::vector<kqg_emu_escape> MemoryTest::escapesOf(uint32_t code, size_t from) const
{
    std::vector<kqg_emu_escape> escapes;
    for (const kqg_emu_escape &escape : escapesSince(from))
        if (escape.code == code)
            escapes.push_back(escape);
    return escapes;
}

}  // namespace mmtest
