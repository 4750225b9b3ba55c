/*
 * Provides the driver's private entry points beside the libva ones: sharing with the GL driver,
 * copying a surface into a GL texture, wrapping V4L2 buffers as surfaces, and rendering one
 * surface into another. For GL, vaEnableSharing comes first: it obtains the GL driver's interface,
 * keeps it in a process-wide entry and attaches that entry to the display's driver data.
 * vaSetSharing then rebuilds the driver data on the GL driver's device, and vaDriverDeriveTexture
 * uses the same interface for its copies. The surface functions share surfaceOrNew, which reuses
 * the caller's surface or makes a record.
 */
#include "va/kqg_private.h"

#include <dlfcn.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device/ChipDevice.h"
#include "device/d3d9drv.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "va/kqg_driver_data.h"
#include "va/kqg_drv_video.h"
#include "va/kqg_image.h"
#include "va/kqg_present.h"
#include "va/kqg_surface.h"

namespace {

// The hardware format of a wrapped V4L2 frame.
constexpr Hw_Surf_Format kHwFormatYUY2 = 99;
constexpr size_t kShareInterfaceSize = sizeof(__KQG_GL_SHARE_INTERFACE);

typedef void *(*PFN_GLX_GET_PROC_ADDRESS)(const unsigned char *name);

// The GL driver, loaded once and kept until the process ends.
void *__glLibHandle = nullptr;
// Null until a load finds the function, and again after __vaUnLoadGLDriver; __vaGetGLProcAddress
// then answers null.
PFN_GLX_GET_PROC_ADDRESS pfnglXGetProcAddress = nullptr;

// Entry 0 for other share kinds, entry 1 for GL sharing.
KQG_SHARE_ENTRY g_pShareInterfaceList[2];

// The driver data of a display libva holds valid, else null.
kqg_driver_data *driverDataOf(VADisplay dpy)
{
    // Checked first because the display is dereferenced below. The result can also be null for a
    // valid display, after a failed rebuild has taken its driver data.
    if (!vaDisplayIsValid(dpy))
        return nullptr;
    return kqg_driver_data_of(static_cast<VADisplayContextP>(dpy)->pDriverContext);
}

// Does no check of its own: callers must have validated the display.
VADriverContextP contextOf(VADisplay dpy)
{
    return static_cast<VADisplayContextP>(dpy)->pDriverContext;
}

KQG_SHARE_ENTRY &entryOf(int kind)
{
    // Kinds other than GL land in entry 0, unknown ones included, so a caller that must not touch
    // entry 0 for an unknown kind has to check the kind itself.
    return g_pShareInterfaceList[kind == KQG_SHARE_GL ? 1 : 0];
}

// A GL interface whose query function the GL driver's initialiser filled, else null.
__KQG_GL_SHARE_INTERFACE *newGLInterface()
{
    auto init = reinterpret_cast<PFN_KQG_GL_SHARE_INIT>(__vaGetGLProcAddress(KQG_GL_SHARE_INIT));
    if (!init)
        return nullptr;
    // Zeroed memory is what makes the test of pfnQuery below meaningful: if the initialiser does
    // nothing, the pointer is still null.
    auto *share = static_cast<__KQG_GL_SHARE_INTERFACE *>(std::calloc(1, kShareInterfaceSize));
    if (!share)
        return nullptr;
    init(share, KQG_SHARE_GL);
    // A GL library that does not know the initialiser may still hand out a do-nothing stub
    // for the name: only a filled query function shows the interface usable.
    if (share->pfnQuery)
        return share;
    std::free(share);
    return nullptr;
}

__KQG_GL_SHARE_INTERFACE *glInterfaceOf(const kqg_driver_data *data)
{
    const auto *entry = static_cast<const KQG_SHARE_ENTRY *>(data->m_pShareInterface);
    // Null both when the display has no sharing entry and when its entry holds no interface.
    return entry ? static_cast<__KQG_GL_SHARE_INTERFACE *>(entry->pShareInterface) : nullptr;
}

void *firstSharedDisplay(const kqg_driver_data *data)
{
    // Needs a sharing entry on the display; its callers have already obtained a non-null interface
    // through glInterfaceOf, which proves there is one.
    return static_cast<const KQG_SHARE_ENTRY *>(data->m_pShareInterface)->displays[0];
}

// Whether an image derived from the surface is alive: it may map the surface's resources.
bool hasDerivedImage(kqg_driver_data *data, VASurfaceID surface)
{
    // Walks the whole image heap, as a surface keeps no list of the images derived from it.
    object_heap_iterator iter;
    for (object_base_p obj = object_heap_first(&data->image_heap, &iter); obj;
         obj = object_heap_next(&data->image_heap, &iter))
        if (reinterpret_cast<object_image *>(obj)->derived_surface == surface)
            return true;
    return false;
}

// A re-imported surface gives up its former resources, unless a derived image may still
// map them.
void releaseImportedSurface(kqg_driver_data *data, object_surface *surface)
{
    // While such an image lives, the resources are left alone, since its mapping could otherwise
    // point to freed memory.
    if (hasDerivedImage(data, surface->surface_id))
        return;
    kqg_replace_surface_resource(data, surface, nullptr, VA_FOURCC_YUY2, 0);
    if (surface->pCopyResource) {
        data->DestroyResource(surface->pCopyResource);
        surface->pCopyResource = nullptr;
    }
}

// The surface an identifier names, or a new record (with no resource yet) whose
// identifier is written back; null when none can be had.
object_surface *surfaceOrNew(kqg_driver_data *data, VASurfaceID *id, uint32_t width,
                             uint32_t height, bool *made)
{
    // The identifier is read as well as written, so the caller has to initialise it: one that
    // names no surface, such as VA_INVALID_SURFACE, asks for a new record.
    object_surface *surface = kqg_lookup<object_surface>(&data->surface_heap, *id);
    *made = surface == nullptr;
    if (surface)
        return surface;
    // The result is not tested directly; an allocation that failed shows as a lookup that finds
    // nothing.
    const int allocated = object_heap_allocate(&data->surface_heap);
    surface = kqg_lookup<object_surface>(&data->surface_heap, static_cast<VASurfaceID>(allocated));
    if (surface)
        kqg_init_surface(surface, static_cast<VASurfaceID>(allocated), width, height,
                         VA_FOURCC_YUY2, nullptr);
    return surface;
}

// Imports a V4L2 frame without copying it. The buffer is wrapped first, and the surface record
// takes over the new resource only after that has succeeded, whether the record is new or being
// re-used.
VAStatus createSurfaceFromV4L2Buf(VADriverContextP ctx, const v4l2_format *format,
                                  const v4l2_buffer *buffer, VASurfaceID *id)
{
    if (!format || !buffer || !id)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    // YUYV is the one layout accepted, which matches the fixed YUY2 formats given to the wrap and
    // to the surface.
    if (format->fmt.pix.pixelformat != V4L2_PIX_FMT_YUYV)
        return VA_STATUS_ERROR_UNSUPPORTED_RT_FORMAT;
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    const uint32_t width = format->fmt.pix.width;
    const uint32_t height = format->fmt.pix.height;
    // The buffer's memory field as the kernel's 32-bit word, as the family's kernel takes it.
    _KQG_VADRVARG_WRAPRESOURCE wrap{static_cast<uint32_t>(buffer->m.offset), width, height,
                              kHwFormatYUY2, nullptr};
    bool made = false;
    object_surface *surface = surfaceOrNew(data, id, width, height, &made);
    if (!surface)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    VAStatus wrapped;
    {
        // The lock covers the wrapping and the release of the old resources. These are released
        // after the wrap has succeeded, and before the record is pointed at the new resource.
        kqg_driver_lock lock(data);
        wrapped = data->WrapResource(&wrap);
        if (!made && wrapped == VA_STATUS_SUCCESS)
            releaseImportedSurface(data, surface);
    }
    if (wrapped != VA_STATUS_SUCCESS) {
        // A new record is simply given back, as it owns no resource yet. An existing surface is
        // destroyed as a whole, so in both cases the caller's identifier is made invalid.
        VASurfaceID failed = surface->surface_id;
        if (made)
            object_heap_free(&data->surface_heap, &surface->base);
        else
            kqg_DestroySurfaces(ctx, &failed, 1);
        *id = VA_INVALID_SURFACE;
        return VA_STATUS_ERROR_OPERATION_FAILED;
    }
    surface->width = width;
    surface->height = height;
    surface->pResource = wrap.hResource;
    surface->subResourceIndex = 0;
    surface->fourcc = VA_FOURCC_YUY2;
    // The surface now has a different resource, so a lock noted for the former picture no longer
    // applies.
    surface->locked_image = VA_INVALID_ID;
    *id = surface->surface_id;
    return VA_STATUS_SUCCESS;
}

// Tears the display's driver data down and builds it again on the GL driver's device.
VAStatus rebuildOnGLDevice(VADriverContextP ctx, kqg_driver_data *data)
{
    // The entry and the interface are read out now, because the driver data that leads to them is
    // freed below; the entry itself is process-wide and survives.
    void *entry = data->m_pShareInterface;
    __KQG_GL_SHARE_INTERFACE *share = glInterfaceOf(data);
    KQG_GL_SHARE_QUERY query{};
    query.display = firstSharedDisplay(data);
    share->pfnQuery(&query);
    // A local copy, as Create receives a pointer to it; it stays zeroed if the GL driver supplies
    // no display information.
    kqg_display_info_t displayInfo{};
    if (query.pDisplayInfo)
        std::memcpy(&displayInfo, query.pDisplayInfo, sizeof displayInfo);
    const _VIDEO_SERVICE_GL_SHARE glDevice{static_cast<__SvcDeviceInfoRec *>(query.pDevice),
                                           query.pDeviceInfo};

    // The old data is gone from here on, with no way back. Clearing the pointer makes driverDataOf
    // return null after a failure below, so later private calls report an invalid display and do
    // not use freed memory.
    kqg_release_driver_data(data);
    osFreeMem(ctx->pDriverData);
    ctx->pDriverData = nullptr;

    void *memory = nullptr;
    if (osAllocMem(static_cast<unsigned int>(kqg_driver_data::CalcDriverDataSize()), OS_TAG_DKQ,
                   &memory) != OS_MEM_OK) {
        kqg__error_message("Allocate Driver Private Data out of Mem\n");
        // The context stays without driver data, so its function table must no longer lead to
        // operations that would need it.
        kqg_fill_failed_operations(ctx->vtable);
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    }
    auto *fresh = static_cast<kqg_driver_data *>(memory);
    _KQG_VADRVARG_CREATE_INFO info;
    kqg_init_create_info(ctx, &info);
    info.pDisplayInfo = &displayInfo;
    info.displayInfoSize = sizeof displayInfo;
    info.pGLDevice = &glDevice;
    // The object heaps are made anew, so identifiers handed out before the rebuild no longer name
    // the old objects.
    if (fresh->Create(&info) != 0 || kqg_create_heaps(fresh) != 0) {
        osFreeMem(memory);
        kqg_fill_failed_operations(ctx->vtable);
        return VA_STATUS_ERROR_OPERATION_FAILED;
    }
    // Carried over so that the display stays registered for sharing with the interface it had.
    fresh->m_pShareInterface = entry;
    pthread_mutex_init(&fresh->m_mutex, nullptr);
    // Published last, when the heaps, the sharing entry and the mutex are ready.
    ctx->pDriverData = fresh;
    return VA_STATUS_SUCCESS;
}

}  // namespace

