// The VDPAU video mixer over the recording chip-device double: the features, parameters and
// attributes it keeps and the processing block they fill, the CSC matrices against values
// worked out by hand, and what each render hands to the video-process device (the output
// preparation, the delay ring, the picture chosen and the records of the render).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vdpau/VdpDeviceImp.h"
#include "vdpau/VdpOutputSurfaceImp.h"
#include "vdpau/VdpVideoMixerImp.h"
#include "vdpau/VdpVideoSurfaceImp.h"
#include "vdpau/vdp_object_map.h"
#include "vdpau_fixture.h"

namespace {

using Chip = kqgtest::ChipDeviceDouble;
using kqgtest::ChipOp;

// A small 4:2:0 picture: 64 x 32 luma bytes are 2048, and its NV12 chroma plane takes half of
// that, 1024. Both sides are whole multiples of 16, the macroblock size of the MPEG-2 pictures the
// tests decode into it.
constexpr uint32_t kWidth = 64, kHeight = 32;

// The features the tests expect a mixer to keep. High quality scaling stays out of the list
// because the cases use it as the feature a mixer drops, so adding it here would break them.
const std::vector<VdpVideoMixerFeature> kAllFeatures = {
    VDP_VIDEO_MIXER_FEATURE_DEINTERLACE_TEMPORAL, VDP_VIDEO_MIXER_FEATURE_DEINTERLACE_TEMPORAL_SPATIAL,
    VDP_VIDEO_MIXER_FEATURE_INVERSE_TELECINE,     VDP_VIDEO_MIXER_FEATURE_NOISE_REDUCTION,
    VDP_VIDEO_MIXER_FEATURE_SHARPNESS,            VDP_VIDEO_MIXER_FEATURE_LUMA_KEY,
};

// Each test drives the library through its VDPAU entry points, as an application would, then looks
// behind the handles at the implementation objects and at what the chip double recorded. An
// attribute or feature is thus checked twice: as the application reads it back, and as the
// processing block or the render carries it.
class VideoMixerTest : public vdputest::VdpauChipDoubleTest {
protected:
    // The double has to be told how long the mixer's parameter block is, since a render's recorded
    // params are later compared with the block byte for byte. The base set-up runs first so that
    // it can't undo the size.
    void SetUp() override
    {
        VdpauChipDoubleTest::SetUp();
        chip_.renderParamBytes = sizeof(VdpMixerProcParams);
    }

    // Resolves a handle with the library's own lookup function, found by symbol name. Tests look
    // the object up anew for each check rather than holding the pointer, which would dangle once
    // the mixer is destroyed.
    VdpVideoMixerImp *mixer(VdpVideoMixer handle)
    {
        return object<VdpVideoMixerImp>("vdp_get_video_mixer_imp", handle);
    }
    VdpOutputSurfaceImp *output(VdpOutputSurface handle)
    {
        return object<VdpOutputSurfaceImp>("vdp_get_output_surface_imp", handle);
    }
    VdpVideoSurfaceImp *surface(VdpVideoSurface handle)
    {
        return object<VdpVideoSurfaceImp>("vdp_get_video_surface_imp", handle);
    }
    // Sends one feature as arrays of length one; the addresses of the by-value parameters live
    // long enough for the call. The enable word goes on unchanged, so a value such as 2 reaches
    // the library as 2 and isn't turned into VDP_TRUE.
    VdpStatus enable(VdpVideoMixer m, VdpVideoMixerFeature feature, VdpBool on)
    {
        return fn<VdpVideoMixerSetFeatureEnables>(VDP_FUNC_ID_VIDEO_MIXER_SET_FEATURE_ENABLES)(
            m, 1, &feature, &on);
    }
    // The entry point takes an array of pointers to values, so the address of the local pointer
    // serves as an array of one. Callers pass the address of the value itself, a float, a VdpColor
    // or a matrix according to the attribute.
    VdpStatus setAttribute(VdpVideoMixer m, VdpVideoMixerAttribute attribute, const void *value)
    {
        return fn<VdpVideoMixerSetAttributeValues>(VDP_FUNC_ID_VIDEO_MIXER_SET_ATTRIBUTE_VALUES)(
            m, 1, &attribute, &value);
    }
    // Passes an array of one output pointer, like setAttribute. The status alone doesn't tell
    // whether the value was written: an attribute that was never set leaves it as it was, so
    // callers fill it beforehand with a value they can recognise.
    VdpStatus getAttribute(VdpVideoMixer m, VdpVideoMixerAttribute attribute, void *value)
    {
        return fn<VdpVideoMixerGetAttributeValues>(VDP_FUNC_ID_VIDEO_MIXER_GET_ATTRIBUTE_VALUES)(
            m, 1, &attribute, &value);
    }
    // One mix of the current surface into the output, the rectangles defaulted when null.
    // The structure goes as the plain number a C application may pass.
    using Render = VdpStatus(VdpVideoMixer, VdpOutputSurface, const VdpRect *, uint32_t, uint32_t,
                             const VdpVideoSurface *, VdpVideoSurface, uint32_t,
                             const VdpVideoSurface *, const VdpRect *, VdpOutputSurface,
                             const VdpRect *, const VdpRect *, uint32_t, const VdpLayer *);
    // Beware of the order of the rectangles: this helper takes the video rectangle before the
    // destination rectangle, while the VDPAU call takes the destination first and the video
    // rectangle near its end. There is no background surface and no layer. The cast to a signature
    // with a plain uint32_t lets a structure such as 7 through, which the enum's own range doesn't
    // hold.
    VdpStatus mix(VdpVideoMixer m, VdpVideoSurface current, VdpOutputSurface out,
                  uint32_t structure = VDP_VIDEO_MIXER_PICTURE_STRUCTURE_FRAME,
                  const VdpRect *videoRect = nullptr, const VdpRect *destinationRect = nullptr,
                  const std::vector<VdpVideoSurface> &past = {},
                  const std::vector<VdpVideoSurface> &future = {},
                  const VdpRect *sourceRect = nullptr)
    {
        return reinterpret_cast<Render *>(fn<VdpVideoMixerRender>(VDP_FUNC_ID_VIDEO_MIXER_RENDER))(
            m, VDP_INVALID_HANDLE, nullptr, structure, static_cast<uint32_t>(past.size()),
            past.data(), current, static_cast<uint32_t>(future.size()), future.data(), sourceRect,
            out, destinationRect, videoRect, 0, nullptr);
    }
    // A surface with one decoded (empty) MPEG-2 picture of the decoder.
    VdpVideoSurface decoded(VdpDecoder decoder)
    {
        // The surface has the mixer tests' size, whatever the decoder's size is. A failed decode
        // is reported with EXPECT because ASSERT can't return from a function that gives back a
        // handle.
        const VdpVideoSurface s = makeSurface(kWidth, kHeight);
        EXPECT_EQ(render(decoder, s, vdputest::FramePicture(), {}), VDP_STATUS_OK);
        return s;
    }
    VdpVideoSurface uploaded(uint32_t times) { return upload(makeSurface(kWidth, kHeight), times); }
    // Uploads the same all-zero NV12 picture the given number of times and returns the surface, so
    // that calls can be nested, as in upload(decoded(decoder), 1). The count matters because the
    // upload decides the subresource a later render reads: after one upload the tests expect 0,
    // after two they expect 1.
    VdpVideoSurface upload(VdpVideoSurface s, uint32_t times)
    {
        std::vector<uint8_t> luma(kWidth * kHeight), chroma(kWidth * kHeight / 2);
        const void *planes[] = {luma.data(), chroma.data()};
        // NV12 interleaves Cb and Cr in one plane at half height, so a chroma row is as long as a
        // luma row and both pitches are 64.
        const uint32_t pitches[] = {kWidth, kWidth};
        for (uint32_t i = 0; i < times; ++i)
            EXPECT_EQ(fn<VdpVideoSurfacePutBitsYCbCr>(VDP_FUNC_ID_VIDEO_SURFACE_PUT_BITS_Y_CB_CR)(
                          s, VDP_YCBCR_FORMAT_NV12, planes, pitches),
                      VDP_STATUS_OK);
        return s;
    }
    // The processing block the mixer holds.
    const VdpMixerProcParams &block(VdpVideoMixer m) { return *mixer(m)->m_pProcParams; }
};

// ---------------------------------------------------------------------------------------
// State

TEST_F(VideoMixerTest, OnlyTheFeaturesAndParametersTheDeviceSupportsAreKept)
{
    // Two features go in and one is kept, three parameters go in and two are kept. The creation
    // still succeeds: an unsupported entry is dropped and doesn't refuse the mixer.
    const VdpVideoMixer m = makeMixer(
        {VDP_VIDEO_MIXER_FEATURE_DEINTERLACE_TEMPORAL, VDP_VIDEO_MIXER_FEATURE_HIGH_QUALITY_SCALING_L1},
        {VDP_VIDEO_MIXER_PARAMETER_VIDEO_SURFACE_WIDTH, VDP_VIDEO_MIXER_PARAMETER_CHROMA_TYPE,
         VDP_VIDEO_MIXER_PARAMETER_LAYERS},
        {720, VDP_CHROMA_TYPE_420, 2});
    ASSERT_NE(m, 0u);
    EXPECT_EQ(mixer(m)->m_featureCount, 1u);
    EXPECT_EQ(mixer(m)->m_parameterCount, 2u);

    const VdpVideoMixerFeature asked[] = {VDP_VIDEO_MIXER_FEATURE_DEINTERLACE_TEMPORAL,
                                          VDP_VIDEO_MIXER_FEATURE_HIGH_QUALITY_SCALING_L1};
    // Each answer starts as the opposite of what is expected, so an entry the call leaves
    // unwritten fails the test.
    VdpBool supported[2] = {VDP_FALSE, VDP_TRUE};
    ASSERT_EQ(fn<VdpVideoMixerGetFeatureSupport>(VDP_FUNC_ID_VIDEO_MIXER_GET_FEATURE_SUPPORT)(
                  m, 2, asked, supported),
              VDP_STATUS_OK);
    EXPECT_EQ(supported[0], VDP_TRUE);
    EXPECT_EQ(supported[1], VDP_FALSE);

    const VdpVideoMixerParameter parameters[] = {
        VDP_VIDEO_MIXER_PARAMETER_VIDEO_SURFACE_WIDTH, VDP_VIDEO_MIXER_PARAMETER_CHROMA_TYPE,
        VDP_VIDEO_MIXER_PARAMETER_LAYERS, VDP_VIDEO_MIXER_PARAMETER_VIDEO_SURFACE_HEIGHT};
    // 9 is none of the expected answers, so a slot left unwritten shows up as 9.
    uint32_t values[4] = {9, 9, 9, 9};
    void *pointers[] = {&values[0], &values[1], &values[2], &values[3]};
    ASSERT_EQ(fn<VdpVideoMixerGetParameterValues>(VDP_FUNC_ID_VIDEO_MIXER_GET_PARAMETER_VALUES)(
                  m, 4, parameters, pointers),
              VDP_STATUS_OK);
    // Width and layers come back as given, 720 and 2. The height was never given and is written as
    // 0. The chroma type reads 0 as well, which is the value of VDP_CHROMA_TYPE_420, so this line
    // can't tell a kept type from a dropped one; the count of 2 above does.
    EXPECT_EQ(std::vector<uint32_t>(values, values + 4), (std::vector<uint32_t>{720, 0, 2, 0}));
}

// Each kept feature's enable word is stored; its processing bit follows only an enable of
// exactly 1, and both deinterlacers share one bit.
TEST_F(VideoMixerTest, FeatureEnablesSetTheirProcessingBits)
{
    const VdpVideoMixer m = makeMixer(kAllFeatures);
    // One call in a sequence on a single mixer: flags is the whole processing word after this
    // step, with the bits of the earlier steps still in it. The steps therefore can't be reordered
    // or removed alone.
    struct Step {
        VdpVideoMixerFeature feature;
        VdpBool enable;
        uint32_t flags;
    };
    // The word builds up as 0x04 for a deinterlacer, 0x01 for inverse telecine, 0x08 for noise
    // reduction, 0x10 for sharpness and 0x80 for luma key: 0x01 + 0x08 + 0x10 + 0x80 = 0x99.
    // Disabling the spatial deinterlacer takes 0x04 away although the temporal one was enabled a
    // step earlier, because the last call on the shared bit decides.
    const Step steps[] = {
        {VDP_VIDEO_MIXER_FEATURE_DEINTERLACE_TEMPORAL, 2, 0x00},
        {VDP_VIDEO_MIXER_FEATURE_DEINTERLACE_TEMPORAL, 1, 0x04},
        {VDP_VIDEO_MIXER_FEATURE_DEINTERLACE_TEMPORAL_SPATIAL, 0, 0x00},
        {VDP_VIDEO_MIXER_FEATURE_INVERSE_TELECINE, 1, 0x01},
        {VDP_VIDEO_MIXER_FEATURE_NOISE_REDUCTION, 1, 0x09},
        {VDP_VIDEO_MIXER_FEATURE_SHARPNESS, 1, 0x19},
        {VDP_VIDEO_MIXER_FEATURE_LUMA_KEY, 1, 0x99},
        {VDP_VIDEO_MIXER_FEATURE_HIGH_QUALITY_SCALING_L1, 1, 0x99},  // not kept: ignored
        {VDP_VIDEO_MIXER_FEATURE_INVERSE_TELECINE, 0, 0x98},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.feature);
        ASSERT_EQ(enable(m, s.feature, s.enable), VDP_STATUS_OK);
        EXPECT_EQ(mixer(m)->m_processFlags, s.flags);
        VdpBool read = 9;
        ASSERT_EQ(fn<VdpVideoMixerGetFeatureEnables>(VDP_FUNC_ID_VIDEO_MIXER_GET_FEATURE_ENABLES)(
                      m, 1, &s.feature, &read),
                  VDP_STATUS_OK);
        // What is read back is the word that was passed, so the first step reads 2 though its
        // processing bit is clear. The feature that wasn't kept reads 0, even after a successful
        // call to enable it.
        EXPECT_EQ(read, s.feature == VDP_VIDEO_MIXER_FEATURE_HIGH_QUALITY_SCALING_L1 ? 0 : s.enable);
    }
}

