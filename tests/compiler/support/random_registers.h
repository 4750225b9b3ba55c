// Registers for the random structured MIR programs of random_mir.h: every plain
// instruction becomes an arithmetic operation, a compare into a predicate or a sample over
// a few general registers, some of them vector, predicated or setting the condition codes;
// compare-and-branch and conditional calls read general registers too. The same seed
// gives the same registers.
//
//   generateRandomMir(info(), ir, seed, options);
//   assignRandomRegisters(info(), seed, RandomRegisterOptions{});
#pragma once

#include <cstdint>

struct SCM_SHADER_INFO_EXC;

namespace kqgtest {

struct RandomRegisterOptions {
    uint32_t registers = 3;          // general registers 0 .. n-1, four channels each
    uint32_t predicates = 2;         // if-conversion predicate pairs 8192 + 2k
    uint32_t vectorPercent = 30;     // instructions of two to four channels
    uint32_t predicatedPercent = 25; // instructions under an execution predicate
};

void assignRandomRegisters(SCM_SHADER_INFO_EXC* pInfo, uint32_t seed, const RandomRegisterOptions& options);

}  // namespace kqgtest
