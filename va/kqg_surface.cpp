/*
 * Creates, destroys and locks for the CPU the surfaces kept in the driver data's surface heap.
 * Creation takes a heap record, asks the driver for a resource and fills the record through
 * kqg_init_surface; destruction, by identifier or as a heap callback, goes through destroySurface.
 * Locking is built on the image calls: it derives an image and maps its buffer, and the surface's
 * locked_image carries that state to the unlock, which undoes both steps in reverse. Resources are
 * made and destroyed under the driver mutex.
 */
#include "va/kqg_surface.h"

#include <cstddef>
#include <type_traits>

#include "va/kqg_buffer_store.h"
#include "va/kqg_driver_data.h"
#include "va/kqg_image.h"

namespace {

// Surfaces are made of whole macroblocks.
constexpr uint32_t kMacroblock = 16;

// The pointer arithmetic below uses offsetof, which the language guarantees for standard-layout
// types only; a member that breaks the layout must stop the build here.
static_assert(std::is_standard_layout_v<kqg_driver_data>);

// The driver data whose surface heap this is.
kqg_driver_data *driverDataOfSurfaceHeap(object_heap_p heap)
{
    // Valid only for the heap embedded in kqg_driver_data as surface_heap; the address of another
    // heap would give a pointer to something else.
    return reinterpret_cast<kqg_driver_data *>(reinterpret_cast<char *>(heap) -
                                               offsetof(kqg_driver_data, surface_heap));
}

uint32_t fourccOfFormat(int format)
{
    switch (format) {
    case VA_RT_FORMAT_YUV420:
        return VA_FOURCC_NV12;
    case VA_RT_FORMAT_YUV422:
        return VA_FOURCC_YUY2;
    case VA_RT_FORMAT_YUV444:
        return VA_FOURCC_AYUV;
    // A format outside the three cases is taken as a fourcc itself and passed on unchanged, so
    // 0x3231564E requests NV12 just as VA_RT_FORMAT_YUV420 does.
    default:
        return static_cast<uint32_t>(format);
    }
}

object_surface *lookupSurface(kqg_driver_data *data, VASurfaceID id)
{
    return kqg_lookup<object_surface>(&data->surface_heap, id);
}

// Destroys one of the surface's resources, under the driver mutex the caller holds; buffers
// of derived images that map it lose their mapping first.
void destroySurfaceResource(kqg_driver_data *data, const object_surface *surface, void *pResource)
{
    // Null is ordinary here: a surface has no copy until one is made for it.
    if (!pResource)
        return;
    kqg_detach_derived_buffers(data, surface->surface_id, pResource);
    data->DestroyResource(pResource);
}

// Destroys the surface's resource and copy and frees the record.
void destroySurface(kqg_driver_data *data, object_surface *surface)
{
    {
        // One hold of the mutex covers both resources and ends before the record is freed. The
        // record must go last, since its identifier and pointers are read here.
        kqg_driver_lock lock(data);
        destroySurfaceResource(data, surface, surface->pResource);
        destroySurfaceResource(data, surface, surface->pCopyResource);
    }
    object_heap_free(&data->surface_heap, &surface->base);
}

// One surface with a resource of whole macroblocks: 0 with its identifier, 2 or 1.
VAStatus createSurface(kqg_driver_data *data, uint32_t width, uint32_t height, uint32_t fourcc,
                       VASurfaceID *id)
{
    const int allocated = object_heap_allocate(&data->surface_heap);
    // The allocation's result is not tested itself; failure shows as an identifier for which the
    // lookup finds no record.
    object_surface *surface = lookupSurface(data, static_cast<VASurfaceID>(allocated));
    if (!surface)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    // Only the resource is rounded up: 1920x1080 gives a 1920x1088 resource, while the record
    // filled below keeps 1080.
    _KQG_VADRVARG_CREATERESOURCE create{kqg_round_up(width, kMacroblock),
                                        kqg_round_up(height, kMacroblock), 1, fourcc,
                                        KQG_USAGE_GPU, nullptr};
    VAStatus status;
    {
        kqg_driver_lock lock(data);
        status = data->CreateResource(&create);
    }
    if (status != VA_STATUS_SUCCESS) {
        // The record is freed directly, not through destroySurface, because its resource pointers
        // have not been initialised yet.
        object_heap_free(&data->surface_heap, &surface->base);
        return status;
    }
    kqg_init_surface(surface, static_cast<VASurfaceID>(allocated), width, height, fourcc,
                     create.pResource);
    *id = surface->surface_id;
    return VA_STATUS_SUCCESS;
}

// The surface's locked image goes: unmapped and destroyed.
VAStatus releaseLockedImage(VADriverContextP ctx, const object_image *image)
{
    // Unmapping comes first, while the image still names its buffer. If it fails the image is
    // kept, so the caller can leave the surface marked as locked.
    const VAStatus status = kqg_UnmapBuffer(ctx, image->image.buf);
    if (status != VA_STATUS_SUCCESS)
        return status;
    return kqg_DestroyImage(ctx, image->image.image_id);
}

}  // namespace

