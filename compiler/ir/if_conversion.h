// If-conversion analysis: each block's predicate (its R function) from the branch edges it
// is control dependent on (its K function). Blocks with the same control dependence share
// a predicate number; a block dependent on the opposite edges takes the complement
// (numbers come in pairs n, n + 1 from the program's counter). Routines that a predicated
// call or return needs get a routine predicate register 768 + k. The pass then turns
// every routine into predicated straight-line code (control_flow_predication.h).
#pragma once

#include <cstdint>

#include "compiler/ir/block_sets.h"
#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

// The pass: flow adjustment, the analysis of every routine (callers first), then the
// conversion of every routine; the pools are freed at the end. 0, or 0x80000002.
KQG_EXPORT int scmIfConversion_exc(SCM_SHADER_INFO_EXC* pInfo);
// Returns inside loops lead to their loop's end (a chain per loop level), and the
// two-way branches other passes inserted (kinds 18 and 19) are collapsed into their
// blocks: 0, or 0x80000002 when a loop-level stack deeper than 64 cannot be had.
KQG_EXPORT int scmAdjustFlowGraphForIfConv_exc(SCM_SHADER_INFO_EXC* pInfo);
// Post-dominator sets of the blocks block 0 reaches, each reduced to its immediate
// post-dominator in the second set: 0, or 0x80000002.
KQG_EXPORT int scmBlockPostDoms_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, IF_CONV_EXC* pPool);
// The branch edges (+x slot 0, -x slot 1) each block is control dependent on: 0, or
// 0x80000002.
KQG_EXPORT int scmBlockControlDependencies_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, IF_CONV_EXC* pPool);
// Predicate numbers, K sets and the routine predicate registers calls and returns need:
// 0, or 0x80000002.
KQG_EXPORT int scmFindRKFunctions_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, IF_CONV_EXC* pPool);
// Marks (value start, rest flag) the predicates that are read on some path from start
// before a branch defines them: 0, or 0x80000002.
KQG_EXPORT int scmAugmentKFunctionsForLoopScope_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine,
                                                    IF_CONV_EXC* pPool, uint32_t start);
// The loop-scope augmentation from block 0.
KQG_EXPORT int scmAugmentKFunctions_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, IF_CONV_EXC* pPool);
// Appends (header, rest) to the K set of every predicated block on the header's nested
// list; a failed append goes unnoticed.
KQG_EXPORT void scmAugmentKFunctionsForGuardedLoopScope_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine,
                                                            IF_CONV_EXC* pPool, uint32_t header);
// Hands each loop-nest head's predicate (block 0: its routine register) to the blocks of
// its nested list that have none.
KQG_EXPORT void scmPropagatePredicateRegisters_exc(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlocks);
