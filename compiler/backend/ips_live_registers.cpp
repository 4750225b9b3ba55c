#include "compiler/backend/ips_live_registers.h"

#include "compiler/backend/ips_block_scheduler.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>

#include "compiler/backend/ips_dr_passes.h"
#include "compiler/backend/ips_pass_tables.h"
#include "compiler/backend/ips_sequencing_edges.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/reader_usages.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"

namespace {

// Source slots of the live masks: the three sources, the destination field read as a
// source (3 and 4) and the instruction's own predicate (5, never a tracked register).
constexpr uint32_t kSlots = 6;
constexpr uint32_t kAllSlots = (1u << kSlots) - 1;
constexpr uint32_t kDestinationRead = 3;
constexpr uint32_t kOwnPredicate = 5;

// The register limit when nothing narrows it, and the largest channel count kept live
// across the last DR boundary that still narrows it.
constexpr uint32_t kDefaultLimit = 32;
constexpr uint32_t kNarrowingChannels = 128;

const DEFINITIONS_LIST_EXC* defsOf(const DAG_tag* pDag) { return pDag->shaderInfo->programInfo->activeDefs; }

uint32_t& word(MIR_INST_EXC* pInst, uint32_t index) { return pInst->sched[index]; }

bool isItms(const MIR_INST_EXC* pInst) { return scmEUOpcode(pInst->opcodeWord) == scmEUOpcode(EU_ITMS); }

bool firstDefAt(MIR_INST_EXC* pInst, uint32_t position) {
    return ((word(pInst, SCM_SCHED_FIRST_DEF_MASK) >> position) & 1) != 0;
}

uint32_t lastUseByte(MIR_INST_EXC* pInst, uint32_t position) {
    return (word(pInst, SCM_SCHED_LAST_USE_MASK) >> (8 * position)) & 0xFF;
}

// The source slots (bit k for slot k) whose value has its last use at the repeat position.
uint32_t lastUseSlots(MIR_INST_EXC* pInst, uint32_t position) {
    return lastUseByte(pInst, position) & kAllSlots;
}

// The live bit (4 × group + channel) of the web's register; SCM_NONE when it is not tracked.
// Whether a register is tracked depends on its definitions and on the groups augmentation
// counted, not on the live bits: the static counts and the second build ask before the
// bits of the block exist.
uint32_t trackedBit(const DAG_tag* pDag, uint32_t web) {
    const WEBS_LIST_EXC* pWebs = pDag->shaderInfo->programInfo->activeWebs;
    const DEFINITIONS_LIST_EXC* pDefs = defsOf(pDag);
    if (web >= pWebs->count || pWebs->webs[web].firstDef >= pDefs->count) {
        return SCM_NONE;
    }
    const DEFINITION_EXC& first = pDefs->definitions[pWebs->webs[web].firstDef];
    const bool tracked = (first.defFlags & SCM_DEF_GROUPED) != 0 && (first.flags & SCM_DEFF_CHECK_BITS) != 0 &&
                         first.groupKey < pDag->regCount;
    return tracked ? first.groupKey * 4u + (first.channel & 3) : SCM_NONE;
}

bool liveBit(const DAG_tag* pDag, uint32_t bit) { return ((pDag->liveBits[bit / 32] >> (bit % 32)) & 1) != 0; }

// A register is live while any of its four channels is.
bool registerLive(const DAG_tag* pDag, uint32_t bit) {
    const uint32_t first = bit & ~3u;
    return ((pDag->liveBits[first / 32] >> (first % 32)) & 0xF) != 0;
}

void setLiveBit(DAG_tag* pDag, uint32_t bit, bool live) {
    const uint32_t mask = 1u << (bit % 32);
    pDag->liveBits[bit / 32] = live ? pDag->liveBits[bit / 32] | mask : pDag->liveBits[bit / 32] & ~mask;
}

// A change that stays (not a query's, which is put back): what the scheduler learnt from
// the live bits before it is out of date.
void moveLiveBit(DAG_tag* pDag, uint32_t bit, bool live) {
    if (liveBit(pDag, bit) != live) {
        setLiveBit(pDag, bit, live);
        ++pDag->liveEpoch;
    }
}

// One run of the live tracker over an instruction. A query makes its changes as a schedule
// would, so that an instruction that ends and starts registers counts what it really does,
// and puts every changed bit back at the end.
class LiveTracker {
public:
    LiveTracker(DAG_tag* pDag, uint32_t node, uint32_t slot, int unschedule, int query)
        : pDag_(pDag), pInst_(pDag->nodes[node].insts[slot]), at_{node, slot}, unschedule_(unschedule != 0),
          query_(query != 0) {}

