#include "compiler/optimize/dead_code_elimination.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/optimize/copy_propagation.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/random_mir.h"

namespace {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::IrProgram;

constexpr uint64_t kDeadCodeBit = uint64_t{1} << 4;
constexpr uint64_t kSampleSinkingBit = uint64_t{1} << 35;
constexpr uint64_t kFakeBranchBit = uint64_t{1} << 39;

// Every corpus shader in the all-ones context: the MIR computes the same right before and
// right after the step; with sample sinking off the step only deletes. (Two tests, so
// that the test shards share the corpus sweeps.)
class DeadCodeCorpusTest : public kqgtest::CompilerTest {
protected:
    void sweep(uint64_t mask) {
        context_.passMask = mask;
        const bool sinking = (mask & kSampleSinkingBit) != 0;
        kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow("dead code"), 3,
                                       [&](const std::string& file, const kqgtest::StepComparison& c) {
                                           if (!sinking) {
                                               EXPECT_LE(c.mirAfter, c.mirBefore) << file;
                                               EXPECT_EQ(c.samplesMoved, 0u) << file;
                                           }
                                       });
    }
};

TEST_F(DeadCodeCorpusTest, EveryShaderComputesTheSameAcrossTheStep) { sweep(~0ull); }

TEST_F(DeadCodeCorpusTest, WithoutSampleSinkingTheStepOnlyDeletes) { sweep(~0ull & ~kSampleSinkingBit); }

// Random structured programs with loops, calls and the random filler: the same before and
// after the pass.
class DeadCodeRandomTest : public kqgtest::RandomProgramTest {};

TEST_F(DeadCodeRandomTest, ProgramsComputeTheSameAfterThePass) {
    const uint32_t compared = sweepRandomPrograms(
        [&] {
            info()->passMask = kDeadCodeBit | kSampleSinkingBit | kFakeBranchBit;
            program()->hasCondFlow = 1;
        },
        [&](uint32_t) { return scmDeadcodeElimination_exc(info()); });
    EXPECT_GT(compared, 12u);
}

// Small programs through the pass, bit 4 alone unless a case says otherwise.
class DeadCodeTest : public kqgtest::DataflowTablesTest {
protected:
    static constexpr uint32_t o0 = 0xC7000, o1 = 0xC7004;
    static constexpr uint32_t r5 = scmRegNo(5, 0), r9 = scmRegNo(9, 0), r12 = scmRegNo(12, 0);

    int eliminate(IrProgram& ir, uint64_t mask = kDeadCodeBit) {
        ir.finish();
        buildFlow();
        info()->passMask = mask;
        return scmDeadcodeElimination_exc(info());
    }
    // SAMP of resource 1 into the register's channels of the mask, from x and y of r8.
    MIR_INST_EXC* sample(IrProgram& ir, uint32_t dst, uint32_t mask) {
        MIR_INST_EXC* p = ir.mir(EU_SAMP);
        kqgtest::fillSample(p, dst, kqgtest::regs::r8, mask);
        return p;
    }
    MIR_INST_EXC* out(IrProgram& ir, uint32_t output, uint32_t reg) { return emit(ir, EU_FMOV, gpr(output), {gpr(reg)}); }
    void ret(IrProgram& ir) { ir.mir(EU_BLR)->flowKind = SCM_FLOW_RETURN; }
};

// An output written twice: the first write goes unless something reads it between.
TEST_F(DeadCodeTest, OnlyTheOutputWriteThatReachesTheExitIsARoot) {
    for (const bool readBetween : {false, true}) {
        restartProgram(64, 2048);
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pFirst = emit(ir, EU_FMOV, gpr(o0), {imm(1)});
        if (readBetween) {
            emit(ir, EU_FADD, gpr(o1), {gpr(o0), imm(2)});
        }
        MIR_INST_EXC* pSecond = emit(ir, EU_FMOV, gpr(o0), {imm(3)});
        ret(ir);
        ASSERT_EQ(eliminate(ir), SCM_STATUS_SUCCESS);
        std::vector<uint32_t> expected = {EU_FMOV, EU_BLR};
        if (readBetween) {
            expected = {EU_FMOV, EU_FADD, EU_FMOV, EU_BLR};
        }
        EXPECT_EQ(opcodes(), expected) << "read between: " << readBetween;
        EXPECT_EQ(program()->routines[0].firstMir, readBetween ? pFirst : pSecond);
    }
}

