// libFuzzer target: the VA-API image and subpicture calls in the order a program of
// operations gives them (va_image_program.h describes it), through libva's public entry
// points on a display of a private X server, over the tree's VA-API driver (instrumented in
// the fuzz tree like every source) and the preloaded kernel-module emulator: surfaces made
// and destroyed, images made, derived, copied to and from surfaces, mapped and written,
// subpictures made, given images, associated, presented and destroyed, with identifiers
// of live, destroyed and made-up objects and rectangles inside, across and far outside
// their pictures. Findings are the sanitizers' and libFuzzer's, and the harness's own:
// an image whose data size reaches past the memory its mapping hands out, and resources
// a program's objects leave behind once all of them are destroyed.
#include <X11/Xlib.h>
#include <va/va.h>
#include <va/va_x11.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "emulator/kqg_emu.h"
#include "tools/fuzz/emulator_preload.h"
#include "tools/fuzz/program_reader.h"
#include "tools/fuzz/va_fuzz_display.h"
#include "tools/fuzz/va_image_program.h"

namespace {

using namespace kqgfuzz;

// Pictures larger than this many pixels are not asked for: the fuzzing is of the driver's
// bookkeeping, not of the allocator's limits.
constexpr uint64_t kMaxPixels = 4096 * 2304;
constexpr unsigned kWindowWidth = 320, kWindowHeight = 240;
// Allocation handles probed past the last one found before the census gives up.
constexpr uint32_t kProbeGap = 4096;
constexpr uint32_t kFirstAllocationHandle = 0x40000001;

// Surface fourccs besides the render-target formats, and image fourccs besides the
// driver's lists: formats the driver knows elsewhere and some it does not.
constexpr uint32_t kSurfaceFourccs[] = {
    VA_FOURCC_NV12, VA_FOURCC_YUY2, VA_FOURCC_AYUV, VA_FOURCC_UYVY, VA_FOURCC_YV12,
    VA_FOURCC_RGBA, VA_FOURCC_BGRA, VA_FOURCC('I', 'A', '4', '4'), VA_RT_FORMAT_RGB32,
    VA_RT_FORMAT_YUV400, VA_FOURCC_P010};
constexpr uint32_t kExtraImageFourccs[] = {
    VA_FOURCC_UYVY, VA_FOURCC('I', 'A', '8', '8'), VA_FOURCC('A', 'I', '8', '8'),
    VA_FOURCC_ARGB, VA_FOURCC_ABGR, VA_FOURCC_AYUV, VA_FOURCC_RGBA, VA_FOURCC_BGRA,
    VA_FOURCC_P010, VA_FOURCC_422H, 0};

// The emulator's allocations, found by their handles, which it hands out in increasing
// order: the memory a mapping hands out lies in one of them.
class AllocationCensus {
public:
    void init()
    {
        count_ = reinterpret_cast<size_t (*)()>(EmulatorFunction("kqg_emu_allocation_count"));
        get_ = reinterpret_cast<int (*)(uint32_t, kqg_emu_allocation *)>(EmulatorFunction("kqg_emu_get_allocation"));
    }
    size_t count() const { return count_(); }
    // The allocation whose memory holds `address`; false when none does (a CPU buffer).
    bool holding(const void *address, kqg_emu_allocation *found)
    {
        refresh();
        const auto *byte = static_cast<const uint8_t *>(address);
        for (uint32_t handle : live_) {
            kqg_emu_allocation allocation;
            if (get_(handle, &allocation) != 0)
                continue;
            const auto *memory = static_cast<const uint8_t *>(allocation.memory);
            if (byte >= memory && byte < memory + std::max<uint32_t>(allocation.size, 1)) {
                *found = allocation;
                return true;
            }
        }
        return false;
    }

private:
    void refresh()
    {
        kqg_emu_allocation allocation;
        live_.erase(std::remove_if(live_.begin(), live_.end(),
                                   [&](uint32_t handle) { return get_(handle, &allocation) != 0; }),
                    live_.end());
        for (uint32_t misses = 0; live_.size() < count_() && misses < kProbeGap; ++next_) {
            if (get_(next_, &allocation) == 0) {
                live_.push_back(next_);
                misses = 0;
            } else {
                ++misses;
            }
        }
    }

