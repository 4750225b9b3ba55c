#include "compiler/optimize/hir_scalar_checks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/hir_records.h"
#include "compiler/support/hir_pass_fixture.h"
#include "compiler/support/ir_invariants.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace hir_scalar_checks_test {

namespace {

using kqgtest::HirOperand;
using kqgtest::output;
using kqgtest::temp;

constexpr uint32_t kVertex30 = 0xFFFE0300;
constexpr uint32_t kMov = SCM_OP_MOV;
constexpr uint32_t kAdd = 2;
constexpr uint32_t kSaturate = 1;

// r<n> read through the selectors ("xyyy").
HirOperand r(uint32_t n, const char* selectors = "xyzw") {
    HirOperand o = kqgtest::wholeRegister(SCM_HIR_TEMP, n);
    for (uint32_t c = 0; c < 4; ++c) {
        o.swizzle[c] = static_cast<uint32_t>(std::string("xyzw").find(selectors[c]));
    }
    return o;
}

HirOperand c(uint32_t n) { return kqgtest::wholeRegister(SCM_HIR_FLOAT_CONST, n); }

class HirScalarChecksTest : public kqgtest::HirPassTest {
protected:
    void SetUp() override {
        HirPassTest::SetUp();
        info()->shaderVersion = kVertex30;
    }

    int invoke(INSTR_DESCRIPTOR* pInst) { return scmCheckInvokeScalarOPT(info(), 0, pInst->blockNo, pInst); }

    int exchange(INSTR_DESCRIPTOR* pA, uint32_t a, INSTR_DESCRIPTOR* pB, uint32_t b, uint32_t order = 1) {
        return scmCheckAbortSwitchForScalarOPT_exc(info(), 0, 0, pA, a, pB, b, &order);
    }

