/*
 * Rewrites the source operands and predicates of one HIR instruction into forms its worker can
 * take, emitting helper MIR at the caller's cursor and editing the descriptor in place.
 * scmMirSourcePatch_exc first checks the sources it is about to patch, then takes each in turn
 * through its constant file or x# array, then the input patch, then the source modifier. A helper
 * is built on a scratch copy of the instruction, writes a freshly numbered temporary, and the
 * operand is then redirected to it. The steps share state in the shader info: the temporary
 * counter, the used-constant masks, the buffer declarations and the memory offsets of x# arrays.
 * The remaining entry points treat resource indices, immediates, negate and absolute modifiers,
 * and predicates, and are called on their own.
 */
#include "compiler/driver/source_patches.h"

#include <initializer_list>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/input_patches.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/indexable_temporaries.h"
#include "compiler/lowering/inputs.h"
#include "compiler/lowering/integer_arithmetic.h"
#include "compiler/optimize/scm_hir_optimize_exc.h"

namespace {

// Raw bits of the floats 1.0, 0.5 and 2.0, because MOVIMM operands are passed as dwords and not as
// floats.
constexpr uint32_t kOne = 0x3F800000;
constexpr uint32_t kHalf = 0x3F000000;
constexpr uint32_t kTwo = 0x40000000;

// D3D9 source modifier codes the EU cannot encode.
constexpr uint32_t kBias = 2, kBiasNegate = 3, kSign = 4, kSignNegate = 5, kComplement = 6, kTimesTwo = 7,
                   kTimesTwoNegate = 8, kDivideByZ = 9, kDivideByW = 10;
// These codes lie outside the range kBias to kDivideByW, so expandModifier leaves them on the
// operand; scmMirGenericAbsNegPatch_exc deals with them where the operand cannot carry them
// natively.
constexpr uint32_t kNegate = 1, kAbsolute = 11, kNegatedAbsolute = 12;

// Predicate temporaries (HIR numbers of the predicate file): the complement of source j's
// predicate at 4100 + j, the combination of two predicates, the predicate an instruction
// overwrites.
constexpr uint32_t kComplementPredicate = 4100;
// The number equals kComplementPredicate + 1, the complement of source 1. The two do not collide
// because a complement is kept in channel y and the combination in channel w; changing either
// channel would break that.
constexpr uint32_t kCombinedPredicate = 4101;
constexpr uint32_t kSavedPredicate = 4352;
constexpr uint32_t kPredicateW = 0xFF;  // w in every lane

// The D3D9 forms address c0 to c255, b0 to b15 and i0 to i15: higher numbers would read
// the boolean, integer or further buffers.
constexpr uint32_t kDx9FloatConstants = SCM_CONST_FLOAT_BANKS * SCM_CONST_GROUP_REGS;
// Also the limit for boolean constants, which have the same sixteen registers per group.
constexpr uint32_t kDx9IntConstants = SCM_CONST_GROUP_REGS;

// Constant buffers that stand for the D3D9 boolean and integer constants, the immediate
// constant buffer and the this pointer's buffer.
constexpr uint32_t kBoolBuffer = SCM_CONST_GROUP_BOOL;
constexpr uint32_t kIntBuffer = SCM_CONST_GROUP_INT;
constexpr uint32_t kThisBuffer = 18;
// The D3D11 this pointer (register type 47 + its operand type).
constexpr uint32_t kHirThisPointer = 76;
// eval_snapped, eval_sample_index and eval_centroid.
constexpr uint32_t kEvalFirst = 331, kEvalLast = 333;

// HIR opcodes whose defined-constant immediates fold a modifier as integers, or not at all.
bool foldsAsInteger(uint32_t opcode) { return opcode == 158 || (opcode >= 160 && opcode <= 171); }
// Asked only after foldsAsInteger has said no; for these opcodes the immediate keeps its modifier
// on the operand.
bool foldsNone(uint32_t opcode) { return opcode >= 206 && opcode <= 214; }

// The matrix multiplies read their source 1 as consecutive registers.
bool isMatrixOpcode(uint32_t opcode) { return opcode >= SCM_OP_M4X4 && opcode <= SCM_OP_M3X2; }

bool isDx10Class(const SCM_SHADER_INFO_EXC* pInfo) { return scmShaderMajor(pInfo->shaderVersion) > 3; }

// Gives the modifier left for reading the computed temporary. The negated forms are computed
// without their sign and negated on the read: sign-negate of 0.75 computes 0.75 × 2 - 1 = 0.5 and
// the instruction reads -0.5.
uint32_t modifierOf(uint32_t code) {
    switch (code) {
    case kBiasNegate:
    case kSignNegate:
    case kTimesTwoNegate: return kNegate;
    default: return 0;
    }
}

// Four bits per register r of a group's mask pair.
uint32_t& constantMask(SCM_SHADER_INFO_EXC* pInfo, uint32_t group, uint32_t pair, uint32_t r) {
    // A group's sixteen registers need 64 bits, hence two words of eight registers each. Register
    // 10 falls in the second word, and constantBits gives 0xF00 there. The remainder keeps the
    // word inside the pair.
    return pInfo->constGroups[group].masks[pair + (r >> 3) % 2];
}
uint32_t constantBits(uint32_t r) { return 0xFu << (4 * (r & 7)); }

bool constantDefined(SCM_SHADER_INFO_EXC* pInfo, uint32_t group, uint32_t r) {
    return (constantMask(pInfo, group, SCM_CONST_DEFINED, r) & constantBits(r)) != 0;
}

// Marks r used in its group; true when it was not used before.
bool markConstantUsed(SCM_SHADER_INFO_EXC* pInfo, uint32_t group, uint32_t r) {
    uint32_t& mask = constantMask(pInfo, group, SCM_CONST_USED, r);
    // The answer has to be taken before the bits are set; the float path uses it to count each
    // register once in constUsedCount.
    const bool fresh = (mask & constantBits(r)) == 0;
    mask |= constantBits(r);
    return fresh;
}

// A scratch copy that runs in every channel: unpredicated, with the operands given.
INSTR_DESCRIPTOR scratchOf(const INSTR_DESCRIPTOR* pInst, uint32_t operands) {
    // Starting from a full copy keeps the owner, which the workers and patches need, and the
    // operands that a helper may read in place. Fields that matter to a helper must be set after
    // this call, since they otherwise hold the instruction's own values.
    INSTR_DESCRIPTOR copy = *pInst;
    scmDerivePredicateCleared(&copy);
    scmDeriveOperands(&copy, operands);
    copy.pred2.flags = 0;
    return copy;
}

// MOVIMM of up to four values into temporary t, channels `mask`.
void moveImmediates(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t t, uint32_t mask,
                    const uint32_t (&values)[4], MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR move = scratchOf(pInst, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&move, t, mask);
    scmDeriveSrcRegister(&move, 0, SCM_HIR_IMMEDIATE, 0, SCM_SELECT_XYZW);
    for (uint32_t c = 0; c < 4; ++c) {
        move.src[0].srcValue[c] = values[c];
    }
    scmMovImmWorker_exc(pCompiler, &move, ppCursor);
}

// The source read in place, without modifier and with identity selectors, so that a
// computed temporary can take the source's own selectors.
void readWhole(INSTR_DESCRIPTOR* pCopy, uint32_t k, const INSTR_DESCRIPTOR* pInst, uint32_t j) {
    // The selectors are reset here because readTemp applies them later to the result. Applied at
    // both places, a .wzyx source would be reversed twice and arrive as .xyzw.
    scmDeriveSrcHir(pCopy, k, pInst, j);
    for (uint32_t c = 0; c < 4; ++c) {
        pCopy->src[k].swizzle[c] = c;
    }
    pCopy->src[k].srcModifier = 0;
}

// The register channels the instruction reads through source j.
uint32_t channelsRead(const INSTR_DESCRIPTOR* pInst, uint32_t j) {
    const uint32_t active = scmGetActiveChannelMaskForHirSrc_exc(pInst, j);
    // An empty active mask would leave the helper writing nothing, so the channels named by the
    // selectors are used instead.
    return active != 0 ? active : scmSwizzleToWriteMask_exc(pInst->src[j].swizzle);
}

// Source j now reads temporary t with its own selectors and the modifier given.
void readTemp(INSTR_DESCRIPTOR* pInst, uint32_t j, uint32_t t, uint32_t modifier) {
    VSSOURCE_tag& src = pInst->src[j];
    // The selectors are copied out first, because scmDeriveSrcTemp rewrites the very operand that
    // holds them; the modifier is set after it for the same reason.
    const uint32_t s[4] = {src.swizzle[0], src.swizzle[1], src.swizzle[2], src.swizzle[3]};
    scmDeriveSrcTemp(pInst, j, t, s);
    src.srcModifier = modifier;
}

// ---- the D3D9 source modifiers ----------------------------------------------------------------

// t1 := source × t0.(scale) + -t0.(offset), over the channels the source reads.
void multiplyAdd(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t j, uint32_t t0, uint32_t scale,
                 uint32_t offset, uint32_t t1, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR mad = scratchOf(pInst, SCM_OPERANDS_DS0S1S2);
    scmDeriveDstTemp(&mad, t1, channelsRead(pInst, j));
    readWhole(&mad, 0, pInst, j);
    scmDeriveSrcTemp(&mad, 1, t0, scmSelectAll(scale).s);
    scmDeriveSrcTemp(&mad, 2, t0, scmSelectAll(offset).s);
    mad.src[2].srcModifier = kNegate;
    scmMadWorker_exc(pCompiler, &mad, ppCursor);
}

// t1 := (source or its complement) op t0.x, over the channels the source reads.
void withTempX(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t j, uint32_t t0, uint32_t t1,
               uint32_t sourceModifier, int (*pWorker)(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**),
               MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR op = scratchOf(pInst, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&op, t1, channelsRead(pInst, j));
    scmDeriveSrcTemp(&op, 0, t0, scmSelectAll(0).s);
    readWhole(&op, 1, pInst, j);
    op.src[1].srcModifier = sourceModifier;
    pWorker(pCompiler, &op, ppCursor);
}

// t0.x := 1 / the component the source reads in lane `lane`; t1 := source × t0.x.
void divideBy(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t j, uint32_t lane, uint32_t t0,
              uint32_t t1, MIR_INST_EXC** ppCursor) {
    // The divisor is what the source delivers in that lane after its selectors, not the register's
    // own z or w. The modifier is cleared because the operand still carries the divide code. With
    // a divisor of 4, t0.x becomes 0.25 and a component of 2 becomes 0.5.
    INSTR_DESCRIPTOR rcp = scratchOf(pInst, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&rcp, t0, 0x1);
    scmDeriveSrcComponent(&rcp, 0, pInst, j, lane);
    rcp.src[0].srcModifier = 0;
    scmRcpWorker_exc(pCompiler, &rcp, ppCursor);
    withTempX(pCompiler, pInst, j, t0, t1, 0, scmMulWorker_exc, ppCursor);
}

// The complement of a predicate source into predicate 4100 + j, read in lane y.
void complementPredicate(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t j,
                         MIR_INST_EXC** ppCursor) {
    // NOR of a value with itself is its complement. Only lane 0 of the source is read, so one
    // truth value serves all lanes, and the number 4100 + j keeps the complements of two sources
    // of one instruction apart.
    INSTR_DESCRIPTOR nor = scratchOf(pInst, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&nor, kComplementPredicate + j, 0x2);
    nor.dst[0].regType = SCM_HIR_PREDICATE;
    scmDeriveSrcComponent(&nor, 0, pInst, j, 0);
    scmDeriveSrcComponent(&nor, 1, pInst, j, 0);
    nor.src[0].srcModifier = 0;
    nor.src[1].srcModifier = 0;
    scmNorWorker_exc(pCompiler, &nor, ppCursor);
    scmDeriveSrcRegister(pInst, j, SCM_HIR_PREDICATE, kComplementPredicate + j, scmSelectAll(1).s);
}

// Replaces a modifier by computed code. It has to run after the operand's register has been
// settled, since its helpers read the operand in place. A not modifier on anything but a predicate
// stays as it is, and codes that need no expansion return before any temporary number is taken.
void expandModifier(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t j, MIR_INST_EXC** ppCursor) {
    const uint32_t code = pInst->src[j].srcModifier;
    if (code == SCM_SRC_MOD_NOT) {
        if (pInst->src[j].regType == SCM_HIR_PREDICATE) {
            complementPredicate(pCompiler, pInst, j, ppCursor);
        }
        return;
    }
    if (code < kBias || code > kDivideByW) {
        return;
    }
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const uint32_t t0 = scmNextTmpRegNo_exc(pInfo);
    const uint32_t t1 = scmNextTmpRegNo_exc(pInfo);
    switch (code) {
    case kBias:
    case kBiasNegate:
        // Bias is source × 1 - 0.5: lane x holds the scale and lane y the offset, so 0.75 becomes
        // 0.25.
        moveImmediates(pCompiler, pInst, t0, 0x3, {kOne, kHalf, 0, 0}, ppCursor);
        multiplyAdd(pCompiler, pInst, j, t0, 0, 1, t1, ppCursor);
        break;
    case kSign:
    case kSignNegate:
        moveImmediates(pCompiler, pInst, t0, 0x3, {kOne, kTwo, 0, 0}, ppCursor);
        // Sign is source × 2 - 1, with the lanes swapped: the scale is in y and the offset in x,
        // so 0.75 becomes 0.5.
        multiplyAdd(pCompiler, pInst, j, t0, 1, 0, t1, ppCursor);
        break;
    case kComplement:
        moveImmediates(pCompiler, pInst, t0, 0x1, {kOne, 0, 0, 0}, ppCursor);
        // The source is negated and 1 is added, so 0.25 becomes 0.75.
        withTempX(pCompiler, pInst, j, t0, t1, kNegate, scmAddWorker_exc, ppCursor);
        break;
    case kTimesTwo:
    case kTimesTwoNegate:
        moveImmediates(pCompiler, pInst, t0, 0x1, {kTwo, 0, 0, 0}, ppCursor);
        withTempX(pCompiler, pInst, j, t0, t1, 0, scmMulWorker_exc, ppCursor);
        break;
    default:  // divide by z or w
        divideBy(pCompiler, pInst, j, code == kDivideByZ ? 2 : 3, t0, t1, ppCursor);
        break;
    }
    readTemp(pInst, j, t1, modifierOf(code));
}

// ---- refusals ------------------------------------------------------------------------------

// An x# operand names an array that has a descriptor.
bool xSharpDescribed(const INSTR_DESCRIPTOR* pInst, const VSSOURCE_tag& src) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    return src.regType != SCM_HIR_INDEXABLE_TEMP ||
           scmGetXSharpInfo_exc(pInfo, src.index0 + pInfo->programInfo->xSharpKeyBase) != nullptr;
}

