// The loop split's building blocks: the start and step a basic induction variable's update
// traces back to, and values converted to float behind an instruction, checked by what the
// MIR interpreter computes.
#include "compiler/optimize/loop_split.h"

#include <gtest/gtest.h>

#include <bit>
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
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/optimize/induction_variables.h"
#include "compiler/support/dataflow_fixture.h"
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

}  // namespace
}  // namespace loop_split_test
