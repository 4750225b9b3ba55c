#include "compiler/support/hir_evaluator.h"

#include <bit>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <utility>
#include <vector>

#include "compiler/ir/hir_records.h"
#include "compiler/support/texel_function.h"

namespace kqgtest {

namespace {

// Opcodes in the HIR numbering: D3D9 as they stand, D3D10 plus 128.
enum Opcode : uint32_t {
    kMov = 1, kAdd = 2, kSub = 3, kMad = 4, kMul = 5, kRcp = 6, kRsq9 = 7, kMin = 10, kMax = 11, kExp = 14, kLog = 15,
    kFrc = 19, kAbs = 35, kSetp = 94,
    kAdd10 = 128, kExp10 = 153, kFrc10 = 154, kFtoI = 155, kFtoU = 156, kLog10 = 175, kMad10 = 178, kMin10 = 179,
    kMax10 = 180, kMov10 = 182, kMul10 = 184, kRoundNe = 192, kRoundNi = 193, kRoundPi = 194, kRoundZ = 195,
    kRsq10 = 196, kRcp10 = 257,
    kPow9 = 32, kFlr = 103, kDiv10 = 142, kSqrt10 = 203, kPowExt = 642, kExpE = 643, kLogE = 644, kModExt = 646,
};

// D3D9 source modifiers as the HIR keeps them.
constexpr uint32_t kNegate = 1, kAbsolute = 11, kNegatedAbsolute = 12;
constexpr uint32_t kImmediate = 37, kPredicate = 19;

float f(uint32_t bits) { return std::bit_cast<float>(bits); }
uint32_t b(float value) { return std::bit_cast<uint32_t>(value); }

// The documented modifiers: -x, |x|, -|x| of the float.
uint32_t modified(uint32_t bits, uint32_t modifier) {
    switch (modifier) {
    case kNegate: return bits ^ 0x80000000;
    case kAbsolute: return bits & 0x7FFFFFFF;
    case kNegatedAbsolute: return bits | 0x80000000;
    default: return bits;
    }
}

// The Direct3D 9 pixel-shader source modifiers on the float x of a lane read with the
// selectors s from the register's lanes: bias x - 0.5, signed scaling 2x - 1, complement
// 1 - x, ×2, each also negated, and the divides by the z or w the selectors read (taken
// as x times the reciprocal, the precision the documentation allows); then the
// modifiers above. Inputs are flushed as arithmetic flushes them.
uint32_t dx9Modified(const Lanes& stored, const uint32_t* s, uint32_t lane, uint32_t modifier) {
    const uint32_t bits = stored[s[lane] & 3];
    const float x = f(flushDenormal(bits));
    const auto divided = [&](uint32_t by) { return b(x * (1.0f / f(flushDenormal(stored[s[by] & 3])))); };
    switch (modifier) {
    case 2: return b(x - 0.5f);
    case 3: return b(x - 0.5f) ^ 0x80000000;
    case 4: return b(2.0f * x - 1.0f);
    case 5: return b(2.0f * x - 1.0f) ^ 0x80000000;
    case 6: return b(1.0f - x);
    case 7: return b(2.0f * x);
    case 8: return b(2.0f * x) ^ 0x80000000;
    case 9: return divided(2);
    case 10: return divided(3);
    default: return modified(bits, modifier);
    }
}

// The integer lane an index slot's register holds, 0 for a register never written.
uint32_t indexValue(const INSTR_DESCRIPTOR& inst, uint32_t slot, const HirRegisters& registers) {
    const VSSOURCE_tag& index = inst.src[slot];
    const auto found = registers.find({index.regType, index.regNum});
    return found == registers.end() ? 0 : found->second[index.swizzle[0] & 3];
}

}  // namespace

uint32_t hirSourceRegister(const INSTR_DESCRIPTOR& inst, uint32_t s, const HirRegisters& registers) {
    const VSSOURCE_tag& src = inst.src[s];
    uint32_t reg = src.regNum;
    if (src.addrFlags & SCM_SRC_REL_FIRST) {
        reg += kHirOuterStride * indexValue(inst, scmHirFirstIndexSlot(s), registers);
    }
    // A relative register index: the D3D9 forms, and the D3D10 forms' last index.
    const bool last = (src.addrFlags & SCM_SRC_REL_COMPANION) || !(src.addrFlags & SCM_SRC_REL_FIRST);
    if ((src.addrFlags & SCM_SRC_REL_INDEX) && last) {
        reg += indexValue(inst, scmHirIndexSlot(s), registers);
    }
    return reg;
}

namespace {

uint32_t sourceRegister(const INSTR_DESCRIPTOR& inst, uint32_t s, const HirRegisters& registers) {
    return hirSourceRegister(inst, s, registers);
}

class Operands3 {
public:
    Operands3(const INSTR_DESCRIPTOR& inst, const HirRegisters& registers, uint32_t channel)
        : inst_(inst), registers_(registers), channel_(channel) {}

    // Source s's bits for the channel, modifier applied.
    uint32_t raw(uint32_t s) const {
        const VSSOURCE_tag& src = inst_.src[s];
        Lanes stored = {};
        if (src.regType == kImmediate) {
            stored = {src.srcValue[0], src.srcValue[1], src.srcValue[2], src.srcValue[3]};
        } else {
            const auto found = registers_.find({src.regType, sourceRegister(inst_, s, registers_)});
            stored = found == registers_.end() ? Lanes{} : found->second;
        }
        return dx9Modified(stored, src.swizzle, channel_, src.srcModifier);
    }
    // As a float input of arithmetic: flushed.
    float in(uint32_t s) const { return f(flushDenormal(raw(s))); }

private:
    const INSTR_DESCRIPTOR& inst_;
    const HirRegisters& registers_;
    uint32_t channel_;
};

uint32_t arithmetic(float value) { return flushDenormal(b(value)); }

uint32_t floatToSigned(float value) {
    if (std::isnan(value)) {
        return 0;
    }
    const double t = std::trunc(static_cast<double>(value));
    if (t >= 2147483647.0) {
        return 0x7FFFFFFF;
    }
    return t <= -2147483648.0 ? 0x80000000 : static_cast<uint32_t>(static_cast<int32_t>(t));
}

uint32_t floatToUnsigned(float value) {
    if (std::isnan(value) || value <= 0) {
        return 0;
    }
    const double t = std::trunc(static_cast<double>(value));
    return t >= 4294967295.0 ? 0xFFFFFFFF : static_cast<uint32_t>(t);
}

float reciprocalSquareRoot(float value) { return 1.0f / std::sqrt(value); }

// One channel's result; false for an opcode not known here.
bool channelResult(uint32_t opcode, uint32_t compareKind, const Operands3& s, uint32_t* pResult) {
    volatile float product = 0;  // mad is a multiply, rounded, then an add
    switch (opcode) {
    case kMov:
    case kMov10: *pResult = s.raw(0); return true;
    case kAdd:
    case kAdd10: *pResult = arithmetic(s.in(0) + s.in(1)); return true;
    case kSub: *pResult = arithmetic(s.in(0) - s.in(1)); return true;
    case kMad:
    case kMad10:
        product = s.in(0) * s.in(1);
        *pResult = arithmetic(product + s.in(2));
        return true;
    case kMul:
    case kMul10: *pResult = arithmetic(s.in(0) * s.in(1)); return true;
    case kRcp:
    case kRcp10: *pResult = arithmetic(1.0f / s.in(0)); return true;
    case kRsq10: *pResult = arithmetic(reciprocalSquareRoot(s.in(0))); return true;
    case kRsq9: *pResult = arithmetic(reciprocalSquareRoot(std::fabs(s.in(0)))); return true;
    case kMin:
    case kMin10: *pResult = b(std::fmin(s.in(0), s.in(1))); return true;
    case kMax:
    case kMax10: *pResult = b(std::fmax(s.in(0), s.in(1))); return true;
    case kExp:
    case kExp10: *pResult = arithmetic(std::exp2(s.in(0))); return true;
    case kLog: *pResult = arithmetic(std::log2(std::fabs(s.in(0)))); return true;
    case kLog10: *pResult = arithmetic(std::log2(s.in(0))); return true;
    case kFrc:
    case kFrc10: *pResult = arithmetic(s.in(0) - std::floor(s.in(0))); return true;
    case kAbs: *pResult = b(std::fabs(f(s.raw(0)))); return true;
    case kSetp: *pResult = referenceCompare(compareKind, Operands::Float, s.raw(0), s.raw(1)) ? 1 : 0; return true;
    case kFtoI: *pResult = floatToSigned(s.in(0)); return true;
    case kFtoU: *pResult = floatToUnsigned(s.in(0)); return true;
    case kRoundNe: *pResult = b(std::nearbyint(s.in(0))); return true;
    case kRoundNi: *pResult = b(std::floor(s.in(0))); return true;
    case kRoundPi: *pResult = b(std::ceil(s.in(0))); return true;
    case kRoundZ: *pResult = b(std::trunc(s.in(0))); return true;
    case kSqrt10: *pResult = arithmetic(std::sqrt(s.in(0))); return true;
    case kDiv10: *pResult = arithmetic(s.in(0) / s.in(1)); return true;
    case kFlr: *pResult = arithmetic(std::floor(s.in(0))); return true;
    case kModExt: *pResult = arithmetic(s.in(0) - s.in(1) * std::floor(s.in(0) / s.in(1))); return true;
    case kExpE: *pResult = arithmetic(std::exp(s.in(0))); return true;
    case kLogE: *pResult = arithmetic(std::log(s.in(0))); return true;
    case kPow9: *pResult = arithmetic(std::pow(std::fabs(s.in(0)), s.in(1))); return true;
    case kPowExt: *pResult = arithmetic(std::pow(s.in(0), s.in(1))); return true;
    default: return false;
    }
}

// A D3D9 predicated instruction writes a channel where its predicate component holds.
bool channelEnabled(const INSTR_DESCRIPTOR& inst, const HirRegisters& registers, uint32_t channel) {
    if (!(inst.pred.flags & SCM_PRED_PRESENT)) {
        return true;
    }
    const auto found = registers.find({kPredicate, inst.pred.regNum});
    const uint32_t component = (inst.pred.swizzle >> (2 * channel)) & 3;
    const bool holds = found != registers.end() && found->second[component] != 0;
    return holds != ((inst.pred.flags & SCM_PRED_NEGATED) != 0);
}

// Saturation of a float result to [0, 1].
uint32_t saturated(uint32_t bits) {
    const float value = f(bits);
    return !(value > 0) ? 0 : value >= 1.0f ? b(1.0f) : bits;
}

bool savesFloat(uint32_t opcode) { return opcode != kFtoI && opcode != kFtoU && opcode != kSetp; }

// The D3D9 result modifiers of a float result: the destination's shift (a signed 4-bit
// field: x2, x4, x8 from 1 to 3, d8, d4, d2 from 13 to 15) scales it, then saturation
// clamps it.
uint32_t withResultModifiers(const VSDESTINATION_tag& dst, uint32_t bits) {
    const int32_t shift = static_cast<int32_t>(dst.shiftScale << 28) >> 28;
    const uint32_t scaled = shift == 0 ? bits : arithmetic(std::ldexp(f(flushDenormal(bits)), shift));
    return (dst.dstModifier & 1) ? saturated(scaled) : scaled;
}
// D3D9's rcp, rsq, exp and log are scalar: every channel gets the result of the one
// component the source names, its replicate swizzle's (the documentation has x taken when
// a vertex shader 1.x gives none).
bool isScalarDx9(uint32_t opcode) { return opcode == kRcp || opcode == kRsq9 || opcode == kExp || opcode == kLog; }

}  // namespace

uint32_t flushDenormal(uint32_t bits) { return (bits & 0x7F800000) == 0 ? bits & 0x80000000 : bits; }

bool sameFloat(uint32_t a, uint32_t b) {
    const uint32_t fa = flushDenormal(a), fb = flushDenormal(b);
    const bool bothNan = std::isnan(f(fa)) && std::isnan(f(fb));
    const bool bothZero = (fa & 0x7FFFFFFF) == 0 && (fb & 0x7FFFFFFF) == 0;
    return fa == fb || bothNan || bothZero;
}

bool evaluateHir(const INSTR_DESCRIPTOR& inst, uint32_t, const HirRegisters& registers, Lanes* pOut) {
    for (uint32_t c = 0; c < 4; ++c) {
        if (!((inst.dst[0].writeMask >> c) & 1) || !channelEnabled(inst, registers, c)) {
            continue;
        }
        uint32_t result = 0;
        const uint32_t read = isScalarDx9(inst.opcode) ? 0 : c;
        if (!channelResult(inst.opcode, inst.controls, Operands3(inst, registers, read), &result)) {
            return false;
        }
        (*pOut)[c] = savesFloat(inst.opcode) ? withResultModifiers(inst.dst[0], result) : result;
    }
    return true;
}

uint32_t referenceSelect(uint32_t condition, uint32_t a, uint32_t b) { return condition != 0 ? a : b; }

bool referenceCompare(uint32_t kind, Operands operands, uint32_t a, uint32_t b) {
    auto holds = [kind](auto x, auto y, bool unordered) {
        switch (kind) {
        case 1: return !unordered && x > y;
        case 2: return !unordered && x == y;
        case 3: return !unordered && x >= y;
        case 4: return !unordered && x < y;
        case 5: return unordered || x != y;
        case 6: return !unordered && x <= y;
        default: return false;
        }
    };
    switch (operands) {
    case Operands::SignedInteger: return holds(static_cast<int32_t>(a), static_cast<int32_t>(b), false);
    case Operands::UnsignedInteger: return holds(a, b, false);
    default: {
        const float x = f(flushDenormal(a)), y = f(flushDenormal(b));
        return holds(x, y, std::isnan(x) || std::isnan(y));
    }
    }
}

}  // namespace kqgtest

