#include "compiler/backend/scm_scheduler_IPS_exc.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/scratch_memory.h"

namespace {

SCM_COMPILERINFO_EXC* compilerOf(const DAG_tag* pDag) { return pDag->shaderInfo->compilerInfo; }

template <typename T>
void freeArray(SCM_COMPILERINFO_EXC* pCompiler, T*& pArray) {
    scmFreeCompilerMemory_exc(pCompiler, pArray);
    pArray = nullptr;
}

// Removes the first `node` of list[0..count), keeping the order; true when found.
template <typename C>
bool removeFromList(uint32_t* pList, C& count, uint32_t node) {
    for (uint32_t i = 0; i < static_cast<uint32_t>(count); ++i) {
        if (pList[i] == node) {
            std::memmove(pList + i, pList + i + 1, (static_cast<uint32_t>(count) - i - 1) * sizeof(uint32_t));
            --count;
            return true;
        }
    }
    return false;
}

// One frame of the post-order walk: the node and the next successor edge to try.
struct WalkFrame {
    uint32_t node;
    DAG_EDGE_EXC_tag* nextEdge;
};

// The walk from one node with an explicit stack: a block's longest path has no bound, so
// the walk must not recurse. Each node is on the stack at most once (it is marked when
// pushed), so nodeCount frames suffice.
void postOrderFrom(DAG_tag* pDag, WalkFrame* pStack, uint32_t root) {
    DAG_NODE_EXC_tag* pNodes = pDag->nodes;
    if (root >= pDag->nodeCount || (pNodes[root].state & SCM_DAG_NODE_VISITED) != 0) {
        return;
    }
    uint32_t depth = 0;
    pNodes[root].state |= SCM_DAG_NODE_VISITED;
    pStack[depth++] = {root, pNodes[root].succEdges};
    while (depth != 0) {
        WalkFrame& top = pStack[depth - 1];
        DAG_EDGE_EXC_tag* pEdge = top.nextEdge;
        while (pEdge != nullptr && (pEdge->toNode >= pDag->nodeCount ||
                                    (pNodes[pEdge->toNode].state & SCM_DAG_NODE_VISITED) != 0)) {
            pEdge = pEdge->nextSucc;
        }
        if (pEdge == nullptr) {
            pNodes[pDag->postOrderCount++].postOrderNode = top.node;
            --depth;
            continue;
        }
        top.nextEdge = pEdge->nextSucc;
        const uint32_t next = pEdge->toNode;
        pNodes[next].state |= SCM_DAG_NODE_VISITED;
        pStack[depth++] = {next, pNodes[next].succEdges};
    }
}

WalkFrame* allocateWalkStack(const DAG_tag* pDag) {
    void* pMemory = nullptr;
    const uint32_t frames = pDag->nodeCount != 0 ? pDag->nodeCount : 1;
    if (scmAllocateCompilerMemory_exc(compilerOf(pDag), frames * static_cast<uint32_t>(sizeof(WalkFrame)), &pMemory) !=
        0) {
        return nullptr;
    }
    return static_cast<WalkFrame*>(pMemory);
}

// Frees the instruction's consumer list. The pointer and count go with it whatever the
// reset: a block scheduled again must neither free the list twice nor count on from it.
void freeConsumers(SCM_COMPILERINFO_EXC* pCompiler, MIR_INST_EXC* pInst) {
    scmFreeCompilerMemory_exc(pCompiler, pInst->consumers);
    pInst->consumers = nullptr;
    pInst->sched[SCM_SCHED_CONSUMER_COUNT] = 0;
}

void resetInstruction(MIR_INST_EXC* pInst, bool resetScheduling) {
    pInst->sched[SCM_SCHED_COMBINE_INDEX] = SCM_NONE;
    pInst->sched[SCM_SCHED_COMBO_INDEX] = SCM_NONE;
    if (!resetScheduling) {
        return;
    }
    for (uint32_t word : {SCM_SCHED_WAIT_COUNT, SCM_SCHED_CONSUMER_COUNT, SCM_SCHED_FIRST_DEF_MASK,
                          SCM_SCHED_LIVE_DEF_COUNT, SCM_SCHED_KILL_COUNT, SCM_SCHED_INST_NET_REGS,
                          SCM_SCHED_INST_NET_CHANNELS, SCM_SCHED_LAST_USE_MASK}) {
        pInst->sched[word] = 0;
    }
    for (uint32_t word : {SCM_SCHED_DAG_NODE_NO, SCM_SCHED_CYCLE, SCM_SCHED_STARTED_REG, SCM_SCHED_CHECK_LINK,
                          SCM_SCHED_SAVED_CHECK_CHAIN}) {
        pInst->sched[word] = SCM_NONE;
    }
    for (uint32_t word : {SCM_SCHED_SNAP_LIVE_REGS, SCM_SCHED_SNAP_MAX_LIVE_REGS, SCM_SCHED_SNAP_LIVE_CHANNELS,
                          SCM_SCHED_SNAP_MAX_LIVE_CHANNELS}) {
        pInst->schedMore[word] = 0;
    }
}

}  // namespace

