#include "compiler/optimize/hir_loop_unfolding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/optimize/hir_usage_and_conditions.h"
#include "compiler/optimize/scm_hir_optimize_exc.h"
#include "compiler/support/hir_pass_fixture.h"
#include "compiler/support/ir_invariants.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace hir_loop_unfolding_test {

namespace {

using kqgtest::floatBits;
using kqgtest::HirOperand;
using kqgtest::HirOutputs;
using kqgtest::HirRegisters;
using kqgtest::immediate;
using kqgtest::immediateFloat;
using kqgtest::kHirTestNonZero;
using kqgtest::kHirTestZero;
using kqgtest::Lanes;
using kqgtest::output;
using kqgtest::temp;
using kqgtest::tempLane;
using Values = std::vector<uint32_t>;

constexpr uint32_t kGe = 157, kIge = 161, kIlt = 162, kLt = 177;
constexpr uint32_t kIadd = 158, kItof = 171, kDefi = 48, kAdd9 = 2, kContinue = 135;
constexpr uint32_t kVertex30 = 0xFFFE0300;
constexpr uint32_t kCounter = 0, kResult = 1, kSum = 2;

// A counted loop: mov r2.x, 0 / mov r0.x, init / loop / compare r1.x / breakc r1.x / body /
// increment r0.x / endloop / mov o0.x, r2.x / mov o1.x, r0.x / ret.
struct Shape {
    uint32_t init = 0;
    uint32_t compare = kIge;
    bool counterFirst = true;
    HirOperand bound = immediate(4);
    uint32_t test = kHirTestNonZero;
    uint32_t step = 1;
    bool isFloat = false;
};

class LoopUnfoldingTest : public kqgtest::HirPassTest {
public:
    // The default body adds the counter to r2.x.
    void sumCounter() {
        op(shape_.isFloat ? SCM_OP_DX10_ADD : kIadd, temp(kSum, 0x1), {tempLane(kSum, 0), tempLane(kCounter, 0)});
    }

    // `before` comes between the counter's initial move and the loop, `after` before ret.
    INSTR_DESCRIPTOR* countedLoop(const Shape& shape, const std::function<void()>& body = {},
                                  const std::function<void()>& before = {}, const std::function<void()>& after = {}) {
        shape_ = shape;
        op(SCM_OP_DX10_MOV, temp(kSum, 0x1), {immediate(0)});
        op(SCM_OP_DX10_MOV, temp(kCounter, 0x1), {immediate(shape.init)});
        if (before) {
            before();
        }
        INSTR_DESCRIPTOR* pLoop = op(SCM_OP_DX10_LOOP);
        const HirOperand counter = tempLane(kCounter, 0);
        if (shape.counterFirst) {
            op(shape.compare, temp(kResult, 0x1), {counter, shape.bound});
        } else {
            op(shape.compare, temp(kResult, 0x1), {shape.bound, counter});
        }
        test(SCM_OP_DX10_BREAKC, shape.test, tempLane(kResult, 0));
        if (body) {
            body();
        } else {
            sumCounter();
        }
        op(shape.isFloat ? SCM_OP_DX10_ADD : kIadd, temp(kCounter, 0x1), {counter, immediate(shape.step)});
        op(SCM_OP_DX10_ENDLOOP);
        op(SCM_OP_DX10_MOV, output(0, 0x1), {tempLane(kSum, 0)});
        op(SCM_OP_DX10_MOV, output(1, 0x1), {tempLane(kCounter, 0)});
        if (after) {
            after();
        }
        op(SCM_OP_DX10_RET);
        return pLoop;
    }

    // Runs the pass: the invariants hold and the outputs are those of the program before.
    void unfold(const HirRegisters& others = {}) {
        HirOutputs before;
        ASSERT_TRUE(runOutputs({}, &before, others));
        const std::string original = listing();
        ASSERT_EQ(scmHIRLoopUnfolding_exc(info()), SCM_STATUS_SUCCESS);
        EXPECT_TRUE(kqgtest::hirInvariantsHold(info()));
        HirOutputs after;
        ASSERT_TRUE(runOutputs({}, &after, others)) << "from:\n" << original;
        EXPECT_EQ(after, before) << listing() << "from:\n" << original;
    }

