/*
 * Solves bit-vector dataflow problems over the blocks of all routines and the calls between them
 * by recomputing dirty records until none is left. scmPrepareRoutineOrder and
 * scmPrepareFlowRecords come first: they fix the order of the work and lay out the vectors that
 * the records point into. A solver then meets the neighbours' values into a working vector through
 * the formulas of one table row, and a change in a record's vecC marks the records that depend on
 * it dirty. Facts cross calls through each routine's entryVector and exitVector. The scope variant
 * solves one problem over a given set of records of one routine.
 */
#include "compiler/ir/dataflow_solvers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/scratch_memory.h"
#include "compiler/optimize/scm_optimize_exc.h"
#include "compiler/optimize/scm_partial_redundancy_exc.h"

// Row 7 carries the identifier 4; the solvers go by the row number.
const DATAFLOW_FORMULA_EXC decodeFormula_EXC[SCM_FORMULA_ROWS] = {
    {0, scmDUDataflowFormula_exc, scmDUIterativeFormula_exc, scmORInitialize_exc},
    {1, scmBackwardANToutFormula_exc, scmIterativeANToutFormula_exc, scmANDInitialize_exc},
    {2, scmForwardEARLinFormula_exc, scmIterativeEARLinFormula_exc, scmORInitialize_exc},
    {3, scmForwardDELAYinFormula_exc, scmIterativeDELAYinFormula_exc, scmANDInitialize_exc},
    {4, scmBackwardISOLoutFormula_exc, scmIterativeISOLoutFormula_exc, scmANDInitialize_exc},
    {5, scmForwardCPinFormula_exc, scmIterativeCPinFormula_exc, scmANDInitialize_exc},
    {6, scmDefExprDataflowFormula_exc, scmDefExprIterativeFormula_exc, scmANDInitialize_exc},
    {4, scmBackwardVEBInFormula_exc, scmIterativeVEBInFormula_exc, scmANDInitialize_exc},
};

namespace {

// Chooses bit by bit: where vecB is set the result is vecA's bit, elsewhere vecC's bit passes
// through. With vecB 0110, vecA 0010 and vecC 1100 the result is 1010: the middle two bits come
// from vecA, the outer two from vecC.
uint32_t selectTransfer(const BLOCKFLOW_EXC* n, uint32_t i) {
    return (n->vecB[i] & n->vecA[i]) | (~n->vecB[i] & n->vecC[i]);
}

// With zero words neither pointer is touched, so a null source or target does no harm for an empty
// problem.
void copyWords(uint32_t* pTarget, const uint32_t* pSource, uint32_t words) {
    if (words != 0) {
        std::memcpy(pTarget, pSource, words * sizeof(uint32_t));
    }
}

// Copies the working vector into the solution from the first word that differs: true
// when one did.
bool update(uint32_t* pSolution, const uint32_t* pWork, uint32_t words) {
    // Words before the first difference are equal already, so copying the tail is enough to make
    // the two vectors identical.
    for (uint32_t i = 0; i < words; ++i) {
        if (pSolution[i] != pWork[i]) {
            std::memcpy(pSolution + i, pWork + i, (words - i) * sizeof(uint32_t));
            return true;
        }
    }
    // False ends the chain: callers mark dependent records dirty on true alone, and this is what
    // lets the iteration come to rest.
    return false;
}

// Linear walk in which the first match wins; a null flow gives null. The block index is compared
// as unsigned, so a negative one matches the large number it converts to.
BLOCKFLOW_EXC* recordOf(ROUTINE_FLOW_EXC* pFlow, uint32_t block) {
    for (uint32_t k = 0; pFlow != nullptr && k < pFlow->count; ++k) {
        if (static_cast<uint32_t>(pFlow->records[k].blockIndex) == block) {
            return &pFlow->records[k];
        }
    }
    return nullptr;
}

// A routine without records takes no part in a problem: start leaves its vectors alone, and
// callers skip them when they meet a callee's facts.
bool hasRecords(const ROUTINE_FLOW_EXC* pFlow) { return pFlow != nullptr && pFlow->count != 0; }

bool isCallBlock(const BASIC_BLOCK& block) {
    return block.flowType == SCM_FLOW_CALL || block.flowType == SCM_FLOW_COND_CALL;
}

// An array of one solver run: in the solver itself up to a small program's routines or
// blocks, on the heap beyond. Most programs have one routine of a few blocks, and a run
// that allocated its arrays spent as long on the heap as on the problem.
template <typename T, size_t kLocal>
class RunArray {
public:
    // Refills the whole array and drops what it held. data_ may point into local_, that is into
    // this object, so an assigned RunArray must not be copied or moved. A count equal to kLocal
    // still fits locally.
    void assign(size_t count, const T& value) {
        if (count > kLocal) {
            heap_.assign(count, value);
            data_ = heap_.data();
        } else {
            std::fill_n(local_.begin(), count, value);
            data_ = local_.data();
        }
        size_ = count;
    }
    size_t size() const { return size_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }

private:
    std::array<T, kLocal> local_;
    std::vector<T> heap_;
    T* data_ = nullptr;
    size_t size_ = 0;
};

// The working state of one solver run over all routines.
class Solver {
public:
    // Binds formula_ straight to the table row, so the row has to be checked before a solver is
    // constructed, as solve does.
    Solver(SCM_SHADER_INFO_EXC* pInfo, uint32_t bits, uint32_t row)
        : info_(pInfo), program_(pInfo->programInfo), formula_(decodeFormula_EXC[row]), words_(scmFlowWords(bits)) {}

