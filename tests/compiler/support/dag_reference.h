// An independent check of a block's dependence DAG: the pairs of instructions that must
// keep their order, told from their registers and operations alone, each of which must be
// joined by a path of the DAG's edges.
//
//   scmBuildDag_exc(r, b, pDag);
//   EXPECT_EQ(kqgtest::dagFaults(pInfo, pDag), "");
#pragma once

#include <compare>
#include <cstdint>
#include <set>
#include <string>

struct DAG_tag;
struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

namespace kqgtest {

// One channel of a general (kind 0) or predicate (kind 2) register.
struct DagRegister {
    uint32_t kind;
    uint32_t reg;
    auto operator<=>(const DagRegister&) const = default;
};

// The registers an instruction reads and writes: its sources (by the opcode's read bits,
// one channel for a scalar source, else the channels it repeats over, a sample's or memory
// operation's address narrowed to its channel mask, the data of a store or global
// reduction to its memory mask), the value an ITMS stores, the
// predicates it runs under; its destination's written channels and the condition
// predicates it sets.
std::set<DagRegister> dagReads(const MIR_INST_EXC* pInst);
std::set<DagRegister> dagWrites(const MIR_INST_EXC* pInst);

// Whether the later instruction must stay after the earlier one of the same block: they
// share a register that one of them writes, or an order ties them (a flow instruction or
// JUMP after everything, barriers around memory operations, emits, stores to the
// scratch memory, transcendentals, the carry).
bool mustFollow(const MIR_INST_EXC* pEarlier, const MIR_INST_EXC* pLater);

// The faults of the DAG built for the block of `nodeCount` nodes: an edge that does not go
// from an earlier to a later node (a cycle's ingredient), a node whose pending count is not
// its predecessor count, and every pair of instructions in different nodes that must keep
// its order with no path between their nodes. One line each; empty when there is none.
std::string dagFaults(const DAG_tag* pDag);

// The faults of a DAG whose nodes are combined groups: a node holding an instruction that
// is not the next member of the group of the one before it, and a group (of fewer than four
// members) split over two nodes. One line each; empty when there is none.
std::string groupNodeFaults(const DAG_tag* pDag);

}  // namespace kqgtest
