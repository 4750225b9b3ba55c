/*
 * Runs the list operations of the HIR and MIR instruction lists on small hand-built programs and
 * checks links, block and routine ends, branch targets and flags after each edit. The fixture
 * makes a fresh program per test; a test then takes raw pool elements or lays out routines and
 * blocks through IrProgram, calling finish() before it edits. Insertions pass a position pointer
 * in and get the new instruction back through it; their last argument picks after (0) or before
 * (1). Where an edit must leave the program consistent, the invariant checkers follow the direct
 * expectations.
 */
#include "compiler/ir/instruction_lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/ir_invariants.h"

namespace {

using kqgtest::CompilerTest;
using kqgtest::hirInvariantsHold;
using kqgtest::IrProgram;
using kqgtest::mirInvariantsHold;

// Walks a chain through whichever link member is passed, so one helper serves both the HIR and the
// MIR lists. The chain has to end in null: an edit that closed a cycle would keep this loop
// running. An empty list gives an empty vector.
template <typename T>
std::vector<T*> listOf(T* pFirst, T* T::*next) {
    std::vector<T*> out;
    for (T* p = pFirst; p != nullptr; p = p->*next) {
        out.push_back(p);
    }
    return out;
}

// Starts at routine 0's firstMir, not at the true head of the chain, so an instruction linked
// ahead of a stale firstMir does not show up. It runs on over block borders.
std::vector<MIR_INST_EXC*> mirList(IrProgram& ir) { return listOf(ir.routine(0).firstMir, &MIR_INST_EXC::nextInst); }

class InstructionListsTest : public CompilerTest {
protected:
    // Tests count on this fresh program: several expect the first instruction they take from a
    // pool to have index 0.
    void SetUp() override { makeProgram(); }
};

// ---- HIR ----------------------------------------------------------------------------------

TEST_F(InstructionListsTest, NewHirInstructionIsInitialised) {
    // The upper 16 bits are what the new instruction should take as its shaderType: 0xFFFE0300
    // gives 0xFFFE.
    info()->shaderVersion = 0xFFFE0300;
    INSTR_DESCRIPTOR* pFirst = scmGetHirInstFromFree_exc(info());
    INSTR_DESCRIPTOR* pInst = scmGetHirInstFromFree_exc(info());
    ASSERT_NE(pInst, nullptr);
    EXPECT_EQ(pFirst->poolIndex, 0u);
    EXPECT_EQ(pInst->poolIndex, 1u);
    EXPECT_EQ(pInst->shaderType, 0xFFFEu);
    EXPECT_EQ(pInst->owner, info());
    EXPECT_EQ(pInst->unfoldIteration, SCM_NONE);
    // A new HIR instruction does not start with clear flags: 0x25 << 12 is 0x25000, which is bits
    // 12, 14 and 17.
    EXPECT_EQ(pInst->hirFlags, 0x25u << 12);
    EXPECT_EQ(pInst->next, nullptr);
}

TEST_F(InstructionListsTest, HirInsertionAroundTheHead) {
    // A null position is allowed while the list is empty; the call then starts the list and hands
    // back its first instruction.
    INSTR_DESCRIPTOR* pPosition = nullptr;
    ASSERT_EQ(scmInsertHirInst_exc(&pPosition, info(), nullptr, 0), SCM_STATUS_SUCCESS);
    INSTR_DESCRIPTOR* pA = pPosition;
    EXPECT_EQ(pA, info()->hirHead);  // the pool's first element heads the list
    ASSERT_EQ(scmInsertHirInst_exc(&pPosition, info(), nullptr, 0), SCM_STATUS_SUCCESS);
    INSTR_DESCRIPTOR* pB = pPosition;
    // The position moved on to the second instruction with the last insertion, so it is set back
    // to aim the next one at the head.
    pPosition = pA;
    ASSERT_EQ(scmInsertHirInst_exc(&pPosition, info(), nullptr, 1), SCM_STATUS_SUCCESS);
    INSTR_DESCRIPTOR* pFront = pPosition;
    EXPECT_EQ(info()->hirHead, pFront);
    EXPECT_EQ(listOf(info()->hirHead, &INSTR_DESCRIPTOR::next), (std::vector<INSTR_DESCRIPTOR*>{pFront, pA, pB}));
    EXPECT_TRUE(hirInvariantsHold(info()));
    // Deletion returns the predecessor, which lets a caller go on walking from there. Removing the
    // second of three gives the front one; removing the front gives null, as nothing stands before
    // it.
    EXPECT_EQ(scmDeleteHirInstNoRoutine_exc(info(), pA), pFront);
    EXPECT_EQ(scmDeleteHirInstNoRoutine_exc(info(), pFront), nullptr);
    EXPECT_EQ(info()->hirHead, pB);
    EXPECT_TRUE(hirInvariantsHold(info()));
}

// The blocks of a routine are numbered from 2 here, so the first is block(0, 2) and newBlock()
// opens block(0, 3). The second argument of hir() puts an instruction into routine 1.
TEST_F(InstructionListsTest, HirDeletionKeepsRoutineAndBlockEnds) {
    IrProgram ir(info(), 2);
    INSTR_DESCRIPTOR* pA = ir.hir(1);
    INSTR_DESCRIPTOR* pB = ir.hir(2);
    ir.newBlock();
    INSTR_DESCRIPTOR* pC = ir.hir(3);
    INSTR_DESCRIPTOR* pD = ir.hir(30, 1);
    INSTR_DESCRIPTOR* pE = ir.hir(28, 1);
    ir.finish();
    // The emptied block must end with null instead of a stale pointer, and the routine's last has
    // to fall back across the block border to the instruction before it.
    scmDeleteHirInst_exc(info(), 0, &ir.block(0, 3), pC);  // a block of one instruction
    EXPECT_EQ(ir.block(0, 3).firstHir, nullptr);
    EXPECT_EQ(ir.routine(0).lastHir, pB);
    EXPECT_TRUE(hirInvariantsHold(info()));
    scmDeleteHirInst_exc(info(), 1, &ir.block(1, 2), pD);  // a routine's first
    EXPECT_EQ(ir.routine(1).firstHir, pE);
    // The HIR list is one chain through all routines, so the last instruction of routine 0 links
    // straight to the new first of routine 1.
    EXPECT_EQ(pB->next, pE);
    EXPECT_TRUE(hirInvariantsHold(info()));
    scmDeleteHirInst_exc(info(), 0, &ir.block(0, 2), pA);  // the list's head
    EXPECT_EQ(info()->hirHead, pB);
    EXPECT_EQ(ir.block(0, 2).firstHir, pB);
    EXPECT_TRUE(hirInvariantsHold(info()));
}

TEST_F(InstructionListsTest, HirCopyTakesTheOperationNotTheLinks) {
    INSTR_DESCRIPTOR* pSource = scmGetHirInstFromFree_exc(info());
    INSTR_DESCRIPTOR* pTarget = scmGetHirInstFromFree_exc(info());
    pSource->opcode = 178;
    pSource->instFlags = 0x39;
    // The highest dst and src elements used here show that the copy reaches into the operand
    // arrays and does not stop at their first entries.
    pSource->dst[1].writeMask = 5;
    pSource->src[15].regNum = 9;
    // Any recognisable address will do here: the pointer itself is compared later, so the copy has
    // to share the data it points to and not duplicate it.
    pSource->customDataPtr = &pSource->opcode;
    pSource->routineNo = 4;
    pSource->next = pTarget;
    pSource->hirFlags = 0x10;
    scmCopyHirInst_exc(pSource, pTarget);
    EXPECT_EQ(pTarget->opcode, 178u);
    EXPECT_EQ(pTarget->instFlags, 0x39u);
    EXPECT_EQ(pTarget->dst[1].writeMask, 5u);
    EXPECT_EQ(pTarget->src[15].regNum, 9u);
    EXPECT_EQ(pTarget->customDataPtr, &pSource->opcode);
    // From here on the target keeps its own identity: pool index, routine, link and initial flags
    // stay, though the source had routine 4, a successor and flags 0x10. Copying the link would
    // splice the target into the source's list.
    EXPECT_EQ(pTarget->poolIndex, 1u);
    EXPECT_EQ(pTarget->routineNo, 0u);
    EXPECT_EQ(pTarget->next, nullptr);
    EXPECT_EQ(pTarget->hirFlags, 0x25u << 12);
}

// ---- MIR ----------------------------------------------------------------------------------

// A new instruction reads as zero but for its pool index, also where the pool's area held
// stale bytes and when the pool has to add a chunk.
TEST_F(InstructionListsTest, NewMirInstructionIsZeroedButForItsPoolIndex) {
    SCM_LINKED_MEMORY_EXC& pool = info()->mirPool;
    auto* pArea = static_cast<unsigned char*>(pool.area);
    // Dirties the unused part of the chunk, from the first untouched element to its capacity.
    // Without this, memory that happened to be zero would hide a missing clear.
    std::fill(pArea + static_cast<size_t>(pool.touched) * sizeof(MIR_INST_EXC),
              pArea + static_cast<size_t>(pool.capacity) * sizeof(MIR_INST_EXC), 0xA5);
    // Read once before the loop, so the bound stays put while the pool grows. The last three
    // requests no longer fit the first chunk, and the indices must run on without a break into the
    // next.
    const uint32_t count = pool.capacity + 3;
    for (uint32_t i = 0; i < count; ++i) {
        MIR_INST_EXC* pInst = scmGetMirInstFromFree_exc(info());
        ASSERT_NE(pInst, nullptr) << i;
        MIR_INST_EXC expected{};
        // The comparison is bytewise, so padding counts too; memset gives those bytes a known
        // value, which member initialisation alone would not promise.
        std::memset(&expected, 0, sizeof expected);
        expected.poolIndex = i;
        EXPECT_EQ(std::memcmp(pInst, &expected, sizeof expected), 0) << "instruction " << i;
    }
    EXPECT_NE(pool.next, nullptr) << "the pool added a chunk";
}

TEST_F(InstructionListsTest, MirInitialisationResetsWhatItMustAndKeepsTheRest) {
    MIR_INST_EXC* pInst = scmGetMirInstFromFree_exc(info());
    ASSERT_NE(pInst, nullptr);
    pInst->opcodeWord = EU_FADD;
    pInst->dst.regNo = 17;
    pInst->flowKind = 7;
    pInst->pred[3] = {SCM_PRED_LIVE_LANES, 1, 0};
    pInst->src[1].chanSel = 0xFF;
    // With all three words full of ones, a bit that reads 0 afterwards was cleared by the
    // initialisation. A bit that reads 1 may have been kept or set, which this start cannot tell
    // apart.
    scmSetMirFlagWord(pInst, 0, 0xFFFFFFFF);
    scmSetMirFlagWord(pInst, 1, 0xFFFFFFFF);
    scmSetMirFlagWord(pInst, 2, 0xFFFFFFFF);
    scmInitMirInst_exc(pInst);
    EXPECT_EQ(pInst->opcodeWord, EU_FADD);
    EXPECT_EQ(pInst->dst.regNo, 17u);
    EXPECT_EQ(pInst->dst.indexReg, SCM_NO_INDEX_REG);
    EXPECT_EQ(pInst->src[2].indexReg, SCM_NO_INDEX_REG);
    // Only the lowest bit of the channel selection goes: 0xFF becomes 0xFE, and the other seven
    // bits stay.
    EXPECT_EQ(pInst->src[1].chanSel, 0xFE);
    EXPECT_EQ(pInst->pred[3].present, 0u);
    EXPECT_EQ(pInst->flowKind, 0u);
    // These fields need SCM_NONE as their empty value, because the zero that the pool leaves in
    // them would read as a real number.
    EXPECT_EQ(pInst->targetBlock, SCM_NONE);
    EXPECT_EQ(pInst->renderTarget, SCM_NONE);
    EXPECT_EQ(pInst->outSlot, SCM_NONE);
    EXPECT_EQ(pInst->unrollCopy, SCM_NONE);
    // Kept: 0, 1, 5, 6, 13-16, 18, 19, 21; set: 29.
    EXPECT_EQ(scmMirFlagWord(pInst, 0), 0x202DE063u);
    // The same flags seen as bytes: byte 3 holds bits 24-31, so the 0x20 here is bit 29 of the
    // word above. Likewise flags[4] & 0x10 is bit 36, and flags[8] holds bits 64-71.
    EXPECT_EQ(pInst->flags[3], 0x20);
    EXPECT_EQ(pInst->flags[4] & 0x10, 0);
    EXPECT_EQ(pInst->flags[6] & 0x01, 0);
    EXPECT_EQ(pInst->flags[7] & 0x06, 0x06);
    EXPECT_EQ(pInst->flags[8], 0x0F);
    // Shift binds tighter than &, so this reads bits 26 and 27 of word 2, which are flags 90 and
    // 91 counted over all words.
    EXPECT_EQ(scmMirFlagWord(pInst, 2) >> 26 & 3, 0u);
    EXPECT_FALSE(scmMirFlag(pInst, SCM_MIRF_BUNDLE));
    EXPECT_TRUE(scmMirFlag(pInst, SCM_MIRF_REDUCTION));  // kept
    // The loop passes' marks belong to the instruction they were given to.
    for (const uint32_t mark : {SCM_MIRF_NO_LOOP_OPT, SCM_MIRF_NO_INVERT, SCM_MIRF_GUARD_INIT}) {
        EXPECT_FALSE(scmMirFlag(pInst, mark)) << mark;
    }
}

TEST_F(InstructionListsTest, MirCopyTakesTheListedFields) {
    MIR_INST_EXC* pSource = scmGetMirInstFromFree_exc(info());
    MIR_INST_EXC* pTarget = scmGetMirInstFromFree_exc(info());
    pSource->opcodeWord = EU_IADD;
    pSource->src[2].regNo = 3;
    pSource->pred[1] = {4100, 1, 1};
    pSource->repeatNo = 2;
    pSource->flowKind = 10;
    pSource->callKeys[0] = 5;
    // Only the first call key is carried over. The second is set here so that the zero expected in
    // the target proves it was left out.
    pSource->callKeys[1] = 6;
    pSource->sampleOffsets = 9;
    pSource->euWord = 77;
    pSource->routineNo = 3;
    scmSetMirFlag(pSource, SCM_MIRF_SIGNED, true);
    scmSetMirFlag(pSource, SCM_MIRF_BLOCK_START, true);
    scmSetMirFlag(pSource, SCM_MIRF_BUNDLE, true);
    // Set on the target alone, to show that flags are copied one by one: overwriting whole flag
    // words would lose it.
    scmSetMirFlag(pTarget, SCM_MIRF_ALPHA_CALC, true);
    scmCopyMirInst_exc(pSource, pTarget);
    EXPECT_EQ(pTarget->opcodeWord, EU_IADD);
    EXPECT_EQ(pTarget->src[2].regNo, 3u);
    EXPECT_EQ(pTarget->pred[1].regNo, 4100u);
    EXPECT_EQ(pTarget->repeatNo, 2u);
    EXPECT_EQ(pTarget->flowKind, 10u);
    EXPECT_EQ(pTarget->callKeys[0], 5u);
    EXPECT_EQ(pTarget->callKeys[1], 0u);
    EXPECT_EQ(pTarget->sampleOffsets, 0u);
    EXPECT_EQ(pTarget->euWord, 0u);
    EXPECT_EQ(pTarget->routineNo, 0u);
    EXPECT_EQ(pTarget->poolIndex, 1u);
    EXPECT_TRUE(scmMirFlag(pTarget, SCM_MIRF_SIGNED));
    EXPECT_TRUE(scmMirFlag(pTarget, SCM_MIRF_BUNDLE));
    // The block start mark belongs to a place in the list, not to the operation. Copying it would
    // give a block a second start. The bundle bit, in contrast, does travel with the copy.
    EXPECT_FALSE(scmMirFlag(pTarget, SCM_MIRF_BLOCK_START));
    EXPECT_TRUE(scmMirFlag(pTarget, SCM_MIRF_ALPHA_CALC));  // not copied, kept
}

TEST_F(InstructionListsTest, PlainInsertionTakesTheNeighboursIndicesButLeavesTheEnds) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pA = ir.mir(EU_FMOV);
    ir.newBlock();
    MIR_INST_EXC* pB = ir.mir(EU_FADD);
    // Distinct values, so that the new instruction can only have got them from this neighbour.
    pB->unrollCopy = 6;
    pB->positionStamp = 9;
    ir.finish();
    MIR_INST_EXC* pPosition = pB;
    ASSERT_EQ(scmInsertMirInst_exc(&pPosition, info(), nullptr, 0), SCM_STATUS_SUCCESS);
    MIR_INST_EXC* pNew = pPosition;
    EXPECT_EQ(pNew->blockNo, 3u);
    EXPECT_EQ(pNew->unrollCopy, 6u);
    EXPECT_EQ(pNew->positionStamp, 9u);
    EXPECT_EQ(pNew->opcodeWord, 0u);
    // The new instruction now follows pB, yet block and routine still name pB as their last. A
    // caller of the plain insertion has to mend the ends itself or use the AutoUpdate form.
    EXPECT_EQ(ir.block(0, 3).lastMir, pB);
    EXPECT_EQ(ir.routine(0).lastMir, pB);
    // A given instruction is first taken from where it stood.
    pPosition = pA;
    ASSERT_EQ(scmInsertMirInst_exc(&pPosition, info(), pNew, 1), SCM_STATUS_SUCCESS);
    EXPECT_EQ(mirList(ir).front(), pA);  // the routine's first is not updated
    // Moving the instruction in front of pA also renews its block number, from 3 to 2. The null
    // link of pB shows that the old place was closed up.
    EXPECT_EQ(pNew->nextInst, pA);
    EXPECT_EQ(pB->nextInst, nullptr);
    EXPECT_EQ(pNew->blockNo, 2u);
}