DAG_tag* scmProgramDag(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (pProgram->dag == nullptr) {
        void* pMemory = nullptr;
        if (scmAllocMem_exc(pInfo->compilerInfo, sizeof(DAG_tag), &pMemory) != 0) {
            return nullptr;
        }
        std::memset(pMemory, 0, sizeof(DAG_tag));
        pProgram->dag = static_cast<DAG_tag*>(pMemory);
    }
    return pProgram->dag;
}

int scmAllocateDagIPS_exc(SCM_SHADER_INFO_EXC* pInfo) {
    DAG_tag* pDag = scmProgramDag(pInfo);
    if (pDag == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pDag->shaderInfo = pInfo;
    if (!scmAllocateDagPools(pInfo, pInfo->compilerInfo, pDag, true)) {
        scmDeallocateDagIPS_exc(pDag);
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    return SCM_STATUS_SUCCESS;
}

DAG_tag* scmInitDAGInfoIPS_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t forScheduler) {
    if (scmAllocateDagIPS_exc(pInfo) != SCM_STATUS_SUCCESS) {
        return nullptr;
    }
    DAG_tag* pDag = pInfo->programInfo->dag;
    pDag->forScheduler = forScheduler;
    pDag->costlyEdgeCandidates = nullptr;
    pDag->costlyEdgeCapacity = 0;
    pDag->costlyEdgeCount = 0;
    pDag->edgeCandidates = nullptr;
    pDag->edgeCandidateCapacity = 0;
    pDag->edgeCandidateCount = 0;
    pDag->liveBits = nullptr;
    pDag->regLastDef = nullptr;
    pDag->stallRun = -1;
    pDag->incomingChecks = nullptr;
    pDag->checkChain = nullptr;
    pDag->groupOpen = 0;
    pDag->groupNextInst = nullptr;
    pDag->reachMatrix = nullptr;
    pDag->savedNoStallRootCount = 0;
    pDag->candidateNodeCount = 0;
    pDag->drOut = nullptr;
    return pDag;
}

int scmDeallocateDagIPS_exc(DAG_tag* pDag) {
    SCM_COMPILERINFO_EXC* pCompiler = compilerOf(pDag);
    freeArray(pCompiler, pDag->nodes);
    freeArray(pCompiler, pDag->roots);
    scmDestroyLookasideList_exc(pDag->shaderInfo, &pDag->edgePool);
    freeArray(pCompiler, pDag->conflicts);
    freeArray(pCompiler, pDag->noStallRoots);
    freeArray(pCompiler, pDag->savedNoStallRoots);
    freeArray(pCompiler, pDag->candidateNodes);
    freeArray(pCompiler, pDag->edgeConflicts);
    freeArray(pCompiler, pDag->drOut);
    pDag->nodeCapacity = pDag->rootCapacity = pDag->conflictCapacity = 0;
    pDag->noStallRootCapacity = pDag->savedNoStallRootCapacity = pDag->candidateNodeCapacity = 0;
    pDag->edgeConflictCapacity = 0;
    pDag->nodeCount = pDag->rootCount = pDag->conflictCount = pDag->noStallRootCount = 0;
    pDag->edgeConflictCount = 0;
    pDag->savedNoStallRootCount = pDag->candidateNodeCount = 0;
    return SCM_STATUS_SUCCESS;
}

int scmAddOneItemToDagSetIPS_exc(DAG_tag* pDag, uint32_t pool) {
    SCM_COMPILERINFO_EXC* pCompiler = compilerOf(pDag);
    switch (pool) {
    case SCM_DAG_POOL_NODES:
        return scmCountAndGrowDagArray(pCompiler, pDag->nodes, pDag->nodeCount, pDag->nodeCapacity, SCM_DAG_NODE_STEP);
    case SCM_DAG_POOL_ROOTS:
        return scmCountAndGrowDagArray(pCompiler, pDag->roots, pDag->rootCount, pDag->rootCapacity, SCM_DAG_ROOT_STEP);
    case SCM_DAG_POOL_CONFLICTS:
        return scmCountAndGrowDagArray(pCompiler, pDag->conflicts, pDag->conflictCount, pDag->conflictCapacity,
                            SCM_DAG_CONFLICT_STEP);
    case SCM_DAG_POOL_NO_STALL_ROOTS:
        return scmCountAndGrowDagArray(pCompiler, pDag->noStallRoots, pDag->noStallRootCount, pDag->noStallRootCapacity,
                            SCM_DAG_LIST_STEP);
    default:
        return SCM_STATUS_SUCCESS;
    }
}

int scmDagRootPostOrderIPS_exc(DAG_tag* pDag, uint32_t node) {
    WalkFrame* pStack = allocateWalkStack(pDag);
    if (pStack == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    postOrderFrom(pDag, pStack, node);
    scmFreeCompilerMemory_exc(compilerOf(pDag), pStack);
    return SCM_STATUS_SUCCESS;
}

int scmDagPostOrderTraversalIPS_exc(DAG_tag* pDag) {
    WalkFrame* pStack = allocateWalkStack(pDag);
    if (pStack == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        pDag->nodes[n].state &= static_cast<uint8_t>(~SCM_DAG_NODE_VISITED);
    }
    pDag->postOrderCount = 0;
    for (uint32_t i = 0; pDag->initialRoots != nullptr && i < pDag->initialRootCount; ++i) {
        postOrderFrom(pDag, pStack, pDag->initialRoots[i]);
    }
    scmFreeCompilerMemory_exc(compilerOf(pDag), pStack);
    return SCM_STATUS_SUCCESS;
}

int scmRemoveRootFromDagIPS_exc(DAG_tag* pDag, uint32_t node, int alsoInitial) {
    if (!removeFromList(pDag->roots, pDag->rootCount, node)) {
        return 0;
    }
    if (alsoInitial != 0 && pDag->initialRoots != nullptr) {
        removeFromList(pDag->initialRoots, pDag->initialRootCount, node);
    }
    return 1;
}

int scmRemoveNSRootFromDagIPS_exc(DAG_tag* pDag, uint32_t node) {
    removeFromList(pDag->noStallRoots, pDag->noStallRootCount, node);
    return 1;
}

void scmFreeAllOtherSchedulerMemoryOfThisBlockIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag,
                                                      int resetInsts) {
    SCM_COMPILERINFO_EXC* pCompiler = compilerOf(pDag);
    freeArray(pCompiler, pDag->passPlainNodes);
    freeArray(pCompiler, pDag->passWaitingNodes);
    freeArray(pCompiler, pDag->passCheckNodes);
    freeArray(pCompiler, pDag->reachMatrix);
    freeArray(pCompiler, pDag->liveBits);
    freeArray(pCompiler, pDag->regLastDef);
    freeArray(pCompiler, pDag->liveInDefs);
    freeArray(pCompiler, pDag->initialRoots);
    pDag->initialRootCount = 0;
    freeArray(pCompiler, pDag->costlyEdgeCandidates);
    pDag->costlyEdgeCapacity = pDag->costlyEdgeCount = 0;
    freeArray(pCompiler, pDag->edgeCandidates);
    pDag->edgeCandidateCapacity = pDag->edgeCandidateCount = 0;
    BASIC_BLOCK* pBlock = scmBlockAt(scmRoutineAt(pDag->shaderInfo, routine), block);
    if (pBlock != nullptr && pBlock->firstMir != nullptr) {
        scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst,
                          [&](MIR_INST_EXC* pInst) {
                              freeConsumers(pCompiler, pInst);
                              resetInstruction(pInst, resetInsts != 0);
                          });
    }
    if (pDag->incomingChecks != nullptr) {
        freeConsumers(pCompiler, pDag->incomingChecks);
    }
    freeArray(pCompiler, pDag->incomingChecks);
    pDag->checkChain = nullptr;
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        pDag->nodes[n].state &= static_cast<uint8_t>(~SCM_DAG_NODE_VALID);
        pDag->nodes[n].instCount = 0;
    }
    // The block's groups end with it: the next block takes the records afresh.
    SCM_PROGRAM_INFO_EXC* pProgram = pDag->shaderInfo->programInfo;
    for (uint32_t i = 0; i < pProgram->combineInfoUsed; ++i) {
        pProgram->combineInfo[i].isFree = 1;
    }
}

