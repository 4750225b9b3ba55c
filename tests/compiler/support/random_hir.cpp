/*
 * Writes a random but well-formed D3D10 token program from a seed, and cuts a failing program down
 * while it still fails. The writer declares registers, gives each one a first value, emits random
 * statements that nest by recursion, and copies the results to the outputs so that a wrong value
 * shows there. One random generator drives the choices, so adding, removing or reordering a draw
 * changes the programs of existing seeds. The state about open loops, switches and tested
 * conditions decides which exits and operands a statement may use. The shrinker works on the
 * finished tokens alone: it splits them into instructions and drops whole blocks first, then
 * single instructions.
 */
#include "compiler/support/random_hir.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <functional>
#include <random>
#include <utility>
#include <vector>

namespace kqgtest {

// This file's own names, kept apart from the other sources of its unity batch.
namespace random_hir {

namespace {

// Token opcodes.
enum : uint32_t {
    kAdd = 0, kAnd = 1, kBreak = 2, kBreakc = 3, kCase = 6, kContinue = 7, kContinuec = 8, kDefault = 10, kDp3 = 16,
    kDp4 = 17, kElse = 18, kEndif = 21, kEndloop = 22, kEndswitch = 23, kEq = 24, kExp = 25, kFrc = 26, kFtoi = 27,
    kFtou = 28, kGe = 29, kIadd = 30, kIf = 31, kIeq = 32, kIge = 33, kIlt = 34, kImad = 35, kImax = 36, kImin = 37,
    kImul = 38, kIne = 39, kIneg = 40, kIshl = 41, kIshr = 42, kItof = 43, kLog = 47, kLoop = 48, kLt = 49, kMad = 50,
    kMin = 51, kMax = 52, kCustomData = 53, kMov = 54, kMovc = 55, kMul = 56, kNe = 57, kNot = 59, kOr = 60, kRet = 62,
    kRoundNe = 64, kRoundNi = 65, kRoundZ = 67, kRsq = 68, kSqrt = 75, kSwitch = 76, kSincos = 77, kUdiv = 78,
    kUlt = 79, kUge = 80, kUmul = 81, kUmad = 82, kUmax = 83, kUmin = 84, kUshr = 85, kUtof = 86, kXor = 87,
    kDclConstantBuffer = 89, kDclInput = 95, kDclInputPs = 98, kDclOutput = 101, kDclTemps = 104,
    kDclIndexableTemp = 105,
};
// Operand types.
enum : uint32_t { kTemp = 0, kInput = 1, kOutput = 2, kIndexable = 3, kImm = 4, kCb = 8, kIcb = 9, kNull = 13 };

// Opcode controls: saturate, and the non-zero test of if, breakc and continuec.
constexpr uint32_t kSaturate = 1u << 2;
constexpr uint32_t kNonZero = 1u << 7;
constexpr uint32_t kLinear = 2;  // dcl_input_ps interpolation
constexpr uint32_t kIndexImmediate = 0, kIndexRelative = 2, kIndexImmediateRelative = 3;

// The temporaries: floats r0 to r3, integers r4 and r5, conditions r6 (x, y, z from data,
// w known), the index r7.x, loop counters r8 to r10 (x the counter, y its test), the
// switch selector r11.x.
constexpr uint32_t kFloats = 4, kFirstInteger = 4, kIntegers = 2, kCondition = 6, kIndex = 7, kFirstCounter = 8;
// kSelector also ends the counter range: counters are r8, r9 and r10, and loopStatement stops
// handing them out when it reaches r11.
constexpr uint32_t kSelector = 11, kTemps = 12;
// Has to stay a power of two, because index() wraps values with elements - 1, and at least 8, the
// widest span constantBufferRead draws.
constexpr uint32_t kElements = 8;  // of the immediate constant buffer and of x0
constexpr uint32_t kConstants = 4;  // cb0's

uint32_t bitsOf(float f) { return std::bit_cast<uint32_t>(f); }

class Writer {
public:
    // Besides feeding the generator, the seed picks the program type and version directly, so six
    // successive seeds cover the six pairings. Seed 9 gives type 9 % 2 = 1 and version index 9 / 2
    // % 3 = 1, which is 0x41.
    Writer(uint32_t seed, const RandomHirOptions& options)
        : random_(seed), options_(options), program_(seed % 2, kVersions[seed / 2 % 3]) {}

    // The order matters: declarations come first, then start() so that no statement reads an
    // unwritten register, then the statements. The end copies r0 to r5 into o0 to o5 and one
    // element of x0 into o6, which fills the seven outputs declare() announces.
    Words run() {
        declare();
        start();
        statements(options_.statements, 0);
        for (uint32_t r = 0; r < kFirstInteger + kIntegers; ++r) {
            add(kMov, {dst(kOutput, r), src(kTemp, r)});
        }
        add(kMov, {dst(kOutput, 6), indexableSource(below(kElements), kIdentity)});
        add(kRet, {});
        return program_.tokens();
    }

private:
    static constexpr uint32_t kVersions[3] = {0x40, 0x41, 0x50};
    // Two bits per lane with x lowest: 0xE4 is 11 10 01 00 in binary, so the lanes read x, y, z
    // and w in turn.
    static constexpr uint32_t kIdentity = 0xE4;

