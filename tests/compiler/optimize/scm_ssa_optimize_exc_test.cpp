/*
 * These tests check constant folding at three depths: the helpers that apply source and
 * destination modifiers to raw lanes, the evaluator that computes four lanes from three sources,
 * and the folding of a whole instruction. Values travel as 32-bit patterns and are mostly compared
 * as bits, so the sign of a zero and the payload of a NaN count. For whole instructions,
 * immediateInstruction builds a one-operation program and foldInstruction returns the status, 0
 * when folded and 1 when refused, with the four lanes. A sweep then compares the folding with the
 * MIR interpreter, and operations it does not model are compared with arithmetic done in the test.
 */
#include "compiler/optimize/scm_ssa_optimize_exc.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/constant_folding.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/mir_interpreter.h"

namespace {

uint32_t bitsOf(float f) { return std::bit_cast<uint32_t>(f); }

// Takes bit patterns rather than floats so that a test can place an exact NaN, denormal or integer
// in a lane.
V4_tag lanes(uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
    V4_tag v{};
    const uint32_t bits[4] = {x, y, z, w};
    for (int i = 0; i < 4; ++i) {
        v.e[i] = std::bit_cast<float>(bits[i]);
    }
    return v;
}

// Reads a lane back as bits: a float comparison would treat -0.0 and +0.0 as equal and a NaN as
// unequal to itself.
uint32_t lane(const V4_tag& v, int i) { return std::bit_cast<uint32_t>(v.e[i]); }

// The NaN has its sign bit clear; the tables write the same NaN with the sign set as 0xFFC00000.
constexpr uint32_t kPlusZero = 0x00000000, kMinusZero = 0x80000000, kQuietNan = 0x7FC00000;

// One row: modifier 1 negates, 2 takes the absolute value and 3 the negated absolute value. The
// rows with codes 4 and 5 expect the value back unchanged.
struct SourceCase {
    uint32_t value;
    uint32_t modifier;
    // Chooses between flipping the sign bit and two's complement negation, so the same bits can
    // give different results in the two kinds.
    bool integer;
    uint32_t expected;
};

// The EU's source modifiers: on floats the sign bit flips unless the value already lies on
// the wanted side, so zeros and NaNs flip too; on integers two's complement.
TEST(ConstantSourceModifierTest, ChangeEachLaneAsTheEuDoes) {
    // For example, -2.0 is 0xC0000000 and modifier 2 gives 0x40000000, while 2.0 already lies on
    // the positive side and stays. Among the integers, 0x80000000 has no positive counterpart in
    // 32 bits: its negation wraps to itself, so both modifier 2 and modifier 3 leave it.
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
        // The single-lane function and the four-lane one below are held to the same expected
        // value, so they cannot drift apart.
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
    // Reference arithmetic for codes 0 to 3. On non-zero numbers, ordinary negation and fabs agree
    // with the sign-bit rule, which is why the values below leave out zero.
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
            // Both signs are needed: on positive numbers alone, code 2 would look the same as code
            // 0, and code 3 the same as code 1.
            for (double x : {1.5, -2.25, 7.0}) {
                EXPECT_EQ(apply(x, code), apply(apply(x, inner), outer)) << outer << " after " << inner << " on " << x;
            }
        }
    }
    // Fixed pairs, including codes that the loops above do not reach. An outer absolute value
    // swallows an inner negation (2 after 1 gives 2), and two negations cancel to 0. With 0 on one
    // side the other code passes through, even 6 or 7, while an inner 7 under an outer 1 is
    // dropped.
    struct Composition {
        uint32_t outer, inner, expected;
    } const table[] = {{1, 2, 3}, {2, 1, 2}, {1, 3, 2}, {1, 1, 0}, {1, 7, 1}, {0, 7, 7}, {6, 0, 6}, {3, 2, 3}};
    for (const Composition& c : table) {
        EXPECT_EQ(scmGetDrawTimeConstModifiers_exc(c.outer, c.inner), c.expected) << c.outer << " after " << c.inner;
    }
}

TEST(ConstantDestinationTest, ScalesMultiplyEveryLaneByTheCodesFactor) {
    struct Case {
        // Codes 1, 2 and 3 multiply by 2, 4 and 8; codes 12 to 15 multiply by 1/16, 1/8, 1/4 and
        // 1/2, as if the code were a four-bit signed exponent: 12 - 16 = -4, and 2^-4 = 0.0625.
        // The rows with 0, 5, 11 and 16 expect no change.
        uint32_t scale;
        float in, out;
    } const cases[] = {
        {1, 3.0f, 6.0f},   {2, 3.0f, 12.0f}, {3, -1.0f, -8.0f},   {12, 1.0f, 0.0625f}, {13, 1.0f, 0.125f},
        {14, 2.0f, 0.5f},  {15, 3.0f, 1.5f}, {5, 3.0f, 3.0f},     {11, 3.0f, 3.0f},    {16, 3.0f, 3.0f},
        {0, 3.0f, 3.0f},
    };
    for (const Case& c : cases) {
        // Both signs and a zero go through at once. With scale 2 the lanes 3, -3, 0, 3 become 12,
        // -12, 0, 12. The factors are powers of two and the results stay in normal range, so they
        // are exact and can be compared as bits.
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
        // Bit 0x01 saturates and bit 0x10 applies bias and scale. The row with 0x0E shows that the
        // three bits between them change nothing here.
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
    // The rows with 0x11 fix the order. As a float, 1.5 saturates to 1.0 and then gives (1.0 -
    // 0.5) * 2 = 1.0; as an integer result it skips the saturation and gives (1.5 - 0.5) * 2 =
    // 2.0. A float NaN becomes 0.0 first and so ends as -1.0.
    for (const Case& c : cases) {
        V4_tag v = lanes(c.in[0], c.in[1], c.in[2], c.in[3]);
        scmApplyConstDstModifiers_exc(&v, c.modifiers, c.integer ? 1 : 0);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(lane(v, i), c.out[i]) << std::hex << "modifiers 0x" << c.modifiers << (c.integer ? " integer" : "")
                                            << " lane " << i;
        }
    }
}

