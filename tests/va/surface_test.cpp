// Surfaces, images and the copies between them, on the recording chip device: what reaches
// the chip device (resource descriptions, locks, blits), the layouts the images report
// against the memory they map, and the pixels the processor paths move, checked against the
// test's own crops and repacks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "va/kqg_buffer_store.h"
#include "va/kqg_config.h"
#include "va/kqg_image.h"
#include "va/kqg_surface.h"
#include "va_fixture.h"

namespace {

using Resource = kqgtest::ChipDeviceDouble::Resource;
using kqgtest::ChipOp;

// Spelled out: libva's AI44 constant spells "IA44".
constexpr uint32_t kIA44Fourcc = VA_FOURCC('I', 'A', '4', '4');
constexpr uint32_t kAI44 = VA_FOURCC('A', 'I', '4', '4');
constexpr uint32_t kIA88 = VA_FOURCC('I', 'A', '8', '8');
constexpr uint32_t kAI88 = VA_FOURCC('A', 'I', '8', '8');
// The cast through int32_t keeps the sign: where long has 64 bits, 0x80000002 becomes a negative
// status, as a failing HRESULT is, and not a large positive number.
constexpr long kOutOfMemory = static_cast<int32_t>(0x80000002u);

// Expected pitches come from the double's own rule, so a test that uses this follows a change of
// that rule, while tests with literal pitches such as 320 need their numbers redone.
uint32_t pitchOf(uint32_t rowBytes)
{
    return kqgtest::ChipDeviceDouble::PitchOf(rowBytes);
}

// The standard fixes the sequence of mt19937 for a given seed, so the same seed gives the same
// bytes on every run and a failing pixel compare can be repeated. Each byte is the low eight bits
// of one draw.
void fillRandom(uint8_t *bytes, size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(random());
}

// The helpers fall into two kinds. Those that return an id, an image or a pointer check the status
// themselves with EXPECT, so a test goes on after a failure; getImage and putWhole hand the status
// back, because tests also use them for calls that must be refused.
class VaSurfaceTest : public vatest::VaDoubleTest {
protected:
    // Finds the driver's record in the surface heap, or null once the id is no longer live, which
    // the destruction test relies on.
    object_surface *surface(VASurfaceID id)
    {
        return record<object_surface>(&kqg_driver_data::surface_heap, id);
    }
    object_buffer *buffer(VABufferID id)
    {
        return record<object_buffer>(&kqg_driver_data::buffer_heap, id);
    }
    // Follows pResource at the moment of the call. A planar upload, or a derive for the encoder,
    // replaces that resource, so a pointer taken earlier must not be used after one of those. The
    // surface id must be live, as the record is not checked for null.
    Resource *resourceOf(VASurfaceID id) { return chip_.resource(surface(id)->pResource); }

    VASurfaceID newSurface(int width, int height, int format = VA_RT_FORMAT_YUV420)
    {
        // Starts out invalid, so that a failed creation does not hand a plausible id to the
        // caller. ASSERT cannot be used here, since it returns without a value.
        VASurfaceID id = VA_INVALID_SURFACE;
        EXPECT_EQ(createSurfaces(width, height, &id, 1, format), VA_STATUS_SUCCESS);
        return id;
    }
    // A surface of random pixels, luma and chroma.
    VASurfaceID randomSurface(int width, int height, unsigned seed)
    {
        const VASurfaceID id = newSurface(width, height);
        Resource *r = resourceOf(id);
        // The fill runs over all bytes of the resource from the luma start, so the row padding and
        // the rows below the visible picture are random too, and a copy that uses a wrong pitch or
        // a wrong chroma row shows up as a mismatch.
        fillRandom(r->luma(), r->bytes(), seed);
        return id;
    }
    // Each successful map needs its unmap, since mapping an image that has a resource takes a lock
    // on the chip device. The address stays null if the call fails without setting it.
    uint8_t *map(VABufferID id)
    {
        void *address = nullptr;
        EXPECT_EQ(vtable_.vaMapBuffer(&ctx_, id, &address), VA_STATUS_SUCCESS);
        return static_cast<uint8_t *>(address);
    }
    void unmap(VABufferID id) { EXPECT_EQ(vtable_.vaUnmapBuffer(&ctx_, id), VA_STATUS_SUCCESS); }
    // Each call makes a new image, even for a surface that was derived before; only the copy
    // behind it is reused.
    VAImage derive(VASurfaceID id)
    {
        VAImage image{};
        EXPECT_EQ(vtable_.vaDeriveImage(&ctx_, id, &image), VA_STATUS_SUCCESS);
        return image;
    }
    VAStatus getImage(VASurfaceID id, int x, int y, unsigned width, unsigned height, VAImageID image)
    {
        return vtable_.vaGetImage(&ctx_, id, x, y, width, height, image);
    }
    // Source and destination are the same size and both start at 0,0, so the put neither scales
    // nor moves the picture.
    VAStatus putWhole(VASurfaceID id, const VAImage &image, unsigned width, unsigned height)
    {
        return vtable_.vaPutImage(&ctx_, id, image.image_id, 0, 0, width, height, 0, 0, width,
                                  height);
    }
};

// ---------------------------------------------------------------------------------------
// Surfaces

struct SurfaceCase {
    // Used as the suffix of the test's name, so it must be unique within the table and hold only
    // letters, digits or underscores, as gtest demands.
    const char *name;
    // The size and VA_RT_FORMAT value that are asked for; the fields below are what must come of
    // them.
    int width, height, format;
    uint32_t fourcc;
    // The asked size rounded up to a multiple of 16 in each direction: 721 x 481 becomes 736 x
    // 496, while 720 x 480 stays as it is.
    uint32_t resourceWidth, resourceHeight;
};

class VaCreateSurfacesTest : public VaSurfaceTest, public ::testing::WithParamInterface<SurfaceCase> {};

// Two surfaces are made in one call, so the test also sees that each gets a resource of its own,
// in the order of the ids, rather than two subresources of a single one.
TEST_P(VaCreateSurfacesTest, ResourcesAreWholeMacroblocksAndRecordsKeepTheAskedSize)
{
    const SurfaceCase &c = GetParam();
    VASurfaceID ids[2];
    ASSERT_EQ(createSurfaces(c.width, c.height, ids, 2, c.format), VA_STATUS_SUCCESS);
    // Fatal on a mismatch, because the loop below indexes creations by surface number.
    ASSERT_EQ(chip_.creations.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const auto &made = chip_.creations[i];
        EXPECT_EQ(made.description.Format, c.fourcc);  // the family's codes are the fourccs
        EXPECT_EQ(made.description.Pool, D3DDDIPOOL_LOCALVIDMEM);
        EXPECT_EQ(made.description.SurfCount, 1u);
        EXPECT_EQ(made.surface.Width, c.resourceWidth);
        EXPECT_EQ(made.surface.Height, c.resourceHeight);
        EXPECT_TRUE(made.description.Flags.Video);
        // Of the formats in the table only NV12 is a decode target; YUY2 and AYUV surfaces are
        // made without the flag.
        EXPECT_EQ(made.description.Flags.DecodeRenderTarget, c.fourcc == VA_FOURCC_NV12);
        // The resource is tiled, in local video memory and not meant for the processor. That goes
        // with cpu_accessible being 0 below, and is why deriving an image later needs a copy.
        EXPECT_FALSE(made.description.Flags.CpuOptimized);
        EXPECT_EQ(made.privateFlags, D3D9DRV_CREATE_TILED);

        const object_surface *s = surface(ids[i]);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->surface_id, ids[i]);
        // The record keeps 721 where the resource has 736. Rectangle checks and image sizes go by
        // the record, pitches and plane offsets by the resource.
        EXPECT_EQ(s->width, static_cast<uint32_t>(c.width));
        EXPECT_EQ(s->height, static_cast<uint32_t>(c.height));
        EXPECT_EQ(s->pResource, made.handle);
        EXPECT_EQ(s->subResourceIndex, 0u);
        EXPECT_EQ(s->fourcc, c.fourcc);
        EXPECT_EQ(s->cpu_accessible, 0u);
        EXPECT_EQ(s->locked_image, VA_INVALID_ID);
        EXPECT_EQ(s->decoding_context, VA_INVALID_ID);
        // No copy is made up front; the first derive or lock makes it.
        EXPECT_EQ(s->pCopyResource, nullptr);
        for (VASubpictureID subpicture : s->subpictures)
            EXPECT_EQ(subpicture, VA_INVALID_ID);
    }
}

