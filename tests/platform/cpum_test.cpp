/*
 * Checks CPU conversion, memory, matrix and vector routines against values worked out by hand.
 * Many tests call the _clang routines directly and need no set-up, while the dispatch tests read
 * and write the pfn pointers, which are process-wide and keep their values from one test to the
 * next. The helpers sample, identityF and convert build the matrix operands. Operands are mostly
 * small integers or exact binary fractions, so results can be compared for equality or byte by
 * byte, and a tolerance appears just where rounding is unavoidable.
 */
#include "platform/cpum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>


namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The expected value is signed so that one struct serves both formats; the unsigned 4.8 test casts
// it when comparing.
struct FixedCase {
    float x;
    int expected;
};

TEST(CpumFixedPoint, FX8Dot6Cases)
{
    // Scaled by 64, ties go to the even neighbour: 0.0234375 is 1.5 and gives 2, 0.0390625 is 2.5
    // and also gives 2, 0.0546875 is 3.5 and gives 4. 0x1p-7 is exactly 0.5 and drops to 0, while
    // 0x1.01p-7 lies just above the tie and gives 1. Out-of-range input and infinities clamp to
    // -8192 or 8191, and NaN gives 0.
    const FixedCase cases[] = {
        {1.0f, 64},        {-1.0f, -64},      {0.0234375f, 2},     {0.0390625f, 2},
        {0x1p-7f, 0},      {-0x1p-7f, 0},     {200.0f, 8191},      {-200.0f, -8192},
        {-128.0f, -8192},  {-127.99f, -8191}, {127.984375f, 8191}, {127.98f, 8191},
        {kInf, 8191},      {-kInf, -8192},    {kNaN, 0},           {-0.0f, 0},
        {0x1.01p-7f, 1},   {-0.0390625f, -2}, {0.0546875f, 4},
    };
    for (const FixedCase& c : cases) {
        EXPECT_EQ(cpumFloatToFX8Dot6(c.x), c.expected) << c.x;
        // The 8 integer bits include the sign, so 8.6 spans 14 bits, from -8192 to 8191.
        EXPECT_EQ(cpumFloatToFXnDotm(c.x, 8, 6), c.expected) << c.x;
    }
    // A negative result is sign-extended over the whole int, not cut to 14 bits: -8192 reads as
    // 0xFFFFE000.
    EXPECT_EQ(static_cast<std::uint32_t>(cpumFloatToFX8Dot6(-200.0f)), 0xFFFFE000u);
}

TEST(CpumFixedPoint, FX4Dot8Cases)
{
    // 4.8 is unsigned, so negative input clamps to 0 and the top is 4095, which is 15.99609375 *
    // 256. Below the top it rounds as usual: 15.99 * 256 is 4093.44 and gives 4093.
    const FixedCase cases[] = {
        {1.0f, 256}, {-1.0f, 0},  {20.0f, 4095},   {0x1p-9f, 0}, {-0.0f, 0},
        {kNaN, 0},   {kInf, 4095}, {15.99609375f, 4095}, {15.99f, 4093}, {0x1.8p-8f, 2},
        {0x1.4p-7f, 2},
    };
    for (const FixedCase& c : cases) {
        EXPECT_EQ(cpumFloatToFX4Dot8(c.x), static_cast<unsigned int>(c.expected)) << c.x;
    }
}

// Inside the range the conversions agree with the library's round-to-nearest-even.
TEST(CpumFixedPoint, AgreesWithLrintfInRange)
{
    // The fixed seed makes a failing sample come back on the next run.
    std::mt19937 gen(12345);
    std::uniform_real_distribution<float> wide(-127.9f, 127.9f);
    std::vector<float> samples;
    // i / 128 * 64 is i / 2, so each odd i lands halfway between two results; i = 3 gives 1.5.
    for (int i = -16384; i <= 16384; ++i) {
        samples.push_back(static_cast<float>(i) / 128.0f);  // every tie of 8.6
    }
    for (int i = 0; i < 20000; ++i) {
        samples.push_back(wide(gen));
    }
    for (float x : samples) {
        // Saturating samples are left out because lrintf does not clamp: 127.9921875 * 64 is
        // 8191.5, which it rounds to 8192, one above the largest 8.6 value.
        if (std::fabs(x) >= 128.0f || x >= 127.984375f) {
            continue;
        }
        // Multiplying by a power of two is exact here, so the sole rounding is lrintf's, done in
        // the default nearest-even mode.
        ASSERT_EQ(cpumFloatToFX8Dot6(x), lrintf(x * 64.0f)) << x;
        if (x >= 0.0f && x < 15.99609375f) {
            ASSERT_EQ(cpumFloatToFX4Dot8(x), static_cast<unsigned int>(lrintf(x * 256.0f))) << x;
        }
    }
}

