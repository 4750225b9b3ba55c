// Naive references for the dominator trees, dominance frontiers and SSA form of MIR
// programs, for differential tests over random programs and over the corpus once it is
// lowered. Dominance is computed by definition (d dominates n when n cannot be reached
// from the entry once d is taken out), frontiers from the dominance relation, and the
// SSA checks walk the program with these.
//
//   build every routine's blocks and flow graph, then
//   EXPECT_TRUE(dominatorsMatchReference(info()));
//   ASSERT_EQ(scmConvertToSsaGraph_exc(info()), 0);
//   EXPECT_TRUE(ssaFormHolds(info()));
//   scmConvertFromSsaGraph_exc(info());
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

struct ROUTINE_EXC;
struct SCM_SHADER_INFO_EXC;

namespace kqgtest {

// The flow graph of one routine as the reference sees it: blocks up to the first invalid
// one, removed blocks left out.
class ReferenceGraph {
public:
    explicit ReferenceGraph(const ROUTINE_EXC& routine);

    uint32_t blocks() const { return n_; }
    bool reached(uint32_t b) const { return b < n_ && dominates_[b][b]; }
    bool dominates(uint32_t d, uint32_t b) const { return dominates_[d][b]; }
    // SCM_NONE for block 0 and the blocks not reached.
    uint32_t immediateDominator(uint32_t b) const { return idom_[b]; }
    const std::vector<uint32_t>& predecessors(uint32_t b) const { return preds_[b]; }
    // The closure of the dominance frontier.
    const std::set<uint32_t>& iteratedFrontier(uint32_t b) const { return iterated_[b]; }
    std::set<uint32_t> iteratedFrontier(const std::set<uint32_t>& blocks) const;

private:
    std::vector<bool> reachableWithout(uint32_t removed) const;

    uint32_t n_;
    std::vector<std::vector<uint32_t>> succs_;
    std::vector<std::vector<uint32_t>> preds_;
    std::vector<std::vector<bool>> dominates_;
    std::vector<uint32_t> idom_;
    std::vector<std::set<uint32_t>> iterated_;
};

// Builds every routine's dominator tree and iterated frontiers with the compiler's own
// functions, compares them with the reference (immediate dominators, children lists in
// descending order, frontier vectors) and releases them again. Blocks and flow graphs
// must exist.
::testing::AssertionResult dominatorsMatchReference(SCM_SHADER_INFO_EXC* pInfo);

// After a successful scmConvertToSsaGraph_exc, while the SSA records exist: every
// version of a variable is defined once (phi or instruction channel), and every source
// channel with a definition names a definition of its variable with that version which,
// in the same routine, dominates it. In programs of one routine, also: phis stand
// exactly at the iterated frontiers of the blocks that define the variable when there are
// two or more, with a source per definition block, and every source channel and phi
// source names the nearest dominating definition, or none when there is none.
::testing::AssertionResult ssaFormHolds(SCM_SHADER_INFO_EXC* pInfo);
// The first half alone, over every block: every version of a variable is defined once.
// For passes that change the SSA graph without rebuilding blocks and dominators (and that
// keep the renaming's block marks for their own use).
::testing::AssertionResult ssaVersionsDefinedOnce(SCM_SHADER_INFO_EXC* pInfo);

}  // namespace kqgtest
