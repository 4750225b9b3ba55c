/*
 * Turns one texture read request into machine instructions: moves that gather the operands, the
 * sample itself, up to two linked extension instructions and a final move when the result must be
 * reordered. The opcode is settled before the operands are counted, because the count depends on
 * it; up to four operands share one coordinate register and the rest travel in an extension. A
 * private working copy of the request carries changes from step to step, and a cache in the
 * program record lets reads in the same block share a coordinate register. The exported functions
 * are the single steps and rely on the caller for that order.
 */
#include "compiler/lowering/sample_construction.h"

#include <algorithm>
#include <initializer_list>
#include <bit>
#include <cmath>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/mir_emitters.h"
#include "compiler/driver/source_patches.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/cube_coordinates.h"
#include "compiler/lowering/derived_instructions.h"

namespace {

// Bounds the lookups in the resource declarations; a register number at or above it is treated as
// having no kind.
constexpr uint32_t kDeclarableResources = 128;
constexpr uint32_t kD3D9Samplers = 32;
constexpr uint32_t kTarget17 = 17;
constexpr uint32_t kVideoDevice = 0x40000;
constexpr uint32_t kRectScaleConstants = 248;  // c[248 + s] scales a rectangle texture's coordinates
constexpr uint32_t kProjected = 1;             // D3D9 specific control of texldp
constexpr uint32_t kOpSampleD = 201;
constexpr uint32_t kOpSampleCD = 659;

// Sample immediate word: the field present, and where it starts.
constexpr uint32_t kImmediatePresent = 1u << 9;
constexpr uint32_t kImmediateShift = 10;
// Thirteen bits hold a signed value from -4096 to 4095, negative ones in two's complement.
constexpr uint32_t kImmediateBits = 0x1FFFu;
// The texel offsets are the low 12 bits of the destination's auxWord; a value of 0 there means the
// read has none.
constexpr uint32_t kOffsetBits = 0xFFFu;

// Address components by kind (index 0 and 14 up: none).
constexpr uint8_t kAddressComponents[14] = {0, 1, 1, 2, 2, 3, 3, 2, 3, 0, 4, 0, 1, 2};
// Coordinates by kind: as above, except that 2D multisample arrays and code 11 read four
// and three coordinates.
constexpr uint8_t kCoordinates[14] = {4, 1, 1, 2, 2, 3, 3, 2, 3, 3, 4, 4, 1, 2};

uint32_t addressComponents(uint32_t kind) { return kind < 14 ? kAddressComponents[kind] : 0; }

uint32_t declaredKind(const SCM_SHADER_INFO_EXC* pInfo, uint32_t regNum) {
    return regNum < kDeclarableResources ? pInfo->tDecls[regNum].dimension : 0;
}

// The register number of an indexed resource is not fixed at compile time, so its kind comes from
// the instruction instead of the declaration table.
uint32_t resourceKind(const INSTR_DESCRIPTOR* pInst, uint32_t regNum) {
    if (pInst->hirFlags & SCM_HIRF_INDEXED_RESOURCE) {
        return pInst->resourceDimension;
    }
    return declaredKind(pInst->owner, regNum);
}

uint32_t major(const SCM_SHADER_INFO_EXC* pInfo) { return scmShaderMajor(pInfo->shaderVersion); }
// Covers shader versions 4 and up. Versions up to 3 take the D3D9 branches, where kinds come from
// sampler types.
bool isDx10(const SCM_SHADER_INFO_EXC* pInfo) { return major(pInfo) > 3; }
bool isPixel(const SCM_SHADER_INFO_EXC* pInfo) { return scmShaderType(pInfo->shaderVersion) == SCM_SHADER_PIXEL; }

uint32_t d3d9SamplerType(const SCM_SHADER_INFO_EXC* pInfo, uint32_t regNum) {
    return regNum < kD3D9Samplers ? pInfo->samplerTypes[regNum] : 0;
}

bool isInputOrConstant(const VSSOURCE_tag& src) {
    return src.regType == SCM_HIR_INPUT || src.regType == SCM_HIR_FLOAT_CONST || src.regType == SCM_HIR_CONST_BUFFER;
}

// Checks only the first count selectors: (0, 1, 3, 3) is an identity over two components but not
// over three.
bool identityOver(const VSSOURCE_tag& src, uint32_t count) {
    for (uint32_t c = 0; c < count; ++c) {
        if (src.swizzle[c] != c) {
            return false;
        }
    }
    return true;
}

bool isOneOf(uint32_t word, std::initializer_list<uint32_t> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

bool isDerivativeRead(uint32_t op) { return op == EU_SAMP_G || op == SCM_EU_SAMP_C_D; }
bool isGather(uint32_t op) { return (op & 0xFFFF) >= 0x0F80 && (op & 0xFFFF) <= 0x0FE0; }

// A scratch move on the base instruction's shader: unpredicated, one source.
INSTR_DESCRIPTOR scratchMove(const INSTR_DESCRIPTOR* pBase) {
    INSTR_DESCRIPTOR move = *pBase;
    move.opcode = SCM_OP_MOV;
    move.replicationCount = 0;
    move.srcChannelMask = 0;
    scmDerivePredicateCleared(&move);
    scmDeriveOperands(&move, SCM_OPERANDS_DS0);
    return move;
}

// Immediate sources need a worker of their own; register sources take the ordinary move.
int emitMove(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pMove, MIR_INST_EXC** ppCursor) {
    if (pMove->src[0].regType == SCM_HIR_IMMEDIATE) {
        return scmMovImmWorker_exc(pCompiler, pMove, ppCursor);
    }
    return scmMovWorker_exc(pCompiler, pMove, ppCursor);
}

void setSelectors(VSSOURCE_tag& src, const uint32_t (&s)[4]) {
    for (uint32_t c = 0; c < 4; ++c) {
        src.swizzle[c] = s[c];
    }
}

// An operand read from temporary t with identity selectors, no modifier, no index.
void makeTemp(VSSOURCE_tag& src, uint32_t t) {
    src.regType = SCM_HIR_TEMP;
    src.regNum = t;
    src.index0 = 0;
    src.srcModifier = 0;
    src.addrFlags = 0;
    setSelectors(src, SCM_SELECT_XYZW);
}

void makeNull(VSSOURCE_tag& src) {
    // makeTemp resets modifier, index and selectors first; the register file is then replaced, so
    // this order must stay.
    makeTemp(src, 0);
    src.regType = SCM_HIR_NULL;
}

void predicateOnLiveLanes(MIR_INST_EXC* pMir) {
    // An instruction that already has a predicate in slot 0 keeps it.
    if (!pMir->pred[0].present) {
        pMir->pred[0] = {SCM_PRED_LIVE_LANES, 1, 0};
    }
}

// Valid from five operands up, because the subtraction is unsigned: 5 gives 0, 8 gives 3, and more
// than 8 stays at 3.
uint32_t extensionRepeat(uint32_t operands) { return operands <= 8 ? operands - 5 : 3; }

// ---- operand packing --------------------------------------------------------------------

uint32_t derivativeCount(uint32_t op, uint32_t coords, uint32_t operands) {
    // A 2D read with 2 coordinates and 6 operands has (6 - 2) / 2 = 2 components per derivative. A
    // 2D array with 3 and 7 also has 2, as the slice has no derivative. The division drops the
    // extra operand of the compare form.
    return isDerivativeRead(op) ? (operands - coords) / 2 : 0;
}

// Where extra operand k (from the coordinate count up) of the working copy's read comes
// from: the source slot and the component (slot SCM_NONE: nowhere).
struct Operand {
    uint32_t slot;
    uint32_t component;
};

// Both packers use this mapping, so an operand comes from the same place whether it lands in the
// coordinate register or in the extension. The extension flag changes just the way the component
// is picked for some opcodes.
Operand operandSource(const INSTR_DESCRIPTOR* pWork, uint32_t coords, uint32_t operands, uint32_t k, bool extension) {
    const uint32_t op = pWork->opcode;
    const uint32_t derivatives = derivativeCount(op, coords, operands);
    const uint32_t n = k - coords;
    const VSSOURCE_tag& s3 = pWork->src[3];
    const VSSOURCE_tag& s4 = pWork->src[4];
    // By the count in scmGetSampleComponents_exc these reads have at most one extra operand, so n
    // is 0 and both packings read the first selector of source 3.
    if (isOneOf(op, {EU_SAMP_B, EU_SAMP_L, EU_SAMP_L_IMM, EU_SAMP_C, EU_SAMP_C_LZ, EU_SAMP_GTH4_C})) {
        return {3, extension ? s3.swizzle[n & 3] : s3.swizzle[0]};
    }
    // The D3D9 compare reads build source 3 with a swizzle of their own: both packings
    // read the component it names.
    if (isOneOf(op, {EU_SAMP_C_B, EU_SAMP_C_L})) {
        return {3, s3.swizzle[n & 3]};
    }
    if (op == SCM_EU_SAMP_FILT4_PO_W) {
        return {3, extension ? s3.swizzle[n & 3] : n};
    }
    // Source 3 fills the first half of the derivatives and source 4 the second. For a 2D read,
    // operands 2 and 3 are source 3's x and y, and 4 and 5 are source 4's x and y. The compare
    // form's last operand is source 4's w. Components are taken by position, which is why
    // moveDerivatives first puts reordered sources into temporaries.
    if (isDerivativeRead(op)) {
        if (n < derivatives) {
            return {3, n};
        }
        if (n < 2 * derivatives || op == EU_SAMP_G) {
            return {4, n - derivatives};
        }
        return {4, 3};
    }
    // With the multisample load flag the extra operand comes from source 3; otherwise it is the
    // fourth component of the coordinates, looked up through their swizzle.
    if (isOneOf(op, {EU_SAMP_LD, EU_SAMP_LD2DMS})) {
        if (pWork->owner->programInfo->loadFlags & SCM_LOAD_FLAG_MS) {
            return {3, s3.swizzle[0]};
        }
        return {0, pWork->src[0].swizzle[3]};
    }
    if (op == EU_SAMP_GTH4_PO) {
        return {3, s3.swizzle[0]};
    }
    if (op == EU_SAMP_GTH4_PO_C) {
        // Two extra operands from two sources: source 3 first, then source 4.
        return n == 0 ? Operand{3, s3.swizzle[0]} : Operand{4, s4.swizzle[0]};
    }
    // Tells the packers that the opcode has no further operand, and they stop there.
    return {SCM_NONE, 0};
}

// Channel i of the coordinate register from `src`: an immediate that the coordinate cache
// already holds in that channel of a reused register moves the channel onto itself.
void packChannel(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pWork, const VSSOURCE_tag& src,
                 uint32_t coordReg, uint32_t i, uint32_t component, MIR_INST_EXC** ppCursor) {
    SCM_COORD_CACHE_EXC& cache = pWork->owner->programInfo->coordCache;
    if (cache.valid && src.regType == SCM_HIR_IMMEDIATE) {
        const uint32_t value = src.srcValue[src.swizzle[i] & 3];
        // A match needs a register whose contents are already known, hence the reused test.
        // Keeping the self-move leaves one move per channel in either case.
        if (cache.reused && cache.immSlots[i] == value) {
            scmMovSingleChannel_exc(pCompiler, pWork, SCM_HIR_TEMP, coordReg, SCM_HIR_TEMP, coordReg, 0, 1u << i, i,
                                    ppCursor);
            return;
        }
        cache.immSlots[i] = value;
        // From here on the channel holds a known value, so a later read that hits the cache may
        // compare against it.
        cache.reused = 1;
    }
    scmMovSingleChannel_exc(pCompiler, pWork, src, SCM_HIR_TEMP, coordReg, 1u << i, component, ppCursor);
}

// ---- the sample instruction -------------------------------------------------------------

// The sample word, the write mask and the channels of the coordinate register read.
void writeSampleWord(MIR_INST_EXC* pMir, const INSTR_DESCRIPTOR* pWork, const INSTR_DESCRIPTOR* pRequest,
                     uint32_t operands, bool resultSwizzle) {
    const uint32_t op = pWork->opcode;
    const uint32_t written = pWork->dst[0].writeMask & 0xF;
    // When the result is reordered, the sampler has to return the channels the swizzle reads,
    // which can differ from those finally written.
    const uint32_t mask = resultSwizzle ? scmMaskedSwizzleToWriteMask_exc(pWork->src[2].swizzle, written) : written;
    // The low four bits are the channel mask, the resource register starts at bit 4, the sampler
    // at bit 12 and the operand count minus one at bit 24. Mask 0xF with resource 2, sampler 1 and
    // two operands gives 0x0100102F.
    uint32_t word = mask | (pWork->src[1].regNum & 0xFF) << 4;
    // A multisample load leaves the sampler field at 0. The test uses the requested opcode, not
    // the one it may have been replaced by.
    if (!(pRequest->opcode == EU_SAMP_LD && (pWork->owner->programInfo->loadFlags & SCM_LOAD_FLAG_MS))) {
        word += pWork->src[2].regNum << 12;
    }
    word |= std::min(operands - 1, 3u) << 24;
    // A gather also carries, from bit 22, the channel it collects, taken from the first selector
    // of the resource operand.
    if (isGather(op)) {
        word |= (pWork->src[1].swizzle[0] & 3) << 22;
    }
    pMir->sampleResource = word;
    pMir->sampleMask = static_cast<uint8_t>(mask);
    pMir->dst.writeMask = mask;
    // Three operands mark channels 0b111 as read. Beyond four the mask stays 0xF, since the others
    // live in the extension.
    const uint32_t read = (1u << std::min(operands, 4u)) - 1;
    for (uint32_t c = 0; c < 4; ++c) {
        scmSetMirFlag(pMir, SCM_MIRF_CHANNEL_MASK + c, (read >> c) & 1);
    }
}

// An input's x attributes carry over to the further coordinates it is read with.
void propagateInputMap(SCM_SHADER_INFO_EXC* pInfo, const VSSOURCE_tag& src, uint32_t coords) {
    // Coordinates already moved to a temporary end here, so the map changes only when the read
    // uses the input directly.
    if (src.regType != SCM_HIR_INPUT && src.regType != SCM_HIR_TEXTURE) {
        return;
    }
    uint32_t slot = src.regNum;
    const uint32_t version = pInfo->shaderVersion & 0xFFFF;
    // For pixel shaders from 1.4 up to but not including 3.0, texture register n sits in map slot
    // n + 2, so t1 is slot 3.
    if (src.regType == SCM_HIR_TEXTURE && isPixel(pInfo) && version >= 0x104 && version < 0x300) {
        slot += 2;
    }
    if (slot >= SCM_IO_SLOTS) {
        return;
    }
    IO_MAP_ENTRY_EXC* entries = pInfo->inputMap.entries[slot];
    if (!(entries[0].laneFlags & 1)) {
        return;
    }
    // Three coordinates copy the x attributes to y and z and leave w alone.
    for (uint32_t c = 1; c < std::min(coords, 4u); ++c) {
        entries[c].laneFlags |= 1;
        entries[c].usage = entries[0].usage;
        entries[c].usageIndex = entries[0].usageIndex;
    }
}

// ---- the read, step by step -----------------------------------------------------------------

class TextureRead {
public:
    // An object serves a single read. dx10_ is computed from info_, and members are initialised in
    // declaration order, so info_ must stay declared ahead of it.
    TextureRead(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pRequest, INSTR_DESCRIPTOR* pInst,
                MIR_INST_EXC** ppCursor)
        : compiler_(pCompiler), request_(pRequest), inst_(pInst), cursor_(ppCursor), info_(pInst->owner),
          program_(pInst->owner->programInfo), dx10_(isDx10(info_)) {}

    uint32_t run(uint32_t coordCount) {
        // Comes first because it sets the indexed flags on the request, and the kind lookup on the
        // next line depends on them.
        patchOperands();
        kind_ = scmTextureResourceKind_exc(request_);
        cubeArray_ = dx10_ && kind_ == SCM_RES_CUBE_ARRAY;
        buffer_ = dx10_ && kind_ == SCM_RES_BUFFER;
        normaliseCube();
        // Copied after the patches and the cube step so that it includes them; most later changes
        // go to this copy and leave the request as it is.
        work_ = *request_;
        op_ = request_->opcode;
        // A coordCount of 0 asks for the count to be worked out from the resource or sampler type.
        coords_ = coordCount != 0 ? coordCount : scmGetTexCoordSize_exc(info_, request_);
        substitute();
        // The new opcode must be in the copy before counting: a 2D EU_SAMP_L has 3 operands, but
        // once replaced by EU_SAMP_L_IMM it has 2.
        work_.opcode = op_;
        operands_ = scmGetSampleComponents_exc(info_, &work_, dx10_ ? 1 : 0, coords_);
        d3d9Rewrites();
        // Follows the D3D9 rewrites because they replace source 0, and the test for a coordinate
        // move looks at that source.
        analyseResult();
        moveCoordinates();
        moveDerivatives();
        // Adds the extra operands behind the coordinates. Extra operands force moved_ to true, so
        // coordReg_ is a real register whenever channels are packed here.
        scmPackToTexCoord_exc(compiler_, &work_, cursor_, coords_, operands_, coordReg_);
        // The moves for the extension's operands have to be in the list before the sample that
        // consumes them.
        const bool needsExtension = scmPackToSampleEx_exc(compiler_, &work_, cursor_, coords_, operands_, &extension_);
        MIR_INST_EXC* pSample =
            scmCreateSampleInst_exc(info_, &work_, request_, cursor_, coords_, operands_, coordReg_, dx10_, resultSwizzle_,
                                    hole_, moved_, cubeArray_, &resultTemp_);
        // The sample is filled in at the cursor; the insertion then moves on to a fresh node for
        // the extensions. If either step fails the caller still receives the resource register.
        if (pSample == nullptr || scmInsertMirInst_exc(cursor_, info_, nullptr, 0) != SCM_STATUS_SUCCESS) {
            return request_->src[1].regNum;
        }
        // Tracks the end of the chain, so an index extension is linked behind the operand
        // extension when there is one and directly behind the sample otherwise.
        MIR_INST_EXC* pLast = pSample;
        if (needsExtension) {
            pLast = operandExtension(pSample);
        }
        if (indexed()) {
            indexExtension(pLast);
        } else {
            pSample->sampleOffsets = immediateField();
        }
        resultMove(pSample);
        bookkeeping();
        return request_->src[1].regNum;
    }

private:
    // Step 1.
    void patchOperands() {
        scmMirGenericImmPatch_exc(compiler_, request_, 0, cursor_);
        // Flags left on the request are dropped first, so the two bits describe just the relative
        // indexing found below.
        request_->hirFlags &= ~(SCM_HIRF_INDEXED_RESOURCE | SCM_HIRF_INDEXED_SAMPLER);
        if (request_->src[1].addrFlags & SCM_SRC_REL_INDEX) {
            scmMirSrcIndexTSharpSSharpPatch_exc(compiler_, request_, 1, cursor_);
            request_->hirFlags |= SCM_HIRF_INDEXED_RESOURCE;
        }
        if (request_->src[2].addrFlags & SCM_SRC_REL_INDEX) {
            scmMirSrcIndexTSharpSSharpPatch_exc(compiler_, request_, 2, cursor_);
            request_->hirFlags |= SCM_HIRF_INDEXED_SAMPLER;
        }
    }

    // Step 3.
    void normaliseCube() {
        if (major(info_) <= 2) {
            return;
        }
        // The value returned is an input of the derivative step, so the coordinates must be
        // handled first.
        const uint32_t m = scmCalcTexCubeMajor_exc(compiler_, request_, inst_, cursor_);
        // Decided by the opcode of the original instruction, while the request is what gets
        // changed.
        if (inst_->opcode == kOpSampleD || inst_->opcode == kOpSampleCD) {
            scmCalcTexCubeDeriv_exc(compiler_, request_, inst_, cursor_, m);
        }
    }

    bool indexed() const { return (work_.hirFlags & (SCM_HIRF_INDEXED_RESOURCE | SCM_HIRF_INDEXED_SAMPLER)) != 0; }
    bool target17() const { return compiler_->targetId == kTarget17; }
    bool offsets() const { return (work_.dst[0].auxWord & kOffsetBits) != 0; }
    bool immediate3() const { return work_.src[3].regType == SCM_HIR_IMMEDIATE; }

    // Step 6.
    void substitute() {
        const uint32_t m = major(info_);
        if (dx10_ && target17()) {
            if (op_ == EU_SAMP && coords_ <= 2) {
                op_ = EU_SAMP_2C;
            } else if (op_ == EU_SAMP_GTH4 && coords_ == 2) {
                op_ = EU_SAMPLE_LZ;
            }
        }
        // A 2D or rectangle sampler uses two coordinates even when the caller passed a larger
        // count, so it qualifies too.
        if ((m == 2 || m == 3) && target17() && op_ == EU_SAMP) {
            const uint32_t type = d3d9SamplerType(info_, work_.src[2].regNum);
            if (coords_ <= 2 || type == SCM_SAMPLER_2D || type == SCM_SAMPLER_RECT) {
                op_ = EU_SAMP_2C;
            }
        }
        // Immediate opcodes and texel offsets share the same field of the sample word, so a read
        // with offsets keeps the ordinary opcode.
        const bool plainTwo = coords_ == 2 && !offsets() && immediate3();
        if (dx10_ && op_ == EU_SAMP_LD2DMS && plainTwo) {
            op_ = EU_SAMP_LD2DMS_IMM;
        } else if ((dx10_ || m == 2 || m == 3) && op_ == EU_SAMP_L && plainTwo) {
            op_ = EU_SAMP_L_IMM;
        }
        // Runs after the replacement above, which is why both the register and the immediate form
        // are tested.
        if (target17() && (op_ == EU_SAMP_L || op_ == EU_SAMP_L_IMM) && coords_ <= 2) {
            explicitLod();
        }
        if (dx10_ && (compiler_->variant & 0xF) && op_ == EU_SAMP_LD && buffer_ && coords_ == 1) {
            op_ = EU_SAMP_LD_IMM;
        }
    }

    // The 32-bit mask has no bit for resources from 32 up: they set none.
    void explicitLod() {
        info_->compileFlags |= SCM_COMPILE_EXPLICIT_LOD;
        const uint32_t r = work_.src[1].regNum;
        if (r < 32) {
            info_->explicitLodSamplerMask |= 1u << r;
        }
        // Overrides the choice made above, including an immediate opcode, and so also decides what
        // the operand count will be.
        if (info_->compileFlags & SCM_COMPILE_EXPLICIT_LOD_2C) {
            op_ = EU_SAMP_2C;
        }
    }

    // Step 8.
    void d3d9Rewrites() {
        // The rectangle scale comes ahead of the projection, which then reads source 0 as the
        // scale left it.
        if (work_.src[1].regType == SCM_HIR_SAMPLER && d3d9SamplerType(info_, work_.src[1].regNum) == SCM_SAMPLER_RECT) {
            scmProcessSampleRECT_exc(info_, &work_, request_, cursor_);
        }
        if (!dx10_ && isPixel(info_) && work_.controls == kProjected) {
            scmProcessSampleProjection_exc(info_, &work_, cursor_);
        }
    }

    // Steps 9 to 11.
    void analyseResult() {
        const uint32_t mask = work_.dst[0].writeMask & 0xF;
        // Shifted down to bit 0, a mask without a gap equals a run of ones of the same size.
        // 0b1011 stays 0b1011 against 0b111 and has a hole; 0b0110 becomes 0b11 and has none.
        hole_ = mask != 0 && (mask >> std::countr_zero(mask)) != (1u << std::popcount(mask)) - 1;
        moveNeeded_ = coordinateMoveNeeded();
        resultSwizzle_ = false;
        for (uint32_t c = 0; c < 4; ++c) {
            // Source 2 carries the result swizzle. Selectors of unwritten channels do not count.
            if ((mask >> c & 1) && work_.src[2].swizzle[c] != c) {
                resultSwizzle_ = true;
            }
        }
        // Extra operands sit right behind the coordinates in one register, so they force the move
        // even when the coordinates could be read in place.
        moved_ = moveNeeded_ || operands_ != coords_;
    }

    bool coordinateMoveNeeded() const {
        const VSSOURCE_tag& c = work_.src[0];
        // Inputs, constants and a count outside 1 to 4 go through a temporary, as do reordered
        // coordinates in the next test.
        if (isInputOrConstant(c) || coords_ < 1 || coords_ > 4) {
            return true;
        }
        if (!identityOver(c, coords_)) {
            return true;
        }
        if (isOneOf(op_, {EU_SAMP_L, EU_SAMP_LD, EU_SAMP_LDS, EU_SAMP_G})) {
            return true;
        }
        const bool compareLike = isOneOf(op_, {EU_SAMP_B, EU_SAMP_C, EU_SAMP_C_LZ});
        return compareLike && (dx10_ || compiler_->contextKind == kVideoDevice);
    }

    // Step 12.
    void moveCoordinates() {
        if (!moved_) {
            return;
        }
        SCM_COORD_CACHE_EXC& cache = program_->coordCache;
        const VSSOURCE_tag& c = work_.src[0];
        // A hit needs the same register file, number, full swizzle and basic block; a temporary
        // filled in another block may not have been written on this path.
        const bool hit = cache.valid && cache.regType == c.regType && cache.regNum == c.regNum &&
                         std::equal(c.swizzle, c.swizzle + 4, cache.swizzle) && cache.blockNo == inst_->blockNo;
        if (hit) {
            cache.reused = 1;
        } else {
            cache.valid = 1;
            cache.reused = 0;
            cache.regType = c.regType;
            cache.regNum = c.regNum;
            std::copy_n(c.swizzle, 4, cache.swizzle);
            cache.blockNo = inst_->blockNo;
            cache.tempReg = scmNextTmpRegNo_exc(info_);
            // Marks each channel as holding no known immediate, since the new register has not
            // been written yet.
            std::fill_n(cache.immSlots, 4, SCM_NONE);
        }
        coordReg_ = cache.tempReg;
        // Emitted on a hit as well; what the hit saves is a new register. Three coordinates write
        // mask 0b0111, leaving w for an extra operand.
        scmMovToTemp_exc(compiler_, &work_, c, cursor_, (1u << std::min(coords_, 4u)) - 1, coordReg_);
    }

    // Step 13: derivatives read through a swizzle, or from inputs or constants, go into
    // temporaries of their own first.
    void moveDerivatives() {
        if (!isDerivativeRead(op_)) {
            return;
        }
        for (uint32_t s : {3u, 4u}) {
            VSSOURCE_tag& d = work_.src[s];
            // The four selectors are checked because operandSource picks derivative components by
            // position and ignores their swizzle.
            if (!identityOver(d, 4) || isInputOrConstant(d)) {
                const uint32_t t = scmMovToTemp_exc(compiler_, &work_, d, cursor_, SCM_WRITE_XYZW, SCM_NONE);
                makeTemp(d, t);
            }
        }
    }

    // Step 15.
    MIR_INST_EXC* operandExtension(MIR_INST_EXC* pSample) {
        MIR_INST_EXC* pEx = *cursor_;
        // Linked while the cursor still names this node; the worker on the next line moves the
        // cursor past it.
        linkExtension(pSample, pEx);
        if (!scmSampleExWorker_exc(compiler_, &extension_, cursor_)) {
            // The sample stays the end of the chain, and a following index extension attaches to
            // it.
            return pSample;
        }
        pEx->repeatNo = extensionRepeat(operands_);
        // An extension only carries operands, so neither of its masks may claim a written channel.
        pEx->dst.writeMask = 0;
        pEx->sampleMask = 0;
        // Seven operands give a repeat of 2 and the word 0x2000000, in the same bits that hold the
        // operand count of the sample word.
        pEx->sampleResource = (pEx->repeatNo & 3) << 24;
        pEx->sampleOffsets = (work_.dst[0].auxWord & kOffsetBits) << kImmediateShift;
        // In the other stages the extension needs the live-lane predicate, matching the one
        // scmCreateSampleInst_exc puts on the sample.
        if (!isPixel(info_)) {
            predicateOnLiveLanes(pEx);
        }
        return pEx;
    }

    // Joins two neighbours in both directions. The first may itself be an extension, which gives
    // the chain sample, operand extension, index extension.
    static void linkExtension(MIR_INST_EXC* pBefore, MIR_INST_EXC* pEx) {
        pBefore->sampleExLink = pEx;
        pEx->sampleBackLink = pBefore;
        scmSetMirFlag(pBefore, SCM_MIRF_LINK_2, true);
        scmSetMirFlag(pBefore, SCM_MIRF_LINK_4, true);
    }

    // Step 16, indexed: the resource and sampler registers travel in a SAMP_EX.
    void indexExtension(MIR_INST_EXC* pBefore) {
        INSTR_DESCRIPTOR ext = work_;
        ext.dst[0].regType = SCM_HIR_NULL;
        ext.dst[0].regNum = 0;
        ext.dst[0].writeMask = 0x1;
        ext.dst[0].dstModifier = 0;
        for (uint32_t s = 0; s < 2; ++s) {
            // Source s of the extension stands for source s + 1 of the read: the resource first,
            // the sampler second. One that is not indexed becomes a null operand, so the positions
            // keep their meaning.
            const bool isIndexed = work_.hirFlags & (s == 0 ? SCM_HIRF_INDEXED_RESOURCE : SCM_HIRF_INDEXED_SAMPLER);
            if (isIndexed) {
                ext.src[s] = work_.src[s + 1];
                setSelectors(ext.src[s], {0, 0, 0, 0});
            } else {
                makeNull(ext.src[s]);
            }
        }
        MIR_INST_EXC* pEx = *cursor_;
        linkExtension(pBefore, pEx);
        if (scmSampleExWorker_exc(compiler_, &ext, cursor_)) {
            pEx->dst.writeMask = 0;
            pEx->sampleMask = 0;
        }
    }

    // Step 16, the immediate field of the sample immediate word.
    uint32_t immediateField() const {
        const VSSOURCE_tag& s3 = work_.src[3];
        if (op_ == EU_SAMP_L_IMM) {
            // The selected immediate is reinterpreted as a float. A level of 1.5 becomes 384
            // (0x180), and the word is 0x200 | 0x180 << 10 = 0x60200; -1.0 becomes -256, stored as
            // 0x1F00.
            const float lod = std::bit_cast<float>(s3.srcValue[s3.swizzle[0] & 3]);
            const uint32_t fixed = static_cast<uint32_t>(scmTexture2CfloatTo5Dot8_exc(lod)) & kImmediateBits;
            return kImmediatePresent | fixed << kImmediateShift;
        }
        if (op_ == EU_SAMP_LD2DMS_IMM) {
            return kImmediatePresent | (work_.src[2].srcValue[0] & 0xF) << kImmediateShift;
        }
        if (op_ == EU_SAMP_LD_IMM) {
            // The present bit alone, with a field of 0.
            return kImmediatePresent;
        }
        // Tested last, because the immediate opcodes above claim the field for their own value.
        if (offsets()) {
            return kImmediatePresent | (work_.dst[0].auxWord & kOffsetBits) << kImmediateShift;
        }
        return 0;
    }

    // Step 17.
    void resultMove(MIR_INST_EXC* pSample) {
        // The same condition under which scmCreateSampleInst_exc sent the result to a temporary;
        // in other cases the sample wrote the destination itself.
        if (!resultSwizzle_ && !hole_) {
            return;
        }
        // Starts from the original instruction and keeps its predicate, so the destination changes
        // only where the read was meant to write.
        INSTR_DESCRIPTOR move = *inst_;
        move.opcode = SCM_OP_MOV;
        move.replicationCount = 0;
        move.srcChannelMask = 0;
        scmDeriveOperands(&move, SCM_OPERANDS_DS0);
        scmDeriveDstHir(&move, &work_);
        makeTemp(move.src[0], resultTemp_);
        // In this combination the sample is narrowed to the written channels, and the move reads
        // through selectors built from the write mask. All three places that hold the mask have to
        // be changed together.
        if (request_->opcode == EU_SAMP_C && compiler_->contextKind == kVideoDevice) {
            const uint32_t packed = scmWriteMaskToSwizzle_exc(work_.dst[0].writeMask & 0xF);
            setSelectors(move.src[0], {packed & 3, packed >> 2 & 3, packed >> 4 & 3, packed >> 6 & 3});
            pSample->dst.writeMask = work_.dst[0].writeMask & 0xF;
            pSample->sampleMask = static_cast<uint8_t>(pSample->dst.writeMask);
            pSample->sampleResource = (pSample->sampleResource & ~0xFu) | pSample->dst.writeMask;
        } else {
            // With just a hole and no reordering, the selectors of the written channels are the
            // identity and the move copies channel to channel.
            std::copy_n(work_.src[2].swizzle, 4, move.src[0].swizzle);
        }
        scmMovWorker_exc(compiler_, &move, cursor_);
    }

    // Step 18.
    void bookkeeping() {
        if (work_.hirFlags & SCM_HIRF_INDEXED_RESOURCE) {
            // An indexed read may reach any resource up to the highest one, so that one is
            // recorded as used.
            info_->highestUsedResource = info_->highestResource;
            return;
        }
        const uint32_t r = work_.src[1].regNum;
        const uint32_t h = info_->highestUsedResource;
        // SCM_NONE means no read has been recorded yet, so it is replaced rather than compared.
        info_->highestUsedResource = h == SCM_NONE ? r : std::max(h, r);
    }

    SCM_COMPILERINFO_EXC* compiler_;
    // Patched in place; its resource register is also the value run returns.
    INSTR_DESCRIPTOR* request_;
    // Supplies the original opcode, the block number for the coordinate cache and the base of the
    // result move.
    INSTR_DESCRIPTOR* inst_;
    // The caller's cursor, advanced by each instruction inserted here.
    MIR_INST_EXC** cursor_;
    SCM_SHADER_INFO_EXC* info_;
    SCM_PROGRAM_INFO_EXC* program_;
    bool dx10_;
    // Holds the read as rewritten so far; the sample and both extensions are built from it.
    INSTR_DESCRIPTOR work_{};
    INSTR_DESCRIPTOR extension_{};
    uint32_t op_ = 0;
    uint32_t kind_ = 0;
    uint32_t coords_ = 0;
    // Coordinates plus extra operands. More than four calls for an operand extension.
    uint32_t operands_ = 0;
    // Meaningful only when moved_ is set; otherwise the sample reads the coordinates where they
    // are.
    uint32_t coordReg_ = 0;
    // Set by scmCreateSampleInst_exc when the result is reordered or its mask has a hole, and read
    // by resultMove under the same condition.
    uint32_t resultTemp_ = 0;
    bool cubeArray_ = false;
    bool buffer_ = false;
    bool hole_ = false;
    bool moveNeeded_ = false;
    bool resultSwizzle_ = false;
    bool moved_ = false;
};

}  // namespace

uint32_t scmTextureRead_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pRequest, INSTR_DESCRIPTOR* pInst,
                            MIR_INST_EXC** ppCursor, uint32_t coordCount) {
    return TextureRead(pCompiler, pRequest, pInst, ppCursor).run(coordCount);
}

