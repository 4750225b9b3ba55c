#include "compiler/backend/combining_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "compiler/backend/ips_node_merge.h"
#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/block_dag_fixture.h"
#include "compiler/support/counting_allocator.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/hand_dag_fixture.h"
#include "compiler/support/mir_interpreter.h"
#include "compiler/support/seed_names.h"

namespace combining_pass_test {
namespace {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::pred;

constexpr uint64_t kCombineBits = (1ull << 40) | (1ull << 49);
constexpr uint32_t kTestBlock = SCM_BLOCK_FIRST_REAL + 1;

uint32_t r(uint32_t n) { return scmRegNo(n, 0); }
constexpr uint32_t kP1 = kqgtest::regs::p0 + 4;
kqgtest::MirOperand c(uint32_t n) { return imm(0x40000000u + (n << 20)); }

// A first block that writes the inputs r1 to r9, then the block under test; the pass takes
// the program's DAG itself.
class CombiningPassTest : public kqgtest::IpsBlockDagTest {
protected:
    void inputs() {
        for (uint32_t n = 1; n <= 9; ++n) {
            op(EU_FMOV, gpr(r(n)), {imm(0x3F800000u + n)});
        }
        op(EU_FCMP, pred(kqgtest::regs::p0), {gpr(r(1)), gpr(r(2))});
        ir_->newBlock();
    }

    void prepare(uint32_t mode) {
        ir_->finish();
        for (MIR_INST_EXC* p = ir_->routine(0).firstMir; p != nullptr; p = p->nextInst) {
            if (p->blockNo >= kTestBlock && (p->prevInst == nullptr || p->prevInst->blockNo != p->blockNo)) {
                scmSetMirFlag(p, SCM_MIRF_BLOCK_START, true);
            }
        }
        analyse();
        scmDeallocateDag_exc(dag_);
        dag_ = nullptr;
        info()->passMask |= kCombineBits;
        program()->vecTempCounter = SCM_REG_INDEX_FIRST;
        program()->combineMode = mode;
    }

    // The test block's instructions in list order, and the groups by their bundle bits.
    std::vector<MIR_INST_EXC*> listed() {
        std::vector<MIR_INST_EXC*> out;
        const BASIC_BLOCK& block = ir_->block(0, kTestBlock);
        for (MIR_INST_EXC* p = block.firstMir; p != nullptr; p = p == block.lastMir ? nullptr : p->nextInst) {
            out.push_back(p);
        }
        return out;
    }
    std::vector<std::vector<MIR_INST_EXC*>> groups() {
        std::vector<std::vector<MIR_INST_EXC*>> out;
        bool open = false;
        for (MIR_INST_EXC* p : listed()) {
            if (!open) {
                out.emplace_back();
            }
            out.back().push_back(p);
            open = scmMirFlag(p, SCM_MIRF_BUNDLE);
        }
        return out;
    }

