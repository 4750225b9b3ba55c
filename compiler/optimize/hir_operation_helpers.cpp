#include "compiler/optimize/hir_operation_helpers.h"

#include <array>
#include <cmath>
#include <cstring>

#include "compiler/ir/constant_folding.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/optimize/hir_scalar_dependence.h"

namespace {

constexpr uint32_t kNoModifier = 0;
constexpr uint32_t kNegate = 1;
constexpr uint32_t kAbsolute = 11;
constexpr uint32_t kNegatedAbsolute = 12;
constexpr uint32_t kSaturate = 0x1;
constexpr uint32_t kFtoi = 155;

bool isAbsolute(uint32_t modifier) { return modifier == kAbsolute || modifier == kNegatedAbsolute; }

bool sourcePresent(const INSTR_DESCRIPTOR* pInst, uint32_t source) {
    return (pInst->instFlags & scmHirHasSrc(source)) != 0;
}

// ---- operation classes ------------------------------------------------------------------

struct OpcodeClass {
    uint32_t first, last, opClass;
};

constexpr OpcodeClass kClasses[] = {
    {2, 2, SCM_HIR_OPCLASS_ADD},     {128, 128, SCM_HIR_OPCLASS_ADD}, {5, 5, SCM_HIR_OPCLASS_MUL},
    {184, 184, SCM_HIR_OPCLASS_MUL}, {4, 4, SCM_HIR_OPCLASS_MAD},     {8, 9, SCM_HIR_OPCLASS_MAD},
    {20, 24, SCM_HIR_OPCLASS_MAD},   {90, 90, SCM_HIR_OPCLASS_MAD},   {143, 145, SCM_HIR_OPCLASS_MAD},
    {178, 178, SCM_HIR_OPCLASS_MAD}, {158, 158, SCM_HIR_OPCLASS_IADD}, {166, 166, SCM_HIR_OPCLASS_IMUL},
    {209, 209, SCM_HIR_OPCLASS_IMUL}, {163, 163, SCM_HIR_OPCLASS_IMAD}, {210, 210, SCM_HIR_OPCLASS_IMAD},
    {188, 188, SCM_HIR_OPCLASS_OR},  {129, 129, SCM_HIR_OPCLASS_AND},
};

// ---- modifiers --------------------------------------------------------------------------

// None and negate, abs and negated abs, exchanged; other codes stay.
uint32_t toggledNegation(uint32_t modifier) {
    switch (modifier) {
    case kNoModifier: return kNegate;
    case kNegate: return kNoModifier;
    case kAbsolute: return kNegatedAbsolute;
    case kNegatedAbsolute: return kAbsolute;
    default: return modifier;
    }
}

// -(a + b) is (-a) + (-b).
int negateSum(uint32_t* pUserModifier, INSTR_DESCRIPTOR* pProducer) {
    if (*pUserModifier == kNoModifier) {
        return 1;
    }
    if (*pUserModifier != kNegate) {
        return 0;  // an absolute value, or a code that is no sign change
    }
    *pUserModifier = kNoModifier;
    for (uint32_t s = 0; s < 2; ++s) {
        pProducer->src[s].srcModifier = toggledNegation(pProducer->src[s].srcModifier);
    }
    return 1;
}

// |a b| is |a| |b|, and -|a b| is |a| (-|b|).
int absoluteProduct(uint32_t* pUserModifier, INSTR_DESCRIPTOR* pProducer) {
    pProducer->src[0].srcModifier = kAbsolute;
    pProducer->src[1].srcModifier = *pUserModifier;
    *pUserModifier = kNoModifier;
    return 1;
}

// ---- swizzles through an expression tree --------------------------------------------------

using Selectors = std::array<uint32_t, 4>;

Selectors selectorsOf(const VSSOURCE_tag& src) { return {src.swizzle[0], src.swizzle[1], src.swizzle[2], src.swizzle[3]}; }

// What the root reads, channel by channel, of the selectors given at the node: each step up
// to a parent goes through the parent's source that reads the node.
Selectors composedToRoot(const INSTR_DESCRIPTOR* pRoot, const INSTR_DESCRIPTOR* pNode, Selectors selectors) {
    while (pNode != pRoot && pNode->treeParent != nullptr) {
        const INSTR_DESCRIPTOR* pParent = pNode->treeParent;
        const VSSOURCE_tag& through = pParent->src[pParent->treeFirstChild == pNode ? 0 : 1];
        Selectors composed{};
        for (uint32_t k = 0; k < 4; ++k) {
            composed[k] = selectors[through.swizzle[k] & 3];
        }
        selectors = composed;
        pNode = pParent;
    }
    return selectors;
}

// Source `moved` goes to the place of `other`'s instruction: its selector for each channel
// the root reads there becomes the component the root reads through it now.
void reexpress(const INSTR_DESCRIPTOR* pRoot, INSTR_DESCRIPTOR* pMoved, VSSOURCE_tag* pMovedSrc,
               const Selectors& movedSelectors, const INSTR_DESCRIPTOR* pOther) {
    if (movedSelectors[0] == movedSelectors[1] && movedSelectors[1] == movedSelectors[2] &&
        movedSelectors[2] == movedSelectors[3]) {
        return;
    }
    const Selectors seen = composedToRoot(pRoot, pMoved, movedSelectors);
    const Selectors place = composedToRoot(pRoot, pOther, {0, 1, 2, 3});
    for (uint32_t k = 0; k < 4; ++k) {
        pMovedSrc->swizzle[place[k] & 3] = seen[k];
    }
}

// ---- integer rewrite --------------------------------------------------------------------

constexpr uint32_t kIntegerCandidates[] = {128, 152, 157, 177, 178, 179, 180, 182, 183, 184, 185};

struct IntegerForm {
    uint32_t floatOpcode, signedOpcode, unsignedOpcode;
};

constexpr IntegerForm kIntegerForms[] = {
    {128, 158, 158},  // add: iadd
    {152, 160, 160},  // eq: ieq
    {157, 161, 208},  // ge: ige, uge
    {177, 162, 207},  // lt: ilt, ult
    {178, 163, 210},  // mad: imad, umad
    {179, 165, 212},  // min: imin, umin
    {180, 164, 211},  // max: imax, umax
    {184, 166, 209},  // mul: imul, umul
    {185, 167, 167},  // ne: ine
};

float asFloat(uint32_t bits) {
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The bit test keeps at most three fraction bits; the value must also be integral (1.5
// passes the bit test, and its truncation would change the operation's result) and within
// the signed 32-bit range that the truncation gives exactly.
bool readsAsInteger(uint32_t bits) {
    constexpr uint32_t kLowBits = 0xFFFFF;
    const float value = asFloat(bits);
    return (bits & kLowBits) == 0 && std::isfinite(value) && std::trunc(value) == value && value >= -2147483648.0f &&
           value < 2147483648.0f;
}

// Truncation through a 64-bit signed value, its low 32 bits kept; NaN gives 0 and values
// beyond the 64-bit range its ends.
uint32_t truncatedLow32(uint32_t bits) {
    const float value = asFloat(bits);
    if (std::isnan(value)) {
        return 0;
    }
    constexpr float kLimit = 9223372036854775808.0f;  // 2^63
    if (value >= kLimit) {
        return 0xFFFFFFFFu;
    }
    if (value < -kLimit) {
        return 0;
    }
    return static_cast<uint32_t>(static_cast<int64_t>(value));
}

// ---- scalar sources ---------------------------------------------------------------------


// Definitions followed back through the block before the answer is taken as unknown: a
// chain of vector definitions, each reading the one before twice, would otherwise cost
// 2 to the power of its length.
constexpr uint32_t kScalarVisitBudget = 256;

bool writesTemporary(const VSDESTINATION_tag& dst, uint32_t regNum) {
    return dst.regType == SCM_HIR_TEMP && dst.regNum == regNum && dst.relative == 0;
}

struct BlockPlace {
    uint32_t routine, block;
};

bool scalarSource(const BlockPlace& place, const INSTR_DESCRIPTOR* pInst, uint32_t source, uint32_t* pBudget) {
    if (*pBudget == 0) {
        return false;
    }
    --*pBudget;
    const VSSOURCE_tag& src = pInst->src[source];
    const uint32_t channels = scm_scalar_dependence::readChannels(pInst);
    uint32_t needed = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        if (channels & (1u << c)) {
            needed |= 1u << (src.swizzle[c] & 3);
        }
    }
    if ((needed & (needed - 1)) == 0) {
        return true;
    }
    if (src.regType != SCM_HIR_TEMP || src.addrFlags != 0) {
        return false;
    }
    for (const INSTR_DESCRIPTOR* p = pInst->prev;
         p != nullptr && p->routineNo == place.routine && p->blockNo == place.block; p = p->prev) {
        const bool second = (p->instFlags & SCM_HIR_HAS_DST1) && writesTemporary(p->dst[1], src.regNum) &&
                            (p->dst[1].writeMask & needed) != 0;
        const bool first = (p->instFlags & SCM_HIR_HAS_DST) && writesTemporary(p->dst[0], src.regNum);
        if (!first && !second) {
            continue;
        }
        // A definition through the second destination, or one under a predicate that may
        // leave an earlier value in place, is not followed.
        if (second || (p->pred.flags & SCM_PRED_PRESENT) || (p->dst[0].writeMask & needed) != needed ||
            p->opcode == SCM_OP_SINCOS) {
            return false;
        }
        for (uint32_t s = 0; s < SCM_HIR_SRC_COUNT && sourcePresent(p, s); ++s) {
            if (!scalarSource(place, p, s, pBudget)) {
                return false;
            }
        }
        return true;
    }
    return false;
}

}  // namespace

uint32_t scmGetHIROperationType(uint32_t opcode) {
    for (const OpcodeClass& row : kClasses) {
        if (opcode >= row.first && opcode <= row.last) {
            return row.opClass;
        }
    }
    return SCM_HIR_OPCLASS_OTHER;
}

int scmPropagateModifier_exc(INSTR_DESCRIPTOR* pUser, INSTR_DESCRIPTOR* pProducer, uint32_t opClass, uint32_t source) {
    if (pProducer->dst[0].dstModifier & kSaturate) {
        return 0;
    }
    uint32_t* pModifier = &pUser->src[source].srcModifier;
    switch (opClass) {
    case SCM_HIR_OPCLASS_ADD:
    case SCM_HIR_OPCLASS_IADD: return negateSum(pModifier, pProducer);
    case SCM_HIR_OPCLASS_MUL:
    case SCM_HIR_OPCLASS_IMUL: return isAbsolute(*pModifier) ? absoluteProduct(pModifier, pProducer) : 1;
    default: return isAbsolute(*pModifier) ? 0 : 1;  // |a b + c| is no product of absolute values
    }
}

void scmAdjustSwizzleForSwitchSrc_exc(SCM_SHADER_INFO_EXC*, INSTR_DESCRIPTOR* pRoot, INSTR_DESCRIPTOR* pA, uint32_t a,
                                      INSTR_DESCRIPTOR* pB, uint32_t b) {
    const Selectors aSelectors = selectorsOf(pA->src[a]);
    const Selectors bSelectors = selectorsOf(pB->src[b]);
    reexpress(pRoot, pA, &pA->src[a], aSelectors, pB);
    reexpress(pRoot, pB, &pB->src[b], bSelectors, pA);
}

void scmClearInstTreeInfo(INSTR_DESCRIPTOR* pInst) {
    if (pInst == nullptr) {
        return;
    }
    INSTR_DESCRIPTOR* pFirst = pInst->treeFirstChild;
    INSTR_DESCRIPTOR* pSecond = pInst->treeSecondChild;
    pInst->treeParent = nullptr;
    pInst->treeFirstChild = nullptr;
    pInst->treeSecondChild = nullptr;
    scmClearInstTreeInfo(pFirst);
    scmClearInstTreeInfo(pSecond);
}

int bCanBeIntOperation(const INSTR_DESCRIPTOR* pInst, uint32_t excluded) {
    if (!scmIsOneOf(pInst->opcode, kIntegerCandidates)) {
        return 0;
    }
    for (uint32_t s = 0; s < 3; ++s) {
        if (!sourcePresent(pInst, s)) {
            return 1;
        }
        const VSSOURCE_tag& src = pInst->src[s];
        if (s == excluded || src.regType != SCM_HIR_IMMEDIATE) {
            continue;
        }
        const uint32_t lanes = scmSwizzleToWriteMask_exc(src.swizzle);
        for (uint32_t c = 0; c < 4; ++c) {
            if ((lanes & (1u << c)) && !readsAsInteger(src.srcValue[c])) {
                return 0;
            }
        }
    }
    return 0;  // three sources
}

void OperationFloatToInt(INSTR_DESCRIPTOR** ppInst, uint32_t conversionOpcode) {
    INSTR_DESCRIPTOR* pInst = *ppInst;
    const bool toSigned = conversionOpcode == kFtoi;
    for (const IntegerForm& form : kIntegerForms) {
        if (form.floatOpcode == pInst->opcode) {
            pInst->opcode = toSigned ? form.signedOpcode : form.unsignedOpcode;
            break;
        }
    }
    for (uint32_t s = 0; s < 3 && sourcePresent(pInst, s); ++s) {
        VSSOURCE_tag& src = pInst->src[s];
        if (src.regType != SCM_HIR_IMMEDIATE) {
            continue;
        }
        for (uint32_t& lane : src.srcValue) {
            lane = toSigned ? scmCpuFtoi_exc(asFloat(lane)) : truncatedLow32(lane);
        }
    }
}

int scmHasScalarSrc(SCM_SHADER_INFO_EXC*, uint32_t routine, uint32_t block, INSTR_DESCRIPTOR* pInst, uint32_t source) {
    uint32_t budget = kScalarVisitBudget;
    return scalarSource({routine, block}, pInst, source, &budget) ? 1 : 0;
}

void scmHandleHIRDstModifier(VSDESTINATION_tag* pDst, V4_tag* pConst) {
    if (!(pDst->dstModifier & kSaturate)) {
        return;
    }
    for (float& lane : pConst->e) {
        if (!(lane > 0.0f)) {
            lane = 0.0f;
        } else if (lane >= 1.0f) {
            lane = 1.0f;
        }
    }
    pDst->dstModifier &= ~kSaturate;
}
