#include "compiler/backend/list_scheduler.h"

#include <algorithm>
#include <utility>

#include "compiler/backend/list_combiner.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"

namespace {

constexpr uint32_t kFlowBit = 0x2000000;
constexpr uint32_t kSampleBit = 0x200000;
constexpr uint32_t kNoCensus = SCM_SCHED_FLAG_NO_CENSUS | SCM_SCHED_FLAG_NO_CENSUS_2;
constexpr uint32_t kHighPressure = 3;

uint32_t opcodeOf(const MIR_INST_EXC* pInst) { return pInst->opcodeWord & 0xFFFF; }
MIR_INST_EXC* instOf(const DAG_tag* pDag, uint32_t node) { return pDag->nodes[node].insts[0]; }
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
    const uint32_t end = std::min(pass, pDag->drPassCount + 1);
    return std::any_of(pCensus, pCensus + end, [](int32_t count) { return count != 0; });
}

// Counts a plain instruction in its DR pass once it no longer feeds a check: under high
// pressure the builder left exactly such instructions out of the census.
void recountPlain(DAG_tag* pDag, MIR_INST_EXC* pInst) {
    if (pDag->shaderInfo->programInfo->schedulerOptions.pressureMode != kHighPressure ||
        pDag->passPlainNodes == nullptr || outOfCensus(pInst) || isLongLatency(pInst) || waitsForCheck(pInst)) {
        return;
    }
    const uint32_t pass = drPassOf(pInst);
    if (pass != 0 && pass <= pDag->drPassCount) {
        ++pDag->passPlainNodes[pass];
    }
}

// The instruction takes the resolved check state of a successor in its DR pass.
void takeCheckState(DAG_tag* pDag, MIR_INST_EXC* pInst, MIR_INST_EXC* pSucc) {
    const uint32_t succState = checkStateOf(pSucc);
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
    if (n.succEdges == nullptr || waitsForCheck(pInst)) {
        return isFlow(pInst) || outOfCensus(pInst) ? 0 : 1;
    }
    uint32_t longest = 0;
    for (const DAG_EDGE_EXC_tag* pEdge = n.succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
        longest = std::max(longest, pDag->nodes[pEdge->toNode].maxDelay);
        if (updateChecks) {
            takeCheckState(pDag, pInst, instOf(pDag, pEdge->toNode));
        }
    }
    uint32_t delay = longest + SCM_DELAY_STEP;
    if ((pInst->opcodeWord & kSampleBit) != 0) {
        delay += SCM_DELAY_SAMPLE;
    }
    if (opcodeOf(pInst) >= 0x1805 && opcodeOf(pInst) <= 0x1807) {
        delay += SCM_DELAY_EMIT;
    }
    return delay;
}

// The live combination of an instruction, or null.
COMBINE_EXC* liveCombination(const COMBINE_SET_EXC* pSet, const MIR_INST_EXC* pInst) {
    const uint32_t index = pInst->sched[SCM_SCHED_COMBINE_INDEX];
    if (pSet == nullptr || index >= pSet->combosUsed || pSet->combos[index].free != 0) {
        return nullptr;
    }
    return &pSet->combos[index];
}

// The member after the instruction in its combination, or null.
MIR_INST_EXC* nextMember(const COMBINE_SET_EXC* pSet, const MIR_INST_EXC* pInst) {
    const COMBINE_EXC* pCombine = liveCombination(pSet, pInst);
    if (pCombine == nullptr) {
        return nullptr;
    }
    const uint32_t count = std::min(pCombine->count, 4u);
    for (uint32_t m = 0; m + 1 < count; ++m) {
        if (pCombine->insts[m] == pInst) {
            return pCombine->insts[m + 1];
        }
    }
    return nullptr;
}

// The position among the candidates of the node that holds the instruction, or SCM_NONE.
uint32_t candidateHolding(const DAG_tag* pDag, const MIR_INST_EXC* pInst) {
    for (uint32_t i = 0; pInst != nullptr && i < pDag->noStallRootCount; ++i) {
        if (instOf(pDag, pDag->noStallRoots[i]) == pInst) {
            return i;
        }
    }
    return SCM_NONE;
}

bool eligible(DAG_tag* pDag, uint32_t node, COMBINE_SET_EXC* pSet, uint32_t cycle) {
    MIR_INST_EXC* pInst = instOf(pDag, node);
    if (outOfCensus(pInst) && (pDag->noStallRootCount != 1 || pDag->rootCount != 1)) {
        return false;
    }
    return liveCombination(pSet, pInst) == nullptr || scmCheckComboReadyForSchedule_exc(pDag, node, pSet, cycle) != 0;
}

