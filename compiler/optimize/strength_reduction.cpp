#include "compiler/optimize/strength_reduction.h"

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/indexed_operands.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/induction_variable_rules.h"
#include "compiler/optimize/induction_variables.h"

namespace {

using scm_iv::blockOf;
using scm_iv::clearVisitedMarks;
using scm_iv::compute;
using scm_iv::Computed;
using scm_iv::deleteEmpty;
using scm_iv::emptyAfter;
using scm_iv::Operand;
using scm_iv::readsSource;

constexpr uint32_t kFloatOne = 0x3F800000;
constexpr uint64_t kLoopSplitBit = 1ull << 45;
constexpr uint64_t kLoopCounterBit = 1ull << 53;
constexpr uint64_t kStrengthReductionBit = 1ull << 22;
// Opcode-word attribute: an integer operation (IB tests integers).
constexpr uint32_t kIntegerOperation = 1u << 26;
// Integer products below this magnitude in both factors fit IMUL16's 16-bit operands.
constexpr int32_t kImul16Limit = 1 << 15;

// The compare kinds a negative factor leaves as they are.
constexpr uint32_t kCompareEq = 2, kCompareNe = 5;

SCM_PROGRAM_INFO_EXC* programOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo; }

void markWebsStale(SCM_SHADER_INFO_EXC* pInfo) { pInfo->compileFlags |= SCM_COMPILE_CODE_CHANGED; }

// An immediate IMUL16 multiplies whole: IMUL16 takes the low 16 bits of its operands,
// sign-extended under the signed flag and zero-extended without it, so the value (its
// negation applied) must lie below 2^15 in magnitude, and must not be negative for an
// unsigned product.
bool fitsImul16(Operand o, uint32_t isSigned) {
    const uint32_t bits = (o.modifier & 1) != 0 ? 0u - o.value : o.value;
    const auto v = static_cast<int32_t>(bits);
    return o.kind == SCM_KIND_IMMEDIATE && v < kImul16Limit && (isSigned ? v > -kImul16Limit : v >= 0);
}

// The multiplication of two IV operands: FMUL for floats; for integers IMUL16 only where
// both are immediates that fit its 16-bit operands, IMUL32's low word everywhere else.
uint32_t multiplyFor(uint32_t isInteger, uint32_t isSigned, Operand a, Operand b) {
    if (!isInteger) {
        return EU_FMUL;
    }
    return fitsImul16(a, isSigned) && fitsImul16(b, isSigned) ? EU_IMUL16 : EU_IMUL32;
}

uint32_t addFor(uint32_t isInteger) { return isInteger ? EU_IADD : EU_FADD; }

// After a produced instruction a fresh empty one follows for the next computation.
MIR_INST_EXC* nextSlot(SCM_SHADER_INFO_EXC* pInfo, const Computed& c, MIR_INST_EXC* pSlot) {
    return c.inst != nullptr ? emptyAfter(pInfo, c.inst) : pSlot;
}

bool isIdentityFactor(const IV_NODE& iv) {
    return iv.factorKind == SCM_KIND_IMMEDIATE && iv.factor == (iv.isInteger ? 1u : kFloatOne) && iv.factorNegate == 0;
}

bool isZeroAddend(const IV_NODE& iv) {
    return iv.addendKind == SCM_KIND_IMMEDIATE && iv.addend == 0 && iv.addendNegate == 0;
}

// The web of the dependent IV's register holds its definition alone: every use it reaches
// reads its value and nothing else.
bool definesAlone(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pDef) {
    const uint32_t web = scmFindMirRegNoWeb_exc(pInfo, pDef->dst.regNo, pDef, 0);
    const SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
    if (web >= pProgram->activeWebs->count) {
        return false;
    }
    bool alone = true;
    scmForEachDefOfWeb(pProgram->activeDefs, pProgram->activeWebs->webs[web].firstDef,
                       [&](uint32_t d) { alone = alone && pProgram->activeDefs->definitions[d].defInst == pDef; });
    return alone;
}

// The basic IV's register is the source of its definition that names the destination; the
// step is the other of sources 0 and 1.
Operand stepOf(const MIR_INST_EXC* pBasic) {
    const MIR_SRC_REG& step =
        pBasic->src[0].regNo == pBasic->dst.regNo && pBasic->src[0].regKind == pBasic->dst.regKind ? pBasic->src[1]
                                                                                                   : pBasic->src[0];
    return {step.regNo, step.regKind, step.modifier};
}

