#include "compiler/optimize/code_hoisting.h"

#include <gtest/gtest.h>

#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/shader_versions.h"

namespace {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::MirOperand;

constexpr uint32_t kHoistTemporary = 4 * 22401 - 67200;
// Input slot 3, and the load mark word ILD carries in source 1.
const MirOperand kHoistInput{SCM_KIND_IO_SLOT, 3};
constexpr uint32_t kHoistLoadMark = 0x8003;

// Every corpus shader the pass works on (no pixel or hull shader) in the all-ones context:
// the MIR computes the same right before and right after the step.
class CodeHoistingCorpusTest : public kqgtest::CompilerTest {};

// The shader type of a program's version token: D3D9 types in the high half (0xFFFF
// pixel), DXBC program types (0 pixel, 3 hull).
bool isPixelOrHullProgram(const std::vector<uint32_t>& tokens) {
    const uint32_t type = tokens.empty() ? 0 : tokens[0] >> 16;
    return type == 0xFFFF || type == 0 || type == 3;
}

TEST_F(CodeHoistingCorpusTest, EveryShaderComputesTheSameAcrossTheStep) {
    context_.passMask = ~0ull;
    kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow("code hoisting"), 7, {},
                                   isPixelOrHullProgram);
}

// An if/else whose arms and join are filled by the case, then the pass over it.
class CodeHoistingTest : public kqgtest::DataflowTablesTest {
protected:
    enum class Arm { Nothing, Load, LoadThenWrite, Write };

    MIR_INST_EXC* load(IrProgram& ir, uint32_t dst) { return emit(ir, EU_ILD, gpr(dst), {kHoistInput, imm(kHoistLoadMark)}); }
    MIR_INST_EXC* writeInput(IrProgram& ir) { return emit(ir, EU_FMOV, kHoistInput, {imm(0)}); }

    // The arm's instructions, the first returned; the loads it makes are appended to `loads`.
    MIR_INST_EXC* fillArm(IrProgram& ir, Arm arm, uint32_t dst, std::vector<MIR_INST_EXC*>& loads) {
        switch (arm) {
        case Arm::Nothing: return emit(ir, EU_FADD, gpr(dst), {gpr(kqgtest::regs::r2), imm(1)});
        case Arm::Load: loads.push_back(load(ir, dst)); return loads.back();
        case Arm::LoadThenWrite:
            loads.push_back(load(ir, dst));
            writeInput(ir);
            return loads.back();
        case Arm::Write: return writeInput(ir);
        }
        return nullptr;
    }

    // Block 2 (an FADD and the if) -> 3 (then) and 4 (else) -> 5 (join) -> return.
    std::vector<MIR_INST_EXC*> diamond(uint32_t version, Arm thenArm, Arm elseArm, Arm join) {
        info()->shaderVersion = version;
        program()->vecTempCounter = 22400;
        IrProgram ir(info(), 1);
        std::vector<MIR_INST_EXC*> loads;
        emit(ir, EU_FADD, gpr(kqgtest::regs::r3), {gpr(kqgtest::regs::r2), imm(2)});
        MIR_INST_EXC* pIf = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {gpr(kqgtest::regs::r3), imm(0)});
        pIf->flowKind = SCM_FLOW_IF_COMPARE;
        pIf->condCode = kqgtest::compares::kEqual;
        fillArm(ir, thenArm, kqgtest::regs::r0, loads);
        MIR_INST_EXC* pElse = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {imm(0), imm(0)});
        pElse->flowKind = SCM_FLOW_ELSE;
        pElse->condCode = kqgtest::compares::kAlways;
        ir.newBlock();
        ir.branch(pIf, fillArm(ir, elseArm, kqgtest::regs::r1, loads), SCM_FLOW_IF_COMPARE);
        ir.newBlock();
        MIR_INST_EXC* pJoin = emit(ir, EU_FMOV, gpr(0xC7000), {gpr(kqgtest::regs::r0)});
        fillArm(ir, join, kqgtest::regs::r4, loads);
        ir.branch(pElse, pJoin, SCM_FLOW_ELSE);
        ir.mir(EU_BLR)->flowKind = SCM_FLOW_RETURN;
        ir.finish();
        buildFlow();
        return loads;
    }
};