// Nothing may issue while every root waits: the first candidate that feeds a check, and
// the members of its combination after it, stop feeding it.
void releaseACheckFeeder(DAG_tag* pDag, COMBINE_SET_EXC* pSet) {
    for (uint32_t i = 0; i < pDag->noStallRootCount; ++i) {
        MIR_INST_EXC* pInst = instOf(pDag, pDag->noStallRoots[i]);
        if ((schedFlagsOf(pInst) & SCM_SCHED_FLAG_FEEDS_CHECK) == 0) {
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
        const uint32_t position = candidateHolding(pDag, pDag->groupNextInst);
        if (position != SCM_NONE) {
            *pNode = pDag->noStallRoots[position];
            *pPosition = position;
            pDag->groupNextInst = nextMember(pSet, pDag->groupNextInst);
            pDag->groupOpen = pDag->groupNextInst != nullptr ? 1 : 0;
            return 1;
        }
        pDag->groupOpen = 0;  // its next member cannot issue now: the group ends here
        pDag->groupNextInst = nullptr;
    }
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
        if (count == pDag->rootCount) {
            releaseACheckFeeder(pDag, pSet);
        }
        return 0;
    }
    const COMBINE_EXC* pCombine = liveCombination(pSet, instOf(pDag, best));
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

int scmSwapToFirstRootInDag_exc(DAG_tag* pDag, uint32_t node) {
    if (pDag->rootCount < 2 || pDag->roots[0] == node) {
        return 0;
    }
    std::swap(pDag->roots[0], pDag->roots[pDag->rootCount - 1]);
    return 1;
}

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

int scmDagComputeNodeTransitive_exc(uint32_t, uint32_t, DAG_tag* pDag) {
    const int status = scmDagPostOrderTraversal_exc(pDag);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    SCM_COMPILERINFO_EXC* pCompiler = pDag->shaderInfo->compilerInfo;
    scmFreeCompilerMemory_exc(pCompiler, pDag->reachMatrix);
    pDag->reachMatrix = nullptr;
    const uint32_t words = (pDag->nodeCount + 31) / 32;
    uint32_t capacity = 0;
    if (!scmAllocateDagArray(pCompiler, pDag->reachMatrix, capacity, std::max(2 * pDag->nodeCount * words, 1u))) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pDag->reachWords = words;
    for (uint32_t a = 0; a < pDag->nodeCount; ++a) {
        pDag->nodes[a].reach = pDag->reachMatrix + 2 * a * words;
        pDag->nodes[a].reachAgain = pDag->nodes[a].reach + words;
    }
    for (uint32_t i = 0; i < pDag->postOrderCount; ++i) {
        const uint32_t a = pDag->nodes[i].postOrderNode;
        DAG_NODE_EXC_tag& n = pDag->nodes[a];
        n.reach[a / 32] |= 1u << (a % 32);
        for (const DAG_EDGE_EXC_tag* pEdge = n.succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
            const DAG_NODE_EXC_tag& s = pDag->nodes[pEdge->toNode];
            for (uint32_t w = 0; w < words; ++w) {
                n.reachAgain[w] |= (s.reach[w] & n.reach[w]) | s.reachAgain[w];
                n.reach[w] |= s.reach[w];
            }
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
        const uint32_t node = pDag->nodes[i].postOrderNode;
        pDag->nodes[node].maxDelay = nodeMaxDelay(pDag, node, true);
    }
}

int scmAssociatedDependencyInstNotInCurrentDRPass_exc(SCM_SHADER_INFO_EXC*, DAG_tag* pDag, MIR_INST_EXC* pInst,
                                                      uint32_t node) {
    if ((schedFlagsOf(pInst) & SCM_SCHED_FLAG_FEEDS_CHECK) == 0 || node >= pDag->nodeCount) {
        return 0;
    }
    const int32_t consumer = pDag->nodes[node].checkConsumer;
    if (consumer < 0 || static_cast<uint32_t>(consumer) >= pDag->nodeCount) {
        return 0;
    }
    MIR_INST_EXC* pConsumer = instOf(pDag, static_cast<uint32_t>(consumer));
    if (pConsumer == nullptr || waitsForCheck(pConsumer) || drPassOf(pConsumer) == 0) {
        return 0;
    }
    return anyBelow(pDag, pDag->passWaitingNodes, drPassOf(pConsumer)) ? 1 : 0;
}

int scmDifferentSampleNodeToSchedule_exc(SCM_SHADER_INFO_EXC*, DAG_tag* pDag, uint32_t node, uint32_t,
                                         uint32_t delay) {
    const bool other = static_cast<uint32_t>(pDag->nodes[node].checkConsumer) != pDag->lastSampleNode;
    return other && delay > SCM_DELAY_LAST_SAMPLE - 1 ? 1 : 0;
}

int scmCheckDependencyInstButPreviousDRPass_exc(SCM_SHADER_INFO_EXC*, DAG_tag* pDag, MIR_INST_EXC* pInst) {
    if (!waitsForCheck(pInst)) {
        return 0;
    }
    const uint32_t pass = isLongLatency(pInst) && drPassOf(pInst) != 0 ? drPassOf(pInst) - 1 : drPassOf(pInst);
    return anyBelow(pDag, pDag->passPlainNodes, pass) ? 1 : 0;
}

int scmDependencyInstButCheckDepInPreviousDRPass_exc(SCM_SHADER_INFO_EXC*, DAG_tag* pDag, MIR_INST_EXC* pInst) {
    if (!isLongLatency(pInst) || waitsForCheck(pInst)) {
        return 0;
    }
    return anyBelow(pDag, pDag->passWaitingNodes, drPassOf(pInst)) ? 1 : 0;
}
