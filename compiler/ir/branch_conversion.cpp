#include "compiler/ir/branch_conversion.h"

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"

namespace {

constexpr uint32_t kConditionNone = 0;
constexpr uint32_t kConditionAlways = 7;
constexpr uint32_t kConditionLess = 4;

// The windows around a removable loop branch, in issue slots, and the latency a value
// needs between its writer and a reader.
constexpr uint32_t kWindowSlots = 7;
constexpr int kReadLatency = 9;

bool isCompareAndBranch(uint32_t opcodeWord) {
    return opcodeWord == EU_B_REG || opcodeWord == EU_BL_REG || opcodeWord == EU_IB || opcodeWord == EU_IBL ||
           opcodeWord == EU_IBLPC;
}

bool hasMergedPredicate(const MIR_INST_EXC* pBranch) { return pBranch->pred[3].present != 0; }

void readPredicate(MIR_INST_EXC* pBranch, uint32_t predicate) {
    pBranch->src[0].regNo = predicate;
    pBranch->src[0].regKind = SCM_KIND_PREDICATE;
    pBranch->src[0].modifier = 0;
}

// The predicate form of the branch (B for B and IB, BL for BL and IBL).
uint32_t predicateForm(uint32_t opcodeWord) {
    return opcodeWord == EU_BL_REG || opcodeWord == EU_IBL ? EU_BL : EU_B;
}

class BranchConverter {
public:
    explicit BranchConverter(SCM_SHADER_INFO_EXC* pInfo)
        : info_(pInfo), pixelShader_(scmShaderType(pInfo->shaderVersion) == SCM_SHADER_PIXEL) {}

    int run() {
        ROUTINE_EXC* pMain = scmRoutineAt(info_, 0);
        MIR_INST_EXC* pNext = nullptr;
        for (MIR_INST_EXC* p = pMain != nullptr ? pMain->firstMir : nullptr; p != nullptr; p = pNext) {
            pNext = p->nextInst;
            if (p->opcodeWord == 0 || !isCompareAndBranch(p->opcodeWord)) {
                continue;
            }
            const int status = convert(p);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
            activeLanes(p);
        }
        return SCM_STATUS_SUCCESS;
    }

private:
    int convert(MIR_INST_EXC* pBranch) {
        if (pBranch->opcodeWord == EU_IBLPC) {
            return convertLoopCounterBranch(pBranch);
        }
        const uint32_t c = pBranch->condCode;
        const bool integerForm = pBranch->opcodeWord == EU_IB || pBranch->opcodeWord == EU_IBL;
        if (c == kConditionAlways) {
            unconditional(pBranch);
            return SCM_STATUS_SUCCESS;
        }
        if (integerForm && c == kConditionNone) {
            return SCM_STATUS_SUCCESS;
        }
        const uint32_t compare =
            !integerForm ? EU_FCMP : (pBranch->src[1].regKind == SCM_KIND_IMMEDIATE ? EU_ICMPI : EU_ICMP);
        const int status = insertCompare(pBranch, compare);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        pBranch->opcodeWord = predicateForm(pBranch->opcodeWord);
        readPredicate(pBranch, SCM_PRED_BRANCH_COMPARE);
        return SCM_STATUS_SUCCESS;
    }

    // The compare on the loop counter does the branch's counting (its loop fields move to
    // it); an unconditional branch that counts stays a branch on the always-true predicate.
    int convertLoopCounterBranch(MIR_INST_EXC* pBranch) {
        const uint32_t c = pBranch->condCode;
        const uint32_t loopFields = pBranch->loopCompare;
        const uint32_t compare = pBranch->src[1].regKind == SCM_KIND_IMMEDIATE ? EU_LPCMPI : EU_LPCMP;
        pBranch->condCode = c == kConditionAlways ? kConditionLess : c;
        MIR_INST_EXC* pCompare = nullptr;
        const int status = insertCompare(pBranch, compare, &pCompare);
        pBranch->condCode = c;
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        pCompare->loopCompare = loopFields;
        pBranch->loopCompare = 0;
        if (c != kConditionAlways) {
            pBranch->opcodeWord = EU_B;
            readPredicate(pBranch, SCM_PRED_BRANCH_COMPARE);
        } else if (loopFields != 0 || hasMergedPredicate(pBranch)) {
            pBranch->opcodeWord = EU_B;
            readPredicate(pBranch, SCM_PRED_ALWAYS);
        } else {
            pBranch->opcodeWord = EU_JUMP;
            scmSetMirFlag(pBranch, SCM_MIRF_JUMP_FROM_BRANCH, true);
        }
        return SCM_STATUS_SUCCESS;
    }

