// What the data-flow tables need to know of an MIR instruction's operation: which
// operands it reads and with which channels, which channels of its destination it
// writes, and the operation classes that the tables treat apart (check class, long-latency
// producers and loads, branches that test a condition).
#pragma once

#include <cstdint>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"

inline uint32_t scmMirOpcode(const MIR_INST_EXC* pInst) { return scmEUOpcode(pInst->opcodeWord); }

inline bool scmOpcodeIn(uint32_t opcode, uint32_t firstWord, uint32_t lastWord) {
    return opcode >= scmEUOpcode(firstWord) && opcode <= scmEUOpcode(lastWord);
}

// A real instruction, not null and not one of the marker values of pseudo-definitions
// and pseudo-usages.
inline bool scmIsRealMir(const MIR_INST_EXC* pInst) {
    return pInst != nullptr && reinterpret_cast<uintptr_t>(pInst) < SCM_MIR_MARKER_3;
}

// The multiply-accumulate forms (0x0500, FMAC, IMAC24, IMAC16 and the immediate forms of
// the integer ones): they write one result whatever their channel count.
inline bool scmIsMultiplyAccumulate(uint32_t opcode) {
    switch (opcode) {
    case 0x0500:
    case scmEUOpcode(EU_FMAC):
    case scmEUOpcode(EU_IMAC24):
    case scmEUOpcode(EU_IMAC16):
    case scmEUOpcode(EU_IMAC24I):
    case scmEUOpcode(EU_IMAC16I): return true;
    default: return false;
    }
}

inline bool scmIsSampleFamily(uint32_t opcode) { return opcode >= 0x0F00 && opcode <= 0x0FFF; }
inline bool scmIsGmReduce(uint32_t opcode) { return scmOpcodeIn(opcode, EU_GM_REDU, EU_GM_REDUI_IND); }

// Typed, raw and structured loads and global reductions: they write the channels of their
// memory-operation mask.
inline bool scmIsMaskedMemoryLoad(uint32_t opcode) {
    switch (opcode) {
    case scmEUOpcode(EU_LDT):
    case scmEUOpcode(EU_LDT_IND):
    case scmEUOpcode(EU_LDR):
    case scmEUOpcode(EU_LDR_IND):
    case scmEUOpcode(EU_LDS):
    case scmEUOpcode(EU_LDS_IND): return true;
    default: return scmIsGmReduce(opcode);
    }
}

// Check-class instructions: samples, masked memory loads and ITML.
inline bool scmIsCheckClass(const MIR_INST_EXC* pInst) {
    return (pInst->opcodeWord & EU_ATTR_SAMPLE) || scmIsMaskedMemoryLoad(scmMirOpcode(pInst)) ||
           pInst->opcodeWord == EU_ITML;
}

inline bool scmWritesDestination(const MIR_INST_EXC* pInst) { return (pInst->opcodeWord & EU_ATTR_DST) != 0; }

// Both partial-write bits: the instruction writes only part of its destination.
inline bool scmIsPartialWrite(const MIR_INST_EXC* pInst) {
    return scmMirFlag(pInst, SCM_MIRF_PARTIAL_WRITE) && scmMirFlag(pInst, SCM_MIRF_PARTIAL_WRITE_2);
}

// The channel count of a vector instruction.
inline uint32_t scmMirChannelCount(const MIR_INST_EXC* pInst) {
    return pInst->opcodeWord == EU_EMITCLR ? 4 : (pInst->repeatNo & 3) + 1;
}

// The channels of the destination the instruction writes, bit c for channel c counted
// from the destination register.
inline uint32_t scmMirWrittenChannels(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmMirOpcode(pInst);
    if (scmIsSampleFamily(opcode)) {
        return pInst->sampleMask & 0xF;
    }
    if (scmIsMaskedMemoryLoad(opcode)) {
        return scmMirFlagField(pInst, SCM_MIRF_MEMORY_MASK, 4);
    }
    switch (opcode) {
    case scmEUOpcode(EU_SM_REDUI):
    case scmEUOpcode(EU_SM_REDUI_IND):
    case scmEUOpcode(EU_FMAC):
    case scmEUOpcode(EU_IMAC24):
    case scmEUOpcode(EU_IMAC16): return 1;
    case scmEUOpcode(EU_IMUL32):
    case 0x0500: return pInst->repeatNo == 0 ? 1 : 3;
    default: return (1u << scmMirChannelCount(pInst)) - 1;
    }
}

// The branches that read their sources only under a condition that is neither never nor
// always. All of them carry the branch attribute, so an instruction without it is none of
// them (asked for every source of every instruction in each data-flow build).
inline bool scmIsConditionalReadBranch(uint32_t opcodeWord) {
    static_assert((EU_B & EU_BL & EU_B_REG & EU_BL_REG & EU_IB & EU_IBL & EU_IBLPC & EU_ATTR_BRANCH) != 0,
                  "every branch below has the branch attribute");
    if ((opcodeWord & EU_ATTR_BRANCH) == 0) {
        return false;
    }
    switch (opcodeWord) {
    case EU_B:
    case EU_BL:
    case EU_B_REG:
    case EU_BL_REG:
    case EU_IB:
    case EU_IBL:
    case EU_IBLPC: return true;
    default: return false;
    }
}