void kqg_init_surface(object_surface *surface, VASurfaceID id, uint32_t width, uint32_t height,
                      uint32_t fourcc, void *pResource)
{
    // Every field after the heap's base is set, because lookups, locking and destruction rely on
    // these values: destroySurface reads both resource pointers, and VA_INVALID_ID marks a free
    // subpicture slot or an unlocked surface.
    surface->surface_id = id;
    surface->width = width;
    surface->height = height;
    surface->pResource = pResource;
    surface->subResourceIndex = 0;
    surface->fourcc = fourcc;
    surface->cpu_accessible = 0;
    surface->locked_image = VA_INVALID_ID;
    for (VASubpictureID &subpicture : surface->subpictures)
        subpicture = VA_INVALID_ID;
    surface->decoding_context = VA_INVALID_ID;
    surface->pCopyResource = nullptr;
    surface->copy_current = 0;
}

KQG_PICTURE kqg_surface_picture(const object_surface *surface)
{
    // Having a copy is not enough: it stays allocated after the surface's own resource is written
    // again, but then holds an older picture. The copy has a single subresource, hence index 0.
    if (surface->pCopyResource && surface->copy_current)
        return {surface->pCopyResource, 0};
    return {surface->pResource, surface->subResourceIndex};
}

void kqg_replace_surface_resource(kqg_driver_data *data, object_surface *surface,
                                  void *pResource, uint32_t fourcc, uint32_t cpu_accessible)
{
    // The caller holds the driver mutex, as this function takes no lock. The old resource goes
    // before the new one is stored, so pResource must not be the resource the surface already has.
    destroySurfaceResource(data, surface, surface->pResource);
    surface->pResource = pResource;
    surface->subResourceIndex = 0;
    surface->fourcc = fourcc;
    surface->cpu_accessible = cpu_accessible;
    // The copy itself stays allocated; clearing the flag makes kqg_surface_picture return the new
    // resource.
    surface->copy_current = 0;
}

void kqg_destroy_surface(object_heap_p heap, object_base_p obj)
{
    // The cast relies on base being the first member of object_surface.
    destroySurface(driverDataOfSurfaceHeap(heap), reinterpret_cast<object_surface *>(obj));
}

