/*
 * Builds small instruction programs by hand, runs scmPerformBackPatching_exc on them once, and
 * checks what was inserted, rewritten or removed. A test emits into an IrProgram, calls finish,
 * and then compares the instruction pointers it kept from emission, or the sequence that opcodes()
 * reads back. Instruction lists and hand-set branch targets are attached after finish and before
 * the pass. The shader version, register maps and masks that steer the pass live in info(), so a
 * test that loops over cases calls restartProgram and sets its inputs again before it builds the
 * next program. One test goes on to encode the result, to check addresses and branch records.
 */
#include "compiler/driver/back_patching.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "compiler/backend/scm_crf_spill_exc.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/lir_encoding.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/io_maps.h"
#include "compiler/support/dataflow_fixture.h"

namespace {

using namespace kqgtest;
using namespace kqgtest::regs;

// These two words differ in bit 16 alone, so a test that switches between them varies the shader
// stage and nothing else.
constexpr uint32_t kVertexShader4 = 0xFFFE0400;
constexpr uint32_t kPixelShader4 = 0xFFFF0400;
using kqgtest::kLirGeneral;
// Register number of the predicate that the EU_B under test reads in the emit-branch cases.
constexpr uint32_t kEmitPredicate = 0x1804;

// Registers are given by their hardware numbers: the rules compare what the mapping gives.
inline MirOperand none() { return {SCM_KIND_NULL, 0}; }

class BackPatchingTest : public DataflowTablesTest {
protected:
    // The version is written after the base set-up, so a vertex shader is the starting point
    // whatever the base stored there.
    void SetUp() override {
        DataflowTablesTest::SetUp();
        info()->shaderVersion = kVertexShader4;
    }
    // Output slots 0 and 1 form the indexed output range, at hardware registers 2 and 3.
    void indexedOutputs() {
        // Every entry first loses its location, so the two set below are the only outputs with
        // registers. Locations count components, four to a register: 8 / 4 = 2 and 12 / 4 = 3, so
        // the range covers component registers 8 to 15.
        INPUT_MAPPING_EXC& outputs = info()->outputMap;
        for (auto& slot : outputs.entries) {
            for (IO_MAP_ENTRY_EXC& entry : slot) {
                entry.location = SCM_IO_NO_LOCATION;
            }
        }
        outputs.rangeLow = 0;
        outputs.rangeHigh = 1;
        outputs.entries[0][0].location = 8;
        outputs.entries[1][0].location = 12;
    }
    // The destination names no particular register. Which ones the write may touch follows from
    // the indexed range in the output map, so indexedOutputs has to run before the pass.
    MIR_INST_EXC* indexedWrite(IrProgram& ir) { return emit(ir, EU_FMOV, {SCM_KIND_REG_INDEXED, 0}, {lirReg(40)}); }
    MIR_INST_EXC* load(IrProgram& ir, uint32_t reg) { return emit(ir, EU_ITML, lirReg(reg), {lirReg(44), imm(0)}); }
};

// Registers 9, 10 and 12 lie in the range 8 to 15, and 30 lies outside it. The first write marks
// the range, the load into 9 gets the check, and the load into 10 then needs none. The second
// write marks the range again, and the load into 12 uses that mark from the next block.
TEST_F(BackPatchingTest, IndexedWriteGuardsTheNextLoadIntoItsRange) {
    indexedOutputs();
    IrProgram ir(info(), 1);
    indexedWrite(ir);
    MIR_INST_EXC* pFirst = load(ir, 9);
    MIR_INST_EXC* pSecond = load(ir, 10);
    emit(ir, EU_MOV, gpr(r1), {lirReg(9)});
    MIR_INST_EXC* pOutside = load(ir, 30);
    indexedWrite(ir);
    ir.newBlock();
    MIR_INST_EXC* pNextBlock = load(ir, 12);
    ir.finish();
    scmPerformBackPatching_exc(info());

    EXPECT_EQ(pFirst->prevInst->opcodeWord, EU_CHK_IDX);
    EXPECT_NE(pSecond->prevInst->opcodeWord, EU_CHK_IDX) << "the first check cleared the set";
    EXPECT_NE(pOutside->prevInst->opcodeWord, EU_CHK_IDX);
    EXPECT_EQ(pNextBlock->prevInst->opcodeWord, EU_CHK_IDX) << "the set carries into the next block";
    // The total shows that no check was placed in front of an instruction that is not examined
    // above.
    uint32_t checks = 0;
    for (uint32_t op : opcodes()) {
        checks += op == EU_CHK_IDX;
    }
    EXPECT_EQ(checks, 2u);
}

// Temporary memory holds the memory-resident x# arrays (3 registers here), then the call
// stack's 32 registers, then the spill slots; each list's accesses were addressed from 0
// and move behind what lies before them. An interpolation's index (16 × entry 5) becomes 4
// × the entry's location; the input patch's index adds count entries from the first used
// one (entry 2, at location 20), or from the start of their input range.
TEST_F(BackPatchingTest, IndexListsAreRebasedOntoTheirAreas) {
    // One program set-up and the four immediates expected from it.
    struct Lists {
        bool calls;
        bool indexedInput;
        uint32_t spillSlots;
        std::vector<uint32_t> rangeStarts;
        // Source-1 words after back-patching: call-state, interpolation, spill, index add.
        uint32_t callState, interpolation, spill, indexAdd;
    };
    // In the first row the call-state offset 4 moves behind 3 array registers to 16, the spill
    // offset 20 moves behind 3 + 32 registers to 160, and the index add gives 6 + 5 - 2 = 9.
    // Without calls the second row moves spills by the arrays alone, to 32. The third row has no
    // slot from SCM_CRF_FIRST_SPILL_SLOT on, so its spill offset stays 20; index 6 falls in the
    // range that starts at entry 6, which gives 6 + 7 - 6 = 7.
    const Lists cases[] = {
        {true, true, SCM_CRF_FIRST_SPILL_SLOT + 2, {}, 4 + 4 * 3, 4 * 24, 20 + 4 * (32 + 3), 6 + 20 / 4 - 2},
        {false, false, SCM_CRF_FIRST_SPILL_SLOT + 2, {}, 4, 80, 20 + 4 * 3, 6 + 20 / 4 - 2},
        {false, false, SCM_CRF_FIRST_SPILL_SLOT, {1, 5, 6}, 4, 80, 20, 6 + 28 / 4 - 6},
    };
    for (const Lists& c : cases) {
        restartProgram(64, 2048);
        info()->compileFlags = (c.calls ? SCM_COMPILE_MAKES_CALLS : 0) | (c.indexedInput ? SCM_COMPILE_INDEXED_INPUT : 0);
        info()->spillSlotCount = c.spillSlots;
        SCM_PROGRAM_INFO_EXC* pProgram = program();
        pProgram->xSharpMemOffset = 3;
        info()->inputMap.usedSlotMask = 0x64;  // entries 2, 5 and 6
        // The used entries are packed into registers 5, 6 and 7, so an entry number is not its
        // register number and the pass has to translate it.
        info()->inputMap.entries[2][0].location = 20;
        info()->inputMap.entries[5][0].location = 24;
        info()->inputMap.entries[6][0].location = 28;
        pProgram->inputRangeStartCount = static_cast<uint32_t>(c.rangeStarts.size());
        std::copy(c.rangeStarts.begin(), c.rangeStarts.end(), pProgram->inputRangeStarts);
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pCallState = emit(ir, EU_ITMS, none(), {lirReg(8), imm(4)});
        MIR_INST_EXC* pInterpolation = emit(ir, EU_IADDI, lirReg(12), {lirReg(8), imm(16 * 5)});
        MIR_INST_EXC* pSpill = emit(ir, EU_ITML, lirReg(16), {none(), imm(20)});
        MIR_INST_EXC* pIndexAdd = emit(ir, EU_IADDI, lirReg(20), {lirReg(8), imm(6)});
        ir.finish();
        // List membership, not the opcode, decides how an immediate is rebased: the interpolation
        // and the index add are both EU_IADDI but follow different rules. Each list holds a single
        // instruction here.
        pProgram->callStackList = pCallState;
        pProgram->inputIndexList = pInterpolation;
        pProgram->spillInstList = pSpill;
        pProgram->indexAddList = pIndexAdd;
        scmPerformBackPatching_exc(info());
        EXPECT_EQ(pCallState->src[1].regNo, c.callState);
        EXPECT_EQ(pInterpolation->src[1].regNo, c.interpolation);
        EXPECT_EQ(pSpill->src[1].regNo, c.spill);
        EXPECT_EQ(pIndexAdd->src[1].regNo, c.indexAdd);
    }
}

// Whether a store is expected to get the live-lanes predicate under a given shader version.
struct PredicationCase {
    uint32_t version;
    bool predicated;
};

TEST_F(BackPatchingTest, StoresRunUnderTheLiveLanesOutsidePixelShaders) {
    const PredicationCase cases[] = {{kVertexShader4, true}, {kPixelShader4, false}};
    for (const PredicationCase& c : cases) {
        restartProgram(64, 2048);
        info()->shaderVersion = c.version;
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pStore = emit(ir, EU_ITMS, lirReg(4), {lirReg(8), imm(0)});
        ir.finish();
        scmPerformBackPatching_exc(info());
        // The present flag and the register number are tested together, so the pixel shader case
        // holds as long as the slot does not carry the live-lanes predicate.
        EXPECT_EQ(pStore->pred[3].present == 1 && pStore->pred[3].regNo == SCM_PRED_LIVE_LANES, c.predicated)
            << std::hex << c.version;
    }
}

// A copy whose source equals its destination changes nothing and becomes EU_NOP, alone or in a
// bundle. The copy from 20 to 24 shows that a real move survives.
TEST_F(BackPatchingTest, CopiesOntoTheirOwnRegisterGo) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pAlone = emit(ir, EU_MOV, lirReg(20), {lirReg(20)});
    MIR_INST_EXC* pOther = emit(ir, EU_MOV, lirReg(24), {lirReg(20)});
    MIR_INST_EXC* pLead = emit(ir, EU_MOV, lirReg(20), {lirReg(20)});
    // Source 0 takes the result of pLead through the bundle instead of naming a register. Once
    // pLead is gone nothing supplies that value, so the operand must be rewritten to read register
    // 20.
    MIR_INST_EXC* pUser = emit(ir, EU_FADD, lirReg(28), {{12, 0}, lirReg(4)});
    ir.bundle({pLead, pUser});
    ir.finish();
    scmPerformBackPatching_exc(info());
    EXPECT_EQ(pAlone->opcodeWord, EU_NOP);
    EXPECT_EQ(pOther->opcodeWord, EU_MOV);
    EXPECT_EQ(pLead->opcodeWord, EU_NOP) << "the bundled copy went through the group removal";
    EXPECT_EQ(pUser->src[0].regKind, kLirGeneral);
    EXPECT_EQ(pUser->src[0].regNo, 20u);
}

