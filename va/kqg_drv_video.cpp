/*
 * Opens and closes a VA-API display for the loader. Initialisation declares the driver in the
 * context, fills the operation table, allocates the driver data, opens the display through it and
 * builds one heap for each kind of object. Release goes through the live decode devices, then the
 * heaps with their live objects, then the display, and the memory comes last. One table, kHeaps,
 * describes the heaps for creation, rollback and release alike. The display-attribute operations
 * work on values kept in the driver data and take its m_mutex around them.
 */
#include "va/kqg_drv_video.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>

#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/helper/video_service/video_service.h"
#include "va/kqg_buffer_store.h"
#include "va/kqg_config.h"
#include "va/kqg_driver_data.h"
#include "va/kqg_image.h"
#include "va/kqg_picture.h"
#include "va/kqg_present.h"
#include "va/kqg_subpicture.h"
#include "va/kqg_surface.h"

namespace {

// The default display attributes, in this order: 0 to 255 with 128 for the ProcAmp
// values, any colour with 0xff010203 for the background.
constexpr KQG_DISPLAY_ATTRIBUTE kDefaultDisplayAttributes[KQG_MAX_DISPLAY_ATTRIBUTES] = {
    {VADisplayAttribSaturation, 0, 255, 128, KQG_ATTRIB_READABLE | KQG_ATTRIB_WRITABLE},
    {VADisplayAttribBrightness, 0, 255, 128, KQG_ATTRIB_READABLE | KQG_ATTRIB_WRITABLE},
    {VADisplayAttribContrast, 0, 255, 128, KQG_ATTRIB_READABLE | KQG_ATTRIB_WRITABLE},
    {VADisplayAttribHue, 0, 255, 128, KQG_ATTRIB_READABLE | KQG_ATTRIB_WRITABLE},
    {VADisplayAttribBackgroundColor, 0, static_cast<int32_t>(0xffffffffu),
     static_cast<int32_t>(0xff010203u), KQG_ATTRIB_READABLE | KQG_ATTRIB_WRITABLE},
};

// A heap of the driver data, with its record size, base and the callback that releases
// a live record at terminate.
struct HeapKind {
    // A pointer to member, so that one constant table serves whatever driver data is at hand:
    // `data->*kind.heap` picks the heap inside it.
    object_heap kqg_driver_data::*heap;
    int objectSize;
    int idOffset;
    // Called once for each live record while releaseHeap walks the heap, before the heap itself
    // goes.
    void (*destroy)(object_heap_p, object_base_p);
};

// For records that hold nothing beyond themselves, such as configurations: giving the record back
// to its heap is the whole release.
void freeRecord(object_heap_p heap, object_base_p obj)
{
    object_heap_free(heap, obj);
}

// In the order they are created. Terminate releases what the live objects hold: buffers
// their stores (an image's resource goes with its buffer), contexts their buffer
// references, images their palettes, subpictures and surfaces their resources.
const HeapKind kHeaps[] = {
    {&kqg_driver_data::config_heap, sizeof(object_config), CONFIG_ID_OFFSET, freeRecord},
    {&kqg_driver_data::context_heap, sizeof(object_context), CONTEXT_ID_OFFSET, kqg_destroy_context},
    {&kqg_driver_data::surface_heap, sizeof(object_surface), SURFACE_ID_OFFSET, kqg_destroy_surface},
    {&kqg_driver_data::buffer_heap, sizeof(object_buffer), BUFFER_ID_OFFSET, kqg_destroy_buffer},
    {&kqg_driver_data::image_heap, sizeof(object_image), IMAGE_ID_OFFSET, kqg_destroy_image},
    {&kqg_driver_data::subpic_heap, sizeof(object_subpicture), SUBPIC_ID_OFFSET, kqg_destroy_subpicture},
};
// kTerminateOrder takes its size from this count. A seventh heap added without its index there
// would leave a trailing 0 in that array, so the configuration heap would be released twice and
// the new one not at all.
constexpr int kHeapCount = sizeof kHeaps / sizeof kHeaps[0];
// Terminate destroys them as buffers, images, subpictures, surfaces, contexts,
// configurations: indices into kHeaps.
constexpr int kTerminateOrder[kHeapCount] = {3, 4, 5, 2, 1, 0};

// An operation that answers `status` whatever it is asked.
template <VAStatus status, typename... Args>
void answer(VAStatus (*&slot)(Args...))
{
    // A lambda without captures converts to a plain function pointer, which is why the status has
    // to be a template argument and not a parameter. Args is deduced from the slot, so each
    // signature gets a function of its own.
    slot = [](Args...) -> VAStatus { return status; };
}

template <typename... Args>
void answerUnimplemented(VAStatus (*&slot)(Args...))
{
    answer<VA_STATUS_ERROR_UNIMPLEMENTED>(slot);
}

// Every operation of the table, filled with `fill`.
template <typename Fill>
void forEachOperation(VADriverVTable *vtable, Fill fill)
{
    // The slots differ in type, so `fill` must be generic and take its slot by reference.
    // vaTerminate is left out here, because kqg_fill_failed_operations gives it a different
    // answer. An operation added to fillOperations belongs in this list too.
    fill(vtable->vaQueryConfigProfiles);
    fill(vtable->vaQueryConfigEntrypoints);
    fill(vtable->vaGetConfigAttributes);
    fill(vtable->vaCreateConfig);
    fill(vtable->vaDestroyConfig);
    fill(vtable->vaQueryConfigAttributes);
    fill(vtable->vaCreateSurfaces);
    fill(vtable->vaDestroySurfaces);
    fill(vtable->vaCreateContext);
    fill(vtable->vaDestroyContext);
    fill(vtable->vaCreateBuffer);
    fill(vtable->vaBufferSetNumElements);
    fill(vtable->vaMapBuffer);
    fill(vtable->vaUnmapBuffer);
    fill(vtable->vaDestroyBuffer);
    fill(vtable->vaBeginPicture);
    fill(vtable->vaRenderPicture);
    fill(vtable->vaEndPicture);
    fill(vtable->vaSyncSurface);
    fill(vtable->vaQuerySurfaceStatus);
    fill(vtable->vaQuerySurfaceError);
    fill(vtable->vaPutSurface);
    fill(vtable->vaQueryImageFormats);
    fill(vtable->vaCreateImage);
    fill(vtable->vaDeriveImage);
    fill(vtable->vaDestroyImage);
    fill(vtable->vaSetImagePalette);
    fill(vtable->vaGetImage);
    fill(vtable->vaPutImage);
    fill(vtable->vaQuerySubpictureFormats);
    fill(vtable->vaCreateSubpicture);
    fill(vtable->vaDestroySubpicture);
    fill(vtable->vaSetSubpictureImage);
    fill(vtable->vaSetSubpictureChromakey);
    fill(vtable->vaSetSubpictureGlobalAlpha);
    fill(vtable->vaAssociateSubpicture);
    fill(vtable->vaDeassociateSubpicture);
    fill(vtable->vaQueryDisplayAttributes);
    fill(vtable->vaGetDisplayAttributes);
    fill(vtable->vaSetDisplayAttributes);
    fill(vtable->vaBufferInfo);
    fill(vtable->vaLockSurface);
    fill(vtable->vaUnlockSurface);
}

// Runs before the display is opened, so the table is complete even when initialisation fails
// afterwards.
void fillOperations(VADriverVTable *vtable)
{
    vtable->vaTerminate = kqg_Terminate;
    vtable->vaQueryConfigProfiles = kqg_QueryConfigProfiles;
    vtable->vaQueryConfigEntrypoints = kqg_QueryConfigEntrypoints;
    vtable->vaGetConfigAttributes = kqg_GetConfigAttributes;
    vtable->vaCreateConfig = kqg_CreateConfig;
    vtable->vaDestroyConfig = kqg_DestroyConfig;
    vtable->vaQueryConfigAttributes = kqg_QueryConfigAttributes;
    vtable->vaCreateSurfaces = kqg_CreateSurfaces;
    vtable->vaDestroySurfaces = kqg_DestroySurfaces;
    vtable->vaCreateContext = kqg_CreateContext;
    vtable->vaDestroyContext = kqg_DestroyContext;
    vtable->vaCreateBuffer = kqg_CreateBuffer;
    vtable->vaBufferSetNumElements = kqg_BufferSetNumElements;
    vtable->vaMapBuffer = kqg_MapBuffer;
    vtable->vaUnmapBuffer = kqg_UnmapBuffer;
    vtable->vaDestroyBuffer = kqg_DestroyBuffer;
    vtable->vaBeginPicture = kqg_BeginPicture;
    vtable->vaRenderPicture = kqg_RenderPicture;
    vtable->vaEndPicture = kqg_EndPicture;
    vtable->vaSyncSurface = kqg_SyncSurface;
    vtable->vaQuerySurfaceStatus = kqg_QuerySurfaceStatus;
    // Left as the loader gives it; current loaders give none and call it unchecked.
    if (!vtable->vaQuerySurfaceError)
        answerUnimplemented(vtable->vaQuerySurfaceError);
    vtable->vaPutSurface = kqg_PutSurface;
    vtable->vaQueryImageFormats = kqg_QueryImageFormats;
    vtable->vaCreateImage = kqg_CreateImage;
    vtable->vaDeriveImage = kqg_DeriveImage;
    vtable->vaDestroyImage = kqg_DestroyImage;
    vtable->vaSetImagePalette = kqg_SetImagePalette;
    vtable->vaGetImage = kqg_GetImage;
    vtable->vaPutImage = kqg_PutImage;
    vtable->vaQuerySubpictureFormats = kqg_QuerySubpictureFormats;
    vtable->vaCreateSubpicture = kqg_CreateSubpicture;
    vtable->vaDestroySubpicture = kqg_DestroySubpicture;
    vtable->vaSetSubpictureImage = kqg_SetSubpictureImage;
    vtable->vaSetSubpictureChromakey = kqg_SetSubpictureChromakey;
    vtable->vaSetSubpictureGlobalAlpha = kqg_SetSubpictureGlobalAlpha;
    vtable->vaAssociateSubpicture = kqg_AssociateSubpicture;
    vtable->vaDeassociateSubpicture = kqg_DeassociateSubpicture;
    vtable->vaQueryDisplayAttributes = kqg_QueryDisplayAttributes;
    vtable->vaGetDisplayAttributes = kqg_GetDisplayAttributes;
    vtable->vaSetDisplayAttributes = kqg_SetDisplayAttributes;
    vtable->vaBufferInfo = kqg_BufferInfo;
    vtable->vaLockSurface = kqg_LockSurface;
    vtable->vaUnlockSurface = kqg_UnlockSurface;
}

void declareDriver(VADriverContextP ctx)
{
    ctx->str_vendor = KQG_STR_VENDOR;
    ctx->version_major = KQG_VA_VERSION_MAJOR;
    ctx->version_minor = KQG_VA_VERSION_MINOR;
    // Clients size the arrays they pass to the query operations by these maxima, so a query must
    // not write more entries than are declared here. kqg_QueryDisplayAttributes, for one, writes
    // its whole list of five.
    ctx->max_profiles = KQG_MAX_PROFILES;
    ctx->max_entrypoints = KQG_MAX_ENTRYPOINTS;
    ctx->max_attributes = KQG_MAX_CONFIG_ATTRIBUTES_DECLARED;
    ctx->max_image_formats = KQG_MAX_IMAGE_FORMATS;
    ctx->max_subpic_formats = KQG_MAX_SUBPIC_FORMATS;
    ctx->max_display_attributes = KQG_MAX_DISPLAY_ATTRIBUTES_DECLARED;
}

void fillTpiTable(VADriverContextP ctx)
{
    auto *tpi = static_cast<KQG_VA_TPI_TABLE *>(ctx->vtable_tpi);
    if (!tpi)
        return;
    *tpi = KQG_VA_TPI_TABLE{};
    // The reset above leaves the other four slots null, so a caller can tell that they are not
    // offered.
    tpi->pfnCreateSurfaceFromV4L2Buf = kqg_CreateSurfaceFromV4L2Buf;
}

// Only an X11 display (GLX displays are X11 displays) has the X display the driver
// works on.
bool isX11Display(VADriverContextP ctx)
{
    // The mask drops the minor part of the type. GLX is 0x11 and gives 0x10, the X11 value, so it
    // passes; DRM is 0x30 and does not.
    return (ctx->display_type & VA_DISPLAY_MAJOR_MASK) == VA_DISPLAY_X11;
}

// Rolls back the first `count` heaps, the latest first. It serves a failed kqg_create_heaps, when
// no object exists yet, so no destroy callback has to run.
void destroyHeaps(kqg_driver_data *data, int count)
{
    for (int i = count - 1; i >= 0; --i)
        object_heap_destroy(&(data->*kHeaps[i].heap));
}

}  // namespace

