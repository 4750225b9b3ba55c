/*
 * Tests register allocation by graph colouring from its parts up to the whole: edges and degrees
 * of the interference graph, lookup of group members, spill costs, the choice of a colour, and
 * finally the complete allocator. The parts work on one COLORING_INFO_EXC, whose nodes and
 * interference rows are filled by hand or taken from an analysed program through ColouringRun.
 * Interferences must be set before a colour is sought, since the search keeps off the colours of
 * neighbours. The allocator tests only build the program and its flow, then let
 * scmCrfRegisterAlloc_exc do the rest and check the colours it leaves on the webs.
 */
#include "compiler/backend/scm_coloring_exc.h"

#include <gtest/gtest.h>

#include <string>

#include "compiler/backend/scm_resources_exc.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/live_definitions.h"
#include "compiler/support/allocation_reference.h"

namespace {

using namespace kqgtest;
using namespace kqgtest::regs;

// ---- graph primitives -----------------------------------------------------------------------

class GraphTest : public AllocationTest {
protected:
    void SetUp() override {
        AllocationTest::SetUp();
        // Must be set before the allocation, which derives the capacity from it: 40 nodes give
        // room for 80.
        coloring_.nodeCount = 40;
        ASSERT_EQ(scmAllocateNodesSpace_exc(info(), &coloring_), SCM_STATUS_SUCCESS);
        EXPECT_EQ(coloring_.capacity, 80u);
        // Rows and nodes are cleared for the whole capacity, not just the 40 nodes, so that
        // degrees count up from 0 and no stray edge is found.
        std::fill_n(coloring_.interference, coloring_.capacity * scmColoringRowWords(&coloring_), 0u);
        for (uint32_t n = 0; n < coloring_.capacity; ++n) {
            coloring_.nodes[n] = {};
        }
    }
    void TearDown() override {
        // Comes before the base class takes down the compiler state, because freeing goes through
        // info().
        scmFreeNodesSpace_exc(info(), &coloring_);
        AllocationTest::TearDown();
    }
    int32_t degree(uint32_t n) const { return coloring_.nodes[n].degree; }
    // A node for a grouped definition of `reg` (one channel) in group `key`.
    void groupMember(uint32_t node, uint32_t reg, uint16_t key) {
        coloring_.nodes[node] = {};
        coloring_.nodes[node].nodeReg = reg;
        coloring_.nodes[node].defFlags = SCM_DEF_GROUPED | (1u << SCM_DEF_CHANNEL_SHIFT);
        coloring_.nodes[node].groupKey = key;
    }