    bool allocate() {
        // The index has to stand before start runs, because start resets the clean marks held in
        // routines_.
        indexRecords();
        work_ = workStorage_.take(info_->compilerInfo, words_);
        return work_ != nullptr;
    }

    // Every record dirty and not deferred; the routine vector where the problem starts is
    // the boundary in routine 0 and the initial value elsewhere.
    void start(const uint32_t* pBoundary, uint32_t* ROUTINE_FLOW_EXC::*startVector) {
        // The records' vecC are not set here: the iteration begins from the values the caller left
        // in them, since neighbours' vecC may be read before they are first computed.
        for (uint32_t r = 0; r < info_->routineCount; ++r) {
            routines_[r].clean = 0;
        }
        for (uint32_t r = 0; r < info_->routineCount; ++r) {
            ROUTINE_FLOW_EXC* pFlow = flowOf(r);
            if (!hasRecords(pFlow)) {
                continue;
            }
            for (uint32_t k = 0; k < pFlow->count; ++k) {
                pFlow->records[k].dirty = 1;
                pFlow->records[k].deferred = 0;
            }
            if (r == 0) {
                copyWords(pFlow->*startVector, pBoundary, words_);
            } else {
                formula_.initialise(pFlow->*startVector, words_);
            }
        }
    }

    // Sweeps the routines in the order given until a sweep computes nothing; `pick`
    // chooses the next record of a routine, `compute` works it.
    template <typename Pick, typename Compute>
    void sweep(const uint32_t* pRoutineOrder, Pick pick, Compute compute) {
        // Work in one routine can dirty records of a routine already passed in this sweep, so the
        // order is run again. A single routine takes two sweeps: the first drains it, the second
        // finds nothing and ends the loop.
        for (bool computed = true; computed;) {
            computed = false;
            for (uint32_t k = 0; k < info_->routineCount; ++k) {
                const uint32_t r = pRoutineOrder[k];
                // compute has to clear the dirty flag of the record it is given, or pick would
                // return the same record forever.
                for (BLOCKFLOW_EXC* pRecord = pick(r); pRecord != nullptr; pRecord = pick(r)) {
                    compute(r, pRecord);
                    computed = true;
                }
            }
        }
    }

    // The routine's first dirty record, as a walk of its records from the first finds it:
    // the records before the routine's clean mark are known not to be dirty, so the walk
    // starts there.
    BLOCKFLOW_EXC* firstDirty(uint32_t r) {
        ROUTINE_FLOW_EXC* pFlow = flowOf(r);
        if (pFlow == nullptr) {
            return nullptr;
        }
        // A reference, so the walk moves the stored mark forward and the next search does not pass
        // the same records again. The mark may equal the count, which means that no record is
        // dirty.
        uint32_t& k = routines_[r].clean;
        while (k < pFlow->count && !pFlow->records[k].dirty) {
            ++k;
        }
        return k < pFlow->count ? &pFlow->records[k] : nullptr;
    }

    // Dirty records before deferred ones.
    BLOCKFLOW_EXC* firstDirtyPreferringUndeferred(uint32_t r) {
        BLOCKFLOW_EXC* pFirst = firstDirty(r);
        if (pFirst == nullptr || !pFirst->deferred) {
            return pFirst;
        }
        ROUTINE_FLOW_EXC* pFlow = flowOf(r);
        // The mark stays on the deferred record, which is still dirty. The search goes past it for
        // one that need not wait, and falls back to it when all the dirty records are deferred.
        for (uint32_t k = routines_[r].clean + 1; k < pFlow->count; ++k) {
            if (pFlow->records[k].dirty && !pFlow->records[k].deferred) {
                return &pFlow->records[k];
            }
        }
        return pFirst;
    }

protected:
    static constexpr uint32_t kPredecessorsInSlot = 5;
    // An indexed block: its record, and the number of its predecessors (kUnlisted until
    // asked) with their list.
    struct Slot {
        // Null for a block index inside the routine's range that no record names.
        BLOCKFLOW_EXC* record;
        uint32_t predecessors;
        // Holds the predecessors themselves up to five; beyond that its first word is an offset
        // into overflow_ and the other words mean nothing.
        uint32_t predecessorList[kPredecessorsInSlot];
    };
    // Per routine: where its slots start (one more entry ends the last routine's), and the
    // mark below which no record of it is dirty.
    struct RoutineIndex {
        size_t firstSlot;
        uint32_t clean;
    };

    ROUTINE_EXC& routine(uint32_t r) { return program_->routines[r]; }
    ROUTINE_FLOW_EXC* flowOf(uint32_t r) { return r < info_->routineCount ? routine(r).flowInfo : nullptr; }

    // The block's place in the index, or kNoSlot past its routine's slots.
    size_t slotOf(uint32_t r, uint32_t block) const {
        // routines_ has one entry more than there are routines, since the end of a routine's slots
        // is read from the entry after it.
        if (r >= info_->routineCount || r + 1 >= routines_.size()) {
            return kNoSlot;
        }
        const size_t first = routines_[r].firstSlot;
        // With four slots in routine 0, routine 1 starts at slot 4, so its block 2 is slot 6.
        return block < routines_[r + 1].firstSlot - first ? first + block : kNoSlot;
    }

    // The routine's record of the block, as recordOf finds it, without walking the records.
    BLOCKFLOW_EXC* recordAt(uint32_t r, uint32_t block) {
        if (r >= info_->routineCount || r + 1 >= routines_.size()) {
            return nullptr;
        }
        const size_t slot = slotOf(r, block);
        return slot != kNoSlot ? slots_[slot].record : recordOf(flowOf(r), block);
    }
    // No range check: the callers pass a block that has a record in the routine.
    const BASIC_BLOCK& block(uint32_t r, uint32_t b) { return routine(r).blocks[b]; }

