#include "compiler/backend/scm_scheduler_IPS_exc.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <type_traits>

#include "compiler/backend/ips_conflict_marks.h"
#include "compiler/backend/ips_dr_passes.h"
#include "compiler/backend/ips_pass_tables.h"
#include "compiler/backend/ips_placed_registers.h"
#include "compiler/backend/ips_reachability.h"
#include "compiler/backend/ips_scratch_array.h"
#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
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

// The walk's stack of nodeCount frames, held in the object for a block of up to 64 nodes.
using WalkStack = IpsScratchArray<WalkFrame, 64>;

// Frees the instruction's consumer list. The pointer and count go with it whatever the
// reset: a block scheduled again must neither free the list twice nor count on from it.
void freeConsumers(SCM_COMPILERINFO_EXC* pCompiler, MIR_INST_EXC* pInst) {
    if (pInst->consumers != nullptr) {
        scmFreeCompilerMemory_exc(pCompiler, pInst->consumers);
    }
    pInst->consumers = nullptr;
    pInst->sched[SCM_SCHED_CONSUMER_COUNT] = 0;
}

// Sets the listed words to the value, each by its own store.
template <uint32_t... Words>
void setWords(uint32_t* pWords, uint32_t value) {
    ((pWords[Words] = value), ...);
}

void resetInstruction(MIR_INST_EXC* pInst, bool resetScheduling) {
    pInst->sched[SCM_SCHED_COMBINE_INDEX] = SCM_NONE;
    pInst->sched[SCM_SCHED_COMBO_INDEX] = SCM_NONE;
    if (!resetScheduling) {
        return;
    }
    setWords<SCM_SCHED_WAIT_COUNT, SCM_SCHED_CONSUMER_COUNT, SCM_SCHED_FIRST_DEF_MASK, SCM_SCHED_LIVE_DEF_COUNT,
             SCM_SCHED_KILL_COUNT, SCM_SCHED_INST_NET_REGS, SCM_SCHED_INST_NET_CHANNELS, SCM_SCHED_LAST_USE_MASK>(
        pInst->sched, 0);
    setWords<SCM_SCHED_DAG_NODE_NO, SCM_SCHED_CYCLE, SCM_SCHED_STARTED_REG, SCM_SCHED_CHECK_LINK,
             SCM_SCHED_SAVED_CHECK_CHAIN>(pInst->sched, SCM_NONE);
    setWords<SCM_SCHED_SNAP_LIVE_REGS, SCM_SCHED_SNAP_MAX_LIVE_REGS, SCM_SCHED_SNAP_LIVE_CHANNELS,
             SCM_SCHED_SNAP_MAX_LIVE_CHANNELS>(pInst->schedMore, 0);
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
    // A pass before this one in the compilation may have kept the pools.
    const DAG_tag* pKept = pInfo->programInfo->dag;
    if ((pKept == nullptr || pKept->nodes == nullptr) && scmAllocateDagIPS_exc(pInfo) != SCM_STATUS_SUCCESS) {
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
    pDag->drOutCount = 0;
    return pDag;
}

namespace {

// The DAG as a deallocation leaves it, but for the pools and the edges' chunks.
void emptyDag(DAG_tag* pDag) {
    freeArray(compilerOf(pDag), pDag->drOut);
    pDag->drOutCount = 0;
    pDag->nodeCount = pDag->rootCount = pDag->conflictCount = pDag->noStallRootCount = 0;
    pDag->edgeConflictCount = 0;
    pDag->savedNoStallRootCount = pDag->candidateNodeCount = 0;
}

}  // namespace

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
    pDag->nodeCapacity = pDag->rootCapacity = pDag->conflictCapacity = 0;
    pDag->noStallRootCapacity = pDag->savedNoStallRootCapacity = pDag->candidateNodeCapacity = 0;
    pDag->edgeConflictCapacity = 0;
    emptyDag(pDag);
    return SCM_STATUS_SUCCESS;
}

