#include "va/kqg_subpicture.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "device/ChipDevice.h"
#include "device/d3d9drv.h"
#include "va/kqg_buffer_store.h"
#include "va/kqg_driver_data.h"
#include "va/kqg_image.h"
#include "va/kqg_surface.h"

namespace {

constexpr uint32_t kFourccIA44 = VA_FOURCC('I', 'A', '4', '4');
constexpr uint32_t kFourccAI44 = VA_FOURCC('A', 'I', '4', '4');
constexpr uint32_t kOwnResourceAlignment = 16;
// The association clears the subpicture up to these multiples right of and below the
// source rectangle.
constexpr uint32_t kMarginMultiple = 4;

enum SubpictureType : unsigned int { kRgb = 1, kYuv = 2, kIndexed = 3 };

constexpr unsigned int kScreenCoordinates = KQG_SUBPIC_DESTINATION_IS_SCREEN_COORD;

}  // namespace

const VAImageFormat kqg_subpic_formats_map[KQG_MAX_SUBPIC_FORMATS] = {
    {kFourccIA44, VA_MSB_FIRST, 8, 0, 0, 0, 0, 0, {}},
    {kFourccAI44, VA_MSB_FIRST, 8, 0, 0, 0, 0, 0, {}},
    {VA_FOURCC_AYUV, VA_MSB_FIRST, 32, 0, 0, 0, 0, 0, {}},
    {VA_FOURCC_BGRA, VA_LSB_FIRST, 32, 32, 0xff0000, 0xff00, 0xff, 0xff000000, {}},
    {VA_FOURCC_RGBA, VA_LSB_FIRST, 32, 32, 0xff, 0xff00, 0xff0000, 0xff000000, {}},
};

const unsigned int kqg_subpic_format_flags[KQG_MAX_SUBPIC_FORMATS] = {
    kScreenCoordinates, kScreenCoordinates, kScreenCoordinates, kScreenCoordinates,
    kScreenCoordinates | KQG_SUBPIC_GLOBAL_ALPHA,
};

