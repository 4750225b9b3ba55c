// if, loops, break and continue, switch: the branches they lower to, with their targets
// written as "@k", k the target's position in the lowered list (the expected shapes are
// written from the constructs' meaning: an if branch skips its then-part when the
// condition is false, a loop head leaves when its count is reached, a case compare jumps
// to its label), and what the lowered code computes when run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/branch_conversion.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/routine_access.h"
#include "compiler/lowering/hull_phases.h"
#include "compiler/support/hir_evaluator.h"
#include "compiler/support/ir_invariants.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/mir_interpreter.h"
#include "compiler/support/shader_corpus.h"
#include "compiler/support/shader_versions.h"
#include "compiler/support/token_builder.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace flow_control_test {

namespace {

using kqgtest::Dx10Program;
using kqgtest::Dx9Program;
using kqgtest::dx10Dst;
using kqgtest::dx10Immediate;
using kqgtest::dx10Src;
using kqgtest::dx9Dst;
using kqgtest::dx9Src;
using kqgtest::Lines;
using kqgtest::Words;

// D3D9 token opcodes and register types.
enum : uint32_t { kMov9 = 1, kAdd9 = 2, kLoop9 = 27, kEndLoop9 = 29, kRep = 38, kEndRep = 39, kIf9 = 40 };
enum : uint32_t { kIfc = 41, kElse9 = 42, kEndIf9 = 43, kBreak9 = 44, kBreakc9 = 45, kDefi = 48 };
enum : uint32_t { kTemp9 = 0, kConst9 = 2, kIntConst = 7, kBoolConst = 14, kLoopCounter = 15 };
enum : uint32_t { kGreater = 1, kEqual = 2, kLess = 4, kNotEqual = 5 };
using kqgtest::d3d9::kNegate;
constexpr uint32_t kNot = 13;
using kqgtest::d3d10::kX;
using kqgtest::d3d10::kY;
// D3D10 token opcodes.
enum : uint32_t { kBreak = 2, kBreakc = 3, kCase = 6, kContinue = 7, kContinuec = 8, kDefault = 10, kElse = 18 };
enum : uint32_t { kEndIf = 21, kEndLoop = 22, kEndSwitch = 23, kIadd = 30, kIf = 31, kLoop = 48, kMov = 54 };
enum : uint32_t { kSwitch = 76 };
constexpr uint32_t kNonZero = 0x80;  // the test-for-non-zero control bit

// r0.x and the like: one selected component.
Words dx10Scalar(uint32_t type, uint32_t n, uint32_t component = 0) {
    return {kqgtest::dx10Operand(type, 2, 2, component, 1), n};
}

class FlowLoweringTest : public kqgtest::LoweringTest {
protected:

    // The first lines, as many as expected.
    void expectFlow(const Lines& expected) const {
        Lines lines = mirWithBranchPositions();
        ASSERT_GE(lines.size(), expected.size());
        lines.resize(expected.size());
        EXPECT_EQ(lines, expected);
    }

