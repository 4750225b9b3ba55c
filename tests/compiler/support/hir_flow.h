// The steps of a compilation between the decoded HIR and its lowering (the staged road of
// tools/shader_decode, prepareRoutines), with the HIR invariants checked after each step.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

struct SCM_COMPILERINFO_EXC;
struct SCM_SHADER_INFO_EXC;

namespace kqgtest {

// Runs the steps on a decoded record; fails, naming the step, at the first step whose
// status is not 0 or after which the HIR invariants do not hold.
::testing::AssertionResult runHirFlow(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo);

}  // namespace kqgtest
