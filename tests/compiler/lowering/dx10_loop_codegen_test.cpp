// D3D10 loops whose body opens with a compare and a breakc on it: with pass-enable bit 19
// and shader model 4 or above the loop head is one branch that leaves when the breakc
// would, and the compare and the breakc emit nothing else. The forms the head takes (its
// branch targets written "@k", k the target's position in the lowered list), the loops
// that keep the ordinary lowering, and what the lowered code computes either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/mir_interpreter.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/random_exit_test_loops.h"
#include "compiler/support/token_builder.h"
#include "tools/shader_decode.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace dx10_loop_codegen_test {

namespace {

using kqgtest::Dx10Program;
using kqgtest::dx10Dst;
using kqgtest::dx10Immediate;
using kqgtest::dx10Operand;
using kqgtest::Lines;
using kqgtest::MirInterpreter;
using kqgtest::Words;

// D3D10 token opcodes.
enum : uint32_t { kBreakc = 3, kEndLoop = 22, kGe = 29, kIadd = 30, kIge = 33, kIlt = 34, kLoop = 48 };
enum : uint32_t { kLt = 49, kMov = 54, kUlt = 79, kUge = 80 };
constexpr uint32_t kTemp = 0;
constexpr uint32_t kNonZero = 0x80;  // breakc's test-for-non-zero control bit
constexpr uint64_t kLoopPass = 1ull << 19;

// r<n>.<c>: one selected component.
Words rc(uint32_t n, uint32_t c) { return {dx10Operand(kTemp, 2, 2, c, 1), n}; }
Words negated(uint32_t n, uint32_t c) { return {dx10Operand(kTemp, 2, 2, c, 1) | kqgtest::kDx10Extended, 1 | 1 << 6, n}; }
Words mask(uint32_t n, uint32_t m) { return dx10Dst(kTemp, n, m); }
Words four(uint32_t v) { return {dx10Operand(4, 2, 0, 0, 0), v, v, v, v}; }

// loop { <compare> ; breakc r0.<c> ; r3.x += 1 } ; r4.x := r0.<c> when `readAfter`.
Words loopOver(std::initializer_list<Words> compare, uint32_t compareOpcode, uint32_t tested, uint32_t test,
               uint32_t version = 0x40, bool readAfter = false) {
    Dx10Program p(0, version);
    p.add(kLoop, {});
    p.add(compareOpcode, compare);
    p.add(kBreakc, {rc(0, tested)}, test);
    p.add(kIadd, {mask(3, 0x1), rc(3, 0), dx10Immediate(1)});
    p.add(kEndLoop, {});
    if (readAfter) {
        p.add(kMov, {mask(4, 0x1), rc(0, tested)});
    }
    return p.tokens();
}

class LoopCodeGenTest : public kqgtest::LoweringTest {
protected:
    int lowerWith(uint64_t passMask, const Words& tokens) {
        context_.passMask = passMask;
        return lower(tokens);
    }


