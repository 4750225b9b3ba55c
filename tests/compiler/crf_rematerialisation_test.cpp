#include "compiler/ir/crf_rematerialisation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/long_latency_definitions.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/mir_interpreter.h"
#include "compiler/support/optimiser_harness.h"

namespace crf_rematerialisation_test {
namespace {

using namespace kqgtest;
using namespace kqgtest::regs;

constexpr uint32_t kOne = 0x3F800000u;
constexpr uint32_t kTwo = 0x40000000u;
constexpr uint32_t kInitialR1 = 0x41200000u;  // 10, r1 before the program writes it
constexpr uint32_t kPeak = 20;
constexpr uint32_t kInput = 2;  // the input register the interpolations read
constexpr uint32_t kTaken = 3;  // r0 for which the branches are taken
constexpr uint32_t kInputR0 = 64;  // the input slot register r0 is loaded from

// Programs whose instructions carry the live CRF counts the scheduler would have recorded:
// r0 is loaded from an input slot by the first instruction (loaded), r4 to r8 are the
// results.
class CrfRematerialisationTest : public DataflowTablesTest {
protected:
    static MIR_INST_EXC* counted(MIR_INST_EXC* pInst, uint32_t live) {
        pInst->schedMore[SCM_SCHED_SNAP_LIVE_CHANNELS] = live;
        return pInst;
    }

    MIR_INST_EXC* op(IrProgram& ir, uint32_t live, uint32_t opcodeWord, MirOperand dst,
                     std::initializer_list<MirOperand> srcs) {
        MIR_INST_EXC* pInst = counted(emit(ir, opcodeWord, dst, srcs), live);
        scmSetMirFlag(pInst, SCM_MIRF_BLOCK_START, opensBlock_);
        opensBlock_ = false;
        return pInst;
    }

    // The next instruction opens a block.
    void startBlock(IrProgram& ir) {
        ir.newBlock();
        opensBlock_ = true;
    }

    // r1 = the constant.
    MIR_INST_EXC* constant(IrProgram& ir, uint32_t live, uint32_t value, uint32_t reg = r1) {
        return op(ir, live, EU_FMOV, gpr(reg), {imm(value)});
    }

    MIR_INST_EXC* interpolate(IrProgram& ir, uint32_t live, uint32_t reg) {
        return op(ir, live, EU_INTP_LINEAR, gpr(reg), {{SCM_KIND_IO_SLOT, kInput}});
    }

    // IB taken when r0 equals kTaken; the next instruction opens a block.
    MIR_INST_EXC* branchIfTaken(IrProgram& ir, uint32_t live = 1) {
        MIR_INST_EXC* pBranch = op(ir, live, EU_IB, {SCM_KIND_NULL, 0}, {gpr(r0), imm(kTaken)});
        pBranch->condCode = compares::kEqual;
        pBranch->flowKind = SCM_FLOW_IF_COMPARE;
        startBlock(ir);
        return pBranch;
    }

    // p0 = (r0 == value).
    MIR_INST_EXC* compare(IrProgram& ir, uint32_t live, uint32_t value) {
        MIR_INST_EXC* pCompare = op(ir, live, EU_ICMP, pred(p0), {gpr(r0), imm(value)});
        pCompare->condCode = compares::kEqual;
        return pCompare;
    }

    // r0 = the input; the other reads of r0 find this definition.
    void loaded(IrProgram& ir) { op(ir, 1, EU_MOV, gpr(r0), {{SCM_KIND_IO_SLOT, kInputR0}}); }

    static void ret(IrProgram& ir) { ir.mir(EU_BLR)->flowKind = SCM_FLOW_RETURN; }

    void build(IrProgram& ir) {
        ir.finish();
        buildFlow();
    }

    // The results after running the program with r0 = input.
    std::vector<uint32_t> results(uint32_t input) {
        MirInterpreter lane;
        lane.set(SCM_KIND_IO_SLOT, kInputR0, input);
        lane.set(SCM_KIND_GENERAL, r1, kInitialR1);
        for (uint32_t c = 0; c < 4; ++c) {
            lane.set(SCM_KIND_IO_SLOT, 4 * kInput + c, 0x40400000u + c);
        }
        lane.set(SCM_KIND_PREDICATE, SCM_PRED_LIVE_LANES, 1);
        EXPECT_TRUE(lane.run(program()->routines[0].firstMir)) << "r0 = " << input;
        std::vector<uint32_t> out;
        for (uint32_t reg : {r4, r4 + 4, r4 + 8, r4 + 12, r8}) {
            out.push_back(lane.has(SCM_KIND_GENERAL, reg) ? lane.get(SCM_KIND_GENERAL, reg) : 0);
        }
        return out;
    }