void __vaLoadGLDriver()
{
    const std::string path = std::string(KQG_GL_DRIVER_DIR) + "/" + KQG_GL_DRIVER_NAME;
    // Standard output belongs to the application, which may stream media through it.
    std::fprintf(stderr, "Trying to open %s\n", path.c_str());
    // RTLD_GLOBAL offers the driver's symbols to libraries loaded later; RTLD_LAZY leaves
    // functions unresolved until their first call.
    __glLibHandle = dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    // The reason is printed when the file exists but cannot be loaded; a missing file just falls
    // through to the lookup below.
    if (!__glLibHandle && access(path.c_str(), F_OK) == 0)
        std::fprintf(stderr, "dlopen of %s failed: %s\n", path.c_str(), dlerror());
    // Without the driver's own handle the lookup searches what the process has already loaded, so
    // an application linked to a GL library still gets its function.
    pfnglXGetProcAddress = reinterpret_cast<PFN_GLX_GET_PROC_ADDRESS>(
        dlsym(__glLibHandle ? __glLibHandle : RTLD_DEFAULT, "glXGetProcAddress"));
}

void *__vaGetGLProcAddress(const char *name)
{
    // Loading is tried again on each call as long as there is no handle, also when the
    // process-wide lookup has supplied the function.
    if (!__glLibHandle)
        __vaLoadGLDriver();
    return pfnglXGetProcAddress ? pfnglXGetProcAddress(reinterpret_cast<const unsigned char *>(name))
                                : nullptr;
}

