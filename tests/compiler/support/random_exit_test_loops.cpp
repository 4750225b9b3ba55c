#include "compiler/support/random_exit_test_loops.h"

#include <random>

// This file's own names, kept apart from the other sources of its unity batch.
namespace random_exit_test_loops {

namespace {

using kqgtest::dx10Component;
using kqgtest::dx10Dst;
using kqgtest::dx10Immediate;
using kqgtest::dx10Operand;
using kqgtest::Dx10Program;
using kqgtest::kXyzwSwizzle;
using kqgtest::Words;

// D3D10 token opcodes.
enum : uint32_t { kAdd = 0, kAnd = 1, kBreakc = 3, kElse = 18, kEndIf = 21, kEndLoop = 22, kGe = 29, kIadd = 30 };
enum : uint32_t { kIf = 31, kIge = 33, kIlt = 34, kLoop = 48, kLt = 49, kMov = 54, kRet = 62 };
enum : uint32_t { kUlt = 79, kUge = 80, kUshr = 85, kDclCb = 89, kDclOutput = 101, kDclTemps = 104 };
constexpr uint32_t kTemp = 0, kOutput = 2, kImmediate = 4, kCb = 8;
constexpr uint32_t kNonZero = 0x80;
constexpr uint32_t kOne = 0x3F800000, kTwo = 0x40000000;  // 1.0f, 2.0f
constexpr uint32_t kMaxDepth = 3;

// Registers: r0.xy the compares' results, r1 the bounds, r2 the loop counters (one per
// depth), r3 the sums, r4.x a condition, r5 the float copies of counter and bound.
Words component(uint32_t n, uint32_t c) { return dx10Component(kTemp, n, c); }
Words all(uint32_t n) { return {dx10Operand(kTemp, 2, 1, kXyzwSwizzle, 1), n}; }
Words written(uint32_t n, uint32_t mask) { return dx10Dst(kTemp, n, mask); }
Words four(uint32_t x, uint32_t y, uint32_t z, uint32_t w) { return {dx10Operand(kImmediate, 2, 0, 0, 0), x, y, z, w}; }

class Generator {
public:
    explicit Generator(uint32_t seed) : random_(seed), p_(0, 0x40) {}

    Words program() {
        p_.add(kDclCb, {{dx10Operand(kCb, 2, 1, kXyzwSwizzle, 2), 0, 1}});
        p_.add(kDclOutput, {dx10Dst(kOutput, 0)});
        p_.add(kDclTemps, {{6}});
        p_.add(kUshr, {written(1, 0xF), {dx10Operand(kCb, 2, 1, kXyzwSwizzle, 2), 0, 0}, dx10Immediate(20)});
        p_.add(kAnd, {written(1, 0xF), all(1), four(3, 3, 1, 1)});
        p_.add(kIadd, {written(1, 0xF), all(1), four(1, 1, 1, 1)});
        for (uint32_t n : {0u, 2u}) {
            p_.add(kMov, {written(n, 0xF), four(0, 0, 0, 0)});
        }
        // The sums count on the bits of 2.0f: what o0 receives stays an ordinary float.
        p_.add(kMov, {written(3, 0xF), four(kTwo, kTwo, kTwo, kTwo)});
        statements(0);
        p_.add(kIadd, {written(3, 0x4), component(3, 2), component(0, 0)});
        p_.add(kMov, {dx10Dst(kOutput, 0), all(3)});
        p_.add(kRet, {});
        return p_.tokens();
    }

private:
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }

    void statements(uint32_t depth) {
        for (uint32_t n = 1 + below(depth == 0 ? 3 : 2); n > 0; --n) {
            statement(depth);
        }
    }

    void statement(uint32_t depth) {
        switch (depth >= kMaxDepth ? below(3) : below(6)) {
        case 0: p_.add(kIadd, {written(3, 0x1), component(3, 0), dx10Immediate(1u << below(8))}); return;
        case 1: p_.add(kIadd, {written(3, 0x2), component(3, 1), component(0, below(2))}); return;  // reads a result
        case 2: p_.add(kMov, {written(0, 1u << below(2)), component(3, 0)}); return;  // rewrites one first
        case 3: ifStatement(depth); return;
        default: loopStatement(depth);
        }
    }

    // On the parity of a counter or of a sum.
    void ifStatement(uint32_t depth) {
        const Words tested = below(2) != 0 && depth > 0 ? component(2, below(depth)) : component(3, 0);
        p_.add(kAnd, {written(4, 0x1), tested, dx10Immediate(1)});
        p_.add(kIf, {component(4, 0)}, below(2) != 0 ? kNonZero : 0);
        statements(depth + 1);
        if (below(2) != 0) {
            p_.add(kElse, {});
            statements(depth + 1);
        }
        p_.add(kEndIf, {});
    }

    // r2.<depth> counts from 0; the head leaves once it reaches r1.<depth> (or, with the
    // operands the other way round, passes it, or at once).
    void loopStatement(uint32_t depth) {
        const uint32_t result = below(2);
        const bool floats = below(4) == 0;
        p_.add(kMov, {written(2, 1u << depth), dx10Immediate(0)});
        if (floats) {
            // r5.x: the counter as a float, kept in step at the body's end; r5.y: a bound
            // of 1.0, 1.5, 2.0 or 3.0.
            p_.add(kMov, {written(5, 0x1), dx10Immediate(0)});
            p_.add(kMov, {written(5, 0x2), dx10Immediate(kOne + (below(4) << 22))});
        }
        const uint32_t groups[][2] = {{kIlt, kIge}, {kUlt, kUge}, {kLt, kGe}};
        const auto& group = groups[floats ? 2 : below(2)];
        const bool lt = below(2) != 0;
        const bool swapped = below(4) == 0;
        const Words counter = floats ? component(5, 0) : component(2, depth);
        const Words bound = floats ? component(5, 1) : component(1, depth);
        p_.add(kLoop, {});
        p_.add(lt ? group[0] : group[1], {written(0, 1u << result), swapped ? bound : counter, swapped ? counter : bound});
        // Leaves once counter ≥ bound (lt: on a false compare, ge: on a true one), or,
        // swapped, once bound < counter.
        p_.add(kBreakc, {component(0, result)}, lt != swapped ? 0 : kNonZero);
        statements(depth + 1);
        p_.add(kIadd, {written(2, 1u << depth), component(2, depth), dx10Immediate(1)});
        if (floats) {
            p_.add(kAdd, {written(5, 0x1), component(5, 0), dx10Immediate(kOne)});
        }
        p_.add(kEndLoop, {});
        if (below(3) == 0) {
            p_.add(kIadd, {written(3, 0x8), component(3, 3), component(0, result)});  // the exit condition
        }
    }

    std::mt19937 random_;
    Dx10Program p_;
};

}  // namespace

}  // namespace random_exit_test_loops

namespace kqgtest {

Words randomExitTestLoops(uint32_t seed) { return random_exit_test_loops::Generator(seed).program(); }

}  // namespace kqgtest
