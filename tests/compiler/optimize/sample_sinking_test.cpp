/*
 * Builds small shaders around one SAMP whose results are read behind an if, runs dead-code
 * elimination on them and checks where the SAMP then stands in the instruction list. The fixture's
 * helpers add the sample, the opening branch, the reads of r4 and the return in program order; a
 * forward branch gets its target later, once that instruction exists. The flow tables and the pass
 * mask must be in place before the elimination runs. The tests then compare the sample's
 * neighbours, or follow the register it reads.
 */
#include "compiler/optimize/sample_sinking.h"

#include <gtest/gtest.h>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/optimize/dead_code_elimination.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/optimiser_harness.h"

namespace {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::IrProgram;

constexpr uint64_t kSinkingMask = uint64_t{1} << 4 | uint64_t{1} << 35;
constexpr uint32_t kOut0 = 0xC7000, kOut1 = 0xC7004;
// The sum comes to 22400; a source register at or above it was made by the optimiser and is not
// one of the shader's own.
constexpr uint32_t kFirstOptimiserTemporary = 4 * 22400 - 67200;

// Samples after dead-code elimination, bits 4 and 35 on, in a shader with dynamic flow:
//   [before]; r4 = SAMP r8; [between]; if (r3 == 0) { [then] } else { [else] }; return
class SampleSinkingTest : public kqgtest::DataflowTablesTest {
protected:
    // The default mask 0x3 asks for two results, in r4.x and r4.y, which out() reads as channels 0
    // and 1.
    MIR_INST_EXC* sample(IrProgram& ir, uint32_t mask = 0x3) {
        MIR_INST_EXC* p = ir.mir(EU_SAMP);
        kqgtest::fillSample(p, kqgtest::regs::r4, kqgtest::regs::r8, mask);
        return p;
    }
    // IB to the else part or the join; the then part follows in a new block.
    MIR_INST_EXC* openIf(IrProgram& ir) {
        // The branch has no target yet: the caller must link it with ir.branch once the target
        // instruction has been emitted.
        MIR_INST_EXC* pIf = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {gpr(kqgtest::regs::r3), imm(0)});
        pIf->flowKind = SCM_FLOW_IF_COMPARE;
        pIf->condCode = kqgtest::compares::kEqual;
        ir.newBlock();
        return pIf;
    }
    MIR_INST_EXC* out(IrProgram& ir, uint32_t output, uint32_t channel) {
        return emit(ir, EU_FMOV, gpr(output), {gpr(kqgtest::regs::r4 + channel)});
    }
    MIR_INST_EXC* ret(IrProgram& ir) {
        MIR_INST_EXC* p = ir.mir(EU_BLR);
        p->flowKind = SCM_FLOW_RETURN;
        return p;
    }
    // A test that needs the sample's neighbours before the pass calls ir.finish() itself and hands
    // in true, so that the program is not finished twice.
    void run(IrProgram& ir, bool finished = false) {
        if (!finished) {
            ir.finish();
        }
        buildFlow();
        info()->passMask = kSinkingMask;
        program()->hasCondFlow = 1;
        ASSERT_EQ(scmDeadcodeElimination_exc(info()), SCM_STATUS_SUCCESS);
    }
};

// Both results read in the then part alone: the sample moves to its start.
TEST_F(SampleSinkingTest, SampleReadOnlyInTheThenPartMovesThere) {
    IrProgram ir(info(), 1);
    // Besides giving r8.x a value, this move keeps the sample from being the first instruction of
    // its block, which alone would hold it in place (see the next test).
    emit(ir, EU_FMOV, gpr(kqgtest::regs::r8), {imm(0x3F000000)});
    MIR_INST_EXC* pSample = sample(ir);
    MIR_INST_EXC* pIf = openIf(ir);
    MIR_INST_EXC* pReader = out(ir, kOut0, 0);
    out(ir, kOut1, 1);
    ir.newBlock();
    // There is no else part, so the return is the join and the path that skips the then part goes
    // straight to it.
    ir.branch(pIf, ret(ir), SCM_FLOW_IF_COMPARE);
    run(ir);
    // The list runs on across block borders: between the IB that ends one block and the first
    // reader in the next is the start of the then part.
    EXPECT_EQ(pSample->nextInst, pReader);
    EXPECT_EQ(pSample->prevInst, pIf);
    EXPECT_EQ(pSample->src[0].regNo, kqgtest::regs::r8) << "no copy of coordinates nobody overwrites";
}

