#include "compiler/optimize/compare_select.h"

#include <algorithm>
#include <utility>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/optimize/mir_pattern_rules.h"
#include "compiler/optimize/peephole.h"

namespace {

constexpr uint32_t kNegate = 1, kAbsolute = 2;
constexpr uint32_t kEqual = 2, kNotEqual = 5;
constexpr uint32_t kFloatOne = 0x3F800000;
constexpr uint64_t kStaticCombining = 1ull << 49;


bool isZero(const MIR_SRC_REG& src) { return src.regKind == SCM_KIND_IMMEDIATE && src.regNo == 0 && src.modifier == 0; }

// A float compare, or a signed integer compare whose operand the float compare reads the
// same way (a sum's bits against 0).
bool comparesAgainstZero(const MIR_INST_EXC* pInst) {
    return pInst->opcodeWord == EU_FCMP || (pInst->opcodeWord == EU_ICMP && scmMirFlag(pInst, SCM_MIRF_SIGNED));
}

// The one FADD whose results the compare reads in each of its repetitions, each read
// there alone; null when there is none.
MIR_INST_EXC* soleSum(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pCompare) {
    const MIR_SRC_REG& x = pCompare->src[0];
    MIR_INST_EXC* pSum = nullptr;
    for (uint32_t i = 0; i <= pCompare->repeatNo; ++i) {
        MIR_INST_EXC* pDef = scmSoleDefinitionInBlock(pInfo, scmReadAt(x, i), pCompare);
        if (pDef == nullptr || (pSum != nullptr && pDef != pSum) ||
            scmOnlyUseOf(pInfo, pDef, scmReadAt(x, i)) == nullptr) {
            return nullptr;
        }
        pSum = pDef;
    }
    return pSum;
}

// The sum's repetition that writes what the compare reads first, when the compare's
// repetitions are its first or its last ones; SCM_NONE otherwise.
uint32_t sumRepetition(const MIR_INST_EXC* pSum, const MIR_INST_EXC* pCompare) {
    for (uint32_t j = 0; j <= pSum->repeatNo; ++j) {
        if (scmRegChannelOf(pSum->dst.regNo, j) == pCompare->src[0].regNo) {
            return j == 0 || j + pCompare->repeatNo == pSum->repeatNo ? j : SCM_NONE;
        }
    }
    return SCM_NONE;
}

bool addendFits(const MIR_SRC_REG& src) { return src.regKind == SCM_KIND_GENERAL || src.regKind == SCM_KIND_IMMEDIATE; }

void advanceSource(MIR_SRC_REG* pSrc, uint32_t by) {
    if (pSrc->regKind == SCM_KIND_GENERAL && !scmNoRepeat(*pSrc)) {
        pSrc->regNo = scmRegChannelOf(pSrc->regNo, by);
    }
}

// What is left of the sum after the compare took repetitions j … j + the compare's count.
void shortenSum(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock, MIR_INST_EXC* pSum, uint32_t j,
                uint32_t taken) {
    if (pSum->repeatNo + 1 == taken) {
        scmDeleteMirInst_exc(pInfo, routine, pBlock, pSum);
        return;
    }
    pSum->repeatNo -= taken;
    if (j == 0) {
        pSum->dst.regNo = scmRegChannelOf(pSum->dst.regNo, taken);
        advanceSource(&pSum->src[0], taken);
        advanceSource(&pSum->src[1], taken);
    }
}

// The sum's repetition j + i of an addend, which the compare reads in its repetition i.
MIR_SRC_REG takenAddend(const MIR_SRC_REG& addend, uint32_t j) {
    MIR_SRC_REG taken = addend;
    advanceSource(&taken, j);
    return taken;
}

// Whether the compare can read the addends at its own place. The sum kept with its later
// repetitions still writes, before the compare, channels that its taken repetitions read
// before it wrote them. The compare, writing its result in each repetition, must not
// overwrite an addend channel that one of its later repetitions reads.
bool addendsHoldAtCompare(const MIR_INST_EXC* pSum, const MIR_INST_EXC* pCompare, uint32_t j) {
    const uint32_t taken = pCompare->repeatNo + 1;
    const bool keptAfter = j == 0 && pSum->repeatNo + 1 > taken;
    const uint32_t keptChannels =
        keptAfter ? scmChannelsOf(scmRegChannelOf(pSum->dst.regNo, taken), pSum->repeatNo - taken, false) : 0;
    for (uint32_t s = 0; s < 2; ++s) {
        const MIR_SRC_REG addend = takenAddend(pSum->src[s], j);
        const bool sameGroup =
            addend.regKind == pSum->dst.regKind && scmRegQuad(addend.regNo) == scmRegQuad(pSum->dst.regNo);
        if (scmOperandWrittenBetween(pSum, pCompare, addend) ||
            (sameGroup && (keptChannels & scmChannelsOf(addend.regNo, pCompare->repeatNo, scmNoRepeat(addend))) != 0) ||
            scmReadsEarlierRepetition(pCompare->dst, pCompare->repeatNo, addend)) {
            return false;
        }
    }
    return true;
}

bool compareWithSum(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock, MIR_INST_EXC* pCompare) {
    const MIR_SRC_REG& x = pCompare->src[0];
    if (!isZero(pCompare->src[1]) || x.regKind != SCM_KIND_GENERAL || (x.modifier & kAbsolute) != 0) {
        return false;
    }
    MIR_INST_EXC* pSum = soleSum(pInfo, pCompare);
    if (pSum == nullptr || pSum->opcodeWord != EU_FADD || !scmPlainResult(pSum) || !addendFits(pSum->src[0]) ||
        !addendFits(pSum->src[1]) || pSum->repeatNo < pCompare->repeatNo) {
        return false;
    }
    const uint32_t j = sumRepetition(pSum, pCompare);
    if (j == SCM_NONE || !addendsHoldAtCompare(pSum, pCompare, j)) {
        return false;
    }
    scmMarkWebsStale(pInfo);
    const bool negated = (x.modifier & kNegate) != 0;
    pCompare->src[0] = takenAddend(pSum->src[0], j);
    pCompare->src[1] = takenAddend(pSum->src[1], j);
    pCompare->src[1].modifier ^= kNegate;
    if (negated) {
        pCompare->condCode = scmRevertCmpOp(pCompare->condCode);
    }
    pCompare->opcodeWord = EU_FCMP;
    scmSetMirFlag(pCompare, SCM_MIRF_SIGNED, false);
    shortenSum(pInfo, routine, pBlock, pSum, j, pCompare->repeatNo + 1);
    return true;
}

// The SEL that defines what the select reads at source s, read by it alone.
MIR_INST_EXC* innerSelect(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pSelect, uint32_t s) {
    MIR_INST_EXC* pDef = scmSoleDefinitionInBlock(pInfo, pSelect->src[s].regNo, pSelect);
    const bool fits = pDef != nullptr && pDef->opcodeWord == EU_SEL && pDef->repeatNo == 0 && scmPlainResult(pDef) &&
                      pDef->dst.regKind == SCM_KIND_GENERAL &&
                      scmOnlyUseOf(pInfo, pDef, pSelect->src[s].regNo) != nullptr;
    return fits ? pDef : nullptr;
}

bool sameModifiedOperand(const MIR_SRC_REG& a, const MIR_SRC_REG& b) {
    return scmSameOperand(a, b) && a.modifier == b.modifier;
}

bool selectOfSelects(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock, MIR_INST_EXC* pSelect) {
    if (pSelect->opcodeWord != EU_SEL || pSelect->repeatNo != 0 || pSelect->src[0].regKind != SCM_KIND_GENERAL ||
        pSelect->src[1].regKind != SCM_KIND_GENERAL || pSelect->dst.regKind != SCM_KIND_GENERAL) {
        return false;
    }
    MIR_INST_EXC* pP = innerSelect(pInfo, pSelect, 0);
    MIR_INST_EXC* pQ = innerSelect(pInfo, pSelect, 1);
    if (pP == nullptr || pQ == nullptr || pP == pQ) {
        return false;
    }
    const MIR_SRC_REG& k = pP->src[1];
    const MIR_SRC_REG& c = pP->src[2];
    const MIR_SRC_REG& a = pP->src[0];
    const MIR_INST_EXC* pFirst = scmStandsAfterInBlock(pP, pQ) ? pP : pQ;
    // S now reads c, and P's a where S stands; P writes S's destination right before S
    // reads c.
    if (k.regKind != SCM_KIND_IMMEDIATE || !sameModifiedOperand(k, pQ->src[1]) || !sameModifiedOperand(c, pQ->src[2]) ||
        pQ->src[0].regKind != SCM_KIND_IMMEDIATE || scmOperandWrittenBetween(pFirst, pSelect, c) ||
        scmOperandWrittenBetween(pP, pSelect, a) ||
        (c.regKind == pSelect->dst.regKind && scmRegQuad(c.regNo) == scmRegQuad(pSelect->dst.regNo))) {
        return false;
    }
    const MIR_SRC_REG b = pQ->src[0];
    const MIR_SRC_REG kept = k;
    const MIR_SRC_REG condition = c;
    pP->dst = pSelect->dst;
    pP->dst.modifier = 0;
    pP->dst.shift = 0;
    pP->src[1] = b;
    pP->src[2] = pSelect->src[2];
    pSelect->src[0] = pSelect->src[1];
    pSelect->src[0].regKind = pSelect->dst.regKind;
    pSelect->src[0].regNo = pSelect->dst.regNo;
    pSelect->src[0].modifier = 0;
    pSelect->src[0].chanSel = 0;
    pSelect->src[1] = kept;
    pSelect->src[2] = condition;
    scmDeleteMirInst_exc(pInfo, routine, pBlock, pQ);
    if (pSelect->prevInst != pP) {
        scmMoveMirInstAutoUpdate_exc(pInfo, routine, pP, pSelect, 1);
    }
    scmMarkWebsStale(pInfo);
    return true;
}

bool isCompare(uint32_t word) { return word == EU_FCMP || word == EU_ICMP; }

bool isImmediate(const MIR_SRC_REG& src, uint32_t value) {
    return src.regKind == SCM_KIND_IMMEDIATE && src.regNo == value && src.modifier == 0;
}

// The register-compare branches: floats (B, BL) and integers (IB, IBL).
bool isRegisterBranch(uint32_t word) {
    return word == EU_B_REG || word == EU_BL_REG || word == EU_IB || word == EU_IBL;
}

// Whether the branch goes the same way on the compare's own result (all ones or 0) as on
// the select's 1.0 or 0: it tests the register against 0 for equality.
bool branchTestsNonZero(const MIR_INST_EXC* pBranch, const MIR_DST_REG& reg) {
    if (!isRegisterBranch(pBranch->opcodeWord) || (pBranch->condCode != kEqual && pBranch->condCode != kNotEqual)) {
        return false;
    }
    for (uint32_t s = 0; s < 2; ++s) {
        const MIR_SRC_REG& tested = pBranch->src[s];
        if (tested.regKind == reg.regKind && tested.regNo == reg.regNo && isImmediate(pBranch->src[1 - s], 0)) {
            return true;
        }
    }
    return false;
}

// The 0/1 SEL after the compare in its block that selects on the compare's result. The
// select flushes the integer 1 to 0 as a denormal float: only 1.0 is a one.
MIR_INST_EXC* zeroOneSelect(BASIC_BLOCK* pBlock, MIR_INST_EXC* pCompare) {
    for (MIR_INST_EXC* p = scmAfterInBlock(pBlock, pCompare); p != nullptr; p = scmAfterInBlock(pBlock, p)) {
        const MIR_SRC_REG& condition = p->src[2];
        if (p->opcodeWord == EU_SEL && condition.regKind == pCompare->dst.regKind &&
            condition.regNo == pCompare->dst.regNo &&
            ((isImmediate(p->src[0], 0) && isImmediate(p->src[1], kFloatOne)) ||
             (isImmediate(p->src[1], 0) && isImmediate(p->src[0], kFloatOne)))) {
            return p;
        }
    }
    return nullptr;
}

// The negated compare kind: the float compares are false on a NaN whatever their kind but
// NE, so that only EQ and NE negate there.
bool negatedKind(const MIR_INST_EXC* pCompare, uint32_t* pKind) {
    *pKind = 7 - pCompare->condCode;
    return pCompare->opcodeWord != EU_FCMP || pCompare->condCode == kEqual || pCompare->condCode == kNotEqual;
}

// C; … S: r = c ? 1.0 : 0 (or c ? 0 : 1.0); … branch on r != 0, r read there alone: C
// writes r. The condition is a general register or a predicate (whose negate modifier
// inverts it). 0, or the failure of building the predicate webs.
int selectBeforeBranch(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock, MIR_INST_EXC* pCompare,
                       MIR_INST_EXC*& pNext, bool* pPredicateWebs) {
    const MIR_DST_REG& condition = pCompare->dst;
    const bool predicate = condition.regKind == SCM_KIND_PREDICATE;
    const bool readersKnown =
        predicate ? scmIsComparePredicate(condition.regNo) : scmIsPlainTemporary(condition.regKind, condition.regNo);
    if (!isCompare(pCompare->opcodeWord) || pCompare->repeatNo != 0 || !scmPlainResult(pCompare) || !readersKnown) {
        return SCM_STATUS_SUCCESS;
    }
    MIR_INST_EXC* pSelect = zeroOneSelect(pBlock, pCompare);
    if (pSelect == nullptr || !scmIsPatternCandidate(pSelect) || pSelect->repeatNo != 0 ||
        !scmPlainResult(pSelect) || pSelect->src[2].modifier > (predicate ? 1u : 0u) ||
        !scmIsPlainTemporary(pSelect->dst.regKind, pSelect->dst.regNo)) {
        return SCM_STATUS_SUCCESS;
    }
    const bool oneWhenFalse = isImmediate(pSelect->src[0], 0) != (pSelect->src[2].modifier != 0);
    const USAGE_EXC* pBranchUse = scmOnlyUseOf(pInfo, pSelect, pSelect->dst.regNo);
    uint32_t kind = pCompare->condCode;
    // C now writes r at its own place: nothing in between reads or writes r.
    if (pBranchUse == nullptr || !branchTestsNonZero(pBranchUse->useInst, pSelect->dst) ||
        (oneWhenFalse && !negatedKind(pCompare, &kind)) ||
        scmAnyBetween(pCompare, pSelect, [&](const MIR_INST_EXC* p) {
            return scmMayTouchGroup(p, pSelect->dst.regKind, pSelect->dst.regNo);
        })) {
        return SCM_STATUS_SUCCESS;
    }
    if (predicate) {
        const int status = scmPredicateWebs(pInfo, pPredicateWebs);
        const bool alone = status == SCM_STATUS_SUCCESS && scmConditionReadAlone(pInfo, pCompare, pSelect);
        scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_GENERAL);
        if (!alone) {
            return status;
        }
    } else if (!scmConditionReadAlone(pInfo, pCompare, pSelect)) {
        return SCM_STATUS_SUCCESS;
    }
    scmMarkWebsStale(pInfo);
    if (predicate) {
        scmDropPredicateWebs(pInfo);
    }
    pCompare->condCode = kind;
    pCompare->dst = pSelect->dst;
    if (pNext == pSelect) {
        pNext = scmAfterInBlock(pBlock, pSelect);
    }
    scmDeleteMirInst_exc(pInfo, routine, pBlock, pSelect);
    return SCM_STATUS_SUCCESS;
}

