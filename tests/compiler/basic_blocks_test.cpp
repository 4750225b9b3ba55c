/*
 * Checks how a routine's instruction list is cut into basic blocks and how those blocks are joined
 * into a flow graph. Most tests write instructions through an IrProgram, close it with finish(),
 * run the builder on a routine and then read the block table by number. Block 0 is the entry,
 * block 1 the exit, and code starts at block 2. Successors are compared by slot, predecessors as a
 * sorted list. The later tests run the same checks over randomly generated routines, and the last
 * two work on a single block record with no program at all.
 */
#include "compiler/ir/basic_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/ir_invariants.h"
#include "compiler/support/random_mir.h"
#include "compiler/support/seed_names.h"

namespace {

using kqgtest::CompilerTest;
using kqgtest::IrProgram;
using kqgtest::mirInvariantsHold;

using Edges = std::vector<uint32_t>;

// Shared fixture. SetUp creates the program that an IrProgram then fills, so a subclass that
// overrides SetUp has to call this one before it adds instructions.
class BasicBlocksTest : public CompilerTest {
protected:
    void SetUp() override { makeProgram(64, 1024); }

    // The flow graph is built from the block table, so the blocks come first. If they fail, their
    // status is returned and the graph step is not run; otherwise the result is that of the graph
    // step.
    int build(uint32_t routine, int split = 0) {
        const int status = scmBuildBasicBlocks_exc(info(), routine, split);
        return status != SCM_STATUS_SUCCESS ? status : scmBuildFlowGraph_exc(info(), routine);
    }

    BASIC_BLOCK& block(uint32_t routine, uint32_t b) { return program()->routines[routine].blocks[b]; }

    // Both slots are returned as they stand, SCM_NONE included, so an expectation fixes the slot
    // as well as the target. For a conditional branch slot 0 is the fall-through and slot 1 the
    // jump.
    Edges succs(uint32_t routine, uint32_t b) { return {block(routine, b).succ[0], block(routine, b).succ[1]}; }

