#include "compiler/optimize/scm_ssa_optimize_exc.h"

#include <bit>
#include <cstring>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/routines.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/constant_folding.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/ssa_construction.h"
#include "compiler/optimize/branch_unfolding.h"
#include "compiler/optimize/lattice_value_propagation.h"
#include "compiler/optimize/sparse_conditional_constant_propagation.h"

namespace {

constexpr uint32_t kNegate = 1, kAbsolute = 2, kNegatedAbsolute = 3;
constexpr uint32_t kSignBit = 0x80000000;
constexpr uint32_t kSaturate = 0x01, kBiasAndScale = 0x10;

float asFloat(uint32_t bits) { return std::bit_cast<float>(bits); }
uint32_t asBits(float value) { return std::bit_cast<uint32_t>(value); }

uint32_t laneBits(const V4_tag& v, uint32_t lane) { return asBits(v.e[lane]); }
void setLaneBits(V4_tag* pV, uint32_t lane, uint32_t bits) { pV->e[lane] = asFloat(bits); }

// Two's complement: |v| as (v xor s) - s with s the sign mask, so the most negative value
// stays itself.
uint32_t integerModified(uint32_t v, uint32_t modifier) {
    const uint32_t s = static_cast<uint32_t>(static_cast<int32_t>(v) >> 31);
    switch (modifier) {
    case kNegate: return 0u - v;
    case kAbsolute: return (v ^ s) - s;
    case kNegatedAbsolute: return s - (v ^ s);
    default: return v;
    }
}

// The EU flips the sign bit unless the value already has the wanted side: so the absolute
// value of +0.0 is -0.0 and a NaN's sign is flipped either way.
uint32_t floatModified(uint32_t v, uint32_t modifier) {
    switch (modifier) {
    case kNegate: return v ^ kSignBit;
    case kAbsolute: return asFloat(v) > 0 ? v : v ^ kSignBit;
    case kNegatedAbsolute: return asFloat(v) < 0 ? v : v ^ kSignBit;
    default: return v;
    }
}

float scaleFactor(uint32_t scale) {
    switch (scale) {
    case 1: return 2.0f;
    case 2: return 4.0f;
    case 3: return 8.0f;
    case 12: return 0.0625f;
    case 13: return 0.125f;
    case 14: return 0.25f;
    case 15: return 0.5f;
    default: return 1.0f;
    }
}

// NaN, -0.0 and everything not above 0 become +0.0.
uint32_t saturated(uint32_t bits) {
    const float f = asFloat(bits);
    return !(f > 0.0f) ? 0 : f >= 1.0f ? asBits(1.0f) : bits;
}

uint32_t biasedAndScaled(uint32_t bits) {
    const float biased = asFloat(bits) - 0.5f;
    return asBits(biased * 2.0f);
}

constexpr uint32_t kAttrInteger = 0x4000000;
constexpr uint32_t kTrue = 0xFFFFFFFF;
constexpr uint32_t kConversionControl = 0x47c0;
// The integer multiply-add that only the SSA evaluation of accumulating operations names.
constexpr uint32_t kIntegerMultiplyAdd = 0x84078000;

struct Lanes {
    uint32_t v[4];
};

Lanes lanesOf(const V4_tag& value) { return {{laneBits(value, 0), laneBits(value, 1), laneBits(value, 2), laneBits(value, 3)}}; }

void store(V4_tag* pValue, const Lanes& lanes) {
    for (uint32_t i = 0; i < 4; ++i) {
        setLaneBits(pValue, i, lanes.v[i]);
    }
}

bool flushesSources(uint32_t word) {
    if (word & kAttrInteger) {
        return false;
    }
    switch (word) {
    case EU_FLTFX:
    case EU_FXTFL:
    case EU_MOVIMM:
    case EU_FMOV:
    case EU_MOV:
    case EU_REPL: return false;
    default: return true;
    }
}

// Compare codes 1 to 6; any other code has no result.
template <typename T>
bool compared(uint32_t code, T a, T b, bool* pHolds) {
    switch (code) {
    case 1: *pHolds = a > b; return true;
    case 2: *pHolds = a == b; return true;
    case 3: *pHolds = a >= b; return true;
    case 4: *pHolds = a < b; return true;
    case 5: *pHolds = a != b; return true;
    case 6: *pHolds = a <= b; return true;
    default: return false;
    }
}

// Ordered float compares: with a NaN on either side only "not equal" holds.
bool floatCompared(uint32_t code, uint32_t a, uint32_t b, bool* pHolds) {
    const float fa = asFloat(a), fb = asFloat(b);
    if (fa != fa || fb != fb) {
        *pHolds = code == 5;
        return code >= 1 && code <= 6;
    }
    return compared(code, fa, fb, pHolds);
}

// One lane of the float and move operations; false when the word has no float result.
bool floatLane(uint32_t word, uint32_t a, uint32_t b, uint32_t c, uint32_t* pResult) {
    const float fa = asFloat(a), fb = asFloat(b), fc = asFloat(c);
    switch (word) {
    case EU_FMOV:
    case EU_MOV:
    case EU_MOVIMM: *pResult = a; return true;
    case EU_FRC: *pResult = asBits(fa - scmRoundToNI_exc(fa)); return true;
    case EU_ROUND_NE: *pResult = asBits(scmRoundToNE_exc(fa)); return true;
    case EU_ROUND_Z: *pResult = asBits(scmRoundToZ_exc(fa)); return true;
    case EU_ROUND_PI: *pResult = asBits(scmRoundToPI_exc(fa)); return true;
    case EU_ROUND_NI: *pResult = asBits(scmRoundToNI_exc(fa)); return true;
    case EU_RCP: *pResult = asBits(1.0f / fa); return true;
    case EU_RSQ: *pResult = asBits(1.0f / asFloat(scmCpuRsq_exc(a))); return true;
    case EU_LOG: *pResult = scmCpuLog_exc(a); return true;
    case EU_EXP: *pResult = scmCpuExp_exc(a); return true;
    case EU_FMAD: {
        // The product is rounded before the add: two statements, never one fused step.
        const float product = fa * fb;
        *pResult = asBits(product + fc);
        return true;
    }
    case EU_FMAD2: {
        const float product = fa * fb;
        const float half = product * 0.5f;
        *pResult = asBits(half + fc);
        return true;
    }
    case EU_FADD: *pResult = asBits(fa + fb); return true;
    case EU_FMUL: *pResult = asBits(fa * fb); return true;
    case EU_CLAMP: {
        const uint32_t t = 0.0f < fa ? a : 0;
        *pResult = asFloat(t) < fb ? t : b;
        return true;
    }
    case EU_MAX: *pResult = fa > fb ? a : b; return true;
    case EU_MIN: *pResult = fa < fb ? a : b; return true;
    default: return false;
    }
}

// One lane of the two-source integer operations; false when the word has none.
bool integerLane(uint32_t word, bool isSigned, int32_t shift, uint32_t a, uint32_t b, uint32_t* pResult) {
    const auto sa = static_cast<int32_t>(a), sb = static_cast<int32_t>(b);
    const uint32_t a1 = scmShiftedSourceZero(word, shift, a);
    const auto s1 = static_cast<int32_t>(a1);
    switch (word) {
    case EU_IMUL24:
    case EU_IMUL24I: *pResult = a * b; return true;
    case EU_IMUL16:
    case EU_IMUL16I:
        *pResult = isSigned ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(a & 0xFFFF)) *
                                                    static_cast<int32_t>(static_cast<int16_t>(b & 0xFFFF)))
                            : (a & 0xFFFF) * (b & 0xFFFF);
        return true;
    case EU_SHL:
    case EU_SHLI: *pResult = a << (b & 31); return true;
    case EU_SHR:
    case EU_SHRI: *pResult = isSigned ? static_cast<uint32_t>(sa >> (b & 31)) : a >> (b & 31); return true;
    // Source 0 of the comparisons is shiftable too: they compare the shifted value.
    case EU_IMAX:
    case EU_IMAXI: *pResult = isSigned ? static_cast<uint32_t>(s1 > sb ? s1 : sb) : (a1 > b ? a1 : b); return true;
    case EU_IMIN:
    case EU_IMINI: *pResult = isSigned ? static_cast<uint32_t>(s1 < sb ? s1 : sb) : (a1 < b ? a1 : b); return true;
    case EU_ICLAMP:
    case EU_ICLAMPI: {
        const int32_t low = s1 > 0 ? s1 : 0;
        *pResult = isSigned ? static_cast<uint32_t>(low < sb ? low : sb) : (a1 < b ? a1 : b);
        return true;
    }
    case EU_NOR:
    case EU_NORI: *pResult = ~(a1 | b); return true;
    case EU_AND:
    case EU_ANDI: *pResult = a1 & b; return true;
    case EU_OR:
    case EU_ORI: *pResult = a1 | b; return true;
    case EU_XOR:
    case EU_XORI: *pResult = a1 ^ b; return true;
    case EU_IADD:
    case EU_IADDI: *pResult = a1 + b; return true;
    case EU_ISUB:
    case EU_ISUBI: *pResult = a1 - b; return true;
    default: return false;
    }
}

