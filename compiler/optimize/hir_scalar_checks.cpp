/*
 * Tests on a block's linked instruction list whether operands of two instructions can be
 * exchanged, or an instruction's sources given up, without a read seeing a different value. The
 * tests share one method: walk the list in one direction and compare component masks, so that a
 * write or read of other components of the same register does not count. The exchange test first
 * looks for a clobbered alias, then hands the pair, earlier instruction first, to the reordering
 * test, which may move one or both. That is the one path here that changes the list; the other
 * tests only read it.
 */
#include "compiler/optimize/hir_scalar_checks.h"

#include <cstdint>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/hir_operation_helpers.h"
#include "compiler/optimize/hir_scalar_dependence.h"
#include "compiler/optimize/hir_usage_and_conditions.h"

namespace {

using namespace scm_scalar_dependence;

constexpr uint32_t kSaturate = 0x1;
// Producers followed back by the older reordering test before it answers "abort": a chain
// of definitions each reading the one before twice would otherwise cost 2 to its length.
constexpr uint32_t kProducerBudget = 256;

// Null when the routine, its block array or the block's slot does not exist.
BASIC_BLOCK* blockOf(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pInst) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, pInst->routineNo);
    return pRoutine != nullptr && pRoutine->blocks != nullptr && pInst->blockNo < pRoutine->blockSlots
               ? &pRoutine->blocks[pInst->blockNo]
               : nullptr;
}

// Moves the instruction next to the position within its block, the block's and the
// routine's ends following.
void moveNextTo(INSTR_DESCRIPTOR* pInst, INSTR_DESCRIPTOR* pPosition, bool before) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    BASIC_BLOCK* pBlock = blockOf(pInfo, pInst);
    scmDeleteHirInst_exc(pInfo, pInst->routineNo, pBlock, pInst);
    // The insertion receives the address of a local copy, so pPosition still names the old
    // neighbour when the ends are compared below.
    INSTR_DESCRIPTOR* pAt = pPosition;
    scmInsertHirInst_exc(&pAt, pInfo, pInst, before ? 1 : 0);
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, pInst->routineNo);
    // Only an insertion after the position can put pInst at the end, hence the test on before.
    if (pBlock != nullptr && !before && pBlock->lastHir == pPosition) {
        pBlock->lastHir = pInst;
    }
    if (pRoutine != nullptr && !before && pRoutine->lastHir == pPosition) {
        pRoutine->lastHir = pInst;
    }
}

// ---- the invocation test ------------------------------------------------------------------

struct Demand {
    const VSSOURCE_tag* src;
    // Component mask of the register, after the swizzle: the parts whose old value the instruction
    // reads.
    uint32_t needed;
    // Components of the register rewritten so far; it only grows during the walk.
    uint32_t covered;
    // Once true, later instructions are no longer examined for this source.
    bool settled;
};

Demand demandOf(const INSTR_DESCRIPTOR* pInst, uint32_t s) {
    const VSSOURCE_tag& src = pInst->src[s];
    const uint32_t* sel = src.swizzle;
    // Settled from the start: a source that is no temporary, or one whose four selectors agree,
    // such as .xxxx. A source read as .xyxy starts open.
    const bool scalar = !isTemporary(src) || (sel[0] == sel[1] && sel[1] == sel[2] && sel[2] == sel[3]);
    return {&src, readComponents(pInst, s), 0, scalar};
}

// Steps the demand over the instruction: false when it reads the source's value before
// that value is rewritten whole.
bool stillUnread(const INSTR_DESCRIPTOR* pInst, const INSTR_DESCRIPTOR* pInvoked, Demand* pDemand) {
    if (pDemand->settled) {
        return true;
    }
    // Coverage adds up over several writes: with needed 3 (x and y), a write of x gives covered 1,
    // and a later write of y gives 3 and settles the demand.
    pDemand->covered |= surelyWritten(pInst, *pDemand->src);
    pDemand->settled = (pDemand->covered & pDemand->needed) == pDemand->needed;
    // The invoked instruction's own reads are the ones under test, so they are no conflict, but
    // its own write does count towards coverage.
    if (pInst == pInvoked) {
        return true;
    }
    // An instruction reads its sources before it writes, so this test still runs when the write
    // above has just settled the demand. It compares with all needed components, even those
    // already covered, which can only make the answer stricter.
    for (uint32_t s = 0; s < SCM_HIR_SRC_COUNT; ++s) {
        if (present(pInst, s) && sameRegister(pInst->src[s], *pDemand->src) &&
            (readComponents(pInst, s) & pDemand->needed) != 0) {
            return false;
        }
    }
    return true;
}

// ---- the exchange test --------------------------------------------------------------------

