// The device's capability queries through their entry points: the answers of the fixed
// tables, and only the outputs an answer names are written.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "vdpau/vdpau_imp.h"
#include "vdpau_fixture.h"

namespace {

// This sentinel marks a 32-bit output as unwritten. It works because none of the sizes, levels or
// range bounds expected in these tests equals 0xdeadbeef, so a word that still holds it was not
// stored to.
constexpr uint32_t kUntouched = 0xdeadbeef;
// 7 is neither VDP_FALSE (0) nor VDP_TRUE (1), so a query that forgets to store its flag fails the
// comparison whichever answer was expected.
constexpr VdpBool kNotWritten = 7;

using DeviceQueryTest = vdputest::VdpauOneDeviceTest;

// A query of support and largest size: the flag, and the size only when supported.
template <typename Query, typename Kind>
void expectSizeAnswer(Query *query, VdpDevice device, Kind kind, bool supported, uint32_t width,
                      uint32_t height)
{
    // The flag and both sizes start at their sentinels on each call, so nothing left by an earlier
    // call can pass for an answer.
    VdpBool answer = kNotWritten;
    uint32_t maxWidth = kUntouched, maxHeight = kUntouched;
    EXPECT_EQ(query(device, kind, &answer, &maxWidth, &maxHeight), VDP_STATUS_OK);
    // The bool promotes to 0 or 1 here, so a supported kind must answer exactly VDP_TRUE; another
    // non-zero value would fail.
    EXPECT_EQ(answer, supported) << kind;
    // For an unsupported kind the sizes must keep their sentinel: the query still answers
    // VDP_STATUS_OK, and the flag alone tells the caller that the sizes mean nothing.
    EXPECT_EQ(maxWidth, supported ? width : kUntouched) << kind;
    EXPECT_EQ(maxHeight, supported ? height : kUntouched) << kind;
}

// An output word that the query may or may not write.
struct Word {
    uint32_t value = kUntouched;
    // Reads the same 32 bits as a float, for the attribute ranges that come back through void
    // pointers. memcpy avoids the aliasing problem of a pointer cast. An unwritten word reads as
    // about -6.26e18, far from the bounds between -1 and 1 that are expected.
    float asFloat() const
    {
        float f;
        std::memcpy(&f, &value, sizeof f);
        return f;
    }
};

// Calls the query once for each of its pointer arguments, with that one null: every call
// answers VDP_STATUS_INVALID_POINTER.
template <typename... Args, size_t... I>
void expectEachNullRefused(VdpStatus (*query)(Args...), const std::tuple<Args...> &args,
                           std::index_sequence<I...>, const char *name)
{
    // The index arrives as an integral_constant, so its value is part of the parameter's type and
    // can be used as a template argument, which an ordinary function parameter could not.
    auto nullAt = [&](auto index) {
        constexpr size_t k = decltype(index)::value;
        // Arguments that are not pointers, such as the device or a format, are skipped at compile
        // time, since nullptr could not be assigned to them. For a query taking (device, chroma,
        // flag, width, height) the indices 2, 3 and 4 remain, which makes three calls.
        if constexpr (std::is_pointer_v<std::tuple_element_t<k, std::tuple<Args...>>>) {
            // A fresh copy for each index keeps the other pointers valid, so the refusal can come
            // from this one null alone.
            auto copy = args;
            std::get<k>(copy) = nullptr;
            EXPECT_EQ(std::apply(query, copy), VDP_STATUS_INVALID_POINTER)
                << name << ", argument " << k;
        }
    };
    (nullAt(std::integral_constant<size_t, I>{}), ...);
}

// Takes the arguments as a plain list and packs them for the overload above. type_identity_t keeps
// them out of deduction, so Args comes from the query's signature alone and the arguments convert
// to it. Deducing from both places would fail to compile as soon as one type differed, for example
// a plain int passed for a uint32_t.
template <typename... Args>
void expectEachNullRefused(VdpStatus (*query)(Args...), const char *name,
                           std::type_identity_t<Args>... args)
{
    expectEachNullRefused(query, std::tuple<Args...>(args...), std::index_sequence_for<Args...>{},
                          name);
}

// The queries write only through their outputs: a null one is refused before anything
// else, also for a device that does not exist, and the other outputs stay unwritten.
TEST_F(DeviceQueryTest, EveryQueryRefusesANullOutput)
{
    // One flag and four words serve all the calls below and are checked once at the end. That is
    // enough because a refused call may write nothing, so a single stray store by one of them
    // would show.
    VdpBool flag = kNotWritten;
    Word a, b, c, d;
    // The second handle belongs to no device. If a query resolved its device first, it would
    // answer VDP_STATUS_INVALID_HANDLE in that round, so the round pins the order of the checks.
    for (VdpDevice device : {device_, device_ + 1}) {
        // The entry point is looked up through device_ in both rounds, because the lookup itself
        // refuses an unknown device; only the query's own argument changes.
        expectEachNullRefused(function<VdpVideoSurfaceQueryCapabilities>(
                                  device_, VDP_FUNC_ID_VIDEO_SURFACE_QUERY_CAPABILITIES),
                              "video surfaces", device, VdpChromaType{VDP_CHROMA_TYPE_420}, &flag,
                              &a.value, &b.value);
        expectEachNullRefused(
            function<VdpVideoSurfaceQueryGetPutBitsYCbCrCapabilities>(
                device_, VDP_FUNC_ID_VIDEO_SURFACE_QUERY_GET_PUT_BITS_Y_CB_CR_CAPABILITIES),
            "video surface bits", device, VdpChromaType{VDP_CHROMA_TYPE_420},
            VdpYCbCrFormat{VDP_YCBCR_FORMAT_YV12}, &flag);
        // Five outputs give five calls for each device: the flag and the four words for level,
        // macroblocks, width and height.
        expectEachNullRefused(
            function<VdpDecoderQueryCapabilities>(device_, VDP_FUNC_ID_DECODER_QUERY_CAPABILITIES),
            "decoders", device, VdpDecoderProfile{VDP_DECODER_PROFILE_H264_HIGH}, &flag, &a.value,
            &b.value, &c.value, &d.value);
        expectEachNullRefused(function<VdpOutputSurfaceQueryCapabilities>(
                                  device_, VDP_FUNC_ID_OUTPUT_SURFACE_QUERY_CAPABILITIES),
                              "output surfaces", device, VdpRGBAFormat{VDP_RGBA_FORMAT_B8G8R8A8},
                              &flag, &a.value, &b.value);
        expectEachNullRefused(
            function<VdpOutputSurfaceQueryGetPutBitsNativeCapabilities>(
                device_, VDP_FUNC_ID_OUTPUT_SURFACE_QUERY_GET_PUT_BITS_NATIVE_CAPABILITIES),
            "output surface bits", device, VdpRGBAFormat{VDP_RGBA_FORMAT_B8G8R8A8}, &flag);
        expectEachNullRefused(
            function<VdpOutputSurfaceQueryPutBitsIndexedCapabilities>(
                device_, VDP_FUNC_ID_OUTPUT_SURFACE_QUERY_PUT_BITS_INDEXED_CAPABILITIES),
            "indexed bits", device, VdpRGBAFormat{VDP_RGBA_FORMAT_B8G8R8A8},
            VdpIndexedFormat{VDP_INDEXED_FORMAT_A4I4},
            VdpColorTableFormat{VDP_COLOR_TABLE_FORMAT_B8G8R8X8}, &flag);
        expectEachNullRefused(
            function<VdpOutputSurfaceQueryPutBitsYCbCrCapabilities>(
                device_, VDP_FUNC_ID_OUTPUT_SURFACE_QUERY_PUT_BITS_Y_CB_CR_CAPABILITIES),
            "output surface YCbCr bits", device, VdpRGBAFormat{VDP_RGBA_FORMAT_B8G8R8A8},
            VdpYCbCrFormat{VDP_YCBCR_FORMAT_NV12}, &flag);
        expectEachNullRefused(function<VdpBitmapSurfaceQueryCapabilities>(
                                  device_, VDP_FUNC_ID_BITMAP_SURFACE_QUERY_CAPABILITIES),
                              "bitmap surfaces", device, VdpRGBAFormat{VDP_RGBA_FORMAT_A8}, &flag,
                              &a.value, &b.value);
        expectEachNullRefused(function<VdpVideoMixerQueryFeatureSupport>(
                                  device_, VDP_FUNC_ID_VIDEO_MIXER_QUERY_FEATURE_SUPPORT),
                              "mixer features", device, VdpVideoMixerFeature{0}, &flag);
        expectEachNullRefused(function<VdpVideoMixerQueryParameterSupport>(
                                  device_, VDP_FUNC_ID_VIDEO_MIXER_QUERY_PARAMETER_SUPPORT),
                              "mixer parameters", device, VdpVideoMixerParameter{0}, &flag);
        expectEachNullRefused(function<VdpVideoMixerQueryAttributeSupport>(
                                  device_, VDP_FUNC_ID_VIDEO_MIXER_QUERY_ATTRIBUTE_SUPPORT),
                              "mixer attributes", device, VdpVideoMixerAttribute{0}, &flag);
        // The range queries take void pointers because the type behind them depends on the
        // parameter or attribute. Pointing them at the shared words brings them under the final
        // check too.
        expectEachNullRefused(function<VdpVideoMixerQueryParameterValueRange>(
                                  device_, VDP_FUNC_ID_VIDEO_MIXER_QUERY_PARAMETER_VALUE_RANGE),
                              "mixer parameter ranges", device, VdpVideoMixerParameter{0},
                              static_cast<void *>(&a.value), static_cast<void *>(&b.value));
        expectEachNullRefused(function<VdpVideoMixerQueryAttributeValueRange>(
                                  device_, VDP_FUNC_ID_VIDEO_MIXER_QUERY_ATTRIBUTE_VALUE_RANGE),
                              "mixer attribute ranges", device, VdpVideoMixerAttribute{0},
                              static_cast<void *>(&a.value), static_cast<void *>(&b.value));
    }
    EXPECT_EQ(flag, kNotWritten);
    for (const Word *w : {&a, &b, &c, &d})
        EXPECT_EQ(w->value, kUntouched);
}

TEST_F(DeviceQueryTest, VideoSurfacesAre420Or422UpTo1080pWithYv12AndYuyvBits)
{
    auto *query = function<VdpVideoSurfaceQueryCapabilities>(
        device_, VDP_FUNC_ID_VIDEO_SURFACE_QUERY_CAPABILITIES);
    // The chroma identifiers ascend from 420 (0) through 422 (1) to 444 (2) and the 16-bit type,
    // so the comparison with 422 accepts the first two and refuses the rest.
    for (VdpChromaType chroma : {VDP_CHROMA_TYPE_420, VDP_CHROMA_TYPE_422, VDP_CHROMA_TYPE_444,
                                 VDP_CHROMA_TYPE_420_16})
        expectSizeAnswer(query, device_, chroma, chroma <= VDP_CHROMA_TYPE_422, 1920, 1080);

    auto *bits = function<VdpVideoSurfaceQueryGetPutBitsYCbCrCapabilities>(
        device_, VDP_FUNC_ID_VIDEO_SURFACE_QUERY_GET_PUT_BITS_Y_CB_CR_CAPABILITIES);
    // The chroma type has no influence on this answer: 444, which the loop above expects to be
    // unsupported as a surface, must still get VDP_TRUE for YV12 and YUYV.
    for (VdpChromaType chroma : {VDP_CHROMA_TYPE_420, VDP_CHROMA_TYPE_444}) {
        for (VdpYCbCrFormat format = VDP_YCBCR_FORMAT_NV12; format <= VDP_YCBCR_FORMAT_P010;
             ++format) {
            VdpBool answer = kNotWritten;
            EXPECT_EQ(bits(device_, chroma, format, &answer), VDP_STATUS_OK);
            EXPECT_EQ(answer, format == VDP_YCBCR_FORMAT_YV12 || format == VDP_YCBCR_FORMAT_YUYV)
                << chroma << " " << format;
        }
    }
}

// Profiles 22 and 28 are the family's VP8 and AVS; its MVC profiles 26 and 27 are not
// announced.
TEST_F(DeviceQueryTest, DecodersOfTheFamilysProfilesReportTheirLevelsAndTheRestOnlyTheFlag)
{
    auto *query =
        function<VdpDecoderQueryCapabilities>(device_, VDP_FUNC_ID_DECODER_QUERY_CAPABILITIES);
    // Maps each announced profile to the highest level reported for it; H.264, profiles 6 to 8,
    // has 51 for level 5.1. Level 0 for profiles 22 and 28 is still a written value, distinct from
    // the sentinel.
    const std::map<VdpDecoderProfile, uint32_t> levels = {
        {1, 3}, {2, 3}, {6, 51}, {7, 51}, {8, 51}, {9, 4}, {10, 4},
        {11, 4}, {12, 5}, {13, 5}, {22, 0}, {28, 0},
    };
    // The range runs past the announced profiles and through the gaps between them. An unannounced
    // number, 0 for example, is no error: the query answers VDP_STATUS_OK with the flag false and
    // leaves the four words alone.
    for (VdpDecoderProfile profile = 0; profile <= 110; ++profile) {
        VdpBool answer = kNotWritten;
        Word level, macroblocks, width, height;
        EXPECT_EQ(query(device_, profile, &answer, &level.value, &macroblocks.value, &width.value,
                        &height.value),
                  VDP_STATUS_OK);
        const auto found = levels.find(profile);
        const bool supported = found != levels.end();
        EXPECT_EQ(answer, supported) << profile;
        EXPECT_EQ(level.value, supported ? found->second : kUntouched) << profile;
        // 8160 is the macroblock count of a 1920x1080 picture: 1920 / 16 = 120 columns, and 1080 /
        // 16 = 67.5 rounded up to 68 rows, so 120 * 68 = 8160.
        EXPECT_EQ(macroblocks.value, supported ? 8160u : kUntouched) << profile;
        EXPECT_EQ(width.value, supported ? 1920u : kUntouched) << profile;
        EXPECT_EQ(height.value, supported ? 1080u : kUntouched) << profile;
    }
}

TEST_F(DeviceQueryTest, OutputAndBitmapSurfacesReachUpTo4096InTheirFormats)
{
    auto *output = function<VdpOutputSurfaceQueryCapabilities>(
        device_, VDP_FUNC_ID_OUTPUT_SURFACE_QUERY_CAPABILITIES);
    auto *bitmap = function<VdpBitmapSurfaceQueryCapabilities>(
        device_, VDP_FUNC_ID_BITMAP_SURFACE_QUERY_CAPABILITIES);
    auto *native = function<VdpOutputSurfaceQueryGetPutBitsNativeCapabilities>(
        device_, VDP_FUNC_ID_OUTPUT_SURFACE_QUERY_GET_PUT_BITS_NATIVE_CAPABILITIES);
    auto *indexed = function<VdpOutputSurfaceQueryPutBitsIndexedCapabilities>(
        device_, VDP_FUNC_ID_OUTPUT_SURFACE_QUERY_PUT_BITS_INDEXED_CAPABILITIES);
    auto *ycbcr = function<VdpOutputSurfaceQueryPutBitsYCbCrCapabilities>(
        device_, VDP_FUNC_ID_OUTPUT_SURFACE_QUERY_PUT_BITS_Y_CB_CR_CAPABILITIES);

    // The loop goes one past A8, the last format it names, so that a number just outside the
    // formats is tried as well.
    for (VdpRGBAFormat format = VDP_RGBA_FORMAT_B8G8R8A8; format <= VDP_RGBA_FORMAT_A8 + 1;
         ++format) {
        const bool outputFormat = format == VDP_RGBA_FORMAT_B8G8R8A8;
        expectSizeAnswer(output, device_, format, outputFormat, 4096, 4096);
        expectSizeAnswer(bitmap, device_, format,
                         outputFormat || format == VDP_RGBA_FORMAT_R8G8B8A8 ||
                             format == VDP_RGBA_FORMAT_A8,
                         4096, 4096);

        // The native transfer query answers VDP_TRUE whatever the format, including those for
        // which the output surface query above says no and the number past A8. A caller has to ask
        // both queries.
        VdpBool answer = kNotWritten;
        EXPECT_EQ(native(device_, format, &answer), VDP_STATUS_OK);
        EXPECT_EQ(answer, VDP_TRUE) << format;

        // Here too one number past the last index format is tried, and it must be refused even for
        // B8G8R8A8.
        for (VdpIndexedFormat index = VDP_INDEXED_FORMAT_A4I4; index <= VDP_INDEXED_FORMAT_I8A8 + 1;
             ++index) {
            answer = kNotWritten;
            // 99 stands in for the colour table format and VDP_TRUE is still expected for
            // B8G8R8A8, which pins that this query does not look at that argument.
            EXPECT_EQ(indexed(device_, format, index, 99, &answer), VDP_STATUS_OK);
            EXPECT_EQ(answer, outputFormat && index <= VDP_INDEXED_FORMAT_I8A8)
                << format << " " << index;
        }

        // The flag is reset because VDP_FALSE is expected next: a value left over from the indexed
        // loop, whose last answer is false, would hide a query that writes nothing.
        answer = kNotWritten;
        EXPECT_EQ(ycbcr(device_, format, VDP_YCBCR_FORMAT_NV12, &answer), VDP_STATUS_OK);
        EXPECT_EQ(answer, VDP_FALSE) << format;
    }
}

TEST_F(DeviceQueryTest, MixerFeaturesParametersAndAttributes)
{
    auto *feature = function<VdpVideoMixerQueryFeatureSupport>(
        device_, VDP_FUNC_ID_VIDEO_MIXER_QUERY_FEATURE_SUPPORT);
    // The known features are 0 to 5, up to the luma key, and 11. The numbers between them are
    // asked as well and must be answered with VDP_FALSE, not with an error status.
    for (VdpVideoMixerFeature f = 0; f <= VDP_VIDEO_MIXER_FEATURE_HIGH_QUALITY_SCALING_L1; ++f) {
        VdpBool answer = kNotWritten;
        EXPECT_EQ(feature(device_, f, &answer), VDP_STATUS_OK);
        EXPECT_EQ(answer, f <= VDP_VIDEO_MIXER_FEATURE_LUMA_KEY) << f;
    }

    auto *parameter = function<VdpVideoMixerQueryParameterSupport>(
        device_, VDP_FUNC_ID_VIDEO_MIXER_QUERY_PARAMETER_SUPPORT);
    auto *parameterRange = function<VdpVideoMixerQueryParameterValueRange>(
        device_, VDP_FUNC_ID_VIDEO_MIXER_QUERY_PARAMETER_VALUE_RANGE);
    // Indexed by parameter: surface width, surface height, chroma type and layers, then two
    // numbers past the last parameter. The loop takes its bound from this array, so a new entry is
    // also a new case.
    const uint32_t parameterMax[] = {2048, 2048, 0, 3, 0, 0};
    for (VdpVideoMixerParameter p = 0; p < std::size(parameterMax); ++p) {
        VdpBool answer = kNotWritten;
        EXPECT_EQ(parameter(device_, p, &answer), VDP_STATUS_OK);
        EXPECT_EQ(answer, p != VDP_VIDEO_MIXER_PARAMETER_CHROMA_TYPE && p <= 3) << p;
        Word low, high;
        // Unlike the size queries, a range query writes both words even for what it does not
        // support: the chroma type and parameters 4 and 5 answer VDP_STATUS_OK with 0 and 0. The
        // sentinels in low and high tell a written 0 from a missing one.
        EXPECT_EQ(parameterRange(device_, p, &low.value, &high.value), VDP_STATUS_OK);
        EXPECT_EQ(low.value, 0u) << p;
        EXPECT_EQ(high.value, parameterMax[p]) << p;
    }

    auto *attribute = function<VdpVideoMixerQueryAttributeSupport>(
        device_, VDP_FUNC_ID_VIDEO_MIXER_QUERY_ATTRIBUTE_SUPPORT);
    auto *attributeRange = function<VdpVideoMixerQueryAttributeValueRange>(
        device_, VDP_FUNC_ID_VIDEO_MIXER_QUERY_ATTRIBUTE_VALUE_RANGE);
    // The CSC matrix (1) and the attributes past 6 have both words 0.
    const float attributeMin[] = {0.0f, 0.0f, 0.0f, -1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    // Support and range do not go together: attribute 6 lies past the last supported one,
    // LUMA_KEY_MAX_LUMA (5), yet its range still reaches 1. Sharpness, at index 3, is the one that
    // goes below zero, from -1 to 1.
    const float attributeMax[] = {1.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f};
    for (VdpVideoMixerAttribute a = 0; a < std::size(attributeMax); ++a) {
        VdpBool answer = kNotWritten;
        EXPECT_EQ(attribute(device_, a, &answer), VDP_STATUS_OK);
        EXPECT_EQ(answer, a <= VDP_VIDEO_MIXER_ATTRIBUTE_LUMA_KEY_MAX_LUMA) << a;
        Word low, high;
        EXPECT_EQ(attributeRange(device_, a, &low.value, &high.value), VDP_STATUS_OK);
        // Exact comparison is right here, because -1, 0 and 1 have exact float representations and
        // no arithmetic is done on them.
        EXPECT_EQ(low.asFloat(), attributeMin[a]) << a;
        EXPECT_EQ(high.asFloat(), attributeMax[a]) << a;
    }
}

}  // namespace
