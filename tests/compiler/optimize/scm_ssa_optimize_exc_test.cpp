#include "compiler/optimize/scm_ssa_optimize_exc.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace {

uint32_t bitsOf(float f) { return std::bit_cast<uint32_t>(f); }

V4_tag lanes(uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
    V4_tag v{};
    const uint32_t bits[4] = {x, y, z, w};
    for (int i = 0; i < 4; ++i) {
        v.e[i] = std::bit_cast<float>(bits[i]);
    }
    return v;
}

uint32_t lane(const V4_tag& v, int i) { return std::bit_cast<uint32_t>(v.e[i]); }

constexpr uint32_t kPlusZero = 0x00000000, kMinusZero = 0x80000000, kQuietNan = 0x7FC00000;

struct SourceCase {
    uint32_t value;
    uint32_t modifier;
    bool integer;
    uint32_t expected;
};

// The EU's source modifiers: on floats the sign bit flips unless the value already lies on
// the wanted side, so zeros and NaNs flip too; on integers two's complement.
TEST(ConstantSourceModifierTest, ChangeEachLaneAsTheEuDoes) {
    const SourceCase cases[] = {
        {bitsOf(1.5f), 1, false, bitsOf(-1.5f)},
        {kPlusZero, 1, false, kMinusZero},
        {bitsOf(-2.0f), 2, false, bitsOf(2.0f)},
        {bitsOf(2.0f), 2, false, bitsOf(2.0f)},
        {kPlusZero, 2, false, kMinusZero},
        {kMinusZero, 2, false, kPlusZero},
        {kQuietNan, 2, false, 0xFFC00000},
        {bitsOf(3.0f), 3, false, bitsOf(-3.0f)},
        {bitsOf(-3.0f), 3, false, bitsOf(-3.0f)},
        {kMinusZero, 3, false, kPlusZero},
        {kPlusZero, 3, false, kMinusZero},
        {0xFFC00000, 3, false, kQuietNan},
        {bitsOf(3.0f), 5, false, bitsOf(3.0f)},
        {5, 1, true, static_cast<uint32_t>(-5)},
        {static_cast<uint32_t>(-7), 2, true, 7},
        {0x80000000, 2, true, 0x80000000},
        {7, 3, true, static_cast<uint32_t>(-7)},
        {static_cast<uint32_t>(-7), 3, true, static_cast<uint32_t>(-7)},
        {0x80000000, 3, true, 0x80000000},
        {9, 4, true, 9},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "value 0x" << c.value << " modifier " << c.modifier
                                          << (c.integer ? " integer" : " float"));
        EXPECT_EQ(scmApplyConstSrcModifiersForChannel_exc(c.value, c.modifier, c.integer ? 1 : 0), c.expected);
        V4_tag v = lanes(c.value, c.value, c.value, c.value);
        scmApplyConstSrcModifiers_exc(&v, c.modifier, c.integer ? 1 : 0);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(lane(v, i), c.expected) << "lane " << i;
        }
    }
}

// Composition: one code that does what the inner and then the outer modifier do, checked
// on non-zero values (the EU's zeros flip their sign, so no composition keeps them).
TEST(ConstantSourceModifierTest, ComposedCodeEqualsInnerThenOuter) {
    auto apply = [](double x, uint32_t code) {
        switch (code) {
        case 1: return -x;
        case 2: return std::fabs(x);
        case 3: return -std::fabs(x);
        default: return x;
        }
    };
    for (uint32_t outer = 0; outer <= 3; ++outer) {
        for (uint32_t inner = 0; inner <= 3; ++inner) {
            const uint32_t code = scmGetDrawTimeConstModifiers_exc(outer, inner);
            for (double x : {1.5, -2.25, 7.0}) {
                EXPECT_EQ(apply(x, code), apply(apply(x, inner), outer)) << outer << " after " << inner << " on " << x;
            }
        }
    }
    struct Composition {
        uint32_t outer, inner, expected;
    } const table[] = {{1, 2, 3}, {2, 1, 2}, {1, 3, 2}, {1, 1, 0}, {1, 7, 1}, {0, 7, 7}, {6, 0, 6}, {3, 2, 3}};
    for (const Composition& c : table) {
        EXPECT_EQ(scmGetDrawTimeConstModifiers_exc(c.outer, c.inner), c.expected) << c.outer << " after " << c.inner;
    }
}