// The AND operands that the compare's bound SEL may select in its place: the special
// constants by their number field, as immediates or predefined constants. The SEL flushes
// a denormal operand where the AND passes its bits: the integer 1 and any register stay
// ANDs.
bool selectableMask(const MIR_SRC_REG& src) {
    if (src.modifier != 0) {
        return false;
    }
    if (src.regKind == SCM_KIND_PREDEFINED) {
        return src.regNo == 0 || src.regNo == 1;
    }
    return src.regKind == SCM_KIND_IMMEDIATE && src.regNo != 1 && scmIsSpecialConstant(src.regNo);
}

// Whether each channel the compare writes in its first `count` + 1 repetitions is read
// by the AND alone, at source c in the same repetition.
bool readByMaskAlone(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pCompare, MIR_INST_EXC* pAnd, uint32_t c,
                     uint32_t count) {
    for (uint32_t i = 0; i <= count; ++i) {
        const USAGE_EXC* pUse = scmOnlyUseOf(pInfo, pCompare, scmRegChannelOf(pCompare->dst.regNo, i));
        if (pUse == nullptr || pUse->useInst != pAnd || pUse->useSrcIndex != c || pUse->useLane != i) {
            return false;
        }
    }
    return true;
}

bool isImmediateKind(const MIR_SRC_REG& src) {
    return src.regKind == SCM_KIND_IMMEDIATE || src.regKind == SCM_KIND_PREDEFINED;
}

