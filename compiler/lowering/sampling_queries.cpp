/*
 * Lowers the texture reads and resource queries of the shader's HIR to MIR. An instruction passes
 * a validator, which checks operand types and returns nonzero to accept; some then pass a patch
 * that marks an immediate to stay in place; a worker emits the code at the shared cursor. Texture
 * workers leave the instruction as it is and hand scmTextureRead_exc a rearranged copy. Query
 * workers sample nothing: they look up an element of the driver constant buffer, load it, adjust
 * it in temporaries and move it to the destination. Along the way the workers record usage in the
 * owning shader's info, through its masks and flags.
 */
#include "compiler/lowering/sampling_queries.h"

#include <algorithm>
#include <initializer_list>
#include <bit>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/mir_emitters.h"
#include "compiler/driver/source_patches.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/compare_select.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/inputs.h"
#include "compiler/lowering/integer_arithmetic.h"
#include "compiler/lowering/memory_access.h"
#include "compiler/lowering/sample_construction.h"

namespace {

// Bounds both the declaration lookup and the usage masks, whose four 32-bit words hold exactly
// this many bits. It has to change together with the mask size in setBit.
constexpr uint32_t kDeclarableResources = 128;
constexpr uint32_t kVideoDevice = 0x40000;
// Also the stride between slots: the positions of slot 2 begin 16 elements after the position
// base.
constexpr uint32_t kPositionsPerSlot = 8;
constexpr uint32_t kLess = 4;  // compare kind
// resinfo's return types; sampleinfo's uint is 1.
constexpr uint8_t kReturnRcpFloat = 1;
constexpr uint8_t kReturnUint = 2;
constexpr uint8_t kSampleinfoUint = 1;

bool isType(const VSSOURCE_tag& src, uint32_t type) { return src.regType == type; }
bool isResource(const VSSOURCE_tag& src) { return isType(src, SCM_HIR_TEXTURE); }
bool isSampler(const VSSOURCE_tag& src) { return isType(src, SCM_HIR_SAMPLER); }
bool isImmediate(const VSSOURCE_tag& src) { return isType(src, SCM_HIR_IMMEDIATE); }

uint32_t shaderMajor(const INSTR_DESCRIPTOR* pInst) { return scmShaderMajor(pInst->owner->shaderVersion); }

// A register number out of range yields kind 0, the same as an unknown kind. The tables below have
// an entry for 0 that equals their fallback, so callers need no check of their own.
uint32_t declaredKind(const INSTR_DESCRIPTOR* pInst, uint32_t regNum) {
    return regNum < kDeclarableResources ? pInst->owner->tDecls[regNum].dimension : 0;
}

// Register 37 sets bit 5 of word 1. A number past the declarable range is ignored, so the write
// stays inside the four words.
void setBit(uint32_t (&mask)[4], uint32_t r) {
    if (r < kDeclarableResources) {
        mask[r / 32] |= 1u << (r % 32);
    }
}

// SCM_NONE means that no resource has been recorded yet. It is tested apart from the maximum so
// that it is not compared as if it were a register number.
void raiseHighestUsed(SCM_SHADER_INFO_EXC* pInfo, uint32_t r) {
    const uint32_t h = pInfo->highestUsedResource;
    pInfo->highestUsedResource = h == SCM_NONE ? r : std::max(h, r);
}

// ---- texture workers ------------------------------------------------------------------------

void immediatePatches(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, std::initializer_list<uint32_t> sources,
                      MIR_INST_EXC** ppCursor) {
    // Works on the instruction itself and not on a request, so it has to run before the request is
    // copied from it. The sources are handled in list order at the same cursor.
    for (const uint32_t s : sources) {
        scmMirGenericImmPatch_exc(pCompiler, pInst, s, ppCursor);
    }
}

// The request: the EU opcode in the opcode field, the resource operand's selectors as the
// sampler's (the result swizzle).
INSTR_DESCRIPTOR requestOf(const INSTR_DESCRIPTOR* pInst, uint32_t euOpcode) {
    // A copy, so the HIR instruction keeps its own opcode and operands. In the usual layout source
    // 1 is the resource and source 2 the sampler, as the validators require; gather4_po has
    // another layout and does not come through here.
    INSTR_DESCRIPTOR request = *pInst;
    request.opcode = euOpcode;
    std::copy_n(pInst->src[1].swizzle, 4, request.src[2].swizzle);
    return request;
}

// Passes on both descriptors: the request with its rearranged operands and the instruction it was
// made from. It returns 1 in every case, so the workers that end here have no failure result of
// their own.
int read(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pRequest, INSTR_DESCRIPTOR* pInst,
         MIR_INST_EXC** ppCursor) {
    scmTextureRead_exc(pCompiler, pRequest, pInst, ppCursor, 0);
    return 1;
}

// The list names the sources that may hold immediates and get patched. The patches come first, so
// the request copied afterwards carries any change they make to the operands. An empty list emits
// nothing ahead of the read.
int plainRead(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t euOpcode,
              std::initializer_list<uint32_t> immediates, MIR_INST_EXC** ppCursor) {
    immediatePatches(pCompiler, pInst, immediates, ppCursor);
    INSTR_DESCRIPTOR request = requestOf(pInst, euOpcode);
    return read(pCompiler, &request, pInst, ppCursor);
}

// Offset components of gather4_po_c by resource kind (2 outside 1 to 13).
uint32_t offsetComponents(uint32_t kind) {
    // Kind 1 has one offset component, kind 3 has two and kind 5 has three. Entries 0 and 13
    // repeat the fallback.
    constexpr uint8_t kComponents[14] = {2, 1, 1, 2, 2, 3, 3, 1, 2, 3, 3, 2, 1, 2};
    return kind < 14 ? kComponents[kind] : 2;
}

// channel x of t = insert(width 8, at `position`, t.c, into t.x).
void insertOffset(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t t, uint32_t c,
                  uint32_t position, MIR_INST_EXC** ppCursor) {
    // With offsets x = 3, y = 2 and z = 1, inserting y at bit 8 turns t.x from 0x3 into 0x203, and
    // inserting z at bit 16 makes it 0x10203. Only the low 8 bits of the inserted component are
    // taken, so a y of -2 goes in as 0xFE.
    INSTR_DESCRIPTOR bfi = *pInst;
    // The insert writes only a scratch temporary, so it can run without the predicate. The request
    // for the read is copied from the instruction and still carries it.
    scmDerivePredicateCleared(&bfi);
    // The flags are replaced, not added to: the copied instruction has other operands than the
    // destination and four sources that the insert needs.
    bfi.instFlags = SCM_HIR_HAS_DST | scmHirHasSrc(0) | scmHirHasSrc(1) | scmHirHasSrc(2) | scmHirHasSrc(3);
    scmDeriveDstTemp(&bfi, t, 0x1);
    scmDeriveSrcImmediate(&bfi, 0, 8);
    scmDeriveSrcImmediate(&bfi, 1, position);
    scmDeriveSrcTemp(&bfi, 2, t, scmSelectAll(c).s);
    scmDeriveSrcTemp(&bfi, 3, t, scmSelectAll(0).s);
    scmBfiWorker_exc(pCompiler, &bfi, ppCursor);
}

// gather4_po(_c): sources rearranged into the request's layout, the integer offsets packed
// into one component. The offsets are packed in a temporary of their own, so that the
// shader's offset register keeps its value.
int gatherWithOffsets(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t euOpcode, bool compare,
                      MIR_INST_EXC** ppCursor) {
    // The instruction holds the offsets in source 1, the resource in source 2 and the sampler in
    // source 3. The request wants resource, sampler and packed offsets in sources 1, 2 and 3, so
    // the first two move down by one and the offsets go last. Source 4 stays where it is.
    INSTR_DESCRIPTOR request = *pInst;
    request.opcode = euOpcode;
    request.src[1] = pInst->src[2];
    request.src[2] = pInst->src[3];
    // The selectors are crossed: the request's resource gets the sampler's and its sampler gets
    // the resource's, the arrangement the other gathers use too. They are read from the
    // instruction because the request's operands have already moved.
    std::copy_n(pInst->src[3].swizzle, 4, request.src[1].swizzle);
    std::copy_n(pInst->src[2].swizzle, 4, request.src[2].swizzle);
    uint32_t components = 2;
    if (compare) {
        // With a relatively indexed resource the register number alone does not name one
        // declaration, so the kind comes from the instruction itself.
        const bool indexed = (pInst->src[2].addrFlags & SCM_SRC_REL_INDEX) != 0;
        components = offsetComponents(indexed ? pInst->resourceDimension : declaredKind(pInst, pInst->src[2].regNum));
    }
    // The copy must come before the inserts, which build the packed value in t.x from t.y and t.z.
    // With a single component nothing is inserted, as x already sits in the low bits.
    const uint32_t t = scmMovToTemp_exc(pCompiler, pInst, pInst->src[1], ppCursor, SCM_WRITE_XYZW, SCM_NONE);
    if (components >= 2) {
        insertOffset(pCompiler, pInst, t, 1, 8, ppCursor);
    }
    if (components == 3) {
        insertOffset(pCompiler, pInst, t, 2, 16, ppCursor);
    }
    scmDeriveSrcTemp(&request, 3, t, SCM_SELECT_XYZW);
    return read(pCompiler, &request, pInst, ppCursor);
}

// ---- queries --------------------------------------------------------------------------------

// An operand reading element `element` of the driver constant buffer.
void driverElement(VSSOURCE_tag& src, uint32_t element) {
    // The operand is reset first, so no relative index flag or other leftover of a copied source
    // survives. The selectors become xyzw; a caller that wants others must set them after this
    // call.
    src = VSSOURCE_tag{};
    src.regType = SCM_HIR_CONST_BUFFER;
    src.index0 = SCM_DRIVER_CB_SLOT;
    src.regNum = element;
    for (uint32_t c = 0; c < 4; ++c) {
        src.swizzle[c] = c;
    }
}

VSSOURCE_tag tempSource(uint32_t t, const uint32_t (&selectors)[4]) {
    VSSOURCE_tag src{};
    src.regType = SCM_HIR_TEMP;
    src.regNum = t;
    std::copy_n(selectors, 4, src.swizzle);
    return src;
}

// Only the first value is filled in, which is the one the immediate moves here are meant to load.
VSSOURCE_tag immediateSource(uint32_t value) {
    VSSOURCE_tag src{};
    src.regType = SCM_HIR_IMMEDIATE;
    src.srcValue[0] = value;
    return src;
}

// Base for the intermediate instructions of a query. They write temporaries and drop the
// instruction's predicate, so the temporaries are filled whatever it says. The last move is copied
// from the instruction directly and keeps its predicate.
INSTR_DESCRIPTOR scratchOf(const INSTR_DESCRIPTOR* pInst, uint32_t operands) {
    INSTR_DESCRIPTOR copy = *pInst;
    copy.replicationCount = 0;
    copy.srcChannelMask = 0;
    scmDerivePredicateCleared(&copy);
    scmDeriveOperands(&copy, operands);
    return copy;
}

// The resource or UAV bookkeeping of the size queries.
void sizeQueried(SCM_SHADER_INFO_EXC* pInfo, const VSSOURCE_tag& operand) {
    if (isResource(operand)) {
        raiseHighestUsed(pInfo, operand.regNum);
        setBit(pInfo->usedTSharpMask, operand.regNum);
        setBit(pInfo->sizeQueriedMask, operand.regNum);
    } else {
        // UAVs share an eight-bit mask, taken modulo 8: register 10 sets bit 2, as register 2
        // does.
        pInfo->uavUsageMask |= static_cast<uint8_t>(1u << (operand.regNum % 8));
    }
}

void sampleQueried(SCM_SHADER_INFO_EXC* pInfo, const VSSOURCE_tag& operand) {
    // A rasterizer operand names no resource register, so there is nothing to record for it.
    if (isResource(operand)) {
        raiseHighestUsed(pInfo, operand.regNum);
        setBit(pInfo->usedTSharpMask, operand.regNum);
        setBit(pInfo->sampleQueriedMask, operand.regNum);
    }
}

// Size channels and reciprocal channels of resinfo by kind.
uint32_t sizeChannels(uint32_t kind) {
    // Bit c stands for channel c, so 0x3 means x and y. A channel outside the mask is neither
    // shifted by the mip level nor raised to 1, which suits a count that does not shrink with the
    // level, such as an array length. No entry includes w, where the level count is kept.
    constexpr uint8_t kChannels[11] = {0x7, 0x1, 0x1, 0x3, 0x3, 0x7, 0x3, 0x1, 0x3, 0x3, 0x3};
    return kind < 11 ? kChannels[kind] : 0x7;
}
uint32_t reciprocalChannels(uint32_t kind) {
    constexpr uint8_t kChannels[9] = {0x7, 0x1, 0x1, 0x3, 0x7, 0x7, 0x3, 0x1, 0x3};
    return kind < 9 ? kChannels[kind] : 0x7;
}

// MOV dst = t read through the selectors, with the instruction's destination.
int moveResult(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t t,
               const uint32_t (&selectors)[4], MIR_INST_EXC** ppCursor) {
    // Copied straight from the instruction, so the destination, write mask and predicate still
    // apply. With selectors zwxy the destination's x receives t.z and its y receives t.w.
    INSTR_DESCRIPTOR move = *pInst;
    move.opcode = SCM_OP_MOV;
    scmDeriveOperands(&move, SCM_OPERANDS_DS0);
    scmDeriveSrcTemp(&move, 0, t, selectors);
    return scmMovWorker_exc(pCompiler, &move, ppCursor);
}

void emitTo(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t t, uint32_t mask,
            const VSSOURCE_tag& src, int (*worker)(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**),
            MIR_INST_EXC** ppCursor) {
    // The source is stored after scratchOf has set up the operands, replacing the one copied from
    // the instruction. The worker is a parameter because immediates, plain moves and float moves
    // are emitted by different ones.
    INSTR_DESCRIPTOR copy = scratchOf(pInst, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&copy, t, mask);
    copy.src[0] = src;
    worker(pCompiler, &copy, ppCursor);
}

// The size element of a resource or UAV; SCM_NONE when it has none.
uint32_t sizeElement(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, const VSSOURCE_tag& operand) {
    // The number returned is used as the constant buffer element itself, with no base added. The
    // sample queries pass 0 in place of 1 here and add their own base to the slot they get.
    return GetCBIndexOfMSTSharp(pCompiler, pInst, operand.regType, operand.regNum, 1, 0);
}

// Steps 5 to 7 of resinfo: the sizes at the mip level, zero beyond the last level.
void sizesAtLevel(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t r, uint32_t level, uint32_t e,
                  uint32_t kind, MIR_INST_EXC** ppCursor) {
    // The level count, in w, goes to the result ahead of the predicated part, so it is there even
    // for a level past the end. The caller must have zeroed e before. For a 256 by 64 texture with
    // 9 levels, level 2 gives 64 by 16, while level 9 fails the comparison and leaves 0, 0, 0, 9.
    emitTo(pCompiler, pInst, e, 0x8, tempSource(r, scmSelectAll(3).s), scmFMovWorker_exc, ppCursor);
    INSTR_DESCRIPTOR cmp = scratchOf(pInst, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&cmp, SCM_SELECT_PREDICATE, 0x1);
    cmp.dst[0].regType = SCM_HIR_PREDICATE;
    scmDeriveSrcTemp(&cmp, 0, level, scmSelectAll(0).s);
    scmDeriveSrcTemp(&cmp, 1, e, scmSelectAll(3).s);
    cmp.controls = kLess;
    scmSetpWorker_exc(pCompiler, &cmp, ppCursor);
    const uint32_t channels = sizeChannels(kind);
    INSTR_DESCRIPTOR op = scratchOf(pInst, SCM_OPERANDS_DS0S1);
    // This descriptor is reused for the shift, the maximum and the final move, so all three run
    // only where the level is below the count.
    op.pred = {SCM_PRED_PRESENT, SCM_SELECT_PREDICATE, 0};
    scmDeriveDstTemp(&op, r, channels);
    scmDeriveSrcTemp(&op, 0, r, SCM_SELECT_XYZW);
    // The level is a single value in x and is replicated, so each size channel is shifted by the
    // same amount.
    scmDeriveSrcTemp(&op, 1, level, scmSelectAll(0).s);
    scmUshrWorker_exc(pCompiler, &op, ppCursor);
    // A size does not fall below 1 at an existing level: 64 shifted right by 8 is 0, and the
    // maximum with 1 makes it 1.
    scmDeriveSrcImmediate(&op, 1, 1);
    op.opcode = 189;
    scmUmaxWorker_exc(pCompiler, &op, ppCursor);
    // The move takes one source, so the second, still set from the maximum, has to be dropped.
    scmDeriveOperands(&op, SCM_OPERANDS_DS0);
    // All four channels can be written: the shift and the maximum left r.w alone, so e.w receives
    // the same level count again.
    scmDeriveDstTemp(&op, e, SCM_WRITE_XYZW);
    scmDeriveSrcTemp(&op, 0, r, SCM_SELECT_XYZW);
    scmFMovWorker_exc(pCompiler, &op, ppCursor);
}

// Step 8 of resinfo: float sizes, reciprocals for rcpFloat.
void toFloat(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t e, uint32_t kind,
             MIR_INST_EXC** ppCursor) {
    if (pInst->returnType == kReturnUint) {
        return;
    }
    // The conversion covers all four channels, so the level count in w becomes a float as well.
    INSTR_DESCRIPTOR conv = scratchOf(pInst, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&conv, e, SCM_WRITE_XYZW);
    scmDeriveSrcTemp(&conv, 0, e, SCM_SELECT_XYZW);
    scmDeriveSrcImmediate(&conv, 1, SCM_CONVERT_WORD_7C0);
    scm2OP_ALU_exc(pCompiler, &conv, EU_FXTFL, ppCursor);
    if (pInst->returnType == kReturnRcpFloat) {
        // Runs after the conversion because the reciprocal needs float input: a width of 256
        // becomes 0.00390625. The masks leave out w, so the level count stays a plain float and is
        // not inverted.
        INSTR_DESCRIPTOR rcp = scratchOf(pInst, SCM_OPERANDS_DS0);
        scmDeriveDstTemp(&rcp, e, reciprocalChannels(kind));
        scmDeriveSrcTemp(&rcp, 0, e, SCM_SELECT_XYZW);
        scmScalar_ALU_exc(pCompiler, &rcp, EU_RCP, ppCursor);
    }
}

// UAVs have a declaration table and a bound of their own. A number out of range gives kind 0, for
// which x, y and z are treated as sizes.
uint32_t queriedKind(const INSTR_DESCRIPTOR* pInst, const VSSOURCE_tag& operand) {
    if (isResource(operand)) {
        return declaredKind(pInst, operand.regNum);
    }
    return operand.regNum < SCM_UDECLS ? pInst->owner->uDecls[operand.regNum].dimension : 0;
}

// The sample-information slot of source 0: the rasterizer's 0, else the resource's.
uint32_t sampleInfoSlot(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst) {
    // The lookup returns a slot, to which the caller adds the base of the sample information or of
    // the sample positions. It can return SCM_NONE, which must be tested before the slot is used
    // in arithmetic.
    const VSSOURCE_tag& src = pInst->src[0];
    const bool rasterizer = isType(src, SCM_HIR_RASTERIZER);
    return GetCBIndexOfMSTSharp(pCompiler, pInst, src.regType, src.regNum, 0, rasterizer ? 1 : 0);
}

}  // namespace

