/*
 * Checks the evaluator of constant instructions bit by bit, one instruction at a time and with no
 * program around it. instruction() packs immediates into a descriptor, evaluate() fills both
 * results with a marker and calls scmHIRCalcConstant, and expectEach() compares the answer and the
 * lanes with values written out by hand or computed through rounded(). Lanes travel as 32-bit
 * words, so -0, NaN and denormals stay distinct where a float comparison would merge or reject
 * them. Rows with two results and the NaN quotient have loops of their own, and the last test
 * calls the flush of denormal sources directly.
 */
#include "compiler/optimize/hir_constant_evaluation.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "compiler/ir/hir_records.h"
#include "compiler/support/hir_evaluator.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace hir_constant_evaluation_test {

namespace {

using kqgtest::floatLane;
using kqgtest::floatLanes;
using kqgtest::Lanes;
using kqgtest::repeatedLane;

// A true comparison sets all 32 bits. The same word is expected as quotient and remainder of a
// division by zero, and from an arithmetic shift that leaves nothing but sign bits.
constexpr uint32_t kTrue = 0xFFFFFFFFu;
// Put into both results before the call: a lane still holding it was not written, which tells an
// untouched result from one that was set to zero.
constexpr uint32_t kUntouched = 0xDEADBEEFu;
constexpr uint32_t kNaN = 0x7FC00000u;
// Exponent bits zero and mantissa bits not zero make a denormal, here a positive one and below it
// a negative one. Flushing must turn them into +0 and -0.
constexpr uint32_t kDenormal = 0x00000003u;
constexpr uint32_t kNegativeDenormal = 0x80400000u;

// Each step of the expected values rounded to single precision on its own.
float rounded(float value) {
    // The volatile store forces the value into a 32-bit float, so the compiler can neither keep
    // extra precision nor fuse a product with the sum after it. Without it an expected value could
    // differ from step-by-step rounding in its last bit.
    volatile float stored = value;
    return stored;
}

Lanes allFloat(float value) { return repeatedLane(floatLane(value)); }

// Sources fill the slots from 0 upwards and each sets its own presence flag, because the evaluator
// stops at the first source without one. Selectors are not set: the lane-wise rows expect lane n
// of the result from lane n of the sources.
INSTR_DESCRIPTOR instruction(uint32_t opcode, std::initializer_list<Lanes> sources) {
    INSTR_DESCRIPTOR inst{};
    inst.opcode = opcode;
    inst.instFlags = SCM_HIR_HAS_DST;
    uint32_t s = 0;
    for (const Lanes& lanes : sources) {
        inst.src[s].regType = SCM_HIR_IMMEDIATE;
        // Copying bytes keeps NaN payloads and denormals exactly as the test wrote them.
        std::memcpy(inst.src[s].srcValue, lanes.data(), sizeof inst.src[s].srcValue);
        inst.instFlags |= scmHirHasSrc(s);
        ++s;
    }
    return inst;
}

Lanes lanesOf(const V4_tag& value) {
    Lanes lanes{};
    std::memcpy(lanes.data(), value.e, sizeof value.e);
    return lanes;
}

// An answer of 1 means the instruction was computed. With 0 it was refused, and both results must
// still hold the marker.
struct Evaluated {
    int answer;
    Lanes result, result2;
};

Evaluated evaluate(INSTR_DESCRIPTOR inst) {
    V4_tag result{};
    V4_tag result2{};
    const Lanes untouched = repeatedLane(kUntouched);
    std::memcpy(result.e, untouched.data(), sizeof result.e);
    std::memcpy(result2.e, untouched.data(), sizeof result2.e);
    // The first argument is null, so the rows tested here have to be computable from the
    // descriptor alone.
    const int answer = scmHIRCalcConstant(nullptr, &inst, &result, &result2);
    return {answer, lanesOf(result), lanesOf(result2)};
}

struct Case {
    const char* name;
    INSTR_DESCRIPTOR inst;
    Lanes expected;
};

// For rows with one destination: the second result must keep its marker, so a row that also writes
// there fails. The name goes into each message because the loop hides which case went wrong.
void expectEach(const std::initializer_list<Case>& cases) {
    for (const Case& c : cases) {
        const Evaluated out = evaluate(c.inst);
        EXPECT_EQ(out.answer, 1) << c.name;
        EXPECT_EQ(out.result, c.expected) << c.name;
        EXPECT_EQ(out.result2, repeatedLane(kUntouched)) << c.name << ": one destination";
    }
}

// Each descriptor carries two valid float sources, so a refusal comes from the opcode and not from
// missing operands. The numbers 316 and 400 lie past the end of the table and need a range check
// before any lookup.
TEST(HirConstantEvaluation, OpcodesOutsideTheTableAreNotComputed) {
    // deriv_rtx, sample, the D3D9 add and mul, a declaration, countbits, beyond the table.
    for (uint32_t opcode : {139u, 197u, 2u, 5u, 0u, 216u, 134u, 216u + 100u, 400u, 159u}) {
        const Evaluated out = evaluate(instruction(opcode, {allFloat(1.0f), allFloat(2.0f)}));
        EXPECT_EQ(out.answer, 0) << opcode;
        EXPECT_EQ(out.result, repeatedLane(kUntouched)) << opcode;
        EXPECT_EQ(out.result2, repeatedLane(kUntouched)) << opcode;
    }
}

TEST(HirConstantEvaluation, DotProductsRoundEachStepAndFillEveryLane) {
    const float a[4] = {1e8f, 3.0f, -1e8f, 0.1f};
    const float b[4] = {1.0f, 0.3f, 1.0f, 7.0f};
    const float p[4] = {rounded(a[0] * b[0]), rounded(a[1] * b[1]), rounded(a[2] * b[2]), rounded(a[3] * b[3])};
    const float dp2 = rounded(p[0] + p[1]);
    const float dp3 = rounded(dp2 + p[2]);
    const float dp4 = rounded(dp3 + p[3]);
    const Lanes sa = floatLanes(a[0], a[1], a[2], a[3]);
    const Lanes sb = floatLanes(b[0], b[1], b[2], b[3]);
    // The first row is 1*4 + 2*5 + 3*6 = 32. Its w lanes hold 9 so that a dp3 reading the fourth
    // lane would give 113.
    expectEach({
        {"dp3", instruction(144, {floatLanes(1, 2, 3, 9), floatLanes(4, 5, 6, 9)}), allFloat(32.0f)},
        {"dp2 rounded", instruction(143, {sa, sb}), allFloat(dp2)},
        {"dp3 rounded", instruction(144, {sa, sb}), allFloat(dp3)},
        {"dp4 rounded", instruction(145, {sa, sb}), allFloat(dp4)},
    });
}

TEST(HirConstantEvaluation, FloatRowsRoundEveryStep) {
    const float x = 1.0f + 1.0f / 4096;  // x * x lies half-way: the product rounds to even
    // With x = 1 + 2^-12 the exact square is 1 + 2^-11 + 2^-24, and rounding drops the last term.
    // Adding y = -(1 + 2^-11) then gives 0, where a fused multiply-add would give 2^-24.
    const float product = rounded(x * x);
    const float y = -(1.0f + 1.0f / 2048);
    // Edge lanes sit among the plain ones: 16777216 + 1 falls back to 16777216, 1e30 * 1e30
    // overflows to infinity, division by zero gives an infinity with the numerator's sign, and
    // frc(-1.25) is -1.25 - (-2) = 0.75.
    expectEach({
        {"mad two roundings", instruction(178, {allFloat(x), allFloat(x), allFloat(y)}), allFloat(rounded(product + y))},
        {"add", instruction(128, {floatLanes(0.1f, 1e30f, -2.5f, 16777216.0f), floatLanes(0.2f, -1e30f, 2.5f, 1.0f)}),
         floatLanes(rounded(0.1f + 0.2f), 0.0f, 0.0f, 16777216.0f)},
        {"mul", instruction(184, {floatLanes(0.1f, 3.0f, -0.0f, 1e30f), floatLanes(0.3f, 0.5f, 5.0f, 1e30f)}),
         floatLanes(rounded(0.1f * 0.3f), 1.5f, -0.0f, std::numeric_limits<float>::infinity())},
        {"div", instruction(142, {floatLanes(1.0f, 1.0f, 6.0f, -1.0f), floatLanes(3.0f, 0.0f, -4.0f, 0.0f)}),
         floatLanes(rounded(1.0f / 3.0f), std::numeric_limits<float>::infinity(), -1.5f,
                -std::numeric_limits<float>::infinity())},
        {"frc", instruction(154, {floatLanes(-1.25f, 2.75f, 0.0f, -3.0f)}), floatLanes(0.75f, 0.75f, 0.0f, 0.0f)},
        {"round_ni", instruction(193, {floatLanes(-1.5f, 1.5f, -0.25f, 2.0f)}), floatLanes(-2.0f, 1.0f, -1.0f, 2.0f)},
        {"round_pi", instruction(194, {floatLanes(-1.5f, 1.5f, 0.25f, 2.0f)}), floatLanes(-1.0f, 2.0f, 1.0f, 2.0f)},
        {"round_z", instruction(195, {floatLanes(-1.5f, 1.5f, 0.75f, -2.0f)}), floatLanes(-1.0f, 1.0f, 0.0f, -2.0f)},
        {"round_ne", instruction(192, {floatLanes(-1.25f, 1.75f, 2.25f, 3.0f)}), floatLanes(-1.0f, 2.0f, 2.0f, 3.0f)},
        {"exp", instruction(153, {floatLanes(3.0f, 0.0f, -1.0f, 10.0f)}), floatLanes(8.0f, 1.0f, 0.5f, 1024.0f)},
        {"log", instruction(175, {floatLanes(8.0f, 1.0f, 0.5f, 1024.0f)}), floatLanes(3.0f, 0.0f, -1.0f, 10.0f)},
        {"sqrt", instruction(203, {floatLanes(16.0f, 0.25f, 1.0f, 4.0f)}), floatLanes(4.0f, 0.5f, 1.0f, 2.0f)},
        {"rsq", instruction(196, {floatLanes(16.0f, 0.25f, 1.0f, 4.0f)}), floatLanes(0.25f, 2.0f, 1.0f, 0.5f)},
    });
}

// The rounding rows give what the EU's rounding gives: ties to even, a zero keeping its
// operand's sign, and frc(-0) = -0 - floor(-0) = +0.
TEST(HirConstantEvaluation, RoundingTiesToEvenAndKeepsTheSignOfZero) {
    // The comparison is on bits, so rounding through an integer and back would fail here: -0.375
    // must give 0x80000000 and not 0. In the denormal row the sources become -0 first and then
    // round to themselves.
    expectEach({
        {"round_ne ties", instruction(192, {floatLanes(-0.5f, 2.5f, -1.5f, 0.5f)}), floatLanes(-0.0f, 2.0f, -2.0f, 0.0f)},
        {"round_ne to -0", instruction(192, {floatLanes(-0.375f, -0.0f, 1.125f, -3.0625f)}),
         floatLanes(-0.0f, -0.0f, 1.0f, -3.0f)},
        {"round_z to -0", instruction(195, {floatLanes(-0.9375f, -0.0f, 0.9375f, -1.0f)}), floatLanes(-0.0f, -0.0f, 0.0f, -1.0f)},
        {"round_pi to -0", instruction(194, {floatLanes(-0.5f, -0.0f, 0.5f, -1.5f)}), floatLanes(-0.0f, -0.0f, 1.0f, -1.0f)},
        {"round_ni of -0", instruction(193, {floatLanes(-0.0f, 0.0f, -0.5f, 0.5f)}), floatLanes(-0.0f, 0.0f, -1.0f, 0.0f)},
        {"negative denormals flush to -0", instruction(192, {{0x80000001u, kNegativeDenormal, kDenormal, 0}}),
         floatLanes(-0.0f, -0.0f, 0.0f, 0.0f)},
        {"frc of zeros", instruction(154, {floatLanes(-0.0f, 0.0f, -0.25f, 0.25f)}), floatLanes(0.0f, 0.0f, 0.75f, 0.25f)},
    });
}

// The lanes are tested with isnan because sign and payload of a NaN made by a division depend on
// the processor, so no fixed bit pattern can be expected.
TEST(HirConstantEvaluation, ZeroDividedByZeroIsNaN) {
    const Evaluated out = evaluate(instruction(142, {allFloat(0.0f), allFloat(-0.0f)}));
    EXPECT_EQ(out.answer, 1);
    for (uint32_t lane : out.result) {
        float value = 0;
        std::memcpy(&value, &lane, sizeof value);
        EXPECT_TRUE(std::isnan(value)) << std::hex << lane;
    }
}

// Lanes 0 to 2 put the NaN first, second and on both sides, while lane 3 compares 2 with 2. With a
// NaN eq, lt and ge are false and ne is true, so ne stays the exact opposite of eq. The two zeros
// count as equal.
TEST(HirConstantEvaluation, ComparesAreOrdered) {
    const Lanes nan = {kNaN, floatLane(1.0f), kNaN, floatLane(2.0f)};
    const Lanes other = {floatLane(1.0f), kNaN, kNaN, floatLane(2.0f)};
    expectEach({
        {"eq", instruction(152, {nan, other}), {0, 0, 0, kTrue}},
        {"ne", instruction(185, {nan, other}), {kTrue, kTrue, kTrue, 0}},
        {"lt", instruction(177, {nan, other}), {0, 0, 0, 0}},
        {"ge", instruction(157, {nan, other}), {0, 0, 0, kTrue}},
        {"lt ordered", instruction(177, {floatLanes(-1, 2, -0.0f, 3), floatLanes(1, 2, 0, -3)}), {kTrue, 0, 0, 0}},
        {"ge zeros", instruction(157, {floatLanes(-0.0f, 0, 1, -1), floatLanes(0, -0.0f, 2, -2)}), {kTrue, kTrue, 0, kTrue}},
    });
}

// Both rows behave like "a compares ahead of b ? a : b". A NaN in a fails the comparison and gives
// b = 1; a NaN in b fails it too and gives the NaN. Swapping the operands would therefore change
// the result.
TEST(HirConstantEvaluation, MinimumAndMaximumAnswerTheSecondWhenUnordered) {
    const Lanes a = {kNaN, floatLane(1.0f), floatLane(-2.0f), floatLane(5.0f)};
    const Lanes b = {floatLane(1.0f), kNaN, floatLane(3.0f), floatLane(4.0f)};
    expectEach({
        {"min", instruction(179, {a, b}), {floatLane(1.0f), kNaN, floatLane(-2.0f), floatLane(4.0f)}},
        {"max", instruction(180, {a, b}), {floatLane(1.0f), kNaN, floatLane(3.0f), floatLane(5.0f)}},
    });
}

// Values are cut towards zero and clamped to the target's range, and NaN gives 0; a plain C++ cast
// is undefined for such inputs. Back to float, ties go to even: 16777217 becomes 16777216 and
// 16777219 becomes 16777220.
TEST(HirConstantEvaluation, ConversionsSaturate) {
    const float inf = std::numeric_limits<float>::infinity();
    expectEach({
        {"ftoi", instruction(155, {floatLanes(3e9f, -3e9f, -2.75f, 2.75f)}), {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 2}},
        {"ftoi NaN", instruction(155, {{kNaN, floatLane(inf), floatLane(-inf), kDenormal}}), {0, 0x7FFFFFFFu, 0x80000000u, 0}},
        {"ftou", instruction(156, {floatLanes(-0.5f, 3e9f, 5e9f, 2.75f)}), {0, 3000000000u, 0xFFFFFFFFu, 2}},
        {"ftou NaN", instruction(156, {{kNaN, floatLane(-inf), floatLane(inf), floatLane(-0.0f)}}), {0, 0, 0xFFFFFFFFu, 0}},
        {"itof", instruction(171, {{0xFFFFFFFDu, 16777217u, 0x80000000u, 0}}),
         floatLanes(-3.0f, 16777216.0f, -2147483648.0f, 0.0f)},
        {"utof", instruction(214, {{0xFFFFFFFFu, 16777219u, 3, 0x80000000u}}),
         floatLanes(4294967296.0f, 16777220.0f, 3.0f, 2147483648.0f)},
    });
}

// As signed numbers a is {max, -1, 5, min} and b is {1, 1, -5, min}. Lane 1 separates signed from
// unsigned rows: -1 >= 1 is false for ige, while 0xFFFFFFFF >= 1 is true for uge. In imad
// 0x7FFFFFFF * 2 + 3 wraps to 1, and ineg leaves the minimum as it is.
TEST(HirConstantEvaluation, IntegerRowsWrap) {
    const Lanes a = {0x7FFFFFFFu, 0xFFFFFFFFu, 5, 0x80000000u};
    const Lanes b = {1, 1, 0xFFFFFFFBu, 0x80000000u};
    expectEach({
        {"iadd", instruction(158, {a, b}), {0x80000000u, 0, 0, 0}},
        {"imad", instruction(163, {a, repeatedLane(2), repeatedLane(3)}), {1, 1, 13, 3}},
        {"umad", instruction(210, {a, repeatedLane(2), repeatedLane(3)}), {1, 1, 13, 3}},
        {"ineg", instruction(168, {a}), {0x80000001u, 1, 0xFFFFFFFBu, 0x80000000u}},
        {"ieq", instruction(160, {a, b}), {0, 0, 0, kTrue}},
        {"ine", instruction(167, {a, b}), {kTrue, kTrue, kTrue, 0}},
        {"ige", instruction(161, {a, b}), {kTrue, 0, kTrue, kTrue}},
        {"ilt", instruction(162, {a, b}), {0, kTrue, 0, 0}},
        {"uge", instruction(208, {a, b}), {kTrue, kTrue, 0, kTrue}},
        {"ult", instruction(207, {a, b}), {0, 0, kTrue, 0}},
        {"imax", instruction(164, {a, b}), {0x7FFFFFFFu, 1, 5, 0x80000000u}},
        {"imin", instruction(165, {a, b}), {1, 0xFFFFFFFFu, 0xFFFFFFFBu, 0x80000000u}},
        {"umax", instruction(211, {a, b}), {0x7FFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFBu, 0x80000000u}},
        {"umin", instruction(212, {a, b}), {1, 1, 5, 0x80000000u}},
        {"and", instruction(129, {a, b}), {1, 1, 1, 0x80000000u}},
        {"or", instruction(188, {a, b}), {0x7FFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x80000000u}},
        {"xor", instruction(215, {a, b}), {0x7FFFFFFEu, 0xFFFFFFFEu, 0xFFFFFFFEu, 0}},
        {"not", instruction(187, {a}), {0x80000000u, 0, 0xFFFFFFFAu, 0x7FFFFFFFu}},
    });
}

// A count of 33 shifts by 1, and 32 or 64 shifts by 0. C++ leaves shifts by 32 or more undefined,
// so the count has to be masked before shifting.
TEST(HirConstantEvaluation, ShiftCountsAreTakenModulo32) {
    expectEach({
        {"ishl", instruction(169, {repeatedLane(1), {33, 1, 2, 3}}), {2, 2, 4, 8}},
        {"ishr", instruction(170, {repeatedLane(0x80000000u), {33, 31, 32, 0}}), {0xC0000000u, kTrue, 0x80000000u, 0x80000000u}},
        {"ushr", instruction(213, {repeatedLane(0x80000000u), {33, 31, 32, 64}}), {0x40000000u, 1, 0x80000000u, 0x80000000u}},
    });
}

// The multiplications give the high word first and the low word second: unsigned 0xFFFFFFFF * 2 is
// 0x1FFFFFFFE, so 1 and 0xFFFFFFFE. udiv gives quotient then remainder, 7 / 2 being 3 and 1, and
// sincos gives the sine first.
TEST(HirConstantEvaluation, TwoDestinationRowsWriteBoth) {
    // Hides the outer Case, which has room for one expected result.
    struct Case {
        const char* name;
        INSTR_DESCRIPTOR inst;
        Lanes result, result2;
    };
    const Case cases[] = {
        {"imul", instruction(166, {{0x7FFFFFFFu, 0xFFFFFFFFu, 0x80000000u, 3}, {2, 2, 0x80000000u, 5}}),
         {0, 0xFFFFFFFFu, 0x40000000u, 0}, {0xFFFFFFFEu, 0xFFFFFFFEu, 0, 15}},
        {"umul", instruction(209, {{0xFFFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 3}, {2, 2, 0xFFFFFFFFu, 5}}),
         {1, 1, 0xFFFFFFFEu, 0}, {0xFFFFFFFEu, 0, 1, 15}},
        {"udiv", instruction(206, {repeatedLane(7), {2, 0, 3, 0}}), {3, kTrue, 2, kTrue}, {1, kTrue, 1, kTrue}},
        {"sincos", instruction(205, {floatLanes(0.0f, 1.0f, -2.0f, 3.0f)}),
         floatLanes(0.0f, std::sin(1.0f), std::sin(-2.0f), std::sin(3.0f)),
         floatLanes(1.0f, std::cos(1.0f), std::cos(-2.0f), std::cos(3.0f))},
    };
    // expectEach() cannot serve here, since it demands that the second result stays unwritten.
    for (const Case& c : cases) {
        const Evaluated out = evaluate(c.inst);
        EXPECT_EQ(out.answer, 1) << c.name;
        EXPECT_EQ(out.result, c.result) << c.name;
        EXPECT_EQ(out.result2, c.result2) << c.name;
    }
}

// Float rows read denormal sources as zeros of their sign; moves, selects and integer rows
// keep the bits; results are not flushed; the instruction itself is not changed.
TEST(HirConstantEvaluation, FloatRowsFlushDenormalSources) {
    const Lanes denormals = {kDenormal, kNegativeDenormal, kDenormal, kNegativeDenormal};
    // In add, lane 1 is -0 + 0 = +0 and lane 3 is -0 + -0 = -0. The movc condition is tested on
    // its bits, so 0x80000000 selects the first value although it is -0 as a float. The last row
    // gives about 1e-40, a denormal that must survive as a result.
    expectEach({
        {"add", instruction(128, {denormals, floatLanes(0.0f, 0.0f, 1.0f, -0.0f)}), floatLanes(0.0f, 0.0f, 1.0f, -0.0f)},
        {"mul", instruction(184, {denormals, allFloat(1e30f)}), floatLanes(0.0f, -0.0f, 0.0f, -0.0f)},
        {"eq", instruction(152, {denormals, allFloat(0.0f)}), repeatedLane(kTrue)},
        {"ftoi", instruction(155, {denormals}), repeatedLane(0)},
        {"mov", instruction(182, {denormals}), denormals},
        {"D3D9 mov", instruction(1, {denormals}), denormals},
        {"movc", instruction(183, {{1, 0, 0x80000000u, 0}, denormals, repeatedLane(7)}), {kDenormal, 7, kDenormal, 7}},
        {"iadd", instruction(158, {denormals, repeatedLane(0)}), denormals},
        {"denormal result", instruction(184, {allFloat(1e-20f), allFloat(1e-20f)}), allFloat(rounded(1e-20f * 1e-20f))},
    });
    INSTR_DESCRIPTOR inst = instruction(128, {denormals, denormals});
    evaluate(inst);
    EXPECT_EQ(inst.src[0].srcValue[0], kDenormal);
}

// The sources copied end at the first absent one: what a later slot holds is not read.
TEST(HirConstantEvaluation, SourcesAfterTheFirstAbsentOneReadAsZero) {
    // The third source is still flagged and holds 4, but it comes after the gap. The row computes
    // 2 * 0 + 0 = 0; zeroing the absent source alone would give 4.
    INSTR_DESCRIPTOR inst = instruction(178, {allFloat(2.0f), allFloat(3.0f), allFloat(4.0f)});
    inst.instFlags &= ~scmHirHasSrc(1);
    const Evaluated out = evaluate(inst);
    EXPECT_EQ(out.answer, 1);
    EXPECT_EQ(out.result, allFloat(0.0f));
}

TEST(HirConstantEvaluation, FlushingKeepsEverythingButDenormals) {
    VSSOURCE_tag sources[3] = {};
    // The first row holds denormals, up to the largest of either sign. The second starts with the
    // smallest normal number and has a quiet NaN, a signalling NaN and -infinity, whose bits must
    // all survive.
    const Lanes lanes[3] = {{kDenormal, kNegativeDenormal, 0x007FFFFFu, 0x807FFFFFu},
                            {0x00800000u, kNaN, 0x7F800001u, 0xFF800000u},
                            {0x80000000u, 0, floatLane(1.0f), 0x00000001u}};
    for (uint32_t i = 0; i < 3; ++i) {
        std::memcpy(sources[i].srcValue, lanes[i].data(), sizeof sources[i].srcValue);
    }
    // The count of 2 covers sources 0 and 1. Source 2 lies outside it and must keep its denormal
    // 0x00000001.
    scmFlushAllFloatSources(sources, 2);
    const Lanes expected[3] = {{0, 0x80000000u, 0, 0x80000000u}, lanes[1], lanes[2]};
    for (uint32_t i = 0; i < 3; ++i) {
        Lanes got{};
        std::memcpy(got.data(), sources[i].srcValue, sizeof sources[i].srcValue);
        EXPECT_EQ(got, expected[i]) << "source " << i;
    }
}

}  // namespace

}  // namespace hir_constant_evaluation_test