// The multiplies that work on lane x alone: x the low word of the 64-bit result, y its
// high word when signed, else 0; z and w stay. The multiply-add adds c.x, sign-extended
// when signed.
void wideMultiply(bool addsC, bool isSigned, const Lanes& a, const Lanes& b, const Lanes& c, Lanes* pResult) {
    const uint32_t addend = addsC ? c.v[0] : 0;
    if (isSigned) {
        const int64_t product = static_cast<int64_t>(static_cast<int32_t>(a.v[0])) * static_cast<int32_t>(b.v[0]);
        const uint64_t sum = static_cast<uint64_t>(product) + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(addend)));
        pResult->v[0] = static_cast<uint32_t>(sum);
        pResult->v[1] = static_cast<uint32_t>(sum >> 32);
    } else {
        pResult->v[0] = a.v[0] * b.v[0] + addend;
        pResult->v[1] = 0;
    }
}

bool isFloatCompare(uint32_t word) { return word == EU_FCMP || word == EU_B_REG || word == EU_BL_REG; }

bool isIntegerCompare(uint32_t word) {
    return word == EU_ICMP || word == EU_ICMPI || word == EU_IB || word == EU_IBL;
}

// The conversions give a result only with the control word 0x47c0 in lane x of b.
bool converted(uint32_t word, bool isSigned, const Lanes& a, const Lanes& b, Lanes* pResult) {
    if (b.v[0] != kConversionControl) {
        return false;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t x = a.v[i];
        if (word == EU_FLTFX) {
            pResult->v[i] = isSigned ? scmCpuFtoi_exc(asFloat(x)) : scmCpuFtou_exc(asFloat(x));
        } else {
            pResult->v[i] = asBits(isSigned ? static_cast<float>(static_cast<int32_t>(x)) : static_cast<float>(x));
        }
    }
    return true;
}