// The general class's tables that the step before left current are taken instead of a
// build; a copy propagated into the output's read after their build makes them stale. The
// pass must then build its own: the copy has no reader left and goes (with the stale
// tables the output would still read the copy, and it would stay).
TEST_F(DeadCodeTest, KeptTablesAreNotTakenOnceAPropagatedCopyOutdatedThem) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FADD, gpr(r5), {gpr(kqgtest::regs::r2), imm(1)});
    emit(ir, EU_FMOV, gpr(r9), {gpr(r5)});
    MIR_INST_EXC* pOut = out(ir, o0, r9);
    ret(ir);
    buildTables(ir);
    program()->generalWebs = SCM_WEBS_SHARED;
    scmGeneralWebsBuilt(program());
    int changed = 0;
    ASSERT_EQ(scmLocalCopyPropBasicBlock_exc(info(), 0, SCM_BLOCK_FIRST_REAL, 0, &changed), SCM_STATUS_SUCCESS);
    scmFreeACPSet(info(), 1);
    ASSERT_EQ(changed, 1);
    ASSERT_EQ(pOut->src[0].regNo, r5);
    scmLeaveGeneralWebs(info());
    info()->passMask = kDeadCodeBit;
    ASSERT_EQ(scmDeadcodeElimination_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(opcodes(), (std::vector<uint32_t>{EU_FADD, EU_FMOV, EU_BLR}));
}

// Samples lose the channels nobody reads; ITML loses only an unused tail of its channels.
TEST_F(DeadCodeTest, ResultsNarrowToTheChannelsLiveReadersUse) {
    struct Case {
        const char* what;
        bool itml;
        std::vector<uint32_t> read;  // channels of the result copied to outputs
        uint32_t mask;               // sample: write mask after
        uint32_t repeat;             // ITML: replication count after
    };
    const Case cases[] = {
        {"sample, w unread", false, {0, 1, 2}, 0x7, 3},
        {"sample, z alone read", false, {2}, 0x4, 3},
        {"sample, x and w read", false, {0, 3}, 0x9, 3},
        {"ITML, x and z read", true, {0, 2}, 0x5, 2},
        {"ITML, x alone read", true, {0}, 0x1, 0},
        {"ITML, y and w read", true, {1, 3}, 0xA, 3},
    };
    for (const Case& c : cases) {
        restartProgram(64, 2048);
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pResult = nullptr;
        if (c.itml) {
            emit(ir, EU_FMOV, gpr(r9), {imm(0)});
            pResult = emit(ir, EU_ITML, gpr(kqgtest::regs::r4), {gpr(r9), imm(0)}, 3);
            pResult->dst.writeMask = 0xF;
        } else {
            pResult = sample(ir, kqgtest::regs::r4, 0xF);
        }
        for (const uint32_t channel : c.read) {
            out(ir, o0 + channel, kqgtest::regs::r4 + channel);
        }
        ret(ir);
        ASSERT_EQ(eliminate(ir), SCM_STATUS_SUCCESS) << c.what;
        if (c.itml) {
            EXPECT_EQ(pResult->repeatNo, c.repeat) << c.what;
            EXPECT_EQ(pResult->dst.writeMask, c.mask) << c.what;
        } else {
            EXPECT_EQ(pResult->sampleMask & 0xFu, c.mask) << c.what;
            EXPECT_EQ(pResult->sampleResource & 0xFu, c.mask) << c.what;
        }
    }
}

