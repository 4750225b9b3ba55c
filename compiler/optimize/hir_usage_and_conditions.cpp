/*
 * Answers, by walking the linked instruction list, whether register components are written or read
 * over a range, whether a counted loop may be replaced by copies of its body, and what enclosing
 * conditions already say about a nested one. The range queries work on four-bit component masks
 * and have three outcomes for a read: found, ruled out, or unknown because components are still
 * unaccounted for at the end of the range. The loop test reads the loop's constant and then weighs
 * its body. The condition part works on a stack owned by the caller: a new entry is judged against
 * those below it, and writes to a tested register must be reported in between, or stale knowledge
 * would decide later branches.
 */
#include "compiler/optimize/hir_usage_and_conditions.h"

#include "compiler/driver/compile_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/routine_access.h"
#include "compiler/lowering/transcendentals.h"

namespace {

constexpr uint32_t kDefi = 48;
// Inclusive limit: a count of 1024 still passes, 1025 does not.
constexpr uint32_t kMaxDx9LoopCount = 1024;

bool sameRegister(uint32_t regNum, uint32_t regType, uint32_t wantedNum, uint32_t wantedType) {
    return regNum == wantedNum && regType == wantedType;
}

// The components destination d writes of the register, 0 when it writes another one.
uint32_t writtenOf(const INSTR_DESCRIPTOR* pInst, uint32_t d, uint32_t regNum, uint32_t regType) {
    const bool present = (pInst->instFlags & scmHirHasDst(d)) != 0;
    const VSDESTINATION_tag& dst = pInst->dst[d];
    return present && sameRegister(dst.regNum, dst.regType, regNum, regType) ? dst.writeMask & 0xF : 0;
}

uint32_t writtenByInstruction(const INSTR_DESCRIPTOR* pInst, uint32_t regNum, uint32_t regType) {
    return writtenOf(pInst, 0, regNum, regType) | writtenOf(pInst, 1, regNum, regType);
}

// The whole swizzle counts, whatever channels the instruction computes, so the answer may be yes
// for a component that does not affect the result. That errs on the side of keeping a definition
// alive.
bool readsSlot(const INSTR_DESCRIPTOR* pInst, uint32_t slot, uint32_t regNum, uint32_t regType, uint32_t mask) {
    const VSSOURCE_tag& src = pInst->src[slot];
    return sameRegister(src.regNum, src.regType, regNum, regType) && (scmSwizzleToWriteMask_exc(src.swizzle) & mask);
}

// The index slot a relatively addressed source reads its register index from, if any.
bool indexSlotOf(const VSSOURCE_tag& src, uint32_t s, uint32_t* pSlot) {
    const uint8_t flags = src.addrFlags;
    if (flags & SCM_SRC_REL_FIRST) {
        *pSlot = scmHirFirstIndexSlot(s);
        return true;
    }
    // An indexable temporary counts as indexed even when none of the flags is set.
    if (src.regType == SCM_HIR_INDEXABLE_TEMP || (flags & SCM_SRC_REL_COMPANION) || (flags & SCM_SRC_REL_INDEX)) {
        *pSlot = scmHirIndexSlot(s);
        return true;
    }
    return false;
}

// Index registers count as reads too: a source x0[r2.x] reads r2 although the operand itself names
// x0. The same holds for the index of a relatively addressed destination, which is read, not
// written.
bool readsRegister(const INSTR_DESCRIPTOR* pInst, uint32_t regNum, uint32_t regType, uint32_t mask) {
    for (uint32_t s = 0; s < SCM_HIR_SRC_COUNT; ++s) {
        if (!(pInst->instFlags & scmHirHasSrc(s))) {
            continue;
        }
        uint32_t slot = 0;
        if (readsSlot(pInst, s, regNum, regType, mask) ||
            (indexSlotOf(pInst->src[s], s, &slot) && readsSlot(pInst, slot, regNum, regType, mask))) {
            return true;
        }
    }
    return (pInst->instFlags & SCM_HIR_HAS_DST) && pInst->dst[0].relative &&
           readsSlot(pInst, SCM_HIR_DST_INDEX_SLOT, regNum, regType, mask);
}

bool isDx9Call(uint32_t opcode) { return opcode == SCM_OP_CALL || opcode == SCM_OP_CALLNZ; }

// A use of aL by a source, a source's index or destination 0's index.
bool usesLoopCounter(const INSTR_DESCRIPTOR* pInst) {
    for (uint32_t s = 0; s < SCM_HIR_SRC_COUNT; ++s) {
        if (!(pInst->instFlags & scmHirHasSrc(s))) {
            continue;
        }
        const VSSOURCE_tag& src = pInst->src[s];
        // Both index slots are looked at whichever flag is set, so the test can only err towards
        // reporting a use, which refuses the unfolding.
        if (src.regType == SCM_HIR_LOOP_COUNTER ||
            ((src.addrFlags & (SCM_SRC_REL_INDEX | SCM_SRC_REL_FIRST | SCM_SRC_REL_COMPANION)) &&
             (pInst->src[scmHirIndexSlot(s)].regType == SCM_HIR_LOOP_COUNTER ||
              pInst->src[scmHirFirstIndexSlot(s)].regType == SCM_HIR_LOOP_COUNTER))) {
            return true;
        }
    }
    return (pInst->instFlags & SCM_HIR_HAS_DST) && pInst->dst[0].relative &&
           pInst->src[SCM_HIR_DST_INDEX_SLOT].regType == SCM_HIR_LOOP_COUNTER;
}

// Call and label carry the number in the same place, src[0].regNum. The search starts at the head
// of the whole list because a subroutine need not lie near its call.
const INSTR_DESCRIPTOR* findLabel(const SCM_SHADER_INFO_EXC* pInfo, uint32_t label) {
    for (const INSTR_DESCRIPTOR* p = pInfo->hirHead; p != nullptr; p = p->next) {
        if (p->opcode == SCM_OP_LABEL && p->src[0].regNum == label) {
            return p;
        }
    }
    return nullptr;
}

bool subroutineUsesLoopCounter(const INSTR_DESCRIPTOR* pLabel) {
    for (const INSTR_DESCRIPTOR* p = pLabel->next; p != nullptr && p->opcode != SCM_OP_RET; p = p->next) {
        if (usesLoopCounter(p)) {
            return true;
        }
    }
    return false;
}

// The body's calls reach no subroutine that reads or indexes with aL, and the body holds
// no loop: its aL would be the inner counter, which the copies must not replace.
bool bodyKeepsLoopCounter(const SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pLoop,
                          const INSTR_DESCRIPTOR* pEndloop) {
    bool resolved = false;
    // There is no null test, so pEndloop must follow pLoop in the list.
    for (const INSTR_DESCRIPTOR* p = pLoop->next; p != pEndloop; p = p->next) {
        if (p->opcode == SCM_OP_LOOP) {
            return false;
        }
        if (!isDx9Call(p->opcode)) {
            continue;
        }
        const INSTR_DESCRIPTOR* pLabel = findLabel(pInfo, p->src[0].regNum);
        if (pLabel == nullptr) {
            if (!resolved) {
                return false;
            }
            continue;
        }
        resolved = true;
        if (subroutineUsesLoopCounter(pLabel)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Both ends are included, and a null pLast extends the range to the end of the list. A predicated
// write counts as a definition here, since it may change the register.
int scmCheckDefExistBetween_exc(SCM_SHADER_INFO_EXC*, const INSTR_DESCRIPTOR* pFirst, const INSTR_DESCRIPTOR* pLast,
                                uint32_t regNum, uint32_t regType, uint32_t mask) {
    for (const INSTR_DESCRIPTOR* p = pFirst; p != nullptr; p = p->next) {
        if (writtenByInstruction(p, regNum, regType) & mask) {
            return 1;
        }
        if (p == pLast) {
            break;
        }
    }
    return 0;
}

// Returns 1 at the first read of a wanted component, 0 once all of them are overwritten first, and
// unknown when some survive the range. With mask 0xF, a write of 0x3 leaves 0xC to look for, and a
// following write of 0xC ends the search with 0.
uint32_t scmCheckUsageExistBetween_exc(SCM_SHADER_INFO_EXC*, const INSTR_DESCRIPTOR* pFirst,
                                       const INSTR_DESCRIPTOR* pLast, uint32_t regNum, uint32_t regType,
                                       uint32_t mask) {
    for (const INSTR_DESCRIPTOR* p = pFirst; p != nullptr; p = p->next) {
        // Reads come before writes within one instruction: add r0, r0, r1 uses the old r0 even
        // though it replaces it.
        if (readsRegister(p, regNum, regType, mask)) {
            return 1;
        }
        // A predicated write may leave the old value in place.
        if (!(p->pred.flags & SCM_PRED_PRESENT)) {
            mask &= ~writtenByInstruction(p, regNum, regType);
            if (mask == 0) {
                return 0;
            }
        }
        if (p == pLast) {
            break;
        }
    }
    return SCM_HIR_USAGE_UNKNOWN;
}

uint32_t scmCheckUsageHir_exc(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pInst,
                              const INSTR_DESCRIPTOR* pLast, uint32_t regNum, uint32_t regType, uint32_t mask) {
    mask &= ~writtenByInstruction(pInst, regNum, regType);
    if (mask == 0) {
        return 0;
    }
    // With pInst as the last instruction, starting at its successor would step past pLast and
    // never meet it, so the scan would run on through the list.
    const uint32_t found = pInst == pLast ? SCM_HIR_USAGE_UNKNOWN
                                          : scmCheckUsageExistBetween_exc(pInfo, pInst->next, pLast, regNum, regType, mask);
    if (found != SCM_HIR_USAGE_UNKNOWN) {
        return found;
    }
    const SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    // List order no longer tells what runs later: a loop can lead back to an earlier read, and
    // another routine may read the register.
    if (pInfo->routineCount > 1 || (pProgram != nullptr && pProgram->hirLoopDepth != 0)) {
        return SCM_HIR_USAGE_UNKNOWN;
    }
    const ROUTINE_EXC* pMain = scmRoutineAt(pInfo, 0);
    if (pMain == nullptr || pMain->blockCount == 1) {
        return 0;
    }
    // Each block is searched with the full remaining mask, and only a read settles the answer. A
    // write in one block proves nothing for the next, since control may have gone around it. The
    // rest of pInst's own block is covered only up to pLast.
    for (uint32_t b = pInst->blockNo + 1; scmIsBlock(pMain, b); ++b) {
        const BASIC_BLOCK& block = pMain->blocks[b];
        if (!block.removed && block.firstHir != nullptr &&
            scmCheckUsageExistBetween_exc(pInfo, block.firstHir, block.lastHir, regNum, regType, mask) == 1) {
            return 1;
        }
    }
    return 0;
}

int scmCanDx9LoopUnfold_exc(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pLoop,
                            const INSTR_DESCRIPTOR* pEndloop, uint32_t* pStart, uint32_t* pStep, uint32_t* pCount) {
    const VSSOURCE_tag& control = pLoop->src[1];
    if (control.regType != SCM_HIR_INT_CONST) {
        return 0;
    }
    // Searching backwards from the loop finds the nearest preceding definition of the constant.
    const INSTR_DESCRIPTOR* pDefi = pLoop->prev;
    while (pDefi != nullptr && !(pDefi->opcode == kDefi && pDefi->dst[0].regType == SCM_HIR_INT_CONST &&
                                 pDefi->dst[0].regNum == control.regNum)) {
        pDefi = pDefi->prev;
    }
    if (pDefi == nullptr) {
        return 0;
    }
    // The constant holds count, start and step in this order: 4, 0, 1 runs the body four times
    // with aL at 0, 1, 2 and 3. The outputs are filled before the remaining tests, so they mean
    // something only when the result is 1.
    const uint32_t count = pDefi->src[0].srcValue[0];
    *pCount = count;
    *pStart = pDefi->src[0].srcValue[1];
    *pStep = pDefi->src[0].srcValue[2];
    if (!bodyKeepsLoopCounter(pInfo, pLoop, pEndloop) || count > kMaxDx9LoopCount) {
        return 0;
    }
    uint32_t bodySize = 0;
    for (const INSTR_DESCRIPTOR* p = pLoop->next; p != pEndloop; p = p->next) {
        ++bodySize;
    }
    // The product is formed in 64 bits so that a large body cannot wrap around and slip under the
    // budget. A count of 100 with 20 instructions needs a budget of at least 2000.
    return bodySize == 0 || static_cast<uint64_t>(count) * bodySize <= scmHirUnfoldBudget(pInfo) ? 1 : 0;
}

int scmHirSrcMatch_exc(const VSSOURCE_tag* pA, const VSSOURCE_tag* pB) {
    constexpr uint8_t kRelative = SCM_SRC_REL_INDEX | SCM_SRC_REL_FIRST | SCM_SRC_REL_COMPANION;
    // A relatively addressed operand names a register known only at run time, so two of them
    // cannot be proved equal even when their fields agree.
    if ((pA->addrFlags & kRelative) || (pB->addrFlags & kRelative)) {
        return 0;
    }
    return pA->index0 == pB->index0 && pA->regNum == pB->regNum && pA->regType == pB->regType &&
                   scmSwizzleToWriteMask_exc(pA->swizzle) == scmSwizzleToWriteMask_exc(pB->swizzle)
               ? 1
               : 0;
}

// A relatively addressed destination may hit any register of its type, so the register number is
// then ignored and the source counts as overwritten.
int scmHirSrcKilledByDst_exc(const VSDESTINATION_tag* pDst, const VSSOURCE_tag* pSrc) {
    const bool sameRegister = pDst->regType == pSrc->regType && pDst->index0 == pSrc->index0 &&
                              (pDst->relative || pDst->regNum == pSrc->regNum);
    return sameRegister && (pDst->writeMask & scmSwizzleToWriteMask_exc(pSrc->swizzle)) ? 1 : 0;
}

// Judges entry n from the entries below it. Without a matching valid entry its state stays as the
// caller set it.
void scmUpdateCondition_exc(Condition* pStack, uint32_t n) {
    if (n == 0) {
        return;
    }
    Condition& entry = pStack[n];
    // Code nested in a branch that is not taken cannot run, whatever its own condition says.
    if (pStack[n - 1].state == SCM_CONDITION_FALSE) {
        entry.state = SCM_CONDITION_FALSE;
        return;
    }
    const int32_t equal = entry.polarity ? SCM_CONDITION_TRUE : SCM_CONDITION_FALSE;
    const int32_t differs = entry.polarity ? SCM_CONDITION_FALSE : SCM_CONDITION_TRUE;
    for (uint32_t i = 0; i < n; ++i) {
        const Condition& known = pStack[i];
        if (!known.valid || !scmHirSrcMatch_exc(&known.source, &entry.source)) {
            continue;
        }
        const bool same = known.caseValue == entry.caseValue;
        // Polarity set means source equals caseValue, clear means it differs. Under a known source
        // == 3, a test for == 5 is false and != 5 is true. Under a known source != 3, a test for
        // == 3 is false, but one for == 5 stays unknown, as ruling out one value says nothing of
        // another. The loop goes on after a match, so the innermost matching entry decides.
        if (known.polarity) {
            entry.state = same ? equal : differs;
        } else {
            entry.state = same ? differs : SCM_CONDITION_UNKNOWN;
        }
    }
}

void scmKillCondition_exc(const VSDESTINATION_tag* pDst, Condition* pStack, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (scmHirSrcKilledByDst_exc(pDst, &pStack[i].source)) {
            // The entry keeps its place and its state, as the branch was decided with the old
            // value; it merely stops serving as evidence for entries judged later.
            pStack[i].valid = 0;
        }
    }
}
