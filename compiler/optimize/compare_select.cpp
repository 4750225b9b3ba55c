#include "compiler/optimize/compare_select.h"

#include <utility>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/optimize/mir_pattern_rules.h"

namespace {

constexpr uint32_t kNegate = 1, kAbsolute = 2;

// The compare kind with its operands exchanged: GT and LT, GE and LE change places.
uint32_t scmRevertCmpOp(uint32_t kind) {
    switch (kind) {
    case 1: return 4;
    case 4: return 1;
    case 3: return 6;
    case 6: return 3;
    default: return kind;
    }
}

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
    // The compare reads the addends at its own place.
    if (j == SCM_NONE || scmOperandWrittenBetween(pSum, pCompare, pSum->src[0]) ||
        scmOperandWrittenBetween(pSum, pCompare, pSum->src[1])) {
        return false;
    }
    scmMarkWebsStale(pInfo);
    const bool negated = (x.modifier & kNegate) != 0;
    pCompare->src[0] = pSum->src[0];
    pCompare->src[1] = pSum->src[1];
    advanceSource(&pCompare->src[0], j);
    advanceSource(&pCompare->src[1], j);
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
    // S now reads c, and P's a where S stands.
    if (k.regKind != SCM_KIND_IMMEDIATE || !sameModifiedOperand(k, pQ->src[1]) || !sameModifiedOperand(c, pQ->src[2]) ||
        pQ->src[0].regKind != SCM_KIND_IMMEDIATE || scmOperandWrittenBetween(pFirst, pSelect, c) ||
        scmOperandWrittenBetween(pP, pSelect, a)) {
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

// Runs the rewrite on every candidate of the block, rebuilding stale webs before each.
template <typename Rewrite>
void forEachCandidate(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlock, Rewrite rewrite) {
    for (MIR_INST_EXC* pInst = pBlock->firstMir; pInst != nullptr;) {
        MIR_INST_EXC* pNext = scmAfterInBlock(pBlock, pInst);
        if (scmFreshGeneralWebs(pInfo, false) != SCM_STATUS_SUCCESS) {
            return;
        }
        if (scmIsPatternCandidate(pInst)) {
            rewrite(pInst);
        }
        pInst = pNext;
    }
}

}  // namespace

void scmCmpSelCase1_exc(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlock, uint32_t routine) {
    forEachCandidate(pInfo, pBlock, [&](MIR_INST_EXC* pCompare) {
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

void scmCmpSelCase4_exc(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlock, uint32_t routine) {
    forEachCandidate(pInfo, pBlock, [&](MIR_INST_EXC* pSelect) { selectOfSelects(pInfo, routine, pBlock, pSelect); });
}

int scmCmpSel_exc(SCM_SHADER_INFO_EXC* pInfo) {
    return scmWalkPatternBlocks(pInfo, [&](uint32_t r, BASIC_BLOCK* pBlock, MIR_INST_EXC*) -> MIR_INST_EXC* {
        scmCmpSelCase1_exc(pInfo, pBlock, r);
        scmCmpSelCase4_exc(pInfo, pBlock, r);
        return nullptr;
    });
}
