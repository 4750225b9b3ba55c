/*
 * Checks which register definitions are live at block borders and between single instructions. A
 * test emits a short program, live() builds the data flow tables, runs the analysis and compares
 * it with a reference, and the test then looks up single bits in the block records. Later tests
 * walk a shader backwards with working vectors, and check that reads found through pairs gathered
 * by instruction give the same answers as the chains. The tables must be built before a definition
 * can be looked up, so only() and record() come after live().
 */
#include "compiler/ir/live_definitions.h"

#include <gtest/gtest.h>

#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/reader_usages.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/dataflow_reference.h"

namespace {

using namespace kqgtest;
using namespace kqgtest::regs;

class LiveDefinitionsTest : public DataflowTablesTest {
protected:
    // The instruction opens a block.
    static MIR_INST_EXC* opens(MIR_INST_EXC* pInst) {
        // Blocks aren't created explicitly here; this flag makes the table building split the
        // code. In these tests the first block has number 2 and the one opened next has number 3.
        scmSetMirFlag(pInst, SCM_MIRF_BLOCK_START, true);
        return pInst;
    }

    void live(IrProgram& ir) {
        buildTables(ir);
        ASSERT_EQ(scmLiveVarAnalysis_exc(info()), SCM_STATUS_SUCCESS);
        // The reference comparison runs in each test that calls live(), so the bit checks in the
        // tests only need to pin down the point they are about.
        EXPECT_TRUE(kqgtest::liveDefinitionsAgree(info()));
    }

    BLOCKFLOW_EXC& record(uint32_t block) { return *scmFlowRecordOf(&program()->routines[0], block); }
    // Gives the number of the definition of reg that pInst makes. pInst must write reg, since the
    // first element is taken without a check for an empty set.
    uint32_t only(uint32_t reg, const MIR_INST_EXC* pInst) { return *defsOf(reg, pInst).begin(); }

    // A register written many times over several blocks, partly under a predicate, beside a
    // register of the same definition bucket: enough definitions for gathered reads.
    static constexpr uint32_t sameBucket = scmRegNo(64, 0);
    // Definitions are grouped by the low byte of the register number. Sharing that byte with r0
    // forces a lookup to compare the full number, or reads of one register would pick up
    // definitions of the other.
    static_assert((sameBucket & 0xFF) == (r0 & 0xFF));
    void manyDefinitions(IrProgram& ir) {
        // Each round emits five instructions, so with the last one the shader has 48 * 5 + 1 =
        // 241. That is well over the 128 definitions the gathered lookup is tested with.
        for (uint32_t k = 0; k < 48; ++k) {
            MIR_INST_EXC* first = emit(ir, EU_FMOV, gpr(r0), {imm(k)});
            // True for k = 0, 12, 24 and 36, which spreads the definitions over four blocks.
            if (k % 12 == 0) {
                opens(first);
            }
            emit(ir, EU_FMOV, gpr(sameBucket), {imm(k)});
            MIR_INST_EXC* maybe = emit(ir, EU_FMOV, gpr(r1), {imm(k)});
            // In odd rounds r1 is written under a predicate, which doesn't end the definition from
            // the even round before. A read of r1 can then reach two definitions, and their order
            // matters for the comparison with the chains.
            if (k % 2 == 1) {
                predicate(maybe, p0, k % 4 == 1);
            }
            emit(ir, EU_FADD, gpr(r2), {gpr(r0), gpr(r1)});
            emit(ir, EU_FADD, gpr(r3), {gpr(sameBucket), gpr(r1)});
        }
        emit(ir, EU_FADD, gpr(r4), {gpr(r2), gpr(r3)});
    }
};

// At the start of the second block, r0's first definition is live (read before r0 is
// written again there) and r1's is not (written again before any read).
TEST_F(LiveDefinitionsTest, DefinitionIsLiveAtABlockStartWhenReadBeforeItsRedefinition) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* firstR0 = emit(ir, EU_FMOV, gpr(r0), {imm(1)});
    MIR_INST_EXC* firstR1 = emit(ir, EU_FMOV, gpr(r1), {imm(1)});
    emit(ir, EU_FADD, gpr(r2), {gpr(r1), imm(1)});
    opens(emit(ir, EU_FADD, gpr(r2), {gpr(r0), imm(1)}));
    MIR_INST_EXC* secondR0 = emit(ir, EU_FMOV, gpr(r0), {imm(2)});
    emit(ir, EU_FMOV, gpr(r1), {imm(2)});
    emit(ir, EU_FADD, gpr(r2), {gpr(r0), gpr(r1)});
    live(ir);
    const uint32_t a = only(r0, firstR0);
    const uint32_t b = only(r0, secondR0);
    const uint32_t c = only(r1, firstR1);
    // vecA holds what is live at a block's start and vecC what is live at its end. vecB, checked
    // below, has the bits of b, which the block itself writes, and c, which it overwrites before
    // any read.
    EXPECT_TRUE(scmFlowBit(record(3).vecA, a));
    EXPECT_TRUE(scmFlowBit(record(2).vecC, a));
    EXPECT_TRUE(scmFlowBit(record(3).vecB, b));
    EXPECT_FALSE(scmFlowBit(record(3).vecA, b));
    EXPECT_TRUE(scmFlowBit(record(3).vecB, c));
    EXPECT_FALSE(scmFlowBit(record(3).vecA, c));
    EXPECT_FALSE(scmFlowBit(record(2).vecC, c));
}

