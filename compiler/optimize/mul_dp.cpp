#include "compiler/optimize/mul_dp.h"

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/mir_pattern_rules.h"
#include "compiler/optimize/scm_optimize_exc.h"

namespace {

constexpr uint32_t kMaxTerms = 4;
constexpr uint32_t kAbsolute = 2;

bool productsAdjacent(const INSTR_DESCRIPTOR* pDot) { return (pDot->hirFlags & SCM_HIRF_MULDP_ADJACENT) != 0; }

// The scalar's source in the FMULs: source 1 when they stand right before the FMAC, else
// the marked index. The search and the rewrite take the same one.
uint32_t factorIndex(const INSTR_DESCRIPTOR* pDot) {
    return productsAdjacent(pDot) ? 1 : (pDot->hirFlags & SCM_HIRF_MULDP_FACTOR_MASK) >> SCM_HIRF_MULDP_FACTOR_SHIFT;
}

// The FMAC source that the multiplications do not feed (y).
uint32_t otherSide(const INSTR_DESCRIPTOR* pDot) { return (pDot->hirFlags & SCM_HIRF_MULDP_SIDE) != 0 ? 1 : 0; }

// The multiplication whose result the dot product reads at the fed source: the nearest one
// before it in the list.
INSTR_DESCRIPTOR* feedingMul(INSTR_DESCRIPTOR* pDot) {
    const VSSOURCE_tag& fed = pDot->src[1 - otherSide(pDot)];
    for (INSTR_DESCRIPTOR* p = pDot->prev; p != nullptr; p = p->prev) {
        if ((p->opcode == SCM_OP_MUL || p->opcode == SCM_OP_DX10_MUL) && p->dst[0].regType == fed.regType &&
            p->dst[0].regNum == fed.regNum) {
            return p;
        }
    }
    return nullptr;
}

// The first FMUL, counted back from the FMAC: three places when the mark says the products
// stand right before it, else n places, or one place for the n FMULs replicated into one.
MIR_INST_EXC* firstProduct(const INSTR_DESCRIPTOR* pDot, MIR_INST_EXC* pFmac, uint32_t places) {
    MIR_INST_EXC* p = pFmac;
    for (uint32_t i = 0; i < (productsAdjacent(pDot) ? 3 : places) && p != nullptr; ++i) {
        p = p->prevInst;
    }
    return p;
}

bool sameModifiedOperand(const MIR_SRC_REG& a, const MIR_SRC_REG& b) {
    return scmSameOperand(a, b) && a.modifier == b.modifier && a.chanSel == b.chanSel;
}

// FMUL i of the run: count 0, writing channel i of the product, the scalar as FMUL 0
// reads it, x one channel further.
bool isTerm(const MIR_INST_EXC* pInst, const MIR_INST_EXC* pFirst, uint32_t product, uint32_t k, uint32_t i) {
    const MIR_SRC_REG& x = pInst->src[1 - k];
    const MIR_SRC_REG& x0 = pFirst->src[1 - k];
    return pInst->opcodeWord == EU_FMUL && pInst->repeatNo == 0 && scmIsPatternCandidate(pInst) &&
           scmPlainResult(pInst) && pInst->dst.regKind == SCM_KIND_GENERAL &&
           pInst->dst.regNo == scmRegChannelOf(product, i) && sameModifiedOperand(pInst->src[k], pFirst->src[k]) &&
           x.regKind == x0.regKind && x.modifier == x0.modifier && !scmNoRepeat(x) &&
           x.regNo == scmRegChannelOf(x0.regNo, i);
}

// The n FMULs replicated into one (the replication pass runs before this one): count
// n - 1, writing the product from channel 0, the scalar read alike in every repetition, x
// advancing.
bool isReplicatedTerms(const MIR_INST_EXC* pInst, uint32_t product, uint32_t k, uint32_t n) {
    return pInst->opcodeWord == EU_FMUL && pInst->repeatNo + 1 == n && scmIsPatternCandidate(pInst) &&
           scmPlainResult(pInst) && pInst->dst.regKind == SCM_KIND_GENERAL && pInst->dst.regNo == product &&
           scmNoRepeat(pInst->src[k]) && !scmNoRepeat(pInst->src[1 - k]) &&
           !scmReadsEarlierRepetition(pInst->dst, pInst->repeatNo, pInst->src[1 - k]);
}

// The repetition of its FMUL in which product i is computed.
uint32_t termRepetition(MIR_INST_EXC* const* ppMir, uint32_t i) { return ppMir[i]->repeatNo != 0 ? i : 0; }

bool writesGroupOf(const MIR_INST_EXC* pInst, const MIR_SRC_REG& src) {
    return src.regKind == pInst->dst.regKind && scmRegQuad(src.regNo) == scmRegQuad(pInst->dst.regNo);
}

// Entries 0 to n - 1 the FMULs of x * s feeding the FMAC, entry n the FMAC: n FMULs, or
// one replicated FMUL, right before it (nothing else may stand between: it would go with
// them).
bool productsBefore(const INSTR_DESCRIPTOR* pDot, MIR_INST_EXC* pFmac, uint32_t k, MIR_INST_EXC** ppMir,
                    uint32_t n) {
    const uint32_t product = pFmac->src[1 - otherSide(pDot)].regNo;
    MIR_INST_EXC* pFirst = firstProduct(pDot, pFmac, 1);
    if (!productsAdjacent(pDot) && pFirst != nullptr && isReplicatedTerms(pFirst, product, k, n)) {
        for (uint32_t i = 0; i < n; ++i) {
            ppMir[i] = pFirst;
        }
        ppMir[n] = pFmac;
        return true;
    }
    pFirst = firstProduct(pDot, pFmac, n);
    MIR_INST_EXC* pInst = pFirst;
    for (uint32_t i = 0; i < n; ++i, pInst = pInst->nextInst) {
        if (pInst == nullptr || !isTerm(pInst, pFirst, product, k, i)) {
            return false;
        }
        ppMir[i] = pInst;
    }
    ppMir[n] = pFmac;
    return pInst == pFmac;
}

}  // namespace

