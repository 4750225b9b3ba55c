/*
 * Checks where the resolution pass inserts self-moves, moves of a register onto itself that make
 * the shader wait for an outstanding sample. Most tests build a program, allocate its registers,
 * run resolve() and look at the moves found in the instruction list, judging them by the
 * instruction that follows and the register they name. Tests that need fixed hardware registers
 * skip allocation. The last one bypasses the pass and feeds its check buffer directly, after
 * building the definition table the buffer refers to.
 */
#include "compiler/ir/long_latency_resolution.h"

#include <gtest/gtest.h>

#include <vector>

#include "compiler/ir/long_latency_definitions.h"
#include "compiler/support/long_latency_fixture.h"

namespace {

using namespace kqgtest;
using namespace kqgtest::regs;

constexpr uint32_t r5 = scmRegNo(5, 0), r6 = scmRegNo(6, 0), r7 = scmRegNo(7, 0), r9 = scmRegNo(9, 0);

class DRResolutionTest : public LongLatencyTest {
protected:
    // The self-moves the pass inserted, in list order.
    std::vector<MIR_INST_EXC*> selfMoves() {
        std::vector<MIR_INST_EXC*> moves;
        for (MIR_INST_EXC* p : listed()) {
            // The kind is compared too, since equal numbers of different kinds are different
            // registers. The FMOVs the tests emit use another opcode and are not counted.
            if (p->opcodeWord == EU_MOV && p->dst.regNo == p->src[0].regNo && p->dst.regKind == p->src[0].regKind) {
                moves.push_back(p);
            }
        }
        return moves;
    }
    // A failing ASSERT leaves only this helper, so the calling test carries on with its own
    // checks.
    void resolve() { ASSERT_EQ(scmDRResolvedAalysis_exc(info(), 1), SCM_STATUS_SUCCESS); }
    MIR_INST_EXC* blr(IrProgram& ir) {
        MIR_INST_EXC* p = emit(ir, EU_BLR, {SCM_KIND_NULL, 0}, {});
        p->flowKind = SCM_FLOW_RETURN;
        return p;
    }
};

TEST_F(DRResolutionTest, GroupWaitingOnTwoSamplesGetsOneMoveForTheHigherOperand) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r1), {imm(0x3F000000)}, 1);
    MIR_INST_EXC* pFirst = sample(ir, r4, r1);
    MIR_INST_EXC* pSecond = sample(ir, r8, r1);
    // Four channels read, so that no result channel dies unread and is overwritten.
    MIR_INST_EXC* pSame = emit(ir, EU_FADD, gpr(r5), {gpr(r4), gpr(r4)}, 3);
    // pSame names one sample twice and needs no help. pBoth depends on two samples, and the
    // expected move is for r8, its second operand.
    MIR_INST_EXC* pBoth = emit(ir, EU_FADD, gpr(r6), {gpr(r4), gpr(r8)}, 3);
    emit(ir, EU_FADD, gpr(r7), {gpr(r5), gpr(r6)}, 3);
    blr(ir);
    allocate(ir);
    resolve();
    const std::vector<MIR_INST_EXC*> moves = selfMoves();
    ASSERT_EQ(moves.size(), 1u) << "reading two results of one sample needs none";
    EXPECT_EQ(moves[0]->nextInst, pBoth);
    EXPECT_EQ(pSame->nextInst, moves[0]);
    EXPECT_EQ(scmRegQuad(moves[0]->dst.regNo), scmRegQuad(pSecond->dst.regNo));
    // Without different registers for the two samples, the check above could not tell which of
    // them the move waits on.
    EXPECT_NE(scmRegQuad(pFirst->dst.regNo), scmRegQuad(pSecond->dst.regNo));
    EXPECT_EQ(moves[0]->src[0].chanSel & 0x1E, 0x02);
}

TEST_F(DRResolutionTest, SplitChannelsOfOneRegisterBecomeOneMove) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r1), {imm(0x3F000000)}, 1);
    sample(ir, r8, r1);
    MIR_INST_EXC* pLater = sample(ir, r4, r1);
    MIR_INST_EXC* pReader = emit(ir, EU_FADD, gpr(r5), {gpr(r8), gpr(r4)});
    blr(ir);
    allocate(ir);
    resolve();
    const std::vector<MIR_INST_EXC*> moves = selfMoves();
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0]->nextInst, pReader);
    EXPECT_EQ(moves[0]->dst.regNo, scmRegQuad(pLater->dst.regNo));
    // repeatNo counts the repeats after the first execution, so 3 means one instruction covering
    // channels 0 to 3, starting at the register's first channel.
    EXPECT_EQ(moves[0]->repeatNo, 3u) << "four channels of one register";
}

