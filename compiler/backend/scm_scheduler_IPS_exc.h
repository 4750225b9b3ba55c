// The dependence DAG of one basic block, shared by the schedulers, the combiner and the
// loop split: its records, the pools they live in and the small list operations every
// client uses. There is one DAG per shader, kept in the program record and reused for
// every block. Also the integrated prepass scheduler of a routine (its block scheduler is
// ips_block_scheduler.h).
#pragma once

#include <cstdint>
#include <cstring>

#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/record_moves.h"
#include "platform/export.h"

// A zeroed array of `count` items from the compiler's memory, for the DAG's pools; false
// when the memory cannot be had (the array and its capacity are then left as they were).
template <typename T>
bool scmAllocateDagArray(SCM_COMPILERINFO_EXC* pCompiler, T*& pArray, uint32_t& capacity, uint32_t count) {
    void* pMemory = nullptr;
    if (scmAllocateCompilerMemory_exc(pCompiler, count * static_cast<uint32_t>(sizeof(T)), &pMemory) != 0) {
        return false;
    }
    pArray = static_cast<T*>(pMemory);
    capacity = count;
    return true;
}

// Counts the item the caller wrote at `count` and grows the array by `step` when it is then
// full; out of memory leaves the array as it was.
template <typename T, typename C>
int scmCountAndGrowDagArray(SCM_COMPILERINFO_EXC* pCompiler, T*& pArray, C& count, uint32_t& capacity,
                            uint32_t step) {
    ++count;
    if (static_cast<uint32_t>(count) < capacity) {
        return SCM_STATUS_SUCCESS;
    }
    void* pMemory = pArray;
    if (scmReallocateCompilerMemory_exc(pCompiler, &pMemory, &capacity, step, sizeof(T)) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pArray = static_cast<T*>(pMemory);
    return SCM_STATUS_SUCCESS;
}

struct SCM_SHADER_INFO_EXC;
struct MIR_INST_EXC;

// An instruction inside a node: node index and position 0 to 3. Passed by value.
typedef struct NODE_INST_INDEX_tag {
    uint32_t node;
    uint32_t slot;
} NODE_INST_INDEX_tag;

// Conflict kinds.
constexpr uint32_t SCM_CONFLICT_WAR = 0;         // write after read
constexpr uint32_t SCM_CONFLICT_WAW = 1;         // write after write, order of side effects
constexpr uint32_t SCM_CONFLICT_RAW = 2;         // read after write: the only kind with a latency
constexpr uint32_t SCM_CONFLICT_WEAK = 3;        // weak ordering
constexpr uint32_t SCM_CONFLICT_SEQUENCING = 4;  // added by the scheduler itself

typedef enum CONFLICT_REG_TYPE_tag {
    CONFLICT_REG_CRF = 0,
    CONFLICT_REG_PRED = 1,
    CONFLICT_REG_KIND10 = 2,
    CONFLICT_REG_TRANSCENDENTAL = 3,
    CONFLICT_REG_ORDER = 4,
    CONFLICT_REG_ITM = 5,
} CONFLICT_REG_TYPE_tag;

// The outcome of adding an edge.
typedef enum EDGE_OPTION_CODE_tag {
    EDGE_OPTION_NONE = 0,
    EDGE_OPTION_NEW = 1,
    EDGE_OPTION_STRENGTHENED = 2,
} EDGE_OPTION_CODE_tag;

// One ordered node pair with at least one conflict.
typedef struct DAG_EDGE_EXC_tag {
    uint32_t fromNode;
    uint32_t fromSlot;
    uint32_t toNode;
    uint32_t toSlot;
    uint32_t conflictLatency;  // of the strongest conflict
    uint32_t latency;          // cycles between issuing the two nodes
    uint32_t kind;
    uint32_t savedReadyCycle;
    uint32_t regType;          // CONFLICT_REG_TYPE_tag
    int32_t drVisited;
    uint32_t firstConflict;    // first DAG_EDGE_CONFLICT of the edge, -1 none
    struct DAG_EDGE_EXC_tag* nextSucc;
    struct DAG_EDGE_EXC_tag* nextPred;
} DAG_EDGE_EXC_tag;

// One instruction-level conflict behind an edge; new entries go to the front.
typedef struct DAG_EDGE_CONFLICT {
    uint32_t fromNode;
    uint32_t fromSlot;
    uint32_t toNode;
    uint32_t toSlot;
    uint32_t latency;
    uint32_t kind;
    uint32_t regType;
    uint32_t next;  // -1 at the end
} DAG_EDGE_CONFLICT;

// A conflict of the instruction being added, not yet an edge.
typedef struct DAG_CONFLICT_EXC_tag {
    uint32_t fromNode;
    uint32_t fromSlot;
    uint32_t toNode;
    uint32_t toSlot;
    uint32_t kind;
    uint32_t latency;
    uint32_t regType;
} DAG_CONFLICT_EXC_tag;

// Node state bits.
constexpr uint8_t SCM_DAG_NODE_PRIORITY = 0x01;  // the older scheduler's priority mark
constexpr uint8_t SCM_DAG_NODE_VALID = 0x02;     // holds instructions
constexpr uint8_t SCM_DAG_NODE_VISITED = 0x04;
constexpr uint8_t SCM_DAG_NODE_SCHEDULED = 0x08;

typedef struct DAG_NODE_EXC_tag {
    uint8_t state;
    MIR_INST_EXC* insts[4];  // in issue order, empty slots null
    uint8_t instCount;
    int32_t combineIndex;
    uint8_t drFlags;
    uint8_t succFlags;
    int32_t netLiveChange;
    int32_t liveValues;
    uint32_t drPassOut;
    int32_t minUsedDRPass;
    uint32_t checkDepth;
    int32_t maxDRPassInPath;
    int32_t checkConsumer;
    uint32_t order;
    uint32_t scheduledCycle;
    uint32_t readyCycle;
    uint32_t maxDelay;
    DAG_EDGE_EXC_tag* succEdges;
    DAG_EDGE_EXC_tag* predEdges;
    uint32_t pendingPreds;
    uint32_t savedPendingPreds;
    uint32_t nextInBucket;
    uint32_t nextGrow;
    uint32_t nextShrink;
    uint32_t nextLiveDefiner;
    uint32_t nextPendingShrinker;
    uint32_t postOrderNode;  // entry i of the post-order list lives in node i
    uint32_t* reach;
    uint32_t* reachAgain;
    int32_t sequencedCount;
} DAG_NODE_EXC_tag;

constexpr uint32_t SCM_DAG_BUCKETS = 32;

// A node's live-register query as the scheduling loop last made it: the registers it adds and
// whether it starts or ends a tracked register at all, made at live epoch `epoch`.
typedef struct DAG_NET_QUERY_tag {
    int32_t sum;
    uint8_t known;
    uint8_t tracked;
    uint32_t epoch;
} DAG_NET_QUERY_tag;

class IpsPassTables;
class IpsPlacedRegisters;

typedef struct DAG_tag {
    SCM_SHADER_INFO_EXC* shaderInfo;
    uint32_t nodeBuckets[SCM_DAG_BUCKETS];
    int32_t growNodes[SCM_DAG_BUCKETS];
    int32_t shrinkNodes[SCM_DAG_BUCKETS];
    uint32_t liveDefiners[SCM_DAG_BUCKETS];
    uint32_t pendingShrinkers[SCM_DAG_BUCKETS];
    uint32_t drPassCount;
    uint32_t* drOut;
    // The passes drOut covers: a sequencing edge or a node merge can add passes after it was
    // computed, and those have no DR-out value.
    uint32_t drOutCount;
    int32_t groupOpen;
    MIR_INST_EXC* groupNextInst;
    DAG_NODE_EXC_tag* nodes;
    uint32_t nodeCount;
    uint32_t nodeCapacity;
    uint32_t postOrderCount;
    uint32_t* roots;
    uint32_t rootCount;
    uint32_t rootCapacity;
    uint32_t* initialRoots;
    uint32_t initialRootCount;
    LOOKASIDE_LIST_EXC_tag edgePool;
    int32_t edgeCount;
    DAG_EDGE_CONFLICT* edgeConflicts;
    uint32_t edgeConflictCount;
    uint32_t edgeConflictCapacity;
    DAG_CONFLICT_EXC_tag* conflicts;
    uint32_t conflictCount;
    uint32_t conflictCapacity;
    uint32_t* noStallRoots;
    uint32_t noStallRootCount;
    uint32_t noStallRootCapacity;
    uint32_t* savedNoStallRoots;
    int32_t savedNoStallRootCount;
    uint32_t savedNoStallRootCapacity;
    uint32_t* candidateNodes;
    int32_t candidateNodeCount;
    uint32_t candidateNodeCapacity;
    int32_t* passPlainNodes;
    int32_t* passWaitingNodes;
    int32_t* passCheckNodes;
    uint32_t lastSampleNode;
    uint32_t* reachMatrix;
    uint32_t reachWords;
    MIR_INST_EXC* checkChain;
    MIR_INST_EXC* incomingChecks;
    NODE_INST_INDEX_tag* costlyEdgeCandidates;
    uint32_t costlyEdgeCapacity;
    uint32_t costlyEdgeCount;
    NODE_INST_INDEX_tag* edgeCandidates;
    uint32_t edgeCandidateCapacity;
    uint32_t edgeCandidateCount;
    int32_t liveRegs;
    int32_t maxLiveRegs;
    int32_t liveChannels;
    int32_t maxLiveChannels;
    uint32_t cycle;
    uint32_t scheduledCount;
    uint32_t pressureBase;
    uint32_t pressureFloor;
    uint32_t pressureHigh;
    uint32_t pressureLimit;
    uint32_t* liveBits;
    NODE_INST_INDEX_tag* regLastDef;
    uint32_t* liveInDefs;
    uint32_t regCount;
    NODE_INST_INDEX_tag* rangeStarts;
    uint32_t rangeStartCapacity;
    uint32_t rangeStartCount;
    NODE_INST_INDEX_tag* rangeEnds;
    uint32_t rangeEndCapacity;
    uint32_t rangeEndCount;
    int32_t lastRangeKind;
    int32_t rescheduleToggle;
    int32_t scheduleMode;
    int32_t stallRun;
    int32_t validNodeCount;
    uint32_t forScheduler;
    // One entry per node while a block is scheduled (null otherwise): a node that touches no
    // tracked register always counts 0, and the others count the same until the live bits
    // change, which moves liveEpoch on.
    DAG_NET_QUERY_tag* netQueries;
    uint32_t netQueryCapacity;
    uint32_t liveEpoch;
    // The register channels of the instructions placed so far while a block's DAG is built
    // (null otherwise, when the rules scan the placed instructions).
    IpsPlacedRegisters* placedRegisters;
    // The tables indexed for a run of the combiner or the scheduler over the blocks (null
    // otherwise, when the builds walk the tables).
    IpsPassTables* passTables;
} DAG_tag;

// Opens node `node` with the values a builder starts it with (no instructions, edges or
// list links) and appends it to the chain of the bucket. Every build opens each of its
// nodes: the record is cleared in pieces (see record_moves.h).
inline void scmOpenDagNode(DAG_tag* pDag, uint32_t node, uint32_t bucket) {
    DAG_NODE_EXC_tag& n = pDag->nodes[node];
    scmClearRecord(&n);
    n.state = SCM_DAG_NODE_VALID;
    n.combineIndex = -1;
    n.minUsedDRPass = -1;
    n.maxDRPassInPath = -1;
    n.checkConsumer = -1;
    n.order = node;
    n.scheduledCycle = SCM_NONE;
    n.nextInBucket = n.nextGrow = n.nextShrink = n.nextLiveDefiner = n.nextPendingShrinker = SCM_NONE;
    uint32_t* pLink = &pDag->nodeBuckets[bucket];
    while (*pLink != SCM_NONE) {
        pLink = &pDag->nodes[*pLink].nextInBucket;
    }
    *pLink = node;
}

// DR bits of a node (drFlags).
constexpr uint8_t SCM_NODE_DR_WAITS = 0x01;             // an instruction waits for a check result
constexpr uint8_t SCM_NODE_DR_HOLDS_CHECK = 0x02;       // a check instruction is in the node
constexpr uint8_t SCM_NODE_DR_FLOW = 0x04;              // a non-check instruction changes the flow
constexpr uint8_t SCM_NODE_DR_SAMPLE = 0x08;            // a sample is in the node
constexpr uint8_t SCM_NODE_DR_PATH_ENDS_IN_CHECK = 0x10;  // the longest DR chain below ends in a check
constexpr uint8_t SCM_NODE_DR_FEEDS_CHECK = 0x20;       // feeds a check, directly or through successors
constexpr uint8_t SCM_NODE_DR_ALPHA = 0x40;             // contributes to the alpha output
constexpr uint8_t SCM_NODE_DR_SELECTION = 0x80;         // read by selection, never set

// The scheduling state of an instruction in its MIR record's scheduling words. The words
// from SCM_SCHED_DAG_NODE_NO on are -1 when the instruction is made, the others 0.
constexpr uint32_t SCM_SCHED_WAIT_COUNT = 0;
constexpr uint32_t SCM_SCHED_CONSUMER_COUNT = 1;
constexpr uint32_t SCM_SCHED_FIRST_DEF_MASK = 2;
constexpr uint32_t SCM_SCHED_LIVE_DEF_COUNT = 3;
constexpr uint32_t SCM_SCHED_KILL_COUNT = 4;
constexpr uint32_t SCM_SCHED_INST_NET_REGS = 5;
constexpr uint32_t SCM_SCHED_INST_NET_CHANNELS = 6;
constexpr uint32_t SCM_SCHED_DR_PASS = 7;
constexpr uint32_t SCM_SCHED_SAVED_DR_PASS = 8;
constexpr uint32_t SCM_SCHED_LAST_USE_MASK = 9;  // four bytes
constexpr uint32_t SCM_SCHED_DAG_NODE_NO = 10;
constexpr uint32_t SCM_SCHED_DAG_NODE_SLOT = 11;
constexpr uint32_t SCM_SCHED_DAG_NODE_NO_SAVED = 12;
constexpr uint32_t SCM_SCHED_DAG_NODE_SLOT_SAVED = 13;
constexpr uint32_t SCM_SCHED_COMBINE_INDEX = 14;
constexpr uint32_t SCM_SCHED_COMBO_INDEX = 15;
constexpr uint32_t SCM_SCHED_CYCLE = 16;
constexpr uint32_t SCM_SCHED_STARTED_REG = 17;
// The check chain while a block is scheduled, as MIR pool indices (SCM_NONE none,
// SCM_CHECK_LINK_INCOMING the DAG's incomingChecks): the next older check on the chain
// below a check instruction, and the chain a waiting instruction ended when it issued.
constexpr uint32_t SCM_SCHED_CHECK_LINK = 18;
constexpr uint32_t SCM_SCHED_SAVED_CHECK_CHAIN = 19;
constexpr uint32_t SCM_CHECK_LINK_INCOMING = 0xFFFFFFFE;
// The check a reader waits for, as a MIR pool index (first scheduling head word, SCM_NONE
// when none is known).
constexpr uint32_t SCM_SCHED_HEAD_WAITED_CHECK = 0;
// The live-register snapshots taken when the instruction is scheduled (scheduling words
// of the second set).
constexpr uint32_t SCM_SCHED_SNAP_LIVE_REGS = 0;
constexpr uint32_t SCM_SCHED_SNAP_MAX_LIVE_REGS = 1;
constexpr uint32_t SCM_SCHED_SNAP_LIVE_CHANNELS = 2;
constexpr uint32_t SCM_SCHED_SNAP_MAX_LIVE_CHANNELS = 3;
// The DR census marks of an instruction (scheduling word SCM_SCHED_FLAGS of the second
// set, apart from the combiner's words 4 to 6), among them the mark that the basic builder
// raised a load's DR pass to a user's.
constexpr uint32_t SCM_SCHED_FLAGS = 7;
constexpr uint32_t SCM_SCHED_FLAG_NO_CENSUS = 0x01;
constexpr uint32_t SCM_SCHED_FLAG_NO_CENSUS_2 = 0x02;
constexpr uint32_t SCM_SCHED_FLAG_FEEDS_CHECK = 0x08;   // feeds a long-latency read
constexpr uint32_t SCM_SCHED_FLAG_PENDING_CHECK = 0x20;  // the reader's pending-check bit
constexpr uint32_t SCM_SCHED_FLAG_DR_RAISED = 0x80;
// A reader's check state: the check it waits for lies before its block.
constexpr uint32_t SCM_SCHED_FLAG_CHECK_OUTSIDE = 0x100;
// The check state (1 to 3 resolved) lives in the third scheduling head word.
constexpr uint32_t SCM_SCHED_HEAD_CHECK_STATE = 2;

// Pools of the DAG (the pool number of the growth calls) and their first capacities,
// which are also their growth steps.
constexpr uint32_t SCM_DAG_POOL_NODES = 0;
constexpr uint32_t SCM_DAG_POOL_ROOTS = 1;
constexpr uint32_t SCM_DAG_POOL_CONFLICTS = 3;
constexpr uint32_t SCM_DAG_POOL_NO_STALL_ROOTS = 4;
constexpr uint32_t SCM_DAG_POOL_SAVED_NO_STALL_ROOTS = 5;
constexpr uint32_t SCM_DAG_POOL_CANDIDATE_NODES = 6;
constexpr uint32_t SCM_DAG_NODE_STEP = 128;
constexpr uint32_t SCM_DAG_ROOT_STEP = 64;
constexpr uint32_t SCM_DAG_CONFLICT_STEP = 128;
constexpr uint32_t SCM_DAG_LIST_STEP = 32;
constexpr uint32_t SCM_DAG_EDGES_PER_CHUNK = 1024;
constexpr uint32_t SCM_DAG_EDGE_CONFLICT_STEP = 1024;

// The pools both DAG allocators start with, in the order they take them (the IPS list of
// edge conflicts third, when asked), and the edge pool set up; false when an array cannot
// be had (the caller then frees what was taken).
inline bool scmAllocateDagPools(SCM_SHADER_INFO_EXC* pInfo, SCM_COMPILERINFO_EXC* pCompiler, DAG_tag* pDag,
                                bool withEdgeConflicts) {
    const bool allocated =
        scmAllocateDagArray(pCompiler, pDag->nodes, pDag->nodeCapacity, SCM_DAG_NODE_STEP) &&
        scmAllocateDagArray(pCompiler, pDag->roots, pDag->rootCapacity, SCM_DAG_ROOT_STEP) &&
        (!withEdgeConflicts ||
         scmAllocateDagArray(pCompiler, pDag->edgeConflicts, pDag->edgeConflictCapacity, SCM_DAG_EDGE_CONFLICT_STEP)) &&
        scmAllocateDagArray(pCompiler, pDag->conflicts, pDag->conflictCapacity, SCM_DAG_CONFLICT_STEP) &&
        scmAllocateDagArray(pCompiler, pDag->noStallRoots, pDag->noStallRootCapacity, SCM_DAG_LIST_STEP) &&
        scmAllocateDagArray(pCompiler, pDag->savedNoStallRoots, pDag->savedNoStallRootCapacity, SCM_DAG_LIST_STEP) &&
        scmAllocateDagArray(pCompiler, pDag->candidateNodes, pDag->candidateNodeCapacity, SCM_DAG_LIST_STEP);
    scmInitLookasideList_exc(pInfo, &pDag->edgePool, sizeof(DAG_EDGE_EXC_tag), SCM_DAG_EDGES_PER_CHUNK);
    return allocated;
}

// The program record's DAG, taken zeroed from the scratch heap the first time; null when
// it cannot be had.
KQG_EXPORT DAG_tag* scmProgramDag(SCM_SHADER_INFO_EXC* pInfo);
// The program record's DAG with its pools allocated (or kept from an earlier pass) and its
// per-block state cleared, or null when the pools cannot be had. forScheduler: 1 for the
// scheduler, 0 for the combiner.
KQG_EXPORT DAG_tag* scmInitDAGInfoIPS_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t forScheduler);
// 0, or 0x80000002 with nothing left allocated.
KQG_EXPORT int scmAllocateDagIPS_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmDeallocateDagIPS_exc(DAG_tag* pDag);
// Ends a pass over the blocks with the pass's status. A pass that failed deallocates the
// pools, as the compilation ends with it. Otherwise the DAG is left empty, as deallocated,
// but keeps its pools and one chunk of edges for the compilation's next pass: they come
// zero-filled from the allocator, which for a small shader costs more than its blocks do,
// and a build reads nothing of them that it has not written. The compilation's release
// (scmFreeCreateShaderMemory_exc) frees them.
KQG_EXPORT void scmEndDagPassIPS_exc(DAG_tag* pDag, int status);
// Counts the item the caller wrote at the pool's count and grows the pool by its step when
// it is full: 0, or 0x80000002. Pools 0, 1, 3 and 4.
KQG_EXPORT int scmAddOneItemToDagSetIPS_exc(DAG_tag* pDag, uint32_t pool);
// Rebuilds the post-order list (postOrderNode of the nodes, postOrderCount) from every
// initial root: successors before their predecessors, every node once. 0, or 0x80000002
// when the walk's stack cannot be had.
KQG_EXPORT int scmDagPostOrderTraversalIPS_exc(DAG_tag* pDag);
// Appends the unvisited nodes reachable from the node, in post order: 0, or 0x80000002.
KQG_EXPORT int scmDagRootPostOrderIPS_exc(DAG_tag* pDag, uint32_t node);
// 1 when the node was a root (and is removed, also from the initial roots when asked), else 0.
KQG_EXPORT int scmRemoveRootFromDagIPS_exc(DAG_tag* pDag, uint32_t node, int alsoInitial);
KQG_EXPORT int scmRemoveNSRootFromDagIPS_exc(DAG_tag* pDag, uint32_t node);
// Ends the work on one block: frees its per-block arrays and resets its instructions.
KQG_EXPORT void scmFreeAllOtherSchedulerMemoryOfThisBlockIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag,
                                                                 int resetInsts);

