// The loop split's building blocks: the start and step a basic induction variable's update
// traces back to, and values converted to float behind an instruction, checked by what the
// MIR interpreter computes.
#include "compiler/optimize/loop_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/optimize/induction_variables.h"
#include "compiler/optimize/scm_loop_optimize_exc.h"
#include "compiler/optimize/strength_reduction.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/mir_interpreter.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/shader_versions.h"

namespace loop_split_test {
namespace {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::MirOperand;

constexpr uint32_t kEqual = 2, kGreaterEqual = 3, kAlways = 7;
constexpr uint32_t kCounter = scmRegNo(1, 0), kStepReg = scmRegNo(2, 0), kOther = scmRegNo(3, 0);
constexpr uint32_t kLoaded = scmRegNo(5, 0), kSum = scmRegNo(6, 0);
constexpr uint32_t kOutput = scmOutputSlotReg(0, 0);
constexpr uint32_t kPredefinedHalf = 2, kPredefinedAllOnes = 3;

uint32_t fl(float f) { return std::bit_cast<uint32_t>(f); }

class LoopSplitTest : public kqgtest::DataflowTablesTest {
protected:
    MIR_INST_EXC* op(uint32_t word, MirOperand dst, std::initializer_list<MirOperand> srcs) {
        return emit(*ir_, word, dst, srcs);
    }

    void start(uint32_t version = kqgtest::PS40) {
        restartProgram(64, 1024);
        info()->shaderVersion = version;
        // The compiler temporaries start where the pipeline starts them.
        program()->tmpRegCounter = SCM_REG_COMPILER_TEMP_LAST;
        ir_ = std::make_unique<kqgtest::IrProgram>(info(), 1);
    }

    MIR_INST_EXC* compareBranch(uint32_t word, uint32_t condition, MirOperand a, MirOperand b) {
        MIR_INST_EXC* pBranch = op(word, {SCM_KIND_NULL, 0}, {a, b});
        pBranch->condCode = condition;
        return pBranch;
    }

    uint32_t outputAfterRun() {
        const kqgtest::ShaderExit exit = kqgtest::runWholeMir(info(), 5);
        EXPECT_EQ(exit.stopped, "");
        const auto found = exit.registers.find({SCM_KIND_GENERAL, kOutput});
        return found == exit.registers.end() ? 0xDEADBEEF : found->second;
    }

