// The VDPAU decoder base over the recording chip-device double: creation limits, the
// device's render-target array (its size, its rebuilds, its slots) and the order of the
// decode device's calls for a picture, failures included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vdpau/VdpDecoderImp.h"
#include "vdpau/VdpDeviceImp.h"
#include "vdpau/VdpVideoSurfaceImp.h"
#include "vdpau_fixture.h"

namespace {

using kqgtest::ChipOp;
using vdputest::FramePicture;

class DecoderTest : public vdputest::VdpauChipDoubleTest {
protected:
    VdpVideoSurfaceImp *surfaceImp(VdpVideoSurface surface)
    {
        return object<VdpVideoSurfaceImp>("vdp_get_video_surface_imp", surface);
    }
    int32_t slotOf(VdpVideoSurface surface) { return surfaceImp(surface)->m_subIndex; }
    VdpStatus decode(VdpDecoder decoder, VdpVideoSurface surface)
    {
        return render(decoder, surface, FramePicture(), {});
    }
    // The chip-device calls since `from` that a picture makes.
    std::vector<ChipOp> decodeCallsSince(size_t from)
    {
        std::vector<ChipOp> picked;
        for (size_t i = from; i < chip_.calls.size(); ++i)
            if (chip_.calls[i] >= ChipOp::SetDecodeRenderTarget && chip_.calls[i] <= ChipOp::DecodeExecute)
                picked.push_back(chip_.calls[i]);
        return picked;
    }
};

TEST_F(DecoderTest, CreationMakesADecodeDeviceOfThePictureAndKeepsUpTo31References)
{
    VdpStatus status;
    // More references than the array has slots, the largest count included.
    for (const uint32_t references : {32u, 0xffffffffu}) {
        SCOPED_TRACE(references);
        EXPECT_EQ(makeDecoder(720, 576, references, &status), 0u);
        EXPECT_EQ(status, VDP_STATUS_ERROR);
    }
    EXPECT_TRUE(chip_.decodeDevices.empty());

    const VdpDecoder decoder = makeDecoder(1920, 1080, 31, &status);
    ASSERT_EQ(status, VDP_STATUS_OK);
    ASSERT_EQ(chip_.decodeDevices.size(), 1u);
    const auto &made = chip_.decodeDevices[0];
    const auto *mpeg2Vld = library_.Get<KQG_GUID>("DXVADDI_ModeMPEG2_VLD");
    EXPECT_EQ(std::memcmp(&made.guid, mpeg2Vld, sizeof made.guid), 0);
    EXPECT_EQ(made.args.VideoDesc.SampleWidth, 1920u);
    EXPECT_EQ(made.args.VideoDesc.SampleHeight, 1088u);
    EXPECT_EQ(device()->m_pDecoderGUID, static_cast<const void *>(mpeg2Vld));
    EXPECT_EQ(device()->m_delayedNum, 2u);

    VdpDecoderProfile profile;
    uint32_t width, height;
    ASSERT_EQ(fn<VdpDecoderGetParameters>(VDP_FUNC_ID_DECODER_GET_PARAMETERS)(decoder, &profile, &width, &height),
              VDP_STATUS_OK);
    EXPECT_EQ(profile, VDP_DECODER_PROFILE_MPEG2_MAIN);
    EXPECT_EQ(width, 1920u);
    EXPECT_EQ(height, 1088u);
}

// Each profile makes its codec's decoder: the decode device of its mode, the pictures it
// keeps in flight and the stereo flag; only MPEG-2 rounds the size to whole macroblocks.
TEST_F(DecoderTest, EachProfileMakesItsCodecsDecoder)
{
    struct Case {
        VdpDecoderProfile profile;
        const char *mode;
        uint32_t delayed;
        uint8_t mvc;
    };
    const Case cases[] = {
        {VDP_DECODER_PROFILE_MPEG2_SIMPLE, "DXVADDI_ModeMPEG2_VLD", 2, 0},
        {VDP_DECODER_PROFILE_MPEG2_MAIN, "DXVADDI_ModeMPEG2_VLD", 2, 0},
        {VDP_DECODER_PROFILE_H264_BASELINE, "DXVADDI_ModeH264_E", 6, 0},
        {VDP_DECODER_PROFILE_H264_MAIN, "DXVADDI_ModeH264_E", 6, 0},
        {VDP_DECODER_PROFILE_H264_HIGH, "DXVADDI_ModeH264_E", 6, 0},
        {VDP_DECODER_PROFILE_VC1_SIMPLE, "DXVADDI_ModeVC1_D", 4, 0},
        {VDP_DECODER_PROFILE_VC1_MAIN, "DXVADDI_ModeVC1_D", 4, 0},
        {VDP_DECODER_PROFILE_VC1_ADVANCED, "DXVADDI_ModeVC1_D", 4, 0},
        {22, "KQ_ModeVP8_VLD", 4, 0},
        {26, "DXVA_ModeH264_VLD_Stereo_Progressive_NoFGT", 4, 1},
        {27, "DXVA_ModeH264_VLD_Stereo_Progressive_NoFGT", 4, 1},
        {28, "KQ_ModeAVS_VLD", 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.profile);
        VdpStatus status;
        const VdpDecoder decoder = makeDecoder(100, 50, 2, &status, c.profile);
        ASSERT_EQ(status, VDP_STATUS_OK);
        const auto *mode = library_.Get<KQG_GUID>(c.mode);
        EXPECT_EQ(std::memcmp(&chip_.decodeDevices.back().guid, mode, sizeof *mode), 0);
        EXPECT_EQ(device()->m_pDecoderGUID, static_cast<const void *>(mode));
        EXPECT_EQ(device()->m_delayedNum, c.delayed);
        EXPECT_EQ(device()->m_bMVC, c.mvc);
        const bool mpeg2 = c.profile <= VDP_DECODER_PROFILE_MPEG2_MAIN;
        VdpDecoderProfile profile;
        uint32_t width, height;
        ASSERT_EQ(fn<VdpDecoderGetParameters>(VDP_FUNC_ID_DECODER_GET_PARAMETERS)(decoder, &profile, &width, &height),
                  VDP_STATUS_OK);
        EXPECT_EQ(profile, c.profile);
        EXPECT_EQ(width, mpeg2 ? 112u : 100u);
        EXPECT_EQ(height, mpeg2 ? 64u : 50u);
        destroyDecoder(decoder);
    }
    // In a browser's plug-in host H.264 keeps no pictures in flight.
    flashPlayer() = 1;
    makeDecoder(64, 48, 2, nullptr, VDP_DECODER_PROFILE_H264_MAIN);
    EXPECT_EQ(device()->m_delayedNum, 0u);
    flashPlayer() = 0;
}

TEST_F(DecoderTest, AFailedDecodeDeviceLeavesNoDecoder)
{
    chip_.FailNext(ChipOp::CreateDecodeDevice, kqgtest::kChipBadArgument);
    VdpStatus status;
    testing::internal::CaptureStderr();
    EXPECT_EQ(makeDecoder(64, 64, 2, &status), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "VDPAU: Create VdpDecoder failed!\n");
    EXPECT_EQ(status, VDP_STATUS_ERROR);
    EXPECT_EQ(object<VdpDecoderImp>("vdp_get_decoder_imp", 1), nullptr);
}

TEST_F(DecoderTest, APictureRunsTargetBeginExecuteEndAndNumbersItsPictures)
{
    const VdpDecoder decoder = makeDecoder(64, 48);
    const VdpVideoSurface first = makeSurface(64, 48), second = makeSurface(64, 48);
    ASSERT_EQ(decode(decoder, first), VDP_STATUS_OK);
    ASSERT_EQ(decode(decoder, second), VDP_STATUS_OK);
    EXPECT_EQ(decodeCallsSince(0),
              (std::vector<ChipOp>{ChipOp::SetDecodeRenderTarget, ChipOp::DecodeBeginFrame,
                                   ChipOp::DecodeExecute, ChipOp::DecodeEndFrame,
                                   ChipOp::SetDecodeRenderTarget, ChipOp::DecodeBeginFrame,
                                   ChipOp::DecodeExecute, ChipOp::DecodeEndFrame}));
    EXPECT_EQ(surfaceImp(first)->m_decodeSeq, 1u);
    EXPECT_EQ(surfaceImp(second)->m_decodeSeq, 2u);
    EXPECT_EQ(surfaceImp(first)->m_decoder, object<VdpDecoderImp>("vdp_get_decoder_imp", decoder));
    EXPECT_EQ(chip_.renderTargets[1].hRenderTarget, device()->m_renderTargets);
    EXPECT_EQ(chip_.renderTargets[1].SubResourceIndex, 1u);

    // The array: NV12 video decode targets of the decoder's aligned size.
    const auto &array = chip_.creations.at(0);
    EXPECT_EQ(array.description.Format, D3DFourCC("NV12"));
    EXPECT_EQ(array.description.Pool, 3);
    EXPECT_EQ(array.description.Flags.Value, (1u << 13) | (1u << 21));
    EXPECT_EQ(array.privateFlags, 0x10);
    EXPECT_EQ(array.surface.Width, 64u);
    EXPECT_EQ(array.surface.Height, 48u);
}

// Every refusal of the decode device is the picture's failure; a frame that was begun and
// prepared is always ended.
TEST_F(DecoderTest, DecodeDeviceRefusalsFailThePictureAndCloseWhatWasOpened)
{
    struct Case {
        const char *name;
        ChipOp refused;
        std::vector<ChipOp> calls;
    };
    const std::vector<Case> cases = {
        {"render target", ChipOp::SetDecodeRenderTarget, {ChipOp::SetDecodeRenderTarget}},
        {"begin", ChipOp::DecodeBeginFrame, {ChipOp::SetDecodeRenderTarget, ChipOp::DecodeBeginFrame}},
        {"execute", ChipOp::DecodeExecute,
         {ChipOp::SetDecodeRenderTarget, ChipOp::DecodeBeginFrame, ChipOp::DecodeExecute, ChipOp::DecodeEndFrame}},
        {"end", ChipOp::DecodeEndFrame,
         {ChipOp::SetDecodeRenderTarget, ChipOp::DecodeBeginFrame, ChipOp::DecodeExecute, ChipOp::DecodeEndFrame}},
    };
    const VdpDecoder decoder = makeDecoder(64, 48);
    const VdpVideoSurface surface = makeSurface(64, 48);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t from = chip_.calls.size();
        chip_.FailNext(c.refused, kqgtest::kChipBadArgument);
        EXPECT_EQ(decode(decoder, surface), VDP_STATUS_ERROR);
        EXPECT_EQ(decodeCallsSince(from), c.calls);
    }
    // A picture the decoder refuses to prepare is never ended.
    const size_t from = chip_.calls.size();
    const VdpBitstreamBuffer missing{VDP_BITSTREAM_BUFFER_VERSION, nullptr, 16};
    const VdpPictureInfoMPEG1Or2 info = FramePicture();
    EXPECT_EQ(fn<VdpDecoderRender>(VDP_FUNC_ID_DECODER_RENDER)(
                  decoder, surface, reinterpret_cast<const VdpPictureInfo *>(&info), 1, &missing),
              VDP_STATUS_INVALID_POINTER);
    EXPECT_EQ(decodeCallsSince(from),
              (std::vector<ChipOp>{ChipOp::SetDecodeRenderTarget, ChipOp::DecodeBeginFrame}));
}

