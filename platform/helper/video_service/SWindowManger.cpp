#include "platform/helper/video_service/SWindowManger.h"

#include <cstddef>
#include <mutex>

// Xlib's internal interface, for building the vendor request in the output buffer.
#include <X11/Xlibint.h>
#include <X11/extensions/Xinerama.h>

namespace {

constexpr int kFailure = -1;

// The GLX vendor-private request with reply, vendor code of the hardware-drawable query.
constexpr CARD8 kGLXVendorPrivateWithReply = 17;
constexpr CARD32 kVendorCreateHWDrawable = 0x80c;

struct HWDrawableRequest {
    CARD8 reqType;  // the "GLX" major opcode
    CARD8 glxCode;
    CARD16 length;  // in 4-byte units
    CARD32 vendorCode;
    CARD32 contextTag;
    CARD32 screen;
    CARD32 window;
};
static_assert(sizeof(HWDrawableRequest) == 20);
static_assert(offsetof(HWDrawableRequest, vendorCode) == 4);
static_assert(offsetof(HWDrawableRequest, contextTag) == 8);
static_assert(offsetof(HWDrawableRequest, screen) == 12);
static_assert(offsetof(HWDrawableRequest, window) == 16);

const __XWindowFuncRec __XWindwoFuncTbl = {KQGXGetDrawableScreenPosition, KQGCreateHWDrawable};

// A window's place inside its parent.
struct WindowPlace {
    Window root;
    Window parent;
    int x, y;
    unsigned int width, height;
};

bool QueryPlace(Display *display, Window window, WindowPlace *place)
{
    Window *children = nullptr;
    unsigned int childCount = 0, border = 0, depth = 0;
    Window geometryRoot;
    XLockDisplay(display);
    bool known = XQueryTree(display, window, &place->root, &place->parent, &children,
                            &childCount) != 0;
    if (children)
        XFree(children);
    known = known && XGetGeometry(display, window, &geometryRoot, &place->x, &place->y,
                                  &place->width, &place->height, &border, &depth) != 0;
    XUnlockDisplay(display);
    return known;
}

bool QueryRootSize(Display *display, Window root, unsigned int *width, unsigned int *height)
{
    Window geometryRoot;
    int x, y;
    unsigned int border, depth;
    XWindowAttributes attributes;
    XLockDisplay(display);
    bool known = XGetGeometry(display, root, &geometryRoot, &x, &y, width, height, &border,
                              &depth) != 0 &&
                 XGetWindowAttributes(display, root, &attributes) != 0;
    XUnlockDisplay(display);
    return known;
}

// The vendor request exists only on this GPU family's X servers; any other server answers
// it with an error, which Xlib's default handler would turn into the end of the
// application. While the request is out, errors of that one request are taken here and
// every other error goes to the handler the application had.
struct PendingRequest {
    Display *display = nullptr;
    unsigned long serial = 0;
    XErrorHandler previous = nullptr;
};

std::mutex gPendingMutex;
PendingRequest gPending;

int TakeOwnRequestError(Display *display, XErrorEvent *error)
{
    if (display == gPending.display && error->serial == gPending.serial)
        return 0;  // _XReply then reports no reply
    return gPending.previous(display, error);
}

void SendHWDrawableRequest(Display *display, int majorOpcode, int screen, Window window)
{
    auto *request = static_cast<HWDrawableRequest *>(
        _XGetRequest(display, static_cast<CARD8>(majorOpcode), sizeof(HWDrawableRequest)));
    request->glxCode = kGLXVendorPrivateWithReply;
    request->vendorCode = kVendorCreateHWDrawable;
    request->contextTag = 0;
    request->screen = static_cast<CARD32>(screen);
    request->window = static_cast<CARD32>(window);
}

}  // namespace

const __XWindowFuncRec *__pWindowFuncTbl = &__XWindwoFuncTbl;

int KQGXGetDrawableScreenPosition(Display *display, unsigned int, unsigned long window, int *x,
                                  int *y, unsigned int *width, unsigned int *height,
                                  unsigned int *rootWidth, unsigned int *rootHeight)
{
    WindowPlace place;
    if (!QueryPlace(display, window, &place))
        return kFailure;
    int positionX = place.x, positionY = place.y;
    // The root window itself has no parent (None).
    for (Window ancestor = place.parent; ancestor != place.root && ancestor != None;) {
        WindowPlace step;
        if (!QueryPlace(display, ancestor, &step))
            return kFailure;
        positionX += step.x;
        positionY += step.y;
        ancestor = step.parent;
    }
    unsigned int screenWidth, screenHeight;
    if (!QueryRootSize(display, place.root, &screenWidth, &screenHeight))
        return kFailure;
    *x = positionX;
    *y = positionY;
    *width = place.width;
    *height = place.height;
    *rootWidth = screenWidth;
    *rootHeight = screenHeight;
    return 0;
}

int KQGCreateHWDrawable(Display *display, int, int screen, unsigned long window,
                        unsigned int *hwDrawable)
{
    int majorOpcode, firstEvent, firstError;
    if (!XQueryExtension(display, "GLX", &majorOpcode, &firstEvent, &firstError))
        return kFailure;

    std::lock_guard<std::mutex> guard(gPendingMutex);
    gPending = PendingRequest{display, 0, nullptr};
    gPending.previous = XSetErrorHandler(TakeOwnRequestError);

    LockDisplay(display);
    SendHWDrawableRequest(display, majorOpcode, screen, window);
    gPending.serial = X_DPY_GET_REQUEST(display);
    xGenericReply reply;
    const bool answered = _XReply(display, reinterpret_cast<xReply *>(&reply), 0, xFalse) != 0;
    if (answered)
        *hwDrawable = reply.data00;
    UnlockDisplay(display);
    if (display->synchandler)
        display->synchandler(display);

    // A thread already inside the handler still finds the application's handler.
    XSetErrorHandler(gPending.previous);
    gPending.display = nullptr;
    return answered ? 0 : kFailure;
}

int KQGXineramaGetScreenIndex(Display *display, int *x, int *y, int width, int height)
{
    int count = 0;
    XineramaScreenInfo *screens = XineramaQueryScreens(display, &count);
    const int centreX = *x + width / 2, centreY = *y + height / 2;
    int found = 0;
    for (int i = 0; i < count; ++i) {
        const XineramaScreenInfo &s = screens[i];
        if (s.x_org < centreX && centreX < s.x_org + s.width && s.y_org < centreY &&
            centreY < s.y_org + s.height) {
            *x -= s.x_org;
            *y -= s.y_org;
            found = i;
            break;
        }
    }
    if (screens)
        XFree(screens);
    return found;
}
