// Compare-select replication: a compare and the instruction right after it that reads its
// result become a pair bound through the forwarding register, and runs of compare/select
// pairs over consecutive channels (bound, or through predicates only the selects read)
// become one replicated pair bound through it.
//
//   C0: SFWD = a.x CMP b.x  S0: d.x = SFWD ? a.x : b.x   (each Ci bound to Si)
//   C1: SFWD = a.y CMP b.y  S1: d.y = SFWD ? a.y : b.y
//   → C.2: SFWD = a CMP b   S.2: d = SFWD ? a : b
//
// The replicated pair runs every compare before the first select: a compare may read no
// channel that an earlier select of the run writes.
#include <cstdint>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/optimize/mir_pattern_rules.h"
#include "compiler/optimize/scm_optimize_exc.h"

namespace {

constexpr uint32_t kMaxRepeat = 3;

bool isCompare(const MIR_INST_EXC* pInst) { return pInst->opcodeWord == EU_FCMP || pInst->opcodeWord == EU_ICMP; }

bool boundTo(const MIR_INST_EXC* pInst, const MIR_INST_EXC* pNext) {
    return scmMirFlag(pInst, SCM_MIRF_BUNDLE) && pInst->partner == pNext && pInst->nextInst == pNext;
}

bool readsForwarded(const MIR_SRC_REG& src) { return src.regKind == SCM_KIND_SFWD && src.regNo == 0; }

// How a compare hands its result to the SEL right after it that reads it as its
// condition (unmodified): bound to it through the forwarding register (SCM_KIND_SFWD), or
// in a compare predicate, both unbound (SCM_KIND_PREDICATE); SCM_NONE for another pair.
// Both unindexed, under the same predicates, of one count.
uint32_t pairKind(const MIR_INST_EXC* pCompare, const MIR_INST_EXC* pSelect) {
    if (pCompare == nullptr || pSelect == nullptr || !isCompare(pCompare) || pSelect->opcodeWord != EU_SEL ||
        scmMirContinuesBundle(pCompare) || scmMirFlag(pSelect, SCM_MIRF_BUNDLE) || scmMirIsIndexed(pCompare) ||
        scmMirIsIndexed(pSelect) || !scmMirSamePredicates(pCompare, pSelect) ||
        pCompare->repeatNo != pSelect->repeatNo || pSelect->src[2].modifier != 0) {
        return SCM_NONE;
    }
    const MIR_SRC_REG& condition = pSelect->src[2];
    if (boundTo(pCompare, pSelect) && pCompare->dst.regKind == SCM_KIND_SFWD && pCompare->dst.regNo == 0 &&
        readsForwarded(condition)) {
        return SCM_KIND_SFWD;
    }
    const bool predicate = pCompare->dst.regKind == SCM_KIND_PREDICATE &&
                           scmIsComparePredicate(pCompare->dst.regNo) && scmPlainResult(pCompare) &&
                           condition.regKind == SCM_KIND_PREDICATE && condition.regNo == pCompare->dst.regNo;
    return predicate && !scmMirFlag(pCompare, SCM_MIRF_BUNDLE) ? SCM_KIND_PREDICATE : SCM_NONE;
}

// The pair's kind, when a predicate pair also the select alone reading the compare's
// predicate (the predicate webs built first when needed).
uint32_t checkedPairKind(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pCompare, MIR_INST_EXC* pSelect,
                         bool* pPredicateWebs) {
    const uint32_t kind = pairKind(pCompare, pSelect);
    if (kind != SCM_KIND_PREDICATE) {
        return kind;
    }
    const bool alone = scmPredicateWebs(pInfo, pPredicateWebs) == SCM_STATUS_SUCCESS &&
                       scmConditionReadAlone(pInfo, pCompare, pSelect);
    scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_GENERAL);
    return alone ? kind : SCM_NONE;
}

bool valueOperand(const MIR_SRC_REG& src) {
    return src.regKind == SCM_KIND_GENERAL || src.regKind == SCM_KIND_IMMEDIATE;
}

// What the pair's first instruction's sources must be: an immediate one of the special
// constants; the select's register operands the compare's.
bool replicableHead(const MIR_INST_EXC* pCompare, const MIR_INST_EXC* pSelect) {
    for (uint32_t i = 0; i < 2; ++i) {
        const MIR_SRC_REG& compared = pCompare->src[i];
        const MIR_SRC_REG& selected = pSelect->src[i];
        if (!valueOperand(compared) || !valueOperand(selected) ||
            (compared.regKind == SCM_KIND_IMMEDIATE && !scmIsSpecialConstant(compared.regNo)) ||
            (selected.regKind == SCM_KIND_GENERAL && !scmSameOperand(selected, compared))) {
            return false;
        }
    }
    return true;
}

