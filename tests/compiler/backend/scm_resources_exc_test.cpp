#include "compiler/backend/scm_resources_exc.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "compiler/backend/combine_breaking.h"
#include "compiler/backend/scm_coloring_exc.h"
#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/live_definitions.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/support/allocation_reference.h"
#include "compiler/support/dataflow_reference.h"
#include "compiler/support/mir_interpreter.h"
#include "compiler/support/random_mir.h"
#include "compiler/support/random_registers.h"
#include "compiler/support/seed_names.h"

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

// Each indexed input, and each fixed output register, keeps off every later one of its kind,
// not only the next, however short the lives: three in a row, each pair joined.
TEST_F(InterferenceTest, EveryIndexedInputAndOutputInterferesWithEveryLaterOne) {
    struct Case {
        const char* what;
        uint32_t registers[3];
    };
    const Case cases[] = {
        {"inputs", {kInput0, kInput1, SCM_REG_INPUT_SLOT_BASE + 8}},
        {"outputs", {SCM_REG_OUTPUT_SLOT_BASE, SCM_REG_OUTPUT_SLOT_BASE + 4, SCM_REG_OUTPUT_SLOT_BASE + 8}},
    };
    for (const Case& c : cases) {
        restartProgram(8, 8);
        IrProgram ir(info(), 1);
        std::vector<MIR_INST_EXC*> writes;
        for (uint32_t reg : c.registers) {
            writes.push_back(emit(ir, EU_FMOV, gpr(reg), {imm(1)}));
            emit(ir, EU_FADD, gpr(r2), {gpr(reg), imm(1)});
        }
        analyse(ir);
        ColouringRun run(info());
        ASSERT_EQ(scmSetRegisterInterferences_exc(info(), &run.run()), SCM_STATUS_SUCCESS) << c.what;
        for (size_t a = 0; a < writes.size(); ++a) {
            for (size_t b = a + 1; b < writes.size(); ++b) {
                EXPECT_TRUE(run.interfere(run.made(writes[a], c.registers[a]), run.made(writes[b], c.registers[b])))
                    << c.what << " " << a << " and " << b;
            }
        }
    }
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

// A block uses a definition when one of the definition's readers lies in it: a block
// with none, the defining one included, does not.
TEST_F(InterferenceTest, DefinitionIsUsedInABlockHoldingAReaderAfterIt) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r1), {imm(2)});
    MIR_INST_EXC* pDef = emit(ir, EU_FMOV, gpr(r0), {imm(1)}, 1);
    emit(ir, EU_FADD, gpr(r2), {gpr(r1), imm(1)});
    MIR_INST_EXC* pNextBlock = emit(ir, EU_FADD, gpr(r3), {gpr(r0), imm(3)});
    scmSetMirFlag(pNextBlock, SCM_MIRF_BLOCK_START, true);
    MIR_INST_EXC* pLastBlock = emit(ir, EU_FMOV, gpr(r4), {imm(4)});
    scmSetMirFlag(pLastBlock, SCM_MIRF_BLOCK_START, true);
    emit(ir, EU_FADD, gpr(r8), {gpr(r4), imm(5)});
    analyse(ir);
    ASSERT_NE(pDef->blockNo, pNextBlock->blockNo);
    ASSERT_NE(pNextBlock->blockNo, pLastBlock->blockNo);
    EXPECT_EQ(scmDefUsedInBlock_exc(info(), pDef, pDef->blockNo), 0);
    EXPECT_EQ(scmDefUsedInBlock_exc(info(), pDef, pNextBlock->blockNo), 1);
    EXPECT_EQ(scmDefUsedInBlock_exc(info(), pDef, pLastBlock->blockNo), 0);
}

// The first lane's reader lies in the next block, the second lane's in the defining one:
// the first reader found is not the one that counts for the defining block.
TEST_F(InterferenceTest, DefinitionIsUsedInItsBlockByALaterLanesReader) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pDef = emit(ir, EU_FMOV, gpr(r0), {imm(1)}, 1);
    emit(ir, EU_FADD, gpr(r2), {gpr(r0 + 1), imm(1)});
    MIR_INST_EXC* pNextBlock = emit(ir, EU_FADD, gpr(r3), {gpr(r0), imm(3)});
    scmSetMirFlag(pNextBlock, SCM_MIRF_BLOCK_START, true);
    emit(ir, EU_FADD, gpr(r4), {gpr(r3), gpr(r2)});
    analyse(ir);
    ASSERT_NE(pDef->blockNo, pNextBlock->blockNo);
    EXPECT_EQ(scmDefUsedInBlock_exc(info(), pDef, pDef->blockNo), 1);
    EXPECT_EQ(scmDefUsedInBlock_exc(info(), pDef, pNextBlock->blockNo), 1);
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

