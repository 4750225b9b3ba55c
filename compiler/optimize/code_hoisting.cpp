#include "compiler/optimize/code_hoisting.h"

#include <cstring>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/dominators.h"
#include "compiler/ir/indexed_operands.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/ssa_construction.h"
#include "compiler/optimize/scm_partial_redundancy_exc.h"

namespace {

// A block's very-busy record: GEN, KILL and OUT one after the other, in the block's third
// optimiser-vector slot.
enum VeryBusyVector { kGen, kKill, kOut };
constexpr uint32_t kVeryBusySlot = 2;

// Words of one very-busy vector: the bits of the table and a spare word.
uint32_t vectorWords(const SCM_PROGRAM_INFO_EXC* pProgram) { return scmFlowWords(pProgram->vebCount) + 1; }

uint32_t* vectorOf(const SCM_PROGRAM_INFO_EXC* pProgram, BASIC_BLOCK& block, VeryBusyVector v) {
    auto* pRecord = static_cast<uint32_t*>(block.optimiserVectors[kVeryBusySlot]);
    return pRecord != nullptr ? pRecord + v * vectorWords(pProgram) : nullptr;
}

bool isLiveBlock(const BASIC_BLOCK& block) { return block.valid != 0 && !block.removed; }

// Calls visit(routine index, block index, block) for every live block of every routine,
// the entry and exit blocks included.
template <typename F>
void forEachLiveBlock(SCM_SHADER_INFO_EXC* pInfo, F visit) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t b = 0; scmIsBlock(pRoutine, b); ++b) {
            if (isLiveBlock(pRoutine->blocks[b])) {
                visit(r, b, pRoutine->blocks[b]);
            }
        }
    }
}

// Operations that write no register of their own for the kill test: flow returns, sample
// extensions and the shared-memory reductions without result below 0x1800; at or above
// it only the loads, the global reductions with result and the few that define a value.
bool isWriter(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmMirOpcode(pInst);
    if (opcode < 0x1800) {
        return pInst->opcodeWord != EU_BLR && pInst->opcodeWord != EU_SAMP_EX && pInst->opcodeWord != EU_SM_REDU &&
               pInst->opcodeWord != EU_SM_REDU_IND;
    }
    return pInst->opcodeWord == EU_GM_REDUI || pInst->opcodeWord == EU_MOVIMM || (opcode & 0x1812) == 0x1810;
}

// GEN and KILL of one instruction against every entry, in index order.
void updateGenKill(SCM_PROGRAM_INFO_EXC* pProgram, MIR_INST_EXC* pInst, uint32_t* pGen, uint32_t* pKill) {
    const bool writer = isWriter(pInst);
    for (uint32_t k = 0; k < pProgram->vebCount; ++k) {
        const VEB_EXC& entry = pProgram->vebEntries[k];
        MIR_INST_EXC* pFirst = entry.items[entry.first].inst;
        if (scmCompareExpression(pInst, pFirst)) {
            scmSetFlowBit(pGen, k);
            scmClearFlowBit(pKill, k);
        }
        if (writer && pInst->dst.regNo == pFirst->src[0].regNo && pInst->dst.regKind == pFirst->src[0].regKind) {
            scmSetFlowBit(pKill, k);
        }
    }
}

void freeVeryBusyVectors(SCM_SHADER_INFO_EXC* pInfo) {
    forEachLiveBlock(pInfo, [&](uint32_t, uint32_t, BASIC_BLOCK& block) {
        scmFreeCompilerMemory_exc(pInfo->compilerInfo, block.optimiserVectors[kVeryBusySlot]);
        block.optimiserVectors[kVeryBusySlot] = nullptr;
    });
}

// Strictly dominated: the candidate lies on the chain of immediate dominators above the
// block, before block 0 is reached.
bool strictlyDominates(const BASIC_BLOCK* pBlocks, uint32_t candidate, uint32_t block) {
    for (uint32_t b = pBlocks[block].immediateDominator; b != SCM_NONE && b != SCM_BLOCK_ENTRY;
         b = pBlocks[b].immediateDominator) {
        if (b == candidate) {
            return true;
        }
    }
    return false;
}

// An occurrence hoisting may still take into the candidate block.
bool isCandidateItem(const BASIC_BLOCK* pBlocks, uint32_t routine, const VEB_ITEM_EXC& item, uint32_t candidate) {
    return !item.hoisted && item.inst->routineNo == routine && strictlyDominates(pBlocks, candidate, item.inst->blockNo);
}

