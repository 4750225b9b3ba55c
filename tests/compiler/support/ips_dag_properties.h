// Properties of a block's IPS DAG after its build, told from its edges alone: the
// transitive reduction removes only ordering edges that another path implies and leaves
// reach sets that match the paths; scheduling any order of ready nodes and unscheduling it
// in reverse restores every per-pass count, wait and the check chain exactly.
//
//   scmBuildDagIPS_exc(r, b, pDag);
//   EXPECT_EQ(kqgtest::ipsBookkeepingFaults(pDag, r, b, seed), "");
#pragma once

#include <cstdint>
#include <string>

struct DAG_tag;

namespace kqgtest {

// One line per fault; empty when there is none. Leaves the DAG reduced, with its reach
// sets, delays, path summaries, consumer lists and counts (the block's release frees them).
std::string ipsBookkeepingFaults(DAG_tag* pDag, uint32_t routine, uint32_t block, uint32_t seed);

}  // namespace kqgtest