    // Marks a record of routine r dirty; the routine's walk for dirty records starts there
    // at the latest.
    void markDirty(uint32_t r, BLOCKFLOW_EXC* pRecord) {
        if (pRecord != nullptr) {
            pRecord->dirty = 1;
            // The subtraction is defined only when the record lies in routine r's own array, so r
            // and pRecord have to match. With the mark at 5 and record 2 marked, the mark drops to
            // 2; without that step firstDirty would never see the record.
            const auto k = static_cast<uint32_t>(pRecord - flowOf(r)->records);
            routines_[r].clean = std::min(routines_[r].clean, k);
        }
    }

    // Calls visit(pred) for the block's predecessors in slot order. The flow graph stays as
    // it is while the solver runs, so an indexed block's slots are walked once per run and
    // kept as a list.
    template <typename F>
    void forEachPredecessor(uint32_t r, uint32_t b, F visit) {
        const size_t slot = slotOf(r, b);
        if (slot == kNoSlot) {
            scmForEachPredecessor(block(r, b), visit);
            return;
        }
        Slot& indexed = slots_[slot];
        // The list is built on the first request, so blocks whose predecessors are never asked for
        // cost nothing.
        if (indexed.predecessors == kUnlisted) {
            listPredecessors(indexed, block(r, b));
        }
        const bool inSlot = indexed.predecessors <= kPredecessorsInSlot;
        for (uint32_t i = 0; i < indexed.predecessors; ++i) {
            // The overflow entry is reached by offset, which stays valid when overflow_ grows and
            // moves its storage; a kept pointer would not.
            visit(inSlot ? indexed.predecessorList[i] : overflow_[indexed.predecessorList[0] + i]);
        }
    }

    // A block's predecessors in slot order: in its index slot when they fit, else in
    // overflow_ from the place the slot's first word gives.
    void listPredecessors(Slot& indexed, const BASIC_BLOCK& blk) {
        // One walk counts and stores the first five; a second walk runs only when there are more.
        // With seven predecessors and ten words in overflow_ already, the slot's first word
        // becomes 10 and the list takes entries 10 to 16.
        uint32_t count = 0;
        scmForEachPredecessor(blk, [&](uint32_t pred) {
            if (count < kPredecessorsInSlot) {
                indexed.predecessorList[count] = pred;
            }
            ++count;
        });
        if (count > kPredecessorsInSlot) {
            indexed.predecessorList[0] = static_cast<uint32_t>(overflow_.size());
            scmForEachPredecessor(blk, [&](uint32_t pred) { overflow_.push_back(pred); });
        }
        // Set last, since this replaces kUnlisted and so marks the list as ready.
        indexed.predecessors = count;
    }

    // The record of a calling block, unless that block was removed.
    BLOCKFLOW_EXC* callingRecord(const CALL_LINK_EXC& link) {
        // Null also when the calling block stands but has no record, so callers have to test the
        // result before they use its vectors.
        ROUTINE_EXC* pCaller = scmRoutineAt(info_, link.routine);
        const BASIC_BLOCK* pBlock = scmBlockAt(pCaller, link.block);
        return pBlock != nullptr && !pBlock->removed ? recordAt(link.routine, link.block) : nullptr;
    }

    template <typename F>
    void forEachCaller(uint32_t r, F visit) {
        scmForEachCallLink(program_, routine(r).callerHead, visit);
    }

    // Calls visit(callee) for the routines the call block reaches; the last one.
    template <typename F>
    uint32_t forEachCallee(const BASIC_BLOCK& callBlock, F visit) {
        // Stays SCM_NONE when the block has no instruction or no callee is visited;
        // isUnconditionalCall tests for that before it uses the number as a bit index.
        uint32_t last = SCM_NONE;
        if (callBlock.firstMir != nullptr) {
            scmForEachCalleeOfCall(info_, callBlock.firstMir, [&](uint32_t callee) {
                visit(callee);
                last = callee;
                return 0;
            });
        }
        return last;
    }

    // Marks dirty the records of a block's predecessors or successors.
    void markPredecessors(uint32_t r, uint32_t b) {
        forEachPredecessor(r, b, [&](uint32_t pred) { markDirty(r, recordAt(r, pred)); });
    }
    // An unused successor entry holds SCM_NONE and a successor may lack a record; both reach
    // markDirty as null and are ignored there.
    void markSuccessors(uint32_t r, uint32_t b) {
        for (uint32_t successor : block(r, b).succ) {
            markDirty(r, successor != SCM_NONE ? recordAt(r, successor) : nullptr);
        }
    }

    // The same for every calling block of the routine that still stands.
    template <typename Mark>
    void markCallingNeighbours(uint32_t r, Mark mark) {
        forEachCaller(r, [&](const CALL_LINK_EXC& link) {
            if (callingRecord(link) != nullptr) {
                mark(link.routine, link.block);
            }
        });
    }

    // The mark has to return to 0 together with the flags, or records below the old mark would be
    // dirty and never found.
    void markRoutineDirty(uint32_t r) {
        ROUTINE_FLOW_EXC* pFlow = flowOf(r);
        for (uint32_t k = 0; pFlow != nullptr && k < pFlow->count; ++k) {
            pFlow->records[k].dirty = 1;
        }
        if (pFlow != nullptr) {
            routines_[r].clean = 0;
        }
    }