// What keeps a sample where it stands.
TEST_F(SampleSinkingTest, SampleStaysWhereItCannotMove) {
    enum class Shape { BothArms, FirstInBlock, Extended, InLoop, ReadInLoop };
    const std::pair<Shape, const char*> cases[] = {
        {Shape::BothArms, "x read in the then part, y in the else part"},
        {Shape::FirstInBlock, "the first instruction of its block"},
        {Shape::Extended, "a SAMP_EX extends it"},
        {Shape::InLoop, "inside a loop"},
        {Shape::ReadInLoop, "read inside a loop"},
    };
    for (const auto& [shape, what] : cases) {
        restartProgram(64, 2048);
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pHead = nullptr;
        // The loop head compares with kNever, so its exit branch is not taken; the loop is left at
        // its end, when r3 differs from 1.
        if (shape == Shape::InLoop) {
            pHead = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {imm(0), imm(0)});
            pHead->flowKind = SCM_FLOW_LOOP;
            pHead->condCode = kqgtest::compares::kNever;
            ir.newBlock();
        }
        if (shape != Shape::FirstInBlock) {
            emit(ir, EU_FMOV, gpr(kqgtest::regs::r8), {imm(0x3F000000)});
        }
        MIR_INST_EXC* pSample = sample(ir);
        if (shape == Shape::Extended) {
            MIR_INST_EXC* pEx = emit(ir, EU_SAMP_EX, {SCM_KIND_NULL, 0}, {imm(0)});
            pSample->sampleExLink = pEx;
            pEx->sampleBackLink = pSample;
        }
        MIR_INST_EXC* pLoop = nullptr;
        // The sample stays in the block before the loop, and the loop head gets a block of its own
        // because the back branch at the end jumps to it.
        if (shape == Shape::ReadInLoop) {
            ir.newBlock();
            pLoop = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {imm(0), imm(0)});
            pLoop->flowKind = SCM_FLOW_LOOP;
            pLoop->condCode = kqgtest::compares::kNever;
            ir.newBlock();
        }
        MIR_INST_EXC* pIf = openIf(ir);
        out(ir, kOut0, 0);
        // Outside BothArms both results are read in the then part, as in the test where the sample
        // moves, so only the shape under test can hold it back.
        if (shape != Shape::BothArms) {
            out(ir, kOut1, 1);
        }
        MIR_INST_EXC* pElse = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {imm(0), imm(0)});
        pElse->flowKind = SCM_FLOW_ELSE;
        ir.newBlock();
        // The other shapes write an unrelated output here, since the if needs an instruction of
        // the else part as its target.
        MIR_INST_EXC* pElsePart = shape == Shape::BothArms ? out(ir, kOut1, 1) : emit(ir, EU_FMOV, gpr(kOut1 + 1), {imm(0)});
        ir.branch(pIf, pElsePart, SCM_FLOW_IF_COMPARE);
        ir.newBlock();
        MIR_INST_EXC* pJoin = emit(ir, EU_FMOV, gpr(kOut1 + 2), {imm(0)});
        ir.branch(pElse, pJoin, SCM_FLOW_ELSE);
        if (pHead != nullptr || pLoop != nullptr) {
            MIR_INST_EXC* pBack = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {gpr(kqgtest::regs::r3), imm(1)});
            pBack->flowKind = SCM_FLOW_LOOP_END;
            pBack->condCode = kqgtest::compares::kEqual;
            ir.branch(pBack, pHead != nullptr ? pHead : pLoop, SCM_FLOW_LOOP_END);
            ir.newBlock();
        }
        MIR_INST_EXC* pReturn = ret(ir);
        if (pHead != nullptr || pLoop != nullptr) {
            ir.branch(pHead != nullptr ? pHead : pLoop, pReturn, SCM_FLOW_LOOP);
        }
        ir.finish();
        // Taken after finish() and before the pass, so that any difference comes from the pass.
        MIR_INST_EXC* pBefore = pSample->prevInst;
        MIR_INST_EXC* pAfter = pSample->nextInst;
        run(ir, true);
        EXPECT_EQ(pSample->prevInst, pBefore) << what;
        EXPECT_EQ(pSample->nextInst, pAfter) << what;
    }
}

// The coordinates are written again between the sample and the then part: the moved
// sample reads a copy made where it stood.
TEST_F(SampleSinkingTest, OverwrittenCoordinatesAreCopiedFirst) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(kqgtest::regs::r8), {imm(0x3F000000)});
    emit(ir, EU_FMOV, gpr(kqgtest::regs::r8 + 1), {imm(0x3F000000)});
    MIR_INST_EXC* pSample = sample(ir);
    // Only y changes; x still holds the value that the sample read.
    emit(ir, EU_FMOV, gpr(kqgtest::regs::r8 + 1), {imm(0x40000000)});
    emit(ir, EU_FMOV, gpr(kOut0 + 8), {gpr(kqgtest::regs::r8 + 1)});  // keeps the new r8.y alive
    MIR_INST_EXC* pIf = openIf(ir);
    MIR_INST_EXC* pReader = out(ir, kOut0, 0);
    ir.newBlock();
    ir.branch(pIf, ret(ir), SCM_FLOW_IF_COMPARE);
    run(ir);
    ASSERT_EQ(pSample->nextInst, pReader);
    EXPECT_GE(pSample->src[0].regNo, kFirstOptimiserTemporary);
    EXPECT_EQ(pSample->src[0].regKind, SCM_KIND_GENERAL);
    const MIR_INST_EXC* pCopy = program()->routines[0].firstMir;
    while (pCopy != nullptr && pCopy->dst.regNo != pSample->src[0].regNo) {
        pCopy = pCopy->nextInst;
    }
    ASSERT_NE(pCopy, nullptr);
    EXPECT_EQ(pCopy->opcodeWord, EU_FMOV);
    EXPECT_EQ(pCopy->src[0].regNo, kqgtest::regs::r8);
    // repeatNo counts the repetitions after the first, so 1 means two channels.
    EXPECT_EQ(pCopy->repeatNo, 1u) << "x and y of the coordinates";
}

}  // namespace