    std::unique_ptr<kqgtest::IrProgram> ir_;
};

struct ConversionCase {
    const char* what;
    MirOperand source;
    uint32_t modifier;
    bool isInteger;
    uint32_t opcodeWord;  // of the instruction made
    uint32_t value;       // the float it writes
};

// Each kind of value, integer and float, lands as a float in a fresh temporary written
// right behind the anchor; the register forms read the register the program wrote before.
// Integer registers convert signed; predefined constants give their table values.
TEST_F(LoopSplitTest, ConvertToFloatWritesTheValueAsAFloatBehindTheAnchor) {
    const MirOperand reg = gpr(kOther);
    const MirOperand half{SCM_KIND_PREDEFINED, kPredefinedHalf};
    const MirOperand allOnes{SCM_KIND_PREDEFINED, kPredefinedAllOnes};
    const ConversionCase cases[] = {
        {"integer immediate", imm(7), 0, true, EU_MOVIMM, fl(7.0f)},
        {"negative integer immediate", imm(static_cast<uint32_t>(-12)), 0, true, EU_MOVIMM, fl(-12.0f)},
        {"negated integer immediate", imm(5), 1, true, EU_MOVIMM, fl(-5.0f)},
        {"float immediate", imm(fl(2.5f)), 0, false, EU_MOVIMM, fl(2.5f)},
        {"absolute float immediate", imm(fl(-0.25f)), 2, false, EU_MOVIMM, fl(0.25f)},
        {"predefined 0.5 as float", half, 0, false, EU_MOVIMM, fl(0.5f)},
        {"predefined all ones as integer", allOnes, 0, true, EU_MOVIMM, fl(-1.0f)},
        {"integer register", reg, 0, true, EU_FXTFL, fl(-3.0f)},
        {"float register", reg, 0, false, EU_FMOV, static_cast<uint32_t>(-3)},
    };
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.what);
        start();
        op(EU_MOVIMM, gpr(kOther), {imm(static_cast<uint32_t>(-3))});
        MIR_INST_EXC* pAnchor = op(EU_FMOV, gpr(kCounter), {gpr(kOther)});
        MIR_INST_EXC* pOut = op(EU_FMOV, gpr(kOutput), {gpr(kCounter)});
        ir_->mir(EU_BLR)->flowKind = SCM_FLOW_RETURN;
        ir_->finish();
        buildFlow();
        MIR_SRC_REG src = pAnchor->src[0];
        src.regKind = c.source.kind;
        src.regNo = c.source.reg;
        src.modifier = c.modifier;
        MIR_INST_EXC* pPosition = pAnchor;
        uint32_t reg = 0;
        ASSERT_EQ(scmConvertToFloat(info(), &pPosition, &src, &reg, c.isInteger ? 1 : 0), SCM_STATUS_SUCCESS);
        ASSERT_EQ(pPosition, pAnchor->nextInst);
        EXPECT_EQ(pPosition->nextInst, pOut);
        EXPECT_EQ(pPosition->opcodeWord, c.opcodeWord);
        EXPECT_EQ(pPosition->dst.regKind, SCM_KIND_GENERAL);
        EXPECT_EQ(scmRegChannel(reg), 0u);
        EXPECT_NE(scmRegQuad(reg), scmRegQuad(kOther));
        EXPECT_NE(scmRegQuad(reg), scmRegQuad(kCounter));
        EXPECT_EQ(pPosition->dst.regNo, reg);
        EXPECT_EQ(scmMirFlag(pPosition, SCM_MIRF_SIGNED), c.opcodeWord == EU_FXTFL);
        pOut->src[0].regNo = reg;
        EXPECT_EQ(outputAfterRun(), c.value);
    }
}

// Two conversions in a row take two temporaries, the second written behind the first.
TEST_F(LoopSplitTest, ConvertToFloatTakesAFreshTemporaryEachTime) {
    start();
    MIR_INST_EXC* pAnchor = op(EU_MOVIMM, gpr(kOther), {imm(9)});
    ir_->mir(EU_BLR)->flowKind = SCM_FLOW_RETURN;
    ir_->finish();
    buildFlow();
    MIR_INST_EXC* pPosition = pAnchor;
    uint32_t first = 0, second = 0;
    ASSERT_EQ(scmConvertToFloat(info(), &pPosition, &pAnchor->src[0], &first, 1), SCM_STATUS_SUCCESS);
    MIR_INST_EXC* pFirst = pPosition;
    ASSERT_EQ(scmConvertToFloat(info(), &pPosition, &pAnchor->src[0], &second, 0), SCM_STATUS_SUCCESS);
    EXPECT_NE(first, second);
    EXPECT_EQ(pFirst->nextInst, pPosition);
    EXPECT_EQ(pFirst->src[0].regNo, fl(9.0f));
    EXPECT_EQ(pPosition->src[0].regNo, 9u);
}

// How the variable starts in front of the loop, and its update.
struct IvShape {
    const char* what;
    uint32_t startWord;       // MOVIMM, FMOV from a constant register, or IADD (no final source)
    bool variableSecond;      // the update reads the variable as its source 1
    bool stepInRegister;      // the step is a register set in front of the loop
    bool updateReadsOther;    // the update reads another register instead of the variable
    bool twoStarts;           // a second path into the loop sets the variable to 4
    int found;
    MirOperand startFound;
    MirOperand stepFound;
};