    // An enclosing loop: its counter register and whether a continue may skip to its head
    // (its counter advanced before the body).
    struct Loop {
        uint32_t counter;
        // False where the counter advances at the end of the body: a continue would skip the step,
        // and the head would test the same count again without end.
        bool continues;
    };

    // n must be at least 1, since n - 1 wraps for 0; callers that draw from a list check first
    // that it is not empty. The standard leaves the distribution's algorithm to the library, so a
    // seed names the same program only under the same standard library.
    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
    bool chance(uint32_t percent) { return below(100) < percent; }
    uint32_t swizzle() { return below(256); }
    // 1 to 15, so a destination has at least one lane to write.
    uint32_t mask() { return 1 + below(15); }
    uint32_t lane() { return below(4); }

    // Multiples of 1/16 in [-4, 4], and a few values no sum of those is.
    uint32_t floatValue() {
        static constexpr float kOdd[] = {0.3f, 0.1f, 1e-3f, 1.5e5f, -7.25f, 0.7f};
        // The draw is unsigned and is cast before 64 is taken off: 0 becomes -64 and so -4.0, and
        // 72 becomes 8 / 16 = 0.5.
        return chance(85) ? bitsOf(static_cast<float>(static_cast<int>(below(129)) - 64) / 16.0f)
                          : bitsOf(kOdd[below(std::size(kOdd))]);
    }
    // Mostly -8 to 8. The rest are edge values: the largest and smallest signed integers, all
    // ones, and 31, 32 and 33, which as shift counts lie around the word width.
    uint32_t integerValue() {
        static constexpr uint32_t kOdd[] = {0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 31, 32, 33, 0x10000, 1000};
        return chance(85) ? static_cast<uint32_t>(static_cast<int>(below(17)) - 8) : kOdd[below(std::size(kOdd))];
    }
    // Integers that float instructions may read as well (the immediate constant buffer's):
    // no NaN patterns, whose handling by min and max the documentation and the compiled
    // code do not agree on.
    uint32_t sharedIntegerValue() {
        static constexpr uint32_t kOdd[] = {31, 32, 33, 0x10000, 1000};
        // No negative values here, unlike integerValue: -1 is 0xFFFFFFFF, which read as a float is
        // a NaN.
        return chance(85) ? below(9) : kOdd[below(std::size(kOdd))];
    }

    // Statements and the start values are emitted through here so that instructions_ counts them;
    // declarations go to program_ directly and are not counted. The 17 moves and conversions of
    // start() therefore already use up part of options_.instructions.
    void add(uint32_t opcode, std::initializer_list<Words> operands, uint32_t control = 0) {
        program_.add(opcode, operands, control);
        ++instructions_;
    }

    // ---- operands ----

    static Words dst(uint32_t type, uint32_t n, uint32_t writeMask = 0xF) {
        return {dx10Operand(type, 2, 0, writeMask, 1), n};
    }
    Words src(uint32_t type, uint32_t n, uint32_t swz = kIdentity) {
        return withModifier({dx10Operand(type, 2, 1, swz, 1), n});
    }
    // Takes no modifier and draws nothing, unlike src, so counters, conditions and indices are
    // read exactly as they were written.
    static Words component(uint32_t type, uint32_t n, uint32_t c) { return {dx10Operand(type, 2, 2, c, 1), n}; }
    static Words immediate(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return {dx10Operand(kImm, 2, 0, 0, 0), a, b, c, d};
    }
    static Words scalar(uint32_t value) { return dx10Immediate(value); }
    // Now and then a negate, absolute or negated absolute modifier.
    Words withModifier(Words operand) {
        if (chance(80)) {
            return operand;
        }
        operand[0] |= kDx10Extended;
        // The modifier word has to sit right behind the operand token, ahead of the index or
        // register words. Its low 1 marks it as a modifier, and 1, 2 or 3 from bit 6 up stands for
        // negate, absolute and negated absolute.
        operand.insert(operand.begin() + 1, 1u | (1 + below(3)) << 6);
        return operand;
    }
    // icb[element] or icb[r7.x + element].
    Words constantBufferSource(uint32_t element, bool relative, uint32_t swz) {
        const uint32_t representation = relative ? kIndexImmediateRelative : kIndexImmediate;
        Words w{dx10Operand(kIcb, 2, 1, swz, 1, representation), element};
        if (relative) {
            const Words index = component(kTemp, kIndex, 0);
            // A relative index is an operand of its own, so the token and number of r7.x follow
            // the immediate offset. The caller must have set r7.x so that the sum stays below
            // kElements.
            w.insert(w.end(), index.begin(), index.end());
        }
        return withModifier(w);
    }
    // x0[element] or x0[r7.x].
    Words indexableSource(uint32_t element, uint32_t swz, bool relative = false) {
        // The 0 is the array's number. The relative form has no immediate offset, so `element`
        // plays no part in it.
        if (relative) {
            Words w{dx10Operand(kIndexable, 2, 1, swz, 2, kIndexImmediate, kIndexRelative), 0};
            const Words index = component(kTemp, kIndex, 0);
            w.insert(w.end(), index.begin(), index.end());
            return withModifier(w);
        }
        return withModifier({dx10Operand(kIndexable, 2, 1, swz, 2), 0, element});
    }
    // Built like indexableSource, with a write mask in place of the swizzle and without a
    // modifier, which only sources can carry.
    Words indexableDestination(uint32_t element, uint32_t writeMask, bool relative) {
        if (relative) {
            Words w{dx10Operand(kIndexable, 2, 0, writeMask, 2, kIndexImmediate, kIndexRelative), 0};
            const Words index = component(kTemp, kIndex, 0);
            w.insert(w.end(), index.begin(), index.end());
            return w;
        }
        return {dx10Operand(kIndexable, 2, 0, writeMask, 2), 0, element};
    }

