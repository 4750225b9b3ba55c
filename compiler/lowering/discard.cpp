#include "compiler/lowering/discard.h"

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/input_patches.h"
#include "compiler/driver/mir_emitters.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/compare_select.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/integer_arithmetic.h"

namespace {

// Scratch predicates of the kill tests, channel w.
constexpr uint32_t kAllPass = 4101;
constexpr uint32_t kOnePass = 4102;
constexpr uint32_t kW = 0x8;
constexpr uint32_t kCompareEqual = 2;
constexpr uint32_t kCompareGreaterEqual = 3;
constexpr uint32_t kCompareNotEqual = 5;
constexpr uint32_t kDiscardNonZero = 0x380;  // control bits of discard_nz
constexpr uint32_t kEmitMaskControl = 48;
constexpr uint32_t kPs13 = 0x0103;

uint32_t modelOf(const INSTR_DESCRIPTOR* pInst) { return pInst->owner->shaderVersion & 0xFFFF; }

bool isPixelShader(const INSTR_DESCRIPTOR* pInst) {
    return scmShaderType(pInst->owner->shaderVersion) == SCM_SHADER_PIXEL;
}

// Destination 0 := predicate p, channel w.
void deriveDstPredicateW(INSTR_DESCRIPTOR* pCopy, uint32_t p) {
    scmDeriveDstTemp(pCopy, p, kW);
    pCopy->dst[0].regType = SCM_HIR_PREDICATE;
}

// dst := a and b, on predicates; `channel` the one written and read.
bool andPredicates(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t dst, uint32_t channel,
                   uint32_t b, uint32_t bChannel, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR both = *pInst;
    scmDerivePredicateCleared(&both);
    scmDeriveOperands(&both, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&both, dst, 1u << channel);
    both.dst[0].regType = SCM_HIR_PREDICATE;
    scmDeriveSrcRegister(&both, 0, SCM_HIR_PREDICATE, dst, scmSelectAll(channel).s);
    scmDeriveSrcRegister(&both, 1, SCM_HIR_PREDICATE, b, scmSelectAll(bChannel).s);
    return scmAndWorker_exc(pCompiler, &both, ppCursor) != 0;
}

// The active lanes lose those whose test predicate (channel w) is false; a pixel shader
// then reports the new mask.
bool killFailing(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t test,
                 MIR_INST_EXC** ppCursor) {
    if (!andPredicates(pCompiler, pInst, SCM_ACTIVE_LANES_HIR, 0, test, 3, ppCursor)) {
        return false;
    }
    if (!isPixelShader(pInst)) {
        return true;
    }
    INSTR_DESCRIPTOR report = *pInst;
    scmDerivePredicateCleared(&report);
    scmDeriveSrcRegister(&report, 0, SCM_HIR_PREDICATE, SCM_ACTIVE_LANES_HIR, scmSelectAll(0).s);
    return scmEmitMskWorker_exc(pCompiler, &report, ppCursor) != 0;
}

// The components texkill tests and the register it reads them from: the texture
// coordinates of the same number up to ps_1_3, x to z of the operand in ps_1_4, the
// operand's write mask from ps_2_0 on.
struct KillOperand {
    uint32_t regType;
    uint32_t mask;
};

KillOperand killOperand(const INSTR_DESCRIPTOR* pInst) {
    const uint32_t model = modelOf(pInst);
    if (model <= kPs13) {
        return {SCM_HIR_TEXTURE_INPUT, 0x7};
    }
    if (scmShaderMajor(pInst->owner->shaderVersion) == 1) {
        return {pInst->dst[0].regType, 0x7};
    }
    return {pInst->dst[0].regType, pInst->dst[0].writeMask & 0xF};
}

// into.w := (R.j >= 0).
bool componentAtLeastZero(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, KillOperand operand,
                          uint32_t j, uint32_t into, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR test = *pInst;
    scmDerivePredicateCleared(&test);
    scmDeriveOperands(&test, SCM_OPERANDS_DS0S1);
    deriveDstPredicateW(&test, into);
    scmDeriveSrcRegister(&test, 0, operand.regType, pInst->dst[0].regNum, scmSelectAll(j).s);
    test.src[0].index0 = pInst->dst[0].index0;
    // The operand is the destination, which the lowering's source patches never see: an
    // input (a coordinate set, t# or v#) is loaded here.
    if (!scmMirInputPatch_exc(pCompiler, &test, 0, ppCursor)) {
        return false;
    }
    scmDeriveSrcImmediate(&test, 1, 0);
    test.controls = kCompareGreaterEqual;
    return scmSetpWorker_exc(pCompiler, &test, ppCursor) != 0;
}

}  // namespace

int scmTexkill_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    if (modelOf(pInst) <= kPs13 && pInst->dst[0].regType != SCM_HIR_TEXTURE) {
        return 0;
    }
    pInst->owner->headerFlags |= SCM_HDR_TEXKILL_USED;
    return 1;
}

int scmTexkillWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const KillOperand operand = killOperand(pInst);
    bool first = true;
    for (uint32_t j = 0; j < 4; ++j) {
        if (!(operand.mask & 1u << j)) {
            continue;
        }
        const uint32_t into = first ? kAllPass : kOnePass;
        if (!componentAtLeastZero(pCompiler, pInst, operand, j, into, ppCursor) ||
            (!first && !andPredicates(pCompiler, pInst, kAllPass, 3, kOnePass, 3, ppCursor))) {
            return 0;
        }
        first = false;
    }
    return killFailing(pCompiler, pInst, kAllPass, ppCursor) ? 1 : 0;
}

int scmDiscard_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*) { return 1; }

// The test predicate is true for the lanes that survive.
int scmDiscardWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    pInst->owner->headerFlags |= SCM_HDR_DISCARD_USED;
    INSTR_DESCRIPTOR test = *pInst;
    scmDerivePredicateCleared(&test);
    scmDeriveOperands(&test, SCM_OPERANDS_DS0S1);
    deriveDstPredicateW(&test, kOnePass);
    scmDeriveSrcImmediate(&test, 1, 0);
    test.controls = (pInst->controls & kDiscardNonZero) ? kCompareEqual : kCompareNotEqual;
    if (!scm2OP_ALU_exc(pCompiler, &test, EU_ICMPI, ppCursor)) {
        return 0;
    }
    return killFailing(pCompiler, pInst, kOnePass, ppCursor) ? 1 : 0;
}

int scmEmitMskWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR emit = *pInst;
    scmDeriveOperands(&emit, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&emit, 0, 0x1);
    scmDeriveSrcImmediate(&emit, 1, kEmitMaskControl);
    emit.srcChannelMask = 1;
    MIR_INST_EXC* pMir = *ppCursor;
    if (!scmDecodeHir_DS0S1_exc(&emit, EU_EMITMSK, ppCursor)) {
        return 0;
    }
    scmSetMirFlag(pMir, SCM_MIRF_READS_ACTIVE_LANES, true);
    ++pInst->owner->emitMask;
    return 1;
}
