/*
 * Backs VA images with memory and moves pixels between them and surfaces. An NV12 or packed image
 * gets a resource from the chip device, a planar 4:2:0 image has only its buffer's memory, and a
 * derived image borrows a surface's picture. That difference steers the copies: with an image
 * resource they go through the chip's blit, without one the surface picture is locked and
 * converted on the processor. The entry points look up ids and check rectangles, then take the
 * driver lock and call GetImageData or PutImageData, which repeat neither step.
 */
#include "va/kqg_image.h"

#include <cstdlib>
#include <cstring>

#include "device/ChipDevice.h"
#include "va/kqg_buffer_store.h"
#include "va/kqg_driver_data.h"
#include "va/kqg_surface.h"

namespace {

// Surface heights are rounded up to this before a resource is made, and an NV12 chroma plane is
// looked for behind that many luma rows: a height of 1080 counts as 1088.
constexpr uint32_t kMacroblock = 16;
// The copy of an NV12 surface and a picture made for the encoder are this wide a multiple.
constexpr uint32_t kCopyWidthAlignment = 64;
constexpr uint32_t kEncoderWidthAlignment = 32;
// Spelled out: libva's AI44 constant spells "IA44".
constexpr uint32_t kFourccIA44 = VA_FOURCC('I', 'A', '4', '4');
constexpr uint32_t kFourccAI44 = VA_FOURCC('A', 'I', '4', '4');
constexpr uint32_t kFourccIA88 = VA_FOURCC('I', 'A', '8', '8');
constexpr uint32_t kFourccAI88 = VA_FOURCC('A', 'I', '8', '8');
constexpr int kPaletteEntryBytes = 3;
// VAImage holds width and height in 16 bits, so a larger side would be cut by the casts in
// fillImage: 65536 would become 0.
constexpr uint32_t kMaxImageSide = UINT16_MAX;

// The kind decides the plane layout and also the memory: createImageResource runs for NV12 and
// Packed, while a Planar420 image gets no resource and its pitch is simply its width.
enum class ImageKind { NV12, Planar420, Packed };

// How an image of a fourcc is laid out: its kind, the bytes per pixel that give its pitch
// when the chip device names none, and its palette.
struct ImageRule {
    uint32_t fourcc;
    ImageKind kind;
    // Read for packed images only; createImageResource falls back to the plain width for NV12, and
    // planar images never reach that function.
    uint32_t bytesPerPixel;
    int paletteEntries;
};

// The palette sizes follow the index width: 16 entries for the formats with a 4-bit index, 256 for
// those with an 8-bit one. This table accepts more fourccs than kqg_image_formats_map advertises,
// UYVY and the palette formats among them, so the two lists are not interchangeable.
constexpr ImageRule kImageRules[] = {
    {VA_FOURCC_NV12, ImageKind::NV12, 1, 0},    {VA_FOURCC_I420, ImageKind::Planar420, 1, 0},
    {VA_FOURCC_YV12, ImageKind::Planar420, 1, 0}, {VA_FOURCC_YUY2, ImageKind::Packed, 2, 0},
    {VA_FOURCC_UYVY, ImageKind::Packed, 2, 0},  {kFourccIA44, ImageKind::Packed, 1, 16},
    {kFourccAI44, ImageKind::Packed, 1, 16}, {kFourccIA88, ImageKind::Packed, 2, 256},
    {kFourccAI88, ImageKind::Packed, 2, 256},   {VA_FOURCC_RGBA, ImageKind::Packed, 4, 0},
    {VA_FOURCC_BGRA, ImageKind::Packed, 4, 0},  {VA_FOURCC_ARGB, ImageKind::Packed, 4, 0},
    {VA_FOURCC_ABGR, ImageKind::Packed, 4, 0},  {VA_FOURCC_RGBX, ImageKind::Packed, 4, 0},
    {VA_FOURCC_BGRX, ImageKind::Packed, 4, 0},
};

// Null for a fourcc without a rule, which kqg_CreateImage turns into an invalid format status
// before it allocates anything.
const ImageRule *ruleOf(uint32_t fourcc)
{
    for (const ImageRule &rule : kImageRules)
        if (rule.fourcc == fourcc)
            return &rule;
    return nullptr;
}

object_image *lookupImage(kqg_driver_data *data, VAImageID id)
{
    return kqg_lookup<object_image>(&data->image_heap, id);
}

object_surface *lookupSurface(kqg_driver_data *data, VASurfaceID id)
{
    return kqg_lookup<object_surface>(&data->surface_heap, id);
}

// The plane layout of an image of pitch `pitch`; false when its data size exceeds 32 bits.
bool layOut(VAImage *image, const ImageRule &rule, uint32_t pitch, uint32_t height)
{
    // The sizes are worked out in 64 bits because the largest images overflow 32: a 65535 x 65535
    // RGBA image at 262140 bytes per row needs 17179344900 bytes. The chroma sides round up, so
    // odd sizes keep a chroma sample for their last row and column.
    const uint64_t luma = uint64_t{pitch} * height;
    const uint64_t chromaPitch = (uint64_t{pitch} + 1) / 2;
    const uint64_t chroma = chromaPitch * ((uint64_t{height} + 1) / 2);
    uint64_t size = luma;
    switch (rule.kind) {
    case ImageKind::NV12:
        image->num_planes = 2;
        image->pitches[0] = image->pitches[1] = pitch;
        image->offsets[1] = static_cast<uint32_t>(luma);
        // The interleaved plane is as large as two separate chroma planes. With pitch 64 and
        // height 48, luma takes 3072 bytes, chroma is 32 * 24 = 768, and the total is 3072 + 1536
        // = 4608.
        size = luma + 2 * chroma;
        break;
    case ImageKind::Planar420: {
        image->num_planes = 3;
        image->pitches[0] = pitch;
        image->pitches[1] = image->pitches[2] = static_cast<uint32_t>(chromaPitch);
        // YV12 keeps V before U.
        const bool yv12 = rule.fourcc == VA_FOURCC_YV12;
        image->offsets[yv12 ? 2 : 1] = static_cast<uint32_t>(luma);
        image->offsets[yv12 ? 1 : 2] = static_cast<uint32_t>(luma + chroma);
        size = luma + 2 * chroma;
        break;
    }
    case ImageKind::Packed:
        image->num_planes = 1;
        image->pitches[0] = pitch;
        break;
    }
    // The casts here and above may drop high bits, so the layout is valid only when the function
    // returns true; fillImage gives up on false before it creates a buffer from data_size.
    image->data_size = static_cast<uint32_t>(size);
    return size <= UINT32_MAX;
}

// The store whose memory holds the image's pixels; null when the application destroyed
// the image's buffer.
buffer_store *storeOf(kqg_driver_data *data, const object_image *image)
{
    // The buffer is looked up by id each time instead of being kept as a pointer, because the
    // application may destroy it while the image lives on.
    const object_buffer *buffer = kqg_lookup<object_buffer>(&data->buffer_heap, image->image.buf);
    return buffer ? buffer->store : nullptr;
}

// Drops the image: its buffer (which takes the image's own resource with it) or, before it
// has one, its resource; then the palette and the record.
void destroyImage(VADriverContextP ctx, object_image *image)
{
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    // Exactly one of the two branches may release the resource: once a buffer exists it owns the
    // resource, and destroying both would free it twice. An image that failed between
    // createImageResource and the buffer's creation takes the second branch.
    if (image->image.buf != VA_INVALID_ID) {
        kqg_DestroyBuffer(ctx, image->image.buf);
    } else if (image->pResource) {
        kqg_driver_lock lock(data);
        data->DestroyResource(image->pResource);
    }
    image->pResource = nullptr;
    std::free(image->palette);
    image->palette = nullptr;
    object_heap_free(&data->image_heap, &image->base);
}

// A fresh image record with no resource, buffer, palette or derived surface.
object_image *newImage(kqg_driver_data *data)
{
    const int id = object_heap_allocate(&data->image_heap);
    object_image *image = lookupImage(data, static_cast<VAImageID>(id));
    // A failed allocation is noticed here, as an id that the lookup does not find.
    if (!image)
        return nullptr;
    // Each field is set by hand because the heap hands out records again after they were freed.
    // destroyImage relies on these values to tell how far an image was built, so it can be called
    // on a half-made one.
    image->image = VAImage{};
    image->image.image_id = static_cast<VAImageID>(id);
    image->image.buf = VA_INVALID_ID;
    image->pResource = nullptr;
    image->palette = nullptr;
    image->derived_surface = VA_INVALID_SURFACE;
    return image;
}

// The image's resource of exactly its size and the pitch the chip device gives it.
VAStatus createImageResource(kqg_driver_data *data, object_image *image, const ImageRule &rule,
                             uint32_t width, uint32_t height, uint32_t *pitch)
{
    // The lock covers both the creation and the pitch query, and ends with the function, before
    // fillImage goes on to create the buffer.
    kqg_driver_lock lock(data);
    _KQG_VADRVARG_CREATERESOURCE create{width, height, 1, rule.fourcc, KQG_USAGE_CPU, nullptr};
    const VAStatus status = data->CreateResource(&create);
    if (status != VA_STATUS_SUCCESS) {
        kqg__error_message("Drv Create Resource Failed!\n");
        return status;
    }
    // Recorded at once, so that destroyImage finds and releases the resource if a later step of
    // fillImage fails.
    image->pResource = create.pResource;
    const uint32_t chipPitch = data->GetResourcePitch(create.pResource, 0);
    // Used when the chip device reports a pitch of 0. For a width of 100 it gives 100 for NV12,
    // 200 for YUY2 and 400 for RGBA.
    const uint32_t fallback = rule.kind == ImageKind::NV12 ? width : width * rule.bytesPerPixel;
    *pitch = chipPitch ? chipPitch : fallback;
    return VA_STATUS_SUCCESS;
}

// The layout, buffer and palette of a new image; the image is the caller's to destroy on
// failure.
VAStatus fillImage(VADriverContextP ctx, object_image *image, const VAImageFormat &format,
                   const ImageRule &rule, uint32_t width, uint32_t height)
{
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    // A planar image keeps this value, so its luma rows lie back to back without padding; the
    // other kinds have it replaced by the pitch of their resource.
    uint32_t pitch = width;
    if (rule.kind != ImageKind::Planar420) {
        const VAStatus status = createImageResource(data, image, rule, width, height, &pitch);
        if (status != VA_STATUS_SUCCESS)
            return status;
    }
    VAImage &va = image->image;
    if (!layOut(&va, rule, pitch, height))
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    // For a planar image pResource is null here and the buffer supplies data_size bytes of its
    // own, which GetImageData and PutImageData later reach through store->buffer. For the others
    // the buffer stands for the resource already made.
    VAStatus status = kqg_create_buffer_internal(ctx, VA_INVALID_ID, VAImageBufferType,
                                                 va.data_size, 1, nullptr, image->pResource, 0,
                                                 &va.buf);
    if (status != VA_STATUS_SUCCESS)
        return status;
    if (rule.paletteEntries) {
        // Zeroed, so until kqg_SetImagePalette is called each entry reads as 0. The pointer also
        // serves as the mark of a palette image: kqg_SetImagePalette refuses an image where it is
        // null.
        image->palette = static_cast<uint32_t *>(
            std::calloc(static_cast<size_t>(rule.paletteEntries), sizeof(uint32_t)));
        if (!image->palette)
            return VA_STATUS_ERROR_ALLOCATION_FAILED;
        va.num_palette_entries = rule.paletteEntries;
        va.entry_bytes = kPaletteEntryBytes;
        std::memcpy(va.component_order, "RGB", 3);
    }
    va.format = format;
    va.width = static_cast<uint16_t>(width);
    va.height = static_cast<uint16_t>(height);
    return VA_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// Deriving

// A new CPU-accessible NV12 picture in place of the surface's resource (the encoder reads
// such pictures): 0, or the creation's status with the surface unchanged.
VAStatus giveCpuPicture(kqg_driver_data *data, object_surface *surface)
{
    kqg_driver_lock lock(data);
    // Both sides are rounded up, so a 100 x 100 surface gets a 128 x 112 picture. The new resource
    // is made before the old one is replaced, which is what keeps the surface intact on failure.
    _KQG_VADRVARG_CREATERESOURCE create{kqg_round_up(surface->width, kEncoderWidthAlignment),
                                        kqg_round_up(surface->height, kMacroblock), 1,
                                        VA_FOURCC_NV12, KQG_USAGE_CPU, nullptr};
    const VAStatus status = data->CreateResource(&create);
    if (status != VA_STATUS_SUCCESS) {
        kqg__error_message("Drv Create Resource Failed!\n");
        return status;
    }
    kqg_replace_surface_resource(data, surface, create.pResource, VA_FOURCC_NV12, 1);
    return VA_STATUS_SUCCESS;
}

// The surface's picture copied into its CPU-accessible copy, made the first time: 0; -1
// when the copy cannot be made; 1 when the copy fails (the copy then keeps what it held).
VAStatus refreshCopy(kqg_driver_data *data, object_surface *surface)
{
    kqg_driver_lock lock(data);
    // The copy resource stays with the surface and is reused by later calls; only the blit below
    // is repeated each time, so that the copy follows the surface's present content.
    if (!surface->pCopyResource) {
        _KQG_VADRVARG_CREATERESOURCE create{kqg_round_up(surface->width, kCopyWidthAlignment),
                                            kqg_round_up(surface->height, kMacroblock), 1,
                                            surface->fourcc, KQG_USAGE_CPU, nullptr};
        if (data->CreateResource(&create) != VA_STATUS_SUCCESS)
            return VA_STATUS_ERROR_UNKNOWN;
        surface->pCopyResource = create.pResource;
    }
    D3DDDIARG_BLT blt{};
    blt.hSrcResource = surface->pResource;
    blt.SrcSubResourceIndex = surface->subResourceIndex;
    // The surface's real size and not the rounded one: a surface 720 wide has a copy 768 wide, and
    // the extra columns are not written. The destination subresource stays 0 from the zeroed
    // argument.
    blt.SrcRect = {0, 0, static_cast<int32_t>(surface->width), static_cast<int32_t>(surface->height)};
    blt.hDstResource = surface->pCopyResource;
    blt.DstRect = blt.SrcRect;
    if (data->chipDevice()->Blt(&blt) < 0)
        return VA_STATUS_ERROR_OPERATION_FAILED;
    // Set only after the blit succeeded, because the flag states that the copy matches the
    // surface.
    surface->copy_current = 1;
    return VA_STATUS_SUCCESS;
}

// Steps 1 to 3 of deriving: the surface ends with a picture the processor can map.
VAStatus prepareDerivedPicture(kqg_driver_data *data, object_surface *surface)
{
    const bool nv12 = surface->fourcc == VA_FOURCC_NV12;
    // The encoder case needs three things at once: the driver has an encode context, no decoding
    // context is tied to the surface, and the surface is not already a mappable NV12 picture. A
    // surface used for decoding therefore keeps its resource and goes on to the copy below.
    const bool forEncoder = !(nv12 && surface->cpu_accessible) &&
                            surface->decoding_context == VA_INVALID_ID && data->m_bEncodeContext;
    // A surface without a resource gets a CPU-accessible NV12 picture too, whatever its use, since
    // an image cannot be derived from nothing.
    if (forEncoder || !surface->pResource)
        return giveCpuPicture(data, surface);
    if (nv12 && !surface->cpu_accessible)
        return refreshCopy(data, surface);
    return VA_STATUS_SUCCESS;
}

// Whether an image can name the layout of a surface's picture: NV12, or one plane of YUY2
// or AYUV. A picture of any other format (a fourcc given as a surface's format) has none.
bool derivable(uint32_t fourcc)
{
    return fourcc == VA_FOURCC_NV12 || fourcc == VA_FOURCC_YUY2 || fourcc == VA_FOURCC_AYUV;
}

// The layout of an image of the surface's picture: NV12 with its chroma plane behind
// H16 luma rows; a packed surface one plane of H16 rows.
void layOutDerived(VAImage *image, const object_surface *surface, uint32_t pitch)
{
    // The 64-bit type matters, as it carries the products with the pitch below in 64 bits until
    // the final casts.
    const uint64_t h16 = kqg_round_up(surface->height, kMacroblock);
    image->format.fourcc = surface->fourcc;
    image->format.byte_order = VA_LSB_FIRST;
    image->pitches[0] = pitch;
    switch (surface->fourcc) {
    case VA_FOURCC_YUY2:
        image->format.bits_per_pixel = 16;
        break;
    case VA_FOURCC_AYUV:
        image->format.bits_per_pixel = 32;
        break;
    default:
        image->format.fourcc = VA_FOURCC_NV12;
        image->format.bits_per_pixel = 12;
        image->num_planes = 2;
        image->pitches[1] = pitch;
        // The rounded height places the chroma plane. For a 1920 x 1080 surface with pitch 1920,
        // chroma starts at 1920 * 1088 = 2088960 and the data size is 3133440; using 1080 would
        // point into the luma padding.
        image->offsets[1] = static_cast<uint32_t>(pitch * h16);
        image->data_size = static_cast<uint32_t>(pitch * 3 * h16 / 2);
        return;
    }
    image->num_planes = 1;
    image->data_size = static_cast<uint32_t>(pitch * h16);
}

// ---------------------------------------------------------------------------------------
// Copies between surfaces and images

// Whether the rectangle at (x, y) lies inside a picture of width x height: not empty, not
// at a negative position.
bool fits(int x, int y, unsigned int width, unsigned int height, uint64_t pictureWidth,
          uint64_t pictureHeight)
{
    // The sign tests come first because the casts would turn a negative position into a huge one.
    // The sums are made in 64 bits so that they cannot wrap: x = 8 with width 4294967288 would be
    // 0 in 32 bits and pass.
    return x >= 0 && y >= 0 && width > 0 && height > 0 &&
           uint64_t{static_cast<uint32_t>(x)} + width <= pictureWidth &&
           uint64_t{static_cast<uint32_t>(y)} + height <= pictureHeight;
}

// Right and bottom are exclusive: x = 8 with width 16 gives left 8 and right 24. The results are
// narrowed to 32 bits, so callers pass the rectangle through fits first.
RECT rectOf(int x, int y, unsigned int width, unsigned int height)
{
    return {x, y, static_cast<int32_t>(x + static_cast<int64_t>(width)),
            static_cast<int32_t>(y + static_cast<int64_t>(height))};
}

// Runs on the chip device under the driver lock that kqg_GetImage or kqg_PutImage already holds.
// The rectangles are passed on unchanged, and a negative result of the blit is the failure sign.
VAStatus copyRect(ChipDevice *chip, KQG_PICTURE src, const RECT &srcRect, KQG_PICTURE dst,
             const RECT &dstRect)
{
    D3DDDIARG_BLT blt{};
    blt.hSrcResource = src.pResource;
    blt.SrcSubResourceIndex = src.subResourceIndex;
    blt.SrcRect = srcRect;
    blt.hDstResource = dst.pResource;
    blt.DstSubResourceIndex = dst.subResourceIndex;
    blt.DstRect = dstRect;
    return chip->Blt(&blt) < 0 ? VA_STATUS_ERROR_OPERATION_FAILED : VA_STATUS_SUCCESS;
}

// The U and V planes of an I420 or YV12 image.
struct ChromaPlanes {
    uint8_t *u;
    uint8_t *v;
    uint32_t pitch;
};

ChromaPlanes chromaPlanesOf(const VAImage &image, uint8_t *pixels)
{
    const bool yv12 = image.format.fourcc == VA_FOURCC_YV12;
    return {pixels + image.offsets[yv12 ? 2 : 1], pixels + image.offsets[yv12 ? 1 : 2],
            image.pitches[1]};
}

// Copies the rectangle of a mapped NV12 picture (pitch `pitch`, chroma plane behind `h16`
// luma rows) to the top-left of a planar image: luma row by row, and on every other row
// the interleaved chroma row split into U and V, starting at the even column at or left of
// the rectangle.
void readPlanar(const uint8_t *picture, uint32_t pitch, uint32_t h16, const RECT &rect,
                const VAImage &image, uint8_t *pixels)
{
    const uint32_t x = static_cast<uint32_t>(rect.left), y = static_cast<uint32_t>(rect.top);
    const uint32_t width = static_cast<uint32_t>(rect.right - rect.left);
    const uint32_t height = static_cast<uint32_t>(rect.bottom - rect.top);
    // Chroma has half the rows but the same pitch, and a U and V pair covers two columns, hence
    // the even column. With pitch 64, h16 48 and a rectangle at (5, 3), the start is 3072 + 64 + 4
    // = 3140.
    const uint8_t *chroma = picture + uint64_t{pitch} * h16 + uint64_t{pitch} * (y / 2) + (x & ~1u);
    const ChromaPlanes planes = chromaPlanesOf(image, pixels);
    for (uint32_t i = 0; i < height; ++i) {
        std::memcpy(pixels + image.offsets[0] + uint64_t{image.pitches[0]} * i,
                    picture + uint64_t{pitch} * (y + i) + x, width);
        // One chroma row serves two luma rows, so it is split on the even rows of the rectangle
        // only; a rectangle one pixel wide has no whole pair to split.
        if (i % 2 || width < 2)
            continue;
        const uint8_t *row = chroma + uint64_t{pitch} * (i / 2);
        uint8_t *u = planes.u + uint64_t{planes.pitch} * (i / 2);
        uint8_t *v = planes.v + uint64_t{planes.pitch} * (i / 2);
        for (uint32_t k = 0; k < width / 2; ++k) {
            u[k] = row[2 * k];
            v[k] = row[2 * k + 1];
        }
    }
}

// Packs the whole surface from a planar image into a mapped YUY2 picture: per pixel pair
// the word Y0 | U << 8 | Y1 << 16 | V << 24.
void packYuy2(uint8_t *picture, uint32_t pitch, uint32_t width, uint32_t height,
              const VAImage &image, const uint8_t *pixels)
{
    // The cast only lets the shared helper be used; nothing is written through these planes here.
    const ChromaPlanes planes = chromaPlanesOf(image, const_cast<uint8_t *>(pixels));
    for (uint32_t r = 0; r < height; ++r) {
        const uint8_t *luma = pixels + image.offsets[0] + uint64_t{image.pitches[0]} * r;
        // The 4:2:0 image has one chroma row per two luma rows while YUY2 needs one for each, so
        // every chroma row is used twice: rows 0 and 1 both read chroma row 0.
        const uint8_t *u = planes.u + uint64_t{planes.pitch} * (r / 2);
        const uint8_t *v = planes.v + uint64_t{planes.pitch} * (r / 2);
        uint8_t *row = picture + uint64_t{pitch} * r;
        for (uint32_t k = 0; k < width / 2; ++k) {
            // With Y0 = 0x10, U = 0x80, Y1 = 0x20 and V = 0x90 the word is 0x90208010, which a
            // little-endian processor stores as the bytes 10 80 20 90, the YUY2 order. The memcpy
            // avoids any demand on the row's alignment.
            const uint32_t word = luma[2 * k] | uint32_t{u[k]} << 8 |
                                  uint32_t{luma[2 * k + 1]} << 16 | uint32_t{v[k]} << 24;
            std::memcpy(row + 4 * k, &word, sizeof word);
        }
    }
}

// The image and surface of a Get or PutImage, or the status that refuses them.
struct ImagePair {
    VAStatus status;
    object_surface *surface;
    object_image *image;
};

// The surface is checked before the image, so with two bad ids the caller gets the surface status.
// Both pointers are valid exactly when the status is success.
ImagePair lookupPair(kqg_driver_data *data, VASurfaceID surface_id, VAImageID image_id)
{
    object_surface *surface = lookupSurface(data, surface_id);
    if (!surface)
        return {VA_STATUS_ERROR_INVALID_SURFACE, nullptr, nullptr};
    object_image *image = lookupImage(data, image_id);
    if (!image)
        return {VA_STATUS_ERROR_INVALID_IMAGE, nullptr, nullptr};
    // A derived image has no memory of its own to copy to or from.
    if (image->derived_surface != VA_INVALID_SURFACE)
        return {VA_STATUS_ERROR_INVALID_PARAMETER, nullptr, nullptr};
    return {VA_STATUS_SUCCESS, surface, image};
}

}  // namespace

// The formats offered to applications. The masks apply to the pixel read as a little-endian word:
// RGBX has red in the lowest byte, mask 0xff, and BGRX has blue there.
const VAImageFormat kqg_image_formats_map[KQG_MAX_IMAGE_FORMATS] = {
    {VA_FOURCC_NV12, VA_LSB_FIRST, 12, 0, 0, 0, 0, 0, {}},
    {VA_FOURCC_YUY2, VA_LSB_FIRST, 16, 0, 0, 0, 0, 0, {}},
    {VA_FOURCC_YV12, VA_LSB_FIRST, 12, 0, 0, 0, 0, 0, {}},
    {VA_FOURCC_I420, VA_LSB_FIRST, 12, 0, 0, 0, 0, 0, {}},
    {VA_FOURCC_RGBX, VA_LSB_FIRST, 32, 24, 0xff, 0xff00, 0xff0000, 0, {}},
    {VA_FOURCC_BGRX, VA_LSB_FIRST, 32, 24, 0xff0000, 0xff00, 0xff, 0, {}},
};

// Expects the driver lock held and the rectangles already checked by kqg_GetImage. An image is
// refused when its buffer is gone or when the buffer's store no longer holds the image's own
// resource, since the pixels would then land where the application cannot see them.
VAStatus kqg_driver_data::GetImageData(_KQG_VADRVARG_IMAGEDATA *pArgs)
{
    const object_image *image = pArgs->pImage;
    const object_surface *surface = pArgs->pSurface;
    buffer_store *store = storeOf(this, image);
    if (!store || (image->pResource && store->pResource != image->pResource))
        return VA_STATUS_ERROR_INVALID_IMAGE;
    const KQG_PICTURE picture = kqg_surface_picture(surface);
    if (image->pResource)
        return copyRect(chipDevice(), picture, pArgs->surfaceRect, {image->pResource, 0},
                   pArgs->imageRect);
    if (!store->buffer)
        return VA_STATUS_ERROR_INVALID_IMAGE;
    // Only an NV12 picture can be read into planar 4:2:0 (a surface's copy is NV12).
    if (surface->fourcc != VA_FOURCC_NV12)
        return VA_STATUS_ERROR_UNSUPPORTED_RT_FORMAT;
    D3DDDIARG_LOCK lock;
    const VAStatus status =
        LockSubresource(picture.pResource, picture.subResourceIndex, D3DDDI_LOCK_READONLY, &lock);
    if (status != VA_STATUS_SUCCESS)
        return status;
    // The chroma plane is found from the rounded height, the same rule layOutDerived uses.
    // readPlanar has no early exit, so the unlock below pairs with each successful lock.
    readPlanar(static_cast<const uint8_t *>(lock.pSurfData), lock.Pitch,
               kqg_round_up(surface->height, kMacroblock), pArgs->surfaceRect, image->image,
               static_cast<uint8_t *>(store->buffer));
    UnlockSubresource(picture.pResource, picture.subResourceIndex);
    return VA_STATUS_SUCCESS;
}

// Expects the driver lock held, as it may create a resource and replace the surface's. With an
// image resource the blit writes the surface as it is; a planar image is converted to YUY2, which
// can change the surface's format for good.
VAStatus kqg_driver_data::PutImageData(_KQG_VADRVARG_IMAGEDATA *pArgs)
{
    const object_image *image = pArgs->pImage;
    object_surface *surface = pArgs->pSurface;
    buffer_store *store = storeOf(this, image);
    if (!store || (image->pResource && store->pResource != image->pResource))
        return VA_STATUS_ERROR_INVALID_IMAGE;
    if (image->pResource)
        return copyRect(chipDevice(), {image->pResource, 0}, pArgs->imageRect,
                   kqg_surface_picture(surface), pArgs->surfaceRect);
    if (!store->buffer)
        return VA_STATUS_ERROR_INVALID_IMAGE;
    // A planar upload makes the surface a CPU-accessible YUY2 surface of its size.
    if (surface->fourcc != VA_FOURCC_YUY2 || !surface->pResource) {
        // Created before anything of the surface is touched, so a failure leaves the old picture
        // in place. A surface that already is YUY2 with a resource skips this and is written in
        // place.
        _KQG_VADRVARG_CREATERESOURCE create{kqg_round_up(surface->width, kMacroblock),
                                            kqg_round_up(surface->height, kMacroblock), 1,
                                            VA_FOURCC_YUY2, KQG_USAGE_CPU, nullptr};
        const VAStatus status = CreateResource(&create);
        if (status != VA_STATUS_SUCCESS)
            return status;
        kqg_replace_surface_resource(this, surface, create.pResource, VA_FOURCC_YUY2, 1);
    }
    D3DDDIARG_LOCK lock;
    const VAStatus status =
        LockSubresource(surface->pResource, surface->subResourceIndex, 0, &lock);
    if (status != VA_STATUS_SUCCESS)
        return status;
    packYuy2(static_cast<uint8_t *>(lock.pSurfData), lock.Pitch, surface->width,
             surface->height, image->image, static_cast<const uint8_t *>(store->buffer));
    UnlockSubresource(surface->pResource, surface->subResourceIndex);
    // The surface has new content, so a CPU-accessible copy made earlier no longer matches it.
    surface->copy_current = 0;
    return VA_STATUS_SUCCESS;
}

// Releases the palette and the heap record alone. Unlike destroyImage it touches neither the
// image's buffer nor its resource.
void kqg_destroy_image(object_heap_p heap, object_base_p obj)
{
    auto *image = reinterpret_cast<object_image *>(obj);
    std::free(image->palette);
    image->palette = nullptr;
    object_heap_free(heap, obj);
}

// Cuts the link from images to a buffer that is going away. The image record stays valid until it
// is destroyed, but destroyImage then finds neither a buffer nor a resource to release, and copies
// to or from the image are refused. Derived images are found the same way, through their buffer
// id.
void kqg_forget_image_buffer(kqg_driver_data *data, VABufferID buffer)
{
    object_heap_iterator iter;
    for (object_base_p obj = object_heap_first(&data->image_heap, &iter); obj;
         obj = object_heap_next(&data->image_heap, &iter)) {
        auto *image = reinterpret_cast<object_image *>(obj);
        if (image->image.buf != buffer)
            continue;
        image->image.buf = VA_INVALID_ID;
        image->pResource = nullptr;
    }
}

VAStatus kqg_QueryImageFormats(VADriverContextP, VAImageFormat *format_list, int *num_formats)
{
    if (!format_list || !num_formats)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    // Copies the whole table, so the caller's array must have room for KQG_MAX_IMAGE_FORMATS
    // entries.
    std::memcpy(format_list, kqg_image_formats_map, sizeof kqg_image_formats_map);
    *num_formats = KQG_MAX_IMAGE_FORMATS;
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_CreateImage(VADriverContextP ctx, VAImageFormat *format, int width, int height,
                         VAImage *image)
{
    if (!format || !image)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    // Set before the remaining checks, so that on a later failure the caller holds invalid ids and
    // not whatever the structure contained.
    image->image_id = VA_INVALID_ID;
    image->buf = VA_INVALID_ID;
    if (width <= 0 || height <= 0 || static_cast<uint32_t>(width) > kMaxImageSide ||
        static_cast<uint32_t>(height) > kMaxImageSide)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    const ImageRule *rule = ruleOf(format->fourcc);
    if (!rule)
        return VA_STATUS_ERROR_INVALID_IMAGE_FORMAT;
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    object_image *made = newImage(data);
    if (!made)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    const VAStatus status = fillImage(ctx, made, *format, *rule, static_cast<uint32_t>(width),
                                      static_cast<uint32_t>(height));
    if (status != VA_STATUS_SUCCESS) {
        // fillImage leaves a partly built image behind on failure; destroyImage releases whichever
        // of resource, buffer and palette it had reached.
        destroyImage(ctx, made);
        return status;
    }
    *image = made->image;
    return VA_STATUS_SUCCESS;
}

// Gives the application an image that shares the surface's memory. The surface is first brought to
// a mappable state, then its picture's pitch is read, and finally a buffer is made over that
// picture. The image holds no resource of its own, which separates it from one made by
// kqg_CreateImage.
VAStatus kqg_DeriveImage(VADriverContextP ctx, VASurfaceID surface_id, VAImage *image)
{
    if (!image)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    image->image_id = VA_INVALID_ID;
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    object_surface *surface = lookupSurface(data, surface_id);
    if (!surface)
        return VA_STATUS_ERROR_INVALID_SURFACE;
    VAStatus status = prepareDerivedPicture(data, surface);
    if (status != VA_STATUS_SUCCESS)
        return status;
    // Asked only after the preparation, which may have put an NV12 picture in place of one whose
    // format has no image layout.
    if (!derivable(surface->fourcc))
        return VA_STATUS_ERROR_OPERATION_FAILED;

    // Taken after prepareDerivedPicture, because that step may have replaced the surface's
    // resource or refreshed its copy.
    const KQG_PICTURE picture = kqg_surface_picture(surface);
    uint32_t pitch;
    {
        kqg_driver_lock lock(data);
        pitch = data->GetResourcePitch(picture.pResource, picture.subResourceIndex);
    }
    // pResource stays null in a derived image, so destroyImage never destroys the surface's
    // picture directly.
    object_image *derived = newImage(data);
    if (!derived)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    VAImage &va = derived->image;
    layOutDerived(&va, surface, pitch);
    va.width = static_cast<uint16_t>(surface->width);
    va.height = static_cast<uint16_t>(surface->height);
    derived->derived_surface = surface_id;
    status = kqg_create_buffer_internal(ctx, VA_INVALID_ID, VAImageBufferType, va.data_size, 1,
                                        nullptr, picture.pResource, picture.subResourceIndex,
                                        &va.buf);
    if (status != VA_STATUS_SUCCESS) {
        destroyImage(ctx, derived);
        return status;
    }
    // The lookup needs no null check because the buffer was created just above. The surface id is
    // noted on both the image and its buffer; lookupPair uses the image's to refuse copies.
    kqg_lookup<object_buffer>(&data->buffer_heap, va.buf)->derived_surface = surface_id;
    *image = va;
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_DestroyImage(VADriverContextP ctx, VAImageID image_id)
{
    object_image *image = lookupImage(kqg_driver_data_of(ctx), image_id);
    if (!image)
        return VA_STATUS_ERROR_INVALID_IMAGE;
    destroyImage(ctx, image);
    return VA_STATUS_SUCCESS;
}

// Stores each three-byte entry as one word with the first byte highest: 10 20 30 in hexadecimal
// becomes 0x00102030. The caller must supply three bytes per entry, 48 for a 16-entry image and
// 768 for a 256-entry one.
VAStatus kqg_SetImagePalette(VADriverContextP ctx, VAImageID image_id, unsigned char *palette)
{
    object_image *image = lookupImage(kqg_driver_data_of(ctx), image_id);
    if (!image)
        return VA_STATUS_ERROR_INVALID_IMAGE;
    if (!image->palette)
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    if (!palette)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    for (int i = 0; i < image->image.num_palette_entries; ++i) {
        const unsigned char *entry = palette + kPaletteEntryBytes * i;
        image->palette[i] = uint32_t{entry[0]} << 16 | uint32_t{entry[1]} << 8 | entry[2];
    }
    return VA_STATUS_SUCCESS;
}

VAStatus kqg_GetImage(VADriverContextP ctx, VASurfaceID surface_id, int x, int y,
                      unsigned int width, unsigned int height, VAImageID image_id)
{
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    const ImagePair pair = lookupPair(data, surface_id, image_id);
    if (pair.status != VA_STATUS_SUCCESS)
        return pair.status;
    if (!fits(x, y, width, height, pair.surface->width, pair.surface->height) ||
        !fits(x, y, width, height, pair.image->image.width, pair.image->image.height))
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    // A surface that was never given a picture has nothing to read: the call succeeds and the
    // image keeps its content. This comes after the checks, so bad ids and rectangles are still
    // reported.
    if (!pair.surface->pResource)
        return VA_STATUS_SUCCESS;
    const RECT rect = rectOf(x, y, width, height);
    _KQG_VADRVARG_IMAGEDATA copy{pair.surface, pair.image, rect, rect};
    kqg_driver_lock lock(data);
    return data->GetImageData(&copy);
}

VAStatus kqg_PutImage(VADriverContextP ctx, VASurfaceID surface_id, VAImageID image_id,
                      int src_x, int src_y, unsigned int src_width, unsigned int src_height,
                      int dest_x, int dest_y, unsigned int dest_width, unsigned int dest_height)
{
    kqg_driver_data *data = kqg_driver_data_of(ctx);
    const ImagePair pair = lookupPair(data, surface_id, image_id);
    if (pair.status != VA_STATUS_SUCCESS)
        return pair.status;
    const object_surface &surface = *pair.surface;
    const VAImage &image = pair.image->image;
    // Each rectangle is checked against its own picture, as source and destination may differ in
    // position and size.
    if (!fits(src_x, src_y, src_width, src_height, image.width, image.height) ||
        !fits(dest_x, dest_y, dest_width, dest_height, surface.width, surface.height))
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    // A planar upload packs the whole surface from the image.
    if (!pair.image->pResource && (image.width < surface.width || image.height < surface.height))
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    _KQG_VADRVARG_IMAGEDATA copy{pair.surface, pair.image,
                                 rectOf(dest_x, dest_y, dest_width, dest_height),
                                 rectOf(src_x, src_y, src_width, src_height)};
    // Held until the copy returns, which covers a resource creation and replacement inside
    // PutImageData as well as the lock and unlock of the surface.
    kqg_driver_lock lock(data);
    return data->PutImageData(&copy);
}
