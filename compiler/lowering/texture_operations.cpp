/*
 * Checks and lowers the texture instructions of Direct3D 9 shaders: validators test the shader
 * version and the operands' register types, and workers emit the MIR. The workers build their
 * steps on copies of the decoded instruction, handing them to the arithmetic and if workers, or to
 * scmTextureRead_exc as a request with coordinates in source 0, texture and sampler in sources 1
 * and 2, and LOD, bias, compare reference or gradients from source 3 on. The matrix instructions
 * span several instructions: each pad leaves its source in a list in the program info, and the
 * closing instruction checks the count, reads the rows and empties the list. So pads must be
 * lowered before the instruction that uses them, and the list must be empty again before the next
 * matrix starts.
 */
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
#include "compiler/lowering/sample_construction.h"
#include "compiler/driver/eu_opcode_table.h"

namespace {

// The bits of the float 1.0, since immediates are passed as raw 32-bit words.
constexpr uint32_t kOne = 0x3F800000;
// D3D9 opcode numbers for dp3 and ifc, written into copies that no longer stand for the
// instruction they were taken from.
constexpr uint32_t kDp3 = 8, kIfc = 41;
// The D3D9 comparison code for "equal", which an ifc carries in its specific control.
constexpr uint32_t kCompareEqual = 2;
// texdepth reads its z/w pair from r5.
constexpr uint32_t kDepthPairRegister = 5;
// Version words: pixel shaders 1.3 (the last to name texture stages by their texture
// register), 1.4, and 2.0.
constexpr uint32_t kPs13 = 0xFFFF0103, kPs14 = 0xFFFF0104, kPs20 = 0xFFFF0200, kPs30 = 0xFFFF0300;
// The upper half of a pixel shader's version word; the lower half holds major and minor version,
// so 1.4 is 0xFFFF0104.
constexpr uint32_t kPixelShaders = 0xFFFF0000;
// The device whose D3D9 sampling below shader model 3 honours the write mask and the
// sampler's swizzle.
constexpr uint32_t kVideoDevice = 0x40000;
// Specific control of a biased texld or texc.
constexpr uint32_t kBiased = 2;
// The bump-environment data of texture stage n: the 2 x 2 matrix in c[226 + n], the
// luminance scale and offset in c[234 + n].
constexpr uint32_t kBumpMatrixBase = 226, kBumpLuminanceBase = 234;
// Component numbers, used both as swizzle selectors and as bit positions in write masks: 1u << kZ
// is the mask 0x4.
constexpr uint32_t kX = 0, kY = 1, kZ = 2, kW = 3;

uint32_t versionOf(const INSTR_DESCRIPTOR* pInst) { return pInst->owner->shaderVersion; }
bool isPixelShader(uint32_t version) { return (version & 0xFFFF0000) == kPixelShaders; }
// The type test is needed beside the comparison: a vertex shader word such as 0xFFFE0300 is
// numerically below kPs13 and would pass the comparison alone.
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
    // The patch is told only the source's index, so the operand must already be in the copy when
    // it runs. Callers that change the selectors do so afterwards.
    return scmMirInputPatch_exc(pCompiler, pCopy, source, ppCursor);
}

// dst.(mask) = DP3(t(k), source), with the result modifier.
int dotRow(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, const VSDESTINATION_tag& dst, uint32_t k,
           const VSSOURCE_tag& source, bool patched, MIR_INST_EXC** ppCursor) {
    // Working on a copy keeps the caller's instruction as decoded, so the same pInst can serve for
    // each row of a matrix and for the read that follows.
    INSTR_DESCRIPTOR row = *pInst;
    row.opcode = kDp3;
    scmDeriveOperands(&row, SCM_OPERANDS_DS0S1);
    row.dst[0] = dst;
    row.src[1] = source;
    if (!deriveTexCoordSource(pCompiler, &row, 0, k, ppCursor)) {
        return 0;
    }
    // Runs once both sources are in place. Among the callers here, only the last row of a 3 x 2
    // matrix asks for it.
    if (patched) {
        scmMirSourcePatch_exc(pCompiler, &row, ppCursor);
    }
    return scmDp3Worker_exc(pCompiler, &row, ppCursor);
}

// Source k := `source` reading, in every lane, the component its selector of channel c names.
void deriveSrcChannel(INSTR_DESCRIPTOR* pCopy, uint32_t k, const VSSOURCE_tag& source, uint32_t c) {
    // Copying the whole operand first keeps its register and modifier. With selectors (w, z, y, x)
    // and c = 1, all four lanes end up reading z.
    pCopy->src[k] = source;
    for (uint32_t& s : pCopy->src[k].swizzle) {
        s = source.swizzle[c];
    }
}

