#include "compiler/lowering/transcendentals.h"

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/compare_select.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/integer_arithmetic.h"

namespace {

// Float bit patterns: log2 e, ln 2, 1.0, 0.0.
constexpr uint32_t kLog2E = 0x3FB8AA3B, kLn2 = 0x3F317218, kOne = 0x3F800000, kZero = 0;
// Source opcodes the workers hand on: frc and sub.
constexpr uint32_t kFrcOpcode = 19, kSubOpcode = 3;
// D3D9 source modifier of the absolute value; compare kind "not equal".
constexpr uint32_t kAbsolute = 11, kNotEqual = 5;
// The last version word of the vertex shader 1.x forms of expp and logp.
constexpr uint32_t kLastPartialPrecisionVersion = 0xFFFE01FF;
// The fields of logp's float split: exponent shift, mask and bias, mantissa mask.
constexpr uint32_t kExponentShift = 23, kExponentMask = 0xFF, kExponentBias = 0x7F, kMantissaMask = 0x7FFFFF;

bool dx10Forms(const INSTR_DESCRIPTOR* pInst) { return scmShaderMajor(pInst->owner->shaderVersion) >= 4; }

// Source k := temporary t, every channel its own (D3D10 forms) or all x (D3D9 forms).
void deriveSrcTempOfForm(INSTR_DESCRIPTOR* pCopy, uint32_t k, uint32_t t, bool dx10) {
    if (dx10) {
        scmDeriveSrcTemp(pCopy, k, t, SCM_SELECT_XYZW);
    } else {
        scmDeriveSrcTemp(pCopy, k, t, scmSelectAll(0).s);
    }
}

// Destination 0 := the scratch instruction's, writing only the channels of `mask` among
// its own, with first index, shift and relative flag 0.
void deriveDstChannels(INSTR_DESCRIPTOR* pCopy, const INSTR_DESCRIPTOR* pInst, uint32_t mask, uint32_t modifier) {
    scmDeriveDstHir(pCopy, pInst);
    pCopy->dst[0].writeMask &= mask;
    pCopy->dst[0].dstModifier = modifier;
    pCopy->dst[0].index0 = 0;
    pCopy->dst[0].shiftScale = 0;
    pCopy->dst[0].relative = 0;
}

// The vertex shader 1.x forms of expp and logp apply: older vertex shaders, or any shader
// of a compilation for the guarded device kind.
bool partialPrecisionForm(const SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst) {
    return pInst->owner->shaderVersion <= kLastPartialPrecisionVersion ||
           pCompiler->contextKind == SCM_DEVICE_KIND_GUARDED;
}

// The predicate restored, t.x moved into every written channel of the destination, whose
// result modifier the computation took.
int broadcastX(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t t, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    copy.dst[0].dstModifier = 0;
    scmDeriveSrcTemp(&copy, 0, t, scmSelectAll(0).s);
    return scmMovWorker_exc(pCompiler, &copy, ppCursor);
}

// dst = op(s0 * c), in every written channel of a temporary first (D3D10 forms) or through
// its channel x (D3D9 forms, read with s0's x selector and moved into every channel).
int scaledExponential(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    scmDeriveSrcImmediate(&copy, 1, kLog2E);
    if (dx10Forms(pInst)) {
        scmDeriveDstTemp(&copy, t, SCM_WRITE_XYZW);
        if (!scmMulWorker_exc(pCompiler, &copy, ppCursor)) {
            return 0;
        }
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
        scmDeriveDstHir(&copy, pInst);
        scmDeriveSrcTemp(&copy, 0, t, SCM_SELECT_XYZW);
        return scmExpWorker_exc(pCompiler, &copy, ppCursor);
    }
    scmDerivePredicateCleared(&copy);
    scmDeriveDstTemp(&copy, t, 1);
    if (!scmMulWorker_exc(pCompiler, &copy, ppCursor)) {
        return 0;
    }
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    scmDeriveSrcTemp(&copy, 0, t, scmSelectAll(0).s);
    copy.dst[0].dstModifier = pInst->dst[0].dstModifier;
    return scmExpWorker_exc(pCompiler, &copy, ppCursor) && broadcastX(pCompiler, pInst, t, ppCursor);
}

// The result modifier goes on the multiplication that completes the value: a saturated
// logarithm scaled afterwards would no longer be the saturated natural logarithm.
int naturalLogarithm(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    if (dx10Forms(pInst)) {
        scmDeriveDstTemp(&copy, t, pInst->dst[0].writeMask);
        if (!scmScalar_ALU_exc(pCompiler, &copy, EU_LOG, ppCursor)) {
            return 0;
        }
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
        scmDeriveDstHir(&copy, pInst);
        scmDeriveSrcTemp(&copy, 0, t, SCM_SELECT_XYZW);
        scmDeriveSrcImmediate(&copy, 1, kLn2);
        return scmMulWorker_exc(pCompiler, &copy, ppCursor);
    }
    scmDerivePredicateCleared(&copy);
    scmDeriveDstTemp(&copy, t, 1);
    copy.src[0].srcModifier = kAbsolute;
    if (!scmScalar_ALU_exc(pCompiler, &copy, EU_LOG, ppCursor)) {
        return 0;
    }
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    scmDeriveSrcTemp(&copy, 0, t, scmSelectAll(0).s);
    scmDeriveSrcImmediate(&copy, 1, kLn2);
    copy.dst[0].dstModifier = pInst->dst[0].dstModifier;
    return scmMulWorker_exc(pCompiler, &copy, ppCursor) && broadcastX(pCompiler, pInst, t, ppCursor);
}

// expp of vertex shaders 1.x: z = 2^w, x = 2^floor(w), y = w - floor(w), w = 1.0, w being
// the component source 0's w selector names.
int partialExponential(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    const uint32_t modifier = pInst->dst[0].dstModifier;
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    deriveDstChannels(&copy, pInst, 4, modifier);
    scmDeriveSrcComponent(&copy, 0, pInst, 0, 3);
    if (!scmExpWorker_exc(pCompiler, &copy, ppCursor)) {
        return 0;
    }
    scmDeriveDstTemp(&copy, t, 1);
    if (!scmRoundNIWorker_exc(pCompiler, &copy, ppCursor)) {
        return 0;
    }
    deriveDstChannels(&copy, pInst, 1, modifier);
    scmDeriveSrcTemp(&copy, 0, t, scmSelectAll(0).s);
    if (!scmExpWorker_exc(pCompiler, &copy, ppCursor)) {
        return 0;
    }
    INSTR_DESCRIPTOR sub = copy;
    scmDeriveOperands(&sub, SCM_OPERANDS_DS0S1);
    deriveDstChannels(&sub, pInst, 2, modifier);
    scmDeriveSrcComponent(&sub, 0, pInst, 0, 3);
    scmDeriveSrcTemp(&sub, 1, t, scmSelectAll(0).s);
    if (!scmSubWorker_exc(pCompiler, &sub, ppCursor)) {
        return 0;
    }
    deriveDstChannels(&copy, pInst, 8, modifier);
    scmDeriveSrcImmediate(&copy, 0, kOne);
    return scmMovImmWorker_exc(pCompiler, &copy, ppCursor);
}

// An integer operation of c.x with an immediate, into c.x.
int onExponent(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pCopy, uint32_t opcodeWord, uint32_t c,
               uint32_t value, MIR_INST_EXC** ppCursor) {
    scmDeriveSrcTemp(pCopy, 0, c, scmSelectAll(0).s);
    scmDeriveSrcImmediate(pCopy, 1, value);
    pCopy->src[1].swapWord = 0;
    return scm2OP_ALU_exc(pCompiler, pCopy, opcodeWord, ppCursor);
}

// logp of vertex shaders 1.x from the float bits of |s0.w|: x the unbiased exponent, y the
// mantissa as a float in [1, 2), z log2 |s0.w|, w 1.0.
int partialLogarithm(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t a = scmNextTmpRegNo_exc(pInst->owner);
    const uint32_t c = scmNextTmpRegNo_exc(pInst->owner);
    const uint32_t modifier = pInst->dst[0].dstModifier;
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&copy, a, 1);
    copy.src[0].swizzle[0] = pInst->src[0].swizzle[3];
    if (!scmAbsWorker_exc(pCompiler, &copy, ppCursor)) {
        return 0;
    }
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&copy, c, 1);
    scmDeriveSrcTemp(&copy, 0, a, scmSelectAll(0).s);
    scmDeriveSrcImmediate(&copy, 1, kExponentShift);
    if (!scm2OP_ALU_exc(pCompiler, &copy, EU_SHRI, ppCursor) ||
        !onExponent(pCompiler, &copy, EU_ANDI, c, kExponentMask, ppCursor) ||
        !onExponent(pCompiler, &copy, EU_ISUBI, c, kExponentBias, ppCursor)) {
        return 0;
    }
    deriveDstChannels(&copy, pInst, 1, 0);
    scmDeriveSrcTemp(&copy, 0, c, scmSelectAll(0).s);
    scmDeriveSrcImmediate(&copy, 1, SCM_CONVERT_WORD_7C0);
    if (!scm2OP_ALU_Sign_exc(pCompiler, &copy, EU_FXTFL, ppCursor)) {
        return 0;
    }
    deriveDstChannels(&copy, pInst, 2, 0);
    scmDeriveSrcTemp(&copy, 0, a, scmSelectAll(0).s);
    scmDeriveSrcImmediate(&copy, 1, kMantissaMask);
    if (!scm2OP_ALU_exc(pCompiler, &copy, EU_ANDI, ppCursor)) {
        return 0;
    }
    scmDeriveSrcRegister(&copy, 0, pInst->dst[0].regType, pInst->dst[0].regNum, SCM_SELECT_XYZW);
    scmDeriveSrcImmediate(&copy, 1, kOne);
    if (!scm2OP_ALU_exc(pCompiler, &copy, EU_ORI, ppCursor)) {
        return 0;
    }
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    deriveDstChannels(&copy, pInst, 4, modifier);
    scmDeriveSrcTemp(&copy, 0, a, scmSelectAll(0).s);
    if (!scmLogWorker_exc(pCompiler, &copy, ppCursor)) {
        return 0;
    }
    deriveDstChannels(&copy, pInst, 8, modifier);
    scmDeriveSrcImmediate(&copy, 0, kOne);
    return scmMovImmWorker_exc(pCompiler, &copy, ppCursor);
}