// The instruction's first `count` + 1 repetitions become a copy of it standing directly
// before it, which keeps the later ones (destination and repeating sources advanced):
// the copy, or null when the pool has none.
MIR_INST_EXC* splitFirstRepetitions(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t count) {
    MIR_INST_EXC* pFirst = scmGetMirInstFromFree_exc(pInfo);
    if (pFirst == nullptr) {
        return nullptr;
    }
    scmInitMirInst_exc(pFirst);
    scmCopyMirInst_exc(pInst, pFirst);
    MIR_INST_EXC* pPosition = pInst;
    if (scmInsertMirInstAutoUpdate_exc(&pPosition, pInfo, pFirst, 1) != SCM_STATUS_SUCCESS) {
        return nullptr;
    }
    pFirst->repeatNo = count;
    pInst->repeatNo -= count + 1;
    pInst->dst.regNo = scmRegChannelOf(pInst->dst.regNo, count + 1);
    for (MIR_SRC_REG& src : pInst->src) {
        if (!isImmediateKind(src) && !scmNoRepeat(src)) {
            src.regNo = scmRegChannelOf(src.regNo, count + 1);
        }
    }
    return pFirst;
}

// K: t = a CMP b; … M: d = t AND k becomes K: SFWD = a CMP b bound to M: d = SFWD ? k : 0.
// Of a compare and an AND of different counts the longer one is split first: the pair
// takes the repetitions both have.
bool maskedCompare(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, MIR_INST_EXC* pCompare) {
    const uint32_t word = pCompare->opcodeWord;
    if ((!isCompare(word) && word != EU_ICMPI) || !scmPlainResult(pCompare) ||
        !scmReadsRegistersOrImmediates(pCompare) ||
        !scmIsPlainTemporary(pCompare->dst.regKind, pCompare->dst.regNo)) {
        return false;
    }
    const USAGE_EXC* pUse = scmOnlyUseOf(pInfo, pCompare, pCompare->dst.regNo);
    MIR_INST_EXC* pAnd = pUse != nullptr ? pUse->useInst : nullptr;
    if (pAnd == nullptr || pAnd->opcodeWord != EU_AND || pUse->useSrcIndex > 1 || !scmIsPatternCandidate(pAnd) ||
        !scmPlainResult(pAnd) || !scmStandsAfterInBlock(pCompare, pAnd)) {
        return false;
    }
    const uint32_t c = pUse->useSrcIndex;
    const MIR_SRC_REG result = pAnd->src[c];
    const uint32_t count = std::min(pCompare->repeatNo, pAnd->repeatNo);
    if (result.modifier != 0 || scmNoRepeat(result) || !selectableMask(pAnd->src[1 - c]) ||
        !readByMaskAlone(pInfo, pCompare, pAnd, c, count)) {
        return false;
    }
    scmMarkWebsStale(pInfo);
    MIR_INST_EXC* pK = pCompare;
    MIR_INST_EXC* pM = pAnd;
    if (pCompare->repeatNo != count) {
        pK = splitFirstRepetitions(pInfo, pCompare, count);
    } else if (pAnd->repeatNo != count) {
        pM = splitFirstRepetitions(pInfo, pAnd, count);
    }
    // K moves to M: nothing in between writes what it reads (a split stays).
    if (pK == nullptr || pM == nullptr || scmOperandWrittenBetween(pK, pM, pK->src[0]) ||
        scmOperandWrittenBetween(pK, pM, pK->src[1])) {
        return false;
    }
    if (pM->prevInst != pK) {
        scmMoveMirInstAutoUpdate_exc(pInfo, routine, pK, pM, 1);
    }
    const MIR_SRC_REG mask = pM->src[1 - c];
    pM->opcodeWord = EU_SEL;
    pM->src[0] = mask;
    pM->src[1] = result;
    pM->src[1].regKind = SCM_KIND_IMMEDIATE;
    pM->src[1].regNo = 0;
    pM->src[1].chanSel = 0;
    pM->src[2] = result;
    pM->src[2].regKind = SCM_KIND_SFWD;
    pM->src[2].regNo = 0;
    scmForwardToNext(pK, pM);
    return true;
}