// The start is followed through the definition reaching the update from in front of the
// loop (the update's own definition around the back branch supplies none); the step is
// taken as it stands. An update that does not read its variable, a start no move or
// immediate load supplies, or two starts on two paths into the loop (the first would
// start the loop of both), find none.
TEST_F(LoopSplitTest, TheVariablesStartAndStepAreTracedFromItsUpdate) {
    const MirOperand constant{SCM_KIND_CONSTANT, scmRegNo(3, 0)};
    const IvShape shapes[] = {
        {"immediate start and step", EU_MOVIMM, false, false, false, false, 1, imm(3), imm(2)},
        {"the variable as source 1", EU_MOVIMM, true, false, false, false, 1, imm(3), imm(2)},
        {"a step in a register", EU_MOVIMM, false, true, false, false, 1, imm(3), gpr(kStepReg)},
        {"a start moved from a constant", EU_FMOV, false, false, false, false, 1, constant, imm(2)},
        {"a computed start", EU_IADD, false, false, false, false, 0, gpr(kCounter), imm(2)},
        {"an update not reading the variable", EU_MOVIMM, false, false, true, false, 0, gpr(kOther), imm(2)},
        {"two starts on two paths", EU_MOVIMM, false, false, false, true, 0, gpr(kCounter), imm(2)},
    };
    for (const IvShape& s : shapes) {
        SCOPED_TRACE(s.what);
        start();
        op(EU_MOVIMM, gpr(kOther), {imm(1)});
        if (s.startWord == EU_IADD) {
            op(EU_IADD, gpr(kCounter), {gpr(kOther), imm(1)});
        } else {
            op(s.startWord, gpr(kCounter), {s.startWord == EU_FMOV ? constant : imm(3)});
        }
        op(EU_MOVIMM, gpr(kStepReg), {imm(2)});
        MIR_INST_EXC* pSkip = nullptr;
        if (s.twoStarts) {
            pSkip = compareBranch(EU_IB, kEqual, gpr(kOther), imm(0));
            ir_->newBlock();
            op(EU_MOVIMM, gpr(kCounter), {imm(4)});
        }
        ir_->newBlock();
        MIR_INST_EXC* pHead = compareBranch(EU_IB, kGreaterEqual, gpr(kCounter), imm(16));
        if (pSkip != nullptr) {
            ir_->branch(pSkip, pHead);
        }
        ir_->newBlock();
        const MirOperand self = s.updateReadsOther ? gpr(kOther) : gpr(kCounter);
        const MirOperand step = s.stepInRegister ? gpr(kStepReg) : imm(2);
        MIR_INST_EXC* pUpdate =
            op(EU_IADD, gpr(kCounter), {s.variableSecond ? step : self, s.variableSecond ? self : step});
        scmSetMirFlag(pUpdate, SCM_MIRF_INDUCTION_VARIABLE, true);
        MIR_INST_EXC* pBack = compareBranch(EU_IB, kAlways, imm(0), imm(0));
        ir_->branch(pBack, pHead, SCM_FLOW_LOOP_END);
        ir_->newBlock();
        ir_->branch(pHead, op(EU_FMOV, gpr(kOutput), {gpr(kCounter)}), SCM_FLOW_LOOP);
        ir_->mir(EU_BLR)->flowKind = SCM_FLOW_RETURN;
        ir_->finish();
        buildFlow();
        ASSERT_EQ(scmDoALLDataFlowAnalysis_exc(info()), 0);
        IV_NODE iv{};
        iv.defInst = pUpdate;
        iv.isInteger = 1;
        iv.isBasic = 1;
        MIR_SRC_REG startSrc{}, stepSrc{};
        EXPECT_EQ(scmGetBIVFinalSource(info(), &iv, &startSrc, &stepSrc), s.found);
        EXPECT_EQ(startSrc.regKind, s.startFound.kind);
        EXPECT_EQ(startSrc.regNo, s.startFound.reg);
        EXPECT_EQ(stepSrc.regKind, s.stepFound.kind);
        EXPECT_EQ(stepSrc.regNo, s.stepFound.reg);
        scmFreeWebsDefsUsesSpace(info());
    }
}

// The DAG node holding the instruction.
uint32_t nodeOf(const DAG_tag* pDag, const MIR_INST_EXC* pInst) {
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        if (pDag->nodes[n].insts[0] == pInst) {
            return n;
        }
    }
    ADD_FAILURE() << "no node";
    return 0;
}