    // The pass leaves the program as it is.
    void expectKept(bool run = true) {
        const std::string before = listing();
        if (run) {
            unfold();
        } else {
            ASSERT_EQ(scmHIRLoopUnfolding_exc(info()), SCM_STATUS_SUCCESS);
        }
        EXPECT_EQ(listing(), before);
    }

    // The values moved into the counter r0.x, in order (its initial move first).
    Values counterMoves() const {
        Values values;
        for (const INSTR_DESCRIPTOR* p = info_->hirHead; p != nullptr; p = p->next) {
            if (p->opcode == SCM_OP_DX10_MOV && p->dst[0].regType == SCM_HIR_TEMP && p->dst[0].regNum == kCounter &&
                p->src[0].regType == SCM_HIR_IMMEDIATE) {
                values.push_back(p->src[0].srcValue[0]);
            }
        }
        return values;
    }

    uint32_t count(uint32_t opcode) const {
        uint32_t n = 0;
        for (const INSTR_DESCRIPTOR* p = info_->hirHead; p != nullptr; p = p->next) {
            n += p->opcode == opcode ? 1 : 0;
        }
        return n;
    }

    Shape shape_;
};

struct FullCase {
    const char* name;
    Shape shape;
    Values moves;  // the initial move, one per copy, the final value
};

class FullUnfoldingTest : public LoopUnfoldingTest, public ::testing::WithParamInterface<FullCase> {};

TEST_P(FullUnfoldingTest, OneCopyPerIterationAfterItsCounterValue) {
    countedLoop(GetParam().shape);
    unfold();
    EXPECT_EQ(counterMoves(), GetParam().moves) << listing();
    EXPECT_EQ(count(SCM_OP_DX10_LOOP), 0u);
    EXPECT_EQ(count(kIadd), GetParam().moves.size() - 2);  // the body's sums
}

Shape downward() {
    Shape s;
    s.init = 8;
    s.test = kHirTestZero;
    s.step = static_cast<uint32_t>(-1);
    return s;
}

Shape lessThan() {
    Shape s;
    s.compare = kIlt;
    s.test = kHirTestZero;
    return s;
}

Shape boundFirst() {
    Shape s;
    s.compare = kIlt;
    s.counterFirst = false;  // exits when 4 < r0.x: runs 0 to 4
    return s;
}

INSTANTIATE_TEST_SUITE_P(Shapes, FullUnfoldingTest,
                         ::testing::Values(FullCase{"IgeBreakcNz", Shape{}, {0, 0, 1, 2, 3, 4}},
                                           FullCase{"IltBreakcZ", lessThan(), {0, 0, 1, 2, 3, 4}},
                                           FullCase{"BoundReachedExactly", downward(), {8, 8, 7, 6, 5, 4, 3}},
                                           FullCase{"BoundFirst", boundFirst(), {0, 0, 1, 2, 3, 4, 5}}),
                         [](const ::testing::TestParamInfo<FullCase>& info) { return info.param.name; });

TEST_F(LoopUnfoldingTest, TheCopiesAreMarkedWithTheirIteration) {
    INSTR_DESCRIPTOR* pLoop = countedLoop(Shape{});
    const INSTR_DESCRIPTOR* pBody = pLoop->next->next->next;
    unfold();
    Values iterations;
    for (const INSTR_DESCRIPTOR* p = info()->hirHead; p != nullptr; p = p->next) {
        if (p->opcode == kIadd) {
            EXPECT_NE(p->hirFlags & SCM_HIRF_UNROLLED_COPY, 0u);
            iterations.push_back(p->unfoldIteration);
        }
    }
    EXPECT_EQ(iterations, (Values{0, 1, 2, 3}));
    EXPECT_EQ(pBody->unfoldIteration, 0u);
}

TEST_F(LoopUnfoldingTest, MoreThan1024IterationsStay) {
    Shape s;
    s.bound = immediate(1025);
    countedLoop(s);
    expectKept();
    restart();
    s.bound = immediate(1024);
    INSTR_DESCRIPTOR* pLoop = countedLoop(s);
    uint32_t init = 0, step = 0, trips = 0, partial = 0;
    int isInteger = 0, converted = 0;
    EXPECT_NE(scmCanLoopUnfold_exc(info(), pLoop, pLoop->next->next->next->next->next, &init, &step, &trips,
                                   &isInteger, &converted, &partial),
              0);
    EXPECT_EQ(trips, 1024u);
    EXPECT_EQ(partial, 127u);  // of the powers of 2, 128 × 2 instructions fit 384
}

// 40 instructions and the increment: 41 per iteration.
void largeBody(LoopUnfoldingTest& t) {
    for (int i = 0; i < 40; ++i) {
        t.sumCounter();
    }
}

TEST_F(LoopUnfoldingTest, ALargeBodyOfFewIterationsStays) {
    Shape s;
    s.bound = immediate(9);
    countedLoop(s, [this] { largeBody(*this); });
    expectKept();
}

// 30 × 41 instructions exceed 384; of the divisors 2, 3, 5, 6, 10 and 15 of 30, k = 6 is
// the largest whose 6 × 41 = 246 fit.
TEST_F(LoopUnfoldingTest, ALargeLoopIsUnfoldedPartiallyByTheLargestFittingDivisor) {
    Shape s;
    s.bound = immediate(30);
    INSTR_DESCRIPTOR* pLoop = countedLoop(s, [this] { largeBody(*this); });
    uint32_t init = 0, step = 0, trips = 0, partial = 0;
    int isInteger = 0, converted = 0;
    INSTR_DESCRIPTOR* pEndloop = pLoop;
    while (pEndloop->opcode != SCM_OP_DX10_ENDLOOP) {
        pEndloop = pEndloop->next;
    }
    EXPECT_EQ(scmCanLoopUnfold_exc(info(), pLoop, pEndloop, &init, &step, &trips, &isInteger, &converted, &partial), 1);
    EXPECT_EQ(trips, 30u);
    EXPECT_EQ(partial, 5u);
    EXPECT_EQ(isInteger, 1);
    EXPECT_EQ(converted, 0);
    unfold();
    // The body reads the counter: body and increment are repeated 5 times inside the loop,
    // which stays marked.
    EXPECT_EQ(count(SCM_OP_DX10_LOOP), 1u);
    EXPECT_EQ(count(kIadd), 6u * 41u);
    EXPECT_NE(pLoop->hirFlags & SCM_HIRF_UNFOLDED_LOOP, 0u);
}

// A body that reads the counter only as a constant-buffer index: copy c reads c elements
// further, the increment steps by 6, and the loop loses its mark.
TEST_F(LoopUnfoldingTest, PartialCopiesOfABufferWalkReadFurtherElements) {
    Shape s;
    s.bound = immediate(30);
    HirOperand element = kqgtest::wholeRegister(SCM_HIR_CONST_BUFFER, 0);
    INSTR_DESCRIPTOR* pLoop = countedLoop(s, [&] {
        for (int i = 0; i < 40; ++i) {
            INSTR_DESCRIPTOR* p = op(kIadd, temp(kSum, 0x1), {tempLane(kSum, 0), element});
            p->src[1].addrFlags = SCM_SRC_REL_INDEX;
            p->src[1].regNum = static_cast<uint32_t>(i % 2);
            p->src[scmHirIndexSlot(1)] = p->src[0];
            p->src[scmHirIndexSlot(1)].regNum = kCounter;
        }
    });
    HirRegisters buffer;
    for (uint32_t e = 0; e < 32; ++e) {
        buffer[{SCM_HIR_CONST_BUFFER, e}] = Lanes{e * e, 0, 0, 0};
    }
    unfold(buffer);
    EXPECT_EQ(count(SCM_OP_DX10_LOOP), 1u);
    EXPECT_EQ(pLoop->hirFlags & SCM_HIRF_UNFOLDED_LOOP, 0u);
    EXPECT_EQ(counterMoves(), (Values{0}));
    const INSTR_DESCRIPTOR* pIncrement = pLoop;
    while (pIncrement->next->opcode != SCM_OP_DX10_ENDLOOP) {
        pIncrement = pIncrement->next;
    }
    EXPECT_EQ(pIncrement->src[1].srcValue[0], 6u);
    EXPECT_EQ(pIncrement->prev->src[1].regNum, 5u + 1u);  // the last copy's last read: element 1 + 5
}

// The same walk stepping by 2: copy c would have to read 2c elements further; the body and
// increment are repeated as they are, and the loop keeps its mark.
TEST_F(LoopUnfoldingTest, PartialCopiesOfAStepOtherThanOneArePlain) {
    Shape s;
    s.bound = immediate(60);
    s.step = 2;
    HirOperand element = kqgtest::wholeRegister(SCM_HIR_CONST_BUFFER, 0);
    INSTR_DESCRIPTOR* pLoop = countedLoop(s, [&] {
        for (int i = 0; i < 40; ++i) {
            INSTR_DESCRIPTOR* p = op(kIadd, temp(kSum, 0x1), {tempLane(kSum, 0), element});
            p->src[1].addrFlags = SCM_SRC_REL_INDEX;
            p->src[scmHirIndexSlot(1)] = p->src[0];
            p->src[scmHirIndexSlot(1)].regNum = kCounter;
        }
    });
    HirRegisters buffer;
    for (uint32_t e = 0; e < 64; ++e) {
        buffer[{SCM_HIR_CONST_BUFFER, e}] = Lanes{e * e, 0, 0, 0};
    }
    unfold(buffer);
    EXPECT_NE(pLoop->hirFlags & SCM_HIRF_UNFOLDED_LOOP, 0u);
    EXPECT_EQ(count(kIadd), 6u * 41u);
}

// Deeper than the walk follows: the program is left as it is.
TEST_F(LoopUnfoldingTest, ProgramsNestedDeeperThan192LevelsAreLeftAlone) {
    for (int i = 0; i < 192; ++i) {
        op(SCM_OP_DX10_LOOP);
    }
    countedLoop(Shape{});
    for (int i = 0; i < 192; ++i) {
        op(SCM_OP_DX10_BREAK);
        op(SCM_OP_DX10_ENDLOOP);
    }
    expectKept(false);
}

// Another exit: a continue or a second break. A break of a switch in the body is the
// switch's own.
TEST_F(LoopUnfoldingTest, LoopsWithAnotherExitStay) {
    for (const uint32_t exit : {kContinue, static_cast<uint32_t>(SCM_OP_DX10_BREAK)}) {
        SCOPED_TRACE(exit);
        restart();
        countedLoop(Shape{}, [&] {
            test(SCM_OP_DX10_IF, kHirTestNonZero, tempLane(5, 0));  // r5 stays 0
            op(exit);
            op(SCM_OP_DX10_ENDIF);
            sumCounter();
        });
        expectKept();
    }
    restart();
    countedLoop(Shape{}, [&] {
        INSTR_DESCRIPTOR* pSwitch = switchOn(tempLane(kCounter, 0));
        caseOf(pSwitch, 2);
        op(SCM_OP_DX10_MOV, output(2, 0x1), {immediate(7)});
        op(SCM_OP_DX10_BREAK);
        op(SCM_OP_DX10_ENDSWITCH);
        sumCounter();
    });
    unfold();
    EXPECT_EQ(count(SCM_OP_DX10_LOOP), 0u);
    EXPECT_EQ(count(SCM_OP_DX10_SWITCH), 4u);
    // Each copied switch lists its own copied case.
    for (const INSTR_DESCRIPTOR* p = info()->hirHead; p != nullptr; p = p->next) {
        if (p->opcode == SCM_OP_DX10_SWITCH) {
            ASSERT_NE(p->firstCase, nullptr);
            EXPECT_EQ(p->firstCase, p->next);
            EXPECT_EQ(p->firstCase->nextCase, nullptr);
        }
    }
}

TEST_F(LoopUnfoldingTest, RepLoopsAndBoundsFromAConstantBufferStay) {
    op(SCM_OP_REP, {kqgtest::wholeRegister(SCM_HIR_INT_CONST, 0)});
    op(kAdd9, temp(0), {kqgtest::wholeRegister(SCM_HIR_TEMP, 0), kqgtest::wholeRegister(SCM_HIR_FLOAT_CONST, 1)});
    op(SCM_OP_ENDREP);
    expectKept(false);
    restart();
    Shape s;
    s.bound = kqgtest::wholeRegister(SCM_HIR_CONST_BUFFER, 0);
    countedLoop(s);
    expectKept(false);
}

// A bound from an immediate-constant-buffer element, and one converted from an integer
// before the loop.
TEST_F(LoopUnfoldingTest, BoundsFromTheImmediateBufferAndFromAConvertedInteger) {
    static const uint32_t kIcb[8] = {9, 9, 9, 9, 3, 3, 3, 3};
    info()->icbData = kIcb;
    info()->icbEntries = 2;
    Shape s;
    s.bound = kqgtest::wholeRegister(SCM_HIR_IMM_CONST_BUFFER, 1);
    countedLoop(s);
    HirRegisters buffer;
    buffer[{SCM_HIR_IMM_CONST_BUFFER, 1}] = Lanes{3, 3, 3, 3};
    unfold(buffer);
    EXPECT_EQ(counterMoves(), (Values{0, 0, 1, 2, 3}));
    // Past the buffer's end: left alone.
    restart();
    info()->icbData = kIcb;
    info()->icbEntries = 2;
    s.bound = kqgtest::wholeRegister(SCM_HIR_IMM_CONST_BUFFER, 2);
    countedLoop(s);
    expectKept(false);
}

TEST_F(LoopUnfoldingTest, D3D9LoopsBecomeCopiesReadingTheirIterationsConstants) {
    info()->shaderVersion = kVertex30;
    INSTR_DESCRIPTOR* pDefi = op(kDefi, {immediate(0)});
    kqgtest::HirList::dst(pDefi, SCM_HIR_INT_CONST, 0, 0xF);
    const uint32_t defi[4] = {3, 0, 1, 0};
    std::memcpy(pDefi->src[0].srcValue, defi, sizeof defi);
    op(SCM_OP_MOV, temp(0), {immediateFloat(0)});
    op(SCM_OP_LOOP, {kqgtest::wholeRegister(SCM_HIR_LOOP_COUNTER, 0), kqgtest::wholeRegister(SCM_HIR_INT_CONST, 0)});
    INSTR_DESCRIPTOR* pAdd =
        op(kAdd9, temp(0), {kqgtest::wholeRegister(SCM_HIR_TEMP, 0), kqgtest::wholeRegister(SCM_HIR_FLOAT_CONST, 0)});
    pAdd->src[1].addrFlags = SCM_SRC_REL_INDEX;
    pAdd->src[scmHirIndexSlot(1)] = pAdd->src[0];
    pAdd->src[scmHirIndexSlot(1)].regType = SCM_HIR_LOOP_COUNTER;
    op(SCM_OP_ENDLOOP);
    op(SCM_OP_MOV, {SCM_HIR_TEXCOORD_OUTPUT, 0, 0xF}, {kqgtest::wholeRegister(SCM_HIR_TEMP, 0)});
    HirRegisters constants;
    constants[{SCM_HIR_INT_CONST, 0}] = Lanes{3, 0, 1, 0};
    for (uint32_t c = 0; c < 3; ++c) {
        const uint32_t v = floatBits(static_cast<float>(c + 1));
        constants[{SCM_HIR_FLOAT_CONST, c}] = Lanes{v, v, v, v};
    }
    unfold(constants);
    // Each copy reads c[t.x] with its own t set to 0, 1 and 2.
    std::vector<std::pair<uint32_t, uint32_t>> movesAndIndices;
    uint32_t lastTemp = 0, lastValue = 0;
    for (const INSTR_DESCRIPTOR* p = info()->hirHead; p != nullptr; p = p->next) {
        if (p->opcode == SCM_OP_MOV && p->dst[0].regNum >= 4096) {
            lastTemp = p->dst[0].regNum;
            lastValue = p->src[0].srcValue[0];
        } else if (p->opcode == kAdd9) {
            EXPECT_EQ(p->src[scmHirIndexSlot(1)].regType, SCM_HIR_TEMP);
            EXPECT_EQ(p->src[scmHirIndexSlot(1)].regNum, lastTemp);
            EXPECT_NE(p->hirFlags & SCM_HIRF_UNROLLED_COPY, 0u);
            movesAndIndices.push_back({lastValue, p->src[scmHirIndexSlot(1)].swizzle[3]});
        }
    }
    EXPECT_EQ(movesAndIndices, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {1, 0}, {2, 0}}));
    EXPECT_EQ(count(SCM_OP_LOOP), 0u);
}

