/*
 * Brings up a chip device over the emulated kernel the way a front end does, and reads back what
 * the emulator recorded. The test fixture first prepares private namespaces, configuration files
 * and the video helper; the device object then opens its service, creates the chip device on it
 * and can emit command words. Teardown runs in the opposite order.
 */
#include "support/device/chip_device_fixture.h"

#include <unistd.h>

#include "platform/esc_icd_linux.h"
#include "platform/cm_icd_common.h"
#include "support/ipc_namespace.h"

namespace devtest {
namespace {

// The device memory starts behind the record, as in the front ends' device objects.
constexpr size_t kRecordWords = (sizeof(__VideoServiceLinuxRec) + 15) / 16 * 2;

}  // namespace

// One zeroed block holds both record and device. The record is rounded up to 16 bytes and counted
// in 8-byte words: a 40-byte record takes 6 words, so the device would start at byte 48.
FrontEndDevice::FrontEndDevice()
    : memory_(kRecordWords + (ChipDevice::CalcPrivateDataSize() + 7) / 8, 0)
{
}

FrontEndDevice::~FrontEndDevice()
{
    close();
}

void *FrontEndDevice::deviceMemory()
{
    return memory_.data() + kRecordWords;
}

HWM_PCI_CONFIG_SPACE *FrontEndDevice::pciConfig()
{
    return reinterpret_cast<HWM_PCI_CONFIG_SPACE *>(record()->pOSDevice->deviceInfo);
}

bool FrontEndDevice::open()
{
    info_.serverIndex = 1;
    _VIDEO_SERVICE_INIT_ARG args{};
    args.display = reinterpret_cast<Display *>(0x1000);  // never talked to
    args.pPrivateData = &info_;
    args.PrivateDataSize = sizeof(info_);
    record()->pChipDevice = device();
    open_ = __videoHelperInitService(record(), &args) == 1;
    return open_;
}

long FrontEndDevice::create()
{
    _KQG_CHIPDEV_CREATE_INFO info{};
    info.pciConfig = pciConfig();
    info.service = record();
    info.deviceMemory = deviceMemory();
    // A front end gives up a device whose creation failed without tearing it down.
    const long status = ChipDevice::Create(&info);
    created_ = status >= 0;
    return status;
}

void FrontEndDevice::close()
{
    // The device is destroyed while its service is still open. Clearing both flags afterwards
    // makes a repeated call, such as the destructor's, do nothing.
    if (created_) {
        EXPECT_EQ(device()->DestroyDevice(), 0);
    }
    if (open_)
        __videoHelperDeInitService(record());
    created_ = open_ = false;
}

bool FrontEndDevice::emit(uint32_t dwords, uint32_t fill)
{
    uint32_t *cursor = nullptr;
    CMARG_GETSPACE space{};
    space.dwords = dwords;
    space.ppCursor = &cursor;
    if (cmGetSpace(service(), &space) != 0 || !cursor)
        return false;
    // The words count upwards so each can be told apart: emit(3, 0x10) writes 0x10, 0x11 and 0x12.
    for (uint32_t i = 0; i < dwords; ++i)
        cursor[i] = fill + i;
    CMARG_RELEASESPACE written{};
    written.dwords = dwords;
    cmReleaseSpace(service(), &written);
    return true;
}

Submission submission(size_t index)
{
    EXPECT_LT(index, kqg_emu_submission_count());
    return kqgtest::recordedSubmission(index);
}

Submission lastSubmission()
{
    const size_t count = kqg_emu_submission_count();
    EXPECT_GT(count, 0u);
    return count ? submission(count - 1) : Submission{};
}

uint32_t kernelHandle(const MM_ALLOCATION_EXC &allocation)
{
    const __SvcAllocation *record = mmSvcAllocation(&allocation);
    return record ? record->hKernel : 0;
}

std::vector<uint32_t> destroyedHandles()
{
    // The first call passes no buffer and only obtains the count that sizes the vector for the
    // second.
    std::vector<uint32_t> handles(kqg_emu_get_destroyed_allocations(nullptr, 0));
    kqg_emu_get_destroyed_allocations(handles.data(), handles.size());
    return handles;
}

void ChipDeviceTest::SetUp()
{
    EmulatorTest::SetUp();
    std::string reason;
    if (!kqgtest::EnterPrivateIpcNamespace(&reason) || !mounts_.Enter(&reason))
        GTEST_SKIP() << reason;
    etc_ = mounts_.Overlay("/etc/X11");
    const std::string lib = mounts_.Overlay("/usr/lib/dri");
    mounts_.Overlay("/usr/lib64/dri");
    const std::string shipped =
        kqgtest::ReadFile(std::string(KQG_BINARY_DIR) + "/tools/KQEApp.cfg");
    ASSERT_FALSE(shipped.empty());
    // The overlays need the private mounts entered above, and the profile is in place before the
    // helper initializes.
    kqgtest::WriteFile(lib + "/KQEApp.cfg", shipped);
    ASSERT_EQ(__videoHelperInitialization(), 1);
    initialized_ = true;
    ASSERT_TRUE(display_.open());
}

void ChipDeviceTest::TearDown()
{
    display_.close();
    // TearDown also runs after a skipped or failed SetUp, so the flag tells whether there is
    // anything to undo.
    if (initialized_)
        __videoHelperDeInitialization();
    EmulatorTest::TearDown();
}

void ChipDeviceTest::writeOptions(const std::string &text)
{
    // The overlay path is set in SetUp, so call this only after that has run.
    kqgtest::WriteFile(etc_ + "/reg_option.conf", text);
}

void CreatedDeviceTest::SetUp()
{
    ASSERT_NO_FATAL_FAILURE(ChipDeviceTest::SetUp());
    // A skip in the base SetUp returns only from that function and is no fatal failure, so it has
    // to be checked here before creating the device.
    if (IsSkipped())
        return;
    ASSERT_EQ(display_.create(), 0);
}

}  // namespace devtest
