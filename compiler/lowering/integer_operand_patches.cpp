#include "compiler/lowering/integer_operand_patches.h"

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/source_patches.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/compare_select.h"
#include "compiler/lowering/derived_instructions.h"

namespace {

// D3D9 source modifiers as integer sources carry them.
constexpr uint32_t kNegate = 1;
constexpr uint32_t kAbsolute = 11;
constexpr uint32_t kAbsoluteBits = 0xC;  // bits 2 and 3: the negated absolute value
// The compare the absolute value makes, as the integer less-than opcode asks it.
constexpr uint32_t kIltOpcode = 162;
constexpr uint32_t kLess = 4;

// t := 0 - operand (source 1 of the copy) on all four channels.
void negateInto(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pCopy, uint32_t t, bool signedForm,
                MIR_INST_EXC** ppCursor) {
    scmDeriveOperands(pCopy, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(pCopy, t, SCM_WRITE_XYZW);
    scmDeriveSrcImmediate(pCopy, 0, 0);
    if (signedForm) {
        scm2OP_ALU_Sign_exc(pCompiler, pCopy, EU_ISUB, ppCursor);
    } else {
        scm2OP_ALU_exc(pCompiler, pCopy, EU_ISUB, ppCursor);
    }
}

// The operand to negate: source k without its modifier, or a constant-buffer element
// moved whole into a temporary first and read with source k's selectors.
VSSOURCE_tag negationOperand(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t k,
                             INSTR_DESCRIPTOR* pCopy, MIR_INST_EXC** ppCursor) {
    VSSOURCE_tag operand = pInst->src[k];
    operand.srcModifier = 0;
    if (operand.regType != SCM_HIR_CONST_BUFFER) {
        return operand;
    }
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    scmDeriveOperands(pCopy, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(pCopy, t, SCM_WRITE_XYZW);
    scmDeriveSrcHir(pCopy, 0, pInst, k);
    for (uint32_t c = 0; c < 4; ++c) {
        pCopy->src[0].swizzle[c] = c;
    }
    pCopy->src[0].srcModifier = 0;
    scmFMovWorker_exc(pCompiler, pCopy, ppCursor);
    const uint32_t swizzle[4] = {operand.swizzle[0], operand.swizzle[1], operand.swizzle[2], operand.swizzle[3]};
    scmDeriveSrcTemp(pCopy, 1, t, swizzle);
    return pCopy->src[1];
}

// t := |source k| on all four channels.
void absoluteInto(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t k, INSTR_DESCRIPTOR* pCopy,
                  uint32_t t, MIR_INST_EXC** ppCursor) {
    scmDeriveDstTemp(pCopy, t, SCM_WRITE_XYZW);
    scmDeriveSrcHir(pCopy, 0, pInst, k);
    scmIntegerAbsWorker_exc(pCompiler, pCopy, ppCursor);
}

void readTemp(INSTR_DESCRIPTOR* pInst, uint32_t k, uint32_t t) { scmDeriveSrcTemp(pInst, k, t, SCM_SELECT_XYZW); }

}  // namespace

int scmGeneralPatchForIntegerOperation_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                           MIR_INST_EXC** ppCursor, uint32_t source, uint32_t signedForm) {
    INSTR_DESCRIPTOR copy = *pInst;
    scmMirSourcePatch_exc(pCompiler, pInst, ppCursor);
    const uint32_t modifier = pInst->src[source].srcModifier;
    if (modifier == kNegate) {
        const VSSOURCE_tag operand = negationOperand(pCompiler, pInst, source, &copy, ppCursor);
        const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
        copy.src[1] = operand;
        negateInto(pCompiler, &copy, t, signedForm != 0, ppCursor);
        readTemp(pInst, source, t);
    } else if (modifier == kAbsolute || (modifier & kAbsoluteBits)) {
        const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
        absoluteInto(pCompiler, pInst, source, &copy, t, ppCursor);
        if (modifier != kAbsolute) {
            scmDeriveSrcTemp(&copy, 1, t, SCM_SELECT_XYZW);
            negateInto(pCompiler, &copy, t, signedForm != 0, ppCursor);
        }
        readTemp(pInst, source, t);
    }
    return 1;
}

int scmIntegerAbsWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    for (uint32_t j = 0; j < 4; ++j) {
        if (!((pInst->dst[0].writeMask >> j) & 1)) {
            continue;
        }
        const uint32_t component = pInst->src[0].swizzle[j];
        INSTR_DESCRIPTOR copy = *pInst;
        // The sign of channel j into the select predicate.
        copy.opcode = kIltOpcode;
        copy.controls = kLess;
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
        scmDeriveDstTemp(&copy, SCM_SELECT_PREDICATE, 1u << j);
        copy.dst[0].regType = SCM_HIR_PREDICATE;
        for (uint32_t& s : copy.src[0].swizzle) {
            s = component;
        }
        scmDeriveSrcImmediate(&copy, 1, 0);
        scmSetpWorker_exc(pCompiler, &copy, ppCursor);
        // Where negative: 0 - s; elsewhere: s.
        copy.pred = {SCM_PRED_PRESENT, SCM_SELECT_PREDICATE, j * 0x55};
        scmDeriveDstHir(&copy, pInst);
        copy.dst[0].writeMask = 1u << j;
        copy.dst[0].dstModifier = 0;
        scmDeriveSrcImmediate(&copy, 0, 0);
        scmDeriveSrcHir(&copy, 1, pInst, 0);
        for (uint32_t& s : copy.src[1].swizzle) {
            s = component;
        }
        scmMirSourcePatch_exc(pCompiler, &copy, ppCursor);
        scm2OP_ALU_Sign_exc(pCompiler, &copy, EU_ISUB, ppCursor);
        copy.pred.flags |= SCM_PRED_NEGATED;
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
        copy.src[0] = copy.src[1];
        scmScalar_ALU_exc(pCompiler, &copy, EU_FMOV, ppCursor);
    }
    return 1;
}