uint32_t scmTextureResourceKind_exc(const INSTR_DESCRIPTOR* pRequest) {
    if (pRequest->hirFlags & SCM_HIRF_INDEXED_RESOURCE) {
        return pRequest->resourceDimension;
    }
    // Shaders up to version 3 do not use the declared kinds here, so they report 0.
    return isDx10(pRequest->owner) ? declaredKind(pRequest->owner, pRequest->src[1].regNum) : 0;
}

uint32_t scmGetTexCoordSize_exc(const SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pRequest) {
    if (isDx10(pInfo)) {
        const uint32_t kind = scmTextureResourceKind_exc(pRequest);
        // A kind outside the table's named range counts as four coordinates.
        return kind >= 1 && kind <= 13 ? kCoordinates[kind] : 4;
    }
    // In D3D9 shaders the sampler's type decides. An unknown type or a sampler number out of range
    // gives 4.
    switch (d3d9SamplerType(pInfo, pRequest->src[2].regNum)) {
    case SCM_SAMPLER_2D:
    case SCM_SAMPLER_RECT: return 2;
    case SCM_SAMPLER_CUBE:
    case SCM_SAMPLER_VOLUME: return 3;
    default: return 4;
    }
}

uint32_t scmGetResourceDimension_exc(const INSTR_DESCRIPTOR* pInst, uint32_t regType, uint32_t regNum) {
    const SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    switch (regType) {
    case SCM_HIR_TEXTURE: return addressComponents(resourceKind(pInst, regNum));
    // A register number beyond the table yields 0 components instead of reading past its end.
    case SCM_HIR_UAV: return regNum < SCM_UDECLS ? addressComponents(pInfo->uDecls[regNum].dimension) : 0;
    case SCM_HIR_SHARED_MEMORY:
        return regNum < pInfo->tgsmCapacity && pInfo->tgsmDecls != nullptr
                   ? addressComponents(pInfo->tgsmDecls[regNum].kind)
                   : 0;
    default: return 0;
    }
}

