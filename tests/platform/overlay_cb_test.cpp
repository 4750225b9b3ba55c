// The overlay callbacks: kernel overlays created, updated, flipped and destroyed for a
// display, their handles kept in the display's video-service record.
#include "platform/helper/video_service/OverlayCB.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "emulator/kqg_emu.h"
#include "platform/ctx_icd_linux.h"
#include "platform/helper/video_service/video_service.h"
#include "support/emulator_fixture.h"
#include "support/record_fields.h"

namespace {

using kqgtest::get32;
using kqgtest::get64;
using kqgtest::requestsWith;

// Full ioctl request words. The low byte is the command number, which is what kqg_emu_fail_request
// takes: 0x26 there makes an update fail.
constexpr unsigned long kCreateWord = 0xc0206424, kDestroyWord = 0xc0046425,
                        kUpdateWord = 0xc0286426, kFlipWord = 0xc0186427;
// The callbacks return 0 for success and this negative code both for an index they refuse and for
// a request the kernel refuses.
constexpr int kInvalid = static_cast<int>(0x80000003u);
// Preset in output fields, so that a failing call which writes to them is noticed.
constexpr uint32_t kUntouched = 0x5a5a5a5a;

// A display whose service record runs on the operating-system device of card 0, which
// serves X server 1, screen 0.
class OverlayTest : public EmulatorTest {
protected:
    void SetUp() override
    {
        EmulatorTest::SetUp();
        kqg_emu_card card{0, "pci:0000:01:00.0", 1, 0, 0x1234};
        // The card has to be known to the emulator before the device is created, because the
        // device is asked for by that card's bus id.
        ASSERT_EQ(kqg_emu_configure_cards(&card, 1), 0);
        __SvcCreateDeviceInfoRec create{};
        create.deviceKind = SVC_DEVICE_KIND_VIDEO;
        std::strcpy(create.busId, card.busid);
        create.pDevice = &device_;
        create.pDeviceInfo = deviceInfo_;
        // Success is 1 here, while the overlay callbacks answer 0.
        ASSERT_EQ(svcCreateDevice(&create), 1);
        displayInfo_.serverIndex = 1;
        displayInfo_.screenIndex = 0;
        // The record only points at the device and the display info. Both are members of the
        // fixture and so live as long as the record does.
        record_.service.pDevice = &device_;
        record_.pDisplayInfo = &displayInfo_;
    }

    void TearDown() override
    {
        // The device goes first, while the emulator that serves it is still set up.
        svcDestroyDevice(&device_);
        EmulatorTest::TearDown();
    }

    _D3DDDICB_CREATEOVERLAY CreateRecord(uint32_t source)
    {
        _D3DDDICB_CREATEOVERLAY create{};
        create.vidPnSourceId = source;
        create.privateDriverData = descriptor_;
        create.privateDriverDataSize = sizeof descriptor_;
        create.hKernelOverlay = kUntouched;
        return create;
    }

    // Creates the overlay of the source and answers its index.
    uint32_t Create(uint32_t source)
    {
        _D3DDDICB_CREATEOVERLAY create = CreateRecord(source);
        // A fatal assertion cannot be used in a function that returns a value. If the creation
        // fails, the caller gets kUntouched as the index.
        EXPECT_EQ(KQGCreateOverlayCB(&record_, &create, 7, 8), 0);
        return create.hKernelOverlay;
    }

