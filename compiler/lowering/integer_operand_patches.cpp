#include "compiler/lowering/integer_operand_patches.h"

#include <initializer_list>
#include <utility>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/source_patches.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/operand_queries.h"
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

// t := |source k| on all four channels. The absolute value is taken of the integer the
// source holds: the modifier that asked for it does not travel into the compare and the
// moves, where the EU would apply it as a float modifier.
void absoluteInto(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t k, INSTR_DESCRIPTOR* pCopy,
                  uint32_t t, MIR_INST_EXC** ppCursor) {
    scmDeriveDstTemp(pCopy, t, SCM_WRITE_XYZW);
    scmDeriveSrcHir(pCopy, 0, pInst, k);
    pCopy->src[0].srcModifier = 0;
    scmIntegerAbsWorker_exc(pCompiler, pCopy, ppCursor);
}

void readTemp(INSTR_DESCRIPTOR* pInst, uint32_t k, uint32_t t) { scmDeriveSrcTemp(pInst, k, t, SCM_SELECT_XYZW); }

constexpr uint32_t kSigned = 1, kUnsigned = 0;
constexpr uint32_t kShiftCountMask = 0x1F;
// Register types of the constant files: float, integer and boolean constants, constant
// buffers and the immediate constant buffer.
constexpr uint32_t kConstantFiles[] = {SCM_HIR_FLOAT_CONST, SCM_HIR_INT_CONST, SCM_HIR_BOOL_CONST,
                                       SCM_HIR_CONST_BUFFER, SCM_HIR_IMM_CONST_BUFFER};
// Source-1 modifiers the exchange leaves alone (6, complement) or refuses (10, divide by w).
constexpr uint32_t kComplement = 6, kDivideByW = 10;

// The modifier patch of the sources listed, in order.
void patchModifiers(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                    std::initializer_list<uint32_t> sources, uint32_t signedForm) {
    for (uint32_t k : sources) {
        scmGeneralPatchForIntegerOperation_exc(pCompiler, pInst, ppCursor, k, signedForm);
    }
}

// The one value source k selects in every written channel when it is an immediate that
// fits 16 bits; false otherwise (also with nothing written).
bool uniformSmallImmediate(const INSTR_DESCRIPTOR* pInst, uint32_t k, uint32_t signedForm, uint32_t* pValue) {
    const VSSOURCE_tag& src = pInst->src[k];
    const uint32_t mask = pInst->dst[0].writeMask & SCM_WRITE_XYZW;
    if (src.regType != SCM_HIR_IMMEDIATE || mask == 0) {
        return false;
    }
    bool first = true;
    for (uint32_t j = 0; j < 4; ++j) {
        if (!((mask >> j) & 1)) {
            continue;
        }
        const uint32_t v = src.srcValue[src.swizzle[j] & 3];
        if (!scmCanConvToInt16_exc(v, signedForm) || (!first && v != *pValue)) {
            return false;
        }
        *pValue = v;
        first = false;
    }
    return true;
}

void normaliseImmediate(VSSOURCE_tag& src, uint32_t value) {
    src.srcValue[0] = value;
    for (uint32_t& s : src.swizzle) {
        s = 0;
    }
}

// The patch of a shift: modifiers, the counts of source 1 taken modulo 32, then source 1
// kept as a small immediate (unsigned range, never exchanged).
int patchShift(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
               uint32_t signedForm) {
    patchModifiers(pCompiler, pInst, ppCursor, {0, 1}, signedForm);
    for (uint32_t& v : pInst->src[1].srcValue) {
        v &= kShiftCountMask;
    }
    scmGeneralPatchForIntegerImmSrc_exc(pInst, 0, kUnsigned);
    return 1;
}

int patchWithImmediates(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                        uint32_t immediateRange) {
    patchModifiers(pCompiler, pInst, ppCursor, {0, 1}, kSigned);
    scmGeneralPatchForIntegerImmSrc_exc(pInst, 1, immediateRange);
    return 1;
}

bool isConstantFile(uint32_t regType) {
    for (uint32_t t : kConstantFiles) {
        if (t == regType) {
            return true;
        }
    }
    return false;
}

bool relative(const VSSOURCE_tag& src) { return (src.addrFlags & SCM_SRC_REL_CLEARED) != 0; }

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