struct ConeQuery {
    const char* what;
    uint32_t reader;     // index of the reading instruction among the body's
    MirOperand reg;
    bool updateExcluded;
    bool addressInCone;  // the cone holds the address computation besides the load
    int answer;
};

// The body of a counted loop loads through an address computed from the counter, sums
// the loads and steps the counter. The load's cone recomputes what it reads only when the
// address computation is in the cone; the counter is the excluded update's; a definition
// from in front of the loop, or the reader's own around the back branch, counts for
// nothing; registers of other kinds need nothing.
TEST_F(LoopSplitTest, AConeComputesWhatItReadsOnlyFromItsOwnInstructions) {
    const ConeQuery queries[] = {
        {"the load's address, computed in the cone", 1, gpr(kStepReg), true, true, 1},
        {"the load's address, computed outside the cone", 1, gpr(kStepReg), true, false, 0},
        {"the counter, its update excluded", 0, gpr(kCounter), true, false, 1},
        {"the counter, its update not excluded", 0, gpr(kCounter), false, true, 0},
        {"a register set in front of the loop alone", 0, gpr(kOther), false, false, 1},
        {"the sum, read by its own writer", 2, gpr(kSum), false, false, 1},
        {"a constant register", 0, {SCM_KIND_CONSTANT, scmRegNo(3, 0)}, false, false, 1},
    };
    start();
    op(EU_MOVIMM, gpr(kCounter), {imm(0)});
    op(EU_MOVIMM, gpr(kOther), {imm(5)});
    op(EU_FMOV, gpr(kSum), {imm(0)});
    ir_->newBlock();
    MIR_INST_EXC* pHead = compareBranch(EU_IB, kGreaterEqual, gpr(kCounter), imm(16));
    ir_->newBlock();
    std::vector<MIR_INST_EXC*> body;
    body.push_back(op(EU_IADD, gpr(kStepReg), {gpr(kCounter), gpr(kOther)}));
    body.push_back(op(EU_ILD_IO, gpr(kLoaded), {gpr(kStepReg), imm(0)}));
    body.push_back(op(EU_FADD, gpr(kSum), {gpr(kSum), gpr(kLoaded)}));
    MIR_INST_EXC* pUpdate = op(EU_IADDI, gpr(kCounter), {gpr(kCounter), imm(1)});
    scmSetMirFlag(pUpdate, SCM_MIRF_INDUCTION_VARIABLE, true);
    MIR_INST_EXC* pBack = compareBranch(EU_IB, kAlways, imm(0), imm(0));
    ir_->branch(pBack, pHead, SCM_FLOW_LOOP_END);
    ir_->newBlock();
    ir_->branch(pHead, op(EU_FMOV, gpr(kOutput), {gpr(kSum)}), SCM_FLOW_LOOP);
    ir_->mir(EU_BLR)->flowKind = SCM_FLOW_RETURN;
    ir_->finish();
    buildFlow();
    ASSERT_EQ(scmDoALLDataFlowAnalysis_exc(info()), SCM_STATUS_SUCCESS);
    ASSERT_EQ(scmAllocateDag_exc(info()), SCM_STATUS_SUCCESS);
    DAG_tag* pDag = program()->dag;
    ASSERT_EQ(scmBuildDag_exc(0, body[1]->blockNo, pDag), SCM_STATUS_SUCCESS);
    std::vector<uint32_t> cone((pDag->nodeCount + 31) / 32 + 1);
    SAMPLE_NODE_tag sample{};
    sample.node = nodeOf(pDag, body[1]);
    sample.cone = cone.data();
    for (const ConeQuery& q : queries) {
        SCOPED_TRACE(q.what);
        std::fill(cone.begin(), cone.end(), 0u);
        for (const MIR_INST_EXC* p : {body[1], q.addressInCone ? body[0] : body[1]}) {
            const uint32_t n = nodeOf(pDag, p);
            cone[n / 32] |= 1u << (n % 32);
        }
        EXPECT_EQ(scmInstIsDependsOnNextLoop(info(), &sample, body[q.reader], q.reg.reg, q.reg.kind,
                                             q.updateExcluded ? pUpdate : nullptr),
                  q.answer);
    }
    scmFreeCompilerMemory_exc(&context_, pDag->passPlainNodes);
    scmFreeCompilerMemory_exc(&context_, pDag->passWaitingNodes);
    scmDeallocateDag_exc(pDag);
    scmFreeWebsDefsUsesSpace(info());
}

