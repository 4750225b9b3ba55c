#include "compiler/optimize/partial_redundancy_elimination.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/scm_partial_redundancy_exc.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/random_mir.h"
#include "compiler/support/shader_versions.h"

namespace {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::IrProgram;
namespace regs = kqgtest::regs;

constexpr uint64_t kPreMaskBits = uint64_t{1} << 3 | uint64_t{1} << 6;
constexpr uint64_t kPreCopyPropagationBit = uint64_t{1} << 7;
constexpr uint32_t kPreTemporary = 4 * 22401 - 67200;
constexpr uint32_t kPreOutput = 0xC7000;

// Builds the expression table and the blocks' lazy-code-motion vectors, and expects each
// block's TRANSP and ANTLOC (its first two vectors) to hold for every expression what
// scmTestTransLocAndANTLoc says of that expression alone; the blocks that enter a loop,
// which hold the loop's summary, are left out. Frees what it built and returns the
// (block, expression) pairs compared.
uint32_t expectLocalPropertiesOfEachExpression(SCM_SHADER_INFO_EXC* pInfo, const std::string& what) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    uint32_t compared = 0;
    EXPECT_EQ(scmBuildAEBTable(pInfo), SCM_STATUS_SUCCESS) << what;
    EXPECT_EQ(scmSetInitialLazyVec(pInfo), SCM_STATUS_SUCCESS) << what;
    const uint32_t words = scmFlowWords(pProgram->aebCount) + 1;
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        std::vector<bool> entersLoop(pRoutine->blockSlots, false);
        for (uint32_t b = 0; scmIsBlock(pRoutine, b); ++b) {
            const BASIC_BLOCK& block = pRoutine->blocks[b];
            if (block.firstNested != SCM_NONE && block.preds[0] != SCM_NONE) {
                entersLoop[block.preds[0]] = true;
            }
        }
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
            const auto* pTransp = static_cast<const uint32_t*>(pRoutine->blocks[b].optimiserVectors[0]);
            if (pTransp == nullptr || entersLoop[b]) {
                continue;
            }
            for (uint32_t k = 0; k < pProgram->aebCount; ++k) {
                const AEB_EXC& entry = pProgram->aebEntries[k];
                int transp = 0;
                int antloc = 0;
                scmTestTransLocAndANTLoc(pInfo, entry.items[entry.first].inst, r, b, &transp, &antloc);
                EXPECT_EQ((pTransp[k / 32] >> (k % 32)) & 1, static_cast<uint32_t>(transp))
                    << what << ": routine " << r << " block " << b << " expression " << k;
                EXPECT_EQ((pTransp[words + k / 32] >> (k % 32)) & 1, static_cast<uint32_t>(antloc))
                    << what << ": routine " << r << " block " << b << " expression " << k;
                ++compared;
            }
        }
        for (uint32_t b = 0; scmIsBlock(pRoutine, b); ++b) {
            scmFreeCompilerMemory_exc(pInfo->compilerInfo, pRoutine->blocks[b].optimiserVectors[0]);
            pRoutine->blocks[b].optimiserVectors[0] = nullptr;
        }
    }
    scmFreeAEBSet(pInfo);
    return compared;
}

// Every corpus shader in the all-ones context: the MIR computes the same right before and
// right after the step that runs local CSE and partial-redundancy elimination.
class PartialRedundancyCorpusTest : public kqgtest::CompilerTest {};

TEST_F(PartialRedundancyCorpusTest, EveryShaderComputesTheSameAcrossTheStep) {
    context_.passMask = ~0ull;
    kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow("webs"), 5);
}

