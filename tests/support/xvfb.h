// X servers for tests: an Xvfb of the test's own, and a fixture that starts one and opens
// a display on it. A fixture's server lives exactly as long as one test; tests that need X
// should be few and do their work on one server.
//
//   class PositionTest : public kqgtest::XvfbTest {};
//   TEST_F(PositionTest, ...) { XCreateSimpleWindow(display_, ...); }
//
//   class XineramaTest : public kqgtest::XvfbTest {
//   protected:
//       XineramaTest() : XvfbTest({"640x480x24", "800x600x24"}, true) {}
//   };
#pragma once

#include <gtest/gtest.h>
#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kqgtest {

class XvfbServer {
public:
    XvfbServer() = default;
    ~XvfbServer() { Stop(); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // True when an Xvfb executable is on the search path.
    static bool Installed();

    // Starts Xvfb on a display number no running server holds, with one screen per
    // geometry ("WxHxD"), the Xinerama extension when asked and the extra arguments (such
    // as "-extension", "DAMAGE"), and waits until it accepts connections. False, with the
    // reason, when it does not come up.
    bool Start(const std::vector<std::string>& screens, bool xinerama, std::string* reason,
               const std::vector<std::string>& extra = {});

    // Ends the server and waits for it; nothing when none runs.
    void Stop();

    // The display name, ":N".
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// The window's pixel at (x, y) as RGB, after the server has done what was sent;
// 0xffffffff when it cannot be read.
uint32_t WindowPixel(Display* display, Window window, int x, int y);

// Whether the observer's queued events hold a damage notification (XDamage events from
// `eventBase`) of exactly the rectangle; reads every queued event.
bool DamageReported(Display* observer, int eventBase, const XRectangle& area);

// A fresh Xvfb for each test with display_ open on it; the test is skipped when Xvfb is
// not installed.
class XvfbTest : public ::testing::Test {
protected:
    explicit XvfbTest(std::vector<std::string> screens = {"640x480x24"}, bool xinerama = false)
        : screens_(std::move(screens)), xinerama_(xinerama) {}

    void SetUp() override;
    void TearDown() override;

    Display* display_ = nullptr;
    XvfbServer server_;

private:
    std::vector<std::string> screens_;
    bool xinerama_;
};

}  // namespace kqgtest
