// The driver data of an open display: what Create leaves, the display attributes, the
// server index, and what Destroy restores.
#include <gtest/gtest.h>

#include <string>

#include "va/kqg_driver_data.h"
#include "va_fixture.h"

namespace {

// The display is already open when a test body starts, so these tests use driverData(), ctx_ and
// vtable_ without calling initialize themselves.
class VaDriverDataTest : public vatest::VaDisplayTest {};

TEST_F(VaDriverDataTest, CreateLeavesTheProcAmpDefaultsAndNoPresentationState)
{
    const kqg_driver_data *data = driverData();
    EXPECT_EQ(data->m_brightness, 128u);
    EXPECT_EQ(data->m_contrast, 128u);
    EXPECT_EQ(data->m_hue, 128u);
    EXPECT_EQ(data->m_saturation, 128u);
    // The shrink state starts at 0, in contrast to the -1 that the Destroy test further down
    // stores before it terminates the display.
    EXPECT_EQ(data->m_shrinkState, 0);
    EXPECT_EQ(data->m_bOverlayAllowed, 1);
    EXPECT_EQ(data->m_bColorKeyRepaint, 1);
    EXPECT_EQ(data->m_hOverlay, nullptr);
    EXPECT_EQ(data->m_hVideoProcess, nullptr);
    EXPECT_EQ(data->m_outputSurfaces[0].pResource, nullptr);
    EXPECT_EQ(data->m_hPrimaryKMAllocation, 0u);
    EXPECT_EQ(data->m_display, display_);
    EXPECT_EQ(data->m_screenDepth, 24u);
    // The chip device is expected at the first byte after the struct, so the size of
    // kqg_driver_data decides where it lies. Both sides are cast because the two pointer types
    // differ.
    EXPECT_EQ(static_cast<const void *>(data->chipDevice()), static_cast<const void *>(data + 1));
    // The X display reaches the video service only for a display shared with GL.
    EXPECT_EQ(data->m_videoService.display, nullptr);
}

TEST_F(VaDriverDataTest, TheFiveDisplayAttributesAreQueriedWithTheirDefaults)
{
    // The query writes into the caller's array, which therefore needs room for all five entries.
    VADisplayAttribute attributes[5];
    int count = 0;
    ASSERT_EQ(vtable_.vaQueryDisplayAttributes(&ctx_, attributes, &count), VA_STATUS_SUCCESS);
    ASSERT_EQ(count, 5);
    // The order matters as well as the set: hue is at index 3, and the next test relies on that
    // when it changes m_displayAttributes[3].
    const VADisplayAttribType types[] = {VADisplayAttribSaturation, VADisplayAttribBrightness,
                                         VADisplayAttribContrast, VADisplayAttribHue,
                                         VADisplayAttribBackgroundColor};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(attributes[i].type, types[i]);
        EXPECT_EQ(attributes[i].min_value, 0);
        // The value 3 joins the gettable bit (1) and the settable bit (2), so each attribute may
        // be both read and written.
        EXPECT_EQ(attributes[i].flags, 3u);
    }
    EXPECT_EQ(attributes[0].max_value, 255);
    EXPECT_EQ(attributes[0].value, 128);
    // The attribute fields are signed, so the background colour is compared through uint32_t; as a
    // signed number this maximum would read as -1.
    EXPECT_EQ(static_cast<uint32_t>(attributes[4].max_value), 0xffffffffu);
    EXPECT_EQ(static_cast<uint32_t>(attributes[4].value), 0xff010203u);
}

TEST_F(VaDriverDataTest, SettingStoresTheValueUncheckedAndTellsItOnStandardError)
{
    VADisplayAttribute brightness{};
    brightness.type = VADisplayAttribBrightness;
    // The value lies above the maximum of 255 that the query reports, yet it is stored as it is,
    // neither clamped nor refused.
    brightness.value = 300;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(vtable_.vaSetDisplayAttributes(&ctx_, &brightness, 1), VA_STATUS_SUCCESS);
    // The message gives the attribute type as a number, 0 for brightness, and then the value.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kqg_drv_video: SetDisplayAttributesByType() ==> 0:300\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(driverData()->m_brightness, 300u);

    // A readable entry that may not be written keeps its value, and the answer is 0.
    driverData()->m_displayAttributes[3].flags = 1;
    VADisplayAttribute hue{};
    hue.type = VADisplayAttribHue;
    hue.value = 7;
    EXPECT_EQ(vtable_.vaSetDisplayAttributes(&ctx_, &hue, 1), VA_STATUS_SUCCESS);
    // The caller cannot tell from the status that the write was skipped, because the call
    // succeeded; only the value shows it.
    EXPECT_EQ(driverData()->m_hue, 128u);

    // Both entries start at zero, so the 300 and the 128 below can only have been written by the
    // get call.
    VADisplayAttribute read[2]{};
    read[0].type = VADisplayAttribBrightness;
    read[1].type = VADisplayAttribHue;
    EXPECT_EQ(vtable_.vaGetDisplayAttributes(&ctx_, read, 2), VA_STATUS_SUCCESS);
    EXPECT_EQ(read[0].value, 300);
    EXPECT_EQ(read[1].value, 128);
}