// Small programs through the pass, in a vertex shader of version 3.0 with bits 3 and 6
// (and 7 where a case says so).
class PartialRedundancyTest : public kqgtest::DataflowTablesTest {
protected:
    void start(uint32_t version = kqgtest::VS30) {
        info()->shaderVersion = version;
        program()->vecTempCounter = 22400;
    }
    int eliminate(IrProgram& ir, uint64_t mask = kPreMaskBits) {
        ir.finish();
        buildFlow();
        info()->passMask = mask;
        return scmPartialRedund_exc(info());
    }
    MIR_INST_EXC* add(IrProgram& ir, uint32_t dst, uint32_t a = regs::r2, uint32_t b = regs::r3) {
        return emit(ir, EU_FADD, gpr(dst), {gpr(a), gpr(b)});
    }
    MIR_INST_EXC* out(IrProgram& ir, uint32_t output, uint32_t reg) { return emit(ir, EU_FMOV, gpr(output), {gpr(reg)}); }
    MIR_INST_EXC* ifBranch(IrProgram& ir) {
        MIR_INST_EXC* pIf = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {gpr(regs::r8), imm(0)});
        pIf->flowKind = SCM_FLOW_IF_COMPARE;
        pIf->condCode = kqgtest::compares::kEqual;
        return pIf;
    }
    MIR_INST_EXC* elseBranch(IrProgram& ir) {
        MIR_INST_EXC* pElse = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {imm(0), imm(0)});
        pElse->flowKind = SCM_FLOW_ELSE;
        pElse->condCode = kqgtest::compares::kAlways;
        ir.newBlock();
        return pElse;
    }
    void ret(IrProgram& ir) { ir.mir(EU_BLR)->flowKind = SCM_FLOW_RETURN; }

    // The diamond whose arms and join compute r2 + r3, built with its flow graph.
    void buildAddDiamond() {
        start();
        IrProgram ir(info(), 1);
        diamond(ir, [&](IrProgram& p, int which) { return add(p, which == 0 ? regs::r1 : regs::r0); });
        out(ir, kPreOutput, regs::r0);
        ret(ir);
        ir.finish();
        buildFlow();
    }

    // A diamond: `arm(ir, 0)` in the then arm, `arm(ir, 1)` in the else arm, `arm(ir, 2)`
    // in the join; the arm returns its first instruction.
    template <typename Arm>
    void diamond(IrProgram& ir, Arm arm) {
        MIR_INST_EXC* pIf = ifBranch(ir);
        arm(ir, 0);
        MIR_INST_EXC* pElse = elseBranch(ir);
        ir.branch(pIf, arm(ir, 1), SCM_FLOW_IF_COMPARE);
        ir.newBlock();
        ir.branch(pElse, arm(ir, 2), SCM_FLOW_ELSE);
    }
};

// The diamond of the edge cases: both arms and the join compute r2 + r3. The arms compute
// it into the temporary and copy it to their own register; the join copies the temporary.
TEST_F(PartialRedundancyTest, TheJoinCopiesWhatBothArmsComputed) {
    start();
    IrProgram ir(info(), 1);
    std::vector<MIR_INST_EXC*> adds;
    diamond(ir, [&](IrProgram& p, int which) {
        adds.push_back(add(p, which == 0 ? regs::r1 : which == 1 ? regs::r4 : regs::r0));
        return adds.back();
    });
    out(ir, kPreOutput, regs::r0);
    ret(ir);
    ASSERT_EQ(eliminate(ir), SCM_STATUS_SUCCESS);
    for (MIR_INST_EXC* pArm : {adds[0], adds[1]}) {
        EXPECT_EQ(pArm->opcodeWord, EU_FADD);
        EXPECT_EQ(pArm->dst.regNo, kPreTemporary);
        ASSERT_EQ(pArm->nextInst->opcodeWord, EU_FMOV);
        EXPECT_EQ(pArm->nextInst->src[0].regNo, kPreTemporary);
    }
    EXPECT_EQ(adds[0]->nextInst->dst.regNo, regs::r1);
    EXPECT_EQ(adds[1]->nextInst->dst.regNo, regs::r4);
    EXPECT_EQ(adds[2]->opcodeWord, EU_FMOV);
    EXPECT_EQ(adds[2]->dst.regNo, regs::r0);
    EXPECT_EQ(adds[2]->src[0].regNo, kPreTemporary);
    EXPECT_EQ(program()->aebEntries, nullptr);
}

