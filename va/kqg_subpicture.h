// VA subpictures: images blended over a surface when it is presented (subtitles, menus).
// A subpicture shows its image's resource, or one of its own when the image has none; it
// is associated with up to five slots of each surface, and presenting blends every one of
// them into the output surface with the chip device's AlphaBlt.
#pragma once

#include <va/va_backend.h>

#include <cstdint>

#include "platform/export.h"
#include "va/kqg_drv_video.h"
#include "va/object_heap.h"

// Association flag: the destination rectangle is in screen coordinates.
constexpr uint32_t KQG_SUBPIC_DESTINATION_IS_SCREEN_COORD = VA_SUBPICTURE_DESTINATION_IS_SCREEN_COORD;
// Format flag: the subpicture takes a global alpha value.
constexpr uint32_t KQG_SUBPIC_GLOBAL_ALPHA = VA_SUBPICTURE_GLOBAL_ALPHA;

struct object_subpicture {
    object_base base;
    VAImageID image_id;
    // As last given to kqg_AssociateSubpicture.
    int16_t src_x, src_y;
    uint16_t src_width, src_height;
    int16_t dst_x, dst_y;
    uint16_t dst_width, dst_height;
    uint32_t width;   // of the image at creation
    uint32_t height;
    float global_alpha;
    uint32_t flags;   // association flags
    int32_t chromakey_enabled;
    uint32_t chromakey_mask, chromakey_min, chromakey_max;
    void *pResource;  // normally the image's resource
    int32_t owns_resource;  // 1: made for the subpicture, destroyed with it
    int32_t committed_version;
    int32_t needs_clear;
};

// The subpicture formats offered, in the order they are listed, and their flags.
extern const VAImageFormat kqg_subpic_formats_map[KQG_MAX_SUBPIC_FORMATS];
extern const unsigned int kqg_subpic_format_flags[KQG_MAX_SUBPIC_FORMATS];

// Subpictures that show `pResource` without owning it lose it (and are shown no more until
// given another image): the image's resource is about to be destroyed.
void kqg_detach_subpictures(kqg_driver_data *data, void *pResource);

// Destroys an owned resource and frees the record: terminate's callback.
void kqg_destroy_subpicture(object_heap_p heap, object_base_p obj);

extern "C" {

// Identifiers that name no subpicture answer 9, no image 8, no surface 6.
KQG_EXPORT VAStatus kqg_QuerySubpictureFormats(VADriverContextP ctx, VAImageFormat *format_list,
                                               unsigned int *flags, unsigned int *num_formats);
// -1 (0xffffffff) for an image of a format the table does not hold, 7 for an image whose
// buffer was destroyed; nothing is left.
KQG_EXPORT VAStatus kqg_CreateSubpicture(VADriverContextP ctx, VAImageID image,
                                         VASubpictureID *subpicture);
// The subpicture leaves the slots of every surface that holds it.
KQG_EXPORT VAStatus kqg_DestroySubpicture(VADriverContextP ctx, VASubpictureID subpicture);
// 1 for an image of another size than the one the subpicture was made from, 7 for an image
// whose buffer was destroyed. An image without a resource is shown from one of the
// subpicture's own.
KQG_EXPORT VAStatus kqg_SetSubpictureImage(VADriverContextP ctx, VASubpictureID subpicture,
                                           VAImageID image);
// Stored only: blending does not key.
KQG_EXPORT VAStatus kqg_SetSubpictureChromakey(VADriverContextP ctx, VASubpictureID subpicture,
                                               unsigned int chromakey_min,
                                               unsigned int chromakey_max,
                                               unsigned int chromakey_mask);
// Stored only: blending uses alpha 1.0.
KQG_EXPORT VAStatus kqg_SetSubpictureGlobalAlpha(VADriverContextP ctx, VASubpictureID subpicture,
                                                 float global_alpha);
// 11 for a surface whose five slots are taken (the surfaces before it keep the
// association); then the subpicture's pixels right of and below the source rectangle, up
// to the next multiple of 4, are cleared.
KQG_EXPORT VAStatus kqg_AssociateSubpicture(VADriverContextP ctx, VASubpictureID subpicture,
                                            VASurfaceID *target_surfaces, int num_surfaces,
                                            short src_x, short src_y, unsigned short src_width,
                                            unsigned short src_height, short dest_x, short dest_y,
                                            unsigned short dest_width,
                                            unsigned short dest_height, unsigned int flags);
// 11 for a surface that does not hold the subpicture.
KQG_EXPORT VAStatus kqg_DeassociateSubpicture(VADriverContextP ctx, VASubpictureID subpicture,
                                              VASurfaceID *target_surfaces, int num_surfaces);

}  // extern "C"
