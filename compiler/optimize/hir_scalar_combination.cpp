// The scalar combination of HIR: t = v op s1 / r = t op s2 becomes t = s2 op s1 (one lane)
// / r = t.k op v, for the associative and commutative operations, so that the vector is
// worked on once. Besides, the reordering that brings the definitions of an instruction's
// sources right before it.
#include "compiler/optimize/hir_scalar_combination.h"

#include <cstdint>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/hir_block_walk.h"
#include "compiler/optimize/hir_mul_dp_transform.h"
#include "compiler/optimize/hir_operation_helpers.h"
#include "compiler/optimize/hir_scalar_checks.h"
#include "compiler/optimize/hir_scalar_dependence.h"
#include "compiler/optimize/scm_hir_optimize_exc.h"

namespace {

using namespace scm_scalar_dependence;

constexpr uint32_t kPartialPrecision = 0x2;
constexpr uint32_t kNoModifier = 0;
constexpr uint32_t kNegate = 1;
constexpr uint32_t kDivideByZ = 9;
constexpr uint32_t kDivideByW = 10;
constexpr uint32_t kNot = 13;
constexpr uint32_t kModifierCount = 15;
// Definitions the reordering follows before it stops moving: a chain whose definitions
// each read the one before twice would otherwise cost 2 to the power of its length.
constexpr uint32_t kReorderBudget = 256;

// The operations whose operands may be regrouped: (v op s1) op s2 = (s2 op s1) op v. A
// multiply-add, a dot product or a matrix product is none of them, nor the integer
// multiplications, which write two destinations.
bool regroupable(uint32_t opClass) {
    return opClass == SCM_HIR_OPCLASS_ADD || opClass == SCM_HIR_OPCLASS_MUL || opClass == SCM_HIR_OPCLASS_IADD ||
           opClass == SCM_HIR_OPCLASS_OR || opClass == SCM_HIR_OPCLASS_AND;
}

// Two sources, one plain destination, no predicate, no saturation, shift or other result
// modifier but partial precision, no mark of the perspective division.
bool plainBinary(const INSTR_DESCRIPTOR* pInst) {
    const VSDESTINATION_tag& dst = pInst->dst[0];
    const uint32_t operands = SCM_HIR_HAS_DST | scmHirHasSrc(0) | scmHirHasSrc(1);
    return (pInst->instFlags & (operands | SCM_HIR_HAS_DST1 | scmHirHasSrc(2))) == operands &&
           (pInst->pred.flags & SCM_PRED_PRESENT) == 0 && (dst.dstModifier & ~kPartialPrecision) == 0 &&
           dst.shiftScale == 0 && dst.relative == 0 && (pInst->hirFlags & SCM_HIRF_RHW_REMOVABLE) == 0;
}

// An operand that may move to another instruction: its modifier acts on each lane alone (not
// the divisions by z or w, which read another lane, and not the logical not), and it is not
// relatively addressed.
bool movable(const VSSOURCE_tag& src) {
    return !isRelative(src) && src.srcModifier < kModifierCount && src.srcModifier != kDivideByZ &&
           src.srcModifier != kDivideByW && src.srcModifier != kNot;
}

// The one component a source reads in the channels given.
uint32_t onlyComponent(const VSSOURCE_tag& src, uint32_t channels) {
    for (uint32_t c = 0; c < 4; ++c) {
        if (channels & (1u << c)) {
            return src.swizzle[c] & 3;
        }
    }
    return 0;
}

uint32_t countComponents(const VSSOURCE_tag& src, uint32_t channels) {
    uint32_t components = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        if (channels & (1u << c)) {
            components |= 1u << (src.swizzle[c] & 3);
        }
    }
    uint32_t count = 0;
    for (; components != 0; components &= components - 1) {
        ++count;
    }
    return count;
}

void replicate(VSSOURCE_tag* pSrc, uint32_t component) {
    for (uint32_t& selector : pSrc->swizzle) {
        selector = component;
    }
}

// The nearest instruction before pInst in its block that writes one of the components.
INSTR_DESCRIPTOR* nearestWriter(INSTR_DESCRIPTOR* pInst, const VSSOURCE_tag& src, uint32_t components) {
    for (INSTR_DESCRIPTOR* p = pInst->prev;
         p != nullptr && p->routineNo == pInst->routineNo && p->blockNo == pInst->blockNo; p = p->prev) {
        if (written(p, src.regNum, src.regType) & components) {
            return p;
        }
    }
    return nullptr;
}

