/*
 * Answers questions about the operands of HIR and MIR instructions: which source channels an
 * instruction reads, which registers it writes, how source modifiers combine, and whether an
 * immediate fits its short field. Write masks, swizzles and repeat counts are converted into one
 * another by pure bit arithmetic, and the HIR channel query builds on these conversions after the
 * opcode has decided which destination positions count. The register queries walk the definition
 * list, the x# table, the input and output maps or a range of MIR instructions. No state is kept
 * between calls, and only the three merge functions change an instruction.
 */
#include "compiler/ir/operand_queries.h"

#include <algorithm>
#include <bit>
#include <iterator>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"

namespace {

constexpr uint32_t kAllChannels = 15;

// Opcodes with two results: both destinations' channels are read for.
constexpr uint32_t kTwoResultOpcodes[] = {SCM_OP_SINCOS,     SCM_OP_DX10_IMUL,  SCM_OP_DX10_SINCOS,
                                          SCM_OP_DX10_UDIV,  SCM_OP_DX10_UMUL,  SCM_OP_DX10_SWAPC,
                                          SCM_OP_EXT_ASINCOS, SCM_OP_EXT_IDIV};
// A single condition: if, ifc, D3D10 if, breakc, breakp.
constexpr uint32_t kConditionOpcodes[] = {SCM_OP_IF, SCM_OP_IFC, SCM_OP_DX10_IF, SCM_OP_BREAKC, SCM_OP_BREAKP};
constexpr uint32_t kTwoChannelOpcodes[] = {90, 143};                // dp2add, dp2
constexpr uint32_t kThreeChannelOpcodes[] = {8, 144, 22, 23, 24, 33};  // dp3, 3-row matrices, crs
constexpr uint32_t kFourChannelOpcodes[] = {9, 145, 20, 21, 110};    // dp4, 4-row matrices, 110
constexpr uint32_t kDph = 102;  // xyz of source 0, all four of source 1

// The raw and structured loads are absent because their opcode alone does not decide;
// scmIsSampleInstruction_exc looks at their resource operand.
constexpr uint32_t kSampleOpcodes[] = {66,  67,  68,  69,  70,  72,  74,  76,  77,  82,  83,  93,  95,  108, 115,
                                       173, 174, 197, 198, 199, 200, 201, 202, 236, 237, 240, 254, 255, 256, 657,
                                       658, 659};

// The destination positions whose source channels an instruction reads.
uint32_t enabledPositions(const INSTR_DESCRIPTOR* pInst, uint32_t source) {
    const uint32_t opcode = pInst->opcode;
    if (scmIsOneOf(opcode, kTwoResultOpcodes)) {
        return pInst->dst[0].writeMask | pInst->dst[1].writeMask;
    }
    if (scmIsOneOf(opcode, kConditionOpcodes)) {
        return 1;
    }
    if (scmIsOneOf(opcode, kTwoChannelOpcodes)) {
        return 3;
    }
    // Source 0 of dph must be caught here, since the four-channel test below accepts dph for
    // whichever source is left.
    if (scmIsOneOf(opcode, kThreeChannelOpcodes) || (opcode == kDph && source == 0)) {
        return 7;
    }
    if (scmIsOneOf(opcode, kFourChannelOpcodes) || opcode == kDph || scmIsSampleInstruction_exc(pInst)) {
        return kAllChannels;
    }
    // Componentwise instructions read one source channel per written channel; without a
    // destination only position 0 counts.
    return (pInst->instFlags & SCM_HIR_HAS_DST) ? pInst->dst[0].writeMask : 1;
}

// The MIR source modifiers: 0 none, 1 negate, 2 absolute, 3 negated absolute. A merge
// applies the new operation to the operand beneath the modifier already there.
void mergeModifier(MIR_INST_EXC* pInst, uint32_t source, uint32_t fromNone, uint32_t fromNegate) {
    // Modifiers 2 and 3 stay untouched: a negation or absolute value applied beneath an absolute
    // value does not change the result.
    uint32_t& modifier = pInst->src[source].modifier;
    if (modifier == 0) {
        modifier = fromNone;
    } else if (modifier == 1) {
        modifier = fromNegate;
    }
}

// The map, slot count and register base belong to the same side, inputs or outputs, and must be
// used together.
const INPUT_MAPPING_EXC& indexedMap(const SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst, uint32_t* pSlots,
                                    uint32_t* pBase) {
    const bool outputs = scmMirFlag(pInst, SCM_MIRF_INDEXES_OUTPUTS);
    *pSlots = outputs ? SCM_OUTPUT_SLOTS : SCM_IO_SLOTS;
    *pBase = outputs ? SCM_REG_OUTPUT_SLOT_BASE : SCM_REG_INPUT_SLOT_BASE;
    return outputs ? pInfo->outputMap : pInfo->inputMap;
}

// An x# register also matches a definition flagged as an array definition of its array, whatever
// element that definition names.
bool definitionMatches(const DEFINITION_EXC& definition, uint32_t reg) {
    return definition.defReg == reg || (scmIsXSharpReg(reg) && (definition.defFlags & SCM_DEF_ARRAY) &&
                                        definition.groupKey == scmXSharpArrayOf(reg));
}

// Memory loads that write only the channels of their write mask.
bool isMaskedLoad(uint32_t opcode) {
    return opcode == 0x1810 || opcode == 0x1811 || opcode == 0x1814 || opcode == 0x1815 || opcode == 0x1818 ||
           opcode == 0x1819 || (opcode >= 0x1880 && opcode <= 0x18b0);
}

bool isSampleOpcode(uint32_t opcode) { return opcode >= 0x0F00 && opcode <= 0x0FFF; }

// Whether the instruction writes the channel register `reg` through its destination.
bool writesRegister(const MIR_INST_EXC* pInst, uint32_t reg) {
    const uint32_t opcode = scmEUOpcode(pInst->opcodeWord);
    const uint32_t base = pInst->dst.regNo;
    if (isMaskedLoad(opcode) || isSampleOpcode(opcode)) {
        // The mask counts channels from the start of the register quad, not from dst.regNo: mask 5
        // means channels 0 and 2 of the quad, even if regNo names channel 1.
        const uint32_t mask = isSampleOpcode(opcode) ? pInst->sampleMask & kAllChannels
                                                     : scmMirFlagField(pInst, SCM_MIRF_MEMORY_MASK, 4);
        return scmRegQuad(reg) == scmRegQuad(base) && ((mask >> scmRegChannel(reg)) & 1);
    }
    uint32_t channels = pInst->repeatNo + 1;
    // For these opcodes the repeat count does not widen the destination, so just the base register
    // counts as written.
    if (opcode == 0x0802 || opcode == 0x0882 || opcode == 0x0883 || opcode == 0x11a0 || opcode == 0x11b0) {
        channels = 1;  // FMAC, IMAC24, IMAC16, SM_REDUI, SM_REDUI_IND
    } else if (opcode == 0x0400 || opcode == 0x0500) {
        channels = channels < 2 ? channels : 2;  // IMUL32 and its second form
    }
    // The first comparison keeps the unsigned subtraction from wrapping. With base 8 and repeatNo
    // 2, registers 8, 9 and 10 match.
    return reg >= base && reg - base < channels;
}

// Usable value widths of an opcode's immediate, chosen by the instruction's SCM_MIRF_SIGNED flag.
// Where the signed width is smaller, the signed form has one bit less for the magnitude.
struct ShortImmediate {
    uint32_t opcodeWord;
    uint32_t unsignedBits;
    uint32_t signedBits;
};

constexpr ShortImmediate kShortImmediates[] = {
    {EU_IMUL24I, 10, 9}, {EU_IMUL16I, 10, 9}, {EU_IMAC24I, 10, 9}, {EU_IMAC16I, 10, 9}, {EU_IMAXI, 10, 9},
    {EU_IMINI, 10, 9},   {EU_ICLAMPI, 10, 9}, {EU_IMAX, 10, 9},    {EU_IMIN, 10, 9},    {EU_ICLAMP, 10, 9},
    {EU_IADDI, 10, 9},   {EU_ISUBI, 10, 9},   {EU_IADD, 10, 9},    {EU_ISUB, 10, 9},    {EU_IADDCI, 10, 9},
    {EU_ISUBCI, 10, 9},  {EU_IADDC, 10, 9},   {EU_ISUBC, 10, 9},   {EU_IMUL24, 10, 9},  {EU_IMUL16, 10, 9},
    {EU_IMAC24, 10, 9},  {EU_IMAC16, 10, 9},  {EU_INTP_PROG_LINEARI, 10, 10},
    {EU_NORI, 10, 10},   {EU_ANDI, 10, 10},   {EU_ORI, 10, 10},    {EU_XORI, 10, 10},   {EU_NOR, 10, 10},
    {EU_AND, 10, 10},    {EU_OR, 10, 10},     {EU_XOR, 10, 10},    {EU_ICMPI, 13, 12},  {EU_ICMP, 13, 12},
    {EU_SHLI, 16, 15},   {EU_SHRI, 16, 15},   {EU_SHL, 16, 15},    {EU_SHR, 16, 15},
};

}  // namespace

