// The per-display state of the VA-API driver. The loader's initialisation allocates
// CalcDriverDataSize() zero-filled bytes, hangs them on the driver context, and calls
// Create; the memory begins with the display's video-service record and ends with the
// chip device built in it. Every call of the front end into the chip device goes through
// a member here, which fills the chip device's record and turns its answer into a VA
// status.
//
// The driver mutex serialises the chip-device calls of all threads that use one display:
// the VA operations take it around each member call that reaches the chip device, never
// across a call back into the application. Create and Destroy run without it.
#pragma once

#include <X11/Xlib.h>
#include <pthread.h>
#include <va/va_backend.h>

#include <cstddef>
#include <cstdint>

#include "device/d3dddi.h"
#include "platform/export.h"
#include "platform/helper/video_service/video_service.h"
#include "va/object_heap.h"

class ChipDevice;

// The identifier bases of the six kinds of object.
constexpr int CONFIG_ID_OFFSET = 0x1000000;
constexpr int CONTEXT_ID_OFFSET = 0x2000000;
constexpr int SURFACE_ID_OFFSET = 0x4000000;
constexpr int BUFFER_ID_OFFSET = 0x8000000;
constexpr int IMAGE_ID_OFFSET = 0x9000000;
constexpr int SUBPIC_ID_OFFSET = 0xa000000;

constexpr int KQG_MAX_DISPLAY_ATTRIBUTES = 5;
constexpr int KQG_MAX_DRAWABLES = 10;
constexpr int KQG_OUTPUT_SURFACES = 3;
// Rows (profiles) and columns (entry points 1 to 6) of the decoder table.
constexpr int KQG_DECODER_PROFILES = 30;
constexpr int KQG_DECODER_ENTRYPOINTS = 6;

// Display-attribute flag bits.
constexpr int32_t KQG_ATTRIB_READABLE = 1;
constexpr int32_t KQG_ATTRIB_WRITABLE = 2;

// One display attribute as the driver keeps it.
typedef struct _KQG_DISPLAY_ATTRIBUTE {
    int32_t type;  // a VADisplayAttribType
    int32_t min_value;
    int32_t max_value;
    int32_t value;
    int32_t flags;
} KQG_DISPLAY_ATTRIBUTE;

// What the initialisation hands to Create.
typedef struct _KQG_VADRVARG_CREATE_INFO {
    Display *display;
    const kqg_display_info_t *pDisplayInfo;  // null: Create asks the kernel module
    uint32_t displayInfoSize;
    const _VIDEO_SERVICE_GL_SHARE *pGLDevice;  // null except when sharing with GL
    int32_t screen;
    KQG_DISPLAY_ATTRIBUTE displayAttributes[KQG_MAX_DISPLAY_ATTRIBUTES];
} _KQG_VADRVARG_CREATE_INFO;

// A drawable presented to, with its hardware drawable and when it was last presented to
// (the display's present count then).
typedef struct _KQG_DRAWABLE_ENTRY {
    uint64_t drawable;
    uint32_t hwDrawable;
    uint8_t isWindow;
    uint64_t lastPresent;
} KQG_DRAWABLE_ENTRY;

// One surface of the output pool that presenting renders into.
typedef struct _KQGOutPutSurface {
    uint32_t width;
    uint32_t height;
    void *pResource;
    uint32_t subResourceIndex;
    uint8_t clear;
    uint16_t lastX, lastY, lastWidth, lastHeight;
} _KQGOutPutSurface;

// CreateCodecDevice: the configuration and picture size; the decode device on return.
typedef struct _KQG_VADRVARG_CREATEDECODEDEVICE {
    VAConfigID configId;
    uint32_t width;
    uint32_t height;
    void *hDecode;  // out
} _KQG_VADRVARG_CREATEDECODEDEVICE;

typedef struct _KQG_VADRVARG_DESTROYDECODEDEVICE {
    void *hDecode;
} _KQG_VADRVARG_DESTROYDECODEDEVICE;

// Usage of a resource: 0 for pictures the GPU decodes and shows; KQG_USAGE_CPU for memory
// the processor reads and writes (images, subpictures, staging surfaces, the coded buffer).
constexpr uint32_t KQG_USAGE_GPU = 0;
constexpr uint32_t KQG_USAGE_CPU = 1;

