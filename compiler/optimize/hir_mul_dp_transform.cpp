// The MUL/DP transformation on HIR: a dot product of a vector scaled by one scalar,
//     mul t, s, v / dp r, t, a
// sums the whole vector product only to add it up; dp t', v, a / mul r, t'.k, s gives the
// same sum with one scalar multiply. Where the HIR cannot tell whether the product is read
// later, the dot product is marked for the MIR-level MUL/DP pass instead.
#include "compiler/optimize/hir_mul_dp_transform.h"

#include "compiler/driver/compile_records.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/hir_operation_helpers.h"
#include "compiler/optimize/hir_usage_and_conditions.h"
#include "compiler/optimize/scm_hir_optimize_exc.h"

namespace {

constexpr uint32_t kDp4 = 9;
constexpr uint32_t kDx10Dp4 = 145;
constexpr uint32_t kSaturate = 0x1;
constexpr uint32_t kNegate = 1;
constexpr uint8_t kRelative = SCM_SRC_REL_INDEX | SCM_SRC_REL_FIRST | SCM_SRC_REL_COMPANION;
constexpr uint32_t kMulDpMarks =
    SCM_HIRF_MULDP | SCM_HIRF_MULDP_FACTOR_MASK | SCM_HIRF_MULDP_SIDE | SCM_HIRF_MULDP_ADJACENT;

bool isDot(uint32_t op) { return op == SCM_OP_DP3 || op == kDp4 || op == SCM_OP_DX10_DP3 || op == kDx10Dp4; }
bool isMul(uint32_t op) { return op == SCM_OP_MUL || op == SCM_OP_DX10_MUL; }
uint32_t dotMask(uint32_t op) { return op == SCM_OP_DP3 || op == SCM_OP_DX10_DP3 ? 0x7 : 0xF; }

bool isLoopOpener(uint32_t op) { return op == SCM_OP_LOOP || op == SCM_OP_REP || op == SCM_OP_DX10_LOOP; }
bool isLoopCloser(uint32_t op) { return op == SCM_OP_ENDLOOP || op == SCM_OP_ENDREP || op == SCM_OP_DX10_ENDLOOP; }

bool predicated(const INSTR_DESCRIPTOR* p) {
    return ((p->pred.flags | p->pred2.flags) & SCM_PRED_PRESENT) != 0;
}

// A register read at a fixed number: neither relatively addressed nor an indexable array.
bool fixedRegister(const VSSOURCE_tag& s) { return (s.addrFlags & kRelative) == 0 && s.regType != SCM_HIR_INDEXABLE_TEMP; }
bool plainTemp(const VSSOURCE_tag& s) { return s.regType == SCM_HIR_TEMP && fixedRegister(s); }

// The lanes of the source's register that the lanes in mask read.
uint32_t lanesRead(const VSSOURCE_tag& s, uint32_t mask) {
    uint32_t lanes = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        lanes |= (mask >> c & 1) ? 1u << (s.swizzle[c] & 3) : 0;
    }
    return lanes;
}

uint32_t firstLane(uint32_t mask) {
    for (uint32_t c = 0; c < 4; ++c) {
        if (mask >> c & 1) {
            return c;
        }
    }
    return 0;
}

bool writes(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pFirst, const INSTR_DESCRIPTOR* pLast,
            const VSSOURCE_tag& s, uint32_t lanes) {
    return scmCheckDefExistBetween_exc(pInfo, pFirst, pLast, s.regNum, s.regType, lanes) != 0;
}

// Whether an instruction strictly between pAfter and pBefore reads the lanes.
bool readBetween(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pAfter, const INSTR_DESCRIPTOR* pBefore,
                 const VSSOURCE_tag& s, uint32_t lanes) {
    return pAfter->next != pBefore &&
           scmCheckUsageExistBetween_exc(pInfo, pAfter->next, pBefore->prev, s.regNum, s.regType, lanes) == 1;
}

