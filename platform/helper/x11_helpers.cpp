#include "platform/helper/x11_helpers.h"

#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <dirent.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/helper/video_service/SWindowManger.h"

int32_t x11_error_code = 0;
XErrorHandler old_error_handler = nullptr;

namespace {

// Whether the server offers XDamage 1.1 or later: the probe has run, and its answer.
bool inited = false;
bool has_damage = false;

bool has_damage_post(Display *display)
{
    if (inited)
        return has_damage;
    inited = true;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    has_damage = XDamageQueryExtension(display, &eventBase, &errorBase) &&
                 XDamageQueryVersion(display, &major, &minor) &&
                 (major > 1 || (major == 1 && minor >= 1));
    return has_damage;
}

// The name a process runs under (its "comm"), empty when it cannot be read.
std::string processName(const char *pid)
{
    const std::string path = std::string("/proc/") + pid + "/comm";
    FILE *file = std::fopen(path.c_str(), "re");
    if (!file)
        return {};
    char name[64] = {};
    const bool read = std::fgets(name, sizeof name, file) != nullptr;
    std::fclose(file);
    return read ? std::string(name) : std::string();
}

// Words of the display information: two heads joined by Xinerama, and the X screens of
// head 0 and head 1.
constexpr size_t kTwoHeadsWord = 8;
constexpr size_t kFirstHeadScreen = 24;
constexpr size_t kSecondHeadScreen = 28;

uint32_t displayWord(const kqg_display_info_t *info, size_t offset)
{
    uint32_t word;
    std::memcpy(&word, reinterpret_cast<const unsigned char *>(info) + offset, sizeof word);
    return word;
}

bool isProcessDirectory(const dirent *entry)
{
    return entry->d_name[0] >= '0' && entry->d_name[0] <= '9';
}

// The X extension libraries hook their close-display callbacks into the client's Display
// when the driver first uses an extension on it. A client may unload the driver (as
// vaTerminate does) and close its Display afterwards: those libraries, loaded for the
// driver alone, must stay mapped for that.
__attribute__((constructor)) void keepExtensionLibrariesLoaded()
{
    for (const char *name : {"libXext.so.6", "libXfixes.so.3", "libXdamage.so.1", "libXinerama.so.1"})
        dlopen(name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

int error_handler(Display *, XErrorEvent *event)
{
    x11_error_code = event->error_code;
    return 0;
}

uint32_t x11_server_index(Display *display)
{
    const char *colon = std::strchr(XDisplayString(display), ':');
    return static_cast<uint32_t>(colon[1] - '0') + 1;
}

bool x11_is_window(Display *display, Drawable drawable)
{
    x11_error_code = 0;
    old_error_handler = XSetErrorHandler(error_handler);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, drawable, &attributes);
    XSetErrorHandler(old_error_handler);
    return x11_error_code == 0;
}

// The window may be gone by now: the error of the question is taken here instead of
// reaching the application's handler (Xlib's default one ends the application).
int x11_drawable_screen_position(Display *display, Drawable drawable, int *x, int *y,
                                 unsigned int *width, unsigned int *height,
                                 unsigned int *screenWidth, unsigned int *screenHeight)
{
    x11_error_code = 0;
    old_error_handler = XSetErrorHandler(error_handler);
    const int status = __pWindowFuncTbl->pfnGetDrawableScreenPosition(
        display, 0, drawable, x, y, width, height, screenWidth, screenHeight);
    XSetErrorHandler(old_error_handler);
    return x11_error_code == 0 ? status : -1;
}

bool processRuns(const char *name)
{
    DIR *proc = opendir("/proc");
    if (!proc)
        return false;
    bool found = false;
    while (const dirent *entry = readdir(proc)) {
        if (isProcessDirectory(entry) && processName(entry->d_name).find(name) != std::string::npos) {
            found = true;
            break;
        }
    }
    closedir(proc);
    return found;
}

void x11_report_damage(Display *display, Drawable drawable, const XRectangle &area)
{
    if (!has_damage_post(display))
        return;
    XRectangle rect = area;
    XserverRegion region = XFixesCreateRegion(display, &rect, 1);
    XDamageAdd(display, drawable, region);
    XFixesDestroyRegion(display, region);
    XFlush(display);
}

bool x11_two_heads(const kqg_display_info_t *info)
{
    return displayWord(info, kTwoHeadsWord) != 0;
}

uint32_t x11_overlay_head(Display *display, const kqg_display_info_t *info, uint32_t screen,
                          int *x, int *y, unsigned int width, unsigned int height)
{
    uint32_t head = screen == displayWord(info, kFirstHeadScreen) ? 0 : 1;
    if (!x11_two_heads(info))
        return head;
    const auto under = static_cast<uint32_t>(KQGXineramaGetScreenIndex(
        display, x, y, static_cast<int>(width), static_cast<int>(height)));
    if (under == displayWord(info, kFirstHeadScreen))
        head = 0;
    else if (under == displayWord(info, kSecondHeadScreen))
        head = 1;
    return head;
}