TEST_F(DRResolutionTest, EarlierSampleAlreadyWaitedOnThroughALaterOneNeedsNoMove) {
    for (bool waited : {false, true}) {
        SCOPED_TRACE(waited ? "waited through the later sample" : "not waited");
        restartProgram(64, 2048);
        IrProgram ir(info(), 1);
        emit(ir, EU_FMOV, gpr(r1), {imm(0x3F000000)}, 1);
        MIR_INST_EXC* pEarly = sample(ir, r4, r1);
        sample(ir, r8, r1);
        // The only difference between the two runs. Reading r8 waits on the sample issued after
        // r4's, which covers r4 too, so pReader needs no move for it. Reading r1 waits on nothing
        // and leaves r4 outstanding.
        emit(ir, EU_FADD, gpr(r5), {waited ? gpr(r8) : gpr(r1), imm(1)});
        sample(ir, r2, r1);
        MIR_INST_EXC* pReader = emit(ir, EU_FADD, gpr(r6), {gpr(r2), gpr(r4)});
        // Reads r8 in both runs, so its sample is never an unread result that would need a wait of
        // its own at the end.
        emit(ir, EU_FADD, gpr(r7), {gpr(r5), gpr(r8)});
        blr(ir);
        allocate(ir);
        resolve();
        const std::vector<MIR_INST_EXC*> moves = selfMoves();
        size_t beforeReader = 0;
        for (MIR_INST_EXC* p : moves) {
            // Moves placed elsewhere or for other samples are legitimate and left out of the
            // count.
            beforeReader += p->nextInst == pReader && scmRegQuad(p->dst.regNo) == scmRegQuad(pEarly->dst.regNo);
        }
        EXPECT_EQ(beforeReader, waited ? 0u : 1u);
    }
}

// As the test above, with the wait through the later sample in the second member of a
// group: each member's own reads count.
TEST_F(DRResolutionTest, WaitInALaterMemberOfAGroupCoversTheEarlierSample) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r1), {imm(0x3F000000)}, 1);
    MIR_INST_EXC* pEarly = sample(ir, r4, r1);
    sample(ir, r8, r1);
    MIR_INST_EXC* pLead = emit(ir, EU_FADD, gpr(r5), {gpr(r1), imm(1)});
    // The flag joins this add with the next one into a group. The lead reads no sample, so the
    // wait on r8 comes from the second member alone.
    scmSetMirFlag(pLead, SCM_MIRF_BUNDLE, true);
    emit(ir, EU_FADD, gpr(r6), {gpr(r8), imm(1)});
    sample(ir, r2, r1);
    MIR_INST_EXC* pReader = emit(ir, EU_FADD, gpr(r7), {gpr(r2), gpr(r4)});
    emit(ir, EU_FADD, gpr(r9), {gpr(r5), gpr(r6)});
    emit(ir, EU_FADD, gpr(r9), {gpr(r9), gpr(r7)});
    emit(ir, EU_FADD, gpr(r9), {gpr(r9), gpr(r8)});
    blr(ir);
    allocate(ir);
    resolve();
    for (MIR_INST_EXC* p : selfMoves()) {
        EXPECT_FALSE(p->nextInst == pReader && scmRegQuad(p->dst.regNo) == scmRegQuad(pEarly->dst.regNo))
            << "the group's second member waited on the later sample";
    }
}

