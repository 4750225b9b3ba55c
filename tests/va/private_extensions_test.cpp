// The driver's private exports, called by name with a VA display as applications of the
// driver family call them: surfaces on V4L2 buffers, the surface-to-surface video-process
// blit and the hyper-decode switch over the recording chip device; GL sharing with no GL
// driver, with the system's libGL, and with a stand-in GL driver at the driver's fixed path.
#include <dlfcn.h>
#include <linux/videodev2.h>

#include <filesystem>

#include "present_fixture.h"

#include "emulator/kqg_emu.h"
#include "support/emulator_fixture.h"
#include "va/kqg_drv_video.h"
#include "va/kqg_private.h"
#include "va/kqg_surface.h"

namespace {

using kqgtest::ChipOp;

using CreateFromV4L2 = VAStatus(VADisplay, int, v4l2_format *, v4l2_buffer *, VASurfaceID *);
using VideoProcess = VAStatus(VADisplay, VASurfaceID, VASurfaceID *, short, short, unsigned short,
                              unsigned short, short, short, unsigned short, unsigned short,
                              VARectangle *, unsigned int, unsigned int);

// Reports any context as valid, so an export called with this display goes on to its real work.
int validDisplay(VADisplayContextP)
{
    return 1;
}

// The counterpart used by the invalid-display test: a zero answer is what marks the display as
// unusable.
int invalidDisplay(VADisplayContextP)
{
    return 0;
}

// A VA display on the test's driver context, as libva hands it to the application.
struct DisplayOf {
    // The rest of the context stays zeroed by the member's initialiser, which runs before this
    // body. The two kinds of display differ in nothing but the validity callback, so a refusal can
    // be traced to it alone.
    explicit DisplayOf(VADriverContext *ctx, bool valid = true)
    {
        context.vadpy_magic = VA_DISPLAY_MAGIC;
        context.pDriverContext = ctx;
        context.vaIsValid = valid ? validDisplay : invalidDisplay;
    }
    // The handle is the address of the member, so this object has to outlive every call that gets
    // the handle.
    VADisplay display() { return &context; }
    VADisplayContext context{};
};

// Describes a single-planar capture frame. Fields that a capture driver would also fill, such as
// the line pitch and the image size, stay zero, so an import has to manage with pixel format,
// width and height.
v4l2_format v4l2Format(uint32_t pixelFormat, uint32_t width, uint32_t height)
{
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.pixelformat = pixelFormat;
    format.fmt.pix.width = width;
    format.fmt.pix.height = height;
    return format;
}

// The offset is one arm of a union; the memory type set beside it tells the reader which arm holds
// the value.
v4l2_buffer v4l2Buffer(uint32_t offset)
{
    v4l2_buffer buffer{};
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.m.offset = offset;
    return buffer;
}

class VaPrivateExtensionsTest : public vatest::VaDoubleTest {
protected:
    template <typename T>
    T *get(const char *name)
    {
        return library_.Get<T>(name);
    }
    // Looks the record up in the surface heap. Tests check the result for null before they read
    // through it, since an id may name no live surface.
    object_surface *surface(VASurfaceID id)
    {
        return record<object_surface>(&kqg_driver_data::surface_heap, id);
    }
    // Format and buffer are taken by value, so the export is given pointers to copies that end
    // with this call; what a test can see afterwards is the id and the driver's own state.
    VAStatus importV4L2(v4l2_format format, v4l2_buffer buffer, VASurfaceID *id)
    {
        return get<CreateFromV4L2>("kqg_private_CreateSurfaceFromV4L2Buf")(vaDisplay_.display(), 3,
                                                                          &format, &buffer, id);
    }

