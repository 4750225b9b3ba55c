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
class RandomIpsBlockTest : public kqgtest::RandomBlockDagTest {};

TEST_P(RandomIpsBlockTest, ReductionAndCheckBookkeepingHoldOnEveryBlock) {
    const uint32_t seed = GetParam();
    ASSERT_NO_FATAL_FAILURE(analyseRandomProgram(seed, 12));
    forEachBuiltIpsDag([&](uint32_t r, uint32_t b, DAG_tag* pDag) {
        EXPECT_EQ(kqgtest::ipsBookkeepingFaults(pDag, r, b, seed), "") << "routine " << r << " block " << b;
    });
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomIpsBlockTest, ::testing::Range(1u, 41u), kqgtest::seedName);

}  // namespace
}  // namespace ips_random_block_test
