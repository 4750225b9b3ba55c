/*
 * Reorders the instructions of a routine's basic blocks by list scheduling over a dependency DAG.
 * For each block a DAG is built, reachability, combinations and delays are computed, and then
 * cycles run until no root is left: ready roots become candidates, selection picks one, and
 * issuing appends it to the block's new list and frees its successors. Nearly all state lives in
 * the shared DAG_tag (roots, candidates, open group, DR pass counters), so the steps depend on
 * their order. A block that fails gets its former order back, and branches are pointed at the new
 * first instructions once the blocks are done.
 */
#include "compiler/backend/list_scheduler.h"

#include <algorithm>
#include <utility>

#include "compiler/backend/list_combiner.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/mir_records.h"

namespace {

constexpr uint32_t kFlowBit = 0x2000000;
constexpr uint32_t kSampleBit = 0x200000;
constexpr uint32_t kNoCensus = SCM_SCHED_FLAG_NO_CENSUS | SCM_SCHED_FLAG_NO_CENSUS_2;
constexpr uint32_t kHighPressure = 3;
constexpr uint32_t kCrfEstimateHigh = 63;  // registers the estimate may find before pressure is high

uint32_t opcodeOf(const MIR_INST_EXC* pInst) { return pInst->opcodeWord & 0xFFFF; }
// Null once the node has been issued, because appending to the block clears insts[0]; callers that
// may meet an issued node have to test for it.
MIR_INST_EXC* instOf(const DAG_tag* pDag, uint32_t node) { return pDag->nodes[node].insts[0]; }
// This accessor and the two after it return references, so assigning through them changes the
// instruction's own scheduling record.
uint32_t& drPassOf(MIR_INST_EXC* pInst) { return pInst->sched[SCM_SCHED_DR_PASS]; }
uint32_t& checkStateOf(MIR_INST_EXC* pInst) { return pInst->schedHead[SCM_SCHED_HEAD_CHECK_STATE]; }
uint32_t& schedFlagsOf(MIR_INST_EXC* pInst) { return pInst->schedMore[SCM_SCHED_FLAGS]; }
bool waitsForCheck(const MIR_INST_EXC* pInst) { return scmMirFlag(pInst, SCM_MIRF_CHECK_READ); }
bool isLongLatency(const MIR_INST_EXC* pInst) { return INST_CAUSES_DEPENDENCY(pInst->opcodeWord) != 0; }
bool isFlow(const MIR_INST_EXC* pInst) { return (pInst->opcodeWord & kFlowBit) != 0; }
bool outOfCensus(MIR_INST_EXC* pInst) { return (schedFlagsOf(pInst) & kNoCensus) != 0; }

// Whether some census counter below `pass` is not zero; counters past the block's highest
// DR pass do not exist.
bool anyBelow(const DAG_tag* pDag, const int32_t* pCensus, uint32_t pass) {
    if (pCensus == nullptr) {
        return false;
    }
    // With drPassCount 5, pass 3 looks at counters 0 to 2 and pass 9 at 0 to 5. Pass 0 gives an
    // empty range and so false.
    const uint32_t end = std::min(pass, pDag->drPassCount + 1);
    return std::any_of(pCensus, pCensus + end, [](int32_t count) { return count != 0; });
}

// Counts a plain instruction in its DR pass once it no longer feeds a check: under high
// pressure the builder left exactly such instructions out of the census.
void recountPlain(DAG_tag* pDag, MIR_INST_EXC* pInst) {
    // The counterpart of the early return in leaveCensus: once an instruction stops feeding a
    // check, leaveCensus will subtract it at issue, so it has to be added here first or the
    // counter would fall below the true number.
    if (pDag->shaderInfo->programInfo->schedulerOptions.pressureMode != kHighPressure ||
        pDag->passPlainNodes == nullptr || outOfCensus(pInst) || isLongLatency(pInst) || waitsForCheck(pInst)) {
        return;
    }
    const uint32_t pass = drPassOf(pInst);
    // Pass 0 is skipped because leaveCensus does not exempt feeders of pass 0; they count as
    // already present.
    if (pass != 0 && pass <= pDag->drPassCount) {
        ++pDag->passPlainNodes[pass];
    }
}

// The instruction takes the resolved check state of a successor in its DR pass.
void takeCheckState(DAG_tag* pDag, MIR_INST_EXC* pInst, MIR_INST_EXC* pSucc) {
    const uint32_t succState = checkStateOf(pSucc);
    // A state is taken once: the first successor in edge order with a state other than 0 in the
    // same pass decides, and later ones are ignored.
    if (succState == 0 || checkStateOf(pInst) != 0 || drPassOf(pSucc) != drPassOf(pInst)) {
        return;
    }
    if (succState == 3) {
        checkStateOf(pInst) = 3;
    } else if (succState == 1) {
        checkStateOf(pInst) = 1;
        if ((schedFlagsOf(pInst) & SCM_SCHED_FLAG_FEEDS_CHECK) != 0) {
            schedFlagsOf(pInst) &= ~static_cast<uint32_t>(SCM_SCHED_FLAG_FEEDS_CHECK);
            recountPlain(pDag, pInst);
        }
    }
}

// The longest delay from the node to the block's end; with updateChecks, the node also
// takes the resolved check states of its successors.
uint32_t nodeMaxDelay(DAG_tag* pDag, uint32_t node, bool updateChecks) {
    DAG_NODE_EXC_tag& n = pDag->nodes[node];
    MIR_INST_EXC* pInst = n.insts[0];
    // A node without successors, or one that itself waits for a check, ends the chain: its weight
    // ignores whatever follows it. Flow and out-of-census instructions get 0 so that they weigh
    // less than a plain end node with 1.
    if (n.succEdges == nullptr || waitsForCheck(pInst)) {
        return isFlow(pInst) || outOfCensus(pInst) ? 0 : 1;
    }
    uint32_t longest = 0;
    for (const DAG_EDGE_EXC_tag* pEdge = n.succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
        // Reads the successors' stored delays, so they have to be final already; callers walk the
        // nodes in post order for this reason.
        longest = std::max(longest, pDag->nodes[pEdge->toNode].maxDelay);
        if (updateChecks) {
            takeCheckState(pDag, pInst, instOf(pDag, pEdge->toNode));
        }
    }
    // A plain node above an end node of delay 1 gets 1 + SCM_DELAY_STEP, its own predecessor 1 + 2
    // * SCM_DELAY_STEP, and so on; the sample and emit surcharges carry upwards the same way.
    uint32_t delay = longest + SCM_DELAY_STEP;
    if ((pInst->opcodeWord & kSampleBit) != 0) {
        delay += SCM_DELAY_SAMPLE;
    }
    if (opcodeOf(pInst) >= 0x1805 && opcodeOf(pInst) <= 0x1807) {
        delay += SCM_DELAY_EMIT;
    }
    return delay;
}

// The live combination of an instruction (one whose record holds it), or null.
COMBINE_EXC* liveCombination(const COMBINE_SET_EXC* pSet, const MIR_INST_EXC* pInst) {
    const uint32_t index = pInst->sched[SCM_SCHED_COMBINE_INDEX];
    // The index in the instruction may be out of range or name a freed slot, so both are checked
    // before the record is used.
    if (pSet == nullptr || index >= pSet->combosUsed || pSet->combos[index].free != 0) {
        return nullptr;
    }
    COMBINE_EXC& combine = pSet->combos[index];
    const uint32_t count = std::min(combine.count, 4u);
    // The record must also list the instruction, since an index alone does not prove membership.
    // At most four entries are searched, whatever count says.
    return std::find(combine.insts, combine.insts + count, pInst) != combine.insts + count ? &combine : nullptr;
}

// The member after the instruction in its combination, or null.
MIR_INST_EXC* nextMember(const COMBINE_SET_EXC* pSet, const MIR_INST_EXC* pInst) {
    const COMBINE_EXC* pCombine = liveCombination(pSet, pInst);
    if (pCombine == nullptr) {
        return nullptr;
    }
    const uint32_t count = std::min(pCombine->count, 4u);
    // Stopping at m + 1 < count means the last member falls through to null, which callers read as
    // the end of the group.
    for (uint32_t m = 0; m + 1 < count; ++m) {
        if (pCombine->insts[m] == pInst) {
            return pCombine->insts[m + 1];
        }
    }
    return nullptr;
}

// The position among the candidates of the node that holds the instruction, or SCM_NONE.
uint32_t candidateHolding(const DAG_tag* pDag, const MIR_INST_EXC* pInst) {
    // A null instruction skips the loop and yields SCM_NONE, so a group without a next member
    // needs no separate test.
    for (uint32_t i = 0; pInst != nullptr && i < pDag->noStallRootCount; ++i) {
        if (instOf(pDag, pDag->noStallRoots[i]) == pInst) {
            return i;
        }
    }
    return SCM_NONE;
}

// A member of a group that is no combination cannot issue: nothing would keep the group
// together.
bool eligible(DAG_tag* pDag, uint32_t node, COMBINE_SET_EXC* pSet, uint32_t cycle) {
    MIR_INST_EXC* pInst = instOf(pDag, node);
    // Instructions kept out of the census issue only as the sole remaining root, that is, after
    // everything else in the block.
    if (outOfCensus(pInst) && (pDag->noStallRootCount != 1 || pDag->rootCount != 1)) {
        return false;
    }
    if (liveCombination(pSet, pInst) == nullptr) {
        return !scmMirFlag(pInst, SCM_MIRF_BUNDLE);
    }
    return scmCheckComboReadyForSchedule_exc(pDag, node, pSet, cycle) != 0;
}

// Nothing may issue while every root waits: the first candidate that feeds a check, and
// the members of its combination after it, stop feeding it.
void releaseACheckFeeder(DAG_tag* pDag, COMBINE_SET_EXC* pSet) {
    for (uint32_t i = 0; i < pDag->noStallRootCount; ++i) {
        MIR_INST_EXC* pInst = instOf(pDag, pDag->noStallRoots[i]);
        if ((schedFlagsOf(pInst) & SCM_SCHED_FLAG_FEEDS_CHECK) == 0) {
            // One feeder, with its later members, is released per call; if the block still cannot
            // issue, a later stalled cycle releases the next one.
            continue;
        }
        for (MIR_INST_EXC* p = pInst; p != nullptr; p = nextMember(pSet, p)) {
            if ((schedFlagsOf(p) & SCM_SCHED_FLAG_FEEDS_CHECK) != 0) {
                schedFlagsOf(p) &= ~static_cast<uint32_t>(SCM_SCHED_FLAG_FEEDS_CHECK);
                recountPlain(pDag, p);
            }
        }
        return;
    }
}

}  // namespace

