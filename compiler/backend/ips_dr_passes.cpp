// DR passes of the integrated prepass scheduler: the passes in which long-latency results
// become usable, and the registers that stay live across the pass boundaries.
#include "compiler/backend/ips_dr_passes.h"

#include <algorithm>
#include <utility>

#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/scratch_memory.h"
#include "platform/OS/Linux/os_utility_icd.h"

// Whether the instruction's result arrives late: every sample (SAMP_EX too), the memory
// loads and global reductions, ITML. Only the DR-out values and the debug dump ask it, so it
// stays inside this file. 1 or 0.
static int scmIsChk_exc(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = pInst->opcodeWord & 0xFFFF;
    const bool load = opcode == 0x1810 || opcode == 0x1811 || opcode == 0x1814 || opcode == 0x1815 ||
                      opcode == 0x1818 || opcode == 0x1819;
    const bool reduction = opcode >= 0x1880 && opcode <= 0x18B0;
    return (pInst->opcodeWord & EU_ATTR_SAMPLE) != 0 || load || reduction || pInst->opcodeWord == EU_ITML ? 1 : 0;
}

namespace {

// The CRF channels the node's instructions write (repeatNo + 1 for each general destination).
uint32_t writtenChannels(const DAG_NODE_EXC_tag& node) {
    uint32_t channels = 0;
    for (uint32_t i = 0; i < node.instCount; ++i) {
        const MIR_INST_EXC* pInst = node.insts[i];
        if ((pInst->opcodeWord & EU_ATTR_DST) != 0 && pInst->dst.regKind == SCM_KIND_GENERAL) {
            channels += pInst->repeatNo + 1;
        }
    }
    return channels;
}

// Adds the node's live channels to drOut of every pass from its own to the one before the
// latest pass of a reader that is no check. `scratch` holds drPassCount entries.
void addNodeDrOut(DAG_tag* pDag, const DAG_NODE_EXC_tag& node, uint32_t* pScratch) {
    const uint32_t channels = writtenChannels(node);
    if (channels == 0 || node.succEdges == nullptr) {
        return;
    }
    const uint32_t passCount = pDag->drPassCount;
    std::fill(pScratch, pScratch + passCount, 0u);
    const uint32_t first = node.insts[0]->sched[SCM_SCHED_DR_PASS];
    uint32_t latest = 0;
    for (const DAG_EDGE_EXC_tag* pEdge = node.succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
        scmForEachEdgeConflict(pDag, pEdge, [&](const DAG_EDGE_CONFLICT& conflict) {
            const uint32_t kind = conflict.kind;
            const MIR_INST_EXC* pConsumer = pDag->nodes[conflict.toNode].insts[conflict.toSlot];
            const uint32_t pass = pConsumer->sched[SCM_SCHED_DR_PASS];
            // Readers of a pass no later than one already counted are passed over.
            if (kind != SCM_CONFLICT_RAW || pass <= latest || scmIsChk_exc(pConsumer) != 0) {
                return;
            }
            latest = pass;
            const uint32_t live = std::min(pConsumer->repeatNo + 1, channels);
            for (uint32_t j = first; j < pass && j < passCount; ++j) {
                pScratch[j] = std::max(pScratch[j], live);
            }
        });
    }
    if (latest == 0) {
        return;
    }
    const uint32_t end = std::min(latest, passCount);
    for (uint32_t j = end - 1; j-- > 0;) {
        pScratch[j] = std::max(pScratch[j], pScratch[j + 1]);
    }
    for (uint32_t j = first; j < end; ++j) {
        pDag->drOut[j] += pScratch[j];
    }
}

}  // namespace

