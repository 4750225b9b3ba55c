// A driver library's window table, replaced for a test. Xvfb does not answer the GPU
// family's GLX vendor request, so the stand-in table answers every window with one
// hardware drawable, which the test makes known to the emulated kernel
// (kqg_emu_set_drawable); the window-position entry stays the library's own. The library's
// table is put back when the object goes.
//
//   kqgtest::WindowTable table(library_.Get<const __XWindowFuncRec *>("__pWindowFuncTbl"));
//   table.AnswerHwDrawable(7);
//   kqg_emu_set_drawable(7, &description);
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

#include "platform/helper/video_service/SWindowManger.h"

namespace kqgtest {

class WindowTable {
public:
    explicit WindowTable(const __XWindowFuncRec **tableVariable);
    ~WindowTable();
    WindowTable(const WindowTable &) = delete;
    WindowTable &operator=(const WindowTable &) = delete;

    // Every later request answers this hardware drawable; 0 refuses the requests.
    void AnswerHwDrawable(uint32_t hwDrawable);
    // The windows asked about so far.
    std::vector<unsigned long> Windows() const;

private:
    const __XWindowFuncRec **variable_;
    const __XWindowFuncRec *saved_;
    __XWindowFuncRec table_;
};

// A mapped top-level window the window manager leaves alone, at (x, y) of width x height.
Window MappedWindow(Display *display, int x, int y, unsigned width, unsigned height);

// The emulated kernel's description of a hardware drawable: the rectangle, redirection
// (word A) and overlay refusal (word B).
void DescribeHwDrawable(uint32_t hwDrawable, int x, int y, unsigned width, unsigned height,
                        uint32_t redirected = 0, uint32_t noOverlay = 0);

}  // namespace kqgtest
