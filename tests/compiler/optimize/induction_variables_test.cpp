#include "compiler/optimize/induction_variables.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <memory>
#include <utility>
#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/mir_printer.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/optimize/peephole.h"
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
        return kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow("induction variables"), 5);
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

// Counted loops made by hand, in the shape the lowering gives a D3D9 loop or rep: the
// counter set in front, the head that leaves when the counter reaches its bound (the
// loop's exit test), the body with the counter's increment, the back jump; after the loop
// the results leave through outputs.
namespace induction_variables_test {
namespace {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::MirOperand;

constexpr uint32_t kGreater = 1, kEqual = 2, kGreaterEqual = 3;
constexpr uint32_t kNegate = 1, kAbsolute = 2;
constexpr uint32_t kFloatOne = 0x3F800000;
// The counter, the body's values, the loop-constant registers, the sum and the trip count.
constexpr uint32_t i = scmRegNo(1, 0), t = scmRegNo(3, 0), u = scmRegNo(4, 0), k = scmRegNo(5, 0),
                   c = scmRegNo(6, 0), s = scmRegNo(7, 0), runs = scmRegNo(8, 0);
constexpr uint32_t out0 = SCM_REG_OUTPUT_SLOT_BASE, out1 = SCM_REG_OUTPUT_SLOT_BASE + 1;

class CountedLoopTest : public kqgtest::DataflowTablesTest {
protected:
    static constexpr uint32_t c_ = c;  // c, where a case's own c hides it

    struct Loop {
        std::function<void()> before;        // in front of the loop
        std::function<MIR_INST_EXC*()> head;  // the exit test, a branch taken to leave
        std::function<void()> body;          // the body, the counter's increment among it
        std::function<void()> after;         // behind the loop
    };

public:
    // An instruction at the end of the program's current block (the cases' bodies call it).
    MIR_INST_EXC* op(uint32_t word, MirOperand dst, std::initializer_list<MirOperand> srcs, uint32_t repeat = 0) {
        return emit(*ir_, word, dst, srcs, repeat);
    }

protected:
    MIR_INST_EXC* exitTest(uint32_t word, uint32_t compare, MirOperand a, MirOperand b) {
        MIR_INST_EXC* pHead = op(word, {SCM_KIND_NULL, 0}, {a, b});
        pHead->condCode = compare;
        return pHead;
    }

    void build(const Loop& loop) {
        restartProgram(64, 1024);
        program()->vecTempCounter = SCM_REG_INDEX_FIRST;
        ir_ = std::make_unique<kqgtest::IrProgram>(info(), 1);
        loop.before();
        ir_->newBlock();
        MIR_INST_EXC* pHead = loop.head();
        ir_->newBlock();
        loop.body();
        MIR_INST_EXC* pBack = op(EU_IB, {SCM_KIND_NULL, 0}, {imm(0), imm(0)});
        pBack->condCode = kqgtest::compares::kAlways;
        ir_->branch(pBack, pHead, SCM_FLOW_LOOP_END);
        ir_->newBlock();
        MIR_INST_EXC* pExit = op(EU_FMOV, gpr(scmRegNo(30, 0)), {imm(0)});
        ir_->branch(pHead, pExit, SCM_FLOW_LOOP);
        loop.after();
        ir_->mir(EU_BLR)->flowKind = SCM_FLOW_RETURN;
        ir_->finish();
        buildFlow();
    }

    // The pass in the context given; what leaves the program before and after it.
    int runPass(uint64_t mask, kqgtest::ShaderExit* pBefore, kqgtest::ShaderExit* pAfter) {
        info()->passMask = mask;
        *pBefore = kqgtest::runWholeMir(info(), 3);
        const int status = scmInductionVariableRemoval_exc(info());
        *pAfter = kqgtest::runWholeMir(info(), 3);
        return status;
    }