TEST(CpumFixedPoint, NDotMSaturatesAndRounds)
{
    struct Case {
        float x;
        unsigned int n, m;
        int expected;
    };
    // The limits follow from n + m bits with the sign counted in n. In 4.4, 7.9375 * 16 is exactly
    // the top value 127, and -7.97 * 16 = -127.52 rounds to -128. In 1.24, 1.0 would be 16777216
    // and clamps to 16777215. With m = 0 the conversion rounds to whole numbers, so 3.5 gives 4
    // and 2.5 gives 2.
    const Case cases[] = {
        {7.9375f, 4, 4, 127},  {100.0f, 4, 4, 127},   {-8.0f, 4, 4, -128},  {-7.97f, 4, 4, -128},
        {0.03125f, 4, 4, 0},   {0.09375f, 4, 4, 2},   {-0.09375f, 4, 4, -2}, {1.0f, 1, 24, 16777215},
        {-1.0f, 1, 24, -16777216}, {0.5f, 1, 24, 8388608}, {3.5f, 16, 0, 4}, {2.5f, 16, 0, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cpumFloatToFXnDotm(c.x, c.n, c.m), c.expected) << c.x << " " << c.n << "." << c.m;
    }
}

TEST(CpumBitScan, Cases)
{
    struct Case {
        unsigned int value, bsf, bsr;
    };
    // The first result is the index of the lowest set bit. The second counts zeros above the
    // highest set bit and is not its index: 8 has bit 3 set and gives 31 - 3 = 28. Zero gives 0
    // from both, the same answer as for a set bit 0 or bit 31, so callers must test for zero
    // themselves.
    const Case cases[] = {
        {0, 0, 0}, {1, 0, 31}, {8, 3, 28}, {0x80000000u, 31, 0}, {0x00F00F00u, 8, 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cpumBSF_clang(c.value), c.bsf) << c.value;
        EXPECT_EQ(cpumBSR_clang(c.value), c.bsr) << c.value;
    }
}

TEST(CpumMemory, CompareExchangeSwapsOnlyDifferingWords)
{
    unsigned int a[4] = {1, 2, 3, 4};
    unsigned int b[4] = {1, 2, 3, 4};
    EXPECT_EQ(cpumMemCmpXhg_clang(a, b, 4), 0);
    EXPECT_EQ(a[2], 3u);

    b[2] = 9;
    // The differing word changes places, so a receives the 9 and b gets the old 3; the result 1
    // reports that something differed.
    EXPECT_EQ(cpumMemCmpXhg_clang(a, b, 4), 1);
    EXPECT_EQ((std::vector<unsigned int>(a, a + 4)), (std::vector<unsigned int>{1, 2, 9, 4}));
    EXPECT_EQ((std::vector<unsigned int>(b, b + 4)), (std::vector<unsigned int>{1, 2, 3, 4}));
}

TEST(CpumMemory, CopyCompareReportsAndCopies)
{
    unsigned int dst[3] = {5, 6, 7};
    const unsigned int same[3] = {5, 6, 7};
    const unsigned int other[3] = {5, 0, 7};
    EXPECT_EQ(cpumMemCopyCmp_clang(dst, same, 3), 0);
    // The comparison uses the contents from before the copy, so 1 means that dst has changed.
    EXPECT_EQ(cpumMemCopyCmp_clang(dst, other, 3), 1);
    EXPECT_EQ(dst[1], 0u);
    EXPECT_EQ(cpumMemCopyCmp_clang(dst, other, 0), 0);
}

TEST(CpumMemory, CopiesReturnTheEndPosition)
{
    unsigned int src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned int dst[8] = {};
    // The count is in dwords and the result points just past the last one written, so the next
    // copy can continue there.
    EXPECT_EQ(cpumMemCopy_clang(dst, src, 3), dst + 3);
    EXPECT_EQ(dst[2], 3u);
    EXPECT_EQ(dst[3], 0u);

    unsigned int qdst[8] = {};
    // Here the count is in units of four dwords: 2 units move 8 dwords.
    EXPECT_EQ(cpumMemCopyQDW_clang(qdst, src, 2), static_cast<void*>(qdst + 8));
    EXPECT_EQ(qdst[7], 8u);

    unsigned int fill[4] = {};
    EXPECT_EQ(cpumMemSet_clang(fill, 0xabcdu, 3), fill + 3);
    EXPECT_EQ((std::vector<unsigned int>(fill, fill + 4)),
              (std::vector<unsigned int>{0xabcd, 0xabcd, 0xabcd, 0}));
}