// ---- the evaluator and the folding of one instruction --------------------------------------------------

constexpr uint32_t kFoldDst = scmRegNo(30, 0);
// The two denormals of smallest magnitude, which differ only in the sign bit. They show whether an
// operation flushes its input and whether the sign survives.
constexpr uint32_t kMinusDenormal = 0x80000001, kPlusDenormal = 0x00000001;

// A one-instruction program: the operation over immediates into general register 30.
MIR_INST_EXC immediateInstruction(uint32_t word, std::vector<uint32_t> values, uint32_t condCode = 0, bool isSigned = false) {
    MIR_INST_EXC inst;
    // Clearing the whole record leaves modifiers, shifts, predicates and unused sources at zero,
    // so a test sets only what it examines. A source left cleared does not count as an immediate,
    // which the refusal test relies on.
    std::memset(&inst, 0, sizeof inst);
    inst.opcodeWord = word;
    inst.condCode = condCode;
    inst.dst.regKind = SCM_KIND_GENERAL;
    inst.dst.regNo = kFoldDst;
    // Operands fill the sources in order; the callers here pass at most three.
    for (size_t s = 0; s < values.size(); ++s) {
        inst.src[s].regKind = SCM_KIND_IMMEDIATE;
        inst.src[s].regNo = values[s];
    }
    scmSetMirFlag(&inst, SCM_MIRF_SIGNED, isSigned);
    return inst;
}

// The four lanes the folding gives, or none (folding refused).
struct Folded {
    // 0 when the instruction was folded, 1 when it was refused. Check it before trusting the
    // lanes.
    int status;
    uint32_t lanes[4];
};

// Takes the instruction by value, so a caller can fold it and then hand the same instruction to
// the interpreter unchanged.
Folded foldInstruction(MIR_INST_EXC inst) {
    MIR_SRC_REG out;
    std::memset(&out, 0, sizeof out);
    // The last argument, 0, asks for lane values only. No constant slot has to be found, so no
    // shader info is passed.
    const int status = scmConstantFolding_exc(nullptr, &inst, &out, 0);
    return {status, {out.laneValues[0], out.laneValues[1], out.laneValues[2], out.laneValues[3]}};
}

uint32_t floatBits(float f) { return std::bit_cast<uint32_t>(f); }
float floatOf(uint32_t bits) { return std::bit_cast<float>(bits); }

