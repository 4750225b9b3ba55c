// The X11 helpers the VDPAU library carries of its own: an X error handler that records
// the error instead of ending the program, for probes of windows that may be gone.
//
//   x11_error_code = 0;
//   old_error_handler = XSetErrorHandler(error_handler);
//   XGetWindowAttributes(display, drawable, &attributes);
//   XSetErrorHandler(old_error_handler);
//   bool valid = x11_error_code == 0;
//
// The state is process-wide and unlocked: callers hold the global mutex.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

// The error code of the last X error error_handler caught.
extern int32_t x11_error_code;
// The X error handler in force before a probe installed error_handler.
extern XErrorHandler old_error_handler;

// Stores the event's error code in x11_error_code; 0.
int error_handler(Display *display, XErrorEvent *event);
