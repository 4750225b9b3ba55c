#include "compiler/backend/combining_pass.h"

#include <cstdint>
#include <vector>

#include "compiler/backend/combine_breaking.h"
#include "compiler/backend/combine_layouts.h"
#include "compiler/backend/combine_limit_checks.h"
#include "compiler/backend/dependent_combining.h"
#include "compiler/backend/fmad_splitting.h"
#include "compiler/backend/ips_block_scheduler.h"
#include "compiler/backend/ips_live_registers.h"
#include "compiler/backend/ips_node_merge.h"
#include "compiler/backend/ips_pass_tables.h"
#include "compiler/backend/ips_reachability.h"
#include "compiler/backend/ips_sequencing_edges.h"
#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/record_moves.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/webs_and_drivers.h"

namespace {

constexpr uint32_t kPassBitInter = 40;
constexpr uint32_t kPassBitStatic = 49;
// The combine mode whose first run combines statically and keeps the DAG's order.
constexpr uint32_t kStagedMode = 3;

bool passBit(const SCM_SHADER_INFO_EXC* pInfo, uint32_t bit) { return (pInfo->passMask >> bit & 1u) != 0; }

bool holdsInstructions(const DAG_tag* pDag, uint32_t node) {
    return node < pDag->nodeCount && pDag->nodes[node].instCount != 0 && pDag->nodes[node].insts[0] != nullptr;
}

bool listed(const uint32_t* pList, uint32_t count, uint32_t node) {
    for (uint32_t i = 0; i < count; ++i) {
        if (pList[i] == node) {
            return true;
        }
    }
    return false;
}

// What one run of the pass does on every block: dependent combining with dependentM when
// doDependent, then re-emission with (doIndependent, m, keepOrder). The first run also
// splits FMADs (before the build, and a block of one FMAD).
struct RunChoice {
    bool first;
    uint32_t doDependent;
    uint32_t dependentM;
    uint32_t doIndependent;
    uint32_t m;
    uint32_t keepOrder;
};


// The DAG of the block built and prepared for combining; its groups formed and the block
// re-emitted.
int combineBuiltBlock(uint32_t routine, uint32_t block, DAG_tag* pDag, const RunChoice& run) {
    SCM_PROGRAM_INFO_EXC* pProgram = pDag->shaderInfo->programInfo;
    int status = scmDagPostOrderTraversalIPS_exc(pDag);
    if (status >= 0) {
        status = scmDagComputeNodeTransitiveIPS_exc(routine, block, pDag);
    }
    if (status >= 0) {
        status = scmAugmentDAGIPS_exc(routine, block, pDag);
    }
    if (status >= 0) {
        status = scmComputeGENKILLSetIPS_exc(routine, block, pDag, 0);
    }
    if (status >= 0 && run.doDependent != 0) {
        uint32_t changed = 0;
        status = scmDoDependentInstructionCombine_exc(routine, block, pDag, run.dependentM, &changed);
        pProgram->combineDataflowChanged |= changed;
    }
    if (status >= 0) {
        uint32_t changed = 0;
        status = scmRearrangeInstsAfterCombine_exc(routine, block, pDag, run.doIndependent, run.m, run.keepOrder,
                                                   &changed);
        pProgram->combineOrderChanged |= changed;
    }
    return status;
}

int combineBlock(uint32_t routine, uint32_t block, DAG_tag* pDag, const RunChoice& run) {
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    scmSetStaticType_exc(pInfo, routine, block);
    int status = run.first ? scmPreProcessForMoreCombine_exc(pInfo, routine, block) : SCM_STATUS_SUCCESS;
    if (status >= 0) {
        status = scmBuildDagIPS_exc(routine, block, pDag);
    }
    if (status < 0) {
        return status;
    }
    const BASIC_BLOCK* pBlock = scmBlockAt(scmRoutineAt(pInfo, routine), block);
    const uint32_t count = scmBlockInstructionCount(pBlock);
    if (run.first && count == 1 && pBlock->firstMir->opcodeWord == EU_FMAD) {
        // The DAG walks find nothing in a block of one instruction; the FMAD is split still.
        uint32_t changed = 0;
        status = scmResolveFMADToInterCombinedFMULFADD_exc(routine, block, pDag, &changed);
        pInfo->programInfo->combineOrderChanged |= changed;
        return status;
    }
    if (pDag->nodeCount == 0 || count < 2) {
        return SCM_STATUS_SUCCESS;
    }
    return combineBuiltBlock(routine, block, pDag, run);
}

// One run over every valid block of every routine that is not removed; the first failure
// ends it (the block's memory freed).
int combineEveryBlock(DAG_tag* pDag, const RunChoice& run) {
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    IpsPassTablesScope tables(pDag);
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
            if (pRoutine->blocks[b].removed != 0) {
                continue;
            }
            const int status = combineBlock(r, b, pDag, run);
            scmFreeAllOtherSchedulerMemoryOfThisBlockIPS_exc(r, b, pDag, 1);
            if (status < 0) {
                return status;
            }
        }
    }
    return SCM_STATUS_SUCCESS;
}

