#include "compiler/backend/scm_resources_exc.h"

#include <gtest/gtest.h>

#include <string>

#include "compiler/backend/scm_coloring_exc.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/live_definitions.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/support/allocation_reference.h"
#include "compiler/support/dataflow_reference.h"
#include "compiler/support/random_mir.h"
#include "compiler/support/random_registers.h"

namespace {

using namespace kqgtest;
using namespace kqgtest::regs;

constexpr uint32_t kInput0 = SCM_REG_INPUT_SLOT_BASE;
constexpr uint32_t kInput1 = SCM_REG_INPUT_SLOT_BASE + 4;

class InterferenceTest : public AllocationTest {};

// ---- the rules beyond liveness -------------------------------------------------------------

struct RepeatCase {
    const char* name;
    uint32_t opcode;
    bool interferes;
};

class RepeatedWriteTest : public InterferenceTest, public ::testing::WithParamInterface<RepeatCase> {};

// r4.xyz = r0.yzw, one lane per repeat: lane x written by repeat 0 must keep off r0.z and
// r0.w, which repeats 1 and 2 still read, though both die at the instruction. Operations
// that read their sources at once have no such rule.
TEST_P(RepeatedWriteTest, EarlyRepeatKeepsOffWhatLaterRepeatsRead) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r0), {imm(1)}, 3);
    emit(ir, EU_FADD, gpr(r8), {gpr(r0), imm(1)});
    MIR_INST_EXC* pMove = emit(ir, GetParam().opcode, gpr(r4), {gpr(r0 + 1)}, 2);
    pMove->sampleMask = 0x7;
    scmSetMirFlagField(pMove, SCM_MIRF_CHANNEL_MASK, 4, 0x7);
    scmSetMirFlagField(pMove, SCM_MIRF_MEMORY_MASK, 4, 0x7);
    emit(ir, EU_FADD, gpr(r1), {gpr(r4), gpr(r4 + 1)}, 1);
    emit(ir, EU_FADD, gpr(r2), {gpr(r4 + 2), imm(1)});
    analyse(ir);
    ColouringRun run(info());
    ASSERT_EQ(scmSetRegisterInterferences_exc(info(), &run.run()), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(livePairsInterfere(info(), run.run()));
    const uint32_t written = run.made(pMove, r4);
    EXPECT_EQ(run.interfere(written, run.read(pMove, r0 + 2)), GetParam().interferes);
    EXPECT_EQ(run.interfere(written, run.read(pMove, r0 + 3)), GetParam().interferes);
}

INSTANTIATE_TEST_SUITE_P(Opcodes, RepeatedWriteTest,
                         ::testing::Values(RepeatCase{"Mov", EU_MOV, true}, RepeatCase{"Itml", EU_ITML, false},
                                           RepeatCase{"Ld", EU_LD, false}, RepeatCase{"Sample", EU_SAMP, false}),
                         [](const ::testing::TestParamInfo<RepeatCase>& info) { return std::string(info.param.name); });