// P becomes a copy of the running sum where it stands: T holds factor × i + addend wherever
// i holds its value, so the copy keeps P's value for every use, also for those past the
// basic IV's increment, which T has already advanced. A wide product keeps its high word:
// the copy follows it and rewrites the low word alone.
void copyRunningSum(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pDef, uint32_t t, uint32_t isInteger) {
    MIR_INST_EXC* pCopy = pDef;
    if (pDef->repeatNo != 0) {
        pCopy = emptyAfter(pInfo, pDef);
        scmCopyMirInst_exc(pDef, pCopy);
    }
    pCopy->opcodeWord = isInteger ? EU_MOV : EU_FMOV;
    pCopy->repeatNo = 0;
    scmSetMirFlag(pCopy, SCM_MIRF_SIGNED, false);
    pCopy->src[0] = MIR_SRC_REG{};
    pCopy->src[0].regNo = t;
    pCopy->src[0].regKind = SCM_KIND_GENERAL;
    pCopy->src[0].indexReg = SCM_NO_INDEX_REG;
    for (uint32_t c = 0; c < 4; ++c) {
        pCopy->src[0].swizzle[c] = c;
    }
}

// Strength reduction of one dependent IV P of basic IV R (index r): T = factor × i + addend
// in front of the loop, T += factor × step right after the basic IV's increment, and P a
// copy of T.
int reduce(SCM_SHADER_INFO_EXC* pInfo, uint32_t r, uint32_t p) {
    const IV_NODE basic = programOf(pInfo)->ivList[r];
    const IV_NODE dependent = programOf(pInfo)->ivList[p];
    MIR_INST_EXC* pBasic = basic.defInst;
    MIR_INST_EXC* pDef = dependent.defInst;
    // A dependent IV that is the basic IV itself would read the basic register wherever its
    // uses stand, also past a later increment: left as it is.
    if ((isIdentityFactor(dependent) && isZeroAddend(dependent)) || !definesAlone(pInfo, pDef)) {
        return SCM_STATUS_SUCCESS;
    }
    markWebsStale(pInfo);
    const Operand step = stepOf(pBasic);
    const Operand factor{dependent.factor, dependent.factorKind, dependent.factorNegate};
    const Operand addend{dependent.addend, dependent.addendKind, dependent.addendNegate};
    const Operand iv{pBasic->dst.regNo, SCM_KIND_GENERAL, 0};
    const uint32_t isSigned = dependent.isSigned;
    MIR_INST_EXC* pSlot = nullptr;
    scmInsertMirOutSideLoop_exc(pInfo, &pSlot, pBasic->routineNo, pBasic->blockNo);
    const Computed db =
        compute(pInfo, &pSlot, multiplyFor(dependent.isInteger, isSigned, step, factor), isSigned, step, factor);
    pSlot = nextSlot(pInfo, db, pSlot);
    const Computed x =
        compute(pInfo, &pSlot, multiplyFor(dependent.isInteger, isSigned, factor, iv), isSigned, factor, iv);
    pSlot = nextSlot(pInfo, x, pSlot);
    const Computed t0 = compute(pInfo, &pSlot, addFor(dependent.isInteger), isSigned, {x.value, x.kind, 0}, addend);
    deleteEmpty(pInfo, pSlot);
    // T must be a register of its own: a sum that folded to the basic IV's register or to
    // the addend's would advance that register instead.
    const bool fresh = t0.inst != nullptr || (x.inst != nullptr && t0.kind == SCM_KIND_GENERAL && t0.value == x.value);
    if (!fresh) {
        return SCM_STATUS_SUCCESS;
    }
    const uint32_t t = t0.value;
    MIR_INST_EXC* pIncrement = emptyAfter(pInfo, pBasic);
    const Computed sum =
        compute(pInfo, &pIncrement, addFor(dependent.isInteger), isSigned, {t, SCM_KIND_GENERAL, 0}, {db.value, db.kind, 0});
    if (sum.inst == nullptr) {
        deleteEmpty(pInfo, pIncrement);
        return SCM_STATUS_SUCCESS;
    }
    sum.inst->dst.regNo = t;
    copyRunningSum(pInfo, pDef, t, dependent.isInteger);
    return scmAddIV_exc(pInfo, sum.inst, dependent.factorInst, dependent.factor, dependent.factorKind, 0,
                        dependent.factorNegate, static_cast<int32_t>(dependent.basicIndex), 0, dependent.addendInst,
                        dependent.addend, dependent.addendKind, 0, dependent.addendNegate, dependent.isInteger,
                        dependent.isSigned, 0, 1, 0);
}