// The Part's edge cases through the folding of one instruction; the expected lanes
// computed here in single precision.
TEST(ConstantFoldingTest, EdgeCasesOfTheEvaluator) {
    struct Case {
        // The name is more than a label: the loop below sets a shift on each row whose name
        // contains "shifted", so renaming a row can change what it tests.
        const char* name;
        MIR_INST_EXC inst;
        uint32_t expected[4];
    };
    const uint32_t minus5 = static_cast<uint32_t>(-5), minus2 = static_cast<uint32_t>(-2);
    const uint32_t minus6 = static_cast<uint32_t>(-6);
    // The two absolute-value cases are built apart because immediateInstruction takes no source
    // modifier. The opcode decides the kind: through FMOV the modifier turns +0.0 into -0.0, while
    // through IADD 0x80000000 stays as it is, and adding 0 leaves that visible.
    MIR_INST_EXC absZero = immediateInstruction(EU_FMOV, {kPlusZero});
    absZero.src[0].modifier = 2;
    MIR_INST_EXC absMinInt = immediateInstruction(EU_IADD, {0x80000000, 0});
    absMinInt.src[0].modifier = 2;
    // Signed ICLAMP takes -5 into the range 0 to 3 as 0, but unsigned the same bits are a huge
    // number and give 3. In the SEL rows a set sign bit in source 2 picks source 0 and a clear one
    // picks source 1, so a denormal chooses as the zero of its sign would. FXTFL has to round
    // 0xFFFFFFFF, which needs 32 significant bits where a float has 24; the nearest float is 2^32.
    const Case cases[] = {
        {"ICLAMP signed", immediateInstruction(EU_ICLAMP, {minus5, 3}, 0, true), {0, 0, 0, 0}},
        {"ICLAMP unsigned", immediateInstruction(EU_ICLAMP, {0xFFFFFFFB, 3}), {3, 3, 3, 3}},
        {"IMUL32 signed", immediateInstruction(EU_IMUL32, {minus2, 3}, 0, true), {minus6, 0xFFFFFFFF, 0, 0}},
        {"IMUL32 unsigned", immediateInstruction(EU_IMUL32, {minus2, 3}), {minus6, 0, 0, 0}},
        {"SEL by -0.0", immediateInstruction(EU_SEL, {floatBits(1.0f), floatBits(2.0f), kMinusZero}),
         {floatBits(1.0f), floatBits(1.0f), floatBits(1.0f), floatBits(1.0f)}},
        {"SEL by a flushed negative denormal", immediateInstruction(EU_SEL, {floatBits(1.0f), floatBits(2.0f), kMinusDenormal}),
         {floatBits(1.0f), floatBits(1.0f), floatBits(1.0f), floatBits(1.0f)}},
        {"SEL by a flushed positive denormal", immediateInstruction(EU_SEL, {floatBits(1.0f), floatBits(2.0f), kPlusDenormal}),
         {floatBits(2.0f), floatBits(2.0f), floatBits(2.0f), floatBits(2.0f)}},
        {"FCMP 5 with NaN", immediateInstruction(EU_FCMP, {kQuietNan, floatBits(1.0f)}, 5), {~0u, ~0u, ~0u, ~0u}},
        {"|+0.0| of a float", absZero, {kMinusZero, kMinusZero, kMinusZero, kMinusZero}},
        {"|0x80000000| of an integer", absMinInt, {0x80000000, 0x80000000, 0x80000000, 0x80000000}},
        {"FADD flushes a denormal", immediateInstruction(EU_FADD, {kMinusDenormal, kPlusZero}),
         {kPlusZero, kPlusZero, kPlusZero, kPlusZero}},
        {"FMOV copies a denormal", immediateInstruction(EU_FMOV, {kMinusDenormal}),
         {kMinusDenormal, kMinusDenormal, kMinusDenormal, kMinusDenormal}},
        {"MOVIMM reads its immediate", immediateInstruction(EU_MOVIMM, {0x12345678}),
         {0x12345678, 0x12345678, 0x12345678, 0x12345678}},
        {"FXTFL signed", immediateInstruction(EU_FXTFL, {minus5, 0x47c0}, 0, true),
         {floatBits(-5.0f), floatBits(-5.0f), floatBits(-5.0f), floatBits(-5.0f)}},
        {"FXTFL unsigned rounds to nearest even", immediateInstruction(EU_FXTFL, {0xFFFFFFFF, 0x47c0}),
         {floatBits(4294967296.0f), floatBits(4294967296.0f), floatBits(4294967296.0f), floatBits(4294967296.0f)}},
        {"FLTFX unsigned of a negative", immediateInstruction(EU_FLTFX, {floatBits(-3.5f), 0x47c0}), {0, 0, 0, 0}},
        {"IADD with source 0 shifted right arithmetically", immediateInstruction(EU_IADD, {0x80000000, 1}),
         {0xF0000001, 0xF0000001, 0xF0000001, 0xF0000001}},
        {"OR with source 0 shifted right logically", immediateInstruction(EU_OR, {0x80000000, 1}),
         {0x10000001, 0x10000001, 0x10000001, 0x10000001}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MIR_INST_EXC inst = c.inst;
        if (std::string(c.name).find("shifted") != std::string::npos) {
            // A negative shift moves source 0 to the right before the operation. IADD keeps the
            // sign: 0x80000000 becomes 0xF0000000, plus 1 gives 0xF0000001. OR fills with zeros:
            // 0x10000000 | 1 gives 0x10000001.
            inst.immShift = static_cast<uint32_t>(-3);
        }
        const Folded folded = foldInstruction(inst);
        // Stops at a refusal, since the lanes would then say nothing about the operation.
        ASSERT_EQ(folded.status, 0);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(folded.lanes[i], c.expected[i]) << std::hex << "lane " << i << ": 0x" << folded.lanes[i];
        }
    }
    // Only "not equal" holds with a NaN.
    for (uint32_t code : {1u, 2u, 3u, 4u, 6u}) {
        // The NaN is tried on either side, because a comparison written as the negation of its
        // opposite could hold for one of these orders. Code 5 is left out here, as its row above
        // expects all ones.
        EXPECT_EQ(foldInstruction(immediateInstruction(EU_FCMP, {kQuietNan, floatBits(1.0f)}, code)).lanes[0], 0u) << code;
        EXPECT_EQ(foldInstruction(immediateInstruction(EU_FCMP, {floatBits(1.0f), kQuietNan}, code)).lanes[0], 0u) << code;
    }
}

