#include "compiler/optimize/sparse_conditional_constant_propagation.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/ssa_construction.h"
#include "compiler/support/flow_fixture.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/sccp_fixture.h"
#include "compiler/support/mir_interpreter.h"
#include "compiler/support/optimiser_harness.h"

// A namespace of its own: the test batch compiles it beside sources with helpers of the same names.
namespace sccp_test {
namespace {

using kqgtest::IrProgram;
using kqgtest::kCompareAlways;
using kqgtest::kCompareEqual;
using kqgtest::kCompareNever;
using kqgtest::kCompareNotEqual;

uint32_t sccpBits(float f) { return std::bit_cast<uint32_t>(f); }

// Registers the programs use; kUnknown is never written (a read of it is BOTTOM).
constexpr uint32_t kA = scmRegNo(1, 0), kB = scmRegNo(2, 0), kC = scmRegNo(3, 0), kD = scmRegNo(4, 0);
constexpr uint32_t kE = scmRegNo(5, 0), kF = scmRegNo(6, 0), kUnknown = scmRegNo(9, 0);
constexpr uint32_t kConstantRegister = scmRegNo(3, 1);

using Src = kqgtest::SccpSrc;

Src reg(uint32_t r) { return {SCM_KIND_GENERAL, r}; }
Src imm(uint32_t value) { return {SCM_KIND_IMMEDIATE, value}; }
Src cb(uint32_t r) { return {SCM_KIND_CONSTANT, r}; }

class SccpTest : public kqgtest::SccpProgramTest {
protected:
    // A fresh program for the next case of a table.
    void startOver() {
        scmDeinitSccpOpt_exc(info());
        scmConvertFromSsaGraph_exc(info());
        restartProgram(64, 4096);
        info()->shaderVersion = 0xFFFF0400;
    }

    // Blocks, SSA form, set-up and the propagation.
    void propagate(IrProgram& ir) {
        ir.finish();
        buildAll();
        ASSERT_EQ(scmConvertToSsaGraph_exc(info()), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmInitSccpOpt_exc(info()), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmSparseCondConstProp_exc(info()), SCM_STATUS_SUCCESS);
    }

    static const SCCP_LATTICE_VALUE_EXC& at(const MIR_INST_EXC* p, uint32_t c = 0) { return *p->ssaLattice[c]; }

    static std::string text(const SCCP_LATTICE_VALUE_EXC& v) {
        static const char* const kStates[] = {"TOP", "BOTTOM", "DRAWTIME", "CONST"};
        std::ostringstream out;
        out << (v.state >= 0 && v.state < 4 ? kStates[v.state] : "?");
        if (v.state == SCCP_CONST || v.state == SCCP_DRAWTIME) {
            out << " 0x" << std::hex << v.value;
        }
        if (v.state == SCCP_DRAWTIME && v.modifier != 0) {
            out << " modifier " << v.modifier;
        }
        return out.str();
    }

    static std::string constant(uint32_t value) { return "CONST 0x" + hexText(value); }
    static std::string drawTime(uint32_t value) { return "DRAWTIME 0x" + hexText(value); }
    static std::string hexText(uint32_t value) {
        std::ostringstream out;
        out << std::hex << value;
        return out.str();
    }

    const tagPHI_FUNCTION_EXC* phiOf(uint32_t block, uint32_t variable) {
        for (const tagPHI_FUNCTION_EXC* p = program()->routines[0].blocks[block].phiList; p != nullptr; p = p->nextPhi) {
            if (p->phiVariable == variable) {
                return p;
            }
        }
        return nullptr;
    }