    MIR_INST_EXC* at(size_t k) const { return mirInstructions().at(k); }
};

// ---- the one-branch head ------------------------------------------------------------------

struct FormCase {
    const char* name;
    Words tokens;
    Lines flow;
    bool exitTest;   // the head's exit-test flag, and the back jump's unpredicated flag
    bool signedForm;
};

class HeadFormTest : public LoopCodeGenTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(HeadFormTest, IsOneBranchToTheExit) {
    const FormCase& c = GetParam();
    ASSERT_EQ(lowerWith(kLoopPass, c.tokens), SCM_STATUS_SUCCESS);
    EXPECT_EQ(mirWithBranchPositions(), c.flow);
    const MIR_INST_EXC* pHead = at(0);
    const MIR_INST_EXC* pBack = at(2);
    EXPECT_EQ(pHead->flowKind, SCM_FLOW_LOOP);
    EXPECT_EQ(pHead->loopRecord, pBack);
    EXPECT_EQ(scmMirFlag(pHead, SCM_MIRF_EXIT_TEST), c.exitTest);
    EXPECT_EQ(scmMirFlag(pHead, SCM_MIRF_SIGNED), c.signedForm);
    EXPECT_FALSE(scmMirFlag(pHead, SCM_MIRF_REMOVABLE_LOOP_BRANCH));
    EXPECT_EQ(scmMirFlag(pBack, SCM_MIRF_NO_BLOCK_PRED), c.exitTest);
    EXPECT_EQ(pBack->flowKind, SCM_FLOW_LOOP_END);
    EXPECT_EQ(program()->hasCondFlow, 1u);
    EXPECT_EQ(program()->loopDepth, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, HeadFormTest,
    ::testing::Values(
        // Left when r1.x < r2.x.
        FormCase{"LtBreakcNz", loopOver({mask(0, 0x1), rc(1, 0), rc(2, 0)}, kLt, 0, kNonZero),
                 {"B_LT R4(0), R8(0), @3", "IADDI_Sign R12(0), R12(0), 0x00000001",
                  "IB_ALWAYS R16384(0), R16384(0), @0", "JUMP 0x00000000"},
                 true, false},
        // Left when r1.y >= 10; the tested operand is the immediate.
        FormCase{"IgeImmediateBreakcNz", loopOver({mask(0, 0x2), rc(1, 1), four(10)}, kIge, 1, kNonZero),
                 {"IB_GE_Sign R5(0), 0x0000000A, @3", "IADDI_Sign R12(0), R12(0), 0x00000001",
                  "IB_ALWAYS R16384(0), R16384(0), @0", "JUMP 0x00000000"},
                 false, true},
        // breakc_z on lt: left when r1.x >= r2.x.
        FormCase{"LtBreakcZ", loopOver({mask(0, 0x1), rc(1, 0), rc(2, 0)}, kLt, 0, 0),
                 {"B_GE R4(0), R8(0), @3", "IADDI_Sign R12(0), R12(0), 0x00000001",
                  "IB_ALWAYS R16384(0), R16384(0), @0", "JUMP 0x00000000"},
                 true, false},
        // breakc_z on ge: left when r1.z < r2.z.
        FormCase{"GeBreakcZ", loopOver({mask(0, 0x4), rc(1, 2), rc(2, 2)}, kGe, 2, 0),
                 {"B_LT R6(0), R10(0), @3", "IADDI_Sign R12(0), R12(0), 0x00000001",
                  "IB_ALWAYS R16384(0), R16384(0), @0", "JUMP 0x00000000"},
                 true, false},
        // Unsigned: left when r1.x < r2.x.
        FormCase{"UltBreakcNz", loopOver({mask(0, 0x1), rc(1, 0), rc(2, 0)}, kUlt, 0, kNonZero),
                 {"IB_LT R4(0), R8(0), @3", "IADDI_Sign R12(0), R12(0), 0x00000001",
                  "IB_ALWAYS R16384(0), R16384(0), @0", "JUMP 0x00000000"},
                 true, false},
        // A modifier on the operand the form leaves free: -r2.x.
        FormCase{"IltBreakcZNegatedSource1", loopOver({mask(0, 0x1), rc(1, 0), negated(2, 0)}, kIlt, 0, 0),
                 {"IB_GE_Sign R4(0), -R8(0), @3", "IADDI_Sign R12(0), R12(0), 0x00000001",
                  "IB_ALWAYS R16384(0), R16384(0), @0", "JUMP 0x00000000"},
                 true, true}),
    [](const ::testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

// ---- loops that keep the ordinary lowering -------------------------------------------------

struct OrdinaryCase {
    const char* name;
    Words tokens;
    uint64_t passMask;
};

class OrdinaryLoweringTest : public LoopCodeGenTest, public ::testing::WithParamInterface<OrdinaryCase> {};

// The never-taken head of the ordinary lowering, and the compare lowered on its own.
TEST_P(OrdinaryLoweringTest, KeepsTheNeverTakenHead) {
    const OrdinaryCase& c = GetParam();
    ASSERT_EQ(lowerWith(c.passMask, c.tokens), SCM_STATUS_SUCCESS);
    const Lines lines = mirWithBranchPositions();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("IB_NONE", 0), 0u) << lines[0];
    EXPECT_TRUE(scmMirFlag(at(0), SCM_MIRF_REMOVABLE_LOOP_BRANCH));
    EXPECT_FALSE(scmMirFlag(at(0), SCM_MIRF_EXIT_TEST));
}

INSTANTIATE_TEST_SUITE_P(
    Loops, OrdinaryLoweringTest,
    ::testing::Values(
        // The form needs a temporary in source 0.
        OrdinaryCase{"IgeImmediateFirst", loopOver({mask(0, 0x2), four(10), rc(1, 1)}, kIge, 1, kNonZero), kLoopPass},
        OrdinaryCase{"TwoChannelCompare",
                     loopOver({mask(0, 0x3), {dx10Operand(kTemp, 2, 1, 0xE4, 1), 1}, {dx10Operand(kTemp, 2, 1, 0xE4, 1), 2}},
                              kLt, 0, kNonZero),
                     kLoopPass},
        OrdinaryCase{"BreakcOnAnotherComponent", loopOver({mask(0, 0x1), rc(1, 0), rc(2, 0)}, kLt, 1, kNonZero),
                     kLoopPass},
        OrdinaryCase{"NegatedRequiredOperand", loopOver({mask(0, 0x1), rc(1, 0), negated(2, 0)}, kLt, 0, kNonZero),
                     kLoopPass},
        OrdinaryCase{"ImmediateOfUnequalValues",
                     loopOver({mask(0, 0x1), {dx10Operand(4, 2, 0, 0, 0), 1, 2, 3, 4}, rc(2, 0)}, kLt, 0, kNonZero),
                     kLoopPass},
        OrdinaryCase{"Bit19Clear", loopOver({mask(0, 0x1), rc(1, 0), rc(2, 0)}, kLt, 0, kNonZero), 0},
        // Read after the loop, where it holds the exit condition.
        OrdinaryCase{"ResultReadAfterTheLoop",
                     loopOver({mask(0, 0x1), rc(1, 0), rc(2, 0)}, kLt, 0, kNonZero, 0x40, true), kLoopPass}),
    [](const ::testing::TestParamInfo<OrdinaryCase>& info) { return std::string(info.param.name); });


// vs_3_0: rep i0 { break_lt r1.x, r2.x ; r3.x += r1.x }. A compare-and-break head in a
// model below 4 is no D3D10 loop: bit 19 changes nothing, and no head tests the exit
// on its own.
TEST_F(LoopCodeGenTest, ShaderModel3KeepsItsOwnLoopLowering) {
    enum : uint32_t { kAdd9 = 2, kRep = 38, kEndRep = 39, kBreakc9 = 45, kDefi = 48, kLess9 = 4 };
    using kqgtest::dx9Dst;
    using kqgtest::dx9Src;
    using namespace kqgtest::d3d9;
    constexpr uint32_t kXSwizzle = 0x00;
    kqgtest::Dx9Program p(kqgtest::kVs30);
    p.add(kDefi, {dx9Dst(kIntConst, 0), 3, 0, 0, 0});
    p.add(kRep, {dx9Src(kIntConst, 0)});
    p.add(kBreakc9, {dx9Src(kTemp, 1, kXSwizzle), dx9Src(kTemp, 2, kXSwizzle)}, kLess9 << 16);
    p.add(kAdd9, {dx9Dst(kTemp, 3, 0x1), dx9Src(kTemp, 3), dx9Src(kTemp, 1)});
    p.add(kEndRep, {});
    ASSERT_EQ(lowerWith(0, p.tokens()), SCM_STATUS_SUCCESS);
    const Lines ordinary = mirWithBranchPositions();
    ASSERT_EQ(lowerWith(kLoopPass, p.tokens()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(mirWithBranchPositions(), ordinary);
    for (const MIR_INST_EXC* pInst : mirInstructions()) {
        EXPECT_FALSE(scmMirFlag(pInst, SCM_MIRF_EXIT_TEST));
    }
    const std::vector<MIR_INST_EXC*> list = mirInstructions();
    EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](const MIR_INST_EXC* q) { return q->flowKind == SCM_FLOW_REP; }))
        << ::testing::PrintToString(ordinary);
}

// ---- when the compare's result is read after the breakc --------------------------------

// loop { lt r0.x, r1.x, r2.x ; breakc_nz r0.x ; <body> } <after>: the head branch never
// writes r0.x, so the form is taken only when no read of it follows before a write.
struct DeadnessCase {
    const char* name;
    std::vector<Words> body;
    std::vector<Words> after;
    bool formTaken;
    std::vector<Words> before = {};  // opens the constructs around the loop
};

enum : uint32_t { kElse = 18, kIf = 31, kEndIf = 21 };

Words instruction(uint32_t opcode, std::initializer_list<Words> operands, uint32_t control = 0) {
    Dx10Program one(0, 0x40);
    one.add(opcode, operands, control);
    const Words w = one.tokens();
    return Words(w.begin() + 2, w.end());
}

Words withLoop(const DeadnessCase& c) {
    Words w = Dx10Program(0, 0x40).tokens();
    auto append = [&](const std::vector<Words>& list) {
        for (const Words& i : list) {
            w.insert(w.end(), i.begin(), i.end());
        }
    };
    append(c.before);
    Dx10Program p(0, 0x40);
    p.add(kLoop, {});
    p.add(kLt, {mask(0, 0x1), rc(1, 0), rc(2, 0)});
    p.add(kBreakc, {rc(0, 0)}, kNonZero);
    const Words head = p.tokens();
    w.insert(w.end(), head.begin() + 2, head.end());
    append(c.body);
    const Words end = instruction(kEndLoop, {});
    w.insert(w.end(), end.begin(), end.end());
    append(c.after);
    w[1] = static_cast<uint32_t>(w.size());
    return w;
}

const Words kReadR0x = instruction(kMov, {mask(4, 0x1), rc(0, 0)});
const Words kWriteR0x = instruction(kMov, {mask(0, 0x1), rc(5, 0)});
const Words kIfR6x = instruction(kIf, {rc(6, 0)}, kNonZero);
const Words kEndIfWord = instruction(kEndIf, {});
const Words kInnerLoop = instruction(kLoop, {});
const Words kInnerCompare = instruction(kGe, {mask(0, 0x1), rc(7, 0), rc(8, 0)});
const Words kInnerBreak = instruction(kBreakc, {rc(0, 0)}, kNonZero);
const Words kInnerEnd = instruction(kEndLoop, {});

class DeadnessTest : public LoopCodeGenTest, public ::testing::WithParamInterface<DeadnessCase> {};

const Words kElseWord = instruction(kElse, {});

// The loop heads come in the order of their loops: the one under test follows those that
// `before` opens. Its head is the never-taken branch unless it took the form.
TEST_P(DeadnessTest, DecidesTheForm) {
    const DeadnessCase& c = GetParam();
    ASSERT_EQ(lowerWith(kLoopPass, withLoop(c)), SCM_STATUS_SUCCESS);
    std::vector<const MIR_INST_EXC*> heads;
    for (const MIR_INST_EXC* p : mirInstructions()) {
        if (p->flowKind == SCM_FLOW_LOOP) {
            heads.push_back(p);
        }
    }
    const auto enclosing = static_cast<size_t>(std::count(c.before.begin(), c.before.end(), kInnerLoop));
    ASSERT_GT(heads.size(), enclosing);
    EXPECT_EQ(scmMirFlag(heads[enclosing], SCM_MIRF_REMOVABLE_LOOP_BRANCH), !c.formTaken)
        << ::testing::PrintToString(mirWithBranchPositions());
}

INSTANTIATE_TEST_SUITE_P(
    Reads, DeadnessTest,
    ::testing::Values(DeadnessCase{"NothingReadsIt", {}, {}, true},
                      DeadnessCase{"ReadAfterTheLoop", {}, {kReadR0x}, false},
                      DeadnessCase{"WrittenAfterTheLoopThenRead", {}, {kWriteR0x, kReadR0x}, true},
                      DeadnessCase{"ReadInTheBody", {kReadR0x}, {}, false},
                      DeadnessCase{"WrittenInTheBodyThenRead", {kWriteR0x, kReadR0x}, {kReadR0x}, false},
                      DeadnessCase{"WrittenInTheBodyThenReadInIt", {kWriteR0x, kReadR0x}, {}, true},
                      DeadnessCase{"WrittenOnlyUnderAnIf", {}, {kIfR6x, kWriteR0x, kEndIfWord, kReadR0x}, false},
                      DeadnessCase{"WrittenByANestedLoopsHeadCompare",
                                   {},
                                   {kInnerLoop, kInnerCompare, kInnerBreak, kInnerEnd, kReadR0x},
                                   true},
                      // Nested: the walk follows the enclosing constructs' flow.
                      DeadnessCase{"InALoopWrittenBeforeItsEnd", {}, {kWriteR0x, kInnerEnd, kReadR0x}, true, {kInnerLoop}},
                      DeadnessCase{"InALoopReadBeforeItsEnd", {}, {kReadR0x, kInnerEnd}, false, {kInnerLoop}},
                      DeadnessCase{"InALoopReadOnItsNextPass", {}, {kInnerEnd}, false, {kInnerLoop, kReadR0x}},
                      DeadnessCase{"InALoopWrittenOnItsNextPass", {}, {kInnerEnd}, true, {kInnerLoop, kWriteR0x, kReadR0x}},
                      DeadnessCase{"InALoopLeftByABreakToARead",
                                   {},
                                   {instruction(kBreakc, {rc(6, 0)}, kNonZero), kInnerEnd, kReadR0x},
                                   false,
                                   {kInnerLoop, kWriteR0x}},
                      DeadnessCase{"UnderAnIfReadAfterIt", {}, {kEndIfWord, kReadR0x}, false, {kIfR6x}},
                      DeadnessCase{"UnderAnIfWrittenAfterIt", {}, {kEndIfWord, kWriteR0x, kReadR0x}, true, {kIfR6x}},
                      DeadnessCase{"UnderAnIfReadOnlyInItsElse", {}, {kElseWord, kReadR0x, kEndIfWord}, true, {kIfR6x}}),
    [](const ::testing::TestParamInfo<DeadnessCase>& info) { return std::string(info.param.name); });

// ---- the loop stack ---------------------------------------------------------------------

// `levels` plain loops around one that opens with lt and breakc_nz.
Words nestedAroundAComparingLoop(uint32_t levels) {
    Dx10Program p(0, 0x40);
    for (uint32_t i = 0; i < levels; ++i) {
        p.add(kLoop, {});
    }
    p.add(kLoop, {});
    p.add(kLt, {mask(0, 0x1), rc(1, 0), rc(2, 0)});
    p.add(kBreakc, {rc(0, 0)}, kNonZero);
    p.add(kEndLoop, {});
    // Before the enclosing loops' ends lead back into their bodies, r0.x is written again.
    p.add(kMov, {mask(0, 0x1), rc(5, 0)});
    for (uint32_t i = 0; i < levels; ++i) {
        p.add(kEndLoop, {});
    }
    return p.tokens();
}

// The 64th level takes the form; a 65th is left to the ordinary lowering, which refuses
// it, and nothing is written past the stack.
TEST_F(LoopCodeGenTest, TheSixtyFifthLevelIsLeftToTheOrdinaryLowering) {
    ASSERT_EQ(lowerWith(kLoopPass, nestedAroundAComparingLoop(63)), SCM_STATUS_SUCCESS);
    const std::vector<MIR_INST_EXC*> list = mirInstructions();
    EXPECT_EQ(mirWithBranchPositions().at(63).rfind("B_LT R4(0), R8(0), @", 0), 0u) << mirWithBranchPositions().at(63);
    EXPECT_TRUE(scmMirFlag(list.at(63), SCM_MIRF_EXIT_TEST));
    EXPECT_EQ(list.at(63)->treeLinks[SCM_LOOP_PARENT], list.at(62));
    EXPECT_EQ(program()->loopDepth, 0u);
    EXPECT_EQ(lowerWith(kLoopPass, nestedAroundAComparingLoop(64)), SCM_STATUS_INVALID);
}

// ---- the same results with and without the form -----------------------------------------

// Runs the lowered routine on r1.x = a, r2.x = b, counter r3.x = 0 and r0.x = 7: the
// counter, r4.x (a read of r0.x after the loop, when the program has one) and r0.x.
struct LoopRun {
    uint32_t counter;
    uint32_t after;
    uint32_t compared;
};

class AgreementTest : public LoopCodeGenTest {
protected:
    ::testing::AssertionResult run(uint64_t passMask, const Words& tokens, uint32_t a, uint32_t b, LoopRun* pOut) {
        if (lowerWith(passMask, tokens) != SCM_STATUS_SUCCESS) {
            return ::testing::AssertionFailure() << "not lowered";
        }
        MirInterpreter interpreter;
        const uint32_t inputs[][2] = {{0, 7}, {4, a}, {8, b}, {12, 0}, {16, 0}, {20, 1}};
        for (const auto& in : inputs) {
            interpreter.set(0, in[0], in[1]);
        }
        ::testing::AssertionResult ran =
            interpreter.run(program()->routines[0].firstMir, program()->routines[0].lastMir);
        if (!ran) {
            return ran;
        }
        *pOut = {interpreter.get(0, 12), interpreter.get(0, 16), interpreter.get(0, 0)};
        return ::testing::AssertionSuccess();
    }
};

// loop { <compare> r0.x, r1.x, r2.x ; breakc r0.x ; r1.x += r5.x ; r3.x += 1 } [r4.x := r0.x]:
// the loop counts how often r1.x moves towards r2.x; with or without the form, every
// compare, test, operand order and (with the read after the loop) the exit condition
// come out the same.
TEST_F(AgreementTest, TheFormComputesWhatTheOrdinaryLoweringComputes) {
    std::mt19937 random(19);
    uint32_t finished = 0;
    const uint32_t compares[] = {kLt, kGe, kIlt, kIge, kUlt, kUge};
    for (uint32_t compare : compares) {
        for (uint32_t test : {0u, kNonZero}) {
            for (bool readAfter : {false, true}) {
                for (bool swapped : {false, true}) {
                    Dx10Program p(0, 0x40);
                    p.add(kLoop, {});
                    if (swapped) {
                        p.add(compare, {mask(0, 0x1), rc(2, 0), rc(1, 0)});
                    } else {
                        p.add(compare, {mask(0, 0x1), rc(1, 0), rc(2, 0)});
                    }
                    p.add(kBreakc, {rc(0, 0)}, test);
                    p.add(kIadd, {mask(1, 0x1), rc(1, 0), rc(5, 0)});
                    p.add(kIadd, {mask(3, 0x1), rc(3, 0), dx10Immediate(1)});
                    p.add(kEndLoop, {});
                    if (readAfter) {
                        p.add(kMov, {mask(4, 0x1), rc(0, 0)});
                    }
                    const bool isFloat = compare == kLt || compare == kGe;
                    for (int k = 0; k < 4; ++k) {
                        const uint32_t a = random() % 8, b = random() % 8;
                        const uint32_t fa = isFloat ? 0x3f800000u * (a != 0) + (a << 20) : a;
                        const uint32_t fb = isFloat ? 0x3f800000u * (b != 0) + (b << 20) : b;
                        LoopRun with{}, without{};
                        const std::string what = std::to_string(compare) + " test " + std::to_string(test) +
                                                 (readAfter ? " read after" : "") + (swapped ? " swapped" : "") +
                                                 " a " + std::to_string(a) + " b " + std::to_string(b);
                        // The loop may run forever: such inputs count as agreeing when both stop.
                        const ::testing::AssertionResult ranWith = run(kLoopPass, p.tokens(), fa, fb, &with);
                        const ::testing::AssertionResult ranWithout = run(0, p.tokens(), fa, fb, &without);
                        ASSERT_EQ(static_cast<bool>(ranWith), static_cast<bool>(ranWithout)) << what;
                        if (!ranWith) {
                            continue;
                        }
                        ++finished;
                        EXPECT_EQ(with.counter, without.counter) << what;
                        if (readAfter) {
                            EXPECT_EQ(with.after, without.after) << what;
                        }
                    }
                }
            }
        }
    }
    EXPECT_NE(finished, 0u) << "no loop ran to its end";
}

// Every corpus shader lowered with bit 19 set and clear (every other bit set) computes the
// same outputs and memory on the MIR interpreter.
class CorpusAgreementTest : public kqgtest::CompilerTest {
protected:
    bool lowerAndRun(uint64_t passMask, const std::vector<uint32_t>& tokens, kqgtest::ShaderExit* pExit) {
        context_.passMask = passMask;
        kqgshader::HirDecoding decoding(&context_, info());
        if (decoding.compileToMir(tokens) != SCM_STATUS_SUCCESS) {
            return false;
        }
        for (const MIR_INST_EXC* p = program()->routines[0].firstMir; p != nullptr; p = p->nextInst) {
            if (p->flowKind == SCM_FLOW_LOOP) {
                ++(scmMirFlag(p, SCM_MIRF_REMOVABLE_LOOP_BRANCH) ? ordinaryHeads_ : oneBranchHeads_);
            }
        }
        *pExit = kqgtest::runWholeMir(info(), 5);
        return pExit->stopped.empty();
    }

