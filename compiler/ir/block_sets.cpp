/*
 * Keeps ordered lists of integers as chains of indices through one shared, growable item array, so
 * a set is just a count, a first index and a last index. Appending takes a fresh item from the
 * pool and links it at the tail; removal, intersection and shortening only relink, and dropped
 * items stay in the pool until it is freed. Handles are indices rather than pointers, so they
 * survive a pool that moves as it grows. The comparisons and the intersection share one membership
 * helper. A pool must be initialised before sets use it, and freeing it invalidates the handles of
 * its sets.
 */
#include "compiler/ir/block_sets.h"

#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_allocations.h"

namespace {

SCM_COMPILERINFO_EXC* contextOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->compilerInfo; }

// The index of a fresh item, growing a full pool; SCM_NONE when it cannot grow.
uint32_t takeItem(SCM_SHADER_INFO_EXC* pInfo, IF_CONV_EXC* pPool) {
    if (pPool->used == pPool->capacity) {
        void* pItems = pPool->items;
        uint32_t capacity = pPool->capacity;
        // Works on local copies, so the pool's fields change only once the larger array exists.
        // Growth may move the items: a pointer or reference into them must not be kept across this
        // call.
        if (scmReallocateCompilerMemory_exc(contextOf(pInfo), &pItems, &capacity, SCM_BLOCK_SET_POOL_GROWTH,
                                            sizeof(BLOCK_SET_ITEM_EXC)) != SCM_STATUS_SUCCESS) {
            return SCM_NONE;
        }
        pPool->items = static_cast<BLOCK_SET_ITEM_EXC*>(pItems);
        pPool->capacity = capacity;
    }
    // The count only rises during the pool's life, so an unlinked item's index is not handed out
    // again.
    return pPool->used++;
}

bool holds(const IF_CONV_EXC* pPool, const BLOCK_SET_EXC* pSet, int32_t value) {
    for (uint32_t h = pSet->first; h != SCM_NONE && h < pPool->used; h = pPool->items[h].next) {
        if (pPool->items[h].value == value) {
            return true;
        }
    }
    return false;
}

// Below this many items a set is searched item by item; above it, a set whose values are
// all block indices is first read into a bit per value, so that testing every item of
// another set against it costs the two lengths rather than their product (post-dominators
// of an unfolded loop meet sets of hundreds of blocks, many times over).
constexpr int32_t kIndexedSetCount = 16;

// The values of one set, for membership tests. Falls back to walking the set when a value
// is negative.
class SetMembers {
public:
    // Large sets are read once, here, so the set must not change while the object is in use.
    SetMembers(const IF_CONV_EXC* pPool, const BLOCK_SET_EXC* pSet) : pool_(pPool), set_(pSet) {
        if (pSet->count <= kIndexedSetCount) {
            return;
        }
        for (uint32_t h = pSet->first; h != SCM_NONE && h < pPool->used; h = pPool->items[h].next) {
            const int32_t value = pPool->items[h].value;
            if (value < 0) {
                // One negative value has no bit, so the partial table is dropped and indexed_
                // stays false, which sends each later test back to the list walk.
                bits_.clear();
                return;
            }
            const auto word = static_cast<size_t>(value) / 64;
            if (word >= bits_.size()) {
                bits_.resize(word + 1, 0);
            }
            bits_[word] |= uint64_t{1} << (static_cast<uint32_t>(value) % 64);
        }
        indexed_ = !bits_.empty();
    }

    bool has(int32_t value) const {
        if (!indexed_) {
            return holds(pool_, set_, value);
        }
        // The words reach only as far as the set's largest value; anything beyond them, or
        // negative, cannot be a member.
        if (value < 0 || static_cast<size_t>(value) / 64 >= bits_.size()) {
            return false;
        }
        return (bits_[static_cast<size_t>(value) / 64] >> (static_cast<uint32_t>(value) % 64) & 1) != 0;
    }

private:
    const IF_CONV_EXC* pool_;
    const BLOCK_SET_EXC* set_;
    // Value v is bit v % 64 of word v / 64: 130 is bit 2 of word 2.
    std::vector<uint64_t> bits_;
    bool indexed_ = false;
};

