// VA surfaces: the GPU pictures that decoding writes and presenting reads. A surface's
// resource is made rounded up to whole macroblocks; the record keeps the size the
// application asked for. The image paths may replace the resource (a planar upload makes
// the surface YUY2; deriving for the encoder makes it NV12 and CPU-accessible) and give an
// NV12 surface a CPU-accessible copy, which stands for the surface from a DeriveImage until
// the surface is decoded into again.
#pragma once

#include <va/va_backend.h>

#include <cstdint>

#include "platform/export.h"
#include "va/object_heap.h"

class kqg_driver_data;

// Subpicture slots of a surface.
constexpr int KQG_SURFACE_SUBPICTURES = 5;

struct object_surface {
    object_base base;
    VASurfaceID surface_id;
    uint32_t width;   // as the application asked
    uint32_t height;
    void *pResource;  // the chip-device resource of the picture, or null
    uint32_t subResourceIndex;
    uint32_t fourcc;  // of the resource
    uint32_t cpu_accessible;  // 1 when the resource was made for CPU access
    VAImageID locked_image;   // the image kqg_LockSurface derived, VA_INVALID_ID when none
    VASubpictureID subpictures[KQG_SURFACE_SUBPICTURES];  // VA_INVALID_ID when empty
    VAContextID decoding_context;  // the context that last made it its render target
    void *pCopyResource;  // the CPU-accessible copy DeriveImage made, or null
    // 1 while the copy holds the picture: from the DeriveImage that refreshed it until the
    // surface's own resource is written again (decoded into, or replaced).
    uint32_t copy_current;
};

// A subresource of a resource.
struct KQG_PICTURE {
    void *pResource;
    uint32_t subResourceIndex;
};

// A surface record as a new surface starts: the identifier, the size the application asked
// for, the fourcc and resource (subresource 0, or null), no subpicture, image, copy or
// decoding context.
void kqg_init_surface(object_surface *surface, VASurfaceID id, uint32_t width, uint32_t height,
                      uint32_t fourcc, void *pResource);

// Where the surface's picture is read and written by the image paths and presenting: its
// copy while current, otherwise its resource.
KQG_PICTURE kqg_surface_picture(const object_surface *surface);

// Makes `pResource` (subresource 0, CPU-accessible as given) the surface's resource in place
// of the one it had, which is destroyed (under the driver mutex); the copy, if any, no
// longer holds the picture.
void kqg_replace_surface_resource(kqg_driver_data *data, object_surface *surface,
                                  void *pResource, uint32_t fourcc, uint32_t cpu_accessible);

// Destroys the surface's resources and frees the record: terminate's callback.
void kqg_destroy_surface(object_heap_p heap, object_base_p obj);

extern "C" {

// Surfaces of a render-target format (1 for 4:2:0 NV12, 2 for 4:2:2 YUY2, 4 for 4:4:4
// AYUV): 0 with the identifiers; nothing for a count of 0 or less; 18 for a size of 0 or
// less or no identifier array; 2 or 1 when a record or resource cannot be had, with the
// surfaces made so far destroyed again and their identifiers set to VA_INVALID_SURFACE.
KQG_EXPORT VAStatus kqg_CreateSurfaces(VADriverContextP ctx, int width, int height, int format,
                                       int num_surfaces, VASurfaceID *surfaces);
// Destroys the named surfaces, last first: 0, or 6 when one of them names no surface.
KQG_EXPORT VAStatus kqg_DestroySurfaces(VADriverContextP ctx, VASurfaceID *surface_list,
                                        int num_surfaces);
// Derives an image of the surface and maps its buffer: 0 with the layout and the address;
// 18 for a null output, a surface that does not exist or one already locked; the status of
// the derive or the map otherwise (nothing left locked).
KQG_EXPORT VAStatus kqg_LockSurface(VADriverContextP ctx, VASurfaceID surface,
                                    unsigned int *fourcc, unsigned int *luma_stride,
                                    unsigned int *chroma_u_stride, unsigned int *chroma_v_stride,
                                    unsigned int *luma_offset, unsigned int *chroma_u_offset,
                                    unsigned int *chroma_v_offset, unsigned int *buffer_name,
                                    void **buffer);
// Unmaps and destroys the locked image: 0; 18 when there is none.
KQG_EXPORT VAStatus kqg_UnlockSurface(VADriverContextP ctx, VASurfaceID surface);

}  // extern "C"
