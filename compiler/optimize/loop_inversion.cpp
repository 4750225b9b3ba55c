// Loop inversion: a D3D9 loop known to run at least once loses the exit test at its top;
// its back branch tests instead, jumping back to the first body block while the loop goes
// on and falling through to the exit otherwise. Works on built blocks and keeps their flow
// graph current.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/predicate_merging.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/loop_unrolling.h"
#include "compiler/optimize/scm_loop_optimize_exc.h"

namespace {

// The loop-again flag and the combined guard of an inverted IFANY loop end.
constexpr uint32_t kLoopAgainPred = 2112;
constexpr uint32_t kGuardPred = 2113;
constexpr uint32_t kCompareGreaterEqual = 3;
constexpr uint32_t kCompareLess = 4;
// The flow kind of a loop end that tests the loop's condition itself.
constexpr uint32_t kInvertedLoopEnd = 19;

uint32_t instructionsOf(const BASIC_BLOCK& block) {
    uint32_t n = 0;
    for (const MIR_INST_EXC* p = block.firstMir; p != nullptr; p = p->nextInst) {
        ++n;
        if (p == block.lastMir) {
            break;
        }
    }
    return n;
}

// For a loop-start block, the block that closes the loop: the one holding the back branch,
// the instruction in front of the loop start's exit. SCM_NONE for other blocks.
uint32_t loopEndBlockOf(const BASIC_BLOCK& block) {
    const MIR_INST_EXC* pHead = block.lastMir;
    if (pHead == nullptr || (pHead->flowKind != SCM_FLOW_LOOP && pHead->flowKind != SCM_FLOW_REP) ||
        pHead->branchTarget == nullptr || pHead->branchTarget->prevInst == nullptr) {
        return SCM_NONE;
    }
    return pHead->branchTarget->prevInst->blockNo;
}

void dropPredecessor(BASIC_BLOCK& block, uint32_t pred) {
    for (uint32_t& p : block.preds) {
        if (p == pred) {
            p = SCM_NONE;
            return;
        }
    }
}

uint32_t presentPredicates(const MIR_INST_EXC* p) {
    uint32_t n = 0;
    for (const MIR_PREDICATE& pred : p->pred) {
        n += pred.present != 0 ? 1 : 0;
    }
    return n;
}

MIR_PREDICATE* firstPresent(MIR_INST_EXC* p) {
    for (MIR_PREDICATE& pred : p->pred) {
        if (pred.present != 0) {
            return &pred;
        }
    }
    return nullptr;
}

// The loop can be inverted: an integer head that leaves when its counter reaches the bound
// (the back branch then loops while it is below), and a back branch to the head that is
// either unpredicated or an IFANY on one predicate.
bool invertible(const MIR_INST_EXC* pHead, const MIR_INST_EXC* pEnd, bool ifAny) {
    if (pHead->opcodeWord != EU_IB || pHead->condCode != kCompareGreaterEqual || pEnd->branchTarget != pHead ||
        scmMirFlag(pEnd, SCM_MIRF_NO_INVERT)) {
        return false;
    }
    return ifAny ? presentPredicates(pHead) <= 1 : !scmMirIsPredicated(pEnd);
}

void setPredicateOperand(MIR_SRC_REG& src, uint32_t reg) {
    src = MIR_SRC_REG{};
    src.regKind = SCM_KIND_PREDICATE;
    src.regNo = reg;
    src.indexReg = SCM_NO_INDEX_REG;
}

int insertPredicateOp(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pBefore, uint32_t opcode, uint32_t a, uint32_t b) {
    MIR_INST_EXC* p = pBefore;
    const int status = scmInsertMirInstAutoUpdate_exc(&p, pInfo, nullptr, 1);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    p->opcodeWord = opcode;
    p->dst.regKind = SCM_KIND_PREDICATE;
    p->dst.regNo = kGuardPred;
    setPredicateOperand(p->src[0], a);
    setPredicateOperand(p->src[1], b);
    return SCM_STATUS_SUCCESS;
}

// An IFANY loop end: 2112 := 0, then 2112 := counter < bound under the end's predicate
// (combined with the head's own), and the IFANY tests 2112.
int invertIfAny(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pHead, MIR_INST_EXC* pEnd) {
    const uint32_t tested = pEnd->src[0].regNo;
    MIR_INST_EXC* pInit = pEnd;
    int status = scmInsertMirInstAutoUpdate_exc(&pInit, pInfo, nullptr, 1);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    pInit->opcodeWord = EU_MOVIMM;
    pInit->dst.regKind = SCM_KIND_PREDICATE;
    pInit->dst.regNo = kLoopAgainPred;
    pInit->src[0].regKind = SCM_KIND_IMMEDIATE;
    pInit->src[0].regNo = 0;
    scmSetMirFlag(pInit, SCM_MIRF_GUARD_INIT, true);
    MIR_INST_EXC* pCompare = pEnd;
    status = scmInsertMirInstAutoUpdate_exc(&pCompare, pInfo, nullptr, 1);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    pCompare->opcodeWord = EU_ICMP;
    pCompare->condCode = kCompareLess;
    pCompare->dst.regKind = SCM_KIND_PREDICATE;
    pCompare->dst.regNo = kLoopAgainPred;
    pCompare->src[0] = pHead->src[0];
    pCompare->src[1] = pHead->src[1];
    std::copy(std::begin(pHead->pred), std::end(pHead->pred), std::begin(pCompare->pred));
    pCompare->flowWord = pHead->flowWord;
    scmSetMirFlag(pCompare, SCM_MIRF_SIGNED, scmMirFlag(pHead, SCM_MIRF_SIGNED));
    MIR_PREDICATE* pOwn = firstPresent(pCompare);
    if (pOwn == nullptr) {
        pCompare->pred[3] = {tested, 1, 0};
    } else {
        uint32_t negate = 0;
        const uint32_t opcode = scmCombinePredOp_exc(&negate, pOwn->negate, 0);
        uint32_t first = pOwn->regNo;
        if (pOwn->negate != 0) {
            status = insertPredicateOp(pInfo, pCompare, EU_NOR, pOwn->regNo, pOwn->regNo);
            first = kGuardPred;
        }
        if (status == SCM_STATUS_SUCCESS) {
            status = insertPredicateOp(pInfo, pCompare, opcode, first, tested);
        }
        *pOwn = {kGuardPred, 1, negate};
    }
    pEnd->src[0].regNo = kLoopAgainPred;
    return status;
}

// Steps 6 to 12 for loop-start block b of the routine (head H, loop end in block e).
void invertLoop(SCM_SHADER_INFO_EXC* pInfo, uint32_t r, uint32_t b, uint32_t e) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
    BASIC_BLOCK* blocks = pRoutine->blocks;
    BASIC_BLOCK& loopStart = blocks[b];
    const uint32_t body = loopStart.succ[0];
    const uint32_t exit = loopStart.succ[1];
    MIR_INST_EXC* pHead = loopStart.lastMir;
    MIR_INST_EXC* pEnd = blocks[e].lastMir;
    const bool ifAny = pEnd->opcodeWord == EU_IFANY;
    MIR_INST_EXC headCopy = *pHead;
    scmDeleteMirInst_exc(pInfo, r, &loopStart, pHead);
    dropPredecessor(blocks[body], b);
    for (uint32_t j = SCM_BLOCK_FIRST_REAL; j < b; ++j) {
        BASIC_BLOCK& from = blocks[j];
        if (!from.valid || from.removed || scmIsCallOrReturnFlow(from.flowType)) {
            continue;
        }
        for (uint32_t slot = 0; slot < 2; ++slot) {
            if (from.succ[slot] == b) {
                from.succ[slot] = SCM_NONE;
                scmAddFlowGraphEdge_exc(pInfo, j, body, slot, r);
            }
        }
        if (from.lastMir != nullptr && from.lastMir->targetBlock == b) {
            from.lastMir->targetBlock = body;
        }
    }
    MIR_INST_EXC* pBodyFirst = blocks[body].firstMir;
    scmSetMirFlag(pBodyFirst, SCM_MIRF_BLOCK_START, true);
    if (ifAny) {
        invertIfAny(pInfo, &headCopy, pEnd);
    } else {
        scmCopyMirInst_exc(&headCopy, pEnd);
        pEnd->condCode = kCompareLess;
    }
    pEnd->targetBlock = body;
    pEnd->branchTarget = pBodyFirst;
    BASIC_BLOCK& end = blocks[e];
    end.succ[0] = SCM_NONE;
    end.succ[1] = SCM_NONE;
    scmAddFlowGraphEdge_exc(pInfo, e, body, 0, r);
    dropPredecessor(blocks[exit], b);
    if (ifAny) {
        dropPredecessor(blocks[exit], e);
    }
    scmAddFlowGraphEdge_exc(pInfo, e, exit, 1, r);
    pEnd->flowKind = kInvertedLoopEnd;
    end.flowType = kInvertedLoopEnd;
    loopStart.removed = 1;
}

}  // namespace