// Packs the enabled channels in ascending order, two bits per position, and repeats the last one
// in the remaining positions. Mask 10 (channels 1 and 3) gives 1, 3, 3, 3, packed as 0xFD.
uint32_t scmWriteMaskToSwizzle_exc(uint32_t mask) {
    uint32_t packed = 0;
    uint32_t position = 0;
    uint32_t last = 0;
    for (uint32_t channel = 0; channel < 4; ++channel) {
        if ((mask >> channel) & 1) {
            packed |= channel << (2 * position++);
            last = channel;
        }
    }
    // An empty mask skips the filling and returns 0, the same value as mask 1.
    for (; position > 0 && position < 4; ++position) {
        packed |= last << (2 * position);
    }
    return packed;
}

// Undoes scmWriteMaskToSwizzle_exc for nonzero masks: 0xFD gives 10 again. The result is never 0,
// because all four positions name a channel; packed 0 gives mask 1.
uint32_t scmPackedSwizzleToWriteMask_exc(uint32_t packedSwizzle) {
    uint32_t mask = 0;
    for (uint32_t position = 0; position < 4; ++position) {
        mask |= 1u << ((packedSwizzle >> (2 * position)) & 3);
    }
    return mask;
}

uint32_t scmSwizzleToWriteMask_exc(const uint32_t* pSwizzle) {
    return scmMaskedSwizzleToWriteMask_exc(pSwizzle, kAllChannels);
}

