#include "compiler/optimize/hir_usage_and_conditions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/lowering/transcendentals.h"
#include "compiler/support/hir_pass_fixture.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace hir_usage_and_conditions_test {

namespace {

using kqgtest::immediate;
using kqgtest::temp;
using kqgtest::tempLane;
using kqgtest::wholeRegister;

constexpr uint32_t kAdd9 = 2, kDefi = 48, kUdiv = SCM_OP_DX10_UDIV, kIadd = 158;
constexpr uint32_t kUnknown = SCM_HIR_USAGE_UNKNOWN;

class UsageTest : public kqgtest::HirPassTest {};

// mov r1.xy, r0 / udiv r2.x, r3.y, r4, r5 / iadd r6.x, r1.y, r0.x
TEST_F(UsageTest, DefinitionsAreFoundThroughEitherDestination) {
    INSTR_DESCRIPTOR* pFirst = op(SCM_OP_DX10_MOV, temp(1, 0x3), {wholeRegister(SCM_HIR_TEMP, 0)});
    INSTR_DESCRIPTOR* pDiv = op(kUdiv, temp(2, 0x1), {wholeRegister(SCM_HIR_TEMP, 4), wholeRegister(SCM_HIR_TEMP, 5)});
    pDiv->dst[1] = pDiv->dst[0];
    pDiv->dst[1].regNum = 3;
    pDiv->dst[1].writeMask = 0x2;
    pDiv->instFlags |= SCM_HIR_HAS_DST1;
    INSTR_DESCRIPTOR* pLast = op(kIadd, temp(6, 0x1), {tempLane(1, 1), tempLane(0, 0)});
    const struct {
        uint32_t reg, mask;
        int found;
    } cases[] = {{1, 0x2, 1}, {1, 0x4, 0}, {3, 0x2, 1}, {3, 0x1, 0}, {6, 0x1, 1}, {0, 0xF, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(scmCheckDefExistBetween_exc(info(), pFirst, pLast, c.reg, SCM_HIR_TEMP, c.mask), c.found)
            << "r" << c.reg << " mask " << c.mask;
    }
    EXPECT_EQ(scmCheckDefExistBetween_exc(info(), pDiv, pDiv, 1, SCM_HIR_TEMP, 0xF), 0);
}

// A read (by a source, a source's relative index or the destination's) answers 1; every
// lane written first answers 0; neither, 255.
TEST_F(UsageTest, UsesBeforeAndAfterWrites) {
    INSTR_DESCRIPTOR* pWriteX = op(SCM_OP_DX10_MOV, temp(1, 0x1), {immediate(0)});
    INSTR_DESCRIPTOR* pReadY = op(SCM_OP_DX10_MOV, temp(2, 0x1), {tempLane(1, 1)});
    INSTR_DESCRIPTOR* pIndexed = op(SCM_OP_DX10_MOV, temp(3, 0x1), {wholeRegister(SCM_HIR_INDEXABLE_TEMP, 0)});
    pIndexed->src[0].addrFlags = SCM_SRC_REL_INDEX;
    pIndexed->src[scmHirIndexSlot(0)] = pReadY->src[0];
    pIndexed->src[scmHirIndexSlot(0)].regNum = 5;
    pIndexed->src[scmHirIndexSlot(0)].swizzle[0] = 2;
    INSTR_DESCRIPTOR* pDstIndexed = op(SCM_OP_DX10_MOV, {SCM_HIR_INDEXABLE_TEMP, 0, 0x1}, {immediate(1)});
    pDstIndexed->dst[0].relative = 1;
    pDstIndexed->src[SCM_HIR_DST_INDEX_SLOT] = pReadY->src[0];
    pDstIndexed->src[SCM_HIR_DST_INDEX_SLOT].regNum = 7;
    INSTR_DESCRIPTOR* pLast = op(SCM_OP_DX10_MOV, temp(1, 0xE), {immediate(2)});
    const struct {
        const INSTR_DESCRIPTOR* first;
        uint32_t reg, mask, answer;
    } cases[] = {
        {pWriteX, 1, 0x1, 0},        // written first
        {pWriteX, 1, 0x3, 1},        // y is read
        {pIndexed, 1, 0x2, 0},       // written by the last
        {pIndexed, 1, 0x1, kUnknown},  // x: neither
        {pWriteX, 5, 0x4, 1},        // the relative index of a source
        {pWriteX, 5, 0x1, kUnknown},
        {pWriteX, 7, 0x2, 1},        // the relative index of the destination
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scmCheckUsageExistBetween_exc(info(), c.first, pLast, c.reg, SCM_HIR_TEMP, c.mask), c.answer)
            << "r" << c.reg << " mask " << c.mask;
    }
}

// A predicated write may leave the old value: it does not end the search.
TEST_F(UsageTest, APredicatedWriteIsNoDefinition) {
    INSTR_DESCRIPTOR* pWrite = op(SCM_OP_MOV, temp(1, 0x1), {immediate(0)});
    pWrite->pred.flags = SCM_PRED_PRESENT;
    INSTR_DESCRIPTOR* pRead = op(SCM_OP_MOV, temp(2, 0x1), {tempLane(1, 0)});
    EXPECT_EQ(scmCheckUsageExistBetween_exc(info(), pWrite, pRead, 1, SCM_HIR_TEMP, 0x1), 1u);
}

// The later blocks of a one-routine program are searched when the stretch says nothing;
// a second routine or a walk inside a loop leaves the answer unknown.
TEST_F(UsageTest, UsesInLaterBlocks) {
    INSTR_DESCRIPTOR* pDef = op(SCM_OP_DX10_MOV, temp(1, 0x1), {immediate(0)});
    INSTR_DESCRIPTOR* pOther = op(SCM_OP_DX10_MOV, temp(2, 0x1), {immediate(0)});
    INSTR_DESCRIPTOR* pUse = op(SCM_OP_DX10_MOV, temp(3, 0x1), {tempLane(1, 1)});
    std::vector<BASIC_BLOCK> blocks(5);
    for (uint32_t b = 0; b < 4; ++b) {
        blocks[b].valid = 1;
    }
    blocks[2].firstHir = blocks[2].lastHir = pDef;
    blocks[3].firstHir = blocks[3].lastHir = pUse;
    pDef->blockNo = 2;
    std::vector<ROUTINE_EXC> routines(2);
    routines[0].blocks = blocks.data();
    routines[0].blockSlots = 5;
    routines[0].blockCount = 2;
    program()->routines = routines.data();
    info()->routineCount = 1;
    EXPECT_EQ(scmCheckUsageHir_exc(info(), pDef, pOther, 1, SCM_HIR_TEMP, 0x2), 1u);
    EXPECT_EQ(scmCheckUsageHir_exc(info(), pDef, pOther, 1, SCM_HIR_TEMP, 0x4), 0u);  // not read later
    EXPECT_EQ(scmCheckUsageHir_exc(info(), pDef, pOther, 2, SCM_HIR_TEMP, 0x1), 0u);  // written in the stretch
    blocks[3].removed = 1;
    EXPECT_EQ(scmCheckUsageHir_exc(info(), pDef, pOther, 1, SCM_HIR_TEMP, 0x2), 0u);
    blocks[3].removed = 0;
    program()->hirLoopDepth = 1;
    EXPECT_EQ(scmCheckUsageHir_exc(info(), pDef, pOther, 1, SCM_HIR_TEMP, 0x2), kUnknown);
    program()->hirLoopDepth = 0;
    info()->routineCount = 2;
    EXPECT_EQ(scmCheckUsageHir_exc(info(), pDef, pOther, 1, SCM_HIR_TEMP, 0x2), kUnknown);
    info()->routineCount = 1;
    routines[0].blockCount = 1;
    EXPECT_EQ(scmCheckUsageHir_exc(info(), pDef, pOther, 1, SCM_HIR_TEMP, 0x2), 0u);
    // The instruction's own write of every lane asked: not used, whatever follows.
    EXPECT_EQ(scmCheckUsageHir_exc(info(), pDef, pUse, 1, SCM_HIR_TEMP, 0x1), 0u);
    program()->routines = nullptr;
    info()->routineCount = 0;
}

// defi i0, count, 0, 1 / loop aL, i0 / body / endloop
class Dx9LoopTest : public kqgtest::HirPassTest {
public:
    void loop(uint32_t count, uint32_t bodySize, bool withDefi = true) {
        if (withDefi) {
            INSTR_DESCRIPTOR* pDefi = op(kDefi, {immediate(0)});
            kqgtest::HirList::dst(pDefi, SCM_HIR_INT_CONST, 0, 0xF);
            const uint32_t values[4] = {count, 0, 1, 0};
            std::memcpy(pDefi->src[0].srcValue, values, sizeof values);
        }
        pLoop_ = op(SCM_OP_LOOP, {wholeRegister(SCM_HIR_LOOP_COUNTER, 0), wholeRegister(SCM_HIR_INT_CONST, 0)});
        for (uint32_t i = 0; i < bodySize; ++i) {
            op(kAdd9, temp(0), {wholeRegister(SCM_HIR_TEMP, 0), wholeRegister(SCM_HIR_FLOAT_CONST, i)});
        }
    }
    void end() { pEnd_ = op(SCM_OP_ENDLOOP); }
    int can() {
        uint32_t start = 9, step = 9, count = 9;
        return scmCanDx9LoopUnfold_exc(info(), pLoop_, pEnd_, &start, &step, &count);
    }
    // A subroutine l0 that reads aL (or not), and a call of it in the body.
    void callSubroutine(bool readsCounter, uint32_t label = 0) {
        op(SCM_OP_CALL, {wholeRegister(SCM_HIR_LABEL, label)});
        end();
        op(SCM_OP_RET);
        op(SCM_OP_LABEL, {wholeRegister(SCM_HIR_LABEL, 0)});
        op(SCM_OP_MOV, temp(1), {wholeRegister(readsCounter ? SCM_HIR_LOOP_COUNTER : SCM_HIR_TEMP, 0)});
        op(SCM_OP_RET);
    }

