#pragma once

// The loop shape the loop-counter conversion and the loop split both work on.

#include <cstdint>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/routine_access.h"

namespace one_block_loop {

// The condition under which a branch is always taken.
constexpr uint32_t kConditionAlways = 7;

// An innermost loop of a D3D10-or-later shader that starts at block `block` with an IB or B
// head no barrier keeps as it is, its whole body the next block, closed by the
// unconditional back branch to the head. Gives the head and the back branch.
inline bool findOneBlockLoop(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, MIR_INST_EXC** ppHead,
                             MIR_INST_EXC** ppBack) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (scmShaderMajor(pInfo->shaderVersion) <= 3 || pRoutine == nullptr || !scmIsBlock(pRoutine, block) ||
        !scmIsBlock(pRoutine, block + 1)) {
        return false;
    }
    const BASIC_BLOCK& start = pRoutine->blocks[block];
    const BASIC_BLOCK& body = pRoutine->blocks[block + 1];
    MIR_INST_EXC* pHead = start.lastMir;
    if (start.flowType != SCM_FLOW_LOOP || pHead == nullptr || pHead->treeLinks[SCM_LOOP_FIRST_CHILD] != nullptr ||
        scmMirFlag(pHead, SCM_MIRF_NO_LOOP_OPT) || (pHead->opcodeWord != EU_IB && pHead->opcodeWord != EU_B_REG) ||
        scmMirIsPredicated(pHead) || body.removed || body.flowType != SCM_FLOW_LOOP_END) {
        return false;
    }
    MIR_INST_EXC* pBack = body.lastMir;
    if (pBack == nullptr || pBack == body.firstMir || pBack->opcodeWord != EU_IB ||
        pBack->condCode != kConditionAlways || scmMirIsPredicated(pBack) || pBack->branchTarget != pHead) {
        return false;
    }
    *ppHead = pHead;
    *ppBack = pBack;
    return true;
}

}  // namespace one_block_loop