// Returns 1 with the node and its position among the candidates, or 0 when the cycle should stall.
// It can change state even when it returns 0: it may close the open group or release a check
// feeder.
int scmSelectInstToSchedule_exc(DAG_tag* pDag, uint32_t, uint32_t* pNode, uint32_t* pPosition,
                                SCHEDULER_OPTIONS_EXC*, uint32_t cycle, COMBINE_SET_EXC* pSet) {
    const uint32_t count = pDag->noStallRootCount;
    if (count == 0) {
        return 0;
    }
    MIR_INST_EXC* pOnly = instOf(pDag, pDag->noStallRoots[0]);
    if (count == 1 && pDag->rootCount > 1 && (isFlow(pOnly) || outOfCensus(pOnly))) {
        return 0;  // the block's end waits for everything else
    }
    if (pDag->groupOpen != 0) {
        // A running group goes ahead of the normal choice, and its next member is not put through
        // eligible again.
        const uint32_t position = candidateHolding(pDag, pDag->groupNextInst);
        if (position != SCM_NONE) {
            *pNode = pDag->noStallRoots[position];
            *pPosition = position;
            // Moves on to the member after the one just chosen; when there is none the group
            // closes, unless issueNode opens it again from the instruction's partner.
            pDag->groupNextInst = nextMember(pSet, pDag->groupNextInst);
            pDag->groupOpen = pDag->groupNextInst != nullptr ? 1 : 0;
            return 1;
        }
        pDag->groupOpen = 0;  // its next member cannot issue now: the group ends here
        pDag->groupNextInst = nullptr;
    }
    // SCM_NONE serves as the starting maximum, so it has to compare above every node number. The
    // lowest eligible number wins, which keeps the choice close to the order in which the nodes
    // were numbered.
    uint32_t best = SCM_NONE;
    uint32_t bestPosition = SCM_NONE;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t node = pDag->noStallRoots[i];
        if (node < best && eligible(pDag, node, pSet, cycle)) {
            best = node;
            bestPosition = i;
        }
    }
    if (best == SCM_NONE) {
        // If the counts match, no root is held back by latency, so letting cycles pass would not
        // bring in another candidate; something has to be released instead. If they differ,
        // waiting may still help.
        if (count == pDag->rootCount) {
            releaseACheckFeeder(pDag, pSet);
        }
        return 0;
    }
    const COMBINE_EXC* pCombine = liveCombination(pSet, instOf(pDag, best));
    // A combination has to start with its first member. If node 4 is the lowest but its
    // combination lists node 7 first, node 7 is issued now and node 4 can follow as part of the
    // group; if node 7 is not a candidate, nothing issues.
    if (pCombine != nullptr && pCombine->insts[0] != instOf(pDag, best)) {
        bestPosition = candidateHolding(pDag, pCombine->insts[0]);
        if (bestPosition == SCM_NONE) {
            return 0;
        }
        best = pDag->noStallRoots[bestPosition];
    }
    *pNode = best;
    *pPosition = bestPosition;
    return 1;
}

