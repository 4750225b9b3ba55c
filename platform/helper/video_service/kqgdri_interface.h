// Kernel drawables and hardware contexts behind the shape of a DRI driver's drawable and
// context interface. Each call takes an open node descriptor and keeps no state.
#pragma once

#include "platform/export.h"

extern "C" {

// The kernel's description of a drawable. Writes the clip count (1), and when the kernel
// knows the drawable, its index, position, size and drawable word; the clip count
// becomes 0 when the drawable lies wholly left of and above the origin (right edge and
// bottom edge both 0 or less). 1, or -1 with nothing written when the request fails.
KQG_EXPORT int KQGDRIGetDrawableInfo(int fd, unsigned int unused, unsigned int drawable,
                                     unsigned int *index, int *x, int *y, int *width,
                                     int *height, int *clipCount, unsigned int unused2,
                                     unsigned int *drawableWord);

// A new kernel drawable made from the two values: 1 with its identifier stored, or 0.
KQG_EXPORT int KQGDRICreateDrawable(int fd, unsigned int value0, unsigned int value1,
                                    unsigned int *drawable);

// 1 when the kernel removed the drawable, else 0.
KQG_EXPORT int KQGDRIDestroyDrawable(int fd, unsigned int unused, unsigned int drawable);

// A new kernel hardware context: 1 with its identifier stored, or 0 with nothing stored
// when the kernel refuses.
KQG_EXPORT int KQGDRICreateContext(int fd, unsigned int unused0, unsigned int unused1,
                                   unsigned int unused2, unsigned int *context);

// Destroys the kernel hardware context; 1 whatever the kernel answers.
KQG_EXPORT int KQGDRIDestroyContext(int fd, unsigned int unused, unsigned int context);

}  // extern "C"