namespace kqgtest {

namespace {

// The opcodes of the instructions evaluated as a whole.
enum WholeOpcode : uint32_t {
    kSlt = 12, kSge = 13, kLrp = 18, kM4x4 = 20, kM4x3 = 21, kM3x4 = 22, kM3x3 = 23, kM3x2 = 24, kSgn = 34,
    kNrm = 36, kCnd = 80, kCmp = 88, kDp2Add = 90, kDph = 102, kDp3 = 8, kDp4 = 9,
    kAnd10 = 129, kDp2 = 143, kDp3_10 = 144, kDp4_10 = 145, kEq = 152, kGe = 157, kIadd = 158, kIeq = 160,
    kIge = 161, kIlt = 162, kImad = 163, kImax = 164, kImin = 165, kImul = 166, kIne = 167, kIneg = 168,
    kIshl = 169, kIshr = 170, kLt = 177, kMovc = 183, kNe = 185, kNot = 187, kOr = 188,
    kUge = 208, kUlt = 207, kUmul = 209, kUmad = 210, kUmax = 211, kUmin = 212, kUshr = 213, kXor = 215,
    kUaddc = 260, kUsubb = 261, kSwapc = 270, kSign = 645, kStep = 648, kAny = 654, kAll = 655,
    kExpp = 78, kLogp = 79, kUdiv = 206, kMsad = 341, kIdiv = 675,
    kDst = 17, kCrs = 33, kBem = 89, kSwz = 104, kMix = 647, kSStep = 649, kTexcoord = 64, kTexdp3 = 85,
    kMova = 46, kTexdepth = 87, kItof = 171, kUtof = 214, kF32tof16 = 258, kF16tof32 = 259, kCountbits = 262, kFirstbitHi = 263,
    kFirstbitLo = 264, kFirstbitShi = 265, kUbfe = 266, kIbfe = 267, kBfi = 268, kSincos9 = 37, kSincos10 = 205,
};

// The texture reads: D3D9 tex/texld, texbem, texbeml, the texture-address instructions of
// pixel shaders 1.x, texldd, texldl; D3D10 ld, ld_ms, sample,
// sample_c, sample_c_lz, sample_l, sample_d, sample_b, ld_raw, ld_structured.
enum SampleOpcode : uint32_t {
    kTex = 66, kTexbem = 67, kTexbeml = 68, kTexreg2ar = 69, kTexreg2gb = 70, kTexm3x2pad = 71, kTexm3x2tex = 72,
    kTexm3x3pad = 73, kTexm3x3tex = 74, kTexm3x3spec = 76, kTexm3x3 = 86, kTexm3x3vspec = 77, kTexreg2rgb = 82, kTexdp3tex = 83,
    kTexldd = 93, kTexldl = 95,
    kLd = 173, kLdMs = 174, kSample = 197, kSampleC = 198, kSampleCLz = 199, kSampleL = 200, kSampleD = 201, kSampleB = 202,
    kResourceLdRaw = 293, kResourceLdStructured = 295,
};

// The resource queries, and their return types: resinfo's float, rcpFloat and uint,
// sampleinfo's uint.
enum QueryOpcode : uint32_t { kResinfo = 189, kSamplepos = 238, kSampleinfo = 239, kBufinfo = 249 };
constexpr uint32_t kReturnRcpFloat = 1, kReturnUint = 2, kSampleinfoUint = 1;

// texld's specific control: projected, biased.
constexpr uint32_t kProjected = 1, kBiased = 2;
constexpr uint32_t kVertexShader = 0xFFFE, kPixelShader = 0xFFFF, kPs14Version = 0xFFFF0104, kFirstSm3Version = 0x0300;

// Pixel shaders 1.0 to 1.3 name a texture-coordinate set by their texture register's number;
// the set is register type 39.
constexpr uint32_t kLastTextureStageVersion = 0xFFFF0103, kTexCoordInput = 39;

// bem's 2 x 2 matrix (m00, m01, m10, m11): the constant register 226 + its destination's number;
// texbeml's luminance scale and offset (x, y): the constant register 234 + its stage.
constexpr uint32_t kBumpMatrixBase = 226, kBumpLuminanceBase = 234;

constexpr uint32_t kAllOnes = 0xFFFFFFFF;

// The last version word whose expp and logp give the four-part results of vertex shaders
// 1.x; later ones give the exponential or logarithm in every channel.
constexpr uint32_t kLastPartialPrecisionVersion = 0xFFFE01FF;

// ubfe and ibfe: the field of `width` bits at bit `offset` (both taken modulo 32) moved
// down to bit 0, zero- or sign-extended; a field reaching past bit 31 ends there, and a
// width of 0 gives 0.
uint32_t bitFieldExtract(uint32_t width, uint32_t offset, uint32_t value, bool signedForm) {
    width &= 31;
    offset &= 31;
    if (width == 0) {
        return 0;
    }
    const bool inside = width + offset < 32;
    const uint32_t topAligned = inside ? value << (32 - width - offset) : value;
    const uint32_t shift = inside ? 32 - width : offset;
    return signedForm ? static_cast<uint32_t>(static_cast<int32_t>(topAligned) >> shift) : topAligned >> shift;
}

// bfi: the low `width` bits of `insert` put at bit `offset` of `base` (both modulo 32).
uint32_t bitFieldInsert(uint32_t width, uint32_t offset, uint32_t insert, uint32_t base) {
    const uint32_t mask = ((1u << (width & 31)) - 1) << (offset & 31);
    return ((insert << (offset & 31)) & mask) | (base & ~mask);
}

// firstbit_hi: the first set bit counted from bit 31 down; firstbit_lo: from bit 0 up;
// firstbit_shi: from bit 31 down, the first bit that differs from the sign. All ones when
// there is none.
uint32_t firstBit(uint32_t opcode, uint32_t value) {
    const uint32_t v = opcode == kFirstbitShi && (value >> 31) != 0 ? ~value : value;
    if (v == 0) {
        return kAllOnes;
    }
    return static_cast<uint32_t>(opcode == kFirstbitLo ? std::countr_zero(v) : std::countl_zero(v));
}

// f32tof16: the float (flushed when denormal) as a half-precision number in the low 16
// bits, rounded to the nearest, ties to even: magnitudes from 65520 up become infinities,
// those below the half's normal range its denormals, NaNs a quiet NaN.
uint32_t toHalf(uint32_t bits) {
    const uint32_t x = flushDenormal(bits), sign = (x >> 16) & 0x8000, magnitude = x & 0x7FFFFFFF;
    constexpr uint32_t kInfinity = 0x7F800000, kHalfOverflow = 0x477FF000, kHalfNormalLow = 0x38800000;
    if (magnitude > kInfinity) {
        return sign | 0x7E00;
    }
    if (magnitude >= kHalfOverflow) {
        return sign | 0x7C00;
    }
    if (magnitude < kHalfNormalLow) {  // in units of the half's smallest denormal, 2^-24
        return sign | static_cast<uint32_t>(std::nearbyint(std::ldexp(f(magnitude), 24)));
    }
    // Rebias the exponent (127 to 15) and round the 13 mantissa bits dropped; a carry
    // moves on into the exponent.
    const uint32_t truncated = (magnitude >> 13) - ((127 - 15) << 10), dropped = magnitude & 0x1FFF;
    const bool up = dropped > 0x1000 || (dropped == 0x1000 && (truncated & 1) != 0);
    return sign | (truncated + (up ? 1 : 0));
}

// f16tof32: the half-precision number in the low 16 bits, exactly (its denormals too).
uint32_t fromHalf(uint32_t bits) {
    const uint32_t sign = (bits & 0x8000) << 16, exponent = (bits >> 10) & 31, mantissa = bits & 0x3FF;
    if (exponent == 31) {
        return sign | 0x7F800000 | mantissa << 13;
    }
    if (exponent == 0) {
        return sign | b(std::ldexp(static_cast<float>(mantissa), -24));
    }
    return sign | (exponent + 127 - 15) << 23 | mantissa << 13;
}

// The integer a move into the address register leaves: vertex shaders 1.x round down
// (mov a0), later ones to the nearest integer, halves up (mova).
uint32_t addressInteger(uint32_t bits, uint32_t version) {
    const float x = f(flushDenormal(bits));
    return floatToSigned(((version >> 8) & 0xFF) < 2 ? std::floor(x) : std::floor(x + 0.5f));
}

// n / d and n mod d, unsigned; all ones for both when d is 0.
std::pair<uint32_t, uint32_t> unsignedDivision(uint32_t n, uint32_t d) {
    return d == 0 ? std::make_pair(kAllOnes, kAllOnes) : std::make_pair(n / d, n % d);
}

// Truncating signed division: quotient negative when the signs differ, remainder with the
// dividend's sign, computed on the magnitudes (0x80000000 / -1 wraps to 0x80000000); a zero
// divisor gives all-ones magnitudes with those signs.
std::pair<uint32_t, uint32_t> signedDivision(uint32_t a, uint32_t d) {
    const bool negativeA = (a >> 31) != 0, negativeD = (d >> 31) != 0;
    const uint32_t magnitudeA = negativeA ? 0u - a : a, magnitudeD = negativeD ? 0u - d : d;
    const auto [q, r] = unsignedDivision(magnitudeA, magnitudeD);
    return {negativeA != negativeD ? 0u - q : q, negativeA ? 0u - r : r};
}

// The accumulator plus |r - s| over the bytes whose reference byte r is not 0.
uint32_t maskedSad(uint32_t reference, uint32_t source, uint32_t accumulator) {
    for (uint32_t c = 0; c < 4; ++c) {
        const auto r = static_cast<int32_t>((reference >> (8 * c)) & 0xFF);
        const auto x = static_cast<int32_t>((source >> (8 * c)) & 0xFF);
        accumulator += r == 0 ? 0 : static_cast<uint32_t>(std::abs(r - x));
    }
    return accumulator;
}

// Source s, all four channels as its selectors read them: the documented float modifiers,
// or, for integer instructions, -x and |x| in two's complement.
Lanes sourceLanes(const INSTR_DESCRIPTOR& inst, uint32_t s, const HirRegisters& registers, bool integer,
                  uint32_t regOffset = 0) {
    const VSSOURCE_tag& src = inst.src[s];
    Lanes stored = {};
    if (src.regType == kImmediate) {
        stored = {src.srcValue[0], src.srcValue[1], src.srcValue[2], src.srcValue[3]};
    } else {
        const auto found = registers.find({src.regType, sourceRegister(inst, s, registers) + regOffset});
        stored = found == registers.end() ? Lanes{} : found->second;
    }
    Lanes out = {};
    for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t v = stored[src.swizzle[c] & 3];
        if (!integer) {
            out[c] = dx9Modified(stored, src.swizzle, c, src.srcModifier);
            continue;
        }
        const auto i = static_cast<int32_t>(v);
        const uint32_t magnitude = i < 0 ? 0u - v : v;
        switch (src.srcModifier) {
        case kNegate: out[c] = 0u - v; break;
        case kAbsolute: out[c] = magnitude; break;
        case kNegatedAbsolute: out[c] = 0u - magnitude; break;
        default: out[c] = v;
        }
    }
    return out;
}

float in(uint32_t bits) { return f(flushDenormal(bits)); }

// a * b + c with the product rounded first; denormal inputs and results flushed.
uint32_t multiplyAdd(uint32_t a, uint32_t b, uint32_t c) {
    volatile float product = in(a) * in(b);
    return arithmetic(product + in(c));
}

// The dot product over `count` components: the products summed in component order.
uint32_t dot(const Lanes& a, const Lanes& b, uint32_t count) {
    uint32_t sum = arithmetic(in(a[0]) * in(b[0]));
    for (uint32_t k = 1; k < count; ++k) {
        sum = multiplyAdd(a[k], b[k], sum);
    }
    return sum;
}

uint32_t integerResult(uint32_t opcode, uint32_t a, uint32_t b) {
    const auto sa = static_cast<int32_t>(a), sb = static_cast<int32_t>(b);
    switch (opcode) {
    case kIadd: return a + b;
    case kImin: return static_cast<uint32_t>(std::min(sa, sb));
    case kImax: return static_cast<uint32_t>(std::max(sa, sb));
    case kUmin: return std::min(a, b);
    case kUmax: return std::max(a, b);
    case kIshl: return a << (b & 31);
    case kIshr: return static_cast<uint32_t>(sa >> (b & 31));
    case kUshr: return a >> (b & 31);
    case kAnd10: return a & b;
    case kOr: return a | b;
    case kXor: return a ^ b;
    default: return 0;
    }
}

bool isIntegerBinary(uint32_t opcode) {
    switch (opcode) {
    case kIadd: case kImin: case kImax: case kUmin: case kUmax: case kIshl: case kIshr: case kUshr:
    case kAnd10: case kOr: case kXor: return true;
    default: return false;
    }
}

// The compare kind and operands of the D3D10 compares.
bool compareOf(uint32_t opcode, uint32_t* pKind, Operands* pOperands) {
    struct Compare {
        uint32_t opcode;
        uint32_t kind;
        Operands operands;
    };
    constexpr Compare kCompares[] = {
        {kEq, 2, Operands::Float},           {kNe, 5, Operands::Float},          {kLt, 4, Operands::Float},
        {kGe, 3, Operands::Float},           {kIeq, 2, Operands::SignedInteger}, {kIne, 5, Operands::SignedInteger},
        {kIlt, 4, Operands::SignedInteger},  {kIge, 3, Operands::SignedInteger}, {kUlt, 4, Operands::UnsignedInteger},
        {kUge, 3, Operands::UnsignedInteger},
    };
    for (const Compare& c : kCompares) {
        if (c.opcode == opcode) {
            *pKind = c.kind;
            *pOperands = c.operands;
            return true;
        }
    }
    return false;
}

uint32_t floatValue(bool holds) { return holds ? b(1.0f) : 0; }

class WholeInstruction {
public:
    WholeInstruction(const INSTR_DESCRIPTOR& inst, uint32_t version, HirRegisters* pRegisters,
                     const TextureModel& textures)
        : inst_(inst), version_(version), registers_(*pRegisters), textures_(textures) {
        out_[0] = current(0);
        out_[1] = current(1);
    }

