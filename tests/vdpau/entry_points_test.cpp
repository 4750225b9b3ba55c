// The function table and the entry points that need no object class of their own: the
// function lookup, error strings, API version and information string, preemption
// callback, decoder creation up to its class, the handles every entry resolves, the plane
// arrays of the pixel transfers and the objects of two devices mixed.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "vdpau/VdpDeviceImp.h"
#include "vdpau_fixture.h"

namespace {

// The entry point behind each identifier of the table; the identifiers not listed are
// empty slots.
const std::vector<std::pair<VdpFuncId, const char *>> kEntries = {
    {0, "vdp_imp_get_error_string"},
    {1, "vdp_imp_get_proc_address"},
    {2, "vdp_imp_get_api_version"},
    {4, "vdp_imp_get_information_string"},
    {5, "vdp_imp_device_destroy"},
    {6, "vdp_imp_generate_CSC_matrix"},
    {7, "vdp_imp_video_surface_query_capabilities"},
    {8, "vdp_imp_video_surface_query_get_put_bits_YCbCr_capabilities"},
    {9, "vdp_imp_video_surface_create"},
    {10, "vdp_imp_video_surface_destroy"},
    {11, "vdp_imp_video_surface_get_parameters"},
    {12, "vdp_imp_video_surface_get_bits_YCbCr"},
    {13, "vdp_imp_video_surface_put_bits_YCbCr"},
    {14, "vdp_imp_output_surface_query_capabilities"},
    {15, "vdp_imp_output_surface_query_get_put_bits_native_capabilities"},
    {16, "vdp_imp_output_surface_query_put_bits_indexed_capabilities"},
    {17, "vdp_imp_output_surface_query_put_bits_YCbCr_capabilities"},
    {18, "vdp_imp_output_surface_create"},
    {19, "vdp_imp_output_surface_destroy"},
    {20, "vdp_imp_output_surface_get_parameters"},
    {21, "vdp_imp_output_surface_get_bits_native"},
    {22, "vdp_imp_output_surface_put_bits_native"},
    {23, "vdp_imp_output_surface_put_bits_indexed"},
    {24, "vdp_imp_output_surface_put_bits_YCbCr"},
    {25, "vdp_imp_bitmap_surface_query_capabilities"},
    {26, "vdp_imp_bitmap_surface_create"},
    {27, "vdp_imp_bitmap_surface_destroy"},
    {28, "vdp_imp_bitmap_surface_get_parameters"},
    {29, "vdp_imp_bitmap_surface_put_bits_native"},
    {33, "vdp_imp_output_surface_render_output_surface"},
    {34, "vdp_imp_output_surface_render_bitmap_surface"},
    {36, "vdp_imp_decoder_query_capabilities"},
    {37, "vdp_imp_decoder_create"},
    {38, "vdp_imp_decoder_destroy"},
    {39, "vdp_imp_decoder_get_parameters"},
    {40, "vdp_imp_decoder_render"},
    {41, "vdp_imp_video_surface_query_feature_support"},
    {42, "vdp_imp_video_surface_query_parameter_support"},
    {43, "vdp_imp_video_surface_query_attribute_support"},
    {44, "vdp_imp_video_surface_query_parameter_value_range"},
    {45, "vdp_imp_video_surface_query_attribute_value_range"},
    {46, "vdp_imp_video_mixer_create"},
    {47, "vdp_imp_video_mixer_set_feature_enables"},
    {48, "vdp_imp_video_mixer_set_attribute"},
    {49, "vdp_imp_video_mixer_get_features_support"},
    {50, "vdp_imp_video_mixer_get_feature_enables"},
    {51, "vdp_imp_video_mixer_get_parameter_values"},
    {52, "vdp_imp_video_mixer_get_attribute_values"},
    {53, "vdp_imp_video_mixer_destroy"},
    {54, "vdp_imp_video_mixer_render"},
    {55, "vdp_imp_presentation_queue_target_destroy"},
    {56, "vdp_imp_presentation_queue_create"},
    {57, "vdp_imp_presentation_queue_destroy"},
    {58, "vdp_imp_presentation_queue_set_background_color"},
    {59, "vdp_imp_presentation_queue_get_background_color"},
    {62, "vdp_imp_presentation_queue_get_time"},
    {63, "vdp_imp_presentation_queue_display"},
    {64, "vdp_imp_presentation_queue_block_until_surface_idle"},
    {65, "vdp_imp_presentation_queue_query_surface_status"},
    {66, "vdp_imp_preemption_callback_register"},
    {VDP_FUNC_ID_PRESENTATION_QUEUE_TARGET_CREATE_X11,
     "vdp_imp_presentation_queue_target_create_x11"},
};

using EntryPointTest = vdputest::VdpauOneDeviceTest;

// An empty slot is a valid identifier with no function behind it: the lookup answers VDP_STATUS_OK
// and stores null. A caller therefore has to check the pointer as well as the status.
TEST_F(EntryPointTest, EveryIdentifierYieldsItsEntryPointAndTheEmptySlotsNull)
{
    // Indexed by identifier, with null wherever kEntries has no line. The window system identifier
    // is 4096, far above the others, so the array has 4097 elements, most of them null.
    std::vector<void *> expected(VDP_FUNC_ID_PRESENTATION_QUEUE_TARGET_CREATE_X11 + 1, nullptr);
    for (const auto &[id, name] : kEntries)
        expected[id] = library_.Address(name);
    // Mixes filled slots with the gaps 3, 30, 31, 32, 35, 60 and 61, and includes both ends of the
    // table, 0 and 66, and the separate window system identifier.
    for (VdpFuncId id : {0u, 1u, 2u, 3u, 4u, 29u, 30u, 31u, 32u, 35u, 54u, 60u, 61u, 66u,
                         VDP_FUNC_ID_PRESENTATION_QUEUE_TARGET_CREATE_X11}) {
        // Starts at a non-null address, so a null found afterwards must have been stored by the
        // lookup.
        void *pointer = &device_;
        EXPECT_EQ(getProcAddress_(device_, id, &pointer), VDP_STATUS_OK) << id;
        EXPECT_EQ(pointer, expected[id]) << id;
    }
    // Goes through the complete table with the fixture's lookup, so an entry point placed under
    // the wrong identifier is reported by its name.
    for (const auto &[id, name] : kEntries)
        EXPECT_EQ(function<void>(device_, id), expected[id]) << name;
}

TEST_F(EntryPointTest, OtherIdentifiersAndUnknownDevicesAreRefusedWithTheOutputUntouched)
{
    // 67 is the first number past the table, while 4095 and 4097 are the neighbours of the one
    // window system identifier, 4096. A range check that is off by one at either place fails here.
    for (VdpFuncId id : {67u, 100u, 4095u, 4097u}) {
        void *pointer = &device_;
        EXPECT_EQ(getProcAddress_(device_, id, &pointer), VDP_STATUS_INVALID_FUNC_ID) << id;
        EXPECT_EQ(pointer, &device_) << id;
    }
    // The device is resolved before the identifier: 67 alone would be VDP_STATUS_INVALID_FUNC_ID,
    // but with an unknown device the answer is VDP_STATUS_INVALID_HANDLE. Even the empty slot 3,
    // which is fine on a real device, is refused here.
    for (VdpFuncId id : {0u, 3u, 67u, VDP_FUNC_ID_PRESENTATION_QUEUE_TARGET_CREATE_X11}) {
        void *pointer = &device_;
        EXPECT_EQ(getProcAddress_(device_ + 1, id, &pointer), VDP_STATUS_INVALID_HANDLE) << id;
        EXPECT_EQ(getProcAddress_(0, id, &pointer), VDP_STATUS_INVALID_HANDLE) << id;
        EXPECT_EQ(pointer, &device_) << id;
    }
}

TEST_F(EntryPointTest, ErrorStringsNameTheStatusesUpTo24AndTheRestAreUnknown)
{
    auto *text = function<VdpGetErrorString>(device_, VDP_FUNC_ID_GET_ERROR_STRING);
    // The statuses are held as int so that -1 and 1000, which are no VdpStatus, can stand in the
    // list. 24 is the last one with a text of its own, and 25 is the first that falls back to
    // "unknown". A negative number must get the fallback too and must not index in front of a
    // table.
    const std::pair<int, const char *> cases[] = {
        {0, "no error"},
        {3, "invalid handle"},
        {4, "invalid pointer"},
        {14, "invalid/unsupported VdpDecoderProfile value"},
        {19, "invalid/unsupported VdpFuncId value"},
        {23, "not enough resources"},
        {24, "the set of handles supplied are not all related to the same VdpDevice"},
        {25, "unknown"},
        {1000, "unknown"},
        {-1, "unknown"},
    };
    for (const auto &[status, expected] : cases)
        EXPECT_STREQ(text(static_cast<VdpStatus>(status)), expected) << status;
}

TEST_F(EntryPointTest, VersionInformationAndPreemptionCallbackCheckNothing)
{
    uint32_t version = 0;
    EXPECT_EQ(function<VdpGetApiVersion>(device_, VDP_FUNC_ID_GET_API_VERSION)(&version),
              VDP_STATUS_OK);
    EXPECT_EQ(version, 1u);
    const char *information = nullptr;
    EXPECT_EQ(function<VdpGetInformationString>(device_, VDP_FUNC_ID_GET_INFORMATION_STRING)(
                  &information),
              VDP_STATUS_OK);
    EXPECT_STREQ(information, "RE Zovoveze's implementation of VDPAU");
    auto *preemption =
        function<VdpPreemptionCallbackRegister>(device_, VDP_FUNC_ID_PREEMPTION_CALLBACK_REGISTER);
    // Neither the device nor the callback is examined: a handle that does not exist and a null
    // function are accepted with VDP_STATUS_OK.
    EXPECT_EQ(preemption(device_ + 5, nullptr, nullptr), VDP_STATUS_OK);
}

// A null output is refused before the device or the identifier is looked at.
TEST_F(EntryPointTest, NullOutputsAnswerInvalidPointer)
{
    for (VdpDevice device : {device_, device_ + 1}) {
        EXPECT_EQ(getProcAddress_(device, VDP_FUNC_ID_GET_API_VERSION, nullptr),
                  VDP_STATUS_INVALID_POINTER);
        // With a valid output, identifier 67 would answer VDP_STATUS_INVALID_FUNC_ID and the
        // unknown device VDP_STATUS_INVALID_HANDLE. Getting the pointer status for these
        // combinations fixes the order of the three checks.
        EXPECT_EQ(getProcAddress_(device, 67, nullptr), VDP_STATUS_INVALID_POINTER);
    }
    EXPECT_EQ(function<VdpGetApiVersion>(device_, VDP_FUNC_ID_GET_API_VERSION)(nullptr),
              VDP_STATUS_INVALID_POINTER);
    EXPECT_EQ(function<VdpGetInformationString>(device_, VDP_FUNC_ID_GET_INFORMATION_STRING)(
                  nullptr),
              VDP_STATUS_INVALID_POINTER);
}

// The surface and mixer entries refuse null arrays they would read or write before they
// look at their handles.
TEST_F(EntryPointTest, NullArraysOfSurfacesAndMixersAreRefusedFirst)
{
    // The test creates no surface or mixer, so this handle is invalid as well. An entry that
    // looked at its handle first would answer VDP_STATUS_INVALID_HANDLE and fail below.
    const uint32_t none = 1;
    uint32_t word = 0;
    const VdpVideoMixerFeature feature = VDP_VIDEO_MIXER_FEATURE_SHARPNESS;
    // The calls run while this list is built, in the order written, and their results are judged
    // afterwards by name. Each call lacks at least one array it would need. The mixer entries are
    // given a count of 1, because with a count of 0 a null array is acceptable, as the mixer
    // creation in HandlesThatNoMapHoldsAreInvalid shows.
    const std::vector<std::pair<const char *, VdpStatus>> results = {
        {"output surface create", function<VdpOutputSurfaceCreate>(device_, 18)(
                                      device_ + 1, VDP_RGBA_FORMAT_B8G8R8A8, 8, 8, nullptr)},
        {"output parameters", function<VdpOutputSurfaceGetParameters>(device_, 20)(
                                  none, nullptr, &word, &word)},
        {"read back", function<VdpOutputSurfaceGetBitsNative>(device_, 21)(none, nullptr, nullptr,
                                                                           &word)},
        {"native upload", function<VdpOutputSurfacePutBitsNative>(device_, 22)(none, nullptr,
                                                                              &word, nullptr)},
        {"indexed upload", function<VdpOutputSurfacePutBitsIndexed>(device_, 23)(
                               none, VDP_INDEXED_FORMAT_A8I8, nullptr, &word, nullptr,
                               VDP_COLOR_TABLE_FORMAT_B8G8R8X8, &word)},
        {"bitmap create", function<VdpBitmapSurfaceCreate>(device_, 26)(
                              device_ + 1, VDP_RGBA_FORMAT_A8, 8, 8, VDP_FALSE, nullptr)},
        {"bitmap upload", function<VdpBitmapSurfacePutBitsNative>(device_, 29)(none, nullptr,
                                                                              &word, nullptr)},
        {"mixer create", function<VdpVideoMixerCreate>(device_, 46)(device_ + 1, 1, nullptr, 0,
                                                                    nullptr, nullptr, &word)},
        {"feature enables", function<VdpVideoMixerSetFeatureEnables>(device_, 47)(
                                none, 1, &feature, nullptr)},
        {"attributes", function<VdpVideoMixerSetAttributeValues>(device_, 48)(none, 1, nullptr,
                                                                             nullptr)},
    };
    for (const auto &[name, result] : results)
        EXPECT_EQ(result, VDP_STATUS_INVALID_POINTER) << name;
}

// The device is resolved first, and every creation clears its MVC flag before the profile
// is looked at.
TEST_F(EntryPointTest, DecoderCreationChecksTheDeviceThenTheProfile)
{
    auto *create = function<VdpDecoderCreate>(device_, VDP_FUNC_ID_DECODER_CREATE);
    VdpDecoder decoder = 55;
    // MPEG1 is a profile that the loop below expects to be refused, so the handle status here
    // shows that the device is checked before the profile.
    EXPECT_EQ(create(device_ + 1, VDP_DECODER_PROFILE_MPEG1, 64, 64, 1, &decoder),
              VDP_STATUS_INVALID_HANDLE);
    // These profiles are missing from the ones the decoder capability query announces. They lie
    // below, between and above the announced numbers.
    for (VdpDecoderProfile profile : {VDP_DECODER_PROFILE_MPEG1, 5u, 14u, 23u, 29u, 100u}) {
        // The flag is set anew before each call, because the call before has just cleared it;
        // otherwise the check after it would prove nothing from the second profile on.
        deviceImp(device_)->m_bMVC = 1;
        EXPECT_EQ(create(device_, profile, 64, 64, 1, &decoder),
                  VDP_STATUS_INVALID_DECODER_PROFILE)
            << profile;
        EXPECT_EQ(deviceImp(device_)->m_bMVC, 0) << profile;
    }
    // Neither refusal wrote the output: 55 is still there after seven failed calls.
    EXPECT_EQ(decoder, 55u);
}

// Entries given handles that no map holds answer VDP_STATUS_INVALID_HANDLE before they
// look at anything else.
TEST_F(EntryPointTest, HandlesThatNoMapHoldsAreInvalid)
{
    // Used by the entries that take a device. The other entries get the handle of an object that
    // was never created.
    const VdpDevice stale = device_ + 1;
    const uint32_t none = 1;  // no decoder, surface, mixer, target or queue exists
    uint32_t word = 0;
    VdpBool flag = VDP_FALSE;
    VdpColor color = {};
    VdpTime time = 0;
    VdpPresentationQueueStatus status{};
    const VdpBitstreamBuffer buffer = {VDP_BITSTREAM_BUFFER_VERSION, nullptr, 0};

    // The outputs are valid pointers because a null one would be answered first, with
    // VDP_STATUS_INVALID_POINTER. Arrays are null only where their count is 0 or where the entry
    // reaches its handle check before it needs them. The small numbers given to function are the
    // identifiers listed in kEntries.
    const std::vector<std::pair<const char *, VdpStatus>> results = {
        {"device queries",
         function<VdpVideoSurfaceQueryCapabilities>(device_, 7)(stale, 0, &flag, &word, &word)},
        {"output surface query",
         function<VdpOutputSurfaceQueryCapabilities>(device_, 14)(stale, 0, &flag, &word, &word)},
        {"decoder query", function<VdpDecoderQueryCapabilities>(device_, 36)(
                              stale, 1, &flag, &word, &word, &word, &word)},
        {"mixer query",
         function<VdpVideoMixerQueryFeatureSupport>(device_, 41)(stale, 0, &flag)},
        {"video surface create",
         function<VdpVideoSurfaceCreate>(device_, 9)(stale, 0, 64, 64, &word)},
        {"video surface destroy", function<VdpVideoSurfaceDestroy>(device_, 10)(none)},
        {"output surface create",
         function<VdpOutputSurfaceCreate>(device_, 18)(stale, 0, 64, 64, &word)},
        {"output surface destroy", function<VdpOutputSurfaceDestroy>(device_, 19)(none)},
        {"bitmap surface create",
         function<VdpBitmapSurfaceCreate>(device_, 26)(stale, 0, 64, 64, VDP_FALSE, &word)},
        {"bitmap surface destroy", function<VdpBitmapSurfaceDestroy>(device_, 27)(none)},
        {"render output surface", function<VdpOutputSurfaceRenderOutputSurface>(device_, 33)(
                                      none, nullptr, none, nullptr, nullptr, nullptr, 0)},
        {"decoder destroy", function<VdpDecoderDestroy>(device_, 38)(none)},
        {"decoder render without buffers",
         function<VdpDecoderRender>(device_, 40)(none, none, nullptr, 0, nullptr)},
        {"decoder render", function<VdpDecoderRender>(device_, 40)(none, none, nullptr, 1, &buffer)},
        {"mixer create", function<VdpVideoMixerCreate>(device_, 46)(stale, 0, nullptr, 0, nullptr,
                                                                    nullptr, &word)},
        {"mixer destroy", function<VdpVideoMixerDestroy>(device_, 53)(none)},
        {"mixer render",
         function<VdpVideoMixerRender>(device_, 54)(
             none, VDP_INVALID_HANDLE, nullptr, VDP_VIDEO_MIXER_PICTURE_STRUCTURE_FRAME, 0,
             nullptr, none, 0, nullptr, nullptr, none, nullptr, nullptr, 0, nullptr)},
        {"target create", function<VdpPresentationQueueTargetCreateX11>(
                              device_, VDP_FUNC_ID_PRESENTATION_QUEUE_TARGET_CREATE_X11)(
                              stale, 1, &word)},
        {"target destroy", function<VdpPresentationQueueTargetDestroy>(device_, 55)(none)},
        {"queue create", function<VdpPresentationQueueCreate>(device_, 56)(device_, none, &word)},
        {"queue background", function<VdpPresentationQueueSetBackgroundColor>(device_, 58)(
                                 none, &color)},
        {"queue time", function<VdpPresentationQueueGetTime>(device_, 62)(none, &time)},
        {"queue display",
         function<VdpPresentationQueueDisplay>(device_, 63)(none, none, 0, 0, 0)},
        {"queue status", function<VdpPresentationQueueQuerySurfaceStatus>(device_, 65)(
                             none, none, &status, &time)},
    };
    for (const auto &[name, result] : results)
        EXPECT_EQ(result, VDP_STATUS_INVALID_HANDLE) << name;
}

}  // namespace

