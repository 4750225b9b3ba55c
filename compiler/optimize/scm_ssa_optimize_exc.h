// Constant evaluation on the host for the MIR optimisers: the EU's source modifiers,
// destination scales and destination modifiers applied to constant lanes, which the
// lanes hold as plain 32-bit patterns (read as floats or as integers by the caller's
// integer flag, never converted).
#pragma once

#include <cstdint>

#include "platform/export.h"
#include "platform/math_clang.h"

// Source-modifier codes: 1 negate, 2 absolute value, 3 negated absolute value; any other
// code changes nothing.
KQG_EXPORT uint32_t scmApplyConstSrcModifiersForChannel_exc(uint32_t value, uint32_t modifier, uint32_t isInteger);
KQG_EXPORT void scmApplyConstSrcModifiers_exc(V4_tag* pValue, uint32_t modifier, uint32_t isInteger);
// The one code equal to applying the inner modifier first and the outer one second.
KQG_EXPORT uint32_t scmGetDrawTimeConstModifiers_exc(uint32_t outer, uint32_t inner);
// Destination scales: 1 times 2, 2 times 4, 3 times 8, 12 to 15 times 1/16 to 1/2; other
// codes change nothing.
KQG_EXPORT void scmApplyConstDstScales_exc(V4_tag* pValue, uint32_t scale);
// Destination-modifier bits: 0x01 saturate (float results only), 0x10 bias and scale
// (also on integer results, as float arithmetic on the lane bits); saturate comes first.
KQG_EXPORT void scmApplyConstDstModifiers_exc(V4_tag* pValue, uint32_t modifiers, uint32_t isInteger);

struct MIR_INST_EXC;
struct MIR_SRC_REG;
struct SCM_SHADER_INFO_EXC;

// The sources the constant evaluation and the SSA optimisations count for an opcode word,
// sources 0 up to the count less one: one for each of the source-0 and source-1 bits, one
// for the three-source operations (below 0x400) and the indexed emits (0x180a to 0x180d),
// one for the immediate form's immediate.
inline constexpr uint32_t scmCountedSources(uint32_t opcodeWord) {
    const uint32_t low = opcodeWord & 0xFFFF;
    return ((opcodeWord >> 17) & 1) + ((opcodeWord >> 18) & 1) + ((low < 0x400 || (low >= 0x180a && low <= 0x180d)) ? 1 : 0) +
           ((opcodeWord >> 23) & 1);
}

// Source 0 of a shiftable integer operation as the operation reads it: shifted left by
// `shift` when positive, else right by its negation (arithmetically for IADD and ISUB,
// 0x8d0f0884, 0x8c8b0c84, 0x8d0f0886 and 0x8c8b0c86); counts modulo 32.
inline uint32_t scmShiftedSourceZero(uint32_t opcodeWord, int32_t shift, uint32_t value) {
    const bool arithmetic =
        opcodeWord == 0x8d0f0884 || opcodeWord == 0x8c8b0c84 || opcodeWord == 0x8d0f0886 || opcodeWord == 0x8c8b0c86;
    if (shift > 0) {
        return value << (static_cast<uint32_t>(shift) & 31);
    }
    const uint32_t count = static_cast<uint32_t>(-static_cast<int64_t>(shift)) & 31;
    return arithmetic ? static_cast<uint32_t>(static_cast<int32_t>(value) >> count) : value >> count;
}

// One EU operation on four-lane constants: pSources holds a, b and c (source 0 to 2),
// whose float lanes are flushed in place unless the operation is an integer one, a move
// or a conversion. Float results are computed in single precision, each step rounded;
// integer operations are signed when `isSigned` is non-zero, and source 0 of the shiftable
// ones is shifted by `shift` (left when positive). Compares take the codes 1 to 6 and
// write all ones or 0. An operation outside the evaluator's tables (or a compare code
// outside 1 to 6, or a conversion whose control word is not 0x47c0) leaves the result as
// it was.
KQG_EXPORT void scmComputeResultConstant_exc(uint32_t opcodeWord, uint32_t isSigned, uint32_t condCode, int32_t shift,
                                             V4_tag* pResult, V4_tag* pSources);
// What the instruction computes when its sources are immediates (or, for a plain move of
// a constant register, that register itself, copied whole into the output): 0 with the
// four lanes in the output's laneValues (flag 0) or the output made a constant operand
// by scmCreateOptConstSrc_exc (flag set); 1 when it cannot fold: a counted source that is
// not an immediate, or an operation that yields no lane.
KQG_EXPORT int scmConstantFolding_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, MIR_SRC_REG* pOut,
                                      uint32_t makeOperand);
// Makes the output an operand that reads lane x of the value from the float constant banks
// (a slot that holds it already, else a free one it fills), or a slot reserved as zero
// when there is no value; an immediate when no slot is free.
KQG_EXPORT void scmCreateOptConstSrc_exc(SCM_SHADER_INFO_EXC* pInfo, const V4_tag* pValue, MIR_SRC_REG* pOut);

// The SSA optimisations of the MIR: SSA form, sparse conditional constant propagation
// (with branch unfolding between runs under pass-mask bit 32), its results written into
// the MIR, blocks and flow graph rebuilt when the flow changed, SSA form removed. 0, or 1
// when the last unfolding found nothing or SSA form was not built (the program is then
// unchanged), or a negative status.
KQG_EXPORT int scmSsaOptimize_exc(SCM_SHADER_INFO_EXC* pInfo);