// p.j := s0.j != 0.0 in the flag predicate, for the components source 0 reads.
int compareBaseWithZero(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    copy.controls = kNotEqual;
    scmDeriveDstTemp(&copy, SCM_FLAG_PREDICATE, scmSwizzleToWriteMask_exc(pInst->src[0].swizzle));
    copy.dst[0].regType = SCM_HIR_PREDICATE;
    scmDeriveSrcImmediate(&copy, 1, kZero);
    return scm2OP_ALU_exc(pCompiler, &copy, EU_FCMP, ppCursor);
}

// 2^(s1 * log2 s0) into the temporary a: channel x in D3D9 forms, every channel in D3D10
// forms; unpredicated.
int powerInto(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t a, MIR_INST_EXC** ppCursor) {
    const bool dx10 = dx10Forms(pInst);
    INSTR_DESCRIPTOR copy = *pInst;
    scmDerivePredicateCleared(&copy);
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&copy, a, dx10 ? SCM_WRITE_XYZW : 1);
    if (!scmLogWorker_exc(pCompiler, &copy, ppCursor)) {
        return 0;
    }
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    deriveSrcTempOfForm(&copy, 0, a, dx10);
    if (!scmMulWorker_exc(pCompiler, &copy, ppCursor)) {
        return 0;
    }
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    return scmExpWorker_exc(pCompiler, &copy, ppCursor);
}

