// A display's service record over the emulated kernel (cm_test_display.h) with the
// contexts reset, for tests of the video-memory front end. Every test must release what
// it allocates (EmulatorTest checks that the kernel holds nothing any more).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "cm_test_display.h"
#include "platform/mm_icd_common.h"

namespace mmtest {

// The private data the GPU core hands over with every creation.
inline constexpr uint32_t kPrivateData[2] = {0xbabecafe, 0};

// An allocation descriptor with the fields the front end and the kernel read.
struct Descriptor {
    explicit Descriptor(uint32_t size = 4096);
    std::array<unsigned char, MM_DESCRIPTOR_SIZE> bytes{};
};

class MemoryTest : public cmtest::DisplayTest {
protected:
    void SetUp() override;

    // mmAlloc of one entry per descriptor; entry j hands the kernel the value 0x100 + j
    // and wraps handles[j] when given. The records, or an empty list on failure with
    // the status in *status.
    std::vector<__SvcAllocation *> allocate(const std::vector<Descriptor *> &descriptors,
                                            __SvcResource *owner = nullptr,
                                            const std::vector<uint32_t> &handles = {},
                                            int *status = nullptr);
    int freeList(std::vector<__SvcAllocation *> allocations);
    int freeResource(__SvcResource *resource);
    int lock(__SvcAllocation *allocation, uint32_t flags, MMARG_LOCK *request = nullptr);
    int unlock(std::vector<__SvcAllocation *> allocations);

    // Writes a dword into the selected context's buffer that the allocation patches.
    void reference(__SvcAllocation *allocation, uint32_t flags = 0);
};

}  // namespace mmtest