// Whether an instruction strictly between the two reads one of the register's components.
bool readBetween(const INSTR_DESCRIPTOR* pFirst, const INSTR_DESCRIPTOR* pLast, const VSDESTINATION_tag& dst,
                 uint32_t components) {
    for (const INSTR_DESCRIPTOR* p = pFirst->next; p != nullptr && p != pLast; p = p->next) {
        const bool read = anyRead(p, [&](const VSSOURCE_tag& src, uint32_t c) {
            return src.regType == dst.regType && (src.regNum == dst.regNum || isRelative(src)) && (c & components);
        });
        if (read) {
            return true;
        }
    }
    return false;
}

// The reader's view of the definition's result keeps its value when the definition's
// operands are regrouped: no modifier, or a negation of a product, which the regrouped
// product carries as well.
bool readPlainly(const VSSOURCE_tag& src, uint32_t opClass) {
    return src.srcModifier == kNoModifier || (src.srcModifier == kNegate && opClass == SCM_HIR_OPCLASS_MUL);
}

// The definition of pInst's source `wide` that the combination may regroup with pInst: the
// index of its vector operand in *pVector, or nullptr.
INSTR_DESCRIPTOR* regroupableDefinition(INSTR_DESCRIPTOR* pInst, uint32_t wide, uint32_t* pVector) {
    const uint32_t opClass = scmGetHIROperationType(pInst->opcode);
    const VSSOURCE_tag& t = pInst->src[wide];
    const uint32_t used = readComponents(pInst, wide);
    INSTR_DESCRIPTOR* pDef = nearestWriter(pInst, t, used);
    if (pDef == nullptr || !plainBinary(pDef) || scmGetHIROperationType(pDef->opcode) != opClass ||
        (writtenBy(pDef, 0, t.regNum, t.regType) & used) != used || readBetween(pDef, pInst, pDef->dst[0], used)) {
        return nullptr;
    }
    // One operand of the definition reads one component over the lanes pInst uses, the
    // other (the vector) more, and the vector does not read the register the definition
    // writes: pInst would read it after the definition changed it.
    const uint32_t counts[2] = {countComponents(pDef->src[0], used), countComponents(pDef->src[1], used)};
    if ((counts[0] == 1) == (counts[1] == 1)) {
        return nullptr;
    }
    const uint32_t vector = counts[0] == 1 ? 1 : 0;
    const VSSOURCE_tag& v = pDef->src[vector];
    if (!movable(v) || isRelative(pDef->src[1 - vector]) ||
        (v.regType == t.regType && v.regNum == t.regNum)) {
        return nullptr;
    }
    *pVector = vector;
    return pDef;
}

uint32_t taggedSource(const INSTR_DESCRIPTOR* pInst) {
    return (pInst->src[0].addrFlags & SCM_SRC_EXCHANGE_TAG) != 0 ? 0 : 1;
}

void clearTags(INSTR_DESCRIPTOR* pInst) {
    pInst->src[0].addrFlags &= static_cast<uint8_t>(~SCM_SRC_EXCHANGE_TAG);
    pInst->src[1].addrFlags &= static_cast<uint8_t>(~SCM_SRC_EXCHANGE_TAG);
}

// ---- reordering ---------------------------------------------------------------------------

bool strictlyBetween(const INSTR_DESCRIPTOR* pInst, const INSTR_DESCRIPTOR* pLower, const INSTR_DESCRIPTOR* pUpper) {
    if (pInst == pLower || pInst == pUpper) {
        return false;
    }
    for (const INSTR_DESCRIPTOR* p = pLower; p != nullptr && p != pUpper; p = p->next) {
        if (p == pInst) {
            return true;
        }
    }
    return false;
}

// Whether the definition can move down to right before pInst: nothing it would pass
// depends on it.
bool canSinkTo(const INSTR_DESCRIPTOR* pDef, const INSTR_DESCRIPTOR* pInst) {
    for (const INSTR_DESCRIPTOR* p = pDef->next; p != nullptr && p != pInst; p = p->next) {
        if (dependent(p, pDef)) {
            return false;
        }
    }
    return true;
}

struct Reordering {
    SCM_SHADER_INFO_EXC* info;
    uint32_t routine;
    uint32_t block;
    INSTR_DESCRIPTOR* lower;
    INSTR_DESCRIPTOR* upper;
    uint32_t budget;
};