// A constant number the D3D9 forms lack.
bool beyondDx9Constants(const VSSOURCE_tag& src) {
    switch (src.regType) {
    // With relative addressing regNum is only an offset added to the index, so it has no upper
    // bound here; a direct number must be below 256.
    case SCM_HIR_FLOAT_CONST: return !(src.addrFlags & SCM_SRC_REL_INDEX) && src.regNum >= kDx9FloatConstants;
    case SCM_HIR_INT_CONST:
    case SCM_HIR_BOOL_CONST: return src.regNum >= kDx9IntConstants;
    default: return false;
    }
}

// Whether every present source (and its relative indices) can be patched; checked before
// anything is emitted, so that a refused instruction leaves nothing behind.
bool sourcesPatchable(const INSTR_DESCRIPTOR* pInst) {
    // The walk ends at the first missing source, so sources have to be present without gaps.
    // scmMirSourcePatch_exc walks them the same way, and both loops must cover the same operands
    // for the check to hold.
    for (uint32_t j = 0; j < SCM_HIR_SRC_COUNT && (pInst->instFlags & scmHirHasSrc(j)); ++j) {
        for (const uint32_t slot : {j, scmHirIndexSlot(j), scmHirFirstIndexSlot(j)}) {
            const VSSOURCE_tag& src = pInst->src[slot];
            if (beyondDx9Constants(src) || !xSharpDescribed(pInst, src)) {
                return false;
            }
        }
    }
    return true;
}