    // A call that surely happens lets no fact of the caller pass around it.
    bool isUnconditionalCall(uint32_t r, const BASIC_BLOCK& callBlock, uint32_t lastCallee) {
        // A call block without a last instruction gives no proof that the call happens, so it
        // counts as conditional.
        const MIR_INST_EXC* pCall = callBlock.lastMir;
        if (pCall == nullptr) {
            return false;
        }
        const MIR_PREDICATE& predicate = pCall->pred[3];
        // reachRow is a bit row with 32 routines to a word: callee 37 is bit 5 of word 1. The row
        // may be null, and then this test does not stand in the way.
        return callBlock.flowType == SCM_FLOW_CALL &&
               (!predicate.present || predicate.regNo == SCM_PRED_LIVE_LANES) &&
               (pCall->condCode == 0 || pCall->condCode == 7) &&
               (pCall->src[0].regKind != SCM_KIND_PREDICATE || pCall->src[0].regNo == SCM_PRED_LIVE_LANES + 4) &&
               !(lastCallee != SCM_NONE && routine(r).reachRow != nullptr &&
                 (routine(r).reachRow[lastCallee / 32] >> (lastCallee % 32)) & 1);
    }

    // Every routine's records by block index, the first record of a block winning as in
    // recordOf; a block past the routine's slots is looked up by walking.
    void indexRecords() {
        // Two passes: the first turns each routine's highest block index into a slot count and
        // adds the counts up, the second fills in the records. Records for blocks 0, 3 and 1 need
        // four slots, and slot 2 keeps a null record. Records with a negative index get no slot.
        const uint32_t routines = info_->routineCount;
        routines_.assign(routines + 1, RoutineIndex{0, 0});
        size_t allSlots = 0;
        for (uint32_t r = 0; r < routines; ++r) {
            const ROUTINE_FLOW_EXC* pFlow = flowOf(r);
            size_t slots = 0;
            for (uint32_t k = 0; pFlow != nullptr && k < pFlow->count; ++k) {
                const int32_t block = pFlow->records[k].blockIndex;
                slots = block >= 0 ? std::max(slots, static_cast<size_t>(block) + 1) : slots;
            }
            allSlots += slots;
            routines_[r + 1].firstSlot = allSlots;
        }
        slots_.assign(allSlots, Slot{nullptr, kUnlisted, {}});
        for (uint32_t r = 0; r < routines; ++r) {
            const ROUTINE_FLOW_EXC* pFlow = flowOf(r);
            // Runs from the last record to the first, so that a block named twice ends with its
            // earliest record. The unsigned counter is tested before it is decremented, which
            // makes a count of zero end at once.
            for (uint32_t k = pFlow != nullptr ? pFlow->count : 0; k-- > 0;) {
                const int32_t block = pFlow->records[k].blockIndex;
                if (block >= 0) {
                    slots_[routines_[r].firstSlot + static_cast<size_t>(block)].record = &pFlow->records[k];
                }
            }
        }
    }

    static constexpr size_t kNoSlot = ~size_t{0};
    static constexpr uint32_t kUnlisted = ~uint32_t{0};

    SCM_SHADER_INFO_EXC* info_;
    SCM_PROGRAM_INFO_EXC* program_;
    const DATAFLOW_FORMULA_EXC& formula_;
    uint32_t words_;
    ScratchWords workStorage_;
    // The value being built for the current record. It is shared by all records of the run, so one
    // compute has to finish with it before the next begins.
    uint32_t* work_ = nullptr;
    RunArray<RoutineIndex, 8> routines_;
    RunArray<Slot, 64> slots_;
    // The lists of blocks with more predecessors than a slot holds.
    std::vector<uint32_t> overflow_;
};

// Here vecC is the value met over a block's successors. A call takes the callee's entryVector to
// the blocks before the call, and the call block's vecC to the callee's exitVector.
class BackwardSolver : public Solver {
public:
    using Solver::Solver;

    void run(const uint32_t* pRoutineOrder, const uint32_t* pBoundary) {
        start(pBoundary, &ROUTINE_FLOW_EXC::exitVector);
        sweep(pRoutineOrder, [&](uint32_t r) { return firstDirty(r); },
              [&](uint32_t r, BLOCKFLOW_EXC* pRecord) { compute(r, pRecord); });
    }

private:
    void compute(uint32_t r, BLOCKFLOW_EXC* e) {
        ROUTINE_FLOW_EXC* pFlow = flowOf(r);
        const auto b = static_cast<uint32_t>(e->blockIndex);
        // Cleared before the work: a block that is its own predecessor is marked again by
        // propagate, and clearing the flag afterwards would lose that mark.
        e->dirty = 0;
        if (b == SCM_BLOCK_EXIT) {
            // exitVector is met in place and not reset between visits, so it keeps the value from
            // start, the boundary for routine 0, and gathers the callers' values on top. The
            // working vector then begins from a copy of it.
            forEachCaller(r, [&](const CALL_LINK_EXC& link) {
                if (BLOCKFLOW_EXC* pCalling = callingRecord(link)) {
                    formula_.meet(pFlow->exitVector, pCalling->vecC, nullptr, words_);
                }
            });
            copyWords(work_, pFlow->exitVector, words_);
        } else {
            formula_.initialise(work_, words_);
        }
        for (uint32_t successor : block(r, b).succ) {
            // Successors without a record contribute nothing. A block that has none with a record
            // keeps the initial value, or the exitVector copy if it is the exit block.
            BLOCKFLOW_EXC* s = successor != SCM_NONE ? recordAt(r, successor) : nullptr;
            if (s == nullptr) {
                continue;
            }
            const BASIC_BLOCK& next = block(r, successor);
            // When the next block is a call, what holds before it is what the callees need at
            // their entry, so their entryVector is met directly. Callees without records are left
            // out.
            if (isCallBlock(next)) {
                const uint32_t last = forEachCallee(next, [&](uint32_t callee) {
                    if (hasRecords(flowOf(callee))) {
                        formula_.meet(work_, flowOf(callee)->entryVector, nullptr, words_);
                    }
                });
                // The call block's own transfer would carry facts from after the call to before
                // it, around the callee, so it is skipped when the call surely happens.
                if (isUnconditionalCall(r, next, last)) {
                    continue;
                }
            }
            // Applies the transfer of the successor, not of this block: vecC holds the value
            // before this block's own transfer, which its predecessors apply in turn.
            formula_.blockFormula(work_, e, s, words_);
        }
        if (update(e->vecC, work_, words_)) {
            propagate(r, b, e);
        }
    }

