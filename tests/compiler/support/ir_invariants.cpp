/*
 * Checks HIR and MIR lists with the same code: a Layout says through member pointers where each
 * kind keeps its links and ends, and Checker works only through those. The list is walked once to
 * verify the links and number the instructions, and the later checks of routines and blocks
 * compare these numbers. The first broken rule ends the check and comes back as a failure that
 * describes it. For MIR, the branch and break targets are then tested against the same numbering.
 */
#include "compiler/support/ir_invariants.h"

#include <map>
#include <tuple>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"

namespace kqgtest {

namespace {

using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

// Where one kind of instruction keeps its links and its ends.
template <typename T>
struct Layout {
    T* T::*next;
    T* T::*prev;
    T* ROUTINE_EXC::*routineFirst;
    T* ROUTINE_EXC::*routineLast;
    T* BASIC_BLOCK::*blockFirst;
    T* BASIC_BLOCK::*blockLast;
    // Tells whether an instruction is a call, which checkCallLinks() needs to judge the block a
    // link names.
    bool (*isCall)(const T*);
};

// MIR calls are told by flow kind, unlike HIR calls, which are told by opcode.
bool isMirCall(const MIR_INST_EXC* p) { return p->flowKind == SCM_FLOW_CALL || p->flowKind == SCM_FLOW_COND_CALL; }

// The calls that the HIR block builder links.
bool isHirCall(const INSTR_DESCRIPTOR* p) {
    return p->opcode == SCM_OP_CALL || p->opcode == SCM_OP_CALLNZ || p->opcode == SCM_OP_DX10_CALL ||
           p->opcode == SCM_OP_DX10_CALLC;
}

constexpr Layout<MIR_INST_EXC> kMir{&MIR_INST_EXC::nextInst, &MIR_INST_EXC::prevInst, &ROUTINE_EXC::firstMir,
                                   &ROUTINE_EXC::lastMir,    &BASIC_BLOCK::firstMir,  &BASIC_BLOCK::lastMir,
                                   isMirCall};
constexpr Layout<INSTR_DESCRIPTOR> kHir{&INSTR_DESCRIPTOR::next, &INSTR_DESCRIPTOR::prev, &ROUTINE_EXC::firstHir,
                                        &ROUTINE_EXC::lastHir,   &BASIC_BLOCK::firstHir,  &BASIC_BLOCK::lastHir,
                                        isHirCall};

// Verifies one list of one program. An instance serves a single check(): position_ is filled
// during it and not cleared, and onList() has no answers before it.
template <typename T>
class Checker {
public:
    // The bound is the pool's element count, which the list may not outrun.
    Checker(SCM_SHADER_INFO_EXC* pInfo, const Layout<T>& layout, size_t bound)
        : info_(pInfo), layout_(layout), bound_(bound) {}

    // The links have to be proved first. Everything after relies on position_ being complete, and
    // checkBlock() follows next pointers without a null test.
    AssertionResult check(T* pHead) {
        AssertionResult links = checkLinks(pHead);
        if (!links) {
            return links;
        }
        // Carries the list position of the last routine with code from one checkRoutine() call to
        // the next.
        size_t previousEnd = 0;
        for (uint32_t r = 0; r < info_->routineCount; ++r) {
            AssertionResult routine = checkRoutine(r, &previousEnd);
            if (!routine) {
                return routine;
            }
        }
        return checkCallLinks();
    }

    bool onList(const T* p) const { return position_.count(p) != 0; }

private:
    AssertionResult checkLinks(T* pHead) {
        if (pHead != nullptr && pHead->*layout_.prev != nullptr) {
            return AssertionFailure() << "the head has a predecessor";
        }
        size_t index = 0;
        for (T* p = pHead; p != nullptr; p = p->*layout_.next) {
            // Keeps the walk finite whatever the links hold.
            if (index > bound_) {
                return AssertionFailure() << "the list does not end";
            }
            T* pNext = p->*layout_.next;
            // This also catches a list that loops back: the instruction reached a second time
            // still names its first predecessor, not p.
            if (pNext != nullptr && pNext->*layout_.prev != p) {
                return AssertionFailure() << "links disagree after position " << index;
            }
            // Positions count from 0 at the head, so a smaller number means earlier in the list.
            position_[p] = index++;
        }
        return AssertionSuccess();
    }