// Register 8 still holds x after pA puts 1/x in register 4, so pB would only write x back and can
// go, while pA stays because register 4 needs its value. pC and pD invert register 12 in place
// twice, which restores it, so both go.
TEST_F(BackPatchingTest, ReciprocalOfAReciprocalIsDropped) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pA = emit(ir, EU_RCP, lirReg(4), {lirReg(8)});
    MIR_INST_EXC* pB = emit(ir, EU_RCP, lirReg(8), {lirReg(4)});
    emit(ir, EU_FADD, lirReg(40), {lirReg(8), lirReg(8)});
    MIR_INST_EXC* pC = emit(ir, EU_RCP, lirReg(12), {lirReg(12)});
    MIR_INST_EXC* pD = emit(ir, EU_RCP, lirReg(12), {lirReg(12)});
    ir.finish();
    scmPerformBackPatching_exc(info());
    EXPECT_EQ(pA->opcodeWord, EU_RCP);
    EXPECT_EQ(pB->opcodeWord, EU_NOP);
    EXPECT_EQ(pC->opcodeWord, EU_NOP);
    EXPECT_EQ(pD->opcodeWord, EU_NOP);
}

// Where the branch leads, whether the code it skips holds an EU_EMITMSK, and what the branch turns
// into.
struct EmitBranchCase {
    const char* name;
    bool toNext;
    bool emitMask;
    uint32_t becomes;  // 0: deleted
};

