// The conflict rules both DAG builders share: which registers an instruction reads and
// writes as the dependence conflicts count them, and the opcode classes the orderings name.
// Internal to the schedulers' sources: nothing here is exported.
#pragma once

#include <bit>
#include <cstdint>

#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/def_use_chains.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"

namespace scm_conflict_rules {

constexpr uint32_t kFlowBit = 0x2000000;
constexpr uint32_t kWritesDestination = 0x10000;
constexpr uint32_t kReadsSource0 = 0x20000;
constexpr uint32_t kReadsSource1 = 0x40000;
constexpr uint32_t kUsesAccumulator = 0x60000000;
constexpr uint32_t kWritesCarry = 0x8000000;
constexpr uint32_t kReadsCarry = 0x10000000;
constexpr uint32_t kKindSlotAddressed = 60;  // source 0 of a slot-addressed ITML or ITMS
constexpr uint32_t kEmitPredicate = 0x1800;

inline uint32_t opcodeOf(const MIR_INST_EXC* pInst) { return pInst->opcodeWord & 0xFFFF; }

inline bool inRange(uint32_t opcode, uint32_t first, uint32_t last) { return opcode >= first && opcode <= last; }

inline bool readsSource(const MIR_INST_EXC* pInst, uint32_t s) {
    const uint32_t opcode = opcodeOf(pInst);
    switch (s) {
    case 0: return (pInst->opcodeWord & kReadsSource0) != 0;
    case 1: return (pInst->opcodeWord & kReadsSource1) != 0;
    default: return opcode < 0x400 || inRange(opcode, 0x180A, 0x180D);
    }
}

inline uint32_t allChannels(const MIR_INST_EXC* pInst) {
    return pInst->repeatNo >= 3 ? 0xF : (2u << pInst->repeatNo) - 1;
}

inline bool isLoadWithMask(uint32_t opcode) {
    return inRange(opcode, 0x1810, 0x1811) || inRange(opcode, 0x1814, 0x1815) || inRange(opcode, 0x1818, 0x1819) ||
           inRange(opcode, 0x1880, 0x18B0);
}

inline bool writesDestination(const MIR_INST_EXC* pInst) { return (pInst->opcodeWord & kWritesDestination) != 0; }

inline bool sameBlock(const MIR_INST_EXC* pA, const MIR_INST_EXC* pB) {
    return pA->routineNo == pB->routineNo && pA->blockNo == pB->blockNo;
}

inline bool isEmission(uint32_t opcode) {
    return inRange(opcode, 0x1800, 0x1802) || inRange(opcode, 0x1805, 0x1808) || inRange(opcode, 0x180A, 0x180D);
}

inline bool isMemory(uint32_t opcode) { return inRange(opcode, 0x1810, 0x18E0); }

inline bool isSharedMemory(uint32_t opcode) { return inRange(opcode, 0x1120, 0x11B0); }

inline bool isSampling(uint32_t opcode) { return inRange(opcode, 0xF00, 0xFFF) && opcode != 0xFF0; }

inline bool isTranscendental(uint32_t opcode) { return inRange(opcode, 0xD00, 0xD05); }

inline bool isStore(uint32_t opcode) {
    return opcode == 0x1812 || opcode == 0x1813 || opcode == 0x1816 || opcode == 0x1817 || opcode == 0x181A ||
           opcode == 0x181B;
}

inline bool writesCarry(const MIR_INST_EXC* pInst) { return (pInst->opcodeWord & kWritesCarry) != 0; }

inline bool readsCarry(const MIR_INST_EXC* pInst) { return (pInst->opcodeWord & kReadsCarry) != 0; }

inline uint32_t resourceSlot(const MIR_INST_EXC* pInst) { return scmMirFlagField(pInst, SCM_MIRF_UAV_SLOT, 4); }

inline uint32_t loadMask(const MIR_INST_EXC* pInst) { return scmMirFlagField(pInst, SCM_MIRF_MEMORY_MASK, 4); }

inline uint32_t sourceReadMask(const MIR_INST_EXC* pInst) {
    return (scmMirFlagWord(pInst, 0) >> SCM_MIRF_CHANNEL_MASK) & 0xF;
}

// Selects the class of the register kind's tables: the general class for kind 0, the
// predicate class for kind 2; the conflict's register type.
inline uint32_t selectClassOf(SCM_SHADER_INFO_EXC* pInfo, uint32_t mirKind) {
    switch (mirKind) {
    case SCM_KIND_GENERAL:
        scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_GENERAL);
        return CONFLICT_REG_CRF;
    case SCM_KIND_PREDICATE:
        scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_PREDICATE);
        return CONFLICT_REG_PRED;
    case SCM_KIND_LINK: return CONFLICT_REG_KIND10;
    default: return CONFLICT_REG_ORDER;
    }
}

