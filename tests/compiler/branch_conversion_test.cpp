/*
 * Builds small MIR programs by hand and checks two passes over them. scmConvertMIRBranches_exc
 * splits a compare-and-branch into a compare that writes a predicate and a branch that reads it;
 * scmRemoveBranchInstrForDX10Loop_exc deletes a removable loop branch or leaves a NOP in its
 * place. A test lays out blocks through IrProgram, links branches to their targets and calls
 * finish() before it runs the pass. Both passes rewrite instructions in place, so the pointers
 * kept while building show the result afterwards. One test also runs its program in MirInterpreter
 * before and after conversion and compares the final registers.
 */
#include "compiler/ir/branch_conversion.h"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/mir_interpreter.h"
#include "compiler/support/shader_versions.h"
#include "compiler/support/dataflow_fixture.h"

namespace {

using kqgtest::CompilerTest;
using kqgtest::IrProgram;
using kqgtest::MirInterpreter;

using kqgtest::compares::kEqual;
using kqgtest::compares::kLess;
using kqgtest::compares::kNotEqual;
using kqgtest::compares::kAlways;
using kqgtest::compares::kNever;
// Stands for a predicate the branch already had. It differs from the 8210 put in slot 0, so an
// expectation can tell which of the two ended up where.
constexpr uint32_t kMergedPredicate = 8200;

// Immediate operands hold raw 32-bit words, so a float goes in as its bit pattern: bits(1.0f) is
// 0x3F800000.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

void general(MIR_SRC_REG& src, uint32_t reg) {
    src.regKind = SCM_KIND_GENERAL;
    src.regNo = reg;
}

// The value shares the regNo field with register numbers; only regKind tells the two apart, so
// both must be set together.
void immediate(MIR_SRC_REG& src, uint32_t value) {
    src.regKind = SCM_KIND_IMMEDIATE;
    src.regNo = value;
}

void writes(MIR_INST_EXC* pInst, uint32_t reg) {
    pInst->dst.regKind = SCM_KIND_GENERAL;
    pInst->dst.regNo = reg;
    pInst->dst.writeMask = 1;
}

// reg := reg + value (IADDI), appended to the routine.
MIR_INST_EXC* increment(IrProgram& ir, uint32_t reg, uint32_t value, uint32_t routine = 0) {
    MIR_INST_EXC* pAdd = ir.mir(EU_IADDI, routine);
    writes(pAdd, reg);
    general(pAdd->src[0], reg);
    immediate(pAdd->src[1], value);
    return pAdd;
}

class BranchConversionTest : public CompilerTest {
protected:
    void SetUp() override { makeProgram(8, 64); }

