#include "compiler/ir/if_conversion.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "compiler/ir/call_graph.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/control_flow_predication.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"

namespace {

SCM_COMPILERINFO_EXC* contextOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->compilerInfo; }

// Block slots up to the first invalid one.
uint32_t slotsInUse(const ROUTINE_EXC* pRoutine) {
    uint32_t n = 0;
    while (scmIsBlock(pRoutine, n)) {
        ++n;
    }
    return n;
}

bool isLiveBlock(const ROUTINE_EXC* pRoutine, uint32_t b) {
    return b != SCM_NONE && scmIsBlock(pRoutine, b) && pRoutine->blocks[b].removed == 0;
}

// The one item of an immediate-post-dominator set, SCM_NONE when it is empty.
uint32_t immediatePostDominator(const IF_CONV_EXC* pPool, const BASIC_BLOCK& block) {
    const BLOCK_SET_EXC& set = block.immediatePostDominator;
    return set.count > 0 ? static_cast<uint32_t>(pPool->items[set.first].value) : SCM_NONE;
}

// ---- Flow adjustment ----

// The loop levels of one routine's walk, each the head of a chain of return blocks
// linked through their returnChain fields.
class ReturnChains {
public:
    explicit ReturnChains(uint32_t* pHeads) : heads_(pHeads) {}

    bool push() {
        if (depth_ == SCM_MAX_LOOP_NESTING) {
            return false;
        }
        heads_[depth_++] = SCM_NONE;
        return true;
    }
    bool open() const { return depth_ > 0; }
    uint32_t pop() { return heads_[--depth_]; }
    void add(BASIC_BLOCK* pBlocks, uint32_t b) {
        pBlocks[b].returnChain = heads_[depth_ - 1];
        heads_[depth_ - 1] = b;
    }

private:
    uint32_t* heads_;
    uint32_t depth_ = 0;
};

// A two-way branch another pass inserted takes over its target f (or fall-through g)
// ending: f's flow kind and successor, and the predecessor slots of f + 1.
void collapseInsertedBranch(ROUTINE_EXC* pRoutine, uint32_t b) {
    BASIC_BLOCK* pBlocks = pRoutine->blocks;
    BASIC_BLOCK& block = pBlocks[b];
    const uint32_t g = block.succ[0];
    const uint32_t f = block.succ[1];
    if (!scmIsBlock(pRoutine, g) || !scmIsBlock(pRoutine, f)) {
        return;
    }
    block.lastMir = pBlocks[f].removed != 0 ? pBlocks[f].lastMir : pBlocks[g].lastMir;
    block.flowType = pBlocks[f].flowType;
    block.succ[0] = pBlocks[f].succ[0];
    block.succ[1] = SCM_NONE;
    if (scmIsBlock(pRoutine, f + 1)) {
        for (uint32_t& pred : pBlocks[f + 1].preds) {
            if (pred == g) {
                pred = SCM_NONE;
            } else if (pred == f) {
                pred = b;
            }
        }
    }
    pBlocks[g].removed = 1;
    pBlocks[f].removed = 1;
}

void dropPredecessor(BASIC_BLOCK& block, uint32_t pred) {
    for (uint32_t& p : block.preds) {
        if (p == pred) {
            p = SCM_NONE;
            return;
        }
    }
}

// A loop end becomes the successor of every return its level collected.
int closeLoopLevel(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, ReturnChains& chains, uint32_t end) {
    if (!chains.open()) {
        return SCM_STATUS_SUCCESS;
    }
    BASIC_BLOCK* pBlocks = scmRoutineAt(pInfo, routine)->blocks;
    for (uint32_t r = chains.pop(); r != SCM_NONE; r = pBlocks[r].returnChain) {
        pBlocks[r].succ[0] = SCM_NONE;
        if (scmAddFlowGraphEdge_exc(pInfo, r, end, 0, routine) != SCM_STATUS_SUCCESS) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
    }
    return SCM_STATUS_SUCCESS;
}

int adjustRoutine(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t* pHeads) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    const uint32_t slots = slotsInUse(pRoutine);
    ReturnChains chains(pHeads);
    for (uint32_t b = SCM_BLOCK_FIRST_REAL; b < slots; ++b) {
        BASIC_BLOCK& block = pRoutine->blocks[b];
        if (block.removed != 0) {
            continue;
        }
        if (block.flowType == SCM_FLOW_BRANCH_A || block.flowType == SCM_FLOW_BRANCH_B) {
            collapseInsertedBranch(pRoutine, b);
        }
        int status = SCM_STATUS_SUCCESS;
        switch (block.flowType) {
        case SCM_FLOW_LOOP:
        case SCM_FLOW_REP:
            status = chains.push() ? SCM_STATUS_SUCCESS : SCM_STATUS_OUT_OF_MEMORY;
            break;
        case SCM_FLOW_LOOP_END:
        case SCM_FLOW_REP_END:
            status = closeLoopLevel(pInfo, routine, chains, b);
            break;
        case SCM_FLOW_RETURN:
            if (chains.open()) {
                chains.add(pRoutine->blocks, b);
                const uint32_t s = block.succ[0];
                if (s == SCM_BLOCK_EXIT || (s == slots - 1 && scmIsBlock(pRoutine, s))) {
                    dropPredecessor(pRoutine->blocks[s], b);
                }
            }
            break;
        default:
            break;
        }
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return SCM_STATUS_SUCCESS;
}

