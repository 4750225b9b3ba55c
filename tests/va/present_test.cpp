// Presenting a surface into an X window over the recording chip device on Xvfb: what the
// video-process render, the output pool, the overlay and the frame-buffer present receive,
// and what the window shows of the colour key and of a failed render.
#include <algorithm>
#include <cstring>

#include "present_fixture.h"

#include <X11/extensions/Xdamage.h>

#include "emulator/kqg_emu.h"
#include "support/emulator_fixture.h"

namespace {

using kqgtest::ChipOp;

constexpr uint32_t kColorKey = 0x010203;  // the background attribute's default, as RGB
constexpr long kRefused = static_cast<int32_t>(0x80000001u);

class VaPresentationTest : public vatest::VaPresentTest {
protected:
    void setAttribute(VADisplayAttribType type, int value)
    {
        VADisplayAttribute attribute{};
        attribute.type = type;
        attribute.value = value;
        ASSERT_EQ(vtable_.vaSetDisplayAttributes(&ctx_, &attribute, 1), VA_STATUS_SUCCESS);
    }
};

// The render fills the whole window whatever the destination rectangle, in the next of the
// three output surfaces each time; its parameters reach the video-process device.
TEST_F(VaPresentationTest, EachPresentRendersTheVideoOverTheWholeWindowIntoTheNextOutputSurface)
{
    const VASurfaceID surface = newSurface();
    const Window window = newWindow(0, 0, 640, 480);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(present(surface, window, {0, 0, 320, 240}, {100, 100, 320, 240}), 0);

    ASSERT_EQ(chip_.renders.size(), 3u);
    ASSERT_EQ(chip_.videoProcessTargets.size(), 3u);
    const uint32_t expectedSubresources[] = {1, 2, 0};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto &render = chip_.renders[i];
        EXPECT_EQ(render.blt.DstSubResourceIndex, expectedSubresources[i]);
        EXPECT_EQ(chip_.videoProcessTargets[i].RenderTargetIndex, expectedSubresources[i]);
        EXPECT_EQ(render.blt.function, 48u);
        EXPECT_EQ(render.current.SrcRect, vatest::rectOf(0, 0, 320, 240));
        EXPECT_EQ(render.current.DstRect, vatest::rectOf(0, 0, 640, 480));
        EXPECT_EQ(render.input.targetRect, vatest::rectOf(0, 0, 640, 480));
        EXPECT_EQ(render.input.fieldMode, 3u);
        EXPECT_EQ(render.execute.Function, 0u) << "ProcAmp stays off at 128";
    }
    // The pool: one resource of three ARGB subresources the window's size.
    ASSERT_EQ(chip_.creations.size(), 2u);  // the surface's, then the pool's
    const auto &pool = chip_.creations.back();
    EXPECT_EQ(pool.description.Format, D3DDDIFMT_A8R8G8B8);
    EXPECT_EQ(pool.description.SurfCount, 3u);
    EXPECT_EQ(pool.surface.Width, 640u);
    EXPECT_EQ(pool.surface.Height, 480u);
    EXPECT_TRUE(pool.description.Flags.Overlay);
}

TEST_F(VaPresentationTest, FieldFlagsSelectTheRenderedField)
{
    const VASurfaceID surface = newSurface();
    const Window window = newWindow(0, 0, 320, 240);
    const struct {
        unsigned flags;
        uint32_t field;
    } cases[] = {{VA_TOP_FIELD, 1}, {VA_BOTTOM_FIELD, 2}, {VA_TOP_FIELD | VA_BOTTOM_FIELD, 1},
                 {VA_FRAME_PICTURE, 3}};
    for (const auto &c : cases) {
        ASSERT_EQ(present(surface, window, {0, 0, 320, 240}, {0, 0, 320, 240}, c.flags), 0);
        EXPECT_EQ(chip_.renders.back().input.fieldMode, c.field) << "flags " << c.flags;
    }
}

