/*
 * Checks the helpers that optimization passes use to edit or question HIR instructions: opcode
 * classes, source modifiers, tree swizzles, integer forms, scalar sources and saturated constants.
 * A test builds a short instruction list, calls one helper and checks its answer and the records
 * it changed. Where a rewrite must keep a program's meaning, the list is evaluated before and
 * after the call on copies of the same registers, and the results are compared. The helpers edit
 * records in place, so the first evaluation has to come before the call. Table-driven tests that
 * build instructions restart the program for each case, so no edit reaches the next one.
 */
#include "compiler/optimize/hir_operation_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/hir_records.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/hir_evaluator.h"
#include "compiler/support/ir_builder.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace hir_operation_helpers_test {

namespace {

using kqgtest::HirList;
using kqgtest::HirRegisters;
using kqgtest::floatLane;
using kqgtest::floatLanes;
using kqgtest::Lanes;
using kqgtest::repeatedLane;

constexpr uint32_t kVertex4 = 0xFFFE0400;
constexpr uint32_t kAdd = SCM_OP_DX10_ADD;
constexpr uint32_t kMul = SCM_OP_DX10_MUL;
constexpr uint32_t kMad = 178;
constexpr uint32_t kMov = SCM_OP_DX10_MOV;
constexpr uint32_t kIadd = 158;
constexpr uint32_t kFtoi = 155;
constexpr uint32_t kFtou = 156;
// Source modifier codes: -x, |x| and -|x|. Negating a modified source maps 0 to kNegate and kAbs
// to kNegAbs, and back again, which is the arithmetic the expected values below follow.
constexpr uint32_t kNegate = 1;
constexpr uint32_t kAbs = 11;
constexpr uint32_t kNegAbs = 12;


// Turns the bits of a register lane back into a float, the reverse of floatLane. Copying the bytes
// avoids reading a uint32_t through a float pointer, which the language leaves undefined.
float floatOf(uint32_t bits) {
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A selector is the position of its letter in "xyzw", so "wzyx" stores 3, 2, 1, 0. The string must
// hold four of these letters: any other character is not found and would store 0xFFFFFFFF as a
// selector.
void setSwizzle(VSSOURCE_tag& src, const char* channels) {
    for (uint32_t c = 0; c < 4; ++c) {
        src.swizzle[c] = static_cast<uint32_t>(std::string("xyzw").find(channels[c]));
    }
}

// Makes the source an immediate and copies the lanes as raw bits, so a float constant must already
// be encoded, as floatLanes does. HirList::src comes first because it sets up the slot that
// receives the value.
void immediate(INSTR_DESCRIPTOR* p, uint32_t slot, const Lanes& lanes) {
    HirList::src(p, slot, SCM_HIR_IMMEDIATE, 0);
    std::memcpy(p->src[slot].srcValue, lanes.data(), sizeof p->src[slot].srcValue);
}


class HirOperationHelpersTest : public kqgtest::CompilerTest {
protected:
    void SetUp() override {
        makeProgram(128, 8);
        info()->shaderVersion = kVertex4;
    }

    // Runs the instructions from the head in order on the registers.
    static void evaluate(const INSTR_DESCRIPTOR* pFirst, HirRegisters* pRegisters) {
        // List order is execution order, so a test must add producers before their readers. A
        // failed ASSERT_TRUE returns from this function but not from the test that called it,
        // which goes on with partly written registers.
        for (const INSTR_DESCRIPTOR* p = pFirst; p != nullptr; p = p->next) {
            ASSERT_TRUE(kqgtest::evaluateHirInto(*p, kVertex4, pRegisters));
        }
    }
};

// ---- operation classes -------------------------------------------------------------------

TEST(HirOperationTypes, EachOpcodeHasItsClass) {
    struct Case {
        uint32_t opcode, opClass;
    };
    const Case cases[] = {
        {2, 0},   {128, 0}, {5, 1},   {184, 1}, {4, 2},   {8, 2},   {9, 2},   {20, 2},  {22, 2},  {24, 2},
        {90, 2},  {143, 2}, {144, 2}, {145, 2}, {178, 2}, {158, 3}, {166, 4}, {209, 4}, {163, 5}, {210, 5},
        {188, 6}, {129, 7}, {3, 8},   {1, 8},   {182, 8}, {19, 8},  {25, 8},  {215, 8}, {167, 8}, {640, 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scmGetHIROperationType(c.opcode), c.opClass) << "opcode " << c.opcode;
    }
}

// ---- modifier moves ----------------------------------------------------------------------

struct ModifierCase {
    const char* name;
    uint32_t producerOpcode;
    uint32_t userModifier;
    uint32_t producerModifiers[2];
    bool saturate;
    // The expected return value. One does not promise a change: a negated product answers 1 and
    // still leaves the negation on the user. In the cases with 0, both instructions must stay
    // exactly as they were.
    int answer;
    uint32_t userAfter;
    uint32_t producerAfter[2];
};

// The producer r1 = op(r2, r3) (mad adds r4), the user r5 = mov r1 with the modifier (an
// integer sum's user r5 = r1 + 0):
// with answer 1, r5 is the same before and after the move.
TEST_F(HirOperationHelpersTest, ModifiersMoveIntoSumsAndProductsOnly) {
    // A negation spreads over a sum, since -(a + |b|) = -a + -|b|. An absolute value does not:
    // with a = 1.5 and b = -4, |a + b| is 2.5 but |a| + |b| is 5.5. It does spread over a product,
    // and -|a * b| becomes |a| * -|b|. Saturation blocks the move because it runs before the
    // user's modifier: for -2.5, negating the clamped value gives zero, while clamping the negated
    // one gives 1.
    const ModifierCase cases[] = {
        {"NegatedSum", kAdd, kNegate, {0, kAbs}, false, 1, 0, {kNegate, kNegAbs}},
        {"NegatedSumOfNegations", kAdd, kNegate, {kNegate, kNegAbs}, false, 1, 0, {0, kAbs}},
        {"AbsoluteSum", kAdd, kAbs, {0, 0}, false, 0, kAbs, {0, 0}},
        {"NegatedAbsoluteSum", kAdd, kNegAbs, {0, 0}, false, 0, kNegAbs, {0, 0}},
        {"PlainSum", kAdd, 0, {kNegate, 0}, false, 1, 0, {kNegate, 0}},
        {"SaturatedSum", kAdd, kNegate, {0, 0}, true, 0, kNegate, {0, 0}},
        {"IntegerSum", kIadd, kNegate, {0, 0}, false, 1, 0, {kNegate, kNegate}},
        {"AbsoluteProduct", kMul, kAbs, {kNegate, 0}, false, 1, 0, {kAbs, kAbs}},
        {"NegatedAbsoluteProduct", kMul, kNegAbs, {0, kNegate}, false, 1, 0, {kAbs, kNegAbs}},
        {"NegatedProductStays", kMul, kNegate, {0, 0}, false, 1, kNegate, {0, 0}},
        {"SaturatedProduct", kMul, kAbs, {0, 0}, true, 0, kAbs, {0, 0}},
        // |a b + c| is no product of absolute values: the modifier stays with the user.
        {"AbsoluteMultiplyAdd", kMad, kAbs, {0, 0}, false, 0, kAbs, {0, 0}},
        {"NegatedMultiplyAdd", kMad, kNegate, {0, 0}, false, 1, kNegate, {0, 0}},
    };
    for (const ModifierCase& c : cases) {
        restartProgram(128, 8);
        info()->shaderVersion = kVertex4;
        HirList hir(info());
        INSTR_DESCRIPTOR* pProducer = hir.add(c.producerOpcode);
        HirList::dst(pProducer, SCM_HIR_TEMP, 1);
        HirList::src(pProducer, 0, SCM_HIR_TEMP, 2);
        HirList::src(pProducer, 1, SCM_HIR_TEMP, 3);
        if (c.producerOpcode == kMad) {
            HirList::src(pProducer, 2, SCM_HIR_TEMP, 4);
        }
        pProducer->src[0].srcModifier = c.producerModifiers[0];
        pProducer->src[1].srcModifier = c.producerModifiers[1];
        pProducer->dst[0].dstModifier = c.saturate ? 1 : 0;
        // An integer sum is read by an integer instruction, which negates as integers.
        const bool integer = c.producerOpcode == kIadd;
        INSTR_DESCRIPTOR* pUser = hir.add(integer ? kIadd : kMov);
        HirList::dst(pUser, SCM_HIR_TEMP, 5);
        HirList::src(pUser, 0, SCM_HIR_TEMP, 1);
        pUser->src[0].srcModifier = c.userModifier;
        if (integer) {
            HirList::src(pUser, 1, SCM_HIR_TEMP, 9);  // never written: zeros
        }

        HirRegisters registers;
        // The integer lanes include wraparound. In lane z, 7 + 0x80000000 negates to 0x7FFFFFF9,
        // and -7 + 0x80000000 gives the same bits, because 0x80000000 is its own negation. In the
        // float cases that move a negation no sum is zero; that matters as -(a + b) would then be
        // -0 and (-a) + (-b) would be +0, which differ when compared as bits.
        registers[{0, 2}] = integer ? Lanes{5, 0xFFFFFFF0u, 7, 0} : floatLanes(1.5f, -2.0f, 0.25f, -8.0f);
        registers[{0, 3}] = integer ? Lanes{3, 9, 0x80000000u, 1} : floatLanes(-4.0f, 0.5f, 3.0f, 2.0f);
        registers[{0, 4}] = floatLanes(1.0f, -1.0f, 0.5f, 7.0f);
        // Evaluated on a copy, so that the second run starts from the same inputs. It has to
        // happen before the helper call, which rewrites the modifiers of these very instructions.
        HirRegisters before = registers;
        evaluate(info()->hirHead, &before);

        EXPECT_EQ(scmPropagateModifier_exc(pUser, pProducer, scmGetHIROperationType(c.producerOpcode), 0), c.answer)
            << c.name;
        EXPECT_EQ(pUser->src[0].srcModifier, c.userAfter) << c.name;
        EXPECT_EQ(pProducer->src[0].srcModifier, c.producerAfter[0]) << c.name;
        EXPECT_EQ(pProducer->src[1].srcModifier, c.producerAfter[1]) << c.name;
        HirRegisters after = registers;
        evaluate(info()->hirHead, &after);
        // Also holds for the cases answering 0, where the instructions are unchanged. Just r5 is
        // compared, since r1 may change sign once the modifier has moved into its producer.
        EXPECT_EQ((after[{0, 5}]), (before[{0, 5}])) << c.name;
    }
}

// ---- swizzles through a tree ---------------------------------------------------------------

// r0 = r1.yxwz * r2.zwxy, r1 = r3.wzyx * r4, r2 = r5.yzxw * r6.xzwy, all products of small
// integers, which are exact in any order: exchanging r3 (source 0 of r1's producer) with r5
// (source 0 of r2's) after the adjustment leaves r0 as it was.
TEST_F(HirOperationHelpersTest, ExchangedSourcesKeepWhatTheRootReads) {
    HirList hir(info());
    INSTR_DESCRIPTOR* pA = hir.add(kMul);
    HirList::dst(pA, SCM_HIR_TEMP, 1);
    HirList::src(pA, 0, SCM_HIR_TEMP, 3);
    HirList::src(pA, 1, SCM_HIR_TEMP, 4);
    setSwizzle(pA->src[0], "wzyx");
    INSTR_DESCRIPTOR* pB = hir.add(kMul);
    HirList::dst(pB, SCM_HIR_TEMP, 2);
    HirList::src(pB, 0, SCM_HIR_TEMP, 5);
    HirList::src(pB, 1, SCM_HIR_TEMP, 6);
    setSwizzle(pB->src[0], "yzxw");
    setSwizzle(pB->src[1], "xzwy");
    INSTR_DESCRIPTOR* pRoot = hir.add(kMul);
    HirList::dst(pRoot, SCM_HIR_TEMP, 0);
    HirList::src(pRoot, 0, SCM_HIR_TEMP, 1);
    HirList::src(pRoot, 1, SCM_HIR_TEMP, 2);
    setSwizzle(pRoot->src[0], "yxwz");
    setSwizzle(pRoot->src[1], "zwxy");
    // The tree links must mirror the registers: the first child writes what the root reads as
    // source 0, the second child what it reads as source 1. Parent links are set as well, so the
    // tree can be followed in both directions.
    pRoot->treeFirstChild = pA;
    pRoot->treeSecondChild = pB;
    pA->treeParent = pRoot;
    pB->treeParent = pRoot;

    HirRegisters registers;
    for (uint32_t r = 3; r <= 6; ++r) {
        // The largest lane is 7 * 6 + 3 = 45, and a product of four factors stays within 45^4 =
        // 4100625. That is below 2^24, so floats hold each result exactly and regrouping the
        // factors cannot change a bit.
        registers[{0, r}] = floatLanes(2.0f * r, 3.0f * r + 1, 5.0f * r + 2, 7.0f * r + 3);
    }
    HirRegisters before = registers;
    evaluate(info()->hirHead, &before);

    // The selectors are adjusted while the sources are still in their old places, and the swap
    // then carries them along. The root sees r3 as zwxy: its x reads r1.y, which is r3.z. After
    // the swap r3 sits under the root's zwxy selector, so it needs xyzw to be seen the same way.
    // Likewise r5, seen as xwyz, needs wxzy under yxwz.
    scmAdjustSwizzleForSwitchSrc_exc(info(), pRoot, pA, 0, pB, 0);
    std::swap(pA->src[0], pB->src[0]);
    HirRegisters after = registers;
    evaluate(info()->hirHead, &after);
    // The intermediate products r1 and r2 do change, as each now holds a factor of the other.
    // Nothing but the root's result has to survive the exchange.
    EXPECT_EQ((after[{0, 0}]), (before[{0, 0}]));
}

// Three levels: r0 = r8.wxyz * r2.zwxy, r8 = r1.yxwz * r7.wzyx, r1 = r3.zxwy * r4, r2 = r5.yzxw * r6;
// r3 and r5 exchanged.
TEST_F(HirOperationHelpersTest, SelectorsComposeThroughEveryLevel) {
    HirList hir(info());
    const auto mul = [&](uint32_t d, uint32_t a, const char* as, uint32_t b, const char* bs) {
        INSTR_DESCRIPTOR* p = hir.add(kMul);
        HirList::dst(p, SCM_HIR_TEMP, d);
        HirList::src(p, 0, SCM_HIR_TEMP, a);
        HirList::src(p, 1, SCM_HIR_TEMP, b);
        setSwizzle(p->src[0], as);
        setSwizzle(p->src[1], bs);
        return p;
    };
    // The calls run from the leaves to the root, because evaluation follows list order. Through
    // the middle level the root sees r3 as wxzy: its x reads r8.w, which is r1.z, which is r3.w.
    // Leaving out either step would pick another component. On the other side r5 passes through
    // one level fewer, so the two paths have different depths.
    INSTR_DESCRIPTOR* pA = mul(1, 3, "zxwy", 4, "xyzw");
    INSTR_DESCRIPTOR* pB = mul(2, 5, "yzxw", 6, "xyzw");
    INSTR_DESCRIPTOR* pMiddle = mul(8, 1, "yxwz", 7, "wzyx");
    INSTR_DESCRIPTOR* pRoot = mul(0, 8, "wxyz", 2, "zwxy");
    pRoot->treeFirstChild = pMiddle;
    pRoot->treeSecondChild = pB;
    pMiddle->treeParent = pRoot;
    pB->treeParent = pRoot;
    pMiddle->treeFirstChild = pA;
    pA->treeParent = pMiddle;

    // Powers of two: the products are exact in any order, and each factor shows in the exponent.
    HirRegisters registers;
    for (uint32_t r = 3; r <= 7; ++r) {
        registers[{0, r}] = floatLanes(std::ldexp(1.0f, static_cast<int>(r)), std::ldexp(1.0f, static_cast<int>(3 * r)),
                                   std::ldexp(1.0f, -static_cast<int>(r)), std::ldexp(1.0f, -static_cast<int>(3 * r)));
    }
    HirRegisters before = registers;
    evaluate(info()->hirHead, &before);
    scmAdjustSwizzleForSwitchSrc_exc(info(), pRoot, pA, 0, pB, 0);
    std::swap(pA->src[0], pB->src[0]);
    HirRegisters after = registers;
    evaluate(info()->hirHead, &after);
    EXPECT_EQ((after[{0, 0}]), (before[{0, 0}]));
}

TEST_F(HirOperationHelpersTest, AReplicatedSourceKeepsItsSelectors) {
    HirList hir(info());
    INSTR_DESCRIPTOR* pA = hir.add(kMul);
    HirList::src(pA, 0, SCM_HIR_TEMP, 3);
    setSwizzle(pA->src[0], "zzzz");
    INSTR_DESCRIPTOR* pB = hir.add(kMul);
    HirList::src(pB, 0, SCM_HIR_TEMP, 5);
    setSwizzle(pB->src[0], "wzyx");
    INSTR_DESCRIPTOR* pRoot = hir.add(kMul);
    HirList::src(pRoot, 0, SCM_HIR_TEMP, 1);
    HirList::src(pRoot, 1, SCM_HIR_TEMP, 2);
    setSwizzle(pRoot->src[1], "yxwz");
    pRoot->treeFirstChild = pA;
    pRoot->treeSecondChild = pB;
    pA->treeParent = pRoot;
    pB->treeParent = pRoot;
    scmAdjustSwizzleForSwitchSrc_exc(info(), pRoot, pA, 0, pB, 0);
    EXPECT_EQ(std::vector<uint32_t>(pA->src[0].swizzle, pA->src[0].swizzle + 4), (std::vector<uint32_t>{2, 2, 2, 2}));
    // B's source goes under the identity of A's place: it takes what the root read of it.
    EXPECT_EQ(std::vector<uint32_t>(pB->src[0].swizzle, pB->src[0].swizzle + 4), (std::vector<uint32_t>{2, 3, 0, 1}));
}

TEST_F(HirOperationHelpersTest, ClearingATreeClearsEveryNodeBelowIt) {
    HirList hir(info());
    INSTR_DESCRIPTOR* pNodes[6] = {};
    for (INSTR_DESCRIPTOR*& p : pNodes) {
        p = hir.add(kMul);
    }
    // 0 over 1 and 2, 1 over 3 and 4, and 5 above 0.
    pNodes[0]->treeFirstChild = pNodes[1];
    pNodes[0]->treeSecondChild = pNodes[2];
    pNodes[1]->treeParent = pNodes[0];
    pNodes[2]->treeParent = pNodes[0];
    pNodes[1]->treeFirstChild = pNodes[3];
    pNodes[1]->treeSecondChild = pNodes[4];
    pNodes[3]->treeParent = pNodes[1];
    pNodes[4]->treeParent = pNodes[1];
    pNodes[5]->treeFirstChild = pNodes[0];
    pNodes[0]->treeParent = pNodes[5];
    // Starts at a node that has a parent of its own. Its link upward is cleared along with the
    // links below it, but the parent's link down to it stays, so a caller clearing a subtree must
    // detach it from above itself.
    scmClearInstTreeInfo(pNodes[0]);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(pNodes[i]->treeParent, nullptr) << i;
        EXPECT_EQ(pNodes[i]->treeFirstChild, nullptr) << i;
        EXPECT_EQ(pNodes[i]->treeSecondChild, nullptr) << i;
    }
    EXPECT_EQ(pNodes[5]->treeFirstChild, pNodes[0]);  // above the cleared tree: untouched
    // A null tree is accepted; this passes if the call returns.
    scmClearInstTreeInfo(nullptr);
}

// ---- the integer rewrite ---------------------------------------------------------------------

struct IntegerCase {
    const char* name;
    uint32_t opcode;
    float lane;             // source 1's immediate, in the lanes its selectors name
    const char* selectors;  // source 1's
    // Index of a source that is not checked. The value 9 matches no slot used here, so nothing is
    // left out; 1 skips the immediate, which lets 0.5 pass.
    uint32_t excluded;
    int answer;
};

TEST_F(HirOperationHelpersTest, OnlySmallIntegralImmediatesAllowTheIntegerForm) {
    // An immediate must pass two checks: the low 20 bits of its encoding are zero, and truncation
    // keeps its value. Three is 0x40400000 and passes both. Half is 0x3F000000, which passes the
    // first but would truncate to 0. The signed range decides the large values: -2^31 fits an int,
    // while 2^31 is one above the maximum. The opcode counts too, so a multiply-add is refused
    // even with 3.0.
    const IntegerCase cases[] = {
        {"Three", kAdd, 3.0f, "xyzw", 9, 1},
        {"Hundred", kAdd, 100.0f, "xyzw", 9, 0},  // 0x42C80000: low 20 bits not zero
        {"MinusTwo", kMul, -2.0f, "xyzw", 9, 1},
        {"Zero", 177, 0.0f, "xyzw", 9, 1},
        // The bit test admits these, which truncation would change.
        {"Half", kMul, 0.5f, "xyzw", 9, 0},
        {"Quarter", kAdd, 0.25f, "xyzw", 9, 0},
        {"OneAndAHalf", 157, 1.5f, "xyzw", 9, 0},
        {"TwoToThe31", kAdd, 2147483648.0f, "xyzw", 9, 0},
        {"MinusTwoToThe31", kAdd, -2147483648.0f, "xyzw", 9, 1},
        {"Infinity", kAdd, std::numeric_limits<float>::infinity(), "xyzw", 9, 0},
        {"ExcludedSource", kMul, 0.5f, "xyzw", 1, 1},
        {"LaneNotNamed", kAdd, 3.0f, "xxxx", 9, 1},  // lane y holds 0.5 below
        {"NotACandidate", 3, 3.0f, "xyzw", 9, 0},
        {"MultiplyAdd", kMad, 3.0f, "xyzw", 9, 0},
    };
    for (const IntegerCase& c : cases) {
        restartProgram(16, 8);
        HirList hir(info());
        INSTR_DESCRIPTOR* p = hir.add(c.opcode);
        HirList::dst(p, SCM_HIR_TEMP, 0);
        HirList::src(p, 0, SCM_HIR_TEMP, 1);
        immediate(p, 1, floatLanes(c.lane, c.lane, c.lane, c.lane));
        setSwizzle(p->src[1], c.selectors);
        if (std::string(c.selectors) == "xxxx") {
            // Written after the four equal lanes, so that lane y alone is fractional. The
            // selectors xxxx do not read it, and it must not affect the answer.
            p->src[1].srcValue[1] = floatLane(0.5f);
        }
        if (c.opcode == kMad) {
            HirList::src(p, 2, SCM_HIR_TEMP, 2);
        }
        EXPECT_EQ(bCanBeIntOperation(p, c.excluded), c.answer) << c.name;
    }
}

TEST_F(HirOperationHelpersTest, AMoveHasOneSourceToCheck) {
    HirList hir(info());
    INSTR_DESCRIPTOR* p = hir.add(kMov);
    immediate(p, 0, floatLanes(7.0f, 7.0f, 7.0f, 7.0f));
    EXPECT_EQ(bCanBeIntOperation(p, 9), 1);
    // One fractional lane among those the selectors name is enough to refuse the whole
    // instruction.
    p->src[0].srcValue[2] = floatLane(0.5f);
    EXPECT_EQ(bCanBeIntOperation(p, 9), 0);
}

TEST_F(HirOperationHelpersTest, IntegerFormsFollowTheConversion) {
    struct Case {
        uint32_t opcode, signedForm, unsignedForm;
    };
    // Where both columns agree, signedness does not select another opcode: an addition becomes 158
    // either way, as two's complement sums have the same bits. Opcodes 182 and 183 keep their
    // number in both forms.
    const Case cases[] = {{128, 158, 158}, {152, 160, 160}, {157, 161, 208}, {177, 162, 207},
                          {178, 163, 210}, {179, 165, 212}, {180, 164, 211}, {184, 166, 209},
                          {185, 167, 167}, {182, 182, 182}, {183, 183, 183}};
    for (const Case& c : cases) {
        for (uint32_t conversion : {kFtoi, kFtou}) {
            restartProgram(16, 8);
            HirList hir(info());
            INSTR_DESCRIPTOR* p = hir.add(c.opcode);
            HirList::src(p, 0, SCM_HIR_TEMP, 1);
            OperationFloatToInt(&p, conversion);
            EXPECT_EQ(p->opcode, conversion == kFtoi ? c.signedForm : c.unsignedForm) << c.opcode;
        }
    }
}

TEST_F(HirOperationHelpersTest, ImmediatesAreTruncatedToIntegers) {
    struct Case {
        uint32_t conversion;
        float value;
        uint32_t expected;
    };
    // Conversion drops the fraction toward zero, so -2.75 gives -2. Signed values above the range
    // stop at 0x7FFFFFFF. Unsigned ones stop at 0xFFFFFFFF, yet a negative value wraps instead of
    // becoming 0: -3 gives 0xFFFFFFFD. NaN becomes 0.
    const Case cases[] = {
        {kFtoi, 2.75f, 2},           {kFtoi, -2.75f, 0xFFFFFFFEu},          {kFtoi, 3e9f, 0x7FFFFFFFu},
        {kFtou, 3e9f, 0xB2D05E00u},  {kFtou, -3.0f, 0xFFFFFFFDu},           {kFtou, 2.75f, 2},
        {kFtou, 1e30f, 0xFFFFFFFFu}, {kFtou, std::nanf(""), 0},
    };
    for (const Case& c : cases) {
        restartProgram(16, 8);
        HirList hir(info());
        INSTR_DESCRIPTOR* p = hir.add(kAdd);
        HirList::src(p, 0, SCM_HIR_TEMP, 1);
        p->src[0].srcValue[0] = floatLane(c.value);  // a register's lanes are not immediates
        immediate(p, 1, floatLanes(c.value, c.value, c.value, c.value));
        immediate(p, 2, floatLanes(c.value, c.value, c.value, c.value));  // absent: not converted
        // Cleared after the slot is filled: the flag, not the slot's contents, tells whether a
        // source exists.
        p->instFlags &= ~scmHirHasSrc(2);
        OperationFloatToInt(&p, c.conversion);
        EXPECT_EQ(p->src[1].srcValue[0], c.expected) << c.value;
        EXPECT_EQ(p->src[1].srcValue[3], c.expected) << c.value;
        // Compared as bits, so the NaN case can match too; as floats, a NaN would differ from
        // itself.
        EXPECT_EQ(p->src[0].srcValue[0], floatLane(c.value)) << c.value;
        EXPECT_EQ(p->src[2].srcValue[0], floatLane(c.value)) << c.value;
    }
}

// ---- scalar sources ----------------------------------------------------------------------------

struct ScalarCase {
    const char* name;
    int answer;
};

class ScalarSourceTest : public HirOperationHelpersTest {
protected:
    // An instruction of routine 0, block 1 (or the block given).
    INSTR_DESCRIPTOR* add(HirList& hir, uint32_t opcode, uint32_t block = 1) {
        INSTR_DESCRIPTOR* p = hir.add(opcode);
        p->blockNo = block;
        return p;
    }