// Whether the instruction reads source s: sources 0 and 1 by the opcode bits, source 2 for
// three-source operations and the indexed emits; a branch reads its sources only when its
// condition is neither never nor always.
inline bool scmMirReadsSource(const MIR_INST_EXC* pInst, uint32_t s) {
    const uint32_t opcode = scmMirOpcode(pInst);
    if (scmIsConditionalReadBranch(pInst->opcodeWord) && (pInst->condCode == 0 || pInst->condCode == 7)) {
        return false;
    }
    switch (s) {
    case 0: return (pInst->opcodeWord & EU_ATTR_SRC0) != 0;
    case 1: return (pInst->opcodeWord & EU_ATTR_SRC1) != 0;
    default: return opcode < 0x0400 || scmOpcodeIn(opcode, EU_EMIT_IOL, EU_EMITCUT_IO);
    }
}

// The channels source s reads (bit c: channel c): the source-0 channel mask of samples,
// emits and memory operations, the memory-operation mask of stored data, else all four.
inline uint32_t scmMirSourceReadMask(const MIR_INST_EXC* pInst, uint32_t s) {
    const uint32_t opcode = scmMirOpcode(pInst);
    if (s == 0 && ((scmIsSampleFamily(opcode) && pInst->opcodeWord != EU_SAMP_EX) || pInst->opcodeWord == EU_EMIT ||
                   pInst->opcodeWord == EU_EMITCUT || pInst->opcodeWord == EU_EMITCLR ||
                   scmOpcodeIn(opcode, EU_LDT, EU_GM_EX))) {
        return (scmMirFlagWord(pInst, 0) >> SCM_MIRF_CHANNEL_MASK) & 0xF;
    }
    if (s == 1 && (scmOpcodeIn(opcode, EU_STT, EU_STS_IND) || scmIsGmReduce(opcode))) {
        return scmMirFlagField(pInst, SCM_MIRF_MEMORY_MASK, 4);
    }
    return 0xF;
}

// The channels a source is read for: its replication (one channel without it), the
// operations that read channel 0 only, and the second channel of IMUL32 and opcode 0x0500
// only when their second result is written.
inline uint32_t scmMirSourceChannels(const MIR_INST_EXC* pInst, uint32_t count) {
    const uint32_t opcode = scmMirOpcode(pInst);
    const uint32_t all = count >= 4 ? 0xF : (1u << count) - 1;
    if (opcode == scmEUOpcode(EU_IMUL32) || opcode == 0x0500) {
        return all & (scmMirFlag(pInst, SCM_MIRF_SECOND_RESULT) ? 3 : 1);
    }
    const bool channel0Only = pInst->opcodeWord == EU_LD || pInst->opcodeWord == EU_ITML ||
                              (scmOpcodeIn(opcode, EU_CLD_IO, EU_INTP_PROG_LINEAR) &&
                               pInst->opcodeWord != EU_SM_RD_IND && pInst->opcodeWord != EU_SM_WR_IND);
    return channel0Only ? all & 1 : all;
}

// The channels of source s that the instruction reads, bit c for its register advanced by
// c: the channels its repetitions reach (one for a no-repeat source), narrowed by the
// operation (the source-channel and memory masks, the channel-0 operations).
inline uint32_t scmMirReadChannels(const MIR_INST_EXC* pInst, uint32_t s) {
    const bool noRepeat = (pInst->src[s].chanSel & SCM_SRC_NO_REPLICATION) != 0;
    return scmMirSourceReadMask(pInst, s) & scmMirSourceChannels(pInst, noRepeat ? 1 : scmMirChannelCount(pInst));
}

// Calls visit(register) for each general register channel that a source of the
// instruction reads, source by source.
template <typename F>
void scmForEachGeneralRead(const MIR_INST_EXC* pInst, F visit) {
    for (uint32_t s = 0; s < 3; ++s) {
        const MIR_SRC_REG& src = pInst->src[s];
        if (!scmMirReadsSource(pInst, s) || src.regKind != SCM_KIND_GENERAL) {
            continue;
        }
        const uint32_t channels = scmMirReadChannels(pInst, s);
        for (uint32_t c = 0; c < 4; ++c) {
            if ((channels >> c) & 1) {
                visit(scmRegChannelOf(src.regNo, c));
            }
        }
    }
}

// Long-latency producers: operations whose destination arrives after later instructions
// have started.
inline bool scmIsLongLatencyProducer(const MIR_INST_EXC* pInst) {
    const uint32_t kind = pInst->dst.regKind;
    if (!scmWritesDestination(pInst) || !(kind == SCM_KIND_GENERAL || kind == SCM_KIND_REG_INDEXED || kind == SCM_KIND_HARDWARE ||
                                          kind == SCM_KIND_XSHARP_INDEXED)) {
        return false;
    }
    const uint32_t opcode = scmMirOpcode(pInst);
    return pInst->opcodeWord == EU_ITML || pInst->opcodeWord == EU_LD ||
           (scmIsSampleFamily(opcode) && pInst->opcodeWord != EU_SAMP_EX) || scmOpcodeIn(opcode, EU_ILD, EU_ILD_IVOL) ||
           (opcode >= 0x1120 && opcode <= 0x113F && opcode % 2 == 0) || scmIsMaskedMemoryLoad(opcode);
}

// Long-latency loads and stores (the load bit of their definitions).
inline bool scmIsLongLatencyAccess(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmMirOpcode(pInst);
    return pInst->opcodeWord == EU_LD || pInst->opcodeWord == EU_ST || scmOpcodeIn(opcode, EU_CLD, EU_ILD_IVOL) ||
           pInst->opcodeWord == EU_SM_RD_IND || pInst->opcodeWord == EU_LDT_IND || pInst->opcodeWord == EU_STT_IND;
}

// An execution predicate that lets every live lane write, or none at all.
inline bool scmIsUnpredicatedWrite(const MIR_INST_EXC* pInst) {
    return !pInst->pred[3].present || pInst->pred[3].regNo == SCM_PRED_LIVE_LANES;
}