int scmDagRootPostOrder_exc(DAG_tag* pDag, uint32_t node) { return scmDagRootPostOrderIPS_exc(pDag, node); }

int scmDagPostOrderTraversal_exc(DAG_tag* pDag) {
    // The visited bits of an earlier traversal must go first, or the walk would take those nodes
    // as done and leave them out of the order.
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        pDag->nodes[n].state &= static_cast<uint8_t>(~SCM_DAG_NODE_VISITED);
    }
    pDag->postOrderCount = 0;
    for (uint32_t i = 0; i < pDag->rootCount; ++i) {
        const int status = scmDagRootPostOrder_exc(pDag, pDag->roots[i]);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return SCM_STATUS_SUCCESS;
}

int scmRemoveRootFromDag_exc(DAG_tag* pDag, uint32_t node) { return scmRemoveRootFromDagIPS_exc(pDag, node, 0); }

// Exchanges the first and last roots without looking for the node, so the node must be the last
// root. issueNode meets this by calling it straight after appending the node. Returns 0 when there
// is nothing to swap.
int scmSwapToFirstRootInDag_exc(DAG_tag* pDag, uint32_t node) {
    if (pDag->rootCount < 2 || pDag->roots[0] == node) {
        return 0;
    }
    std::swap(pDag->roots[0], pDag->roots[pDag->rootCount - 1]);
    return 1;
}

// Appends at the block's tail and takes the instruction out of its node. The null left in insts[0]
// is what marks the node as issued for noteLastSample and weighLastSample, so anything that needs
// the instruction through the node must run before this.
void scmAddScheduledInstToBlock_exc(BASIC_BLOCK* pBlock, DAG_tag* pDag, uint32_t node) {
    MIR_INST_EXC* pInst = pDag->nodes[node].insts[0];
    pInst->prevInst = pBlock->lastMir;
    pInst->nextInst = nullptr;
    if (pBlock->lastMir != nullptr) {
        pBlock->lastMir->nextInst = pInst;
    } else {
        pBlock->firstMir = pInst;
    }
    pBlock->lastMir = pInst;
    pDag->nodes[node].insts[0] = nullptr;
}

