#include "compiler/lowering/texture_operations.h"

#include "compiler/driver/compile_records.h"
#include "compiler/driver/input_patches.h"
#include "compiler/driver/source_patches.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/flow_control.h"
#include "compiler/lowering/float_expansions.h"

namespace {

constexpr uint32_t kOne = 0x3F800000;
constexpr uint32_t kDp3 = 8, kIfc = 41;
constexpr uint32_t kCompareEqual = 2;
// texdepth reads its z/w pair from r5.
constexpr uint32_t kDepthPairRegister = 5;
// Version words: pixel shaders 1.3 (the last to name texture stages by their texture
// register), 1.4, and 2.0.
constexpr uint32_t kPs13 = 0xFFFF0103, kPs14 = 0xFFFF0104, kPs20 = 0xFFFF0200, kPs30 = 0xFFFF0300;
constexpr uint32_t kPixelShaders = 0xFFFF0000;

uint32_t versionOf(const INSTR_DESCRIPTOR* pInst) { return pInst->owner->shaderVersion; }
bool isPixelShader(uint32_t version) { return (version & 0xFFFF0000) == kPixelShaders; }
bool isPs1Stage(uint32_t version) { return isPixelShader(version) && version <= kPs13; }

bool isTexture(uint32_t regType) { return regType == SCM_HIR_TEXTURE; }
bool isTemp(uint32_t regType) { return regType == SCM_HIR_TEMP; }
bool isSampler(uint32_t regType) { return regType == SCM_HIR_SAMPLER; }
// Register types 0 to 3: temporary, input, constant, texture.
bool isPlainRegister(uint32_t regType) { return regType <= SCM_HIR_TEXTURE; }

// The texture-coordinate input t(k), read with identity selectors, loaded into MIR by the
// input patch: the derived instruction's source `k`.
int deriveTexCoordSource(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pCopy, uint32_t source, uint32_t k,
                         MIR_INST_EXC** ppCursor) {
    scmDeriveSrcRegister(pCopy, source, SCM_HIR_TEXTURE_INPUT, k, SCM_SELECT_XYZW);
    return scmMirInputPatch_exc(pCompiler, pCopy, source, ppCursor);
}

// dst.(mask) = DP3(t(k), source), with the result modifier.
int dotRow(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, const VSDESTINATION_tag& dst, uint32_t k,
           const VSSOURCE_tag& source, bool patched, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR row = *pInst;
    row.opcode = kDp3;
    scmDeriveOperands(&row, SCM_OPERANDS_DS0S1);
    row.dst[0] = dst;
    row.src[1] = source;
    if (!deriveTexCoordSource(pCompiler, &row, 0, k, ppCursor)) {
        return 0;
    }
    if (patched) {
        scmMirSourcePatch_exc(pCompiler, &row, ppCursor);
    }
    return scmDp3Worker_exc(pCompiler, &row, ppCursor);
}

// Source k := `source` reading, in every lane, the component its selector of channel c names.
void deriveSrcChannel(INSTR_DESCRIPTOR* pCopy, uint32_t k, const VSSOURCE_tag& source, uint32_t c) {
    pCopy->src[k] = source;
    for (uint32_t& s : pCopy->src[k].swizzle) {
        s = source.swizzle[c];
    }
}

SCM_PROGRAM_INFO_EXC* programOf(const INSTR_DESCRIPTOR* pInst) { return pInst->owner->programInfo; }

// Appends source 0 to the pad list; a third row before its matrix instruction is refused.
int appendPadRow(const INSTR_DESCRIPTOR* pInst) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    if (pProgram->padCount >= SCM_PAD_ROWS) {
        return 0;
    }
    pProgram->padRows[pProgram->padCount++] = pInst->src[0];
    return 1;
}

// The matrix instruction has read its rows: the list starts again.
void resetPadList(const INSTR_DESCRIPTOR* pInst) { programOf(pInst)->padCount = 0; }

// A matrix instruction needs its pad rows: two for 3 x 3, one for 3 x 2.
bool padRowsPresent(const INSTR_DESCRIPTOR* pInst, uint32_t rows) { return programOf(pInst)->padCount == rows - 1; }

}  // namespace

// ---- validators ----------------------------------------------------------------------------

int scmTexValidation_exc(const INSTR_DESCRIPTOR* pInst, uint32_t lowestMinor, uint32_t highestMinor) {
    const uint32_t version = versionOf(pInst);
    const uint32_t lowest = kPixelShaders | 0x100 | lowestMinor, highest = kPixelShaders | 0x100 | highestMinor;
    return version >= lowest && version <= highest && isTexture(pInst->src[0].regType) &&
                   isTexture(pInst->dst[0].regType) && pInst->src[0].regNum < pInst->dst[0].regNum
               ? 1
               : 0;
}

