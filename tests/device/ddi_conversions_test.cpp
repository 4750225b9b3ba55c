// The DDI conversions, each against its full table: every listed code gives its value and
// every other code its default. Codes are written as numbers and four-character strings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/d3d9drv.h"
#include "device/ddi_conversions.h"

namespace {

// The conversions return int, so the unsigned status is cast before the comparison; as an int it
// is negative, -2147483645.
constexpr int kInvalidArgument = static_cast<int>(0x80000003u);
// Outputs are preset to this value, which is in neither format table. An output that still holds
// it after a call was not written.
constexpr uint32_t kUntouched = 0xdeadbeef;

// The parameter is a reference to an array of exactly five characters, four plus the terminator,
// so a literal of any other length does not compile.
uint32_t fourCC(const char (&code)[5])
{
    return D3DFourCC(code);
}

// DDI format to hardware format.
const std::map<uint32_t, Hw_Surf_Format> kHwFormatOfFormat = {
    {116, 2},  {113, 10}, {36, 11},  {fourCC("Y46L"), 11}, {fourCC("Y46T"), 11},
    {110, 13}, {115, 16}, {31, 24},  {fourCC("Y40L"), 24}, {fourCC("Y40T"), 24},
    {32, 28},  {63, 31},  {112, 34}, {34, 35},             {64, 37},
    {71, 40},  {82, 40},  {114, 41}, {74, 45},             {75, 45},
    {76, 45},  {77, 45},  {79, 45},  {fourCC("DF24"), 45}, {fourCC("INTZ"), 45},
    {60, 51},  {111, 54}, {70, 55},  {80, 55},             {41, 61},
    {100, 61}, {101, 61}, {102, 61}, {150, 61},            {151, 61},
    {152, 61}, {153, 61}, {154, 61}, {155, 61},            {156, 61},
    {157, 61}, {158, 61}, {28, 65},  {118, 66},            {fourCC("UYVL"), 68},
    {fourCC("UYVT"), 68}, {fourCC("UYVY"), 68}, {fourCC("Y208"), 69}, {fourCC("GRGB"), 69},
    {fourCC("YUYL"), 69}, {fourCC("YUYT"), 69}, {fourCC("DXT1"), 70}, {fourCC("DXT2"), 72},
    {fourCC("DXT3"), 72}, {fourCC("DXT4"), 74}, {fourCC("DXT5"), 74}, {21, 80},
    {20, 81},  {22, 81},  {23, 82},  {24, 83},  {25, 84},  {26, 85},  {30, 86},
    {33, 87},  {fourCC("Y48L"), 87}, {fourCC("Y48T"), 87}, {35, 88},  {50, 89},
    {61, 90},  {81, 91},  {52, 92},  {fourCC("ATI2"), 98}, {fourCC("YUY2"), 99},
    {fourCC("Y26L"), 100}, {fourCC("Y26T"), 100}, {fourCC("Y20L"), 101}, {fourCC("Y20T"), 101},
    {67, 106}, {62, 107}, {fourCC("AYUV"), 112}, {fourCC("A4I4"), 113}, {51, 117},
    {fourCC("NV12"), 120},
};

// Hardware format back to DDI format; every other code gives 0.
const std::map<Hw_Surf_Format, uint32_t> kFormatOfHwFormat = {
    {2, 116},  {10, 113}, {11, 36},  {13, 110}, {16, 115}, {24, 31},  {31, 63},
    {34, 112}, {35, 34},  {37, 64},  {40, 71},  {41, 114}, {45, 75},  {51, 60},
    {54, 111}, {55, 70},  {61, 41},  {65, 28},  {66, 118}, {68, fourCC("UYVL")},
    {69, fourCC("YUY2")}, {70, fourCC("DXT1")}, {72, fourCC("DXT2")}, {74, fourCC("DXT4")},
    {76, fourCC("ATI1")}, {78, fourCC("ATI2")}, {80, 21},  {81, 22},  {82, 23},
    {83, 24},  {84, 25},  {85, 26},  {86, 30},  {88, 35},  {89, 50},  {90, 61},
    {91, 81},  {92, 52},  {106, 67}, {107, 62}, {117, 51},
};

// Every number up to 1023 and four-character codes listed or close to those listed.
std::set<uint32_t> formatsToTry()
{
    // A set, because the sources overlap: a numeric code of the table is also below 1024, and a
    // repeated insert changes nothing.
    std::set<uint32_t> formats;
    for (uint32_t code = 0; code < 1024; ++code)
        formats.insert(code);
    // The numbers in the table are already covered by the loop above; this adds its four-character
    // codes, which lie far above 1023.
    for (const auto &[format, hwFormat] : kHwFormatOfFormat)
        formats.insert(format);
    // Neighbours of listed codes, differing in a character, a digit or only in case. The
    // lower-case nv12 and yuy2 show that the match is exact. ATI1 belongs here because it occurs
    // only in the table from hardware format to DDI format.
    static const char kNearCodes[][5] = {"YV12", "NV21", "ATI1", "DXT6", "Y46X", "UYVZ",
                                         "INTY", "AYUW", "I420", "IMC1", "nv12", "yuy2"};
    for (const auto &code : kNearCodes)
        formats.insert(fourCC(code));
    formats.insert(0xffffffffu);
    return formats;
}

TEST(DdiFormatTest, FourCharacterCodesPutTheFirstCharacterInTheLowByte)
{
    // N is 0x4e, V is 0x56, 1 is 0x31 and 2 is 0x32. With the first character lowest, the four
    // bytes read from the top give 0x3231564e.
    EXPECT_EQ(fourCC("NV12"), 0x3231564eu);
    EXPECT_EQ(fourCC("YUY2"), 0x32595559u);
}

TEST(DdiFormatTest, ListedFormatsGiveTheirHardwareFormatAndOthersAreRejected)
{
    for (uint32_t format : formatsToTry()) {
        // Preset again for every code, so that a value left by an earlier format cannot pass for
        // this one's result.
        Hw_Surf_Format hwFormat = kUntouched;
        const int status = Util_D3DFormatToHwFormat_exc(static_cast<_D3DDDIFORMAT>(format), &hwFormat);
        const auto listed = kHwFormatOfFormat.find(format);
        if (listed != kHwFormatOfFormat.end()) {
            EXPECT_EQ(status, 0) << "format " << format;
            EXPECT_EQ(hwFormat, listed->second) << "format " << format;
        } else {
            // A refusal has two parts: the status is the invalid-argument code and the output
            // keeps what the caller put there. A caller that ignores the status would therefore go
            // on with its old value.
            EXPECT_EQ(status, kInvalidArgument) << "format " << format;
            EXPECT_EQ(hwFormat, kUntouched) << "format " << format;
        }
    }
}

// The two tables are not inverses of each other. Hardware format 45 is reached from 74, 75, DF24
// and others but goes back to 75 alone; YUY2 leads to 99, while 69 is the code that leads back to
// YUY2. Changing one direction says nothing about the other.
TEST(DdiFormatTest, HardwareFormatsGiveTheirDdiFormatOrZero)
{
    // The range runs well past 117, the highest code in the table, so the default is tried between
    // and beyond the listed codes.
    for (Hw_Surf_Format hwFormat = 0; hwFormat < 300; ++hwFormat) {
        const auto listed = kFormatOfHwFormat.find(hwFormat);
        const uint32_t expected = listed == kFormatOfHwFormat.end() ? 0 : listed->second;
        // Unlike the opposite conversion, this one writes its output for unknown codes as well:
        // the preset must turn into 0. The return value and the output carry the same number.
        auto format = static_cast<_D3DDDIFORMAT>(kUntouched);
        EXPECT_EQ(Util_HwFormatToD3DFormat_exc(hwFormat, &format), expected) << "hw " << hwFormat;
        EXPECT_EQ(format, expected) << "hw " << hwFormat;
    }
    // A wrapped NV12 resource gets no DDI format; nor does a code beyond the table.
    _D3DDDIFORMAT format;
    EXPECT_EQ(Util_HwFormatToD3DFormat_exc(120, &format), 0u);
    EXPECT_EQ(Util_HwFormatToD3DFormat_exc(0xffffffffu, &format), 0u);
}

using FlagBits = std::vector<std::pair<int, int>>;  // (byte, bit) pairs

// Builds a starting state or an expected one: all bytes get the background, then the listed bits
// are ORed in. With background 0xa5 and the pair (9, 3), byte 9 becomes 0xa5 | 0x08 = 0xad and the
// others stay 0xa5.
RM_RESOURCE_FLAGS_EXC flagsOf(uint8_t background, const FlagBits &bits)
{
    RM_RESOURCE_FLAGS_EXC flags;
    for (uint8_t &byte : flags.bytes)
        byte = background;
    for (const auto &[byte, bit] : bits)
        flags.bytes[byte] |= static_cast<uint8_t>(1u << bit);
    return flags;
}

void expectFlags(const RM_RESOURCE_FLAGS_EXC &actual, const RM_RESOURCE_FLAGS_EXC &expected,
                 const std::string &what)
{
    // Compared byte by byte, so that a failure names the byte and not just two unequal records.
    for (int byte = 0; byte < 16; ++byte)
        EXPECT_EQ(actual.bytes[byte], expected.bytes[byte]) << what << ", byte " << byte;
}

// The flags a format implies, added to what the flags held before.
TEST(DdiFormatTest, FormatsAddTheirResourceFlags)
{
    std::map<uint32_t, FlagBits> expected = {{fourCC("NV12"), {{2, 0}}}};
    // Code 83 has no entry in the hardware format table and still implies the flag: this function
    // looks at the DDI format directly and does not depend on the conversion succeeding.
    for (uint32_t depth : {74u, 75u, 79u, 83u, fourCC("INTZ")})
        expected[depth] = {{4, 2}};
    for (uint32_t colour : {21u, 22u, 23u, 24u, 25u, 26u, 30u, 32u, 33u})
        expected[colour] = {{9, 3}};
    // Background 0 shows which bits are set. Background 0xa5 shows that the function ORs into the
    // flags: an assignment would lose the bits that were already there.
    for (uint8_t background : {0x00, 0xa5}) {
        for (uint32_t format : formatsToTry()) {
            RM_RESOURCE_FLAGS_EXC flags = flagsOf(background, {});
            Util_D3DFormatToRmFlags(static_cast<_D3DDDIFORMAT>(format), &flags);
            // Indexing the map with a format it does not hold inserts an empty list, so an
            // unlisted format is expected to leave the background as it was.
            expectFlags(flags, flagsOf(background, expected[format]),
                        "format " + std::to_string(format));
        }
    }
}

// One input word and the bits it must add, as (byte, bit) pairs. An empty list means that the
// flags stay as they were.
struct DdiFlagsCase {
    const char *name;
    uint32_t ddiFlags;
    FlagBits rmFlags;
};

// Single bits come first, then combinations. Bits 21, 22 and 23 compete for one role in byte 5 and
// the lowest one set wins: 7u << 21 gives bit 4 alone, 3u << 22 gives bit 5 alone. Bit 26 stands
// outside that choice and adds bit 7 beside it. CubeMap and Volume add nothing here; they matter
// to the dimension conversion below.
const DdiFlagsCase kFlagCases[] = {
    {"RenderTarget", 1u << 0, {{4, 0}}},
    {"ZBuffer", 1u << 1, {{4, 1}}},
    {"Dynamic", 1u << 2, {{8, 2}}},
    {"AutogenMipmap", 1u << 4, {{0, 0}}},
    {"NotLockable", 1u << 7, {{9, 1}}},
    {"SharedResource", 1u << 11, {{9, 2}}},
    {"Video", 1u << 13, {{2, 0}}},
    {"CaptureBuffer", 1u << 14, {{6, 0}}},
    {"Primary", 1u << 15, {{5, 1}}},
    {"Texture", 1u << 16, {{4, 3}}},
    {"CubeMap", 1u << 17, {}},
    {"Volume", 1u << 18, {}},
    {"VertexBuffer", 1u << 19, {{4, 5}}},
    {"IndexBuffer", 1u << 20, {{4, 6}}},
    {"DecodeRenderTarget", 1u << 21, {{2, 0}, {5, 4}}},
    {"DecodeCompressedBuffer", 1u << 22, {{2, 0}, {5, 5}}},
    {"VideoProcessRenderTarget", 1u << 23, {{2, 0}, {5, 6}}},
    {"CpuOptimized", 1u << 24, {{12, 3}}},
    {"Overlay", 1u << 26, {{2, 0}, {5, 7}}},
    {"UnreadBits", 0xfa001368u, {}},
    {"DecodeTargetBeforeOtherVideoRoles", 7u << 21, {{2, 0}, {5, 4}}},
    {"CompressedBufferBeforeVideoProcessTarget", 3u << 22, {{2, 0}, {5, 5}}},
    {"OverlayBesideAVideoRole", (1u << 13) | (1u << 23) | (1u << 26), {{2, 0}, {5, 6}, {5, 7}}},
    {"DecodeTargetOverlay", (1u << 21) | (1u << 26), {{2, 0}, {5, 4}, {5, 7}}},
    {"Everything", 0xffffffffu,
     {{0, 0}, {2, 0}, {4, 0}, {4, 1}, {4, 3}, {4, 5}, {4, 6}, {5, 1}, {5, 4}, {5, 7}, {6, 0},
      {8, 2}, {9, 1}, {9, 2}, {12, 3}}},
};

TEST(DdiFlagsTest, FlagsAddTheirResourceFlagsAndReturnTheSecondByte)
{
    for (const DdiFlagsCase &test : kFlagCases) {
        for (uint8_t background : {0x00, 0xa5}) {
            RM_RESOURCE_FLAGS_EXC flags = flagsOf(background, {});
            D3DDDI_RESOURCEFLAGS ddiFlags{};
            ddiFlags.Value = test.ddiFlags;
            // The return value comes from the DDI flags and not from the resource flags, so it is
            // the same for both backgrounds. SharedResource, 1 << 11 or 0x800, returns 0x08; a
            // flag below bit 8 or above bit 15 returns 0.
            EXPECT_EQ(Util_D3DFlagToRmFlags(ddiFlags, &flags), (test.ddiFlags >> 8) & 0xff)
                << test.name;
            expectFlags(flags, flagsOf(background, test.rmFlags), test.name);
        }
    }
}

TEST(DdiFlagsTest, DimensionIsBufferThenCubeThenVolumeThenSurface)
{
    // Bits 17 to 20 decide, and the first match wins: 1 for a buffer, 5 for a cube map, 4 for a
    // volume, otherwise 3. The shifts bind tighter than the OR, so the unbracketed values are
    // combinations of single bits.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 3},
        {1u << 0 | 1u << 16, 3},            // render target texture
        {1u << 19, 1},                      // vertex buffer
        {1u << 20, 1},                      // index buffer
        {1u << 19 | 1u << 17 | 1u << 18, 1},  // a buffer before anything else
        {1u << 17, 5},                      // cube map
        {1u << 17 | 1u << 18, 5},           // cube map before volume
        {1u << 18, 4},                      // volume
    };
    for (const auto &[value, dimension] : cases) {
        D3DDDI_RESOURCEFLAGS flags{};
        flags.Value = value;
        EXPECT_EQ(Util_D3DFlagToDUZ2ResourceDimension(flags), dimension) << std::hex << value;
    }
}