// Both runs on the combiner's DAG (emptied and set up again for the second run): 0 or the
// first failure. The pass ends the DAG's use either way.
int runPass(SCM_SHADER_INFO_EXC* pInfo, uint32_t doDependent, uint32_t doIndependent) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    DAG_tag* pDag = scmInitDAGInfoIPS_exc(pInfo, 0);
    if (pDag == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    const bool staged = pProgram->combineMode == kStagedMode;
    const uint32_t m = staged ? 0 : 2;
    int status = combineEveryBlock(pDag, {true, doDependent, m, doIndependent, m, staged ? 1u : 0u});
    if (status >= 0 && pProgram->combineDataflowChanged != 0) {
        status = scmDoALLDataFlowAnalysis_exc(pInfo);
    }
    pProgram->combineDataflowChanged = pProgram->combineOrderChanged = 0;
    if (status >= 0 && doDependent != 0 && staged) {
        // The first run keeps the pools, so taking the DAG again cannot fail.
        scmEndDagPassIPS_exc(pDag, status);
        pDag = scmInitDAGInfoIPS_exc(pInfo, 0);
        status = combineEveryBlock(pDag, {false, 1, 1, 1, 2, 1});
    }
    scmEndDagPassIPS_exc(pDag, status);
    return status;
}

// Remembers a block's list before re-emission, and whether the new list keeps its order.
class OrderWatch {
public:
    explicit OrderWatch(const BASIC_BLOCK* pBlock) : expected_(pBlock->firstMir), last_(pBlock->lastMir) {}

    // The next instruction of the new list, before it is appended (its old link is intact).
    void see(const MIR_INST_EXC* pInst) {
        if (changed_) {
            return;
        }
        changed_ = pInst != expected_;
        expected_ = pInst == last_ ? nullptr : pInst->nextInst;
    }

    bool changed() const { return changed_ || expected_ != nullptr; }

private:
    const MIR_INST_EXC* expected_;
    const MIR_INST_EXC* last_;
    bool changed_ = false;
};

// The list the block had, and its neighbours in the routine.
struct ListEnds {
    MIR_INST_EXC* first;
    MIR_INST_EXC* last;
    MIR_INST_EXC* before;
    MIR_INST_EXC* after;
};

ListEnds endsOf(const BASIC_BLOCK* pBlock) {
    MIR_INST_EXC* pFirst = pBlock->firstMir;
    MIR_INST_EXC* pLast = pBlock->lastMir;
    MIR_INST_EXC* pBefore = pFirst != nullptr ? pFirst->prevInst : nullptr;
    return {pFirst, pLast, pBefore, pLast != nullptr ? pLast->nextInst : nullptr};
}

