// Presenting over the recording chip device, on an Xvfb display: the library's window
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

#include "va_fixture.h"

#include "support/window_table.h"

// Rectangles compare and print member by member.
inline bool operator==(const RECT &a, const RECT &b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

inline std::ostream &operator<<(std::ostream &out, const RECT &r)
{
    return out << "(" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ")";
}

namespace vatest {

inline RECT rectOf(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    return RECT{left, top, right, bottom};
}

class VaPresentTest : public VaDoubleTest {
protected:
    // The hardware drawable the window table answers.
    static constexpr uint32_t kHwDrawable = 0x51;

    explicit VaPresentTest(std::string screen = "640x480x24") { xvfbScreens_ = {screen}; }
    void SetUp() override;
    void TearDown() override;

    // A mapped top-level window; the kernel describes the hardware drawable with its
    // rectangle.
    Window newWindow(int x, int y, unsigned width, unsigned height);
    // The kernel's description of the hardware drawable: the rectangle, redirection (word
    // A) and overlay refusal (word B).
    void describeDrawable(int x, int y, unsigned width, unsigned height, uint32_t redirected = 0,
                          uint32_t noOverlay = 0);
    VAStatus present(VASurfaceID surface, Window window, VARectangle src, VARectangle dst,
                     unsigned flags = 0);
    // A surface of the double, 320 x 240.
    VASurfaceID newSurface(int width = 320, int height = 240);
    // The window's pixel at (x, y), RGB.
    uint32_t pixel(Window window, int x, int y);

    std::optional<kqgtest::WindowTable> windowTable_;
};

}  // namespace vatest
