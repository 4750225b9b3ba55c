// The combining pass: forms the combine groups of every block and re-emits the block in an
// order its merged DAG allows.
//
// Per block the DAG is built for the combiner, dependent combining joins producers with
// their readers, and the re-emission then lists the block again root by root, joining
// ready nodes that do not depend on each other (independent combining) on the way. The
// scheduler re-emits its blocks the same way once it has ordered them.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct DAG_tag;
struct SCM_SHADER_INFO_EXC;

// The pass over every routine, as the combine mode of the program record asks (mode 3: a
// static-only first run re-emitted in DAG order, then an inter run). Does nothing unless
// pass-mask bit 40 or 49 is set. 0, a failing step's negative status, or 0x80000002.
KQG_EXPORT int scmDoInstructionCombine_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t doDependent, uint32_t doIndependent);

// Rebuilds the block's instruction list from its DAG, one root node at a time (with
// independent combining when doIndependent; m as for the pair, below), and links it back
// in place; branch targets and the routine's ends follow a new first or last instruction.
// keepOrder lists every root as ready and takes the last (or, with the context's
// preferFullNodes, the fullest); otherwise the ready root of the smallest DAG order.
// *pChanged (when given) is set to 1 when a merge happened or the order changed. 0, or
// 0x80000002.
KQG_EXPORT int scmRearrangeInstsAfterCombine_exc(uint32_t routine, uint32_t block, DAG_tag* pDag,
                                                 uint32_t doIndependent, uint32_t m, uint32_t keepOrder,
                                                 uint32_t* pChanged);

// Joins the roots that became ready since the last choice with the ones that were ready
// before, with each other, and with a successor whose only pending predecessor they are
// (the pair's order kept). *pChanged (when given) is set to 1 for a merge. 0, or
// 0x80000002.
KQG_EXPORT int scmDoIndependentInstructionCombine_exc(uint32_t routine, uint32_t block, DAG_tag* pDag, uint32_t m,
                                                      uint32_t* pChanged);

// Tries to join node `other`'s group after node `node`'s: static combining when bit 49 is
// set and m is 0 or 2, else (or when that fails) inter combining when bit 40 is set and m
// is not 0. On success `other` is merged into `node` and *pChanged (when given) set to 1.
// 0, or 0x80000002 when the nodes cannot be merged.
KQG_EXPORT int scmTryDoIndependentCombine_exc(DAG_tag* pDag, uint32_t node, uint32_t other, uint32_t noReorder,
                                              uint32_t m, uint32_t* pChanged);
