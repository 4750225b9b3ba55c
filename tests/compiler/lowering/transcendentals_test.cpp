// sqrt, div, flr, mod, expe, loge, expp, logp and pow (and the D3D9 rsq they build on),
// against the MIR that small programs, or the workers on instructions of their own, lower to.
#include <gtest/gtest.h>

#include <utility>

#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/lowering/transcendentals.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/mir_interpreter.h"
#include "compiler/support/shader_versions.h"
#include "compiler/support/token_builder.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace transcendentals_test {

namespace {

using kqgtest::dx10Dst;
using kqgtest::dx10Src;
using kqgtest::dx9Dst;
using kqgtest::dx9Src;
using kqgtest::Lines;
using kqgtest::ProgramCase;
using kqgtest::Words;

// D3D9 register types and the saturate result modifier; token opcodes.
using kqgtest::d3d9::kTemp;
using kqgtest::d3d9::kConst;
using kqgtest::d3d9::kRasterOutput;
using kqgtest::d3d9::kPredicate;
using kqgtest::d3d9::kSat;
using kqgtest::d3d9::kNegate;
// D3D9 and D3D10 tokens number their opcodes separately, so this row goes only to dx9() and the
// next only to dx10().
constexpr uint32_t kRsq = 7, kPow = 32, kExpp = 78, kLogp = 79;
constexpr uint32_t kDiv10 = 14, kSqrt10 = 75;

// Builds a program of one instruction. The version matters as much as the opcode, since expp
// becomes five instructions for vertex shader 1.1 but a single EXP per written channel for 2.0.
Words dx9(uint32_t version, uint32_t opcode, std::initializer_list<uint32_t> operands, uint32_t flags = 0) {
    kqgtest::Dx9Program p(version);
    p.add(opcode, operands, flags);
    return p.tokens();
}

Words dx10(uint32_t opcode, std::initializer_list<Words> operands) {
    kqgtest::Dx10Program p(0, 0x40);
    p.add(opcode, operands);
    return p.tokens();
}

class TranscendentalTest : public kqgtest::GoldenLoweringTest {};

// The lists of the cases leave out the closing JUMP, which mir() does show in the guarded tests
// below.
TEST_P(TranscendentalTest, LowersAsGiven) { expectGolden(); }

// In the rsq case the absolute value replaces the source's negation, and only the RSQ saturates,
// so the moves copy a finished value. Sqrt can work in place because each channel reads only
// itself: 4.0 becomes 0.5, then 2.0. Div inverts all four channels although only x is multiplied.
// Logp into y keeps the mantissa bits and ORs in the exponent of 1.0, giving a value from 1.0 up
// to 2.0: 6.0 is 0x40C00000, its exponent field 129 less 127 is 2, and y becomes 0x3FC00000, or
// 1.5.
INSTANTIATE_TEST_SUITE_P(
    Programs, TranscendentalTest,
    ::testing::Values(
        ProgramCase{"Dx9RsqTakesOneAbsoluteComponentAndSaturatesOnce",
                    dx9(kqgtest::kVs20, kRsq, {dx9Dst(kTemp, 0, 0x3, kSat), dx9Src(kTemp, 1, 0x00, kNegate)}),
                    {"RSQ_sat R16384(0), |R4(0)|", "FMOV R0(0), R16384(0)", "FMOV R1(0), R16384(0)"}},
        ProgramCase{"SqrtInPlaceReadsTheSourceThenItsReciprocalRoot",
                    dx10(kSqrt10, {dx10Dst(0, 1), dx10Src(0, 1)}),
                    {"RSQ R4(0), R4(0)", "RSQ R5(0), R5(0)", "RSQ R6(0), R6(0)", "RSQ R7(0), R7(0)", "RCP R4(0), R4(0)",
                     "RCP R5(0), R5(0)", "RCP R6(0), R6(0)", "RCP R7(0), R7(0)"}},
        ProgramCase{"DivTakesTheReciprocalInEveryChannel",
                    dx10(kDiv10, {dx10Dst(0, 0, 0x1), dx10Src(0, 1), dx10Src(0, 2)}),
                    {"RCP R16396(0), R8(0)", "RCP R16397(0), R9(0)", "RCP R16398(0), R10(0)", "RCP R16399(0), R11(0)",
                     "FMUL R0(0), R4(0), R16396(0)"}},
        ProgramCase{"ExppOfVertexShader11InTheOrderOfItsChannels",
                    dx9(kqgtest::kVs11, kExpp, {dx9Dst(kTemp, 0), dx9Src(kTemp, 1, 0xFF)}),
                    {"EXP R2(0), R7(0)", "ROUND_NI R16384(0), R7(0)", "EXP R0(0), R16384(0)",
                     "FADD R1(0), R7(0), -R16384(0)", "MOVIMM R3(0), 0x3F800000"}},
        ProgramCase{"ExppOfVertexShader20IsOneExp",
                    dx9(kqgtest::kVs20, kExpp, {dx9Dst(kTemp, 0, 0x3), dx9Src(kTemp, 1, 0x55)}),
                    {"EXP R0(0), R5(0)", "EXP R1(0), R5(0)"}},
        ProgramCase{"LogpIntoYSplitsTheFloatBits",
                    dx9(kqgtest::kVs11, kLogp, {dx9Dst(kTemp, 0, 0x2), dx9Src(kTemp, 1, 0xFF)}),
                    {"FMOV R16384(0), |R7(0)|", "SHRI R16388(0), R16384(0), 0x00000017",
                     "ANDI R16388(0), R16388(0), 0x000000FF", "ISUBI R16388(0), R16388(0), 0x0000007F",
                     "ANDI R1(0), R16384(0), 0x007FFFFF", "ORI R1(0), R1(0), 0x3F800000"}},
        ProgramCase{"PowOfMajorVersion3BroadcastsOneChannel",
                    dx9(kqgtest::kVs30, kPow, {dx9Dst(kTemp, 0, 0x7), dx9Src(kTemp, 1, 0x00), dx9Src(kTemp, 2, 0x55)}),
                    {"LOG R16384(0), |R4(0)|", "FMUL R16384(0), R16384(0), R9(0)", "EXP R16384(0), R16384(0)",
                     "FMOV R0(0), R16384(0)", "FMOV R1(0), R16384(0)", "FMOV R2(0), R16384(0)"}}),
    kqgtest::caseName);

// These tests call a worker directly on an instruction built by hand, so no token stream is
// decoded first.
class TranscendentalWorkerTest : public kqgtest::WorkerTest {};

// (p0.x) flr r0.xz, r1: both the fraction into the temporary and the subtraction run under p0.
TEST_F(TranscendentalWorkerTest, PredicatedFlrPredicatesTheFractionAndTheSubtraction) {
    setUpRecord(kqgtest::VS20);
    // Mask 0x5 selects x and z; the one source is r1, as the R4 and R6 below show.
    INSTR_DESCRIPTOR* pFlr = instruction(103, 0x5, 1);
    // 0x1000 is 4096, the P4096 that must stand before every emitted line.
    pFlr->pred = {SCM_PRED_PRESENT, 0x1000, 0x00};
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) { return scmFlrWorker_exc(c, pFlr, m); }), 1);
    // Floor is the source minus its fraction: 2.75 - 0.75 gives 2.0, and -1.25 - 0.75 gives -2.0.
    // The temporaries keep the channel offsets of the mask, so y's R16385 is skipped.
    EXPECT_EQ(emitted(), (Lines{"(P4096) FRC R16384(0), R4(0)", "(P4096) FRC R16386(0), R6(0)",
                                "(P4096) FADD R0(0), R4(0), -R16384(0)", "(P4096) FADD R2(0), R6(0), -R16386(0)"}));
}