// CreateResource: `count` pictures of width x height in a VA fourcc; the resource on return.
typedef struct _KQG_VADRVARG_CREATERESOURCE {
    uint32_t width;
    uint32_t height;
    uint32_t count;
    uint32_t fourcc;
    uint32_t usage;  // KQG_USAGE_*
    void *pResource;  // out
} _KQG_VADRVARG_CREATERESOURCE;

// MapGpuMemory and UnMapGpuMemory: a subresource; its CPU address on return of the map.
typedef struct _KQG_VADRVARG_MAP_UNMAP {
    void *pResource;
    uint32_t subResourceIndex;
    void *pAddress;  // out
} _KQG_VADRVARG_MAP_UNMAP;

struct _KQG_VADRVARG_WRAPRESOURCE;
struct object_context;
struct object_surface;
struct object_image;
struct object_buffer;
struct object_subpicture;
struct _KQG_VADRVARG_PUTSURFACE;
struct _LockBITS;
struct _KQG_VADRVARG_IMAGEDATA;
struct _KQG_VADRVARG_RENDER;
struct _KQG_VADRVARG_SETSURFACES;

class KQG_EXPORT kqg_driver_data {
public:
    // Bytes to allocate, the chip device's storage included.
    static size_t CalcDriverDataSize();

    // 0; 1 when the video service, the chip device or the hardware context cannot be
    // had (nothing of them is left); -1 when no kernel device serves the display.
    int Create(_KQG_VADRVARG_CREATE_INFO *pInfo);
    // Releases the presentation state, the hardware context, the chip device and the
    // video service; 0.
    int Destroy();

    // 0, or 1 when the kernel refuses.
    int CreateHWCtx();
    int DestroyHWCtx();
    int LockFrameBuffer();
    int UnLockFrameBuffer();

    // The value of the first readable entry of that type: 0, or 10 when none.
    VAStatus GetDisplayAttributesByType(int type, int *value);
    // The first writable entry of that type takes the value as given; 0 even when none.
    VAStatus SetDisplayAttributesByType(int type, int value);
    KQG_DISPLAY_ATTRIBUTE *GetDisplayAttrList();

    // Whether a process named "metacity" runs.
    void CheckWindowManager();

    // The decoder of the configuration's profile and entry point, null when none.
    const KQG_GUID *GetGUIDFromVAConfig(VAConfigID config);
    // 0 with the decode device; 4 when the configuration has no decoder, 1 when the chip
    // device fails.
    VAStatus CreateCodecDevice(_KQG_VADRVARG_CREATEDECODEDEVICE *pArgs);
    VAStatus DestroyCodecDevice(_KQG_VADRVARG_DESTROYDECODEDEVICE *pArgs);
    // 0 with the resource; 1 when the chip device refuses.
    VAStatus CreateResource(_KQG_VADRVARG_CREATERESOURCE *pArgs);
    // A resource on the record's foreign memory: 0 with the resource in hResource; 1 when
    // the chip device refuses.
    VAStatus WrapResource(_KQG_VADRVARG_WRAPRESOURCE *pArgs);
    // 1 when the chip device's status is not 0.
    VAStatus DestroyResource(void *pResource);
    // The row pitch of a subresource in bytes, 0 when the chip device does not answer.
    uint32_t GetResourcePitch(void *pResource, uint32_t subResourceIndex);
    // Locks a subresource for reading and writing: 0 with its address, 1 when refused.
    VAStatus MapGpuMemory(_KQG_VADRVARG_MAP_UNMAP *pArgs);
    VAStatus UnMapGpuMemory(_KQG_VADRVARG_MAP_UNMAP *pArgs);

    // Locks (lock word 1) or unlocks (0) a decode device's bitstream buffer, or an
    // encoder's coded data: 0 with the address and byte count in the record; 1 and
    // "kqg_driver_data::LockandUnlockBITSBuffer Failed\n" when refused.
    VAStatus LockandUnlockBITSBuffer(_LockBITS *pArgs);
    // The coded data of the context that last encoded into the coded buffer, locked: its
    // header names the data and its size. 0 when no context wrote it yet; 1 when refused
    // (the header is left as it was); 2 for a lock without address.
    VAStatus LockCodedBufferSegment(object_buffer *pBuffer);
    // Unlocks what LockCodedBufferSegment locked; 0.
    VAStatus UnLockCodedBufferSegment(object_buffer *pBuffer);