// Links the block's new list between the old neighbours. Branch targets move to a new
// first instruction, and the routine's ends follow the block's.
void linkBack(ROUTINE_EXC* pRoutine, BASIC_BLOCK* pBlock, const ListEnds& old) {
    MIR_INST_EXC* pFirst = pBlock->firstMir;
    MIR_INST_EXC* pLast = pBlock->lastMir;
    if (pFirst != nullptr && pFirst != old.first) {
        scmUpdateBranchTarget_exc(pRoutine, old.first, pFirst);
    }
    if (pFirst != nullptr) {
        pFirst->prevInst = old.before;
        pLast->nextInst = old.after;
    }
    if (old.before != nullptr) {
        old.before->nextInst = pFirst != nullptr ? pFirst : old.after;
    }
    if (old.after != nullptr) {
        old.after->prevInst = pLast != nullptr ? pLast : old.before;
    }
    if (pRoutine->firstMir == old.first) {
        pRoutine->firstMir = pFirst != nullptr ? pFirst : old.after;
    }
    if (pRoutine->lastMir == old.last) {
        pRoutine->lastMir = pLast != nullptr ? pLast : old.before;
    }
}

// Closes the gaps merging leaves in a node's instruction slots (a merged instruction takes
// its place in its group as its slot): the node's instructions in slot order from slot 0,
// each naming its new slot, so that every walk over a node's instCount slots meets them all.
void closeSlotGaps(DAG_NODE_EXC_tag& node) {
    uint8_t count = 0;
    for (uint32_t slot = 0; slot < SCM_COMBINE_MEMBERS; ++slot) {
        MIR_INST_EXC* pInst = node.insts[slot];
        node.insts[slot] = nullptr;
        if (pInst != nullptr) {
            pInst->sched[SCM_SCHED_DAG_NODE_SLOT] = count;
            node.insts[count++] = pInst;
        }
    }
    node.instCount = count;
}

void closeSlotGaps(DAG_tag* pDag) {
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        closeSlotGaps(pDag->nodes[n]);
    }
}

// After a turn's independent merges: only the turn's candidates can hold gaps. Each merge
// puts one group's members (a group is one node) into a candidate, which its slots
// then name by group position, and leaves the merged node empty; every other node kept
// the closed slots it had.
void closeCandidateSlotGaps(DAG_tag* pDag) {
    for (int32_t c = 0; c < pDag->candidateNodeCount; ++c) {
        closeSlotGaps(pDag->nodes[pDag->candidateNodes[c]]);
    }
}

// The root to emit next among the listed ones.
uint32_t chooseRoot(const DAG_tag* pDag, uint32_t doIndependent, uint32_t keepOrder) {
    const uint32_t* pRoots = pDag->noStallRoots;
    const uint32_t count = pDag->noStallRootCount;
    const bool preferFull = pDag->shaderInfo->compilerInfo->preferFullNodes != 0;
    if (keepOrder != 0) {
        if (preferFull && count == 1) {
            return pRoots[0];
        }
        uint32_t fullest = SCM_NONE;
        for (uint32_t i = 0; preferFull && i < count; ++i) {
            const uint8_t size = pDag->nodes[pRoots[i]].instCount;
            if (size >= 2 && (fullest == SCM_NONE || size > pDag->nodes[fullest].instCount)) {
                fullest = pRoots[i];
            }
        }
        return fullest != SCM_NONE ? fullest : pRoots[count - 1];
    }
    const bool preferAtSmallest = preferFull && doIndependent != 0 && count > 1;
    uint32_t smallest = pRoots[0];
    uint32_t chosen = preferAtSmallest && pDag->nodes[smallest].instCount != 1 ? smallest : SCM_NONE;
    for (uint32_t i = 1; i < count; ++i) {
        const uint32_t root = pRoots[i];
        if (pDag->nodes[root].order < pDag->nodes[smallest].order) {
            smallest = root;
            if (preferAtSmallest && pDag->nodes[root].instCount != 1) {
                chosen = root;
            }
        }
    }
    return chosen != SCM_NONE ? chosen : smallest;
}

