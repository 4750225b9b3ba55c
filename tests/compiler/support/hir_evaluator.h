// What a HIR instruction computes, written from the public Direct3D 9 and Direct3D 10
// shader instruction documentation (not from the compiler): the reference that lowered MIR
// is checked against. Float arithmetic is IEEE single precision; denormal inputs and
// results of arithmetic are flushed to zero; moves keep their bits.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <utility>

struct INSTR_DESCRIPTOR;

namespace kqgtest {

using Lanes = std::array<uint32_t, 4>;

// HIR registers by (register type, number): temporaries (type 0) hold bits, predicates
// (type 19) 0 or 1 per lane.
using HirRegisters = std::map<std::pair<uint32_t, uint32_t>, Lanes>;

// The lanes of destination 0 the instruction writes (the others stay as *pOut had them);
// false for an opcode the evaluator does not know. Opcodes: mov, add, sub, mad, mul, rcp,
// rsq (D3D9 and D3D10), min, max, exp, log (D3D9 and D3D10), frc, abs, setp, ftoi, ftou,
// round_ne, round_ni, round_pi, round_z.
bool evaluateHir(const INSTR_DESCRIPTOR& inst, uint32_t shaderVersion, const HirRegisters& registers, Lanes* pOut);

// movc: the condition's bits other than 0 select a.
uint32_t referenceSelect(uint32_t condition, uint32_t a, uint32_t b);

// The comparisons of a against b (compare kinds 1 greater to 6 less or equal): floats
// ordered, so that with a NaN only "not equal" holds; integers signed or unsigned.
enum class Operands { Float, SignedInteger, UnsignedInteger };
bool referenceCompare(uint32_t kind, Operands operands, uint32_t a, uint32_t b);

// Flushing and equality up to the sign of zero and NaN payloads.
uint32_t flushDenormal(uint32_t bits);
bool sameFloat(uint32_t a, uint32_t b);

}  // namespace kqgtest