// Programs the pass leaves as they are: a shader of major version 1, a program of one
// block, and an expression computed once on a straight path.
TEST_F(PartialRedundancyTest, SomeProgramsAreLeftAlone) {
    struct Case {
        const char* what;
        uint32_t version;
        int shape;  // 0 the diamond, 1 one block, 2 one computation before an if
    };
    const Case cases[] = {
        {"major version 1", 0xFFFE0101, 0},
        {"one block", kqgtest::VS30, 1},
        {"one computation on a straight path", kqgtest::VS30, 2},
    };
    for (const Case& c : cases) {
        restartProgram(64, 2048);
        start(c.version);
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pKept = nullptr;
        if (c.shape == 0) {
            diamond(ir, [&](IrProgram& p, int which) {
                MIR_INST_EXC* pAdd = add(p, which == 0 ? regs::r1 : regs::r0);
                pKept = pKept != nullptr ? pKept : pAdd;
                return pAdd;
            });
        } else if (c.shape == 1) {
            pKept = add(ir, regs::r1);
            add(ir, regs::r0);
        } else {
            pKept = add(ir, regs::r1);
            MIR_INST_EXC* pIf = ifBranch(ir);
            ir.newBlock();
            ir.branch(pIf, out(ir, kPreOutput, regs::r1), SCM_FLOW_IF_COMPARE);
        }
        out(ir, kPreOutput, regs::r0);
        ret(ir);
        ir.finish();
        buildFlow();
        const std::vector<uint32_t> before = opcodes();
        info()->passMask = kPreMaskBits | kPreCopyPropagationBit;
        ASSERT_EQ(scmPartialRedund_exc(info()), SCM_STATUS_SUCCESS) << c.what;
        EXPECT_EQ(opcodes(), before) << c.what;
        EXPECT_EQ(pKept->opcodeWord, EU_FADD) << c.what;
        EXPECT_EQ(pKept->dst.regNo, regs::r1) << c.what;
    }
}

// A loop whose body computes r2 + r3, neither written in the loop: the computation moves
// in front of the loop and the body copies the temporary.
TEST_F(PartialRedundancyTest, LoopInvariantComputationsMoveIntoThePreHeader) {
    start();
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(regs::r2), {imm(0x3F800000)});
    ir.newBlock();
    MIR_INST_EXC* pLoop = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {imm(0), imm(0)});
    pLoop->flowKind = SCM_FLOW_LOOP;
    pLoop->condCode = kqgtest::compares::kNever;
    ir.newBlock();
    MIR_INST_EXC* pBody = add(ir, regs::r1);
    emit(ir, EU_FADD, gpr(regs::r4), {gpr(regs::r4), gpr(regs::r1)});
    MIR_INST_EXC* pBack = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {gpr(regs::r4), imm(0)});
    pBack->flowKind = SCM_FLOW_LOOP_END;
    pBack->condCode = kqgtest::compares::kLess;
    ir.branch(pBack, pLoop, SCM_FLOW_LOOP_END);
    ir.newBlock();
    MIR_INST_EXC* pAfter = out(ir, kPreOutput, regs::r4);
    ir.branch(pLoop, pAfter, SCM_FLOW_LOOP);
    ret(ir);
    ASSERT_EQ(eliminate(ir), SCM_STATUS_SUCCESS);
    EXPECT_EQ(pBody->opcodeWord, EU_FMOV);
    EXPECT_EQ(pBody->src[0].regNo, kPreTemporary);
    MIR_INST_EXC* pPlaced = pLoop->prevInst;
    ASSERT_EQ(pPlaced->opcodeWord, EU_FADD);
    EXPECT_EQ(pPlaced->dst.regNo, kPreTemporary);
    EXPECT_EQ(pPlaced->src[0].regNo, regs::r2);
    EXPECT_EQ(pPlaced->src[1].regNo, regs::r3);
    EXPECT_EQ(pBack->branchTarget, pLoop) << "the loop goes on at its head, not at the placed computation";
}

