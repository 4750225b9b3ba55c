/*
 * Sets up and tears down servers over an emulated kernel and reads back what they submit. The
 * engine fixtures build up in layers: a display with private mounts, then a created server, then
 * shader states and allocations; the option and hardware fixtures stand apart with less set up. A
 * running server's buffers open and close through a callback that finds the active test. Commands
 * are read by flushing and then taking words, patches and allocation list from the newest
 * submission. Teardown flushes before it frees anything, then destroys the server.
 */
#include "server_fixture.h"

#include <algorithm>
#include <cstring>

#include "platform/cm_icd_common.h"
#include "platform/ctx_icd_linux.h"

namespace coretest {

// Rounds the byte size up to whole 64-bit words: 17 bytes would take 3 words. The word type also
// gives the server record 8-byte alignment.
ServerMemory::ServerMemory()
    : words_((CalcServerSize_exc(nullptr) + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0)
{
}

HWM_PCI_CONFIG_SPACE deviceInformation()
{
    HWM_PCI_CONFIG_SPACE info{};
    __SvcEnumSubDeviceInfoRec found{};
    EXPECT_EQ(svcEnumSubDevice(0, &found), 1);
    __SvcDeviceInfoRec device{};
    __SvcCreateDeviceInfoRec create{};
    create.deviceKind = SVC_DEVICE_KIND_VIDEO;
    std::memcpy(create.busId, found.busId, sizeof(create.busId));
    create.pDevice = &device;
    create.pDeviceInfo = &info;
    // The device is made only for the information written into info and is destroyed at once. When
    // creation fails, the test is marked failed and info is still returned.
    if (svcCreateDevice(&create) == 1)
        svcDestroyDevice(&device);
    else
        ADD_FAILURE() << "no device information";
    return info;
}

DUZ2_CREATESERVER_EXC creationRecord(DUZ2Server_exc *pServer, __ServiceRec *pService,
                                     HWM_PCI_CONFIG_SPACE *pPciConfig)
{
    DUZ2_CREATESERVER_EXC create{};
    create.deviceKind = DUZ2_DEVICE_KIND_VIDEO;
    create.version = 9;
    create.command = 1536;
    create.pService = pService;
    create.pPciConfig = pPciConfig;
    create.pServer = pServer;
    return create;
}

void ServerTest::SetUp()
{
    std::string reason;
    if (!mounts_.Enter(&reason))
        GTEST_SKIP() << reason;
    etc_ = mounts_.Overlay("/etc/X11");
    lib_ = mounts_.Overlay("/usr/lib/dri");
    mounts_.Overlay("/usr/lib64/dri");
    const std::string shipped =
        kqgtest::ReadFile(std::string(KQG_BINARY_DIR) + "/tools/KQEApp.cfg");
    ASSERT_FALSE(shipped.empty());
    kqgtest::WriteFile(lib_ + "/KQEApp.cfg", shipped);
    ASSERT_NO_FATAL_FAILURE(cmtest::DisplayTest::SetUp());
    resetAll();
    pciConfig_ = deviceInformation();
}

int ServerTest::create(ServerMemory &server)
{
    DUZ2_CREATESERVER_EXC record = creationRecord(server.get(), service_.get(), &pciConfig_);
    return InitServer_exc(&record);
}

void ServerTest::writeOptions(const std::string &text)
{
    kqgtest::WriteFile(etc_ + "/reg_option.conf", text);
}

void OptionFileTest::SetUp()
{
    kqgtest::PrivateMountTest::SetUp();
    // GTEST_SKIP in the base leaves only the base's SetUp, so the rest has to be held back here.
    if (IsSkipped())
        return;
    etc_ = mounts_.Overlay("/etc/X11");
    server_->deviceKind = DUZ2_DEVICE_KIND_VIDEO;
    server_->command = 1536;
    server_->pPatch = reinterpret_cast<APM_PATCH_HEADER *>(patch_.data());
    server_->pHWInfo = &info_;
}

void OptionFileTest::writeOptions(const std::string &text)
{
    kqgtest::WriteFile(etc_ + "/reg_option.conf", text);
}

void OptionFileTest::readOptions(const std::string &text)
{
    writeOptions(text);
    InitRegistryOptions_exc(server_.get(), 0);
}

void HardwareTest::SetUp()
{
    ASSERT_NO_FATAL_FAILURE(cmtest::DisplayTest::SetUp());
    resetAll();
    server_->pService = service_.get();
    ASSERT_EQ(hwmCreate_exc(server_.get(), nullptr), 0);
}

void HardwareTest::TearDown()
{
    hwmDestroy_exc(server_.get());
    cmtest::DisplayTest::TearDown();
}

namespace {

// The buffer callback is a plain function and finds its server through this pointer, so it must be
// set whenever a buffer may open or close.
EngineTest *activeEngineTest = nullptr;
// Must match the size of cmtest::kHeader: the free count, the stripped words and the patch
// locations rest on it.
constexpr uint32_t kHeaderDwords = 4;

// What the chip device's buffer notification does for the core.
int chipBroadcast(__ServiceRec *, CMARG_BROADCAST *pArg)
{
    DUZ2Server_exc *server = activeEngineTest->server();
    // On opening, value brings the buffer's size in dwords and takes back the words already used:
    // 1024 leaves 1020 free and returns 4. The pool locked here is unlocked at the close.
    if (pArg->code == CM_BROADCAST_OPEN) {
        std::memcpy(pArg->bufferStart, cmtest::kHeader.data(), sizeof(cmtest::kHeader));
        server->cmdFreeDwords = static_cast<uint32_t>(pArg->value) - kHeaderDwords;
        pArg->value = kHeaderDwords;
        stmLockBlockPool_exc(server, &server->blockPools.constantPool);
        return 1;
    }
    pArg->value = 0;
    if (pArg->code == CM_BROADCAST_CLOSE) {
        stmUnlockBlockPool_exc(server, &server->blockPools.constantPool);
        hwmNotify_exc(server, HWM_NOTIFY_BUFFER_BOUNDARY);
    }
    return 1;
}

}  // namespace

// The callback is installed before the server is created, so any buffer opened during creation is
// handled. created_ is set last and keeps teardown from destroying a server that never came up.
void EngineTest::SetUp()
{
    ASSERT_NO_FATAL_FAILURE(ServerTest::SetUp());
    activeEngineTest = this;
    service_->pfnBufferCallback = chipBroadcast;
    cmSetGPUSelection(service_.get(), 1);
    ASSERT_EQ(create(server_), 0);
    created_ = true;
}

void EngineTest::TearDown()
{
    if (created_) {
        // Flushed while the server and activeEngineTest are still there, since closing a buffer
        // runs chipBroadcast, which uses both.
        cmFlush(service_.get(), 0);
        DestroyServer_exc(server_.get());
    }
    activeEngineTest = nullptr;
    ServerTest::TearDown();
}

void EngineTest::openBuffer()
{
    ASSERT_NE(reserve(0), nullptr);
    commit(0);
}

std::vector<uint32_t> EngineTest::submitted()
{
    const size_t before = kqg_emu_submission_count();
    cmFlush(service_.get(), 0);
    const size_t after = kqg_emu_submission_count();
    if (after == before)
        return {};
    std::vector<uint32_t> words = submittedWords(after - 1);
    return std::vector<uint32_t>(words.begin() + kHeaderDwords, words.end() - 1);
}

std::vector<kqg_emu_patch_entry> EngineTest::submittedCommandPatches()
{
    std::vector<kqg_emu_patch_entry> patches = submittedPatches(kqg_emu_submission_count() - 1);
    // Byte locations become dwords from the first command: byte 24 is dword 6, and less the 4
    // header words that is 2.
    for (kqg_emu_patch_entry &patch : patches)
        patch.location = patch.location / 4 - kHeaderDwords;
    return patches;
}

uint32_t EngineTest::kernelHandle(const MM_ALLOCATION_EXC &allocation)
{
    return mmSvcAllocation(&allocation)->hKernel;
}

// Creating a second server's hardware manager refreshes information that server_ also points to;
// the last check reads it through server_ after that manager is gone.
void EngineTest::useRevision(uint8_t revision)
{
    kqg_emu_set_revision(revision);
    HWM_PCI_CONFIG_SPACE pci = deviceInformation();
    ServerMemory other;
    other->pService = service_.get();
    ASSERT_EQ(hwmCreate_exc(other.get(), &pci), 0);
    hwmDestroy_exc(other.get());
    ASSERT_EQ(server_->pHWInfo->sliceMask, 1u << revision);
}

const kqg_emu_patch_entry *Commands::patchAt(uint32_t dword) const
{
    for (const kqg_emu_patch_entry &p : patches)
        if (p.location == dword)
            return &p;
    return nullptr;
}

// from must not lie past the end of words.
long Commands::find(const std::vector<uint32_t> &sequence, size_t from) const
{
    auto it = std::search(words.begin() + static_cast<long>(from), words.end(), sequence.begin(),
                          sequence.end());
    return it == words.end() ? -1 : it - words.begin();
}

size_t Commands::count(uint32_t word) const
{
    return static_cast<size_t>(std::count(words.begin(), words.end(), word));
}

RM_SHADERRESOURCE_VIEW_EXC boundView(RM_RESOURCE_EXC *pResource,
                                      const std::array<uint32_t, 4> &tSharp)
{
    RM_SHADERRESOURCE_VIEW_EXC view{};
    view.header.kind = RM_VIEW_SHADER_RESOURCE;
    view.header.resource = pResource;
    std::copy(tSharp.begin(), tSharp.end(), &view.words[RM_SR_TSHARP_FIRST]);
    return view;
}

Commands EngineTest::lastSubmission()
{
    Commands c;
    c.words = submitted();
    // Returns early so that the patches and list of an older submission are not passed off as new.
    if (c.words.empty())
        return c;
    c.patches = submittedCommandPatches();
    c.list = submittedAllocations(kqg_emu_submission_count() - 1);
    return c;
}

void ShaderStateTest::TearDown()
{
    if (created_) {
        // Pending commands may refer to these states and allocations, so they are submitted before
        // the loops give them back, while the server still exists.
        cmFlush(service_.get(), 0);
        for (auto &state : states_)
            stmDestoryShaderState_exc(server(), state.get());
        for (MM_ALLOCATION_EXC &a : allocations_)
            mmFree_exc(server(), &a);
    }
    EngineTest::TearDown();
}

std::vector<uint8_t> ShaderStateTest::memoryOf(const MM_ALLOCATION_EXC &allocation, size_t bytes)
{
    kqg_emu_allocation a{};
    EXPECT_EQ(kqg_emu_get_allocation(kernelHandle(allocation), &a), 0);
    const auto *p = static_cast<const uint8_t *>(a.memory);
    return p ? std::vector<uint8_t>(p, p + std::min<size_t>(bytes, a.size)) : std::vector<uint8_t>{};
}

uint32_t ShaderStateTest::sizeOf(const MM_ALLOCATION_EXC &allocation)
{
    kqg_emu_allocation a{};
    EXPECT_EQ(kqg_emu_get_allocation(kernelHandle(allocation), &a), 0);
    return a.size;
}

STM_SHADER_STATE_EXC *ShaderStateTest::initState(uint32_t type)
{
    // Held by pointer, so the returned address stays valid when the vector grows.
    auto &state = states_.emplace_back(std::make_unique<STM_SHADER_STATE_EXC>());
    state->type = type;
    state->pCompilerArg = &compilerArg_;
    EXPECT_EQ(stmInitShaderState_exc(server(), state.get()), 0);
    return state.get();
}

MM_ALLOCATION_EXC *ShaderStateTest::allocate(uint32_t size, MM_DRIVERID_EXC id)
{
    // A deque keeps earlier records in place when one is added at its end, so returned pointers
    // stay valid.
    MM_ALLOCATION_EXC &record = allocations_.emplace_back();
    MMARG_ALLOC_EXC request{size, 0, MM_POOL_LOCAL, id, nullptr, &record};
    EXPECT_EQ(mmAlloc_exc(server(), &request), 0);
    return &record;
}

}  // namespace coretest