    void propagate(uint32_t r, uint32_t b, BLOCKFLOW_EXC* e) {
        ROUTINE_FLOW_EXC* pFlow = flowOf(r);
        markPredecessors(r, b);
        // The callees' exit blocks read this block's vecC through their caller links, so a change
        // here has to be worked through the callees again.
        if (isCallBlock(block(r, b))) {
            forEachCallee(block(r, b), [&](uint32_t callee) { markRoutineDirty(callee); });
        }
        if (b == SCM_BLOCK_ENTRY) {
            // The entry block is passed as its own neighbour, so its transfer is applied to its
            // new vecC and the result is met into entryVector. This has to come before the
            // marking, as the blocks in front of each call read entryVector.
            formula_.blockFormula(pFlow->entryVector, e, e, words_);
            markCallingNeighbours(r, [&](uint32_t caller, uint32_t call) { markPredecessors(caller, call); });
        }
    }
};

// The mirror of the backward solver: values are met over predecessors, a routine's entry block
// takes them from its callers, and the blocks after a call take them from the callees' exitVector.
class ForwardSolver : public Solver {
public:
    using Solver::Solver;

    void run(const uint32_t* pRoutineOrder, const uint32_t* pBoundary) {
        start(pBoundary, &ROUTINE_FLOW_EXC::entryVector);
        sweep(pRoutineOrder, [&](uint32_t r) { return firstDirtyPreferringUndeferred(r); },
              [&](uint32_t r, BLOCKFLOW_EXC* pRecord) { compute(r, pRecord); });
    }

private:
    void compute(uint32_t r, BLOCKFLOW_EXC* f) {
        ROUTINE_FLOW_EXC* pFlow = flowOf(r);
        const auto b = static_cast<uint32_t>(f->blockIndex);
        f->dirty = 0;
        // The delay holds for one pick; a later recursive change has to set it again.
        f->deferred = 0;
        if (b == SCM_BLOCK_ENTRY) {
            // entryVector gathers the callers' values across visits, starting from the boundary in
            // routine 0 and from the initial value elsewhere. Calling blocks that were removed or
            // have no record are passed over.
            forEachCaller(r, [&](const CALL_LINK_EXC& link) {
                if (BLOCKFLOW_EXC* pCalling = callingRecord(link)) {
                    formula_.blockFormula(pFlow->entryVector, f, pCalling, words_);
                }
            });
            copyWords(work_, pFlow->entryVector, words_);
        } else {
            formula_.initialise(work_, words_);
        }
        forEachPredecessor(r, b, [&](uint32_t pred) {
            BLOCKFLOW_EXC* p = recordAt(r, pred);
            if (p == nullptr) {
                return;
            }
            const BASIC_BLOCK& previous = block(r, pred);
            if (!isCallBlock(previous)) {
                formula_.blockFormula(work_, f, p, words_);
                return;
            }
            const uint32_t last = forEachCallee(previous, [&](uint32_t callee) {
                if (hasRecords(flowOf(callee))) {
                    formula_.meet(work_, flowOf(callee)->exitVector, f, words_);
                }
            });
            // When the call may not happen, the facts at the call block also reach this block.
            // They come in as its vecC through the meet, without blockFormula.
            if (!isUnconditionalCall(r, previous, last)) {
                formula_.meet(work_, p->vecC, f, words_);
            }
        });
        if (update(f->vecC, work_, words_)) {
            propagate(r, b, f);
        }
    }

    void propagate(uint32_t r, uint32_t b, BLOCKFLOW_EXC* f) {
        ROUTINE_FLOW_EXC* pFlow = flowOf(r);
        markSuccessors(r, b);
        if (isCallBlock(block(r, b))) {
            forEachCallee(block(r, b), [&](uint32_t callee) {
                // This can be the current routine itself when the call is recursive; the record
                // just computed then becomes dirty again.
                markRoutineDirty(callee);
                // A recursive call starts its routine again: that start waits for the rest.
                if (routine(callee).label == routine(r).label) {
                    if (BLOCKFLOW_EXC* pStart = recordAt(callee, SCM_BLOCK_FIRST_REAL)) {
                        pStart->deferred = 1;
                    }
                }
            });
        } else if (b == SCM_BLOCK_EXIT) {
            // exitVector has to take the new value before the blocks after each call are marked,
            // since they read it when they are recomputed.
            formula_.meet(pFlow->exitVector, f->vecC, f, words_);
            markCallingNeighbours(r, [&](uint32_t caller, uint32_t call) { markSuccessors(caller, call); });
        }
    }
};

// The shared frame of both directions. The row is checked first, because the solver's constructor
// already indexes the formula table with it.
template <typename S>
int solve(SCM_SHADER_INFO_EXC* pInfo, const uint32_t* pRoutineOrder, uint32_t bits, const uint32_t* pBoundary,
          uint32_t row) {
    if (row >= SCM_FORMULA_ROWS) {
        return SCM_STATUS_INVALID;
    }
    S solver(pInfo, bits, row);
    if (!solver.allocate()) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    solver.run(pRoutineOrder, pBoundary);
    return SCM_STATUS_SUCCESS;
}

}  // namespace

