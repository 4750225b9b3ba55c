#include "compiler/backend/scm_scheduler_exc.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "compiler/backend/scm_conflict_rules.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/def_use_chains.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"

using namespace scm_conflict_rules;

namespace {

// An inclusive range of opcode numbers and its class. Numbers without a mnemonic inside a
// range take the range's class.
struct OpcodeRange {
    uint16_t first;
    uint16_t last;
    uint8_t combineClass;
};

constexpr OpcodeRange kRanges[] = {
    {0x1000, 0x1007, SCM_COMBINE_BYPMOV},  // CLD, CLD_IO, CLD_IC, CLD_ICO, ...
    {0x0CA6, 0x0CA6, SCM_COMBINE_BYPMOV},  // MOV
    {0x0CA8, 0x0CAB, SCM_COMBINE_BYPBIT},  // BFREV, BFE, CBS, FFB
    {0x1F00, 0x1F00, SCM_COMBINE_PREALU},  // MOVIMM
    {0x0CA0, 0x0CA0, SCM_COMBINE_PREALU},  // DEALI
    {0x0CA4, 0x0CA4, SCM_COMBINE_PREALU},  // REPL
    {0x0000, 0x0000, SCM_COMBINE_ALU},     // FMAD
    {0x0100, 0x0100, SCM_COMBINE_ALU},     // FMAD2
    {0x0400, 0x0400, SCM_COMBINE_ALU},     // IMUL32
    {0x0500, 0x0500, SCM_COMBINE_ALU},
    {0x0800, 0x0802, SCM_COMBINE_ALU},     // FADD, FMUL, FMAC
    {0x0880, 0x0887, SCM_COMBINE_ALU},     // IMUL24 ... ISUBC
    {0x088C, 0x088D, SCM_COMBINE_ALU},     // SHL, SHR
    {0x0892, 0x0892, SCM_COMBINE_ALU},     // AVE
    {0x0C00, 0x0C04, SCM_COMBINE_ALU},     // FRC, ROUND, ..., FMOV
    {0x0C10, 0x0C13, SCM_COMBINE_ALU},     // ROUND_NE, ROUND_Z, ROUND_PI, ROUND_NI
    {0x0C80, 0x0C87, SCM_COMBINE_ALU},     // IMUL24I ... ISUBCI
    {0x0C8C, 0x0C8D, SCM_COMBINE_ALU},     // SHLI, SHRI
    {0x1F20, 0x1F20, SCM_COMBINE_ALU},     // ENUM
    {0x0C05, 0x0C0B, SCM_COMBINE_FMT},     // FFTP, FPTF, FLTFX, FXTFL, FLTFX_CC, FX32TFL, ...
    {0x0803, 0x0806, SCM_COMBINE_POST},    // CLAMP, MAX, MIN, FCMP
    {0x0888, 0x088B, SCM_COMBINE_POST},    // IMAX, IMIN, ICMP, ICLAMP
    {0x088E, 0x0891, SCM_COMBINE_POST},    // NOR, AND, OR, XOR
    {0x0894, 0x0894, SCM_COMBINE_POST},    // LPCMP
    {0x08A1, 0x08A2, SCM_COMBINE_POST},    // PACKL, PACKH
    {0x08A4, 0x08A4, SCM_COMBINE_POST},    // BFI
    {0x0C88, 0x0C8B, SCM_COMBINE_POST},    // IMAXI, IMINI, ICMPI, ICLAMPI
    {0x0C8E, 0x0C94, SCM_COMBINE_POST},    // NORI ... LPCMPI
    {0x0CA1, 0x0CA2, SCM_COMBINE_POST},    // UNPACKL, UNPACKH
    {0x1803, 0x1804, SCM_COMBINE_POST},    // CULLKILL, SWAPIDX
    {0x1809, 0x1809, SCM_COMBINE_POST},    // GBCSTAT
    {0x180E, 0x180E, SCM_COMBINE_POST},    // TRIVKILL
    {0x0200, 0x0200, SCM_COMBINE_BR},      // SEL
    {0x0CA5, 0x0CA5, SCM_COMBINE_BR},      // BLR
    {0x1900, 0x1914, SCM_COMBINE_BR},      // B, BL, IFANY, IFALL, BR, BRL, ..., IBLPC
    {0x1920, 0x1923, SCM_COMBINE_BR},      // BI, BLI, IFANYI, IFALLI
};

// Opcode numbers from here on take no class.
constexpr uint32_t kClassedOpcodes = 0x2000;

constexpr bool rangesFitTheTable() {
    for (const OpcodeRange& range : kRanges) {
        if (range.first > range.last || range.last >= kClassedOpcodes || range.combineClass == SCM_COMBINE_NONE) {
            return false;
        }
        for (const OpcodeRange& other : kRanges) {
            if (&other != &range && other.first <= range.last && range.first <= other.last) {
                return false;
            }
        }
    }
    return true;
}
static_assert(rangesFitTheTable(), "disjoint classed ranges below the table's end");

// The class of every opcode number below kClassedOpcodes, looked up instead of searching the
// ranges for each instruction (the combiner classes every instruction of a block per pass).
constexpr std::array<uint8_t, kClassedOpcodes> classTable() {
    std::array<uint8_t, kClassedOpcodes> table{};
    for (const OpcodeRange& range : kRanges) {
        for (uint32_t opcode = range.first; opcode <= range.last; ++opcode) {
            table[opcode] = range.combineClass;
        }
    }
    return table;
}

constexpr std::array<uint8_t, kClassedOpcodes> kClassOfOpcode = classTable();

}  // namespace

uint32_t scmStaticCombineType_exc(uint32_t opcodeWord) {
    const uint32_t opcode = opcodeWord & 0xFFFF;
    return opcode < kClassedOpcodes ? kClassOfOpcode[opcode] : SCM_COMBINE_NONE;
}

namespace {

constexpr uint32_t kMaxFillers = 14;
// Kinds the delay-slot filling compares: general, predicate and fixed general registers.
constexpr uint32_t kKindFixed = SCM_KIND_HARDWARE;
// The loop-counter registers the loop-head branch writes.
constexpr uint32_t kLoopCounterRegs[] = {0x70, 0x71};
// Mapped keys of registers without a hardware mapping keep their MIR kind apart.
constexpr uint32_t kUnmappedKind = 0x80000000u;

bool isComparedKind(uint32_t kind) {
    return kind == SCM_KIND_GENERAL || kind == SCM_KIND_PREDICATE || kind == kKindFixed;
}

bool isNop(const MIR_INST_EXC* pInst) { return pInst->opcodeWord == EU_NOP; }

bool combinedWithNext(const MIR_INST_EXC* pInst) { return scmMirFlag(pInst, SCM_MIRF_BUNDLE); }

bool isConsideredBranch(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = opcodeOf(pInst);
    const bool branch = inRange(opcode, 0x1900, 0x1914) || opcode == 0x0CA5 || inRange(opcode, 0x1920, 0x1923);
    return branch && pInst->condCode != 0 && pInst->src[0].regKind == SCM_KIND_PREDICATE && pInst->prevInst != nullptr;
}

// The channels a source reads: channel 0 of a scalar source, else 0 to repeatNo.
uint32_t sourceChannels(const MIR_INST_EXC* pInst, uint32_t s) {
    if ((pInst->src[s].chanSel & SCM_SRC_NO_REPLICATION) != 0) {
        return 1;
    }
    return pInst->repeatNo >= 3 ? 0xF : (2u << pInst->repeatNo) - 1;
}

// The channels of the destination a candidate writes.
uint32_t writtenChannels(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = opcodeOf(pInst);
    if (inRange(opcode, 0xF00, 0xFFF) && opcode != 0xFF0) {
        return pInst->sampleMask & 0xF;
    }
    if (isLoadWithMask(opcode)) {
        return scmMirFlagField(pInst, SCM_MIRF_MEMORY_MASK, 4);
    }
    return allChannels(pInst);
}

struct HardwareReg {
    uint32_t kind;
    uint32_t regNo;
};

// The set of one branch group's registers; adding to a full set marks it overflowed.
class RegisterSet {
public:
    RegisterSet(SCM_SHADER_INFO_EXC* pInfo, REGISTER_DESC* pEntries) : info_(pInfo), entries_(pEntries) {}

    void clear() {
        std::memset(entries_, 0, SCM_DELAY_SET_ENTRIES * sizeof(REGISTER_DESC));
        used_ = 0;
        overflowed_ = false;
    }