// ---- the split ------------------------------------------------------------------------

constexpr uint32_t kAddress = scmRegNo(4, 0), kSecond = scmRegNo(7, 0), kRead = scmRegNo(8, 0);
constexpr uint32_t kCounterOutput = scmOutputSlotReg(1, 0), kSecondOutput = scmOutputSlotReg(2, 0);

// A counted loop whose body samples at an address computed from the counter, with the
// sample's extension, and sums what it samples.
struct SplitShape {
    const char* what;
    uint32_t start = 0, step = 1;
    bool second = false;       // a second variable (7 by 3) feeds the address instead of a constant
    bool updateEarly = false;  // the counter's update stands in front of an instruction that reads it
    bool carried = false;      // the body reads the address before computing it (last iteration's)
    bool bigSecond = false;    // the second variable steps by 3000 (its float recomputation would round)
    bool split = true;         // the loop is split
    bool store = false;        // the body stores its sum into temporary memory
    bool floatCounter = false; // a float counter under a float compare (B), its address a float sum
};

// What a run leaves: the outputs, and the operands of every sample it made, sorted.
struct LoopRun {
    std::vector<uint32_t> outputs;
    std::vector<std::vector<uint32_t>> samples;
};

class LoopSplitRewriteTest : public LoopSplitTest {
protected:
    MIR_INST_EXC* build(const SplitShape& s, uint32_t trips) {
        start();
        info()->passMask = 1ull << 45;
        const auto value = [&](uint32_t n) { return s.floatCounter ? fl(static_cast<float>(n)) : n; };
        op(EU_MOVIMM, gpr(kCounter), {imm(value(s.start))});
        op(EU_MOVIMM, gpr(kOther), {imm(5)});
        op(EU_MOVIMM, gpr(kSecond), {imm(7)});
        op(EU_FMOV, gpr(kSum), {imm(0)});
        op(EU_MOVIMM, gpr(kAddress), {imm(1)});
        op(EU_MOVIMM, gpr(kRead), {imm(0)});
        ir_->newBlock();
        MIR_INST_EXC* pHead = compareBranch(s.floatCounter ? EU_B_REG : EU_IB, kGreaterEqual, gpr(kCounter),
                                            imm(value(s.start + trips * s.step)));
        ir_->newBlock();
        if (s.carried) {
            op(EU_IADD, gpr(kRead), {gpr(kRead), gpr(kAddress)});
        }
        op(s.floatCounter ? EU_FADD : EU_IADD, gpr(kAddress), {gpr(kCounter), gpr(s.second ? kSecond : kOther)});
        MIR_INST_EXC* pSample = op(EU_SAMP, gpr(kLoaded), {gpr(kAddress)});
        pSample->sampleMask = 1;
        pSample->sampleResource = 1 | 1u << 4 | 1u << 24;
        scmSetMirFlag(pSample, SCM_MIRF_CHANNEL_MASK, true);
        MIR_INST_EXC* pExtension = op(EU_SAMP_EX, {SCM_KIND_NULL, 0}, {gpr(kOther), {SCM_KIND_NULL, 0}});
        pSample->sampleExLink = pExtension;
        pExtension->sampleBackLink = pSample;
        MIR_INST_EXC* pUpdate = nullptr;
        if (s.updateEarly) {
            pUpdate = op(EU_IADDI, gpr(kCounter), {gpr(kCounter), imm(s.step)});
            op(EU_IADD, gpr(kRead), {gpr(kRead), gpr(kCounter)});
        }
        op(EU_FADD, gpr(kSum), {gpr(kSum), gpr(kLoaded)});
        if (s.store) {
            op(EU_ITMS, gpr(kRead), {gpr(kSum), imm(0)});
        }
        if (s.second) {
            op(EU_IADDI, gpr(kSecond), {gpr(kSecond), imm(s.bigSecond ? 3000 : 3)});
        }
        if (!s.updateEarly) {
            pUpdate = s.floatCounter ? op(EU_FADD, gpr(kCounter), {gpr(kCounter), imm(value(s.step))})
                                     : op(EU_IADDI, gpr(kCounter), {gpr(kCounter), imm(s.step)});
        }
        scmSetMirFlag(pUpdate, SCM_MIRF_INDUCTION_VARIABLE, true);
        MIR_INST_EXC* pBack = compareBranch(EU_IB, kAlways, imm(0), imm(0));
        ir_->branch(pBack, pHead, SCM_FLOW_LOOP_END);
        ir_->newBlock();
        ir_->branch(pHead, op(EU_FMOV, gpr(kOutput), {gpr(kSum)}), SCM_FLOW_LOOP);
        op(EU_FMOV, gpr(kCounterOutput), {gpr(kCounter)});
        op(EU_FMOV, gpr(kSecondOutput), {gpr(kSecond)});
        op(EU_FMOV, gpr(scmOutputSlotReg(3, 0)), {gpr(kRead)});
        op(EU_FMOV, gpr(scmOutputSlotReg(4, 0)), {gpr(kAddress)});
        ir_->mir(EU_BLR)->flowKind = SCM_FLOW_RETURN;
        ir_->finish();
        buildFlow();
        return pHead;
    }