// Calls mark(register) for each channel in the mask of a register, lowest first; only the
// mask's set channel bits are visited.
template <typename F>
int forEachChannel(uint32_t regNo, uint32_t channels, F mark) {
    for (uint32_t left = channels & 0xF; left != 0; left &= left - 1) {
        const int status = mark(scmRegChannelOf(regNo, static_cast<uint32_t>(std::countr_zero(left))));
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return SCM_STATUS_SUCCESS;
}

// The channels source 1 or 0 reads, before a scalar source narrows them to channel 0.
inline uint32_t tableChannels(const MIR_INST_EXC* pInst, uint32_t s) {
    const uint32_t opcode = opcodeOf(pInst);
    if (isStore(opcode) || inRange(opcode, 0x1880, 0x18B0)) {
        return s == 1 ? loadMask(pInst) : sourceReadMask(pInst);
    }
    if (inRange(opcode, 0xF00, 0xFFF) || pInst->opcodeWord == EU_EMIT || pInst->opcodeWord == EU_EMITCUT ||
        pInst->opcodeWord == EU_EMITCLR || isMemory(opcode)) {
        // SAMP_EX takes its whole source 0 (its channel mask is the sample's).
        return s == 1 || pInst->opcodeWord == EU_SAMP_EX ? 0xF : sourceReadMask(pInst);
    }
    if (opcode == 0xE02 || opcode == 0xE00 || (inRange(opcode, 0x1001, 0x1440) && opcode != 0x112A)) {
        return opcode == 0x112B ? 0xF : 1;
    }
    return 0xF;
}

inline uint32_t readChannels(const MIR_INST_EXC* pInst, uint32_t s, uint32_t table) {
    const uint32_t channels = table & allChannels(pInst);
    return (pInst->src[s].chanSel & SCM_SRC_NO_REPLICATION) != 0 ? channels & 1 : channels;
}

inline bool sameRegister(const MIR_SRC_REG& a, const MIR_SRC_REG& b) {
    return a.regNo == b.regNo && a.regKind == b.regKind;
}

// An ITMS or ITML that reaches a slot through source 0 may pass one of the other
// kind that reaches another slot.
inline bool differentSlots(const MIR_INST_EXC* pA, const MIR_INST_EXC* pB) {
    return pA->src[0].regKind == kKindSlotAddressed && pB->src[0].regKind == kKindSlotAddressed &&
           pA->src[1].regNo != pB->src[1].regNo;
}

inline bool isOrderedReduction(const MIR_INST_EXC* pInst) {
    const uint32_t order = scmMirFlagField(pInst, SCM_MIRF_REDUCTION, 4);
    return pInst->opcodeWord == EU_GM_REDUI_IND && (order == 7 || order == 8);
}

// The channels of its destination an instruction writes, as the conflicts count them.
inline uint32_t conflictWriteChannels(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = opcodeOf(pInst);
    switch (pInst->opcodeWord) {
    case EU_FMAC:
    case EU_IMAC24:
    case EU_IMAC16: return 1;
    default: break;
    }
    if (opcode == 0x400 || opcode == 0x500) {
        return 3 & allChannels(pInst);
    }
    if (isLoadWithMask(opcode)) {
        return loadMask(pInst);
    }
    if (inRange(opcode, 0xF00, 0xFFF)) {
        return pInst->sampleMask & 0xF;
    }
    if (opcode == 0x11A0 || opcode == 0x11B0) {
        return 1;
    }
    return allChannels(pInst);
}

// Calls visit(register, MIR kind) for each register channel of the general (kind 0) or
// predicate (kind 2) file that the instruction writes: its destination's channels, the
// outputs or array an indexed destination may reach, the condition predicates.
template <typename F>
void forEachRegisterWrite(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst, F visit) {
    const MIR_DST_REG& dst = pInst->dst;
    if (writesDestination(pInst) && pInst->opcodeWord != EU_ITMS) {
        if (dst.regKind == SCM_KIND_GENERAL || dst.regKind == SCM_KIND_PREDICATE) {
            forEachChannel(dst.regNo, conflictWriteChannels(pInst), [&](uint32_t reg) {
                visit(reg, dst.regKind);
                return SCM_STATUS_SUCCESS;
            });
        } else if (dst.regKind == SCM_KIND_REG_INDEXED) {
            scmForEachIndexedOutputReg(pInfo, pInst, [&](uint32_t reg) { visit(reg, SCM_KIND_GENERAL); });
        } else if (dst.regKind == SCM_KIND_XSHARP_INDEXED) {
            visit(scmXSharpBaseReg(pInfo, dst.indexReg), SCM_KIND_GENERAL);
        }
    }
    if (scmMirFlag(pInst, SCM_MIRF_SETS_CC)) {
        for (uint32_t reg = SCM_PRED_FIXED_FIRST; reg <= SCM_PRED_FIXED_LAST; reg += 4) {
            visit(reg, SCM_KIND_PREDICATE);
        }
    }
}

// Calls visit(register, MIR kind, tabled) for each register channel the instruction
// reads: a sample's or memory operation's address, the outputs an emit sends, the
// predicates it runs under, its sources 2, 1 and 0 (each register channel once), the value
// an ITMS stores, the index of an indexed destination, the registers of x# sources.
// `tabled` is false for the outputs of an emit: no usage records them. Stops at the first
// status visit returns other than 0 and returns it.
//
// A source's channel is skipped only when an earlier source of the same register read that
// very channel: a narrower source of the same register must not hide the channels a wider
// one reads. The IPS rules (ips true) read the index register of register-indexed (kind 1)
// sources too.
template <typename F>
int forEachRegisterRead(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst, F visit, bool ips = false) {
    const uint32_t opcode = opcodeOf(pInst);
    int status = SCM_STATUS_SUCCESS;
    auto read = [&](uint32_t regNo, uint32_t channels, uint32_t mirKind, bool tabled = true) {
        if (status == SCM_STATUS_SUCCESS) {
            status = forEachChannel(regNo, channels, [&](uint32_t reg) { return visit(reg, mirKind, tabled); });
        }
    };
    if ((isSampling(opcode) || isMemory(opcode)) && pInst->src[0].regKind == SCM_KIND_GENERAL) {
        read(pInst->src[0].regNo, sourceReadMask(pInst) & allChannels(pInst), SCM_KIND_GENERAL);
    }
    if (isEmission(opcode)) {
        scmForEachDeclaredOutputSlot(pInfo, [&](uint32_t slot) { read(scmOutputSlotReg(slot, 0), 0xF, 0, false); });
    }
    if (pInst->opcodeWord == EU_EMITCLR) {
        read(pInst->src[0].regNo, 0xF, pInst->src[0].regKind);
    }
    for (const MIR_PREDICATE& pred : pInst->pred) {
        if (pred.present) {
            read(pred.regNo, 1, SCM_KIND_PREDICATE);
        }
    }
    uint32_t readChannelsOf[3] = {0, 0, 0};
    for (uint32_t s = 3; s-- > 0;) {
        const MIR_SRC_REG& src = pInst->src[s];
        const bool file = src.regKind == SCM_KIND_GENERAL || src.regKind == SCM_KIND_PREDICATE;
        if (!readsSource(pInst, s) || !file || (s == 0 && isSampling(opcode))) {
            continue;
        }
        const uint32_t channels = readChannels(pInst, s, s == 2 ? 0xF : tableChannels(pInst, s));
        readChannelsOf[s] = channels;
        uint32_t fresh = channels;
        for (uint32_t t = s + 1; t < 3; ++t) {
            fresh &= sameRegister(pInst->src[t], src) ? ~readChannelsOf[t] : 0xF;
        }
        read(src.regNo, fresh, src.regKind);
    }
    const MIR_DST_REG& dst = pInst->dst;
    if (pInst->opcodeWord == EU_ITMS && dst.regKind != SCM_KIND_NULL) {
        read(dst.regNo, allChannels(pInst), dst.regKind);
    }
    if (pInst->opcodeWord != EU_ITMS && writesDestination(pInst) &&
        (dst.regKind == SCM_KIND_XSHARP_INDEXED || dst.regKind == SCM_KIND_REG_INDEXED)) {
        read(dst.regNo, 1, SCM_KIND_GENERAL);
    }
    for (uint32_t s = 0; s < 3; ++s) {
        const MIR_SRC_REG& src = pInst->src[s];
        const bool indexed = src.regKind == SCM_KIND_XSHARP_INDEXED || (ips && src.regKind == SCM_KIND_REG_INDEXED);
        if (readsSource(pInst, s) && indexed) {
            if (src.secondaryKind != SCM_KIND_ABSOLUTE_BASE) {
                read(src.regNo, 1, SCM_KIND_GENERAL);
            }
            if (src.regKind == SCM_KIND_XSHARP_INDEXED) {
                read(scmXSharpBaseReg(pInfo, src.indexReg), 1, SCM_KIND_GENERAL);
            }
        }
    }
    return status;
}

// Whether the instruction writes, or reads, the register channel of the MIR kind (general
// or predicate), as the two walks above count it.
inline bool writesRegisterChannel(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst, uint32_t regNo,
                                  uint32_t mirKind) {
    bool writes = false;
    forEachRegisterWrite(pInfo, pInst,
                         [&](uint32_t reg, uint32_t kind) { writes = writes || (reg == regNo && kind == mirKind); });
    return writes;
}
inline bool readsRegisterChannel(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst, uint32_t regNo,
                                 uint32_t mirKind, bool ips = false) {
    bool reads = false;
    forEachRegisterRead(
        pInfo, pInst,
        [&](uint32_t reg, uint32_t kind, bool) {
            reads = reads || (reg == regNo && kind == mirKind);
            return SCM_STATUS_SUCCESS;
        },
        ips);
    return reads;
}

constexpr uint32_t kAccumulatorChainHead = 0x84070500;

// The orders that no register carries, row by row of the ordering table: the scratch
// memory, the carry, emits, memory and barriers, transcendentals, the accumulator; then
// the rows every instruction is checked for: kills and emits after the writers of the
// live-lanes predicate, flow instructions after everything, the emits of newer pixel shaders
// after every JUMP. For each row that applies, order(kind, register type, accepts) with the
// test of the earlier instructions it follows, and orderPrevious(kind, register type) for a
// row that ties the instruction to the one placed right before it (pPrevious, null at the
// block's start). The IPS rules (ips true) leave out SAMP_EX after its previous instruction
// (the IPS builder puts the two in one node), order a hull shader's input loads after its
// emissions and the readers of a link register weakly after its writers.
template <typename Order, typename OrderPrevious>
void forEachOrder(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst, const MIR_INST_EXC* pPrevious, bool ips,
                  Order order, OrderPrevious orderPrevious) {
    const uint32_t opcode = opcodeOf(pInst);
    const uint32_t word = pInst->opcodeWord;
    const auto isWord = [](uint32_t w) { return [w](const MIR_INST_EXC* p) { return p->opcodeWord == w; }; };
    const auto prevSlot = [](const MIR_INST_EXC* p) {
        return p->prevInst != nullptr ? resourceSlot(p->prevInst) : SCM_NONE;
    };
    if (word == EU_ITMS) {
        order(SCM_CONFLICT_WAR, CONFLICT_REG_ITM, isWord(EU_ITML));
        // Two stores to one slot keep their order, whatever stands between them.
        order(SCM_CONFLICT_WAW, CONFLICT_REG_ITM,
              [&](const MIR_INST_EXC* p) { return p->opcodeWord == EU_ITMS && !differentSlots(p, pInst); });
    }
    if (writesCarry(pInst)) {
        order(SCM_CONFLICT_WAR, CONFLICT_REG_ORDER, [](const MIR_INST_EXC* p) { return readsCarry(p); });
        order(SCM_CONFLICT_WAW, CONFLICT_REG_ORDER, [](const MIR_INST_EXC* p) { return writesCarry(p); });
    } else {
        const auto sync = isWord(EU_SYNC);
        const auto smEx = isWord(EU_SM_EX);
        const auto gmSync = isWord(EU_GM_SYNC);
        const auto gmEx = isWord(EU_GM_EX);
        const auto shared = [](const MIR_INST_EXC* p) { return isSharedMemory(opcodeOf(p)); };
        const auto memory = [](const MIR_INST_EXC* p) { return isMemory(opcodeOf(p)); };
        const auto sameSlotMemory = [&](const MIR_INST_EXC* p) {
            return isMemory(opcodeOf(p)) && resourceSlot(p) == resourceSlot(pInst);
        };
        const auto after = [&](auto accepts) { order(SCM_CONFLICT_WAW, CONFLICT_REG_ORDER, accepts); };
        if (isEmission(opcode)) {
            after([](const MIR_INST_EXC* p) { return isEmission(opcodeOf(p)); });
        }
        if (isOrderedReduction(pInst)) {
            after(
                [&](const MIR_INST_EXC* p) { return isOrderedReduction(p) && resourceSlot(p) == resourceSlot(pInst); });
        } else if (word == EU_SYNC) {
            after([&](const MIR_INST_EXC* p) { return smEx(p) || sync(p) || shared(p) || memory(p); });
        } else if (word == EU_GM_SYNC) {
            after([&](const MIR_INST_EXC* p) { return sync(p) || memory(p); });
        } else if (isSharedMemory(opcode)) {
            after([&](const MIR_INST_EXC* p) { return smEx(p) || sync(p) || shared(p); });
        } else if (word == EU_SM_EX) {
            after([&](const MIR_INST_EXC* p) { return sync(p) || shared(p); });
        } else if (word == EU_GM_EX) {
            after([&](const MIR_INST_EXC* p) {
                return gmSync(p) || sync(p) || (gmEx(p) && prevSlot(p) == prevSlot(pInst)) || sameSlotMemory(p);
            });
        } else if (isMemory(opcode)) {
            after([&](const MIR_INST_EXC* p) {
                return gmSync(p) || sync(p) || (gmEx(p) && prevSlot(p) == resourceSlot(pInst)) || sameSlotMemory(p);
            });
        }
        if (isTranscendental(opcode)) {
            order(SCM_CONFLICT_WEAK, CONFLICT_REG_TRANSCENDENTAL,
                  [](const MIR_INST_EXC* p) { return isTranscendental(opcodeOf(p)); });
        }
        const bool afterAccumulator = (word == kAccumulatorChainHead || word == EU_IMAC24 || word == EU_IMAC16) &&
                                      pPrevious != nullptr && (pPrevious->opcodeWord & kUsesAccumulator) != 0;
        if (pPrevious != nullptr && (afterAccumulator || (!ips && word == EU_SAMP_EX))) {
            orderPrevious(SCM_CONFLICT_WAR, CONFLICT_REG_ORDER);
        }
    }
    const auto after = [&](auto accepts) { order(SCM_CONFLICT_WAW, CONFLICT_REG_ORDER, accepts); };
    if (opcode == 0x1803 || opcode == 0x1805 || opcode == 0x1808 || opcode == 0x1809 || opcode == 0x180E) {
        after([](const MIR_INST_EXC* p) {
            return writesDestination(p) && p->dst.regKind == SCM_KIND_PREDICATE && p->dst.regNo == kEmitPredicate;
        });
    }
    if ((word & kFlowBit) != 0 || word == EU_JUMP) {
        after([](const MIR_INST_EXC*) { return true; });
    }
    const bool newerPixelShader = scmShaderType(pInfo->shaderVersion) == SCM_SHADER_PIXEL &&
                                  scmShaderMajor(pInfo->shaderVersion) >= 4;
    if (newerPixelShader && word >= EU_EMITMSK && word <= EU_EMITCLR) {
        after([](const MIR_INST_EXC* p) { return p->opcodeWord == EU_JUMP; });
    }
    // A hull shader's input loads read back the control points its emits send: in the IPS
    // DAG they stay after every earlier emission (the stream of an emit is not recorded, so
    // all of them count).
    if (ips && scmShaderType(pInfo->shaderVersion) == SCM_SHADER_HULL && inRange(opcode, 0x1100, 0x1107)) {
        after([](const MIR_INST_EXC* p) { return isEmission(opcodeOf(p)); });
    }
    if (ips && pInst->src[0].regKind == SCM_KIND_LINK) {
        order(SCM_CONFLICT_WEAK, CONFLICT_REG_ORDER,
              [](const MIR_INST_EXC* p) { return p->dst.regKind == SCM_KIND_LINK; });
    }
}

}  // namespace scm_conflict_rules