    HardwareReg map(MIR_INST_EXC* pInst, uint32_t kind, uint32_t regNo, bool isUse) const {
        const RESOURCE_REQ_EXC request{kind, 0, regNo, 0, 0};
        RESOURCE_EXC result{};
        if (scmResolveMirToLirMapping_exc(info_, &request, pInst, isUse ? 1 : 0, &result)) {
            return {result.kind, result.regNo};
        }
        return {kUnmappedKind | kind, regNo};
    }

    void add(HardwareReg reg, bool written) {
        for (uint32_t i = 0; i < used_; ++i) {
            const REGISTER_DESC& e = entries_[i];
            if (e.kind == reg.kind && e.regNo == reg.regNo && e.written == (written ? 1u : 0u)) {
                return;
            }
        }
        if (used_ == SCM_DELAY_SET_ENTRIES) {
            overflowed_ = true;
            return;
        }
        entries_[used_++] = {reg.kind, reg.regNo, written ? 1u : 0u, 1};
    }

    bool has(HardwareReg reg, bool anyUse) const {
        return findInSet(entries_, reg.kind, reg.regNo, anyUse ? 1 : 0) != 0;
    }

    bool overflowed() const { return overflowed_; }

private:
    SCM_SHADER_INFO_EXC* info_;
    REGISTER_DESC* entries_;
    uint32_t used_ = 0;
    bool overflowed_ = false;
};

// Calls visit(hardware register) for every channel in `channels` of an operand register.
template <typename F>
void forEachChannel(const RegisterSet& set, MIR_INST_EXC* pInst, uint32_t kind, uint32_t regNo, uint32_t channels,
                    bool isUse, F visit) {
    for (uint32_t c = 0; c < 4; ++c) {
        if ((channels >> c) & 1) {
            visit(set.map(pInst, kind, scmRegChannelOf(regNo, c), isUse));
        }
    }
}

template <typename F>
void forEachImplicitPredicate(const RegisterSet& set, MIR_INST_EXC* pInst, F visit) {
    for (uint32_t reg = SCM_PRED_FIXED_FIRST; reg <= SCM_PRED_FIXED_LAST; reg += 4) {
        visit(set.map(pInst, SCM_KIND_PREDICATE, reg, false));
    }
}

// Calls visit(hardware register) for every register the instruction reads: its read
// sources of the compared kinds and its execution predicates (a predicate is read like
// any register: an instruction moved below a group that writes it would run under the
// new value).
template <typename F>
void forEachRead(const RegisterSet& set, MIR_INST_EXC* pInst, F visit) {
    for (uint32_t s = 0; s < 3; ++s) {
        const MIR_SRC_REG& src = pInst->src[s];
        if (readsSource(pInst, s) && isComparedKind(src.regKind)) {
            forEachChannel(set, pInst, src.regKind, src.regNo, sourceChannels(pInst, s), true, visit);
        }
    }
    for (const MIR_PREDICATE& pred : pInst->pred) {
        if (pred.present) {
            visit(set.map(pInst, SCM_KIND_PREDICATE, pred.regNo, true));
        }
    }
}

// Records one member of the branch group (the branch itself included: a register target
// or any other operand it reads must not change under it either).
void recordMember(RegisterSet& set, MIR_INST_EXC* pInst) {
    const MIR_DST_REG& dst = pInst->dst;
    if ((pInst->opcodeWord & kWritesDestination) != 0 && isComparedKind(dst.regKind)) {
        forEachChannel(set, pInst, dst.regKind, dst.regNo, allChannels(pInst), false,
                       [&](HardwareReg reg) { set.add(reg, true); });
    }
    if (scmMirFlag(pInst, SCM_MIRF_SETS_CC)) {
        forEachImplicitPredicate(set, pInst, [&](HardwareReg reg) { set.add(reg, true); });
    }
    forEachRead(set, pInst, [&](HardwareReg reg) { set.add(reg, false); });
}

// False when the candidate must stay before the group: it writes a register the group
// reads or writes, or reads one it writes, or is a barrier or a flow instruction.
bool independentOfGroup(const RegisterSet& set, MIR_INST_EXC* pInst) {
    if ((pInst->opcodeWord & kFlowBit) != 0 || pInst->opcodeWord == EU_JUMP || pInst->opcodeWord == EU_SYNC ||
        pInst->opcodeWord == EU_GM_SYNC) {
        return false;
    }
    bool conflict = false;
    const MIR_DST_REG& dst = pInst->dst;
    if ((pInst->opcodeWord & kWritesDestination) != 0 && isComparedKind(dst.regKind)) {
        forEachChannel(set, pInst, dst.regKind, dst.regNo, writtenChannels(pInst), false,
                       [&](HardwareReg reg) { conflict = conflict || set.has(reg, true); });
    }
    if (scmMirFlag(pInst, SCM_MIRF_SETS_CC)) {
        forEachImplicitPredicate(set, pInst, [&](HardwareReg reg) { conflict = conflict || set.has(reg, true); });
    }
    if (pInst->opcodeWord == EU_ITMS && (dst.regKind == SCM_KIND_GENERAL || dst.regKind == kKindFixed)) {
        forEachChannel(set, pInst, dst.regKind, dst.regNo, allChannels(pInst), true,
                       [&](HardwareReg reg) { conflict = conflict || set.has(reg, false); });
    }
    forEachRead(set, pInst, [&](HardwareReg reg) { conflict = conflict || set.has(reg, false); });
    return !conflict;
}

// The instruction may not be separated from the one before it: a member of a combined
// group, or the SAMP_EX that extends a sample.
bool gluedToPrevious(const MIR_INST_EXC* pInst) {
    return scmMirContinuesBundle(pInst) || pInst->opcodeWord == EU_SAMP_EX;
}

void markFiller(MIR_INST_EXC* pInst, const MIR_INST_EXC* pBranch, uint32_t& count) {
    if (!isNop(pInst)) {
        pInst->delaySlotOf = scmGetMirIndex_exc(pBranch);
        ++count;
    }
}

void unmarkFiller(MIR_INST_EXC* pInst, uint32_t& count) {
    if (!isNop(pInst)) {
        pInst->delaySlotOf = SCM_NONE;
        --count;
    }
}

// Slots of an IFALL taken from the block that follows: its instructions run in the delay
// slots without moving, up to the first flow instruction (a branch inside another
// branch's window has no meaning) and within 15 slots in all, never ending inside a
// combined group.
uint32_t countFollowingFillers(ROUTINE_EXC* pRoutine, MIR_INST_EXC* pBranch,
                               uint32_t count) {
    MIR_INST_EXC* pNext = pBranch->nextInst;
    if (pNext == nullptr || pNext->routineNo != pBranch->routineNo) {
        return 0;
    }
    BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, pNext->blockNo);
    if (pBlock == nullptr || pBlock->removed || pBlock->firstMir == nullptr) {
        return 0;
    }
    uint32_t extra = 0;
    MIR_INST_EXC* pLast = nullptr;  // the last instruction inside the window
    bool cut = false;
    for (MIR_INST_EXC* p = pBlock->firstMir; p != nullptr; p = p->nextInst) {
        if ((p->opcodeWord & kFlowBit) != 0 || p->opcodeWord == EU_JUMP) {
            cut = true;
            break;
        }
        markFiller(p, pBranch, extra);
        pLast = p;
        if (extra > kMaxFillers - count) {
            cut = true;
            break;
        }
        if (p == pBlock->lastMir) {
            break;
        }
    }
    // A window that ends inside a combined group gives that group's members back.
    if (cut && pLast != nullptr && combinedWithNext(pLast)) {
        for (MIR_INST_EXC* p = pLast; p != nullptr && p != pBlock->firstMir->prevInst && combinedWithNext(p);
             p = p->prevInst) {
            unmarkFiller(p, extra);
        }
    }
    return extra;
}

// Moves the branch group [first .. branch] before `pTop`, keeping its order.
void moveGroupAbove(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock, MIR_INST_EXC* pGroupFirst,
                    MIR_INST_EXC* pBranch, MIR_INST_EXC* pTop) {
    MIR_INST_EXC* pPosition = pTop;
    for (MIR_INST_EXC* p = pBranch;;) {
        MIR_INST_EXC* pPrevious = p->prevInst;
        scmDeleteMirInst_exc(pInfo, routine, pBlock, p);
        scmInsertMirInstAutoUpdate_exc(&pPosition, pInfo, p, 1);
        if (p == pGroupFirst) {
            break;
        }
        p = pPrevious;
    }
}

