// The scalar pre-transform of D3D9-style HIR: nrm becomes dp3, rsq and mul, and sub
// becomes add with a negated second source, so that the later scalar rewrites see the
// dot product and the addition they are made of.
#include <cstdint>
#include <cstring>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/hir_editing.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/scm_hir_optimize_exc.h"

namespace {

constexpr uint32_t kSub = 3;
constexpr uint32_t kAdd = 2;
constexpr uint32_t kRsq = 7;
constexpr uint32_t kNrm = 36;

constexpr uint32_t kNoModifier = 0;
constexpr uint32_t kNegate = 1;
constexpr uint32_t kAbsolute = 11;
constexpr uint32_t kNegatedAbsolute = 12;
constexpr uint32_t kModifierCount = 15;
constexpr uint32_t kMaxInputIndex = 63;

// The negated form of each D3D9 source modifier; none for divide by z or w, not, and the
// codes past the table, which no negation expresses.
constexpr uint32_t kNoNegatedForm = ~0u;
constexpr uint32_t kNegated[kModifierCount] = {1, 0, 3, 2, 5, 4, 14, 8, 7, kNoNegatedForm, kNoNegatedForm,
                                               12, 11, kNoNegatedForm, 6};

uint32_t negatedModifier(uint32_t modifier) { return modifier < kModifierCount ? kNegated[modifier] : kNoNegatedForm; }

// Modifiers that change only signs: a dot product of the value with itself does not see
// them, and they commute with a positive scaling of the value.
bool changesOnlySigns(uint32_t modifier) {
    return modifier == kNoModifier || modifier == kNegate || modifier == kAbsolute || modifier == kNegatedAbsolute;
}

bool isRelative(const VSSOURCE_tag& src) {
    return (src.addrFlags & (SCM_SRC_REL_INDEX | SCM_SRC_REL_FIRST | SCM_SRC_REL_COMPANION)) != 0;
}

// The input entry whose interpolation the perspective division corrects for this source
// (an input register, or a texture coordinate up to 2.x); false when it reads no input
// whose entry is known.
bool normalisedInputEntry(SCM_SHADER_INFO_EXC* pInfo, const VSSOURCE_tag& src, uint32_t* pEntry) {
    if (scmShaderType(pInfo->shaderVersion) != SCM_SHADER_PIXEL) {
        return false;
    }
    const uint32_t major = scmShaderMajor(pInfo->shaderVersion);
    uint32_t slot = 0;
    uint32_t channel = 0;
    bool found = false;
    if (src.regType == SCM_HIR_INPUT && major > 2) {
        slot = src.regNum;
        found = true;
    } else if (src.regType == SCM_HIR_INPUT) {
        found = scmFindGroupAttribute_exc(&pInfo->inputMap, &slot, &channel, SCM_USAGE_COLOR, src.regNum) != 0;
    } else if (src.regType == SCM_HIR_TEXTURE && major <= 2) {
        found = scmFindGroupAttribute_exc(&pInfo->inputMap, &slot, &channel, SCM_USAGE_TEXCOORD, src.regNum) != 0;
    }
    *pEntry = slot;
    return found && slot <= kMaxInputIndex;
}

void markNormalisedInput(INSTR_DESCRIPTOR* pInst, uint32_t entry) {
    pInst->hirFlags = (pInst->hirFlags & ~SCM_HIRF_RHW_INPUT_MASK) | SCM_HIRF_RHW_REMOVABLE |
                      (entry << SCM_HIRF_RHW_INPUT_SHIFT & SCM_HIRF_RHW_INPUT_MASK);
}

void setScalarDestination(INSTR_DESCRIPTOR* pInst, uint32_t tmp) {
    std::memset(&pInst->dst[0], 0, sizeof pInst->dst[0]);
    pInst->dst[0].regType = SCM_HIR_TEMP;
    pInst->dst[0].regNum = tmp;
    pInst->dst[0].writeMask = 0x1;
    pInst->instFlags |= SCM_HIR_HAS_DST;
}

void setReplicatedX(INSTR_DESCRIPTOR* pInst, uint32_t slot, uint32_t tmp) {
    scmSetHirSourceReg(pInst, slot, SCM_HIR_TEMP, tmp);
    for (uint32_t& c : pInst->src[slot].swizzle) {
        c = 0;
    }
}

INSTR_DESCRIPTOR* newBefore(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pAt, uint32_t opcode) {
    INSTR_DESCRIPTOR* pInst = scmNewHirInstAt(pInfo, pAt, opcode, true);
    if (pInst != nullptr) {
        pInst->routineNo = pAt->routineNo;
        pInst->blockNo = pAt->blockNo;
        pInst->unfoldIteration = pAt->unfoldIteration;
    }
    return pInst;
}

// nrm d, s: dp3 t.x, s, s / rsq t.x, t.x / mul d, s, t.xxxx. A relatively addressed
// source stays an nrm: the dot product would need its index operand too.
int expandNormalise(SCM_SHADER_INFO_EXC* pInfo, ROUTINE_EXC& routine, BASIC_BLOCK& block, INSTR_DESCRIPTOR* pNrm) {
    const VSSOURCE_tag src = pNrm->src[0];
    if (isRelative(src)) {
        return SCM_STATUS_SUCCESS;
    }
    INSTR_DESCRIPTOR* pRsq = newBefore(pInfo, pNrm, kRsq);
    INSTR_DESCRIPTOR* pDp3 = pRsq != nullptr ? newBefore(pInfo, pRsq, SCM_OP_DP3) : nullptr;
    if (pDp3 == nullptr) {
        if (pRsq != nullptr) {
            scmDeleteHirInstNoRoutine_exc(pInfo, pRsq);
        }
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    const uint32_t tmp = scmNextTmpRegNo_exc(pInfo);
    setScalarDestination(pRsq, tmp);
    setReplicatedX(pRsq, 0, tmp);
    setScalarDestination(pDp3, tmp);
    for (uint32_t s = 0; s < 2; ++s) {
        pDp3->src[s] = src;
        pDp3->src[s].srcModifier = changesOnlySigns(src.srcModifier) ? kNoModifier : src.srcModifier;
        pDp3->instFlags |= scmHirHasSrc(s);
    }
    pNrm->opcode = SCM_OP_MUL;
    pNrm->instFlags = SCM_HIR_HAS_DST | scmHirHasSrc(0) | scmHirHasSrc(1);
    setReplicatedX(pNrm, 1, tmp);
    if (block.firstHir == pNrm) {
        block.firstHir = pDp3;
    }
    if (routine.firstHir == pNrm) {
        routine.firstHir = pDp3;
    }
    uint32_t entry = 0;
    if (changesOnlySigns(src.srcModifier) && normalisedInputEntry(pInfo, src, &entry)) {
        markNormalisedInput(pDp3, entry);
        markNormalisedInput(pNrm, entry);
    }
    return SCM_STATUS_SUCCESS;
}

void negateSubtrahend(INSTR_DESCRIPTOR* pSub) {
    const uint32_t negated = negatedModifier(pSub->src[1].srcModifier);
    if (negated != kNoNegatedForm) {
        pSub->opcode = kAdd;
        pSub->src[1].srcModifier = negated;
    }
}

int preTransformBlock(SCM_SHADER_INFO_EXC* pInfo, ROUTINE_EXC& routine, BASIC_BLOCK& block) {
    INSTR_DESCRIPTOR* pLast = block.lastHir;
    for (INSTR_DESCRIPTOR* p = block.firstHir; p != nullptr; p = p->next) {
        if (p->opcode == kNrm) {
            const int status = expandNormalise(pInfo, routine, block, p);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        } else if (p->opcode == kSub) {
            negateSubtrahend(p);
        }
        if (p == pLast) {
            break;
        }
    }
    return SCM_STATUS_SUCCESS;
}

}  // namespace

int scmPreTransformForScalarOpt_exc(SCM_SHADER_INFO_EXC* pInfo) {
    if (scmShaderMajor(pInfo->shaderVersion) > 3) {
        return SCM_STATUS_SUCCESS;
    }
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        if (pRoutine == nullptr || pRoutine->blocks == nullptr) {
            continue;
        }
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; b < pRoutine->blockSlots && pRoutine->blocks[b].valid; ++b) {
            BASIC_BLOCK& block = pRoutine->blocks[b];
            if (block.removed || block.firstHir == nullptr) {
                continue;
            }
            const int status = preTransformBlock(pInfo, *pRoutine, block);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
    }
    return SCM_STATUS_SUCCESS;
}