// ---- one source ------------------------------------------------------------------------------

bool isShaderModel3(const SCM_SHADER_INFO_EXC* pInfo) { return scmShaderMajor(pInfo->shaderVersion) == 3; }

// A model-3 front-face input is read in x.
void readMiscInput(INSTR_DESCRIPTOR* pInst, uint32_t j) {
    VSSOURCE_tag& src = pInst->src[j];
    const uint32_t slot = 10 + src.regNum;
    // The bound keeps the slot inside the input map. A misc input that is not front-face keeps its
    // selectors.
    if (slot < SCM_IO_SLOTS && pInst->owner->inputMap.entries[slot][0].usage == SCM_USAGE_FRONT_FACE) {
        for (uint32_t& s : src.swizzle) {
            s = 0;
        }
    }
}

// The attribute evaluations interpolate their input themselves.
bool readsInputItself(uint32_t opcode) { return opcode >= kEvalFirst && opcode <= kEvalLast; }

bool relative(const VSSOURCE_tag& src) { return (src.addrFlags & SCM_SRC_REL_INDEX) != 0; }

// Sends a constant operand to the patch for its register file; other types pass with 1. A directly
// addressed constant buffer is already in final form and emits nothing.
int patchConstantFile(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t j, MIR_INST_EXC** ppCursor) {
    VSSOURCE_tag& src = pInst->src[j];
    switch (src.regType) {
    case SCM_HIR_INT_CONST:
    case SCM_HIR_BOOL_CONST: return scmMirSrcIBConstPatch_exc(pCompiler, pInst, j, ppCursor);
    case SCM_HIR_FLOAT_CONST:
        if (relative(src)) {
            return scmMirSrcIndexConstPatch_exc(pCompiler, pInst, j, ppCursor);
        }
        return scmMirSrcDx9ConstPatch_exc(pCompiler, pInst, j, ppCursor);
    case kHirThisPointer:
        // The this pointer is turned into an ordinary constant-buffer operand first, with its
        // register moved up by the shader's interface base, so that the next case can treat direct
        // and relative reads alike.
        src.regType = SCM_HIR_CONST_BUFFER;
        src.index0 = kThisBuffer;
        src.regNum += pInst->owner->interfaceBase;
        [[fallthrough]];
    case SCM_HIR_CONST_BUFFER:
        return relative(src) ? scmMirSrcIndexConstPatch_exc(pCompiler, pInst, j, ppCursor) : 1;
    case SCM_HIR_IMM_CONST_BUFFER:
        // The buffer number must be set before the call, because a relative read passes index0 on
        // as the buffer to load from.
        src.index0 = SCM_CB_SLOT_IMMEDIATE;
        return scmMirSrcDX10icbPatch_exc(pCompiler, pInst, j, ppCursor);
    default: return 1;
    }
}

