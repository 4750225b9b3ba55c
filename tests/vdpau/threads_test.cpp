// Several threads of one application on one VDPAU device, over the real chip device and the
// emulated kernel: each plays its own stream (decoder, surfaces, mixer, output surface) and
// opens the next stream now and then. The entry points serialise them; what each thread
// decoded stays its own whatever the others make and destroy meanwhile.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vdpau_fixture.h"

namespace {

constexpr int kPlayers = 8;
constexpr int kPictures = 40;
// A thread opens its next stream (a decoder made anew) every this many pictures.
constexpr int kStreamPictures = 8;
constexpr uint32_t kPictureWidth = 64, kPictureHeight = 48;

class ThreadsTest : public vdputest::VdpauOneDeviceTest {
protected:
    // One thread's player: every call that does not answer VDP_STATUS_OK is counted under its
    // name and status.
    void play();
    void count(const char *call, VdpStatus status)
    {
        if (status == VDP_STATUS_OK)
            return;
        std::lock_guard<std::mutex> guard(mutex_);
        ++failures_[std::string(call) + " answered " + std::to_string(status)];
    }

    std::mutex mutex_;
    std::map<std::string, int> failures_;
};

void ThreadsTest::play()
{
    auto *createDecoder = function<VdpDecoderCreate>(device_, VDP_FUNC_ID_DECODER_CREATE);
    auto *destroyDecoder = function<VdpDecoderDestroy>(device_, VDP_FUNC_ID_DECODER_DESTROY);
    auto *decode = function<VdpDecoderRender>(device_, VDP_FUNC_ID_DECODER_RENDER);
    auto *getBits =
        function<VdpVideoSurfaceGetBitsYCbCr>(device_, VDP_FUNC_ID_VIDEO_SURFACE_GET_BITS_Y_CB_CR);
    auto *mix = function<VdpVideoMixerRender>(device_, VDP_FUNC_ID_VIDEO_MIXER_RENDER);

    VdpVideoSurface surfaces[2] = {};
    for (VdpVideoSurface &surface : surfaces)
        count("surface creation", function<VdpVideoSurfaceCreate>(device_, VDP_FUNC_ID_VIDEO_SURFACE_CREATE)(
                                      device_, VDP_CHROMA_TYPE_420, kPictureWidth, kPictureHeight, &surface));
    VdpOutputSurface output = 0;
    count("output creation", function<VdpOutputSurfaceCreate>(device_, VDP_FUNC_ID_OUTPUT_SURFACE_CREATE)(
                                 device_, VDP_RGBA_FORMAT_B8G8R8A8, kPictureWidth, kPictureHeight, &output));
    VdpVideoMixer mixer = 0;
    count("mixer creation", function<VdpVideoMixerCreate>(device_, VDP_FUNC_ID_VIDEO_MIXER_CREATE)(
                                device_, 0, nullptr, 0, nullptr, nullptr, &mixer));

    // An intra picture of one slice.
    const VdpPictureInfoMPEG1Or2 info = vdputest::FramePicture();
    const uint8_t slice[] = {0, 0, 1, 1, 0x10, 0x5a, 0x5a, 0x5a, 0x5a};
    const VdpBitstreamBuffer buffer{VDP_BITSTREAM_BUFFER_VERSION, slice, sizeof slice};
    std::vector<uint8_t> luma(kPictureWidth * kPictureHeight), chroma(kPictureWidth * kPictureHeight / 2);
    void *planes[] = {luma.data(), chroma.data()};
    const uint32_t pitches[] = {kPictureWidth, kPictureWidth};
    VdpDecoder decoder = 0;
    for (int n = 0; n < kPictures; ++n) {
        if (n % kStreamPictures == 0) {
            if (decoder)
                count("decoder destruction", destroyDecoder(decoder));
            count("decoder creation", createDecoder(device_, VDP_DECODER_PROFILE_MPEG2_MAIN, kPictureWidth,
                                                    kPictureHeight, 1, &decoder));
        }
        const VdpVideoSurface surface = surfaces[n % 2];
        count("VdpDecoderRender", decode(decoder, surface,
                                         reinterpret_cast<const VdpPictureInfo *>(&info), 1, &buffer));
        count("VdpVideoSurfaceGetBitsYCbCr", getBits(surface, VDP_YCBCR_FORMAT_NV12, planes, pitches));
        count("VdpVideoMixerRender",
              mix(mixer, VDP_INVALID_HANDLE, nullptr, VDP_VIDEO_MIXER_PICTURE_STRUCTURE_FRAME, 0,
                  nullptr, surface, 0, nullptr, nullptr, output, nullptr, nullptr, 0, nullptr));
    }
    count("decoder destruction", destroyDecoder(decoder));
    count("mixer destruction",
          function<VdpVideoMixerDestroy>(device_, VDP_FUNC_ID_VIDEO_MIXER_DESTROY)(mixer));
    count("output destruction",
          function<VdpOutputSurfaceDestroy>(device_, VDP_FUNC_ID_OUTPUT_SURFACE_DESTROY)(output));
    for (VdpVideoSurface surface : surfaces)
        count("surface destruction",
              function<VdpVideoSurfaceDestroy>(device_, VDP_FUNC_ID_VIDEO_SURFACE_DESTROY)(surface));
}

// Each thread reads back and mixes every picture it decoded: none is lost to the decoders
// the other threads make and destroy in between.
TEST_F(ThreadsTest, EightPlayersOnOneDeviceKeepTheirPictures)
{
    std::vector<std::thread> players;
    for (int t = 0; t < kPlayers; ++t)
        players.emplace_back([this] { play(); });
    for (std::thread &player : players)
        player.join();
    for (const auto &[call, times] : failures_)
        ADD_FAILURE() << call << " " << times << " times";
}

}  // namespace
