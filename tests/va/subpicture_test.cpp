// Subpictures over the recording chip device: the formats offered, what creating,
// associating and destroying leave, the margin an association clears, and the rectangles
// presenting blends them into (checked against the rule worked out by hand per case).
#include <cstring>
#include <vector>

#include "present_fixture.h"
#include "support/va_client/va_client.h"

#include "va/kqg_image.h"
#include "va/kqg_subpicture.h"
#include "va/kqg_surface.h"

namespace {

using kqgtest::ChipOp;
using vatest::rectOf;

constexpr uint32_t kIA44 = VA_FOURCC('I', 'A', '4', '4');

class VaSubpictureTest : public vatest::VaPresentTest {
protected:
    VAImageFormat formatOf(uint32_t fourcc)
    {
        VAImageFormat formats[KQG_MAX_SUBPIC_FORMATS];
        unsigned int flags[KQG_MAX_SUBPIC_FORMATS];
        unsigned int count = 0;
        EXPECT_EQ(vtable_.vaQuerySubpictureFormats(&ctx_, formats, flags, &count), 0);
        for (unsigned i = 0; i < count; ++i)
            if (formats[i].fourcc == fourcc)
                return formats[i];
        ADD_FAILURE() << "no subpicture format " << std::hex << fourcc;
        return VAImageFormat{};
    }
    // A subpicture on a new image of a subpicture format.
    VASubpictureID newSubpicture(uint32_t fourcc, int width, int height, VAImage *image = nullptr)
    {
        VAImageFormat format = formatOf(fourcc);
        VAImage made{};
        EXPECT_EQ(vtable_.vaCreateImage(&ctx_, &format, width, height, &made), 0);
        if (image)
            *image = made;
        VASubpictureID id = VA_INVALID_ID;
        EXPECT_EQ(vtable_.vaCreateSubpicture(&ctx_, made.image_id, &id), 0);
        return id;
    }
    VAStatus associate(VASubpictureID subpicture, VASurfaceID surface, VARectangle src,
                       VARectangle dst, unsigned flags = 0)
    {
        return vtable_.vaAssociateSubpicture(&ctx_, subpicture, &surface, 1, src.x, src.y,
                                             src.width, src.height, dst.x, dst.y, dst.width,
                                             dst.height, flags);
    }
    object_subpicture *subpicture(VASubpictureID id)
    {
        return record<object_subpicture>(&kqg_driver_data::subpic_heap, id);
    }
};

TEST_F(VaSubpictureTest, TheFiveFormatsAreOfferedWithTheirFlags)
{
    VAImageFormat formats[KQG_MAX_SUBPIC_FORMATS];
    unsigned int flags[KQG_MAX_SUBPIC_FORMATS];
    unsigned int count = 0;
    ASSERT_EQ(vtable_.vaQuerySubpictureFormats(&ctx_, formats, flags, &count), 0);
    ASSERT_EQ(count, 5u);
    const struct {
        uint32_t fourcc, byteOrder, bits, red, alpha, flags;
    } expected[] = {
        {kIA44, VA_MSB_FIRST, 8, 0, 0, 4},
        {VA_FOURCC('A', 'I', '4', '4'), VA_MSB_FIRST, 8, 0, 0, 4},
        {VA_FOURCC_AYUV, VA_MSB_FIRST, 32, 0, 0, 4},
        {VA_FOURCC_BGRA, VA_LSB_FIRST, 32, 0xff0000, 0xff000000, 4},
        {VA_FOURCC_RGBA, VA_LSB_FIRST, 32, 0xff, 0xff000000, 6},
    };
    for (unsigned i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(formats[i].fourcc, expected[i].fourcc);
        EXPECT_EQ(formats[i].byte_order, expected[i].byteOrder);
        EXPECT_EQ(formats[i].bits_per_pixel, expected[i].bits);
        EXPECT_EQ(formats[i].red_mask, expected[i].red);
        EXPECT_EQ(formats[i].alpha_mask, expected[i].alpha);
        EXPECT_EQ(flags[i], expected[i].flags);
    }
    EXPECT_EQ(vtable_.vaQuerySubpictureFormats(&ctx_, nullptr, nullptr, &count), 0);
}

// Bad requests are refused, and a refused create leaves no record and no resource.
TEST_F(VaSubpictureTest, RefusedRequestsLeaveNothingBehind)
{
    VAImageFormat rgbx{};
    rgbx.fourcc = VA_FOURCC_RGBX;
    VAImage image{};
    ASSERT_EQ(vtable_.vaCreateImage(&ctx_, &rgbx, 16, 16, &image), 0);
    VASubpictureID id = VA_INVALID_ID;
    EXPECT_EQ(vtable_.vaCreateSubpicture(&ctx_, image.image_id, &id), static_cast<VAStatus>(-1));
    VAImageFormat wrongMasks = formatOf(VA_FOURCC_BGRA);
    wrongMasks.red_mask = 0xff;
    VAImage bgra{};
    ASSERT_EQ(vtable_.vaCreateImage(&ctx_, &wrongMasks, 16, 16, &bgra), 0);
    EXPECT_EQ(vtable_.vaCreateSubpicture(&ctx_, bgra.image_id, &id), static_cast<VAStatus>(-1));
    EXPECT_EQ(vtable_.vaCreateSubpicture(&ctx_, 0x9000777, &id), VA_STATUS_ERROR_INVALID_IMAGE);

    // An image without a resource of its own (derived from an AYUV surface) gets one for the
    // subpicture; when that cannot be made, nothing stays.
    VASurfaceID ayuv = VA_INVALID_SURFACE;
    ASSERT_EQ(createSurfaces(32, 32, &ayuv, 1, VA_RT_FORMAT_YUV444), 0);
    VAImage derived{};
    ASSERT_EQ(vtable_.vaDeriveImage(&ctx_, ayuv, &derived), 0);
    chip_.FailNext(ChipOp::CreateResource, static_cast<int32_t>(0x80000002u));
    EXPECT_EQ(vtable_.vaCreateSubpicture(&ctx_, derived.image_id, &id),
              VA_STATUS_ERROR_OPERATION_FAILED);
    EXPECT_TRUE(liveIds(&kqg_driver_data::subpic_heap).empty());
    ASSERT_EQ(vtable_.vaCreateSubpicture(&ctx_, derived.image_id, &id), 0);
    const auto &own = chip_.creations.back();
    EXPECT_EQ(own.description.Format, D3DDDIFMT_A8R8G8B8);
    EXPECT_EQ(own.surface.Width, 32u);
    EXPECT_EQ(subpicture(id)->owns_resource, 1);
    ASSERT_EQ(vtable_.vaDestroySubpicture(&ctx_, id), 0);
    EXPECT_EQ(chip_.destroyedResources.back(), own.handle);

    // Identifiers that name no subpicture.
    const VASubpictureID none = 0xa000777;
    VASurfaceID surface = newSurface();
    EXPECT_EQ(vtable_.vaDestroySubpicture(&ctx_, none), VA_STATUS_ERROR_INVALID_SUBPICTURE);
    EXPECT_EQ(vtable_.vaSetSubpictureImage(&ctx_, none, image.image_id),
              VA_STATUS_ERROR_INVALID_SUBPICTURE);
    EXPECT_EQ(vtable_.vaSetSubpictureChromakey(&ctx_, none, 0, 0, 0),
              VA_STATUS_ERROR_INVALID_SUBPICTURE);
    EXPECT_EQ(vtable_.vaSetSubpictureGlobalAlpha(&ctx_, none, 0.5f),
              VA_STATUS_ERROR_INVALID_SUBPICTURE);
    EXPECT_EQ(associate(none, surface, {0, 0, 1, 1}, {0, 0, 1, 1}),
              VA_STATUS_ERROR_INVALID_SUBPICTURE);
    EXPECT_EQ(vtable_.vaDeassociateSubpicture(&ctx_, none, &surface, 1),
              VA_STATUS_ERROR_INVALID_SUBPICTURE);
}

// A surface holds five subpictures: the sixth association fails and the five draw.
TEST_F(VaSubpictureTest, ASixthAssociationFailsAndTheFiveAreBlendedWithAlphaOne)
{
    const VASurfaceID surface = newSurface();
    VAImage image{};
    const VASubpictureID id = newSubpicture(VA_FOURCC_RGBA, 64, 32, &image);
    ASSERT_EQ(vtable_.vaSetSubpictureGlobalAlpha(&ctx_, id, 0.25f), 0);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(associate(id, surface, {0, 0, 64, 32}, {0, 0, 64, 32}), 0);
    EXPECT_EQ(associate(id, surface, {0, 0, 64, 32}, {0, 0, 64, 32}),
              VA_STATUS_ERROR_MAX_NUM_EXCEEDED);

    const Window window = newWindow(0, 0, 320, 240);
    ASSERT_EQ(present(surface, window, {0, 0, 320, 240}, {0, 0, 320, 240}), 0);
    ASSERT_EQ(chip_.alphaBlts.size(), 5u);
    for (const auto &blend : chip_.alphaBlts) {
        EXPECT_EQ(blend.hSrcResource, subpicture(id)->pResource);
        EXPECT_EQ(blend.forceCsc, 1u) << "alpha 1.0, whatever the global alpha";
        EXPECT_EQ(blend.dstSubResourceIndex, chip_.renders.back().blt.DstSubResourceIndex);
    }

    // Deassociated from one slot, it draws four times; destroyed, not at all.
    VASurfaceID target = surface;
    ASSERT_EQ(vtable_.vaDeassociateSubpicture(&ctx_, id, &target, 1), 0);
    ASSERT_EQ(present(surface, window, {0, 0, 320, 240}, {0, 0, 320, 240}), 0);
    EXPECT_EQ(chip_.alphaBlts.size(), 9u);
    ASSERT_EQ(vtable_.vaDestroySubpicture(&ctx_, id), 0);
    ASSERT_EQ(present(surface, window, {0, 0, 320, 240}, {0, 0, 320, 240}), 0);
    EXPECT_EQ(chip_.alphaBlts.size(), 9u);
    EXPECT_EQ(chip_.renders.size(), 3u) << "the video is drawn without it";
}

// The association clears the image right of and below the source rectangle, up to the next
// multiple of 4: an IA44 source of 30 x 17 clears bytes 30 on of rows 0 to 16, and rows 17
// to 19 whole. An oversize source stays inside the picture.
TEST_F(VaSubpictureTest, AssociatingClearsTheMarginUpToTheNextMultipleOfFour)
{
    const VASurfaceID surface = newSurface();
    VAImage image{};
    const VASubpictureID id = newSubpicture(kIA44, 40, 24, &image);
    auto *resource = chip_.resource(subpicture(id)->pResource);
    ASSERT_NE(resource, nullptr);
    std::memset(resource->luma(), 0xee, resource->bytes());
    ASSERT_EQ(associate(id, surface, {0, 0, 30, 17}, {0, 0, 30, 17}), 0);
    for (uint32_t row = 0; row < resource->height; ++row) {
        const uint8_t *bytes = resource->luma() + size_t{row} * resource->pitch;
        const uint32_t clearedFrom = row < 17 ? 30 : row < 20 ? 0 : resource->pitch;
        for (uint32_t column = 0; column < resource->pitch; ++column)
            ASSERT_EQ(bytes[column], column >= clearedFrom ? 0 : 0xee)
                << "row " << row << " column " << column;
    }
    EXPECT_EQ(chip_.openLocks(), 0);

    // The source is taken no larger than the picture: 42 x 22 clears right of column 42 and
    // no row below.
    const VASubpictureID other = newSubpicture(kIA44, 42, 22);
    auto *small = chip_.resource(subpicture(other)->pResource);
    std::memset(small->luma(), 0xee, small->bytes());
    ASSERT_EQ(associate(other, surface, {0, 0, 1000, 999}, {0, 0, 42, 22}), 0);
    const uint8_t *last = small->luma() + size_t{21} * small->pitch;
    EXPECT_EQ(last[41], 0xee) << "the picture's own pixels are kept";
    EXPECT_EQ(last[42], 0) << "right of the picture, up to the pitch";
}

// Where one subpicture is blended, for a 320 x 240 video shown at (100, 100, 320, 240) of
// a 640 x 480 window, worked out from the placement rule by hand.
TEST_F(VaSubpictureTest, SubpicturesAreBlendedWhereTheirPlacementPutsThem)
{
    const struct {
        const char *name;
        VARectangle src, dst;
        unsigned flags;
        VARectangle videoSrc, videoDst;
        bool drawn;
        RECT blendSrc, blendDst;
    } cases[] = {
        {"video coordinates, whole video", {0, 0, 64, 32}, {0, 0, 320, 240}, 0,
         {0, 0, 320, 240}, {100, 100, 320, 240}, true, rectOf(0, 0, 64, 32),
         rectOf(100, 100, 420, 340)},
        {"video coordinates, scaled twice", {0, 0, 64, 32}, {10, 20, 64, 32}, 0,
         {0, 0, 320, 240}, {0, 0, 640, 480}, true, rectOf(0, 0, 64, 32),
         rectOf(20, 40, 148, 104)},
        {"video coordinates, clipped by the video", {0, 0, 64, 32}, {300, 0, 64, 32}, 0,
         {0, 0, 320, 240}, {0, 0, 320, 240}, true, rectOf(0, 0, 20, 32),
         rectOf(300, 0, 320, 32)},
        {"video coordinates, outside the video", {0, 0, 64, 32}, {400, 0, 64, 32}, 0,
         {0, 0, 320, 240}, {0, 0, 320, 240}, false, {}, {}},
        {"video coordinates, zero width", {0, 0, 0, 32}, {0, 0, 64, 32}, 0, {0, 0, 320, 240},
         {0, 0, 320, 240}, false, {}, {}},
        {"screen coordinates inside the video: scaled", {0, 0, 64, 32}, {10, 20, 64, 32},
         KQG_SUBPIC_DESTINATION_IS_SCREEN_COORD, {0, 0, 320, 240}, {0, 0, 640, 480}, true,
         rectOf(0, 0, 64, 32), rectOf(20, 40, 148, 104)},
        {"screen coordinates beyond the video: as given, clipped", {0, 0, 64, 32},
         {600, 460, 64, 32}, KQG_SUBPIC_DESTINATION_IS_SCREEN_COORD, {0, 0, 320, 240},
         {0, 0, 640, 480}, true, rectOf(0, 0, 64, 32), rectOf(600, 460, 640, 480)},
        {"screen coordinates, source beyond the picture", {-8, 16, 100, 100}, {0, 0, 64, 32},
         KQG_SUBPIC_DESTINATION_IS_SCREEN_COORD, {0, 0, 320, 240}, {0, 0, 640, 480}, true,
         rectOf(0, 16, 64, 32), rectOf(0, 0, 128, 64)},
        {"zero video height", {0, 0, 64, 32}, {0, 0, 64, 32}, 0, {0, 0, 320, 0},
         {0, 0, 640, 480}, false, {}, {}},
    };
    const VASurfaceID surface = newSurface();
    const Window window = newWindow(0, 0, 640, 480);
    const VASubpictureID id = newSubpicture(VA_FOURCC_BGRA, 64, 32);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VASurfaceID target = surface;
        ASSERT_EQ(associate(id, surface, c.src, c.dst, c.flags), 0);
        chip_.alphaBlts.clear();
        ASSERT_EQ(present(surface, window, c.videoSrc, c.videoDst), 0);
        ASSERT_EQ(chip_.alphaBlts.size(), c.drawn ? 1u : 0u);
        if (c.drawn) {
            EXPECT_EQ(chip_.alphaBlts[0].srcRect, c.blendSrc);
            EXPECT_EQ(chip_.alphaBlts[0].dstRect, c.blendDst);
        }
        ASSERT_EQ(vtable_.vaDeassociateSubpicture(&ctx_, id, &target, 1), 0);
    }
}