namespace {

using kqgtest::ChipOp;
using vdputest::FramePicture;

// Surfaces, decoders and bitmaps share this side length. 64 is a multiple of 16, so a picture is
// exactly 4 by 4 macroblocks, with no partly used ones at the edges.
constexpr uint32_t kSide = 64;

// Common ground for the tests that need real objects on a device whose chip is a double. The
// helpers call the public entry points, so the tests see the status a player would get, and chip_
// tells whether a call got as far as the chip.
class ObjectsTest : public vdputest::VdpauChipDoubleTest {
protected:
    // A surface with a decoded (empty) MPEG-2 picture.
    VdpVideoSurface decodedSurface()
    {
        // The picture carries no bitstream buffers, yet the decoding has to succeed: it is what
        // makes the surface count as decoded, and read-back then differs from that of an uploaded
        // or untouched one. A failed render is reported with EXPECT_EQ because an ASSERT cannot be
        // used in a function that returns a value.
        const VdpVideoSurface surface = makeSurface(kSide, kSide);
        EXPECT_EQ(render(makeDecoder(kSide, kSide), surface, FramePicture(), {}), VDP_STATUS_OK);
        return surface;
    }
    // Hands the plane array on as it is, without looking at its length, so a test can pass arrays
    // that are short or have holes.
    VdpStatus putYCbCr(VdpVideoSurface surface, VdpYCbCrFormat format, const void *const *planes)
    {
        return fn<VdpVideoSurfacePutBitsYCbCr>(VDP_FUNC_ID_VIDEO_SURFACE_PUT_BITS_Y_CB_CR)(
            surface, format, planes, pitches_);
    }
    VdpStatus getYCbCr(VdpVideoSurface surface, VdpYCbCrFormat format, void *const *planes)
    {
        return fn<VdpVideoSurfaceGetBitsYCbCr>(VDP_FUNC_ID_VIDEO_SURFACE_GET_BITS_Y_CB_CR)(
            surface, format, planes, pitches_);
    }
    using MixerRender = VdpStatus(VdpVideoMixer, VdpOutputSurface, const VdpRect *, uint32_t,
                                  uint32_t, const VdpVideoSurface *, VdpVideoSurface, uint32_t,
                                  const VdpVideoSurface *, const VdpRect *, VdpOutputSurface,
                                  const VdpRect *, const VdpRect *, uint32_t, const VdpLayer *);
    // Mixes a frame with no rectangles and no layers, so that the surfaces are the only thing a
    // test varies. The counts come from the vectors; with the default empty ones the count is 0
    // and the array pointer, possibly null, goes unused. Note that the order of the parameters
    // differs from the entry point's, where the background comes second and the current picture
    // stands between the past and the future ones.
    VdpStatus mix(VdpVideoMixer mixer, VdpVideoSurface current, VdpOutputSurface output,
                  VdpOutputSurface background = VDP_INVALID_HANDLE,
                  const std::vector<VdpVideoSurface> &past = {},
                  const std::vector<VdpVideoSurface> &future = {})
    {
        return reinterpret_cast<MixerRender *>(fn<VdpVideoMixerRender>(VDP_FUNC_ID_VIDEO_MIXER_RENDER))(
            mixer, background, nullptr, VDP_VIDEO_MIXER_PICTURE_STRUCTURE_FRAME,
            static_cast<uint32_t>(past.size()), past.data(), current,
            static_cast<uint32_t>(future.size()), future.data(), nullptr, output, nullptr,
            nullptr, 0, nullptr);
    }

