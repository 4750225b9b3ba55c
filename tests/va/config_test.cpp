// Profiles, entry points, configuration attributes, configurations and contexts.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "device/dxva_guids.h"
#include "va/kqg_config.h"
#include "va/kqg_driver_data.h"
#include "va/kqg_drv_video.h"
#include "va_fixture.h"

namespace {

// Calls the driver's configuration and context operations through its function table and checks
// statuses, outputs and what stays allocated. A configuration comes first: its identifier is then
// queried, matched to a decoder or used to create a context. The parameterised fixtures build on
// this one, so their tables share its creation helper, while the size tests use a fixture whose
// chip double counts the decode devices made. Many checks rely on identifiers being handed out in
// sequence, so an extra creation inside a test can change what it expects.
class VaConfigTest : public vatest::VaDisplayTest {
protected:
    // The profile is a plain int so that tables can use numbers such as 16 and 29. The attributes
    // are taken by value because the C interface wants a writable pointer; an empty vector passes
    // a count of 0.
    VAStatus createConfig(int profile, VAEntrypoint entrypoint, std::vector<VAConfigAttrib> attributes,
                          VAConfigID *config)
    {
        return vtable_.vaCreateConfig(&ctx_, static_cast<VAProfile>(profile), entrypoint,
                                      attributes.data(), static_cast<int>(attributes.size()), config);
    }
};

// The two queries differ on purpose in this table: 16 and 29 are in the profile list, yet asking
// for their entry points answers "unsupported profile". A configuration can still be created for
// them, as the creation table below shows.
TEST_F(VaConfigTest, OffersFourteenProfilesAndTheirEntryPoints)
{
    // The call is told no capacity, so the array must have room for whatever the driver lists; 14
    // of the 30 places are expected to be filled.
    VAProfile profiles[30];
    int count = 0;
    ASSERT_EQ(vtable_.vaQueryConfigProfiles(&ctx_, profiles, &count), VA_STATUS_SUCCESS);
    EXPECT_EQ(std::vector<int>(profiles, profiles + count),
              (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 16, 29}));

    // A refused profile has an empty entry point list, which means the driver must also report a
    // count of 0.
    struct Expected {
        int profile;
        VAStatus status;
        std::vector<VAEntrypoint> entrypoints;
    };
    const std::vector<Expected> table = {
        {0, VA_STATUS_SUCCESS, {VAEntrypointVLD}},
        {4, VA_STATUS_SUCCESS, {VAEntrypointVLD}},
        {5, VA_STATUS_SUCCESS, {VAEntrypointVLD, VAEntrypointEncSlice}},
        {7, VA_STATUS_SUCCESS, {VAEntrypointVLD, VAEntrypointEncSlice}},
        {10, VA_STATUS_SUCCESS, {VAEntrypointVLD}},
        {11, VA_STATUS_ERROR_UNSUPPORTED_PROFILE, {}},
        {12, VA_STATUS_SUCCESS, {VAEntrypointVLD}},
        {16, VA_STATUS_ERROR_UNSUPPORTED_PROFILE, {}},
        {29, VA_STATUS_ERROR_UNSUPPORTED_PROFILE, {}},
        {-1, VA_STATUS_ERROR_UNSUPPORTED_PROFILE, {}},
    };
    for (const Expected &row : table) {
        VAEntrypoint entrypoints[6];
        // Starts at -1 so that a count left unwritten is noticed. The range built below needs 0 on
        // a refusal, since it ends at entrypoints + found.
        int found = -1;
        EXPECT_EQ(vtable_.vaQueryConfigEntrypoints(&ctx_, static_cast<VAProfile>(row.profile),
                                                   entrypoints, &found),
                  row.status)
            << "profile " << row.profile;
        EXPECT_EQ(std::vector<VAEntrypoint>(entrypoints, entrypoints + found), row.entrypoints)
            << "profile " << row.profile;
    }
}

