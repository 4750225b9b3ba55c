// The X11 helpers on real and stand-in X servers.
#include <gtest/gtest.h>
#include <X11/Xlib.h>

#include <string>

#include "support/stand_in_x_server.h"
#include "support/xvfb.h"
#include "va_fixture.h"

namespace {

// Global because an Xlib error handler gets no pointer to data of the caller's.
int applicationErrors = 0;

// Returning lets the program go on, where Xlib's default handler would print the error and exit.
int applicationsHandler(Display *, XErrorEvent *)
{
    ++applicationErrors;
    return 0;
}

class VaX11HelpersTest : public vatest::VaLibraryTest {
protected:
    // T is a function type written out by hand at each call. It has to match the library's
    // function, since a lookup by name checks no signature.
    template <typename T>
    T *helper(const char *name)
    {
        return library_.Get<T>(name);
    }
};

TEST_F(VaX11HelpersTest, PixmapsAndGoneWindowsAreNoWindowsAndTheApplicationsHandlerStays)
{
    if (!kqgtest::XvfbServer::Installed())
        GTEST_SKIP() << "Xvfb is not installed";
    kqgtest::XvfbServer server;
    std::string reason;
    ASSERT_TRUE(server.Start({"640x480x24"}, false, &reason)) << reason;
    Display *display = XOpenDisplay(server.name().c_str());
    ASSERT_NE(display, nullptr);
    auto *isWindow = helper<int(Display *, Drawable)>("kqg_is_window");
    // The handler in place before is kept for restoring, and the test's own one plays the
    // application's.
    const XErrorHandler before = XSetErrorHandler(applicationsHandler);

    // A child of the root window without a border, so its position is its screen position. The
    // negative x shows that a window partly off the screen keeps its sign.
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), -100, 50, 64, 48,
                                              0, 0, 0);
    // A pixmap is a valid drawable but no window, so the server answers window requests on it with
    // an error that the helper has to absorb.
    const Pixmap pixmap = XCreatePixmap(display, window, 8, 8, 24);
    EXPECT_EQ(isWindow(display, window), 1);
    EXPECT_EQ(isWindow(display, pixmap), 0);
    // XSetErrorHandler returns the handler it replaces, so one call both checks that the helper
    // put the application's back and restores the earlier one.
    EXPECT_EQ(XSetErrorHandler(before), applicationsHandler);

    int x = 0, y = 0;
    unsigned width = 0, height = 0, screenWidth = 0, screenHeight = 0;
    auto *coordinate = helper<int(Display *, void *, Drawable, int *, int *, unsigned *, unsigned *,
                                  unsigned *, unsigned *)>("kqg_get_screen_coordinate");
    ASSERT_EQ(coordinate(display, nullptr, window, &x, &y, &width, &height, &screenWidth,
                         &screenHeight),
              0);
    EXPECT_EQ(x, -100);
    EXPECT_EQ(y, 50);
    EXPECT_EQ(width, 64u);
    EXPECT_EQ(screenWidth, 640u);
    EXPECT_EQ(helper<int(Display *, int)>("kqg_get_screen_depth")(display, 0), 24);

    // A window that no longer exists is no position, and its error is not the
    // application's.
    XFreePixmap(display, pixmap);
    XDestroyWindow(display, window);
    // Has the server finish the destruction and deliver any error of it now, before the counter
    // starts. What is counted afterwards can only come from the helper.
    XSync(display, False);
    XSetErrorHandler(applicationsHandler);
    applicationErrors = 0;
    // A marker value: the failed call has to leave it alone.
    x = 7;
    EXPECT_EQ(coordinate(display, nullptr, window, &x, &y, &width, &height, &screenWidth,
                         &screenHeight),
              -1);
    EXPECT_EQ(x, 7);
    EXPECT_EQ(applicationErrors, 0);
    EXPECT_EQ(XSetErrorHandler(before), applicationsHandler);
    XCloseDisplay(display);
}

TEST_F(VaX11HelpersTest, TheHardwareDrawableAndTheXineramaScreenComeFromTheServer)
{
    kqgtest::StandInXServer server;
    kqgtest::StandInXServer::Options options;
    options.replyWord = 0x1234;
    // Two screens side by side, the second starting at x 1920.
    options.xinerama = {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
    std::string reason;
    ASSERT_TRUE(server.Start(options, &reason)) << reason;
    Display *display = XOpenDisplay(server.name().c_str());
    ASSERT_NE(display, nullptr);

    unsigned hwDrawable = 0;
    auto *create = helper<int(Display *, int, int, Drawable, unsigned *)>("kqg_create_hw_drawable");
    EXPECT_EQ(create(display, -1, 0, 0x600001, &hwDrawable), 1);
    EXPECT_EQ(hwDrawable, 0x1234u);
    // The drawable came from a single vendor request to the server.
    ASSERT_EQ(server.VendorRequests().size(), 1u);

    // x is 1680, so the 640 wide window covers 1680 to 2319: 240 columns on the first screen and
    // 400 on the second. The answer is screen 1, and x is rewritten relative to it, 1680 - 1920 =
    // -240. y stays 100 because that screen starts at y 0.
    int x = 2000 - 320, y = 100;
    EXPECT_EQ(helper<int(Display *, int *, int *, int, int)>("kqg_get_xinerama_scnidx")(
                  display, &x, &y, 640, 480),
              1);
    EXPECT_EQ(x, 2000 - 320 - 1920);
    EXPECT_EQ(y, 100);
    XCloseDisplay(display);
}

TEST_F(VaX11HelpersTest, AServerThatRefusesTheRequestGivesNoDrawableAndDoesNotEndTheProgram)
{
    kqgtest::StandInXServer server;
    kqgtest::StandInXServer::Options options;
    options.refuseVendor = true;
    std::string reason;
    ASSERT_TRUE(server.Start(options, &reason)) << reason;
    Display *display = XOpenDisplay(server.name().c_str());
    ASSERT_NE(display, nullptr);
    // Neither zero nor a plausible reply, so the check below shows that a refusal writes nothing.
    // No handler is installed here: with Xlib's default one, an error that reached it would end
    // the test program.
    unsigned hwDrawable = 77;
    EXPECT_EQ(helper<int(Display *, int, int, Drawable, unsigned *)>("kqg_create_hw_drawable")(
                  display, -1, 0, 0x600001, &hwDrawable),
              0);
    EXPECT_EQ(hwDrawable, 77u);
    XCloseDisplay(display);
}

}  // namespace