    COLORING_INFO_EXC coloring_{};
};

TEST_F(GraphTest, EdgesAreSymmetricAndDegreesCountRealChangesOnly) {
    scmSetInterference_exc(info(), &coloring_, 3, 3, 1);
    EXPECT_EQ(degree(3), 0) << "a node never interferes with itself";
    // The same edge is set from both ends. The second call finds it there already and must leave
    // both degrees at 1.
    scmSetInterference_exc(info(), &coloring_, 3, 35, 1);
    scmSetInterference_exc(info(), &coloring_, 35, 3, 1);
    EXPECT_TRUE(scmInterferenceExists_exc(&coloring_, 35, 3));
    EXPECT_EQ(degree(3), 1) << "setting an existing edge";
    EXPECT_EQ(degree(35), 1);
    scmSetInterference_exc(info(), &coloring_, 3, 7, 0);
    EXPECT_EQ(degree(3), 1) << "clearing a missing edge";
    EXPECT_EQ(degree(7), 0);
    // Cleared from the other end than the one that set it first: both directions of the edge have
    // to go, and both degrees with them.
    scmSetInterference_exc(info(), &coloring_, 35, 3, 0);
    EXPECT_FALSE(scmInterferenceExists_exc(&coloring_, 3, 35));
    EXPECT_EQ(degree(3) + degree(35), 0);
}

TEST_F(GraphTest, LiveSetJoinsEveryNodeButItselfOnce) {
    uint32_t live[3] = {};
    // Nodes 1 and 5 lie in the first 32-bit word of the set, 33 and 39 in the second, so the join
    // has to work across words. Node 5 is in its own live set, as a value live at its definition
    // is.
    for (uint32_t n : {1u, 5u, 33u, 39u}) {
        scmSetFlowBit(live, n);
    }
    // One of the edges exists before the join. Neither it nor the repeated call may be counted
    // again, so node 5 ends with degree 3, for nodes 1, 33 and 39.
    scmSetInterference_exc(info(), &coloring_, 5, 33, 1);
    scmAddCRFInterferences_exc(coloring_.nodes, coloring_.interference, live, scmColoringRowWords(&coloring_), 5);
    scmAddCRFInterferences_exc(coloring_.nodes, coloring_.interference, live, scmColoringRowWords(&coloring_), 5);
    EXPECT_TRUE(scmFlowBit(live, 5)) << "its own bit is restored";
    EXPECT_FALSE(scmInterferenceExists_exc(&coloring_, 5, 5));
    EXPECT_EQ(degree(5), 3);
    for (uint32_t n : {1u, 33u, 39u}) {
        EXPECT_TRUE(scmInterferenceExists_exc(&coloring_, n, 5)) << n;
        EXPECT_EQ(degree(n), 1) << n;
    }

    // Takes the edges out at both ends, so the neighbours drop from 1 to 0 as well, and marks the
    // node as removed.
    scmRemoveColoringLinks_exc(&coloring_, 5);
    EXPECT_EQ(degree(5), 0);
    EXPECT_TRUE(coloring_.nodes[5].nodeState & SCM_NODE_REMOVED);
    for (uint32_t n : {1u, 33u, 39u}) {
        EXPECT_FALSE(scmInterferenceExists_exc(&coloring_, n, 5)) << n;
        EXPECT_EQ(degree(n), 0) << n;
    }
}

TEST_F(GraphTest, GroupMembersAreFoundByLane) {
    groupMember(4, r2 + 1, 7);
    groupMember(9, r2 + 3, 7);
    // In the lane between the other two but under another key. If keys were not compared, it would
    // fill the gap expected at members[1].
    groupMember(12, r2 + 2, 6);
    uint32_t members[4];
    scmFindNodesInRange(&coloring_, 7, members);
    // Places count from the lowest lane in the group, not from channel 0: the member at r2 + 1
    // comes first, and the one at r2 + 3 is two lanes further, at index 2. Places without a member
    // hold SCM_NONE.
    EXPECT_EQ(members[0], 4u);
    EXPECT_EQ(members[1], SCM_NONE);
    EXPECT_EQ(members[2], 9u);
    EXPECT_EQ(members[3], SCM_NONE);
}

// Definitions of one register in turn, joined by a group read, share a lane: the lane is
// answered by its last node in node order.
TEST_F(GraphTest, ALaneOfSeveralWebsIsAnsweredByItsLastNode) {
    groupMember(4, r2 + 1, 7);
    groupMember(9, r2 + 2, 7);
    groupMember(15, r2 + 1, 7);
    groupMember(20, r2 + 1, 7);
    groupMember(22, r2 + 2, 7);
    uint32_t members[4];
    scmFindNodesInRange(&coloring_, 7, members);
    // Nodes 4, 15 and 20 share the lowest lane, and 20 is the last of them. In the next lane 22
    // comes after 9.
    EXPECT_EQ(members[0], 20u);
    EXPECT_EQ(members[1], 22u);
    EXPECT_EQ(members[2], SCM_NONE);
    EXPECT_EQ(members[3], SCM_NONE);
}

// ---- spill costs ----------------------------------------------------------------------------

class SpillCostTest : public AllocationTest {
protected:
    // The costs of the analysed program, node by node.
    int32_t costOf(ColouringRun& run, MIR_INST_EXC* pInst, uint32_t reg) {
        // The node is found by the instruction that defines the register. The cost is valid only
        // once scmComputeSpillCosts_exc has run on the same ColouringRun.
        return run.run().nodes[run.made(pInst, reg)].spillCost;
    }
};

TEST_F(SpillCostTest, UseByTheNextInstructionWithNothingDyingCostsMinusOne) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pA = emit(ir, EU_FMOV, gpr(r0), {imm(1)});
    MIR_INST_EXC* pB = emit(ir, EU_FADD, gpr(r1), {gpr(r0), imm(1)});
    MIR_INST_EXC* pC = emit(ir, EU_FADD, gpr(r2), {gpr(r1), imm(1)});
    analyse(ir);
    ColouringRun run(info());
    scmComputeSpillCosts_exc(info(), &run.run());
    // The next instruction reads r0 and no other web dies in between, so the web gets the cost
    // that rules out spilling. r1 is in the same position one instruction later.
    EXPECT_EQ(costOf(run, pA, r0), SCM_SPILL_COST_NEVER);
    EXPECT_EQ(costOf(run, pB, r1), SCM_SPILL_COST_NEVER);
    // r2 is never read, so there is no use to pay for and only the definition counts.
    EXPECT_EQ(costOf(run, pC, r2), 256) << "one definition at depth 0";
}