    // Empty slots are left out and the rest sorted, so tests do not depend on the order in which
    // edges were added. Duplicates are kept: a block that reaches this one through both of its
    // slots appears twice.
    Edges preds(uint32_t routine, uint32_t b) {
        Edges out;
        for (uint32_t p : block(routine, b).preds) {
            if (p != SCM_NONE) {
                out.push_back(p);
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // A branch of the flow kind to the target (set later when null).
    static MIR_INST_EXC* branch(IrProgram& ir, uint32_t flowKind, MIR_INST_EXC* pTarget, uint32_t routine = 0,
                                uint32_t opcodeWord = EU_IB) {
        MIR_INST_EXC* pBranch = ir.mir(opcodeWord, routine);
        pBranch->flowKind = flowKind;
        // A forward branch is made before its target exists. The caller passes null here and calls
        // ir.branch once the target instruction has been added; until then only the flow kind is
        // set.
        if (pTarget != nullptr) {
            ir.branch(pBranch, pTarget, flowKind);
        }
        return pBranch;
    }

    static MIR_INST_EXC* ret(IrProgram& ir, uint32_t routine = 0) {
        MIR_INST_EXC* pReturn = ir.mir(EU_BLR, routine);
        pReturn->flowKind = SCM_FLOW_RETURN;
        return pReturn;
    }

    // Collects the instructions the routine still owns. The walk ends at lastMir even if nextInst
    // leads further, and an empty routine gives an empty list.
    std::vector<MIR_INST_EXC*> mirOf(uint32_t routine) {
        std::vector<MIR_INST_EXC*> out;
        const ROUTINE_EXC& r = program()->routines[routine];
        for (MIR_INST_EXC* p = r.firstMir; p != nullptr; p = p->nextInst) {
            out.push_back(p);
            if (p == r.lastMir) {
                break;
            }
        }
        return out;
    }

    // Returns the block numbers in the order in which the pre-order or post-order walk records
    // them, starting from the entry. The order array has 16 places, so use this only on routines
    // with at most 16 blocks, entry and exit included.
    std::vector<int32_t> walk(uint32_t routine, bool post) {
        // The visited marks left by an earlier walk or build have to be cleared first, or blocks
        // would be taken as seen already. The table ends at the first block that is not valid.
        for (uint32_t b = 0; block(routine, b).valid; ++b) {
            block(routine, b).visited = 0;
        }
        BLOCKFLOW_EXC order[16] = {};
        int32_t count = 0;
        (post ? scmFlowGraphPostOrder_exc : scmFlowGraphPreOrder_exc)(info(), routine, 0, order, &count);
        std::vector<int32_t> out;
        for (int32_t i = 0; i < count; ++i) {
            out.push_back(order[i].blockIndex);
        }
        return out;
    }
};

TEST_F(BasicBlocksTest, OneInstructionIsOneBlockBetweenEntryAndExit) {
    IrProgram ir(info(), 1);
    ir.mir(EU_FADD);
    ir.finish();
    ASSERT_EQ(build(0), SCM_STATUS_SUCCESS);
    // blockCount leaves out the entry and exit: the single block here has number 2, yet the count
    // is 1.
    EXPECT_EQ(program()->routines[0].blockCount, 1u);
    EXPECT_EQ(block(0, 3).valid, 0);
    EXPECT_EQ(succs(0, SCM_BLOCK_ENTRY), (Edges{2, SCM_NONE}));
    EXPECT_EQ(succs(0, 2), (Edges{SCM_BLOCK_EXIT, SCM_NONE}));
    EXPECT_EQ(preds(0, 2), (Edges{0}));
    EXPECT_EQ(preds(0, SCM_BLOCK_EXIT), (Edges{2}));
    EXPECT_TRUE(program()->routines[0].flags & SCM_ROUTINE_MIR_BLOCKS);
}

// The return stands in a block of its own, which gives block 2 with both FADDs, block 3 with the
// return and block 4 with both FMULs. Nothing leads to block 4, so its instructions leave the
// routine's list while its number stays in the table.
TEST_F(BasicBlocksTest, ReturnInTheMiddleDropsTheUnreachableTail) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pA = ir.mir(EU_FADD);
    MIR_INST_EXC* pB = ir.mir(EU_FADD);
    MIR_INST_EXC* pReturn = ret(ir);
    ir.mir(EU_FMUL);
    ir.mir(EU_FMUL);
    ir.finish();
    ASSERT_EQ(build(0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(succs(0, 2), (Edges{3, SCM_NONE}));
    EXPECT_EQ(succs(0, 3), (Edges{SCM_BLOCK_EXIT, SCM_NONE}));
    // Block 4 still names the exit as its successor but is no longer among the exit's
    // predecessors. Code that follows successors must therefore check the removed flag.
    EXPECT_EQ(preds(0, SCM_BLOCK_EXIT), (Edges{3}));
    EXPECT_EQ(block(0, 4).removed, 1);
    EXPECT_EQ(block(0, 4).firstMir, nullptr);
    EXPECT_EQ(succs(0, 4), (Edges{SCM_BLOCK_EXIT, SCM_NONE}));  // a removed block keeps its successors
    EXPECT_EQ(mirOf(0), (std::vector<MIR_INST_EXC*>{pA, pB, pReturn}));
    EXPECT_TRUE(mirInvariantsHold(info()));
}

TEST_F(BasicBlocksTest, RemovingAnUnreachableLoopEndForbidsLoopInversion) {
    // Routine 0 has a reachable loop, routine 1 the same loop behind a return.
    IrProgram ir(info(), 2);
    for (uint32_t r = 0; r < 2; ++r) {
        // The extra return becomes block 2 of routine 1 and cuts off what follows, which leaves
        // the loop head in block 3 and the loop end in block 4.
        if (r == 1) {
            ret(ir, r);
        }
        MIR_INST_EXC* pHead = branch(ir, SCM_FLOW_LOOP, nullptr, r);
        ir.mir(EU_FADD, r);
        branch(ir, SCM_FLOW_LOOP_END, pHead, r);
        // The argument is evaluated before the call, so the return is appended behind the loop end
        // and serves as the loop's exit.
        ir.branch(pHead, ret(ir, r), SCM_FLOW_LOOP);
    }
    ir.finish();
    // Set by hand so that a change can be traced to one build: routine 0 must leave it at 1, and
    // routine 1 must clear it when its loop end is dropped.
    program()->loopEndsIntact = 1;
    ASSERT_EQ(build(0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(program()->loopEndsIntact, 1u);
    ASSERT_EQ(build(1), SCM_STATUS_SUCCESS);
    EXPECT_EQ(program()->loopEndsIntact, 0u);
    EXPECT_EQ(block(1, 4).flowType, SCM_FLOW_LOOP_END);
    EXPECT_EQ(block(1, 4).removed, 1);
    EXPECT_TRUE(mirInvariantsHold(info()));
}

// One splitting case: the routine's length, the unroll copy given to each instruction, and the
// instruction counts expected for the blocks from number 2 on.
struct SplitCase {
    const char* name;
    uint32_t length;
    uint32_t (*copyOf)(uint32_t position);  // SCM_NONE: not from an unrolled loop
    std::vector<uint32_t> blockSizes;
};

class BlockSplitTest : public BasicBlocksTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(BlockSplitTest, LongCodeIsSplitOnlyWhenAsked) {
    const SplitCase& c = GetParam();
    IrProgram ir(info(), 1);
    for (uint32_t i = 0; i < c.length; ++i) {
        ir.mir(EU_FADD)->unrollCopy = c.copyOf(i);
    }
    ir.finish();
    ASSERT_EQ(build(0, 1), SCM_STATUS_SUCCESS);
    std::vector<uint32_t> sizes;
    for (uint32_t b = 2; block(0, b).valid; ++b) {
        // The distance between first and last is one less than the number of instructions, so a
        // block of 500 has a distance of 499 and the 1 makes up the difference.
        sizes.push_back(static_cast<uint32_t>(scmGetMirInstDistance_exc(info(), block(0, b).lastMir,
                                                                        block(0, b).firstMir, 0)) + 1);
        // splitRun numbers the pieces of one run from 0, so blocks 2, 3 and 4 carry 0, 1 and 2.
        EXPECT_EQ(block(0, b).splitRun, b - 2);
    }
    EXPECT_EQ(sizes, c.blockSizes);
    // Building again over the same instructions without the request must give one block, which
    // also shows that the earlier cuts leave nothing behind that would split the code again.
    ASSERT_EQ(build(0, 0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(program()->routines[0].blockCount, 1u);
}

// Code outside unrolled loops is cut after 500 instructions. With copies of ten instructions each,
// the cuts fall at 280 and 560, where copies 28 and 56 begin. A single copy offers no such place
// and runs on to 750. The three cases of 20 instructions are cut at position 10 whatever their
// length, because the copy number there enters, leaves or goes backwards; a step up from one copy
// to the next does not cut by itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockSplitTest,
    ::testing::Values(SplitCase{"Straight600", 600, [](uint32_t) { return SCM_NONE; }, {500, 100}},
                      SplitCase{"CopiesAdvancing", 600, [](uint32_t i) { return i / 10; }, {280, 280, 40}},
                      SplitCase{"OneCopy800", 800, [](uint32_t) { return 5u; }, {750, 50}},
                      SplitCase{"IntoUnrolledCode", 20, [](uint32_t i) { return i < 10 ? SCM_NONE : 3u; }, {10, 10}},
                      SplitCase{"OutOfUnrolledCode", 20, [](uint32_t i) { return i < 10 ? 3u : SCM_NONE; }, {10, 10}},
                      SplitCase{"CopiesGoingBack", 20, [](uint32_t i) { return i < 10 ? 9u : 8u; }, {10, 10}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

TEST_F(BasicBlocksTest, NoSplitAfterKeepsTheNextInstructionInItsBlock) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pBranch = branch(ir, SCM_FLOW_NONE, nullptr, 0, EU_BR);
    // The flag must be on the branch before the build, because the build decides there where a
    // block ends. With it set, the branch and the FADD share block 2.
    scmSetMirFlag(pBranch, SCM_MIRF_NO_SPLIT_AFTER, true);
    ir.mir(EU_FADD);
    ir.finish();
    ASSERT_EQ(build(0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(program()->routines[0].blockCount, 1u);
}

// The IF jumps to the instruction right after it, so fall-through and jump both lead to block 3.
// Each slot makes its own predecessor entry, and code that counts or removes edges must not merge
// the two.
TEST_F(BasicBlocksTest, BlockWhoseBothSuccessorsAreOneBlockIsListedTwice) {
    IrProgram ir(info(), 1);
    ir.mir(EU_FADD);
    MIR_INST_EXC* pIf = branch(ir, SCM_FLOW_IF_COMPARE, nullptr);
    MIR_INST_EXC* pJoin = ir.mir(EU_FMUL);
    ir.branch(pIf, pJoin, SCM_FLOW_IF_COMPARE);
    ret(ir);
    ir.finish();
    ASSERT_EQ(build(0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(succs(0, 2), (Edges{3, 3}));
    EXPECT_EQ(preds(0, 3), (Edges{2, 2}));
    EXPECT_EQ(pIf->targetBlock, 3u);
}

// FADD; head: IB loop [exit]; FADD; IB break [exit]; FADD; back: IB [head]; exit: FMUL; BLR
class LoopGraphTest : public BasicBlocksTest, public ::testing::WithParamInterface<uint32_t> {};

// The blocks are 2 the first FADD, 3 the loop head, 4 the break, 5 the back jump, 6 the exit FMUL
// and 7 the return. No edge leads to block 5, since the break always jumps, yet its successors,
// depth and place in the nest are still recorded.
TEST_P(LoopGraphTest, LoopNestEdgesAndDepths) {
    const uint32_t backJump = GetParam();
    IrProgram ir(info(), 1);
    ir.mir(EU_FADD);
    MIR_INST_EXC* pHead = branch(ir, SCM_FLOW_LOOP, nullptr);
    ir.mir(EU_FADD);
    MIR_INST_EXC* pBreak = branch(ir, SCM_FLOW_BREAK, nullptr);
    ir.mir(EU_FADD);
    branch(ir, SCM_FLOW_LOOP_END, pHead, 0, backJump);
    MIR_INST_EXC* pExit = ir.mir(EU_FMUL);
    ir.branch(pHead, pExit, SCM_FLOW_LOOP);
    ir.branch(pBreak, pExit, SCM_FLOW_BREAK);
    ret(ir);
    ir.finish();
    ASSERT_EQ(build(0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(succs(0, 3), (Edges{4, 6}));
    EXPECT_EQ(succs(0, 4), (Edges{6, SCM_NONE}));
    // EU_IB always jumps, so the head is its only successor and takes slot 0. EU_IFANY can also
    // fall through, which puts block 6 in slot 0 and moves the head to slot 1.
    const Edges backEdges = backJump == EU_IFANY ? Edges{6, 3} : Edges{3, SCM_NONE};
    EXPECT_EQ(succs(0, 5), backEdges);
    EXPECT_EQ(succs(0, 7), (Edges{SCM_BLOCK_EXIT, SCM_NONE}));
    // The head itself counts as outside its loop: block 3 has depth 0 and header 0, while blocks 4
    // and 5 have depth 1 and header 3.
    const uint32_t depths[] = {0, 0, 1, 1, 0, 0};
    for (uint32_t b = 2; b <= 7; ++b) {
        EXPECT_EQ(block(0, b).loopDepth, depths[b - 2]) << "block " << b;
        EXPECT_EQ(block(0, b).loopHeader, b == 4 || b == 5 ? 3u : 0u) << "block " << b;
    }
    // The nest lists come out in reverse order.
    EXPECT_EQ(block(0, 0).firstNested, 7u);
    EXPECT_EQ(block(0, 7).nextSibling, 6u);
    EXPECT_EQ(block(0, 6).nextSibling, 3u);
    EXPECT_EQ(block(0, 3).firstNested, 5u);
    EXPECT_EQ(block(0, 5).nextSibling, 4u);
    EXPECT_EQ(block(0, 4).nextSibling, SCM_NONE);
    // The break sits in block 4, but the mark is kept on the header of the loop it leaves.
    EXPECT_EQ(block(0, 3).containsBreak, 1u);
    EXPECT_EQ(scmIsBasicBlockLoopBodyOf_exc(program()->routines[0].blocks, 4, 3), 1);
    EXPECT_EQ(scmIsBasicBlockLoopBodyOf_exc(program()->routines[0].blocks, 6, 3), 0);
    // Membership passes through the headers in between: block 4 lies in 3 and 3 lies in the entry,
    // so 4 belongs to 0 as well. Block 6 hangs directly under the entry and is therefore not in 3.
    EXPECT_EQ(scmIsBasicBlockLoopBodyOf_exc(program()->routines[0].blocks, 4, 0), 1);
}

INSTANTIATE_TEST_SUITE_P(BackJumps, LoopGraphTest, ::testing::Values(EU_IB, EU_IFANY),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return info.param == EU_IFANY ? "IfAny" : "Always";
                         });

class PredecessorLimitTest : public BasicBlocksTest, public ::testing::WithParamInterface<uint32_t> {};

// Every jump is a block of its own with one edge to the shared target. Only the first jump can be
// reached, but the edges of the others take up places in the target's table too, so the jump after
// the last free place fails the build.
TEST_P(PredecessorLimitTest, APredecessorTableHolds128) {
    const uint32_t jumps = GetParam();
    IrProgram ir(info(), 1);
    std::vector<MIR_INST_EXC*> branches;
    for (uint32_t i = 0; i < jumps; ++i) {
        branches.push_back(branch(ir, SCM_FLOW_ELSE, nullptr));
    }
    MIR_INST_EXC* pTarget = ir.mir(EU_FMUL);
    for (MIR_INST_EXC* p : branches) {
        ir.branch(p, pTarget, SCM_FLOW_ELSE);
    }
    ret(ir);
    ir.finish();
    EXPECT_EQ(build(0), jumps <= SCM_BLOCK_PREDECESSORS ? SCM_STATUS_SUCCESS : SCM_STATUS_OUT_OF_MEMORY);
}

INSTANTIATE_TEST_SUITE_P(Jumps, PredecessorLimitTest, ::testing::Values(128u, 129u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "Jumps" + std::to_string(info.param);
                         });

class LoopNestingLimitTest : public BasicBlocksTest, public ::testing::WithParamInterface<uint32_t> {};

// The heads are written outermost first and closed innermost first. Nesting up to the limit
// builds; one loop more is refused with SCM_STATUS_INVALID.
TEST_P(LoopNestingLimitTest, LoopsNestAsDeepAsTheDecoderAdmits) {
    const uint32_t loops = GetParam();
    IrProgram ir(info(), 1);
    std::vector<MIR_INST_EXC*> heads;
    for (uint32_t i = 0; i < loops; ++i) {
        heads.push_back(branch(ir, SCM_FLOW_LOOP, nullptr));
    }
    ir.mir(EU_FADD);
    // Counts down from loops - 1 to 0. The test comes before the decrement, so the unsigned index
    // is never used after it wraps.
    for (uint32_t i = loops; i-- > 0;) {
        branch(ir, SCM_FLOW_LOOP_END, heads[i]);
        // The FADD is created as the argument, after the loop end just written, so each loop exits
        // to an instruction that still lies inside the next outer loop.
        ir.branch(heads[i], ir.mir(EU_FADD), SCM_FLOW_LOOP);
    }
    ret(ir);
    ir.finish();
    EXPECT_EQ(build(0), loops <= SCM_MAX_LOOP_NESTING ? SCM_STATUS_SUCCESS : SCM_STATUS_INVALID);
}

INSTANTIATE_TEST_SUITE_P(Depths, LoopNestingLimitTest, ::testing::Values(64u, 65u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "Loops" + std::to_string(info.param);
                         });

// 2: FADD; IB [4] / 3: FADD; IB else [5] / 4: FADD / 5: FMUL / 6: BLR
class DiamondTest : public BasicBlocksTest {
protected:
    void SetUp() override {
        BasicBlocksTest::SetUp();
        IrProgram ir(info(), 1);
        ir.mir(EU_FADD);
        pIf_ = branch(ir, SCM_FLOW_IF_COMPARE, nullptr);
        ir.mir(EU_FADD);
        pElse_ = branch(ir, SCM_FLOW_ELSE, nullptr);
        // The target is appended at this point, behind the else branch, and so opens block 4. The
        // next line makes block 5 in the same way.
        ir.branch(pIf_, ir.mir(EU_FADD), SCM_FLOW_IF_COMPARE);
        ir.branch(pElse_, ir.mir(EU_FMUL), SCM_FLOW_ELSE);
        ret(ir);
        ir.finish();
        ASSERT_EQ(build(0), SCM_STATUS_SUCCESS);
    }

    // pIf_ ends block 2 and jumps to block 4; pElse_ ends block 3 and jumps to block 5.
    MIR_INST_EXC* pIf_ = nullptr;
    MIR_INST_EXC* pElse_ = nullptr;
};

TEST_F(DiamondTest, WalksVisitSuccessorZeroFirst) {
    EXPECT_EQ(succs(0, 2), (Edges{3, 4}));
    EXPECT_EQ(preds(0, 5), (Edges{3, 4}));
    // From 2 the walk takes slot 0 down through 3, 5, 6 and the exit 1 before it returns for slot
    // 1, block 4. Block 5 has been visited by then, so 4 adds nothing more. Post-order records
    // each block after its successors, which puts 4 just before 2.
    EXPECT_EQ(walk(0, false), (std::vector<int32_t>{0, 2, 3, 5, 6, 1, 4}));
    EXPECT_EQ(walk(0, true), (std::vector<int32_t>{1, 6, 5, 3, 4, 2, 0}));
}

TEST_F(DiamondTest, EdgesComeAndGoInPairs) {
    // Removing the edge empties slot 1 of block 2 and also takes 2 out of the predecessors of
    // block 4. Adding it back restores both ends.
    scmRemoveFlowGraphEdge_exc(info(), 2, 4, 1, 0);
    EXPECT_EQ(succs(0, 2), (Edges{3, SCM_NONE}));
    EXPECT_EQ(preds(0, 4), Edges{});
    EXPECT_EQ(scmAddFlowGraphEdge_exc(info(), 2, 4, 1, 0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(preds(0, 4), (Edges{2}));
    // Edges to or from a block that does not exist are not made.
    EXPECT_EQ(scmAddFlowGraphEdge_exc(info(), 2, 40, 1, 0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(succs(0, 2), (Edges{3, 4}));
}

TEST_F(DiamondTest, DestroyingTheBlocksTurnsBlockTargetsIntoInstructions) {
    // The branch now has a block number of 5 while its instruction pointer still names the first
    // instruction of block 4. The block number has to win when the blocks are destroyed.
    pIf_->targetBlock = 5;  // a pass retargets in block terms
    // Must be read before the blocks are destroyed, as block 5 is no longer valid afterwards.
    MIR_INST_EXC* pJoin = block(0, 5).firstMir;
    scmDestroyBasicBlockAndFlowGraphInfo_exc(info());
    EXPECT_EQ(pIf_->branchTarget, pJoin);
    EXPECT_TRUE(scmMirFlag(pJoin, SCM_MIRF_BLOCK_START));
    // Runs over the allocated slots, since the valid flag that normally ends such a loop is the
    // very thing being checked.
    for (uint32_t b = 2; b < program()->routines[0].blockSlots; ++b) {
        EXPECT_EQ(block(0, b).valid, 0) << "block " << b;
    }
    EXPECT_TRUE(mirInvariantsHold(info()));
}

TEST_F(BasicBlocksTest, MirBuilderMarksCallsSamplesAndBreaks) {
    IrProgram ir(info(), 3);
    for (uint32_t r = 0; r < 3; ++r) {
        // A call finds its routine by label: the call key 2 set below matches the label of routine
        // 2.
        ir.routine(r).label = r == 0 ? SCM_NONE : r;
    }
    ASSERT_EQ(scmSimpleCallInterface_exc(info(), 2), 1);
    // Routine 1: a loop whose break carries its break target; a tail call; a sample.
    MIR_INST_EXC* pHead = branch(ir, SCM_FLOW_LOOP, nullptr, 1);
    MIR_INST_EXC* pBreak = branch(ir, SCM_FLOW_BREAK, nullptr, 1);
    MIR_INST_EXC* pContinuation = ir.mir(EU_FADD, 1);
    branch(ir, SCM_FLOW_LOOP_END, pHead, 1);
    MIR_INST_EXC* pExit = ir.mir(EU_FMUL, 1);
    ir.branch(pHead, pExit, SCM_FLOW_LOOP);
    ir.branch(pBreak, pExit, SCM_FLOW_BREAK);
    // The break target differs from the branch target, which is still pExit. The build has to
    // replace the latter with pContinuation and mark that instruction as the start of a block.
    pBreak->breakTarget = pContinuation;
    MIR_INST_EXC* pCall = ir.mir(EU_IBL, 1);
    pCall->flowKind = SCM_FLOW_CALL;
    pCall->callKeys[0] = 2;
    ir.mir(EU_SAMP, 1);
    ret(ir, 1);
    ir.mir(EU_FADD, 0);
    ir.mir(EU_FADD, 2);
    ir.finish();
    program()->hasCondFlow = 1;
    ASSERT_EQ(build(1), SCM_STATUS_SUCCESS);
    EXPECT_EQ(pBreak->branchTarget, pContinuation);
    EXPECT_TRUE(scmMirFlag(pContinuation, SCM_MIRF_BLOCK_START));
    EXPECT_TRUE(scmMirFlag(pCall, SCM_MIRF_TAIL_CALL));
    // The sample is far from the entry block, but the fact is recorded there and on the routine,
    // so a reader need not search the blocks.
    EXPECT_EQ(block(1, SCM_BLOCK_ENTRY).hasSample, 1u);
    EXPECT_EQ(program()->routines[1].hasSample, 1u);
    // callerHead belongs to the called routine and indexes the program's table of call links. The
    // link names the calling routine and the block that holds the call.
    const uint32_t link = program()->routines[2].callerHead;
    ASSERT_NE(link, SCM_NONE);
    EXPECT_EQ(program()->callLinks[link].routine, 1u);
    EXPECT_EQ(program()->callLinks[link].block, pCall->blockNo);
    // A block gathering instructions of different blocks of the earlier build.
    EXPECT_EQ(block(1, pContinuation->blockNo).changed, 0u);
    // The loop end in the same block keeps its old number, so the next build finds two different
    // numbers in one block and sets changed. The build renumbers the instructions, which is why
    // blockNo is read again after it.
    pContinuation->blockNo = 9;
    ASSERT_EQ(scmBuildBasicBlocks_exc(info(), 1, 0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(block(1, pContinuation->blockNo).changed, 1u);
}

TEST_F(BasicBlocksTest, HirBlocksEndAtFlowAndRecordCalls) {
    IrProgram ir(info(), 2);
    ir.routine(1).label = 1;
    const uint32_t main[] = {SCM_OP_MOV, SCM_OP_IF,   SCM_OP_MOV,  SCM_OP_ELSE, SCM_OP_MOV,
                             SCM_OP_ENDIF, SCM_OP_CALL, SCM_OP_MOV, SCM_OP_RET};
    INSTR_DESCRIPTOR* pCall = nullptr;
    for (uint32_t opcode : main) {
        INSTR_DESCRIPTOR* p = ir.hir(opcode);
        pCall = opcode == SCM_OP_CALL ? p : pCall;
    }
    // The call names its routine through the register number of its first source, here the label
    // given to routine 1.
    pCall->src[0].regNum = 1;
    for (uint32_t opcode : {SCM_OP_LABEL, SCM_OP_MOV, SCM_OP_RET}) {
        ir.hir(opcode, 1);
    }
    ir.finish();
    // Set beforehand to show that building HIR blocks clears it, since the table then no longer
    // describes MIR blocks.
    program()->routines[0].flags = SCM_ROUTINE_MIR_BLOCKS;
    ASSERT_EQ(scmBuildHIRBasicBlocks_exc(info(), 0), SCM_STATUS_SUCCESS);
    ASSERT_EQ(scmBuildHIRBasicBlocks_exc(info(), 1), SCM_STATUS_SUCCESS);
    EXPECT_FALSE(program()->routines[0].flags & SCM_ROUTINE_MIR_BLOCKS);
    // Blocks: [mov if] [mov] [else mov] [endif] [call] [mov ret]; a block takes the kind of
    // the instruction that opens the next, the last its own.
    const uint32_t kinds[] = {SCM_FLOW_NONE, SCM_FLOW_ELSE, SCM_FLOW_NONE, SCM_FLOW_CALL, SCM_FLOW_NONE,
                              SCM_FLOW_RETURN};
    const uint32_t sizes[] = {2, 1, 2, 1, 1, 2};
    ASSERT_EQ(program()->routines[0].blockCount, 6u);
    for (uint32_t i = 0; i < 6; ++i) {
        const BASIC_BLOCK& b = block(0, i + 2);
        EXPECT_EQ(b.flowType, kinds[i]) << "block " << i + 2;
        // Starts at 1 because the loop stops before the last instruction.
        uint32_t size = 1;
        for (INSTR_DESCRIPTOR* p = b.firstHir; p != b.lastHir; p = p->next) {
            EXPECT_EQ(p->blockNo, i + 2);
            ++size;
        }
        EXPECT_EQ(size, sizes[i]) << "block " << i + 2;
    }
    EXPECT_EQ(pCall->blockNo, 6u);
    // The subroutine's return opens a block; routine 0's last does not.
    EXPECT_EQ(program()->routines[1].blockCount, 2u);
    // The link was made while routine 0 was built and must still be there after routine 1 has been
    // built in turn.
    const uint32_t link = program()->routines[1].callerHead;
    ASSERT_NE(link, SCM_NONE);
    EXPECT_EQ(program()->callLinks[link].routine, 0u);
    EXPECT_EQ(program()->callLinks[link].block, 6u);
}

// Random programs: the graph is consistent and every block left is reached.
class RandomFlowGraphTest : public BasicBlocksTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    void checkRoutine(uint32_t r) {
        const ROUTINE_EXC& routine = program()->routines[r];
        for (uint32_t b = 0; block(r, b).valid; ++b) {
            block(r, b).visited = 0;
        }
        // Marks what can be reached from block 2. The marks were cleared just above, so a visited
        // block was reached by this walk and not by the build.
        scmTraverseFlowGraphForReachability_exc(info(), r, 2);
        for (uint32_t b = 2; block(r, b).valid; ++b) {
            const BASIC_BLOCK& blk = block(r, b);
            if (blk.removed) {
                EXPECT_EQ(blk.firstMir, nullptr);
                continue;
            }
            EXPECT_EQ(blk.visited, 1) << "routine " << r << " block " << b << " not reached";
            // A failed assertion here leaves only checkRoutine; the calling test goes on with the
            // next routine.
            ASSERT_NE(blk.lastMir, nullptr);
            EXPECT_EQ(blk.flowType, blk.lastMir->flowKind);
            // The loop stops short of lastMir, because a branch is allowed only as the last
            // instruction of its block.
            for (MIR_INST_EXC* p = blk.firstMir; p != blk.lastMir; p = p->nextInst) {
                EXPECT_FALSE(p->opcodeWord & EU_ATTR_BRANCH) << "a branch inside block " << b;
            }
        }
        // Every edge of a block left stands in its target's predecessors once per slot.
        std::vector<Edges> expected(routine.blockSlots);
        for (uint32_t b = 0; block(r, b).valid; ++b) {
            for (uint32_t s : block(r, b).succ) {
                // Removed blocks keep their successors but have no predecessor entries, so they
                // are left out. Sources are added in rising order, which matches the sorted list
                // from preds; a block with successors 3 and 3 is added to the list of 3 twice.
                if (s != SCM_NONE && !block(r, b).removed) {
                    expected[s].push_back(b);
                }
            }
        }
        for (uint32_t b = 0; block(r, b).valid; ++b) {
            EXPECT_EQ(preds(r, b), expected[b]) << "routine " << r << " block " << b;
        }
        EXPECT_EQ(succs(r, 0), (Edges{2, SCM_NONE}));
        EXPECT_GE(routine.blockCount, 1u);
    }
};

TEST_P(RandomFlowGraphTest, GraphIsConsistent) {
    kqgtest::RandomMirOptions options;
    options.routines = 3;
    IrProgram ir(info(), options.routines);
    kqgtest::generateRandomMir(info(), ir, GetParam(), options);
    // Each routine is built and checked before the next one, while the invariants are tested once
    // at the end over the whole program.
    for (uint32_t r = 0; r < options.routines; ++r) {
        ASSERT_EQ(build(r), SCM_STATUS_SUCCESS);
        checkRoutine(r);
    }
    EXPECT_TRUE(mirInvariantsHold(info()));
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomFlowGraphTest, ::testing::Range(0u, 60u), kqgtest::seedName);

// The predecessor walk passes over groups of empty slots at a time: every slot in use is
// still visited, in slot order, wherever it sits in its group (first, last, across a
// group boundary, all of them, scattered).
TEST(PredecessorWalkTest, VisitsEverySlotInUseInSlotOrder) {
    std::vector<std::vector<uint32_t>> slotSets;
    for (uint32_t s = 0; s < SCM_BLOCK_PREDECESSORS; ++s) {
        slotSets.push_back({s});
    }
    slotSets.push_back({15, 16});
    slotSets.push_back({0, SCM_BLOCK_PREDECESSORS - 1});
    slotSets.emplace_back();
    for (uint32_t s = 0; s < SCM_BLOCK_PREDECESSORS; ++s) {
        slotSets.back().push_back(s);
    }
    // The fixed seed and the plain remainder give the same slot sets on each run, with about one
    // slot in eight in use.
    std::mt19937 random(76);
    for (int n = 0; n < 20; ++n) {
        slotSets.emplace_back();
        for (uint32_t s = 0; s < SCM_BLOCK_PREDECESSORS; ++s) {
            if (random() % 8 == 0) {
                slotSets.back().push_back(s);
            }
        }
    }
    for (const std::vector<uint32_t>& slots : slotSets) {
        BASIC_BLOCK block;
        // The record is uninitialised until this call, so it must come before any slot is filled.
        scmInitBasicBlock_exc(&block);
        std::vector<uint32_t> expected;
        for (uint32_t s : slots) {
            // The value encodes its slot, 1015 for slot 15, so a skipped, repeated or misplaced
            // visit shows up in the comparison.
            block.preds[s] = 1000 + s;
            expected.push_back(1000 + s);
        }
        std::vector<uint32_t> visited;
        scmForEachPredecessor(block, [&](uint32_t pred) { visited.push_back(pred); });
        // A random set may be empty, and front() must not be called on an empty vector.
        EXPECT_EQ(visited, expected) << slots.size() << " slots, the first " << (slots.empty() ? 0 : slots.front());
    }
}

// A block record made over whatever the memory held is the same, byte for byte, as one
// made over zeroes: no field, padding or tail byte keeps an old value.
TEST(BasicBlockInitTest, EveryByteOfAFreshBlockIsSetWhateverTheMemoryHeld) {
    BASIC_BLOCK overZeroes;
    BASIC_BLOCK overGarbage;
    std::memset(&overZeroes, 0, sizeof overZeroes);
    // The fill differs from zero in each byte, so a byte that the initialiser leaves alone reads
    // 0xA5 here against 0 in the other record.
    std::memset(&overGarbage, 0xA5, sizeof overGarbage);
    scmInitBasicBlock_exc(&overZeroes);
    scmInitBasicBlock_exc(&overGarbage);
    // Access through unsigned char reaches padding as well as fields. The check shows that the two
    // records agree, not that a field holds the right value.
    const auto* pZeroes = reinterpret_cast<const unsigned char*>(&overZeroes);
    const auto* pGarbage = reinterpret_cast<const unsigned char*>(&overGarbage);
    for (size_t at = 0; at < sizeof(BASIC_BLOCK); ++at) {
        EXPECT_EQ(pGarbage[at], pZeroes[at]) << "byte " << at;
    }
}

}  // namespace