TEST_F(BackPatchingTest, EmitBranchToTheNextInstructionDisappears) {
    const EmitBranchCase cases[] = {
        {"to the next instruction", true, false, 0},
        {"further, without EMITMSK", false, false, EU_JUMP},
        {"further, with EMITMSK", false, true, EU_B},
    };
    for (const EmitBranchCase& c : cases) {
        SCOPED_TRACE(c.name);
        restartProgram(64, 2048);
        info()->shaderVersion = kPixelShader4;
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pBranch = emit(ir, EU_B, none(), {pred(kEmitPredicate)});
        ir.newBlock();
        MIR_INST_EXC* pNext = emit(ir, EU_FADD, lirReg(4), {lirReg(8), imm(1)});
        // This lands in the block that the far branch skips. Its presence keeps the branch an
        // EU_B; without it the branch becomes an EU_JUMP.
        if (c.emitMask) {
            emit(ir, EU_EMITMSK, none(), {lirReg(4)});
        }
        ir.newBlock();
        MIR_INST_EXC* pFar = emit(ir, EU_FADD, lirReg(12), {lirReg(8), imm(1)});
        ir.branch(pBranch, c.toNext ? pNext : pFar);
        ir.finish();
        scmPerformBackPatching_exc(info());
        if (c.becomes == 0) {
            // A deleted branch leaves the instruction sequence altogether, so the check is that
            // the program now starts with the EU_FADD.
            EXPECT_EQ(opcodes().front(), EU_FADD);
        } else {
            EXPECT_EQ(pBranch->opcodeWord, c.becomes);
            EXPECT_EQ(scmMirFlag(pBranch, SCM_MIRF_JUMP_FROM_BRANCH), c.becomes == EU_JUMP);
        }
    }
}