TEST(DdiPoolTest, PoolsMapAndOthersAreVideoMemory)
{
    // Pool 2 has the same result as the default, so only 1, 3 and 4 lead to something other than
    // 6.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {1, 1}, {2, 6}, {3, 2}, {4, 4}, {0, 6}, {5, 6}, {0xffffffffu, 6},
    };
    for (const auto &[pool, expected] : cases)
        EXPECT_EQ(Util_D3DPoolToDUZ2Pool(static_cast<_D3DDDI_POOL>(pool)), expected) << pool;
}

TEST(DdiMultisampleTest, SampleCountOfTypeAndQuality)
{
    struct Case {
        uint32_t type;
        unsigned int quality;
        uint32_t count;
    };
    // Type 1 takes its count from the quality: 0, 1 and 2 give 2, 4 and 8, and a higher quality
    // falls back to 1. For other types the quality has no say, as {4, 7, 4} shows. Type 0 and
    // types past 16 count as one sample.
    std::vector<Case> cases = {
        {0, 0, 1}, {1, 0, 2},  {1, 1, 4},          {1, 2, 8},           {1, 3, 1},
        {1, 100, 1}, {17, 0, 1}, {0xffffffffu, 0, 1}, {4, 7, 4},
    };
    for (uint32_t type = 2; type <= 16; ++type)
        cases.push_back({type, 0, type});
    for (const Case &test : cases) {
        // The first argument is null throughout, so the count has to come from the type and the
        // quality alone.
        EXPECT_EQ(Util_D3DMultiSampleTypeToCount(nullptr,
                                                 static_cast<_D3DDDIMULTISAMPLE_TYPE>(test.type),
                                                 test.quality),
                  test.count)
            << "type " << test.type << ", quality " << test.quality;
    }
}