    bool evaluate() {
        uint32_t kind = 0;
        Operands operands = Operands::Float;
        const uint32_t op = inst_.opcode;
        if (op == kMov && loadsAddressRegister()) {
            const Lanes a = src(0);
            return perChannel(0, [&](uint32_t j) { return floatToSigned(std::floor(in(a[j]))); });
        }
        if (compareOf(op, &kind, &operands)) {
            const bool integer = operands != Operands::Float;
            const Lanes a = src(0, integer), c = src(1, integer);
            return perChannel(0, [&](uint32_t j) { return referenceCompare(kind, operands, a[j], c[j]) ? kAllOnes : 0; });
        }
        if (op == kMov && (version_ >> 16) == kVertexShader && inst_.dst[0].regType == SCM_HIR_TEXTURE) {
            return addressMove();
        }
        if (isIntegerBinary(op)) {
            const Lanes a = src(0, true), c = src(1, true);
            return perChannel(0, [&](uint32_t j) { return integerResult(op, a[j], c[j]); });
        }
        switch (op) {
        case kIneg: return unaryInteger([](uint32_t a) { return 0u - a; });
        case kNot: return unaryInteger([](uint32_t a) { return ~a; });
        case kImul: return multiply(true);
        case kUmul: return multiply(false);
        case kImad:
        case kUmad: {
            const Lanes a = src(0, true), m = src(1, true), c = src(2, true);
            return perChannel(0, [&](uint32_t j) { return a[j] * m[j] + c[j]; });
        }
        case kUaddc:
        case kUsubb: return carry(op == kUaddc);
        case kMovc: {
            // The condition is tested as an integer; the values are moved, their modifiers
            // the float ones (a sign bit cleared, set or flipped), as the compiled move has
            // them.
            const Lanes c = src(0, true), x = src(1), y = src(2);
            return perChannel(0, [&](uint32_t j) { return referenceSelect(c[j], x[j], y[j]); });
        }
        case kSwapc: {
            const Lanes c = src(0, true), x = src(1, true), y = src(2, true);
            perChannel(0, [&](uint32_t j) { return c[j] != 0 ? y[j] : x[j]; });
            return perChannel(1, [&](uint32_t j) { return c[j] != 0 ? x[j] : y[j]; });
        }
        case kLrp: {
            const Lanes s = src(0), x = src(1), y = src(2);
            return modifiedResult([&](uint32_t j) {
                return multiplyAdd(s[j], arithmetic(in(x[j]) - in(y[j])), y[j]);
            });
        }
        case kDp2: return dotProduct(2);
        case kDp3:
        case kDp3_10: return dotProduct(3);
        case kDp4:
        case kDp4_10: return dotProduct(4);
        case kDp2Add: {
            const Lanes x = src(0), y = src(1), c = src(2);
            const uint32_t sum = arithmetic(f(dot(x, y, 2)) + in(c[0]));
            return modifiedResult([&](uint32_t) { return sum; });
        }
        case kDph: {
            const Lanes x = src(0), y = src(1);
            const uint32_t sum = arithmetic(f(dot(x, y, 3)) + in(y[3]));
            return modifiedResult([&](uint32_t) { return sum; });
        }
        case kM4x4: return matrix(4, 4);
        case kM4x3: return matrix(3, 4);
        case kM3x4: return matrix(4, 3);
        case kM3x3: return matrix(3, 3);
        case kM3x2: return matrix(2, 3);
        case kNrm: {
            const Lanes x = src(0);
            const float scale = 1.0f / std::sqrt(std::fabs(in(dot(x, x, 3))));
            return modifiedResult([&](uint32_t j) { return arithmetic(in(x[j]) * in(b(scale))); });
        }
        case kSge:
        case kSlt: {
            const Lanes x = src(0), y = src(1);
            const uint32_t k = op == kSge ? 3 : 4;
            return perChannel(0, [&](uint32_t j) { return floatValue(referenceCompare(k, Operands::Float, x[j], y[j])); });
        }
        case kStep: {
            const Lanes edge = src(0), x = src(1);
            return perChannel(0, [&](uint32_t j) { return floatValue(referenceCompare(6, Operands::Float, edge[j], x[j])); });
        }
        case kSign:
        case kSgn: {
            const Lanes x = src(0);
            return modifiedResult([&](uint32_t j) {
                const float v = in(x[j]);
                return v > 0 ? b(1.0f) : v < 0 ? b(-1.0f) : 0u;
            });
        }
        case kCmp:
        case kCnd: {
            const Lanes c = src(0), x = src(1), y = src(2);
            return modifiedResult([&](uint32_t j) {
                const bool holds = op == kCmp ? in(c[j]) >= 0.0f : in(c[j]) > 0.5f;
                return holds ? x[j] : y[j];
            });
        }
        case kUdiv:
        case kIdiv: return division(op == kIdiv);
        case kMsad: {
            const Lanes r = src(0, true), x = src(1, true), a = src(2, true);
            return perChannel(0, [&](uint32_t j) { return maskedSad(r[j], x[j], a[j]); });
        }
        case kExpp: return version_ <= kLastPartialPrecisionVersion ? partialExponential() : false;
        case kLogp: return version_ <= kLastPartialPrecisionVersion ? partialLogarithm() : false;
        case kCrs: {
            const Lanes x = src(0), y = src(1);
            return modifiedResult([&](uint32_t j) {
                const uint32_t k = (j + 1) % 3, l = (j + 2) % 3;
                return j == 3 ? out_[0][3] : difference(x[k], y[l], x[l], y[k]);
            });
        }
        case kDst: {
            const Lanes x = src(0), y = src(1);
            const Lanes result = {b(1.0f), arithmetic(in(x[1]) * in(y[1])), x[2], y[3]};
            return modifiedResult([&](uint32_t j) { return result[j]; });
        }
        case kMix: {
            const Lanes x = src(0), y = src(1), t = src(2);
            return modifiedResult([&](uint32_t j) {
                return arithmetic(in(x[j]) + in(arithmetic(in(arithmetic(in(y[j]) - in(x[j]))) * in(t[j]))));
            });
        }
        case kSStep: return smoothstep();
        case kTexcoord: return textureCoordinate();
        case kTexdp3: {
            const uint32_t sum = dot(texCoordSet(), src(0), 3);
            return modifiedResult([&](uint32_t) { return sum; });
        }
        case kSwz: return extendedSwizzle();
        case kTex:
        case kTexldl:
        case kTexldd: return textureLoad();
        case kTexbem:
        case kTexbeml: return bumpedTextureLoad();
        case kTexreg2ar: return registerTextureLoad({3, 0});
        case kTexreg2gb: return registerTextureLoad({1, 2});
        case kTexreg2rgb: return registerTextureLoad({0, 1, 2});
        case kTexdp3tex: return registerTextureLoad({}, dot(texCoordSet(), src(0), 3));
        case kTexm3x2pad:
        case kTexm3x3pad: {
            const uint32_t row = dot(texCoordSet(), src(0), 3);
            return perChannel(0, [&](uint32_t) { return row; });
        }
        case kTexm3x3: {
            const Lanes normal = matrixRows(3);
            return modifiedResult([&](uint32_t j) { return j < 3 ? normal[j] : b(1.0f); });
        }
        case kTexm3x2tex:
        case kTexm3x3tex:
        case kTexm3x3spec:
        case kTexm3x3vspec: return matrixTextureLoad();
        case kSample:
        case kSampleB:
        case kSampleL:
        case kSampleD:
        case kSampleC:
        case kSampleCLz: return resourceSample();
        case kLd:
        case kLdMs: return resourceLoad();
        case kResourceLdRaw:
        case kResourceLdStructured: return bufferLoad();
        case kResinfo: return resourceInfo();
        case kBufinfo: return bufferInfo();
        case kSampleinfo: return sampleInfo();
        case kSamplepos: return samplePosition();
        case kBem: return bumpEnvironment();
        case kTexdepth: return textureDepth();
        case kSincos9: {
            // D3D9: the cosine into x and the sine into y of the scalar source.
            const float angle = in(src(0)[0]);
            const Lanes result = {arithmetic(std::cos(angle)), arithmetic(std::sin(angle)), out_[0][2], out_[0][3]};
            return modifiedResult([&](uint32_t j) { return result[j]; });
        }
        case kSincos10: {
            // D3D10: the sines into destination 0, the cosines into destination 1.
            const Lanes x = src(0);
            perChannel(1, [&](uint32_t j) { return withResultModifiers(inst_.dst[0], arithmetic(std::cos(in(x[j])))); });
            return modifiedResult([&](uint32_t j) { return arithmetic(std::sin(in(x[j]))); });
        }
        case kMova: return addressMove();
        case kItof:
        case kUtof: {
            const Lanes x = src(0, true);
            return modifiedResult([&](uint32_t j) {
                return b(op == kItof ? static_cast<float>(static_cast<int32_t>(x[j])) : static_cast<float>(x[j]));
            });
        }
        case kF32tof16: {
            const Lanes x = src(0);
            return perChannel(0, [&](uint32_t j) { return toHalf(x[j]); });
        }
        case kF16tof32: return unaryInteger(fromHalf);
        case kCountbits: return unaryInteger([](uint32_t v) { return static_cast<uint32_t>(std::popcount(v)); });
        case kFirstbitHi:
        case kFirstbitLo:
        case kFirstbitShi: return unaryInteger([op](uint32_t v) { return firstBit(op, v); });
        case kUbfe:
        case kIbfe: {
            const Lanes width = src(0, true), offset = src(1, true), v = src(2, true);
            return perChannel(0, [&](uint32_t j) { return bitFieldExtract(width[j], offset[j], v[j], op == kIbfe); });
        }
        case kBfi: {
            const Lanes width = src(0, true), offset = src(1, true), insert = src(2, true), base = src(3, true);
            return perChannel(0, [&](uint32_t j) { return bitFieldInsert(width[j], offset[j], insert[j], base[j]); });
        }
        case kAny:
        case kAll: {
            const Lanes x = src(0, true);
            bool any = false, all = true;
            for (uint32_t v : x) {
                any = any || v == kAllOnes;
                all = all && v == kAllOnes;
            }
            const uint32_t result = (op == kAny ? any : all) ? kAllOnes : 0;
            return perChannel(0, [&](uint32_t) { return result; });
        }
        default: {
            Lanes lanes = out_[0];
            if (!evaluateHir(inst_, version_, registers_, &lanes)) {
                return false;
            }
            out_[0] = lanes;
            return true;
        }
        }
    }