// A copy of a register onto itself goes even though the output that follows reads it;
// a copy that changes the value, or runs under a predicate, stays.
TEST_F(DeadCodeTest, SelfCopiesAreDeletedOthersStay) {
    struct Case {
        const char* what;
        uint32_t opcodeWord;
        uint32_t srcModifier;
        uint32_t dstModifier;
        bool predicated;
        bool deleted;
    };
    const Case cases[] = {
        {"MOV", EU_MOV, 0, 0, false, true},
        {"FMOV", EU_FMOV, 0, 0, false, true},
        {"FMOV, partial precision", EU_FMOV, 0, 2, false, true},
        {"FMOV of the negated register", EU_FMOV, 1, 0, false, false},
        {"saturating FMOV", EU_FMOV, 0, 1, false, false},
        {"predicated FMOV", EU_FMOV, 0, 0, true, false},
    };
    for (const Case& c : cases) {
        restartProgram(64, 2048);
        IrProgram ir(info(), 1);
        emit(ir, EU_FADD, gpr(kqgtest::regs::r1), {gpr(kqgtest::regs::r2), imm(1)});
        emit(ir, EU_FCMP, kqgtest::pred(kqgtest::regs::p0), {gpr(kqgtest::regs::r2), imm(0)});
        MIR_INST_EXC* pCopy = emit(ir, c.opcodeWord, gpr(kqgtest::regs::r1), {gpr(kqgtest::regs::r1)});
        pCopy->src[0].modifier = c.srcModifier;
        pCopy->dst.modifier = c.dstModifier;
        if (c.predicated) {
            predicate(pCopy, kqgtest::regs::p0);
        }
        out(ir, o0, kqgtest::regs::r1);
        ret(ir);
        ASSERT_EQ(eliminate(ir), SCM_STATUS_SUCCESS) << c.what;
        const std::vector<uint32_t> words = opcodes();
        EXPECT_EQ(std::count(words.begin(), words.end(), c.opcodeWord) == (c.opcodeWord == EU_FMOV ? 1 : 0), c.deleted)
            << c.what;
    }
}

// Nothing leaves the shader but a store and a synchronisation: arithmetic, samples and
// loads go; branches, the store with what it stores, and the synchronisation stay.
TEST_F(DeadCodeTest, WithoutOutputsOnlyBranchesSynchronisationAndMemoryEffectsStay) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FADD, gpr(kqgtest::regs::r1), {gpr(kqgtest::regs::r2), imm(1)});
    sample(ir, kqgtest::regs::r4, 0xF);
    MIR_INST_EXC* pLoad = emit(ir, EU_LDR_IND, gpr(r5), {imm(0)});
    scmSetMirFlagField(pLoad, SCM_MIRF_MEMORY_MASK, 4, 1);
    emit(ir, EU_FMOV, gpr(r9), {imm(7)});
    MIR_INST_EXC* pStore = emit(ir, EU_STR_IND, {SCM_KIND_NULL, 0}, {imm(4), gpr(r9)});
    scmSetMirFlagField(pStore, SCM_MIRF_MEMORY_MASK, 4, 1);
    emit(ir, EU_FMUL, gpr(r12), {gpr(r5), gpr(r5)});
    MIR_INST_EXC* pIf = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {gpr(kqgtest::regs::r3), imm(0)});
    pIf->flowKind = SCM_FLOW_IF_COMPARE;
    pIf->condCode = kqgtest::compares::kEqual;
    ir.newBlock();
    emit(ir, EU_SYNC, {SCM_KIND_NULL, 0}, {});
    ir.newBlock();
    MIR_INST_EXC* pJoin = ir.mir(EU_BLR);
    pJoin->flowKind = SCM_FLOW_RETURN;
    ir.branch(pIf, pJoin, SCM_FLOW_IF_COMPARE);
    ASSERT_EQ(eliminate(ir), SCM_STATUS_SUCCESS);
    EXPECT_EQ(opcodes(), (std::vector<uint32_t>{EU_FMOV, EU_STR_IND, EU_IB, EU_SYNC, EU_BLR}));
}

// A live output written in a block that a branch reaches keeps the branch and the
// instruction that computes its condition.
TEST_F(DeadCodeTest, ALiveInstructionKeepsTheBranchThatReachesItAndItsCondition) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FADD, gpr(kqgtest::regs::r0), {gpr(r5), imm(1)});
    emit(ir, EU_FADD, gpr(kqgtest::regs::r1), {gpr(r5), imm(2)});  // read by nothing
    MIR_INST_EXC* pIf = emit(ir, EU_IB, {SCM_KIND_NULL, 0}, {gpr(kqgtest::regs::r0), imm(0)});
    pIf->flowKind = SCM_FLOW_IF_COMPARE;
    pIf->condCode = kqgtest::compares::kEqual;
    ir.newBlock();
    emit(ir, EU_FMOV, gpr(o0), {imm(1)});
    ir.newBlock();
    MIR_INST_EXC* pJoin = ir.mir(EU_BLR);
    pJoin->flowKind = SCM_FLOW_RETURN;
    ir.branch(pIf, pJoin, SCM_FLOW_IF_COMPARE);
    ASSERT_EQ(eliminate(ir), SCM_STATUS_SUCCESS);
    EXPECT_EQ(opcodes(), (std::vector<uint32_t>{EU_FADD, EU_IB, EU_FMOV, EU_BLR}));
    EXPECT_EQ(program()->routines[0].firstMir->dst.regNo, kqgtest::regs::r0);
}