// The main routine's return ends the program: what follows it in the main routine goes,
// the subroutine it calls stays, and the encoded call still reaches its first instruction.
TEST_F(BackPatchingTest, MainReturnBecomesTheEndAndSubroutinesStay) {
    IrProgram ir(info(), 2);
    ir.routine(1).label = 1;
    ASSERT_EQ(scmSimpleCallInterface_exc(info(), 1), 1);
    MIR_INST_EXC* pCall = emit(ir, EU_BL, none(), {});
    pCall->flowKind = SCM_FLOW_CALL;
    // The call names its callee by key, interfaceBase plus the label 1 given to routine 1 above.
    pCall->callKeys[0] = info()->interfaceBase + 1;
    ir.newBlock();
    MIR_INST_EXC* pReturn = emit(ir, EU_BLR, none(), {});
    ir.newBlock();
    emit(ir, EU_FADD, lirReg(4), {lirReg(8), imm(1)});
    emit(ir, EU_BLR, none(), {});
    // The trailing 1 puts the instruction in routine 1, apart from the dead code emitted just
    // before it in the main routine.
    MIR_INST_EXC* pBody = emit(ir, EU_FADD, lirReg(12), {lirReg(8), imm(2)}, 0, 1);
    emit(ir, EU_BLR, none(), {}, 0, 1);
    ir.finish();
    pCall->branchTarget = pBody;
    scmPerformBackPatching_exc(info());

    // The end of the program is also written as EU_JUMP; the flow kind is what tells it from an
    // ordinary jump.
    EXPECT_EQ(pReturn->opcodeWord, EU_JUMP);
    EXPECT_EQ(pReturn->flowKind, SCM_FLOW_END);
    EXPECT_EQ(opcodes(0), (std::vector<uint32_t>{EU_BL, EU_JUMP}));
    EXPECT_TRUE(program()->routines[0].blocks[4].removed);
    EXPECT_EQ(opcodes(1), (std::vector<uint32_t>{EU_FADD, EU_BLR}));
    EXPECT_EQ(pCall->branchTarget, pBody);

    // Routines are laid out one after the other, one word per instruction: the subroutine
    // starts right after what is left of the main routine.
    const uint32_t bodyAddress = static_cast<uint32_t>(opcodes(0).size());
    // Two instructions are left in the main routine, so the subroutine must start at address 2.
    // Encoding comes after the pass because removed instructions would otherwise shift the
    // addresses.
    ASSERT_EQ(scmCodeGenLirFromMir_exc(&context_, info()), SCM_STATUS_SUCCESS);
    ASSERT_EQ(pBody->euAddress, bodyAddress);
    const auto* list = static_cast<const BRANCH_ENTRY_EXC*>(info()->branchList);
    const BRANCH_ENTRY_EXC* pEntry = nullptr;
    for (uint32_t i = 0; i < info()->branchCount; ++i) {
        if (list[i].address == pCall->euAddress) {
            pEntry = &list[i];
        }
    }
    // An assertion that stops the test is needed here, since pEntry stays null when no record
    // matches and is dereferenced next.
    ASSERT_NE(pEntry, nullptr) << "the call has a branch record";
    EXPECT_EQ(pEntry->target, bodyAddress);
}