// ---- validators -------------------------------------------------------------------------------

#define SCM_RESOURCE_AND_SAMPLER_VALIDATOR(name)                        \
    int name(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {          \
        return isResource(pInst->src[1]) && isSampler(pInst->src[2]);  \
    }
// These instructions share one operand layout, and the workers depend on it when they take
// selectors from source 1 and source 2.
SCM_RESOURCE_AND_SAMPLER_VALIDATOR(scmSample_exc)
SCM_RESOURCE_AND_SAMPLER_VALIDATOR(scmSample_C_exc)
SCM_RESOURCE_AND_SAMPLER_VALIDATOR(scmSample_C_LZ_exc)
SCM_RESOURCE_AND_SAMPLER_VALIDATOR(scmSample_L_exc)
SCM_RESOURCE_AND_SAMPLER_VALIDATOR(scmSample_B_exc)
SCM_RESOURCE_AND_SAMPLER_VALIDATOR(scmSample_D_exc)
SCM_RESOURCE_AND_SAMPLER_VALIDATOR(scmSample_C_L_exc)
SCM_RESOURCE_AND_SAMPLER_VALIDATOR(scmSample_C_B_exc)
SCM_RESOURCE_AND_SAMPLER_VALIDATOR(scmSample_C_D_exc)
SCM_RESOURCE_AND_SAMPLER_VALIDATOR(scmFLT4_PO_W_exc)
SCM_RESOURCE_AND_SAMPLER_VALIDATOR(scmLod_exc)
SCM_RESOURCE_AND_SAMPLER_VALIDATOR(scmSample_Ld4_exc)
SCM_RESOURCE_AND_SAMPLER_VALIDATOR(scmGather4_C_exc)

int scmGather4_PO_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    // Both operands sit one place later than in the other gathers because source 1 holds the
    // offsets.
    return isResource(pInst->src[2]) && isSampler(pInst->src[3]);
}
int scmGather4_PO_C_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst) {
    return scmGather4_PO_exc(pCompiler, pInst);
}
// This form has no resource operand. Its worker uses the sampler's register number for the
// resource as well.
int scmFLT4_PO_W_DX9_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) { return isSampler(pInst->src[1]); }
// Loads address texels directly and take no sampler, so only the resource is checked.
int scmLd_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) { return isResource(pInst->src[1]); }
int scmLd_ms_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) { return isResource(pInst->src[1]); }
// Source 0 is the mip level here, which puts the resource in source 1; bufinfo has no level and
// takes its resource from source 0.
int scmResinfo_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    return isType(pInst->src[1], SCM_HIR_UAV) || isResource(pInst->src[1]);
}
int scmBufinfo_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    return isType(pInst->src[0], SCM_HIR_UAV) || isResource(pInst->src[0]);
}
int scmSample_Info_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    return isResource(pInst->src[0]) || isType(pInst->src[0], SCM_HIR_RASTERIZER);
}
int scmSample_Pos_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst) {
    return scmSample_Info_exc(pCompiler, pInst);
}
int scmSample_Info_RT_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*) { return 1; }
int scmSample_Pos_RT_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*) { return 1; }