// Whether `next` is `first` read `offset` channels on: the same immediate; the same
// register channel, which `first` then reads in every repetition; or the channel
// `offset` on, which it reads advancing. A source read before in one of these ways keeps
// it; `*pFixed` says which way was taken (no-repeat).
bool extendsSource(const MIR_SRC_REG& first, const MIR_SRC_REG& next, uint32_t offset, bool* pFixed) {
    if (first.regKind != next.regKind || first.modifier != next.modifier || !valueOperand(next)) {
        return false;
    }
    if (first.regKind == SCM_KIND_IMMEDIATE) {
        *pFixed = false;
        return first.regNo == next.regNo;
    }
    const bool decided = scmNoRepeat(first) || offset > 1;
    if (next.regNo == first.regNo && (!decided || scmNoRepeat(first))) {
        *pFixed = true;
        return true;
    }
    *pFixed = false;
    return !scmNoRepeat(next) && next.regNo == scmRegChannelOf(first.regNo, offset) &&
           (!decided || !scmNoRepeat(first));
}

// Whether the compare at repetition `offset` would read a channel that an earlier
// repetition of the select writes.
bool readsEarlierSelect(const MIR_INST_EXC* pCompare, const MIR_INST_EXC* pSelect, uint32_t offset) {
    for (uint32_t i = 0; i < 2; ++i) {
        const MIR_SRC_REG& src = pCompare->src[i];
        if (src.regKind != pSelect->dst.regKind || src.regKind != SCM_KIND_GENERAL) {
            continue;
        }
        for (uint32_t m = 0; m < offset; ++m) {
            if (src.regNo == scmRegChannelOf(pSelect->dst.regNo, m)) {
                return true;
            }
        }
    }
    return false;
}

// The pair (o, t) after (C, S) is the next repetition of both: whether it was folded in.
bool foldNextPair(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock, MIR_INST_EXC* pCompare,
                  MIR_INST_EXC* pSelect, uint32_t kind, bool* pPredicateWebs) {
    MIR_INST_EXC* pO = scmAfterInBlock(pBlock, pSelect);
    MIR_INST_EXC* pT = pO != nullptr ? scmAfterInBlock(pBlock, pO) : nullptr;
    const uint32_t offset = pCompare->repeatNo + 1;
    if (pairKind(pO, pT) != kind || pO->repeatNo != 0 || pO->opcodeWord != pCompare->opcodeWord ||
        pO->condCode != pCompare->condCode ||
        scmMirFlag(pO, SCM_MIRF_SIGNED) != scmMirFlag(pCompare, SCM_MIRF_SIGNED) ||
        !scmMirSamePredicates(pO, pCompare) || !scmMirSamePredicates(pT, pSelect) ||
        pT->dst.regKind != pSelect->dst.regKind || pT->dst.regNo != scmRegChannelOf(pSelect->dst.regNo, offset) ||
        pT->dst.modifier != pSelect->dst.modifier || pT->dst.shift != pSelect->dst.shift) {
        return false;
    }
    bool fixed[4] = {};
    for (uint32_t i = 0; i < 2; ++i) {
        // A select reading the compare's register reads it the same way.
        if (!extendsSource(pCompare->src[i], pO->src[i], offset, &fixed[i]) ||
            !extendsSource(pSelect->src[i], pT->src[i], offset, &fixed[2 + i]) ||
            (pSelect->src[i].regKind == SCM_KIND_GENERAL && fixed[i] != fixed[2 + i])) {
            return false;
        }
    }
    if (readsEarlierSelect(pO, pSelect, offset) || checkedPairKind(pInfo, pO, pT, pPredicateWebs) != kind) {
        return false;
    }
    for (uint32_t i = 0; i < 2; ++i) {
        MIR_SRC_REG& compared = pCompare->src[i];
        MIR_SRC_REG& selected = pSelect->src[i];
        if (fixed[i] && compared.regKind == SCM_KIND_GENERAL) {
            compared.chanSel |= SCM_SRC_NO_REPLICATION;
        }
        if (fixed[2 + i] && selected.regKind == SCM_KIND_GENERAL) {
            selected.chanSel |= SCM_SRC_NO_REPLICATION;
        }
    }
    scmMarkWebsStale(pInfo);
    if (kind == SCM_KIND_PREDICATE) {
        scmDropPredicateWebs(pInfo);
    }
    ++pCompare->repeatNo;
    ++pSelect->repeatNo;
    scmDeleteMirInst_exc(pInfo, routine, pBlock, pT);
    scmDeleteMirInst_exc(pInfo, routine, pBlock, pO);
    return true;
}