// A return inside an if ends the program there, but the code that the branch around it
// reaches stays, to the end of its block (whose instructions are visited last to first).
TEST_F(BackPatchingTest, ReturnInsideAnIfKeepsWhatTheBranchReaches) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pBranch = emit(ir, EU_IB, none(), {lirReg(4), imm(0)});
    ir.newBlock();
    MIR_INST_EXC* pReturn = emit(ir, EU_BLR, none(), {});
    ir.newBlock();
    MIR_INST_EXC* pAfter = emit(ir, EU_FADD, lirReg(4), {lirReg(8), imm(1)});
    // A backward walk meets this instruction before pAfter, the branch target, so its survival
    // shows that the block is kept whole and not just from the target's visit on.
    emit(ir, EU_FMUL, lirReg(12), {lirReg(4), imm(2)});
    ir.finish();
    pBranch->condCode = 2;
    pBranch->branchTarget = pAfter;
    // The target is wired by hand here, so the block-start mark is set by hand too.
    scmSetMirFlag(pAfter, SCM_MIRF_BLOCK_START, true);
    scmPerformBackPatching_exc(info());

    EXPECT_EQ(pReturn->flowKind, SCM_FLOW_END);
    EXPECT_EQ(opcodes(0), (std::vector<uint32_t>{EU_IB, EU_JUMP, EU_FADD, EU_FMUL}));
    EXPECT_EQ(pBranch->branchTarget, pAfter);
}

// With bit 40 of the pass mask set, r4 = r8 * r12 + r16 becomes an EU_FMUL of 8 and 12 bundled
// with an EU_FADD of the product and 16. With the bit clear the EU_FMAD stays as it is.
TEST_F(BackPatchingTest, ThreeRegisterFmadSplitsUnderItsPassBit) {
    for (bool enabled : {false, true}) {
        restartProgram(64, 2048);
        info()->shaderVersion = kVertexShader4;
        info()->passMask = enabled ? 1ull << 40 : 0;
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pFmad = emit(ir, EU_FMAD, lirReg(4), {lirReg(8), lirReg(12), lirReg(16)});
        ir.finish();
        scmPerformBackPatching_exc(info());
        if (!enabled) {
            EXPECT_EQ(opcodes(), std::vector<uint32_t>{EU_FMAD});
            continue;
        }
        ASSERT_EQ(opcodes(), (std::vector<uint32_t>{EU_FMUL, EU_FADD}));
        // The original instruction is reused as the EU_FADD, so pFmad stays valid and the new
        // multiply is found right before it. The addend moves from source 2 to source 1.
        MIR_INST_EXC* pMul = pFmad->prevInst;
        EXPECT_TRUE(scmMirFlag(pMul, SCM_MIRF_BUNDLE));
        EXPECT_EQ(pMul->partner, pFmad);
        EXPECT_EQ(pMul->src[1].regNo, 12u);
        EXPECT_EQ(pFmad->src[0].regKind, SCM_KIND_FIXED_5) << "the product passes by bypass";
        EXPECT_EQ(pFmad->src[1].regNo, 16u);
    }
}

}  // namespace