bool isConditionalBranch(const MIR_INST_EXC* pInst) {
    return (pInst->opcodeWord == EU_B_REG || pInst->opcodeWord == EU_IB) && pInst->condCode != 0 &&
           pInst->condCode != 7;
}

uint32_t reversed(uint32_t compare) {
    switch (compare) {
    case 1: return 4;
    case 4: return 1;
    case 3: return 6;
    case 6: return 3;
    default: return compare;
    }
}

// A reduced IV a test may be replaced by: an integer running sum whose factor is a
// non-zero immediate, so that the sign of the factor orients the comparison.
bool replacesTests(const IV_NODE& iv) {
    return iv.isValid && iv.isReduced && iv.isInteger && iv.factorKind == SCM_KIND_IMMEDIATE && iv.factor != 0;
}

void readRegister(MIR_SRC_REG* pSrc, const MIR_INST_EXC* pDef) {
    pSrc->regNo = pDef->dst.regNo;
    pSrc->regKind = pDef->dst.regKind;
    pSrc->modifier = 0;
}

void finishReplacedTest(MIR_INST_EXC* pBranch, uint32_t reverse) {
    if (pBranch->opcodeWord & kIntegerOperation) {
        scmSetMirFlag(pBranch, SCM_MIRF_SIGNED, true);
    }
    if (reverse) {
        pBranch->condCode = reversed(pBranch->condCode);
    }
}

// The branch's loop has an entry where a bound can be computed: it lies in a loop, and the
// placement in front of that loop runs before every entry into it.
bool hasBoundPlace(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pBranch) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, pBranch->routineNo);
    BASIC_BLOCK* pBlocks = pRoutine->blocks;
    const BASIC_BLOCK& block = pBlocks[pBranch->blockNo];
    const uint32_t header = block.firstNested != SCM_NONE ? pBranch->blockNo
                            : block.loopHeader == SCM_NONE ? 0
                                                           : block.loopHeader;
    if (header == 0) {
        return false;
    }
    const MIR_INST_EXC* pHead = pBlocks[header].lastMir;
    const MIR_INST_EXC* pBefore = pHead != nullptr ? pHead->prevInst : nullptr;
    if (pBefore == nullptr || (pBefore->opcodeWord & EU_ATTR_BRANCH) != 0 || pBlocks[header].firstMir != pHead) {
        return false;
    }
    bool single = true;
    scmForEachPredecessor(pBlocks[header], [&](uint32_t q) {
        single = single && (q == pBefore->blockNo || scmIsBasicBlockLoopBodyOf_exc(pBlocks, q, header) != 0);
    });
    return single;
}

// Steps 2.1 to 2.7 for a branch whose source j is loop-constant: 1 when the test was
// replaced.
bool replaceAgainstBound(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pBranch, uint32_t j) {
    const uint32_t v = 1 - j;
    const int32_t i = scmFindIV_exc(pInfo, pBranch, pBranch->src[v].regNo, pBranch->src[v].regKind, 0);
    if (i < 0) {
        return false;
    }
    const IV_NODE basic = programOf(pInfo)->ivList[i];
    if (!basic.isBasic || basic.basicIndex != static_cast<uint32_t>(i)) {
        return false;
    }
    clearVisitedMarks(pInfo);
    if (scmIsAssignBetween_exc(pInfo, basic.defInst, pBranch, basic.defInst, 0, 1) != 0) {
        return false;
    }
    uint32_t reverse = 0;
    const int32_t g =
        scmFindLastDependentIvOfBasic_exc(pInfo, static_cast<uint32_t>(i), pBranch->condCode, 0, &reverse);
    if (g < 0 || !hasBoundPlace(pInfo, pBranch)) {
        return false;
    }
    reverse ^= pBranch->src[v].modifier & 1;
    markWebsStale(pInfo);
    MIR_SRC_REG bound{};
    scmCreateNewLinearVariable_exc(pInfo, pBranch, j, static_cast<uint32_t>(g), &bound);
    const MIR_SRC_REG original = pBranch->src[j];
    pBranch->src[j] = original;
    pBranch->src[j].regNo = bound.regNo;
    pBranch->src[j].regKind = bound.regKind;
    pBranch->src[j].modifier = 0;
    readRegister(&pBranch->src[v], programOf(pInfo)->ivList[g].defInst);
    finishReplacedTest(pBranch, reverse);
    return true;
}