// The evaluator itself: lanes of different values stay apart, SEL's lane x of c decides
// every lane, IMUL32 leaves z and w, and an operation it does not know leaves the result.
TEST(ConstantFoldingTest, EvaluatorWorksLaneByLaneAndLeavesWhatItDoesNotKnow) {
    // Four different lanes show that none is computed from its neighbour: 1 + 0.5, 2 + 0.5, a
    // denormal that counts as 0, and a NaN that is passed on.
    V4_tag sources[3] = {lanes(floatBits(1.0f), floatBits(2.0f), 0x00000010, kQuietNan),
                         lanes(floatBits(0.5f), floatBits(0.5f), floatBits(0.5f), floatBits(0.5f)),
                         lanes(0, 1, 1, 1)};
    V4_tag result = lanes(9, 9, 9, 9);
    scmComputeResultConstant_exc(EU_FADD, 0, 0, 0, &result, sources);
    EXPECT_EQ(lane(result, 0), floatBits(1.5f));
    EXPECT_EQ(lane(result, 1), floatBits(2.5f));
    EXPECT_EQ(lane(result, 2), floatBits(0.5f)) << "the denormal lane was flushed";
    // The caller's sources are changed by the call, so the SEL below already reads the flushed
    // lanes. Code that needs the original operands afterwards has to keep a copy.
    EXPECT_EQ(lane(sources[0], 2), 0u) << "flushing is done in place";
    EXPECT_EQ(lane(result, 3), kQuietNan);
    scmComputeResultConstant_exc(EU_SEL, 0, 0, 0, &result, sources);
    EXPECT_EQ(lane(result, 1), floatBits(0.5f)) << "c.x is 0 for every lane";
    // The 7s mark lanes that the wide multiply must not write.
    V4_tag wide = lanes(7, 7, 7, 7);
    // 0x10000 * 0x10000 is 2^32, one more than a single lane can hold: the low word in x is 0 and
    // the high word in y is 1. The third source is there for the multiply-add that follows.
    V4_tag ints[3] = {lanes(0x10000, 0, 0, 0), lanes(0x10000, 0, 0, 0), lanes(5, 0, 0, 0)};
    scmComputeResultConstant_exc(EU_IMUL32, 1, 0, 0, &wide, ints);
    EXPECT_EQ(lane(wide, 0), 0u);
    EXPECT_EQ(lane(wide, 1), 1u);
    EXPECT_EQ(lane(wide, 2), 7u);
    scmComputeResultConstant_exc(0x84078000, 1, 0, 0, &wide, ints);
    EXPECT_EQ(lane(wide, 0), 5u) << "the multiply-add adds c.x";
    // The addend is widened with its sign before it is added: 2^32 + (-1) = 0xFFFFFFFF, so the
    // high word falls from 1 to 0. Without the sign extension the high word would be 2 - 1 larger
    // than the expected 0.
    ints[2] = lanes(static_cast<uint32_t>(-1), 0, 0, 0);
    scmComputeResultConstant_exc(0x84078000, 1, 0, 0, &wide, ints);
    EXPECT_EQ(lane(wide, 0), 0xFFFFFFFFu);
    EXPECT_EQ(lane(wide, 1), 0u) << "2^32 - 1 sign-extended carries into the high word";
    V4_tag dealt = lanes(0, 0, 0, 0);
    // Source 1 holds a two-bit lane index for each result lane, lowest bits first. 0x1B is 00 01
    // 10 11 in binary, so x takes index 3, y index 2, z index 1 and w index 0, which reverses the
    // lanes.
    V4_tag deal[3] = {lanes(10, 11, 12, 13), lanes(0x1B, 0, 0, 0), lanes(0, 0, 0, 0)};
    scmComputeResultConstant_exc(EU_DEALI, 0, 0, 0, &dealt, deal);
    EXPECT_EQ(lane(dealt, 0), 13u);
    EXPECT_EQ(lane(dealt, 1), 12u);
    EXPECT_EQ(lane(dealt, 2), 11u);
    EXPECT_EQ(lane(dealt, 3), 10u);
    // Some of these words yield nothing with whatever operands the row gives; FXTFL is here
    // because of its second operand 0x47c1, and FCMP because of condition code 7, which lies
    // outside 1 to 6.
    for (uint32_t word : {EU_FFTP, EU_FFB, EU_REPL, EU_SIN, EU_FXTFL, EU_FCMP}) {
        // Prefilled with 9 so that a lane the evaluator writes by mistake shows up.
        V4_tag untouched = lanes(9, 9, 9, 9);
        V4_tag s[3] = {lanes(1, 1, 1, 1), lanes(0x47c1, 0, 0, 0), lanes(0, 0, 0, 0)};
        scmComputeResultConstant_exc(word, 0, 7, 0, &untouched, s);
        EXPECT_EQ(lane(untouched, 0), 9u) << std::hex << word;
    }
}

// The folding refuses what yields no lane (the Part would return 0 with unwritten lanes,
// and SCCP would take them for a constant), and what is not made of immediates.
TEST(ConstantFoldingTest, RefusesWhatYieldsNoLaneOrReadsNoImmediate) {
    // Besides operations without a result, the list holds known operations with unusable
    // parameters: condition codes 7 and 0, and conversions whose second operand is not the 0x47c0
    // used in the tests that fold.
    const MIR_INST_EXC refused[] = {
        immediateInstruction(EU_FFTP, {floatBits(1.0f)}),
        immediateInstruction(EU_FFB, {8, 0}),
        immediateInstruction(EU_REPL, {8}),
        immediateInstruction(EU_FCMP, {floatBits(1.0f), floatBits(2.0f)}, 7),
        immediateInstruction(EU_ICMP, {1, 2}, 0),
        immediateInstruction(EU_FLTFX, {floatBits(1.0f), 0x47c1}),
        immediateInstruction(EU_FXTFL, {1, 0x7c0}),
        immediateInstruction(EU_FADD, {floatBits(1.0f)}),  // source 1 is no immediate
    };
    for (const MIR_INST_EXC& inst : refused) {
        EXPECT_EQ(foldInstruction(inst).status, 1) << std::hex << inst.opcodeWord;
    }
}

