/*
 * Emits float or integer compares and the selects that read their outcome. scmCompareWorkerEx_exc
 * loads its two result patterns into temporaries, then for each written channel compares into one
 * lane of SCM_SELECT_PREDICATE and picks a pattern by that lane. The opcode left in an instruction
 * decides the type of compare, so a derived copy has to keep or be given an opcode of the right
 * type.
 */
#include "compiler/lowering/compare_select.h"

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/derived_instructions.h"

namespace {

enum class Compare { Float, SignedInteger, UnsignedInteger };

// The compare a source opcode asks for in shaders of major version 4 and above.
Compare compareOf(uint32_t opcode) {
    // Signedness matters for order: 0xFFFFFFFF is below 0 for ilt but above it for ult. An opcode
    // that is neither listed nor in the atomic range gets the float compare.
    switch (opcode) {
    case 160:  // ieq
    case 161:  // ige
    case 162:  // ilt
    case 164:  // imax
    case 165:  // imin
    case 167:  // ine
        return Compare::SignedInteger;
    case SCM_OP_DX10_MOVC:
    case 189:  // resinfo
    case 207:  // ult
    case 208:  // uge
    case 211:  // umax
    case 212:  // umin
    case SCM_OP_DX10_SWAPC:
        return Compare::UnsignedInteger;
    default:
        return opcode >= SCM_OP_DX11_IMM_ATOMIC_FIRST && opcode <= SCM_OP_DX11_IMM_ATOMIC_LAST
                   ? Compare::UnsignedInteger
                   : Compare::Float;
    }
}

// Destination 0 := the select predicate, channel c.
void deriveDstSelectPredicate(INSTR_DESCRIPTOR* pCopy, uint32_t c) {
    // The register type is overwritten after the temporary form has been derived; in the other
    // order the destination would end up a temporary.
    scmDeriveDstTemp(pCopy, SCM_SELECT_PREDICATE, 1u << c);
    pCopy->dst[0].regType = SCM_HIR_PREDICATE;
}

// A MOVIMM of the value into channel x of a fresh temporary, which it returns.
uint32_t immediateInTemp(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t value,
                         MIR_INST_EXC** ppCursor) {
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR copy = *pInst;
    // The constant is loaded regardless of the predicate the instruction itself runs under.
    scmDerivePredicateCleared(&copy);
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&copy, t, 1);
    scmDeriveSrcImmediate(&copy, 0, value);
    scmMovImmWorker_exc(pCompiler, &copy, ppCursor);
    return t;
}

}  // namespace

int scmSetpWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // Below major version 4 the opcode is not consulted and every compare is a float compare.
    const Compare compare =
        scmShaderMajor(pInst->owner->shaderVersion) >= 4 ? compareOf(pInst->opcode) : Compare::Float;
    switch (compare) {
    case Compare::SignedInteger: return scm2OP_ALU_Sign_exc(pCompiler, pInst, EU_ICMP, ppCursor);
    case Compare::UnsignedInteger: return scm2OP_ALU_exc(pCompiler, pInst, EU_ICMP, ppCursor);
    default: return scm2OP_ALU_exc(pCompiler, pInst, EU_FCMP, ppCursor);
    }
}

int scmSelWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR copy = *pInst;
    // SEL runs without saturation; the move at the end applies it to the finished result.
    copy.dst[0].dstModifier &= ~SCM_RESULT_SATURATE;
    if (!scm3OP_ALU_exc(pCompiler, &copy, EU_SEL, ppCursor)) {
        return 0;
    }
    if (!(pInst->dst[0].dstModifier & SCM_RESULT_SATURATE)) {
        return 1;
    }
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    copy.dst[0].dstModifier = pInst->dst[0].dstModifier;
    // Identity selectors make each written channel read itself, so the move changes nothing but
    // the saturation.
    scmDeriveSrcRegister(&copy, 0, pInst->dst[0].regType, pInst->dst[0].regNum, SCM_SELECT_XYZW);
    return scmMovWorker_exc(pCompiler, &copy, ppCursor);
}

int scmCompareWorkerEx_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                           uint32_t kind, uint32_t trueValue, uint32_t falseValue) {
    const uint32_t t = immediateInTemp(pCompiler, pInst, trueValue, ppCursor);
    const uint32_t f = immediateInTemp(pCompiler, pInst, falseValue, ppCursor);
    // An empty write mask returns this 1; otherwise the status of the last select is returned.
    int selected = 1;
    for (uint32_t j = 0; j < 4; ++j) {
        if (!((pInst->dst[0].writeMask >> j) & 1)) {
            continue;
        }
        INSTR_DESCRIPTOR copy = *pInst;
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
        deriveDstSelectPredicate(&copy, j);
        scmDeriveSrcComponentFixed(&copy, 0, pInst, 0, j);
        scmDeriveSrcComponentFixed(&copy, 1, pInst, 1, j);
        copy.controls = kind;
        scmSetpWorker_exc(pCompiler, &copy, ppCursor);
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1S2);
        scmDeriveDstHir(&copy, pInst);
        copy.dst[0].writeMask = 1u << j;
        // Without a modifier the patterns arrive bit for bit, and scmSelWorker_exc stops after the
        // SEL.
        copy.dst[0].dstModifier = 0;
        scmDeriveSrcTemp(&copy, 0, t, scmSelectAll(0).s);
        scmDeriveSrcTemp(&copy, 1, f, scmSelectAll(0).s);
        // Lane j was written by the compare just above, so each select must directly follow its
        // own channel's compare in this loop.
        scmDeriveSrcRegister(&copy, 2, SCM_HIR_PREDICATE, SCM_SELECT_PREDICATE, scmSelectAll(j).s);
        selected = scmSelWorker_exc(pCompiler, &copy, ppCursor);
    }
    return selected;
}