// The same calls through libva over the real chip device and the emulated kernel, where
// what a call leaves behind meets the calls that follow it.
class VaSubpictureClientTest : public kqgtest::VaClientTest {
protected:
    VASurfaceID newSurface()
    {
        VASurfaceID surface = VA_INVALID_SURFACE;
        EXPECT_EQ(vaCreateSurfaces(display_, VA_RT_FORMAT_YUV420, 176, 144, &surface, 1, nullptr, 0),
                  VA_STATUS_SUCCESS);
        return surface;
    }
    VAImage newImage(uint32_t fourcc, int width, int height)
    {
        VAImageFormat formats[KQG_MAX_SUBPIC_FORMATS];
        unsigned int flags[KQG_MAX_SUBPIC_FORMATS];
        unsigned int count = 0;
        EXPECT_EQ(vaQuerySubpictureFormats(display_, formats, flags, &count), VA_STATUS_SUCCESS);
        VAImageFormat format{};
        for (unsigned i = 0; i < count; ++i)
            if (formats[i].fourcc == fourcc)
                format = formats[i];
        VAImage image{};
        EXPECT_EQ(vaCreateImage(display_, &format, width, height, &image), VA_STATUS_SUCCESS);
        return image;
    }
    VASubpictureID newSubpicture(VAImageID image)
    {
        VASubpictureID id = VA_INVALID_ID;
        EXPECT_EQ(vaCreateSubpicture(display_, image, &id), VA_STATUS_SUCCESS);
        return id;
    }
    // Associated with the source rectangle at the top-left, shown whole on the surface.
    VAStatus associate(VASubpictureID subpicture, VASurfaceID surface, uint16_t width, uint16_t height)
    {
        return vaAssociateSubpicture(display_, subpicture, &surface, 1, 0, 0, width, height, 0, 0, 176, 144, 0);
    }
};

