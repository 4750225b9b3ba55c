// Basic blocks of a routine and the block sets of if-conversion. A routine's blocks live
// in one array: block 0 the entry, block 1 the exit, real blocks from 2 in instruction
// order; the array ends at the first record whose valid word is 0.
#pragma once

#include <cstdint>
#include <cstring>

#include "compiler/ir/compiler_status.h"
#include "platform/export.h"

struct BLOCKFLOW_EXC;
struct DOM_TREE_NODE_EXC;
struct INSTR_DESCRIPTOR;
struct SCM_SHADER_INFO_EXC;
struct MIR_INST_EXC;
struct tagPHI_FUNCTION_EXC;

// One item of a routine's block-set pool: a block index, or a branch edge (+x the slot-0
// edge of block x, -x its slot-1 edge).
typedef struct BLOCK_SET_ITEM_EXC {
    int32_t value;
    uint32_t next;  // SCM_NONE at the end
    uint32_t rest;  // in a K set: the predicate must be initialised at the scope's start
} BLOCK_SET_ITEM_EXC;

typedef struct BLOCK_SET_EXC {
    int32_t count;
    uint32_t first;  // SCM_NONE when empty
    uint32_t last;
} BLOCK_SET_EXC;

// The block-set pool of one routine.
typedef struct IF_CONV_EXC {
    BLOCK_SET_ITEM_EXC* items;
    uint32_t used;
    uint32_t capacity;
} IF_CONV_EXC;

constexpr uint32_t SCM_BLOCK_ENTRY = 0;
constexpr uint32_t SCM_BLOCK_EXIT = 1;
constexpr uint32_t SCM_BLOCK_FIRST_REAL = 2;
constexpr uint32_t SCM_BLOCK_PREDECESSORS = 128;
constexpr uint32_t SCM_BLOCK_GROWTH = 64;
// The deepest loop nesting the flow-graph builder follows: what the decoder admits.
constexpr uint32_t SCM_MAX_LOOP_NESTING = 64;

typedef struct BASIC_BLOCK {
    int32_t valid;  // 1 for an existing block; 0 ends the array
    int32_t visited;
    uint32_t flowType;  // how the block ends
    uint32_t keepBranch;  // set by the optimiser: the branch must stay a branch
    uint32_t changed;
    int32_t removed;
    uint32_t lastFlagA;  // first flag byte bit 1 of the last MIR instruction
    uint32_t lastFlagB;  // fifth flag byte bit 2 of the last MIR instruction
    uint32_t initialMark;
    uint32_t reservedWord;
    uint32_t containsBreak;  // on a loop header
    uint32_t loopDepth;
    INSTR_DESCRIPTOR* firstHir;
    INSTR_DESCRIPTOR* lastHir;
    MIR_INST_EXC* firstMir;
    MIR_INST_EXC* lastMir;
    uint64_t reserved0;
    uint32_t succ[2];  // slot 0 fall-through or only successor, slot 1 branch target
    uint32_t preds[SCM_BLOCK_PREDECESSORS];
    BLOCK_SET_EXC postDominators;
    BLOCK_SET_EXC immediatePostDominator;
    BLOCK_SET_EXC controlDependence;
    int32_t hasPredicate;
    uint32_t predicateNumber;  // the R function
    BLOCK_SET_EXC kSet;
    uint32_t ownPredFlag;  // block 0: routine predicate; loop header: loop predicate
    uint32_t ownPredReg;
    uint32_t earlyExitCandidate;
    uint32_t earlyExitIsReturn;
    uint32_t firstNested;  // first block directly inside the loop this block heads
    uint32_t nextSibling;
    uint32_t returnChain;
    uint32_t loopHeader;   // innermost enclosing loop header, 0 at the outermost level
    void* optimiserVectors[3];
    tagPHI_FUNCTION_EXC* phiList;
    uint32_t immediateDominator;
    DOM_TREE_NODE_EXC* dominatorChildren;  // the blocks it immediately dominates
    uint32_t ssaScratch[2];
    MIR_INST_EXC* earlyExitTarget;
    uint32_t* dominanceFrontier;
    uint32_t reservedAfterBuild;
    uint32_t hasSample;
    uint32_t succHasSample;
    uint32_t splitRun;
    uint32_t walkParent;  // scratch of the depth-first walks: the block the walk came from
    uint32_t walkSlot;    // and the next successor slot it tries
    uint32_t execInEdges;  // SCCP: the executable flow edges into the block
    // 0: the block's end bit goes on a fetch of its own at its start; otherwise on its
    // last input load.
    uint32_t endBitSlot;
    uint32_t drPassCount;  // the highest DR pass of the block's dependence DAG
    // Set on a block whose code the scheduler takes with the block before it; nothing sets
    // it yet.
    uint32_t chainFlag;
    int32_t maxLiveChannels;  // the most register channels the block's schedule kept live
    uint8_t reserved[4];
} BASIC_BLOCK;