// A D3D9 body holding a loop would turn the inner loop's aL into the outer counter.
TEST_F(LoopUnfoldingTest, D3D9LoopsHoldingALoopStay) {
    info()->shaderVersion = kVertex30;
    INSTR_DESCRIPTOR* pDefi = op(kDefi, {immediate(0)});
    kqgtest::HirList::dst(pDefi, SCM_HIR_INT_CONST, 0, 0xF);
    const uint32_t defi[4] = {2, 0, 1, 0};
    std::memcpy(pDefi->src[0].srcValue, defi, sizeof defi);
    const HirOperand loopOperands[] = {kqgtest::wholeRegister(SCM_HIR_LOOP_COUNTER, 0),
                                       kqgtest::wholeRegister(SCM_HIR_INT_CONST, 0)};
    op(SCM_OP_LOOP, {loopOperands[0], loopOperands[1]});
    op(SCM_OP_LOOP, {loopOperands[0], loopOperands[1]});
    op(kAdd9, temp(0), {kqgtest::wholeRegister(SCM_HIR_TEMP, 0), loopOperands[0]});
    op(SCM_OP_ENDLOOP);
    op(SCM_OP_MOV, temp(1), {loopOperands[0]});
    op(SCM_OP_ENDLOOP);
    uint32_t start = 0, step = 0, trips = 0;
    EXPECT_EQ(scmCanDx9LoopUnfold_exc(info(), pDefi->next, info()->hirHead->next->next->next->next->next->next,
                                      &start, &step, &trips),
              0);
}

