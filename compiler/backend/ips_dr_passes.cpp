// DR passes of the integrated prepass scheduler: the passes in which long-latency results
// become usable, and the registers that stay live across the pass boundaries.
#include <algorithm>

#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"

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

// Calls visit(to node, to slot, kind) for every conflict behind the edge, or for the edge
// itself when it keeps no list.
template <typename F>
void forEachEdgeConflict(const DAG_tag* pDag, const DAG_EDGE_EXC_tag* pEdge, F visit) {
    if (pEdge->firstConflict == SCM_NONE) {
        visit(pEdge->toNode, pEdge->toSlot, pEdge->kind);
        return;
    }
    for (uint32_t c = pEdge->firstConflict; c != SCM_NONE; c = pDag->edgeConflicts[c].next) {
        const DAG_EDGE_CONFLICT& conflict = pDag->edgeConflicts[c];
        visit(conflict.toNode, conflict.toSlot, conflict.kind);
    }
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
        forEachEdgeConflict(pDag, pEdge, [&](uint32_t toNode, uint32_t toSlot, uint32_t kind) {
            const MIR_INST_EXC* pConsumer = pDag->nodes[toNode].insts[toSlot];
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
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        const DAG_NODE_EXC_tag& node = pDag->nodes[n];
        if (node.instCount != 0 && scmIsChk_exc(node.insts[0]) == 0) {
            addNodeDrOut(pDag, node, pScratch);
        }
    }
    scmFreeCompilerMemory_exc(pCompiler, pScratch);
    return SCM_STATUS_SUCCESS;
}