// A level reaches the block only while its feature is enabled, yet the application reads
// back what it set.
TEST_F(VideoMixerTest, LevelsReachTheBlockOnlyWhileTheirFeatureIsEnabled)
{
    // The pointer to member names the float of the block where the level should arrive, so one
    // loop can check all four attributes.
    struct Case {
        const char *name;
        VdpVideoMixerAttribute attribute;
        VdpVideoMixerFeature feature;
        float VdpMixerProcParams::*member;
    };
    const Case cases[] = {
        {"noise reduction", VDP_VIDEO_MIXER_ATTRIBUTE_NOISE_REDUCTION_LEVEL,
         VDP_VIDEO_MIXER_FEATURE_NOISE_REDUCTION, &VdpMixerProcParams::noiseReductionLevel},
        {"sharpness", VDP_VIDEO_MIXER_ATTRIBUTE_SHARPNESS_LEVEL, VDP_VIDEO_MIXER_FEATURE_SHARPNESS,
         &VdpMixerProcParams::sharpnessLevel},
        {"luma key minimum", VDP_VIDEO_MIXER_ATTRIBUTE_LUMA_KEY_MIN_LUMA,
         VDP_VIDEO_MIXER_FEATURE_LUMA_KEY, &VdpMixerProcParams::lumaKeyMin},
        {"luma key maximum", VDP_VIDEO_MIXER_ATTRIBUTE_LUMA_KEY_MAX_LUMA,
         VDP_VIDEO_MIXER_FEATURE_LUMA_KEY, &VdpMixerProcParams::lumaKeyMax},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh mixer for each case keeps the features disabled at the start. With a shared one,
        // the luma key minimum would leave its feature enabled and the maximum would reach the
        // block at the first set.
        const VdpVideoMixer m = makeMixer(kAllFeatures);
        // Both values are exact in binary, so they can be compared with ==. They differ so that
        // the second check can't pass on a level left from the first set.
        const float before = 0.5f, after = 0.25f;
        ASSERT_EQ(setAttribute(m, c.attribute, &before), VDP_STATUS_OK);
        EXPECT_EQ(block(m).*c.member, 0.0f);
        float read = 0.0f;
        ASSERT_EQ(getAttribute(m, c.attribute, &read), VDP_STATUS_OK);
        EXPECT_EQ(read, before);

        // The level is set again after the enable. The test doesn't say whether enabling alone
        // would carry the earlier 0.5 into the block, only that a set made while the feature is
        // enabled arrives there.
        ASSERT_EQ(enable(m, c.feature, VDP_TRUE), VDP_STATUS_OK);
        ASSERT_EQ(setAttribute(m, c.attribute, &after), VDP_STATUS_OK);
        EXPECT_EQ(block(m).*c.member, after);
    }
}

