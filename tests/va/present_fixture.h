// Presenting on an Xvfb display, over the recording chip device (VaPresentTest) or over the
// real chip device and the emulated kernel (VaEmulatorPresentTest): the library's window
// table answers every window with one hardware drawable, which the emulated kernel knows
// with the window's rectangle (Xvfb does not answer the GPU family's GLX request).
//
//   class PresentTest : public vatest::VaPresentTest {};
//   TEST_F(PresentTest, ...) {
//       const Window window = newWindow(0, 0, 640, 480);
//       EXPECT_EQ(present(surface, window, {0, 0, 320, 240}, {0, 0, 320, 240}), 0);
//       // chip_.renders, chip_.createdOverlays ...
//   }
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "va_fixture.h"

#include "emulator/kqg_emu.h"
#include "support/window_table.h"
#include "support/xvfb.h"

// Rectangles print member by member (the chip-device double compares them).
inline std::ostream &operator<<(std::ostream &out, const RECT &r)
{
    return out << "(" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ")";
}

namespace vatest {

inline RECT rectOf(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    return RECT{left, top, right, bottom};
}

template <typename Base>
class PresentOn : public Base {
protected:
    // The hardware drawable the window table answers.
    static constexpr uint32_t kHwDrawable = 0x51;

    explicit PresentOn(std::string screen = "640x480x24") { this->xvfbScreens_ = {screen}; }

    void SetUp() override
    {
        Base::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure())
            return;
        windowTable_.emplace(this->library_.template Get<const __XWindowFuncRec *>("__pWindowFuncTbl"));
        windowTable_->AnswerHwDrawable(kHwDrawable);
    }

    void TearDown() override
    {
        windowTable_.reset();
        Base::TearDown();
    }

    // A mapped top-level window; the kernel describes the hardware drawable with its
    // rectangle.
    Window newWindow(int x, int y, unsigned width, unsigned height)
    {
        const Window window = kqgtest::MappedWindow(this->display_, x, y, width, height);
        describeDrawable(x, y, width, height);
        return window;
    }

    // The kernel's description of the hardware drawable: the rectangle, redirection (word
    // A) and overlay refusal (word B).
    void describeDrawable(int x, int y, unsigned width, unsigned height, uint32_t redirected = 0,
                          uint32_t noOverlay = 0)
    {
        kqgtest::DescribeHwDrawable(kHwDrawable, x, y, width, height, redirected, noOverlay);
    }

    VAStatus present(VASurfaceID surface, Window window, VARectangle src, VARectangle dst,
                     unsigned flags = 0)
    {
        return this->vtable_.vaPutSurface(&this->ctx_, surface, reinterpret_cast<void *>(window),
                                          src.x, src.y, src.width, src.height, dst.x, dst.y,
                                          dst.width, dst.height, nullptr, 0, flags);
    }

    VASurfaceID newSurface(int width = 320, int height = 240)
    {
        VASurfaceID id = VA_INVALID_SURFACE;
        EXPECT_EQ(this->vtable_.vaCreateSurfaces(&this->ctx_, width, height, VA_RT_FORMAT_YUV420,
                                                 1, &id),
                  VA_STATUS_SUCCESS);
        return id;
    }

    uint32_t pixel(Window window, int x, int y) { return kqgtest::WindowPixel(this->display_, window, x, y); }

    std::optional<kqgtest::WindowTable> windowTable_;
};

using VaPresentTest = PresentOn<VaDoubleTest>;
using VaEmulatorPresentTest = PresentOn<VaDisplayTest>;

}  // namespace vatest
