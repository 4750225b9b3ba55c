// The steps of a compilation between the decoded HIR and its lowering, in the pipeline's
// order: pre-processing, hull-shader phases as routines, routine set-up with inlining,
// routine initialisation with the call depths, every routine's HIR blocks and call links,
// the predicate-if translation of D3D9-style shaders, post-processing and the clearing of
// the blocks. The HIR optimiser passes that run between them in a compilation are left
// out.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

struct SCM_COMPILERINFO_EXC;
struct SCM_SHADER_INFO_EXC;

namespace kqgtest {

// The pass mask a compilation keeps of a context that enables every pass.
constexpr uint64_t kPipelinePassMask = 0x7fdffff0de7ffe;

// Runs the steps on a decoded record; fails, naming the step, at the first step whose
// status is not 0 or after which the HIR invariants do not hold.
::testing::AssertionResult runHirFlow(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo);

// Releases what the routines hold outside the scratch heap: their block arrays, the
// call-link table and the reachability matrix.
void releaseRoutineMemory(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo);

}  // namespace kqgtest