// The mask selects positions, while the result names the channels read there: swizzle 2, 2, 0, 1
// with mask 3 gives 4, channel 2 alone.
uint32_t scmMaskedSwizzleToWriteMask_exc(const uint32_t* pSwizzle, uint32_t mask) {
    uint32_t channels = 0;
    for (uint32_t position = 0; position < 4; ++position) {
        if ((mask >> position) & 1) {
            channels |= 1u << (pSwizzle[position] & 3);
        }
    }
    return channels;
}

// Positions outside the mask may hold anything: swizzle 0, 0, 2, 3 needs no swizzle under mask 13
// but does under mask 2.
int scmHirSrcNeedsSwizzle_exc(uint32_t mask, const uint32_t* pSwizzle) {
    for (uint32_t position = 0; position < 4; ++position) {
        if (((mask >> position) & 1) && pSwizzle[position] != position) {
            return 1;
        }
    }
    return 0;
}

// The highest enabled channel sets the count, so gaps are included: mask 5 gives 2, a run of three
// channels. Masks 0 and 1 both give 0.
uint32_t scmMask2Repeat_exc(uint32_t mask) {
    return (mask & kAllChannels) == 0 ? 0 : std::bit_width(mask & kAllChannels) - 1;
}

// Yields a run from channel 0: repeat 2 gives 8 - 1 = 7. A mask with gaps does not survive the
// round trip; 5 becomes 7.
uint32_t scmRepeat2Mask_exc(uint32_t repeat) { return (2u << (repeat & 3)) - 1; }

