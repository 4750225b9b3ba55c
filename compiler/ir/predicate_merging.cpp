#include "compiler/ir/predicate_merging.h"

#include <algorithm>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/scratch_memory.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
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

// The if-conversion predicate an instruction reads in its third slot; SCM_NONE when none.
uint32_t ifConversionRead(const MIR_INST_EXC* pInst) {
    const MIR_PREDICATE& slot = pInst->pred[2];
    return slot.present && slot.regNo >= SCM_PRED_IFCONV_BASE ? slot.regNo : SCM_NONE;
}

// The if-conversion predicates an instruction reads as sources (the if-conversion's own
// moves, ANDs and ORs of predicates, a loop's IFANY; not the always-true operand of a call).
template <typename F>
void forEachIfConversionSource(const MIR_INST_EXC* pInst, F visit) {
    for (const MIR_SRC_REG& src : pInst->src) {
        if (src.regKind == SCM_KIND_PREDICATE && src.regNo >= SCM_PRED_IFCONV_BASE &&
            src.regNo != SCM_PRED_CALL_ALWAYS) {
            visit(src.regNo);
        }
    }
}

// The predicate an instruction writes; SCM_NONE when none.
uint32_t predicateWritten(const MIR_INST_EXC* pInst) {
    return scmWritesDestination(pInst) && pInst->dst.regKind == SCM_KIND_PREDICATE ? pInst->dst.regNo : SCM_NONE;
}

bool isCall(const MIR_INST_EXC* pInst) {
    return pInst->flowKind == SCM_FLOW_CALL || pInst->flowKind == SCM_FLOW_COND_CALL;
}

// Whether the first routine the call reaches calls itself too.
bool callsRecursiveRoutine(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pCall) {
    uint32_t first = SCM_NONE;
    scmForEachCalleeOfCall(pInfo, pCall, [&](uint32_t callee) {
        first = callee;
        return 1;
    });
    return first != SCM_NONE && (scmRoutineAt(pInfo, first)->flags & SCM_ROUTINE_SELF_CALL);
}

// The predicates live across the call: those whose first access after it, up to the
// routine's end, is a read (in the third slot or as a source) rather than a write. Latest first read first,
// the order a walk back from the routine's end meets them.
std::vector<uint32_t> predicatesLiveAcross(const MIR_INST_EXC* pCall, const MIR_INST_EXC* pLast) {
    std::vector<uint32_t> accessed;
    std::vector<uint32_t> live;
    const auto seen = [&](uint32_t reg) { return std::find(accessed.begin(), accessed.end(), reg) != accessed.end(); };
    for (const MIR_INST_EXC* p = pCall == pLast ? nullptr : pCall->nextInst; p != nullptr;
         p = p == pLast ? nullptr : p->nextInst) {
        const auto readBeforeWritten = [&](uint32_t read) {
            if (!seen(read)) {
                live.insert(live.begin(), read);
                accessed.push_back(read);
            }
        };
        forEachIfConversionSource(p, readBeforeWritten);
        if (ifConversionRead(p) != SCM_NONE) {
            readBeforeWritten(ifConversionRead(p));
        }
        const uint32_t written = predicateWritten(p);
        if (written != SCM_NONE && !seen(written)) {
            accessed.push_back(written);
        }
    }
    return live;
}

// The nearest instruction with the opcode from the call towards the routine's end `pStop`
// (through prevInst or nextInst); null when the routine has none.
MIR_INST_EXC* nearest(MIR_INST_EXC* pCall, const MIR_INST_EXC* pStop, MIR_INST_EXC* MIR_INST_EXC::*step,
                      uint32_t opcodeWord) {
    for (MIR_INST_EXC* p = pCall; p != pStop && p != nullptr;) {
        p = p->*step;
        if (p != nullptr && p->opcodeWord == opcodeWord) {
            return p;
        }
    }
    return nullptr;
}

struct Operand {
    uint32_t kind;
    uint32_t reg;
};

// Whether the if-conversion already moved the routine's own predicate into the extra
// channel of the call's spill: the saves here then pack beside it.
bool spillCarriesRoutinePredicate(MIR_INST_EXC* pCall, const MIR_INST_EXC* pFirst) {
    const MIR_INST_EXC* pStore = nearest(pCall, pFirst, &MIR_INST_EXC::prevInst, EU_ITMS);
    const MIR_INST_EXC* pMove = pStore != nullptr ? pStore->prevInst : nullptr;
    return pMove != nullptr && pMove->opcodeWord == EU_MOV && pMove->src[0].regKind == SCM_KIND_PREDICATE &&
           pMove->dst.regKind == pStore->src[0].regKind && pMove->dst.regNo == pStore->src[0].regNo + pStore->repeatNo;
}