TEST_F(LiveDefinitionsTest, PredicatedRedefinitionEndsOnlyItsOwnDefinition) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* first = emit(ir, EU_FMOV, gpr(r0), {imm(1)});
    MIR_INST_EXC* second = opens(emit(ir, EU_FMOV, gpr(r0), {imm(2)}));
    // The write may not happen, so the read after it can still get the first value, and that
    // definition has to stay live across the block border.
    predicate(second, p0);
    emit(ir, EU_FADD, gpr(r1), {gpr(r0), imm(1)});
    live(ir);
    const uint32_t a = only(r0, first);
    EXPECT_TRUE(scmFlowBit(record(3).vecA, a));
    EXPECT_FALSE(scmFlowBit(record(3).vecA, only(r0, second)));
    EXPECT_TRUE(scmFlowBit(record(2).vecC, a));
}

TEST_F(LiveDefinitionsTest, ReadAndWriteOfOneRegisterKeepsTheReadDefinitionsLive) {
    IrProgram ir(info(), 1);
    // The repeat of 2 makes this one instruction write three registers, r0 to r0 + 2, each with a
    // definition of its own.
    MIR_INST_EXC* first = emit(ir, EU_FMOV, gpr(r0), {imm(1)}, 2);
    // r0.yz = r0.xy + r0.yz: the instruction reads r0.y, which it writes.
    MIR_INST_EXC* both = opens(emit(ir, EU_FADD, gpr(r0 + 1), {gpr(r0), gpr(r0 + 1)}, 1));
    emit(ir, EU_FADD, gpr(r1), {gpr(r0), gpr(r0 + 1)}, 1);
    live(ir);
    for (uint32_t c = 0; c < 3; ++c) {
        // The second block reads all three registers before or while it writes two of them, so
        // each first definition is live at its start.
        EXPECT_TRUE(scmFlowBit(record(3).vecA, only(r0 + c, first))) << c;
        EXPECT_TRUE(scmFlowBit(record(2).vecC, only(r0 + c, first))) << c;
    }
    // A definition made inside the block can't be live at its start, even though the same
    // instruction also reads that register.
    EXPECT_FALSE(scmFlowBit(record(3).vecA, only(r0 + 1, both)));
    EXPECT_TRUE(scmFlowBit(record(3).vecB, only(r0 + 1, both)));
}

TEST_F(LiveDefinitionsTest, NothingIsLiveAtTheEndOfTheShader) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r0), {imm(1)});
    emit(ir, EU_FADD, gpr(r1), {gpr(r0), imm(1)});
    live(ir);
    // The vectors are compared word by word, so a stray bit of any definition would be caught and
    // not just one of r0 or r1.
    for (uint32_t w = 0; w < scmFlowWords(defs().count); ++w) {
        EXPECT_EQ(record(2).vecC[w], 0u);
        EXPECT_EQ(program()->routines[0].flowInfo->exitVector[w], 0u);
    }
}