    MIR_INST_EXC* at(size_t k) const { return mirInstructions().at(k); }
};

// ---- shapes ------------------------------------------------------------------------------

struct ShapeCase {
    const char* name;
    Words tokens;
    Lines flow;
};

class FlowShapeTest : public FlowLoweringTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(FlowShapeTest, LowersToItsBranches) {
    ASSERT_EQ(lower(GetParam().tokens), SCM_STATUS_SUCCESS);
    expectFlow(GetParam().flow);
}

Words ifElse9() {
    Dx9Program p(kqgtest::kVs20);
    p.add(kIf9, {dx9Src(kBoolConst, 0)});
    p.add(kMov9, {dx9Dst(kTemp9, 0, 0x1), dx9Src(kTemp9, 1)});
    p.add(kElse9, {});
    p.add(kMov9, {dx9Dst(kTemp9, 0, 0x1), dx9Src(kTemp9, 2)});
    p.add(kEndIf9, {});
    p.add(kMov9, {dx9Dst(kTemp9, 3, 0x1), dx9Src(kTemp9, 0)});
    return p.tokens();
}

Words emptyIfNot9() {
    Dx9Program p(kqgtest::kVs20);
    p.add(kIf9, {dx9Src(kBoolConst, 0, 0xE4, kNot)});
    p.add(kEndIf9, {});
    p.add(kMov9, {dx9Dst(kTemp9, 3, 0x1), dx9Src(kTemp9, 0)});
    return p.tokens();
}

Words ifc9(uint32_t kind, uint32_t a, uint32_t b) {
    Dx9Program p(kqgtest::kVs20);
    p.add(kIfc, {a, b}, kind << 16);
    p.add(kMov9, {dx9Dst(kTemp9, 3, 0x1), dx9Src(kTemp9, 0)});
    p.add(kEndIf9, {});
    return p.tokens();
}

Words ifDx10(uint32_t test) {
    Dx10Program p(1, 0x40);
    p.add(kIf, {dx10Scalar(0, 1)}, test);
    p.add(kMov, {dx10Dst(0, 0, 0x1), dx10Src(0, 2)});
    p.add(kEndIf, {});
    return p.tokens();
}

INSTANTIATE_TEST_SUITE_P(
    Ifs, FlowShapeTest,
    ::testing::Values(
        // The if branch lands on the else part, the else jump after endif.
        ShapeCase{"BooleanIfWithElse",
                  ifElse9(),
                  {"MOVIMM R16384(0), 0x00000001", "IB_NE R16384(0), c65536[0], @4", "FMOV R0(0), R4(0)",
                   "IB_ALWAYS R16384(0), R16384(0), @5", "FMOV R0(0), R8(0)", "FMOV R12(0), R0(0)"}},
        // if !b0 loads 0: the branch is taken when b0 is true; directly followed by endif,
        // it lands after endif.
        ShapeCase{"NegatedBooleanIfEmpty",
                  emptyIfNot9(),
                  {"MOVIMM R16384(0), 0x00000000", "IB_NE R16384(0), c65536[0], @2", "FMOV R12(0), R0(0)"}},
        // x != -x is x == 0; with another component it stays the inverse compare.
        ShapeCase{"NotEqualToItsNegation",
                  ifc9(kNotEqual, dx9Src(kTemp9, 0, kX), dx9Src(kTemp9, 0, kX, kNegate)),
                  {"B_EQ R0(0), 0x00000000, @2", "FMOV R12(0), R0(0)"}},
        ShapeCase{"NotEqualToAnotherNegation",
                  ifc9(kNotEqual, dx9Src(kTemp9, 0, kX), dx9Src(kTemp9, 0, kY, kNegate)),
                  {"B_EQ R0(0), -R1(0), @2", "FMOV R12(0), R0(0)"}},
        // if a < b skips the then-part when a >= b.
        ShapeCase{"LessThan",
                  ifc9(kLess, dx9Src(kTemp9, 0, kX), dx9Src(kTemp9, 1, kX)),
                  {"B_GE R0(0), R4(0), @2", "FMOV R12(0), R0(0)"}},
        ShapeCase{"Dx10IfNonZero", ifDx10(kNonZero), {"IB_EQ R4(0), 0x00000000, @2", "FMOV R0(0), R8(0)"}},
        ShapeCase{"Dx10IfZero", ifDx10(0), {"IB_NE R4(0), 0x00000000, @2", "FMOV R0(0), R8(0)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The flow kinds the block builder reads, the branch mark and the conditional-flow word.
TEST_F(FlowLoweringTest, IfsTagTheirBranches) {
    ASSERT_EQ(lower(ifElse9()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(at(1)->flowKind, SCM_FLOW_IF_BOOL);
    EXPECT_EQ(at(3)->flowKind, SCM_FLOW_ELSE);
    EXPECT_TRUE(scmMirFlag(at(4), SCM_MIRF_BLOCK_START));
    EXPECT_TRUE(scmMirFlag(at(5), SCM_MIRF_BLOCK_START));
    EXPECT_FALSE(scmMirFlag(at(2), SCM_MIRF_BLOCK_START));
    EXPECT_EQ(at(1)->dst.writeMask, 1u);
    EXPECT_EQ(program()->progFlags & SCM_PROG_BRANCHES, SCM_PROG_BRANCHES);
    EXPECT_EQ(program()->hasCondFlow, 0u);
    EXPECT_EQ(program()->ifDepth, 0u);

    ASSERT_EQ(lower(ifDx10(kNonZero)), SCM_STATUS_SUCCESS);
    EXPECT_EQ(at(0)->flowKind, SCM_FLOW_IF_COMPARE);
    EXPECT_EQ(program()->hasCondFlow, 1u);
}

// ---- nesting limits and stray instructions -----------------------------------------------

// 64 nested ifs around one move, each on its own register (an if on the register an
// enclosing one tests would be decided by it and go before lowering).
Words nestedIfs(uint32_t levels, const std::function<void(Dx10Program&)>& inner) {
    Dx10Program p(1, 0x40);
    p.add(kLoop, {});
    for (uint32_t i = 0; i < levels; ++i) {
        p.add(kIf, {dx10Scalar(0, 1 + i)}, kNonZero);
    }
    inner(p);
    for (uint32_t i = 0; i < levels; ++i) {
        p.add(kEndIf, {});
    }
    p.add(kBreak, {});
    p.add(kEndLoop, {});
    return p.tokens();
}

void moveOnly(Dx10Program& p) { p.add(kMov, {dx10Dst(0, 0, 0x1), dx10Src(0, 2)}); }

class NestingTest : public FlowLoweringTest {
protected:
    // One more level inside the innermost construct: a copy of `open` right after the last
    // instruction with that opcode, a copy of `close` right before the first with its own.
    void nestOneMore(uint32_t open, uint32_t close) {
        INSTR_DESCRIPTOR* pOpen = nullptr;
        INSTR_DESCRIPTOR* pClose = nullptr;
        for (INSTR_DESCRIPTOR* p = info()->hirHead; p != nullptr; p = p->next) {
            pOpen = p->opcode == open ? p : pOpen;
            pClose = pClose == nullptr && p->opcode == close ? p : pClose;
        }
        ASSERT_NE(pOpen, nullptr);
        ASSERT_NE(pClose, nullptr);
        link(copyOf(pOpen), pOpen, pOpen->next);
        link(copyOf(pClose), pClose->prev, pClose);
    }

private:
    INSTR_DESCRIPTOR* copyOf(const INSTR_DESCRIPTOR* pInst) {
        INSTR_DESCRIPTOR* pCopy = scmGetHirInstFromFree_exc(info());
        EXPECT_NE(pCopy, nullptr);
        const uint32_t index = pCopy->poolIndex;
        *pCopy = *pInst;
        pCopy->poolIndex = index;
        return pCopy;
    }
    static void link(INSTR_DESCRIPTOR* pInst, INSTR_DESCRIPTOR* pPrev, INSTR_DESCRIPTOR* pNext) {
        pInst->prev = pPrev;
        pInst->next = pNext;
        pPrev->next = pInst;
        pNext->prev = pInst;
    }
};

TEST_F(NestingTest, SixtyFourIfsAreAcceptedTheSixtyFifthRefused) {
    ASSERT_EQ(lower(nestedIfs(64, moveOnly)), SCM_STATUS_SUCCESS);
    ASSERT_EQ(prepare(nestedIfs(64, moveOnly)), SCM_STATUS_SUCCESS);
    nestOneMore(SCM_OP_DX10_IF, SCM_OP_DX10_ENDIF);
    EXPECT_EQ(generate(), SCM_STATUS_INVALID);
}

// The innermost loop leaves through a breakc: ending in its only break, it would run once
// and lose its loop before lowering.
Words nestedLoops(uint32_t levels) {
    Dx10Program p(1, 0x40);
    for (uint32_t i = 0; i < levels; ++i) {
        p.add(kLoop, {});
    }
    p.add(kBreakc, {dx10Scalar(0, 3)}, kNonZero);
    for (uint32_t i = 0; i < levels; ++i) {
        p.add(kEndLoop, {});
    }
    return p.tokens();
}

TEST_F(NestingTest, SixtyFourLoopsAreAcceptedTheSixtyFifthRefused) {
    ASSERT_EQ(lower(nestedLoops(64)), SCM_STATUS_SUCCESS);
    EXPECT_EQ(program()->loopDepth, 0u);
    ASSERT_EQ(prepare(nestedLoops(64)), SCM_STATUS_SUCCESS);
    nestOneMore(SCM_OP_DX10_LOOP, SCM_OP_DX10_ENDLOOP);
    EXPECT_EQ(generate(), SCM_STATUS_INVALID);
}

// Instructions that would write a 65th if entry or leave nothing are refused, with nothing
// left behind (the fixture's teardown).
struct StrayCase {
    const char* name;
    Words tokens;
};

class StrayFlowTest : public FlowLoweringTest, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(StrayFlowTest, IsRefused) { EXPECT_EQ(lower(GetParam().tokens), SCM_STATUS_INVALID); }

INSTANTIATE_TEST_SUITE_P(
    Refusals, StrayFlowTest,
    ::testing::Values(
        StrayCase{"BreakcInside64Ifs",
                  nestedIfs(64, [](Dx10Program& p) { p.add(kBreakc, {dx10Scalar(0, 3)}, kNonZero); })},
        StrayCase{"ContinuecInside64Ifs",
                  nestedIfs(64, [](Dx10Program& p) { p.add(kContinuec, {dx10Scalar(0, 3)}, kNonZero); })},
        StrayCase{"BreakOutsideAnyLoop", Dx10Program(1, 0x40).add(kBreak, {}).tokens()},
        StrayCase{"BreakcOutsideAnyLoop", Dx10Program(1, 0x40).add(kBreakc, {dx10Scalar(0, 3)}, kNonZero).tokens()},
        StrayCase{"ContinuecOutsideAnyLoop",
                  Dx10Program(1, 0x40).add(kContinuec, {dx10Scalar(0, 3)}, kNonZero).tokens()},
        StrayCase{"ContinueInASwitchOnly", Dx10Program(1, 0x40)
                                               .add(kSwitch, {dx10Scalar(0, 1)})
                                               .add(kCase, {dx10Immediate(1)})
                                               .add(kContinue, {})
                                               .add(kEndSwitch, {})
                                               .tokens()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

using kqgtest::MirInterpreter;

enum : uint32_t { kIge = 33, kIfNz = kNonZero };

Words d3d9Loop(uint32_t count, uint32_t start, uint32_t step) {
    Dx9Program p(kqgtest::kVs20);
    p.add(kDefi, {dx9Dst(kIntConst, 0), count, start, step, 0});
    p.add(kLoop9, {dx9Src(kLoopCounter, 0), dx9Src(kIntConst, 0)});
    p.add(kAdd9, {dx9Dst(kTemp9, 0, 0x1), dx9Src(kTemp9, 0), dx9Src(kTemp9, 1)});
    p.add(kEndLoop9, {});
    return p.tokens();
}

Words d3d9Rep(uint32_t count) {
    Dx9Program p(kqgtest::kVs20);
    p.add(kDefi, {dx9Dst(kIntConst, 0), count, 0, 0, 0});
    p.add(kRep, {dx9Src(kIntConst, 0)});
    p.add(kAdd9, {dx9Dst(kTemp9, 0, 0x1), dx9Src(kTemp9, 0), dx9Src(kTemp9, 1)});
    p.add(kEndRep, {});
    return p.tokens();
}

class LoopLoweringTest : public FlowLoweringTest {
protected:
    // Runs the main routine with r0.x = 0.0 and r1.x = 1.0; the interpreter afterwards.
    MirInterpreter run() {
        MirInterpreter interpreter;
        interpreter.set(0, 0, 0);
        interpreter.set(0, 4, 0x3F800000);
        EXPECT_TRUE(interpreter.run(program()->routines[0].firstMir, program()->routines[0].lastMir));
        return interpreter;
    }
    static float asFloat(uint32_t bits) {
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
};

// loop aL, i0 with i0 = (3, 5, 2): aL.x runs 5, 7, 9 (11 once it leaves), aL.y counts the
// three iterations against i0.x.
TEST_F(LoopLoweringTest, D3d9LoopCountsItsIterations) {
    ASSERT_EQ(lower(d3d9Loop(3, 5, 2)), SCM_STATUS_SUCCESS);
    // i0 is in R16384 to R16387 (its definition's moves); t := i0.xyz; aL is R20608.
    const Lines lines = mirWithBranchPositions();
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(Lines(lines.begin() + 4, lines.end()),
              (Lines{"MOV R16388(0), R16384(0)", "MOV R16389(0), R16385(0)", "MOV R16390(0), R16386(0)",
                     "MOV R20608(0), R16389(0)", "MOVIMM R20609(0), 0x00000000", "IB_GE R20609(0), R16388(0), @14",
                     "FADD R0(0), R0(0), R4(0)", "IADD R20608(0), R20608(0), R16390(0)",
                     "IADDI R20609(0), R20609(0), 0x00000001", "IB_ALWAYS R16384(0), R16384(0), @9",
                     "JUMP 0x00000000"}));
    EXPECT_EQ(at(9)->flowKind, SCM_FLOW_LOOP);
    EXPECT_EQ(at(13)->flowKind, SCM_FLOW_LOOP_END);
    EXPECT_TRUE(scmMirFlag(at(9), SCM_MIRF_BLOCK_START));
    EXPECT_TRUE(scmMirFlag(at(14), SCM_MIRF_BLOCK_START));
    EXPECT_EQ(program()->loopDepth, 0u);

    const MirInterpreter after = run();
    EXPECT_EQ(asFloat(after.get(0, 0)), 3.0f);
    EXPECT_EQ(after.get(0, 20608), 11u);  // 5, 7, 9, then 11 on leaving
    EXPECT_EQ(after.get(0, 20609), 3u);
}

// rep with a count of 0 leaves at once: 0 >= 0 at the head.
TEST_F(LoopLoweringTest, RepOfZeroLeavesAtOnce) {
    ASSERT_EQ(lower(d3d9Rep(0)), SCM_STATUS_SUCCESS);
    const Lines lines = mirWithBranchPositions();
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(Lines(lines.begin() + 4, lines.end()),
              (Lines{"MOVIMM R20608(0), 0x00000000", "IB_GE R20608(0), R16384(0), @9", "FADD R0(0), R0(0), R4(0)",
                     "IADDI R20608(0), R20608(0), 0x00000001", "IB_ALWAYS R16384(0), R16384(0), @5",
                     "JUMP 0x00000000"}));
    EXPECT_EQ(asFloat(run().get(0, 0)), 0.0f);

    ASSERT_EQ(lower(d3d9Rep(4)), SCM_STATUS_SUCCESS);
    EXPECT_EQ(asFloat(run().get(0, 0)), 4.0f);
}

}  // namespace

namespace {

// loop { r0.x += 1; breakc_nz r1.x; continue } : the head never jumps but names the exit;
// continue and the break's continuation are the back jump.
TEST_F(LoopLoweringTest, D3d10LoopContinuesAtItsBackJump) {
    Dx10Program p(1, 0x40);
    p.add(kLoop, {});
    p.add(kIadd, {dx10Dst(0, 0, 0x1), dx10Src(0, 0), dx10Immediate(1)});
    p.add(kBreakc, {dx10Scalar(0, 1)}, kIfNz);
    p.add(kContinue, {});
    p.add(kEndLoop, {});
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    expectFlow({"IB_NONE R16384(0), R16384(0), @6", "IADDI_Sign R0(0), R0(0), 0x00000001", "IB_EQ R4(0), 0x00000000, @4",
                "IB_ALWAYS R16384(0), R16384(0), @6", "IB_ALWAYS R16384(0), R16384(0), @5",
                "IB_ALWAYS R16384(0), R16384(0), @0"});
    const MIR_INST_EXC* pHead = at(0);
    EXPECT_EQ(pHead->flowKind, SCM_FLOW_LOOP);
    EXPECT_TRUE(scmMirFlag(pHead, SCM_MIRF_NO_BLOCK_PRED));
    EXPECT_TRUE(scmMirFlag(pHead, SCM_MIRF_REMOVABLE_LOOP_BRANCH));
    EXPECT_EQ(pHead->loopRecord, at(5));
    EXPECT_EQ(at(3)->flowKind, SCM_FLOW_BREAK);
    EXPECT_EQ(at(3)->breakTarget, at(5));
    EXPECT_EQ(at(4)->flowKind, SCM_FLOW_CONTINUE);
    EXPECT_EQ(at(5)->flowKind, SCM_FLOW_LOOP_END);
    EXPECT_EQ(program()->hasCondFlow, 1u);

    MirInterpreter interpreter;
    interpreter.set(0, 0, 0);
    interpreter.set(0, 4, 1);
    EXPECT_TRUE(interpreter.run(program()->routines[0].firstMir, program()->routines[0].lastMir));
    EXPECT_EQ(interpreter.get(0, 0), 1u);
}

// A { B C } D { E }: siblings, parents and first children; E, opened after A's level was
// cleared, has no previous sibling. (Each loop leaves through a breakc: ending in its only
// break, it would run once and lose its loop before lowering.)
TEST_F(LoopLoweringTest, LoopHeadsRecordTheirNest) {
    Dx10Program p(1, 0x40);
    const auto loop = [&](const std::function<void()>& body) {
        p.add(kLoop, {});
        body();
        p.add(kBreakc, {dx10Scalar(0, 3)}, kNonZero);
        p.add(kEndLoop, {});
    };
    loop([&] {
        loop([] {});
        loop([] {});
    });
    loop([&] { loop([] {}); });
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    std::vector<MIR_INST_EXC*> heads;
    for (MIR_INST_EXC* pMir : mirInstructions()) {
        if (pMir->flowKind == SCM_FLOW_LOOP) {
            heads.push_back(pMir);
        }
    }
    ASSERT_EQ(heads.size(), 5u);
    const auto links = [](const MIR_INST_EXC* h) {
        return std::vector<const MIR_INST_EXC*>{h->treeLinks[SCM_LOOP_FIRST_CHILD], h->treeLinks[SCM_LOOP_PARENT],
                                                h->treeLinks[SCM_LOOP_NEXT_SIBLING], h->treeLinks[SCM_LOOP_PREV_SIBLING]};
    };
    MIR_INST_EXC *a = heads[0], *b = heads[1], *c = heads[2], *d = heads[3], *e = heads[4];
    using Links = std::vector<const MIR_INST_EXC*>;
    EXPECT_EQ(links(a), (Links{b, nullptr, d, nullptr}));
    EXPECT_EQ(links(b), (Links{nullptr, a, c, nullptr}));
    EXPECT_EQ(links(c), (Links{nullptr, a, nullptr, b}));
    EXPECT_EQ(links(d), (Links{e, nullptr, nullptr, a}));
    EXPECT_EQ(links(e), (Links{nullptr, d, nullptr, nullptr}));
}

// A break leaves whichever of the loop and the switch was entered last. (The continuec
// keeps the loops, which would otherwise run once and lose their loop before lowering.)
TEST_F(LoopLoweringTest, BreakLeavesTheInnermostOfLoopAndSwitch) {
    Dx10Program p(1, 0x40);
    p.add(kLoop, {});
    p.add(kContinuec, {dx10Scalar(0, 3)}, kNonZero);
    p.add(kSwitch, {dx10Scalar(0, 1)});
    p.add(kCase, {dx10Immediate(1)});
    p.add(kBreak, {});  // the switch
    p.add(kEndSwitch, {});
    p.add(kBreak, {});  // the loop
    p.add(kEndLoop, {});
    p.add(kSwitch, {dx10Scalar(0, 1)});
    p.add(kCase, {dx10Immediate(1)});
    p.add(kLoop, {});
    p.add(kBreak, {});  // the loop
    p.add(kEndLoop, {});
    p.add(kBreak, {});  // the switch
    p.add(kEndSwitch, {});
    p.add(kLoop, {});
    p.add(kSwitch, {dx10Scalar(0, 1)});
    p.add(kDefault, {});
    p.add(kBreak, {});  // the switch, before any case label is reached
    p.add(kCase, {dx10Immediate(1)});
    p.add(kEndSwitch, {});
    p.add(kBreak, {});  // the loop
    p.add(kEndLoop, {});
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    std::vector<uint32_t> breaks;
    for (const MIR_INST_EXC* pMir : mirInstructions()) {
        if (pMir->flowKind == SCM_FLOW_BREAK || pMir->flowKind == SCM_FLOW_SWITCH_BREAK) {
            breaks.push_back(pMir->flowKind);
        }
    }
    EXPECT_EQ(breaks, (std::vector<uint32_t>{SCM_FLOW_SWITCH_BREAK, SCM_FLOW_BREAK, SCM_FLOW_BREAK,
                                             SCM_FLOW_SWITCH_BREAK, SCM_FLOW_SWITCH_BREAK, SCM_FLOW_BREAK}));
}

// ---- switch ------------------------------------------------------------------------------

class SwitchLoweringTest : public FlowLoweringTest {
protected:
    // r0.x after running with r0.x = 0 and the selector r1.x.
    uint32_t resultFor(uint32_t selector) {
        MirInterpreter interpreter;
        interpreter.set(0, 0, 0);
        interpreter.set(0, 4, selector);
        EXPECT_TRUE(interpreter.run(program()->routines[0].firstMir, program()->routines[0].lastMir));
        return interpreter.get(0, 0);
    }
    void add(Dx10Program& p, uint32_t value) {
        p.add(kIadd, {dx10Dst(0, 0, 0x1), dx10Src(0, 0), dx10Immediate(value)});
    }
};

// Two labels share a body; case 3 falls through into the default.
TEST_F(SwitchLoweringTest, ComparesThenJumpsToTheDefault) {
    Dx10Program p(1, 0x40);
    p.add(kSwitch, {dx10Scalar(0, 1)});
    p.add(kCase, {dx10Immediate(1)});
    p.add(kCase, {dx10Immediate(2)});
    add(p, 10);
    p.add(kBreak, {});
    p.add(kCase, {dx10Immediate(3)});
    add(p, 100);
    p.add(kDefault, {});
    add(p, 1000);
    p.add(kBreak, {});
    p.add(kEndSwitch, {});
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    expectFlow({"MOVIMM R16384(0), 0x00000001", "IB_EQ R4(0), R16384(0), @7", "MOVIMM R16384(0), 0x00000002",
                "IB_EQ R4(0), R16384(0), @7", "MOVIMM R16384(0), 0x00000003", "IB_EQ R4(0), R16384(0), @9",
                "IB_ALWAYS R16384(0), R16384(0), @10", "IADDI_Sign R0(0), R0(0), 0x0000000A",
                "IB_ALWAYS R16384(0), R16384(0), @12", "IADDI_Sign R0(0), R0(0), 0x00000064",
                "IADDI_Sign R0(0), R0(0), 0x000003E8", "IB_ALWAYS R16384(0), R16384(0), @12"});
    EXPECT_EQ(at(1)->flowKind, SCM_FLOW_SWITCH);
    EXPECT_EQ(at(6)->flowKind, SCM_FLOW_DEFAULT);
    EXPECT_EQ(at(8)->flowKind, SCM_FLOW_SWITCH_BREAK);
    EXPECT_EQ(program()->switchDepth, 0u);
    const std::map<uint32_t, uint32_t> expected = {{1, 10}, {2, 10}, {3, 1100}, {7, 1000}};
    for (const auto& [selector, result] : expected) {
        EXPECT_EQ(resultFor(selector), result) << "selector " << selector;
    }
}

// Without cases only the default jump is left; without a default label it leaves the
// switch. Of two equal cases the first wins.
TEST_F(SwitchLoweringTest, EmptySwitchesAndRepeatedCases) {
    Dx10Program empty(1, 0x40);
    empty.add(kSwitch, {dx10Scalar(0, 1)});
    empty.add(kEndSwitch, {});
    add(empty, 5);
    ASSERT_EQ(lower(empty.tokens()), SCM_STATUS_SUCCESS);
    expectFlow({"IB_ALWAYS R16384(0), R16384(0), @1", "IADDI_Sign R0(0), R0(0), 0x00000005"});

    Dx10Program twice(1, 0x40);
    twice.add(kSwitch, {dx10Scalar(0, 1)});
    twice.add(kCase, {dx10Immediate(1)});
    add(twice, 10);
    twice.add(kBreak, {});
    twice.add(kCase, {dx10Immediate(1)});
    add(twice, 100);
    twice.add(kBreak, {});
    twice.add(kEndSwitch, {});
    ASSERT_EQ(lower(twice.tokens()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(resultFor(1), 10u);
    EXPECT_EQ(resultFor(0), 0u);
}

}  // namespace

// ---- agreement with the HIR evaluator ----------------------------------------------------

namespace {

// D3D10 token opcodes of subroutines and the label operand type.
enum : uint32_t { kCall = 4, kCallc = 5, kIlt = 34, kLabel = 44, kRet = 62, kRetc = 63 };
constexpr uint32_t kLabelOperand = 10;

// Random structured programs on r0.x (a sum of the paths taken) and the conditions r1.x to
// r3.x, which bodies also change: nested ifs with and without else, counted loops (their
// own counter, a breakc on it) with breakc and continuec on the conditions, switches with
// fall-through, breaks and a default. With subroutines (labels 1, 2, ...), statements also
// call later routines, plainly or by callc on a condition (outside loops), and return
// early by retc; a subroutine may first call itself while its own entry counter stays
// below a small limit, so that recursion unwinds well before the call guard.
class RandomFlow {
public:
    explicit RandomFlow(uint32_t seed, uint32_t routines = 1) : random_(seed), routines_(routines), p_(1, 0x40) {}

    Words program() {
        statements(0, false);
        for (routine_ = 1; routine_ < routines_; ++routine_) {
            p_.add(kRet, {});
            p_.add(kLabel, {kqgtest::dx10Declared(kLabelOperand, routine_)});
            if (below(2)) {
                selfCall();
            }
            statements(0, false);
        }
        if (routines_ > 1) {
            p_.add(kRet, {});
        }
        return p_.tokens();
    }

    // The registers a program reads: r0 to r3, the loop counters, the depth counters.
    static constexpr uint32_t kRegisters = 40;

private:
    static constexpr uint32_t kScratch = 8;

    uint32_t below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }
    Words condition() { return dx10Scalar(0, 1 + below(3)); }
    Words label(uint32_t routine) { return kqgtest::dx10Declared(kLabelOperand, routine); }

    void statements(uint32_t depth, bool inLoop) {
        for (uint32_t n = 1 + below(3); n > 0; --n) {
            statement(depth, inLoop);
        }
    }

    void statement(uint32_t depth, bool inLoop) {
        if (routines_ > 1 && below(4) == 0) {
            subroutineStatement(inLoop);
            return;
        }
        const uint32_t kind = depth >= 3 ? below(2) : below(inLoop ? 7 : 5);
        switch (kind) {
        case 0: p_.add(kIadd, {dx10Dst(0, 0, 0x1), dx10Src(0, 0), dx10Immediate(1u << below(12))}); return;
        case 1: p_.add(kIadd, {dx10Dst(0, 1 + below(3), 0x1), dx10Src(0, 1 + below(3)), dx10Immediate(1)}); return;
        case 2: ifStatement(depth, inLoop); return;
        case 3: loopStatement(depth); return;
        case 4: switchStatement(depth, inLoop); return;
        case 5: p_.add(kBreakc, {condition()}, below(2) ? uint32_t{kIfNz} : 0u); return;
        default: p_.add(kContinuec, {condition()}, below(2) ? uint32_t{kIfNz} : 0u); return;
        }
    }

    // A call of a later routine, plain or on a condition, or an early return. Calls stay
    // out of loops, which keeps the runs short.
    void subroutineStatement(bool inLoop) {
        const uint32_t later = routines_ - routine_ - 1;
        const uint32_t kind = later == 0 || inLoop ? 2 : below(3);
        const uint32_t callee = routine_ + 1 + (later == 0 ? 0 : below(later));
        switch (kind) {
        case 0: p_.add(kCall, {label(callee)}); return;
        case 1: p_.add(kCallc, {condition(), label(callee)}, below(2) ? uint32_t{kIfNz} : 0u); return;
        default: p_.add(kRetc, {condition()}, below(2) ? uint32_t{kIfNz} : 0u); return;
        }
    }

    // r(32 + routine) counts the routine's entries; it calls itself while that count is
    // below 2 to 4.
    void selfCall() {
        const uint32_t counter = 32 + routine_;
        p_.add(kIadd, {dx10Dst(0, counter, 0x1), dx10Src(0, counter), dx10Immediate(1)});
        p_.add(kIlt, {dx10Dst(0, kScratch, 0x1), dx10Scalar(0, counter), dx10Immediate(2 + below(3))});
        p_.add(kCallc, {dx10Scalar(0, kScratch), label(routine_)}, kIfNz);
    }

    void ifStatement(uint32_t depth, bool inLoop) {
        p_.add(kIf, {condition()}, below(2) ? uint32_t{kIfNz} : 0u);
        statements(depth + 1, inLoop);
        if (below(2)) {
            p_.add(kElse, {});
            statements(depth + 1, inLoop);
        }
        p_.add(kEndIf, {});
    }

    // r(4 + level) counts the main routine's iterations, r(12 + 4 × routine + level) a
    // subroutine's; the loop leaves after at most four.
    void loopStatement(uint32_t depth) {
        const uint32_t counter = routine_ == 0 ? 4 + depth : 12 + 4 * routine_ + depth;
        p_.add(kMov, {dx10Dst(0, counter, 0x1), dx10Immediate(0)});
        p_.add(kLoop, {});
        p_.add(kIadd, {dx10Dst(0, counter, 0x1), dx10Src(0, counter), dx10Immediate(1)});
        p_.add(kIge, {dx10Dst(0, kScratch, 0x1), dx10Scalar(0, counter), dx10Immediate(1 + below(4))});
        p_.add(kBreakc, {dx10Scalar(0, kScratch)}, kIfNz);
        statements(depth + 1, true);
        p_.add(kEndLoop, {});
    }

    void switchStatement(uint32_t depth, bool inLoop) {
        p_.add(kSwitch, {condition()});
        const uint32_t labels = below(4);
        const uint32_t defaultAt = below(labels + 2);
        for (uint32_t label = 0; label <= labels; ++label) {
            if (label == defaultAt) {
                p_.add(kDefault, {});
            } else {
                p_.add(kCase, {dx10Immediate(below(4))});
            }
            statements(depth + 1, inLoop);
            if (below(2)) {
                p_.add(kBreak, {});
            }
        }
        p_.add(kEndSwitch, {});
    }

    std::mt19937 random_;
    uint32_t routines_;
    uint32_t routine_ = 0;
    Dx10Program p_;
};

class FlowAgreementTest : public FlowLoweringTest {
protected:
    // The lowered program run on the start registers: r0.x to r3.x.
    std::vector<uint32_t> runLowered(const kqgtest::HirRegisters& start) {
        MirInterpreter interpreter;
        for (const auto& [key, lanes] : start) {
            for (uint32_t c = 0; c < 4; ++c) {
                interpreter.set(0, 4 * key.second + c, lanes[c]);
            }
        }
        // A call reaches its label's routine through the label's one-target dispatch.
        for (uint32_t label = 1; label < info()->routineCount; ++label) {
            const uint32_t r = scmFindRoutineIndexForLabel_exc(info(), label);
            interpreter.routineEntry(info()->interfaceBase + label, program()->routines[r].firstMir);
        }
        EXPECT_TRUE(interpreter.run(program()->routines[0].firstMir, program()->routines[0].lastMir));
        std::vector<uint32_t> out;
        for (uint32_t r = 0; r <= 3; ++r) {
            out.push_back(interpreter.get(0, 4 * r));
        }
        return out;
    }
};

// Random programs, their conditions on random inputs: the lowered MIR, before and after
// branch conversion, leaves in r0.x to r3.x what the HIR evaluator's run of the program
// leaves there.
TEST_F(FlowAgreementTest, LoweredFlowComputesWhatTheProgramSays) {
    constexpr uint32_t kInputs = 4;
    struct ProgramSet {
        uint32_t routines;
        uint32_t programs;
    };
    std::mt19937 values(7);
    for (const ProgramSet set : {ProgramSet{1, 60}, ProgramSet{3, 30}}) {
        const uint32_t routines = set.routines;
        for (uint32_t seed = 1; seed <= set.programs; ++seed) {
            const std::string name = "program " + std::to_string(seed) + " of " + std::to_string(routines) + " routines";
            SCOPED_TRACE(name);
            ASSERT_EQ(lower(RandomFlow(seed, routines).program()), SCM_STATUS_SUCCESS) << name;
            std::vector<kqgtest::HirRegisters> starts(kInputs);
            std::vector<std::vector<uint32_t>> expected;
            for (kqgtest::HirRegisters& start : starts) {
                for (uint32_t r = 0; r < RandomFlow::kRegisters; ++r) {
                    const uint32_t v = r >= 1 && r <= 3 ? values() % 4 : 0;
                    start[{SCM_HIR_TEMP, r}] = {v, v, v, v};
                }
                kqgtest::HirRegisters registers = start;
                const INSTR_DESCRIPTOR* pStopped = nullptr;
                ASSERT_TRUE(kqgtest::runHirProgram(info()->hirHead, info()->shaderVersion, &registers, {}, &pStopped))
                    << "stopped at HIR opcode " << (pStopped != nullptr ? pStopped->opcode : 0);
                expected.push_back({});
                for (uint32_t r = 0; r <= 3; ++r) {
                    expected.back().push_back(registers[{SCM_HIR_TEMP, r}][0]);
                }
            }
            for (const bool converted : {false, true}) {
                if (converted) {
                    // Each instruction knows its routine, as the block builder leaves it.
                    for (uint32_t r = 0; r < info()->routineCount; ++r) {
                        scmForEachMirOfRoutine(&program()->routines[r], [r](MIR_INST_EXC* p) { p->routineNo = r; });
                    }
                    ASSERT_EQ(scmConvertMIRBranches_exc(info()), SCM_STATUS_SUCCESS) << name;
                }
                for (uint32_t input = 0; input < kInputs; ++input) {
                    EXPECT_EQ(runLowered(starts[input]), expected[input])
                        << name << ", input " << input << (converted ? ", branches converted" : "");
                }
            }
            if (HasFailure()) {
                return;
            }
        }
    }
}

}  // namespace

namespace {

// setp_gt p0.x, r0.x, r1.x; rep i0 { r2.x += r3.x; breakp p0.x }: the break sits in a
// predicate if on p0.x, so the body runs once when r0.x > r1.x and i0.x times otherwise.
TEST_F(LoopLoweringTest, BreakpLeavesOnItsPredicate) {
    constexpr uint32_t kPredicate9 = 19, kSetp = 94, kBreakp = 96;
    Dx9Program p(0xFFFE0201);
    p.add(kDefi, {dx9Dst(kIntConst, 0), 3, 0, 0, 0});
    p.add(kSetp, {dx9Dst(kPredicate9, 0, 0x1), dx9Src(kTemp9, 0), dx9Src(kTemp9, 1)}, kGreater << 16);
    p.add(kRep, {dx9Src(kIntConst, 0)});
    p.add(kAdd9, {dx9Dst(kTemp9, 2, 0x1), dx9Src(kTemp9, 2), dx9Src(kTemp9, 3)});
    p.add(kBreakp, {dx9Src(kPredicate9, 0, kX)});
    p.add(kEndRep, {});
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    std::vector<uint32_t> kinds;
    for (const MIR_INST_EXC* pMir : mirInstructions()) {
        if (pMir->flowKind != SCM_FLOW_NONE) {
            kinds.push_back(pMir->flowKind);
        }
    }
    EXPECT_EQ(kinds, (std::vector<uint32_t>{SCM_FLOW_REP, SCM_FLOW_IF_PREDICATE, SCM_FLOW_BREAK, SCM_FLOW_REP_END,
                                            SCM_FLOW_END}));
    for (const auto& [r0, runs] : std::map<uint32_t, float>{{0x40000000, 1.0f}, {0x00000000, 3.0f}}) {
        MirInterpreter interpreter;
        interpreter.set(0, 0, r0);
        interpreter.set(0, 4, 0x3F800000);
        interpreter.set(0, 8, 0);
        interpreter.set(0, 12, 0x3F800000);
        EXPECT_TRUE(interpreter.run(program()->routines[0].firstMir, program()->routines[0].lastMir));
        EXPECT_EQ(asFloat(interpreter.get(0, 8)), runs) << "r0.x " << r0;
    }
}

}  // namespace

// ---- hull-shader phases ------------------------------------------------------------------

namespace {

// Register need and folding as the declaration phase works them out: a = (P + 1) ·
// ⌊(cp + 3) / 4⌋ + ⌊(Q + 4) / 4⌋ registers per patch; no folding while ⌊288 / a⌋ patches fit
// the lanes, four instances side by side while they fit a quarter of them, else sixteen.
struct HullFoldingCase {
    const char* name;
    uint32_t p, q, cp;  // highest control-point and patch-constant outputs, control points
    uint32_t exponent;  // lanes: 2 to this power
    uint32_t need;
    uint32_t factor;
    uint32_t mode;      // the hull-shader word's folding mode
};

class HullPhaseWorkerTest : public kqgtest::WorkerTest {
protected:
    // A hull shader's record after its declaration phase, on 2^exponent lanes.
    int declare(uint32_t p, uint32_t q, uint32_t cp, uint32_t exponent) {
        context_.hsLimit = exponent;
        *info() = SCM_SHADER_INFO_EXC{};
        info()->compilerInfo = &context_;
        setUpRecord(kqgtest::HS50);
        program()->hsOutputHighest[0] = p;
        program()->hsOutputHighest[1] = q;
        info()->hsWord = cp << 6 | 1u << 20;
        INSTR_DESCRIPTOR* pDecls = newInstruction(SCM_OP_DX11_HS_DECLS);
        return emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** cursor) {
            return scmHsDclPhaseWorker_exc(c, pDecls, cursor);
        });
    }

    // dcl_hs_fork_phase_instance_count n in a fork phase: its loop start.
    Lines forkInstances(uint32_t n) {
        program()->hsPhase = SCM_HS_PHASE_FORK;
        pCount_ = newInstruction(SCM_OP_DX11_DCL_FORK_INSTANCES);
        pCount_->src[0].srcValue[0] = n;
        EXPECT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** cursor) {
                      return scmDclForkInstancesWorker_exc(c, pCount_, cursor);
                  }),
                  1);
        return emitted();
    }

    INSTR_DESCRIPTOR* pCount_ = nullptr;
};

TEST_F(HullPhaseWorkerTest, RegisterNeedChoosesTheFolding) {
    const HullFoldingCase cases[] = {
        {"FortyRegistersOnSixteenLanesFoldFour", 7, 28, 16, 4, 40, 4, 1},
        {"SmallPatchOnSixteenLanes", 0, 5, 4, 4, 3, 1, 0},
        {"LargePatchOnSixteenLanesFoldsSixteen", 31, 31, 32, 4, 264, 16, 2},
        {"LargePatchOnThirtyTwoLanes", 31, 31, 32, 5, 264, 16, 2},
        {"OneLaneHoldsAPatch", 31, 31, 32, 0, 264, 1, 0},
        // No patch fits a thread, and a factor of four on one lane would leave instances
        // without a lane: no folding.
        {"OneLaneNeverFolds", 31, 31, 48, 0, 392, 1, 0},
    };
    for (const HullFoldingCase& c : cases) {
        ASSERT_EQ(declare(c.p, c.q, c.cp, c.exponent), 1) << c.name;
        EXPECT_EQ(emitted(), Lines{}) << c.name;
        EXPECT_EQ(info()->hsRegisterNeed, c.need) << c.name;
        EXPECT_EQ(program()->hsFolding, c.factor) << c.name;
        EXPECT_EQ(info()->hsWord >> 21 & 3, c.mode) << c.name;
        EXPECT_EQ(info()->hsWord & 1u << 20, 0u) << c.name;
        EXPECT_EQ((info()->headerFlags & SCM_HDR_PATCH_CONSTANTS_INDEXED) != 0, c.mode != 0) << c.name;
        EXPECT_EQ(program()->hsPhase, SCM_HS_PHASE_DECLS) << c.name;
        releaseProgram();
    }
}

// Lane masks are 32-bit: more than 32 lanes are refused.
TEST_F(HullPhaseWorkerTest, LaneExponentSixIsRefused) { EXPECT_EQ(declare(0, 0, 4, 6), 0); }

// Three fork instances side by side in groups of four lanes: no loop, the lanes of the
// fourth instance masked off (0b0111 in every group of four of the 16 lanes).
TEST_F(HullPhaseWorkerTest, ThreeInstancesFoldedIntoFourLanes) {
    ASSERT_EQ(declare(7, 28, 16, 4), 1);
    EXPECT_EQ(forkInstances(3),
              (Lines{"ENUM R20540(0),", "MOVIMM P6168(0), 0x00007777", "AND P6168(0), P6168(0), P6144(0)"}));
    EXPECT_EQ(program()->loopDepth, 0u);
    const MIR_INST_EXC* pEnum = firstEmitted();
    EXPECT_FALSE(scmMirFlag(pEnum, SCM_MIRF_LANE_MASK));
    EXPECT_TRUE(scmMirFlag(pEnum->nextInst, SCM_MIRF_LANE_MASK) && scmMirFlag(pEnum->nextInst->nextInst, SCM_MIRF_LANE_MASK));
    EXPECT_TRUE(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** cursor) {
        return scmHsEndLoopForPhase_exc(c, pCount_, cursor, SCM_HIR_HS_FORK_INSTANCE_ID, 3);
    }));
    EXPECT_EQ(emitted(), Lines{});
}

// The same phase without folding: a loop whose identifier takes 0, 1 and 2, left at the
// head when it reaches 3.
TEST_F(HullPhaseWorkerTest, ThreeInstancesInALoop) {
    ASSERT_EQ(declare(0, 5, 4, 0), 1);
    EXPECT_EQ(forkInstances(3), (Lines{"MOVIMM R20540(0), 0x00000000", "MOVIMM R16384(0), 0x00000003",
                                       "IB_GE R20540(0), R16384(0), Loc=-1, Delayed Slot=0"}));
    ASSERT_EQ(program()->loopDepth, 1u);
    MIR_INST_EXC* pHead = program()->loopStack[0].head;
    EXPECT_EQ(pHead->flowKind, SCM_FLOW_LOOP);
    EXPECT_TRUE(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** cursor) {
        return scmHsEndLoopForPhase_exc(c, pCount_, cursor, SCM_HIR_HS_FORK_INSTANCE_ID, 3);
    }));
    const Lines end = emitted();
    ASSERT_EQ(end.size(), 2u);
    EXPECT_EQ(end[0], "IADDI R20540(0), R20540(0), 0x00000001");
    EXPECT_EQ(end[1].rfind("IB_ALWAYS", 0), 0u) << end[1];
    const MIR_INST_EXC* pBack = firstEmitted()->nextInst;
    EXPECT_EQ(pBack->flowKind, SCM_FLOW_LOOP_END);
    EXPECT_EQ(pBack->branchTarget, pHead);
    EXPECT_EQ(pHead->branchTarget, pBack->nextInst);
    EXPECT_EQ(program()->loopDepth, 0u);
}

// Folded patch constants, four fork instances side by side on 16 lanes: slots 0 to 5 write
// .x, so the group of slots 0 to 3 runs on every lane and the group of slots 4 and 5 on
// the first two lanes of every four (0x3333); each value is read from the output its lane's
// instance wrote and emitted on its own, the program's last emit marked.
TEST_F(HullPhaseWorkerTest, FoldedPatchConstantsEmitSlotGroups) {
    ASSERT_EQ(declare(7, 28, 16, 4), 1);
    program()->hsOutputHighest[1] = 5;
    program()->hsPhase = SCM_HS_PHASE_FORK;
    program()->hsWrittenOutputs[0][0] = 0x00111111;
    program()->hsEndFlag = 1;
    INSTR_DESCRIPTOR* pEnd = newInstruction(SCM_OP_DX10_RET);
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** cursor) {
                  return scmEmitHsPatchConstantWorker_exc(c, pEnd, cursor);
              }),
              1);
    EXPECT_EQ(emitted(), (Lines{"ENUM R20540(0),", "FMOV R16384(0), R-I20540(0)", "(P6144) EMIT R16384(0), 0x00000051",
                                "MOVIMM P6168(0), 0x00003333", "AND P6168(0), P6168(0), P6144(0)",
                                "FMOV R16388(0), R-I20540(0)", "(P6168) EMIT R16388(0), 0x00001071"}));
    EXPECT_EQ(program()->hsWrittenSlots[0], 0x3Fu);
}

