// Tail calls, on hand-made MIR as it stands after the back-patching (golden MIR and the
// shapes left alone), and through the pipeline on assembled programs whose subroutines
// call subroutines, by running the encoded words with and without the step.
#include "compiler/optimize/tail_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/dataflow_fixture.h"

namespace tail_calls_test {
namespace {

using namespace kqgtest;
using namespace kqgtest::regs;

constexpr MirOperand kReturnAddress{SCM_KIND_LINK, 0};
constexpr uint32_t kSave = r4;  // the save register of the routine's return-address slot

// How the call of routine 1 stands.
enum class Shape { CallShape, ConditionalCall, GuardedCall, PredicatedCall, OtherBeforeCall, ReturnBranchedTo };

// Routine 0 calls 1 and 1 calls 2, each through the call shape (MOV save <- ra; call;
// MOV ra <- save; BLR); routine 2 computes and returns.
class TailCallTest : public DataflowTablesTest {
protected:
    void build(IrProgram& ir, Shape shape = Shape::CallShape) {
        for (uint32_t r = 0; r < 3; ++r) {
            ir.routine(r).label = r == 0 ? SCM_NONE : r;
        }
        for (uint32_t label = 1; label < 3; ++label) {
            ASSERT_EQ(scmSimpleCallInterface_exc(info(), label), 1);
        }
        calls_[0] = callShape(ir, 0, 1, Shape::CallShape);
        calls_[1] = callShape(ir, 1, 2, shape);
        emit(ir, EU_FMUL, gpr(r2), {gpr(r1), gpr(r1)}, 0, 2);
        ret(ir, 2);
        ir.finish();
        for (uint32_t r = 0; r < 3; ++r) {
            ASSERT_EQ(scmBuildBasicBlocks_exc(info(), r, 0), SCM_STATUS_SUCCESS);
        }
    }

    MIR_INST_EXC* callShape(IrProgram& ir, uint32_t caller, uint32_t callee, Shape shape) {
        if (shape == Shape::ReturnBranchedTo) {
            skip_ = emit(ir, EU_JUMP, {SCM_KIND_NULL, 0}, {}, 0, caller);
            skip_->flowKind = SCM_FLOW_IF_BOOL;
            ir.newBlock(caller);
        }
        if (shape == Shape::OtherBeforeCall) {
            emit(ir, EU_FADD, gpr(r1), {gpr(r1), gpr(r1)}, 0, caller);
        } else {
            emit(ir, EU_MOV, gpr(kSave), {kReturnAddress}, 0, caller);
        }
        ir.newBlock(caller);
        MIR_INST_EXC* pCall = emit(ir, EU_BL, {SCM_KIND_NULL, 0}, {pred(SCM_PRED_ALWAYS)}, 0, caller);
        pCall->flowKind = shape == Shape::ConditionalCall ? SCM_FLOW_COND_CALL : SCM_FLOW_CALL;
        pCall->callKeys[0] = callee;
        if (shape == Shape::ConditionalCall || shape == Shape::GuardedCall) {
            pCall->src[0].regNo = SCM_PRED_BRANCH_COMPARE;
            pCall->condCode = shape == Shape::GuardedCall ? compares::kLess : compares::kNotEqual;
        }
        if (shape == Shape::PredicatedCall) {
            predicate(pCall, p0);
        }
        emit(ir, EU_MOV, kReturnAddress, {gpr(kSave)}, 0, caller);
        ir.newBlock(caller);
        MIR_INST_EXC* pReturn = ret(ir, caller);
        if (skip_ != nullptr && caller == 1) {
            ir.branch(skip_, pReturn, SCM_FLOW_IF_BOOL);
        }
        return pCall;
    }

    MIR_INST_EXC* ret(IrProgram& ir, uint32_t routine) {
        MIR_INST_EXC* pReturn = emit(ir, EU_BLR, gpr(r0), {gpr(r0)}, 0, routine);
        pReturn->flowKind = SCM_FLOW_RETURN;
        return pReturn;
    }