// Fills the delay slots of the branch that ends the block. A group whose registers do not
// fit the set is left where it is.
void fillBlock(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock, RegisterSet& set) {
    MIR_INST_EXC* pBranch = pBlock->lastMir;
    if (pBlock->removed || pBranch == nullptr || !isConsideredBranch(pBranch)) {
        return;
    }
    set.clear();
    set.add(set.map(pBranch, SCM_KIND_PREDICATE, pBranch->src[0].regNo, true), false);
    if (opcodeOf(pBranch) == 0x1914) {
        for (uint32_t reg : kLoopCounterRegs) {
            set.add({SCM_KIND_PREDICATE, reg}, true);
        }
    }
    recordMember(set, pBranch);
    MIR_INST_EXC* pGroupFirst = pBranch;
    while (pGroupFirst->prevInst != nullptr && combinedWithNext(pGroupFirst->prevInst)) {
        if (pGroupFirst == pBlock->firstMir) {
            return;  // the group runs past the block's start
        }
        pGroupFirst = pGroupFirst->prevInst;
        recordMember(set, pGroupFirst);
    }
    if (set.overflowed() || pGroupFirst == pBlock->firstMir) {
        return;
    }
    uint32_t count = 0;
    MIR_INST_EXC* pTop = pGroupFirst;  // the topmost instruction moved over
    for (MIR_INST_EXC* p = pGroupFirst->prevInst; p != nullptr; p = p->prevInst) {
        if (count == kMaxFillers || !independentOfGroup(set, p)) {
            break;
        }
        markFiller(p, pBranch, count);
        pTop = p;
        if (p == pBlock->firstMir) {
            break;
        }
    }
    // The scan stopped inside a combined group (or between a sample and its extension):
    // the members it accepted are given back.
    while (pTop != pGroupFirst && pTop != pBlock->firstMir && gluedToPrevious(pTop)) {
        unmarkFiller(pTop, count);
        pTop = pTop->nextInst;
    }
    if (count == 0 || pTop == pGroupFirst) {
        for (MIR_INST_EXC* p = pTop; p != pGroupFirst; p = p->nextInst) {
            p->delaySlotOf = SCM_NONE;
        }
        return;
    }
    uint32_t extra = 0;
    if (count + 1 <= kMaxFillers && pBranch->opcodeWord == EU_IFALL) {
        extra = countFollowingFillers(scmRoutineAt(pInfo, routine), pBranch, count);
    }
    moveGroupAbove(pInfo, routine, pBlock, pGroupFirst, pBranch, pTop);
    pBranch->delaySlots = count + extra;
}

}  // namespace

int findInSet(const REGISTER_DESC* pSet, uint32_t kind, uint32_t regNo, int anyUse) {
    for (uint32_t i = 0; i < SCM_DELAY_SET_ENTRIES; ++i) {
        const REGISTER_DESC& e = pSet[i];
        if (e.valid != 0 && e.kind == kind && e.regNo == regNo && (anyUse != 0 || e.written != 0)) {
            return 1;
        }
    }
    return 0;
}

int scmFillBranchDelaySlots_exc(SCM_SHADER_INFO_EXC* pInfo) {
    void* pMemory = nullptr;
    if (scmAllocateCompilerMemory_exc(pInfo->compilerInfo, SCM_DELAY_SET_ENTRIES * sizeof(REGISTER_DESC), &pMemory) !=
        SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    RegisterSet set(pInfo, static_cast<REGISTER_DESC*>(pMemory));
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        if (pRoutine == nullptr) {
            continue;
        }
        scmForEachMirOfRoutine(pRoutine, [](MIR_INST_EXC* pInst) { pInst->delaySlotOf = SCM_NONE; });
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
            BASIC_BLOCK* pBlock = &pRoutine->blocks[b];
            if (pBlock->firstMir == nullptr || pBlock->lastMir == nullptr) {
                break;
            }
            fillBlock(pInfo, r, pBlock, set);
        }
    }
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pMemory);
    return SCM_STATUS_SUCCESS;
}

namespace {

// The operand kind of the forwarding register, and of the address register SETA writes.
constexpr uint32_t kKindForwarded = 5;
constexpr uint32_t kKindAddress = 4;
constexpr uint32_t kLatency = 7;
constexpr uint32_t kAddressLatency = 11;

// A producer whose result its next group member takes straight from the forwarding path.
bool forwardsToGroupMember(uint32_t opcode) {
    if (opcode <= 0x17FF) {
        return opcode != 0x0CA5 && opcode != 0x0FF0 && opcode != 0x1180 && opcode != 0x1190;
    }
    return opcode == 0x18A0 || opcode == 0x1F00 || (opcode & 0x1812) == 0x1810;
}

bool isEmitOrJump(uint32_t opcode) {
    return opcode == 0x1F08 || inRange(opcode, 0x1800, 0x1802) || inRange(opcode, 0x1805, 0x1808) ||
           inRange(opcode, 0x180A, 0x180D);
}

// The instruction reaches a register through an index.
bool addressesRelatively(const MIR_INST_EXC* pInst) {
    if (scmMirFlag(pInst, SCM_MIRF_INDEXED) || pInst->dst.indexReg != SCM_NO_INDEX_REG) {
        return true;
    }
    for (const MIR_SRC_REG& src : pInst->src) {
        if (src.indexReg != SCM_NO_INDEX_REG) {
            return true;
        }
    }
    return false;
}

}  // namespace

int INST_CAUSES_DEPENDENCY(uint32_t opcodeWord) { return scmCausesDependency(opcodeWord) ? 1 : 0; }

uint32_t scmGetConflictLatency_exc(DAG_tag*, MIR_INST_EXC* pProducer, MIR_INST_EXC* pConsumer, uint32_t kind) {
    if (kind != SCM_CONFLICT_RAW) {
        return 0;
    }
    const bool next = pProducer->nextInst == pConsumer;
    if (next && combinedWithNext(pProducer) && pProducer->dst.regKind == kKindForwarded &&
        forwardsToGroupMember(opcodeOf(pProducer))) {
        return 0;
    }
    if (next && (((pProducer->opcodeWord & kUsesAccumulator) != 0 && pConsumer->opcodeWord == EU_FMAC) ||
                 ((pProducer->opcodeWord & kWritesCarry) != 0 && (pConsumer->opcodeWord & kReadsCarry) != 0))) {
        return 0;
    }
    if (INST_CAUSES_DEPENDENCY(pProducer->opcodeWord) || pProducer->opcodeWord == EU_ITMS ||
        isEmitOrJump(opcodeOf(pConsumer))) {
        return 0;
    }
    if (next && pProducer->opcodeWord == EU_ITML) {
        return pConsumer->opcodeWord == EU_ITML ? 0 : kLatency;
    }
    if (pProducer->opcodeWord == EU_SETA &&
        (addressesRelatively(pConsumer) || pConsumer->dst.regKind == kKindAddress ||
         pConsumer->src[0].regKind == kKindAddress)) {
        return kAddressLatency;
    }
    return kLatency;
}

