// Decoding the operands of both token formats into HIR operand records. An operand is
// refused when its register type has no meaning here, when a relative index would need a
// further level of indexing, or when its register number (or first index) lies beyond
// the records that the register type indexes later: the constant-usage groups, the t#,
// u# and sampler records, the interface map slots, the resource declarations, the
// indexable-temporary and shared-memory tables and the interface and function tables.
// Stage limits (how many constants a vertex shader may use) are the validators' business.
#include <algorithm>
#include <iterator>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/decode_tables.h"
#include "compiler/driver/hir_decoder.h"
#include "compiler/driver/token_formats.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/operand_queries.h"

namespace {

// Register numbers (and first indices) that the records indexed by a register type hold.
struct RegisterCapacity {
    uint32_t type;
    uint32_t registers;
    uint32_t firstIndices;
};

constexpr uint32_t kHirTemporaries = 4096;  // compiler temporaries follow the HIR's own
constexpr uint32_t kAnyIndex = UINT32_MAX;

// D3D9-style register types. Inputs and texture registers become input slots (the
// farthest offsets are 12 and 2); float constants fill 23 groups of 16, and the integer
// and boolean constants have their groups from 17 and 16 on; outputs are output slots.
constexpr RegisterCapacity kDx9Capacities[] = {
    {SCM_HIR_TEMP, kHirTemporaries, 0},
    {SCM_HIR_INPUT, SCM_IO_SLOTS - 12, 0},
    {SCM_HIR_FLOAT_CONST, SCM_CONST_GROUPS * 16, 0},
    {SCM_HIR_TEXTURE, SCM_IO_SLOTS - 2, 0},
    {SCM_HIR_RASTER_OUTPUT, SCM_OUTPUT_SLOTS, 0},
    {SCM_HIR_ATTRIBUTE_OUTPUT, SCM_OUTPUT_SLOTS, 0},
    {SCM_HIR_TEXCOORD_OUTPUT, SCM_OUTPUT_SLOTS - 5, 0},
    {SCM_HIR_INT_CONST, (SCM_CONST_GROUPS - 17) * 16, 0},
    {SCM_HIR_COLOR_OUTPUT, SCM_OUTPUT_SLOTS, 0},
    {SCM_HIR_SAMPLER, 16, 0},
    {SCM_HIR_BOOL_CONST, (SCM_CONST_GROUPS - 16) * 16, 0},
    {SCM_HIR_MISC_INPUT, SCM_IO_SLOTS - 10, 0},
};

// D3D10/D3D11 register types (after mapping). Vertices of two-dimensional inputs are at
// most 32 control points.
constexpr RegisterCapacity kDx10Capacities[] = {
    {SCM_HIR_TEMP, kHirTemporaries, 0},
    {SCM_HIR_INPUT, SCM_IO_SLOTS, 32},
    {SCM_HIR_TEXTURE, SCM_TDECLS - 1, 0},
    {SCM_HIR_SAMPLER, 16, 0},
    {SCM_HIR_OUTPUT, SCM_OUTPUT_SLOTS, 0},
    {SCM_HIR_INDEXABLE_TEMP, kHirTemporaries, SCM_MAX_XSHARP_ARRAYS},
    {SCM_HIR_CONST_BUFFER, SCM_CONST_BUFFER_ELEMENTS + 1, SCM_RESOURCE_DECLS},  // + 1: a declared size
    {SCM_HIR_IMM_CONST_BUFFER, kAnyIndex, 0},
    {SCM_HIR_FUNCTION_BODY, SCM_MAX_FUNCTION_BODIES, 0},
    {SCM_HIR_FUNCTION_TABLE, SCM_MAX_FUNCTION_TABLES, 0},
    {SCM_HIR_INTERFACE, kAnyIndex, SCM_MAX_INTERFACES},
    {SCM_HIR_INPUT_CONTROL_POINT, SCM_IO_SLOTS, 32},
    {SCM_HIR_OUTPUT_CONTROL_POINT, SCM_IO_SLOTS, 32},
    {SCM_HIR_PATCH_CONSTANT, SCM_IO_SLOTS, 0},
    {SCM_HIR_UAV, SCM_UDECLS, 0},
    {SCM_HIR_SHARED_MEMORY, SCM_MAX_TGSM_DECLS, 0},
};

template <size_t N>
bool withinCapacity(const RegisterCapacity (&table)[N], uint32_t type, uint32_t regNum, uint32_t firstIndex) {
    for (const RegisterCapacity& c : table) {
        if (c.type == type) {
            return regNum < c.registers && (c.firstIndices == kAnyIndex || firstIndex < std::max(c.firstIndices, 1u));
        }
    }
    return true;
}

SCM_SHADER_INFO_EXC* recordOf(const INSTR_DESCRIPTOR* pInst) { return pInst->owner; }

uint32_t versionOf(const INSTR_DESCRIPTOR* pInst) { return recordOf(pInst)->shaderVersion; }

// ---- D3D9-style ------------------------------------------------------------------------

bool isDx9Vertex(uint32_t version, uint32_t atLeast) {
    return scmIsShaderAtLeast(version, SCM_SHADER_VERTEX, atLeast);
}

// Whether an address token follows a relatively addressed source or destination.
bool dx9SourceTakesAddressToken(uint32_t version) {
    return isDx9Vertex(version, 0x200) || scmIsShaderAtLeast(version, SCM_SHADER_PIXEL, 0x300);
}

bool dx9DestTakesAddressToken(uint32_t version) { return isDx9Vertex(version, 0x300); }

// Vertex shaders up to 1.1 address relatively through a0.x, without an address token.
bool dx9AddressesThroughA0(uint32_t version) {
    return scmShaderType(version) == SCM_SHADER_VERTEX && (version & 0xFFFF) <= 0x101;
}

// The register of a D3D9 parameter token, or false when the token names no register
// that the records can hold.
bool dx9Register(uint32_t token, uint32_t* pType, uint32_t* pRegNum) {
    const uint32_t type = scmDx9RegType(token);
    const uint32_t regNum = token & 0x7FF;
    if (!scmDx9IsParameter(token) || type > SCM_HIR_DX9_LAST || !withinCapacity(kDx9Capacities, type, regNum, 0)) {
        return false;
    }
    *pType = type;
    *pRegNum = type == SCM_HIR_PREDICATE ? regNum | SCM_HIR_PREDICATE_BIT : regNum;
    return true;
}

void clearSource(VSSOURCE_tag* pSrc) {
    pSrc->index0 = 0;
    pSrc->srcModifier = 0;
    pSrc->immFlags = 0;
    pSrc->swapWord = 0;
    pSrc->addrFlags = 0;
}

void setSwizzle(VSSOURCE_tag* pSrc, uint32_t packed) {
    for (uint32_t c = 0; c < 4; ++c) {
        pSrc->swizzle[c] = (packed >> (2 * c)) & 3;
    }
}

void markSource(INSTR_DESCRIPTOR* pInst, uint32_t slot) {
    if (slot < SCM_HIR_SRC_COUNT) {
        pInst->instFlags |= scmHirHasSrc(slot);
    }
}

// a0.x, the implied index of vertex shaders up to 1.1.
void setA0x(VSSOURCE_tag* pSrc) {
    clearSource(pSrc);
    pSrc->regType = SCM_HIR_TEXTURE;
    pSrc->regNum = 0;
    setSwizzle(pSrc, 0);
}

// ---- D3D10/D3D11 -----------------------------------------------------------------------

// The fields of an operand token.
struct Dx10Operand {
    uint32_t components;  // 0 none, 1 one, 2 four
    uint32_t selection;   // 0 mask, 1 swizzle, 2 one component
    uint32_t selector;    // bits 4 to 11
    uint32_t type;        // D3D10/D3D11 operand type
    uint32_t dimensions;
    uint32_t representation[2];
    uint32_t modifier;  // HIR source modifier from the extended operand token
};

constexpr uint32_t kDx10Immediate32 = 4;
constexpr uint32_t kDx10Immediate64 = 5;

constexpr uint32_t kIndexImmediate = 0;
constexpr uint32_t kIndexRelative = 2;
constexpr uint32_t kIndexImmediateRelative = 3;

bool readDx10Operand(SCM_TOKEN_CURSOR_EXC* pCursor, Dx10Operand* pOperand) {
    uint32_t token = 0;
    if (!scmTakeToken(pCursor, &token)) {
        return false;
    }
    *pOperand = {token & 3,           (token >> 2) & 3,   (token >> 4) & 0xFF, (token >> 12) & 0xFF,
                 (token >> 20) & 3, {(token >> 22) & 7, (token >> 25) & 7}, 0};
    // Extended operand tokens; the modifier token gives 1 negate, 2 absolute, 3 both.
    static constexpr uint32_t kModifiers[] = {0, 1, 11, 12};
    for (uint32_t extended = token; scmDx10IsExtended(extended);) {
        if (!scmTakeToken(pCursor, &extended)) {
            return false;
        }
        const uint32_t modifier = (extended >> 6) & 0xFF;
        if ((extended & 0x3F) == 1) {
            if (modifier >= std::size(kModifiers)) {
                return false;
            }
            pOperand->modifier = kModifiers[modifier];
        }
    }
    return pOperand->type < SCM_DX10_TYPE_COUNT && pOperand->components != 3 && pOperand->dimensions < 3;
}

// Where the relative index of a slot's last and first dimension goes: source i (0 to 4)
// uses slots 5 + i and 10 + i; the index operands themselves cannot be indexed again.
constexpr uint32_t kNoSlot = UINT32_MAX;

uint32_t lastIndexSlot(uint32_t slot) { return slot < SCM_HIR_SRC_COUNT ? scmHirIndexSlot(slot) : kNoSlot; }

uint32_t firstIndexSlot(uint32_t slot) { return slot < SCM_HIR_SRC_COUNT ? scmHirFirstIndexSlot(slot) : kNoSlot; }

// One index of an operand: an immediate, a relative operand decoded into the slot, or
// both. *pRelative says whether a relative operand was read.
bool readDx10Index(SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst, uint32_t representation,
                   uint32_t relativeSlot, uint32_t* pValue, bool* pRelative) {
    *pValue = 0;
    *pRelative = representation == kIndexRelative || representation == kIndexImmediateRelative;
    if (representation != kIndexImmediate && !*pRelative) {
        return false;  // 64-bit indices
    }
    if (representation != kIndexRelative && !scmTakeToken(pCursor, pValue)) {
        return false;
    }
    return !*pRelative || (relativeSlot != kNoSlot && scmDecodeDX10Src_exc(pCursor, pInst, relativeSlot));
}

// The register index and first index of an operand: with two dimensions the first index
// is the outer one (vertex, array, buffer, interface).
bool readDx10Indices(SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst, const Dx10Operand& operand,
                     uint32_t lastSlot, uint32_t firstSlot, uint32_t* pFirstIndex, uint32_t* pRegNum,
                     uint8_t* pAddrFlags) {
    bool relative = false;
    *pFirstIndex = 0;
    *pRegNum = 0;
    if (operand.dimensions == 2) {
        if (!readDx10Index(pCursor, pInst, operand.representation[0], firstSlot, pFirstIndex, &relative)) {
            return false;
        }
        *pAddrFlags |= relative ? SCM_SRC_REL_INDEX | SCM_SRC_REL_FIRST : 0;
    }
    if (operand.dimensions != 0) {
        if (!readDx10Index(pCursor, pInst, operand.representation[operand.dimensions - 1], lastSlot, pRegNum,
                           &relative)) {
            return false;
        }
        *pAddrFlags |= relative ? SCM_SRC_REL_INDEX | SCM_SRC_REL_COMPANION : 0;
    }
    return true;
}

// The swizzle of a source: one-component operands read x, a mask selects its channels in
// order, no selection reads x y z w.
constexpr uint32_t kDx10IdentitySwizzle = 0xE4;

uint32_t dx10PackedSwizzle(const Dx10Operand& operand) {
    if (operand.components == 1) {
        return 0;
    }
    if (operand.components == 0) {
        return kDx10IdentitySwizzle;
    }
    switch (operand.selection) {
    case 0:
        return scmWriteMaskToSwizzle_exc(operand.selector & 0xF);
    case 1:
        return operand.selector;
    case 2:
        return (operand.selector & 3) * 0x55;
    default:
        return kDx10IdentitySwizzle;
    }
}

bool readDx10Immediate(SCM_TOKEN_CURSOR_EXC* pCursor, const Dx10Operand& operand, VSSOURCE_tag* pSrc) {
    // 32-bit immediates hold one word (replicated) or four; 64-bit ones two or four.
    const bool one = operand.components == 1;
    const uint32_t words = operand.type == kDx10Immediate32 && one ? 1 : (one ? 2 : 4);
    if (operand.dimensions != 0 || operand.components == 0) {
        return false;
    }
    for (uint32_t i = 0; i < words; ++i) {
        if (!scmTakeToken(pCursor, &pSrc->srcValue[i])) {
            return false;
        }
    }
    if (words == 1) {
        pSrc->srcValue[1] = pSrc->srcValue[2] = pSrc->srcValue[3] = pSrc->srcValue[0];
    }
    return true;
}

uint32_t dx10WriteMask(const Dx10Operand& operand, uint32_t type) {
    if (operand.components == 1 || type == SCM_HIR_DEPTH_OUTPUT || type == SCM_HIR_COVERAGE_OUTPUT) {
        return 1;
    }
    if (operand.components == 2 && operand.selection == 0) {
        return operand.selector & 0xF;
    }
    if (operand.components == 2 && operand.selection == 2) {
        return 1u << (operand.selector & 3);
    }
    return 0xF;
}

// Saturate, partial precision and centroid: opcode control bits 2, 4 and 3.
uint32_t dx10ResultModifier(uint32_t control) {
    return ((control >> 2) & 1) | ((control >> 4) & 1) << 1 | ((control >> 3) & 1) << 2;
}

}  // namespace