    size_t (*count_)() = nullptr;
    int (*get_)(uint32_t, kqg_emu_allocation *) = nullptr;
    uint32_t next_ = kFirstAllocationHandle;
    std::vector<uint32_t> live_;
};

struct Harness {
    VADisplay display = nullptr;
    Window window = 0;
    std::vector<VAImageFormat> imageFormats, subpictureFormats;
    AllocationCensus census;
};

Harness &harness()
{
    static Harness h;
    return h;
}

// One run of a program: the objects it made, destroyed at its end.
class Run {
public:
    explicit Run(Harness &h) : h_(h), dpy_(h.display) {}
    ~Run();
    void step(ProgramReader &in);

private:
    uint32_t pick(const ObjectKind &kind, uint8_t ref) const;
    VASurfaceID surface(ProgramReader &in) const { return pick(surfaces_, in.u8()); }
    VAImageID image(ProgramReader &in) const { return pick(images_, in.u8()); }
    VASubpictureID subpicture(ProgramReader &in) const { return pick(subpictures_, in.u8()); }
    const VAImage *imageRecord(VAImageID id) const;
    VAImage *imageRecord(VAImageID id);
    void pictureSize(uint32_t id, unsigned *width, unsigned *height) const;
    VARectangle rect(ProgramReader &in, uint32_t picture) const;
    uint32_t surfaceFormat(ProgramReader &in) const;
    VAImageFormat imageFormat(ProgramReader &in) const;
    int imageSide(uint16_t value) const;

    void createSurfaces(ProgramReader &in);
    void destroySurface(VASurfaceID id);
    void createImage(ProgramReader &in);
    void remember(const VAImage &image);
    void deriveImage(ProgramReader &in);
    void destroyImage(VAImageID id);
    void getImage(ProgramReader &in);
    void putImage(ProgramReader &in);
    void mapImage(ProgramReader &in);
    void destroyImageBuffer(ProgramReader &in);
    void createSubpicture(ProgramReader &in);
    void associate(ProgramReader &in, bool with);
    void destroySubpicture(VASubpictureID id);
    void putSurface(ProgramReader &in);
    void checkMapping(const VAImage &image, const void *address);

