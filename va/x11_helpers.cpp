#include "va/x11_helpers.h"

#include "platform/helper/video_service/SWindowManger.h"
#include "platform/helper/x11_helpers.h"

namespace {

// The drawable-information rectangle, at the drawable itself when it is redirected,
// else on the root window of its screen.
XRectangle damagedArea(Display *display, Drawable drawable, const kqg_drawable_info_t *info,
                       Drawable *target)
{
    const short width = static_cast<short>(info->right - info->left);
    const short height = static_cast<short>(info->bottom - info->top);
    if (info->drawableWord) {
        *target = drawable;
        return {0, 0, static_cast<unsigned short>(width), static_cast<unsigned short>(height)};
    }
    // A screen the display does not have counts as its default screen.
    const int screen = info->index < static_cast<uint32_t>(ScreenCount(display))
                           ? static_cast<int>(info->index)
                           : DefaultScreen(display);
    *target = RootWindow(display, screen);
    return {info->left, info->top, static_cast<unsigned short>(width),
            static_cast<unsigned short>(height)};
}

}  // namespace

int kqg_get_server_index(Display *display)
{
    return static_cast<int>(x11_server_index(display));
}

int kqg_get_screen_depth(Display *display, int screen)
{
    return DefaultDepth(display, screen);
}

// The window table's request already keeps an error of the vendor request from ending
// the application on a server that does not know it.
int kqg_create_hw_drawable(Display *display, int fd, int screen, Drawable drawable,
                           unsigned int *hwDrawable)
{
    // Through the window table, which a host may replace.
    return __pWindowFuncTbl->pfnCreateHWDrawable(display, fd, screen, drawable, hwDrawable) == 0
               ? 1
               : 0;
}

int kqg_get_xinerama_scnidx(Display *display, int *x, int *y, int width, int height)
{
    return KQGXineramaGetScreenIndex(display, x, y, width, height);
}

int kqg_get_screen_coordinate(Display *display, void *, Drawable drawable, int *x, int *y,
                              unsigned int *width, unsigned int *height,
                              unsigned int *screenWidth, unsigned int *screenHeight)
{
    return x11_drawable_screen_position(display, drawable, x, y, width, height, screenWidth,
                                        screenHeight);
}

void kqg_clear_bkground(Display *display, Drawable drawable, const VARectangle *rect,
                        unsigned long color, int setBackground)
{
    GC gc = XCreateGC(display, drawable, 0, nullptr);
    XSetForeground(display, gc, color);
    XFillRectangle(display, drawable, gc, 0, 0, rect->width, rect->height);
    if (setBackground)
        XSetWindowBackground(display, drawable, color);
    XFreeGC(display, gc);
}

void kqg_report_damage(Display *display, Drawable drawable, const kqg_drawable_info_t *info)
{
    Drawable target = drawable;
    const XRectangle area = damagedArea(display, drawable, info, &target);
    x11_report_damage(display, target, area);
}

int kqg_is_window(Display *display, Drawable drawable)
{
    return x11_is_window(display, drawable) ? 1 : 0;
}

int kqg_output_init(void)
{
    return 1;
}

int kqg_output_terminate(void)
{
    return 1;
}