TEST_F(InstructionListsTest, InsertBeforeABlockStartRepointsItsBranches) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pBranch = ir.mir(EU_B);
    ir.newBlock();
    MIR_INST_EXC* pTarget = ir.mir(EU_FADD);
    MIR_INST_EXC* pBack = ir.mir(EU_IFANY);
    ir.branch(pBranch, pTarget);
    // One branch comes from an earlier block and one from inside the target's own block, so the
    // repointing has to cover both directions.
    ir.branch(pBack, pTarget, 7);
    ir.finish();
    ASSERT_TRUE(mirInvariantsHold(info()));
    MIR_INST_EXC* pPosition = pTarget;
    ASSERT_EQ(scmInsertMirInstAutoUpdate_exc(&pPosition, info(), nullptr, 1), SCM_STATUS_SUCCESS);
    MIR_INST_EXC* pNew = pPosition;
    // Code put before a block start becomes part of that block, so jumps must land on it or they
    // would skip it. The start flag moves along, leaving a single start per block.
    EXPECT_EQ(ir.block(0, 3).firstMir, pNew);
    EXPECT_EQ(pBranch->branchTarget, pNew);
    EXPECT_EQ(pBack->branchTarget, pNew);
    EXPECT_TRUE(scmMirFlag(pNew, SCM_MIRF_BLOCK_START));
    EXPECT_FALSE(scmMirFlag(pTarget, SCM_MIRF_BLOCK_START));
    EXPECT_TRUE(mirInvariantsHold(info()));
    // Before the routine's first and after its last.
    pPosition = pBranch;
    ASSERT_EQ(scmInsertMirInstAutoUpdate_exc(&pPosition, info(), nullptr, 1), SCM_STATUS_SUCCESS);
    EXPECT_EQ(ir.routine(0).firstMir, pPosition);
    pPosition = pBack;
    ASSERT_EQ(scmInsertMirInstAutoUpdate_exc(&pPosition, info(), nullptr, 0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(ir.routine(0).lastMir, pPosition);
    EXPECT_EQ(ir.block(0, 3).lastMir, pPosition);
    EXPECT_TRUE(mirInvariantsHold(info()));
}

TEST_F(InstructionListsTest, AutoInsertionStepsOverABundle) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pA = ir.mir(EU_FMOV);
    MIR_INST_EXC* pB = ir.mir(EU_FADD);
    MIR_INST_EXC* pC = ir.mir(EU_FMUL);
    ir.bundle({pA, pB, pC});
    ir.finish();
    // The position is the middle of the bundle. Inserting right there would split it, so "after
    // pB" becomes after pC, and below "before pC" becomes before pA.
    MIR_INST_EXC* pPosition = pB;
    ASSERT_EQ(scmInsertMirInstAutoUpdate_exc(&pPosition, info(), nullptr, 0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(pC->nextInst, pPosition);
    EXPECT_EQ(ir.block(0, 2).lastMir, pPosition);
    pPosition = pC;
    ASSERT_EQ(scmInsertMirInstAutoUpdate_exc(&pPosition, info(), nullptr, 1), SCM_STATUS_SUCCESS);
    EXPECT_EQ(pPosition->nextInst, pA);
    EXPECT_EQ(ir.routine(0).firstMir, pPosition);
    EXPECT_TRUE(mirInvariantsHold(info()));
}

TEST_F(InstructionListsTest, DeletingABranchTargetMovesItsBranchesAndItsFlag) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pBranch = ir.mir(EU_B);
    MIR_INST_EXC* pLoop = ir.mir(EU_B);
    ir.newBlock();
    MIR_INST_EXC* pTarget = ir.mir(EU_FADD);
    MIR_INST_EXC* pNext = ir.mir(EU_FMUL);
    MIR_INST_EXC* pCall = ir.mir(EU_BL);
    ir.branch(pBranch, pTarget);
    ir.branch(pCall, pTarget, 15);
    // A break target is a second kind of reference to an instruction, and deletion has to redirect
    // it just like a branch target.
    pLoop->breakTarget = pTarget;
    ir.finish();
    scmDeleteMirInst_exc(info(), 0, &ir.block(0, 3), pTarget);
    EXPECT_EQ(pBranch->branchTarget, pNext);
    // The branch still leads to block 3: only the instruction it names changes, because the
    // successor takes over as that block's start.
    EXPECT_EQ(pBranch->targetBlock, 3u);
    EXPECT_EQ(pLoop->breakTarget, pNext);
    EXPECT_EQ(pCall->branchTarget, pTarget);  // calls keep theirs
    EXPECT_TRUE(scmMirFlag(pNext, SCM_MIRF_BLOCK_START));
    EXPECT_EQ(ir.block(0, 3).firstMir, pNext);
    // The call still points to the deleted instruction, so it is cleared before the checker looks
    // at the program.
    pCall->branchTarget = nullptr;  // the call named no real routine
    EXPECT_TRUE(mirInvariantsHold(info()));
    // The routine's last goes.
    scmDeleteMirInst_exc(info(), 0, &ir.block(0, 3), pCall);
    EXPECT_EQ(ir.routine(0).lastMir, pNext);
    EXPECT_EQ(ir.block(0, 3).lastMir, pNext);
    EXPECT_TRUE(mirInvariantsHold(info()));
}

TEST_F(InstructionListsTest, MovingABundleKeepsItsOrderAndBundleBits) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pX = ir.mir(EU_FMOV);
    MIR_INST_EXC* pA = ir.mir(EU_FADD);
    MIR_INST_EXC* pB = ir.mir(EU_FMUL);
    MIR_INST_EXC* pC = ir.mir(EU_MAX);
    ir.newBlock();
    MIR_INST_EXC* pY = ir.mir(EU_MIN);
    MIR_INST_EXC* pZ = ir.mir(EU_FRC);
    ir.bundle({pA, pB, pC});
    ir.finish();
    // Naming any member moves the whole bundle; here it is the middle one, and the call returns
    // the instruction it was given, not the bundle's first.
    EXPECT_EQ(scmMoveMirInstAutoUpdate_exc(info(), 0, pB, pZ, 0), pB);
    EXPECT_EQ(mirList(ir), (std::vector<MIR_INST_EXC*>{pX, pY, pZ, pA, pB, pC}));
    EXPECT_TRUE(scmMirFlag(pA, SCM_MIRF_BUNDLE));
    EXPECT_TRUE(scmMirFlag(pB, SCM_MIRF_BUNDLE));
    // The bit is set on each member but the last, so it says that the next instruction belongs to
    // the same bundle. Three members carry it as 1, 1, 0.
    EXPECT_FALSE(scmMirFlag(pC, SCM_MIRF_BUNDLE));
    EXPECT_EQ(ir.block(0, 2).lastMir, pX);
    EXPECT_EQ(ir.block(0, 3).lastMir, pC);
    EXPECT_EQ(ir.routine(0).lastMir, pC);
    EXPECT_EQ(pA->blockNo, 3u);
    EXPECT_TRUE(mirInvariantsHold(info()));
    // Back before the first of its old block, which starts with it again.
    scmMoveMirInstAutoUpdate_exc(info(), 0, pC, pX, 1);
    EXPECT_EQ(mirList(ir), (std::vector<MIR_INST_EXC*>{pA, pB, pC, pX, pY, pZ}));
    EXPECT_EQ(ir.block(0, 2).firstMir, pA);
    EXPECT_EQ(ir.routine(0).firstMir, pA);
    EXPECT_EQ(ir.block(0, 3).lastMir, pZ);
    EXPECT_TRUE(mirInvariantsHold(info()));
}