    // A program of one routine: FMOV r4 := 1, the branch, a target FMOV.
    MIR_INST_EXC* oneBranch(uint32_t version, uint32_t opcodeWord, uint32_t condition) {
        info()->shaderVersion = version;
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pMove = ir.mir(EU_FMOV);
        writes(pMove, 4);
        immediate(pMove->src[0], bits(1.0f));
        MIR_INST_EXC* pBranch = ir.mir(opcodeWord);
        pBranch->condCode = condition;
        pBranch->flowKind = SCM_FLOW_IF_COMPARE;
        // r4 is the register the move above wrote. The table test looks for it as source 0 of the
        // compare, which shows that the operands kept their order.
        general(pBranch->src[0], 4);
        general(pBranch->src[1], 8);
        // A branch target has to open a block. Here the target is also the instruction the branch
        // falls through to, so both outcomes meet at once.
        ir.newBlock();
        MIR_INST_EXC* pTarget = ir.mir(EU_FMOV);
        writes(pTarget, 12);
        immediate(pTarget->src[0], 0);
        ir.branch(pBranch, pTarget, SCM_FLOW_IF_COMPARE);
        ir.finish();
        // The instruction outlives the local builder: callers go on changing and reading it after
        // ir is gone.
        return pBranch;
    }
};

// One row of the table. The fields up to merged shape the branch before the pass and the later
// ones say what must stand there afterwards; loopFields does both, as it is set on the branch and
// then expected on its compare.
struct ConversionCase {
    const char* name;
    uint32_t version;
    uint32_t opcodeWord;
    uint32_t condition;
    bool immediateSource1;
    bool merged;
    uint32_t compare;         // 0: none inserted
    uint32_t converted;       // the branch's word afterwards
    uint32_t predicateRead;   // source 0 of the predicate form, 0 when not rewritten
    uint32_t activePredicate; // 0: none
    uint32_t loopFields = 0;  // of an IBLPC, moved to its compare
};

// Each compare-and-branch form in its shapes, as golden MIR: the compare before it, what
// the branch became and the predicate it runs under.
TEST_F(BranchConversionTest, EveryFormBecomesItsCompareAndPredicateForm) {
    using kqgtest::PS30;
    using kqgtest::VS30;
    constexpr uint32_t kGreaterEqual = 3;
    // Without a merged predicate the VS30 rows end under SCM_PRED_LIVE_LANES and the PS30 rows
    // under none; a merged predicate stays in either. An always condition needs no compare except
    // for EU_IBLPC, and B or IB then becomes JUMP unless a merged predicate has to be kept, while
    // calls stay BL.
    const ConversionCase cases[] = {
        {"float compare", VS30, EU_B_REG, kLess, false, false, EU_FCMP, EU_B, SCM_PRED_BRANCH_COMPARE,
         SCM_PRED_LIVE_LANES},
        {"float compare, pixel shader", PS30, EU_B_REG, kEqual, false, false, EU_FCMP, EU_B,
         SCM_PRED_BRANCH_COMPARE, 0},
        {"BL on a compare", VS30, EU_BL_REG, kNotEqual, false, false, EU_FCMP, EU_BL, SCM_PRED_BRANCH_COMPARE,
         SCM_PRED_LIVE_LANES},
        {"unpredicated B always: JUMP", VS30, EU_B_REG, kAlways, false, false, 0, EU_JUMP, 0, SCM_PRED_LIVE_LANES},
        {"JUMP in a pixel shader", PS30, EU_B_REG, kAlways, false, false, 0, EU_JUMP, 0, 0},
        {"merged B always", VS30, EU_B_REG, kAlways, false, true, 0, EU_B, SCM_PRED_ALWAYS, kMergedPredicate},
        {"BL always", PS30, EU_BL_REG, kAlways, false, false, 0, EU_BL, SCM_PRED_ALWAYS, 0},
        {"IB on an immediate", VS30, EU_IB, kNotEqual, true, false, EU_ICMPI, EU_B, SCM_PRED_BRANCH_COMPARE,
         SCM_PRED_LIVE_LANES},
        {"IB on a register", PS30, EU_IB, kLess, false, true, EU_ICMP, EU_B, SCM_PRED_BRANCH_COMPARE,
         kMergedPredicate},
        {"IB always: JUMP", VS30, EU_IB, kAlways, false, false, 0, EU_JUMP, 0, SCM_PRED_LIVE_LANES},
        {"merged IB always", VS30, EU_IB, kAlways, false, true, 0, EU_B, SCM_PRED_ALWAYS, kMergedPredicate},
        {"IBL always", VS30, EU_IBL, kAlways, false, false, 0, EU_BL, SCM_PRED_ALWAYS, SCM_PRED_LIVE_LANES},
        {"IBL on a compare", PS30, EU_IBL, kEqual, true, false, EU_ICMPI, EU_BL, SCM_PRED_BRANCH_COMPARE, 0},
        {"IB never stays", VS30, EU_IB, kNever, false, false, 0, EU_IB, 0, SCM_PRED_LIVE_LANES},
        {"loop head on an immediate", VS30, EU_IBLPC, kGreaterEqual, true, false, EU_LPCMPI, EU_B,
         SCM_PRED_BRANCH_COMPARE, SCM_PRED_LIVE_LANES, SCM_LPC_HEAD},
        {"loop back branch: LT, always-true predicate", PS30, EU_IBLPC, kAlways, false, false, EU_LPCMP, EU_B,
         SCM_PRED_ALWAYS, 0, SCM_LPC_INCREMENT | 2},
        {"loop branch always without loop fields: JUMP", VS30, EU_IBLPC, kAlways, true, false, EU_LPCMPI, EU_JUMP, 0,
         SCM_PRED_LIVE_LANES},
    };
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.name);
        restartProgram(8, 64);
        MIR_INST_EXC* pBranch = oneBranch(c.version, c.opcodeWord, c.condition);
        // Taken before the pass runs: afterwards either this move still stands directly before the
        // branch, or exactly one compare has come between them.
        MIR_INST_EXC* pBefore = pBranch->prevInst;
        if (c.immediateSource1) {
            immediate(pBranch->src[1], 3);
        }
        if (c.merged) {
            // The initializer gives register, present and negate. Slot 3 is the one the pass fills
            // with SCM_PRED_LIVE_LANES when it is free, so a predicate already there must survive.
            pBranch->pred[3] = {kMergedPredicate, 1, 0};
        }
        // A negated predicate in another slot shows whether the compare takes over the branch's
        // own predicates, negation included.
        pBranch->pred[0] = {8210, 1, 1};
        pBranch->loopCompare = c.loopFields;
        // Belongs to the comparison and not to the jump, so it has to move to the compare and
        // leave the branch.
        scmSetMirFlag(pBranch, SCM_MIRF_SIGNED, true);