// The node's DR summary from its instructions: the drFlags of what it holds (the wait bit
// only with setWait; the path bits untouched) and, with setPass, every instruction levelled
// to the node's issue pass (checks one above it) and drPassOut, which *pPassOut then gets.
KQG_EXPORT void scmUpdateWholeNodeInfoIPS_exc(DAG_tag* pDag, uint32_t node, int setPass, int setWait,
                                              uint32_t* pPassOut);
// The DR-out values of the block (drOut, one per DR pass): the CRF channels that producers
// of earlier passes keep live for readers of later passes. 0, or 0x80000002.
KQG_EXPORT int scmCalcDROut_exc(DAG_tag* pDag, SCM_SHADER_INFO_EXC* pInfo);

// ---- building a block's IPS DAG ----------------------------------------------------------------
//
// One node per combined group (a bundle, followed along its partners) or single
// instruction, in program order; every conflict of an instruction with one placed before
// it in another node, as an edge whose latency counts the cycles the nodes' members issue
// in; the DR pass of every instruction and node, and the block's DR-out values.

// Builds the DAG of the routine's block. 0, or 0x80000002 (the DAG is then incomplete).
KQG_EXPORT int scmBuildDagIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag);
// Records a conflict of the instruction at (node, slot) on a producer, given as an
// instruction (nothing when it is in no node of the DAG) or, with a null instruction, as
// (producerNode, producerSlot). A producer of the same node gives nothing. Raises *pPass to
// the pass the consumer needs after the producer. 0, or 0x80000002.
KQG_EXPORT int scmMarkConflictIPS_exc(DAG_tag* pDag, MIR_INST_EXC* pProducer, uint32_t producerNode,
                                      uint32_t producerSlot, uint32_t node, uint32_t slot, uint32_t kind,
                                      uint32_t regType, uint32_t* pPass);
