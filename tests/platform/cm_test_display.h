// A display's service record over the emulated kernel, as the video service sets it
// up: the operating-system device of minor 0 (OSDeviceTest), then one GPU context per
// engine with empty release lists, a temporary block and an allocation-state table, and
// a buffer callback that stands in for the chip device's: it writes the four header
// dwords when a buffer is opened and nothing when it is closed (DisplayTest).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulator/kqg_emu.h"
#include "platform/cm_icd_common.h"
#include "platform/ctx_icd_linux.h"
#include "support/emulator_fixture.h"

namespace cmtest {

// Header dwords the chip device writes at the start of every buffer.
constexpr std::array<uint32_t, 4> kHeader = {0xffffffff, 0, 0x10032009, 0};
// Relocation slots of each context's allocation-state table.
constexpr uint32_t kSlots = 96;

// A kernel allocation of the service's device (escape 6), destroyed with the object, and
// an allocation record for it as the video-memory front end makes it: no index slot used.
struct TestAllocation {
    explicit TestAllocation(__ServiceRec &service, uint32_t listOffset = 0);
    ~TestAllocation();
    TestAllocation(const TestAllocation &) = delete;
    TestAllocation &operator=(const TestAllocation &) = delete;

    uint32_t handle() const { return record.hKernel; }

    __ServiceRec &service;
    __SvcAllocation record{};
};

// The operating-system device of minor 0 and a service record on it without GPU
// contexts; the device is destroyed after the test.
class OSDeviceTest : public EmulatorTest {
protected:
    void SetUp() override;
    void TearDown() override;

    __SvcDeviceInfoRec device_{};
    std::unique_ptr<__ServiceRec> service_ = std::make_unique<__ServiceRec>();

private:
    std::array<unsigned char, SVC_DEVICE_INFO_SIZE> deviceInfo_{};
    bool deviceCreated_ = false;
};

class DisplayTest : public OSDeviceTest {
protected:
    void SetUp() override;
    void TearDown() override;

    __SvcGPUContextRec &context(uint32_t i) { return service_->gpuContexts[i]; }
    __SvcGPUContextRec &current() { return context(service_->currentContextIndex); }

    // Puts every context into the reset state, as the chip device does at creation.
    void resetAll();
    // Reserves `dwords` on the selected context; the cursor, or null when refused.
    uint32_t *reserve(int64_t dwords, uint32_t allocations = 0, uint32_t patches = 0);
    // Reserves, writes `dwords` words 0x1000 + n and commits them.
    void emit(uint32_t dwords);
    void commit(uint32_t dwords);
    void addAllocation(__SvcAllocation *allocation, uint32_t *location, uint32_t flags = 0,
                       int64_t offset = 0, uint32_t slot = 1, uint32_t patch = 0);
    void addAllocation(TestAllocation &allocation, uint32_t *location, uint32_t flags = 0,
                       int64_t offset = 0, uint32_t slot = 1, uint32_t patch = 0)
    {
        addAllocation(&allocation.record, location, flags, offset, slot, patch);
    }

    std::vector<kqg_emu_submission> submissions() const;
    std::vector<uint32_t> submittedWords(size_t index) const;
    std::vector<kqg_emu_patch_entry> submittedPatches(size_t index) const;
    std::vector<kqg_emu_allocation_entry> submittedAllocations(size_t index) const;

    // Buffer-callback calls seen, and whether the callback refuses to close a buffer.
    std::vector<CMARG_BROADCAST> broadcasts_;
    bool refuseClose_ = false;

    std::array<DUZ2_AllocationStateTable, SVC_MAX_GPU_CONTEXT> tables_{};
    std::array<std::array<DUZ2_AllocationState, kSlots>, SVC_MAX_GPU_CONTEXT> states_{};

private:
    static int bufferCallback(__ServiceRec *pService, CMARG_BROADCAST *pArg);

    bool contextsCreated_ = false;
};

// Runs `action` with the driver's print switched on and returns what it printed.
std::string printed(const std::function<void()> &action);

}  // namespace cmtest