// The nearest instruction of the block before pDot that writes one of the lanes of the
// source's register; null when none does.
INSTR_DESCRIPTOR* nearestWriter(SCM_SHADER_INFO_EXC* pInfo, const BASIC_BLOCK& block, INSTR_DESCRIPTOR* pDot,
                                const VSSOURCE_tag& s, uint32_t lanes) {
    if (pDot == block.firstHir) {
        return nullptr;
    }
    for (INSTR_DESCRIPTOR* p = pDot->prev; p != nullptr; p = p->prev) {
        if (writes(pInfo, p, p, s, lanes)) {
            return p;
        }
        if (p == block.firstHir) {
            break;
        }
    }
    return nullptr;
}

// A mul that may be folded into the dot product reading lanes of its result: it writes all
// of them, at a fixed register, unpredicated, unscaled; neither it nor the dot product
// saturates, since the clamp would move from each product to the sum.
bool foldableMul(const INSTR_DESCRIPTOR* pMul, const INSTR_DESCRIPTOR* pDot, uint32_t lanes) {
    const VSDESTINATION_tag& d = pMul->dst[0];
    return isMul(pMul->opcode) && (d.writeMask & lanes) == lanes && !d.relative &&
           d.shiftScale == 0 && (d.dstModifier & kSaturate) == 0 && (pDot->dst[0].dstModifier & kSaturate) == 0 &&
           !predicated(pMul) && fixedRegister(pMul->src[0]) && fixedRegister(pMul->src[1]);
}

// The product may be read through a negation (a linear map) but through no other modifier:
// |a·b| is not Σ|aᵢbᵢ|.
bool productModifierMovable(const VSSOURCE_tag& s) { return s.srcModifier == 0 || s.srcModifier == kNegate; }

bool sameRegister(const VSSOURCE_tag& a, const VSSOURCE_tag& b) {
    return a.regType == b.regType && a.regNum == b.regNum && a.index0 == b.index0;
}

void replicate(VSSOURCE_tag* pSrc, uint32_t selector) {
    for (uint32_t& lane : pSrc->swizzle) {
        lane = selector;
    }
}

// The source through which the former dot product reads what its first instruction wrote:
// the temporary's lane k in every lane.
void readResultLane(VSSOURCE_tag* pSrc, uint32_t regNum, uint32_t k) {
    pSrc->regNum = regNum;
    replicate(pSrc, k);
}

// Lane j of the vector source becomes the lane it supplied to the product lane that the dot
// product read at j.
void composeSwizzle(VSSOURCE_tag* pVector, const VSSOURCE_tag& product) {
    uint32_t composed[4];
    for (uint32_t j = 0; j < 4; ++j) {
        composed[j] = pVector->swizzle[product.swizzle[j] & 3];
    }
    for (uint32_t j = 0; j < 4; ++j) {
        pVector->swizzle[j] = composed[j];
    }
}

uint32_t mulOpcode(const SCM_SHADER_INFO_EXC* pInfo) {
    return scmShaderMajor(pInfo->shaderVersion) < 4 ? SCM_OP_MUL : SCM_OP_DX10_MUL;
}

// Gives the mul only the lanes the dot product reads; 0 when it writes no others.
int narrowMul(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pMul, uint32_t lanes) {
    return pMul->dst[0].writeMask == lanes ? SCM_STATUS_SUCCESS : scmDivideInstr_exc(pInfo, pMul, lanes);
}

