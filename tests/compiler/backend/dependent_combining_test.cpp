#include "compiler/backend/dependent_combining.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compiler/backend/ips_reachability.h"
#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/block_dag_fixture.h"
#include "compiler/support/combine_group_runs.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/seed_names.h"
#include "compiler/support/watchdog.h"

namespace dependent_combining_test {
namespace {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::pred;

constexpr uint32_t kCombineBits = (1u << (40 - 32)) | (1u << (49 - 32));
constexpr uint32_t kTestBlock = SCM_BLOCK_FIRST_REAL + 1;


uint32_t r(uint32_t n) { return scmRegNo(n, 0); }
constexpr uint32_t kP1 = kqgtest::regs::p0 + 4;
constexpr uint32_t kP2 = kqgtest::regs::p0 + 8;
// An immediate float: an ALU combo reads at most two register-file sources.
kqgtest::MirOperand c(uint32_t n) { return imm(0x40000000u + (n << 20)); }

// A first block that writes the inputs r1 to r9 (so that the reads have definitions), then
// the block under test, its DAG built for the combiner with the combine-info set.
class DependentCombiningTest : public kqgtest::IpsBlockDagTest {
protected:
    void TearDown() override {
        scmDestroyCombineInfoSet_exc(info());
        IpsBlockDagTest::TearDown();
    }

    void inputs() {
        for (uint32_t n = 1; n <= 9; ++n) {
            op(EU_FMOV, gpr(r(n)), {imm(0x3F800000u + n)});
        }
        op(EU_FCMP, pred(kqgtest::regs::p0), {gpr(r(1)), gpr(r(2))});
        op(EU_FCMP, pred(kP1), {gpr(r(5)), gpr(r(6))});
        op(EU_FCMP, pred(kP2), {gpr(r(6)), gpr(r(7))});
        ir_->newBlock();
    }

    // The tables, the DAG of the block under test and what it held before combining.
    void prepare() {
        ir_->finish();
        for (MIR_INST_EXC* p = ir_->routine(0).firstMir; p != nullptr; p = p->nextInst) {
            if (p->blockNo == kTestBlock) {
                scmSetMirFlag(p, SCM_MIRF_BLOCK_START, true);
                break;
            }
        }
        analyseForIps();
        dag_->forScheduler = 0;
        info()->passMask |= static_cast<uint64_t>(kCombineBits) << 32;
        program()->vecTempCounter = SCM_REG_INDEX_FIRST;
        ASSERT_EQ(scmInitCombineInfoSet_exc(info()), SCM_STATUS_SUCCESS);
        scmSetStaticType_exc(info(), 0, kTestBlock);
        ASSERT_EQ(scmBuildDagIPS_exc(0, kTestBlock, dag_), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmDagPostOrderTraversalIPS_exc(dag_), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmDagComputeNodeTransitiveIPS_exc(0, kTestBlock, dag_), SCM_STATUS_SUCCESS);
        const BASIC_BLOCK& block = ir_->block(0, kTestBlock);
        before_ = kqgtest::snapshotInstructions(block.firstMir, block.lastMir);
    }

    uint32_t combine(uint32_t m) {
        uint32_t changed = 7;
        EXPECT_EQ(scmDoDependentInstructionCombine_exc(0, kTestBlock, dag_, m, &changed), SCM_STATUS_SUCCESS);
        EXPECT_EQ(program()->activeClass, SCM_CLASS_GENERAL);
        return changed;
    }

    // The formed groups compute what their members computed, also broken again.
    void expectGroupsComputeAlike(uint32_t groups) {
        kqgtest::FormedGroupCounts counts;
        EXPECT_EQ(kqgtest::formedGroupFaults(info(), before_, &counts, true), "");
        EXPECT_EQ(counts.groups, groups);
        EXPECT_EQ(counts.run, groups);
        EXPECT_EQ(counts.broken, groups);
    }

    static bool together(const MIR_INST_EXC* pA, const MIR_INST_EXC* pB) {
        return pA->sched[SCM_SCHED_COMBINE_INDEX] != SCM_NONE &&
               pA->sched[SCM_SCHED_COMBINE_INDEX] == pB->sched[SCM_SCHED_COMBINE_INDEX];
    }

