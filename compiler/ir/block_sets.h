// The block sets of if-conversion: ordered lists of block indices or branch edges whose
// items live in the routine's pool (IF_CONV_EXC). Items are never freed singly; the pass
// frees the whole pool when it ends.
#pragma once

#include <cstdint>

#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_status.h"
#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

// The items a pool starts with and grows by.
constexpr uint32_t SCM_BLOCK_SET_POOL_GROWTH = 128;

// Gives the pool its first items: 0, or 0x80000002 (the pool stays empty).
KQG_EXPORT int scmInitBlockSetPool_exc(SCM_SHADER_INFO_EXC* pInfo, IF_CONV_EXC* pPool);
// Frees the pool's items and resets its counts.
KQG_EXPORT void scmFreeBlockSetPool_exc(SCM_SHADER_INFO_EXC* pInfo, IF_CONV_EXC* pPool);
// An empty set.
inline void scmClearBlockSet(BLOCK_SET_EXC* pSet) { *pSet = {0, SCM_NONE, SCM_NONE}; }

// Appends an item at the tail, growing a full pool: 0, or 0x80000002 (set unchanged).
KQG_EXPORT int scmAddBlockToSet_exc(SCM_SHADER_INFO_EXC* pInfo, IF_CONV_EXC* pPool, BLOCK_SET_EXC* pSet,
                                    int32_t value, uint32_t rest);
// Unlinks the first item with the value: its index, or -1 when none has it.
KQG_EXPORT uint32_t scmRemoveBlockFromSet_exc(IF_CONV_EXC* pPool, BLOCK_SET_EXC* pSet, int32_t value);
KQG_EXPORT int scmIsBlockInSet_exc(const IF_CONV_EXC* pPool, const BLOCK_SET_EXC* pSet, int32_t value);
// The item after the handle (-1 stays -1).
KQG_EXPORT uint32_t scmGetNextBlockHandleInSet_exc(const IF_CONV_EXC* pPool, const BLOCK_SET_EXC* pSet,
                                                   uint32_t handle);
// The item's value (-1 for handle -1).
KQG_EXPORT int32_t scmGetBlockNumInSet_exc(const IF_CONV_EXC* pPool, const BLOCK_SET_EXC* pSet, uint32_t handle);
// Equal counts and every value of a in b.
KQG_EXPORT int scmBlockSetsMatch_exc(const IF_CONV_EXC* pPool, const BLOCK_SET_EXC* pA, const BLOCK_SET_EXC* pB);
// b at least as large as a and every value of a in b.
KQG_EXPORT int scmBlockSetsContain_exc(const IF_CONV_EXC* pPool, const BLOCK_SET_EXC* pA, const BLOCK_SET_EXC* pB);
// As the containment, with every value of a negated.
KQG_EXPORT int scmNegativeBlockSetsContain_exc(const IF_CONV_EXC* pPool, const BLOCK_SET_EXC* pA,
                                               const BLOCK_SET_EXC* pB);
// As the match, with every value of a negated.
KQG_EXPORT int scmNegativeBlockSetsMatch_exc(const IF_CONV_EXC* pPool, const BLOCK_SET_EXC* pA,
                                             const BLOCK_SET_EXC* pB);
// Removes from a every value that b lacks.
KQG_EXPORT void scmIntersectBlockSets_exc(IF_CONV_EXC* pPool, BLOCK_SET_EXC* pA, const BLOCK_SET_EXC* pB);
// Makes dst a copy of src's values in order (rest flags 0), reusing dst's items: 0, or
// 0x80000002.
KQG_EXPORT int scmDuplicateBlockSet_exc(SCM_SHADER_INFO_EXC* pInfo, IF_CONV_EXC* pPool, BLOCK_SET_EXC* pDst,
                                        const BLOCK_SET_EXC* pSrc);
// Walking the K set: the first item equal to value gives 1 (4 when its rest flag is set),
// the first equal to -value gives 2; 0 when neither occurs.
KQG_EXPORT int scmIsBlockInKFunction_exc(const IF_CONV_EXC* pPool, const BLOCK_SET_EXC* pSet, int32_t value);
// 1 when some item has the value and its rest flag set.
KQG_EXPORT int scmIsBlockHasRestFunction_exc(const IF_CONV_EXC* pPool, const BLOCK_SET_EXC* pSet, int32_t value);

// Calls visit(item) for every item of the set in order; `visit` may not unlink items.
template <typename F>
void scmForEachBlockSetItem(const IF_CONV_EXC* pPool, const BLOCK_SET_EXC* pSet, F visit) {
    for (uint32_t h = pSet->first; h != SCM_NONE && h < pPool->used; h = pPool->items[h].next) {
        visit(pPool->items[h]);
    }
}
