#include "compiler/ir/predicate_merging.h"

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/scratch_memory.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"

namespace {

constexpr uint32_t kSlots = 3;
constexpr uint32_t kActive = 3;  // the active-predicate fields

bool usesRegister(const PRED_CACHE_ENTRY_EXC& entry, uint32_t reg) {
    for (uint32_t j = 0; j < kSlots; ++j) {
        if (((entry.slotMask >> j) & 1) && entry.reg[j] == reg) {
            return true;
        }
    }
    return false;
}

bool matches(const PRED_CACHE_ENTRY_EXC& entry, uint32_t mask, const MIR_PREDICATE* pPredicates) {
    if (!entry.valid || entry.slotMask != mask) {
        return false;
    }
    for (uint32_t j = 0; j < kSlots; ++j) {
        if (((mask >> j) & 1) &&
            (entry.reg[j] != pPredicates[j].regNo || entry.negate[j] != (pPredicates[j].negate != 0))) {
            return false;
        }
    }
    return true;
}

// One predicate operand: a register of the predicate file and whether it is read negated.
struct PredOperand {
    uint32_t reg;
    uint32_t negate;
};

// Merges the slots of the instructions of one block, inserting the combining instructions
// before the instruction they serve.
class BlockMerger {
public:
    BlockMerger(SCM_SHADER_INFO_EXC* pInfo, PRED_CACHE_EXC* pCache) : info_(pInfo), cache_(pCache) {}

    int merge(MIR_INST_EXC* pInst) {
        MIR_PREDICATE* pred = pInst->pred;
        uint32_t mask = 0;
        for (uint32_t j = 0; j < kSlots; ++j) {
            mask |= pred[j].present ? 1u << j : 0;
        }
        int status = SCM_STATUS_SUCCESS;
        if (mask != 0 && (mask & (mask - 1)) == 0) {
            const MIR_PREDICATE& only = pred[mask == 1 ? 0 : mask == 2 ? 1 : 2];
            pred[kActive] = {only.regNo, 1, only.negate != 0};
        } else if (mask != 0) {
            status = combined(pInst, mask);
        }
        if ((pInst->opcodeWord & EU_ATTR_DST) && pInst->dst.regKind == SCM_KIND_PREDICATE) {
            scmInvalidatePredCache_exc(cache_, pInst->dst.regNo);
        }
        return status;
    }

private:
    int combined(MIR_INST_EXC* pInst, uint32_t mask) {
        MIR_PREDICATE* pred = pInst->pred;
        const int hit = scmReadPredCache_exc(cache_, mask, pred);
        if (hit >= 0) {
            const PRED_CACHE_ENTRY_EXC& entry = cache_->entries[hit];
            pred[kActive] = {entry.combinedReg, 1, entry.combinedNegate};
            return SCM_STATUS_SUCCESS;
        }
        uint32_t present[kSlots] = {};
        uint32_t count = 0;
        for (uint32_t j = 0; j < kSlots; ++j) {
            if ((mask >> j) & 1) {
                present[count++] = j;
            }
        }
        PredOperand result{};
        int status = combine(pInst, operand(pred[present[0]]), operand(pred[present[1]]), &result);
        if (status == SCM_STATUS_SUCCESS && count == kSlots) {
            status = combine(pInst, result, operand(pred[present[2]]), &result);
        }
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        pred[kActive] = {result.reg, 1, result.negate};
        scmWritePredCache_exc(cache_, result.negate, result.reg, mask, pred);
        return SCM_STATUS_SUCCESS;
    }

    static PredOperand operand(const MIR_PREDICATE& pred) { return {pred.regNo, pred.negate != 0 ? 1u : 0u}; }

    // a op b into a fresh combined register before the instruction; a lone negated operand
    // is first negated into that register, which the combining instruction then reads.
    int combine(MIR_INST_EXC* pInst, PredOperand a, PredOperand b, PredOperand* pResult) {
        uint32_t negate = 0;
        const uint32_t opcode = scmCombinePredOp_exc(&negate, a.negate, b.negate);
        const uint32_t reg = scmNextCombinedPredNo_exc(info_);
        if (a.negate != b.negate) {
            PredOperand& negated = a.negate ? a : b;
            // x NOR x is not x.
            const int status = insert(pInst, EU_NOR, reg, negated.reg, negated.reg);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
            negated.reg = reg;
        }
        const int status = insert(pInst, opcode, reg, a.reg, b.reg);
        *pResult = {reg, negate};
        return status;
    }