TEST_F(InterferenceTest, WritesOfP7AddNoPredicateInterference) {
    IrProgram ir(info(), 1);
    const uint32_t p1 = SCM_PRED_IFCONV_BASE + 2;
    MIR_INST_EXC* pFirst = emit(ir, EU_FCMP, pred(p0), {imm(1), imm(2)});
    MIR_INST_EXC* pLive = emit(ir, EU_FCMP, pred(SCM_PRED_LIVE_LANES), {imm(1), imm(2)});
    MIR_INST_EXC* pOther = emit(ir, EU_FCMP, pred(p1), {imm(1), imm(2)});
    predicate(emit(ir, EU_FADD, gpr(r0), {imm(1), imm(1)}), SCM_PRED_LIVE_LANES);
    predicate(emit(ir, EU_FADD, gpr(r1), {imm(1), imm(1)}), p0);
    predicate(emit(ir, EU_FADD, gpr(r2), {imm(1), imm(1)}), p1);
    analysePredicates(ir);
    ColouringRun run(info());
    ASSERT_EQ(scmSetRegisterInterferences_exc(info(), &run.run()), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(run.interfere(run.made(pFirst, p0), run.made(pOther, p1))) << "p0 is live across the write of p1";
    EXPECT_FALSE(run.interfere(run.made(pLive, SCM_PRED_LIVE_LANES), run.made(pFirst, p0)));
    EXPECT_FALSE(run.interfere(run.made(pOther, p1), run.made(pLive, SCM_PRED_LIVE_LANES)));
}

// Indexed inputs take one register each however short their lives; plain registers with
// the same lives may share.
TEST_F(InterferenceTest, IndexedInputsAlwaysInterfere) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pA = emit(ir, EU_FMOV, gpr(kInput0), {imm(1)});
    emit(ir, EU_FADD, gpr(r2), {gpr(kInput0), imm(1)});
    MIR_INST_EXC* pB = emit(ir, EU_FMOV, gpr(kInput1), {imm(2)});
    emit(ir, EU_FADD, gpr(r3), {gpr(kInput1), imm(1)});
    MIR_INST_EXC* pC = emit(ir, EU_FMOV, gpr(r0), {imm(1)});
    emit(ir, EU_FADD, gpr(r2), {gpr(r0), imm(1)});
    MIR_INST_EXC* pD = emit(ir, EU_FMOV, gpr(r1), {imm(2)});
    emit(ir, EU_FADD, gpr(r3), {gpr(r1), imm(1)});
    analyse(ir);
    ColouringRun run(info());
    ASSERT_EQ(scmSetRegisterInterferences_exc(info(), &run.run()), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(run.interfere(run.made(pA, kInput0), run.made(pB, kInput1)));
    EXPECT_FALSE(run.interfere(run.made(pC, r0), run.made(pD, r1)));
}

TEST_F(InterferenceTest, FullGraphJoinsEveryTwoWebs) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r0), {imm(1)});
    emit(ir, EU_FADD, gpr(r1), {gpr(r0), imm(1)});
    emit(ir, EU_FADD, gpr(r2), {gpr(r1), imm(1)});
    analyse(ir);
    ColouringRun run(info());
    ASSERT_EQ(scmSetRegisterInterferences_exc(info(), &run.run()), SCM_STATUS_SUCCESS);
    scmMarkFullInterferencesGraph_exc(info(), &run.run());
    const uint32_t nodes = run.run().nodeCount;
    ASSERT_EQ(nodes, 3u);
    for (uint32_t a = 0; a < nodes; ++a) {
        EXPECT_EQ(run.run().nodes[a].degree, static_cast<int32_t>(nodes - 1));
        for (uint32_t b = 0; b < nodes; ++b) {
            EXPECT_EQ(run.interfere(a, b), a != b);
        }
    }
}

// A sample whose result is read only in the next block: with a multi-channel group in the
// program, its reader waits through a dependency check; without one nothing is marked.
TEST_F(InterferenceTest, DependencyCheckMarkOnlyInProgramsWithGroups) {
    for (const bool groups : {false, true}) {
        SCOPED_TRACE(groups ? "with a group" : "without groups");
        TearDown();
        SetUp();
        IrProgram ir(info(), 1);
        if (groups) {
            emit(ir, EU_FMOV, gpr(r4), {imm(1)}, 1);
            emit(ir, EU_FADD, gpr(r8), {gpr(r4), gpr(r4 + 1)});
        }
        MIR_INST_EXC* pSample = emit(ir, EU_SAMP, gpr(r0), {imm(0)});
        pSample->sampleMask = 1;
        MIR_INST_EXC* pReader = emit(ir, EU_FADD, gpr(r1), {gpr(r0), imm(1)});
        scmSetMirFlag(pReader, SCM_MIRF_BLOCK_START, true);
        analyse(ir);
        ColouringRun run(info());
        ASSERT_EQ(scmSetRegisterInterferences_exc(info(), &run.run()), SCM_STATUS_SUCCESS);
        EXPECT_EQ(scmMirFlag(pReader, SCM_MIRF_DEPENDENCY_CHECK), groups);
    }
}