    // Runs the pass; the program computes what it computed before, branches taken or not.
    void rematerialise() {
        const std::vector<uint32_t> taken = results(kTaken);
        const std::vector<uint32_t> notTaken = results(kTaken + 1);
        ASSERT_EQ(scmRedundantForCRF_exc(info()), SCM_STATUS_SUCCESS);
        EXPECT_EQ(results(kTaken), taken);
        EXPECT_EQ(results(kTaken + 1), notTaken);
    }

    // The pass leaves the program as it was, and it still computes the same.
    void expectUnchanged() {
        const std::string before = printedMir();
        rematerialise();
        EXPECT_EQ(printedMir(), before);
    }

    // The instructions of the routine that equal the model (operation and operands).
    std::vector<MIR_INST_EXC*> copiesOf(const MIR_INST_EXC& model) {
        std::vector<MIR_INST_EXC*> out;
        const ROUTINE_EXC& r = program()->routines[0];
        for (MIR_INST_EXC* p = r.firstMir; p != nullptr; p = p->nextInst) {
            if (p->opcodeWord == model.opcodeWord && p->dst.regNo == model.dst.regNo &&
                p->src[0].regKind == model.src[0].regKind && p->src[0].regNo == model.src[0].regNo) {
                out.push_back(p);
            }
            if (p == r.lastMir) {
                break;
            }
        }
        return out;
    }

private:
    bool opensBlock_ = false;  // the next instruction opens a block
};

// The program of the moving cases: reg = 1 is live across the peak block's two
// instructions at the highest count and is read in each piece of that block and in both
// later blocks, the join's peak just 5 below.
struct AcrossThePeak {
    MIR_INST_EXC* pMove;
    MIR_INST_EXC* pFirstRead;
    MIR_INST_EXC* pSecondRead;
    MIR_INST_EXC* pIf;
    MIR_INST_EXC* pThenRead;
    MIR_INST_EXC* pJoinRead;
    MIR_INST_EXC* pFirstPeak;
};

class AcrossThePeakTest : public CrfRematerialisationTest {
protected:
    // With `readBeforePeak`, r8 = reg + reg between the move and the peak.
    AcrossThePeak build(IrProgram& ir, uint32_t reg, bool readBeforePeak = false) {
        AcrossThePeak p{};
        loaded(ir);
        p.pMove = constant(ir, 1, kOne, reg);
        if (readBeforePeak) {
            op(ir, 2, EU_FADD, gpr(r8), {gpr(reg), gpr(reg)});
        }
        p.pFirstPeak = op(ir, kPeak, EU_FADD, gpr(r2), {gpr(r0), imm(kTwo)});
        p.pFirstRead = op(ir, 3, EU_FADD, gpr(r4), {gpr(reg), gpr(r2)});
        op(ir, kPeak, EU_FADD, gpr(r3), {gpr(r2), imm(kTwo)});
        p.pSecondRead = op(ir, 3, EU_FADD, gpr(r4 + 4), {gpr(reg), gpr(r3)});
        p.pIf = branchIfTaken(ir);
        p.pThenRead = op(ir, 4, EU_FADD, gpr(r4 + 8), {gpr(reg), imm(kOne)});
        startBlock(ir);
        p.pJoinRead = op(ir, kPeak - 5, EU_FADD, gpr(r8), {gpr(reg), gpr(r4)});
        ret(ir);
        ir.branch(p.pIf, p.pJoinRead, SCM_FLOW_IF_COMPARE);
        return p;
    }
};

// The move is made again in front of each of the four reads and its first computation
// goes.
TEST_F(AcrossThePeakTest, ConstantLiveAcrossThePeakIsMadeAgainBeforeEachPieceAndBlockThatReadsIt) {
    IrProgram ir(info(), 1);
    const AcrossThePeak p = build(ir, r1);
    CrfRematerialisationTest::build(ir);
    const MIR_INST_EXC model = *p.pMove;
    rematerialise();
    const std::vector<MIR_INST_EXC*> copies = copiesOf(model);
    ASSERT_EQ(copies.size(), 4u);
    for (MIR_INST_EXC* pCopy : copies) {
        EXPECT_NE(pCopy, p.pMove);
    }
    EXPECT_EQ(copies[0]->nextInst, p.pFirstRead);
    EXPECT_EQ(copies[1]->nextInst, p.pSecondRead);
    EXPECT_EQ(copies[2]->nextInst, p.pThenRead);
    EXPECT_EQ(copies[3]->nextInst, p.pJoinRead);
    EXPECT_EQ(program()->routines[0].blocks[3].firstMir, copies[2]);
    EXPECT_EQ(program()->routines[0].blocks[4].firstMir, copies[3]);
    EXPECT_EQ(p.pIf->branchTarget, copies[3]);  // the branch goes to the join's new first
}

// Read before the peak as well, the move stays for that read; the reads after the peak
// still get their own copies.
TEST_F(AcrossThePeakTest, ConstantAlsoReadBeforeThePeakStaysForThatRead) {
    IrProgram ir(info(), 1);
    const AcrossThePeak p = build(ir, r1, true);
    CrfRematerialisationTest::build(ir);
    const MIR_INST_EXC model = *p.pMove;
    rematerialise();
    const std::vector<MIR_INST_EXC*> copies = copiesOf(model);
    ASSERT_EQ(copies.size(), 5u);
    EXPECT_EQ(copies[0], p.pMove);
    EXPECT_EQ(copies[1]->nextInst, p.pFirstRead);
    EXPECT_EQ(copies[4]->nextInst, p.pJoinRead);
}

// The same move issued together with the peak instruction cannot leave its group.
TEST_F(AcrossThePeakTest, ConstantInACombineGroupStays) {
    IrProgram ir(info(), 1);
    const AcrossThePeak p = build(ir, r1);
    ir.bundle({p.pMove, p.pFirstPeak});
    CrfRematerialisationTest::build(ir);
    expectUnchanged();
}

// An output register keeps the value for the shader's end as well, which no read records.
TEST_F(AcrossThePeakTest, ConstantIntoAnOutputRegisterStays) {
    IrProgram ir(info(), 1);
    build(ir, scmOutputSlotReg(0, 0));
    CrfRematerialisationTest::build(ir);
    expectUnchanged();
}

// Peaks 20 and 16: the margin is too small for the pass to move anything.
TEST_F(CrfRematerialisationTest, TwoBlocksWhosePeaksDifferByLessThanFiveLeaveTheProgramUnchanged) {
    IrProgram ir(info(), 1);
    loaded(ir);
    constant(ir, 1, kOne);
    op(ir, kPeak, EU_FADD, gpr(r2), {gpr(r0), imm(kTwo)});
    op(ir, 3, EU_FADD, gpr(r4), {gpr(r1), gpr(r2)});
    MIR_INST_EXC* pIf = branchIfTaken(ir);
    op(ir, kPeak - 4, EU_FADD, gpr(r4 + 8), {gpr(r1), imm(kOne)});
    startBlock(ir);
    MIR_INST_EXC* pJoin = op(ir, 2, EU_FADD, gpr(r8), {gpr(r1), gpr(r4)});
    ret(ir);
    ir.branch(pIf, pJoin, SCM_FLOW_IF_COMPARE);
    build(ir);
    expectUnchanged();
}

// The interpolation is read before the peak only; nothing is live across it.
TEST_F(CrfRematerialisationTest, InterpolationUsedOnlyBeforeThePeakIsNotMoved) {
    IrProgram ir(info(), 1);
    loaded(ir);
    interpolate(ir, 1, r1);
    op(ir, 2, EU_FADD, gpr(r4), {gpr(r1), imm(kOne)});
    op(ir, kPeak, EU_FADD, gpr(r4 + 4), {gpr(r4), gpr(r0)});
    op(ir, 2, EU_FADD, gpr(r4 + 8), {gpr(r4 + 4), imm(kTwo)});
    ret(ir);
    build(ir);
    expectUnchanged();
}

// r1 = 1 under p0, live across the peak; p0 is computed again after the peak and before
// the read. A copy there would run under the new p0: the move stays where it is.
TEST_F(CrfRematerialisationTest, PredicatedConstantWhosePredicateIsRewrittenBeforeTheReadIsNotRecomputed) {
    IrProgram ir(info(), 1);
    loaded(ir);
    compare(ir, 1, kTaken);
    predicate(constant(ir, 1, kOne), p0);
    op(ir, kPeak, EU_FADD, gpr(r2), {gpr(r0), imm(kTwo)});
    compare(ir, 2, kTaken + 1);
    startBlock(ir);
    op(ir, 3, EU_FADD, gpr(r4), {gpr(r1), gpr(r2)});
    ret(ir);
    build(ir);
    expectUnchanged();
}

// The next block writes r1 under p0 before reading it: a copy in front of the read would
// overwrite what that write gave, so the move stays.
TEST_F(CrfRematerialisationTest, ReadAfterAPredicatedRewriteInItsBlockKeepsTheFirstDefinition) {
    IrProgram ir(info(), 1);
    loaded(ir);
    compare(ir, 1, kTaken);
    constant(ir, 1, kOne);
    op(ir, kPeak, EU_FADD, gpr(r2), {gpr(r0), imm(kTwo)});
    startBlock(ir);
    predicate(op(ir, 2, EU_FADD, gpr(r1), {gpr(r2), imm(kOne)}), p0);
    op(ir, 2, EU_FADD, gpr(r4), {gpr(r1), imm(kOne)});
    ret(ir);
    build(ir);
    expectUnchanged();
}

// r1 = 1 under p0 and r1 = 2 under not p0 share the read after the peak: the register
// stays live across the peak whichever is recomputed, so neither moves.
TEST_F(CrfRematerialisationTest, DefinitionsOfOneWebBothLiveAcrossThePeakStay) {
    IrProgram ir(info(), 1);
    loaded(ir);
    compare(ir, 1, kTaken);
    predicate(constant(ir, 1, kOne), p0);
    predicate(constant(ir, 1, kTwo), p0, true);
    op(ir, kPeak, EU_FADD, gpr(r2), {gpr(r0), imm(kTwo)});
    startBlock(ir);
    op(ir, 2, EU_FADD, gpr(r4), {gpr(r1), gpr(r2)});
    ret(ir);
    build(ir);
    expectUnchanged();
}

// r1 = 1 is read after the peak in its block, and in the join, which the else side reaches
// through r1 = 2: the join cannot make 1 again, so the first move stays.
TEST_F(CrfRematerialisationTest, ReadReachedThroughARedefinitionOnSomePathKeepsTheFirstDefinition) {
    IrProgram ir(info(), 1);
    loaded(ir);
    constant(ir, 1, kOne);
    op(ir, kPeak, EU_FADD, gpr(r2), {gpr(r0), imm(kTwo)});
    op(ir, 3, EU_FADD, gpr(r4), {gpr(r1), gpr(r2)});
    MIR_INST_EXC* pIf = branchIfTaken(ir);
    constant(ir, 1, kTwo);
    startBlock(ir);
    MIR_INST_EXC* pJoin = op(ir, 2, EU_FADD, gpr(r8), {gpr(r1), gpr(r4)});
    ret(ir);
    ir.branch(pIf, pJoin, SCM_FLOW_IF_COMPARE);
    build(ir);
    expectUnchanged();
}

// The interpolation into r1 is live across the peak and read in the join, r3 rewritten
// after the peak; with `indexed` the interpolation takes its input's number from r3.
class InterpolationTest : public CrfRematerialisationTest {
protected:
    // Returns the interpolation; *ppJoinRead is the join's read of r1.
    MIR_INST_EXC* build(IrProgram& ir, bool indexed, MIR_INST_EXC** ppJoinRead) {
        loaded(ir);
        op(ir, 1, EU_MOV, gpr(r3), {imm(kInput)});
        MIR_INST_EXC* pInterpolation = interpolate(ir, 1, r1);
        if (indexed) {
            pInterpolation->src[0] = MIR_SRC_REG{};
            pInterpolation->src[0].regKind = SCM_KIND_GENERAL;
            pInterpolation->src[0].regNo = r3;
            scmSetMirFlag(pInterpolation, SCM_MIRF_SRC0_FILE1, true);
        }
        op(ir, kPeak, EU_FADD, gpr(r2), {gpr(r0), imm(kTwo)});
        op(ir, 2, EU_MOV, gpr(r3), {imm(kInput + 1)});
        MIR_INST_EXC* pIf = branchIfTaken(ir);
        op(ir, 2, EU_FADD, gpr(r4 + 4), {gpr(r2), imm(kOne)});
        startBlock(ir);
        *ppJoinRead = op(ir, 2, EU_FADD, gpr(r8), {gpr(r1), gpr(r3)});
        ret(ir);
        ir.branch(pIf, *ppJoinRead, SCM_FLOW_IF_COMPARE);
        CrfRematerialisationTest::build(ir);
        return pInterpolation;
    }
};

TEST_F(InterpolationTest, InterpolationLiveAcrossThePeakIsMadeAgainBeforeItsRead) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pJoinRead = nullptr;
    MIR_INST_EXC* pInterpolation = build(ir, false, &pJoinRead);
    rematerialise();
    ASSERT_EQ(pJoinRead->prevInst->opcodeWord, EU_INTP_LINEAR);
    EXPECT_NE(pJoinRead->prevInst, pInterpolation);
    const std::vector<uint32_t> words = opcodes();
    EXPECT_EQ(std::count(words.begin(), words.end(), EU_INTP_LINEAR), 1);
}

// A copy after r3 is rewritten would read another input: the interpolation stays.
TEST_F(InterpolationTest, InterpolationWhoseInputComesFromARegisterIsNotMoved) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pJoinRead = nullptr;
    build(ir, true, &pJoinRead);
    expectUnchanged();
}