void InitDisplayAttributes(KQG_DISPLAY_ATTRIBUTE *pAttributes)
{
    // The array must have room for KQG_MAX_DISPLAY_ATTRIBUTES entries; the pointer carries no size
    // to check against.
    for (int i = 0; i < KQG_MAX_DISPLAY_ATTRIBUTES; ++i)
        pAttributes[i] = kDefaultDisplayAttributes[i];
}

void kqg_init_create_info(VADriverContextP ctx, _KQG_VADRVARG_CREATE_INFO *info)
{
    *info = _KQG_VADRVARG_CREATE_INFO{};
    // InitDisplayAttributes sees only a pointer, so the sizes are compared here, where the array
    // type is still known.
    static_assert(sizeof info->displayAttributes == sizeof kDefaultDisplayAttributes);
    InitDisplayAttributes(info->displayAttributes);
    // native_dpy is untyped in the context. The cast holds because VA_DRIVER_INIT_FUNC turns away
    // displays that are not X11 before it comes this far.
    info->display = static_cast<Display *>(ctx->native_dpy);
    info->screen = ctx->x11_screen;
}

int kqg_create_heaps(kqg_driver_data *data)
{
    for (int i = 0; i < kHeapCount; ++i) {
        const HeapKind &kind = kHeaps[i];
        if (object_heap_init(&(data->*kind.heap), kind.objectSize, kind.idOffset) != 0) {
            // Only heaps 0 to i - 1 exist at this point: a failure at the surface heap (i = 2)
            // destroys the context heap, then the configuration heap. The heap that failed is not
            // touched.
            destroyHeaps(data, i);
            return -1;
        }
    }
    return 0;
}