void scmEndDagPassIPS_exc(DAG_tag* pDag, int status) {
    if (status < 0) {
        scmDeallocateDagIPS_exc(pDag);
        return;
    }
    emptyDag(pDag);
    scmRewindLookasideList_exc(pDag->shaderInfo, &pDag->edgePool);
}

namespace {

// scmAddOneItemToDagSetIPS_exc for the callers in this file, which the compiler may inline
// (the exported function may not be).
int countAndGrow(DAG_tag* pDag, uint32_t pool) {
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

}  // namespace

int scmAddOneItemToDagSetIPS_exc(DAG_tag* pDag, uint32_t pool) { return countAndGrow(pDag, pool); }

int scmDagRootPostOrderIPS_exc(DAG_tag* pDag, uint32_t node) {
    const WalkStack stack(compilerOf(pDag), pDag->nodeCount);
    if (stack.data() == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    postOrderFrom(pDag, stack.data(), node);
    return SCM_STATUS_SUCCESS;
}

int scmDagPostOrderTraversalIPS_exc(DAG_tag* pDag) {
    const WalkStack stack(compilerOf(pDag), pDag->nodeCount);
    if (stack.data() == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        pDag->nodes[n].state &= static_cast<uint8_t>(~SCM_DAG_NODE_VISITED);
    }
    pDag->postOrderCount = 0;
    for (uint32_t i = 0; pDag->initialRoots != nullptr && i < pDag->initialRootCount; ++i) {
        postOrderFrom(pDag, stack.data(), pDag->initialRoots[i]);
    }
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
    bool checks[std::extent_v<decltype(n.insts)>] = {};
    for (uint32_t i = 0; i < n.instCount; ++i) {
        const MIR_INST_EXC* pInst = n.insts[i];
        const bool check = scmCausesDependency(pInst->opcodeWord);
        checks[i] = check;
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
        n.insts[i]->sched[SCM_SCHED_DR_PASS] = issuePass + (checks[i] ? 1 : 0);
    }
    n.drPassOut = issuePass + (holdsCheck ? 1 : 0);
    if (pPassOut != nullptr) {
        *pPassOut = n.drPassOut;
    }
}

// ---- building a block's IPS DAG ----------------------------------------------------------------

namespace {

using ips_conflict_marks::isCheck;

constexpr uint32_t kRangeStep = 32;
constexpr uint32_t kMaxNodeInsts = 4;

uint32_t& drPassOf(MIR_INST_EXC* pInst) { return pInst->sched[SCM_SCHED_DR_PASS]; }

// Whether node b is reachable from node a (by a's reach set, when it has one).
bool reaches(const DAG_tag* pDag, uint32_t a, uint32_t b) {
    const uint32_t* pReach = pDag->nodes[a].reach;
    return pReach != nullptr && ((pReach[b / 32] >> (b % 32)) & 1) != 0;
}

// Opens node `node`; a node's bucket is that of its number.
void openNode(DAG_tag* pDag, uint32_t node) { scmOpenDagNode(pDag, node, node % SCM_DAG_BUCKETS); }

// A combined group opens with its first member: the node takes the group's combine record
// when the combiner's set is there and the group can be recorded; its members make one node
// either way.
void openGroup(DAG_tag* pDag, uint32_t node, MIR_INST_EXC* pFirst) {
    pDag->groupOpen = 0;
    pDag->groupNextInst = nullptr;
    if (!scmMirFlag(pFirst, SCM_MIRF_BUNDLE) || pFirst->partner == nullptr) {
        return;
    }
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    if (pInfo->programInfo->combineInfo != nullptr) {
        COMBINE_INFO_EXC_tag* pGroup = scmInitializeCombineInfo_exc(pInfo, nullptr, pFirst, nullptr, 0);
        if (pGroup != nullptr) {
            pDag->nodes[node].combineIndex = static_cast<int32_t>(pGroup->setIndex);
            pGroup->dagNodeIndex = node;
        }
    }
    pDag->groupOpen = 1;
    pDag->groupNextInst = pFirst->partner;
}

// The waits of a block's first build are kept: a second build in mode 2 (or the combiner's
// build after scheduling) starts from them again.
void keepWaitMark(const DAG_tag* pDag, MIR_INST_EXC* pInst) {
    const bool restore = pDag->forScheduler != 0 ? pDag->scheduleMode == 2
                                                 : pDag->shaderInfo->programInfo->combineMode == 1;
    if (restore) {
        scmSetMirFlag(pInst, SCM_MIRF_CHECK_READ, scmMirFlag(pInst, SCM_MIRF_CHECK_READ_SAVED));
    } else if (pDag->forScheduler != 0 && pDag->scheduleMode == 1) {
        scmSetMirFlag(pInst, SCM_MIRF_CHECK_READ_SAVED, scmMirFlag(pInst, SCM_MIRF_CHECK_READ));
    }
}

// The live tracker's answer in mode 2: whether the instruction starts a tracked live range
// (its destination) or ends one (a source).
void queryRanges(DAG_tag* pDag, uint32_t node, uint32_t slot, bool* pStarts, bool* pEnds) {
    uint32_t dst = SCM_NONE;
    uint32_t srcs[6] = {SCM_NONE, SCM_NONE, SCM_NONE, SCM_NONE, SCM_NONE, SCM_NONE};
    scmUpdateLiveOjbectsIPS_exc(pDag, node, slot, 0, 1, 0, &dst, srcs);
    *pStarts = dst != SCM_NONE;
    *pEnds = std::any_of(std::begin(srcs), std::end(srcs), [](uint32_t reg) { return reg != SCM_NONE; });
}

// Appends (node, slot) to a range list, growing it by its step.
int appendRange(DAG_tag* pDag, NODE_INST_INDEX_tag*& pList, uint32_t& count, uint32_t& capacity,
                NODE_INST_INDEX_tag entry) {
    pList[count] = entry;
    return scmCountAndGrowDagArray(compilerOf(pDag), pList, count, capacity, kRangeStep);
}

// The mode-2 range lists: the range ends since the last start, the starts since the last end.
int recordRanges(DAG_tag* pDag, NODE_INST_INDEX_tag at, bool startsRange, bool endsRange) {
    int status = SCM_STATUS_SUCCESS;
    if (endsRange) {
        if (pDag->lastRangeKind == 1) {
            pDag->rangeEndCount = 0;
        }
        status = appendRange(pDag, pDag->rangeEnds, pDag->rangeEndCount, pDag->rangeEndCapacity, at);
        pDag->lastRangeKind = 2;
    }
    if (startsRange && status == SCM_STATUS_SUCCESS) {
        if (pDag->lastRangeKind == 2) {
            pDag->rangeStartCount = 0;
        }
        status = appendRange(pDag, pDag->rangeStarts, pDag->rangeStartCount, pDag->rangeStartCapacity, at);
        pDag->lastRangeKind = 1;
    }
    return status;
}

void freeRangeLists(DAG_tag* pDag) {
    freeArray(compilerOf(pDag), pDag->rangeStarts);
    freeArray(compilerOf(pDag), pDag->rangeEnds);
    pDag->rangeStartCapacity = pDag->rangeEndCapacity = 0;
    pDag->rangeStartCount = pDag->rangeEndCount = 0;
}

int allocateRangeLists(DAG_tag* pDag) {
    SCM_COMPILERINFO_EXC* pCompiler = compilerOf(pDag);
    if (!scmAllocateDagArray(pCompiler, pDag->rangeStarts, pDag->rangeStartCapacity, kRangeStep)) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    if (!scmAllocateDagArray(pCompiler, pDag->rangeEnds, pDag->rangeEndCapacity, kRangeStep)) {
        freeRangeLists(pDag);
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    return SCM_STATUS_SUCCESS;
}

void resetBlockDag(DAG_tag* pDag) {
    pDag->nodeCount = 0;
    pDag->validNodeCount = 0;
    pDag->rootCount = 0;
    pDag->edgeCount = 0;
    pDag->edgeConflictCount = 0;
    pDag->conflictCount = 0;
    freeArray(compilerOf(pDag), pDag->initialRoots);
    pDag->initialRootCount = 0;
    pDag->groupOpen = 0;
    pDag->groupNextInst = nullptr;
    for (uint32_t& head : pDag->nodeBuckets) {
        head = SCM_NONE;
    }
    if (pDag->forScheduler == 0) {
        pDag->scheduleMode = 1;
    }
    pDag->lastRangeKind = 0;
    pDag->rangeStartCount = pDag->rangeEndCount = 0;
}

// The state of one block's build: the node being filled and its pass accumulator.
struct BlockBuild {
    DAG_tag* pDag;
    uint32_t routine;
    uint32_t block;
    uint32_t pass = 0;
    uint32_t highest = 0;
};

// Closes the node being filled: its edges, and the block's highest pass.
int closeNode(BlockBuild& build) {
    DAG_tag* pDag = build.pDag;
    const uint32_t node = pDag->nodeCount;
    pDag->groupOpen = 0;
    pDag->groupNextInst = nullptr;
    build.highest = std::max(build.highest, pDag->nodes[node].drPassOut);
    return scmAddEdgesFromConflictsIPS_exc(pDag, node);
}

// Places one instruction: in the open group's node or a new one; its conflicts and DR pass.
int placeInstruction(BlockBuild& build, MIR_INST_EXC* pInst) {
    DAG_tag* pDag = build.pDag;
    // A group of more than four members goes on in a new node: a node holds four.
    if (pDag->groupOpen != 0 && pDag->nodes[pDag->nodeCount].instCount == kMaxNodeInsts) {
        const int status = closeNode(build);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    const uint32_t node = pDag->nodeCount;
    DAG_NODE_EXC_tag& n = pDag->nodes[node];
    if (pDag->groupOpen != 0) {
        pDag->groupNextInst = pInst->partner;
        pDag->groupOpen = pInst->partner != nullptr ? 1 : 0;
    } else {
        openNode(pDag, node);
        openGroup(pDag, node, pInst);
        pDag->conflictCount = 0;
        build.pass = 0;
    }
    // A SAMP_EX extends the instruction before it, which no other may come between: the two
    // issue as one node.
    if (pInst->nextInst != nullptr && pInst->nextInst->opcodeWord == EU_SAMP_EX) {
        pDag->groupOpen = 1;
        pDag->groupNextInst = pInst->nextInst;
    }
    // An instruction of a node without a group record belongs to no group, whatever its
    // group words held before this build.
    if (n.combineIndex < 0) {
        pInst->sched[SCM_SCHED_COMBINE_INDEX] = SCM_NONE;
        pInst->sched[SCM_SCHED_COMBO_INDEX] = SCM_NONE;
    }
    const uint32_t slot = n.instCount;
    n.insts[slot] = pInst;
    n.instCount = static_cast<uint8_t>(slot + 1);
    pInst->sched[SCM_SCHED_DAG_NODE_NO] = pInst->sched[SCM_SCHED_DAG_NODE_NO_SAVED] = node;
    pInst->sched[SCM_SCHED_DAG_NODE_SLOT] = pInst->sched[SCM_SCHED_DAG_NODE_SLOT_SAVED] = slot;
    keepWaitMark(pDag, pInst);
    const bool rangeOrder = pDag->forScheduler != 0 && pDag->scheduleMode == 2;
    bool startsRange = false;
    bool endsRange = false;
    if (rangeOrder) {
        queryRanges(pDag, node, slot, &startsRange, &endsRange);
    }
    int status = scmBuildConflictForInstructionIPS_exc(build.routine, build.block, pDag, pInst, startsRange ? 1 : 0,
                                                       endsRange ? 1 : 0, node, slot, &build.pass);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    pDag->placedRegisters->place(pDag->shaderInfo, pInst, node, slot);
    drPassOf(pInst) = build.pass + (isCheck(pInst) ? 1 : 0);
    scmUpdateWholeNodeInfoIPS_exc(pDag, node, 1, 1, nullptr);
    if (rangeOrder) {
        status = recordRanges(pDag, {node, slot}, startsRange, endsRange);
    }
    if (status == SCM_STATUS_SUCCESS && pDag->groupOpen == 0) {
        status = closeNode(build);
    }
    return status;
}

// initialRoots: a copy of the roots, with room for a root per node (merging nodes may
// make more roots than the build did).
int copyInitialRoots(DAG_tag* pDag) {
    if (pDag->rootCount == 0) {
        return SCM_STATUS_SUCCESS;
    }
    uint32_t capacity = 0;
    if (!scmAllocateDagArray(compilerOf(pDag), pDag->initialRoots, capacity,
                             std::max(pDag->nodeCount, pDag->rootCount))) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    std::memcpy(pDag->initialRoots, pDag->roots, pDag->rootCount * sizeof(uint32_t));
    pDag->initialRootCount = pDag->rootCount;
    return SCM_STATUS_SUCCESS;
}

// Shows a build the index of its placed instructions through the DAG while the scope lives:
// the one a run over the blocks keeps, emptied for this block, or outside a run one of the
// scope's own.
class PlacedRegistersScope {
public:
    PlacedRegistersScope(DAG_tag* pDag, uint32_t instructionCount) : dag_(pDag) {
        if (pDag->passTables != nullptr) {
            pDag->placedRegisters = &pDag->passTables->placedRegisters(instructionCount);
        } else {
            own_ = std::make_unique<IpsPlacedRegisters>(instructionCount);
            pDag->placedRegisters = own_.get();
        }
    }
    ~PlacedRegistersScope() { dag_->placedRegisters = nullptr; }
    PlacedRegistersScope(const PlacedRegistersScope&) = delete;
    PlacedRegistersScope& operator=(const PlacedRegistersScope&) = delete;

private:
    DAG_tag* dag_;
    std::unique_ptr<IpsPlacedRegisters> own_;
};

int buildBlockDag(uint32_t routine, uint32_t block, DAG_tag* pDag, BASIC_BLOCK* pBlock) {
    const bool rangeOrder = pDag->forScheduler != 0 && pDag->scheduleMode == 2;
    if (rangeOrder && allocateRangeLists(pDag) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    const PlacedRegistersScope placed(pDag, pBlock != nullptr ? scmBlockInstructionCount(pBlock) : 0);
    BlockBuild build{pDag, routine, block};
    int status = SCM_STATUS_SUCCESS;
    if (pBlock != nullptr && pBlock->firstMir != nullptr && pBlock->lastMir != nullptr) {
        scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
            if (status == SCM_STATUS_SUCCESS) {
                status = placeInstruction(build, pInst);
            }
        });
        // A group still open at the block's end closes with it.
        if (status == SCM_STATUS_SUCCESS && pDag->groupOpen != 0) {
            status = closeNode(build);
        }
    }
    scmSetRegisterAllocTypeDefUseOnly_exc(pDag->shaderInfo, SCM_CLASS_GENERAL);
    if (rangeOrder) {
        freeRangeLists(pDag);
    }
    if (status == SCM_STATUS_SUCCESS) {
        status = copyInitialRoots(pDag);
    }
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    if (pBlock != nullptr) {
        pBlock->drPassCount = build.highest;
    }
    pDag->drPassCount = build.highest;
    pDag->validNodeCount = static_cast<int32_t>(pDag->nodeCount);
    return SCM_STATUS_SUCCESS;
}

}  // namespace

int scmBuildDagIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag) {
    resetBlockDag(pDag);
    BASIC_BLOCK* pBlock = scmBlockAt(scmRoutineAt(pDag->shaderInfo, routine), block);
    const int status = buildBlockDag(routine, block, pDag, pBlock);
    return status == SCM_STATUS_SUCCESS ? scmCalcDROut_exc(pDag, pDag->shaderInfo) : status;
}

int scmMarkConflictIPS_exc(DAG_tag* pDag, MIR_INST_EXC* pProducer, uint32_t producerNode, uint32_t producerSlot,
                           uint32_t node, uint32_t slot, uint32_t kind, uint32_t regType, uint32_t* pPass) {
    return ips_conflict_marks::markConflict(pDag, pProducer, producerNode, producerSlot, node, slot, kind, regType,
                                            pPass);
}

int scmAddConflictIPS_exc(DAG_tag* pDag, uint32_t fromNode, uint32_t fromSlot, uint32_t toNode, uint32_t toSlot,
                          uint32_t latency, uint32_t kind, uint32_t regType) {
    return ips_conflict_marks::addConflict(pDag, fromNode, fromSlot, toNode, toSlot, latency, kind, regType);
}

uint32_t scmGetConflictLatencyIPS_exc(SCM_SHADER_INFO_EXC*, MIR_INST_EXC* pProducer, MIR_INST_EXC* pConsumer,
                                      uint32_t kind) {
    return ips_conflict_marks::conflictLatency(pProducer, pConsumer, kind);
}

namespace {

// Pushes the conflict on the front of the edge's list.
int pushEdgeConflict(DAG_tag* pDag, DAG_EDGE_EXC_tag* pEdge, const DAG_CONFLICT_EXC_tag& c) {
    const uint32_t index = pDag->edgeConflictCount;
    pDag->edgeConflicts[index] = {c.fromNode, c.fromSlot, c.toNode, c.toSlot, c.latency, c.kind, c.regType,
                                  pEdge->firstConflict};
    const int status = scmCountAndGrowDagArray(compilerOf(pDag), pDag->edgeConflicts, pDag->edgeConflictCount,
                                               pDag->edgeConflictCapacity, SCM_DAG_EDGE_CONFLICT_STEP);
    if (status == SCM_STATUS_SUCCESS) {
        pEdge->firstConflict = index;
    }
    return status;
}

void takeConflict(DAG_EDGE_EXC_tag* pEdge, const DAG_CONFLICT_EXC_tag& c, uint32_t latency) {
    pEdge->fromSlot = c.fromSlot;
    pEdge->toSlot = c.toSlot;
    pEdge->conflictLatency = c.latency;
    pEdge->latency = latency;
    pEdge->kind = c.kind;
    pEdge->regType = c.regType;
    pEdge->drVisited = 0;
}

// Records the conflict on the edge between the two nodes: on the edge they have, which a
// conflict of more cycles or a true dependence makes stronger, or on a new edge at the
// front of both nodes' lists. A sequencing edge (search false) is always a new one: the
// caller refused nodes already ordered. The body of scmAddEdgeToDAGIPS_exc that the
// build's edge loop below runs for every conflict, which the compiler may inline there.
int recordOnEdge(DAG_tag* pDag, uint32_t fromNode, uint32_t toNode, const DAG_CONFLICT_EXC_tag& c, bool search,
                 EDGE_OPTION_CODE_tag* pOption) {
    // The members of a node issue one per cycle: a conflict between later members needs
    // fewer cycles between the nodes.
    const int64_t cycles = int64_t{c.latency} + c.fromSlot - c.toSlot - pDag->nodes[fromNode].instCount + 1;
    const uint32_t latency = cycles > 0 ? static_cast<uint32_t>(cycles) : 0;
    for (DAG_EDGE_EXC_tag* pEdge = search ? pDag->nodes[fromNode].succEdges : nullptr; pEdge != nullptr;
         pEdge = pEdge->nextSucc) {
        if (pEdge->toNode != toNode) {
            continue;
        }
        const int status = pushEdgeConflict(pDag, pEdge, c);
        if (status == SCM_STATUS_SUCCESS &&
            (pEdge->latency < latency || (c.kind == SCM_CONFLICT_RAW && pEdge->kind != SCM_CONFLICT_RAW))) {
            takeConflict(pEdge, c, latency);
            *pOption = EDGE_OPTION_STRENGTHENED;
        }
        return status;
    }
    auto* pEdge = static_cast<DAG_EDGE_EXC_tag*>(scmAllocateFromLookasideList_exc(pDag->shaderInfo, &pDag->edgePool));
    if (pEdge == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    *pEdge = DAG_EDGE_EXC_tag{};
    pEdge->fromNode = fromNode;
    pEdge->toNode = toNode;
    pEdge->firstConflict = SCM_NONE;
    takeConflict(pEdge, c, latency);
    pEdge->nextSucc = pDag->nodes[fromNode].succEdges;
    pDag->nodes[fromNode].succEdges = pEdge;
    pEdge->nextPred = pDag->nodes[toNode].predEdges;
    pDag->nodes[toNode].predEdges = pEdge;
    const int status = pushEdgeConflict(pDag, pEdge, c);
    if (status == SCM_STATUS_SUCCESS) {
        *pOption = EDGE_OPTION_NEW;
    }
    return status;
}

}  // namespace

int scmAddEdgesFromConflictsIPS_exc(DAG_tag* pDag, uint32_t node) {
    uint32_t made = 0;
    for (uint32_t i = 0; i < pDag->conflictCount; ++i) {
        const DAG_CONFLICT_EXC_tag conflict = pDag->conflicts[i];
        EDGE_OPTION_CODE_tag option = EDGE_OPTION_NONE;
        // A conflict within the node orders nothing.
        const int status = conflict.fromNode == node
                               ? SCM_STATUS_SUCCESS
                               : recordOnEdge(pDag, conflict.fromNode, node, conflict, true, &option);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        made += option == EDGE_OPTION_NEW ? 1 : 0;
    }
    pDag->nodes[node].pendingPreds = made;
    if (made == 0) {
        pDag->roots[pDag->rootCount] = node;
        const int status = countAndGrow(pDag, SCM_DAG_POOL_ROOTS);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return countAndGrow(pDag, SCM_DAG_POOL_NODES);
}

int scmAddEdgeToDAGIPS_exc(DAG_tag* pDag, uint32_t fromNode, uint32_t toNode, const DAG_CONFLICT_EXC_tag* pConflict,
                           int* pDrChanged, int sequencing, EDGE_OPTION_CODE_tag* pOption) {
    *pOption = EDGE_OPTION_NONE;
    if (pDrChanged != nullptr) {
        *pDrChanged = 0;
    }
    if (fromNode == toNode) {
        return SCM_STATUS_SUCCESS;
    }
    if (sequencing != 0 && (reaches(pDag, fromNode, toNode) || reaches(pDag, toNode, fromNode))) {
        return SCM_STATUS_SUCCESS;
    }
    const DAG_CONFLICT_EXC_tag& c = *pConflict;
    const int status = recordOnEdge(pDag, fromNode, toNode, c, sequencing == 0, pOption);
    if (status != SCM_STATUS_SUCCESS || sequencing == 0) {
        return status;
    }
    DAG_NODE_EXC_tag& to = pDag->nodes[toNode];
    if (++to.pendingPreds == 1 && (to.state & SCM_DAG_NODE_SCHEDULED) == 0) {
        scmRemoveRootFromDagIPS_exc(pDag, toNode, 1);
    }
    return scmUpdateDAGAfterInsertSequencingEdgeIPS_exc(pDag, fromNode, c.fromSlot, toNode, c.toSlot, pDrChanged);
}

int scmUpdateDAGAfterInsertSequencingEdgeIPS_exc(DAG_tag* pDag, uint32_t fromNode, uint32_t fromSlot, uint32_t toNode,
                                                 uint32_t toSlot, int* pDrChanged) {
    if (pDrChanged != nullptr) {
        *pDrChanged = 0;
    }
    // The edge may have taken the to node off the roots the post order starts from.
    int status = scmDagPostOrderTraversalIPS_exc(pDag);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    scmUpdateNodeTransitiveIPS_exc(pDag, fromNode);
    int changed = 0;
    status = scmUpdateDRPassIPS_exc(pDag, fromNode, fromSlot, toNode, toSlot, &changed);
    if (status < 0) {
        return status;
    }
    scmUpdateMinUsedDRPassAndMaxDRPassInPathIPS_exc(pDag, fromNode, fromSlot, toNode, toSlot, changed);
    scmUpdateMaxDelayIPS_exc(pDag, fromNode, toNode);
    if (pDrChanged != nullptr) {
        *pDrChanged = changed;
    }
    return SCM_STATUS_SUCCESS;
}
