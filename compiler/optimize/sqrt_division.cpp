// x / sqrt(y) becomes x * rsq(y) when the square root serves only as that divisor.
#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/hir_block_walk.h"
#include "compiler/optimize/hir_usage_and_conditions.h"
#include "compiler/optimize/scm_hir_optimize_exc.h"

namespace {

constexpr uint32_t kDiv = 142;
constexpr uint32_t kMul = SCM_OP_DX10_MUL;
constexpr uint32_t kRsq = 196;
constexpr uint32_t kSqrt = 203;
constexpr uint32_t kSaturate = 0x1;
constexpr uint8_t kRelative = SCM_SRC_REL_INDEX | SCM_SRC_REL_FIRST | SCM_SRC_REL_COMPANION;

// The components of the source's register that the instruction reads through it.
uint32_t lanesRead(const VSSOURCE_tag& src, uint32_t writeMask) {
    uint32_t lanes = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        if (writeMask & (1u << c)) {
            lanes |= 1u << (src.swizzle[c] & 3);
        }
    }
    return lanes;
}

bool names(const VSSOURCE_tag& src, const VSDESTINATION_tag& dst) {
    return src.regType == dst.regType && src.regNum == dst.regNum && src.index0 == dst.index0 &&
           !(src.addrFlags & kRelative);
}

// A square root whose rewrite keeps its value where it is read: an unpredicated,
// unsaturated write of a temporary (rsq saturated would clamp the reciprocal instead).
bool isCandidate(const INSTR_DESCRIPTOR* p) {
    const VSDESTINATION_tag& dst = p->dst[0];
    return p->opcode == kSqrt && (p->instFlags & SCM_HIR_HAS_DST) && dst.regType == SCM_HIR_TEMP && !dst.relative &&
           dst.writeMask != 0 && !(dst.dstModifier & kSaturate) && !(p->pred.flags & SCM_PRED_PRESENT);
}

bool touches(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* p, const VSDESTINATION_tag& dst) {
    return scmCheckUsageExistBetween_exc(pInfo, p, p, dst.regNum, dst.regType, dst.writeMask) == 1 ||
           scmCheckDefExistBetween_exc(pInfo, p, p, dst.regNum, dst.regType, dst.writeMask) != 0;
}

// The first instruction after the square root that reads or writes its result is a div
// dividing by exactly that result, and nothing reads the result afterwards.
bool dividesOnly(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pDiv, const INSTR_DESCRIPTOR* pLast,
                 const VSDESTINATION_tag& root) {
    if (pDiv->opcode != kDiv || !(pDiv->instFlags & scmHirHasSrc(1))) {
        return false;
    }
    const uint32_t mask = pDiv->dst[0].writeMask;
    const VSSOURCE_tag& dividend = pDiv->src[0];
    const VSSOURCE_tag& divisor = pDiv->src[1];
    if (!names(divisor, root) || lanesRead(divisor, mask) != root.writeMask) {
        return false;
    }
    if (dividend.regType == root.regType && dividend.regNum == root.regNum &&
        (lanesRead(dividend, mask) & root.writeMask) != 0) {
        return false;
    }
    return scmCheckUsageHir_exc(pInfo, pDiv, pLast, root.regNum, root.regType, root.writeMask) == 0;
}

}  // namespace

int scmSqrtDivOptBasicBlock_exc(SCM_SHADER_INFO_EXC* pInfo, unsigned routine, unsigned block) {
    BASIC_BLOCK* pBlock = scmBlockAt(scmRoutineAt(pInfo, routine), block);
    if (pBlock == nullptr || pBlock->firstHir == nullptr) {
        return 0;
    }
    INSTR_DESCRIPTOR* pLast = pBlock->lastHir;
    for (INSTR_DESCRIPTOR* p = pBlock->firstHir; p != nullptr && p != pLast; p = p->next) {
        if (!isCandidate(p)) {
            continue;
        }
        INSTR_DESCRIPTOR* pTouch = p->next;
        while (!touches(pInfo, pTouch, p->dst[0]) && pTouch != pLast) {
            pTouch = pTouch->next;
        }
        if (touches(pInfo, pTouch, p->dst[0]) && dividesOnly(pInfo, pTouch, pLast, p->dst[0])) {
            p->opcode = kRsq;
            pTouch->opcode = kMul;
        }
    }
    return 0;
}

int scmSqrtDivOpt_exc(SCM_SHADER_INFO_EXC* pInfo) {
    if (((pInfo->shaderVersion >> 8) & 0xFF) < 4) {
        return SCM_STATUS_SUCCESS;
    }
    scmWalkHirBlocks(pInfo, [&](uint32_t r, uint32_t b) { scmSqrtDivOptBasicBlock_exc(pInfo, r, b); });
    return SCM_STATUS_SUCCESS;
}
