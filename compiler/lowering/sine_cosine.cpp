#include "compiler/lowering/sine_cosine.h"

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/derived_instructions.h"

namespace {

// 2/pi as a single-precision high part and the rest, and the FLTFX_CC control word.
constexpr uint32_t kTwoOverPiHigh = 0x3F22F983, kTwoOverPiLow = 0x32DC9C88, kAngleControl = 0x106DA;

bool written(uint32_t mask, uint32_t j) { return (mask >> j) & 1; }
bool writes(const VSDESTINATION_tag& dst) { return dst.regType != SCM_HIR_NULL && (dst.writeMask & 0xF) != 0; }

// d.x := u.x * high + u.y * low, u holding the angle in x and y.
int scaleAngle(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pCopy, uint32_t u, uint32_t d,
               MIR_INST_EXC** ppCursor) {
    scmDeriveOperands(pCopy, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(pCopy, d, 1);
    scmDeriveSrcTemp(pCopy, 0, u, scmSelectAll(0).s);
    scmDeriveSrcImmediate(pCopy, 1, kTwoOverPiHigh);
    if (!scmMulWorker_exc(pCompiler, pCopy, ppCursor)) {
        return 0;
    }
    scmDeriveOperands(pCopy, SCM_OPERANDS_DS0S1S2);
    scmDeriveSrcTemp(pCopy, 0, u, scmSelectAll(1).s);
    scmDeriveSrcImmediate(pCopy, 1, kTwoOverPiLow);
    scmDeriveSrcTemp(pCopy, 2, d, scmSelectAll(0).s);
    return scmMadWorker_exc(pCompiler, pCopy, ppCursor);
}

// R.j := s0.j * 2/pi.
int scaleChannel(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t r, uint32_t j,
                 MIR_INST_EXC** ppCursor) {
    const uint32_t u = scmNextTmpRegNo_exc(pInst->owner);
    const uint32_t d = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    copy.replicationCount = 0;
    scmDeriveDstTemp(&copy, u, 0x3);
    copy.src[0].swizzle[0] = copy.src[0].swizzle[1] = pInst->src[0].swizzle[j];
    if (!scmMovWorker_exc(pCompiler, &copy, ppCursor) || !scaleAngle(pCompiler, &copy, u, d, ppCursor)) {
        return 0;
    }
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&copy, r, 1u << j);
    scmDeriveSrcTemp(&copy, 0, d, scmSelectAll(0).s);
    return scmMovWorker_exc(pCompiler, &copy, ppCursor);
}

uint32_t functionWord(uint32_t function) { return function == SCM_TRIG_COS ? EU_COS : EU_SIN; }

// The angle's move into b.xy, its scaling into a.x and its conversion, unpredicated.
int prepareDx9Angle(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pCopy, const INSTR_DESCRIPTOR* pInst, uint32_t a,
                    MIR_INST_EXC** ppCursor) {
    const uint32_t b = scmNextTmpRegNo_exc(pInst->owner);
    scmDerivePredicateCleared(pCopy);
    scmDeriveOperands(pCopy, SCM_OPERANDS_DS0);
    pCopy->replicationCount = 0;
    scmDeriveDstTemp(pCopy, b, 0x3);
    pCopy->src[0].swizzle[1] = pInst->src[0].swizzle[0];
    if (!scmMovWorker_exc(pCompiler, pCopy, ppCursor) || !scaleAngle(pCompiler, pCopy, b, a, ppCursor)) {
        return 0;
    }
    scmDeriveOperands(pCopy, SCM_OPERANDS_DS0S1);
    scmDeriveSrcTemp(pCopy, 0, a, scmSelectAll(0).s);
    scmDeriveSrcImmediate(pCopy, 1, kAngleControl);
    return scm2OP_ALU_exc(pCompiler, pCopy, EU_FLTFX_CC, ppCursor);
}

}  // namespace

int scmCommonSinCosWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                              uint32_t function, uint32_t scope) {
    const uint32_t r = scmNextTmpRegNo_exc(pInst->owner);
    const bool allChannels = scope == SCM_TRIG_ALL_CHANNELS;
    const uint32_t channels = pInst->dst[0].writeMask & (allChannels ? 0xF : 0x1);
    for (uint32_t j = 0; j < 4; ++j) {
        if (written(channels, j) && !scaleChannel(pCompiler, pInst, r, j, ppCursor)) {
            return 0;
        }
    }
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&copy, r, channels);
    if (allChannels) {
        scmDeriveSrcTemp(&copy, 0, r, SCM_SELECT_XYZW);
    } else {
        scmDeriveSrcTemp(&copy, 0, r, scmSelectAll(0).s);
    }
    scmDeriveSrcImmediate(&copy, 1, kAngleControl);
    if (!scm2OP_ALU_exc(pCompiler, &copy, EU_FLTFX_CC, ppCursor)) {
        return 0;
    }
    scmDeriveDstHir(&copy, pInst);
    return scm2OP_ALU_exc(pCompiler, &copy, functionWord(function), ppCursor);
}

int scmSinWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmCommonSinCosWorker_exc(pCompiler, pInst, ppCursor, SCM_TRIG_SIN, SCM_TRIG_ALL_CHANNELS);
}

int scmCosWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmCommonSinCosWorker_exc(pCompiler, pInst, ppCursor, SCM_TRIG_COS, SCM_TRIG_ALL_CHANNELS);
}

// Destination 0 the sine, destination 1 the cosine, of s0 copied into a temporary first
// (a destination may be the source).
int scmDX10SinCosWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&copy, t, SCM_WRITE_XYZW);
    if (!scmMovWorker_exc(pCompiler, &copy, ppCursor)) {
        return 0;
    }
    copy = *pInst;
    scmDeriveSrcTemp(&copy, 0, t, SCM_SELECT_XYZW);
    if (writes(pInst->dst[0]) &&
        !scmCommonSinCosWorker_exc(pCompiler, &copy, ppCursor, SCM_TRIG_SIN, SCM_TRIG_ALL_CHANNELS)) {
        return 0;
    }
    copy.dst[0] = pInst->dst[1];
    return !writes(pInst->dst[1]) ||
                   scmCommonSinCosWorker_exc(pCompiler, &copy, ppCursor, SCM_TRIG_COS, SCM_TRIG_ALL_CHANNELS)
               ? 1
               : 0;
}

// dst.x = cos(a), dst.y = sin(a), a the component of source 0's x selector; the angle is
// computed unpredicated, only COS and SIN carry the predicate.
int scmSinCosWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t a = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR copy = *pInst;
    if (!prepareDx9Angle(pCompiler, &copy, pInst, a, ppCursor)) {
        return 0;
    }
    scmDerivePredicateRestored(&copy, pInst);
    scmDeriveDstHir(&copy, pInst);
    copy.dst[0].writeMask = pInst->dst[0].writeMask & 0x1;
    if (!scm2OP_ALU_exc(pCompiler, &copy, EU_COS, ppCursor)) {
        return 0;
    }
    copy.dst[0].writeMask = pInst->dst[0].writeMask & 0x2;
    return scm2OP_ALU_exc(pCompiler, &copy, EU_SIN, ppCursor);
}