// Settles one source in a fixed order: register file, then input, then modifier. The modifier
// comes last because its helper code reads the operand as the earlier steps left it.
int patchSource(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t j, MIR_INST_EXC** ppCursor) {
    VSSOURCE_tag& src = pInst->src[j];
    // The worker steps through consecutive registers from this operand. A patch would copy just
    // one register into a temporary and lose the following rows, so anything but a temporary is
    // left alone.
    if (j == 1 && isMatrixOpcode(pInst->opcode) && src.regType != SCM_HIR_TEMP) {
        return 1;
    }
    const bool miscInput = isShaderModel3(pInst->owner) && src.regType == SCM_HIR_MISC_INPUT;
    if (miscInput) {
        readMiscInput(pInst, j);
    } else {
        // The result can be dropped: the constant patches return 0 only for register numbers out
        // of range, and sourcesPatchable has already refused those.
        patchConstantFile(pCompiler, pInst, j, ppCursor);
        if (src.regType == SCM_HIR_INDEXABLE_TEMP && !scmMirSrcDX10xSharpPatch_exc(pCompiler, pInst, j, ppCursor)) {
            return 0;
        }
    }
    if (!readsInputItself(pInst->opcode) && !scmMirInputPatch_exc(pCompiler, pInst, j, ppCursor)) {
        return 0;
    }
    expandModifier(pCompiler, pInst, j, ppCursor);
    return 1;
}

// ---- x# ---------------------------------------------------------------------------------------

bool inRegisters(const XSHARP_INFO_EXC* pArray) {
    // Both bits are needed: a placed array without the relative bit lives in memory.
    constexpr uint8_t kInRegisters = SCM_XSHARP_PLACED | SCM_XSHARP_RELATIVE;
    return (pArray->flags & kInRegisters) == kInRegisters;
}

}  // namespace

// ---- shared with the destination patches ---------------------------------------------------------

XSHARP_INFO_EXC* scmXSharpOperandInfo_exc(const INSTR_DESCRIPTOR* pInst, uint32_t array) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    return scmGetXSharpInfo_exc(pInfo, array + pInfo->programInfo->xSharpKeyBase);
}

int scmXSharpInRegisters_exc(const XSHARP_INFO_EXC* pArray) { return inRegisters(pArray) ? 1 : 0; }

// Gives the array's element offset in memory, placing it on the first request. Arrays follow one
// another: with the running offset at 0, arrays of 8 and 4 elements get bases 0 and 8 and leave
// the offset at 12. Later calls return the same base. Ask scmXSharpInRegisters_exc first, because
// for an array in registers the base returned is not a memory offset.
uint32_t scmXSharpMemoryOffset_exc(SCM_SHADER_INFO_EXC* pInfo, XSHARP_INFO_EXC* pArray) {
    if (!(pArray->flags & SCM_XSHARP_PLACED)) {
        SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
        pArray->flags = static_cast<uint8_t>((pArray->flags & ~SCM_XSHARP_RELATIVE) | SCM_XSHARP_PLACED);
        pArray->base = pProgram->xSharpMemOffset;
        pProgram->xSharpMemOffset += pArray->elementCount;
    }
    return pArray->base;
}

uint32_t scmCopyIndexToTemp_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t indexSlot,
                                MIR_INST_EXC** ppCursor) {
    // An index that is itself an x# element has to be made readable before it can be moved. This
    // may rewrite the index operand of the instruction; the new temporary, however, is only
    // returned, and the caller decides where to use it.
    if (pInst->src[indexSlot].regType == SCM_HIR_INDEXABLE_TEMP) {
        scmMirSrcDX10xSharpPatch_exc(pCompiler, pInst, indexSlot, ppCursor);
    }
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR move = scratchOf(pInst, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&move, t, 0x1);
    scmDeriveSrcComponent(&move, 0, pInst, indexSlot, 0);
    scmFMovWorker_exc(pCompiler, &move, ppCursor);
    return t;
}

