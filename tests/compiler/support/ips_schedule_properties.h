// What the IPS scheduler must keep of every block, told from the code before and after it:
// the same instructions, in an order that keeps every pair the block's IPS DAG orders, each
// group together; and issue cycles (as the scheduler records them in the instructions) at
// least each edge's latency apart, the latencies those of the new order.
//
//   kqgtest::IpsBlockInputs before = kqgtest::ipsBlockInputs(pInfo);   // before "scheduling"
//   ... the scheduler runs ...
//   EXPECT_EQ(kqgtest::ipsScheduleFaults(pInfo, before), "");
//
// Both calls build IPS DAGs (mode 1) and put back everything the builds write.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

namespace kqgtest {

// One block before scheduling: its instructions in order and the instruction pairs behind
// the edges of its DAG (producer, consumer).
struct IpsBlockInput {
    std::vector<const MIR_INST_EXC*> insts;
    std::vector<std::pair<const MIR_INST_EXC*, const MIR_INST_EXC*>> orders;
};

// By (routine, block).
using IpsBlockInputs = std::map<std::pair<uint32_t, uint32_t>, IpsBlockInput>;

IpsBlockInputs ipsBlockInputs(SCM_SHADER_INFO_EXC* pInfo);

// One line per fault; empty when there is none. Blocks whose instructions carry no
// recorded cycle (not scheduled) are checked for their order only, and so is every block
// without `cycles` (the combiner re-emitted the scheduled blocks, joining nodes, after the
// scheduler recorded its cycles).
std::string ipsScheduleFaults(SCM_SHADER_INFO_EXC* pInfo, const IpsBlockInputs& before, bool cycles = true);

// The cycles a node of these instructions takes to issue, as the scheduler counts them.
uint32_t ipsIssueCycles(const MIR_INST_EXC* pInst);

}  // namespace kqgtest