    void store() {
        for (uint32_t d = 0; d < 2; ++d) {
            if (inst_.dst[d].regType != kNull && (d == 0 || (inst_.instFlags & SCM_HIR_HAS_DST1))) {
                registers_[{inst_.dst[d].regType, inst_.dst[d].regNum}] = out_[d];
            }
        }
    }

private:
    static constexpr uint32_t kNull = 46;

    Lanes current(uint32_t d) const {
        const auto found = registers_.find({inst_.dst[d].regType, inst_.dst[d].regNum});
        return found == registers_.end() ? Lanes{} : found->second;
    }

    // Vertex shaders 1.x load the address register a0 (register type 3) with mov, which
    // takes the float rounded down to an integer.
    bool loadsAddressRegister() const {
        constexpr uint32_t kVertex1 = 0xFFFE0100, kAddressRegister = 3;
        return (version_ & 0xFFFFFF00) == kVertex1 && inst_.dst[0].regType == kAddressRegister;
    }
    Lanes src(uint32_t s, bool integer = false, uint32_t offset = 0) const {
        return sourceLanes(inst_, s, registers_, integer, offset);
    }

    template <typename F>
    bool perChannel(uint32_t d, F value) {
        for (uint32_t j = 0; j < 4; ++j) {
            if ((inst_.dst[d].writeMask >> j) & 1) {
                out_[d][j] = value(j);
            }
        }
        return true;
    }

    // Destination 0's channels: the float values with the result modifiers applied.
    template <typename F>
    bool modifiedResult(F value) {
        return perChannel(0, [&](uint32_t j) { return withResultModifiers(inst_.dst[0], value(j)); });
    }

    template <typename F>
    bool unaryInteger(F value) {
        const Lanes a = src(0, true);
        return perChannel(0, [&](uint32_t j) { return value(a[j]); });
    }

    // Destination 0 the quotients, destination 1 the remainders.
    bool division(bool signedForm) {
        const Lanes a = src(0, true), d = src(1, true);
        auto divided = [&](uint32_t j) { return signedForm ? signedDivision(a[j], d[j]) : unsignedDivision(a[j], d[j]); };
        perChannel(0, [&](uint32_t j) { return divided(j).first; });
        return perChannel(1, [&](uint32_t j) { return divided(j).second; });
    }

    // expp of vertex shaders 1.x on the w component: 2^floor(w), w - floor(w), 2^w, 1.
    bool partialExponential() {
        const float w = in(src(0)[3]);
        const float whole = std::floor(w);
        const Lanes result = {arithmetic(std::exp2(whole)), arithmetic(w - whole), arithmetic(std::exp2(w)), b(1.0f)};
        return modifiedResult([&](uint32_t j) { return result[j]; });
    }