    // Both ends null, or both on the list in order.
    AssertionResult checkEnds(const char* what, const T* pFirst, const T* pLast) const {
        // Differs only when exactly one end is null; two null ends mean an empty range, which
        // passes all three tests.
        if ((pFirst == nullptr) != (pLast == nullptr)) {
            return AssertionFailure() << what << ": one end is missing";
        }
        // Must come before the comparison below, because at() throws for an instruction that has
        // no position.
        if (pFirst != nullptr && (!onList(pFirst) || !onList(pLast))) {
            return AssertionFailure() << what << ": an end is not on the list";
        }
        // Equal positions are fine: a range of one instruction has the same first and last.
        if (pFirst != nullptr && position_.at(pFirst) > position_.at(pLast)) {
            return AssertionFailure() << what << ": the ends are out of order";
        }
        return AssertionSuccess();
    }

    // Checks the routine's own ends, then its place after the routine before, then its blocks. A
    // routine without code returns early and leaves *pPreviousEnd as it was, so the next one is
    // compared with the last routine that had code.
    AssertionResult checkRoutine(uint32_t r, size_t* pPreviousEnd) const {
        const ROUTINE_EXC& routine = info_->programInfo->routines[r];
        const T* pFirst = routine.*layout_.routineFirst;
        const T* pLast = routine.*layout_.routineLast;
        AssertionResult ends = checkEnds("routine", pFirst, pLast);
        if (!ends) {
            return ends << " (routine " << r << ")";
        }
        if (pFirst == nullptr) {
            return AssertionSuccess();
        }
        // If the previous routine ends at position 4, a start at 3 is reported and a start at 5
        // passes.
        if (r > 0 && position_.at(pFirst) < *pPreviousEnd) {
            return AssertionFailure() << "routine " << r << " starts inside the one before";
        }
        *pPreviousEnd = position_.at(pLast);
        // blockSlots is the capacity of the array, not the number of blocks; the first slot that
        // is not valid ends the walk.
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; routine.blocks != nullptr && b < routine.blockSlots; ++b) {
            const BASIC_BLOCK& block = routine.blocks[b];
            if (!block.valid) {
                break;
            }
            AssertionResult blockOk = checkBlock(r, b, block, position_.at(pFirst), position_.at(pLast));
            if (!blockOk) {
                return blockOk;
            }
        }
        return AssertionSuccess();
    }

    // from and to are the list positions of the routine's first and last instruction, both
    // inclusive.
    AssertionResult checkBlock(uint32_t r, uint32_t b, const BASIC_BLOCK& block, size_t from, size_t to) const {
        const T* pFirst = block.*layout_.blockFirst;
        const T* pLast = block.*layout_.blockLast;
        AssertionResult ends = checkEnds("block", pFirst, pLast);
        // Three cases leave here: bad ends as a failure, and removed or empty blocks as a success.
        // The ends of a removed block must still be both null or both on the list, but its stamps
        // are not looked at.
        if (!ends || block.removed || pFirst == nullptr) {
            return ends << " (routine " << r << ", block " << b << ")";
        }
        if (position_.at(pFirst) < from || position_.at(pLast) > to) {
            return AssertionFailure() << "block " << b << " of routine " << r << " leaves its routine";
        }
        // The loop has no null test because checkEnds() has shown that pLast lies at or after
        // pFirst on a list whose links hold.
        for (const T* p = pFirst;; p = p->*layout_.next) {
            if (p->routineNo != r || p->blockNo != b) {
                return AssertionFailure() << "an instruction of block " << b << " of routine " << r
                                          << " is stamped with routine " << p->routineNo << ", block " << p->blockNo;
            }
            if (p == pLast) {
                return AssertionSuccess();
            }
        }
    }

