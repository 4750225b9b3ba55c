// Random ps_4_0 programs of D3D10 loops whose body opens with a compare and a breakc on it
// (the shape the loop code generation gives one head branch), for differential tests of
// that form: loops nested up to three deep and under ifs, every compare of the lt and ge
// groups with either breakc test and either operand order, and compare results that are
// read again, in the body or behind the loop (where they hold the exit condition), or
// written before any read. The loop bounds (1 to 4, 1 to 2 at the third level) come from
// bits 20 and 21 of cb0[0]; the counts and sums, on the bits of 2.0f, end in o0. The same seed gives the same
// program.
//
//   const kqgtest::Words tokens = kqgtest::randomExitTestLoops(seed);
#pragma once

#include <cstdint>

#include "compiler/support/token_builder.h"

namespace kqgtest {

Words randomExitTestLoops(uint32_t seed);

}  // namespace kqgtest