// Pattern 1: dp r, t, s with s scalar and t from mul t, a, b becomes
// dp t.k, a, b / mul r, t.kkkk, s. Nothing may read t's lanes between or after.
int pattern1(SCM_SHADER_INFO_EXC* pInfo, const BASIC_BLOCK& block, uint32_t routine, uint32_t blockNo,
             INSTR_DESCRIPTOR* pDot, uint32_t mask, bool* pDone) {
    *pDone = false;
    for (uint32_t i = 0; i < 2; ++i) {
        const VSSOURCE_tag& product = pDot->src[1 - i];
        const VSSOURCE_tag& scalar = pDot->src[i];
        if (!plainTemp(product) || !productModifierMovable(product) ||
            scmHasScalarSrc(pInfo, routine, blockNo, pDot, i) == 0) {
            continue;
        }
        const uint32_t lanes = lanesRead(product, mask);
        if (sameRegister(scalar, product) && (lanesRead(scalar, mask) & lanes) != 0) {
            continue;
        }
        INSTR_DESCRIPTOR* pMul = nearestWriter(pInfo, block, pDot, product, lanes);
        if (pMul == nullptr || !foldableMul(pMul, pDot, lanes) || readBetween(pInfo, pMul, pDot, product, lanes) ||
            scmCheckUsageHir_exc(pInfo, pDot, block.lastHir, product.regNum, product.regType, lanes) != 0) {
            continue;
        }
        const bool readsOwnResult = scmHirSrcKilledByDst_exc(&pMul->dst[0], &pMul->src[0]) != 0 ||
                                    scmHirSrcKilledByDst_exc(&pMul->dst[0], &pMul->src[1]) != 0;
        const int status = narrowMul(pInfo, pMul, lanes);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        const uint32_t k = firstLane(lanes);
        const uint32_t result = readsOwnResult ? scmNextTmpRegNo_exc(pInfo) : product.regNum;
        for (uint32_t s = 0; s < 2; ++s) {
            composeSwizzle(&pMul->src[s], product);
        }
        pMul->opcode = pDot->opcode;
        pMul->dst[0].regNum = result;
        pMul->dst[0].writeMask = 1u << k;
        pDot->opcode = mulOpcode(pInfo);
        readResultLane(&pDot->src[1 - i], result, k);
        replicate(&pDot->src[i], scalar.swizzle[firstLane(mask)] & 3);
        *pDone = true;
        return SCM_STATUS_SUCCESS;
    }
    return SCM_STATUS_SUCCESS;
}

// What pattern 2 found for one source of the dot product.
struct Candidate {
    uint32_t usage = 1;
    INSTR_DESCRIPTOR* mul = nullptr;
    uint32_t factor = SCM_NONE;  // the mul's movable scalar source
};

// Steps a to d of pattern 2 for source i. The mul is split only once a movable factor is
// found; a negative status when that split fails (nothing changed then).
int examineSource(SCM_SHADER_INFO_EXC* pInfo, const BASIC_BLOCK& block, uint32_t routine, uint32_t blockNo,
                  INSTR_DESCRIPTOR* pDot, uint32_t mask, uint32_t i, Candidate* pFound) {
    const VSSOURCE_tag& product = pDot->src[i];
    const VSSOURCE_tag& other = pDot->src[1 - i];
    if (!plainTemp(product) || !productModifierMovable(product) ||
        scmHasScalarSrc(pInfo, routine, blockNo, pDot, i) != 0) {
        return SCM_STATUS_SUCCESS;
    }
    const uint32_t lanes = lanesRead(product, mask);
    pFound->usage = scmCheckUsageHir_exc(pInfo, pDot, block.lastHir, product.regNum, product.regType, lanes);
    if (pFound->usage == 1) {
        return SCM_STATUS_SUCCESS;
    }
    INSTR_DESCRIPTOR* pMul = nearestWriter(pInfo, block, pDot, product, lanes);
    if (pMul == nullptr || !foldableMul(pMul, pDot, lanes) || !fixedRegister(other) ||
        (scmHasScalarSrc(pInfo, routine, blockNo, pMul, 0) != 0 && scmHasScalarSrc(pInfo, routine, blockNo, pMul, 1) != 0)) {
        return SCM_STATUS_SUCCESS;
    }
    // The other source moves up to the mul, the factor down to the dot product: neither may
    // be written on the way, by the mul itself included.
    if (writes(pInfo, pMul, pDot->prev, other, lanesRead(other, mask)) || readBetween(pInfo, pMul, pDot, product, lanes)) {
        return SCM_STATUS_SUCCESS;
    }
    for (uint32_t s = 0; s < 2; ++s) {
        const VSSOURCE_tag& factor = pMul->src[s];
        if (scmHasScalarSrc(pInfo, routine, blockNo, pMul, s) != 0 &&
            !writes(pInfo, pMul, pDot->prev, factor, lanesRead(factor, pMul->dst[0].writeMask))) {
            pFound->mul = pMul;
            pFound->factor = s;
            return narrowMul(pInfo, pMul, lanes);
        }
    }
    return SCM_STATUS_SUCCESS;
}