bool comparedLanes(uint32_t word, bool isSigned, uint32_t condCode, const Lanes& a, const Lanes& b, Lanes* pResult) {
    for (uint32_t i = 0; i < 4; ++i) {
        bool holds = false;
        const bool known = isFloatCompare(word) ? floatCompared(condCode, a.v[i], b.v[i], &holds)
                           : isSigned ? compared(condCode, static_cast<int32_t>(a.v[i]), static_cast<int32_t>(b.v[i]), &holds)
                                      : compared(condCode, a.v[i], b.v[i], &holds);
        if (!known) {
            return false;
        }
        pResult->v[i] = holds ? kTrue : 0;
    }
    return true;
}

// SEL: the same c.x, read as 32 bits, chooses a or b for every lane (-0.0 chooses a).
void selected(const Lanes& a, const Lanes& b, const Lanes& c, Lanes* pResult) {
    for (uint32_t i = 0; i < 4; ++i) {
        pResult->v[i] = c.v[0] != 0 ? a.v[i] : b.v[i];
    }
}

// DEALI: lane i takes the lane of a that bits 2i and 2i + 1 of b.x name.
void dealt(const Lanes& a, const Lanes& b, Lanes* pResult) {
    const uint32_t selectors = b.v[0] & 0xFF;
    for (uint32_t i = 0; i < 4; ++i) {
        pResult->v[i] = a.v[(selectors >> (2 * i)) & 3];
    }
}

bool laneByLane(uint32_t word, bool isSigned, int32_t shift, const Lanes& a, const Lanes& b, const Lanes& c, Lanes* pResult) {
    for (uint32_t i = 0; i < 4; ++i) {
        if (!floatLane(word, a.v[i], b.v[i], c.v[i], &pResult->v[i]) &&
            !integerLane(word, isSigned, shift, a.v[i], b.v[i], &pResult->v[i])) {
            return false;
        }
    }
    return true;
}