// Gives each node two bit rows: reach, the nodes it can get to including itself, and reachAgain,
// those it gets to in more than one way. It also records in succFlags what kind of instruction
// reads its result.
int scmDagComputeNodeTransitive_exc(uint32_t, uint32_t, DAG_tag* pDag) {
    const int status = scmDagPostOrderTraversal_exc(pDag);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    SCM_COMPILERINFO_EXC* pCompiler = pDag->shaderInfo->compilerInfo;
    // The matrix of a former computation is released and its pointer cleared before allocating, so
    // a failed allocation does not leave a pointer to freed memory.
    scmFreeCompilerMemory_exc(pCompiler, pDag->reachMatrix);
    pDag->reachMatrix = nullptr;
    // One bit per node, rounded up to whole words: 32 nodes need 1 word, 33 need 2.
    const uint32_t words = (pDag->nodeCount + 31) / 32;
    uint32_t capacity = 0;
    // Two rows per node, so 33 nodes take 2 * 33 * 2 = 132 words. The rows are only or-ed into
    // below, so the result relies on them starting at zero.
    if (!scmAllocateDagArray(pCompiler, pDag->reachMatrix, capacity, std::max(2 * pDag->nodeCount * words, 1u))) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pDag->reachWords = words;
    for (uint32_t a = 0; a < pDag->nodeCount; ++a) {
        pDag->nodes[a].reach = pDag->reachMatrix + 2 * a * words;
        pDag->nodes[a].reachAgain = pDag->nodes[a].reach + words;
    }
    for (uint32_t i = 0; i < pDag->postOrderCount; ++i) {
        // The order is stored by position: postOrderNode of entry i names the i-th node of the
        // walk and says nothing about node i itself. Successors come earlier, so their rows are
        // complete when read here.
        const uint32_t a = pDag->nodes[i].postOrderNode;
        DAG_NODE_EXC_tag& n = pDag->nodes[a];
        n.reach[a / 32] |= 1u << (a % 32);
        for (const DAG_EDGE_EXC_tag* pEdge = n.succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
            const DAG_NODE_EXC_tag& s = pDag->nodes[pEdge->toNode];
            for (uint32_t w = 0; w < words; ++w) {
                // Must come before reach is updated, or each node of the successor's row would
                // look reached twice. With edges a-b, a-c, b-d and c-d, taking b puts b and d into
                // a's reach; taking c then finds d there already and sets d in reachAgain.
                n.reachAgain[w] |= (s.reach[w] & n.reach[w]) | s.reachAgain[w];
                n.reach[w] |= s.reach[w];
            }
            // Only true data dependencies count here. The first test compares the whole opcode
            // word, the second only its low 16 bits.
            if (pEdge->kind == SCM_CONFLICT_RAW && s.insts[0] != nullptr) {
                if (s.insts[0]->opcodeWord == 0x80070000) {
                    n.succFlags |= 0x01;
                } else if (opcodeOf(s.insts[0]) >= 0xD00 && opcodeOf(s.insts[0]) <= 0xDFF) {
                    n.succFlags |= 0x04;
                }
            }
        }
    }
    return SCM_STATUS_SUCCESS;
}

void scmDagComputeMaxDelays_exc(DAG_tag* pDag) {
    for (uint32_t i = 0; i < pDag->postOrderCount; ++i) {
        // Post order again, so that nodeMaxDelay finds finished successors and check states can
        // travel up through a chain of nodes in one pass.
        const uint32_t node = pDag->nodes[i].postOrderNode;
        pDag->nodes[node].maxDelay = nodeMaxDelay(pDag, node, true);
    }
}

// Returns 1 when the check this instruction feeds lies in a later DR pass than some node still
// waiting for a check, judged by the counters below the consumer's pass.
int scmAssociatedDependencyInstNotInCurrentDRPass_exc(SCM_SHADER_INFO_EXC*, DAG_tag* pDag, MIR_INST_EXC* pInst,
                                                      uint32_t node) {
    if ((schedFlagsOf(pInst) & SCM_SCHED_FLAG_FEEDS_CHECK) == 0 || node >= pDag->nodeCount) {
        return 0;
    }
    const int32_t consumer = pDag->nodes[node].checkConsumer;
    // checkConsumer is signed and negative when there is none; the sign is tested before the cast,
    // which would turn it into a large index.
    if (consumer < 0 || static_cast<uint32_t>(consumer) >= pDag->nodeCount) {
        return 0;
    }
    MIR_INST_EXC* pConsumer = instOf(pDag, static_cast<uint32_t>(consumer));
    // A null consumer has been issued already, so nothing is left to hold back for it.
    if (pConsumer == nullptr || waitsForCheck(pConsumer) || drPassOf(pConsumer) == 0) {
        return 0;
    }
    return anyBelow(pDag, pDag->passWaitingNodes, drPassOf(pConsumer)) ? 1 : 0;
}

int scmDifferentSampleNodeToSchedule_exc(SCM_SHADER_INFO_EXC*, DAG_tag* pDag, uint32_t node, uint32_t,
                                         uint32_t delay) {
    // The second test amounts to delay >= SCM_DELAY_LAST_SAMPLE, the weight that weighLastSample
    // adds. It picks nodes heavy enough to lead to the awaited sample while feeding a different
    // check.
    const bool other = static_cast<uint32_t>(pDag->nodes[node].checkConsumer) != pDag->lastSampleNode;
    return other && delay > SCM_DELAY_LAST_SAMPLE - 1 ? 1 : 0;
}