uint32_t scmGetSampleComponents_exc(const SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pRequest, uint32_t,
                                    uint32_t coords) {
    const uint32_t op = pRequest->opcode;
    const VSSOURCE_tag& resource = pRequest->src[1];
    if (isOneOf(op, {EU_SAMP_B, EU_SAMP_C, EU_SAMP_C_LZ, EU_SAMP_LD2DMS, EU_SAMP_GTH4_C, EU_SAMP_GTH4_PO})) {
        return coords + 1;
    }
    if (op == EU_SAMP_L || op == EU_SAMP_LD) {
        // A buffer has no level operand, so its load needs the address alone.
        const bool buffer = resource.regType == SCM_HIR_TEXTURE && declaredKind(pInfo, resource.regNum) == SCM_RES_BUFFER;
        return buffer ? coords : coords + 1;
    }
    if (isOneOf(op, {EU_SAMP_C_B, EU_SAMP_C_L, EU_SAMP_GTH4_PO_C})) {
        return coords + 2;
    }
    if (isDerivativeRead(op)) {
        uint32_t kind = declaredKind(pInfo, resource.regNum);
        // As in resourceKind, an indexed resource takes its kind from the instruction.
        if (pRequest->hirFlags & SCM_HIRF_INDEXED_RESOURCE) {
            kind = pRequest->resourceDimension;
        }
        const bool arrayed = kind == SCM_RES_1D_ARRAY || kind == SCM_RES_2D_ARRAY || kind == SCM_RES_CUBE_ARRAY;
        // Coordinates and two derivatives, where an array's slice has no derivative: a 2D texture
        // needs 3 * 2 = 6, a 2D array 3 * 3 - 2 = 7 and a cube array 3 * 4 - 2 = 10.
        const uint32_t count = arrayed ? 3 * coords - 2 : 3 * coords;
        return op == SCM_EU_SAMP_C_D ? count + 1 : count;
    }
    if (op == SCM_EU_SAMP_FILT4_PO_W) {
        return 2 * coords + 1;
    }
    // The immediate opcodes end up here, since their extra value is part of the instruction word
    // and not an operand.
    return coords;
}