// Step 3: both sources basic IVs with reduced IVs of one linear function.
void replaceBothIVs(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pBranch) {
    const int32_t a = scmFindIV_exc(pInfo, pBranch, pBranch->src[0].regNo, pBranch->src[0].regKind, 0);
    const int32_t b = scmFindIV_exc(pInfo, pBranch, pBranch->src[1].regNo, pBranch->src[1].regKind, 0);
    const IV_NODE* pList = programOf(pInfo)->ivList;
    if (a < 0 || b < 0 || a == b || !pList[a].isBasic || !pList[b].isBasic) {
        return;
    }
    int32_t ivA = -1, ivB = -1;
    uint32_t reverse = 0;
    if (scmFindSameLinearFunction_exc(pInfo, pBranch, static_cast<uint32_t>(a), static_cast<uint32_t>(b), 0, 0, &ivA,
                                      &ivB, &reverse) == 0) {
        return;
    }
    markWebsStale(pInfo);
    readRegister(&pBranch->src[0], pList[ivA].defInst);
    readRegister(&pBranch->src[1], pList[ivB].defInst);
    finishReplacedTest(pBranch, reverse);
}

}  // namespace

int scmInductionVariableRemoval_exc(SCM_SHADER_INFO_EXC* pInfo) {
    int status = scmBuildInductionVariableSet_exc(pInfo);
    if (status >= 0 && (pInfo->passMask & (kLoopSplitBit | kLoopCounterBit)) == 0) {
        // The rewrites below do not keep the general class's tables current.
        scmWebsOutdated(pInfo);
        if (pInfo->passMask & kStrengthReductionBit) {
            scmStrengthReduction_exc(pInfo);
        }
        status = scmLinearTestReplacement_exc(pInfo);
    }
    scmFreeRoutineFlowSpace(pInfo);
    scmLeaveGeneralWebs(pInfo);
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pProgram->ivList);
    pProgram->ivList = nullptr;
    pProgram->ivCount = 0;
    pProgram->ivCapacity = 0;
    return status;
}

void scmStrengthReduction_exc(SCM_SHADER_INFO_EXC* pInfo) {
    const uint32_t n = programOf(pInfo)->ivCount;
    for (uint32_t r = 0; r < n; ++r) {
        const IV_NODE& basic = programOf(pInfo)->ivList[r];
        // The step of a multiply-add IV is a product that the increment would have to
        // compute; such IVs are not reduced.
        if (!basic.isBasic || basic.basicIndex != r || basic.defInst->opcodeWord == EU_FMAD) {
            continue;
        }
        for (uint32_t p = n; p-- > 0;) {
            const IV_NODE& dependent = programOf(pInfo)->ivList[p];
            if (dependent.basicIndex == r && !dependent.isBasic && dependent.isValid) {
                reduce(pInfo, r, p);
            }
        }
    }
}

int scmLinearTestReplacement_exc(SCM_SHADER_INFO_EXC* pInfo) {
    int status = SCM_STATUS_SUCCESS;
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        BASIC_BLOCK* pBlocks = pRoutine != nullptr ? pRoutine->blocks : nullptr;
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
            MIR_INST_EXC* pLast = pBlocks[b].lastMir;
            if (pBlocks[b].removed || pLast == nullptr || !isConditionalBranch(pLast)) {
                continue;
            }
            if (pLast->src[0].modifier > 1 || pLast->src[1].modifier > 1) {
                break;
            }
            bool handled = false;
            for (uint32_t j = 0; j < 2 && !handled; ++j) {
                if (scmIsLoopConstant_exc(pInfo, pBlocks, b, pLast, j)) {
                    replaceAgainstBound(pInfo, pLast, j);
                    handled = true;
                }
            }
            if (!handled) {
                replaceBothIVs(pInfo, pLast);
            }
        }
    }
    return status;
}

