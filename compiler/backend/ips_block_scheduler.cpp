#include "compiler/backend/ips_block_scheduler.h"

#include <algorithm>
#include <cstdint>

#include "compiler/backend/combining_pass.h"
#include "compiler/backend/ips_dr_passes.h"
#include "compiler/backend/ips_live_registers.h"
#include "compiler/backend/ips_pass_tables.h"
#include "compiler/backend/ips_reachability.h"
#include "compiler/backend/ips_scratch_array.h"
#include "compiler/backend/ips_sequencing_edges.h"
#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/routine_access.h"

namespace {

// The register limit the block starts with, and how far above the entry count the live
// registers may go before the pressure backtrack considers the costly edges too.
constexpr uint32_t kStartLimit = 32;
constexpr int32_t kHighMargin = 32;

// An instruction word that carries a delay-slot branch; such a root waits while others do.
constexpr uint32_t kBarrierWord = 0x2000000;
// The sample opcode numbers.
constexpr uint32_t kFirstSample = 0xF00;
constexpr uint32_t kLastSample = 0xFFF;

SCM_PROGRAM_INFO_EXC* programOf(const DAG_tag* pDag) { return pDag->shaderInfo->programInfo; }

BASIC_BLOCK* blockOf(const DAG_tag* pDag, uint32_t routine, uint32_t block) {
    return scmBlockAt(scmRoutineAt(pDag->shaderInfo, routine), block);
}

bool scheduled(const DAG_NODE_EXC_tag& node) { return (node.state & SCM_DAG_NODE_SCHEDULED) != 0; }

bool longLatency(const MIR_INST_EXC* pInst) { return scmCausesDependency(pInst->opcodeWord); }



// The live tracker's count over the node's instructions (a query: nothing changes), and
// whether any of them starts or ends a tracked register.
DAG_NET_QUERY_tag trackerQuery(DAG_tag* pDag, uint32_t node) {
    DAG_NET_QUERY_tag q{0, 1, 0, pDag->liveEpoch};
    for (uint32_t slot = 0; slot < pDag->nodes[node].instCount; ++slot) {
        uint32_t dst = SCM_NONE;
        uint32_t srcs[6] = {SCM_NONE, SCM_NONE, SCM_NONE, SCM_NONE, SCM_NONE, SCM_NONE};
        q.sum += scmUpdateLiveOjbectsIPS_exc(pDag, node, slot, 0, 1, 1, &dst, srcs);
        const bool any = dst != SCM_NONE || std::any_of(srcs, srcs + 6, [](uint32_t r) { return r != SCM_NONE; });
        q.tracked = q.tracked != 0 || any ? 1 : 0;
    }
    return q;
}

// The query's answer still holds while the node's operands and the live bits stay as they
// were: the operands (the instructions' masks, the definitions and webs, the tracked groups)
// do not change while a block is scheduled, an untracked node reads no live bit at all, and
// the tracker moves liveEpoch on whenever it changes a live bit for good.
bool stillHolds(const DAG_tag* pDag, const DAG_NET_QUERY_tag& q) {
    return q.known != 0 && (q.tracked == 0 || q.epoch == pDag->liveEpoch);
}

// The query, from the scheduling loop's memo when it has one.
int32_t netQuery(DAG_tag* pDag, uint32_t node, bool* pTracked) {
    DAG_NET_QUERY_tag fresh{};
    const bool kept = pDag->netQueries != nullptr && node < pDag->netQueryCapacity;
    DAG_NET_QUERY_tag& q = kept ? pDag->netQueries[node] : fresh;
    if (!stillHolds(pDag, q)) {
        q = trackerQuery(pDag, node);
    }
    if (pTracked != nullptr) {
        *pTracked = q.tracked != 0;
    }
    return q.sum;
}

// The memo of the node queries for one schedule of the block, one entry per node, all
// unknown; held in the object for a block of up to 64 nodes.
using NetQueryMemo = IpsScratchArray<DAG_NET_QUERY_tag, 64>;

uint32_t netQueryCount(const DAG_tag* pDag) { return std::max(pDag->nodeCount, 1u); }

// Shows the memo to the queries. 0, or 0x80000002 when it could not be had.
int startNetQueries(DAG_tag* pDag, const NetQueryMemo& memo) {
    if (memo.data() == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pDag->netQueries = memo.data();
    pDag->netQueryCapacity = netQueryCount(pDag);
    return SCM_STATUS_SUCCESS;
}

void endNetQueries(DAG_tag* pDag) {
    pDag->netQueries = nullptr;
    pDag->netQueryCapacity = 0;
}

// The DAG's own growth of its root and ready lists (what scmAddOneItemToDagSetIPS_exc does
// for those pools), which the compiler may inline into the per-node loops here.
int appendRoot(DAG_tag* pDag, uint32_t node) {
    pDag->roots[pDag->rootCount] = node;
    return scmCountAndGrowDagArray(pDag->shaderInfo->compilerInfo, pDag->roots, pDag->rootCount, pDag->rootCapacity,
                                   SCM_DAG_ROOT_STEP);
}

int appendReadyRoot(DAG_tag* pDag, uint32_t node) {
    pDag->noStallRoots[pDag->noStallRootCount] = node;
    return scmCountAndGrowDagArray(pDag->shaderInfo->compilerInfo, pDag->noStallRoots, pDag->noStallRootCount,
                                   pDag->noStallRootCapacity, SCM_DAG_LIST_STEP);
}

bool readyNow(const DAG_tag* pDag, const DAG_NODE_EXC_tag& node) { return node.readyCycle <= pDag->cycle; }

// The first cycle after the current one at which a root gets ready; the current cycle when
// no root waits. Until then a stalled schedule stalls again: what the pressure check, the
// ready list and the selection read changes with the cycle only where a root's ready cycle
// is passed.
uint32_t nextReadyCycle(const DAG_tag* pDag) {
    uint32_t next = UINT32_MAX;
    for (uint32_t i = 0; i < pDag->rootCount; ++i) {
        const uint32_t ready = pDag->nodes[pDag->roots[i]].readyCycle;
        if (ready > pDag->cycle) {
            next = std::min(next, ready);
        }
    }
    return next != UINT32_MAX ? next : pDag->cycle;
}

bool nonGrowing(DAG_tag* pDag, uint32_t node) { return netQuery(pDag, node, nullptr) <= 0; }

// Whether some root adds no live register while none of the listed (ready) roots is such a
// root. The tracker is asked about each root only until the answer is known.
bool waitsForNonGrowing(DAG_tag* pDag) {
    for (uint32_t i = 0; i < pDag->noStallRootCount; ++i) {
        if (nonGrowing(pDag, pDag->noStallRoots[i])) {
            return false;
        }
    }
    for (uint32_t i = 0; i < pDag->rootCount; ++i) {
        const uint32_t root = pDag->roots[i];
        if (!readyNow(pDag, pDag->nodes[root]) && nonGrowing(pDag, root)) {
            return true;
        }
    }
    return false;
}

// Whether some root holds a check while none of the listed (ready) roots does.
bool checkHeldBack(const DAG_tag* pDag) {
    bool anyCheck = false;
    for (uint32_t i = 0; i < pDag->rootCount; ++i) {
        const DAG_NODE_EXC_tag& n = pDag->nodes[pDag->roots[i]];
        if (!scmIpsNodeHoldsCheck(n)) {
            continue;
        }
        if (readyNow(pDag, n)) {
            return false;
        }
        anyCheck = true;
    }
    return anyCheck;
}

// What selection weighs of a listed root.
struct RootMeasure {
    uint32_t node;
    int32_t sum;        // the live registers it adds
    bool tracked;       // it starts or ends a tracked register
    uint32_t prev;      // its cycle in an abandoned schedule, SCM_NONE (the largest) without
    uint32_t maxDelay;
    uint32_t readyCycle;
    bool alpha;
    bool selection;     // drFlags 0x80
    bool longLatency;   // its first instruction
    bool check;         // it holds a check
    bool sample;
    bool hasPrev() const { return prev != SCM_NONE; }
    bool urgent() const { return hasPrev() || longLatency || check; }
};

RootMeasure measure(DAG_tag* pDag, uint32_t node) {
    const DAG_NODE_EXC_tag& n = pDag->nodes[node];
    RootMeasure m{};
    m.node = node;
    m.sum = netQuery(pDag, node, &m.tracked);
    m.prev = n.scheduledCycle;
    m.maxDelay = n.maxDelay;
    m.readyCycle = n.readyCycle;
    m.alpha = (n.drFlags & SCM_NODE_DR_ALPHA) != 0;
    m.selection = (n.drFlags & SCM_NODE_DR_SELECTION) != 0;
    m.longLatency = n.instCount != 0 && longLatency(n.insts[0]);
    m.check = (n.drFlags & SCM_NODE_DR_HOLDS_CHECK) != 0;
    const uint32_t opcode = n.instCount != 0 ? n.insts[0]->opcodeWord & 0xFFFF : 0;
    m.sample = (opcode >= kFirstSample && opcode <= kLastSample) || (n.drFlags & SCM_NODE_DR_SAMPLE) != 0;
    return m;
}

// The longer path below wins; on equal paths the root ready earlier; else the earlier one.
bool delayKeeps(const RootMeasure& best, const RootMeasure& x) {
    return x.maxDelay < best.maxDelay || (x.maxDelay == best.maxDelay && x.readyCycle >= best.readyCycle);
}

// Whether the best root so far stays against a later root x, by x's class.
bool bestStays(const RootMeasure& best, const RootMeasure& x) {
    if (x.hasPrev()) {
        return best.prev < x.prev;
    }
    if (x.sample) {
        return best.hasPrev() || ((best.longLatency || best.check) && delayKeeps(best, x));
    }
    if (x.tracked) {
        return best.urgent() || best.sum < x.sum || (best.sum == x.sum && delayKeeps(best, x));
    }
    if (x.alpha) {
        return best.urgent() || best.sum < 0 || (best.alpha && delayKeeps(best, x));
    }
    return best.urgent() || best.sum < 0 || best.alpha || best.selection || (best.sum == 0 && delayKeeps(best, x));
}

// Node marks of one undo, a byte per node.
constexpr uint8_t kPulledBack = 0x01;
constexpr uint8_t kUndone = 0x02;

bool isNop(const MIR_INST_EXC* pInst) { return pInst->opcodeWord == EU_NOP; }

uint32_t nodeOf(const MIR_INST_EXC* pInst) { return pInst->sched[SCM_SCHED_DAG_NODE_NO]; }

// Cuts the block's list before p and gives back the cycle and the live counts the schedule
// had there.
void cutBefore(DAG_tag* pDag, BASIC_BLOCK* pBlock, MIR_INST_EXC* p) {
    if (p == pBlock->firstMir) {
        pBlock->firstMir = pBlock->lastMir = nullptr;
        const int32_t entry = static_cast<int32_t>(programOf(pDag)->entryLiveWebs);
        pDag->liveRegs = pDag->maxLiveRegs = pDag->liveChannels = pDag->maxLiveChannels = entry;
        pDag->cycle = 0;
        return;
    }
    MIR_INST_EXC* pBefore = p->prevInst;
    pBefore->nextInst = nullptr;
    pBlock->lastMir = pBefore;
    pDag->liveRegs = static_cast<int32_t>(pBefore->schedMore[SCM_SCHED_SNAP_LIVE_REGS]);
    pDag->maxLiveRegs = static_cast<int32_t>(pBefore->schedMore[SCM_SCHED_SNAP_MAX_LIVE_REGS]);
    pDag->liveChannels = static_cast<int32_t>(pBefore->schedMore[SCM_SCHED_SNAP_LIVE_CHANNELS]);
    pDag->maxLiveChannels = static_cast<int32_t>(pBefore->schedMore[SCM_SCHED_SNAP_MAX_LIVE_CHANNELS]);
    pDag->cycle = pBefore->sched[SCM_SCHED_CYCLE];
}

// Links the block's new list between the instructions that stood before and after it, and
// moves the branch-target marks and the routine's ends from the old ends to the new ones.
void linkBack(ROUTINE_EXC* pRoutine, BASIC_BLOCK* pBlock, MIR_INST_EXC* pOldFirst, MIR_INST_EXC* pOldLast,
              MIR_INST_EXC* pBefore, MIR_INST_EXC* pAfter) {
    if (pBlock->firstMir == nullptr) {
        return;
    }
    if (pBlock->firstMir != pOldFirst) {
        scmUpdateBranchTarget_exc(pRoutine, pOldFirst, pBlock->firstMir);
    }
    pBlock->firstMir->prevInst = pBefore;
    if (pBefore != nullptr) {
        pBefore->nextInst = pBlock->firstMir;
    }
    pBlock->lastMir->nextInst = pAfter;
    if (pAfter != nullptr) {
        pAfter->prevInst = pBlock->lastMir;
    }
    if (pRoutine->firstMir == pOldFirst) {
        pRoutine->firstMir = pBlock->firstMir;
    }
    if (pRoutine->lastMir == pOldLast) {
        pRoutine->lastMir = pBlock->lastMir;
    }
}

// The live bits and last definitions of the block's tracked registers, zeroed (none when
// it tracks none). 0, or 0x80000002.
int allocateLiveState(DAG_tag* pDag) {
    SCM_COMPILERINFO_EXC* pCompiler = pDag->shaderInfo->compilerInfo;
    scmFreeCompilerMemory_exc(pCompiler, pDag->liveBits);
    scmFreeCompilerMemory_exc(pCompiler, pDag->regLastDef);
    pDag->liveBits = nullptr;
    pDag->regLastDef = nullptr;
    uint32_t capacity = 0;
    const bool allocated =
        pDag->regCount == 0 ||
        (scmAllocateDagArray(pCompiler, pDag->liveBits, capacity, (4 * pDag->regCount + 31) / 32) &&
         scmAllocateDagArray(pCompiler, pDag->regLastDef, capacity, pDag->regCount));
    return allocated ? SCM_STATUS_SUCCESS : SCM_STATUS_OUT_OF_MEMORY;
}

// A schedule that failed part way leaves the block whole: the nodes not issued follow in
// their order.
void appendUnscheduled(BASIC_BLOCK* pBlock, DAG_tag* pDag) {
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        if (!scheduled(pDag->nodes[n]) && pDag->nodes[n].instCount != 0) {
            scmAddScheduledInstToListIPS_exc(pBlock, pDag, n);
        }
    }
}


// Builds, prepares and schedules the block, twice when augmentation asks for it (the first
// pass in mode 1, the second in mode 2 over the first one's order). A block of one
// instruction is built only.
int scheduleBlockPasses(uint32_t routine, uint32_t block, DAG_tag* pDag, BASIC_BLOCK* pBlock) {
    pDag->rescheduleToggle = 0;
    pDag->scheduleMode = 1;
    scmSetStaticType_exc(pDag->shaderInfo, routine, block);
    for (;;) {
        int status = scmBuildDagIPS_exc(routine, block, pDag);
        if (status == SCM_STATUS_SUCCESS && pDag->nodeCount != 0 && scmBlockInstructionCount(pBlock) > 1) {
            status = scmPreprocessDAGIPS_exc(routine, block, pDag);
            if (status == SCM_STATUS_SUCCESS && pBlock->firstMir != nullptr) {
                status = scmScheduleBasicBlockIPS_exc(routine, block, pDag);
            }
        }
        // The second pass ends the repetition whatever the toggle says.
        if (status != SCM_STATUS_SUCCESS || pDag->rescheduleToggle == 0 || pDag->scheduleMode == 2) {
            return status;
        }
        scmFreeAllOtherSchedulerMemoryOfThisBlockIPS_exc(routine, block, pDag, 1);
        pDag->scheduleMode = 2;
    }
}

int scheduleBlock(uint32_t routine, uint32_t block, DAG_tag* pDag) {
    BASIC_BLOCK* pBlock = blockOf(pDag, routine, block);
    const int status = scheduleBlockPasses(routine, block, pDag, pBlock);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    const uint32_t combineMode = programOf(pDag)->combineMode;
    if ((combineMode == 2 || combineMode == 3) && pDag->nodeCount != 0 && scmBlockInstructionCount(pBlock) > 1) {
        // The combiner re-emits the scheduled block in DAG order, joining ready nodes.
        int reset = scmRestoreDAGToSchedulable_exc(pDag);
        if (reset == SCM_STATUS_SUCCESS) {
            reset = scmRearrangeInstsAfterCombine_exc(routine, block, pDag, 1, 2, 0, nullptr);
        }
        if (reset != SCM_STATUS_SUCCESS) {
            return reset;
        }
    }
    if (pBlock->chainFlag == 0) {
        scmPostProcessSchedulerIPS_exc(routine, block, pDag);
    }
    return SCM_STATUS_SUCCESS;
}

}  // namespace