INSTANTIATE_TEST_SUITE_P(Seeds, RandomAllocationTest, ::testing::Range(0u, 300u), kqgtest::seedName);

}  // namespace

// ---- predicate allocation ----------------------------------------------------------------------

class PredicateAllocationTest : public AllocationTest {
protected:
    static constexpr uint32_t kValueBase = scmRegNo(40, 0);
    static constexpr uint32_t kResultBase = scmRegNo(80, 0);
    static constexpr uint32_t kReaderBase = scmRegNo(120, 0);

    // `count` predicates defined from general registers, all live at once, then each
    // used as the execution predicate of `usesEach` moves in a row into a result register;
    // with `readers` each is first read by an FMOV.
    void livePredicates(IrProgram& ir, uint32_t count, bool readers = false, uint32_t usesEach = 1) {
        if (program()->progFlags & SCM_PROG_SETS_CONDITION_CODES) {
            scmSetMirFlag(emit(ir, EU_FMOV, gpr(r0), {imm(1)}), SCM_MIRF_SETS_CC, true);
        }
        for (uint32_t k = 0; k < count; ++k) {
            defs_.push_back(emit(ir, EU_MOV, pred(p0 + k), {gpr(kValueBase + 4 * k)}));
        }
        for (uint32_t k = 0; readers && k < count; ++k) {
            readers_.push_back(emit(ir, EU_FMOV, gpr(kReaderBase + 4 * k), {pred(p0 + k)}));
        }
        for (uint32_t k = 0; k < count; ++k) {
            for (uint32_t use = 0; use < usesEach; ++use) {
                predicate(emit(ir, EU_FMOV, gpr(kResultBase + 4 * k), {imm(k + 1 + use)}), p0 + k);
            }
        }
        ir.finish();
        buildFlow();
        count_ = count;
    }

    // Result registers written for the predicate values of `values` (bit k: predicate k).
    std::vector<uint32_t> results(IrProgram& ir, uint32_t values) {
        MirInterpreter run;
        for (uint32_t k = 0; k < count_; ++k) {
            run.set(SCM_KIND_GENERAL, kValueBase + 4 * k, ((values >> k) & 1) ? 0x40u + k : 0u);
        }
        EXPECT_TRUE(run.run(ir.routine(0).firstMir));
        std::vector<uint32_t> out;
        for (uint32_t k = 0; k < count_; ++k) {
            out.push_back(run.has(SCM_KIND_GENERAL, kResultBase + 4 * k) ? run.get(SCM_KIND_GENERAL, kResultBase + 4 * k)
                                                                       : 0);
        }
        return out;
    }

    // The numbers of the webs of the program's own predicates (not the condition ones).
    std::set<uint32_t> numbers() {
        std::set<uint32_t> out;
        for (uint32_t w = 0; w < webs().count; ++w) {
            if (def(webs().webs[w].firstDef).defReg >= p0) {
                out.insert(webs().webs[w].webColour);
            }
        }
        return out;
    }

    std::vector<MIR_INST_EXC*> defs_;
    std::vector<MIR_INST_EXC*> readers_;
    uint32_t count_ = 0;
};

TEST_F(PredicateAllocationTest, NoPredicateDefinitionEndsAtOnce) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r0), {imm(1)});
    ir.finish();
    buildFlow();
    EXPECT_EQ(scmPredRegisterAlloc_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(program()->activeClass, SCM_CLASS_PREDICATE);
    EXPECT_EQ(info()->predRegLimit, 0u);
}