// savedNoStallRoots becomes the listed roots but `chosen` (SCM_NONE: all of them); its room
// grows to what is needed, rounded up to the list step. 0, or 0x80000002.
int saveListedRoots(DAG_tag* pDag, uint32_t chosen) {
    const uint32_t needed = pDag->noStallRootCount;
    if (needed > pDag->savedNoStallRootCapacity) {
        uint32_t* pGrown = nullptr;
        uint32_t capacity = 0;
        const uint32_t rounded = (needed + SCM_DAG_LIST_STEP - 1) / SCM_DAG_LIST_STEP * SCM_DAG_LIST_STEP;
        if (!scmAllocateDagArray(pDag->shaderInfo->compilerInfo, pGrown, capacity, rounded)) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        scmFreeCompilerMemory_exc(pDag->shaderInfo->compilerInfo, pDag->savedNoStallRoots);
        pDag->savedNoStallRoots = pGrown;
        pDag->savedNoStallRootCapacity = capacity;
    }
    int32_t count = 0;
    for (uint32_t i = 0; i < needed; ++i) {
        if (pDag->noStallRoots[i] != chosen) {
            pDag->savedNoStallRoots[count++] = pDag->noStallRoots[i];
        }
    }
    pDag->savedNoStallRootCount = count;
    return SCM_STATUS_SUCCESS;
}

// Stalls until the next cycle at which a root that is not ready becomes ready, as many
// one-cycle stalls would: nothing is emitted or merged while none is listed, and which
// roots are listed depends on the cycle only through which roots are ready, so every
// cycle before that one stalls too. The stall run counts each cycle (a run that starts
// at -1 counts from 0).
void stallUntilARootReadies(DAG_tag* pDag) {
    uint32_t next = SCM_NONE;
    for (uint32_t i = 0; i < pDag->rootCount; ++i) {
        const uint32_t ready = pDag->nodes[pDag->roots[i]].readyCycle;
        if (ready > pDag->cycle && ready < next) {
            next = ready;
        }
    }
    const uint32_t stalls = next != SCM_NONE ? next - pDag->cycle : 1;
    pDag->cycle += stalls;
    pDag->stallRun += static_cast<int32_t>(stalls);
}

// Emits the chosen root: the cycles its instructions take, the instructions appended, the
// node pruned and the other listed roots kept as the ones ready before. 0, or 0x80000002.
int emitRoot(BASIC_BLOCK* pBlock, DAG_tag* pDag, uint32_t node, OrderWatch* pWatch) {
    const DAG_NODE_EXC_tag& n = pDag->nodes[node];
    for (uint32_t slot = 0; slot < n.instCount; ++slot) {
        pDag->cycle += scmIpsIssueCycles(n.insts[slot]);
        pWatch->see(n.insts[slot]);
    }
    scmAddScheduledInstToListIPS_exc(pBlock, pDag, node);
    const int status = scmPruneDAGIPS_exc(pDag, node);
    return status != SCM_STATUS_SUCCESS ? status : saveListedRoots(pDag, node);
}

// A re-emission that failed part way leaves the block whole: the nodes not emitted follow
// in their order.
void appendUnemitted(BASIC_BLOCK* pBlock, DAG_tag* pDag) {
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        if ((pDag->nodes[n].state & SCM_DAG_NODE_SCHEDULED) == 0 && pDag->nodes[n].instCount != 0) {
            scmAddScheduledInstToListIPS_exc(pBlock, pDag, n);
        }
    }
}