// Sets the flag from pFirst up to but not including pEnd; a null pEnd runs to the end of the list,
// and equal pointers mark nothing.
void scmMarkEmitted_exc(MIR_INST_EXC* pFirst, const MIR_INST_EXC* pEnd, uint32_t flagBit) {
    for (MIR_INST_EXC* p = pFirst; p != nullptr && p != pEnd; p = p->nextInst) {
        scmSetMirFlag(p, flagBit, true);
    }
}

// ---- the patches ---------------------------------------------------------------------------------

int scmMirSourcePatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // The operand of a case label stays as written and no code is emitted for it.
    if (isDx10Class(pInst->owner) && pInst->opcode == SCM_OP_DX10_CASE) {
        return 1;
    }
    if (!sourcesPatchable(pInst)) {
        return 0;
    }
    for (uint32_t j = 0; j < SCM_HIR_SRC_COUNT && (pInst->instFlags & scmHirHasSrc(j)); ++j) {
        if (!patchSource(pCompiler, pInst, j, ppCursor)) {
            return 0;
        }
    }
    return 1;
}

// Turns a direct c# into an immediate or a constant-buffer read. The register splits into group
// and place: c37 is register 5 of buffer 2. It emits no code, so the cursor is unused.
int scmMirSrcDx9ConstPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t source,
                               MIR_INST_EXC**) {
    VSSOURCE_tag& src = pInst->src[source];
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const uint32_t r = src.regNum;
    const uint32_t group = r / SCM_CONST_GROUP_REGS;
    const uint32_t inGroup = r % SCM_CONST_GROUP_REGS;
    if (r >= kDx9FloatConstants) {
        return 0;
    }
    // A constant defined in the shader is folded into the operand and is not marked used. At
    // interface level 8 it is read from the buffer like the others.
    if (constantDefined(pInfo, group, inGroup) && pCompiler->interfaceLevel != 8) {
        src.regType = SCM_HIR_IMMEDIATE;
        src.regNum = 0;
        for (uint32_t c = 0; c < 4; ++c) {
            src.srcValue[c] = pInfo->constDefaults[group][inGroup][c];
        }
        // The fold must match how the opcode reads the bits: negating 0x3F800000 as a float gives
        // 0xBF800000, as an integer 0xC0800000.
        if (foldsAsInteger(pInst->opcode)) {
            scmHandleIntegerHIRSrcModifier(&src);
        } else if (!foldsNone(pInst->opcode)) {
            scmHandleFloatHIRSrcModifier(&src);
        }
        return 1;
    }
    pInfo->constGroups[group].flags |= 1;
    if (markConstantUsed(pInfo, group, inGroup)) {
        ++pInfo->constUsedCount;
    }
    pInfo->constReferenced = 1;
    src.regType = SCM_HIR_CONST_BUFFER;
    src.index0 = group;
    src.regNum = inGroup;
    return 1;
}

int scmMirSrcIBConstPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t source,
                              MIR_INST_EXC** ppCursor) {
    VSSOURCE_tag& src = pInst->src[source];
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const uint32_t r = src.regNum;
    if (r >= kDx9IntConstants) {
        return 0;
    }
    const bool integer = src.regType == SCM_HIR_INT_CONST;
    const uint32_t group = integer ? kIntBuffer : kBoolBuffer;
    // Unlike the float path, the register is marked used even when its value is defined in the
    // shader.
    markConstantUsed(pInfo, group, r);
    if (constantDefined(pInfo, group, r)) {
        const uint32_t* pValues = pInfo->constDefaults[group][r];
        // A boolean has a single value, so the other three channels are cleared and not taken from
        // the defaults.
        const uint32_t values[4] = {pValues[0], integer ? pValues[1] : 0, integer ? pValues[2] : 0,
                                    integer ? pValues[3] : 0};
        const uint32_t t = scmNextTmpRegNo_exc(pInfo);
        moveImmediates(pCompiler, pInst, t, SCM_WRITE_XYZW, values, ppCursor);
        readTemp(pInst, source, t, src.srcModifier);
        return 1;
    }
    SCM_RESOURCE_DECL_EXC& buffer = pInfo->resourceDecls[group];
    buffer.used |= 1;
    buffer.constantCount = SCM_CONST_GROUP_REGS;
    src.regType = SCM_HIR_CONST_BUFFER;
    src.index0 = group;
    return 1;
}