TEST(HwFormatAlphaTest, EnableAndOverrideSwapTheAlphaTwinsOnly)
{
    // The codes form the pairs 80/81, 84/83 and 85/86. Each map is the other one reversed, and a
    // code that already has the wanted form stays as it is.
    const std::map<Hw_Surf_Format, Hw_Surf_Format> enabled = {{81, 80}, {83, 84}, {86, 85}};
    const std::map<Hw_Surf_Format, Hw_Surf_Format> overridden = {{80, 81}, {84, 83}, {85, 86}};
    for (Hw_Surf_Format code = 0; code < 200; ++code) {
        Hw_Surf_Format format = code;
        // The return value is the code from before the call, and the new one is left in the
        // argument: for 81 the call returns 81 and stores 80. A caller can use the returned code
        // to put the old format back.
        EXPECT_EQ(Util_HwFormatEnableAlphaChannel_exc(&format), code);
        EXPECT_EQ(format, enabled.contains(code) ? enabled.at(code) : code) << code;
        // Set back first, because the call above may have replaced the code with its twin.
        format = code;
        EXPECT_EQ(Util_HwFormatAlphaOverride_exc(&format), code);
        EXPECT_EQ(format, overridden.contains(code) ? overridden.at(code) : code) << code;
    }
}

TEST(ApiFormatTest, VideoProcessFormatsMapAndOthersGiveZero)
{
    // This table differs from the DDI one on purpose of the test: 52 gives 113 here and 92 there,
    // YV12 gives 120 here and is refused there, and NV12 gives 0 here.
    const std::map<uint32_t, Hw_Surf_Format> listed = {
        {21, 80}, {22, 81}, {23, 82}, {32, 28}, {52, 113}, {fourCC("YV12"), 120},
        {fourCC("YUY2"), 99}, {fourCC("AYUV"), 112}, {fourCC("UYVY"), 68},
    };
    std::set<uint32_t> formats = formatsToTry();
    for (const auto &[format, hwFormat] : listed)
        formats.insert(format);
    for (uint32_t format : formats) {
        const Hw_Surf_Format expected = listed.contains(format) ? listed.at(format) : 0;
        Hw_Surf_Format hwFormat = kUntouched;
        // An unlisted format writes 0 over the preset, where Util_D3DFormatToHwFormat_exc leaves
        // its output alone. There is no separate status: 0 is the sign of failure.
        EXPECT_EQ(Util_D3DAPIFormatToHWFormat_exc(static_cast<_D3DFORMAT>(format), &hwFormat),
                  expected)
            << format;
        EXPECT_EQ(hwFormat, expected) << format;
    }
}