        ASSERT_EQ(scmConvertMIRBranches_exc(info()), SCM_STATUS_SUCCESS);
        EXPECT_EQ(pBranch->opcodeWord, c.converted);
        if (c.compare != 0) {
            MIR_INST_EXC* pCompare = pBranch->prevInst;
            // Stops the row here if nothing was inserted, since pCompare would then be the move
            // and the checks below would report on the wrong instruction.
            ASSERT_NE(pCompare, pBefore);
            EXPECT_EQ(pCompare->prevInst, pBefore);
            EXPECT_EQ(pCompare->opcodeWord, c.compare);
            // A loop-counter branch that always branches compares below the limit.
            EXPECT_EQ(pCompare->condCode, c.condition == kAlways ? kLess : c.condition);
            EXPECT_EQ(pCompare->loopCompare, c.loopFields);
            EXPECT_EQ(pBranch->loopCompare, 0u);
            EXPECT_EQ(pCompare->dst.regKind, SCM_KIND_PREDICATE);
            EXPECT_EQ(pCompare->dst.regNo, SCM_PRED_BRANCH_COMPARE);
            EXPECT_EQ(pCompare->src[0].regNo, 4u);
            EXPECT_EQ(pCompare->src[1].regKind, c.immediateSource1 ? SCM_KIND_IMMEDIATE : SCM_KIND_GENERAL);
            EXPECT_EQ(pCompare->pred[0].regNo, 8210u);
            EXPECT_EQ(pCompare->pred[0].negate, 1u);
            // The compare gets slot 3 only if the branch had it beforehand. In the first row the
            // branch ends with SCM_PRED_LIVE_LANES there while its compare has nothing.
            EXPECT_EQ(pCompare->pred[3].present, c.merged ? 1u : 0u);
            EXPECT_TRUE(scmMirFlag(pCompare, SCM_MIRF_SIGNED));
            EXPECT_FALSE(scmMirFlag(pBranch, SCM_MIRF_SIGNED));
        } else {
            EXPECT_EQ(pBranch->prevInst, pBefore);
        }
        // Rows that end as JUMP, and the never row that keeps its IB, have 0 here: their source 0
        // is not checked.
        if (c.predicateRead != 0) {
            EXPECT_EQ(pBranch->src[0].regKind, SCM_KIND_PREDICATE);
            EXPECT_EQ(pBranch->src[0].regNo, c.predicateRead);
        }
        EXPECT_EQ(scmMirFlag(pBranch, SCM_MIRF_JUMP_FROM_BRANCH), c.converted == EU_JUMP);
        EXPECT_EQ(pBranch->pred[3].present, c.activePredicate != 0 ? 1u : 0u);
        if (c.activePredicate != 0) {
            EXPECT_EQ(pBranch->pred[3].regNo, c.activePredicate);
        }
    }
}