int32_t scmTexture2CfloatTo5Dot8_exc(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint32_t magnitude = bits & 0x7FFFFFFF;
    const bool negative = (bits >> 31) != 0;
    // Bit patterns above infinity are NaN and convert to 0.
    if (magnitude > 0x7F800000) {
        return 0;
    }
    // From -16.0 downwards, minus infinity included, the result sticks at the smallest value, -16
    // * 256.
    if (negative && magnitude > 0x417FFFFF) {
        return -4096;
    }
    // 0x417FF000 is 15.99609375, or 4095 / 256, so that value and anything larger, infinity
    // included, gives 4095.
    if (!negative && magnitude > 0x417FEFFF) {
        return 4095;
    }
    const int32_t exponent = static_cast<int32_t>(magnitude >> 23) - 127;
    // Below 2^-9 the value is less than half a step of 1/256 and rounds to 0. Zeros and denormals
    // leave here too.
    if (exponent < -9) {
        return 0;
    }
    // value × 256 = significand × 2^(exponent - 15): shift right by 15 - exponent (6 to 24).
    const int32_t significand = static_cast<int32_t>((magnitude & 0x7FFFFF) | 0x800000);
    const int32_t s = negative ? -significand : significand;
    const uint32_t shift = static_cast<uint32_t>(15 - exponent);
    const int32_t truncated = s >> shift;  // floor
    // Because the shift rounds down, the remainder is never negative, even for negative input:
    // -0.3 is -76.8 steps, giving -77 with 0.2 left over.
    const int32_t remainder = s - (truncated << shift);
    const int32_t half = 1 << (shift - 1);
    // Ties go to the even neighbour: 1.5 steps become 2, and 2.5 steps also become 2.
    if (remainder > half || (remainder == half && (truncated & 1))) {
        return truncated + 1;
    }
    return truncated;
}

