// The window functions of the video service against real X servers (Xvfb) and, for the
// hardware-drawable request that no server here knows, a stand-in server.
#include "platform/helper/video_service/SWindowManger.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xinerama.h>

#include <string>
#include <vector>

#include "support/record_fields.h"
#include "support/stand_in_x_server.h"
#include "support/xvfb.h"

namespace {

// Errors an application's own handler saw.
int gApplicationErrors = 0;
// Xlib's default handler ends the process on an error; this one counts it and returns, so the test
// can go on and check the count.
int CountApplicationError(Display *, XErrorEvent *)
{
    ++gApplicationErrors;
    return 0;
}

// The odd starting values act as markers: a field that still holds 7 or -7 after a query was not
// written.
struct Position {
    int x = -7, y = -7;
    unsigned width = 7, height = 7, rootWidth = 7, rootHeight = 7;
};

// Hands back the query's own status: 0 when the position was found, -1 when it was not.
int QueryPosition(Display *display, Window window, Position *p)
{
    return KQGXGetDrawableScreenPosition(display, 0, window, &p->x, &p->y, &p->width, &p->height,
                                         &p->rootWidth, &p->rootHeight);
}

// The border width is 0, so a child's offset adds straight to its parent's; a border would shift
// the sums the tests expect. The windows are never mapped, as their geometry can be asked for
// without that.
Window MakeWindow(Display *display, Window parent, int x, int y, unsigned width,
                  unsigned height)
{
    return XCreateSimpleWindow(display, parent, x, y, width, height, 0, 0, 0);
}

class WindowPositionTest : public kqgtest::XvfbTest {};

// The inner window lies at 10 + 5 + 3 = 18 across and 20 + 7 + 4 = 31 down, one offset from each
// level below the root.
TEST_F(WindowPositionTest, SumsTheOffsetsUpToTheRoot)
{
    const Window root = DefaultRootWindow(display_);
    const Window top = MakeWindow(display_, root, 10, 20, 300, 200);
    const Window middle = MakeWindow(display_, top, 5, 7, 100, 100);
    const Window inner = MakeWindow(display_, middle, 3, 4, 30, 40);

    struct Case {
        const char *name;
        Window window;
        int x, y;
        unsigned width, height;
    };
    const Case cases[] = {
        {"top level: its own offset", top, 10, 20, 300, 200},
        {"two levels below: three offsets", inner, 18, 31, 30, 40},
        {"the root itself", root, 0, 0, 640, 480},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new Position for each case, so that values left by the case before cannot pass for an
        // answer.
        Position p;
        ASSERT_EQ(QueryPosition(display_, c.window, &p), 0);
        EXPECT_EQ(p.x, c.x);
        EXPECT_EQ(p.y, c.y);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.rootWidth, 640u);
        EXPECT_EQ(p.rootHeight, 480u);
    }
}

TEST_F(WindowPositionTest, AWindowThatHasGoneGivesFailureAndNothingWritten)
{
    const Window root = DefaultRootWindow(display_);
    const Window top = MakeWindow(display_, root, 10, 20, 300, 200);
    const Window inner = MakeWindow(display_, top, 5, 7, 100, 100);
    XDestroyWindow(display_, inner);
    // Waits until the server has handled the requests so far, so that an error from the set-up
    // would arrive before the counting handler is in place.
    XSync(display_, False);

    gApplicationErrors = 0;
    // The handler belongs to the whole process, so the previous one is kept and put back below for
    // the tests that follow.
    XErrorHandler previous = XSetErrorHandler(CountApplicationError);
    Position p;
    EXPECT_EQ(QueryPosition(display_, inner, &p), -1);
    // Brings in errors still under way while the counting handler is installed.
    XSync(display_, False);
    XSetErrorHandler(previous);

    EXPECT_GT(gApplicationErrors, 0) << "the X error still reaches the application";
    const Position untouched;
    EXPECT_EQ(p.x, untouched.x);
    EXPECT_EQ(p.y, untouched.y);
    EXPECT_EQ(p.width, untouched.width);
    EXPECT_EQ(p.rootWidth, untouched.rootWidth);
}

