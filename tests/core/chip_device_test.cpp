// The chip device's creation and teardown, as far as the GPU core provides its steps, run
// end to end by a test double of the chip device over the real video service on the
// emulated kernel: server, hardware context, instance cache, the three shader states,
// the initial hardware state and the 3D-blit template; then the teardown.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/Server_exc.h"
#include "core/rm_3dblt_exc.h"
#include "core/stm_ashader_exc.h"
#include "core/stm_ssas_cb_exc.h"
#include "core/stm_sshader_exc.h"
#include "core/stm_shader_exc.h"
#include "core/stm_state_exc.h"
#include "core/stm_utility_exc.h"
#include "emulator/kqg_emu.h"
#include "platform/InstanceCache.h"
#include "platform/cm_icd_common.h"
#include "platform/esc_icd_linux.h"
#include "platform/helper/video_service/video_service.h"
#include "server_fixture.h"
#include "support/chip_device_double.h"
#include "support/emulator_fixture.h"
#include "support/mount_namespace.h"

namespace {

constexpr uint32_t kHeader[4] = {0xffffffff, 0, 0x10032009, 0};
constexpr uint32_t kHardwareContextSize = 5440;
constexpr uint8_t kHardwareContextFlags = 8;
constexpr uint32_t kContexts = 3;

// The chip device's creation sequence and buffer notifications, as the device layer
// runs them, with nothing of the device layer's own.
class ChipDeviceSequence final : public kqgtest::ChipDeviceDouble {
public:
    ~ChipDeviceSequence() { delete server_; }

    DUZ2Server_exc *server() { return server_ ? server_->get() : nullptr; }
    STM_SHADER_STATE_EXC *state(size_t i) { return &states_[i]; }
    const MM_ALLOCATION_EXC &hardwareContext(size_t i) const { return hwContext_[i]; }
    UTIL_INSTANCE_CACHE *instanceCache() const { return cache_; }
    // Kernel allocations once the server stood.
    size_t serverAllocations() const { return serverAllocations_; }

    // Creation in two steps, so that a test can act between them: the server, then the
    // rest of the device.
    int Create(__ServiceRec *pService, HWM_PCI_CONFIG_SPACE *pPciConfig)
    {
        const int status = createServer(pService, pPciConfig);
        return status < 0 ? status : createDevice();
    }

    int createServer(__ServiceRec *pService, HWM_PCI_CONFIG_SPACE *pPciConfig)
    {
        service_ = pService;
        server_ = new coretest::ServerMemory;
        DUZ2_CREATESERVER_EXC create = coretest::creationRecord(server(), pService, pPciConfig);
        const int status = InitServer_exc(&create);
        if (status < 0)
            return status;
        serverAllocations_ = kqg_emu_allocation_count();
        pPciConfig->chipId = server()->pHWInfo->chipId;
        pPciConfig->useCnMVideo = server()->options.KQGDW_Use_CnM_video_engine;
        return status;
    }

    int createDevice()
    {
        int status = initHardwareContext();
        if (status < 0)
            return status;
        cache_ = utlCreateInstanceCache(136, 24, 64, 8, 2);
        const uint32_t types[3] = {STM_SHADER_TYPE_VS, STM_SHADER_TYPE_GS, STM_SHADER_TYPE_PS};
        for (size_t i = 0; i < 3; ++i) {
            states_[i].type = types[i];
            states_[i].pCompilerArg = &recompileArg_;
            status = stmInitShaderState_exc(server(), &states_[i]);
            if (status < 0)
                return status;
        }
        uint32_t *cursor = getCmdBuf(stmCalcInitHardwareCmdSize_exc(server()));
        uint32_t *start = cursor;
        status = stmInitHardware_exc(server(), &states_[0], &states_[1], &states_[2], &cursor);
        releaseCmdBuf(start, cursor);
        if (status < 0)
            return status;
        return rmInit3DBlt_exc(server());
    }

    // Whether the teardown submits the commands still pending; the chip device's own
    // teardown submits nothing.
    bool flushPending = true;