// The edges into a block that ends in a two-way branch, from a block with two
// predecessors, get a block of their own; a loop header gets a pre-header that takes the
// entries from outside the loop.
TEST_F(PartialRedundancyTest, EdgesAreSplitAndLoopsGetPreHeaders) {
    start();
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pIf = ifBranch(ir);  // block 2
    add(ir, regs::r1);                 // block 3
    ir.newBlock();
    ir.branch(pIf, add(ir, regs::r0), SCM_FLOW_IF_COMPARE);  // block 4, two predecessors
    ir.newBlock();
    MIR_INST_EXC* pLoop = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {imm(0), imm(0)});  // block 5, two successors
    pLoop->flowKind = SCM_FLOW_LOOP;
    pLoop->condCode = kqgtest::compares::kNever;
    ir.newBlock();
    add(ir, regs::r4);  // block 6
    MIR_INST_EXC* pBack = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {gpr(regs::r4), imm(0)});
    pBack->flowKind = SCM_FLOW_LOOP_END;
    pBack->condCode = kqgtest::compares::kLess;
    ir.branch(pBack, pLoop, SCM_FLOW_LOOP_END);
    ir.newBlock();
    ir.branch(pLoop, out(ir, kPreOutput, regs::r4), SCM_FLOW_LOOP);  // block 7
    ret(ir);
    ir.finish();
    buildFlow();
    ROUTINE_EXC& routine = program()->routines[0];
    const uint32_t split = routine.blockCount + SCM_BLOCK_FIRST_REAL;
    const uint32_t preHeader = split + 1;
    ASSERT_EQ(routine.blocks[4].succ[0], 5u);
    ASSERT_NE(routine.blocks[5].firstNested, SCM_NONE) << "block 5 heads the loop";
    ASSERT_EQ(scmCriticalEdgeElimination_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_NE(program()->progFlags & SCM_PROG_FLOW_CHANGED, 0);
    ASSERT_EQ(routine.blockCount + SCM_BLOCK_FIRST_REAL, preHeader + 1);
    const BASIC_BLOCK* pBlocks = routine.blocks;
    // A block on the edge 4 -> 5, then a block in front of the loop, entered from it.
    EXPECT_EQ(pBlocks[4].succ[0], split);
    EXPECT_EQ(pBlocks[split].preds[0], 4u);
    EXPECT_EQ(pBlocks[split].succ[0], preHeader);
    EXPECT_EQ(pBlocks[preHeader].succ[0], 5u);
    EXPECT_EQ(pBlocks[5].preds[0], preHeader);
    bool backEdge = false;
    for (const uint32_t p : pBlocks[5].preds) {
        EXPECT_NE(p, 4u);
        EXPECT_NE(p, split);
        backEdge = backEdge || p == 6u;
    }
    EXPECT_TRUE(backEdge) << "the loop's own edge stays";
    EXPECT_EQ(pBlocks[preHeader + 1].valid, 0) << "the array still ends after the last block";
}

// Two single-channel expressions a channel apart take two channels of one temporary.
TEST_F(PartialRedundancyTest, ChannelNeighboursShareATemporary) {
    start();
    IrProgram ir(info(), 1);
    std::vector<MIR_INST_EXC*> joins;
    diamond(ir, [&](IrProgram& p, int which) {
        const uint32_t dst = which == 0 ? regs::r1 : which == 1 ? regs::r4 : regs::r0;
        MIR_INST_EXC* pX = add(p, dst);
        MIR_INST_EXC* pY = add(p, dst + 1, regs::r2 + 1, regs::r3 + 1);
        if (which == 2) {
            joins = {pX, pY};
        }
        return pX;
    });
    out(ir, kPreOutput, regs::r0);
    ret(ir);
    ASSERT_EQ(eliminate(ir), SCM_STATUS_SUCCESS);
    ASSERT_EQ(joins[0]->opcodeWord, EU_FMOV);
    ASSERT_EQ(joins[1]->opcodeWord, EU_FMOV);
    EXPECT_EQ(joins[0]->src[0].regNo, kPreTemporary);
    EXPECT_EQ(joins[1]->src[0].regNo, kPreTemporary + 1);
}