// The evaluator with what it wrote: false when the word lies outside its tables or its
// compare code or control word gives no result.
bool evaluate(uint32_t word, bool isSigned, uint32_t condCode, int32_t shift, V4_tag* pResult, V4_tag* pSources) {
    if (flushesSources(word)) {
        for (uint32_t s = 0; s < 3; ++s) {
            for (uint32_t i = 0; i < 4; ++i) {
                setLaneBits(&pSources[s], i, scmFlush_exc(laneBits(pSources[s], i)));
            }
        }
    }
    const Lanes a = lanesOf(pSources[0]), b = lanesOf(pSources[1]), c = lanesOf(pSources[2]);
    Lanes result = lanesOf(*pResult);
    bool written = true;
    if (word == EU_IMUL32 || word == kIntegerMultiplyAdd) {
        wideMultiply(word == kIntegerMultiplyAdd, isSigned, a, b, c, &result);
    } else if (word == EU_FLTFX || word == EU_FXTFL) {
        written = converted(word, isSigned, a, b, &result);
    } else if (word == EU_SEL) {
        selected(a, b, c, &result);
    } else if (word == EU_DEALI) {
        dealt(a, b, &result);
    } else if (isFloatCompare(word) || isIntegerCompare(word)) {
        written = comparedLanes(word, isSigned, condCode, a, b, &result);
    } else {
        written = laneByLane(word, isSigned, shift, a, b, c, &result);
    }
    if (written) {
        store(pResult, result);
    }
    return written;
}

// Source modifiers read FXTFL's sources as integers; destination modifiers read FLTFX's
// result as one.
bool sourcesAreIntegers(uint32_t word) { return (word & kAttrInteger) != 0 || word == EU_FXTFL; }
bool resultIsInteger(uint32_t word) { return (word & kAttrInteger) != 0 || word == EU_FLTFX; }

// A move that forwards a constant register unchanged: no modifier on either side that
// changes the value (saturate and bias-and-scale do), no scale, no indexed destination, no
// predicate, and no move between the link file and the others or into a predicate.
bool forwardsConstantRegister(const MIR_INST_EXC* pInst) {
    const MIR_SRC_REG& src = pInst->src[0];
    const MIR_DST_REG& dst = pInst->dst;
    const bool outsideLink = src.regKind != SCM_KIND_LINK && dst.regKind != SCM_KIND_LINK && src.modifier == 0;
    const bool move = (pInst->opcodeWord == EU_MOV && outsideLink &&
                       (dst.regKind != SCM_KIND_PREDICATE || src.regKind == SCM_KIND_PREDICATE)) ||
                      (pInst->opcodeWord == EU_FMOV && outsideLink && dst.shift == 0);
    return move && (dst.modifier == 0 || dst.modifier == 2) && !scmMirFlag(pInst, SCM_MIRF_INDEXED) &&
           !pInst->pred[3].present && src.regKind == SCM_KIND_CONSTANT;
}

// The float constant banks seen as the optimiser's constant table: 16 banks of 64 slots
// (register × 4 + channel). A slot is taken when the shader uses it or has a value for it;
// the optimiser marks slots it reserves without a value in the fourth mask pair.
constexpr uint32_t kBanks = SCM_CONST_FLOAT_BANKS;
constexpr uint32_t kSlotsPerBank = 4 * SCM_CONST_GROUP_REGS;

bool slotBit(const SCM_CONST_GROUP_EXC& bank, uint32_t pair, uint32_t slot) {
    return (bank.masks[pair + slot / 32] >> (slot % 32)) & 1;
}

void setSlotBit(SCM_CONST_GROUP_EXC& bank, uint32_t pair, uint32_t slot) { bank.masks[pair + slot / 32] |= 1u << (slot % 32); }

uint32_t& slotValue(SCM_SHADER_INFO_EXC* pInfo, uint32_t bank, uint32_t slot) {
    return pInfo->constDefaults[bank][slot / 4][slot % 4];
}

void makeConstantOperand(SCM_SHADER_INFO_EXC* pInfo, uint32_t bank, uint32_t slot, MIR_SRC_REG* pOut) {
    std::memset(pOut, 0, sizeof *pOut);
    pOut->regKind = SCM_KIND_CONSTANT;
    if (scmShaderMajor(pInfo->shaderVersion) <= 3) {
        pOut->regNo = (slot & 0x3F) | (bank << 14);
    }
}

