// Marking one conflict of the instruction a block's IPS DAG build is placing: where the
// producer was placed, the DR pass the consumer needs after it, the cycles between them,
// and the conflict collected for the node. The exported scmMarkConflictIPS_exc,
// scmAddConflictIPS_exc and scmGetConflictLatencyIPS_exc run these bodies; the conflict
// rules, which mark about a hundred thousand conflicts a corpus run, call them here, where
// the compiler may inline them (it may not inline the exported functions).
// Internal to the IPS DAG's sources: nothing here is exported.
#pragma once

#include <algorithm>
#include <cstdint>

#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"

namespace ips_conflict_marks {

constexpr uint32_t kLatency = 7;

inline bool isCheck(const MIR_INST_EXC* pInst) { return scmCausesDependency(pInst->opcodeWord); }

inline bool isEmitOrJump(uint32_t opcode) {
    return opcode == 0x1F08 || (opcode >= 0x1800 && opcode <= 0x1802) || (opcode >= 0x1805 && opcode <= 0x1808) ||
           (opcode >= 0x180A && opcode <= 0x180D);
}

// The node and slot holding the instruction, the node found through its bucket; false when
// the instruction is in no node of the DAG.
inline bool findPlacement(const DAG_tag* pDag, const MIR_INST_EXC* pInst, uint32_t* pNode, uint32_t* pSlot) {
    for (uint32_t n = pDag->nodeBuckets[pInst->sched[SCM_SCHED_DAG_NODE_NO] % SCM_DAG_BUCKETS]; n != SCM_NONE;
         n = pDag->nodes[n].nextInBucket) {
        const DAG_NODE_EXC_tag& node = pDag->nodes[n];
        for (uint32_t s = 0; s < node.instCount; ++s) {
            if (node.insts[s] == pInst) {
                *pNode = n;
                *pSlot = s;
                return true;
            }
        }
    }
    return false;
}

// The DR pass the consumer needs after the producer's node: its drPassOut when the consumer
// waits for a check, else the pass in which the producer's node issues.
inline uint32_t neededPass(const DAG_tag* pDag, uint32_t producerNode, uint32_t producerSlot, uint32_t node,
                           uint32_t slot) {
    const DAG_NODE_EXC_tag& from = pDag->nodes[producerNode];
    const DAG_NODE_EXC_tag& to = pDag->nodes[node];
    if (scmMirFlag(to.insts[slot], SCM_MIRF_CHECK_READ) || (to.drFlags & SCM_NODE_DR_WAITS) != 0) {
        return from.drPassOut;
    }
    const bool issuesBefore = isCheck(from.insts[producerSlot]) || (from.drFlags & SCM_NODE_DR_HOLDS_CHECK) != 0;
    return issuesBefore && from.drPassOut != 0 ? from.drPassOut - 1 : from.drPassOut;
}

// The body of scmGetConflictLatencyIPS_exc.
inline uint32_t conflictLatency(const MIR_INST_EXC* pProducer, const MIR_INST_EXC* pConsumer, uint32_t kind) {
    if (kind != SCM_CONFLICT_RAW) {
        return 0;
    }
    const uint32_t from = pProducer->opcodeWord;
    const uint32_t to = pConsumer->opcodeWord;
    const bool next = pProducer->nextInst == pConsumer;
    const bool chained =
        ((from & 0x60000000) != 0 && to == EU_FMAC) || ((from & 0x8000000) != 0 && (to & 0x10000000) != 0);
    if ((next && chained) || isCheck(pProducer) || from == EU_ITMS || isEmitOrJump(to & 0xFFFF) ||
        (next && from == EU_ITML && to == EU_ITML)) {
        return 0;
    }
    return kLatency;
}

// The body of scmAddConflictIPS_exc.
inline int addConflict(DAG_tag* pDag, uint32_t fromNode, uint32_t fromSlot, uint32_t toNode, uint32_t toSlot,
                       uint32_t latency, uint32_t kind, uint32_t regType) {
    if (latency == SCM_NONE) {
        latency = conflictLatency(pDag->nodes[fromNode].insts[fromSlot], pDag->nodes[toNode].insts[toSlot], kind);
    }
    for (uint32_t i = 0; i < pDag->conflictCount; ++i) {
        const DAG_CONFLICT_EXC_tag& c = pDag->conflicts[i];
        if (c.fromNode == fromNode && c.fromSlot == fromSlot && c.toNode == toNode && c.toSlot == toSlot &&
            c.latency >= latency) {
            return SCM_STATUS_SUCCESS;
        }
    }
    pDag->conflicts[pDag->conflictCount] = {fromNode, fromSlot, toNode, toSlot, kind, latency, regType};
    return scmCountAndGrowDagArray(pDag->shaderInfo->compilerInfo, pDag->conflicts, pDag->conflictCount,
                                   pDag->conflictCapacity, SCM_DAG_CONFLICT_STEP);
}

// The body of scmMarkConflictIPS_exc.
inline int markConflict(DAG_tag* pDag, MIR_INST_EXC* pProducer, uint32_t producerNode, uint32_t producerSlot,
                        uint32_t node, uint32_t slot, uint32_t kind, uint32_t regType, uint32_t* pPass) {
    if (pProducer != nullptr && !findPlacement(pDag, pProducer, &producerNode, &producerSlot)) {
        return SCM_STATUS_SUCCESS;
    }
    // A node's members issue together in their order: nothing orders them further.
    if (producerNode == node || producerNode == SCM_NONE) {
        return SCM_STATUS_SUCCESS;
    }
    *pPass = std::max(*pPass, neededPass(pDag, producerNode, producerSlot, node, slot));
    const int status = addConflict(pDag, producerNode, producerSlot, node, slot, SCM_NONE, kind, regType);
    if (status == SCM_STATUS_SUCCESS && kind == SCM_CONFLICT_RAW && regType == CONFLICT_REG_CRF &&
        isCheck(pDag->nodes[node].insts[slot])) {
        pDag->nodes[producerNode].checkConsumer = static_cast<int32_t>(node);
    }
    return status;
}

}  // namespace ips_conflict_marks
