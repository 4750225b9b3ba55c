/*
 * Pins down the results of the folding functions that evaluate shader operations on constants at
 * compile time. The functions take either floats or raw 32-bit patterns, and the tests move
 * between the two with std::bit_cast. Rounding and the conversions to integers run from tables of
 * inputs and expected results; exp, log, rsq, the denormal flush and the NaN test are checked
 * value by value. The edge cases are infinities, NaNs, signed zeros, denormals and the ends of the
 * integer ranges.
 */
#include "compiler/ir/constant_folding.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace constant_folding_test {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kDenormal = std::bit_cast<float>(0x00000001u);

// Comparing patterns tells +0 from -0 and lets a NaN equal itself, which a float comparison does
// not.
uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

struct RoundingCase {
    float x;
    float nearest, towardZero, floor, ceiling;
};

// Halves round away from zero; magnitudes of 2^31 and above have no fraction and stay.
const RoundingCase kRoundings[] = {
    {2.5f, 3.0f, 2.0f, 2.0f, 3.0f},
    {-2.5f, -3.0f, -2.0f, -3.0f, -2.0f},
    {0.4f, 0.0f, 0.0f, 0.0f, 1.0f},
    {-0.4f, 0.0f, 0.0f, -1.0f, 0.0f},
    {3e9f, 3e9f, 3e9f, 3e9f, 3e9f},
    {-3e9f, -3e9f, -3e9f, -3e9f, -3e9f},
    {2147483648.0f, 2147483648.0f, 2147483648.0f, 2147483648.0f, 2147483648.0f},
    {-2147483648.0f, -2147483648.0f, -2147483648.0f, -2147483648.0f, -2147483648.0f},
    {2147483520.0f, 2147483520.0f, 2147483520.0f, 2147483520.0f, 2147483520.0f},
    {kInf, kInf, kInf, kInf, kInf},
    {-kInf, -kInf, -kInf, -kInf, -kInf},
};

TEST(ConstantFolding, RoundingFunctions) {
    // The comparison is between floats, so the zero expected for -0.4 matches either sign of zero.
    // 2147483520 is 2^31 - 128, the largest float below 2^31.
    for (const RoundingCase& c : kRoundings) {
        EXPECT_EQ(scmRoundToNE_exc(c.x), c.nearest) << c.x;
        EXPECT_EQ(scmRoundToZ_exc(c.x), c.towardZero) << c.x;
        EXPECT_EQ(scmRoundToNI_exc(c.x), c.floor) << c.x;
        EXPECT_EQ(scmRoundToPI_exc(c.x), c.ceiling) << c.x;
    }
    // A NaN equals nothing, so it cannot be a row of the table.
    for (float (*round)(float) : {scmRoundToNE_exc, scmRoundToZ_exc, scmRoundToNI_exc, scmRoundToPI_exc}) {
        EXPECT_TRUE(std::isnan(round(kNaN)));
    }
}

TEST(ConstantFolding, SpecialValuesOfTheTranscendentals) {
    EXPECT_EQ(scmCpuExp_exc(bits(-kInf)), 0u);  // +0
    EXPECT_EQ(scmCpuExp_exc(bits(kInf)), bits(kInf));
    EXPECT_EQ(scmCpuExp_exc(0x7FC01234u), 0x7FC01234u);  // NaN unchanged
    // The base is 2: 2^3 = 8, and the log below takes 8 back to 3, there within a few units in the
    // last place.
    EXPECT_EQ(scmCpuExp_exc(bits(3.0f)), bits(8.0f));
    EXPECT_EQ(scmCpuLog_exc(0x7FC01234u), 0x7FC01234u);
    EXPECT_FLOAT_EQ(std::bit_cast<float>(scmCpuLog_exc(bits(8.0f))), 3.0f);
    EXPECT_EQ(scmCpuLog_exc(bits(0.0f)), bits(-kInf));
    // The expected result is the square root itself, 4 for 16, not its reciprocal.
    EXPECT_EQ(scmCpuRsq_exc(bits(16.0f)), bits(4.0f));
    EXPECT_EQ(scmCpuRsq_exc(0xFFC00001u), 0xFFC00001u);
    EXPECT_TRUE(std::isnan(std::bit_cast<float>(scmCpuRsq_exc(bits(-1.0f)))));
}

TEST(ConstantFolding, DenormalsFlushToTheZeroOfTheirSign) {
    EXPECT_EQ(scmFlush_exc(0x80000001u), 0x80000000u);
    // The largest denormal: exponent field zero, every mantissa bit set.
    EXPECT_EQ(scmFlush_exc(0x007FFFFFu), 0u);
    EXPECT_EQ(scmFlush_exc(0x00800000u), 0x00800000u);  // the smallest normal stays
    EXPECT_EQ(scmFlush_exc(0x80000000u), 0x80000000u);
    EXPECT_EQ(scmFlush_exc(bits(kDenormal)), 0u);
    EXPECT_EQ(scmFlush_exc(0x7FC00000u), 0x7FC00000u);
}

TEST(ConstantFolding, NaNTest) {
    EXPECT_EQ(scmIsNaN_exc(kNaN), 1);
    // One above the pattern of -infinity (0xFF800000), so the smallest mantissa that makes a NaN,
    // with the sign set.
    EXPECT_EQ(scmIsNaN_exc(std::bit_cast<float>(0xFF800001u)), 1);
    EXPECT_EQ(scmIsNaN_exc(kInf), 0);
    EXPECT_EQ(scmIsNaN_exc(kDenormal), 0);
}

TEST(ConstantFolding, SaturatingConversions) {
    // Both results are raw 32-bit words; toInt holds a signed value in two's complement, so -1 is
    // 0xFFFFFFFF.
    struct Case {
        float x;
        uint32_t toInt, toUnsigned;
    };
    // Fractions are cut towards zero, NaN gives 0 and values out of range clamp to the nearest
    // end. 2^31 separates the two conversions: it is one too many for the signed one, which gives
    // 0x7FFFFFFF, but fits the unsigned one exactly.
    const Case cases[] = {
        {kNaN, 0, 0},
        {3e9f, 0x7FFFFFFFu, 3000000000u},
        {-3e9f, 0x80000000u, 0},
        {-1.0f, 0xFFFFFFFFu, 0},
        {-2.5f, static_cast<uint32_t>(-2), 0},
        {2.5f, 2, 2},
        {2147483648.0f, 0x7FFFFFFFu, 0x80000000u},
        {-2147483648.0f, 0x80000000u, 0},
        {4294967296.0f, 0x7FFFFFFFu, 0xFFFFFFFFu},
        {kInf, 0x7FFFFFFFu, 0xFFFFFFFFu},
        {-kInf, 0x80000000u, 0},
        {kDenormal, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scmCpuFtoi_exc(c.x), c.toInt) << c.x;
        EXPECT_EQ(scmCpuFtou_exc(c.x), c.toUnsigned) << c.x;
    }
}

}  // namespace

}  // namespace constant_folding_test