namespace {

// The callback gets the heap together with the record, so the heap can be destroyed only once the
// walk is over.
void releaseHeap(object_heap_p heap, void (*destroy)(object_heap_p, object_base_p))
{
    object_heap_iterator iter;
    for (object_base_p obj = object_heap_first(heap, &iter); obj;
         obj = object_heap_next(heap, &iter))
        destroy(heap, obj);
    object_heap_destroy(heap);
}

// The chip device does not destroy the decode devices it made: those of the contexts still
// alive go before it, with their memory and their hold on the statistics segment.
void destroyLiveDecodeDevices(kqg_driver_data *data)
{
    object_heap_iterator iter;
    for (object_base_p obj = object_heap_first(&data->context_heap, &iter); obj;
         obj = object_heap_next(&data->context_heap, &iter)) {
        auto *context = reinterpret_cast<object_context *>(obj);
        _KQG_VADRVARG_DESTROYDECODEDEVICE destroy{context->hDecode};
        // Scoped to the loop body: the lock is taken and given back for each context in turn.
        kqg_driver_lock lock(data);
        data->DestroyCodecDevice(&destroy);
        // The context record itself lives on until releaseHeap passes it to kqg_destroy_context,
        // which must not find the handle of a device that is already gone.
        context->hDecode = nullptr;
    }
}

// Clears the context's pointer along with the memory; osFreeMem alone would leave the context
// pointing at a freed block.
void freeDriverData(VADriverContextP ctx)
{
    osFreeMem(ctx->pDriverData);
    ctx->pDriverData = nullptr;
}

// Each failure undoes the steps before it and frees the driver data, so the caller has nothing to
// clean up. A step added here needs its undo in the failure branches that follow it.
VAStatus openDisplay(VADriverContextP ctx, kqg_driver_data *data)
{
    _KQG_VADRVARG_CREATE_INFO info;
    kqg_init_create_info(ctx, &info);
    // When Create fails, Destroy is not called; only the memory is given back.
    if (data->Create(&info) != 0) {
        freeDriverData(ctx);
        return VA_STATUS_ERROR_OPERATION_FAILED;
    }
    // The driver defines no status of its own for heaps that cannot be had.
    if (kqg_create_heaps(data) != 0) {
        // Here the display is already open, so it is closed before the memory that holds its state
        // is freed.
        data->Destroy();
        freeDriverData(ctx);
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    }
    // Comes last, so no failure branch above has to destroy it. Its counterpart is in
    // kqg_release_driver_data.
    pthread_mutex_init(&data->m_mutex, nullptr);
    return VA_STATUS_SUCCESS;
}

// Takes a va_list so that both variadic message functions can share it. The list is used up
// afterwards, and the caller may only end it. No newline is added, so the format brings its own.
void writeMessage(const char *prefix, const char *format, va_list args)
{
    std::fputs(prefix, stderr);
    std::vfprintf(stderr, format, args);
}

}  // namespace