// ---- D3D9-style ------------------------------------------------------------------------

int scmDecodeDx9Dest_exc(uint32_t token, INSTR_DESCRIPTOR* pInst, uint32_t* pRelative) {
    *pRelative = 0;
    VSDESTINATION_tag& dst = pInst->dst[0];
    if (!dx9Register(token, &dst.regType, &dst.regNum)) {
        return 0;
    }
    dst.index0 = 0;
    dst.writeMask = scmDx9WriteMask(token);
    dst.dstModifier = (token >> 20) & 0xF;
    dst.shiftScale = (token >> 24) & 0xF;
    dst.relative = scmDx9IsRelative(token) ? 1 : 0;
    pInst->instFlags |= SCM_HIR_HAS_DST;
    if (dst.relative && !dx9DestTakesAddressToken(versionOf(pInst))) {
        return 0;  // no address can follow
    }
    *pRelative = dst.relative;
    return 1;
}

int scmDecodeDx9Src_exc(uint32_t token, uint32_t source, INSTR_DESCRIPTOR* pInst, uint32_t* pRelative) {
    *pRelative = 0;
    if (source >= SCM_HIR_SLOT_COUNT) {
        return 0;
    }
    VSSOURCE_tag* pSrc = &pInst->src[source];
    clearSource(pSrc);
    if (!dx9Register(token, &pSrc->regType, &pSrc->regNum)) {
        return 0;
    }
    setSwizzle(pSrc, (token >> 16) & 0xFF);
    pSrc->srcModifier = (token >> 24) & 0xF;
    markSource(pInst, source);
    if (!scmDx9IsRelative(token)) {
        return 1;
    }
    const uint32_t version = versionOf(pInst);
    if (source >= SCM_HIR_SRC_COUNT) {
        return 0;  // an index operand indexed again
    }
    pSrc->addrFlags = SCM_SRC_REL_INDEX | SCM_SRC_REL_COMPANION;
    if (dx9SourceTakesAddressToken(version)) {
        *pRelative = 1;
        return 1;
    }
    if (dx9AddressesThroughA0(version)) {
        setA0x(&pInst->src[scmHirIndexSlot(source)]);
        return 1;
    }
    return 0;
}