uint32_t scmMovToTemp_exc(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pBase, const VSSOURCE_tag& src,
                          MIR_INST_EXC** ppCursor, uint32_t mask, uint32_t reg) {
    // SCM_NONE asks for a new register; another value writes into the given one, which is how
    // moveCoordinates fills a cached register.
    const uint32_t t = reg == SCM_NONE ? scmNextTmpRegNo_exc(pBase->owner) : reg;
    INSTR_DESCRIPTOR move = scratchMove(pBase);
    scmDeriveDstTemp(&move, t, mask);
    move.src[0] = src;
    emitMove(pCompiler, &move, ppCursor);
    return t;
}

int scmMovSingleChannel_exc(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pBase, const VSSOURCE_tag& src,
                            uint32_t dstType, uint32_t dstNum, uint32_t mask, uint32_t component,
                            MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR move = scratchMove(pBase);
    scmDeriveDstTemp(&move, dstNum, mask);
    move.dst[0].regType = dstType;
    move.src[0] = src;
    // One component is spread over the four selectors, so the mask alone decides which channel
    // receives it.
    setSelectors(move.src[0], scmSelectAll(component).s);
    return emitMove(pCompiler, &move, ppCursor);
}

int scmMovSingleChannel_exc(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pBase, uint32_t srcType,
                            uint32_t srcNum, uint32_t dstType, uint32_t dstNum, uint32_t slot, uint32_t mask,
                            uint32_t component, MIR_INST_EXC** ppCursor) {
    // Borrows an operand of the base instruction for its remaining fields, such as modifier and
    // immediate values, and changes just file and number. A slot out of range falls back to source
    // 0.
    VSSOURCE_tag src = pBase->src[slot < SCM_HIR_SRC_COUNT ? slot : 0];
    src.regType = srcType;
    src.regNum = srcNum;
    return scmMovSingleChannel_exc(pCompiler, pBase, src, dstType, dstNum, mask, component, ppCursor);
}

