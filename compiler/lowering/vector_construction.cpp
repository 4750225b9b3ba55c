#include "compiler/lowering/vector_construction.h"

#include "compiler/driver/compile_records.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/scm_instructions_exc.h"

namespace {

// Float bit patterns of the constants the expansions load.
constexpr uint32_t kOne = 0x3F800000, kMinusTwo = 0xC0000000, kThree = 0x40400000;
// Pass-enable bit of the D3D10 loop code generator, which smoothstep turns off.
constexpr uint64_t kLoopCodeGeneration = 1ull << 19;
// The mad source opcode the extended swizzle becomes.
constexpr uint32_t kMad = 4;
// The first constant register of the bump-environment matrices (one per destination).
constexpr uint32_t kBumpMatrixBase = 226;

constexpr uint32_t kRotateYzx[4] = {1, 2, 0, 3};
constexpr uint32_t kRotateZxy[4] = {2, 0, 1, 3};

bool sameRegister(const VSDESTINATION_tag& dst, const VSSOURCE_tag& src) {
    return dst.regType == src.regType && dst.regNum == src.regNum;
}

void setSelectors(VSSOURCE_tag& src, const uint32_t (&s)[4]) {
    for (uint32_t c = 0; c < 4; ++c) {
        src.swizzle[c] = s[c];
    }
}

void toggleNegation(VSSOURCE_tag& src) { src.srcModifier = scmNegateModifier_exc(src.srcModifier); }

// Destination 0 := the scratch instruction's register with its result modifier; first
// index, shift and relative flag 0; the write mask `mask`.
void deriveDstHirPlain(INSTR_DESCRIPTOR* pCopy, const INSTR_DESCRIPTOR* pInst, uint32_t mask) {
    scmDeriveDstHir(pCopy, pInst);
    pCopy->dst[0].index0 = 0;
    pCopy->dst[0].shiftScale = 0;
    pCopy->dst[0].relative = 0;
    pCopy->dst[0].writeMask = pInst->dst[0].writeMask & mask;
}

// Source k := the scratch instruction's source j reading, in lane `lane`, the component its
// own selector of that lane names and x in the other lanes.
void deriveSrcLane(INSTR_DESCRIPTOR* pCopy, uint32_t k, const INSTR_DESCRIPTOR* pInst, uint32_t j, uint32_t lane) {
    scmDeriveSrcHir(pCopy, k, pInst, j);
    for (uint32_t c = 0; c < 4; ++c) {
        pCopy->src[k].swizzle[c] = c == lane ? pInst->src[j].swizzle[lane] : 0;
    }
}

// FMUL into `mulDst`, then the multiply-add of the other rotation less that product:
// the cross product into the destination the copy names.
void crossProduct(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, INSTR_DESCRIPTOR* pCopy,
                  uint32_t sumType, uint32_t sumNum, uint32_t madModifier, MIR_INST_EXC** ppCursor) {
    scmDeriveOperands(pCopy, SCM_OPERANDS_DS0S1);
    setSelectors(pCopy->src[0], kRotateYzx);
    setSelectors(pCopy->src[1], kRotateZxy);
    scmMulWorker_exc(pCompiler, pCopy, ppCursor);

    INSTR_DESCRIPTOR mad = *pCopy;
    scmDeriveOperands(&mad, SCM_OPERANDS_DS0S1S2);
    mad.dst[0].dstModifier = madModifier;
    scmDeriveSrcHir(&mad, 0, pInst, 0);
    scmDeriveSrcHir(&mad, 1, pInst, 1);
    toggleNegation(mad.src[1]);
    setSelectors(mad.src[0], kRotateZxy);
    setSelectors(mad.src[1], kRotateYzx);
    VSSOURCE_tag& sum = mad.src[2];
    sum = VSSOURCE_tag{};
    sum.regType = sumType;
    sum.regNum = sumNum;
    setSelectors(sum, SCM_SELECT_XYZW);
    scmMadWorker_exc(pCompiler, &mad, ppCursor);
}

}  // namespace