namespace {

// Load offsets are nine-bit two's complement: -256 to 255, at bit 11 of the load's field.
constexpr int32_t kLowestOffset = -256, kHighestOffset = 255;
// The mask cuts a signed offset to its nine bits: -1 for buffer 2 becomes 0x1FF << 11 | 2 =
// 0xFF802.
constexpr uint32_t kOffsetBits = 0x1FF;
constexpr uint32_t kFieldOffsetShift = 11;
constexpr uint32_t kFloatConstantBuffer = 255;

// Index slot k plus the addend, by IADD into a fresh temporary, which becomes the index.
void addToIndex(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t indexSlot,
                const VSSOURCE_tag& addend, MIR_INST_EXC** ppCursor) {
    // The sum goes to a new temporary, not back to the index register, whose value other
    // instructions may still read.
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR add = scratchOf(pInst, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&add, t, 0x1);
    scmDeriveSrcComponent(&add, 0, pInst, indexSlot, 0);
    add.src[1] = addend;
    scmIaddWorker_exc(pCompiler, &add, ppCursor);
    scmDeriveSrcTemp(pInst, indexSlot, t, scmSelectAll(0).s);
}

// The load's field for offset a: a direct nine-bit offset, or the part beyond it (a
// multiple of 256, rounded toward zero) added to the index first and the rest direct.
uint32_t offsetField(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t indexSlot, int32_t a,
                     uint32_t buffer, MIR_INST_EXC** ppCursor) {
    if (a >= kLowestOffset && a <= kHighestOffset) {
        return (static_cast<uint32_t>(a) & kOffsetBits) << kFieldOffsetShift | buffer;
    }
    uint32_t high = 0;
    uint32_t remainder = 0;
    if (a > kHighestOffset) {
        // For a = 300 the index gets 256 added and the field holds 44.
        high = static_cast<uint32_t>(a) & ~0xFFu;
        remainder = static_cast<uint32_t>(a) & 0xFF;
    } else {
        // For a = -300, m is 44, the index gets -256 added and the field holds 212 | 0x100 = 468,
        // which is -44 in nine bits. For a = -512, m is 0 and the whole offset goes to the index.
        // Unsigned arithmetic keeps the negation defined even for the lowest integer.
        const uint32_t m = (0u - static_cast<uint32_t>(a)) & 0xFF;
        high = static_cast<uint32_t>(a) + m;
        remainder = m == 0 ? 0 : (0x100 - m) | 0x100;
    }
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    moveImmediates(pCompiler, pInst, t, 0x1, {high, 0, 0, 0}, ppCursor);
    // The copy serves only to build the operand t.x; building it in pInst would overwrite the
    // instruction's own source 0.
    INSTR_DESCRIPTOR read = *pInst;
    scmDeriveSrcTemp(&read, 0, t, scmSelectAll(0).s);
    addToIndex(pCompiler, pInst, indexSlot, read.src[0], ppCursor);
    return remainder << kFieldOffsetShift | buffer;
}

}  // namespace

// Replaces a relatively addressed constant by a load into a temporary. An index held in an x#
// array is patched first, since it must be readable by the load.
int scmMirSrcIndexConstPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t source,
                                 MIR_INST_EXC** ppCursor) {
    VSSOURCE_tag& src = pInst->src[source];
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const uint32_t indexSlot = scmHirIndexSlot(source);
    if (pInst->src[indexSlot].regType == SCM_HIR_INDEXABLE_TEMP) {
        scmMirSrcDX10xSharpPatch_exc(pCompiler, pInst, indexSlot, ppCursor);
    }
    const bool icb = src.regType == SCM_HIR_IMM_CONST_BUFFER;
    // The group of a relative c# depends on the index and cannot be named here, so a number of its
    // own goes into the field. Buffers past the declaration table have no entry to mark.
    const uint32_t buffer = src.regType == SCM_HIR_FLOAT_CONST ? kFloatConstantBuffer : src.index0;
    if (buffer < SCM_RESOURCE_DECLS) {
        pInfo->resourceDecls[buffer].used |= 1;
    }
    // The immediate constant buffer's loads take the buffer from a register and the element
    // from the index: the buffer number goes to that register, never into the index, where
    // it would move the read to another buffer's elements.
    const uint32_t field =
        icb ? src.regNum : offsetField(pCompiler, pInst, indexSlot, static_cast<int32_t>(src.regNum), buffer, ppCursor);
    // All four lanes, or x to z, load from x on with a repeat count.
    uint32_t mask = scmSwizzleToWriteMask_exc(src.swizzle);
    uint32_t repeat = 0;
    // The count is the number of further channels after x: 3 for four lanes, 2 for x to z. Another
    // set, such as x and y, keeps its mask and loads without repeat. The operand's own selectors
    // are applied afterwards by readTemp.
    if (mask == 0xF || mask == 0x7) {
        repeat = mask == 0xF ? 3 : 2;
        mask = 0x1;
    }
    const uint32_t t = scmNextTmpRegNo_exc(pInfo);
    const bool viaSource1 = !icb;
    INSTR_DESCRIPTOR load = scratchOf(pInst, viaSource1 ? SCM_OPERANDS_DS0S1 : SCM_OPERANDS_DS0S1S2);
    load.replicationCount = repeat;
    scmDeriveDstTemp(&load, t, mask);
    // Read only now, because offsetField may have replaced the index operand by the adjusted one.
    scmDeriveSrcComponent(&load, 0, pInst, indexSlot, 0);
    scmDeriveSrcImmediate(&load, viaSource1 ? 1 : 2, field);
    if (!viaSource1) {
        scmDeriveSrcImmediate(&load, 1, buffer);
    }
    if (!icb) {
        scmCldIOWorker_exc(pCompiler, &load, ppCursor);
    } else if (src.addrFlags & SCM_SRC_REL_COMPANION) {
        scmCldICOWorker_exc(pCompiler, &load, ppCursor);
    } else {
        scmCldICWorker_exc(pCompiler, &load, ppCursor);
    }
    readTemp(pInst, source, t, src.srcModifier);
    return 1;
}

// Reads the immediate constant buffer. A direct entry is known at compile time and becomes a
// MOVIMM of its four dwords, so entry 3 takes dwords 12 to 15; an entry past the end, or a buffer
// without data, reads as zero. A relative entry needs a real load.
int scmMirSrcDX10icbPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t source,
                              MIR_INST_EXC** ppCursor) {
    VSSOURCE_tag& src = pInst->src[source];
    if (relative(src)) {
        return scmMirSrcIndexConstPatch_exc(pCompiler, pInst, source, ppCursor);
    }
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    const uint32_t a = src.regNum;
    uint32_t values[4] = {0, 0, 0, 0};
    if (a < pInfo->icbEntries && pInfo->icbData != nullptr) {
        for (uint32_t c = 0; c < 4; ++c) {
            values[c] = pInfo->icbData[4 * a + c];
        }
    }
    const uint32_t t = scmNextTmpRegNo_exc(pInfo);
    moveImmediates(pCompiler, pInst, t, SCM_WRITE_XYZW, values, ppCursor);
    readTemp(pInst, source, t, src.srcModifier);
    return 1;
}