// The sizes are chosen to cover both sides of the rounding: 720 x 480 is already whole, 721 x 481
// is one pixel over in both directions, and 100 x 50 goes to 112 x 64.
INSTANTIATE_TEST_SUITE_P(
    Formats, VaCreateSurfacesTest,
    ::testing::Values(SurfaceCase{"Nv12AsAsked", 720, 480, VA_RT_FORMAT_YUV420, VA_FOURCC_NV12, 720, 480},
                      SurfaceCase{"Nv12RoundedUp", 721, 481, VA_RT_FORMAT_YUV420, VA_FOURCC_NV12, 736, 496},
                      SurfaceCase{"Yuy2For422", 100, 50, VA_RT_FORMAT_YUV422, VA_FOURCC_YUY2, 112, 64},
                      SurfaceCase{"AyuvFor444", 100, 50, VA_RT_FORMAT_YUV444, VA_FOURCC_AYUV, 112, 64}),
    [](const auto &info) { return std::string(info.param.name); });

// The 18 in the name is the decimal value of VA_STATUS_ERROR_INVALID_PARAMETER, 0x12. A count of
// zero or less is no error, but a size of zero or less and a null list are.
TEST_F(VaSurfaceTest, NoSurfacesAskedMakeNothingAndBadSizesAnswer18)
{
    // A recognisable value, so that the check at the end can tell that no call wrote to the list.
    VASurfaceID id = 0x1234;
    EXPECT_EQ(createSurfaces(64, 64, &id, 0), VA_STATUS_SUCCESS);
    EXPECT_EQ(createSurfaces(64, 64, &id, -1), VA_STATUS_SUCCESS);
    EXPECT_EQ(createSurfaces(0, 64, &id), VA_STATUS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(createSurfaces(64, -16, &id), VA_STATUS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(createSurfaces(64, 64, nullptr), VA_STATUS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(id, 0x1234u);
    // No request reached the chip device, so the arguments are checked before any work is done.
    EXPECT_TRUE(chip_.calls.empty());
}

TEST_F(VaSurfaceTest, AFailedCreationDestroysTheSurfacesAndResourcesItMade)
{
    // The last argument lets two creations through first, so the third of the four surfaces is the
    // one that fails.
    chip_.FailNext(ChipOp::CreateResource, kOutOfMemory, 2);
    VASurfaceID ids[4] = {1, 2, 3, 4};
    // The capture must be ended by GetCapturedStderr before another one starts; reading the text
    // does both.
    testing::internal::CaptureStderr();
    EXPECT_EQ(createSurfaces(64, 64, ids, 4), VA_STATUS_ERROR_OPERATION_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kqg_drv_video error: kqg_driver_data::CreateRTResource Failed\n");
    // Ids already handed out are taken back, so the application cannot go on to use surfaces that
    // were destroyed again.
    EXPECT_EQ(ids[0], VA_INVALID_SURFACE);
    EXPECT_EQ(ids[1], VA_INVALID_SURFACE);
    // The double records the failed attempt as well: two creations that worked and one that did
    // not.
    ASSERT_EQ(chip_.creations.size(), 3u);
    // The undoing runs backwards, the newest resource first.
    EXPECT_EQ(chip_.destroyedResources,
              (std::vector<void *>{chip_.creations[1].handle, chip_.creations[0].handle}));
    EXPECT_EQ(chip_.liveResources(), 0u);
    EXPECT_TRUE(liveIds(&kqg_driver_data::surface_heap).empty());
}

// Destroying a surface takes its copy along, and the image derived from it maps nothing
// any more instead of a destroyed resource.
TEST_F(VaSurfaceTest, DestroyingSurfacesTakesTheirCopiesAndDetachesDerivedImages)
{
    VASurfaceID ids[2] = {newSurface(64, 32), newSurface(64, 32)};
    const VAImage image = derive(ids[1]);
    // Taken before the destruction, since the record that holds the handle is gone afterwards.
    void *const copy = surface(ids[1])->pCopyResource;
    ASSERT_NE(copy, nullptr);
    // The unknown id stands in the middle on purpose: the call must report it and still destroy
    // the surface that comes after it.
    VASurfaceID list[3] = {ids[0], 0x4000777, ids[1]};
    EXPECT_EQ(vtable_.vaDestroySurfaces(&ctx_, list, 3), VA_STATUS_ERROR_INVALID_SURFACE);
    EXPECT_EQ(surface(ids[0]), nullptr);
    EXPECT_EQ(surface(ids[1]), nullptr);
    // Three resources had been made, one for each surface and the copy of the second, and none may
    // be left.
    EXPECT_EQ(chip_.liveResources(), 0u);
    void *address = nullptr;
    // The count from before the map shows that the refusal comes from the driver's own record and
    // that no lock on a destroyed resource is tried.
    const size_t locks = chip_.count(ChipOp::Lock);
    // VA_STATUS_ERROR_UNKNOWN is spelled as an unsigned 0xffffffff in libva, so it is cast to the
    // signed VAStatus before the compare.
    EXPECT_EQ(vtable_.vaMapBuffer(&ctx_, image.buf, &address), static_cast<VAStatus>(VA_STATUS_ERROR_UNKNOWN));
    EXPECT_EQ(chip_.count(ChipOp::Lock), locks);
    // The image record outlives its surface, and the application must still be able to destroy it.
    EXPECT_EQ(vtable_.vaDestroyImage(&ctx_, image.image_id), VA_STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------
// Images

struct ImageCase {
    const char *name;
    uint32_t fourcc;
    bool chipPitch;  // false: the chip device names no pitch
    uint32_t resourceFormat;  // 0: no resource
    uint32_t planes;
    // Planes that a row of the table does not name are zero by aggregate initialisation, and the
    // test checks those zeros too.
    uint32_t pitches[3];
    uint32_t offsets[3];
    uint32_t dataSize;
    // 16 for the formats with a 4-bit index, 256 for those with an 8-bit index, 0 for formats
    // without a palette.
    int paletteEntries;
};

class VaCreateImageTest : public VaSurfaceTest, public ::testing::WithParamInterface<ImageCase> {};

// A 100 x 50 image; the double's pitches are 192, 256 and 448 for rows of 1, 2 and 4 bytes
// per pixel.
TEST_P(VaCreateImageTest, ReportsTheLayoutOfTheMemoryItsBufferMaps)
{
    const ImageCase &c = GetParam();
    // With every pitch query failing, the driver falls back to tightly packed rows, for example
    // 100 bytes instead of 192 for an NV12 row of 100 pixels.
    if (!c.chipPitch)
        chip_.FailEvery(ChipOp::GetPitch, kqgtest::kChipBadArgument);
    const VAImage image = createImage(c.fourcc, 100, 50);
    EXPECT_EQ(image.format.fourcc, c.fourcc);
    EXPECT_EQ(image.width, 100);
    EXPECT_EQ(image.height, 50);
    EXPECT_EQ(image.num_planes, c.planes);
    // All three slots are compared whatever the number of planes, so a stale pitch or offset in an
    // unused slot is caught.
    for (uint32_t plane = 0; plane < 3; ++plane) {
        EXPECT_EQ(image.pitches[plane], c.pitches[plane]) << "plane " << plane;
        EXPECT_EQ(image.offsets[plane], c.offsets[plane]) << "plane " << plane;
    }
    EXPECT_EQ(image.data_size, c.dataSize);
    EXPECT_EQ(image.num_palette_entries, c.paletteEntries);
    EXPECT_EQ(image.entry_bytes, c.paletteEntries ? 3 : 0);
    // component_order is no terminated string, so the length of 3 is given. Without a palette it
    // must be three zero bytes, which a plain literal could not express.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(image.component_order), 3),
              c.paletteEntries ? "RGB" : std::string(3, '\0'));

    VABufferType type;
    // The buffer behind the image must agree with the image: one element that is as large as
    // data_size.
    unsigned int size = 0, count = 0;
    ASSERT_EQ(vtable_.vaBufferInfo(&ctx_, image.buf, &type, &size, &count), VA_STATUS_SUCCESS);
    EXPECT_EQ(type, VAImageBufferType);
    EXPECT_EQ(size, c.dataSize);
    EXPECT_EQ(count, 1u);

    // I420 and YV12 images get no resource; their pixels lie in processor memory, so there is
    // nothing on the chip device left to check.
    if (!c.resourceFormat) {
        EXPECT_TRUE(chip_.creations.empty());
        return;
    }
    ASSERT_EQ(chip_.creations.size(), 1u);
    const auto &made = chip_.creations[0];
    EXPECT_EQ(made.description.Format, c.resourceFormat);
    // Unlike a surface's, an image's resource has exactly the asked size, with no rounding to 16.
    EXPECT_EQ(made.surface.Width, 100u);
    EXPECT_EQ(made.surface.Height, 50u);
    EXPECT_EQ(made.description.Pool, D3DDDIPOOL_NONLOCALVIDMEM);
    // Without the tiled flag, and in non-local memory, the resource can be mapped as plain rows,
    // which is what the reported pitches describe.
    EXPECT_EQ(made.privateFlags, 0);
    EXPECT_TRUE(made.description.Flags.CpuOptimized);
    EXPECT_EQ(made.description.Flags.DecodeRenderTarget, c.fourcc == VA_FOURCC_NV12);
    Resource *r = chip_.resource(made.handle);
    // The mapping is the resource's own memory and not a staging block, so writes by the
    // application land in the resource directly.
    EXPECT_EQ(map(image.buf), r->luma());
    unmap(image.buf);
    if (c.chipPitch) {
        EXPECT_LE(image.data_size, r->bytes()) << "the layout fits the mapping";
    }
}

// The NV12 row shows the sums: 192 x 50 = 9600 is the chroma offset, and half as much again gives
// 14400. For I420 the luma takes 100 x 50 = 5000 and each chroma plane 50 x 25 = 1250, so the
// offsets are 5000 and 6250 and the size is 7500. The packed fallback for YUY2 is 200 x 50 =
// 10000.
INSTANTIATE_TEST_SUITE_P(
    Fourccs, VaCreateImageTest,
    ::testing::Values(
        ImageCase{"Nv12", VA_FOURCC_NV12, true, D3DFourCC("NV12"), 2, {192, 192}, {0, 9600}, 14400, 0},
        ImageCase{"I420", VA_FOURCC_I420, true, 0, 3, {100, 50, 50}, {0, 5000, 6250}, 7500, 0},
        ImageCase{"Yv12", VA_FOURCC_YV12, true, 0, 3, {100, 50, 50}, {0, 6250, 5000}, 7500, 0},
        ImageCase{"Yuy2", VA_FOURCC_YUY2, true, D3DFourCC("YUY2"), 1, {256}, {0}, 12800, 0},
        ImageCase{"Uyvy", VA_FOURCC_UYVY, true, D3DFourCC("UYVY"), 1, {256}, {0}, 12800, 0},
        ImageCase{"Ia44", kIA44Fourcc, true, D3DFourCC("A4I4"), 1, {192}, {0}, 9600, 16},
        ImageCase{"Ai44", kAI44, true, D3DFourCC("AI44"), 1, {192}, {0}, 9600, 16},
        ImageCase{"Ia88", kIA88, true, D3DFourCC("IA88"), 1, {256}, {0}, 12800, 256},
        ImageCase{"Ai88", kAI88, true, D3DFourCC("AI88"), 1, {256}, {0}, 12800, 256},
        ImageCase{"Rgba", VA_FOURCC_RGBA, true, D3DDDIFMT_A8B8G8R8, 1, {448}, {0}, 22400, 0},
        ImageCase{"Bgra", VA_FOURCC_BGRA, true, D3DDDIFMT_A8R8G8B8, 1, {448}, {0}, 22400, 0},
        ImageCase{"Argb", VA_FOURCC_ARGB, true, D3DFourCC("ARGB"), 1, {448}, {0}, 22400, 0},
        ImageCase{"Abgr", VA_FOURCC_ABGR, true, D3DFourCC("ABGR"), 1, {448}, {0}, 22400, 0},
        ImageCase{"Rgbx", VA_FOURCC_RGBX, true, D3DDDIFMT_A8B8G8R8, 1, {448}, {0}, 22400, 0},
        ImageCase{"Bgrx", VA_FOURCC_BGRX, true, D3DDDIFMT_A8R8G8B8, 1, {448}, {0}, 22400, 0},
        ImageCase{"Nv12WithoutChipPitch", VA_FOURCC_NV12, false, D3DFourCC("NV12"), 2, {100, 100}, {0, 5000}, 7500, 0},
        ImageCase{"Yuy2WithoutChipPitch", VA_FOURCC_YUY2, false, D3DFourCC("YUY2"), 1, {200}, {0}, 10000, 0},
        ImageCase{"Ia44WithoutChipPitch", kIA44Fourcc, false, D3DFourCC("A4I4"), 1, {100}, {0}, 5000, 16},
        ImageCase{"Ia88WithoutChipPitch", kIA88, false, D3DFourCC("IA88"), 1, {200}, {0}, 10000, 256},
        ImageCase{"RgbaWithoutChipPitch", VA_FOURCC_RGBA, false, D3DDDIFMT_A8B8G8R8, 1, {400}, {0}, 20000, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The last case is one more than the 16-bit width field of VAImage can hold; stored there, 65536
// would turn into 0.
TEST_F(VaSurfaceTest, ImagesOfUnknownFourccsOrSizesAreRefusedBeforeAnythingIsMade)
{
    const struct {
        const char *name;
        uint32_t fourcc;
        int width, height;
        VAStatus status;
    } cases[] = {
        {"unknown fourcc", VA_FOURCC('X', 'Y', 'Z', 'W'), 16, 16, VA_STATUS_ERROR_INVALID_IMAGE_FORMAT},
        {"no width", VA_FOURCC_NV12, 0, 16, VA_STATUS_ERROR_INVALID_PARAMETER},
        {"negative height", VA_FOURCC_NV12, 16, -2, VA_STATUS_ERROR_INVALID_PARAMETER},
        {"wider than an image can say", VA_FOURCC_I420, 65536, 16, VA_STATUS_ERROR_INVALID_PARAMETER},
    };
    for (const auto &c : cases) {
        VAImageFormat format{};
        format.fourcc = c.fourcc;
        VAImage image{};
        // Set to a value that is neither zero nor VA_INVALID_ID, so the checks below prove that
        // the refused call wrote the invalid ids itself.
        image.image_id = image.buf = 0x77;
        EXPECT_EQ(vtable_.vaCreateImage(&ctx_, &format, c.width, c.height, &image), c.status) << c.name;
        EXPECT_EQ(image.image_id, VA_INVALID_ID) << c.name;
        EXPECT_EQ(image.buf, VA_INVALID_ID) << c.name;
    }
    // Neither the chip device nor the heaps were touched, so there is nothing to undo after a
    // refusal.
    EXPECT_TRUE(chip_.calls.empty());
    EXPECT_TRUE(liveIds(&kqg_driver_data::image_heap).empty());
    EXPECT_TRUE(liveIds(&kqg_driver_data::buffer_heap).empty());
}

TEST_F(VaSurfaceTest, AnImageWhoseResourceCannotBeMadeIsDroppedWithTheChipsStatus)
{
    // With no third argument the very next creation fails.
    chip_.FailNext(ChipOp::CreateResource, kOutOfMemory);
    VAImageFormat format{};
    format.fourcc = VA_FOURCC_YUY2;
    VAImage image{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(vtable_.vaCreateImage(&ctx_, &format, 32, 32, &image), VA_STATUS_ERROR_OPERATION_FAILED);
    // Two messages are expected: the creation helper reports first, then its caller. The text is
    // compared whole, so a changed message or an additional one fails the test.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kqg_drv_video error: kqg_driver_data::CreateRTResource Failed\n"
              "kqg_drv_video error: Drv Create Resource Failed!\n");
    EXPECT_EQ(image.image_id, VA_INVALID_ID);
    // The image record must not stay in the heap when its memory could not be made.
    EXPECT_TRUE(liveIds(&kqg_driver_data::image_heap).empty());
}

TEST_F(VaSurfaceTest, TheSixImageFormatsAreOfferedInOrder)
{
    // The application brings the array, and its size is the driver's stated maximum, not the
    // number that is really filled in.
    VAImageFormat formats[KQG_MAX_IMAGE_FORMATS];
    int count = 0;
    ASSERT_EQ(vtable_.vaQueryImageFormats(&ctx_, formats, &count), VA_STATUS_SUCCESS);
    // Fatal, because the loop reads six entries. More fourccs than these can be created: UYVY and
    // the palette formats work in the creation test but are not offered here.
    ASSERT_EQ(count, 6);
    // With the least significant byte first, a red mask of 0xff means that red is the first byte
    // in memory, as the letters of RGBX say, and 0xff0000 makes it the third, as in BGRX. The
    // depth of 24 leaves out the X byte.
    const struct {
        uint32_t fourcc, bits, depth, red, green, blue;
    } expected[] = {
        {VA_FOURCC_NV12, 12, 0, 0, 0, 0},
        {VA_FOURCC_YUY2, 16, 0, 0, 0, 0},
        {VA_FOURCC_YV12, 12, 0, 0, 0, 0},
        {VA_FOURCC_I420, 12, 0, 0, 0, 0},
        {VA_FOURCC_RGBX, 32, 24, 0xff, 0xff00, 0xff0000},
        {VA_FOURCC_BGRX, 32, 24, 0xff0000, 0xff00, 0xff},
    };
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(formats[i].fourcc, expected[i].fourcc);
        EXPECT_EQ(formats[i].byte_order, static_cast<uint32_t>(VA_LSB_FIRST));
        EXPECT_EQ(formats[i].bits_per_pixel, expected[i].bits);
        EXPECT_EQ(formats[i].depth, expected[i].depth);
        EXPECT_EQ(formats[i].red_mask, expected[i].red);
        EXPECT_EQ(formats[i].green_mask, expected[i].green);
        EXPECT_EQ(formats[i].blue_mask, expected[i].blue);
    }
}

TEST_F(VaSurfaceTest, APaletteEntryIsRedGreenBlueFromItsThreeBytes)
{
    const VAImage image = createImage(kIA44Fourcc, 16, 16);
    // Three bytes per entry for the 16 entries of an IA44 image.
    std::vector<unsigned char> palette(16 * 3, 0);
    palette[0] = 1, palette[1] = 2, palette[2] = 3;
    // Entry 15 starts at byte 15 x 3 = 45, so this fills the last entry and would expose an index
    // or count that is off by one.
    palette[45] = 0xff, palette[46] = 0x80, palette[47] = 0x01;
    ASSERT_EQ(vtable_.vaSetImagePalette(&ctx_, image.image_id, palette.data()), VA_STATUS_SUCCESS);
    const object_image *kept = record<object_image>(&kqg_driver_data::image_heap, image.image_id);
    // The first byte of an entry ends up highest: 1, 2, 3 becomes 0x010203.
    EXPECT_EQ(kept->palette[0], 0x010203u);
    EXPECT_EQ(kept->palette[15], 0xff8001u);

    const VAImage plain = createImage(VA_FOURCC_RGBA, 16, 16);
    // An image without palette entries is refused with a status different from that of an unknown
    // image id, checked next.
    EXPECT_EQ(vtable_.vaSetImagePalette(&ctx_, plain.image_id, palette.data()),
              VA_STATUS_ERROR_ALLOCATION_FAILED);
    EXPECT_EQ(vtable_.vaSetImagePalette(&ctx_, 0x9000777, palette.data()), VA_STATUS_ERROR_INVALID_IMAGE);
}

// ---------------------------------------------------------------------------------------
// Deriving

// A 200 x 50 surface has a 208 x 64 resource (pitch 256); its copy is 256 x 64 (pitch 320).
TEST_F(VaSurfaceTest, ADerivedImageMapsTheCopyRefilledAtEveryDerive)
{
    const VASurfaceID id = randomSurface(200, 50, 1);
    // A copy of the double's whole record, taken before the derive, so the comparison uses the
    // original pixels and pitch.
    const Resource before = *resourceOf(id);
    const VAImage image = derive(id);
    const object_surface *s = surface(id);
    ASSERT_NE(s->pCopyResource, nullptr);
    // The first creation is the surface's own resource and the second is the copy, which is read
    // by index just below.
    ASSERT_EQ(chip_.creations.size(), 2u);
    const auto &copy = chip_.creations[1];
    EXPECT_EQ(copy.handle, s->pCopyResource);
    EXPECT_EQ(copy.description.Format, D3DFourCC("NV12"));
    // The copy is wider than the 208 pixels of the surface's resource, so the pitches differ, 320
    // against 256, and the pixels can only be compared row by row.
    EXPECT_EQ(copy.surface.Width, 256u);
    EXPECT_EQ(copy.surface.Height, 64u);
    EXPECT_EQ(copy.description.Pool, D3DDDIPOOL_NONLOCALVIDMEM);
    EXPECT_TRUE(copy.description.Flags.CpuOptimized);

    EXPECT_EQ(image.format.fourcc, VA_FOURCC_NV12);
    EXPECT_EQ(image.format.bits_per_pixel, 12u);
    EXPECT_EQ(image.format.byte_order, static_cast<uint32_t>(VA_LSB_FIRST));
    EXPECT_EQ(image.width, 200);
    EXPECT_EQ(image.height, 50);
    EXPECT_EQ(image.num_planes, 2u);
    EXPECT_EQ(image.pitches[0], 320u) << "the pitch of the copy the buffer maps";
    EXPECT_EQ(image.pitches[1], 320u);
    EXPECT_EQ(image.offsets[0], 0u);
    // Chroma follows the 64 rows of the resource, not the 50 rows of the picture; an offset of 320
    // x 50 would point into the luma padding.
    EXPECT_EQ(image.offsets[1], 320u * 64);
    // 320 x 64 bytes of luma and half of that for chroma, 30720 in all.
    EXPECT_EQ(image.data_size, 320u * 3 * 64 / 2);
    Resource *mapped = chip_.resource(s->pCopyResource);
    EXPECT_LE(image.data_size, mapped->bytes());
    // This link is how the buffer finds the memory it maps, and what turns a later map into an
    // error once the surface is gone.
    EXPECT_EQ(buffer(image.buf)->derived_surface, id);

    ASSERT_EQ(chip_.blts.size(), 1u);
    const D3DDDIARG_BLT &blt = chip_.blts[0];
    EXPECT_EQ(blt.hSrcResource, s->pResource);
    EXPECT_EQ(blt.SrcSubResourceIndex, 0u);
    EXPECT_EQ(blt.hDstResource, s->pCopyResource);
    EXPECT_EQ(blt.DstSubResourceIndex, 0u);
    // Only the visible 200 x 50 is copied, at equal size, so the blit neither scales nor touches
    // the padding.
    for (const RECT &rect : {blt.SrcRect, blt.DstRect}) {
        EXPECT_EQ(rect.left, 0);
        EXPECT_EQ(rect.top, 0);
        EXPECT_EQ(rect.right, 200);
        EXPECT_EQ(rect.bottom, 50);
    }

    // The mapping holds the surface's picture, luma and chroma, in the image's layout.
    const uint8_t *pixels = map(image.buf);
    EXPECT_EQ(pixels, mapped->luma());
    for (uint32_t row = 0; row < 50; ++row)
        ASSERT_EQ(std::memcmp(pixels + row * 320, before.pictures[0].data() + row * before.pitch, 200), 0) << row;
    // Chroma has half the rows, 25, but the same 200 bytes in each, since U and V alternate. In
    // the source it starts at row 64 of the surface's own pitch.
    for (uint32_t row = 0; row < 25; ++row)
        ASSERT_EQ(std::memcmp(pixels + image.offsets[1] + row * 320,
                              before.pictures[0].data() + (64 + row) * before.pitch, 200),
                  0)
            << row;
    unmap(image.buf);

    // Deriving again copies the surface again into the same copy.
    resourceOf(id)->luma()[0] ^= 0xff;
    // One luma byte was flipped just before, so a driver that handed out the earlier copy without
    // a new blit would give a different first byte.
    const VAImage again = derive(id);
    EXPECT_EQ(chip_.creations.size(), 2u);
    EXPECT_EQ(chip_.blts.size(), 2u);
    EXPECT_EQ(map(again.buf)[0], resourceOf(id)->luma()[0]);
    unmap(again.buf);
}

struct PlanarCase {
    const char *name;
    uint32_t fourcc;
};

class VaPlanarUploadTest : public VaSurfaceTest, public ::testing::WithParamInterface<PlanarCase> {};

// A 100 x 50 NV12 surface becomes a YUY2 surface of 112 x 64 (pitch 256) with the packed
// words of the planar image; its derived image is one plane that fits the mapping.
TEST_P(VaPlanarUploadTest, MakesTheSurfaceYuy2AndItsDerivedImageFitsTheMapping)
{
    const VASurfaceID id = newSurface(100, 50);
    // Kept for the check that the upload destroys it, since the record points to a new resource
    // afterwards.
    void *const nv12 = surface(id)->pResource;
    const VAImage image = createImage(GetParam().fourcc, 100, 50);
    uint8_t *pixels = map(image.buf);
    fillRandom(pixels, image.data_size, 7);
    // The source pixels are copied out while the image is mapped; the pointer must not be read
    // after the unmap.
    const std::vector<uint8_t> source(pixels, pixels + image.data_size);
    unmap(image.buf);

    ASSERT_EQ(putWhole(id, image, 100, 50), VA_STATUS_SUCCESS);
    const object_surface *s = surface(id);
    EXPECT_EQ(s->fourcc, VA_FOURCC_YUY2);
    // The new resource lies in non-local memory and can be mapped directly. The size in the record
    // stays 100 x 50 although the format and the resource have changed.
    EXPECT_EQ(s->cpu_accessible, 1u);
    EXPECT_EQ(s->width, 100u);
    EXPECT_EQ(s->height, 50u);
    // The surface owns exactly one picture at a time, so the NV12 resource goes when the YUY2 one
    // takes its place.
    EXPECT_EQ(chip_.destroyedResources, std::vector<void *>{nv12});
    const auto &made = chip_.creations.back();
    EXPECT_EQ(made.handle, s->pResource);
    EXPECT_EQ(made.description.Format, D3DFourCC("YUY2"));
    EXPECT_EQ(made.surface.Width, 112u);
    EXPECT_EQ(made.surface.Height, 64u);
    EXPECT_EQ(made.description.Pool, D3DDDIPOOL_NONLOCALVIDMEM);

    // The test's own repack: U is plane 1 of I420, V plane 1 of YV12.
    const bool yv12 = GetParam().fourcc == VA_FOURCC_YV12;
    const uint8_t *u = source.data() + image.offsets[yv12 ? 2 : 1];
    const uint8_t *v = source.data() + image.offsets[yv12 ? 1 : 2];
    // Each word holds two pixels as Y, U, Y, V from the lowest byte up, and two rows share one
    // chroma row. For r = 3 and k = 2 the luma bytes are 304 and 305, and the chroma index is 1 x
    // 50 + 2 = 52. V is widened to uint32_t first, because shifting a value of 128 or more by 24
    // in a signed int would reach the sign bit.
    std::vector<uint32_t> expected;
    for (int r = 0; r < 50; ++r)
        for (int k = 0; k < 50; ++k)
            expected.push_back(source[r * 100 + 2 * k] | u[r / 2 * 50 + k] << 8 |
                               source[r * 100 + 2 * k + 1] << 16 | uint32_t{v[r / 2 * 50 + k]} << 24);

    const VAImage derived = derive(id);
    EXPECT_EQ(derived.format.fourcc, VA_FOURCC_YUY2);
    EXPECT_EQ(derived.format.bits_per_pixel, 16u);
    EXPECT_EQ(derived.num_planes, 1u);
    EXPECT_EQ(derived.pitches[0], 256u);
    EXPECT_EQ(derived.offsets[0], 0u);
    // The size covers all 64 rows of the resource, while the picture fills only 50 of them.
    EXPECT_EQ(derived.data_size, 256u * 64);
    EXPECT_LE(derived.data_size, resourceOf(id)->bytes());
    EXPECT_EQ(surface(id)->pCopyResource, nullptr) << "a CPU-accessible surface needs no copy";
    const uint8_t *words = map(derived.buf);
    // Gathered word by word, because each row has 200 bytes of pixels in a pitch of 256, and the
    // padding must stay out of the comparison.
    std::vector<uint32_t> packed;
    for (int r = 0; r < 50; ++r)
        for (int k = 0; k < 50; ++k) {
            uint32_t word;
            std::memcpy(&word, words + r * derived.pitches[0] + 4 * k, 4);
            packed.push_back(word);
        }
    unmap(derived.buf);
    EXPECT_EQ(packed, expected);
}

INSTANTIATE_TEST_SUITE_P(Fourccs, VaPlanarUploadTest,
                         ::testing::Values(PlanarCase{"I420", VA_FOURCC_I420},
                                           PlanarCase{"Yv12", VA_FOURCC_YV12}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Reading into planar images

struct CropCase {
    const char *name;
    uint32_t fourcc;
    // The place in the surface; the image receives the crop at its own 0,0.
    int x, y;
    unsigned width, height;
    int imageWidth, imageHeight;
};

class VaPlanarReadTest : public VaSurfaceTest, public ::testing::WithParamInterface<CropCase> {};

// A 1920 x 1080 surface (1920 x 1088 resource, pitch 1984, chroma 1088 rows down): the crop
// lands at the image's top-left; the rest of the image stays as it was.
TEST_P(VaPlanarReadTest, TheImageHoldsTheTestsCropOfTheSurface)
{
    const CropCase &c = GetParam();
    const VASurfaceID id = randomSurface(1920, 1080, 3);
    // A reference is enough here, since reading into an image leaves the surface's resource as it
    // is.
    const Resource &r = *resourceOf(id);
    ASSERT_EQ(r.pitch, 1984u);
    const VAImage image = createImage(c.fourcc, c.imageWidth, c.imageHeight);
    uint8_t *pixels = map(image.buf);
    // A marker byte over the whole image, so that a write beyond the crop shows up in the final
    // compare.
    std::memset(pixels, 0xee, image.data_size);
    unmap(image.buf);

    std::vector<uint8_t> expected(image.data_size, 0xee);
    const bool yv12 = c.fourcc == VA_FOURCC_YV12;
    // Planes are found through the image's offsets, so the test does not depend on the order in
    // which the chroma planes lie in memory.
    const uint32_t uOffset = image.offsets[yv12 ? 2 : 1], vOffset = image.offsets[yv12 ? 1 : 2];
    const uint8_t *luma = r.pictures[0].data();
    const uint8_t *chroma = luma + 1088 * r.pitch;
    for (unsigned i = 0; i < c.height; ++i)
        for (unsigned j = 0; j < c.width; ++j)
            expected[image.pitches[0] * i + j] = luma[(c.y + i) * r.pitch + c.x + j];
    // Chroma rows are rounded up and pairs rounded down: a crop of 101 x 75 has 38 chroma rows of
    // 50 pairs, and the odd last column gets no chroma sample of its own.
    for (unsigned i = 0; i < c.height; i += 2)
        for (unsigned k = 0; k < c.width / 2; ++k) {
            // An odd place is rounded down to the pair that covers it. For x = 37 and y = 51 the
            // first pair is at byte 36 of chroma row 25, and for the last row, i = 74, it is in
            // row 25 + 37 = 62.
            const uint8_t *pair = chroma + (c.y / 2 + i / 2) * r.pitch + (c.x & ~1) + 2 * k;
            expected[uOffset + image.pitches[1] * (i / 2) + k] = pair[0];
            expected[vOffset + image.pitches[2] * (i / 2) + k] = pair[1];
        }

    ASSERT_EQ(getImage(id, c.x, c.y, c.width, c.height, image.image_id), VA_STATUS_SUCCESS);
    ASSERT_FALSE(chip_.locks.empty());
    // Reading an image out must not ask for write access to the surface.
    EXPECT_EQ(chip_.locks.back().Flags, D3DDDI_LOCK_READONLY);
    pixels = map(image.buf);
    // The whole image is compared, padding and untouched area included, not just the crop.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), pixels));
    unmap(image.buf);
}

// The image must have room for the crop at its place in the surface as well, although it is
// written at 0,0: 37 + 101 = 138 fits in 160, and 51 + 75 = 126 in 140. The last case ends exactly
// at the surface's corner, as 1818 + 102 = 1920 and 1000 + 80 = 1080.
INSTANTIATE_TEST_SUITE_P(
    Crops, VaPlanarReadTest,
    ::testing::Values(CropCase{"WholeI420", VA_FOURCC_I420, 0, 0, 1920, 1080, 1920, 1080},
                      CropCase{"OddPlaceI420", VA_FOURCC_I420, 37, 51, 101, 75, 160, 140},
                      CropCase{"OddPlaceYv12", VA_FOURCC_YV12, 37, 51, 101, 75, 160, 140},
                      CropCase{"EvenPlaceNearTheEnd", VA_FOURCC_I420, 1818, 1000, 102, 80, 1920, 1080}),
    [](const auto &info) { return std::string(info.param.name); });

// Once the surface is decoded into again, its own picture is read, not the copy the last
// derive made; the next derive refreshes the copy.
TEST_F(VaSurfaceTest, ADecodeIntoTheSurfaceSupersedesItsCopy)
{
    const VASurfaceID id = newSurface(64, 32);
    // Stays valid through the test, because a derive for a decoding context makes a copy beside
    // this resource instead of replacing it.
    Resource *own = resourceOf(id);
    std::memset(own->luma(), 0x11, own->bytes());
    const VAContextID context = createContext(VAProfileMPEG2Main, VAEntrypointVLD, {id});
    const VAImage derived = derive(id);
    // The surface's own picture and the copy now differ, 0x11 against 0x22, so the first byte read
    // tells which of the two was the source.
    std::memset(map(derived.buf), 0x22, derived.data_size);
    unmap(derived.buf);

    const VAImage image = createImage(VA_FOURCC_I420, 64, 32);
    // Reads through a planar image, which takes the processor path. Each call fills the image
    // anew, so the byte returned belongs to the surface's state at that moment.
    const auto firstLuma = [&] {
        EXPECT_EQ(getImage(id, 0, 0, 64, 32, image.image_id), VA_STATUS_SUCCESS);
        const uint8_t value = map(image.buf)[0];
        unmap(image.buf);
        return value;
    };
    EXPECT_EQ(firstLuma(), 0x22) << "the copy stands for the surface after a derive";

    // The call that marks a surface as a decode target is not reached through the vtable. It is
    // fetched from the library by name and takes the driver's records instead of ids, so the
    // signature given here must stay in step with the function's.
    auto *setRenderTarget = library_.Get<VAStatus(kqg_driver_data *, object_context *, object_surface *)>(
        "kqg_set_render_target");
    object_context *decoding = record<object_context>(&kqg_driver_data::context_heap, context);
    ASSERT_EQ(setRenderTarget(driverData(), decoding, surface(id)), VA_STATUS_SUCCESS);
    EXPECT_EQ(surface(id)->decoding_context, context);
    EXPECT_EQ(firstLuma(), 0x11) << "the decoded picture, not the older copy";
    EXPECT_NE(surface(id)->pCopyResource, nullptr) << "the copy stays: a derived image maps it";

    // Writing the resource directly stands in for the decoder's output. The copy still holds 0x22,
    // so reading 0x33 after the next derive proves that no stale copy is used.
    std::memset(own->luma(), 0x33, own->bytes());
    const VAImage again = derive(id);
    EXPECT_EQ(firstLuma(), 0x33);
    EXPECT_EQ(vtable_.vaDestroyImage(&ctx_, again.image_id), VA_STATUS_SUCCESS);
}

TEST_F(VaSurfaceTest, ImagesWithResourcesAreCopiedByTheChipDevice)
{
    const VASurfaceID id = newSurface(64, 32);
    const VAImage image = createImage(VA_FOURCC_YUY2, 64, 32);
    // The image was created last, so its resource is the last creation.
    void *const imageResource = chip_.creations.back().handle;
    // On this path the rectangle keeps its place: 16 x 8 at 8,4 goes to 8,4 in the image as well,
    // while the planar path writes a crop at the image's 0,0.
    ASSERT_EQ(getImage(id, 8, 4, 16, 8, image.image_id), VA_STATUS_SUCCESS);
    // The destination is twice the source in both directions, so the put must pass both rectangles
    // on and leave the scaling to the blit.
    ASSERT_EQ(vtable_.vaPutImage(&ctx_, id, image.image_id, 0, 2, 16, 8, 10, 6, 32, 16),
              VA_STATUS_SUCCESS);
    ASSERT_EQ(chip_.blts.size(), 2u);
    // Rectangles are given as left, top, right, bottom with the far edges exclusive: 16 x 8 at 0,2
    // is {0, 2, 16, 10}, and 32 x 16 at 10,6 is {10, 6, 42, 22}.
    const struct {
        void *src;
        RECT srcRect;
        void *dst;
        RECT dstRect;
    } expected[] = {
        {surface(id)->pResource, {8, 4, 24, 12}, imageResource, {8, 4, 24, 12}},
        {imageResource, {0, 2, 16, 10}, surface(id)->pResource, {10, 6, 42, 22}},
    };
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const D3DDDIARG_BLT &blt = chip_.blts[i];
        EXPECT_EQ(blt.hSrcResource, expected[i].src);
        EXPECT_EQ(blt.hDstResource, expected[i].dst);
        EXPECT_EQ(std::memcmp(&blt.SrcRect, &expected[i].srcRect, sizeof(RECT)), 0);
        EXPECT_EQ(std::memcmp(&blt.DstRect, &expected[i].dstRect, sizeof(RECT)), 0);
    }
    chip_.FailNext(ChipOp::Blt, kqgtest::kChipBadArgument);
    // A failed blit must reach the caller as an error and not be swallowed.
    EXPECT_EQ(getImage(id, 0, 0, 16, 16, image.image_id), VA_STATUS_ERROR_OPERATION_FAILED);
}

// Nothing is copied for a derived image, a rectangle outside either picture or a planar
// image smaller than the surface it is put into.
TEST_F(VaSurfaceTest, CopiesThatDoNotFitAnswer18AndTouchNothing)
{
    const VASurfaceID id = newSurface(64, 32);
    const VAImage derived = derive(id);
    const VAImage small = createImage(VA_FOURCC_I420, 32, 32);
    const VAImage large = createImage(VA_FOURCC_I420, 64, 32);
    // Taken after the set-up, whose creations and blit are in the list too.
    const std::vector<ChipOp> before = chip_.calls;
    // The calls run while the array is being filled, from top to bottom, and the loop only looks
    // at their results. "Past the image" fails because 16 + 32 = 48 exceeds its width of 32, "past
    // the surface" because 16 + 17 = 33 exceeds 32. In the last case 0x7fffffff + 32 does not fit
    // in an int, so the bounds check must not wrap.
    const struct {
        const char *name;
        VAStatus status;
    } cases[] = {
        {"get into a derived image", getImage(id, 0, 0, 16, 16, derived.image_id)},
        {"put from a derived image",
         vtable_.vaPutImage(&ctx_, id, derived.image_id, 0, 0, 16, 16, 0, 0, 16, 16)},
        {"a planar image smaller than the surface", putWhole(id, small, 32, 32)},
        {"get past the image", getImage(id, 16, 0, 32, 16, small.image_id)},
        {"get past the surface", getImage(id, 0, 16, 16, 17, large.image_id)},
        {"get at a negative place", getImage(id, -1, 0, 16, 16, large.image_id)},
        {"get nothing", getImage(id, 0, 0, 0, 16, large.image_id)},
        {"put past the image",
         vtable_.vaPutImage(&ctx_, id, large.image_id, 1, 0, 64, 32, 0, 0, 64, 32)},
        {"put past the surface",
         vtable_.vaPutImage(&ctx_, id, large.image_id, 0, 0, 64, 32, 0, 0x7fffffff, 64, 32)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.status, VA_STATUS_ERROR_INVALID_PARAMETER) << c.name;
    // The list of calls is unchanged, so each refusal came before any lock, blit or creation.
    EXPECT_EQ(chip_.calls, before);
    // Unknown ids have statuses of their own, apart from the one for bad rectangles.
    EXPECT_EQ(getImage(0x4000777, 0, 0, 1, 1, large.image_id), VA_STATUS_ERROR_INVALID_SURFACE);
    EXPECT_EQ(getImage(id, 0, 0, 1, 1, 0x9000777), VA_STATUS_ERROR_INVALID_IMAGE);
}

TEST_F(VaSurfaceTest, AnImageWhoseCopyOrReadFailsAnswersTheFailure)
{
    const VASurfaceID id = newSurface(64, 32);
    // The first thing a derive needs here is the copy's resource, so this failure hits that
    // creation; the second attempt gets past it and fails at the blit, with a different status.
    chip_.FailNext(ChipOp::CreateResource, kOutOfMemory);
    VAImage image{};
    EXPECT_EQ(vtable_.vaDeriveImage(&ctx_, id, &image), static_cast<VAStatus>(VA_STATUS_ERROR_UNKNOWN));
    // The image started out zeroed, so the invalid id was written by the failed call.
    EXPECT_EQ(image.image_id, VA_INVALID_ID);
    chip_.FailNext(ChipOp::Blt, kqgtest::kChipBadArgument);
    EXPECT_EQ(vtable_.vaDeriveImage(&ctx_, id, &image), VA_STATUS_ERROR_OPERATION_FAILED);
    EXPECT_EQ(image.image_id, VA_INVALID_ID);
    EXPECT_TRUE(liveIds(&kqg_driver_data::image_heap).empty());

    const VAImage planar = createImage(VA_FOURCC_I420, 64, 32);
    // A planar read goes through a lock and not a blit, so this is the step that has to fail for
    // it.
    chip_.FailNext(ChipOp::Lock, kqgtest::kChipBadArgument);
    testing::internal::CaptureStderr();
    EXPECT_EQ(getImage(id, 0, 0, 64, 32, planar.image_id), VA_STATUS_ERROR_OPERATION_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kqg_drv_video error: kqg_driver_data::Lock Failed\n");
    EXPECT_EQ(vtable_.vaDeriveImage(&ctx_, 0x4000777, &image), VA_STATUS_ERROR_INVALID_SURFACE);
}

// While the display has an encode context, an NV12 surface nobody decoded into is given a
// CPU-accessible NV12 picture of its own instead of a copy.
TEST_F(VaSurfaceTest, ForTheEncoderASurfaceGetsACpuAccessiblePictureOfItsOwn)
{
    const VASurfaceID id = newSurface(100, 50);
    void *const gpu = surface(id)->pResource;
    // The context only has to exist: the surface has no decoding_context, and the derive below
    // then takes the encoder's way.
    createContext(VAProfileH264Main, VAEntrypointEncSlice, {id});
    const VAImage image = derive(id);
    const object_surface *s = surface(id);
    EXPECT_EQ(s->pCopyResource, nullptr);
    EXPECT_EQ(s->cpu_accessible, 1u);
    EXPECT_EQ(s->fourcc, VA_FOURCC_NV12);
    // The former resource is destroyed instead of being kept beside a copy, so the surface again
    // has one picture only.
    EXPECT_EQ(chip_.destroyedResources, std::vector<void *>{gpu});
    const auto &made = chip_.creations.back();
    EXPECT_EQ(made.handle, s->pResource);
    // The new picture is 128 wide, where the surface's first resource had 112, so pitch and chroma
    // offset must come from the new resource.
    EXPECT_EQ(made.surface.Width, 128u);
    EXPECT_EQ(made.surface.Height, 64u);
    EXPECT_EQ(image.pitches[0], pitchOf(128));
    EXPECT_EQ(image.offsets[1], pitchOf(128) * 64);
    // Nothing is carried over from the old resource; the picture is there for the application to
    // fill.
    EXPECT_TRUE(chip_.blts.empty());
    EXPECT_EQ(map(image.buf), resourceOf(id)->luma());
    unmap(image.buf);
}

// ---------------------------------------------------------------------------------------
// Locking surfaces

TEST_F(VaSurfaceTest, ASurfaceIsLockedOnceUntilItIsUnlocked)
{
    const VASurfaceID id = newSurface(200, 50);
    unsigned fourcc, lumaStride, uStride, vStride, lumaOffset, uOffset, vOffset, name;
    void *address = nullptr;
    // Wrapped so that the same request can be repeated in the three states the test goes through:
    // free, locked and free again.
    const auto lock = [&] {
        return vtable_.vaLockSurface(&ctx_, id, &fourcc, &lumaStride, &uStride, &vStride,
                                     &lumaOffset, &uOffset, &vOffset, &name, &address);
    };
    ASSERT_EQ(lock(), VA_STATUS_SUCCESS);
    EXPECT_EQ(fourcc, VA_FOURCC_NV12);
    // The stride is that of the 256-wide copy, not the 256-byte pitch of the surface's own
    // 208-wide resource.
    EXPECT_EQ(lumaStride, 320u);
    EXPECT_EQ(uStride, 320u);
    EXPECT_EQ(lumaOffset, 0u);
    EXPECT_EQ(uOffset, 320u * 64);
    EXPECT_EQ(address, chip_.resource(surface(id)->pCopyResource)->luma());
    // The name handed out is the id of the buffer behind the image that the lock derives.
    EXPECT_EQ(buffer(name)->derived_surface, id);
    // A lock is a derive and a map kept together, and locked_image remembers the image so that the
    // unlock can undo both.
    const VAImageID locked = surface(id)->locked_image;
    EXPECT_NE(locked, VA_INVALID_ID);

    // A set locked_image is what refuses the second lock.
    EXPECT_EQ(lock(), VA_STATUS_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(vtable_.vaUnlockSurface(&ctx_, id), VA_STATUS_SUCCESS);
    EXPECT_EQ(surface(id)->locked_image, VA_INVALID_ID);
    // The unlock destroys the image as well as unmapping it, so the image id taken above is dead.
    EXPECT_EQ(record<object_image>(&kqg_driver_data::image_heap, locked), nullptr);
    EXPECT_EQ(chip_.openLocks(), 0);
    EXPECT_EQ(lock(), VA_STATUS_SUCCESS);
    EXPECT_EQ(vtable_.vaUnlockSurface(&ctx_, id), VA_STATUS_SUCCESS);

    EXPECT_EQ(vtable_.vaUnlockSurface(&ctx_, id), VA_STATUS_ERROR_INVALID_PARAMETER);
    // The surface is free at this point, so it is the null address alone that is refused.
    EXPECT_EQ(vtable_.vaLockSurface(&ctx_, id, &fourcc, &lumaStride, &uStride, &vStride,
                                    &lumaOffset, &uOffset, &vOffset, &name, nullptr),
              VA_STATUS_ERROR_INVALID_PARAMETER);
    // For an unlock, an unknown surface counts as a bad parameter, not as an invalid surface.
    EXPECT_EQ(vtable_.vaUnlockSurface(&ctx_, 0x4000777), VA_STATUS_ERROR_INVALID_PARAMETER);
}

TEST_F(VaSurfaceTest, ALockWhoseMappingFailsLeavesTheSurfaceUnlocked)
{
    const VASurfaceID id = newSurface(64, 32);
    // The derive takes no lock, so it succeeds and the failure hits the mapping that follows. The
    // image made by then has to be destroyed again.
    chip_.FailNext(ChipOp::Lock, kqgtest::kChipBadArgument);
    unsigned fourcc, strides[3], offsets[3], name;
    void *address = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vtable_.vaLockSurface(&ctx_, id, &fourcc, &strides[0], &strides[1], &strides[2],
                                    &offsets[0], &offsets[1], &offsets[2], &name, &address),
              VA_STATUS_ERROR_OPERATION_FAILED);
    // Called only to end the capture; the text is not checked here.
    testing::internal::GetCapturedStderr();
    // Were the id left in place, each later lock of this surface would be refused.
    EXPECT_EQ(surface(id)->locked_image, VA_INVALID_ID);
    EXPECT_TRUE(liveIds(&kqg_driver_data::image_heap).empty());
}

// ---------------------------------------------------------------------------------------
// Buffers

TEST_F(VaSurfaceTest, BuffersOfTheAcceptedTypesHoldTheirElements)
{
    VABufferID id = VA_INVALID_ID;
    // A refused type must leave the id as it was, which the check after the loop shows for all
    // four at once.
    for (int type : {10, 20, 25, -1}) {
        EXPECT_EQ(vtable_.vaCreateBuffer(&ctx_, 0, static_cast<VABufferType>(type), 16, 1, nullptr, &id),
                  VA_STATUS_ERROR_UNSUPPORTED_BUFFERTYPE)
            << "type " << type;
    }
    EXPECT_EQ(id, VA_INVALID_ID);
    // 0x10000 x 0x10000 is 2 to the power of 32, which becomes 0 in 32 bits; multiplied that way,
    // the request would pass as an empty buffer.
    EXPECT_EQ(vtable_.vaCreateBuffer(&ctx_, 0, VASliceDataBufferType, 0x10000, 0x10000, nullptr, &id),
              VA_STATUS_ERROR_ALLOCATION_FAILED)
        << "4 GiB";

    const uint8_t data[3 * 4] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // vaCreateBuffer takes a non-const pointer, hence the cast. The bytes must be in the buffer
    // from the start, without a map and write by the application.
    ASSERT_EQ(vtable_.vaCreateBuffer(&ctx_, 0, VASliceParameterBufferType, 4, 3,
                                     const_cast<uint8_t *>(data), &id),
              VA_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(map(id), data, sizeof data), 0);
    unmap(id);
    VABufferType type;
    unsigned size = 0, count = 0;
    const auto info = [&] { return vtable_.vaBufferInfo(&ctx_, id, &type, &size, &count); };
    ASSERT_EQ(info(), VA_STATUS_SUCCESS);
    EXPECT_EQ(type, VASliceParameterBufferType);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(count, 3u);

    // The buffer was made for three elements and cannot grow, so four is refused with the value of
    // VA_STATUS_ERROR_UNKNOWN, while a smaller count is accepted below.
    EXPECT_EQ(vtable_.vaBufferSetNumElements(&ctx_, id, 4), static_cast<VAStatus>(0xffffffffu));
    ASSERT_EQ(info(), VA_STATUS_SUCCESS);
    EXPECT_EQ(count, 3u) << "unchanged";
    EXPECT_EQ(vtable_.vaBufferSetNumElements(&ctx_, id, 2), VA_STATUS_SUCCESS);
    ASSERT_EQ(info(), VA_STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    // The new count must reach the store too, not just the answer given by vaBufferInfo.
    EXPECT_EQ(buffer(id)->store->num_elements, 2u);

    EXPECT_EQ(vtable_.vaDestroyBuffer(&ctx_, id), VA_STATUS_SUCCESS);
    void *address = nullptr;
    const VABufferID gone = id;
    // After the destruction every call on the id must find nothing and answer with the same
    // status, the second destroy included.
    EXPECT_EQ(vtable_.vaDestroyBuffer(&ctx_, gone), VA_STATUS_ERROR_INVALID_BUFFER);
    EXPECT_EQ(vtable_.vaMapBuffer(&ctx_, gone, &address), VA_STATUS_ERROR_INVALID_BUFFER);
    EXPECT_EQ(vtable_.vaUnmapBuffer(&ctx_, gone), VA_STATUS_ERROR_INVALID_BUFFER);
    EXPECT_EQ(vtable_.vaBufferSetNumElements(&ctx_, gone, 1), VA_STATUS_ERROR_INVALID_BUFFER);
    EXPECT_EQ(vtable_.vaBufferInfo(&ctx_, gone, &type, &size, &count), VA_STATUS_ERROR_INVALID_BUFFER);
}

// Whatever size the application names, a coded buffer's element is 4160 bytes.
TEST_F(VaSurfaceTest, ACodedBufferHas4160BytesPerElement)
{
    // One size below 4160 and one far above it, so neither a minimum nor a maximum of the two
    // would pass.
    for (unsigned size : {16u, 100000u}) {
        VABufferID id = VA_INVALID_ID;
        ASSERT_EQ(vtable_.vaCreateBuffer(&ctx_, 0, VAEncCodedBufferType, size, 2, nullptr, &id),
                  VA_STATUS_SUCCESS);
        EXPECT_EQ(buffer(id)->store->element_size, 4160u);
        // The whole of both elements can be written.
        std::memset(map(id), 0x5a, 2 * 4160);
        unmap(id);
        EXPECT_EQ(vtable_.vaDestroyBuffer(&ctx_, id), VA_STATUS_SUCCESS);
    }
}

// A coded buffer asked with no elements is a coded buffer all the same: its mapping is the
// header of an empty segment with the segment's bytes behind it, not a single byte.
TEST_F(VaSurfaceTest, ACodedBufferOfNoElementsMapsTheHeaderOfAnEmptySegment)
{
    VABufferID id = VA_INVALID_ID;
    ASSERT_EQ(vtable_.vaCreateBuffer(&ctx_, 0, VAEncCodedBufferType, 16, 0, nullptr, &id), VA_STATUS_SUCCESS);
    // The resource for the coded data is made even with a count of zero.
    ASSERT_NE(buffer(id)->store->pCodedResource, nullptr) << "the coded data has its resource";
    auto *header = reinterpret_cast<_kqg_coded_buffer_segment *>(map(id));
    EXPECT_EQ(header->segment.size, 4096u);
    // The segment's data begins directly behind the header in the same mapping.
    EXPECT_EQ(header->segment.buf, header + 1);
    // The list ends with this one segment, so an application that follows next stops here.
    EXPECT_EQ(header->segment.next, nullptr);
    // All 4096 bytes that the header promises must be writable, although no element was asked for.
    std::memset(header + 1, 0x5a, 4096);
    unmap(id);
    EXPECT_EQ(vtable_.vaDestroyBuffer(&ctx_, id), VA_STATUS_SUCCESS);
}

}  // namespace