// ---- Post-dominators ----

// The sets are solved as bit words over the blocks' post-order positions, the order in which
// the lists hold their members, and written to the lists once solved, each as a solver on
// the lists leaves it: the members in post order, the block itself last when the meet that
// last changed its set did not hold it already. A set solved here starts as every block,
// the exit's as itself; a live successor outside the walk keeps the list it has.
class PostDominators {
public:
    PostDominators(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, IF_CONV_EXC* pPool)
        : info_(pInfo), routine_(routine), pRoutine_(scmRoutineAt(pInfo, routine)), pool_(pPool) {}
    ~PostDominators() { scmFreeCompilerMemory_exc(contextOf(info_), order_); }

    int run() {
        const uint32_t slots = slotsInUse(pRoutine_);
        void* pOrder = nullptr;
        if (scmAllocateCompilerMemory_exc(contextOf(info_), (slots + 1) * sizeof(BLOCKFLOW_EXC), &pOrder) != 0) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        order_ = static_cast<BLOCKFLOW_EXC*>(pOrder);
        for (uint32_t b = 0; b < pRoutine_->blockSlots; ++b) {
            pRoutine_->blocks[b].visited = 0;
        }
        scmFlowGraphPostOrder_exc(info_, routine_, SCM_BLOCK_ENTRY, order_, &count_);
        int status = initialise();
        if (status == SCM_STATUS_SUCCESS) {
            solve();
            status = writeLists();
        }
        return status == SCM_STATUS_SUCCESS ? reduce() : status;
    }

private:
    BASIC_BLOCK& block(int32_t i) { return pRoutine_->blocks[order_[i].blockIndex]; }
    uint64_t* bitsOf(uint32_t b) { return &bits_[static_cast<size_t>(b) * words_]; }
    bool has(uint32_t b, uint32_t position) { return (bitsOf(b)[position / 64] >> (position % 64) & 1) != 0; }
    bool solvedHere(uint32_t b) const { return b != SCM_BLOCK_EXIT && position_[b] != SCM_NONE; }

    int initialise() {
        BASIC_BLOCK& exit = pRoutine_->blocks[SCM_BLOCK_EXIT];
        scmClearBlockSet(&exit.postDominators);
        const int status = scmAddBlockToSet_exc(info_, pool_, &exit.postDominators, SCM_BLOCK_EXIT, 0);
        const uint32_t slots = pRoutine_->blockSlots;
        words_ = (static_cast<uint32_t>(count_) + 63) / 64;
        position_.assign(slots, SCM_NONE);
        bits_.assign(static_cast<size_t>(slots) * words_, 0);
        selfLast_.assign(slots, 0);
        all_.assign(words_, 0);
        for (int32_t i = 0; i < count_; ++i) {
            const auto position = static_cast<uint32_t>(i);
            position_[static_cast<uint32_t>(order_[i].blockIndex)] = position;
            all_[position / 64] |= uint64_t{1} << (position % 64);
        }
        for (uint32_t b = 0; b < slots; ++b) {
            if (solvedHere(b)) {
                std::copy(all_.begin(), all_.end(), bitsOf(b));
            } else if (b == SCM_BLOCK_EXIT || isLiveBlock(pRoutine_, b)) {
                readList(b);
            }
        }
        return status;
    }

    // The members of a list the solver does not change; those outside the walk cannot be
    // in a met set.
    void readList(uint32_t b) {
        scmForEachBlockSetItem(pool_, &pRoutine_->blocks[b].postDominators, [&](const BLOCK_SET_ITEM_EXC& item) {
            const auto value = static_cast<uint32_t>(item.value);
            if (item.value >= 0 && value < position_.size() && position_[value] != SCM_NONE) {
                bitsOf(b)[position_[value] / 64] |= uint64_t{1} << (position_[value] % 64);
            }
        });
    }

    // T = all blocks, met with the sets of the successors, plus the block itself.
    void meet(uint32_t b) {
        t_ = all_;
        for (uint32_t s : pRoutine_->blocks[b].succ) {
            if (isLiveBlock(pRoutine_, s)) {
                const uint64_t* pSucc = bitsOf(s);
                for (uint32_t w = 0; w < words_; ++w) {
                    t_[w] &= pSucc[w];
                }
            }
        }
        const uint32_t position = position_[b];
        selfIn_ = (t_[position / 64] >> (position % 64) & 1) != 0;
        t_[position / 64] |= uint64_t{1} << (position % 64);
    }