    // Every routine's callee and caller lists end, name routines of the program, and mirror
    // each other: the link r -> c from block b has its link c <- r from block b, and b is a
    // block of r that begins with a call or was removed. A list ends at the first index outside the used
    // part of the call-link table.
    AssertionResult checkCallLinks() const {
        const SCM_PROGRAM_INFO_EXC* pProgram = info_->programInfo;
        std::map<std::tuple<uint32_t, uint32_t, uint32_t>, int> unpaired;  // caller, callee, block
        for (uint32_t r = 0; r < info_->routineCount; ++r) {
            const ROUTINE_EXC& routine = pProgram->routines[r];
            for (const bool callees : {true, false}) {
                uint32_t steps = 0;
                // The same loop walks the callee list and then the caller list of the routine;
                // only the head and the sign of the count differ.
                for (uint32_t link = callees ? routine.calleeHead : routine.callerHead;
                     link < pProgram->callLinkCount; link = pProgram->callLinks[link].next) {
                    const CALL_LINK_EXC& l = pProgram->callLinks[link];
                    // A list that visits more links than the table holds must have visited one
                    // twice.
                    if (++steps > pProgram->callLinkCount) {
                        return AssertionFailure() << "a call list of routine " << r << " does not end";
                    }
                    if (l.routine >= info_->routineCount) {
                        return AssertionFailure() << "routine " << r << " is linked to routine " << l.routine
                                                  << ", beyond the " << info_->routineCount << " routines";
                    }
                    // Only the callee direction is tested, since l.block is a block of the caller
                    // and here the caller is this routine. A link seen from the callee's side is
                    // covered by having to pair with one of these.
                    if (callees && !beginsWithCall(routine, l.block)) {
                        return AssertionFailure() << "the call link of routine " << r << " to routine " << l.routine
                                                  << " names block " << l.block << ", which begins with no call";
                    }
                    // Both directions build the same key, so matching links cancel. If routine 0
                    // calls routine 2 from block 5, the callee link of 0 adds 1 to {0, 2, 5} and
                    // the caller link of 2 takes it away. A missing caller link leaves 1, a
                    // missing callee link leaves -1, and duplicates need equally many on both
                    // sides.
                    unpaired[callees ? std::tuple{r, l.routine, l.block} : std::tuple{l.routine, r, l.block}] +=
                        callees ? 1 : -1;
                }
            }
        }
        for (const auto& [key, count] : unpaired) {
            if (count != 0) {
                const auto [caller, callee, block] = key;
                return AssertionFailure() << "the call from block " << block << " of routine " << caller
                                          << " to routine " << callee << " is not linked on both sides";
            }
        }
        return AssertionSuccess();
    }

    // A removed block keeps the links of the call it held.
    bool beginsWithCall(const ROUTINE_EXC& routine, uint32_t b) const {
        // The tests run left to right, so the array is indexed only once it is known to exist and
        // b to lie within it.
        if (routine.blocks == nullptr || b < SCM_BLOCK_FIRST_REAL || b >= routine.blockSlots ||
            !routine.blocks[b].valid) {
            return false;
        }
        const T* pFirst = routine.blocks[b].*layout_.blockFirst;
        return routine.blocks[b].removed || (pFirst != nullptr && layout_.isCall(pFirst));
    }

    SCM_SHADER_INFO_EXC* info_;
    Layout<T> layout_;
    size_t bound_;
    // Maps each instruction on the list to its index; it answers both whether an instruction is on
    // the list and which of two comes first.
    std::map<const T*, size_t> position_;
};

}  // namespace

// The walk starts at routine 0's first instruction, not at the program's mirHead. Without routines
// the head is null and there is nothing to fail.
AssertionResult mirInvariantsHold(SCM_SHADER_INFO_EXC* pInfo) {
    Checker<MIR_INST_EXC> checker(pInfo, kMir, scmGetElementCount_exc(&pInfo->mirPool));
    MIR_INST_EXC* pHead = pInfo->routineCount != 0 ? pInfo->programInfo->routines[0].firstMir : nullptr;
    AssertionResult result = checker.check(pHead);
    if (!result) {
        return result;
    }
    for (const MIR_INST_EXC* p = pHead; p != nullptr; p = p->nextInst) {
        // Membership is tested before the block-start flag, so the flag is read only from an
        // instruction known to be on the list.
        if (p->branchTarget != nullptr && !checker.onList(p->branchTarget)) {
            return AssertionFailure() << "a branch target is outside the program";
        }
        if (p->breakTarget != nullptr && !checker.onList(p->breakTarget)) {
            return AssertionFailure() << "a break target is outside the program";
        }
        // Calls and returns are exempt: their targets need not carry the flag.
        if (p->branchTarget != nullptr && !scmIsCallOrReturnFlow(p->flowKind) &&
            !scmMirFlag(p->branchTarget, SCM_MIRF_BLOCK_START)) {
            return AssertionFailure() << "a branch target lacks the block-start flag";
        }
    }
    return AssertionSuccess();
}

// Starts at the record's hirHead and has no target checks of its own.
AssertionResult hirInvariantsHold(SCM_SHADER_INFO_EXC* pInfo) {
    Checker<INSTR_DESCRIPTOR> checker(pInfo, kHir, scmGetElementCount_exc(&pInfo->hirPool));
    return checker.check(pInfo->hirHead);
}

}  // namespace kqgtest
