// A walk over the blocks of a program in the middle of its compilation with an IPS DAG, for
// checks that build DAGs (and combine or schedule on them) and must leave the compilation
// as they found it.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"

namespace kqgtest {

// Calls visit(routine, block, pDag) for every block that holds code, with the IPS DAG of
// dagMode (1 the scheduler's, 0 the combiner's) ready for the visitor to build. After each
// visit the block's DAG memory is freed and the block's DR pass count and the block's and
// routine's first and last instructions are put back; after each routine every instruction
// of it as it was; at the end the DAG, the combine-info set and the active register class.
// False when the DAG or the combine-info set cannot be had.
template <typename F>
bool forEachBlockIpsDag(SCM_SHADER_INFO_EXC* pInfo, uint32_t dagMode, F visit) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const uint32_t activeClass = pProgram->activeClass;
    if (scmInitCombineInfoSet_exc(pInfo) != SCM_STATUS_SUCCESS) {
        return false;
    }
    DAG_tag* pDag = scmInitDAGInfoIPS_exc(pInfo, dagMode);
    if (pDag == nullptr) {
        scmDestroyCombineInfoSet_exc(pInfo);
        return false;
    }
    if (dagMode == 1) {
        pDag->scheduleMode = 1;
    }
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC& routine = pProgram->routines[r];
        std::vector<std::pair<MIR_INST_EXC*, MIR_INST_EXC>> kept;
        for (MIR_INST_EXC* p = routine.firstMir; p != nullptr; p = p->nextInst) {
            kept.emplace_back(p, *p);
        }
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; b < routine.blockSlots && routine.blocks[b].valid; ++b) {
            BASIC_BLOCK& block = routine.blocks[b];
            if (block.removed || block.firstMir == nullptr) {
                continue;
            }
            const uint32_t drPassCount = block.drPassCount;
            MIR_INST_EXC* const ends[] = {block.firstMir, block.lastMir, routine.firstMir, routine.lastMir};
            visit(r, b, pDag);
            scmFreeAllOtherSchedulerMemoryOfThisBlockIPS_exc(r, b, pDag, 1);
            block.drPassCount = drPassCount;
            block.firstMir = ends[0];
            block.lastMir = ends[1];
            routine.firstMir = ends[2];
            routine.lastMir = ends[3];
        }
        for (auto& [pInst, copy] : kept) {
            *pInst = copy;
        }
    }
    scmDeallocateDagIPS_exc(pDag);
    scmDestroyCombineInfoSet_exc(pInfo);
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, activeClass);
    return true;
}

}  // namespace kqgtest