SCM_PROGRAM_INFO_EXC* programOf(const INSTR_DESCRIPTOR* pInst) { return pInst->owner->programInfo; }

// Appends source 0 to the pad list; a third row before its matrix instruction is refused.
int appendPadRow(const INSTR_DESCRIPTOR* pInst) {
    // A pad emits nothing. Its source waits in the program info, which outlives the single
    // instruction, until the matrix instruction turns it into a dot product.
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInst);
    if (pProgram->padCount >= SCM_PAD_ROWS) {
        return 0;
    }
    // The operand is stored by value, in order of arrival: the first pad becomes row 0 (the
    // result's x), the second row 1 (its y).
    pProgram->padRows[pProgram->padCount++] = pInst->src[0];
    return 1;
}

// The matrix instruction has read its rows: the list starts again.
void resetPadList(const INSTR_DESCRIPTOR* pInst) { programOf(pInst)->padCount = 0; }

// A matrix instruction needs its pad rows: two for 3 x 3, one for 3 x 2.
bool padRowsPresent(const INSTR_DESCRIPTOR* pInst, uint32_t rows) { return programOf(pInst)->padCount == rows - 1; }

// ---- texture requests ----------------------------------------------------------------------

void setSwizzle(VSSOURCE_tag& src, const uint32_t (&s)[4]) {
    for (uint32_t c = 0; c < 4; ++c) {
        src.swizzle[c] = s[c];
    }
}

// `source` with its lanes re-chosen: lane c reads the component that `source`'s lane
// lanes[c] names.
VSSOURCE_tag relaned(const VSSOURCE_tag& source, const uint32_t (&lanes)[4]) {
    // The new selectors go through the old ones, so the source's own swizzle still counts. For a
    // source swizzled (y, x, w, z), lanes (w, y, z, w) give (z, x, w, z).
    VSSOURCE_tag src = source;
    for (uint32_t c = 0; c < 4; ++c) {
        src.swizzle[c] = source.swizzle[lanes[c]];
    }
    return src;
}

// A read through texture stage n, as the pixel shaders 1.x name it: the instruction's
// destination in all four channels, texture and sampler n, identity result swizzle.
INSTR_DESCRIPTOR stageRequest(const INSTR_DESCRIPTOR* pInst, uint32_t euOpcode, uint32_t n) {
    // Source 0 is left as decoded. Pixel shader 1.4 relies on that for its coordinates; other
    // callers replace it after this call.
    INSTR_DESCRIPTOR request = *pInst;
    request.opcode = euOpcode;
    // The decoded mask is dropped because these reads fill the whole destination register.
    request.dst[0].writeMask = SCM_WRITE_XYZW;
    scmDeriveSrcRegister(&request, 1, SCM_HIR_TEXTURE, n, SCM_SELECT_XYZW);
    scmDeriveSrcRegister(&request, 2, SCM_HIR_SAMPLER, n, SCM_SELECT_XYZW);
    return request;
}

// Below shader model 3 a sampling instruction writes all four channels and ignores the
// sampler's swizzle, except on the video device.
bool honoursMaskAndSwizzle(const SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst) {
    return scmShaderMajor(versionOf(pInst)) >= 3 || pCompiler->contextKind == kVideoDevice;
}

// A read through the instruction's sampler (source 1), whose swizzle is the result swizzle:
// with `plain`, all four channels and the identity swizzle instead.
INSTR_DESCRIPTOR samplerRequest(const INSTR_DESCRIPTOR* pInst, uint32_t euOpcode, bool plain) {
    INSTR_DESCRIPTOR request = *pInst;
    request.opcode = euOpcode;
    // The sampler operand now stands in both source 1 and source 2. The result swizzle is taken
    // from source 2, so that is the one reset below for a plain read.
    request.src[2] = pInst->src[1];
    if (plain) {
        request.dst[0].writeMask = SCM_WRITE_XYZW;
        setSwizzle(request.src[2], SCM_SELECT_XYZW);
    }
    return request;
}

int read(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pRequest, INSTR_DESCRIPTOR* pInst,
         MIR_INST_EXC** ppCursor, uint32_t coordCount) {
    // coordCount is 2 or 3 when the worker chose the coordinate lanes itself through stageRead,
    // and 0 when the coordinates are a whole decoded operand or coordinate set.
    scmTextureRead_exc(pCompiler, pRequest, pInst, ppCursor, coordCount);
    return 1;
}

