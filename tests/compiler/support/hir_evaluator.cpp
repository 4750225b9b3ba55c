#include "compiler/support/hir_evaluator.h"

#include <bit>
#include <cmath>

#include "compiler/ir/hir_records.h"

namespace kqgtest {

namespace {

// Opcodes in the HIR numbering: D3D9 as they stand, D3D10 plus 128.
enum Opcode : uint32_t {
    kMov = 1, kAdd = 2, kSub = 3, kMad = 4, kMul = 5, kRcp = 6, kRsq9 = 7, kMin = 10, kMax = 11, kExp = 14, kLog = 15,
    kFrc = 19, kAbs = 35, kSetp = 94,
    kAdd10 = 128, kExp10 = 153, kFrc10 = 154, kFtoI = 155, kFtoU = 156, kLog10 = 175, kMad10 = 178, kMin10 = 179,
    kMax10 = 180, kMov10 = 182, kMul10 = 184, kRoundNe = 192, kRoundNi = 193, kRoundPi = 194, kRoundZ = 195,
    kRsq10 = 196, kRcp10 = 257,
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

class Operands3 {
public:
    Operands3(const INSTR_DESCRIPTOR& inst, const HirRegisters& registers, uint32_t channel)
        : inst_(inst), registers_(registers), channel_(channel) {}

    // Source s's bits for the channel, modifier applied.
    uint32_t raw(uint32_t s) const {
        const VSSOURCE_tag& src = inst_.src[s];
        const uint32_t component = src.swizzle[channel_] & 3;
        uint32_t bits = 0;
        if (src.regType == kImmediate) {
            bits = src.srcValue[component];
        } else {
            const auto found = registers_.find({src.regType, src.regNum});
            bits = found == registers_.end() ? 0 : found->second[component];
        }
        return modified(bits, src.srcModifier);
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
        if (!channelResult(inst.opcode, inst.controls, Operands3(inst, registers, c), &result)) {
            return false;
        }
        (*pOut)[c] = (inst.dst[0].dstModifier & 1) && savesFloat(inst.opcode) ? saturated(result) : result;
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