int scmDecodeDx9PredSrc_exc(uint32_t token, INSTR_DESCRIPTOR* pInst) {
    if (!scmDx9IsParameter(token) || scmDx9RegType(token) != SCM_HIR_PREDICATE) {
        return 0;
    }
    pInst->pred.flags = SCM_PRED_PRESENT | (((token >> 24) & 0xF) != 0 ? SCM_PRED_NEGATED : 0);
    pInst->pred.regNum = token & 0x17FF;
    pInst->pred.swizzle = (token >> 16) & 0xFF;
    return 1;
}

// The address token of a relative operand into an index slot: register, the component of
// bits 16 and 17 in every lane. It cannot be relative itself.
int scmDecodeDx9AddressToken_exc(uint32_t token, INSTR_DESCRIPTOR* pInst, uint32_t slot) {
    VSSOURCE_tag* pSrc = &pInst->src[slot];
    clearSource(pSrc);
    if (scmDx9IsRelative(token) || !dx9Register(token, &pSrc->regType, &pSrc->regNum)) {
        return 0;
    }
    setSwizzle(pSrc, ((token >> 16) & 3) * 0x55);
    return 1;
}

// ---- D3D10/D3D11 -----------------------------------------------------------------------

int scmDecodeDX10Src_exc(SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst, uint32_t slot) {
    Dx10Operand operand{};
    if (slot >= SCM_HIR_SLOT_COUNT || !readDx10Operand(pCursor, &operand)) {
        return 0;
    }
    VSSOURCE_tag* pSrc = &pInst->src[slot];
    clearSource(pSrc);
    pSrc->regType = scmConvertDX10TypeToStm[operand.type];
    pSrc->srcModifier = operand.modifier;
    setSwizzle(pSrc, dx10PackedSwizzle(operand));
    if (operand.type == kDx10Immediate32 || operand.type == kDx10Immediate64) {
        // The four values of an immediate stand in channel order; its token's selection
        // field is left 0.
        setSwizzle(pSrc, kDx10IdentitySwizzle);
        pSrc->regNum = 0;
        pSrc->index0 = 0;
        if (!readDx10Immediate(pCursor, operand, pSrc)) {
            return 0;
        }
    } else if (!readDx10Indices(pCursor, pInst, operand, lastIndexSlot(slot), firstIndexSlot(slot), &pSrc->index0,
                                &pSrc->regNum, &pSrc->addrFlags) ||
               !withinCapacity(kDx10Capacities, pSrc->regType, pSrc->regNum, pSrc->index0)) {
        return 0;
    }
    markSource(pInst, slot);
    return 1;
}

