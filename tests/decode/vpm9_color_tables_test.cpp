// The ProcAmp colour table: which matrix a record replaces, how a computed or given matrix
// becomes the engine's signed 10-bit values, and what the device remembers of it. The
// expected values are the engine's standard matrices and hand-rounded figures.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>

#include "decode/vpm9_color_tables.h"

namespace {

constexpr uint32_t kMatrixValues = 12;

// A signed engine value: magnitude with the sign applied (a negative zero reads as 0).
int engineValue(const VPM9_CSC_TABLE_EXC &table, uint32_t matrix, uint32_t row, uint32_t column)
{
    const uint32_t k = matrix * kMatrixValues + row * 4 + column;
    return table.negative[k] ? -int{table.magnitude[k]} : int{table.magnitude[k]};
}

std::array<int, 4> row(const VPM9_CSC_TABLE_EXC &table, uint32_t matrix, uint32_t r)
{
    return {engineValue(table, matrix, r, 0), engineValue(table, matrix, r, 1),
            engineValue(table, matrix, r, 2), engineValue(table, matrix, r, 3)};
}

// Every value of the matrix as the standard table holds it, sign bit included.
void expectStandardMatrix(const VPM9_CSC_TABLE_EXC &table, uint32_t matrix)
{
    const VPM9_CSC_TABLE_EXC &standard = vpm9StandardCscTable();
    for (uint32_t k = matrix * kMatrixValues; k < (matrix + 1) * kMatrixValues; ++k) {
        EXPECT_EQ(table.magnitude[k], standard.magnitude[k]) << k;
        EXPECT_EQ(table.negative[k], standard.negative[k]) << k;
    }
}

__KQG_PROCAMP neutral(uint32_t colorStandard)
{
    __KQG_PROCAMP p{};
    p.colorStandard = colorStandard;
    p.contrast = 1.0f;
    p.saturation = 1.0f;
    return p;
}

// The base coefficients are the exact standards, the engine's fixed matrices rounded
// ones; the rows below agree value for value.
TEST(ProcAmpTableTest, NeutralValuesReproduceTheStandardMatrixAndReplaceOnlyTheirOwn)
{
    float last[12] = {};
    const VPM9_CSC_TABLE_EXC bt709 = vpm9ProcAmpCscTable(neutral(1), last);
    EXPECT_EQ(row(bt709, 0, 0), (std::array<int, 4>{298, 0, 459, -249}));
    for (uint32_t m = 1; m < VPM9_CSC_MATRICES; ++m)
        expectStandardMatrix(bt709, m);

    const VPM9_CSC_TABLE_EXC bt601 = vpm9ProcAmpCscTable(neutral(0), last);
    EXPECT_EQ(row(bt601, 1, 1), (std::array<int, 4>{298, -100, -208, 136}));
    for (uint32_t m = 0; m < VPM9_CSC_MATRICES; ++m)
        if (m != 1)
            expectStandardMatrix(bt601, m);
}

TEST(ProcAmpTableTest, AComputedMatrixIsRememberedAndAGivenOneIsNot)
{
    float last[12] = {};
    vpm9ProcAmpCscTable(neutral(0), last);
    // The BT.601 base row R: 1.164, 0, 1.596 and the offset -222.912 / 256.
    EXPECT_FLOAT_EQ(last[0], 1.164f);
    EXPECT_FLOAT_EQ(last[2], 1.596f);
    EXPECT_FLOAT_EQ(last[3], -222.912f / 256.0f);
    EXPECT_FLOAT_EQ(last[7], 135.488f / 256.0f);

    float kept[12];
    for (uint32_t k = 0; k < 12; ++k)
        kept[k] = last[k];
    __KQG_PROCAMP given{};
    given.colorStandard = 1;
    given.matrixGiven = 1;
    given.matrix[0] = 1.0f;
    vpm9ProcAmpCscTable(given, last);
    for (uint32_t k = 0; k < 12; ++k)
        EXPECT_EQ(last[k], kept[k]) << k;
}

TEST(ProcAmpTableTest, SaturationZeroLeavesNoChroma)
{
    float last[12] = {};
    __KQG_PROCAMP p = neutral(1);
    p.saturation = 0.0f;
    p.hue = 0.5f;
    const VPM9_CSC_TABLE_EXC table = vpm9ProcAmpCscTable(p, last);
    for (uint32_t r = 0; r < 3; ++r) {
        EXPECT_EQ(engineValue(table, 0, r, 1), 0) << r;
        EXPECT_EQ(engineValue(table, 0, r, 2), 0) << r;
        EXPECT_EQ(engineValue(table, 0, r, 0), 298) << r;
    }
}

// Given values in matrix mode and the engine value each becomes: coefficients in 1/256,
// offsets (given / 256) in steps of 1/255, halves away from zero, the 10-bit range kept
// with the value's sign, whatever its size.
TEST(ProcAmpTableTest, GivenValuesAreRoundedAndHeldInTenBits)
{
    struct Case {
        const char *name;
        uint32_t column;  // 3: the offset
        float given;
        bool negative;
        uint16_t magnitude;
    };
    const Case cases[] = {
        {"coefficient one", 0, 1.0f, false, 256},
        {"half rounds up", 0, 1.5f / 256.0f, false, 2},
        {"negative half rounds down", 1, -1.5f / 256.0f, true, 2},
        {"largest magnitude", 0, 1023.0f / 256.0f, false, 1023},
        {"largest negative", 2, -1023.0f / 256.0f, true, 1023},
        {"exactly 1024", 0, 4.0f, false, 1023},
        {"above 1024", 0, 5.0f, false, 1023},
        {"below -1023", 1, -5.0f, true, 1023},
        {"offset of one pixel step", 3, 1.0f, false, 257},
        {"negative offset", 3, -0.5f, true, 129},
        // Past the range of a 64-bit rounding, which an application's matrix may reach.
        {"beyond any integer", 0, 1e30f, false, 1023},
        {"negative beyond any integer", 1, -1e30f, true, 1023},
        {"offset beyond any integer", 3, 1e30f, false, 1023},
        {"infinite", 2, std::numeric_limits<float>::infinity(), false, 1023},
        {"negative infinite", 2, -std::numeric_limits<float>::infinity(), true, 1023},
        {"not a number counts as 0", 0, std::numeric_limits<float>::quiet_NaN(), false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        __KQG_PROCAMP p{};
        p.colorStandard = 1;
        p.matrixGiven = 1;
        p.matrix[4 + c.column] = c.given;  // row G of matrix 0
        float last[12] = {};
        const VPM9_CSC_TABLE_EXC table = vpm9ProcAmpCscTable(p, last);
        const uint32_t k = 4 + c.column;
        EXPECT_EQ(table.negative[k] != 0, c.negative);
        EXPECT_EQ(table.magnitude[k], c.magnitude);
        expectStandardMatrix(table, 1);
    }
}

}  // namespace
