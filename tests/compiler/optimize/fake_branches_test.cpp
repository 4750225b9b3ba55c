/*
 * Builds small programs by hand and checks which branches count as going the same way in every
 * thread, and what the marking pass then does with them. A test emits instructions in program
 * order, connects each branch to its target once both exist, and calls buildTables before asking
 * anything. The single-instruction and single-branch queries are made first, because
 * scmSkipIfConversion_exc rewrites flow kinds and break targets in the same records. The outcome
 * is read back from those records and from the keep-branch marks that kept() collects from the
 * blocks.
 */
#include "compiler/optimize/fake_branches.h"

#include <gtest/gtest.h>

#include <set>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/dataflow_fixture.h"

namespace {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::MirOperand;

constexpr uint32_t kCompareEqual = 2;
using kqgtest::compares::kAlways;
using kqgtest::regs::r0;
using kqgtest::regs::r1;
using kqgtest::regs::r2;
using kqgtest::regs::r3;
using kqgtest::regs::r4;
using kqgtest::regs::r8;
constexpr uint32_t r5 = scmRegNo(5, 0), r6 = scmRegNo(6, 0), r7 = scmRegNo(7, 0), r9 = scmRegNo(9, 0);

MirOperand constantOperand(uint32_t index) { return {SCM_KIND_CONSTANT, index}; }

// Emits branches without a target, since the target is usually an instruction that does not exist
// yet. Each test has to connect them with ir.branch before it calls buildTables.
class FakeBranchTest : public kqgtest::DataflowTablesTest {
protected:
    // IB of the flow kind comparing the two operands; its target is set later.
    MIR_INST_EXC* ib(IrProgram& ir, uint32_t flowKind, MirOperand a, MirOperand b, uint32_t condCode = kCompareEqual) {
        MIR_INST_EXC* p = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {a, b});
        p->flowKind = flowKind;
        p->condCode = condCode;
        // A branch ends its block, so whatever is emitted next starts the fall-through block. The
        // returned instruction still belongs to the block before, which is why tests can use its
        // blockNo as the branch's block.
        ir.newBlock();
        return p;
    }
    // An unconditional branch of the flow kind (else, break, continue, loop end).
    MIR_INST_EXC* jump(IrProgram& ir, uint32_t flowKind) {
        // The two zeros only fill the operand slots; kAlways leaves nothing for them to decide.
        return ib(ir, flowKind, imm(0), imm(0), kAlways);
    }
    // Filler that gives a block a body. It returns the instruction so that the same call can serve
    // as a branch target.
    MIR_INST_EXC* add(IrProgram& ir, uint32_t dst) { return emit(ir, EU_FADD, gpr(dst), {gpr(dst), imm(1)}); }
    void ret(IrProgram& ir) { ir.mir(EU_BLR)->flowKind = SCM_FLOW_RETURN; }

    // The blocks of routine 0 that carry the keep-branch mark.
    std::set<uint32_t> kept() {
        std::set<uint32_t> out;
        const ROUTINE_EXC& routine = program()->routines[0];
        // The walk ends at the first invalid slot, so it relies on the valid blocks being
        // contiguous from the first real one.
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; b < routine.blockSlots && routine.blocks[b].valid; ++b) {
            if (routine.blocks[b].keepBranch) {
                out.insert(b);
            }
        }
        return out;
    }
};