    uint32_t oneBranchHeads_ = 0;  // over every lowering so far
    uint32_t ordinaryHeads_ = 0;
};

// Random programs of nested loops with compare-and-breakc heads, their results read in
// the body and behind the loops or written first, lowered with bit 19 set and clear:
// outputs agree. Both forms occur among them.
TEST_F(CorpusAgreementTest, RandomLoopsComputeTheSameWithAndWithoutTheForm) {
    uint32_t forms = 0, kept = 0;
    for (uint32_t seed = 1; seed <= 80; ++seed) {
        const Words tokens = kqgtest::randomExitTestLoops(seed);
        kqgtest::ShaderExit with, without;
        const uint32_t ordinaryBefore = ordinaryHeads_;
        ASSERT_TRUE(lowerAndRun(~0ull & ~kLoopPass, tokens, &without)) << "seed " << seed << ": " << without.stopped;
        const uint32_t loops = ordinaryHeads_ - ordinaryBefore;
        const uint32_t formsBefore = oneBranchHeads_, keptBefore = ordinaryHeads_;
        ASSERT_TRUE(lowerAndRun(~0ull, tokens, &with)) << "seed " << seed << ": " << with.stopped;
        forms += oneBranchHeads_ - formsBefore;
        kept += ordinaryHeads_ - keptBefore;
        EXPECT_EQ(oneBranchHeads_ - formsBefore + ordinaryHeads_ - keptBefore, loops) << "seed " << seed;
        EXPECT_EQ(kqgtest::exitDifferences(without, with, false), "") << "seed " << seed;
    }
    EXPECT_NE(forms, 0u);
    EXPECT_NE(kept, 0u);
    std::cout << forms << " loops with the one-branch head, " << kept << " kept the ordinary one\n";
}

TEST_F(CorpusAgreementTest, EveryShaderComputesTheSameWithAndWithoutTheForm) {
    uint32_t compared = 0;
    kqgtest::forEachCorpusProgram([&](const std::string& file, const std::vector<uint32_t>& tokens) {
        kqgtest::ShaderExit with, without;
        if (!lowerAndRun(~0ull, tokens, &with) || !lowerAndRun(~0ull & ~kLoopPass, tokens, &without)) {
            return;
        }
        ++compared;
        EXPECT_EQ(kqgtest::exitDifferences(without, with, false), "") << file;
    });
    EXPECT_NE(compared, 0u);
}

}  // namespace

}  // namespace dx10_loop_codegen_test