// if (c) r0 = 1; read r0: the definition reaches the read along one path only; liveness
// finds it live at the entry through the other, and the removal drops that range.
TEST_F(LiveDefinitionsTest, RangeWithoutDefinitionIsRemovedFromTheEntry) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r1), {imm(0)});
    MIR_INST_EXC* branch = emit(ir, EU_IB, gpr(0), {gpr(r1), imm(0)});
    branch->flowKind = SCM_FLOW_IF_COMPARE;
    branch->condCode = 2;
    MIR_INST_EXC* then = emit(ir, EU_FMOV, gpr(r0), {imm(1)});
    MIR_INST_EXC* join = opens(emit(ir, EU_FADD, gpr(r2), {gpr(r0), imm(1)}));
    ir.branch(branch, join, SCM_FLOW_IF_COMPARE);
    live(ir);
    const uint32_t d = only(r0, then);
    // The definition must reach the read at the join; otherwise the checks below would hold for a
    // trivial reason.
    EXPECT_EQ(readBy(join, r0).count(d), 1u);
    EXPECT_FALSE(scmFlowBit(record(SCM_BLOCK_ENTRY).vecC, d));
    // Block 2 ends with the compare and block 3 holds the write. The range therefore starts at the
    // end of block 3 and may not reach back over the compare.
    EXPECT_FALSE(scmFlowBit(record(2).vecC, d));
    EXPECT_TRUE(scmFlowBit(record(3).vecC, d));
}

TEST_F(LiveDefinitionsTest, WorkingVectorsFollowDefinitionsAndWebs) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* first = emit(ir, EU_FMOV, gpr(r0), {imm(1)});
    MIR_INST_EXC* read = opens(emit(ir, EU_FADD, gpr(r1), {gpr(r0), imm(1)}));
    MIR_INST_EXC* second = emit(ir, EU_FMOV, gpr(r0), {imm(2)});
    MIR_INST_EXC* last = emit(ir, EU_FADD, gpr(r2), {gpr(r0), gpr(r1)});
    live(ir);
    // Both vectors start empty, which matches the state behind the last instruction, where nothing
    // is live. The updates must then run from the last instruction backwards.
    std::vector<uint32_t> liveDefs(scmFlowWords(defs().count) + 1, 0);
    std::vector<uint32_t> liveWebs(scmFlowWords(webs().count) + 1, 0);
    const uint32_t a = only(r0, first);
    const uint32_t b = only(r0, second);
    scmUpdateWorkingLiveVarFlow_exc(info(), last, liveWebs.data(), liveDefs.data());
    EXPECT_TRUE(scmFlowBit(liveDefs.data(), b));
    // The web vector is indexed by the web's liveRange and not by the web's own number.
    EXPECT_TRUE(scmFlowBit(liveWebs.data(), webs().webs[def(b).defWeb].liveRange));
    scmUpdateWorkingLiveVarFlow_exc(info(), second, liveWebs.data(), liveDefs.data());
    // Going backwards over the write ends the range: above it the value doesn't exist yet, so both
    // the definition and its live range leave the vectors.
    EXPECT_FALSE(scmFlowBit(liveDefs.data(), b));
    EXPECT_FALSE(scmFlowBit(liveWebs.data(), webs().webs[def(b).defWeb].liveRange));
    scmUpdateWorkingLiveVarFlow_exc(info(), read, liveWebs.data(), liveDefs.data());
    // The read brings r0 back to life with the first definition, although the same register was
    // cleared one step before.
    EXPECT_TRUE(scmFlowBit(liveDefs.data(), a));
    EXPECT_TRUE(scmFlowBit(liveWebs.data(), webs().webs[def(a).defWeb].liveRange));
}