VAStatus VA_DRIVER_INIT_FUNC(VADriverContextP ctx)
{
    declareDriver(ctx);
    fillOperations(ctx->vtable);
    fillTpiTable(ctx);
    // Tested before anything is allocated, so this refusal needs no clean-up.
    if (!isX11Display(ctx)) {
        kqg__error_message("display type 0x%lx is not an X11 display\n", ctx->display_type);
        return VA_STATUS_ERROR_OPERATION_FAILED;
    }

    void *memory = nullptr;
    if (osAllocMem(static_cast<unsigned int>(kqg_driver_data::CalcDriverDataSize()), OS_TAG_DKQ,
                   &memory) != OS_MEM_OK) {
        kqg__error_message("Allocate Driver Private Data out of Mem\n");
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    }
    // Set before the display is opened, because openDisplay frees the block through the context
    // when it fails.
    ctx->pDriverData = memory;
    auto *data = static_cast<kqg_driver_data *>(memory);
    // The block is only cast to its type and no constructor runs on it, so this field gets its
    // null here, before Create is called.
    data->m_pShareInterface = nullptr;
    return openDisplay(ctx, data);
}

VAStatus __vaDriverInit_0_31(VADriverContextP ctx)
{
    return VA_DRIVER_INIT_FUNC(ctx);
}