// Single-precision counters: the count and the copies' values are what running the
// counter gives (0.3 added up, not 0.3 × i), not the truncated distance over the step.
struct FloatCase {
    const char* name;
    float step;
    float bound;
    uint32_t trips;
};

class FloatLoopTest : public LoopUnfoldingTest, public ::testing::WithParamInterface<FloatCase> {};

TEST_P(FloatLoopTest, CountAndValuesComeFromRunningTheCounter) {
    Shape s;
    s.isFloat = true;
    s.init = floatBits(0.0f);
    s.compare = kLt;
    s.test = kHirTestZero;
    s.bound = immediateFloat(GetParam().bound);
    s.step = floatBits(GetParam().step);
    countedLoop(s);
    unfold();
    Values expected{s.init};
    float counter = 0.0f;
    for (uint32_t i = 0; i <= GetParam().trips; ++i) {
        expected.push_back(floatBits(counter));
        counter += GetParam().step;
    }
    EXPECT_EQ(counterMoves(), expected) << listing();
}

INSTANTIATE_TEST_SUITE_P(Steps, FloatLoopTest,
                         ::testing::Values(FloatCase{"PointThreeBelowOne", 0.3f, 1.0f, 4},
                                           FloatCase{"PointTwoBelowPointOne", 0.2f, 0.1f, 1},
                                           FloatCase{"PointThreeBelowTwo", 0.3f, 2.0f, 7}),
                         [](const ::testing::TestParamInfo<FloatCase>& info) { return info.param.name; });