    MIR_INST_EXC* inst() const { return pInst_; }

    // The destination of one repeat position starts its register's channel.
    void define(uint32_t bit) {
        if (unschedule_) {
            moveLiveBit(pDag_, bit, false);
            if (!registerLive(pDag_, bit)) {
                --count_;
                word(pInst_, SCM_SCHED_STARTED_REG) = SCM_NONE;
            }
            return;
        }
        const bool wasLive = registerLive(pDag_, bit);
        if (!wasLive) {
            ++count_;
            if (!query_) {
                word(pInst_, SCM_SCHED_STARTED_REG) = bit / 4;
                pDag_->regLastDef[bit / 4] = at_;
            }
        }
        change(bit, true);
    }

    // A source ends its register's channel.
    void end(uint32_t bit) {
        if (unschedule_) {
            if (!registerLive(pDag_, bit)) {
                ++count_;
            }
            moveLiveBit(pDag_, bit, true);
            return;
        }
        const bool wasLive = registerLive(pDag_, bit);
        change(bit, false);
        if (wasLive && !registerLive(pDag_, bit)) {
            --count_;
        }
    }

    // Puts back what a query changed; the count.
    int finish() {
        while (flipCount_ > 0) {
            const uint32_t bit = flipped_[--flipCount_];
            setLiveBit(pDag_, bit, !liveBit(pDag_, bit));
        }
        return count_;
    }

private:
    void change(uint32_t bit, bool live) {
        if (!query_) {
            moveLiveBit(pDag_, bit, live);
            return;
        }
        if (liveBit(pDag_, bit) == live) {
            return;
        }
        setLiveBit(pDag_, bit, live);
        if (flipCount_ < kMaxFlips) {
            flipped_[flipCount_++] = bit;
        }
    }

    static constexpr uint32_t kMaxFlips = 4 * (kSlots + 1) + 1;
    DAG_tag* pDag_;
    MIR_INST_EXC* pInst_;
    NODE_INST_INDEX_tag at_;
    bool unschedule_;
    bool query_;
    int count_ = 0;
    // Only the first flipCount_ entries are ever read: the rest need no clearing.
    uint32_t flipped_[kMaxFlips];
    uint32_t flipCount_ = 0;
};

// What the tracker looks at in one repeat position of an instruction; `tracked` has bit k
// set exactly when srcBits[k] names a tracked register.
struct PositionOperands {
    uint32_t dstBit = SCM_NONE;
    uint32_t srcBits[kSlots] = {SCM_NONE, SCM_NONE, SCM_NONE, SCM_NONE, SCM_NONE, SCM_NONE};
    uint32_t tracked = 0;

