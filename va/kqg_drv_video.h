// The VA-API driver's entry: the library's load and unload hooks, the initialisation
// entry points the VA-API loaders look up by name, terminate, the display-attribute
// operations and the driver's messages.
//
// Every entry point runs VA_DRIVER_INIT_FUNC, which declares VA-API 0.32 whichever the
// loader asked for, fills the operation table by name, and opens the display.
#pragma once

#include <va/va_backend.h>

#include <cstdint>
#include <cstring>

#include "platform/export.h"

// What the driver declares of itself.
constexpr int KQG_VA_VERSION_MAJOR = 0;
constexpr int KQG_VA_VERSION_MINOR = 32;
constexpr int KQG_MAX_PROFILES = 30;
constexpr int KQG_MAX_ENTRYPOINTS = 6;
constexpr int KQG_MAX_CONFIG_ATTRIBUTES_DECLARED = 10;
constexpr int KQG_MAX_IMAGE_FORMATS = 6;
constexpr int KQG_MAX_SUBPIC_FORMATS = 5;
constexpr int KQG_MAX_DISPLAY_ATTRIBUTES_DECLARED = 5;
constexpr char KQG_STR_VENDOR[] = "KQG Driver 2.1";

// The table of private extensions that a loader of the 0.32 line may hand over: five
// slots, the second for surfaces made from V4L2 buffers. Current headers give it only as
// an untyped pointer.
struct v4l2_format;
struct v4l2_buffer;
typedef struct _KQG_VA_TPI_TABLE {
    void *pfnCreateSurfaceFromCIFrame;
    VAStatus (*pfnCreateSurfaceFromV4L2Buf)(VADriverContextP ctx, int v4l2_fd,
                                            struct v4l2_format *v4l2_fmt,
                                            struct v4l2_buffer *v4l2_buf, VASurfaceID *surface);
    void *pfnCreateSurfacesForUserPtr;
    void *pfnCreateSurfaceFromKBuf;
    void *pfnPutSurfaceBuf;
} KQG_VA_TPI_TABLE;

// A type field of a client's attribute as the integer it holds. Clients may set any
// value, also one of a newer header that is no value of the installed enumeration, so the
// field is never read or written as the enumeration itself.
template <typename Enum>
int32_t kqg_enum_value(const Enum &field)
{
    static_assert(sizeof(Enum) == sizeof(int32_t));
    int32_t value;
    std::memcpy(&value, &field, sizeof value);
    return value;
}

template <typename Enum>
void kqg_set_enum_value(Enum *field, int32_t value)
{
    static_assert(sizeof(Enum) == sizeof(int32_t));
    std::memcpy(field, &value, sizeof value);
}

class kqg_driver_data;
struct _KQG_VADRVARG_CREATE_INFO;
struct _KQG_DISPLAY_ATTRIBUTE;

// The five display attributes a display starts with (KQG_MAX_DISPLAY_ATTRIBUTES entries):
// saturation, brightness, contrast and hue 0 to 255 at 128, the background colour any
// value at 0xff010203, each readable and writable.
void InitDisplayAttributes(_KQG_DISPLAY_ATTRIBUTE *pAttributes);

// What opening the context's display creates the driver data with: its X display and
// screen and the default display attributes.
void kqg_init_create_info(VADriverContextP ctx, _KQG_VADRVARG_CREATE_INFO *info);
// The six object heaps of a new driver data: 0, or -1 with none of them left.
int kqg_create_heaps(kqg_driver_data *data);
// Releases every object of the display, then the display (its memory stays).
void kqg_release_driver_data(kqg_driver_data *data);
// Every operation of a display whose driver data is gone answers 1, and terminate 0.
void kqg_fill_failed_operations(VADriverVTable *vtable);

// Fills the driver context and opens its display: 0; 2 when the driver data cannot be
// allocated; 1 when the display cannot be opened (not an X11 display, no kernel device
// of this family serves it, or a part of it cannot be created).
VAStatus VA_DRIVER_INIT_FUNC(VADriverContextP ctx);

extern "C" {

KQG_EXPORT void kqg_va_init(void);
KQG_EXPORT void kqg_va_uninit(void);

KQG_EXPORT VAStatus __vaDriverInit_0_31(VADriverContextP ctx);
KQG_EXPORT VAStatus __vaDriverInit_0_32(VADriverContextP ctx);
KQG_EXPORT VAStatus __vaDriverInit_0_33(VADriverContextP ctx);
KQG_EXPORT VAStatus __vaDriverInit_0_34(VADriverContextP ctx);
KQG_EXPORT VAStatus __vaDriverInit_0_35(VADriverContextP ctx);
// What current loaders look up; the same as the five.
KQG_EXPORT VAStatus __vaDriverInit_1_0(VADriverContextP ctx);

// Releases every object of the display, the display and the driver data; 0.
KQG_EXPORT VAStatus kqg_Terminate(VADriverContextP ctx);

// The display-attribute operations answer VA_STATUS_ERROR_INVALID_PARAMETER for a null
// list or count.
KQG_EXPORT VAStatus kqg_QueryDisplayAttributes(VADriverContextP ctx, VADisplayAttribute *attr_list,
                                               int *num_attributes);
KQG_EXPORT VAStatus kqg_GetDisplayAttributes(VADriverContextP ctx, VADisplayAttribute *attr_list,
                                             int num_attributes);
KQG_EXPORT VAStatus kqg_SetDisplayAttributes(VADriverContextP ctx, VADisplayAttribute *attr_list,
                                             int num_attributes);

// Surfaces from V4L2 buffers, the private extension's slot.
KQG_EXPORT VAStatus kqg_CreateSurfaceFromV4L2Buf(VADriverContextP ctx, int v4l2_fd,
                                                 struct v4l2_format *v4l2_fmt,
                                                 struct v4l2_buffer *v4l2_buf,
                                                 VASurfaceID *surface);

// "kqg_drv_video error: " and the formatted text on standard error.
KQG_EXPORT void kqg__error_message(const char *format, ...)
    __attribute__((format(printf, 1, 2)));
// "kqg_drv_video: " and the formatted text on standard error.
KQG_EXPORT void kqg__information_message(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

}  // extern "C"