    void solve() {
        for (bool changed = true; changed;) {
            changed = false;
            for (int32_t i = 0; i < count_; ++i) {
                const auto b = static_cast<uint32_t>(order_[i].blockIndex);
                if (b == SCM_BLOCK_EXIT) {
                    continue;
                }
                meet(b);
                if (!std::equal(t_.begin(), t_.end(), bitsOf(b))) {
                    changed = true;
                    std::copy(t_.begin(), t_.end(), bitsOf(b));
                    selfLast_[b] = selfIn_ ? 0 : 1;
                }
            }
        }
    }

    int writeLists() {
        for (int32_t i = 0; i < count_; ++i) {
            const auto b = static_cast<uint32_t>(order_[i].blockIndex);
            if (b != SCM_BLOCK_EXIT && writeList(b) != SCM_STATUS_SUCCESS) {
                return SCM_STATUS_OUT_OF_MEMORY;
            }
        }
        return SCM_STATUS_SUCCESS;
    }

    int writeList(uint32_t b) {
        BLOCK_SET_EXC* pSet = &pRoutine_->blocks[b].postDominators;
        scmClearBlockSet(pSet);
        int status = SCM_STATUS_SUCCESS;
        // The set's positions in ascending order, as a walk over every position meets them.
        const uint64_t* pBits = bitsOf(b);
        for (uint32_t w = 0; status == SCM_STATUS_SUCCESS && w < words_; ++w) {
            for (uint64_t word = pBits[w]; status == SCM_STATUS_SUCCESS && word != 0; word &= word - 1) {
                const uint32_t position = 64 * w + static_cast<uint32_t>(std::countr_zero(word));
                if (position < static_cast<uint32_t>(count_) && !(selfLast_[b] != 0 && position == position_[b])) {
                    status = scmAddBlockToSet_exc(info_, pool_, pSet, order_[position].blockIndex, 0);
                }
            }
        }
        if (status == SCM_STATUS_SUCCESS && selfLast_[b] != 0) {
            status = scmAddBlockToSet_exc(info_, pool_, pSet, static_cast<int32_t>(b), 0);
        }
        return status;
    }

    // Without itself, and without every member that post-dominates another member, the
    // set keeps the nearest post-dominator alone.
    int reduce() {
        for (int32_t i = 0; i < count_; ++i) {
            const auto b = static_cast<uint32_t>(order_[i].blockIndex);
            BLOCK_SET_EXC* pIpdom = &block(i).immediatePostDominator;
            scmClearBlockSet(pIpdom);
            if (scmDuplicateBlockSet_exc(info_, pool_, pIpdom, &block(i).postDominators) != SCM_STATUS_SUCCESS) {
                return SCM_STATUS_OUT_OF_MEMORY;
            }
            scmRemoveBlockFromSet_exc(pool_, pIpdom, static_cast<int32_t>(b));
            if (b != SCM_BLOCK_EXIT) {
                dropFartherMembers(pIpdom);
            }
        }
        return SCM_STATUS_SUCCESS;
    }

    // Whether g post-dominates f, both members of a solved set.
    bool postDominates(int32_t g, int32_t f) {
        const uint32_t position = position_[static_cast<uint32_t>(g)];
        return position != SCM_NONE && has(static_cast<uint32_t>(f), position);
    }

    void dropFartherMembers(BLOCK_SET_EXC* pSet) {
        for (uint32_t h = pSet->first; h != SCM_NONE;) {
            const uint32_t next = pool_->items[h].next;
            const int32_t g = pool_->items[h].value;
            bool farther = false;
            scmForEachBlockSetItem(pool_, pSet, [&](const BLOCK_SET_ITEM_EXC& f) {
                farther = farther || (f.value != g && postDominates(g, f.value));
            });
            if (farther) {
                scmRemoveBlockFromSet_exc(pool_, pSet, g);
            }
            h = next;
        }
    }

    SCM_SHADER_INFO_EXC* info_;
    uint32_t routine_;
    ROUTINE_EXC* pRoutine_;
    IF_CONV_EXC* pool_;
    BLOCKFLOW_EXC* order_ = nullptr;
    int32_t count_ = 0;
    uint32_t words_ = 0;
    std::vector<uint32_t> position_;  // each block's post-order position, SCM_NONE outside the walk
    std::vector<uint64_t> bits_;      // each block's set, words_ words per block
    std::vector<uint8_t> selfLast_;   // the block was appended to its set
    std::vector<uint64_t> all_;
    std::vector<uint64_t> t_;
    bool selfIn_ = false;
};

// ---- Control dependence ----

int32_t edgeValue(uint32_t x, uint32_t slot) {
    const auto v = static_cast<int32_t>(x);
    return slot == 0 ? v : -v;
}

