#include "compiler/optimize/tail_calls.h"

#include <initializer_list>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"

namespace {

constexpr uint32_t kAlways = 7;  // the compare kind of a branch always taken

bool isCall(const MIR_INST_EXC* pInst) {
    return pInst != nullptr && (pInst->flowKind == SCM_FLOW_CALL || pInst->flowKind == SCM_FLOW_COND_CALL);
}

// No predicate but the live lanes, which the branch conversion gives every branch outside
// pixel shaders.
bool runsOnLiveLanes(const MIR_INST_EXC* pInst) {
    const MIR_PREDICATE& own = pInst->pred[3];
    return !pInst->pred[0].present && !pInst->pred[1].present && !pInst->pred[2].present &&
           (!own.present || (own.regNo == SCM_PRED_LIVE_LANES && !own.negate));
}

// A call that always runs (the branch that replaces it keeps no condition): IBL always as
// the lowering makes it, or the BL on the always-true predicate that the branch conversion
// makes of it.
bool isUnconditionalCall(const MIR_INST_EXC* pCall) {
    const bool lowered = pCall->opcodeWord == EU_IBL;
    const bool converted = pCall->opcodeWord == EU_BL && pCall->src[0].regKind == SCM_KIND_PREDICATE &&
                           pCall->src[0].regNo == SCM_PRED_ALWAYS && pCall->src[0].modifier == 0;
    return (lowered || converted) && pCall->flowKind == SCM_FLOW_CALL && pCall->condCode == kAlways &&
           runsOnLiveLanes(pCall);
}

bool isReturnAddress(uint32_t kind, uint32_t reg) { return kind == SCM_KIND_LINK && reg == 0; }

// An unpredicated plain move, from source 0 into the destination.
bool isPlainMove(const MIR_INST_EXC* pInst) {
    return pInst != nullptr && pInst->opcodeWord == EU_MOV && !scmMirIsPredicated(pInst) &&
           pInst->src[0].modifier == 0 && pInst->dst.modifier == 0;
}

// MOV s <- ra before the call and MOV ra <- s after it: with both gone the return address
// is still the caller's, and the called routine returns there.
bool savesAndRestores(const MIR_INST_EXC* pSave, const MIR_INST_EXC* pRestore) {
    return isPlainMove(pSave) && isPlainMove(pRestore) &&
           isReturnAddress(pSave->src[0].regKind, pSave->src[0].regNo) &&
           isReturnAddress(pRestore->dst.regKind, pRestore->dst.regNo) &&
           !isReturnAddress(pSave->dst.regKind, pSave->dst.regNo) && pSave->dst.regKind == pRestore->src[0].regKind &&
           pSave->dst.regNo == pRestore->src[0].regNo;
}

// Whether a branch of the routine, other than a call, lands on the instruction.
bool isBranchedTo(const ROUTINE_EXC& routine, const MIR_INST_EXC* pInst) {
    bool reached = false;
    for (const MIR_INST_EXC* p = routine.firstMir; p != nullptr && !reached; p = p->nextInst) {
        if (p->flowKind != SCM_FLOW_NONE && !isCall(p)) {
            const bool byBlock = p->targetBlock != SCM_NONE && p->targetBlock < routine.blockSlots &&
                                 routine.blocks[p->targetBlock].firstMir == pInst;
            reached = p->branchTarget == pInst || byBlock;
        }
        if (p == routine.lastMir) {
            break;
        }
    }
    return reached;
}

// The instructions of one tail call: the save, the call, the restore, the NOP that may
// stand before the return, and the return.
struct TailCall {
    MIR_INST_EXC* save;
    MIR_INST_EXC* call;
    MIR_INST_EXC* restore;
    MIR_INST_EXC* nop;
    MIR_INST_EXC* ret;
};

TailCall shapeAround(MIR_INST_EXC* pCall) {
    TailCall shape{pCall->prevInst, pCall, pCall->nextInst, nullptr, nullptr};
    shape.ret = shape.restore != nullptr ? shape.restore->nextInst : nullptr;
    if (shape.ret != nullptr && shape.ret->opcodeWord == EU_NOP) {
        shape.nop = shape.ret;
        shape.ret = shape.ret->nextInst;
    }
    return shape;
}

bool canRewrite(SCM_SHADER_INFO_EXC* pInfo, const TailCall& shape) {
    const ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, shape.call->routineNo);
    return pRoutine != nullptr && isUnconditionalCall(shape.call) && savesAndRestores(shape.save, shape.restore) &&
           shape.ret != nullptr && shape.ret->opcodeWord == EU_BLR && !isBranchedTo(*pRoutine, shape.ret) &&
           (shape.nop == nullptr || !isBranchedTo(*pRoutine, shape.nop));
}