namespace {

// The kind of each table entry, in the table's order.
constexpr SubpictureType kFormatTypes[KQG_MAX_SUBPIC_FORMATS] = {kIndexed, kIndexed, kYuv, kRgb,
                                                                  kRgb};

object_subpicture *lookupSubpicture(kqg_driver_data *data, VASubpictureID id)
{
    return kqg_lookup<object_subpicture>(&data->subpic_heap, id);
}

object_image *lookupImage(kqg_driver_data *data, VAImageID id)
{
    return kqg_lookup<object_image>(&data->image_heap, id);
}

object_surface *lookupSurface(kqg_driver_data *data, VASurfaceID id)
{
    return kqg_lookup<object_surface>(&data->surface_heap, id);
}

kqg_driver_data *driverDataOfSubpictureHeap(object_heap_p heap)
{
    return reinterpret_cast<kqg_driver_data *>(reinterpret_cast<char *>(heap) -
                                               offsetof(kqg_driver_data, subpic_heap));
}

// The fourcc for every entry; for RGB entries also the byte order and the four masks.
bool matchesEntry(const VAImageFormat &format, int entry)
{
    const VAImageFormat &table = kqg_subpic_formats_map[entry];
    if (format.fourcc != table.fourcc)
        return false;
    if (kFormatTypes[entry] != kRgb)
        return true;
    return format.byte_order == table.byte_order && format.red_mask == table.red_mask &&
           format.green_mask == table.green_mask && format.blue_mask == table.blue_mask &&
           format.alpha_mask == table.alpha_mask;
}

bool isSubpictureFormat(const VAImageFormat &format)
{
    for (int entry = 0; entry < KQG_MAX_SUBPIC_FORMATS; ++entry)
        if (matchesEntry(format, entry))
            return true;
    return false;
}

// Bytes per pixel of a subpicture image; 0 for a fourcc no subpicture has.
uint32_t bytesPerPixel(uint32_t fourcc)
{
    switch (fourcc) {
    case kFourccIA44:
    case kFourccAI44:
        return 1;
    case VA_FOURCC_RGBA:
    case VA_FOURCC_BGRA:
    case VA_FOURCC_ARGB:
    case VA_FOURCC_ABGR:
    case VA_FOURCC_AYUV:
        return 4;
    default:
        return 0;
    }
}

// Destroys the subpicture's own resource, under the driver mutex; 0 or the failure.
VAStatus releaseOwnResource(kqg_driver_data *data, object_subpicture *subpicture)
{
    if (!subpicture->owns_resource)
        return VA_STATUS_SUCCESS;
    VAStatus status;
    {
        kqg_driver_lock lock(data);
        status = data->DestroyResource(subpicture->pResource);
    }
    if (status != VA_STATUS_SUCCESS)
        return status;
    subpicture->pResource = nullptr;
    subpicture->owns_resource = 0;
    return VA_STATUS_SUCCESS;
}

// Whether the image still has its buffer, which the application may have destroyed (and
// the image's resource with it).
bool hasBuffer(kqg_driver_data *data, const object_image *image)
{
    return kqg_lookup<object_buffer>(&data->buffer_heap, image->image.buf) != nullptr;
}

// Whether the image's buffer still holds the image's resource: 7 when the application
// destroyed the buffer (and the resource with it), 1 when the buffer holds another.
VAStatus heldByItsBuffer(kqg_driver_data *data, const object_image *image)
{
    const object_buffer *buffer = kqg_lookup<object_buffer>(&data->buffer_heap, image->image.buf);
    if (!buffer)
        return VA_STATUS_ERROR_INVALID_BUFFER;
    if (!buffer->store || buffer->store->pResource != image->pResource)
        return VA_STATUS_ERROR_OPERATION_FAILED;
    return VA_STATUS_SUCCESS;
}

// A resource of the subpicture's own for an image that has none: BGRA, or RGBA for an RGBA
// image, of whole 16-pixel blocks.
VAStatus createOwnResource(kqg_driver_data *data, object_subpicture *subpicture,
                           const object_image *image)
{
    const uint32_t fourcc =
        image->image.format.fourcc == VA_FOURCC_RGBA ? VA_FOURCC_RGBA : VA_FOURCC_BGRA;
    _KQG_VADRVARG_CREATERESOURCE create{kqg_round_up(image->image.width, kOwnResourceAlignment),
                                        kqg_round_up(image->image.height, kOwnResourceAlignment),
                                        1, fourcc, KQG_USAGE_CPU, nullptr};
    VAStatus status;
    {
        kqg_driver_lock lock(data);
        status = data->CreateResource(&create);
    }
    if (status != VA_STATUS_SUCCESS) {
        kqg__error_message("Drv Create Resource Failed!\n");
        return status;
    }
    subpicture->pResource = create.pResource;
    subpicture->owns_resource = 1;
    return VA_STATUS_SUCCESS;
}

// Clears `rows` rows of `bytes` bytes from (row, column) of a locked picture.
void clearBlock(uint8_t *base, uint32_t pitch, uint32_t row, uint32_t rows, uint32_t column,
                uint32_t bytes)
{
    for (uint32_t r = row; r < row + rows; ++r)
        std::memset(base + size_t{r} * pitch + column, 0, bytes);
}

uint32_t marginOf(uint32_t size)
{
    return size % kMarginMultiple ? kMarginMultiple - size % kMarginMultiple : 0;
}

// Clears the subpicture's pixels right of width W and below height H of the source, up to
// the next multiple of 4 each way. The source is taken no larger than the subpicture, and
// the rows no further than its height, so that the clearing stays in the picture.
VAStatus clearMargins(kqg_driver_data *data, const object_subpicture *subpicture,
                      const object_image *image)
{
    const uint32_t width = std::min<uint32_t>(subpicture->src_width, subpicture->width);
    const uint32_t height = std::min<uint32_t>(subpicture->src_height, subpicture->height);
    const uint32_t xMargin = marginOf(width);
    const uint32_t yMargin = marginOf(height);
    if (!xMargin && !yMargin)
        return VA_STATUS_SUCCESS;

    _KQG_VADRVARG_MAP_UNMAP map{subpicture->pResource, 0, nullptr};
    uint32_t pitch;
    {
        kqg_driver_lock lock(data);
        if (data->MapGpuMemory(&map) != VA_STATUS_SUCCESS)
            return VA_STATUS_ERROR_OPERATION_FAILED;
    }
    {
        kqg_driver_lock lock(data);
        pitch = data->GetResourcePitch(subpicture->pResource, 0);
    }
    auto *base = static_cast<uint8_t *>(map.pAddress);
    const uint32_t rowBytes = width * bytesPerPixel(image->image.format.fourcc);
    if (pitch) {
        const uint32_t rows = std::min(yMargin, subpicture->height - height);
        clearBlock(base, pitch, height, rows, 0, pitch);
        if (xMargin && rowBytes < pitch)
            clearBlock(base, pitch, 0, height, rowBytes, pitch - rowBytes);
    }
    kqg_driver_lock lock(data);
    data->UnMapGpuMemory(&map);
    return pitch ? VA_STATUS_SUCCESS : VA_STATUS_ERROR_OPERATION_FAILED;
}

// The first of the surface's slots that holds `id` (VA_INVALID_ID: the first empty one),
// null when none does.
VASubpictureID *slotHolding(object_surface *surface, VASubpictureID id)
{
    for (VASubpictureID &slot : surface->subpictures)
        if (slot == id)
            return &slot;
    return nullptr;
}

// Empties the surfaces' slots that hold `id`: the identifier of a destroyed subpicture goes
// to the next one made, which must not find itself associated where it never was.
void leaveSurfaces(kqg_driver_data *data, VASubpictureID id)
{
    object_heap_iterator iter;
    for (object_base_p obj = object_heap_first(&data->surface_heap, &iter); obj;
         obj = object_heap_next(&data->surface_heap, &iter))
        for (VASubpictureID &slot : reinterpret_cast<object_surface *>(obj)->subpictures)
            if (slot == id)
                slot = VA_INVALID_ID;
}

// A rectangle edge scaled by a factor, truncated toward zero.
int32_t scaled(int32_t value, float factor)
{
    return static_cast<int32_t>(static_cast<float>(value) * factor);
}

float ratio(uint32_t numerator, uint32_t denominator)
{
    return static_cast<float>(numerator) / static_cast<float>(denominator);
}

// The rectangles of one blend of a subpicture placed in screen coordinates.
void screenRectangles(const object_subpicture *sp, const VARectangle &video,
                      const VARectangle &output, const _KQGOutPutSurface *out, RECT *src, RECT *dst)
{
    *src = RECT{std::max<int32_t>(sp->src_x, 0), std::max<int32_t>(sp->src_y, 0),
                std::min<int32_t>(sp->src_x + sp->src_width, static_cast<int32_t>(sp->width)),
                std::min<int32_t>(sp->src_y + sp->src_height, static_cast<int32_t>(sp->height))};
    const int32_t right = sp->dst_x + sp->dst_width;
    const int32_t bottom = sp->dst_y + sp->dst_height;
    *dst = RECT{sp->dst_x, sp->dst_y, right, bottom};
    if (video.x + video.width >= right && video.y + video.height >= bottom) {
        const float xScale = ratio(output.width, video.width);
        const float yScale = ratio(output.height, video.height);
        *dst = RECT{scaled(sp->dst_x, xScale), scaled(sp->dst_y, yScale), scaled(right, xScale),
                    scaled(bottom, yScale)};
    }
    dst->left = std::max(dst->left, 0);
    dst->top = std::max(dst->top, 0);
    dst->right = std::min(dst->right, static_cast<int32_t>(out->width));
    dst->bottom = std::min(dst->bottom, static_cast<int32_t>(out->height));
}

// The rectangles of one blend of a subpicture placed in video coordinates: false when it
// does not overlap the video's source rectangle.
bool videoRectangles(const object_subpicture *sp, const VARectangle &video,
                     const VARectangle &output, const _KQGOutPutSurface *out, RECT *src, RECT *dst)
{
    const int32_t left = std::max<int32_t>(sp->dst_x, video.x);
    const int32_t right = std::min<int32_t>(video.x + video.width, sp->dst_x + sp->dst_width);
    const int32_t top = std::max<int32_t>(sp->dst_y, video.y);
    const int32_t bottom = std::min<int32_t>(video.y + video.height, sp->dst_y + sp->dst_height);
    if (left >= right || bottom < top)
        return false;
    const float xSource = ratio(sp->src_width, sp->dst_width);
    const float ySource = ratio(sp->src_height, sp->dst_height);
    *src = RECT{std::max(scaled(left - sp->dst_x, xSource) + sp->src_x, 0),
                std::max(scaled(top - sp->dst_y, ySource) + sp->src_y, 0),
                std::min(scaled(right - sp->dst_x, xSource) + sp->src_x,
                         static_cast<int32_t>(sp->width)),
                std::min(scaled(bottom - sp->dst_y, ySource) + sp->src_y,
                         static_cast<int32_t>(sp->height))};
    const float xOutput = ratio(output.width, video.width);
    const float yOutput = ratio(output.height, video.height);
    *dst = RECT{std::max(scaled(left, xOutput) + output.x, 0),
                std::max(scaled(top, yOutput) + output.y, 0),
                std::min(scaled(right, xOutput) + output.x, static_cast<int32_t>(out->width)),
                std::min(scaled(bottom, yOutput) + output.y, static_cast<int32_t>(out->height))};
    return true;
}

// A rectangle of no width or height in the subpicture's placement or the video's source
// leaves nothing to draw, and would divide by zero.
bool hasEmptyRectangle(const object_subpicture *sp, const VARectangle &video)
{
    return !sp->src_width || !sp->src_height || !sp->dst_width || !sp->dst_height ||
           !video.width || !video.height;
}

}  // namespace