// A new decoder keeps the pictures other decoders left in the array; once no surface
// holds one, the next creation drops the array and frees every slot, and the next picture
// builds an array of its decoder's size.
TEST_F(DecoderTest, ANewDecoderDropsTheArrayOnceNoPictureLivesInIt)
{
    const VdpDecoder first = makeDecoder(64, 48);
    std::vector<VdpVideoSurface> surfaces;
    for (int i = 0; i < 4; ++i) {
        surfaces.push_back(makeSurface(64, 48));
        ASSERT_EQ(decode(first, surfaces.back()), VDP_STATUS_OK);
    }
    void *array = device()->m_renderTargets;
    makeDecoder(64, 48);
    EXPECT_EQ(device()->m_renderTargets, array);
    for (VdpVideoSurface surface : surfaces)
        EXPECT_EQ(device()->m_rtInUse[slotOf(surface)], 1u);

    for (VdpVideoSurface surface : surfaces)
        ASSERT_EQ(destroySurface(surface), VDP_STATUS_OK);
    const VdpDecoder large = makeDecoder(128, 96);
    EXPECT_EQ(device()->m_renderTargets, nullptr);
    EXPECT_EQ(chip_.destroyedResources, std::vector<void *>{array});
    for (int slot = 0; slot < VDP_RENDER_TARGET_SLOTS; ++slot) {
        EXPECT_EQ(device()->m_rtInUse[slot], 0u) << "slot " << slot;
        EXPECT_EQ(device()->m_rtOwner[slot], nullptr) << "slot " << slot;
    }
    const VdpVideoSurface fresh = makeSurface(128, 96);
    ASSERT_EQ(decode(large, fresh), VDP_STATUS_OK);
    EXPECT_EQ(chip_.creations.back().surface.Width, 128u);
    EXPECT_EQ(device()->m_rtOwner[slotOf(fresh)], object<VdpDecoderImp>("vdp_get_decoder_imp", large));
}