int scmTexcoord_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    const uint32_t version = versionOf(pInst);
    if (version <= kPs13) {
        return isTexture(pInst->dst[0].regType) ? 1 : 0;
    }
    if (version == kPs14) {
        return isTemp(pInst->dst[0].regType) && isTexture(pInst->src[0].regType) ? 1 : 0;
    }
    return 1;
}

int scmTex_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    const uint32_t version = versionOf(pInst);
    const uint32_t src0 = pInst->src[0].regType;
    if (!isPixelShader(version)) {
        return isTexture(pInst->dst[0].regType) ? 1 : 0;
    }
    if (version <= kPs13) {
        return isTexture(pInst->dst[0].regType) ? 1 : 0;
    }
    if (version == kPs14) {
        return isTemp(pInst->dst[0].regType) && (isTemp(src0) || isTexture(src0)) ? 1 : 0;
    }
    if (version < kPs30) {
        return (isTemp(src0) || isTexture(src0)) && isSampler(pInst->src[1].regType) ? 1 : 0;
    }
    const bool coordinates = isTemp(src0) || src0 == SCM_HIR_INPUT || src0 == SCM_HIR_FLOAT_CONST;
    return coordinates && isSampler(pInst->src[1].regType) ? 1 : 0;
}

int scmTexbemShared_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) { return scmTexValidation_exc(pInst, 0, 3); }
int scmTexbem_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst) {
    return scmTexbemShared_exc(pCompiler, pInst);
}
int scmTexbeml_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst) {
    return scmTexbemShared_exc(pCompiler, pInst);
}

#define SCM_TEX_VALIDATOR(name, lowest, highest) \
    int name(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) { return scmTexValidation_exc(pInst, lowest, highest); }
SCM_TEX_VALIDATOR(scmTexreg2ar_exc, 0, 3)
SCM_TEX_VALIDATOR(scmTesreg2gb_exc, 0, 3)
SCM_TEX_VALIDATOR(scmTexm3x2pad_exc, 0, 3)
SCM_TEX_VALIDATOR(scmTexm3x2tex_exc, 0, 3)
SCM_TEX_VALIDATOR(scmTex3x3pad_exc, 0, 3)
SCM_TEX_VALIDATOR(scmTex3x3tex_exc, 0, 3)
SCM_TEX_VALIDATOR(scmTexm3x3vspec_exc, 0, 3)
SCM_TEX_VALIDATOR(scmTexreg2rgb_exc, 2, 3)
SCM_TEX_VALIDATOR(scmTexdp3tex_exc, 2, 3)
SCM_TEX_VALIDATOR(scmTexdp3_exc, 2, 3)
SCM_TEX_VALIDATOR(scmTexm3x3_exc, 2, 3)
SCM_TEX_VALIDATOR(scmTexm3x2depth_exc, 3, 3)

int scmTexm3x3spec_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    return pInst->src[1].regType == SCM_HIR_FLOAT_CONST ? scmTexValidation_exc(pInst, 0, 3) : 0;
}

int scmTexdepth_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    return versionOf(pInst) == kPs14 && isTemp(pInst->dst[0].regType) ? 1 : 0;
}

int scmTexldd_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    return isPlainRegister(pInst->src[0].regType) && isSampler(pInst->src[1].regType) &&
                   isPlainRegister(pInst->src[2].regType) && isPlainRegister(pInst->src[3].regType)
               ? 1
               : 0;
}

int scmTexldl_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    return isPlainRegister(pInst->src[0].regType) && isSampler(pInst->src[1].regType) ? 1 : 0;
}

int scmTexldlc_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst) { return scmTexldl_exc(pCompiler, pInst); }

int scmTexc_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    return isPlainRegister(pInst->src[0].regType) ? 1 : 0;
}

// ---- patch ---------------------------------------------------------------------------------

int scmTexlddPatch_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    pInst->src[2].immFlags |= SCM_SRC_NATIVE_ABSOLUTE;
    return 1;
}

// ---- shared routines -----------------------------------------------------------------------

int scmTexm3xNsetup_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                        uint32_t dstType, uint32_t dstNum, uint32_t resultModifier, uint32_t n,
                        const VSSOURCE_tag& source, uint32_t rows) {
    const SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    VSDESTINATION_tag dst = pInst->dst[0];
    dst.regType = dstType;
    dst.regNum = dstNum;
    dst.index0 = 0;
    dst.relative = 0;
    dst.dstModifier = resultModifier;
    for (uint32_t k = 0; k < rows; ++k) {
        dst.writeMask = 1u << k;
        const bool last = k == rows - 1;
        const bool patched = last && rows == 2;
        if (!dotRow(pCompiler, pInst, dst, n + 1 + k - rows, last ? source : pProgram->padRows[k], patched, ppCursor)) {
            return 0;
        }
    }
    return 1;
}

