/*
 * Swaps a driver library's window table for a copy whose drawable entry is answered by the test,
 * and makes the X window and the kernel drawable such a test needs. The entry is a plain function
 * without an object to refer to, so the answer and the list of windows asked about are globals
 * under one mutex. Constructing a WindowTable resets them, so use one at a time.
 */
#include "support/window_table.h"

#include <mutex>

#include "emulator/kqg_emu.h"

namespace kqgtest {
namespace {

// The table's entry is a plain function: what it answers is process-wide.
std::mutex answerMutex;
uint32_t answer = 0;
std::vector<unsigned long> asked;

int createHwDrawable(Display *, int, int, unsigned long window, unsigned int *hwDrawable)
{
    std::lock_guard<std::mutex> lock(answerMutex);
    asked.push_back(window);
    // The window is recorded before this test, so refused requests are listed too, and the output
    // is left untouched.
    if (!answer)
        return -1;
    *hwDrawable = answer;
    return 0;
}

}  // namespace

WindowTable::WindowTable(const __XWindowFuncRec **tableVariable)
    : variable_(tableVariable), saved_(*tableVariable), table_(**tableVariable)
{
    // The table is a full copy with this one entry replaced, so the others still lead to the
    // library. The variable points into this object until the destructor restores it.
    table_.pfnCreateHWDrawable = createHwDrawable;
    *variable_ = &table_;
    std::lock_guard<std::mutex> lock(answerMutex);
    answer = 0;
    asked.clear();
}

WindowTable::~WindowTable()
{
    *variable_ = saved_;
}

void WindowTable::AnswerHwDrawable(uint32_t hwDrawable)
{
    std::lock_guard<std::mutex> lock(answerMutex);
    answer = hwDrawable;
}

std::vector<unsigned long> WindowTable::Windows() const
{
    std::lock_guard<std::mutex> lock(answerMutex);
    return asked;
}

Window MappedWindow(Display *display, int x, int y, unsigned width, unsigned height)
{
    XSetWindowAttributes attributes{};
    // Override-redirect has to be set before the window is mapped, or a window manager could
    // intercept the mapping and move it.
    attributes.override_redirect = True;
    const Window window =
        XCreateWindow(display, DefaultRootWindow(display), x, y, width, height, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapWindow(display, window);
    XSync(display, False);
    return window;
}

void DescribeHwDrawable(uint32_t hwDrawable, int x, int y, unsigned width, unsigned height,
                        uint32_t redirected, uint32_t noOverlay)
{
    // The rectangle is stored as edges, not sizes: x 10 and width 100 give left 10 and right 110.
    // Coordinates and sums must fit in 16 signed bits.
    const kqg_emu_drawable drawable{0,
                                    static_cast<int16_t>(x),
                                    static_cast<int16_t>(y),
                                    static_cast<int16_t>(x + static_cast<int>(width)),
                                    static_cast<int16_t>(y + static_cast<int>(height)),
                                    redirected,
                                    noOverlay};
    kqg_emu_set_drawable(hwDrawable, &drawable);
}

}  // namespace kqgtest