TEST_F(VaPresentationTest, AttributesOffTheMiddleTurnProcAmpOn)
{
    const VASurfaceID surface = newSurface();
    const Window window = newWindow(0, 0, 320, 240);
    setAttribute(VADisplayAttribSaturation, 200);
    chip_.renderParamBytes = sizeof(VPM9_FILTER_PARAM_EXC);
    ASSERT_EQ(present(surface, window, {0, 0, 320, 240}, {0, 0, 320, 240}), 0);
    const auto &render = chip_.renders.back();
    EXPECT_EQ(render.execute.Function, 64u);
    EXPECT_EQ(render.input.functionWord, 64u);
    ASSERT_EQ(render.params.size(), sizeof(VPM9_FILTER_PARAM_EXC));
    VPM9_FILTER_PARAM_EXC filters;
    std::memcpy(&filters, render.params.data(), sizeof filters);
    EXPECT_FLOAT_EQ(filters.procAmp.saturation, 1.5625f);
    EXPECT_FLOAT_EQ(filters.procAmp.brightness, 0.0f);
    EXPECT_FLOAT_EQ(filters.procAmp.contrast, 1.0f);
    EXPECT_FLOAT_EQ(filters.procAmp.hue, 0.0f);
}

// The overlay shows the visible part of the window: a window half off the left edge shows
// from the hidden width on, at the screen's left edge.
TEST_F(VaPresentationTest, TheOverlayIsPlacedOnTheVisiblePartOfTheWindow)
{
    const VASurfaceID surface = newSurface();
    const struct {
        int x, y;
        RECT destination, source;
    } cases[] = {
        {0, 0, vatest::rectOf(0, 0, 320, 240), vatest::rectOf(0, 0, 320, 240)},
        {-100, 0, vatest::rectOf(0, 0, 220, 240), vatest::rectOf(100, 0, 320, 240)},
        {400, 300, vatest::rectOf(400, 300, 640, 480), vatest::rectOf(0, 0, 320, 240)},
        {0, -40, vatest::rectOf(0, 0, 320, 200), vatest::rectOf(0, 40, 320, 240)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "window at " << c.x << ", " << c.y);
        const Window window = newWindow(c.x, c.y, 320, 240);
        ASSERT_EQ(present(surface, window, {0, 0, 320, 240}, {0, 0, 320, 240}), 0);
        const D3DDDI_OVERLAYINFO &placement = chip_.updatedOverlays.empty()
                                                  ? chip_.createdOverlays.back().overlayInfo
                                                  : chip_.updatedOverlays.back().overlayInfo;
        EXPECT_EQ(placement.dstRect, c.destination);
        EXPECT_EQ(placement.srcRect, c.source);
        EXPECT_EQ(placement.flags, 1u);
        EXPECT_EQ(placement.dstColorKeyLow, 0xff010203u);
        XDestroyWindow(display_, window);
    }
    EXPECT_EQ(chip_.createdOverlays.size(), 1u);
    EXPECT_EQ(chip_.createdOverlays[0].vidPnSourceId, 1u) << "screen 0 is the second head";
}

TEST_F(VaPresentationTest, AnUnchangedWindowFlipsTheOverlayAndAMovedOneUpdatesIt)
{
    const VASurfaceID surface = newSurface();
    const Window window = newWindow(0, 0, 320, 240);
    ASSERT_EQ(present(surface, window, {0, 0, 320, 240}, {0, 0, 320, 240}), 0);
    ASSERT_EQ(present(surface, window, {0, 0, 320, 240}, {0, 0, 320, 240}), 0);
    EXPECT_EQ(chip_.count(ChipOp::CreateOverlay), 1u);
    EXPECT_TRUE(chip_.updatedOverlays.empty());
    ASSERT_EQ(chip_.flippedOverlays.size(), 1u);
    EXPECT_EQ(chip_.flippedOverlays[0].hOverlay, chip_.createdOverlays[0].hOverlay);
    EXPECT_EQ(chip_.flippedOverlays[0].sourceIndex, 2u);

    XMoveWindow(display_, window, 20, 10);
    XSync(display_, False);
    ASSERT_EQ(present(surface, window, {0, 0, 320, 240}, {0, 0, 320, 240}), 0);
    ASSERT_EQ(chip_.updatedOverlays.size(), 1u);
    EXPECT_EQ(chip_.updatedOverlays[0].overlayInfo.dstRect, vatest::rectOf(20, 10, 340, 250));
    EXPECT_EQ(chip_.flippedOverlays.size(), 1u);
    EXPECT_EQ(chip_.count(ChipOp::Present), 0u);
}