TEST_F(VaDriverDataTest, GettingAnUnknownTypeLastAnswers10AfterTheOthersAreFilled)
{
    VADisplayAttribute read[5]{};
    const VADisplayAttribType types[] = {VADisplayAttribSaturation, VADisplayAttribBrightness,
                                         VADisplayAttribContrast, VADisplayAttribHue,
                                         VADisplayAttribRotation};
    for (int i = 0; i < 5; ++i)
        read[i].type = types[i];
    // The four known types come first in the list, so this status shows that an unknown type does
    // not undo the entries already filled.
    EXPECT_EQ(vtable_.vaGetDisplayAttributes(&ctx_, read, 5), VA_STATUS_ERROR_ATTR_NOT_SUPPORTED);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(read[i].value, 128) << i;
    // With a count of 0 no entry is looked at, so the unknown type still in the array causes no
    // error.
    EXPECT_EQ(vtable_.vaGetDisplayAttributes(&ctx_, read, 0), VA_STATUS_SUCCESS);
}

TEST_F(VaDriverDataTest, TheHeapsStartAtTheirBases)
{
    kqg_driver_data *data = driverData();
    auto allocate = library_.Get<int(object_heap_p)>("object_heap_allocate");
    auto release = library_.Get<void(object_heap_p, object_base_p)>("object_heap_free");
    auto lookup = library_.Get<object_base_p(object_heap_p, int)>("object_heap_lookup");
    // Each heap hands out its base as its first identifier, which keeps the identifiers of
    // different kinds of object in separate ranges. The bases are part of what applications see:
    // the first configuration, for example, is 0x1000000.
    const std::pair<object_heap *, int> heaps[] = {
        {&data->config_heap, 0x1000000}, {&data->context_heap, 0x2000000},
        {&data->surface_heap, 0x4000000}, {&data->buffer_heap, 0x8000000},
        {&data->image_heap, 0x9000000}, {&data->subpic_heap, 0xa000000}};
    for (const auto &[heap, base] : heaps) {
        const int id = allocate(heap);
        EXPECT_EQ(id, base);
        // The release function takes the object and not its identifier, hence the lookup. Each
        // object goes back at once because no create call has filled it in, and the fixture still
        // has to close the display.
        release(heap, lookup(heap, id));
    }
}

TEST_F(VaDriverDataTest, DestroySwitchesShrinkingOnAgainAfterPresentingSwitchedItOff)
{
    uint32_t off = 0;
    ASSERT_EQ(library_.Get<int(int, uint32_t *)>("kqgSetShrink")(driverData()->kernelDescriptor(), &off), 0);
    // The test sets by hand the two things Destroy depends on: the kernel's shrink setting,
    // switched off above, and this mark in the driver data.
    driverData()->m_shrinkState = -1;
    // The descriptor is read before terminate, since the driver data that holds it is gone
    // afterwards.
    const int fd = driverData()->kernelDescriptor();
    auto getShrink = library_.Get<int(int, uint32_t *)>("kqgGetShrink");
    ASSERT_EQ(terminate(), VA_STATUS_SUCCESS);
    // The device table keeps the descriptor open until the library unloads.
    uint32_t shrink = 0;
    ASSERT_EQ(getShrink(fd, &shrink), 0);
    EXPECT_EQ(shrink, 1u);
}

// Each case pairs a display string with the server index expected from it; the name only labels
// the test.
struct ServerIndexCase {
    const char *name;
    const char *display;
    uint32_t serverIndex;
};

// Unlike the fixture above, this one leaves the context uninitialised, so a test can choose the
// display name and the cards first.
class VaServerIndexTest : public vatest::VaContextTest,
                          public ::testing::WithParamInterface<ServerIndexCase> {};

// The kernel is asked for the display number plus 1, read from the one digit after the
// colon.
TEST_P(VaServerIndexTest, TheKernelDeviceIsFoundByTheDisplayNumberPlusOne)
{
    vatest::DisplayName name(display_, GetParam().display);
    // The only card carries the expected index. If the driver worked out another number, it would
    // find no kernel device and initialize would fail.
    const kqg_emu_card card =
        kqgtest::makeCard(0, "pci:0000:01:00.0", static_cast<int>(GetParam().serverIndex));
    ASSERT_EQ(kqg_emu_configure_cards(&card, 1), 0);
    ASSERT_EQ(initialize(), VA_STATUS_SUCCESS);
    EXPECT_EQ(driverData()->m_serverIndex, GetParam().serverIndex);
    EXPECT_EQ(library_.Get<int(Display *)>("kqg_get_server_index")(display_),
              static_cast<int>(GetParam().serverIndex));
    EXPECT_EQ(terminate(), VA_STATUS_SUCCESS);
}

// Only the display number counts, not the screen or the host: ":0.1" gives 0 + 1 = 1, while ":1.0"
// and "host:1" both give 1 + 1 = 2.
INSTANTIATE_TEST_SUITE_P(Displays, VaServerIndexTest,
                         ::testing::Values(ServerIndexCase{"DisplayZero", ":0", 1},
                                           ServerIndexCase{"DisplayZeroScreenOne", ":0.1", 1},
                                           ServerIndexCase{"DisplayOneScreenZero", ":1.0", 2},
                                           ServerIndexCase{"HostDisplayOne", "host:1", 2}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