// A read through stage n at the coordinates (register type, number) through `lanes`.
int stageRead(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor, uint32_t regType,
              uint32_t regNum, const uint32_t (&lanes)[4], uint32_t coordCount) {
    // The stage is the destination's number, as in pixel shaders 1.x. Lanes past coordCount repeat
    // a component already named among the first ones, so they bring in no further component of the
    // register.
    INSTR_DESCRIPTOR request = stageRequest(pInst, EU_SAMP, pInst->dst[0].regNum);
    scmDeriveSrcRegister(&request, 0, regType, regNum, lanes);
    return read(pCompiler, &request, pInst, ppCursor, coordCount);
}

// `source` negated: an immediate by its sign bits, a register by its modifier.
VSSOURCE_tag negated(const VSSOURCE_tag& source) {
    constexpr uint32_t kNegate = 1, kAbsolute = 11, kNegatedAbsolute = 12;
    VSSOURCE_tag src = source;
    if (src.regType == SCM_HIR_IMMEDIATE) {
        // Flipping bit 31 negates a float: 0x3F800000 (1.0) becomes 0xBF800000 (-1.0). The
        // modifier is left alone, so the sign is not turned twice.
        for (uint32_t& v : src.srcValue) {
            v ^= 0x80000000u;
        }
        return src;
    }
    // Negation toggles between two pairs of D3D9 source modifiers: none with negate, and absolute
    // with negated absolute. |x| therefore becomes -|x| and not |-x|.
    switch (src.srcModifier) {
    case 0: src.srcModifier = kNegate; break;
    case kNegate: src.srcModifier = 0; break;
    case kAbsolute: src.srcModifier = kNegatedAbsolute; break;
    case kNegatedAbsolute: src.srcModifier = kAbsolute; break;
    default: break;
    }
    return src;
}

// Source k := float constant c[r], through the constant patch (which marks it used).
void deriveSrcConstant(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pCopy, uint32_t k, uint32_t r,
                       const uint32_t (&s)[4], MIR_INST_EXC** ppCursor) {
    scmDeriveSrcRegister(pCopy, k, SCM_HIR_FLOAT_CONST, r, s);
    scmMirSrcDx9ConstPatch_exc(pCompiler, pCopy, k, ppCursor);
}

}  // namespace

// ---- validators ----------------------------------------------------------------------------

int scmTexValidation_exc(const INSTR_DESCRIPTOR* pInst, uint32_t lowestMinor, uint32_t highestMinor) {
    const uint32_t version = versionOf(pInst);
    // Both ends are inclusive. Minors 2 and 3 give 0xFFFF0102 to 0xFFFF0103, which admits pixel
    // shaders 1.2 and 1.3 and shuts out vertex shaders, whose words lie below.
    const uint32_t lowest = kPixelShaders | 0x100 | lowestMinor, highest = kPixelShaders | 0x100 | highestMinor;
    // The source must have a lower number than the destination: t1 into t3 passes, t3 into t3 does
    // not. Workers rely on this when they read source 0 again after writing the destination.
    return version >= lowest && version <= highest && isTexture(pInst->src[0].regType) &&
                   isTexture(pInst->dst[0].regType) && pInst->src[0].regNum < pInst->dst[0].regNum
               ? 1
               : 0;
}

// From 2.0 on the operands are not looked at, which matches the worker: it emits nothing for those
// versions.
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
    // Pixel shader 1.4 samples into temporaries, and its coordinates may be an interpolated set or
    // a temporary computed earlier.
    if (version == kPs14) {
        return isTemp(pInst->dst[0].regType) && (isTemp(src0) || isTexture(src0)) ? 1 : 0;
    }
    // The 2.x models name the sampler explicitly in source 1, so the destination no longer selects
    // the stage and is not checked.
    if (version < kPs30) {
        return (isTemp(src0) || isTexture(src0)) && isSampler(pInst->src[1].regType) ? 1 : 0;
    }
    // Model 3.0 has no texture-coordinate registers: interpolated coordinates arrive as inputs, so
    // the texture type gives way to input and constant here.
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

// The two numbers are the lowest and highest minor version of pixel shader 1.x. With (2, 3) the
// instruction is accepted in 1.2 and 1.3, with (3, 3) in 1.3 alone.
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
    // The eye vector in source 1 must be a float constant, since the shared check looks only at
    // source 0 and the destination.
    return pInst->src[1].regType == SCM_HIR_FLOAT_CONST ? scmTexValidation_exc(pInst, 0, 3) : 0;
}

int scmTexdepth_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    // texdepth exists in 1.4 alone, so the version is compared for equality rather than against a
    // range.
    return versionOf(pInst) == kPs14 && isTemp(pInst->dst[0].regType) ? 1 : 0;
}