TEST(CpumDispatch, InitializeFillsEveryEntryButMemSet)
{
    cpumInitialize();
    EXPECT_EQ(pfnMemCopyDW, &cpumMemCopy_clang);
    EXPECT_EQ(pfnMemCopyCmpDW, &cpumMemCopyCmp_clang);
    EXPECT_EQ(pfnMemCmpXhgDW, &cpumMemCmpXhg_clang);
    EXPECT_EQ(pfnMemCopyQDW_align, &cpumMemCopyQDW_clang);
    EXPECT_EQ(pfnMemCopyQDW_unaligned, &cpumMemCopyQDW_clang);
    // The memory-set entry stays null after initialization, so calling through it at this point
    // would crash. This also expects that nothing earlier in the process has set it.
    EXPECT_EQ(pfnMemSetDW, nullptr);
    EXPECT_EQ(pfnMatrixCopyByCol_fd_align, &cpumMatrixCopyByCol_fd_clang);
    EXPECT_EQ(pfnMatrixProduct_dfd, &cpumMatrixProduct_dfd_clang);
    EXPECT_EQ(pfnMatrixProduct_ffd_align, &cpumMatrixProduct_ffd_clang);
    EXPECT_EQ(pfnMatrixProduct2Trans_fdd_align, &cpumMatrixProduct2Trans_fdd_clang);
    EXPECT_EQ(pfnMatrixInverse_fd, &cpumMatrixInverse_fd_clang);
    EXPECT_EQ(pfnMatrixV4By4x4Trans, &cpumMatrixV4By4x4Trans_clang);
    EXPECT_EQ(pfnNormalizeV3, &cpumNormalizeV3_clang);
    EXPECT_EQ(pfnPow, &cpumPow_clang);
    EXPECT_EQ(pfnExp, &cpumExp_clang);
}

TEST(CpumDispatch, WrapperBeforeInitializeStillComputes)
{
    // Clearing the entry restores the state before initialization. The wrapper has to fill it
    // before calling through it, which the later comparison with cpumPow_clang confirms.
    pfnPow = nullptr;
    float result = 0.0f;
    cpumPow(&result, 2.0f, 10.0f);
    EXPECT_EQ(result, 1024.0f);
    EXPECT_EQ(pfnPow, &cpumPow_clang);
    EXPECT_EQ(pfnExp(0.0f), 1.0f);
}

// Yields whole numbers from -3 to 7, for example i = 1 gives 7 - 3 = 4. Their products with the
// identity are exact even in float, so memcmp can be used on the results.
T4x4_tag sample()
{
    T4x4_tag m;
    for (int i = 0; i < 16; ++i) {
        m.e[i] = static_cast<float>((i * 7) % 11) - 3.0f;
    }
    return m;
}

T4x4_tag identityF()
{
    T4x4_tag m{};
    for (int i = 0; i < 4; ++i) {
        m.e[i * 5] = 1.0f;
    }
    return m;
}

template <class To, class From>
To convert(const From& m)
{
    To r;
    for (int i = 0; i < 16; ++i) {
        // Adding 0 turns the element into a plain value, so decltype names float or double.
        // Without it the type would be a reference, and the cast between the two types would not
        // compile.
        r.e[i] = static_cast<decltype(r.e[0] + 0)>(m.e[i]);
    }
    return r;
}

TEST(CpumMatrix, IdentityProductsGiveTheMatrixAndItsTranspose)
{
    T4x4_tag a = sample();
    T4x4_tag id = identityF();
    T4x4_double_tag idD = convert<T4x4_double_tag>(id);
    T4x4_tag r;
    T4x4_double_tag rd;
    T4x4_tag t;
    cpumMatrixCopyByCol_ff_clang(&t, &a);

    cpumMatrixProduct_fff_clang(&r, &a, &id);
    EXPECT_EQ(0, std::memcmp(&r, &a, sizeof r));
    cpumMatrixProduct_ffd_clang(&r, &a, &idD);
    EXPECT_EQ(0, std::memcmp(&r, &a, sizeof r));
    cpumMatrixProduct_dfd_clang(&rd, &a, &idD);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(rd.e[i], a.e[i]);
    }
    // The Trans products store the transpose of the product, so a factor of identity on either
    // side gives t.
    cpumMatrixProduct2Trans_fff_clang(&r, &id, &a);
    EXPECT_EQ(0, std::memcmp(&r, &t, sizeof r));
    cpumMatrixProduct2Trans_dff_clang(&rd, &a, &id);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(rd.e[i], t.e[i]);
    }
    // Checks the transpose on its own by one element, row 1 column 2 against row 2 column 1, since
    // the comparisons above take t as their reference.
    EXPECT_EQ(t.e[1 * 4 + 2], a.e[2 * 4 + 1]);
}