void __vaUnLoadGLDriver()
{
    if (__glLibHandle)
        dlclose(__glLibHandle);
    // Both are reset so that the next lookup loads the driver again and does not call through the
    // closed handle.
    __glLibHandle = nullptr;
    pfnglXGetProcAddress = nullptr;
}

VAStatus vaEnableSharing(VADisplay dpy, int kind, void *sharedDisplay)
{
    kqg_driver_data *data = driverDataOf(dpy);
    if (!data)
        return VA_STATUS_ERROR_INVALID_DISPLAY;
    KQG_SHARE_ENTRY &entry = entryOf(kind);
    // Stays -1 for kinds other than GL and when no GL interface could be had; the display is
    // registered below even so.
    VAStatus status = static_cast<VAStatus>(-1);
    if (kind == KQG_SHARE_GL) {
        // Created by the first display that enables GL sharing; later displays use the same
        // interface.
        if (!entry.pShareInterface)
            entry.pShareInterface = newGLInterface();
        if (entry.pShareInterface)
            status = VA_STATUS_SUCCESS;
    }
    // The entry holds five displays; a sixth is not registered.
    if (entry.displayCount >= KQG_SHARE_DISPLAYS)
        return static_cast<VAStatus>(-1);
    // The first display registered stays at index 0, the one firstSharedDisplay hands to the GL
    // driver.
    entry.displays[entry.displayCount++] = sharedDisplay;
    data->m_pShareInterface = &entry;
    return status;
}

