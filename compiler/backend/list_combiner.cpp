#include "compiler/backend/list_combiner.h"

#include <algorithm>
#include <cstring>

#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"

namespace {

// Replaces the set's records by `capacity` records, the existing ones copied and the new
// ones free: false when the memory cannot be had (the set is then unchanged).
bool resizeSet(SCM_SHADER_INFO_EXC* pInfo, COMBINE_SET_EXC* pSet, uint32_t capacity) {
    COMBINE_EXC* pNew = nullptr;
    uint32_t allocated = 0;
    if (!scmAllocateDagArray(pInfo->compilerInfo, pNew, allocated, capacity)) {
        return false;
    }
    if (pSet->combos != nullptr) {
        std::memcpy(pNew, pSet->combos, pSet->combosCapacity * sizeof(COMBINE_EXC));
    }
    for (uint32_t i = pSet->combosCapacity; i < capacity; ++i) {
        pNew[i].free = 1;
        pNew[i].index = i;
    }
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pSet->combos);
    pSet->combos = pNew;
    pSet->combosCapacity = capacity;
    return true;
}

// The live combination of the node's instruction, or null.
const COMBINE_EXC* combinationOf(const DAG_tag* pDag, uint32_t node, const COMBINE_SET_EXC* pSet) {
    const MIR_INST_EXC* pInst = pDag->nodes[node].insts[0];
    if (pInst == nullptr) {
        return nullptr;
    }
    const uint32_t index = pInst->sched[SCM_SCHED_COMBINE_INDEX];
    if (index >= pSet->combosUsed || pSet->combos[index].free != 0) {
        return nullptr;
    }
    return &pSet->combos[index];
}

// The node of a member, SCM_NONE when it is not in the DAG.
uint32_t memberNode(const DAG_tag* pDag, const MIR_INST_EXC* pInst) {
    const uint32_t node = pInst->sched[SCM_SCHED_DAG_NODE_NO];
    return node < pDag->nodeCount ? node : SCM_NONE;
}

}  // namespace

int scmInitCombineSet_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_SET_EXC* pSet) {
    *pSet = {};
    return resizeSet(pInfo, pSet, SCM_COMBINE_SET_STEP) ? SCM_STATUS_SUCCESS : SCM_STATUS_OUT_OF_MEMORY;
}

void scmDestroyCombineSet_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_SET_EXC* pSet) {
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pSet->combos);
    *pSet = {};
}

uint32_t scmGetNewCombine_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_SET_EXC* pSet) {
    uint32_t index = 0;
    while (index < pSet->combosUsed && pSet->combos[index].free == 0) {
        ++index;
    }
    if (index == pSet->combosCapacity && !resizeSet(pInfo, pSet, pSet->combosCapacity + SCM_COMBINE_SET_STEP)) {
        return SCM_NONE;
    }
    pSet->combosUsed = std::max(pSet->combosUsed, index + 1);
    pSet->combos[index] = {};
    pSet->combos[index].index = index;
    return index;
}

void scmFreeCombine_exc(COMBINE_EXC* pCombine) { pCombine->free = 1; }

int scmCheckComboReadyForSchedule_exc(DAG_tag* pDag, uint32_t node, COMBINE_SET_EXC* pSet, uint32_t cycle) {
    const COMBINE_EXC* pCombine = combinationOf(pDag, node, pSet);
    if (pCombine == nullptr) {
        return 1;
    }
    uint32_t nodes[4];
    const uint32_t count = std::min(pCombine->count, 4u);
    for (uint32_t m = 0; m < count; ++m) {
        nodes[m] = pCombine->insts[m] != nullptr ? memberNode(pDag, pCombine->insts[m]) : SCM_NONE;
    }
    const auto isMember = [&](uint32_t n) { return std::find(nodes, nodes + count, n) != nodes + count; };
    for (uint32_t m = 0; m < count; ++m) {
        if (nodes[m] == SCM_NONE) {
            continue;
        }
        const DAG_NODE_EXC_tag& member = pDag->nodes[nodes[m]];
        if (member.readyCycle > cycle) {
            return 0;
        }
        // Only edges from members not issued yet still count among the pending ones.
        uint32_t inside = 0;
        for (const DAG_EDGE_EXC_tag* pEdge = member.predEdges; pEdge != nullptr; pEdge = pEdge->nextPred) {
            if (isMember(pEdge->fromNode) && pEdge->fromNode != nodes[m] &&
                pDag->nodes[pEdge->fromNode].insts[0] != nullptr) {
                ++inside;
            }
        }
        if (member.pendingPreds > inside) {
            return 0;
        }
    }
    return 1;
}

int INST_IS_MAC(uint32_t opcodeWord) {
    switch (opcodeWord & 0xFFFF) {
    case 0x500:
    case 0x802:
    case 0x882:
    case 0x883:
    case 0xC82:
    case 0xC83:
        return 1;
    default:
        return 0;
    }
}
