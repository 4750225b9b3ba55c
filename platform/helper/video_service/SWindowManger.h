// What presenting into an X11 window needs of the X server: the window's position on
// the root window, its hardware drawable, and the Xinerama screen a rectangle lies on.
//
// The first two are reached through the window-function table whose address
// __pWindowFuncTbl holds; every display's video-service record keeps that address.
#pragma once

#include "platform/export.h"

// Xlib's display type, declared here so that users of the table need not take in
// Xlib's macros. Windows are passed as Xlib XIDs (unsigned long).
struct _XDisplay;
typedef struct _XDisplay Display;

// Position of the window relative to the root window (the sum of its own and its
// ancestors' offsets), its size and the root window's size. 0, or -1 with nothing
// written when an X query fails (e.g. the window has gone).
typedef int (*PFN_KQGXGETDRAWABLESCREENPOSITION)(Display *display, unsigned int unused,
                                                 unsigned long window, int *x, int *y,
                                                 unsigned int *width, unsigned int *height,
                                                 unsigned int *rootWidth,
                                                 unsigned int *rootHeight);

// The window's hardware drawable identifier, asked of the X server through the GLX
// vendor-private request of this GPU family. 0, or -1 with the identifier untouched when
// the server has no "GLX" extension, refuses the request or gives no reply.
typedef int (*PFN_KQGCREATEHWDRAWABLE)(Display *display, int unused, int screen,
                                       unsigned long window, unsigned int *hwDrawable);

// The window-function table, entries in this order.
typedef struct __XWindowFuncRec {
    PFN_KQGXGETDRAWABLESCREENPOSITION pfnGetDrawableScreenPosition;
    PFN_KQGCREATEHWDRAWABLE pfnCreateHWDrawable;
} __XWindowFuncRec;

extern "C" KQG_EXPORT const __XWindowFuncRec *__pWindowFuncTbl;

KQG_EXPORT int KQGXGetDrawableScreenPosition(Display *display, unsigned int unused,
                                             unsigned long window, int *x, int *y,
                                             unsigned int *width, unsigned int *height,
                                             unsigned int *rootWidth,
                                             unsigned int *rootHeight);

KQG_EXPORT int KQGCreateHWDrawable(Display *display, int unused, int screen,
                                   unsigned long window, unsigned int *hwDrawable);

// The index, in the Xinerama screen list, of the first screen that holds the centre of
// the rectangle strictly inside; x and y then become relative to that screen. 0 with x
// and y unchanged when no screen holds it.
KQG_EXPORT int KQGXineramaGetScreenIndex(Display *display, int *x, int *y, int width,
                                         int height);