    SCM_PROGRAM_INFO_EXC* program() { return info()->programInfo; }
};

// The block under test: two instructions A and B.
enum class Pair {
    kIndependent,       // two sums of different inputs: inter combining joins them
    kStaticDependent,   // a product and a compare of it: static combining (SFWD)
    kInterDependent,    // a product and a sum of it: inter combining (IFWD)
    kOverwrittenInput,  // A reads r1, B then writes r1: B waits for A without reading it
    kReadAfterWrite,    // a product and a sum of it, without dependent combining
};

struct ModeCase {
    const char* what;
    uint32_t mode;
    uint32_t doDependent, doIndependent;
    Pair pair;
    bool grouped;        // A and B form one group
    bool aFirst;         // A stands before B
    uint32_t bReadKind;  // B's source 0 after the pass
};

class ModeTest : public CombiningPassTest, public ::testing::WithParamInterface<ModeCase> {};

// Each mode runs the pass as the driver calls it: mode 1 once, after the scheduler, with
// static and inter combining; mode 2 without independent combining (the scheduler's
// re-emission does it); mode 3 a static run that re-emits the ready nodes last first, then
// (with dependent combining) a second run with inter combining, again last first.
TEST_P(ModeTest, RunsAsTheModeAsks) {
    const ModeCase& param = GetParam();
    inputs();
    MIR_INST_EXC* pA = nullptr;
    MIR_INST_EXC* pB = nullptr;
    switch (param.pair) {
    case Pair::kIndependent:
        pA = op(EU_FADD, gpr(r(10)), {gpr(r(1)), c(0)});
        pB = op(EU_FADD, gpr(r(11)), {gpr(r(2)), c(1)});
        break;
    case Pair::kStaticDependent:
        pA = op(EU_FMUL, gpr(r(10)), {gpr(r(1)), c(0)});
        pB = op(EU_FCMP, pred(kP1), {gpr(r(10)), c(2)});
        break;
    case Pair::kInterDependent:
    case Pair::kReadAfterWrite:
        pA = op(EU_FMUL, gpr(r(10)), {gpr(r(1)), c(0)});
        pB = op(EU_FADD, gpr(r(11)), {gpr(r(10)), c(1)});
        break;
    case Pair::kOverwrittenInput:
        pA = op(EU_FADD, gpr(r(10)), {gpr(r(1)), c(0)});
        pB = op(EU_FADD, gpr(r(1)), {gpr(r(2)), c(1)});
        break;
    }
    prepare(param.mode);
    ASSERT_EQ(scmDoInstructionCombine_exc(info(), param.doDependent, param.doIndependent), SCM_STATUS_SUCCESS);
    const std::vector<MIR_INST_EXC*> order = listed();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], param.aFirst ? pA : pB);
    EXPECT_EQ(scmMirFlag(order[0], SCM_MIRF_BUNDLE), param.grouped);
    EXPECT_EQ(order[0]->partner, param.grouped ? order[1] : nullptr);
    EXPECT_EQ(pB->src[0].regKind, param.bReadKind);
    EXPECT_EQ(ir_->block(0, kTestBlock).firstMir, order[0]);
    EXPECT_TRUE(scmMirFlag(order[0], SCM_MIRF_BLOCK_START));
    EXPECT_FALSE(scmMirFlag(order[1], SCM_MIRF_BLOCK_START));
    EXPECT_EQ(order[1]->nextInst, nullptr);
    EXPECT_EQ(ir_->routine(0).lastMir, order[1]);
    EXPECT_EQ(program()->combineInfo, nullptr) << "the set lives for one run of the pass";
}

const ModeCase kModes[] = {
    {"mode 1 independent", 1, 1, 1, Pair::kIndependent, true, true, SCM_KIND_GENERAL},
    {"mode 1 static", 1, 1, 1, Pair::kStaticDependent, true, true, SCM_KIND_SFWD},
    {"mode 1 inter", 1, 1, 1, Pair::kInterDependent, true, true, SCM_KIND_FIXED_5},
    {"mode 1 overwritten input", 1, 1, 1, Pair::kOverwrittenInput, true, true, SCM_KIND_GENERAL},
    {"mode 1 read after write not dependent", 1, 0, 1, Pair::kReadAfterWrite, false, true, SCM_KIND_GENERAL},
    {"mode 2 independent", 2, 1, 0, Pair::kIndependent, false, true, SCM_KIND_GENERAL},
    {"mode 2 inter", 2, 1, 0, Pair::kInterDependent, true, true, SCM_KIND_FIXED_5},
    {"mode 3 static run only", 3, 0, 1, Pair::kIndependent, false, false, SCM_KIND_GENERAL},
    {"mode 3 overwritten input", 3, 0, 1, Pair::kOverwrittenInput, false, true, SCM_KIND_GENERAL},
    {"mode 3 independent", 3, 1, 1, Pair::kIndependent, true, false, SCM_KIND_GENERAL},
    {"mode 3 static", 3, 1, 1, Pair::kStaticDependent, true, true, SCM_KIND_SFWD},
    {"mode 3 inter", 3, 1, 1, Pair::kInterDependent, true, true, SCM_KIND_FIXED_5},
};

