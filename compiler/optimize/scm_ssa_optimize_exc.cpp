#include "compiler/optimize/scm_ssa_optimize_exc.h"

#include <bit>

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

int scmSsaOptimize_exc(SCM_SHADER_INFO_EXC*) { return 0; }