// r0 is defined, r1 dies, r0 is read: one definition and one use of r0 are paid for, each
// 256 << 3d at loop depth d.
TEST_F(SpillCostTest, AccessesWeighByLoopDepth) {
    // With one definition and one use the cost is 2 * (256 << 3d): 2 * 256 = 512 at depth 0, 2 *
    // 2048 = 4096 at depth 1 and 2 * 16384 = 32768 at depth 2.
    for (const auto& [depth, cost] : {std::pair{0u, 512}, {1u, 4096}, {2u, 32768}}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        // Each case starts from a fresh fixture. The program and the run are local to the loop
        // body, so they are gone before the state they refer to is taken down.
        TearDown();
        SetUp();
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pA = emit(ir, EU_FMOV, gpr(r0), {imm(1)});
        emit(ir, EU_FMOV, gpr(r1), {imm(2)});
        emit(ir, EU_FADD, gpr(r2), {gpr(r1), imm(1)});
        emit(ir, EU_FADD, gpr(r3), {gpr(r0), gpr(r2)});
        analyse(ir);
        // The program is straight-line code, so the depth is written into the block record by
        // hand: after analyse() and before the costs are computed from it.
        program()->routines[0].blocks[SCM_BLOCK_FIRST_REAL].loopDepth = depth;
        ColouringRun run(info());
        scmComputeSpillCosts_exc(info(), &run.run());
        EXPECT_EQ(costOf(run, pA, r0), cost);
    }
}

TEST_F(SpillCostTest, RepeatedInstructionWeighsPerRepeat) {
    // A repeat of 3 means four executions, so the definition costs 4 * 256 = 1024. The cost is
    // read from the node of the first lane.
    for (const auto& [repeat, cost] : {std::pair{0u, 256}, {3u, 1024}}) {
        SCOPED_TRACE("repeat " + std::to_string(repeat));
        TearDown();
        SetUp();
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pA = emit(ir, EU_FMOV, gpr(r4), {imm(1)}, repeat);
        analyse(ir);
        ColouringRun run(info());
        scmComputeSpillCosts_exc(info(), &run.run());
        EXPECT_EQ(costOf(run, pA, r4), cost);
    }
}

