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

}  // namespace kqgtest