// The availability of r1 = 1 (made in block 2, rewritten on the then side): nothing is
// available at the shader's start, the then side sees it, the join does not (every path
// must pass the move with r1 untouched).
TEST_F(CrfRematerialisationTest, AvailabilityNeedsTheDefinitionIntactOnEveryPath) {
    IrProgram ir(info(), 1);
    loaded(ir);
    MIR_INST_EXC* pMove = constant(ir, 1, kOne);
    MIR_INST_EXC* pIf = branchIfTaken(ir);
    op(ir, 1, EU_FADD, gpr(r1), {gpr(r0), imm(kOne)});
    startBlock(ir);
    MIR_INST_EXC* pJoin = op(ir, 1, EU_FADD, gpr(r4), {gpr(r1), imm(kOne)});
    ret(ir);
    ir.branch(pIf, pJoin, SCM_FLOW_IF_COMPARE);
    buildTables(ir);
    ASSERT_EQ(scmDefExprLiveAnalysis_exc(info()), SCM_STATUS_SUCCESS);
    const uint32_t d = *defsOf(r1, pMove).begin();
    const auto availableAt = [&](uint32_t block) {
        return scmFlowBit(scmGetBlockFlowIndex(info(), 0, block)->vecC, d);
    };
    EXPECT_FALSE(availableAt(2));
    EXPECT_TRUE(availableAt(3));
    EXPECT_FALSE(availableAt(4));
    EXPECT_TRUE(scmFlowBit(scmGetBlockFlowIndex(info(), 0, 2)->vecA, d));
    EXPECT_TRUE(scmFlowBit(scmGetBlockFlowIndex(info(), 0, 3)->vecB, d));
    EXPECT_FALSE(scmFlowBit(scmGetBlockFlowIndex(info(), 0, 3)->vecA, d));
}

