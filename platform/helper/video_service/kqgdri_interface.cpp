/*
 * Turns DRI-style drawable and context calls into one kernel request each on the descriptor the
 * caller passes. Creating and destroying drawables and creating contexts turn a zero kernel status
 * into 1 and a failure into 0, while the drawable query reports failure as -1.
 */
#include "platform/helper/video_service/kqgdri_interface.h"

#include "platform/kqg_keinterface.h"

extern "C" {

int KQGDRIGetDrawableInfo(int fd, unsigned int, unsigned int drawable, unsigned int *index,
                          int *x, int *y, int *width, int *height, int *clipCount,
                          unsigned int, unsigned int *drawableWord)
{
    kqg_drawable_info_t info{};
    info.drawableId = drawable;
    if (kqgGetDrawableSize(fd, &info) != 0)
        return -1;
    *clipCount = 1;
    // An identifier of zero in the answer marks an unknown drawable: the call still succeeds, but
    // only the clip count has been written.
    if (info.drawableId == 0)
        return 1;
    *x = info.left;
    *y = info.top;
    *width = info.right - info.left;
    *height = info.bottom - info.top;
    *index = info.index;
    *drawableWord = info.drawableWord;
    if (*x + *width <= 0 && *y + *height <= 0)
        *clipCount = 0;
    return 1;
}

int KQGDRICreateDrawable(int fd, unsigned int value0, unsigned int value1,
                         unsigned int *drawable)
{
    kqg_add_drawable_t record{};
    record.value0 = value0;
    record.value1 = value1;
    if (kqgAddDrawable(fd, &record) != 0)
        return 0;
    *drawable = record.value1;
    return 1;
}

int KQGDRIDestroyDrawable(int fd, unsigned int, unsigned int drawable)
{
    return kqgRmDrawable(fd, drawable) == 0 ? 1 : 0;
}

int KQGDRICreateContext(int fd, unsigned int, unsigned int, unsigned int, unsigned int *context)
{
    return kqgCreateCtx(fd, context) == 0 ? 1 : 0;
}

int KQGDRIDestroyContext(int fd, unsigned int, unsigned int context)
{
    kqgDestroyCtx(fd, context);
    return 1;
}

}  // extern "C"