// dst = s0 x s1 by fixed rotations (the sources' own swizzles are not read); built in a
// temporary and moved with the result modifier when the destination is also a source.
int scmCrsWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const VSDESTINATION_tag& dst = pInst->dst[0];
    INSTR_DESCRIPTOR copy = *pInst;
    if (!sameRegister(dst, pInst->src[0]) && !sameRegister(dst, pInst->src[1])) {
        copy.dst[0].dstModifier = 0;
        crossProduct(pCompiler, pInst, &copy, dst.regType, dst.regNum, dst.dstModifier, ppCursor);
        return 1;
    }
    const uint32_t b = scmNextTmpRegNo_exc(pInst->owner);
    scmDeriveDstTemp(&copy, b, dst.writeMask);
    crossProduct(pCompiler, pInst, &copy, SCM_HIR_TEMP, b, 0, ppCursor);
    INSTR_DESCRIPTOR move = *pInst;
    scmDeriveOperands(&move, SCM_OPERANDS_DS0);
    scmDeriveSrcTemp(&move, 0, b, SCM_SELECT_XYZW);
    scmMovWorker_exc(pCompiler, &move, ppCursor);
    return 1;
}

// The D3D9 distance vector (1, s0.y * s1.y, s0.z, s1.w), one step per channel; a channel
// the mask leaves out emits nothing.
int scmDstWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR copy = *pInst;
    deriveDstHirPlain(&copy, pInst, 0x1);
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    scmDeriveSrcImmediate(&copy, 0, kOne);
    scmMovImmWorker_exc(pCompiler, &copy, ppCursor);

    deriveDstHirPlain(&copy, pInst, 0x2);
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    deriveSrcLane(&copy, 0, pInst, 0, 1);
    deriveSrcLane(&copy, 1, pInst, 1, 1);
    scmMulWorker_exc(pCompiler, &copy, ppCursor);

    deriveDstHirPlain(&copy, pInst, 0x4);
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    deriveSrcLane(&copy, 0, pInst, 0, 2);
    scmMovWorker_exc(pCompiler, &copy, ppCursor);

    deriveDstHirPlain(&copy, pInst, 0x8);
    deriveSrcLane(&copy, 0, pInst, 1, 3);
    scmMovWorker_exc(pCompiler, &copy, ppCursor);
    return 1;
}

// dst = s0 + (s1 - s0) * s2.
int scmMixWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t a = scmNextTmpRegNo_exc(pInst->owner);
    const uint32_t b = scmNextTmpRegNo_exc(pInst->owner);
    const uint32_t mask = pInst->dst[0].writeMask;
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&copy, a, mask);
    toggleNegation(copy.src[0]);
    scmAddWorker_exc(pCompiler, &copy, ppCursor);

    scmDeriveDstTemp(&copy, b, mask);
    scmDeriveSrcTemp(&copy, 0, a, SCM_SELECT_XYZW);
    scmDeriveSrcHir(&copy, 1, pInst, 2);
    scmMulWorker_exc(pCompiler, &copy, ppCursor);

    scmDeriveDstHir(&copy, pInst);
    scmDeriveSrcHir(&copy, 0, pInst, 0);
    scmDeriveSrcTemp(&copy, 1, b, SCM_SELECT_XYZW);
    scmAddWorker_exc(pCompiler, &copy, ppCursor);
    return 1;
}

// t = clamp((s2 - s0) / (s1 - s0)), dst = t * t * (3 - 2t). The D3D10 loop code generator
// stays off for the rest of the compilation.
int scmSStepWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    pInst->owner->passMask &= ~kLoopCodeGeneration;
    const uint32_t a = scmNextTmpRegNo_exc(pInst->owner);
    const uint32_t b = scmNextTmpRegNo_exc(pInst->owner);
    const uint32_t c = scmNextTmpRegNo_exc(pInst->owner);
    const uint32_t d = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&copy, a, SCM_WRITE_XYZW);
    toggleNegation(copy.src[0]);
    scmAddWorker_exc(pCompiler, &copy, ppCursor);

    scmDeriveDstTemp(&copy, b, SCM_WRITE_XYZW);
    scmDeriveSrcHir(&copy, 1, pInst, 2);
    scmAddWorker_exc(pCompiler, &copy, ppCursor);

    scmDeriveDstTemp(&copy, a, SCM_WRITE_XYZW);
    scmDeriveSrcTemp(&copy, 0, b, SCM_SELECT_XYZW);
    scmDeriveSrcTemp(&copy, 1, a, SCM_SELECT_XYZW);
    scmDivWorker_exc(pCompiler, &copy, ppCursor);

    scmDeriveDstTemp(&copy, b, SCM_WRITE_XYZW);
    scmDeriveSrcTemp(&copy, 0, a, SCM_SELECT_XYZW);
    scmDeriveSrcImmediate(&copy, 1, kOne);
    scmClampWorker_exc(pCompiler, &copy, ppCursor);

    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&copy, c, SCM_WRITE_XYZW);
    scmDeriveSrcImmediate(&copy, 0, kMinusTwo);
    scmMovImmWorker_exc(pCompiler, &copy, ppCursor);
    scmDeriveDstTemp(&copy, d, SCM_WRITE_XYZW);
    scmDeriveSrcImmediate(&copy, 0, kThree);
    scmMovImmWorker_exc(pCompiler, &copy, ppCursor);

    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1S2);
    scmDeriveDstTemp(&copy, a, SCM_WRITE_XYZW);
    scmDeriveSrcTemp(&copy, 0, b, SCM_SELECT_XYZW);
    scmDeriveSrcTemp(&copy, 1, c, SCM_SELECT_XYZW);
    scmDeriveSrcTemp(&copy, 2, d, SCM_SELECT_XYZW);
    scmMadWorker_exc(pCompiler, &copy, ppCursor);

    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    scmDeriveSrcTemp(&copy, 0, a, SCM_SELECT_XYZW);
    scmDeriveSrcTemp(&copy, 1, b, SCM_SELECT_XYZW);
    scmMulWorker_exc(pCompiler, &copy, ppCursor);

    scmDeriveDstHir(&copy, pInst);
    scmMulWorker_exc(pCompiler, &copy, ppCursor);
    return 1;
}