    // logp of vertex shaders 1.x on |w|, not 0: its unbiased exponent, its mantissa as a
    // float in [1, 2), log2 |w|, 1.
    bool partialLogarithm() {
        const uint32_t v = src(0)[3] & 0x7FFFFFFF;
        const auto exponent = static_cast<int32_t>(v >> 23) - 127;
        const Lanes result = {b(static_cast<float>(exponent)), (v & 0x7FFFFF) | 0x3F800000,
                              arithmetic(std::log2(f(v))), b(1.0f)};
        return modifiedResult([&](uint32_t j) { return result[j]; });
    }

    // Destination 0 the high words, destination 1 the low words of the 64-bit products.
    bool multiply(bool signedForm) {
        const Lanes a = src(0, true), c = src(1, true);
        auto product = [&](uint32_t j) {
            return signedForm ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a[j])) *
                                                      static_cast<int32_t>(c[j]))
                              : static_cast<uint64_t>(a[j]) * c[j];
        };
        perChannel(0, [&](uint32_t j) { return static_cast<uint32_t>(product(j) >> 32); });
        return perChannel(1, [&](uint32_t j) { return static_cast<uint32_t>(product(j)); });
    }

    // Destination 0 the sum or difference, destination 1 the carry or borrow, 1 or 0.
    bool carry(bool add) {
        const Lanes a = src(0, true), c = src(1, true);
        perChannel(0, [&](uint32_t j) { return add ? a[j] + c[j] : a[j] - c[j]; });
        return perChannel(1, [&](uint32_t j) {
            return add ? static_cast<uint32_t>((static_cast<uint64_t>(a[j]) + c[j]) >> 32) : (a[j] < c[j] ? 1u : 0u);
        });
    }

    // a * b - c * d, each product rounded.
    static uint32_t difference(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return arithmetic(in(arithmetic(in(a) * in(b))) - in(arithmetic(in(c) * in(d))));
    }

    // The coordinate set of the destination's number.
    Lanes texCoordSet() const {
        const auto found = registers_.find({kTexCoordInput, inst_.dst[0].regNum});
        return found == registers_.end() ? Lanes{} : found->second;
    }

    // texcoord of pixel shaders 1.0 to 1.3: the coordinate set, each channel clamped to
    // 0..1; texcrd of 1.4: source 0's coordinates as they stand, through its swizzle and
    // its _dz or _dw divide.
    bool textureCoordinate() {
        if (version_ == kPs14Version) {
            const Lanes coordinates = src(0);
            return modifiedResult([&](uint32_t j) { return coordinates[j]; });
        }
        if (version_ > kLastTextureStageVersion) {
            return false;
        }
        const Lanes set = texCoordSet();
        return modifiedResult([&](uint32_t j) { return saturated(flushDenormal(set[j])); });
    }

    // texdepth of pixel shaders 1.4: the pixel's depth r.x / r.y of its register (1 where
    // r.y is 0), clamped to 0..1, into the depth output; the register keeps its value.
    bool textureDepth() {
        const Lanes r = current(0);
        const float y = in(r[1]);
        const uint32_t quotient = y == 0.0f ? b(1.0f) : arithmetic(in(r[0]) / y);
        registers_[{SCM_HIR_DEPTH_OUTPUT, 0}][0] = saturated(withResultModifiers(inst_.dst[0], quotient));
        return true;
    }

    // mova, and the mov into the address register of vertex shaders 1.x: the integers of
    // source 0's channels.
    bool addressMove() {
        const Lanes x = src(0);
        return perChannel(0, [&](uint32_t j) { return addressInteger(x[j], version_); });
    }

    // t = saturate((x - e0) / (e1 - e0)), t * t * (3 - 2t).
    bool smoothstep() {
        const Lanes e0 = src(0), e1 = src(1), x = src(2);
        return modifiedResult([&](uint32_t j) {
            const float t = std::clamp((in(x[j]) - in(e0[j])) / (in(e1[j]) - in(e0[j])), 0.0f, 1.0f);
            return arithmetic(t * t * (3.0f - 2.0f * t));
        });
    }

    // Per lane a control byte in the HIR word: a component of source 0 (low four bits 0 to
    // 3), 0 (4) or 1 (5), negated from 16 up. The register is read unswizzled.
    bool extendedSwizzle() {
        INSTR_DESCRIPTOR plain = inst_;
        for (uint32_t c = 0; c < 4; ++c) {
            plain.src[0].swizzle[c] = c;
        }
        const Lanes x = sourceLanes(plain, 0, registers_, false);
        return modifiedResult([&](uint32_t j) {
            const uint32_t control = (inst_.hirWord >> (8 * j)) & 0xFF;
            const uint32_t k = control & 15;
            const uint32_t value = k < 4 ? x[k] : k == 4 ? 0u : b(1.0f);
            return control >= 16 ? value ^ 0x80000000 : value;
        });
    }

    // dst.xy = s0.xy + (m00 s1.x + m10 s1.y, m01 s1.x + m11 s1.y).
    bool bumpEnvironment() {
        const Lanes x = src(0), y = src(1);
        const Lanes m = constantRegister(kBumpMatrixBase + inst_.dst[0].regNum);
        return modifiedResult([&](uint32_t j) {
            if (j > 1) {
                return out_[0][j];
            }
            const uint32_t product = arithmetic(in(y[0]) * in(m[j]));
            return arithmetic(in(x[j]) + in(multiplyAdd(y[1], m[j + 2], product)));
        });
    }

    bool dotProduct(uint32_t count) {
        const uint32_t sum = dot(src(0), src(1), count);
        return modifiedResult([&](uint32_t) { return sum; });
    }

    // Row k: the dot product of source 0 with the register k after source 1's.
    bool matrix(uint32_t rows, uint32_t count) {
        const Lanes x = src(0);
        Lanes result = out_[0];
        for (uint32_t k = 0; k < rows; ++k) {
            result[k] = dot(x, src(1, false, k), count);
        }
        return perChannel(0, [&](uint32_t j) { return j < rows ? withResultModifiers(inst_.dst[0], result[j]) : result[j]; });
    }

    // The texel into the destination's channels, through the result swizzle of source
    // `swizzled` (none for the D3D9 forms below shader model 3).
    bool sampled(const TexelQuery& query, const VSSOURCE_tag* pSwizzled) {
        const TexelLanes texel = textures_.texel(query);
        return modifiedResult([&](uint32_t j) { return texel[pSwizzled != nullptr ? pSwizzled->swizzle[j] & 3 : j]; });
    }

    static TexelQuery query(TexelRequest request, uint32_t resource, uint32_t sampler, const Lanes& coordinates) {
        TexelQuery query;
        query.request = request;
        query.resource = resource;
        query.sampler = sampler;
        query.coordinates = coordinates;
        query.coordinateCount = 4;
        return query;
    }

    // D3D9 texture loads. Pixel shaders 1.0 to 1.3 read stage n's coordinate set into t(n);
    // 1.4 reads source 0 through the destination's stage; later versions read source 0
    // through the sampler of source 1: projected (x, y, z divided by w), biased by w, at
    // the level w (texldl), or with the gradients of sources 2 and 3 (texldd).
    bool textureLoad() {
        const uint32_t n = inst_.dst[0].regNum;
        const bool pixel = (version_ >> 16) == kPixelShader;
        if (pixel && version_ <= kLastTextureStageVersion) {
            return sampled(query(TexelRequest::Sample, n, n, texCoordSet()), nullptr);
        }
        Lanes coordinates = src(0);
        if (pixel && version_ == kPs14Version) {
            return sampled(query(TexelRequest::Sample, n, n, coordinates), nullptr);
        }
        const uint32_t s = inst_.src[1].regNum;
        const VSSOURCE_tag* pSwizzle = (version_ & 0xFFFF) >= kFirstSm3Version ? &inst_.src[1] : nullptr;
        if (inst_.opcode == kTexldd) {
            TexelQuery q = query(TexelRequest::SampleGradient, s, s, coordinates);
            q.ddx = src(2);
            q.ddy = src(3);
            q.gradientCount = 4;
            return sampled(q, pSwizzle);
        }
        if (inst_.opcode == kTexldl || inst_.controls == kBiased) {
            TexelQuery q = query(inst_.opcode == kTexldl ? TexelRequest::SampleLevel : TexelRequest::SampleBias, s, s,
                                 coordinates);
            q.level = coordinates[3];
            return sampled(q, pSwizzle);
        }
        if (inst_.controls == kProjected) {
            for (uint32_t& c : coordinates) {
                c = arithmetic(in(c) / in(src(0)[3]));
            }
        }
        return sampled(query(TexelRequest::Sample, s, s, coordinates), pSwizzle);
    }

    // texbem and texbeml of pixel shaders 1.x: stage m's coordinates (u, v) moved by source
    // 0's (x, y) through the stage's bump matrix; texbeml scales the texel by source 0's z
    // times the luminance scale plus the luminance offset.
    bool bumpedTextureLoad() {
        const uint32_t m = inst_.dst[0].regNum;
        const Lanes d = src(0), set = texCoordSet(), matrix = constantRegister(kBumpMatrixBase + m);
        Lanes coordinates = {};
        for (uint32_t j = 0; j < 2; ++j) {
            const uint32_t product = arithmetic(in(d[0]) * in(matrix[j]));
            coordinates[j] = arithmetic(in(set[j]) + in(multiplyAdd(d[1], matrix[j + 2], product)));
        }
        TexelQuery q = query(TexelRequest::Sample, m, m, coordinates);
        q.coordinateCount = 2;
        TexelLanes texel = textures_.texel(q);
        if (inst_.opcode == kTexbeml) {
            const Lanes luminance = constantRegister(kBumpLuminanceBase + m);
            const uint32_t scale = multiplyAdd(d[2], luminance[0], luminance[1]);
            for (uint32_t& lane : texel) {
                lane = arithmetic(in(lane) * in(scale));
            }
        }
        return modifiedResult([&](uint32_t j) { return texel[j]; });
    }

    // texreg2ar, texreg2gb, texreg2rgb: the destination's stage read at the channels of
    // source 0 that `lanes` names; texdp3tex at (dot, 0, 0).
    bool registerTextureLoad(std::initializer_list<uint32_t> lanes, uint32_t dotProduct = 0) {
        const uint32_t m = inst_.dst[0].regNum;
        const Lanes x = src(0);
        Lanes coordinates = {dotProduct, 0, 0, 0};
        uint32_t k = 0;
        for (uint32_t lane : lanes) {
            coordinates[k++] = x[lane];
        }
        TexelQuery q = query(TexelRequest::Sample, m, m, coordinates);
        q.coordinateCount = lanes.size() == 0 ? 3 : k;
        return sampled(q, nullptr);
    }

    // The rows the pad instructions before the matrix instruction left in their
    // destinations, and its own row (coordinate set . source 0).
    Lanes matrixRows(uint32_t rows) {
        const uint32_t m = inst_.dst[0].regNum;
        Lanes normal = {};
        for (uint32_t k = 0; k + 1 < rows; ++k) {
            normal[k] = registers_[{inst_.dst[0].regType, m - (rows - 1) + k}][0];
        }
        normal[rows - 1] = dot(texCoordSet(), src(0), 3);
        return normal;
    }

    // texm3x2tex and texm3x3tex sample at the matrix rows (texm3x3 keeps them, w 1); texm3x3spec and
    // texm3x3vspec: that normal N reflects the eye ray E (source 1, or the w of the three
    // coordinate sets): 2 (N.E) / (N.N) N - E.
    bool matrixTextureLoad() {
        const uint32_t m = inst_.dst[0].regNum;
        const uint32_t rows = inst_.opcode == kTexm3x2tex ? 2 : 3;
        const Lanes normal = matrixRows(rows);
        Lanes coordinates = normal;
        if (inst_.opcode == kTexm3x3spec || inst_.opcode == kTexm3x3vspec) {
            Lanes eye = {};
            if (inst_.opcode == kTexm3x3spec) {
                eye = src(1);
            } else {
                for (uint32_t k = 0; k < 3; ++k) {
                    eye[k] = registers_[{kTexCoordInput, m - 2 + k}][3];
                }
            }
            const float scale = 2.0f * in(dot(normal, eye, 3)) / in(dot(normal, normal, 3));
            for (uint32_t k = 0; k < 3; ++k) {
                coordinates[k] = arithmetic(scale * in(normal[k]) - in(eye[k]));
            }
        }
        TexelQuery q = query(TexelRequest::Sample, m, m, coordinates);
        q.coordinateCount = rows;
        return sampled(q, nullptr);
    }

    // sample, sample_b, sample_l, sample_d, sample_c and sample_c_lz: coordinates source 0,
    // resource source 1 (its swizzle the result's), sampler source 2, then the bias, level,
    // reference or gradients from sources 3 and 4; the instruction's texel offsets.
    bool resourceSample() {
        static const std::map<uint32_t, TexelRequest> kRequests = {
            {kSample, TexelRequest::Sample},        {kSampleB, TexelRequest::SampleBias},
            {kSampleL, TexelRequest::SampleLevel},  {kSampleD, TexelRequest::SampleGradient},
            {kSampleC, TexelRequest::SampleCompare}, {kSampleCLz, TexelRequest::SampleCompareLevelZero},
        };
        TexelQuery q = query(kRequests.at(inst_.opcode), inst_.src[1].regNum, inst_.src[2].regNum, src(0));
        withOffsets(&q);
        if (inst_.opcode == kSampleD) {
            q.ddx = src(3);
            q.ddy = src(4);
            q.gradientCount = 4;
        } else if (inst_.opcode == kSampleC || inst_.opcode == kSampleCLz) {
            q.reference = src(3)[0];
        } else {
            q.level = src(3)[0];
        }
        return sampled(q, &inst_.src[1]);
    }

    // ld: integer coordinates source 0, its w the level (none for buffers), resource source
    // 1; ld_ms: the sample index source 2, at level 0.
    bool resourceLoad() {
        const Lanes coordinates = src(0, true);
        TexelQuery q = query(TexelRequest::Load, inst_.src[1].regNum, 0, coordinates);
        withOffsets(&q);
        if (inst_.opcode == kLdMs) {
            q.sample = src(2, true)[0];
        } else {
            q.level = textures_.texture(q.resource).buffer ? 0 : coordinates[3];
        }
        return sampled(q, &inst_.src[1]);
    }

    // ld_raw (byte address, resource) and ld_structured (index, byte offset, resource) on a t#.
    bool bufferLoad() {
        const bool structured = inst_.opcode == kResourceLdStructured;
        const VSSOURCE_tag& resource = inst_.src[structured ? 2 : 1];
        if (resource.regType != SCM_HIR_TEXTURE) {
            return false;
        }
        const Lanes address = src(0, true);
        TexelQuery q = query(TexelRequest::BufferWords, resource.regNum, 0, {address[0], src(1, true)[0], 0, 0});
        q.coordinateCount = structured ? 2 : 1;
        return sampled(q, &resource);
    }

    // What the queries report of a t#, a u# or the rasterizer.
    ResourceSizes sizesOf(const VSSOURCE_tag& resource) const {
        switch (resource.regType) {
        case SCM_HIR_UAV: return textures_.viewSizes(resource.regNum);
        case SCM_HIR_RASTERIZER: return TextureModel::rasterizerSizes();
        default: return textures_.resourceSizes(resource.regNum);
        }
    }

    // resinfo (mip level source 0, resource or view source 1): the sizes at the level,
    // spatial ones halved down to 1, all 0 past the last level, and the level count; as
    // floats, with rcpFloat the spatial sizes' reciprocals, or as integers (uint).
    bool resourceInfo() {
        const ResourceSizes r = sizesOf(inst_.src[1]);
        const uint32_t level = src(0, true)[0];
        Lanes v{};
        for (uint32_t k = 0; k < 3 && level < r.levels; ++k) {
            v[k] = k < r.spatial ? std::max(1u, r.sizes[k] >> level) : r.sizes[k];
        }
        v[3] = r.levels;
        for (uint32_t k = 0; k < 4 && inst_.returnType != kReturnUint; ++k) {
            const float value = static_cast<float>(v[k]);
            v[k] = b(inst_.returnType == kReturnRcpFloat && k < r.spatial ? 1.0f / value : value);
        }
        return queried(v, inst_.src[1]);
    }

    // bufinfo (buffer source 0): its element count.
    bool bufferInfo() { return queried({sizesOf(inst_.src[0]).sizes[0], 0, 0, 0}, inst_.src[0]); }

    // sampleinfo (resource or rasterizer source 0): the sample count, a float or (uint) an
    // integer.
    bool sampleInfo() {
        const uint32_t samples = sizesOf(inst_.src[0]).samples;
        return queried({inst_.returnType == kSampleinfoUint ? samples : b(static_cast<float>(samples)), 0, 0, 0},
                       inst_.src[0]);
    }

    // samplepos (resource or rasterizer source 0, sample index source 1): the sample's
    // position from the pixel's centre, 0 for an index past the samples.
    bool samplePosition() {
        const auto position = TextureModel::samplePosition(sizesOf(inst_.src[0]).samples, src(1, true)[0]);
        return queried({b(position[0]), b(position[1]), 0, 0}, inst_.src[0]);
    }

    // A query's result through the swizzle of its resource operand.
    bool queried(const Lanes& v, const VSSOURCE_tag& resource) {
        return perChannel(0, [&](uint32_t j) { return v[resource.swizzle[j] & 3]; });
    }

    void withOffsets(TexelQuery* pQuery) const {
        for (uint32_t k = 0; k < 3; ++k) {
            const uint32_t nibble = (inst_.dst[0].auxWord >> (4 * k)) & 15;
            pQuery->offsets[k] = (nibble & 8) != 0 ? static_cast<int32_t>(nibble) - 16 : static_cast<int32_t>(nibble);
        }
    }

    Lanes constantRegister(uint32_t number) const {
        const auto found = registers_.find({SCM_HIR_FLOAT_CONST, number});
        return found == registers_.end() ? Lanes{} : found->second;
    }

    const INSTR_DESCRIPTOR& inst_;
    uint32_t version_;
    HirRegisters& registers_;
    const TextureModel& textures_;
    Lanes out_[2];
};

}  // namespace