    // 4 * 64 = 256 bytes per row is the width of a 64-pixel row at 4 bytes per pixel, the largest
    // format used here. YUYV needs 128 bytes of it and a luma plane 64, so one set of pitches fits
    // every transfer.
    const uint32_t pitches_[3] = {4 * kSide, 4 * kSide, 4 * kSide};
};

using PlaneArrayTest = ObjectsTest;

// Every put and get of pixels refuses a plane array that lacks a plane its format reads or
// writes, before it locks anything.
TEST_F(PlaneArrayTest, AMissingPlaneIsAnInvalidPointer)
{
    // 4 * 64 * 64 = 16384 bytes hold 64 rows at the common pitch of 256. The planes may all point
    // to this one buffer, since their contents are never compared.
    std::vector<uint8_t> bytes(4 * kSide * kSide);
    void *b = bytes.data();
    void *const noChroma[] = {b, nullptr};
    // In YV12 the second plane is Cr and the third is Cb, so this array lacks Cr and the next one
    // Cb. Having both shows that the two chroma planes are checked separately and not just the
    // first.
    void *const noCr[] = {b, nullptr, b};
    void *const noCb[] = {b, b, nullptr};
    // Has a single element, so a packed format may look at plane 0 and no further; reading a
    // second pointer would go past the end of the array.
    void *const none[] = {nullptr};
    void *const all[] = {b, b, b};
    // Read-back depends on how a surface was filled, so one is decoded and one is uploaded. The
    // third stays untouched and serves the uploads that are to be refused.
    const VdpVideoSurface decoded = decodedSurface(), fresh = makeSurface(kSide, kSide),
                          uploaded = makeSurface(kSide, kSide);
    ASSERT_EQ(putYCbCr(uploaded, VDP_YCBCR_FORMAT_YUYV, all), VDP_STATUS_OK);
    const VdpOutputSurface output = makeOutputSurface(kSide, kSide);
    const VdpBitmapSurface bitmap = makeBitmap(kSide, kSide, VDP_RGBA_FORMAT_B8G8R8A8);
    // A complete table for 8-bit indices, 256 entries, so that the missing plane is the only
    // reason left to refuse the indexed upload.
    const uint32_t table[256] = {};
    // Taken after the preparations, because the successful upload above may have locked surfaces
    // itself; from here on the number must not grow.
    const size_t locks = chip_.locks.size();

    const std::vector<std::pair<const char *, VdpStatus>> results = {
        {"NV12 upload", putYCbCr(fresh, VDP_YCBCR_FORMAT_NV12, noChroma)},
        {"YV12 upload", putYCbCr(fresh, VDP_YCBCR_FORMAT_YV12, noCb)},
        {"YUYV upload", putYCbCr(fresh, VDP_YCBCR_FORMAT_YUYV, none)},
        {"decoded NV12", getYCbCr(decoded, VDP_YCBCR_FORMAT_NV12, noChroma)},
        {"decoded YV12", getYCbCr(decoded, VDP_YCBCR_FORMAT_YV12, noCr)},
        {"decoded YUYV", getYCbCr(decoded, VDP_YCBCR_FORMAT_YUYV, none)},
        {"uploaded YV12", getYCbCr(uploaded, VDP_YCBCR_FORMAT_YV12, noCb)},
        {"output read-back", fn<VdpOutputSurfaceGetBitsNative>(VDP_FUNC_ID_OUTPUT_SURFACE_GET_BITS_NATIVE)(
                                 output, nullptr, none, pitches_)},
        {"output upload", fn<VdpOutputSurfacePutBitsNative>(VDP_FUNC_ID_OUTPUT_SURFACE_PUT_BITS_NATIVE)(
                              output, none, pitches_, nullptr)},
        {"indexed upload", fn<VdpOutputSurfacePutBitsIndexed>(VDP_FUNC_ID_OUTPUT_SURFACE_PUT_BITS_INDEXED)(
                               output, VDP_INDEXED_FORMAT_I8A8, none, pitches_, nullptr,
                               VDP_COLOR_TABLE_FORMAT_B8G8R8X8, table)},
        {"bitmap upload", fn<VdpBitmapSurfacePutBitsNative>(VDP_FUNC_ID_BITMAP_SURFACE_PUT_BITS_NATIVE)(
                              bitmap, none, pitches_, nullptr)},
    };
    for (const auto &[name, result] : results)
        EXPECT_EQ(result, VDP_STATUS_INVALID_POINTER) << name;
    // A check made only after locking would give the right status and still show here as an extra
    // lock.
    EXPECT_EQ(chip_.locks.size(), locks);
}

// A second device on the display, whose chip device is the real one: objects of the two
// devices never work together.
class TwoDeviceTest : public ObjectsTest {
protected:
    // GoogleTest runs the constructor before SetUp, so the flag is already set when the base
    // fixture's SetUp runs.
    TwoDeviceTest() { xvfb_ = true; }
    void SetUp() override
    {
        // The base fixture comes first, as the second device is made on the display that it
        // provides.
        ObjectsTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function alone and not
        // from this one, so without the check a device would be created on a fixture that is not
        // ready.
        if (!IsSkipped() && !HasFatalFailure()) {
            ASSERT_EQ(createDevice(&other_), VDP_STATUS_OK);
        }
    }
    void TearDown() override
    {
        // The second device goes before the base fixture takes down what it was created on. 0
        // means that it was never created, as after a skip, and no device has that handle.
        if (other_)
            destroyDevice(other_);
        ObjectsTest::TearDown();
    }