// The extended swizzle as dst = s0 * c0.multiplier + c0.addend, constant register 0
// holding 0, -1 and 1 in x, y and z. The decoder keeps one control byte per lane (the
// component in the low four bits, 4 zero, 5 one; 16 and up negated) in the HIR word.
int scmSwzWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    constexpr uint32_t kZeroLane = 4, kOneLane = 5, kNegated = 16;
    constexpr uint32_t kSelectZero = 0, kSelectMinusOne = 1, kSelectOne = 2;
    INSTR_DESCRIPTOR copy = *pInst;
    uint32_t multiplier[4] = {kSelectZero, kSelectZero, kSelectZero, kSelectZero};
    uint32_t addend[4] = {kSelectZero, kSelectZero, kSelectZero, kSelectZero};
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t v = (pInst->hirWord >> (8 * i)) & 0xFF;
        const uint32_t k = v & 15;
        const uint32_t sign = v < kNegated ? kSelectOne : kSelectMinusOne;
        copy.src[0].swizzle[i] = k < kZeroLane ? k : 0;
        multiplier[i] = k < kZeroLane ? sign : kSelectZero;
        addend[i] = k == kOneLane ? sign : kSelectZero;
    }
    copy.opcode = kMad;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1S2);
    scmDeriveSrcRegister(&copy, 1, SCM_HIR_FLOAT_CONST, 0, multiplier);
    scmDeriveSrcRegister(&copy, 2, SCM_HIR_FLOAT_CONST, 0, addend);
    return scmMadWorker_exc(pCompiler, &copy, ppCursor);
}

// dst.xy = s0.xy + M * s1.xy, M the 2 x 2 matrix (m00, m01, m10, m11) in the constant
// register 226 + the destination's number.
int scmBemWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    constexpr uint32_t kMatrixZwzw[4] = {2, 3, 2, 3};
    constexpr uint32_t kXyxx[4] = {0, 1, 0, 0};
    const uint32_t matrix = kBumpMatrixBase + pInst->dst[0].regNum;
    const uint32_t a = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&copy, a, 0x3);
    scmDeriveSrcComponent(&copy, 0, pInst, 1, 0);
    scmDeriveSrcRegister(&copy, 1, SCM_HIR_FLOAT_CONST, matrix, SCM_SELECT_XYZW);
    scmMulWorker_exc(pCompiler, &copy, ppCursor);

    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1S2);
    scmDeriveSrcComponent(&copy, 0, pInst, 1, 1);
    scmDeriveSrcRegister(&copy, 1, SCM_HIR_FLOAT_CONST, matrix, kMatrixZwzw);
    scmDeriveSrcTemp(&copy, 2, a, kXyxx);
    scmMadWorker_exc(pCompiler, &copy, ppCursor);

    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    deriveDstHirPlain(&copy, pInst, 0x3);
    scmDeriveSrcTemp(&copy, 0, a, kXyxx);
    scmDeriveSrcHir(&copy, 1, pInst, 0);
    copy.src[1].swizzle[2] = 0;
    copy.src[1].swizzle[3] = 0;
    scmAddWorker_exc(pCompiler, &copy, ppCursor);
    return 1;
}