// A destroyed subpicture leaves the surfaces it was associated with: more subpictures than
// a surface has slots, each associated and destroyed in turn, each find a free slot, and a
// subpicture made after them (which takes a freed identifier) is not associated.
TEST_F(VaSubpictureClientTest, ADestroyedSubpictureLeavesItsSlots)
{
    VASurfaceID surface = newSurface();
    const VAImage image = newImage(VA_FOURCC_RGBA, 64, 32);
    for (int i = 0; i <= KQG_SURFACE_SUBPICTURES; ++i) {
        SCOPED_TRACE(i);
        const VASubpictureID id = newSubpicture(image.image_id);
        ASSERT_EQ(associate(id, surface, 64, 32), VA_STATUS_SUCCESS);
        ASSERT_EQ(vaDestroySubpicture(display_, id), VA_STATUS_SUCCESS);
    }
    const VASubpictureID fresh = newSubpicture(image.image_id);
    EXPECT_EQ(vaDeassociateSubpicture(display_, fresh, &surface, 1), VA_STATUS_ERROR_MAX_NUM_EXCEEDED);
    EXPECT_EQ(vaDestroySubpicture(display_, fresh), VA_STATUS_SUCCESS);
    EXPECT_EQ(vaDestroyImage(display_, image.image_id), VA_STATUS_SUCCESS);
    EXPECT_EQ(vaDestroySurfaces(display_, &surface, 1), VA_STATUS_SUCCESS);
}

