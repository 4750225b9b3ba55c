// Loops on the loop-counter register: which counted loops become IBLPC loops, the rewritten
// MIR, branch conversion of the counter branches, and the loops computing the same before
// and after (the MIR interpreter's reading of the loop fields: the head leaves when the
// counter reaches the limit, the back branch steps the counter and loops while it is below
// the limit).
#include "compiler/optimize/lpc_loops.h"

#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <random>
#include <string>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/branch_conversion.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/optimize/scm_loop_optimize_exc.h"
#include "compiler/optimize/strength_reduction.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/mir_interpreter.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/shader_versions.h"

namespace lpc_loops_test {
namespace {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::MirOperand;

constexpr uint64_t kLpcBit = 1ull << 53;
constexpr uint32_t kGreaterEqual = 3, kLess = 4, kEqual = 2, kAlways = 7;
// The counter, the loaded value, the running sum, another register, and a register the
// seed sets that decides the fixtures' side paths.
constexpr uint32_t kCounter = scmRegNo(1, 0), kLoaded = scmRegNo(5, 0), kSum = scmRegNo(6, 0);
constexpr uint32_t kOther = scmRegNo(7, 0), kChooser = scmRegNo(9, 0);
constexpr uint32_t kOutput = scmOutputSlotReg(0, 0), kCounterOutput = scmOutputSlotReg(1, 0);

uint32_t fl(float f) { return std::bit_cast<uint32_t>(f); }

// One counted loop: i from start while the head does not leave, stepped by the update
// right before the back branch; the body reads i as its reader says and sums what it reads.
struct LoopShape {
    uint32_t version = kqgtest::PS40;
    bool floatHead = false;       // a B head on a float counter (FADD update)
    uint32_t condition = kGreaterEqual;  // GE: leave when i >= limit; LT: leave when limit < i
    uint32_t start = 0, limit = 16, step = 1;  // float bits for a float head
    uint32_t reader = EU_ILD_IO;  // ILD_IO loads input i, IADD adds i, 0 reads nothing
    bool readAfter = false;       // i is read behind the loop
    bool twoStarts = false;       // a second path sets i to start + 1
    bool skipToHead = false;      // a branch from in front of the loop enters at the head
    bool twoBlocks = false;       // a branch splits the body
    bool barrier = false;         // the loop-optimisation barrier on the head
};

class LpcLoopTest : public kqgtest::DataflowTablesTest {
public:
    MIR_INST_EXC* op(uint32_t word, MirOperand dst, std::initializer_list<MirOperand> srcs) {
        return emit(*ir_, word, dst, srcs);
    }

protected:
    void build(const LoopShape& s) {
        restartProgram(64, 1024);
        info()->shaderVersion = s.version;
        info()->passMask = kLpcBit;
        ir_ = std::make_unique<kqgtest::IrProgram>(info(), 1);
        op(s.floatHead ? EU_FMOV : EU_MOVIMM, gpr(kCounter), {imm(s.start)});
        op(EU_FMOV, gpr(kSum), {imm(0)});
        op(EU_MOVIMM, gpr(kOther), {imm(3)});
        op(EU_FMOV, gpr(kChooser), {{SCM_KIND_CONSTANT, scmRegNo(3, 0)}});
        MIR_INST_EXC* pSkip = nullptr;
        if (s.twoStarts || s.skipToHead) {
            // The skip is taken whenever it decides nothing else (chooser == chooser).
            pSkip = compareBranch(EU_IB, kEqual, gpr(kChooser), s.twoStarts ? imm(0) : gpr(kChooser));
            ir_->newBlock();
            op(EU_MOVIMM, s.twoStarts ? gpr(kCounter) : gpr(kOther), {imm(s.start + 1)});
        }
        ir_->newBlock();
        MIR_INST_EXC* pHead = s.condition == kGreaterEqual
                                  ? compareBranch(s.floatHead ? EU_B_REG : EU_IB, s.condition, gpr(kCounter), imm(s.limit))
                                  : compareBranch(s.floatHead ? EU_B_REG : EU_IB, s.condition, imm(s.limit), gpr(kCounter));
        scmSetMirFlag(pHead, SCM_MIRF_NO_LOOP_OPT, s.barrier);
        if (pSkip != nullptr) {
            ir_->branch(pSkip, pHead);
        }
        ir_->newBlock();
        if (s.reader == EU_ILD_IO) {
            op(EU_ILD_IO, gpr(kLoaded), {gpr(kCounter), imm(0)});
            op(EU_FADD, gpr(kSum), {gpr(kSum), gpr(kLoaded)});
        } else if (s.reader == EU_IADD) {
            op(EU_IADD, gpr(kLoaded), {gpr(kCounter), gpr(kOther)});
            op(EU_IADD, gpr(kSum), {gpr(kSum), gpr(kLoaded)});
        } else {
            op(EU_FADD, gpr(kSum), {gpr(kSum), gpr(kOther)});
        }
        if (s.twoBlocks) {
            MIR_INST_EXC* pSplit = compareBranch(EU_IB, kEqual, gpr(kChooser), imm(1));
            ir_->newBlock();
            ir_->branch(pSplit, op(EU_FADD, gpr(kSum), {gpr(kSum), gpr(kOther)}));
        }
        MIR_INST_EXC* pUpdate = op(s.floatHead ? EU_FADD : EU_IADDI, gpr(kCounter), {gpr(kCounter), imm(s.step)});
        scmSetMirFlag(pUpdate, SCM_MIRF_INDUCTION_VARIABLE, true);
        MIR_INST_EXC* pBack = compareBranch(EU_IB, kAlways, imm(0), imm(0));
        ir_->branch(pBack, pHead, SCM_FLOW_LOOP_END);
        ir_->newBlock();
        ir_->branch(pHead, op(EU_FMOV, gpr(kOutput), {gpr(kSum)}), SCM_FLOW_LOOP);
        if (s.readAfter) {
            op(EU_FMOV, gpr(kCounterOutput), {gpr(kCounter)});
        }
        ir_->mir(EU_BLR)->flowKind = SCM_FLOW_RETURN;
        ir_->finish();
        buildFlow();
    }