// y = s, ipdom(s), ... up to ipdom(x): each is control dependent on the edge.
int markDependentBlocks(SCM_SHADER_INFO_EXC* pInfo, ROUTINE_EXC* pRoutine, IF_CONV_EXC* pPool, uint32_t x,
                        uint32_t slot) {
    BASIC_BLOCK* pBlocks = pRoutine->blocks;
    const uint32_t s = pBlocks[x].succ[slot];
    if (!isLiveBlock(pRoutine, s) || scmIsBlockInSet_exc(pPool, &pBlocks[x].postDominators, static_cast<int32_t>(s))) {
        return SCM_STATUS_SUCCESS;
    }
    const uint32_t stop = immediatePostDominator(pPool, pBlocks[x]);
    const uint32_t slots = slotsInUse(pRoutine);
    uint32_t steps = 0;
    for (uint32_t y = s; y != stop && y < slots && steps < slots; y = immediatePostDominator(pPool, pBlocks[y]), ++steps) {
        if (scmAddBlockToSet_exc(pInfo, pPool, &pBlocks[y].controlDependence, edgeValue(x, slot), 0) !=
            SCM_STATUS_SUCCESS) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
    }
    return SCM_STATUS_SUCCESS;
}

// ---- R and K functions ----

// A register of the block's own (the routine's at its entry block, a loop's at its head),
// numbered 768 + k from the pair counter.
void giveOwnRegister(SCM_PROGRAM_INFO_EXC* pProgram, ROUTINE_EXC* pRoutine, uint32_t b) {
    BASIC_BLOCK& blk = pRoutine->blocks[b];
    if (blk.ownPredFlag != 0) {
        return;
    }
    blk.ownPredFlag = 1;
    blk.ownPredReg = SCM_PRED_ROUTINE_FIRST + pProgram->nextPredicate++;
    ++pRoutine->predicateCount;
}

void giveRoutinePredicate(SCM_PROGRAM_INFO_EXC* pProgram, ROUTINE_EXC* pRoutine) {
    giveOwnRegister(pProgram, pRoutine, SCM_BLOCK_ENTRY);
}

bool isConvertedLoopHead(const ROUTINE_EXC* pRoutine, uint32_t h) {
    if (h == SCM_BLOCK_ENTRY || !scmIsBlock(pRoutine, h)) {
        return false;
    }
    const BASIC_BLOCK& head = pRoutine->blocks[h];
    return head.keepBranch == 0 && (head.flowType == SCM_FLOW_LOOP || head.flowType == SCM_FLOW_REP);
}

// A head that never exits by itself: only breaks and returns leave the loop.
bool isNeverExitingHead(const ROUTINE_EXC* pRoutine, uint32_t h) {
    const BASIC_BLOCK& head = pRoutine->blocks[h];
    return head.lastMir != nullptr && head.lastMir->condCode == 0;
}

// Whether block k lies in the loop that header h heads (slots: the routine's block slots in use).
bool insideLoopOf(const ROUTINE_EXC* pRoutine, uint32_t slots, uint32_t k, uint32_t h) {
    uint32_t steps = 0;
    for (uint32_t l = pRoutine->blocks[k].loopHeader; l != SCM_BLOCK_ENTRY && l < slots && steps < slots;
         l = pRoutine->blocks[l].loopHeader, ++steps) {
        if (l == h) {
            return true;
        }
    }
    return false;
}

// A loop head that tests its exit itself (a branch that may be taken) and depends on its
// own edge: the back branch runs it again only on the lanes its test kept, so its
// predicate narrows on every pass. A block outside that loop cannot share it, even where
// the head's K set holds the block's CD: the lanes that reach the block past the loop
// have left it. Whether the predicated block r may share its predicate with k.
bool sharesWith(const ROUTINE_EXC* pRoutine, uint32_t slots, const IF_CONV_EXC* pPool, uint32_t r, uint32_t k) {
    const BASIC_BLOCK& candidate = pRoutine->blocks[r];
    const bool exitTest = isConvertedLoopHead(pRoutine, r) && !isNeverExitingHead(pRoutine, r);
    const bool ownTest = exitTest && (scmIsBlockInSet_exc(pPool, &candidate.kSet, edgeValue(r, 0)) ||
                                      scmIsBlockInSet_exc(pPool, &candidate.kSet, edgeValue(r, 1)));
    return !ownTest || insideLoopOf(pRoutine, slots, k, r);
}

// A bit per value of the set's items (negated first when asked), modulo 64. A set whose
// summary lacks a bit of another's cannot hold every value of that one.
uint64_t summaryOf(const IF_CONV_EXC* pPool, const BLOCK_SET_EXC* pSet, bool negated) {
    uint64_t bits = 0;
    scmForEachBlockSetItem(pPool, pSet, [&](const BLOCK_SET_ITEM_EXC& item) {
        bits |= uint64_t{1} << (static_cast<uint32_t>(negated ? -item.value : item.value) % 64);
    });
    return bits;
}

// Whether summary a leaves the set behind summary b a chance to hold every value of a's.
bool mayHold(uint64_t a, uint64_t b) { return (a & ~b) == 0; }