// Union over neighbours: a bit is set as soon as one neighbour's transfer yields it. With 0001
// gathered so far and a neighbour yielding 1010 the result is 1011. The record being computed
// plays no part, so its parameter has no name.
void scmDUDataflowFormula_exc(uint32_t* pAcc, BLOCKFLOW_EXC*, BLOCKFLOW_EXC* pNeighbour, uint32_t words) {
    scmFoldFlowWords(pAcc, words, [&](uint32_t a, uint32_t i) { return a | selectTransfer(pNeighbour, i); });
}

// The plain meet that belongs to the union formula, for vectors that need no transfer, such as a
// routine's entryVector or exitVector.
void scmDUIterativeFormula_exc(uint32_t* pAcc, const uint32_t* pOther, BLOCKFLOW_EXC*, uint32_t words) {
    scmFoldFlowWords(pAcc, words, [&](uint32_t a, uint32_t i) { return a | pOther[i]; });
}

// Intersection over neighbours: a bit survives only if each neighbour met yields it, so 1110
// gathered so far and a neighbour yielding 1010 leave 1010.
void scmDefExprDataflowFormula_exc(uint32_t* pAcc, BLOCKFLOW_EXC*, BLOCKFLOW_EXC* pNeighbour, uint32_t words) {
    scmFoldFlowWords(pAcc, words, [&](uint32_t a, uint32_t i) { return a & selectTransfer(pNeighbour, i); });
}

void scmDefExprIterativeFormula_exc(uint32_t* pAcc, const uint32_t* pOther, BLOCKFLOW_EXC*, uint32_t words) {
    scmFoldFlowWords(pAcc, words, [&](uint32_t a, uint32_t i) { return a & pOther[i]; });
}

// Zero is the neutral value of OR, so the first neighbour met decides the result alone.
void scmORInitialize_exc(uint32_t* pVector, uint32_t words) { std::memset(pVector, 0, words * sizeof(uint32_t)); }

// All ones is the neutral value of AND. Starting from zero would hold every bit at zero whatever
// the neighbours say.
void scmANDInitialize_exc(uint32_t* pVector, uint32_t words) {
    std::memset(pVector, 0xFF, words * sizeof(uint32_t));
}

int scmBackwardIterativeAnalysis_exc(SCM_SHADER_INFO_EXC* pInfo, const uint32_t* pRoutineOrder, uint32_t bits,
                                     const uint32_t* pBoundary, uint32_t row) {
    return solve<BackwardSolver>(pInfo, pRoutineOrder, bits, pBoundary, row);
}

int scmForwardIterativeAnalysis_exc(SCM_SHADER_INFO_EXC* pInfo, const uint32_t* pRoutineOrder, uint32_t bits,
                                    const uint32_t* pBoundary, uint32_t row) {
    return solve<ForwardSolver>(pInfo, pRoutineOrder, bits, pBoundary, row);
}

namespace {

// The records of a scope problem, whose blocks stay as they are while it is solved: a block's
// record is the first one naming it, as recordOf finds it, through an index by block, and the
// first dirty record is searched for from a mark below which no record is dirty.
class ScopeRecords {
public:
    // Wraps the caller's records, without copying them, in a flow structure with null vectors so
    // that the general walk can run over it. Records for blocks 4, 2 and 4 give an index of five
    // entries: block 4 maps to record 0, block 2 to record 1, the rest to SCM_NONE. With no
    // records the index is empty.
    ScopeRecords(BLOCKFLOW_EXC* pRecords, uint32_t count)
        : scope_{pRecords, count, count, 0, nullptr, nullptr, nullptr} {
        int32_t last = -1;
        for (uint32_t k = 0; k < count; ++k) {
            last = std::max(last, pRecords[k].blockIndex);
        }
        first_.assign(static_cast<size_t>(last + 1), SCM_NONE);
        for (uint32_t k = count; k-- > 0;) {
            if (pRecords[k].blockIndex >= 0) {
                first_[static_cast<size_t>(pRecords[k].blockIndex)] = k;
            }
        }
    }

    // Past the index only a record whose negative block index reads as the block can name
    // it: the walk decides.
    BLOCKFLOW_EXC* recordOf(uint32_t block) {
        if (block >= first_.size()) {
            // The qualified name is needed: inside the class the plain one would find this member.
            return ::recordOf(&scope_, block);
        }
        return first_[block] != SCM_NONE ? &scope_.records[first_[block]] : nullptr;
    }

    BLOCKFLOW_EXC* firstDirty() {
        while (clean_ < scope_.count && !scope_.records[clean_].dirty) {
            ++clean_;
        }
        return clean_ < scope_.count ? &scope_.records[clean_] : nullptr;
    }

    // Once the search has begun, records have to be made dirty through here; a flag set directly
    // below the mark would not be found.
    void markDirty(BLOCKFLOW_EXC* pRecord) {
        if (pRecord != nullptr) {
            pRecord->dirty = 1;
            clean_ = std::min(clean_, static_cast<uint32_t>(pRecord - scope_.records));
        }
    }

private:
    ROUTINE_FLOW_EXC scope_;
    std::vector<uint32_t> first_;
    uint32_t clean_ = 0;
};

}  // namespace