    long DestroyDevice() override
    {
        if (flushPending)
            cmFlush(service_, 0);
        for (MM_ALLOCATION_EXC &allocation : hwContext_)
            mmFree_exc(server(), &allocation);
        for (STM_SHADER_STATE_EXC &state : states_)
            stmDestoryShaderState_exc(server(), &state);
        stmSsDestroyCode_exc(server());
        stmSsDestroyCb_exc(server());
        stmSsAsReleaseCbAllocation_exc(server(), &ssAsCbInfo_);
        stmSsAsReleaseCbInfo_exc(server(), &ssAsCbInfo_);
        stmAsDestroyCode_exc(server());
        stmAsDestroyCb_exc(server());
        stmDeInitBlockPool_exc(server());
        utlDestroyInstanceCache(cache_);
        cache_ = nullptr;
        DestroyServer_exc(server());
        destroyed_ = true;
        return 0;
    }

    long cmBroadCast(CMARG_BROADCAST *pArgs) override
    {
        DUZ2Server_exc *s = destroyed_ ? nullptr : server();
        switch (pArgs->code) {
        case CM_BROADCAST_OPEN:
            if (s)
                opened(s, pArgs);
            break;
        case CM_BROADCAST_CLOSE:
            pArgs->value = 0;
            if (s) {
                stmUnlockBlockPool_exc(s, &s->blockPools.constantPool);
                hwmNotify_exc(s, HWM_NOTIFY_BUFFER_BOUNDARY);
            }
            break;
        case CM_BROADCAST_SLOT_COUNT:
            pArgs->value = static_cast<uint64_t>(SlotBase[92]);
            break;
        default:
            break;
        }
        return 0;
    }

    __SvcAllocation *GetHWContextAllocation() override { return mmSvcAllocation(&hwContext_[0]); }

private:
    void opened(DUZ2Server_exc *s, CMARG_BROADCAST *pArgs)
    {
        s->cmdFreeDwords = static_cast<uint32_t>(pArgs->value);
        const uint32_t selection = cmGetGPUSelection(service_);
        if ((selection & 1 || selection == 0) && hwContext_[0].hAllocation) {
            CMARG_ADDALLOCATION address{};
            address.pAllocation = mmSvcAllocation(&hwContext_[0]);
            address.flags = 1;
            address.slotWord = static_cast<uint32_t>(SlotBase[MM_DRIVERID_CONTEXT_STATE]);
            address.patchWord = MM_DRIVERID_CONTEXT_STATE;
            address.offset = -1;
            address.pLocation = pArgs->pPosition;
            cmAddAllocation(service_, &address);
        }
        std::memcpy(pArgs->pPosition, kHeader, sizeof(kHeader));
        pArgs->value = 4;
        s->cmdFreeDwords -= 4;
        stmLockBlockPool_exc(s, &s->blockPools.constantPool);
    }

    // The kernel is asked whether it keeps the hardware context itself; the command
    // manager refuses the question's short payload, so both allocations are made.
    int initHardwareContext()
    {
        uint32_t payload[4] = {0x08000000, 0, 0, 0};
        DUZ2ARG_ESCAPE escape{service_, 0, payload, sizeof(payload)};
        const bool kernelKeepsIt = DUZ2Escape(&escape) == 0 && payload[1] != 0;
        int status = 0;
        for (size_t i = kernelKeepsIt ? 1 : 0; i < 2; ++i) {
            MMARG_ALLOC_EXC request{
                kHardwareContextSize, kHardwareContextFlags, 0, MM_DRIVERID_CONTEXT_STATE, nullptr,
                &hwContext_[i]};
            status = mmAlloc_exc(server(), &request);
            if (status < 0)
                return status;
        }
        cmContentFlagEnable(service_, 0, 1);
        for (uint32_t i = 0; i < kContexts; ++i) {
            cmSetGPUSelection(service_, 1u << i);
            cmResetExt(service_, i);
        }
        cmSetGPUSelection(service_, 1);
        cmAllocationTracking(service_, 0, 1);
        return status;
    }

    uint32_t *getCmdBuf(uint32_t dwords)
    {
        ContentFlagSet(server(), CMD_CONTENT_KIND1);
        uint32_t *cursor = nullptr;
        CMARG_GETSPACE space{};
        space.dwords = dwords;
        space.ppCursor = &cursor;
        space.flags = server()->content.contentByte;
        cmGetSpace(service_, &space);
        return cursor;
    }