// Without bit 7 the pass makes exactly one run of lazy code motion: as many allocations
// as the edge splitting and one run make on the same program.
TEST_F(PartialRedundancyTest, WithoutCopyPropagationOneRunIsMade) {
    uint32_t calls[2] = {0, 0};
    for (const bool whole : {true, false}) {
        restartProgram(64, 2048);
        buildAddDiamond();
        info()->passMask = kPreMaskBits;
        const uint32_t first = allocator_.calls();
        if (whole) {
            ASSERT_EQ(scmPartialRedund_exc(info()), SCM_STATUS_SUCCESS);
        } else {
            int changed = 0, rebuild = 0;
            ASSERT_EQ(scmCriticalEdgeElimination_exc(info()), SCM_STATUS_SUCCESS);
            ASSERT_EQ(scmLazyCodeMotion_exc(info(), &changed, &rebuild), SCM_STATUS_SUCCESS);
            EXPECT_EQ(changed, 1);
        }
        calls[whole ? 0 : 1] = allocator_.calls() - first;
    }
    EXPECT_EQ(calls[0], calls[1]);
}

// A store to an indexable temporary before a load of it in a block keeps the load where it
// is, even though the same load ran in the block before: it reads what was stored.
TEST_F(PartialRedundancyTest, AStoreBeforeALoadKeepsTheLoad) {
    start();
    IrProgram ir(info(), 1);
    constexpr uint32_t kAddress = regs::r8 + 1;
    const auto load = [&](uint32_t dst) { return emit(ir, EU_ITML, gpr(dst), {gpr(kAddress), imm(0)}); };
    emit(ir, EU_FMOV, gpr(kAddress), {imm(0)});
    load(regs::r1);
    MIR_INST_EXC* pIf = ifBranch(ir);
    MIR_INST_EXC* pStore = emit(ir, EU_ITMS, gpr(kAddress), {gpr(regs::r3), imm(0)});
    MIR_INST_EXC* pReload = load(regs::r4);
    ir.newBlock();
    ir.branch(pIf, out(ir, kPreOutput, regs::r1), SCM_FLOW_IF_COMPARE);
    out(ir, kPreOutput + 1, regs::r4);
    ret(ir);
    ASSERT_EQ(eliminate(ir), SCM_STATUS_SUCCESS);
    EXPECT_EQ(pStore->nextInst, pReload);
    EXPECT_EQ(pReload->opcodeWord, EU_ITML);
    EXPECT_EQ(pReload->dst.regNo, regs::r4);
}