int scmAllocateDag_exc(SCM_SHADER_INFO_EXC* pInfo) {
    DAG_tag* pDag = scmProgramDag(pInfo);
    if (pDag == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pDag->shaderInfo = pInfo;
    // The IPS passes keep their pools for the compilation's next pass; these replace them.
    if (pDag->nodes != nullptr) {
        scmDeallocateDagIPS_exc(pDag);
    }
    if (!scmAllocateDagPools(pInfo, pInfo->compilerInfo, pDag, false)) {
        scmDeallocateDag_exc(pDag);
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    return SCM_STATUS_SUCCESS;
}

int scmDeallocateDag_exc(DAG_tag* pDag) {
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    SCM_COMPILERINFO_EXC* pCompiler = pInfo->compilerInfo;
    for (void** ppArray : {reinterpret_cast<void**>(&pDag->nodes), reinterpret_cast<void**>(&pDag->roots),
                           reinterpret_cast<void**>(&pDag->conflicts), reinterpret_cast<void**>(&pDag->noStallRoots),
                           reinterpret_cast<void**>(&pDag->savedNoStallRoots),
                           reinterpret_cast<void**>(&pDag->candidateNodes)}) {
        scmFreeCompilerMemory_exc(pCompiler, *ppArray);
        *ppArray = nullptr;
    }
    scmDestroyLookasideList_exc(pInfo, &pDag->edgePool);
    pDag->nodeCount = pDag->nodeCapacity = pDag->rootCount = pDag->rootCapacity = 0;
    pDag->conflictCount = pDag->conflictCapacity = pDag->noStallRootCount = pDag->noStallRootCapacity = 0;
    pDag->savedNoStallRootCount = pDag->candidateNodeCount = 0;
    pDag->savedNoStallRootCapacity = pDag->candidateNodeCapacity = 0;
    return SCM_STATUS_SUCCESS;
}

int scmAddOneToDagSet_exc(DAG_tag* pDag, uint32_t pool) {
    SCM_COMPILERINFO_EXC* pCompiler = pDag->shaderInfo->compilerInfo;
    switch (pool) {
    case SCM_DAG_POOL_NODES:
        return scmCountAndGrowDagArray(pCompiler, pDag->nodes, pDag->nodeCount, pDag->nodeCapacity, SCM_DAG_NODE_STEP);
    case SCM_DAG_POOL_ROOTS:
        return scmCountAndGrowDagArray(pCompiler, pDag->roots, pDag->rootCount, pDag->rootCapacity, SCM_DAG_ROOT_STEP);
    case SCM_DAG_POOL_CONFLICTS:
        return scmCountAndGrowDagArray(pCompiler, pDag->conflicts, pDag->conflictCount, pDag->conflictCapacity,
                        SCM_DAG_CONFLICT_STEP);
    case SCM_DAG_POOL_NO_STALL_ROOTS:
        return scmCountAndGrowDagArray(pCompiler, pDag->noStallRoots, pDag->noStallRootCount, pDag->noStallRootCapacity,
                        SCM_DAG_LIST_STEP);
    case SCM_DAG_POOL_SAVED_NO_STALL_ROOTS:
        return scmCountAndGrowDagArray(pCompiler, pDag->savedNoStallRoots, pDag->savedNoStallRootCount,
                        pDag->savedNoStallRootCapacity, SCM_DAG_LIST_STEP);
    case SCM_DAG_POOL_CANDIDATE_NODES:
        return scmCountAndGrowDagArray(pCompiler, pDag->candidateNodes, pDag->candidateNodeCount, pDag->candidateNodeCapacity,
                        SCM_DAG_LIST_STEP);
    default:
        return SCM_STATUS_SUCCESS;
    }
}

int scmAddConflict_exc(DAG_tag* pDag, uint32_t producerNode, uint32_t node, uint32_t kind, uint32_t regType) {
    const uint32_t latency =
        scmGetConflictLatency_exc(pDag, pDag->nodes[producerNode].insts[0], pDag->nodes[node].insts[0], kind);
    for (uint32_t i = 0; i < pDag->conflictCount; ++i) {
        const DAG_CONFLICT_EXC_tag& c = pDag->conflicts[i];
        if (c.fromNode == producerNode && c.latency >= latency) {
            return SCM_STATUS_SUCCESS;
        }
    }
    pDag->conflicts[pDag->conflictCount] = {producerNode, 0, node, 0, kind, latency, regType};
    return scmAddOneToDagSet_exc(pDag, SCM_DAG_POOL_CONFLICTS);
}

namespace {

constexpr uint32_t kPassBitCombinedDrPass = 12;
constexpr uint8_t kNoCensus = SCM_SCHED_FLAG_NO_CENSUS | SCM_SCHED_FLAG_NO_CENSUS_2;

DAG_NODE_EXC_tag& nodeOf(DAG_tag* pDag, uint32_t node) { return pDag->nodes[node]; }
MIR_INST_EXC* instOf(DAG_tag* pDag, uint32_t node) { return pDag->nodes[node].insts[0]; }
uint32_t& drPassOf(MIR_INST_EXC* pInst) { return pInst->sched[SCM_SCHED_DR_PASS]; }
uint32_t& checkStateOf(MIR_INST_EXC* pInst) { return pInst->schedHead[SCM_SCHED_HEAD_CHECK_STATE]; }
uint32_t& schedFlagsOf(MIR_INST_EXC* pInst) { return pInst->schedMore[SCM_SCHED_FLAGS]; }
bool waitsForCheck(const MIR_INST_EXC* pInst) { return scmMirFlag(pInst, SCM_MIRF_CHECK_READ); }
bool isLongLatency(const MIR_INST_EXC* pInst) { return INST_CAUSES_DEPENDENCY(pInst->opcodeWord) != 0; }

// The DAG's node holding the instruction: the chain of its pool index's bucket.
uint32_t findNode(const DAG_tag* pDag, const MIR_INST_EXC* pInst) {
    for (uint32_t n = pDag->nodeBuckets[pInst->poolIndex % SCM_DAG_BUCKETS]; n != SCM_NONE;
         n = pDag->nodes[n].nextInBucket) {
        if (pDag->nodes[n].insts[0] == pInst) {
            return n;
        }
    }
    return SCM_NONE;
}

// Conflicts of `node` of the kind from every earlier node the test accepts.
template <typename F>
int markFromEarlier(DAG_tag* pDag, uint32_t node, uint32_t kind, uint32_t regType, uint32_t* pMaxDrPass, F accepts) {
    for (uint32_t n = 0; n < node; ++n) {
        if (accepts(instOf(pDag, n))) {
            const int status = scmMarkConflict_exc(pDag, nullptr, n, node, kind, regType, pMaxDrPass);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
    }
    return SCM_STATUS_SUCCESS;
}

// The block's first instruction starts where flows join: every instruction waits for it.
bool startsAtJoin(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pFirst) {
    return pInfo->programInfo->hasCondFlow != 0 &&
           (scmMirFlag(pFirst, SCM_MIRF_BLOCK_START) || pFirst->targetBlock != SCM_NONE);
}

// The nearest earlier node of the block that writes the register, SCM_NONE when none.
uint32_t nearestWriter(DAG_tag* pDag, uint32_t node, uint32_t regNo, uint32_t mirKind) {
    for (uint32_t n = node; n-- > 0;) {
        bool writes = false;
        forEachRegisterWrite(pDag->shaderInfo, instOf(pDag, n),
                             [&](uint32_t reg, uint32_t kind) { writes = writes || (reg == regNo && kind == mirKind); });
        if (writes) {
            return n;
        }
    }
    return SCM_NONE;
}

}  // namespace

int scmMarkConflict_exc(DAG_tag* pDag, MIR_INST_EXC* pProducer, uint32_t producerNode, uint32_t node, uint32_t kind,
                        uint32_t regType, uint32_t* pMaxDrPass) {
    if (pProducer != nullptr) {
        producerNode = findNode(pDag, pProducer);
    }
    if (producerNode == SCM_NONE || producerNode == node) {
        return SCM_STATUS_SUCCESS;
    }
    MIR_INST_EXC* pFrom = instOf(pDag, producerNode);
    MIR_INST_EXC* pTo = instOf(pDag, node);
    *pMaxDrPass = std::max(*pMaxDrPass, drPassOf(pFrom));
    // The address register and the instruction it addresses stay in one DR pass.
    if (pFrom->opcodeWord == EU_SETA && addressesRelatively(pTo)) {
        drPassOf(pFrom) = *pMaxDrPass;
    }
    if (drPassOf(pFrom) != 0 && waitsForCheck(pTo) && checkStateOf(pFrom) == 0) {
        checkStateOf(pFrom) = pDag->shaderInfo->programInfo->schedulerOptions.pressureMode == 3 ? 2 : 4;
    }
    const int status = scmAddConflict_exc(pDag, producerNode, node, kind, regType);
    if (status == SCM_STATUS_SUCCESS && kind == SCM_CONFLICT_RAW && isLongLatency(pTo)) {
        nodeOf(pDag, producerNode).checkConsumer = static_cast<int32_t>(node);
    }
    return status;
}

int scmMarkRAWConflict_exc(DAG_tag* pDag, MIR_INST_EXC* pInst, uint32_t regNo, uint32_t node, uint32_t* pMaxDrPass,
                           uint32_t mirKind) {
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    const uint32_t regType = selectClassOf(pInfo, mirKind);
    const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    uint32_t def = SCM_NONE;
    uint32_t usage = SCM_NONE;
    for (int found = scmFindFirstDefForUsage_exc(pInfo, regNo, pInst, &def, &usage); found != 0;
         found = scmFindNextDefForUsage_exc(pInfo, regNo, pInst, &def, &usage)) {
        MIR_INST_EXC* pDef = pDefs->definitions[def].defInst;
        if (!scmIsRealMir(pDef) || pDef == pInst || !sameBlock(pDef, pInst)) {
            continue;
        }
        const int status = scmMarkConflict_exc(pDag, pDef, SCM_NONE, node, SCM_CONFLICT_RAW, regType, pMaxDrPass);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    // The tables may not know the writer: one inserted after they were made (the index
    // loaders' additions, the zero moves of reads no definition reached). The read takes
    // what the nearest earlier writer of the block leaves.
    const uint32_t writer = regType > CONFLICT_REG_PRED ? SCM_NONE : nearestWriter(pDag, node, regNo, mirKind);
    return writer == SCM_NONE
               ? SCM_STATUS_SUCCESS
               : scmMarkConflict_exc(pDag, nullptr, writer, node, SCM_CONFLICT_RAW, regType, pMaxDrPass);
}

int scmAddWawWar_exc(DAG_tag* pDag, MIR_INST_EXC* pInst, uint32_t node, uint32_t regType, uint32_t* pMaxDrPass,
                     uint32_t regNo) {
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    const USES_LIST_EXC* pUses = pInfo->programInfo->activeUses;
    int status = SCM_STATUS_SUCCESS;
    auto mark = [&](MIR_INST_EXC* pProducer, uint32_t producerNode, uint32_t kind) {
        if (status == SCM_STATUS_SUCCESS) {
            status = scmMarkConflict_exc(pDag, pProducer, producerNode, node, kind, regType, pMaxDrPass);
        }
    };
    // Every definition of the register and every read of one: those of instructions after
    // this one are not in the DAG yet and give nothing.
    uint32_t cursor = SCM_NONE;
    for (uint32_t d = scmFindNextDefForReg_exc(pInfo, regNo, &cursor); d != SCM_NONE;
         d = scmFindNextDefForReg_exc(pInfo, regNo, &cursor)) {
        const DEFINITION_EXC& definition = pDefs->definitions[d];
        if (scmIsRealMir(definition.defInst) && definition.defInst != pInst && sameBlock(definition.defInst, pInst)) {
            mark(definition.defInst, SCM_NONE, SCM_CONFLICT_WAW);
        }
        for (uint32_t u = definition.firstUse; u < pUses->count; u = pUses->usages[u].nextUseOfDef) {
            MIR_INST_EXC* pUser = pUses->usages[u].useInst;
            if (scmIsRealMir(pUser) && pUser != pInst && sameBlock(pUser, pInst)) {
                mark(pUser, SCM_NONE, SCM_CONFLICT_WAR);
            }
        }
    }
    // The reads and writes the tables do not record: reads that no definition reached,
    // writes made after the tables (zero moves of such reads).
    if (regType <= CONFLICT_REG_PRED) {
        const uint32_t mirKind = regType == CONFLICT_REG_CRF ? SCM_KIND_GENERAL : SCM_KIND_PREDICATE;
        for (uint32_t n = 0; n < node && status == SCM_STATUS_SUCCESS; ++n) {
            bool reads = false;
            bool writes = false;
            forEachRegisterRead(pInfo, instOf(pDag, n), [&](uint32_t reg, uint32_t kind, bool) {
                reads = reads || (reg == regNo && kind == mirKind);
                return SCM_STATUS_SUCCESS;
            });
            forEachRegisterWrite(pInfo, instOf(pDag, n),
                                 [&](uint32_t reg, uint32_t kind) { writes = writes || (reg == regNo && kind == mirKind); });
            if (writes) {
                mark(nullptr, n, SCM_CONFLICT_WAW);
            }
            if (reads) {
                mark(nullptr, n, SCM_CONFLICT_WAR);
            }
        }
    }
    return status;
}

int scmCheckRAW_exc(DAG_tag* pDag, MIR_INST_EXC* pInst, uint32_t node, uint32_t* pMaxDrPass) {
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    const bool hasPrevious = node > 0;
    int status = SCM_STATUS_SUCCESS;
    auto fromNode = [&](uint32_t producer, uint32_t regType) {
        if (status == SCM_STATUS_SUCCESS) {
            status = scmMarkConflict_exc(pDag, nullptr, producer, node, SCM_CONFLICT_RAW, regType, pMaxDrPass);
        }
    };
    // A carry reader reads what the nearest earlier carry writer left, next to it or not.
    uint32_t carryWriter = SCM_NONE;
    for (uint32_t n = node; readsCarry(pInst) && carryWriter == SCM_NONE && n-- > 0;) {
        carryWriter = writesCarry(instOf(pDag, n)) ? n : SCM_NONE;
    }
    if (carryWriter != SCM_NONE) {
        fromNode(carryWriter, CONFLICT_REG_ORDER);
    }
    if (pInst->opcodeWord == EU_ITMS && hasPrevious && instOf(pDag, node - 1)->opcodeWord == EU_ITMS) {
        fromNode(node - 1, CONFLICT_REG_ITM);
    }
    if (pInst->opcodeWord == EU_ITML && status == SCM_STATUS_SUCCESS) {
        status = markFromEarlier(pDag, node, SCM_CONFLICT_RAW, CONFLICT_REG_ITM, pMaxDrPass, [&](MIR_INST_EXC* p) {
            return p->opcodeWord == EU_ITMS && !differentSlots(p, pInst);
        });
    }
    if (status == SCM_STATUS_SUCCESS) {
        status = forEachRegisterRead(pInfo, pInst, [&](uint32_t reg, uint32_t kind, bool tabled) {
            if (tabled) {
                return scmMarkRAWConflict_exc(pDag, pInst, reg, node, pMaxDrPass, kind);
            }
            const uint32_t writer = nearestWriter(pDag, node, reg, kind);
            return writer == SCM_NONE ? SCM_STATUS_SUCCESS
                                      : scmMarkConflict_exc(pDag, nullptr, writer, node, SCM_CONFLICT_RAW,
                                                            CONFLICT_REG_CRF, pMaxDrPass);
        });
    }
    if ((pInfo->passMask >> kPassBitCombinedDrPass) & 1) {
        for (uint32_t s = 3; s-- > 0;) {
            const uint32_t kind = pInst->src[s].regKind;
            if (readsSource(pInst, s) && (kind == SCM_KIND_BYPASS || kind == SCM_KIND_SFWD) && hasPrevious) {
                fromNode(node - 1, CONFLICT_REG_CRF);
            }
        }
    }
    if (hasPrevious && startsAtJoin(pInfo, instOf(pDag, 0))) {
        fromNode(0, CONFLICT_REG_ORDER);
    }
    return status;
}

namespace {

// The write conflicts of the destination and of the registers written beside it.
int addWriteConflicts(DAG_tag* pDag, MIR_INST_EXC* pInst, uint32_t node, uint32_t* pMaxDrPass) {
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    const MIR_DST_REG& dst = pInst->dst;
    int status = SCM_STATUS_SUCCESS;
    auto write = [&](uint32_t regNo, uint32_t regType) {
        if (status == SCM_STATUS_SUCCESS) {
            status = scmAddWawWar_exc(pDag, pInst, node, regType, pMaxDrPass, regNo);
        }
    };
    const bool noConflicts = dst.regKind == SCM_KIND_FIXED_4;
    if (writesDestination(pInst) && pInst->opcodeWord != EU_ITMS && !noConflicts) {
        const uint32_t regType = selectClassOf(pInfo, dst.regKind);
        scm_conflict_rules::forEachChannel(dst.regNo, conflictWriteChannels(pInst), [&](uint32_t reg) {
            write(reg, regType);
            return status;
        });
    }
    if (writesDestination(pInst) && dst.regKind == SCM_KIND_REG_INDEXED) {
        scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_GENERAL);
        scmForEachIndexedOutputReg(pInfo, pInst, [&](uint32_t reg) { write(reg, CONFLICT_REG_CRF); });
    } else if (writesDestination(pInst) && dst.regKind == SCM_KIND_XSHARP_INDEXED) {
        scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_GENERAL);
        write(scmXSharpBaseReg(pInfo, dst.indexReg), CONFLICT_REG_CRF);
    }
    if (scmMirFlag(pInst, SCM_MIRF_SETS_CC)) {
        scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_PREDICATE);
        for (uint32_t reg = SCM_PRED_FIXED_FIRST; reg <= SCM_PRED_FIXED_LAST; reg += 4) {
            write(reg, CONFLICT_REG_PRED);
        }
    }
    return status;
}

// The orders that no register carries (the ordering table).
int addOrderings(DAG_tag* pDag, MIR_INST_EXC* pInst, uint32_t node, uint32_t* pMaxDrPass) {
    int status = SCM_STATUS_SUCCESS;
    const MIR_INST_EXC* pPrevious = node > 0 ? instOf(pDag, node - 1) : nullptr;
    forEachOrder(
        pDag->shaderInfo, pInst, pPrevious, false,
        [&](uint32_t kind, uint32_t regType, auto accepts) {
            if (status == SCM_STATUS_SUCCESS) {
                status = markFromEarlier(pDag, node, kind, regType, pMaxDrPass, accepts);
            }
        },
        [&](uint32_t kind, uint32_t regType) {
            if (status == SCM_STATUS_SUCCESS) {
                status = scmMarkConflict_exc(pDag, nullptr, node - 1, node, kind, regType, pMaxDrPass);
            }
        });
    return status;
}

}  // namespace

int scmBuildConflictForInstruction_exc(DAG_tag* pDag, MIR_INST_EXC* pInst, uint32_t node, uint32_t* pMaxDrPass) {
    int status = scmCheckRAW_exc(pDag, pInst, node, pMaxDrPass);
    if (status == SCM_STATUS_SUCCESS) {
        status = addWriteConflicts(pDag, pInst, node, pMaxDrPass);
    }
    if (status == SCM_STATUS_SUCCESS) {
        status = addOrderings(pDag, pInst, node, pMaxDrPass);
    }
    scmSetRegisterAllocTypeDefUseOnly_exc(pDag->shaderInfo, SCM_CLASS_GENERAL);
    return status;
}

namespace {

// Opens node `node` for the instruction, in the bucket of the instruction's pool index.
void openNode(DAG_tag* pDag, uint32_t node, MIR_INST_EXC* pInst) {
    scmOpenDagNode(pDag, node, pInst->poolIndex % SCM_DAG_BUCKETS);
    DAG_NODE_EXC_tag& n = nodeOf(pDag, node);
    n.insts[0] = pInst;
    n.instCount = 1;
    pInst->sched[SCM_SCHED_COMBINE_INDEX] = SCM_NONE;
    pInst->sched[SCM_SCHED_COMBO_INDEX] = SCM_NONE;
    pInst->sched[SCM_SCHED_DAG_NODE_NO] = pInst->sched[SCM_SCHED_DAG_NODE_NO_SAVED] = node;
    pInst->sched[SCM_SCHED_DAG_NODE_SLOT] = pInst->sched[SCM_SCHED_DAG_NODE_SLOT_SAVED] = 0;
}

// The older scheduler's priority mark, by its options on reading inputs and writing outputs.
bool hasPriority(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst) {
    const SCHEDULER_OPTIONS_EXC& options = pInfo->programInfo->schedulerOptions;
    bool readsInput = false;
    for (uint32_t s = 0; s < 3; ++s) {
        const MIR_SRC_REG& src = pInst->src[s];
        readsInput = readsInput || (readsSource(pInst, s) && src.regKind == SCM_KIND_GENERAL &&
                                    inRange(src.regNo, 0xC6000, 0xC6FFF));
    }
    const bool writesOutput = (writesDestination(pInst) || pInst->opcodeWord == EU_ITMS) &&
                              pInst->dst.regKind == SCM_KIND_GENERAL && pInst->dst.regNo > 0xC6FFF;
    return (options.inputPriority == 1 && readsInput) || (options.inputPriority == 2 && !readsInput) ||
           (options.outputPriority == 1 && writesOutput) || (options.outputPriority == 2 && !writesOutput);
}

// With combined DR passes: the instruction and the group members before it (one NOP may
// stand between two) share the highest DR pass among them.
void shareGroupDrPass(MIR_INST_EXC* pInst) {
    auto previousMember = [pInst](MIR_INST_EXC* p) -> MIR_INST_EXC* {
        MIR_INST_EXC* q = p->prevInst;
        if (q != nullptr && isNop(q) && sameBlock(q, pInst)) {
            q = q->prevInst;
        }
        return q != nullptr && sameBlock(q, pInst) && combinedWithNext(q) ? q : nullptr;
    };
    uint32_t highest = drPassOf(pInst);
    bool any = false;
    for (MIR_INST_EXC* q = previousMember(pInst); q != nullptr; q = previousMember(q)) {
        highest = std::max(highest, drPassOf(q));
        any = true;
    }
    if (!any) {
        return;
    }
    drPassOf(pInst) = highest;
    for (MIR_INST_EXC* q = previousMember(pInst); q != nullptr; q = previousMember(q)) {
        drPassOf(q) = highest;
    }
}

// A check-waiting instruction settles the check states of the block's earlier producers:
// in its DR pass (or the one before, for a long-latency waiter) the result is there.
void resolveCheckStates(DAG_tag* pDag, uint32_t node) {
    MIR_INST_EXC* pInst = instOf(pDag, node);
    for (uint32_t n = 0; n < node; ++n) {
        MIR_INST_EXC* p = instOf(pDag, n);
        uint32_t& state = checkStateOf(p);
        if (state != 2 && state != 4) {
            continue;
        }
        const bool samePass = drPassOf(p) == drPassOf(pInst) ||
                              (drPassOf(p) + 1 == drPassOf(pInst) && isLongLatency(pInst));
        state = samePass ? state - 1 : 0;
    }
}

// One edge per collected conflict; a node without any is a root.
int addEdges(DAG_tag* pDag, uint32_t node) {
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    for (uint32_t i = 0; i < pDag->conflictCount; ++i) {
        const DAG_CONFLICT_EXC_tag& c = pDag->conflicts[i];
        auto* pEdge = static_cast<DAG_EDGE_EXC_tag*>(scmAllocateFromLookasideList_exc(pInfo, &pDag->edgePool));
        if (pEdge == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        *pEdge = DAG_EDGE_EXC_tag{};
        pEdge->fromNode = c.fromNode;
        pEdge->toNode = node;
        pEdge->conflictLatency = pEdge->latency = c.latency;
        pEdge->kind = c.kind;
        pEdge->regType = c.regType;
        pEdge->firstConflict = SCM_NONE;
        pEdge->nextSucc = nodeOf(pDag, c.fromNode).succEdges;
        nodeOf(pDag, c.fromNode).succEdges = pEdge;
        pEdge->nextPred = nodeOf(pDag, node).predEdges;
        nodeOf(pDag, node).predEdges = pEdge;
        ++pDag->edgeCount;
    }
    nodeOf(pDag, node).pendingPreds = pDag->conflictCount;
    if (pDag->conflictCount == 0) {
        pDag->roots[pDag->rootCount] = node;
        return scmAddOneToDagSet_exc(pDag, SCM_DAG_POOL_ROOTS);
    }
    return SCM_STATUS_SUCCESS;
}

// Opens the instruction's node, collects its conflicts, gives it its DR pass and edges.
int addInstructionNode(DAG_tag* pDag, MIR_INST_EXC* pInst, uint32_t* pHighest) {
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    const uint32_t node = pDag->nodeCount;
    openNode(pDag, node, pInst);
    if (hasPriority(pInfo, pInst)) {
        nodeOf(pDag, node).state |= SCM_DAG_NODE_PRIORITY;
    }
    pDag->conflictCount = 0;
    uint32_t maxDrPass = 0;
    int status = scmBuildConflictForInstruction_exc(pDag, pInst, node, &maxDrPass);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    drPassOf(pInst) = isLongLatency(pInst) ? maxDrPass + 1 : maxDrPass;
    if (((pInfo->passMask >> kPassBitCombinedDrPass) & 1) && !isLongLatency(pInst)) {
        shareGroupDrPass(pInst);
    }
    if (waitsForCheck(pInst) && maxDrPass != 0) {
        resolveCheckStates(pDag, node);
    }
    status = addEdges(pDag, node);
    if (status == SCM_STATUS_SUCCESS) {
        status = scmAddOneToDagSet_exc(pDag, SCM_DAG_POOL_NODES);
    }
    *pHighest = std::max(*pHighest, drPassOf(pInst));
    return status;
}

// Calls visit(instruction) for every real reader of the instruction's first definition
// of the register (active class).
template <typename F>
void forEachReader(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t regNo, F visit) {
    const uint32_t d = scmFindMirRegNoDef_exc(pInfo, regNo, pInst, 0);
    const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    const USES_LIST_EXC* pUses = pInfo->programInfo->activeUses;
    if (d == SCM_NONE) {
        return;
    }
    for (uint32_t u = pDefs->definitions[d].firstUse; u < pUses->count; u = pUses->usages[u].nextUseOfDef) {
        if (scmIsRealMir(pUses->usages[u].useInst)) {
            visit(pUses->usages[u].useInst);
        }
    }
}

bool isConstantOrInputLoad(const MIR_INST_EXC* pInst) {
    return inRange(opcodeOf(pInst), 0x1000, 0x1107) && pInst->dst.regKind == SCM_KIND_GENERAL;
}

// A load issues in the DR pass of its first later reader: raised to it, then lowered again
// to each reader of a lower pass (never below where it was).
void followReadersDrPass(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pLoad) {
    bool raised = false;
    forEachReader(pInfo, pLoad, pLoad->dst.regNo, [&](MIR_INST_EXC* pUser) {
        if (!sameBlock(pUser, pLoad)) {
            return;  // another block's DR passes are counted from its own start
        }
        if (!raised && drPassOf(pUser) > drPassOf(pLoad)) {
            pLoad->sched[SCM_SCHED_SAVED_DR_PASS] = drPassOf(pLoad);
            drPassOf(pLoad) = drPassOf(pUser);
            schedFlagsOf(pLoad) |= SCM_SCHED_FLAG_DR_RAISED;
            raised = true;
        } else if (raised && drPassOf(pUser) < drPassOf(pLoad)) {
            drPassOf(pLoad) = std::max(drPassOf(pUser), pLoad->sched[SCM_SCHED_SAVED_DR_PASS]);
        }
    });
}

// The DR census of the block: the instructions of each DR pass, those that wait for a
// check apart.
void countDrPasses(DAG_tag* pDag, const BASIC_BLOCK& block) {
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    const uint32_t pressureMode = pInfo->programInfo->schedulerOptions.pressureMode;
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_GENERAL);
    scmForEachInRange(block.firstMir, block.lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
        if ((schedFlagsOf(pInst) & kNoCensus) != 0) {
            return;
        }
        const bool longLatency = isLongLatency(pInst);
        if (!longLatency && !waitsForCheck(pInst) && writesDestination(pInst) &&
            pInst->dst.regKind == SCM_KIND_GENERAL) {
            forEachReader(pInfo, pInst, pInst->dst.regNo, [&](MIR_INST_EXC* pUser) {
                if (!isLongLatency(pUser)) {
                    return;
                }
                const uint32_t state = checkStateOf(pInst);
                if (state == 0 || state == 3) {
                    schedFlagsOf(pInst) |= SCM_SCHED_FLAG_FEEDS_CHECK;
                } else if (state == 1) {
                    schedFlagsOf(pUser) &= ~static_cast<uint32_t>(SCM_SCHED_FLAG_PENDING_CHECK);
                }
            });
        }
        if (isConstantOrInputLoad(pInst)) {
            followReadersDrPass(pInfo, pInst);
        }
        const uint32_t pass = drPassOf(pInst);
        if (waitsForCheck(pInst)) {
            ++pDag->passWaitingNodes[longLatency ? pass - 1 : pass];
        } else if (longLatency) {
            ++pDag->passPlainNodes[pass - 1];
        } else if (pressureMode != 3 || (schedFlagsOf(pInst) & SCM_SCHED_FLAG_FEEDS_CHECK) == 0 || pass == 0) {
            ++pDag->passPlainNodes[pass];
        }
    });
}

}  // namespace

