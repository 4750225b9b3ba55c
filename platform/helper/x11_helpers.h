// X11 helpers both front ends share: an X error handler that records the error instead of
// ending the program, for probes of windows that may be gone, the X server index of a
// display, the probes built on them (is a drawable a window, where is it on the screen,
// does a process of a name run) and damage reports after a frame-buffer present.
//
//   x11_error_code = 0;
//   old_error_handler = XSetErrorHandler(error_handler);
//   XGetWindowAttributes(display, drawable, &attributes);
//   XSetErrorHandler(old_error_handler);
//   bool valid = x11_error_code == 0;
//
// The state is process-wide and unlocked: callers hold their front end's mutex. None of
// it is exported: the generic names stay inside each library.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

#include "platform/kqg_keinterface.h"

// The error code of the last X error error_handler caught.
extern int32_t x11_error_code;
// The X error handler in force before a probe installed error_handler.
extern XErrorHandler old_error_handler;

// Stores the event's error code in x11_error_code; 0.
int error_handler(Display *display, XErrorEvent *event);

// The display number plus 1, from the one digit after the first colon of the display's
// name (":0.0" gives 1, "host:1" 2): the kernel module and the X side register the server
// so.
uint32_t x11_server_index(Display *display);

// Whether the drawable is a window. An X error (a pixmap, a drawable that is gone) is
// caught; the application's handler is in place again afterwards.
bool x11_is_window(Display *display, Drawable drawable);

// The window's position on the root window, its size and the root's size, through the
// window-function table: 0, or -1 with nothing written when the window cannot be asked
// (its X error is caught as in x11_is_window).
int x11_drawable_screen_position(Display *display, Drawable drawable, int *x, int *y,
                                 unsigned int *width, unsigned int *height,
                                 unsigned int *screenWidth, unsigned int *screenHeight);

// Whether a running process's name contains `name`, as a grep over "ps -e" finds it; read
// from /proc, without a shell or a file.
bool processRuns(const char *name);

// Adds the rectangle of the drawable to the server's damage, where the server offers
// XDamage 1.1 or later (asked once per process), and flushes.
void x11_report_damage(Display *display, Drawable drawable, const XRectangle &area);

// Whether the kernel's display information says the display has two heads joined by
// Xinerama (its word at byte 8).
bool x11_two_heads(const kqg_display_info_t *info);

// The head (0 or 1) an overlay for a window at (x, y) of width x height goes to: the head
// of the X screen (0 when the display information names it as head 0's, else 1); with two
// heads the one of the Xinerama screen under the window's centre, x and y then relative to
// that screen (a screen of neither head keeps the first answer).
uint32_t x11_overlay_head(Display *display, const kqg_display_info_t *info, uint32_t screen,
                          int *x, int *y, unsigned int width, unsigned int height);
