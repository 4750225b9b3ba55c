// The operand and placement rules the induction-variable building and the loop rewrites
// built on it share: an operand of a value computed in front of a loop, the computation
// itself, the empty instructions it is placed in, the sources an operation reads and the
// blocks' visited marks of the assignment test.
#pragma once

#include <cstdint>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/induction_variables.h"

namespace scm_iv {

// A value of the IV code: immediate bits (kind 3) or a register, with its source modifier.
struct Operand {
    uint32_t value;
    uint32_t kind;
    uint32_t modifier;
};

// What a computation in front of a loop gave: a value or register, and the instruction that
// computes it (null for an identity or a folded value).
struct Computed {
    uint32_t value = 0;
    uint32_t kind = SCM_KIND_IMMEDIATE;
    MIR_INST_EXC* inst = nullptr;
};

// compute(op, a, b) into the empty instruction *ppSlot.
inline Computed compute(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppSlot, uint32_t op, uint32_t isSigned, Operand a,
                        Operand b) {
    Computed c;
    scmInsertComputeIvInst_exc(pInfo, ppSlot, op, isSigned, 0xF, a.value, a.kind, 0, a.modifier, b.value, b.kind, 0,
                               b.modifier, &c.value, &c.kind, &c.inst);
    return c;
}

inline BASIC_BLOCK* blockOf(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst) {
    return scmBlockAt(scmRoutineAt(pInfo, pInst->routineNo), pInst->blockNo);
}

// A fresh empty instruction right after pAfter; null when the pool is exhausted.
inline MIR_INST_EXC* emptyAfter(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pAfter) {
    MIR_INST_EXC* pPosition = pAfter;
    return scmInsertMirInstAutoUpdate_exc(&pPosition, pInfo, nullptr, 0) == SCM_STATUS_SUCCESS ? pPosition : nullptr;
}

// An empty instruction that nothing filled goes again.
inline void deleteEmpty(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    if (pInst != nullptr && pInst->opcodeWord == 0) {
        scmDeleteMirInst_exc(pInfo, pInst->routineNo, blockOf(pInfo, pInst), pInst);
    }
}

inline void clearVisitedMarks(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t b = 0; scmIsBlock(pRoutine, b); ++b) {
            pRoutine->blocks[b].visited = 0;
        }
    }
}

// Source 0 by bit 17, source 1 by bit 18, source 2 for the three-source forms.
inline bool readsSource(const MIR_INST_EXC* pInst, uint32_t s) {
    const uint32_t low = pInst->opcodeWord & 0xFFFF;
    switch (s) {
    case 0: return (pInst->opcodeWord & EU_ATTR_SRC0) != 0;
    case 1: return (pInst->opcodeWord & EU_ATTR_SRC1) != 0;
    default: return low < 0x400 || (low >= 0x180A && low <= 0x180D);
    }
}

}  // namespace scm_iv