// A branch that opens its block (a loop's back jump that continues reach) hands the
// block start to its compare, and the branches to it now run the compare first.
TEST_F(BranchConversionTest, BranchesToAConditionalBranchReachItsCompare) {
    info()->shaderVersion = kqgtest::VS30;
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pJump = ir.mir(EU_IB);
    pJump->condCode = kAlways;
    ir.newBlock();
    MIR_INST_EXC* pBranch = ir.mir(EU_B_REG);
    pBranch->condCode = kEqual;
    general(pBranch->src[0], 0);
    general(pBranch->src[1], 4);
    ir.newBlock();
    MIR_INST_EXC* pEnd = ir.mir(EU_FMOV);
    // Aims the jump at the conditional branch itself, the first instruction of the second block,
    // so the inserted compare lands right at a branch target.
    ir.branch(pJump, pBranch);
    ir.branch(pBranch, pEnd);
    ir.finish();

    ASSERT_EQ(scmConvertMIRBranches_exc(info()), SCM_STATUS_SUCCESS);
    MIR_INST_EXC* pCompare = pBranch->prevInst;
    EXPECT_EQ(pCompare->opcodeWord, EU_FCMP);
    // If the jump still went to pBranch, it would skip the compare and the branch would read a
    // predicate not set on that path.
    EXPECT_EQ(pJump->branchTarget, pCompare);
    EXPECT_TRUE(scmMirFlag(pCompare, SCM_MIRF_BLOCK_START));
    EXPECT_FALSE(scmMirFlag(pBranch, SCM_MIRF_BLOCK_START));
    // Block numbers of a built routine start at 2, so 3 is the second block, the one pBranch used
    // to open.
    EXPECT_EQ(ir.block(0, 3).firstMir, pCompare);
}

// A conditional call that no branch names keeps opening its block, which its call links
// name: the compare closes the block that falls into the call.
TEST_F(BranchConversionTest, AConditionalCallKeepsItsBlockAndItsCompareClosesThePreviousOne) {
    info()->shaderVersion = kqgtest::VS30;
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pMove = ir.mir(EU_FMOV);
    writes(pMove, 4);
    immediate(pMove->src[0], 0);
    // Puts the call first in its block with a fallthrough as its only way in, which is what
    // separates this case from the previous test.
    ir.newBlock();
    MIR_INST_EXC* pCall = ir.mir(EU_BL_REG);
    pCall->condCode = kNotEqual;
    pCall->flowKind = SCM_FLOW_COND_CALL;
    general(pCall->src[0], 4);
    immediate(pCall->src[1], 0);
    ir.newBlock();
    ir.mir(EU_FMOV);
    ir.finish();

    ASSERT_EQ(scmConvertMIRBranches_exc(info()), SCM_STATUS_SUCCESS);
    MIR_INST_EXC* pCompare = pCall->prevInst;
    EXPECT_EQ(pCompare->opcodeWord, EU_FCMP);
    // Since control reaches the call only by falling out of block 2, a compare at the end of that
    // block runs before every execution of the call.
    EXPECT_EQ(pCompare->prevInst, pMove);
    EXPECT_EQ(pCompare->blockNo, 2u);
    EXPECT_EQ(ir.block(0, 2).lastMir, pCompare);
    EXPECT_EQ(ir.block(0, 3).firstMir, pCall);
    // pMove already opens block 2; a second start mark inside the block would split it.
    EXPECT_FALSE(scmMirFlag(pCompare, SCM_MIRF_BLOCK_START));
}