// With the kernel's no-overlay word the frame is presented into the frame buffer and the
// overlay goes; the primary surface opened for it is released at terminate.
TEST_F(VaPresentationTest, TheNoOverlayWordPresentsIntoTheFrameBufferAndDestroysTheOverlay)
{
    const VASurfaceID surface = newSurface();
    const Window window = newWindow(0, 0, 320, 240);
    ASSERT_EQ(present(surface, window, {0, 0, 320, 240}, {0, 0, 320, 240}), 0);
    ASSERT_EQ(chip_.createdOverlays.size(), 1u);
    const size_t escapesBefore = kqg_emu_escape_count();

    describeDrawable(0, 0, 320, 240, 0, 1);
    chip_.presentAllocation.hList = 0x77;
    ASSERT_EQ(present(surface, window, {0, 0, 320, 240}, {0, 0, 320, 240}), 0);
    ASSERT_EQ(chip_.destroyedOverlays.size(), 1u);
    EXPECT_EQ(chip_.destroyedOverlays[0].hOverlay, chip_.createdOverlays[0].hOverlay);
    ASSERT_EQ(chip_.presents.size(), 1u);
    EXPECT_EQ(chip_.presents[0].SrcSubResourceIndex, 2u);
    EXPECT_EQ(kqgtest::escapesOf(11, escapesBefore).size(), 1u) << "the kernel's present";
    EXPECT_EQ(kqg_emu_primary_open_count(), 1u);
    EXPECT_EQ(kqg_emu_shrink(), 0u) << "shrinking is off while presenting";

    restoreRealChip();
    EXPECT_EQ(terminate(), VA_STATUS_SUCCESS);
    EXPECT_EQ(kqg_emu_primary_open_count(), 0u);
    EXPECT_EQ(kqg_emu_shrink(), 1u);
}

// The colour key is painted, and becomes the window's background, on the two presents
// after the display opens, not on the third. The count of those presents is process-wide:
// an earlier case's present may have left it half spent when the library stayed loaded (as
// it does once the real libva has loaded it), so the case starts it afresh.
TEST_F(VaPresentationTest, TheColourKeyIsRepaintedOnTwoConsecutivePresents)
{
    *library_.Get<int>("(anonymous namespace)::patch_counter") = 2;
    const VASurfaceID surface = newSurface();
    const Window window = newWindow(0, 0, 320, 240);
    GC gc = XCreateGC(display_, window, 0, nullptr);
    const auto paintWhite = [&] {
        XSetForeground(display_, gc, 0xffffff);
        XFillRectangle(display_, window, gc, 0, 0, 320, 240);
    };
    const uint32_t expected[] = {kColorKey, kColorKey, 0xffffff};
    for (uint32_t colour : expected) {
        paintWhite();
        ASSERT_EQ(present(surface, window, {0, 0, 320, 240}, {0, 0, 320, 240}), 0);
        EXPECT_EQ(pixel(window, 10, 10), colour);
    }
    XFreeGC(display_, gc);
}

TEST_F(VaPresentationTest, AGrowingWindowRecreatesThePoolAndClearsEachOutputAtItsFirstUse)
{
    const VASurfaceID surface = newSurface();
    const Window window = newWindow(0, 0, 640, 480);
    ASSERT_EQ(present(surface, window, {0, 0, 320, 240}, {0, 0, 320, 240}), 0);
    void *first = chip_.creations.back().handle;
    XResizeWindow(display_, window, 800, 480);
    describeDrawable(0, 0, 800, 480);
    chip_.fills.clear();
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(present(surface, window, {0, 0, 320, 240}, {0, 0, 320, 240}), 0);

    EXPECT_EQ(std::count(chip_.destroyedResources.begin(), chip_.destroyedResources.end(), first),
              1);
    EXPECT_EQ(chip_.creations.back().surface.Width, 800u);
    EXPECT_EQ(chip_.creations.back().surface.Height, 480u);
    ASSERT_EQ(chip_.fills.size(), 3u) << "each output once";
    for (const auto &fill : chip_.fills) {
        EXPECT_EQ(fill.DstRect, vatest::rectOf(0, 0, 800, 480));
        EXPECT_EQ(fill.Color, 0xff000000u);
    }
}

