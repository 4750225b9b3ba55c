#include "server_fixture.h"

#include <cstring>

#include "platform/ctx_icd_linux.h"

namespace coretest {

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

}  // namespace coretest