// One instruction applied to the vectors: which of the moves r1 = 1, r2 = 1 under p0 and
// o0.x = 1 it destroys (B set, A cleared), and that a move makes its own definition.
TEST_F(CrfRematerialisationTest, EachKindOfWriteDestroysTheDefinitionsItMayChange) {
    IrProgram ir(info(), 1);
    loaded(ir);
    MIR_INST_EXC* pR1 = constant(ir, 1, kOne);
    MIR_INST_EXC* pR2 = constant(ir, 1, kOne, r2);
    predicate(pR2, p0);
    MIR_INST_EXC* pOutput = constant(ir, 1, kOne, scmOutputSlotReg(0, 0));
    MIR_INST_EXC* pCompare = compare(ir, 1, kTaken);
    MIR_INST_EXC* pAdd = op(ir, 1, EU_FADD, gpr(r1), {gpr(r0), imm(kOne)});
    MIR_INST_EXC* pOpposite = op(ir, 1, EU_FADD, gpr(r2), {gpr(r0), imm(kOne)});
    predicate(pOpposite, p0, true);
    MIR_INST_EXC* pSame = op(ir, 1, EU_FADD, gpr(r2), {gpr(r0), imm(kOne)});
    predicate(pSame, p0);
    MIR_INST_EXC* pIndexed = op(ir, 1, EU_MOV, {SCM_KIND_REG_INDEXED, scmOutputSlotReg(0, 0)}, {gpr(r0)});
    ret(ir);
    buildTables(ir);
    const uint32_t r1Def = *defsOf(r1, pR1).begin();
    const uint32_t r2Def = *defsOf(r2, pR2).begin();
    const uint32_t outputDef = *defsOf(scmOutputSlotReg(0, 0), pOutput).begin();
    const uint32_t words = scmFlowWords(defs().count);
    std::vector<uint32_t> set(words);
    for (uint32_t d : {r1Def, r2Def, outputDef}) {
        scmSetFlowBit(set.data(), d);
    }
    struct Case {
        const char* what;
        MIR_INST_EXC* pInst;
        int mode;
        std::vector<uint32_t> destroyed;
    };
    const Case cases[] = {
        {"predicate written", pCompare, 1, {r2Def}},
        {"register written", pAdd, 0, {r1Def}},
        {"written under the opposite predicate", pOpposite, 0, {}},
        {"written under the same predicate", pSame, 0, {r2Def}},
        {"register-indexed write", pIndexed, 0, {outputDef}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> a = set;
        std::vector<uint32_t> b(words);
        scmDefExprUpdateGenKill_exc(info(), c.pInst, c.mode, a.data(), b.data(), set.data(), words);
        for (uint32_t d : {r1Def, r2Def, outputDef}) {
            const bool destroyed = std::count(c.destroyed.begin(), c.destroyed.end(), d) != 0;
            EXPECT_EQ(scmFlowBit(a.data(), d), !destroyed) << "definition " << d;
            EXPECT_EQ(scmFlowBit(b.data(), d), destroyed) << "definition " << d;
        }
    }
    std::vector<uint32_t> a(words);
    std::vector<uint32_t> b(words);
    scmDefExprUpdateGenKill_exc(info(), pR1, 0, a.data(), b.data(), set.data(), words);
    EXPECT_TRUE(scmFlowBit(a.data(), r1Def));
    EXPECT_TRUE(scmFlowBit(b.data(), r1Def));
}

// Random structured programs (loops, calls, memory) with live counts drawn for every
// instruction, the pass run once with each block in turn holding some instructions at a
// peak far above the rest: what leaves the shader stays, and some programs do get values
// recomputed.
class RandomRematerialisationTest : public RandomProgramTest {
protected:
    static constexpr uint32_t kRandomPeak = 40;
    static constexpr uint32_t kPeaksPerProgram = 8;

    std::vector<BASIC_BLOCK*> blocksWithInstructions() {
        std::vector<BASIC_BLOCK*> blocks;
        scmForEachLiveBlock(info(), [&](uint32_t, BASIC_BLOCK* pBlock) { blocks.push_back(pBlock); });
        return blocks;
    }

    // Draws the counts, the peak in the block given.
    static void drawCounts(const std::vector<BASIC_BLOCK*>& blocks, const BASIC_BLOCK* pPeak, std::mt19937& random) {
        for (BASIC_BLOCK* pBlock : blocks) {
            uint32_t index = 0;
            scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* p) {
                const bool atPeak = pBlock == pPeak && (index++ == 1 || random() % 4 == 0);
                p->schedMore[SCM_SCHED_SNAP_LIVE_CHANNELS] = atPeak ? kRandomPeak : random() % 12;
            });
        }
    }
};