int scmCreateNewLinearVariable_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pBranch, uint32_t constant, uint32_t iv,
                                   MIR_SRC_REG* pOut) {
    const IV_NODE g = programOf(pInfo)->ivList[iv];
    MIR_INST_EXC* pSlot = nullptr;
    scmInsertMirOutSideLoop_exc(pInfo, &pSlot, pBranch->routineNo, pBranch->blockNo);
    const MIR_SRC_REG& src = pBranch->src[constant];
    const Operand factor{g.factor, g.factorKind, g.factorNegate};
    const Operand bound{src.regNo, src.regKind, src.modifier};
    const Computed t =
        compute(pInfo, &pSlot, multiplyFor(g.isInteger, g.isSigned, factor, bound), g.isSigned, factor, bound);
    pSlot = nextSlot(pInfo, t, pSlot);
    const Computed n = compute(pInfo, &pSlot, addFor(g.isInteger), g.isSigned, {t.value, t.kind, 0},
                               {g.addend, g.addendKind, g.addendNegate});
    if (n.inst == nullptr) {
        deleteEmpty(pInfo, pSlot);
    }
    *pOut = MIR_SRC_REG{};
    pOut->regNo = n.value;
    pOut->regKind = n.kind;
    pOut->indexReg = SCM_NO_INDEX_REG;
    for (uint32_t c = 0; c < 4; ++c) {
        pOut->swizzle[c] = c;
    }
    return SCM_STATUS_SUCCESS;
}

int32_t scmFindLastDependentIvOfBasic_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t basic, uint32_t compare, uint32_t,
                                          uint32_t* pReverse) {
    const SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
    *pReverse = 0;
    for (uint32_t i = pProgram->ivCount; i-- > 0;) {
        const IV_NODE& iv = pProgram->ivList[i];
        if (i == basic || iv.basicIndex != basic || !replacesTests(iv)) {
            continue;
        }
        if (compare != kCompareEq && compare != kCompareNe) {
            *pReverse = (static_cast<int32_t>(iv.factor) < 0 ? 1u : 0u) ^ (iv.factorNegate == 1 ? 1u : 0u);
        }
        return static_cast<int32_t>(i);
    }
    return -1;
}

int scmFindSameLinearFunction_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pBranch, uint32_t a, uint32_t b,
                                  uint32_t maskA, uint32_t maskB, int32_t* pIvA, int32_t* pIvB, uint32_t* pReverse) {
    const SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
    const bool modifiersDiffer = pBranch->src[0].modifier != pBranch->src[1].modifier;
    const auto covers = [](const IV_NODE& iv, uint32_t mask) { return (iv.defInst->dst.writeMask & mask) == mask; };
    for (uint32_t i = pProgram->ivCount; i-- > 0;) {
        const IV_NODE& x = pProgram->ivList[i];
        if (i == a || x.basicIndex != a || !covers(x, maskA) || !replacesTests(x) ||
            static_cast<int32_t>(x.factor) >= 0) {
            continue;
        }
        for (uint32_t j = pProgram->ivCount; j-- > 0;) {
            const IV_NODE& y = pProgram->ivList[j];
            if (j == b || y.basicIndex != b || !covers(y, maskB) || !replacesTests(y)) {
                continue;
            }
            if (x.factor == y.factor && x.factorKind == y.factorKind && x.addend == y.addend &&
                x.addendKind == y.addendKind && x.addendNegate == y.addendNegate &&
                (modifiersDiffer || x.factorNegate == y.factorNegate)) {
                *pIvA = static_cast<int32_t>(i);
                *pIvB = static_cast<int32_t>(j);
                *pReverse = (x.factorNegate != 1 ? 1u : 0u) ^ (pBranch->src[0].modifier & 1);
                return 1;
            }
        }
    }
    return 0;
}

void scmReplaceIV_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t oldReg, uint32_t newReg, MIR_INST_EXC* pDef) {
    const uint32_t d = scmFindDefForInst_exc(pInfo, oldReg, pDef, 1);
    const SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
    if (d >= pProgram->activeDefs->count) {
        return;
    }
    const USES_LIST_EXC* pUses = pProgram->activeUses;
    for (uint32_t u = pProgram->activeDefs->definitions[d].firstUse; u < pUses->count;
         u = pUses->usages[u].nextUseOfDef) {
        MIR_INST_EXC* pUse = pUses->usages[u].useInst;
        // A repeated reader would go on into the next channels of the new register, which
        // hold nothing of the IV: it keeps reading the old one, whose definition stays.
        if (!scmIsRealMir(pUse) || pUse->repeatNo != 0) {
            continue;
        }
        for (uint32_t s = 0; s < 3; ++s) {
            MIR_SRC_REG& src = pUse->src[s];
            if (readsSource(pUse, s) && src.regKind == SCM_KIND_GENERAL && src.regNo == oldReg) {
                src.regNo = newReg;
            }
        }
    }
}