// pow r0.xy, r1, r2 of the extension opcode in a shader of major version 4.
TEST_F(TranscendentalWorkerTest, PowOfMajorVersion4WorksOnEveryChannel) {
    setUpRecord(kqgtest::PS40);
    INSTR_DESCRIPTOR* pPow = instruction(642, 0x3, 2);
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) { return scmPowWorker_exc(c, pPow, m); }), 1);
    // Unlike the version 3 expansion, the base is read without an absolute value and each channel
    // has its own logarithm. Only the closing moves follow the write mask, so z and w are computed
    // but not copied.
    EXPECT_EQ(emitted(),
              (Lines{"LOG R16396(0), R4(0)", "LOG R16397(0), R5(0)", "LOG R16398(0), R6(0)", "LOG R16399(0), R7(0)",
                     "FMUL R16396(0), R16396(0), R8(0)", "FMUL R16397(0), R16397(0), R9(0)",
                     "FMUL R16398(0), R16398(0), R10(0)", "FMUL R16399(0), R16399(0), R11(0)",
                     "EXP R16396(0), R16396(0)", "EXP R16397(0), R16397(0)", "EXP R16398(0), R16398(0)",
                     "EXP R16399(0), R16399(0)", "FMOV R0(0), R16396(0)", "FMOV R1(0), R16397(0)"}));
}