// A surface's picture stays its own until the surface is decoded again or destroyed,
// whatever other decoders of the device are made or destroyed meanwhile (on other threads,
// say): a picture decoded later goes to another slot, and the first one still reads back.
TEST_F(DecoderTest, APictureStaysItsSurfacesWhileOtherDecodersComeAndGo)
{
    struct Case {
        const char *name;
        bool destroyFirst;  // the decoder of the first picture is destroyed
        bool another;       // another decoder decodes the second picture
    };
    const Case cases[] = {
        {"another decoder made", false, true},
        {"the decoder destroyed, another made", true, true},
        {"the decoder destroyed, the second picture of a decoder made before", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const VdpDecoder first = makeDecoder(64, 48), earlier = makeDecoder(64, 48);
        const VdpVideoSurface kept = makeSurface(64, 48), later = makeSurface(64, 48);
        ASSERT_EQ(decode(first, kept), VDP_STATUS_OK);
        const int32_t slot = slotOf(kept);
        void *array = device()->m_renderTargets;
        if (c.destroyFirst) {
            ASSERT_EQ(destroyDecoder(first), VDP_STATUS_OK);
        }
        const VdpDecoder second = c.another ? makeDecoder(64, 48) : earlier;
        ASSERT_EQ(decode(second, later), VDP_STATUS_OK);

        EXPECT_EQ(device()->m_renderTargets, array);
        EXPECT_NE(slotOf(later), slot);
        EXPECT_EQ(slotOf(kept), slot);
        EXPECT_EQ(device()->m_rtInUse[slot], 1u);
        std::vector<uint8_t> luma(64 * 48), chroma(64 * 24);
        void *planes[] = {luma.data(), chroma.data()};
        const uint32_t pitches[] = {64, 64};
        const size_t locks = chip_.locks.size();
        EXPECT_EQ(fn<VdpVideoSurfaceGetBitsYCbCr>(VDP_FUNC_ID_VIDEO_SURFACE_GET_BITS_Y_CB_CR)(
                      kept, VDP_YCBCR_FORMAT_NV12, planes, pitches),
                  VDP_STATUS_OK);
        ASSERT_EQ(chip_.locks.size(), locks + 1);
        EXPECT_EQ(chip_.locks.back().SubResourceIndex, static_cast<uint32_t>(slot));
        // Decoded again, the surface keeps its slot.
        ASSERT_EQ(decode(second, kept), VDP_STATUS_OK);
        EXPECT_EQ(slotOf(kept), slot);
        destroySurface(kept);
        destroySurface(later);
    }
}

TEST_F(DecoderTest, TwoSizesRenderingInTurnRebuildTheArrayAtEverySwitch)
{
    const VdpDecoder small = makeDecoder(64, 48), large = makeDecoder(128, 96);
    const VdpVideoSurface a = makeSurface(64, 48), b = makeSurface(128, 96);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(decode(small, a), VDP_STATUS_OK);
        ASSERT_EQ(decode(large, b), VDP_STATUS_OK);
    }
    std::vector<uint32_t> widths;
    for (const auto &creation : chip_.creations)
        widths.push_back(creation.surface.Width);
    EXPECT_EQ(widths, (std::vector<uint32_t>{64, 128, 64, 128}));
    EXPECT_EQ(chip_.destroyedResources.size(), 3u);
}

