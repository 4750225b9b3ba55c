#include "compiler/optimize/scm_partial_redundancy_exc.h"

#include <type_traits>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/plain_copies.h"

namespace {

void andMeet(uint32_t* pAcc, const uint32_t* pOther, uint32_t words) {
    scmFoldFlowWords(pAcc, words, [&](uint32_t a, uint32_t i) { return a & pOther[i]; });
}

}  // namespace

void scmBackwardANToutFormula_exc(uint32_t* pAcc, BLOCKFLOW_EXC*, BLOCKFLOW_EXC* n, uint32_t words) {
    scmFoldFlowWords(pAcc, words, [&](uint32_t a, uint32_t i) { return a & ((n->vecA[i] & n->vecC[i]) | n->vecB[i]); });
}

void scmIterativeANToutFormula_exc(uint32_t* pAcc, const uint32_t* pOther, BLOCKFLOW_EXC*, uint32_t words) {
    andMeet(pAcc, pOther, words);
}

void scmForwardEARLinFormula_exc(uint32_t* pAcc, BLOCKFLOW_EXC*, BLOCKFLOW_EXC* n, uint32_t words) {
    scmFoldFlowWords(pAcc, words,
                     [&](uint32_t a, uint32_t i) { return a | ~n->vecA[i] | (~n->vecB[i] & n->vecC[i]); });
}

void scmIterativeEARLinFormula_exc(uint32_t* pAcc, const uint32_t* pOther, BLOCKFLOW_EXC*, uint32_t words) {
    scmFoldFlowWords(pAcc, words, [&](uint32_t a, uint32_t i) { return a | pOther[i]; });
}

void scmForwardDELAYinFormula_exc(uint32_t* pAcc, BLOCKFLOW_EXC* c, BLOCKFLOW_EXC* n, uint32_t words) {
    scmFoldFlowWords(pAcc, words,
                     [&](uint32_t a, uint32_t i) { return a & ((~n->vecA[i] & n->vecC[i]) | c->vecB[i]); });
}

void scmIterativeDELAYinFormula_exc(uint32_t* pAcc, const uint32_t* pOther, BLOCKFLOW_EXC* c, uint32_t words) {
    scmFoldFlowWords(pAcc, words, [&](uint32_t a, uint32_t i) { return a & (c->vecB[i] | pOther[i]); });
}

void scmBackwardISOLoutFormula_exc(uint32_t* pAcc, BLOCKFLOW_EXC*, BLOCKFLOW_EXC* n, uint32_t words) {
    scmFoldFlowWords(pAcc, words,
                     [&](uint32_t a, uint32_t i) { return a & ((~n->vecA[i] & n->vecC[i]) | n->vecB[i]); });
}

void scmIterativeISOLoutFormula_exc(uint32_t* pAcc, const uint32_t* pOther, BLOCKFLOW_EXC*, uint32_t words) {
    andMeet(pAcc, pOther, words);
}

void scmBackwardVEBInFormula_exc(uint32_t* pAcc, BLOCKFLOW_EXC*, BLOCKFLOW_EXC* n, uint32_t words) {
    scmFoldFlowWords(pAcc, words,
                     [&](uint32_t a, uint32_t i) { return a & ((~n->vecB[i] & n->vecC[i]) | n->vecA[i]); });
}

void scmIterativeVEBInFormula_exc(uint32_t* pAcc, const uint32_t* pOther, BLOCKFLOW_EXC*, uint32_t words) {
    andMeet(pAcc, pOther, words);
}

const uint32_t reg_usage_mask[16] = {0x1, 0x3, 0x7, 0xF, 0x2, 0x6, 0xE, 0xF,
                                     0x4, 0xC, 0xD, 0xF, 0x8, 0x9, 0xB, 0xF};