int scmCalcDROut_exc(DAG_tag* pDag, SCM_SHADER_INFO_EXC* pInfo) {
    SCM_COMPILERINFO_EXC* pCompiler = pInfo->compilerInfo;
    scmFreeCompilerMemory_exc(pCompiler, pDag->drOut);
    pDag->drOut = nullptr;
    pDag->drOutCount = 0;
    if (pDag->drPassCount == 0) {
        return SCM_STATUS_SUCCESS;
    }
    uint32_t capacity = 0;
    uint32_t* pScratch = nullptr;
    if (!scmAllocateDagArray(pCompiler, pDag->drOut, capacity, pDag->drPassCount)) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    if (!scmAllocateDagArray(pCompiler, pScratch, capacity, pDag->drPassCount)) {
        scmFreeCompilerMemory_exc(pCompiler, pDag->drOut);
        pDag->drOut = nullptr;
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pDag->drOutCount = pDag->drPassCount;
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        const DAG_NODE_EXC_tag& node = pDag->nodes[n];
        if (node.instCount != 0 && scmIsChk_exc(node.insts[0]) == 0) {
            addNodeDrOut(pDag, node, pScratch);
        }
    }
    scmFreeCompilerMemory_exc(pCompiler, pScratch);
    return SCM_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// Levelling, path summaries, check consumers, per-pass counts and the check chain.

namespace {

bool isCheck(const MIR_INST_EXC* pInst) { return scmCausesDependency(pInst->opcodeWord); }
bool waits(const MIR_INST_EXC* pInst) { return scmMirFlag(pInst, SCM_MIRF_CHECK_READ); }
uint32_t& drPassOf(MIR_INST_EXC* pInst) { return pInst->sched[SCM_SCHED_DR_PASS]; }
uint32_t& waitCountOf(MIR_INST_EXC* pInst) { return pInst->sched[SCM_SCHED_WAIT_COUNT]; }
uint32_t& consumerCountOf(MIR_INST_EXC* pInst) { return pInst->sched[SCM_SCHED_CONSUMER_COUNT]; }

bool holdsCheck(const DAG_NODE_EXC_tag& node) {
    return (node.drFlags & SCM_NODE_DR_HOLDS_CHECK) != 0 || (node.instCount != 0 && isCheck(node.insts[0]));
}
bool nodeWaits(const DAG_NODE_EXC_tag& node) { return (node.drFlags & SCM_NODE_DR_WAITS) != 0; }
bool scheduled(const DAG_NODE_EXC_tag& node) { return (node.state & SCM_DAG_NODE_SCHEDULED) != 0; }

uint32_t issuePass(const DAG_NODE_EXC_tag& node) { return scmNodeIssuePass(node); }

// The pass in which the instruction of the node issues, told by the instruction.
uint32_t issuePassBy(const DAG_NODE_EXC_tag& node, const MIR_INST_EXC* pInst) {
    return (isCheck(pInst) || (node.drFlags & SCM_NODE_DR_HOLDS_CHECK) != 0) && node.drPassOut != 0
               ? node.drPassOut - 1
               : node.drPassOut;
}

BASIC_BLOCK* blockOf(DAG_tag* pDag, uint32_t node) {
    const MIR_INST_EXC* pInst = pDag->nodes[node].insts[0];
    return pInst == nullptr ? nullptr : scmBlockAt(scmRoutineAt(pDag->shaderInfo, pInst->routineNo), pInst->blockNo);
}

// The edge's rule: the consumer s of node to issues no earlier than the producer q's result
// (or, when s waits, the producer node's whole pass) is there. True when node to moved;
// *pPassMax takes its new drPassOut.
bool levelEdge(DAG_tag* pDag, uint32_t from, uint32_t fromSlot, uint32_t to, uint32_t toSlot, uint32_t* pPassMax) {
    const DAG_NODE_EXC_tag& producer = pDag->nodes[from];
    DAG_NODE_EXC_tag& consumer = pDag->nodes[to];
    const MIR_INST_EXC* pProducer = producer.insts[fromSlot];
    MIR_INST_EXC* pConsumer = consumer.insts[toSlot];
    if (pProducer == nullptr || pConsumer == nullptr) {
        return false;
    }
    uint32_t needed = producer.drPassOut;
    if (!waits(pConsumer) && !nodeWaits(consumer) && (isCheck(pProducer) || holdsCheck(producer)) && needed != 0) {
        needed -= 1;
    }
    if (issuePassBy(consumer, pConsumer) >= needed) {
        return false;
    }
    drPassOf(pConsumer) = needed + (isCheck(pConsumer) ? 1 : 0);
    uint32_t passOut = 0;
    scmUpdateWholeNodeInfoIPS_exc(pDag, to, 1, 0, &passOut);
    *pPassMax = std::max(*pPassMax, passOut);
    return true;
}

// A zeroed array of `count` items from the DAG's compiler memory, null when there is none.
template <typename T>
T* allocateItems(DAG_tag* pDag, uint32_t count) {
    T* pArray = nullptr;
    uint32_t capacity = 0;
    return scmAllocateDagArray(pDag->shaderInfo->compilerInfo, pArray, capacity, count != 0 ? count : 1) ? pArray
                                                                                                      : nullptr;
}

void freeItems(DAG_tag* pDag, void* pArray) { scmFreeCompilerMemory_exc(pDag->shaderInfo->compilerInfo, pArray); }

// One node's path summary from its successors' (they come first in post order). With
// feedsChecks the node also learns whether it feeds a check.
void summarisePath(DAG_tag* pDag, uint32_t node, bool feedsChecks) {
    DAG_NODE_EXC_tag& n = pDag->nodes[node];
    const bool check = holdsCheck(n);
    const uint8_t pathBit = SCM_NODE_DR_PATH_ENDS_IN_CHECK;
    if (n.succEdges == nullptr) {
        n.checkDepth = check ? 1 : 0;
        n.drFlags = static_cast<uint8_t>(check ? n.drFlags | pathBit : n.drFlags & ~pathBit);
        n.maxDRPassInPath = static_cast<int32_t>(n.drPassOut);
        return;
    }
    uint32_t minUsed = SCM_NONE;
    uint32_t maxInPath = 0;
    bool pathFromSuccessor = false;
    bool anySuccessor = false;
    uint32_t depth = 0;
    bool feeds = false;
    for (const DAG_EDGE_EXC_tag* pEdge = n.succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
        const DAG_NODE_EXC_tag& succ = pDag->nodes[pEdge->toNode];
        const MIR_INST_EXC* pConsumer = succ.insts[pEdge->toSlot];
        const uint32_t used = pConsumer != nullptr ? issuePassBy(succ, pConsumer) : issuePass(succ);
        const uint32_t succMin = static_cast<uint32_t>(succ.minUsedDRPass);
        minUsed = std::min(minUsed, succMin != SCM_NONE ? std::max(used, succMin) : used);
        // The first successor with the largest pass tells whether that path ends in a check.
        if (!anySuccessor || static_cast<uint32_t>(succ.maxDRPassInPath) > maxInPath) {
            maxInPath = static_cast<uint32_t>(succ.maxDRPassInPath);
            pathFromSuccessor = (succ.drFlags & pathBit) != 0;
            anySuccessor = true;
        }
        depth = std::max(depth, succ.checkDepth);
        if (feedsChecks) {
            feeds = feeds || (succ.drFlags & SCM_NODE_DR_FEEDS_CHECK) != 0;
            scmForEachEdgeConflict(pDag, pEdge, [&](const DAG_EDGE_CONFLICT& conflict) {
                const MIR_INST_EXC* pTo = pDag->nodes[conflict.toNode].insts[conflict.toSlot];
                feeds = feeds || (conflict.kind == SCM_CONFLICT_RAW && conflict.regType == CONFLICT_REG_CRF &&
                                  pTo != nullptr && isCheck(pTo));
            });
        }
    }
    n.minUsedDRPass = static_cast<int32_t>(minUsed);
    bool pathEndsInCheck = pathFromSuccessor;
    if (maxInPath < n.drPassOut) {
        n.maxDRPassInPath = static_cast<int32_t>(n.drPassOut);
        pathEndsInCheck = check;
    } else {
        n.maxDRPassInPath = static_cast<int32_t>(maxInPath);
        pathEndsInCheck = (maxInPath == n.drPassOut && check) || pathFromSuccessor;
    }
    n.drFlags = static_cast<uint8_t>(pathEndsInCheck ? n.drFlags | pathBit : n.drFlags & ~pathBit);
    n.checkDepth = depth + (check ? 1 : 0);
    if (feeds) {
        n.drFlags |= SCM_NODE_DR_FEEDS_CHECK;
    }
}

void summariseAllPaths(DAG_tag* pDag, bool feedsChecks) {
    for (uint32_t i = 0; i < pDag->postOrderCount; ++i) {
        summarisePath(pDag, pDag->nodes[i].postOrderNode, feedsChecks);
    }
}

// Calls visit(producer, consumer node, consumer slot) for every conflict of the node's
// outgoing edges through which a waiting consumer waits for a check of the node.
template <typename F>
void forEachCheckWait(DAG_tag* pDag, uint32_t node, F visit) {
    for (const DAG_EDGE_EXC_tag* pEdge = pDag->nodes[node].succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
        scmForEachEdgeConflict(pDag, pEdge, [&](const DAG_EDGE_CONFLICT& conflict) {
            MIR_INST_EXC* pProducer = pDag->nodes[conflict.fromNode].insts[conflict.fromSlot];
            MIR_INST_EXC* pConsumer = pDag->nodes[conflict.toNode].insts[conflict.toSlot];
            if (pProducer == nullptr || pConsumer == nullptr || !waits(pConsumer) || !isCheck(pProducer) ||
                conflict.regType != CONFLICT_REG_CRF) {
                return;
            }
            const bool waited = pConsumer->schedHead[SCM_SCHED_HEAD_WAITED_CHECK] == pProducer->poolIndex;
            if (conflict.kind == SCM_CONFLICT_RAW || (conflict.kind == SCM_CONFLICT_WAW && waited)) {
                visit(pProducer, conflict.toNode, conflict.toSlot);
            }
        });
    }
}

// The consumer lists of the node's checks: counted, sized, then filled.
int listCheckConsumers(DAG_tag* pDag, uint32_t node) {
    forEachCheckWait(pDag, node, [&](MIR_INST_EXC* pProducer, uint32_t toNode, uint32_t toSlot) {
        ++consumerCountOf(pProducer);
        ++waitCountOf(pDag->nodes[toNode].insts[toSlot]);
    });
    DAG_NODE_EXC_tag& n = pDag->nodes[node];
    for (uint32_t i = 0; i < n.instCount; ++i) {
        MIR_INST_EXC* pInst = n.insts[i];
        if (consumerCountOf(pInst) == 0) {
            continue;
        }
        pInst->consumers = allocateItems<NODE_INST_INDEX_tag>(pDag, consumerCountOf(pInst));
        if (pInst->consumers == nullptr) {
            consumerCountOf(pInst) = 0;
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        consumerCountOf(pInst) = 0;
    }
    forEachCheckWait(pDag, node, [&](MIR_INST_EXC* pProducer, uint32_t toNode, uint32_t toSlot) {
        pProducer->consumers[consumerCountOf(pProducer)++] = {toNode, toSlot};
    });
    return SCM_STATUS_SUCCESS;
}

// A count array of drPassCount + 1 entries.
int32_t* allocateCounts(DAG_tag* pDag) { return allocateItems<int32_t>(pDag, pDag->drPassCount + 1); }

void freeCounts(DAG_tag* pDag) {
    for (int32_t** ppCounts : {&pDag->passPlainNodes, &pDag->passWaitingNodes, &pDag->passCheckNodes}) {
        freeItems(pDag, *ppCounts);
        *ppCounts = nullptr;
    }
}

// Adds delta to the node's counts at its issue pass.
void countNode(DAG_tag* pDag, uint32_t node, int32_t delta) {
    const DAG_NODE_EXC_tag& n = pDag->nodes[node];
    if (pDag->passPlainNodes == nullptr) {
        return;
    }
    const uint32_t pass = issuePass(n);
    (nodeWaits(n) ? pDag->passWaitingNodes : pDag->passPlainNodes)[pass] += delta;
    if (holdsCheck(n)) {
        pDag->passCheckNodes[pass] += delta;
    }
}

void clearVisited(DAG_tag* pDag) {
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        pDag->nodes[n].state &= static_cast<uint8_t>(~SCM_DAG_NODE_VISITED);
    }
}

// The instructions of the block that wait for checks issued before it, newest first, as the
// consumers of a carrier record that starts the check chain.
int collectIncomingChecks(DAG_tag* pDag, BASIC_BLOCK* pBlock) {
    freeItems(pDag, pDag->incomingChecks != nullptr ? pDag->incomingChecks->consumers : nullptr);
    freeItems(pDag, pDag->incomingChecks);
    pDag->incomingChecks = nullptr;
    pDag->checkChain = nullptr;
    uint32_t count = 0;
    auto outside = [](const MIR_INST_EXC* pInst) {
        return waits(pInst) && (pInst->schedMore[SCM_SCHED_FLAGS] & SCM_SCHED_FLAG_CHECK_OUTSIDE) != 0;
    };
    scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst,
                      [&](MIR_INST_EXC* pInst) { count += outside(pInst) ? 1 : 0; });
    if (count == 0) {
        return SCM_STATUS_SUCCESS;
    }
    MIR_INST_EXC* pCarrier = allocateItems<MIR_INST_EXC>(pDag, 1);
    NODE_INST_INDEX_tag* pConsumers = allocateItems<NODE_INST_INDEX_tag>(pDag, count);
    if (pCarrier == nullptr || pConsumers == nullptr) {
        freeItems(pDag, pCarrier);
        freeItems(pDag, pConsumers);
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    uint32_t left = count;
    scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
        if (outside(pInst)) {
            pConsumers[--left] = {pInst->sched[SCM_SCHED_DAG_NODE_NO], pInst->sched[SCM_SCHED_DAG_NODE_SLOT]};
            // Added to what the block's own checks made: a reader may wait for both.
            ++waitCountOf(pInst);
        }
    });
    pCarrier->consumers = pConsumers;
    consumerCountOf(pCarrier) = count;
    pCarrier->sched[SCM_SCHED_CHECK_LINK] = SCM_NONE;
    pDag->incomingChecks = pCarrier;
    pDag->checkChain = pCarrier;
    return SCM_STATUS_SUCCESS;
}