bool evaluateHirInto(const INSTR_DESCRIPTOR& inst, uint32_t shaderVersion, HirRegisters* pRegisters,
                     const TextureModel& textures) {
    WholeInstruction whole(inst, shaderVersion, pRegisters, textures);
    if (!whole.evaluate()) {
        return false;
    }
    whole.store();
    return true;
}

// ---- structured flow -----------------------------------------------------------------------

namespace {

constexpr uint32_t kContinuec = SCM_OP_DX10_CONTINUE + 1;
constexpr uint32_t kNotModifier = 13;  // !b and !p of D3D9 flow sources

bool isOneOf(uint32_t op, std::initializer_list<uint32_t> ops) { return std::find(ops.begin(), ops.end(), op) != ops.end(); }

bool opensConstruct(uint32_t op) {
    return isOneOf(op, {SCM_OP_IF, SCM_OP_IFC, SCM_OP_LOOP, SCM_OP_REP, SCM_OP_DX10_IF, SCM_OP_DX10_LOOP,
                        SCM_OP_DX10_SWITCH});
}
bool closesConstruct(uint32_t op) {
    return isOneOf(op, {SCM_OP_ENDIF, SCM_OP_ENDLOOP, SCM_OP_ENDREP, SCM_OP_DX10_ENDIF, SCM_OP_DX10_ENDLOOP,
                        SCM_OP_DX10_ENDSWITCH});
}
bool isLoop(uint32_t op) { return isOneOf(op, {SCM_OP_LOOP, SCM_OP_REP, SCM_OP_DX10_LOOP}); }
uint32_t closerOf(uint32_t op) {
    switch (op) {
    case SCM_OP_LOOP: return SCM_OP_ENDLOOP;
    case SCM_OP_REP: return SCM_OP_ENDREP;
    case SCM_OP_DX10_LOOP: return SCM_OP_DX10_ENDLOOP;
    default: return SCM_OP_DX10_ENDSWITCH;
    }
}

// The first instruction after pOpen, on its own nesting level, with one of the opcodes;
// null when the construct is not closed.
const INSTR_DESCRIPTOR* onSameLevel(const INSTR_DESCRIPTOR* pOpen, std::initializer_list<uint32_t> ops) {
    uint32_t depth = 0;
    for (const INSTR_DESCRIPTOR* p = pOpen->next; p != nullptr; p = p->next) {
        if (depth == 0 && isOneOf(p->opcode, ops)) {
            return p;
        }
        depth += opensConstruct(p->opcode) ? 1 : 0;
        if (closesConstruct(p->opcode)) {
            if (depth == 0) {
                return nullptr;
            }
            --depth;
        }
    }
    return nullptr;
}

// A loop, rep or switch entered: D3D9 loops count their iterations down and step aL,
// whose value outside the loop comes back when it ends.
struct OpenConstruct {
    const INSTR_DESCRIPTOR* pOpen;
    uint32_t remaining = 0;
    uint32_t step = 0;
    Lanes outerLoopCounter = {};
};

// A call's return: the instruction after it and the constructs open at the call.
struct ReturnPoint {
    const INSTR_DESCRIPTOR* pNext;
    size_t open;
};

class FlowRun {
public:
    FlowRun(uint32_t version, HirRegisters* pRegisters, const HirStepHook& hook, const TextureModel& textures)
        : version_(version), registers_(*pRegisters), hook_(hook), textures_(textures) {}

