#include <gtest/gtest.h>

#include <memory>

#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/support/block_dag_fixture.h"
#include "compiler/support/ips_dag_properties.h"
#include "compiler/support/seed_names.h"

namespace ips_random_block_test {
namespace {

// The IPS DAG of every block of random programs (vectors, predicates, condition codes,
// samples and their readers, branches): its reduction keeps every order and its check
// bookkeeping comes back whole after any schedule is undone.
class RandomIpsBlockTest : public kqgtest::BlockDagTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override {
        DataflowTablesTest::SetUp();
        ir_ = std::make_unique<kqgtest::IrProgram>(info(), 2);
    }
};

TEST_P(RandomIpsBlockTest, ReductionAndCheckBookkeepingHoldOnEveryBlock) {
    const uint32_t seed = GetParam();
    ASSERT_NO_FATAL_FAILURE(analyseRandomProgram(seed, 12));
    ASSERT_EQ(scmInitCombineInfoSet_exc(info()), SCM_STATUS_SUCCESS);
    DAG_tag* pDag = scmInitDAGInfoIPS_exc(info(), 1);
    ASSERT_NE(pDag, nullptr);
    pDag->scheduleMode = 1;
    forEachCodeBlock([&](uint32_t r, uint32_t b) {
        ASSERT_EQ(scmBuildDagIPS_exc(r, b, pDag), SCM_STATUS_SUCCESS);
        EXPECT_EQ(kqgtest::ipsBookkeepingFaults(pDag, r, b, seed), "") << "routine " << r << " block " << b;
        scmFreeAllOtherSchedulerMemoryOfThisBlockIPS_exc(r, b, pDag, 1);
    });
    scmDeallocateDagIPS_exc(pDag);
    scmDestroyCombineInfoSet_exc(info());
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomIpsBlockTest, ::testing::Range(1u, 41u), kqgtest::seedName);

}  // namespace
}  // namespace ips_random_block_test