TEST_F(InstructionListsTest, MovingABlockStartLeavesItsBranchesWithWhatFollowed) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pBranch = ir.mir(EU_IFANY);
    ir.newBlock();
    MIR_INST_EXC* pStart = ir.mir(EU_FADD);
    MIR_INST_EXC* pAfter = ir.mir(EU_FMUL);
    MIR_INST_EXC* pEnd = ir.mir(EU_FMOV);
    ir.branch(pBranch, pStart);
    ir.finish();
    // The reverse of inserting before a start: branches do not follow the moved instruction. They
    // go to its old successor, so control still enters the block at the top and reaches pStart at
    // its new place.
    scmMoveMirInstAutoUpdate_exc(info(), 0, pStart, pEnd, 0);
    EXPECT_EQ(pBranch->branchTarget, pAfter);
    EXPECT_TRUE(scmMirFlag(pAfter, SCM_MIRF_BLOCK_START));
    EXPECT_FALSE(scmMirFlag(pStart, SCM_MIRF_BLOCK_START));
    EXPECT_EQ(ir.block(0, 3).firstMir, pAfter);
    EXPECT_EQ(ir.block(0, 3).lastMir, pStart);
    EXPECT_TRUE(mirInvariantsHold(info()));
}

TEST_F(InstructionListsTest, MovingIntoAnotherBlockOrToTheRoutinesFront) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pA = ir.mir(EU_FMOV);
    MIR_INST_EXC* pB = ir.mir(EU_FADD);
    ir.newBlock();
    MIR_INST_EXC* pC = ir.mir(EU_FMUL);
    ir.finish();
    // This form takes the source and target blocks explicitly and puts the instruction after the
    // last argument. Afterwards block 2 holds pA, and block 3 holds pC, pB.
    scmMoveMirInst_exc(info(), 0, &ir.block(0, 2), pB, &ir.block(0, 3), pC);
    EXPECT_EQ(ir.block(0, 2).lastMir, pA);
    EXPECT_EQ(ir.block(0, 3).lastMir, pB);
    EXPECT_EQ(ir.routine(0).lastMir, pB);
    EXPECT_EQ(pB->blockNo, 3u);
    EXPECT_TRUE(mirInvariantsHold(info()));
    // With a null position the instruction goes to the front of the target block. As that is the
    // routine's first block, pC also heads the whole list, and block 3 now starts with pB.
    scmMoveMirInst_exc(info(), 0, &ir.block(0, 3), pC, &ir.block(0, 2), nullptr);
    EXPECT_EQ(mirList(ir), (std::vector<MIR_INST_EXC*>{pC, pA, pB}));
    EXPECT_EQ(ir.block(0, 2).firstMir, pC);
    EXPECT_EQ(ir.block(0, 3).firstMir, pB);
    EXPECT_TRUE(mirInvariantsHold(info()));
}