// The predicate number k takes: that of the first predicated block whose K set holds
// CD(k), else the complement of the first whose K set holds CD(k) negated; SCM_NONE when
// neither exists. A loop head that narrows its predicate shares it only inside its loop.
// The K sets' summaries (all bits for a set not summarised) rule most candidates out
// before their items are walked; the set tests come before the loop-head test.
uint32_t sharedPredicate(ROUTINE_EXC* pRoutine, uint32_t slots, const IF_CONV_EXC* pPool, uint32_t k,
                         const std::vector<uint64_t>& kSummaries) {
    const BLOCK_SET_EXC* pCd = &pRoutine->blocks[k].controlDependence;
    const uint64_t cd = summaryOf(pPool, pCd, false);
    for (uint32_t r = SCM_BLOCK_FIRST_REAL; r < slots; ++r) {
        const BASIC_BLOCK& candidate = pRoutine->blocks[r];
        if (candidate.hasPredicate && mayHold(cd, kSummaries[r]) &&
            scmBlockSetsContain_exc(pPool, pCd, &candidate.kSet) && sharesWith(pRoutine, slots, pPool, r, k)) {
            return candidate.predicateNumber;
        }
    }
    const uint64_t negatedCd = summaryOf(pPool, pCd, true);
    for (uint32_t r = SCM_BLOCK_FIRST_REAL; r < slots; ++r) {
        const BASIC_BLOCK& candidate = pRoutine->blocks[r];
        if (candidate.hasPredicate && mayHold(negatedCd, kSummaries[r]) &&
            scmNegativeBlockSetsContain_exc(pPool, pCd, &candidate.kSet) && sharesWith(pRoutine, slots, pPool, r, k)) {
            return candidate.predicateNumber + 1;
        }
    }
    return SCM_NONE;
}

// A loop that only a break or a predicated return leaves gets a register of its own for
// the lanes still in it: the predicate it inherits is shared with the blocks after the loop,
// and clearing that would switch those off too.
void giveLoopRegisters(SCM_PROGRAM_INFO_EXC* pProgram, ROUTINE_EXC* pRoutine) {
    const auto give = [&](uint32_t h) {
        if (isNeverExitingHead(pRoutine, h)) {
            giveOwnRegister(pProgram, pRoutine, h);
        }
    };
    for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
        const BASIC_BLOCK& blk = pRoutine->blocks[b];
        if (blk.removed != 0) {
            continue;
        }
        if (blk.flowType == SCM_FLOW_BREAK && blk.keepBranch == 0 && isConvertedLoopHead(pRoutine, blk.loopHeader)) {
            give(blk.loopHeader);
        }
        if (blk.flowType == SCM_FLOW_RETURN && blk.hasPredicate) {
            for (uint32_t h = blk.loopHeader; isConvertedLoopHead(pRoutine, h); h = pRoutine->blocks[h].loopHeader) {
                give(h);
            }
        }
    }
}

bool carriesPredicate(const MIR_INST_EXC* pInst) {
    return pInst != nullptr && (pInst->pred[0].present || pInst->pred[1].present || pInst->pred[2].present);
}

// Every routine a predicated call reaches is entered under a routine predicate register.
void giveCalleesPredicates(SCM_SHADER_INFO_EXC* pInfo, ROUTINE_EXC* pRoutine, const BASIC_BLOCK& block) {
    const bool routinePredicated = pRoutine->blocks[SCM_BLOCK_ENTRY].ownPredFlag != 0;
    const bool predicated = block.flowType == SCM_FLOW_COND_CALL ||
                            (block.flowType == SCM_FLOW_CALL &&
                             (routinePredicated || block.hasPredicate || carriesPredicate(block.lastMir)));
    if (!predicated || block.lastMir == nullptr) {
        return;
    }
    scmForEachCalleeOfCall(pInfo, block.lastMir, [&](uint32_t callee) {
        ROUTINE_EXC* pCallee = scmRoutineAt(pInfo, callee);
        if (scmIsBlock(pCallee, SCM_BLOCK_ENTRY)) {
            giveRoutinePredicate(pInfo->programInfo, pCallee);
        }
        return 0;
    });
}

// ---- K augmentation ----

// The bit vectors of the loop-scope problem: A, B and C of m bits for each block of the
// reversed pre-order.
class LoopScopeProblem {
public:
    LoopScopeProblem(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, IF_CONV_EXC* pPool, uint32_t start)
        : info_(pInfo), routine_(routine), pRoutine_(scmRoutineAt(pInfo, routine)), pool_(pPool), start_(start),
          slots_(slotsInUse(pRoutine_)) {}
    ~LoopScopeProblem() {
        SCM_COMPILERINFO_EXC* pContext = contextOf(info_);
        scmFreeCompilerMemory_exc(pContext, numbers_);
        scmFreeCompilerMemory_exc(pContext, order_);
        scmFreeCompilerMemory_exc(pContext, recordOf_);
        scmFreeCompilerMemory_exc(pContext, vectors_);
    }

