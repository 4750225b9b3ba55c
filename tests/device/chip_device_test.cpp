// The chip device's operations keep their fixed places in the operation table: the
// front ends and the video service's buffer callback call them by position.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "device/ChipDevice.h"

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
}

TEST(ChipDeviceInterfaceTest, InterfaceHasNoDataAndNoVirtualDestructor)
{
    EXPECT_TRUE(std::is_abstract_v<ChipDevice>);
    EXPECT_FALSE(std::has_virtual_destructor_v<ChipDevice>);
    EXPECT_EQ(sizeof(ChipDevice), sizeof(void *));
}

}  // namespace
