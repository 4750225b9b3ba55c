#include "compiler/optimize/input_loads.h"

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"

namespace {

constexpr uint32_t kTarget17 = 17;

bool isInputLoad(const MIR_INST_EXC* pInst) { return scmOpcodeIn(scmMirOpcode(pInst), EU_ILD, EU_ILD_IVOL); }

// Target 17 without a variant fetches a vertex shader's inputs where they are read.
bool fetchesInPlace(const SCM_SHADER_INFO_EXC* pInfo) {
    return pInfo->compilerInfo->targetId == kTarget17 && pInfo->compilerInfo->variant == 0;
}

bool wantsEndBit(const SCM_SHADER_INFO_EXC* pInfo) {
    const uint32_t type = scmShaderType(pInfo->shaderVersion);
    if (type == SCM_SHADER_PIXEL || (type == SCM_SHADER_VERTEX && !fetchesInPlace(pInfo))) {
        return false;
    }
    return (pInfo->programInfo->progFlags2 & SCM_PROG2_END_BIT_REQUEST) != 0;
}

}  // namespace

void scmAddEndbitForILD_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block) {
    if (!wantsEndBit(pInfo)) {
        return;
    }
    BASIC_BLOCK* pBlock = scmBlockAt(scmRoutineAt(pInfo, routine), block);
    if (pBlock == nullptr || pBlock->firstMir == nullptr || pBlock->lastMir == nullptr) {
        return;
    }
    if (pBlock->endBitSlot == 0) {
        MIR_INST_EXC* pFetch = pBlock->firstMir;
        if (scmInsertMirInstAutoUpdate_exc(&pFetch, pInfo, nullptr, 1) != SCM_STATUS_SUCCESS) {
            return;
        }
        pFetch->opcodeWord = EU_ILD;
        pFetch->dst.regKind = SCM_KIND_END_FETCH;
        pFetch->dst.regNo = 0;
        // It reads no register: nothing it names may keep a value alive.
        pFetch->src[0].regKind = SCM_KIND_IMMEDIATE;
        pFetch->src[1].regKind = SCM_KIND_IMMEDIATE;
        scmSetMirFlag(pFetch, SCM_MIRF_END, true);
        return;
    }
    for (MIR_INST_EXC* p = pBlock->lastMir; p != nullptr && p != pBlock->firstMir; p = p->prevInst) {
        if (isInputLoad(p)) {
            scmSetMirFlag(p, SCM_MIRF_END, true);
            return;
        }
    }
}