void markForMir(INSTR_DESCRIPTOR* pDot, uint32_t factor, uint32_t productSource) {
    pDot->hirFlags = (pDot->hirFlags & ~kMulDpMarks) | SCM_HIRF_MULDP | factor << SCM_HIRF_MULDP_FACTOR_SHIFT |
                     (productSource == 0 ? SCM_HIRF_MULDP_SIDE : 0);
}

// The block walk keeps hirLoopDepth at the number of loops around the block (a block that
// opens a loop counts as inside it), which the use test reads.
int transformRoutine(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    uint32_t depth = 0;
    int result = SCM_STATUS_SUCCESS;
    for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
        BASIC_BLOCK& block = pRoutine->blocks[b];
        if (block.removed || block.firstHir == nullptr) {
            continue;
        }
        uint32_t openers = 0, closers = 0;
        scmForEachInRange(block.firstHir, block.lastHir, &INSTR_DESCRIPTOR::next, [&](INSTR_DESCRIPTOR* p) {
            openers += isLoopOpener(p->opcode) ? 1 : 0;
            closers += isLoopCloser(p->opcode) ? 1 : 0;
        });
        pInfo->programInfo->hirLoopDepth = depth + openers;
        const int status = scmTransformMULDPBasicBlock_exc(pInfo, routine, b);
        result = result == SCM_STATUS_SUCCESS ? status : result;
        depth = depth + openers > closers ? depth + openers - closers : 0;
    }
    return result;
}

}  // namespace

int scmDivideInstr_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pInst, uint32_t lanes) {
    const VSDESTINATION_tag& d = pInst->dst[0];
    for (uint32_t s = 0; s < 2; ++s) {
        const VSSOURCE_tag& src = pInst->src[s];
        if (src.regType == d.regType && src.regNum == d.regNum && src.index0 == d.index0) {
            return SCM_STATUS_REFUSED;
        }
    }
    INSTR_DESCRIPTOR* pCopy = scmGetHirInstFromFree_exc(pInfo);
    if (pCopy == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    scmCopyHirInst_exc(pInst, pCopy);
    pCopy->routineNo = pInst->routineNo;
    pCopy->blockNo = pInst->blockNo;
    pCopy->unfoldIteration = pInst->unfoldIteration;
    pCopy->hirFlags = pInst->hirFlags & ~kMulDpMarks;
    pCopy->dst[0].writeMask = d.writeMask & ~lanes;
    INSTR_DESCRIPTOR* pAt = pInst;
    const int status = scmInsertHirInst_exc(&pAt, pInfo, pCopy, 1);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    pInst->dst[0].writeMask = d.writeMask & lanes;
    // The copy now starts whatever the instruction started.
    if (ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, pInst->routineNo)) {
        pRoutine->firstHir = pRoutine->firstHir == pInst ? pCopy : pRoutine->firstHir;
        if (BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, pInst->blockNo)) {
            pBlock->firstHir = pBlock->firstHir == pInst ? pCopy : pBlock->firstHir;
        }
    }
    return SCM_STATUS_SUCCESS;
}