// Enough definitions that liveness looks the reads up in the pairs gathered by instruction.
// Each lookup gives the pairs the chains give, in their order, and liveness agrees with the
// reference.
TEST_F(LiveDefinitionsTest, ReadsLookedUpByInstructionAgreeWithTheChains) {
    IrProgram ir(info(), 1);
    manyDefinitions(ir);
    live(ir);
    const ReaderUsages readers(info());
    ASSERT_GE(defs().count, 128u);
    // Without gathered pairs the comparison below would not exercise the lookup at all, so the
    // test stops here if they weren't built.
    ASSERT_TRUE(readers.ready());
    std::vector<MIR_INST_EXC*> order;
    for (MIR_INST_EXC* p = program()->routines[0].firstMir; p != nullptr; p = p->nextInst) {
        order.push_back(p);
    }
    for (MIR_INST_EXC* pInst : order) {
        // All six registers are tried on each instruction, including those it doesn't read. For
        // these the chains give nothing, and firstDefinition() must return SCM_NONE.
        for (uint32_t reg : {r0, r1, r2, r3, r4, sameBucket}) {
            std::vector<uint32_t> chains;
            uint32_t d = SCM_NONE;
            uint32_t u = SCM_NONE;
            // d and u carry the position from one call to the next, so they must keep their values
            // between the calls.
            for (int found = scmFindFirstDefForUsage_exc(info(), reg, pInst, &d, &u); found;
                 found = scmFindNextDefForUsage_exc(info(), reg, pInst, &d, &u)) {
                chains.push_back(d);
            }
            std::vector<uint32_t> gathered;
            readers.forEachDefinition(reg, pInst, [&](uint32_t e) {
                gathered.push_back(e);
                // Returning true lets the walk go on, so that the whole list can be compared and
                // not just its first entry.
                return true;
            });
            EXPECT_EQ(readers.firstDefinition(reg, pInst), chains.empty() ? SCM_NONE : chains[0]);
            EXPECT_EQ(gathered, chains) << "register " << reg;
        }
    }
}

// The allocator's walk with the reads found through gathered pairs moves the working
// vectors exactly as the walk that looks every read up in the chains, instruction by
// instruction from the end of the shader.
TEST_F(LiveDefinitionsTest, WorkingWalkThroughGatheredReadsMatchesTheChainWalk) {
    IrProgram ir(info(), 1);
    manyDefinitions(ir);
    live(ir);
    const ReaderUsages readers(info());
    ASSERT_TRUE(readers.ready());
    std::vector<uint32_t> chainDefs(scmFlowWords(defs().count) + 1, 0);
    std::vector<uint32_t> chainWebs(scmFlowWords(webs().count) + 1, 0);
    std::vector<uint32_t> gatheredDefs = chainDefs;
    std::vector<uint32_t> gatheredWebs = chainWebs;
    uint32_t steps = 0;
    // Each step works on the vectors the step before left behind, so the walk goes through
    // prevInst without skipping an instruction.
    for (MIR_INST_EXC* p = program()->routines[0].lastMir; p != nullptr; p = p->prevInst, ++steps) {
        scmUpdateWorkingLiveVarFlow_exc(info(), p, chainWebs.data(), chainDefs.data());
        scmUpdateWorkingLiveVarFlow_exc(info(), p, gatheredWebs.data(), gatheredDefs.data(), readers);
        // Stops at the first difference. It would carry over into the following steps and hide
        // where it began.
        ASSERT_EQ(gatheredDefs, chainDefs) << "after " << steps << " steps";
        ASSERT_EQ(gatheredWebs, chainWebs) << "after " << steps << " steps";
    }
    // Guards against a walk that ends early and compares next to nothing; the shader has 241
    // instructions.
    EXPECT_GT(steps, 200u);
}

TEST_F(LiveDefinitionsTest, SmallTablesAreWalkedWithoutGatheredReads) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r0), {imm(1)});
    emit(ir, EU_FADD, gpr(r1), {gpr(r0), imm(1)});
    live(ir);
    // Two definitions are too few for gathering, so ready() is false. live() above has already
    // shown that the analysis agrees with the reference without it.
    EXPECT_FALSE(ReaderUsages(info()).ready());
}

}  // namespace