int scmTexldd_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    // Sources 2 and 3 are the gradients, which may come from the same register types as the
    // coordinates in source 0.
    return isPlainRegister(pInst->src[0].regType) && isSampler(pInst->src[1].regType) &&
                   isPlainRegister(pInst->src[2].regType) && isPlainRegister(pInst->src[3].regType)
               ? 1
               : 0;
}

int scmTexldl_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    return isPlainRegister(pInst->src[0].regType) && isSampler(pInst->src[1].regType) ? 1 : 0;
}

// The compare form has the same operands as texldl; reference and LOD both travel in source 0.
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
    // Starts from the decoded destination but drops its index and relative addressing, because the
    // target may be a temporary whose number the caller has just taken.
    VSDESTINATION_tag dst = pInst->dst[0];
    dst.regType = dstType;
    dst.regNum = dstNum;
    dst.index0 = 0;
    dst.relative = 0;
    dst.dstModifier = resultModifier;
    for (uint32_t k = 0; k < rows; ++k) {
        // Row k yields component k alone, so a 3 x 3 matrix fills x, y and z and a 3 x 2 matrix x
        // and y. The other components are left for the caller.
        dst.writeMask = 1u << k;
        const bool last = k == rows - 1;
        const bool patched = last && rows == 2;
        // The rows use consecutive coordinate sets ending at n. For n = 3 and three rows they are
        // t1, t2 and t3; for two rows, t2 and t3. Pads supply the sources of the earlier rows, the
        // matrix instruction that of the last. The caller must have checked the pad count, as
        // padRows is read here unchecked.
        if (!dotRow(pCompiler, pInst, dst, n + 1 + k - rows, last ? source : pProgram->padRows[k], patched, ppCursor)) {
            return 0;
        }
    }
    return 1;
}

int scmTexDepthSetup_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                         const VSSOURCE_tag& source, uint32_t resultModifier) {
    // Marks the shader as writing depth, in the header flags of the owning shader.
    pInst->owner->headerFlags |= SCM_HDR_DEPTH_WRITTEN;
    // Depth becomes x / y of the source, or 1.0 when y is 0. The pair (0.5, 2) gives a reciprocal
    // of 0.5 in t.z and a depth of 0.25; the pair (0.5, 0) takes the first branch and gives 1.0.
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR copy = *pInst;
    copy.opcode = kIfc;
    copy.controls = kCompareEqual;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    deriveSrcChannel(&copy, 0, source, kY);
    scmDeriveSrcImmediate(&copy, 1, 0);
    // Opening the if can be refused, so the result is tested before either branch is emitted;
    // without an open if, the else and endif below would have nothing to belong to.
    if (!scmIfCWorker_exc(pCompiler, &copy, ppCursor)) {
        return 0;
    }
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    // The temporary destination is only a carrier: it sets register number 0 and mask x, and the
    // next line turns its type into the depth output.
    scmDeriveDstTemp(&copy, 0, 0x1);
    copy.dst[0].regType = SCM_HIR_DEPTH_OUTPUT;
    scmDeriveSrcImmediate(&copy, 0, kOne);
    scmMovImmWorker_exc(pCompiler, &copy, ppCursor);
    scmElseWorker_exc(pCompiler, &copy, ppCursor);

    // Taken after the else, so the division runs only where y is not 0. The copy already has the
    // shape of one destination and one source that a reciprocal needs.
    INSTR_DESCRIPTOR reciprocal = copy;
    scmDeriveDstTemp(&reciprocal, t, 1u << kZ);
    deriveSrcChannel(&reciprocal, 0, source, kY);
    scmRcpWorker_exc(pCompiler, &reciprocal, ppCursor);

    // The destination is still the depth output set in the first branch; only the operand shape,
    // the modifier and the sources change.
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    // The instruction's result modifier joins at the multiplication, the step that produces the
    // final quotient; the reciprocal goes without it.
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
    // The clamp is carried by an addition of 0 with a saturating result: (1.5, -0.2, 0.5, 1) comes
    // out as (1, 0, 0.5, 1). The flag is added with |=, so a modifier already on the destination
    // stays.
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

// Emits no code; the return value is 0 when the pad list is already full.
int scmTexm3x2padWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    return appendPadRow(pInst);
}

int scmTex3x3padWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    return appendPadRow(pInst);
}