    void releaseCmdBuf(uint32_t *start, uint32_t *cursor)
    {
        CMARG_RELEASESPACE written{};
        written.dwords = static_cast<uint64_t>(cursor - start);
        cmReleaseSpace(service_, &written);
        ContentFlagSet(server(), CMD_CONTENT_KIND0);
    }

    __ServiceRec *service_ = nullptr;
    coretest::ServerMemory *server_ = nullptr;
    MM_ALLOCATION_EXC hwContext_[2] = {};
    UTIL_INSTANCE_CACHE *cache_ = nullptr;
    STM_SHADER_STATE_EXC states_[3] = {};
    SCMARG_RECOMPILESHADER_EXC recompileArg_{};
    STM_SSAS_CB_INFO ssAsCbInfo_{};
    size_t serverAllocations_ = 0;
    bool destroyed_ = false;
};

// A loaded library with the shipped profile file and a display's video service whose
// chip device is the sequence above.
class ChipDeviceTest : public EmulatorTest {
protected:
    void SetUp() override
    {
        EmulatorTest::SetUp();
        std::string reason;
        if (!mounts_.Enter(&reason))
            GTEST_SKIP() << reason;
        mounts_.Overlay("/etc/X11");
        const std::string lib = mounts_.Overlay("/usr/lib/dri");
        mounts_.Overlay("/usr/lib64/dri");
        kqgtest::WriteFile(lib + "/KQEApp.cfg",
                           kqgtest::ReadFile(std::string(KQG_BINARY_DIR) + "/tools/KQEApp.cfg"));
        ASSERT_EQ(__videoHelperInitialization(), 1);
        record_->pChipDevice = &device_;
        info_.serverIndex = 1;
        args_.display = reinterpret_cast<Display *>(0x1000);  // never talked to
        args_.pPrivateData = &info_;
        args_.PrivateDataSize = sizeof(info_);
        ASSERT_EQ(__videoHelperInitService(record_.get(), &args_), 1);
        open_ = true;
    }

    void TearDown() override
    {
        if (open_)
            __videoHelperDeInitService(record_.get());
        if (__videoOSDevice[0])
            __videoHelperDeInitialization();
        EmulatorTest::TearDown();
    }

    HWM_PCI_CONFIG_SPACE *pciConfig()
    {
        return reinterpret_cast<HWM_PCI_CONFIG_SPACE *>(record_->pOSDevice->deviceInfo);
    }

    std::vector<uint32_t> submittedWords(size_t index)
    {
        kqg_emu_submission s{};
        EXPECT_EQ(kqg_emu_get_submission(index, &s), 0);
        std::vector<uint32_t> words(s.bytes / 4 + s.allocation_count * 2 + s.patch_count * 6 + 8);
        words.resize(kqg_emu_get_submission_words(index, words.data(), words.size()));
        words.resize(s.bytes / 4);
        return words;
    }

    kqgtest::PrivateMounts mounts_;
    std::unique_ptr<__VideoServiceLinuxRec> record_ = std::make_unique<__VideoServiceLinuxRec>();
    ChipDeviceSequence device_;
    kqg_display_info_t info_{};
    _VIDEO_SERVICE_INIT_ARG args_{};
    bool open_ = false;
};

TEST_F(ChipDeviceTest, CreationSequenceRunsAndTheTeardownLeavesNothing)
{
    const size_t allocationsBefore = kqg_emu_allocation_count();
    ASSERT_EQ(device_.createServer(&record_->service, pciConfig()), 0);
    const size_t escapesBefore = kqgtest::escapesOf(20).size();
    ASSERT_EQ(device_.createDevice(), 0);
    DUZ2Server_exc *server = device_.server();
    EXPECT_EQ(pciConfig()->chipId, HWM_CHIP_ID);
    EXPECT_EQ(pciConfig()->useCnMVideo, 1u);
    EXPECT_NE(coretest::packed(device_.hardwareContext(0).hAllocation), 0u);
    EXPECT_NE(coretest::packed(device_.hardwareContext(1).hAllocation), 0u);
    EXPECT_NE(device_.instanceCache(), nullptr);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(coretest::packed(device_.state(i)->tSharpTable.hAllocation), 0u);
        EXPECT_NE(coretest::packed(device_.state(i)->immediateConstants.hAllocation), 0u);
    }
    EXPECT_EQ(kqg_emu_allocation_count(), device_.serverAllocations() + 2 + 12)
        << "the hardware context's two, four of each shader state";
    EXPECT_EQ(server->regShadow.value, 0x00018008u);
    EXPECT_EQ(kqgtest::escapesOf(20).size(), escapesBefore + 1) << "the 3D-blit block";
    EXPECT_EQ(server->blt3DTemplate.dw[0], 0x64040c00u);
    EXPECT_EQ(server->blt3DTemplate.dw[394], 0x30000014u);

