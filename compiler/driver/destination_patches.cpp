#include "compiler/driver/destination_patches.h"

#include <algorithm>
#include <iterator>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/mir_emitters.h"
#include "compiler/driver/source_patches.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/integer_arithmetic.h"
#include "compiler/lowering/indexable_temporaries.h"
#include "compiler/lowering/inputs.h"

namespace {

// The factors of the D3D9 result shifts, by the shift field's low three bits: ×2, ×4, ×8,
// then ÷8, ÷4, ÷2.
constexpr uint32_t kShiftFactors[8] = {0, 0x40000000, 0x40800000, 0x41000000, 0, 0x3E000000, 0x3E800000, 0x3F000000};
constexpr uint32_t kLastMultiplyingShift = 3;

// D3D9 opcodes the EU applies a ×2, ×4 or ×8 result shift to itself.
constexpr uint32_t kScalingOpcodes[] = {0, 1, 2, 3, 4, 5, 6, 10, 11, 14, 15, 19, 35};
// Opcodes whose saturated result must be clamped by a separate move.
constexpr uint32_t kSaturationRedirects[] = {10, 11, 164, 165, 179, 180};

// Redirect flag values: redirected, and redirected because the scale has to be applied
// by a multiply.
constexpr int kRedirected = 1;
constexpr int kScaleRedirect = 2;

bool present(const INSTR_DESCRIPTOR* pInst, uint32_t d) {
    return (pInst->instFlags & scmHirHasDst(d)) != 0;
}

uint32_t shiftCode(const VSDESTINATION_tag& dst) { return dst.shiftScale & 7; }
bool saturated(const VSDESTINATION_tag& dst) { return (dst.dstModifier & SCM_RESULT_SATURATE) != 0; }

// Fog and point size are written in x only.
void limitScalarOutputs(const INSTR_DESCRIPTOR* pInst, VSDESTINATION_tag& dst) {
    const SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const uint32_t major = scmShaderMajor(pInfo->shaderVersion);
    if (major <= 2 && dst.regType == SCM_HIR_RASTER_OUTPUT && (dst.regNum == 1 || dst.regNum == 2)) {
        dst.writeMask = 0x1;
    } else if (major >= 3 && dst.regType == SCM_HIR_TEXCOORD_OUTPUT && dst.regNum < SCM_OUTPUT_SLOTS &&
               pInfo->outputMap.entries[dst.regNum][0].usage == SCM_USAGE_POINT_SIZE) {
        dst.writeMask = 0x1;
    }
}

// Why destination d cannot be written as the worker writes it: 0, kRedirected or
// kScaleRedirect.
int redirectReason(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t d) {
    const VSDESTINATION_tag& dst = pInst->dst[d];
    const uint32_t code = shiftCode(dst);
    const bool model3OrLower = scmShaderMajor(pInst->owner->shaderVersion) <= 3;
    if (code > kLastMultiplyingShift ||
        (code != 0 && model3OrLower && !scmIsOneOf(pInst->opcode, kScalingOpcodes))) {
        return kScaleRedirect;
    }
    if (saturated(dst) && scmIsOneOf(pInst->opcode, kSaturationRedirects)) {
        return kRedirected;
    }
    return scmMirCheckInternalDependency_exc(pCompiler, pInst, d) ? kRedirected : 0;
}

// The relative index of destination 0 resolved when it is itself an x# element.
void resolveDestinationIndex(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    if (pInst->src[SCM_HIR_DST_INDEX_SLOT].regType == SCM_HIR_INDEXABLE_TEMP) {
        scmMirSrcDX10xSharpPatch_exc(pCompiler, pInst, SCM_HIR_DST_INDEX_SLOT, ppCursor);
    }
}

bool isXSharpWrite(const INSTR_DESCRIPTOR* pInst, uint32_t d) {
    return pInst->dst[d].regType == SCM_HIR_INDEXABLE_TEMP && pInst->opcode != SCM_OP_DX10_DCL_INDEXABLE_TEMP;
}

// An x# destination: arrays in registers are written in place, arrays in memory through
// a temporary.
int xSharpDestination(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, VSDESTINATION_tag& dst,
                      MIR_INST_EXC** ppCursor) {
    const XSHARP_INFO_EXC* pArray = scmXSharpOperandInfo_exc(pInst, dst.index0);
    if (!scmXSharpInRegisters_exc(pArray)) {
        return kRedirected;
    }
    if (dst.relative != 0) {
        resolveDestinationIndex(pCompiler, pInst, ppCursor);
    } else {
        dst.regType = SCM_HIR_XSHARP_ELEMENT;
        dst.index0 = pArray->key;
    }
    return 0;
}

// D3D10 opcodes whose output destination is written as it stands when outputs go through
// EMIT: 219, and 229 to 231.
constexpr uint32_t kOutputsInPlace[] = {219, 229, 230, 231};

bool outputThroughEmit(const INSTR_DESCRIPTOR* pInst, const VSDESTINATION_tag& dst) {
    return pInst->owner->programInfo->outputsThroughEmit != 0 && dst.regType == SCM_HIR_OUTPUT;
}

// The channels of a hull shader's fork or join phase output that leave through EMIT when
// they are written: all of them when the output is written through an index (the index
// reaches no register the phase's closing emission reads), else those of the phase's
// output index ranges, which that emission leaves out for the same reason.
uint32_t patchConstantsThroughEmit(const INSTR_DESCRIPTOR* pInst, const VSDESTINATION_tag& dst) {
    const uint32_t phase = scmHsPatchConstantPhase_exc(pInst->owner);
    if (phase == 0 || dst.regType != SCM_HIR_OUTPUT) {
        return 0;
    }
    const uint32_t ranged = dst.relative != 0 ? 0xF : scmHsRangedChannels(pInst->owner->programInfo, phase, dst.regNum);
    return dst.writeMask & ranged;
}

// The EMIT words' control immediate: the channel's bit and 0x10, with the output register
// in bits 10 and up when it is not relative, and a hull shader's patch constants in their
// group (bit 6); bit 5 stays clear.
constexpr uint32_t kEmitControlMark = 0x10, kEmitRegisterShift = 10, kEmitControlClear = 1u << 5;
constexpr uint32_t kEmitPatchConstantGroup = 0x40;

// The index of a relative output: the index record itself for output register 0, else
// IADD index + register into a temporary's x. The x# index is resolved first.
VSSOURCE_tag outputIndex(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t reg, bool* pOk,
                         MIR_INST_EXC** ppCursor) {
    resolveDestinationIndex(pCompiler, pInst, ppCursor);
    VSSOURCE_tag index = pInst->src[SCM_HIR_DST_INDEX_SLOT];
    std::fill(std::begin(index.swizzle), std::end(index.swizzle), index.swizzle[0]);
    if (reg == 0) {
        return index;
    }
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR add = *pInst;
    scmDerivePredicateCleared(&add);
    scmDeriveOperands(&add, SCM_OPERANDS_DS0S1);
    add.replicationCount = 0;
    scmDeriveDstTemp(&add, t, 0x1);
    add.src[0] = index;
    scmDeriveSrcImmediate(&add, 1, reg);
    *pOk = scmIaddWorker_exc(pCompiler, &add, ppCursor) != 0;
    VSSOURCE_tag sum{};
    sum.regType = SCM_HIR_TEMP;
    sum.regNum = t;
    return sum;
}

void redirect(INSTR_DESCRIPTOR* pInst, VSDESTINATION_tag& dst, VSDESTINATION_tag* pSaved) {
    *pSaved = dst;
    const uint32_t mask = dst.writeMask;
    dst = VSDESTINATION_tag{};
    dst.regType = SCM_HIR_TEMP;
    dst.regNum = scmNextTmpRegNo_exc(pInst->owner);
    dst.writeMask = mask;
}

// The write-back's scratch instruction: destination 0 the saved destination, source 0 the
// temporary read in place.
INSTR_DESCRIPTOR writeBack(const INSTR_DESCRIPTOR* pInst, const VSDESTINATION_tag& saved, uint32_t d,
                           uint32_t operands) {
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, operands);
    copy.dst[0] = saved;
    scmDeriveSrcTemp(&copy, 0, pInst->dst[d].regNum, SCM_SELECT_XYZW);
    return copy;
}