    void setSource(uint32_t k, uint32_t bit) {
        srcBits[k] = bit;
        tracked = bit != SCM_NONE ? tracked | 1u << k : tracked & ~(1u << k);
    }
};

// Calls visit(k) for each bit k set in the mask, lowest first.
template <typename F>
void forEachSetBit(uint32_t mask, F visit) {
    for (; mask != 0; mask &= mask - 1) {
        visit(static_cast<uint32_t>(std::countr_zero(mask)));
    }
}

// The register read through a source slot at a repeat position.
uint32_t slotRegister(const MIR_INST_EXC* pInst, uint32_t slot, uint32_t position) {
    if (slot >= 3) {
        return scmRegChannelOf(pInst->dst.regNo, position);
    }
    const bool noRepeat = (pInst->src[slot].chanSel & SCM_SRC_NO_REPLICATION) != 0;
    return scmRegChannelOf(pInst->src[slot].regNo, noRepeat ? 0 : position);
}

// The instruction's own definition of the register channel: by a walk through every
// definition of the register's bucket, or, in a run over the blocks of a program with tables
// large enough to be indexed (where a register is defined many times), from the index.
uint32_t ownDefinition(DAG_tag* pDag, uint32_t reg, MIR_INST_EXC* pInst) {
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    const bool large = defsOf(pDag)->count >= ReaderUsages::kGatheredDefinitions;
    const IpsClassTables* pTables = large && pDag->passTables != nullptr ? pDag->passTables->active(pInfo) : nullptr;
    uint32_t def = SCM_NONE;
    if (pTables != nullptr && pTables->findDefinition(reg, pInst, &def)) {
        return def;
    }
    return scmFindDefForInst_exc(pInfo, reg, pInst, 1);
}

// The registers of the active class an instruction lists (the same at every repeat
// position): the sources read, as a mask, and whether it defines its destination.
struct ListedRegisters {
    uint32_t useMask = 0;
    uint32_t hasDef = 0;
};

// The registers the instruction lists count only when the masks are not all; none then.
ListedRegisters listedRegisters(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst, bool masksOnly) {
    ListedRegisters listed;
    if (!masksOnly) {
        uint32_t useRegs[3] = {};
        scmGetSingleInstRegs_exc(pInfo, pInst, &listed.useMask, useRegs, &listed.hasDef, nullptr, nullptr);
    }
    return listed;
}

PositionOperands operandsAt(DAG_tag* pDag, MIR_INST_EXC* pInst, uint32_t position, bool masksOnly,
                            const ListedRegisters& listed) {
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    const uint32_t useMask = listed.useMask;
    PositionOperands operands;
    const bool itms = isItms(pInst);
    const bool dstConsidered = (firstDefAt(pInst, position) && (!itms || masksOnly)) ||
                               (!masksOnly && pInst->dst.regKind == SCM_KIND_GENERAL && listed.hasDef != 0 && !itms);
    if (dstConsidered) {
        // The instruction's own definition of this channel (not merely one in its bucket).
        const uint32_t def = ownDefinition(pDag, scmRegChannelOf(pInst->dst.regNo, position), pInst);
        if (def != SCM_NONE) {
            operands.dstBit = trackedBit(pDag, defsOf(pDag)->definitions[def].defWeb);
        }
    }
    // The slots below the own predicate whose last use is here, and (unless only the masks
    // count) the general sources the instruction lists.
    uint32_t slots = lastUseByte(pInst, position) & ((1u << kOwnPredicate) - 1);
    for (uint32_t k = 0; !masksOnly && k < 3; ++k) {
        const bool listed = pInst->src[k].regKind == SCM_KIND_GENERAL && ((useMask >> k) & 1) != 0;
        slots |= listed ? 1u << k : 0;
    }
    forEachSetBit(slots, [&](uint32_t k) {
        const uint32_t web = scmFindMirRegNoWeb_exc(pInfo, slotRegister(pInst, k, position), pInst, 1);
        operands.setSource(k, trackedBit(pDag, web));
    });
    // ITMS stores its destination field: a read of that register.
    if (itms && position == 0 && !masksOnly) {
        const uint32_t web = scmFindMirRegNoWeb_exc(pInfo, pInst->dst.regNo, pInst, 1);
        operands.setSource(kDestinationRead, trackedBit(pDag, web));
    }
    return operands;
}

void report(uint32_t bit, uint32_t* pOut) {
    if (bit != SCM_NONE && pOut != nullptr && *pOut == SCM_NONE) {
        *pOut = bit / 4;
    }
}

uint32_t lastPosition(const MIR_INST_EXC* pInst) { return pInst->repeatNo & 3; }

// ---- the node lists (bucket node mod 32, threaded through a node field, -1 ends) --------

template <typename Head>
void appendToList(DAG_tag* pDag, Head* pHeads, uint32_t DAG_NODE_EXC_tag::*next, uint32_t node) {
    pDag->nodes[node].*next = SCM_NONE;
    Head* pLink = &pHeads[node % SCM_DAG_BUCKETS];
    while (static_cast<uint32_t>(*pLink) != SCM_NONE) {
        if (static_cast<uint32_t>(*pLink) == node) {
            return;
        }
        pLink = reinterpret_cast<Head*>(&(pDag->nodes[static_cast<uint32_t>(*pLink)].*next));
    }
    *pLink = static_cast<Head>(node);
}

template <typename Head>
void removeFromList(DAG_tag* pDag, Head* pHeads, uint32_t DAG_NODE_EXC_tag::*next, uint32_t node) {
    Head* pLink = &pHeads[node % SCM_DAG_BUCKETS];
    while (static_cast<uint32_t>(*pLink) != SCM_NONE) {
        const uint32_t at = static_cast<uint32_t>(*pLink);
        if (at == node) {
            *pLink = static_cast<Head>(pDag->nodes[node].*next);
            pDag->nodes[node].*next = SCM_NONE;
            return;
        }
        pLink = reinterpret_cast<Head*>(&(pDag->nodes[at].*next));
    }
}

// ---- ending the values of earlier producers ------------------------------------------------

bool usedBy(const USES_LIST_EXC* pUses, const DEFINITION_EXC& def, const MIR_INST_EXC* pInst) {
    for (uint32_t u = def.firstUse; u < pUses->count; u = pUses->usages[u].nextUseOfDef) {
        if (pUses->usages[u].useInst == pInst) {
            return true;
        }
    }
    return false;
}

// The producer D's value ends (scheduling) or lives again (unscheduling).
void moveProducer(DAG_tag* pDag, MIR_INST_EXC* pProducer, bool unschedule) {
    const uint32_t node = pProducer->sched[SCM_SCHED_DAG_NODE_NO];
    if (node >= pDag->nodeCount) {
        return;
    }
    DAG_NODE_EXC_tag& owner = pDag->nodes[node];
    uint32_t& liveDefs = word(pProducer, SCM_SCHED_LIVE_DEF_COUNT);
    uint32_t& kills = word(pProducer, SCM_SCHED_KILL_COUNT);
    const uint32_t netRegs = word(pProducer, SCM_SCHED_INST_NET_REGS);
    if (!unschedule) {
        if (liveDefs > 0) {
            --liveDefs;
            --owner.liveValues;
            if (liveDefs == 0 && owner.liveValues == 0) {
                removeFromList(pDag, pDag->liveDefiners, &DAG_NODE_EXC_tag::nextLiveDefiner, node);
            }
        }
        ++kills;
        return;
    }
    if (netRegs >= kills && liveDefs < netRegs) {
        if (liveDefs == 0 && owner.liveValues == 0) {
            appendToList(pDag, pDag->liveDefiners, &DAG_NODE_EXC_tag::nextLiveDefiner, node);
        }
        ++liveDefs;
        ++owner.liveValues;
    }
    --kills;
}

// The definitions whose producers an instruction has ended so far, each counted once.
struct EndedDefinitions {
    uint32_t defs[4 * kSlots * 4];
    uint32_t count = 0;