VAStatus __vaDriverInit_0_32(VADriverContextP ctx)
{
    return VA_DRIVER_INIT_FUNC(ctx);
}

VAStatus __vaDriverInit_0_33(VADriverContextP ctx)
{
    return VA_DRIVER_INIT_FUNC(ctx);
}

VAStatus __vaDriverInit_0_34(VADriverContextP ctx)
{
    return VA_DRIVER_INIT_FUNC(ctx);
}

VAStatus __vaDriverInit_0_35(VADriverContextP ctx)
{
    return VA_DRIVER_INIT_FUNC(ctx);
}

VAStatus __vaDriverInit_1_0(VADriverContextP ctx)
{
    return VA_DRIVER_INIT_FUNC(ctx);
}

VAStatus kqg_Terminate(VADriverContextP ctx)
{
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    if (!data)
        return VA_STATUS_ERROR_INVALID_DISPLAY;
    // The heaps and the mutex lie inside the driver data, so everything in it is released before
    // its memory is freed.
    kqg_release_driver_data(data);
    freeDriverData(ctx);
    return VA_STATUS_SUCCESS;
}

void kqg_release_driver_data(kqg_driver_data *data)
{
    // Needs both the context heap and the open display, so it precedes the loop and Destroy.
    destroyLiveDecodeDevices(data);
    for (int index : kTerminateOrder)
        releaseHeap(&(data->*kHeaps[index].heap), kHeaps[index].destroy);
    // Surfaces, subpictures and buffers hold on to their resources until the loop is done, so the
    // display may go only after it.
    data->Destroy();
    pthread_mutex_destroy(&data->m_mutex);
}

