#include "compiler/optimize/induction_variables.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/optimize/strength_reduction.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/optimiser_harness.h"

namespace {

constexpr uint64_t kStrengthReductionBit = uint64_t{1} << 22;
constexpr uint64_t kLoopSplitBit = uint64_t{1} << 45;
constexpr uint64_t kLoopCounterBit = uint64_t{1} << 53;
// Every pass but the loop split and the loop-counter conversion: the induction-variable
// step reduces and replaces.
constexpr uint64_t kLoopPasses = ~uint64_t{0} & ~(kLoopSplitBit | kLoopCounterBit);

// The corpus around the step "induction variables": what the MIR computes stays, up to
// signed zeros.
class InductionVariableCorpusTest : public kqgtest::CompilerTest {
protected:
    kqgtest::CorpusSweep sweep(uint64_t mask) {
        context_.passMask = mask;
        const kqgtest::CorpusSweep totals =
            kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow("induction variables"), 5);
        std::printf("mask %llx: %u shaders reach the step, %u compared, %u MIR instructions more, %u rewritten\n",
                    static_cast<unsigned long long>(mask), totals.reached, totals.compared, totals.mirMore,
                    totals.mirRewritten);
        return totals;
    }
};

TEST_F(InductionVariableCorpusTest, ReducedLoopsComputeTheSameAcrossTheStep) {
    const kqgtest::CorpusSweep totals = sweep(kLoopPasses);
    EXPECT_GT(totals.compared, 0u);
    EXPECT_GT(totals.mirMore, 0u) << "no loop was reduced";
}

// With the loop-counter conversion's bit the step builds the IV set and changes nothing
// but the IV marks; without strength reduction no reduced IV exists, so that no loop test
// is replaced either: both rewrite the same instructions (their marks).
TEST_F(InductionVariableCorpusTest, TheLoopCounterBitBuildsTheSetAlone) {
    const kqgtest::CorpusSweep setAlone = sweep(~uint64_t{0});
    const kqgtest::CorpusSweep unreduced = sweep(kLoopPasses & ~kStrengthReductionBit);
    for (const kqgtest::CorpusSweep& totals : {setAlone, unreduced}) {
        EXPECT_GT(totals.compared, 0u);
        EXPECT_EQ(totals.mirMore, 0u);
        EXPECT_EQ(totals.mirFewer, 0u);
    }
    EXPECT_GT(setAlone.mirRewritten, 0u);
    EXPECT_EQ(setAlone.mirRewritten, unreduced.mirRewritten);
}

}  // namespace

