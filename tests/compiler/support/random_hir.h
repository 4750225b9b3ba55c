// Random D3D10 token streams (shader model 4.0, 4.1 and 5.0, vertex and pixel shaders) for
// differential tests of the HIR passes: the compiler's decoder makes their HIR as it makes
// a corpus shader's. Each program is a random nest, within an instruction budget, of
//
//   - float, integer and conversion arithmetic over a few temporaries, the inputs v0 and
//     v1, cb0, immediates, an immediate constant buffer (floats, and integers that are no
//     NaN pattern) and an indexable temporary x0[8]
//     (elements at immediate indices, at indices known from earlier moves or from a loop
//     counter, and at indices computed from inputs), with source modifiers, saturation,
//     the two-destination imul, umul, udiv and sincos, exp, log, rsq and sqrt, and
//     arithmetic on immediates only, which folds;
//   - ifs on a value known constant, on a loop counter's compare (known in each copy of an
//     unfolded loop), on a condition an enclosing if or the last closed one tested
//     (sometimes overwritten since), and on data;
//   - loops: integer counters that leave through ilt, ige, ult or uge and a breakc (either
//     polarity, counting up or down, steps 1 to 3, trip counts 0 to a few, a few tens, and
//     1023 to 1025 for outermost loops), float counters stepping 0.1, 0.2, 0.25, 0.3 or
//     1.0, data breaks and continues inside (breakc and continuec, or break and continue in
//     an if; a continue only where the counter advances before the body), loops that run
//     once (their body ended by a break), nested up to three deep;
//   - switches on a selector known constant, taken from a loop counter or from the
//     inputs, with one to three case groups (stacked labels, breaks, fall-through) and a
//     default (before, among or after the cases) or none.
//
// Every loop ends within its trip count and every relative index stays within its buffer
// or array; the program ends by moving its temporaries and an element of x0 to o0 to o6.
// The same seed gives the same program.
//
//   const kqgtest::Words tokens = kqgtest::randomHirProgram(seed);
#pragma once

#include <cstdint>
#include <functional>

#include "compiler/support/token_builder.h"

namespace kqgtest {

struct RandomHirOptions {
    uint32_t statements = 7;      // statements of the outermost level
    uint32_t nesting = 3;         // deepest nesting of ifs, loops and switches
    uint32_t instructions = 160;  // the budget: nesting stops growing past it
};

Words randomHirProgram(uint32_t seed, const RandomHirOptions& options = RandomHirOptions{});

// A D3D10 token stream cut down while `fails` holds of it, to show a fault in few
// instructions: whole if, loop and switch blocks, then single instructions other than the
// declarations, the block structure and ret, are left out one at a time, as long as one
// goes. `fails` must hold of the tokens given.
Words shrinkDx10Program(const Words& tokens, const std::function<bool(const Words&)>& fails);

}  // namespace kqgtest