// The faked shared-memory access: all ones into t.x, written to word 4095 at index t and
// read back into t.x, both accesses on the live lanes with no repeat.
TEST_F(HullPhaseWorkerTest, FakedSharedMemoryWritesAndReadsBackAllOnes) {
    ASSERT_EQ(declare(0, 0, 1, 4), 1);
    INSTR_DESCRIPTOR* pInst = newInstruction(SCM_OP_DX10_RET);
    ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* c, MIR_INST_EXC** cursor) { return scmAddFakedSMForHS_exc(c, pInst, cursor); }),
              1);
    EXPECT_EQ(emitted(), (Lines{"MOVIMM R16384(0), 0xFFFFFFFF", "(P6144) SM_WR_IND VOID0(0), R16384(0), R16384(0), 0x00000FFF",
                                "(P6144) SM_RD_IND R16384(0), R16384(0), 0x00000FFF"}));
    for (const MIR_INST_EXC* p = firstEmitted()->nextInst; p != nullptr; p = p->nextInst) {
        EXPECT_EQ(p->repeatNo, 0u);
    }
}

// Real hull shaders lowered whole (default context: one lane, no folding): the emits of
// each phase as (opcode, control word), in program order.
class HullCorpusTest : public FlowLoweringTest {
protected:
    using Emits = std::vector<std::pair<std::string, uint32_t>>;

