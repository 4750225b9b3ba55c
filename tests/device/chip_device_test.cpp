// The chip device's operations keep their fixed places in the operation table: the
// front ends and the video service's buffer callback call them by position. Slots whose
// sub-devices or operations the driver does not have yet answer without effect.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "support/device/chip_device_fixture.h"
#include "device/ChipDevice.h"
#include "device/DUZ2Device9_exc.h"
#include "device/d3d9drv.h"

namespace {

// 1-based table position of a virtual operation, read from the pointer to member
// (Itanium C++ ABI: table offset in bytes plus one).
template <typename Member>
size_t slotOf(Member member)
{
    struct Representation {
        uintptr_t pointer;
        ptrdiff_t adjustment;
    };
    static_assert(sizeof(Member) == sizeof(Representation));
    Representation representation;
    memcpy(&representation, &member, sizeof(representation));
    EXPECT_EQ(representation.pointer % sizeof(void *), 1u) << "not a virtual operation";
    return (representation.pointer - 1) / sizeof(void *) + 1;
}

TEST(ChipDeviceInterfaceTest, OperationsSitAtTheirSlots)
{
    EXPECT_EQ(slotOf(&ChipDevice::Destroy), 1u);
    EXPECT_EQ(slotOf(&ChipDevice::CreateResource), 3u);
    EXPECT_EQ(slotOf(&ChipDevice::DeinterlaceBlt), 11u);
    EXPECT_EQ(slotOf(&ChipDevice::CreateDecodeDevice), 13u);
    EXPECT_EQ(slotOf(&ChipDevice::DestroyVideoProcessDevice), 21u);
    EXPECT_EQ(slotOf(&ChipDevice::DestroyExtensionDevice), 27u);
    EXPECT_EQ(slotOf(&ChipDevice::CreateOverlay), 29u);
    EXPECT_EQ(slotOf(&ChipDevice::DestroyDevice), 35u);
    EXPECT_EQ(slotOf(&ChipDevice::Present), 37u);
    EXPECT_EQ(slotOf(&ChipDevice::GetPitch), 41u);
    EXPECT_EQ(slotOf(&ChipDevice::cmBroadCast), 42u);
    EXPECT_EQ(slotOf(&ChipDevice::SetCodecSurfaces), 49u);
    EXPECT_EQ(slotOf(&ChipDevice::GetHWContextAllocation), 50u);
    // The device's own operations follow the interface's.
    EXPECT_EQ(slotOf(&DUZ2Device9_exc::SetDisplayMode), 51u);
    EXPECT_EQ(slotOf(&DUZ2Device9_exc::Flush), 52u);
    EXPECT_EQ(slotOf(&DUZ2Device9_exc::GetCaptureAllocationHandle), 53u);
    EXPECT_EQ(slotOf(&DUZ2Device9_exc::CaptureToSysMem), 54u);
}

TEST(ChipDeviceInterfaceTest, InterfaceHasNoDataAndNoVirtualDestructor)
{
    EXPECT_TRUE(std::is_abstract_v<ChipDevice>);
    EXPECT_FALSE(std::has_virtual_destructor_v<ChipDevice>);
    EXPECT_EQ(sizeof(ChipDevice), sizeof(void *));
}

// A device type that replaces the video-process device's destruction replaces the
// extension device's too: slot 27 goes through slot 21 of the device's own table.
TEST(ChipDeviceInterfaceTest, DestroyExtensionDeviceGoesThroughTheTable)
{
    struct Replacing final : DUZ2Device9_exc {
        void *destroyed = nullptr;
        long DestroyVideoProcessDevice(void *hDevice) override
        {
            destroyed = hDevice;
            return 7;
        }
    };
    auto device = std::make_unique<Replacing>();
    int extension = 0;
    EXPECT_EQ(device->DestroyExtensionDevice(&extension), 7);
    EXPECT_EQ(device->destroyed, &extension);
}

// ---------------------------------------------------------------------------------------
// Slots whose sub-devices or operations this driver does not have yet

// An argument record: pointer-sized members, the sub-device handle at `member`.
struct Record {
    void *members[16];
};

struct Slot {
    const char *name;
    size_t member;  // of the sub-device handle
    long (*call)(DUZ2Device9_exc *device, Record *record);
};

template <typename Args>
Args *as(Record *record)
{
    return reinterpret_cast<Args *>(record);
}

// A slot whose argument record is of type Args, or the sub-device handle itself.
#define SLOT(name, member, Args) \
    {#name, member, [](DUZ2Device9_exc *d, Record *r) { return d->name(as<Args>(r)); }}
#define HANDLE_SLOT(name) \
    {#name, 0, [](DUZ2Device9_exc *d, Record *r) { return d->name(r->members[0]); }}

// The forwarding slots of the decode and video-process devices: a record of a null handle
// is refused.
const Slot kSubDeviceSlots[] = {
    HANDLE_SLOT(DestroyDecodeDevice),
    SLOT(SetDecodeRenderTarget, 0, const _D3DDDIARG_SETDECODERENDERTARGET),
    SLOT(DecodeBeginFrame, 0, _D3DDDIARG_DECODEBEGINFRAME),
    SLOT(DecodeEndFrame, 0, _D3DDDIARG_DECODEENDFRAME),
    SLOT(DecodeExecute, 0, const _D3DDDIARG_DECODEEXECUTE),
    SLOT(DecodeExtensionExecute, 0, const _D3DDDIARG_DECODEEXTENSIONEXECUTE),
    SLOT(LockandUnlockBITSBuffer, 1, _LockBITS),
    SLOT(SetCodecSurfaces, 0, _SETSURFACES),
    HANDLE_SLOT(DestroyVideoProcessDevice),
    HANDLE_SLOT(VideoProcessBeginFrame),
    SLOT(VideoProcessEndFrame, 0, _D3DDDIARG_VIDEOPROCESSENDFRAME),
    SLOT(SetVideoProcessRenderTarget, 0, const _D3DDDIARG_SETVIDEOPROCESSRENDERTARGET),
    HANDLE_SLOT(DestroyExtensionDevice),
    SLOT(ExtensionExecute, 0, const _D3DDDIARG_EXTENSIONEXECUTE),
    SLOT(VideoProcessBlt, 0, const _D3DDDIARG_VIDEOPROCESSBLT),
};

// The overlay slots take only handles of overlay devices this chip device made: a null
// handle or any other is refused.
const Slot kOverlaySlots[] = {
    SLOT(UpdateOverlay, 0, const _D3DDDIARG_UPDATEOVERLAY),
    SLOT(FlipOverlay, 0, const _D3DDDIARG_FLIPOVERLAY),
    SLOT(GetOverlayColorControls, 0, _D3DDDIARG_GETOVERLAYCOLORCONTROLS),
    SLOT(SetOverlayColorControls, 0, const _D3DDDIARG_SETOVERLAYCOLORCONTROLS),
    SLOT(DestroyOverlay, 0, const _D3DDDIARG_DESTROYOVERLAY),
    SLOT(HideOverlay, 0, const _KQG_HIDEOVERLAY_ARGS),
};

class AbsentSlotTest : public devtest::CreatedDeviceTest {
protected:
    // Calls the slot and expects its status, negative as a long, with nothing changed:
    // the record, the kernel's objects and the command buffer.
    void expectUntouched(const Slot &slot, Record record, long status)
    {
        SCOPED_TRACE(slot.name);
        const Record before = record;
        const size_t escapes = kqg_emu_escape_count();
        const size_t allocations = kqg_emu_allocation_count();
        const uint32_t *writePointer = service()->gpuContexts[0].pWritePointer;
        const long answer = slot.call(device(), &record);
        EXPECT_EQ(answer, status);
        EXPECT_LT(answer, 0) << "a status the front ends see as a failure";
        EXPECT_EQ(memcmp(&record, &before, sizeof(record)), 0);
        EXPECT_EQ(kqg_emu_escape_count(), escapes);
        EXPECT_EQ(kqg_emu_allocation_count(), allocations);
        EXPECT_EQ(service()->gpuContexts[0].pWritePointer, writePointer);
    }
};

TEST_F(AbsentSlotTest, SubDeviceSlotsRefuseANullSubDevice)
{
    int subDevice = 0;
    for (const Slot &slot : kSubDeviceSlots) {
        Record record{};
        for (void *&member : record.members)
            member = &subDevice;  // every member but the handle is set
        record.members[slot.member] = nullptr;
        expectUntouched(slot, record, DUZ2_STATUS_INVALID_ARGUMENT);
    }
}

TEST_F(AbsentSlotTest, OverlaySlotsRefuseHandlesOfNoOverlayDevice)
{
    int stranger = 0;
    for (const Slot &slot : kOverlaySlots) {
        Record record{};
        for (void *&member : record.members)
            member = &stranger;
        record.members[slot.member] = nullptr;
        expectUntouched(slot, record, DUZ2_STATUS_INVALID_ARGUMENT);
        record.members[slot.member] = &stranger;
        expectUntouched(slot, record, DUZ2_STATUS_INVALID_ARGUMENT);
    }
}

}  // namespace