    // A call form always takes the predicate form; a plain branch becomes a JUMP unless a
    // merged predicate limits it.
    void unconditional(MIR_INST_EXC* pBranch) {
        const bool call = pBranch->opcodeWord == EU_BL_REG || pBranch->opcodeWord == EU_IBL;
        if (call || hasMergedPredicate(pBranch)) {
            pBranch->opcodeWord = predicateForm(pBranch->opcodeWord);
            readPredicate(pBranch, SCM_PRED_ALWAYS);
            return;
        }
        pBranch->opcodeWord = EU_JUMP;
        scmSetMirFlag(pBranch, SCM_MIRF_JUMP_FROM_BRANCH, true);
    }

    // The compare before the branch: the branch's condition, sources and predicates into
    // the branch-condition predicate. It opens the branch's block in its place, so that
    // branches to the branch run the compare too; but a call that no branch names stays
    // the first of its block, where its call links find it, and the compare closes the
    // block that falls into it.
    int insertCompare(MIR_INST_EXC* pBranch, uint32_t compareWord, MIR_INST_EXC** ppCompare = nullptr) {
        const bool closesPrevious = opensCallBlock(pBranch);
        MIR_INST_EXC* pCompare = closesPrevious ? pBranch->prevInst : pBranch;
        const int status = scmInsertMirInstAutoUpdate_exc(&pCompare, info_, nullptr, closesPrevious ? 0 : 1);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        if (ppCompare != nullptr) {
            *ppCompare = pCompare;
        }
        pCompare->opcodeWord = compareWord;
        pCompare->condCode = pBranch->condCode;
        pCompare->src[0] = pBranch->src[0];
        pCompare->src[1] = pBranch->src[1];
        pCompare->dst.regNo = SCM_PRED_BRANCH_COMPARE;
        pCompare->dst.regKind = SCM_KIND_PREDICATE;
        pCompare->dst.writeMask = 1;
        for (uint32_t slot = 0; slot < 4; ++slot) {
            pCompare->pred[slot] = pBranch->pred[slot];
        }
        scmSetMirFlag(pCompare, SCM_MIRF_SIGNED, scmMirFlag(pBranch, SCM_MIRF_SIGNED));
        scmSetMirFlag(pBranch, SCM_MIRF_SIGNED, false);
        if (scmMirFlag(pBranch, SCM_MIRF_BLOCK_START)) {
            scmSetMirFlag(pBranch, SCM_MIRF_BLOCK_START, false);
            scmSetMirFlag(pCompare, SCM_MIRF_BLOCK_START, true);
            repointBranches(pBranch, pCompare);
        }
        return SCM_STATUS_SUCCESS;
    }

    static bool opensCallBlock(const MIR_INST_EXC* pBranch) {
        const MIR_INST_EXC* pPrevious = pBranch->prevInst;
        return scmIsCallOrReturnFlow(pBranch->flowKind) && !scmMirFlag(pBranch, SCM_MIRF_BLOCK_START) &&
               pPrevious != nullptr && pPrevious->routineNo == pBranch->routineNo &&
               pPrevious->flowKind == SCM_FLOW_NONE;
    }

    void repointBranches(const MIR_INST_EXC* pOld, MIR_INST_EXC* pNew) {
        for (MIR_INST_EXC* p = scmRoutineAt(info_, 0)->firstMir; p != nullptr; p = p->nextInst) {
            if (p->branchTarget == pOld) {
                p->branchTarget = pNew;
            }
        }
    }

    // Outside pixel shaders a branch without a merged predicate runs on the live lanes.
    void activeLanes(MIR_INST_EXC* pBranch) const {
        if (!pixelShader_ && !hasMergedPredicate(pBranch)) {
            pBranch->pred[3] = {SCM_PRED_LIVE_LANES, 1, 0};
        }
    }