uint32_t scmGetActiveChannelMaskForHirSrc_exc(const INSTR_DESCRIPTOR* pInst, uint32_t source) {
    if (source >= SCM_HIR_SLOT_COUNT) {
        return 0;
    }
    return scmMaskedSwizzleToWriteMask_exc(pInst->src[source].swizzle, enabledPositions(pInst, source));
}

int scmIsSampleInstruction_exc(const INSTR_DESCRIPTOR* pInst) {
    const uint32_t opcode = pInst->opcode;
    // The resource is source 1 of a raw load and source 2 of a structured one; the load counts as
    // a sample when that operand is a texture.
    if (opcode == SCM_OP_DX10_LD_RAW) {
        return pInst->src[1].regType == SCM_HIR_TEXTURE;
    }
    if (opcode == SCM_OP_DX10_LD_STRUCT) {
        return pInst->src[2].regType == SCM_HIR_TEXTURE;
    }
    return scmIsOneOf(opcode, kSampleOpcodes) ? 1 : 0;
}

// Swaps the two members of each pair, so a second call restores the value; values without a
// partner, such as 6, come back unchanged. The numbering reaches beyond the MIR modifiers 0 to 3.
uint32_t scmNegateModifier_exc(uint32_t modifier) {
    switch (modifier) {
    case 0: return 1;
    case 1: return 0;
    case 2: return 3;
    case 3: return 2;
    case 4: return 5;
    case 5: return 4;
    case 7: return 8;
    case 8: return 7;
    case 11: return 12;
    case 12: return 11;
    default: return modifier;
    }
}

void scmMergeNegateModifier(MIR_INST_EXC* pInst, uint32_t source) { mergeModifier(pInst, source, 1, 0); }

// Merging into a negated source keeps the negation outside: -x becomes -|x|, modifier 3.
void scmMergeAbsoluteModifier(MIR_INST_EXC* pInst, uint32_t source) { mergeModifier(pInst, source, 2, 3); }

// On a negated source the two negations cancel, leaving modifier 2.
void scmMergeNegAbsoluteModifier(MIR_INST_EXC* pInst, uint32_t source) { mergeModifier(pInst, source, 3, 2); }

// The result is also the index of the predicate's slot in MIR_INST_EXC::pred.
uint32_t scmGetPredicateType_exc(uint32_t reg) {
    return reg < SCM_PRED_SLOT1_FIRST ? 0 : (reg < SCM_PRED_SLOT2_FIRST ? 1 : 2);
}

// Shader versions above major 3 get SCM_NONE. Otherwise register number (2 << 14) + 9 gives 2 × 64
// + 9 = 137; bits 6 to 13 do not take part.
uint32_t scmGetConstRegChannel_exc(SCM_SHADER_INFO_EXC* pInfo, const MIR_SRC_REG* pSource) {
    if (scmShaderMajor(pInfo->shaderVersion) > 3) {
        return SCM_NONE;
    }
    // Group × 64 (within 11 bits) plus register-in-group × 4 + channel.
    return (((pSource->regNo >> 14) << 6) & 0x7FF) | (pSource->regNo & 0x3F);
}

int scmIsMirRegInIndexRange_exc(const MIR_INST_EXC* pInst, uint32_t reg) {
    if (scmMirFlag(pInst, SCM_MIRF_INDEXES_OUTPUTS)) {
        return reg > SCM_REG_INPUT_SLOT_LAST;
    }
    return reg >= SCM_REG_INPUT_SLOT_BASE && reg <= SCM_REG_INPUT_SLOT_LAST;
}

// Returns the given channel of the first used slot on the indexed side, whatever the index
// register may hold; 0 means that no slot is used.
uint32_t scmFindMirRegInIndexRange_exc(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst, uint32_t channel) {
    uint32_t slots = 0;
    uint32_t base = 0;
    const INPUT_MAPPING_EXC& map = indexedMap(pInfo, pInst, &slots, &base);
    for (uint32_t slot = 0; slot < slots; ++slot) {
        if (scmIoSlotHas(&map, slot, SCM_IO_USED)) {
            return base + scmRegNo(slot, channel);
        }
    }
    return 0;
}

