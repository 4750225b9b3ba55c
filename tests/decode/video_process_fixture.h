// Video-process devices of a created chip device, made through the chip device's slots
// as the front ends make them and destroyed with the test; their renders as the front
// ends call them; and the colour-control segment as the outside tool sees it.
#pragma once

#include <cstdint>
#include <vector>

#include "decode/DUZ2VideoProcess9_exc.h"
#include "decode_fixture.h"
#include "device/dxva_guids.h"
#include "support/video_stream.h"

namespace decodetest {

// The word that opens the blit's run in the command stream.
constexpr uint32_t kBlitRun = 0xE6A00800;

using devtest::kRenderTarget;
constexpr uint32_t kXrgb = 22;  // D3DDDIFMT_X8R8G8B8

// One render's parameters, with the source sample and its rectangles.
struct RenderCall {
    uint32_t function = 0;
    RECT targetRect{0, 0, 64, 32};
    D3D9DRV_RESOURCE *source = nullptr;
    uint32_t sourceSub = 0;
    RECT srcRect{0, 0, 64, 32};
    RECT dstRect{0, 0, 64, 32};
    uint32_t fieldMode = 0;
    VPM9_FILTER_PARAM_EXC filters{};
    std::vector<DXVADDI_VIDEOSAMPLE> references;
    std::vector<DXVADDI_VIDEOSAMPLE> blends;
    uint32_t blendCount = 0;  // taken as given, whatever `blends` holds
};

DXVADDI_VIDEOSAMPLE sample(D3D9DRV_RESOURCE *resource, uint32_t sub, RECT src, RECT dst);

class VideoProcessTest : public DecodeDeviceTest {
protected:
    void TearDown() override;

    // CreateExtensionDevice (slot 26) with the GUID object: its status, the device.
    long createExtension(const KQG_GUID *guid, DUZ2VideoProcess9_exc **ppDevice);
    DUZ2VideoProcess9_exc *extension(const KQG_GUID *guid = &DXVADDI_VideoProcProgressiveDevice);
    // CreateVideoProcessDevice (slot 20).
    long createDxva(const KQG_GUID *guid, uint32_t width, uint32_t height, DUZ2VideoProcess9_exc **ppDevice);
    // DestroyExtensionDevice (slot 27) before the test ends.
    void destroyDevice(DUZ2VideoProcess9_exc *device);
    long setTarget(DUZ2VideoProcess9_exc *device, D3D9DRV_RESOURCE *target, uint32_t sub = 0);
    // ExtensionExecute (slot 28).
    long render(DUZ2VideoProcess9_exc *device, const RenderCall &call);

    // The override segment as the outside tool attaches it (null when it does not exist).
    VPM9_COLORCONTROL_SHM *segment();

    // The decoded commands of every submission since `first`, each submission's in turn.
    std::vector<std::vector<kqgtest::VideoCommand>> commandsSince(size_t first) const;

private:
    std::vector<DUZ2VideoProcess9_exc *> devices_;
    VPM9_COLORCONTROL_SHM *segment_ = nullptr;
};

// A video-process test with one extension device made before it begins.
class ExtensionDeviceTest : public VideoProcessTest {
protected:
    void SetUp() override;

    DUZ2VideoProcess9_exc *vp_ = nullptr;
};

// The run commands of the submissions, in order.
std::vector<uint32_t> runWords(const std::vector<std::vector<kqgtest::VideoCommand>> &submissions);
// The value written by the n-th single write of the register in the submissions, or none.
bool registerValue(const std::vector<std::vector<kqgtest::VideoCommand>> &submissions, uint32_t reg,
                   size_t nth, uint32_t *value);

}  // namespace decodetest
