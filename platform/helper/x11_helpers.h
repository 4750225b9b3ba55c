// X11 helpers both front ends share: an X error handler that records the error instead of
// ending the program, for probes of windows that may be gone, and the X server index of a
// display.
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