    LoopRun run() {
        kqgtest::MirInterpreter lane;
        lane.runOpaqueOutsideSubset(true);
        lane.recordTrace(false);
        auto ok = lane.run(scmRoutineAt(info(), 0)->firstMir);
        EXPECT_TRUE(ok) << ok.message();
        LoopRun out;
        for (uint32_t slot = 0; slot < 5; ++slot) {
            const uint32_t reg = scmOutputSlotReg(slot, 0);
            out.outputs.push_back(lane.has(SCM_KIND_GENERAL, reg) ? lane.get(SCM_KIND_GENERAL, reg) : 0xDEADBEEF);
        }
        for (const kqgtest::SampleRecord& record : lane.samples()) {
            std::vector<uint32_t> operands{record.opcode};
            operands.insert(operands.end(), record.operands.begin(), record.operands.end());
            out.samples.push_back(operands);
        }
        std::sort(out.samples.begin(), out.samples.end());
        return out;
    }

    uint32_t count(uint32_t word) {
        uint32_t n = 0;
        for (const MIR_INST_EXC* p = scmRoutineAt(info(), 0)->firstMir; p != nullptr; p = p->nextInst) {
            n += p->opcodeWord == word ? 1 : 0;
        }
        return n;
    }
};

// The split on a hand-built loop, for trip counts below, at and above multiples of the
// four iterations the prefetch covers: the outputs are those of the loop as it was, and
// the samples made are exactly the loop's own (none for an iteration past the limit, one
// per iteration), with a second variable recomputed from the counter, the counter's update
// moved behind a reader, and a step of 2. A body that reads the cone's register before
// computing it, a second variable whose float recomputation would round, or a body that
// stores (later iterations' loads would move ahead of the store) is left as it was.
TEST_F(LoopSplitRewriteTest, SplitLoopsComputeWhatTheLoopComputedForEveryTripCount) {
    const SplitShape shapes[] = {
        {"counter from 0 by 1"},
        {"counter from 1 by 2", 1, 2},
        {"a second variable feeds the address", 0, 1, true},
        {"the update in front of a reader", 0, 1, false, true},
        {"both, by 4", 3, 4, true, true},
        {"a register carried into the next iteration", 0, 1, false, false, true, false, false},
        {"a second variable too large to recompute", 0, 1, true, false, false, true, false},
        {"a store in the body", 0, 1, false, false, false, false, false, true},
        {"a float counter from 2 by 4", 2, 4, false, false, false, false, true, false, true},
    };
    for (const SplitShape& s : shapes) {
        for (const uint32_t trips : {0u, 1u, 3u, 4u, 5u, 16u, 17u, 19u}) {
            SCOPED_TRACE(::testing::Message() << s.what << ", " << trips << " trips");
            MIR_INST_EXC* pHead = build(s, trips);
            const LoopRun before = run();
            ASSERT_EQ(scmDoALLDataFlowAnalysis_exc(info()), SCM_STATUS_SUCCESS);
            const std::string mir = printedMir();
            EXPECT_EQ(scmDoLoopSplitOpt_exc(info(), 0, pHead->blockNo), 0);
            scmFreeWebsDefsUsesSpace(info());
            EXPECT_EQ(count(EU_IBLPC), s.split ? 4u : 0u);
            if (!s.split) {
                EXPECT_EQ(printedMir(), mir);
            }
            const LoopRun after = run();
            EXPECT_EQ(after.outputs, before.outputs);
            EXPECT_EQ(after.samples, before.samples);
            EXPECT_EQ(std::count_if(before.samples.begin(), before.samples.end(),
                                    [](const std::vector<uint32_t>& record) { return record[0] == EU_SAMP; }),
                      trips);
        }
    }
}