// A subpicture shows its image's resource only while the image holds it: when the image or
// its buffer went (the resource with them), associating it is refused rather than clearing
// a resource that is gone, also where a new image took the old one's identifier, and an
// image whose buffer went makes no subpicture; given an image without a resource in place
// of one, it shows a resource of its own.
TEST_F(VaSubpictureClientTest, ASubpictureDoesNotShowAResourceItsImageNoLongerHolds)
{
    VASurfaceID surface = newSurface();
    VASurfaceID ayuv = VA_INVALID_SURFACE;
    ASSERT_EQ(vaCreateSurfaces(display_, VA_RT_FORMAT_YUV444, 64, 32, &ayuv, 1, nullptr, 0), VA_STATUS_SUCCESS);
    enum Loss { kImageReplaced, kBufferAfterCreation, kImageWithoutResource };
    const struct {
        const char *name;
        Loss loss;
        VAStatus association;
    } cases[] = {
        {"image destroyed, another in its place", kImageReplaced, VA_STATUS_ERROR_INVALID_IMAGE},
        {"buffer destroyed after the subpicture", kBufferAfterCreation, VA_STATUS_ERROR_INVALID_IMAGE},
        {"given an image without a resource, the first destroyed", kImageWithoutResource, VA_STATUS_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VAImage image = newImage(VA_FOURCC_BGRA, 64, 32);
        const VASubpictureID id = newSubpicture(image.image_id);
        VAImage derived{};
        switch (c.loss) {
        case kImageReplaced: {
            ASSERT_EQ(vaDestroyImage(display_, image.image_id), VA_STATUS_SUCCESS);
            const VAImageID old = image.image_id;
            image = newImage(VA_FOURCC_BGRA, 64, 32);
            ASSERT_EQ(image.image_id, old) << "the new image takes the freed identifier";
            break;
        }
        case kBufferAfterCreation:
            ASSERT_EQ(vaDestroyBuffer(display_, image.buf), VA_STATUS_SUCCESS);
            break;
        case kImageWithoutResource:
            ASSERT_EQ(vaDeriveImage(display_, ayuv, &derived), VA_STATUS_SUCCESS);
            ASSERT_EQ(vaSetSubpictureImage(display_, id, derived.image_id), VA_STATUS_SUCCESS);
            ASSERT_EQ(vaDestroyImage(display_, image.image_id), VA_STATUS_SUCCESS);
            break;
        }
        // A source of 30 x 17 has the association clear the subpicture's margins.
        EXPECT_EQ(associate(id, surface, 30, 17), c.association);
        EXPECT_EQ(vaDestroySubpicture(display_, id), VA_STATUS_SUCCESS);
        vaDestroyImage(display_, c.loss == kImageWithoutResource ? derived.image_id : image.image_id);
    }

    const VAImage image = newImage(VA_FOURCC_BGRA, 64, 32);
    ASSERT_EQ(vaDestroyBuffer(display_, image.buf), VA_STATUS_SUCCESS);
    VASubpictureID id = VA_INVALID_ID;
    EXPECT_EQ(vaCreateSubpicture(display_, image.image_id, &id), VA_STATUS_ERROR_INVALID_BUFFER);
    EXPECT_EQ(vaDestroyImage(display_, image.image_id), VA_STATUS_SUCCESS);
    EXPECT_EQ(vaDestroySurfaces(display_, &ayuv, 1), VA_STATUS_SUCCESS);
    EXPECT_EQ(vaDestroySurfaces(display_, &surface, 1), VA_STATUS_SUCCESS);
}

// A subpicture keeps the size of the image it was made from: an image of another size is
// refused (the association would clear rows and columns of the subpicture's size in it),
// one of the same size taken.
TEST_F(VaSubpictureClientTest, AnImageOfAnotherSizeIsRefused)
{
    VASurfaceID surface = newSurface();
    const VAImage image = newImage(kIA44, 40, 24);
    const VAImage smaller = newImage(kIA44, 16, 8);
    const VAImage same = newImage(kIA44, 40, 24);
    void *address = nullptr;
    ASSERT_EQ(vaMapBuffer(display_, smaller.buf, &address), VA_STATUS_SUCCESS);
    std::memset(address, 0xee, smaller.data_size);
    ASSERT_EQ(vaUnmapBuffer(display_, smaller.buf), VA_STATUS_SUCCESS);

    const VASubpictureID id = newSubpicture(image.image_id);
    EXPECT_EQ(vaSetSubpictureImage(display_, id, smaller.image_id), VA_STATUS_ERROR_OPERATION_FAILED);
    EXPECT_EQ(associate(id, surface, 30, 17), VA_STATUS_SUCCESS);
    ASSERT_EQ(vaMapBuffer(display_, smaller.buf, &address), VA_STATUS_SUCCESS);
    const auto *bytes = static_cast<const uint8_t *>(address);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + smaller.data_size), std::vector<uint8_t>(smaller.data_size, 0xee));
    ASSERT_EQ(vaUnmapBuffer(display_, smaller.buf), VA_STATUS_SUCCESS);
    EXPECT_EQ(vaSetSubpictureImage(display_, id, same.image_id), VA_STATUS_SUCCESS);

    EXPECT_EQ(vaDestroySubpicture(display_, id), VA_STATUS_SUCCESS);
    for (const VAImage &made : {image, smaller, same}) {
        EXPECT_EQ(vaDestroyImage(display_, made.image_id), VA_STATUS_SUCCESS);
    }
    EXPECT_EQ(vaDestroySurfaces(display_, &surface, 1), VA_STATUS_SUCCESS);
}

}  // namespace