// Folds the pairs after a compare/select pair into it, at most four repetitions, and
// binds a predicate pair that took more than one through the forwarding register:
// whether the pair was one to fold (then the plain binding is not tried).
bool replicatePair(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock, MIR_INST_EXC* pCompare,
                   bool* pPredicateWebs) {
    MIR_INST_EXC* pSelect = scmAfterInBlock(pBlock, pCompare);
    const uint32_t kind = pairKind(pCompare, pSelect);
    if (kind == SCM_NONE || pCompare->repeatNo != 0 || !replicableHead(pCompare, pSelect) ||
        checkedPairKind(pInfo, pCompare, pSelect, pPredicateWebs) != kind) {
        return false;
    }
    bool folded = true;
    while (folded && pCompare->repeatNo < kMaxRepeat) {
        folded = foldNextPair(pInfo, routine, pBlock, pCompare, pSelect, kind, pPredicateWebs);
    }
    if (kind == SCM_KIND_PREDICATE && pCompare->repeatNo != 0) {
        scmForwardToNext(pCompare, pSelect);
        pSelect->src[2].regKind = SCM_KIND_SFWD;
        pSelect->src[2].regNo = 0;
        scmMarkWebsStale(pInfo);
        scmDropPredicateWebs(pInfo);
    }
    return true;
}

// What the two instructions alone tell of a plain pair: the compare's result read by the
// reader as its condition, both of one count.
bool plainPairShape(const MIR_INST_EXC* pCompare, const MIR_INST_EXC* pReader) {
    const MIR_SRC_REG& condition = pReader->src[2];
    return isCompare(pCompare) && scmIsPatternCandidate(pCompare) && scmReadsRegistersOrImmediates(pCompare) &&
           scmIsPatternCandidate(pReader) && scmMirReadsSource(pReader, 2) &&
           scmIsPlainTemporary(pCompare->dst.regKind, pCompare->dst.regNo) && scmPlainResult(pCompare) &&
           condition.regKind == SCM_KIND_GENERAL && condition.regNo == pCompare->dst.regNo &&
           !scmNoRepeat(condition) && condition.modifier < 2 && pReader->repeatNo == pCompare->repeatNo;
}

// C: t = a CMP b; S: … t … (as its condition, t read there alone): C hands t to S through
// the forwarding register.
bool bindPlainPair(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pCompare, MIR_INST_EXC* pReader) {
    if (!plainPairShape(pCompare, pReader)) {
        return false;
    }
    for (uint32_t i = 0; i <= pCompare->repeatNo; ++i) {
        const USAGE_EXC* pUse = scmOnlyUseOf(pInfo, pCompare, scmRegChannelOf(pCompare->dst.regNo, i));
        if (pUse == nullptr || pUse->useInst != pReader || pUse->useSrcIndex != 2 || pUse->useLane != i) {
            return false;
        }
    }
    const uint32_t reg = pCompare->dst.regNo;
    scmForwardToNext(pCompare, pReader);
    pCompare->dst.regNo = reg;
    pReader->src[2].regKind = SCM_KIND_SFWD;
    scmMarkWebsStale(pInfo);
    return true;
}

}  // namespace

int scmCmpSelReplication_exc(SCM_SHADER_INFO_EXC* pInfo) {
    bool predicateWebs = false;
    // Only a compare with a reader right after it makes a pair of either kind.
    const auto starts = [](const BASIC_BLOCK* pBlock, const MIR_INST_EXC* pInst) {
        const MIR_INST_EXC* pNext = scmAfterInBlock(pBlock, pInst);
        return pNext != nullptr && (pairKind(pInst, pNext) != SCM_NONE || plainPairShape(pInst, pNext));
    };
    const int status =
        scmWalkPatternBlocks(pInfo, starts, [&](uint32_t r, BASIC_BLOCK* pBlock, MIR_INST_EXC* pInst) -> MIR_INST_EXC* {
            MIR_INST_EXC* pNext = scmAfterInBlock(pBlock, pInst);
            if (pNext != nullptr && !replicatePair(pInfo, r, pBlock, pInst, &predicateWebs)) {
                bindPlainPair(pInfo, pInst, pNext);
            }
            return scmAfterInBlock(pBlock, pInst);
        });
    if (predicateWebs) {
        scmDropPredicateWebs(pInfo);
    }
    return status;
}