    __SvcDeviceInfoRec device_{};
    unsigned char deviceInfo_[SVC_DEVICE_INFO_SIZE] = {};
    kqg_display_info_t displayInfo_{};
    __VideoServiceLinuxRec record_{};
    unsigned char descriptor_[148] = {};
};

TEST_F(OverlayTest, BitZeroOfTheSourceChoosesSlotAndHandleField)
{
    struct Case {
        uint32_t source;
        uint32_t slot;
    };
    // Source 3 has bit zero set and therefore uses slot 1, just as source 1 would. The index
    // handed out is the slot plus one, here 2, which leaves 0 free as an index that names no
    // overlay.
    for (const Case c : {Case{0, 0}, Case{3, 1}}) {
        SCOPED_TRACE(c.source);
        const uint32_t index = Create(c.source);
        EXPECT_EQ(index, c.slot + 1);

        // The last create request is the one just sent. Its data holds the device at byte 0, the
        // slot at 4, the 64-bit address of the descriptor at 8 and the descriptor's size at 16.
        const kqg_emu_request sent = requestsWith(kCreateWord).back();
        EXPECT_EQ(get32(sent.data, 0), device_.hSecondDevice);
        EXPECT_EQ(get32(sent.data, 4), c.slot);
        EXPECT_EQ(get64(sent.data, 8), reinterpret_cast<uintptr_t>(descriptor_));
        EXPECT_EQ(get32(sent.data, 16), sizeof descriptor_);
        // The kernel handle needs more than 32 bits, while the caller's field has only 32. That is
        // why the caller gets a small index and the whole handle stays in the record.
        EXPECT_GT(record_.overlayHandles[c.slot], 0xffffffffu) << "kept whole";
    }
    EXPECT_NE(record_.overlayHandles[0], record_.overlayHandles[1]);
}

TEST_F(OverlayTest, UpdateFlipAndDestroyReachTheOverlayOfTheirIndex)
{
    Create(0);
    // Two overlays exist, and the second is used from here on. A callback that mixed up index and
    // slot would send the handle of the wrong one or none.
    const uint32_t index = Create(1);
    const uint64_t handle = record_.overlayHandles[1];

    _D3DDDICB_UPDATEOVERLAY update{};
    update.hKernelOverlay = index;
    update.privateDriverData = descriptor_;
    update.privateDriverDataSize = sizeof descriptor_;
    ASSERT_EQ(KQGUpdateoverlayCB(&record_, &update), 0);
    const kqg_emu_request updated = requestsWith(kUpdateWord).back();
    EXPECT_EQ(get32(updated.data, 0), device_.hSecondDevice);
    EXPECT_EQ(get64(updated.data, 8), handle);
    EXPECT_EQ(get64(updated.data, 16), reinterpret_cast<uintptr_t>(descriptor_));
    EXPECT_EQ(get32(updated.data, 24), sizeof descriptor_);
    // These two come from the display info filled in SetUp, not from the caller's update record.
    EXPECT_EQ(get32(updated.data, 28), 1u) << "X server index";
    EXPECT_EQ(get32(updated.data, 32), 0u) << "screen index";

    // The emulator is told what the kernel should answer, so the 1 that replaces kUntouched must
    // have been copied back from the request.
    kqg_emu_set_flip_answer(1);
    uint32_t answer = kUntouched;
    _D3DDDICB_FLIPOVERLAY flip{index, &answer, sizeof answer};
    ASSERT_EQ(KQGFlipOverlayCB(&record_, &flip), 0);
    EXPECT_EQ(get64(requestsWith(kFlipWord).back().data, 8), handle);
    EXPECT_EQ(answer, 1u) << "the kernel's answer";

    _D3DDDICB_DESTROYOVERLAY destroy{index};
    ASSERT_EQ(KQGDestroyOverlayCB(&record_, &destroy), 0);
    EXPECT_EQ(get64(requestsWith(kDestroyWord).back().data, 8), handle);
    // Only the destroyed overlay's field is cleared. The emulator's count confirms that one
    // overlay is left on the kernel side too.
    EXPECT_EQ(record_.overlayHandles[1], 0u);
    EXPECT_NE(record_.overlayHandles[0], 0u) << "the other overlay stays";
    EXPECT_EQ(kqg_emu_overlay_count(), 1u);
}

TEST_F(OverlayTest, IndexOutsideOneAndTwoIsRefusedWithoutARequest)
{
    Create(0);
    Create(1);
    // Both overlays exist at this point, so a refusal can only come from the index. The request
    // count is taken now to show that the check happens before anything is sent: index 0 would
    // mean slot -1 and index 3 slot 2, both outside the two handle fields.
    const size_t requests = kqg_emu_request_count();
    for (uint32_t index : {0u, 3u, 0xffffffffu}) {
        SCOPED_TRACE(index);
        _D3DDDICB_UPDATEOVERLAY update{};
        update.hKernelOverlay = index;
        EXPECT_EQ(KQGUpdateoverlayCB(&record_, &update), kInvalid);
        uint32_t answer = kUntouched;
        _D3DDDICB_FLIPOVERLAY flip{index, &answer, sizeof answer};
        EXPECT_EQ(KQGFlipOverlayCB(&record_, &flip), kInvalid);
        EXPECT_EQ(answer, kUntouched);
        _D3DDDICB_DESTROYOVERLAY destroy{index};
        EXPECT_EQ(KQGDestroyOverlayCB(&record_, &destroy), kInvalid);
    }
    EXPECT_EQ(kqg_emu_request_count(), requests);
    EXPECT_EQ(kqg_emu_overlay_count(), 2u);
}

TEST_F(OverlayTest, KernelRefusalLeavesRecordAndAnswersAsTheyWere)
{
    const uint32_t index = Create(0);
    const uint64_t handle = record_.overlayHandles[0];

    // Source 0 already has an overlay. The second creation must neither hand out an index nor
    // replace the stored handle, or the first overlay could no longer be reached.
    _D3DDDICB_CREATEOVERLAY again = CreateRecord(0);
    EXPECT_EQ(KQGCreateOverlayCB(&record_, &again, 0, 0), kInvalid) << "the slot is taken";
    EXPECT_EQ(again.hKernelOverlay, kUntouched);
    EXPECT_EQ(record_.overlayHandles[0], handle);

    kqg_emu_fail_request(0x26, EINVAL, 1);
    _D3DDDICB_UPDATEOVERLAY update{};
    update.hKernelOverlay = index;
    update.privateDriverData = descriptor_;
    update.privateDriverDataSize = sizeof descriptor_;
    EXPECT_EQ(KQGUpdateoverlayCB(&record_, &update), kInvalid);

    kqg_emu_fail_request(0x27, EINVAL, 1);
    // An answer of 1 is ready, yet a flip that fails must not pass it on.
    kqg_emu_set_flip_answer(1);
    uint32_t answer = kUntouched;
    _D3DDDICB_FLIPOVERLAY flip{index, &answer, sizeof answer};
    EXPECT_EQ(KQGFlipOverlayCB(&record_, &flip), kInvalid);
    EXPECT_EQ(answer, kUntouched);

    kqg_emu_fail_request(0x25, EINVAL, 1);
    _D3DDDICB_DESTROYOVERLAY destroy{index};
    EXPECT_EQ(KQGDestroyOverlayCB(&record_, &destroy), kInvalid);
    // The handle stays after a failed destroy, because the overlay still exists. The prepared
    // failure is used up by one request, so the same index works when the call is repeated.
    EXPECT_EQ(record_.overlayHandles[0], handle);
    EXPECT_EQ(KQGDestroyOverlayCB(&record_, &destroy), 0);
}

}  // namespace