    uint32_t usageCount(MIR_INST_EXC* pInst, uint32_t reg, uint32_t registerClass = SCM_CLASS_GENERAL) {
        scmSetRegisterAllocTypeDefUseOnly_exc(info(), registerClass);
        const uint32_t d = scmFindDefForInst_exc(info(), reg, pInst, 1);
        uint32_t count = 0;
        for (uint32_t u = d == SCM_NONE ? SCM_NONE : def(d).firstUse; u != SCM_NONE; u = uses().usages[u].nextUseOfDef) {
            ++count;
        }
        scmSetRegisterAllocTypeDefUseOnly_exc(info(), SCM_CLASS_GENERAL);
        return count;
    }

    kqgtest::InstructionSnapshot before_;
};

struct SourceCase {
    const char* what;
    uint32_t m;  // static or inter
    uint32_t readerWord;
    kqgtest::MirOperand readerDst;
    bool twoSources;
    uint32_t forwardKind;
};

class SingleUseTest : public DependentCombiningTest, public ::testing::WithParamInterface<SourceCase> {};

// A product and its reader become one group. Read through one source the product has no
// other reader and stops writing its register; read through two it is not single-use and
// keeps it.
TEST_P(SingleUseTest, ProducerWritesItsRegisterOnlyWhenNotSingleUse) {
    const SourceCase& param = GetParam();
    inputs();
    MIR_INST_EXC* pMul = op(EU_FMUL, gpr(r(10)), {gpr(r(1)), c(0)});
    MIR_INST_EXC* pReader = op(param.readerWord, param.readerDst, {gpr(r(10)), gpr(param.twoSources ? r(10) : r(3))});
    ASSERT_NO_FATAL_FAILURE(prepare());
    uint32_t single = 7, registerClass = 9;
    MIR_INST_EXC* pFound = nullptr;
    ASSERT_EQ(scmIsDstInstOnlyHasOneUsage_exc(info(), pMul, 0, 0, r(10), &pFound, &single, &registerClass), 1);
    EXPECT_EQ(single, param.twoSources ? 0u : 1u);
    EXPECT_EQ(pFound, param.twoSources ? nullptr : pReader);
    EXPECT_EQ(registerClass, SCM_CLASS_GENERAL);

    EXPECT_EQ(combine(param.m), 1u);
    EXPECT_TRUE(together(pMul, pReader));
    EXPECT_EQ(pMul->dst.regKind, param.twoSources ? SCM_KIND_GENERAL : param.forwardKind);
    EXPECT_EQ(pReader->src[0].regKind, param.forwardKind);
    EXPECT_EQ(pReader->src[1].regKind, param.twoSources ? param.forwardKind : SCM_KIND_GENERAL);
    EXPECT_EQ(usageCount(pMul, r(10)), 0u);  // the reader reads it no longer
    EXPECT_EQ(dag_->nodes[pMul->sched[SCM_SCHED_DAG_NODE_NO]].instCount, 2);
    expectGroupsComputeAlike(1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SingleUseTest,
    ::testing::Values(SourceCase{"static one source", 0, EU_FCMP, pred(kP1), false, SCM_KIND_SFWD},
                      SourceCase{"inter one source", 1, EU_FADD, gpr(r(11)), false, SCM_KIND_FIXED_5},
                      SourceCase{"inter two sources", 1, EU_FADD, gpr(r(11)), true, SCM_KIND_FIXED_5}),
    kqgtest::nameOfWhat<SourceCase>);

struct TwoConsumerCase {
    const char* what;
    uint32_t firstWord;  // the reader in the lower node
    kqgtest::MirOperand firstDst;
    bool firstChosen;
};

class TwoConsumerTest : public DependentCombiningTest, public ::testing::WithParamInterface<TwoConsumerCase> {};

// A product with two readers joins the reader of the lowest node that passes the checks, and
// keeps writing its register for the other.
TEST_P(TwoConsumerTest, LowestPassingNodeIsChosen) {
    inputs();
    MIR_INST_EXC* pMul = op(EU_FMUL, gpr(r(10)), {gpr(r(1)), c(0)});
    MIR_INST_EXC* pFirst = op(GetParam().firstWord, GetParam().firstDst, {gpr(r(10)), gpr(r(3))});
    MIR_INST_EXC* pSecond = op(EU_FCMP, pred(kP2), {gpr(r(10)), gpr(r(4))});
    ASSERT_NO_FATAL_FAILURE(prepare());
    EXPECT_EQ(combine(0), 1u);
    EXPECT_EQ(together(pMul, pFirst), GetParam().firstChosen);
    EXPECT_EQ(together(pMul, pSecond), !GetParam().firstChosen);
    EXPECT_EQ(pMul->dst.regKind, SCM_KIND_GENERAL);
    EXPECT_EQ(usageCount(pMul, r(10)), 1u);  // the reader left outside
    expectGroupsComputeAlike(1);
}

INSTANTIATE_TEST_SUITE_P(Cases, TwoConsumerTest,
                         ::testing::Values(TwoConsumerCase{"lower node passes", EU_FCMP, pred(kP1), true},
                                           TwoConsumerCase{"lower node fails the slot order", EU_FADD, gpr(r(11)),
                                                           false}),
                         kqgtest::nameOfWhat<TwoConsumerCase>);

// A reader that the producer also reaches through another reader is never joined: the node
// in between would have to come both before and after the merged node.
TEST_F(DependentCombiningTest, NoMergeAcrossASecondPath) {
    inputs();
    MIR_INST_EXC* pMul = op(EU_FMUL, gpr(r(10)), {gpr(r(1)), c(0)});
    MIR_INST_EXC* pAdd = op(EU_FADD, gpr(r(11)), {gpr(r(10)), c(1)});
    MIR_INST_EXC* pCompare = op(EU_FCMP, pred(kP1), {gpr(r(10)), gpr(r(11))});
    ASSERT_NO_FATAL_FAILURE(prepare());
    const uint32_t mulNode = pMul->sched[SCM_SCHED_DAG_NODE_NO];
    ASSERT_TRUE(dag_->nodes[mulNode].reachAgain[0] >> pCompare->sched[SCM_SCHED_DAG_NODE_NO] & 1u);
    combine(0);
    EXPECT_FALSE(together(pMul, pCompare));
    EXPECT_FALSE(together(pMul, pAdd));
    EXPECT_EQ(pMul->dst.regKind, SCM_KIND_GENERAL);
}

struct CarriedCase {
    const char* what;
    uint32_t m;  // static or inter
    uint32_t readerWord;
    kqgtest::MirOperand readerDst;
    bool selectBetween;  // a SEL reads the reader's result and feeds the product
};

class CarriedValueTest : public DependentCombiningTest, public ::testing::WithParamInterface<CarriedCase> {};

// In a block that loops to itself, a reader before the product reads what the product left
// on the last run, and nothing else reads it: it is the product's single reader, but never
// joined. Forwarding would hand it this run's value, and with an instruction between them
// the merged node would have to come both before and after it.
TEST_P(CarriedValueTest, AReaderOfTheLastRunsValueIsNotJoined) {
    const CarriedCase& param = GetParam();
    inputs();
    MIR_INST_EXC* pReader = op(param.readerWord, param.readerDst, {gpr(r(10)), gpr(r(3))});
    if (param.selectBetween) {
        op(EU_SEL, gpr(r(12)), {param.readerDst, gpr(r(4)), gpr(r(5))});
    }
    MIR_INST_EXC* pMul = op(EU_FMUL, gpr(r(10)), {gpr(r(param.selectBetween ? 12 : 2)), c(0)});
    MIR_INST_EXC* pBack = bare(EU_B);
    pBack->condCode = 1;
    pBack->src[0].regKind = SCM_KIND_PREDICATE;
    pBack->src[0].regNo = kP2;
    ir_->branch(pBack, pReader);
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_EQ(usageCount(pMul, r(10)), 1u);
    kqgtest::Watchdog watchdog;
    {
        const kqgtest::Watchdog::Watch watch(watchdog, std::string("combining ") + param.what, std::chrono::seconds(60));
        combine(param.m);
    }
    EXPECT_FALSE(together(pMul, pReader));
    EXPECT_EQ(pReader->src[0].regKind, SCM_KIND_GENERAL);
    EXPECT_EQ(pMul->dst.regKind, SCM_KIND_GENERAL);
    EXPECT_EQ(usageCount(pMul, r(10)), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, CarriedValueTest,
                         ::testing::Values(CarriedCase{"static through a select", 0, EU_FCMP, pred(kP1), true},
                                           CarriedCase{"static directly", 0, EU_FCMP, pred(kP1), false},
                                           CarriedCase{"inter directly", 1, EU_FADD, gpr(r(11)), false}),
                         kqgtest::nameOfWhat<CarriedCase>);

// A static chain stops after three merges even when the last consumer has a reader of its own.
TEST_F(DependentCombiningTest, StaticChainStopsAfterThreeMerges) {
    inputs();
    MIR_INST_EXC* pLoad = op(EU_CLD, gpr(r(10)), {{SCM_KIND_CONSTANT, r(0)}});
    MIR_INST_EXC* pMul = op(EU_FMUL, gpr(r(11)), {gpr(r(10)), gpr(r(1))});
    MIR_INST_EXC* pMax = op(EU_MAX, gpr(r(12)), {gpr(r(11)), c(2)});
    MIR_INST_EXC* pSelect = op(EU_SEL, gpr(r(13)), {pred(kqgtest::regs::p0), gpr(r(3)), gpr(r(12))});
    MIR_INST_EXC* pLast = op(EU_MAX, gpr(r(14)), {gpr(r(13)), gpr(r(4))});
    ASSERT_NO_FATAL_FAILURE(prepare());
    EXPECT_EQ(combine(0), 1u);
    EXPECT_TRUE(together(pLoad, pMul));
    EXPECT_TRUE(together(pLoad, pMax));
    EXPECT_TRUE(together(pLoad, pSelect));
    EXPECT_FALSE(together(pLoad, pLast));
    expectGroupsComputeAlike(1);
}

// The live-lanes predicate is read by a SEL and by the end of the shader: the compare that
// writes it is not single-use, so combining never stops it writing it and the kill stays.
TEST_F(DependentCombiningTest, LiveLanesProducerKeepsItsWrite) {
    inputs();
    MIR_INST_EXC* pCompare = op(EU_FCMP, pred(SCM_PRED_LIVE_LANES), {gpr(r(1)), c(0)});
    MIR_INST_EXC* pSelect =
        op(EU_SEL, gpr(r(10)), {pred(kqgtest::regs::p0), gpr(r(3)), pred(SCM_PRED_LIVE_LANES)});
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_EQ(usageCount(pCompare, SCM_PRED_LIVE_LANES, SCM_CLASS_PREDICATE), 2u);  // the SEL and the end
    MIR_INST_EXC* pReader = pSelect;
    uint32_t single = 7, registerClass = 9;
    ASSERT_EQ(scmIsDstInstOnlyHasOneUsage_exc(info(), pCompare, 0, 2, SCM_PRED_LIVE_LANES, &pReader, &single,
                                              &registerClass),
              1);
    EXPECT_EQ(registerClass, SCM_CLASS_PREDICATE);
    EXPECT_EQ(single, 0u);
    EXPECT_EQ(pReader, nullptr);
    scmSetRegisterAllocType_exc(info(), SCM_CLASS_GENERAL);
    combine(2);
    EXPECT_EQ(pCompare->dst.regKind, SCM_KIND_PREDICATE);
    EXPECT_EQ(pCompare->dst.regNo, SCM_PRED_LIVE_LANES);
    EXPECT_GE(usageCount(pCompare, SCM_PRED_LIVE_LANES, SCM_CLASS_PREDICATE), 1u);
    kqgtest::FormedGroupCounts counts;
    EXPECT_EQ(kqgtest::formedGroupFaults(info(), before_, &counts, true), "");
}

struct FoldCase {
    const char* what;
    uint8_t moveSourceSelect;  // channel-select and component bits of the move's source
    uint8_t readSelect;        // ... of the reader's read of the move's result
    uint32_t moveModifier;     // the move's destination modifier (1 saturates)
    bool folded;
};

class MoveFoldTest : public DependentCombiningTest, public ::testing::WithParamInterface<FoldCase> {};

// A single-use move folds into its reader only when both reads are plain and the move
// writes its source unchanged: the reader's source takes the move's source whole, so a
// selected component on either side, or the clamp of a saturating move, would change the
// value read.
TEST_P(MoveFoldTest, MoveFoldsOnlyIntoPlainReads) {
    inputs();
    MIR_INST_EXC* pMove = op(EU_FMOV, gpr(r(10)), {gpr(r(1))});
    MIR_INST_EXC* pAdd = op(EU_FADD, gpr(r(11)), {gpr(r(10)), c(0)});
    pMove->src[0].chanSel = static_cast<uint8_t>(pMove->src[0].chanSel | GetParam().moveSourceSelect);
    pAdd->src[0].chanSel = static_cast<uint8_t>(pAdd->src[0].chanSel | GetParam().readSelect);
    pMove->dst.modifier = GetParam().moveModifier;
    ASSERT_NO_FATAL_FAILURE(prepare());
    combine(2);
    EXPECT_EQ(pMove->opcodeWord == EU_NOP, GetParam().folded);
    EXPECT_EQ(pAdd->src[0].regNo, GetParam().folded ? r(1) : r(10));
}

INSTANTIATE_TEST_SUITE_P(Cases, MoveFoldTest,
                         ::testing::Values(FoldCase{"plain reads", 0, 0, 0, true},
                                           FoldCase{"reader selects a component", 0, 0x40, 0, false},
                                           FoldCase{"move source selects a channel", 0x04, 0, 0, false},
                                           FoldCase{"saturating move", 0, 0, 1, false}),
                         kqgtest::nameOfWhat<FoldCase>);

// A move folded into a move that is then folded into its reader leaves the reader naming
// the first move's source; the reader's group computes what the reader computed after both
// moves.
TEST_F(DependentCombiningTest, MovesFoldedInTurnReadForTheirReader) {
    inputs();
    MIR_INST_EXC* pFirst = op(EU_FMOV, gpr(r(10)), {gpr(r(1))});
    MIR_INST_EXC* pSecond = op(EU_FMOV, gpr(r(11)), {gpr(r(10))});
    op(EU_FADD, gpr(r(12)), {gpr(r(2)), c(0)});
    MIR_INST_EXC* pProduct = op(EU_FMUL, gpr(r(13)), {gpr(r(11)), gpr(r(12))});
    ASSERT_NO_FATAL_FAILURE(prepare());
    combine(2);
    ASSERT_EQ(pFirst->opcodeWord, EU_NOP);
    ASSERT_EQ(pSecond->opcodeWord, EU_NOP);
    ASSERT_EQ(pProduct->src[0].regNo, r(1));
    expectGroupsComputeAlike(1);
}

// Random blocks of the operations combining joins (products, sums, POST operations, compares
// into predicates, selects, moves) over the inputs, a few results and immediates: the groups
// that dependent combining forms pass the combiner's checks and compute what their members
// computed, also broken again.
class RandomBlockTest : public DependentCombiningTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    void randomBlock(uint32_t seed, uint32_t count) {
        std::mt19937 rng(seed);
        const auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
        std::vector<uint32_t> written = {r(1), r(2), r(3), r(4)};
        const auto reg = [&]() { return gpr(written[pick(static_cast<uint32_t>(written.size()))]); };
        const auto second = [&]() { return pick(3) == 0 ? c(pick(4)) : reg(); };
        for (uint32_t i = 0; i < count; ++i) {
            const kqgtest::MirOperand dst = gpr(r(10 + pick(6)));
            const uint32_t kind = pick(8);
            if (kind == 0) {
                op(EU_FCMP, pred(pick(2) == 0 ? kP1 : kP2), {reg(), second()});
                continue;
            }
            if (kind == 1) {
                op(EU_SEL, dst, {pred(kqgtest::regs::p0), reg(), pick(2) == 0 ? pred(kP1) : reg()});
            } else {
                const uint32_t words[] = {EU_FMUL, EU_FADD, EU_MAX, EU_MIN, EU_FMOV, EU_FMUL};
                const uint32_t word = words[kind - 2];
                if (word == EU_FMOV) {
                    op(word, dst, {reg()});
                } else {
                    op(word, dst, {reg(), second()});
                }
            }
            written.push_back(dst.reg);
        }
    }
};

TEST_P(RandomBlockTest, FormedGroupsComputeWhatTheirMembersComputed) {
    inputs();
    randomBlock(GetParam(), 12);
    ASSERT_NO_FATAL_FAILURE(prepare());
    const std::string listing = printedMir();
    combine(2);
    kqgtest::FormedGroupCounts counts;
    EXPECT_EQ(kqgtest::formedGroupFaults(info(), before_, &counts, true), "")
        << listing << "after combining and breaking:\n"
        << printedMir();
    EXPECT_EQ(counts.notRun, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomBlockTest, ::testing::Range(1u, 61u), kqgtest::seedName);

}  // namespace
}  // namespace dependent_combining_test