int scmCheckDependencyInstButPreviousDRPass_exc(SCM_SHADER_INFO_EXC*, DAG_tag* pDag, MIR_INST_EXC* pInst) {
    if (!waitsForCheck(pInst)) {
        return 0;
    }
    // A long-latency instruction that waits is counted one pass lower, as in leaveCensus. In pass
    // 3 it looks at plain counters 0 and 1, while another waiting instruction of pass 3 looks at 0
    // to 2.
    const uint32_t pass = isLongLatency(pInst) && drPassOf(pInst) != 0 ? drPassOf(pInst) - 1 : drPassOf(pInst);
    return anyBelow(pDag, pDag->passPlainNodes, pass) ? 1 : 0;
}

int scmDependencyInstButCheckDepInPreviousDRPass_exc(SCM_SHADER_INFO_EXC*, DAG_tag* pDag, MIR_INST_EXC* pInst) {
    if (!isLongLatency(pInst) || waitsForCheck(pInst)) {
        return 0;
    }
    // No shift by one here: a long-latency instruction of pass 3 is held by waiting counters 0 to
    // 2, and a waiting long-latency instruction of its own pass is counted at 2.
    return anyBelow(pDag, pDag->passWaitingNodes, drPassOf(pInst)) ? 1 : 0;
}