// A backward union problem over one routine's records, with no facts crossing calls. The boundary
// enters at blocks that lead to boundaryBlock, and vecC receives the solution. A routine that
// cannot be found leaves the vectors as they were and still counts as success.
int scmBackwardIterativeAnalysisSCOPE_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BLOCKFLOW_EXC* pRecords,
                                          uint32_t count, uint32_t bits, const uint32_t* pBoundary, int32_t stopBlock,
                                          int32_t boundaryBlock) {
    const uint32_t words = scmFlowWords(bits);
    uint32_t* pWork = nullptr;
    // Asks for at least one word, so a problem of zero bits does not depend on what an allocation
    // of size zero returns.
    if (scmAllocMem_exc(pInfo->compilerInfo, (words != 0 ? words : 1) * sizeof(uint32_t),
                        reinterpret_cast<void**>(&pWork)) != 0) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    for (uint32_t k = 0; k < count; ++k) {
        pRecords[k].dirty = 1;
    }
    ScopeRecords scope(pRecords, count);
    for (BLOCKFLOW_EXC* e = scope.firstDirty(); pRoutine != nullptr && e != nullptr; e = scope.firstDirty()) {
        // Cleared before the block check, since a record that names no block is dropped by the
        // continue below and would otherwise be picked again without end.
        e->dirty = 0;
        if (!scmIsBlock(pRoutine, static_cast<uint32_t>(e->blockIndex))) {
            continue;
        }
        const BASIC_BLOCK& block = pRoutine->blocks[e->blockIndex];
        const bool beforeBoundary = block.succ[0] == static_cast<uint32_t>(boundaryBlock) ||
                                    block.succ[1] == static_cast<uint32_t>(boundaryBlock);
        // The boundary is the starting value, and successors that have records are still joined
        // onto it.
        if (beforeBoundary) {
            copyWords(pWork, pBoundary, words);
        } else {
            scmORInitialize_exc(pWork, words);
        }
        for (uint32_t successor : block.succ) {
            if (BLOCKFLOW_EXC* s = successor != SCM_NONE ? scope.recordOf(successor) : nullptr) {
                scmDUDataflowFormula_exc(pWork, e, s, words);
            }
        }
        if (!update(e->vecC, pWork, words)) {
            continue;
        }
        // A change is not sent on to stopBlock nor to blocks that end a loop or a repeat, so facts
        // do not circle through a back edge from them. Such blocks are still computed once,
        // because every record starts dirty.
        scmForEachPredecessor(block, [&](uint32_t pred) {
            const BASIC_BLOCK* pPred = scmBlockAt(pRoutine, pred);
            if (pPred != nullptr && pred != static_cast<uint32_t>(stopBlock) &&
                pPred->flowType != SCM_FLOW_REP_END && pPred->flowType != SCM_FLOW_LOOP_END) {
                scope.markDirty(scope.recordOf(pred));
            }
        });
    }
    scmFreeMem_exc(pInfo->compilerInfo, pWork);
    return SCM_STATUS_SUCCESS;
}

namespace {

// Counts the unbroken run of valid blocks from the start: valid, valid, invalid, valid gives 2. A
// routine without a block array gives 0.
uint32_t validBlockCount(const ROUTINE_EXC& routine) {
    uint32_t count = 0;
    while (routine.blocks != nullptr && count < routine.blockSlots && routine.blocks[count].valid) {
        ++count;
    }
    return count;
}

// Makes a scratch array hold at least `bytes` bytes, replacing a smaller one: false when
// it cannot be had.
template <typename T>
bool holdScratch(SCM_SHADER_INFO_EXC* pInfo, T** ppArray, uint32_t* pHeld, uint64_t bytes) {
    // Memory that is large enough is kept with its old contents, so the caller has to overwrite
    // whatever it will read.
    if (*pHeld >= bytes && *ppArray != nullptr) {
        return true;
    }
    // The old array is freed before the new one is requested and its contents are not carried
    // over. Pointer and size are cleared at once, so a failure leaves an empty array rather than a
    // stale pointer.
    scmFreeMem_exc(pInfo->compilerInfo, *ppArray);
    *ppArray = nullptr;
    *pHeld = 0;
    void* pMemory = nullptr;
    // The size arrives in 64 bits and is refused when it exceeds 32, so the narrowing cast cannot
    // cut it down to a smaller allocation.
    if (bytes > UINT32_MAX || scmAllocMem_exc(pInfo->compilerInfo, static_cast<uint32_t>(bytes), &pMemory) != 0) {
        return false;
    }
    *ppArray = static_cast<T*>(pMemory);
    *pHeld = static_cast<uint32_t>(bytes);
    return true;
}

}  // namespace