// Makes an x# operand readable, by one of three ways: an element renamed in place, a register
// array left indexed, or a load from memory into a temporary. Returns 0 when the array has no
// descriptor or the load cannot be made.
int scmMirSrcDX10xSharpPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t source,
                                 MIR_INST_EXC** ppCursor) {
    VSSOURCE_tag& src = pInst->src[source];
    XSHARP_INFO_EXC* pArray = scmXSharpOperandInfo_exc(pInst, src.index0);
    if (pArray == nullptr) {
        return 0;
    }
    const uint32_t indexSlot = scmHirIndexSlot(source < SCM_HIR_SRC_COUNT ? source : 0);
    // An operand in a slot from SCM_HIR_SRC_COUNT on is an index itself and counts as unindexed,
    // which ends the recursion that starts from an x# index.
    const bool indexed = relative(src) && source < SCM_HIR_SRC_COUNT;
    if (inRegisters(pArray)) {
        if (!indexed) {
            src.regType = SCM_HIR_XSHARP_ELEMENT;
            src.index0 = pArray->key;
            return 1;
        }
        const VSSOURCE_tag& index = pInst->src[indexSlot];
        const VSDESTINATION_tag& dst = pInst->dst[0];
        // When the instruction writes the register that holds the index, the index is copied
        // beforehand, so that the write cannot change which element is read.
        if ((pInst->instFlags & SCM_HIR_HAS_DST) && index.regType == dst.regType && index.regNum == dst.regNum) {
            const uint32_t t = scmCopyIndexToTemp_exc(pCompiler, pInst, indexSlot, ppCursor);
            scmDeriveSrcTemp(pInst, indexSlot, t, scmSelectAll(0).s);
        } else if (index.regType == SCM_HIR_INDEXABLE_TEMP) {
            return scmMirSrcDX10xSharpPatch_exc(pCompiler, pInst, indexSlot, ppCursor);
        }
        return 1;
    }
    const uint32_t element = src.regNum;
    // Each element takes four address units: element 2 of an array at base 8 is at 4 × 10 = 40.
    const uint32_t address = 4 * (element + scmXSharpMemoryOffset_exc(pInst->owner, pArray));
    INSTR_DESCRIPTOR load = scratchOf(pInst, SCM_OPERANDS_DS0S1);
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    if (indexed) {
        const uint32_t index = scmCopyIndexToTemp_exc(pCompiler, pInst, indexSlot, ppCursor);
        scmDeriveSrcTemp(&load, 0, index, scmSelectAll(0).s);
    } else {
        scmDeriveSrcRegister(&load, 0, SCM_HIR_NULL, 0, scmSelectAll(0).s);
    }
    scmDeriveSrcImmediate(&load, 1, address);
    scmDeriveDstTemp(&load, t, SCM_WRITE_XYZW);
    // Taken after the index copy has been emitted, so that only what the load worker adds can be
    // flagged.
    MIR_INST_EXC* pFirst = *ppCursor;
    if (!scmITMLWorker_exc(pCompiler, &load, ppCursor)) {
        return 0;
    }
    // Flagged when the element is not known to lie in the array: any indexed read, or a fixed
    // element past the end. In an array of eight, element 8 is flagged and element 7 is not.
    if (indexed || element >= pArray->elementCount) {
        scmMarkEmitted_exc(pFirst, *ppCursor, SCM_MIRF_RC);
    }
    readTemp(pInst, source, t, src.srcModifier);
    return 1;
}

// Puts the full number of a relatively indexed resource or sampler, index plus base, into a
// temporary that the operand then names. A base of 0 needs only a move. Operands without a
// relative index stay as they are.
int scmMirSrcIndexTSharpSSharpPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t source,
                                        MIR_INST_EXC** ppCursor) {
    VSSOURCE_tag& src = pInst->src[source];
    if (!relative(src) || source >= SCM_HIR_SRC_COUNT) {
        return 1;
    }
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    const uint32_t base = src.regNum;
    INSTR_DESCRIPTOR index = scratchOf(pInst, base != 0 ? SCM_OPERANDS_DS0S1 : SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&index, t, 0x1);
    scmDeriveSrcComponent(&index, 0, pInst, scmHirIndexSlot(source), 0);
    if (base != 0) {
        scmDeriveSrcImmediate(&index, 1, base);
        scmIaddWorker_exc(pCompiler, &index, ppCursor);
    } else {
        scmFMovWorker_exc(pCompiler, &index, ppCursor);
    }
    src.regNum = t;
    src.regType = SCM_HIR_TEMP;
    // The relative bits must go, since the index is now contained in the temporary and would
    // otherwise be applied again.
    src.addrFlags = static_cast<uint8_t>(src.addrFlags & ~SCM_SRC_REL_CLEARED);
    return 1;
}

// Moves an immediate into a temporary unless the operand is marked to keep it. The copy already
// applies the operand's selectors, so the temporary is read as .xyzw; the modifier is left out of
// the copy and put back on the read, so it acts once.
int scmMirGenericImmPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t source,
                              MIR_INST_EXC** ppCursor) {
    VSSOURCE_tag& src = pInst->src[source];
    if (src.regType != SCM_HIR_IMMEDIATE || (src.immFlags & SCM_IMM_KEEP)) {
        return 1;
    }
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR copy = scratchOf(pInst, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&copy, t, SCM_WRITE_XYZW);
    scmDeriveSrcHir(&copy, 0, pInst, source);
    copy.src[0].srcModifier = 0;
    scmMovImmWorker_exc(pCompiler, &copy, ppCursor);
    const uint32_t modifier = src.srcModifier;
    scmDeriveSrcTemp(pInst, source, t, SCM_SELECT_XYZW);
    src.srcModifier = modifier;
    return 1;
}