    int run() {
        numbers_ = scmAllocateZeroedWords(contextOf(info_), slots_ + 1);
        if (numbers_ == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        collectNumbers();
        if (m_ == 0 || !scmIsBlock(pRoutine_, start_)) {
            return SCM_STATUS_SUCCESS;
        }
        int status = buildOrder();
        if (status == SCM_STATUS_SUCCESS) {
            status = allocateVectors();
        }
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        markDefinitionsAndReads();
        status = scmBackwardIterativeAnalysisSCOPE_exc(info_, routine_, order_, count_, m_, all_,
                                                       static_cast<int32_t>(start_), static_cast<int32_t>(start_));
        return status == SCM_STATUS_SUCCESS ? markUninitialised() : status;
    }

private:
    uint32_t words() const { return (m_ + 31) / 32; }

    uint32_t indexOf(uint32_t number) const {
        for (uint32_t l = 0; l < m_; ++l) {
            if (numbers_[l] == number) {
                return l;
            }
        }
        return SCM_NONE;
    }

    // The numbers in the order their first blocks come, and each number's blocks chained in
    // ascending order.
    void collectNumbers() {
        nextWithNumber_.assign(slots_, SCM_NONE);
        std::vector<uint32_t> lastWithNumber;
        for (uint32_t b = 0; b < slots_; ++b) {
            const BASIC_BLOCK& block = pRoutine_->blocks[b];
            if (block.removed != 0 || !block.hasPredicate) {
                continue;
            }
            const uint32_t l = indexOf(block.predicateNumber);
            if (l == SCM_NONE) {
                numbers_[m_++] = block.predicateNumber;
                firstWithNumber_.push_back(b);
                lastWithNumber.push_back(b);
            } else {
                nextWithNumber_[lastWithNumber[l]] = b;
                lastWithNumber[l] = b;
            }
        }
    }

    int buildOrder() {
        void* pOrder = nullptr;
        if (scmAllocateCompilerMemory_exc(contextOf(info_), (slots_ + 1) * sizeof(BLOCKFLOW_EXC), &pOrder) != 0) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        order_ = static_cast<BLOCKFLOW_EXC*>(pOrder);
        for (uint32_t b = 0; b < pRoutine_->blockSlots; ++b) {
            pRoutine_->blocks[b].visited = 0;
        }
        int32_t count = 0;
        scmFlowGraphPreOrderSCOPE_exc(info_, routine_, static_cast<int32_t>(start_), order_, &count, 0, 0);
        count_ = static_cast<uint32_t>(count);
        for (uint32_t i = 0; i < count_ / 2; ++i) {
            std::swap(order_[i].blockIndex, order_[count_ - 1 - i].blockIndex);
        }
        recordOf_ = scmAllocateZeroedWords(contextOf(info_), slots_ + 1);
        if (recordOf_ == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        std::memset(recordOf_, 0xFF, (slots_ + 1) * sizeof(uint32_t));
        for (uint32_t i = 0; i < count_; ++i) {
            recordOf_[order_[i].blockIndex] = i;
        }
        return SCM_STATUS_SUCCESS;
    }

    int allocateVectors() {
        const uint32_t w = words();
        vectors_ = scmAllocateZeroedWords(contextOf(info_), (3 * count_ + 1) * w);
        if (vectors_ == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        for (uint32_t i = 0; i < count_; ++i) {
            order_[i].vecA = vectors_ + 3 * i * w;
            order_[i].vecB = order_[i].vecA + w;
            order_[i].vecC = order_[i].vecB + w;
        }
        all_ = vectors_ + 3 * count_ * w;
        for (uint32_t l = 0; l < m_; ++l) {
            scmSetFlowBit(all_, l);
        }
        return SCM_STATUS_SUCCESS;
    }

    // A branch block without a predicate defines the predicates of its dependent blocks;
    // a predicated block reads its own.
    void markDefinitionsAndReads() {
        for (uint32_t i = 0; i < count_; ++i) {
            const BASIC_BLOCK& block = pRoutine_->blocks[order_[i].blockIndex];
            if (!block.hasPredicate) {
                continue;
            }
            const uint32_t l = indexOf(block.predicateNumber);
            scmForEachBlockSetItem(pool_, &block.kSet, [&](const BLOCK_SET_ITEM_EXC& item) {
                const uint32_t x = static_cast<uint32_t>(item.value < 0 ? -item.value : item.value);
                if (x < slots_ && !pRoutine_->blocks[x].hasPredicate && recordOf_[x] != SCM_NONE) {
                    scmClearFlowBit(order_[recordOf_[x]].vecA, l);
                    scmSetFlowBit(order_[recordOf_[x]].vecB, l);
                }
            });
            scmSetFlowBit(order_[i].vecA, l);
            scmSetFlowBit(order_[i].vecB, l);
        }
    }

    int markUninitialised() {
        const BLOCKFLOW_EXC& entry = order_[recordOf_[start_]];
        for (uint32_t l = 0; l < m_; ++l) {
            const bool b = scmFlowBit(entry.vecB, l);
            const bool live = b ? scmFlowBit(entry.vecA, l) : scmFlowBit(entry.vecC, l);
            if (live && markRest(l) != SCM_STATUS_SUCCESS) {
                return SCM_STATUS_OUT_OF_MEMORY;
            }
        }
        return SCM_STATUS_SUCCESS;
    }

    // The blocks of the l-th number, in ascending order. Nothing since the numbers were
    // collected removes a block or changes its predicate.
    int markRest(uint32_t l) {
        for (uint32_t b = firstWithNumber_[l]; b != SCM_NONE; b = nextWithNumber_[b]) {
            if (scmAddBlockToSet_exc(info_, pool_, &pRoutine_->blocks[b].kSet, static_cast<int32_t>(start_), 1) !=
                SCM_STATUS_SUCCESS) {
                return SCM_STATUS_OUT_OF_MEMORY;
            }
        }
        return SCM_STATUS_SUCCESS;
    }

    SCM_SHADER_INFO_EXC* info_;
    uint32_t routine_;
    ROUTINE_EXC* pRoutine_;
    IF_CONV_EXC* pool_;
    uint32_t start_;
    uint32_t slots_;
    uint32_t* numbers_ = nullptr;
    uint32_t m_ = 0;
    std::vector<uint32_t> firstWithNumber_;  // by number index
    std::vector<uint32_t> nextWithNumber_;   // by block
    BLOCKFLOW_EXC* order_ = nullptr;
    uint32_t count_ = 0;
    uint32_t* recordOf_ = nullptr;
    uint32_t* vectors_ = nullptr;
    uint32_t* all_ = nullptr;
};

}  // namespace

int scmAdjustFlowGraphForIfConv_exc(SCM_SHADER_INFO_EXC* pInfo) {
    uint32_t* pHeads = scmAllocateZeroedWords(contextOf(pInfo), SCM_MAX_LOOP_NESTING);
    if (pHeads == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    int status = SCM_STATUS_SUCCESS;
    for (uint32_t r = 0; status == SCM_STATUS_SUCCESS && r < pInfo->routineCount; ++r) {
        if (scmIsBlock(scmRoutineAt(pInfo, r), SCM_BLOCK_FIRST_REAL)) {
            status = adjustRoutine(pInfo, r, pHeads);
        }
    }
    scmFreeCompilerMemory_exc(contextOf(pInfo), pHeads);
    return status;
}

int scmBlockPostDoms_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, IF_CONV_EXC* pPool) {
    if (!scmIsBlock(scmRoutineAt(pInfo, routine), SCM_BLOCK_EXIT)) {
        return SCM_STATUS_SUCCESS;
    }
    PostDominators builder(pInfo, routine, pPool);
    return builder.run();
}

int scmBlockControlDependencies_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, IF_CONV_EXC* pPool) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    const uint32_t slots = slotsInUse(pRoutine);
    for (uint32_t x = 0; x < slots; ++x) {
        const BASIC_BLOCK& block = pRoutine->blocks[x];
        if (block.removed != 0 || block.keepBranch != 0 || block.postDominators.count == 0) {
            continue;  // removed, kept, or not reached
        }
        for (uint32_t slot = 0; slot < 2; ++slot) {
            if (markDependentBlocks(pInfo, pRoutine, pPool, x, slot) != SCM_STATUS_SUCCESS) {
                return SCM_STATUS_OUT_OF_MEMORY;
            }
        }
    }
    return SCM_STATUS_SUCCESS;
}