// Fills routineOrder with the order in which a solver sweeps the routines. Reaching problems take
// the reversed post-order of the call graph from routine 0, which puts callers before callees
// where there is no recursion; other analyses take the pre-order.
int scmPrepareRoutineOrder(SCM_SHADER_INFO_EXC* pInfo, SCM_FLOW_ANALYSIS analysis) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const uint32_t count = pInfo->routineCount;
    if (count == 0) {
        return SCM_STATUS_SUCCESS;
    }
    if (pProgram->routineOrder == nullptr &&
        scmAllocMem_exc(pInfo->compilerInfo, count * sizeof(uint32_t),
                        reinterpret_cast<void**>(&pProgram->routineOrder)) != 0) {
        pProgram->routineOrder = nullptr;
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    // The marks have to be zero before the walk, because the last loop reads a zero mark as a
    // routine the walk did not reach.
    for (uint32_t r = 0; r < count; ++r) {
        pProgram->routines[r].visitMark = 0;
    }
    int32_t walked = 0;
    if (analysis == SCM_FLOW_REACHING) {
        scmCallGraphPostOrder_exc(pInfo, 0, pProgram->routineOrder, &walked);
        // Reverses just the entries the walk wrote: a post-order of 2, 1, 0 becomes 0, 1, 2.
        std::reverse(pProgram->routineOrder, pProgram->routineOrder + walked);
    } else {
        scmCallGraphPreOrder_exc(pInfo, 0, pProgram->routineOrder, &walked);
    }
    // Routines not reached from routine 0 follow in index order, so that the sweep, which reads
    // one entry per routine, finds the array filled. If the walk marks routines 0 and 2 out of
    // four, 1 and 3 are appended.
    for (uint32_t r = 0; r < count; ++r) {
        if (!pProgram->routines[r].visitMark) {
            pProgram->routineOrder[walked++] = r;
        }
    }
    return SCM_STATUS_SUCCESS;
}

// Lists the routine's reachable blocks in solving order and gives each record its three vectors,
// all zero. It has to run before the vectors are filled for a new problem, since it wipes them and
// may move them.
int scmPrepareFlowRecords(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t words, SCM_FLOW_ANALYSIS analysis) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (pRoutine == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    // The register class picks the flow structure only while none is set; a later call reuses the
    // one already chosen.
    if (pRoutine->flowInfo == nullptr) {
        pRoutine->flowInfo = &pRoutine->flow[pInfo->programInfo->activeClass == SCM_CLASS_GENERAL ? 0 : 1];
    }
    ROUTINE_FLOW_EXC* pFlow = pRoutine->flowInfo;
    const uint32_t blocks = validBlockCount(*pRoutine);
    // Zero until the work is finished, so a failure on the way leaves a routine that the solvers
    // pass over.
    pFlow->count = 0;
    // The capacity is kept in records while holdScratch counts bytes, so it is converted here and
    // back again after the call.
    uint32_t recordBytes = pFlow->capacity * static_cast<uint32_t>(sizeof(BLOCKFLOW_EXC));
    if (!holdScratch(pInfo, &pFlow->records, &recordBytes, static_cast<uint64_t>(blocks) * sizeof(BLOCKFLOW_EXC))) {
        pFlow->capacity = 0;
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pFlow->capacity = recordBytes / sizeof(BLOCKFLOW_EXC);
    // The graph walk needs fresh marks, as an earlier walk may have left them set.
    for (uint32_t b = 0; b < blocks; ++b) {
        pRoutine->blocks[b].visited = 0;
    }
    int32_t walked = 0;
    // Without an entry block there is nothing to walk; the routine ends with zero records but
    // still gets its entry and exit vectors.
    if (blocks > SCM_BLOCK_ENTRY) {
        if (analysis == SCM_FLOW_REACHING) {
            scmFlowGraphPostOrder_exc(pInfo, routine, SCM_BLOCK_ENTRY, pFlow->records, &walked);
        } else {
            scmFlowGraphPreOrder_exc(pInfo, routine, SCM_BLOCK_ENTRY, pFlow->records, &walked);
        }
    }
    // The solvers pick the first dirty record, so this order is the order of work. Reaching
    // problems get reverse post-order, with predecessors ahead of successors apart from back
    // edges; the others get the reversed pre-order, which begins with the blocks walked last.
    std::reverse(pFlow->records, pFlow->records + walked);
    // Two vectors for the routine and three for each record: with 2 words and 4 records that is 2
    // * (2 + 12) = 28 words, or 112 bytes. The product is taken in 64 bits so that a large routine
    // cannot wrap it.
    const uint64_t vectorWords = static_cast<uint64_t>(words) * (2 + 3 * static_cast<uint64_t>(walked));
    if (!holdScratch(pInfo, &pFlow->entryVector, &pFlow->storageBytes,
                     (vectorWords != 0 ? vectorWords : 1) * sizeof(uint32_t))) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    // Clears the whole storage held, which may be larger than this problem needs, so nothing from
    // an earlier problem remains in reused memory.
    std::memset(pFlow->entryVector, 0, pFlow->storageBytes);
    // entryVector is the start of the one allocation; the other vectors are pointers into it and
    // are set anew on each call because the block may have moved. They must not be freed on their
    // own.
    pFlow->exitVector = pFlow->entryVector + words;
    pFlow->blockVectors = pFlow->entryVector + 2 * words;
    for (uint32_t k = 0; k < static_cast<uint32_t>(walked); ++k) {
        BLOCKFLOW_EXC& record = pFlow->records[k];
        // The three vectors of a record lie side by side. With 2 words, record 1 has vecA at word
        // 10 of the storage, vecB at 12 and vecC at 14, after four words for entry and exit and
        // six for record 0.
        record.vecA = pFlow->blockVectors + 3 * words * k;
        record.vecB = record.vecA + words;
        record.vecC = record.vecB + words;
        record.dirty = 0;
        record.deferred = 0;
    }
    pFlow->count = static_cast<uint32_t>(walked);
    return SCM_STATUS_SUCCESS;
}

// Walks the records on each call and needs no solver index, so it can be used before and after a
// run. Gives null for a null routine, for one without flow information and for a block that has no
// record.
BLOCKFLOW_EXC* scmFlowRecordOf(ROUTINE_EXC* pRoutine, uint32_t block) {
    return pRoutine != nullptr ? recordOf(pRoutine->flowInfo, block) : nullptr;
}