int sinkDefinitions(Reordering* pR, INSTR_DESCRIPTOR* pInst, uint32_t source);

int sinkBefore(Reordering* pR, INSTR_DESCRIPTOR* pDef, INSTR_DESCRIPTOR* pInst) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pR->info, pR->routine);
    if (pDef->next != pInst) {
        scmDeleteHirInst_exc(pR->info, pR->routine, scmBlockAt(pRoutine, pR->block), pDef);
        INSTR_DESCRIPTOR* pAt = pInst;
        const int status = scmInsertHirInst_exc(&pAt, pR->info, pDef, 1);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return sinkDefinitions(pR, pDef, ~0u);
}

int sinkDefinitions(Reordering* pR, INSTR_DESCRIPTOR* pInst, uint32_t source) {
    for (uint32_t s = 0; s < SCM_HIR_SRC_COUNT; ++s) {
        const VSSOURCE_tag& src = pInst->src[s];
        if ((source != ~0u && s != source) || !present(pInst, s) || !isTemporary(src) || isRelative(src)) {
            continue;
        }
        // Lane set by lane set: the nearest writer of what is still wanted, then the next.
        uint32_t wanted = readComponents(pInst, s);
        INSTR_DESCRIPTOR* p = pInst->prev;
        while (wanted != 0 && p != nullptr && p != pR->lower && p->blockNo == pR->block &&
               p->routineNo == pR->routine) {
            INSTR_DESCRIPTOR* pEarlier = p->prev;
            const uint32_t lanes = written(p, src.regNum, src.regType) & wanted;
            if (lanes != 0) {
                wanted &= ~lanes;
                if (pR->budget == 0) {
                    return SCM_STATUS_SUCCESS;
                }
                --pR->budget;
                if (strictlyBetween(p, pR->lower, pR->upper) && canSinkTo(p, pInst)) {
                    const int status = sinkBefore(pR, p, pInst);
                    if (status != SCM_STATUS_SUCCESS) {
                        return status;
                    }
                }
            }
            p = pEarlier;
        }
    }
    return SCM_STATUS_SUCCESS;
}

}  // namespace

uint32_t scmFindSwizzleCount(SCM_SHADER_INFO_EXC*, const INSTR_DESCRIPTOR* pInst, unsigned source) {
    return countComponents(pInst->src[source], pInst->dst[0].writeMask & kAllComponents);
}

int scmCheckTransformationSafe(SCM_SHADER_INFO_EXC* pInfo, unsigned, unsigned, INSTR_DESCRIPTOR* pInst,
                               unsigned laneCount, int top, INSTR_DESCRIPTOR** ppFirst, INSTR_DESCRIPTOR** ppSecond) {
    *ppFirst = nullptr;
    *ppSecond = nullptr;
    const uint32_t wide = top == 0 ? 0 : 1;
    const uint32_t narrow = 1 - wide;
    const uint32_t opClass = scmGetHIROperationType(pInst->opcode);
    const VSSOURCE_tag& t = pInst->src[wide];
    const uint32_t channels = pInst->dst[0].writeMask & kAllComponents;
    if (laneCount < 2 || !regroupable(opClass) || !plainBinary(pInst) || !isTemporary(t) || isRelative(t) ||
        !readPlainly(t, opClass) || !movable(pInst->src[narrow]) ||
        countComponents(pInst->src[narrow], channels) != 1) {
        return 0;
    }
    uint32_t vector = 0;
    INSTR_DESCRIPTOR* pDef = regroupableDefinition(pInst, wide, &vector);
    if (pDef == nullptr) {
        return 0;
    }
    // The definition is narrowed to what pInst reads, the rest kept by a copy before it.
    const uint32_t used = readComponents(pInst, wide);
    if ((pDef->dst[0].writeMask & kAllComponents) != used) {
        const int status = scmDivideInstr_exc(pInfo, pDef, used);
        if (status == SCM_STATUS_OUT_OF_MEMORY) {
            return status;
        }
        if (status != SCM_STATUS_SUCCESS) {
            return 0;
        }
    }
    pDef->src[vector].addrFlags |= SCM_SRC_EXCHANGE_TAG;
    pInst->src[narrow].addrFlags |= SCM_SRC_EXCHANGE_TAG;
    *ppFirst = pDef;
    *ppSecond = pInst;
    return 1;
}