// The list of the roots that became ready since the last choice. 0, or 0x80000002.
int listCandidates(DAG_tag* pDag) {
    pDag->candidateNodeCount = 0;
    const uint32_t saved = static_cast<uint32_t>(pDag->savedNoStallRootCount);
    for (uint32_t i = 0; i < pDag->noStallRootCount; ++i) {
        const uint32_t root = pDag->noStallRoots[i];
        if (listed(pDag->savedNoStallRoots, saved, root)) {
            continue;
        }
        pDag->candidateNodes[pDag->candidateNodeCount] = root;
        const int status = scmCountAndGrowDagArray(pDag->shaderInfo->compilerInfo, pDag->candidateNodes,
                                                   pDag->candidateNodeCount, pDag->candidateNodeCapacity,
                                                   SCM_DAG_LIST_STEP);
        if (status != SCM_STATUS_SUCCESS) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
    }
    return SCM_STATUS_SUCCESS;
}

bool carriesReadAfterWrite(const DAG_tag* pDag, const DAG_EDGE_EXC_tag* pEdge) {
    for (uint32_t c = pEdge->firstConflict; c != SCM_NONE && c < pDag->edgeConflictCount;
         c = pDag->edgeConflicts[c].next) {
        if (pDag->edgeConflicts[c].kind == SCM_CONFLICT_RAW) {
            return true;
        }
    }
    return false;
}

// The successors of the node that it alone still holds back, through edges that carry no
// read-after-write conflict, in edge order. Taken before any of them is merged: a merge
// moves edges onto the node.
std::vector<uint32_t> onlyPendingSuccessors(const DAG_tag* pDag, uint32_t node) {
    std::vector<uint32_t> successors;
    for (const DAG_EDGE_EXC_tag* pEdge = pDag->nodes[node].succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
        const uint32_t to = pEdge->toNode;
        if (to < pDag->nodeCount && pDag->nodes[to].pendingPreds == 1 && !carriesReadAfterWrite(pDag, pEdge)) {
            successors.push_back(to);
        }
    }
    return successors;
}

// The node's DR level for the pair rule of modes 0 and 1: the pass it leaves in, one less
// when it starts with or holds a check.
int64_t drLevel(const DAG_NODE_EXC_tag& n) {
    return static_cast<int64_t>(n.drPassOut) - (scmIpsNodeHoldsCheck(n) ? 1 : 0);
}

// An independent attempt of the pair: no forwarded register.
COMBINE_CREATE_PARAM_tag independentAttempt(MIR_INST_EXC* pProducer, MIR_INST_EXC* pConsumer, uint32_t noReorder,
                                            uint32_t isStatic) {
    COMBINE_CREATE_PARAM_tag param;
    scmClearRecord(&param);
    param.producer = pProducer;
    param.consumer = pConsumer;
    param.fwdRegNo = SCM_NONE;
    param.fwdRegType = -1;
    param.singleUse = 0;
    param.noReorder = noReorder;
    param.useSrcMask = 0;
    param.isStatic = isStatic;
    return param;
}

// Whether a rejected static attempt turned the pair down before any layout, with every
// record it needed had: the consumer's group stands (the producer's stood before), no
// growth of the set failed (that leaves it full), and no layout range was chosen (none
// fits the pair's combo counts, the counts do not fit, or both begin with constant loads).
// An inter attempt then ends the same way: its count limit is the stricter one and the
// range does not depend on the mode. It would take the record the static one gave back,
// reset it to the bytes it holds and give it back, and find no exchanged move to undo, so
// it changes nothing and need not be made.
bool rejectedBeforeAnyLayout(const SCM_PROGRAM_INFO_EXC* pProgram, const COMBINE_CREATE_PARAM_tag& param) {
    return param.consumer->sched[SCM_SCHED_COMBINE_INDEX] != SCM_NONE &&
           pProgram->combineInfoUsed < pProgram->combineInfoCapacity &&
           (param.firstLayout == 0 || param.firstLayout == SCM_LAYOUT_NONE);
}

}  // namespace