// Compilations for the guarded device kind: pow r.xy, r1.x, r2.y is selected against 0.0 by
// r1.x != 0.0, in the destination itself, or for an output register in a temporary moved
// there afterwards. Run: a zero base gives 0.0, 2^3 stays 8.
class GuardedPowTest : public kqgtest::LoweringTest {
protected:
    // The lowered program on r1.x = base, r2.y = exponent: the destination's x and y.
    std::pair<uint32_t, uint32_t> run(uint32_t base, uint32_t exponent, uint32_t dst, const MIR_INST_EXC* pEnd) {
        kqgtest::MirInterpreter interpreter;
        // Twelve components cover three registers of four channels each.
        for (uint32_t n = 0; n < 12; ++n) {
            interpreter.set(0, n, 0);  // r0 to r2; one-source operations read an unused source 1
        }
        // Component 4 is r1.x (4 * 1 + 0), and 9 in the next line is r2.y (4 * 2 + 1).
        interpreter.set(0, 4, base);
        interpreter.set(0, 9, exponent);
        // Without pEnd the run goes up to the routine's last instruction, the end JUMP.
        EXPECT_TRUE(interpreter.run(program()->routines[0].firstMir, pEnd ? pEnd : program()->routines[0].lastMir));
        return {interpreter.get(0, dst), interpreter.get(0, dst + 1)};
    }
};

// Bit patterns of the floats 0.0, 2.0, 3.0 and 8.0. Results are compared as bits, so a negative
// zero would not pass for kZero.
constexpr uint32_t kZero = 0, kTwo = 0x40000000, kThree = 0x40400000, kEight = 0x41000000;

TEST_F(GuardedPowTest, AZeroBaseGivesZeroAlsoIntoAnOutputRegister) {
    // The device kind has to be set before lower(), because it decides whether the compare and
    // selects are generated.
    context_.contextKind = SCM_DEVICE_KIND_GUARDED;
    // Swizzle 0x00 repeats x in every channel and 0x55 repeats y, so one scalar result serves both
    // written channels.
    const uint32_t base = dx9Src(kTemp, 1, 0x00), exponent = dx9Src(kTemp, 2, 0x55);
    ASSERT_EQ(lower(dx9(kqgtest::kVs20, kPow, {dx9Dst(kTemp, 0, 0x3), base, exponent})), SCM_STATUS_SUCCESS);
    // The compare reads the base before anything is written, and the selects come last so that
    // they override the computed power. This matters for a zero exponent too: in IEEE arithmetic
    // log2(0) is minus infinity, and multiplied by 0 it gives NaN, which the select replaces with
    // 0.0.
    EXPECT_EQ(mir(), (Lines{"FCMP_NE P5120(0), R4(0), 0x00000000", "LOG R16384(0), |R4(0)|",
                            "FMUL R16384(0), R16384(0), R9(0)", "EXP R16384(0), R16384(0)", "FMOV R0(0), R16384(0)",
                            "FMOV R1(0), R16384(0)", "SEL R0(0), R0(0), 0x00000000, P5120(0)",
                            "SEL R1(0), R1(0), 0x00000000, P5120(0)", "JUMP 0x00000000"}));
    EXPECT_EQ(run(kZero, kThree, 0, nullptr), std::make_pair(kZero, kZero));
    // log2(2) is 1, times 3 is 3, and 2^3 is 8; the predicate holds, so the select keeps it.
    EXPECT_EQ(run(kTwo, kThree, 0, nullptr), std::make_pair(kEight, kEight));

    ASSERT_EQ(lower(dx9(kqgtest::kVs20, kPow, {dx9Dst(kRasterOutput, 0, 0x3), base, exponent})), SCM_STATUS_SUCCESS);
    // The selects work on R16388 and R16389, so the output components receive only final values,
    // just before the EMIT.2 that sends them.
    EXPECT_EQ(mir(), (Lines{"FCMP_NE P5120(0), R4(0), 0x00000000", "LOG R16384(0), |R4(0)|",
                            "FMUL R16384(0), R16384(0), R9(0)", "EXP R16384(0), R16384(0)", "FMOV R16388(0), R16384(0)",
                            "FMOV R16389(0), R16384(0)", "SEL R16388(0), R16388(0), 0x00000000, P5120(0)",
                            "SEL R16389(0), R16389(0), 0x00000000, P5120(0)", "FMOV R815104(0), R16388(0)",
                            "FMOV R815105(0), R16389(0)", "(P6144) EMIT.2 R815104(0), 0x00000031", "JUMP 0x00000000"}));
    // Counting from 0, instruction 10 is the EMIT.2 after the two output moves. The index depends
    // on the exact list above and must change with it.
    const MIR_INST_EXC* pEmit = mirInstructions().at(10);
    EXPECT_EQ(run(kZero, kThree, 815104, pEmit), std::make_pair(kZero, kZero));
    EXPECT_EQ(run(kTwo, kThree, 815104, pEmit), std::make_pair(kEight, kEight));
}

}  // namespace

}  // namespace transcendentals_test
