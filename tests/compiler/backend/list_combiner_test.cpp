#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "compiler/backend/list_combiner.h"
#include "compiler/backend/list_scheduler.h"
#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/support/block_dag_fixture.h"
#include "compiler/support/dataflow_fixture.h"

namespace list_combiner_test {
namespace {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::pred;
using kqgtest::IrProgram;
using namespace kqgtest::regs;

class ListCombineSetTest : public kqgtest::DataflowTablesTest {
protected:
    void TearDown() override {
        scmDestroyCombineSet_exc(info(), &set_);
        DataflowTablesTest::TearDown();
    }

    COMBINE_SET_EXC set_{};
};

TEST_F(ListCombineSetTest, FreedRecordsAreReusedBeforeTheSetGrows) {
    ASSERT_EQ(scmInitCombineSet_exc(info(), &set_), SCM_STATUS_SUCCESS);
    EXPECT_EQ(set_.combosCapacity, 64u);
    EXPECT_EQ(set_.combosUsed, 0u);
    for (uint32_t i = 0; i < 64; ++i) {
        ASSERT_EQ(scmGetNewCombine_exc(info(), &set_), i);
        EXPECT_EQ(set_.combos[i].free, 0u);
        set_.combos[i].count = 3;
    }
    scmFreeCombine_exc(&set_.combos[5]);
    scmFreeCombine_exc(&set_.combos[2]);
    EXPECT_EQ(scmGetNewCombine_exc(info(), &set_), 2u);
    EXPECT_EQ(scmGetNewCombine_exc(info(), &set_), 5u);
    EXPECT_EQ(set_.combos[5].count, 0u);  // handed out zeroed
    EXPECT_EQ(set_.combos[5].index, 5u);
    EXPECT_EQ(set_.combosCapacity, 64u);
    EXPECT_EQ(scmGetNewCombine_exc(info(), &set_), 64u);
    EXPECT_EQ(set_.combosCapacity, 128u);
    EXPECT_EQ(set_.combos[63].count, 3u);  // kept through the growth
    EXPECT_EQ(set_.combos[100].free, 1u);
    scmDestroyCombineSet_exc(info(), &set_);
    EXPECT_EQ(set_.combos, nullptr);
    EXPECT_EQ(set_.combosUsed, 0u);
    EXPECT_EQ(set_.combosCapacity, 0u);
}

// A growth that fails is told apart from record 0 and leaves the set as it was.
TEST_F(ListCombineSetTest, AFailedGrowthIsReportedDistinctly) {
    allocator_.failAt(1);
    EXPECT_EQ(scmInitCombineSet_exc(info(), &set_), SCM_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(set_.combos, nullptr);
    allocator_.failAt(0);
    ASSERT_EQ(scmInitCombineSet_exc(info(), &set_), SCM_STATUS_SUCCESS);
    for (uint32_t i = 0; i < 64; ++i) {
        ASSERT_EQ(scmGetNewCombine_exc(info(), &set_), i);
    }
    COMBINE_EXC* pBefore = set_.combos;
    allocator_.failAt(1);
    EXPECT_EQ(scmGetNewCombine_exc(info(), &set_), SCM_NONE);
    EXPECT_EQ(set_.combos, pBefore);
    EXPECT_EQ(set_.combosUsed, 64u);
    EXPECT_EQ(set_.combosCapacity, 64u);
    allocator_.failAt(0);
    EXPECT_EQ(scmGetNewCombine_exc(info(), &set_), 64u);
}

TEST(ListCombinerOpcodeTest, MultiplyAccumulateForms) {
    const std::pair<uint32_t, int> cases[] = {
        {EU_FMAC, 1}, {EU_IMAC24, 1}, {EU_IMAC16I, 1}, {0x80070500, 1}, {0x80070883, 1}, {0x80070c82, 1},
        {EU_FADD, 0}, {EU_IMUL24, 0}, {EU_FMAD, 0},    {EU_MAX, 0},
    };
    for (const auto& [word, mac] : cases) {
        EXPECT_EQ(INST_IS_MAC(word), mac) << std::hex << word;
    }
}

class ComboReadinessTest : public kqgtest::BlockDagTest {
protected:
    void TearDown() override {
        scmDestroyCombineSet_exc(info(), &set_);
        BlockDagTest::TearDown();
    }

    COMBINE_SET_EXC set_{};
};

// FADD and MAX combined; the MAX also reads the FMOV outside the combination.
TEST_F(ComboReadinessTest, ACombinationWaitsForItsMembersOutsidePredecessorsAndReadyCycles) {
    emit(*ir_, EU_FMOV, gpr(r0), {imm(1)});
    MIR_INST_EXC* pAdd = emit(*ir_, EU_FADD, gpr(r1), {gpr(r0), gpr(r0)});
    MIR_INST_EXC* pMax = emit(*ir_, EU_MAX, gpr(r2), {gpr(r1), gpr(r0)});
    emit(*ir_, EU_FMOV, gpr(r8), {imm(2)});
    analyse();
    ASSERT_EQ(build(), SCM_STATUS_SUCCESS);
    ASSERT_EQ(scmInitCombineSet_exc(info(), &set_), SCM_STATUS_SUCCESS);
    const uint32_t index = scmGetNewCombine_exc(info(), &set_);
    ASSERT_EQ(index, 0u);
    set_.combos[index].count = 2;
    set_.combos[index].insts[0] = pAdd;
    set_.combos[index].insts[1] = pMax;
    pAdd->sched[SCM_SCHED_COMBINE_INDEX] = pMax->sched[SCM_SCHED_COMBINE_INDEX] = index;
    ASSERT_EQ(dag_->nodes[2].pendingPreds, 2u);

    EXPECT_EQ(scmCheckComboReadyForSchedule_exc(dag_, 3, &set_, 0), 1);  // in no combination
    EXPECT_EQ(scmCheckComboReadyForSchedule_exc(dag_, 1, &set_, 100), 0);  // the FMOV is pending
    // The FMOV issues at cycle 0: both members are free of it from cycle 8.
    dag_->nodes[0].insts[0] = nullptr;
    dag_->nodes[1].pendingPreds = 0;
    dag_->nodes[2].pendingPreds = 1;
    dag_->nodes[1].readyCycle = dag_->nodes[2].readyCycle = 8;
    EXPECT_EQ(scmCheckComboReadyForSchedule_exc(dag_, 1, &set_, 7), 0);
    EXPECT_EQ(scmCheckComboReadyForSchedule_exc(dag_, 2, &set_, 8), 1);
    // The FADD issues: the MAX no longer waits for it.
    dag_->nodes[1].insts[0] = nullptr;
    dag_->nodes[2].pendingPreds = 0;
    EXPECT_EQ(scmCheckComboReadyForSchedule_exc(dag_, 2, &set_, 8), 1);
    dag_->nodes[2].pendingPreds = 1;  // a predecessor outside that has not issued
    EXPECT_EQ(scmCheckComboReadyForSchedule_exc(dag_, 2, &set_, 8), 0);
    // A freed record holds nothing back.
    scmFreeCombine_exc(&set_.combos[index]);
    EXPECT_EQ(scmCheckComboReadyForSchedule_exc(dag_, 2, &set_, 0), 1);
}

// ---- combining ---------------------------------------------------------------------------------

constexpr uint32_t rA = scmRegNo(10, 0);
constexpr uint32_t rB = scmRegNo(11, 0);
constexpr uint32_t rC = scmRegNo(12, 0);
constexpr uint32_t rD = scmRegNo(13, 0);
constexpr uint32_t rE = scmRegNo(14, 0);
constexpr uint32_t rF = scmRegNo(15, 0);

// A sample of its address register's first channel into four channels.
MIR_INST_EXC* sampled(MIR_INST_EXC* p) {
    p->sampleMask = 0xF;
    scmSetMirFlagField(p, SCM_MIRF_CHANNEL_MASK, 4, 0x1);
    return p;
}

using Insts = std::vector<MIR_INST_EXC*>;

class ListCombiningTest : public kqgtest::BlockDagTest {
protected:
    void TearDown() override {
        scmDestroyCombineSet_exc(info(), &set_);
        BlockDagTest::TearDown();
    }

    // Registers r0 (one channel) and r1 (four) written first: a read that no write reaches
    // would read a predefined constant instead.
    void inputs() {
        op(EU_FMOV, gpr(r0), {imm(1)});
        op(EU_FMOV, gpr(r1), {imm(2)}, 3);
    }
    // The tables, the first real block's DAG with its reachability, and its combinations.
    void prepare() {
        analyse();
        ASSERT_EQ(build(), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmDagComputeNodeTransitive_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmInitCombine_exc(info(), 0, SCM_BLOCK_FIRST_REAL, dag_, &set_), SCM_STATUS_SUCCESS);
    }
    COMBINE_EXC* open(MIR_INST_EXC* pInst) {
        return scmCombineAddInst_exc(info(), dag_, &set_, SCM_NONE, pInst, SCM_NONE, 0, 0, 0, SCM_NONE, nullptr,
                                     nullptr);
    }
    // The instruction (or its combination) joins the target; null target: nothing.
    COMBINE_EXC* join(COMBINE_EXC* pTarget, MIR_INST_EXC* pInst, uint32_t forwarded = SCM_NONE, int forward = 0,
                      int sole = 0, uint32_t position = SCM_NONE) {
        return scmCombineAddInst_exc(info(), dag_, &set_, pTarget->index, pInst, forwarded, 0, forward, sole, position,
                                     nullptr, nullptr);
    }
    static Insts members(const COMBINE_EXC* pCombine) { return Insts(pCombine->insts, pCombine->insts + pCombine->count); }
    // The members as their group links chain them from the first.
    static Insts chain(MIR_INST_EXC* pFirst) {
        Insts insts{pFirst};
        while (scmMirFlag(insts.back(), SCM_MIRF_BUNDLE) && insts.size() < 8) {
            insts.push_back(insts.back()->partner);
        }
        EXPECT_EQ(insts.back()->partner, nullptr);
        return insts;
    }
    // The kinds of the edges from one node to another.
    std::vector<uint32_t> edges(uint32_t from, uint32_t to) const {
        std::vector<uint32_t> kinds;
        for (const DAG_EDGE_EXC_tag* e = dag_->nodes[from].succEdges; e != nullptr; e = e->nextSucc) {
            if (e->toNode == to) {
                kinds.push_back(e->kind);
                EXPECT_EQ(e->kind == SCM_CONFLICT_SEQUENCING, e->latency == 0 && e->regType == CONFLICT_REG_ORDER);
            }
        }
        return kinds;
    }
    bool isRoot(uint32_t node) const {
        return std::find(dag_->roots, dag_->roots + dag_->rootCount, node) != dag_->roots + dag_->rootCount;
    }

    COMBINE_SET_EXC set_{};
};

// An FADD whose only reader is the next MAX: one combination (ALU, POST), the MAX reading
// the FADD's result from the stage before (kind 18) and the FADD's register write dropped;
// the record counts what is left and runs under the MAX's predicate.
TEST_F(ListCombiningTest, TheOnlyReaderTakesTheResultFromTheStageBefore) {
    inputs();
    MIR_INST_EXC* pAdd = op(EU_FADD, gpr(r1), {gpr(r0), gpr(r0)});
    MIR_INST_EXC* pMax = op(EU_MAX, gpr(r2), {gpr(r1), gpr(r0)});
    predicate(pMax, p0, true);
    prepare();
    COMBINE_EXC* pCombine = open(pAdd);
    ASSERT_NE(pCombine, nullptr);
    EXPECT_EQ(open(pAdd), pCombine);  // its own combination
    ASSERT_EQ(join(pCombine, pMax, r1, 1, 1), pCombine);
    EXPECT_EQ(members(pCombine), (Insts{pAdd, pMax}));
    EXPECT_EQ(chain(pAdd), (Insts{pAdd, pMax}));
    EXPECT_EQ(pMax->src[0].regKind, SCM_KIND_SFWD);
    EXPECT_EQ(pMax->src[0].savedRegType, SCM_KIND_GENERAL);
    EXPECT_EQ(pMax->src[1].regKind, SCM_KIND_GENERAL);
    EXPECT_EQ(pAdd->dst.regKind, SCM_KIND_SFWD);
    EXPECT_TRUE(scmMirFlag(pAdd, SCM_MIRF_COMBO_END));
    EXPECT_FALSE(scmMirFlag(pMax, SCM_MIRF_COMBO_END));
    EXPECT_EQ(pAdd->sched[SCM_SCHED_COMBINE_INDEX], pCombine->index);
    EXPECT_EQ(pMax->sched[SCM_SCHED_COMBINE_INDEX], pCombine->index);
    EXPECT_EQ(pCombine->regReads, 3u);  // r0 twice by the FADD, once by the MAX
    EXPECT_EQ(pCombine->regWrites, 1u);
    EXPECT_EQ(pCombine->stage2Reads, 3u);
    EXPECT_EQ(pCombine->stageCount, 1u);
    EXPECT_EQ(pCombine->stages[0], SCM_STAGE_SLOT);
    EXPECT_EQ(pCombine->predReg, p0);  // the predicate of its first predicated member
    EXPECT_EQ(pCombine->predCond, 1u);
    EXPECT_EQ(join(pCombine, pMax), nullptr);  // one combination already
}

// The kind a forwarded value is read as when the caller leaves it open, and whether the
// writer keeps its register.
TEST_F(ListCombiningTest, TheForwardingKindFollowsWhatProducesTheValue) {
    inputs();
    struct Case {
        const char* name;
        MIR_INST_EXC* pProducer;
        MIR_INST_EXC* pReader;
        int forward;
        int sole;
        uint32_t readerKind;
        uint32_t writerKind;
    };
    MIR_INST_EXC* pAdd1 = op(EU_FADD, gpr(rA), {gpr(r0), gpr(r0)});
    MIR_INST_EXC* pMax1 = op(EU_MAX, gpr(r2), {gpr(r0), gpr(rA)});
    MIR_INST_EXC* pAdd2 = op(EU_FADD, gpr(rB), {gpr(r0), gpr(r0)});
    MIR_INST_EXC* pMax2 = op(EU_MAX, gpr(r3), {gpr(rB), gpr(r0)});
    MIR_INST_EXC* pLoad = op(EU_CLD, gpr(rC), {{SCM_KIND_CONSTANT, 0}});
    MIR_INST_EXC* pMul = op(EU_FMUL, gpr(r4), {gpr(rC), gpr(r0)});
    MIR_INST_EXC* pSample = sampled(op(EU_SAMP, gpr(rD), {gpr(r1)}, 3));
    MIR_INST_EXC* pAdd3 = op(EU_FADD, gpr(r8), {gpr(rD), gpr(r0)});
    MIR_INST_EXC* pAdd4 = op(EU_FADD, gpr(rE), {gpr(r0), gpr(r0)});
    MIR_INST_EXC* pMul2 = op(EU_FMUL, gpr(rF), {gpr(rE), gpr(rE)});
    prepare();
    const Case cases[] = {
        {"from the stage before, the only reader", pAdd1, pMax1, 1, 1, SCM_KIND_SFWD, SCM_KIND_SFWD},
        {"from the stage before, other readers", pAdd2, pMax2, 1, 0, SCM_KIND_SFWD, SCM_KIND_GENERAL},
        {"from a constant load", pLoad, pMul, 0, 1, SCM_KIND_BYPASS, SCM_KIND_BYPASS},
        {"from a sample", pSample, pAdd3, 0, 1, SCM_KIND_OPB, SCM_KIND_OPB},
        {"from any other member", pAdd4, pMul2, 0, 0, SCM_KIND_FIXED_5, SCM_KIND_GENERAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        COMBINE_EXC* pCombine = open(c.pProducer);
        ASSERT_NE(pCombine, nullptr);
        ASSERT_EQ(join(pCombine, c.pReader, c.pProducer->dst.regNo, c.forward, c.sole), pCombine);
        EXPECT_EQ(members(pCombine), (Insts{c.pProducer, c.pReader}));
        for (uint32_t s = 0; s < 2; ++s) {
            const bool forwarded = c.pReader->src[s].regNo == c.pProducer->dst.regNo;
            EXPECT_EQ(c.pReader->src[s].regKind, forwarded ? c.readerKind : SCM_KIND_GENERAL) << "source " << s;
        }
        EXPECT_EQ(c.pProducer->dst.regKind, c.writerKind);
        EXPECT_TRUE(scmMirFlag(c.pProducer, SCM_MIRF_COMBO_END));
    }
    EXPECT_EQ(pMul2->src[0].regKind, SCM_KIND_FIXED_5);  // both reads of the register
    EXPECT_EQ(pMul2->src[1].regKind, SCM_KIND_FIXED_5);
}

// Members keep the stage order PREALU, ALU, POST, BR whatever order they join in (SEL is a
// BR member, ending the combination like a branch); a fifth member is refused and changes
// nothing; a bypass load goes before its reader; a joining combination brings its members
// and its record is freed; more than three stages are refused.
TEST_F(ListCombiningTest, MembersKeepTheStageOrderAndTheLimits) {
    inputs();
    MIR_INST_EXC* pImm = op(EU_MOVIMM, gpr(rA), {imm(1)});
    MIR_INST_EXC* pAdd = op(EU_FADD, gpr(rB), {gpr(r0), gpr(r0)});
    MIR_INST_EXC* pSel = op(EU_SEL, gpr(rC), {gpr(r0), gpr(r1), pred(p0)});
    MIR_INST_EXC* pMax = op(EU_MAX, gpr(rD), {gpr(rB), gpr(rA)});
    MIR_INST_EXC* pFifth = op(EU_FMOV, gpr(rE), {imm(2)});
    MIR_INST_EXC* pLoad = op(EU_CLD, gpr(rF), {{SCM_KIND_CONSTANT, 0}});
    MIR_INST_EXC* pMul = op(EU_FMUL, gpr(r2), {gpr(rF), gpr(r0)});
    MIR_INST_EXC* pSample = sampled(op(EU_SAMP, gpr(r4), {gpr(r1)}, 3));
    MIR_INST_EXC* pRcp = op(EU_RCP, gpr(r3), {gpr(r0)});
    MIR_INST_EXC* pSample2 = sampled(op(EU_SAMP, gpr(r8), {gpr(r1)}, 3));
    prepare();
    EXPECT_EQ(scmMirStaticType(pSel), SCM_COMBINE_BR);
    COMBINE_EXC* pCombine = open(pAdd);
    ASSERT_EQ(join(pCombine, pSel), pCombine);
    ASSERT_EQ(join(pCombine, pMax, rB, 1, 1), pCombine);
    ASSERT_EQ(join(pCombine, pImm, SCM_NONE, 0, 0, 0), pCombine);
    EXPECT_EQ(members(pCombine), (Insts{pImm, pAdd, pMax, pSel}));
    EXPECT_EQ(chain(pImm), (Insts{pImm, pAdd, pMax, pSel}));
    EXPECT_EQ(join(pCombine, pFifth), nullptr);
    EXPECT_EQ(pCombine->count, 4u);
    EXPECT_EQ(pFifth->sched[SCM_SCHED_COMBINE_INDEX], SCM_NONE);
    EXPECT_FALSE(scmMirFlag(pSel, SCM_MIRF_BUNDLE));

    COMBINE_EXC* pReader = open(pMul);
    COMBINE_EXC* pBypass = open(pLoad);
    const uint32_t loadIndex = pBypass->index;
    ASSERT_EQ(join(pReader, pLoad), pReader);
    EXPECT_EQ(members(pReader), (Insts{pLoad, pMul}));
    EXPECT_EQ(set_.combos[loadIndex].free, 1u);
    EXPECT_EQ(pLoad->sched[SCM_SCHED_COMBINE_INDEX], pReader->index);

    COMBINE_EXC* pStages = open(pSample);
    ASSERT_EQ(join(pStages, pRcp), pStages);
    ASSERT_EQ(join(pStages, pFifth), pStages);
    EXPECT_EQ(pStages->stageCount, 3u);
    EXPECT_EQ(join(pStages, pSample2), nullptr);
    EXPECT_EQ(members(pStages), (Insts{pSample, pRcp, pFifth}));
}

// A combination becomes one unit: what precedes one member precedes the other (the FMOV
// feeding the FADD now also goes before the independent FMOV, which is no root any more),
// what follows one follows the other; no edge where a path exists already (the FADD read
// by both members).
TEST_F(ListCombiningTest, ACombinationBecomesOneUnitOfTheDag) {
    op(EU_FMOV, gpr(r0), {imm(1)});
    MIR_INST_EXC* pAdd = op(EU_FADD, gpr(r1), {gpr(r0), gpr(r0)});
    MIR_INST_EXC* pMove = op(EU_FMOV, gpr(rA), {imm(2)});
    op(EU_FMUL, gpr(r2), {gpr(r1), gpr(r1)});
    op(EU_FADD, gpr(r3), {gpr(r1), gpr(rA)});
    prepare();
    ASSERT_TRUE(isRoot(2));
    COMBINE_EXC* pCombine = open(pAdd);
    ASSERT_EQ(join(pCombine, pMove), pCombine);
    const int32_t edgesBefore = dag_->edgeCount;
    ASSERT_EQ(scmUpdateNodeTransitive(info(), dag_, pCombine), SCM_STATUS_SUCCESS);
    const std::vector<uint32_t> sequencing{SCM_CONFLICT_SEQUENCING};
    const std::vector<uint32_t> read{SCM_CONFLICT_RAW};
    EXPECT_EQ(edges(0, 2), sequencing);
    EXPECT_EQ(edges(2, 3), sequencing);
    EXPECT_EQ(edges(1, 4), read);
    EXPECT_EQ(edges(2, 4), read);
    EXPECT_TRUE(edges(1, 2).empty());
    EXPECT_TRUE(edges(2, 1).empty());
    EXPECT_EQ(dag_->edgeCount, edgesBefore + 2);
    EXPECT_FALSE(isRoot(2));
    EXPECT_EQ(dag_->nodes[2].pendingPreds, 1u);
    EXPECT_TRUE((dag_->nodes[0].reach[0] >> 2) & 1);
    EXPECT_TRUE((dag_->nodes[2].reach[0] >> 3) & 1);
    ASSERT_EQ(scmUpdateNodeTransitive(info(), dag_, pCombine), SCM_STATUS_SUCCESS);
    EXPECT_EQ(dag_->edgeCount, edgesBefore + 2);  // nothing more to tie
}

// A member of DR pass 0 joining one of pass 1 is raised, and so is what follows it: the
// FMUL reading it, and the sample reading the FMUL one pass further.
TEST_F(ListCombiningTest, AJoiningMemberRaisesTheDrPassesBelowIt) {
    inputs();
    MIR_INST_EXC* pSample = sampled(op(EU_SAMP, gpr(r4), {gpr(r1)}, 3));
    MIR_INST_EXC* pAdd = op(EU_FADD, gpr(r8), {gpr(r4), gpr(r4)});
    MIR_INST_EXC* pMove = op(EU_FMOV, gpr(rA), {imm(1)});
    MIR_INST_EXC* pMul = op(EU_FMUL, gpr(rB), {gpr(rA), gpr(rA)});
    MIR_INST_EXC* pSample2 = sampled(op(EU_SAMP, gpr(rC), {gpr(rB)}, 3));
    MIR_INST_EXC* pOther = op(EU_FMOV, gpr(rD), {imm(2)});
    prepare();
    const auto passes = [&] {
        std::vector<uint32_t> dr;
        for (const MIR_INST_EXC* p : {pSample, pAdd, pMove, pMul, pSample2, pOther}) {
            dr.push_back(p->sched[SCM_SCHED_DR_PASS]);
        }
        return dr;
    };
    ASSERT_EQ(passes(), (std::vector<uint32_t>{1, 1, 0, 0, 1, 0}));
    COMBINE_EXC* pCombine = open(pAdd);
    uint32_t changed = 0;
    uint32_t highest = 1;
    ASSERT_EQ(scmCombineAddInst_exc(info(), dag_, &set_, pCombine->index, pMove, SCM_NONE, 0, 0, 0, SCM_NONE,
                                    &changed, &highest),
              pCombine);
    EXPECT_EQ(passes(), (std::vector<uint32_t>{1, 1, 1, 1, 2, 0}));
    EXPECT_EQ(changed, 1u);
    EXPECT_EQ(highest, 2u);
    // Nothing to repair: nothing changes.
    changed = 0;
    scmUpdateDRPassForCombine_exc(info(), dag_, &set_, pCombine, &changed, &highest);
    EXPECT_EQ(changed, 0u);
    EXPECT_EQ(passes(), (std::vector<uint32_t>{1, 1, 1, 1, 2, 0}));
}

// The groups fixed before make combinations: a constant load handing its value on through
// CC opens a stage of its own; a group with a member that cannot be combined (SETA) makes
// none; an EMITCLR of one channel cannot open a combination, one of four can.
TEST_F(ListCombiningTest, GroupsFixedBeforeBecomeCombinations) {
    inputs();
    MIR_INST_EXC* pLoad = op(EU_CLD, {SCM_KIND_BYPASS, 0}, {{SCM_KIND_CONSTANT, 0}});
    MIR_INST_EXC* pMul = op(EU_FMUL, gpr(r2), {{SCM_KIND_BYPASS, 0}, gpr(r0)});
    MIR_INST_EXC* pSet = op(EU_SETA, gpr(rA), {gpr(r0)});
    MIR_INST_EXC* pAdd = op(EU_FADD, gpr(r1), {gpr(r0), gpr(r0)});
    MIR_INST_EXC* pClear = op(EU_EMITCLR, {kNullKind, 0}, {gpr(r0)});
    ir_->bundle({pLoad, pMul});
    ir_->bundle({pSet, pAdd});
    prepare();
    ASSERT_NE(pLoad->sched[SCM_SCHED_COMBINE_INDEX], SCM_NONE);
    const COMBINE_EXC& c = set_.combos[pLoad->sched[SCM_SCHED_COMBINE_INDEX]];
    EXPECT_EQ(members(&c), (Insts{pLoad, pMul}));
    EXPECT_EQ(c.stageCount, 2u);
    EXPECT_EQ(c.stages[0], SCM_STAGE_BYPASS_LOAD);
    EXPECT_EQ(c.stages[1], SCM_STAGE_SLOT);
    EXPECT_EQ(scmMirStaticType(pLoad), SCM_COMBINE_BYPMOV);
    EXPECT_EQ(scmMirStaticType(pMul), SCM_COMBINE_ALU);
    const uint32_t setIndex = pSet->sched[SCM_SCHED_COMBINE_INDEX];
    EXPECT_TRUE(setIndex == SCM_NONE || set_.combos[setIndex].free == 1);
    const uint32_t index = scmGetNewCombine_exc(info(), &set_);
    EXPECT_EQ(scmInitCombo_exc(info(), &set_, index, pClear), 0);
    pClear->repeatNo = 3;
    EXPECT_EQ(scmInitCombo_exc(info(), &set_, index, pClear), 1);
    EXPECT_EQ(members(&set_.combos[index]), (Insts{pClear}));
    EXPECT_EQ(set_.combos[index].stages[0], SCM_STAGE_LONG);
}

// ---- the block combiner and independent combining ----------------------------------------------

constexpr uint64_t kCombiningPass = 1ull << 40;

class BlockCombinerTest : public ListCombiningTest {
protected:
    // Registers r0 and r1 from a transcendental, which opens no ALU word of its own.
    void transcendentalInputs() {
        op(EU_RCP, gpr(r0), {imm(1)});
        op(EU_RCP, gpr(r1), {imm(2)});
    }
    void prepareBlock() {
        analyse();
        ASSERT_EQ(build(), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmDagComputeNodeTransitive_exc(0, SCM_BLOCK_FIRST_REAL, dag_), SCM_STATUS_SUCCESS);
    }
    int combine() { return scmCombineInstructions_exc(info(), 0, SCM_BLOCK_FIRST_REAL, dag_, &set_); }
    // The live record that holds the instruction, or null.
    const COMBINE_EXC* recordOf(const MIR_INST_EXC* pInst) const {
        const uint32_t index = pInst->sched[SCM_SCHED_COMBINE_INDEX];
        if (index >= set_.combosUsed || set_.combos[index].free != 0) {
            return nullptr;
        }
        const Insts held = members(&set_.combos[index]);
        return std::find(held.begin(), held.end(), pInst) != held.end() ? &set_.combos[index] : nullptr;
    }
    // Whether b is the member right after a in one combination.
    bool followsInCombination(const MIR_INST_EXC* pA, const MIR_INST_EXC* pB) const {
        const COMBINE_EXC* pCombine = recordOf(pA);
        return pCombine != nullptr && pCombine == recordOf(pB) && scmMirFlag(pA, SCM_MIRF_BUNDLE) &&
               pA->partner == pB;
    }
};

// The only reader of a FADD takes the result from the stage before and the FADD's write
// is dropped; a FADD read twice joins one reader (the lowest) and keeps its write for the
// other, which reads the register and stays out of the combination. Without the pass bits
// nothing is combined.
TEST_F(BlockCombinerTest, TheOnlyReaderForwardsAndAResultReadTwiceIsCombinedOnce) {
    transcendentalInputs();
    MIR_INST_EXC* pAdd1 = op(EU_FADD, gpr(rA), {gpr(r0), gpr(r0)});
    MIR_INST_EXC* pMax1 = op(EU_MAX, gpr(rB), {gpr(rA), gpr(r1)});
    MIR_INST_EXC* pAdd2 = op(EU_FADD, gpr(rC), {gpr(r0), gpr(r0)});
    MIR_INST_EXC* pMax2 = op(EU_MAX, gpr(rD), {gpr(rC), gpr(r1)});
    MIR_INST_EXC* pMin = op(EU_MIN, gpr(rE), {gpr(rC), gpr(r1)});
    prepareBlock();
    info()->passMask &= ~(kCombiningPass | (1ull << 49));
    ASSERT_EQ(combine(), SCM_STATUS_SUCCESS);
    EXPECT_EQ(set_.combos, nullptr);
    EXPECT_EQ(pMax1->src[0].regKind, SCM_KIND_GENERAL);

    info()->passMask |= kCombiningPass;
    ASSERT_EQ(combine(), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(followsInCombination(pAdd1, pMax1));
    EXPECT_EQ(pMax1->src[0].regKind, SCM_KIND_SFWD);
    EXPECT_EQ(pAdd1->dst.regKind, SCM_KIND_SFWD);  // the write dropped

    EXPECT_TRUE(followsInCombination(pAdd2, pMax2));
    EXPECT_EQ(pMax2->src[0].regKind, SCM_KIND_SFWD);
    EXPECT_EQ(pAdd2->dst.regKind, SCM_KIND_GENERAL);  // the MIN still reads it
    EXPECT_EQ(pMin->src[0].regKind, SCM_KIND_GENERAL);
    EXPECT_NE(recordOf(pMin), recordOf(pAdd2));
    // Each combination is one unit: the members' outside predecessors precede them all.
    const uint32_t addNode = pAdd2->sched[SCM_SCHED_DAG_NODE_NO];
    const uint32_t maxNode = pMax2->sched[SCM_SCHED_DAG_NODE_NO];
    for (uint32_t n = 0; n < dag_->nodeCount; ++n) {
        if (n != addNode && n != maxNode && ((dag_->nodes[n].reach[0] >> addNode) & 1)) {
            EXPECT_TRUE((dag_->nodes[n].reach[0] >> maxNode) & 1) << "node " << n;
        }
    }
    // The census was taken again: every instruction counted once.
    int32_t counted = 0;
    for (uint32_t pass = 0; pass <= dag_->drPassCount; ++pass) {
        counted += dag_->passPlainNodes[pass] + dag_->passWaitingNodes[pass];
    }
    EXPECT_EQ(counted, static_cast<int32_t>(dag_->nodeCount));
}

// Two instructions tied through one outside (the compare reads what the RSQ makes of the
// PREALU's result) cannot be one combination: made one unit, it would wait for itself.
TEST_F(BlockCombinerTest, MembersTiedThroughAnOutsideInstructionAreNotJoined) {
    MIR_INST_EXC* pImm = op(EU_MOVIMM, gpr(rA), {imm(1)});
    op(EU_RSQ, gpr(rB), {gpr(rA)});
    MIR_INST_EXC* pCmp = op(EU_FCMP, pred(p0), {gpr(rB), imm(2)});
    MIR_INST_EXC* pCmp2 = op(EU_FCMP, pred(p0 + 1), {gpr(r0), imm(2)});
    prepareBlock();
    ASSERT_EQ(scmInitCombine_exc(info(), 0, SCM_BLOCK_FIRST_REAL, dag_, &set_), SCM_STATUS_SUCCESS);
    const int32_t edgesBefore = dag_->edgeCount;
    EXPECT_EQ(scmCheckIndependentInstructionToCombine_exc(info(), dag_, &set_, 0, 2, 0, 1), 0);
    EXPECT_EQ(recordOf(pImm), nullptr);
    EXPECT_EQ(recordOf(pCmp), nullptr);
    EXPECT_EQ(dag_->edgeCount, edgesBefore);
    // The same pair without the tie joins.
    EXPECT_EQ(scmCheckIndependentInstructionToCombine_exc(info(), dag_, &set_, 0, 3, 0, 1), 1);
    EXPECT_TRUE(followsInCombination(pImm, pCmp2));
}

// Independent combining of one cycle: the candidates new in the cycle are gathered; a
// register-writing PREALU and a compare writing a predicate fit one word (in that order
// only); the FADD of the cycle before reads too much to join either. The combination is
// then one unit of the DAG: the input transcendental the compare waits for precedes the
// PREALU as well.
TEST_F(BlockCombinerTest, CandidatesOfOneCycleJoinWhenTheWordHasRoom) {
    op(EU_RCP, gpr(r0), {imm(1)});
    MIR_INST_EXC* pOld = op(EU_FADD, gpr(rB), {gpr(r0), gpr(r0)});
    MIR_INST_EXC* pImm = op(EU_MOVIMM, gpr(rA), {imm(1)});
    MIR_INST_EXC* pCmp = op(EU_FCMP, pred(p0), {gpr(r0), imm(2)});
    prepareBlock();
    ASSERT_EQ(scmInitCombine_exc(info(), 0, SCM_BLOCK_FIRST_REAL, dag_, &set_), SCM_STATUS_SUCCESS);
    const uint32_t oldNode = 1, immNode = 2, cmpNode = 3;
    ASSERT_EQ(dag_->nodes[cmpNode].insts[0], pCmp);
    const auto candidates = [&](std::initializer_list<uint32_t> now, std::initializer_list<uint32_t> before) {
        dag_->noStallRootCount = 0;
        for (uint32_t n : now) {
            dag_->noStallRoots[dag_->noStallRootCount++] = n;
        }
        dag_->savedNoStallRootCount = 0;
        for (uint32_t n : before) {
            dag_->savedNoStallRoots[dag_->savedNoStallRootCount++] = n;
        }
    };
    // The wrong order is refused and leaves nothing behind.
    EXPECT_EQ(scmCheckIndependentInstructionToCombine_exc(info(), dag_, &set_, cmpNode, immNode, 0, 1), 0);
    EXPECT_EQ(recordOf(pCmp), nullptr);
    EXPECT_EQ(recordOf(pImm), nullptr);

    candidates({oldNode, immNode, cmpNode}, {oldNode});
    info()->passMask &= ~(kCombiningPass | (1ull << 49));
    ASSERT_EQ(scmFindIndependentInstructionToCombine_exc(info(), dag_, &set_, 0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(recordOf(pImm), nullptr);

    info()->passMask |= 1ull << 49;
    ASSERT_EQ(scmFindIndependentInstructionToCombine_exc(info(), dag_, &set_, 0), SCM_STATUS_SUCCESS);
    EXPECT_EQ(std::vector<uint32_t>(dag_->candidateNodes, dag_->candidateNodes + dag_->candidateNodeCount),
              (std::vector<uint32_t>{immNode, cmpNode}));
    ASSERT_NE(recordOf(pImm), nullptr);
    EXPECT_EQ(members(recordOf(pImm)), (Insts{pImm, pCmp}));
    EXPECT_EQ(chain(pImm), (Insts{pImm, pCmp}));
    EXPECT_EQ(recordOf(pOld), nullptr);
    EXPECT_EQ(edges(0, immNode), std::vector<uint32_t>{SCM_CONFLICT_SEQUENCING});
    // Both are one combination now: nothing more to join.
    EXPECT_EQ(scmCheckIndependentInstructionToCombine_exc(info(), dag_, &set_, immNode, cmpNode, 0, 1), 0);
}

}  // namespace
}  // namespace list_combiner_test
