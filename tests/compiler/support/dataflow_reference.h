// Checks of the data-flow tables of the active register class against references computed
// here, instruction by instruction, with plain fixed-point sweeps instead of the
// compiler's block vectors and worklist solvers. Which instruction defines which register
// is taken from the definitions table; calls follow the solvers' rules (a call block that
// may not call passes its own entry value around the call forwards, and its own transfer
// backwards). Lowering tests run them after every rebuild of the tables.
//
//   ASSERT_EQ(scmMakeWebs_exc(info()), 0);
//   EXPECT_TRUE(defUseChainsAgree(info()));
//   EXPECT_TRUE(webTablesHold(info()));
//   ASSERT_EQ(scmLiveVarAnalysis_exc(info()), 0);
//   EXPECT_TRUE(liveDefinitionsAgree(info()));
#pragma once

#include <gtest/gtest.h>

struct SCM_SHADER_INFO_EXC;

namespace kqgtest {

// Every usage links a read to exactly the definitions that reach it: reaching definitions
// of the registers each instruction reads (the reads the usage table records, and every
// source of plain arithmetic, compare and branch operations), predicated reads skipping
// definitions partly overwritten under the same predicate; in class 1 the pseudo-uses at
// the end of the shader as well.
::testing::AssertionResult defUseChainsAgree(SCM_SHADER_INFO_EXC* pInfo);

// The liveness solution: each block's A and B vectors from its reads (the usage chains)
// and writes, and its C vector equal to a plain backward fixed point followed by the
// removal of live ranges without definition (which the check runs on its own solution).
// For programs without indexed destinations.
::testing::AssertionResult liveDefinitionsAgree(SCM_SHADER_INFO_EXC* pInfo);

// The tables' structure: every definition on exactly one bucket chain (its register's
// bucket), every usage on exactly one definition's chain, every definition in the web
// that names it, each web of one register, distinct-usage lists holding one usage per
// using instruction of the web, and no two webs of one register sharing a using
// instruction.
::testing::AssertionResult webTablesHold(SCM_SHADER_INFO_EXC* pInfo);

}  // namespace kqgtest