// The destination scale, then the destination modifiers, apply to the folded lanes; a
// move of a constant register forwards the operand unless it is scaled, saturated, biased,
// predicated or indexed.
TEST(ConstantFoldingTest, DestinationScaleAndModifiersAndTheMoveShortcut) {
    // The sum is 0.75 and the scale doubles it to 1.5. Saturating then gives 1.0, whereas
    // saturating first would leave 1.5, so this case tells the two orders apart. With bias and
    // scale instead, (1.5 - 0.5) * 2 = 2.0.
    MIR_INST_EXC scaled = immediateInstruction(EU_FADD, {floatBits(0.25f), floatBits(0.5f)});
    scaled.dst.shift = 1;
    scaled.dst.modifier = 0x01;
    EXPECT_EQ(foldInstruction(scaled).lanes[2], floatBits(1.0f));
    scaled.dst.modifier = 0x10;
    EXPECT_EQ(foldInstruction(scaled).lanes[0], floatBits(2.0f));
    // Read as a float, 0xFFFFFFFF is a NaN, which saturation would turn into 0. The unchanged bits
    // show that the step was skipped.
    MIR_INST_EXC integer = immediateInstruction(EU_IADD, {0xFFFFFFFF, 0});
    integer.dst.modifier = 0x01;
    EXPECT_EQ(foldInstruction(integer).lanes[0], 0xFFFFFFFFu) << "no saturate on integer results";
    MIR_INST_EXC move = immediateInstruction(EU_MOV, {});
    move.src[0].regKind = SCM_KIND_CONSTANT;
    move.src[0].regNo = scmRegNo(3, 2);
    // An unusual swizzle value, so that the memcmp below proves the whole operand was copied and
    // not just its kind and number.
    move.src[0].swizzle[1] = 7;
    MIR_SRC_REG out;
    std::memset(&out, 0, sizeof out);
    ASSERT_EQ(scmConstantFolding_exc(nullptr, &move, &out, 0), 0);
    EXPECT_EQ(std::memcmp(&out, &move.src[0], sizeof out), 0);
    // Returns the raw status: 1 for a refusal, but 0 when the move is still forwarded, as the FMOV
    // case below expects.
    const auto refusedMove = [](MIR_INST_EXC inst) {
        MIR_SRC_REG o;
        std::memset(&o, 0, sizeof o);
        return scmConstantFolding_exc(nullptr, &inst, &o, 0);
    };
    // Each variation starts again from the plain move, so a refusal has one cause. The biased case
    // only overwrites the modifier set just before it.
    MIR_INST_EXC changed = move;
    changed.dst.modifier = 0x01;
    EXPECT_EQ(refusedMove(changed), 1) << "saturated";
    changed.dst.modifier = 0x10;
    EXPECT_EQ(refusedMove(changed), 1) << "biased and scaled: the register cannot carry it";
    changed = move;
    // The last entry tested is number 3, so the check must not stop at the first predicate entry.
    changed.pred[3].present = 1;
    EXPECT_EQ(refusedMove(changed), 1) << "predicated";
    changed = move;
    changed.src[0].modifier = 1;
    EXPECT_EQ(refusedMove(changed), 1) << "negated";
    changed = move;
    changed.dst.regKind = SCM_KIND_PREDICATE;
    EXPECT_EQ(refusedMove(changed), 1) << "into a predicate";
    changed = move;
    changed.opcodeWord = EU_FMOV;
    // Only the saturate and bias bits matter to the shortcut; modifier 2 must not block it. The
    // scale added next does.
    changed.dst.modifier = 2;
    EXPECT_EQ(refusedMove(changed), 0) << "FMOV, an unrelated destination bit";
    changed.dst.shift = 1;
    EXPECT_EQ(refusedMove(changed), 1) << "FMOV with a scale";
}

