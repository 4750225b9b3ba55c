// Servers over the emulated kernel: a display's service record as the video service sets
// it up (cmtest::DisplayTest), the server memory a chip device reserves, and the creation
// record it fills.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "emulator/kqg_emu.h"

#include "core/Server_exc.h"
#include "core/rm_view_exc.h"
#include "core/stm_shader_exc.h"
#include "platform/cm_test_display.h"
#include "support/mount_namespace.h"

namespace coretest {

// A field of a packed record, as a value (gtest compares through references).
template <typename T>
T packed(T value)
{
    return value;
}

// Zero-filled server memory of the size CalcServerSize_exc asks for.
class ServerMemory {
public:
    ServerMemory();
    DUZ2Server_exc *get() { return reinterpret_cast<DUZ2Server_exc *>(words_.data()); }
    DUZ2Server_exc *operator->() { return get(); }

private:
    std::vector<uint64_t> words_;
};

// The device information of minor 0 as the kernel reports it now.
HWM_PCI_CONFIG_SPACE deviceInformation();

// The creation record of the chip device: a video device with its version, command and
// creation words.
DUZ2_CREATESERVER_EXC creationRecord(DUZ2Server_exc *pServer, __ServiceRec *pService,
                                     HWM_PCI_CONFIG_SPACE *pPciConfig);

// A display in a private mount namespace whose driver directory holds the shipped
// profile file and whose option directory is empty.
class ServerTest : public cmtest::DisplayTest {
protected:
    void SetUp() override;

    // Creates the server in `server` with the device information of minor 0.
    int create(ServerMemory &server);
    void writeOptions(const std::string &text);

    kqgtest::PrivateMounts mounts_;
    std::string etc_;
    std::string lib_;
    HWM_PCI_CONFIG_SPACE pciConfig_{};
};

// A server record without a display whose options come from a test option file in a
// private mount namespace: a video device with the chip device's command word, a profile
// patch and a hardware-information block that a test sets as it needs.
class OptionFileTest : public kqgtest::PrivateMountTest {
protected:
    void SetUp() override;

    void writeOptions(const std::string &text);
    void setApplication(uint32_t app) { server_->pPatch->appId = app; }
    // Writes the option file and reads the options into the server.
    void readOptions(const std::string &text);

    ServerMemory server_;
    std::vector<uint64_t> patch_ = std::vector<uint64_t>(sizeof(APM_PATCH_HEADER) / 8 + 1, 0);
    DUZ2_HWM_INFO_EXC info_{};
    std::string etc_;
};

// A display and a server record on its service record whose hardware manager has been
// created without PCI configuration (nothing else of the server is set up).
class HardwareTest : public cmtest::DisplayTest {
protected:
    void SetUp() override;
    void TearDown() override;

    ServerMemory server_;
};

// The commands of one submission: the words after the header, the patches with their
// locations in dwords from the first of them, and the allocation list they name.
struct Commands {
    std::vector<uint32_t> words;
    std::vector<kqg_emu_patch_entry> patches;
    std::vector<kqg_emu_allocation_entry> list;

    uint32_t handleOf(const kqg_emu_patch_entry &patch) const
    {
        return list[patch.allocation_index].handle;
    }
    // The patch at a dword, or null.
    const kqg_emu_patch_entry *patchAt(uint32_t dword) const;
    // Where a sequence of words starts, or -1.
    long find(const std::vector<uint32_t> &sequence, size_t from = 0) const;
    size_t count(uint32_t word) const;
};

// A created server behind a display whose buffer callback does what the chip device's
// does for the core: it writes the header, records the free dwords of an opened buffer in
// the server and locks the constant block pool; when a buffer is closed it unlocks the
// pool and reports the buffer boundary. Context 0 is
// selected; the server is destroyed after what the contexts hold has been submitted.
class EngineTest : public ServerTest {
public:
    DUZ2Server_exc *server() { return server_.get(); }

protected:
    void SetUp() override;
    void TearDown() override;

    // Opens a buffer in context 0 when none is open.
    void openBuffer();
    // Submits what the contexts hold; the commands of the last submission (without the
    // header and the end word), or none when nothing was submitted.
    std::vector<uint32_t> submitted();
    // The patches of the last submission, their locations counted in dwords from the
    // first command.
    std::vector<kqg_emu_patch_entry> submittedCommandPatches();
    // Runs an emitter on command space reserved in context 0 and submits what it wrote.
    template <typename Emit>
    Commands emitted(Emit emit, uint32_t dwords = 1024)
    {
        uint32_t *start = reserve(dwords, 64, 128);
        EXPECT_NE(start, nullptr);
        uint32_t *cursor = start;
        emit(&cursor);
        commit(static_cast<uint32_t>(cursor - start));
        return lastSubmission();
    }
    // Submits what the contexts hold: the commands, or none.
    Commands lastSubmission();
    // The kernel handle behind an allocation record.
    static uint32_t kernelHandle(const MM_ALLOCATION_EXC &allocation);
    // Makes the shared hardware information describe the chip of this PCI revision.
    void useRevision(uint8_t revision);

    ServerMemory server_;
    bool created_ = false;
};

// A shader-resource view as a state's bindings hold it: its resource and its T# words.
RM_SHADERRESOURCE_VIEW_EXC boundView(RM_RESOURCE_EXC *pResource,
                                      const std::array<uint32_t, 4> &tSharp);

// An engine test that makes shader states and video allocations and gives them back
// after what the contexts hold has been submitted.
class ShaderStateTest : public EngineTest {
protected:
    void TearDown() override;

    // The first `bytes` of the memory behind an allocation (at most its size), and its size.
    static std::vector<uint8_t> memoryOf(const MM_ALLOCATION_EXC &allocation, size_t bytes);
    static uint32_t sizeOf(const MM_ALLOCATION_EXC &allocation);

    // A state of the type, set up with stmInitShaderState_exc.
    STM_SHADER_STATE_EXC *initState(uint32_t type);
    MM_ALLOCATION_EXC *allocate(uint32_t size, MM_DRIVERID_EXC id = MM_DRIVERID_VIDEO);

    SCMARG_RECOMPILESHADER_EXC compilerArg_{};
    std::vector<std::unique_ptr<STM_SHADER_STATE_EXC>> states_;
    std::deque<MM_ALLOCATION_EXC> allocations_;
};

}  // namespace coretest
