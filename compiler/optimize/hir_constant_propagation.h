// Constant propagation and folding over a straight range of HIR instructions: which lanes
// of each temporary and of each element of an indexable temporary hold a known constant,
// sources whose lanes are all known replaced by immediates, relative indices with a known
// index register resolved, constant elements of the immediate constant buffer read, and
// instructions whose sources are all immediates folded into moves of their results. Every
// flow-control instruction forgets all that is known.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct INSTR_DESCRIPTOR;
struct SCM_SHADER_INFO_EXC;

// One known register, or one element of an indexable temporary.
typedef struct HIR_CP_ENTRY {
    int32_t valid;
    uint32_t index0;  // the array number of an indexable temporary, 0 for a temporary
    uint32_t regNum;  // the register, or the element within the array
    uint32_t value[4];
    uint8_t laneMask;  // bit i: lane i is known; none left makes the entry invalid
} HIR_CP_ENTRY;

// What a run knows of one register type; the entries grow in steps of 64.
typedef struct HIR_CP {
    uint32_t count;
    HIR_CP_ENTRY* entries;
} HIR_CP;

constexpr uint32_t SCM_HIR_CP_GROWTH = 64;

// From first along the next links up to, not including, end (null: the end of the list).
// 0, or 0x80000002 when a table cannot be allocated or grown or a move cannot be inserted;
// what was rewritten before stays rewritten.
KQG_EXPORT int scmHIRConstantPropagationForCodeRange_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pFirst,
                                                         INSTR_DESCRIPTOR* pEnd);

// The fold-and-record step of one instruction whose sources are resolved: an unpredicated
// instruction whose sources are all immediates and whose opcode the evaluator computes
// becomes a move of its result into a temporary or indexable destination, which is then
// known; a second destination gets a move of its own right after it. Otherwise the lanes
// it writes are forgotten. 0, or 0x80000002.
KQG_EXPORT int scmDoHIRConstantFolding(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pInst, HIR_CP* pTemps,
                                       HIR_CP* pIndexables);