    // Four draws in nine read a temporary, which chains statements to earlier results. Relative
    // reads are not offered here because they need r7.x set by an instruction beforehand;
    // constantBufferRead and indexableAccess do that.
    Words floatSource() {
        switch (below(9)) {
        case 0: return src(kInput, below(2), swizzle());
        case 1: return withModifier({dx10Operand(kCb, 2, 1, swizzle(), 2), 0, below(kConstants)});
        case 2: return immediate(floatValue(), floatValue(), floatValue(), floatValue());
        case 3: return constantBufferSource(below(kElements), false, swizzle());
        case 4: return indexableSource(below(kElements), swizzle());
        default: return src(kTemp, below(kFloats), swizzle());
        }
    }
    // The counter may be that of any open loop, not just the innermost. It holds the bits of a
    // float when floatLoop opened that loop, and it is r7.x for a run-once loop outside other
    // loops.
    Words integerSource() {
        if (!loops_.empty() && chance(30)) {
            return component(kTemp, loops_[below(static_cast<uint32_t>(loops_.size()))].counter, 0);
        }
        switch (below(5)) {
        case 0: return immediate(integerValue(), integerValue(), integerValue(), integerValue());
        case 1: return scalar(integerValue());
        default: return src(kTemp, kFirstInteger + below(kIntegers), swizzle());
        }
    }
    // Random results go to r0 to r3 here and to r4 and r5 below, away from the counters r8 to r10,
    // so a statement in a loop's body cannot upset the count that ends the loop.
    Words floatDestination() { return dst(kTemp, below(kFloats), mask()); }
    Words integerDestination() { return dst(kTemp, kFirstInteger + below(kIntegers), mask()); }

    // ---- the program's frame ----

    void declare() {
        // The upper half of the version token holds the program type, 0 for a pixel shader. Its
        // inputs are declared with an interpolation mode, those of the other type without one.
        const bool pixel = program_.tokens()[0] >> 16 == 0;
        // Custom data gives its length in the second word, with the two header words included: 2 +
        // 4 * 8 = 34. instructionsOf steps over the block by that word.
        program_.words({kCustomData | 3u << 11, 2 + 4 * kElements});
        for (uint32_t i = 0; i < 4 * kElements; ++i) {
            program_.words({chance(70) ? floatValue() : sharedIntegerValue()});
        }
        program_.add(kDclConstantBuffer, {{dx10Operand(kCb, 2, 1, kIdentity, 2), 0, kConstants}});
        for (uint32_t v = 0; v < 2; ++v) {
            program_.add(pixel ? kDclInputPs : kDclInput, {dst(kInput, v)}, pixel ? kLinear : 0);
        }
        for (uint32_t o = 0; o < 7; ++o) {
            program_.add(kDclOutput, {dst(kOutput, o)});
        }
        program_.add(kDclTemps, {{kTemps}});
        // x0, with its eight elements of four components each.
        program_.add(kDclIndexableTemp, {{0, kElements, 4}});
    }

    // Every temporary and element a statement may read gets a value first.
    void start() {
        add(kMov, {dst(kTemp, 0), src(kInput, 0)});
        add(kMov, {dst(kTemp, 1), src(kInput, 1, swizzle())});
        add(kMov, {dst(kTemp, 2), {dx10Operand(kCb, 2, 1, kIdentity, 2), 0, 0}});
        add(kMov, {dst(kTemp, 3), immediate(floatValue(), floatValue(), floatValue(), floatValue())});
        add(kMov, {dst(kTemp, 4), immediate(integerValue(), integerValue(), integerValue(), integerValue())});
        add(kFtoi, {dst(kTemp, 5), src(kInput, 0, swizzle())});
        add(kMov, {dst(kTemp, kCondition), immediate(0, 0, 0, 0)});
        add(kMov, {dst(kTemp, kIndex), immediate(0, 0, 0, 0)});
        // The counters r8 to r10 get no value here: a counted loop sets its own before it opens,
        // and they are read only while it is open. r7.x needs its 0, because a run-once loop
        // outside other loops offers it as a counter.
        add(kMov, {dst(kTemp, kSelector), immediate(0, 0, 0, 0)});
        for (uint32_t e = 0; e < kElements; ++e) {
            add(kMov, {indexableDestination(e, 0xF, false),
                       chance(50) ? immediate(floatValue(), floatValue(), floatValue(), floatValue())
                                  : src(kTemp, below(kFloats), swizzle())});
        }
    }

    // ---- statements ----

    void statements(uint32_t count, uint32_t depth) {
        for (uint32_t i = 0; i < count; ++i) {
            statement(depth);
        }
    }