// A compare the pool cannot supply fails the conversion and leaves the branch as it was.
TEST_F(BranchConversionTest, ACompareThePoolCannotServeFailsTheConversion) {
    MIR_INST_EXC* pBranch = oneBranch(kqgtest::VS30, EU_B_REG, kLess);
    // With no area to take an instruction from, the pass cannot get its compare. The pointer is
    // put back right after the call, before anything else can use the pool.
    void* const pArea = info()->mirPool.area;
    info()->mirPool.area = nullptr;
    EXPECT_EQ(scmConvertMIRBranches_exc(info()), SCM_STATUS_OUT_OF_MEMORY);
    info()->mirPool.area = pArea;
    // A rewrite begun before the compare was obtained would show here as a branch on a predicate
    // that nothing computes.
    EXPECT_EQ(pBranch->opcodeWord, EU_B_REG);
    EXPECT_EQ(pBranch->src[0].regKind, SCM_KIND_GENERAL);
}

// A counted loop with a float-compare if inside, a call and returns: the interpreter
// gives the same results before and after the conversion.
TEST_F(BranchConversionTest, ConvertedProgramComputesWhatTheBranchesDid) {
    constexpr uint32_t kCounter = 0, kSum = 4, kCalls = 8, kLimit = 12;
    // Both versions are run because conversion differs between them: VS30 branches gain
    // SCM_PRED_LIVE_LANES and PS30 branches do not, yet the results have to match in either.
    for (const uint32_t version : {kqgtest::VS30, kqgtest::PS30}) {
        SCOPED_TRACE(version);
        restartProgram(8, 64);
        info()->shaderVersion = version;
        IrProgram ir(info(), 2);
        // Routine 1: calls := calls + 1; ret.
        increment(ir, kCalls, 1, 1);
        ir.mir(EU_BLR, 1)->flowKind = SCM_FLOW_RETURN;
        // Routine 0: for (i = 0; i != 5; ++i) { if (limit < i as float) sum += 2 else call; }
        MIR_INST_EXC* pInit = ir.mir(EU_MOVIMM);
        writes(pInit, kCounter);
        immediate(pInit->src[0], 0);
        // The counter's start value stays outside the loop: the back branch goes to the block
        // opened here, so the initial move runs once.
        ir.newBlock();
        MIR_INST_EXC* pHead = ir.mir(EU_FXTFL);
        writes(pHead, 16);
        general(pHead->src[0], kCounter);
        immediate(pHead->src[1], 0x47C0);
        // Compares i with the limit, which is 1.5 when run. For i = 0 and 1 the branch is taken to
        // the call; from i = 2 on control falls through to the addition.
        MIR_INST_EXC* pIf = ir.mir(EU_B_REG);
        pIf->condCode = 6;  // not (limit < i): to the else part
        general(pIf->src[0], 16);
        general(pIf->src[1], kLimit);
        ir.newBlock();
        increment(ir, kSum, 2);
        // Ends the first part of the if by jumping over the call to the step; falling through
        // would do both parts in one pass.
        MIR_INST_EXC* pSkip = ir.mir(EU_IB);
        pSkip->condCode = kAlways;
        ir.newBlock();
        MIR_INST_EXC* pCall = ir.mir(EU_IBL);
        pCall->condCode = kAlways;
        pCall->flowKind = SCM_FLOW_CALL;
        // Names the callee by key 1, the same key under which runIt registers routine 1 with the
        // interpreter.
        pCall->callKeys[0] = 1;
        ir.newBlock();
        MIR_INST_EXC* pStep = increment(ir, kCounter, 1);
        // Tests the counter after its increment, so the body runs for i = 0 to 4 and the counter
        // is 5 on exit.
        MIR_INST_EXC* pBack = ir.mir(EU_IB);
        pBack->condCode = kNotEqual;
        general(pBack->src[0], kCounter);
        immediate(pBack->src[1], 5);
        ir.newBlock();
        ir.mir(EU_BLR)->flowKind = SCM_FLOW_RETURN;
        // Linked last because the first two branches go forward, to instructions that did not
        // exist yet when the branches were made.
        ir.branch(pIf, pCall);
        ir.branch(pSkip, pStep);
        ir.branch(pBack, pHead);
        ir.finish();

        // Each run uses a new interpreter and looks up the first instructions again, so no
        // register value or entry point carries over from before the conversion. The counter needs
        // no start value, as the program writes it first.
        auto runIt = [&](uint32_t* pResults) {
            MirInterpreter interpreter;
            interpreter.routineEntry(1, ir.routine(1).firstMir);
            interpreter.set(SCM_KIND_GENERAL, kSum, 0);
            interpreter.set(SCM_KIND_GENERAL, kCalls, 0);
            interpreter.set(SCM_KIND_GENERAL, kLimit, bits(1.5f));
            EXPECT_TRUE(interpreter.run(ir.routine(0).firstMir));
            pResults[0] = interpreter.get(SCM_KIND_GENERAL, kSum);
            pResults[1] = interpreter.get(SCM_KIND_GENERAL, kCalls);
            pResults[2] = interpreter.get(SCM_KIND_GENERAL, kCounter);
        };
        uint32_t before[3] = {};
        runIt(before);
        EXPECT_EQ(before[0], 6u);  // i = 2, 3, 4
        EXPECT_EQ(before[1], 2u);  // i = 0, 1
        EXPECT_EQ(before[2], 5u);
        ASSERT_EQ(scmConvertMIRBranches_exc(info()), SCM_STATUS_SUCCESS);
        EXPECT_EQ(pSkip->opcodeWord, EU_JUMP);
        EXPECT_EQ(pCall->opcodeWord, EU_BL);
        uint32_t after[3] = {};
        runIt(after);
        EXPECT_EQ(std::vector<uint32_t>(after, after + 3), std::vector<uint32_t>(before, before + 3));
    }
}