int scmBuildDag_exc(uint32_t routine, uint32_t block, DAG_tag* pDag) {
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    BASIC_BLOCK& b = pInfo->programInfo->routines[routine].blocks[block];
    pDag->nodeCount = 0;
    pDag->rootCount = 0;
    pDag->edgeCount = 0;
    for (uint32_t& head : pDag->nodeBuckets) {
        head = SCM_NONE;
    }
    uint32_t highest = 0;
    int status = SCM_STATUS_SUCCESS;
    if (b.firstMir != nullptr && b.lastMir != nullptr) {
        scmForEachInRange(b.firstMir, b.lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
            if (status == SCM_STATUS_SUCCESS) {
                status = addInstructionNode(pDag, pInst, &highest);
            }
        });
    }
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_GENERAL);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    return scmCountDrPasses_exc(routine, block, pDag, highest);
}

int scmCountDrPasses_exc(uint32_t routine, uint32_t block, DAG_tag* pDag, uint32_t highest) {
    SCM_SHADER_INFO_EXC* pInfo = pDag->shaderInfo;
    BASIC_BLOCK& b = pInfo->programInfo->routines[routine].blocks[block];
    b.drPassCount = highest;
    pDag->drPassCount = highest;
    SCM_COMPILERINFO_EXC* pCompiler = pInfo->compilerInfo;
    for (int32_t** ppCensus : {&pDag->passPlainNodes, &pDag->passWaitingNodes}) {
        scmFreeCompilerMemory_exc(pCompiler, *ppCensus);
        *ppCensus = nullptr;
        uint32_t counters = 0;
        if (!scmAllocateDagArray(pCompiler, *ppCensus, counters, highest + 1)) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
    }
    if (b.firstMir != nullptr && b.lastMir != nullptr) {
        countDrPasses(pDag, b);
    }
    return SCM_STATUS_SUCCESS;
}

