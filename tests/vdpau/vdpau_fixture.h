// The VDPAU library under test, loaded the way the VDPAU loader loads it (dlopen, which
// runs its load hook; dlclose, which runs its unload hook), with every function and
// variable its file defines at hand, exported or not.
//
//   class MapTest : public vdputest::VdpauLibraryTest {};   // the library over the emulator
//   class DeviceTest : public vdputest::VdpauDeviceTest {}; // and an X display, the profile
//                                                           // file and a private IPC namespace
//   TEST_F(DeviceTest, ...) {
//       VdpDevice device;
//       ASSERT_EQ(createDevice(&device), VDP_STATUS_OK);
//       auto *destroy = function<VdpDeviceDestroy>(device, VDP_FUNC_ID_DEVICE_DESTROY);
//   }
#pragma once

// gtest first: X11's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <vdpau/vdpau.h>
#include <vdpau/vdpau_x11.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/chip_device_double.h"
#include "support/driver_library.h"
#include "support/emulator_fixture.h"
#include "support/mount_namespace.h"
#include "support/stand_in_x_server.h"
#include "support/xvfb.h"

class VdpDeviceImp;
struct vdp_object_map;

// The tests play a host program that defines the frame rate the library reads: the test
// executable exports this definition, and the library's references bind to it.
extern "C" float vo_fps;

inline bool operator==(const VdpRect &a, const VdpRect &b)
{
    return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
}

namespace vdputest {

// Moves the process into the namespaces in which a chip device may be created, with the
// profile file the build made (kqgtest::EnterDriverNamespaces).
std::string EnterDriverNamespaces(kqgtest::PrivateMounts &mounts, std::string *reason);

// The library loaded over the emulated kernel for each test.
class VdpauLibraryTest : public EmulatorTest {
protected:
    void SetUp() override;
    void TearDown() override;

    kqgtest::DriverLibrary library_{KQG_VDPAU_DRIVER};
};

// Adds what creating a device takes: an X display (a stand-in server: the device only
// reads the display's name; an Xvfb of the test's own for a fixture that sets xvfb_ in its
// constructor, skipped where Xvfb is not installed), the profile file in a private mount
// namespace and a private IPC namespace for the chip device's System V objects.
class VdpauDeviceTest : public VdpauLibraryTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // vdp_imp_device_create_x11 on display_, screen 0.
    VdpStatus createDevice(VdpDevice *device);
    // The entry point of a function identifier, found through the device.
    template <typename VdpFunction>
    VdpFunction *function(VdpDevice device, VdpFuncId id)
    {
        void *pointer = nullptr;
        EXPECT_EQ(getProcAddress_(device, id, &pointer), VDP_STATUS_OK) << "identifier " << id;
        return reinterpret_cast<VdpFunction *>(pointer);
    }
    void destroyDevice(VdpDevice device);
    // The device's object, null when the map does not hold the handle.
    VdpDeviceImp *deviceImp(VdpDevice device);
    // The number of live devices.
    size_t deviceCount();

    Display *display_ = nullptr;
    std::string lib_;  // the private directory the profile file is read from
    VdpGetProcAddress *getProcAddress_ = nullptr;
    bool xvfb_ = false;
    // The Xvfb's screens, Xinerama and further arguments.
    std::vector<std::string> xvfbScreens_ = {"640x480x24"};
    bool xvfbXinerama_ = false;
    std::vector<std::string> xvfbArguments_;

private:
    // The display's name once its server runs.
    bool startXServer(std::string *name, std::string *reason);

    kqgtest::PrivateMounts mounts_;
    kqgtest::StandInXServer xServer_;
    kqgtest::XvfbServer xvfbServer_;
};

// A device created on the display for each test, device_.
class VdpauOneDeviceTest : public VdpauDeviceTest {
protected:
    void SetUp() override;
    void TearDown() override;

    VdpDevice device_ = 0;
};