    void lowerCorpus(const std::string& file) {
        Words w;
        std::string reason;
        ASSERT_TRUE(kqgshader::programTokens(kqgtest::readFileBytes(kqgtest::corpusPath(file)), &w, &reason));
        ASSERT_EQ(lower(w), SCM_STATUS_SUCCESS);
    }

    Emits emits() const {
        static const std::regex kEmit("^(?:\\(P\\d+\\) )?(EMIT\\S*) .*(0x[0-9A-F]{8})$");
        Emits found;
        for (const std::string& line : mir()) {
            std::smatch m;
            if (std::regex_match(line, m, kEmit)) {
                found.emplace_back(m[1], static_cast<uint32_t>(std::stoul(m[2], nullptr, 16)));
            }
        }
        return found;
    }
};

// Control points: output o0 (xyzw) emitted once per control point, its last emit marked
// (bit 5). Patch constants after the phases: the .y, .z, .w of o0 that the three
// single-instance phases write, group bit 6, the program's last emit marked. The
// tessellation factors o0 to o5 .x, which the two instanced phases write through an index
// (their index ranges), leave as each instance writes them: one EMIT_IO of channel x in
// group 1 in each phase's routine, after routine 0's code.
TEST_F(HullCorpusTest, ControlPointsThenPatchConstants) {
    lowerCorpus("dxbc/vkd3d-d3d12-test_hull_shader_fork_phase-hs_code.dxbc");
    EXPECT_EQ(emits(), (Emits{{"EMIT.4", 0x31}, {"EMIT.3", 0x72}, {"EMIT_IO", 0x51}, {"EMIT_IO", 0x51}}));
}