    std::unique_ptr<kqgtest::IrProgram> ir_;
};

uint32_t exitWord(const kqgtest::ShaderExit& exit, uint32_t reg) {
    const auto it = exit.registers.find({SCM_KIND_GENERAL, reg});
    return it == exit.registers.end() ? 0xDEADBEEF : it->second;
}

// The deviations: a float IV and a register factor reduce the loop's values but keep its
// test, which goes on reading the counter; integer tests are replaced by an IV with an
// immediate factor, and the products in front of the loop keep every bit of values and
// bounds of 2^15 and 2^16 (IMUL32's low word, IMUL16 only for small immediates). Each loop
// runs as often and leaves the same sums as before: exactly, for the float loop within
// kRunningSumTolerance.
constexpr double kRunningSumTolerance = 0x1p-16;

struct LoopCase {
    const char* what;
    bool isFloat;
    uint32_t start, step;
    MirOperand bound;  // an immediate, or k set to boundValue in front
    uint32_t boundValue;
    uint32_t compare;  // the head leaves when `counter compare bound` holds
    uint32_t multiply;  // t = multiply(i, factor)
    MirOperand factor;  // an immediate, or c set to factorValue in front
    uint32_t factorValue;
    uint32_t runs;  // how often the body runs
    const char* head;  // the head after the pass
};

class LoopCaseTest : public CountedLoopTest {
protected:
    // s += t and s += u for t = factor × i (signed) and u = t + 7 (unsigned: its step is an
    // unsigned product of the factor); runs counts the trips.
    void buildCase(const LoopCase& c) {
        build({[&] {
                   op(EU_FMOV, gpr(k), {imm(c.boundValue)});
                   op(EU_FMOV, gpr(c_), {imm(c.factorValue)});
                   op(EU_FMOV, gpr(s), {imm(0)});
                   op(EU_FMOV, gpr(runs), {imm(0)});
                   op(EU_FMOV, gpr(i), {imm(c.start)});
               },
               [&] {
                   MIR_INST_EXC* pHead = exitTest(c.isFloat ? EU_B_REG : EU_IB, c.compare, gpr(i), c.bound);
                   scmSetMirFlag(pHead, SCM_MIRF_SIGNED, !c.isFloat);
                   return pHead;
               },
               [&] {
                   const uint32_t highWord = c.multiply == EU_IMUL32 ? 1 : 0;
                   MIR_INST_EXC* pMultiply = op(c.multiply, gpr(t), {gpr(i), c.factor}, highWord);
                   scmSetMirFlag(pMultiply, SCM_MIRF_SIGNED, true);
                   op(c.isFloat ? EU_FADD : EU_IADD, gpr(s), {gpr(s), gpr(t)});
                   op(c.isFloat ? EU_FADD : EU_IADDI, gpr(u), {gpr(t), imm(c.isFloat ? 0x40E00000 : 7)});
                   op(c.isFloat ? EU_FADD : EU_IADD, gpr(s), {gpr(s), gpr(u)});
                   op(EU_IADDI, gpr(runs), {gpr(runs), imm(1)});
                   scmSetMirFlag(op(c.isFloat ? EU_FADD : EU_IADDI, gpr(i), {gpr(i), imm(c.step)}), SCM_MIRF_SIGNED,
                                 true);
               },
               [&] {
                   op(EU_FMOV, gpr(out0), {gpr(s)});
                   op(EU_FMOV, gpr(out1), {gpr(runs)});
               }});
    }
};

TEST_F(LoopCaseTest, TestsAreReplacedOnlyWhereTheyStayRight) {
    const MirOperand boundK = gpr(k), factorC = gpr(c);
    const LoopCase cases[] = {
        {"float counter, t = 0.3 × i, i < 6", true, 0, kFloatOne, imm(0x40C00000), 0, kGreaterEqual, EU_FMUL,
         imm(0x3E99999A), 0, 6, "B_GE R4(0), 0x40C00000"},
        {"register factor", false, 0, 1, imm(6), 0, kGreaterEqual, EU_IMUL32, factorC, 3, 6,
         "IB_GE_Sign R4(0), 0x00000006"},
        {"immediate factor", false, 0, 1, imm(6), 0, kGreaterEqual, EU_IMUL32, imm(3), 0, 6,
         "IB_GE_Sign R22416(0), 0x00000012"},
        {"values crossing 2^15, bound in a register", false, 32760, 1, boundK, 32770, kGreaterEqual, EU_IMUL32,
         imm(3), 0, 10, "IB_GE_Sign R22416(0), R22424(0)"},
        {"bound 2^16, step 2^13", false, 0, 8192, imm(65536), 0, kGreaterEqual, EU_IMUL32, imm(5), 0, 8,
         "IB_GE_Sign R22416(0), 0x00050000"},
        {"factor past 2^15 on small values", false, 0, 1, imm(4), 0, kGreaterEqual, EU_IMUL32, imm(40000), 0, 4,
         "IB_GE_Sign R22416(0), 0x00027100"},
        {"values past 2^16 by a negative factor", false, 65530, 3, imm(65548), 0, kGreaterEqual, EU_IMUL32,
         imm(0xFFFFFFFD), 0, 6, "IB_LE_Sign R22416(0), 0xFFFCFFDC"},
        {"GT against a negative factor becomes LT", false, 0, 1, imm(5), 0, kGreater, EU_IMUL32, imm(0xFFFFFFFE), 0, 6,
         "IB_LT_Sign R22416(0), 0xFFFFFFF6"},
        {"EQ stays EQ", false, 0, 1, imm(6), 0, kEqual, EU_IMUL32, imm(0xFFFFFFFE), 0, 6,
         "IB_EQ_Sign R22416(0), 0xFFFFFFF4"},
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.what);
        buildCase(c);
        kqgtest::ShaderExit before, after;
        ASSERT_EQ(runPass(kLoopPasses, &before, &after), 0);
        EXPECT_EQ(before.stopped, "");
        EXPECT_EQ(kqgtest::exitDifferences(before, after, false, c.isFloat ? kRunningSumTolerance : 0), "");
        EXPECT_EQ(exitWord(after, out1), c.runs);
        const std::string mir = printedMir();
        const size_t head = mir.find(c.isFloat ? "B_" : "IB_");
        EXPECT_EQ(mir.substr(head, mir.find(", Loc", head) - head), c.head);
        EXPECT_NE(mir.find("R22"), std::string::npos) << "the loop's values were reduced";
    }
}

// A value computed from the counter before its increment and read after it, later in the
// trip or behind the loop, keeps the trip's value: t = factor × i (IMUL32 with its high
// word), i += 1, then s += t; t and its high word leave after the loop.
struct LateReadCase {
    const char* what;
    bool sumsAfterIncrement;  // s += t stands after the increment; else t is read only after the loop
    uint32_t factor;
    uint32_t sum, value, high;  // s, t and t's high word after six trips
};

TEST_F(LoopCaseTest, ValuesReadPastTheIncrementKeepTheirTrip) {
    const uint32_t high = scmRegNo(3, 1), out2 = out1 + 1;
    const LateReadCase cases[] = {
        {"s += t after the increment", true, 3, 45, 15, 0},
        {"t read only after the loop", false, 3, 0, 15, 0},
        {"a negative factor, the high word read after the loop", true, 0xFFFFFFFD, 0xFFFFFFD3, 0xFFFFFFF1,
         0xFFFFFFFF},
    };
    for (const LateReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        build({[&] {
                   op(EU_FMOV, gpr(s), {imm(0)});
                   op(EU_FMOV, gpr(i), {imm(0)});
               },
               [&] {
                   MIR_INST_EXC* pHead = exitTest(EU_IB, kGreaterEqual, gpr(i), imm(6));
                   scmSetMirFlag(pHead, SCM_MIRF_SIGNED, true);
                   return pHead;
               },
               [&] {
                   scmSetMirFlag(op(EU_IMUL32, gpr(t), {gpr(i), imm(c.factor)}, 1), SCM_MIRF_SIGNED, true);
                   scmSetMirFlag(op(EU_IADDI, gpr(i), {gpr(i), imm(1)}), SCM_MIRF_SIGNED, true);
                   if (c.sumsAfterIncrement) {
                       op(EU_IADD, gpr(s), {gpr(s), gpr(t)});
                   }
               },
               [&] {
                   op(EU_FMOV, gpr(out0), {gpr(s)});
                   op(EU_FMOV, gpr(out1), {gpr(t)});
                   op(EU_FMOV, gpr(out2), {gpr(high)});
               }});
        kqgtest::ShaderExit before, after;
        ASSERT_EQ(runPass(kLoopPasses, &before, &after), 0);
        EXPECT_EQ(before.stopped, "");
        EXPECT_EQ(kqgtest::exitDifferences(before, after, false, 0), "");
        EXPECT_EQ(exitWord(after, out0), c.sum);
        EXPECT_EQ(exitWord(after, out1), c.value);
        EXPECT_EQ(exitWord(after, out2), c.high);
        EXPECT_NE(printedMir().find("R22"), std::string::npos) << "the loop's value was reduced";
    }
}

// The IV set of a loop, one record a line: the defining instruction's operation, the basic
// IV's index, × factor + addend (immediates in hex, registers as R and their number, a
// negate as -), and the flags set.
class IvSetTest : public CountedLoopTest {
protected:
    static std::string operand(uint32_t value, uint32_t kind, uint32_t negate) {
        char text[24];
        std::snprintf(text, sizeof text, kind == SCM_KIND_IMMEDIATE ? "%s%X" : "%sR%u", negate ? "-" : "", value);
        return text;
    }
    static std::string describe(const IV_NODE& iv) {
        char text[SCM_MIR_TEXT_MAX];
        scmPrintMIRinst_exc(nullptr, iv.defInst, text, sizeof text);
        std::istringstream words(text);
        std::string line;
        words >> line;
        line += " #" + std::to_string(iv.basicIndex) + " x" + operand(iv.factor, iv.factorKind, iv.factorNegate);
        line += " +" + operand(iv.addend, iv.addendKind, iv.addendNegate);
        line += std::string(iv.isInteger ? " int" : "") + (iv.isSigned ? " signed" : "");
        line += std::string(iv.isBasic ? " basic" : "") + (iv.testedByHeader ? " tested" : "") +
                (iv.isReduced ? " reduced" : "");
        return line + "\n";
    }
    // Builds the set, describes it and lets it go as the pass does.
    std::string ivSet() {
        EXPECT_EQ(scmBuildInductionVariableSet_exc(info()), SCM_STATUS_SUCCESS);
        std::string all;
        for (uint32_t v = 0; v < program()->ivCount; ++v) {
            all += describe(program()->ivList[v]);
        }
        scmFreeRoutineFlowSpace(info());
        scmFreeWebsDefsUsesSpace(info());
        scmFreeCompilerMemory_exc(info()->compilerInfo, program()->ivList);
        program()->ivList = nullptr;
        program()->ivCount = 0;
        return all;
    }
};

struct SetCase {
    const char* what;
    bool isFloat;
    std::function<void(CountedLoopTest&)> body;  // the counter's increment included
    const char* expected;
};

// k and c are loop-constant registers (k = 2, c = 3 set in front), i the counter from 0, the
// head leaving at i >= 10. No case places an instruction in front of the loop: identities
// give their other operand, two immediates one folded value.
TEST_F(IvSetTest, LoopsRecordTheirInductionVariables) {
    using T = CountedLoopTest;
    const auto increment = [](T& f) { f.op(EU_IADDI, gpr(i), {gpr(i), imm(1)}); };
    const auto floatIncrement = [](T& f) { f.op(EU_FADD, gpr(i), {gpr(i), imm(kFloatOne)}); };
    const SetCase cases[] = {
        {"IADDI counter", false, increment, "IADDI #0 x1 +0 int basic tested\n"},
        {"IADD counter by a loop-constant register", false,
         [](T& f) { f.op(EU_IADD, gpr(i), {gpr(k), gpr(i)}); }, "IADD #0 x1 +0 int basic tested\n"},
        {"FADD counter", true, floatIncrement, "FADD #0 x3F800000 +0 basic tested\n"},
        {"FMAD with the counter in source 2", true,
         [](T& f) { f.op(EU_FMAD, gpr(i), {gpr(k), gpr(c), gpr(i)}); }, "FMAD #0 x1 +0 int basic tested\n"},
        {"FMAD with the counter in source 0 is no IV", true,
         [](T& f) { f.op(EU_FMAD, gpr(i), {gpr(i), gpr(k), gpr(c)}); }, ""},
        {"FMAD of the counter in source 0", true,
         [&](T& f) {
             f.op(EU_FMAD, gpr(t), {gpr(i), gpr(k), gpr(c)});
             floatIncrement(f);
         },
         "FADD #0 x3F800000 +0 basic tested\nFMAD #0 xR20 +R24\n"},
        {"FMAD of the counter in source 1, negated", true,
         [&](T& f) {
             f.op(EU_FMAD, gpr(t), {gpr(k), gpr(i), imm(0x40000000)})->src[1].modifier = kNegate;
             floatIncrement(f);
         },
         "FADD #0 x3F800000 +0 basic tested\nFMAD #0 x-R20 +40000000\n"},
        {"FMAD of the counter in source 2, the product folded", true,
         [&](T& f) {
             f.op(EU_FMAD, gpr(t), {imm(0x40000000), imm(0x40400000), gpr(i)});
             floatIncrement(f);
         },
         "FADD #0 x3F800000 +0 basic tested\nFMAD #0 x3F800000 +40C00000\n"},
        {"an absolute operand is no IV, a negated one is", false,
         [&](T& f) {
             f.op(EU_IMUL32, gpr(t), {gpr(i), imm(3)})->src[0].modifier = kAbsolute;
             f.op(EU_IMUL32, gpr(u), {gpr(i), imm(3)})->src[0].modifier = kNegate;
             increment(f);
         },
         "IADDI #0 x1 +0 int basic tested\nIMUL32 #0 x-3 +0 int\n"},
        {"identities are marked basic", false,
         [&](T& f) {
             f.op(EU_IMUL32, gpr(t), {gpr(i), imm(1)});
             f.op(EU_IADD, gpr(u), {imm(0), gpr(i)});
             f.op(EU_IMUL32, gpr(s), {gpr(i), imm(2)});
             increment(f);
         },
         "IADDI #0 x1 +0 int basic tested\nIMUL32 #0 x1 +0 int basic\nIADD #0 x1 +0 int basic\n"
         "IMUL32 #0 x2 +0 int\n"},
        {"FMUL by 1.0 is marked basic", true,
         [&](T& f) {
             f.op(EU_FMUL, gpr(t), {gpr(i), imm(kFloatOne)});
             floatIncrement(f);
         },
         "FADD #0 x3F800000 +0 basic tested\nFMUL #0 x3F800000 +0 basic\n"},
        {"values of values: identities give the other operand", false,
         [&](T& f) {
             f.op(EU_IMUL32, gpr(t), {gpr(i), imm(3)});
             f.op(EU_IADD, gpr(u), {gpr(t), imm(0)});
             f.op(EU_IMUL32, gpr(s), {imm(1), gpr(t)});
             increment(f);
         },
         "IADDI #0 x1 +0 int basic tested\nIMUL32 #0 x3 +0 int\nIADD #0 x3 +0 int\nIMUL32 #0 x3 +0 int\n"},
        {"values of values: two immediates fold into one", false,
         [&](T& f) {
             f.op(EU_IADDI, gpr(t), {gpr(i), imm(5)});
             f.op(EU_IMUL32, gpr(u), {gpr(t), imm(3)});
             f.op(EU_IADDI, gpr(s), {gpr(u), imm(4)});
             increment(f);
         },
         "IADDI #0 x1 +0 int basic tested\nIADDI #0 x1 +5 int\nIMUL32 #0 x3 +F int\nIADDI #0 x3 +13 int\n"},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.what);
        build({[&] {
                   op(EU_FMOV, gpr(k), {imm(2)});
                   op(EU_FMOV, gpr(c_), {imm(3)});
                   op(EU_FMOV, gpr(i), {imm(0)});
               },
               [&] {
                   const MirOperand bound = imm(c.isFloat ? 0x41200000 : 10);
                   return exitTest(c.isFloat ? EU_B_REG : EU_IB, kGreaterEqual, gpr(i), bound);
               },
               [&] { c.body(*this); }, [] {}});
        const std::string before = printedMir();
        EXPECT_EQ(ivSet(), c.expected);
        EXPECT_EQ(printedMir(), before) << "nothing is placed in front of the loop";
    }
}