    // Copies a rectangle of a surface into an image, and of an image into a surface: 0, or
    // 1 when the chip device fails.
    VAStatus GetImageData(_KQG_VADRVARG_IMAGEDATA *pArgs);
    VAStatus PutImageData(_KQG_VADRVARG_IMAGEDATA *pArgs);

    // The frame of a context's decode device opens and closes: 0, or 1 when refused.
    VAStatus BeginFrame(object_context *pContext);
    VAStatus EndFrame(object_context *pContext);
    // The surface becomes the picture the context's decode device decodes: 0, or 1.
    VAStatus SetCodecRenderTarget(object_context *pContext, object_surface *pSurface);
    // The reference pictures of the next picture: 0, or 1 when the chip device refuses.
    VAStatus SetCodecAllRefSurfaces(_KQG_VADRVARG_SETSURFACES *pArgs);
    // Executes the translated compressed buffers and frees their host memory: 0; 2 when
    // memory runs out (an empty list included); 1 for another failure.
    VAStatus CodecExecute(_KQG_VADRVARG_RENDER *pArgs);
    // Checks that the subpicture can show its image: 0; 8 without the image, 7 without its
    // buffer, 1 for an image of another size or one whose buffer no longer holds its resource.
    VAStatus CommitSubpicture(object_subpicture *pSubpicture);
    // Blends the surface's subpictures, slot by slot, into the output surface; the video's
    // source rectangle on the surface is shown at the destination rectangle. The first
    // failure, else 0.
    VAStatus RenderSubpictures(object_surface *pSurface, const VARectangle *pVideoSrc,
                               const VARectangle *pVideoDst, _KQGOutPutSurface *pOutput);
    VAStatus RenderSubpicture(object_subpicture *pSubpicture, object_surface *pSurface,
                              const VARectangle *pVideoSrc, const VARectangle *pVideoDst,
                              _KQGOutPutSurface *pOutput);

    // Presents a surface: rendered into a drawable (shown through the overlay or the frame
    // buffer) or into another surface. 0; 18 with neither; 1 when the drawable cannot be
    // had, the render fails (the drawable is painted black) or the chip device or the
    // kernel refuses; -1 for a surface without picture rendered into a surface.
    VAStatus PutSurface(_KQG_VADRVARG_PUTSURFACE *pArgs);
    // Renders the source rectangle of a surface, on the video-process device, into the
    // destination rectangle of an output surface, with the ProcAmp of the display
    // attributes and the field the flags select: 0, 1 when the chip device fails, -1 for a
    // surface without picture.
    VAStatus RenderSurface(object_surface *pSurface, const VARectangle *pSrc,
                           const VARectangle *pDst, uint32_t flags, _KQGOutPutSurface *pOutput);
    // The drawable becomes current, its kernel information read: 0, or 1 when its hardware
    // drawable or its information cannot be had (no table entry is left for it).
    VAStatus GetDrawableInfo(uint64_t drawable);
    // The output pool holds at least W x H: 0, or 1 when it cannot be made.
    VAStatus EnsureOutputSurfacePool(uint32_t width, uint32_t height);
    VAStatus OutputSurfacePoolCreate(uint32_t width, uint32_t height);
    // Destroys the output surfaces' resource: 0, or 1 when the chip device refuses.
    VAStatus OutputSurfacePoolDestroy();
    // Shows an output surface in the drawable: 0 or 1.
    VAStatus DisplayToFrameBuffer(_KQGOutPutSurface *pOutput, uint64_t drawable);
    VAStatus DisplayToOverlay(_KQGOutPutSurface *pOutput, uint64_t drawable);
    // Destroys the overlay, if one exists.
    VAStatus DestroyOverlay();

    ChipDevice *chipDevice() const { return m_videoService.pChipDevice; }
    int kernelDescriptor() const { return m_videoService.pOSDevice->pDevice->fd; }

    // Decoders by profile (0 to 29) and entry point (1 to 6): index profile * 6 +
    // entry point - 1.
    static const KQG_GUID *const m_pDXVADecodeDeviceTbl[KQG_DECODER_PROFILES *
                                                         KQG_DECODER_ENTRYPOINTS];