void kqg_detach_subpictures(kqg_driver_data *data, void *pResource)
{
    object_heap_iterator iter;
    for (object_base_p obj = object_heap_first(&data->subpic_heap, &iter); obj;
         obj = object_heap_next(&data->subpic_heap, &iter)) {
        auto *subpicture = reinterpret_cast<object_subpicture *>(obj);
        if (!subpicture->owns_resource && subpicture->pResource == pResource)
            subpicture->pResource = nullptr;
    }
}

void kqg_destroy_subpicture(object_heap_p heap, object_base_p obj)
{
    kqg_driver_data *data = driverDataOfSubpictureHeap(heap);
    releaseOwnResource(data, reinterpret_cast<object_subpicture *>(obj));
    object_heap_free(heap, obj);
}

VAStatus kqg_driver_data::CommitSubpicture(object_subpicture *pSubpicture)
{
    const object_image *image = lookupImage(this, pSubpicture->image_id);
    if (!image)
        return VA_STATUS_ERROR_INVALID_IMAGE;
    // No conversion is defined for an image of another size.
    if (pSubpicture->width != image->image.width || pSubpicture->height != image->image.height)
        return VA_STATUS_ERROR_OPERATION_FAILED;
    const VAStatus status = heldByItsBuffer(this, image);
    if (status != VA_STATUS_SUCCESS)
        return status;
    // The image whose resource it showed went, resource and all.
    if (!pSubpicture->pResource)
        return VA_STATUS_ERROR_INVALID_IMAGE;
    // A subpicture on its own resource would need the image's pixels converted into it, which
    // nothing defines: it keeps what it shows.
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_driver_data::RenderSubpictures(object_surface *pSurface, const VARectangle *pVideoSrc,
                                            const VARectangle *pVideoDst,
                                            _KQGOutPutSurface *pOutput)
{
    for (VASubpictureID id : pSurface->subpictures) {
        object_subpicture *subpicture = lookupSubpicture(this, id);
        if (!subpicture)
            continue;
        const VAStatus status = RenderSubpicture(subpicture, pSurface, pVideoSrc, pVideoDst, pOutput);
        if (status != VA_STATUS_SUCCESS)
            return status;
    }
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_driver_data::RenderSubpicture(object_subpicture *pSubpicture, object_surface *,
                                           const VARectangle *pVideoSrc,
                                           const VARectangle *pVideoDst,
                                           _KQGOutPutSurface *pOutput)
{
    const VAStatus status = CommitSubpicture(pSubpicture);
    if (status != VA_STATUS_SUCCESS)
        return status;
    if (hasEmptyRectangle(pSubpicture, *pVideoSrc))
        return VA_STATUS_SUCCESS;
    RECT src, dst;
    if (pSubpicture->flags & kScreenCoordinates)
        screenRectangles(pSubpicture, *pVideoSrc, *pVideoDst, pOutput, &src, &dst);
    else if (!videoRectangles(pSubpicture, *pVideoSrc, *pVideoDst, pOutput, &src, &dst))
        return VA_STATUS_SUCCESS;
    if (dst.left >= dst.right || dst.bottom < dst.top)
        return VA_STATUS_SUCCESS;
    object_image *image = lookupImage(this, pSubpicture->image_id);
    // The subpicture is blended whole: alpha 1.0, whatever global alpha it was given.
    __KQG_VIDEO_BLT_ARG blend{pSubpicture->pResource, 0, src, pOutput->pResource,
                              pOutput->subResourceIndex, dst, image->palette, 1};
    return chipDevice()->AlphaBlt(&blend) < 0 ? VA_STATUS_ERROR_OPERATION_FAILED
                                              : VA_STATUS_SUCCESS;
}

VAStatus kqg_QuerySubpictureFormats(VADriverContextP, VAImageFormat *format_list,
                                    unsigned int *flags, unsigned int *num_formats)
{
    if (format_list)
        std::memcpy(format_list, kqg_subpic_formats_map, sizeof kqg_subpic_formats_map);
    if (flags)
        std::memcpy(flags, kqg_subpic_format_flags, sizeof kqg_subpic_format_flags);
    if (num_formats)
        *num_formats = KQG_MAX_SUBPIC_FORMATS;
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_CreateSubpicture(VADriverContextP ctx, VAImageID image_id, VASubpictureID *subpicture)
{
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    const object_image *image = lookupImage(data, image_id);
    if (!image)
        return VA_STATUS_ERROR_INVALID_IMAGE;
    if (!subpicture)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    const int id = object_heap_allocate(&data->subpic_heap);
    object_subpicture *record = lookupSubpicture(data, static_cast<VASubpictureID>(id));
    if (!record)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    // A record that is not handed out is freed again, so that nothing is left that nobody
    // can name.
    if (!isSubpictureFormat(image->image.format)) {
        object_heap_free(&data->subpic_heap, &record->base);
        return static_cast<VAStatus>(-1);
    }
    // An image whose buffer went has no picture any more: there is nothing to show.
    if (!hasBuffer(data, image)) {
        object_heap_free(&data->subpic_heap, &record->base);
        return VA_STATUS_ERROR_INVALID_BUFFER;
    }
    const object_base base = record->base;
    *record = object_subpicture{};
    record->base = base;
    record->image_id = image_id;
    record->width = image->image.width;
    record->height = image->image.height;
    record->global_alpha = 1.0f;
    record->needs_clear = 1;
    record->pResource = image->pResource;
    if (!record->pResource) {
        const VAStatus status = createOwnResource(data, record, image);
        if (status != VA_STATUS_SUCCESS) {
            object_heap_free(&data->subpic_heap, &record->base);
            return status;
        }
    }
    *subpicture = static_cast<VASubpictureID>(id);
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_DestroySubpicture(VADriverContextP ctx, VASubpictureID id)
{
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    object_subpicture *subpicture = lookupSubpicture(data, id);
    if (!subpicture)
        return VA_STATUS_ERROR_INVALID_SUBPICTURE;
    const VAStatus status = releaseOwnResource(data, subpicture);
    if (status != VA_STATUS_SUCCESS) {
        kqg__error_message("Drv Destroy Subpic resource Failed!\n");
        return status;
    }
    leaveSurfaces(data, id);
    object_heap_free(&data->subpic_heap, &subpicture->base);
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_SetSubpictureImage(VADriverContextP ctx, VASubpictureID id, VAImageID image_id)
{
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    object_subpicture *subpicture = lookupSubpicture(data, id);
    if (!subpicture)
        return VA_STATUS_ERROR_INVALID_SUBPICTURE;
    const object_image *image = image_id ? lookupImage(data, image_id) : nullptr;
    if (!image)
        return VA_STATUS_ERROR_INVALID_IMAGE;
    // The subpicture keeps the size it was made with: its association would clear rows and
    // columns of that size in a smaller image, and presenting draws no other size.
    if (image->image.width != subpicture->width || image->image.height != subpicture->height)
        return VA_STATUS_ERROR_OPERATION_FAILED;
    if (!hasBuffer(data, image))
        return VA_STATUS_ERROR_INVALID_BUFFER;
    // An image without a resource is shown from one of the subpicture's own, as at creation:
    // the resource of the image it showed before goes with that image.
    if (!image->pResource) {
        if (!subpicture->owns_resource) {
            const VAStatus status = createOwnResource(data, subpicture, image);
            if (status != VA_STATUS_SUCCESS)
                return status;
        }
        subpicture->image_id = image_id;
        return VA_STATUS_SUCCESS;
    }
    subpicture->image_id = image_id;
    const VAStatus status = releaseOwnResource(data, subpicture);
    if (status != VA_STATUS_SUCCESS)
        return status;
    subpicture->pResource = image->pResource;
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_SetSubpictureChromakey(VADriverContextP ctx, VASubpictureID id,
                                    unsigned int chromakey_min, unsigned int chromakey_max,
                                    unsigned int chromakey_mask)
{
    object_subpicture *subpicture = lookupSubpicture(kqg_driver_data_of(ctx), id);
    if (!subpicture)
        return VA_STATUS_ERROR_INVALID_SUBPICTURE;
    subpicture->chromakey_min = chromakey_min;
    subpicture->chromakey_max = chromakey_max;
    subpicture->chromakey_mask = chromakey_mask;
    subpicture->chromakey_enabled = 1;
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_SetSubpictureGlobalAlpha(VADriverContextP ctx, VASubpictureID id, float global_alpha)
{
    object_subpicture *subpicture = lookupSubpicture(kqg_driver_data_of(ctx), id);
    if (!subpicture)
        return VA_STATUS_ERROR_INVALID_SUBPICTURE;
    subpicture->global_alpha = global_alpha;
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_AssociateSubpicture(VADriverContextP ctx, VASubpictureID id,
                                 VASurfaceID *target_surfaces, int num_surfaces, short src_x,
                                 short src_y, unsigned short src_width, unsigned short src_height,
                                 short dest_x, short dest_y, unsigned short dest_width,
                                 unsigned short dest_height, unsigned int flags)
{
    if (num_surfaces <= 0 || !target_surfaces)
        return VA_STATUS_SUCCESS;
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    object_subpicture *subpicture = lookupSubpicture(data, id);
    if (!subpicture)
        return VA_STATUS_ERROR_INVALID_SUBPICTURE;
    subpicture->src_x = src_x;
    subpicture->src_y = src_y;
    subpicture->src_width = src_width;
    subpicture->src_height = src_height;
    subpicture->dst_x = dest_x;
    subpicture->dst_y = dest_y;
    subpicture->dst_width = dest_width;
    subpicture->dst_height = dest_height;
    subpicture->flags = flags;
    for (int i = 0; i < num_surfaces; ++i) {
        object_surface *surface = lookupSurface(data, target_surfaces[i]);
        if (!surface)
            return VA_STATUS_ERROR_INVALID_SURFACE;
        VASubpictureID *slot = slotHolding(surface, VA_INVALID_ID);
        if (!slot)
            return VA_STATUS_ERROR_MAX_NUM_EXCEEDED;
        *slot = id;
    }
    const object_image *image = lookupImage(data, subpicture->image_id);
    if (!image || !subpicture->pResource)
        return VA_STATUS_ERROR_INVALID_IMAGE;
    return clearMargins(data, subpicture, image);
}

VAStatus kqg_DeassociateSubpicture(VADriverContextP ctx, VASubpictureID id,
                                   VASurfaceID *target_surfaces, int num_surfaces)
{
    if (num_surfaces <= 0 || !target_surfaces)
        return VA_STATUS_SUCCESS;
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    if (!lookupSubpicture(data, id))
        return VA_STATUS_ERROR_INVALID_SUBPICTURE;
    for (int i = 0; i < num_surfaces; ++i) {
        object_surface *surface = lookupSurface(data, target_surfaces[i]);
        if (!surface)
            return VA_STATUS_ERROR_INVALID_SURFACE;
        VASubpictureID *slot = slotHolding(surface, id);
        if (!slot)
            return VA_STATUS_ERROR_MAX_NUM_EXCEEDED;
        *slot = VA_INVALID_ID;
    }
    return VA_STATUS_SUCCESS;
}