bool overlaps(const INSTR_DESCRIPTOR* pX, uint32_t x, const INSTR_DESCRIPTOR* pY, uint32_t y) {
    // Reads of r1.x and r1.y give masks 1 and 2, whose intersection is 0, so they do not overlap
    // although the register is the same.
    return sameRegister(pX->src[x], pY->src[y]) && (readComponents(pX, x) & readComponents(pY, y)) != 0;
}

// Between the two, a write of an operand that the exchange would let the other
// instruction read at the wrong time.
bool hazardBetween(const INSTR_DESCRIPTOR* pA, uint32_t a, const INSTR_DESCRIPTOR* pB, uint32_t b, bool aFirst) {
    // a and b must be 0 or 1, as 1 - a and 1 - b name the other source.
    const bool otherOfAAliasesB = overlaps(pA, 1 - a, pB, b);
    const bool aAliasesOtherOfB = overlaps(pA, a, pB, 1 - b);
    if (!otherOfAAliasesB && !aAliasesOtherOfB) {
        return false;
    }
    const INSTR_DESCRIPTOR* pFirst = aFirst ? pA : pB;
    const INSTR_DESCRIPTOR* pLast = aFirst ? pB : pA;
    for (const INSTR_DESCRIPTOR* p = pFirst->next; p != nullptr && p != pLast; p = p->next) {
        const VSSOURCE_tag& bb = pB->src[b];
        const VSSOURCE_tag& other = pB->src[1 - b];
        if ((otherOfAAliasesB && (written(p, bb.regNum, bb.regType) & readComponents(pB, b))) ||
            (aAliasesOtherOfB && (written(p, other.regNum, other.regType) & readComponents(pB, 1 - b)))) {
            return true;
        }
    }
    return false;
}

// ---- the older reordering test ------------------------------------------------------------