    void statement(uint32_t depth) {
        // Draws 10 to 15 open a block and are possible only while both limits hold. The
        // instruction limit is soft: once passed it stops new blocks, but blocks already open
        // still finish and plain statements still follow.
        const bool nest = depth < options_.nesting && instructions_ < options_.instructions;
        switch (below(nest ? 16 : 10)) {
        case 0:
        case 1: floatArithmetic(); break;
        case 2: integerArithmetic(); break;
        case 3: conversion(); break;
        case 4: transcendental(); break;
        case 5: compareAndSelect(); break;
        case 6: constantBufferRead(); break;
        case 7: indexableAccess(); break;
        case 8: knownValues(); break;
        case 9: exits(); break;
        case 10:
        case 11: ifStatement(depth); break;
        case 12:
        case 13: loopStatement(depth); break;
        case 14: switchStatement(depth); break;
        default: runOnceLoop(depth); break;
        }
    }

    void floatArithmetic() {
        static constexpr uint32_t kUnary[] = {kMov, kFrc, kRoundNe, kRoundNi, kRoundZ};
        // add and mul stand twice, so each comes up in two draws of eight against one for the
        // others.
        static constexpr uint32_t kBinary[] = {kAdd, kMul, kMin, kMax, kDp3, kDp4, kAdd, kMul};
        const uint32_t control = chance(15) ? kSaturate : 0;
        switch (below(4)) {
        case 0: add(kUnary[below(std::size(kUnary))], {floatDestination(), floatSource()}, control); break;
        case 1: add(kMad, {floatDestination(), floatSource(), floatSource(), floatSource()}, control); break;
        default: add(kBinary[below(std::size(kBinary))], {floatDestination(), floatSource(), floatSource()}, control);
        }
    }

    void integerArithmetic() {
        static constexpr uint32_t kBinary[] = {kIadd, kIshl, kIshr, kUshr, kAnd, kOr, kXor, kImax, kImin, kUmax, kUmin};
        switch (below(6)) {
        case 0: add(below(2) ? kIneg : kNot, {integerDestination(), integerSource()}); break;
        case 1: add(below(2) ? kImad : kUmad, {integerDestination(), integerSource(), integerSource(), integerSource()}); break;
        case 2: {  // hi and lo, or quotient and remainder, into the two integer registers or the null register
            const uint32_t m = mask();
            // The first result goes to r4 and the second to r5 or nowhere, so the two destinations
            // never name the same register.
            const Words second = chance(25) ? Words{dx10Operand(kNull, 0, 0, 0, 0)} : dst(kTemp, kFirstInteger + 1, m);
            static constexpr uint32_t kTwoResults[] = {kImul, kUmul, kUdiv};
            add(kTwoResults[below(3)], {dst(kTemp, kFirstInteger, m), second, integerSource(), integerSource()});
            break;
        }
        default: add(kBinary[below(std::size(kBinary))], {integerDestination(), integerSource(), integerSource()});
        }
    }

    // Links the float registers with the integer ones; most other statements read and write one
    // kind, which would leave two nearly separate flows of data.
    void conversion() {
        switch (below(4)) {
        case 0: add(kFtoi, {integerDestination(), floatSource()}); break;
        case 1: add(kFtou, {integerDestination(), floatSource()}); break;
        case 2: add(kItof, {floatDestination(), integerSource()}); break;
        default: add(kUtof, {floatDestination(), integerSource()}); break;
        }
    }

    // exp and sincos of anything, log, rsq and sqrt of magnitudes.
    void transcendental() {
        static constexpr uint32_t kOfMagnitudes[] = {kLog, kRsq, kSqrt};
        switch (below(3)) {
        case 0: add(kExp, {floatDestination(), floatSource()}); break;
        case 1: {
            Words source = floatSource();
            // A modifier floatSource already drew is overwritten, since a second word would push
            // the index words out of place. Either way the word becomes 1 | 2 << 6 = 0x81, the
            // absolute value.
            if (source[0] & kDx10Extended) {
                source[1] = 1u | 2u << 6;
            } else {
                source[0] |= kDx10Extended;
                source.insert(source.begin() + 1, 1u | 2u << 6);
            }
            add(kOfMagnitudes[below(std::size(kOfMagnitudes))], {floatDestination(), source});
            break;
        }
        default: {
            const uint32_t m = mask();
            // Sine goes to r0 or r1 and cosine to r2 or r3, so they cannot collide. Both are
            // dropped in about one case in sixteen.
            const Words sine = chance(25) ? Words{dx10Operand(kNull, 0, 0, 0, 0)} : dst(kTemp, below(2), m);
            const Words cosine = chance(25) ? Words{dx10Operand(kNull, 0, 0, 0, 0)} : dst(kTemp, 2 + below(2), m);
            add(kSincos, {sine, cosine, floatSource()});
        }
        }
    }