void scmDoTransformForMULDP_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pMul, INSTR_DESCRIPTOR* pDot,
                                uint32_t dpSource, uint32_t scalarSource, uint32_t) {
    const VSSOURCE_tag product = pDot->src[dpSource];
    const uint32_t k = firstLane(pMul->dst[0].writeMask);
    const uint32_t result = scmNextTmpRegNo_exc(pInfo);
    VSSOURCE_tag factor = pMul->src[scalarSource];
    replicate(&factor, factor.swizzle[k] & 3);
    pMul->src[scalarSource] = pDot->src[1 - dpSource];
    pDot->src[1 - dpSource] = factor;
    composeSwizzle(&pMul->src[1 - scalarSource], product);
    pMul->opcode = pDot->opcode;
    pMul->dst[0].regType = SCM_HIR_TEMP;
    pMul->dst[0].regNum = result;
    pMul->dst[0].writeMask = 1u << k;
    pDot->opcode = mulOpcode(pInfo);
    readResultLane(&pDot->src[dpSource], result, k);
}

int scmMulDpPattern2_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, INSTR_DESCRIPTOR* pDot,
                         uint32_t laneMask) {
    const VSSOURCE_tag& a = pDot->src[0];
    const VSSOURCE_tag& b = pDot->src[1];
    if (sameRegister(a, b) && (lanesRead(a, laneMask) & lanesRead(b, laneMask)) != 0) {
        return 0;
    }
    const BASIC_BLOCK& blockRecord = scmRoutineAt(pInfo, routine)->blocks[block];
    Candidate found[2];
    for (uint32_t i = 0; i < 2; ++i) {
        const int status = examineSource(pInfo, blockRecord, routine, block, pDot, laneMask, i, &found[i]);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    for (uint32_t i = 0; i < 2; ++i) {
        if (found[i].usage == 0 && found[i].mul != nullptr) {
            scmDoTransformForMULDP_exc(pInfo, found[i].mul, pDot, i, found[i].factor, laneMask);
            return 0;
        }
    }
    for (uint32_t i = 0; i < 2; ++i) {
        if (found[i].usage == SCM_HIR_USAGE_UNKNOWN && found[i].mul != nullptr) {
            markForMir(pDot, found[i].factor, i);
            return 0;
        }
    }
    return 1;
}

int scmTransformMULDPBasicBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block) {
    const BASIC_BLOCK& record = scmRoutineAt(pInfo, routine)->blocks[block];
    int result = SCM_STATUS_SUCCESS;
    for (INSTR_DESCRIPTOR* pDot = record.firstHir; pDot != nullptr;) {
        // The block's last instruction is read each time: a split may insert before it.
        const bool last = pDot == record.lastHir;
        INSTR_DESCRIPTOR* pNext = pDot->next;
        if (isDot(pDot->opcode) && !predicated(pDot) && !pDot->dst[0].relative) {
            const uint32_t mask = dotMask(pDot->opcode);
            bool done = false;
            int status = pattern1(pInfo, record, routine, block, pDot, mask, &done);
            if (status == SCM_STATUS_SUCCESS && !done &&
                (pDot->src[0].regType == SCM_HIR_TEMP || pDot->src[1].regType == SCM_HIR_TEMP)) {
                const int pattern = scmMulDpPattern2_exc(pInfo, routine, block, pDot, mask);
                status = pattern < 0 ? pattern : SCM_STATUS_SUCCESS;
            }
            // A refused split only leaves this dot product as it is.
            result = result == SCM_STATUS_SUCCESS && status == SCM_STATUS_OUT_OF_MEMORY ? status : result;
        }
        if (last) {
            break;
        }
        pDot = pNext;
    }
    return result;
}

int scmTransformMULDPOpt_exc(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (pProgram == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    const uint32_t savedDepth = pProgram->hirLoopDepth;
    int result = SCM_STATUS_SUCCESS;
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        const int status = transformRoutine(pInfo, r);
        result = result == SCM_STATUS_SUCCESS ? status : result;
    }
    pProgram->hirLoopDepth = savedDepth;
    return result;
}