// r0 is read by the next instruction; when a later block reads it too, it is live out of
// its block and so never costs -1.
TEST_F(SpillCostTest, LiveOutWebKeepsItsDeath) {
    for (const bool liveOut : {false, true}) {
        SCOPED_TRACE(liveOut ? "live out" : "dead at the block end");
        TearDown();
        SetUp();
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pA = emit(ir, EU_FMOV, gpr(r0), {imm(1)});
        emit(ir, EU_FADD, gpr(r1), {gpr(r0), imm(1)});
        // Without the read of r0 the source is r3, which nothing defines. The program keeps its
        // shape, and only the life of r0 changes.
        MIR_INST_EXC* pLater = emit(ir, EU_FADD, gpr(r2), {gpr(liveOut ? r0 : r3), gpr(r1)});
        // The flag makes this instruction open a new block, so it has to be set before analyse()
        // divides the program.
        scmSetMirFlag(pLater, SCM_MIRF_BLOCK_START, true);
        analyse(ir);
        ColouringRun run(info());
        scmComputeSpillCosts_exc(info(), &run.run());
        // Only whether the cost is the special one is compared, not what r0 costs when it is live
        // out.
        EXPECT_EQ(costOf(run, pA, r0) == SCM_SPILL_COST_NEVER, !liveOut);
    }
}

// r0 is read at the top of the later block with nothing dying above it there, so the walk
// leaves that block with r0 pending. In its own block r0 is read again, then r1 dies above
// the read: that death pays for r0's use (256) beside its definition (256), as it would
// without the later block.
TEST_F(SpillCostTest, PendingUseDoesNotCarryIntoTheNextBlock) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pA = emit(ir, EU_FMOV, gpr(r0), {imm(1)});
    emit(ir, EU_FMOV, gpr(r1), {imm(2)});
    emit(ir, EU_FADD, gpr(r2), {gpr(r1), imm(1)});
    emit(ir, EU_FADD, gpr(r3), {gpr(r0), gpr(r2)});
    MIR_INST_EXC* pLater = emit(ir, EU_FADD, gpr(r4), {gpr(r0), gpr(r3)});
    scmSetMirFlag(pLater, SCM_MIRF_BLOCK_START, true);
    analyse(ir);
    ColouringRun run(info());
    scmComputeSpillCosts_exc(info(), &run.run());
    // 256 for the definition and 256 for the read in its own block. The read in the later block
    // adds nothing, as no web dies above it there.
    EXPECT_EQ(costOf(run, pA, r0), 512);
}

TEST_F(SpillCostTest, EveryRoutineCountsOnce) {
    IrProgram ir(info(), 2);
    emit(ir, EU_FMOV, gpr(r8), {imm(1)});
    // The last argument is the routine: the whole r0 pattern is in routine 1, behind a routine 0
    // that only defines r8.
    MIR_INST_EXC* pA = emit(ir, EU_FMOV, gpr(r0), {imm(1)}, 0, 1);
    emit(ir, EU_FMOV, gpr(r1), {imm(2)}, 0, 1);
    emit(ir, EU_FADD, gpr(r2), {gpr(r1), imm(1)}, 0, 1);
    emit(ir, EU_FADD, gpr(r3), {gpr(r0), gpr(r2)}, 0, 1);
    analyse(ir);
    ColouringRun run(info());
    scmComputeSpillCosts_exc(info(), &run.run());
    // The same 512 as in a program of one routine. Walking the routine twice would pay for each
    // access twice and give 1024.
    EXPECT_EQ(costOf(run, pA, r0), 512);
}

// ---- colour choice --------------------------------------------------------------------------

class ColourChoiceTest : public AllocationTest {};