void scmUnStrengthReduction_exc(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
    for (uint32_t r = 0; r < pProgram->ivCount; ++r) {
        const IV_NODE basic = pProgram->ivList[r];
        if (!basic.isBasic || basic.testedByHeader != 0) {
            continue;
        }
        MIR_INST_EXC* pDef = basic.defInst;
        int32_t counter = -1;
        for (uint32_t c = 0; c < pProgram->ivCount && counter < 0; ++c) {
            const IV_NODE& candidate = pProgram->ivList[c];
            if (candidate.isBasic && candidate.testedByHeader == 1 && candidate.defInst->routineNo == pDef->routineNo &&
                candidate.defInst->blockNo == pDef->blockNo && isIdentityFactor(candidate) &&
                isZeroAddend(candidate)) {
                counter = static_cast<int32_t>(c);
            }
        }
        if (counter < 0) {
            continue;
        }
        markWebsStale(pInfo);
        const MIR_INST_EXC* pCounter = pProgram->ivList[counter].defInst;
        const uint32_t ivSource = pDef->src[0].regNo == pDef->dst.regNo ? 0 : pDef->opcodeWord == EU_FMAD ? 2 : 1;
        // T0 holds the IV's value at the loop's entry.
        MIR_INST_EXC* pMove = nullptr;
        scmInsertMirOutSideLoop_exc(pInfo, &pMove, pDef->routineNo, pDef->blockNo);
        if (pMove == nullptr) {
            return;
        }
        pMove->opcodeWord = EU_FMOV;
        pMove->src[0] = pDef->src[ivSource];
        pMove->dst = pDef->dst;
        pMove->dst.regNo = scmNextIndexRegNo_exc(pInfo);
        pDef->src[ivSource].regNo = pMove->dst.regNo;
        // The copy after the loop header block computes T0 + step × counter.
        BASIC_BLOCK* pBlocks = scmRoutineAt(pInfo, pDef->routineNo)->blocks;
        const uint32_t header = pBlocks[pDef->blockNo].loopHeader;
        MIR_INST_EXC* pPosition = header != SCM_NONE && header != 0 ? pBlocks[header].lastMir : nullptr;
        MIR_INST_EXC* pCopy = pPosition != nullptr ? emptyAfter(pInfo, pPosition) : nullptr;
        if (pCopy == nullptr) {
            return;
        }
        scmCopyMirInst_exc(pDef, pCopy);
        pCopy->opcodeWord = basic.isInteger ? EU_IADD : EU_FADD;
        const uint32_t stepSource = ivSource == 0 ? 1 : 0;
        MIR_SRC_REG& step = pCopy->src[stepSource];
        if (!isIdentityFactor(basic)) {
            MIR_INST_EXC* pMultiply = pCopy;
            if (scmInsertMirInstAutoUpdate_exc(&pMultiply, pInfo, nullptr, 1) != SCM_STATUS_SUCCESS) {
                return;
            }
            // IMUL32's low word: the counter is not known to fit IMUL16's 16-bit operands.
            pMultiply->opcodeWord = basic.isInteger ? EU_IMUL32 : EU_FMUL;
            pMultiply->repeatNo = basic.isInteger ? 1 : 0;
            scmSetMirFlag(pMultiply, SCM_MIRF_SIGNED, basic.isSigned != 0);
            pMultiply->src[0] = step;
            pMultiply->src[1] = step;
            pMultiply->src[1].regNo = pCounter->dst.regNo;
            pMultiply->src[1].regKind = pCounter->dst.regKind;
            pMultiply->src[1].modifier = 0;
            pMultiply->dst = pDef->dst;
            pMultiply->dst.regNo = scmNextIndexRegNo_exc(pInfo);
            step.regNo = pMultiply->dst.regNo;
            step.regKind = SCM_KIND_GENERAL;
            step.modifier = 0;
        } else {
            step.regNo = pCounter->dst.regNo;
            step.regKind = pCounter->dst.regKind;
            step.modifier = 0;
        }
        scmDeleteMirInst_exc(pInfo, pDef->routineNo, blockOf(pInfo, pDef), pDef);
    }
}