// Row 0 of A times column 0 of B sums 1e8 + 1 - 1e8: float arithmetic loses the 1.
TEST(CpumMatrix, ProductPrecisionFollowsTheOperandTypes)
{
    // Near 1e8 neighbouring floats are 8 apart, so 1e8 + 1 falls back to 1e8 and the sum ends at
    // 0; double keeps the 1.
    T4x4_tag af{};
    af.e[0] = 1e8f;
    af.e[1] = 1.0f;
    af.e[2] = -1e8f;
    T4x4_tag bf{};
    bf.e[0] = bf.e[4] = bf.e[8] = 1.0f;
    T4x4_double_tag ad = convert<T4x4_double_tag>(af);
    T4x4_double_tag bd = convert<T4x4_double_tag>(bf);
    T4x4_tag rf;
    T4x4_double_tag rd;

    cpumMatrixProduct_fff_clang(&rf, &af, &bf);
    EXPECT_EQ(rf.e[0], 0.0f);
    // Storing into a double result does not help: with two float operands the sum is already 0
    // before it is widened. One double operand is enough to keep the 1, as the dfd and ffd calls
    // show.
    cpumMatrixProduct_dff_clang(&rd, &af, &bf);
    EXPECT_EQ(rd.e[0], 0.0);
    cpumMatrixProduct_ddd_clang(&rd, &ad, &bd);
    EXPECT_EQ(rd.e[0], 1.0);
    cpumMatrixProduct_fdd_clang(&rf, &ad, &bd);
    EXPECT_EQ(rf.e[0], 1.0f);
    cpumMatrixProduct_dfd_clang(&rd, &af, &bd);
    EXPECT_EQ(rd.e[0], 1.0);
    cpumMatrixProduct_ffd_clang(&rf, &af, &bd);
    EXPECT_EQ(rf.e[0], 1.0f);
    cpumMatrixProduct2Trans_ddd_clang(&rd, &ad, &bd);
    EXPECT_EQ(rd.e[0], 1.0);
    cpumMatrixProduct2Trans_fdd_clang(&rf, &ad, &bd);
    EXPECT_EQ(rf.e[0], 1.0f);
    cpumMatrixProduct2Trans_dfd_clang(&rd, &af, &bd);
    EXPECT_EQ(rd.e[0], 1.0);
    cpumMatrixProduct2Trans_ffd_clang(&rf, &af, &bd);
    EXPECT_EQ(rf.e[0], 1.0f);
}

TEST(CpumMatrix, InverseOfAKnownMatrix)
{
    // Upper triangular with an integer inverse.
    const double m[16] = {1, 2, 0, 0, 0, 1, 3, 0, 0, 0, 1, 4, 0, 0, 0, 1};
    // The determinant is 1 and the entries are integers, such as 2 * 3 * 4 = 24 in the corner, so
    // no rounding occurs and equality holds in float as well.
    const double inv[16] = {1, -2, 6, -24, 0, 1, -3, 12, 0, 0, 1, -4, 0, 0, 0, 1};
    T4x4_double_tag md;
    std::copy(m, m + 16, md.e);
    T4x4_tag mf = convert<T4x4_tag>(md);
    T4x4_double_tag rd;
    T4x4_tag rf;
    cpumMatrixInverse_dd_clang(&rd, &md);
    cpumMatrixInverse_fd_clang(&rf, &md);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(rd.e[i], inv[i]) << i;
        EXPECT_EQ(rf.e[i], static_cast<float>(inv[i])) << i;
    }
    cpumMatrixInverse_ff_clang(&rf, &mf);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(rf.e[i], static_cast<float>(inv[i])) << i;
    }
}