// An integer counter converted for a float compare: the body's reads of the converted
// value get the conversion back in every copy, where it folds with the counter's value
// into a move of the float.
TEST_F(LoopUnfoldingTest, AConvertedCounterIsConvertedAgainInEachCopy) {
    op(SCM_OP_DX10_MOV, temp(kSum, 0x1), {immediateFloat(0)});
    op(SCM_OP_DX10_MOV, temp(kCounter, 0x1), {immediate(0)});
    op(SCM_OP_DX10_LOOP);
    op(kItof, temp(3, 0x1), {tempLane(kCounter, 0)});
    op(kGe, temp(kResult, 0x1), {tempLane(3, 0), immediateFloat(2.5f)});
    test(SCM_OP_DX10_BREAKC, kHirTestNonZero, tempLane(kResult, 0));
    op(SCM_OP_DX10_ADD, temp(kSum, 0x1), {tempLane(kSum, 0), tempLane(3, 0)});
    op(kIadd, temp(kCounter, 0x1), {tempLane(kCounter, 0), immediate(1)});
    op(SCM_OP_DX10_ENDLOOP);
    op(SCM_OP_DX10_MOV, output(0, 0x1), {tempLane(kSum, 0)});
    op(SCM_OP_DX10_RET);
    unfold();
    EXPECT_EQ(counterMoves(), (Values{0, 0, 1, 2, 3}));
    EXPECT_EQ(count(kItof), 0u) << listing();
    Values converted;
    for (const INSTR_DESCRIPTOR* p = info()->hirHead; p != nullptr; p = p->next) {
        if (p->opcode == SCM_OP_DX10_MOV && p->dst[0].regType == SCM_HIR_TEMP && p->dst[0].regNum == 3) {
            converted.push_back(p->src[0].srcValue[0]);
        }
    }
    EXPECT_EQ(converted, (Values{0x00000000u, 0x3F800000u, 0x40000000u})) << listing();
}

