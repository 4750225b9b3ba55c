#include "compiler/optimize/lattice_value_propagation.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/ssa_construction.h"
#include "compiler/optimize/scm_ssa_optimize_exc.h"
#include "compiler/optimize/sparse_conditional_constant_propagation.h"
#include "compiler/support/flow_fixture.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/sccp_fixture.h"

// A namespace of its own: the test batch compiles it beside sources with helpers of the same names.
namespace lattice_write_test {
namespace {

using kqgtest::IrProgram;
using kqgtest::kCompareEqual;

uint32_t bitsOf(float f) { return std::bit_cast<uint32_t>(f); }

constexpr uint32_t kA = scmRegNo(1, 0), kB = scmRegNo(2, 0), kC = scmRegNo(3, 0), kD = scmRegNo(4, 0);
constexpr uint32_t kE = scmRegNo(5, 0), kUnknown = scmRegNo(9, 0);
constexpr uint32_t kC2 = scmRegNo(2, 0), kC5 = scmRegNo(5, 0);
constexpr uint32_t kPastFixed = SCM_REG_XSHARP_BASE;  // file 0, past the fixed registers

using Src = kqgtest::SccpSrc;

Src reg(uint32_t r, uint32_t modifier = 0) { return {SCM_KIND_GENERAL, r, modifier}; }
Src imm(uint32_t value) { return {SCM_KIND_IMMEDIATE, value}; }
Src cb(uint32_t r, uint32_t modifier = 0) { return {SCM_KIND_CONSTANT, r, modifier}; }

std::string registerText(char file, uint32_t regNo) {
    char text[32];
    std::snprintf(text, sizeof text, "%c%u.%c", file, regNo / 4, "xyzw"[regNo % 4]);
    return text;
}

std::string sourceText(const MIR_SRC_REG& src) {
    std::string body;
    if (src.regKind == SCM_KIND_IMMEDIATE) {
        char text[16];
        std::snprintf(text, sizeof text, "#%x", src.regNo);
        body = text;
    } else {
        body = registerText(src.regKind == SCM_KIND_CONSTANT ? 'c' : 'r', src.regNo);
    }
    switch (src.modifier) {
    case 1: return "-" + body;
    case 2: return "|" + body + "|";
    case 3: return "-|" + body + "|";
    default: return body;
    }
}

std::string opcodeName(uint32_t word) {
    struct Name {
        uint32_t word;
        const char* name;
    };
    static const Name kNames[] = {{EU_FMOV, "FMOV"}, {EU_FADD, "FADD"}, {EU_FMUL, "FMUL"}, {EU_MOVIMM, "MOVIMM"},
                                  {EU_MOV, "MOV"},   {EU_IADD, "IADD"}, {EU_IB, "IB"},     {EU_IBL, "IBL"},
                                  {EU_BLR, "BLR"},    {EU_SAMP_EX, "SAMP_EX"}};
    for (const Name& n : kNames) {
        if (n.word == word) {
            return n.name;
        }
    }
    char text[16];
    std::snprintf(text, sizeof text, "%08x", word);
    return text;
}

// One line per instruction of routine 0: operation, channels, destination, sources; branches
// with their flow kind and condition.
std::string listing(SCM_SHADER_INFO_EXC* pInfo) {
    std::string out;
    for (const MIR_INST_EXC* p = pInfo->programInfo->routines[0].firstMir; p != nullptr; p = p->nextInst) {
        out += opcodeName(p->opcodeWord);
        if (p->repeatNo != 0) {
            out += "x" + std::to_string(p->repeatNo + 1);
        }
        if (p->dst.modifier & 1) {
            out += "_sat";
        }
        if (p->flowKind != 0) {
            out += " kind " + std::to_string(p->flowKind) + " cond " + std::to_string(p->condCode) + "\n";
            continue;
        }
        out += " " + registerText('r', p->dst.regNo);
        // MOVIMM counts no source: its immediate stands in source 0.
        const uint32_t sources = p->opcodeWord == EU_MOVIMM ? 1 : scmCountedSources(p->opcodeWord);
        for (uint32_t j = 0; j < sources; ++j) {
            out += (j == 0 ? " <- " : ", ") + sourceText(p->src[j]);
            if (j == 0 && p->immShift != 0) {
                out += " << " + std::to_string(static_cast<int32_t>(p->immShift));
            }
        }
        out += "\n";
    }
    return out;
}

class LatticeWriteTest : public kqgtest::SccpProgramTest {
protected:
    // Blocks, SSA form, the propagation, then its results written into the MIR.
    void writeBack(IrProgram& ir) {
        ir.finish();
        buildAll();
        ASSERT_EQ(scmConvertToSsaGraph_exc(info()), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmInitSccpOpt_exc(info()), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmSparseCondConstProp_exc(info()), SCM_STATUS_SUCCESS);
        scmLatticeValuePropToSsaGraph_exc(info());
    }

