#include "compiler/lowering/sine_cosine.h"

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/source_patches.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/flow_control.h"
#include "compiler/lowering/transcendentals.h"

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

// ---- lit ------------------------------------------------------------------------------------

namespace {

// 1.0 and 0.0, and the bounds of lit's exponent.
constexpr uint32_t kOne = 0x3F800000, kZero = 0, kExponentMax = 0x42FFFE01, kExponentMin = 0xC2FFFE01;
// The compare kinds of lit's two tests: greater, or greater or equal in the second form.
constexpr uint32_t kGreater = 1, kGreaterOrEqual = 3;
constexpr uint32_t kOperandsS0S1 = 24;

// Where lit writes: the destination, or the temporary c when the destination is source 0.
struct LitTarget {
    const INSTR_DESCRIPTOR* pInst;
    bool throughTemp;
    uint32_t c;

    // Destination 0 of the copy := the named channels of the target.
    void derive(INSTR_DESCRIPTOR* pCopy, uint32_t channels) const {
        if (throughTemp) {
            scmDeriveDstTemp(pCopy, c, channels);
            return;
        }
        const VSDESTINATION_tag& dst = pInst->dst[0];
        scmDeriveDstHir(pCopy, pInst);
        pCopy->dst[0].writeMask = dst.writeMask & channels;
        pCopy->dst[0].index0 = 0;
        pCopy->dst[0].shiftScale = 0;
        pCopy->dst[0].relative = 0;
    }
};

// The clamped exponent: where it is kept, as a register type and number.
struct Exponent {
    uint32_t regType;
    uint32_t regNum;
};

// w := s.w clamped to [-127.996101, 127.996101], written back into source 0's register
// when it is a temporary, else (an input or a constant, whatever register type the
// operand patches gave it) into temporaries. Source 0's modifier is applied once, by the
// first clamp's read.
int clampExponent(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, Exponent* pExponent,
                  MIR_INST_EXC** ppCursor) {
    const VSSOURCE_tag& s = pInst->src[0];
    const uint32_t k = s.swizzle[3] & 3;
    const bool inTemp = s.regType != SCM_HIR_TEMP;
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    if (inTemp) {
        scmDeriveDstTemp(&copy, scmNextTmpRegNo_exc(pInst->owner), 1u << k);
    } else {
        scmDeriveDstTemp(&copy, s.regNum, 1u << k);
        copy.dst[0].regType = s.regType;
    }
    scmDeriveSrcComponent(&copy, 0, pInst, 0, 3);
    scmDeriveSrcImmediate(&copy, 1, kExponentMax);
    if (!scmMinWorker_exc(pCompiler, &copy, ppCursor)) {
        return 0;
    }
    scmDeriveSrcRegister(&copy, 0, copy.dst[0].regType, copy.dst[0].regNum, scmSelectAll(k).s);
    copy.src[0].index0 = s.index0;
    if (inTemp) {
        scmDeriveDstTemp(&copy, scmNextTmpRegNo_exc(pInst->owner), 1u << k);
    }
    scmDeriveSrcImmediate(&copy, 1, kExponentMin);
    *pExponent = {copy.dst[0].regType, copy.dst[0].regNum};
    return scmMaxWorker_exc(pCompiler, &copy, ppCursor);
}

// if s.c kind 0.0, c the component of source 0's selector `selector`.
int openIf(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t selector, uint32_t kind,
           MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, kOperandsS0S1);
    scmDeriveSrcComponent(&copy, 0, pInst, 0, selector);
    scmDeriveSrcImmediate(&copy, 1, kZero);
    copy.controls = kind;
    return scmIfCWorker_exc(pCompiler, &copy, ppCursor);
}

// dst = (1, max(s.x, 0), s.x and s.y above the bound ? s.y^w : 0, 1).
int lighting(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t kind, MIR_INST_EXC** ppCursor) {
    const VSDESTINATION_tag& dst = pInst->dst[0];
    const bool throughTemp = dst.regType == pInst->src[0].regType && dst.regNum == pInst->src[0].regNum;
    const LitTarget target{pInst, throughTemp, throughTemp ? scmNextTmpRegNo_exc(pInst->owner) : 0};
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    target.derive(&copy, 0x9);
    scmDeriveSrcImmediate(&copy, 0, kOne);
    if (!scmMovImmWorker_exc(pCompiler, &copy, ppCursor)) {
        return 0;
    }
    target.derive(&copy, 0x6);
    scmDeriveSrcImmediate(&copy, 0, kZero);
    Exponent w{};
    if (!scmMovImmWorker_exc(pCompiler, &copy, ppCursor) || !clampExponent(pCompiler, pInst, &w, ppCursor) ||
        !openIf(pCompiler, pInst, 0, kind, ppCursor)) {
        return 0;
    }
    target.derive(&copy, 0x2);
    scmDeriveSrcComponent(&copy, 0, pInst, 0, 0);
    if (!scmMovWorker_exc(pCompiler, &copy, ppCursor) || !openIf(pCompiler, pInst, 1, kind, ppCursor)) {
        return 0;
    }
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    target.derive(&copy, 0x4);
    scmDeriveSrcComponent(&copy, 0, pInst, 0, 1);
    scmDeriveSrcRegister(&copy, 1, w.regType, w.regNum, scmSelectAll(pInst->src[0].swizzle[3] & 3).s);
    INSTR_DESCRIPTOR endIf = *pInst;
    if (!scmPowWorker_exc(pCompiler, &copy, ppCursor) || !scmEndIfWorker_exc(pCompiler, &endIf, ppCursor) ||
        !scmEndIfWorker_exc(pCompiler, &endIf, ppCursor)) {
        return 0;
    }
    if (!throughTemp) {
        return 1;
    }
    copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    scmDeriveSrcTemp(&copy, 0, target.c, SCM_SELECT_XYZW);
    return scmMovWorker_exc(pCompiler, &copy, ppCursor);
}

}  // namespace

int scmLitWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return lighting(pCompiler, pInst, kGreater, ppCursor);
}

// The second form reads an immediate source 0 from a temporary and tests greater or equal.
int scmLitWorkerIcd_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmMirGenericImmPatch_exc(pCompiler, pInst, 0, ppCursor) && lighting(pCompiler, pInst, kGreaterOrEqual, ppCursor);
}