    SCM_SHADER_INFO_EXC* info_;
    bool pixelShader_;
};

uint32_t slotsOf(const MIR_INST_EXC* pInst) { return pInst->opcodeWord == EU_NOP ? pInst->src[0].regNo + 1 : 1; }

bool readsDestinationOf(const MIR_INST_EXC* pReader, const MIR_INST_EXC* pWriter) {
    if (!scmWritesDestination(pWriter)) {
        return false;
    }
    for (uint32_t s = 0; s < 3; ++s) {
        const MIR_SRC_REG& src = pReader->src[s];
        if (scmMirReadsSource(pReader, s) && src.regKind == pWriter->dst.regKind && src.regNo == pWriter->dst.regNo) {
            return true;
        }
    }
    return false;
}

// The slots a removed loop branch must leave so that values written in the seven slots
// before it reach their readers in the seven slots after it: 9 minus the shortest
// writer-to-reader distance in instructions, 0 when no reader depends on a writer.
int latencyNeed(MIR_INST_EXC* pBranch) {
    int need = 0;
    uint32_t forwardSlots = 0;
    int forward = 1;
    for (MIR_INST_EXC* g = pBranch->nextInst; g != nullptr && g->opcodeWord != 0; g = g->nextInst, ++forward) {
        forwardSlots += slotsOf(g);
        if (forwardSlots > kWindowSlots) {
            break;
        }
        uint32_t backwardSlots = 0;
        int backward = 1;
        for (MIR_INST_EXC* l = pBranch->prevInst; l != nullptr && l->flowKind == SCM_FLOW_NONE;
             l = l->prevInst, ++backward) {
            backwardSlots += slotsOf(l);
            if (backwardSlots > kWindowSlots) {
                break;
            }
            if (readsDestinationOf(g, l) && kReadLatency - (forward + backward) > need) {
                need = kReadLatency - (forward + backward);
            }
        }
        if (g->flowKind != SCM_FLOW_NONE) {
            break;
        }
    }
    return need;
}

// The loop branch's partner, when it has no delay slots, learns where the loop now ends:
// the first block after the branch's own whose last instruction is not a removable
// branch, followed through empty blocks.
void retargetLoopLink(ROUTINE_EXC* pRoutine, const MIR_INST_EXC* pBranch, uint32_t block) {
    MIR_INST_EXC* pLink = static_cast<MIR_INST_EXC*>(pBranch->loopRecord);
    if (pLink == nullptr || pLink->delaySlots != 0) {
        return;
    }
    uint32_t b = block + 1;
    while (scmIsBlock(pRoutine, b) && pRoutine->blocks[b].lastFlagA) {
        ++b;
    }
    for (uint32_t steps = 0; scmIsBlock(pRoutine, b) && pRoutine->blocks[b].firstMir == nullptr &&
                             steps < pRoutine->blockCount;
         ++steps) {
        b = pRoutine->blocks[b].succ[0];
    }
    pLink->targetBlock = b;
}

void removeLoopBranch(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, MIR_INST_EXC* pBranch) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    BASIC_BLOCK* pBlock = &pRoutine->blocks[block];
    const int need = latencyNeed(pBranch);
    retargetLoopLink(pRoutine, pBranch, block);
    pBlock->flowType = SCM_FLOW_NONE;
    if (need > 0) {
        pBranch->opcodeWord = EU_NOP;
        pBranch->flowKind = SCM_FLOW_NONE;
        pBranch->branchTarget = nullptr;
        scmSetMirFlag(pBranch, SCM_MIRF_REMOVABLE_LOOP_BRANCH, false);
        pBranch->src[0].regKind = SCM_KIND_IMMEDIATE;
        pBranch->src[0].regNo = static_cast<uint32_t>(need - 1);
        return;
    }
    scmDeleteMirInst_exc(pInfo, routine, pBlock, pBranch);
    if (pBlock->firstMir == nullptr) {
        pBlock->removed = 1;
    }
}

}  // namespace

int scmConvertMIRBranches_exc(SCM_SHADER_INFO_EXC* pInfo) { return BranchConverter(pInfo).run(); }

void scmRemoveBranchInstrForDX10Loop_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (pRoutine == nullptr || scmShaderMajor(pInfo->shaderVersion) < 4) {
        return;
    }
    for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
        BASIC_BLOCK& block = pRoutine->blocks[b];
        if (block.removed || block.firstMir == nullptr) {
            continue;
        }
        scmForEachInRange(block.firstMir, block.lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* p) {
            if (scmMirFlag(p, SCM_MIRF_REMOVABLE_LOOP_BRANCH)) {
                removeLoopBranch(pInfo, routine, b, p);
            }
        });
    }
}