    MIR_INST_EXC* calls_[2] = {};
    MIR_INST_EXC* skip_ = nullptr;
};

// The golden case: routine 1's save, call, restore and return become one branch to
// routine 2's first instruction, always taken; routine 0, whose call has the same shape,
// keeps it.
TEST_F(TailCallTest, SubroutineCallAndReturnBecomeABranchToTheCallee) {
    IrProgram ir(info(), 3);
    build(ir);
    ASSERT_TRUE(scmMirFlag(calls_[1], SCM_MIRF_TAIL_CALL));
    const std::string mainBefore = printedMir(0);
    MIR_INST_EXC* pReturn = ir.routine(1).lastMir;

    EXPECT_EQ(scmTailCallOpt_exc(info()), 0);

    EXPECT_EQ(printedMir(0), mainBefore);
    ASSERT_EQ(opcodes(1), (std::vector<uint32_t>{EU_B}));
    EXPECT_EQ(ir.routine(1).firstMir, pReturn);
    EXPECT_EQ(pReturn->branchTarget, ir.routine(2).firstMir);
    EXPECT_EQ(pReturn->targetBlock, SCM_NONE);
    EXPECT_EQ(pReturn->condCode, compares::kAlways);
    EXPECT_EQ(pReturn->src[0].regKind, SCM_KIND_PREDICATE);
    EXPECT_EQ(pReturn->src[0].regNo, SCM_PRED_ALWAYS);
    EXPECT_EQ(pReturn->flowKind, SCM_FLOW_BRANCH_A);
    EXPECT_EQ(opcodes(2), (std::vector<uint32_t>{EU_FMUL, EU_BLR}));
}

// The call as the lowering makes it (IBL, compare kind 7), and a NOP before the return.
TEST_F(TailCallTest, LoweredCallAndNopBeforeTheReturn) {
    IrProgram ir(info(), 3);
    build(ir);
    calls_[1]->opcodeWord = EU_IBL;
    MIR_INST_EXC* pReturn = ir.routine(1).lastMir;
    MIR_INST_EXC* pNop = scmGetMirInstFromFree_exc(info());
    ASSERT_NE(pNop, nullptr);
    pNop->opcodeWord = EU_NOP;
    MIR_INST_EXC* pAt = pReturn->prevInst;
    ASSERT_EQ(scmInsertMirInst_exc(&pAt, info(), pNop, 0), SCM_STATUS_SUCCESS);
    ASSERT_EQ(pReturn->prevInst->opcodeWord, EU_NOP);

    scmDoTailCallOpt_exc(info(), calls_[1], ir.routine(2).firstMir);

    EXPECT_EQ(opcodes(1), (std::vector<uint32_t>{EU_B}));
    EXPECT_EQ(pReturn->branchTarget, ir.routine(2).firstMir);
}

// Shapes that stay as they are: a call that need not run (conditional, guarded by the
// recursion limit, predicated) would run always as a branch; an instruction before the
// call that is no save of the return address is no part of the call; a return that another
// branch reaches must still return on that path.
struct KeptCase {
    const char* what;
    Shape shape;
};

class TailCallKeptTest : public TailCallTest, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(TailCallKeptTest, CallAndReturnStay) {
    IrProgram ir(info(), 3);
    build(ir, GetParam().shape);
    ASSERT_TRUE(scmMirFlag(calls_[1], SCM_MIRF_TAIL_CALL));
    const std::string before = printedMir(1);

    EXPECT_EQ(scmTailCallOpt_exc(info()), 0);

    EXPECT_EQ(printedMir(1), before);
    EXPECT_EQ(ir.routine(1).lastMir->opcodeWord, EU_BLR);
}

const KeptCase kKeptCases[] = {
    {"conditional call", Shape::ConditionalCall},
    {"guarded call", Shape::GuardedCall},
    {"predicated call", Shape::PredicatedCall},
    {"other instruction before the call", Shape::OtherBeforeCall},
    {"return branched to", Shape::ReturnBranchedTo},
};

INSTANTIATE_TEST_SUITE_P(Shapes, TailCallKeptTest, ::testing::ValuesIn(kKeptCases), nameOfWhat<KeptCase>);

// The uncalled query: a routine ending in a call and its return (one NOP may stand
// between) names the first instruction of the routine that call reaches.
TEST_F(TailCallTest, HasTailCallNamesTheCalleesFirstInstruction) {
    IrProgram ir(info(), 3);
    build(ir);
    MIR_INST_EXC* pFirst = nullptr;
    EXPECT_EQ(scmHasTailCall_exc(info(), 1, &pFirst), 1);
    EXPECT_EQ(pFirst, ir.routine(2).firstMir);
    pFirst = nullptr;
    EXPECT_EQ(scmHasTailCall_exc(info(), 2, &pFirst), 0);
    EXPECT_EQ(pFirst, nullptr);
}

}  // namespace
}  // namespace tail_calls_test
