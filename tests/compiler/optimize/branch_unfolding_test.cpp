#include "compiler/optimize/branch_unfolding.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/ssa_construction.h"
#include "compiler/optimize/scm_ssa_optimize_exc.h"
#include "compiler/optimize/sparse_conditional_constant_propagation.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/flow_fixture.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/ir_invariants.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/ssa_reference.h"

// A namespace of its own: the test batch compiles it beside sources with helpers of the same names.
namespace branch_unfolding_test {
namespace {

using kqgtest::IrProgram;
using kqgtest::kCompareAlways;
using kqgtest::kCompareEqual;

constexpr uint64_t kSsaBit = uint64_t{1} << 30;
constexpr uint64_t kUnfoldingBit = uint64_t{1} << 32;

constexpr uint32_t kA = scmRegNo(1, 0), kB = scmRegNo(2, 0), kC = scmRegNo(3, 0), kUnknown = scmRegNo(9, 0);

uint32_t bitsOf(float f) { return std::bit_cast<uint32_t>(f); }

std::vector<uint32_t> words(SCM_SHADER_INFO_EXC* pInfo) {
    std::vector<uint32_t> out;
    for (const MIR_INST_EXC* p = pInfo->programInfo->routines[0].firstMir; p != nullptr; p = p->nextInst) {
        out.push_back(p->opcodeWord);
    }
    return out;
}

class UnfoldingTest : public kqgtest::FlowProgramTest {
protected:
    void SetUp() override {
        FlowProgramTest::SetUp();
        prepare();
    }
    void TearDown() override {
        scmDeinitSccpOpt_exc(info());
        FlowProgramTest::TearDown();
    }
    void prepare() {
        info()->shaderVersion = 0xFFFF0400;
        info()->passMask = kSsaBit | kUnfoldingBit;
    }
    void restart() {
        TearDown();
        SetUp();
    }

    static MIR_INST_EXC* op(IrProgram& ir, uint32_t word, uint32_t dst, uint32_t a, uint32_t b,
                            uint32_t bKind = SCM_KIND_GENERAL) {
        MIR_INST_EXC* p = ir.mir(word);
        p->dst.regKind = SCM_KIND_GENERAL;
        p->dst.regNo = dst;
        p->src[0].regKind = word == EU_MOVIMM ? SCM_KIND_IMMEDIATE : SCM_KIND_GENERAL;
        p->src[0].regNo = a;
        p->src[1].regKind = bKind;
        p->src[1].regNo = b;
        return p;
    }

    // Blocks 2 (if on an unknown) -> 3 (then: kA = the then value, jump to the join) and
    // 4 (else: kA = unknown + unknown) -> 5 (join: kB = kA * unknown, then what `join`
    // adds) -> 6 (return). The then-arm, which jumps to the join, gets the copy.
    struct Diamond {
        MIR_INST_EXC* thenValue;
        MIR_INST_EXC* joinUse;
    };
    Diamond diamond(uint32_t thenValue, bool branchyJoin = false) {
        IrProgram ir(info(), 1);
        MIR_INST_EXC* pIf = jump(ir, SCM_FLOW_IF_COMPARE, kCompareEqual);
        pIf->src[0].regKind = SCM_KIND_GENERAL;
        pIf->src[0].regNo = kUnknown;
        Diamond d{};
        d.thenValue = op(ir, EU_MOVIMM, kA, thenValue, 0);
        MIR_INST_EXC* pElse = jump(ir, SCM_FLOW_ELSE, kCompareAlways);
        MIR_INST_EXC* pElseArm = op(ir, EU_FADD, kA, kUnknown, kUnknown);
        d.joinUse = op(ir, EU_FMUL, kB, kA, kUnknown);
        MIR_INST_EXC* pJoinBranch = nullptr;
        if (branchyJoin) {
            pJoinBranch = jump(ir, SCM_FLOW_IF_COMPARE, kCompareEqual);
            pJoinBranch->src[0].regKind = SCM_KIND_GENERAL;
            pJoinBranch->src[0].regNo = kB;
            op(ir, EU_FADD, kC, kB, kUnknown);
        }
        MIR_INST_EXC* pEnd = ir.mir(EU_BLR);
        pEnd->flowKind = SCM_FLOW_RETURN;
        ir.branch(pIf, pElseArm, SCM_FLOW_IF_COMPARE);
        ir.branch(pElse, d.joinUse, SCM_FLOW_ELSE);
        if (pJoinBranch != nullptr) {
            ir.branch(pJoinBranch, pEnd, SCM_FLOW_IF_COMPARE);
        }
        ir.finish();
        buildAll();
        return d;
    }

    // SSA form, set-up and one propagation, as the pass starts.
    void propagate() {
        ASSERT_EQ(scmConvertToSsaGraph_exc(info()), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmInitSccpOpt_exc(info()), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmSparseCondConstProp_exc(info()), SCM_STATUS_SUCCESS);
    }