// r8 holds colour 0 across a three-lane group: a plain group starts right after it, in
// quad 0; an input-load group starts at lane 0 of the next quad.
TEST_F(ColourChoiceTest, InputLoadGroupsStartAtLaneZero) {
    // The same program for both opcodes: the plain group should take colours 1 to 3, the input
    // load 4 to 6.
    for (const auto& [opcode, colour] : {std::pair{EU_FMOV, 1}, {EU_ILD, 4}}) {
        SCOPED_TRACE(opcode == EU_ILD ? "ILD" : "FMOV");
        TearDown();
        SetUp();
        info()->shaderVersion = SCM_SHADER_VERTEX << 16 | 0x400;
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pHeld = emit(ir, EU_FMOV, gpr(r8), {imm(1)});
        MIR_INST_EXC* pGroup = emit(ir, opcode, gpr(r0), {imm(0)}, 2);
        // Reads r8 after the group is defined, which keeps r8 live across it and so makes colour 0
        // unavailable to all three lanes.
        emit(ir, EU_FADD, gpr(r1), {gpr(r0), gpr(r8)}, 2);
        analyse(ir);
        ColouringRun run(info());
        ASSERT_EQ(scmSetRegisterInterferences_exc(info(), &run.run()), SCM_STATUS_SUCCESS);
        // Set by hand, as if this node had been coloured before; the search sees it through the
        // interference edges.
        run.run().nodes[run.made(pHeld, r8)].colour = 0;
        // The node passed is the group's last lane, yet the call has to colour the group as a
        // whole, starting from its first lane. A result of 1 means a colour was found.
        ASSERT_EQ(scmFindCrfRegisterColor_exc(info(), &run.run(), run.made(pGroup, r0 + 2), SCM_CRF_COLOURS), 1);
        for (uint32_t lane = 0; lane < 3; ++lane) {
            EXPECT_EQ(run.run().nodes[run.made(pGroup, r0 + lane)].colour, colour + static_cast<int32_t>(lane));
        }
    }
}

// A three-lane group whose lanes go on into consecutive registers, with colours 1 and 4
// held by live values: starting at 2 its third lane would be register 4, so it starts
// in the next quad past 4.
TEST_F(ColourChoiceTest, AGroupKeepsItsLanesConsecutiveAcrossTheEndOfAQuad) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pLow = emit(ir, EU_FMOV, gpr(r4), {imm(1)});
    MIR_INST_EXC* pHigh = emit(ir, EU_FMOV, gpr(r8), {imm(2)});
    MIR_INST_EXC* pGroup = emit(ir, EU_FMOV, gpr(r0), {imm(0)}, 2);
    emit(ir, EU_FADD, gpr(r1), {gpr(r0), gpr(r4)}, 2);
    // Keeps r8 live until after the group has been read, so that its colour blocks the group too.
    emit(ir, EU_FADD, gpr(r2), {gpr(r1), gpr(r8)}, 2);
    analyse(ir);
    ColouringRun run(info());
    ASSERT_EQ(scmSetRegisterInterferences_exc(info(), &run.run()), SCM_STATUS_SUCCESS);
    run.run().nodes[run.made(pLow, r4)].colour = 1;
    run.run().nodes[run.made(pHigh, r8)].colour = 4;
    ASSERT_EQ(scmFindCrfRegisterColor_exc(info(), &run.run(), run.made(pGroup, r0), SCM_CRF_COLOURS), 1);
    for (uint32_t lane = 0; lane < 3; ++lane) {
        // Starts 0 and 1 meet colour 1, and starts 2, 3 and 4 meet colour 4. The first run of
        // three free colours is 5, 6, 7.
        EXPECT_EQ(run.run().nodes[run.made(pGroup, r0 + lane)].colour, 5 + static_cast<int32_t>(lane)) << "lane " << lane;
    }
}

