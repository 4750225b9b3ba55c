// The walk of the HIR passes over the blocks of every routine, keeping the program
// record's loop nesting (hirLoopDepth) where the walk stands, as the use tests read it.
#pragma once

#include <cstdint>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/routine_access.h"

// Calls visit(routine, block) for the blocks from block 2 of each routine that are not
// removed; the nesting counts from 0 and is given back as it was at the end.
template <typename F>
void scmWalkHirBlocks(SCM_SHADER_INFO_EXC* pInfo, F visit) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (pProgram == nullptr) {
        return;
    }
    const uint32_t saved = pProgram->hirLoopDepth;
    pProgram->hirLoopDepth = 0;
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
            const BASIC_BLOCK& block = pRoutine->blocks[b];
            if (block.removed) {
                continue;
            }
            visit(r, b);
            if (block.flowType == SCM_FLOW_LOOP || block.flowType == SCM_FLOW_REP) {
                ++pProgram->hirLoopDepth;
            } else if ((block.flowType == SCM_FLOW_LOOP_END || block.flowType == SCM_FLOW_REP_END) &&
                       pProgram->hirLoopDepth != 0) {
                --pProgram->hirLoopDepth;
            }
        }
    }
    pProgram->hirLoopDepth = saved;
}