// Slots of the float banks: a value already held is found; otherwise the first slot
// neither used nor defined is taken; without a value it is reserved as zero; with no
// slot left the value becomes an immediate.
TEST(ConstantFoldingTest, ConstantOperandsComeFromTheFloatBanks) {
    // make_unique value-initialises the record, so the masks and default values start at zero and
    // no slot is taken.
    auto info = std::make_unique<SCM_SHADER_INFO_EXC>();
    info->shaderVersion = 0xFFFF0300;
    SCM_CONST_GROUP_EXC& bank1 = info->constGroups[1];
    // The mask bit and the default value must name the same slot. Slot 6 is register 1, lane 2,
    // because 4 * 1 + 2 = 6.
    bank1.masks[SCM_CONST_DEFINED] = 1u << 6;
    info->constDefaults[1][1][2] = floatBits(0.75f);
    // Only lane x is looked up: slot 6 is found although the other three lanes appear nowhere in
    // the banks.
    const V4_tag value = lanes(floatBits(0.75f), 1, 2, 3);
    MIR_SRC_REG out;
    scmCreateOptConstSrc_exc(info.get(), &value, &out);
    EXPECT_EQ(out.regKind, SCM_KIND_CONSTANT);
    // The register number holds the bank from bit 14 upward and the slot below it.
    EXPECT_EQ(out.regNo, (1u << 14) | 6);
    EXPECT_EQ(bank1.masks[SCM_CONST_USED], 0u) << "nothing allocated";
    EXPECT_EQ(info->constGroups[0].masks[SCM_CONST_USED], 0u);

    // Each bank tracks 64 slots in two 32-bit words. Only the top bit of the second word is left
    // clear, so slot 63, register 15 lane 3, is the one choice in bank 0.
    info->constGroups[0].masks[SCM_CONST_USED] = 0xFFFFFFFF;
    info->constGroups[0].masks[SCM_CONST_USED + 1] = 0x7FFFFFFF;
    const V4_tag other = lanes(floatBits(2.5f), 0, 0, 0);
    scmCreateOptConstSrc_exc(info.get(), &other, &out);
    EXPECT_EQ(out.regNo, 63u) << "bank 0's last slot";
    EXPECT_EQ(info->constDefaults[0][15][3], floatBits(2.5f));
    EXPECT_EQ(info->constGroups[0].masks[SCM_CONST_DEFINED + 1], 0x80000000u);
    // Slot 63 was defined by the call before, so bank 0 is full and the search goes on to bank 1,
    // where slot 6 alone is taken. The null value reserves slot 0 and marks it in the zero mask as
    // well as the defined mask.
    scmCreateOptConstSrc_exc(info.get(), nullptr, &out);
    EXPECT_EQ(out.regNo, (1u << 14) | 0) << "bank 1's first free slot";
    EXPECT_EQ(bank1.masks[SCM_CONST_ZERO], 1u);
    EXPECT_EQ(bank1.masks[SCM_CONST_DEFINED], (1u << 6) | 1u);

    info->shaderVersion = 0xFFFF0400;
    scmCreateOptConstSrc_exc(info.get(), &value, &out);
    EXPECT_EQ(out.regKind, SCM_KIND_CONSTANT);
    EXPECT_EQ(out.regNo, 0u) << "later shader models name no slot";

    for (SCM_CONST_GROUP_EXC& group : info->constGroups) {
        // Filling both words in every group leaves no room, whichever bank is searched. The shader
        // version is still 0xFFFF0400 for the next call.
        group.masks[SCM_CONST_USED] = group.masks[SCM_CONST_USED + 1] = 0xFFFFFFFF;
    }
    // A value that no slot holds, so that the lookup cannot succeed before the lack of room is
    // noticed.
    const V4_tag fresh = lanes(floatBits(-7.0f), 0, 0, 0);
    scmCreateOptConstSrc_exc(info.get(), &fresh, &out);
    EXPECT_EQ(out.regKind, SCM_KIND_IMMEDIATE);
    EXPECT_EQ(out.regNo, floatBits(-7.0f));
    EXPECT_EQ(out.laneValues[0], floatBits(-7.0f));

    // The folding with the operand flag builds the operand of its result.
    info->shaderVersion = 0xFFFF0300;
    // 0.25 + 0.5 gives 0.75, which bank 1 still holds in slot 6. The operand is found there
    // although the used masks are full, because looking up a held value comes before allocation.
    // The version was set back first, as the later one yields register number 0.
    MIR_INST_EXC add = immediateInstruction(EU_FADD, {floatBits(0.25f), floatBits(0.5f)});
    ASSERT_EQ(scmConstantFolding_exc(info.get(), &add, &out, 1), 0);
    EXPECT_EQ(out.regKind, SCM_KIND_CONSTANT);
    EXPECT_EQ(out.regNo, (1u << 14) | 6);
}

// ---- every operation on edge values, against the MIR interpreter ---------------------------------------

const uint32_t kFloatEdges[] = {kPlusZero,  kMinusZero, floatBits(1.0f), floatBits(-1.0f), 0x7F7FFFFF, 0xFF7FFFFF,
                                0x00800000, 0x80800000, kPlusDenormal,   kMinusDenormal,   0x7F800000, 0xFF800000,
                                kQuietNan,  floatBits(2.5f), floatBits(-0.5f)};
// Includes the limits of both integer kinds, and 31 and 32, the last shift count within a word and
// the first beyond it.
const uint32_t kIntegerEdges[] = {0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 31, 32, 0x12345678};

// Within the tolerance the interpreter states for RCP, RSQ, LOG and EXP: the same class
// (NaN, infinity, zero) and a relative difference below 2^-20.
bool closeEnough(uint32_t a, uint32_t b) {
    const float fa = floatOf(a), fb = floatOf(b);
    if (std::isnan(fa) || std::isnan(fb) || std::isinf(fa) || std::isinf(fb) || fa == 0 || fb == 0) {
        // Special values need the same bits, except that any NaN matches any NaN and the sign of a
        // zero is ignored. Infinities therefore have to agree in sign.
        return a == b || (std::isnan(fa) && std::isnan(fb)) || (fa == 0 && fb == 0);
    }
    // The allowance is relative to the second argument, the interpreter's value. Around 1.0 it is
    // 2^-20, which is eight steps of a float there.
    return std::fabs(fa - fb) <= std::fabs(fb) * 0x1p-20f;
}

struct OperationRow {
    uint32_t word;
    // How many operands the sweep varies, from one to three.
    uint32_t sources;
    // Chooses the table of edge values by the kind of the operands. FXTFL therefore counts as
    // integer although its result is a float.
    bool integer;
    // Compares through closeEnough instead of bit for bit.
    bool approximate;
};

