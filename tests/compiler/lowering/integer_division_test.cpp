// udiv, idiv and msad against the MIR they lower to, and the values that MIR computes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/lowering/integer_division.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/mir_interpreter.h"
#include "compiler/support/shader_versions.h"
#include "compiler/support/token_builder.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace integer_division_test {

namespace {

using kqgtest::dx10Dst;
using kqgtest::dx10Immediate;
using kqgtest::dx10Operand;
using kqgtest::dx10Src;
using kqgtest::Lines;
using kqgtest::ProgramCase;
using kqgtest::Words;

using kqgtest::d3d10::kTemp;
using kqgtest::d3d10::kNull;
constexpr uint32_t kUdiv = 78;

// udiv r0.x, r1.x, r2.x, divisor.
Words udiv(const Words& divisor, const Words& remainder = dx10Dst(kTemp, 1, 0x1)) {
    kqgtest::Dx10Program p(0, 0x40);
    p.add(kUdiv, {dx10Dst(kTemp, 0, 0x1), remainder, dx10Src(kTemp, 2), divisor});
    return p.tokens();
}

class IntegerDivisionTest : public kqgtest::GoldenLoweringTest {};

TEST_P(IntegerDivisionTest, LowersAsGiven) { expectGolden(); }

// The divisor's immediate is moved into a temporary first; 0, 1 and 8 need no division.
INSTANTIATE_TEST_SUITE_P(
    Programs, IntegerDivisionTest,
    ::testing::Values(
        ProgramCase{"ByZeroGivesAllOnesTwice",
                    udiv(dx10Immediate(0)),
                    {"MOVIMM R16448(0), 0x00000000", "MOVIMM R16449(0), 0x00000000", "MOVIMM R16450(0), 0x00000000",
                     "MOVIMM R16451(0), 0x00000000", "MOVIMM R16440(0), 0xFFFFFFFF", "MOVIMM R16444(0), 0xFFFFFFFF",
                     "FMOV R0(0), R16440(0)", "FMOV R4(0), R16444(0)"}},
        ProgramCase{"ByOneMovesTheDividend",
                    udiv(dx10Immediate(1)),
                    {"MOVIMM R16448(0), 0x00000001", "MOVIMM R16449(0), 0x00000001", "MOVIMM R16450(0), 0x00000001",
                     "MOVIMM R16451(0), 0x00000001", "MOV R16440(0), R8(0)", "MOVIMM R16444(0), 0x00000000",
                     "FMOV R0(0), R16440(0)", "FMOV R4(0), R16444(0)"}},
        ProgramCase{"ByEightShiftsAndMasks",
                    udiv(dx10Immediate(8)),
                    {"MOVIMM R16448(0), 0x00000008", "MOVIMM R16449(0), 0x00000008", "MOVIMM R16450(0), 0x00000008",
                     "MOVIMM R16451(0), 0x00000008", "SHRI R16440(0), R8(0), 0x00000003",
                     "ANDI R16444(0), R8(0), 0x00000007", "FMOV R0(0), R16440(0)", "FMOV R4(0), R16444(0)"}},
        // A constant divisor other than 0 cannot be 0 at run time: no guard against a zero divisor.
        ProgramCase{"ByTwelveTakesTheGeneralPathWithoutTheZeroGuard",
                    udiv(dx10Immediate(12)),
                    {"MOVIMM R16448(0), 0x0000000C",
                     "MOVIMM R16449(0), 0x0000000C",
                     "MOVIMM R16450(0), 0x0000000C",
                     "MOVIMM R16451(0), 0x0000000C",
                     "MOVIMM R16396(0), 0xFFFFFF00",
                     "AND R16396(0), R8(0), R16396(0)",
                     "FXTFL R16400(0), R16396(0), 0x000007C0",
                     "FXTFL R16404(0), R16448(0), 0x000007C0",
                     "RCP R16408(0), R16404(0)",
                     "ISUBI R16408(0), R16408(0), 0x00000003",
                     "FMUL R16412(0), R16400(0), R16408(0)",
                     "FLTFX_sat R16416(0), R16412(0), 0x000047C0",
                     "IMUL32.2_Sign R16452-16453, R16416(0), R16448(0)",
                     "FMOV R16432(0), R16453(0)",
                     "FMOV R16436(0), R16452(0)",
                     "ISUB R16420(0), R8(0), R16436(0)",
                     "FXTFL R16424(0), R16420(0), 0x000007C0",
                     "FMUL R16412(0), R16424(0), R16408(0)",
                     "FLTFX_sat R16428(0), R16412(0), 0x000047C0",
                     "IADD R16416(0), R16416(0), R16428(0)",
                     "IMUL32.2_Sign R16456-16457, R16428(0), R16448(0)",
                     "FMOV R16432(0), R16457(0)",
                     "FMOV R16436(0), R16456(0)",
                     "ISUB R16420(0), R16420(0), R16436(0)",
                     "ICMP_GE P5124(0), R16420(0), R16448(0)",
                     "(P5124) IADDI R16416(0), R16416(0), 0x00000001",
                     "(P5124) ISUB R16420(0), R16420(0), R16448(0)",
                     "FMOV R16440(0), R16416(0)",
                     "FMOV R16444(0), R16420(0)",
                     "FMOV R0(0), R16440(0)",
                     "FMOV R4(0), R16444(0)"}},
        // A register divisor, the remainder not wanted: the quotient is all ones unless the
        // divisor is not 0, moved under the predicate, which keeps its bits.
        ProgramCase{"RegisterDivisorWithoutRemainder",
                    udiv(dx10Src(kTemp, 3), {dx10Operand(kNull, 0, 0, 0, 0)}),
                    {"MOVIMM R16396(0), 0xFFFFFF00",
                     "AND R16396(0), R8(0), R16396(0)",
                     "FXTFL R16400(0), R16396(0), 0x000007C0",
                     "FXTFL R16404(0), R12(0), 0x000007C0",
                     "RCP R16408(0), R16404(0)",
                     "ISUBI R16408(0), R16408(0), 0x00000003",
                     "FMUL R16412(0), R16400(0), R16408(0)",
                     "FLTFX_sat R16416(0), R16412(0), 0x000047C0",
                     "IMUL32.2_Sign R16448-16449, R16416(0), R12(0)",
                     "FMOV R16432(0), R16449(0)",
                     "FMOV R16436(0), R16448(0)",
                     "ISUB R16420(0), R8(0), R16436(0)",
                     "FXTFL R16424(0), R16420(0), 0x000007C0",
                     "FMUL R16412(0), R16424(0), R16408(0)",
                     "FLTFX_sat R16428(0), R16412(0), 0x000047C0",
                     "IADD R16416(0), R16416(0), R16428(0)",
                     "IMUL32.2_Sign R16452-16453, R16428(0), R12(0)",
                     "FMOV R16432(0), R16453(0)",
                     "FMOV R16436(0), R16452(0)",
                     "ISUB R16420(0), R16420(0), R16436(0)",
                     "ICMP_GE P5124(0), R16420(0), R12(0)",
                     "(P5124) IADDI R16416(0), R16416(0), 0x00000001",
                     "(P5124) ISUB R16420(0), R16420(0), R12(0)",
                     "ICMPI_NE P5124(0), R12(0), 0x00000000",
                     "MOVIMM R16440(0), 0xFFFFFFFF",
                     "(P5124) MOV R16440(0), R16416(0)",
                     "FMOV R0(0), R16440(0)"}}),
    kqgtest::caseName);

class IntegerDivisionRunTest : public kqgtest::LoweringTest {
protected:
    // r0.x and r1.x after the lowered program ran on r2.x = n (r3.x = d for a register divisor).
    std::pair<uint32_t, uint32_t> run(uint32_t n, uint32_t d = 0) {
        kqgtest::MirInterpreter interpreter;
        for (uint32_t r = 0; r < 16; ++r) {
            interpreter.set(0, r, 0);
        }
        interpreter.set(0, 8, n);
        interpreter.set(0, 12, d);
        EXPECT_TRUE(interpreter.run(program()->routines[0].firstMir, program()->routines[0].lastMir));
        return {interpreter.get(0, 0), interpreter.get(0, 4)};
    }
};

// The short paths and the general one compute the quotient and the remainder; a divisor 0,
// constant or at run time, gives all ones in both.
TEST_F(IntegerDivisionRunTest, ConstantAndRunTimeDivisorsGiveQuotientAndRemainder) {
    struct Case {
        uint32_t divisor, dividend, quotient, remainder;
    };
    const Case cases[] = {
        {0, 77, 0xFFFFFFFF, 0xFFFFFFFF}, {1, 0xDEADBEEF, 0xDEADBEEF, 0},  {8, 0x80000000, 0x10000000, 0},
        {8, 0x80000007, 0x10000000, 7},  {12, 0xFFFFFFFF, 0x15555555, 3}, {12, 11, 0, 11},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(lower(udiv(dx10Immediate(c.divisor))), SCM_STATUS_SUCCESS);
        EXPECT_EQ(run(c.dividend), std::make_pair(c.quotient, c.remainder)) << c.dividend << " / " << c.divisor;
        ASSERT_EQ(lower(udiv(dx10Src(kTemp, 3))), SCM_STATUS_SUCCESS);
        EXPECT_EQ(run(c.dividend, c.divisor), std::make_pair(c.quotient, c.remainder))
            << c.dividend << " / r3.x = " << c.divisor;
    }
}

// A MIR pool that cannot grow (its chunks come from a scratch heap that is gone) running
// out anywhere inside the general path ends the compile with 0x80000002 and sets the program
// record's mark; the fixture's teardown checks that nothing is left.
TEST_F(IntegerDivisionRunTest, APoolRunningOutInsideTheGeneralPathEndsWithOutOfMemory) {
    const Words tokens = udiv(dx10Src(kTemp, 3));
    ASSERT_EQ(lower(tokens), SCM_STATUS_SUCCESS);
    const size_t needed = mirInstructions().size();
    for (uint32_t left = 0; left < needed; left += 3) {
        ASSERT_EQ(prepare(tokens), SCM_STATUS_SUCCESS);
        EXPECT_EQ(generateWithMirLeft(left), SCM_STATUS_OUT_OF_MEMORY) << left << " left";
        EXPECT_EQ(program()->mirPoolExhausted, 1u) << left << " left";
    }
}

// msad r0, r1, r2, r3: the same code for every lane whatever the write mask, only the
// final move differing; a reference of 0 in every byte gives the accumulator.
class MsadTest : public kqgtest::WorkerTest {};

TEST_F(MsadTest, EveryLaneIsComputedAndAZeroReferenceGivesTheAccumulator) {
    setUpRecord(kqgtest::PS40);
    INSTR_DESCRIPTOR* pOne = instruction(341, 0x1, 3);
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) { return scmMsadWorker_exc(c, pOne, m); }), 1);
    Lines one = emitted();
    kqgtest::MirInterpreter interpreter;
    const uint32_t source[4] = {0x01020304, 0xFFFFFFFF, 0x80808080, 0};
    const uint32_t accumulator[4] = {5, 0xFFFFFFFF, 0x12345678, 0};
    for (uint32_t c = 0; c < 4; ++c) {
        interpreter.set(0, c, 0);
        interpreter.set(0, 4 + c, 0);
        interpreter.set(0, 8 + c, source[c]);
        interpreter.set(0, 12 + c, accumulator[c]);
    }
    ASSERT_TRUE(interpreter.run(firstEmitted()));
    EXPECT_EQ(interpreter.get(0, 0), accumulator[0]);

    INSTR_DESCRIPTOR* pAll = instruction(341, 0xF, 3);
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) { return scmMsadWorker_exc(c, pAll, m); }), 1);
    Lines all = emitted();
    ASSERT_EQ(all.size(), one.size() + 3);
    EXPECT_EQ(one.back(), "MOV R0(0), R16396(0)");
    EXPECT_EQ((Lines(all.end() - 4, all.end())),
              (Lines{"MOV R0(0), R16412(0)", "MOV R1(0), R16413(0)", "MOV R2(0), R16414(0)", "MOV R3(0), R16415(0)"}));
    one.pop_back();
    all.resize(one.size());
    for (std::string& line : all) {  // the second msad's temporaries are four further on
        for (uint32_t t = 16396; t < 16412; ++t) {
            const std::string later = "R" + std::to_string(t + 16) + "(";
            for (size_t at = line.find(later); at != std::string::npos; at = line.find(later)) {
                line.replace(at, later.size(), "R" + std::to_string(t) + "(");
            }
        }
    }
    EXPECT_EQ(all, one);
}