    MIR_INST_EXC* compareBranch(uint32_t word, uint32_t condition, MirOperand a, MirOperand b) {
        MIR_INST_EXC* pBranch = op(word, {SCM_KIND_NULL, 0}, {a, b});
        pBranch->condCode = condition;
        return pBranch;
    }

    // The pass on the loop, the blocks rebuilt as the pipeline does; whether the loop was
    // converted, and the exits of runs before and after it (seed 5).
    bool convert(kqgtest::ShaderExit* pBefore, kqgtest::ShaderExit* pAfter) {
        *pBefore = kqgtest::runWholeMir(info(), 5);
        const std::string mir = printedMir();
        EXPECT_EQ(scmLoopWithLPCOpt_exc(info()), 0);
        buildFlow();
        *pAfter = kqgtest::runWholeMir(info(), 5);
        return printedMir() != mir;
    }

    std::unique_ptr<kqgtest::IrProgram> ir_;
};

// The 0-to-16 loop reading i as ILD_IO's index: i is set into the loop counter in front of
// the head, head and back branch count on it, the load reads the index counter, the
// update is gone, and the loop sums the same sixteen inputs.
TEST_F(LpcLoopTest, ASixteenTripLoadLoopCountsOnTheLoopCounter) {
    build({});
    kqgtest::ShaderExit before, after;
    ASSERT_TRUE(convert(&before, &after));
    EXPECT_EQ(before.stopped, "");
    EXPECT_EQ(kqgtest::exitDifferences(before, after, false), "");
    EXPECT_EQ(printedMir(), R"(MOVIMM R4(0), 0x00000000
FMOV R24(0), 0x00000000
MOVIMM R28(0), 0x00000003
FMOV R36(0), c3[0]
MOVIMM LPC0, 0x00000000
IBLPC_GE_Sign LPC0, 0x00000010, Loc=9, Delayed Slot=0
ILD_IOL R20(0), CRF[ILPC0], 0x00000000
FADD R24(0), R24(0), R20(0)
IBLPC_ALWAYS_Sign LPC0, 0x00000010, Loc=4, Delayed Slot=0
FMOV R815104(0), R24(0)
BLR
)");
    const MIR_INST_EXC* pHead = program()->routines[0].firstMir;
    for (uint32_t n = 0; n < 5; ++n) {
        pHead = pHead->nextInst;
    }
    ASSERT_EQ(pHead->opcodeWord, EU_IBLPC);
    EXPECT_EQ(pHead->loopCompare, SCM_LPC_HEAD);
    EXPECT_EQ(pHead->flowKind, SCM_FLOW_LOOP);
    const MIR_INST_EXC* pBack = pHead->nextInst->nextInst->nextInst;
    ASSERT_EQ(pBack->opcodeWord, EU_IBLPC);
    EXPECT_EQ(pBack->loopCompare, SCM_LPC_INCREMENT | 1u);
    EXPECT_EQ(pBack->branchTarget, pHead);
}

struct LoopCase {
    const char* what;
    LoopShape shape;
    bool converted;
};

// Which loops convert. The refused ones are left exactly as they were; every loop, either
// way, computes what it computed (the condition-4 head's limit one higher keeps its count;
// a counter read behind the loop, or two start values, would have read the start value or
// the first of them).
TEST_F(LpcLoopTest, OnlySmallCountedOneBlockLoopsReadByLoadsConvert) {
    auto shape = [](auto change) {
        LoopShape s;
        change(s);
        return s;
    };
    const LoopCase cases[] = {
        {"0 to 16 read by ILD_IO", {}, true},
        {"a limit of 256", shape([](LoopShape& s) { s.limit = 256, s.step = 64 - 1; }), true},
        {"a limit of 257", shape([](LoopShape& s) { s.limit = 257; }), false},
        {"a step of 64 does not fit the loop field", shape([](LoopShape& s) { s.step = 64; }), false},
        {"a start above 256", shape([](LoopShape& s) { s.start = 300, s.limit = 256; }), false},
        {"a counter feeding an IADD", shape([](LoopShape& s) { s.reader = EU_IADD; }), false},
        {"a D3D9 loop", shape([](LoopShape& s) { s.version = kqgtest::PS30; }), false},
        {"a body of two blocks", shape([](LoopShape& s) { s.twoBlocks = true; }), false},
        {"the loop-optimisation barrier", shape([](LoopShape& s) { s.barrier = true; }), false},
        {"a counter read after the loop", shape([](LoopShape& s) { s.readAfter = true; }), false},
        {"two start values reach the head", shape([](LoopShape& s) { s.twoStarts = true; }), false},
        {"a branch from in front enters at the head", shape([](LoopShape& s) { s.skipToHead = true; }), true},
        {"a condition-4 head runs its full count",
         shape([](LoopShape& s) { s.condition = kLess, s.limit = 15; }), true},
        {"a condition-4 head whose limit plus one passes 256",
         shape([](LoopShape& s) { s.condition = kLess, s.limit = 256; }), false},
        {"a whole float loop with no reader",
         shape([](LoopShape& s) { s.floatHead = true, s.reader = 0, s.start = fl(2), s.limit = fl(9), s.step = fl(1); }),
         true},
        {"a float limit of 256.9",
         shape([](LoopShape& s) { s.floatHead = true, s.reader = 0, s.start = 0, s.limit = fl(256.9f), s.step = fl(1); }),
         false},
        {"a float limit of 257.5",
         shape([](LoopShape& s) { s.floatHead = true, s.reader = 0, s.start = 0, s.limit = fl(257.5f), s.step = fl(1); }),
         false},
        {"a float counter read by a load",
         shape([](LoopShape& s) { s.floatHead = true, s.start = 0, s.limit = fl(4), s.step = fl(1); }), false},
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.what);
        build(c.shape);
        kqgtest::ShaderExit before, after;
        EXPECT_EQ(convert(&before, &after), c.converted);
        EXPECT_EQ(kqgtest::exitDifferences(before, after, false), "");
    }
}

// A failed data-flow analysis is no error: the pass answers 1 and changes nothing. Blocks
// of another flow kind are not looked at; the driver converts under bit 53 alone.
TEST_F(LpcLoopTest, TheDriverConvertsUnderItsBitOnly) {
    build({});
    info()->passMask = 1ull << 45;
    const std::string mir = printedMir();
    EXPECT_EQ(scmLoopWithLPCOpt_exc(info()), 0);
    EXPECT_EQ(printedMir(), mir);
    EXPECT_EQ(scmDoLoopCounterOpt_exc(info(), 0, SCM_BLOCK_FIRST_REAL), 1);
    EXPECT_EQ(printedMir(), mir);
}

// The final source of an operand: constants as they stand, a register through the move or
// immediate load that defines it (follow set), a register as it stands without follow.
TEST_F(LpcLoopTest, FinalSourcesTraceRegistersToTheirConstants) {
    build({});
    ASSERT_EQ(scmDoALLDataFlowAnalysis_exc(info()), SCM_STATUS_SUCCESS);
    const MIR_INST_EXC* pFirst = program()->routines[0].firstMir;
    MIR_INST_EXC* pHead = pFirst->nextInst->nextInst->nextInst->nextInst;
    ASSERT_EQ(pHead->opcodeWord, EU_IB);
    MIR_SRC_REG out{};
    EXPECT_EQ(scmGetFinalSource(info(), pHead, &pHead->src[0], &out, 1), 1);
    EXPECT_EQ(out.regKind, SCM_KIND_IMMEDIATE);
    EXPECT_EQ(out.regNo, 0u);
    EXPECT_EQ(scmGetFinalSource(info(), pHead, &pHead->src[0], &out, 0), 1);
    EXPECT_EQ(out.regKind, SCM_KIND_GENERAL);
    EXPECT_EQ(out.regNo, kCounter);
    EXPECT_EQ(scmGetFinalSource(info(), pHead, &pHead->src[1], &out, 1), 1);
    EXPECT_EQ(out.regNo, 16u);
    // The sum is read in the loop where its FADD in the loop reaches too: the first
    // definition that is a move from an earlier block supplies it.
    MIR_INST_EXC* pAdd = pHead->nextInst->nextInst;
    ASSERT_EQ(pAdd->opcodeWord, EU_FADD);
    EXPECT_EQ(scmGetFinalSource(info(), pAdd, &pAdd->src[0], &out, 1), 1);
    EXPECT_EQ(out.regKind, SCM_KIND_IMMEDIATE);
    // A constant-buffer register stands as it is; the load's own destination has no
    // move or immediate load behind it.
    MIR_INST_EXC* pLoad = pHead->nextInst;
    ASSERT_EQ(pLoad->opcodeWord, EU_ILD_IO);
    EXPECT_EQ(scmGetFinalSource(info(), pAdd, &pAdd->src[1], &out, 1), 0);
    EXPECT_EQ(out.regNo, kLoaded);
    MIR_INST_EXC* pChooser = pHead->prevInst;
    EXPECT_EQ(scmGetFinalSource(info(), pChooser, &pChooser->src[0], &out, 1), 1);
    EXPECT_EQ(out.regKind, SCM_KIND_CONSTANT);
    scmFreeWebsDefsUsesSpace(info());
}

// Branch conversion gives each counter branch its compare on the loop counter, with the
// loop fields moved to it: the head leaves on LPCMPI GE, the back branch steps the counter
// in LPCMPI LT and branches on the always-true predicate. The loop computes the same.
TEST_F(LpcLoopTest, BranchConversionMovesTheLoopFieldsToTheCompares) {
    build({});
    kqgtest::ShaderExit before, after;
    ASSERT_TRUE(convert(&before, &after));
    ASSERT_EQ(scmConvertMIRBranches_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(printedMir(), R"(MOVIMM R4(0), 0x00000000
FMOV R24(0), 0x00000000
MOVIMM R28(0), 0x00000003
FMOV R36(0), c3[0]
MOVIMM LPC0, 0x00000000
LPCMPI_GE_Sign P6152(0), LPC0, 0x00000010
B P6152(0), Loc=9, Delayed Slot=0
ILD_IOL R20(0), CRF[ILPC0], 0x00000000
FADD R24(0), R24(0), R20(0)
LPCMPI_LT_Sign P6152(0), LPC0, 0x00000010
B P6148(0), Loc=12, Delayed Slot=0
FMOV R815104(0), R24(0)
BLR
)");
    std::vector<const MIR_INST_EXC*> compares;
    for (const MIR_INST_EXC* p = program()->routines[0].firstMir; p != nullptr; p = p->nextInst) {
        if (p->opcodeWord == EU_LPCMPI) {
            compares.push_back(p);
            EXPECT_EQ(p->nextInst->loopCompare, 0u);
            EXPECT_EQ(p->nextInst->opcodeWord, EU_B);
        }
    }
    ASSERT_EQ(compares.size(), 2u);
    EXPECT_EQ(compares[0]->loopCompare, SCM_LPC_HEAD);
    EXPECT_TRUE(scmMirFlag(compares[0], SCM_MIRF_BLOCK_START));
    EXPECT_EQ(compares[1]->loopCompare, SCM_LPC_INCREMENT | 1u);
    EXPECT_EQ(kqgtest::exitDifferences(before, kqgtest::runWholeMir(info(), 5), false), "");
}

// The interpreter's rows for the loop counter: one instruction on loop counter 0 set to 5
// against 8, the counters after it and whether it branched or what it wrote.
TEST(LpcInterpreterTest, LoopFieldsCountAndCompareTheCounter) {
    struct Row {
        const char* what;
        uint32_t word, condition, fields;
        uint32_t counter, indexCounter;  // after it (index counter: 0xFFFF never written)
        bool holds;
    };
    const Row rows[] = {
        {"IBLPC head GE: loads the index counter, stays", EU_IBLPC, kGreaterEqual, SCM_LPC_HEAD, 5, 5, false},
        {"IBLPC back: steps by 2 and loops below the limit", EU_IBLPC, kAlways, SCM_LPC_INCREMENT | 2, 7, 0xFFFF, true},
        {"IBLPC back: steps by 3 and leaves at the limit", EU_IBLPC, kAlways, SCM_LPC_INCREMENT | 3, 8, 0xFFFF, false},
        {"LPCMPI GE head", EU_LPCMPI, kGreaterEqual, SCM_LPC_HEAD, 5, 5, false},
        {"LPCMP LT stepping by 4", EU_LPCMP, kLess, SCM_LPC_INCREMENT | 4, 9, 0xFFFF, false},
        {"LPCMPI LT stepping by 1", EU_LPCMPI, kLess, SCM_LPC_INCREMENT | 1, 6, 0xFFFF, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MIR_INST_EXC insts[2]{};
        MIR_INST_EXC& inst = insts[0];
        inst.opcodeWord = row.word;
        inst.condCode = row.condition;
        inst.loopCompare = row.fields;
        inst.flags[0] = 1u << SCM_MIRF_SIGNED;
        inst.src[0].regKind = SCM_KIND_LOOP_COUNTER;
        inst.src[1].regKind = row.word == EU_LPCMP ? SCM_KIND_GENERAL : SCM_KIND_IMMEDIATE;
        inst.src[1].regNo = row.word == EU_LPCMP ? kOther : 8;
        inst.dst.regKind = row.word == EU_IBLPC ? SCM_KIND_NULL : SCM_KIND_PREDICATE;
        inst.dst.regNo = SCM_PRED_BRANCH_COMPARE;
        inst.nextInst = &insts[1];
        insts[1].opcodeWord = EU_NOP;
        inst.branchTarget = nullptr;
        kqgtest::MirInterpreter lane;
        lane.set(SCM_KIND_LOOP_COUNTER, 0, 5);
        lane.set(SCM_KIND_GENERAL, kOther, 8);
        ::testing::AssertionResult ran = lane.run(&inst, &insts[1]);
        if (row.word == EU_IBLPC) {
            // A taken branch without a target fails the run: that is how it shows.
            EXPECT_EQ(!ran, row.holds) << ran.message();
        } else {
            ASSERT_TRUE(ran);
            EXPECT_EQ(lane.get(SCM_KIND_PREDICATE, SCM_PRED_BRANCH_COMPARE), row.holds ? 1u : 0u);
        }
        EXPECT_EQ(lane.get(SCM_KIND_LOOP_COUNTER, 0), row.counter);
        EXPECT_EQ(lane.has(SCM_KIND_INDEX_COUNTER, 0) ? lane.get(SCM_KIND_INDEX_COUNTER, 0) : 0xFFFFu,
                  row.indexCounter);
    }
}

// The loads indexed by the index counter read the input it names: ILD_IOL the input
// register, ILD_IVL the geometry shader's vertex.
TEST(LpcInterpreterTest, CounterIndexedLoadsReadTheIndexCounter) {
    MIR_INST_EXC insts[3]{};
    insts[0].opcodeWord = EU_ILD_IOL;
    insts[0].dst = {};
    insts[0].dst.regNo = kLoaded;
    insts[0].src[0].regKind = SCM_KIND_INDEX_COUNTER;
    insts[0].src[1].regKind = SCM_KIND_IMMEDIATE;
    insts[0].nextInst = &insts[1];
    insts[1].opcodeWord = EU_ILD_IVL;
    insts[1].dst.regNo = kSum;
    insts[1].src[0].regKind = SCM_KIND_IO_SLOT;
    insts[1].src[0].regNo = 2;
    insts[1].src[1].regKind = SCM_KIND_INDEX_COUNTER;
    insts[1].nextInst = &insts[2];
    insts[2].opcodeWord = EU_NOP;
    kqgtest::MirInterpreter lane;
    lane.set(SCM_KIND_INDEX_COUNTER, 0, 3);
    lane.set(SCM_KIND_IO_SLOT, kqgtest::MirInterpreter::vertexInputChannel(3, 0), 33);
    lane.set(SCM_KIND_IO_SLOT, kqgtest::MirInterpreter::vertexInputChannel(2, 3), 23);
    ASSERT_TRUE(lane.run(&insts[0], &insts[2]));
    EXPECT_EQ(lane.get(SCM_KIND_GENERAL, kLoaded), 33u);
    EXPECT_EQ(lane.get(SCM_KIND_GENERAL, kSum), 23u);
}

// Random counted loops, integral start, limit and step, heads of both conditions, integer
// and float counters, some behind the barrier (those run at least once): each computes
// the same before and after the pass, and many of them convert.
TEST_F(LpcLoopTest, RandomCountedLoopsComputeTheSame) {
    std::mt19937 random(53);
    uint32_t converted = 0;
    constexpr uint32_t kLoops = 60;
    for (uint32_t n = 0; n < kLoops; ++n) {
        LoopShape s;
        s.floatHead = random() % 4 == 0;
        s.condition = random() % 2 == 0 ? kGreaterEqual : kLess;
        s.barrier = random() % 8 == 0;
        const uint32_t start = random() % 40;
        const uint32_t limit = s.barrier ? start + 1 + random() % 40 : random() % 300;
        const uint32_t step = 1 + random() % 70;
        s.reader = s.floatHead ? 0 : random() % 5 == 0 ? EU_IADD : EU_ILD_IO;
        s.start = s.floatHead ? fl(static_cast<float>(start)) : start;
        s.limit = s.floatHead ? fl(static_cast<float>(limit)) : limit;
        s.step = s.floatHead ? fl(static_cast<float>(step)) : step;
        SCOPED_TRACE(::testing::Message() << "loop " << n << ": " << start << " to " << limit << " by " << step
                                          << (s.condition == kLess ? " (LT head)" : " (GE head)"));
        build(s);
        kqgtest::ShaderExit before, after;
        converted += convert(&before, &after) ? 1 : 0;
        EXPECT_EQ(before.stopped, "");
        EXPECT_EQ(kqgtest::exitDifferences(before, after, false), "");
    }
    EXPECT_GT(converted, kLoops / 4);
}

// The harness's random structured programs with counted loops, read as D3D10 code with
// their induction variables marked as the pipeline marks them: the pass leaves each
// computing what it computed.
class LpcRandomProgramTest : public kqgtest::RandomProgramTest {
protected:
    void SetUp() override {
        RandomProgramTest::SetUp();
        countedLoops_ = true;
    }
};

TEST_F(LpcRandomProgramTest, ProgramsComputeTheSameAcrossThePass) {
    const uint32_t compared = sweepRandomPrograms(
        [&] {
            info()->shaderVersion = kqgtest::PS40;
            info()->passMask = kLpcBit;
            program()->vecTempCounter = SCM_REG_INDEX_FIRST;
        },
        [&](uint32_t) {
            const int status = scmInductionVariableRemoval_exc(info());
            return status != SCM_STATUS_SUCCESS ? status : scmLoopWithLPCOpt_exc(info());
        });
    EXPECT_GT(compared, 12u);
}

// Every corpus shader in the all-ones context computes exactly the same right before and
// right after the step.
class LpcLoopCorpusTest : public kqgtest::CompilerTest {};

TEST_F(LpcLoopCorpusTest, EveryShaderComputesTheSameAcrossTheStep) {
    context_.passMask = ~0ull;
    const kqgtest::CorpusSweep totals =
        kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow("LPC loops"), 53);
    EXPECT_GT(totals.reached, 0u);
    EXPECT_GT(totals.mirRewritten, 0u);
}

}  // namespace
}  // namespace lpc_loops_test
