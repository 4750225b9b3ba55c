/*
 * Checks what the HIR pre-processing rewrites and what it records: an if/else turned into a movc,
 * an and turned into a movc, D3D9 predicate ifs turned into predicated instructions, the CRF
 * estimate, and the masks and flags for constants, declarations and relative addressing. Most
 * tests append instructions to a HirList over the fixture's info(), keep the returned pointers,
 * run one step and read the same pointers again, so they rely on rewrites happening in place. The
 * version set in info() decides which rewrites apply and must be set before the step runs. The
 * tests in `printed` start from token streams instead and compare the text of the whole program.
 */
#include "compiler/driver/hir_preprocess.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/hir_flow.h"
#include "compiler/support/ir_invariants.h"
#include "compiler/support/token_builder.h"
#include "tools/shader_decode.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace hir_preprocess_test {

namespace {

using kqgtest::CompilerTest;
using kqgtest::HirList;
using Opcodes = std::vector<uint32_t>;

// A D3D version token: 0xFFFE in the high half marks a vertex shader, and 0x0400 is version 4.0.
constexpr uint32_t kVertex4 = 0xFFFE0400;
// HIR numbers of D3D10 instructions lie 128 above their token opcodes: add is 0 in a token
// (`printed::kAdd`) and 128 here. The D3D9 numbers below have no such offset.
constexpr uint32_t kAdd10 = 128;
constexpr uint32_t kAdd9 = 2;
constexpr uint32_t kMul9 = 5;
constexpr uint32_t kSample10 = 197;
// Bit 7 of an if's controls: set, the first branch runs when the condition is non-zero; clear,
// when it is zero.
constexpr uint32_t kNonZero = 1u << 7;

// if r0.x / add r1.xy, r2, r3 / else / add r1.xy, r4, r5 / endif / ret
struct IfElse {
    // pEndif is kept because the rewrite puts the movc into the endif's own instruction, after
    // both adds.
    INSTR_DESCRIPTOR *pIf, *pA, *pB, *pEndif;
};

class HirPreprocessTest : public CompilerTest {
protected:
    void SetUp() override {
        makeProgram(128, 8);
        // New temporaries are numbered from this counter, so the tests that expect r4096 and r4097
        // depend on this start value.
        program()->tmpRegCounter = SCM_REG_COMPILER_TEMP_LAST;  // as the compilation's set-up leaves it
        info()->shaderVersion = kVertex4;
    }

    // Runs the whole pre-processing and returns the routine count it reports. Status and
    // invariants are checked with EXPECT, so a failure here is recorded and the calling test still
    // goes on to its own checks.
    uint32_t preprocess() {
        uint32_t routines = 0;
        EXPECT_EQ(scmPreProcessHirCode_exc(&context_, info(), &routines), SCM_STATUS_SUCCESS);
        EXPECT_TRUE(kqgtest::hirInvariantsHold(info()));
        return routines;
    }

    // All lanes get the same value, so the immediate reads the same through whatever swizzle the
    // slot has.
    static void immediate(INSTR_DESCRIPTOR* p, uint32_t slot, uint32_t value) {
        HirList::src(p, slot, SCM_HIR_IMMEDIATE, 0);
        for (uint32_t& lane : p->src[slot].srcValue) {
            lane = value;
        }
    }

    // Replicates one channel over the four lanes, as in r1.yyyy.
    static void swizzle(VSSOURCE_tag& src, uint32_t channel) {
        for (uint32_t& c : src.swizzle) {
            c = channel;
        }
    }