int scmFindRKFunctions_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, IF_CONV_EXC* pPool) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    const uint32_t slots = slotsInUse(pRoutine);
    // A K set given here is summarised; one the blocks came with may hold anything.
    std::vector<uint64_t> kSummaries(slots, ~uint64_t{0});
    for (uint32_t k = SCM_BLOCK_FIRST_REAL; k < slots; ++k) {
        BASIC_BLOCK& block = pRoutine->blocks[k];
        if (block.removed != 0 || block.controlDependence.count == 0) {
            continue;
        }
        uint32_t number = sharedPredicate(pRoutine, slots, pPool, k, kSummaries);
        if (number == SCM_NONE) {
            number = pProgram->nextPredicate;
            pProgram->nextPredicate += 2;
            pRoutine->predicateCount += 2;
        }
        block.hasPredicate = 1;
        block.predicateNumber = number;
        if (scmDuplicateBlockSet_exc(pInfo, pPool, &block.kSet, &block.controlDependence) != SCM_STATUS_SUCCESS) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        kSummaries[k] = summaryOf(pPool, &block.kSet, false);
    }
    for (uint32_t b = SCM_BLOCK_FIRST_REAL; b < slots; ++b) {
        BASIC_BLOCK& block = pRoutine->blocks[b];
        if (block.removed != 0) {
            continue;
        }
        giveCalleesPredicates(pInfo, pRoutine, block);
        if (block.flowType == SCM_FLOW_RETURN && block.hasPredicate) {
            giveRoutinePredicate(pProgram, pRoutine);
            if (block.lastMir != nullptr) {
                block.lastMir->flags[0] &= static_cast<uint8_t>(~1u);  // the return is predicated
            }
        }
    }
    giveLoopRegisters(pProgram, pRoutine);
    return SCM_STATUS_SUCCESS;
}

int scmAugmentKFunctionsForLoopScope_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, IF_CONV_EXC* pPool,
                                         uint32_t start) {
    LoopScopeProblem problem(pInfo, routine, pPool, start);
    return problem.run();
}