// A consumer of an outstanding check stops (or starts again) waiting: its node is
// summarised again and, when its node's class changes, the node moves between the counts.
// The node being scheduled, or one already scheduled, is no longer counted and stays so.
void setWaiting(DAG_tag* pDag, uint32_t node, uint32_t slot, bool wait, uint32_t issuingNode) {
    DAG_NODE_EXC_tag& n = pDag->nodes[node];
    MIR_INST_EXC* pInst = n.insts[slot];
    const bool counted = node != issuingNode && !scheduled(n);
    if (counted) {
        countNode(pDag, node, -1);
    }
    scmSetMirFlag(pInst, SCM_MIRF_CHECK_READ, wait);
    scmUpdateWholeNodeInfoIPS_exc(pDag, node, 0, 1, nullptr);
    if (counted) {
        countNode(pDag, node, 1);
    }
}

// Walks the chain from its head: visit(check).
template <typename F>
void forEachChainedCheck(const DAG_tag* pDag, MIR_INST_EXC* pHead, F visit) {
    for (MIR_INST_EXC* pCheck = pHead; pCheck != nullptr;
         pCheck = scmCheckOfLink(pDag, pCheck->sched[SCM_SCHED_CHECK_LINK])) {
        visit(pCheck);
    }
}

void scheduleInstruction(DAG_tag* pDag, uint32_t node, MIR_INST_EXC* pInst) {
    if (waits(pInst) && pDag->checkChain != nullptr) {
        // The first waiting reader issued ends the wait for every outstanding check.
        forEachChainedCheck(pDag, pDag->checkChain, [&](MIR_INST_EXC* pCheck) {
            for (uint32_t i = 0; i < consumerCountOf(pCheck); ++i) {
                const NODE_INST_INDEX_tag consumer = pCheck->consumers[i];
                MIR_INST_EXC* pConsumer = pDag->nodes[consumer.node].insts[consumer.slot];
                if (pConsumer == pInst || pConsumer == nullptr) {
                    continue;
                }
                if (--waitCountOf(pConsumer) == 0) {
                    setWaiting(pDag, consumer.node, consumer.slot, false, node);
                }
            }
        });
        pInst->sched[SCM_SCHED_SAVED_CHECK_CHAIN] = scmLinkOfCheck(pDag, pDag->checkChain);
        pDag->checkChain = nullptr;
    }
    if (isCheck(pInst)) {
        pInst->sched[SCM_SCHED_CHECK_LINK] = scmLinkOfCheck(pDag, pDag->checkChain);
        pDag->checkChain = pInst;
    }
}