    // Builds the shape that the rewrite accepts; the tests of kept shapes spoil one property of
    // it. The two adds read different registers (r2 and r3, r4 and r5) but write the same r1.xy,
    // which is what lets a single movc replace the branch.
    IfElse ifElse(HirList& hir) {
        IfElse shape{};
        shape.pIf = hir.add(SCM_OP_DX10_IF);
        HirList::src(shape.pIf, 0, SCM_HIR_TEMP, 0);
        swizzle(shape.pIf->src[0], 0);
        shape.pIf->controls = kNonZero;
        shape.pA = hir.add(kAdd10);
        HirList::dst(shape.pA, SCM_HIR_TEMP, 1, 0x3);
        HirList::src(shape.pA, 0, SCM_HIR_TEMP, 2);
        HirList::src(shape.pA, 1, SCM_HIR_TEMP, 3);
        hir.add(SCM_OP_DX10_ELSE);
        shape.pB = hir.add(kAdd10);
        HirList::dst(shape.pB, SCM_HIR_TEMP, 1, 0x3);
        HirList::src(shape.pB, 0, SCM_HIR_TEMP, 4);
        HirList::src(shape.pB, 1, SCM_HIR_TEMP, 5);
        shape.pEndif = hir.add(SCM_OP_DX10_ENDIF);
        hir.add(SCM_OP_DX10_RET);
        return shape;
    }
};

// The parameter is the controls word of the if.
class IfElseToMovcTest : public HirPreprocessTest, public ::testing::WithParamInterface<uint32_t> {};

// Both adds now run unconditionally, each into a temporary of its own, and the movc picks one of
// the results. Without the renaming the second add would overwrite r1 before the choice is made.
// The if and the else leave the list, so six instructions become four.
TEST_P(IfElseToMovcTest, OneInstructionBranchesBecomeASelect) {
    const uint32_t test = GetParam();
    HirList hir(info());
    const IfElse shape = ifElse(hir);
    shape.pIf->controls = test;
    preprocess();
    EXPECT_EQ(hir.opcodes(), (Opcodes{kAdd10, kAdd10, SCM_OP_DX10_MOVC, SCM_OP_DX10_RET}));
    EXPECT_EQ(shape.pA->dst[0].regNum, 4096u);
    EXPECT_EQ(shape.pB->dst[0].regNum, 4097u);
    EXPECT_EQ(shape.pA->dst[0].writeMask, 0x3u);
    const INSTR_DESCRIPTOR* pMovc = shape.pEndif;
    // Compared as a whole, so a flag left over from the endif would fail as well as a missing one.
    EXPECT_EQ(pMovc->instFlags, SCM_HIR_HAS_DST | scmHirHasSrc(0) | scmHirHasSrc(1) | scmHirHasSrc(2));
    EXPECT_EQ(pMovc->dst[0].regType, SCM_HIR_TEMP);
    EXPECT_EQ(pMovc->dst[0].regNum, 1u);
    EXPECT_EQ(pMovc->dst[0].writeMask, 0x3u);
    EXPECT_EQ(pMovc->src[0].regNum, 0u);
    // A movc tests its condition channel by channel. The result has x and y, so y must test r0.x
    // too, and the replicated swizzle of the if has to be carried over.
    EXPECT_EQ(pMovc->src[0].swizzle[1], 0u);
    // The branch taken when the condition is non-zero is the one selected by it.
    EXPECT_EQ(pMovc->src[1].regNum, test == kNonZero ? 4096u : 4097u);
    // For controls 0 the first branch runs on zero, so its temporary r4096 moves to the last
    // source, which a movc selects on zero.
    EXPECT_EQ(pMovc->src[2].regNum, test == kNonZero ? 4097u : 4096u);
    // The temporaries are read with the identity swizzle, since each add wrote the same channels
    // that the movc writes.
    EXPECT_EQ(pMovc->src[1].swizzle[3], 3u);
}

INSTANTIATE_TEST_SUITE_P(Tests, IfElseToMovcTest, ::testing::Values(kNonZero, 0u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return info.param == kNonZero ? "NonZero" : "Zero";
                         });

struct KeptIfElse {
    const char* name;
    // Changes the accepted shape before the pass runs.
    std::function<void(IfElse&)> change;
};

class KeptIfElseTest : public HirPreprocessTest, public ::testing::WithParamInterface<KeptIfElse> {};

TEST_P(KeptIfElseTest, OtherShapesStay) {
    HirList hir(info());
    IfElse shape = ifElse(hir);
    GetParam().change(shape);
    // Taken after the change, because some cases alter opcodes themselves.
    const Opcodes before = hir.opcodes();
    preprocess();
    EXPECT_EQ(hir.opcodes(), before);
    // The opcodes alone would not show a renamed destination, so the register is checked as well.
    EXPECT_EQ(shape.pA->dst[0].regNum, 1u);
}

// Cases about a mismatch change only the second branch. Samples, TwoResults, RelativeDestination
// and OutputRegister change both branches alike, so that the property itself, and not a difference
// between the branches, is what keeps the if.
INSTANTIATE_TEST_SUITE_P(
    Shapes, KeptIfElseTest,
    ::testing::Values(KeptIfElse{"OtherRegisters", [](auto& s) { s.pB->dst[0].regNum = 6; }},
                      KeptIfElse{"OtherMasks", [](auto& s) { s.pB->dst[0].writeMask = 0x1; }},
                      KeptIfElse{"OtherOpcodes", [](auto& s) { s.pB->opcode = 184; }},
                      KeptIfElse{"Saturation", [](auto& s) { s.pB->dst[0].dstModifier = 1; }},
                      KeptIfElse{"Samples", [](auto& s) { s.pA->opcode = s.pB->opcode = kSample10; }},
                      KeptIfElse{"TwoResults", [](auto& s) { s.pA->opcode = s.pB->opcode = SCM_OP_DX10_IMUL; }},
                      KeptIfElse{"RelativeDestination", [](auto& s) { s.pA->dst[0].relative = s.pB->dst[0].relative = 1; }},
                      KeptIfElse{"OtherTest", [](auto& s) { s.pIf->controls = 1u << 8; }},
                      KeptIfElse{"OutputRegister", [](auto& s) { s.pA->dst[0].regType = s.pB->dst[0].regType = 41; }}),
    [](const ::testing::TestParamInfo<KeptIfElse>& info) { return info.param.name; });

// movc r0.x, r1.y, l(0), l(1) / and r2.xy, r1.yy, r3
struct MovcAndCase {
    const char* name;
    // Applied to the pair of the comment above; an empty function leaves the form that is
    // rewritten.
    std::function<void(INSTR_DESCRIPTOR* pMovc, INSTR_DESCRIPTOR* pAnd)> change;
    bool rewritten;
};

class MovcAndTest : public HirPreprocessTest, public ::testing::WithParamInterface<MovcAndCase> {};

// Works through r0.x, which is 0 when r1.y is non-zero and 1.0 when it is zero. With r1.y = 0, the
// and gives 0, and `movc r2.xy, r0.x, 0, r3` sees 1.0 and selects 0. With r1.y = 0xFFFFFFFF, the
// and gives r3, and the movc sees 0 and selects r3.
TEST_P(MovcAndTest, AndOfATestedMaskReadsTheSelect) {
    HirList hir(info());
    INSTR_DESCRIPTOR* pMovc = hir.add(SCM_OP_DX10_MOVC);
    HirList::dst(pMovc, SCM_HIR_TEMP, 0, 0x1);
    HirList::src(pMovc, 0, SCM_HIR_TEMP, 1);
    swizzle(pMovc->src[0], 1);
    immediate(pMovc, 1, 0);
    // The bits of 1.0f; what matters to the rewrite is that they are non-zero where the other
    // source is zero.
    immediate(pMovc, 2, 0x3F800000);
    INSTR_DESCRIPTOR* pAnd = hir.add(SCM_OP_DX10_AND);
    HirList::dst(pAnd, SCM_HIR_TEMP, 2, 0x3);
    HirList::src(pAnd, 0, SCM_HIR_TEMP, 1);
    swizzle(pAnd->src[0], 1);
    HirList::src(pAnd, 1, SCM_HIR_TEMP, 3);
    GetParam().change(pMovc, pAnd);
    preprocess();
    if (!GetParam().rewritten) {
        EXPECT_EQ(pAnd->opcode, SCM_OP_DX10_AND);
        return;
    }
    EXPECT_EQ(pAnd->opcode, SCM_OP_DX10_MOVC);
    EXPECT_EQ(pAnd->src[0].regNum, 0u);
    EXPECT_EQ(pAnd->src[0].swizzle[1], 0u);  // the select's result channel x
    EXPECT_EQ(pAnd->src[1].regType, SCM_HIR_IMMEDIATE);
    EXPECT_EQ(pAnd->src[1].srcValue[0], 0u);
    EXPECT_EQ(pAnd->src[2].regNum, 3u);
    EXPECT_EQ(pAnd->instFlags & scmHirHasSrc(2), scmHirHasSrc(2));
    // The select has to stay: the rewritten and reads its result.
    EXPECT_EQ(pMovc->opcode, SCM_OP_DX10_MOVC);
}

// Each kept case breaks one condition. OtherChannel makes the and read r1.yz, of which only y was
// tested. NotZero and BothZero change lane 0 alone, which is the lane the movc uses for its single
// result channel x. OverwritesTheTest writes r1.x while r1.y is tested, and is still kept: sharing
// the register is enough to rule the rewrite out.
INSTANTIATE_TEST_SUITE_P(
    Cases, MovcAndTest,
    ::testing::Values(
        MovcAndCase{"Rewritten", [](INSTR_DESCRIPTOR*, INSTR_DESCRIPTOR*) {}, true},
        MovcAndCase{"TwoChannels", [](INSTR_DESCRIPTOR* m, INSTR_DESCRIPTOR*) { m->dst[0].writeMask = 0x3; }, false},
        MovcAndCase{"OtherChannel", [](INSTR_DESCRIPTOR*, INSTR_DESCRIPTOR* a) { a->src[0].swizzle[1] = 2; }, false},
        MovcAndCase{"OtherModifier", [](INSTR_DESCRIPTOR*, INSTR_DESCRIPTOR* a) { a->src[0].srcModifier = 1; }, false},
        MovcAndCase{"NotZero", [](INSTR_DESCRIPTOR* m, INSTR_DESCRIPTOR*) { m->src[1].srcValue[0] = 2; }, false},
        // movc t, x, 0, 0 leaves t zero whatever x: the and cannot read x through it.
        MovcAndCase{"BothZero", [](INSTR_DESCRIPTOR* m, INSTR_DESCRIPTOR*) { m->src[2].srcValue[0] = 0; }, false},
        MovcAndCase{"OverwritesTheTest", [](INSTR_DESCRIPTOR* m, INSTR_DESCRIPTOR*) { m->dst[0].regNum = 1; }, false}),
    [](const ::testing::TestParamInfo<MovcAndCase>& info) { return info.param.name; });

// Calls scmTranslateIfPred_exc directly instead of preprocess(), so the opcodes seen afterwards
// are those of this one step.
class IfPredicateTest : public HirPreprocessTest {
protected:
    void SetUp() override {
        HirPreprocessTest::SetUp();
        // Replaces the 4.0 version of the base set-up by pixel shader 2.0, since the translation
        // leaves 4.0 shaders alone.
        info()->shaderVersion = 0xFFFF0200;
    }