namespace {

// What a block's schedule needs beside its DAG: the block, the instructions around it and
// its order before (put back when it cannot be scheduled), its combinations, the cycle.
struct BlockRun {
    SCM_SHADER_INFO_EXC* pInfo;
    ROUTINE_EXC* pRoutine;
    BASIC_BLOCK* pBlock;
    uint32_t block;
    DAG_tag* pDag;
    MIR_INST_EXC* pBefore;
    MIR_INST_EXC* pAfter;
    // Indexed by node number and filled before anything that can fail, so it can rebuild the list
    // and also tells relinkBlock the former first and last instructions. scmScheduleBasicBlock_exc
    // allocates and frees it.
    MIR_INST_EXC** ppOrder;
    uint32_t count;
    COMBINE_SET_EXC set;
    uint32_t cycle;
    // Compared with count at the end to find nodes that never became roots.
    uint32_t issued;
};

// Puts the block's instructions (its list rebuilt or its order before) back between the
// instructions around it, the routine's ends following.
void relinkBlock(BlockRun& run) {
    BASIC_BLOCK& b = *run.pBlock;
    MIR_INST_EXC* pOldFirst = run.ppOrder[0];
    MIR_INST_EXC* pOldLast = run.ppOrder[run.count - 1];
    // Needs a non-empty block: its first and last instructions are used without a test. The outer
    // ends are set here because both the rebuilt and the restored list end in null.
    b.firstMir->prevInst = run.pBefore;
    if (run.pBefore != nullptr) {
        run.pBefore->nextInst = b.firstMir;
    }
    b.lastMir->nextInst = run.pAfter;
    if (run.pAfter != nullptr) {
        run.pAfter->prevInst = b.lastMir;
    }
    // Compared with the former ends, since the routine still points at those; a block in the
    // middle of the routine matches neither.
    if (run.pRoutine->firstMir == pOldFirst) {
        run.pRoutine->firstMir = b.firstMir;
    }
    if (run.pRoutine->lastMir == pOldLast) {
        run.pRoutine->lastMir = b.lastMir;
    }
}

// The block as it was before scheduling.
void restoreOrder(BlockRun& run) {
    for (uint32_t i = 0; i < run.count; ++i) {
        run.ppOrder[i]->prevInst = i > 0 ? run.ppOrder[i - 1] : nullptr;
        run.ppOrder[i]->nextInst = i + 1 < run.count ? run.ppOrder[i + 1] : nullptr;
    }
    run.pBlock->firstMir = run.ppOrder[0];
    run.pBlock->lastMir = run.ppOrder[run.count - 1];
}

// The roots free of latency at the cycle become the candidates; whether the lowest
// numbered root is among them.
int collectCandidates(DAG_tag* pDag, uint32_t cycle, bool* pLowestReady) {
    pDag->noStallRootCount = 0;
    uint32_t lowest = SCM_NONE;
    for (uint32_t i = 0; i < pDag->rootCount; ++i) {
        const uint32_t node = pDag->roots[i];
        // Taken over all roots, including those still waiting. With root 3 ready at cycle 8 and
        // root 5 ready now, the lowest is 3 and the result is false, so the cycle stalls although
        // 5 could issue.
        lowest = std::min(lowest, node);
        if (pDag->nodes[node].readyCycle <= cycle) {
            // The entry is written at the current count before the call that extends the set, so
            // the array needs a free slot at that position on entry.
            pDag->noStallRoots[pDag->noStallRootCount] = node;
            const int status = scmAddOneToDagSet_exc(pDag, SCM_DAG_POOL_NO_STALL_ROOTS);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
    }
    *pLowestReady = lowest != SCM_NONE && pDag->nodes[lowest].readyCycle <= cycle;
    return SCM_STATUS_SUCCESS;
}

// The candidates kept for the next cycle, without the node issued (SCM_NONE: all).
int keepCandidates(DAG_tag* pDag, uint32_t issued) {
    pDag->savedNoStallRootCount = 0;
    for (uint32_t i = 0; i < pDag->noStallRootCount; ++i) {
        // SCM_NONE matches no node number, so a stalled cycle keeps the whole list.
        if (pDag->noStallRoots[i] == issued) {
            continue;
        }
        pDag->savedNoStallRoots[pDag->savedNoStallRootCount] = pDag->noStallRoots[i];
        const int status = scmAddOneToDagSet_exc(pDag, SCM_DAG_POOL_SAVED_NO_STALL_ROOTS);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return SCM_STATUS_SUCCESS;
}

// The issued instruction leaves the DR census where the builder counted it.
void leaveCensus(DAG_tag* pDag, MIR_INST_EXC* pInst) {
    if (outOfCensus(pInst)) {
        return;
    }
    const uint32_t pass = drPassOf(pInst);
    const bool longLatency = isLongLatency(pInst);
    // The counter chosen must be the one the instruction was added to. In pass 3, a plain one uses
    // plain counter 3, a long-latency one plain counter 2, and a waiting long-latency one waiting
    // counter 2; pass 0 stays at 0 instead of wrapping.
    int32_t* pCensus = pDag->passPlainNodes;
    uint32_t index = pass;
    if (waitsForCheck(pInst)) {
        pCensus = pDag->passWaitingNodes;
        index = longLatency && pass != 0 ? pass - 1 : pass;
    } else if (longLatency) {
        index = pass != 0 ? pass - 1 : 0;
    } else if (pDag->shaderInfo->programInfo->schedulerOptions.pressureMode == kHighPressure &&
               (schedFlagsOf(pInst) & SCM_SCHED_FLAG_FEEDS_CHECK) != 0 && pass != 0) {
        return;  // left out of the census while it feeds a check
    }
    if (pCensus != nullptr && index <= pDag->drPassCount) {
        --pCensus[index];
    }
}

// Under high pressure the first check an issued feeder waits for becomes the sample waited
// for first; true when it did.
bool noteLastSample(DAG_tag* pDag, uint32_t node) {
    MIR_INST_EXC* pInst = instOf(pDag, node);
    bool noted = false;
    const int32_t consumer = pDag->nodes[node].checkConsumer;
    // Only one sample is awaited at a time: while lastSampleNode is set, further feeders do not
    // replace it.
    if (pDag->shaderInfo->programInfo->schedulerOptions.pressureMode == kHighPressure &&
        (schedFlagsOf(pInst) & SCM_SCHED_FLAG_FEEDS_CHECK) != 0 && pDag->lastSampleNode == SCM_NONE && consumer >= 0 &&
        static_cast<uint32_t>(consumer) < pDag->nodeCount) {
        MIR_INST_EXC* pConsumer = instOf(pDag, static_cast<uint32_t>(consumer));
        if (pConsumer != nullptr && (schedFlagsOf(pConsumer) & SCM_SCHED_FLAG_PENDING_CHECK) != 0) {
            pDag->lastSampleNode = static_cast<uint32_t>(consumer);
            noted = true;
        }
    }
    // Issuing the awaited sample clears it, so the next feeder can name another one.
    if (pDag->lastSampleNode == node) {
        pDag->lastSampleNode = SCM_NONE;
    }
    return noted;
}

// The sample waited for first weighs 30000 more; what leads to it weighs again.
void weighLastSample(DAG_tag* pDag) {
    bool after = false;
    for (uint32_t i = 0; i < pDag->postOrderCount; ++i) {
        const uint32_t node = pDag->nodes[i].postOrderNode;
        if (node == pDag->lastSampleNode) {
            pDag->nodes[node].maxDelay += SCM_DELAY_LAST_SAMPLE;
            // Predecessors come after their successors in post order, so nothing that leads to the
            // sample can stand before this point.
            after = true;
        } else if (after && instOf(pDag, node) != nullptr) {
            // Issued nodes are skipped because nodeMaxDelay reads the instruction. Check states
            // are not updated again, since that could add to the census a second time.
            pDag->nodes[node].maxDelay = nodeMaxDelay(pDag, node, false);
        }
    }
}

bool sameCombination(const COMBINE_SET_EXC* pSet, const MIR_INST_EXC* pA, const MIR_INST_EXC* pB) {
    const COMBINE_EXC* pCombine = liveCombination(pSet, pA);
    // The null test keeps two instructions without a combination from matching as null equals
    // null.
    return pCombine != nullptr && pCombine == liveCombination(pSet, pB);
}

// Issues the node: appended to the block, out of the roots and the census; its successors
// waiting for it fewer (a member of the open group free of latency and first among the
// roots).
int issueNode(BlockRun& run, uint32_t node) {
    DAG_tag* pDag = run.pDag;
    MIR_INST_EXC* pInst = instOf(pDag, node);
    pDag->stallRun = -1;
    MIR_INST_EXC* pLastRoot = instOf(pDag, pDag->roots[pDag->rootCount - 1]);
    if (pLastRoot != nullptr && pLastRoot->opcodeWord == EU_NOP) {
        pLastRoot->src[0].regNo = 0;
        scmSetMirFlag(pLastRoot, SCM_MIRF_NOP_SPILL, false);
    }
    pDag->nodes[node].scheduledCycle = run.cycle;
    // Long-latency instructions and EU_ITMS take one cycle, others one per repetition: repeatNo 3
    // advances by 4. This precedes the successor loop so that edge latency counts from the end of
    // the issue.
    run.cycle += isLongLatency(pInst) || pInst->opcodeWord == EU_ITMS ? 1 : 1 + pInst->repeatNo;
    // This and noteLastSample must run before the append below, which clears the node's
    // instruction.
    leaveCensus(pDag, pInst);
    const bool newLastSample = noteLastSample(pDag, node);
    if (scmMirFlag(pInst, SCM_MIRF_BUNDLE)) {
        pDag->groupOpen = 1;
        // Replaces what selection stored as the next member. With a null partner the group stays
        // open without a next member, and the next selection closes it.
        pDag->groupNextInst = pInst->partner;
    }
    scmAddScheduledInstToBlock_exc(run.pBlock, pDag, node);
    ++run.issued;
    scmRemoveRootFromDag_exc(pDag, node);
    DAG_NODE_EXC_tag& issued = pDag->nodes[node];
    issued.state |= SCM_DAG_NODE_SCHEDULED;
    for (DAG_EDGE_EXC_tag* pEdge = issued.succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
        DAG_NODE_EXC_tag& succ = pDag->nodes[pEdge->toNode];
        const bool together = pDag->groupOpen != 0 && sameCombination(&run.set, pInst, succ.insts[0]);
        if (together) {
            // Members of one group follow each other directly, so the edge between them must not
            // cause a stall.
            pEdge->latency = 0;
        }
        // The last outstanding predecessor makes the successor a root; a successor reached by
        // several edges has to be counted down once per edge.
        if (--succ.pendingPreds == 0) {
            pDag->roots[pDag->rootCount] = pEdge->toNode;
            const int status = scmAddOneToDagSet_exc(pDag, SCM_DAG_POOL_ROOTS);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
            if (together) {
                scmSwapToFirstRootInDag_exc(pDag, pEdge->toNode);
            }
        }
        // Updated for every edge, also while other predecessors are pending, so the latest one
        // decides. An instruction issued at cycle 10 with repeatNo 2 ends at 13; over an edge of
        // latency 6 the successor is ready at 19 at the earliest.
        succ.readyCycle = std::max({succ.readyCycle, issued.readyCycle, run.cycle + pEdge->latency});
    }
    if (newLastSample) {
        weighLastSample(pDag);
    }
    return SCM_STATUS_SUCCESS;
}

// One cycle: the lowest numbered root free of latency, or what selection makes of the
// candidates, issues; else the cycle stalls. 0, 0x80000002, or 0x80000003 once the stalls
// in a row reach the bound.
int scheduleCycle(BlockRun& run) {
    DAG_tag* pDag = run.pDag;
    bool lowestReady = false;
    int status = collectCandidates(pDag, run.cycle, &lowestReady);
    uint32_t node = SCM_NONE;
    uint32_t position = SCM_NONE;
    // Selection runs only when the lowest root is ready; otherwise it is skipped and the open
    // group and check flags stay as they are.
    const bool chosen = status == SCM_STATUS_SUCCESS && lowestReady &&
                        scmSelectInstToSchedule_exc(pDag, run.block, &node, &position,
                                                    &run.pInfo->programInfo->schedulerOptions, run.cycle,
                                                    &run.set) != 0;
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    if (chosen) {
        status = issueNode(run, node);
        return status == SCM_STATUS_SUCCESS ? keepCandidates(pDag, node) : status;
    }
    status = keepCandidates(pDag, SCM_NONE);
    // Issuing sets the counter to -1, so the first stall makes it 0 and the second 1. The bound is
    // therefore met at stall nodeCount + SCM_STALL_SLACK + 1, which ends a block that makes no
    // more progress.
    pDag->stallRun = pDag->stallRun < 0 ? 0 : pDag->stallRun + 1;
    ++run.cycle;
    if (status == SCM_STATUS_SUCCESS && static_cast<uint32_t>(pDag->stallRun) >= pDag->nodeCount + SCM_STALL_SLACK) {
        return SCM_STATUS_INVALID;
    }
    return status;
}

// Reachability, the combinations and the delays of the block's DAG, the block emptied.
int prepareBlock(BlockRun& run, uint32_t routine) {
    DAG_tag* pDag = run.pDag;
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        pDag->nodes[n].readyCycle = 0;
        // Saved before any step that can fail, since the caller restores from this array on every
        // error. Node numbers have to follow the block's order for the restored list to be right.
        run.ppOrder[n] = instOf(pDag, n);
    }
    int status = scmDagComputeNodeTransitive_exc(routine, run.block, pDag);
    if (status == SCM_STATUS_SUCCESS) {
        status = scmInitCombine_exc(run.pInfo, routine, run.block, pDag, &run.set);
    }
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    scmDagComputeMaxDelays_exc(pDag);
    // With both ends null, the first issued instruction starts a new list; the old links are
    // overwritten as instructions are appended.
    run.pBlock->firstMir = run.pBlock->lastMir = nullptr;
    pDag->stallRun = -1;
    pDag->groupOpen = 0;
    pDag->groupNextInst = nullptr;
    run.cycle = 0;
    return SCM_STATUS_SUCCESS;
}

// The input slots the shader uses.
uint32_t usedInputs(SCM_SHADER_INFO_EXC* pInfo) {
    uint32_t count = 0;
    // The slot is passed by address so that the call can move it to the used slot it finds; the
    // increment then steps past that one.
    for (uint32_t slot = 0; slot < SCM_IO_SLOTS && scmGetNextIoUsed_exc(&pInfo->inputMap, &slot) != 0; ++slot) {
        ++count;
    }
    return count;
}

// The options the DAG builder reads: under a high CRF estimate, inputs read first when the
// shader uses many, last when it uses few; the pressure mode of the DR census.
void setSchedulerOptions(SCM_SHADER_INFO_EXC* pInfo) {
    SCHEDULER_OPTIONS_EXC& options = pInfo->programInfo->schedulerOptions;
    // Cleared first, so an estimate of 63 or less leaves all options at zero, with no trace of the
    // routine scheduled before.
    options = {};
    if (pInfo->programInfo->crfEstimate <= kCrfEstimateHigh) {
        return;
    }
    const uint32_t inputs = usedInputs(pInfo);
    // 8 or more inputs give 1, 3 to 7 give 0, and 0 to 2 give 2.
    options.inputPriority = inputs > 7 ? 1 : (inputs >= 3 ? 0 : 2);
    options.pressureMode = kHighPressure;
}

// Every branch of the routine that names a target block goes to that block's first
// instruction, which scheduling may have changed.
void retargetBranches(ROUTINE_EXC& routine) {
    for (uint32_t b = SCM_BLOCK_FIRST_REAL; b < routine.blockSlots && routine.blocks[b].valid; ++b) {
        const BASIC_BLOCK& block = routine.blocks[b];
        if (block.removed || block.firstMir == nullptr) {
            continue;
        }
        scmForEachInRange(block.firstMir, block.lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
            const uint32_t target = pInst->targetBlock;
            // Left alone are instructions without a target block or without a branch target
            // already set, and calls and returns, whose target is not to be taken from the block
            // number.
            if (target == SCM_NONE || target >= routine.blockSlots || pInst->branchTarget == nullptr ||
                scmIsCallOrReturnFlow(pInst->flowKind)) {
                return;
            }
            MIR_INST_EXC* pFirst = routine.blocks[target].firstMir;
            // A target block without instructions keeps the old branch target, as there is no
            // first instruction to point to.
            if (pFirst != nullptr && pFirst != pInst->branchTarget) {
                pInst->branchTarget = pFirst;
            }
        });
    }
}

}  // namespace