int scmLoopInversionOpt_exc(SCM_SHADER_INFO_EXC* pInfo) {
    if (pInfo->programInfo == nullptr || pInfo->programInfo->loopEndsIntact == 0 || pInfo->routineCount == 0) {
        return SCM_STATUS_SUCCESS;
    }
    const bool dx10 = scmShaderMajor(pInfo->shaderVersion) > 3;
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
            BASIC_BLOCK& block = pRoutine->blocks[b];
            const uint32_t e = block.removed ? SCM_NONE : loopEndBlockOf(block);
            if (e == SCM_NONE) {
                continue;
            }
            if (instructionsOf(block) > 1) {
                return SCM_STATUS_SUCCESS;
            }
            MIR_INST_EXC* pHead = block.lastMir;
            V4_tag count{};
            const bool runsOnce = scmMirFlag(pHead, SCM_MIRF_NO_LOOP_OPT) ||
                                  (scmGetLoopIterateCount_exc(pInfo, pHead, &count, 0) != 0 &&
                                   static_cast<int32_t>(std::bit_cast<uint32_t>(count.e[0])) > 0);
            if (dx10 || !runsOnce || !scmIsBlock(pRoutine, e) || !scmIsBlock(pRoutine, block.succ[0]) ||
                !scmIsBlock(pRoutine, block.succ[1])) {
                continue;
            }
            MIR_INST_EXC* pEnd = pRoutine->blocks[e].lastMir;
            if (pEnd == nullptr || !invertible(pHead, pEnd, pEnd->opcodeWord == EU_IFANY)) {
                continue;
            }
            invertLoop(pInfo, r, b, e);
        }
    }
    return SCM_STATUS_SUCCESS;
}
