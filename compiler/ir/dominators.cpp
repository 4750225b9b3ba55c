#include "compiler/ir/dominators.h"

#include <bit>
#include <cstring>
#include <vector>

#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/ssa_construction.h"

namespace {

// Block slots up to the first invalid one: blocks 0 and 1 and removed blocks included.
uint32_t slotsInUse(const ROUTINE_EXC* pRoutine) {
    uint32_t n = 0;
    while (scmIsBlock(pRoutine, n)) {
        ++n;
    }
    return n;
}

// Items of a routine's frontier vectors: blocks 0 .. count + 1.
uint32_t frontierItems(const ROUTINE_EXC* pRoutine) { return pRoutine->blockCount + 2; }

// The dense bit-vector dominator computation of one routine: the dominator sets by an
// iterative data-flow solution in pre-order, reduced to the immediate dominators.
class DominatorBuilder {
public:
    DominatorBuilder(SCM_SHADER_INFO_EXC* pInfo, ROUTINE_EXC* pRoutine)
        : info_(pInfo), blocks_(pRoutine->blocks), n_(slotsInUse(pRoutine)), w_((n_ + 31) / 32) {}

    ~DominatorBuilder() {
        scmFreeCompilerMemory_exc(info_->compilerInfo, order_);
        scmFreeCompilerMemory_exc(info_->compilerInfo, sets_);
    }