bool findValueSlot(SCM_SHADER_INFO_EXC* pInfo, uint32_t value, MIR_SRC_REG* pOut) {
    for (uint32_t bank = 0; bank < kBanks; ++bank) {
        const SCM_CONST_GROUP_EXC& group = pInfo->constGroups[bank];
        if (group.masks[SCM_CONST_DEFINED] == 0 && group.masks[SCM_CONST_DEFINED + 1] == 0) {
            continue;
        }
        for (uint32_t slot = 0; slot < kSlotsPerBank; ++slot) {
            if (slotBit(group, SCM_CONST_DEFINED, slot) && slotValue(pInfo, bank, slot) == value) {
                makeConstantOperand(pInfo, bank, slot, pOut);
                return true;
            }
        }
    }
    return false;
}

bool allocateSlot(SCM_SHADER_INFO_EXC* pInfo, const V4_tag* pValue, MIR_SRC_REG* pOut) {
    for (uint32_t bank = 0; bank < kBanks; ++bank) {
        SCM_CONST_GROUP_EXC& group = pInfo->constGroups[bank];
        for (uint32_t slot = 0; slot < kSlotsPerBank; ++slot) {
            if (slotBit(group, SCM_CONST_USED, slot) || slotBit(group, SCM_CONST_DEFINED, slot)) {
                continue;
            }
            setSlotBit(group, SCM_CONST_USED, slot);
            setSlotBit(group, SCM_CONST_DEFINED, slot);
            if (pValue == nullptr) {
                setSlotBit(group, SCM_CONST_ZERO, slot);
            }
            slotValue(pInfo, bank, slot) = pValue != nullptr ? laneBits(*pValue, 0) : 0;
            makeConstantOperand(pInfo, bank, slot, pOut);
            return true;
        }
    }
    return false;
}

}  // namespace

uint32_t scmApplyConstSrcModifiersForChannel_exc(uint32_t value, uint32_t modifier, uint32_t isInteger) {
    return isInteger != 0 ? integerModified(value, modifier) : floatModified(value, modifier);
}

void scmApplyConstSrcModifiers_exc(V4_tag* pValue, uint32_t modifier, uint32_t isInteger) {
    for (uint32_t lane = 0; lane < 4; ++lane) {
        setLaneBits(pValue, lane, scmApplyConstSrcModifiersForChannel_exc(laneBits(*pValue, lane), modifier, isInteger));
    }
}

uint32_t scmGetDrawTimeConstModifiers_exc(uint32_t outer, uint32_t inner) {
    if (outer == 0) {
        return inner;
    }
    if (inner == 0 || outer != kNegate) {
        return outer;
    }
    switch (inner) {
    case kNegate: return 0;
    case kAbsolute: return kNegatedAbsolute;
    case kNegatedAbsolute: return kAbsolute;
    default: return kNegate;
    }
}

void scmApplyConstDstScales_exc(V4_tag* pValue, uint32_t scale) {
    const float factor = scaleFactor(scale);
    if (factor == 1.0f) {
        return;
    }
    for (uint32_t lane = 0; lane < 4; ++lane) {
        const float x = asFloat(laneBits(*pValue, lane));
        setLaneBits(pValue, lane, asBits(scale == 1 ? x + x : x * factor));
    }
}

void scmApplyConstDstModifiers_exc(V4_tag* pValue, uint32_t modifiers, uint32_t isInteger) {
    for (uint32_t lane = 0; lane < 4; ++lane) {
        uint32_t bits = laneBits(*pValue, lane);
        if ((modifiers & kSaturate) && isInteger == 0) {
            bits = saturated(bits);
        }
        if (modifiers & kBiasAndScale) {
            bits = biasedAndScaled(bits);
        }
        setLaneBits(pValue, lane, bits);
    }
}

void scmComputeResultConstant_exc(uint32_t opcodeWord, uint32_t isSigned, uint32_t condCode, int32_t shift,
                                  V4_tag* pResult, V4_tag* pSources) {
    evaluate(opcodeWord, isSigned != 0, condCode, shift, pResult, pSources);
}

