// Presenting a surface: rendered by the video processor into one of three output
// surfaces the size of the X drawable (colour conversion, ProcAmp, scaling, field
// selection), its subpictures blended in, then shown through the hardware overlay (the
// window painted with the colour key) or presented into the frame buffer and reported to
// the X server as damage. The same render, aimed at another surface, serves the private
// video-process extension.
#pragma once

#include <va/va_backend.h>

#include <cstdint>

#include "platform/export.h"

struct object_surface;

// What PutSurface is asked: a surface, a rectangle of it, and where it goes.
typedef struct _KQG_VADRVARG_PUTSURFACE {
    object_surface *pSrcSurface;
    object_surface *pDstSurface;  // null when presenting to a drawable
    VARectangle srcRect;
    VARectangle dstRect;
    uint32_t flags;  // VA_TOP_FIELD, VA_BOTTOM_FIELD
    uint64_t drawable;  // 0 when rendering into a surface
} _KQG_VADRVARG_PUTSURFACE;

extern "C" {

// Presents the surface's source rectangle into the X drawable: 18 for clip rectangles or a
// null drawable, 6 for a surface that does not exist; PutSurface's status otherwise.
KQG_EXPORT VAStatus kqg_PutSurface(VADriverContextP ctx, VASurfaceID surface, void *draw,
                                   short srcx, short srcy, unsigned short srcw,
                                   unsigned short srch, short destx, short desty,
                                   unsigned short destw, unsigned short desth,
                                   VARectangle *cliprects, unsigned int number_cliprects,
                                   unsigned int flags);

}  // extern "C"