// Collects a conflict (latency SCM_NONE: computed from the two instructions) unless one
// between the same two instructions with at least its latency is collected. 0, or 0x80000002.
KQG_EXPORT int scmAddConflictIPS_exc(DAG_tag* pDag, uint32_t fromNode, uint32_t fromSlot, uint32_t toNode,
                                     uint32_t toSlot, uint32_t latency, uint32_t kind, uint32_t regType);
// The cycles between issuing the producer and the consumer of a conflict: 7 for a read
// after write, 0 where the value is chained to the next instruction, waited for by DR
// pass, stored by ITMS or read by an emit or JUMP; 0 for every other kind.
KQG_EXPORT uint32_t scmGetConflictLatencyIPS_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pProducer,
                                                 MIR_INST_EXC* pConsumer, uint32_t kind);
// Turns the collected conflicts into the node's edges (or makes it a root) and closes the
// node. 0, or 0x80000002.
KQG_EXPORT int scmAddEdgesFromConflictsIPS_exc(DAG_tag* pDag, uint32_t node);
// Inserts an edge for the conflict, or strengthens the edge between the two nodes; a
// sequencing edge between nodes already ordered is refused. *pOption tells which. The
// DAG update after a sequencing edge reports in *pDrChanged (may be null) whether DR
// passes moved. 0, or a negative status.
KQG_EXPORT int scmAddEdgeToDAGIPS_exc(DAG_tag* pDag, uint32_t fromNode, uint32_t toNode,
                                      const DAG_CONFLICT_EXC_tag* pConflict, int* pDrChanged, int sequencing,
                                      EDGE_OPTION_CODE_tag* pOption);

