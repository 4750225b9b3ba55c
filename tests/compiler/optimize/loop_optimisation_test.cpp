/*
 * Builds shader loops in MIR, by hand or at random, puts them through the unrolling and
 * simplification pass and the inversion pass, and checks both the rewritten MIR and what the
 * program computes. In LoopTest, head opens a loop, close ends it, and linkLoopTreeOf adds the
 * parent, child and sibling links once the exits are known. runUnrolling and invert execute the
 * program before and after a pass and compare the exits, so a test body mainly states the shape it
 * expects. The tests link the loop tree before unrolling, and build the flow blocks and set
 * loopEndsIntact before inversion.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/optimize/loop_unrolling.h"
#include "compiler/optimize/scm_loop_optimize_exc.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/shader_versions.h"

namespace loop_optimisation_test {
namespace {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::IrProgram;

// Bits of info()->passMask. A test sets just the ones it wants, so flattening can be checked
// without partial unrolling getting in first.
constexpr uint64_t kUnrollBit = 1ull << 16;
constexpr uint64_t kSimplifyBit = 1ull << 17;
constexpr uint64_t kInvertBit = 1ull << 18;
// Condition codes of the IB compares. A loop head's condition is the one for leaving:
// kGreaterEqual on counter, count exits once the counter reaches the count, and kNever makes a
// head that does not exit by itself.
constexpr uint32_t kGreaterEqual = 3, kLess = 4, kNever = 0, kAlways = 7, kEqual = 2;
// Flow kind a back branch carries after inversion, when it tests the loop condition itself; the
// tests recognise an inverted loop by it.
constexpr uint32_t kInvertedLoopEnd = 19;

// The registers of the loops: the iteration counter, the count, a second counter stepped
// with it (as a D3D9 loop steps its loop variable), the sums the bodies add up.
constexpr uint32_t kCounter = scmRegNo(20, 0);
constexpr uint32_t kCount = scmRegNo(21, 0);
constexpr uint32_t kVariable = scmRegNo(22, 0);
// Wraps after eight sums, so they stay in registers 24 to 31 and clear of the counters above and
// of those RandomLoops takes from 40 upwards.
uint32_t sum(uint32_t n) { return scmRegNo(24 + n % 8, 0); }
uint32_t output(uint32_t n) { return SCM_REG_OUTPUT_SLOT_BASE + scmRegNo(n % 16, 0); }

// The loop tree of a routine from the nesting of its loop starts and their exits, as the
// lowering links it.
void linkLoopTreeOf(const ROUTINE_EXC& routine) {
    // The loops whose exit has not been reached yet, innermost last. lastChild holds one entry
    // more than this: its back is the latest loop seen at the current level, or null when the
    // level has none so far.
    std::vector<MIR_INST_EXC*> open;
    std::vector<MIR_INST_EXC*> lastChild(1, nullptr);
    for (MIR_INST_EXC* p = routine.firstMir; p != nullptr; p = p->nextInst) {
        // A loop ends at the instruction its head branches to, so the heads need their exits
        // before this runs. It is a while because nested loops may share one exit: both are closed
        // there before the instruction itself is looked at.
        while (!open.empty() && p == open.back()->branchTarget) {
            open.pop_back();
            lastChild.pop_back();
        }
        if (p->flowKind == SCM_FLOW_LOOP || p->flowKind == SCM_FLOW_REP) {
            MIR_INST_EXC* pParent = open.empty() ? nullptr : open.back();
            MIR_INST_EXC* pPrev = lastChild.back();
            // Parent and previous sibling are written even when null. First child and next sibling
            // are written only when such a loop turns up, so otherwise they keep the value they
            // had.
            p->treeLinks[SCM_LOOP_PARENT] = pParent;
            p->treeLinks[SCM_LOOP_PREV_SIBLING] = pPrev;
            if (pPrev != nullptr) {
                pPrev->treeLinks[SCM_LOOP_NEXT_SIBLING] = p;
            } else if (pParent != nullptr) {
                pParent->treeLinks[SCM_LOOP_FIRST_CHILD] = p;
            }
            lastChild.back() = p;
            // From here on p is the parent of what follows, and the null pushed with it says that
            // it has no child yet. The two vectors must grow and shrink together.
            open.push_back(p);
            lastChild.push_back(nullptr);
        }
        // Stops at the routine's own last instruction even if the list runs on behind it, so that
        // loops of another routine are not linked into this tree.
        if (p == routine.lastMir) {
            break;
        }
    }
}

// The instructions a test needs to find again after the pass. head fills countMove and start,
// close fills back and exit; tests that emit a head themselves set start by hand before they call
// close.
struct Loop {
    MIR_INST_EXC* countMove;
    MIR_INST_EXC* start;
    MIR_INST_EXC* back;
    MIR_INST_EXC* exit;
};

class LoopTest : public kqgtest::DataflowTablesTest {
public:
    // dst := dst op operand (a move for the moves).
    MIR_INST_EXC* emitOp(IrProgram& ir, uint32_t word, kqgtest::MirOperand dst,
                         std::initializer_list<kqgtest::MirOperand> srcs) {
        return emit(ir, word, dst, srcs);
    }
    // The moves take the operand alone; other opcodes also read dst as their first source. So
    // EU_AND with dst and 3 gives dst := dst and 3, while EU_MOVIMM with 3 gives dst := 3. It is
    // public, like emitOp, because RandomLoops emits through a LoopTest reference.
    MIR_INST_EXC* emitWork(IrProgram& ir, uint32_t word, uint32_t dst, kqgtest::MirOperand operand) {
        if (word == EU_MOV || word == EU_MOVIMM) {
            return emit(ir, word, gpr(dst), {operand});
        }
        return emit(ir, word, gpr(dst), {gpr(dst), operand});
    }

protected:
    // The base runs first because it prepares what info() hands out. Tests that call
    // restartProgram set the shader version again afterwards.
    void SetUp() override {
        DataflowTablesTest::SetUp();
        info()->shaderVersion = kqgtest::PS30;
        info()->passMask = kSimplifyBit;
    }

    // MOVIMM count := n (or `countFrom` moved in); `gap` moves of other registers;
    // MOVIMM counter := 0; head IB ge counter, count.
    MIR_INST_EXC* head(IrProgram& ir, uint32_t n, uint32_t gap, Loop* pLoop, bool countFromRegister = false) {
        pLoop->countMove = countFromRegister ? emit(ir, EU_MOV, gpr(kCount), {gpr(scmRegNo(3, 0))})
                                             : emit(ir, EU_MOVIMM, gpr(kCount), {imm(n)});
        for (uint32_t i = 0; i < gap; ++i) {
            // The fillers cycle through registers 10 to 13, which the loops do not use, so they
            // add distance without touching the count or the counter.
            emit(ir, EU_MOVIMM, gpr(scmRegNo(10 + i % 4, 0)), {imm(i)});
        }
        emit(ir, EU_MOVIMM, gpr(kCounter), {imm(0)});
        MIR_INST_EXC* pHead = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {gpr(kCounter), gpr(kCount)});
        pHead->flowKind = SCM_FLOW_LOOP;
        pHead->condCode = kGreaterEqual;
        // Makes the head compare as signed, so a count with the top bit set is below 0 and the
        // loop is left at once.
        scmSetMirFlag(pHead, SCM_MIRF_SIGNED, true);
        pLoop->start = pHead;
        return pHead;
    }

    // The two counter steps (the loop variable and the iteration counter, as D3D9 loops
    // end), the back branch, and the exit: sum n written to an output.
    void close(IrProgram& ir, Loop* pLoop, uint32_t n) {
        emit(ir, EU_IADDI, gpr(kVariable), {gpr(kVariable), imm(5)});
        emit(ir, EU_IADDI, gpr(kCounter), {gpr(kCounter), imm(1)});
        pLoop->back = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {imm(0), imm(0)});
        ir.branch(pLoop->back, pLoop->start, SCM_FLOW_LOOP_END);
        pLoop->exit = emit(ir, EU_MOV, gpr(output(n)), {gpr(sum(n))});
        ir.branch(pLoop->start, pLoop->exit, SCM_FLOW_LOOP);
    }

    // A D3D9 loop of `count` iterations whose body holds `body` instructions: additions of
    // the counter to sum n and the counter steps.
    Loop d3d9Loop(IrProgram& ir, uint32_t count, uint32_t body, uint32_t n = 0, uint32_t gap = 0) {
        Loop loop{};
        head(ir, count, gap, &loop);
        // Written as i + 2 < body rather than i < body - 2, which would wrap for an unsigned body
        // below 2; such a body still gets both steps from close.
        for (uint32_t i = 0; i + 2 < body; ++i) {
            emit(ir, EU_IADD, gpr(sum(n)), {gpr(sum(n)), gpr(kCounter)});
        }
        close(ir, &loop, n);
        return loop;
    }

    // The flow kind has to be set by hand here, because a return has no target and so does not go
    // through branch.
    void ret(IrProgram& ir) { emit(ir, EU_BLR, {SCM_KIND_NULL, 0}, {})->flowKind = SCM_FLOW_RETURN; }

    void linkLoopTree() { linkLoopTreeOf(program()->routines[0]); }

    // Counts the heads still in the list of routine 0. A flattened or removed loop has lost its
    // head, so 0 means that no SCM_FLOW_LOOP start is left.
    uint32_t loopStarts() {
        uint32_t n = 0;
        for (const MIR_INST_EXC* p = program()->routines[0].firstMir; p != nullptr; p = p->nextInst) {
            n += p->flowKind == SCM_FLOW_LOOP ? 1 : 0;
        }
        return n;
    }

    // Finishes the program, runs the pass and compares the runs; returns the MIR after it.
    std::string runUnrolling(IrProgram& ir) {
        ir.finish();
        linkLoopTree();
        // This run must come first because the pass rewrites the program in place. Both runs get
        // the same argument 3, which keeps their results comparable.
        const kqgtest::ShaderExit before = kqgtest::runWholeMir(info(), 3);
        EXPECT_EQ(before.stopped, "");
        EXPECT_EQ(scmLoopUnrollingAndSimplificationOpt_exc(info()), 0);
        EXPECT_EQ(kqgtest::exitDifferences(before, kqgtest::runWholeMir(info(), 3), false), "");
        return printedMir();
    }
};

// ---- simplification -----------------------------------------------------------------------

TEST_F(LoopTest, ThreeIterationsFlattenWhileTheCopiesStayWithinTheLimit) {
    struct Case {
        uint32_t body;
        bool flattened;
    };
    for (const Case c : {Case{40, true}, Case{50, false}}) {
        SCOPED_TRACE(c.body);
        restartProgram(64, 2048);
        info()->shaderVersion = kqgtest::PS30;
        info()->passMask = kSimplifyBit;
        IrProgram ir(info(), 1);
        const Loop loop = d3d9Loop(ir, 3, c.body);
        ret(ir);
        ir.finish();
        const std::string before = printedMir();
        const std::string after = runUnrolling(ir);
        if (!c.flattened) {
            // A loop over the limit has to come through with its text unchanged, not merely with
            // its head still there.
            EXPECT_EQ(after, before);
            continue;
        }
        EXPECT_EQ(loopStarts(), 0u);
        uint32_t steps = 0, instructions = 0;
        for (const MIR_INST_EXC* p = program()->routines[0].firstMir; p != nullptr; p = p->nextInst) {
            // Each copy of the body brings its own step of the counter, so the number of steps is
            // the number of iterations laid out.
            steps += p->opcodeWord == EU_IADDI && p->dst.regNo == kCounter ? 1 : 0;
            ++instructions;
            EXPECT_NE(p, loop.back);
        }
        EXPECT_EQ(steps, 3u);
        // For a body of 40 this is 2 + 120 + 2 = 124. The head and the back branch are not in the
        // sum, so one of them left behind makes it fail.
        EXPECT_EQ(instructions, 2 + 3 * c.body + 2);  // the moves, three bodies, exit and return
    }
}

// A jump lands on the loop start from in front of it (the count set before the jump).
TEST_F(LoopTest, ZeroTripAndControlOnlyLoopsLeaveAndTheirJumpsGoPastThem) {
    struct Case {
        const char* what;
        uint32_t count;
        uint32_t body;
        uint32_t bodiesLeft;
    };
    const Case cases[] = {
        {"a count of 0 removes the loop", 0, 6, 0},
        {"two iterations of the counter steps alone are flattened", 2, 2, 2},
        {"a negative count removes the loop", 0xFFFFFFFE, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restartProgram(64, 2048);
        info()->shaderVersion = kqgtest::PS30;
        info()->passMask = kSimplifyBit;
        IrProgram ir(info(), 1);
        Loop loop{};
        // 0xFFFFFFFE is -2 to the signed head below: the counter starts at 0, 0 >= -2 holds, and
        // the body never runs. Emitting the moves here rather than through head leaves room for
        // the jump between them and the loop start.
        emit(ir, EU_MOVIMM, gpr(kCount), {imm(c.count)});
        emit(ir, EU_MOVIMM, gpr(kCounter), {imm(0)});
        MIR_INST_EXC* pIf = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {gpr(scmRegNo(2, 0)), imm(0)});
        pIf->condCode = kEqual;
        emit(ir, EU_IADD, gpr(sum(0)), {gpr(sum(0)), gpr(scmRegNo(2, 0))});
        loop.start = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {gpr(kCounter), gpr(kCount)});
        loop.start->flowKind = SCM_FLOW_LOOP;
        loop.start->condCode = kGreaterEqual;
        scmSetMirFlag(loop.start, SCM_MIRF_SIGNED, true);
        // The jump is taken when r2 equals 0 and skips the addition. It lands on the very
        // instruction the pass is going to take out, which is the situation under test.
        ir.branch(pIf, loop.start, SCM_FLOW_IF_COMPARE);
        for (uint32_t i = 0; i + 2 < c.body; ++i) {
            emit(ir, EU_IADD, gpr(sum(0)), {gpr(sum(0)), gpr(kCounter)});
        }
        close(ir, &loop, 0);
        ret(ir);
        runUnrolling(ir);
        EXPECT_EQ(loopStarts(), 0u);
        // With the head gone, a jump that still pointed at it would lead to an instruction outside
        // the list. It has to go to the exit, and the exit must be marked as a block start because
        // it is now a branch target.
        EXPECT_EQ(pIf->branchTarget, loop.exit);
        EXPECT_TRUE(scmMirFlag(loop.exit, SCM_MIRF_BLOCK_START));
        uint32_t steps = 0;
        for (const MIR_INST_EXC* p = program()->routines[0].firstMir; p != nullptr; p = p->nextInst) {
            // Counts steps of the loop variable, one for each body: none are left for counts 0 and
            // -2, and two for the count of 2.
            steps += p->opcodeWord == EU_IADDI && p->dst.regNo == kVariable ? 1 : 0;
        }
        EXPECT_EQ(steps, c.bodiesLeft);
    }
}

// To an unsigned head a count with the top bit set is a large count, not one below 0.
TEST_F(LoopTest, AnUnsignedHeadKeepsALoopWhoseCountHasTheTopBitSet) {
    IrProgram ir(info(), 1);
    const Loop loop = d3d9Loop(ir, 0x80000000u, 4);
    // d3d9Loop makes the head signed, so the flag is cleared afterwards. Compared as unsigned, 0
    // >= 0x80000000 is false and the loop does run.
    scmSetMirFlag(loop.start, SCM_MIRF_SIGNED, false);
    ret(ir);
    ir.finish();
    linkLoopTree();
    // The pass is called directly instead of through runUnrolling, which would execute the
    // 2147483648 iterations of this loop.
    ASSERT_EQ(scmLoopUnrollingAndSimplificationOpt_exc(info()), 0);
    EXPECT_EQ(loopStarts(), 1u);
}

// D3D10 loops: a head that is never taken, a body, the back jump.
TEST_F(LoopTest, D3d10LoopLeavesOnlyWhenItsBodyStartsWithABreak) {
    for (const bool startsWithBreak : {true, false}) {
        SCOPED_TRACE(startsWithBreak);
        restartProgram(64, 2048);
        info()->shaderVersion = kqgtest::PS40;
        info()->passMask = kSimplifyBit;
        IrProgram ir(info(), 1);
        emit(ir, EU_MOVIMM, gpr(kCounter), {imm(0)});
        MIR_INST_EXC* pHead = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {imm(0), imm(0)});
        pHead->flowKind = SCM_FLOW_LOOP;
        // This head does not leave, so the break is the way out of the loop; the head's own branch
        // to the exit only marks where the loop ends.
        pHead->condCode = kNever;
        if (!startsWithBreak) {
            emit(ir, EU_IADDI, gpr(kCounter), {gpr(kCounter), imm(1)});
        }
        // Unconditional first; otherwise when the counter reaches 3.
        MIR_INST_EXC* pFirst = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {gpr(kCounter), imm(3)});
        pFirst->flowKind = SCM_FLOW_BREAK;
        // With kAlways the compare of the counter with 3 has no say, so the same operands serve
        // both cases.
        pFirst->condCode = startsWithBreak ? kAlways : kGreaterEqual;
        emit(ir, EU_IADD, gpr(sum(0)), {gpr(sum(0)), gpr(kCounter)});
        MIR_INST_EXC* pBack = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {imm(0), imm(0)});
        ir.branch(pBack, pHead, SCM_FLOW_LOOP_END);
        MIR_INST_EXC* pExit = emit(ir, EU_MOV, gpr(output(0)), {gpr(sum(0))});
        ir.branch(pHead, pExit, SCM_FLOW_LOOP);
        // The break gets its target this late because the exit is emitted after the back branch.
        ir.branch(pFirst, pExit, SCM_FLOW_BREAK);
        ret(ir);
        ir.finish();
        const std::string before = printedMir();
        const std::string after = runUnrolling(ir);
        EXPECT_EQ(loopStarts(), startsWithBreak ? 0u : 1u);
        if (!startsWithBreak) {
            EXPECT_EQ(after, before);
        }
    }
}

// Outer loop of 2 around an inner loop of 2, each with its own sum.
TEST_F(LoopTest, OnlyInnermostLoopsAndNoneUnderABarrierAreSimplified) {
    for (const bool barrier : {false, true}) {
        SCOPED_TRACE(barrier);
        restartProgram(64, 2048);
        info()->shaderVersion = kqgtest::PS30;
        info()->passMask = kSimplifyBit;
        IrProgram ir(info(), 1);
        Loop outer{};
        head(ir, 2, 0, &outer);
        emit(ir, EU_MOVIMM, gpr(kVariable), {imm(0)});
        // The inner loop's own counter and count.
        MIR_INST_EXC* pCount = emit(ir, EU_MOVIMM, gpr(scmRegNo(30, 0)), {imm(2)});
        emit(ir, EU_MOVIMM, gpr(scmRegNo(31, 0)), {imm(0)});
        MIR_INST_EXC* pInner = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {gpr(scmRegNo(31, 0)), gpr(pCount->dst.regNo)});
        pInner->flowKind = SCM_FLOW_LOOP;
        pInner->condCode = kGreaterEqual;
        emit(ir, EU_IADD, gpr(sum(1)), {gpr(sum(1)), gpr(scmRegNo(31, 0))});
        emit(ir, EU_IADDI, gpr(kVariable), {gpr(kVariable), imm(2)});
        emit(ir, EU_IADDI, gpr(scmRegNo(31, 0)), {gpr(scmRegNo(31, 0)), imm(1)});
        MIR_INST_EXC* pInnerBack = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {imm(0), imm(0)});
        ir.branch(pInnerBack, pInner, SCM_FLOW_LOOP_END);
        MIR_INST_EXC* pInnerExit = emit(ir, EU_IADD, gpr(sum(0)), {gpr(sum(0)), gpr(sum(1))});
        ir.branch(pInner, pInnerExit, SCM_FLOW_LOOP);
        close(ir, &outer, 0);
        emit(ir, EU_MOV, gpr(output(1)), {gpr(sum(1))});
        ret(ir);
        ir.finish();
        // Set on the outer head only, and before the text is taken, so that the flag itself cannot
        // show up as a change.
        scmSetMirFlag(outer.start, SCM_MIRF_NO_LOOP_OPT, barrier);
        const std::string before = printedMir();
        const std::string after = runUnrolling(ir);
        if (barrier) {
            EXPECT_EQ(after, before);
            continue;
        }
        // The outer loop also has a count of 2 and is innermost once the inner one has gone, yet
        // the same run of the pass must not flatten it as well.
        EXPECT_EQ(loopStarts(), 1u) << after;
        // The pass has to unlink the flattened loop from the tree, or the outer head would still
        // name a child that is no longer a loop.
        EXPECT_EQ(outer.start->treeLinks[SCM_LOOP_FIRST_CHILD], nullptr);
    }
}

// The count is the immediate move into the count register right in front of the loop
// start, unless something else may decide it.
TEST_F(LoopTest, CountIsTheNearestImmediateMoveWithNothingElseDecidingIt) {
    struct Case {
        const char* what;
        uint32_t gap;
        int change;  // 0 none, 1 a second write of the count, 2 a branch target, 3 the move predicated
        bool known;
    };
    const Case cases[] = {
        {"six instructions back", 4, 0, true},
        {"seven instructions back", 5, 0, false},
        {"a second write of the count register", 2, 1, false},
        {"a branch target in between", 2, 2, false},
        {"a predicated move", 1, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restartProgram(64, 2048);
        info()->shaderVersion = kqgtest::PS30;
        IrProgram ir(info(), 1);
        Loop loop{};
        head(ir, 9, c.gap, &loop);
        ir.finish();
        // The instruction right behind the count move. In the cases that change it the gap is 2,
        // so it is a filler move and not the counter's.
        MIR_INST_EXC* pBetween = loop.countMove->nextInst;
        if (c.change == 1) {
            // Turns the filler into count := count + 1, so the immediate 9 is no longer what the
            // head compares with.
            pBetween->opcodeWord = EU_IADDI;
            pBetween->dst.regNo = kCount;
            pBetween->src[0].regKind = SCM_KIND_GENERAL;
            pBetween->src[0].regNo = kCount;
            pBetween->src[1].regKind = SCM_KIND_IMMEDIATE;
            pBetween->src[1].regNo = 1;
        } else if (c.change == 2) {
            // The flag alone, with no branch leading here, must be enough to make the count
            // unknown: control could arrive without having passed the move.
            scmSetMirFlag(pBetween, SCM_MIRF_BLOCK_START, true);
        } else if (c.change == 3) {
            predicate(loop.countMove, kqgtest::regs::p0);
        }
        V4_tag count{};
        ASSERT_EQ(scmGetLoopIterateCount_exc(info(), loop.start, &count, 0), c.known ? 1 : 0);
        if (c.known) {
            for (const float lane : count.e) {
                // The count is stored as integer bits in the float lanes, so it must be read with
                // a bit cast; 9 is not held as 9.0f. All lanes get the same value.
                EXPECT_EQ(std::bit_cast<uint32_t>(lane), 9u);
            }
        }
        EXPECT_EQ(scmGetLoopIterateCount_exc(info(), loop.start, &count, 1), 0) << "not for D3D10 loops";
    }
}

// ---- partial unrolling ---------------------------------------------------------------------

TEST_F(LoopTest, UnrollingRunsTheSameIterationsInFewerTrips) {
    struct Case {
        uint32_t count;
        uint32_t body;
        uint32_t unrolledCount;  // the loop start's new count
    };
    for (const Case c : {Case{7, 6, 4}, Case{5, 40, 3}, Case{9, 30, 8}, Case{4, 64, 4}}) {
        // Names the case by one number: count 7 with body 6 shows as 7006.
        SCOPED_TRACE(c.count * 1000 + c.body);
        restartProgram(64, 4096);
        info()->shaderVersion = kqgtest::PS30;
        info()->passMask = kSimplifyBit | kUnrollBit;
        IrProgram ir(info(), 1);
        const Loop loop = d3d9Loop(ir, c.count, c.body);
        ret(ir);
        runUnrolling(ir);
        EXPECT_EQ(loop.start->src[1].regKind, static_cast<uint32_t>(SCM_KIND_IMMEDIATE));
        // The head used to compare with the count register and now holds an immediate. For a count
        // of 7 it is 4, so no trip begins with the counter at 4, 5 or 6; that those iterations
        // still happen is shown by the comparison of exits inside runUnrolling.
        EXPECT_EQ(loop.start->src[1].regNo, c.unrolledCount);
    }
}

// The head leaves at 7, an odd count, so with two iterations to a trip the test between them
// matters: without the break, the fourth trip has to stop after its first half.
TEST_F(LoopTest, D3d10UnrollingByTwoKeepsTheExitTestAndTheBreak) {
    restartProgram(64, 2048);
    info()->shaderVersion = kqgtest::PS40;
    info()->passMask = kSimplifyBit | kUnrollBit;
    IrProgram ir(info(), 1);
    emit(ir, EU_MOVIMM, gpr(kCounter), {imm(0)});
    MIR_INST_EXC* pHead = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {gpr(kCounter), imm(7)});
    pHead->flowKind = SCM_FLOW_LOOP;
    pHead->condCode = kGreaterEqual;
    scmSetMirFlag(pHead, SCM_MIRF_EXIT_TEST, true);
    emit(ir, EU_IADD, gpr(sum(0)), {gpr(sum(0)), gpr(kCounter)});
    MIR_INST_EXC* pIf = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {gpr(sum(0)), imm(12)});
    // Jumps over the break while the sum is below 12. For a sum that starts at 0 the additions
    // give 0, 1, 3, 6, 10, 15, so the break is taken with the counter at 5.
    pIf->condCode = kLess;
    MIR_INST_EXC* pBreak = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {imm(0), imm(0)});
    MIR_INST_EXC* pStep = emit(ir, EU_IADDI, gpr(kCounter), {gpr(kCounter), imm(1)});
    ir.branch(pIf, pStep, SCM_FLOW_IF_COMPARE);
    MIR_INST_EXC* pBack = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {imm(0), imm(0)});
    ir.branch(pBack, pHead, SCM_FLOW_LOOP_END);
    MIR_INST_EXC* pExit = emit(ir, EU_MOV, gpr(output(0)), {gpr(sum(0))});
    ir.branch(pHead, pExit, SCM_FLOW_LOOP);
    ir.branch(pBreak, pExit, SCM_FLOW_BREAK);
    ret(ir);
    runUnrolling(ir);
    uint32_t breaks = 0, exitTests = 0;
    for (const MIR_INST_EXC* p = program()->routines[0].firstMir; p != nullptr; p = p->nextInst) {
        breaks += p->flowKind == SCM_FLOW_BREAK ? 1 : 0;
        exitTests += p->flowKind == SCM_FLOW_IF_COMPARE && p->branchTarget == pBack ? 1 : 0;
    }
    // The original break and its copy, each still leaving the whole loop.
    EXPECT_EQ(breaks, 2u);
    EXPECT_EQ(exitTests, 1u) << "the copied head leaves through the back branch";
}

// ---- random counted loops ------------------------------------------------------------------

// Random nests of D3D9 loops with counts 0 to 6 (some unknown, read from a register),
// bodies of integer work of up to 45 instructions, some loops behind the barrier (which
// the generator gives a count of at least one).
class RandomLoops {
public:
    RandomLoops(LoopTest& test, IrProgram& ir, uint32_t seed) : test_(test), ir_(ir), random_(seed) {}

    // Emits one to four statements. Loops open only at depths 0 to 2, which limits the nesting to
    // three and ends the recursion; at depth 3 there is only integer work.
    void statements(uint32_t depth) {
        const uint32_t n = 1 + below(4);
        for (uint32_t i = 0; i < n; ++i) {
            if (depth < 3 && below(100) < 45) {
                loop(depth);
            } else {
                work();
            }
        }
    }
    // Heads that carry the barrier flag, in the order they were emitted. The test uses them after
    // the passes to find the end of each of these loops.
    std::vector<MIR_INST_EXC*> barriers;

private:
    // Gives 0 to n - 1. n must be at least 1, since n - 1 wraps for 0. The standard does not fix
    // the algorithm of the distribution, so the same seed may build other programs with another
    // standard library.
    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }

    void work() {
        const uint32_t s = sum(below(8));
        static constexpr uint32_t kOps[] = {EU_IADD, EU_XOR, EU_IADDI};
        const uint32_t op = kOps[below(3)];
        // Inside a loop the sum takes in the innermost counter, so an iteration that is lost,
        // repeated or run with the wrong counter can change the result. Outside loops the sum is
        // combined with itself.
        test_.emitWork(ir_, op, s, op == EU_IADDI ? kqgtest::imm(below(9)) : gpr(counters_.empty() ? s : counters_.back()));
    }

    void loop(uint32_t depth) {
        const bool barrier = below(100) < 20;
        // A loop behind the barrier gets a count of 1 to 4, because inversion takes the flag as
        // word that the body runs at least once. Other loops get 0 to 6, which includes loops that
        // do not run.
        const uint32_t count = barrier ? 1 + below(4) : below(7);
        // One pair of registers for each depth, so an inner loop cannot overwrite the counter or
        // limit of the loops around it. Loops side by side share them and set them again.
        const uint32_t counter = scmRegNo(40 + depth, 0), limit = scmRegNo(44 + depth, 0);
        if (!barrier && below(100) < 15) {
            // A limit known only at run time: register 3 and 3 lies between 0 and 3, so the loop
            // stays short and may also run zero times.
            test_.emitWork(ir_, EU_MOV, limit, gpr(scmRegNo(3, 0)));
            test_.emitWork(ir_, EU_AND, limit, kqgtest::imm(3));
        } else {
            test_.emitWork(ir_, EU_MOVIMM, limit, kqgtest::imm(count));
        }
        test_.emitWork(ir_, EU_MOVIMM, counter, kqgtest::imm(0));
        MIR_INST_EXC* pHead = test_.emitOp(ir_, EU_IB, {SCM_KIND_NULL, 0}, {gpr(counter), gpr(limit)});
        pHead->flowKind = SCM_FLOW_LOOP;
        pHead->condCode = kGreaterEqual;
        scmSetMirFlag(pHead, SCM_MIRF_NO_LOOP_OPT, barrier);
        if (barrier) {
            barriers.push_back(pHead);
        }
        counters_.push_back(counter);
        // Nearly a third of the loops get a long straight body of 20 to 45 instructions, which
        // brings in the size limits; the others nest further statements.
        if (below(100) < 30) {
            for (uint32_t i = 0, n = 20 + below(26); i < n; ++i) {
                work();
            }
        } else {
            statements(depth + 1);
        }
        // Taken off once the body is complete, so that work emitted after this loop reads the
        // counter of the loop around it.
        counters_.pop_back();
        test_.emitWork(ir_, EU_IADDI, scmRegNo(48 + depth, 0), kqgtest::imm(3));
        test_.emitWork(ir_, EU_IADDI, counter, kqgtest::imm(1));
        MIR_INST_EXC* pBack = test_.emitOp(ir_, EU_IB, {SCM_KIND_NULL, 0}, {kqgtest::imm(0), kqgtest::imm(0)});
        ir_.branch(pBack, pHead, SCM_FLOW_LOOP_END);
        // The exit copies a random sum to the next output. output wraps after 16, so in a program
        // with more loops a later exit writes over an earlier one.
        MIR_INST_EXC* pExit = test_.emitWork(ir_, EU_MOV, output(exits_++), gpr(sum(below(8))));
        ir_.branch(pHead, pExit, SCM_FLOW_LOOP);
    }

    LoopTest& test_;
    IrProgram& ir_;
    std::mt19937 random_;
    // Counter registers of the loops being emitted, innermost last; empty outside loops.
    std::vector<uint32_t> counters_;
    uint32_t exits_ = 0;
};



TEST_F(LoopTest, RandomCountedLoopsComputeTheSameAcrossTheLoopPasses) {
    uint32_t compared = 0, loopsBefore = 0, loopsAfter = 0, inverted = 0, barriersInverted = 0;
    for (uint32_t seed = 1; seed <= 48; ++seed) {
        SCOPED_TRACE(seed);
        restartProgram(64, 8192);
        info()->shaderVersion = kqgtest::PS30;
        info()->passMask = kSimplifyBit | kUnrollBit | kInvertBit;
        IrProgram ir(info(), 1);
        RandomLoops loops(*this, ir, seed);
        loops.statements(0);
        ret(ir);
        ir.finish();
        linkLoopTree();
        // Both comparisons below go back to this one run of the untouched program, so an error of
        // unrolling cannot pass as the starting point for inversion.
        const kqgtest::ShaderExit before = kqgtest::runWholeMir(info(), seed);
        ASSERT_EQ(before.stopped, "");
        loopsBefore += loopStarts();
        ASSERT_EQ(scmLoopUnrollingAndSimplificationOpt_exc(info()), 0);
        EXPECT_EQ(kqgtest::exitDifferences(before, kqgtest::runWholeMir(info(), seed), false), "") << "unrolling";
        loopsAfter += loopStarts();
        // Unrolling has changed the instruction list, so the blocks are built anew before
        // inversion uses them. loopEndsIntact is set by hand, as build does for the inversion
        // tests.
        buildFlow();
        program()->loopEndsIntact = 1;
        ASSERT_EQ(scmLoopInversionOpt_exc(info()), 0);
        EXPECT_EQ(kqgtest::exitDifferences(before, kqgtest::runWholeMir(info(), seed), false), "") << "inversion";
        for (const MIR_INST_EXC* p = program()->routines[0].firstMir; p != nullptr; p = p->nextInst) {
            inverted += p->flowKind == kInvertedLoopEnd ? 1 : 0;
        }
        for (const MIR_INST_EXC* pBarrier : loops.barriers) {
            // The loop end is the instruction in front of the exit, because loop emits the two one
            // after the other. The saved head still gives the exit even when inversion has dropped
            // its block.
            barriersInverted += pBarrier->branchTarget->prevInst->flowKind == kInvertedLoopEnd ? 1 : 0;
        }
        ++compared;
    }
    std::printf("random counted loops: %u programs, %u loops before, %u after, %u inverted (%u behind the barrier)\n",
                compared, loopsBefore, loopsAfter, inverted, barriersInverted);
    // Comparing results alone would also succeed if the passes did nothing. These three totals
    // demand that loops were removed and inverted, some of them behind the barrier.
    EXPECT_LT(loopsAfter, loopsBefore);
    EXPECT_GT(inverted, 0u);
    EXPECT_GT(barriersInverted, 0u);
}

// The harness's random structured programs as D3D10 code (loops left by breaks, ifs,
// calls, counted loops whose heads test), each loop simplified and unrolled by two where
// it may be.
class RandomStructuredLoopTest : public kqgtest::RandomProgramTest {};

TEST_F(RandomStructuredLoopTest, ProgramsComputeTheSameAcrossUnrolling) {
    // Asks the generator for counted loops as well; set before the sweep, which builds the
    // programs.
    countedLoops_ = true;
    uint32_t grown = 0;
    const uint32_t compared = sweepRandomPrograms(
        [&] {
            info()->shaderVersion = kqgtest::PS40;
            info()->passMask = kSimplifyBit | kUnrollBit;
            // These programs contain calls, so the tree is linked for each routine and not just
            // for the first.
            for (uint32_t r = 0; r < info()->routineCount; ++r) {
                linkLoopTreeOf(program()->routines[r]);
            }
        },
        [&](uint32_t) {
            const uint32_t before = kqgtest::countMir(info());
            const int status = scmLoopUnrollingAndSimplificationOpt_exc(info());
            // Counts the programs that became longer, a sign of copied bodies. One that only lost
            // instructions to simplification is compared but not counted here.
            grown += kqgtest::countMir(info()) > before ? 1 : 0;
            return status;
        });
    std::printf("random structured programs: %u compared, %u unrolled\n", compared, grown);
    EXPECT_GT(compared, 12u);
    EXPECT_GT(grown, 4u);
}

// ---- loop inversion ------------------------------------------------------------------------

class InversionTest : public LoopTest {
protected:
    // [count, counter, IB eq r2, 0 -> start] [sum += r2] [start] [body] ... [exit]
    struct Built {
        Loop loop;
        MIR_INST_EXC* pIf;
        MIR_INST_EXC* firstBody;
    };
    // Puts a jump onto the loop start in front of the loop, so that inversion has an edge to move.
    // The blocks are, in order: setup with the jump, the skipped addition, the head alone, the
    // body with the loop end, and the exit.
    Built build(uint32_t count, bool countFromRegister, bool barrier, uint32_t version = kqgtest::PS30,
                bool ifAnyEnd = false) {
        restartProgram(64, 2048);
        info()->shaderVersion = version;
        info()->passMask = kInvertBit;
        program()->loopEndsIntact = 1;
        IrProgram ir(info(), 1);
        Built b{};
        // An unknown count: 1 to 8 from an input.
        b.loop.countMove = countFromRegister ? emit(ir, EU_MOV, gpr(kCount), {gpr(scmRegNo(3, 0))})
                                             : emit(ir, EU_MOVIMM, gpr(kCount), {imm(count)});
        // Keeps the count at 1 or more, so the promise the barrier makes is true: a register
        // holding 15 gives 7 + 1 = 8, one holding 8 gives 0 + 1 = 1.
        if (countFromRegister) {
            emit(ir, EU_AND, gpr(kCount), {gpr(kCount), imm(7)});
            emit(ir, EU_IADDI, gpr(kCount), {gpr(kCount), imm(1)});
        }
        emit(ir, EU_MOVIMM, gpr(kCounter), {imm(0)});
        b.pIf = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {gpr(scmRegNo(2, 0)), imm(0)});
        b.pIf->condCode = kEqual;
        ir.newBlock();
        emit(ir, EU_IADD, gpr(sum(0)), {gpr(sum(0)), gpr(scmRegNo(2, 0))});
        // Leaves the head alone in its block. A second instruction in front of it there would end
        // the pass, as a test further down checks.
        ir.newBlock();
        b.loop.start = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {gpr(kCounter), gpr(kCount)});
        b.loop.start->flowKind = SCM_FLOW_LOOP;
        b.loop.start->condCode = kGreaterEqual;
        scmSetMirFlag(b.loop.start, SCM_MIRF_SIGNED, true);
        scmSetMirFlag(b.loop.start, SCM_MIRF_NO_LOOP_OPT, barrier);
        ir.branch(b.pIf, b.loop.start, SCM_FLOW_IF_COMPARE);
        ir.newBlock();
        b.firstBody = emit(ir, EU_IADD, gpr(sum(0)), {gpr(sum(0)), gpr(kCounter)});
        if (ifAnyEnd) {
            // The loop goes on only while the sum stays below 40.
            emit(ir, EU_ICMP, kqgtest::pred(kqgtest::regs::p0), {gpr(sum(0)), imm(40)})->condCode = kLess;
        }
        close(ir, &b.loop, 0);
        ret(ir);
        ir.finish();
        // close emits a plain back branch, which is changed here into one that goes back while p0
        // holds. This has to precede buildFlow so that the blocks are built from the final
        // instructions.
        if (ifAnyEnd) {
            b.loop.back->opcodeWord = EU_IFANY;
            b.loop.back->src[0].regKind = SCM_KIND_PREDICATE;
            b.loop.back->src[0].regNo = kqgtest::regs::p0;
        }
        buildFlow();
        return b;
    }
    BASIC_BLOCK& blockOf(const MIR_INST_EXC* p) { return program()->routines[0].blocks[p->blockNo]; }
    // Expects the blocks to be built already, as build leaves them. Both runs get the same
    // argument 5, and the MIR text after the pass is returned.
    std::string invert() {
        const kqgtest::ShaderExit before = kqgtest::runWholeMir(info(), 5);
        EXPECT_EQ(before.stopped, "");
        EXPECT_EQ(scmLoopInversionOpt_exc(info()), 0);
        EXPECT_EQ(kqgtest::exitDifferences(before, kqgtest::runWholeMir(info(), 5), false), "");
        return printedMir();
    }
};

// Testing at the end means the body runs once before the first test, so this is allowed only where
// one iteration is certain. A count of 5 shows it and a count of 0 rules it out; an unknown count
// needs the barrier, although here it happens to lie between 1 and 8.
TEST_F(InversionTest, LoopsKnownToRunOnceTestAtTheirEnd) {
    struct Case {
        const char* what;
        uint32_t count;
        bool countFromRegister;
        bool barrier;
        bool inverted;
    };
    const Case cases[] = {
        {"a count of 5", 5, false, false, true},
        {"a count of 0", 0, false, false, false},
        {"an unknown count", 0, true, false, false},
        {"an unknown count behind the barrier", 0, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Built b = build(c.count, c.countFromRegister, c.barrier);
        const uint32_t start = b.loop.start->blockNo;
        const uint32_t body = b.firstBody->blockNo;
        const uint32_t exit = b.loop.exit->blockNo;
        MIR_INST_EXC* pEnd = b.loop.back;
        const uint32_t end = pEnd->blockNo;
        // The block with the skipped addition, which falls into the head. It sits directly in
        // front of the head's block because build emits the two in that order.
        BASIC_BLOCK& fallInto = program()->routines[0].blocks[start - 1];
        fallInto.flowType = SCM_FLOW_CALL;  // a call block keeps its edges
        const std::string before = printedMir();
        const std::string after = invert();
        if (!c.inverted) {
            EXPECT_EQ(after, before);
            continue;
        }
        BASIC_BLOCK* blocks = program()->routines[0].blocks;
        EXPECT_TRUE(blocks[start].removed);
        EXPECT_EQ(pEnd->opcodeWord, EU_IB);
        // The head left on counter >= count; the end goes back on the opposite, counter < count,
        // with the same operands.
        EXPECT_EQ(pEnd->condCode, kLess);
        EXPECT_EQ(pEnd->src[0].regNo, kCounter);
        EXPECT_EQ(pEnd->src[1].regNo, kCount);
        EXPECT_EQ(pEnd->flowKind, kInvertedLoopEnd);
        EXPECT_EQ(pEnd->branchTarget, b.firstBody);
        EXPECT_EQ(pEnd->targetBlock, body);
        EXPECT_EQ(blocks[end].flowType, kInvertedLoopEnd);
        // The first successor is the branch back to the body, the second the fall through to the
        // exit.
        EXPECT_EQ(blocks[end].succ[0], body);
        EXPECT_EQ(blocks[end].succ[1], exit);
        // The jump used to land on the head. It now goes straight to the body, without a test in
        // between, since the first iteration is certain.
        EXPECT_EQ(b.pIf->branchTarget, b.firstBody);
        const BASIC_BLOCK& ifBlock = blockOf(b.pIf);
        EXPECT_NE(ifBlock.succ[0], start);
        EXPECT_NE(ifBlock.succ[1], start);
        // Which slot the edge lies in is left open; what counts is that it moved from the head's
        // block to the body's.
        EXPECT_TRUE(ifBlock.succ[0] == body || ifBlock.succ[1] == body);
        EXPECT_EQ(fallInto.succ[0], start) << "blocks of calls and returns keep their edges";
        // The head's branch to the exit is gone, so its block must not stay among the predecessors
        // there.
        for (const uint32_t pred : blocks[exit].preds) {
            EXPECT_NE(pred, start);
        }
    }
}

// 2112 := 0; 2112 := counter < count under the end's predicate; IFANY 2112.
TEST_F(InversionTest, AnIfAnyLoopEndTestsTheLoopAgainFlagUnderItsOwnPredicate) {
    Built b = build(5, false, false, kqgtest::PS30, true);
    invert();
    MIR_INST_EXC* pEnd = b.loop.back;
    EXPECT_EQ(pEnd->opcodeWord, EU_IFANY);
    EXPECT_EQ(pEnd->src[0].regNo, 2112u);
    EXPECT_EQ(pEnd->flowKind, kInvertedLoopEnd);
    // Read backwards from the loop end: the compare must be directly in front of it and the move
    // that clears 2112 in front of that, since the other order would wipe out the result.
    const MIR_INST_EXC* pCompare = pEnd->prevInst;
    EXPECT_EQ(pCompare->opcodeWord, EU_ICMP);
    EXPECT_EQ(pCompare->condCode, kLess);
    EXPECT_EQ(pCompare->dst.regNo, 2112u);
    EXPECT_EQ(pCompare->src[1].regNo, kCount);
    // The compare must run under the predicate the loop end tested before, otherwise a counter
    // below the count would keep the loop going by itself.
    EXPECT_EQ(pCompare->pred[3].regNo, kqgtest::regs::p0);
    EXPECT_EQ(pCompare->pred[3].present, 1u);
    const MIR_INST_EXC* pInit = pCompare->prevInst;
    EXPECT_EQ(pInit->opcodeWord, EU_MOVIMM);
    EXPECT_EQ(pInit->dst.regNo, 2112u);
    EXPECT_TRUE(scmMirFlag(pInit, SCM_MIRF_GUARD_INIT));
    for (const uint32_t pred : program()->routines[0].blocks[b.loop.exit->blockNo].preds) {
        EXPECT_NE(pred, b.loop.start->blockNo);
    }
}

TEST_F(InversionTest, D3d10ShadersAndLoopEndsMarkedToStayAreLeftAlone) {
    for (const bool dx10 : {true, false}) {
        SCOPED_TRACE(dx10);
        Built b = build(5, false, false, dx10 ? kqgtest::PS40 : kqgtest::PS30);
        // Gives each case a single reason to be left alone: the PS40 shader has no flag, and the
        // PS30 loop, whose count of 5 would otherwise be inverted, has it.
        scmSetMirFlag(b.loop.back, SCM_MIRF_NO_INVERT, !dx10);
        const std::string before = printedMir();
        EXPECT_EQ(invert(), before);
    }
}

// A loop start whose block holds a compare in front of the head ends the pass: the counted
// loop after it stays as it is.
TEST_F(InversionTest, ALoopStartBlockOfTwoInstructionsEndsThePass) {
    restartProgram(64, 2048);
    info()->shaderVersion = kqgtest::PS30;
    program()->loopEndsIntact = 1;
    IrProgram ir(info(), 1);
    Loop first{};
    emit(ir, EU_MOVIMM, gpr(kCount), {imm(5)});
    emit(ir, EU_MOVIMM, gpr(kCounter), {imm(0)});
    MIR_INST_EXC* pCompare = emit(ir, EU_IADDI, gpr(sum(2)), {gpr(sum(2)), imm(1)});
    first.start = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {gpr(kCounter), gpr(kCount)});
    first.start->flowKind = SCM_FLOW_LOOP;
    first.start->condCode = kGreaterEqual;
    emit(ir, EU_IADD, gpr(sum(0)), {gpr(sum(0)), gpr(kCounter)});
    close(ir, &first, 0);
    // A loop that could be inverted on its own: its count is 5 and its head has a block to itself.
    // Unchanged text therefore shows that the pass stopped before it.
    d3d9Loop(ir, 5, 3, 1);
    ret(ir);
    ir.finish();
    // Moves the back branch from the head to the instruction in front of it. With the head's block
    // start mark cleared as well, both instructions fall into one block, which the ASSERT below
    // confirms before the pass runs.
    ir.branch(first.back, pCompare, SCM_FLOW_LOOP_END);
    scmSetMirFlag(first.start, SCM_MIRF_BLOCK_START, false);
    buildFlow();
    ASSERT_EQ(blockOf(first.start).firstMir, pCompare);
    const std::string before = printedMir();
    EXPECT_EQ(invert(), before);
}

// ---- the pipeline's steps over the corpus -------------------------------------------------

class LoopCorpusTest : public kqgtest::CompilerTest {};

TEST_F(LoopCorpusTest, EveryShaderComputesTheSameAcrossTheLoopSteps) {
    // Sets each bit of the mask, so that neither loop step is held back by it.
    context_.passMask = ~0ull;
    for (const char* step : {"loop unrolling", "loop inversion"}) {
        std::vector<std::string> changed;
        kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow(step), 5,
                                       [&](const std::string& file, const kqgtest::StepComparison& c) {
                                           // Collects names for the printed report only; no
                                           // expectation is placed on which shaders change or how
                                           // many.
                                           if (c.mirBefore != c.mirAfter || c.mirRewritten != 0) {
                                               changed.push_back(file);
                                           }
                                       });
        std::printf("%s changed %zu shaders:", step, changed.size());
        for (const std::string& file : changed) {
            std::printf(" %s", file.c_str());
        }
        std::printf("\n");
    }
}

}  // namespace
}  // namespace loop_optimisation_test