// Output slot 0 sits in quad 0; slot 1, not placed yet, takes the first quad free in all
// four lanes and its map records all four registers.
TEST_F(ColourChoiceTest, UnplacedOutputGroupTakesTheFirstFreeQuad) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pFirst = emit(ir, EU_FMOV, gpr(scmOutputSlotReg(0, 2)), {imm(1)});
    MIR_INST_EXC* pSecond = emit(ir, EU_FMOV, gpr(scmOutputSlotReg(1, 1)), {imm(2)});
    analyse(ir);
    // The map is filled in before the colour search, which takes the place of an output from it:
    // slot 0 has registers 0 to 3, slot 1 has none yet.
    for (uint32_t c = 0; c < 4; ++c) {
        info()->outputMap.entries[0][c].location = c;
        info()->outputMap.entries[1][c].location = SCM_IO_NO_LOCATION;
    }
    ColouringRun run(info());
    ASSERT_EQ(scmSetRegisterInterferences_exc(info(), &run.run()), SCM_STATUS_SUCCESS);
    ASSERT_EQ(scmFindCrfRegisterColor_exc(info(), &run.run(), run.made(pFirst, scmOutputSlotReg(0, 2)), 252), 1);
    // Channel 2 of a slot placed at register 0 gets register 0 + 2, given by the map.
    EXPECT_EQ(run.run().nodes[run.made(pFirst, scmOutputSlotReg(0, 2))].colour, 2);
    ASSERT_EQ(scmFindCrfRegisterColor_exc(info(), &run.run(), run.made(pSecond, scmOutputSlotReg(1, 1)), 252), 1);
    // Quad 0 belongs to slot 0, so slot 1 goes to registers 4 to 7, and its channel 1 gets 4 + 1 =
    // 5.
    EXPECT_EQ(run.run().nodes[run.made(pSecond, scmOutputSlotReg(1, 1))].colour, 5);
    // Only channel 1 of the slot is written by this program, but the whole quad is recorded, so a
    // later write of another channel finds its place fixed.
    for (uint32_t c = 0; c < 4; ++c) {
        EXPECT_EQ(info()->outputMap.entries[1][c].location, 4 + c);
    }
}

TEST_F(ColourChoiceTest, ArrayRunMustEndBelowTheLimit) {
    // The group size counts quads: 62 of them are 248 registers and fit from colour 0, while 63
    // are 252 and no longer do.
    for (const auto& [quads, fits] : {std::pair{62u, 1}, {63u, 0}}) {
        SCOPED_TRACE(std::to_string(quads) + " quads");
        COLORING_INFO_EXC coloring{};
        // A single node with no neighbours, so only the length of the run decides whether it fits.
        coloring.nodeCount = 1;
        ASSERT_EQ(scmAllocateNodesSpace_exc(info(), &coloring), SCM_STATUS_SUCCESS);
        std::fill_n(coloring.interference, coloring.capacity * scmColoringRowWords(&coloring), 0u);
        coloring.nodes[0] = {};
        coloring.nodes[0].nodeReg = scmXSharpReg(0, 0, 0);
        coloring.nodes[0].colour = -1;
        coloring.nodes[0].defFlags = scmWithDefGroupSize(SCM_DEF_ARRAY, quads);
        EXPECT_EQ(scmFindCrfRegisterColor_exc(info(), &coloring, 0, SCM_CRF_COLOURS), fits);
        // When nothing fits, the node must keep the -1 it came with and not a partly chosen
        // colour.
        EXPECT_EQ(coloring.nodes[0].colour, fits ? 0 : -1);
        scmFreeNodesSpace_exc(info(), &coloring);
    }
}

// ---- the allocator --------------------------------------------------------------------------

class CrfAllocationTest : public AllocationTest {
protected:
    // Thirteen four-lane values live at once: 52 registers.
    void thirteenQuads(IrProgram& ir) {
        // The thirteen values are all defined before the first is read. In the second loop each
        // result can take over the registers its source gives up, so the need stays at 13 * 4 =
        // 52.
        for (uint32_t q = 0; q < 13; ++q) {
            emit(ir, EU_FMOV, gpr(scmRegNo(100 + q, 0)), {imm(q)}, 3);
        }
        for (uint32_t q = 0; q < 13; ++q) {
            emit(ir, EU_FADD, gpr(scmRegNo(200 + q, 0)), {gpr(scmRegNo(100 + q, 0)), imm(1)}, 3);
        }
        ir.finish();
        buildFlow();
    }

