#include "compiler/support/ir_invariants.h"

#include <map>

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
};

constexpr Layout<MIR_INST_EXC> kMir{&MIR_INST_EXC::nextInst, &MIR_INST_EXC::prevInst, &ROUTINE_EXC::firstMir,
                                   &ROUTINE_EXC::lastMir,    &BASIC_BLOCK::firstMir,  &BASIC_BLOCK::lastMir};
constexpr Layout<INSTR_DESCRIPTOR> kHir{&INSTR_DESCRIPTOR::next, &INSTR_DESCRIPTOR::prev, &ROUTINE_EXC::firstHir,
                                        &ROUTINE_EXC::lastHir,   &BASIC_BLOCK::firstHir,  &BASIC_BLOCK::lastHir};

template <typename T>
class Checker {
public:
    Checker(SCM_SHADER_INFO_EXC* pInfo, const Layout<T>& layout, size_t bound)
        : info_(pInfo), layout_(layout), bound_(bound) {}

    AssertionResult check(T* pHead) {
        AssertionResult links = checkLinks(pHead);
        if (!links) {
            return links;
        }
        size_t previousEnd = 0;
        for (uint32_t r = 0; r < info_->routineCount; ++r) {
            AssertionResult routine = checkRoutine(r, &previousEnd);
            if (!routine) {
                return routine;
            }
        }
        return AssertionSuccess();
    }

    bool onList(const T* p) const { return position_.count(p) != 0; }

private:
    AssertionResult checkLinks(T* pHead) {
        if (pHead != nullptr && pHead->*layout_.prev != nullptr) {
            return AssertionFailure() << "the head has a predecessor";
        }
        size_t index = 0;
        for (T* p = pHead; p != nullptr; p = p->*layout_.next) {
            if (index > bound_) {
                return AssertionFailure() << "the list does not end";
            }
            T* pNext = p->*layout_.next;
            if (pNext != nullptr && pNext->*layout_.prev != p) {
                return AssertionFailure() << "links disagree after position " << index;
            }
            position_[p] = index++;
        }
        return AssertionSuccess();
    }

    // Both ends null, or both on the list in order.
    AssertionResult checkEnds(const char* what, const T* pFirst, const T* pLast) const {
        if ((pFirst == nullptr) != (pLast == nullptr)) {
            return AssertionFailure() << what << ": one end is missing";
        }
        if (pFirst != nullptr && (!onList(pFirst) || !onList(pLast))) {
            return AssertionFailure() << what << ": an end is not on the list";
        }
        if (pFirst != nullptr && position_.at(pFirst) > position_.at(pLast)) {
            return AssertionFailure() << what << ": the ends are out of order";
        }
        return AssertionSuccess();
    }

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
        if (r > 0 && position_.at(pFirst) < *pPreviousEnd) {
            return AssertionFailure() << "routine " << r << " starts inside the one before";
        }
        *pPreviousEnd = position_.at(pLast);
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

    AssertionResult checkBlock(uint32_t r, uint32_t b, const BASIC_BLOCK& block, size_t from, size_t to) const {
        const T* pFirst = block.*layout_.blockFirst;
        const T* pLast = block.*layout_.blockLast;
        AssertionResult ends = checkEnds("block", pFirst, pLast);
        if (!ends || block.removed || pFirst == nullptr) {
            return ends << " (routine " << r << ", block " << b << ")";
        }
        if (position_.at(pFirst) < from || position_.at(pLast) > to) {
            return AssertionFailure() << "block " << b << " of routine " << r << " leaves its routine";
        }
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

    SCM_SHADER_INFO_EXC* info_;
    Layout<T> layout_;
    size_t bound_;
    std::map<const T*, size_t> position_;
};

}  // namespace

AssertionResult mirInvariantsHold(SCM_SHADER_INFO_EXC* pInfo) {
    Checker<MIR_INST_EXC> checker(pInfo, kMir, scmGetElementCount_exc(&pInfo->mirPool));
    MIR_INST_EXC* pHead = pInfo->routineCount != 0 ? pInfo->programInfo->routines[0].firstMir : nullptr;
    AssertionResult result = checker.check(pHead);
    if (!result) {
        return result;
    }
    for (const MIR_INST_EXC* p = pHead; p != nullptr; p = p->nextInst) {
        if (p->branchTarget != nullptr && !checker.onList(p->branchTarget)) {
            return AssertionFailure() << "a branch target is outside the program";
        }
        if (p->breakTarget != nullptr && !checker.onList(p->breakTarget)) {
            return AssertionFailure() << "a break target is outside the program";
        }
        if (p->branchTarget != nullptr && !scmIsCallOrReturnFlow(p->flowKind) &&
            !scmMirFlag(p->branchTarget, SCM_MIRF_BLOCK_START)) {
            return AssertionFailure() << "a branch target lacks the block-start flag";
        }
    }
    return AssertionSuccess();
}

AssertionResult hirInvariantsHold(SCM_SHADER_INFO_EXC* pInfo) {
    Checker<INSTR_DESCRIPTOR> checker(pInfo, kHir, scmGetElementCount_exc(&pInfo->hirPool));
    return checker.check(pInfo->hirHead);
}

}  // namespace kqgtest