int scmDx10OperandWithinCapacity_exc(uint32_t regType, uint32_t regNum, uint32_t index0) {
    return withinCapacity(kDx10Capacities, regType, regNum, index0) ? 1 : 0;
}

int scmDecodeDX10Dest_exc(SCM_TOKEN_CURSOR_EXC* pCursor, INSTR_DESCRIPTOR* pInst, VSDESTINATION_tag* pDest,
                          uint32_t control) {
    Dx10Operand operand{};
    if (!readDx10Operand(pCursor, &operand) || operand.type == kDx10Immediate32 ||
        operand.type == kDx10Immediate64) {
        return 0;
    }
    uint8_t addrFlags = 0;
    pDest->regType = scmConvertDX10TypeToStm[operand.type];
    // The destination's relative index has one slot: its first index cannot be relative.
    if (!readDx10Indices(pCursor, pInst, operand, SCM_HIR_DST_INDEX_SLOT, kNoSlot, &pDest->index0, &pDest->regNum,
                         &addrFlags) ||
        !withinCapacity(kDx10Capacities, pDest->regType, pDest->regNum, pDest->index0)) {
        return 0;
    }
    pDest->writeMask = dx10WriteMask(operand, pDest->regType);
    pDest->dstModifier = dx10ResultModifier(control);
    pDest->shiftScale = 0;
    pDest->relative = addrFlags != 0 ? 1 : 0;
    pInst->instFlags |= pDest == &pInst->dst[1] ? SCM_HIR_HAS_DST1 : SCM_HIR_HAS_DST;
    return 1;
}