int scmConditionallyMovSingleChannel_exc(uint32_t first, SCM_COMPILERINFO_EXC* pCompiler,
                                         const INSTR_DESCRIPTOR* pBase, uint32_t srcType, uint32_t srcNum,
                                         uint32_t altType, uint32_t altNum, uint32_t dstType, uint32_t dstNum,
                                         uint32_t slot, uint32_t mask, uint32_t component, MIR_INST_EXC** ppCursor) {
    // A non-zero first chooses the srcType register, zero the altType one; the rest is common to
    // both.
    return scmMovSingleChannel_exc(pCompiler, pBase, first ? srcType : altType, first ? srcNum : altNum, dstType,
                                   dstNum, slot, mask, component, ppCursor);
}

int scmSampleExWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pExtension, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pExtension->owner;
    // An extension without a destination and without either source has nothing to carry and is
    // refused before the node at the cursor is touched.
    if (!(pExtension->instFlags & (SCM_HIR_HAS_DST | scmHirHasSrc(0) | scmHirHasSrc(1)))) {
        return 0;
    }
    scmDeriveOperands(pExtension, SCM_OPERANDS_DS0S1);
    scmSetMirOpcodeAndPred_exc(pExtension, EU_SAMP_EX, ppCursor);
    // If an operand cannot be set, the opcode written above is cleared again, so the node at the
    // cursor stays blank for the next instruction.
    if (!scmSetMirDestination_exc(pExtension, 0, ppCursor, pInfo) ||
        !scmSetMirSource_exc(pExtension, 0, 0, 0, pExtension->pred, ppCursor, pInfo) ||
        !scmSetMirSource_exc(pExtension, 1, 0, 0, pExtension->pred, ppCursor, pInfo)) {
        (*ppCursor)->opcodeWord = 0;
        return 0;
    }
    return scmInsertMirInst_exc(ppCursor, pInfo, nullptr, 0) == SCM_STATUS_SUCCESS ? 1 : 0;
}