    uint32_t queuedEdges() {
        uint32_t count = 0;
        SCCP_FLOW_EDGE_EXC edge{};
        while (scmRemoveWorkItemFromWorkList_exc(&program()->sccpInfo.flowWorkList, &edge) != 0) {
            ++count;
        }
        return count;
    }
};

// Straight code: immediates fold through the evaluator, the identities settle what an
// unknown operand cannot spoil, and the destination modifiers apply to what they hand on.
TEST_F(SccpTest, StraightCodeFoldsAndTheIdentitiesPassValuesOn) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pTwo = op(ir, EU_MOVIMM, kA, {imm(sccpBits(2.0f))});
    MIR_INST_EXC* pFive = op(ir, EU_FADD, kB, {reg(kA), imm(sccpBits(3.0f))});
    MIR_INST_EXC* pUnknown = op(ir, EU_FMUL, kC, {reg(kB), reg(kUnknown)});
    MIR_INST_EXC* pTimesOne = op(ir, EU_FMUL, kD, {reg(kB), imm(sccpBits(1.0f))});
    pTimesOne->dst.modifier = 0x01;  // saturated: 5.0 becomes 1.0
    MIR_INST_EXC* pTimesZero = op(ir, EU_FMUL, kE, {reg(kUnknown), imm(0)});
    MIR_INST_EXC* pIndexed = op(ir, EU_FADD, kF, {{SCM_KIND_REG_INDEXED, kA}, imm(0)});
    MIR_INST_EXC* pCarry = op(ir, EU_IADD, scmRegNo(7, 0), {imm(1), imm(2)});
    scmSetMirFlag(pCarry, SCM_MIRF_SETS_CC, true);
    MIR_INST_EXC* pSum = op(ir, EU_IADD, scmRegNo(7, 1), {imm(1), imm(2)});
    // Source 0 of IADD shifted right reads as the operation reads it: arithmetically.
    MIR_INST_EXC* pShifted = op(ir, EU_IADD, scmRegNo(7, 2), {imm(0x80000000), imm(0)});
    pShifted->immShift = static_cast<uint32_t>(-3);
    // Operations the evaluator gives no lane for are no constants.
    MIR_INST_EXC* pRepl = op(ir, EU_REPL, scmRegNo(8, 0), {imm(8), imm(0)});
    MIR_INST_EXC* pAlways = op(ir, EU_FCMP, scmRegNo(8, 1), {imm(0), imm(0)});
    pAlways->condCode = kCompareAlways;
    ret(ir);
    propagate(ir);
    EXPECT_EQ(text(at(pShifted)), constant(0xF0000000));
    EXPECT_EQ(text(at(pRepl)), "BOTTOM");
    EXPECT_EQ(text(at(pAlways)), "BOTTOM");
    EXPECT_EQ(text(at(pTwo)), constant(sccpBits(2.0f)));
    EXPECT_EQ(text(at(pFive)), constant(sccpBits(5.0f)));
    EXPECT_EQ(text(at(pUnknown)), "BOTTOM");
    EXPECT_EQ(text(at(pTimesOne)), constant(sccpBits(1.0f)));
    EXPECT_EQ(text(at(pTimesZero)), constant(0));
    EXPECT_EQ(text(at(pIndexed)), "BOTTOM") << "a source in file 1";
    EXPECT_EQ(text(at(pCarry)), "BOTTOM") << "its carry is no SSA value";
    EXPECT_EQ(text(at(pSum)), constant(3));
}

// Draw-time constants: a plain move keeps the register, arithmetic with a constant does
// not fold, and an identity that would need a scale cannot be carried by the register.
TEST_F(SccpTest, DrawTimeValuesMoveButDoNotFold) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pMove = op(ir, EU_MOV, kA, {cb(kConstantRegister)});
    MIR_INST_EXC* pNegated = op(ir, EU_FMOV, kB, {reg(kA)});
    pNegated->src[0].modifier = 1;
    MIR_INST_EXC* pAdd = op(ir, EU_FADD, kC, {reg(kA), imm(sccpBits(1.0f))});
    MIR_INST_EXC* pTimesOne = op(ir, EU_FMUL, kD, {reg(kA), imm(sccpBits(1.0f))});
    MIR_INST_EXC* pScaled = op(ir, EU_FMUL, kE, {reg(kA), imm(sccpBits(1.0f))});
    pScaled->dst.shift = 1;
    MIR_INST_EXC* pBiased = op(ir, EU_FMUL, kF, {reg(kA), imm(sccpBits(1.0f))});
    pBiased->dst.modifier = 0x10;
    ret(ir);
    propagate(ir);
    EXPECT_EQ(text(at(pMove)), drawTime(kConstantRegister));
    EXPECT_EQ(text(at(pNegated)), "BOTTOM") << "a modified move is no plain forward";
    EXPECT_EQ(text(at(pAdd)), "BOTTOM");
    EXPECT_EQ(text(at(pTimesOne)), drawTime(kConstantRegister));
    EXPECT_EQ(text(at(pScaled)), "BOTTOM");
    EXPECT_EQ(text(at(pBiased)), "BOTTOM");
}

// Blocks 2 (if) -> 3 (then, ends in the else jump) and 4 (else) -> 5 (join, reads kA).
class SccpDiamondTest : public SccpTest {
protected:
    void diamond(Src condition, Src thenValue, Src elseValue) {
        IrProgram ir(info(), 1);
        branch_ = jump(ir, SCM_FLOW_IF_COMPARE, kCompareEqual);
        branch_->src[0].regKind = condition.kind;
        branch_->src[0].regNo = condition.reg;
        then_ = op(ir, thenValue.kind == SCM_KIND_CONSTANT ? EU_MOV : EU_MOVIMM, kA, {thenValue});
        MIR_INST_EXC* pElse = jump(ir, SCM_FLOW_ELSE, kCompareAlways);
        else_ = op(ir, elseValue.kind == SCM_KIND_CONSTANT ? EU_MOV : EU_MOVIMM, kA, {elseValue});
        join_ = op(ir, EU_FMOV, kB, {reg(kA)});
        ret(ir);
        ir.branch(branch_, else_, SCM_FLOW_IF_COMPARE);
        ir.branch(pElse, join_, SCM_FLOW_ELSE);
        propagate(ir);
        phi_ = phiOf(5, kA);
        ASSERT_NE(phi_, nullptr);
    }

