/*
 * Builds short MIR programs by hand, runs one late rewriting pass on each and checks which
 * instructions the pass inserted, changed or left alone. The programs are written through
 * IrProgram into the info() and program() records of the fixture, so a test that needs a second
 * program restarts those records first. The instruction list has to be closed, and the tables or
 * flow blocks built where a test asks for them, before the pass runs. Pointers kept from emitting
 * are then followed through prevInst and nextInst to find what was added around them. The FMAD
 * test also executes the program before and after the pass and compares results, and the last test
 * exercises the growing table of division pairs without any MIR.
 */
#include "compiler/driver/mir_fixups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/mir_interpreter.h"

namespace {

using namespace kqgtest;
using namespace kqgtest::regs;

// The upper half gives the stage as in Direct3D version tokens, 0xFFFF for pixel and 0xFFFE for
// vertex; the major version stands in bits 8 to 15, so 0x0500 is 5.0.
constexpr uint32_t kPixelShader5 = 0xFFFF0500;
constexpr uint32_t kVertexShader4 = 0xFFFE0400;
using kqgtest::kLirGeneral;
constexpr uint32_t kLiveLanes = SCM_PRED_LIVE_LANES;

// Constant numbers count channels, four to a vector, so constant(4) is channel 0 of c1.
inline MirOperand constant(uint32_t reg) { return {SCM_KIND_CONSTANT, reg}; }

// Adds the kill to the dataflow fixture because two passes tested here, the early exit and the
// sample predicate, depend on how far an instruction stands from it.
class MirFixupTest : public DataflowTablesTest {
protected:
    // Writes the live-lanes predicate (a kill).
    MIR_INST_EXC* kill(IrProgram& ir) { return emit(ir, EU_FCMP, pred(kLiveLanes), {gpr(r1), imm(0)}); }
};

// The call target arrives in a register. The pass loads an immediate, subtracts it from the target
// and lets the BLI read the difference, with all three instructions tied together so that nothing
// can come between them.
TEST_F(MirFixupTest, BliBecomesRelativeThroughABundledImmediateAndSubtract) {
    IrProgram ir(info(), 1);
    emit(ir, EU_FADD, gpr(r1), {gpr(r2), gpr(r3)});
    MIR_INST_EXC* pBli = emit(ir, EU_BLI, {SCM_KIND_NULL, 0}, {imm(0), gpr(r4)});
    // A negated guard is used so that the checks below can tell whether both the register and the
    // negation are copied to the inserted instructions; unguarded, they would run even where the
    // call is not made.
    predicate(pBli, p0, true);
    ir.finish();
    scmPatchForBLI_exc(info());

    EXPECT_EQ(opcodes(), (std::vector<uint32_t>{EU_FADD, EU_MOVIMM, EU_ISUB, EU_BLI}));
    MIR_INST_EXC* pSub = pBli->prevInst;
    MIR_INST_EXC* pImm = pSub->prevInst;
    EXPECT_EQ(pSub->src[0].regKind, SCM_KIND_GENERAL);
    EXPECT_EQ(pSub->src[0].regNo, r4) << "the call target";
    EXPECT_EQ(pSub->src[1].regKind, 18u);
    EXPECT_EQ(pSub->dst.regKind, SCM_KIND_FIXED_5);
    EXPECT_EQ(pBli->src[1].regKind, SCM_KIND_FIXED_5) << "the BLI reads the distance";
    EXPECT_EQ(pImm->dst.regKind, 18u);
    EXPECT_EQ(pImm->src[0].regKind, SCM_KIND_IMMEDIATE);
    EXPECT_EQ(pImm->src[0].regNo, 255u);
    for (MIR_INST_EXC* p : {pImm, pSub}) {
        EXPECT_TRUE(scmMirFlag(p, SCM_MIRF_BUNDLE));
        EXPECT_EQ(p->pred[3].regNo, p0);
        EXPECT_EQ(p->pred[3].negate, 1u);
    }
    EXPECT_TRUE(scmMirFlag(pImm, SCM_MIRF_PAIR));
    EXPECT_TRUE(scmMirFlag(pSub, SCM_MIRF_PAIR_CANDIDATE));
    // The partner links run forward, MOVIMM to ISUB to BLI, so the whole group can be walked from
    // its first member.
    EXPECT_EQ(pImm->partner, pSub);
    EXPECT_EQ(pSub->partner, pBli);
}

// The split comes after allocation: the FMUL names the LIR registers the allocation gave
// the FMAD's sources, and its product a quad above the registers used, which the FADD reads.
TEST_F(MirFixupTest, FmadOfThreeRegistersSplitsAndComputesTheSame) {
    IrProgram ir(info(), 1);
    // Channel 0 gives 1.5 * 2.25 - 0.75 = 2.625 and channel 1 gives -3 * 0.5 + 8 = 6.5. Products
    // and sums are exact in single precision, so the extra rounding of a separate multiply cannot
    // change the result.
    const float a[2] = {1.5f, -3.0f}, b[2] = {2.25f, 0.5f}, c[2] = {-0.75f, 8.0f};
    for (uint32_t ch = 0; ch < 2; ++ch) {
        for (const auto& [reg, value] : {std::pair{r1, a[ch]}, std::pair{r2, b[ch]}, std::pair{r3, c[ch]}}) {
            uint32_t bits;
            std::memcpy(&bits, &value, 4);
            emit(ir, EU_MOVIMM, gpr(reg + ch), {imm(bits)});
        }
    }
    // The trailing 1 is the repeat count: the instruction runs for two consecutive channels, and
    // the FMUL split from it must repeat as often.
    MIR_INST_EXC* pFmad = emit(ir, EU_FMAD, gpr(r4), {gpr(r1), gpr(r2), gpr(r3)}, 1);
    // Only one source is a general register, so there is nothing to split; it computes 2.0 * 1.0 +
    // 1.5 = 3.5 from the constants set in run().
    MIR_INST_EXC* pKept = emit(ir, EU_FMAD, gpr(r8), {constant(0), constant(4), gpr(r1)});
    buildTables(ir);
    // LIR registers as an allocation gives them: a vector's channels consecutive (here the
    // MIR numbers themselves).
    WEBS_LIST_EXC& webs = *program()->activeWebs;
    uint32_t used = 0;
    for (uint32_t d = 0; d < defs().count; ++d) {
        webs.webs[def(d).defWeb].webColour = def(d).defReg;
        // Ends as one past the highest register in use, the count from which the pass picks the
        // register for the product.
        used = std::max(used, def(d).defReg + 1);
    }
    info()->crfRegCount = used;
    // Maps general MIR registers to their LIR numbers and leaves other kinds as they are. After
    // the split some operands already name LIR registers, and this way both forms meet in the same
    // location.
    const auto lir = [&](const MIR_INST_EXC* pInst, uint32_t kind, uint32_t reg, bool read) {
        return kind == SCM_KIND_GENERAL
                   ? MirInterpreter::Location{kLirGeneral, scmMirToLirNumber(info(), const_cast<MIR_INST_EXC*>(pInst),
                                                                             kind, reg, read ? 1 : 0)}
                   : MirInterpreter::Location{kind, reg};
    };
    auto run = [&](MirInterpreter& m) {
        m.mapRegisters(lir);
        m.set(SCM_KIND_CONSTANT, 0, 0x40000000);
        m.set(SCM_KIND_CONSTANT, 4, 0x3F800000);
        return m.run(program()->routines[0].firstMir);
    };
    MirInterpreter before;
    ASSERT_TRUE(run(before));
    // Both result locations are worked out before the pass rewrites pFmad, so the two runs are
    // compared at the same places.
    const MirInterpreter::Location sum = lir(pFmad, SCM_KIND_GENERAL, r4, false);
    const MirInterpreter::Location kept = lir(pKept, SCM_KIND_GENERAL, r8, false);

    scmResolve3CRF_exc(info());
    MIR_INST_EXC* pMul = pFmad->prevInst;
    EXPECT_EQ(pMul->opcodeWord, EU_FMUL);
    EXPECT_EQ(pFmad->opcodeWord, EU_FADD);
    EXPECT_EQ(pKept->opcodeWord, EU_FMAD) << "two constants and a temporary stay one FMAD";
    EXPECT_EQ(pMul->repeatNo, 1u);
    // Rounds up to a multiple of four: 18 registers in use would give 20, and 20 would stay 20.
    // The register count then grows by the whole quad, although this product fills only two
    // channels.
    const uint32_t product = (used + 3) & ~3u;
    EXPECT_EQ(pMul->dst.regKind, kLirGeneral);
    EXPECT_EQ(pMul->dst.regNo, product);
    EXPECT_EQ(pFmad->src[0].regKind, kLirGeneral);
    EXPECT_EQ(pFmad->src[0].regNo, product);
    EXPECT_EQ(info()->crfRegCount, product + 4);
    MirInterpreter after;
    ASSERT_TRUE(run(after));
    for (uint32_t ch = 0; ch < 2; ++ch) {
        const MirInterpreter::Location channel{sum.first, sum.second + ch};
        EXPECT_EQ(after.get(channel.first, channel.second), before.get(channel.first, channel.second)) << ch;
    }
    EXPECT_EQ(after.get(kept.first, kept.second), before.get(kept.first, kept.second));
}

struct EarlyExitCase {
    const char* name;
    uint32_t between;  // instructions between the kill and the EMITMSK
    bool emitMask;
    bool exits;
};

TEST_F(MirFixupTest, KillFarFromTheEmitMaskBranchesToIt) {
    // The limit lies between three and four instructions. The last case is well beyond it but has
    // no EMITMSK, so there is no target to branch to.
    const EarlyExitCase cases[] = {
        {"directly followed", 0, true, false},
        {"three between", 3, true, false},
        {"four between", 4, true, true},
        {"no EMITMSK", 6, false, false},
    };
    for (const EarlyExitCase& c : cases) {
        SCOPED_TRACE(c.name);
        restartProgram(64, 2048);
        info()->shaderVersion = kPixelShader5;
        IrProgram ir(info(), 1);
        emit(ir, EU_FMOV, gpr(r1), {imm(0)});
        MIR_INST_EXC* pKill = kill(ir);
        for (uint32_t i = 0; i < c.between; ++i) {
            emit(ir, EU_FADD, gpr(r2), {gpr(r1), imm(i)});
        }
        MIR_INST_EXC* pEmit = c.emitMask ? emit(ir, EU_EMITMSK, {SCM_KIND_NULL, 0}, {gpr(r2)}) : nullptr;
        emit(ir, EU_BLR, {SCM_KIND_NULL, 0}, {});
        ir.finish();
        buildFlow();
        ASSERT_EQ(scmEarlyExitForP7_exc(info()), SCM_STATUS_SUCCESS);

        MIR_INST_EXC* pNext = pKill->nextInst;
        ASSERT_EQ(pNext->opcodeWord == EU_IFALL, c.exits);
        if (c.exits) {
            EXPECT_EQ(pNext->branchTarget, pEmit);
            EXPECT_EQ(pNext->src[0].regNo, kLiveLanes);
            // Modifier 1 negates the predicate, so the exit tests for lanes that are no longer
            // live.
            EXPECT_EQ(pNext->src[0].modifier, 1u);
            EXPECT_EQ(pNext->flowKind, SCM_FLOW_BRANCH_A);
            BASIC_BLOCK& blocks = program()->routines[0].blocks[pNext->blockNo];
            EXPECT_EQ(blocks.lastMir, pNext) << "the rebuilt blocks end at the exit";
            // The inserted branch splits the code, so the block data must be rebuilt: the branch
            // closes its block and the EMITMSK opens the one it jumps to.
            EXPECT_EQ(pNext->targetBlock, pEmit->blockNo);
            EXPECT_EQ(program()->routines[0].blocks[pEmit->blockNo].firstMir, pEmit);
        }
    }
}

TEST_F(MirFixupTest, GroupCopiesOntoThemselvesBecomeNops) {
    IrProgram ir(info(), 1);
    // A copy leading a bundle: the member after it reads the copied register by number.
    MIR_INST_EXC* pLead = emit(ir, EU_MOV, lirReg(20), {lirReg(20)});
    MIR_INST_EXC* pUser = emit(ir, EU_FADD, lirReg(24), {{12, 0}, lirReg(28)});
    ir.bundle({pLead, pUser});
    scmSetMirFlag(pLead, SCM_MIRF_PAIR_CANDIDATE, true);
    // A copy closing a bundle.
    MIR_INST_EXC* pHead = emit(ir, EU_FMUL, lirReg(4), {lirReg(8), lirReg(12)});
    // Repeat count 2; the NOP that replaces the copy takes this number as its source 0, so the
    // timing stays the same.
    MIR_INST_EXC* pTail = emit(ir, EU_FMOV, lirReg(9), {lirReg(9)}, 2);
    ir.bundle({pHead, pTail});
    // A copy to another register stays.
    MIR_INST_EXC* pMover = emit(ir, EU_FMUL, lirReg(4), {lirReg(8), lirReg(12)});
    MIR_INST_EXC* pMoved = emit(ir, EU_MOV, lirReg(40), {lirReg(9)});
    ir.bundle({pMover, pMoved});
    ir.finish();

    scmRemoveCopyInstInCombine_exc(info(), pLead, pUser);
    EXPECT_EQ(pLead->opcodeWord, EU_NOP);
    EXPECT_FALSE(scmMirFlag(pLead, SCM_MIRF_BUNDLE));
    // The kind 12 operand referred to the leading copy. With the copy gone it has to name register
    // 20 directly, while the other source is left untouched.
    EXPECT_EQ(pUser->src[0].regKind, kLirGeneral);
    EXPECT_EQ(pUser->src[0].regNo, 20u);
    EXPECT_EQ(pUser->src[1].regNo, 28u);

    scmRemoveCopyInstInCombine_exc(info(), pHead, pTail);
    EXPECT_EQ(pTail->opcodeWord, EU_NOP);
    EXPECT_EQ(pTail->src[0].regNo, 2u) << "the NOP keeps the copy's slots";
    EXPECT_FALSE(scmMirFlag(pHead, SCM_MIRF_BUNDLE));

    // Register 9 goes to 40, a real move, so neither the instruction nor its bundle may be
    // touched.
    scmRemoveCopyInstInCombine_exc(info(), pMover, pMoved);
    EXPECT_EQ(pMoved->opcodeWord, EU_MOV);
    EXPECT_TRUE(scmMirFlag(pMover, SCM_MIRF_BUNDLE));
}

TEST_F(MirFixupTest, SamplePredicateKeepsSevenSlotsFromTheKill) {
    IrProgram ir(info(), 1);
    kill(ir);
    emit(ir, EU_FADD, gpr(r2), {gpr(r1), imm(1)});
    MIR_INST_EXC* pSample = emit(ir, EU_SAMP, gpr(r4), {gpr(r2)});
    MIR_INST_EXC* pExtra = emit(ir, EU_SAMP_EX, gpr(r8), {gpr(r2)});
    ir.finish();
    scmSetSamplePredicate_exc(info(), pSample);
    // Only pSample is passed in, yet the SAMP_EX following it must receive the same guard.
    for (MIR_INST_EXC* p : {pSample, pExtra}) {
        EXPECT_EQ(p->pred[3].present, 1u);
        EXPECT_EQ(p->pred[3].regNo, kLiveLanes);
    }
    ASSERT_EQ(pSample->prevInst->opcodeWord, EU_NOP);
    EXPECT_EQ(pSample->prevInst->src[0].regNo, 6u) << "the kill stood two slots before the sample";

    // A NOP already there is lengthened instead.
    MIR_INST_EXC* pNop = pSample->prevInst;
    // Takes the guard off again and shortens the NOP, so the second call finds a wait that exists
    // but is too short. It must raise 1 to 5 in place instead of inserting another NOP.
    pSample->pred[3].present = 0;
    pNop->src[0].regNo = 1;
    scmSetSamplePredicate_exc(info(), pSample);
    EXPECT_EQ(pNop->src[0].regNo, 5u);
    EXPECT_EQ(pSample->prevInst, pNop);
}

TEST_F(MirFixupTest, LastInputFetchCarriesTheEndOfInput) {
    info()->shaderVersion = kVertexShader4;
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pFetch = emit(ir, EU_ILD, gpr(r1), {imm(0), imm(0x10)});
    emit(ir, EU_FADD, gpr(r2), {gpr(r1), imm(1)});
    emit(ir, EU_BLR, {SCM_KIND_NULL, 0}, {});
    ir.finish();
    scmReleaseILDData_exc(&context_, info());
    // The flag 0x2000 is merged into the word source 1 already held: 0x10 | 0x2000 = 0x2010.
    EXPECT_EQ(pFetch->src[1].regNo, 0x2010u);
    EXPECT_EQ(opcodes(), (std::vector<uint32_t>{EU_ILD, EU_FADD, EU_BLR}));

    // A fetch of another form cannot carry the flag: a plain fetch follows it.
    restartProgram(64, 2048);
    info()->shaderVersion = kVertexShader4;
    IrProgram other(info(), 1);
    MIR_INST_EXC* pIndexed = emit(other, EU_ILD_IO, gpr(r1), {imm(0), imm(0x10)});
    emit(other, EU_BLR, {SCM_KIND_NULL, 0}, {});
    other.finish();
    scmReleaseILDData_exc(&context_, info());
    ASSERT_EQ(opcodes(), (std::vector<uint32_t>{EU_ILD_IO, EU_ILD, EU_BLR}));
    // The added fetch carries bit 0x2000 as well, and it stands before the BLR so that it still
    // executes.
    EXPECT_EQ(pIndexed->nextInst->src[1].regNo, 0x3000u);
}

TEST_F(MirFixupTest, DivisionPairsGrowByThirtyTwo) {
    ASSERT_EQ(scmInitDivPairs(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(info()->divisionPairCapacity, 32u);
    VSSOURCE_tag a{}, b{};
    // The first 32 pairs fill the initial table; the 33rd, at index 32, forces it to grow to 64.
    for (uint32_t i = 0; i < 33; ++i) {
        a.regNum = i;
        b.regNum = 100 + i;
        b.swizzle[3] = i % 4;
        ASSERT_EQ(scmInsertDivPairs(info(), nullptr, &a, &b), SCM_STATUS_SUCCESS);
    }
    EXPECT_EQ(info()->divisionPairCount, 33u);
    EXPECT_EQ(info()->divisionPairCapacity, 64u);
    const DIV_PAIRS_EXC& last = static_cast<DIV_PAIRS_EXC*>(info()->divisionPairs)[32];
    // An entry keeps the register number first and the swizzle after it, so swizzle[3] is found at
    // place 4: for i = 32 that is 32 % 4 = 0, next to registers 32 and 132.
    EXPECT_EQ(last.source[0][0], 32u);
    EXPECT_EQ(last.source[1][0], 132u);
    EXPECT_EQ(last.source[1][4], 0u);
    scmClearDivPairs(info());
    EXPECT_EQ(info()->divisionPairs, nullptr);
    EXPECT_EQ(info()->divisionPairCapacity, 0u);

    // Makes the next allocation fail, which the init has to report as a status. The table was
    // cleared just before, so the init really has to allocate.
    allocator_.failAt(1);
    EXPECT_EQ(scmInitDivPairs(info()), SCM_STATUS_OUT_OF_MEMORY);
    allocator_.failAt(0);
}

}  // namespace