int scmGetMulDpMir_exc(INSTR_DESCRIPTOR* pDot, MIR_INST_EXC** ppMir, uint32_t n) {
    ROUTINE_EXC* pRoutine = pDot->owner != nullptr ? scmRoutineAt(pDot->owner, pDot->routineNo) : nullptr;
    const uint32_t k = factorIndex(pDot);
    if (pRoutine == nullptr || k > 1 || (!productsAdjacent(pDot) && feedingMul(pDot) == nullptr)) {
        return 0;
    }
    // The dot product's FMAC is the first of the routine that carries its stamp. Where the
    // passes made the loop's instructions anew (no stamp), it is the first FMAC with the
    // products right before it: the lowering's first instructions do not lead to it once
    // the input loads have moved to the start of the shader.
    MIR_INST_EXC* pStamped = nullptr;
    scmForEachMirOfRoutine(pRoutine, [&](MIR_INST_EXC* p) {
        if (pStamped == nullptr && p->opcodeWord == EU_FMAC && p->positionStamp == pDot->positionStamp) {
            pStamped = p;
        }
    });
    if (pStamped != nullptr) {
        return pStamped->repeatNo + 1 == n && productsBefore(pDot, pStamped, k, ppMir, n) ? 1 : 0;
    }
    int found = 0;
    scmForEachMirOfRoutine(pRoutine, [&](MIR_INST_EXC* pFmac) {
        if (found == 0 && pFmac->opcodeWord == EU_FMAC && pFmac->repeatNo + 1 == n) {
            found = productsBefore(pDot, pFmac, k, ppMir, n) ? 1 : 0;
        }
    });
    return found;
}