// Loops the count formula gets wrong or whose unfolding would lose a value: the counter
// moving away from its bound (the loop would not end before its counter wraps), a first
// test that already exits, the compare's result read after the loop, an initial value set
// only on one branch, an increment that adds to another register.
TEST_F(LoopUnfoldingTest, LoopsWhoseUnfoldingWouldChangeWhatTheyComputeStay) {
    Shape away = lessThan();
    away.step = static_cast<uint32_t>(-1);
    countedLoop(away);
    expectKept(false);

    restart();
    Shape exitsAtOnce = lessThan();
    exitsAtOnce.init = 5;
    countedLoop(exitsAtOnce);
    expectKept();

    restart();
    countedLoop(Shape{}, {}, {}, [&] { op(SCM_OP_DX10_MOV, output(3, 0x1), {tempLane(kResult, 0)}); });
    expectKept();

    restart();
    countedLoop(Shape{}, {}, [&] {
        test(SCM_OP_DX10_IF, kHirTestNonZero, tempLane(5, 0));
        op(SCM_OP_DX10_MOV, temp(kCounter, 0x1), {immediate(2)});
        op(SCM_OP_DX10_ENDIF);
    });
    expectKept();

    restart();
    INSTR_DESCRIPTOR* pLoop = countedLoop(Shape{});
    INSTR_DESCRIPTOR* pIncrement = pLoop;
    while (pIncrement->opcode != SCM_OP_DX10_ENDLOOP) {
        pIncrement = pIncrement->next;
    }
    pIncrement->prev->src[0].regNum = kSum;
    expectKept();
}

