/*
 * Reads one window pixel back from the X server, keeping its low 24 bits.
 */
#include "present_fixture.h"

#include <X11/Xutil.h>

namespace vatest {

uint32_t windowPixel(Display *display, Window window, int x, int y)
{
    XSync(display, False);
    XImage *image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    // A masked pixel never exceeds 0xffffff, so all ones can only mean failure.
    if (!image)
        return 0xffffffffu;
    const uint32_t value = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xffffff;
    XDestroyImage(image);
    return value;
}

}  // namespace vatest