TEST(PaletteFormatTest, Bit13ChoosesA4R4G4B4)
{
    // 0x2000 is bit 13 and 0xffffdfff is every bit but that one, so the four values show that the
    // other bits have no influence.
    EXPECT_EQ(Util_mapDDPalFlagstoHwFormat_exc(0x2000), 85u);
    EXPECT_EQ(Util_mapDDPalFlagstoHwFormat_exc(0xffffffffu), 85u);
    EXPECT_EQ(Util_mapDDPalFlagstoHwFormat_exc(0), 82u);
    EXPECT_EQ(Util_mapDDPalFlagstoHwFormat_exc(0xffffdfffu), 82u);
}

TEST(HalfFloatTest, S10E5TruncatesSaturatesAndFlushesToSignedZero)
{
    const float infinity = std::numeric_limits<float>::infinity();
    // The float's exponent is rebased by subtracting 112, and the top ten fraction bits are kept.
    // For 1.0 the exponent 127 becomes 15, and 15 << 10 is 0x3c00. For 65504 it is 142, which
    // becomes 30, and with a full fraction gives 0x7bff. The sign is carried separately, hence
    // 0x8000 for a small negative number.
    const std::pair<float, uint16_t> cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3c00},
        {0.5f, 0x3800},
        {-2.0f, 0xc000},
        {1.0f + 3.0f / 2048.0f, 0x3c01},  // 1.5 units of the last fraction bit: truncated
        {65504.0f, 0x7bff},
        {65536.0f, 0x7c00},               // exponent 143: still encoded
        {131072.0f, 0x7fff},              // exponent 144: saturated
        {-1.0e6f, 0xffff},
        {infinity, 0x7fff},
        {std::ldexp(1.5f, -15), 0x0200},  // exponent 112: the lowest kept
        {std::ldexp(1.0f, -16), 0x0000},  // exponent 111: zero
        {-1.0e-6f, 0x8000},
    };
    for (const auto &[value, encoded] : cases)
        EXPECT_EQ(UTIL_Float2S10E5(value), encoded) << value;
}