// ---- patches ----------------------------------------------------------------------------------

// An immediate LOD of a 2D, 2D multisample or 1D-array read stays in the instruction, for
// the SAMP_L_IMM form.
int scmSampleLPatch_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    // Source 3 is the LOD. The flag is set on the instruction itself, so the request that the
    // worker copies later inherits it. Other kinds and register LODs pass through unmarked, and
    // the patch still reports success.
    const uint32_t kind = declaredKind(pInst, pInst->src[1].regNum);
    const bool inline2D = kind == SCM_RES_2D || kind == SCM_RES_2DMS || kind == SCM_RES_1D_ARRAY;
    if (shaderMajor(pInst) >= 4 && isImmediate(pInst->src[3]) && inline2D) {
        pInst->src[3].immFlags |= SCM_IMM_KEEP;
    }
    return 1;
}

// Source 2 is the sample index of a multisample load. The worker copies this operand whole into
// source 3 of its request, so the mark travels along.
int scmSample2DMSPatch_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    if (shaderMajor(pInst) >= 4 && isImmediate(pInst->src[2]) &&
        declaredKind(pInst, pInst->src[1].regNum) == SCM_RES_2DMS) {
        pInst->src[2].immFlags |= SCM_IMM_KEEP;
    }
    return 1;
}

