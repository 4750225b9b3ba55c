/*
 * Rewrites an FMAD as an FMUL that forwards its product to an FADD, so that the work can be spread
 * over two ALU combos. There are two ways in: one picks FMADs by how many register operands they
 * read together with the SEL that uses them, the other takes an ungrouped FMAD with three register
 * sources when a DAG already exists. Both insert a new instruction in front of the FMAD and let
 * makeSplitPair fill it in, the FMAD itself turning into the FADD. The first also moves def-use
 * usages and block heads, the second updates the DAG node and asks for a combine record.
 */
#include "compiler/backend/fmad_splitting.h"

#include "compiler/backend/dependent_combining.h"
#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/scm_optimize_exc.h"

namespace {

// Register-file operands, direct or relative.
bool isRegisterOperand(uint32_t kind) {
    return kind == SCM_KIND_GENERAL || kind == SCM_KIND_HARDWARE || kind == SCM_KIND_REG_INDEXED;
}

// Only operand kinds are compared, so a register named in two sources counts twice, and one
// constant or null source is enough for false.
bool readsThreeRegisters(const MIR_INST_EXC* pInst) {
    for (const MIR_SRC_REG& src : pInst->src) {
        if (!isRegisterOperand(src.regKind)) {
            return false;
        }
    }
    return true;
}

// A set bundle flag links a member to the next one, so the last member of a group has it clear;
// the second test is there for that member.
bool inGroup(const MIR_INST_EXC* pInst) { return scmMirFlag(pInst, SCM_MIRF_BUNDLE) || scmMirContinuesBundle(pInst); }

void setGroupFlags(MIR_INST_EXC* pInst, bool groupLink, bool comboLink, bool comboEnd) {
    scmSetMirFlag(pInst, SCM_MIRF_BUNDLE, groupLink);
    scmSetMirFlag(pInst, SCM_MIRF_PAIR, comboLink);
    scmSetMirFlag(pInst, SCM_MIRF_COMBO_END, comboEnd);
}

// pMul becomes the FMUL of the FMAD pMad: its multiplicands, predicates and repeat count,
// the product written to IFWD; pMad becomes the FADD of the product and its addend.
void makeSplitPair(MIR_INST_EXC* pMul, MIR_INST_EXC* pMad) {
    // The multiplicands have to be copied before the FMAD's sources are overwritten below.
    pMul->opcodeWord = EU_FMUL;
    pMul->src[0] = pMad->src[0];
    pMul->src[1] = pMad->src[1];
    for (uint32_t p = 0; p < 4; ++p) {
        pMul->pred[p] = pMad->pred[p];
    }
    pMul->repeatNo = pMad->repeatNo;
    pMul->dst.regKind = SCM_KIND_FIXED_5;
    pMul->dst.savedRegType = SCM_KIND_FIXED_5;
    // The product carries the FMAD's destination number, and the FADD's source 0 is given the same
    // number further down, so writer and reader agree.
    pMul->dst.regNo = pMad->dst.regNo;
    // Destination mode and shift stay with the FADD, which writes the final result; the
    // intermediate product goes out unaltered.
    pMul->dst.dstMode = 0;
    pMul->dst.shift = 0;
    pMul->schedMore[SCM_SCHED_MORE_STATIC_TYPE] = SCM_SLOT_ALU;
    // The bundle link ties the FMUL to the FADD behind it, while the combo end makes each of them
    // a combo of its own.
    setGroupFlags(pMul, true, false, true);
    pMul->partner = pMad;

    pMad->opcodeWord = EU_FADD;
    // The addend moves down before source 2 is cleared, since an FADD takes its operands in
    // sources 0 and 1.
    pMad->src[1] = pMad->src[2];
    pMad->src[2] = MIR_SRC_REG{};
    pMad->src[2].regKind = SCM_KIND_NULL;
    pMad->src[0].regKind = SCM_KIND_FIXED_5;
    pMad->src[0].savedRegType = SCM_KIND_FIXED_5;
    pMad->src[0].regNo = pMul->dst.regNo;
    // Source 0 still holds the first multiplicand's fields, whose modifier went to the FMUL. Kept
    // here it would act twice: for -a * b + c the FMUL already forms -a * b, and a second negation
    // would give a * b + c.
    pMad->src[0].modifier = 0;
    // With this bit clear the product is read per repeat, as the FMUL writes it, even if the first
    // multiplicand was a single unreplicated value.
    pMad->src[0].chanSel = static_cast<uint8_t>(pMad->src[0].chanSel & ~SCM_SRC_NO_REPLICATION);
    pMad->schedMore[SCM_SCHED_MORE_STATIC_TYPE] = scmGetStaticType_exc(EU_FADD);
    // The FADD closes the group, so it has neither a link nor a partner after it.
    setGroupFlags(pMad, false, false, false);
    pMad->partner = nullptr;
}

// Both instructions of the split join the FMAD's DAG node: the FMUL first.
void shareNode(DAG_tag* pDag, MIR_INST_EXC* pMul, MIR_INST_EXC* pAdd) {
    const uint32_t node = pAdd->sched[SCM_SCHED_DAG_NODE_NO];
    if (pDag == nullptr || node >= pDag->nodeCount) {
        return;
    }
    DAG_NODE_EXC_tag& rec = pDag->nodes[node];
    // The node's list is replaced, not extended, so the FMAD must have been its only instruction.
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

constexpr uint32_t kPassBitCombine = 40;
constexpr uint32_t kPassBitCombineMore = 49;

bool isRegisterRead(const MIR_SRC_REG& src) {
    return src.regKind == SCM_KIND_GENERAL || src.regKind == SCM_KIND_HARDWARE || src.regKind == SCM_KIND_REG_INDEXED;
}

uint32_t countedRegisterReads(const MIR_INST_EXC* pInst) {
    uint32_t count = 0;
    for (uint32_t s = 0; s < 3; ++s) {
        count += scmCombineReadsSource(pInst, s) && isRegisterRead(pInst->src[s]);
    }
    return count;
}

// The register-file operands of the SEL (all three) and of the FMAD with, when the FMAD
// ends a group, the member just before it (returned in *ppLinked). Only that one member:
// it is the one whose next-in-group link the FMUL takes over.
uint32_t selectPortCount(const MIR_INST_EXC* pMad, const MIR_INST_EXC* pSel, MIR_INST_EXC** ppLinked) {
    // The SEL's operand holding the FMAD's result is counted like the others.
    uint32_t count = 0;
    for (const MIR_SRC_REG& src : pSel->src) {
        count += isRegisterRead(src);
    }
    count += countedRegisterReads(pMad);
    *ppLinked = nullptr;
    if (pMad->prevInst != nullptr && scmMirFlag(pMad->prevInst, SCM_MIRF_BUNDLE)) {
        *ppLinked = pMad->prevInst;
        count += countedRegisterReads(pMad->prevInst);
    }
    return count;
}

bool selectSplitCandidate(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, MIR_INST_EXC** ppSel) {
    // A set bundle flag means that a group goes on after the FMAD, which rules it out; an FMAD
    // that ends a group may still qualify.
    if (pInst->opcodeWord != EU_FMAD || scmMirFlag(pInst, SCM_MIRF_BUNDLE) || pInst->dst.regKind != SCM_KIND_GENERAL) {
        return false;
    }
    MIR_INST_EXC* pSel = nullptr;
    uint32_t singleUse = 0;
    uint32_t registerClass = SCM_CLASS_GENERAL;
    // The SEL must be in no group, neither linked to its successor nor linked from its
    // predecessor. *ppSel is written only on success.
    if (scmIsDstInstOnlyHasOneUsage_exc(pInfo, pInst, 0, 0, pInst->dst.regNo, &pSel, &singleUse, &registerClass) == 0 ||
        singleUse == 0 || pSel == nullptr || pSel->opcodeWord != EU_SEL || pSel->routineNo != pInst->routineNo ||
        pSel->blockNo != pInst->blockNo || scmMirFlag(pSel, SCM_MIRF_BUNDLE) ||
        (pSel->prevInst != nullptr && scmMirFlag(pSel->prevInst, SCM_MIRF_BUNDLE))) {
        return false;
    }
    *ppSel = pSel;
    return true;
}

// The def-use usages of the FMAD's sources follow them: the multiplicands to the FMUL, the
// addend to the FADD's source 1. Channels above 0 only for a replicated source.
void moveUsages(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pMad, MIR_INST_EXC* pMul) {
    const MIR_SRC_REG* old = pMad->src;
    const auto move = [&](uint32_t from, MIR_INST_EXC* pTo, uint32_t to) {
        // A repeatNo of 3 gives channels 0 to 3, hence four updates; an unreplicated source gets
        // one, for channel 0.
        const uint32_t channels = (old[from].chanSel & SCM_SRC_NO_REPLICATION) ? 0 : pMad->repeatNo;
        for (uint32_t j = 0; j <= channels; ++j) {
            scmUpdateUsage_exc(pInfo, pMad, from, pTo, to, j, j);
        }
    };
    const bool r0 = old[0].regKind == SCM_KIND_GENERAL;
    const bool r1 = old[1].regKind == SCM_KIND_GENERAL && old[1].regNo != old[0].regNo;
    const bool r2 = old[2].regKind == SCM_KIND_GENERAL && old[2].regNo != old[0].regNo && old[2].regNo != old[1].regNo;
    if (r0) {
        move(0, pMul, 0);
    }
    if (r1) {
        move(1, pMul, 1);
    }
    // The addend comes last, once source 1 of the FMAD has been handed to the FMUL. Its new place
    // must match makeSplitPair, which puts it in src[1].
    if (r2) {
        move(2, pMad, 1);
    }
}

}  // namespace

int scmSplitFmadForSel_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block) {
    const uint64_t bits = (1ull << kPassBitCombine) | (1ull << kPassBitCombineMore);
    ROUTINE_EXC* const pRoutine = scmRoutineAt(pInfo, routine);
    BASIC_BLOCK* const pBlock = scmBlockAt(pRoutine, block);
    if ((pInfo->passMask & bits) != bits || pBlock == nullptr || pBlock->firstMir == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    // Insertions go in front of an FMAD, so the block's last instruction and this end stay valid
    // throughout the walk.
    MIR_INST_EXC* const pEnd = pBlock->lastMir->nextInst;
    for (MIR_INST_EXC* pInst = pBlock->firstMir; pInst != nullptr && pInst != pEnd; pInst = pInst->nextInst) {
        MIR_INST_EXC* pSel = nullptr;
        MIR_INST_EXC* pLinked = nullptr;
        // A SEL with two register operands and an FMAD with two registers and a constant make 2 +
        // 2 = 4 and are split; one register fewer leaves the FMAD whole.
        if (!selectSplitCandidate(pInfo, pInst, &pSel) || selectPortCount(pInst, pSel, &pLinked) < 4) {
            continue;
        }
        // The pointer names the insertion place on entry and the new instruction afterwards. A
        // failed insertion ends the walk, and earlier splits stay.
        MIR_INST_EXC* pMul = pInst;
        const int status = scmInsertMirInst_exc(&pMul, pInfo, nullptr, 1);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        // A branch to the old head would otherwise skip the FMUL, and the FADD would read a
        // product that was not computed.
        if (pBlock->firstMir == pInst) {
            pBlock->firstMir = pMul;
            if (pRoutine->firstMir == pInst) {
                pRoutine->firstMir = pMul;
            }
            scmUpdateBranchTarget_exc(pRoutine, pInst, pMul);
        }
        // The member before the FMAD keeps its bundle flag but now has the FMUL as its neighbour,
        // so the group runs from it through the FMUL to the FADD.
        if (pLinked != nullptr) {
            pLinked->partner = pMul;
        }
        // The usages are looked up through the FMAD's sources as they still stand.
        moveUsages(pInfo, pInst, pMul);
        makeSplitPair(pMul, pInst);
    }
    return SCM_STATUS_SUCCESS;
}

int scmPreProcessForMoreCombine_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block) {
    return scmSplitFmadForSel_exc(pInfo, routine, block);
}

// pDag must not be null, as the shader info is taken from it. *pChanged is only ever set, so the
// caller clears it beforehand.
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
        // The pair is already rewritten and in the DAG node here; a failure returns without
        // undoing that or setting *pChanged for this split.
        if (scmInitializeCombineInfo_exc(pInfo, nullptr, pMul, pInst, 0) == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        if (pChanged != nullptr) {
            *pChanged = 1;
        }
    }
    return SCM_STATUS_SUCCESS;
}