TEST_F(InstructionListsTest, DistanceCountsABundleOnce) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pFirst = ir.mir(EU_FMOV);
    MIR_INST_EXC* pA = ir.mir(EU_FADD);
    MIR_INST_EXC* pB = ir.mir(EU_FMUL);
    MIR_INST_EXC* pC = ir.mir(EU_MAX);
    MIR_INST_EXC* pLast = ir.mir(EU_MIN);
    ir.newBlock();
    MIR_INST_EXC* pOther = ir.mir(EU_FRC);
    ir.bundle({pA, pB, pC});
    ir.finish();
    // The result is the first argument's position minus the second's. Counted singly the positions
    // are 0 to 4, giving 4 - 0; with the last argument 1 the bundle shares position 1 and pLast is
    // at 2, giving 2.
    EXPECT_EQ(scmGetMirInstDistance_exc(info(), pLast, pFirst, 0), 4);
    EXPECT_EQ(scmGetMirInstDistance_exc(info(), pLast, pFirst, 1), 2);
    EXPECT_EQ(scmGetMirInstDistance_exc(info(), pC, pA, 1), 0);
    EXPECT_EQ(scmGetMirInstDistance_exc(info(), pFirst, pLast, 1), -2);
    EXPECT_EQ(scmGetMirInstDistance_exc(info(), pB, pOther, 0), 2);  // not in the block: position 0
    // An empty block must not be walked from a null first instruction; the distance is then 0.
    ir.block(0, 3).firstMir = nullptr;
    ir.block(0, 3).lastMir = nullptr;
    EXPECT_EQ(scmGetMirInstDistance_exc(info(), pOther, pOther, 0), 0);
}