    // A data condition into r6.x, r6.y or r6.z, and sometimes a movc on it.
    void compareAndSelect() {
        static constexpr uint32_t kFloatCompares[] = {kLt, kGe, kEq, kNe};
        static constexpr uint32_t kIntegerCompares[] = {kIlt, kIge, kUlt, kUge, kIeq, kIne};
        // Data conditions keep to x, y and z: w is left to ifStatement for values known in
        // advance.
        const Words target = dst(kTemp, kCondition, 1u << below(3));
        if (below(2)) {
            add(kFloatCompares[below(std::size(kFloatCompares))], {target, floatSource(), floatSource()});
        } else {
            add(kIntegerCompares[below(std::size(kIntegerCompares))], {target, integerSource(), integerSource()});
        }
        if (chance(60)) {
            // Clearing the top two bits makes the fourth lane read r6.x, while the first three may
            // still pick any component: 0xE4 becomes 0x24, which reads x, y, z, x.
            const Words condition = src(kTemp, kCondition, swizzle() & 0x3F);
            if (below(2)) {
                add(kMovc, {floatDestination(), condition, floatSource(), floatSource()});
            } else {
                add(kMovc, {integerDestination(), condition, integerSource(), integerSource()});
            }
        }
    }

    // r7.x: an index known constant, from a loop counter, or from the inputs; within
    // `elements`.
    void index(uint32_t elements) {
        if (chance(35)) {
            add(kMov, {dst(kTemp, kIndex, 1), scalar(below(elements))});
            return;
        }
        if (!loops_.empty() && chance(50)) {
            // `elements` must be a power of two for the mask to act as a remainder: with 8
            // elements a counter of 11 gives 11 & 7 = 3. The mask also brings negative counters
            // and float bits into range.
            add(kAnd, {dst(kTemp, kIndex, 1), component(kTemp, loops_.back().counter, 0), scalar(elements - 1)});
            return;
        }
        add(kFtou, {dst(kTemp, kIndex, 1), src(kInput, below(2), swizzle())});
        add(kAnd, {dst(kTemp, kIndex, 1), component(kTemp, kIndex, 0), scalar(elements - 1)});
    }

    void constantBufferRead() {
        const bool relative = chance(60);
        uint32_t element = below(kElements);
        if (relative) {
            const uint32_t span = 1u << below(4);  // 1, 2, 4 or 8 elements from `element`
            index(span);
            // The base leaves room for the whole span: with a span of 4 it is 0 to 4 and r7.x is 0
            // to 3, so the highest element read is 7, the last one.
            element = below(kElements - span + 1);
        }
        if (below(2)) {
            add(kMov, {floatDestination(), constantBufferSource(element, relative, swizzle())});
        } else {
            add(below(2) ? kAdd : kMul, {floatDestination(), floatSource(), constantBufferSource(element, relative, swizzle())});
        }
    }

    // A write to x0 at a known or computed element, a read back, or both.
    void indexableAccess() {
        const bool relative = chance(60);
        const uint32_t element = below(kElements);
        // Set once for both accesses below, so a relative read that follows a relative write
        // reaches the element just written.
        if (relative) {
            index(kElements);
        }
        if (chance(60)) {
            add(kMov, {indexableDestination(element, mask(), relative), floatSource()});
        }
        if (chance(70)) {
            const bool readRelative = relative && chance(70);
            add(below(2) ? kMov : kAdd,
                {floatDestination(), indexableSource(readRelative ? 0 : below(kElements), swizzle(), readRelative),
                 floatSource()});
        }
    }

    // Arithmetic on immediates only, whose results fold.
    void knownValues() {
        const uint32_t m = mask();
        if (below(2)) {
            add(kIadd, {dst(kTemp, kFirstInteger + below(kIntegers), m), scalar(integerValue()), scalar(integerValue())});
        } else {
            add(kMul, {dst(kTemp, below(kFloats), m), immediate(floatValue(), floatValue(), floatValue(), floatValue()),
                       scalar(floatValue())});
        }
        // The first source is any of r0 to r3, so when the product above went to a float register,
        // one time in four this mad reads that same register.
        add(kMad, {floatDestination(), src(kTemp, below(kFloats), swizzle()), floatSource(), floatSource()});
    }

    // Inside a loop: a data break, or a continue where the counter has advanced already.
    void exits() {
        if (loops_.empty()) {
            return compareAndSelect();
        }
        const uint32_t c = below(3);
        add(kLt, {dst(kTemp, kCondition, 1u << c), src(kTemp, below(kFloats), swizzle()), floatSource()});
        // A continue needs a loop that advanced its counter before the body, and is not drawn
        // inside a switch; everywhere else the exit is a break.
        const bool canContinue = loops_.back().continues && switches_ == 0;
        const uint32_t control = below(2) ? kNonZero : 0;
        const bool continues = canContinue && below(2);
        // Inside a switch, a break leaves the switch.
        if (switches_ == 0 && below(2)) {
            add(continues ? kContinuec : kBreakc, {component(kTemp, kCondition, c)}, control);
            return;
        }
        add(kIf, {component(kTemp, kCondition, c)}, control);
        add(continues ? kContinue : kBreak, {});
        add(kEndif, {});
    }