TEST_F(VaConfigTest, AttributesAnswerTheRenderTargetFormatAndRateControlForEncodeOnly)
{
    // The third type is one the driver has no answer for. The call still succeeds, and the refusal
    // is given in that attribute's value alone.
    VAConfigAttrib attributes[] = {{VAConfigAttribRTFormat, 0}, {VAConfigAttribRateControl, 0},
                                   {VAConfigAttribSpatialResidual, 0}};
    ASSERT_EQ(vtable_.vaGetConfigAttributes(&ctx_, VAProfileH264Main, VAEntrypointEncSlice,
                                            attributes, 3),
              VA_STATUS_SUCCESS);
    EXPECT_EQ(attributes[0].value, VA_RT_FORMAT_YUV420);
    EXPECT_EQ(attributes[1].value, VA_RC_VBR);
    EXPECT_EQ(attributes[2].value, VA_ATTRIB_NOT_SUPPORTED);
    // The same array goes in again with the encode answers still in it, so the rate control must
    // be overwritten with "not supported", not merely left alone.
    ASSERT_EQ(vtable_.vaGetConfigAttributes(&ctx_, VAProfileH264Main, VAEntrypointVLD, attributes, 3),
              VA_STATUS_SUCCESS);
    EXPECT_EQ(attributes[1].value, VA_ATTRIB_NOT_SUPPORTED);
}

// The name becomes the end of the test's name, so it may hold only letters, digits and underscores
// and must be unique within its table.
struct ConfigCase {
    const char *name;
    int profile;
    VAEntrypoint entrypoint;
    VAStatus status;
};

class VaCreateConfigTest : public VaConfigTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(VaCreateConfigTest, ChecksTheProfileAndEntryPoint)
{
    VAConfigID config = VA_INVALID_ID;
    EXPECT_EQ(createConfig(GetParam().profile, GetParam().entrypoint, {}, &config), GetParam().status);
    // Holds in both directions: an identifier is written on success, and a refusal leaves the
    // initial invalid value in place.
    EXPECT_EQ(config == VA_INVALID_ID, GetParam().status != VA_STATUS_SUCCESS);
}

// The rows separate the two refusals. Profiles 11 and -1 fail as profiles, whereas 0 with IDCT and
// 2 with MoComp are known profiles with an entry point they lack. MoComp is accepted for 1 but not
// for 2, so the check has to look at the pair.
INSTANTIATE_TEST_SUITE_P(
    Pairs, VaCreateConfigTest,
    ::testing::Values(
        ConfigCase{"Mpeg2MainMoComp", 1, VAEntrypointMoComp, VA_STATUS_SUCCESS},
        ConfigCase{"Mpeg2SimpleIdct", 0, VAEntrypointIDCT, VA_STATUS_ERROR_UNSUPPORTED_ENTRYPOINT},
        ConfigCase{"Mpeg4SimpleMoComp", 2, VAEntrypointMoComp, VA_STATUS_ERROR_UNSUPPORTED_ENTRYPOINT},
        ConfigCase{"H264MainEncSlice", 6, VAEntrypointEncSlice, VA_STATUS_SUCCESS},
        ConfigCase{"H264BaselineVld", 5, VAEntrypointVLD, VA_STATUS_SUCCESS},
        ConfigCase{"Vc1AdvancedVld", 10, VAEntrypointVLD, VA_STATUS_SUCCESS},
        ConfigCase{"H263BaselineVld", 11, VAEntrypointVLD, VA_STATUS_ERROR_UNSUPPORTED_PROFILE},
        ConfigCase{"JpegBaselineVld", 12, VAEntrypointVLD, VA_STATUS_SUCCESS},
        ConfigCase{"Vp8Vld", 16, VAEntrypointVLD, VA_STATUS_SUCCESS},
        ConfigCase{"AvsMoComp", 29, VAEntrypointMoComp, VA_STATUS_SUCCESS},
        ConfigCase{"ProfileNone", -1, VAEntrypointVLD, VA_STATUS_ERROR_UNSUPPORTED_PROFILE}),
    [](const auto &info) { return std::string(info.param.name); });