    DisplayOf vaDisplay_{&ctx_};
};

TEST_F(VaPrivateExtensionsTest, AYuyvBufferBecomesAYuy2SurfaceOfTheFramesSize)
{
    // An invalid id asks the import for a new surface; the second import below passes a live id
    // and gets the same surface back.
    VASurfaceID id = VA_INVALID_SURFACE;
    ASSERT_EQ(importV4L2(v4l2Format(V4L2_PIX_FMT_YUYV, 352, 288), v4l2Buffer(0x4000), &id), 0);
    ASSERT_NE(surface(id), nullptr);
    EXPECT_EQ(surface(id)->fourcc, static_cast<uint32_t>(VA_FOURCC_YUY2));
    EXPECT_EQ(surface(id)->width, 352u);
    EXPECT_EQ(surface(id)->height, 288u);
    ASSERT_EQ(chip_.wraps.size(), 1u);
    // The offset set in the V4L2 buffer is what arrives at the chip device as the shared handle.
    EXPECT_EQ(chip_.wraps[0].sharedHandle, 0x4000u);
    EXPECT_EQ(chip_.wraps[0].width, 352u);
    EXPECT_EQ(chip_.wraps[0].height, 288u);
    EXPECT_EQ(chip_.wraps[0].format, 99u);
    EXPECT_EQ(surface(id)->pResource, chip_.wraps[0].hResource);

    // A re-import into the same surface gives the former wrapper back; the TPI slot does
    // the same as the export.
    void *former = surface(id)->pResource;
    // The table is filled by hand with the export of the matching name. The assignment compiles
    // just when the slot and the export have the same signature, and the call below then goes
    // through the slot with a driver context in place of a display.
    KQG_VA_TPI_TABLE tpi{};
    tpi.pfnCreateSurfaceFromV4L2Buf = get<VAStatus(VADriverContextP, int, v4l2_format *,
                                                   v4l2_buffer *, VASurfaceID *)>(
        "kqg_CreateSurfaceFromV4L2Buf");
    v4l2_format format = v4l2Format(V4L2_PIX_FMT_YUYV, 176, 144);
    v4l2_buffer buffer = v4l2Buffer(0x8000);
    // The id is both input and output, so its value is kept to show that the import did not
    // replace it.
    const VASurfaceID kept = id;
    ASSERT_EQ(tpi.pfnCreateSurfaceFromV4L2Buf(&ctx_, 3, &format, &buffer, &id), 0);
    EXPECT_EQ(id, kept);
    EXPECT_EQ(surface(id)->width, 176u);
    // The first wrapper must be destroyed when the surface takes the second one; with one live
    // resource left, nothing has leaked.
    EXPECT_EQ(chip_.destroyedResources.back(), former);
    EXPECT_EQ(chip_.liveResources(), 1u);
}

TEST_F(VaPrivateExtensionsTest, ABufferThatCannotBeImportedLeavesNothing)
{
    // The same variable serves both failing imports, so it also has to come through the first one
    // unchanged.
    VASurfaceID id = VA_INVALID_SURFACE;
    EXPECT_EQ(importV4L2(v4l2Format(V4L2_PIX_FMT_NV12, 352, 288), v4l2Buffer(0), &id),
              VA_STATUS_ERROR_UNSUPPORTED_RT_FORMAT);
    // The pixel format is refused before the chip device is asked to wrap anything.
    EXPECT_TRUE(chip_.wraps.empty());
    // Armed after the format check has been tested, so that the failure meets the YUYV import,
    // which gets as far as the wrap.
    chip_.FailNext(ChipOp::WrapResource, kqgtest::kChipBadArgument);
    testing::internal::CaptureStderr();
    EXPECT_EQ(importV4L2(v4l2Format(V4L2_PIX_FMT_YUYV, 352, 288), v4l2Buffer(0), &id),
              VA_STATUS_ERROR_OPERATION_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kqg_drv_video error: kqg_driver_data::CreateRTResource Failed\n");
    // By the time the wrap fails a surface record may exist, so the id, the heap and the resource
    // count are each checked for leftovers.
    EXPECT_EQ(id, VA_INVALID_SURFACE);
    EXPECT_TRUE(liveIds(&kqg_driver_data::surface_heap).empty());
    EXPECT_EQ(chip_.liveResources(), 0u);
}

TEST_F(VaPrivateExtensionsTest, AVideoProcessBlitIntoANewDestinationMakesAYuy2Surface)
{
    VASurfaceID source = VA_INVALID_SURFACE;
    ASSERT_EQ(createSurfaces(320, 240, &source), 0);
    auto *blit = get<VideoProcess>("kqg_video_process_private");
    // As with the import, an invalid destination id asks the blit to create the surface, here in
    // the size of the 100 by 60 destination rectangle.
    VASurfaceID destination = VA_INVALID_SURFACE;
    ASSERT_EQ(blit(vaDisplay_.display(), source, &destination, 8, 8, 100, 60, 0, 0, 100, 60, nullptr,
                   0, 0),
              0);
    ASSERT_NE(surface(destination), nullptr);
    EXPECT_EQ(surface(destination)->fourcc, static_cast<uint32_t>(VA_FOURCC_YUY2));
    EXPECT_EQ(surface(destination)->width, 100u);
    EXPECT_EQ(surface(destination)->height, 60u);
    // The allocation is larger than the surface it backs: 100 rounded up to a multiple of 16 is
    // 112, and 60 becomes 64. The surface record checked above keeps the unrounded 100 by 60.
    const auto &made = chip_.creations.back();
    EXPECT_EQ(made.surface.Width, 112u);
    EXPECT_EQ(made.surface.Height, 64u);
    ASSERT_EQ(chip_.renders.size(), 1u);
    EXPECT_EQ(chip_.renders[0].blt.hDstResource, surface(destination)->pResource);
    // The call gives a position and a size, the render a rectangle with right and bottom edges: 8
    // + 100 = 108 and 8 + 60 = 68.
    EXPECT_EQ(chip_.renders[0].current.SrcRect, (RECT{8, 8, 108, 68}));

    // The destination is now a live surface and the rectangles lie inside both surfaces, so the
    // clip list is what this call is refused for.
    VARectangle clip{0, 0, 1, 1};
    EXPECT_EQ(blit(vaDisplay_.display(), source, &destination, 0, 0, 10, 10, 0, 0, 10, 10, &clip, 1, 0),
              VA_STATUS_ERROR_INVALID_PARAMETER);
    // Two surfaces exist at this point; an id 50 past the source belongs to neither.
    EXPECT_EQ(blit(vaDisplay_.display(), source + 50, &destination, 0, 0, 10, 10, 0, 0, 10, 10,
                   nullptr, 0, 0),
              VA_STATUS_ERROR_INVALID_SURFACE);
    // Source and destination remain, so neither refused call added or removed a surface.
    EXPECT_EQ(liveIds(&kqg_driver_data::surface_heap).size(), 2u);
}

TEST_F(VaPrivateExtensionsTest, HyperDecodeReachesTheKernel)
{
    // Set-up may already have made escapes; the count taken here keeps them out of the search
    // below.
    const size_t before = kqg_emu_escape_count();
    EXPECT_EQ(get<VAStatus(VADisplay, int)>("vaSetHyperDecode")(vaDisplay_.display(), 1), 0);
    EXPECT_EQ(kqgtest::escapesOf(33, before).size(), 1u);
}

TEST_F(VaPrivateExtensionsTest, EveryExportRefusesAnInvalidDisplay)
{
    // Shares the driver context with the valid display, so what is refused is the display and not
    // a missing driver behind it.
    DisplayOf invalid(&ctx_, false);
    VADisplay dpy = invalid.display();
    VASurfaceID id = VA_INVALID_SURFACE;
    v4l2_format format = v4l2Format(V4L2_PIX_FMT_YUYV, 16, 16);
    v4l2_buffer buffer = v4l2Buffer(0);
    unsigned texture[3] = {};
    // The initialisers run in order, and all the exports are called before the first answer is
    // compared; one wrong answer therefore does not keep the others from being tried.
    const VAStatus answers[] = {
        get<VAStatus(VADisplay, int, void *)>("vaEnableSharing")(dpy, 1, nullptr),
        get<VAStatus(VADisplay, int)>("vaDisableSharing")(dpy, 1),
        get<VAStatus(VADisplay)>("vaSetSharing")(dpy),
        get<VAStatus(VADisplay, VASurfaceID, void *, short, short, unsigned short, unsigned short,
                     short, short, unsigned short, unsigned short)>("vaDriverDeriveTexture")(
            dpy, 0, texture, 0, 0, 1, 1, 0, 0, 1, 1),
        get<VAStatus(VADisplay, int)>("vaSetHyperDecode")(dpy, 1),
        get<CreateFromV4L2>("kqg_private_CreateSurfaceFromV4L2Buf")(dpy, 0, &format, &buffer, &id),
        get<VideoProcess>("kqg_video_process_private")(dpy, 0, &id, 0, 0, 1, 1, 0, 0, 1, 1,
                                                       nullptr, 0, 0),
    };
    for (VAStatus answer : answers)
        EXPECT_EQ(answer, VA_STATUS_ERROR_INVALID_DISPLAY);
    // The refusal has to come before any work: no export may have touched the chip device.
    EXPECT_TRUE(chip_.calls.empty());
}

// GL sharing on a display over the real chip device: without a GL driver, with the
// system's libGL (whose glXGetProcAddress hands out a do-nothing stub for any gl name),
// and with the stand-in GL driver at "/usr/lib/libGL.so.1". The GL driver, once loaded,
// stays for the process: the phases run in this one case, in this order.
class VaSharingTest : public vatest::VaDisplayTest {
protected:
    VAStatus enable() { return get<VAStatus(VADisplay, int, void *)>("vaEnableSharing")(dpy(), 1, display_); }
    VAStatus disable() { return get<VAStatus(VADisplay, int)>("vaDisableSharing")(dpy(), 1); }
    VAStatus set() { return get<VAStatus(VADisplay)>("vaSetSharing")(dpy()); }
    // Gives null while no sharing is enabled. It reads through the driver data, so it must not be
    // called once that is gone, as it is near the end of the test.
    KQG_SHARE_ENTRY *entry()
    {
        return static_cast<KQG_SHARE_ENTRY *>(driverData()->m_pShareInterface);
    }
    template <typename T>
    T *get(const char *name)
    {
        return library_.Get<T>(name);
    }
    VADisplay dpy() { return displayOf_.display(); }

    DisplayOf displayOf_{&ctx_};
};

TEST_F(VaSharingTest, SharingNeedsTheFamilysGLDriverAndRebuildsTheDisplayOnItsDevice)
{
    // A writable layer over /usr/lib, without a GL driver at the fixed path; the layer shows
    // the machine's /usr/lib/dri again, so the profile goes into it.
    ASSERT_TRUE(mounts_.WritableLayer("/usr/lib"));
    // A missing file is no error for this call, so the test also runs on a machine without one.
    std::filesystem::remove("/usr/lib/libGL.so.1");
    std::filesystem::create_directories("/usr/lib/dri");
    std::filesystem::copy_file(lib_ + "/KQEApp.cfg", "/usr/lib/dri/KQEApp.cfg",
                               std::filesystem::copy_options::overwrite_existing);

    // The call fails for want of a GL driver, yet the entry is made and the display registered in
    // it; the checks below rely on that.
    EXPECT_EQ(enable(), static_cast<VAStatus>(-1));
    ASSERT_NE(entry(), nullptr);
    EXPECT_EQ(entry()->pShareInterface, nullptr);
    EXPECT_EQ(entry()->displayCount, 1);
    EXPECT_EQ(entry()->displays[0], display_);
    kqg_driver_data *before = driverData();
    EXPECT_EQ(set(), VA_STATUS_ERROR_OPERATION_FAILED) << "no interface: nothing changes";
    EXPECT_EQ(driverData(), before);
    // The first call took one slot, so this loop fills the rest. Every call passes the same
    // display, which shows that a repeated display takes a slot of its own.
    for (int i = 1; i < KQG_SHARE_DISPLAYS; ++i)
        enable();
    // The answer is -1 with or without a free slot, so the refusal can be seen only in the count.
    EXPECT_EQ(enable(), static_cast<VAStatus>(-1));
    EXPECT_EQ(entry()->displayCount, KQG_SHARE_DISPLAYS) << "a sixth display is not registered";
    // One call drops the whole entry, however many times sharing was enabled.
    EXPECT_EQ(disable(), 0);
    EXPECT_EQ(driverData()->m_pShareInterface, nullptr);

    // Runs only where the loader finds a libGL elsewhere. Opened globally, its symbols are visible
    // to look-ups in the whole process, and a non-null address from it must not be taken for a
    // usable interface.
    if (void *system = dlopen("libGL.so.1", RTLD_NOW | RTLD_GLOBAL)) {
        EXPECT_EQ(enable(), static_cast<VAStatus>(-1)) << "the system's libGL";
        EXPECT_EQ(entry()->pShareInterface, nullptr);
        EXPECT_EQ(disable(), 0);
        dlclose(system);
    }

    // This copy would throw if the target existed, so it depends on the removal at the start of
    // the test.
    std::filesystem::copy_file(KQG_STAND_IN_GL, "/usr/lib/libGL.so.1");
    ASSERT_EQ(enable(), 0);
    ASSERT_NE(entry()->pShareInterface, nullptr);

    VAConfigID config = VA_INVALID_ID;
    // Two configurations are made into one variable, which ends up holding the second id. The
    // rebuilt heap hands out the first id again, so a single configuration could not show whether
    // the old ones are gone.
    ASSERT_EQ(vtable_.vaCreateConfig(&ctx_, VAProfileMPEG2Main, VAEntrypointVLD, nullptr, 0, &config),
              0);
    ASSERT_EQ(vtable_.vaCreateConfig(&ctx_, VAProfileMPEG2Main, VAEntrypointVLD, nullptr, 0, &config),
              0);
    // The stand-in answers the device the display runs on now.
    void *gl = dlopen("/usr/lib/libGL.so.1", RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD returns a handle only for a library already in the process, so this proves that
    // enabling loaded it. It also adds a reference, which has to be dropped before the unload
    // check can succeed.
    ASSERT_NE(gl, nullptr);
    auto *setDevice = reinterpret_cast<void (*)(void *, const void *, const void *)>(
        dlsym(gl, "kqg_stand_in_gl_set_device"));
    __VideoOSDeviceRec *device = driverData()->m_videoService.pOSDevice;
    setDevice(device->pDevice, device->deviceInfo, driverData()->m_videoService.pDisplayInfo);
    ASSERT_EQ(set(), 0);
    EXPECT_EQ(driverData()->m_videoService.glShared, 1u);
    EXPECT_EQ(entry()->pShareInterface != nullptr, true) << "the share entry is kept";
    VAConfigID again = VA_INVALID_ID;
    ASSERT_EQ(vtable_.vaCreateConfig(&ctx_, VAProfileMPEG2Main, VAEntrypointVLD, nullptr, 0, &again),
              0);
    EXPECT_EQ(again, static_cast<VAConfigID>(0x1000000)) << "the heaps start again";
    EXPECT_EQ(vtable_.vaDestroyConfig(&ctx_, config), VA_STATUS_ERROR_INVALID_CONFIG)
        << "the second configuration made before is gone";

    // A texture is filled from a surface through the chip device's GL operations.
    {
        // The double lives in this block only. The surface is created and destroyed while it is in
        // place, and the real device is put back before the double ends.
        kqgtest::ChipDeviceDouble chip;
        ChipDevice *real = driverData()->m_videoService.pChipDevice;
        driverData()->m_videoService.pChipDevice = &chip;
        VASurfaceID surface = VA_INVALID_SURFACE;
        ASSERT_EQ(vtable_.vaCreateSurfaces(&ctx_, 64, 32, VA_RT_FORMAT_YUV420, 1, &surface), 0);
        unsigned texture[3] = {0xde1, 2, 3};
        // The last rectangle is all zeros, yet the blit checked below covers 64 by 32, the size of
        // the surface.
        EXPECT_EQ(get<VAStatus(VADisplay, VASurfaceID, void *, short, short, unsigned short,
                               unsigned short, short, short, unsigned short, unsigned short)>(
                      "vaDriverDeriveTexture")(dpy(), surface, texture, 0, 0, 64, 32, 0, 0, 0, 0),
                  0);
        ASSERT_EQ(chip.textures.size(), 1u);
        EXPECT_EQ(chip.textures[0].pTexture, texture);
        EXPECT_EQ(chip.textures[0].display, display_);
        ASSERT_EQ(chip.blts.size(), 1u);
        EXPECT_EQ(chip.blts[0].DstRect.right, 64);
        EXPECT_EQ(chip.blts[0].DstRect.bottom, 32);
        // The texture's wrapper lasts for one call: it is released and destroyed once before the
        // export returns.
        EXPECT_EQ(chip.releasedObjects.size(), 1u);
        EXPECT_EQ(chip.count(ChipOp::DestroyResourceForGLTexture), 1u);
        vtable_.vaDestroySurfaces(&ctx_, &surface, 1);
        EXPECT_EQ(chip.liveResources(), 0u);
        driverData()->m_videoService.pChipDevice = real;
    }

    // Without a device to run on, the rebuilt display cannot be created: every operation
    // then fails, terminate succeeds, and the interface is still given back.
    setDevice(nullptr, nullptr, nullptr);
    EXPECT_EQ(set(), VA_STATUS_ERROR_OPERATION_FAILED);
    // From here on the helpers that read the driver data cannot be used; the remaining calls go
    // through the context and the exports.
    EXPECT_EQ(ctx_.pDriverData, nullptr);
    EXPECT_EQ(vtable_.vaCreateConfig(&ctx_, VAProfileMPEG2Main, VAEntrypointVLD, nullptr, 0, &again),
              VA_STATUS_ERROR_OPERATION_FAILED);
    EXPECT_EQ(disable(), 0);
    EXPECT_EQ(vtable_.vaTerminate(&ctx_), 0);
    // Drops the test's own reference; while it was held, the library would stay loaded whatever
    // the driver did.
    dlclose(gl);

    // Unloaded, the GL driver leaves the process, and the next look-up opens it again.
    get<void()>("__vaUnLoadGLDriver")();
    EXPECT_EQ(dlopen("/usr/lib/libGL.so.1", RTLD_NOW | RTLD_NOLOAD), nullptr);
    // A second unload, with nothing loaded, has to be harmless.
    get<void()>("__vaUnLoadGLDriver")();
    testing::internal::CaptureStderr();
    // The look-up loads the library by itself, without sharing being enabled first, and the
    // captured line shows a single attempt at the fixed path.
    EXPECT_NE(get<void *(const char *)>("__vaGetGLProcAddress")(KQG_GL_SHARE_INIT), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Trying to open /usr/lib/libGL.so.1\n");
    get<void()>("__vaUnLoadGLDriver")();
}

}  // namespace