// A device created on the display for each test whose chip device is the recording
// double, chip_, with the surfaces and decoders the test makes through the helpers below
// destroyed again at its end. A fixture that sets hostFps_ in its constructor has the device
// created under that host frame rate (0: none).
class VdpauChipDoubleTest : public VdpauDeviceTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The entry point of a function identifier.
    template <typename VdpFunction>
    VdpFunction *fn(VdpFuncId id) { return function<VdpFunction>(device_, id); }
    // A video surface of the device; 0 when its creation is refused (status in `status`).
    VdpVideoSurface makeSurface(uint32_t width, uint32_t height, VdpStatus *status = nullptr,
                                VdpChromaType chroma = VDP_CHROMA_TYPE_420);
    VdpStatus destroySurface(VdpVideoSurface surface);
    // A decoder of the device; 0 when its creation is refused.
    VdpDecoder makeDecoder(uint32_t width, uint32_t height, uint32_t maxReferences = 2,
                           VdpStatus *status = nullptr,
                           VdpDecoderProfile profile = VDP_DECODER_PROFILE_MPEG2_MAIN);
    VdpStatus destroyDecoder(VdpDecoder decoder);
    // Output and bitmap surfaces and mixers of the device, destroyed again at the test's end
    // unless the test destroyed them; 0 when the creation is refused.
    VdpOutputSurface makeOutputSurface(uint32_t width, uint32_t height, VdpStatus *status = nullptr,
                                       VdpRGBAFormat format = VDP_RGBA_FORMAT_B8G8R8A8);
    VdpBitmapSurface makeBitmap(uint32_t width, uint32_t height, VdpRGBAFormat format,
                                VdpStatus *status = nullptr, VdpBool frequentlyAccessed = VDP_FALSE);
    VdpVideoMixer makeMixer(const std::vector<VdpVideoMixerFeature> &features = {},
                            const std::vector<VdpVideoMixerParameter> &parameters = {},
                            const std::vector<uint32_t> &values = {}, VdpStatus *status = nullptr);
    // Decodes one MPEG-2 picture of the bytes into the target.
    VdpStatus render(VdpDecoder decoder, VdpVideoSurface target,
                     const VdpPictureInfoMPEG1Or2 &info, const std::vector<uint8_t> &bytes);
    // Decodes one picture of the decoder's codec: its picture information and one
    // bitstream buffer per byte string.
    VdpStatus renderPicture(VdpDecoder decoder, VdpVideoSurface target, const void *info,
                            const std::vector<std::vector<uint8_t>> &buffers);
    // What the last picture handed on: its execution, the records an entry holds (as many
    // as fit) and the record an entry begins with (zero past the entry's bytes).
    const kqgtest::ChipDeviceDouble::Execute &last() { return chip_.executes.back(); }
    template <typename Record>
    std::vector<Record> lastRecords(size_t entry)
    {
        const std::vector<uint8_t> &bytes = last().data.at(entry);
        std::vector<Record> records(bytes.size() / sizeof(Record));
        if (!records.empty())
            std::memcpy(records.data(), bytes.data(), records.size() * sizeof(Record));
        return records;
    }
    template <typename Record>
    Record lastRecord(size_t entry)
    {
        Record record{};
        const std::vector<uint8_t> &bytes = last().data.at(entry);
        std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof record));
        return record;
    }
    // The last picture went out as four host buffers (picture parameters, matrices, slice
    // control, bitstream) of these sizes.
    void expectHostBuffers(const std::array<uint32_t, 4> &sizes);
    // The objects behind handles, as the library sees them.
    VdpDeviceImp *device() { return deviceImp(device_); }
    template <typename Imp>
    Imp *object(const char *lookup, uint32_t handle)
    {
        return library_.Get<Imp *(uint32_t)>(lookup)(handle);
    }
    int &flashPlayer() { return *library_.Get<int>("bFlashPlayer"); }
    // Settings of the emulated kernel the device is created under.
    virtual void configureKernel() {}

    float hostFps_ = 0.0f;
    VdpDevice device_ = 0;
    kqgtest::ChipDeviceDouble chip_;

private:
    std::vector<VdpVideoSurface> surfaces_;
    std::vector<VdpDecoder> decoders_;
    std::vector<VdpOutputSurface> outputSurfaces_;
    std::vector<VdpBitmapSurface> bitmaps_;
    std::vector<VdpVideoMixer> mixers_;
};

// A frame picture of the given coding type, without references, with flat matrices.
VdpPictureInfoMPEG1Or2 FramePicture(uint8_t codingType = 1);

}  // namespace vdputest