// r := p ? r : 0.0 over the channels of the mask, p read with source 0's selectors.
int guardZeroBase(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, const VSDESTINATION_tag& r,
                  MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1S2);
    copy.dst[0] = r;
    copy.dst[0].dstModifier = 0;
    copy.dst[0].shiftScale = 0;
    scmDeriveSrcRegister(&copy, 0, r.regType, r.regNum, SCM_SELECT_XYZW);
    copy.src[0].index0 = r.index0;
    scmDeriveSrcImmediate(&copy, 1, kZero);
    scmDeriveSrcRegister(&copy, 2, SCM_HIR_PREDICATE, SCM_FLAG_PREDICATE, pInst->src[0].swizzle);
    return scmSelWorker_exc(pCompiler, &copy, ppCursor);
}

}  // namespace

// In place: RSQ into the destination, then RCP of it, which carries the result modifier.
int scmSqrtWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    copy.dst[0].dstModifier = 0;
    if (!scmScalar_ALU_exc(pCompiler, &copy, EU_RSQ, ppCursor)) {
        return 0;
    }
    const VSDESTINATION_tag& dst = pInst->dst[0];
    scmDeriveSrcRegister(&copy, 0, dst.regType, dst.regNum, SCM_SELECT_XYZW);
    copy.src[0].index0 = dst.index0;
    copy.dst[0].dstModifier = dst.dstModifier;
    return scmRcpWorker_exc(pCompiler, &copy, ppCursor);
}

// dst = s0 * (1 / s1), the reciprocal in all four channels of a temporary.
int scmDivWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&copy, t, SCM_WRITE_XYZW);
    scmDeriveSrcHir(&copy, 0, pInst, 1);
    if (!scmRcpWorker_exc(pCompiler, &copy, ppCursor)) {
        return 0;
    }
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    scmDeriveDstHir(&copy, pInst);
    scmDeriveSrcHir(&copy, 0, pInst, 0);
    scmDeriveSrcTemp(&copy, 1, t, SCM_SELECT_XYZW);
    return scmMulWorker_exc(pCompiler, &copy, ppCursor);
}

