// The driver's private VA extensions, which applications of the driver family call by name
// with a VA display: GL sharing, the kernel's hyper-decode switch, surfaces made from V4L2
// capture buffers and a surface-to-surface video-process blit. Each answers 3 for a display
// libva does not hold valid.
#pragma once

#include <va/va_backend.h>

#include <cstdint>

#include "platform/export.h"

struct v4l2_format;
struct v4l2_buffer;

// Share kinds: GL sharing, and any other.
constexpr int KQG_SHARE_OTHER = 0;
constexpr int KQG_SHARE_GL = 1;
constexpr int KQG_SHARE_DISPLAYS = 5;

// The GL driver the sharing loads, and what it must export.
constexpr char KQG_GL_DRIVER_DIR[] = "/usr/lib";
constexpr char KQG_GL_DRIVER_NAME[] = "libGL.so.1";
constexpr char KQG_GL_SHARE_INIT[] = "glxInitializeShareInterfaceForVA";

// One entry of the share-interface list: the GL driver's interface (null without one) and
// the displays registered with it.
struct KQG_SHARE_ENTRY {
    void *pShareInterface;
    int32_t displayCount;
    void *displays[KQG_SHARE_DISPLAYS];
};

// The query record the GL driver's interface fills for an X display.
struct KQG_GL_SHARE_QUERY {
    void *display;  // in
    uint64_t reserved0;
    void *pDevice;  // out: the GL driver's kernel device
    uint64_t reserved1;
    const void *pDisplayInfo;  // out: 32 bytes of display information
    uint64_t reserved2[2];
    const void *pDeviceInfo;  // out: the device's information block
};

static_assert(offsetof(KQG_GL_SHARE_QUERY, pDevice) == 16);
static_assert(offsetof(KQG_GL_SHARE_QUERY, pDisplayInfo) == 32);
static_assert(offsetof(KQG_GL_SHARE_QUERY, pDeviceInfo) == 56);

// The GL driver's initialiser: fills the 40-byte interface for a share kind.
typedef void (*PFN_KQG_GL_SHARE_INIT)(void *pShareInterface, int kind);

// The GL driver at KQG_GL_DRIVER_DIR/KQG_GL_DRIVER_NAME with its glXGetProcAddress (looked
// up in the global scope when the driver cannot be opened); it stays loaded for the
// process unless unloaded.
void __vaLoadGLDriver();
// A GL function by name, the GL driver loaded first when none is held; null without
// glXGetProcAddress.
void *__vaGetGLProcAddress(const char *name);
// Closes the GL driver and forgets it and its glXGetProcAddress; the next look-up loads it
// again. Nothing in the driver calls it.
void __vaUnLoadGLDriver();

extern "C" {

// Registers the shared display with the share kind's entry. 0 once the GL driver's
// initialiser filled the interface's query function; -1 otherwise (no interface; the
// display is registered all the same unless the entry holds five already).
KQG_EXPORT VAStatus vaEnableSharing(VADisplay dpy, int kind, void *sharedDisplay);
// Frees the kind's interface and forgets its displays; 0, also after a failed vaSetSharing.
KQG_EXPORT VAStatus vaDisableSharing(VADisplay dpy, int kind);
// Rebuilds the display's driver data on the GL driver's device: every object of the display
// is gone. 0; 1 without a GL interface (nothing changes) or when the new driver data cannot
// be created (every operation of the display then answers 1, terminate 0); 2 when it cannot
// be allocated.
KQG_EXPORT VAStatus vaSetSharing(VADisplay dpy);
// Copies a surface rectangle into a GL texture (three words describe it), or into the whole
// texture when dest_width is 0: 0, 6 for a surface that does not exist, 1 when the chip
// device fails.
KQG_EXPORT VAStatus vaDriverDeriveTexture(VADisplay dpy, VASurfaceID surface, void *texture,
                                          short src_x, short src_y, unsigned short src_width,
                                          unsigned short src_height, short dest_x, short dest_y,
                                          unsigned short dest_width, unsigned short dest_height);
// The kernel's hyper-decode switch; 0.
KQG_EXPORT VAStatus vaSetHyperDecode(VADisplay dpy, int value);
// A YUY2 surface on a V4L2 buffer (14 for another pixel format); an identifier naming a
// surface reuses it, else a new surface is made and its identifier written back. 1, with
// the identifier -1 and nothing left, when the buffer cannot be wrapped.
KQG_EXPORT VAStatus kqg_private_CreateSurfaceFromV4L2Buf(VADisplay dpy, int v4l2_fd,
                                                         struct v4l2_format *v4l2_fmt,
                                                         struct v4l2_buffer *v4l2_buf,
                                                         VASurfaceID *surface);
// Renders the source rectangle into the destination surface, made (YUY2, the source
// rectangle's size) when the identifier names none. 18 for clip rectangles, 6 for a source
// that does not exist; PutSurface's status otherwise.
KQG_EXPORT VAStatus kqg_video_process_private(VADisplay dpy, VASurfaceID source,
                                              VASurfaceID *destination, short src_x, short src_y,
                                              unsigned short src_width,
                                              unsigned short src_height, short dest_x,
                                              short dest_y, unsigned short dest_width,
                                              unsigned short dest_height, VARectangle *cliprects,
                                              unsigned int number_cliprects, unsigned int flags);

}  // extern "C"