int scmTexDepthSetup_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                         const VSSOURCE_tag& source, uint32_t resultModifier) {
    constexpr uint32_t kX = 0, kY = 1, kZ = 2;
    pInst->owner->headerFlags |= SCM_HDR_DEPTH_WRITTEN;
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR copy = *pInst;
    copy.opcode = kIfc;
    copy.controls = kCompareEqual;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    deriveSrcChannel(&copy, 0, source, kY);
    scmDeriveSrcImmediate(&copy, 1, 0);
    if (!scmIfCWorker_exc(pCompiler, &copy, ppCursor)) {
        return 0;
    }
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&copy, 0, 0x1);
    copy.dst[0].regType = SCM_HIR_DEPTH_OUTPUT;
    scmDeriveSrcImmediate(&copy, 0, kOne);
    scmMovImmWorker_exc(pCompiler, &copy, ppCursor);
    scmElseWorker_exc(pCompiler, &copy, ppCursor);

    INSTR_DESCRIPTOR reciprocal = copy;
    scmDeriveDstTemp(&reciprocal, t, 1u << kZ);
    deriveSrcChannel(&reciprocal, 0, source, kY);
    scmRcpWorker_exc(pCompiler, &reciprocal, ppCursor);

    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    copy.dst[0].dstModifier = resultModifier;
    deriveSrcChannel(&copy, 0, source, kX);
    scmDeriveSrcTemp(&copy, 1, t, scmSelectAll(kZ).s);
    scmMulWorker_exc(pCompiler, &copy, ppCursor);
    return scmEndIfWorker_exc(pCompiler, &copy, ppCursor);
}

// ---- workers -------------------------------------------------------------------------------

// Pixel shaders 1.0 to 1.3: the coordinate set of the destination's number clamped to 0..1;
// 1.4 (texcrd): a move of the instruction as decoded; later models: nothing.
int scmTexcoordWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t version = versionOf(pInst);
    if (version == kPs14) {
        return scmMovWorker_exc(pCompiler, pInst, ppCursor);
    }
    if (version >= kPs20 || !isPixelShader(version)) {
        return 1;
    }
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    copy.dst[0].dstModifier |= SCM_RESULT_SATURATE;
    if (!deriveTexCoordSource(pCompiler, &copy, 0, pInst->dst[0].regNum, ppCursor)) {
        return 0;
    }
    scmDeriveSrcImmediate(&copy, 1, 0);
    scmAddWorker_exc(pCompiler, &copy, ppCursor);
    return 1;
}

int scmTexm3x2padWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    return appendPadRow(pInst);
}

int scmTex3x3padWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    return appendPadRow(pInst);
}

// The 3 x 3 matrix into the destination itself, and 1.0 into its w.
int scmTexm3x3Worker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const VSDESTINATION_tag& dst = pInst->dst[0];
    if (!padRowsPresent(pInst, 3) || !scmTexm3xNsetup_exc(pCompiler, pInst, ppCursor, dst.regType, dst.regNum,
                                                           dst.dstModifier, dst.regNum, pInst->src[0], 3)) {
        return 0;
    }
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    copy.dst[0].writeMask = 0x8;
    scmDeriveSrcImmediate(&copy, 0, kOne);
    scmMovImmWorker_exc(pCompiler, &copy, ppCursor);
    resetPadList(pInst);
    return 1;
}

// dst.xyzw = DP3(t(n), source 0), n the destination's number.
int scmTexdp3Worker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    VSDESTINATION_tag dst = pInst->dst[0];
    dst.writeMask = SCM_WRITE_XYZW;
    dotRow(pCompiler, pInst, dst, dst.regNum, pInst->src[0], false, ppCursor);
    return 1;
}

// Depth from r5's z/w pair.
int scmTexdepthWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR pair = *pInst;
    scmDeriveSrcTemp(&pair, 0, kDepthPairRegister, SCM_SELECT_XYZW);
    return scmTexDepthSetup_exc(pCompiler, pInst, ppCursor, pair.src[0], pInst->dst[0].dstModifier);
}

// The 3 x 2 matrix into a temporary, whose x and y are the z/w pair of the depth.
int scmTexm3x2depthWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const VSDESTINATION_tag& dst = pInst->dst[0];
    const uint32_t a = scmNextTmpRegNo_exc(pInst->owner);
    if (!padRowsPresent(pInst, 2) || !scmTexm3xNsetup_exc(pCompiler, pInst, ppCursor, SCM_HIR_TEMP, a,
                                                           dst.dstModifier, dst.regNum, pInst->src[0], 2)) {
        return 0;
    }
    INSTR_DESCRIPTOR pair = *pInst;
    scmDeriveSrcTemp(&pair, 0, a, SCM_SELECT_XYZW);
    const int result = scmTexDepthSetup_exc(pCompiler, pInst, ppCursor, pair.src[0], dst.dstModifier);
    resetPadList(pInst);
    return result;
}