    MIR_INST_EXC* branch_ = nullptr;
    MIR_INST_EXC* then_ = nullptr;
    MIR_INST_EXC* else_ = nullptr;
    MIR_INST_EXC* join_ = nullptr;
    const tagPHI_FUNCTION_EXC* phi_ = nullptr;
};

TEST_F(SccpDiamondTest, PhiOfTwoDifferentConstantsIsBottomWithValueZero) {
    diamond(reg(kUnknown), imm(5), imm(6));
    EXPECT_EQ(text(*phi_->phiLattice), "BOTTOM");
    EXPECT_EQ(phi_->phiLattice->value, 0u);
    EXPECT_EQ(text(at(join_)), "BOTTOM");
}

TEST_F(SccpDiamondTest, PhiTakesTheOnlyReachedArmWhenTheConditionIsConstant) {
    // IB 0 == 0 holds: the branch goes to the else arm; the then arm is never reached.
    diamond(imm(0), imm(5), imm(6));
    EXPECT_EQ(text(at(branch_)), constant(0xFFFFFFFF));
    EXPECT_EQ(at(then_).evaluated, 0);
    EXPECT_EQ(text(at(then_)), "TOP");
    EXPECT_EQ(text(*phi_->phiLattice), constant(6));
    EXPECT_EQ(text(at(join_)), constant(6));
    EXPECT_EQ(program()->routines[0].blocks[3].execInEdges, 0u);
}

TEST_F(SccpDiamondTest, DrawTimeMeetingAConstantIsBottom) {
    diamond(reg(kUnknown), cb(kConstantRegister), imm(5));
    EXPECT_EQ(text(at(then_)), drawTime(kConstantRegister));
    EXPECT_EQ(text(*phi_->phiLattice), "BOTTOM");
}

TEST_F(SccpDiamondTest, BranchVisitsQueueEdgesByTheirCondition) {
    diamond(reg(kUnknown), imm(5), imm(6));
    // A condition nobody has decided yet (TOP) opens both successors.
    branch_->ssaLattice[0]->state = SCCP_TOP;
    SCCP_LATTICE_VALUE_EXC* pRead = branch_->src[0].ssaDef[0] != nullptr
                                        ? static_cast<SCCP_LATTICE_VALUE_EXC*>(branch_->src[0].ssaDef[0])
                                        : nullptr;
    ASSERT_NE(pRead, nullptr);
    pRead->state = SCCP_TOP;
    scmSccpVisitExpr_exc(info(), branch_);
    EXPECT_EQ(text(at(branch_)), "TOP");
    EXPECT_EQ(queuedEdges(), 2u);
    // A block that ends in BLR opens nothing.
    MIR_INST_EXC* pReturn = program()->routines[0].lastMir;
    ASSERT_EQ(pReturn->opcodeWord, EU_BLR);
    ASSERT_EQ(program()->routines[0].blocks[pReturn->blockNo].lastMir, pReturn);
    scmSccpVisitExpr_exc(info(), pReturn);
    EXPECT_EQ(queuedEdges(), 0u);
    // IB always is CONST 1 without its sources; IB never is BOTTOM.
    SCCP_LATTICE_VALUE_EXC value{};
    branch_->condCode = kCompareAlways;
    scmSccpEvaluateExpr_exc(info(), branch_, &value, 0);
    EXPECT_EQ(text(value), constant(1));
    branch_->condCode = kCompareNever;
    scmSccpEvaluateExpr_exc(info(), branch_, &value, 0);
    EXPECT_EQ(text(value), "BOTTOM");
}

// FMAC accumulates channel by channel; a BOTTOM channel makes every later one BOTTOM.
TEST_F(SccpTest, FmacAccumulatesChannelByChannel) {
    IrProgram ir(info(), 1);
    op(ir, EU_MOVIMM, scmRegNo(10, 1), {imm(sccpBits(2.0f))});
    op(ir, EU_MOVIMM, scmRegNo(10, 2), {imm(sccpBits(2.0f))});
    op(ir, EU_MOVIMM, scmRegNo(11, 0), {imm(sccpBits(2.0f))});
    op(ir, EU_MOVIMM, scmRegNo(11, 1), {imm(sccpBits(2.0f))});
    op(ir, EU_MOVIMM, scmRegNo(11, 2), {imm(sccpBits(2.0f))});
    MIR_INST_EXC* pKnown = op(ir, EU_FMAC, kA, {reg(scmRegNo(11, 0)), imm(sccpBits(3.0f))}, 2);
    MIR_INST_EXC* pBroken = op(ir, EU_FMAC, kB, {reg(scmRegNo(10, 0)), imm(sccpBits(3.0f))}, 2);
    ret(ir);
    propagate(ir);
    EXPECT_EQ(text(at(pKnown, 0)), constant(sccpBits(6.0f)));
    EXPECT_EQ(text(at(pKnown, 1)), constant(sccpBits(12.0f)));
    EXPECT_EQ(text(at(pKnown, 2)), constant(sccpBits(18.0f)));
    EXPECT_EQ(text(at(pBroken, 0)), "BOTTOM") << "register 10's x is never written";
    EXPECT_EQ(text(at(pBroken, 1)), "BOTTOM");
    EXPECT_EQ(text(at(pBroken, 2)), "BOTTOM");
}

