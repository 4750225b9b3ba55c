/*
 * Evaluates a single instruction on the host by looking its opcode up in a constant table of
 * functions. scmHIRCalcConstant finds the row, copies the present sources, flushes the copies if
 * the row is Float, runs the row's function over plain lane arrays and copies the lanes out. Lanes
 * travel as raw 32-bit patterns, and the small helpers reinterpret them as float or signed only
 * where an operation needs it. Nothing is kept between calls, so the outcome depends only on the
 * instruction and the constant-folding routines.
 */
#include "compiler/optimize/hir_constant_evaluation.h"

#include <array>
#include <cmath>
#include <cstring>

#include "compiler/ir/constant_folding.h"
#include "compiler/ir/hir_records.h"

namespace {

using Lanes = std::array<uint32_t, 4>;

// Float rows flush their sources first; raw, integer and integer-to-float rows take the
// bits as they are.
enum class Kind { Raw, Float, Integer };

// Computes the first destination's lanes and, for the two-destination rows, the second's.
using Evaluate = void (*)(const Lanes* pSources, Lanes* pResult, Lanes* pResult2);

// The evaluate function is handed both result pointers whatever the row; twoDestinations decides
// only whether the second result is stored. A function that fills pResult2 therefore needs the
// flag set, or its second result is dropped.
struct Row {
    uint32_t opcode;
    Kind kind;
    Evaluate evaluate;
    bool twoDestinations;
};

// Reinterprets the bits without converting the number: 0x3F800000 gives 1.0f. Copying with memcpy
// keeps this within the aliasing rules; b is the inverse.
float f(uint32_t bits) {
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

uint32_t b(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// True is all ones rather than 1, so a comparison result can serve directly as a mask for bitAnd,
// and movc sees it as nonzero.
uint32_t truth(bool value) { return value ? 0xFFFFFFFFu : 0u; }
int32_t s(uint32_t bits) { return static_cast<int32_t>(bits); }

// Rows computed lane by lane from s0, s1, s2.
using LaneFunction = uint32_t (*)(uint32_t, uint32_t, uint32_t);

// The lane function is a template argument, so every instantiation has the Evaluate signature and
// can stand in the constant table. Three sources are read even for a one-operand function, so the
// caller must supply defined lanes for the absent ones.
template <LaneFunction F>
void perLane(const Lanes* pSources, Lanes* pResult, Lanes*) {
    for (uint32_t c = 0; c < 4; ++c) {
        (*pResult)[c] = F(pSources[0][c], pSources[1][c], pSources[2][c]);
    }
}

// The dot product of the first n lanes, each product and each partial sum rounded.
template <uint32_t N>
void dot(const Lanes* pSources, Lanes* pResult, Lanes*) {
    // The sum starts from the first product, not from +0: adding +0 would turn a result of -0 into
    // +0.
    float sum = f(pSources[0][0]) * f(pSources[1][0]);
    for (uint32_t c = 1; c < N; ++c) {
        const float product = f(pSources[0][c]) * f(pSources[1][c]);
        sum = sum + product;
    }
    // The scalar goes to all four lanes, so whichever lanes the destination's write mask selects
    // hold it.
    pResult->fill(b(sum));
}

// Two-destination rows: the product's high and low words, quotient and remainder, sine
// and cosine.
void imul(const Lanes* pSources, Lanes* pResult, Lanes* pResult2) {
    for (uint32_t c = 0; c < 4; ++c) {
        // Both operands widen before the multiplication, so no bits are lost. For 0xFFFFFFFF times
        // 2 the signed product is -2, with high word 0xFFFFFFFF and low word 0xFFFFFFFE; umul
        // gives the same low word but a high word of 1.
        const int64_t product = int64_t{s(pSources[0][c])} * int64_t{s(pSources[1][c])};
        (*pResult)[c] = static_cast<uint32_t>(static_cast<uint64_t>(product) >> 32);
        (*pResult2)[c] = static_cast<uint32_t>(product);
    }
}

void umul(const Lanes* pSources, Lanes* pResult, Lanes* pResult2) {
    for (uint32_t c = 0; c < 4; ++c) {
        const uint64_t product = uint64_t{pSources[0][c]} * uint64_t{pSources[1][c]};
        (*pResult)[c] = static_cast<uint32_t>(product >> 32);
        (*pResult2)[c] = static_cast<uint32_t>(product);
    }
}

void udiv(const Lanes* pSources, Lanes* pResult, Lanes* pResult2) {
    for (uint32_t c = 0; c < 4; ++c) {
        // Division by zero is undefined on the host, so a zero divisor is caught in each lane and
        // yields all ones for both quotient and remainder. Otherwise 7 by 2 gives 3 and 1.
        const uint32_t divisor = pSources[1][c];
        (*pResult)[c] = divisor == 0 ? 0xFFFFFFFFu : pSources[0][c] / divisor;
        (*pResult2)[c] = divisor == 0 ? 0xFFFFFFFFu : pSources[0][c] % divisor;
    }
}

void sincos(const Lanes* pSources, Lanes* pResult, Lanes* pResult2) {
    for (uint32_t c = 0; c < 4; ++c) {
        (*pResult)[c] = b(std::sin(f(pSources[0][c])));
        (*pResult2)[c] = b(std::cos(f(pSources[0][c])));
    }
}

// ---- lane functions ---------------------------------------------------------------------

uint32_t mov(uint32_t a, uint32_t, uint32_t) { return a; }
// The condition is tested as bits, so 0x80000000, the float -0, selects x. The chosen value passes
// through unflushed because the row is Raw.
uint32_t movc(uint32_t a, uint32_t x, uint32_t y) { return a != 0 ? x : y; }

uint32_t add(uint32_t a, uint32_t x, uint32_t) { return b(f(a) + f(x)); }
uint32_t mul(uint32_t a, uint32_t x, uint32_t) { return b(f(a) * f(x)); }
uint32_t divide(uint32_t a, uint32_t x, uint32_t) { return b(f(a) / f(x)); }
uint32_t mad(uint32_t a, uint32_t x, uint32_t y) {
    // The separate variable keeps the multiplication and the addition in different expressions,
    // because a fused multiply-add would round only once.
    const float product = f(a) * f(x);
    return b(product + f(y));
}
uint32_t eq(uint32_t a, uint32_t x, uint32_t) { return truth(f(a) == f(x)); }
// With a NaN operand this is true while eq, lt and ge are all false, so ge cannot be replaced by
// the negation of lt.
uint32_t ne(uint32_t a, uint32_t x, uint32_t) { return truth(f(a) != f(x)); }
uint32_t lt(uint32_t a, uint32_t x, uint32_t) { return truth(f(a) < f(x)); }
uint32_t ge(uint32_t a, uint32_t x, uint32_t) { return truth(f(a) >= f(x)); }
// Unordered operands answer the second.
uint32_t minimum(uint32_t a, uint32_t x, uint32_t) { return f(a) < f(x) ? a : x; }
// Equal operands also answer the second: the maximum of +0 and -0, in that order, is -0.
uint32_t maximum(uint32_t a, uint32_t x, uint32_t) { return f(a) > f(x) ? a : x; }
uint32_t powerOfTwo(uint32_t a, uint32_t, uint32_t) { return scmCpuExp_exc(a); }
uint32_t logarithm(uint32_t a, uint32_t, uint32_t) { return scmCpuLog_exc(a); }
// The EU rounds as IEEE does: ties to even, and a zero result keeps its operand's sign
// (round_ne(-0.375) is -0); x - floor(x) of -0 is +0.
uint32_t frc(uint32_t a, uint32_t, uint32_t) { return b(f(a) - std::floor(f(a))); }
uint32_t ftoi(uint32_t a, uint32_t, uint32_t) { return scmCpuFtoi_exc(f(a)); }
uint32_t ftou(uint32_t a, uint32_t, uint32_t) { return scmCpuFtou_exc(f(a)); }
uint32_t roundNe(uint32_t a, uint32_t, uint32_t) { return b(std::nearbyint(f(a))); }
uint32_t roundNi(uint32_t a, uint32_t, uint32_t) { return b(std::floor(f(a))); }
uint32_t roundPi(uint32_t a, uint32_t, uint32_t) { return b(std::ceil(f(a))); }
uint32_t roundZ(uint32_t a, uint32_t, uint32_t) { return b(std::trunc(f(a))); }
// The emulation's routine gives the square root.
uint32_t squareRoot(uint32_t a, uint32_t, uint32_t) { return scmCpuRsq_exc(a); }
uint32_t rsq(uint32_t a, uint32_t, uint32_t) { return b(1.0f / f(scmCpuRsq_exc(a))); }

uint32_t iadd(uint32_t a, uint32_t x, uint32_t) { return a + x; }
// Unsigned arithmetic makes overflow wrap, where signed overflow would be undefined. The low 32
// bits are the same for signed and unsigned operands.
uint32_t imad(uint32_t a, uint32_t x, uint32_t y) { return a * x + y; }
uint32_t ineg(uint32_t a, uint32_t, uint32_t) { return 0u - a; }
uint32_t ieq(uint32_t a, uint32_t x, uint32_t) { return truth(a == x); }
uint32_t ine(uint32_t a, uint32_t x, uint32_t) { return truth(a != x); }
uint32_t ige(uint32_t a, uint32_t x, uint32_t) { return truth(s(a) >= s(x)); }
uint32_t ilt(uint32_t a, uint32_t x, uint32_t) { return truth(s(a) < s(x)); }
uint32_t uge(uint32_t a, uint32_t x, uint32_t) { return truth(a >= x); }
uint32_t ult(uint32_t a, uint32_t x, uint32_t) { return truth(a < x); }
uint32_t imax(uint32_t a, uint32_t x, uint32_t) { return s(a) > s(x) ? a : x; }
uint32_t imin(uint32_t a, uint32_t x, uint32_t) { return s(a) < s(x) ? a : x; }
uint32_t umax(uint32_t a, uint32_t x, uint32_t) { return a > x ? a : x; }
uint32_t umin(uint32_t a, uint32_t x, uint32_t) { return a < x ? a : x; }
// Only the low five bits of the count are used, so 33 shifts by 1. The mask also avoids a host
// shift by 32 or more, which is undefined.
uint32_t ishl(uint32_t a, uint32_t x, uint32_t) { return a << (x & 31); }
// The signed shift fills with the sign bit: 0x80000000 by 4 gives 0xF8000000, where ushr gives
// 0x08000000.
uint32_t ishr(uint32_t a, uint32_t x, uint32_t) { return static_cast<uint32_t>(s(a) >> (x & 31)); }
uint32_t ushr(uint32_t a, uint32_t x, uint32_t) { return a >> (x & 31); }
uint32_t bitAnd(uint32_t a, uint32_t x, uint32_t) { return a & x; }
uint32_t bitOr(uint32_t a, uint32_t x, uint32_t) { return a | x; }
uint32_t bitXor(uint32_t a, uint32_t x, uint32_t) { return a ^ x; }
uint32_t bitNot(uint32_t a, uint32_t, uint32_t) { return ~a; }
// Integers beyond 24 significant bits are rounded: 16777217 becomes 16777216.0 under the default
// mode.
uint32_t itof(uint32_t a, uint32_t, uint32_t) { return b(static_cast<float>(s(a))); }
uint32_t utof(uint32_t a, uint32_t, uint32_t) { return b(static_cast<float>(a)); }

// The kind describes the sources, not the result, which is why ftoi is Float and itof is Integer.
// An opcode belongs here once, since the lookup stops at its first match.
constexpr Row kRows[] = {
    {1, Kind::Raw, perLane<mov>, false},
    {128, Kind::Float, perLane<add>, false},
    {129, Kind::Integer, perLane<bitAnd>, false},
    {142, Kind::Float, perLane<divide>, false},
    {143, Kind::Float, dot<2>, false},
    {144, Kind::Float, dot<3>, false},
    {145, Kind::Float, dot<4>, false},
    {152, Kind::Float, perLane<eq>, false},
    {153, Kind::Float, perLane<powerOfTwo>, false},
    {154, Kind::Float, perLane<frc>, false},
    {155, Kind::Float, perLane<ftoi>, false},
    {156, Kind::Float, perLane<ftou>, false},
    {157, Kind::Float, perLane<ge>, false},
    {158, Kind::Integer, perLane<iadd>, false},
    {160, Kind::Integer, perLane<ieq>, false},
    {161, Kind::Integer, perLane<ige>, false},
    {162, Kind::Integer, perLane<ilt>, false},
    {163, Kind::Integer, perLane<imad>, false},
    {164, Kind::Integer, perLane<imax>, false},
    {165, Kind::Integer, perLane<imin>, false},
    {166, Kind::Integer, imul, true},
    {167, Kind::Integer, perLane<ine>, false},
    {168, Kind::Integer, perLane<ineg>, false},
    {169, Kind::Integer, perLane<ishl>, false},
    {170, Kind::Integer, perLane<ishr>, false},
    {171, Kind::Integer, perLane<itof>, false},
    {175, Kind::Float, perLane<logarithm>, false},
    {177, Kind::Float, perLane<lt>, false},
    {178, Kind::Float, perLane<mad>, false},
    {179, Kind::Float, perLane<minimum>, false},
    {180, Kind::Float, perLane<maximum>, false},
    {182, Kind::Raw, perLane<mov>, false},
    {183, Kind::Raw, perLane<movc>, false},
    {184, Kind::Float, perLane<mul>, false},
    {185, Kind::Float, perLane<ne>, false},
    {187, Kind::Integer, perLane<bitNot>, false},
    {188, Kind::Integer, perLane<bitOr>, false},
    {192, Kind::Float, perLane<roundNe>, false},
    {193, Kind::Float, perLane<roundNi>, false},
    {194, Kind::Float, perLane<roundPi>, false},
    {195, Kind::Float, perLane<roundZ>, false},
    {196, Kind::Float, perLane<rsq>, false},
    {203, Kind::Float, perLane<squareRoot>, false},
    {205, Kind::Float, sincos, true},
    {206, Kind::Integer, udiv, true},
    {207, Kind::Integer, perLane<ult>, false},
    {208, Kind::Integer, perLane<uge>, false},
    {209, Kind::Integer, umul, true},
    {210, Kind::Integer, perLane<imad>, false},  // umad: the same low word
    {211, Kind::Integer, perLane<umax>, false},
    {212, Kind::Integer, perLane<umin>, false},
    {213, Kind::Integer, perLane<ushr>, false},
    {214, Kind::Integer, perLane<utof>, false},
    {215, Kind::Integer, perLane<bitXor>, false},
};

const Row* rowOf(uint32_t opcode) {
    for (const Row& row : kRows) {
        if (row.opcode == opcode) {
            return &row;
        }
    }
    return nullptr;
}

void store(const Lanes& lanes, V4_tag* pOut) { std::memcpy(pOut->e, lanes.data(), sizeof pOut->e); }

}  // namespace

// The srcValue lanes are used as they stand, without checking register type, selectors or
// modifier. The caller has to fold those in beforehand, as takeImmediates does before fold calls
// this.
int scmHIRCalcConstant(SCM_SHADER_INFO_EXC*, INSTR_DESCRIPTOR* pInst, V4_tag* pResult, V4_tag* pResult2) {
    const Row* pRow = rowOf(pInst->opcode);
    if (pRow == nullptr) {
        return 0;
    }
    // Flushing writes in place, so it works on copies and leaves the instruction's own immediates
    // intact.
    VSSOURCE_tag copies[SCM_HIR_SRC_COUNT] = {};
    unsigned count = 0;
    // Counting stops at the first absent source, so present sources must be contiguous from slot
    // 0.
    while (count < SCM_HIR_SRC_COUNT && (pInst->instFlags & scmHirHasSrc(count))) {
        copies[count] = pInst->src[count];
        ++count;
    }
    if (pRow->kind == Kind::Float) {
        scmFlushAllFloatSources(copies, count);
    }
    // Slots without a source stay zero, which gives perLane defined values for operands the
    // instruction lacks.
    Lanes sources[SCM_HIR_SRC_COUNT] = {};
    for (uint32_t i = 0; i < SCM_HIR_SRC_COUNT; ++i) {
        std::memcpy(sources[i].data(), copies[i].srcValue, sizeof copies[i].srcValue);
    }
    Lanes result{};
    Lanes result2{};
    pRow->evaluate(sources, &result, &result2);
    store(result, pResult);
    // pResult2 is touched only here, so it matters only for two-destination opcodes.
    if (pRow->twoDestinations) {
        store(result2, pResult2);
    }
    return 1;
}

// Overwrites the caller's lanes without looking at register types, so it must be given only
// sources that hold float bits; a small integer such as 5 has a denormal's bit pattern and would
// be lost. A count of zero changes nothing.
void scmFlushAllFloatSources(VSSOURCE_tag* pSources, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        for (uint32_t& lane : pSources[i].srcValue) {
            lane = scmFlush_exc(lane);
        }
    }
}
