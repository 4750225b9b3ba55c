/*
 * Builds the environment of the VDPAU tests in layers: the emulated kernel with the library
 * loaded, then namespaces and an X display, then a device, and finally a device whose chip device
 * is a recording double. Each SetUp runs its base first and adds its own layer, and each TearDown
 * removes its layer before calling its base, since destroying objects needs the library still
 * loaded. A skip or fatal failure in a base SetUp stops the layers above it. The make helpers
 * record successful handles for TearDown, and the render helpers turn byte strings into VDPAU
 * bitstream buffers.
 */
#include "vdpau_fixture.h"

#include "vdpau/VdpDeviceImp.h"
#include "vdpau/vdp_object_map.h"

extern "C" {
__attribute__((visibility("default"))) float vo_fps = 0.0f;
}

namespace vdputest {

void VdpauLibraryTest::SetUp()
{
    // The emulator comes up before Load because loading already runs the library's load hook.
    EmulatorTest::SetUp();
    std::string reason;
    ASSERT_TRUE(library_.Load(&reason)) << reason;
}

void VdpauLibraryTest::TearDown()
{
    // Unloading runs the unload hook, so the emulator has to outlive it.
    library_.Unload();
    EmulatorTest::TearDown();
}

std::string EnterDriverNamespaces(kqgtest::PrivateMounts &mounts, std::string *reason)
{
    return kqgtest::EnterDriverNamespaces(
        mounts, std::string(KQG_BINARY_DIR) + "/tools/KQEApp.cfg", reason);
}

bool VdpauDeviceTest::startXServer(std::string *name, std::string *reason)
{
    // Only the server chosen by xvfb_ is started. The name is meaningful only when this returns
    // true.
    const bool started =
        xvfb_ ? xvfbServer_.Start(xvfbScreens_, xvfbXinerama_, reason, xvfbArguments_)
              : xServer_.Start({}, reason);
    *name = xvfb_ ? xvfbServer_.name() : xServer_.name();
    return started;
}

void VdpauDeviceTest::SetUp()
{
    std::string reason;
    // The skips return from SetUp before the emulator, the library or a server is started.
    if (xvfb_ && !kqgtest::XvfbServer::Installed())
        GTEST_SKIP() << "Xvfb is not installed";
    lib_ = EnterDriverNamespaces(mounts_, &reason);
    if (lib_.empty())
        GTEST_SKIP() << reason;

    // A failed ASSERT in the base returns only from the base function, so this wrapper is what
    // stops the setup here.
    ASSERT_NO_FATAL_FAILURE(VdpauLibraryTest::SetUp());
    std::string name;
    ASSERT_TRUE(startXServer(&name, &reason)) << reason;
    display_ = XOpenDisplay(name.c_str());
    ASSERT_NE(display_, nullptr) << "cannot open " << name;
    getProcAddress_ = library_.Get<VdpGetProcAddress>("vdp_imp_get_proc_address");
}

void VdpauDeviceTest::TearDown()
{
    // A skipped SetUp never reached the base SetUp, so there is nothing to undo.
    if (IsSkipped())
        return;
    // The library is unloaded while the display is still open, and the connection is closed while
    // its server still runs.
    VdpauLibraryTest::TearDown();
    if (display_)
        XCloseDisplay(display_);
    xServer_.Stop();
    xvfbServer_.Stop();
}

VdpStatus VdpauDeviceTest::createDevice(VdpDevice *device)
{
    auto *create = library_.Get<VdpDeviceCreateX11>("vdp_imp_device_create_x11");
    VdpGetProcAddress *getProcAddress = nullptr;
    const VdpStatus status = create(display_, 0, device, &getProcAddress);
    if (status == VDP_STATUS_OK) {
        // The device must hand back the same function that was found by name. The check is made
        // only after success, as a refused creation need not fill the pointer.
        EXPECT_EQ(getProcAddress, getProcAddress_);
    }
    return status;
}

void VdpauDeviceTest::destroyDevice(VdpDevice device)
{
    // The entry point is looked up through the device itself, so the handle must still be valid.
    // Failures are recorded without ending the teardown.
    EXPECT_EQ(function<VdpDeviceDestroy>(device, VDP_FUNC_ID_DEVICE_DESTROY)(device),
              VDP_STATUS_OK);
}

VdpDeviceImp *VdpauDeviceTest::deviceImp(VdpDevice device)
{
    return library_.Get<VdpDeviceImp *(VdpDevice)>("vdp_get_device_imp")(device);
}

size_t VdpauDeviceTest::deviceCount()
{
    // Get returns the address of the library's variable, which is itself a pointer to the map,
    // hence the extra dereference.
    return (*library_.Get<vdp_object_map *>("device_map"))->objects.size();
}

void VdpauOneDeviceTest::SetUp()
{
    VdpauDeviceTest::SetUp();
    // An early return in the base ends only the base's SetUp, so its outcome has to be asked for
    // before the device is created.
    if (!IsSkipped() && !HasFatalFailure()) {
        ASSERT_EQ(createDevice(&device_), VDP_STATUS_OK);
    }
}

void VdpauOneDeviceTest::TearDown()
{
    // Zero means that SetUp did not get as far as a device.
    if (device_)
        destroyDevice(device_);
    VdpauDeviceTest::TearDown();
}

void VdpauChipDoubleTest::SetUp()
{
    VdpauDeviceTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
        return;
    // The frame rate and the kernel settings must be in place before the device is created, since
    // it is created under them.
    vo_fps = hostFps_;
    configureKernel();
    ASSERT_EQ(createDevice(&device_), VDP_STATUS_OK);
    // Creation runs with the real chip device. The double takes over afterwards, so it records
    // only what the test itself causes.
    device()->m_videoService.pChipDevice = &chip_;
}

void VdpauChipDoubleTest::TearDown()
{
    // The objects go before the device, because fn finds each destroy function through the
    // device's handle. They are destroyed with the double still in place.
    if (device_) {
        // Handles the test destroyed itself answer VDP_STATUS_INVALID_HANDLE here.
        for (VdpVideoMixer mixer : mixers_)
            fn<VdpVideoMixerDestroy>(VDP_FUNC_ID_VIDEO_MIXER_DESTROY)(mixer);
        for (VdpBitmapSurface bitmap : bitmaps_)
            fn<VdpBitmapSurfaceDestroy>(VDP_FUNC_ID_BITMAP_SURFACE_DESTROY)(bitmap);
        for (VdpOutputSurface surface : outputSurfaces_)
            fn<VdpOutputSurfaceDestroy>(VDP_FUNC_ID_OUTPUT_SURFACE_DESTROY)(surface);
        for (VdpDecoder decoder : decoders_)
            destroyDecoder(decoder);
        for (VdpVideoSurface surface : surfaces_)
            destroySurface(surface);
        // The array is the double's; the real chip device tears itself down.
        VdpDeviceImp *imp = device();
        imp->m_renderTargets = nullptr;
        // Points the service back at the real chip device, which is taken to lie directly behind
        // the device object in memory. This has to come before destroyDevice, or the double would
        // be torn down in its place.
        imp->m_videoService.pChipDevice = reinterpret_cast<ChipDevice *>(imp + 1);
        destroyDevice(device_);
    }
    // The variable is shared by the whole test process, so a value left here would carry over into
    // later tests.
    vo_fps = 0.0f;
    VdpauDeviceTest::TearDown();
}

namespace {

// Keeps the handle of a creation that succeeded; 0 otherwise.
uint32_t kept(VdpStatus made, uint32_t handle, VdpStatus *status, std::vector<uint32_t> &handles)
{
    // The status is optional; a caller that passes null learns of a refusal from the 0 alone.
    if (status)
        *status = made;
    if (made != VDP_STATUS_OK)
        return 0;
    // Only successful creations are recorded, so TearDown has no refused handle to destroy.
    handles.push_back(handle);
    return handle;
}

}  // namespace

VdpVideoSurface VdpauChipDoubleTest::makeSurface(uint32_t width, uint32_t height,
                                                 VdpStatus *status, VdpChromaType chroma)
{
    VdpVideoSurface surface = 0;
    const VdpStatus made = fn<VdpVideoSurfaceCreate>(VDP_FUNC_ID_VIDEO_SURFACE_CREATE)(
        device_, chroma, width, height, &surface);
    return kept(made, surface, status, surfaces_);
}

VdpStatus VdpauChipDoubleTest::destroySurface(VdpVideoSurface surface)
{
    return fn<VdpVideoSurfaceDestroy>(VDP_FUNC_ID_VIDEO_SURFACE_DESTROY)(surface);
}

VdpDecoder VdpauChipDoubleTest::makeDecoder(uint32_t width, uint32_t height,
                                            uint32_t maxReferences, VdpStatus *status,
                                            VdpDecoderProfile profile)
{
    VdpDecoder decoder = 0;
    const VdpStatus made = fn<VdpDecoderCreate>(VDP_FUNC_ID_DECODER_CREATE)(
        device_, profile, width, height, maxReferences, &decoder);
    return kept(made, decoder, status, decoders_);
}

VdpStatus VdpauChipDoubleTest::destroyDecoder(VdpDecoder decoder)
{
    return fn<VdpDecoderDestroy>(VDP_FUNC_ID_DECODER_DESTROY)(decoder);
}

VdpOutputSurface VdpauChipDoubleTest::makeOutputSurface(uint32_t width, uint32_t height,
                                                        VdpStatus *status, VdpRGBAFormat format)
{
    VdpOutputSurface surface = 0;
    const VdpStatus made = fn<VdpOutputSurfaceCreate>(VDP_FUNC_ID_OUTPUT_SURFACE_CREATE)(
        device_, format, width, height, &surface);
    return kept(made, surface, status, outputSurfaces_);
}

VdpBitmapSurface VdpauChipDoubleTest::makeBitmap(uint32_t width, uint32_t height,
                                                 VdpRGBAFormat format, VdpStatus *status,
                                                 VdpBool frequentlyAccessed)
{
    VdpBitmapSurface bitmap = 0;
    const VdpStatus made = fn<VdpBitmapSurfaceCreate>(VDP_FUNC_ID_BITMAP_SURFACE_CREATE)(
        device_, format, width, height, frequentlyAccessed, &bitmap);
    return kept(made, bitmap, status, bitmaps_);
}

VdpVideoMixer VdpauChipDoubleTest::makeMixer(const std::vector<VdpVideoMixerFeature> &features,
                                             const std::vector<VdpVideoMixerParameter> &parameters,
                                             const std::vector<uint32_t> &values,
                                             VdpStatus *status)
{
    // VDPAU takes the parameter values as an array of pointers, matched to the parameters by
    // position, so values needs one entry per parameter.
    std::vector<const void *> pointers;
    // The loop variable must be a reference: the pointers then lead to the caller's elements,
    // which outlive the call, and not to a copy that ends with each round.
    for (const uint32_t &value : values)
        pointers.push_back(&value);
    VdpVideoMixer mixer = 0;
    const VdpStatus made = fn<VdpVideoMixerCreate>(VDP_FUNC_ID_VIDEO_MIXER_CREATE)(
        device_, static_cast<uint32_t>(features.size()), features.data(),
        static_cast<uint32_t>(parameters.size()), parameters.data(), pointers.data(), &mixer);
    return kept(made, mixer, status, mixers_);
}

VdpStatus VdpauChipDoubleTest::render(VdpDecoder decoder, VdpVideoSurface target,
                                      const VdpPictureInfoMPEG1Or2 &info,
                                      const std::vector<uint8_t> &bytes)
{
    return renderPicture(decoder, target, &info, {bytes});
}

// The type of info is lost here, so the caller must pass the structure that belongs to the
// decoder's profile.
VdpStatus VdpauChipDoubleTest::renderPicture(VdpDecoder decoder, VdpVideoSurface target,
                                             const void *info,
                                             const std::vector<std::vector<uint8_t>> &buffers)
{
    // The entries point into the caller's byte strings without copying them, which is enough
    // because they are used only during this call.
    std::vector<VdpBitstreamBuffer> list;
    for (const std::vector<uint8_t> &bytes : buffers)
        list.push_back({VDP_BITSTREAM_BUFFER_VERSION, bytes.data(), static_cast<uint32_t>(bytes.size())});
    // A picture without bitstream buffers still hands the decoder a list.
    const VdpBitstreamBuffer none{};
    // For an empty list the count is 0 and the pointer leads to a zeroed entry, since data() of an
    // empty vector may be null.
    return fn<VdpDecoderRender>(VDP_FUNC_ID_DECODER_RENDER)(
        decoder, target, static_cast<const VdpPictureInfo *>(info),
        static_cast<uint32_t>(list.size()), list.empty() ? &none : list.data());
}

void VdpauChipDoubleTest::expectHostBuffers(const std::array<uint32_t, 4> &sizes)
{
    const auto &entries = last().entries;
    // Stops before the loop would index past a shorter list. It ends only this helper; the calling
    // test goes on.
    ASSERT_EQ(entries.size(), 4u);
    const uint32_t types[] = {150, 154, 155, 156};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].CompressedBufferType, types[i]);
        EXPECT_EQ(entries[i].DataSize, sizes[i]);
        EXPECT_EQ(entries[i].BufferIndex, 1u);
        EXPECT_EQ(entries[i].DataOffset, 0u);
    }
}

// Structure 3 is a frame picture in MPEG-2, and the default coding type 1 is an intra picture.
// Other types have no reference until the test sets one.
VdpPictureInfoMPEG1Or2 FramePicture(uint8_t codingType)
{
    VdpPictureInfoMPEG1Or2 info{};
    info.forward_reference = VDP_INVALID_HANDLE;
    info.backward_reference = VDP_INVALID_HANDLE;
    info.picture_structure = 3;
    info.picture_coding_type = codingType;
    for (int i = 0; i < 64; ++i) {
        // The same weight at all 64 positions makes the matrices independent of the coefficient
        // order.
        info.intra_quantizer_matrix[i] = 16;
        info.non_intra_quantizer_matrix[i] = 16;
    }
    return info;
}

}  // namespace vdputest