TEST_F(VaPresentationTest, AnEleventhWindowReplacesTheLeastRecentlyPresented)
{
    const VASurfaceID surface = newSurface(64, 64);
    std::vector<Window> windows;
    for (int i = 0; i < 11; ++i) {
        windows.push_back(newWindow(0, 0, 64, 64));
        if (i == 10) {  // the first is presented again, so the second is the oldest
            ASSERT_EQ(present(surface, windows[0], {0, 0, 64, 64}, {0, 0, 64, 64}), 0);
        }
        ASSERT_EQ(present(surface, windows.back(), {0, 0, 64, 64}, {0, 0, 64, 64}), 0);
    }
    ASSERT_EQ(present(surface, windows[0], {0, 0, 64, 64}, {0, 0, 64, 64}), 0);
    ASSERT_EQ(present(surface, windows[1], {0, 0, 64, 64}, {0, 0, 64, 64}), 0);
    const auto asked = windowTable_->Windows();
    EXPECT_EQ(asked.size(), 12u) << "only the replaced second window is asked for again";
    EXPECT_EQ(asked.back(), windows[1]);
    EXPECT_EQ(driverData()->m_drawableCount, 10u);
}

TEST_F(VaPresentationTest, AFailedRenderPaintsTheWindowBlackAndFails)
{
    const VASurfaceID surface = newSurface();
    const Window window = newWindow(0, 0, 320, 240);
    ASSERT_EQ(present(surface, window, {0, 0, 320, 240}, {0, 0, 320, 240}), 0);
    chip_.FailNext(ChipOp::DeinterlaceBlt, kRefused);
    EXPECT_EQ(present(surface, window, {0, 0, 320, 240}, {0, 0, 320, 240}),
              VA_STATUS_ERROR_OPERATION_FAILED);
    EXPECT_EQ(pixel(window, 10, 10), 0u);
    EXPECT_EQ(chip_.count(ChipOp::AlphaBlt), 0u);

    chip_.FailNext(ChipOp::SetVideoProcessRenderTarget, kRefused);
    EXPECT_EQ(present(surface, window, {0, 0, 320, 240}, {0, 0, 320, 240}),
              VA_STATUS_ERROR_OPERATION_FAILED);
}