TEST_F(FakeBranchTest, DefinitionsTheSameInEveryThread) {
    IrProgram ir(info(), 1);
    struct Case {
        MIR_INST_EXC* def;
        bool same;
        const char* what;
    };
    // The rows form one program: a braced list is evaluated left to right, so r0 is already
    // written when a later row reads it. A step takes the answer of the register it steps: r3 = r0
    // + 1 is the same because r0 comes from a constant, r4 = r2 + 1 is not because r2 comes from
    // r7. The answer is conservative: r0 * 2 and r0 + r1 have only uniform inputs and are still
    // expected to give 0.
    const Case cases[] = {
        {emit(ir, EU_FMOV, gpr(r0), {constantOperand(2)}), true, "move of a constantOperand"},
        {emit(ir, EU_FXTFL, gpr(r1), {imm(3)}), true, "conversion of an immediate"},
        {emit(ir, EU_FMOV, gpr(r2), {gpr(r7)}), false, "move of a register"},
        {emit(ir, EU_FADD, gpr(r3), {gpr(r0), imm(1)}), true, "step of a constantOperand move"},
        {emit(ir, EU_FADD, gpr(r4), {gpr(r2), imm(1)}), false, "step of a register move"},
        {emit(ir, EU_FMUL, gpr(r5), {gpr(r0), imm(2)}), false, "product"},
        {emit(ir, EU_IADD, gpr(r6), {gpr(r9), imm(1)}), false, "step of a value from outside"},
        {emit(ir, EU_IADDI, gpr(r8), {gpr(r0), gpr(r1)}), false, "sum of two registers"},
    };
    ret(ir);
    buildTables(ir);
    for (const Case& c : cases) {
        EXPECT_EQ(scmIsSameForAllChannel_exc(info(), c.def, nullptr), c.same ? 1 : 0) << c.what;
    }
    EXPECT_EQ(scmIsSameForAllChannel_exc(info(), nullptr, nullptr), 0);
}

// r0 = FMOV c2; if r0 == 0 { r1 } else { r2 }; r3; ret
TEST_F(FakeBranchTest, IfOnAConstantBecomesUniformWithItsElse) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r0), {constantOperand(2)});
    MIR_INST_EXC* pIf = ib(ir, SCM_FLOW_IF_COMPARE, gpr(r0), imm(0));
    add(ir, r1);
    MIR_INST_EXC* pElse = jump(ir, SCM_FLOW_ELSE);
    // The add is emitted while the arguments are evaluated. As jump() has just opened a block, it
    // becomes the first instruction of the else side, where the if must land.
    ir.branch(pIf, add(ir, r2), SCM_FLOW_IF_COMPARE);
    ir.newBlock();
    ir.branch(pElse, add(ir, r3), SCM_FLOW_ELSE);
    ret(ir);
    buildTables(ir);
    EXPECT_EQ(scmIsFakeBranch_exc(info(), pIf), 1);
    scmSkipIfConversion_exc(info());
    EXPECT_EQ(pIf->flowKind, SCM_FLOW_IF_UNIFORM);
    // The flow kind is stored on the instruction and again on its block, and both copies have to
    // change together.
    EXPECT_EQ(program()->routines[0].blocks[pIf->blockNo].flowType, SCM_FLOW_IF_UNIFORM);
    EXPECT_EQ(kept(), (std::set<uint32_t>{pIf->blockNo, pElse->blockNo}));
}

// A data-dependent if is skipped whole: the bool if nested in it stays unmarked, the one
// after it is marked.
//   r0 = FMOV 1; r4 = FADD r1, r2; if r4 == 0 { r0 = FMOV 2 }
//   if r0 == 0 { if r8 { r1 } r2 } else { r3 }; if r8 { r5 }; ret
TEST_F(FakeBranchTest, DataDependentIfIsSkippedWithWhatItEncloses) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r0), {imm(1)});
    emit(ir, EU_FADD, gpr(r4), {gpr(r1), gpr(r2)});
    MIR_INST_EXC* pFirst = ib(ir, SCM_FLOW_IF_COMPARE, gpr(r4), imm(0));
    // Under pFirst, r0 becomes 2, while the path around it leaves 1. Both definitions reach
    // pOuter, so its test depends on which way a thread went, although each value is an immediate.
    emit(ir, EU_FMOV, gpr(r0), {imm(2)});
    ir.newBlock();
    MIR_INST_EXC* pOuter = ib(ir, SCM_FLOW_IF_COMPARE, gpr(r0), imm(0));
    ir.branch(pFirst, pOuter, SCM_FLOW_IF_COMPARE);
    MIR_INST_EXC* pNested = ib(ir, SCM_FLOW_IF_BOOL, gpr(r8), imm(0));
    add(ir, r1);
    ir.newBlock();
    ir.branch(pNested, add(ir, r2), SCM_FLOW_IF_BOOL);
    MIR_INST_EXC* pElse = jump(ir, SCM_FLOW_ELSE);
    ir.branch(pOuter, add(ir, r3), SCM_FLOW_IF_COMPARE);
    ir.newBlock();
    MIR_INST_EXC* pAfter = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {gpr(r8), imm(0)});
    pAfter->flowKind = SCM_FLOW_IF_BOOL;
    ir.branch(pElse, pAfter, SCM_FLOW_ELSE);
    ir.newBlock();
    add(ir, r5);
    ir.newBlock();
    ir.branch(pAfter, add(ir, r6), SCM_FLOW_IF_BOOL);
    ret(ir);
    buildTables(ir);
    EXPECT_EQ(scmIsFakeBranch_exc(info(), pFirst), 0);
    EXPECT_EQ(scmIsFakeBranch_exc(info(), pOuter), 0) << "two definitions reach r0";
    scmSkipIfConversion_exc(info());
    // pNested and pAfter both test r8 as a bool if. Only the enclosing data-dependent if makes
    // their results differ.
    EXPECT_EQ(pNested->flowKind, SCM_FLOW_IF_BOOL);
    EXPECT_EQ(pOuter->flowKind, SCM_FLOW_IF_COMPARE);
    EXPECT_EQ(pAfter->flowKind, SCM_FLOW_IF_UNIFORM);
    EXPECT_EQ(kept(), (std::set<uint32_t>{pAfter->blockNo}));
}