TEST_F(DecoderTest, WithoutAHostFrameRateTheArrayHasEverySlot)
{
    ASSERT_NE(device()->m_fpsDefaulted, 0u);
    const VdpDecoder decoder = makeDecoder(64, 48, 0);
    ASSERT_EQ(decode(decoder, makeSurface(64, 48)), VDP_STATUS_OK);
    EXPECT_EQ(chip_.creations.back().description.SurfCount, 32u);
    EXPECT_EQ(device()->m_rtCount, 32);
}

class HostRateDecoderTest : public DecoderTest {
protected:
    HostRateDecoderTest() { hostFps_ = 25.0f; }
};

// With a frame rate from the host the array holds the references, the codec's pictures in
// flight and three more, never more than the slot table.
TEST_F(HostRateDecoderTest, TheArrayIsSizedForTheDecoder)
{
    ASSERT_EQ(device()->m_fpsDefaulted, 0u);
    for (uint32_t references : {2u, 31u}) {
        SCOPED_TRACE(references);
        const VdpDecoder decoder = makeDecoder(64, 48, references);
        const VdpVideoSurface surface = makeSurface(64, 48);
        ASSERT_EQ(decode(decoder, surface), VDP_STATUS_OK);
        EXPECT_EQ(chip_.creations.back().description.SurfCount, std::min(2 + references + 3, 32u));
        destroySurface(surface);
        destroyDecoder(decoder);
    }
}