    bool holds(uint32_t d) const { return std::count(defs, defs + count, d) > 0; }
    void add(uint32_t d) {
        if (count < std::size(defs)) {
            defs[count++] = d;
        }
    }
};

// Whether some repeat position of the instruction is the last use of a source.
bool endsAnyValue(MIR_INST_EXC* pInst) {
    for (uint32_t i = 0; i <= lastPosition(pInst); ++i) {
        if (lastUseSlots(pInst, i) != 0) {
            return true;
        }
    }
    return false;
}

// The producers in this block of the web of reg, as the instruction reads it, whose value
// the instruction ends.
void endProducersOf(uint32_t routine, uint32_t block, DAG_tag* pDag, MIR_INST_EXC* pInst, uint32_t reg,
                    bool unschedule, EndedDefinitions* pEnded) {
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    const DEFINITIONS_LIST_EXC* pDefs = defsOf(pDag);
    const USES_LIST_EXC* pUses = pInfo->programInfo->activeUses;
    const WEBS_LIST_EXC* pWebs = pInfo->programInfo->activeWebs;
    uint32_t def = SCM_NONE;
    uint32_t usage = SCM_NONE;
    if (scmFindFirstDefForUsage_exc(pInfo, reg, pInst, &def, &usage) == 0 ||
        pDefs->definitions[def].defWeb >= pWebs->count) {
        return;
    }
    for (uint32_t d = pWebs->webs[pDefs->definitions[def].defWeb].firstDef; d < pDefs->count;
         d = pDefs->definitions[d].nextDefInWeb) {
        const DEFINITION_EXC& member = pDefs->definitions[d];
        MIR_INST_EXC* pProducer = member.defInst;
        if (!scmIsRealMir(pProducer) || pProducer->routineNo != routine || pProducer->blockNo != block ||
            !usedBy(pUses, member, pInst) || pEnded->holds(d)) {
            continue;
        }
        const uint32_t position = (scmRegChannel(member.defReg) - scmRegChannel(pProducer->dst.regNo)) & 3;
        const int32_t netRegs = static_cast<int32_t>(word(pProducer, SCM_SCHED_INST_NET_REGS));
        if (netRegs > 0 && firstDefAt(pProducer, position)) {
            pEnded->add(d);
            moveProducer(pDag, pProducer, unschedule);
        }
    }
}

// The producers in this block whose values the instruction ends, each once.
void endProducers(uint32_t routine, uint32_t block, DAG_tag* pDag, uint32_t node, uint32_t slot, bool unschedule) {
    MIR_INST_EXC* pInst = pDag->nodes[node].insts[slot];
    // An instruction that ends no value ends no producer's: the query below would go unread.
    if (!endsAnyValue(pInst)) {
        return;
    }
    // Only the later passes skip the sources that are tracked registers: the first one needs
    // no tracker query (which changes nothing).
    uint32_t dst = SCM_NONE;
    uint32_t srcs[kSlots] = {SCM_NONE, SCM_NONE, SCM_NONE, SCM_NONE, SCM_NONE, SCM_NONE};
    if (pDag->scheduleMode != 1) {
        scmUpdateLiveOjbectsIPS_exc(pDag, node, slot, 0, 1, 1, &dst, srcs);
    }
    EndedDefinitions ended;
    for (uint32_t i = 0; i <= lastPosition(pInst); ++i) {
        forEachSetBit(lastUseSlots(pInst, i), [&](uint32_t k) {
            if (srcs[k] == SCM_NONE) {
                endProducersOf(routine, block, pDag, pInst, slotRegister(pInst, k, i), unschedule, &ended);
            }
        });
    }
}

// The register limit of the block: (256 - b) / 4 with b the channels live across the
// boundary before the last instruction's pass, when that boundary has a DR-out value (a
// pass added after the values were computed has none) and b <= 128.
uint32_t pressureLimit(const DAG_tag* pDag, const MIR_INST_EXC* pLast) {
    const uint32_t pass = pLast != nullptr ? pLast->sched[SCM_SCHED_DR_PASS] : 0;
    if (pass == 0 || pass == SCM_NONE || pDag->drOut == nullptr || pass - 1 >= pDag->drOutCount) {
        return kDefaultLimit;
    }
    const uint32_t channels = pDag->drOut[pass - 1];
    return channels <= kNarrowingChannels ? (256 - channels) / 4 : kDefaultLimit;
}

struct NetChange {
    int32_t channels = 0;
    int32_t regs = 0;
};

// The source slots the tracker names no register for.
uint32_t untrackedSlots(const uint32_t* pSrcs) {
    uint32_t slots = 0;
    for (uint32_t k = 0; k < kSlots; ++k) {
        slots |= pSrcs[k] == SCM_NONE ? 1u << k : 0;
    }
    return slots;
}

// What an instruction adds to the live channels and to the counted live registers: one for
// each repeat position that first defines a channel, less one for each source value whose
// last use is there. Its destination counts when dstCounts, source slot k when bit k of
// countedSlots is set. An EMITCLR without repeats is counted over all four positions.
NetChange netChangeOf(MIR_INST_EXC* pInst, bool dstCounts, uint32_t countedSlots) {
    const uint32_t last = pInst->opcodeWord == EU_EMITCLR && pInst->repeatNo == 0 ? 3 : lastPosition(pInst);
    NetChange net;
    for (uint32_t i = 0; i <= last; ++i) {
        if (firstDefAt(pInst, i)) {
            ++net.channels;
            net.regs += dstCounts ? 1 : 0;
        }
        forEachSetBit(lastUseSlots(pInst, i), [&](uint32_t k) {
            --net.channels;
            net.regs -= (countedSlots >> k & 1u) != 0 ? 1 : 0;
        });
    }
    return net;
}

// The registers of one word of live bits (eight registers, a nibble each) with a channel
// live: the low bit of each nibble gathers the nibble's four.
uint32_t liveRegistersIn(uint32_t word) {
    word |= word >> 1;
    word |= word >> 2;
    return static_cast<uint32_t>(std::popcount(word & 0x11111111u));
}

// Tracked registers live now: a register is live while any of its channels is. Counted a
// word of live bits at a time; the last word only over the registers there are.
uint32_t liveRegisterCount(const DAG_tag* pDag) {
    if (pDag->liveBits == nullptr) {
        return 0;
    }
    const uint32_t fullWords = pDag->regCount / 8;
    uint32_t count = 0;
    for (uint32_t w = 0; w < fullWords; ++w) {
        count += liveRegistersIn(pDag->liveBits[w]);
    }
    const uint32_t rest = pDag->regCount % 8;
    if (rest != 0) {
        count += liveRegistersIn(pDag->liveBits[fullWords] & ((1u << (4 * rest)) - 1));
    }
    return count;
}

// The tracked registers of the block's live-in definitions start live, defined before the
// block. Every definition of a web marks the same bit: augmentation lists one per web.
void markLiveInRegisters(DAG_tag* pDag) {
    const DEFINITIONS_LIST_EXC* pDefs = defsOf(pDag);
    const WEBS_LIST_EXC* pWebs = pDag->shaderInfo->programInfo->activeWebs;
    for (uint32_t w = 0; w < (pDefs->count + 31) / 32; ++w) {
        for (uint32_t left = pDag->liveInDefs[w]; left != 0; left &= left - 1) {
            const uint32_t d = 32 * w + static_cast<uint32_t>(std::countr_zero(left));
            if (d >= pDefs->count) {
                break;
            }
            const uint32_t bit = trackedBit(pDag, pDefs->definitions[d].defWeb);
            if (bit != SCM_NONE && pDefs->definitions[d].defWeb < pWebs->count) {
                moveLiveBit(pDag, bit, true);
                pDag->regLastDef[bit / 4] = NODE_INST_INDEX_tag{SCM_NONE, 0};
            }
        }
    }
}

// The pressure edge to back off with, as (from node, to node) in *pEdge, left (SCM_NONE,
// SCM_NONE) when the schedule goes on as it is. Over the hard limit in the first pass only
// the registers now live are looked at, and no edge may hold back a check; otherwise any
// pending shrinker may go before a node still holding live values, and the edges that
// lengthen the DR chain are taken only when far above the entry pressure. 0, or
// 0x80000002.
int choosePressureEdge(DAG_tag* pDag, NODE_INST_INDEX_tag* pEdge) {
    const uint32_t count = liveRegisterCount(pDag);
    const bool overLimit = pDag->pressureLimit < count;
    const int32_t mode = pDag->scheduleMode;
    const bool secondPass = pDag->rescheduleToggle != 0;
    if (!(overLimit && mode == 1) &&
        (pDag->liveRegs <= static_cast<int32_t>(pDag->pressureBase) || (mode != 2 && secondPass))) {
        return SCM_STATUS_SUCCESS;
    }
    if (overLimit && mode == 1) {
        const int status = scmSearchLegalSequencingEdgesIPS_exc(pDag, 1);
        if (status == SCM_STATUS_SUCCESS && pDag->edgeCandidateCount + pDag->costlyEdgeCount != 0) {
            *pEdge = scmSelectTheBestSequenceEdgeIPS_exc(pDag, 0, 1);
        }
        return status;
    }
    if ((overLimit && mode != 2) || (!overLimit && mode != 2 && secondPass)) {
        return SCM_STATUS_SUCCESS;
    }
    const int status = scmSearchLegalSequencingEdgesIPS_exc(pDag, 0);
    const bool everyCandidate = pDag->liveRegs > static_cast<int32_t>(pDag->pressureHigh);
    const uint32_t candidates = pDag->edgeCandidateCount + (everyCandidate ? pDag->costlyEdgeCount : 0);
    if (status == SCM_STATUS_SUCCESS && candidates != 0) {
        *pEdge = scmSelectTheBestSequenceEdgeIPS_exc(pDag, everyCandidate ? 0 : 1, 0);
    }
    return status;
}

}  // namespace