// As many live predicates as colours: the hardware numbers handed out, by the reduced set
// and the condition predicates in use.
TEST_F(PredicateAllocationTest, HardwareNumbersFollowThePredicateSet) {
    const struct Case {
        const char* name;
        bool reduced;
        bool conditionCodes;
        std::set<uint32_t> numbers;
    } kCases[] = {
        {"full set", false, false, {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"condition predicates in use", false, true, {1, 2, 3, 4, 5, 6, 8, 9, 10, 11}},
        {"reduced set", true, false, {1, 2, 3, 4, 5, 10, 12, 13, 14, 15}},
        {"reduced set, condition predicates in use", true, true, {1, 2, 3, 4, 5, 10}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        restartProgram(8, 64);
        defs_.clear();
        IrProgram ir(info(), 1);
        info()->outputFlags2 = c.reduced ? SCM_OUTPUT2_REDUCED_PREDICATES : 0;
        program()->progFlags = c.conditionCodes ? SCM_PROG_SETS_CONDITION_CODES : 0;
        livePredicates(ir, static_cast<uint32_t>(c.numbers.size()));
        ASSERT_EQ(scmPredRegisterAlloc_exc(info()), SCM_STATUS_SUCCESS);
        EXPECT_EQ(numbers(), c.numbers);
        EXPECT_EQ(info()->predRegLimit, c.numbers.size() + 1);
        // The condition predicates keep their own numbers, up to 16.
        EXPECT_EQ(info()->predRegHighest, c.conditionCodes ? 16u : *c.numbers.rbegin());
        EXPECT_EQ(program()->progFlags & SCM_PROG_PREDICATE_SPILLED, 0);
    }
}

// Fifteen live predicates and fourteen colours: one web moves to the general register of
// slot 20, each of its uses reloads it into a fresh predicate from 12300, and the moves
// compute what they computed before.
TEST_F(PredicateAllocationTest, OneWebTooManySpillsIntoAGeneralRegister) {
    IrProgram ir(info(), 1);
    livePredicates(ir, 15);
    std::vector<std::vector<uint32_t>> before;
    for (uint32_t values : {0u, 0x7FFFu, 0x5555u, 0x2AAAu, 0x1234u}) {
        before.push_back(results(ir, values));
    }
    ASSERT_EQ(scmPredRegisterAlloc_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_NE(program()->progFlags & SCM_PROG_PREDICATE_SPILLED, 0);
    std::vector<MIR_INST_EXC*> spilled;
    for (MIR_INST_EXC* pDef : defs_) {
        if (pDef->dst.regKind == SCM_KIND_GENERAL) {
            spilled.push_back(pDef);
        }
    }
    ASSERT_EQ(spilled.size(), 1u);
    EXPECT_EQ(spilled[0]->dst.regNo, SCM_PRED_SPILL_REG_BASE + 20);
    EXPECT_NE(spilled[0]->dst.dstMode & SCM_DST_PREDICATE_TO_CRF, 0);
    std::vector<uint32_t> reloads;
    for (const MIR_INST_EXC* p = ir.routine(0).firstMir; p != nullptr; p = p->nextInst) {
        if (p->opcodeWord == EU_MOV && p->src[0].regKind == SCM_KIND_GENERAL &&
            p->src[0].regNo == SCM_PRED_SPILL_REG_BASE + 20) {
            reloads.push_back(p->dst.regNo);
            EXPECT_EQ(p->nextInst->pred[3].regNo, p->dst.regNo);
        }
    }
    EXPECT_EQ(reloads, std::vector<uint32_t>{SCM_PRED_RELOAD_FIRST});
    EXPECT_EQ(numbers().count(7), 0u);
    EXPECT_LE(*numbers().rbegin(), 15u);
    size_t k = 0;
    for (uint32_t values : {0u, 0x7FFFu, 0x5555u, 0x2AAAu, 0x1234u}) {
        EXPECT_EQ(results(ir, values), before[k++]) << "values 0x" << std::hex << values;
    }
}

// A move that reads the spilled predicate as its first use reads the general register
// itself, without a reload; the predicated use after it reloads.
TEST_F(PredicateAllocationTest, AMoveReadingTheSpilledPredicateReadsTheRegister) {
    IrProgram ir(info(), 1);
    livePredicates(ir, 15, true);
    std::vector<std::vector<uint32_t>> before;
    for (uint32_t values : {0x7FFFu, 0x1234u}) {
        before.push_back(results(ir, values));
    }
    ASSERT_EQ(scmPredRegisterAlloc_exc(info()), SCM_STATUS_SUCCESS);
    uint32_t spilled = 0;
    while (spilled < defs_.size() && defs_[spilled]->dst.regKind != SCM_KIND_GENERAL) {
        ++spilled;
    }
    ASSERT_LT(spilled, defs_.size());
    const MIR_INST_EXC* pReader = readers_[spilled];
    EXPECT_EQ(pReader->src[0].regKind, SCM_KIND_GENERAL);
    EXPECT_EQ(pReader->src[0].regNo, defs_[spilled]->dst.regNo);
    EXPECT_NE(pReader->prevInst->opcodeWord == EU_MOV && pReader->prevInst->dst.regKind == SCM_KIND_PREDICATE, true);
    EXPECT_EQ(results(ir, 0x7FFFu), before[0]);
    EXPECT_EQ(results(ir, 0x1234u), before[1]);
}

// Each allocation the predicate allocation asks for, spilling included, made to fail:
// 0x80000002 with nothing held, or an allocation that survived it (the spill-cost work
// records) and still numbers every web.
TEST_F(PredicateAllocationTest, EveryFailedAllocationIsReportedOrSurvived) {
    const auto fresh = [&](IrProgram& ir) {
        defs_.clear();
        livePredicates(ir, 15);
    };
    {
        IrProgram ir(info(), 1);
        fresh(ir);
        allocator_.failAt(0);
        ASSERT_EQ(scmPredRegisterAlloc_exc(info()), SCM_STATUS_SUCCESS);
    }
    const uint32_t calls = allocator_.calls();
    ASSERT_GT(calls, 0u);
    for (uint32_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        restartProgram(8, 64);
        IrProgram ir(info(), 1);
        fresh(ir);
        const size_t held = allocator_.liveBlocks();
        allocator_.failAt(n);
        const int status = scmPredRegisterAlloc_exc(info());
        allocator_.failAt(0);
        EXPECT_EQ(allocator_.liveBlocks(), held);
        if (status == SCM_STATUS_SUCCESS) {
            EXPECT_LE(*numbers().rbegin(), 15u);
            EXPECT_EQ(numbers().count(0), 0u);
            continue;
        }
        EXPECT_EQ(status, SCM_STATUS_OUT_OF_MEMORY);
    }
}

// Two uses in a row with nothing else touching a predicate between them share one reload.
TEST_F(PredicateAllocationTest, UsesInARowShareOneReload) {
    IrProgram ir(info(), 1);
    livePredicates(ir, 15, false, 2);
    const std::vector<uint32_t> before = results(ir, 0x5A5Au);
    ASSERT_EQ(scmPredRegisterAlloc_exc(info()), SCM_STATUS_SUCCESS);
    uint32_t reloads = 0;
    for (const MIR_INST_EXC* p = ir.routine(0).firstMir; p != nullptr; p = p->nextInst) {
        if (p->opcodeWord == EU_MOV && p->src[0].regKind == SCM_KIND_GENERAL &&
            p->src[0].regNo >= SCM_PRED_SPILL_REG_BASE) {
            ++reloads;
            EXPECT_EQ(p->nextInst->pred[3].regNo, p->dst.regNo);
            EXPECT_EQ(p->nextInst->nextInst->pred[3].regNo, p->dst.regNo);
        }
    }
    EXPECT_EQ(reloads, 1u);
    EXPECT_EQ(results(ir, 0x5A5Au), before);
}

// ---- handing a predicate over around a reload inside a combined group -------------------------

struct BorrowCase {
    const char* name;
    bool ownPredicate;   // the other member reads p0 as its predicate, else as its source 0
    uint32_t reg;        // the predicate the other member reads
    bool branchLast;     // the group ends in a branch
    bool borrowed;
};

// A combined group [other member, U]; U reads the spilled p1. The other member's predicate is
// handed over to the borrow predicate around the group: a move before it (taking over the
// member's use record), the group reading the borrow predicate, a move back after it; the
// program computes the same.
TEST_F(PredicateAllocationTest, ReloadInsideAGroupHandsAnotherPredicateOver) {
    const uint32_t p1 = p0 + 1;
    for (const BorrowCase& c : {BorrowCase{"own predicate", true, p0, false, true},
                                {"predicate source", false, p0, false, true},
                                {"live lanes only", true, SCM_PRED_LIVE_LANES, false, false},
                                {"group ending in a branch", true, p0, true, false}}) {
        SCOPED_TRACE(c.name);
        restartProgram(8, 64);
        IrProgram ir(info(), 1);
        emit(ir, EU_MOV, pred(p0), {gpr(r0)});
        emit(ir, EU_MOV, pred(p1), {gpr(r1)});
        MIR_INST_EXC* pOther = emit(ir, EU_FMOV, gpr(r2), {c.ownPredicate ? imm(7) : pred(c.reg)});
        if (c.ownPredicate) {
            predicate(pOther, c.reg);
        }
        MIR_INST_EXC* pUse = emit(ir, EU_FMOV, gpr(r3), {imm(9)});
        predicate(pUse, p1);
        scmSetMirFlag(pOther, SCM_MIRF_BUNDLE, true);
        MIR_INST_EXC* pBranch = nullptr;
        if (c.branchLast) {
            scmSetMirFlag(pUse, SCM_MIRF_BUNDLE, true);
            pBranch = emit(ir, EU_B, {SCM_KIND_NULL, 0}, {});
        }
        analysePredicates(ir);
        const auto run = [&](uint32_t a, uint32_t b) {
            MirInterpreter interpreter;
            interpreter.set(SCM_KIND_GENERAL, r0, a);
            interpreter.set(SCM_KIND_GENERAL, r1, b);
            interpreter.set(SCM_KIND_PREDICATE, SCM_PRED_LIVE_LANES, 1);
            EXPECT_TRUE(interpreter.run(ir.routine(0).firstMir, pBranch));
            return std::vector<uint32_t>{interpreter.get(SCM_KIND_GENERAL, r2), interpreter.get(SCM_KIND_GENERAL, r3),
                                         interpreter.get(SCM_KIND_PREDICATE, p0)};
        };
        const std::vector<uint32_t> before[2] = {run(0, 5), run(3, 0)};
        const uint32_t usesBefore = uses().count;

        ASSERT_EQ(scmBorrowForPredSpill_exc(info(), pUse, p1), SCM_STATUS_SUCCESS);
        const MIR_INST_EXC* pSave = pOther->prevInst;
        EXPECT_EQ(pSave->dst.regKind == SCM_KIND_PREDICATE && pSave->dst.regNo == SCM_PRED_BORROW, c.borrowed);
        if (c.borrowed) {
            EXPECT_EQ(pSave->opcodeWord, EU_MOV);
            EXPECT_EQ(pSave->src[0].regNo, p0);
            EXPECT_EQ(c.ownPredicate ? pOther->pred[3].regNo : pOther->src[0].regNo, SCM_PRED_BORROW);
            EXPECT_EQ(pUse->nextInst->dst.regNo, p0);
            EXPECT_EQ(pUse->nextInst->src[0].regNo, SCM_PRED_BORROW);
            // The other member's use of p0 now belongs to the move, as its source 0.
            uint32_t byMove = 0, byOther = 0;
            for (uint32_t u = 0; u < uses().count; ++u) {
                byMove += uses().usages[u].useInst == pSave && uses().usages[u].useSrcIndex == 0;
                byOther += uses().usages[u].useInst == pOther;
            }
            EXPECT_EQ(byMove, 1u);
            EXPECT_EQ(byOther, 0u);
            EXPECT_EQ(uses().count, usesBefore);
        }
        EXPECT_EQ(run(0, 5), before[0]);
        EXPECT_EQ(run(3, 0), before[1]);
    }
}

// ---- combine groups that the predicate spill changes ---------------------------------------

namespace scm_resources_exc_test {
namespace {

// The members of a combo, in order: each but the last continues the combo and the group.
void combo(IrProgram& ir, std::initializer_list<MIR_INST_EXC*> members) {
    ir.bundle(members);
    for (MIR_INST_EXC* p : members) {
        scmSetMirFlag(p, SCM_MIRF_PAIR, p != *(members.end() - 1));
        scmSetMirFlag(p, SCM_MIRF_COMBO_END, p == *(members.end() - 1));
        p->schedMore[SCM_SCHED_MORE_STATIC_TYPE] = scmGetStaticType_exc(p->opcodeWord);
    }
}

// A source reading the predicate of the member before it through SFWD.
void forwardPredicate(MIR_SRC_REG& src, uint32_t reg) {
    src.regKind = SCM_KIND_SFWD;
    src.regNo = reg;
    src.savedRegType = SCM_KIND_PREDICATE;
}

bool grouped(std::initializer_list<const MIR_INST_EXC*> members) {
    for (const MIR_INST_EXC* p : members) {
        if (scmMirFlag(p, SCM_MIRF_BUNDLE) || scmMirFlag(p, SCM_MIRF_PAIR) || scmMirFlag(p, SCM_MIRF_COMBO_END) ||
            p->partner != nullptr) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Two groups meet the spilled predicate d. In the first a comparison defines it and a SEL
// reads it through SFWD: once the comparison writes a register its combo writes two, so the
// group breaks and the SEL reads d reloaded into the comparison's own fresh predicate. In the
// second a move reads d (it then reads the register itself) beside a comparison that forwards
// its predicate q to a SEL, and another comparison: the move's new read puts the group at six
// ports, so it breaks and that SEL reads q. Before the spill both groups pass their count.
// The program computes the same before the allocation and after it, on the hardware
// predicates.
TEST_F(PredicateAllocationTest, SpillInsideAGroupBreaksIt) {
    constexpr uint32_t kFirst = 0x41000000u, kSecond = 0x42000000u, kOne = 0x3F800000u, kTwo = 0x40000000u;
    const uint32_t d = p0, q = p0 + 1;
    const uint32_t rA = scmRegNo(5, 0), rB = scmRegNo(6, 0), rC = scmRegNo(7, 0);
    const uint32_t rD = scmRegNo(9, 0), rE = scmRegNo(10, 0), rF = scmRegNo(11, 0);
    program()->vecTempCounter = SCM_REG_INDEX_FIRST;
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pDefine = emit(ir, EU_FCMP, pred(d), {gpr(r1), gpr(r2), {SCM_KIND_NULL, 0}});
    pDefine->condCode = compares::kEqual;
    MIR_INST_EXC* pSelect = emit(ir, EU_SEL, gpr(r3), {imm(kFirst), imm(kSecond), imm(0)});
    forwardPredicate(pSelect->src[2], d);
    combo(ir, {pDefine, pSelect});
    MIR_INST_EXC* pUse = emit(ir, EU_FMOV, gpr(rF), {imm(7)});
    predicate(pUse, d);
    MIR_INST_EXC* pCompare = emit(ir, EU_FCMP, pred(q), {gpr(rA), gpr(rB), {SCM_KIND_NULL, 0}});
    pCompare->condCode = compares::kLess;
    MIR_INST_EXC* pChoose = emit(ir, EU_SEL, gpr(rD), {imm(kFirst), imm(kSecond), imm(0)});
    forwardPredicate(pChoose->src[2], q);
    MIR_INST_EXC* pTest = emit(ir, EU_FCMP, pred(p0 + 2), {gpr(rC), imm(kOne), {SCM_KIND_NULL, 0}});
    MIR_INST_EXC* pMove = emit(ir, EU_FMOV, gpr(rE), {pred(d), {SCM_KIND_NULL, 0}, {SCM_KIND_NULL, 0}});
    combo(ir, {pCompare, pChoose});
    combo(ir, {pTest, pMove});
    ir.bundle({pCompare, pChoose, pTest, pMove});
    analysePredicates(ir);
    for (MIR_INST_EXC* p : {pDefine, pCompare}) {
        ASSERT_EQ(scmCheckAndBreakCombine_exc(info(), p), SCM_STATUS_SUCCESS);
    }
    ASSERT_TRUE(grouped({pDefine, pSelect}) && grouped({pCompare, pChoose, pTest, pMove}));

    // A read through SFWD stands for a read of the predicate the member before it wrote, and
    // runs as one; allocated code reads the predicates its webs were given.
    const auto results = [&](uint32_t a, uint32_t b, uint32_t c, bool allocated) {
        MirInterpreter run;
        if (allocated) {
            run.mapRegisters([&](const MIR_INST_EXC* pInst, uint32_t kind, uint32_t reg, bool read) {
                const uint32_t number =
                    kind == SCM_KIND_PREDICATE
                        ? scmMirToLirNumber(info(), const_cast<MIR_INST_EXC*>(pInst), kind, reg, read ? 1 : 0)
                        : reg;
                return MirInterpreter::Location{kind, number};
            });
        }
        std::vector<MIR_SRC_REG*> forwarded;
        for (MIR_INST_EXC* p : {pSelect, pChoose}) {
            if (p->src[2].regKind == SCM_KIND_SFWD) {
                p->src[2].regKind = SCM_KIND_PREDICATE;
                forwarded.push_back(&p->src[2]);
            }
        }
        const std::pair<uint32_t, uint32_t> values[] = {{r1, a}, {r2, b}, {rA, a}, {rB, c}, {rC, c}};
        for (const auto& [reg, bits] : values) {
            run.set(SCM_KIND_GENERAL, reg, bits);
        }
        EXPECT_TRUE(run.run(ir.routine(0).firstMir));
        for (MIR_SRC_REG* pSource : forwarded) {
            pSource->regKind = SCM_KIND_SFWD;
        }
        std::vector<uint32_t> out;
        for (uint32_t reg : {r3, rD, rE, rF}) {
            out.push_back(run.has(SCM_KIND_GENERAL, reg) ? run.get(SCM_KIND_GENERAL, reg) : 0);
        }
        return out;
    };
    const uint32_t inputs[][3] = {{kOne, kOne, kTwo}, {kOne, kTwo, kOne}, {kTwo, kOne, kTwo}};
    std::vector<std::vector<uint32_t>> before;
    for (const auto& in : inputs) {
        before.push_back(results(in[0], in[1], in[2], false));
    }
    ASSERT_NE(before[0], before[1]);
    {
        ColouringRun run(info());
        run.run().nodes[run.made(pDefine, d)].nodeState |= SCM_NODE_SPILLED;
        ASSERT_EQ(scmPredRegisterSpill_exc(info(), &run.run()), SCM_STATUS_SUCCESS);
    }
    EXPECT_FALSE(grouped({pDefine, pSelect}));
    EXPECT_FALSE(grouped({pCompare, pChoose, pTest, pMove}));
    const uint32_t crf = pDefine->dst.regNo;
    EXPECT_EQ(pDefine->dst.regKind, SCM_KIND_GENERAL);
    EXPECT_EQ(crf, SCM_PRED_SPILL_REG_BASE + info()->spillSlotCount - 1);
    // The move reads the register itself; the predicated use and the SEL reload fresh predicates.
    EXPECT_EQ(pMove->src[0].regKind, SCM_KIND_GENERAL);
    EXPECT_EQ(pMove->src[0].regNo, crf);
    const uint32_t handed = pDefine->schedMore[SCM_SCHED_MORE_BREAK_PRED_NO];
    EXPECT_EQ(handed, SCM_PRED_RELOAD_FIRST + 2);
    EXPECT_GE(pUse->pred[3].regNo, SCM_PRED_RELOAD_FIRST);
    EXPECT_LT(pUse->pred[3].regNo, handed);
    EXPECT_EQ(pSelect->src[2].regKind, SCM_KIND_PREDICATE);
    EXPECT_EQ(pSelect->src[2].regNo, handed);
    const MIR_INST_EXC* pReload = pSelect->prevInst;
    ASSERT_NE(pReload, pDefine);
    EXPECT_EQ(pReload->prevInst, pDefine);
    EXPECT_EQ(pReload->dst.regKind, SCM_KIND_PREDICATE);
    EXPECT_EQ(pReload->dst.regNo, handed);
    EXPECT_EQ(pReload->src[0].regKind, SCM_KIND_GENERAL);
    EXPECT_EQ(pReload->src[0].regNo, crf);
    // The comparison that still writes its predicate is read directly.
    EXPECT_EQ(pChoose->prevInst, pCompare);
    EXPECT_EQ(pChoose->src[2].regKind, SCM_KIND_PREDICATE);
    EXPECT_EQ(pChoose->src[2].regNo, q);

    ASSERT_EQ(scmPredRegisterAlloc_exc(info()), SCM_STATUS_SUCCESS);
    for (size_t k = 0; k < std::size(inputs); ++k) {
        EXPECT_EQ(results(inputs[k][0], inputs[k][1], inputs[k][2], true), before[k]) << "inputs " << k;
    }
}

}  // namespace scm_resources_exc_test