int scmConstantFolding_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, MIR_SRC_REG* pOut, uint32_t makeOperand) {
    if (forwardsConstantRegister(pInst)) {
        *pOut = pInst->src[0];
        return 0;
    }
    const uint32_t word = pInst->opcodeWord;
    const uint32_t count = scmCountedSources(word);
    for (uint32_t s = 0; s < count; ++s) {
        if (pInst->src[s].regKind != SCM_KIND_IMMEDIATE) {
            return 1;
        }
    }
    // A source the count leaves out reads as its immediate when it is one (a MOVIMM's
    // value), else as 0.
    V4_tag sources[3] = {};
    for (uint32_t s = 0; s < 3; ++s) {
        const MIR_SRC_REG& src = pInst->src[s];
        if (src.regKind == SCM_KIND_IMMEDIATE) {
            const uint32_t value = scmApplyConstSrcModifiersForChannel_exc(src.regNo, src.modifier, sourcesAreIntegers(word));
            store(&sources[s], Lanes{{value, value, value, value}});
        }
    }
    V4_tag result{};
    if (!evaluate(word, scmMirFlag(pInst, SCM_MIRF_SIGNED), pInst->condCode, static_cast<int32_t>(pInst->immShift),
                  &result, sources)) {
        return 1;
    }
    scmApplyConstDstScales_exc(&result, pInst->dst.shift);
    scmApplyConstDstModifiers_exc(&result, pInst->dst.modifier, resultIsInteger(word));
    if (makeOperand != 0) {
        scmCreateOptConstSrc_exc(pInfo, &result, pOut);
    } else {
        for (uint32_t i = 0; i < 4; ++i) {
            pOut->laneValues[i] = laneBits(result, i);
        }
    }
    return 0;
}

void scmCreateOptConstSrc_exc(SCM_SHADER_INFO_EXC* pInfo, const V4_tag* pValue, MIR_SRC_REG* pOut) {
    if ((pValue != nullptr && findValueSlot(pInfo, laneBits(*pValue, 0), pOut)) || allocateSlot(pInfo, pValue, pOut)) {
        return;
    }
    // No slot is free: the value travels as an immediate.
    std::memset(pOut, 0, sizeof *pOut);
    pOut->regKind = SCM_KIND_IMMEDIATE;
    if (pValue != nullptr) {
        pOut->regNo = laneBits(*pValue, 0);
        pOut->laneValues[0] = pOut->regNo;
    }
}

namespace {

constexpr uint64_t kBranchUnfoldingBit = 1ull << 32;

// SCCP, and with unfolding on, unfolding and SCCP again until no block unfolds: the last
// answer of the unfolding (0 or 1), or a negative status.
int propagate(SCM_SHADER_INFO_EXC* pInfo) {
    for (;;) {
        const int status = scmSparseCondConstProp_exc(pInfo);
        if (status != SCM_STATUS_SUCCESS || (pInfo->passMask & kBranchUnfoldingBit) == 0) {
            return status;
        }
        const int unfolded = scmBranchUnfolding_exc(pInfo);
        if (unfolded != SCM_STATUS_SUCCESS) {
            return unfolded;
        }
    }
}

int rebuildFlow(SCM_SHADER_INFO_EXC* pInfo) {
    scmDestroyBasicBlockAndFlowGraphInfo_exc(pInfo);
    scmDestroyCallGraph_exc(pInfo);
    int status = SCM_STATUS_SUCCESS;
    for (uint32_t r = 0; r < pInfo->routineCount && status == SCM_STATUS_SUCCESS; ++r) {
        status = scmBuildBasicBlocks_exc(pInfo, r, 0);
        status = status == SCM_STATUS_SUCCESS ? scmBuildFlowGraph_exc(pInfo, r) : status;
    }
    return status;
}

}  // namespace

int scmSsaOptimize_exc(SCM_SHADER_INFO_EXC* pInfo) {
    int status = scmConvertToSsaGraph_exc(pInfo);
    if (status != SCM_STATUS_SUCCESS) {
        scmConvertFromSsaGraph_exc(pInfo);
        return status;
    }
    status = scmInitSccpOpt_exc(pInfo);
    status = status == SCM_STATUS_SUCCESS ? propagate(pInfo) : status;
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (status >= 0) {
        scmLatticeValuePropToSsaGraph_exc(pInfo);
        status = pProgram->mirPoolExhausted ? SCM_STATUS_OUT_OF_MEMORY : status;
    }
    // The phi functions hold lattice values: SCCP's records go first.
    scmDeinitSccpOpt_exc(pInfo);
    scmConvertFromSsaGraph_exc(pInfo);
    if (status >= 0 && (pProgram->progFlags & SCM_PROG_FLOW_CHANGED)) {
        const int rebuilt = rebuildFlow(pInfo);
        status = rebuilt != SCM_STATUS_SUCCESS ? rebuilt : status;
    }
    return status;
}