    void checkAllocation(uint32_t base = 0) {
        // Liveness is computed again after the allocation, so the check does not lean on what the
        // allocator left behind. base is the lowest register the colours were moved up to.
        ASSERT_EQ(scmLiveVarAnalysis_exc(info()), SCM_STATUS_SUCCESS);
        EXPECT_TRUE(allocationHolds(info(), SCM_CRF_COLOURS, base));
    }
};

TEST_F(CrfAllocationTest, CountIsTheHighestRegisterPlusOneWhenAllFits) {
    IrProgram ir(info(), 1);
    thirteenQuads(ir);
    ASSERT_EQ(scmCrfRegisterAlloc_exc(info()), SCM_STATUS_SUCCESS);
    uint32_t highest = 0;
    for (uint32_t w = 0; w < webs().count; ++w) {
        highest = std::max(highest, webs().webs[w].webColour);
    }
    // The thirteen quads fill registers 0 to 51 without a gap, so the highest is 51 and the count
    // 52. No spill slot is used.
    EXPECT_EQ(info()->crfRegCount, highest + 1);
    EXPECT_EQ(info()->crfRegCount, 52u);
    EXPECT_EQ(info()->spillSlotCount, 0u);
    checkAllocation();
}

// A thread group size and the registers each thread may then use.
struct BudgetCase {
    uint32_t x, y, z;
    uint32_t budget;
};

TEST_F(CrfAllocationTest, ComputeBudgetFollowsTheThreadGroupSize) {
    // The product of the three sizes counts: 32 * 32 * 1 = 1024 threads leave 48 registers, 200
    // leave 220 and 64 leave the full 256. A size of 0 makes the product 0 and also gives 256.
    for (const BudgetCase& c : {BudgetCase{64, 1, 1, 256}, {32, 32, 1, 48}, {200, 1, 1, 220}, {8, 8, 0, 256}}) {
        SCOPED_TRACE(std::to_string(c.x) + "x" + std::to_string(c.y) + "x" + std::to_string(c.z));
        info()->shaderVersion = SCM_SHADER_COMPUTE << 16 | 0x500;
        info()->threadGroupSize[0] = c.x;
        info()->threadGroupSize[1] = c.y;
        info()->threadGroupSize[2] = c.z;
        EXPECT_EQ(scmCrfRegisterBudget_exc(info()), c.budget);
    }
    info()->shaderVersion = SCM_SHADER_PIXEL << 16 | 0x500;
    EXPECT_EQ(scmCrfRegisterBudget_exc(info()), 256u);
}