bool producerWrites(const INSTR_DESCRIPTOR* pFrom, const INSTR_DESCRIPTOR* pStop, const INSTR_DESCRIPTOR* pInst,
                    int source, uint32_t regNum, uint32_t regType, uint32_t mask, uint32_t* pBudget) {
    for (uint32_t s = 0; s < SCM_HIR_SRC_COUNT; ++s) {
        // A negative source selects all sources; the recursion passes -1 because everything a
        // producer reads contributes to its value.
        if ((source >= 0 && s != static_cast<uint32_t>(source)) || !present(pInst, s) ||
            !isTemporary(pInst->src[s])) {
            continue;
        }
        const VSSOURCE_tag& src = pInst->src[s];
        // The walk goes on past the first writer found, since an earlier one may have supplied
        // other components.
        for (const INSTR_DESCRIPTOR* p = pFrom; p != nullptr && p != pStop; p = p->prev) {
            if (!(written(p, src.regNum, src.regType) & readComponents(pInst, s))) {
                continue;
            }
            // An exhausted budget gives the same answer as a found write, so a search cut short
            // ends in an abort. The counter is shared by the whole recursion.
            if (*pBudget == 0 || (written(p, regNum, regType) & mask)) {
                return true;
            }
            --*pBudget;
            if (producerWrites(p->prev, pStop, p, -1, regNum, regType, mask, pBudget)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

int scmCheckInvokeScalarOPT(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, INSTR_DESCRIPTOR* pInst) {
    const VSSOURCE_tag& s0 = pInst->src[0];
    const VSSOURCE_tag& s1 = pInst->src[1];
    // A saturated or shifted result, an opcode outside the known classes, two sources without a
    // temporary, or the same register in both sources ends the test with 0.
    if (scmGetHIROperationType(pInst->opcode) == SCM_HIR_OPCLASS_OTHER || (pInst->dst[0].dstModifier & kSaturate) ||
        pInst->dst[0].shiftScale != 0 || (!isTemporary(s0) && !isTemporary(s1)) || sameRegister(s0, s1)) {
        return 0;
    }
    Demand demands[2] = {demandOf(pInst, 0), demandOf(pInst, 1)};
    if (demands[0].settled && demands[1].settled) {
        return 1;
    }
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (pRoutine == nullptr || pRoutine->blocks == nullptr || block >= pRoutine->blockSlots) {
        return 0;
    }
    const INSTR_DESCRIPTOR* pLast = pRoutine->blocks[block].lastHir;
    for (const INSTR_DESCRIPTOR* p = pInst; p != nullptr; p = p->next) {
        for (Demand& demand : demands) {
            if (!stillUnread(p, pInst, &demand)) {
                return 0;
            }
        }
        if (p == pLast) {
            break;
        }
        if (demands[0].settled && demands[1].settled) {
            return 1;
        }
    }
    if (demands[0].settled && demands[1].settled) {
        return 1;
    }
    // A demand still open at the block's end means the old value may be read in another block;
    // that is ruled out only when this is the sole block of the sole routine.
    return pInfo->routineCount == 1 && pRoutine->blockCount == 1 ? 1 : 0;
}

int scmSrcBeReDefined_exc(const INSTR_DESCRIPTOR* pA, uint32_t a, const INSTR_DESCRIPTOR* pG) {
    const VSSOURCE_tag& src = pA->src[a];
    if (!isTemporary(src)) {
        return 0;
    }
    return (written(pG, src.regNum, src.regType) & readComponents(pA, a)) != 0 ? 1 : 0;
}

int scmNewCheckAbortReOrderForScalarOPT_exc(INSTR_DESCRIPTOR* pA, uint32_t a, INSTR_DESCRIPTOR* pB, uint32_t b) {
    // With relative addressing the register is not fixed by its number, so the redefinition tests
    // below could not be relied on.
    if (isRelative(pA->src[a]) || isRelative(pB->src[b])) {
        return 1;
    }
    // B climbs above the earliest redefinition of A.a, past nothing it depends on.
    INSTR_DESCRIPTOR* pEarliest = nullptr;
    bool bDepends = false;
    for (INSTR_DESCRIPTOR* q = pB->prev; q != nullptr && q != pA; q = q->prev) {
        // Updated before the redefinition test, so a redefining instruction on which B itself
        // depends also blocks the climb. The flag stays set for everything further up.
        bDepends = bDepends || dependent(q, pB);
        if (scmSrcBeReDefined_exc(pA, a, q)) {
            if (bDepends) {
                return 1;
            }
            pEarliest = q;
        }
    }
    // A descends below the latest redefinition of B.b, past nothing that depends on it.
    INSTR_DESCRIPTOR* pLatest = nullptr;
    bool aDepends = false;
    for (INSTR_DESCRIPTOR* d = pA->next; d != nullptr && d != pB; d = d->next) {
        // The tree parent counts as a reader of A's result in addition to what dependent reports.
        aDepends = aDepends || dependent(d, pA) || d == pA->treeParent;
        if (scmSrcBeReDefined_exc(pB, b, d)) {
            if (aDepends) {
                return 1;
            }
            pLatest = d;
        }
    }
    if (pEarliest != nullptr && pLatest != nullptr) {
        // Both moves would pass A over B unless B's new place stays after A's.
        for (const INSTR_DESCRIPTOR* p = pLatest; p != nullptr && p != pB; p = p->next) {
            if (p == pEarliest) {
                return 1;
            }
        }
    }
    // The list is untouched until here, so a return of 1 leaves the order as it was, while a
    // return of 0 may have moved instructions.
    if (pEarliest != nullptr) {
        moveNextTo(pB, pEarliest, true);
    }
    if (pLatest != nullptr) {
        moveNextTo(pA, pLatest, false);
    }
    return 0;
}

int scmCheckAbortSwitchForScalarOPT_exc(SCM_SHADER_INFO_EXC*, uint32_t, uint32_t, INSTR_DESCRIPTOR* pA, uint32_t a,
                                        INSTR_DESCRIPTOR* pB, uint32_t b, const uint32_t* pOrder) {
    // A non-zero order value means A comes first in the list; the roles are swapped below
    // otherwise, because the reordering test walks from its first instruction forward to its
    // second. Neighbours have nothing between them and need no move.
    const bool aFirst = *pOrder != 0;
    if (hazardBetween(pA, a, pB, b, aFirst)) {
        return 1;
    }
    if (aFirst) {
        return pA->next == pB ? 0 : scmNewCheckAbortReOrderForScalarOPT_exc(pA, a, pB, b);
    }
    return pB->next == pA ? 0 : scmNewCheckAbortReOrderForScalarOPT_exc(pB, b, pA, a);
}

int scmCheckAbortReOrderForScalarOPT_exc(const INSTR_DESCRIPTOR* pStart, const INSTR_DESCRIPTOR* pStop,
                                         const INSTR_DESCRIPTOR* pInst, int source, uint32_t regNum, uint32_t regType,
                                         uint32_t mask) {
    uint32_t budget = kProducerBudget;
    return producerWrites(pStart, pStop, pInst, source, regNum, regType, mask, &budget) ? 1 : 0;
}

int scmCheckSrcHaveUseBeforeDef_exc(const INSTR_DESCRIPTOR* pInst, const INSTR_DESCRIPTOR* pOther) {
    for (const INSTR_DESCRIPTOR* p = pInst->prev; p != nullptr; p = p->prev) {
        // Tested before the stop, so pOther itself is included. If pOther does not precede pInst,
        // the walk runs to the head of the list.
        if (dependent(p, pInst)) {
            return 1;
        }
        if (p == pOther) {
            break;
        }
    }
    return 0;
}