int scmScheduleInstsWithIPS_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (pRoutine == nullptr || pRoutine->blocks == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    int status = scmInitCombineInfoSet_exc(pInfo);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    DAG_tag* pDag = scmInitDAGInfoIPS_exc(pInfo, 1);
    void* pOrderMemory = nullptr;
    const uint32_t orderBytes = pRoutine->blockSlots * static_cast<uint32_t>(sizeof(BLOCKFLOW_EXC));
    if (pDag == nullptr || scmAllocateCompilerMemory_exc(pInfo->compilerInfo, orderBytes, &pOrderMemory) != 0) {
        if (pDag != nullptr) {
            scmDeallocateDagIPS_exc(pDag);
        }
        scmDestroyCombineInfoSet_exc(pInfo);
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    auto* pOrder = static_cast<BLOCKFLOW_EXC*>(pOrderMemory);
    for (uint32_t b = 0; b < pRoutine->blockSlots; ++b) {
        pRoutine->blocks[b].visited = 0;
    }
    int32_t count = 0;
    scmFlowGraphPostOrder_exc(pInfo, routine, SCM_BLOCK_ENTRY, pOrder, &count);
    IpsPassTablesScope tables(pDag);
    for (int32_t i = 0; i < count && status == SCM_STATUS_SUCCESS; ++i) {
        const uint32_t block = static_cast<uint32_t>(pOrder[i].blockIndex);
        BASIC_BLOCK& b = pRoutine->blocks[block];
        if (block < SCM_BLOCK_FIRST_REAL || b.valid == 0 || b.removed != 0) {
            continue;
        }
        // A block that is not scheduled keeps no live channels of the block before it.
        pDag->maxLiveChannels = 0;
        status = scheduleBlock(routine, block, pDag);
        scmFreeAllOtherSchedulerMemoryOfThisBlockIPS_exc(routine, block, pDag, 0);
        b.maxLiveChannels = pDag->maxLiveChannels;
    }
    scmEndDagPassIPS_exc(pDag, status);
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pOrderMemory);
    scmDestroyCombineInfoSet_exc(pInfo);
    if (status == SCM_STATUS_SUCCESS) {
        pInfo->programInfo->ipsDone = 1;
    }
    return status;
}

int scmPreprocessDAGIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag) {
    int status = scmDagPostOrderTraversalIPS_exc(pDag);
    if (status == SCM_STATUS_SUCCESS) {
        status = scmDagComputeNodeTransitiveIPS_exc(routine, block, pDag);
    }
    if (status == SCM_STATUS_SUCCESS) {
        scmDagComputeMaxDelaysIPS_exc(routine, block, pDag);
        status = scmDagComputeTexSamChkInfoIPS_exc(routine, block, pDag);
    }
    if (status == SCM_STATUS_SUCCESS) {
        status = scmAugmentDAGIPS_exc(routine, block, pDag);
    }
    if (status == SCM_STATUS_SUCCESS) {
        status = scmComputeGENKILLSetIPS_exc(routine, block, pDag, 1);
    }
    if (status == SCM_STATUS_SUCCESS) {
        status = scmInitDRPassInfoIPS_exc(routine, block, pDag, 0);
    }
    return status;
}

int scmScheduleBasicBlockIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pDag->shaderInfo, routine);
    BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, block);
    MIR_INST_EXC* pOldFirst = pBlock->firstMir;
    MIR_INST_EXC* pOldLast = pBlock->lastMir;
    MIR_INST_EXC* pBefore = pOldFirst != nullptr ? pOldFirst->prevInst : nullptr;
    MIR_INST_EXC* pAfter = pOldLast != nullptr ? pOldLast->nextInst : nullptr;
    int status = allocateLiveState(pDag);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    const int32_t entry = static_cast<int32_t>(programOf(pDag)->entryLiveWebs);
    pDag->cycle = 0;
    pDag->liveRegs = pDag->maxLiveRegs = pDag->liveChannels = pDag->maxLiveChannels = entry;
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        pDag->nodes[n].readyCycle = 0;
    }
    pBlock->firstMir = pBlock->lastMir = nullptr;
    pDag->edgeCandidateCount = pDag->costlyEdgeCount = 0;
    pDag->scheduledCount = 0;
    pDag->pressureFloor = 0;
    pDag->pressureLimit = kStartLimit;
    pDag->pressureBase = static_cast<uint32_t>(entry);
    pDag->pressureHigh = static_cast<uint32_t>(entry + kHighMargin);
    const NetQueryMemo memo(pDag->shaderInfo->compilerInfo, netQueryCount(pDag));
    status = scmInitLiveObjOfBlockIPS_exc(pDag);
    if (status == SCM_STATUS_SUCCESS) {
        status = startNetQueries(pDag, memo);
    }
    // A stall moves only the cycle on, which the pressure check does not read: right after
    // one, the check would answer as it did before it.
    bool stalled = false;
    while (status == SCM_STATUS_SUCCESS && pDag->rootCount != 0) {
        int backtracked = 0;
        if (!stalled) {
            status = scmBackTrackToHandleCRFPressureIPS_exc(routine, block, pDag, &backtracked);
        }
        stalled = false;
        if (status != SCM_STATUS_SUCCESS || backtracked != 0) {
            continue;
        }
        status = scmUpdateNSRootListIPS_exc(pDag, 0, 0);
        uint32_t node = SCM_NONE;
        if (status != SCM_STATUS_SUCCESS) {
            break;
        }
        if (scmSelectInstToScheduleIPS_exc(pDag, pBlock, &node, &programOf(pDag)->schedulerOptions) == 0) {
            // Every cycle before the next root gets ready would stall the same way.
            const uint32_t next = nextReadyCycle(pDag);
            do {
                ++pDag->cycle;
                scmInsertNOPToCompensateLatencyIPS_exc(routine, block, pDag);
            } while (pDag->cycle < next);
            stalled = true;
            continue;
        }
        const DAG_NODE_EXC_tag& n = pDag->nodes[node];
        for (uint32_t slot = 0; slot < n.instCount; ++slot) {
            pDag->cycle += scmIpsIssueCycles(n.insts[slot]);
        }
        scmUpdateLiveCRFCountIPS_exc(pDag, node, 0);
        scmUpdateDRPassInfoIPS_exc(pDag, node, 0);
        scmUpdateTexSamChkInfoIPS_exc(pDag, node, 0);
        scmUpdateGenKillSubSetIPS_exc(routine, block, pDag, node, 0);
        scmAddScheduledInstToListIPS_exc(pBlock, pDag, node);
        status = scmPruneDAGIPS_exc(pDag, node);
    }
    endNetQueries(pDag);
    if (status != SCM_STATUS_SUCCESS) {
        appendUnscheduled(pBlock, pDag);
    }
    linkBack(pRoutine, pBlock, pOldFirst, pOldLast, pBefore, pAfter);
    return status;
}