// Deletes the instruction. A routine's first instruction may be the target of a tail call
// made of another routine's return: that branch moves on to the successor too.
void deleteInst(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, pInst->routineNo);
    if (pRoutine->firstMir == pInst) {
        for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
            const ROUTINE_EXC& other = pInfo->programInfo->routines[r];
            for (MIR_INST_EXC* p = other.firstMir; p != nullptr; p = p == other.lastMir ? nullptr : p->nextInst) {
                p->branchTarget = p->branchTarget == pInst ? pInst->nextInst : p->branchTarget;
            }
        }
    }
    scmDeleteMirInst_exc(pInfo, pInst->routineNo, scmBlockAt(pRoutine, pInst->blockNo), pInst);
}

// The return becomes a branch, always taken, to the called routine's first instruction:
// the branches are converted by now, so it is the B on the always-true predicate, on the
// lanes the call ran on.
void branchInstead(MIR_INST_EXC* pReturn, const MIR_PREDICATE& lanes, MIR_INST_EXC* pTarget) {
    pReturn->pred[3] = lanes;
    pReturn->opcodeWord = EU_B;
    pReturn->src[0].regNo = SCM_PRED_ALWAYS;
    pReturn->src[0].regKind = SCM_KIND_PREDICATE;
    pReturn->src[0].modifier = 0;
    pReturn->condCode = kAlways;
    pReturn->flowKind = SCM_FLOW_BRANCH_A;
    pReturn->targetBlock = SCM_NONE;
    pReturn->branchTarget = pTarget;
}

}  // namespace

int scmTailCallOpt_exc(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (pProgram == nullptr || pInfo->routineCount < 2) {
        return 0;
    }
    for (uint32_t r = 1; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        scmForEachCallLink(pProgram, pRoutine->calleeHead, [&](const CALL_LINK_EXC& link) {
            const BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, link.block);
            ROUTINE_EXC* pCallee = scmRoutineAt(pInfo, link.routine);
            MIR_INST_EXC* pCall = pBlock != nullptr ? pBlock->firstMir : nullptr;
            if (pCall != nullptr && pCallee != nullptr && pCallee->firstMir != nullptr && isCall(pCall) &&
                scmMirFlag(pCall, SCM_MIRF_TAIL_CALL)) {
                scmDoTailCallOpt_exc(pInfo, pCall, pCallee->firstMir);
            }
        });
    }
    return 0;
}

void scmDoTailCallOpt_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pCall, MIR_INST_EXC* pTarget) {
    const TailCall shape = shapeAround(pCall);
    if (!canRewrite(pInfo, shape)) {
        return;
    }
    const MIR_PREDICATE lanes = shape.call->pred[3];
    bool targetGone = false;  // a routine that tail-calls itself starts with its own save
    for (MIR_INST_EXC* p : {shape.nop, shape.restore, shape.call, shape.save}) {
        if (p != nullptr) {
            targetGone = targetGone || p == pTarget;
            deleteInst(pInfo, p);
        }
    }
    branchInstead(shape.ret, lanes, targetGone ? shape.ret : pTarget);
}

int scmHasTailCall_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, MIR_INST_EXC** ppFirst) {
    const ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    const MIR_INST_EXC* pBefore = pRoutine != nullptr && pRoutine->lastMir != nullptr ? pRoutine->lastMir->prevInst
                                                                                       : nullptr;
    if (pBefore != nullptr && pBefore->opcodeWord == EU_NOP) {
        pBefore = pBefore->prevInst;
    }
    const MIR_INST_EXC* pCall = pBefore != nullptr ? pBefore->prevInst : nullptr;
    uint32_t cursor = SCM_NONE;
    uint32_t callee = SCM_NONE;
    if (!isCall(pCall) ||
        !scmFindNextRoutineIndex_exc(pInfo, pCall->callKeys[0], &cursor, pCall->callKeys[1], &callee) ||
        scmRoutineAt(pInfo, callee) == nullptr) {
        return 0;
    }
    *ppFirst = pInfo->programInfo->routines[callee].firstMir;
    return 1;
}