namespace {

// Opcode-word bits that make an operand's register number part of the operation: source 1
// (an input or output address, an immediate) and source 0 (a 32-bit immediate).
constexpr uint32_t kSource1InOperation = 1u << 20 | 1u << 23;
constexpr uint32_t kSource0InOperation = 1u << 22;
constexpr uint32_t kSampleWordInOperation = 1u << 21;
// The result modifier's bit that does not change the value (partial precision).
constexpr uint32_t kPrecisionModifier = 0x2;
// The constant loads end here.
constexpr uint32_t kLastConstantLoad = 0x1007;
// The shared-memory reads and writes (even and odd operations) end here.
constexpr uint32_t kLastSharedTransfer = 0x113F;

bool isCompare(uint32_t opcodeWord) {
    return opcodeWord == EU_FCMP || opcodeWord == EU_ICMP || opcodeWord == EU_LPCMP || opcodeWord == EU_ICMPI ||
           opcodeWord == EU_LPCMPI;
}

bool isInterpolation(const MIR_INST_EXC* pInst) {
    return scmOpcodeIn(scmMirOpcode(pInst), EU_INTP_CONST, EU_INTP_PROG_LINEARI);
}

uint32_t memoryMask(const MIR_INST_EXC* pInst) { return scmMirFlagField(pInst, SCM_MIRF_MEMORY_MASK, 4); }
uint32_t startChannel(const MIR_INST_EXC* pInst) { return scmMirFlagField(pInst, SCM_MIRF_INTERP_START, 2); }
uint32_t inputClass(const MIR_INST_EXC* pInst) { return scmMirFlagField(pInst, SCM_MIRF_INPUT_GROUP, 2); }

// The operation, its compare kind and its auxiliary word agree (the word after the compare
// kind, which no landed worker writes: it only has to be equal).
bool sameOperation(const MIR_INST_EXC* pA, const MIR_INST_EXC* pB) {
    return pA->opcodeWord == pB->opcodeWord && (!isCompare(pA->opcodeWord) || pA->condCode == pB->condCode) &&
           pA->loopCompare == pB->loopCompare;
}

bool sameSourceForm(const MIR_SRC_REG& a, const MIR_SRC_REG& b) {
    return (a.chanSel & SCM_SRC_NO_REPLICATION) == (b.chanSel & SCM_SRC_NO_REPLICATION) && a.regKind == b.regKind &&
           a.modifier == b.modifier;
}

bool sameResultModifier(const MIR_INST_EXC* pA, const MIR_INST_EXC* pB) {
    return (pA->dst.modifier & ~kPrecisionModifier) == (pB->dst.modifier & ~kPrecisionModifier);
}

// Rule 4: the register numbers that are part of the operation agree.
bool sameOperationOperands(const MIR_INST_EXC* pA, const MIR_INST_EXC* pB) {
    const uint32_t word = pA->opcodeWord;
    return (!(word & kSource1InOperation) || pA->src[1].regNo == pB->src[1].regNo) &&
           (!(word & kSource0InOperation) || pA->src[0].regNo == pB->src[0].regNo) &&
           (word != EU_IADD_INDEX || pA->src[2].regNo == pB->src[2].regNo) &&
           (!(word & kSampleWordInOperation) || pA->sampleResource == pB->sampleResource);
}

// Rule 5: the channels a masked memory access touches, an interpolation's start channel.
bool sameChannels(const MIR_INST_EXC* pA, const MIR_INST_EXC* pB) {
    if (scmIsMaskedMemoryLoad(scmMirOpcode(pA))) {
        return memoryMask(pA) == memoryMask(pB);
    }
    return !isInterpolation(pA) || startChannel(pA) == startChannel(pB);
}

// Rule 6: the shape of the result and the flags that change the value.
bool sameShape(const MIR_INST_EXC* pA, const MIR_INST_EXC* pB) {
    return pA->repeatNo == pB->repeatNo && pA->dst.regKind == pB->dst.regKind && pA->dst.shift == pB->dst.shift &&
           pA->immShift == pB->immShift && scmMirFlag(pA, SCM_MIRF_SIGNED) == scmMirFlag(pB, SCM_MIRF_SIGNED) &&
           scmMirFlag(pA, SCM_MIRF_NO_BLOCK_PRED) == scmMirFlag(pB, SCM_MIRF_NO_BLOCK_PRED) &&
           sameResultModifier(pA, pB);
}

bool readsConstantOperand(const MIR_SRC_REG& src) {
    return src.regKind == SCM_KIND_IMMEDIATE || src.regKind == SCM_KIND_CONSTANT;
}

// How a's source register stands to b's: the same, one channel higher, one lower.
enum class Shift { Same, Up, Down, Apart };

Shift shiftOf(uint32_t a, uint32_t b) {
    if (a == b) {
        return Shift::Same;
    }
    return a == scmRegChannelOf(b, 1) ? Shift::Up : a == scmRegChannelOf(b, 3) ? Shift::Down : Shift::Apart;
}

// Rule 3 of adjacency: what no channel neighbour may be.
bool neverAdjacent(const MIR_INST_EXC* pA, const MIR_INST_EXC* pB) {
    const uint32_t word = pA->opcodeWord;
    const uint32_t opcode = scmMirOpcode(pA);
    return (word == EU_IADD_INDEX && pA->src[2].regNo != pB->src[2].regNo) || (word & kSampleWordInOperation) ||
           scmOpcodeIn(opcode, EU_LDT, EU_GM_EX) || word == EU_REPL || pA->repeatNo != 0 || pB->repeatNo != 0 ||
           pA->dst.regKind != pB->dst.regKind || pA->dst.shift != pB->dst.shift ||
           pA->dst.regNo > SCM_REG_INPUT_SLOT_LAST || pB->dst.regNo > SCM_REG_INPUT_SLOT_LAST ||
           !sameResultModifier(pA, pB) || inputClass(pA) != inputClass(pB);
}

// Rule 4 of adjacency: the direction every read source agrees on, or none.
int sourcesAdjacent(const MIR_INST_EXC* pA, const MIR_INST_EXC* pB, int& direction) {
    bool up = false;
    bool down = false;
    for (uint32_t s = 0; s < 3; ++s) {
        if (!scmMirReadsSource(pA, s)) {
            continue;
        }
        if (!sameSourceForm(pA->src[s], pB->src[s])) {
            return 0;
        }
        switch (shiftOf(pA->src[s].regNo, pB->src[s].regNo)) {
        case Shift::Same: break;
        case Shift::Up: up = true; break;
        case Shift::Down: down = true; break;
        case Shift::Apart: return 0;
        }
    }
    if (up == down) {
        return 0;  // mixed directions, or nothing shifted
    }
    direction = up ? 1 : 0;
    return 1;
}

int interpolationsAdjacent(const MIR_INST_EXC* pA, const MIR_INST_EXC* pB, int& direction) {
    if (!sameSourceForm(pA->src[0], pB->src[0]) || pA->src[0].regNo != pB->src[0].regNo) {
        return 0;
    }
    if (startChannel(pA) == startChannel(pB) + 1) {
        direction = 1;
        return 1;
    }
    if (startChannel(pA) + 1 == startChannel(pB)) {
        direction = 0;
        return 1;
    }
    return 0;
}

// What lazy code motion must leave where it stands: whatever is no value, indexed,
// address-register, emit and constant-load operations, flow, predicated code, writes of
// special state, the cmp/cnd set-ups, copies, sample extensions, the link register, index
// adds.
bool staysPut(const MIR_INST_EXC* pInst) {
    const uint32_t word = pInst->opcodeWord;
    const uint32_t opcode = scmMirOpcode(pInst);
    static constexpr uint32_t kStaying[] = {EU_JUMP, EU_SETA, EU_SETOI, EU_SETWI,    EU_SETOWI, EU_SETSR, EU_ITMS,
                                            EU_STR_IND, EU_STT_IND, EU_ST, EU_STS_IND, EU_BFI, EU_BFE, EU_SAMP_EX,
                                            EU_IADD_INDEX};
    if (!scmIsValueExpression_exc(pInst) || scmMirFlag(pInst, SCM_MIRF_INDEXED) ||
        pInst->dst.regKind == SCM_KIND_FIXED_4 ||
        pInst->src[0].regKind == SCM_KIND_FIXED_4 || scmOpcodeIn(opcode, EU_EMIT, EU_CUT) ||
        scmOpcodeIn(opcode, EU_EMITMSK, EU_EMITCLR) || scmOpcodeIn(opcode, EU_EMIT_IOL, EU_EMITCUT_IO) ||
        (opcode >= scmEUOpcode(EU_CLD) && opcode <= kLastConstantLoad) || (word & EU_ATTR_BRANCH) ||
        pInst->dst.regKind == SCM_KIND_XSHARP_INDEXED || pInst->dst.regKind == SCM_KIND_REG_INDEXED ||
        scmMirIsPredicated(pInst) || scmMirFlag(pInst, SCM_MIRF_CMP_CND) || scmPlainCopy(pInst) ||
        pInst->dst.regKind == SCM_KIND_LINK) {
        return true;
    }
    for (const uint32_t staying : kStaying) {
        if (word == staying) {
            return true;
        }
    }
    for (uint32_t s = 0; s < 3; ++s) {
        if (scmMirReadsSource(pInst, s) && pInst->src[s].regKind == SCM_KIND_LINK) {
            return true;
        }
    }
    return false;
}

SCM_PROGRAM_INFO_EXC* programOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo; }