    bool run(const INSTR_DESCRIPTOR* pFirst, const INSTR_DESCRIPTOR** ppStopped) {
        constexpr uint32_t kStepLimit = 100000;
        first_ = pFirst;
        uint32_t steps = 0;
        for (pc_ = pFirst; pc_ != nullptr; ++steps) {
            if (steps == kStepLimit || !step()) {
                if (ppStopped != nullptr) {
                    *ppStopped = pc_;
                }
                return false;
            }
        }
        return true;
    }

private:
    Lanes source(const INSTR_DESCRIPTOR& inst, uint32_t s, bool integer) const {
        return sourceLanes(inst, s, registers_, integer, 0);
    }
    // if_nz and breakc_nz test for a value other than 0 (control bits 7 to 9), the _z forms
    // for 0.
    bool holds(const INSTR_DESCRIPTOR& inst) const {
        const bool nonZero = source(inst, 0, true)[0] != 0;
        return ((inst.controls & 0x380) != 0) == nonZero;
    }
    // A D3D9 boolean or predicate source, ! applied.
    bool truth(const INSTR_DESCRIPTOR& inst, uint32_t s) const {
        return (source(inst, s, true)[0] != 0) != (inst.src[s].srcModifier == kNotModifier);
    }
    // ifc and breakc: the compare kind on the two floats.
    bool compares(const INSTR_DESCRIPTOR& inst) const {
        return referenceCompare(inst.controls & 7, Operands::Float, source(inst, 0, false)[0], source(inst, 1, false)[0]);
    }

    bool step() {
        const INSTR_DESCRIPTOR* p = pc_;
        switch (p->opcode) {
        case SCM_OP_IF: return enterIf(p, truth(*p, 0));
        case SCM_OP_IFC: return enterIf(p, compares(*p));
        case SCM_OP_DX10_IF: return enterIf(p, holds(*p));
        case SCM_OP_ELSE:
        case SCM_OP_DX10_ELSE: return jumpAfter(onSameLevel(p, {SCM_OP_ENDIF, SCM_OP_DX10_ENDIF}));
        case SCM_OP_LOOP:
        case SCM_OP_REP: return enterCountedLoop(p);
        case SCM_OP_DX10_LOOP: open_.push_back({p}); return jump(p->next);
        case SCM_OP_DX10_SWITCH: open_.push_back({p}); return enterSwitch(p);
        case SCM_OP_ENDLOOP:
        case SCM_OP_ENDREP: return endCountedLoop();
        case SCM_OP_DX10_ENDLOOP: return !open_.empty() && jump(open_.back().pOpen->next);
        case SCM_OP_DX10_ENDSWITCH: return !open_.empty() && (open_.pop_back(), jump(p->next));
        case SCM_OP_BREAK:
        case SCM_OP_DX10_BREAK: return leave();
        case SCM_OP_BREAKC: return compares(*p) ? leave() : jump(p->next);
        case SCM_OP_BREAKP: return truth(*p, 0) ? leave() : jump(p->next);
        case SCM_OP_DX10_BREAKC: return holds(*p) ? leave() : jump(p->next);
        case SCM_OP_DX10_CONTINUE: return again();
        case kContinuec: return holds(*p) ? again() : jump(p->next);
        case SCM_OP_CALL:
        case SCM_OP_DX10_CALL: return call(p, p->src[0].regNum);
        case SCM_OP_CALLNZ: return truth(*p, 1) ? call(p, p->src[0].regNum) : jump(p->next);
        case SCM_OP_DX10_CALLC: return holds(*p) ? call(p, p->src[1].regNum) : jump(p->next);
        case SCM_OP_RET:
        case SCM_OP_DX10_RET:
        case SCM_OP_LABEL:
        case SCM_OP_DX10_LABEL: return ret();
        case SCM_OP_DX10_RETC: return holds(*p) ? ret() : jump(p->next);
        case SCM_OP_ENDIF:
        case SCM_OP_DX10_ENDIF:
        case SCM_OP_DX10_CASE:
        case SCM_OP_DX10_DEFAULT: return jump(p->next);
        default: return evaluate(*p) && jump(p->next);
        }
    }

    bool evaluate(const INSTR_DESCRIPTOR& inst) {
        switch (hook_ ? hook_(inst) : HirStep::Evaluate) {
        case HirStep::Skip: return true;
        case HirStep::Stop: return false;
        default: return evaluateHirInto(inst, version_, &registers_, textures_);
        }
    }

    // On to p (null: the end of the program).
    bool jump(const INSTR_DESCRIPTOR* p) {
        pc_ = p;
        return true;
    }
    // On past the closing instruction; false when the construct is not closed.
    bool jumpAfter(const INSTR_DESCRIPTOR* pClose) { return pClose != nullptr && jump(pClose->next); }

    bool enterIf(const INSTR_DESCRIPTOR* pIf, bool taken) {
        return taken ? jump(pIf->next)
                     : jumpAfter(onSameLevel(pIf, {SCM_OP_ELSE, SCM_OP_ENDIF, SCM_OP_DX10_ELSE, SCM_OP_DX10_ENDIF}));
    }

    // loop aL, i: i.x iterations, aL from i.y in steps of i.z; rep i: i.x iterations. No
    // iteration at all leaves at once.
    bool enterCountedLoop(const INSTR_DESCRIPTOR* pLoop) {
        const bool counted = pLoop->opcode == SCM_OP_LOOP;
        const Lanes control = source(*pLoop, counted ? 1 : 0, true);
        if (control[0] == 0) {
            return jumpAfter(onSameLevel(pLoop, {closerOf(pLoop->opcode)}));
        }
        Lanes& loopCounter = registers_[{SCM_HIR_LOOP_COUNTER, 0}];
        open_.push_back({pLoop, control[0], counted ? control[2] : 0, loopCounter});
        if (counted) {
            loopCounter.fill(control[1]);
        }
        return jump(pLoop->next);
    }

    bool endCountedLoop() {
        if (open_.empty()) {
            return false;
        }
        OpenConstruct& loop = open_.back();
        if (--loop.remaining == 0) {
            return leave();
        }
        Lanes& loopCounter = registers_[{SCM_HIR_LOOP_COUNTER, 0}];
        loopCounter.fill(loopCounter[0] + loop.step);
        return jump(loop.pOpen->next);
    }

    // The first case whose literal equals the selector, else the default, else past the end.
    bool enterSwitch(const INSTR_DESCRIPTOR* pSwitch) {
        const uint32_t selector = source(*pSwitch, 0, true)[0];
        const INSTR_DESCRIPTOR* pDefault = nullptr;
        for (const INSTR_DESCRIPTOR* p = onSameLevel(pSwitch, {SCM_OP_DX10_CASE, SCM_OP_DX10_DEFAULT, SCM_OP_DX10_ENDSWITCH});
             p != nullptr && p->opcode != SCM_OP_DX10_ENDSWITCH;
             p = onSameLevel(p, {SCM_OP_DX10_CASE, SCM_OP_DX10_DEFAULT, SCM_OP_DX10_ENDSWITCH})) {
            if (p->opcode == SCM_OP_DX10_CASE && p->src[0].srcValue[0] == selector) {
                return jump(p->next);
            }
            pDefault = p->opcode == SCM_OP_DX10_DEFAULT ? p : pDefault;
        }
        if (pDefault != nullptr) {
            return jump(pDefault->next);
        }
        open_.pop_back();
        return jumpAfter(onSameLevel(pSwitch, {SCM_OP_DX10_ENDSWITCH}));
    }

    // Closes the innermost loop or switch, giving aL its outer value back.
    const INSTR_DESCRIPTOR* close() {
        const OpenConstruct construct = open_.back();
        open_.pop_back();
        if (construct.pOpen->opcode == SCM_OP_LOOP) {
            registers_[{SCM_HIR_LOOP_COUNTER, 0}] = construct.outerLoopCounter;
        }
        return construct.pOpen;
    }

    // break leaves the innermost loop or switch of the routine.
    bool leave() {
        if (open_.size() <= routineOpen()) {
            return false;
        }
        const INSTR_DESCRIPTOR* pOpen = close();
        return jumpAfter(onSameLevel(pOpen, {closerOf(pOpen->opcode)}));
    }

    // continue starts the innermost loop's next iteration, leaving the switches inside it.
    bool again() {
        while (open_.size() > routineOpen() && !isLoop(open_.back().pOpen->opcode)) {
            open_.pop_back();
        }
        return open_.size() > routineOpen() && jump(open_.back().pOpen->next);
    }

    // The constructs open when the current routine was called.
    size_t routineOpen() const { return returns_.empty() ? 0 : returns_.back().open; }

    // On to the instruction after the label; the return comes back after the call.
    bool call(const INSTR_DESCRIPTOR* pCall, uint32_t label) {
        constexpr size_t kCallDepthLimit = 1024;
        const uint32_t labelOpcode = pCall->opcode >= SCM_OP_DX10_ADD ? SCM_OP_DX10_LABEL : SCM_OP_LABEL;
        for (const INSTR_DESCRIPTOR* p = first_; p != nullptr; p = p->next) {
            if (p->opcode == labelOpcode && p->src[0].regNum == label) {
                returns_.push_back({pCall->next, open_.size()});
                return returns_.size() < kCallDepthLimit && jump(p->next);
            }
        }
        return false;
    }

    // The end of a routine: back after its call, or the end of the program.
    bool ret() {
        if (returns_.empty()) {
            return jump(nullptr);
        }
        while (open_.size() > returns_.back().open) {
            close();
        }
        const INSTR_DESCRIPTOR* pNext = returns_.back().pNext;
        returns_.pop_back();
        return jump(pNext);
    }