// The 3 x 3 matrix into the destination itself, and 1.0 into its w.
int scmTexm3x3Worker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const VSDESTINATION_tag& dst = pInst->dst[0];
    // The count is tested first, since the setup reads both pad rows without checking that they
    // are there.
    if (!padRowsPresent(pInst, 3) || !scmTexm3xNsetup_exc(pCompiler, pInst, ppCursor, dst.regType, dst.regNum,
                                                           dst.dstModifier, dst.regNum, pInst->src[0], 3)) {
        return 0;
    }
    INSTR_DESCRIPTOR copy = *pInst;
    // The three rows wrote x, y and z only, so w is filled by a separate move under mask 0x8.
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
    // The dot product is a scalar, and it is replicated to all four channels whatever mask was
    // decoded.
    dst.writeMask = SCM_WRITE_XYZW;
    dotRow(pCompiler, pInst, dst, dst.regNum, pInst->src[0], false, ppCursor);
    return 1;
}

// Depth from r5's z/w pair.
int scmTexdepthWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // The copy serves only to build an operand that reads r5; the setup receives that operand and
    // the untouched instruction.
    INSTR_DESCRIPTOR pair = *pInst;
    scmDeriveSrcTemp(&pair, 0, kDepthPairRegister, SCM_SELECT_XYZW);
    return scmTexDepthSetup_exc(pCompiler, pInst, ppCursor, pair.src[0], pInst->dst[0].dstModifier);
}

// The 3 x 2 matrix into a temporary, whose x and y are the z/w pair of the depth.
int scmTexm3x2depthWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const VSDESTINATION_tag& dst = pInst->dst[0];
    // The two dot products go to a temporary because they are intermediate values: x is the
    // numerator of the depth and y its divisor.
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

// ---- sampling ------------------------------------------------------------------------------

int scmTexSpecSetup_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                        const VSSOURCE_tag& eye) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const uint32_t n = pInst->dst[0].regNum;
    // The temporaries hold the normal N, the factor k, the reflected vector R and the divisor q,
    // with k and q in w. For N = (0, 0, 2) and E = (1, 0, 1), N.E is 2 and N.N is 4, so k becomes
    // 0.5, doubled 1, and R = (0, 0, 2) - (1, 0, 1) = (-1, 0, 1).
    const uint32_t normal = scmNextTmpRegNo_exc(pInfo), k = scmNextTmpRegNo_exc(pInfo);
    const uint32_t reflected = scmNextTmpRegNo_exc(pInfo), q = scmNextTmpRegNo_exc(pInfo);
    if (!scmTexm3xNsetup_exc(pCompiler, pInst, ppCursor, SCM_HIR_TEMP, normal, pInst->dst[0].dstModifier, n,
                             pInst->src[0], 3)) {
        return 0;
    }
    constexpr uint32_t kWMask = 1u << kW;
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&copy, k, kWMask);
    scmDeriveSrcTemp(&copy, 0, normal, SCM_SELECT_XYZW);
    copy.src[1] = eye;
    scmDp3Worker_exc(pCompiler, &copy, ppCursor);
    // Source 0 is still the normal from the step before, so changing source 1 is enough to get
    // N.N. Dividing by it is what lets the normal have any length other than zero.
    scmDeriveDstTemp(&copy, q, kWMask);
    scmDeriveSrcTemp(&copy, 1, normal, SCM_SELECT_XYZW);
    scmDp3Worker_exc(pCompiler, &copy, ppCursor);

    // The destination stays q.w, so the reciprocal replaces N.N in place.
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    scmDeriveSrcTemp(&copy, 0, q, scmSelectAll(kW).s);
    scmRcpWorker_exc(pCompiler, &copy, ppCursor);
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&copy, k, kWMask);
    scmDeriveSrcTemp(&copy, 0, k, scmSelectAll(kW).s);
    scmDeriveSrcTemp(&copy, 1, q, scmSelectAll(kW).s);
    scmMulWorker_exc(pCompiler, &copy, ppCursor);
    // Destination and source 0 are still k, so this addition doubles it: k = k + k supplies the
    // factor 2 of the formula.
    scmDeriveSrcTemp(&copy, 1, k, scmSelectAll(kW).s);
    scmAddWorker_exc(pCompiler, &copy, ppCursor);

    // R = 2 N (N.E) / (N.N) - E.
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1S2);
    scmDeriveDstTemp(&copy, reflected, 0x7);
    scmDeriveSrcTemp(&copy, 0, k, scmSelectAll(kW).s);
    scmDeriveSrcTemp(&copy, 1, normal, SCM_SELECT_XYZW);
    // The multiply-add can only add, so the subtraction of the eye vector is put into the operand
    // itself.
    copy.src[2] = negated(eye);
    scmMadWorker_exc(pCompiler, &copy, ppCursor);
    return stageRead(pCompiler, pInst, ppCursor, SCM_HIR_TEMP, reflected, {kX, kY, kZ, kZ}, 3);
}