// An instruction `dst = opcode(a, b)` before (mode 1) or after (mode 0) the position,
// carrying `position` in its immediate-form value; b's kind 0 leaves it unused.
int insertAt(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pAt, int mode, uint32_t opcode, Operand dst, Operand a,
             Operand b, uint32_t position) {
    MIR_INST_EXC* pNew = pAt;
    if (scmInsertMirInstAutoUpdate_exc(&pNew, pInfo, nullptr, mode) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pNew->opcodeWord = opcode;
    pNew->dst.regKind = dst.kind;
    pNew->dst.regNo = dst.reg;
    pNew->src[0].regKind = a.kind;
    pNew->src[0].regNo = a.reg;
    pNew->src[1].regKind = b.kind;
    pNew->src[1].regNo = b.reg;
    pNew->immValue = position;
    return SCM_STATUS_SUCCESS;
}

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

int scmSaveRestoreAroundCall(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, MIR_INST_EXC* pCall, uint32_t reg,
                             uint32_t index) {
    const ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    MIR_INST_EXC* pStore = nearest(pCall, pRoutine->firstMir, &MIR_INST_EXC::prevInst, EU_ITMS);
    MIR_INST_EXC* pLoad = nearest(pCall, pRoutine->lastMir, &MIR_INST_EXC::nextInst, EU_ITML);
    if (pStore == nullptr || pLoad == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    // The extra channel, in the store's source and the load's destination: the one after
    // those the spill stores, which the first save adds and later ones pack into.
    const uint32_t channel = index == 0 ? pStore->repeatNo + 1 : pStore->repeatNo;
    const Operand stored{pStore->src[0].regKind, pStore->src[0].regNo + channel};
    const Operand loaded{pLoad->dst.regKind, pLoad->dst.regNo + channel};
    const Operand predicate{SCM_KIND_PREDICATE, reg};
    int status = SCM_STATUS_SUCCESS;
    if (index == 0) {
        status = insertAt(pInfo, pStore, 1, EU_MOV, stored, predicate, {}, 0);
        if (status == SCM_STATUS_SUCCESS) {
            status = insertAt(pInfo, pLoad, 0, EU_MOV, predicate, loaded, {}, 0);
        }
        if (status == SCM_STATUS_SUCCESS) {
            ++pStore->repeatNo;
            ++pLoad->repeatNo;
        }
        return status;
    }
    status = insertAt(pInfo, pStore, 1, EU_OR, stored, stored, predicate, index);
    if (status == SCM_STATUS_SUCCESS) {
        status = insertAt(pInfo, pLoad, 0, EU_AND, predicate, {SCM_KIND_PREDICATE, SCM_PRED_UNPACK_SOURCE}, loaded,
                          index | SCM_PRED_UNPACK);
    }
    return status;
}

int scmSavePredicateForRecursive_exc(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        if (!(pRoutine->flags & SCM_ROUTINE_SELF_CALL) || pRoutine->firstMir == nullptr) {
            continue;
        }
        std::vector<MIR_INST_EXC*> calls;
        scmForEachMirOfRoutine(pRoutine, [&](MIR_INST_EXC* pInst) {
            if (isCall(pInst) && callsRecursiveRoutine(pInfo, pInst)) {
                calls.push_back(pInst);
            }
        });
        for (MIR_INST_EXC* pCall : calls) {
            // Each call's spill gets its own extra channel: the first save at a call adds
            // it, unless the routine's predicate already rides in it, and the others pack.
            uint32_t saveIndex = spillCarriesRoutinePredicate(pCall, pRoutine->firstMir) ? 1 : 0;
            for (const uint32_t reg : predicatesLiveAcross(pCall, pRoutine->lastMir)) {
                const int status = scmSaveRestoreAroundCall(pInfo, r, pCall, reg, saveIndex++);
                if (status != SCM_STATUS_SUCCESS) {
                    return status;
                }
            }
        }
    }
    return SCM_STATUS_SUCCESS;
}
