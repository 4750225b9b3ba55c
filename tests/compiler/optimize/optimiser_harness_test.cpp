// The optimiser's harness checks itself: opaque operations are functions of their
// operands, and a pass that computes something else is caught at the step it runs in.
#include "compiler/support/optimiser_harness.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/mir_interpreter.h"
#include "compiler/support/shader_corpus.h"
#include "tools/shader_decode.h"

namespace {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::IrProgram;

// The bit patterns of 1.0f and 2.0f, since the interpreter's registers are set as raw 32-bit
// words.
constexpr uint32_t kFloatOne = 0x3F800000, kFloatTwo = 0x40000000;

class OptimiserHarnessTest : public kqgtest::DataflowTablesTest {};
class OptimiserCorpusHarnessTest : public kqgtest::CompilerTest {};

// SIN, COS, FFB and SETSR lie outside the interpreter's subset: in opaque mode each gives
// one value for one set of operands and another for others.
TEST_F(OptimiserHarnessTest, OpaqueOperationsAreFunctionsOfTheirOperands) {
    IrProgram ir(info(), 1);
    const uint32_t r10 = scmRegNo(10, 0), r11 = scmRegNo(11, 0);
    emit(ir, EU_SIN, gpr(kqgtest::regs::r1), {gpr(kqgtest::regs::r0)});
    emit(ir, EU_SIN, gpr(kqgtest::regs::r2), {gpr(kqgtest::regs::r0)});
    // Reads r4 rather than r0, so that a later run with the two inputs exchanged can show r1
    // receiving the operand value that r3 had here.
    emit(ir, EU_SIN, gpr(kqgtest::regs::r3), {gpr(kqgtest::regs::r4)});
    emit(ir, EU_COS, gpr(kqgtest::regs::r8), {gpr(kqgtest::regs::r0)});
    emit(ir, EU_FFB, gpr(r10), {gpr(kqgtest::regs::r0)});
    // SETSR has no destination to read back, so the test checks it only through the run
    // succeeding.
    emit(ir, EU_SETSR, {SCM_KIND_NULL, 0}, {gpr(kqgtest::regs::r0), imm(3)});
    // Adding zero gives the other operand back, so r11 must end up equal to r1 if an interpreted
    // FADD can read what an opaque SIN wrote.
    emit(ir, EU_FADD, gpr(r11), {gpr(kqgtest::regs::r1), imm(0)});
    ir.finish();
    // Each call starts a fresh interpreter, so equal results between runs come from the operands
    // and not from state left behind. The check inside is EXPECT because a fatal gtest assertion
    // cannot be used in a function that returns a value.
    const auto run = [&](uint32_t x, uint32_t y) {
        kqgtest::MirInterpreter lane;
        lane.runOpaqueOutsideSubset(true);
        lane.set(SCM_KIND_GENERAL, kqgtest::regs::r0, x);
        lane.set(SCM_KIND_GENERAL, kqgtest::regs::r4, y);
        EXPECT_TRUE(lane.run(program()->routines[0].firstMir));
        return lane;
    };
    const kqgtest::MirInterpreter a = run(kFloatOne, kFloatTwo);
    const kqgtest::MirInterpreter b = run(kFloatOne, kFloatTwo);
    // The inputs are exchanged: r0 holds 2.0 and r4 holds 1.0.
    const kqgtest::MirInterpreter c = run(kFloatTwo, kFloatOne);
    const auto at = [](const kqgtest::MirInterpreter& lane, uint32_t reg) { return lane.get(SCM_KIND_GENERAL, reg); };
    EXPECT_EQ(at(a, kqgtest::regs::r1), at(b, kqgtest::regs::r1));
    EXPECT_EQ(at(a, kqgtest::regs::r1), at(a, kqgtest::regs::r2)) << "the same operation on the same operand";
    EXPECT_NE(at(a, kqgtest::regs::r1), at(a, kqgtest::regs::r3)) << "another operand";
    // In run a, r3 is SIN of r4 = 2.0; in run c, r1 is SIN of r0 = 2.0. Equality shows that the
    // result depends on the operand's value and not on which register holds it or where the result
    // goes.
    EXPECT_EQ(at(a, kqgtest::regs::r3), at(c, kqgtest::regs::r1)) << "the same operand value elsewhere";
    EXPECT_NE(at(a, kqgtest::regs::r1), at(a, kqgtest::regs::r8)) << "another operation";
    EXPECT_NE(at(a, kqgtest::regs::r1), at(c, kqgtest::regs::r1));
    EXPECT_NE(at(a, r10), at(c, r10));
    EXPECT_EQ(at(a, r11), at(a, kqgtest::regs::r1)) << "an opaque result feeds the subset";

    kqgtest::MirInterpreter strict;
    // r0 gets a value so that an unset operand cannot be what makes the first SIN fail.
    strict.set(SCM_KIND_GENERAL, kqgtest::regs::r0, kFloatOne);
    EXPECT_FALSE(strict.run(program()->routines[0].firstMir)) << "outside opaque mode SIN still fails";
}

TEST_F(OptimiserHarnessTest, ExitsDifferInWordsUnlessOnlyTheSignOfAZeroDoes) {
    kqgtest::ShaderExit a;
    a.registers[{SCM_KIND_GENERAL, 0xC7000}] = 0;
    a.uavWords[{0, 1}] = 5;
    kqgtest::ShaderExit b = a;
    EXPECT_EQ(kqgtest::exitDifferences(a, b, false), "");
    // This word is -0.0f: equal to 0.0f as a float but different in bits, so the third argument
    // decides whether it counts as a difference.
    b.registers[{SCM_KIND_GENERAL, 0xC7000}] = 0x80000000u;
    EXPECT_NE(kqgtest::exitDifferences(a, b, false), "");
    EXPECT_EQ(kqgtest::exitDifferences(a, b, true), "");
    b = a;
    b.uavWords[{0, 2}] = 5;
    EXPECT_NE(kqgtest::exitDifferences(a, b, true), "") << "a word written only after";
    b = a;
    // The reverse of the previous case: the entry is now missing from the second exit, so the
    // comparison has to notice keys absent on either side.
    b.registers.clear();
    EXPECT_NE(kqgtest::exitDifferences(a, b, true), "") << "an output no longer written";
}

// With emits compared, an output register an emit sent may go unwritten when the emit sends
// the same channels from elsewhere; other channels, another word or a missing emit differ.
TEST_F(OptimiserHarnessTest, EmitsComparedStandForTheOutputRegistersTheySent) {
    kqgtest::ShaderExit a;
    a.registers[{SCM_KIND_GENERAL, 0xC700C}] = 0x3F800000u;
    a.emitted = {{0xC31, {0x3F800000u, 0x3F800000u}}};
    // Marks the register above as one an emit has sent, which is what lets b drop it below without
    // a difference.
    a.sentOutputs = {0xC700C};
    kqgtest::ShaderExit b = a;
    b.registers.clear();
    b.sentOutputs.clear();
    // The last argument turns on the comparison of emits; the tolerance before it stays zero, so
    // channel words must match exactly.
    EXPECT_EQ(kqgtest::exitDifferences(a, b, false, 0, true), "");
    EXPECT_NE(kqgtest::exitDifferences(a, b, false), "") << "without emits compared the register counts";
    b.emitted[0].second[1] = 0x40000000u;
    EXPECT_NE(kqgtest::exitDifferences(a, b, false, 0, true), "") << "another channel sent";
    // Replaces the whole list, which also restores the channel changed above, so the emit word is
    // the only thing that differs.
    b.emitted = {{0xC32, {0x3F800000u, 0x3F800000u}}};
    EXPECT_NE(kqgtest::exitDifferences(a, b, false, 0, true), "") << "another emit word";
    b.emitted.clear();
    EXPECT_NE(kqgtest::exitDifferences(a, b, false, 0, true), "") << "no emit";
}

// Runs that follow their operands compare integer and logic results exactly, floats within
// the tolerance of the larger of the value and its operands: a sum whose terms cancel may
// move by a rounding of its terms.
TEST_F(OptimiserHarnessTest, FollowedOperandsScaleTheFloatTolerance) {
    IrProgram ir(info(), 1);
    const kqgtest::MirOperand c1{SCM_KIND_CONSTANT, scmRegNo(1, 0)}, c2{SCM_KIND_CONSTANT, scmRegNo(2, 0)};
    // The modifier negates the second source, so the sum is zero whatever finite value c1 holds,
    // while the scale still comes from the size of the operands.
    emit(ir, EU_FADD, gpr(0xC7000), {c1, c1})->src[1].modifier = 1;  // c1 - c1
    emit(ir, EU_IADD, gpr(0xC7001), {c1, c2});
    emit(ir, EU_FMOV, gpr(0xC7002), {gpr(0xC7000)});
    ir.mir(EU_BLR)->flowKind = SCM_FLOW_RETURN;
    ir.finish();
    buildFlow();
    const kqgtest::ShaderExit a = kqgtest::runWholeMir(info(), 3, true);
    ASSERT_EQ(a.stopped, "");
    ASSERT_TRUE(a.operandsFollowed);
    // A scale is recorded for float results only. A register without one, such as the IADD result,
    // is compared exactly, and FMOV has to carry the scale along with the value.
    EXPECT_EQ(a.floatScales.count({SCM_KIND_GENERAL, 0xC7000}), 1u);
    EXPECT_EQ(a.floatScales.count({SCM_KIND_GENERAL, 0xC7001}), 0u) << "an integer sum";
    EXPECT_EQ(a.floatScales.count({SCM_KIND_GENERAL, 0xC7002}), 1u) << "a moved float";
    const double scale = a.floatScales.at({SCM_KIND_GENERAL, 0xC7000});
    const float sum = std::bit_cast<float>(a.registers.at({SCM_KIND_GENERAL, 0xC7000}));
    // The case rests on a zero result: a tolerance relative to zero alone would allow no movement,
    // so any room must come from the operands' scale.
    ASSERT_EQ(sum, 0.0f);
    ASSERT_GT(scale, 0.0);
    kqgtest::ShaderExit b = a;
    b.registers[{SCM_KIND_GENERAL, 0xC7001}] += 1;
    EXPECT_NE(kqgtest::exitDifferences(a, b, true, kqgtest::kRoundingTolerance), "") << "integers stay exact";
    // Undoes the integer change, which would otherwise make the next comparison differ whatever
    // the float does.
    b = a;
    // Half the allowed movement: with a scale of 2, the sum moves from 0 to exactly one
    // kRoundingTolerance, where two would be allowed.
    const float moved = static_cast<float>(sum + 0.5 * kqgtest::kRoundingTolerance * scale);
    b.registers[{SCM_KIND_GENERAL, 0xC7000}] = std::bit_cast<uint32_t>(moved);
    EXPECT_EQ(kqgtest::exitDifferences(a, b, true, kqgtest::kRoundingTolerance), "");
    kqgtest::ShaderExit unfollowed = a;
    // Clearing the flag on one side is enough to drop the operand scale, although the recorded
    // scales are still in the copy.
    unfollowed.operandsFollowed = false;
    EXPECT_NE(kqgtest::exitDifferences(unfollowed, b, true, kqgtest::kRoundingTolerance), "")
        << "relative to the result alone";
    b.registers[{SCM_KIND_GENERAL, 0xC7000}] =
        std::bit_cast<uint32_t>(static_cast<float>(sum + 4 * kqgtest::kRoundingTolerance * scale));
    EXPECT_NE(kqgtest::exitDifferences(a, b, true, kqgtest::kRoundingTolerance), "");
}

// A "pass" that swaps the multiplicand and the addend of every FMAD right at the step is
// caught on the corpus; left alone, the same shaders agree.
TEST_F(OptimiserCorpusHarnessTest, SwappedOperandsAreCaughtAtTheStep) {
    context_.passMask = ~0ull;
    const kqgtest::StepRow& row = kqgtest::optimiserStepRow("dead code");
    // Turns a * b + c into c * b + a: 2 * 3 + 4 = 10 becomes 4 * 3 + 2 = 14. Some operands hide
    // the change, such as equal a and c, or b = 1.
    const auto swap = [](SCM_SHADER_INFO_EXC* pInfo) {
        for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
            const ROUTINE_EXC& routine = pInfo->programInfo->routines[r];
            // The walk ends at the routine's lastMir instead of following nextInst past it, and a
            // routine with no first instruction is skipped.
            for (MIR_INST_EXC* p = routine.firstMir; p != nullptr; p = p == routine.lastMir ? nullptr : p->nextInst) {
                if (p->opcodeWord == EU_FMAD) {
                    std::swap(p->src[0], p->src[2]);
                }
            }
        }
    };
    uint32_t caught = 0;
    uint32_t compared = 0;
    for (const kqgtest::CorpusShader& shader : kqgtest::corpusShaders()) {
        // Once three shaders have been caught the rest are passed over, which bounds the time
        // spent on the corpus.
        if (shader.stage != "ps" || kqgtest::refusedShaders().count(shader.file) != 0 || caught >= 3) {
            continue;
        }
        std::vector<uint32_t> tokens;
        std::string reason;
        ASSERT_TRUE(kqgshader::programTokens(kqgtest::readFileBytes(kqgtest::corpusPath(shader.file)), &tokens, &reason));
        const kqgtest::StepComparison tampered = kqgtest::compareAroundStep(&context_, info(), tokens, row, 1, swap);
        // A shader that could not be compared, or whose results the swap leaves unchanged, is no
        // failure; it just does not count towards the three.
        if (!tampered.compared || tampered.differences.empty()) {
            continue;
        }
        ++caught;
        // The control: the same shader and step without the swap must agree, so the difference
        // found above is due to the swap.
        const kqgtest::StepComparison honest = kqgtest::compareAroundStep(&context_, info(), tokens, row, 1);
        EXPECT_TRUE(honest.compared) << shader.file;
        EXPECT_EQ(honest.differences, "") << shader.file;
        compared += honest.compared ? 1 : 0;
    }
    // Without this count the test would pass even if every shader had been skipped.
    EXPECT_EQ(caught, 3u);
    EXPECT_EQ(compared, caught);
}

}  // namespace