void kqg_fill_failed_operations(VADriverVTable *vtable)
{
    forEachOperation(vtable, [](auto &slot) { answer<VA_STATUS_ERROR_OPERATION_FAILED>(slot); });
    // forEachOperation skips this slot, which would otherwise keep the function it had.
    answer<VA_STATUS_SUCCESS>(vtable->vaTerminate);
}

VAStatus kqg_QueryDisplayAttributes(VADriverContextP ctx, VADisplayAttribute *attr_list,
                                    int *num_attributes)
{
    // The incoming count is not read, only overwritten, so the list must have room for the
    // declared maximum.
    if (!attr_list || !num_attributes)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    // Held over the whole loop, so the list is one consistent state: a concurrent
    // kqg_SetDisplayAttributes falls entirely before or after the copying of an entry set.
    pthread_mutex_lock(&data->m_mutex);
    const KQG_DISPLAY_ATTRIBUTE *attributes = data->GetDisplayAttrList();
    for (int i = 0; i < KQG_MAX_DISPLAY_ATTRIBUTES; ++i) {
        // Zeroes the members that are not assigned below, such as the reserved ones, instead of
        // leaving the client's old bytes.
        attr_list[i] = VADisplayAttribute{};
        kqg_set_enum_value(&attr_list[i].type, attributes[i].type);
        attr_list[i].min_value = attributes[i].min_value;
        attr_list[i].max_value = attributes[i].max_value;
        attr_list[i].value = attributes[i].value;
        attr_list[i].flags = static_cast<uint32_t>(attributes[i].flags);
    }
    *num_attributes = KQG_MAX_DISPLAY_ATTRIBUTES;
    pthread_mutex_unlock(&data->m_mutex);
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_GetDisplayAttributes(VADriverContextP ctx, VADisplayAttribute *attr_list,
                                  int num_attributes)
{
    // A null list passes when the count is zero or less: the loop does not run and the answer is
    // success.
    if (!attr_list && num_attributes > 0)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    VAStatus status = VA_STATUS_SUCCESS;
    for (int i = 0; i < num_attributes; ++i) {
        // Locked for each entry and not for the whole list, so another thread may change an
        // attribute between two entries.
        pthread_mutex_lock(&data->m_mutex);
        // The type is the key and stays as the client set it; only the value is passed for
        // writing.
        status = data->GetDisplayAttributesByType(kqg_enum_value(attr_list[i].type),
                                                  &attr_list[i].value);
        pthread_mutex_unlock(&data->m_mutex);
    }
    return status;
}

VAStatus kqg_SetDisplayAttributes(VADriverContextP ctx, VADisplayAttribute *attr_list,
                                  int num_attributes)
{
    if (!attr_list && num_attributes > 0)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    VAStatus status = VA_STATUS_SUCCESS;
    for (int i = 0; i < num_attributes; ++i) {
        pthread_mutex_lock(&data->m_mutex);
        // The value goes in by copy, so the client's list is left unchanged.
        status = data->SetDisplayAttributesByType(kqg_enum_value(attr_list[i].type),
                                                  attr_list[i].value);
        pthread_mutex_unlock(&data->m_mutex);
    }
    return status;
}

void kqg__error_message(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    writeMessage("kqg_drv_video error: ", format, args);
    va_end(args);
}

void kqg__information_message(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    writeMessage("kqg_drv_video: ", format, args);
    va_end(args);
}

// Runs when the library is loaded, before a loader can call an entry point, so the video helper is
// set up ahead of driver initialisation.
__attribute__((constructor)) void kqg_va_init(void)
{
    __videoHelperInitialization();
}

// Runs when the library is unloaded or the process exits.
__attribute__((destructor)) void kqg_va_uninit(void)
{
    __videoHelperDeInitialization();
}
