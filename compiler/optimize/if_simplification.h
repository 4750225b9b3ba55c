// The small control-flow and dependency passes around if-conversion: removal of empty
// then- and else-parts, the IFALL early exits that let a warp jump over a predicated
// region when the region's predicate is off in every lane, the thinning of dependency-
// check marks, the forwarding of predicate copies, and the alpha-test hook.
#pragma once

#include <cstdint>

#include "compiler/ir/basic_blocks.h"
#include "platform/export.h"

struct MIR_SRC_REG;
struct SCM_SHADER_INFO_EXC;

// Instruction slots an early exit must jump over to stay: shorter regions run faster
// predicated than with the branch.
constexpr uint32_t SCM_EARLY_EXIT_MIN_SLOTS = 14;
// Early exits are inserted only in routines with at most this many predicates.
constexpr uint32_t SCM_EARLY_EXIT_MAX_PREDICATES = 64;

// Removes the conditional branches with an empty then-part, else-part or both, in every
// routine's flow graph. 0, or 0x80000002 when the post-order array cannot be allocated.
KQG_EXPORT int scmIfSimplificationOpt_exc(SCM_SHADER_INFO_EXC* pInfo);

// On an if-converted routine whose blocks still carry their predicates: before each
// region (block with the region flag) whose predicate has no early exit yet, an IFALL on
// the complement jumps to the region's end; exits over fewer than
// SCM_EARLY_EXIT_MIN_SLOTS slots, or across blocks whose K sets name earlier branch
// blocks, are deleted again. pWritten: the predicate numbers written (bit n of word 0
// for predicate n); pStartFlags: per block, whether its predicate is the complement.
// 0, or 0x80000002 (records or an instruction cannot be allocated).
KQG_EXPORT int scmInsertIFALLForEarlyExit_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, const uint64_t* pWritten,
                                              IF_CONV_EXC* pIfConv, const uint32_t* pStartFlags);
// In a recursive routine, after a block that returns (its return-exit flag): an IFALL on
// the complement of the predicate jumps to the routine's end. 0, or 0x80000002.
KQG_EXPORT int scmInsertIFALLForReturn_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block,
                                           const MIR_SRC_REG* pPredicate);

// In a shader of one routine and one block, keeps a dependency-check mark only on the
// first checked reader of each definition. 0, or 0x80000002.
KQG_EXPORT int scmMinimizeCheckDependencies_exc(SCM_SHADER_INFO_EXC* pInfo);

// Forwards the predicate copies AND p2 = p1, p1 into the ANDs that read p2 while p1 still
// holds the copied value there; a copy left without readers is deleted. 0, or the status
// of building the predicate webs.
KQG_EXPORT int scmCalculationSimplify_exc(SCM_SHADER_INFO_EXC* pInfo);

// The alpha-test hook: nothing to patch. Returns 0.
KQG_EXPORT int scmShaderPatchForAlphaTest_exc(SCM_SHADER_INFO_EXC* pInfo);