TEST_F(HostRateDecoderTest, AHeldPictureMovesToTheLowestFreeSlotAndAFullArrayRefuses)
{
    const VdpDecoder decoder = makeDecoder(64, 48, 2);  // seven slots
    std::vector<VdpVideoSurface> surfaces;
    for (int i = 0; i < 7; ++i) {
        surfaces.push_back(makeSurface(64, 48));
        ASSERT_EQ(decode(decoder, surfaces.back()), VDP_STATUS_OK);
    }
    // A mixer still shows the picture of slot 2; slot 0 was given back meanwhile.
    device()->m_rtHoldCount[2] = 1;
    ASSERT_EQ(destroySurface(surfaces[0]), VDP_STATUS_OK);
    ASSERT_EQ(decode(decoder, surfaces[2]), VDP_STATUS_OK);
    EXPECT_EQ(slotOf(surfaces[2]), 0);
    EXPECT_EQ(device()->m_rtInUse[2], 0u);
    // Its own slot is kept while nobody holds it.
    ASSERT_EQ(decode(decoder, surfaces[3]), VDP_STATUS_OK);
    EXPECT_EQ(slotOf(surfaces[3]), 3);

    // Every slot is taken or held now.
    const VdpVideoSurface late = makeSurface(64, 48);
    testing::internal::CaptureStderr();
    EXPECT_EQ(decode(decoder, late), VDP_STATUS_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "VDPAU: Not enough video surfaces\n");
    EXPECT_EQ(slotOf(late), -1);
    device()->m_rtHoldCount[2] = 0;
}

// Destroying a decoder leaves the pictures of live surfaces where they are and gives back
// the slots of surfaces a browser destroyed (which keep their slots marked until then).
TEST_F(DecoderTest, DestroyingADecoderReleasesTheSlotsOfGoneSurfacesAndItsDecodeDevice)
{
    const VdpDecoder first = makeDecoder(64, 48);
    const VdpVideoSurface live = makeSurface(64, 48), gone = makeSurface(64, 48);
    ASSERT_EQ(decode(first, live), VDP_STATUS_OK);
    ASSERT_EQ(decode(first, gone), VDP_STATUS_OK);
    const int32_t goneSlot = slotOf(gone);
    flashPlayer() = 1;
    ASSERT_EQ(destroySurface(gone), VDP_STATUS_OK);
    flashPlayer() = 0;
    EXPECT_EQ(device()->m_rtInUse[goneSlot], 1u) << "a browser's surface keeps its slot";
    void *handle = chip_.decodeDevices.back().args.hDecode;
    ASSERT_EQ(destroyDecoder(first), VDP_STATUS_OK);
    EXPECT_EQ(device()->m_rtInUse[slotOf(live)], 1u);
    EXPECT_EQ(device()->m_rtInUse[goneSlot], 0u);
    EXPECT_EQ(device()->m_rtOwner[slotOf(live)], nullptr);
    EXPECT_EQ(chip_.destroyedDecodeDevices, std::vector<void *>{handle});
    EXPECT_NE(device()->m_renderTargets, nullptr) << "the array is the device's";
    EXPECT_EQ(destroyDecoder(first), VDP_STATUS_INVALID_HANDLE);
}

}  // namespace
