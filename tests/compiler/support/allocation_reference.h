// Checks of the register allocation against references computed here. Which webs are live
// at once comes from a plain backward walk of every block from its live-out set (which
// liveDefinitionsAgree checks against a naive fixed point), ending definitions where they
// are made and starting them where the usage chains say they are read: at each definition
// every other live web is live at once with the defined one.
//
//   ASSERT_EQ(scmCrfRegisterAlloc_exc(info()), 0);
//   ASSERT_EQ(scmLiveVarAnalysis_exc(info()), 0);     // the allocator released its flow data
//   EXPECT_TRUE(allocationHolds(info()));
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>

#include "compiler/ir/coloring_info.h"
#include "compiler/support/dataflow_fixture.h"

struct SCM_SHADER_INFO_EXC;

namespace kqgtest {

using WebPairs = std::set<std::pair<uint32_t, uint32_t>>;

// Pairs of webs (lower index first) of the active class live at once.
WebPairs referenceLivePairs(SCM_SHADER_INFO_EXC* pInfo);

// Every pair live at once interferes in the run's graph (webs through their webNode).
::testing::AssertionResult livePairsInterfere(SCM_SHADER_INFO_EXC* pInfo, const COLORING_INFO_EXC& coloring);

// After a CRF allocation (class 0 active, liveness solved again): no two webs live at
// once share a register; the members of every register group lie in one quad in lane
// order; every colour is below the limit (plus the compaction base).
::testing::AssertionResult allocationHolds(SCM_SHADER_INFO_EXC* pInfo, uint32_t limit = 252, uint32_t base = 0);

// A colouring run over the webs of the active class, as the allocator fills it before
// building its graph: node n for web n, with the first definition's register and
// attributes. The test owns the run and releases it with release().
class ColouringRun {
public:
    explicit ColouringRun(SCM_SHADER_INFO_EXC* pInfo);
    ~ColouringRun();
    ColouringRun(const ColouringRun&) = delete;
    ColouringRun& operator=(const ColouringRun&) = delete;

    COLORING_INFO_EXC& run() { return coloring_; }
    // The node of the register's definition made by the instruction (read by it).
    uint32_t made(MIR_INST_EXC* pInst, uint32_t reg);
    uint32_t read(MIR_INST_EXC* pInst, uint32_t reg);
    bool interfere(uint32_t a, uint32_t b) const;

private:
    SCM_SHADER_INFO_EXC* info_;
    COLORING_INFO_EXC coloring_{};
};

// Data-flow tables of the general class with liveness, ready for a colouring run.
class AllocationTest : public DataflowTablesTest {
protected:
    // Finishes the program, builds its flow graphs and the general class's tables with
    // liveness; both must agree with the references.
    void analyse(IrProgram& ir);
    // The same for the predicate class.
    void analysePredicates(IrProgram& ir);
    // The colour the web of the register's definition made by the instruction got.
    uint32_t colourOf(MIR_INST_EXC* pInst, uint32_t reg);
};

}  // namespace kqgtest