INSTANTIATE_TEST_SUITE_P(Cases, ModeTest, ::testing::ValuesIn(kModes), kqgtest::nameOfWhat<ModeCase>);

// r10 after the program runs.
uint32_t resultOf(const ROUTINE_EXC& routine) {
    kqgtest::MirInterpreter interpreter;
    interpreter.set(SCM_KIND_PREDICATE, SCM_PRED_LIVE_LANES, 1);
    EXPECT_TRUE(interpreter.run(routine.firstMir, routine.lastMir));
    return interpreter.get(SCM_KIND_GENERAL, r(10));
}

// A block of one FMAD reading three register-file sources: the DAG walks have no pair to
// try, and the FMAD is split into a product forwarded to a sum, one group, all the same.
TEST_F(CombiningPassTest, ALoneFmadWithThreeRegisterSourcesIsSplit) {
    inputs();
    MIR_INST_EXC* pMad = op(EU_FMAD, gpr(r(10)), {gpr(r(1)), gpr(r(2)), gpr(r(3))});
    prepare(2);
    const uint32_t before = resultOf(ir_->routine(0));
    ASSERT_EQ(scmDoInstructionCombine_exc(info(), 1, 0), SCM_STATUS_SUCCESS);
    const std::vector<MIR_INST_EXC*> order = listed();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0]->opcodeWord, EU_FMUL);
    EXPECT_EQ(order[1], pMad);
    EXPECT_EQ(pMad->opcodeWord, EU_FADD);
    EXPECT_TRUE(scmMirFlag(order[0], SCM_MIRF_BUNDLE));
    EXPECT_EQ(order[0]->partner, pMad);
    EXPECT_EQ(pMad->src[0].regKind, SCM_KIND_FIXED_5);
    EXPECT_TRUE(scmMirFlag(order[0], SCM_MIRF_BLOCK_START));
    EXPECT_EQ(resultOf(ir_->routine(0)), before);
}

// A hand-made DAG of independent nodes over block 2, re-emitted without combining (the
// pass mask has neither combining bit).
class ReEmissionTest : public kqgtest::HandDagTest {
protected:
    // The nodes of the block's list, each once, in list order.
    std::vector<uint32_t> emitted() {
        std::vector<uint32_t> nodes;
        const BASIC_BLOCK& block = ir_->block(0, SCM_BLOCK_FIRST_REAL);
        for (MIR_INST_EXC* p = block.firstMir; p != nullptr; p = p == block.lastMir ? nullptr : p->nextInst) {
            const uint32_t n = p->sched[SCM_SCHED_DAG_NODE_NO];
            if (nodes.empty() || nodes.back() != n) {
                nodes.push_back(n);
            }
        }
        return nodes;
    }

    int reEmit(uint32_t doIndependent, uint32_t keepOrder, uint32_t* pChanged = nullptr) {
        return scmRearrangeInstsAfterCombine_exc(0, SCM_BLOCK_FIRST_REAL, dag_, doIndependent, 2, keepOrder, pChanged);
    }
};

struct ChoiceCase {
    const char* what;
    uint32_t keepOrder, preferFullNodes, doIndependent;
    uint32_t orders[3];
    std::vector<uint32_t> emitted;
};

class ChoiceTest : public ReEmissionTest, public ::testing::WithParamInterface<ChoiceCase> {};

// Roots a (two instructions), b (one) and c (two), all ready. Keep-order takes the last
// listed root, or with preferFullNodes the first of the fullest (two instructions at
// least); otherwise the smallest DAG order, unless preferFullNodes with independent
// combining and several roots, where the last root that became the smallest holding other
// than one instruction is taken.
TEST_P(ChoiceTest, ChoosesAsTheRulesSay) {
    const ChoiceCase& param = GetParam();
    const uint32_t a = node({EU_FADD, EU_FADD});
    const uint32_t b = node({EU_FADD});
    const uint32_t c = node({EU_FADD, EU_FADD});
    dag_->nodes[a].order = param.orders[0];
    dag_->nodes[b].order = param.orders[1];
    dag_->nodes[c].order = param.orders[2];
    finish();
    info()->compilerInfo->preferFullNodes = param.preferFullNodes;
    ASSERT_EQ(reEmit(param.doIndependent, param.keepOrder), SCM_STATUS_SUCCESS);
    EXPECT_EQ(emitted(), param.emitted);
    EXPECT_EQ(dag_->cycle, 5u) << "one cycle per instruction";
}

