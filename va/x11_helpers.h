// What the VA-API driver asks of the X server about the display and the window it
// presents to: the server index and depth, a window's hardware drawable and position, the
// Xinerama screen under a rectangle, the colour key and damage reports. Exported C
// functions; X failures are absorbed as each says.
#pragma once

#include <X11/Xlib.h>
#include <va/va.h>

#include "platform/export.h"
#include "platform/kqg_keinterface.h"

extern "C" {

// The digit after the first colon of the display's name, plus 1 (":0.0" gives 1).
KQG_EXPORT int kqg_get_server_index(Display *display);
// The root depth of the screen.
KQG_EXPORT int kqg_get_screen_depth(Display *display, int screen);
// 1 with the window's hardware drawable; 0, with it untouched, when the server has no
// "GLX" extension or does not answer the request. The descriptor is not used.
KQG_EXPORT int kqg_create_hw_drawable(Display *display, int fd, int screen, Drawable drawable,
                                      unsigned int *hwDrawable);
// The index of the first Xinerama screen that holds the rectangle's centre strictly
// inside, with x and y made relative to it; 0, with x and y unchanged, when none does.
KQG_EXPORT int kqg_get_xinerama_scnidx(Display *display, int *x, int *y, int width, int height);
// The window's position on the root window, its size and the root's size: 0, or -1 with
// nothing written when the window cannot be asked (also when it no longer exists: the
// X error is caught and the application's handler is in place again afterwards). The
// driver data is not used.
KQG_EXPORT int kqg_get_screen_coordinate(Display *display, void *driverData, Drawable drawable,
                                         int *x, int *y, unsigned int *width,
                                         unsigned int *height, unsigned int *screenWidth,
                                         unsigned int *screenHeight);
// Fills (0, 0, width, height) of the drawable with the colour; with setBackground the
// colour also becomes the window's background.
KQG_EXPORT void kqg_clear_bkground(Display *display, Drawable drawable, const VARectangle *rect,
                                   unsigned long color, int setBackground);
// Reports the drawable's rectangle as damaged, where the server offers XDamage 1.1.
KQG_EXPORT void kqg_report_damage(Display *display, Drawable drawable,
                                  const kqg_drawable_info_t *info);
// 1 when the drawable is a window; 0 otherwise. The application's X error handler is in
// place again afterwards.
KQG_EXPORT int kqg_is_window(Display *display, Drawable drawable);
// Nothing to do; 1.
KQG_EXPORT int kqg_output_init(void);
KQG_EXPORT int kqg_output_terminate(void);

}  // extern "C"
