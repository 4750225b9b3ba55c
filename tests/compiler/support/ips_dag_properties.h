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

// Prepares the freshly built DAG as the scheduler does (post order, reach sets and
// reduction, delays, path summaries), augments it, then adds up to `edges` sequencing
// edges between random unordered nodes. After the augmentation and after each edge: no
// cycle, the reach sets are the paths, every edge is levelled in DR passes, and the path
// summaries and delays equal a fresh computation. One line per fault; empty when none.
std::string ipsSequencingFaults(DAG_tag* pDag, uint32_t routine, uint32_t block, uint32_t seed, uint32_t edges);

}  // namespace kqgtest