void scaleBack(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, const VSDESTINATION_tag& saved,
               uint32_t d, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR mul = writeBack(pInst, saved, d, SCM_OPERANDS_DS0S1);
    mul.dst[0].shiftScale = 0;
    scmDeriveSrcImmediate(&mul, 1, kShiftFactors[shiftCode(saved)]);
    scmMulWorker_exc(pCompiler, &mul, ppCursor);
}

void moveBack(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, const VSDESTINATION_tag& saved,
              uint32_t d, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR mov = writeBack(pInst, saved, d, SCM_OPERANDS_DS0);
    mov.opcode = SCM_OP_MOV;
    scmMovWorker_exc(pCompiler, &mov, ppCursor);
}

}  // namespace

int scmMirDestinationPrePatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, VSDESTINATION_tag* pSaved,
                                  int* pRedirected, MIR_INST_EXC** ppCursor) {
    // An x# array without descriptor is refused before anything is emitted for it.
    for (uint32_t d = 0; d < 2; ++d) {
        if (present(pInst, d) && isXSharpWrite(pInst, d) && scmXSharpOperandInfo_exc(pInst, pInst->dst[d].index0) == nullptr) {
            return 0;
        }
    }
    for (uint32_t d = 0; d < 2; ++d) {
        if (!present(pInst, d)) {
            continue;
        }
        VSDESTINATION_tag& dst = pInst->dst[d];
        limitScalarOutputs(pInst, dst);
        int reason = redirectReason(pCompiler, pInst, d);
        if (isXSharpWrite(pInst, d)) {
            reason = std::max(reason, xSharpDestination(pCompiler, pInst, dst, ppCursor));
        } else if (dst.relative != 0) {
            resolveDestinationIndex(pCompiler, pInst, ppCursor);
            reason = 0;
        }
        if ((outputThroughEmit(pInst, dst) || patchConstantsThroughEmit(pInst, dst) != 0) &&
            !scmIsOneOf(pInst->opcode, kOutputsInPlace)) {
            reason = kRedirected;
        }
        if (reason != 0) {
            redirect(pInst, dst, &pSaved[d]);
        }
        pRedirected[d] = reason;
    }
    return 1;
}

int scmMirDestinationPostPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, VSDESTINATION_tag* pSaved,
                                   int* pRedirected, MIR_INST_EXC** ppCursor) {
    for (uint32_t d = 0; d < 2; ++d) {
        if (pRedirected[d] == 0) {
            continue;
        }
        const VSDESTINATION_tag& saved = pSaved[d];
        if (saved.regType == SCM_HIR_INDEXABLE_TEMP) {
            return scmMirDestDX10xSharpPatch_exc(pCompiler, pInst, &pSaved[d], ppCursor);
        }
        if (outputThroughEmit(pInst, saved)) {
            return scmMirOutputPatch_exc(pCompiler, pInst, &pSaved[d], d, ppCursor);
        }
        const uint32_t emitted = patchConstantsThroughEmit(pInst, saved);
        if (emitted != 0) {
            if (!scmMirOutputPatch_exc(pCompiler, pInst, &pSaved[d], d, ppCursor)) {
                return 0;
            }
            if (saved.writeMask & ~emitted) {
                VSDESTINATION_tag rest = saved;
                rest.writeMask = saved.writeMask & ~emitted;
                moveBack(pCompiler, pInst, rest, d, ppCursor);
            }
            continue;
        }
        if (saved.relative != 0) {
            continue;
        }
        const uint32_t code = shiftCode(saved);
        if (code > kLastMultiplyingShift || (code != 0 && pRedirected[d] == kScaleRedirect)) {
            scaleBack(pCompiler, pInst, saved, d, ppCursor);
        } else {
            moveBack(pCompiler, pInst, saved, d, ppCursor);
        }
    }
    return 1;
}