const ChoiceCase kChoices[] = {
    {"keep order: the last root", 1, 0, 1, {0, 1, 2}, {2, 1, 0}},
    {"keep order: the first fullest", 1, 1, 1, {0, 1, 2}, {0, 2, 1}},
    {"smallest order", 0, 0, 1, {2, 1, 0}, {2, 1, 0}},
    {"smallest order on ties the first", 0, 0, 0, {1, 1, 1}, {0, 1, 2}},
    {"full node at a new smallest", 0, 1, 1, {5, 3, 4}, {0, 1, 2}},
    {"full node only with independent combining", 0, 1, 0, {5, 3, 4}, {1, 2, 0}},
    {"no full node at a new smallest", 0, 1, 1, {3, 5, 4}, {0, 2, 1}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ChoiceTest, ::testing::ValuesIn(kChoices), kqgtest::nameOfWhat<ChoiceCase>);

// A stall: the root of the smallest order waits for its predecessor's latency while another
// root is ready; the cycle advances one at a time and the stall run counts.
TEST_F(ReEmissionTest, WaitsForTheRootOfTheSmallestOrder) {
    const uint32_t producer = node({EU_FADD});
    const uint32_t consumer = node({EU_FMUL});
    const uint32_t other = node({EU_FADD});
    edge(producer, consumer, SCM_CONFLICT_RAW, 4);
    finish();
    ASSERT_EQ(reEmit(0, 0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(emitted(), (std::vector<uint32_t>{producer, consumer, other}));
    EXPECT_EQ(dag_->cycle, 7u) << "the consumer ready at 1 + 4, after four stalls";
    EXPECT_EQ(dag_->stallRun, -1);
}

// A root that becomes ready during a stall but is not of the smallest order does not end
// it: after a and b, c (ready at 1 + 6) holds back d (ready at 2 + 1) until cycle 7.
TEST_F(ReEmissionTest, ARootReadyDuringAStallWaitsForTheSmallestOrder) {
    const uint32_t a = node({EU_FADD});
    const uint32_t b = node({EU_FADD});
    const uint32_t c = node({EU_FMUL});
    const uint32_t d = node({EU_FMUL});
    edge(a, c, SCM_CONFLICT_RAW, 6);
    edge(b, d, SCM_CONFLICT_RAW, 1);
    for (const uint32_t n : {a, b, c, d}) {
        dag_->nodes[n].order = n;
    }
    finish();
    ASSERT_EQ(reEmit(0, 0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(emitted(), (std::vector<uint32_t>{a, b, c, d}));
    EXPECT_EQ(dag_->cycle, 9u) << "c issues at 7, d at 8";
}

// The block's new first instruction takes the block-start mark and the branches to the
// block; the routine's first instruction follows it.
TEST_F(ReEmissionTest, BranchTargetsMoveToTheNewFirstInstruction) {
    const uint32_t a = node({EU_FADD});
    const uint32_t b = node({EU_FMUL});
    ir_->newBlock();
    MIR_INST_EXC* pBranch = ir_->mir(EU_B);
    pBranch->branchTarget = inst(a);
    finish();
    scmSetMirFlag(inst(a), SCM_MIRF_BLOCK_START, true);
    uint32_t changed = 0;
    ASSERT_EQ(reEmit(0, 1, &changed), SCM_STATUS_SUCCESS);
    EXPECT_EQ(emitted(), (std::vector<uint32_t>{b, a}));
    EXPECT_EQ(changed, 1u);
    EXPECT_EQ(pBranch->branchTarget, inst(b));
    EXPECT_TRUE(scmMirFlag(inst(b), SCM_MIRF_BLOCK_START));
    EXPECT_FALSE(scmMirFlag(inst(a), SCM_MIRF_BLOCK_START));
    EXPECT_EQ(ir_->routine(0).firstMir, inst(b));
    EXPECT_EQ(inst(b)->prevInst, nullptr);
    EXPECT_EQ(inst(a)->nextInst, pBranch);
    EXPECT_EQ(pBranch->prevInst, inst(a));
    EXPECT_EQ(ir_->routine(0).lastMir, pBranch);
}

// The same order again changes nothing.
TEST_F(ReEmissionTest, TheSameOrderIsNoChange) {
    node({EU_FADD});
    node({EU_FMUL});
    finish();
    uint32_t changed = 7;
    ASSERT_EQ(reEmit(1, 0, &changed), SCM_STATUS_SUCCESS);
    EXPECT_EQ(changed, 0u);
    EXPECT_EQ(emitted(), (std::vector<uint32_t>{0, 1}));
}

// Out of memory at any allocation of either run: 0x80000002, every block keeps its
// instructions, and nothing is held.
TEST_F(CombiningPassTest, OutOfMemoryAnywhereKeepsEveryInstructionAndHoldsNothing) {
    inputs();
    op(EU_FMUL, gpr(r(10)), {gpr(r(1)), c(0)});
    op(EU_FADD, gpr(r(11)), {gpr(r(10)), c(1)});
    op(EU_FADD, gpr(r(12)), {gpr(r(3)), c(2)});
    op(EU_FCMP, pred(kP1), {gpr(r(12)), c(3)});
    ir_->newBlock();
    op(EU_FMAD, gpr(r(13)), {gpr(r(1)), gpr(r(2)), gpr(r(3))});
    prepare(3);
    // Every instruction stays in its block (a split may add a product before an FMAD).
    const auto blocks = [&] {
        std::vector<std::set<MIR_INST_EXC*>> insts;
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; b < SCM_BLOCK_FIRST_REAL + 3; ++b) {
            const BASIC_BLOCK& block = ir_->block(0, b);
            insts.emplace_back();
            for (MIR_INST_EXC* p = block.firstMir; p != nullptr; p = p == block.lastMir ? nullptr : p->nextInst) {
                insts.back().insert(p);
            }
        }
        return insts;
    };
    const std::vector<std::set<MIR_INST_EXC*>> before = blocks();
    ASSERT_EQ(before[2].size(), 1u);
    uint32_t failed = 0;
    const int last = kqgtest::failEachAllocationInTurn(
        allocator_, 200, [] {}, [&] { return scmDoInstructionCombine_exc(info(), 1, 1); },
        [&](uint32_t n, int status, size_t held) {
            ++failed;
            EXPECT_EQ(status, static_cast<int>(SCM_STATUS_OUT_OF_MEMORY)) << n;
            EXPECT_EQ(allocator_.liveBlocks(), held) << n;
            const std::vector<std::set<MIR_INST_EXC*>> after = blocks();
            for (uint32_t b = 0; b < before.size(); ++b) {
                EXPECT_TRUE(std::includes(after[b].begin(), after[b].end(), before[b].begin(), before[b].end()))
                    << n << " block " << b;
                EXPECT_LE(after[b].size(), before[b].size() + (b == 2 ? 1 : 0)) << n << " block " << b;
            }
            EXPECT_EQ(program()->combineInfo, nullptr) << n;
        });
    EXPECT_EQ(last, SCM_STATUS_SUCCESS);
    EXPECT_GT(failed, 6u) << "the set, the DAGs' pools, the builds, the walks and the data-flow rerun";
}

// An I/O emit's word names its index register by number only: the index is never
// forwarded, so its producer stays apart.
TEST_F(CombiningPassTest, AnEmitIndexIsNotForwarded) {
    inputs();
    MIR_INST_EXC* pIndex = op(EU_IADDI, gpr(r(10)), {gpr(r(1)), imm(4)});
    MIR_INST_EXC* pEmit = op(EU_EMIT_IO, {SCM_KIND_PREDEFINED, 1}, {gpr(r(2)), imm(0x51), gpr(r(10))});
    prepare(1);
    ASSERT_EQ(scmDoInstructionCombine_exc(info(), 1, 0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(pEmit->src[2].regKind, SCM_KIND_GENERAL);
    EXPECT_EQ(pIndex->dst.regKind, SCM_KIND_GENERAL);
    EXPECT_FALSE(scmMirFlag(pIndex, SCM_MIRF_BUNDLE));
}

// Only a node of one instruction or of one group's members merges: a merged instruction
// takes its member position as its slot in the node.
TEST_F(ReEmissionTest, OnlyANodeOfOneGroupMerges) {
    const uint32_t single = node({EU_FADD});
    const uint32_t pair = node({EU_SAMP, EU_SAMP_EX});
    const uint32_t group = node({EU_FMUL, EU_FADD});
    finish();
    for (uint32_t slot = 0; slot < 2; ++slot) {
        inst(group, slot)->sched[SCM_SCHED_COMBINE_INDEX] = 3;
    }
    EXPECT_TRUE(scmNodeHoldsOneGroup(dag_, single));
    EXPECT_FALSE(scmNodeHoldsOneGroup(dag_, pair)) << "two instructions without a group";
    EXPECT_TRUE(scmNodeHoldsOneGroup(dag_, group));
    inst(group, 1)->sched[SCM_SCHED_COMBINE_INDEX] = 4;
    EXPECT_FALSE(scmNodeHoldsOneGroup(dag_, group)) << "two groups";
}

// A merged node may hold its instructions at its group positions with a gap between them;
// every one of them is emitted.
TEST_F(ReEmissionTest, InstructionsAfterAGapInTheirNodeAreEmitted) {
    const uint32_t gapped = node({EU_FMUL, EU_FADD});
    const uint32_t other = node({EU_FADD});
    finish();
    DAG_NODE_EXC_tag& n = dag_->nodes[gapped];
    MIR_INST_EXC* pSecond = n.insts[1];
    n.insts[1] = nullptr;
    n.insts[2] = pSecond;
    pSecond->sched[SCM_SCHED_DAG_NODE_SLOT] = 2;
    ASSERT_EQ(reEmit(1, 0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(emitted(), (std::vector<uint32_t>{gapped, other}));
    const BASIC_BLOCK& block = ir_->block(0, SCM_BLOCK_FIRST_REAL);
    EXPECT_EQ(block.firstMir->nextInst, pSecond);
    EXPECT_EQ(pSecond->sched[SCM_SCHED_DAG_NODE_SLOT], 1u);
    EXPECT_EQ(block.lastMir, inst(other));
}

// In combine modes 2 and 3 the scheduler re-emits each scheduled block in its order,
// joining independent ready nodes; in mode 1 the combining pass comes after it instead.
class SchedulerReEmissionTest : public CombiningPassTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SchedulerReEmissionTest, JoinsIndependentNodesInModesTwoAndThree) {
    const uint32_t mode = GetParam();
    inputs();
    MIR_INST_EXC* pA = op(EU_FADD, gpr(r(10)), {gpr(r(1)), c(0)});
    MIR_INST_EXC* pB = op(EU_FADD, gpr(r(11)), {gpr(r(2)), c(1)});
    prepare(mode);
    ASSERT_EQ(scmScheduleInstsWithIPS_exc(info(), 0), SCM_STATUS_SUCCESS);
    const std::vector<MIR_INST_EXC*> order = listed();
    ASSERT_EQ(order.size(), 2u);
    const bool grouped = scmMirFlag(order[0], SCM_MIRF_BUNDLE);
    EXPECT_EQ(grouped, mode != 1);
    EXPECT_EQ(order[0]->partner, grouped ? order[1] : nullptr);
    EXPECT_TRUE(order[0] == pA || order[0] == pB);
    EXPECT_EQ(ir_->routine(0).lastMir, order[1]);
}

INSTANTIATE_TEST_SUITE_P(Modes, SchedulerReEmissionTest, ::testing::Values(1u, 2u, 3u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "Mode" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace combining_pass_test