int scmCheckIfOnlyOneUsage_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppMir, uint32_t n) {
    const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t reg = scmRegChannelOf(ppMir[i]->dst.regNo, termRepetition(ppMir, i));
        const uint32_t def = scmFindDefForInst_exc(pInfo, reg, ppMir[i], 1);
        if (def >= pDefs->count || scmOnlyUseOf(pInfo, ppMir[i], reg) == nullptr) {
            return 0;
        }
        const WEB_EXC& web = pInfo->programInfo->activeWebs->webs[pDefs->definitions[def].defWeb];
        if (pDefs->definitions[web.firstDef].nextDefInWeb < pDefs->count) {
            return 0;
        }
    }
    return 1;
}

void scmConvertMulDpToDpMul_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pDot, MIR_INST_EXC** ppMir, uint32_t n) {
    const uint32_t a = otherSide(pDot);
    const uint32_t b = factorIndex(pDot);
    MIR_INST_EXC* pFirst = ppMir[0];
    MIR_INST_EXC* pFmac = ppMir[n];
    const MIR_SRC_REG scalar = pFirst->src[b];
    pFirst->opcodeWord = EU_FMAC;
    pFirst->src[b] = pFmac->src[a];
    pFirst->repeatNo = pFmac->repeatNo;
    pFmac->opcodeWord = EU_FMUL;
    pFmac->src[a] = scalar;
    pFmac->repeatNo = 0;
    scmMarkWebsStale(pInfo);
}

int scmDoMulDPOptInMir_exc(SCM_SHADER_INFO_EXC* pInfo) {
    int status = scmFreshGeneralWebs(pInfo, true);
    for (uint32_t r = 0; status == SCM_STATUS_SUCCESS && r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        scmForEachHirOfRoutine(pRoutine, [&](INSTR_DESCRIPTOR* pDot) {
            if ((pDot->hirFlags & (SCM_HIRF_MULDP | SCM_HIRF_MULDP_ADJACENT)) == 0 || status != SCM_STATUS_SUCCESS ||
                (status = scmFreshGeneralWebs(pInfo, false)) != SCM_STATUS_SUCCESS) {
                return;
            }
            const uint32_t n = pDot->opcode == SCM_OP_DP3 || pDot->opcode == SCM_OP_DX10_DP3 ? 3 : 4;
            MIR_INST_EXC* mir[kMaxTerms + 1] = {};
            if (scmGetMulDpMir_exc(pDot, mir, n) == 0 || scmCheckIfOnlyOneUsage_exc(pInfo, mir, n) == 0) {
                return;
            }
            const uint32_t a = otherSide(pDot);
            const uint32_t b = factorIndex(pDot);
            const MIR_SRC_REG& y = mir[n]->src[a];
            const MIR_SRC_REG& s = mir[0]->src[b];
            const MIR_SRC_REG& t = mir[n]->src[1 - a];
            // y is read where the first FMUL stood and s where the FMAC stands: the FMULs
            // in between must write neither; |sum| is no sum of absolute values.
            bool written = false;
            for (uint32_t i = 0; i < n; ++i) {
                written = written || writesGroupOf(mir[i], y) || writesGroupOf(mir[i], s);
            }
            if (y.regKind == SCM_KIND_REG_INDEXED || s.regKind == SCM_KIND_REG_INDEXED || written ||
                (t.modifier & kAbsolute) != 0 || !scmIsPatternCandidate(mir[n]) || scmNoRepeat(t)) {
                return;
            }
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t repetition = termRepetition(mir, i);
                if (y.regKind == SCM_KIND_GENERAL) {
                    scmUpdateUsage_exc(pInfo, mir[n], a, mir[i], b, i, repetition);
                }
                if (s.regKind == SCM_KIND_GENERAL) {
                    scmUpdateUsage_exc(pInfo, mir[i], b, mir[n], a, repetition, i);
                }
            }
            scmConvertMulDpToDpMul_exc(pInfo, pDot, mir, n);
            for (uint32_t i = 1; i < n && mir[i] != mir[0]; ++i) {
                scmDeleteMirInst_exc(pInfo, r, scmBlockAt(pRoutine, mir[i]->blockNo), mir[i]);
            }
        });
    }
    scmEndPatternPass(pInfo);
    return status;
}