// Resolves negate, absolute and negated absolute where the operand's flags do not declare them
// native: a move applies the modifier and the temporary is read without one. Other codes pass
// untouched, so the D3D9 forms must have been expanded before.
int scmMirGenericAbsNegPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t source,
                                 MIR_INST_EXC** ppCursor) {
    VSSOURCE_tag& src = pInst->src[source];
    uint32_t nativeBit = 0;
    switch (src.srcModifier) {
    case kNegate: nativeBit = SCM_SRC_NATIVE_NEGATE; break;
    case kAbsolute: nativeBit = SCM_SRC_NATIVE_ABSOLUTE; break;
    case kNegatedAbsolute: nativeBit = SCM_SRC_NATIVE_NEG_ABSOLUTE; break;
    default: return 1;
    }
    if (src.immFlags & nativeBit) {
        return 1;
    }
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR move = scratchOf(pInst, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&move, t, scmSwizzleToWriteMask_exc(src.swizzle));
    readWhole(&move, 0, pInst, source);
    move.src[0].srcModifier = src.srcModifier;
    scmFMovWorker_exc(pCompiler, &move, ppCursor);
    readTemp(pInst, source, t, 0);
    return 1;
}

namespace {

// Predicate operand `k` of a scratch instruction: the predicate register with the selector
// fields unpacked, and the not modifier when it is negated.
void predicateSource(INSTR_DESCRIPTOR* pCopy, uint32_t k, const VSPREDICATE_tag& pred) {
    uint32_t s[4];
    for (uint32_t c = 0; c < 4; ++c) {
        // Each lane has a two-bit selector, lowest lane first: 0xE4 unpacks to x, y, z, w and 0xFF
        // to w in every lane.
        s[c] = (pred.swizzle >> (2 * c)) & 3;
    }
    scmDeriveSrcRegister(pCopy, k, SCM_HIR_PREDICATE, pred.regNum, s);
    pCopy->src[k].srcModifier = (pred.flags & SCM_PRED_NEGATED) ? SCM_SRC_MOD_NOT : 0;
}

// Replaces the guard completely; an earlier negation survives only if the caller passes it in.
void predicateOn(INSTR_DESCRIPTOR* pInst, uint32_t regNum, uint32_t swizzle, uint32_t negated) {
    pInst->pred.flags = SCM_PRED_PRESENT | (negated ? SCM_PRED_NEGATED : 0);
    pInst->pred.regNum = regNum;
    pInst->pred.swizzle = swizzle;
}

// Folds two guards into one by an AND. The opcode is set before the source patch because that
// patch decides by opcode, and the patch must precede the AND because it turns negated guards into
// complement predicates. The result is already true to sign, so the new guard is not negated.
void combinePredicates(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR both = scratchOf(pInst, SCM_OPERANDS_DS0S1);
    both.opcode = SCM_OP_AND;
    scmDeriveDstTemp(&both, kCombinedPredicate, 0x8);
    both.dst[0].regType = SCM_HIR_PREDICATE;
    predicateSource(&both, 0, pInst->pred);
    predicateSource(&both, 1, pInst->pred2);
    scmMirSourcePatch_exc(pCompiler, &both, ppCursor);
    scmAndWorker_exc(pCompiler, &both, ppCursor);
    predicateOn(pInst, kCombinedPredicate, kPredicateW, 0);
    pInst->pred2.flags = 0;
}

// The channels a predicate's selectors name.
uint32_t predicateChannels(uint32_t swizzle) {
    uint32_t mask = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        // Selectors 0xE4 give 0xF, while 0xFF gives 0x8.
        mask |= 1u << ((swizzle >> (2 * c)) & 3);
    }
    return mask;
}

// Copies the guard to a predicate of its own. The copy keeps each channel in place, so the
// instruction goes on with the same selectors and negation, and only the register number changes.
void savePredicate(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR move = scratchOf(pInst, SCM_OPERANDS_DS0);
    move.opcode = SCM_OP_MOV;
    scmDeriveDstTemp(&move, kSavedPredicate, predicateChannels(pInst->pred.swizzle));
    move.dst[0].regType = SCM_HIR_PREDICATE;
    scmDeriveSrcRegister(&move, 0, SCM_HIR_PREDICATE, pInst->pred.regNum, SCM_SELECT_XYZW);
    scmMovWorker_exc(pCompiler, &move, ppCursor);
    predicateOn(pInst, kSavedPredicate, pInst->pred.swizzle, pInst->pred.flags & SCM_PRED_NEGATED);
}

}  // namespace

// Leaves the instruction with at most one guard, and one that its own result does not overwrite.
// It returns 1 on every path.
int scmMirPredicatePatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    if (!(pInst->pred.flags & SCM_PRED_PRESENT)) {
        return 1;
    }
    if (pInst->pred2.flags & SCM_PRED_PRESENT) {
        combinePredicates(pCompiler, pInst, ppCursor);
    }
    const VSDESTINATION_tag& dst = pInst->dst[0];
    // Tested after the combination, which may have changed the guard's number: a combined guard no
    // longer depends on the register written here and needs no copy.
    if ((pInst->instFlags & SCM_HIR_HAS_DST) && dst.regType == SCM_HIR_PREDICATE && dst.regNum == pInst->pred.regNum) {
        savePredicate(pCompiler, pInst, ppCursor);
    }
    return 1;
}