    INSTR_DESCRIPTOR* pLoop_ = nullptr;
    INSTR_DESCRIPTOR* pEnd_ = nullptr;
};

// 32 iterations of 13 instructions (416) fit only the guarded device kind's 768.
TEST_F(Dx9LoopTest, TheBudgetIsDoubledOnTheGuardedDeviceKind) {
    loop(32, 13);
    end();
    EXPECT_EQ(can(), 0);
    context_.contextKind = SCM_DEVICE_KIND_GUARDED;
    info()->compilerInfo = &context_;
    EXPECT_EQ(can(), 1);
    uint32_t start = 0, step = 0, count = 0;
    EXPECT_EQ(scmCanDx9LoopUnfold_exc(info(), pLoop_, pEnd_, &start, &step, &count), 1);
    EXPECT_EQ(count, 32u);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(step, 1u);
    context_.contextKind = SCM_DEVICE_KIND_GUARDED + 1;
    EXPECT_EQ(can(), 0);
}

TEST_F(Dx9LoopTest, CountsBodiesAndCalls) {
    loop(1025, 0);
    end();
    EXPECT_EQ(can(), 0);  // above 1024, even empty
    restart();
    loop(1024, 0);
    end();
    EXPECT_EQ(can(), 1);  // an empty body
    restart();
    loop(3, 1, false);
    end();
    EXPECT_EQ(can(), 0);  // no defi
    restart();
    loop(3, 1);
    callSubroutine(false);
    EXPECT_EQ(can(), 1);
    restart();
    loop(3, 1);
    callSubroutine(true);
    EXPECT_EQ(can(), 0);  // the subroutine reads aL
    restart();
    loop(3, 1);
    callSubroutine(false, 4);
    EXPECT_EQ(can(), 0);  // the label is missing
}

Condition condition(uint32_t lane, uint32_t polarity, uint32_t caseValue) {
    Condition c{};
    c.valid = 1;
    c.polarity = polarity;
    c.state = SCM_CONDITION_UNKNOWN;
    c.caseValue = caseValue;
    c.source.regType = SCM_HIR_TEMP;
    for (uint32_t& s : c.source.swizzle) {
        s = lane;
    }
    return c;
}

// What an open condition on the same source tells of a new one.
TEST(ConditionStackTest, StatesFollowFromTheLastMatchingCondition) {
    const struct {
        uint32_t knownPolarity, knownValue, newPolarity, newValue;
        int32_t state;
    } cases[] = {
        {1, 0, 1, 0, SCM_CONDITION_TRUE},    {1, 0, 0, 0, SCM_CONDITION_FALSE},
        {1, 5, 1, 0, SCM_CONDITION_FALSE},   {1, 5, 0, 0, SCM_CONDITION_TRUE},
        {0, 0, 1, 0, SCM_CONDITION_FALSE},   {0, 0, 0, 0, SCM_CONDITION_TRUE},
        {0, 5, 1, 0, SCM_CONDITION_UNKNOWN}, {0, 5, 0, 0, SCM_CONDITION_UNKNOWN},
    };
    for (const auto& c : cases) {
        Condition stack[2] = {condition(0, c.knownPolarity, c.knownValue), condition(0, c.newPolarity, c.newValue)};
        scmUpdateCondition_exc(stack, 1);
        EXPECT_EQ(stack[1].state, c.state) << c.knownPolarity << c.knownValue << c.newPolarity << c.newValue;
    }
    // Another lane, a cleared valid flag, or level 0: nothing; a dead parent: dead.
    Condition stack[3] = {condition(0, 1, 0), condition(1, 1, 0), condition(0, 1, 0)};
    scmUpdateCondition_exc(stack, 1);
    EXPECT_EQ(stack[1].state, SCM_CONDITION_UNKNOWN);
    stack[0].valid = 0;
    scmUpdateCondition_exc(stack, 2);
    EXPECT_EQ(stack[2].state, SCM_CONDITION_UNKNOWN);
    scmUpdateCondition_exc(stack, 0);
    EXPECT_EQ(stack[0].state, SCM_CONDITION_UNKNOWN);
    stack[1].state = SCM_CONDITION_FALSE;
    scmUpdateCondition_exc(stack, 2);
    EXPECT_EQ(stack[2].state, SCM_CONDITION_FALSE);
}

TEST(ConditionStackTest, SourcesMatchAndAreKilled) {
    Condition a = condition(0, 1, 0);
    Condition b = condition(0, 1, 0);
    const uint32_t yx[4] = {1, 0, 0, 1};
    std::memcpy(a.source.swizzle, yx, sizeof yx);
    std::memcpy(b.source.swizzle, yx, sizeof yx);
    b.source.swizzle[0] = 0;
    b.source.swizzle[1] = 1;
    EXPECT_EQ(scmHirSrcMatch_exc(&a.source, &b.source), 1);  // the same lanes in another order
    b.source.swizzle[2] = 2;
    EXPECT_EQ(scmHirSrcMatch_exc(&a.source, &b.source), 0);
    Condition relative = condition(0, 1, 0);
    relative.source.addrFlags = SCM_SRC_REL_INDEX;
    EXPECT_EQ(scmHirSrcMatch_exc(&relative.source, &relative.source), 0);

    Condition stack[3] = {condition(0, 1, 0), condition(1, 1, 0), condition(0, 1, 0)};
    stack[2].source.regType = SCM_HIR_INDEXABLE_TEMP;
    stack[2].source.regNum = 3;
    VSDESTINATION_tag dst{};
    dst.regType = SCM_HIR_TEMP;
    dst.writeMask = 0x2;
    scmKillCondition_exc(&dst, stack, 3);
    EXPECT_EQ(stack[0].valid, 1);
    EXPECT_EQ(stack[1].valid, 0);
    // A write of x0[r1.x] may be the element an if tests.
    dst.regType = SCM_HIR_INDEXABLE_TEMP;
    dst.writeMask = 0x1;
    dst.relative = 1;
    scmKillCondition_exc(&dst, stack, 2);
    EXPECT_EQ(stack[2].valid, 1);  // beyond the count
    scmKillCondition_exc(&dst, stack, 3);
    EXPECT_EQ(stack[2].valid, 0);
}

}  // namespace

}  // namespace hir_usage_and_conditions_test
