// Chip devices over the emulated kernel, as the front ends make them: each front-end
// device object begins with a display's video-service record and holds the chip device's
// memory behind it. The tests run in private mount and IPC namespaces (the profile file
// lies at a fixed path; the statistics objects have fixed keys and are never removed).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device/DUZ2Device9_exc.h"
#include "emulator/kqg_emu.h"
#include "platform/helper/video_service/video_service.h"
#include "support/emulator_fixture.h"
#include "support/mount_namespace.h"
#include "support/video_stream.h"

namespace devtest {

// One front end's device object. Whatever is still open is closed at destruction.
class FrontEndDevice {
public:
    FrontEndDevice();
    ~FrontEndDevice();
    FrontEndDevice(const FrontEndDevice &) = delete;
    FrontEndDevice &operator=(const FrontEndDevice &) = delete;

    // Opens the display's video service with the chip device as its buffer callback's
    // target; false when it cannot be opened.
    bool open();
    // ChipDevice::Create on the device memory.
    long create();
    // DestroyDevice, then the video service.
    void close();

    DUZ2Device9_exc *device() { return reinterpret_cast<DUZ2Device9_exc *>(deviceMemory()); }
    DUZ2Server_exc *server() { return device()->server; }
    __VideoServiceLinuxRec *record()
    {
        return reinterpret_cast<__VideoServiceLinuxRec *>(memory_.data());
    }
    __ServiceRec *service() { return &record()->service; }
    HWM_PCI_CONFIG_SPACE *pciConfig();
    void *deviceMemory();

    // Reserves `dwords` on the selected GPU context, writes `fill` into them and commits
    // them; false when no space is granted.
    bool emit(uint32_t dwords, uint32_t fill = 0x1000);

private:
    std::vector<uint64_t> memory_;
    kqg_display_info_t info_{};
    bool open_ = false;
    bool created_ = false;
};

// What one accepted submission carried.
using Submission = kqgtest::RecordedSubmission;

Submission submission(size_t index);
Submission lastSubmission();
// The kernel handle behind an allocation record (0 when it has none).
uint32_t kernelHandle(const MM_ALLOCATION_EXC &allocation);
// The allocations the kernel destroyed, oldest first.
std::vector<uint32_t> destroyedHandles();

// The library's device table and a display whose video service is open, in private
// mount and IPC namespaces; the driver directory holds the shipped profile file and the
// option directory is empty.
class ChipDeviceTest : public EmulatorTest {
protected:
    void SetUp() override;
    void TearDown() override;

    void writeOptions(const std::string &text);

    DUZ2Device9_exc *device() { return display_.device(); }
    DUZ2Server_exc *server() { return display_.server(); }
    __ServiceRec *service() { return display_.service(); }

    kqgtest::PrivateMounts mounts_;
    std::string etc_;
    bool initialized_ = false;
    FrontEndDevice display_;
};

// A chip device created on the display.
class CreatedDeviceTest : public ChipDeviceTest {
protected:
    void SetUp() override;
};

}  // namespace devtest