void unscheduleInstruction(DAG_tag* pDag, uint32_t node, MIR_INST_EXC* pInst) {
    if (isCheck(pInst) && pDag->checkChain == pInst) {
        pDag->checkChain = scmCheckOfLink(pDag, pInst->sched[SCM_SCHED_CHECK_LINK]);
        pInst->sched[SCM_SCHED_CHECK_LINK] = SCM_NONE;
    }
    MIR_INST_EXC* pSaved = scmCheckOfLink(pDag, pInst->sched[SCM_SCHED_SAVED_CHECK_CHAIN]);
    if (!waits(pInst) || pSaved == nullptr) {
        return;
    }
    pDag->checkChain = pSaved;
    pInst->sched[SCM_SCHED_SAVED_CHECK_CHAIN] = SCM_NONE;
    forEachChainedCheck(pDag, pSaved, [&](MIR_INST_EXC* pCheck) {
        for (uint32_t i = 0; i < consumerCountOf(pCheck); ++i) {
            const NODE_INST_INDEX_tag consumer = pCheck->consumers[i];
            MIR_INST_EXC* pConsumer = pDag->nodes[consumer.node].insts[consumer.slot];
            if (pConsumer == pInst || pConsumer == nullptr) {
                continue;
            }
            if (waitCountOf(pConsumer)++ == 0) {
                setWaiting(pDag, consumer.node, consumer.slot, true, node);
            }
        }
    });
}

}  // namespace