    // if on a known value, on a condition tested by an enclosing if, or on data.
    void ifStatement(uint32_t depth) {
        uint32_t c = 0;
        const uint32_t kind = below(3);
        if (kind == 0 && !loops_.empty() && below(2)) {
            // Known in each copy of an unfolded loop.
            c = below(3);
            add(below(2) ? kIeq : kIlt, {dst(kTemp, kCondition, 1u << c), component(kTemp, loops_.back().counter, 0),
                                         scalar(below(6))});
        } else if (kind == 0) {
            c = 3;
            // Outside start(), r6.w is written only here and only with an immediate, so the test's
            // outcome is known. 1 and 2 are drawn besides 0 and all ones because the if asks for
            // any nonzero value, not for a compare's full mask.
            add(kMov, {dst(kTemp, kCondition, 0x8), scalar(below(2) ? 0xFFFFFFFF : below(3))});
        } else if (kind == 1 && (!tested_.empty() || lastTested_ < 4)) {
            // Tested by an enclosing if, or by the if that closed last.
            const uint32_t open = static_cast<uint32_t>(tested_.size());
            // The last closed if counts as one more choice behind the open ones: with lanes 0 and
            // 2 open and lane 1 closed last, a draw of 2 takes lane 1. No compare is emitted, so
            // the if tests what the lane holds now, which a statement in between may have
            // rewritten.
            const uint32_t pick = below(open + (lastTested_ < 4 ? 1 : 0));
            c = pick < open ? tested_[pick] : lastTested_;
        } else {
            c = below(3);
            add(below(2) ? kLt : kGe, {dst(kTemp, kCondition, 1u << c), floatSource(), floatSource()});
        }
        add(kIf, {component(kTemp, kCondition, c)}, below(2) ? kNonZero : 0);
        // Pushed before the bodies so that ifs nested in either arm can test the same lane again.
        tested_.push_back(c);
        body(depth);
        if (chance(50)) {
            add(kElse, {});
            body(depth);
        }
        tested_.pop_back();
        add(kEndif, {});
        // Set after the bodies, because the ifs inside them set it too.
        lastTested_ = c;
    }

    // The one place where depth grows, and blocks of every kind fill themselves through it, so
    // options_.nesting bounds the recursion.
    void body(uint32_t depth) { statements(1 + below(3), depth + 1); }

    struct Counter {
        uint32_t compare;
        bool exitWhenSet;  // breakc_nz on the compare, else breakc_z
        int32_t first, bound, step;
    };

    // An integer loop that leaves after `trips` iterations.
    Counter integerCounter(uint32_t trips) {
        const int32_t step = 1 + static_cast<int32_t>(below(3));
        const int32_t first = static_cast<int32_t>(below(5));
        const int32_t shortBy = static_cast<int32_t>(below(static_cast<uint32_t>(step)));
        // shortBy is less than step, so the distance need not be a multiple of the step yet still
        // takes exactly `trips` steps. With 3 trips, step 2, shortBy 1 and first 1 the distance is
        // 5: upwards 1, 3 and 5 stay below the bound 6 and 7 leaves; downwards 6, 4 and 2 stay at
        // or above the bound 2 and 0 leaves.
        const int32_t distance = trips == 0 ? 0 : static_cast<int32_t>(trips) * step - shortBy;
        switch (below(6)) {
        case 0: return {kIge, true, first, first + distance, step};          // leave when c >= bound
        case 1: return {kIlt, false, first, first + distance, step};         // stay while c < bound
        // The unsigned compares count upwards only. A downward count can end below zero, for
        // example at -2 from first 0 with step 3, which as an unsigned number is huge and would
        // keep the loop running.
        case 2: return {kUge, true, first, first + distance, step};
        case 3: return {kUlt, false, first, first + distance, step};
        case 4: return {kIlt, true, first + distance, first + 1, -step};     // down: leave when c < bound
        default: return {kIge, false, first + distance, first + 1, -step};   // down: stay while c >= bound
        }
    }

    // Outermost loops may run long; nested ones run a few times, so that a run stays
    // within the evaluator's step limit.
    uint32_t tripCount() {
        // Nested loops get at most 6 trips, and outermost ones at most 49 unless they are the long
        // kind of 1023 to 1025.
        switch (below(10)) {
        case 0: return 0;
        case 1: return loops_.empty() ? 1023 + below(3) : 2;
        case 2:
        case 3: return loops_.empty() ? 10 + below(40) : 3;
        default: return 1 + below(6);
        }
    }

    void loopStatement(uint32_t depth) {
        const uint32_t counter = kFirstCounter + static_cast<uint32_t>(loops_.size());
        // Run-once loops count in loops_ too, so they use up a number although they need no
        // counter. With three loops open the next counter would be r11, the switch selector, hence
        // the fallback.
        if (counter >= kSelector) {
            return runOnceLoop(depth);
        }
        if (chance(25)) {
            return floatLoop(depth, counter);
        }
        const uint32_t trips = tripCount();
        const Counter shape = integerCounter(trips);
        const bool early = chance(35);  // the counter advances before the body
        add(kMov, {dst(kTemp, counter, 1), scalar(static_cast<uint32_t>(shape.first))});
        add(kLoop, {});
        // The result goes to the counter's y lane rather than to r6, so the head's test leaves the
        // conditions that the ifs may test again untouched.
        add(shape.compare, {dst(kTemp, counter, 2), component(kTemp, counter, 0), scalar(static_cast<uint32_t>(shape.bound))});
        add(kBreakc, {component(kTemp, counter, 1)}, shape.exitWhenSet ? kNonZero : 0);
        const Words advance[] = {dst(kTemp, counter, 1), component(kTemp, counter, 0),
                                 scalar(static_cast<uint32_t>(shape.step))};
        // Both places give the same number of trips, as the test reads the counter at the head.
        // Advancing early shows the body the next value and lets a continue skip the rest without
        // losing the step.
        if (early) {
            add(kIadd, {advance[0], advance[1], advance[2]});
        }
        enterLoop({counter, early});
        // A long loop keeps a short body.
        if (trips > 100) {
            // Called directly rather than through body(), so no nested loop can multiply a
            // thousand trips.
            floatArithmetic();
            if (chance(50)) {
                constantBufferRead();
            }
        } else {
            body(depth);
        }
        leaveLoop();
        if (!early) {
            add(kIadd, {advance[0], advance[1], advance[2]});
        }
        add(kEndloop, {});
    }