// ---- texture workers ----------------------------------------------------------------------------

int scmSampleWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return plainRead(pCompiler, pInst, EU_SAMP, {0, 1, 2, 3}, ppCursor);
}
int scmSample_CWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return plainRead(pCompiler, pInst, EU_SAMP_C, {}, ppCursor);
}
int scmSample_C_LZWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return plainRead(pCompiler, pInst, EU_SAMP_C_LZ, {}, ppCursor);
}
int scmSample_LWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // The LOD in source 3 is left off the list, as scmSampleLPatch_exc may have marked it to stay
    // an immediate.
    return plainRead(pCompiler, pInst, EU_SAMP_L, {0, 1, 2}, ppCursor);
}
int scmSample_DWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // Sources 3 and 4 are the two derivatives; like the coordinates in source 0 they may be
    // immediates, while sources 1 and 2 are the resource and sampler registers.
    return plainRead(pCompiler, pInst, EU_SAMP_G, {0, 3, 4}, ppCursor);
}
int scmSample_BWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return plainRead(pCompiler, pInst, EU_SAMP_B, {}, ppCursor);
}
int scmSample_C_LWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return plainRead(pCompiler, pInst, EU_SAMP_C_L, {}, ppCursor);
}
int scmSample_C_BWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return plainRead(pCompiler, pInst, EU_SAMP_C_B, {}, ppCursor);
}
int scmSample_C_DWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return plainRead(pCompiler, pInst, SCM_EU_SAMP_C_D, {}, ppCursor);
}
int scmSample_FLT4_PO_WWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                  MIR_INST_EXC** ppCursor) {
    return plainRead(pCompiler, pInst, SCM_EU_SAMP_FILT4_PO_W, {0, 3}, ppCursor);
}
int scmSample_FLT4_PO_W_DX9Worker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                      MIR_INST_EXC** ppCursor) {
    immediatePatches(pCompiler, pInst, {0, 2}, ppCursor);
    INSTR_DESCRIPTOR request = requestOf(pInst, SCM_EU_SAMP_FILT4_PO_W);
    // The order matters: source 2 must move to source 3, its place in the other form, before its
    // register number is overwritten. For sampler 3 the request then has register 3 in both source
    // 1 and source 2, since one number serves as texture and sampler.
    request.src[3] = request.src[2];
    request.src[2].regNum = request.src[1].regNum;
    return read(pCompiler, &request, pInst, ppCursor);
}
int scmLodWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return plainRead(pCompiler, pInst, EU_SAMP_LOD, {}, ppCursor);
}