// 52 registers exceed the budget of 1024 threads: the shader is spilled (slots from 20 on)
// and its count is the budget.
TEST_F(CrfAllocationTest, ShaderOverItsBudgetIsSpilled) {
    // Shader type and group size are set before the allocation, which takes the budget of 48 from
    // them.
    info()->shaderVersion = SCM_SHADER_COMPUTE << 16 | 0x500;
    info()->threadGroupSize[0] = 1024;
    info()->threadGroupSize[1] = 1;
    info()->threadGroupSize[2] = 1;
    IrProgram ir(info(), 1);
    thirteenQuads(ir);
    EXPECT_EQ(scmCrfRegisterAlloc_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(info()->crfRegCount, 48u);
    // Slots are handed out from 20 on, so only a count above 20 shows that at least one was used
    // for a spilled value.
    EXPECT_GT(info()->spillSlotCount, 20u);
}

TEST_F(CrfAllocationTest, CompactionShiftsColoursButNotInputs) {
    uint32_t plain[2] = {};
    for (const bool compaction : {false, true}) {
        SCOPED_TRACE(compaction ? "compaction" : "plain");
        TearDown();
        SetUp();
        // A label base other than 0 is what turns compaction on here. The number of compacted
        // quads is set in both rounds, so by itself it must change nothing.
        info()->labelBase = compaction ? 4096 : 0;
        program()->compactedQuads = 2;
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pInput = emit(ir, EU_FMOV, gpr(SCM_REG_INPUT_SLOT_BASE), {imm(2)});
        emit(ir, EU_FADD, gpr(scmRegNo(102, 0)), {gpr(SCM_REG_INPUT_SLOT_BASE), imm(1)});
        MIR_INST_EXC* pValue = emit(ir, EU_FMOV, gpr(scmRegNo(100, 0)), {imm(1)});
        emit(ir, EU_FADD, gpr(scmRegNo(101, 0)), {gpr(scmRegNo(100, 0)), gpr(scmRegNo(102, 0))});
        ir.finish();
        buildFlow();
        ASSERT_EQ(scmCrfRegisterAlloc_exc(info()), SCM_STATUS_SUCCESS);
        plain[compaction] = colourOf(pValue, scmRegNo(100, 0));
        // The input stays where its map puts it in both rounds; only the other colours move.
        EXPECT_EQ(colourOf(pInput, SCM_REG_INPUT_SLOT_BASE), info()->inputMap.entries[0][0].location);
        checkAllocation(compaction ? 8 : 0);
    }
    // Two compacted quads are 2 * 4 = 8 registers, the same shift that the check above was given
    // as its base.
    EXPECT_EQ(plain[1], plain[0] + 8);
}

// An input placed by its map at register 0 never joins the coloured set; the value live
// beside it must still keep off register 0.
TEST_F(CrfAllocationTest, PlainValueKeepsOffAMappedInput) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(SCM_REG_INPUT_SLOT_BASE), {imm(2)});
    // Defined while the input is still waiting for its read in the add, so the two are live
    // together.
    MIR_INST_EXC* pValue = emit(ir, EU_FMOV, gpr(r0), {imm(1)});
    emit(ir, EU_FADD, gpr(r1), {gpr(r0), gpr(SCM_REG_INPUT_SLOT_BASE)});
    ir.finish();
    buildFlow();
    // Placed before the allocator runs, since it takes inputs as the map has them. Register 0 is
    // the one the value would otherwise be free to take.
    info()->inputMap.entries[0][0].location = 0;
    ASSERT_EQ(scmCrfRegisterAlloc_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_NE(colourOf(pValue, r0), info()->inputMap.entries[0][0].location);
    checkAllocation();
}

// Each allocation the allocator asks for, made to fail: 0x80000002 with nothing held,
// except the spill-cost work records, without which the colouring goes on from cost 0.
TEST_F(CrfAllocationTest, EveryFailedAllocationIsReportedOrSurvived) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r4), {imm(1)}, 3);
    emit(ir, EU_FMOV, gpr(r0), {imm(1)});
    emit(ir, EU_FADD, gpr(r1), {gpr(r0), gpr(r4)}, 3);
    ir.finish();
    buildFlow();
    // Zero means that no allocation fails. This first run counts the allocations there are to fail
    // and the blocks that stay held after a success.
    allocator_.failAt(0);
    ASSERT_EQ(scmCrfRegisterAlloc_exc(info()), SCM_STATUS_SUCCESS);
    const uint32_t calls = allocator_.calls();
    const size_t held = allocator_.liveBlocks();
    uint32_t survived = 0;
    // The same program is allocated again in each round, with a different allocation failing each
    // time.
    for (uint32_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        allocator_.failAt(n);
        const int status = scmCrfRegisterAlloc_exc(info());
        // Checked for both outcomes: a failed run must give back what it took, and one that
        // survives must hold no more than the undisturbed run.
        EXPECT_EQ(allocator_.liveBlocks(), held);
        if (status == SCM_STATUS_SUCCESS) {
            ++survived;
            // The failure is switched off first, so that it cannot hit the analysis which the
            // check runs itself.
            allocator_.failAt(0);
            checkAllocation();
            continue;
        }
        EXPECT_EQ(status, SCM_STATUS_OUT_OF_MEMORY);
    }
    // If each failure were simply reported, the loop would still pass. This makes sure that at
    // least one is survived.
    EXPECT_GE(survived, 1u) << "the spill-cost work records";
}

}  // namespace