VAStatus kqg_CreateSurfaces(VADriverContextP ctx, int width, int height, int format,
                            int num_surfaces, VASurfaceID *surfaces)
{
    // Tested before the other arguments, so a count of 0 succeeds even with a null array or a size
    // of 0.
    if (num_surfaces <= 0)
        return VA_STATUS_SUCCESS;
    if (!surfaces || width <= 0 || height <= 0)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    const uint32_t fourcc = fourccOfFormat(format);
    for (int i = 0; i < num_surfaces; ++i) {
        // createSurface writes the identifier only on success. If the third of four fails, entries
        // 1 and 0 are destroyed and reset, in that order, while entries 2 and 3 keep what the
        // caller had in them.
        const VAStatus status = createSurface(data, static_cast<uint32_t>(width),
                                              static_cast<uint32_t>(height), fourcc, &surfaces[i]);
        if (status == VA_STATUS_SUCCESS)
            continue;
        // The surfaces of this call go again, resources included.
        for (int made = i - 1; made >= 0; --made) {
            destroySurface(data, lookupSurface(data, surfaces[made]));
            surfaces[made] = VA_INVALID_SURFACE;
        }
        return status;
    }
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_DestroySurfaces(VADriverContextP ctx, VASurfaceID *surface_list, int num_surfaces)
{
    if (!surface_list && num_surfaces > 0)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    VAStatus status = VA_STATUS_SUCCESS;
    // An unknown identifier does not end the loop: the remaining surfaces are still destroyed, and
    // the error is reported afterwards.
    for (int i = num_surfaces - 1; i >= 0; --i) {
        object_surface *surface = lookupSurface(data, surface_list[i]);
        if (surface)
            destroySurface(data, surface);
        else
            status = VA_STATUS_ERROR_INVALID_SURFACE;
    }
    return status;
}

VAStatus kqg_LockSurface(VADriverContextP ctx, VASurfaceID surface_id, unsigned int *fourcc,
                         unsigned int *luma_stride, unsigned int *chroma_u_stride,
                         unsigned int *chroma_v_stride, unsigned int *luma_offset,
                         unsigned int *chroma_u_offset, unsigned int *chroma_v_offset,
                         unsigned int *buffer_name, void **buffer)
{
    if (!fourcc || !luma_stride || !chroma_u_stride || !chroma_v_stride || !luma_offset ||
        !chroma_u_offset || !chroma_v_offset || !buffer_name || !buffer)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    object_surface *surface = lookupSurface(kqg_driver_data_of(ctx), surface_id);
    // A surface holds one lock at a time, since locked_image has room for a single image.
    if (!surface || surface->locked_image != VA_INVALID_ID)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    VAImage image;
    VAStatus status = kqg_DeriveImage(ctx, surface_id, &image);
    if (status != VA_STATUS_SUCCESS)
        return status;
    void *address = nullptr;
    status = kqg_MapBuffer(ctx, image.buf, &address);
    if (status != VA_STATUS_SUCCESS) {
        // The derived image would otherwise remain with no one to release it. locked_image is not
        // set yet, so the surface still counts as unlocked.
        kqg_DestroyImage(ctx, image.image_id);
        return status;
    }
    // Set only once both the derive and the map have succeeded; the outputs are likewise written
    // on success alone.
    surface->locked_image = image.image_id;
    *fourcc = image.format.fourcc;
    *luma_stride = image.pitches[0];
    *chroma_u_stride = image.pitches[1];
    *chroma_v_stride = image.pitches[2];
    *luma_offset = image.offsets[0];
    *chroma_u_offset = image.offsets[1];
    *chroma_v_offset = image.offsets[2];
    *buffer_name = image.buf;
    *buffer = address;
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_UnlockSurface(VADriverContextP ctx, VASurfaceID surface_id)
{
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    object_surface *surface = lookupSurface(data, surface_id);
    if (!surface || surface->locked_image == VA_INVALID_ID)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    const object_image *image = kqg_lookup<object_image>(&data->image_heap, surface->locked_image);
    if (!image) {
        // The application destroyed the image itself: the surface may be locked again.
        surface->locked_image = VA_INVALID_ID;
        // This call still fails, as there was nothing to unmap, but the cleared field lets the
        // next kqg_LockSurface pass its check.
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    }
    const VAStatus status = releaseLockedImage(ctx, image);
    if (status != VA_STATUS_SUCCESS)
        return status;
    // Reached only when unmap and destroy both succeeded; after a failure the surface stays marked
    // as locked.
    surface->locked_image = VA_INVALID_ID;
    return VA_STATUS_SUCCESS;
}
