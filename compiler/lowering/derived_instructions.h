// Derived instructions: how a lowering worker that needs more than one EU operation, or
// other operands, builds the instructions it hands to the emitters and to other workers.
// It copies the scratch instruction whole into a local INSTR_DESCRIPTOR, edits the copy
// with the standard edits below, passes it on, and repeats for each further operation.
// A worker never assumes that the dispatch called it: workers call each other with such
// copies. Each edit sets exactly the fields it names.
#pragma once

#include <cstdint>

#include "compiler/ir/hir_records.h"

// Operand-presence words of derived instructions: destination 0 with source 0, with
// sources 0 and 1, with sources 0 to 2.
constexpr uint32_t SCM_OPERANDS_DS0 = 9;
constexpr uint32_t SCM_OPERANDS_DS0S1 = 25;
constexpr uint32_t SCM_OPERANDS_DS0S1S2 = 57;

constexpr uint32_t SCM_WRITE_XYZW = 0xF;
constexpr uint32_t SCM_RESULT_SATURATE = 0x1;  // result-modifier bit

// Immediate-handling flag bit of an immediate that stays in the instruction instead of
// being moved into a temporary.
constexpr uint32_t SCM_IMM_KEEP = 0x1;
// The same flag word's native-modifier bits: the instruction encodes the source's absolute
// value, negation or negated absolute value itself.
constexpr uint32_t SCM_SRC_NATIVE_ABSOLUTE = 0x2;
constexpr uint32_t SCM_SRC_NATIVE_NEGATE = 0x4;
constexpr uint32_t SCM_SRC_NATIVE_NEG_ABSOLUTE = 0x8;

// Relative-addressing flag bits an operand built here never carries.
constexpr uint8_t SCM_SRC_REL_CLEARED = SCM_SRC_REL_INDEX | SCM_SRC_REL_COMPANION;

// Destination 0 := temporary t (register type 0), write mask `mask`, no modifier or shift.
inline void scmDeriveDstTemp(INSTR_DESCRIPTOR* pCopy, uint32_t t, uint32_t mask) {
    VSDESTINATION_tag& dst = pCopy->dst[0];
    dst.regType = SCM_HIR_TEMP;
    dst.regNum = t;
    dst.index0 = 0;
    dst.dstModifier = 0;
    dst.shiftScale = 0;
    dst.relative = 0;
    dst.writeMask = mask;
}

// Destination 0 := the scratch instruction's, whole.
inline void scmDeriveDstHir(INSTR_DESCRIPTOR* pCopy, const INSTR_DESCRIPTOR* pScratch) {
    pCopy->dst[0] = pScratch->dst[0];
}

// Source k := register `regType` `regNum` (first index 0, no modifier), read with the
// selectors s.
inline void scmDeriveSrcRegister(INSTR_DESCRIPTOR* pCopy, uint32_t k, uint32_t regType, uint32_t regNum,
                                 const uint32_t (&s)[4]) {
    VSSOURCE_tag& src = pCopy->src[k];
    src.regType = regType;
    src.regNum = regNum;
    src.index0 = 0;
    src.srcModifier = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        src.swizzle[c] = s[c];
    }
    src.addrFlags = static_cast<uint8_t>(src.addrFlags & ~SCM_SRC_REL_CLEARED);
}

// Source k := temporary t read with the selectors s.
inline void scmDeriveSrcTemp(INSTR_DESCRIPTOR* pCopy, uint32_t k, uint32_t t, const uint32_t (&s)[4]) {
    scmDeriveSrcRegister(pCopy, k, SCM_HIR_TEMP, t, s);
}

// Source k := the immediate v, read in every channel.
inline void scmDeriveSrcImmediate(INSTR_DESCRIPTOR* pCopy, uint32_t k, uint32_t v) {
    constexpr uint32_t kAllX[4] = {0, 0, 0, 0};
    scmDeriveSrcRegister(pCopy, k, SCM_HIR_IMMEDIATE, 0, kAllX);
    pCopy->src[k].srcValue[0] = v;
}

// Source k := the scratch instruction's source j, whole.
inline void scmDeriveSrcHir(INSTR_DESCRIPTOR* pCopy, uint32_t k, const INSTR_DESCRIPTOR* pScratch, uint32_t j) {
    pCopy->src[k] = pScratch->src[j];
}

// Source k := the scratch instruction's source j, every selector the one of channel c.
inline void scmDeriveSrcComponent(INSTR_DESCRIPTOR* pCopy, uint32_t k, const INSTR_DESCRIPTOR* pScratch, uint32_t j,
                                  uint32_t c) {
    pCopy->src[k] = pScratch->src[j];
    const uint32_t component = pScratch->src[j].swizzle[c];
    for (uint32_t& s : pCopy->src[k].swizzle) {
        s = component;
    }
}

// The same without relative addressing, as the compares read their operands.
inline void scmDeriveSrcComponentFixed(INSTR_DESCRIPTOR* pCopy, uint32_t k, const INSTR_DESCRIPTOR* pScratch,
                                       uint32_t j, uint32_t c) {
    scmDeriveSrcComponent(pCopy, k, pScratch, j, c);
    pCopy->src[k].addrFlags = static_cast<uint8_t>(pCopy->src[k].addrFlags & ~SCM_SRC_REL_CLEARED);
}

inline void scmDeriveOperands(INSTR_DESCRIPTOR* pCopy, uint32_t operands) { pCopy->instFlags = operands; }

// Work on temporaries runs in every channel: the predicate is cleared, and restored from
// the scratch instruction for the writes of the result.
inline void scmDerivePredicateCleared(INSTR_DESCRIPTOR* pCopy) { pCopy->pred.flags &= ~SCM_PRED_PRESENT; }
inline void scmDerivePredicateRestored(INSTR_DESCRIPTOR* pCopy, const INSTR_DESCRIPTOR* pScratch) {
    pCopy->pred.flags = (pCopy->pred.flags & ~SCM_PRED_PRESENT) | (pScratch->pred.flags & SCM_PRED_PRESENT);
}

// Selectors.
constexpr uint32_t SCM_SELECT_XYZW[4] = {0, 1, 2, 3};
inline constexpr auto scmSelectAll(uint32_t c) {
    struct Selectors {
        uint32_t s[4];
    };
    return Selectors{{c, c, c, c}};
}