int scmCanConvToInt16_exc(uint32_t value, uint32_t signedForm) {
    if (signedForm) {
        const auto v = static_cast<int32_t>(value);
        return v >= -32768 && v <= 32767 ? 1 : 0;
    }
    return value <= 0xFFFF ? 1 : 0;
}

void scmGeneralPatchForIntegerImmSrc_exc(INSTR_DESCRIPTOR* pInst, uint32_t commutative, uint32_t signedForm) {
    uint32_t v0 = 0, v1 = 0;
    const bool small0 = uniformSmallImmediate(pInst, 0, signedForm, &v0);
    const bool small1 = uniformSmallImmediate(pInst, 1, signedForm, &v1);
    if (small0) {
        normaliseImmediate(pInst->src[0], v0);
    }
    if (small1) {
        normaliseImmediate(pInst->src[1], v1);
    }
    if (small1) {
        pInst->src[1].immFlags |= SCM_IMM_KEEP;
    } else if (small0 && commutative) {
        std::swap(pInst->src[0], pInst->src[1]);
        pInst->src[1].immFlags |= SCM_IMM_KEEP;
    }
}

// ---- the patches of the integer rows -----------------------------------------------------

// umad leaves its addend (source 2) with its modifier.
SCM_MODIFIER_PATCH(scmImadPatch_exc, kSigned, 0, 1, 2)
SCM_MODIFIER_PATCH(scmUmadPatch_exc, kUnsigned, 0, 1)
SCM_MODIFIER_PATCH(scmImulPatch_exc, kSigned, 0, 1)
SCM_MODIFIER_PATCH(scmUmulPatch_exc, kUnsigned, 0, 1)
SCM_MODIFIER_PATCH(scmInegPatch_exc, kSigned, 0)
SCM_MODIFIER_PATCH(scmUdivPatch_exc, kUnsigned, 0, 1)
SCM_MODIFIER_PATCH(scmIdivPatch_exc, kSigned, 0, 1)
SCM_MODIFIER_PATCH(scmUaddcPatch_exc, kUnsigned, 0, 1)
SCM_MODIFIER_PATCH(scmUsubbPatch_exc, kUnsigned, 0, 1)

// Modifiers, then a small immediate kept; umin and umax patch their modifiers as signed
// values, their immediates keep the unsigned range.
#define SCM_IMMEDIATE_PATCH(name, immediateRange)                                                  \
    int name(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) { \
        return patchWithImmediates(pCompiler, pInst, ppCursor, immediateRange);                    \
    }
SCM_IMMEDIATE_PATCH(scmIaddPatch_exc, kSigned)
SCM_IMMEDIATE_PATCH(scmIminPatch_exc, kSigned)
SCM_IMMEDIATE_PATCH(scmImaxPatch_exc, kSigned)
SCM_IMMEDIATE_PATCH(scmUminPatch_exc, kUnsigned)
SCM_IMMEDIATE_PATCH(scmUmaxPatch_exc, kUnsigned)

#define SCM_SHIFT_PATCH(name, signedForm)                                                          \
    int name(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) { \
        return patchShift(pCompiler, pInst, ppCursor, signedForm);                                 \
    }
SCM_SHIFT_PATCH(scmIshlPatch_exc, kSigned)
SCM_SHIFT_PATCH(scmIshrPatch_exc, kSigned)
SCM_SHIFT_PATCH(scmUshrPatch_exc, kUnsigned)

int scmNotPatch_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    scmDeriveSrcRegister(pInst, 1, SCM_HIR_IMMEDIATE, 0, scmSelectAll(0).s);
    return 1;
}

int scmNegExPatchDS0S1_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    const VSSOURCE_tag& s0 = pInst->src[0];
    const VSSOURCE_tag& s1 = pInst->src[1];
    if (!isConstantFile(s0.regType) || relative(s0) || relative(s1)) {
        return 1;
    }
    if (s1.srcModifier == kDivideByW) {
        return 0;
    }
    if (s1.srcModifier == kComplement) {
        return 1;
    }
    std::swap(pInst->src[0], pInst->src[1]);
    pInst->src[0].srcModifier = scmNegateModifier_exc(pInst->src[0].srcModifier);
    return 1;
}