// ---- dependencies across a block boundary ---------------------------------------------------

namespace {

// Cycles that separate a producer at a block's end from the next block's first readers.
constexpr uint32_t kBoundaryCycles = 6;

bool isFlow(const MIR_INST_EXC* pInst) { return (pInst->opcodeWord & EU_ATTR_BRANCH) != 0; }
bool isAccumulatorReader(uint32_t word) {
    return word == kAccumulatorChainHead || word == EU_FMAC || word == EU_IMAC24 || word == EU_IMAC16;
}
bool writesOutput(const MIR_INST_EXC* pInst) {
    return scmWritesDestination(pInst) && pInst->dst.regKind == SCM_KIND_GENERAL &&
           inRange(pInst->dst.regNo, SCM_REG_OUTPUT_SLOT_BASE, SCM_REG_PATCH_OUTPUT_BASE - 1);
}
// The destination is a register written (an ITMS names the register it stores).
bool writesRegister(const MIR_INST_EXC* pInst) {
    return scmWritesDestination(pInst) && pInst->opcodeWord != EU_ITMS;
}

// Whether a channel the later instruction reads through source s is one the earlier writes.
bool readsWritten(const MIR_INST_EXC* pEarlier, const MIR_INST_EXC* pLater, uint32_t s) {
    const MIR_SRC_REG& src = pLater->src[s];
    const MIR_DST_REG& dst = pEarlier->dst;
    if (!scmMirReadsSource(pLater, s) || src.regKind != dst.regKind || src.regKind == SCM_KIND_IMMEDIATE) {
        return false;
    }
    const uint32_t read = scmMirReadChannels(pLater, s);
    const uint32_t written = scmMirWrittenChannels(pEarlier);
    for (uint32_t c = 0; c < 4; ++c) {
        for (uint32_t w = 0; w < 4 && ((read >> c) & 1); ++w) {
            if (((written >> w) & 1) && scmRegChannelOf(src.regNo, c) == scmRegChannelOf(dst.regNo, w)) {
                return true;
            }
        }
    }
    return false;
}

// Whether the later instruction writes a register channel the earlier one reads.
bool overwritesRead(const MIR_INST_EXC* pEarlier, const MIR_INST_EXC* pLater) {
    if (!writesRegister(pLater)) {
        return false;
    }
    const MIR_DST_REG& dst = pLater->dst;
    const uint32_t written = scmMirWrittenChannels(pLater);
    for (uint32_t s = 0; s < 3; ++s) {
        const MIR_SRC_REG& src = pEarlier->src[s];
        if (!scmMirReadsSource(pEarlier, s) || src.regKind != dst.regKind || src.regKind == SCM_KIND_IMMEDIATE) {
            continue;
        }
        const uint32_t read = scmMirReadChannels(pEarlier, s);
        for (uint32_t c = 0; c < 4; ++c) {
            for (uint32_t w = 0; w < 4 && ((read >> c) & 1) && !SKIP_SRC_BY_MASK(pEarlier, s, c); ++w) {
                if (((written >> w) & 1) && scmRegChannelOf(src.regNo, c) == scmRegChannelOf(dst.regNo, w)) {
                    return true;
                }
            }
        }
    }
    return false;
}

bool relativeOrAddress(const MIR_INST_EXC* pInst) {
    return addressesRelatively(pInst) || pInst->dst.regKind == kKindAddress;
}

// Both write a common register channel of one kind; a relative or address destination is
// compared through the index range of the other.
bool writeSameRegister(const MIR_INST_EXC* pEarlier, const MIR_INST_EXC* pLater) {
    const MIR_DST_REG& a = pEarlier->dst;
    const MIR_DST_REG& b = pLater->dst;
    if (!writesRegister(pEarlier) || !writesRegister(pLater) || a.regKind != b.regKind) {
        return false;
    }
    if (relativeOrAddress(pEarlier) || relativeOrAddress(pLater)) {
        return scmIsMirRegInIndexRange_exc(pEarlier, b.regNo) || scmIsMirRegInIndexRange_exc(pLater, a.regNo);
    }
    const uint32_t wa = scmMirWrittenChannels(pEarlier);
    const uint32_t wb = scmMirWrittenChannels(pLater);
    for (uint32_t c = 0; c < 4; ++c) {
        for (uint32_t d = 0; d < 4 && ((wa >> c) & 1); ++d) {
            if (((wb >> d) & 1) && scmRegChannelOf(a.regNo, c) == scmRegChannelOf(b.regNo, d)) {
                return true;
            }
        }
    }
    return false;
}

bool predicatedOnWrittenPredicate(const MIR_INST_EXC* pPredicated, const MIR_INST_EXC* pWriter) {
    if (!scmWritesDestination(pWriter) || pWriter->dst.regKind != SCM_KIND_PREDICATE) {
        return false;
    }
    for (const MIR_PREDICATE& pred : pPredicated->pred) {
        if (pred.present && pred.regNo == pWriter->dst.regNo) {
            return true;
        }
    }
    return false;
}

bool readAfterWrite(const MIR_INST_EXC* pEarlier, const MIR_INST_EXC* pLater) {
    const bool next = pEarlier->nextInst == pLater;
    if (next && (((pEarlier->opcodeWord & kUsesAccumulator) != 0 && pLater->opcodeWord == EU_FMAC) ||
                 ((pEarlier->opcodeWord & kWritesCarry) != 0 && (pLater->opcodeWord & kReadsCarry) != 0))) {
        return false;
    }
    if (pEarlier->opcodeWord == EU_SETA &&
        (addressesRelatively(pLater) || pLater->dst.regKind == kKindAddress ||
         pLater->src[0].regKind == kKindAddress || pLater->opcodeWord == EU_SETA)) {
        return true;
    }
    if (pEarlier->opcodeWord == EU_ITMS && ((next && pLater->opcodeWord == EU_ITMS) || pLater->opcodeWord == EU_ITML)) {
        return true;
    }
    if (writesRegister(pEarlier)) {
        for (const uint32_t s : {2u, 1u, 0u}) {
            if (readsWritten(pEarlier, pLater, s)) {
                return true;
            }
        }
        if (pLater->opcodeWord == EU_ITMS && pLater->dst.regKind == pEarlier->dst.regKind &&
            pLater->dst.regNo == pEarlier->dst.regNo) {
            return true;
        }
    }
    return isEmission(opcodeOf(pLater)) && writesOutput(pEarlier);
}

bool writeAfterRead(const MIR_INST_EXC* pEarlier, const MIR_INST_EXC* pLater) {
    if (pEarlier->nextInst == pLater && (pEarlier->opcodeWord & kUsesAccumulator) != 0 &&
        isAccumulatorReader(pLater->opcodeWord)) {
        return true;
    }
    const bool orderedAsRead = ((pEarlier->opcodeWord & kWritesCarry) != 0 && (pLater->opcodeWord & kReadsCarry) != 0) ||
                               (pEarlier->opcodeWord == EU_SETA && addressesRelatively(pLater)) ||
                               (pEarlier->opcodeWord == EU_ITML && pLater->opcodeWord == EU_ITMS) ||
                               (pEarlier->opcodeWord == EU_ITMS && pLater->opcodeWord == EU_ITML);
    return !orderedAsRead && overwritesRead(pEarlier, pLater);
}

bool ordered(const MIR_INST_EXC* pEarlier, const MIR_INST_EXC* pLater) {
    const uint32_t e = opcodeOf(pEarlier);
    const uint32_t l = opcodeOf(pLater);
    return (isEmission(e) && (isEmission(l) || pLater->opcodeWord == EU_SETA)) ||
           (pEarlier->opcodeWord == EU_SETA && isEmission(l)) || e == 0x1F08 || l == 0x1F08 || isFlow(pEarlier) ||
           isFlow(pLater);
}

// The first instruction of the block that conflicts, with a latency, with a root of the next
// block's DAG, and its distance in cycles from the block's end; null when none is near.
MIR_INST_EXC* nearestProducer(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlock, DAG_tag* pNextDag,
                              uint32_t* pDistance) {
    uint32_t distance = 0;
    for (MIR_INST_EXC* pInst = pBlock->lastMir; pInst != nullptr && distance <= kBoundaryCycles;
         pInst = pInst == pBlock->firstMir ? nullptr : pInst->prevInst) {
        if (isNop(pInst)) {
            distance += pInst->src[0].regNo + 1;
            continue;
        }
        for (uint32_t r = 0; r < pNextDag->rootCount; ++r) {
            MIR_INST_EXC* pReader = pNextDag->nodes[pNextDag->roots[r]].insts[0];
            uint32_t kind = 0;
            if (pReader != nullptr && scmConflictingInsts_exc(pInfo, pInst, pReader, &kind) &&
                scmGetConflictLatency_exc(pNextDag, pInst, pReader, kind) != 0) {
                *pDistance = distance;
                return pInst;
            }
        }
        ++distance;
    }
    return nullptr;
}

}  // namespace