    BASIC_BLOCK& block(uint32_t b) { return program()->routines[0].blocks[b]; }
};

// The join's phi takes the constant 0 from the then-arm, which jumps to it: the then-arm
// gets a copy of the join (with a jump on to the join's successor), the else-arm the join
// itself; every version is still defined once; the next run folds the copy; a second
// unfolding finds nothing.
TEST_F(UnfoldingTest, JoinIsCopiedIntoTheJumpingArmAndMergedIntoTheOther) {
    const Diamond d = diamond(0);
    propagate();
    ASSERT_NE(block(5).phiList, nullptr);
    ASSERT_EQ(scmBranchUnfolding_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(kqgtest::ssaVersionsDefinedOnce(info()));
    EXPECT_TRUE(program()->progFlags & SCM_PROG_FLOW_CHANGED);
    EXPECT_EQ(block(5).visited, 1);
    EXPECT_EQ(block(5).firstMir, nullptr);
    EXPECT_EQ(block(4).lastMir, d.joinUse) << "the else-arm runs on into the join's code";
    const MIR_INST_EXC* pJump = block(3).lastMir;
    ASSERT_NE(pJump, nullptr);
    EXPECT_EQ(pJump->opcodeWord, EU_IB);
    EXPECT_EQ(pJump->condCode, kCompareAlways);
    EXPECT_EQ(pJump->flowKind, SCM_FLOW_ELSE);
    EXPECT_EQ(pJump->targetBlock, 6u);
    const MIR_INST_EXC* pCopy = pJump->prevInst;
    ASSERT_EQ(pCopy->opcodeWord, EU_FMUL);
    EXPECT_EQ(pCopy->src[0].ssaDef[0], d.thenValue) << "the copy reads the then-arm's definition, not the phi";
    ASSERT_EQ(scmSparseCondConstProp_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(pCopy->ssaLattice[0]->state, SCCP_CONST);
    EXPECT_EQ(pCopy->ssaLattice[0]->value, 0u);
    EXPECT_EQ(d.joinUse->ssaLattice[0]->state, SCCP_BOTTOM);
    EXPECT_EQ(scmBranchUnfolding_exc(info()), 1);
    EXPECT_TRUE(kqgtest::ssaVersionsDefinedOnce(info()));
}

// The whole pass: unfolding, the rerun, the write-back, blocks and flow graph rebuilt.
TEST_F(UnfoldingTest, PassUnfoldsFoldsTheCopyAndRebuildsTheBlocks) {
    diamond(0);
    EXPECT_EQ(scmSsaOptimize_exc(info()), 1) << "the last unfolding found nothing";
    EXPECT_EQ(words(info()), (std::vector<uint32_t>{EU_IB, EU_FMOV, EU_FMOV, EU_IB, EU_FADD, EU_FMUL, EU_BLR}));
    EXPECT_TRUE(kqgtest::mirInvariantsHold(info()));
    const MIR_INST_EXC* pCopy = program()->routines[0].firstMir->nextInst->nextInst;
    EXPECT_EQ(pCopy->dst.regNo, kB);
    EXPECT_EQ(pCopy->src[0].regKind, SCM_KIND_IMMEDIATE);
    EXPECT_EQ(pCopy->src[0].regNo, 0u);
    // Blocks rebuilt: if, then-arm with the copy, else-arm with the join's code, return.
    EXPECT_EQ(program()->routines[0].blockCount, 4u);
    EXPECT_EQ(block(3).lastMir->targetBlock, 5u);
}

// Joins left as they are: along the then-arm a constant that is not 0; with unfolding off
// (SCCP runs once and the pass answers 0); a third predecessor; a constant predecessor with
// two successors; a join that ends in a conditional branch (marked, not copied).
TEST_F(UnfoldingTest, JoinsThatDoNotFitAreLeft) {
    struct Case {
        const char* what;
        uint32_t thenValue;
        bool branchyJoin;
        std::function<void()> change;
        uint32_t marked;
    };
    const Case cases[] = {
        {"CONST 5", bitsOf(5.0f), false, {}, 0},
        {"third predecessor", 0, false, [this] { block(5).preds[2] = 2; }, 0},
        {"constant predecessor with two successors", 0, false, [this] { block(3).succ[1] = 4; }, 0},
        {"join ending in a conditional branch", 0, true, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        diamond(c.thenValue, c.branchyJoin);
        if (c.change) {
            c.change();
        }
        propagate();
        const std::vector<uint32_t> before = words(info());
        EXPECT_EQ(scmBranchUnfolding_exc(info()), 1);
        EXPECT_EQ(words(info()), before);
        EXPECT_EQ(block(5).visited, static_cast<int32_t>(c.marked));
        EXPECT_NE(block(5).firstMir, nullptr);
    }
    restart();
    const Diamond d = diamond(0);
    info()->passMask = kSsaBit;
    EXPECT_EQ(scmSsaOptimize_exc(info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(words(info()), (std::vector<uint32_t>{EU_IB, EU_FMOV, EU_IB, EU_FADD, EU_FMUL, EU_BLR}));
    EXPECT_EQ(d.joinUse->src[0].regKind, SCM_KIND_GENERAL);
}

// More blocks than SSA form is built for: the program stays as it was and the pass answers 1.
TEST_F(UnfoldingTest, ShaderWithoutSsaFormIsLeftUnchanged) {
    IrProgram ir(info(), 1);
    for (uint32_t b = 0; b < SCM_SSA_MAX_BLOCKS; ++b) {
        scmSetMirFlag(op(ir, EU_MOVIMM, kA, 0, 0), SCM_MIRF_BLOCK_START, true);  // a block each
    }
    ir.mir(EU_BLR)->flowKind = SCM_FLOW_RETURN;
    ir.finish();
    buildAll();
    ASSERT_GT(program()->routines[0].blockCount, SCM_SSA_MAX_BLOCKS);
    const std::vector<uint32_t> before = words(info());
    EXPECT_EQ(scmSsaOptimize_exc(info()), SCM_SSA_NOT_BUILT);
    EXPECT_EQ(words(info()), before);
    EXPECT_EQ(program()->routines[0].firstMir->src[0].regKind, SCM_KIND_IMMEDIATE);
}

// Every allocation of the pass failing in turn: 0x80000002, with the SSA records and the
// SCCP pools released and nothing else left held.
TEST_F(UnfoldingTest, RunningOutOfMemoryReleasesTheRecords) {
    for (uint32_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        restart();
        diamond(0);
        const size_t held = allocator_.liveBlocks();
        allocator_.failAt(n);
        const int status = scmSsaOptimize_exc(info());
        allocator_.failAt(0);
        if (status == 1) {
            EXPECT_GT(n, 4u) << "the pass allocates";
            break;
        }
        ASSERT_EQ(status, SCM_STATUS_OUT_OF_MEMORY);
        EXPECT_EQ(allocator_.liveBlocks(), held);
        EXPECT_EQ(program()->sccpInfo.latticePool.chunks, nullptr);
        EXPECT_EQ(program()->sccpInfo.edgeMatrix, nullptr);
        for (const auto& list : program()->lookaside) {
            EXPECT_EQ(list.chunks, nullptr);
        }
    }
}

// Random branchy programs, some operands and conditions made immediates (zeros among them,
// for unfolding to find): the same outputs before and after the pass, up to signed zeros.
class SsaOptimisationRandomTest : public kqgtest::RandomProgramTest {
protected:
    uint32_t seed_ = 0;  // the sweep's seeds, in order

    void makeSomeOperandsImmediate(uint32_t seed) {
        static const uint32_t kImmediates[] = {0, 0, bitsOf(1.0f), bitsOf(2.0f), bitsOf(-0.5f), 1};
        uint32_t n = seed * 2654435761u;
        for (uint32_t r = 0; r < info()->routineCount; ++r) {
            const ROUTINE_EXC& routine = program()->routines[r];
            for (MIR_INST_EXC* p = routine.firstMir; p != nullptr; p = p == routine.lastMir ? nullptr : p->nextInst) {
                n = n * 1103515245u + 12345u;
                const uint32_t roll = (n >> 16) % 6;
                const uint32_t pick = (n >> 8) % std::size(kImmediates);
                const bool arithmetic = p->opcodeWord == EU_FADD || p->opcodeWord == EU_FMUL;
                const bool condition = p->opcodeWord == EU_IB && p->src[0].regKind == SCM_KIND_GENERAL;
                if ((arithmetic && roll < 3) || (condition && roll < 2)) {
                    MIR_SRC_REG& src = p->src[arithmetic ? 1 : 0];
                    src.regKind = SCM_KIND_IMMEDIATE;
                    src.regNo = kImmediates[pick];
                }
            }
        }
    }
};

TEST_F(SsaOptimisationRandomTest, ProgramsComputeTheSameAfterThePass) {
    const uint32_t compared = sweepRandomPrograms(
        [&] {
            info()->passMask = kSsaBit | kUnfoldingBit;
            info()->shaderVersion = 0xFFFF0400;
            makeSomeOperandsImmediate(++seed_);
        },
        [&](uint32_t seed) {
            const int status = scmSsaOptimize_exc(info());
            EXPECT_TRUE(kqgtest::mirInvariantsHold(info())) << "seed " << seed;
            return status > 0 ? SCM_STATUS_SUCCESS : status;
        },
        true);
    EXPECT_GT(compared, 12u);
}

// Every corpus shader in the all-ones context (SSA optimisation and unfolding on): the MIR
// computes the same right before and right after the step, up to signed zeros.
class SsaOptimisationCorpusTest : public kqgtest::CompilerTest {};

TEST_F(SsaOptimisationCorpusTest, EveryShaderComputesTheSameAcrossTheStep) {
    context_.passMask = ~0ull;
    ASSERT_NE(context_.passMask & (kSsaBit | kUnfoldingBit), 0u);
    kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow("SSA optimisation"), 3);
}

}  // namespace
}  // namespace branch_unfolding_test