// An evaluation works on its own copy of the instruction: substituting constants and
// draw-time registers, rewriting an accumulation and folding leave the MIR as it was,
// through the propagation and through later evaluations of each channel.
TEST_F(SccpTest, EvaluationsLeaveTheInstructionAsItWas) {
    IrProgram ir(info(), 1);
    op(ir, EU_MOVIMM, scmRegNo(11, 0), {imm(sccpBits(2.0f))});
    op(ir, EU_MOVIMM, scmRegNo(11, 1), {imm(sccpBits(2.0f))});
    op(ir, EU_MOV, kC, {cb(kConstantRegister)});
    const std::vector<MIR_INST_EXC*> evaluated = {
        op(ir, EU_FADD, kA, {reg(scmRegNo(11, 0)), imm(sccpBits(3.0f))}),
        op(ir, EU_FMAC, kB, {reg(scmRegNo(11, 0)), imm(sccpBits(3.0f))}, 1),
        op(ir, EU_FMUL, kD, {reg(kC), imm(sccpBits(1.0f))}),
        op(ir, EU_FADD, kE, {reg(kC), imm(sccpBits(1.0f))}),
    };
    ret(ir);
    ir.finish();
    buildAll();
    ASSERT_EQ(scmConvertToSsaGraph_exc(info()), SCM_STATUS_SUCCESS);
    ASSERT_EQ(scmInitSccpOpt_exc(info()), SCM_STATUS_SUCCESS);
    std::vector<MIR_INST_EXC> before(evaluated.size());
    for (size_t i = 0; i < evaluated.size(); ++i) {
        std::memcpy(&before[i], evaluated[i], sizeof before[i]);
    }
    ASSERT_EQ(scmSparseCondConstProp_exc(info()), SCM_STATUS_SUCCESS);
    for (size_t i = 0; i < evaluated.size(); ++i) {
        MIR_INST_EXC* pInst = evaluated[i];
        SCOPED_TRACE(testing::Message() << "operation " << std::hex << pInst->opcodeWord);
        EXPECT_EQ(std::memcmp(&before[i], pInst, sizeof before[i]), 0) << "after the propagation";
        for (uint32_t c = 0; c <= pInst->repeatNo; ++c) {
            SCCP_LATTICE_VALUE_EXC value{};
            scmSccpEvaluateExpr_exc(info(), pInst, &value, c);
            EXPECT_EQ(std::memcmp(&before[i], pInst, sizeof before[i]), 0) << "after evaluating channel " << c;
        }
    }
    EXPECT_EQ(text(at(evaluated[0])), constant(sccpBits(5.0f)));
    EXPECT_EQ(text(at(evaluated[1], 1)), constant(sccpBits(12.0f)));
    EXPECT_EQ(text(at(evaluated[2])), drawTime(kConstantRegister));
    EXPECT_EQ(text(at(evaluated[3])), "BOTTOM");
}

// IMAC16 accumulates the low words; what the two-result form 0x84070500 accumulates beyond
// channel 0 is not modelled.
TEST_F(SccpTest, IntegerAccumulationsTakeTheSumsLowWord) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pImac = op(ir, EU_IMAC16, kA, {imm(3), imm(4)}, 2);
    MIR_INST_EXC* pWide = op(ir, 0x84070500, kB, {imm(3), imm(4)}, 1);
    ret(ir);
    propagate(ir);
    EXPECT_EQ(text(at(pImac, 0)), constant(12));
    EXPECT_EQ(text(at(pImac, 1)), constant(24));
    EXPECT_EQ(text(at(pImac, 2)), constant(36));
    EXPECT_EQ(text(at(pWide, 0)), constant(12));
    EXPECT_EQ(text(at(pWide, 1)), "BOTTOM");
}