// Also for a display whose driver data a failed vaSetSharing took: the interface it
// shared is freed all the same.
VAStatus vaDisableSharing(VADisplay dpy, int kind)
{
    if (!vaDisplayIsValid(dpy))
        return VA_STATUS_ERROR_INVALID_DISPLAY;
    // An unknown kind must not reach entryOf, which would map it to entry 0 and clear that.
    if (kind == KQG_SHARE_OTHER || kind == KQG_SHARE_GL) {
        KQG_SHARE_ENTRY &entry = entryOf(kind);
        // The entry belongs to the process, so this ends sharing for its other displays too. Their
        // pointers still lead to the static entry, now empty, and glInterfaceOf gives null for
        // them.
        std::free(entry.pShareInterface);
        entry = KQG_SHARE_ENTRY{};
    }
    if (kqg_driver_data *data = kqg_driver_data_of(contextOf(dpy)))
        data->m_pShareInterface = nullptr;
    return VA_STATUS_SUCCESS;
}

VAStatus vaSetSharing(VADisplay dpy)
{
    kqg_driver_data *data = driverDataOf(dpy);
    if (!data)
        return VA_STATUS_ERROR_INVALID_DISPLAY;
    // Checked before the rebuild, which calls pfnQuery unconditionally and destroys the old driver
    // data.
    const __KQG_GL_SHARE_INTERFACE *share = glInterfaceOf(data);
    if (!share || !share->pfnQuery)
        return VA_STATUS_ERROR_OPERATION_FAILED;
    return rebuildOnGLDevice(contextOf(dpy), data);
}

VAStatus vaDriverDeriveTexture(VADisplay dpy, VASurfaceID surface_id, void *texture, short src_x,
                               short src_y, unsigned short src_width, unsigned short src_height,
                               short dest_x, short dest_y, unsigned short dest_width,
                               unsigned short dest_height)
{
    kqg_driver_data *data = driverDataOf(dpy);
    if (!data)
        return VA_STATUS_ERROR_INVALID_DISPLAY;
    __KQG_GL_SHARE_INTERFACE *share = glInterfaceOf(data);
    if (!share || !texture)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    const object_surface *surface = kqg_lookup<object_surface>(&data->surface_heap, surface_id);
    if (!surface)
        return VA_STATUS_ERROR_INVALID_SURFACE;
    // The texture argument is a pointer to 32-bit words that describe the texture; it is handed on
    // to the chip device unread.
    const auto *description = static_cast<const uint32_t *>(texture);
    void *display = firstSharedDisplay(data);

    kqg_driver_lock lock(data);
    ChipDevice *chip = data->chipDevice();
    // Gives the GL texture a temporary resource for the blit; the call also fills in the texture's
    // width and height, used below.
    __KQG_CRAETE_RESOURCE_FROMTEXTURE create{description, share, display, nullptr, 0, 0};
    if (chip->CreateResourceForGLTexture(&create) < 0 || !create.hResource)
        return VA_STATUS_ERROR_OPERATION_FAILED;
    D3DDDIARG_BLT blt{};
    blt.hSrcResource = surface->pResource;
    blt.SrcSubResourceIndex = surface->subResourceIndex;
    blt.SrcRect = RECT{src_x, src_y, src_x + src_width, src_y + src_height};
    blt.hDstResource = create.hResource;
    // A destination width of 0 selects the whole texture: for one of 256 x 128 the rectangle is 0,
    // 0, 256, 128. The destination height is not consulted for this choice.
    blt.DstRect = dest_width ? RECT{dest_x, dest_y, dest_x + dest_width, dest_y + dest_height}
                             : RECT{0, 0, static_cast<int32_t>(create.width),
                                    static_cast<int32_t>(create.height)};
    // The result is kept and judged at the end, so that the temporary resource is released and
    // then destroyed even when the copy fails.
    const long copied = chip->Blt(&blt);
    __KQG_RELEASE_OBJECT release{share, display, description, create.hResource};
    chip->ReleaseObject(&release);
    __KQG_DESTROY_RESOURCE_FORTEXTURE destroy{create.hResource};
    chip->DestroyResourceForGLTexture(&destroy);
    return copied < 0 ? VA_STATUS_ERROR_OPERATION_FAILED : VA_STATUS_SUCCESS;
}

