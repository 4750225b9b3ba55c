// Dominator trees and dominance frontiers of a routine's MIR flow graph, kept in its
// blocks: each reached block's immediate dominator, each block's list of the blocks it
// immediately dominates, and each block's dominance frontier as a bit vector over the
// block indices, which the frontier pass replaces by its closure (the iterated frontier).
// The SSA construction (ssa_construction.h) builds them and releases what they hold.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

// One child on a block's dominator-tree list; the nodes come from the SSA construction's
// lookaside list of 16-byte nodes.
typedef struct DOM_TREE_NODE_EXC {
    uint32_t block;
    DOM_TREE_NODE_EXC* next;
} DOM_TREE_NODE_EXC;

static_assert(sizeof(DOM_TREE_NODE_EXC) == 16, "dominator-tree nodes are 16-byte lookaside elements");

// Words of a block's frontier vector: one bit per block 0 .. count + 1 and a spare word.
inline constexpr uint32_t scmDomFrontWords(uint32_t blockCount) { return ((blockCount + 33) >> 5) + 1; }

// Immediate dominators of the blocks that block 0 reaches, and the children lists (each
// in descending block order): 0, or 0x80000002 (the working storage is released).
KQG_EXPORT int scmBuildDominatorTree_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine);
// A zeroed frontier vector for every block of the routine (replacing any it had), the
// frontiers, then their closure: 0, or 0x80000002 (vectors made so far stay).
KQG_EXPORT int scmComputeDomFrontSet_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine);
// The frontier of every block of the block's dominator subtree, the block itself last.
KQG_EXPORT void scmComputeDomFrontSetBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block);
// Replaces every frontier of the routine by its closure: 0, or 0x80000002.
KQG_EXPORT int scmComputeIteratedDomFrontSetBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine);