// tex in every model: pixel shaders 1.0 to 1.3 read coordinate set n through stage n (n the
// destination's number), 1.4 its source 0 through stage n; later models read source 0
// through the sampler of source 1, biased (bias = coordinate w) or projected as the
// specific control says.
int scmTexWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t version = versionOf(pInst);
    const uint32_t n = pInst->dst[0].regNum;
    if (isPs1Stage(version)) {
        INSTR_DESCRIPTOR request = stageRequest(pInst, EU_SAMP, n);
        // Must follow stageRequest, which copied the decoded source 0 that this call replaces with
        // t(n).
        if (!deriveTexCoordSource(pCompiler, &request, 0, n, ppCursor)) {
            return 0;
        }
        return read(pCompiler, &request, pInst, ppCursor, 0);
    }
    if (version == kPs14) {
        // Source 0 already holds the coordinates as decoded, so only texture, sampler and mask
        // have to be derived.
        INSTR_DESCRIPTOR request = stageRequest(pInst, EU_SAMP, n);
        return read(pCompiler, &request, pInst, ppCursor, 0);
    }
    const bool biased = pInst->controls == kBiased;
    INSTR_DESCRIPTOR request =
        samplerRequest(pInst, biased ? EU_SAMP_B : EU_SAMP, !honoursMaskAndSwizzle(pCompiler, pInst));
    if (biased) {
        // Brings the bias into lane x of source 3. It is chosen through the source's own swizzle,
        // so "w" means the fourth lane of the operand as written, not always the register's w.
        request.src[3] = relaned(pInst->src[0], {kW, kY, kZ, kW});
    }
    return read(pCompiler, &request, pInst, ppCursor, 0);
}

// texbem and texbeml: the coordinates of stage n moved by source 0 through the stage's bump
// matrix; texbeml then scales the texel by the stage's luminance.
int scmTexbemSharedWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                              bool luminance) {
    constexpr uint32_t kMatrixZwzw[4] = {kZ, kW, kZ, kW};
    const VSDESTINATION_tag& dst = pInst->dst[0];
    const uint32_t n = dst.regNum;
    // c.xy builds up as s.x * (m.x, m.y) + s.y * (m.z, m.w) + t(n).xy. With s = (0.5, 0.25),
    // matrix (1, 0, 0, 2) and coordinates (0.1, 0.2), it goes from (0.5, 0) to (0.5, 0.5) to (0.6,
    // 0.7).
    const uint32_t c = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&copy, c, 0x3);
    scmDeriveSrcComponent(&copy, 0, pInst, 0, kX);
    deriveSrcConstant(pCompiler, &copy, 1, kBumpMatrixBase + n, SCM_SELECT_XYZW, ppCursor);
    scmMulWorker_exc(pCompiler, &copy, ppCursor);

    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1S2);
    scmDeriveSrcComponent(&copy, 0, pInst, 0, kY);
    // The zwzw selectors bring the matrix's second pair into lanes x and y, the two lanes that the
    // destination mask 0x3 lets through.
    deriveSrcConstant(pCompiler, &copy, 1, kBumpMatrixBase + n, kMatrixZwzw, ppCursor);
    scmDeriveSrcTemp(&copy, 2, c, SCM_SELECT_XYZW);
    scmMadWorker_exc(pCompiler, &copy, ppCursor);

    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    // The instruction's result modifier is put on the finished coordinates, not on the partial
    // products before them.
    copy.dst[0].dstModifier = dst.dstModifier;
    scmDeriveSrcTemp(&copy, 0, c, SCM_SELECT_XYZW);
    if (!deriveTexCoordSource(pCompiler, &copy, 1, n, ppCursor)) {
        return 0;
    }
    scmAddWorker_exc(pCompiler, &copy, ppCursor);
    // The texel goes to the instruction's own destination. For texbeml it must be there before the
    // last multiplication, which reads it back.
    stageRead(pCompiler, pInst, ppCursor, SCM_HIR_TEMP, c, {kX, kY, kX, kY}, 2);
    if (!luminance) {
        return 1;
    }
    // c.xy has been used by the read, so c.z is free to hold the luminance s.z * scale + offset:
    // 0.5 * 0.5 + 0.25 = 0.5 would halve the texel.
    scmDeriveDstTemp(&copy, c, 1u << kZ);
    // Source 0 is still intact after the read wrote the destination, because the validator demands
    // a lower texture number for it.
    scmDeriveSrcComponent(&copy, 0, pInst, 0, kZ);
    deriveSrcConstant(pCompiler, &copy, 1, kBumpLuminanceBase + n, scmSelectAll(kX).s, ppCursor);
    scmMulWorker_exc(pCompiler, &copy, ppCursor);
    scmDeriveSrcTemp(&copy, 0, c, scmSelectAll(kZ).s);
    deriveSrcConstant(pCompiler, &copy, 1, kBumpLuminanceBase + n, scmSelectAll(kY).s, ppCursor);
    scmAddWorker_exc(pCompiler, &copy, ppCursor);

    scmDeriveDstHir(&copy, pInst);
    copy.dst[0].writeMask = SCM_WRITE_XYZW;
    // Reads back the texel just sampled and scales all four channels in place.
    scmDeriveSrcRegister(&copy, 0, dst.regType, dst.regNum, SCM_SELECT_XYZW);
    scmDeriveSrcTemp(&copy, 1, c, scmSelectAll(kZ).s);
    scmMulWorker_exc(pCompiler, &copy, ppCursor);
    return 1;
}

int scmTexbemWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmTexbemSharedWorker_exc(pCompiler, pInst, ppCursor, false);
}

int scmTexbemlWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmTexbemSharedWorker_exc(pCompiler, pInst, ppCursor, true);
}

// The texreg2 family: source 0's components as the coordinates of stage n.
int scmTexreg2arWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const VSSOURCE_tag& s = pInst->src[0];
    // Alpha becomes the first coordinate and red the second; the remaining lanes are filler under
    // a count of 2.
    return stageRead(pCompiler, pInst, ppCursor, s.regType, s.regNum, {kW, kX, kX, kX}, 2);
}

int scmTesreg2gbWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const VSSOURCE_tag& s = pInst->src[0];
    // Green becomes the first coordinate and blue the second.
    return stageRead(pCompiler, pInst, ppCursor, s.regType, s.regNum, {kY, kZ, kZ, kZ}, 2);
}

int scmTexreg2rgbWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const VSSOURCE_tag& s = pInst->src[0];
    return stageRead(pCompiler, pInst, ppCursor, s.regType, s.regNum, {kX, kY, kZ, kZ}, 3);
}

// The 3 x 2 matrix into a temporary, read at its (x, y).
int scmTexm3x2texWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const VSDESTINATION_tag& dst = pInst->dst[0];
    const uint32_t a = scmNextTmpRegNo_exc(pInst->owner);
    if (!padRowsPresent(pInst, 2) || !scmTexm3xNsetup_exc(pCompiler, pInst, ppCursor, SCM_HIR_TEMP, a,
                                                           dst.dstModifier, dst.regNum, pInst->src[0], 2)) {
        return 0;
    }
    // The rows have been emitted by now, so the list can be emptied before the read.
    resetPadList(pInst);
    // No lane names z or w, as the matrix has written only x and y of the temporary.
    return stageRead(pCompiler, pInst, ppCursor, SCM_HIR_TEMP, a, {kX, kY, kY, kY}, 2);
}

// The 3 x 3 matrix into a temporary, read at its (x, y, z).
int scmTex3x3texWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const VSDESTINATION_tag& dst = pInst->dst[0];
    const uint32_t a = scmNextTmpRegNo_exc(pInst->owner);
    if (!padRowsPresent(pInst, 3) || !scmTexm3xNsetup_exc(pCompiler, pInst, ppCursor, SCM_HIR_TEMP, a,
                                                           dst.dstModifier, dst.regNum, pInst->src[0], 3)) {
        return 0;
    }
    resetPadList(pInst);
    return stageRead(pCompiler, pInst, ppCursor, SCM_HIR_TEMP, a, {kX, kY, kZ, kZ}, 3);
}

// The reflection of the constant eye vector in source 1.
int scmTexm3x3specWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // Tested here because scmTexSpecSetup_exc goes straight to the matrix rows without counting
    // them.
    if (!padRowsPresent(pInst, 3)) {
        return 0;
    }
    const int result = scmTexSpecSetup_exc(pCompiler, pInst, ppCursor, pInst->src[1]);
    resetPadList(pInst);
    return result;
}