// Step b: a copy of the occurrence at the end of the candidate block, before its last
// instruction, into a new optimiser temporary; SCM_NONE when no instruction can be had.
uint32_t placeLoad(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK& block, const MIR_INST_EXC* pOccurrence) {
    MIR_INST_EXC* pPosition = block.lastMir;
    if (scmInsertMirInstAutoUpdate_exc(&pPosition, pInfo, nullptr, 1) != SCM_STATUS_SUCCESS) {
        return SCM_NONE;
    }
    scmCopyMirInst_exc(pOccurrence, pPosition);
    pPosition->dst.regNo = scmNextIndexRegNo_exc(pInfo);
    return pPosition->dst.regNo;
}

// Step c: the occurrence copies the temporary.
void copyFromTemporary(MIR_INST_EXC* pInst, uint32_t temporary) {
    pInst->opcodeWord = EU_FMOV;
    MIR_SRC_REG& src = pInst->src[0];
    src.regNo = temporary;
    src.regKind = SCM_KIND_GENERAL;
    src.modifier = 0;
    src.secondaryKind = 0;
    src.indexReg = SCM_NO_INDEX_REG;
    src.chanSel = static_cast<uint8_t>(src.chanSel & ~SCM_SRC_NO_REPLICATION);
}

// Step 4 for one entry and one candidate block: 0 or 0x80000002.
int hoistEntry(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t candidate, VEB_EXC& entry) {
    BASIC_BLOCK* pBlocks = scmRoutineAt(pInfo, routine)->blocks;
    uint32_t temporary = SCM_NONE;
    for (uint32_t n = 0; n < entry.itemCount; ++n) {
        VEB_ITEM_EXC& item = entry.items[n];
        if (!isCandidateItem(pBlocks, routine, item, candidate)) {
            continue;
        }
        if (temporary == SCM_NONE) {
            temporary = placeLoad(pInfo, pBlocks[candidate], item.inst);
            if (temporary == SCM_NONE) {
                return SCM_STATUS_OUT_OF_MEMORY;
            }
            entry.tempReg = temporary;
        }
        item.hoisted = 1;
        copyFromTemporary(item.inst, temporary);
    }
    return SCM_STATUS_SUCCESS;
}

// Step 4 for one routine: the status of its dominator tree, or 0x80000002.
int hoistInRoutine(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    int status = scmBuildDominatorTree_exc(pInfo, routine);
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (status != SCM_STATUS_SUCCESS || pRoutine->blockCount <= 2) {
        return status;
    }
    // The two highest-numbered real blocks are never candidates.
    for (uint32_t i = SCM_BLOCK_FIRST_REAL; i < pRoutine->blockCount && scmIsBlock(pRoutine, i); ++i) {
        BASIC_BLOCK& block = pRoutine->blocks[i];
        if (block.removed || block.flowType == SCM_FLOW_CALL || block.flowType == SCM_FLOW_COND_CALL ||
            block.lastMir == nullptr || vectorOf(pProgram, block, kOut) == nullptr) {
            continue;
        }
        for (uint32_t k = 0; k < pProgram->vebCount; ++k) {
            if (!scmFlowBit(vectorOf(pProgram, block, kOut), k) ||
                !scmNeedDoOpt(pRoutine->blocks, routine, pProgram->vebEntries, k, i)) {
                continue;
            }
            if (hoistEntry(pInfo, routine, i, pProgram->vebEntries[k]) != SCM_STATUS_SUCCESS) {
                return SCM_STATUS_OUT_OF_MEMORY;
            }
        }
    }
    return status;
}

// The dominator trees' nodes come from the list the SSA construction also uses; the list
// is made for the pass and destroyed after it, and no block keeps a child list of it.
int hoistAll(SCM_SHADER_INFO_EXC* pInfo) {
    LOOKASIDE_LIST_EXC_tag* pNodes = &pInfo->programInfo->lookaside[SCM_SSA_LIST_DOM_NODES];
    scmInitLookasideList_exc(pInfo, pNodes, sizeof(DOM_TREE_NODE_EXC), 32);
    int status = SCM_STATUS_SUCCESS;
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        status = hoistInRoutine(pInfo, r);
        if (status == SCM_STATUS_OUT_OF_MEMORY) {
            break;
        }
    }
    scmDestroyLookasideList_exc(pInfo, pNodes);
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t b = 0; scmIsBlock(pRoutine, b); ++b) {
            pRoutine->blocks[b].dominatorChildren = nullptr;
        }
    }
    return status;
}

}  // namespace