    Harness &h_;
    VADisplay dpy_;
    ObjectKind surfaces_, images_, subpictures_;
    std::vector<VAImage> imageRecords_;
    std::vector<std::pair<unsigned, unsigned>> surfaceSizes_;
    std::vector<VASurfaceID> surfaceIds_;
};

uint32_t Run::pick(const ObjectKind &kind, uint8_t ref) const
{
    return kind.pick(ref, {&surfaces_, &images_, &subpictures_});
}

const VAImage *Run::imageRecord(VAImageID id) const
{
    for (const VAImage &image : imageRecords_)
        if (image.image_id == id)
            return &image;
    return nullptr;
}

VAImage *Run::imageRecord(VAImageID id)
{
    return const_cast<VAImage *>(std::as_const(*this).imageRecord(id));
}

// The size of the surface or image `id` names; 0 x 0 for any other identifier.
void Run::pictureSize(uint32_t id, unsigned *width, unsigned *height) const
{
    *width = *height = 0;
    if (const VAImage *image = imageRecord(id)) {
        *width = image->width;
        *height = image->height;
    }
    for (size_t i = 0; i < surfaceIds_.size(); ++i)
        if (surfaceIds_[i] == id) {
            *width = surfaceSizes_[i].first;
            *height = surfaceSizes_[i].second;
        }
}

// A rectangle as read, with its shape applied; the whole picture is that of `picture`.
VARectangle Run::rect(ProgramReader &in, uint32_t picture) const
{
    VARectangle r;
    r.x = in.read<int16_t>();
    r.y = in.read<int16_t>();
    r.width = in.u16();
    r.height = in.u16();
    switch (in.u8() & 3) {
    case kShapeWhole: {
        unsigned width, height;
        pictureSize(picture, &width, &height);
        r = VARectangle{0, 0, static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
        break;
    }
    case kShapeFarNegative:
        r.x = static_cast<int16_t>(INT16_MIN + (r.x & 0xff));
        r.y = static_cast<int16_t>(INT16_MIN + (r.y & 0xff));
        break;
    case kShapeHuge:
        r.width = static_cast<uint16_t>(UINT16_MAX - (r.width & 0xff));
        r.height = static_cast<uint16_t>(UINT16_MAX - (r.height & 0xff));
        break;
    default:
        break;
    }
    return r;
}

uint32_t Run::surfaceFormat(ProgramReader &in) const
{
    const uint8_t choice = in.u8();
    switch (choice) {
    case kFormatYuv420:
        return VA_RT_FORMAT_YUV420;
    case kFormatYuv422:
        return VA_RT_FORMAT_YUV422;
    case kFormatYuv444:
        return VA_RT_FORMAT_YUV444;
    case kFormatRaw:
        return in.u32();
    default:
        return kSurfaceFourccs[(choice - kFormatFourcc) % std::size(kSurfaceFourccs)];
    }
}

VAImageFormat Run::imageFormat(ProgramReader &in) const
{
    const uint8_t choice = in.u8();
    VAImageFormat format{};
    if (choice < kFourccSubpictureFormat && !h_.imageFormats.empty()) {
        format = h_.imageFormats[choice % h_.imageFormats.size()];
    } else if (choice < kFourccExtra && !h_.subpictureFormats.empty()) {
        format = h_.subpictureFormats[choice % h_.subpictureFormats.size()];
    } else if (choice < kFourccRaw) {
        format.fourcc = kExtraImageFourccs[choice % std::size(kExtraImageFourccs)];
    } else {
        format.fourcc = in.u32();
        format.byte_order = choice & 1 ? VA_MSB_FIRST : VA_LSB_FIRST;
    }
    return format;
}

int Run::imageSide(uint16_t value) const
{
    switch (value) {
    case kSizeMinusOne:
        return -1;
    case kSizeAboveLimit:
        return 65536;
    case kSizeIntMax:
        return INT_MAX;
    default:
        return value;
    }
}

void Run::createSurfaces(ProgramReader &in)
{
    const uint32_t format = surfaceFormat(in);
    const unsigned width = in.u16(), height = in.u16();
    const unsigned count = in.u8() % 4 + 1;
    if (surfaces_.live.size() + count > kMaxLive || uint64_t{width} * height > kMaxPixels)
        return;
    VASurfaceID made[4];
    if (vaCreateSurfaces(dpy_, format, width, height, made, count, nullptr, 0) != VA_STATUS_SUCCESS)
        return;
    for (unsigned i = 0; i < count; ++i) {
        surfaces_.add(made[i]);
        surfaceIds_.push_back(made[i]);
        surfaceSizes_.emplace_back(width, height);
    }
}

void Run::destroySurface(VASurfaceID id)
{
    if (vaDestroySurfaces(dpy_, &id, 1) == VA_STATUS_SUCCESS)
        surfaces_.forget(id);
}

void Run::createImage(ProgramReader &in)
{
    VAImageFormat format = imageFormat(in);
    const int width = imageSide(in.u16()), height = imageSide(in.u16());
    if (images_.full() || (width > 0 && height > 0 && uint64_t(width) * uint64_t(height) > kMaxPixels))
        return;
    VAImage image{};
    if (vaCreateImage(dpy_, &format, width, height, &image) != VA_STATUS_SUCCESS)
        return;
    remember(image);
}

void Run::remember(const VAImage &image)
{
    images_.add(image.image_id);
    imageRecords_.push_back(image);
}

void Run::deriveImage(ProgramReader &in)
{
    const VASurfaceID id = surface(in);
    VAImage image{};
    if (images_.full() || vaDeriveImage(dpy_, id, &image) != VA_STATUS_SUCCESS)
        return;
    remember(image);
    // What an application does next with a derived image: maps it and reads or writes its
    // pixels, all data-size bytes of them.
    void *address = nullptr;
    if (vaMapBuffer(dpy_, image.buf, &address) == VA_STATUS_SUCCESS && address) {
        checkMapping(image, address);
        vaUnmapBuffer(dpy_, image.buf);
    }
}

void Run::destroyImage(VAImageID id)
{
    if (vaDestroyImage(dpy_, id) != VA_STATUS_SUCCESS)
        return;
    images_.forget(id);
    imageRecords_.erase(std::remove_if(imageRecords_.begin(), imageRecords_.end(),
                                       [&](const VAImage &image) { return image.image_id == id; }),
                        imageRecords_.end());
}

void Run::getImage(ProgramReader &in)
{
    const VASurfaceID s = surface(in);
    const VAImageID i = image(in);
    const VARectangle r = rect(in, s);
    vaGetImage(dpy_, s, r.x, r.y, r.width, r.height, i);
}

void Run::putImage(ProgramReader &in)
{
    const VASurfaceID s = surface(in);
    const VAImageID i = image(in);
    const VARectangle src = rect(in, i), dst = rect(in, s);
    vaPutImage(dpy_, s, i, src.x, src.y, src.width, src.height, dst.x, dst.y, dst.width, dst.height);
}

// The image's whole data size must lie in the memory the mapping handed out: an
// allocation of the emulator, or (outside all of them) a CPU buffer the sanitizer watches.
void Run::checkMapping(const VAImage &image, const void *address)
{
    kqg_emu_allocation allocation;
    if (!h_.census.holding(address, &allocation))
        return;
    const uint64_t offset = static_cast<const uint8_t *>(address) - static_cast<const uint8_t *>(allocation.memory);
    if (offset + image.data_size > allocation.size)
        FuzzFinding("image of fourcc %#llx: %llu bytes mapped at an offset of %llu into a smaller allocation",
                image.format.fourcc, image.data_size, offset);
}

void Run::mapImage(ProgramReader &in)
{
    const VAImage *record = imageRecord(image(in));
    const uint8_t fill = in.u8(), mode = in.u8();
    if (!record)
        return;
    void *address = nullptr;
    if (vaMapBuffer(dpy_, record->buf, &address) != VA_STATUS_SUCCESS || !address)
        return;
    checkMapping(*record, address);
    auto *pixels = static_cast<uint8_t *>(address);
    if (mode & kMapRead) {
        volatile uint8_t sum = 0;
        for (uint32_t k = 0; k < record->data_size; ++k)
            sum = static_cast<uint8_t>(sum + pixels[k]);
    } else {
        std::memset(pixels, fill, record->data_size);
    }
    if (!(mode & kMapKeep))
        vaUnmapBuffer(dpy_, record->buf);
}

// The identifier of the image's buffer may go to the next buffer made: the harness maps
// it no more, since it no longer knows what mapping it gives.
void Run::destroyImageBuffer(ProgramReader &in)
{
    VAImage *record = imageRecord(image(in));
    if (record && vaDestroyBuffer(dpy_, record->buf) == VA_STATUS_SUCCESS)
        record->buf = VA_INVALID_ID;
}

void Run::createSubpicture(ProgramReader &in)
{
    const VAImageID i = image(in);
    VASubpictureID id = VA_INVALID_ID;
    if (!subpictures_.full() && vaCreateSubpicture(dpy_, i, &id) == VA_STATUS_SUCCESS)
        subpictures_.add(id);
}

void Run::associate(ProgramReader &in, bool with)
{
    const VASubpictureID id = subpicture(in);
    VASurfaceID targets[4];
    const unsigned count = in.u8() % 5;
    for (unsigned k = 0; k < count; ++k)
        targets[k] = surface(in);
    if (!with) {
        vaDeassociateSubpicture(dpy_, id, targets, static_cast<int>(count));
        return;
    }
    // The source is of the subpicture's image, which the harness knows only by the image
    // the program names next.
    const VAImageID of = image(in);
    const VARectangle src = rect(in, of), dst = rect(in, count ? targets[0] : VA_INVALID_ID);
    vaAssociateSubpicture(dpy_, id, targets, static_cast<int>(count), src.x, src.y, src.width, src.height,
                          dst.x, dst.y, dst.width, dst.height, in.u8());
}

void Run::destroySubpicture(VASubpictureID id)
{
    if (vaDestroySubpicture(dpy_, id) == VA_STATUS_SUCCESS)
        subpictures_.forget(id);
}

void Run::putSurface(ProgramReader &in)
{
    const VASurfaceID s = surface(in);
    const VARectangle src = rect(in, s);
    VARectangle dst = rect(in, VA_INVALID_ID);
    if (!dst.width || !dst.height)
        dst = VARectangle{0, 0, kWindowWidth, kWindowHeight};
    vaPutSurface(dpy_, s, h_.window, src.x, src.y, src.width, src.height, dst.x, dst.y, dst.width, dst.height,
                 nullptr, 0, in.u8() & 3);
}

void Run::step(ProgramReader &in)
{
    switch (in.u8() % kOpCount) {
    case kOpCreateSurfaces:
        return createSurfaces(in);
    case kOpDestroySurface:
        return destroySurface(surface(in));
    case kOpCreateImage:
        return createImage(in);
    case kOpDeriveImage:
        return deriveImage(in);
    case kOpDestroyImage:
        return destroyImage(image(in));
    case kOpGetImage:
        return getImage(in);
    case kOpPutImage:
        return putImage(in);
    case kOpMapImage:
        return mapImage(in);
    case kOpDestroyImageBuffer:
        return destroyImageBuffer(in);
    case kOpCreateSubpicture:
        return createSubpicture(in);
    case kOpSetSubpictureImage: {
        const VASubpictureID id = subpicture(in);
        vaSetSubpictureImage(dpy_, id, image(in));
        return;
    }
    case kOpAssociate:
        return associate(in, true);
    case kOpDeassociate:
        return associate(in, false);
    case kOpDestroySubpicture:
        return destroySubpicture(subpicture(in));
    case kOpChromakey: {
        const VASubpictureID id = subpicture(in);
        const uint32_t low = in.u32(), high = in.u32();
        vaSetSubpictureChromakey(dpy_, id, low, high, in.u32());
        return;
    }
    case kOpGlobalAlpha: {
        const VASubpictureID id = subpicture(in);
        const uint8_t alpha = in.u8();
        const float value = alpha == 0xfd   ? NAN
                            : alpha == 0xfe ? INFINITY
                            : alpha == 0xff ? -1.0f
                                            : static_cast<float>(alpha) / 255.0f;
        vaSetSubpictureGlobalAlpha(dpy_, id, value);
        return;
    }
    case kOpSetPalette: {
        const VAImageID id = image(in);
        unsigned char palette[256 * 4];
        const uint8_t seed = in.u8();
        for (size_t k = 0; k < sizeof palette; ++k)
            palette[k] = static_cast<unsigned char>(seed + k * 7);
        vaSetImagePalette(dpy_, id, palette);
        return;
    }
    case kOpPutSurface:
        return putSurface(in);
    default:
        return;
    }
}

// Everything the program left goes: subpictures, images, then surfaces.
Run::~Run()
{
    for (VASubpictureID id : std::vector<VASubpictureID>(subpictures_.live))
        vaDestroySubpicture(dpy_, id);
    for (VAImageID id : std::vector<VAImageID>(images_.live))
        vaDestroyImage(dpy_, id);
    if (!surfaces_.live.empty())
        vaDestroySurfaces(dpy_, surfaces_.live.data(), static_cast<int>(surfaces_.live.size()));
}

void run(Harness &h, const uint8_t *data, size_t size)
{
    ProgramReader in(data, size);
    Run program(h);
    while (!in.done())
        program.step(in);
}

// A program that makes every kind of object once, so that what the driver and the chip
// device keep from their first use is there before the first census.
void warmUp(Harness &h)
{
    ImageProgram p;
    p.op(kOpCreateSurfaces).u8(kFormatYuv420).u16(64).u16(48).u8(0);
    p.op(kOpCreateImage).u8(kFourccSubpictureFormat + 4).u16(64).u16(48);
    p.op(kOpCreateImage).u8(kFourccImageFormat + 2).u16(64).u16(48);
    p.op(kOpPutImage).u8(0).u8(1).rect({}).rect({});
    p.op(kOpGetImage).u8(0).u8(1).rect({});
    p.op(kOpDeriveImage).u8(0);
    p.op(kOpCreateSubpicture).u8(0);
    p.op(kOpAssociate).u8(0).u8(1).u8(0).u8(0).rect({}).rect({}).u8(0);
    p.op(kOpPutSurface).u8(0).rect({}).rect({}).u8(0);
    run(h, p.bytes().data(), p.bytes().size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    kqgfuzz::PreloadEmulatorInTargetOnly(*argv);
    Harness &h = harness();
    h.census.init();
    Display *x11 = nullptr;
    h.display = VaFuzzDisplay(&x11);
    h.window = XCreateSimpleWindow(x11, DefaultRootWindow(x11), 0, 0, kWindowWidth, kWindowHeight, 0, 0, 0);
    XMapWindow(x11, h.window);
    XSync(x11, False);
    h.imageFormats.resize(static_cast<size_t>(vaMaxNumImageFormats(h.display)));
    int images = 0;
    if (vaQueryImageFormats(h.display, h.imageFormats.data(), &images) == VA_STATUS_SUCCESS)
        h.imageFormats.resize(static_cast<size_t>(images));
    h.subpictureFormats.resize(static_cast<size_t>(vaMaxNumSubpictureFormats(h.display)));
    std::vector<unsigned int> flags(h.subpictureFormats.size());
    unsigned int subpictures = 0;
    if (vaQuerySubpictureFormats(h.display, h.subpictureFormats.data(), flags.data(), &subpictures) ==
        VA_STATUS_SUCCESS)
        h.subpictureFormats.resize(subpictures);
    warmUp(h);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Harness &h = harness();
    const size_t before = h.census.count();
    run(h, data, size);
    const size_t after = h.census.count();
    if (after > before)
        FuzzFinding("%llu allocations left behind once the program's objects are destroyed (%llu before it)",
                after - before, before);
    return 0;
}