    // The initial hardware state waits in context 0's buffer behind the header, whose
    // first word carries the hardware context's address.
    ASSERT_EQ(cmFlush(&record_->service, 0), 0);
    ASSERT_GE(kqg_emu_submission_count(), 1u);
    const std::vector<uint32_t> words = submittedWords(kqg_emu_submission_count() - 1);
    ASSERT_GE(words.size(), 4u + STM_INIT_HARDWARE_DWORDS);
    EXPECT_EQ(words[1], 0u);
    EXPECT_EQ(words[2], 0x10032009u);
    EXPECT_EQ(words[4], 0x30000014u);
    EXPECT_EQ(words[4 + 174], 0x8401f218u);
    EXPECT_EQ(words[4 + 299], 0x30003494u);
    kqg_emu_patch_entry header{};
    EXPECT_EQ(kqg_emu_get_submission_patches(kqg_emu_submission_count() - 1, &header, 1), 1u + 3 * 2);
    EXPECT_EQ(header.location, 0u);
    EXPECT_EQ(header.slot, static_cast<uint32_t>(SlotBase[MM_DRIVERID_CONTEXT_STATE]));

    EXPECT_EQ(device_.DestroyDevice(), 0);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(coretest::packed(device_.state(i)->tSharpTable.hAllocation), 0u);
    EXPECT_EQ(kqg_emu_allocation_count(), allocationsBefore);
    __videoHelperDeInitService(record_.get());
    open_ = false;
    expectReclaimed(0, 0);  // nothing is left for the kernel to free with the device
}

TEST_F(ChipDeviceTest, AFailed3DBlitBlockFailsTheCreationAndTheTeardownStillLeavesNothing)
{
    const size_t allocationsBefore = kqg_emu_allocation_count();
    ASSERT_EQ(device_.createServer(&record_->service, pciConfig()), 0);
    kqg_emu_fail_escape(20, 0xc0000001, 1);  // the next generic escape: sub-code 36
    EXPECT_EQ(device_.createDevice(), static_cast<int>(0xc0000001));
    EXPECT_NE(coretest::packed(device_.state(2)->sSharpTable.hAllocation), 0u)
        << "the steps before stay";
    EXPECT_EQ(device_.DestroyDevice(), 0);
    EXPECT_EQ(kqg_emu_allocation_count(), allocationsBefore);
}

// Without a submission the open buffer still names some of what the teardown releases:
// the first hardware-context allocation (the header's address) and the T# and S# tables
// of the three shader states (the initial state's addresses). Their releases wait for
// the next submission; when the display's buffers are submitted after all, nothing is
// left.
TEST_F(ChipDeviceTest, ATeardownWithoutSubmissionHoldsWhatTheOpenBufferNames)
{
    ASSERT_EQ(device_.Create(&record_->service, pciConfig()), 0);
    device_.flushPending = false;
    EXPECT_EQ(device_.DestroyDevice(), 0);
    EXPECT_EQ(kqg_emu_submission_count(), 0u);
    EXPECT_EQ(kqg_emu_allocation_count(), 1u + 3 * 2) << "held for the submission";
    ASSERT_EQ(cmFlush(&record_->service, 0), 0);
    EXPECT_EQ(kqg_emu_submission_count(), 1u);
    EXPECT_EQ(kqg_emu_allocation_count(), 0u);
}

}  // namespace