int scmScheduleBasicBlock_exc(uint32_t routine, uint32_t block, DAG_tag* pDag) {
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    ROUTINE_EXC& r = pInfo->programInfo->routines[routine];
    BASIC_BLOCK& b = r.blocks[block];
    // With fewer than two instructions there is nothing to reorder, and the code below can rely on
    // a non-empty block.
    if (pDag->nodeCount == 0 || b.firstMir == nullptr || b.firstMir == b.lastMir) {
        return SCM_STATUS_SUCCESS;
    }
    // The neighbours are read now because prepareBlock empties the block's ends. The combination
    // set starts zeroed, so it is in a defined state at the cleanup even if preparing fails before
    // filling it.
    BlockRun run{pInfo, &r, &b, block, pDag, b.firstMir->prevInst, b.lastMir->nextInst,
                 nullptr, pDag->nodeCount, {}, 0, 0};
    uint32_t capacity = 0;
    if (!scmAllocateDagArray(pInfo->compilerInfo, run.ppOrder, capacity, run.count)) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    int status = prepareBlock(run, routine);
    // Each pass either issues a node or counts a stall, and the stall bound ends the loop when
    // roots remain that cannot issue.
    while (status == SCM_STATUS_SUCCESS && pDag->rootCount != 0) {
        status = scheduleCycle(run);
    }
    if (status == SCM_STATUS_SUCCESS && run.issued != run.count) {
        status = SCM_STATUS_INVALID;  // nodes that never became roots: a cycle through a combination
    }
    if (status != SCM_STATUS_SUCCESS) {
        // Some instructions may already sit in the new list and others not, so the whole chain is
        // rebuilt from the saved array before it is joined to its neighbours.
        restoreOrder(run);
    }
    relinkBlock(run);
    scmDestroyCombineSet_exc(pInfo, &run.set);
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, run.ppOrder);
    return status;
}