int scmSetInitialVEBVec(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const uint32_t words = vectorWords(pProgram);
    int status = SCM_STATUS_SUCCESS;
    forEachLiveBlock(pInfo, [&](uint32_t, uint32_t, BASIC_BLOCK& block) {
        if (status != SCM_STATUS_SUCCESS) {
            return;
        }
        uint32_t* pVectors = scmAllocateZeroedWords(pInfo->compilerInfo, 3 * words);
        if (pVectors == nullptr) {
            status = SCM_STATUS_OUT_OF_MEMORY;
            return;
        }
        block.optimiserVectors[kVeryBusySlot] = pVectors;
        if (block.firstMir != nullptr) {
            scmForEachInRange(block.firstMir, block.lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
                updateGenKill(pProgram, pInst, vectorOf(pProgram, block, kGen), vectorOf(pProgram, block, kKill));
            });
        }
    });
    return status;
}

int scmVebBackwardAnalysis(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const uint32_t bits = pProgram->vebCount;
    const uint32_t words = scmFlowWords(bits);
    int status = scmPrepareRoutineOrder(pInfo, SCM_FLOW_LIVENESS);
    for (uint32_t r = 0; r < pInfo->routineCount && status == SCM_STATUS_SUCCESS; ++r) {
        status = scmPrepareFlowRecords(pInfo, r, words, SCM_FLOW_LIVENESS);
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t k = 0; status == SCM_STATUS_SUCCESS && k < pRoutine->flowInfo->count; ++k) {
            BLOCKFLOW_EXC& record = pRoutine->flowInfo->records[k];
            BASIC_BLOCK& block = pRoutine->blocks[record.blockIndex];
            std::memcpy(record.vecA, vectorOf(pProgram, block, kGen), words * sizeof(uint32_t));
            std::memcpy(record.vecB, vectorOf(pProgram, block, kKill), words * sizeof(uint32_t));
            scmANDInitialize_exc(record.vecC, words);
        }
    }
    uint32_t* pBoundary = nullptr;
    if (status == SCM_STATUS_SUCCESS) {
        pBoundary = scmAllocateZeroedWords(pInfo->compilerInfo, words != 0 ? words : 1);
        status = pBoundary != nullptr ? SCM_STATUS_SUCCESS : SCM_STATUS_OUT_OF_MEMORY;
    }
    if (status == SCM_STATUS_SUCCESS) {
        status = scmBackwardIterativeAnalysis_exc(pInfo, pProgram->routineOrder, bits, pBoundary,
                                                  SCM_FORMULA_VERY_BUSY);
    }
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pBoundary);
    for (uint32_t r = 0; r < pInfo->routineCount && status == SCM_STATUS_SUCCESS; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t k = 0; k < pRoutine->flowInfo->count; ++k) {
            const BLOCKFLOW_EXC& record = pRoutine->flowInfo->records[k];
            std::memcpy(vectorOf(pProgram, pRoutine->blocks[record.blockIndex], kOut), record.vecC, words * sizeof(uint32_t));
        }
    }
    return status == SCM_STATUS_SUCCESS ? SCM_STATUS_SUCCESS : SCM_STATUS_OUT_OF_MEMORY;
}

int scmNeedDoOpt(BASIC_BLOCK* pBlocks, uint32_t routine, VEB_EXC* pTable, uint32_t entry, uint32_t candidate) {
    const VEB_EXC& e = pTable[entry];
    uint32_t count = 0;
    for (uint32_t n = 0; n < e.itemCount && count < 2; ++n) {
        count += isCandidateItem(pBlocks, routine, e.items[n], candidate) ? 1 : 0;
    }
    return count >= 2 ? 1 : 0;
}

int scmCodeHoist_exc(SCM_SHADER_INFO_EXC* pInfo) {
    const uint32_t type = scmShaderType(pInfo->shaderVersion);
    if (type == SCM_SHADER_PIXEL || type == SCM_SHADER_HULL) {
        return SCM_STATUS_SUCCESS;
    }
    int status = scmBuildVEBTable_exc(pInfo);
    if (status == SCM_STATUS_SUCCESS && pInfo->programInfo->vebCount != 0) {
        status = scmSetInitialVEBVec(pInfo);
        if (status == SCM_STATUS_SUCCESS) {
            status = scmVebBackwardAnalysis(pInfo);
        }
        if (status == SCM_STATUS_SUCCESS) {
            status = hoistAll(pInfo);
        }
    }
    freeVeryBusyVectors(pInfo);
    scmFreeRoutineFlowSpace(pInfo);
    scmFreeVEBSet(pInfo);
    return status;
}