// What touches memory or flags is no value to reuse: an equal atomic, shared-memory write,
// carry-setting add or UAV load in an if arm and in the join after it stays in the join
// (a load also when a store to its address lies between). An add is the control.
TEST_F(PartialRedundancyTest, OnlyValuesAreReusedAcrossTheIf) {
    struct Case {
        const char* what;
        uint32_t opcodeWord;
        bool loadStoreLoad;
        bool carry;
        bool reused;
    };
    const Case cases[] = {
        {"an add", EU_FADD, false, false, true},
        {"an atomic", EU_GM_REDUI, false, false, false},
        {"a shared-memory write", EU_SM_WR_IND, false, false, false},
        {"a carry-setting add", EU_IADD, false, true, false},
        {"a load, a store to its address, a load", EU_LDR_IND, true, false, false},
    };
    const kqgtest::MirOperand none{SCM_KIND_NULL, 0};
    for (const Case& c : cases) {
        restartProgram(64, 2048);
        start();
        IrProgram ir(info(), 1);
        const bool writes = c.opcodeWord != EU_SM_WR_IND;
        const auto make = [&](uint32_t dst) {
            MIR_INST_EXC* p = emit(ir, c.opcodeWord, writes ? gpr(dst) : none, {gpr(regs::r8 + 1), gpr(regs::r2)});
            scmSetMirFlag(p, SCM_MIRF_SETS_CC, c.carry);
            return p;
        };
        if (c.loadStoreLoad) {
            make(regs::r3);
        }
        MIR_INST_EXC* pIf = ifBranch(ir);
        MIR_INST_EXC* pArm = c.loadStoreLoad ? emit(ir, EU_STR_IND, none, {gpr(regs::r8 + 1), gpr(regs::r4)})
                                             : make(regs::r1);
        ir.newBlock();
        MIR_INST_EXC* pJoin = make(regs::r0);
        ir.branch(pIf, pJoin, SCM_FLOW_IF_COMPARE);
        out(ir, kPreOutput, regs::r0);
        out(ir, kPreOutput + 1, regs::r1);
        ret(ir);
        ASSERT_EQ(eliminate(ir, kPreMaskBits | kPreCopyPropagationBit), SCM_STATUS_SUCCESS) << c.what;
        EXPECT_EQ(pJoin->opcodeWord == EU_FMOV, c.reused) << c.what;
        if (!c.reused) {
            EXPECT_EQ(pArm->opcodeWord, c.loadStoreLoad ? EU_STR_IND : c.opcodeWord) << c.what;
        }
    }
}

// The first run places the add of an if arm and its join before the if and leaves the arm
// computing it again; only the runs after copy propagation make the arm a copy too. Without
// bit 7 the arm keeps its add.
TEST_F(PartialRedundancyTest, LaterRunsReuseWhatTheFirstPlaced) {
    for (const bool copies : {false, true}) {
        restartProgram(64, 2048);
        start();
        IrProgram ir(info(), 1);
        const auto add = [&](uint32_t dst) { return emit(ir, EU_FADD, gpr(dst), {gpr(regs::r8 + 1), gpr(regs::r2)}); };
        MIR_INST_EXC* pIf = ifBranch(ir);
        MIR_INST_EXC* pArm = add(regs::r1);
        ir.newBlock();
        MIR_INST_EXC* pJoin = add(regs::r0);
        ir.branch(pIf, pJoin, SCM_FLOW_IF_COMPARE);
        out(ir, kPreOutput, regs::r0);
        out(ir, kPreOutput + 1, regs::r1);
        ret(ir);
        const uint64_t mask = copies ? kPreMaskBits | kPreCopyPropagationBit : kPreMaskBits;
        ASSERT_EQ(eliminate(ir, mask), SCM_STATUS_SUCCESS) << copies;
        EXPECT_EQ(pJoin->opcodeWord, EU_FMOV) << copies;
        EXPECT_EQ(pArm->opcodeWord, copies ? EU_FMOV : EU_FADD) << copies;
    }
}

