#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler/backend/list_combiner.h"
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

}  // namespace
}  // namespace list_combiner_test