    uint32_t version_;
    HirRegisters& registers_;
    const HirStepHook& hook_;
    const TextureModel& textures_;
    const INSTR_DESCRIPTOR* first_ = nullptr;
    const INSTR_DESCRIPTOR* pc_ = nullptr;
    std::vector<OpenConstruct> open_;  // the loops and switches entered
    std::vector<ReturnPoint> returns_;
};

}  // namespace

bool runHirProgram(const INSTR_DESCRIPTOR* pFirst, uint32_t shaderVersion, HirRegisters* pRegisters,
                   const HirStepHook& hook, const INSTR_DESCRIPTOR** ppStopped, const TextureModel& textures) {
    return FlowRun(shaderVersion, pRegisters, hook, textures).run(pFirst, ppStopped);
}

}  // namespace kqgtest

namespace kqgtest {

namespace {

enum MemoryOpcode : uint32_t {
    kLdUavTyped = 291, kStoreUavTyped = 292, kLdRaw = 293, kStoreRaw = 294, kLdStructured = 295, kStoreStructured = 296, kAtomicFirst = 297,
    kAtomicCmpStore = 300, kAtomicLast = 305, kImmAtomicAlloc = 306, kImmAtomicConsume = 307, kImmAtomicIadd = 308, kImmAtomicCmpExch = 313, kImmAtomicLast = 317,
};
constexpr uint32_t kUavType = 77, kSharedMemoryType = 78;

// The documented read-modify-write of one word, by opcode; imm_atomic_exch and the compare
// forms take the new value c.
uint32_t atomicResult(uint32_t opcode, uint32_t old, uint32_t v, uint32_t c) {
    const auto s = [](uint32_t x) { return static_cast<int32_t>(x); };
    const uint32_t op = opcode >= kImmAtomicIadd ? opcode - kImmAtomicIadd : opcode - kAtomicFirst;
    if (opcode >= kImmAtomicIadd) {
        // iadd, and, or, xor, exch, cmp_exch, imax, imin, umax, umin
        switch (op) {
        case 0: return old + v;
        case 1: return old & v;
        case 2: return old | v;
        case 3: return old ^ v;
        case 4: return v;
        case 5: return old == v ? c : old;
        case 6: return static_cast<uint32_t>(std::max(s(old), s(v)));
        case 7: return static_cast<uint32_t>(std::min(s(old), s(v)));
        case 8: return std::max(old, v);
        default: return std::min(old, v);
        }
    }
    // and, or, xor, cmp_store, iadd, imax, imin, umax, umin
    switch (op) {
    case 0: return old & v;
    case 1: return old | v;
    case 2: return old ^ v;
    case 3: return old == v ? c : old;
    case 4: return old + v;
    case 5: return static_cast<uint32_t>(std::max(s(old), s(v)));
    case 6: return static_cast<uint32_t>(std::min(s(old), s(v)));
    case 7: return std::max(old, v);
    default: return std::min(old, v);
    }
}

class MemoryInstruction {
public:
    MemoryInstruction(const INSTR_DESCRIPTOR& inst, HirRegisters* pRegisters, MemoryModel* pMemory)
        : inst_(inst), registers_(*pRegisters), memory_(*pMemory) {}

    bool evaluate() {
        const uint32_t op = inst_.opcode;
        if (op == kLdUavTyped) {
            return loadTyped();
        }
        if (op == kStoreUavTyped) {
            return storeTyped();
        }
        if (op == kLdRaw || op == kLdStructured) {
            return load(op == kLdStructured ? 2 : 1);
        }
        if (op == kStoreRaw || op == kStoreStructured) {
            return store(op == kStoreStructured ? 2 : 1);
        }
        if (op >= kAtomicFirst && op <= kAtomicLast) {
            return atomic(inst_.dst[0], nullptr);
        }
        if (op >= kImmAtomicIadd && op <= kImmAtomicLast) {
            return atomic(inst_.dst[1], &inst_.dst[0]);
        }
        if ((op == kImmAtomicAlloc || op == kImmAtomicConsume) && inst_.dst[1].regType == kUavType) {
            uint32_t& counter = memory_.counters[inst_.dst[1].regNum];
            counter = op == kImmAtomicAlloc ? counter + 1 : counter - 1;
            returnValue(op == kImmAtomicAlloc ? counter - 1 : counter, inst_.dst[0]);
            return true;
        }
        return false;
    }

private:
    Lanes src(uint32_t s) const { return sourceLanes(inst_, s, registers_, true); }

    // The words of buffer (type, number), or null for a buffer outside the model.
    std::map<std::pair<uint32_t, uint32_t>, uint32_t>* wordsOf(uint32_t type) {
        return type == kUavType ? &memory_.uav : type == kSharedMemoryType ? &memory_.shared : nullptr;
    }
    uint32_t strideOf(uint32_t type, uint32_t n) const {
        const auto& strides = type == kUavType ? memory_.uavStride : memory_.blockStride;
        const auto found = strides.find(n);
        return found == strides.end() ? 0 : found->second;
    }
    // The byte address of an access: the byte offset (raw) or index × stride + offset.
    uint32_t byteAddress(uint32_t addressSources, const Lanes& first, const Lanes& second, uint32_t type,
                         uint32_t n) const {
        return addressSources == 1 ? first[0] : first[0] * strideOf(type, n) + second[0];
    }

    bool load(uint32_t addressSources) {
        const VSSOURCE_tag& buffer = inst_.src[addressSources];
        auto* pWords = wordsOf(buffer.regType);
        if (pWords == nullptr) {
            return false;
        }
        const uint32_t base = byteAddress(addressSources, src(0), src(1), buffer.regType, buffer.regNum);
        Lanes& out = registers_[{inst_.dst[0].regType, inst_.dst[0].regNum}];
        for (uint32_t c = 0; c < 4; ++c) {
            if ((inst_.dst[0].writeMask >> c) & 1) {
                out[c] = read(*pWords, buffer.regNum, base / 4 + (buffer.swizzle[c] & 3));
            }
        }
        return true;
    }

    bool store(uint32_t addressSources) {
        const VSDESTINATION_tag& buffer = inst_.dst[0];
        auto* pWords = wordsOf(buffer.regType);
        if (pWords == nullptr) {
            return false;
        }
        const uint32_t base = byteAddress(addressSources, src(0), src(1), buffer.regType, buffer.regNum);
        const Lanes value = src(addressSources);
        for (uint32_t c = 0; c < 4; ++c) {
            if ((buffer.writeMask >> c) & 1) {
                (*pWords)[{buffer.regNum, base / 4 + c}] = value[c];
            }
        }
        return true;
    }

    // The element of a typed UAV the address names: its coordinates, the rest 0.
    std::pair<uint32_t, Lanes> element(uint32_t u, const Lanes& address) const {
        Lanes coordinates = {};
        const uint32_t n = memory_.typedCoordinates.at(u);
        for (uint32_t c = 0; c < n; ++c) {
            coordinates[c] = address[c];
        }
        return {u, coordinates};
    }
    bool typed(uint32_t type, uint32_t u) const { return type == kUavType && memory_.typedCoordinates.count(u) != 0; }

    bool loadTyped() {
        const VSSOURCE_tag& u = inst_.src[1];
        if (!typed(u.regType, u.regNum)) {
            return false;
        }
        const Lanes stored = memory_.typed[element(u.regNum, src(0))];
        Lanes& out = registers_[{inst_.dst[0].regType, inst_.dst[0].regNum}];
        for (uint32_t c = 0; c < 4; ++c) {
            out[c] = (inst_.dst[0].writeMask >> c) & 1 ? stored[u.swizzle[c] & 3] : out[c];
        }
        return true;
    }

    bool storeTyped() {
        const VSDESTINATION_tag& u = inst_.dst[0];
        if (!typed(u.regType, u.regNum)) {
            return false;
        }
        Lanes& stored = memory_.typed[element(u.regNum, src(0))];
        const Lanes value = src(1);
        for (uint32_t c = 0; c < 4; ++c) {
            stored[c] = (u.writeMask >> c) & 1 ? value[c] : stored[c];
        }
        return true;
    }

    bool atomic(const VSDESTINATION_tag& buffer, const VSDESTINATION_tag* pResult) {
        const Lanes address = src(0);
        const bool compare = inst_.opcode == kAtomicCmpStore || inst_.opcode == kImmAtomicCmpExch;
        if (typed(buffer.regType, buffer.regNum)) {
            uint32_t& word = memory_.typed[element(buffer.regNum, address)][0];
            return update(&word, compare, pResult);
        }
        auto* pWords = wordsOf(buffer.regType);
        if (pWords == nullptr) {
            return false;
        }
        const bool structured = strideOf(buffer.regType, buffer.regNum) != 0;
        const uint32_t byte = structured ? address[0] * strideOf(buffer.regType, buffer.regNum) + address[1]
                                         : address[0];
        return update(&(*pWords)[{buffer.regNum, byte / 4}], compare, pResult);
    }

    // The read-modify-write of *pWord; the old value into the result register.
    bool update(uint32_t* pWord, bool compare, const VSDESTINATION_tag* pResult) {
        const uint32_t old = *pWord;
        *pWord = atomicResult(inst_.opcode, old, src(1)[0], compare ? src(2)[0] : 0);
        if (pResult != nullptr) {
            returnValue(old, *pResult);
        }
        return true;
    }

    void returnValue(uint32_t value, const VSDESTINATION_tag& result) {
        Lanes& out = registers_[{result.regType, result.regNum}];
        for (uint32_t c = 0; c < 4; ++c) {
            out[c] = (result.writeMask >> c) & 1 ? value : out[c];
        }
    }

    static uint32_t read(const std::map<std::pair<uint32_t, uint32_t>, uint32_t>& words, uint32_t n, uint32_t word) {
        const auto found = words.find({n, word});
        return found == words.end() ? 0 : found->second;
    }

    const INSTR_DESCRIPTOR& inst_;
    HirRegisters& registers_;
    MemoryModel& memory_;
};

}  // namespace

bool evaluateMemoryHir(const INSTR_DESCRIPTOR& inst, HirRegisters* pRegisters, MemoryModel* pMemory) {
    return MemoryInstruction(inst, pRegisters, pMemory).evaluate();
}

}  // namespace kqgtest