// The preconditions: a body without a long-latency instruction, or a D3D9 shader, is not
// a loop the split looks at.
TEST_F(LoopSplitRewriteTest, OnlyD3D10LoopsWaitingOnALoadAreLookedAt) {
    for (const bool withSample : {true, false}) {
        for (const uint32_t version : {kqgtest::PS40, kqgtest::PS30}) {
            SCOPED_TRACE(::testing::Message() << (withSample ? "sample" : "no sample") << ", version " << version);
            MIR_INST_EXC* pHead = build({"plain"}, 5);
            info()->shaderVersion = version;
            if (!withSample) {
                for (MIR_INST_EXC* p = scmRoutineAt(info(), 0)->firstMir; p != nullptr; p = p->nextInst) {
                    p->opcodeWord = p->opcodeWord == EU_SAMP ? EU_FMOV : p->opcodeWord;
                }
            }
            ASSERT_EQ(scmDoALLDataFlowAnalysis_exc(info()), SCM_STATUS_SUCCESS);
            EXPECT_EQ(scmDoLoopSplitOpt_exc(info(), 0, pHead->blockNo), withSample && version == kqgtest::PS40 ? 0 : 1);
            scmFreeWebsDefsUsesSpace(info());
        }
    }
}

// ---- the interpreter's indexable temporary arrays -------------------------------------

// The interpreter's rows for an array element indexed by the index counter: a move of two
// channels (repeat 1) into channels counter + 1 and counter + 2 of array 3, read back one
// channel at a time with index bases 1 and 2; a run fails when the counter was never
// loaded or when an operand indexes the array by anything but an index counter.
TEST(LoopSplitInterpreterTest, ArrayElementsAreTheIndexCounterPlusTheIndexBase) {
    struct Row {
        const char* what;
        bool counterLoaded;
        uint32_t indexKind;
        bool runs;
    };
    const Row rows[] = {
        {"indexed by index counter 0", true, SCM_KIND_INDEX_COUNTER, true},
        {"index counter never loaded", false, SCM_KIND_INDEX_COUNTER, false},
        {"indexed by a general register", true, SCM_KIND_GENERAL, false},
    };
    constexpr uint32_t kArray = 3;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MIR_INST_EXC insts[4]{};
        insts[0].opcodeWord = EU_FMOV;
        insts[0].repeatNo = 1;
        insts[0].dst.regKind = SCM_KIND_XSHARP_INDEXED;
        insts[0].dst.secondaryKind = row.indexKind;
        insts[0].dst.indexReg = kArray;
        insts[0].dst.indexBase = 1;
        insts[0].src[0].regKind = SCM_KIND_GENERAL;
        insts[0].src[0].regNo = kOther;
        for (uint32_t i = 1; i < 3; ++i) {
            insts[i].opcodeWord = EU_FMOV;
            insts[i].dst.regKind = SCM_KIND_GENERAL;
            insts[i].dst.regNo = i == 1 ? kLoaded : kSum;
            insts[i].src[0].regKind = SCM_KIND_XSHARP_INDEXED;
            insts[i].src[0].secondaryKind = SCM_KIND_INDEX_COUNTER;
            insts[i].src[0].indexReg = kArray;
            insts[i].src[0].indexBase = static_cast<uint16_t>(i);
        }
        insts[3].opcodeWord = EU_NOP;
        for (uint32_t i = 0; i < 3; ++i) {
            insts[i].nextInst = &insts[i + 1];
        }
        kqgtest::MirInterpreter lane;
        if (row.counterLoaded) {
            lane.set(SCM_KIND_INDEX_COUNTER, 0, 4);
        }
        lane.set(SCM_KIND_GENERAL, kOther, 11);
        lane.set(SCM_KIND_GENERAL, scmRegChannelOf(kOther, 1), 12);
        const ::testing::AssertionResult ran = lane.run(&insts[0], &insts[3]);
        EXPECT_EQ(static_cast<bool>(ran), row.runs) << ran.message();
        if (row.runs) {
            EXPECT_EQ(lane.get(SCM_KIND_GENERAL, kLoaded), 11u);
            EXPECT_EQ(lane.get(SCM_KIND_GENERAL, kSum), 12u);
        }
    }
}

