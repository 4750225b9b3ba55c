/*
 * Runs a private X server for a test and looks at what is drawn on it. Start forks Xvfb and blocks
 * on a pipe until the server writes the display number it chose, which becomes the name clients
 * connect to; Stop ends the process and reaps it. The XvfbTest fixture ties this to a test's life,
 * opening its connection after the server is up and closing it before the server goes. The two
 * free functions read back a pixel and check for a damage event.
 */
#include "support/xvfb.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace kqgtest {
namespace {

constexpr int kDisplayFd = 3;  // where Xvfb writes its display number once it listens

std::vector<std::string> XvfbArguments(const std::vector<std::string>& screens, bool xinerama,
                                       const std::vector<std::string>& extra)
{
    // With -displayfd the server picks a free display itself, so tests running side by side do not
    // collide; -noreset keeps it from resetting when its last client disconnects.
    std::vector<std::string> arguments = {"Xvfb", "-displayfd", std::to_string(kDisplayFd),
                                          "-nolisten", "tcp", "-noreset"};
    for (size_t i = 0; i < screens.size(); ++i) {
        arguments.insert(arguments.end(), {"-screen", std::to_string(i), screens[i]});
    }
    if (xinerama)
        arguments.push_back("+xinerama");
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

// The test's environment without the preloaded emulator and sanitizer settings, which
// are not the X server's business.
std::vector<std::string> ServerEnvironment()
{
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        if (variable.rfind("LD_PRELOAD=", 0) != 0 && variable.rfind("ASAN_OPTIONS=", 0) != 0 &&
            variable.rfind("UBSAN_OPTIONS=", 0) != 0)
            variables.push_back(variable);
    }
    return variables;
}

// The pointers lead into the strings themselves, so the vector must stay alive and unchanged until
// exec; the closing null is what execve needs to find the end.
std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Reads the display number that Xvfb writes when it is ready: "N\n". It waits as long as
// the server lives, however slowly a loaded machine starts it: the server is the only
// writer of the pipe, so its end (or its failure to start) ends the wait.
bool ReadDisplayNumber(int fd, std::string* number, std::string* reason)
{
    char c;
    for (;;) {
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            *reason = "Xvfb ended before it accepted connections";
            return false;
        }
        // A newline without digits before it counts as failure, though it leaves the reason unset.
        if (c == '\n')
            return !number->empty();
        number->push_back(c);
    }
}

// The Xvfb executable on the search path, or "".
std::string XvfbPath()
{
    const char* path = std::getenv("PATH");
    const std::string directories = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= directories.size()) {
        size_t end = directories.find(':', start);
        if (end == std::string::npos)
            end = directories.size();
        const std::string candidate = directories.substr(start, end - start) + "/Xvfb";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

}  // namespace

bool XvfbServer::Installed()
{
    return !XvfbPath().empty();
}

bool XvfbServer::Start(const std::vector<std::string>& screens, bool xinerama,
                       std::string* reason, const std::vector<std::string>& extra)
{
    // Ends a server started earlier by this object, whose process id would otherwise be
    // overwritten and lost.
    Stop();
    const std::string executable = XvfbPath();
    std::vector<std::string> arguments = XvfbArguments(screens, xinerama, extra);
    std::vector<std::string> environment = ServerEnvironment();
    // Paths, arguments and environment are built before the fork, because the child may not
    // allocate memory.
    std::vector<char*> argv = Pointers(arguments), envp = Pointers(environment);
    int report[2];
    // Close-on-exec keeps the pipe's own descriptors out of the server; the copy at kDisplayFd is
    // the one meant to survive.
    if (pipe2(report, O_CLOEXEC) != 0) {
        *reason = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        const int quiet = open("/dev/null", O_RDWR);
        dup2(quiet, STDIN_FILENO);
        dup2(quiet, STDOUT_FILENO);
        dup2(quiet, STDERR_FILENO);
        // dup2 onto the same descriptor does nothing and would leave close-on-exec set, so that
        // case clears the flag by hand. A real dup2 gives a copy without the flag.
        if (report[1] == kDisplayFd)
            fcntl(kDisplayFd, F_SETFD, 0);
        else
            dup2(report[1], kDisplayFd);
        execve(executable.c_str(), argv.data(), envp.data());
        // Reached when exec fails. Leaving closes the child's write end, which the parent sees as
        // the end of the pipe.
        _exit(127);
    }
    // The parent must drop its own write end, or the read below would not see the end of the pipe
    // when the server dies.
    close(report[1]);
    if (pid_ < 0) {
        *reason = std::string("fork: ") + std::strerror(errno);
        close(report[0]);
        return false;
    }
    std::string number;
    const bool ready = ReadDisplayNumber(report[0], &number, reason);
    close(report[0]);
    if (!ready) {
        Stop();
        return false;
    }
    name_ = ":" + number;
    return true;
}

void XvfbServer::Stop()
{
    // Also guards the kill below: a process id of -1 would signal every process the user may
    // signal.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    int status;
    for (int waited = 0; waitpid(pid_, &status, WNOHANG) == 0; ++waited) {
        // After 500 waits of 10 ms, about five seconds, the server is killed outright, once; the
        // loop then goes on until the process is reaped.
        if (waited == 500)
            kill(pid_, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    name_.clear();
}

uint32_t WindowPixel(Display* display, Window window, int x, int y)
{
    // Makes the server finish this connection's earlier requests before the pixel is read.
    XSync(display, False);
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return 0xffffffffu;
    // Keeps the low 24 bits, so a pixel cannot equal the 0xffffffff that reports a failed read.
    const uint32_t value = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xffffff;
    XDestroyImage(image);
    return value;
}

// Takes the events off the queue as it looks, including those that do not match, so a second call
// sees just what arrived since. The area must match exactly; damage split into several rectangles
// does not count. It does not wait for events still on their way.
bool DamageReported(Display* observer, int eventBase, const XRectangle& area)
{
    bool reported = false;
    while (XPending(observer)) {
        XEvent event;
        XNextEvent(observer, &event);
        const auto* notify = reinterpret_cast<const XDamageNotifyEvent*>(&event);
        if (event.type == eventBase + XDamageNotify && notify->area.x == area.x &&
            notify->area.y == area.y && notify->area.width == area.width &&
            notify->area.height == area.height)
            reported = true;
    }
    return reported;
}

void XvfbTest::SetUp()
{
    if (!XvfbServer::Installed())
        GTEST_SKIP() << "Xvfb is not installed";
    std::string reason;
    ASSERT_TRUE(server_.Start(screens_, xinerama_, &reason)) << reason;
    display_ = XOpenDisplay(server_.name().c_str());
    ASSERT_NE(display_, nullptr) << "cannot open " << server_.name();
}

void XvfbTest::TearDown()
{
    // The display is null when the setup skipped or failed. It is closed while the server still
    // runs, since Xlib ends the process by default when it finds the connection broken.
    if (display_)
        XCloseDisplay(display_);
    display_ = nullptr;
    server_.Stop();
}

}  // namespace kqgtest