// The conflict rules of one instruction at (node, slot), each recorded as
// scmMarkConflictIPS_exc records it: true dependences, output and anti dependences, the
// orderings of memory, barriers, emits, the scratch memory and the transcendental unit, and
// in scheduling mode 2 the live-range order. All return 0 or 0x80000002.
KQG_EXPORT int scmBuildConflictForInstructionIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag,
                                                     MIR_INST_EXC* pInst, int startsRange, int endsRange,
                                                     uint32_t node, uint32_t slot, uint32_t* pPass);
KQG_EXPORT int scmCheckRAWIPS_exc(DAG_tag* pDag, MIR_INST_EXC* pInst, uint32_t node, uint32_t slot, uint32_t* pPass);
// Output and anti dependences on one written register channel (the active class's tables).
KQG_EXPORT int scmAddWAWAndWARIPS_exc(DAG_tag* pDag, MIR_INST_EXC* pInst, uint32_t node, uint32_t slot,
                                      uint32_t regType, uint32_t* pPass, uint32_t regNo);
// True dependences on one read register channel of the MIR kind; the third word is not used.
KQG_EXPORT int scmMarkRAWConflictIPS_exc(DAG_tag* pDag, MIR_INST_EXC* pInst, uint32_t unused, uint32_t regNo,
                                         uint32_t node, uint32_t slot, uint32_t* pPass, uint32_t mirKind);