int scmScheduleInsts_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    int status = scmAllocateDag_exc(pInfo);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    DAG_tag* pDag = scmProgramDag(pInfo);
    pDag->shaderInfo = pInfo;
    pDag->groupOpen = 0;
    pDag->lastSampleNode = SCM_NONE;
    setSchedulerOptions(pInfo);
    ROUTINE_EXC& r = pInfo->programInfo->routines[routine];
    SCM_COMPILERINFO_EXC* pCompiler = pInfo->compilerInfo;
    // Blocks are taken up to the first invalid slot or the first error; the per-block cleanup
    // still runs for the block that failed.
    for (uint32_t b = SCM_BLOCK_FIRST_REAL; status == SCM_STATUS_SUCCESS && b < r.blockSlots && r.blocks[b].valid; ++b) {
        if (r.blocks[b].removed) {
            continue;
        }
        // The DAG object is reused, and building comes first because scheduling relies on the
        // nodes, roots and census counters of this very block.
        status = scmBuildDag_exc(routine, b, pDag);
        if (status == SCM_STATUS_SUCCESS && r.blocks[b].firstMir != nullptr) {
            status = scmScheduleBasicBlock_exc(routine, b, pDag);
        }
        for (void* p : {static_cast<void*>(pDag->passPlainNodes), static_cast<void*>(pDag->passWaitingNodes),
                        static_cast<void*>(pDag->reachMatrix)}) {
            scmFreeCompilerMemory_exc(pCompiler, p);
        }
        pDag->passPlainNodes = pDag->passWaitingNodes = nullptr;
        // Has to be cleared after freeing: scmDagComputeNodeTransitive_exc frees whatever matrix
        // it finds here, and an old pointer would be freed twice.
        pDag->reachMatrix = nullptr;
    }
    scmDeallocateDag_exc(pDag);
    // Done after the loop, as a branch may name a block scheduled later than its own, whose first
    // instruction is not settled until then.
    if (status == SCM_STATUS_SUCCESS) {
        retargetBranches(r);
    }
    return status;
}