// Registers by hardware number here: no later write may take the unread result's register.
TEST_F(DRResolutionTest, ResultNeverReadWaitsBeforeEveryEndOfTheMainRoutine) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pSample = emit(ir, EU_SAMP, {16, 40}, {{16, 100}}, 3);
    // Mask 0x6 delivers channels 1 and 2, that is registers 41 and 42. Waiting on one of them is
    // enough, so a single-channel move of 41 is expected before each of the two returns.
    pSample->sampleMask = 0x6;
    MIR_INST_EXC* pBranch = emit(ir, EU_B, {SCM_KIND_NULL, 0}, {pred(p0)});
    pBranch->condCode = 1;
    ir.newBlock();
    emit(ir, EU_FADD, {16, 60}, {{16, 100}, imm(1)});
    MIR_INST_EXC* pEndA = blr(ir);
    ir.newBlock();
    MIR_INST_EXC* pTarget = emit(ir, EU_FADD, {16, 64}, {{16, 100}, imm(2)});
    MIR_INST_EXC* pEndB = blr(ir);
    ir.branch(pBranch, pTarget);
    ir.finish();
    buildFlow();
    resolve();
    std::vector<MIR_INST_EXC*> moves = selfMoves();
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[0]->nextInst, pEndA);
    EXPECT_EQ(moves[1]->nextInst, pEndB);
    for (MIR_INST_EXC* p : moves) {
        EXPECT_EQ(p->dst.regNo, 41u) << "the sample's first delivered channel";
        EXPECT_EQ(p->dst.regKind, 16u);
        EXPECT_EQ(p->repeatNo, 0u);
    }
}

TEST_F(DRResolutionTest, ShaderWithoutLongLatencyOperationsIsUnchanged) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FMOV, gpr(r1), {imm(0x3F000000)}, 1);
    emit(ir, EU_FADD, gpr(r9), {gpr(r1), gpr(r1)}, 1);
    blr(ir);
    allocate(ir);
    const std::vector<MIR_INST_EXC*> before = listed();
    resolve();
    // Compares instruction addresses in order, so an insertion, removal or reordering fails here,
    // but a changed field does not.
    EXPECT_EQ(listed(), before);
}

TEST_F(DRResolutionTest, FullCheckBufferResolvesFurtherDependencesAtOnce) {
    IrProgram ir(info(), 1);
    // Each sample yields four definitions, so this is one sample more than it takes to fill the
    // buffer, and the last sample's definitions find no room.
    constexpr uint32_t kSamples = SCM_DR_CHECKS / 4 + 1;
    for (uint32_t i = 0; i < kSamples; ++i) {
        MIR_INST_EXC* p = emit(ir, EU_SAMP, {16, 4 * i}, {{16, 200}}, 3);
        p->sampleMask = 0xF;
    }
    MIR_INST_EXC* pReader = emit(ir, EU_FADD, gpr(r5), {gpr(r1), gpr(r2)});
    ir.finish();
    ASSERT_EQ(scmBuildDRDefsTable_exc(info(), 0, 0), SCM_STATUS_SUCCESS);
    ASSERT_EQ(program()->drDefs.count, 4 * kSamples);
    std::vector<DRDEPENDENCE_CHECK> checks(SCM_DR_CHECKS);
    uint32_t count = 0;
    for (uint32_t d = 0; d < SCM_DR_CHECKS; ++d) {
        ASSERT_EQ(scmUpdateDRCheck_exc(info(), d, pReader, 0, 0, 1, 0, checks.data(), &count), SCM_STATUS_SUCCESS);
    }
    // Definition 3 is already in the full buffer and SCM_NONE stands for no definition, so neither
    // needs a free entry and both succeed.
    EXPECT_EQ(scmUpdateDRCheck_exc(info(), 3, pReader, 1, 0, 1, 0, checks.data(), &count), SCM_STATUS_SUCCESS);
    EXPECT_EQ(scmUpdateDRCheck_exc(info(), SCM_NONE, pReader, 1, 0, 1, 0, checks.data(), &count), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(selfMoves().empty()) << "known and missing definitions add nothing";

    // Index SCM_DR_CHECKS + 1 is channel 1 of the last sample. With no entry left, the move goes
    // in directly before the reader and the count stays put. It names the sample's channel 0, not
    // the channel asked about.
    const uint32_t further = SCM_DR_CHECKS + 1;
    EXPECT_EQ(scmUpdateDRCheck_exc(info(), further, pReader, 1, 0, 1, 0, checks.data(), &count), SCM_STATUS_SUCCESS);
    EXPECT_EQ(count, SCM_DR_CHECKS);
    ASSERT_EQ(selfMoves().size(), 1u);
    EXPECT_EQ(pReader->prevInst->dst.regKind, 16u);
    EXPECT_EQ(pReader->prevInst->dst.regNo, 4 * (kSamples - 1)) << "the sample's first delivered channel";
}

}  // namespace