int scmUpdateNSRootListIPS_exc(DAG_tag* pDag, int wholeList, int copyAll) {
    pDag->noStallRootCount = 0;
    uint32_t first = SCM_NONE;  // the root with the smallest order
    bool firstListed = false;
    for (uint32_t i = 0; i < pDag->rootCount; ++i) {
        const uint32_t root = pDag->roots[i];
        const DAG_NODE_EXC_tag& n = pDag->nodes[root];
        const bool listed = copyAll != 0 || readyNow(pDag, n);
        // Each rule weighs only what it reads: the whole-list rule the order here, the other
        // the checks and the live-register query (which is dear) below, only when it must.
        if (copyAll == 0 && wholeList != 0 && (first == SCM_NONE || n.order < pDag->nodes[first].order)) {
            first = root;
            firstListed = listed;
        }
        if (listed) {
            const int status = appendReadyRoot(pDag, root);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
    }
    // With nothing listed there is nothing to hold back, and no root need be asked about.
    if (copyAll != 0 || pDag->noStallRootCount == 0) {
        return SCM_STATUS_SUCCESS;
    }
    const bool stall = wholeList != 0 ? first != SCM_NONE && !firstListed
                                      : checkHeldBack(pDag) ||
                                            (int64_t{pDag->liveRegs} >= int64_t{pDag->pressureFloor} &&
                                             waitsForNonGrowing(pDag));
    if (stall) {
        pDag->noStallRootCount = 0;
    }
    return SCM_STATUS_SUCCESS;
}

int scmSelectInstToScheduleIPS_exc(DAG_tag* pDag, BASIC_BLOCK*, uint32_t* pNode, SCHEDULER_OPTIONS_EXC*) {
    if (pDag->noStallRootCount == 0) {
        return 0;
    }
    if (pDag->noStallRootCount == 1 && pDag->rootCount > 1) {
        const DAG_NODE_EXC_tag& lone = pDag->nodes[pDag->noStallRoots[0]];
        const bool barrier = (lone.instCount != 0 && (lone.insts[0]->opcodeWord & kBarrierWord) != 0) ||
                             (lone.drFlags & SCM_NODE_DR_FLOW) != 0;
        if (barrier) {
            return 0;
        }
    }
    bool found = false;
    RootMeasure best{};
    for (uint32_t i = 0; i < pDag->noStallRootCount; ++i) {
        const uint32_t root = pDag->noStallRoots[i];
        if (scmCheckDependencyInstButPreviousDRPassIPS_exc(pDag->shaderInfo, pDag, root) != 0) {
            continue;
        }
        const RootMeasure x = measure(pDag, root);
        if (!found || !bestStays(best, x)) {
            best = x;
            found = true;
        }
    }
    if (found) {
        *pNode = best.node;
    }
    return found ? 1 : 0;
}

void scmInsertNOPToCompensateLatencyIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag) {
    pDag->stallRun = pDag->stallRun == -1 ? 0 : pDag->stallRun + 1;
    BASIC_BLOCK* pBlock = blockOf(pDag, routine, block);
    if (pBlock != nullptr && pBlock->lastMir != nullptr) {
        pBlock->lastMir->sched[SCM_SCHED_CYCLE] = pDag->cycle;
    }
}