TEST_F(InstructionListsTest, TailCallAndIndices) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pCall = ir.mir(EU_BL);
    ir.mir(EU_NOP);
    ir.mir(EU_BLR);
    MIR_INST_EXC* pOther = ir.mir(EU_BL);
    ir.finish();
    // The EU_NOP between the call and EU_BLR does not count against a tail call. The second call
    // ends the list with nothing after it, so it is not one.
    EXPECT_EQ(scmIsTailCall_exc(info(), pCall), 1);
    EXPECT_EQ(scmIsTailCall_exc(info(), pOther), 0);
    EXPECT_EQ(scmGetMirIndex_exc(pOther), 3u);
    EXPECT_EQ(scmGetMirIndex_exc(nullptr), SCM_NONE);
    // Markers are integers held in a pointer, not addresses of instructions. The index function
    // has to return their value before it reads through the pointer.
    for (uintptr_t marker : {SCM_MIR_MARKER_1, SCM_MIR_MARKER_2, SCM_MIR_MARKER_3}) {
        EXPECT_EQ(scmGetMirIndex_exc(reinterpret_cast<MIR_INST_EXC*>(marker)), static_cast<uint32_t>(marker));
    }
}

// Passes share the general class's tables while nothing edits the code: each list edit
// says the tables are behind it.
TEST_F(InstructionListsTest, EveryMirListEditLeavesTheGeneralTablesBehind) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pA = ir.mir(EU_FMOV);
    MIR_INST_EXC* pB = ir.mir(EU_FADD);
    ir.newBlock();
    MIR_INST_EXC* pC = ir.mir(EU_FMUL);
    ir.finish();
    // The edits run in this order on one program, each on what the one before left. Deletion comes
    // last because the others use pC as their position.
    const std::vector<std::pair<const char*, std::function<void()>>> edits = {
        {"insertion",
         [&] {
             MIR_INST_EXC* pPosition = pA;
             EXPECT_EQ(scmInsertMirInst_exc(&pPosition, info(), nullptr, 0), SCM_STATUS_SUCCESS);
         }},
        {"insertion with the ends kept",
         [&] {
             MIR_INST_EXC* pPosition = pC;
             EXPECT_EQ(scmInsertMirInstAutoUpdate_exc(&pPosition, info(), nullptr, 0), SCM_STATUS_SUCCESS);
         }},
        {"move", [&] { scmMoveMirInst_exc(info(), 0, &ir.block(0, 2), pB, &ir.block(0, 3), pC); }},
        {"move of a bundle", [&] { scmMoveMirInstAutoUpdate_exc(info(), 0, pA, pC, 0); }},
        {"deletion", [&] { scmDeleteMirInst_exc(info(), 0, &ir.block(0, 3), pC); }},
    };
    for (const auto& [name, edit] : edits) {
        // Both bits are raised again before each edit. The edit must drop SCM_WEBS_CURRENT and
        // leave SCM_WEBS_SHARED, so clearing the whole word would fail as well.
        program()->generalWebs = SCM_WEBS_CURRENT | SCM_WEBS_SHARED;
        edit();
        EXPECT_EQ(program()->generalWebs, SCM_WEBS_SHARED) << name;
    }
}