void scmUpdateWholeNodeInfoIPS_exc(DAG_tag* pDag, uint32_t node, int setPass, int setWait, uint32_t* pPassOut) {
    DAG_NODE_EXC_tag& n = pDag->nodes[node];
    uint32_t issuePass = 0;
    uint8_t found = 0;
    for (uint32_t i = 0; i < n.instCount; ++i) {
        const MIR_INST_EXC* pInst = n.insts[i];
        const bool check = INST_CAUSES_DEPENDENCY(pInst->opcodeWord) != 0;
        const uint32_t pass = pInst->sched[SCM_SCHED_DR_PASS];
        // A check's result is usable one pass after it issues.
        issuePass = std::max(issuePass, check && pass != 0 ? pass - 1 : pass);
        const uint32_t opcode = pInst->opcodeWord & 0xFFFF;
        found |= check ? SCM_NODE_DR_HOLDS_CHECK : 0;
        found |= opcode >= 0xF00 && opcode <= 0xFFF ? SCM_NODE_DR_SAMPLE : 0;
        found |= !check && (pInst->opcodeWord & EU_ATTR_BRANCH) != 0 ? SCM_NODE_DR_FLOW : 0;
        found |= scmMirFlag(pInst, SCM_MIRF_CHECK_READ) ? SCM_NODE_DR_WAITS : 0;
        found |= scmMirFlag(pInst, SCM_MIRF_ALPHA_CALC) ? SCM_NODE_DR_ALPHA : 0;
    }
    uint8_t taken = SCM_NODE_DR_HOLDS_CHECK | SCM_NODE_DR_FLOW | SCM_NODE_DR_SAMPLE | SCM_NODE_DR_ALPHA;
    if (setWait != 0) {
        taken |= SCM_NODE_DR_WAITS;
    }
    n.drFlags = static_cast<uint8_t>((n.drFlags & ~taken) | (found & taken));
    if (setPass == 0) {
        return;
    }
    const bool holdsCheck = (found & SCM_NODE_DR_HOLDS_CHECK) != 0;
    for (uint32_t i = 0; i < n.instCount; ++i) {
        MIR_INST_EXC* pInst = n.insts[i];
        pInst->sched[SCM_SCHED_DR_PASS] = issuePass + (INST_CAUSES_DEPENDENCY(pInst->opcodeWord) != 0 ? 1 : 0);
    }
    n.drPassOut = issuePass + (holdsCheck ? 1 : 0);
    if (pPassOut != nullptr) {
        *pPassOut = n.drPassOut;
    }
}

int scmScheduleInstsWithIPS_exc(SCM_SHADER_INFO_EXC*, uint32_t) { return 0; }
