// MIR register numbers. A MIR register is a (kind, number) pair; in the general and the
// predicate files the number itself says which class of register it is, and channel c of
// a four-channel register sits in the number's low two bits.
#pragma once

#include <cstdint>

// Register kinds (the MIR operand's kind word).
constexpr uint32_t SCM_KIND_GENERAL = 0;
constexpr uint32_t SCM_KIND_REG_INDEXED = 1;
constexpr uint32_t SCM_KIND_PREDICATE = 2;
constexpr uint32_t SCM_KIND_IMMEDIATE = 3;
constexpr uint32_t SCM_KIND_FIXED_4 = 4;
constexpr uint32_t SCM_KIND_FIXED_5 = 5;
constexpr uint32_t SCM_KIND_IO_SLOT = 6;
constexpr uint32_t SCM_KIND_SYSTEM_VALUE = 7;
constexpr uint32_t SCM_KIND_PATCH_INPUT = 8;
constexpr uint32_t SCM_KIND_NULL = 9;
constexpr uint32_t SCM_KIND_LINK = 10;
constexpr uint32_t SCM_KIND_BYPASS = 11;
constexpr uint32_t SCM_KIND_OPB = 12;
constexpr uint32_t SCM_KIND_FIXED_13 = 13;
constexpr uint32_t SCM_KIND_CONSTANT = 14;
constexpr uint32_t SCM_KIND_HARDWARE = 16;       // a fixed register of the general file
constexpr uint32_t SCM_KIND_SFWD = 18;           // feeds the next member of a combine group
constexpr uint32_t SCM_KIND_PREDEFINED = 19;     // the predefined constants
constexpr uint32_t SCM_KIND_XSHARP_INDEXED = 20;
// An operand of either relative kind names its index register, not the element it reaches.
constexpr bool scmIsRelativeKind(uint32_t kind) { return kind == SCM_KIND_REG_INDEXED || kind == SCM_KIND_XSHARP_INDEXED; }
constexpr uint32_t SCM_KIND_LOOP_COUNTER = 33;    // LPC0 to LPC3
constexpr uint32_t SCM_KIND_INDEX_COUNTER = 34;   // ILPC0 and ILPC1
constexpr uint32_t SCM_KIND_END_FETCH = 46;       // a fetch made only to carry a block's end bit
// Kinds of a value forwarded inside a combine group instead of read from a register.
inline constexpr bool scmIsForwardedKind(uint32_t kind) {
    return kind == SCM_KIND_FIXED_5 || kind == SCM_KIND_BYPASS || kind == SCM_KIND_OPB || kind == SCM_KIND_SFWD;
}
// Secondary kind: the index base is already absolute.
constexpr uint32_t SCM_KIND_ABSOLUTE_BASE = 34;

// System-value numbers (kind 7).
constexpr uint32_t SCM_SV_VERTEX_ID = 0;
constexpr uint32_t SCM_SV_INSTANCE_ID = 1;
constexpr uint32_t SCM_SV_PRIMITIVE_ID = 2;
constexpr uint32_t SCM_SV_THREAD_ID = 4;  // thread id, thread-group id and thread id in group
constexpr uint32_t SCM_SV_DOMAIN_POINT = 6;
constexpr uint32_t SCM_SV_GS_INSTANCE_ID = 7;
constexpr uint32_t SCM_SV_HS_PRIMITIVE_ID = 8;
constexpr uint32_t SCM_SV_DS_PRIMITIVE_ID = 9;

// Register classes of the data-flow tables and the allocators.
constexpr uint32_t SCM_CLASS_GENERAL = 0;    // kinds 0 and 20 (and 1)
constexpr uint32_t SCM_CLASS_PREDICATE = 1;  // kind 2
constexpr uint32_t SCM_CLASS_LINK = 2;       // kind 10
constexpr uint32_t SCM_CLASS_ADDRESS = 3;    // kind 4
constexpr uint32_t SCM_CLASS_COUNT = 4;