TEST_F(InstructionListsTest, ExhaustedPoolIsReported) {
    UTIL_SCRATCH_HEAP* heap = context_.scratchHeap;
    MIR_INST_EXC* pPosition = nullptr;
    for (uint32_t i = 0; i < 36; ++i) {  // the pool's first chunk
        ASSERT_EQ(scmInsertMirInst_exc(&pPosition, info(), nullptr, 0), SCM_STATUS_SUCCESS);
    }
    // Without a heap the pool cannot add a chunk, so the 37th MIR instruction fails. The 32 HIR
    // insertions below still succeed because their first chunk exists already.
    context_.scratchHeap = nullptr;
    MIR_INST_EXC* pKept = pPosition;
    EXPECT_EQ(scmInsertMirInst_exc(&pPosition, info(), nullptr, 0), SCM_STATUS_OUT_OF_MEMORY);
    // On failure the position stays on the last good instruction, so the caller still holds a
    // valid place in the list.
    EXPECT_EQ(pPosition, pKept);
    INSTR_DESCRIPTOR* pHir = nullptr;
    for (uint32_t i = 0; i < 32; ++i) {
        ASSERT_EQ(scmInsertHirInst_exc(&pHir, info(), nullptr, 0), SCM_STATUS_SUCCESS);
    }
    EXPECT_EQ(scmInsertHirInst_exc(&pHir, info(), nullptr, 0), SCM_STATUS_OUT_OF_MEMORY);
    // Put back so that whatever uses the context after the test body finds its heap again.
    context_.scratchHeap = heap;
}

}  // namespace