// A zeroed array of `count` records through the context, or null.
template <typename T>
T* allocateRecords(SCM_SHADER_INFO_EXC* pInfo, uint32_t count) {
    void* pMemory = nullptr;
    if (scmAllocateCompilerMemory_exc(pInfo->compilerInfo, count * static_cast<uint32_t>(sizeof(T)), &pMemory) != 0) {
        return nullptr;
    }
    return static_cast<T*>(pMemory);
}

// Grows the array by the step when it is full: 0 or 0x80000002.
template <typename T>
int growWhenFull(SCM_SHADER_INFO_EXC* pInfo, T** ppArray, uint32_t count, uint32_t* pCapacity, uint32_t step) {
    if (count < *pCapacity) {
        return SCM_STATUS_SUCCESS;
    }
    void* pArray = *ppArray;
    const int status = scmReallocateCompilerMemory_exc(pInfo->compilerInfo, &pArray, pCapacity, step,
                                                       static_cast<uint32_t>(sizeof(T)));
    *ppArray = static_cast<T*>(pArray);
    return status == 0 ? SCM_STATUS_SUCCESS : SCM_STATUS_OUT_OF_MEMORY;
}

// A new entry's occurrence array with the instruction as its first item.
template <typename Entry>
int startOccurrences(SCM_SHADER_INFO_EXC* pInfo, Entry* pEntry, MIR_INST_EXC* pInst) {
    using Item = std::remove_pointer_t<decltype(pEntry->items)>;
    Item* pItems = allocateRecords<Item>(pInfo, SCM_EXPR_ITEM_GROWTH);
    if (pItems == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pItems[0].inst = pInst;
    pItems[0].next = SCM_NONE;
    pEntry->items = pItems;
    pEntry->first = 0;
    pEntry->last = 0;
    pEntry->itemCount = 1;
    pEntry->itemCapacity = SCM_EXPR_ITEM_GROWTH;
    return SCM_STATUS_SUCCESS;
}

// Appends an occurrence to the entry, growing its array by 16 when it is full.
template <typename Entry>
int addOccurrence(SCM_SHADER_INFO_EXC* pInfo, Entry* pEntry, MIR_INST_EXC* pInst) {
    const int status = growWhenFull(pInfo, &pEntry->items, pEntry->itemCount, &pEntry->itemCapacity,
                                     SCM_EXPR_ITEM_GROWTH);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    const uint32_t i = pEntry->itemCount++;
    pEntry->items[i] = {};
    pEntry->items[i].inst = pInst;
    pEntry->items[i].next = SCM_NONE;
    pEntry->items[pEntry->last].next = i;
    pEntry->last = i;
    return SCM_STATUS_SUCCESS;
}

// The table fields of the program record for one kind of entry.
template <typename Entry>
struct ExprTable {
    Entry*& entries;
    uint32_t& count;
    uint32_t& capacity;
    uint32_t& first;
    uint32_t& last;
};

ExprTable<AEB_EXC> aebTable(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* p = programOf(pInfo);
    return {p->aebEntries, p->aebCount, p->aebCapacity, p->aebFirst, p->aebLast};
}

ExprTable<VEB_EXC> vebTable(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* p = programOf(pInfo);
    return {p->vebEntries, p->vebCount, p->vebCapacity, p->vebFirst, p->vebLast};
}

template <typename Entry>
int initTable(SCM_SHADER_INFO_EXC* pInfo, ExprTable<Entry> table) {
    table.entries = allocateRecords<Entry>(pInfo, SCM_EXPR_TABLE_GROWTH);
    table.count = 0;
    table.capacity = table.entries != nullptr ? SCM_EXPR_TABLE_GROWTH : 0;
    table.first = SCM_NONE;
    table.last = SCM_NONE;
    return table.entries != nullptr ? SCM_STATUS_SUCCESS : SCM_STATUS_OUT_OF_MEMORY;
}

// Frees every entry's occurrences and leaves no entry; the entry array stays. An append
// writes the whole entry it takes, so the stale entries behind the count are never read.
template <typename Entry>
void emptyTable(SCM_SHADER_INFO_EXC* pInfo, ExprTable<Entry> table) {
    for (uint32_t e = 0; table.entries != nullptr && e < table.count; ++e) {
        scmFreeCompilerMemory_exc(pInfo->compilerInfo, table.entries[e].items);
    }
    table.count = 0;
    table.first = SCM_NONE;
    table.last = SCM_NONE;
}

template <typename Entry>
void freeTable(SCM_SHADER_INFO_EXC* pInfo, ExprTable<Entry> table) {
    emptyTable(pInfo, table);
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, table.entries);
    table.entries = nullptr;
    table.capacity = 0;
}