    std::vector<const INSTR_DESCRIPTOR*> order() const {
        std::vector<const INSTR_DESCRIPTOR*> list;
        for (const INSTR_DESCRIPTOR* p = info_->hirHead; p != nullptr; p = p->next) {
            list.push_back(p);
        }
        return list;
    }
};

// add r0.xy, r1.xyyy, r2.xyyy: its sources must be rewritten within the block before
// anything reads them again.
TEST_F(HirScalarChecksTest, InvocationWantsSourcesRewrittenBeforeTheyAreRead) {
    INSTR_DESCRIPTOR* pAdd = op(kAdd, temp(0, 0x3), {r(1, "xyyy"), r(2, "xyyy")});
    op(kMov, temp(1, 0x3), {c(0)});
    op(kMov, temp(2, 0x3), {c(1)});
    op(kMov, output(0), {r(0)});
    oneRoutine();
    EXPECT_EQ(invoke(pAdd), 1);

    restart();
    pAdd = op(kAdd, temp(0, 0x3), {r(1, "xyyy"), r(2, "xyyy")});
    op(kMov, temp(3, 0x1), {r(1, "xxxx")});
    op(kMov, temp(1, 0x3), {c(0)});
    op(kMov, temp(2, 0x3), {c(1)});
    oneRoutine();
    EXPECT_EQ(invoke(pAdd), 0);

    // Never rewritten: accepted only when the routine is this one block.
    for (const bool twoBlocks : {false, true}) {
        restart();
        pAdd = op(kAdd, temp(0, 0x3), {r(1, "xyyy"), r(2, "xyyy")});
        INSTR_DESCRIPTOR* pNext = op(kMov, output(0), {r(0)});
        oneRoutine(twoBlocks ? std::vector<INSTR_DESCRIPTOR*>{pNext} : std::vector<INSTR_DESCRIPTOR*>{});
        EXPECT_EQ(invoke(pAdd), twoBlocks ? 0 : 1) << twoBlocks;
    }
}

TEST_F(HirScalarChecksTest, InvocationRefusals) {
    INSTR_DESCRIPTOR* pScalar = op(kAdd, temp(0, 0x1), {r(1, "xxxx"), r(2, "xxxx")});
    INSTR_DESCRIPTOR* pSaturating = op(kAdd, temp(0, 0x1), {r(1, "xxxx"), r(2, "xxxx")});
    pSaturating->dst[0].dstModifier = kSaturate;
    INSTR_DESCRIPTOR* pConstants = op(kAdd, temp(0, 0x1), {c(1), c(2)});
    INSTR_DESCRIPTOR* pSame = op(kAdd, temp(0, 0x1), {r(1, "xxxx"), r(1, "yyyy")});
    INSTR_DESCRIPTOR* pOther = op(kMov, temp(0, 0x1), {r(1, "xxxx")});
    INSTR_DESCRIPTOR* pConstantFirst = op(kAdd, temp(0, 0x1), {c(1), r(2, "xxxx")});
    oneRoutine();
    EXPECT_EQ(invoke(pScalar), 1);
    EXPECT_EQ(invoke(pSaturating), 0);
    EXPECT_EQ(invoke(pConstants), 0);
    EXPECT_EQ(invoke(pSame), 0);
    EXPECT_EQ(invoke(pOther), 0);
    EXPECT_EQ(invoke(pConstantFirst), 1);
}

// A: add r3, r1, r2 and B: add r4, r2, r1, exchanging A's r1 with B's r2: each exchanged
// source is the other's other operand, so a write of r2 between them aborts.
TEST_F(HirScalarChecksTest, ExchangeOfOperandsEachOtherReadsAbortsOverAWrite) {
    INSTR_DESCRIPTOR* pA = op(kAdd, temp(3), {r(1), r(2)});
    op(kMov, temp(2), {c(0)});
    INSTR_DESCRIPTOR* pB = op(kAdd, temp(4), {r(2), r(1)});
    oneRoutine();
    EXPECT_EQ(exchange(pA, 0, pB, 0), 1);
    EXPECT_EQ(exchange(pB, 0, pA, 0, 0), 1);

    restart();
    pA = op(kAdd, temp(3), {r(1), r(2)});
    pB = op(kAdd, temp(4), {r(2), r(1)});
    oneRoutine();
    EXPECT_EQ(exchange(pA, 0, pB, 0), 0);
}

// A.a (r1) is redefined between A and B; B depends on nothing between and moves above the
// redefinition. When B reads what an instruction between writes, the exchange aborts.
TEST_F(HirScalarChecksTest, ReorderingMovesTheLaterInstructionAboveTheRedefinition) {
    INSTR_DESCRIPTOR* pA = op(kAdd, temp(3), {r(1), r(2)});
    INSTR_DESCRIPTOR* pRedefinition = op(kMov, temp(1), {c(0)});
    INSTR_DESCRIPTOR* pB = op(kAdd, output(0), {r(5), r(6)});
    oneRoutine();
    EXPECT_EQ(exchange(pA, 0, pB, 0), 0);
    EXPECT_EQ(order(), (std::vector<const INSTR_DESCRIPTOR*>{pA, pB, pRedefinition}));
    EXPECT_EQ(info()->programInfo->routines[0].blocks[SCM_BLOCK_FIRST_REAL].lastHir, pRedefinition);
    EXPECT_TRUE(kqgtest::hirInvariantsHold(info()));

    restart();
    pA = op(kAdd, temp(3), {r(1), r(2)});
    op(kMov, temp(1), {c(0)});
    op(kMov, temp(5), {c(1)});
    pB = op(kAdd, output(0), {r(5), r(6)});
    oneRoutine();
    const std::vector<const INSTR_DESCRIPTOR*> before = order();
    EXPECT_EQ(exchange(pA, 0, pB, 0), 1);
    EXPECT_EQ(order(), before);
}

// B.b (r5) is redefined between them: A moves below the redefinition, unless something
// between reads A's result.
TEST_F(HirScalarChecksTest, ReorderingMovesTheEarlierInstructionBelowTheRedefinition) {
    INSTR_DESCRIPTOR* pA = op(kAdd, temp(3), {r(1), r(2)});
    INSTR_DESCRIPTOR* pRedefinition = op(kMov, temp(5), {c(0)});
    INSTR_DESCRIPTOR* pB = op(kAdd, output(0), {r(5), r(6)});
    oneRoutine();
    EXPECT_EQ(exchange(pA, 0, pB, 0), 0);
    EXPECT_EQ(order(), (std::vector<const INSTR_DESCRIPTOR*>{pRedefinition, pA, pB}));
    EXPECT_EQ(info()->programInfo->routines[0].blocks[SCM_BLOCK_FIRST_REAL].firstHir, pRedefinition);
    EXPECT_TRUE(kqgtest::hirInvariantsHold(info()));

    restart();
    pA = op(kAdd, temp(3), {r(1), r(2)});
    op(kMov, temp(7), {r(3)});
    op(kMov, temp(5), {c(0)});
    pB = op(kAdd, output(0), {r(5), r(6)});
    oneRoutine();
    EXPECT_EQ(exchange(pA, 0, pB, 0), 1);
}

// Relative addressing aborts a reordering, but adjacent instructions need none.
TEST_F(HirScalarChecksTest, RelativeAddressingAbortsOnlyWhenNotAdjacent) {
    for (const bool adjacent : {true, false}) {
        restart();
        INSTR_DESCRIPTOR* pA = op(kAdd, temp(3), {r(1), r(2)});
        if (!adjacent) {
            op(kMov, temp(9), {c(0)});
        }
        INSTR_DESCRIPTOR* pB = op(kAdd, output(0), {r(5), r(6)});
        pB->src[0].addrFlags = SCM_SRC_REL_INDEX | SCM_SRC_REL_COMPANION;
        oneRoutine();
        EXPECT_EQ(exchange(pA, 0, pB, 0), adjacent ? 0 : 1);
        EXPECT_EQ(exchange(pB, 0, pA, 0, 0), adjacent ? 0 : 1);
    }
}

TEST_F(HirScalarChecksTest, RedefinitionOfTheComponentsRead) {
    INSTR_DESCRIPTOR* pA = op(kAdd, temp(3, 0x1), {r(1, "yyyy"), c(2)});
    INSTR_DESCRIPTOR* pX = op(kMov, temp(1, 0x1), {c(0)});
    INSTR_DESCRIPTOR* pY = op(kMov, temp(1, 0x2), {c(0)});
    EXPECT_EQ(scmSrcBeReDefined_exc(pA, 0, pX), 0);
    EXPECT_EQ(scmSrcBeReDefined_exc(pA, 0, pY), 1);
    EXPECT_EQ(scmSrcBeReDefined_exc(pA, 1, pY), 0);
}

// The older tests: the producers of a source write a register; an instruction cannot
// climb over one that reads or writes what it touches.
TEST_F(HirScalarChecksTest, OlderReorderingTests) {
    INSTR_DESCRIPTOR* pFirst = op(kMov, temp(8), {c(0)});
    op(kMov, temp(4), {c(1)});
    INSTR_DESCRIPTOR* pProducer = op(kAdd, temp(2), {r(4), c(2)});
    INSTR_DESCRIPTOR* pInst = op(kAdd, temp(3), {r(2), r(6)});
    EXPECT_EQ(scmCheckAbortReOrderForScalarOPT_exc(pProducer, nullptr, pInst, 0, 4, SCM_HIR_TEMP, 0xF), 1);
    EXPECT_EQ(scmCheckAbortReOrderForScalarOPT_exc(pProducer, nullptr, pInst, 0, 8, SCM_HIR_TEMP, 0xF), 0);
    EXPECT_EQ(scmCheckAbortReOrderForScalarOPT_exc(pProducer, nullptr, pInst, 1, 4, SCM_HIR_TEMP, 0xF), 0);
    EXPECT_EQ(scmCheckAbortReOrderForScalarOPT_exc(pProducer, nullptr, pInst, -1, 4, SCM_HIR_TEMP, 0xF), 1);
    EXPECT_EQ(scmCheckSrcHaveUseBeforeDef_exc(pInst, pProducer), 1);
    EXPECT_EQ(scmCheckSrcHaveUseBeforeDef_exc(pProducer, pFirst), 1);
    EXPECT_EQ(scmCheckSrcHaveUseBeforeDef_exc(pProducer->prev, pFirst), 0);
}

}  // namespace

}  // namespace hir_scalar_checks_test