void scmProcessSampleRECT_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pWork, INSTR_DESCRIPTOR* pRequest,
                              MIR_INST_EXC** ppCursor) {
    SCM_COMPILERINFO_EXC* pCompiler = pInfo->compilerInfo;
    // Computes t.xy = coordinates.xy * c[248 + s] ahead of the read; sampler 3 uses c251.
    const uint32_t t = scmNextTmpRegNo_exc(pInfo);
    INSTR_DESCRIPTOR mul = scratchMove(pWork);
    scmDeriveOperands(&mul, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&mul, t, 0x3);
    scmDeriveSrcHir(&mul, 0, pWork, 0);
    scmDeriveSrcRegister(&mul, 1, SCM_HIR_FLOAT_CONST, kRectScaleConstants + pRequest->src[1].regNum, SCM_SELECT_XYZW);
    // The constant operand has to be patched before the multiply is emitted, because the patch may
    // insert instructions of its own at the cursor.
    scmMirSrcDx9ConstPatch_exc(pCompiler, &mul, 1, ppCursor);
    scmMulWorker_exc(pCompiler, &mul, ppCursor);
    // The read now takes its coordinates from t with identity selectors, since the old swizzle was
    // applied in the multiply.
    makeTemp(pWork->src[0], t);
}

void scmProcessSampleProjection_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pWork, MIR_INST_EXC** ppCursor) {
    SCM_COMPILERINFO_EXC* pCompiler = pInfo->compilerInfo;
    const uint32_t t = scmNextTmpRegNo_exc(pInfo);
    // Set on the node at the cursor, which is the one the reciprocal is about to fill.
    scmSetMirFlag(*ppCursor, SCM_MIRF_NO_BLOCK_PRED, true);
    INSTR_DESCRIPTOR rcp = scratchMove(pWork);
    scmDeriveDstTemp(&rcp, t, 0x8);
    scmDeriveSrcComponent(&rcp, 0, pWork, 0, 3);
    scmRcpWorker_exc(pCompiler, &rcp, ppCursor);
    INSTR_DESCRIPTOR mul = scratchMove(pWork);
    mul.hirFlags |= SCM_HIRF_NO_BLOCK_PRED;
    scmDeriveOperands(&mul, SCM_OPERANDS_DS0S1);
    // Writes xyz only, so the reciprocal in w survives while the multiply reads it. Coordinates
    // (4, 2, 1, 2) leave (2, 1, 0.5, 0.5) in t.
    scmDeriveDstTemp(&mul, t, 0x7);
    scmDeriveSrcHir(&mul, 0, pWork, 0);
    scmDeriveSrcTemp(&mul, 1, t, scmSelectAll(3).s);
    scmMulWorker_exc(pCompiler, &mul, ppCursor);
    makeTemp(pWork->src[0], t);
    // File and number of source 3 change and its selectors stay, so an extra operand such as a
    // compare value is read from the projected coordinates.
    pWork->src[3].regType = SCM_HIR_TEMP;
    pWork->src[3].regNum = t;
}