int scmScalarCombineInst(SCM_SHADER_INFO_EXC* pInfo, unsigned routine, unsigned block, INSTR_DESCRIPTOR* pInst,
                         INSTR_DESCRIPTOR* pFirst, INSTR_DESCRIPTOR* pSecond) {
    const uint32_t a = taggedSource(pFirst);
    const uint32_t b = taggedSource(pSecond);
    const uint32_t wide = 1 - b;
    const uint32_t firstOrder = 1;
    clearTags(pFirst);
    clearTags(pSecond);
    if (scmCheckAbortSwitchForScalarOPT_exc(pInfo, routine, block, pFirst, a, pSecond, b, &firstOrder) != 0) {
        return 0;
    }
    // The scalars read their one component in every channel; the vector's selectors follow
    // it through the definition's result into pInst's channels.
    const uint32_t definitionLanes = pFirst->dst[0].writeMask & kAllComponents;
    const uint32_t channels = pSecond->dst[0].writeMask & kAllComponents;
    replicate(&pFirst->src[1 - a], onlyComponent(pFirst->src[1 - a], definitionLanes));
    replicate(&pSecond->src[b], onlyComponent(pSecond->src[b], channels));
    pFirst->treeParent = pSecond;
    (wide == 0 ? pSecond->treeFirstChild : pSecond->treeSecondChild) = pFirst;
    scmAdjustSwizzleForSwitchSrc_exc(pInfo, pInst, pFirst, a, pSecond, b);
    const VSSOURCE_tag moved = pFirst->src[a];
    pFirst->src[a] = pSecond->src[b];
    pSecond->src[b] = moved;
    // The definition now computes one value: it writes its first lane, read everywhere.
    uint32_t lane = 0;
    while ((definitionLanes & (1u << lane)) == 0) {
        ++lane;
    }
    pFirst->dst[0].writeMask = (pFirst->dst[0].writeMask & ~kAllComponents) | (1u << lane);
    replicate(&pSecond->src[wide], lane);
    scmClearInstTreeInfo(pSecond);
    return 1;
}

int scmScalarCombinationBasicBlock_exc(SCM_SHADER_INFO_EXC* pInfo, unsigned routine, unsigned block) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, block);
    if (pBlock == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    INSTR_DESCRIPTOR* pNext = nullptr;
    for (INSTR_DESCRIPTOR* p = pBlock->firstHir; p != nullptr && p->routineNo == routine && p->blockNo == block;
         p = pNext) {
        pNext = p->next;
        if ((p->hirFlags & SCM_HIRF_RHW_REMOVABLE) != 0 || scmCheckInvokeScalarOPT(pInfo, routine, block, p) == 0) {
            continue;
        }
        const uint32_t counts[2] = {scmFindSwizzleCount(pInfo, p, 0), scmFindSwizzleCount(pInfo, p, 1)};
        const int top = counts[0] > counts[1] ? 0 : 1;
        INSTR_DESCRIPTOR* pFirst = nullptr;
        INSTR_DESCRIPTOR* pSecond = nullptr;
        const int found = scmCheckTransformationSafe(pInfo, routine, block, p, counts[top], top, &pFirst, &pSecond);
        if (found < 0) {
            return found;
        }
        if (found == 1) {
            scmScalarCombineInst(pInfo, routine, block, p, pFirst, pSecond);
        }
        scmClearInstTreeInfo(p);
    }
    return SCM_STATUS_SUCCESS;
}

int scmScalarCombination_exc(SCM_SHADER_INFO_EXC* pInfo) {
    if (scmShaderType(pInfo->shaderVersion) == SCM_SHADER_GEOMETRY) {
        return SCM_STATUS_SUCCESS;
    }
    if (scmShaderMajor(pInfo->shaderVersion) < 4 && scmPreTransformForScalarOpt_exc(pInfo) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    int status = SCM_STATUS_SUCCESS;
    scmWalkHirBlocks(pInfo, [&](uint32_t r, uint32_t b) {
        if (status == SCM_STATUS_SUCCESS) {
            status = scmScalarCombinationBasicBlock_exc(pInfo, r, b);
        }
    });
    return status;
}

int scmReOrderHirForScalarOPT_exc(SCM_SHADER_INFO_EXC* pInfo, unsigned routine, unsigned block,
                                  INSTR_DESCRIPTOR* pLower, INSTR_DESCRIPTOR* pUpper, INSTR_DESCRIPTOR* pInst,
                                  unsigned source) {
    Reordering reordering{pInfo, routine, block, pLower, pUpper, kReorderBudget};
    return sinkDefinitions(&reordering, pInst, source);
}