// iadd r0.xy, r0.xy, l(1, 1): the compared lane x and the other lane y both keep counting.
TEST_F(LoopUnfoldingTest, AnIncrementOfMoreLanesKeepsItsOtherLanes) {
    INSTR_DESCRIPTOR* pLoop =
        countedLoop(Shape{}, {}, {}, [&] { op(SCM_OP_DX10_MOV, output(4, 0x1), {tempLane(kCounter, 1)}); });
    INSTR_DESCRIPTOR* pIncrement = pLoop;
    while (pIncrement->opcode != SCM_OP_DX10_ENDLOOP) {
        pIncrement = pIncrement->next;
    }
    pIncrement = pIncrement->prev;
    pIncrement->dst[0].writeMask = 0x3;
    for (uint32_t c = 0; c < 4; ++c) {
        pIncrement->src[0].swizzle[c] = c;
    }
    unfold();
    EXPECT_EQ(count(SCM_OP_DX10_LOOP), 0u);
    EXPECT_EQ(count(kIadd), 8u);  // the sums and the y increments
}

struct ConstantIf {
    const char* name;
    uint32_t a;
    uint32_t b;
    bool withElse;
    uint32_t testedRegister;
    bool removed;
};

class ConstantFalseIfTest : public LoopUnfoldingTest, public ::testing::WithParamInterface<ConstantIf> {};