int scmMirDestDX10xSharpPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, VSDESTINATION_tag* pSaved,
                                  MIR_INST_EXC** ppCursor) {
    XSHARP_INFO_EXC* pArray = scmXSharpOperandInfo_exc(pInst, pSaved->index0);
    if (pArray == nullptr) {
        return 0;
    }
    if (scmXSharpInRegisters_exc(pArray)) {
        return 1;
    }
    const uint32_t element = pSaved->regNum;
    const uint32_t address = 4 * (element + scmXSharpMemoryOffset_exc(pInst->owner, pArray));
    INSTR_DESCRIPTOR store = *pInst;
    scmDeriveOperands(&store, SCM_OPERANDS_DS0S1);
    scmDeriveSrcTemp(&store, 0, pInst->dst[0].regNum, SCM_SELECT_XYZW);
    scmDeriveSrcImmediate(&store, 1, address);
    const bool indexed = pSaved->relative != 0;
    if (indexed) {
        scmDeriveDstTemp(&store, scmCopyIndexToTemp_exc(pCompiler, pInst, SCM_HIR_DST_INDEX_SLOT, ppCursor),
                         pSaved->writeMask);
    } else {
        scmDeriveDstTemp(&store, 0, pSaved->writeMask);
        store.dst[0].regType = SCM_HIR_NULL;
    }
    MIR_INST_EXC* pFirst = *ppCursor;
    if (!scmITMSWorker_exc(pCompiler, &store, ppCursor)) {
        return 0;
    }
    if (indexed || element >= pArray->elementCount) {
        scmMarkEmitted_exc(pFirst, *ppCursor, SCM_MIRF_RC);
    }
    pSaved->relative = 0;
    return 1;
}

int scmMirOutputPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, VSDESTINATION_tag* pSaved,
                          uint32_t d, MIR_INST_EXC** ppCursor) {
    const bool relative = pSaved->relative != 0;
    bool ok = true;
    const VSSOURCE_tag index = relative ? outputIndex(pCompiler, pInst, pSaved->regNum, &ok, ppCursor) : VSSOURCE_tag{};
    if (!ok) {
        return 0;
    }
    const uint32_t patchConstants = patchConstantsThroughEmit(pInst, *pSaved);
    const bool throughEmit = pInst->owner->programInfo->outputsThroughEmit != 0;
    const uint32_t channels = throughEmit || patchConstants == 0 ? pSaved->writeMask : patchConstants;
    const uint32_t group = patchConstants != 0 ? kEmitPatchConstantGroup : 0;
    for (uint32_t j = 0; j < 4; ++j) {
        if (!(channels >> j & 1)) {
            continue;
        }
        // The emit sends the channel it reads: the temporary's lane j, as the first and
        // only channel of its emit-channel mask.
        INSTR_DESCRIPTOR emit = *pInst;
        scmDerivePredicateCleared(&emit);
        scmDeriveOperands(&emit, relative ? SCM_OPERANDS_DS0S1S2 : SCM_OPERANDS_DS0S1);
        scmDeriveDstTemp(&emit, 0, 0x1);
        scmDeriveSrcTemp(&emit, 0, pInst->dst[d].regNum, scmSelectAll(j).s);
        emit.srcChannelMask = 0x1;
        const uint32_t control =
            (1u << j | kEmitControlMark | group | (relative ? 0 : pSaved->regNum << kEmitRegisterShift)) &
            ~kEmitControlClear;
        scmDeriveSrcImmediate(&emit, 1, control);
        if (relative) {
            emit.src[2] = index;
        }
        const int emitted = relative ? scmDecodeHir_DS0S1S2_exc(&emit, EU_EMIT_IO, ppCursor)
                                     : scmDecodeHir_DS0S1_exc(&emit, EU_EMIT, ppCursor);
        if (!emitted) {
            return 0;
        }
    }
    return 1;
}

// Only x, y and z of the ID are loaded: the w channel would hold no shared-memory address.
int scmThreadGrpIDPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const SCM_PROGRAM_INFO_EXC* pProgram = pInst->owner->programInfo;
    INSTR_DESCRIPTOR copy = *pInst;
    scmDerivePredicateCleared(&copy);
    if (!pProgram->threadGroupIdInRegister) {
        return scmReadThreadGrpIDWords_exc(pCompiler, &copy, ppCursor);
    }
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    copy.dst[0].writeMask = 0x7;
    copy.replicationCount = 0;
    scmDeriveSrcTemp(&copy, 0, pProgram->threadGroupIdTemp, SCM_SELECT_XYZW);
    return scmFMovWorker_exc(pCompiler, &copy, ppCursor);
}