// The sampler operand's selectors name the gathered component.
int scmSample_Ld4Worker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    immediatePatches(pCompiler, pInst, {0, 1, 2, 3}, ppCursor);
    INSTR_DESCRIPTOR request = requestOf(pInst, EU_SAMP_GTH4);
    std::copy_n(pInst->src[2].swizzle, 4, request.src[1].swizzle);
    // The component to gather travels in the first selector of source 3. Only shader model 5 lets
    // the shader choose it; for the others it is 0, the red channel.
    request.src[3].swizzle[0] = shaderMajor(pInst) == 5 ? pInst->src[2].swizzle[0] : 0;
    return read(pCompiler, &request, pInst, ppCursor);
}
int scmGather4_CWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // The selectors are crossed as for gather4, but no component is passed, and source 3 stays as
    // the instruction has it.
    INSTR_DESCRIPTOR request = requestOf(pInst, EU_SAMP_GTH4_C);
    std::copy_n(pInst->src[2].swizzle, 4, request.src[1].swizzle);
    return read(pCompiler, &request, pInst, ppCursor);
}
int scmGather4_POWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return gatherWithOffsets(pCompiler, pInst, EU_SAMP_GTH4_PO, false, ppCursor);
}
int scmGather4_PO_CWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return gatherWithOffsets(pCompiler, pInst, EU_SAMP_GTH4_PO_C, true, ppCursor);
}

int scmLdWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR request = requestOf(pInst, EU_SAMP_LD);
    // Source 2 is not a sampler in a load, so the request gets sampler number 0 instead of
    // whatever the field held.
    request.src[2].regNum = 0;
    return read(pCompiler, &request, pInst, ppCursor);
}

// The sample index goes where the mip level would: source 3.
int scmLd_msWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    pInfo->sampleUsage |= SCM_SAMPLE_USAGE_MS_LOAD;
    INSTR_DESCRIPTOR request = requestOf(pInst, EU_SAMP_LD2DMS);
    request.src[3] = pInst->src[2];
    // In this context the sample index is taken from w of the coordinate operand. Setting all four
    // selectors to 3 makes it w whichever lane the read looks at.
    if (pCompiler->contextKind == kVideoDevice) {
        request.src[3] = pInst->src[0];
        for (uint32_t& s : request.src[3].swizzle) {
            s = 3;
        }
    }
    // The instruction may have had only three sources, so the one filled in above has to be
    // declared present.
    request.instFlags |= scmHirHasSrc(3);
    // The flag lives in the program info, beyond this instruction, so it is set just around the
    // read. Left set, it would also apply to later loads.
    pProgram->loadFlags |= SCM_LOAD_FLAG_MS;
    read(pCompiler, &request, pInst, ppCursor);
    pProgram->loadFlags &= ~SCM_LOAD_FLAG_MS;
    return 1;
}

// ---- query workers ------------------------------------------------------------------------------

int scmResinfoWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const VSSOURCE_tag resource = pInst->src[1];
    // Looked up before temporaries are taken or usage is recorded, so that a resource without a
    // size element is refused ahead of both.
    const uint32_t element = sizeElement(pCompiler, pInst, resource);
    if (element == SCM_NONE) {
        return 0;
    }
    const uint32_t kind = queriedKind(pInst, resource);
    sizeQueried(pInfo, resource);
    // r holds the sizes as loaded and then shifted, level the requested mip level in x, and e the
    // result that the final move reads.
    const uint32_t r = scmNextTmpRegNo_exc(pInfo);
    const uint32_t level = scmNextTmpRegNo_exc(pInfo);
    const uint32_t e = scmNextTmpRegNo_exc(pInfo);
    // These zeros are what the shader gets for a level past the last one, as the later write to e
    // is predicated. The clear must therefore come before sizesAtLevel.
    emitTo(pCompiler, pInst, e, SCM_WRITE_XYZW, immediateSource(0), scmMovImmWorker_exc, ppCursor);
    VSSOURCE_tag src{};
    driverElement(src, element);
    emitTo(pCompiler, pInst, r, SCM_WRITE_XYZW, src, scmMovWorker_exc, ppCursor);
    if (isImmediate(pInst->src[0])) {
        emitTo(pCompiler, pInst, level, 0x1, immediateSource(pInst->src[0].srcValue[0]), scmMovImmWorker_exc,
               ppCursor);
    } else {
        // The operand keeps its own selectors, and since only x is written, the first of them
        // picks the level.
        emitTo(pCompiler, pInst, level, 0x1, pInst->src[0], scmMovWorker_exc, ppCursor);
    }
    sizesAtLevel(pCompiler, pInst, r, level, e, kind, ppCursor);
    toFloat(pCompiler, pInst, e, kind, ppCursor);
    // The selectors of the resource operand are the result swizzle, so they apply to the finished
    // values and not to the constant buffer load.
    moveResult(pCompiler, pInst, e, resource.swizzle, ppCursor);
    return 1;
}

// There is no mip level and no return type to handle: the element's values reach the destination
// unchanged, apart from the swizzle of the resource operand.
int scmBufinfoWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const VSSOURCE_tag resource = pInst->src[0];
    const uint32_t element = sizeElement(pCompiler, pInst, resource);
    if (element == SCM_NONE) {
        return 0;
    }
    sizeQueried(pInfo, resource);
    const uint32_t t = scmNextTmpRegNo_exc(pInfo);
    VSSOURCE_tag src{};
    driverElement(src, element);
    emitTo(pCompiler, pInst, t, SCM_WRITE_XYZW, src, scmMovWorker_exc, ppCursor);
    moveResult(pCompiler, pInst, t, resource.swizzle, ppCursor);
    return 1;
}

// Each lane reads the count as an integer (y) or a float (x) when it names x, else z.
int scmSample_InfoWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    if (isType(pInst->src[0], SCM_HIR_RASTERIZER)) {
        return scmSample_Info_RTWorker_exc(pCompiler, pInst, ppCursor);
    }
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const uint32_t slot = sampleInfoSlot(pCompiler, pInst);
    if (slot == SCM_NONE) {
        return 0;
    }
    INSTR_DESCRIPTOR move = *pInst;
    move.opcode = SCM_OP_MOV;
    scmDeriveOperands(&move, SCM_OPERANDS_DS0);
    // One element per slot: with a base of 40, slot 3 reads element 43.
    driverElement(move.src[0], pInfo->driverCbLayout.sampleInfoBase + slot);
    const bool asUint = pInst->returnType == kSampleinfoUint;
    for (uint32_t c = 0; c < 4; ++c) {
        // For an unsigned result the selectors xyyy become yzzz, and for a float result xzzz.
        move.src[0].swizzle[c] = pInst->src[0].swizzle[c] == 0 ? (asUint ? 1 : 0) : 2;
    }
    scmMovWorker_exc(pCompiler, &move, ppCursor);
    sampleQueried(pInfo, pInst->src[0]);
    return 1;
}

int scmSample_Info_RTWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    sampleInfoSlot(pCompiler, pInst);
    INSTR_DESCRIPTOR move = *pInst;
    move.opcode = SCM_OP_MOV;
    scmDeriveOperands(&move, SCM_OPERANDS_DS0);
    // The rasterizer's slot is 0, so its element is the base itself.
    driverElement(move.src[0], pInfo->driverCbLayout.sampleInfoBase);
    const bool asUint = pInst->returnType == kSampleinfoUint;
    for (uint32_t c = 0; c < 4; ++c) {
        move.src[0].swizzle[c] = pInst->src[0].swizzle[c] == 0 ? (asUint ? 1 : 0) : 2;
    }
    scmMovWorker_exc(pCompiler, &move, ppCursor);
    return 1;
}

namespace {

// The position at the sample index of source 1, from the driver's elements from `base`,
// read through the resource operand's swizzle. An immediate index names its element; one
// in a register reaches the element as any relatively addressed constant does, through
// the constant-index load.
int readSamplePosition(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t base,
                       MIR_INST_EXC** ppCursor) {
    const VSSOURCE_tag& index = pInst->src[1];
    INSTR_DESCRIPTOR read = *pInst;
    read.opcode = SCM_OP_MOV;
    scmDeriveOperands(&read, SCM_OPERANDS_DS0);
    const bool immediate = isImmediate(index);
    // The first selector says which of the immediate's four values is the index, and the mask
    // keeps it within the array. With a base of 56, index 5 reads element 61. For an index in a
    // register the base is used here and the index is added at run time.
    driverElement(read.src[0], base + (immediate ? index.srcValue[index.swizzle[0] & 3] : 0));
    std::copy_n(pInst->src[0].swizzle, 4, read.src[0].swizzle);
    if (!immediate) {
        read.src[0].addrFlags |= SCM_SRC_REL_INDEX;
        // The first component of source 1 becomes the index operand belonging to source 0. It has
        // to be in place before the patch, which emits the load of the constant index; if that
        // fails, the move is not emitted.
        scmDeriveSrcComponent(&read, scmHirIndexSlot(0), pInst, 1, 0);
        if (!scmMirSrcIndexConstPatch_exc(pCompiler, &read, 0, ppCursor)) {
            return 0;
        }
    }
    return scmMovWorker_exc(pCompiler, &read, ppCursor);
}

}  // namespace