// ilt r5.x, a, b / if_nz r5.x / o0 = 1 / [else / o0 = 2 /] endif / ret
TEST_P(ConstantFalseIfTest, AnIfOfAFalseIltWithoutElseGoes) {
    const ConstantIf& c = GetParam();
    op(SCM_OP_DX10_MOV, temp(6, 0x1), {immediate(1)});
    op(kIlt, temp(5, 0x1), {immediate(c.a), immediate(c.b)});
    test(SCM_OP_DX10_IF, kHirTestNonZero, tempLane(c.testedRegister, 0));
    op(SCM_OP_DX10_MOV, output(0, 0x1), {immediate(1)});
    if (c.withElse) {
        op(SCM_OP_DX10_ELSE);
        op(SCM_OP_DX10_MOV, output(0, 0x1), {immediate(2)});
    }
    op(SCM_OP_DX10_ENDIF);
    op(SCM_OP_DX10_RET);
    const std::string before = listing();
    unfold();
    EXPECT_EQ(count(SCM_OP_DX10_IF), c.removed ? 0u : 1u) << listing();
    if (c.removed) {
        EXPECT_EQ(count(SCM_OP_DX10_ENDIF), 0u);
        EXPECT_EQ(count(kIlt), 1u);
    } else {
        EXPECT_EQ(listing(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConstantFalseIfTest,
                         ::testing::Values(ConstantIf{"False", 4, 2, false, 5, true},
                                           ConstantIf{"Equal", 3, 3, false, 5, true},
                                           ConstantIf{"True", 2, 4, false, 5, false},
                                           ConstantIf{"WithElse", 4, 2, true, 5, false},
                                           ConstantIf{"OtherRegister", 4, 2, false, 6, false}),
                         [](const ::testing::TestParamInfo<ConstantIf>& info) { return info.param.name; });

// Only a loop or a switch opens a level: without one the walk asks for no memory and still
// removes an if that is never taken.
TEST_F(LoopUnfoldingTest, AProgramWithoutLoopsAsksForNoMemory) {
    op(kIlt, temp(5, 0x1), {immediate(4), immediate(2)});
    test(SCM_OP_DX10_IF, kHirTestNonZero, tempLane(5, 0));
    op(SCM_OP_DX10_MOV, output(0, 0x1), {immediate(1)});
    op(SCM_OP_DX10_ENDIF);
    op(SCM_OP_DX10_RET);
    allocator_.failAt(1);
    EXPECT_EQ(scmHIRLoopUnfolding_exc(info()), SCM_STATUS_SUCCESS);
    allocator_.failAt(0);
    EXPECT_EQ(count(SCM_OP_DX10_IF), 0u) << listing();
    EXPECT_EQ(count(SCM_OP_DX10_ENDIF), 0u) << listing();
}

TEST_F(LoopUnfoldingTest, AllocationFailuresGiveOutOfMemory) {
    const int status = kqgtest::failEachAllocationInTurn(
        allocator_, 40,
        [&] {
            restart(8);
            countedLoop(Shape{});
        },
        [&] { return scmHIRLoopUnfolding_exc(info()); },
        [&](uint32_t n, int failed, size_t held) {
            EXPECT_EQ(failed, SCM_STATUS_OUT_OF_MEMORY) << "allocation " << n;
            EXPECT_LE(allocator_.liveBlocks(), held) << "allocation " << n;
        });
    EXPECT_EQ(status, SCM_STATUS_SUCCESS);
}

}  // namespace

}  // namespace hir_loop_unfolding_test