VAStatus vaSetHyperDecode(VADisplay dpy, int value)
{
    kqg_driver_data *data = driverDataOf(dpy);
    if (!data)
        return VA_STATUS_ERROR_INVALID_DISPLAY;
    // The value is passed on as an unsigned word, so -1 arrives as 4294967295.
    __SvcsetHyperDecodeInfoRec record{1, static_cast<uint32_t>(value), 0, 0};
    svcSetHyperDecode(&data->m_videoService.service, &record);
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_CreateSurfaceFromV4L2Buf(VADriverContextP ctx, int, struct v4l2_format *v4l2_fmt,
                                      struct v4l2_buffer *v4l2_buf, VASurfaceID *surface)
{
    return createSurfaceFromV4L2Buf(ctx, v4l2_fmt, v4l2_buf, surface);
}

VAStatus kqg_private_CreateSurfaceFromV4L2Buf(VADisplay dpy, int, struct v4l2_format *v4l2_fmt,
                                              struct v4l2_buffer *v4l2_buf, VASurfaceID *surface)
{
    // The caller passes a VADisplay directly, so it is validated here before contextOf
    // dereferences it.
    if (!driverDataOf(dpy))
        return VA_STATUS_ERROR_INVALID_DISPLAY;
    return createSurfaceFromV4L2Buf(contextOf(dpy), v4l2_fmt, v4l2_buf, surface);
}

VAStatus kqg_video_process_private(VADisplay dpy, VASurfaceID source, VASurfaceID *destination,
                                   short src_x, short src_y, unsigned short src_width,
                                   unsigned short src_height, short dest_x, short dest_y,
                                   unsigned short dest_width, unsigned short dest_height,
                                   VARectangle *cliprects, unsigned int number_cliprects,
                                   unsigned int flags)
{
    kqg_driver_data *data = driverDataOf(dpy);
    if (!data)
        return VA_STATUS_ERROR_INVALID_DISPLAY;
    if (cliprects || number_cliprects || !destination)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    // Looked up before the destination, so that a bad source identifier does not leave a new,
    // empty surface behind.
    object_surface *sourceSurface = kqg_lookup<object_surface>(&data->surface_heap, source);
    if (!sourceSurface)
        return VA_STATUS_ERROR_INVALID_SURFACE;
    bool made = false;
    // A new target takes the size of the source rectangle and has no resource yet;
    // putSurfaceToSurface creates that before rendering.
    object_surface *target = surfaceOrNew(data, destination, src_width, src_height, &made);
    if (!target)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    *destination = target->surface_id;
    // The drawable of 0 sends PutSurface down its surface-to-surface path. The target's identifier
    // has already been written back, so if the render fails the caller still holds a surface to
    // destroy.
    _KQG_VADRVARG_PUTSURFACE args{sourceSurface,
                                  target,
                                  VARectangle{src_x, src_y, src_width, src_height},
                                  VARectangle{dest_x, dest_y, dest_width, dest_height},
                                  flags,
                                  0};
    kqg_driver_lock lock(data);
    return data->PutSurface(&args);
}