int scmUpdateLiveOjbectsIPS_exc(DAG_tag* pDag, uint32_t node, uint32_t slot, int unschedule, int query, int masksOnly,
                                uint32_t* pDstReg, uint32_t* pSrcRegs) {
    if (pDag->regCount == 0) {
        return 0;  // the block tracks no register: no operand can name one
    }
    // Before the block's live bits exist the tracked operands are only reported.
    const bool counts = pDag->liveBits != nullptr;
    LiveTracker tracker(pDag, node, slot, unschedule, query);
    MIR_INST_EXC* pInst = tracker.inst();
    const uint32_t last = lastPosition(pInst);
    const ListedRegisters listed = listedRegisters(pDag->shaderInfo, pInst, masksOnly != 0);
    // A position reads its sources before it writes; taking an instruction back undoes the
    // positions in the reverse order.
    for (uint32_t n = 0; n <= last; ++n) {
        const uint32_t i = unschedule != 0 ? last - n : n;
        const PositionOperands operands = operandsAt(pDag, pInst, i, masksOnly != 0, listed);
        report(operands.dstBit, pDstReg);
        if (pSrcRegs != nullptr) {
            forEachSetBit(operands.tracked, [&](uint32_t k) { report(operands.srcBits[k], &pSrcRegs[k]); });
        }
        if (!counts) {
            continue;
        }
        if (unschedule != 0 && operands.dstBit != SCM_NONE) {
            tracker.define(operands.dstBit);
        }
        forEachSetBit(operands.tracked, [&](uint32_t k) { tracker.end(operands.srcBits[k]); });
        if (unschedule == 0 && operands.dstBit != SCM_NONE) {
            tracker.define(operands.dstBit);
        }
    }
    return tracker.finish();
}

