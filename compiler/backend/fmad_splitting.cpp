#include "compiler/backend/fmad_splitting.h"

#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"

namespace {

// Register-file operands, direct or relative.
bool isRegisterOperand(uint32_t kind) {
    return kind == SCM_KIND_GENERAL || kind == SCM_KIND_HARDWARE || kind == SCM_KIND_REG_INDEXED;
}

bool readsThreeRegisters(const MIR_INST_EXC* pInst) {
    for (const MIR_SRC_REG& src : pInst->src) {
        if (!isRegisterOperand(src.regKind)) {
            return false;
        }
    }
    return true;
}

bool inGroup(const MIR_INST_EXC* pInst) {
    return scmMirFlag(pInst, SCM_MIRF_BUNDLE) || scmMirContinuesBundle(pInst);
}

void setGroupFlags(MIR_INST_EXC* pInst, bool groupLink, bool comboLink, bool comboEnd) {
    scmSetMirFlag(pInst, SCM_MIRF_BUNDLE, groupLink);
    scmSetMirFlag(pInst, SCM_MIRF_PAIR, comboLink);
    scmSetMirFlag(pInst, SCM_MIRF_COMBO_END, comboEnd);
}

// pMul becomes the FMUL of the FMAD pMad: its multiplicands, predicates and repeat count,
// the product written to IFWD; pMad becomes the FADD of the product and its addend.
void makeSplitPair(MIR_INST_EXC* pMul, MIR_INST_EXC* pMad) {
    pMul->opcodeWord = EU_FMUL;
    pMul->src[0] = pMad->src[0];
    pMul->src[1] = pMad->src[1];
    for (uint32_t p = 0; p < 4; ++p) {
        pMul->pred[p] = pMad->pred[p];
    }
    pMul->repeatNo = pMad->repeatNo;
    pMul->dst.regKind = SCM_KIND_FIXED_5;
    pMul->dst.savedRegType = SCM_KIND_FIXED_5;
    pMul->dst.regNo = pMad->dst.regNo;
    pMul->dst.dstMode = 0;
    pMul->dst.shift = 0;
    pMul->schedMore[SCM_SCHED_MORE_STATIC_TYPE] = SCM_SLOT_ALU;
    setGroupFlags(pMul, true, false, true);
    pMul->partner = pMad;

    pMad->opcodeWord = EU_FADD;
    pMad->src[1] = pMad->src[2];
    pMad->src[2] = MIR_SRC_REG{};
    pMad->src[2].regKind = SCM_KIND_NULL;
    pMad->src[0].regKind = SCM_KIND_FIXED_5;
    pMad->src[0].savedRegType = SCM_KIND_FIXED_5;
    pMad->src[0].regNo = pMul->dst.regNo;
    pMad->src[0].modifier = 0;
    pMad->src[0].chanSel = static_cast<uint8_t>(pMad->src[0].chanSel & ~SCM_SRC_NO_REPLICATION);
    pMad->schedMore[SCM_SCHED_MORE_STATIC_TYPE] = scmGetStaticType_exc(EU_FADD);
    setGroupFlags(pMad, false, false, false);
}

// Both instructions of the split join the FMAD's DAG node: the FMUL first.
void shareNode(DAG_tag* pDag, MIR_INST_EXC* pMul, MIR_INST_EXC* pAdd) {
    const uint32_t node = pAdd->sched[SCM_SCHED_DAG_NODE_NO];
    if (pDag == nullptr || node >= pDag->nodeCount) {
        return;
    }
    DAG_NODE_EXC_tag& rec = pDag->nodes[node];
    rec.insts[0] = pMul;
    rec.insts[1] = pAdd;
    rec.insts[2] = rec.insts[3] = nullptr;
    rec.instCount = 2;
    MIR_INST_EXC* const members[] = {pMul, pAdd};
    for (uint32_t slot = 0; slot < 2; ++slot) {
        members[slot]->sched[SCM_SCHED_DAG_NODE_NO] = node;
        members[slot]->sched[SCM_SCHED_DAG_NODE_SLOT] = slot;
        members[slot]->sched[SCM_SCHED_DAG_NODE_NO_SAVED] = node;
        members[slot]->sched[SCM_SCHED_DAG_NODE_SLOT_SAVED] = slot;
    }
}

}  // namespace

int scmResolveFMADToInterCombinedFMULFADD_exc(uint32_t routine, uint32_t block, DAG_tag* pDag, uint32_t* pChanged) {
    SCM_SHADER_INFO_EXC* const pInfo = pDag->shaderInfo;
    BASIC_BLOCK* const pBlock = scmBlockAt(scmRoutineAt(pInfo, routine), block);
    if (pBlock == nullptr || pBlock->firstMir == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    MIR_INST_EXC* const pEnd = pBlock->lastMir->nextInst;
    for (MIR_INST_EXC* pInst = pBlock->firstMir; pInst != nullptr && pInst != pEnd; pInst = pInst->nextInst) {
        // An FMAD reading three register-file sources never passes the port check, so it is
        // in no group; one that is stays as it is.
        if (pInst->opcodeWord != EU_FMAD || !readsThreeRegisters(pInst) || inGroup(pInst)) {
            continue;
        }
        MIR_INST_EXC* pMul = pInst;
        const int status = scmInsertMirInstAutoUpdate_exc(&pMul, pInfo, nullptr, 1);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        makeSplitPair(pMul, pInst);
        shareNode(pDag, pMul, pInst);
        if (scmInitializeCombineInfo_exc(pInfo, nullptr, pMul, pInst, 0) == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        if (pChanged != nullptr) {
            *pChanged = 1;
        }
    }
    return SCM_STATUS_SUCCESS;
}