TEST(CpumMatrix, InverseTimesMatrixIsIdentity)
{
    T4x4_double_tag m;
    const double values[16] = {4, 7, 2, 3, 0, 5, 1, 8, 6, 2, 9, 1, 3, 3, 4, 2};
    std::copy(values, values + 16, m.e);
    T4x4_double_tag inv;
    T4x4_double_tag product;
    cpumMatrixInverse_dd_align(&inv, &m);
    cpumMatrixProduct_ddd_clang(&product, &m, &inv);
    for (int i = 0; i < 16; ++i) {
        EXPECT_NEAR(product.e[i], i % 5 == 0 ? 1.0 : 0.0, 1e-12) << i;
    }
}

TEST(CpumMatrix, SingularMatrixInvertsToIdentity)
{
    T4x4_tag singular = sample();
    for (int c = 0; c < 4; ++c) {
        // Two equal rows make the determinant zero. The result is then the identity, byte for
        // byte, so the output matrix alone does not tell a singular input from an identity one.
        singular.e[12 + c] = singular.e[c];  // two equal rows
    }
    T4x4_tag negated = singular;
    for (float& e : negated.e) {
        e = -e;
    }
    T4x4_tag zero{};
    const T4x4_tag id = identityF();
    for (const T4x4_tag& m : {singular, negated, zero}) {
        T4x4_tag r;
        cpumMatrixInverse_ff_clang(&r, &m);
        EXPECT_EQ(0, std::memcmp(&r, &id, sizeof r));
        T4x4_double_tag md = convert<T4x4_double_tag>(m);
        cpumMatrixInverse_fd_align(&r, &md);
        EXPECT_EQ(0, std::memcmp(&r, &id, sizeof r));
    }
}

TEST(CpumMatrix, NaNDeterminantIsNotTreatedAsSingular)
{
    T4x4_tag m = identityF();
    m.e[0] = kNaN;
    T4x4_tag r;
    cpumMatrixInverse_ff_clang(&r, &m);
    // Element 5 lies on the diagonal and would be 1 had the singular fallback been taken. A NaN
    // determinant compares unequal to zero, so it goes through the division instead.
    EXPECT_TRUE(std::isnan(r.e[5]));
}

TEST(CpumVector, RowVectorProducts)
{
    T4x4_tag m;
    for (int i = 0; i < 16; ++i) {
        m.e[i] = static_cast<float>(i + 1);  // M[r][c] = 4r + c + 1
    }
    V3_tag v3 = {{1.0f, 2.0f, 3.0f}};
    V3_tag out3;
    cpumMatrixV3By3x3(&out3, &v3, &m);
    EXPECT_EQ(out3.e[0], 1 * 1 + 2 * 5 + 3 * 9);
    EXPECT_EQ(out3.e[2], 1 * 3 + 2 * 7 + 3 * 11);
    // The 4x3 form adds row 3 as if the vector had a fourth component of 1: 2 + 12 + 30 + 14 = 58.
    cpumMatrixV3By4x3(&out3, &v3, &m);
    EXPECT_EQ(out3.e[1], 1 * 2 + 2 * 6 + 3 * 10 + 14);

    V4_tag v4 = {{1.0f, 2.0f, 3.0f, 4.0f}};
    V4_tag out4;
    V4_tag outT;
    cpumMatrixV4By4x4_clang(&out4, &v4, &m);
    EXPECT_EQ(out4.e[3], 1 * 4 + 2 * 8 + 3 * 12 + 4 * 16);
    T4x4_tag t;
    cpumMatrixCopyByCol_ff_align(&t, &m);
    // Given the transposed matrix, the Trans form must match the plain product bit for bit.
    cpumMatrixV4By4x4Trans(&outT, &v4, &t);
    EXPECT_EQ(0, std::memcmp(&out4, &outT, sizeof out4));
}

TEST(CpumVector, Normalize)
{
    V3_tag zero = {{0.0f, -0.0f, 0.0f}};
    cpumNormalizeV3(&zero);
    for (float e : zero.e) {
        // A zero vector stays zero instead of becoming NaN from a division by its length. Since
        // -0.0f equals 0.0f, the sign bit is checked separately.
        EXPECT_EQ(e, 0.0f);
        EXPECT_FALSE(std::signbit(e));
    }
    V3_tag v = {{3.0f, 0.0f, 4.0f}};
    cpumNormalizeV3_clang(&v);
    EXPECT_FLOAT_EQ(v.e[0], 0.6f);
    EXPECT_EQ(v.e[1], 0.0f);
    EXPECT_FLOAT_EQ(v.e[2], 0.8f);
}

}  // namespace