TEST(ConstantDestinationTest, ScalesMultiplyEveryLaneByTheCodesFactor) {
    struct Case {
        uint32_t scale;
        float in, out;
    } const cases[] = {
        {1, 3.0f, 6.0f},   {2, 3.0f, 12.0f}, {3, -1.0f, -8.0f},   {12, 1.0f, 0.0625f}, {13, 1.0f, 0.125f},
        {14, 2.0f, 0.5f},  {15, 3.0f, 1.5f}, {5, 3.0f, 3.0f},     {11, 3.0f, 3.0f},    {16, 3.0f, 3.0f},
        {0, 3.0f, 3.0f},
    };
    for (const Case& c : cases) {
        V4_tag v = lanes(bitsOf(c.in), bitsOf(-c.in), kPlusZero, bitsOf(c.in));
        scmApplyConstDstScales_exc(&v, c.scale);
        EXPECT_EQ(lane(v, 0), bitsOf(c.out)) << "scale " << c.scale;
        EXPECT_EQ(lane(v, 1), bitsOf(-c.out)) << "scale " << c.scale;
        EXPECT_EQ(lane(v, 2), kPlusZero) << "scale " << c.scale;
        EXPECT_EQ(lane(v, 3), bitsOf(c.out)) << "scale " << c.scale;
    }
}

// Saturate clamps float results to [0, 1] with NaN and -0.0 at +0.0 and leaves integer
// results alone; bias and scale, (x - 0.5) * 2, runs after it on either kind.
TEST(ConstantDestinationTest, SaturateThenBiasAndScale) {
    struct Case {
        uint32_t modifiers;
        bool integer;
        uint32_t in[4];
        uint32_t out[4];
    } const cases[] = {
        {0x01, false, {bitsOf(1.5f), kQuietNan, kMinusZero, bitsOf(0.25f)}, {bitsOf(1.0f), kPlusZero, kPlusZero, bitsOf(0.25f)}},
        {0x01, false, {bitsOf(-3.0f), bitsOf(1.0f), 0xFF800000, 0x7F800000}, {kPlusZero, bitsOf(1.0f), kPlusZero, bitsOf(1.0f)}},
        {0x01, true, {bitsOf(1.5f), kQuietNan, 5, 0xFFFFFFFF}, {bitsOf(1.5f), kQuietNan, 5, 0xFFFFFFFF}},
        {0x10, false, {bitsOf(0.75f), bitsOf(0.75f), bitsOf(0.75f), bitsOf(0.75f)}, {bitsOf(0.5f), bitsOf(0.5f), bitsOf(0.5f), bitsOf(0.5f)}},
        {0x10, true, {bitsOf(0.75f), bitsOf(0.5f), bitsOf(2.0f), bitsOf(0.0f)}, {bitsOf(0.5f), kPlusZero, bitsOf(3.0f), bitsOf(-1.0f)}},
        {0x11, false, {bitsOf(1.5f), bitsOf(-1.0f), bitsOf(0.75f), kQuietNan}, {bitsOf(1.0f), bitsOf(-1.0f), bitsOf(0.5f), bitsOf(-1.0f)}},
        {0x11, true, {bitsOf(1.5f), 0, 0, 0}, {bitsOf(2.0f), bitsOf(-1.0f), bitsOf(-1.0f), bitsOf(-1.0f)}},
        {0x0E, false, {bitsOf(1.5f), kQuietNan, 3, 4}, {bitsOf(1.5f), kQuietNan, 3, 4}},
    };
    for (const Case& c : cases) {
        V4_tag v = lanes(c.in[0], c.in[1], c.in[2], c.in[3]);
        scmApplyConstDstModifiers_exc(&v, c.modifiers, c.integer ? 1 : 0);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(lane(v, i), c.out[i]) << std::hex << "modifiers 0x" << c.modifiers << (c.integer ? " integer" : "")
                                            << " lane " << i;
        }
    }
}

}  // namespace