    void floatLoop(uint32_t depth, uint32_t counter) {
        static constexpr float kFirst[] = {0.0f, 0.5f, -1.0f};
        static constexpr float kStep[] = {1.0f, 0.25f, 0.3f, 0.2f, 0.1f};
        static constexpr float kBound[] = {1.0f, 0.1f, 0.9f, 2.5f, 3.0f};
        // Nested ones step at least 0.25 up to at most 1.0: eight times at most.
        const bool nested = !loops_.empty();
        // 0.3, 0.2 and 0.1 have no exact binary form, so how often such a loop runs can hang on
        // the rounding of its repeated add. Nested loops draw from the first two steps, which are
        // exact.
        const float step = nested ? kStep[below(2)] : kStep[below(std::size(kStep))];
        const float bound = kBound[below(nested ? 3 : std::size(kBound))];
        add(kMov, {dst(kTemp, counter, 1), scalar(bitsOf(kFirst[below(std::size(kFirst))]))});
        add(kLoop, {});
        const bool lessThan = below(2);
        add(lessThan ? kLt : kGe, {dst(kTemp, counter, 2), component(kTemp, counter, 0), scalar(bitsOf(bound))});
        // Both forms leave once the counter reaches the bound: lt leaves when its result is zero,
        // ge when it is not.
        add(kBreakc, {component(kTemp, counter, 1)}, lessThan ? 0 : kNonZero);
        enterLoop({counter, false});
        body(depth);
        leaveLoop();
        add(kAdd, {dst(kTemp, counter, 1), component(kTemp, counter, 0), scalar(bitsOf(step))});
        add(kEndloop, {});
    }

    // A break in the loop's body leaves the loop, not a switch around it.
    void enterLoop(const Loop& loop) {
        loops_.push_back(loop);
        outerSwitches_.push_back(switches_);
        // The count starts afresh for the new loop. For a loop inside a switch the 1 is saved, the
        // body sees 0 and may use breakc, and leaveLoop brings the 1 back; the two calls must
        // therefore pair up.
        switches_ = 0;
    }
    void leaveLoop() {
        loops_.pop_back();
        switches_ = outerSwitches_.back();
        outerSwitches_.pop_back();
    }

    // loop / body / break / endloop.
    void runOnceLoop(uint32_t depth) {
        add(kLoop, {});
        // Its "counter", which indices and selectors may read, is the enclosing loop's, or
        // the index register outside loops; it writes neither.
        const uint32_t counter = loops_.empty() ? kIndex : loops_.back().counter;
        // No continue here: it would jump back to the head past the closing break, and the body
        // would run again.
        enterLoop({counter, false});
        body(depth);
        leaveLoop();
        add(kBreak, {});
        add(kEndloop, {});
    }

    void switchStatement(uint32_t depth) {
        // 4 has no label, so a known selector of 4, from the draw of 0 to 5, takes the default or
        // skips the switch. Selectors from counters and inputs are masked to 0 to 3.
        static constexpr uint32_t kLabels[] = {0, 1, 2, 3, 5};
        switch (below(3)) {
        case 0: add(kMov, {dst(kTemp, kSelector, 1), scalar(below(6))}); break;
        case 1:
            if (!loops_.empty()) {
                add(kAnd, {dst(kTemp, kSelector, 1), component(kTemp, loops_.back().counter, 0), scalar(3)});
                break;
            }
            [[fallthrough]];
        default:
            add(kFtou, {dst(kTemp, kSelector, 1), src(kInput, below(2), swizzle())});
            add(kAnd, {dst(kTemp, kSelector, 1), component(kTemp, kSelector, 0), scalar(3)});
        }
        add(kSwitch, {component(kTemp, kSelector, 0)});
        ++switches_;
        std::vector<uint32_t> labels(std::begin(kLabels), std::end(kLabels));
        std::shuffle(labels.begin(), labels.end(), random_);
        const uint32_t groups = 1 + below(3);
        // With two groups, 0 and 1 put the default in front of that group, sharing its body, and 2
        // puts it last with a body of its own. The value 3 lies past the loop's end, so no default
        // is written.
        const uint32_t defaultAt = chance(75) ? below(groups + 1) : groups + 1;  // none past the last
        size_t next = 0;
        for (uint32_t g = 0; g <= groups; ++g) {
            if (g == defaultAt) {
                add(kDefault, {});
            }
            if (g == groups) {
                if (g == defaultAt) {
                    body(depth);
                    add(kBreak, {});
                }
                break;
            }
            // Three groups of two would want six labels and there are five, hence the second test.
            // The first two groups take at most four, so the third still gets one.
            for (uint32_t n = 1 + below(2); n > 0 && next < labels.size(); --n) {
                add(kCase, {scalar(labels[next++])});
            }
            body(depth);
            // One group in five falls through into the next. The last one must break, or it would
            // run into a default placed behind it.
            if (chance(80) || g + 1 == groups) {
                add(kBreak, {});
            }
        }
        --switches_;
        add(kEndswitch, {});
    }