// General-file numbers, n being a four-channel register.
constexpr uint32_t SCM_REG_HIR_TEMP_END = 4096 * 4;        // HIR temporaries n below 4096
constexpr uint32_t SCM_REG_COMPILER_TEMP_FIRST = 4096;     // scmNextTmpRegNo_exc, n 4096 to 5119
constexpr uint32_t SCM_REG_COMPILER_TEMP_PS_FIRST = 4099;  // pixel shaders start here
constexpr uint32_t SCM_REG_COMPILER_TEMP_LAST = 5119;
constexpr uint32_t SCM_REG_TEMP_RANGE_FIRST = 5120;        // scmNextTmpRangeRegNo_exc, 5120 to 5135
constexpr uint32_t SCM_REG_TEMP_RANGE_LAST = 5135;
constexpr uint32_t SCM_REG_HS_CONTROL_POINT_ID = 20536;    // + 4n, hull shaders
constexpr uint32_t SCM_REG_HS_FORK_INSTANCE_ID = 20540;
constexpr uint32_t SCM_REG_HS_JOIN_INSTANCE_ID = 20544;    // also the D3D9 address register
constexpr uint32_t SCM_REG_D3D9_ADDRESS = SCM_REG_HS_JOIN_INSTANCE_ID;  // + 4n + c
constexpr uint32_t SCM_REG_LOOP_COUNTER_BASE = 20604;
constexpr uint32_t SCM_REG_LOOP_COUNTER_DEPTH0 = 20611;
constexpr uint32_t SCM_REG_INPUT_SLOT_BASE = 0xC6000;      // the indexable input range
constexpr uint32_t SCM_REG_INPUT_SLOT_LAST = 0xC6FFF;
constexpr uint32_t SCM_REG_OUTPUT_SLOT_BASE = 0xC7000;
constexpr uint32_t SCM_REG_DEPTH_OUTPUT = 0xC7020;         // output slot 8
constexpr uint32_t SCM_REG_COVERAGE_OUTPUT = 0xC7024;      // output slot 9
constexpr uint32_t SCM_REG_PATCH_OUTPUT_BASE = 0xC8000;
constexpr uint32_t SCM_REG_XSHARP_BASE = 0xC9000;          // 256 numbers per x# array
constexpr uint32_t SCM_REG_XSHARP_STRIDE = 256;
constexpr uint32_t SCM_REG_INDEX_FIRST = 22400;            // index registers of IADD_INDEX and CLD

// Predicate-file numbers.
constexpr uint32_t SCM_PRED_ROUTINE_FIRST = 768;           // routine and loop predicates 768 + k
constexpr uint32_t SCM_PRED_COMBINED_FIRST = 2048;         // scmNextCombinedPredNo_exc
constexpr uint32_t SCM_PRED_COMBINED_LAST = 2111;
constexpr uint32_t SCM_PRED_HIR_FOLD = 3072;               // HIR predicate indices fold from here
constexpr uint32_t SCM_PRED_IFCONV_SCRATCH = 4352;         // 0x1100, if-conversion's scratch
constexpr uint32_t SCM_PRED_FIXED_FIRST = 5136;            // hardware predicates 12 upward
constexpr uint32_t SCM_PRED_FIXED_LAST = 5152;
constexpr uint32_t SCM_PRED_LIVE_LANES = 6144;             // 0x1800, hardware predicate 7
constexpr uint32_t SCM_PRED_ALWAYS = 6148;
constexpr uint32_t SCM_PRED_BRANCH_COMPARE = 6152;
constexpr uint32_t SCM_PRED_IFCONV_BASE = 8192;            // if-conversion predicate n is 8192 + n
constexpr uint32_t SCM_PRED_RELOAD_FIRST = 12300;
constexpr uint32_t SCM_PRED_CALL_ALWAYS = 16384;           // 0x4000, the operand of a call made unconditional          // predicates reloaded from spilled ones
constexpr uint32_t SCM_PRED_BORROW = 0xFFFF;               // carries a predicate around a reload in a group
constexpr uint32_t SCM_PRED_SPILL_REG_BASE = 0x5480;       // general register of a spilled predicate, + slot

