/*
 * Computes single-precision rounding, exponential, logarithm, square root, denormal flush and
 * integer conversions on the host. Special inputs are filtered out first, so the integer casts see
 * only values their target type can hold. Functions that take bit patterns return a NaN input bit
 * for bit, payload included.
 */
#include "compiler/ir/constant_folding.h"

#include <bit>
#include <cmath>

#include "platform/cpum.h"

namespace {

constexpr float kTwoTo31 = 2147483648.0f;
constexpr float kTwoTo32 = 4294967296.0f;
constexpr float kLn2 = 0.6931472f;
constexpr uint32_t kSignBit = 0x80000000u;
constexpr uint32_t kExponentBits = 0x7F800000u;
constexpr uint32_t kMantissaBits = 0x007FFFFFu;
constexpr uint32_t kPositiveInfinity = 0x7F800000u;
constexpr uint32_t kNegativeInfinity = 0xFF800000u;

float asFloat(uint32_t bits) { return std::bit_cast<float>(bits); }
uint32_t asBits(float x) { return std::bit_cast<uint32_t>(x); }

// Values the rounding leaves as they are: no signed 32-bit integer holds them.
bool roundsToItself(float x) { return !std::isfinite(x) || std::fabs(x) >= kTwoTo31; }

// `x` is below 2^31 in magnitude, so the conversion is defined.
float throughInt32(float x) { return static_cast<float>(static_cast<int32_t>(x)); }

}  // namespace

float scmRoundToNE_exc(float x) {
    if (roundsToItself(x)) {
        return x;
    }
    // The cast truncates toward zero, so the half must carry the sign of x: 2.5 becomes 3.0 and
    // gives 3, -2.5 becomes -3.0 and gives -3.
    return throughInt32(x >= 0.0f ? x + 0.5f : x - 0.5f);
}

float scmRoundToZ_exc(float x) { return roundsToItself(x) ? x : throughInt32(x); }

// Going through an integer drops the sign of a zero result, so -0.0 comes back as +0.0.
float scmRoundToNI_exc(float x) { return roundsToItself(x) ? x : throughInt32(std::floor(x)); }

float scmRoundToPI_exc(float x) { return roundsToItself(x) ? x : throughInt32(std::ceil(x)); }

uint32_t scmCpuExp_exc(uint32_t bits) {
    if (bits == kNegativeInfinity) {
        return 0;
    }
    const float x = asFloat(bits);
    if (std::isnan(x) || bits == kPositiveInfinity) {
        return bits;
    }
    // The dispatch is filled when a GPU server starts; a compilation may come first.
    if (pfnPow == nullptr) {
        cpumInitialize();
    }
    return asBits(pfnPow(2.0f, x));
}

uint32_t scmCpuLog_exc(uint32_t bits) {
    const float x = asFloat(bits);
    // Dividing by ln 2 changes the base; zero gives negative infinity and a negative input NaN.
    return std::isnan(x) ? bits : asBits(std::log(x) / kLn2);
}

uint32_t scmCpuRsq_exc(uint32_t bits) {
    const float x = asFloat(bits);
    return std::isnan(x) ? bits : asBits(std::sqrt(x));
}

uint32_t scmFlush_exc(uint32_t bits) {
    // A zero mantissa means a true zero, which passes unchanged; 0x80000001 becomes 0x80000000.
    const bool denormal = (bits & kExponentBits) == 0 && (bits & kMantissaBits) != 0;
    return denormal ? bits & kSignBit : bits;
}

int scmIsNaN_exc(float x) {
    const uint32_t bits = asBits(x);
    return (bits & kExponentBits) == kExponentBits && (bits & kMantissaBits) != 0 ? 1 : 0;
}

uint32_t scmCpuFtoi_exc(float x) {
    // NaN fails both range comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(x)) {
        return 0;
    }
    if (x <= -kTwoTo31) {
        return 0x80000000u;
    }
    if (x >= kTwoTo31) {
        return 0x7FFFFFFFu;
    }
    return static_cast<uint32_t>(static_cast<int32_t>(x));
}

uint32_t scmCpuFtou_exc(float x) {
    if (std::isnan(x) || x < 0.0f) {
        return 0;
    }
    return x >= kTwoTo32 ? 0xFFFFFFFFu : static_cast<uint32_t>(x);
}