void scmPackToTexCoord_exc(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pWork, MIR_INST_EXC** ppCursor,
                           uint32_t coordCount, uint32_t operandCount, uint32_t coordReg) {
    // With no operands the subtraction wraps and last becomes 3; the second loop condition then
    // keeps the loop from running. With 2 coordinates and 6 operands, operands 2 and 3 go into z
    // and w here, and 4 and 5 are left to scmPackToSampleEx_exc.
    const uint32_t last = std::min(3u, operandCount - 1);
    for (uint32_t i = coordCount; i <= last && operandCount > coordCount; ++i) {
        const Operand o = operandSource(pWork, coordCount, operandCount, i, false);
        if (o.slot == SCM_NONE) {
            break;
        }
        packChannel(pCompiler, pWork, pWork->src[o.slot], coordReg, i, o.component & 3, ppCursor);
    }
}

int scmPackToSampleEx_exc(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pWork, MIR_INST_EXC** ppCursor,
                          uint32_t coordCount, uint32_t operandCount, INSTR_DESCRIPTOR* pExtension) {
    *pExtension = *pWork;
    // The sources are made null before the early return, so the caller's extension does not keep
    // the read's own operands.
    makeNull(pExtension->src[0]);
    makeNull(pExtension->src[1]);
    if (operandCount <= 4) {
        return 0;
    }
    pExtension->dst[0].regType = SCM_HIR_NULL;
    pExtension->dst[0].regNum = 0;
    pExtension->dst[0].writeMask = 0x7;
    pExtension->dst[0].dstModifier = 0;
    // This form passes its first two sources on unchanged and needs no temporaries.
    if (pWork->opcode == SCM_EU_SAMP_FILT4_PO_W && operandCount > 8) {
        pExtension->src[0] = pWork->src[0];
        pExtension->src[1] = pWork->src[1];
        return 1;
    }
    SCM_SHADER_INFO_EXC* pInfo = pWork->owner;
    const uint32_t first = scmNextTmpRegNo_exc(pInfo);
    // The extension has two sources of four channels each, so the second register is taken only
    // from the ninth operand on.
    const uint32_t second = operandCount > 8 ? scmNextTmpRegNo_exc(pInfo) : SCM_NONE;
    for (uint32_t k = 4; k < operandCount; ++k) {
        const Operand o = operandSource(pWork, coordCount, operandCount, k, true);
        if (o.slot == SCM_NONE) {
            break;
        }
        // Operand 4 lands in first.x, operand 7 in first.w and operand 8 in second.x.
        const uint32_t reg = k < 8 ? first : second;
        scmMovSingleChannel_exc(pCompiler, pWork, pWork->src[o.slot], SCM_HIR_TEMP, reg, 1u << ((k - 4) & 3),
                                o.component & 3, ppCursor);
    }
    // One bit per operand beyond the fourth. Five operands give mask 1 and selectors (0, 1, 0, 1);
    // from six up the selectors are the identity.
    const uint32_t mask = (1u << (operandCount - 4)) - 1;
    makeTemp(pExtension->src[0], first);
    setSelectors(pExtension->src[0], {0, mask & 1, mask & 2, mask & 3});
    if (second != SCM_NONE) {
        // The same rule for operands from the ninth on: nine give m = 1, ten give m = 3.
        const uint32_t m = mask >> 4;
        makeTemp(pExtension->src[1], second);
        setSelectors(pExtension->src[1], {0, m & 1, m & 2, m & 3});
    }
    return 1;
}

MIR_INST_EXC* scmCreateSampleInst_exc(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pWork,
                                      const INSTR_DESCRIPTOR* pRequest, MIR_INST_EXC** ppCursor, uint32_t coordCount,
                                      uint32_t operandCount, uint32_t coordReg, uint32_t /*dx10*/,
                                      uint32_t resultSwizzle, uint32_t maskHole, uint32_t coordsMoved,
                                      uint32_t cubeArray, uint32_t* pResultTemp) {
    INSTR_DESCRIPTOR sample = *pWork;
    const bool indexedResource = (pWork->hirFlags & SCM_HIRF_INDEXED_RESOURCE) != 0;
    const bool indexedSampler = (pWork->hirFlags & SCM_HIRF_INDEXED_SAMPLER) != 0;
    // An indexed read is built with two sources, other reads with the coordinates as their single
    // source.
    scmDeriveOperands(&sample, indexedResource || indexedSampler ? SCM_OPERANDS_DS0S1 : SCM_OPERANDS_DS0);
    // The result goes to a temporary first, and resultMove later copies it to the real destination
    // under the same condition.
    if (resultSwizzle || maskHole) {
        *pResultTemp = scmNextTmpRegNo_exc(pInfo);
        scmDeriveDstTemp(&sample, *pResultTemp, SCM_WRITE_XYZW);
    }
    if (coordsMoved) {
        makeTemp(sample.src[0], coordReg);
    }
    MIR_INST_EXC* pMir = *ppCursor;
    scmSetMirOpcodeAndPred_exc(&sample, pWork->opcode, ppCursor);
    const uint32_t mask = sample.dst[0].writeMask & 0xF;
    bool ok = true;
    for (uint32_t c = 0; c < 4; ++c) {
        if (mask >> c & 1) {
            // The call stands before && ok so that it runs even after an earlier failure, while
            // the failure is remembered.
            ok = scmSetMirDestination_exc(&sample, c, ppCursor, pInfo) && ok;
            ok = scmSetMirSource_exc(&sample, 0, c, 0, sample.pred, ppCursor, pInfo) && ok;
        }
    }
    // Channel 0 is set once more outside the loop, so the node gets its operands even when the
    // write mask is empty.
    ok = scmSetMirDestination_exc(&sample, 0, ppCursor, pInfo) && ok;
    ok = scmSetMirSource_exc(&sample, 0, 0, 0, sample.pred, ppCursor, pInfo) && ok;
    if (!ok) {
        return nullptr;
    }
    const uint32_t written = pWork->dst[0].writeMask & 0xF;
    const uint32_t lastWritten = written != 0 ? 32 - std::countl_zero(written) : 0;
    // Covers the larger of the highest written channel and the operand count, at most four, stored
    // minus one. Mask 0b0101 with two operands gives 2; a reordered result takes the full 3.
    pMir->repeatNo = resultSwizzle ? 3 : std::min(std::max(lastWritten, operandCount), 4u) - 1;
    if (!isPixel(pInfo)) {
        predicateOnLiveLanes(pMir);
    }
    propagateInputMap(pInfo, sample.src[0], coordCount);
    scmSetMirFlag(pMir, SCM_MIRF_CUBE_ARRAY, cubeArray != 0);
    scmSetMirFlag(pMir, SCM_MIRF_INDEXED_RESOURCE, indexedResource);
    scmSetMirFlag(pMir, SCM_MIRF_INDEXED_SAMPLER, indexedSampler);
    // Uses the working copy's mask and overwrites the destination mask set above, so a result
    // temporary is not left marked as written in all four channels.
    writeSampleWord(pMir, pWork, pRequest, operandCount, resultSwizzle != 0);
    return pMir;
}