// Without a control-point phase the input control points pass through before the first
// fork phase: one EMIT_IO per attribute in the inner loop, then the control point's closing
// emit (channel x, last).
TEST_F(HullCorpusTest, PassThroughBeforeTheFirstForkPhase) {
    lowerCorpus("dxbc/vkd3d-d3d12-test_nop_tessellation_shaders-hs_code.dxbc");
    const Lines lines = mir();
    // The attribute loop leaves when its counter reaches constant buffer 19, element 0, x.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ICMP_GE R16392(0), R16388(0), c77824[0]"), lines.end());
    // Each pass reads attribute c (the counter, R16388) of the current control point (its
    // id, R20536): ILD_IVO takes the attribute in source 0, the control point in source 1
    // (the register field the unit reads the vertex from) and the group word in source 2.
    const Lines read = {"MOV R16404(0), R16388(0)", "MOV R16408(0), R20536(0)",
                        "ILD_IVO.4 R16400(0), R16404(0), R16408(0), 0x00000018"};
    EXPECT_NE(std::search(lines.begin(), lines.end(), read.begin(), read.end()), lines.end());
    const Emits found = emits();
    ASSERT_GE(found.size(), 3u);
    EXPECT_EQ(found[0], (std::pair<std::string, uint32_t>{"EMIT_IO.4", 17}));
    EXPECT_EQ(found[1], (std::pair<std::string, uint32_t>{"EMIT", 33}));
    // The program's last EMIT (the fork phases' EMIT_IOs follow in their routines) sends a
    // patch constant and is marked last.
    const auto last = std::find_if(found.rbegin(), found.rend(),
                                   [](const std::pair<std::string, uint32_t>& e) { return e.first.rfind("EMIT_IO", 0) != 0; });
    ASSERT_NE(last, found.rend());
    EXPECT_EQ(last->second & 0x60, 0x60u);
}

}  // namespace

}  // namespace flow_control_test