    bool flowChanged() { return (program()->progFlags & SCM_PROG_FLOW_CHANGED) != 0; }
};

// A three-channel sum of immediates becomes one move per channel; the readers of the
// later channels (kept as they are) now read the new moves.
TEST_F(LatticeWriteTest, ConstantDefinitionBecomesOneMovePerChannel) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pSum = op(ir, EU_FADD, kC, {imm(bitsOf(1.0f)), imm(bitsOf(2.0f))}, 2);
    MIR_INST_EXC* pReadY = op(ir, EU_FADD, kD, {reg(scmRegNo(3, 1)), reg(kUnknown)});
    MIR_INST_EXC* pReadZ = op(ir, EU_FADD, kE, {reg(scmRegNo(3, 2)), reg(kUnknown)});
    scmSetMirFlag(pReadY, SCM_MIRF_KEEP_CONST, true);
    scmSetMirFlag(pReadZ, SCM_MIRF_KEEP_CONST, true);
    ret(ir);
    writeBack(ir);
    EXPECT_EQ(listing(info()),
              "FMOV r3.x <- #40400000\n"
              "FMOV r3.y <- #40400000\n"
              "FMOV r3.z <- #40400000\n"
              "FADD r4.x <- r3.y, r9.x\n"
              "FADD r5.x <- r3.z, r9.x\n"
              "BLR kind 17 cond 0\n");
    ASSERT_NE(pSum->nextInst, nullptr);
    EXPECT_EQ(pReadY->src[0].ssaDef[0], pSum->nextInst);
    EXPECT_EQ(pReadZ->src[0].ssaDef[0], pSum->nextInst->nextInst);
    EXPECT_EQ(pSum->nextInst->ssaLattice[0], pSum->ssaLattice[1]);
    EXPECT_FALSE(flowChanged());
}

// Draw-time definitions and sources: a run of consecutive channels of one constant
// register stays one move of it; channels of two registers stay as they are; a value's
// negate composes with the reader's modifier; a constant source folds its modifier and
// source-0 shift; a pending saturate stays with its definition.
TEST_F(LatticeWriteTest, DrawTimeAndConstantOperands) {
    IrProgram ir(info(), 1);
    op(ir, EU_FMOV, kA, {cb(kC2)}, 1);
    op(ir, EU_MOV, scmRegNo(6, 0), {cb(kC2)});
    op(ir, EU_MOV, scmRegNo(6, 1), {cb(scmRegNo(5, 1))});
    op(ir, EU_FMOV, kB, {reg(scmRegNo(6, 0))}, 1);
    op(ir, EU_FMUL, kC, {cb(kC2, 1), imm(bitsOf(1.0f))});
    op(ir, EU_FADD, kD, {reg(kC, 2), reg(kUnknown)});
    op(ir, EU_FADD, kE, {reg(kC, 1), reg(kUnknown)});
    op(ir, EU_MOVIMM, scmRegNo(7, 0), {imm(4)});
    MIR_INST_EXC* pShifted = op(ir, EU_IADD, scmRegNo(7, 1), {reg(scmRegNo(7, 0)), reg(kUnknown)});
    pShifted->immShift = 2;
    op(ir, EU_FADD, scmRegNo(7, 2), {reg(kUnknown), reg(scmRegNo(1, 0), 1)});
    MIR_INST_EXC* pSaturated = op(ir, EU_FMOV, scmRegNo(8, 0), {cb(kC5)});
    pSaturated->dst.modifier = 1;
    op(ir, EU_FADD, scmRegNo(8, 1), {reg(scmRegNo(8, 0)), reg(kUnknown)});
    op(ir, EU_MOVIMM, scmRegNo(8, 2), {imm(bitsOf(2.0f))});
    op(ir, EU_FADD, scmRegNo(8, 3), {reg(kUnknown), reg(scmRegNo(8, 2), 1)});
    // A register past the fixed ones keeps its read whole, modifier included.
    op(ir, EU_MOVIMM, kPastFixed, {imm(bitsOf(2.0f))});
    op(ir, EU_FADD, scmRegNo(11, 0), {reg(kUnknown), reg(kPastFixed, 1)});
    // A constant channel beside a draw-time one is no run of one operand, even where the
    // constant happens to read as the register number before the draw-time one's.
    op(ir, EU_MOVIMM, scmRegNo(12, 0), {imm(kC2)});
    op(ir, EU_MOV, scmRegNo(12, 1), {cb(scmRegNo(2, 1))});
    op(ir, EU_FMOV, scmRegNo(13, 0), {reg(scmRegNo(12, 0))}, 1);
    // A sample's extension keeps its register: it must follow the sample directly.
    op(ir, EU_MOVIMM, scmRegNo(10, 0), {imm(3)});
    op(ir, EU_SAMP_EX, 0, {reg(scmRegNo(10, 0)), reg(scmRegNo(10, 0))});
    ret(ir);
    writeBack(ir);
    EXPECT_EQ(listing(info()),
              "FMOVx2 r1.x <- c2.x\n"
              "FMOV r6.x <- c2.x\n"
              "FMOV r6.y <- c5.y\n"
              "FMOVx2 r2.x <- r6.x\n"
              "FMOV r3.x <- -c2.x\n"
              "FADD r4.x <- |c2.x|, r9.x\n"
              "FADD r5.x <- c2.x, r9.x\n"
              "FMOV r7.x <- #4\n"
              "IADD r7.y <- #10, r9.x\n"
              "FADD r7.z <- r9.x, -c2.x\n"
              "FMOV_sat r8.x <- c5.x\n"
              "FADD r8.y <- r8.x, r9.x\n"
              "FMOV r8.z <- #40000000\n"
              "FADD r8.w <- r9.x, #c0000000\n"
              "FMOV r205824.x <- #40000000\n"
              "FADD r11.x <- r9.x, -r205824.x\n"
              "FMOV r12.x <- #8\n"
              "FMOV r12.y <- c2.y\n"
              "FMOVx2 r13.x <- r12.x\n"
              "FMOV r10.x <- #3\n"
              "SAMP_EX r0.x <- r10.x, r10.x\n"
              "BLR kind 17 cond 0\n");
}

// If regions (flow kind 1): condition 0 runs the then-region, so the branch, the else jump
// and the else-region go; condition 1 jumps, so the then-region and the branch go.
TEST_F(LatticeWriteTest, ConstantIfConditionKeepsTheRegionThatRuns) {
    struct Case {
        uint32_t compared;
        const char* expected;
    };
    const Case cases[] = {
        {1, "MOVIMM r1.x <- #5\nFMOV r2.x <- r1.x\nBLR kind 17 cond 0\n"},
        {0, "MOVIMM r1.x <- #6\nFMOV r2.x <- r1.x\nBLR kind 17 cond 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compared);
        TearDown();
        SetUp();
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pIf = jump(ir, SCM_FLOW_IF_BOOL, kCompareEqual);
        pIf->src[0].regKind = SCM_KIND_IMMEDIATE;
        pIf->src[0].regNo = c.compared;
        MIR_INST_EXC* pThen = op(ir, EU_MOVIMM, kA, {imm(5)});
        scmSetMirFlag(pThen, SCM_MIRF_KEEP_CONST, true);
        MIR_INST_EXC* pElse = jump(ir, SCM_FLOW_ELSE, kqgtest::kCompareAlways);
        MIR_INST_EXC* pElseArm = op(ir, EU_MOVIMM, kA, {imm(6)});
        scmSetMirFlag(pElseArm, SCM_MIRF_KEEP_CONST, true);
        MIR_INST_EXC* pJoin = op(ir, EU_FMOV, kB, {reg(kA)});
        scmSetMirFlag(pJoin, SCM_MIRF_KEEP_CONST, true);
        ret(ir);
        ir.branch(pIf, pElseArm, SCM_FLOW_IF_BOOL);
        ir.branch(pElse, pJoin, SCM_FLOW_ELSE);
        writeBack(ir);
        EXPECT_EQ(listing(info()), c.expected);
        EXPECT_TRUE(flowChanged());
    }
}

// Calls on a known condition (driven directly): 1 makes an always-taken call, 0 deletes it.
TEST_F(LatticeWriteTest, ConditionalCallBecomesAlwaysTakenOrGoes) {
    for (const int taken : {1, 0}) {
        SCOPED_TRACE(taken);
        TearDown();
        SetUp();
        IrProgram ir(info(), 1);
        op(ir, EU_MOVIMM, kA, {imm(5)});
        MIR_INST_EXC* pCall = jump(ir, SCM_FLOW_COND_CALL, kCompareEqual);
        pCall->opcodeWord = EU_IBL;
        ret(ir);
        ir.finish();
        buildAll();
        scmRemoveBranch_exc(info(), pCall, taken);
        EXPECT_EQ(listing(info()), taken != 0 ? "MOVIMM r1.x <- #5\nIBL kind 15 cond 7\nBLR kind 17 cond 0\n"
                                              : "MOVIMM r1.x <- #5\nBLR kind 17 cond 0\n");
    }
}

// The flow word: 1 when a compare-branch on a varying condition was reached, 0 when every
// reached one was resolved; 0 stays 0.
TEST_F(LatticeWriteTest, FlowWordTellsWhetherAVaryingBranchIsLeft) {
    struct Case {
        uint32_t before;
        uint32_t conditionKind;
        uint32_t after;
    };
    const Case cases[] = {
        {0, SCM_KIND_GENERAL, 0},
        {0, SCM_KIND_IMMEDIATE, 0},
        {5, SCM_KIND_GENERAL, 1},
        {5, SCM_KIND_IMMEDIATE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before * 100 + c.conditionKind);
        TearDown();
        SetUp();
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pIf = jump(ir, SCM_FLOW_IF_BOOL, kCompareEqual);
        pIf->src[0].regKind = c.conditionKind;
        pIf->src[0].regNo = c.conditionKind == SCM_KIND_GENERAL ? kUnknown : 1;
        op(ir, EU_FADD, kA, {reg(kUnknown), reg(kUnknown)});
        MIR_INST_EXC* pEnd = ir.mir(EU_BLR);
        pEnd->flowKind = SCM_FLOW_RETURN;
        ir.branch(pIf, pEnd, SCM_FLOW_IF_BOOL);
        program()->hasCondFlow = c.before;
        writeBack(ir);
        EXPECT_EQ(program()->hasCondFlow, c.after);
    }
}

}  // namespace
}  // namespace lattice_write_test