// A configuration starts with a render target format of its own. A given attribute of that type
// replaces it, and other types are appended behind it until the ten places are full.
TEST_F(VaConfigTest, GivenAttributesReplaceOrAppendUpToTen)
{
    VAConfigID config = 0;
    ASSERT_EQ(createConfig(1, VAEntrypointVLD, {{VAConfigAttribRTFormat, VA_RT_FORMAT_YUV420}}, &config),
              VA_STATUS_SUCCESS);
    VAProfile profile;
    VAEntrypoint entrypoint;
    VAConfigAttrib attributes[10];
    int count = 0;
    ASSERT_EQ(vtable_.vaQueryConfigAttributes(&ctx_, config, &profile, &entrypoint, attributes, &count),
              VA_STATUS_SUCCESS);
    EXPECT_EQ(profile, VAProfileMPEG2Main);
    EXPECT_EQ(entrypoint, VAEntrypointVLD);
    // One given attribute and still a count of one: the format replaced the default entry and was
    // not added beside it.
    ASSERT_EQ(count, 1);
    EXPECT_EQ(attributes[0].type, VAConfigAttribRTFormat);

    std::vector<VAConfigAttrib> nine, ten;
    // The types start at 1 because 0 is the render target format, which would replace the default
    // and not take a new place. Each value equals its type so the position of an entry can be read
    // back.
    for (int type = 1; type <= 10; ++type) {
        ten.push_back({static_cast<VAConfigAttribType>(type), static_cast<uint32_t>(type)});
        if (type <= 9)
            nine.push_back(ten.back());
    }
    ASSERT_EQ(createConfig(1, VAEntrypointVLD, nine, &config), VA_STATUS_SUCCESS);
    ASSERT_EQ(vtable_.vaQueryConfigAttributes(&ctx_, config, &profile, &entrypoint, attributes, &count),
              VA_STATUS_SUCCESS);
    // The default and nine given attributes fill the ten places exactly. The last is type 9, at
    // index 9, as the default keeps index 0.
    EXPECT_EQ(count, 10);
    EXPECT_EQ(attributes[9].value, 9u);

    const VAConfigID before = config;
    // Ten given types and the default would need eleven places. The refusal must also leave the
    // caller's identifier as it was.
    EXPECT_EQ(createConfig(1, VAEntrypointVLD, ten, &config), VA_STATUS_ERROR_MAX_NUM_EXCEEDED);
    EXPECT_EQ(config, before);
    // The refused record was freed: the next configuration takes its place.
    ASSERT_EQ(createConfig(1, VAEntrypointVLD, {}, &config), VA_STATUS_SUCCESS);
    EXPECT_EQ(config, before + 1);
}

TEST_F(VaConfigTest, DestroyingAConfigurationTwiceOrAnotherKindsIdentifierAnswers4)
{
    VAConfigID config = 0;
    ASSERT_EQ(createConfig(0, VAEntrypointVLD, {}, &config), VA_STATUS_SUCCESS);
    // Adding 0x1000000 keeps the low part of a live configuration's identifier but moves it into
    // another kind's range. It is tried before the real destruction, because afterwards the number
    // would be refused anyway.
    EXPECT_EQ(vtable_.vaDestroyConfig(&ctx_, config + 0x1000000), VA_STATUS_ERROR_INVALID_CONFIG);
    EXPECT_EQ(vtable_.vaDestroyConfig(&ctx_, config), VA_STATUS_SUCCESS);
    EXPECT_EQ(vtable_.vaDestroyConfig(&ctx_, config), VA_STATUS_ERROR_INVALID_CONFIG);
}

// A null GUID is an expected result too: the configuration can be created, but no decoder belongs
// to it.
struct DecoderCase {
    const char *name;
    int profile;
    VAEntrypoint entrypoint;
    const KQG_GUID *guid;
};

class VaDecoderTableTest : public VaConfigTest, public ::testing::WithParamInterface<DecoderCase> {};