int scmComputeGENKILLSetIPS_exc(uint32_t, uint32_t, DAG_tag* pDag, int buildLists) {
    std::fill(std::begin(pDag->growNodes), std::end(pDag->growNodes), -1);
    std::fill(std::begin(pDag->shrinkNodes), std::end(pDag->shrinkNodes), -1);
    std::fill(std::begin(pDag->liveDefiners), std::end(pDag->liveDefiners), SCM_NONE);
    std::fill(std::begin(pDag->pendingShrinkers), std::end(pDag->pendingShrinkers), SCM_NONE);
    const bool everyRegister = pDag->scheduleMode == 1;
    for (uint32_t node = 0; node < pDag->nodeCount; ++node) {
        DAG_NODE_EXC_tag& n = pDag->nodes[node];
        int32_t nodeRegs = 0;
        for (uint32_t slot = 0; slot < n.instCount; ++slot) {
            MIR_INST_EXC* pInst = n.insts[slot];
            // Counting every register needs no tracker query (which changes nothing).
            uint32_t dst = SCM_NONE;
            uint32_t srcs[kSlots] = {SCM_NONE, SCM_NONE, SCM_NONE, SCM_NONE, SCM_NONE, SCM_NONE};
            if (!everyRegister) {
                scmUpdateLiveOjbectsIPS_exc(pDag, node, slot, 0, 1, 1, &dst, srcs);
            }
            const NetChange net = netChangeOf(pInst, everyRegister || dst == SCM_NONE,
                                              everyRegister ? kAllSlots : untrackedSlots(srcs));
            word(pInst, SCM_SCHED_INST_NET_CHANNELS) = static_cast<uint32_t>(net.channels);
            word(pInst, SCM_SCHED_INST_NET_REGS) = static_cast<uint32_t>(net.regs);
            word(pInst, SCM_SCHED_LIVE_DEF_COUNT) = static_cast<uint32_t>(net.regs);
            nodeRegs += net.regs;
        }
        n.netLiveChange = nodeRegs;
        n.liveValues = nodeRegs;
        if (buildLists == 0) {
            continue;
        }
        if (nodeRegs > 0) {
            appendToList(pDag, pDag->growNodes, &DAG_NODE_EXC_tag::nextGrow, node);
        } else if (nodeRegs < 0) {
            appendToList(pDag, pDag->shrinkNodes, &DAG_NODE_EXC_tag::nextShrink, node);
            appendToList(pDag, pDag->pendingShrinkers, &DAG_NODE_EXC_tag::nextPendingShrinker, node);
        }
    }
    return SCM_STATUS_SUCCESS;
}

int scmUpdateGenKillSubSetIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag, uint32_t node, int unschedule) {
    DAG_NODE_EXC_tag& n = pDag->nodes[node];
    for (uint32_t i = 0; i < n.instCount; ++i) {
        const uint32_t slot = unschedule != 0 ? n.instCount - 1 - i : i;
        endProducers(routine, block, pDag, node, slot, unschedule != 0);
    }
    if (n.netLiveChange < 0) {
        if (unschedule != 0) {
            appendToList(pDag, pDag->pendingShrinkers, &DAG_NODE_EXC_tag::nextPendingShrinker, node);
        } else {
            removeFromList(pDag, pDag->pendingShrinkers, &DAG_NODE_EXC_tag::nextPendingShrinker, node);
        }
    } else if (n.netLiveChange > 0) {
        if (unschedule != 0) {
            removeFromList(pDag, pDag->liveDefiners, &DAG_NODE_EXC_tag::nextLiveDefiner, node);
        } else {
            appendToList(pDag, pDag->liveDefiners, &DAG_NODE_EXC_tag::nextLiveDefiner, node);
        }
    }
    return SCM_STATUS_SUCCESS;
}

void scmUpdateLiveCRFCountIPS_exc(DAG_tag* pDag, uint32_t node, int unschedule) {
    DAG_NODE_EXC_tag& n = pDag->nodes[node];
    if (unschedule != 0) {
        // The counts come back from the snapshots when the schedule is undone.
        for (uint32_t i = n.instCount; i-- > 0;) {
            scmUpdateLiveOjbectsIPS_exc(pDag, node, i, 1, 0, 1, nullptr, nullptr);
        }
        return;
    }
    for (uint32_t slot = 0; slot < n.instCount; ++slot) {
        MIR_INST_EXC* pInst = n.insts[slot];
        scmUpdateLiveOjbectsIPS_exc(pDag, node, slot, 0, 0, 1, nullptr, nullptr);
        pDag->liveRegs += static_cast<int32_t>(word(pInst, SCM_SCHED_INST_NET_REGS));
        pDag->liveChannels += static_cast<int32_t>(word(pInst, SCM_SCHED_INST_NET_CHANNELS));
        pDag->maxLiveRegs = std::max(pDag->maxLiveRegs, pDag->liveRegs);
        pDag->maxLiveChannels = std::max(pDag->maxLiveChannels, pDag->liveChannels);
        pInst->schedMore[SCM_SCHED_SNAP_LIVE_REGS] = static_cast<uint32_t>(pDag->liveRegs);
        pInst->schedMore[SCM_SCHED_SNAP_MAX_LIVE_REGS] = static_cast<uint32_t>(pDag->maxLiveRegs);
        pInst->schedMore[SCM_SCHED_SNAP_LIVE_CHANNELS] = static_cast<uint32_t>(pDag->liveChannels);
        pInst->schedMore[SCM_SCHED_SNAP_MAX_LIVE_CHANNELS] = static_cast<uint32_t>(pDag->maxLiveChannels);
        word(pInst, SCM_SCHED_CYCLE) = pDag->cycle;
    }
    n.scheduledCycle = pDag->cycle;
    n.order = pDag->scheduledCount;
}

