// Which channels an instruction writes and reads in the SSA view, and which lattice value
// (sparse_conditional_constant_propagation.h) a source channel reads: the rules the
// propagation, the write-back of its results and branch unfolding share.
#pragma once

#include <bit>
#include <cstdint>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/ssa_construction.h"
#include "compiler/optimize/sparse_conditional_constant_propagation.h"

namespace sccp_rules {

constexpr uint32_t kChannels = 4;
constexpr uint32_t kCompareNever = 0, kCompareAlways = 7;              // branch conditions
constexpr uint32_t kAttrShiftable = 0x80000, kAttrInteger = 0x4000000;  // operation-word attributes
constexpr uint32_t kSaturate = 0x01;                                    // destination modifier
constexpr uint32_t kLastFixedRegister = 0xc8fff;                        // file 0's fixed registers end here

inline uint32_t lowHalf(uint32_t word) { return scmEUOpcode(word); }
inline bool isCompareBranch(uint32_t word) { return lowHalf(word) >= 0x1910 && lowHalf(word) <= 0x1914; }

inline bool hasLatticeValues(const MIR_INST_EXC* pInst) {
    return (pInst->opcodeWord & EU_ATTR_DST) || isCompareBranch(pInst->opcodeWord) || pInst->opcodeWord == EU_SETA;
}

inline bool writesChannel(const MIR_INST_EXC* pInst, uint32_t c) {
    if (c > pInst->repeatNo || c >= kChannels) {
        return false;
    }
    if ((pInst->opcodeWord & EU_ATTR_SAMPLE) && !((pInst->sampleMask >> c) & 1)) {
        return false;
    }
    return !scmIsMaskedMemoryLoad(scmMirOpcode(pInst)) || ((scmMirFlagField(pInst, SCM_MIRF_MEMORY_MASK, 4) >> c) & 1);
}

inline uint32_t lastChannel(const MIR_INST_EXC* pInst) {
    return pInst->repeatNo < kChannels ? pInst->repeatNo : kChannels - 1;
}

// Operations that leave their result in the last channel.
inline bool resultInLastChannel(const MIR_INST_EXC* pInst) {
    const uint32_t low = scmMirOpcode(pInst);
    return ((low == 0x802 || low == 0x882 || low == 0x883) && pInst->repeatNo != 0) ||
           ((low == 0x400 || low == 0x500) && pInst->repeatNo > 1);
}

// The channels that carry SSA definitions of their own: only channel 0 of the
// multiply-accumulates, channels 0 and 1 of the two-channel multiplies.
inline bool definesOwnVersion(const MIR_INST_EXC* pInst, uint32_t c) {
    const uint32_t low = scmMirOpcode(pInst);
    if (low == 0x802 || low == 0x882 || low == 0x883) {
        return c == 0;
    }
    return (low == 0x400 || low == 0x500) ? c <= 1 : true;
}

inline uint32_t definedRegister(const MIR_INST_EXC* pDef, uint32_t m) { return scmRegChannelOf(pDef->dst.regNo, m); }

inline SCCP_LATTICE_VALUE_EXC* channelValue(const MIR_INST_EXC* pDef, uint32_t m) {
    if (!hasLatticeValues(pDef) || pDef->ssaLattice == nullptr || !writesChannel(pDef, m)) {
        return nullptr;
    }
    return pDef->ssaLattice[m];
}

// The channel of the definition a use of register `reg` reaches: the first written one
// that defines the register, the last for the accumulating operations; none (null) when
// no channel defines it, which the callers treat as BOTTOM.
inline SCCP_LATTICE_VALUE_EXC* definitionChannel(const MIR_INST_EXC* pDef, uint32_t reg) {
    if (resultInLastChannel(pDef)) {
        return channelValue(pDef, lastChannel(pDef));
    }
    for (uint32_t m = 0; m <= lastChannel(pDef); ++m) {
        if (definedRegister(pDef, m) == reg) {
            return channelValue(pDef, m);
        }
    }
    return nullptr;
}

// Source 0 of an indexed read, or of an address read into a non-address register, takes
// channel 0 of its definition without a search.
inline bool readsDefinitionChannelZero(const MIR_INST_EXC* pUser, uint32_t j) {
    if (j != 0) {
        return false;
    }
    const bool indexed = scmMirFlag(pUser, SCM_MIRF_INDEXED) && !scmMirFlag(pUser, SCM_MIRF_INDEXES_OUTPUTS);
    return indexed || (pUser->dst.regKind != SCM_KIND_FIXED_4 && pUser->src[0].regKind == SCM_KIND_FIXED_4);
}

// Which slot of source j channel c of the instruction reads; false when it reads none.
inline bool channelSlot(const MIR_INST_EXC* pInst, uint32_t j, uint32_t c, uint32_t* pSlot) {
    const uint32_t word = pInst->opcodeWord;
    const uint32_t low = lowHalf(word);
    const bool scalarOperation = low == 0x400 || word == EU_LD || word == EU_ITML ||
                                 (low >= 0x1001 && low <= 0x1440 && word != EU_SM_RD_IND && word != EU_SM_WR_IND) ||
                                 (low == 0x500 && pInst->repeatNo == 1 && !scmMirFlag(pInst, SCM_MIRF_SECOND_RESULT));
    if (scalarOperation || (pInst->src[j].chanSel & SCM_SRC_NO_REPLICATION)) {
        *pSlot = 0;
        return true;
    }
    const bool sourceZeroMasked = (scmIsSampleFamily(low) && word != EU_SAMP_EX) || word == EU_EMIT ||
                                  word == EU_EMITCUT || word == EU_EMITCLR || (low >= 0x1810 && low <= 0x18e0);
    if (j == 0 && sourceZeroMasked && !(((scmMirFlagWord(pInst, 0) >> SCM_MIRF_CHANNEL_MASK) >> c) & 1)) {
        return false;
    }
    const bool storedSource = (low >= lowHalf(EU_STT) && low <= lowHalf(EU_STS_IND) &&
                               (word == EU_STT || word == EU_STT_IND || word == EU_STR || word == EU_STR_IND ||
                                word == EU_STS || word == EU_STS_IND)) ||
                              scmIsGmReduce(low);
    if (j == 1 && storedSource && !((scmMirFlagField(pInst, SCM_MIRF_MEMORY_MASK, 4) >> c) & 1)) {
        return false;
    }
    *pSlot = c;
    return true;
}

inline uint32_t phiChannel(const tagPHI_FUNCTION_EXC* pPhi) {
    return pPhi->phiMask != 0 ? static_cast<uint32_t>(std::countr_zero(pPhi->phiMask)) & 3 : 0;
}

// The lattice value slot k of source j reads through its SSA links: the phi's, the
// definition channel's or the private one; null when a definition gives no channel.
inline SCCP_LATTICE_VALUE_EXC* linkedValue(const MIR_INST_EXC* pInst, uint32_t j, uint32_t k) {
    const MIR_SRC_REG& src = pInst->src[j];
    if (src.ssaDefIsPhi[k] && src.ssaHasDef[k]) {
        return static_cast<tagPHI_FUNCTION_EXC*>(src.ssaDef[k])->phiLattice;
    }
    if (src.ssaHasDef[k]) {
        const auto* pDef = static_cast<const MIR_INST_EXC*>(src.ssaDef[k]);
        return readsDefinitionChannelZero(pInst, j) ? channelValue(pDef, 0)
                                                    : definitionChannel(pDef, scmRegChannelOf(src.regNo, k));
    }
    return static_cast<SCCP_LATTICE_VALUE_EXC*>(src.ssaDef[k]);
}

// Adds a use node for the user (a phi function or an instruction) to the value's list; true
// also when there is no value, false when no node can be had.
inline bool addUse(SCM_SHADER_INFO_EXC* pInfo, SCCP_LATTICE_VALUE_EXC* pValue, int32_t userIsPhi, void* pUser) {
    if (pValue == nullptr) {
        return true;
    }
    auto* pUse = static_cast<SSA_USE_EXC*>(scmAllocateFromLookasideList_exc(pInfo, &pInfo->programInfo->sccpInfo.usePool));
    if (pUse == nullptr) {
        return false;
    }
    pUse->useDef = pValue;
    pUse->userIsPhi = userIsPhi;
    pUse->user = pUser;
    pUse->nextUse = pValue->uses;
    pValue->uses = pUse;
    return true;
}

}  // namespace sccp_rules
