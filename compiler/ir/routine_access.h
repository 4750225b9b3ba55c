// Checked access to the routines of a compilation and to their blocks, and the walks over
// a routine's instructions that every flow operation shares.
#pragma once

#include <cstdint>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"

// The routine, or null when the index names none.
inline ROUTINE_EXC* scmRoutineAt(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (pProgram == nullptr || pProgram->routines == nullptr || routine >= pInfo->routineCount) {
        return nullptr;
    }
    return &pProgram->routines[routine];
}

// True when the index names an existing block of the routine.
inline bool scmIsBlock(const ROUTINE_EXC* pRoutine, uint32_t block) {
    return pRoutine != nullptr && pRoutine->blocks != nullptr && block < pRoutine->blockSlots &&
           pRoutine->blocks[block].valid != 0;
}

// The block, or null when the index names no existing block.
inline BASIC_BLOCK* scmBlockAt(ROUTINE_EXC* pRoutine, uint32_t block) {
    return scmIsBlock(pRoutine, block) ? &pRoutine->blocks[block] : nullptr;
}

// Calls visit(instruction) for the instructions first..last of a list; `visit` may unlink
// the instruction it is given.
template <typename T, typename F>
void scmForEachInRange(T* pFirst, T* pLast, T* T::*next, F visit) {
    for (T* p = pFirst; p != nullptr;) {
        T* pNext = p->*next;
        visit(p);
        if (p == pLast) {
            break;
        }
        p = pNext;
    }
}

// The number of instructions in the block's list.
inline uint32_t scmBlockInstructionCount(const BASIC_BLOCK* pBlock) {
    uint32_t count = 0;
    if (pBlock->firstMir != nullptr) {
        scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC*) { ++count; });
    }
    return count;
}

// The instructions of the whole program: routine 0's list runs through every routine.
inline uint32_t scmProgramInstructionCount(SCM_SHADER_INFO_EXC* pInfo) {
    uint32_t count = 0;
    const ROUTINE_EXC* pMain = scmRoutineAt(pInfo, 0);
    for (const MIR_INST_EXC* p = pMain != nullptr ? pMain->firstMir : nullptr; p != nullptr; p = p->nextInst) {
        ++count;
    }
    return count;
}

template <typename F>
void scmForEachMirOfRoutine(ROUTINE_EXC* pRoutine, F visit) {
    scmForEachInRange(pRoutine->firstMir, pRoutine->lastMir, &MIR_INST_EXC::nextInst, visit);
}

template <typename F>
void scmForEachHirOfRoutine(ROUTINE_EXC* pRoutine, F visit) {
    scmForEachInRange(pRoutine->firstHir, pRoutine->lastHir, &INSTR_DESCRIPTOR::next, visit);
}

// Calls visit(routine index, block) for every block from block 2 of every routine that is
// not removed and holds instructions.
template <typename F>
void scmForEachLiveBlock(SCM_SHADER_INFO_EXC* pInfo, F visit) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
            BASIC_BLOCK* pBlock = &pRoutine->blocks[b];
            if (!pBlock->removed && pBlock->firstMir != nullptr) {
                visit(r, pBlock);
            }
        }
    }
}

// Calls visit(routine, instruction) for every instruction of every live block (as above);
// visit may insert before or after the instruction.
template <typename F>
void scmForEachBlockInstruction(SCM_SHADER_INFO_EXC* pInfo, F visit) {
    scmForEachLiveBlock(pInfo, [&](uint32_t r, BASIC_BLOCK* pBlock) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst,
                          [&](MIR_INST_EXC* pInst) { visit(pRoutine, pInst); });
    });
}