// ---- the harness ----------------------------------------------------------------------

constexpr uint64_t kSplitBit = 1ull << 45, kLpcBit = 1ull << 53;

// The harness's random structured programs with counted loops (their bodies sample now and
// then), read as D3D10 code: the loop-counter pass with the split on leaves each computing
// what it computed, and splits some of their loops.
class LoopSplitRandomProgramTest : public kqgtest::RandomProgramTest {
protected:
    void SetUp() override {
        RandomProgramTest::SetUp();
        countedLoops_ = true;
    }
};

TEST_F(LoopSplitRandomProgramTest, ProgramsComputeTheSameAcrossTheSplit) {
    uint32_t arrays = 0;
    const uint32_t compared = sweepRandomPrograms(
        [&] {
            info()->shaderVersion = kqgtest::PS40;
            info()->passMask = kSplitBit | kLpcBit;
            program()->vecTempCounter = SCM_REG_INDEX_FIRST;
            program()->tmpRegCounter = SCM_REG_COMPILER_TEMP_LAST;
        },
        [&](uint32_t) {
            const uint32_t before = program()->xSharpCount;
            int status = scmInductionVariableRemoval_exc(info());
            // The flow graphs are built again before the step, as the pipeline does.
            buildFlow();
            status = status != SCM_STATUS_SUCCESS ? status : scmLoopWithLPCOpt_exc(info());
            arrays += program()->xSharpCount - before;
            return status;
        });
    EXPECT_GT(compared, 12u);
    std::printf("random programs: %u compared, %u loops split\n", compared, arrays);
}

// Every corpus shader in the all-ones context computes exactly the same right before and
// right after the loop-counter step with the split's bit set again after the set-up
// cleared it.
class LoopSplitCorpusTest : public kqgtest::CompilerTest {};

TEST_F(LoopSplitCorpusTest, EveryShaderComputesTheSameAcrossTheStepWithTheSplit) {
    context_.passMask = ~0ull;
    const kqgtest::StepRow row{"LPC loops", false, 0, "flow-graph rebuild", kSplitBit};
    std::vector<std::string> split;
    const kqgtest::CorpusSweep totals = kqgtest::sweepCorpusAroundStep(
        &context_, info(), row, 45, [&](const std::string& file, const kqgtest::StepComparison& c) {
            if (c.mirAfter > c.mirBefore) {
                split.push_back(file);
            }
        });
    EXPECT_GT(totals.reached, 0u);
    std::printf("corpus: %u reached, %u compared, %zu shaders split:", totals.reached, totals.compared, split.size());
    for (const std::string& file : split) {
        std::printf(" %s", file.c_str());
    }
    std::printf("\n");
}

}  // namespace
}  // namespace loop_split_test