// Xvfb puts both screens at the origin: 640x480 and 800x600.
class XineramaTest : public kqgtest::XvfbTest {
protected:
    XineramaTest() : XvfbTest({"640x480x24", "800x600x24"}, true) {}
};

// The centre is x + width / 2 and y + height / 2 in whole numbers, and a centre on an edge counts
// as outside. No match gives index 0, the same as the first screen.
TEST_F(XineramaTest, CentreMustLieStrictlyInsideAScreen)
{
    int count = 0;
    XineramaScreenInfo *screens = XineramaQueryScreens(display_, &count);
    // The count must hold before the array is indexed.
    ASSERT_EQ(count, 2);
    ASSERT_EQ(screens[0].width, 640);
    ASSERT_EQ(screens[1].width, 800);
    XFree(screens);

    struct Case {
        const char *name;
        int x, y, width, height;
        int index;
    };
    // The edge cases turn on the halving. 600 + 40 = 640 is the first screen's right edge, so only
    // the 800 wide one holds it. 637 + 2 = 639 is still inside the first, where rounding up would
    // reach 640. 642 - 2 = 640 is on the edge, where rounding -2.5 down to -3 would give 639 and
    // the first screen.
    const Case cases[] = {
        {"inside both: the first in list order", 100, 100, 50, 50, 0},
        {"on the first's right edge: only the second", 600, 100, 80, 50, 1},
        {"on the left edge of both: none", -40, 100, 80, 50, 0},
        {"on the top edge of both: none", 100, -20, 50, 40, 0},
        {"on the second's bottom edge: none", 100, 580, 50, 40, 0},
        {"width 5 halves to 2: inside the first", 637, 100, 5, 10, 0},
        {"width -5 halves to -2: on the first's edge", 642, 100, -5, 10, 1},
        {"beyond every screen: none", 900, 100, 10, 10, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The function takes the position by pointer and may rewrite it, so each case works on
        // copies.
        int x = c.x, y = c.y;
        EXPECT_EQ(KQGXineramaGetScreenIndex(display_, &x, &y, c.width, c.height), c.index);
        EXPECT_EQ(x, c.x) << "both screens have their origin at 0";
        EXPECT_EQ(y, c.y);
    }
}

TEST_F(WindowPositionTest, HardwareDrawableRequestFailsWithoutEndingTheApplication)
{
    const Window window = MakeWindow(display_, DefaultRootWindow(display_), 0, 0, 64, 64);
    gApplicationErrors = 0;
    XErrorHandler previous = XSetErrorHandler(CountApplicationError);

    // A recognisable start value, so that any write to the identifier on failure shows.
    unsigned int drawable = 0x5a5a5a5a;
    EXPECT_EQ(KQGCreateHWDrawable(display_, 3, 0, window, &drawable), -1);
    EXPECT_EQ(drawable, 0x5a5a5a5au);

    // Without this round trip an error still on its way would arrive after the count is checked.
    XSync(display_, False);
    EXPECT_EQ(gApplicationErrors, 0) << "the refusal is not the application's error";
    // XSetErrorHandler returns the handler it replaces, so this one call both restores the old
    // handler and shows which one was installed.
    EXPECT_EQ(XSetErrorHandler(previous), CountApplicationError)
        << "the application's handler is back in place";
}

class StandInServerTest : public ::testing::Test {
protected:
    // A failing ASSERT leaves only this function, not the test that called it, so callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    void Open(const kqgtest::StandInXServer::Options &options)
    {
        std::string reason;
        ASSERT_TRUE(server_.Start(options, &reason)) << reason;
        display_ = XOpenDisplay(server_.name().c_str());
        ASSERT_NE(display_, nullptr);
    }

    // The display closes before the server stops, since closing still talks to the server.
    void TearDown() override
    {
        if (display_)
            XCloseDisplay(display_);
        server_.Stop();
    }

    kqgtest::StandInXServer server_;
    // Null whenever no connection is open; TearDown relies on that to avoid closing twice.
    Display *display_ = nullptr;
};

TEST_F(StandInServerTest, HardwareDrawableComesFromTheVendorReply)
{
    kqgtest::StandInXServer::Options options;
    options.replyWord = 0xc0ffee01;
    ASSERT_NO_FATAL_FAILURE(Open(options));

    unsigned int drawable = 0;
    ASSERT_EQ(KQGCreateHWDrawable(display_, 3, 1, 0x00a00042, &drawable), 0);
    EXPECT_EQ(drawable, 0xc0ffee01u);

    const auto requests = server_.VendorRequests();
    ASSERT_EQ(requests.size(), 1u);
    const std::vector<uint8_t> &wire = requests[0];
    ASSERT_EQ(wire.size(), 20u);
    EXPECT_EQ(wire[0], kqgtest::StandInXServer::kGlxOpcode);
    EXPECT_EQ(wire[1], 17);
    // The length field is read low byte first: 5 units of 4 bytes are the 20 bytes checked above.
    EXPECT_EQ(wire[2] | wire[3] << 8, 5) << "length in 4-byte units";
    EXPECT_EQ(kqgtest::get32(wire.data(), 4), 0x80cu);
    EXPECT_EQ(kqgtest::get32(wire.data(), 8), 0u) << "context tag";
    EXPECT_EQ(kqgtest::get32(wire.data(), 12), 1u) << "screen";
    EXPECT_EQ(kqgtest::get32(wire.data(), 16), 0x00a00042u) << "window";
}

TEST_F(StandInServerTest, RefusalOrMissingGlxLeavesTheIdentifierAndTheHandler)
{
    struct Case {
        const char *name;
        bool glx;
        size_t requestsSent;
    };
    const Case cases[] = {{"refused", true, 1}, {"no GLX extension", false, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kqgtest::StandInXServer::Options options;
        options.glx = c.glx;
        // Set in both cases, but without GLX nothing is sent that the server could refuse, hence
        // the expected count of 0.
        options.refuseVendor = true;
        ASSERT_NO_FATAL_FAILURE(Open(options));
        gApplicationErrors = 0;
    XErrorHandler previous = XSetErrorHandler(CountApplicationError);

        unsigned int drawable = 0x5a5a5a5a;
        EXPECT_EQ(KQGCreateHWDrawable(display_, 3, 0, 0x00a00042, &drawable), -1);
        EXPECT_EQ(drawable, 0x5a5a5a5au);
        EXPECT_EQ(server_.VendorRequests().size(), c.requestsSent);
        EXPECT_EQ(gApplicationErrors, 0);
        EXPECT_EQ(XSetErrorHandler(previous), CountApplicationError);

        // Open runs again in the next round, so connection and server are taken down here; the
        // null pointer keeps TearDown from closing the display a second time.
        XCloseDisplay(display_);
        display_ = nullptr;
        server_.Stop();
    }
}

TEST_F(StandInServerTest, WinningScreenMakesThePositionItsOwn)
{
    kqgtest::StandInXServer::Options options;
    options.xinerama = {{0, 0, 640, 480}, {640, 100, 800, 600}};
    ASSERT_NO_FATAL_FAILURE(Open(options));

    // The centre (750, 250) lies in the second screen, which spans 640 to 1440 and 100 to 700. The
    // position then becomes relative to its origin: 700 - 640 = 60 and 200 - 100 = 100.
    int x = 700, y = 200;
    EXPECT_EQ(KQGXineramaGetScreenIndex(display_, &x, &y, 100, 100), 1);
    EXPECT_EQ(x, 60);
    EXPECT_EQ(y, 100);
}

TEST(WindowFunctionTable, HoldsThePositionQueryThenTheDrawableRequest)
{
    ASSERT_NE(__pWindowFuncTbl, nullptr);
    EXPECT_EQ(__pWindowFuncTbl->pfnGetDrawableScreenPosition, &KQGXGetDrawableScreenPosition);
    EXPECT_EQ(__pWindowFuncTbl->pfnCreateHWDrawable, &KQGCreateHWDrawable);
}

}  // namespace