// r0 = FMOV 0; r2 = FMOV c1; r4 = FADD r1, r3
// loop while r0 == c3 { r0 = IADDI r0, 1; if (guard) { break }; if r2 == 0 { continue }; r5 } ; r6; ret
struct LoopCase {
    const char* what;
    bool dataDependentBreak;  // the break's if tests r4 instead of r2
    // Expected answer for the loop head; it also selects which state is expected after the pass.
    bool fake;
};

class FakeLoopTest : public FakeBranchTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(FakeLoopTest, CounterLoopIsMarkedUnlessABreakIsDataDependent) {
    const LoopCase& c = GetParam();
    IrProgram ir(info(), 1);
    // Two definitions of r0 reach the loop head, this one and the increment in the body. Both are
    // the same in every thread, so the counter still qualifies.
    emit(ir, EU_FMOV, gpr(r0), {imm(0)});
    emit(ir, EU_FMOV, gpr(r2), {constantOperand(1)});
    emit(ir, EU_FADD, gpr(r4), {gpr(r1), gpr(r3)});
    // The head needs a block of its own, as the loop end branches back to it and the initial moves
    // must stay outside the loop.
    ir.newBlock();
    MIR_INST_EXC* pHead = ib(ir, SCM_FLOW_LOOP, gpr(r0), constantOperand(3));
    emit(ir, EU_IADDI, gpr(r0), {gpr(r0), imm(1)});
    MIR_INST_EXC* pGuard = ib(ir, SCM_FLOW_IF_COMPARE, gpr(c.dataDependentBreak ? r4 : r2), imm(0));
    MIR_INST_EXC* pBreak = jump(ir, SCM_FLOW_BREAK);
    MIR_INST_EXC* pSecond = ib(ir, SCM_FLOW_IF_COMPARE, gpr(r2), imm(0));
    ir.branch(pGuard, pSecond, SCM_FLOW_IF_COMPARE);
    MIR_INST_EXC* pContinue = jump(ir, SCM_FLOW_CONTINUE);
    ir.branch(pSecond, add(ir, r5), SCM_FLOW_IF_COMPARE);
    ir.newBlock();
    MIR_INST_EXC* pEnd = jump(ir, SCM_FLOW_LOOP_END);
    ir.branch(pContinue, pEnd, SCM_FLOW_CONTINUE);
    // Before the pass a break goes to the loop end, not out of the loop, and breakTarget names the
    // same instruction. The checks below look at how the pass changes both.
    ir.branch(pBreak, pEnd, SCM_FLOW_BREAK);
    pBreak->breakTarget = pEnd;
    ir.branch(pEnd, pHead, SCM_FLOW_LOOP_END);
    MIR_INST_EXC* pExit = add(ir, r6);
    ir.branch(pHead, pExit, SCM_FLOW_LOOP);
    ret(ir);
    buildTables(ir);
    // The later expectations mean nothing unless the flow analysis has placed the break inside the
    // loop headed by pHead.
    ASSERT_EQ(program()->routines[0].blocks[pBreak->blockNo].loopHeader, pHead->blockNo);
    EXPECT_EQ(scmIsFakeDynamicBranchForLoop_exc(info(), pHead), c.fake ? 1 : 0);
    scmSkipIfConversion_exc(info());
    if (c.fake) {
        EXPECT_EQ(kept(), (std::set<uint32_t>{pHead->blockNo, pBreak->blockNo, pContinue->blockNo, pEnd->blockNo,
                                              pGuard->blockNo, pSecond->blockNo}));
        EXPECT_EQ(pBreak->branchTarget, pExit) << "a kept break leaves the loop";
        EXPECT_EQ(pBreak->breakTarget, nullptr);
    } else {
        EXPECT_EQ(kept(), std::set<uint32_t>{}) << "the loop is predicated whole";
        // pSecond tests r2, just as in the other case, yet it is left alone because the loop
        // around it was rejected.
        EXPECT_EQ(pSecond->flowKind, SCM_FLOW_IF_COMPARE);
        EXPECT_EQ(pBreak->breakTarget, pEnd);
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, FakeLoopTest,
                         ::testing::Values(LoopCase{"breaks in fake ifs", false, true},
                                           LoopCase{"break in a data-dependent if", true, false}),
                         kqgtest::nameOfWhat<LoopCase>);

// A loop whose counter has a second, data-dependent definition is not fake; nor is a rep
// head that is not a branch.
TEST_F(FakeBranchTest, LoopOnAValueThatDiffersIsNotFake) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r0), {imm(0)});
    ir.newBlock();
    MIR_INST_EXC* pHead = ib(ir, SCM_FLOW_LOOP, gpr(r0), constantOperand(3));
    // The step is r1, which has no definition here, so r0 may differ between threads from the
    // second iteration on.
    emit(ir, EU_FADD, gpr(r0), {gpr(r0), gpr(r1)});
    MIR_INST_EXC* pEnd = jump(ir, SCM_FLOW_LOOP_END);
    ir.branch(pEnd, pHead, SCM_FLOW_LOOP_END);
    ir.branch(pHead, add(ir, r6), SCM_FLOW_LOOP);
    ret(ir);
    buildTables(ir);
    EXPECT_EQ(scmIsFakeDynamicBranchForLoop_exc(info(), pHead), 0);
    // r0 still varies, so the answer can only turn to 1 if a condition code of 0 settles it
    // without regard to the operands.
    pHead->condCode = 0;
    EXPECT_EQ(scmIsFakeDynamicBranchForLoop_exc(info(), pHead), 1) << "a head that tests nothing";
    // The condition code is still 0, which gave 1 just above, so this 0 comes from the opcode
    // alone.
    pHead->opcodeWord = EU_FADD;
    EXPECT_EQ(scmIsFakeDynamicBranchForLoop_exc(info(), pHead), 0);
}

// A main routine that returns from the middle keeps every branch as if-conversion sees it.
TEST_F(FakeBranchTest, MainRoutineReturningEarlyMarksNothing) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r0), {constantOperand(2)});
    MIR_INST_EXC* pIf = ib(ir, SCM_FLOW_IF_COMPARE, gpr(r0), imm(0));
    // The early return sits on the fall-through path of an if that has the same constant move and
    // compare as the one marked in IfOnAConstantBecomesUniformWithItsElse. The return is what
    // holds the marking back.
    ret(ir);
    ir.newBlock();
    ir.branch(pIf, add(ir, r2), SCM_FLOW_IF_COMPARE);
    ret(ir);
    buildTables(ir);
    scmSkipIfConversion_exc(info());
    EXPECT_EQ(pIf->flowKind, SCM_FLOW_IF_COMPARE);
    EXPECT_EQ(kept(), std::set<uint32_t>{});
}

}  // namespace