TEST_F(RandomRematerialisationTest, RandomProgramsComputeTheSameWithValuesRecomputedAfterEachPeak) {
    uint32_t changed = 0;
    const uint32_t compared = sweepRandomPrograms([] {}, [&](uint32_t seed) {
        std::mt19937 random(seed);
        const MirContents before = takeMirContents(info());
        int status = SCM_STATUS_SUCCESS;
        for (uint32_t k = 0; k < kPeaksPerProgram && status == SCM_STATUS_SUCCESS; ++k) {
            const std::vector<BASIC_BLOCK*> blocks = blocksWithInstructions();
            if (k >= blocks.size()) {
                break;
            }
            drawCounts(blocks, blocks[k], random);
            status = scmRedundantForCRF_exc(info());
        }
        changed += countRewritten(before, info()) != 0 ? 1 : 0;
        return status;
    });
    EXPECT_GT(compared, 10u);
    EXPECT_GT(changed, 0u) << "programs with a value recomputed";
    std::cout << compared << " random programs compared, " << changed << " changed\n";
}

// Every corpus shader in the all-ones context with the pass's bit set after scheduling:
// the MIR computes the same right before and right after the step.
class RematerialisationCorpusTest : public CompilerTest {};

TEST_F(RematerialisationCorpusTest, EveryShaderComputesTheSameAcrossTheStep) {
    context_.passMask = ~0ull;
    const CorpusSweep totals = sweepCorpusAroundStep(&context_, info(), optimiserStepRow("CRF rematerialisation"), 5);
    EXPECT_GT(totals.reached, 0u);
    EXPECT_GT(totals.compared, 0u);
}

}  // namespace
}  // namespace crf_rematerialisation_test