// The branch-around division of udiv r0.xy, r1, r2: the 16-bit products of x (IMUL16) and
// y (IMAC16) summed into one temporary's x, compared with 0 into the select predicate,
// IFANY on it to the second of two whole divisions, B behind the first to the instruction
// after the second; both targets start blocks and the two divisions are the same code.
class BranchUdivTest : public kqgtest::WorkerTest {};

TEST_F(BranchUdivTest, TwoWholeDivisionsBehindABranchOnTheSixteenBitProducts) {
    setUpRecord(kqgtest::PS40);
    INSTR_DESCRIPTOR* pInst = instruction(kUdiv + 128, 0x3, 2);
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** m) { return scmBranch16BitUdivWorker_exc(c, pInst, m); }),
              1);
    std::vector<const MIR_INST_EXC*> list;
    for (const MIR_INST_EXC* p = firstEmitted(); p != nullptr && p->opcodeWord != 0; p = p->nextInst) {
        list.push_back(p);
    }
    ASSERT_GT(list.size(), 5u);
    EXPECT_EQ(list[0]->opcodeWord, EU_IMUL16);
    EXPECT_EQ(list[1]->opcodeWord, EU_IMAC16);
    EXPECT_EQ(list[0]->dst.regNo, list[1]->dst.regNo);
    EXPECT_EQ(list[2]->opcodeWord, EU_ICMPI);
    EXPECT_EQ(list[3]->opcodeWord, EU_IFANY);
    const auto at = [&](const MIR_INST_EXC* p) { return std::find(list.begin(), list.end(), p) - list.begin(); };
    const auto around = std::find_if(list.begin(), list.end(), [](const MIR_INST_EXC* p) { return p->opcodeWord == EU_B_REG; });
    ASSERT_NE(around, list.end());
    const auto second = at(list[3]->branchTarget);
    EXPECT_EQ(second, around - list.begin() + 1) << "IFANY jumps to the second division";
    EXPECT_EQ((*around)->branchTarget, list.back()->nextInst)
        << "B jumps behind the second division";
    EXPECT_TRUE(scmMirFlag(list[3]->branchTarget, SCM_MIRF_BLOCK_START));
    EXPECT_TRUE(scmMirFlag((*around)->branchTarget, SCM_MIRF_BLOCK_START));
    const Lines lines = emitted();
    const auto firstDivision = lines.begin() + 4;
    const auto secondDivision = lines.begin() + second;
    EXPECT_EQ(secondDivision - firstDivision, lines.end() - secondDivision + 1);
    EXPECT_GT(lines.end() - secondDivision, 10);
}

}  // namespace

}  // namespace integer_division_test