// Every value of a, negated when asked, is in b.
bool allIn(const IF_CONV_EXC* pPool, const BLOCK_SET_EXC* pA, const BLOCK_SET_EXC* pB, bool negated) {
    // An empty a never enters the loop and counts as contained.
    const SetMembers members(pPool, pB);
    for (uint32_t h = pA->first; h != SCM_NONE && h < pPool->used; h = pPool->items[h].next) {
        if (!members.has(negated ? -pPool->items[h].value : pPool->items[h].value)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int scmInitBlockSetPool_exc(SCM_SHADER_INFO_EXC* pInfo, IF_CONV_EXC* pPool) {
    *pPool = {};
    void* pItems = nullptr;
    if (scmAllocateCompilerMemory_exc(contextOf(pInfo), SCM_BLOCK_SET_POOL_GROWTH * sizeof(BLOCK_SET_ITEM_EXC),
                                      &pItems) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pPool->items = static_cast<BLOCK_SET_ITEM_EXC*>(pItems);
    pPool->capacity = SCM_BLOCK_SET_POOL_GROWTH;
    return SCM_STATUS_SUCCESS;
}

void scmFreeBlockSetPool_exc(SCM_SHADER_INFO_EXC* pInfo, IF_CONV_EXC* pPool) {
    scmFreeCompilerMemory_exc(contextOf(pInfo), pPool->items);
    *pPool = {};
}

int scmAddBlockToSet_exc(SCM_SHADER_INFO_EXC* pInfo, IF_CONV_EXC* pPool, BLOCK_SET_EXC* pSet, int32_t value,
                         uint32_t rest) {
    // Taken before the set is touched, so a failure leaves the set as it was. Values are not
    // checked for duplicates.
    const uint32_t h = takeItem(pInfo, pPool);
    if (h == SCM_NONE) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pPool->items[h] = {value, SCM_NONE, rest};
    // An empty set starts a new chain whatever its first and last still hold.
    if (pSet->count == 0 || pSet->last == SCM_NONE) {
        pSet->first = h;
    } else {
        pPool->items[pSet->last].next = h;
    }
    pSet->last = h;
    ++pSet->count;
    return SCM_STATUS_SUCCESS;
}

uint32_t scmRemoveBlockFromSet_exc(IF_CONV_EXC* pPool, BLOCK_SET_EXC* pSet, int32_t value) {
    uint32_t previous = SCM_NONE;
    for (uint32_t h = pSet->first; h != SCM_NONE; previous = h, h = pPool->items[h].next) {
        if (pPool->items[h].value != value) {
            continue;
        }
        // The unlinked item keeps its own value and next, so the returned handle can still be read
        // and stepped from.
        const uint32_t next = pPool->items[h].next;
        (previous == SCM_NONE ? pSet->first : pPool->items[previous].next) = next;
        // Removing the only item leaves both first and last at SCM_NONE.
        if (pSet->last == h) {
            pSet->last = previous;
        }
        --pSet->count;
        return h;
    }
    return SCM_NONE;
}

int scmIsBlockInSet_exc(const IF_CONV_EXC* pPool, const BLOCK_SET_EXC* pSet, int32_t value) {
    return holds(pPool, pSet, value) ? 1 : 0;
}

uint32_t scmGetNextBlockHandleInSet_exc(const IF_CONV_EXC* pPool, const BLOCK_SET_EXC*, uint32_t handle) {
    return handle == SCM_NONE ? SCM_NONE : pPool->items[handle].next;
}

// Since -1 can also be a stored value, the end of a walk is told by the handle, not by this
// result.
int32_t scmGetBlockNumInSet_exc(const IF_CONV_EXC* pPool, const BLOCK_SET_EXC*, uint32_t handle) {
    return handle == SCM_NONE ? -1 : pPool->items[handle].value;
}

// One direction is enough when a repeats no value: {2, 5} and {5, 2} have equal counts and both
// values are found, so they match in spite of the order.
int scmBlockSetsMatch_exc(const IF_CONV_EXC* pPool, const BLOCK_SET_EXC* pA, const BLOCK_SET_EXC* pB) {
    return pA->count == pB->count && allIn(pPool, pA, pB, false) ? 1 : 0;
}

int scmBlockSetsContain_exc(const IF_CONV_EXC* pPool, const BLOCK_SET_EXC* pA, const BLOCK_SET_EXC* pB) {
    return pB->count >= pA->count && allIn(pPool, pA, pB, false) ? 1 : 0;
}

int scmNegativeBlockSetsContain_exc(const IF_CONV_EXC* pPool, const BLOCK_SET_EXC* pA, const BLOCK_SET_EXC* pB) {
    return pB->count >= pA->count && allIn(pPool, pA, pB, true) ? 1 : 0;
}

// For example, {3, -4} matches {-3, 4}.
int scmNegativeBlockSetsMatch_exc(const IF_CONV_EXC* pPool, const BLOCK_SET_EXC* pA, const BLOCK_SET_EXC* pB) {
    return pA->count == pB->count && allIn(pPool, pA, pB, true) ? 1 : 0;
}

// Keeps the order of a. With a = 2, 5, 7 and b = 2, 7, the item of 5 is bypassed, 2 links to 7 and
// the count drops to 2.
void scmIntersectBlockSets_exc(IF_CONV_EXC* pPool, BLOCK_SET_EXC* pA, const BLOCK_SET_EXC* pB) {
    const SetMembers members(pPool, pB);
    uint32_t previous = SCM_NONE;  // the last item kept
    for (uint32_t h = pA->first; h != SCM_NONE;) {
        const uint32_t next = pPool->items[h].next;
        if (members.has(pPool->items[h].value)) {
            previous = h;
        } else {
            // Unlinked where it stands: the first item of its value, as earlier ones were kept.
            (previous == SCM_NONE ? pA->first : pPool->items[previous].next) = next;
            if (pA->last == h) {
                pA->last = previous;
            }
            --pA->count;
        }
        h = next;
    }
}

int scmDuplicateBlockSet_exc(SCM_SHADER_INFO_EXC* pInfo, IF_CONV_EXC* pPool, BLOCK_SET_EXC* pDst,
                             const BLOCK_SET_EXC* pSrc) {
    // The count decides, because an emptied set's first index may be stale.
    uint32_t reuse = pDst->count > 0 ? pDst->first : SCM_NONE;
    uint32_t last = SCM_NONE;
    int32_t copied = 0;
    for (uint32_t h = pSrc->first; h != SCM_NONE; h = pPool->items[h].next) {
        const int32_t value = pPool->items[h].value;
        if (reuse != SCM_NONE) {
            pPool->items[reuse].value = value;
            pPool->items[reuse].rest = 0;
            last = reuse;
            reuse = reuse == pDst->last ? SCM_NONE : pPool->items[reuse].next;
            ++copied;
            continue;
        }
        // Appending may move the pool: the source is walked by index.
        pDst->last = last;
        // The append links behind dst's last item, so dst is first made to describe exactly what
        // has been copied. With dst {4} and src {2, 3}, 4 is overwritten by 2, the count is 1, and
        // 3 is then appended. If that append fails, dst holds the values copied so far.
        pDst->count = copied;
        if (last == SCM_NONE) {
            pDst->first = SCM_NONE;
        }
        if (scmAddBlockToSet_exc(pInfo, pPool, pDst, value, 0) != SCM_STATUS_SUCCESS) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        last = pDst->last;
        ++copied;
    }
    pDst->count = copied;
    pDst->last = last;
    if (last == SCM_NONE) {
        pDst->first = SCM_NONE;
    } else {
        // Cuts off surplus items when src is shorter: dst {4, 6, 8} with src {2} keeps one item,
        // and the other two stay unused in the pool.
        pPool->items[last].next = SCM_NONE;
    }
    return SCM_STATUS_SUCCESS;
}

// The earliest item of either sign decides: in {-5, 5}, asking for 5 gives 2.
int scmIsBlockInKFunction_exc(const IF_CONV_EXC* pPool, const BLOCK_SET_EXC* pSet, int32_t value) {
    for (uint32_t h = pSet->first; h != SCM_NONE; h = pPool->items[h].next) {
        const BLOCK_SET_ITEM_EXC& item = pPool->items[h];
        if (item.value == value) {
            return item.rest != 0 ? 4 : 1;
        }
        if (item.value == -value) {
            return 2;
        }
    }
    return 0;
}

// Unlike the K lookup, this goes on past a matching item whose rest flag is clear, so a later
// duplicate with the flag set still gives 1.
int scmIsBlockHasRestFunction_exc(const IF_CONV_EXC* pPool, const BLOCK_SET_EXC* pSet, int32_t value) {
    for (uint32_t h = pSet->first; h != SCM_NONE; h = pPool->items[h].next) {
        if (pPool->items[h].value == value && pPool->items[h].rest != 0) {
            return 1;
        }
    }
    return 0;
}
