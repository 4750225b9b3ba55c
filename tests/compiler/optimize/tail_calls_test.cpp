// Tail calls, on hand-made MIR as it stands after the back-patching (golden MIR and the
// shapes left alone), and through the pipeline on assembled programs whose subroutines
// call subroutines, by running the encoded words with and without the step.
#include "compiler/optimize/tail_calls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/eu_evaluator.h"
#include "compiler/support/token_builder.h"
#include "tools/shader_decode.h"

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

void PrintTo(const KeptCase& c, std::ostream* pOut) { *pOut << c.what; }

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

// ---- through the pipeline ------------------------------------------------------------

// D3D9 tokens of the programs below.
constexpr uint32_t kMov = 1, kAdd = 2, kMul = 5, kCall = 25, kCallNz = 26, kRet = 28, kLabel = 30, kDcl = 31, kIf = 40,
                   kEndIf = 43;
constexpr uint32_t kTemp = 0, kInput = 1, kRastOut = 4, kBoolConst = 14, kLabelReg = 18;
constexpr uint32_t kSingleInstructionTarget = 17;  // the target whose vertex fetches take addresses

struct ProgramCase {
    const char* what;
    Words tokens;
    uint32_t tailCalls;  // the calls the step removes
};

void PrintTo(const ProgramCase& c, std::ostream* pOut) { *pOut << c.what; }

// vs_2_0: the main program loads v0 into r0, calls l1 and writes r0 to oPos; `subroutines`
// appends the labels and bodies.
Words vertexProgram(void (*subroutines)(Dx9Program&)) {
    Dx9Program p(kVs20);
    p.add(kDcl, {0x80000000u, dx9Dst(kInput, 0)});
    p.add(kMov, {dx9Dst(kTemp, 0), dx9Src(kInput, 0)});
    p.add(kCall, {dx9Src(kLabelReg, 1)});
    p.add(kMov, {dx9Dst(kRastOut, 0), dx9Src(kTemp, 0)});
    p.add(kRet, {});
    subroutines(p);
    return p.tokens();
}

void label(Dx9Program& p, uint32_t n) { p.add(kLabel, {dx9Src(kLabelReg, n)}); }
void call(Dx9Program& p, uint32_t n) { p.add(kCall, {dx9Src(kLabelReg, n)}); }
void square(Dx9Program& p) { p.add(kMul, {dx9Dst(kTemp, 0), dx9Src(kTemp, 0), dx9Src(kTemp, 0)}); }
void addInput(Dx9Program& p) { p.add(kAdd, {dx9Dst(kTemp, 0), dx9Src(kTemp, 0), dx9Src(kInput, 0)}); }

const ProgramCase kProgramCases[] = {
    // l1 computes, then calls l2 and returns.
    {"one tail call", vertexProgram([](Dx9Program& p) {
         label(p, 1);
         addInput(p);
         call(p, 2);
         p.add(kRet, {});
         label(p, 2);
         square(p);
         p.add(kRet, {});
     }),
     1},
    // l1 and l2 do nothing but call on: l1's branch targets l2's first instruction, the
    // save that l2's own tail call removes.
    {"chain of tail calls", vertexProgram([](Dx9Program& p) {
         label(p, 1);
         call(p, 2);
         p.add(kRet, {});
         label(p, 2);
         call(p, 3);
         p.add(kRet, {});
         label(p, 3);
         square(p);
         addInput(p);
         p.add(kRet, {});
     }),
     2},
    // A call that depends on b0 stays a call.
    {"conditional call", vertexProgram([](Dx9Program& p) {
         label(p, 1);
         addInput(p);
         p.add(kCallNz, {dx9Src(kLabelReg, 2), dx9Src(kBoolConst, 0)});
         p.add(kRet, {});
         label(p, 2);
         square(p);
         p.add(kRet, {});
     }),
     0},
    // The call inside an if: the if's branch lands on the return, which must still return
    // when b0 is false.
    {"call inside an if", vertexProgram([](Dx9Program& p) {
         label(p, 1);
         addInput(p);
         p.add(kIf, {dx9Src(kBoolConst, 0)});
         call(p, 2);
         p.add(kEndIf, {});
         p.add(kRet, {});
         label(p, 2);
         square(p);
         p.add(kRet, {});
     }),
     0},
};