// Follows two attributes that need no feature enabled: the background colour, packed into one word
// of the block, and the colour matrix, copied as twelve floats with a flag that marks it valid.
// The application's own floats are kept beside them for reading back.
TEST_F(VideoMixerTest, BackgroundColourAndMatrixFillTheBlock)
{
    const VdpVideoMixer m = makeMixer();
    EXPECT_EQ(block(m).backgroundColor, 0u) << "the block starts zero";
    // 7 is no colour channel a mixer would give as a default, so finding it again after the call
    // proves that the output was left alone.
    VdpColor unset{7, 7, 7, 7};
    ASSERT_EQ(getAttribute(m, VDP_VIDEO_MIXER_ATTRIBUTE_BACKGROUND_COLOR, &unset), VDP_STATUS_OK);
    EXPECT_EQ(unset.red, 7.0f) << "an attribute never set wrote its output";

    const VdpColor red{1.0f, 0.0f, 0.0f, 1.0f};
    ASSERT_EQ(setAttribute(m, VDP_VIDEO_MIXER_ATTRIBUTE_BACKGROUND_COLOR, &red), VDP_STATUS_OK);
    uint32_t packed;
    // Reads the word by its byte offset and not by its member name, which pins the block's layout:
    // moving backgroundColor away from byte 88 would break this check. memcpy avoids reading bytes
    // through a pointer of another type.
    std::memcpy(&packed, reinterpret_cast<const uint8_t *>(&block(m)) + 88, sizeof packed);
    // Alpha lies in the top byte, then red, green and blue: alpha 1 gives FF, red 1 gives FF, and
    // the two zeros give 0000.
    EXPECT_EQ(packed, 0xFFFF0000u);
    VdpColor read{};
    ASSERT_EQ(getAttribute(m, VDP_VIDEO_MIXER_ATTRIBUTE_BACKGROUND_COLOR, &read), VDP_STATUS_OK);
    // The application gets back its four floats bit for bit, not a colour unpacked from the 8-bit
    // channels of the block.
    EXPECT_EQ(std::memcmp(&read, &red, sizeof red), 0);
    // Channels beyond 0 to 1 count as their nearest end, NaN as 0.
    const VdpColor wild{1e30f, -4.0f, std::nanf(""), 2.0f};
    // Red 1e30 becomes 1, green -4 becomes 0, blue NaN becomes 0 and alpha 2 becomes 1, so the
    // packed word equals that of plain red. Without the limits, converting such floats to integers
    // would be undefined behaviour.
    ASSERT_EQ(setAttribute(m, VDP_VIDEO_MIXER_ATTRIBUTE_BACKGROUND_COLOR, &wild), VDP_STATUS_OK);
    EXPECT_EQ(block(m).backgroundColor, 0xFFFF0000u);

    // Twelve different values, 0.5 to 11.5 row by row, so swapped rows and columns or a shifted
    // copy would show in the memcmp.
    VdpCSCMatrix matrix;
    for (int i = 0; i < 12; ++i)
        matrix[i / 4][i % 4] = 0.5f + static_cast<float>(i);
    ASSERT_EQ(setAttribute(m, VDP_VIDEO_MIXER_ATTRIBUTE_CSC_MATRIX, &matrix), VDP_STATUS_OK);
    // The mixer was made without features, so the matrix bit must be the entire word; setting the
    // background colours before it added nothing.
    EXPECT_EQ(mixer(m)->m_processFlags, VDP_MIXER_CSC_MATRIX);
    EXPECT_EQ(block(m).cscValid, 1u);
    EXPECT_EQ(std::memcmp(block(m).cscMatrix, matrix, sizeof matrix), 0);
}

// Covers three refusals: too many features, too many parameters, and a chip that won't make the
// video-process device. Each must give handle 0 and an error status, and none may leave an entry
// in the library's table of mixers.
TEST_F(VideoMixerTest, RefusedCreationsLeaveNoMixer)
{
    // This is the library's own table, not a copy, so the check at the end sees what the three
    // attempts left in it.
    auto &map = *library_.Get<vdp_object_map *>("video_mixer_map");
    // Seven entries are one more than kAllFeatures, with which other tests create mixers. Each
    // entry names a supported feature, so none of them would be dropped before it counts.
    const std::vector<VdpVideoMixerFeature> seven(7, VDP_VIDEO_MIXER_FEATURE_SHARPNESS);
    // Five entries for a parameter the mixer does keep, with five values to match, so no entry
    // lacks its value.
    const std::vector<VdpVideoMixerParameter> five(5, VDP_VIDEO_MIXER_PARAMETER_LAYERS);
    VdpStatus status;
    EXPECT_EQ(makeMixer(seven, {}, {}, &status), 0u);
    EXPECT_EQ(status, VDP_STATUS_ERROR);
    EXPECT_EQ(makeMixer({}, five, {1, 1, 1, 1, 1}, &status), 0u);
    EXPECT_EQ(status, VDP_STATUS_ERROR);
    // The block made before the device was refused goes with the mixer (the leak check
    // at the program's end sees it otherwise).
    chip_.FailNext(ChipOp::CreateExtensionDevice, kqgtest::kChipBadArgument);
    // Capturing starts just before the third attempt, so the comparison sees the message of the
    // device failure alone. GetCapturedStderr ends the capture, and the later checks print
    // normally again.
    testing::internal::CaptureStderr();
    EXPECT_EQ(makeMixer(kAllFeatures, {}, {}, &status), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "VDPAU: Create VdpVideoMixer failed!\n");
    EXPECT_EQ(status, VDP_STATUS_ERROR);
    EXPECT_TRUE(map->objects.empty());
}

// The mode reaches the chip as a GUID pointer held by the device, so the order of creation decides
// it: a mixer made before any decoder passes null, one made after a decoder passes that decoder's
// GUID. The mixer owns the extension device it gets and must give it back.
TEST_F(VideoMixerTest, TheVideoProcessDeviceIsMadeForTheLastDecodersModeAndDestroyedWithTheMixer)
{
    const VdpVideoMixer before = makeMixer();
    ASSERT_EQ(chip_.extensionDevices.size(), 1u);
    EXPECT_EQ(chip_.extensionDevices[0].pGuid, nullptr);
    makeDecoder(kWidth, kHeight);
    makeMixer();
    ASSERT_EQ(chip_.extensionDevices.size(), 2u);
    EXPECT_NE(chip_.extensionDevices[1].pGuid, nullptr);
    // Compares addresses, not contents: the chip is handed the device's own pointer.
    EXPECT_EQ(chip_.extensionDevices[1].pGuid, device()->m_pDecoderGUID);

    // Read before the destroy, because the mixer object that holds the handle is gone afterwards.
    void *handle = mixer(before)->m_vpDevice;
    ASSERT_EQ(handle, chip_.extensionDevices[0].hExtension);
    ASSERT_EQ(fn<VdpVideoMixerDestroy>(VDP_FUNC_ID_VIDEO_MIXER_DESTROY)(before), VDP_STATUS_OK);
    // One handle in the list means that the second mixer, which is still alive, kept its device.
    EXPECT_EQ(chip_.destroyedExtensionDevices, (std::vector<void *>{handle}));
}

// ---------------------------------------------------------------------------------------
// CSC matrices

struct CscCase {
    const char *name;
    VdpProcamp procamp;
    VdpColorStandard standard;
    // Each row makes one of red, green and blue from the factors for luma, Cb and Cr and a
    // constant. For BT.601 red at the neutral setting the constant is -(16 x 1.164 + 128 x 1.596)
    // / 256 = -222.912 / 256 = -0.87075.
    float rows[3][4];
};

// Limited-range BT.601 and BT.709 at the neutral ProcAmp: the base coefficients with the
// offsets -(16 ky + 128 (kcb + kcr)) / 256.
// Brightness 0.25, contrast 0.5, saturation 2, hue pi/2, BT.601, worked out by hand:
// c = 0.5 and c s = 1; sin h = 1, cos h = 0; Ly = 200 x 0.25 - 16 x 0.5 + 16 = 58;
// Cu = -128 + 128 = 0; Cv = 128 + 128 = 256. Row i: (0.582, -kcr, kcb,
// (58 x 1.164 + 256 kcr + offset) / 256), so the rows' last values are
// (67.512 + 408.576 - 222.912) / 256, (67.512 - 208.128 + 135.488) / 256 and
// (67.512 - 276.928) / 256.
const CscCase kCscCases[] = {
    {"BT.601 neutral", {VDP_PROCAMP_VERSION, 0.0f, 1.0f, 1.0f, 0.0f}, VDP_COLOR_STANDARD_ITUR_BT_601,
     {{1.164f, 0.0f, 1.596f, -0.87075f},
      {1.164f, -0.391f, -0.813f, 0.52925f},
      {1.164f, 2.018f, 0.0f, -1.08175f}}},
    {"BT.709 neutral", {VDP_PROCAMP_VERSION, 0.0f, 1.0f, 1.0f, 0.0f}, VDP_COLOR_STANDARD_ITUR_BT_709,
     {{1.164f, 0.0f, 1.793f, -0.96925f},
      {1.164f, -0.213f, -0.534f, 0.30075f},
      {1.164f, 2.115f, 0.0f, -1.13025f}}},
    {"SMPTE 240M as BT.709", {VDP_PROCAMP_VERSION, 0.0f, 1.0f, 1.0f, 0.0f},
     VDP_COLOR_STANDARD_SMPTE_240M,
     {{1.164f, 0.0f, 1.793f, -0.96925f},
      {1.164f, -0.213f, -0.534f, 0.30075f},
      {1.164f, 2.115f, 0.0f, -1.13025f}}},
    {"BT.601 adjusted", {VDP_PROCAMP_VERSION, 0.25f, 0.5f, 2.0f, 1.5707963f},
     VDP_COLOR_STANDARD_ITUR_BT_601,
     {{0.582f, -1.596f, 0.0f, 0.98896875f},
      {0.582f, 0.813f, -0.391f, -0.02003125f},
      {0.582f, 0.0f, 2.018f, -0.81803125f}}},
};