    // Appends an if on one channel of register 0x1000, the shader's own predicate, which the
    // comments below call p0.
    INSTR_DESCRIPTOR* ifOn(HirList& hir, uint32_t channel) {
        INSTR_DESCRIPTOR* p = hir.add(SCM_OP_IF);
        HirList::src(p, 0, SCM_HIR_PREDICATE, 0x1000);
        swizzle(p->src[0], channel);
        return p;
    }

    // Each of these writes r0 and starts without a predicate, so a predicate found on it later was
    // put there by the translation.
    INSTR_DESCRIPTOR* op(HirList& hir, uint32_t opcode) {
        INSTR_DESCRIPTOR* p = hir.add(opcode);
        HirList::dst(p, SCM_HIR_TEMP, 0);
        return p;
    }

    // Flags are compared exactly, so a missing or extra negation fails. Swizzle 0xE4 is the
    // identity: two bits per channel from the lowest, 0, 1, 2, 3 for x, y, z, w.
    static void expectPredicate(const VSPREDICATE_tag& pred, uint32_t reg, bool negated) {
        EXPECT_EQ(pred.flags, SCM_PRED_PRESENT | (negated ? SCM_PRED_NEGATED : 0u));
        EXPECT_EQ(pred.regNum, reg);
        EXPECT_EQ(pred.swizzle, 0xE4u);
    }
};

// The if becomes a mov that saves its condition in a new predicate, so later writes to p0 cannot
// change which branch is taken. With no enclosing if, the else needs no computation: its
// instructions use the same predicate negated. Else and endif become nops, so the list keeps its
// length.
TEST_F(IfPredicateTest, ElseAtTheOutermostLevelNegatesThePredicate) {
    HirList hir(info());
    INSTR_DESCRIPTOR* pIf = ifOn(hir, 0);
    INSTR_DESCRIPTOR* pThen = op(hir, kAdd9);
    hir.add(SCM_OP_ELSE);
    INSTR_DESCRIPTOR* pElse = op(hir, kMul9);
    hir.add(SCM_OP_ENDIF);
    INSTR_DESCRIPTOR* pAfter = op(hir, SCM_OP_MOV);
    scmTranslateIfPred_exc(&context_, info());
    EXPECT_EQ(hir.opcodes(), (Opcodes{SCM_OP_MOV, kAdd9, SCM_OP_NOP, kMul9, SCM_OP_NOP, SCM_OP_MOV}));
    EXPECT_EQ(pIf->dst[0].regType, SCM_HIR_PREDICATE);
    EXPECT_EQ(pIf->dst[0].regNum, SCM_IF_PRED_REG_FIRST);
    EXPECT_EQ(pIf->src[0].regNum, 0x1000u);
    expectPredicate(pThen->pred, SCM_IF_PRED_REG_FIRST, false);
    expectPredicate(pElse->pred, SCM_IF_PRED_REG_FIRST, true);
    // The predicate ends with the endif; what follows runs unconditionally.
    EXPECT_EQ(pAfter->pred.flags, 0u);
}

// Follows one list through three levels: a predicate if whose else holds another predicate if,
// whose else in turn holds an ordinary if. Inside an enclosing predicate a condition has to be
// combined with it, so the inner if and the inner else both become an and, where the outermost
// pair gave a mov and a nop.
TEST_F(IfPredicateTest, NestedIfsAndTheirPredicates) {
    HirList hir(info());
    ifOn(hir, 0);
    hir.add(SCM_OP_ELSE);  // the outer predicate is negated from here on
    INSTR_DESCRIPTOR* pInner = ifOn(hir, 1);
    INSTR_DESCRIPTOR* pThen = op(hir, kAdd9);
    pThen->pred = {SCM_PRED_PRESENT, 0x1000, 0};  // already predicated: takes the second predicate
    INSTR_DESCRIPTOR* pElse = hir.add(SCM_OP_ELSE);
    INSTR_DESCRIPTOR* pOrdinary = hir.add(SCM_OP_IF);
    // Any register type but the predicate makes this an ordinary if.
    HirList::src(pOrdinary, 0, 14, 0);
    INSTR_DESCRIPTOR* pOther = op(hir, kMul9);
    // The three endifs close the ordinary if, the inner one and the outer one, in that order; the
    // first stays and the other two become nops.
    hir.add(SCM_OP_ENDIF);
    hir.add(SCM_OP_ENDIF);
    hir.add(SCM_OP_ENDIF);
    scmTranslateIfPred_exc(&context_, info());
    EXPECT_EQ(hir.opcodes(), (Opcodes{SCM_OP_MOV, SCM_OP_NOP, SCM_OP_AND, kAdd9, SCM_OP_AND, SCM_OP_IF, kMul9,
                                      SCM_OP_ENDIF, SCM_OP_NOP, SCM_OP_NOP}));
    // Inner if: p5 = p0.y and !p4.
    const uint32_t inner = SCM_IF_PRED_REG_FIRST + 1;
    EXPECT_EQ(pInner->dst[0].regNum, inner);
    EXPECT_EQ(pInner->src[0].swizzle[0], 1u);
    EXPECT_EQ(pInner->src[1].regNum, SCM_IF_PRED_REG_FIRST);
    EXPECT_EQ(pInner->src[1].srcModifier, SCM_SRC_MOD_NOT);
    EXPECT_EQ(pThen->pred.regNum, 0x1000u);
    // The instruction's own predicate remains in `pred`, and the one from the if goes into
    // `pred2`, so both conditions hold for it.
    expectPredicate(pThen->pred2, inner, false);
    // Inner else: p5 = !p5 and !p4, recomputed from the predicate the if left.
    EXPECT_EQ(pElse->dst[0].regNum, inner);
    // Negating p5 is not enough. When the outer first branch runs, p4 is 1 and p5 is 0, so !p5
    // alone would be 1 and would run the inner else as well; the and with !p4 brings it back to 0.
    EXPECT_EQ(pElse->src[0].regNum, inner);
    EXPECT_EQ(pElse->src[0].srcModifier, SCM_SRC_MOD_NOT);
    EXPECT_EQ(pElse->src[1].regNum, SCM_IF_PRED_REG_FIRST);
    EXPECT_EQ(pElse->src[1].srcModifier, SCM_SRC_MOD_NOT);
    // An ordinary if stays a branch; what it holds takes the predicate.
    EXPECT_EQ(pOrdinary->pred.flags, 0u);
    // Not negated: the inner else has already stored its own condition in p5.
    expectPredicate(pOther->pred, inner, false);
}

TEST_F(IfPredicateTest, OnlyVertexAndPixelShadersFromTwoOn) {
    // Pixel shader 1.4, vertex shader 3.0 and vertex shader 4.0; only the second is translated.
    for (uint32_t version : {0xFFFF0104u, 0xFFFE0300u, kVertex4}) {
        info()->shaderVersion = version;
        HirList hir(info());
        ifOn(hir, 0);
        op(hir, kAdd9);
        hir.add(SCM_OP_ENDIF);
        scmTranslateIfPred_exc(&context_, info());
        EXPECT_EQ(hir.opcodes()[0], version == 0xFFFE0300u ? SCM_OP_MOV : SCM_OP_IF) << std::hex << version;
    }
}

TEST_F(IfPredicateTest, NestingDeeperThanTheDecoderAdmitsStaysAsItIs) {
    HirList hir(info());
    // The `<=` opens one if more than SCM_MAX_IF_NESTING.
    for (uint32_t i = 0; i <= SCM_MAX_IF_NESTING; ++i) {
        ifOn(hir, 0);
    }
    for (uint32_t i = 0; i <= SCM_MAX_IF_NESTING; ++i) {
        hir.add(SCM_OP_ENDIF);
    }
    const Opcodes before = hir.opcodes();
    scmTranslateIfPred_exc(&context_, info());
    // The step leaves the whole list as it was, including the outer ifs that are within the limit.
    EXPECT_EQ(hir.opcodes(), before);
}

// Counts channels of temporaries once each: r0.x, r0.y and r1.x are three channels and give 6. The
// second write of r0.x and all of r16 add nothing. The budget is (320 - 6) / 4 = 78 in integer
// division.
TEST_F(HirPreprocessTest, CrfEstimateOfAD3D9Shader) {
    info()->shaderVersion = 0xFFFF0300;
    HirList hir(info());
    HirList::dst(hir.add(kAdd9), SCM_HIR_TEMP, 0, 0x3);
    HirList::dst(hir.add(kAdd9), SCM_HIR_TEMP, 1, 0x1);
    HirList::dst(hir.add(kMul9), SCM_HIR_TEMP, 0, 0x1);  // written before
    HirList::dst(hir.add(kMul9), SCM_HIR_TEMP, 16, 0xF);  // beyond the first 16
    ASSERT_EQ(scmEstimateCRFs_exc(&context_, info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(program()->crfEstimate, 6u);
    EXPECT_EQ(program()->crfBudget, (320u - 6) / 4);
    EXPECT_FALSE(program()->progFlags & SCM_PROG_HIGH_PRESSURE);
    HirList::dst(hir.add(SCM_OP_DCL), SCM_HIR_INPUT, 0);
    HirList::dst(hir.add(SCM_OP_DCL), SCM_HIR_TEXTURE, 0);
    // Run again on the same program, the estimate starts afresh: the two declarations add 8 to the
    // earlier 6 and make 14, where a running sum would have given 20.
    ASSERT_EQ(scmEstimateCRFs_exc(&context_, info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(program()->crfEstimate, 14u);
}

struct Dx10Estimate {
    const char* name;
    // Goes into the context's contextKind.
    uint32_t deviceKind;
    uint32_t temps;
    uint32_t estimate, budget;
    bool highPressure;
};

class Dx10EstimateTest : public HirPreprocessTest, public ::testing::WithParamInterface<Dx10Estimate> {};

// The register number of an array declaration carries its length here, so the two arrays hold 3
// and 2 registers, which makes 12 and 8 channels. They count only for the video device; the other
// rows get four for each declared temporary and nothing for the arrays, as in 10 * 4 = 40.
TEST_P(Dx10EstimateTest, TemporariesAndArrays) {
    const Dx10Estimate& c = GetParam();
    context_.contextKind = c.deviceKind;
    HirList hir(info());
    hir.add(SCM_OP_DX10_DCL_TEMPS)->src[0].srcValue[0] = c.temps;
    HirList::dst(hir.add(SCM_OP_DX10_DCL_INDEXABLE_TEMP), SCM_HIR_INDEXABLE_TEMP, 3);
    HirList::dst(hir.add(SCM_OP_DX10_DCL_INDEXABLE_TEMP), SCM_HIR_INDEXABLE_TEMP, 2);
    ASSERT_EQ(scmEstimateCRFs_exc(&context_, info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(program()->crfEstimate, c.estimate);
    EXPECT_EQ(program()->crfBudget, c.budget);
    EXPECT_EQ((program()->progFlags & SCM_PROG_HIGH_PRESSURE) != 0, c.highPressure);
}

// Ten temporaries (40) are below the high-pressure mark and sixteen (64) are not. With 90 the
// estimate of 360 exceeds 320, and the budget stops at 0 instead of wrapping round as an unsigned
// difference would.
INSTANTIATE_TEST_SUITE_P(
    Devices, Dx10EstimateTest,
    ::testing::Values(Dx10Estimate{"Temps10", 0, 10, 40, (320 - 40) / 4, false},
                      Dx10Estimate{"Temps16", 0, 16, 64, (320 - 64) / 4, true},
                      Dx10Estimate{"Temps90", 0, 90, 360, 0, true},
                      // 16 for the temporaries, then the running array total 12 and 12 + 8.
                      Dx10Estimate{"VideoDevice", 0x40000, 90, 16 + 12 + 20, 20 / 4, false}),
    [](const ::testing::TestParamInfo<Dx10Estimate>& info) { return info.param.name; });

// The masks hold four bits for each constant, eight constants to a word and two words to a group
// of 16. c3 therefore starts at bit 12 of word 0, and c15 at bit (15 - 8) * 4 = 28 of word 1. The
// m4x3 reads three consecutive constants, c15 to c17, and so crosses into group 1.
TEST_F(HirPreprocessTest, ConstantsInUse) {
    info()->shaderVersion = 0xFFFE0300;
    HirList hir(info());
    INSTR_DESCRIPTOR* pAdd = hir.add(kAdd9);
    HirList::src(pAdd, 0, SCM_HIR_FLOAT_CONST, 3);
    HirList::src(pAdd, 1, SCM_HIR_FLOAT_CONST, 3);
    INSTR_DESCRIPTOR* pMatrix = hir.add(SCM_OP_M4X3);
    HirList::src(pMatrix, 0, SCM_HIR_TEMP, 0);
    HirList::src(pMatrix, 1, SCM_HIR_FLOAT_CONST, 15);
    hir.add(SCM_OP_LABEL);
    hir.add(SCM_OP_LABEL);
    // Two labels and the main program make three routines.
    EXPECT_EQ(preprocess(), 3u);
    EXPECT_EQ(info()->constGroups[0].masks[0], 0xFu << 12);
    EXPECT_EQ(info()->constGroups[0].masks[1], 0xFu << 28);       // c15
    EXPECT_EQ(info()->constGroups[1].masks[0], 0xFFu);            // c16, c17
    // c3, c15, c16 and c17: c3 is read twice and counted once.
    EXPECT_EQ(info()->constUsedCount, 4u);
    // A relative read may reach any of the first 256.
    INSTR_DESCRIPTOR* pRelative = hir.add(SCM_OP_MOV);
    HirList::src(pRelative, 0, SCM_HIR_FLOAT_CONST, 0);
    pRelative->src[0].addrFlags = SCM_SRC_REL_INDEX;
    preprocess();
    EXPECT_TRUE(info()->headerFlags & SCM_HEADER_INDEXED_CONSTANTS);
    // The four constants found before are among the 256, so they are not added on top.
    EXPECT_EQ(info()->constUsedCount, 256u);
    // Group 15 covers c240 to c255, so its second word is the last one of the range.
    EXPECT_EQ(info()->constGroups[15].masks[1], 0xFFFFFFFFu);
    EXPECT_EQ(info()->constReferenced, 1u);
}

// Puts a relative output write and two relative reads into one loop, and checks the declaration
// masks, the header flags, the array's flag and the loop overlap flag together.
TEST_F(HirPreprocessTest, RelativeAddressingAndDeclarations) {
    ASSERT_EQ(scmAddXSharpInfo_exc(info()), SCM_STATUS_SUCCESS);
    // The array is found by this key, which matches index0 = 2 of the relative read below. The
    // table must exist before the key can be set.
    program()->xSharp[0].key = 2;
    HirList hir(info());
    hir.add(SCM_OP_DX10_DCL_TEMPS)->src[0].srcValue[0] = 7;
    // Registers 0 and 31 are the two ends of a 32-bit word. A mask built with a signed 32-bit
    // shift would set bits 32 to 63 as well when widened, and would fail the comparison below.
    for (uint32_t reg : {0u, 31u}) {
        HirList::dst(hir.add(SCM_OP_DX10_DCL_INPUT), SCM_HIR_INPUT, reg);
        HirList::dst(hir.add(SCM_OP_DX10_DCL_OUTPUT), 41, reg);
    }
    hir.add(SCM_OP_DX10_LOOP);
    INSTR_DESCRIPTOR* pWrite = hir.add(SCM_OP_DX10_MOV);
    HirList::dst(pWrite, 41, 0);
    pWrite->dst[0].relative = 1;
    INSTR_DESCRIPTOR* pRead = hir.add(SCM_OP_DX10_MOV);
    HirList::dst(pRead, SCM_HIR_TEMP, 0);
    HirList::src(pRead, 0, SCM_HIR_INPUT, 0);
    pRead->src[0].addrFlags = SCM_SRC_REL_INDEX | SCM_SRC_REL_FIRST;
    HirList::src(pRead, 1, SCM_HIR_INDEXABLE_TEMP, 0);
    pRead->src[1].index0 = 2;
    pRead->src[1].addrFlags = SCM_SRC_REL_INDEX;
    hir.add(SCM_OP_DX10_ENDLOOP);
    preprocess();
    EXPECT_EQ(program()->declaredTemps, 7u);
    EXPECT_EQ(program()->inputDeclMask, 1ull | 1ull << 31);
    EXPECT_EQ(program()->outputDeclMask, 1ull | 1ull << 31);
    // An exact comparison: the relative read of the temporary array must not set a header flag of
    // its own.
    EXPECT_EQ(info()->headerFlags, SCM_HEADER_INDEXED_INPUTS | SCM_HEADER_INDEXED_INPUT_VERTEX |
                                       SCM_HEADER_INDEXED_OUTPUTS);
    EXPECT_TRUE(program()->xSharp[0].flags & SCM_XSHARP_RELATIVE);
    EXPECT_TRUE(program()->progFlags2 & SCM_PROG2_INDEXED_LOOP_OVERLAP);
}

// The same relative output write sets SCM_HEADER_INDEXED_OUTPUTS in the test above; for a hull
// shader the header flags stay 0.
TEST_F(HirPreprocessTest, HullShadersDoNotIndexTheirOutputs) {
    info()->shaderVersion = 0xFFFC0500;
    HirList hir(info());
    INSTR_DESCRIPTOR* pWrite = hir.add(SCM_OP_DX10_MOV);
    HirList::dst(pWrite, 41, 0);
    pWrite->dst[0].relative = 1;
    preprocess();
    EXPECT_EQ(info()->headerFlags, 0u);
    EXPECT_EQ(scmPostProcessHirCode_exc(&context_, info()), SCM_STATUS_SUCCESS);
}

// ---- the rewrites in printed form ------------------------------------------------------------
// Token streams through the decoder and the steps of a compilation up to the lowering,
// then printed. The predicates of translated ifs print as p4 onwards (the shader's own is
// p0).

namespace printed {

using kqgtest::Dx10Program;
using kqgtest::Dx9Program;
using kqgtest::dx10Dst;
using kqgtest::dx10Immediate;
using kqgtest::dx10Src;
using kqgtest::dx9Dst;
using kqgtest::dx9Src;

// D3D10 opcodes and operand types.
enum : uint32_t { kAdd = 0, kAnd = 1, kElse = 18, kEndif = 21, kIf = 31, kMov = 54, kMovc = 55, kRet = 62 };
// Opcodes and operand types here are token numbers, as Dx10Program writes them, and not HIR
// numbers.
enum : uint32_t { kTemps = 104, kTemp = 0, kOutput = 2 };
// D3D9 opcodes and register types.
enum : uint32_t { kMov9 = 1, kCallnz9 = 26, kRet9 = 28, kLabel9 = 30, kIf9 = 40, kElse9 = 42, kEndif9 = 43 };
enum : uint32_t { kSetp9 = 94, kTemp9 = 0, kConst9 = 2, kOutput9 = 6, kLabelReg9 = 18, kPredicate9 = 19 };
constexpr uint32_t kNonZeroTest = 1u << 7;
// D3D9 keeps the comparison of a setp in the instruction token from bit 16 on; 1 is greater-than,
// printed as setp_gt.
constexpr uint32_t kGreater = 1u << 16;
// Two bits per channel, x lowest: 0x04 has 1 in the y place and 0 elsewhere, hence xyxx.
constexpr uint32_t kXyxx = 0x04, kYyyy = 0x55, kXxxx = 0x00;
// Immediates print as raw bits, so 1.0 appears as 0x3F800000.
const std::string kZero = "vec4(0x00000000, 0x00000000, 0x00000000, 0x00000000)";
const std::string kOne = "vec4(0x3F800000, 0x3F800000, 0x3F800000, 0x3F800000)";

// if c / add r1.xy, ... / else / add r1.xy, ... / endif / mov o0, r1 / ret
kqgtest::Words ifElse(uint32_t test) {
    // A vertex shader of version 4.0. The six declared temporaries are r0, the condition, and r1
    // to r5; the new r4096 and r4097 lie outside the declaration, and dcl_temps still prints 6.
    return Dx10Program(1, 0x40)
        .add(kTemps, {{6}})
        .add(kIf, {dx10Src(kTemp, 0, kXxxx)}, test)
        .add(kAdd, {dx10Dst(kTemp, 1, 0x3), dx10Src(kTemp, 2, kXyxx), dx10Src(kTemp, 3, kXyxx)})
        .add(kElse, {})
        .add(kAdd, {dx10Dst(kTemp, 1, 0x3), dx10Src(kTemp, 4, kXyxx), dx10Src(kTemp, 5, kXyxx)})
        .add(kEndif, {})
        .add(kMov, {dx10Dst(kOutput, 0), dx10Src(kTemp, 1)})
        .add(kRet, {})
        .tokens();
}

struct Case {
    const char* name;
    kqgtest::Words tokens;
    std::vector<std::string> lines;
};

// Found by GoogleTest through the type's namespace; a failure then shows the case's name and not a
// dump of its bytes.
void PrintTo(const Case& c, std::ostream* pOut) { *pOut << c.name; }

class PreprocessedTextTest : public CompilerTest, public ::testing::WithParamInterface<Case> {};

TEST_P(PreprocessedTextTest, PrintsTheRewrittenProgram) {
    kqgshader::HirDecoding decoding(&context_, info());
    context_.passMask = ~0ull;
    // Stops the test on failure, since the flow and the printed lines need a decoded program.
    ASSERT_EQ(decoding.decode(GetParam().tokens), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(kqgtest::runHirFlow(&context_, info()));
    EXPECT_EQ(decoding.lines(), GetParam().lines);
}

// In the nested case the inner else is `and p5, !p5, p4`, with p4 not negated, because it lies in
// the outer if's first branch. In the last case the call on p0.x becomes the saved predicate, the
// body of the label with (p4) on its mov, and a nop; the label and its ret are gone, and the ret
// left is the caller's.
INSTANTIATE_TEST_SUITE_P(
    Rewrites, PreprocessedTextTest,
    ::testing::Values(
        Case{"IfNonZeroElseBecomesAMovc", ifElse(kNonZeroTest),
             {"dcl_temps 6", "add r4096.xy, r2.xyxx, r3.xyxx", "add r4097.xy, r4.xyxx, r5.xyxx",
              "movc r1.xy, r0.x, r4096, r4097", "mov o0, r1", "ret"}},
        Case{"IfZeroElseSelectsTheOtherWay", ifElse(0),
             {"dcl_temps 6", "add r4096.xy, r2.xyxx, r3.xyxx", "add r4097.xy, r4.xyxx, r5.xyxx",
              "movc r1.xy, r0.x, r4097, r4096", "mov o0, r1", "ret"}},
        Case{"AndOfATestedChannelBecomesAMovc",
             Dx10Program(1, 0x40)
                 .add(kMovc, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1, kYyyy), dx10Immediate(0),
                              dx10Immediate(0x3F800000)})
                 .add(kAnd, {dx10Dst(kTemp, 2, 0x3), dx10Src(kTemp, 1, kYyyy), dx10Src(kTemp, 3, kXyxx)})
                 .add(kRet, {})
                 .tokens(),
             {"movc r0.x, r1.y, " + kZero + ", " + kOne, "movc r2.xy, r0.x, " + kZero + ", r3.xyxx", "ret"}},
        Case{"PredicateIfElseBecomesPredicatedInstructions",
             Dx9Program(kqgtest::kVs30)
                 .add(kSetp9, {dx9Dst(kPredicate9, 0), dx9Src(kConst9, 0), dx9Src(kConst9, 1)}, kGreater)
                 .add(kIf9, {dx9Src(kPredicate9, 0, kXxxx)})
                 .add(kMov9, {dx9Dst(kTemp9, 0), dx9Src(kConst9, 2)})
                 .add(kElse9, {})
                 .add(kMov9, {dx9Dst(kTemp9, 0), dx9Src(kConst9, 3)})
                 .add(kEndif9, {})
                 .add(kMov9, {dx9Dst(kOutput9, 0), dx9Src(kTemp9, 0)})
                 .tokens(),
             {"setp_gt p0, c0, c1", "mov p4, p0.x", "(p4) mov r0, c2", "nop", "(!p4) mov r0, c3", "nop",
              "mov o0, r0"}},
        Case{"NestedPredicateIfsAndTheirPredicates",
             Dx9Program(kqgtest::kVs30)
                 .add(kIf9, {dx9Src(kPredicate9, 0, kXxxx)})
                 .add(kMov9, {dx9Dst(kTemp9, 0), dx9Src(kConst9, 2)})
                 .add(kIf9, {dx9Src(kPredicate9, 0, kYyyy)})
                 .add(kMov9, {dx9Dst(kTemp9, 1), dx9Src(kConst9, 3)})
                 .add(kElse9, {})
                 .add(kMov9, {dx9Dst(kTemp9, 1), dx9Src(kConst9, 4)})
                 .add(kEndif9, {})
                 .add(kEndif9, {})
                 .tokens(),
             {"mov p4, p0.x", "(p4) mov r0, c2", "and p5, p0.y, p4", "(p5) mov r1, c3",
              "and p5, !p5, p4", "(p5) mov r1, c4", "nop", "nop"}},
        Case{"PredicateCallIsInlinedAndPredicated",
             Dx9Program(kqgtest::kVs30)
                 .add(kCallnz9, {dx9Src(kLabelReg9, 0), dx9Src(kPredicate9, 0, kXxxx)})
                 .add(kRet9, {})
                 .add(kLabel9, {dx9Src(kLabelReg9, 0)})
                 .add(kMov9, {dx9Dst(kTemp9, 0), dx9Src(kConst9, 0)})
                 .add(kRet9, {})
                 .tokens(),
             {"mov p4, p0.x", "(p4) mov r0, c0", "nop", "ret"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace printed

}  // namespace

}  // namespace hir_preprocess_test