// The hoisting cases: the loads that become copies of one temporary loaded at the end of
// block 2, before its branch, or nothing moved.
TEST_F(CodeHoistingTest, LoadsEveryPathComputesMoveIntoTheDominatingBlock) {
    struct Case {
        const char* what;
        uint32_t version;
        Arm thenArm, elseArm, join;
        bool hoisted;
    };
    const Case cases[] = {
        {"two arms", kqgtest::VS30, Arm::Load, Arm::Load, Arm::Nothing, true},
        {"one arm", kqgtest::VS30, Arm::Load, Arm::Nothing, Arm::Nothing, false},
        {"two arms of a geometry shader", kqgtest::GS40, Arm::Load, Arm::Load, Arm::Nothing, true},
        {"two arms of a pixel shader", kqgtest::PS30, Arm::Load, Arm::Load, Arm::Nothing, false},
        {"two arms of a hull shader", kqgtest::HS50, Arm::Load, Arm::Load, Arm::Nothing, false},
        {"a write on one path", kqgtest::VS30, Arm::Load, Arm::Write, Arm::Load, false},
        {"a write after the load in the same block", kqgtest::VS30, Arm::Load, Arm::LoadThenWrite, Arm::Nothing,
         true},
    };
    for (const Case& c : cases) {
        restartProgram(64, 2048);
        const std::vector<MIR_INST_EXC*> loads = diamond(c.version, c.thenArm, c.elseArm, c.join);
        const std::vector<uint32_t> before = opcodes();
        EXPECT_EQ(scmCodeHoist_exc(info()), SCM_STATUS_SUCCESS) << c.what;
        if (!c.hoisted) {
            EXPECT_EQ(opcodes(), before) << c.what;
            continue;
        }
        BASIC_BLOCK& head = program()->routines[0].blocks[SCM_BLOCK_FIRST_REAL];
        MIR_INST_EXC* pHoisted = head.lastMir->prevInst;
        ASSERT_EQ(pHoisted->opcodeWord, EU_ILD) << c.what;
        EXPECT_EQ(head.lastMir->opcodeWord, EU_IB) << c.what;
        EXPECT_EQ(pHoisted->dst.regNo, kHoistTemporary) << c.what;
        EXPECT_EQ(pHoisted->src[0].regNo, kHoistInput.reg) << c.what;
        EXPECT_EQ(pHoisted->src[1].regNo, kHoistLoadMark) << c.what;
        for (const MIR_INST_EXC* pLoad : loads) {
            EXPECT_EQ(pLoad->opcodeWord, EU_FMOV) << c.what;
            EXPECT_EQ(pLoad->src[0].regNo, kHoistTemporary) << c.what;
            EXPECT_EQ(pLoad->src[0].regKind, SCM_KIND_GENERAL) << c.what;
        }
        EXPECT_EQ(loads[0]->dst.regNo, kqgtest::regs::r0) << c.what;
        EXPECT_EQ(loads[1]->dst.regNo, kqgtest::regs::r1) << c.what;
        EXPECT_EQ(program()->vebEntries, nullptr) << c.what;
        EXPECT_EQ(head.optimiserVectors[2], nullptr) << c.what;
        EXPECT_EQ(head.dominatorChildren, nullptr) << c.what;
    }
}

// Every allocation of the pass fails in turn: 0x80000002, nothing held afterwards and no
// load half moved.
TEST_F(CodeHoistingTest, AllocationFailuresGiveOutOfMemoryWithNothingLeft) {
    std::vector<MIR_INST_EXC*> loads;
    const auto make = [&] {
        restartProgram(64, 2048);
        loads = diamond(kqgtest::VS30, Arm::Load, Arm::Load, Arm::Nothing);
    };
    const int status = kqgtest::failEachAllocationInTurn(
        allocator_, 100, make, [&] { return scmCodeHoist_exc(info()); },
        [&](uint32_t n, int failedStatus, size_t held) {
            EXPECT_EQ(failedStatus, SCM_STATUS_OUT_OF_MEMORY) << "allocation " << n;
            EXPECT_EQ(program()->vebEntries, nullptr) << "allocation " << n;
            EXPECT_LE(allocator_.liveBlocks(), held) << "allocation " << n;
            EXPECT_EQ(loads[0]->opcodeWord == EU_FMOV, loads[1]->opcodeWord == EU_FMOV) << "allocation " << n;
        });
    EXPECT_EQ(status, SCM_STATUS_SUCCESS);
}

}  // namespace
