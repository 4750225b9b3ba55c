// VA images: CPU-visible pictures that the application fills or reads and the driver copies
// into or out of surfaces. An image's pixels are its buffer's: a CPU buffer for planar
// I420 and YV12, a CPU-accessible resource of the image's format for the others, and for an
// image derived from a surface the surface's own picture (or its copy).
#pragma once

#include <va/va_backend.h>

#include <cstdint>

#include "device/d3dddi.h"
#include "platform/export.h"
#include "va/kqg_drv_video.h"
#include "va/object_heap.h"

struct object_surface;

struct object_image {
    object_base base;
    VAImage image;      // as the application sees it
    void *pResource;    // the image's own resource; null for I420, YV12 and derived images
    uint32_t *palette;  // R << 16 | G << 8 | B per entry, or null
    VASurfaceID derived_surface;  // VA_INVALID_SURFACE for an image made by kqg_CreateImage
};

// What GetImageData and PutImageData copy: a rectangle of a surface's picture and one of an
// image (right and bottom exclusive). For planar images the rectangle lands at the image's
// top-left, and an upload packs the whole surface.
typedef struct _KQG_VADRVARG_IMAGEDATA {
    object_surface *pSurface;
    object_image *pImage;
    RECT surfaceRect;
    RECT imageRect;
} _KQG_VADRVARG_IMAGEDATA;

// The image formats offered, in the order they are listed.
extern const VAImageFormat kqg_image_formats_map[KQG_MAX_IMAGE_FORMATS];

// The image whose buffer `buffer` is forgets it, and its resource, which goes with the
// buffer: the application destroys an image's buffer itself, and the buffer's identifier
// goes to the next buffer made, which destroying the image must leave alone.
void kqg_forget_image_buffer(kqg_driver_data *data, VABufferID buffer);

// Frees the image's palette and record (its buffer went before): terminate's callback.
void kqg_destroy_image(object_heap_p heap, object_base_p obj);

extern "C" {

// Identifiers that name no surface answer 6, no image 8; a null output 18.
KQG_EXPORT VAStatus kqg_QueryImageFormats(VADriverContextP ctx, VAImageFormat *format_list,
                                          int *num_formats);
// 0 with the image; 18 for a size outside 1 to 65535 or a null argument; 0x16 for a fourcc
// the driver has no layout for (nothing made); 2 or the chip device's 1 otherwise.
KQG_EXPORT VAStatus kqg_CreateImage(VADriverContextP ctx, VAImageFormat *format, int width,
                                    int height, VAImage *image);
// An image whose buffer maps the surface's picture: NV12 for NV12 surfaces, one plane for
// YUY2 and AYUV surfaces; 1 for a surface of any other format. An NV12 surface the GPU
// writes is copied into a CPU-accessible copy first (made once, refilled every time).
KQG_EXPORT VAStatus kqg_DeriveImage(VADriverContextP ctx, VASurfaceID surface, VAImage *image);
KQG_EXPORT VAStatus kqg_DestroyImage(VADriverContextP ctx, VAImageID image);
// 2 for an image without palette entries.
KQG_EXPORT VAStatus kqg_SetImagePalette(VADriverContextP ctx, VAImageID image,
                                        unsigned char *palette);
// 18 for a derived image, a negative position or a rectangle that is empty or does not fit
// the surface and the image; 0 without copying for a surface without a picture.
KQG_EXPORT VAStatus kqg_GetImage(VADriverContextP ctx, VASurfaceID surface, int x, int y,
                                 unsigned int width, unsigned int height, VAImageID image);
// 18 as for kqg_GetImage, and for a planar image smaller than the surface.
KQG_EXPORT VAStatus kqg_PutImage(VADriverContextP ctx, VASurfaceID surface, VAImageID image,
                                 int src_x, int src_y, unsigned int src_width,
                                 unsigned int src_height, int dest_x, int dest_y,
                                 unsigned int dest_width, unsigned int dest_height);

}  // extern "C"