TEST(FastPowTest, RaisesThroughTheCpuMathDispatch)
{
    EXPECT_FLOAT_EQ(FastPow(2.0f, 10.0f), 1024.0f);
    // The exponent 1/2.4 is the one of the gamma encoding tested below. The comparison allows an
    // absolute error of 1e-5, far less than one step of an 8-bit channel.
    EXPECT_NEAR(FastPow(0.5f, 1.0f / 2.4f), std::pow(0.5f, 1.0f / 2.4f), 1e-5f);
    EXPECT_FLOAT_EQ(FastPow(7.0f, 0.0f), 1.0f);
}

// The colour 0x80ff4020 (alpha 0x80, red 0xff, green 0x40, blue 0x20) as each format's
// clear value, and the video formats' values of white and red.
TEST(ClearColorTest, TheColourTakesEachFormatsLayout)
{
    constexpr uint32_t kColor = 0x80ff4020;
    struct Case {
        uint32_t format;
        uint32_t color;
        std::vector<uint32_t> words;
    };
    // For R5G6B5 red 0xff becomes 31, green 0x40 becomes 16 and blue 0x20 becomes 4: 0xf800 |
    // 0x0200 | 0x0004 is 0xfa04. The 16-bit integer channels repeat the byte, so 0x40 becomes
    // 0x4040. Wide formats start with red in the lowest bits of the first word. In the YUY2 value
    // of red, 0x51 is the luma and appears twice, with 0x5a and 0xef as chroma.
    const Case cases[] = {
        {D3DDDIFMT_A8R8G8B8, kColor, {0x80ff4020}},
        {D3DDDIFMT_X8R8G8B8, kColor, {0x00ff4020}},
        {D3DDDIFMT_A8B8G8R8, kColor, {0x802040ff}},
        {D3DDDIFMT_R5G6B5, kColor, {0xfa04}},
        {D3DDDIFMT_A1R5G5B5, kColor, {0xfd04}},
        {D3DDDIFMT_X1R5G5B5, kColor, {0x7d04}},
        {D3DDDIFMT_A4R4G4B4, kColor, {0x8f42}},
        {D3DDDIFMT_A8, kColor, {0x80}},
        {D3DDDIFMT_G16R16, kColor, {0x4040ffff}},
        {D3DDDIFMT_A16B16G16R16, kColor, {0x4040ffff, 0x80802020}},
        {D3DDDIFMT_R16F, kColor, {0x3c00}},
        {D3DDDIFMT_A16B16G16R16F, kColor, {0x34043c00, 0x38043004}},
        {D3DDDIFMT_R32F, kColor, {0x3f800000}},
        {D3DDDIFMT_A32B32G32R32F, kColor, {0x3f800000, 0x3e808081, 0x3e008081, 0x3f008081}},
        {D3DFourCC("YUY2"), 0xffffffff, {0x80eb80eb}},
        {D3DFourCC("YUY2"), 0xffff0000, {0xef515a51}},
        {D3DFourCC("AYUV"), 0xffff0000, {0xff515aef}},
        {D3DFourCC("AYUV"), 0x00000000, {0x00108080}},
        {D3DDDIFMT_D32, kColor, {}},
        {D3DFourCC("NV12"), kColor, {}},
    };
    for (const Case &c : cases) {
        D3D9DRV_RESOURCE resource{};
        resource.ddiFormat = c.format;
        const UTIL_RM_COLOR value = Util_D3DColorToRMColor(c.color, &resource, 0);
        std::vector<uint32_t> expected = c.words;
        // Padded with zeros to the four words of the result, so words that a format does not use
        // must be 0. An empty list, as for D32 and NV12, expects four zeros.
        expected.resize(4, 0);
        EXPECT_EQ(std::vector<uint32_t>(value.value, value.value + 4), expected)
            << std::hex << c.format << " " << c.color;
    }
}

// With gamma the colour channels are encoded for a display gamma of 2.4; alpha is not.
TEST(ClearColorTest, GammaEncodesTheColourChannelsOnly)
{
    D3D9DRV_RESOURCE resource{};
    resource.ddiFormat = D3DDDIFMT_A8R8G8B8;
    // 0x80 / 255 is about 0.502; raised to 1/2.4 it is about 0.750, and times 255 that is 191, or
    // 0xbf. Alpha keeps 0x80.
    EXPECT_EQ(Util_D3DColorToRMColor(0x80808080, &resource, 1).value[0], 0x80bfbfbfu);
    EXPECT_EQ(Util_D3DColorToRMColor(0x80808080, &resource, 0).value[0], 0x80808080u);
    // Zero and one are fixed points of a power function, so channels of 0x00 and 0xff come out the
    // same with gamma on.
    EXPECT_EQ(Util_D3DColorToRMColor(0xff00ff00, &resource, 1).value[0], 0xff00ff00u)
        << "black and full channels stay";
}

}  // namespace