int scmInitLiveObjOfBlockIPS_exc(DAG_tag* pDag) {
    if (pDag->liveBits == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    std::fill(pDag->regLastDef, pDag->regLastDef + pDag->regCount, NODE_INST_INDEX_tag{0, 0});
    if (pDag->liveInDefs != nullptr) {
        markLiveInRegisters(pDag);
        scmFreeCompilerMemory_exc(pDag->shaderInfo->compilerInfo, pDag->liveInDefs);
        pDag->liveInDefs = nullptr;
    }
    return SCM_STATUS_SUCCESS;
}

int scmBackTrackToHandleCRFPressureIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag, int* pBacktracked) {
    *pBacktracked = 0;
    const BASIC_BLOCK* pBlock = scmBlockAt(scmRoutineAt(pDag->shaderInfo, routine), block);
    pDag->pressureLimit = pressureLimit(pDag, pBlock != nullptr ? pBlock->lastMir : nullptr);
    NODE_INST_INDEX_tag edge{SCM_NONE, SCM_NONE};
    int status = choosePressureEdge(pDag, &edge);
    if (status != SCM_STATUS_SUCCESS || edge.node == SCM_NONE) {
        return status;
    }
    const uint32_t from = edge.node;
    const uint32_t to = edge.slot;
    // Back to the node that made the register live, then the freeing node goes first.
    status = scmUnScheduleDAGNodesIPS_exc(routine, block, pDag, to);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    const uint32_t fromSlot = pDag->nodes[from].instCount != 0 ? pDag->nodes[from].instCount - 1u : 0u;
    const DAG_CONFLICT_EXC_tag conflict{from, fromSlot, to, 0, SCM_CONFLICT_SEQUENCING, 0, CONFLICT_REG_ORDER};
    EDGE_OPTION_CODE_tag option = EDGE_OPTION_NONE;
    int drChanged = 0;
    status = scmAddEdgeToDAGIPS_exc(pDag, from, to, &conflict, &drChanged, 1, &option);
    if (status == SCM_STATUS_SUCCESS && drChanged != 0) {
        status = scmInitDRPassInfoIPS_exc(routine, block, pDag, 1);
    }
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    ++pDag->nodes[from].sequencedCount;
    *pBacktracked = 1;
    return SCM_STATUS_SUCCESS;
}