int SKIP_SRC_BY_MASK(const MIR_INST_EXC* pInst, uint32_t s, uint32_t channel) {
    const uint32_t opcode = opcodeOf(pInst);
    const bool masked =
        (s == 1 && (inRange(opcode, EU_STT & 0xFFFF, EU_STS_IND & 0xFFFF) || inRange(opcode, 0x1880, 0x18B0))) ||
        (s == 0 && ((inRange(opcode, 0xF00, 0xFFF) && opcode != 0xFF0) || pInst->opcodeWord == EU_EMIT ||
                    pInst->opcodeWord == EU_EMITCUT || pInst->opcodeWord == EU_EMITCLR ||
                    inRange(opcode, 0x1810, 0x18E0)));
    return masked && !((scmMirSourceReadMask(pInst, s) >> channel) & 1) ? 1 : 0;
}

int scmConflictingInsts_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pEarlier, MIR_INST_EXC* pLater,
                            uint32_t* pKind) {
    const auto joins = [](const MIR_INST_EXC* p) {
        return scmMirFlag(p, SCM_MIRF_BLOCK_START) || p->targetBlock != SCM_NONE;
    };
    uint32_t kind = SCM_CONFLICT_RAW;
    bool conflict = true;
    if (pInfo->programInfo->hasCondFlow != 0 && (joins(pEarlier) || joins(pLater))) {
        kind = SCM_CONFLICT_RAW;
    } else if (readAfterWrite(pEarlier, pLater)) {
        kind = SCM_CONFLICT_RAW;
    } else if (!predicatedOnWrittenPredicate(pLater, pEarlier) && pLater->opcodeWord != EU_BLR &&
               !(pEarlier->opcodeWord == EU_ITMS && pLater->opcodeWord == EU_ITMS) &&
               writeSameRegister(pEarlier, pLater)) {
        kind = SCM_CONFLICT_WAW;
    } else if (writeAfterRead(pEarlier, pLater) || predicatedOnWrittenPredicate(pEarlier, pLater)) {
        kind = SCM_CONFLICT_WAR;
    } else if (isTranscendental(opcodeOf(pEarlier)) && isTranscendental(opcodeOf(pLater))) {
        kind = SCM_CONFLICT_WEAK;
    } else if (ordered(pEarlier, pLater)) {
        kind = SCM_CONFLICT_WAW;
    } else {
        conflict = false;
    }
    if (conflict) {
        *pKind = kind;
    }
    return conflict ? 1 : 0;
}

int scmCheckInterBlockDependency_exc(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlock, DAG_tag* pNextDag) {
    uint32_t distance = 0;
    if (pBlock->lastMir == nullptr || nearestProducer(pInfo, pBlock, pNextDag, &distance) == nullptr ||
        distance >= kBoundaryCycles) {
        return SCM_STATUS_SUCCESS;
    }
    const uint32_t missing = kBoundaryCycles - distance;
    MIR_INST_EXC* pLast = pBlock->lastMir;
    // The NOP's own cycles are part of the distance: whatever its count, the cycles still
    // missing are added to it.
    if (isNop(pLast)) {
        pLast->src[0].regNo += missing;
        return SCM_STATUS_SUCCESS;
    }
    MIR_INST_EXC* pNop = scmGetMirInstFromFree_exc(pInfo);
    if (pNop == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    scmInitMirInst_exc(pNop);
    pNop->opcodeWord = EU_NOP;
    pNop->src[0].regKind = SCM_KIND_IMMEDIATE;
    pNop->src[0].modifier = 0;
    pNop->src[0].regNo = missing;
    return scmInsertMirInstAutoUpdate_exc(&pLast, pInfo, pNop, 0);
}