class TailCallPipelineTest : public CompilerTest, public ::testing::WithParamInterface<ProgramCase> {
protected:
    struct Compiled {
        bool ok = false;
        std::vector<EuCodeWord> words;
        uint32_t callsRemoved = 0;
    };

    // Compiles the tokens through the pipeline's stages; with `tailCalls` the step runs
    // after the back-patching, as bit 21 would run it.
    Compiled compile(const Words& tokens, bool tailCalls) {
        Compiled out;
        kqgshader::HirDecoding decoding(&context_, info());
        if (decoding.compileToRegisters(tokens) != SCM_STATUS_SUCCESS) {
            return out;
        }
        const auto check = [&](const char* step) {
            if (tailCalls && std::strcmp(step, "back-patching") == 0) {
                const uint32_t calls = subroutineCalls();
                EXPECT_EQ(scmTailCallOpt_exc(info()), 0);
                out.callsRemoved = calls - subroutineCalls();
            }
            return true;
        };
        STM_SHADER_INSTANCE_EXC instance{};
        out.ok = kqgshader::fixUpMir(&context_, info(), check).status == SCM_STATUS_SUCCESS &&
                 kqgshader::encodeProgram(&context_, info()).status == SCM_STATUS_SUCCESS &&
                 kqgshader::handOver(&context_, info(), &instance).status == SCM_STATUS_SUCCESS;
        const auto* pCode = static_cast<const uint64_t*>(instance.code);
        for (uint32_t a = 0; out.ok && a < instance.codeLength / sizeof(uint64_t); ++a) {
            out.words.push_back({a, pCode[a]});
        }
        scmFreeCompilerMemory_exc(&context_, const_cast<void*>(instance.code));
        return out;
    }

    uint32_t subroutineCalls() {
        uint32_t calls = 0;
        for (uint32_t r = 1; r < info()->routineCount; ++r) {
            const ROUTINE_EXC& routine = program()->routines[r];
            for (const MIR_INST_EXC* p = routine.firstMir; p != nullptr; p = p->nextInst) {
                calls += p->flowKind == SCM_FLOW_CALL || p->flowKind == SCM_FLOW_COND_CALL ? 1 : 0;
                if (p == routine.lastMir) {
                    break;
                }
            }
        }
        return calls;
    }

    // Runs the words on inputs that differ channel by channel, with b0 set as given.
    static EuEvaluator run(const std::vector<EuCodeWord>& words, bool b0, EuRunResult* pResult) {
        EuEvaluator eu(words);
        for (uint32_t i = 0; i < 64; ++i) {
            const float value = 1.25f + 0.5f * static_cast<float>(i);
            uint32_t bits = 0;
            std::memcpy(&bits, &value, sizeof bits);
            eu.setInput(i, bits);
        }
        for (uint32_t group = 0; group < 32; ++group) {
            for (uint32_t index = 0; index < 64; ++index) {
                eu.setConstant(16384 * group + index, b0 ? ~0u : 0u);
            }
        }
        *pResult = eu.run();
        return eu;
    }
};

// The words with the step compute what the words without it compute, and the step removed
// the calls it should.
TEST_P(TailCallPipelineTest, WordsComputeTheSameWithTheStep) {
    context_.targetId = kSingleInstructionTarget;
    context_.passMask = 0;
    const Compiled plain = compile(GetParam().tokens, false);
    ASSERT_TRUE(plain.ok);
    const Compiled tail = compile(GetParam().tokens, true);
    ASSERT_TRUE(tail.ok);
    EXPECT_EQ(tail.callsRemoved, GetParam().tailCalls);
    EXPECT_EQ(tail.words.size() + 3 * GetParam().tailCalls, plain.words.size())
        << "each tail call drops its save, call and restore";
    for (const bool b0 : {false, true}) {
        EuRunResult plainEnd, tailEnd;
        const EuEvaluator before = run(plain.words, b0, &plainEnd);
        const EuEvaluator after = run(tail.words, b0, &tailEnd);
        ASSERT_EQ(plainEnd.end, EuRunEnd::Finished) << plainEnd.detail();
        ASSERT_EQ(tailEnd.end, EuRunEnd::Finished) << tailEnd.detail();
        EXPECT_FALSE(before.outputs().empty());
        EXPECT_EQ(after.outputs(), before.outputs()) << "b0 " << b0;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, TailCallPipelineTest, ::testing::ValuesIn(kProgramCases),
                         nameOfWhat<ProgramCase>);

}  // namespace
}  // namespace tail_calls_test