void scmAddScheduledInstToListIPS_exc(BASIC_BLOCK* pBlock, DAG_tag* pDag, uint32_t node) {
    DAG_NODE_EXC_tag& n = pDag->nodes[node];
    for (uint32_t slot = 0; slot < n.instCount; ++slot) {
        MIR_INST_EXC* pInst = n.insts[slot];
        pInst->prevInst = pBlock->lastMir;
        pInst->nextInst = nullptr;
        if (pBlock->firstMir == nullptr) {
            pBlock->firstMir = pInst;
        } else {
            pBlock->lastMir->nextInst = pInst;
        }
        pBlock->lastMir = pInst;
    }
    n.state |= SCM_DAG_NODE_SCHEDULED;
    ++pDag->scheduledCount;
    pDag->stallRun = -1;
}

int scmPruneDAGIPS_exc(DAG_tag* pDag, uint32_t node) {
    scmRemoveRootFromDagIPS_exc(pDag, node, 0);
    const DAG_NODE_EXC_tag& n = pDag->nodes[node];
    for (DAG_EDGE_EXC_tag* pEdge = n.succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
        DAG_NODE_EXC_tag& to = pDag->nodes[pEdge->toNode];
        if (scheduled(to)) {
            continue;
        }
        if (--to.pendingPreds == 0) {
            const int status = appendRoot(pDag, pEdge->toNode);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
        pEdge->savedReadyCycle = to.readyCycle;
        to.readyCycle = std::max({to.readyCycle, n.readyCycle, pDag->cycle + pEdge->latency});
    }
    return SCM_STATUS_SUCCESS;
}

int scmUnScheduleDAGNodesIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag, uint32_t node) {
    BASIC_BLOCK* pBlock = blockOf(pDag, routine, block);
    MIR_INST_EXC* p = pDag->nodes[node].insts[0];
    if (pBlock == nullptr || p == nullptr || pBlock->firstMir == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    uint8_t* pMarks = nullptr;
    uint32_t capacity = 0;
    if (!scmAllocateDagArray(pDag->shaderInfo->compilerInfo, pMarks, capacity, std::max(pDag->nodeCount, 1u))) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    MIR_INST_EXC* pLast = pBlock->lastMir;
    cutBefore(pDag, pBlock, p);
    int status = SCM_STATUS_SUCCESS;
    // Forward: the roots and the counts as before the cut-off nodes issued.
    for (MIR_INST_EXC* pInst = p; pInst != nullptr && status == SCM_STATUS_SUCCESS;
         pInst = pInst == pLast ? nullptr : pInst->nextInst) {
        const uint32_t at = nodeOf(pInst);
        if (isNop(pInst) || at >= pDag->nodeCount || (pMarks[at] & kPulledBack) != 0) {
            continue;
        }
        pMarks[at] |= kPulledBack;
        status = scmPullScheduledNodeBackToDAGIPS_exc(pDag, at);
        pDag->nodes[at].state &= static_cast<uint8_t>(~SCM_DAG_NODE_SCHEDULED);
        --pDag->scheduledCount;
        if (scmDagNodeReaches(pDag, node, at)) {
            pDag->nodes[at].scheduledCycle = SCM_NONE;
        }
    }
    // Backward: each node's bookkeeping undone in the reverse of the order it was done.
    for (MIR_INST_EXC* pInst = pLast; pInst != nullptr && status == SCM_STATUS_SUCCESS;
         pInst = pInst == p ? nullptr : pInst->prevInst) {
        const uint32_t at = nodeOf(pInst);
        if (isNop(pInst) || at >= pDag->nodeCount || (pMarks[at] & kUndone) != 0) {
            continue;
        }
        pMarks[at] |= kUndone;
        scmUpdateGenKillSubSetIPS_exc(routine, block, pDag, at, 1);
        scmUpdateTexSamChkInfoIPS_exc(pDag, at, 1);
        scmUpdateDRPassInfoIPS_exc(pDag, at, 1);
        scmUpdateLiveCRFCountIPS_exc(pDag, at, 1);
        scmRestoreNoStallTimeIPS_exc(pDag, at);
    }
    scmFreeCompilerMemory_exc(pDag->shaderInfo->compilerInfo, pMarks);
    return status;
}

int scmPullScheduledNodeBackToDAGIPS_exc(DAG_tag* pDag, uint32_t node) {
    if (pDag->nodes[node].pendingPreds == 0) {
        const int status = appendRoot(pDag, node);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    for (DAG_EDGE_EXC_tag* pEdge = pDag->nodes[node].succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
        DAG_NODE_EXC_tag& to = pDag->nodes[pEdge->toNode];
        if (to.pendingPreds++ == 0 && !scheduled(to)) {
            scmRemoveRootFromDagIPS_exc(pDag, pEdge->toNode, 0);
        }
    }
    return SCM_STATUS_SUCCESS;
}

void scmRestoreNoStallTimeIPS_exc(DAG_tag* pDag, uint32_t node) {
    for (DAG_EDGE_EXC_tag* pEdge = pDag->nodes[node].succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
        pDag->nodes[pEdge->toNode].readyCycle = pEdge->savedReadyCycle;
    }
}

int scmRestoreDAGToSchedulable_exc(DAG_tag* pDag) {
    pDag->rootCount = 0;
    for (uint32_t i = 0; pDag->initialRoots != nullptr && i < pDag->initialRootCount; ++i) {
        const int status = appendRoot(pDag, pDag->initialRoots[i]);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        DAG_NODE_EXC_tag& node = pDag->nodes[n];
        node.state &= static_cast<uint8_t>(~SCM_DAG_NODE_SCHEDULED);
        node.pendingPreds = 0;
        node.readyCycle = 0;
    }
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        for (DAG_EDGE_EXC_tag* pEdge = pDag->nodes[n].succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
            ++pDag->nodes[pEdge->toNode].pendingPreds;
        }
    }
    return SCM_STATUS_SUCCESS;
}

void scmPostProcessSchedulerIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pDag->shaderInfo, routine);
    for (uint32_t b = block; scmIsBlock(pRoutine, b) && (b == block || pRoutine->blocks[b].chainFlag != 0); ++b) {
        scmBlockInstructionCount(&pRoutine->blocks[b]);
    }
}