static_assert(sizeof(BASIC_BLOCK) == 816, "routines allocate 64 blocks in 52224 bytes");

// Whether the sixteen predecessor slots from the given one on (one cache line) are all
// empty (all ones), read as eight words in one unrolled expression.
inline bool scmEmptyPredecessorGroup(const uint32_t* pSlots) {
    const auto pair = [&](uint32_t k) {
        uint64_t word = 0;
        std::memcpy(&word, pSlots + 2 * k, sizeof word);
        return word;
    };
    return (pair(0) & pair(1) & pair(2) & pair(3) & pair(4) & pair(5) & pair(6) & pair(7)) == ~uint64_t{0};
}

// Calls visit(block) for every predecessor slot in use, in slot order. Most of the 128
// slots are empty (all ones), so they are passed over sixteen (one cache line) at a time.
template <typename F>
void scmForEachPredecessor(const BASIC_BLOCK& block, F visit) {
    constexpr uint32_t kSlotsAtOnce = 16;
    static_assert(SCM_BLOCK_PREDECESSORS % kSlotsAtOnce == 0, "whole groups of slots");
    for (uint32_t i = 0; i < SCM_BLOCK_PREDECESSORS; i += kSlotsAtOnce) {
        if (scmEmptyPredecessorGroup(&block.preds[i])) {
            continue;
        }
        for (uint32_t j = i; j < i + kSlotsAtOnce; ++j) {
            if (block.preds[j] != SCM_NONE) {
                visit(block.preds[j]);
            }
        }
    }
}

// Resets one record to an empty valid block without edges.
KQG_EXPORT void scmInitBasicBlock_exc(BASIC_BLOCK* pBlock);
// Adds the edge from -> to in the successor slot of from; nothing happens unless both
// blocks exist. 0, or 0x80000002 (nothing changed) when `to` has no free predecessor slot.
KQG_EXPORT int scmAddFlowGraphEdge_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t from, uint32_t to, uint32_t slot,
                                       uint32_t routine);
KQG_EXPORT void scmRemoveFlowGraphEdge_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t from, uint32_t to, uint32_t slot,
                                           uint32_t routine);
// Depth-first walks from start over successor 0 before successor 1, skipping visited and
// removed blocks: each reached block is marked visited and its index written into
// order[*count].blockIndex, *count advancing. Callers clear the visited marks first.
KQG_EXPORT void scmFlowGraphPreOrder_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, int32_t start,
                                         BLOCKFLOW_EXC* pOrder, int32_t* pCount);
// The pre-order walk of a loop scope; scope and flag ride along without changing it.
KQG_EXPORT void scmFlowGraphPreOrderSCOPE_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, int32_t start,
                                              BLOCKFLOW_EXC* pOrder, int32_t* pCount, uint32_t scope, uint32_t flag);
KQG_EXPORT void scmFlowGraphPostOrder_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, int32_t start,
                                          BLOCKFLOW_EXC* pOrder, int32_t* pCount);
// Marks visited every block that start reaches.
KQG_EXPORT void scmTraverseFlowGraphForReachability_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine,
                                                        int32_t start);
// 1 when target lies in the loop-nesting lists below header.
KQG_EXPORT int scmIsBasicBlockLoopBodyOf_exc(BASIC_BLOCK* pBlocks, uint32_t target, uint32_t header);
// The flow kind of one HIR instruction.
KQG_EXPORT uint32_t scmGetHIRFlowType(const INSTR_DESCRIPTOR* pInst);

// Cuts the routine's HIR into blocks and records its call links: 0, or 0x80000002.
KQG_EXPORT int scmBuildHIRBasicBlocks_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine);
// Cuts the routine's MIR into blocks; split allows the optional splits of long code. 0, or
// 0x80000002.
KQG_EXPORT int scmBuildBasicBlocks_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, int split);
// The edges and loop-nesting lists of the routine's MIR blocks, without the unreachable
// blocks: 0, 0x80000002 when a block would need a 129th predecessor, or 0x80000003 when
// loops nest deeper than the decoder admits.
KQG_EXPORT int scmBuildFlowGraph_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine);
// Drops the blocks that block 2 does not reach, with their instructions.
KQG_EXPORT void scmRemoveUnreachableBasicBlocks_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine);
// Turns block-index branch targets back into instruction targets and invalidates every
// block from 2 of every routine.
KQG_EXPORT void scmDestroyBasicBlockAndFlowGraphInfo_exc(SCM_SHADER_INFO_EXC* pInfo);