// Bits 45 and 53 let the step build the IV set alone, marking the IVs; without bit 22 no IV
// is reduced, and the test replacement, which runs, finds no reduced IV to test.
TEST_F(IvSetTest, PassBitsChooseTheRewrites) {
    const struct {
        const char* what;
        uint64_t mask;
        bool rewrites;
    } cases[] = {
        {"bit 45", kLoopPasses | kLoopSplitBit, false},
        {"bit 53", kLoopPasses | kLoopCounterBit, false},
        {"bit 22 clear", kLoopPasses & ~kStrengthReductionBit, false},
        {"every loop pass", kLoopPasses, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MIR_INST_EXC* pMultiply = nullptr;
        MIR_INST_EXC* pIncrement = nullptr;
        build({[&] { op(EU_FMOV, gpr(i), {imm(0)}); },
               [&] { return exitTest(EU_IB, kGreaterEqual, gpr(i), imm(10)); },
               [&] {
                   pMultiply = op(EU_IMUL32, gpr(t), {gpr(i), imm(3)});
                   op(EU_IADD, gpr(out0), {gpr(out0), gpr(t)});
                   pIncrement = op(EU_IADDI, gpr(i), {gpr(i), imm(1)});
               },
               [] {}});
        const std::string before = printedMir();
        kqgtest::ShaderExit exitBefore, exitAfter;
        EXPECT_EQ(runPass(c.mask, &exitBefore, &exitAfter), SCM_STATUS_SUCCESS);
        EXPECT_EQ(kqgtest::exitDifferences(exitBefore, exitAfter, false), "");
        EXPECT_EQ(printedMir() != before, c.rewrites) << printedMir();
        EXPECT_TRUE(scmMirFlag(pMultiply, SCM_MIRF_INDUCTION_VARIABLE));
        EXPECT_TRUE(scmMirFlag(pIncrement, SCM_MIRF_INDUCTION_VARIABLE));
        EXPECT_EQ(program()->ivList, nullptr);
    }
}

// Random structured programs with counted loops (nested, several values linear in each
// counter, bounds immediate or set in front, steps of both signs, integers past 2^15, float
// counters) compute the same before and after the step "induction variables": integers
// exactly, floats within kRunningSumTolerance, since a reduced float IV is a running sum
// that rounds otherwise than factor × i + addend; and before and after the step "peephole"
// up to the sign of zeros.

class CountedLoopRandomTest : public kqgtest::RandomProgramTest {
protected:
    void SetUp() override {
        RandomProgramTest::SetUp();
        countedLoops_ = true;
    }
};

TEST_F(CountedLoopRandomTest, ProgramsComputeTheSameAcrossTheInductionVariableStep) {
    uint32_t more = 0, replaced = 0;
    const uint32_t compared = sweepRandomPrograms(
        [&] {
            info()->passMask = kLoopPasses;
            program()->vecTempCounter = SCM_REG_INDEX_FIRST;
        },
        [&](uint32_t) {
            const uint32_t before = kqgtest::countMir(info());
            std::vector<std::pair<MIR_INST_EXC*, uint32_t>> heads;
            scmForEachBlockInstruction(info(), [&](ROUTINE_EXC*, MIR_INST_EXC* p) {
                if (p->flowKind == SCM_FLOW_LOOP) {
                    heads.push_back({p, p->src[0].regNo});
                }
            });
            const int status = scmInductionVariableRemoval_exc(info());
            more += kqgtest::countMir(info()) - before;
            for (const auto& [pHead, counter] : heads) {
                replaced += pHead->src[0].regNo != counter ? 1 : 0;
            }
            return status;
        },
        false, kRunningSumTolerance);
    std::printf("induction variables: %u random programs compared, %u MIR instructions more, %u tests replaced\n",
                compared, more, replaced);
    EXPECT_GT(compared, 12u);
    EXPECT_GT(more, 0u) << "no loop was reduced";
    EXPECT_GT(replaced, 0u) << "no loop test was replaced";
}

TEST_F(CountedLoopRandomTest, ProgramsComputeTheSameAcrossThePeephole) {
    const uint32_t compared = sweepRandomPrograms([&] { info()->passMask = uint64_t{1} << 19; },
                                                  [&](uint32_t) {
                                                      scmPeepHoleOpt_exc(info());
                                                      return 0;
                                                  },
                                                  true);
    EXPECT_GT(compared, 12u);
}

}  // namespace
}  // namespace induction_variables_test
