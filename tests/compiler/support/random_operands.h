// Random operands for a random MIR program (random_mir.h), so that data-flow analyses have
// definitions and reads to follow. Every plain instruction becomes one of a few
// arithmetic operations or a sample over a handful of registers: a random channel count,
// destination and sources (mostly general registers, some predicate, address, x#-indexed
// and immediate operands, some scalar sources), and a few indexed forms; conditional
// branches and calls read a general register. The same seed gives the same operands.
//
//   generateRandomMir(info(), ir, seed, options);
//   assignRandomOperands(info(), seed, RandomOperandOptions{});
#pragma once

#include <cstdint>

struct SCM_SHADER_INFO_EXC;

namespace kqgtest {

struct RandomOperandOptions {
    uint32_t registers = 6;  // four-channel registers of each kind that are used
    bool otherKinds = true;  // predicate, address, x#-indexed and immediate operands besides general registers
};

void assignRandomOperands(SCM_SHADER_INFO_EXC* pInfo, uint32_t seed, const RandomOperandOptions& options);

}  // namespace kqgtest