    int insert(MIR_INST_EXC* pInst, uint32_t opcode, uint32_t dst, uint32_t a, uint32_t b) {
        MIR_INST_EXC* pPosition = pInst;
        const int status = scmInsertMirInstAutoUpdate_exc(&pPosition, info_, nullptr, 1);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        pPosition->opcodeWord = opcode;
        pPosition->dst.regKind = SCM_KIND_PREDICATE;
        pPosition->dst.regNo = dst;
        pPosition->dst.writeMask = 0;
        const uint32_t sources[2] = {a, b};
        for (uint32_t s = 0; s < 2; ++s) {
            pPosition->src[s].regKind = SCM_KIND_PREDICATE;
            pPosition->src[s].regNo = sources[s];
        }
        return SCM_STATUS_SUCCESS;
    }

    SCM_SHADER_INFO_EXC* info_;
    PRED_CACHE_EXC* cache_;
};

}  // namespace

void scmClearPredCache_exc(PRED_CACHE_EXC* pCache) {
    pCache->nextSlot = 0;
    for (PRED_CACHE_ENTRY_EXC& entry : pCache->entries) {
        entry.valid = 0;
    }
}

void scmInvalidatePredCache_exc(PRED_CACHE_EXC* pCache, uint32_t reg) {
    for (PRED_CACHE_ENTRY_EXC& entry : pCache->entries) {
        if (entry.valid && usesRegister(entry, reg)) {
            entry.valid = 0;
        }
    }
}

int scmReadPredCache_exc(const PRED_CACHE_EXC* pCache, uint32_t mask, const MIR_PREDICATE* pPredicates) {
    for (uint32_t k = 0; k < SCM_PRED_CACHE_ENTRIES; ++k) {
        if (matches(pCache->entries[k], mask, pPredicates)) {
            return static_cast<int>(k);
        }
    }
    return -1;
}

void scmWritePredCache_exc(PRED_CACHE_EXC* pCache, uint32_t negate, uint32_t reg, uint32_t mask,
                           const MIR_PREDICATE* pPredicates) {
    PRED_CACHE_ENTRY_EXC& entry = pCache->entries[pCache->nextSlot];
    entry.valid = 1;
    entry.combinedReg = reg;
    entry.combinedNegate = negate;
    entry.slotMask = mask;
    for (uint32_t j = 0; j < kSlots; ++j) {
        entry.reg[j] = pPredicates[j].regNo;
        entry.negate[j] = pPredicates[j].negate != 0 ? 1 : 0;
    }
    pCache->nextSlot = (pCache->nextSlot + 1) % SCM_PRED_CACHE_ENTRIES;
}

uint32_t scmCombinePredOp_exc(uint32_t* pNegate, uint32_t aNegated, uint32_t bNegated) {
    if (aNegated && bNegated) {
        *pNegate = 1;
        return EU_OR;
    }
    *pNegate = 0;
    return EU_AND;
}

int scmMergePredicates_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (pRoutine == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    PRED_CACHE_EXC* pCache = nullptr;
    if (scmAllocMem_exc(pInfo->compilerInfo, sizeof(PRED_CACHE_EXC), reinterpret_cast<void**>(&pCache)) != 0) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    BlockMerger merger(pInfo, pCache);
    int status = SCM_STATUS_SUCCESS;
    for (uint32_t b = SCM_BLOCK_FIRST_REAL; status == SCM_STATUS_SUCCESS && b < pRoutine->blockSlots; ++b) {
        const BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, b);
        if (pBlock == nullptr || pBlock->removed || pBlock->firstMir == nullptr) {
            continue;
        }
        scmClearPredCache_exc(pCache);
        scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
            status = status == SCM_STATUS_SUCCESS ? merger.merge(pInst) : status;
        });
    }
    scmFreeMem_exc(pInfo->compilerInfo, pCache);
    return status;
}

void scmClearMIRPred_exc(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        pRoutine->visitMark = 0;
        for (uint32_t b = 0; pRoutine->blocks != nullptr && b < pRoutine->blockSlots; ++b) {
            pRoutine->blocks[b].visited = 0;
        }
    }
    for (MIR_INST_EXC* pInst = scmRoutineAt(pInfo, 0) != nullptr ? scmRoutineAt(pInfo, 0)->firstMir : nullptr;
         pInst != nullptr; pInst = pInst->nextInst) {
        MIR_PREDICATE* pred = pInst->pred;
        if (!pred[kActive].present) {
            continue;
        }
        for (uint32_t j = 0; j < kSlots; ++j) {
            if (pred[j].present) {
                pred[j].regNo = pred[kActive].regNo;
                pred[j].negate = pred[kActive].negate;
                break;
            }
        }
        pred[kActive].present = 0;
    }
}
