// What a HIR instruction computes, written from the public Direct3D 9 and Direct3D 10
// shader instruction documentation (not from the compiler): the reference that lowered MIR
// is checked against. Float arithmetic is IEEE single precision; denormal inputs and
// results of arithmetic are flushed to zero; moves keep their bits.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "compiler/support/texel_function.h"

struct INSTR_DESCRIPTOR;

namespace kqgtest {

using Lanes = std::array<uint32_t, 4>;

// Lanes written in the tests: a float's bits, four floats, one value in every lane.
inline uint32_t floatLane(float value) { return std::bit_cast<uint32_t>(value); }
inline Lanes floatLanes(float x, float y, float z, float w) {
    return {floatLane(x), floatLane(y), floatLane(z), floatLane(w)};
}
inline Lanes repeatedLane(uint32_t bits) { return {bits, bits, bits, bits}; }

// HIR registers by (register type, number): temporaries (type 0) hold bits, predicates
// (type 19) 0 or 1 per lane. The number of a two-dimensional operand holds its outer index
// (a geometry shader's vertex, a constant buffer) in multiples of kHirOuterStride, as the
// callers fold it in. A relatively addressed source reads the register its number plus the
// integer in its index register's selected lane names (its outer index's in multiples of
// the stride).
using HirRegisters = std::map<std::pair<uint32_t, uint32_t>, Lanes>;
constexpr uint32_t kHirOuterStride = 4096;

// The register source s of the instruction reads, its relative indices applied.
uint32_t hirSourceRegister(const INSTR_DESCRIPTOR& inst, uint32_t s, const HirRegisters& registers);

// The lanes of destination 0 the instruction writes (the others stay as *pOut had them),
// with its destination shift and saturation; false for an opcode the evaluator does not
// know. Opcodes: mov, add, sub, mad, mul, rcp,
// rsq (D3D9 and D3D10), min, max, exp, log (D3D9 and D3D10), frc, abs, setp, ftoi, ftou,
// round_ne, round_ni, round_pi, round_z, sqrt, div, flr, mod (x - y floor(x / y)), expe and
// loge (e^x, ln x), pow (D3D9: of |x|).
bool evaluateHir(const INSTR_DESCRIPTOR& inst, uint32_t shaderVersion, const HirRegisters& registers, Lanes* pOut);

// Every destination the instruction writes, into *pRegisters: the opcodes above and the
// integer and bit instructions (iadd, ineg, imul, umul, imad, umad, imin, imax, umin,
// umax, ishl, ishr, ushr, and, or, xor, not, uaddc, usubb, movc, swapc; the modifiers of
// movc's two values are the float ones), the compares
// (eq, ne, lt, ge, ieq, ine, ilt, ige, ult, uge: 0xFFFFFFFF or 0), lrp, the dot products
// (dp2, dp3, dp4, dp2add, dph), the matrix products, nrm, sge, slt, cmp, cnd, sgn, step,
// sign, any and all; udiv and idiv (quotient and remainder; truncating, the remainder with
// the dividend's sign; a zero divisor gives all-ones magnitudes), msad, expp and logp of
// vertex shaders 1.x; crs (x, y, z), dst, mix, sstep, the extended swizzle swz (its lane
// controls in the HIR word) and bem (its matrix in the constant register 226 + its
// destination's number), texcoord and texdp3 of pixel shaders 1.x (the coordinate set t(n)
// as register type 39, number n). The texture reads sample the texel function of
// `textures` (texel_function.h) with the request each instruction's documentation gives:
// D3D9 tex (pixel shaders 1.0 to 1.3: stage n's coordinate set into t(n); 1.4: source 0
// through the destination's stage), texld, texldp (x, y, z divided by w), texldb (bias w),
// texldl (level w), texldd (gradients sources 2 and 3), the result swizzle of the sampler
// from shader model 3 on; texbem and texbeml (their matrix in the constant register 226 +
// the stage, the luminance in 234 + the stage); D3D10 sample, sample_b, sample_l, sample_d,
// sample_c, sample_c_lz, ld (integer coordinates, level w) and ld_ms (its sample index)
// with texel offsets, and ld_raw and ld_structured on a t#, each through the resource's
// swizzle; the resource queries resinfo, bufinfo, sampleinfo and samplepos on what
// `textures` reports of the resource, view or rasterizer (ResourceSizes), through the
// resource operand's swizzle. Also texcrd of pixel
// shaders 1.4 (source 0 as it stands), texdepth (r.x / r.y, 1 where r.y is 0, clamped,
// into the depth output: register type 9, number 0), mova and the mov into a0 of vertex
// shaders 1.x (the integers, rounded to the nearest or down), itof, utof, ubfe, ibfe,
// bfi, sincos (D3D9: cos into x, sin into y; D3D10: sin into destination 0, cos into
// destination 1), countbits, firstbit_hi, firstbit_lo, firstbit_shi (counted from the top bit for
// hi and shi; all ones when no bit is found), f32tof16 and f16tof32. A D3D9 destination
// shift scales a float result before its saturation. False for an opcode not known here.
// A carry or borrow is 1 or 0.
bool evaluateHirInto(const INSTR_DESCRIPTOR& inst, uint32_t shaderVersion, HirRegisters* pRegisters,
                     const TextureModel& textures = TextureModel{});

// What a run does with an instruction that is not flow control: evaluate it as
// evaluateHirInto, step over it (declarations), or stop the run there.
enum class HirStep { Evaluate, Skip, Stop };
using HirStepHook = std::function<HirStep(const INSTR_DESCRIPTOR&)>;

// Runs a program from pFirst to the end of its main routine (its first ret or label, or
// its end), following its structured flow. D3D10: if/else/endif, loop/endloop,
// switch/case/default/endswitch (the first case equal to the selector, else the default;
// bodies fall through), break, breakc, continue, continuec, call, callc, ret, retc. D3D9:
// if b (! negates), ifc and breakc (compare kinds 1 to 6 on floats), else, endif, loop aL, i
// (i.x iterations, aL from i.y in steps of i.z, register type 15; its outer value comes
// back at the end), rep i, endloop, endrep, break, breakp [!]p, call, callnz l, [!]b or
// [!]p, label, ret. A call runs from the instruction after its label to the routine's ret
// or next label. The hook (none: evaluate all) sees every other instruction as it runs;
// samples read `textures`.
// False, with *ppStopped (when given) at the instruction, when the hook stops the run, at
// an instruction the evaluator does not know, a break or continue with nothing to leave
// in its routine, a call to a missing label, or when the run does not end.
bool runHirProgram(const INSTR_DESCRIPTOR* pFirst, uint32_t shaderVersion, HirRegisters* pRegisters,
                   const HirStepHook& hook = {}, const INSTR_DESCRIPTOR** ppStopped = nullptr,
                   const TextureModel& textures = TextureModel{});

// movc: the condition's bits other than 0 select a.
uint32_t referenceSelect(uint32_t condition, uint32_t a, uint32_t b);

// The comparisons of a against b (compare kinds 1 greater to 6 less or equal): floats
// ordered, so that with a NaN only "not equal" holds; integers signed or unsigned.
enum class Operands { Float, SignedInteger, UnsignedInteger };
bool referenceCompare(uint32_t kind, Operands operands, uint32_t a, uint32_t b);

// One thread's view of UAV (u#) and thread-group shared memory (g#), as the D3D11
// documentation describes it: 32-bit words by (buffer number, word of the buffer); element
// i of a structured buffer of stride s begins at byte i × s. A typed UAV's elements are
// four components by their coordinates (the unused ones 0); an atomic works on the
// element's first. A UAV's hidden counter is what imm_atomic_alloc counts up (returning
// the count before) and imm_atomic_consume down (returning the count after). Words,
// components and counters never written read 0.
struct MemoryModel {
    std::map<uint32_t, uint32_t> uavStride;    // u# -> bytes per structure; raw buffers absent
    std::map<uint32_t, uint32_t> blockStride;  // g# -> bytes per structure; raw blocks absent
    std::map<uint32_t, uint32_t> typedCoordinates;  // u# -> coordinate count of a typed UAV
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> uav;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> shared;
    std::map<std::pair<uint32_t, Lanes>, Lanes> typed;
    std::map<uint32_t, uint32_t> counters;  // u# -> its counter
};

// ld_raw, store_raw, ld_structured, store_structured, ld_uav_typed and store_uav_typed on
// a u# or g#, the atomics (atomic_* and imm_atomic_*) on one and the counter's: the
// words written into *pMemory, the returned values into *pRegisters. False for any other
// instruction or operand.
bool evaluateMemoryHir(const INSTR_DESCRIPTOR& inst, HirRegisters* pRegisters, MemoryModel* pMemory);

// Flushing and equality up to the sign of zero and NaN payloads.
uint32_t flushDenormal(uint32_t bits);
bool sameFloat(uint32_t a, uint32_t b);

}  // namespace kqgtest