// Serves both the table of cases and a plain test without a parameter. It needs the loaded library
// but no device, since the generator takes no device handle.
class CscMatrixTest : public vdputest::VdpauLibraryTest,
                      public testing::WithParamInterface<CscCase> {};

TEST_P(CscMatrixTest, MatchesTheLimitedRangeMatrixWorkedOutByHand)
{
    auto *generate = library_.Get<VdpGenerateCSCMatrix>("vdp_imp_generate_CSC_matrix");
    // A copy, because the parameter is const and the generator takes a pointer to a procamp that
    // isn't.
    VdpProcamp procamp = GetParam().procamp;
    VdpCSCMatrix matrix;
    ASSERT_EQ(generate(&procamp, GetParam().standard, &matrix), VDP_STATUS_OK);
    // All twelve values are checked with a tolerance because they come from rounded floats, and
    // because 1.5707963f is only near pi/2: its cosine is tiny but not zero, so the entries listed
    // as 0 in the adjusted case aren't exactly 0.
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(matrix[i][k], GetParam().rows[i][k], 1e-5) << "row " << i << " column " << k;
}

// Test names may hold only letters, digits and underscores and must differ from each other, so
// every other character becomes an underscore: "BT.601 neutral" runs as BT_601_neutral. The cast
// keeps isalnum away from negative char values, for which it is undefined. A new case needs a name
// that is still unique after this.
INSTANTIATE_TEST_SUITE_P(Procamps, CscMatrixTest, testing::ValuesIn(kCscCases),
                         [](const testing::TestParamInfo<CscCase> &info) {
                             std::string name = info.param.name;
                             for (char &ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// A plain test on the parameterised fixture, so it has no parameter and must not call GetParam.
TEST_F(CscMatrixTest, ANullProcampIsAnInvalidValue)
{
    auto *generate = library_.Get<VdpGenerateCSCMatrix>("vdp_imp_generate_CSC_matrix");
    VdpCSCMatrix matrix;
    EXPECT_EQ(generate(nullptr, VDP_COLOR_STANDARD_ITUR_BT_601, &matrix), VDP_STATUS_INVALID_VALUE);
}

// ---------------------------------------------------------------------------------------
// Render

TEST_F(VideoMixerTest, AnUploadedSurfaceIsShownAtOnceFromTheSubresourceItsUploadWrote)
{
    // With a delay of 3 a decoded picture would wait for three renders. The render below must
    // happen in the first mix all the same, because an uploaded picture doesn't take part in the
    // delay.
    device()->m_delayedNum = 3;
    const VdpVideoMixer m = makeMixer();
    const VdpOutputSurface out = makeOutputSurface(96, 80);
    // Two uploads leave the latest picture in subresource 1, so a render that simply read
    // subresource 0 would fail the checks below.
    const VdpVideoSurface picture = uploaded(2);
    const VdpColor blue{0.0f, 0.0f, 1.0f, 1.0f};
    ASSERT_EQ(setAttribute(m, VDP_VIDEO_MIXER_ATTRIBUTE_BACKGROUND_COLOR, &blue), VDP_STATUS_OK);
    const VdpRect videoRect{8, 4, 72, 60}, destinationRect{0, 10, 96, 50};
    ASSERT_EQ(mix(m, picture, out, VDP_VIDEO_MIXER_PICTURE_STRUCTURE_FRAME, &videoRect,
                  &destinationRect),
              VDP_STATUS_OK);

    // Both resources are looked up after the mix, because a render may replace the one of the
    // output surface, as it does after a read-back.
    void *own = surface(picture)->m_ownResource, *target = output(out)->m_resource;
    ASSERT_EQ(chip_.videoProcessTargets.size(), 1u);
    EXPECT_EQ(chip_.videoProcessTargets[0].hVideoProcess, mixer(m)->m_vpDevice);
    EXPECT_EQ(chip_.videoProcessTargets[0].hRenderTarget, target);
    EXPECT_EQ(chip_.videoProcessTargets[0].RenderTargetIndex, 0u);
    ASSERT_EQ(chip_.renders.size(), 1u);
    const Chip::VideoProcessRender &r = chip_.renders[0];
    EXPECT_EQ(r.blt.hSrcResource, own);
    EXPECT_EQ(r.blt.SrcSubResourceIndex, 1u);
    // No source rectangle was passed, so the source is the whole 64 x 32 picture.
    EXPECT_EQ(r.blt.SrcRect, (RECT{0, 0, kWidth, kHeight}));
    EXPECT_EQ(r.blt.hDstResource, target);
    EXPECT_EQ(r.blt.DstSubResourceIndex, 0u);
    // The blit keeps the full video rectangle, from row 4 to row 60, even though the destination
    // rectangle allows only rows 10 to 50. Cutting it here would change the scale of the picture;
    // the limit travels separately as targetRect.
    EXPECT_EQ(r.blt.DstRect, (RECT{8, 4, 72, 60}));
    EXPECT_EQ(r.blt.pVideoProcess, mixer(m)->m_vpDevice);
    EXPECT_EQ(r.field, 3);
    EXPECT_EQ(r.execute.hExtension, mixer(m)->m_vpDevice);
    EXPECT_EQ(r.execute.Function, 0u);
    EXPECT_EQ(r.inputSize, 112u);
    // The part common to both rectangles: left max(8, 0) = 8, top max(4, 10) = 10, right min(72,
    // 96) = 72, bottom min(60, 50) = 50.
    EXPECT_EQ(r.input.targetRect, (RECT{8, 10, 72, 50}));
    EXPECT_EQ(r.input.fieldMode, 3u);
    EXPECT_EQ(r.input.functionWord, 0u);
    EXPECT_EQ(r.current.SrcResource, own);
    EXPECT_EQ(r.current.SrcSubResourceIndex, 1u);
    EXPECT_EQ(r.current.SrcRect, r.blt.SrcRect);
    EXPECT_EQ(r.current.DstRect, r.blt.DstRect);
    EXPECT_TRUE(r.past.empty());
    EXPECT_TRUE(r.future.empty());
    ASSERT_EQ(r.params.size(), sizeof(VdpMixerProcParams));
    // The params the chip received equal the block the mixer holds, which includes the blue
    // background set above.
    EXPECT_EQ(std::memcmp(r.params.data(), &block(m), r.params.size()), 0);
    EXPECT_EQ(device()->m_rtHoldCount[0], 0u) << "an upload went through the delay ring";
}

// Rectangles past the pictures reach the video-process device cut to them at their right
// and bottom edges: the engine bounds none, and would read and write beyond the surfaces'
// memory. Edges past 2^31 would have come to it as negative numbers.
TEST_F(VideoMixerTest, RectanglesPastTheSurfacesReachTheDeviceCutToThem)
{
    // The first line of rectangles is what the application passes; the second is what must arrive
    // as blit source, blit destination and target. The output is 96 x 80 and the picture 64 x 32,
    // which are the limits for the cuts.
    struct Case {
        const char *name;
        VdpRect source, destination, video;
        RECT sourceRect, videoRect, targetRect;
    };
    // Read as a signed 32-bit number this is -1, so a cut made after a conversion to RECT would
    // take it for an edge left of the picture and keep it.
    constexpr uint32_t kFar = 0xFFFFFFFF;
    const Case cases[] = {
        {"inside", {4, 2, 60, 30}, {0, 10, 96, 50}, {8, 4, 72, 60},
         {4, 2, 60, 30}, {8, 4, 72, 60}, {8, 10, 72, 50}},
        {"source past the picture", {16, 8, 640, 480}, {0, 0, 96, 80}, {0, 0, 96, 80},
         {16, 8, kWidth, kHeight}, {0, 0, 96, 80}, {0, 0, 96, 80}},
        {"video past the surface", {0, 0, kWidth, kHeight}, {0, 0, 96, 80}, {48, 40, 200, 300},
         {0, 0, kWidth, kHeight}, {48, 40, 96, 80}, {48, 40, 96, 80}},
        {"destination past the surface", {0, 0, kWidth, kHeight}, {8, 8, 5000, 5000},
         {0, 0, 96, 80}, {0, 0, kWidth, kHeight}, {0, 0, 96, 80}, {8, 8, 96, 80}},
        {"edges past 2^31", {0, 0, kFar, kFar}, {0, 0, kFar, kFar}, {0, 0, kFar, kFar},
         {0, 0, kWidth, kHeight}, {0, 0, 96, 80}, {0, 0, 96, 80}},
    };
    const VdpVideoMixer m = makeMixer();
    const VdpOutputSurface out = makeOutputSurface(96, 80);
    const VdpVideoSurface picture = uploaded(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The source rectangle is the helper's last parameter, hence the two empty lists before
        // it.
        ASSERT_EQ(mix(m, picture, out, VDP_VIDEO_MIXER_PICTURE_STRUCTURE_FRAME, &c.video,
                      &c.destination, {}, {}, &c.source),
                  VDP_STATUS_OK);
        // The picture is uploaded, so it's shown in the same call and the last render belongs to
        // this case.
        const Chip::VideoProcessRender &r = chip_.renders.back();
        EXPECT_EQ(r.blt.SrcRect, c.sourceRect);
        EXPECT_EQ(r.current.SrcRect, c.sourceRect);
        EXPECT_EQ(r.blt.DstRect, c.videoRect);
        EXPECT_EQ(r.current.DstRect, c.videoRect);
        EXPECT_EQ(r.input.targetRect, c.targetRect);
    }
}

// A decoded picture is as large as its slot holds: a surface a decoder of other pictures
// decoded into reaches the device cut to the slot's rows and columns, so the engine reads
// neither the next pictures of the array nor past it.
TEST_F(VideoMixerTest, ADecodedPictureReachesTheDeviceCutToItsSlot)
{
    const struct {
        const char *name;
        uint32_t decoderWidth, decoderHeight, width, height;
        // The expected source is the smaller of surface and slot on each axis. A 96 x 32 surface
        // decoded by a 32 x 32 decoder gives 32 x 32, while a 48 x 16 surface in a 64 x 64 slot
        // stays 48 x 16.
        RECT source;
    } cases[] = {
        {"of the decoder's size", 64, 32, 64, 32, {0, 0, 64, 32}},
        {"taller than the slot", 64, 32, 64, 256, {0, 0, 64, 32}},
        {"wider than the slot", 32, 32, 96, 32, {0, 0, 32, 32}},
        {"smaller than the slot", 64, 64, 48, 16, {0, 0, 48, 16}},
    };
    const VdpVideoMixer m = makeMixer();
    const VdpOutputSurface out = makeOutputSurface(96, 256);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const VdpDecoder decoder = makeDecoder(c.decoderWidth, c.decoderHeight);
        // Comes after makeDecoder, since the delay stands at 2 once an MPEG-2 decoder is made (see
        // MpegTwoPicturesWaitTwoRenders). Set earlier it could be overwritten, and the picture
        // would wait instead of giving a render to check.
        device()->m_delayedNum = 0;  // shown at once
        const VdpVideoSurface picture = makeSurface(c.width, c.height);
        ASSERT_EQ(render(decoder, picture, vdputest::FramePicture(), {}), VDP_STATUS_OK);
        // The double's list grows over all the cases, so the count before the mix is needed to
        // prove that this mix added exactly one render.
        const size_t renders = chip_.renders.size();
        ASSERT_EQ(mix(m, picture, out), VDP_STATUS_OK);
        ASSERT_EQ(chip_.renders.size(), renders + 1);
        EXPECT_EQ(chip_.renders.back().blt.SrcRect, c.source);
        EXPECT_EQ(chip_.renders.back().current.SrcRect, c.source);
    }
}

// Whole clears while the video rectangle moves, repaints of blends outside it, nothing
// over blends inside it.
TEST_F(VideoMixerTest, TheOutputIsClearedAndBlendsOutsideTheVideoRepainted)
{
    const VdpVideoMixer m = makeMixer();
    const VdpOutputSurface out = makeOutputSurface(96, 80);
    const VdpBitmapSurface bitmap = makeBitmap(16, 8, VDP_RGBA_FORMAT_A8);
    const VdpVideoSurface picture = uploaded(1);
    auto *blend = fn<VdpOutputSurfaceRenderBitmapSurface>(
        VDP_FUNC_ID_OUTPUT_SURFACE_RENDER_BITMAP_SURFACE);
    void *target = output(out)->m_resource;
    // The first rectangle leaves a margin of 8 on every side of the 96 x 80 output; the second
    // covers the output entirely and serves as the move.
    const VdpRect videoRect{8, 8, 88, 72}, moved{0, 0, 96, 80};
    // The first lies in the strip below the video, rows 72 to 80, and the second wholly within the
    // video. Both are 16 x 8 like the bitmap.
    const VdpRect outside{0, 72, 16, 80}, inside{20, 20, 36, 28};
    // Returns the fills recorded since the given position as pairs of rectangle and colour, and
    // checks on the way that each of them went to this output's resource.
    const auto fillsOf = [&](size_t from) {
        std::vector<std::pair<RECT, uint32_t>> fills;
        for (size_t i = from; i < chip_.fills.size(); ++i) {
            EXPECT_EQ(chip_.fills[i].hResource, target);
            fills.emplace_back(chip_.fills[i].DstRect, chip_.fills[i].Color);
        }
        return fills;
    };
    using Fills = std::vector<std::pair<RECT, uint32_t>>;

    size_t from = chip_.fills.size();
    ASSERT_EQ(mix(m, picture, out, VDP_VIDEO_MIXER_PICTURE_STRUCTURE_FRAME, &videoRect), VDP_STATUS_OK);
    // The first render has no earlier video rectangle to rely on, so it clears the whole output.
    // With no background colour set the fill is opaque black, 0xFF000000.
    EXPECT_EQ(fillsOf(from), (Fills{{RECT{0, 0, 96, 80}, 0xFF000000}})) << "first render";
    EXPECT_EQ(output(out)->m_lastVideoRect, videoRect);

    from = chip_.fills.size();
    ASSERT_EQ(blend(out, &outside, bitmap, nullptr, nullptr, nullptr, 0), VDP_STATUS_OK);
    ASSERT_EQ(blend(out, &inside, bitmap, nullptr, nullptr, nullptr, 0), VDP_STATUS_OK);
    ASSERT_EQ(mix(m, picture, out, VDP_VIDEO_MIXER_PICTURE_STRUCTURE_FRAME, &videoRect), VDP_STATUS_OK);
    const Fills repaints = fillsOf(from);
    // Searches for the repaint and doesn't compare the whole list, so further fills are allowed as
    // long as they keep off the blend inside the video, which the loop below checks.
    EXPECT_NE(std::find(repaints.begin(), repaints.end(), std::make_pair(RECT{0, 72, 16, 80}, 0xFF000000u)),
              repaints.end())
        << "the blend outside the video stayed";
    // Two rectangles overlap when each begins before the other ends, here against columns 20 to 36
    // and rows 20 to 28. Rectangles that merely touch at an edge don't count. The picture is about
    // to cover this area, so a fill there would be wasted.
    for (const auto &[rect, color] : repaints)
        EXPECT_FALSE(rect.left < 36 && rect.right > 20 && rect.top < 28 && rect.bottom > 20)
            << "the blend inside the video was painted over";
    // The mix uses up the record of blends. If it stayed, the next render would repaint the same
    // places again, and the check for no fills below would fail.
    EXPECT_FALSE(output(out)->m_bOverlayDrawn);
    EXPECT_EQ(output(out)->m_damageIndex, 0u);

    // Taken once for the two mixes that follow: the first must add no fill, so the same position
    // still marks where the fills of the second begin.
    from = chip_.fills.size();
    ASSERT_EQ(mix(m, picture, out, VDP_VIDEO_MIXER_PICTURE_STRUCTURE_FRAME, &videoRect), VDP_STATUS_OK);
    EXPECT_EQ(fillsOf(from), Fills{}) << "nothing changed";
    ASSERT_EQ(mix(m, picture, out, VDP_VIDEO_MIXER_PICTURE_STRUCTURE_FRAME, &moved), VDP_STATUS_OK);
    EXPECT_EQ(fillsOf(from), (Fills{{RECT{0, 0, 96, 80}, 0xFF000000}})) << "the video moved";
}

// L = 3: the first three pictures wait; the fourth render shows the first picture and lets
// its slot go.
TEST_F(VideoMixerTest, DecodedPicturesWaitInTheDelayRing)
{
    const VdpDecoder decoder = makeDecoder(kWidth, kHeight);
    // Replaces the delay that came with the decoder, so it has to follow makeDecoder.
    device()->m_delayedNum = 3;
    const VdpVideoMixer m = makeMixer();
    const VdpOutputSurface out = makeOutputSurface(kWidth, kHeight);
    std::vector<int32_t> slots;
    // In rounds 1 to 3 the new picture enters the ring, its slot is held and nothing is drawn. In
    // round 4 the ring is full: picture 1 is drawn and its hold drops to 0 while picture 4 takes a
    // hold of 1. The holds keep a waiting picture's slot from being decoded into before it is
    // shown.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i + 1);
        const VdpVideoSurface picture = decoded(decoder);
        slots.push_back(surface(picture)->m_subIndex);
        ASSERT_EQ(mix(m, picture, out), VDP_STATUS_OK);
        EXPECT_EQ(chip_.renders.size(), i < 3 ? 0u : 1u);
        EXPECT_EQ(device()->m_rtHoldCount[slots[0]], i < 3 ? 1u : 0u);
        EXPECT_EQ(device()->m_rtHoldCount[slots[i]], 1u);
    }
    EXPECT_EQ(chip_.fills.size(), 1u) << "the first render still clears the output";
    const Chip::VideoProcessRender &r = chip_.renders.back();
    // Decoded pictures share one array resource, and the slot number picks the picture in it. The
    // render names slot 1's picture by the first slot recorded, although the surface passed to
    // this mix was the fourth.
    EXPECT_EQ(r.blt.hSrcResource, device()->m_renderTargets);
    EXPECT_EQ(r.blt.SrcSubResourceIndex, static_cast<uint32_t>(slots[0]));
    EXPECT_EQ(r.current.SrcSubResourceIndex, static_cast<uint32_t>(slots[0]));
    // The fill stays at 3 after the fourth render, since one picture left as another came in.
    EXPECT_EQ(mixer(m)->m_ringFill, 3);

    // A mixer that goes lets its pictures go with it.
    ASSERT_EQ(fn<VdpVideoMixerDestroy>(VDP_FUNC_ID_VIDEO_MIXER_DESTROY)(m), VDP_STATUS_OK);
    // Pictures 2 to 4 were still waiting, and each held its slot. Without the release on destroy
    // those slots would stay taken for as long as the device lives.
    for (int32_t slot : slots)
        EXPECT_EQ(device()->m_rtHoldCount[slot], 0u) << "slot " << slot;
}

TEST_F(VideoMixerTest, MpegTwoPicturesWaitTwoRenders)
{
    const VdpDecoder decoder = makeDecoder(kWidth, kHeight);
    // The delay isn't set by the test here: 2 is what the device has once the MPEG-2 decoder
    // exists. The assertion stops the test early if that changes, since the number of mixes below
    // depends on it.
    ASSERT_EQ(device()->m_delayedNum, 2u);
    const VdpVideoMixer m = makeMixer();
    const VdpOutputSurface out = makeOutputSurface(kWidth, kHeight);
    const VdpVideoSurface first = decoded(decoder);
    ASSERT_EQ(mix(m, first, out), VDP_STATUS_OK);
    ASSERT_EQ(mix(m, decoded(decoder), out), VDP_STATUS_OK);
    EXPECT_TRUE(chip_.renders.empty());
    // The third mix is the first with two pictures already waiting, so it draws the first one and
    // not the picture passed to it.
    ASSERT_EQ(mix(m, decoded(decoder), out), VDP_STATUS_OK);
    ASSERT_EQ(chip_.renders.size(), 1u);
    EXPECT_EQ(chip_.renders[0].blt.SrcSubResourceIndex, static_cast<uint32_t>(surface(first)->m_subIndex));
}

// A paused player redraws an old picture; also one whose decoder has since been closed,
// which must not be read (the sanitizers watch the freed decoder).
TEST_F(VideoMixerTest, AnOldPictureOnAnEmptyRingIsShownAtOnce)
{
    struct Case {
        const char *name;
        // Chooses how the picture becomes old: by closing its decoder, or by decoding three more
        // pictures after it, as many as the delay.
        bool destroyDecoder;
    };
    for (const Case &c : {Case{"decoded three pictures ago", false}, Case{"decoder destroyed", true}}) {
        SCOPED_TRACE(c.name);
        const VdpDecoder decoder = makeDecoder(kWidth, kHeight);
        device()->m_delayedNum = 3;
        const VdpVideoMixer m = makeMixer();
        const VdpOutputSurface out = makeOutputSurface(kWidth, kHeight);
        const VdpVideoSurface old = decoded(decoder);
        // Once the decoder is gone its picture still lives in the device's array, so the mixer has
        // to reach it from the surface and the device alone.
        if (c.destroyDecoder)
            ASSERT_EQ(destroyDecoder(decoder), VDP_STATUS_OK);
        else
            for (int i = 0; i < 3; ++i)
                decoded(decoder);
        const size_t renders = chip_.renders.size();
        ASSERT_EQ(mix(m, old, out), VDP_STATUS_OK);
        ASSERT_EQ(chip_.renders.size(), renders + 1);
        EXPECT_EQ(chip_.renders.back().blt.SrcSubResourceIndex,
                  static_cast<uint32_t>(surface(old)->m_subIndex));
        // The old picture is drawn directly and doesn't enter the ring. If it did, a paused player
        // would see nothing until three more renders came.
        EXPECT_EQ(mixer(m)->m_ringFill, 0);
    }
}

TEST_F(VideoMixerTest, RendersWithoutAUsablePictureOrTargetAreRefused)
{
    const VdpVideoMixer m = makeMixer();
    const VdpOutputSurface out = makeOutputSurface(kWidth, kHeight);
    // The surface exists but was neither decoded into nor uploaded to, so there is no subresource
    // to show.
    const VdpVideoSurface blank = makeSurface(kWidth, kHeight);
    EXPECT_EQ(mix(m, blank, out), VDP_STATUS_ERROR) << "never written";

    const VdpVideoSurface picture = uploaded(1);
    // The target is set before the blit, so a refusal at this point must end the render with no
    // blit issued. The zero count holds because the blank surface was turned away before it
    // reached the chip as well.
    chip_.FailNext(ChipOp::SetVideoProcessRenderTarget, kqgtest::kChipBadArgument);
    EXPECT_EQ(mix(m, picture, out), VDP_STATUS_ERROR) << "target refused";
    EXPECT_EQ(chip_.count(ChipOp::DeinterlaceBlt), 0u);
    chip_.FailNext(ChipOp::DeinterlaceBlt, kqgtest::kChipBadArgument);
    EXPECT_EQ(mix(m, picture, out), VDP_STATUS_ERROR) << "render refused";

    // The surface remembers a slot of the array that existed when it was decoded. The wider decode
    // that follows, 128 against 64, replaces that array, so the slot number alone would now point
    // into another array's picture.
    const VdpVideoSurface stale = decoded(makeDecoder(kWidth, kHeight));
    // A picture of another size rebuilds the array the first one lives in.
    ASSERT_EQ(render(makeDecoder(2 * kWidth, kHeight), makeSurface(2 * kWidth, kHeight),
                     vdputest::FramePicture(), {}),
              VDP_STATUS_OK);
    // Blits were already issued in the steps above, so the last check compares with this count and
    // not with zero.
    const size_t renders = chip_.count(ChipOp::DeinterlaceBlt);
    EXPECT_EQ(mix(m, stale, out), VDP_STATUS_ERROR) << "array replaced";
    EXPECT_EQ(chip_.count(ChipOp::DeinterlaceBlt), renders);
}

// After a read-back the next render draws into a resource made anew, once; one that cannot
// be made leaves the surface its old resource.
TEST_F(VideoMixerTest, AReadBackMakesTheNextRenderReplaceTheResourceOnce)
{
    const VdpVideoMixer m = makeMixer();
    const VdpOutputSurface out = makeOutputSurface(kWidth, kHeight);
    const VdpVideoSurface picture = uploaded(1);
    // Four bytes for each pixel: 64 x 32 x 4 = 8192, with a pitch of 256. The bytes aren't
    // examined; the read-back matters here for the mark it leaves on the surface.
    std::vector<uint8_t> bytes(4 * kWidth * kHeight);
    void *data[] = {bytes.data()};
    const uint32_t pitch = 4 * kWidth;
    ASSERT_EQ(fn<VdpOutputSurfaceGetBitsNative>(VDP_FUNC_ID_OUTPUT_SURFACE_GET_BITS_NATIVE)(
                  out, nullptr, data, &pitch),
              VDP_STATUS_OK);
    void *old = output(out)->m_resource;

    // A new resource has to exist before the old one is let go. When the creation fails, the mix
    // fails too, but the surface keeps a resource the chip still knows, and the need to replace it
    // remains for the next mix.
    chip_.FailNext(ChipOp::CreateResource, kqgtest::kChipBadArgument);
    EXPECT_EQ(mix(m, picture, out), VDP_STATUS_ERROR);
    EXPECT_EQ(output(out)->m_resource, old);
    EXPECT_NE(chip_.resource(old), nullptr);

    const size_t creations = chip_.creations.size();
    ASSERT_EQ(mix(m, picture, out), VDP_STATUS_OK);
    ASSERT_EQ(chip_.creations.size(), creations + 1);
    const Chip::Creation &made = chip_.creations.back();
    EXPECT_EQ(made.description.Format, 21u);
    EXPECT_EQ(made.description.Pool, 4u);
    EXPECT_EQ(made.description.Flags.Value, (1u << 23) | (1u << 24));
    // The surface, the list of destroyed resources and the blit must agree: the new handle is in
    // use, the old one was given back, and the replacement happened before the render, so the
    // picture was drawn into the new resource.
    EXPECT_EQ(output(out)->m_resource, made.handle);
    EXPECT_EQ(chip_.destroyedResources.back(), old);
    EXPECT_EQ(chip_.renders.back().blt.hDstResource, made.handle);
    // The replacement settles the read-back, so a further mix without another one creates nothing.
    ASSERT_EQ(mix(m, picture, out), VDP_STATUS_OK);
    EXPECT_EQ(chip_.creations.size(), creations + 1);
}

TEST_F(VideoMixerTest, FieldCodesAndFunctionWordsFollowThePictureStructure)
{
    struct Case {
        const char *name;
        uint32_t structure;
        bool temporal;  // feature 0 enabled
        int field;
        uint32_t function;
    };
    // Noise reduction puts 0x08 in every function word. A field adds 0x02, giving 0x0A, and
    // temporal deinterlacing adds 0x04 in place of it, giving 0x0C for a field and a frame alike.
    // The value 7 is mixed: it gets the field code of a frame, 3, but the function word of a
    // field, 0x0A.
    const Case cases[] = {
        {"top field", VDP_VIDEO_MIXER_PICTURE_STRUCTURE_TOP_FIELD, false, 1, 0x0A},
        {"bottom field", VDP_VIDEO_MIXER_PICTURE_STRUCTURE_BOTTOM_FIELD, false, 2, 0x0A},
        {"frame", VDP_VIDEO_MIXER_PICTURE_STRUCTURE_FRAME, false, 3, 0x08},
        {"other value", 7, false, 3, 0x0A},
        {"top field, temporal", VDP_VIDEO_MIXER_PICTURE_STRUCTURE_TOP_FIELD, true, 1, 0x0C},
        {"frame, temporal", VDP_VIDEO_MIXER_PICTURE_STRUCTURE_FRAME, true, 3, 0x0C},
    };
    const VdpVideoMixer m = makeMixer(kAllFeatures);
    ASSERT_EQ(enable(m, VDP_VIDEO_MIXER_FEATURE_NOISE_REDUCTION, VDP_TRUE), VDP_STATUS_OK);
    const VdpOutputSurface out = makeOutputSurface(kWidth, kHeight);
    const VdpVideoSurface picture = uploaded(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set in every round, also to false, because the mixer is shared and would otherwise carry
        // the feature over from a case before. The bool becomes 0 or 1, and exactly 1 is what the
        // processing bit needs.
        ASSERT_EQ(enable(m, VDP_VIDEO_MIXER_FEATURE_DEINTERLACE_TEMPORAL, c.temporal), VDP_STATUS_OK);
        ASSERT_EQ(mix(m, picture, out, c.structure), VDP_STATUS_OK);
        const Chip::VideoProcessRender &r = chip_.renders.back();
        EXPECT_EQ(r.field, c.field);
        EXPECT_EQ(r.input.fieldMode, static_cast<uint32_t>(c.field));
        EXPECT_EQ(r.execute.Function, c.function);
        // Field processing belongs to the single render. If the flag stayed in the mixer, the
        // frame case that follows the bottom field would be handled as a field.
        EXPECT_EQ(mixer(m)->m_processFlags & VDP_MIXER_FIELD_PROCESSING, 0u);
    }
}

// Stale neighbour handles are dropped; the others go on with their resource and slot only:
// decoded ones as their decode slots, uploaded ones (also one decoded before its upload) as
// the subresource the upload wrote (a decode slot would hold another picture, or none, and
// the device refuses a reference without a resource).
TEST_F(VideoMixerTest, PastAndFuturePicturesGoOnAsTheirSlots)
{
    const VdpDecoder decoder = makeDecoder(kWidth, kHeight);
    // With no delay the current picture is drawn in this very mix, so its neighbours can be
    // checked in the last render.
    device()->m_delayedNum = 0;
    const VdpVideoMixer m = makeMixer();
    const VdpOutputSurface out = makeOutputSurface(kWidth, kHeight);
    // The surfaces are made from left to right. The last one is decoded first and uploaded to once
    // afterwards, so it has both a decode slot and a picture of its own, and the later upload must
    // win.
    const VdpVideoSurface a = decoded(decoder), b = decoded(decoder), current = decoded(decoder),
                          next = decoded(decoder), twice = uploaded(2),
                          reuploaded = upload(decoded(decoder), 1);
    // 999 stands for a handle that names no surface. It sits in the middle of the past pictures to
    // show that the ones after it move up: four go in, three arrive, in their order.
    ASSERT_EQ(mix(m, current, out, VDP_VIDEO_MIXER_PICTURE_STRUCTURE_FRAME, nullptr, nullptr,
                  {a, 999, b, twice}, {next, reuploaded}),
              VDP_STATUS_OK);
    const Chip::VideoProcessRender &r = chip_.renders.back();
    // These are assertions because the table below indexes the two lists up to these counts.
    ASSERT_EQ(r.input.referenceCount, 3u);
    ASSERT_EQ(r.input.futureCount, 2u);
    const struct {
        DXVADDI_VIDEOSAMPLE sample;
        void *resource;
        uint32_t sub;
    } cases[] = {
        {r.past[0], device()->m_renderTargets, static_cast<uint32_t>(surface(a)->m_subIndex)},
        {r.past[1], device()->m_renderTargets, static_cast<uint32_t>(surface(b)->m_subIndex)},
        {r.past[2], surface(twice)->m_ownResource, 1},
        {r.future[0], device()->m_renderTargets, static_cast<uint32_t>(surface(next)->m_subIndex)},
        {r.future[1], surface(reuploaded)->m_ownResource, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // Without this, a resource missing on both sides would compare equal and pass as null
        // against null.
        ASSERT_NE(cases[i].resource, nullptr);
        EXPECT_EQ(cases[i].sample.SrcResource, cases[i].resource);
        EXPECT_EQ(cases[i].sample.SrcSubResourceIndex, cases[i].sub);
        // A reference carries its resource and subresource, and its rectangle stays empty, unlike
        // the current picture's sample.
        EXPECT_EQ(cases[i].sample.SrcRect, (RECT{}));
    }
}

}  // namespace

namespace {

// The whole path of a player on a real X server over the emulated kernel with the real chip
// device: upload, mix, blend a subtitle, read back, and everything released again.
class MixerOnXvfbTest : public vdputest::VdpauOneDeviceTest {
protected:
    // Set in the constructor, so that it is in place before SetUp runs.
    MixerOnXvfbTest() { xvfb_ = true; }
};

TEST_F(MixerOnXvfbTest, AnUploadedPictureIsMixedBlendedAndReadBack)
{
    constexpr uint32_t kW = 64, kH = 32;
    // Statuses are collected under a name and checked at the end, so a failing step doesn't keep
    // the later ones, the four destroys among them, from running. The message then names each step
    // that failed.
    std::vector<std::pair<const char *, VdpStatus>> results;

    VdpVideoSurface video = 0;
    results.emplace_back("video surface", function<VdpVideoSurfaceCreate>(
                                              device_, VDP_FUNC_ID_VIDEO_SURFACE_CREATE)(
                                              device_, VDP_CHROMA_TYPE_420, kW, kH, &video));
    // YV12 has three planes, with Cr before Cb. Each chroma plane is halved both ways, 32 x 16 =
    // 512 bytes, which also makes its pitch half of the luma pitch.
    std::vector<uint8_t> luma(kW * kH, 0x50), cr(kW * kH / 4, 0x60), cb(kW * kH / 4, 0xA0);
    const void *planes[] = {luma.data(), cr.data(), cb.data()};
    const uint32_t planePitches[] = {kW, kW / 2, kW / 2};
    results.emplace_back("upload", function<VdpVideoSurfacePutBitsYCbCr>(
                                       device_, VDP_FUNC_ID_VIDEO_SURFACE_PUT_BITS_Y_CB_CR)(
                                       video, VDP_YCBCR_FORMAT_YV12, planes, planePitches));
    VdpOutputSurface output = 0;
    results.emplace_back("output surface", function<VdpOutputSurfaceCreate>(
                                               device_, VDP_FUNC_ID_OUTPUT_SURFACE_CREATE)(
                                               device_, VDP_RGBA_FORMAT_B8G8R8A8, kW, kH, &output));
    VdpVideoMixer mixer = 0;
    results.emplace_back("mixer", function<VdpVideoMixerCreate>(device_, VDP_FUNC_ID_VIDEO_MIXER_CREATE)(
                                      device_, 0, nullptr, 0, nullptr, nullptr, &mixer));
    // Null rectangles stand for the whole picture and the whole output, both 64 x 32, so nothing
    // is scaled.
    results.emplace_back("mix", function<VdpVideoMixerRender>(device_, VDP_FUNC_ID_VIDEO_MIXER_RENDER)(
                                    mixer, VDP_INVALID_HANDLE, nullptr,
                                    VDP_VIDEO_MIXER_PICTURE_STRUCTURE_FRAME, 0, nullptr, video, 0,
                                    nullptr, nullptr, output, nullptr, nullptr, 0, nullptr));
    VdpBitmapSurface bitmap = 0;
    results.emplace_back("bitmap", function<VdpBitmapSurfaceCreate>(
                                       device_, VDP_FUNC_ID_BITMAP_SURFACE_CREATE)(
                                       device_, VDP_RGBA_FORMAT_A8, 16, 8, VDP_TRUE, &bitmap));
    // One byte of alpha for each pixel, 16 x 8 = 128 bytes, at about half opacity.
    const std::vector<uint8_t> alpha(16 * 8, 0x80);
    const void *alphaData[] = {alpha.data()};
    const uint32_t alphaPitch = 16;
    results.emplace_back("bitmap upload", function<VdpBitmapSurfacePutBitsNative>(
                                              device_, VDP_FUNC_ID_BITMAP_SURFACE_PUT_BITS_NATIVE)(
                                              bitmap, alphaData, &alphaPitch, nullptr));
    // From 8 to 24 across and 20 to 28 down is 16 x 8, the bitmap's own size, and it lies within
    // the 32 rows of the output.
    const VdpRect subtitle{8, 20, 24, 28};
    results.emplace_back("blend", function<VdpOutputSurfaceRenderBitmapSurface>(
                                      device_, VDP_FUNC_ID_OUTPUT_SURFACE_RENDER_BITMAP_SURFACE)(
                                      output, &subtitle, bitmap, nullptr, nullptr, nullptr, 0));
    // Holds the whole output at four bytes a pixel, 8192 bytes. The test checks that the read-back
    // succeeds and doesn't compare the pixels.
    std::vector<uint8_t> pixels(4 * kW * kH);
    void *pixelData[] = {pixels.data()};
    const uint32_t pixelPitch = 4 * kW;
    results.emplace_back("read back", function<VdpOutputSurfaceGetBitsNative>(
                                          device_, VDP_FUNC_ID_OUTPUT_SURFACE_GET_BITS_NATIVE)(
                                          output, nullptr, pixelData, &pixelPitch));
    results.emplace_back("bitmap destroy", function<VdpBitmapSurfaceDestroy>(
                                               device_, VDP_FUNC_ID_BITMAP_SURFACE_DESTROY)(bitmap));
    results.emplace_back("mixer destroy", function<VdpVideoMixerDestroy>(
                                              device_, VDP_FUNC_ID_VIDEO_MIXER_DESTROY)(mixer));
    results.emplace_back("output destroy", function<VdpOutputSurfaceDestroy>(
                                               device_, VDP_FUNC_ID_OUTPUT_SURFACE_DESTROY)(output));
    results.emplace_back("video destroy", function<VdpVideoSurfaceDestroy>(
                                              device_, VDP_FUNC_ID_VIDEO_SURFACE_DESTROY)(video));
    for (const auto &[name, status] : results)
        EXPECT_EQ(status, VDP_STATUS_OK) << name;
}

// A player that decodes in software uploads each frame and, deinterlacing, mixes every field
// with the frames around it: uploaded pictures are the neighbours of the render.
TEST_F(MixerOnXvfbTest, UploadedFieldsAreDeinterlacedWithUploadedNeighbours)
{
    constexpr uint32_t kW = 64, kH = 32;
    // Three frames, used below as previous, current and next. They start as zero so that each
    // handle has a defined value before its creation fills it.
    VdpVideoSurface frames[3] = {};
    std::vector<uint8_t> luma(kW * kH, 0x50), chroma(kW * kH / 4, 0x80);
    // One buffer of 0x80, neutral chroma, serves as both the Cr and the Cb plane, since the upload
    // only reads it.
    const void *planes[] = {luma.data(), chroma.data(), chroma.data()};
    const uint32_t pitches[] = {kW, kW / 2, kW / 2};
    for (VdpVideoSurface &frame : frames) {
        ASSERT_EQ(function<VdpVideoSurfaceCreate>(device_, VDP_FUNC_ID_VIDEO_SURFACE_CREATE)(
                      device_, VDP_CHROMA_TYPE_420, kW, kH, &frame),
                  VDP_STATUS_OK);
        ASSERT_EQ(function<VdpVideoSurfacePutBitsYCbCr>(device_, VDP_FUNC_ID_VIDEO_SURFACE_PUT_BITS_Y_CB_CR)(
                      frame, VDP_YCBCR_FORMAT_YV12, planes, pitches),
                  VDP_STATUS_OK);
    }
    VdpOutputSurface output = 0;
    ASSERT_EQ(function<VdpOutputSurfaceCreate>(device_, VDP_FUNC_ID_OUTPUT_SURFACE_CREATE)(
                  device_, VDP_RGBA_FORMAT_B8G8R8A8, kW, kH, &output),
              VDP_STATUS_OK);
    const VdpVideoMixerFeature temporal = VDP_VIDEO_MIXER_FEATURE_DEINTERLACE_TEMPORAL;
    const VdpBool on = VDP_TRUE;
    VdpVideoMixer mixer = 0;
    // The feature has to be named when the mixer is made and then switched on by a separate call.
    // Without the first the enable would be ignored, as for any feature that wasn't kept, and
    // without the second the deinterlacer would stay off.
    ASSERT_EQ(function<VdpVideoMixerCreate>(device_, VDP_FUNC_ID_VIDEO_MIXER_CREATE)(
                  device_, 1, &temporal, 0, nullptr, nullptr, &mixer),
              VDP_STATUS_OK);
    ASSERT_EQ(function<VdpVideoMixerSetFeatureEnables>(device_, VDP_FUNC_ID_VIDEO_MIXER_SET_FEATURE_ENABLES)(
                  mixer, 1, &temporal, &on),
              VDP_STATUS_OK);
    const auto render = function<VdpVideoMixerRender>(device_, VDP_FUNC_ID_VIDEO_MIXER_RENDER);
    // The previous frame appears twice among the past pictures, once for each of its fields, so
    // the mixer must accept the same surface in two places.
    const VdpVideoSurface past[] = {frames[0], frames[0]}, future[] = {frames[2]};
    // Both fields come from the same current frame, so one upload is mixed twice, with the same
    // neighbours each time. The counts 2 and 1 in the call have to match the lengths of the two
    // arrays.
    for (const VdpVideoMixerPictureStructure field :
         {VDP_VIDEO_MIXER_PICTURE_STRUCTURE_TOP_FIELD, VDP_VIDEO_MIXER_PICTURE_STRUCTURE_BOTTOM_FIELD})
        EXPECT_EQ(render(mixer, VDP_INVALID_HANDLE, nullptr, field, 2, past, frames[1], 1, future, nullptr,
                         output, nullptr, nullptr, 0, nullptr),
                  VDP_STATUS_OK)
            << "field " << field;
    // The mixer goes first, then the surfaces it drew into and read from.
    EXPECT_EQ(function<VdpVideoMixerDestroy>(device_, VDP_FUNC_ID_VIDEO_MIXER_DESTROY)(mixer), VDP_STATUS_OK);
    EXPECT_EQ(function<VdpOutputSurfaceDestroy>(device_, VDP_FUNC_ID_OUTPUT_SURFACE_DESTROY)(output),
              VDP_STATUS_OK);
    for (const VdpVideoSurface frame : frames)
        EXPECT_EQ(function<VdpVideoSurfaceDestroy>(device_, VDP_FUNC_ID_VIDEO_SURFACE_DESTROY)(frame),
                  VDP_STATUS_OK);
}

}  // namespace