TEST_P(VaDecoderTableTest, AConfigurationNamesItsDecoder)
{
    VAConfigID config = 0;
    ASSERT_EQ(createConfig(GetParam().profile, GetParam().entrypoint, {}, &config), VA_STATUS_SUCCESS);
    // The lookup is fetched from the library by its qualified name and called with the driver data
    // as first argument, the place where a member function receives its object.
    auto *guidOf = library_.Get<const KQG_GUID *(kqg_driver_data *, VAConfigID)>(
        "kqg_driver_data::GetGUIDFromVAConfig");
    const KQG_GUID *guid = guidOf(driverData(), config);
    // Leaves early because the comparison below would read through the null pointer.
    if (!GetParam().guid) {
        EXPECT_EQ(guid, nullptr);
        return;
    }
    ASSERT_NE(guid, nullptr);
    // The bytes are compared, not the addresses, so the lookup may return a copy other than the
    // one this test refers to.
    EXPECT_EQ(std::memcmp(guid, GetParam().guid, sizeof(KQG_GUID)), 0);
}

// The entry point takes part in the choice: H.264 has one GUID for decoding and another for
// encoding, and MPEG-2 differs between VLD and MoComp. AVS with MoComp is the row without a
// decoder, which is why creating a context from it fails further down.
INSTANTIATE_TEST_SUITE_P(
    Rows, VaDecoderTableTest,
    ::testing::Values(DecoderCase{"Mpeg2Vld", 0, VAEntrypointVLD, &DXVADDI_ModeMPEG2_VLD},
                      DecoderCase{"Mpeg2MoComp", 1, VAEntrypointMoComp, &DXVADDI_ModeMPEG2_MoComp},
                      DecoderCase{"Mpeg4Vld", 3, VAEntrypointVLD, &QIL_ModeMPEG4_VLD},
                      DecoderCase{"H264Vld", 7, VAEntrypointVLD, &DXVADDI_ModeH264_E},
                      DecoderCase{"H264EncSlice", 6, VAEntrypointEncSlice, &KQ_Encode_H264},
                      DecoderCase{"Vc1Vld", 9, VAEntrypointVLD, &DXVADDI_ModeVC1_D},
                      DecoderCase{"JpegVld", 12, VAEntrypointVLD, &QIL_ModeRawJPG_VLD},
                      DecoderCase{"Vp8Vld", 16, VAEntrypointVLD, &KQ_ModeVP8_VLD},
                      DecoderCase{"AvsVld", 29, VAEntrypointVLD, &KQ_ModeAVS_VLD},
                      DecoderCase{"AvsMoComp", 29, VAEntrypointMoComp, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// The message is given without the driver's common prefix. An empty one means that the step must
// print nothing at all.
struct ContextCase {
    const char *name;
    int profile;
    VAEntrypoint entrypoint;
    bool withUnknownSurface;
    VAStatus status;
    const char *message;
};

class VaCreateContextTest : public VaConfigTest, public ::testing::WithParamInterface<ContextCase> {};

// A context creation that fails leaves no context behind.
TEST_P(VaCreateContextTest, FailsCleanlyWithTheStatusOfItsStep)
{
    VAConfigID config = 0;
    // Creating the configuration has to succeed, so that the failure tested belongs to the
    // context.
    ASSERT_EQ(createConfig(GetParam().profile, GetParam().entrypoint, {}, &config), VA_STATUS_SUCCESS);
    // No surface is created here, so the identifier is unknown to the driver. It counts only when
    // the call below says that one render target is given.
    VASurfaceID surface = 0x4000000;
    VAContextID context = VA_INVALID_ID;
    // The capture has to begin before the call, and fetching the text below ends it; a return
    // between the two would leave stderr captured for later tests.
    testing::internal::CaptureStderr();
    EXPECT_EQ(vtable_.vaCreateContext(&ctx_, config, 320, 240, VA_PROGRESSIVE, &surface,
                                      GetParam().withUnknownSurface ? 1 : 0, &context),
              GetParam().status);
    const std::string message = GetParam().message;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              message.empty() ? message : "kqg_drv_video error: " + message);
    EXPECT_EQ(context, VA_INVALID_ID);
    // A record left behind by the failed creation would be found under this identifier, and
    // destroying it would succeed.
    EXPECT_EQ(vtable_.vaDestroyContext(&ctx_, 0x2000000), VA_STATUS_ERROR_INVALID_CONTEXT);
    // The mark is expected only for an encode entry point that got past its render targets; for
    // both rows of the table that works out to false.
    EXPECT_EQ(driverData()->m_bEncodeContext, GetParam().entrypoint == VAEntrypointEncSlice &&
                                                  !GetParam().withUnknownSurface);
}

// The rows stop at different steps: one has no decoder for its configuration and prints a message,
// the other fails on its render target and is silent.
INSTANTIATE_TEST_SUITE_P(
    Contexts, VaCreateContextTest,
    ::testing::Values(
        ContextCase{"AvsMoCompHasNoDecoder", 29, VAEntrypointMoComp, false,
                    VA_STATUS_ERROR_INVALID_CONFIG,
                    "kqg_driver_data::CreateDecodeDevice unsupport profile entrypoint\n"},
        ContextCase{"UnknownRenderTarget", 1, VAEntrypointVLD, true, VA_STATUS_ERROR_INVALID_SURFACE,
                    ""}),
    [](const auto &info) { return std::string(info.param.name); });

// A decode and an encode context are made over their decode devices and destroyed with
// them, and nothing is left; an encode context marks the display.
TEST_F(VaConfigTest, ContextsAreMadeAndDestroyedWithTheirDecodeDevices)
{
    const struct {
        const char *name;
        int profile;
        VAEntrypoint entrypoint;
    } cases[] = {{"Mpeg2", 1, VAEntrypointVLD}, {"EncodeH264", 6, VAEntrypointEncSlice}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VAConfigID config = 0;
        ASSERT_EQ(createConfig(c.profile, c.entrypoint, {}, &config), VA_STATUS_SUCCESS);
        // Counted after the configuration is made, because that stays alive to the end of the
        // case. Only what the context and its decode device allocate is compared.
        const size_t allocations = kqg_emu_allocation_count();
        VASurfaceID surface = 0x4000000;
        VAContextID context = VA_INVALID_ID;
        ASSERT_EQ(vtable_.vaCreateContext(&ctx_, config, 320, 240, VA_PROGRESSIVE, &surface, 0, &context),
                  VA_STATUS_SUCCESS);
        EXPECT_NE(context, VA_INVALID_ID);
        EXPECT_EQ(driverData()->m_bEncodeContext, c.entrypoint == VAEntrypointEncSlice);
        EXPECT_EQ(vtable_.vaDestroyContext(&ctx_, context), VA_STATUS_SUCCESS);
        // A second destruction must find nothing under the identifier, which shows that the record
        // itself is gone as well as its device.
        EXPECT_EQ(vtable_.vaDestroyContext(&ctx_, context), VA_STATUS_ERROR_INVALID_CONTEXT);
        // An equal count means that creation and destruction balance; a work store or a device
        // kept by either would leave it higher.
        EXPECT_EQ(kqg_emu_allocation_count(), allocations);
    }
}

// Built on the chip double, so a test can tell whether a refusal came before the decode device was
// requested.
class VaContextSizeTest : public vatest::VaDoubleTest {};

// A size outside what the decode device's work stores hold (1920 x 1088) is refused with
// "resolution not supported", and a context without a place for its identifier with 18,
// before a record or a decode device is made.
TEST_F(VaContextSizeTest, SizesNoConfigurationDecodesAndAMissingIdentifierAreRefusedFirst)
{
    constexpr VAStatus kOk = VA_STATUS_SUCCESS, kRefused = VA_STATUS_ERROR_RESOLUTION_NOT_SUPPORTED;
    // The limits are crossed one at a time: 1936 is 16 over the width with a height that fits, and
    // 1104 is 16 over the height with a width that fits. The INT_MAX row catches size arithmetic
    // that overflows before the comparison, and the encoder row shows that encoding has the same
    // limit.
    const struct {
        const char *name;
        int profile;
        VAEntrypoint entrypoint;
        int width, height;
        bool withIdentifier;
        VAStatus status;
    } cases[] = {
        {"the largest", VAProfileMPEG2Main, VAEntrypointVLD, 1920, 1088, true, kOk},
        {"the smallest", VAProfileH264High, VAEntrypointVLD, 1, 1, true, kOk},
        {"no width", VAProfileMPEG4Simple, VAEntrypointVLD, 0, 288, true, kRefused},
        {"no height", VAProfileVC1Advanced, VAEntrypointVLD, 352, 0, true, kRefused},
        {"a negative width", VAProfileMPEG2Main, VAEntrypointVLD, -16, 288, true, kRefused},
        {"wider than the work stores", VAProfileH264High, VAEntrypointVLD, 1936, 1088, true, kRefused},
        {"taller than the work stores", VAProfileMPEG4AdvancedSimple, VAEntrypointVLD, 1920, 1104, true, kRefused},
        {"the largest int", VAProfileMPEG2Main, VAEntrypointVLD, INT_MAX, INT_MAX, true, kRefused},
        {"an encoder wider than the work stores", VAProfileH264Main, VAEntrypointEncSlice, 2048, 1024, true,
         kRefused},
        {"no identifier", VAProfileMPEG2Main, VAEntrypointVLD, 352, 288, false, VA_STATUS_ERROR_INVALID_PARAMETER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VAConfigID config = VA_INVALID_ID;
        // The configuration is valid in each row, so the size or the absent identifier is the only
        // reason left for a refusal.
        ASSERT_EQ(vtable_.vaCreateConfig(&ctx_, static_cast<VAProfile>(c.profile), c.entrypoint, nullptr, 0, &config),
                  kOk);
        // The double counts over the whole test, so each row compares against the number before
        // its own call.
        const size_t devices = chip_.count(kqgtest::ChipOp::CreateDecodeDevice);
        VAContextID context = VA_INVALID_ID;
        EXPECT_EQ(vtable_.vaCreateContext(&ctx_, config, c.width, c.height, VA_PROGRESSIVE, nullptr, 0,
                                          c.withIdentifier ? &context : nullptr),
                  c.status);
        const size_t made = c.status == kOk ? 1 : 0;
        EXPECT_EQ(chip_.count(kqgtest::ChipOp::CreateDecodeDevice), devices + made);
        // This expects at most the row's own context to be alive, so it depends on the previous
        // row having destroyed its one.
        EXPECT_EQ(liveIds(&kqg_driver_data::context_heap).size(), made);
        EXPECT_EQ(context == VA_INVALID_ID, made == 0);
        // Needed for the next row's count of live contexts, not just for tidiness.
        if (made) {
            EXPECT_EQ(vtable_.vaDestroyContext(&ctx_, context), kOk);
        }
    }
}

TEST_F(VaConfigTest, AContextOfAnUnknownConfigurationAnswers4)
{
    // No configuration is created in this test, so the number names none. The sizes are within the
    // limits, which leaves the configuration as the reason for the refusal.
    VAContextID context = VA_INVALID_ID;
    EXPECT_EQ(vtable_.vaCreateContext(&ctx_, 0x1000005, 320, 240, 0, nullptr, 0, &context),
              VA_STATUS_ERROR_INVALID_CONFIG);
}

// ---------------------------------------------------------------------------------------
// What a client may hand over: null outputs and attribute types the header does not know

// Every operation that writes through a pointer refuses a null one with 18, and a
// configuration refused so makes nothing.
TEST_F(VaConfigTest, NullListsCountsAndIdentifiersAnswerInvalidParameter)
{
    VAProfile profiles[KQG_MAX_PROFILES];
    VAEntrypoint entrypoints[KQG_MAX_ENTRYPOINTS];
    // The first attribute is a valid one, so the creation without an identifier is refused for its
    // null pointer and not for its contents.
    VAConfigAttrib attributes[KQG_MAX_CONFIG_ATTRIBUTES] = {{VAConfigAttribRTFormat, 0}};
    VADisplayAttribute display[KQG_MAX_DISPLAY_ATTRIBUTES]{};
    VAProfile profile;
    VAEntrypoint entrypoint;
    VAConfigID config = VA_INVALID_ID;
    int count = 0;
    ASSERT_EQ(createConfig(1, VAEntrypointVLD, {}, &config), VA_STATUS_SUCCESS);
    // Kept apart because one of the refused calls below is given config as its output; the query
    // rows need an identifier that cannot change.
    const VAConfigID first = config;
    VADriverVTable &v = vtable_;
    // The calls run while this table is initialised, in the order of its rows, and the loop below
    // only compares the stored statuses. In each row the pointers other than the one named are
    // valid.
    const struct {
        const char *name;
        VAStatus status;
    } cases[] = {
        {"profiles without a list", v.vaQueryConfigProfiles(&ctx_, nullptr, &count)},
        {"profiles without a count", v.vaQueryConfigProfiles(&ctx_, profiles, nullptr)},
        {"entry points without a list",
         v.vaQueryConfigEntrypoints(&ctx_, VAProfileH264Main, nullptr, &count)},
        {"entry points without a count",
         v.vaQueryConfigEntrypoints(&ctx_, VAProfileH264Main, entrypoints, nullptr)},
        {"attributes without a list",
         v.vaGetConfigAttributes(&ctx_, VAProfileH264Main, VAEntrypointVLD, nullptr, 1)},
        {"a configuration without an identifier",
         v.vaCreateConfig(&ctx_, VAProfileMPEG2Main, VAEntrypointVLD, attributes, 1, nullptr)},
        {"a configuration without its attributes",
         v.vaCreateConfig(&ctx_, VAProfileMPEG2Main, VAEntrypointVLD, nullptr, 1, &config)},
        {"a configuration's attributes without a profile",
         v.vaQueryConfigAttributes(&ctx_, first, nullptr, &entrypoint, attributes, &count)},
        {"a configuration's attributes without an entry point",
         v.vaQueryConfigAttributes(&ctx_, first, &profile, nullptr, attributes, &count)},
        {"a configuration's attributes without a list",
         v.vaQueryConfigAttributes(&ctx_, first, &profile, &entrypoint, nullptr, &count)},
        {"a configuration's attributes without a count",
         v.vaQueryConfigAttributes(&ctx_, first, &profile, &entrypoint, attributes, nullptr)},
        {"display attributes without a list", v.vaQueryDisplayAttributes(&ctx_, nullptr, &count)},
        {"display attributes without a count", v.vaQueryDisplayAttributes(&ctx_, display, nullptr)},
        {"reading display attributes without a list", v.vaGetDisplayAttributes(&ctx_, nullptr, 1)},
        {"setting display attributes without a list", v.vaSetDisplayAttributes(&ctx_, nullptr, 1)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.status, VA_STATUS_ERROR_INVALID_PARAMETER) << c.name;
    // The creation that lacked its attributes had a valid place for an identifier and must not
    // have written to it.
    EXPECT_EQ(config, first) << "no identifier written";
    // Identifiers follow one another, so first + 1 shows that neither refused creation kept a
    // place.
    ASSERT_EQ(createConfig(1, VAEntrypointVLD, {}, &config), VA_STATUS_SUCCESS);
    EXPECT_EQ(config, first + 1) << "no configuration made by the refused ones";
    // A null list is refused only together with a count above 0; the earlier row with a count of 1
    // is the other side of this rule.
    EXPECT_EQ(v.vaCreateConfig(&ctx_, VAProfileMPEG2Main, VAEntrypointVLD, nullptr, 0, &config),
              VA_STATUS_SUCCESS)
        << "no attributes need no list";
}

// Types of a newer header, or none at all, are plain integers here: the configuration
// attributes answer "not supported", a configuration keeps and reports them as given, and
// the display has no such attribute.
TEST_F(VaConfigTest, AttributeTypesTheHeaderDoesNotKnowAreNotSupported)
{
    for (int32_t type : {64, 99, -1, INT32_MAX}) {
        SCOPED_TRACE(type);
        VAConfigAttrib attribute{};
        // The helper stores the integer in the enumeration. A plain cast of a value outside the
        // enumeration's range can be undefined in C++, and the compiler could then drop the checks
        // being tested.
        kqg_set_enum_value(&attribute.type, type);
        ASSERT_EQ(vtable_.vaGetConfigAttributes(&ctx_, VAProfileH264High, VAEntrypointVLD,
                                                &attribute, 1),
                  VA_STATUS_SUCCESS);
        EXPECT_EQ(attribute.value, VA_ATTRIB_NOT_SUPPORTED);

        // Replaces the "not supported" just answered, so that the value read back later can only
        // come from the creation.
        attribute.value = 5;
        VAConfigID config = VA_INVALID_ID;
        ASSERT_EQ(vtable_.vaCreateConfig(&ctx_, VAProfileH264High, VAEntrypointVLD, &attribute,
                                         1, &config),
                  VA_STATUS_SUCCESS);
        VAProfile profile;
        VAEntrypoint entrypoint;
        VAConfigAttrib kept[KQG_MAX_CONFIG_ATTRIBUTES];
        int count = 0;
        ASSERT_EQ(vtable_.vaQueryConfigAttributes(&ctx_, config, &profile, &entrypoint, kept,
                                                  &count),
                  VA_STATUS_SUCCESS);
        // The default render target format and the unknown type: it was appended, and matched no
        // entry already there.
        ASSERT_EQ(count, 2);
        // Read back through the helper for the same reason it was stored that way, as an integer
        // comparison that also works for -1 and INT32_MAX.
        EXPECT_EQ(kqg_enum_value(kept[1].type), type);
        EXPECT_EQ(kept[1].value, 5u);

        VADisplayAttribute display{};
        kqg_set_enum_value(&display.type, type);
        // A marker: the refused read must leave the caller's value untouched and not clear it.
        display.value = 17;
        EXPECT_EQ(vtable_.vaGetDisplayAttributes(&ctx_, &display, 1),
                  VA_STATUS_ERROR_ATTR_NOT_SUPPORTED);
        EXPECT_EQ(display.value, 17);
        // Reading and setting differ: an unknown type makes a read fail, while a set passes over
        // it and succeeds.
        EXPECT_EQ(vtable_.vaSetDisplayAttributes(&ctx_, &display, 1), VA_STATUS_SUCCESS)
            << "a type without attribute changes nothing";
    }
}

// Profiles and entry points of a newer header, or none at all, are plain integers as well:
// unsupported, whatever value the application passes.
TEST_F(VaConfigTest, ProfilesAndEntryPointsTheHeaderDoesNotKnowAreNotSupported)
{
    // Covers a number above the known ones, one below, and both ends of the 32-bit range, where a
    // table index or a range check with a wrong sign would go astray.
    for (int32_t value : {100, -12, INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE(value);
        VAProfile profile;
        VAEntrypoint entrypoint;
        kqg_set_enum_value(&profile, value);
        kqg_set_enum_value(&entrypoint, value);
        VAEntrypoint entrypoints[6];
        // The count must be set to 0 even on a refusal, so a caller that loops over it reads
        // nothing from the unfilled list.
        int found = -1;
        EXPECT_EQ(vtable_.vaQueryConfigEntrypoints(&ctx_, profile, entrypoints, &found),
                  VA_STATUS_ERROR_UNSUPPORTED_PROFILE);
        EXPECT_EQ(found, 0);
        VAConfigID config = VA_INVALID_ID;
        // The two creations each have one unknown part and get different statuses, so an
        // application can tell which of them was refused.
        EXPECT_EQ(vtable_.vaCreateConfig(&ctx_, profile, VAEntrypointVLD, nullptr, 0, &config),
                  VA_STATUS_ERROR_UNSUPPORTED_PROFILE);
        EXPECT_EQ(vtable_.vaCreateConfig(&ctx_, VAProfileH264High, entrypoint, nullptr, 0, &config),
                  VA_STATUS_ERROR_UNSUPPORTED_ENTRYPOINT);
        // Checked once after both creations, since either could have written an identifier.
        EXPECT_EQ(config, VA_INVALID_ID);
        VAConfigAttrib rateControl{VAConfigAttribRateControl, 0};
        // Unlike creation, the attribute query succeeds with an unknown profile and entry point
        // and answers in the value. Rate control is asked for because its answer depends on the
        // entry point, and an unknown one must not pass for encoding.
        ASSERT_EQ(vtable_.vaGetConfigAttributes(&ctx_, profile, entrypoint, &rateControl, 1), VA_STATUS_SUCCESS);
        EXPECT_EQ(rateControl.value, VA_ATTRIB_NOT_SUPPORTED);
    }
}

}  // namespace