KQG_EXPORT int scmAddConflictForRangesIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag, MIR_INST_EXC* pInst,
                                              int startsRange, int endsRange, uint32_t node, uint32_t slot,
                                              uint32_t* pPass);

// The live tracker for the instruction at (node, slot) (ips_live_registers.cpp): queries
// (query 1, nothing changes), schedules or takes back (unschedule 1) the tracked registers
// its destination starts and its sources end. With masksOnly only the first-definition and
// last-use masks count. *pDstReg and pSrcRegs[0..5] (SCM_NONE on entry, either may be null)
// get the group of the first tracked register found for the destination and each source
// slot. Returns the change in live registers (0 before the block's live bits exist: the
// registers are then only reported).
KQG_EXPORT int scmUpdateLiveOjbectsIPS_exc(DAG_tag* pDag, uint32_t node, uint32_t slot, int unschedule, int query,
                                           int masksOnly, uint32_t* pDstReg, uint32_t* pSrcRegs);
// Brings the DAG's derived data up to date after the sequencing edge (from, fromSlot) ->
// (to, toSlot): the post order, the reach sets of the from node and of every node after it
// in post order, the DR passes (*pDrChanged, may be null: 1 when the to node moved), the
// path summaries and the delays. 0, or 0x80000002.
KQG_EXPORT int scmUpdateDAGAfterInsertSequencingEdgeIPS_exc(DAG_tag* pDag, uint32_t fromNode, uint32_t fromSlot,
                                                            uint32_t toNode, uint32_t toSlot, int* pDrChanged);

// Schedules every block of the routine in flow-graph post order (ips_block_scheduler.cpp)
// and sets the program's ipsDone. 0, or a negative status (0x80000002 out of memory); a
// block already scheduled keeps its new order.
KQG_EXPORT int scmScheduleInstsWithIPS_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine);
