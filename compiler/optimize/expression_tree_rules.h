// What the expression trees and the algebraic simplification ask of an instruction: which
// lanes of a register kind it reads and writes, whether it may stand in a tree, and the
// shape of the shader (one routine of one block keeps no value past its block).
#pragma once

#include <cstdint>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"

namespace expression_tree_rules {

// The lane lies in the run of count + 1 lanes from the base register.
inline bool laneInRun(uint32_t base, uint32_t count, uint32_t lane) {
    for (uint32_t c = 0; c <= count && c < 4; ++c) {
        if (scmRegChannelOf(base, c) == lane) {
            return true;
        }
    }
    return false;
}

inline bool sourceReadsLane(const MIR_INST_EXC* pInst, uint32_t s, uint32_t lane, uint32_t kind) {
    const MIR_SRC_REG& src = pInst->src[s];
    if (!scmMirReadsSource(pInst, s) || src.regKind != kind) {
        return false;
    }
    const bool lane0Only = (src.chanSel & SCM_SRC_NO_REPLICATION) != 0;
    return laneInRun(src.regNo, lane0Only ? 0 : pInst->repeatNo, lane);
}

// A source, or for predicates also a predicate slot, reads the lane.
inline bool readsLane(const MIR_INST_EXC* pInst, uint32_t lane, uint32_t kind) {
    for (uint32_t s = 0; s < 3; ++s) {
        if (sourceReadsLane(pInst, s, lane, kind)) {
            return true;
        }
    }
    if (kind == SCM_KIND_PREDICATE) {
        for (const MIR_PREDICATE& pred : pInst->pred) {
            if (pred.present && pred.regNo == lane) {
                return true;
            }
        }
    }
    return false;
}

// The destination's whole run covers the lane.
inline bool destinationCovers(const MIR_INST_EXC* pInst, uint32_t lane, uint32_t kind) {
    return scmWritesDestination(pInst) && pInst->dst.regKind == kind && laneInRun(pInst->dst.regNo, pInst->repeatNo, lane);
}

// The instruction writes the lane (the lanes an operation really writes).
inline bool writesLane(const MIR_INST_EXC* pInst, uint32_t lane, uint32_t kind) {
    if (!scmWritesDestination(pInst) || pInst->dst.regKind != kind) {
        return false;
    }
    const uint32_t written = scmMirWrittenChannels(pInst);
    for (uint32_t c = 0; c < 4; ++c) {
        if (((written >> c) & 1) && scmRegChannelOf(pInst->dst.regNo, c) == lane) {
            return true;
        }
    }
    return false;
}

// An operand that a tree may follow to its producer: a predicate, or a general register
// outside the indexable input range.
inline bool isTreeRegister(const MIR_SRC_REG& src) {
    return src.regKind == SCM_KIND_PREDICATE ||
           (src.regKind == SCM_KIND_GENERAL &&
            (src.regNo < SCM_REG_INPUT_SLOT_BASE || src.regNo > SCM_REG_INPUT_SLOT_LAST));
}

inline bool sameRegister(const MIR_SRC_REG& a, const MIR_SRC_REG& b) {
    return a.regNo == b.regNo && a.regKind == b.regKind;
}

// Relative addressing that is no output-range indexing: the destination is not a plain
// register.
inline bool addressesRelatively(const MIR_INST_EXC* pInst) {
    return scmMirFlag(pInst, SCM_MIRF_INDEXED) && !scmMirFlag(pInst, SCM_MIRF_INDEXES_OUTPUTS);
}

// What a tree node's instruction must be, whatever its operation: scalar, writing a general
// register or a predicate directly, and not reading the address register in source 0 (the
// destinations taken never are the address register).
// An instruction that also sets the condition flags computes them from its own operands:
// it keeps them.
inline bool mayStandInTree(const MIR_INST_EXC* pInst) {
    const uint32_t kind = pInst->dst.regKind;
    return pInst->repeatNo == 0 && (kind == SCM_KIND_GENERAL || kind == SCM_KIND_PREDICATE) &&
           !addressesRelatively(pInst) && pInst->src[0].regKind != SCM_KIND_FIXED_4 &&
           !scmMirFlag(pInst, SCM_MIRF_SETS_CC);
}

// A block that only closes the routine: its return or end reads no register.
inline bool onlyClosesRoutine(const BASIC_BLOCK* pBlock) {
    const MIR_INST_EXC* p = pBlock->firstMir;
    return p == pBlock->lastMir && (p->flowKind == SCM_FLOW_RETURN || p->flowKind == SCM_FLOW_END) &&
           !scmMirReadsSource(p, 0) && !scmMirReadsSource(p, 1) && !scmMirReadsSource(p, 2);
}

// One routine holding one block of instructions (the block of its closing return aside):
// no value leaves the block.
inline bool isSingleBlockShader(SCM_SHADER_INFO_EXC* pInfo) {
    if (pInfo->routineCount != 1) {
        return false;
    }
    uint32_t blocks = 0;
    scmForEachLiveBlock(pInfo, [&](uint32_t, BASIC_BLOCK* pBlock) { blocks += onlyClosesRoutine(pBlock) ? 0 : 1; });
    return blocks == 1;
}

// Three-source operations (FMAD, SEL and the others below 0x400, the indexed emits).
inline bool hasThirdSource(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmMirOpcode(pInst);
    return opcode < 0x400 || scmOpcodeIn(opcode, EU_EMIT_IOL, EU_EMITCUT_IO);
}

}  // namespace expression_tree_rules