    // Aligned for the chip device, which is built right behind the last member.
    alignas(16) __VideoServiceLinuxRec m_videoService;
    object_heap config_heap;
    object_heap context_heap;
    object_heap surface_heap;
    object_heap buffer_heap;
    object_heap image_heap;
    object_heap subpic_heap;
    pthread_mutex_t m_mutex;
    void *m_pShareInterface;  // the GL share-interface entry, null without GL sharing
    uint8_t m_bEncodeContext;
    void *m_hOverlay;
    D3DDDI_OVERLAYINFO m_lastOverlayPlacement;
    uint32_t m_lastVidPn;  // the head of the last overlay created
    KQG_DISPLAY_ATTRIBUTE m_displayAttributes[KQG_MAX_DISPLAY_ATTRIBUTES];
    uint32_t m_hwDrawable;
    KQG_DRAWABLE_ENTRY m_drawables[KQG_MAX_DRAWABLES];
    uint32_t m_drawableCount;
    uint64_t m_presentCount;
    uint32_t m_hwContext;
    uint32_t m_hPrimaryKMAllocation;
    uint32_t m_serverIndex;  // the X display number plus 1
    _KQGOutPutSurface m_outputSurfaces[KQG_OUTPUT_SURFACES];
    uint32_t m_outputSurfaceIndex;
    kqg_drawable_info_t m_drawableInfo;
    uint8_t m_bOverlayAllowed;
    uint8_t m_bWMOverlayPermission;
    uint8_t m_bWindowManager;
    uint8_t m_bColorKeyRepaint;
    uint8_t m_bPreviousNoOverlay;
    void *m_hVideoProcess;
    uint32_t m_brightness;
    uint32_t m_contrast;
    uint32_t m_hue;
    uint32_t m_saturation;
    uint32_t m_screenDepth;
    Display *m_display;
    uint32_t m_screen;
    int32_t m_shrinkState;  // 0; -1 while shrinking is off; 1 once switched on again

private:
    // A subresource locked with the lock flags: 0 with its address and pitch in the
    // record, or 1 ("kqg_driver_data::Lock Failed\n") with nothing left locked.
    VAStatus LockSubresource(void *pResource, uint32_t subResourceIndex, uint32_t flags,
                             D3DDDIARG_LOCK *pLock);
    void UnlockSubresource(void *pResource, uint32_t subResourceIndex);
    // Where the chip device is built: the bytes right behind the fixed part.
    void *chipDeviceStorage() { return this + 1; }
    int createChipDevice();
    void destroyPrimaryAllocation();
    void restoreShrink();
    void stopShrink();
    VAStatus putSurfaceToSurface(_KQG_VADRVARG_PUTSURFACE *pArgs);
    void repaintColorKey(uint64_t drawable, uint32_t colorKey, bool noOverlayChanged);
    VAStatus createOverlay(uint32_t head, const D3DDDI_OVERLAYINFO &placement,
                           _KQGOutPutSurface *pOutput, uint64_t drawable);
};

// The driver data of a driver context.
inline kqg_driver_data *kqg_driver_data_of(VADriverContextP ctx)
{
    return static_cast<kqg_driver_data *>(ctx->pDriverData);
}

// The driver mutex, held for the life of the object.
class kqg_driver_lock {
public:
    explicit kqg_driver_lock(kqg_driver_data *data) : mutex_(&data->m_mutex)
    {
        pthread_mutex_lock(mutex_);
    }
    ~kqg_driver_lock() { pthread_mutex_unlock(mutex_); }
    kqg_driver_lock(const kqg_driver_lock &) = delete;
    kqg_driver_lock &operator=(const kqg_driver_lock &) = delete;

private:
    pthread_mutex_t *mutex_;
};

// `value` rounded up to a multiple of `alignment`.
constexpr uint32_t kqg_round_up(uint32_t value, uint32_t alignment)
{
    return static_cast<uint32_t>((uint64_t{value} + alignment - 1) / alignment * alignment);
}

// The record in use of that identifier in a heap of `Record`s, else null.
template <typename Record>
Record *kqg_lookup(object_heap *heap, uint32_t id)
{
    return reinterpret_cast<Record *>(object_heap_lookup(heap, static_cast<int>(id)));
}

// A VA fourcc as the chip device names the format: NV12 and YV12 are NV12, IA44 is A4I4,
// RGBA and RGBX are A8B8G8R8, BGRA and BGRX are A8R8G8B8; others pass unchanged.
uint32_t MapVAFourccToKQg(uint32_t fourcc);