// A program with more definitions than the reader index leaves unindexed: each round
// writes r1 twice (the first write is overwritten unread), adds r1 into r2 and writes r3,
// which nothing reads; a compare of r2 sets p0, a copy of p0 (read as a source) sets p1,
// under which r4 is written for an output. The unread writes go; everything the outputs
// need through the general registers and through the predicates stays.
TEST_F(DeadCodeTest, InALargeProgramExactlyTheUnreadWritesGo) {
    constexpr uint32_t kRounds = 40;  // four definitions a round
    restartProgram(64, 4096);
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(kqgtest::regs::r2), {imm(0)});
    for (uint32_t k = 0; k < kRounds; ++k) {
        emit(ir, EU_FMOV, gpr(kqgtest::regs::r1), {imm(k)});
        emit(ir, EU_FMOV, gpr(kqgtest::regs::r1), {imm(k + 1)});
        emit(ir, EU_FADD, gpr(kqgtest::regs::r2), {gpr(kqgtest::regs::r2), gpr(kqgtest::regs::r1)});
        emit(ir, EU_FMOV, gpr(kqgtest::regs::r3), {imm(k)});
    }
    constexpr uint32_t p1 = kqgtest::regs::p0 + 1;
    emit(ir, EU_FCMP, kqgtest::pred(kqgtest::regs::p0), {gpr(kqgtest::regs::r2), imm(0)});
    emit(ir, EU_MOV, kqgtest::pred(p1), {kqgtest::pred(kqgtest::regs::p0)});
    emit(ir, EU_FMOV, gpr(kqgtest::regs::r4), {imm(2)});
    predicate(emit(ir, EU_FMOV, gpr(kqgtest::regs::r4), {imm(3)}), p1);
    out(ir, o0, kqgtest::regs::r2);
    out(ir, o1, kqgtest::regs::r4);
    ret(ir);
    ASSERT_EQ(eliminate(ir), SCM_STATUS_SUCCESS);
    std::vector<uint32_t> expected = {EU_FMOV};
    for (uint32_t k = 0; k < kRounds; ++k) {
        expected.insert(expected.end(), {EU_FMOV, EU_FADD});
    }
    expected.insert(expected.end(), {EU_FCMP, EU_MOV, EU_FMOV, EU_FMOV, EU_FMOV, EU_FMOV, EU_BLR});
    EXPECT_EQ(opcodes(), expected);
}

// Every allocation of the pass fails in turn: 0x80000002, and the pass holds nothing
// afterwards. The program reads predicates, an address register and the link register
// so that the webs of every class are built on need.
TEST_F(DeadCodeTest, AllocationFailuresGiveOutOfMemoryWithNothingLeft) {
    const auto make = [&] {
        restartProgram(64, 2048);
        IrProgram ir(info(), 1);
        emit(ir, EU_FCMP, kqgtest::pred(kqgtest::regs::p0), {gpr(kqgtest::regs::r2), imm(0)});
        MIR_INST_EXC* pAdd = emit(ir, EU_FADD, gpr(kqgtest::regs::r1), {gpr(kqgtest::regs::r2), imm(1)});
        predicate(pAdd, kqgtest::regs::p0);
        sample(ir, kqgtest::regs::r4, 0xF);
        out(ir, o0, kqgtest::regs::r4);
        out(ir, o1, kqgtest::regs::r1);
        ret(ir);
        ir.finish();
        buildFlow();
        info()->passMask = kDeadCodeBit;
    };
    const int status = kqgtest::failEachAllocationInTurn(
        allocator_, 200, make, [&] { return scmDeadcodeElimination_exc(info()); },
        [&](uint32_t n, int failedStatus, size_t held) {
            EXPECT_EQ(failedStatus, SCM_STATUS_OUT_OF_MEMORY) << "allocation " << n;
            scmSetRegisterAllocType_exc(info(), SCM_CLASS_GENERAL);
            scmFreeWebsDefsUsesSpace(info());
            EXPECT_EQ(program()->deadList, nullptr);
            EXPECT_EQ(program()->liveList, nullptr);
            EXPECT_LE(allocator_.liveBlocks(), held) << "allocation " << n;
        });
    EXPECT_EQ(status, SCM_STATUS_SUCCESS);
}

}  // namespace