// A use whose definition writes no channel of the register read is BOTTOM, never the
// value of a channel beyond the definition's.
TEST_F(SccpTest, UseWhoseDefinitionWritesNoMatchingChannelIsBottom) {
    IrProgram ir(info(), 1);
    op(ir, EU_MOVIMM, kA, {imm(5)});
    MIR_INST_EXC* pRead = op(ir, EU_FMOV, kB, {reg(kA)});
    ret(ir);
    propagate(ir);
    EXPECT_EQ(text(at(pRead)), constant(5));
    pRead->src[0].regNo = scmRegNo(1, 2);  // the link stays on the MOVIMM of channel x
    SCCP_LATTICE_VALUE_EXC value{};
    scmSccpEvaluateExpr_exc(info(), pRead, &value, 0);
    EXPECT_EQ(text(value), "BOTTOM");
}

// A phi has a source per block that writes its register, not per edge: an edge along which
// nothing writes it brings the value the register had on entry (here an input), which no
// constant on another edge decides. An edge the propagation never takes brings nothing.
TEST_F(SccpTest, AJoinReachedWithoutAWriteTakesTheEntryValue) {
    struct Case {
        const char* name;
        Src condition;  // the IB jumps past the writing arm when it equals 0
        const char* phi;
    };
    const Case cases[] = {
        {"an unknown condition", reg(kUnknown), "BOTTOM"},
        {"every run through the arm", imm(1), "CONST 0x5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pIf = jump(ir, SCM_FLOW_IF_COMPARE, kCompareEqual);
        pIf->src[0].regKind = c.condition.kind;
        pIf->src[0].regNo = c.condition.reg;
        op(ir, EU_MOVIMM, kA, {imm(5)});
        MIR_INST_EXC* pJoin = op(ir, EU_FMOV, kB, {reg(kA)});
        op(ir, EU_MOVIMM, kA, {imm(6)});  // a second writing block, so that the join has a phi
        ret(ir);
        ir.branch(pIf, pJoin, SCM_FLOW_IF_COMPARE);
        propagate(ir);
        const tagPHI_FUNCTION_EXC* pPhi = phiOf(pJoin->blockNo, kA);
        ASSERT_NE(pPhi, nullptr);
        EXPECT_EQ(text(*pPhi->phiLattice), c.phi);
        EXPECT_EQ(text(at(pJoin)), c.phi);
    }
}

// A loop header meets what enters the loop with what comes round: a way round that writes
// nothing back brings the header's own value, and the entering edge brings the write
// before the loop or, with none, the entry value.
TEST_F(SccpTest, LoopHeaderMeetsTheValueThatEnteredTheLoop) {
    for (const bool writtenBefore : {true, false}) {
        SCOPED_TRACE(writtenBefore ? "written before the loop" : "not written before the loop");
        startOver();
        IrProgram ir(info(), 1);
        if (writtenBefore) {
            op(ir, EU_MOVIMM, kA, {imm(5)});
        }
        MIR_INST_EXC* pHead = jump(ir, SCM_FLOW_LOOP, kCompareNever);
        MIR_INST_EXC* pRead = op(ir, EU_FMOV, kB, {reg(kA)});
        MIR_INST_EXC* pIf = jump(ir, SCM_FLOW_IF_COMPARE, kCompareEqual);
        pIf->src[0].regKind = SCM_KIND_GENERAL;
        pIf->src[0].regNo = kUnknown;
        op(ir, EU_MOVIMM, kA, {imm(5)});
        MIR_INST_EXC* pBack = jump(ir, SCM_FLOW_LOOP_END, kCompareAlways);
        MIR_INST_EXC* pAfter = op(ir, EU_MOVIMM, kA, {imm(6)});  // a second writing block: phis
        ret(ir);
        ir.branch(pIf, pBack, SCM_FLOW_IF_COMPARE);
        ir.branch(pBack, pHead, SCM_FLOW_LOOP_END);
        ir.branch(pHead, pAfter, SCM_FLOW_LOOP);
        propagate(ir);
        const tagPHI_FUNCTION_EXC* pPhi = phiOf(pHead->blockNo, kA);
        ASSERT_NE(pPhi, nullptr);
        const char* expected = writtenBefore ? "CONST 0x5" : "BOTTOM";
        EXPECT_EQ(text(*pPhi->phiLattice), expected);
        EXPECT_EQ(text(at(pRead)), expected);
    }
}

// Programs with a subroutine, routine 1, called through its one-target dispatch.
class SccpCallTest : public SccpTest {
protected:
    void labelRoutines(IrProgram& ir) {
        ir.routine(0).label = SCM_NONE;
        ir.routine(1).label = 1;
        ASSERT_EQ(scmSimpleCallInterface_exc(info(), 1), 1);
    }

    MIR_INST_EXC* call(IrProgram& ir, uint32_t flowKind) {
        MIR_INST_EXC* pCall = ir.mir(EU_IBL);
        pCall->flowKind = flowKind;
        pCall->condCode = flowKind == SCM_FLOW_COND_CALL ? kCompareNotEqual : kCompareAlways;
        pCall->src[0].regKind = SCM_KIND_GENERAL;
        pCall->src[0].regNo = kUnknown;
        pCall->callKeys[0] = info()->interfaceBase + 1;
        return pCall;
    }

    static MIR_INST_EXC* move(IrProgram& ir, uint32_t dst, Src source, uint32_t routine = 0) {
        MIR_INST_EXC* p = ir.mir(source.kind == SCM_KIND_IMMEDIATE ? EU_MOVIMM : EU_FMOV, routine);
        p->dst.regKind = SCM_KIND_GENERAL;
        p->dst.regNo = dst;
        p->src[0].regKind = source.kind;
        p->src[0].regNo = source.reg;
        return p;
    }
};

// The subroutine writes the register on one path only: on the other the caller's value
// comes back out of it.
TEST_F(SccpCallTest, CalleeThatWritesOnOnePathOnlyHandsBackTheCallersValueOnTheOther) {
    IrProgram ir(info(), 2);
    labelRoutines(ir);
    move(ir, kA, imm(7));
    call(ir, SCM_FLOW_CALL);
    MIR_INST_EXC* pRead = move(ir, kB, reg(kA));
    ret(ir);
    MIR_INST_EXC* pIf = jump(ir, SCM_FLOW_IF_COMPARE, kCompareEqual, 1);
    pIf->src[0].regKind = SCM_KIND_GENERAL;
    pIf->src[0].regNo = kUnknown;
    move(ir, kA, imm(5), 1);
    MIR_INST_EXC* pReturn = ir.mir(EU_BLR, 1);
    pReturn->flowKind = SCM_FLOW_RETURN;
    ir.branch(pIf, pReturn, SCM_FLOW_IF_COMPARE);
    propagate(ir);
    EXPECT_EQ(text(at(pRead)), "BOTTOM");
}

// A call that may not happen (a conditional one, or one under an execution predicate)
// leaves the caller's value, written or not. After a call under a predicate the SSA form
// has no source for the caller's value, even a constant one: BOTTOM, the safe side.
TEST_F(SccpCallTest, CallThatMayNotHappenLeavesTheCallersValue) {
    for (const bool predicated : {false, true}) {
        for (const bool writtenBefore : {true, false}) {
            SCOPED_TRACE(::testing::Message() << (predicated ? "a call under a predicate, " : "a conditional call, ")
                                              << (writtenBefore ? "5 written before it" : "nothing written before it"));
            startOver();
            IrProgram ir(info(), 2);
            labelRoutines(ir);
            if (writtenBefore) {
                move(ir, kA, imm(5));
            }
            MIR_INST_EXC* pCall = call(ir, predicated ? SCM_FLOW_CALL : SCM_FLOW_COND_CALL);
            if (predicated) {
                pCall->pred[3] = {SCM_PRED_IFCONV_BASE, 1, 0};
            }
            MIR_INST_EXC* pRead = move(ir, kB, reg(kA));
            ret(ir);
            move(ir, kA, imm(5), 1);
            ret(ir, 1);
            propagate(ir);
            EXPECT_EQ(text(at(pRead)), writtenBefore && !predicated ? "CONST 0x5" : "BOTTOM");
        }
    }
}

// A write under an execution predicate keeps the old value in the lanes it skips, so its
// readers see either value.
TEST_F(SccpCallTest, AWriteUnderAnExecutionPredicateIsNoConstant) {
    startOver();
    IrProgram ir(info(), 1);
    move(ir, kA, imm(3));
    MIR_INST_EXC* pWrite = move(ir, kA, imm(5));
    pWrite->pred[3] = {SCM_PRED_IFCONV_BASE, 1, 0};
    MIR_INST_EXC* pRead = move(ir, kB, reg(kA));
    ret(ir);
    propagate(ir);
    EXPECT_EQ(text(at(pWrite)), "BOTTOM");
    EXPECT_EQ(text(at(pRead)), "BOTTOM");
}

// A subroutine starts with what every call brings it: a call that no write reaches brings
// the register's entry value.
TEST_F(SccpCallTest, SubroutineEntryMeetsWhatEveryCallBrings) {
    for (const bool writtenBeforeBoth : {true, false}) {
        SCOPED_TRACE(writtenBeforeBoth ? "5 written before both calls" : "the first call before the write");
        startOver();
        IrProgram ir(info(), 2);
        labelRoutines(ir);
        if (writtenBeforeBoth) {
            move(ir, kA, imm(5));
        }
        call(ir, SCM_FLOW_CALL);
        move(ir, kA, imm(5));
        call(ir, SCM_FLOW_CALL);
        ret(ir);
        MIR_INST_EXC* pRead = move(ir, kB, reg(kA), 1);
        ret(ir, 1);
        propagate(ir);
        EXPECT_EQ(text(at(pRead)), writtenBeforeBoth ? "CONST 0x5" : "BOTTOM");
    }
}

// A register written in one block only gets no phi: the loop header's read of it before
// the write has no definition and stays BOTTOM, though the write is a constant.
TEST_F(SccpTest, LoopCarriedReadWithoutAPhiStaysBottom) {
    IrProgram ir(info(), 1);
    MIR_INST_EXC* pHead = jump(ir, SCM_FLOW_LOOP, kCompareNever);
    MIR_INST_EXC* pRead = op(ir, EU_FMOV, kB, {reg(kA)});
    MIR_INST_EXC* pWrite = op(ir, EU_MOVIMM, kA, {imm(7)});
    MIR_INST_EXC* pBack = jump(ir, SCM_FLOW_LOOP_END, kCompareAlways);
    MIR_INST_EXC* pExit = ir.mir(EU_BLR);
    pExit->flowKind = SCM_FLOW_RETURN;
    ir.branch(pBack, pHead, SCM_FLOW_LOOP_END);
    ir.branch(pHead, pExit, SCM_FLOW_LOOP);
    propagate(ir);
    ASSERT_EQ(pRead->blockNo, pWrite->blockNo);
    EXPECT_EQ(phiOf(pRead->blockNo, kA), nullptr);
    EXPECT_EQ(pRead->src[0].ssaHasDef[0], 0);
    EXPECT_EQ(text(at(pWrite)), constant(7));
    EXPECT_EQ(text(at(pRead)), "BOTTOM");
}

// A work-list item that cannot be had stops the propagation with 0x80000002.
TEST_F(SccpTest, FailedWorkListChunkEndsThePropagation) {
    IrProgram ir(info(), 1);
    op(ir, EU_MOVIMM, kA, {imm(1)});
    ret(ir);
    ir.finish();
    buildAll();
    ASSERT_EQ(scmConvertToSsaGraph_exc(info()), SCM_STATUS_SUCCESS);
    ASSERT_EQ(scmInitSccpOpt_exc(info()), SCM_STATUS_SUCCESS);
    allocator_.failAt(1);
    EXPECT_EQ(scmSparseCondConstProp_exc(info()), SCM_STATUS_OUT_OF_MEMORY);
    allocator_.failAt(0);
    EXPECT_EQ(scmSparseCondConstProp_exc(info()), SCM_STATUS_SUCCESS) << "a later run starts over";
}

// Every allocation of the set-up failing in turn: 0x80000002 and nothing left held.
TEST_F(SccpTest, SetUpReleasesEverythingWhenMemoryRunsOut) {
    IrProgram ir(info(), 1);
    for (uint32_t i = 0; i < 80; ++i) {
        op(ir, EU_FADD, scmRegNo(20 + i % 8, i % 4), {imm(i), reg(scmRegNo(20 + (i + 3) % 8, 0))});
    }
    ret(ir);
    ir.finish();
    buildAll();
    ASSERT_EQ(scmConvertToSsaGraph_exc(info()), SCM_STATUS_SUCCESS);
    for (uint32_t n = 1;; ++n) {
        allocator_.failAt(n);
        const int status = scmInitSccpOpt_exc(info());
        allocator_.failAt(0);
        if (status == SCM_STATUS_SUCCESS) {
            scmDeinitSccpOpt_exc(info());
            break;
        }
        ASSERT_EQ(status, SCM_STATUS_OUT_OF_MEMORY) << n;
        EXPECT_EQ(program()->sccpInfo.edgeMatrix, nullptr) << n;
        EXPECT_EQ(program()->sccpInfo.latticePool.chunks, nullptr) << n;
        EXPECT_EQ(program()->sccpInfo.usePool.chunks, nullptr) << n;
    }
}

// ---- random programs -----------------------------------------------------------------------------------

// A finite normal value for every register a program reads before it writes it.
uint32_t finiteNormal(uint32_t seed, uint32_t kind, uint32_t reg) {
    uint32_t h = seed * 2654435761u ^ (kind * 40503u) ^ (reg * 2246822519u);
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    const float magnitude = 0.25f + static_cast<float>(h % 1000) / 64.0f;
    return sccpBits((h & 0x10000) ? -magnitude : magnitude);
}

class SccpRandomProgramTest : public kqgtest::RandomProgramTest {
protected:
    void release() {
        scmDeinitSccpOpt_exc(info());
        scmConvertFromSsaGraph_exc(info());
    }
    void TearDown() override {
        release();
        RandomProgramTest::TearDown();
    }

    // More constants for the propagation to follow: some arithmetic takes an immediate
    // (identities among them) for its second source, some conditions compare immediates.
    void makeSomeOperandsImmediate(uint32_t seed) {
        static const uint32_t kImmediates[] = {0, sccpBits(1.0f), sccpBits(2.0f), sccpBits(-0.5f), sccpBits(3.0f), 1, 2};
        uint32_t n = seed;
        for (uint32_t r = 0; r < info()->routineCount; ++r) {
            const ROUTINE_EXC& routine = program()->routines[r];
            for (MIR_INST_EXC* p = routine.firstMir; p != nullptr; p = p == routine.lastMir ? nullptr : p->nextInst) {
                n = n * 1103515245u + 12345u;
                const uint32_t roll = (n >> 16) % 6;
                const bool arithmetic = p->opcodeWord == EU_FADD || p->opcodeWord == EU_FMUL;
                const bool condition = (p->opcodeWord == EU_IB || p->opcodeWord == EU_IBL) && p->src[0].regKind == SCM_KIND_GENERAL;
                if ((arithmetic && roll < 3) || (condition && roll < 2)) {
                    const uint32_t s = arithmetic ? 1 : 0;
                    p->src[s].regKind = SCM_KIND_IMMEDIATE;
                    p->src[s].regNo = kImmediates[(n >> 8) % std::size(kImmediates)];
                }
            }
        }
    }
};

// Every channel SCCP finds CONST holds that value, up to signed zeros, whenever the
// interpreter reaches its instruction, on inputs of finite normal values.
TEST_F(SccpRandomProgramTest, ConstantChannelsHoldTheirValueWheneverReached) {
    uint32_t checkedWrites = 0;
    uint32_t foldedWrites = 0;  // of operations, not moves
    uint32_t constants = 0;
    for (uint32_t seed = 1; seed <= kRandomPrograms; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        release();
        ASSERT_TRUE(buildRandomProgram(seed));
        info()->shaderVersion = 0xFFFF0400;
        makeSomeOperandsImmediate(seed);
        const int built = scmConvertToSsaGraph_exc(info());
        if (built == SCM_SSA_NOT_BUILT) {
            continue;
        }
        ASSERT_EQ(built, SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmInitSccpOpt_exc(info()), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmSparseCondConstProp_exc(info()), SCM_STATUS_SUCCESS);

        kqgtest::MirInterpreter lane;
        lane.runOpaqueOutsideSubset(true);
        for (uint32_t r = 0; r < info()->routineCount; ++r) {
            const ROUTINE_EXC& routine = program()->routines[r];
            if (r > 0) {
                lane.routineEntry(info()->interfaceBase + routine.label, routine.firstMir);
            }
            for (const MIR_INST_EXC* p = routine.firstMir; p != nullptr; p = p == routine.lastMir ? nullptr : p->nextInst) {
                for (const MIR_SRC_REG& src : p->src) {
                    if (src.regKind == SCM_KIND_GENERAL || src.regKind == SCM_KIND_CONSTANT || src.regKind == SCM_KIND_IO_SLOT) {
                        for (uint32_t c = 0; c < 4; ++c) {
                            const uint32_t channel = scmRegChannelOf(src.regNo, c);
                            if (!lane.has(src.regKind, channel)) {
                                lane.set(src.regKind, channel, finiteNormal(seed, src.regKind, channel));
                            }
                        }
                    }
                }
                if (p->opcodeWord == EU_ITMS) {
                    lane.set(p->dst.regKind, p->dst.regNo, 0);
                }
            }
        }
        const ROUTINE_EXC& main = program()->routines[0];
        (void)lane.run(main.firstMir, main.lastMir->nextInst);  // a run cut short is checked as far as it went
        for (const auto& step : lane.trace()) {
            const MIR_INST_EXC* p = step.pInst;
            if (!(p->opcodeWord & EU_ATTR_DST) || p->ssaLattice == nullptr) {
                continue;
            }
            for (uint32_t c = 0; c <= (p->repeatNo & 3); ++c) {
                const SCCP_LATTICE_VALUE_EXC* pValue = p->ssaLattice[c];
                if (pValue == nullptr || pValue->state != SCCP_CONST) {
                    continue;
                }
                ++constants;
                const std::pair<uint32_t, uint32_t> where{p->dst.regKind, scmRegChannelOf(p->dst.regNo, c)};
                for (const auto& [location, bits] : step.writes) {
                    if (location != where) {
                        continue;
                    }
                    const bool sameZero = (bits & 0x7FFFFFFF) == 0 && (pValue->value & 0x7FFFFFFF) == 0;
                    EXPECT_TRUE(bits == pValue->value || sameZero)
                        << std::hex << "word 0x" << p->opcodeWord << " channel " << c << ": CONST 0x" << pValue->value
                        << ", written 0x" << bits << std::dec << " (routine " << p->routineNo << ", block " << p->blockNo << ")";
                    ++checkedWrites;
                    foldedWrites += p->opcodeWord != EU_FMOV ? 1 : 0;
                }
            }
        }
    }
    EXPECT_GT(checkedWrites, 0u);
    EXPECT_GT(foldedWrites, 0u);
    EXPECT_GT(constants, 0u);
}

}  // namespace
}  // namespace sccp_test