// Each block's local properties come from one walk of its instructions; they are what
// each expression alone gives. The entry block (decided by the last kill after the first
// computation) and the arms hold the kills that reach groups of expressions: a store to an
// indexable temporary (every load of one) and a general write (every relatively indexed
// read), besides plain channel kills before and after equal computations.
TEST_F(PartialRedundancyTest, OneWalkOfABlockGivesEachExpressionsLocalProperties) {
    start();
    IrProgram ir(info(), 1);
    const auto relativeAdd = [&](IrProgram& p, uint32_t dst) {
        return emit(p, EU_FADD, gpr(dst), {{SCM_KIND_REG_INDEXED, regs::r8}, gpr(regs::r3)});
    };
    const auto spill = [&](IrProgram& p, bool store) {
        kqgtest::fillCallSpill(emit(p, EU_FMOV, gpr(regs::r0), {gpr(regs::r0)}), store);
    };
    add(ir, regs::r0);
    relativeAdd(ir, regs::r1);
    spill(ir, false);
    emit(ir, EU_FMOV, gpr(regs::r2), {gpr(regs::r4)});
    relativeAdd(ir, regs::r4);
    spill(ir, true);
    diamond(ir, [&](IrProgram& p, int which) {
        MIR_INST_EXC* pFirst = nullptr;
        if (which == 0) {
            pFirst = emit(p, EU_FMOV, gpr(regs::r3), {gpr(regs::r4)});
            add(p, regs::r0);
            spill(p, true);
            spill(p, false);
        } else if (which == 1) {
            pFirst = relativeAdd(p, regs::r1);
            add(p, regs::r1);
            spill(p, false);
            emit(p, EU_FMOV, gpr(regs::r2), {gpr(regs::r0)});
        } else {
            pFirst = add(p, regs::r0);
        }
        return pFirst;
    });
    out(ir, kPreOutput, regs::r0);
    ret(ir);
    ir.finish();
    buildFlow();
    EXPECT_EQ(program()->routines[0].blocks[SCM_BLOCK_FIRST_REAL].initialMark, 1);
    EXPECT_GT(expectLocalPropertiesOfEachExpression(info(), "the fixture"), 0u);
}

// Every allocation of the pass fails in turn: 0x80000002, and the pass holds nothing
// afterwards.
TEST_F(PartialRedundancyTest, AllocationFailuresGiveOutOfMemoryWithNothingLeft) {
    const auto make = [&] {
        restartProgram(64, 2048);
        buildAddDiamond();
        info()->passMask = kPreMaskBits | kPreCopyPropagationBit;
    };
    const int status = kqgtest::failEachAllocationInTurn(
        allocator_, 300, make, [&] { return scmPartialRedund_exc(info()); },
        [&](uint32_t n, int failedStatus, size_t held) {
            EXPECT_EQ(failedStatus, SCM_STATUS_OUT_OF_MEMORY) << "allocation " << n;
            EXPECT_EQ(program()->aebEntries, nullptr) << "allocation " << n;
            const ROUTINE_EXC& routine = program()->routines[0];
            for (uint32_t b = 0; b < routine.blockSlots && routine.blocks[b].valid; ++b) {
                EXPECT_EQ(routine.blocks[b].optimiserVectors[0], nullptr) << "allocation " << n;
            }
            EXPECT_LE(allocator_.liveBlocks(), held) << "allocation " << n;
        });
    EXPECT_EQ(status, SCM_STATUS_SUCCESS);
}

// Random structured programs with loops, calls and the random filler compute the same
// before and after the pass.
class PartialRedundancyRandomTest : public kqgtest::RandomProgramTest {};

// Random structured programs (not run), with the edges split and the pre-headers added as
// the pass does first: each block's local properties are what each expression alone gives.
TEST_F(PartialRedundancyRandomTest, OneWalkOfABlockGivesEachExpressionsLocalProperties) {
    uint32_t compared = 0;
    for (uint32_t seed = 1; seed <= kRandomPrograms && buildRandomProgram(seed); ++seed) {
        info()->shaderVersion = kqgtest::VS30;
        ASSERT_EQ(scmCriticalEdgeElimination_exc(info()), SCM_STATUS_SUCCESS) << "seed " << seed;
        compared += expectLocalPropertiesOfEachExpression(info(), "seed " + std::to_string(seed));
    }
    EXPECT_GT(compared, 0u);
}

TEST_F(PartialRedundancyRandomTest, ProgramsComputeTheSameAfterThePass) {
    const uint32_t compared = sweepRandomPrograms(
        [&] {
            info()->shaderVersion = kqgtest::VS30;
            program()->vecTempCounter = 22400;
            info()->passMask = kPreMaskBits | kPreCopyPropagationBit;
        },
        [&](uint32_t) { return scmPartialRedund_exc(info()); });
    EXPECT_GT(compared, 12u);
}

}  // namespace