namespace {

// Values computed in front of a loop: identities and two immediates give a value and no
// instruction; anything else fills the placed instruction into a fresh temporary.
class ComputeIvTest : public kqgtest::DataflowTablesTest {
protected:
    // An empty instruction of a one-routine program, as the placement hands it over.
    static MIR_INST_EXC* emptySlot(kqgtest::IrProgram& ir) {
        MIR_INST_EXC* pSlot = ir.mir(EU_FMOV);
        pSlot->opcodeWord = 0;
        return pSlot;
    }
};

TEST_F(ComputeIvTest, IdentitiesAndImmediatesGiveValues) {
    constexpr uint32_t kImm = SCM_KIND_IMMEDIATE, kReg = SCM_KIND_GENERAL, r7 = scmRegNo(7, 0);
    struct Case {
        const char* what;
        uint32_t op, v0, k0, m0, v1, k1, m1;
        uint32_t value, kind;
    };
    const Case cases[] = {
        {"IADD of 0", EU_IADD, 0, kImm, 0, r7, kReg, 0, r7, kReg},
        {"IADD of 0 second", EU_IADD, r7, kReg, 0, 0, kImm, 0, r7, kReg},
        {"FMUL by 1.0", EU_FMUL, 0x3F800000, kImm, 0, r7, kReg, 0, r7, kReg},
        {"IMUL32 by 1", EU_IMUL32, r7, kReg, 0, 1, kImm, 0, r7, kReg},
        {"IMUL24I by 1", EU_IMUL24I, 1, kImm, 0, r7, kReg, 0, r7, kReg},
        {"FADD folded", EU_FADD, 0x40000000, kImm, 0, 0x40400000, kImm, 0, 0x40A00000, kImm},
        {"IADD folded with a negation", EU_IADD, 5, kImm, 0, 3, kImm, 1, 2, kImm},
        // IV values and bounds past 2^15 and 2^16 keep their whole product.
        {"IMUL32 of 40000 by 3", EU_IMUL32, 40000, kImm, 0, 3, kImm, 0, 120000, kImm},
        {"IMUL32 of 65536 by -2", EU_IMUL32, 65536, kImm, 0, 0xFFFFFFFE, kImm, 0, 0xFFFE0000, kImm},
        {"IMUL16 of small factors", EU_IMUL16, 300, kImm, 0, 0xFFFFFFF9, kImm, 0, static_cast<uint32_t>(-2100), kImm},
    };
    kqgtest::IrProgram ir(info(), 1);
    for (const Case& c : cases) {
        MIR_INST_EXC* pSlot = emptySlot(ir);
        ASSERT_NE(pSlot, nullptr);
        uint32_t value = 0, kind = 0;
        MIR_INST_EXC* pMade = pSlot;
        EXPECT_EQ(scmInsertComputeIvInst_exc(info(), &pSlot, c.op, 1, 0xF, c.v0, c.k0, 0, c.m0, c.v1, c.k1, 0, c.m1,
                                             &value, &kind, &pMade),
                  0)
            << c.what;
        EXPECT_EQ(pMade, nullptr) << c.what;
        EXPECT_EQ(pSlot->opcodeWord, 0u) << c.what << ": the placed instruction stays empty";
        EXPECT_EQ(value, c.value) << c.what;
        EXPECT_EQ(kind, c.kind) << c.what;
    }
}

TEST_F(ComputeIvTest, OtherOperandsFillTheInstruction) {
    const uint32_t r7 = scmRegNo(7, 0);
    kqgtest::IrProgram ir(info(), 1);
    // A negated register is no identity's result: the multiplication is made.
    struct Case {
        uint32_t op, v0, k0, m0;
        uint32_t repeat;
    };
    for (const Case& c : {Case{EU_FMUL, 0x3F800000, SCM_KIND_IMMEDIATE, 0, 0}, Case{EU_IMUL32, 7, SCM_KIND_IMMEDIATE, 0, 1},
                          Case{EU_IADD, r7, SCM_KIND_GENERAL, 0, 0}}) {
        MIR_INST_EXC* pSlot = emptySlot(ir);
        ASSERT_NE(pSlot, nullptr);
        uint32_t value = 0, kind = 9;
        MIR_INST_EXC* pMade = nullptr;
        const uint32_t modifier1 = c.op == EU_FMUL ? 1 : 0;
        scmInsertComputeIvInst_exc(info(), &pSlot, c.op, 0, 0xF, c.v0, c.k0, 0, c.m0, r7, SCM_KIND_GENERAL, 0, modifier1,
                                   &value, &kind, &pMade);
        ASSERT_EQ(pMade, pSlot) << std::hex << c.op;
        EXPECT_EQ(pMade->opcodeWord, c.op);
        EXPECT_EQ(pMade->src[0].regNo, c.v0);
        EXPECT_EQ(pMade->src[1].regNo, r7);
        EXPECT_EQ(pMade->src[1].modifier, modifier1);
        EXPECT_EQ(pMade->repeatNo, c.repeat) << "IMUL32 writes its high word into the next channel";
        EXPECT_EQ(kind, SCM_KIND_GENERAL);
        EXPECT_EQ(value, pMade->dst.regNo);
        EXPECT_NE(value, r7);
    }
}

}  // namespace

namespace {

// The pass on a program without loops: no IV, nothing changes, the result is 0; when the IV
// list cannot be had the pass answers 0x80000002. Either way the list is freed.
class InductionVariablePassTest : public kqgtest::DataflowTablesTest {};

TEST_F(InductionVariablePassTest, ProgramsWithoutLoopsRecordNothing) {
    for (const uint32_t failing : {0u, 1u}) {
        restartProgram(64, 2048);
        kqgtest::IrProgram ir(info(), 1);
        emit(ir, EU_IADD, kqgtest::gpr(scmRegNo(1, 0)), {kqgtest::gpr(scmRegNo(1, 0)), kqgtest::imm(1)});
        emit(ir, EU_FMUL, kqgtest::gpr(0xC7000), {kqgtest::gpr(scmRegNo(1, 0)), kqgtest::imm(0x40000000)});
        ir.mir(EU_BLR)->flowKind = SCM_FLOW_RETURN;
        ir.finish();
        buildFlow();
        info()->passMask = ~uint64_t{0} & ~(kLoopSplitBit | kLoopCounterBit);
        const std::string before = printedMir();
        allocator_.failAt(failing);
        EXPECT_EQ(scmInductionVariableRemoval_exc(info()), failing ? SCM_STATUS_OUT_OF_MEMORY : SCM_STATUS_SUCCESS);
        allocator_.failAt(0);
        EXPECT_EQ(printedMir(), before);
        EXPECT_EQ(info()->programInfo->ivList, nullptr);
        EXPECT_EQ(info()->programInfo->ivCount, 0u);
    }
}

}  // namespace