// A long-latency result not read in its own block keeps its register up to its first use:
// what the following code writes, in its block and on into the next, goes elsewhere.
TEST_F(InterferenceTest, LongLatencyResultIsReservedUpToItsFirstUse) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r4), {imm(1)}, 1);
    emit(ir, EU_FADD, gpr(r8), {gpr(r4), gpr(r4 + 1)});
    MIR_INST_EXC* pSample = emit(ir, EU_SAMP, gpr(r0), {imm(0)});
    pSample->sampleMask = 1;
    MIR_INST_EXC* pSameBlock = emit(ir, EU_FMOV, gpr(r1), {imm(2)});
    emit(ir, EU_FADD, gpr(r2), {gpr(r1), imm(1)});
    MIR_INST_EXC* pNextBlock = emit(ir, EU_FMOV, gpr(r3), {imm(3)});
    scmSetMirFlag(pNextBlock, SCM_MIRF_BLOCK_START, true);
    emit(ir, EU_FADD, gpr(r2), {gpr(r0), gpr(r3)});
    MIR_INST_EXC* pAfterUse = emit(ir, EU_FMOV, gpr(r1), {imm(4)});
    emit(ir, EU_FADD, gpr(r2), {gpr(r1), imm(1)});
    analyse(ir);
    ColouringRun run(info());
    ASSERT_EQ(scmSetRegisterInterferences_exc(info(), &run.run()), SCM_STATUS_SUCCESS);
    const uint32_t result = run.made(pSample, r0);
    EXPECT_TRUE(run.interfere(result, run.made(pSameBlock, r1)));
    EXPECT_TRUE(run.interfere(result, run.made(pNextBlock, r3)));
    EXPECT_FALSE(run.interfere(result, run.made(pAfterUse, r1)));
    EXPECT_TRUE(livePairsInterfere(info(), run.run()));
}

// ---- random programs ------------------------------------------------------------------------

class RandomAllocationTest : public AllocationTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    void randomProgram(uint32_t seed) {
        RandomMirOptions options;
        options.routines = 1 + seed % 3;
        options.statements = 10;
        IrProgram ir(info(), options.routines);
        generateRandomMir(info(), ir, seed, options);
        RandomRegisterOptions registers;
        registers.registers = 3 + seed % 6;
        registers.predicatedPercent = 30;
        assignRandomRegisters(info(), seed, registers);
        info()->headerFlags |= 0x2;
        buildFlow();
    }
};

// The graph holds every pair the reference finds live at once; the allocation puts no two
// of them in one register, keeps groups in one quad in lane order and stays below 252.
TEST_P(RandomAllocationTest, GraphAndRegistersAgreeWithTheReferenceLiveness) {
    randomProgram(GetParam());
    ASSERT_EQ(scmDoCrfDataFlowAnalysis_exc(info()), SCM_STATUS_SUCCESS);
    ASSERT_TRUE(liveDefinitionsAgree(info()));
    {
        ColouringRun run(info());
        ASSERT_EQ(scmSetRegisterInterferences_exc(info(), &run.run()), SCM_STATUS_SUCCESS);
        EXPECT_TRUE(livePairsInterfere(info(), run.run()));
    }
    ASSERT_EQ(scmCrfRegisterAlloc_exc(info()), SCM_STATUS_SUCCESS);
    ASSERT_EQ(scmLiveVarAnalysis_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(allocationHolds(info()));
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomAllocationTest, ::testing::Range(0u, 300u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "Seed" + std::to_string(info.param);
                         });

}  // namespace