// Appends a live entry: its occurrences (unless it keeps the representative only), no
// temporary, linked after the last live entry; the array grows by 64 once it is full.
template <typename Entry>
int appendEntry(SCM_SHADER_INFO_EXC* pInfo, ExprTable<Entry> table, MIR_INST_EXC* pInst, bool representativeOnly) {
    if (table.entries == nullptr || table.count >= table.capacity) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    Entry entry{};
    entry.first = SCM_NONE;
    entry.last = SCM_NONE;
    if (representativeOnly) {
        entry.representative = pInst;
    } else if (startOccurrences(pInfo, &entry, pInst) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    entry.tempReg = SCM_NONE;
    entry.next = SCM_NONE;
    entry.prev = table.last;
    if constexpr (std::is_same_v<Entry, AEB_EXC>) {
        entry.nextChannel = SCM_NONE;
        entry.prevChannel = SCM_NONE;
    }
    const uint32_t e = table.count++;
    table.entries[e] = entry;
    if (table.last != SCM_NONE) {
        table.entries[table.last].next = e;
    }
    table.last = e;
    table.first = table.first != SCM_NONE ? table.first : e;
    return growWhenFull(pInfo, &table.entries, table.count, &table.capacity, SCM_EXPR_TABLE_GROWTH);
}

// The entries of each key while the expression table is built, each key's in table order:
// an instruction's channel neighbour has its operation word, and its expression the word
// and, where the word reads source 0, the source-0 register (a branch reads its sources by
// its condition), so the build compares it with those only (compared with the whole
// table, entry by entry, the build grew with the square of the program's length).
// Open-addressed slots by key, chained through the entries.
struct WordSlot {
    uint32_t word;
    uint32_t source0;
    uint32_t first;  // SCM_NONE: the slot is free
    uint32_t last;
};

uint32_t source0Key(const MIR_INST_EXC* pInst) {
    const uint32_t word = pInst->opcodeWord;
    return (word & EU_ATTR_SRC0) && !(word & EU_ATTR_BRANCH) ? pInst->src[0].regNo : 0;
}

struct WordChains {
    WordSlot* pSlots = nullptr;
    uint32_t* pNext = nullptr;  // per entry
    uint32_t mask = 0;
};

WordSlot& slotOf(const WordChains& chains, uint32_t word, uint32_t source0) {
    uint32_t s = ((word ^ (word >> 15) ^ (source0 * 0x85EBCA6Bu)) * 0x9E3779B1u) & chains.mask;
    while (chains.pSlots[s].first != SCM_NONE &&
           (chains.pSlots[s].word != word || chains.pSlots[s].source0 != source0)) {
        s = (s + 1) & chains.mask;
    }
    return chains.pSlots[s];
}

void addToChain(WordChains& chains, uint32_t word, uint32_t source0, uint32_t e) {
    WordSlot& slot = slotOf(chains, word, source0);
    chains.pNext[e] = SCM_NONE;
    if (slot.first == SCM_NONE) {
        slot = {word, source0, e, e};
    } else {
        chains.pNext[slot.last] = e;
        slot.last = e;
    }
}

// Calls visit(entry index) for the live entries in table order (with chains, only those of
// the key) until it returns true.
template <typename Entry, typename F>
void forEachCandidate(ExprTable<Entry> table, const WordChains* pChains, uint32_t word, uint32_t source0, F visit) {
    if (pChains == nullptr) {
        for (uint32_t e = table.first; e != SCM_NONE && !visit(e); e = table.entries[e].next) {
        }
        return;
    }
    for (uint32_t e = slotOf(*pChains, word, source0).first; e != SCM_NONE && !visit(e); e = pChains->pNext[e]) {
    }
}

// The live entry whose first occurrence computes the instruction's expression, or null.
template <typename Entry>
Entry* findExpression(ExprTable<Entry> table, MIR_INST_EXC* pInst, const WordChains* pChains = nullptr) {
    Entry* pFound = nullptr;
    forEachCandidate(table, pChains, pInst->opcodeWord, source0Key(pInst), [&](uint32_t e) {
        Entry& entry = table.entries[e];
        const bool same = entry.items != nullptr && scmCompareExpression(entry.items[entry.first].inst, pInst);
        pFound = same ? &entry : nullptr;
        return same;
    });
    return pFound;
}

// The new single-channel entry's neighbours: the first live entry with a free link that
// does its operation a channel away. When the new entry reads source 0, a neighbour reads
// it in the same register quad (the same register for interpolations, the same or a
// channel away otherwise): entries whose source 0 lies in another quad are passed over
// without the comparison.
void linkChannelNeighbour(ExprTable<AEB_EXC> table, uint32_t added, const WordChains& words) {
    AEB_EXC& entry = table.entries[added];
    MIR_INST_EXC* pInst = entry.items[entry.first].inst;
    const bool readsSource0 = scmMirReadsSource(pInst, 0);
    const uint32_t quad0 = scmRegQuad(pInst->src[0].regNo);
    forEachCandidate(table, &words, pInst->opcodeWord, 0, [&](uint32_t e) {
        AEB_EXC& other = table.entries[e];
        int direction = 0;
        if (e == added || (other.nextChannel != SCM_NONE && other.prevChannel != SCM_NONE) ||
            (readsSource0 && scmRegQuad(other.items[other.first].inst->src[0].regNo) != quad0) ||
            !scmCompareAdjExpression(pInst, other.items[other.first].inst, direction)) {
            return false;
        }
        if (direction == 1 && other.nextChannel == SCM_NONE) {
            other.nextChannel = added;
            entry.prevChannel = e;
        } else if (other.prevChannel == SCM_NONE) {
            other.prevChannel = added;
            entry.nextChannel = e;
        }
        return true;
    });
}

// Calls visit(instruction) along the program's list from routine 0's first; stops at the
// first negative status and returns it.
template <typename F>
int forEachProgramInstruction(SCM_SHADER_INFO_EXC* pInfo, F visit) {
    const ROUTINE_EXC* pMain = scmRoutineAt(pInfo, 0);
    for (MIR_INST_EXC* p = pMain != nullptr ? pMain->firstMir : nullptr; p != nullptr; p = p->nextInst) {
        if (p->opcodeWord == 0) {
            continue;
        }
        const int status = visit(p);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return SCM_STATUS_SUCCESS;
}

// Slots for twice the program's instructions (an entry per instruction at most): 0 or
// 0x80000002.
int initWordChains(SCM_SHADER_INFO_EXC* pInfo, WordChains& chains) {
    uint32_t instructions = 0;
    forEachProgramInstruction(pInfo, [&](MIR_INST_EXC*) {
        ++instructions;
        return SCM_STATUS_SUCCESS;
    });
    uint32_t slots = 2;
    while (slots < 2 * instructions) {
        slots *= 2;
    }
    void* pMemory = nullptr;
    const uint32_t size = slots * static_cast<uint32_t>(sizeof(WordSlot)) +
                          (instructions + 1) * static_cast<uint32_t>(sizeof(uint32_t));
    if (scmAllocateCompilerMemory_exc(pInfo->compilerInfo, size, &pMemory) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    chains.pSlots = static_cast<WordSlot*>(pMemory);
    chains.pNext = reinterpret_cast<uint32_t*>(chains.pSlots + slots);
    chains.mask = slots - 1;
    for (uint32_t i = 0; i < slots; ++i) {
        chains.pSlots[i] = {0, 0, SCM_NONE, SCM_NONE};
    }
    return SCM_STATUS_SUCCESS;
}

}  // namespace

int scmCompareExpression(MIR_INST_EXC* pA, MIR_INST_EXC* pB) {
    if (!sameOperation(pA, pB) || !sameOperationOperands(pA, pB) || !sameChannels(pA, pB) || !sameShape(pA, pB)) {
        return 0;
    }
    uint32_t constantOperands = 0;
    for (uint32_t s = 0; s < 3; ++s) {
        if (!scmMirReadsSource(pA, s)) {
            continue;
        }
        const MIR_SRC_REG& a = pA->src[s];
        if (!sameSourceForm(a, pB->src[s]) || a.regNo != pB->src[s].regNo) {
            return 0;
        }
        constantOperands += readsConstantOperand(a) ? 1 : 0;
    }
    const bool commonResults = pA->dst.regNo <= SCM_REG_INPUT_SLOT_LAST && pB->dst.regNo <= SCM_REG_INPUT_SLOT_LAST;
    return commonResults || constantOperands != 0 ? 1 : 0;
}

int scmCompareAdjExpression(MIR_INST_EXC* pA, MIR_INST_EXC* pB, int& direction) {
    if (!sameOperation(pA, pB)) {
        return 0;
    }
    const uint32_t word = pA->opcodeWord;
    const bool interpolation = isInterpolation(pA);
    if (((word & (1u << 23)) && pA->src[1].regNo != pB->src[1].regNo) ||
        ((word & kSource0InOperation) && pA->src[0].regNo != pB->src[0].regNo)) {
        if (!interpolation || pA->src[0].regNo != pB->src[0].regNo || pA->src[1].regNo != pB->src[1].regNo + 256) {
            return 0;
        }
    }
    if (neverAdjacent(pA, pB)) {
        return 0;
    }
    return interpolation ? interpolationsAdjacent(pA, pB, direction) : sourcesAdjacent(pA, pB, direction);
}

int scmIsPlainCopy_exc(const MIR_INST_EXC* pInst) { return scmPlainCopy(pInst) ? 1 : 0; }

int scmIsRecordableCopy_exc(const MIR_INST_EXC* pInst) { return scmRecordableCopy(pInst) ? 1 : 0; }

int scmIsValueExpression_exc(const MIR_INST_EXC* pInst) {
    if (!scmWritesDestination(pInst) || scmMirFlag(pInst, SCM_MIRF_SETS_CC)) {
        return 0;
    }
    const uint32_t opcode = scmMirOpcode(pInst);
    if (scmOpcodeIn(opcode, EU_SM_RD_CONT, EU_SM_EX)) {
        // Only a shared-memory read whose value no thread changes (the thread group's
        // identifier) is a value.
        const bool read = opcode <= kLastSharedTransfer && opcode % 2 == 0;
        return read && scmMirFlag(pInst, SCM_MIRF_INVARIANT_READ) ? 1 : 0;
    }
    const bool memory = pInst->opcodeWord == EU_LD || pInst->opcodeWord == EU_ST || pInst->opcodeWord == EU_SYNC ||
                        scmOpcodeIn(opcode, EU_LDT, EU_GM_EX);
    return memory ? 0 : 1;
}

int scmInitAEBSet(SCM_SHADER_INFO_EXC* pInfo) { return initTable(pInfo, aebTable(pInfo)); }

void scmFreeAEBSet(SCM_SHADER_INFO_EXC* pInfo) { freeTable(pInfo, aebTable(pInfo)); }

void scmEmptyAEBSet(SCM_SHADER_INFO_EXC* pInfo) { emptyTable(pInfo, aebTable(pInfo)); }

void scmFreeVEBSet(SCM_SHADER_INFO_EXC* pInfo) { freeTable(pInfo, vebTable(pInfo)); }

int scmInsertAEB(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, int representativeOnly) {
    return appendEntry(pInfo, aebTable(pInfo), pInst, representativeOnly != 0);
}

int scmBuildAEBTable(SCM_SHADER_INFO_EXC* pInfo) {
    WordChains expressions;
    WordChains words;
    int status = scmInitAEBSet(pInfo);
    if (status == SCM_STATUS_SUCCESS) {
        status = initWordChains(pInfo, expressions);
    }
    if (status == SCM_STATUS_SUCCESS) {
        status = initWordChains(pInfo, words);
    }
    if (status != SCM_STATUS_SUCCESS) {
        scmFreeCompilerMemory_exc(pInfo->compilerInfo, expressions.pSlots);
        return status;
    }
    status = forEachProgramInstruction(pInfo, [&](MIR_INST_EXC* pInst) {
        if (staysPut(pInst)) {
            return SCM_STATUS_SUCCESS;
        }
        if (AEB_EXC* pEntry = findExpression(aebTable(pInfo), pInst, &expressions)) {
            return addOccurrence(pInfo, pEntry, pInst);
        }
        const uint32_t added = programOf(pInfo)->aebCount;
        const int inserted = scmInsertAEB(pInfo, pInst, 0);
        if (added < programOf(pInfo)->aebCount) {
            addToChain(expressions, pInst->opcodeWord, source0Key(pInst), added);
            addToChain(words, pInst->opcodeWord, 0, added);
            if (pInst->repeatNo == 0) {
                linkChannelNeighbour(aebTable(pInfo), added, words);
            }
        }
        return inserted;
    });
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, expressions.pSlots);
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, words.pSlots);
    return status;
}