    // mov r1.<mask>, <source>; then the reader r0.xy = r1.<selectors> + r9.
    INSTR_DESCRIPTOR* reader(HirList& hir, const char* selectors) {
        INSTR_DESCRIPTOR* p = add(hir, kAdd);
        // The mask limits which selectors count: an add reads a source channel for each channel it
        // writes, here x and y.
        HirList::dst(p, SCM_HIR_TEMP, 0, 0x3);
        HirList::src(p, 0, SCM_HIR_TEMP, 1);
        setSwizzle(p->src[0], selectors);
        HirList::src(p, 1, SCM_HIR_TEMP, 9);
        return p;
    }
};

TEST_F(ScalarSourceTest, OneComponentOfTheReadChannelsIsScalar) {
    HirList hir(info());
    INSTR_DESCRIPTOR* p = reader(hir, "zzxy");  // reads x and y: both z
    EXPECT_EQ(scmHasScalarSrc(info(), 0, 1, p, 0), 1);
    p->opcode = 144;  // dp3 reads x, y and z
    EXPECT_EQ(scmHasScalarSrc(info(), 0, 1, p, 0), 0);
    // The dot products read a fixed number of channels whatever the write mask is. With yyyx, dp3
    // sees y three times and is scalar, while dp4 also reaches the x in the last place. Nothing
    // defines r1 in this test, so the selectors alone decide.
    setSwizzle(p->src[0], "yyyx");
    EXPECT_EQ(scmHasScalarSrc(info(), 0, 1, p, 0), 1);
    p->opcode = 145;  // dp4 reads w too
    EXPECT_EQ(scmHasScalarSrc(info(), 0, 1, p, 0), 0);
    p->opcode = 143;  // dp2: x and y
    setSwizzle(p->src[0], "wwxy");
    EXPECT_EQ(scmHasScalarSrc(info(), 0, 1, p, 0), 1);
}

TEST_F(ScalarSourceTest, ADefinitionFromScalarSourcesIsScalar) {
    struct Case {
        const char* name;
        int answer;
        // Alters the basic program after it is built. The reader is not passed, but a case can
        // reach it as pBetween->next.
        void (*change)(INSTR_DESCRIPTOR* pDef, INSTR_DESCRIPTOR* pBetween);
    };
    // The reader names two components of r1, so the selectors alone do not make it scalar. The
    // definition does: both r1.x and r1.y are r2.w * r3.y. Each case answering 0 breaks a part of
    // that argument, such as leaving y unwritten or letting r3 give a different value per lane. A
    // definition with no sources has nothing that could differ, so it stays scalar.
    const Case cases[] = {
        {"ScalarDefinition", 1, [](INSTR_DESCRIPTOR*, INSTR_DESCRIPTOR*) {}},
        {"DefinitionMissesAComponent", 0, [](INSTR_DESCRIPTOR* pDef, INSTR_DESCRIPTOR*) { pDef->dst[0].writeMask = 0x1; }},
        {"VectorSource", 0, [](INSTR_DESCRIPTOR* pDef, INSTR_DESCRIPTOR*) { setSwizzle(pDef->src[1], "xyzw"); }},
        {"Sincos", 0, [](INSTR_DESCRIPTOR* pDef, INSTR_DESCRIPTOR*) { pDef->opcode = SCM_OP_SINCOS; }},
        {"NoSource", 1, [](INSTR_DESCRIPTOR* pDef, INSTR_DESCRIPTOR*) { pDef->instFlags = SCM_HIR_HAS_DST; }},
        {"DefinitionInAnotherBlock", 0, [](INSTR_DESCRIPTOR* pDef, INSTR_DESCRIPTOR* pBetween) {
             pDef->blockNo = 0;
             pBetween->blockNo = 0;
         }},
        {"NotATemporary", 0, [](INSTR_DESCRIPTOR*, INSTR_DESCRIPTOR* pBetween) { pBetween->next->src[0].regType = 2; }},
        // A later write through a second destination, or a predicated definition, leaves
        // other values in r1.
        {"SecondDestinationWritesIt", 0, [](INSTR_DESCRIPTOR*, INSTR_DESCRIPTOR* pBetween) {
             pBetween->opcode = 206;
             pBetween->instFlags |= SCM_HIR_HAS_DST1;
             // The copy takes over the register type of the first destination; the number and mask
             // are then changed so that it writes r1.y. The reader uses that component, and it no
             // longer has to equal r1.x.
             pBetween->dst[1] = pBetween->dst[0];
             pBetween->dst[1].regNum = 1;
             pBetween->dst[1].writeMask = 0x2;
         }},
        {"PredicatedDefinition", 0, [](INSTR_DESCRIPTOR* pDef, INSTR_DESCRIPTOR*) {
             pDef->pred.flags = SCM_PRED_PRESENT;
         }},
    };
    for (const Case& c : cases) {
        restartProgram(16, 8);
        HirList hir(info());
        // r1.xy = r2.w * r3.yyyy; r7 = r8 (between); r0.xy = r1.xyxy + r9
        INSTR_DESCRIPTOR* pDef = add(hir, kMul);
        HirList::dst(pDef, SCM_HIR_TEMP, 1, 0x3);
        HirList::src(pDef, 0, SCM_HIR_TEMP, 2);
        setSwizzle(pDef->src[0], "wwww");
        HirList::src(pDef, 1, SCM_HIR_TEMP, 3);
        setSwizzle(pDef->src[1], "yyyy");
        INSTR_DESCRIPTOR* pBetween = add(hir, kMov);
        HirList::dst(pBetween, SCM_HIR_TEMP, 7);
        HirList::src(pBetween, 0, SCM_HIR_TEMP, 8);
        INSTR_DESCRIPTOR* pReader = reader(hir, "xyxy");
        // Has to run after all three instructions are linked, since a case may follow the next
        // pointer to the reader.
        c.change(pDef, pBetween);
        EXPECT_EQ(scmHasScalarSrc(info(), 0, 1, pReader, 0), c.answer) << c.name;
    }
}

// A chain of vector definitions each reading the one before twice is followed only so
// far: the answer comes at once, taken as not scalar.
TEST_F(ScalarSourceTest, ALongChainOfDefinitionsEndsAsUnknown) {
    restartProgram(128, 8);
    HirList hir(info());
    INSTR_DESCRIPTOR* pFirst = add(hir, kMov);
    HirList::dst(pFirst, SCM_HIR_TEMP, 1, 0x3);
    HirList::src(pFirst, 0, SCM_HIR_TEMP, 2);
    setSwizzle(pFirst->src[0], "xxxx");
    // Both sources read the previous r1, so following each of them without a limit would double
    // the work at every step, up to 2^64 paths. The value is in fact scalar, as r1.x and r1.y
    // start equal and each sum keeps them equal. Answering 0 is the cautious result: a chance is
    // missed, but no vector is taken for a scalar.
    for (uint32_t i = 0; i < 64; ++i) {
        INSTR_DESCRIPTOR* p = add(hir, kAdd);
        HirList::dst(p, SCM_HIR_TEMP, 1, 0x3);
        HirList::src(p, 0, SCM_HIR_TEMP, 1);
        HirList::src(p, 1, SCM_HIR_TEMP, 1);
    }
    INSTR_DESCRIPTOR* pReader = reader(hir, "xyxy");
    EXPECT_EQ(scmHasScalarSrc(info(), 0, 1, pReader, 0), 0);
}

// ---- saturated constants -------------------------------------------------------------------

TEST(HirDstModifier, SaturationClampsTheConstantAndIsCleared) {
    VSDESTINATION_tag dst{};
    dst.dstModifier = 0x3;  // saturate, partial precision
    V4_tag value{{-0.5f, 0.25f, 1.5f, std::numeric_limits<float>::quiet_NaN()}};
    scmHandleHIRDstModifier(&dst, &value);
    // Zeros are compared as bits because a float comparison would accept -0 as well. The NaN lane
    // must also end as +0. Only the saturate bit is cleared, taking the modifier from 3 to 2, as
    // the clamp is now part of the constant.
    EXPECT_EQ(floatLane(value.e[0]), floatLane(0.0f));
    EXPECT_EQ(value.e[1], 0.25f);
    EXPECT_EQ(value.e[2], 1.0f);
    EXPECT_EQ(floatLane(value.e[3]), floatLane(0.0f));
    EXPECT_EQ(dst.dstModifier, 0x2u);

    // The modifier is 2 at this point, without the saturate bit, so values outside 0 to 1 and the
    // sign of -0 must pass through unchanged.
    V4_tag kept{{-0.5f, -0.0f, 2.0f, 1.0f}};
    scmHandleHIRDstModifier(&dst, &kept);
    EXPECT_EQ(kept.e[0], -0.5f);
    EXPECT_EQ(floatLane(kept.e[1]), floatLane(-0.0f));
    // Saturation is turned back on for the same, still unclamped constant, so the lanes kept above
    // are now clamped: -0 becomes +0, 2 becomes 1, and 1 stays as the upper bound.
    dst.dstModifier = 0x1;
    scmHandleHIRDstModifier(&dst, &kept);
    EXPECT_EQ(floatLane(kept.e[1]), floatLane(0.0f));  // -0 is not greater than 0
    EXPECT_EQ(kept.e[2], 1.0f);
    EXPECT_EQ(floatOf(floatLane(kept.e[3])), 1.0f);
}

}  // namespace

}  // namespace hir_operation_helpers_test
