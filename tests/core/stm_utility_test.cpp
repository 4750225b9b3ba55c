// State manager utilities: the value encodings, the border-colour data of every format,
// the FFC partition command, block pools and rename buffers.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/Server_exc.h"
#include "core/stm_utility_exc.h"
#include "server_fixture.h"
#include "support/status_codes.h"

namespace {

using kqgtest::kInvalidArgument;

// The conversions take a float as its bit pattern, so the tables can mix ordinary values with raw
// patterns for NaNs and denormals.
uint32_t bitsOf(float x)
{
    return std::bit_cast<uint32_t>(x);
}

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------------------------------
// Value encodings

TEST(ValueEncodings, HalfFloats)
{
    struct Case {
        const char *name;
        uint32_t bits;
        uint16_t half;
    };
    // Worked example: -2.5 is -1.25 x 2^1, so the sign gives 0x8000, the exponent 1 + 15 gives
    // 0x4000 and the fraction 0.25 x 1024 gives 0x100, together 0xc100. Below 2^-14 the results
    // part from IEEE halves: 2^-15 gives 0, where a half denormal would be 0x0200.
    const Case cases[] = {
        {"one", bitsOf(1.0f), 0x3c00},
        {"minus two and a half", bitsOf(-2.5f), 0xc100},
        {"negative zero", bitsOf(-0.0f), 0},
        {"largest half", bitsOf(65504.0f), 0x7bff},
        {"just below 65536 truncates", bitsOf(65535.996f), 0x7bff},
        {"65536", bitsOf(65536.0f), 0x7c00},
        {"infinity", bitsOf(kInfinity), 0x7c00},
        {"negative infinity", bitsOf(-kInfinity), 0xfc00},
        {"NaN", 0x7f800001, 0x7c01},
        {"negative NaN", 0xffc00000, 0xfc01},
        {"one plus 2^-10", bitsOf(1.0f + 0x1p-10f), 0x3c01},
        {"one plus 2^-11 truncates", bitsOf(1.0f + 0x1p-11f), 0x3c00},
        {"2^-14", bitsOf(0x1p-14f), 0x0400},
        {"2^-15 has exponent field 0", bitsOf(0x1p-15f), 0x0000},
        {"minus 1.5 x 2^-15 keeps its sign", bitsOf(-0x1.8p-15f), 0x8200},
        {"below 2^-15 loses its sign", bitsOf(-0x1p-16f), 0},
        {"float denormal", 0x00000001, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(f32_2_f16(c.bits), c.half) << c.name;
}

TEST(ValueEncodings, Normalised)
{
    struct Case {
        const char *name;
        // The width is in bits. With shift8 set, the value is scaled for eight bits and then
        // multiplied by 256, so 1.0 unsigned gives 0xff00 and not 0xffff.
        uint32_t bits, width, isUnsigned, round, shift8, value;
    };
    const uint32_t nan = 0x7fc00000;
    // Rounding shows at 0.5 in eight unsigned bits: 0.5 x 255 is 127.5, which gives 128 rounded
    // and 127 truncated. Signed values scale by 2^(width-1) - 1, so -1 is -127, or 0x81, and 0x80
    // is not produced. With eight fraction bits 0.5 becomes 127.5 x 256 = 0x7f80. Out-of-range
    // input is clamped first, and NaN gives 0.
    const Case cases[] = {
        {"0.5 unorm8 rounded", bitsOf(0.5f), 8, 1, 1, 0, 128},
        {"0.5 unorm8 truncated", bitsOf(0.5f), 8, 1, 0, 0, 127},
        {"-0.5 snorm8 rounded", bitsOf(-0.5f), 8, 0, 1, 0, 0xc0},
        {"-1 snorm8", bitsOf(-1.0f), 8, 0, 0, 0, 0x81},
        {"1 unorm8", bitsOf(1.0f), 8, 1, 0, 0, 255},
        {"0.5 unorm16 with eight fraction bits", bitsOf(0.5f), 16, 1, 1, 1, 0x7f80},
        {"2 snorm16 with eight fraction bits", bitsOf(2.0f), 16, 0, 1, 1, 0x7f00},
        {"-2 snorm16 with eight fraction bits", bitsOf(-2.0f), 16, 0, 1, 1, 0x8100},
        {"1 unorm16 with eight fraction bits", bitsOf(1.0f), 16, 1, 1, 1, 0xff00},
        {"infinity unorm16", bitsOf(kInfinity), 16, 1, 1, 0, 0xffff},
        {"negative infinity unorm8", bitsOf(-kInfinity), 8, 1, 1, 0, 0},
        {"negative zero unorm8", bitsOf(-0.0f), 8, 1, 1, 0, 0},
        {"negative unorm8", bitsOf(-0.25f), 8, 1, 1, 0, 0},
        {"NaN snorm8", nan, 8, 0, 1, 0, 0},
        {"-1 snorm10", bitsOf(-1.0f), 10, 0, 1, 0, 0x201},
        {"0.25 unorm24", bitsOf(0.25f), 24, 1, 1, 0, 0x400000},
        {"-0.5 snorm24", bitsOf(-0.5f), 24, 0, 1, 0, 0xc00000},
        {"1 unorm32", bitsOf(1.0f), 32, 1, 1, 0, 0xffffffff},
        {"2^-8 unorm8 rounds up to 1", bitsOf(0x1p-8f), 8, 1, 1, 0, 1},
        {"2^-10 unorm8 is 0", bitsOf(0x1p-10f), 8, 1, 1, 0, 0},
        {"0.25 unorm2", bitsOf(0.25f), 2, 1, 1, 0, 1},
        {"no width", bitsOf(0.5f), 0, 1, 1, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(f32_2_norm(c.bits, c.width, c.isUnsigned, c.round, c.shift8), c.value) << c.name;
}

TEST(ValueEncodings, Integers)
{
    struct Case {
        const char *name;
        uint32_t bits, width, isUnsigned, value;
    };
    // For signed values the width sets the range to clamp to and not the size of the pattern: at 8
    // bits, -300 is clamped to -128 but comes back as the 16-bit 0xff80. Fractions are cut towards
    // zero, so -2.9 gives -2, and NaN gives 0.
    const Case cases[] = {
        {"-5 signed 8 bits is a 16-bit pattern", bitsOf(-5.0f), 8, 0, 0xfffb},
        {"-300 signed 8 bits saturates", bitsOf(-300.0f), 8, 0, 0xff80},
        {"300 unsigned 8 bits saturates", bitsOf(300.0f), 8, 1, 255},
        {"-1 unsigned 16 bits", bitsOf(-1.0f), 16, 1, 0},
        {"2.9 unsigned 8 bits truncates", bitsOf(2.9f), 8, 1, 2},
        {"-2.9 signed 16 bits truncates", bitsOf(-2.9f), 16, 0, 0xfffe},
        {"40000 signed 16 bits", bitsOf(40000.0f), 16, 0, 0x7fff},
        {"-40000 signed 16 bits", bitsOf(-40000.0f), 16, 0, 0x8000},
        {"70000 unsigned 16 bits", bitsOf(70000.0f), 16, 1, 0xffff},
        {"3e9 unsigned 32 bits", bitsOf(3e9f), 32, 1, 3000000000u},
        {"infinity unsigned 32 bits", bitsOf(kInfinity), 32, 1, 0xffffffff},
        {"3e9 signed 32 bits", bitsOf(3e9f), 32, 0, 0x7fffffff},
        {"negative infinity signed 32 bits", bitsOf(-kInfinity), 32, 0, 0x80000000},
        {"-3.5 signed 32 bits", bitsOf(-3.5f), 32, 0, 0xfffffffd},
        {"NaN", 0xffc00000, 16, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(f32_2_int(c.bits, c.width, c.isUnsigned), c.value) << c.name;
}

// Every finite float, against a conversion written from the value rules: magnitudes
// below 2^-15 give 0, magnitudes from 65536 on the infinity of their sign; between them
// the half exponent field is the power of two of the magnitude plus 15 (0 for
// [2^-15, 2^-14): no half denormals are made) and the ten mantissa bits are the fraction
// truncated. One case per sign and eighth of the exponents.
struct ExponentRange {
    // Points at characters owned elsewhere; they must live as long as the registered tests do.
    const char *name;
    // The bit pattern of the first float in the range: the sign, the first of its exponents and a
    // fraction of 0.
    uint32_t firstBits;
};

class HalfFloatExhaustive : public ::testing::TestWithParam<ExponentRange> {};

// A row is the set of floats with one sign and one exponent. One case covers 32 rows x 1024 blocks
// x 8192 floats = 2^28 patterns, and sixteen cases cover all 2^32.
constexpr uint32_t kRowsPerCase = 32;  // exponents
constexpr uint32_t kBlocksPerRow = 1024;  // floats whose fractions truncate alike
// A float has 23 fraction bits and a half keeps 10 of them, so the low 13 bits are dropped and
// 2^13 neighbouring floats share one result.
constexpr uint32_t kBlockFloats = 1u << 13;

// The half of a float of the row's sign and exponent with a fraction of 0; the scale
// that brings the row's magnitudes into [1, 2), or 0 when the fraction does not matter.
uint16_t expectedRowBase(uint32_t row, float *pScale)
{
    // A row number is the top nine bits of a float, with the sign in bit 8 and the exponent field
    // below it. The sign moves to bit 15, its place in a half.
    const uint32_t sign = (row >> 8) << 15;
    const uint32_t exponent = row & 0xff;
    const float magnitude = std::ldexp(1.0f, static_cast<int>(exponent) - 127);
    *pScale = 0;
    // Returns 0 without the sign, since negative values this small lose it too. The scale stays 0,
    // which tells the caller that the fraction plays no part.
    if (exponent == 0 || magnitude < 0x1p-15f)
        return 0;
    if (magnitude >= 65536.0f)
        return static_cast<uint16_t>(sign | 0x7c00);
    // For row 0x81 the magnitude is 4 and the power 2, so the scale is 0.25 and the base 17 << 10
    // = 0x4400. At 2^-15 the sum of power and 15 is 0, which gives the exponent field 0.
    const int power = std::ilogb(magnitude);
    *pScale = std::ldexp(1.0f, -power);
    return static_cast<uint16_t>(sign | static_cast<uint32_t>(power + 15) << 10);
}

// The fraction of |x| in ten bits, truncated.
uint32_t truncatedFraction(uint32_t bits, float scale)
{
    // The scale is a power of two and the scaled value lies in [1, 2), so each step is exact in
    // float and only the cast truncates. For 6.0 with scale 0.25 this is (1.5 - 1) x 1024 = 512.
    return static_cast<uint32_t>((std::fabs(std::bit_cast<float>(bits)) * scale - 1.0f) * 1024.0f);
}

// Floats of one block whose half is not `expected`; the first of them in *pFirst. The
// loop runs 2^32 times in all: it is kept free of checks of its own.
__attribute__((no_sanitize("address", "undefined"))) uint32_t
countMismatches(uint32_t firstBits, uint16_t expected, uint32_t *pFirst)
{
    // The increment stands behind the && and so runs for mismatches only. It yields 0 just for the
    // first one, which is the one stored; without any mismatch *pFirst is left as it was.
    uint32_t mismatches = 0;
    // The end of the range does not wrap: the caller skips exponent 0xff, so the highest block
    // starts at 0xff7fe000 and ends at 0xff800000.
    for (uint32_t bits = firstBits; bits < firstBits + kBlockFloats; ++bits)
        if (f32_2_f16(bits) != expected && mismatches++ == 0)
            *pFirst = bits;
    return mismatches;
}

TEST_P(HalfFloatExhaustive, MatchesTheValueRules)
{
    // Dropping the 23 fraction bits leaves the row: the case that starts at 0x90000000 begins with
    // row 0x120, which is negative with exponent 32.
    const uint32_t firstRow = GetParam().firstBits >> 23;
    uint64_t mismatches = 0;
    for (uint32_t row = firstRow; row < firstRow + kRowsPerCase; ++row) {
        if ((row & 0xff) == 0xff)
            continue;  // infinities and NaNs are not finite
        float scale = 0;
        const uint16_t base = expectedRowBase(row, &scale);
        for (uint32_t block = 0; block < kBlocksPerRow; ++block) {
            // The row fills the top nine bits and the block number the next ten; the 13 bits below
            // run through the block.
            const uint32_t first = row << 23 | block * kBlockFloats;
            uint16_t expected = base;
            if (scale != 0) {
                const uint32_t fraction = truncatedFraction(first, scale);
                // The fraction never falls as the bits grow, so equal values at both ends of a
                // block prove that one expected half holds for the floats between them.
                ASSERT_EQ(truncatedFraction(first + kBlockFloats - 1, scale), fraction);
                expected = static_cast<uint16_t>(base | fraction);
            }
            uint32_t firstBad = 0;
            const uint32_t bad = countMismatches(first, expected, &firstBad);
            // Limits the output when a conversion is broadly wrong: once five floats have failed,
            // further blocks are only counted. The total is still checked at the end.
            if (bad && mismatches < 5)
                ADD_FAILURE() << std::hex << "bits 0x" << firstBad << ": 0x" << f32_2_f16(firstBad)
                              << " instead of 0x" << expected;
            mismatches += bad;
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

std::vector<ExponentRange> exponentRanges()
{
    // Static, because the ranges keep pointers to these strings and the tests read them after this
    // function has returned.
    static std::vector<std::string> names;
    std::vector<ExponentRange> ranges;
    for (uint32_t c = 0; c < 16; ++c) {
        // The low three bits of the case number choose the exponents and bit 3 the sign, so case 9
        // is named NegativeExponents32To63.
        const uint32_t first = (c & 7) * kRowsPerCase;
        names.push_back(std::string(c < 8 ? "Positive" : "Negative") + "Exponents" +
                        std::to_string(first) + "To" + std::to_string(first + kRowsPerCase - 1));
    }
    // A second loop, because growing the vector may move the strings; the pointers are taken only
    // once all names are in place. Shifting the case number by 28 fills the sign and the top three
    // exponent bits, which steps the exponent by 32.
    for (uint32_t c = 0; c < 16; ++c)
        ranges.push_back({names[c].c_str(), c << 28});
    return ranges;
}

// GoogleTest accepts only letters, digits and underscores in a generated name and wants each one
// unique, which the sign and range in the name provide.
INSTANTIATE_TEST_SUITE_P(AllFiniteFloats, HalfFloatExhaustive, ::testing::ValuesIn(exponentRanges()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Border colour

std::vector<uint8_t> le16(std::initializer_list<uint32_t> values)
{
    // Low byte first, as the encoded data lies in memory: 0x3fc0 becomes c0, 3f. Bits above the
    // sixteenth are dropped.
    std::vector<uint8_t> bytes;
    for (uint32_t v : values)
        bytes.insert(bytes.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
    return bytes;
}

std::vector<uint8_t> le32(std::initializer_list<uint32_t> values)
{
    std::vector<uint8_t> bytes;
    for (uint32_t v : values)
        for (uint32_t b = 0; b < 4; ++b)
            bytes.push_back(static_cast<uint8_t>(v >> (8 * b)));
    return bytes;
}

// The slot of `format` holds `unit` repeated; every other byte keeps the fill 0xcd.
void expectOnlySlot(const std::vector<uint8_t> &data, uint32_t format, const std::vector<uint8_t> &unit,
                    const std::string &name)
{
    // Formats count from 1 and slots from 0, so format 3 starts at twice the slot size.
    const uint32_t slot = (format - 1) * STM_BC_SLOT_SIZE;
    for (uint32_t i = 0; i < data.size(); ++i) {
        const bool inSlot = i >= slot && i < slot + STM_BC_SLOT_SIZE;
        const uint8_t expected = inSlot ? unit[(i - slot) % unit.size()] : 0xcd;
        if (data[i] != expected) {
            ADD_FAILURE() << name << ": byte " << i << " is " << int{data[i]} << " instead of "
                          << int{expected};
            // Stops at the first wrong byte, so that a misplaced slot gives one message and not
            // one for each byte.
            return;
        }
    }
}

TEST(BorderColour, EveryFormatEncodesTheSwizzledColour)
{
    // This colour stays within [-1, 1] and has one negative channel, which separates the signed
    // from the unsigned formats. The next one leaves the range on both sides, for the integer
    // formats and the clamped half floats.
    const uint32_t a[4] = {bitsOf(1.0f), bitsOf(0.5f), bitsOf(-0.5f), bitsOf(0.25f)};
    const uint32_t b[4] = {bitsOf(7.9f), bitsOf(-3.0f), bitsOf(3e9f), bitsOf(-1.0f)};
    const uint32_t black[4] = {0, 0, 0, bitsOf(1.0f)};
    const uint32_t red[4] = {bitsOf(1.0f), 0, 0, 0};
    struct Case {
        const char *name;
        BCF_INDEX_EXC format;
        const uint32_t *color;
        // One byte for each output channel, the lowest for the first. 0x00010203 therefore puts
        // channel 3 first and reverses the colour.
        BC_MODIFIER_EXC swizzle;
        std::vector<uint8_t> unit;
    };
    const BC_MODIFIER_EXC id = BC_MODIFIER_IDENTITY_EXC;
    // The packed formats are worked out by channel: unorm 10-10-10-2 has 1023, then 511.5 rounded
    // to 512 at bit 10, 0 for the negative channel, and 0.75 rounded to 1 at bit 30, together
    // 0x400803ff. Swizzle bytes 4 to 7 act as 0 to 3. The three U, Y, V rows end in 255 although
    // their alphas are 1, 0 and 0.25.
    const Case cases[] = {
        {"unsigned integers", 1, b, id, le32({7, 0, 3000000000u, 0})},
        {"signed integers", 2, b, id, le32({7, 0xfffffffd, 0x7fffffff, 0xffffffff})},
        {"unorm8", 3, a, id, {0xff, 0x80, 0x00, 0x40}},
        {"unorm8 reversed", 3, a, 0x00010203, {0x40, 0x00, 0x80, 0xff}},
        {"unorm8 with channels beyond 3", 3, a, 0x07060504, {0xff, 0x80, 0x00, 0x40}},
        {"unorm 10-10-10-2", 4, a, id, le32({0x400803ff})},
        {"unorm16", 5, a, id, le16({0xffff, 0x8000, 0, 0x4000})},
        {"unorm24", 6, a, id, le32({0xffffff, 0x800000, 0, 0x400000})},
        {"unorm8 with eight fraction bits", 7, a, id, le16({0xff00, 0x7f80, 0, 0x3fc0})},
        {"snorm8", 8, a, id, {0x7f, 0x40, 0xc0, 0x20}},
        {"snorm 10-10-10-2", 9, a, id, le32({0x300401ff})},
        {"snorm16", 10, a, id, le16({0x7fff, 0x4000, 0xc000, 0x2000})},
        {"snorm24", 11, a, id, le32({0x7fffff, 0x400000, 0xc00000, 0x200000})},
        {"snorm8 with eight fraction bits", 12, a, id, le16({0x7f00, 0x3f80, 0xc080, 0x1fc0})},
        {"half floats", 13, a, id, le16({0x3c00, 0x3800, 0xb800, 0x3400})},
        {"floats", 14, a, id, le32({a[0], a[1], a[2], a[3]})},
        {"half floats clamped", 15, b, id, le16({0x3c00, 0, 0x3c00, 0})},
        {"U, Y, V of black", 16, black, id, {128, 16, 128, 255}},
        {"U, Y, V of red", 16, red, id, {90, 81, 239, 255}},
        {"U, Y, V of the colour", 16, a, id, {0, 133, 201, 255}},
    };
    for (const Case &c : cases) {
        // The buffer is filled with 0xcd beforehand, so a write outside the format's own slot
        // shows up as a changed byte.
        std::vector<uint8_t> data(STM_BC_DATA_SIZE, 0xcd);
        stmGenerateBCSharpForGivenFormat_exc(data.data(), c.color, c.format, c.swizzle);
        expectOnlySlot(data, c.format, c.unit, c.name);
    }
    // The values just outside the formats 1 to 16. Both must leave the buffer as it was, since
    // slot (format - 1) would lie outside the data.
    for (BCF_INDEX_EXC format : {0u, 17u}) {
        std::vector<uint8_t> data(STM_BC_DATA_SIZE, 0xcd);
        stmGenerateBCSharpForGivenFormat_exc(data.data(), a, format, id);
        EXPECT_EQ(data, std::vector<uint8_t>(STM_BC_DATA_SIZE, 0xcd)) << "format " << format;
    }
}

TEST(BorderColour, TheOpaqueDefaultFillsEveryFormat)
{
    // The key asks for format 3 with the opaque swizzle. Preprocessing turns that into an alpha of
    // 1.0 in the colour itself and clears format and swizzle, and a key with format 0 then fills
    // the slots of all formats.
    STM_BORDERCOLOR_STATEKEY_EXC key{{bitsOf(0.5f), 0, bitsOf(1.0f), 0}, 3, BC_MODIFIER_OPAQUE_EXC};
    stmPreProcessBCState_exc(&key);
    EXPECT_EQ(key.color[3], bitsOf(1.0f));
    EXPECT_EQ(key.format, 0u);
    EXPECT_EQ(key.swizzle, 0u);
    std::vector<uint8_t> data(STM_BC_DATA_SIZE, 0xcd);
    stmGenerateBCSharp_exc(data.data(), &key);
    // The expected bytes come from the single-format function, whose output the previous test
    // checks against literal values, so only the slots have to be compared here.
    for (BCF_INDEX_EXC format = 1; format <= BCF_COUNT_EXC; ++format) {
        std::vector<uint8_t> expected(STM_BC_DATA_SIZE, 0xcd);
        stmGenerateBCSharpForGivenFormat_exc(expected.data(), key.color, format, BC_MODIFIER_IDENTITY_EXC);
        const uint32_t slot = (format - 1) * STM_BC_SLOT_SIZE;
        EXPECT_EQ(std::memcmp(&data[slot], &expected[slot], STM_BC_SLOT_SIZE), 0) << "format " << format;
    }
    // Format 3 lies at twice the slot size. Its bytes are 0.5, 0 and 1.0 in eight bits, then 255
    // from the alpha set by preprocessing.
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + 2 * STM_BC_SLOT_SIZE, data.begin() + 2 * STM_BC_SLOT_SIZE + 4),
              (std::vector<uint8_t>{128, 0, 255, 255}))
        << "unorm8 of the opaque colour";
}

TEST(BorderColour, AKeyWithAFormatFillsOnlyItsSlotWithItsSwizzle)
{
    // Each swizzle byte keeps its low two bits, so 0x0c0d0e02 becomes 0x00010202. The output
    // channels then read colour channels 2, 2, 1 and 0, which gives 0x80, 0x80, 0x00 and 0xff.
    STM_BORDERCOLOR_STATEKEY_EXC key{{bitsOf(1.0f), 0, bitsOf(0.5f), 0}, 3, 0x0c0d0e02};
    stmPreProcessBCState_exc(&key);
    EXPECT_EQ(key.swizzle, 0x00010202u);
    std::vector<uint8_t> data(STM_BC_DATA_SIZE, 0xcd);
    stmGenerateBCSharp_exc(data.data(), &key);
    expectOnlySlot(data, 3, {0x80, 0x80, 0x00, 0xff}, "unorm8");

    // Without a format the swizzle is cleared altogether. Keeping the low two bits of each byte
    // would have left 0x01020300 unchanged.
    STM_BORDERCOLOR_STATEKEY_EXC formatless{{0, 0, 0, 0}, 0, 0x01020300};
    stmPreProcessBCState_exc(&formatless);
    EXPECT_EQ(formatless.swizzle, 0u);
}

// ---------------------------------------------------------------------------------------
// FFC partitions

class StateUtilityTest : public coretest::EngineTest {
protected:
    // The words an emitter writes at a cursor into context 0, as submitted.
    template <typename Emit>
    std::vector<uint32_t> emitted(Emit emit, uint32_t room = 256)
    {
        // The room only has to be large enough for the emitter; what is committed is the distance
        // the cursor has moved. An emitter that writes nothing therefore gives an empty result.
        uint32_t *cursor = reserve(room, 4, 4);
        EXPECT_NE(cursor, nullptr);
        uint32_t *start = cursor;
        emit(&cursor);
        commit(static_cast<uint32_t>(cursor - start));
        return submitted();
    }
};

TEST_F(StateUtilityTest, FfcConfigurationFlushesFencesAndWritesItsRow)
{
    // The flush is recorded on its own first, so that the words in front of each configuration can
    // be compared with it without spelling them out.
    const std::vector<uint32_t> flush = emitted([&](uint32_t **cursor) {
        hwmFlushInvalidateCache_exc(server(), 14, 14, cursor);
    });
    ASSERT_FALSE(flush.empty());
    struct Case {
        uint32_t index;
        std::vector<uint32_t> registers;
    };
    // The expected tail is four pairs of register and value. In each of these rows the four values
    // share no bit and together set all 32: for index 6 they are 3, 0x01fffffc, 0x3e000000 and
    // 0xc0000000.
    const Case cases[] = {
        {1, {0x30002040, 0x3fffffff, 0x30002044, 0, 0x30002048, 0, 0x3000204c, 0xc0000000}},
        {6, {0x30002040, 3, 0x30002044, 0x01fffffc, 0x30002048, 0x3e000000, 0x3000204c, 0xc0000000}},
        {15, {0x30002040, 0x0003ffff, 0x30002044, 0x03fc0000, 0x30002048, 0x3c000000, 0x3000204c,
              0xc0000000}},
    };
    for (const Case &c : cases) {
        const std::vector<uint32_t> words =
            emitted([&](uint32_t **cursor) { stmSetFfcConfig_exc(server(), c.index, cursor); });
        // Strictly greater, because the fence has to stand between the flush at the front and the
        // eight register words at the end. Its own words are not compared.
        ASSERT_GT(words.size(), flush.size() + 8);
        EXPECT_EQ(std::vector<uint32_t>(words.begin(), words.begin() + flush.size()), flush) << c.index;
        EXPECT_EQ(std::vector<uint32_t>(words.end() - 8, words.end()), c.registers) << c.index;
    }
    // Index 16 is one past the last row used above and must emit nothing, not even the flush.
    EXPECT_TRUE(emitted([&](uint32_t **cursor) { stmSetFfcConfig_exc(server(), 16, cursor); }).empty());
    stmSetFfcConfig_exc(server(), 1, nullptr);
    EXPECT_TRUE(submitted().empty()) << "the cursor is required";
}

// ---------------------------------------------------------------------------------------
// Block pools

TEST_F(StateUtilityTest, WithoutTheOptionEveryBlockPoolCallReturnsAtOnce)
{
    ASSERT_EQ(server()->options.KQGDW_BLOCKPOOL, 0u);
    const STM_BLOCKPOOLS_EXC before = server()->blockPools;
    STM_BLOCKPOOLS_EXC &pools = server()->blockPools;
    // Opened before the snapshots, so that there is a write pointer to compare and any kernel call
    // made by opening the buffer is not counted.
    openBuffer();
    const uint32_t *writePointer = context(0).pWritePointer;
    const size_t escapes = kqg_emu_escape_count();
    EXPECT_EQ(stmInitBlockPool_exc(server()), 0);
    EXPECT_EQ(stmCreateBlockPool_exc(server(), &pools.constantPool, 64, 1), 0);
    stmCheckandWrapBlockPool_exc(server(), &pools.constantPool);
    stmLockBlockPool_exc(server(), &pools.constantPool);
    stmUnlockBlockPool_exc(server(), &pools.constantPool);
    EXPECT_EQ(stmDestroyBlockPool_exc(server(), &pools.descriptorPool), 0);
    EXPECT_EQ(stmDeInitBlockPool_exc(server()), 0);
    EXPECT_EQ(kqg_emu_escape_count(), escapes);
    EXPECT_EQ(context(0).pWritePointer, writePointer) << "nothing is written at the cursor";
    EXPECT_EQ(std::memcmp(&pools, &before, sizeof(before)), 0) << "the pools are unchanged";
}

// Runs the pool tests with the option switched on. The helpers work on the constant pool, either
// one of a chosen size from create() or the full one from stmInitBlockPool_exc; in both cases the
// teardown gives it back.
class BlockPoolTest : public StateUtilityTest {
protected:
    void SetUp() override
    {
        // Without a server the next line could not be reached safely, so a fatal failure in the
        // base fixture ends the setup here.
        ASSERT_NO_FATAL_FAILURE(StateUtilityTest::SetUp());
        server()->options.KQGDW_BLOCKPOOL = 1;
    }
    void TearDown() override
    {
        // Skipped when the base fixture did not get as far as creating the server. Otherwise it
        // also runs for tests that have already released their pools, so releasing twice has to
        // return 0.
        if (created_) {
            EXPECT_EQ(stmDeInitBlockPool_exc(server()), 0);
        }
        StateUtilityTest::TearDown();
    }

    STM_BLOCKPOOL_EXC &pool() { return server()->blockPools.constantPool; }
    // A pool of `blocks` in the place of the constant pool.
    void create(uint32_t blocks) { ASSERT_EQ(stmCreateBlockPool_exc(server(), &pool(), blocks, 1), 0); }
    uint32_t take(uint32_t classId)
    {
        // The size passed is the one registered for the class, so the id must come from
        // registerClass on the same pool.
        return stmGetNextBlockIdx_exc(server(), &pool(), classId, pool().classes[classId].size);
    }
    uint32_t registerClass(uint32_t size) { return stmRegisterBlockPool_exc(server(), &pool(), size); }
};

TEST_F(BlockPoolTest, InitialisationMakesTwoPoolsOf4096Blocks)
{
    const size_t allocations = kqg_emu_allocation_count();
    ASSERT_EQ(stmInitBlockPool_exc(server()), 0);
    EXPECT_EQ(kqg_emu_allocation_count(), allocations + 2);
    for (STM_BLOCKPOOL_EXC *p : {&server()->blockPools.descriptorPool, &server()->blockPools.constantPool}) {
        EXPECT_EQ(p->totalBlocks, 4096u);
        EXPECT_EQ(p->freeBlocks, 4096);
        // One usage bit for each block: 4096 / 8 = 512 bytes.
        EXPECT_EQ(p->usageLength, 512u);
        kqg_emu_allocation a{};
        ASSERT_EQ(kqg_emu_get_allocation(kernelHandle(p->allocation), &a), 0);
        // A block is 256 bytes, so each pool takes one allocation of 1 MiB.
        EXPECT_EQ(a.size, 4096u * 256);
        EXPECT_EQ(coretest::packed(p->allocation.driverId), 7u);
    }
    // The tables are indexed by a usage byte in which a set bit is a used block. 0x07 has bits 0
    // to 2 set, so the first clear bit is 3. In 0x0d bit 1 is clear but has no clear neighbour, so
    // the first pair starts at 4; in 0x7d bits 1 and 7 are clear but not adjacent.
    EXPECT_EQ(server()->blockPools.firstClearBit[0x07], 3);
    EXPECT_EQ(server()->blockPools.firstClearBit[0xff], STM_NO_CLEAR_RUN);
    EXPECT_EQ(server()->blockPools.firstClearPair[0x0d], 4);
    EXPECT_EQ(server()->blockPools.firstClearPair[0x7d], STM_NO_CLEAR_RUN);
    EXPECT_EQ(stmDeInitBlockPool_exc(server()), 0);
    EXPECT_EQ(kqg_emu_allocation_count(), allocations);
}

TEST_F(BlockPoolTest, RunsOfEachSizeFillTheUsageBitsInOrder)
{
    create(128);
    const uint32_t c1 = registerClass(1), c2 = registerClass(2), c4 = registerClass(4);
    const uint32_t c8 = registerClass(8), c16 = registerClass(16), c3 = registerClass(3);
    // The sum of the registered sizes: 1 + 2 + 4 + 8 + 16 + 3.
    EXPECT_EQ(pool().registeredBlocks, 34);
    struct Step {
        uint32_t classId, block, searchByte;
    };
    // Runs start at multiples of their size: after block 0, two blocks go to 2 and four to 4,
    // which leaves bit 1 for the next single block. Sixteen blocks need two empty bytes, so they
    // skip the partly used byte 2 and start at 32. Smaller runs fill byte 2 later, and the search
    // moves on only once it is full.
    const Step steps[] = {
        {c1, 0, 0},  {c2, 2, 0},   {c4, 4, 0},  // byte 0 is 0xfd
        {c1, 1, 1},                              // byte 0 full: the search moves on
        {c8, 8, 2},  {c1, 16, 2},  {c16, 32, 2}, {c8, 24, 2}, {c4, 20, 2}, {c2, 18, 2},
        {c1, 17, 6},  // byte 2 full; 3, 4 and 5 are full as well
        {c3, 48, 6},  // no usage bits for a size without runs
    };
    int32_t freeBlocks = 128;
    for (const Step &s : steps) {
        EXPECT_EQ(take(s.classId), s.block) << "class " << s.classId;
        EXPECT_EQ(pool().searchByte, s.searchByte) << "after block " << s.block;
        EXPECT_EQ(pool().classes[s.classId].runBlock, s.block);
        // The size is taken off for the class of three as well, although it sets no usage bits.
        // That is why bytes 6 and 7 stay 0 below while the count has gone down by 51 in all.
        freeBlocks -= static_cast<int32_t>(pool().classes[s.classId].size);
        EXPECT_EQ(pool().freeBlocks, freeBlocks);
    }
    const std::vector<uint8_t> usage(pool().pUsage, pool().pUsage + 8);
    EXPECT_EQ(usage, (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0}));
    // The six classes above have the ids 0 to 5, so 6 is the first one that is not registered.
    EXPECT_EQ(stmGetNextBlockIdx_exc(server(), &pool(), 6, 1), STM_BLOCK_NONE) << "no such class";
}

TEST_F(BlockPoolTest, SixteenBlocksFromAnOddSearchByteStartAtTheEvenByteBelowIt)
{
    create(64);
    // Eight blocks fill byte 0 and the single one opens byte 1, which leaves the search at an odd
    // byte. A run of sixteen takes a pair of bytes that begins at an even one: bytes 0 and 1 are
    // in use, so it gets 2 and 3, from block 16.
    const uint32_t c8 = registerClass(8), c1 = registerClass(1), c16 = registerClass(16);
    EXPECT_EQ(take(c8), 0u);
    EXPECT_EQ(take(c1), 8u);
    ASSERT_EQ(pool().searchByte, 1u);
    EXPECT_EQ(take(c16), 16u) << "the pairs tried are bytes 0-1, then 2-3";
}

TEST_F(BlockPoolTest, AnExhaustedPoolGivesNoBlockAndAFullPoolAcceptsNoClass)
{
    create(16);
    const uint32_t c8 = registerClass(8), c1 = registerClass(1);
    EXPECT_EQ(take(c8), 0u);
    EXPECT_EQ(take(c8), 8u);
    // Sixteen blocks have two usage bytes, so 2 is past the end. Later requests find nothing there
    // and leave the free count at 0.
    EXPECT_EQ(pool().searchByte, 2u);
    EXPECT_EQ(take(c1), STM_BLOCK_NONE);
    EXPECT_EQ(take(c8), STM_BLOCK_NONE);
    EXPECT_EQ(pool().freeBlocks, 0);
    // Registering takes no blocks and so still works on the exhausted pool. Ids are handed out in
    // sequence until the class table is full; the refused call leaves the count alone.
    for (uint32_t i = pool().classCount; i < STM_BLOCKPOOL_MAX_CLASSES; ++i)
        EXPECT_EQ(registerClass(1), i);
    EXPECT_EQ(registerClass(1), STM_BLOCK_NONE);
    EXPECT_EQ(pool().classCount, STM_BLOCKPOOL_MAX_CLASSES);
}

TEST_F(BlockPoolTest, TheWrapKeepsEachClasssCurrentRun)
{
    create(64);
    // 16 + 8 = 24 blocks are registered, so the pool wraps once fewer than 48 are free. After the
    // first run of sixteen exactly 48 remain, which is still enough.
    const uint32_t c16 = registerClass(16), c8 = registerClass(8);
    EXPECT_EQ(take(c16), 0u);
    // Puts a word into the buffer, so that a flush would show up as a submission.
    emit(1);
    const size_t submissions = kqg_emu_submission_count();
    stmCheckandWrapBlockPool_exc(server(), &pool());
    EXPECT_EQ(kqg_emu_submission_count(), submissions) << "48 free blocks are twice the 24 registered";
    EXPECT_EQ(take(c8), 16u);
    EXPECT_EQ(take(c8), 24u);
    EXPECT_EQ(pool().freeBlocks, 32);
    stmCheckandWrapBlockPool_exc(server(), &pool());
    EXPECT_EQ(kqg_emu_submission_count(), submissions + 1) << "the buffer is flushed first";
    // The current runs are blocks 0 to 15 of one class and 24 to 31 of the other. Only the older
    // run, 16 to 23, is given back, so 32 free blocks become 40 and the next request gets block 16
    // again.
    EXPECT_EQ(pool().freeBlocks, 40);
    EXPECT_EQ(std::vector<uint8_t>(pool().pUsage, pool().pUsage + 8),
              (std::vector<uint8_t>{0xff, 0xff, 0, 0xff, 0, 0, 0, 0}));
    EXPECT_EQ(pool().searchByte, 2u);
    EXPECT_EQ(take(c8), 16u);
}

TEST_F(BlockPoolTest, OpenedBuffersLockTheConstantPoolAndNearlyExhaustedOnesUnlockIt)
{
    ASSERT_EQ(stmInitBlockPool_exc(server()), 0);
    openBuffer();
    kqg_emu_allocation a{};
    ASSERT_EQ(kqg_emu_get_allocation(kernelHandle(pool().allocation), &a), 0);
    EXPECT_EQ(pool().pMapped, a.memory);
    EXPECT_EQ(pool().wasLocked, 1u);
    EXPECT_EQ(a.locks, 1u);
    emit(1);
    cmFlush(service_.get(), 0);
    EXPECT_EQ(pool().pMapped, a.memory) << "a pool with enough free blocks stays mapped";
    openBuffer();
    ASSERT_EQ(kqg_emu_get_allocation(kernelHandle(pool().allocation), &a), 0);
    EXPECT_EQ(a.locks, 1u) << "a mapped pool is not locked again";

    // Twice 2049 is more than the 4096 free blocks, so the pool counts as nearly exhausted
    // although no block has been taken. The next flush then unlocks it.
    registerClass(2049);
    emit(1);
    cmFlush(service_.get(), 0);
    EXPECT_EQ(pool().pMapped, nullptr);
    ASSERT_EQ(kqg_emu_get_allocation(kernelHandle(pool().allocation), &a), 0);
    EXPECT_EQ(a.locks, 0u);

    // Makes the next lock fail once. Opening the buffer records the failure in the pool and leaves
    // it unmapped.
    kqg_emu_fail_escape(8, 0x80000001, 1);
    openBuffer();
    EXPECT_EQ(pool().pMapped, nullptr);
    EXPECT_EQ(pool().wasLocked, 0u);
    EXPECT_EQ(pool().lockFailed, 1u);
    EXPECT_EQ(server()->blockPools.descriptorPool.pMapped, nullptr) << "only the constant pool";
}

TEST_F(BlockPoolTest, DestroyingAMappedPoolUnlocksAndFreesIt)
{
    const size_t allocations = kqg_emu_allocation_count();
    ASSERT_EQ(stmInitBlockPool_exc(server()), 0);
    openBuffer();
    ASSERT_NE(pool().pMapped, nullptr);
    EXPECT_EQ(stmDestroyBlockPool_exc(server(), &pool()), 0);
    EXPECT_EQ(pool().pMapped, nullptr);
    EXPECT_EQ(pool().pUsage, nullptr);
    // One above the starting count: the descriptor pool is still there and is left to the
    // teardown.
    EXPECT_EQ(kqg_emu_allocation_count(), allocations + 1);
    EXPECT_EQ(stmDestroyBlockPool_exc(server(), &pool()), 0) << "twice";
}

TEST_F(BlockPoolTest, AFailedPoolAllocationIsReturned)
{
    // Refuses the first of the two allocations. Its status is what the call returns, and neither
    // pool is left with anything.
    kqg_emu_fail_escape(6, 0x80000002, 1);
    EXPECT_EQ(stmInitBlockPool_exc(server()), static_cast<int>(0x80000002));
    EXPECT_EQ(server()->blockPools.descriptorPool.pUsage, nullptr);
    EXPECT_EQ(coretest::packed(server()->blockPools.constantPool.allocation.hAllocation), 0u)
        << "the constant pool is not tried";
    // 0x1000000 blocks of 256 bytes are exactly 2^32 bytes, the first size that no longer fits.
    EXPECT_EQ(stmCreateBlockPool_exc(server(), &pool(), 0x1000000, 1), kInvalidArgument)
        << "more than 32 bits of bytes";
}

// ---------------------------------------------------------------------------------------
// Rename buffers

class RenameBufferTest : public StateUtilityTest {
protected:
    void TearDown() override
    {
        // The buffer goes before the base fixture takes down the server it was allocated through.
        if (created_) {
            EXPECT_EQ(stmDestroyRenameBuffer_exc(server(), &buffer_), 0);
        }
        StateUtilityTest::TearDown();
    }

    kqg_emu_allocation allocation()
    {
        // A snapshot, looked up by the buffer's current handle. It has to be taken again after a
        // rename or a lock, since the earlier copy does not follow the change.
        kqg_emu_allocation a{};
        EXPECT_EQ(kqg_emu_get_allocation(kernelHandle(buffer_.allocation), &a), 0);
        return a;
    }

    STM_RENAME_BUFFER_EXC buffer_{};
};

TEST_F(RenameBufferTest, AKeptMappedBufferHandsOutItsEntriesThenRenames)
{
    // Three entries of 256 bytes in one allocation of 768. The last argument keeps the buffer
    // mapped, which is why one lock is held from the start.
    ASSERT_EQ(stmCreateRenameBuffer_exc(server(), 256, 3, 11, &buffer_, 1), 0);
    kqg_emu_allocation a = allocation();
    EXPECT_EQ(a.size, 768u);
    EXPECT_EQ(a.locks, 1u);
    EXPECT_EQ(buffer_.pCpu, a.memory);
    EXPECT_EQ(coretest::packed(buffer_.allocation.driverId), 11u);
    for (uint32_t entry = 0; entry < 3; ++entry) {
        uint8_t *cpu = nullptr;
        // Starts at 1, an offset that is not handed out, so that the 0 of the first entry proves
        // the value was stored.
        uint32_t offset = 1;
        ASSERT_EQ(stmGetNextRenameBuffer_exc(server(), &buffer_, &cpu, &offset), 0);
        EXPECT_EQ(offset, entry * 256);
        EXPECT_EQ(cpu, static_cast<uint8_t *>(a.memory) + entry * 256);
    }
    const uint32_t handle = kernelHandle(buffer_.allocation);
    // Lets the emulated kernel replace the allocation when it is locked with discard. The fourth
    // request finds the three entries used up, so it takes that path and starts again at offset 0
    // of the new memory.
    kqg_emu_rename_on_discard(1);
    uint8_t *cpu = nullptr;
    uint32_t offset = 1;
    ASSERT_EQ(stmGetNextRenameBuffer_exc(server(), &buffer_, &cpu, &offset), 0);
    EXPECT_EQ(offset, 0u);
    EXPECT_NE(kernelHandle(buffer_.allocation), handle) << "the allocation was renamed";
    a = allocation();
    EXPECT_EQ(cpu, a.memory);
    EXPECT_EQ(buffer_.pCpu, a.memory);
    EXPECT_EQ(a.locks, 1u);
    // Entry 0 of the renamed buffer has just been handed out, so the next request gets entry 1.
    EXPECT_EQ(buffer_.nextEntry, 1u);
}

TEST_F(RenameBufferTest, AnUnmappedBufferIsLockedOnlyToRename)
{
    ASSERT_EQ(stmCreateRenameBuffer_exc(server(), 64, 2, 11, &buffer_, 0), 0);
    EXPECT_EQ(allocation().locks, 0u);
    EXPECT_EQ(buffer_.pCpu, nullptr);
    // A known address to look for afterwards: the call must leave the caller's pointer alone when
    // the buffer has no lasting mapping.
    uint8_t untouched = 0;
    uint8_t *cpu = &untouched;
    uint32_t offset = 0;
    const size_t escapes = kqg_emu_escape_count();
    for (uint32_t expected : {0u, 64u}) {
        ASSERT_EQ(stmGetNextRenameBuffer_exc(server(), &buffer_, &cpu, &offset), 0);
        EXPECT_EQ(offset, expected);
    }
    // While entries remain, handing them out is arithmetic only and makes no kernel call. The
    // third request is the first that has to rename.
    EXPECT_EQ(kqg_emu_escape_count(), escapes);
    ASSERT_EQ(stmGetNextRenameBuffer_exc(server(), &buffer_, &cpu, &offset), 0);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(cpu, &untouched) << "no address for a buffer that is not kept mapped";
    EXPECT_EQ(kqg_emu_escape_count(), escapes + 2) << "a discarding lock and its unlock";
    kqg_emu_escape lock{};
    // The count taken earlier is also the index of the first escape made since, which is the lock
    // and not the unlock.
    ASSERT_EQ(kqg_emu_get_escape(escapes, &lock), 0);
    EXPECT_EQ(lock.code, 8u);
    uint32_t flags = 0;
    // Copied out of the raw command bytes, which need not be aligned for a 32-bit read.
    std::memcpy(&flags, lock.command + 48, sizeof(flags));
    EXPECT_EQ(flags, 0x82u);
    EXPECT_EQ(allocation().locks, 0u);
}

TEST_F(RenameBufferTest, FailuresAreReturned)
{
    // 0x10000 entries of 0x10000 bytes come to 2^32 bytes, which is refused before anything is
    // allocated.
    EXPECT_EQ(stmCreateRenameBuffer_exc(server(), 0x10000, 0x10000, 11, &buffer_, 1), kInvalidArgument);
    EXPECT_EQ(coretest::packed(buffer_.allocation.hAllocation), 0u);
    uint8_t *cpu = nullptr;
    uint32_t offset = 0;
    EXPECT_EQ(stmGetNextRenameBuffer_exc(server(), &buffer_, &cpu, &offset), kInvalidArgument)
        << "a buffer without allocation hands out nothing";

    // With a single entry, the first request uses the buffer up and the second must rename, which
    // is where the failure is placed.
    ASSERT_EQ(stmCreateRenameBuffer_exc(server(), 16, 1, 11, &buffer_, 1), 0);
    ASSERT_EQ(stmGetNextRenameBuffer_exc(server(), &buffer_, &cpu, &offset), 0);
    kqg_emu_fail_escape(8, 0x80000001, 2);  // the discarding lock and its retry
    EXPECT_LT(stmGetNextRenameBuffer_exc(server(), &buffer_, &cpu, &offset), 0);
    // The failed rename leaves no stale address and no lock behind, but the allocation itself
    // remains for the teardown to destroy.
    EXPECT_EQ(buffer_.pCpu, nullptr);
    EXPECT_EQ(buffer_.nextEntry, 1u) << "still used up";
    EXPECT_EQ(allocation().locks, 0u);
}

}  // namespace