// Runs the rewrite on every candidate of the block, rebuilding stale webs before each.
// The rewrite may change the instruction to visit next (when it deletes that one).
// 0, or the failure of building the webs.
template <typename Rewrite>
int forEachCandidate(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlock, Rewrite rewrite) {
    for (MIR_INST_EXC* pInst = pBlock->firstMir; pInst != nullptr;) {
        MIR_INST_EXC* pNext = scmAfterInBlock(pBlock, pInst);
        const int status = scmFreshGeneralWebs(pInfo, false);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        if (scmIsPatternCandidate(pInst)) {
            rewrite(pInst, pNext);
        }
        pInst = pNext;
    }
    return SCM_STATUS_SUCCESS;
}

}  // namespace

void scmCmpSelCase1_exc(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlock, uint32_t routine) {
    forEachCandidate(pInfo, pBlock, [&](MIR_INST_EXC* pCompare, MIR_INST_EXC*&) {
        if (!comparesAgainstZero(pCompare)) {
            return;
        }
        const bool exchanged = isZero(pCompare->src[0]);
        if (exchanged) {
            std::swap(pCompare->src[0], pCompare->src[1]);
            pCompare->condCode = scmRevertCmpOp(pCompare->condCode);
        }
        if (!compareWithSum(pInfo, routine, pBlock, pCompare) && exchanged) {
            std::swap(pCompare->src[0], pCompare->src[1]);
            pCompare->condCode = scmRevertCmpOp(pCompare->condCode);
        }
    });
}