int scmDoInstructionCombine_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t doDependent, uint32_t doIndependent) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    pProgram->combineDataflowChanged = pProgram->combineOrderChanged = 0;
    if (!passBit(pInfo, kPassBitInter) && !passBit(pInfo, kPassBitStatic)) {
        return SCM_STATUS_SUCCESS;
    }
    if (scmInitCombineInfoSet_exc(pInfo) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    const int status = runPass(pInfo, doDependent, doIndependent);
    scmDestroyCombineInfoSet_exc(pInfo);
    if (status < 0) {
        return status;
    }
    if (pProgram->combineDataflowChanged != 0) {
        const int analysed = scmDoALLDataFlowAnalysis_exc(pInfo);
        if (analysed < 0) {
            // A failed pass keeps nothing, the DAG's pools neither.
            scmDeallocateDagIPS_exc(pProgram->dag);
            return analysed;
        }
    }
    return SCM_STATUS_SUCCESS;
}

int scmRearrangeInstsAfterCombine_exc(uint32_t routine, uint32_t block, DAG_tag* pDag, uint32_t doIndependent,
                                      uint32_t m, uint32_t keepOrder, uint32_t* pChanged) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pDag->shaderInfo, routine);
    BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, block);
    uint32_t changed = 0;
    if (pBlock == nullptr || pBlock->firstMir == nullptr) {
        if (pChanged != nullptr) {
            *pChanged = 0;
        }
        return SCM_STATUS_SUCCESS;
    }
    const ListEnds old = endsOf(pBlock);
    OrderWatch watch(pBlock);
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        pDag->nodes[n].readyCycle = 0;
    }
    pDag->cycle = 0;
    pDag->scheduledCount = 0;
    pDag->stallRun = -1;
    // Roots ready in an earlier block are no roots of this one.
    pDag->savedNoStallRootCount = 0;
    pBlock->firstMir = pBlock->lastMir = nullptr;
    closeSlotGaps(pDag);
    int status = SCM_STATUS_SUCCESS;
    while (status == SCM_STATUS_SUCCESS && pDag->rootCount != 0) {
        status = scmUpdateNSRootListIPS_exc(pDag, 1, static_cast<int>(keepOrder));
        if (status == SCM_STATUS_SUCCESS && doIndependent != 0) {
            uint32_t merged = 0;
            status = scmDoIndependentInstructionCombine_exc(routine, block, pDag, m, &merged) == SCM_STATUS_SUCCESS
                         ? SCM_STATUS_SUCCESS
                         : SCM_STATUS_OUT_OF_MEMORY;
            changed |= merged;
            if (merged != 0) {
                closeCandidateSlotGaps(pDag);
            }
        }
        if (status != SCM_STATUS_SUCCESS) {
            break;
        }
        if (pDag->noStallRootCount == 0) {
            stallUntilARootReadies(pDag);
            status = saveListedRoots(pDag, SCM_NONE);
            continue;
        }
        status = emitRoot(pBlock, pDag, chooseRoot(pDag, doIndependent, keepOrder), &watch);
    }
    if (status != SCM_STATUS_SUCCESS) {
        appendUnemitted(pBlock, pDag);
    }
    linkBack(pRoutine, pBlock, old);
    if (pChanged != nullptr) {
        *pChanged = changed != 0 || watch.changed() ? 1 : 0;
    }
    if (status == SCM_STATUS_SUCCESS && pDag->shaderInfo->programInfo->svccToCcr != 0) {
        scmConvertSVCCPredToCCR_exc(pDag->shaderInfo, routine, block);
    }
    return status;
}