// The reflection of the eye vector held in the w of the three coordinate sets.
int scmTexm3x3vspecWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    if (!padRowsPresent(pInst, 3)) {
        return 0;
    }
    const uint32_t n = pInst->dst[0].regNum;
    const uint32_t e = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR move = *pInst;
    scmDeriveOperands(&move, SCM_OPERANDS_DS0);
    // One move per component gathers the eye vector: for n = 3, e = (t1.w, t2.w, t3.w). These are
    // the same three sets whose xyz the matrix rows multiply.
    for (uint32_t k = 0; k < 3; ++k) {
        scmDeriveDstTemp(&move, e, 1u << k);
        if (!deriveTexCoordSource(pCompiler, &move, 0, n + k - 2, ppCursor)) {
            return 0;
        }
        // Replaces the identity selectors that the derivation set, so the single lane the mask
        // lets through reads w whichever k it is.
        setSwizzle(move.src[0], scmSelectAll(kW).s);
        scmMovWorker_exc(pCompiler, &move, ppCursor);
    }
    INSTR_DESCRIPTOR eye = *pInst;
    // Wraps the gathered vector as an operand, so the setup treats it just like the constant of
    // texm3x3spec.
    scmDeriveSrcTemp(&eye, 0, e, SCM_SELECT_XYZW);
    const int result = scmTexSpecSetup_exc(pCompiler, pInst, ppCursor, eye.src[0]);
    resetPadList(pInst);
    return result;
}

// dst.x = DP3(t(n), source 0), dst.yz = 0, then the texel at (dot, 0, 0).
int scmTexdp3texWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    VSDESTINATION_tag dst = pInst->dst[0];
    dst.writeMask = 1u << kX;
    if (!dotRow(pCompiler, pInst, dst, dst.regNum, pInst->src[0], false, ppCursor)) {
        return 0;
    }
    INSTR_DESCRIPTOR zero = *pInst;
    scmDeriveOperands(&zero, SCM_OPERANDS_DS0);
    zero.dst[0].writeMask = 0x6;
    // Clears the result modifier for the zeros; it has already been applied to the dot product.
    zero.dst[0].dstModifier = 0;
    scmDeriveSrcImmediate(&zero, 0, 0);
    scmMovImmWorker_exc(pCompiler, &zero, ppCursor);
    // The destination serves as coordinate register first and is then overwritten by the texel.
    // All three components must be written before this read.
    return stageRead(pCompiler, pInst, ppCursor, dst.regType, dst.regNum, {kX, kY, kZ, kZ}, 3);
}

// The LOD is coordinate w.
int scmTexldlWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR request = samplerRequest(pInst, EU_SAMP_L, false);
    // Puts the LOD in lane x of source 3; the coordinates stay in source 0, w included.
    request.src[3] = relaned(pInst->src[0], {kW, kY, kZ, kW});
    return read(pCompiler, &request, pInst, ppCursor, 0);
}

// The gradients are sources 2 and 3.
int scmTexlddWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR request = samplerRequest(pInst, EU_SAMP_G, false);
    request.src[3] = pInst->src[2];
    request.src[4] = pInst->src[3];
    // The patches go by the request's numbering, in which the gradients are sources 3 and 4, so
    // they run after the two copies above.
    scmMirGenericImmPatch_exc(pCompiler, &request, 3, ppCursor);
    scmMirGenericImmPatch_exc(pCompiler, &request, 4, ppCursor);
    return read(pCompiler, &request, pInst, ppCursor, 0);
}

// The compare read with an explicit LOD, both from source 0's w and z.
int scmTexldlcWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR request = samplerRequest(pInst, EU_SAMP_C_L, false);
    // Lane x takes the LOD from w, as in texldl, and lane y the reference from z, so a single
    // operand carries both.
    request.src[3] = relaned(pInst->src[0], {kW, kZ, kZ, kW});
    return read(pCompiler, &request, pInst, ppCursor, 0);
}

// The compare read: the reference is coordinate z.
int scmTexcWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t version = versionOf(pInst);
    const uint32_t n = pInst->dst[0].regNum;
    if (isPs1Stage(version)) {
        INSTR_DESCRIPTOR request = stageRequest(pInst, EU_SAMP_C, n);
        if (!deriveTexCoordSource(pCompiler, &request, 0, n, ppCursor)) {
            return 0;
        }
        // Taken from the request, not from pInst, because the coordinates here are the derived
        // t(n) rather than a decoded operand.
        request.src[3] = relaned(request.src[0], {kZ, kY, kZ, kW});
        return read(pCompiler, &request, pInst, ppCursor, 0);
    }
    if (version == kPs14) {
        INSTR_DESCRIPTOR request = stageRequest(pInst, EU_SAMP_C, n);
        return read(pCompiler, &request, pInst, ppCursor, 0);
    }
    const bool biased = pInst->controls == kBiased;
    INSTR_DESCRIPTOR request =
        samplerRequest(pInst, biased ? EU_SAMP_C_B : EU_SAMP_C, scmShaderMajor(version) < 3);
    // Lane x of source 3 carries the reference. It follows the source's swizzle: for a source
    // written as xyww, the reference is the register's w.
    request.src[3] = relaned(pInst->src[0], {kZ, kY, kZ, kW});
    return read(pCompiler, &request, pInst, ppCursor, 0);
}