// dst = s0 - frc(s0).
int scmFlrWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR copy = *pInst;
    copy.opcode = kFrcOpcode;
    const uint32_t modifier = pInst->dst[0].dstModifier;
    scmDeriveDstTemp(&copy, t, pInst->dst[0].writeMask);
    copy.dst[0].dstModifier = modifier;
    if (!scmFrcWorker_exc(pCompiler, &copy, ppCursor)) {
        return 0;
    }
    copy.opcode = kSubOpcode;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    scmDeriveSrcTemp(&copy, 1, t, SCM_SELECT_XYZW);
    scmDeriveDstHir(&copy, pInst);
    scmDeriveSrcHir(&copy, 0, pInst, 0);
    return scmSubWorker_exc(pCompiler, &copy, ppCursor);
}

// dst = s0 - s1 * floor(s0 / s1).
int scmModWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t a = scmNextTmpRegNo_exc(pInst->owner);
    const uint32_t b = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveDstTemp(&copy, a, SCM_WRITE_XYZW);
    if (!scmDivWorker_exc(pCompiler, &copy, ppCursor)) {
        return 0;
    }
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&copy, b, SCM_WRITE_XYZW);
    scmDeriveSrcTemp(&copy, 0, a, SCM_SELECT_XYZW);
    if (!scmRoundNIWorker_exc(pCompiler, &copy, ppCursor)) {
        return 0;
    }
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&copy, a, SCM_WRITE_XYZW);
    scmDeriveSrcHir(&copy, 0, pInst, 1);
    scmDeriveSrcTemp(&copy, 1, b, SCM_SELECT_XYZW);
    if (!scmMulWorker_exc(pCompiler, &copy, ppCursor)) {
        return 0;
    }
    scmDeriveDstHir(&copy, pInst);
    scmDeriveSrcHir(&copy, 0, pInst, 0);
    scmDeriveSrcTemp(&copy, 1, a, SCM_SELECT_XYZW);
    return scmSubWorker_exc(pCompiler, &copy, ppCursor);
}

// e^s0 = 2^(s0 * log2 e).
int scmExpEWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scaledExponential(pCompiler, pInst, ppCursor);
}

// ln s0 = log2(s0) * ln 2.
int scmLogEWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return naturalLogarithm(pCompiler, pInst, ppCursor);
}

int scmExppWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return partialPrecisionForm(pCompiler, pInst) ? partialExponential(pCompiler, pInst, ppCursor)
                                                  : scmExpWorker_exc(pCompiler, pInst, ppCursor);
}

int scmLogpWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return partialPrecisionForm(pCompiler, pInst) ? partialLogarithm(pCompiler, pInst, ppCursor)
                                                  : scmLogWorker_exc(pCompiler, pInst, ppCursor);
}

// dst = 2^(s1 * log2 s0). Compilations for the guarded device kind give 0.0 for a zero
// base: the power is selected against 0.0 by s0 != 0.0, in a temporary that is moved into
// the destination when the destination is not one itself.
int scmPowWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const bool guarded = pCompiler->contextKind == SCM_DEVICE_KIND_GUARDED;
    if (guarded && !compareBaseWithZero(pCompiler, pInst, ppCursor)) {
        return 0;
    }
    const uint32_t a = scmNextTmpRegNo_exc(pInst->owner);
    if (!powerInto(pCompiler, pInst, a, ppCursor)) {
        return 0;
    }
    const bool throughTemp = guarded && pInst->dst[0].regType != SCM_HIR_TEMP;
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    if (throughTemp) {
        scmDeriveDstTemp(&copy, scmNextTmpRegNo_exc(pInst->owner), pInst->dst[0].writeMask);
        copy.dst[0].dstModifier = pInst->dst[0].dstModifier;
        copy.dst[0].shiftScale = pInst->dst[0].shiftScale;
    }
    deriveSrcTempOfForm(&copy, 0, a, dx10Forms(pInst));
    if (!scmMovWorker_exc(pCompiler, &copy, ppCursor)) {
        return 0;
    }
    if (!guarded) {
        return 1;
    }
    const VSDESTINATION_tag guardedValue = copy.dst[0];
    if (!guardZeroBase(pCompiler, pInst, guardedValue, ppCursor)) {
        return 0;
    }
    if (!throughTemp) {
        return 1;
    }
    scmDeriveDstHir(&copy, pInst);
    copy.dst[0].dstModifier = 0;
    copy.dst[0].shiftScale = 0;
    scmDeriveSrcTemp(&copy, 0, guardedValue.regNum, SCM_SELECT_XYZW);
    return scmMovWorker_exc(pCompiler, &copy, ppCursor);
}