    int run(uint32_t routine) {
        void* pOrder = nullptr;
        if (scmAllocateCompilerMemory_exc(info_->compilerInfo, n_ * sizeof(BLOCKFLOW_EXC), &pOrder) != 0) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        order_ = static_cast<BLOCKFLOW_EXC*>(pOrder);
        sets_ = scmAllocateZeroedWords(info_->compilerInfo, (n_ + 1) * w_);
        if (sets_ == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        for (uint32_t b = 0; b < n_; ++b) {
            blocks_[b].visited = 0;
            blocks_[b].immediateDominator = SCM_NONE;
            blocks_[b].dominatorChildren = nullptr;
        }
        scmFlowGraphPreOrder_exc(info_, routine, SCM_BLOCK_ENTRY, order_, &reached_);
        solve();
        for (uint32_t b = 0; b < n_; ++b) {
            set(b)[b / 32] &= ~(1u << (b % 32));  // strict dominators
        }
        return linkTree();
    }

private:
    uint32_t* set(uint32_t b) { return sets_ + b * w_; }

    void fillAll(uint32_t* pSet) {
        std::memset(pSet, 0xFF, w_ * sizeof(uint32_t));
        if (n_ % 32 != 0) {
            pSet[w_ - 1] = (1u << (n_ % 32)) - 1;
        }
    }

    // The predecessors below n_ of each reached block, in slot order, after a table of where
    // each walk position's list starts: the flow graph stays as it is while the sets are
    // solved, so its slots are read once. One allocation, with room for two predecessors a
    // block.
    std::vector<uint32_t> predecessorLists() const {
        const auto reached = static_cast<uint32_t>(reached_);
        std::vector<uint32_t> lists;
        lists.reserve(3 * static_cast<size_t>(reached) + 1);
        lists.resize(reached + 1);
        for (uint32_t i = 0; i < reached; ++i) {
            lists[i] = static_cast<uint32_t>(lists.size());
            scmForEachPredecessor(blocks_[order_[i].blockIndex], [&](uint32_t p) {
                if (p < n_) {
                    lists.push_back(p);
                }
            });
        }
        lists[reached] = static_cast<uint32_t>(lists.size());
        return lists;
    }

    void solve() {
        scmSetFlowBit(set(SCM_BLOCK_ENTRY), SCM_BLOCK_ENTRY);
        for (uint32_t b = 1; b < n_; ++b) {
            fillAll(set(b));
        }
        uint32_t* pT = set(n_);
        const std::vector<uint32_t> lists = predecessorLists();
        for (bool changed = true; changed;) {
            changed = false;
            for (int32_t i = 0; i < reached_; ++i) {
                const auto b = static_cast<uint32_t>(order_[i].blockIndex);
                if (b == SCM_BLOCK_ENTRY) {
                    continue;
                }
                fillAll(pT);
                for (uint32_t j = lists[i]; j < lists[i + 1]; ++j) {
                    for (uint32_t k = 0; k < w_; ++k) {
                        pT[k] &= set(lists[j])[k];
                    }
                }
                scmSetFlowBit(pT, b);
                if (std::memcmp(pT, set(b), w_ * sizeof(uint32_t)) != 0) {
                    std::memcpy(set(b), pT, w_ * sizeof(uint32_t));
                    changed = true;
                }
            }
        }
    }

    // The strict dominators of a reached block form a chain, and the immediate one is
    // dominated by all the others: it is the member with the most strict dominators of
    // its own. This is what removing from each set every member dominated by another
    // leaves, without the cubic work.
    uint32_t immediateDominator(uint32_t b, const uint32_t* pCounts) {
        uint32_t best = SCM_NONE;
        scmForEachFlowBit(set(b), n_, [&](uint32_t l) {
            if (best == SCM_NONE || pCounts[l] > pCounts[best]) {
                best = l;
            }
        });
        return best;
    }

    // Each reached block other than 0 is pushed on its immediate dominator's list, in
    // ascending order, so that every list comes out in descending block order.
    int linkTree() {
        uint32_t* pCounts = scmAllocateZeroedWords(info_->compilerInfo, n_ != 0 ? n_ : 1);
        if (pCounts == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        for (uint32_t b = 0; b < n_; ++b) {
            for (uint32_t k = 0; k < w_; ++k) {
                pCounts[b] += static_cast<uint32_t>(std::popcount(set(b)[k]));
            }
        }
        int status = SCM_STATUS_SUCCESS;
        for (uint32_t k = 1; k < n_ && status == SCM_STATUS_SUCCESS; ++k) {
            if (!blocks_[k].visited) {
                continue;
            }
            const uint32_t l = immediateDominator(k, pCounts);
            if (l == SCM_NONE) {
                continue;
            }
            auto* pNode = static_cast<DOM_TREE_NODE_EXC*>(scmAllocateFromLookasideList_exc(
                info_, &info_->programInfo->lookaside[SCM_SSA_LIST_DOM_NODES]));
            if (pNode == nullptr) {
                status = SCM_STATUS_OUT_OF_MEMORY;
                break;
            }
            blocks_[k].immediateDominator = l;
            *pNode = {k, blocks_[l].dominatorChildren};
            blocks_[l].dominatorChildren = pNode;
        }
        scmFreeCompilerMemory_exc(info_->compilerInfo, pCounts);
        return status;
    }

    SCM_SHADER_INFO_EXC* info_;
    BASIC_BLOCK* blocks_;
    uint32_t n_;
    uint32_t w_;
    BLOCKFLOW_EXC* order_ = nullptr;
    uint32_t* sets_ = nullptr;
    int32_t reached_ = 0;
};

// The child at `index` on the block's list, or null.
const DOM_TREE_NODE_EXC* childAt(const BASIC_BLOCK& block, uint32_t index) {
    const DOM_TREE_NODE_EXC* pNode = block.dominatorChildren;
    for (uint32_t i = 0; pNode != nullptr && i < index; ++i) {
        pNode = pNode->next;
    }
    return pNode;
}

// Local part: successors the block does not immediately dominate; upward part: the
// children's frontier blocks it does not immediately dominate.
void computeOwnFrontier(ROUTINE_EXC* pRoutine, uint32_t b) {
    BASIC_BLOCK* pBlocks = pRoutine->blocks;
    uint32_t* pFrontier = pBlocks[b].dominanceFrontier;
    const uint32_t items = frontierItems(pRoutine);
    if (b == SCM_BLOCK_EXIT || pBlocks[b].removed || pFrontier == nullptr) {
        return;
    }
    auto join = [&](uint32_t i) {
        if (i < items && scmIsBlock(pRoutine, i) && pBlocks[i].immediateDominator != b) {
            scmSetFlowBit(pFrontier, i);
        }
    };
    join(pBlocks[b].succ[0]);
    join(pBlocks[b].succ[1]);
    for (const DOM_TREE_NODE_EXC* pChild = pBlocks[b].dominatorChildren; pChild != nullptr; pChild = pChild->next) {
        if (const uint32_t* pChildFrontier = pBlocks[pChild->block].dominanceFrontier) {
            scmForEachFlowBit(pChildFrontier, items, join);
        }
    }
}

}  // namespace

int scmBuildDominatorTree_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (!scmIsBlock(pRoutine, SCM_BLOCK_ENTRY)) {
        return SCM_STATUS_SUCCESS;
    }
    return DominatorBuilder(pInfo, pRoutine).run(routine);
}

int scmComputeDomFrontSet_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (!scmIsBlock(pRoutine, SCM_BLOCK_ENTRY)) {
        return SCM_STATUS_SUCCESS;
    }
    const uint32_t words = scmDomFrontWords(pRoutine->blockCount);
    for (uint32_t b = 0; scmIsBlock(pRoutine, b); ++b) {
        BASIC_BLOCK& block = pRoutine->blocks[b];
        scmFreeCompilerMemory_exc(pInfo->compilerInfo, block.dominanceFrontier);
        block.dominanceFrontier = scmAllocateZeroedWords(pInfo->compilerInfo, words);
        if (block.dominanceFrontier == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
    }
    scmComputeDomFrontSetBlock_exc(pInfo, routine, SCM_BLOCK_ENTRY);
    return scmComputeIteratedDomFrontSetBlock_exc(pInfo, routine);
}

// Children before their block: a walk down the dominator tree that keeps, per block, the
// index of the next child to enter in its walk slot and climbs back by the immediate
// dominator, so that deep trees need no stack.
void scmComputeDomFrontSetBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (!scmIsBlock(pRoutine, block)) {
        return;
    }
    BASIC_BLOCK* pBlocks = pRoutine->blocks;
    pBlocks[block].walkSlot = 0;
    for (uint32_t current = block;;) {
        const DOM_TREE_NODE_EXC* pChild = childAt(pBlocks[current], pBlocks[current].walkSlot);
        if (pChild != nullptr) {
            ++pBlocks[current].walkSlot;
            if (scmIsBlock(pRoutine, pChild->block)) {
                current = pChild->block;
                pBlocks[current].walkSlot = 0;
            }
            continue;
        }
        computeOwnFrontier(pRoutine, current);
        if (current == block) {
            return;
        }
        current = pBlocks[current].immediateDominator;
    }
}

int scmComputeIteratedDomFrontSetBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (!scmIsBlock(pRoutine, SCM_BLOCK_ENTRY)) {
        return SCM_STATUS_SUCCESS;
    }
    const uint32_t items = frontierItems(pRoutine);
    const uint32_t words = scmDomFrontWords(pRoutine->blockCount);
    uint32_t* pSnapshot = scmAllocateZeroedWords(pInfo->compilerInfo, words);
    if (pSnapshot == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    BASIC_BLOCK* pBlocks = pRoutine->blocks;
    for (bool added = true; added;) {
        added = false;
        for (uint32_t j = 0; j < items && scmIsBlock(pRoutine, j); ++j) {
            uint32_t* pFrontier = pBlocks[j].dominanceFrontier;
            if (pFrontier == nullptr) {
                continue;
            }
            std::memcpy(pSnapshot, pFrontier, words * sizeof(uint32_t));
            scmForEachFlowBit(pSnapshot, items, [&](uint32_t i) {
                const uint32_t* pOther = scmIsBlock(pRoutine, i) ? pBlocks[i].dominanceFrontier : nullptr;
                for (uint32_t k = 0; pOther != nullptr && k < words; ++k) {
                    added = added || (pOther[k] & ~pFrontier[k]) != 0;
                    pFrontier[k] |= pOther[k];
                }
            });
        }
    }
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pSnapshot);
    return SCM_STATUS_SUCCESS;
}