TEST_F(VaPresentationTest, BadRequestsAreRefusedBeforeAnythingIsDrawn)
{
    const VASurfaceID surface = newSurface();
    const Window window = newWindow(0, 0, 320, 240);
    VARectangle clip{0, 0, 10, 10};
    EXPECT_EQ(vtable_.vaPutSurface(&ctx_, surface, reinterpret_cast<void *>(window), 0, 0, 320,
                                   240, 0, 0, 320, 240, &clip, 1, 0),
              VA_STATUS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(present(surface, 0, {0, 0, 320, 240}, {0, 0, 320, 240}),
              VA_STATUS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(present(surface + 100, window, {0, 0, 320, 240}, {0, 0, 320, 240}),
              VA_STATUS_ERROR_INVALID_SURFACE);
    // A window whose hardware drawable cannot be had: nothing is drawn, no entry kept.
    windowTable_->AnswerHwDrawable(0);
    EXPECT_EQ(present(surface, window, {0, 0, 320, 240}, {0, 0, 320, 240}),
              VA_STATUS_ERROR_OPERATION_FAILED);
    EXPECT_EQ(driverData()->m_drawableCount, 0u);
    EXPECT_TRUE(chip_.renders.empty());
}

// A 16-bit screen gets a 16-bit output pool.
class VaPresentation16Test : public vatest::VaPresentTest {
protected:
    VaPresentation16Test() : PresentOn("640x480x16") {}
};

TEST_F(VaPresentation16Test, TheOutputPoolHasTheScreensDepth)
{
    const VASurfaceID surface = newSurface();
    const Window window = newWindow(0, 0, 320, 240);
    ASSERT_EQ(present(surface, window, {0, 0, 320, 240}, {0, 0, 320, 240}), 0);
    EXPECT_EQ(chip_.creations.back().description.Format, D3DDDIFMT_R5G6B5);
}

// Two screens under Xinerama (Xvfb puts both at the origin: 640 x 480 and 800 x 600), each
// on a head of its own: the overlay follows the window to the head under its centre.
class VaPresentationXineramaTest : public vatest::VaPresentTest {
protected:
    VaPresentationXineramaTest()
    {
        xvfbScreens_ = {"640x480x24", "800x600x24"};
        xvfbXinerama_ = true;
    }
    void configureKernel() override { kqg_emu_set_display_heads(1, 0, 1); }
};

TEST_F(VaPresentationXineramaTest, TheOverlayMovesToTheHeadOfTheScreenUnderTheWindow)
{
    const VASurfaceID surface = newSurface();
    const Window window = newWindow(100, 100, 320, 240);
    ASSERT_EQ(present(surface, window, {0, 0, 320, 240}, {0, 0, 320, 240}), 0);
    ASSERT_EQ(chip_.createdOverlays.size(), 1u);
    EXPECT_EQ(chip_.createdOverlays[0].vidPnSourceId, 0u);

    XMoveWindow(display_, window, 560, 100);  // the centre is on the second screen only
    XSync(display_, False);
    ASSERT_EQ(present(surface, window, {0, 0, 320, 240}, {0, 0, 320, 240}), 0);
    ASSERT_EQ(chip_.destroyedOverlays.size(), 1u);
    ASSERT_EQ(chip_.createdOverlays.size(), 2u);
    EXPECT_EQ(chip_.createdOverlays[1].vidPnSourceId, 1u);
    EXPECT_EQ(chip_.createdOverlays[1].overlayInfo.dstRect, vatest::rectOf(100, 100, 420, 340))
        << "re-created with the last placement";
    ASSERT_EQ(chip_.updatedOverlays.size(), 1u);
    EXPECT_EQ(chip_.updatedOverlays[0].hOverlay, chip_.createdOverlays[1].hOverlay);
    EXPECT_EQ(chip_.updatedOverlays[0].overlayInfo.dstRect, vatest::rectOf(560, 100, 800, 340))
        << "clipped to the screen";
}

// Over the real chip device and the emulated kernel: a frame-buffer present reports the
// drawable's area as damaged, on the window itself when the kernel says it is redirected,
// else on the root window; terminate then releases the primary surface it opened.
class VaEmulatorPresentationTest : public vatest::VaEmulatorPresentTest {};

TEST_F(VaEmulatorPresentationTest, AFrameBufferPresentReportsItsDamageWhereTheKernelSays)
{
    Display *observer = XOpenDisplay(DisplayString(display_));
    ASSERT_NE(observer, nullptr);
    int eventBase = 0, errorBase = 0;
    ASSERT_TRUE(XDamageQueryExtension(observer, &eventBase, &errorBase));
    const VASurfaceID surface = newSurface();
    const Window window = newWindow(40, 30, 320, 240);
    const struct {
        const char *name;
        uint32_t redirected;
        Window drawable;
        XRectangle area;
    } cases[] = {
        {"redirected", 1, window, {0, 0, 320, 240}},
        {"on the screen", 0, DefaultRootWindow(observer), {40, 30, 320, 240}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        describeDrawable(40, 30, 320, 240, c.redirected, 1);
        const Damage damage = XDamageCreate(observer, c.drawable, XDamageReportRawRectangles);
        XSync(observer, True);
        ASSERT_EQ(present(surface, window, {0, 0, 320, 240}, {0, 0, 320, 240}), 0);
        XSync(display_, False);
        XSync(observer, False);
        EXPECT_TRUE(kqgtest::DamageReported(observer, eventBase, c.area));
        XDamageDestroy(observer, damage);
    }
    XCloseDisplay(observer);

    EXPECT_EQ(kqg_emu_primary_open_count(), 1u);
    EXPECT_EQ(vtable_.vaDestroySurfaces(&ctx_, const_cast<VASurfaceID *>(&surface), 1), 0);
    EXPECT_EQ(terminate(), VA_STATUS_SUCCESS);
    EXPECT_EQ(kqg_emu_primary_open_count(), 0u);
}

}  // namespace