    std::mt19937 random_;
    RandomHirOptions options_;
    Dx10Program program_;
    uint32_t instructions_ = 0;
    std::vector<Loop> loops_;
    std::vector<uint32_t> tested_;  // the r6 lanes the enclosing ifs test
    uint32_t lastTested_ = 4;       // the lane the last if closed tested; 4: none yet
    uint32_t switches_ = 0;         // switches open inside the innermost loop
    std::vector<uint32_t> outerSwitches_;
};

// The instructions of a D3D10 token stream: where each starts, and its opcode.
struct Instruction {
    size_t start;
    // Counts the opcode token as well, so start + words is where the next instruction begins.
    size_t words;
    uint32_t opcode;
};

std::vector<Instruction> instructionsOf(const Words& tokens) {
    std::vector<Instruction> list;
    // The first two words are the version and the total length; instructions start behind them.
    for (size_t at = 2; at < tokens.size();) {
        const uint32_t opcode = tokens[at] & 0x7FF;
        // The length normally sits in bits 24 to 30 of the opcode token, which holds at most 127.
        // Custom data can be longer and keeps it in the next word; at() throws if the stream ends
        // before that word.
        const size_t words = opcode == kCustomData ? tokens.at(at + 1) : (tokens[at] >> 24) & 0x7F;
        // A length of zero would keep the walk on the same word forever, so the list ends there.
        if (words == 0) {
            break;
        }
        list.push_back({at, words, opcode});
        at += words;
    }
    return list;
}

bool opens(uint32_t opcode) { return opcode == kIf || opcode == kLoop || opcode == kSwitch; }
bool closes(uint32_t opcode) { return opcode == kEndif || opcode == kEndloop || opcode == kEndswitch; }
// What must not be dropped on its own: block brackets and their inner labels, declarations, custom
// data and ret. break and continue are not among them, so a shortened program may hold a loop that
// no longer ends, and the caller's `fails` has to cope with that.
bool isStructure(uint32_t opcode) {
    return opens(opcode) || closes(opcode) || opcode == kElse || opcode == kCase || opcode == kDefault ||
           opcode == kRet || opcode == kCustomData || (opcode >= 88 && opcode <= 106) || opcode >= 143;
}

// The instructions i to j (both included) left out.
Words without(const Words& tokens, const std::vector<Instruction>& list, size_t i, size_t j) {
    Words out(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(list[i].start));
    out.insert(out.end(), tokens.begin() + static_cast<std::ptrdiff_t>(list[j].start + list[j].words), tokens.end());
    // Word 1 holds the program's length in words and has to match the shortened stream.
    out[1] = static_cast<uint32_t>(out.size());
    return out;
}

// The last instruction of the block instruction i opens.
size_t blockEnd(const std::vector<Instruction>& list, size_t i) {
    size_t depth = 0;
    for (size_t j = i; j < list.size(); ++j) {
        // Instruction i must open a block. For if, loop, endloop, endif the depth goes 1, 2, 1, 0
        // and the endif is returned; else, case and default leave it as it is. A block without its
        // end reaches to the last instruction.
        depth += opens(list[j].opcode) ? 1 : 0;
        depth -= closes(list[j].opcode) ? 1 : 0;
        if (depth == 0) {
            return j;
        }
    }
    return list.size() - 1;
}

// One instruction or block left out where `fails` still holds, from the first; false when
// none can go.
bool shrinkOnce(Words* pTokens, const std::function<bool(const Words&)>& fails, bool blocks) {
    const std::vector<Instruction> list = instructionsOf(*pTokens);
    for (size_t i = 0; i < list.size(); ++i) {
        const bool block = opens(list[i].opcode);
        // A pass looks either at whole blocks or at single plain instructions. A block goes with
        // all it holds; its contents are not kept without the brackets.
        if (block != blocks || (!block && isStructure(list[i].opcode))) {
            continue;
        }
        Words shorter = without(*pTokens, list, i, block ? blockEnd(list, i) : i);
        if (fails(shorter)) {
            *pTokens = std::move(shorter);
            // Returns after one removal because the offsets in `list` belong to the old tokens.
            // The program is replaced only by one that still fails, so that property carries over
            // from step to step.
            return true;
        }
    }
    return false;
}

}  // namespace

}  // namespace random_hir

Words randomHirProgram(uint32_t seed, const RandomHirOptions& options) { return random_hir::Writer(seed, options).run(); }

Words shrinkDx10Program(const Words& tokens, const std::function<bool(const Words&)>& fails) {
    Words shrunk = tokens;
    // Single instructions are tried only when no block can go, and after each removal the search
    // starts again with blocks, since large cuts save the most calls of `fails`. It ends because
    // every success shortens the program, and then no single block or plain instruction can be
    // left out. If no shorter program fails, the input comes back unchanged.
    while (random_hir::shrinkOnce(&shrunk, fails, true) || random_hir::shrinkOnce(&shrunk, fails, false)) {
    }
    return shrunk;
}

}  // namespace kqgtest