    VdpDevice other_ = 0;
};

// Each refused call below brings in exactly one object of the other device and otherwise uses
// valid objects of the first. The mismatch status can then have no other cause, and an entry that
// fails to compare one of its handles is named by its line.
TEST_F(TwoDeviceTest, MixingObjectsOfTwoDevicesIsAMismatch)
{
    // Both presentation targets use the root window, so the two targets differ in their device and
    // not in their drawable.
    const Window root = DefaultRootWindow(display_);
    const VdpDecoder decoder = makeDecoder(kSide, kSide);
    const VdpVideoSurface surface = decodedSurface(), target = makeSurface(kSide, kSide);
    const VdpOutputSurface output = makeOutputSurface(kSide, kSide);
    const VdpVideoMixer mixer = makeMixer();
    VdpPresentationQueueTarget queueTarget = 0;
    ASSERT_EQ(fn<VdpPresentationQueueTargetCreateX11>(VDP_FUNC_ID_PRESENTATION_QUEUE_TARGET_CREATE_X11)(
                  device_, root, &queueTarget),
              VDP_STATUS_OK);
    // Kept in a variable because it is used twice: for the valid queue here and for the refused
    // one on the other device's target.
    auto *createQueue = fn<VdpPresentationQueueCreate>(VDP_FUNC_ID_PRESENTATION_QUEUE_CREATE);
    VdpPresentationQueue queue = 0;
    ASSERT_EQ(createQueue(device_, queueTarget, &queue), VDP_STATUS_OK);

    // The other device's objects.
    VdpVideoSurface theirSurface = 0;
    // The entry point comes from other_ and is also given other_, so the object belongs to the
    // second device from the start.
    ASSERT_EQ(function<VdpVideoSurfaceCreate>(other_, VDP_FUNC_ID_VIDEO_SURFACE_CREATE)(
                  other_, VDP_CHROMA_TYPE_420, kSide, kSide, &theirSurface),
              VDP_STATUS_OK);
    VdpOutputSurface theirOutput = 0;
    ASSERT_EQ(function<VdpOutputSurfaceCreate>(other_, VDP_FUNC_ID_OUTPUT_SURFACE_CREATE)(
                  other_, VDP_RGBA_FORMAT_B8G8R8A8, kSide, kSide, &theirOutput),
              VDP_STATUS_OK);
    VdpBitmapSurface theirBitmap = 0;
    ASSERT_EQ(function<VdpBitmapSurfaceCreate>(other_, VDP_FUNC_ID_BITMAP_SURFACE_CREATE)(
                  other_, VDP_RGBA_FORMAT_B8G8R8A8, kSide, kSide, VDP_FALSE, &theirBitmap),
              VDP_STATUS_OK);
    VdpPresentationQueueTarget theirTarget = 0;
    ASSERT_EQ(function<VdpPresentationQueueTargetCreateX11>(
                  other_, VDP_FUNC_ID_PRESENTATION_QUEUE_TARGET_CREATE_X11)(other_, root, &theirTarget),
              VDP_STATUS_OK);

    // The picture decodes into a surface of our own and refers to one of theirs, so the decoder
    // has to check its references and not just its target.
    VdpPictureInfoMPEG1Or2 referring = FramePicture(2);
    referring.forward_reference = theirSurface;
    VdpTime time = 0;
    VdpPresentationQueueStatus status{};
    VdpPresentationQueue theirQueue = 0;
    // A difference is needed here because decodedSurface has already decoded a picture. The blits,
    // presents and overlays checked at the end have not happened before, so those are compared
    // with zero.
    const size_t executes = chip_.executes.size();
    const std::vector<std::pair<const char *, VdpStatus>> results = {
        {"decoding into their surface", render(decoder, theirSurface, FramePicture(), {})},
        {"decoding with their reference", render(decoder, target, referring, {})},
        {"mixing their picture", mix(mixer, theirSurface, output)},
        {"mixing into their output", mix(mixer, surface, theirOutput)},
        {"mixing over their background", mix(mixer, surface, output, theirOutput)},
        {"mixing after their picture", mix(mixer, surface, output, VDP_INVALID_HANDLE, {theirSurface})},
        {"mixing before their picture",
         mix(mixer, surface, output, VDP_INVALID_HANDLE, {}, {theirSurface})},
        {"blending their output", fn<VdpOutputSurfaceRenderOutputSurface>(
                                      VDP_FUNC_ID_OUTPUT_SURFACE_RENDER_OUTPUT_SURFACE)(
                                      output, nullptr, theirOutput, nullptr, nullptr, nullptr, 0)},
        {"blending their bitmap", fn<VdpOutputSurfaceRenderBitmapSurface>(
                                      VDP_FUNC_ID_OUTPUT_SURFACE_RENDER_BITMAP_SURFACE)(
                                      output, nullptr, theirBitmap, nullptr, nullptr, nullptr, 0)},
        {"a queue on their target", createQueue(device_, theirTarget, &theirQueue)},
        {"showing their surface", fn<VdpPresentationQueueDisplay>(VDP_FUNC_ID_PRESENTATION_QUEUE_DISPLAY)(
                                      queue, theirOutput, 0, 0, 0)},
        {"waiting for their surface", fn<VdpPresentationQueueBlockUntilSurfaceIdle>(
                                          VDP_FUNC_ID_PRESENTATION_QUEUE_BLOCK_UNTIL_SURFACE_IDLE)(
                                          queue, theirOutput, &time)},
        {"asking after their surface", fn<VdpPresentationQueueQuerySurfaceStatus>(
                                           VDP_FUNC_ID_PRESENTATION_QUEUE_QUERY_SURFACE_STATUS)(
                                           queue, theirOutput, &status, &time)},
    };
    for (const auto &[name, result] : results)
        EXPECT_EQ(result, VDP_STATUS_HANDLE_DEVICE_MISMATCH) << name;
    // The refused queue creation has left its output at the initial 0, so no handle was given out
    // for a queue that does not exist.
    EXPECT_EQ(theirQueue, 0u);
    EXPECT_EQ(chip_.executes.size(), executes) << "nothing decoded";
    // A right status is not enough: an entry that started the blit or the present and noticed the
    // mismatch afterwards would leave a count here.
    for (ChipOp op : {ChipOp::DeinterlaceBlt, ChipOp::AlphaBlt, ChipOp::Present, ChipOp::CreateOverlay})
        EXPECT_EQ(chip_.count(op), 0u) << static_cast<int>(op);
    // The queue is destroyed before the target it was created on. Both must still answer
    // VDP_STATUS_OK, which shows that the refused calls neither removed nor damaged them.
    EXPECT_EQ(fn<VdpPresentationQueueDestroy>(VDP_FUNC_ID_PRESENTATION_QUEUE_DESTROY)(queue),
              VDP_STATUS_OK);
    EXPECT_EQ(fn<VdpPresentationQueueTargetDestroy>(VDP_FUNC_ID_PRESENTATION_QUEUE_TARGET_DESTROY)(
                  queueTarget),
              VDP_STATUS_OK);
}

}  // namespace