// Tests the removal of loop branches. Both tests mark the branch with
// SCM_MIRF_REMOVABLE_LOOP_BRANCH and set PS40 for the runs that are meant to change something.
class LoopBranchRemovalTest : public CompilerTest {
protected:
    // An instruction that writes `reg` and reads no register.
    static void filler(MIR_INST_EXC* pInst, uint32_t reg) {
        writes(pInst, reg);
        immediate(pInst->src[0], 0);
    }

    void SetUp() override {
        makeProgram(8, 64);
        info()->shaderVersion = kqgtest::PS40;
    }
};

// A removable branch between a write of r0 and a read of it: a NOP of 9 - 2 = 7 slots
// (6 extra) stands in its place; further apart the need shrinks; a write no one reads
// after it needs nothing, and the branch goes.
TEST_F(LoopBranchRemovalTest, LatencyAcrossTheBranchLeavesNopSlots) {
    struct Case {
        const char* name;
        uint32_t fillBefore;  // instructions between the writer and the branch
        uint32_t fillAfter;   // between the branch and the reader
        bool reads;
        int extraSlots;       // -1: the branch is deleted
    };
    // The distance from writer to reader is fillBefore + fillAfter + 2 and the NOP must fill 9
    // minus that. Two apart: distance 4, 5 slots, so 4 extra beyond the NOP itself. At distance 8
    // one plain NOP is enough; at 9 nothing is needed and the branch goes.
    const Case cases[] = {
        {"adjacent", 0, 0, true, 6},
        {"two apart", 1, 1, true, 4},
        {"distance eight", 3, 3, true, 0},
        {"distance nine", 4, 3, true, -1},
        {"no reader", 0, 0, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restartProgram(8, 64);
        info()->shaderVersion = kqgtest::PS40;
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pWriter = ir.mir(EU_FMOV);
        writes(pWriter, 0);
        for (uint32_t i = 0; i < c.fillBefore; ++i) {
            // The fillers write r20 to r32 before the branch and r40 to r48 after it, registers no
            // one reads, so r0 is the only dependency that can ask for slots.
            filler(ir.mir(EU_FMOV), 20 + 4 * i);
        }
        MIR_INST_EXC* pBranch = ir.mir(EU_IB);
        pBranch->condCode = kAlways;
        pBranch->flowKind = SCM_FLOW_LOOP_END;
        scmSetMirFlag(pBranch, SCM_MIRF_REMOVABLE_LOOP_BRANCH, true);
        ir.newBlock();
        for (uint32_t i = 0; i < c.fillAfter; ++i) {
            filler(ir.mir(EU_FMOV), 40 + 4 * i);
        }
        MIR_INST_EXC* pReader = ir.mir(EU_FADD);
        writes(pReader, 60);
        // The row without a reader takes r64 instead, which nothing here writes, so the write of
        // r0 puts no demand on the distance.
        general(pReader->src[0], c.reads ? 0 : 64);
        general(pReader->src[1], 68);
        ir.finish();
        // Set by hand after finish(), so that the pass has a loop-end mark to clear in both
        // outcomes.
        ir.block(0, 2).flowType = SCM_FLOW_LOOP_END;

        scmRemoveBranchInstrForDX10Loop_exc(info(), 0);
        EXPECT_EQ(ir.block(0, 2).flowType, SCM_FLOW_NONE);
        if (c.extraSlots < 0) {
            // The last instruction is now the writer itself or the last filler; both are FMOV. The
            // next check makes sure the instruction list stays joined across the block border.
            EXPECT_EQ(ir.block(0, 2).lastMir->opcodeWord, EU_FMOV);
            EXPECT_EQ(ir.block(0, 2).lastMir->nextInst, ir.block(0, 3).firstMir);
        } else {
            // The NOP is the branch instruction rewritten in place, so the old pointer still
            // reaches it. Its immediate holds the extra slots only, with its own slot not counted.
            EXPECT_EQ(pBranch->opcodeWord, EU_NOP);
            EXPECT_EQ(pBranch->src[0].regKind, SCM_KIND_IMMEDIATE);
            EXPECT_EQ(pBranch->src[0].regNo, static_cast<uint32_t>(c.extraSlots));
            EXPECT_EQ(pBranch->flowKind, SCM_FLOW_NONE);
        }
    }
}

// A block holding only the removable branch is emptied and marked removed; the loop
// link learns the first block after it whose last instruction is not removable; shader
// models below 4 keep their branches.
TEST_F(LoopBranchRemovalTest, AnEmptiedBlockIsRemovedAndTheLoopLinkRetargeted) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pHead = ir.mir(EU_IB);
    pHead->condCode = kNever;
    pHead->flowKind = SCM_FLOW_LOOP;
    ir.newBlock();
    MIR_INST_EXC* pBranch = ir.mir(EU_IB);
    pBranch->condCode = kAlways;
    pBranch->flowKind = SCM_FLOW_LOOP_END;
    // Ties the loop end to the instruction that heads the loop; the last check expects the new
    // target block on that head.
    pBranch->loopRecord = pHead;
    scmSetMirFlag(pBranch, SCM_MIRF_REMOVABLE_LOOP_BRANCH, true);
    ir.newBlock();
    MIR_INST_EXC* pAfter = ir.mir(EU_FMOV);
    ir.branch(pBranch, pHead);
    ir.finish();

    // The first run must change nothing, so the second one starts from the same program with only
    // the version different.
    info()->shaderVersion = kqgtest::PS30;
    scmRemoveBranchInstrForDX10Loop_exc(info(), 0);
    EXPECT_EQ(ir.block(0, 3).firstMir, pBranch);

    info()->shaderVersion = kqgtest::PS40;
    scmRemoveBranchInstrForDX10Loop_exc(info(), 0);
    // The emptied block keeps its slot in the block array, which is why the block behind it is
    // still number 4 below.
    EXPECT_EQ(ir.block(0, 3).firstMir, nullptr);
    EXPECT_EQ(ir.block(0, 3).removed, 1);
    EXPECT_EQ(pHead->nextInst, pAfter);
    EXPECT_EQ(pHead->targetBlock, 4u);
}

}  // namespace