// The result points into the program's own table, so it is valid only as long as that table. Null
// means an unknown key or no table.
XSHARP_INFO_EXC* scmGetXSharpInfo_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t key) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    for (uint32_t i = 0; pProgram->xSharp != nullptr && i < pProgram->xSharpCount; ++i) {
        if (pProgram->xSharp[i].key == key) {
            return &pProgram->xSharp[i];
        }
    }
    return nullptr;
}

// A 0 does not imply several definitions: it also covers none at all and a missing definition
// list.
int scmIfCurRegOnlyOneDef_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg) {
    const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    if (pDefs == nullptr || pDefs->definitions == nullptr) {
        return 0;
    }
    // Array registers all hash to bucket 0, the bucket of their array's base number.
    const uint32_t bucket = scmIsXSharpReg(reg) ? 0 : reg & (SCM_DEF_BUCKETS - 1);
    uint32_t matches = 0;
    uint32_t steps = 0;
    // An index at or beyond count ends the chain, and the step counter bounds the walk even if the
    // links form a cycle.
    for (uint32_t d = pDefs->buckets[bucket]; d < pDefs->count && steps++ < pDefs->count;
         d = pDefs->definitions[d].nextInBucket) {
        matches += definitionMatches(pDefs->definitions[d], reg) ? 1 : 0;
    }
    return matches == 1 ? 1 : 0;
}

// Searches from pFirst up to but not including pEnd; a null pEnd searches to the end of the list.
// Predicated writes count too, so a hit does not prove that the write takes place.
int scmCheckDefExistInMir(MIR_INST_EXC* pFirst, MIR_INST_EXC* pEnd, uint32_t reg, uint32_t kind) {
    for (const MIR_INST_EXC* p = pFirst; p != nullptr && p != pEnd; p = p->nextInst) {
        if ((p->opcodeWord & EU_ATTR_DST) && p->dst.regKind == kind && writesRegister(p, reg)) {
            return 1;
        }
    }
    return 0;
}

int scmMirCheckInternalDependency_exc(SCM_COMPILERINFO_EXC*, const INSTR_DESCRIPTOR* pInst, uint32_t destination) {
    const VSDESTINATION_tag& dst = pInst->dst[destination & 1];
    if (dst.regType != SCM_HIR_TEMP) {
        return 0;
    }
    const uint32_t mask = dst.writeMask;
    for (uint32_t s = 0; s < SCM_HIR_SRC_COUNT; ++s) {
        const VSSOURCE_tag& src = pInst->src[s];
        if (!(pInst->instFlags & scmHirHasSrc(s)) || src.regType != SCM_HIR_TEMP || src.regNum != dst.regNum) {
            continue;
        }
        // The expansion writes the channels in order: a channel read into a later written
        // one would be read after its own write.
        for (uint32_t j = 1; j < 4; ++j) {
            const uint32_t i = src.swizzle[j] & 3;
            // Writing r0.xy from r0.yx conflicts: position 1 reads channel 0, already overwritten.
            // Reading a later channel is harmless, as is reading one outside the write mask, which
            // keeps its old value.
            if (i < j && (mask >> i & 1) && (mask >> j & 1)) {
                return 1;
            }
        }
    }
    return 0;
}

// Expects an immediate source, whose regNo holds the value's bits.
int scmIsShortImmValueExceedRange_exc(const MIR_INST_EXC* pInst, uint32_t source) {
    const uint32_t value = pInst->src[source].regNo;
    for (const ShortImmediate& row : kShortImmediates) {
        if (row.opcodeWord == pInst->opcodeWord) {
            const uint32_t bits = scmMirFlag(pInst, SCM_MIRF_SIGNED) ? row.signedBits : row.unsignedBits;
            // With width 9, 511 fits and 512 does not. Negative values are reported as exceeding,
            // because their high bits are set.
            return (value >> bits) != 0 ? 1 : 0;
        }
    }
    // An opcode without a row is taken to have no room for an immediate, so only 0 fits.
    return value != 0 ? 1 : 0;
}