int scmCmpSelCase2_exc(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlock, uint32_t routine) {
    int status = SCM_STATUS_SUCCESS;
    bool predicateWebsBuilt = false;
    const int walked = forEachCandidate(pInfo, pBlock, [&](MIR_INST_EXC* pCompare, MIR_INST_EXC*& pNext) {
        if (status == SCM_STATUS_SUCCESS) {
            status = selectBeforeBranch(pInfo, routine, pBlock, pCompare, pNext, &predicateWebsBuilt);
        }
    });
    // The predicate webs this case built go with it: later passes build their own.
    if (predicateWebsBuilt) {
        scmDropPredicateWebs(pInfo);
    }
    return status != SCM_STATUS_SUCCESS ? status : walked;
}

void scmCmpSelCase3_exc(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlock, uint32_t routine) {
    if ((pInfo->passMask & kStaticCombining) == 0) {
        return;
    }
    forEachCandidate(pInfo, pBlock,
                     [&](MIR_INST_EXC* pCompare, MIR_INST_EXC*&) { maskedCompare(pInfo, routine, pCompare); });
}

void scmCmpSelCase4_exc(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlock, uint32_t routine) {
    forEachCandidate(pInfo, pBlock,
                     [&](MIR_INST_EXC* pSelect, MIR_INST_EXC*&) { selectOfSelects(pInfo, routine, pBlock, pSelect); });
}

int scmCmpSel_exc(SCM_SHADER_INFO_EXC* pInfo) {
    return scmWalkPatternBlocks(pInfo, [&](uint32_t r, BASIC_BLOCK* pBlock, MIR_INST_EXC*) -> MIR_INST_EXC* {
        scmCmpSelCase1_exc(pInfo, pBlock, r);
        scmCmpSelCase2_exc(pInfo, pBlock, r);
        scmCmpSelCase3_exc(pInfo, pBlock, r);
        scmCmpSelCase4_exc(pInfo, pBlock, r);
        return nullptr;
    });
}