int scmDoIndependentInstructionCombine_exc(uint32_t, uint32_t, DAG_tag* pDag, uint32_t m, uint32_t* pChanged) {
    if (pChanged != nullptr) {
        *pChanged = 0;
    }
    if (pDag->savedNoStallRootCount >= static_cast<int32_t>(pDag->noStallRootCount)) {
        return SCM_STATUS_SUCCESS;
    }
    if (listCandidates(pDag) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    const auto tryPair = [&](uint32_t node, uint32_t other, uint32_t noReorder) {
        if (!holdsInstructions(pDag, other) || other == node) {
            return SCM_STATUS_SUCCESS;
        }
        return scmTryDoIndependentCombine_exc(pDag, node, other, noReorder, m, pChanged) == SCM_STATUS_SUCCESS
                   ? SCM_STATUS_SUCCESS
                   : SCM_STATUS_OUT_OF_MEMORY;
    };
    const uint32_t candidates = static_cast<uint32_t>(pDag->candidateNodeCount);
    int status = SCM_STATUS_SUCCESS;
    for (uint32_t c = 0; c < candidates && status == SCM_STATUS_SUCCESS; ++c) {
        const uint32_t x = pDag->candidateNodes[c];
        if (!holdsInstructions(pDag, x)) {
            continue;
        }
        for (int32_t i = 0; i < pDag->savedNoStallRootCount && status == SCM_STATUS_SUCCESS; ++i) {
            status = tryPair(x, pDag->savedNoStallRoots[i], 0);
        }
        for (uint32_t z = c + 1; z < candidates && status == SCM_STATUS_SUCCESS; ++z) {
            status = tryPair(x, pDag->candidateNodes[z], 0);
        }
        if (status != SCM_STATUS_SUCCESS) {
            break;
        }
        // A successor that holds no instructions has nothing to join: it is skipped.
        for (uint32_t s : onlyPendingSuccessors(pDag, x)) {
            status = tryPair(x, s, 1);
            if (status != SCM_STATUS_SUCCESS) {
                break;
            }
        }
    }
    return status;
}

int scmTryDoIndependentCombine_exc(DAG_tag* pDag, uint32_t node, uint32_t other, uint32_t noReorder, uint32_t m,
                                   uint32_t* pChanged) {
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    uint32_t mode = pInfo->programInfo->combineMode;
    if (m == 0 && mode == kStagedMode) {
        mode = 0;
    }
    const DAG_NODE_EXC_tag& x = pDag->nodes[node];
    const DAG_NODE_EXC_tag& y = pDag->nodes[other];
    if ((mode == 0 || mode == 1) && drLevel(y) < drLevel(x)) {
        return SCM_STATUS_SUCCESS;
    }
    if (!holdsInstructions(pDag, node) || !holdsInstructions(pDag, other) || !scmNodeHoldsOneGroup(pDag, node) ||
        !scmNodeHoldsOneGroup(pDag, other)) {
        return SCM_STATUS_SUCCESS;
    }
    const bool tryStatic = passBit(pInfo, kPassBitStatic) && (m == 0 || m == 2);
    const bool tryInter = passBit(pInfo, kPassBitInter) && m != 0;
    MIR_INST_EXC* pProducer = x.insts[0];
    MIR_INST_EXC* pConsumer = y.insts[0];
    const uint32_t group = tryStatic || tryInter ? scmGetCombineInfoIndexForInst_exc(pInfo, pProducer) : SCM_NONE;
    if (group == SCM_NONE) {
        return SCM_STATUS_SUCCESS;
    }
    COMBINE_CREATE_PARAM_tag param = independentAttempt(pProducer, pConsumer, noReorder, 1);
    bool accepted = tryStatic && scmCheckCombineLimitation_exc(pInfo, &param) != 0;
    if (!accepted && tryInter && !(tryStatic && rejectedBeforeAnyLayout(pInfo->programInfo, param))) {
        param = independentAttempt(pProducer, pConsumer, noReorder, 0);
        accepted = scmCheckCombineLimitation_exc(pInfo, &param) != 0;
    }
    if (!accepted || scmAddSrcCombineToDstCombine_exc(pInfo, &param) != static_cast<int32_t>(group)) {
        return SCM_STATUS_SUCCESS;
    }
    if (scmMergeDAGNodesIPS_exc(pDag, node, &other, 1) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    if (pChanged != nullptr) {
        *pChanged = 1;
    }
    return SCM_STATUS_SUCCESS;
}