// Every operation of the evaluator that the interpreter models, on the edge values: lane x
// of the folding equals what the interpreter writes.
TEST(ConstantFoldingTest, EveryOperationOnEdgeValuesAgreesWithTheInterpreter) {
    const OperationRow rows[] = {
        {EU_FMOV, 1, false, false},   {EU_MOV, 1, false, false},    {EU_MOVIMM, 1, false, false},
        {EU_FRC, 1, false, false},    {EU_ROUND_NE, 1, false, false}, {EU_ROUND_Z, 1, false, false},
        {EU_ROUND_PI, 1, false, false}, {EU_ROUND_NI, 1, false, false}, {EU_RCP, 1, false, true},
        {EU_RSQ, 1, false, true},     {EU_LOG, 1, false, true},     {EU_EXP, 1, false, true},
        {EU_FMAD, 3, false, false},   {EU_SEL, 3, false, false},    {EU_FADD, 2, false, false},
        {EU_FMUL, 2, false, false},   {EU_CLAMP, 2, false, false},  {EU_MAX, 2, false, false},
        {EU_MIN, 2, false, false},    {EU_FCMP, 2, false, false},   {EU_FLTFX, 2, false, false},
        {EU_FXTFL, 2, true, false},   {EU_IMUL32, 2, true, false},  {EU_ICMP, 2, true, false},
        {EU_ICMPI, 2, true, false},   {EU_SHL, 2, true, false},     {EU_SHLI, 2, true, false},
        {EU_SHR, 2, true, false},     {EU_SHRI, 2, true, false},    {EU_IMAX, 2, true, false},
        {EU_IMAXI, 2, true, false},   {EU_IMIN, 2, true, false},    {EU_IMINI, 2, true, false},
        {EU_ICLAMP, 2, true, false},  {EU_ICLAMPI, 2, true, false}, {EU_NOR, 2, true, false},
        {EU_NORI, 2, true, false},    {EU_AND, 2, true, false},     {EU_ANDI, 2, true, false},
        {EU_OR, 2, true, false},      {EU_ORI, 2, true, false},     {EU_XOR, 2, true, false},
        {EU_XORI, 2, true, false},    {EU_IADD, 2, true, false},    {EU_IADDI, 2, true, false},
        {EU_ISUB, 2, true, false},    {EU_ISUBI, 2, true, false},
    };
    // Counts the comparisons made, so that a change that empties one of the loops for all rows
    // cannot pass unnoticed.
    uint32_t compared = 0;
    for (const OperationRow& row : rows) {
        std::vector<uint32_t> values(row.integer ? std::begin(kIntegerEdges) : std::begin(kFloatEdges),
                                     row.integer ? std::end(kIntegerEdges) : std::end(kFloatEdges));
        // Conversions get a fixed second operand, since the folding refuses some other values
        // there and a refusal would end the test.
        const bool conversion = row.word == EU_FLTFX || row.word == EU_FXTFL;
        const bool compare = row.word == EU_FCMP || row.word == EU_ICMP || row.word == EU_ICMPI;
        // This opcode bit marks the words that are also run with a shift of source 0; the others
        // run with shift 0 only.
        const bool shiftable = (row.word & 0x80000) != 0;
        for (uint32_t signedness = 0; signedness < 2; ++signedness) {
            // Comparisons run through the six condition codes. Other operations make one pass with
            // code 0.
            for (uint32_t code = compare ? 1 : 0; code <= (compare ? 6u : 0u); ++code) {
                for (const int32_t shift : shiftable ? std::vector<int32_t>{0, 5, -31, 31} : std::vector<int32_t>{0}) {
                    for (size_t i = 0; i < values.size(); ++i) {
                        for (size_t j = 0; j < (row.sources > 1 ? values.size() : 1); ++j) {
                            // Stepping by three keeps the three-operand rows small: 5 of the 15
                            // float values are used as source 2, giving 15 * 15 * 5 = 1125
                            // combinations for each signedness. Those five still include a zero, a
                            // denormal and a NaN.
                            for (size_t k = 0; k < (row.sources > 2 ? values.size() : 1); k += (row.sources > 2 ? 3 : 1)) {
                                std::vector<uint32_t> operands = {values[i]};
                                if (row.sources > 1) {
                                    operands.push_back(conversion ? 0x47c0 : values[j]);
                                }
                                if (row.sources > 2) {
                                    operands.push_back(values[k]);
                                }
                                MIR_INST_EXC inst = immediateInstruction(row.word, operands, code, signedness != 0);
                                inst.immShift = static_cast<uint32_t>(shift);
                                const Folded folded = foldInstruction(inst);
                                // A new interpreter for each instruction, so that no register
                                // written by an earlier one can be mistaken for a result.
                                kqgtest::MirInterpreter interpreter;
                                // The run has to succeed first; otherwise the register read below
                                // would not hold this instruction's result.
                                ASSERT_TRUE(interpreter.run(&inst)) << std::hex << row.word;
                                const uint32_t expected = interpreter.get(SCM_KIND_GENERAL, kFoldDst);
                                ASSERT_EQ(folded.status, 0) << std::hex << row.word;
                                // Which of two NaN operands a float operation passes on is the host
                                // compiler's choice of operand order, so any NaN matches a NaN there.
                                const bool bothNan = !row.integer && std::isnan(floatOf(folded.lanes[0])) &&
                                                     std::isnan(floatOf(expected));
                                // Approximate rows allow a small relative difference. The rest
                                // need equal bits, or a NaN on both sides where the row works on
                                // floats.
                                const bool agree = row.approximate ? closeEnough(folded.lanes[0], expected)
                                                                   : folded.lanes[0] == expected || bothNan;
                                EXPECT_TRUE(agree) << std::hex << "word 0x" << row.word << " signed " << signedness
                                                   << " code " << code << " shift " << std::dec << shift << std::hex
                                                   << " operands 0x" << operands[0] << (operands.size() > 1 ? " 0x" : "")
                                                   << (operands.size() > 1 ? operands[1] : 0) << ": folded 0x"
                                                   << folded.lanes[0] << ", interpreter 0x" << expected;
                                ++compared;
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(compared, 0u);
}

// The operations the interpreter does not model, against values computed here.
TEST(ConstantFoldingTest, OperationsOutsideTheInterpreterAgainstValuesComputedHere) {
    for (const uint32_t a : kIntegerEdges) {
        for (const uint32_t b : kIntegerEdges) {
            // Expects the low 32 bits of the full product: 0x80000000 * 1 stays 0x80000000, which
            // a cut to 24 bits would turn into 0. Lane y is read here and lane x below, as the
            // result fills more than one lane.
            EXPECT_EQ(foldInstruction(immediateInstruction(EU_IMUL24, {a, b})).lanes[1], a * b);
            EXPECT_EQ(foldInstruction(immediateInstruction(EU_IMUL24I, {a, b})).lanes[0], a * b);
            // Sign-extends the low half: 0xFFFFFFFF becomes -1, and 0x80000000 becomes 0 because
            // its low half is empty. The immediate form below runs unsigned and masks the halves
            // instead.
            const auto s16 = [](uint32_t v) { return static_cast<int32_t>(static_cast<int16_t>(v & 0xFFFF)); };
            EXPECT_EQ(foldInstruction(immediateInstruction(EU_IMUL16, {a, b}, 0, true)).lanes[0],
                      static_cast<uint32_t>(s16(a) * s16(b)));
            EXPECT_EQ(foldInstruction(immediateInstruction(EU_IMUL16I, {a, b})).lanes[0], (a & 0xFFFF) * (b & 0xFFFF));
            for (uint32_t code = 1; code <= 6; ++code) {
                // IB folds to the same truth value as ICMP under the same code, so the compare
                // already checked against the interpreter serves as the reference.
                EXPECT_EQ(foldInstruction(immediateInstruction(EU_IB, {a, b}, code, true)).lanes[0],
                          foldInstruction(immediateInstruction(EU_ICMP, {a, b}, code, true)).lanes[0]);
            }
        }
    }
    for (const uint32_t a : kFloatEdges) {
        for (const uint32_t b : kFloatEdges) {
            for (const uint32_t c : kFloatEdges) {
                // The folding flushes denormal inputs, so the reference has to flush them as well
                // before it calculates.
                const float fa = floatOf(scmFlush_exc(a)), fb = floatOf(scmFlush_exc(b)), fc = floatOf(scmFlush_exc(c));
                // Each step is rounded to single precision on its own, in the order multiply,
                // halve, add. For 2.5, -0.5 and 2.5 that is -1.25, then -0.625, then 1.875.
                const float product = fa * fb;
                const float half = product * 0.5f;
                const uint32_t expected = floatBits(half + fc);
                const uint32_t folded = foldInstruction(immediateInstruction(EU_FMAD2, {a, b, c})).lanes[3];
                EXPECT_TRUE(folded == expected || (std::isnan(floatOf(folded)) && std::isnan(floatOf(expected))))
                    << std::hex << a << " " << b << " " << c;
            }
            for (uint32_t code = 1; code <= 6; ++code) {
                // B_REG is held to FCMP in the same way as IB is to ICMP above.
                EXPECT_EQ(foldInstruction(immediateInstruction(EU_B_REG, {a, b}, code)).lanes[0],
                          foldInstruction(immediateInstruction(EU_FCMP, {a, b}, code)).lanes[0]);
            }
        }
        // ROUND, RSQ, LOG and EXP through the landed host routines.
        const uint32_t flushed = scmFlush_exc(a);
        EXPECT_EQ(foldInstruction(immediateInstruction(EU_ROUND_NE, {a})).lanes[0], floatBits(scmRoundToNE_exc(floatOf(flushed))));
        // The folded value is the reciprocal of what scmCpuRsq_exc returns, so the reference has
        // to divide too. These four checks compare bits with no tolerance, unlike the sweep
        // against the interpreter.
        EXPECT_EQ(foldInstruction(immediateInstruction(EU_RSQ, {a})).lanes[0], floatBits(1.0f / floatOf(scmCpuRsq_exc(flushed))));
        EXPECT_EQ(foldInstruction(immediateInstruction(EU_LOG, {a})).lanes[0], scmCpuLog_exc(flushed));
        EXPECT_EQ(foldInstruction(immediateInstruction(EU_EXP, {a})).lanes[0], scmCpuExp_exc(flushed));
    }
}

}  // namespace