// Each resource has eight position elements: an immediate index of 8 or more would read
// another resource's, and is refused.
int scmSample_PosWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const bool rasterizer = isType(pInst->src[0], SCM_HIR_RASTERIZER);
    const VSSOURCE_tag& index = pInst->src[1];
    // Tested ahead of the rasterizer branch, so the limit holds for both forms. The value is
    // picked through the first selector, just as readSamplePosition picks it.
    if (isImmediate(index) && index.srcValue[index.swizzle[0] & 3] >= kPositionsPerSlot) {
        return 0;
    }
    if (rasterizer) {
        return scmSample_Pos_RTWorker_exc(pCompiler, pInst, ppCursor);
    }
    const uint32_t slot = sampleInfoSlot(pCompiler, pInst);
    if (slot == SCM_NONE) {
        return 0;
    }
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    // With a position base of 40, slot 2 starts at element 56, and its eight positions run to
    // element 63.
    readSamplePosition(pCompiler, pInst, pInfo->driverCbLayout.samplePositionBase + kPositionsPerSlot * slot, ppCursor);
    sampleQueried(pInfo, pInst->src[0]);
    return 1;
}

int scmSample_Pos_RTWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    sampleInfoSlot(pCompiler, pInst);
    return readSamplePosition(pCompiler, pInst, pInst->owner->driverCbLayout.samplePositionBase, ppCursor);
}

int scmEvalSampleIndexWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const uint32_t slot = pInst->src[0].regNum;
    // Looks at the input components that the four selectors name. One that is mapped as an
    // attribute, or that is z or w, marks the shader as running per sample; x and y without an
    // attribute do not. The bound on the slot keeps the lookup inside the input map.
    for (uint32_t lane = 0; lane < 4; ++lane) {
        const uint32_t c = pInst->src[0].swizzle[lane] & 3;
        const bool attribute = slot < SCM_IO_SLOTS && pInfo->inputMap.entries[slot][c].laneFlags != 0;
        if (attribute || c >= 2) {
            pInfo->sampleUsage |= SCM_SAMPLE_USAGE_PER_SAMPLE;
        }
    }
    const uint32_t t = scmNextTmpRegNo_exc(pInfo);
    INSTR_DESCRIPTOR eval = scratchOf(pInst, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&eval, t, 0x1);
    // The destination names x alone, and three repeats extend the write over the four channels
    // that the move below selects from.
    eval.replicationCount = 3;
    // Taken before the call, because emitting moves the cursor on. The HIR id set afterwards must
    // land on the interpolation and not on the instruction that follows it.
    MIR_INST_EXC* pMir = *ppCursor;
    if (!scm2OP_ALU_exc(pCompiler, &eval, EU_INTP_SAMP, ppCursor)) {
        return 0;
    }
    pMir->hirId = pInst->poolIndex;
    // Copied from the instruction and not from scratchOf, so this move applies the real
    // destination and predicate, and the swizzle of source 0 is applied here, after the
    // interpolation.
    INSTR_DESCRIPTOR move = *pInst;
    scmDeriveOperands(&move, SCM_OPERANDS_DS0);
    scmDeriveSrcTemp(&move, 0, t, pInst->src[0].swizzle);
    return scmFMovWorker_exc(pCompiler, &move, ppCursor);
}

// A declaration emits no MIR; it only stores the sampler's mode for later use. A register number
// beyond the table is skipped and still counts as success.
int scmDX10DclSamplerWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    const uint32_t s = pInst->dst[0].regNum;
    if (s < SCM_SAMPLERS) {
        pInst->owner->samplerModes[s] = pInst->src[0].srcValue[0];
    }
    return 1;
}

// INTP_MOVIDX into the first written channel only, unpredicated.
int scmMovSampleIdxWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const uint32_t mask = pInst->dst[0].writeMask & 0xF;
    // A mask of 0xC gives channel 2. An empty mask is handled apart, since countr_zero would
    // return 32 for it, which is no channel.
    const uint32_t first = mask != 0 ? static_cast<uint32_t>(std::countr_zero(mask)) : 0;
    // Kept so that the flag can be set on the instruction being built, before it is inserted.
    MIR_INST_EXC* pMir = *ppCursor;
    scmSetMirOpcodeAndPred_exc(pInst, EU_INTP_MOVIDX, ppCursor);
    scmSetMirFlag(pMir, SCM_MIRF_NO_BLOCK_PRED, true);
    const int mapped = scmSetMirDestination_exc(pInst, first, ppCursor, pInfo);
    if (scmInsertMirInst_exc(ppCursor, pInfo, nullptr, 0) != SCM_STATUS_SUCCESS) {
        return 0;
    }
    // The outcome of mapping the destination is returned only after the insertion, which is
    // checked on its own.
    return mapped;
}