MIR_INST_EXC* scmCheckOfLink(const DAG_tag* pDag, uint32_t link) {
    if (link == SCM_NONE) {
        return nullptr;
    }
    if (link == SCM_CHECK_LINK_INCOMING) {
        return pDag->incomingChecks;
    }
    return static_cast<MIR_INST_EXC*>(scmGetElementFromIndex_exc(&pDag->shaderInfo->mirPool, link));
}

uint32_t scmLinkOfCheck(const DAG_tag* pDag, const MIR_INST_EXC* pCheck) {
    if (pCheck == nullptr) {
        return SCM_NONE;
    }
    return pCheck == pDag->incomingChecks ? SCM_CHECK_LINK_INCOMING : pCheck->poolIndex;
}

int scmUpdateDRPassRecursivelyIPS_exc(DAG_tag* pDag, uint32_t node, uint32_t* pPassMax) {
    // Nodes whose successors must be levelled, each on the stack at most once: a path of
    // the block can be as long as the block.
    uint32_t* pStack = allocateItems<uint32_t>(pDag, pDag->nodeCount);
    uint8_t* pOnStack = allocateItems<uint8_t>(pDag, pDag->nodeCount);
    if (pStack == nullptr || pOnStack == nullptr) {
        freeItems(pDag, pStack);
        freeItems(pDag, pOnStack);
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    uint32_t depth = 0;
    pStack[depth++] = node;
    pOnStack[node] = 1;
    while (depth != 0) {
        const uint32_t current = pStack[--depth];
        pOnStack[current] = 0;
        for (DAG_EDGE_EXC_tag* pEdge = pDag->nodes[current].succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
            if (levelEdge(pDag, current, pEdge->fromSlot, pEdge->toNode, pEdge->toSlot, pPassMax) &&
                pOnStack[pEdge->toNode] == 0) {
                pOnStack[pEdge->toNode] = 1;
                pStack[depth++] = pEdge->toNode;
            }
        }
    }
    freeItems(pDag, pStack);
    freeItems(pDag, pOnStack);
    return SCM_STATUS_SUCCESS;
}

int scmUpdateDRPassIPS_exc(DAG_tag* pDag, uint32_t from, uint32_t fromSlot, uint32_t to, uint32_t toSlot,
                           int* pChanged) {
    uint32_t passMax = pDag->drPassCount;
    const bool moved = levelEdge(pDag, from, fromSlot, to, toSlot, &passMax);
    if (moved) {
        const int status = scmUpdateDRPassRecursivelyIPS_exc(pDag, to, &passMax);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    pDag->drPassCount = passMax;
    if (BASIC_BLOCK* pBlock = blockOf(pDag, to); pBlock != nullptr) {
        pBlock->drPassCount = passMax;
    }
    if (pChanged != nullptr) {
        *pChanged = moved ? 1 : 0;
    }
    return moved ? 1 : 0;
}

void scmUpdateMinUsedDRPassAndMaxDRPassInPathIPS_exc(DAG_tag* pDag, uint32_t from, uint32_t, uint32_t, uint32_t,
                                                     int changed) {
    // Only the from node's successors changed: when its own summary stays, so do its
    // predecessors'. (Comparing the two nodes' depths and passes alone misses a from node
    // that holds a check, whose depth counts its own check on top of the to node's, the
    // path mark the new first successor decides on a tie, and a from node that had no
    // successor before.)
    if (changed == 0) {
        DAG_NODE_EXC_tag& source = pDag->nodes[from];
        const DAG_NODE_EXC_tag before = source;
        summarisePath(pDag, from, false);
        if (source.checkDepth == before.checkDepth && source.maxDRPassInPath == before.maxDRPassInPath &&
            source.minUsedDRPass == before.minUsedDRPass && source.drFlags == before.drFlags) {
            return;
        }
    }
    summariseAllPaths(pDag, false);
}

int scmDagComputeTexSamChkInfoIPS_exc(uint32_t, uint32_t, DAG_tag* pDag) {
    // Counts start afresh: a block built again must not count on from its last lists.
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        const DAG_NODE_EXC_tag& node = pDag->nodes[n];
        for (uint32_t i = 0; i < node.instCount; ++i) {
            freeItems(pDag, node.insts[i]->consumers);
            node.insts[i]->consumers = nullptr;
            consumerCountOf(node.insts[i]) = 0;
            waitCountOf(node.insts[i]) = 0;
        }
    }
    summariseAllPaths(pDag, true);
    for (uint32_t i = 0; i < pDag->postOrderCount; ++i) {
        const int status = listCheckConsumers(pDag, pDag->nodes[i].postOrderNode);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return SCM_STATUS_SUCCESS;
}

int scmInitDRPassInfoIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag, int recount) {
    freeCounts(pDag);
    pDag->passPlainNodes = allocateCounts(pDag);
    pDag->passWaitingNodes = allocateCounts(pDag);
    pDag->passCheckNodes = allocateCounts(pDag);
    if (pDag->passPlainNodes == nullptr || pDag->passWaitingNodes == nullptr || pDag->passCheckNodes == nullptr) {
        freeCounts(pDag);
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    clearVisited(pDag);
    if (recount != 0) {
        for (uint32_t i = 0; i < pDag->rootCount; ++i) {
            const int status = scmInitDRPassInfoRecursivelyIPS_exc(pDag, pDag->roots[i]);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
        return SCM_STATUS_SUCCESS;
    }
    BASIC_BLOCK* pBlock = scmBlockAt(scmRoutineAt(pDag->shaderInfo, routine), block);
    if (pBlock == nullptr || pBlock->firstMir == nullptr) {
        pDag->checkChain = nullptr;
        return SCM_STATUS_SUCCESS;
    }
    scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
        // No chain yet: the links of an earlier schedule, or none ever written, would name
        // pool instructions.
        pInst->sched[SCM_SCHED_CHECK_LINK] = SCM_NONE;
        pInst->sched[SCM_SCHED_SAVED_CHECK_CHAIN] = SCM_NONE;
        const uint32_t node = pInst->sched[SCM_SCHED_DAG_NODE_NO];
        if (node >= pDag->nodeCount) {
            return;
        }
        DAG_NODE_EXC_tag& n = pDag->nodes[node];
        if ((n.state & SCM_DAG_NODE_VISITED) == 0 && !scheduled(n)) {
            n.state |= SCM_DAG_NODE_VISITED;
            countNode(pDag, node, 1);
        }
    });
    return collectIncomingChecks(pDag, pBlock);
}

int scmInitDRPassInfoRecursivelyIPS_exc(DAG_tag* pDag, uint32_t node) {
    DAG_NODE_EXC_tag* pNodes = pDag->nodes;
    if ((pNodes[node].state & SCM_DAG_NODE_VISITED) != 0) {
        return SCM_STATUS_SUCCESS;
    }
    // Marked when pushed, so each node is on the stack at most once.
    uint32_t* pStack = allocateItems<uint32_t>(pDag, pDag->nodeCount);
    if (pStack == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    uint32_t depth = 0;
    pNodes[node].state |= SCM_DAG_NODE_VISITED;
    pStack[depth++] = node;
    while (depth != 0) {
        const uint32_t current = pStack[--depth];
        countNode(pDag, current, 1);
        for (const DAG_EDGE_EXC_tag* pEdge = pNodes[current].succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
            if ((pNodes[pEdge->toNode].state & SCM_DAG_NODE_VISITED) == 0) {
                pNodes[pEdge->toNode].state |= SCM_DAG_NODE_VISITED;
                pStack[depth++] = pEdge->toNode;
            }
        }
    }
    freeItems(pDag, pStack);
    return SCM_STATUS_SUCCESS;
}

void scmUpdateDRPassInfoIPS_exc(DAG_tag* pDag, uint32_t node, int unscheduled) {
    countNode(pDag, node, unscheduled != 0 ? 1 : -1);
}

void scmUpdateTexSamChkInfoIPS_exc(DAG_tag* pDag, uint32_t node, int unscheduled) {
    DAG_NODE_EXC_tag& n = pDag->nodes[node];
    if (unscheduled == 0) {
        for (uint32_t i = 0; i < n.instCount; ++i) {
            scheduleInstruction(pDag, node, n.insts[i]);
        }
        return;
    }
    for (uint32_t i = n.instCount; i-- > 0;) {
        unscheduleInstruction(pDag, node, n.insts[i]);
    }
}

int scmCheckDependencyInstButPreviousDRPassIPS_exc(SCM_SHADER_INFO_EXC*, DAG_tag* pDag, uint32_t node) {
    const DAG_NODE_EXC_tag& n = pDag->nodes[node];
    const bool nodeIsWaiting = nodeWaits(n) || (n.instCount != 0 && waits(n.insts[0]));
    if (!nodeIsWaiting || pDag->passPlainNodes == nullptr) {
        return 0;
    }
    const uint32_t pass = issuePass(n);
    for (uint32_t j = 0; j < pass; ++j) {
        if (pDag->passPlainNodes[j] != 0) {
            return 1;
        }
    }
    return 0;
}

int scmDependencyInstButCheckDepInPreviousDRPassIPS_exc(SCM_SHADER_INFO_EXC*, DAG_tag* pDag, uint32_t node) {
    const DAG_NODE_EXC_tag& n = pDag->nodes[node];
    if (!holdsCheck(n) || nodeWaits(n) || n.drPassOut <= 1 || pDag->passWaitingNodes == nullptr) {
        return 0;
    }
    for (uint32_t j = 0; j + 2 <= n.drPassOut; ++j) {
        if (pDag->passWaitingNodes[j + 1] != 0 && pDag->passCheckNodes[j] == 0) {
            return 1;
        }
    }
    return 0;
}

void scmDumpGvEdge_exc(const MIR_INST_EXC* pProducer, const MIR_INST_EXC* pConsumer) {
    // Names of at most 13 characters ("Chk" and ten digits) each: the text fits.
    char producer[24];
    char consumer[24];
    char text[64];
    for (auto [pInst, pName] : {std::pair{pProducer, producer}, std::pair{pConsumer, consumer}}) {
        int_sprintf(pName, scmIsChk_exc(pInst) != 0 ? "Chk%d" : "%d", static_cast<int>(pInst->poolIndex));
    }
    int_sprintf(text, "%s->%s", producer, consumer);
}