// MIR predicate slot by register: below 4096 slot 0, below 8192 slot 1, else slot 2.
constexpr uint32_t SCM_PRED_SLOT1_FIRST = 4096;
constexpr uint32_t SCM_PRED_SLOT2_FIRST = 8192;

// Constant-register numbers (kind 14): 16 registers of four channels per group.
constexpr uint32_t SCM_CONST_GROUP_STRIDE = 16384;
constexpr uint32_t SCM_CONST_GROUP_REGS = 16;
// Elements of one constant buffer before its numbers run into the next buffer's.
constexpr uint32_t SCM_CONST_BUFFER_ELEMENTS = SCM_CONST_GROUP_STRIDE / 4;

inline constexpr uint32_t scmRegNo(uint32_t reg, uint32_t channel) { return reg * 4 + channel; }
inline constexpr uint32_t scmRegChannel(uint32_t regNo) { return regNo & 3; }
inline constexpr uint32_t scmRegQuad(uint32_t regNo) { return regNo & ~3u; }
// Channel c of a register, counted from the register's own channel and wrapping within
// its four channels.
inline constexpr uint32_t scmRegChannelOf(uint32_t regNo, uint32_t c) {
    return scmRegQuad(regNo) + ((regNo + c) & 3);
}

inline constexpr uint32_t scmInputSlotReg(uint32_t slot, uint32_t c) {
    return SCM_REG_INPUT_SLOT_BASE + scmRegNo(slot, c);
}
inline constexpr uint32_t scmOutputSlotReg(uint32_t slot, uint32_t c) {
    return SCM_REG_OUTPUT_SLOT_BASE + scmRegNo(slot, c);
}
inline constexpr uint32_t scmPatchOutputReg(uint32_t slot, uint32_t c) {
    return SCM_REG_PATCH_OUTPUT_BASE + scmRegNo(slot, c);
}
inline constexpr uint32_t scmXSharpReg(uint32_t array, uint32_t element, uint32_t c) {
    return SCM_REG_XSHARP_BASE + SCM_REG_XSHARP_STRIDE * array + scmRegNo(element, c);
}
inline constexpr bool scmIsXSharpReg(uint32_t regNo) { return regNo >= SCM_REG_XSHARP_BASE; }
inline constexpr uint32_t scmXSharpArrayOf(uint32_t regNo) {
    return (regNo - SCM_REG_XSHARP_BASE) / SCM_REG_XSHARP_STRIDE;
}

// HIR predicate register r, channel c. Indices from 3072, and those of the D3D9 predicate
// file (which carry 0x1000), fold down by three times their base: p0 becomes 4096.
constexpr uint32_t SCM_HIR_PRED_FILE = 0x1000;
inline constexpr uint32_t scmHirPredicateReg(uint32_t r, uint32_t c) {
    const uint32_t base = r < SCM_PRED_HIR_FOLD ? 0 : (r < SCM_HIR_PRED_FILE ? SCM_PRED_HIR_FOLD : SCM_HIR_PRED_FILE);
    return scmRegNo(r, c) - 3 * base;
}

// D3D9 float constant r, channel c.
inline constexpr uint32_t scmD3D9ConstReg(uint32_t r, uint32_t c) {
    return c + 4 * (r % SCM_CONST_GROUP_REGS) + (r / SCM_CONST_GROUP_REGS) * SCM_CONST_GROUP_STRIDE;
}
// Element r, channel c of D3D10 constant buffer b.
inline constexpr uint32_t scmConstBufferReg(uint32_t b, uint32_t r, uint32_t c) {
    return 4 * r + c + SCM_CONST_GROUP_STRIDE * b;
}

// Loop counter of loop-register group g at loop depth d (depth 0 is its own number).
inline constexpr uint32_t scmLoopCounterReg(uint32_t group, uint32_t depth, uint32_t n, uint32_t c) {
    return depth == 0 ? SCM_REG_LOOP_COUNTER_DEPTH0 + 256 * group + 4 * n
                      : SCM_REG_LOOP_COUNTER_BASE + 256 * group + 4 * depth + 4 * n + c;
}