int scmInitVEBSet(SCM_SHADER_INFO_EXC* pInfo) { return initTable(pInfo, vebTable(pInfo)); }

int scmInsertVEB(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    return appendEntry(pInfo, vebTable(pInfo), pInst, false);
}

// The table's array is made at the first input load: a program without one leaves the
// table empty and takes no memory.
int scmBuildVEBTable_exc(SCM_SHADER_INFO_EXC* pInfo) {
    emptyTable(pInfo, vebTable(pInfo));
    bool made = false;
    return forEachProgramInstruction(pInfo, [&](MIR_INST_EXC* pInst) {
        if (pInst->opcodeWord != EU_ILD) {
            return SCM_STATUS_SUCCESS;
        }
        if (!made) {
            made = true;
            const int status = scmInitVEBSet(pInfo);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
        VEB_EXC* pEntry = findExpression(vebTable(pInfo), pInst);
        return pEntry != nullptr ? addOccurrence(pInfo, pEntry, pInst) : scmInsertVEB(pInfo, pInst);
    });
}

int scmFindDstRegNoInAEB(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg) {
    const SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
    for (uint32_t e = pProgram->aebFirst; e != SCM_NONE; e = pProgram->aebEntries[e].next) {
        const MIR_INST_EXC* pRep = pProgram->aebEntries[e].representative;
        if (pRep == nullptr || pRep->dst.regKind != SCM_KIND_GENERAL) {
            continue;
        }
        for (uint32_t k = 0; k <= pRep->repeatNo; ++k) {
            if (scmRegChannelOf(pRep->dst.regNo, k) == reg) {
                return 1;
            }
        }
    }
    return 0;
}

void scmReplaceIndexReg(MIR_INST_EXC* pInst, uint32_t oldReg, uint32_t newReg) {
    if (pInst == nullptr) {
        return;
    }
    const uint32_t dstKind = pInst->dst.regKind;
    if ((dstKind == SCM_KIND_REG_INDEXED || dstKind == SCM_KIND_XSHARP_INDEXED) && pInst->dst.regNo == oldReg) {
        pInst->dst.regNo = newReg;
        pInst->dst.indexLoader = nullptr;
    }
    for (uint32_t s = 0; s < 3; ++s) {
        MIR_SRC_REG& src = pInst->src[s];
        if (scmMirReadsSource(pInst, s) && src.regKind == SCM_KIND_XSHARP_INDEXED &&
            src.secondaryKind != SCM_KIND_ABSOLUTE_BASE && src.regNo == oldReg) {
            src.regNo = newReg;
            src.indexLoader = nullptr;
        }
    }
}

int scmIsExpressionExist_exc(SCM_SHADER_INFO_EXC*, BASIC_BLOCK* pBlock, MIR_INST_EXC* pInst) {
    bool exists = false;
    if (pBlock != nullptr && pBlock->firstMir != nullptr) {
        scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* p) {
            exists = exists || scmCompareExpression(p, pInst) != 0;
        });
    }
    return exists ? 1 : 0;
}