int scmAugmentKFunctions_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, IF_CONV_EXC* pPool) {
    return scmAugmentKFunctionsForLoopScope_exc(pInfo, routine, pPool, SCM_BLOCK_ENTRY);
}

void scmAugmentKFunctionsForGuardedLoopScope_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, IF_CONV_EXC* pPool,
                                                 uint32_t header) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (!scmIsBlock(pRoutine, header)) {
        return;
    }
    for (uint32_t b = pRoutine->blocks[header].firstNested; scmIsBlock(pRoutine, b); b = pRoutine->blocks[b].nextSibling) {
        if (pRoutine->blocks[b].hasPredicate) {
            scmAddBlockToSet_exc(pInfo, pPool, &pRoutine->blocks[b].kSet, static_cast<int32_t>(header), 1);
        }
    }
}

void scmPropagatePredicateRegisters_exc(SCM_SHADER_INFO_EXC*, BASIC_BLOCK* pBlocks) {
    for (uint32_t b = 0; pBlocks != nullptr && pBlocks[b].valid != 0; ++b) {
        const BASIC_BLOCK& head = pBlocks[b];
        if (head.removed != 0 || head.firstNested == SCM_NONE || (!head.ownPredFlag && !head.hasPredicate)) {
            continue;
        }
        const uint32_t predicate = head.ownPredFlag ? head.ownPredReg : head.predicateNumber;
        for (uint32_t n = head.firstNested; n != SCM_NONE; n = pBlocks[n].nextSibling) {
            if (!pBlocks[n].hasPredicate) {
                pBlocks[n].hasPredicate = 1;
                pBlocks[n].predicateNumber = predicate;
            }
        }
    }
}

namespace {

// One routine's analysis, in the pass's order: post-dominators, control dependence with a
// temporary edge from the entry to the exit, R and K functions, their loop-scope
// augmentation and the predicates handed down the loop nest.
int analyseRoutine(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    IF_CONV_EXC* pPool = &pRoutine->ifConv;
    int status = scmInitBlockSetPool_exc(pInfo, pPool);
    if (status == SCM_STATUS_SUCCESS) {
        status = scmBlockPostDoms_exc(pInfo, routine, pPool);
    }
    if (status == SCM_STATUS_SUCCESS) {
        status = scmAddFlowGraphEdge_exc(pInfo, SCM_BLOCK_ENTRY, SCM_BLOCK_EXIT, 1, routine);
    }
    if (status == SCM_STATUS_SUCCESS) {
        status = scmBlockControlDependencies_exc(pInfo, routine, pPool);
        scmRemoveFlowGraphEdge_exc(pInfo, SCM_BLOCK_ENTRY, SCM_BLOCK_EXIT, 1, routine);
    }
    if (status == SCM_STATUS_SUCCESS) {
        status = scmFindRKFunctions_exc(pInfo, routine, pPool);
    }
    if (status == SCM_STATUS_SUCCESS) {
        status = scmAugmentKFunctions_exc(pInfo, routine, pPool);
    }
    if (status == SCM_STATUS_SUCCESS) {
        scmPropagatePredicateRegisters_exc(pInfo, pRoutine->blocks);
    }
    return status;
}

// Callers before callees (a caller decides which callees need a routine register); the
// routines the walk does not reach follow in index order.
int routineOrder(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pOrder) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        scmRoutineAt(pInfo, r)->visitMark = 0;
    }
    int32_t count = 0;
    scmCallGraphPreOrder_exc(pInfo, 0, pOrder, &count);
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        if (scmRoutineAt(pInfo, r)->visitMark == 0) {
            pOrder[count++] = r;
        }
    }
    return count;
}

int analyseAndConvert(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pOrder) {
    const int32_t count = routineOrder(pInfo, pOrder);
    for (int32_t i = 0; i < count; ++i) {
        if (scmIsBlock(scmRoutineAt(pInfo, pOrder[i]), SCM_BLOCK_FIRST_REAL)) {
            const int status = analyseRoutine(pInfo, pOrder[i]);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
    }
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        if (!scmIsBlock(pRoutine, SCM_BLOCK_FIRST_REAL)) {
            continue;
        }
        const int status = scmConvertControlFlowToPredication_exc(pInfo, r, &pRoutine->ifConv);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return SCM_STATUS_SUCCESS;
}

}  // namespace

int scmIfConversion_exc(SCM_SHADER_INFO_EXC* pInfo) {
    int status = scmAdjustFlowGraphForIfConv_exc(pInfo);
    if (status != SCM_STATUS_SUCCESS || pInfo->routineCount == 0) {
        return status;
    }
    uint32_t* pOrder = scmAllocateZeroedWords(contextOf(pInfo), pInfo->routineCount);
    if (pOrder == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    status = analyseAndConvert(pInfo, pOrder);
    scmFreeCompilerMemory_exc(contextOf(pInfo), pOrder);
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        scmFreeBlockSetPool_exc(pInfo, &scmRoutineAt(pInfo, r)->ifConv);
    }
    return status;
}
