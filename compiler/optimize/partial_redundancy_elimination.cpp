#include "compiler/optimize/partial_redundancy_elimination.h"

#include <algorithm>
#include <cstring>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/routines.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/indexed_operands.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/copy_propagation.h"
#include "compiler/optimize/local_cse.h"
#include "compiler/optimize/scm_optimize_exc.h"
#include "compiler/optimize/scm_partial_redundancy_exc.h"

namespace {

// A block's lazy-code-motion record: nine vectors one after the other, in the block's first
// optimiser-vector slot.
enum LazyVector { kTransp, kAntloc, kAntIn, kEarlIn, kDelayIn, kLateIn, kIsolOut, kInsert, kDelete, kLazyVectors };
constexpr uint32_t kLazySlot = 0;
constexpr uint32_t kRuns = 3;
constexpr uint64_t kCopyPropagationBit = uint64_t{1} << 7;

SCM_PROGRAM_INFO_EXC* programOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo; }

// Bits of the vectors: one per available expression.
uint32_t bitsOf(SCM_SHADER_INFO_EXC* pInfo) { return programOf(pInfo)->aebCount; }
// Words of one vector, with a spare word.
uint32_t wordsOf(SCM_SHADER_INFO_EXC* pInfo) { return scmFlowWords(bitsOf(pInfo)) + 1; }

uint32_t* lazyVector(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK& block, LazyVector v) {
    auto* pRecord = static_cast<uint32_t*>(block.optimiserVectors[kLazySlot]);
    return pRecord != nullptr ? pRecord + v * wordsOf(pInfo) : nullptr;
}

bool isLiveBlock(const BASIC_BLOCK& block) { return block.valid != 0 && !block.removed; }

// Calls visit(routine index, block index, block) for every live block of every routine
// from block `from`, in array order.
template <typename F>
void forEachLiveBlock(SCM_SHADER_INFO_EXC* pInfo, uint32_t from, F visit) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t b = from; scmIsBlock(pRoutine, b); ++b) {
            if (isLiveBlock(pRoutine->blocks[b])) {
                visit(r, b, pRoutine->blocks[b]);
            }
        }
    }
}

void copyWords(uint32_t* pTo, const uint32_t* pFrom, uint32_t words) { std::memcpy(pTo, pFrom, words * sizeof(uint32_t)); }

// ---- blocks added on edges ----------------------------------------------------------------

// Routines reached from two or more call sites.
bool hasTwoCallSites(SCM_SHADER_INFO_EXC* pInfo, const ROUTINE_EXC& routine) {
    uint32_t sites = 0;
    scmForEachCallLink(programOf(pInfo), routine.callerHead, [&](const CALL_LINK_EXC&) { ++sites; });
    return sites >= 2;
}

// A new empty block after the routine's real blocks (the array grows by 64 records when
// the new block would take its last slot), its index or SCM_NONE.
uint32_t addBlock(SCM_SHADER_INFO_EXC* pInfo, ROUTINE_EXC* pRoutine) {
    const uint32_t b = pRoutine->blockCount + SCM_BLOCK_FIRST_REAL;
    while (b + 1 >= pRoutine->blockSlots) {
        const uint32_t oldSlots = pRoutine->blockSlots;
        if (scmReallocateCompilerMemory_exc(pInfo->compilerInfo, reinterpret_cast<void**>(&pRoutine->blocks),
                                            &pRoutine->blockSlots, SCM_BLOCK_GROWTH,
                                            sizeof(BASIC_BLOCK)) != SCM_STATUS_SUCCESS) {
            return SCM_NONE;
        }
        for (uint32_t s = oldSlots; s < pRoutine->blockSlots; ++s) {
            pRoutine->blocks[s].valid = 0;
        }
    }
    scmInitBasicBlock_exc(&pRoutine->blocks[b]);
    pRoutine->blocks[b + 1].valid = 0;
    ++pRoutine->blockCount;
    programOf(pInfo)->progFlags |= SCM_PROG_FLOW_CHANGED;
    return b;
}

uint32_t* predecessorSlot(BASIC_BLOCK& block, uint32_t predecessor) {
    for (uint32_t& slot : block.preds) {
        if (slot == predecessor) {
            return &slot;
        }
    }
    return nullptr;
}

uint32_t successorCount(const BASIC_BLOCK& block) {
    return (block.succ[0] != SCM_NONE ? 1 : 0) + (block.succ[1] != SCM_NONE ? 1 : 0);
}

uint32_t predecessorCount(const BASIC_BLOCK& block) {
    uint32_t count = 0;
    scmForEachPredecessor(block, [&](uint32_t) { ++count; });
    return count;
}

// A block on the edge from c through successor slot j: 0 or 0x80000002.
int splitEdge(SCM_SHADER_INFO_EXC* pInfo, ROUTINE_EXC* pRoutine, uint32_t c, uint32_t j) {
    const uint32_t b = addBlock(pInfo, pRoutine);
    if (b == SCM_NONE) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    BASIC_BLOCK* pBlocks = pRoutine->blocks;
    const uint32_t d = pBlocks[c].succ[j];
    pBlocks[b].succ[0] = d;
    pBlocks[b].preds[0] = c;
    pBlocks[b].loopHeader = pBlocks[c].loopHeader;
    pBlocks[b].loopDepth = pBlocks[c].loopDepth;
    if (uint32_t* pSlot = predecessorSlot(pBlocks[d], c)) {
        *pSlot = b;
    }
    pBlocks[c].succ[j] = b;
    return SCM_STATUS_SUCCESS;
}

// A pre-header in front of loop header l: the entries from outside the loop move to it.
int addPreHeader(SCM_SHADER_INFO_EXC* pInfo, ROUTINE_EXC* pRoutine, uint32_t l) {
    const uint32_t k = addBlock(pInfo, pRoutine);
    if (k == SCM_NONE) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    BASIC_BLOCK* pBlocks = pRoutine->blocks;
    for (uint32_t i = 0; i < SCM_BLOCK_PREDECESSORS; ++i) {
        const uint32_t p = pBlocks[l].preds[i];
        if (p == SCM_NONE || pBlocks[p].loopHeader == l) {
            continue;
        }
        pBlocks[p].succ[pBlocks[p].succ[0] == l ? 0 : 1] = k;
        pBlocks[k].preds[i] = p;
        pBlocks[l].preds[i] = SCM_NONE;
    }
    pBlocks[k].succ[0] = l;
    pBlocks[k].loopHeader = pBlocks[l].loopHeader;
    pBlocks[k].loopDepth = pBlocks[l].loopDepth;
    pBlocks[l].preds[0] = k;
    return SCM_STATUS_SUCCESS;
}

int splitEdgesOf(SCM_SHADER_INFO_EXC* pInfo, uint32_t r) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
    for (uint32_t c = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, c); ++c) {
        for (uint32_t j = 0; j < 2 && !pRoutine->blocks[c].removed; ++j) {
            const uint32_t d = pRoutine->blocks[c].succ[j];
            if (d == SCM_NONE || successorCount(pRoutine->blocks[d]) != 2 ||
                predecessorCount(pRoutine->blocks[c]) < 2) {
                continue;
            }
            if (splitEdge(pInfo, pRoutine, c, j) != SCM_STATUS_SUCCESS) {
                return SCM_STATUS_OUT_OF_MEMORY;
            }
        }
    }
    return SCM_STATUS_SUCCESS;
}

int addPreHeadersOf(SCM_SHADER_INFO_EXC* pInfo, uint32_t r) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
    if (!scmIsBlock(pRoutine, SCM_BLOCK_FIRST_REAL)) {
        return SCM_STATUS_SUCCESS;
    }
    if (hasTwoCallSites(pInfo, *pRoutine)) {
        pRoutine->blocks[SCM_BLOCK_FIRST_REAL].initialMark = 0;
    }
    // The blocks added here head no loop; the count is taken first.
    const uint32_t end = pRoutine->blockCount + SCM_BLOCK_FIRST_REAL;
    for (uint32_t l = SCM_BLOCK_FIRST_REAL; l < end && scmIsBlock(pRoutine, l); ++l) {
        if (!pRoutine->blocks[l].removed && pRoutine->blocks[l].firstNested != SCM_NONE &&
            addPreHeader(pInfo, pRoutine, l) != SCM_STATUS_SUCCESS) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
    }
    BASIC_BLOCK& first = pRoutine->blocks[SCM_BLOCK_FIRST_REAL];
    scmForEachPredecessor(first, [&](uint32_t p) { first.initialMark = p == SCM_BLOCK_ENTRY ? first.initialMark : 0; });
    return SCM_STATUS_SUCCESS;
}

// ---- local properties -------------------------------------------------------------------

bool isBranch(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmMirOpcode(pInst);
    return pInst->opcodeWord == EU_BLR || (opcode >= 0x1900 && opcode <= 0x1914) || (opcode >= 0x1920 && opcode <= 0x1923);
}

// Instructions that never count as a computation of an expression, equal or not.
bool excludedOccurrence(const MIR_INST_EXC* pInst) {
    const uint32_t word = pInst->opcodeWord;
    const uint32_t opcode = scmMirOpcode(pInst);
    return scmMirFlag(pInst, SCM_MIRF_INDEXED) || pInst->dst.regKind == SCM_KIND_FIXED_4 ||
           pInst->src[0].regKind == SCM_KIND_FIXED_4 || scmOpcodeIn(opcode, EU_EMIT, EU_EMITCUT_IO) ||
           word == EU_CLD || (word & EU_ATTR_BRANCH) || word == EU_JUMP || word == EU_SETA || scmMirIsPredicated(pInst) ||
           word == EU_ITMS || word == EU_ST || word == EU_STR_IND || word == EU_STT_IND || word == EU_STS_IND ||
           word == EU_MOV || (word == EU_FMOV && pInst->src[0].modifier == 0);
}

bool isOccurrence(MIR_INST_EXC* pInst, MIR_INST_EXC* pExpr) {
    return pInst == pExpr || (!excludedOccurrence(pInst) && scmCompareExpression(pInst, pExpr));
}

// The register channels source s of the expression reads.
template <typename F>
void forEachReadChannel(const MIR_INST_EXC* pExpr, F visit) {
    for (uint32_t s = 0; s < 3; ++s) {
        if (!scmMirReadsSource(pExpr, s)) {
            continue;
        }
        const MIR_SRC_REG& src = pExpr->src[s];
        const uint32_t count = (src.chanSel & SCM_SRC_NO_REPLICATION) ? 1 : pExpr->repeatNo + 1;
        for (uint32_t j = 0; j < count && j < 4; ++j) {
            visit(src.regKind, scmRegChannelOf(src.regNo, j));
        }
    }
}

// An instruction that changes what the expression computes: it writes a channel one of its
// sources reads, in a register of the same kind. A store to an indexable temporary changes
// every load of one; a relatively indexed write may reach any register a relatively
// indexed read names.
bool kills(const MIR_INST_EXC* pInst, const MIR_INST_EXC* pExpr) {
    if (pInst->opcodeWord == EU_ITMS && pExpr->opcodeWord == EU_ITML) {
        return true;
    }
    if (!scmWritesDestination(pInst)) {
        return false;
    }
    const uint32_t written = scmMirWrittenChannels(pInst);
    bool killed = false;
    forEachReadChannel(pExpr, [&](uint32_t kind, uint32_t reg) {
        if (scmIsRelativeKind(kind) && (scmIsRelativeKind(pInst->dst.regKind) || pInst->dst.regKind == SCM_KIND_GENERAL)) {
            killed = true;
        }
        if (kind != pInst->dst.regKind) {
            return;
        }
        for (uint32_t c = 0; c < 4 && !killed; ++c) {
            killed = ((written >> c) & 1) && scmRegChannelOf(pInst->dst.regNo, c) == reg;
        }
    });
    return killed;
}

struct LocalProperties {
    int transp = 1;
    int antloc = 1;
};

// Block 2 of routine 0 entered only from the entry: nothing flows in, so what counts is
// that no kill follows the first computation of the expression.
bool entryBlockRule(MIR_INST_EXC* pExpr, const BASIC_BLOCK& block, LocalProperties& p) {
    MIR_INST_EXC* pFirst = nullptr;
    scmForEachInRange(block.firstMir, block.lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
        if (pFirst == nullptr && (pInst == pExpr || (isOccurrence(pInst, pExpr) && scmWritesDestination(pInst)))) {
            pFirst = pInst;
        }
    });
    if (pFirst == nullptr) {
        return false;
    }
    for (MIR_INST_EXC* pInst = block.lastMir; pInst != nullptr && pInst != pFirst; pInst = pInst->prevInst) {
        if (kills(pInst, pExpr)) {
            p.transp = 0;
            p.antloc = pInst->opcodeWord == EU_ITMS ? p.antloc : 0;
            break;
        }
    }
    return true;
}

// Every other block: anticipated at its entry when the expression itself comes before any
// kill, or an equal computation comes and nothing kills. A store to an indexable
// temporary before a load of it is a kill like any other: the load reads what it stored.
void generalRule(MIR_INST_EXC* pExpr, const BASIC_BLOCK& block, LocalProperties& p) {
    bool killed = false;
    bool expression = false;
    bool occurrence = false;
    scmForEachInRange(block.firstMir, block.lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
        if (pInst == pExpr && !killed) {
            expression = true;
        } else if (isOccurrence(pInst, pExpr)) {
            occurrence = true;
        }
        killed = killed || kills(pInst, pExpr);
    });
    p.transp = killed ? 0 : 1;
    p.antloc = expression || (occurrence && !killed) ? 1 : 0;
}

// ---- the lazy-code-motion records -------------------------------------------------------------

void freeLazyVectors(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t b = 0; scmIsBlock(pRoutine, b); ++b) {
            scmFreeCompilerMemory_exc(pInfo->compilerInfo, pRoutine->blocks[b].optimiserVectors[kLazySlot]);
            pRoutine->blocks[b].optimiserVectors[kLazySlot] = nullptr;
        }
    }
}

MIR_INST_EXC* expressionOf(SCM_SHADER_INFO_EXC* pInfo, uint32_t k) {
    const AEB_EXC& entry = programOf(pInfo)->aebEntries[k];
    return entry.items[entry.first].inst;
}

// Block 2 of routine 0 entered only from the entry, which entryBlockRule may decide.
bool entryRuleBlock(uint32_t routine, uint32_t block, const BASIC_BLOCK& b) {
    return routine == 0 && block == SCM_BLOCK_FIRST_REAL && b.initialMark == 1;
}

// The expressions indexed for one walk of a block that gives the local properties of all
// of them, the same as scmTestTransLocAndANTLoc gives for each alone: asking every
// expression about every instruction costs expressions x instructions per run, which made
// this step half of the largest shaders' compile. An occurrence has its expression's
// operation word and, where the word reads source 0, its source-0 register, so an
// instruction is compared only with the expressions of its key; a write kills the
// expressions that read a channel it writes, found among the sorted read channels; and the
// kills that reach whole groups of expressions (a store to an indexable temporary, a write
// that may reach any relatively indexed register) are kept once per block, by position.
struct WordEntry {
    uint32_t word;
    uint32_t source0;
    uint32_t expression;
    MIR_INST_EXC* pExpr;
};

// The source-0 register is part of the key where every instruction of the word reads it
// (a branch reads its sources by its condition).
WordEntry occurrenceKey(const MIR_INST_EXC* pInst) {
    const uint32_t word = pInst->opcodeWord;
    const bool keyed = (word & EU_ATTR_SRC0) && !(word & EU_ATTR_BRANCH);
    return {word, keyed ? pInst->src[0].regNo : 0, 0, nullptr};
}

bool keyBefore(const WordEntry& a, const WordEntry& b) {
    return a.word != b.word ? a.word < b.word : a.source0 < b.source0;
}

struct ReadEntry {
    uint32_t kind;
    uint32_t reg;
    uint32_t expression;
};

bool readBefore(const ReadEntry& a, const ReadEntry& b) { return a.kind != b.kind ? a.kind < b.kind : a.reg < b.reg; }

// What one expression reads (kept for the whole step), and what the walked block did to it:
// the positions (from 1) of the instructions of interest, 0 for none.
constexpr uint32_t kReadsRelative = 1;
constexpr uint32_t kIndexedLoad = 2;
constexpr uint32_t kLastKillStores = 4;

struct ExpressionWalk {
    uint32_t flags;
    uint32_t firstKill;
    uint32_t lastKill;
    uint32_t expression;  // itself, not killed before it
    uint32_t occurrence;  // the first equal computation or the expression itself
    uint32_t writingOccurrence;
};

// A kill that reaches a whole group: its first and last position, and whether the last is a
// store to an indexable temporary.
struct GroupKill {
    uint32_t first = 0;
    uint32_t last = 0;
    bool lastStores = false;
    void add(uint32_t t, bool stores) {
        first = first != 0 ? first : t;
        last = t;
        lastStores = stores;
    }
};

struct LocalIndex {
    void* pMemory = nullptr;
    uint32_t count = 0;
    const WordEntry* pWords = nullptr;
    const ReadEntry* pReads = nullptr;
    uint32_t readCount = 0;
    ExpressionWalk* pWalks = nullptr;
    GroupKill relativeWrites;
    GroupKill indexedStores;
};

// Builds the index in one piece of compiler memory (index.pMemory): 0 or 0x80000002.
int buildLocalIndex(SCM_SHADER_INFO_EXC* pInfo, LocalIndex& index) {
    index.count = bitsOf(pInfo);
    for (uint32_t k = 0; k < index.count; ++k) {
        forEachReadChannel(expressionOf(pInfo, k), [&](uint32_t, uint32_t) { ++index.readCount; });
    }
    const uint32_t size = index.count * static_cast<uint32_t>(sizeof(WordEntry) + sizeof(ExpressionWalk)) +
                          index.readCount * static_cast<uint32_t>(sizeof(ReadEntry));
    if (index.count == 0) {
        return SCM_STATUS_SUCCESS;
    }
    if (scmAllocateCompilerMemory_exc(pInfo->compilerInfo, size, &index.pMemory) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    auto* pWords = static_cast<WordEntry*>(index.pMemory);
    index.pWalks = reinterpret_cast<ExpressionWalk*>(pWords + index.count);
    auto* pReads = reinterpret_cast<ReadEntry*>(index.pWalks + index.count);
    uint32_t r = 0;
    for (uint32_t k = 0; k < index.count; ++k) {
        MIR_INST_EXC* pExpr = expressionOf(pInfo, k);
        pWords[k] = occurrenceKey(pExpr);
        pWords[k].expression = k;
        pWords[k].pExpr = pExpr;
        index.pWalks[k] = {};
        index.pWalks[k].flags = pExpr->opcodeWord == EU_ITML ? kIndexedLoad : 0u;
        forEachReadChannel(pExpr, [&](uint32_t kind, uint32_t reg) {
            pReads[r++] = {kind, reg, k};
            index.pWalks[k].flags |= scmIsRelativeKind(kind) ? kReadsRelative : 0u;
        });
    }
    std::sort(pWords, pWords + index.count, keyBefore);
    std::sort(pReads, pReads + index.readCount, readBefore);
    index.pWords = pWords;
    index.pReads = pReads;
    return SCM_STATUS_SUCCESS;
}

// Calls visit(expression, its instruction) for the expressions of the instruction's key.
template <typename F>
void forEachOfKey(const LocalIndex& index, const MIR_INST_EXC* pInst, F visit) {
    const WordEntry* pEnd = index.pWords + index.count;
    const WordEntry key = occurrenceKey(pInst);
    for (const WordEntry* p = std::lower_bound(index.pWords, pEnd, key, keyBefore); p != pEnd && !keyBefore(key, *p);
         ++p) {
        visit(p->expression, p->pExpr);
    }
}

// Calls visit(expression) for each expression one of whose read channels the instruction
// writes (once per channel).
template <typename F>
void forEachChannelKill(const LocalIndex& index, const MIR_INST_EXC* pInst, F visit) {
    const uint32_t written = scmMirWrittenChannels(pInst);
    const ReadEntry* pEnd = index.pReads + index.readCount;
    for (uint32_t c = 0; c < 4; ++c) {
        if (!((written >> c) & 1)) {
            continue;
        }
        const ReadEntry key{pInst->dst.regKind, scmRegChannelOf(pInst->dst.regNo, c), 0};
        const ReadEntry* p = std::lower_bound(index.pReads, pEnd, key, readBefore);
        for (; p != pEnd && !readBefore(key, *p); ++p) {
            visit(p->expression);
        }
    }
}

// One walk of the block: each expression's positions, as generalRule and entryBlockRule ask
// them of the instructions in turn (an instruction's kills count after its own occurrence).
void walkBlock(LocalIndex& index, const BASIC_BLOCK& block) {
    index.relativeWrites = {};
    index.indexedStores = {};
    uint32_t t = 0;
    scmForEachInRange(block.firstMir, block.lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
        ++t;
        int excluded = -1;
        forEachOfKey(index, pInst, [&](uint32_t k, const MIR_INST_EXC* pExpr) {
            ExpressionWalk& w = index.pWalks[k];
            if (pInst != pExpr) {
                excluded = excluded < 0 ? (excludedOccurrence(pInst) ? 1 : 0) : excluded;
                if (excluded != 0 || !scmCompareExpression(pInst, const_cast<MIR_INST_EXC*>(pExpr))) {
                    return;
                }
            }
            w.expression = pInst == pExpr ? t : w.expression;
            w.occurrence = w.occurrence != 0 ? w.occurrence : t;
            const bool writing = pInst == pExpr || scmWritesDestination(pInst);
            w.writingOccurrence = w.writingOccurrence == 0 && writing ? t : w.writingOccurrence;
        });
        const bool stores = pInst->opcodeWord == EU_ITMS;
        if (stores) {
            index.indexedStores.add(t, true);
        }
        if (!scmWritesDestination(pInst)) {
            return;
        }
        if (scmIsRelativeKind(pInst->dst.regKind) || pInst->dst.regKind == SCM_KIND_GENERAL) {
            index.relativeWrites.add(t, stores);
        }
        forEachChannelKill(index, pInst, [&](uint32_t k) {
            ExpressionWalk& w = index.pWalks[k];
            w.firstKill = w.firstKill != 0 ? w.firstKill : t;
            w.lastKill = t;
            w.flags = stores ? w.flags | kLastKillStores : w.flags & ~kLastKillStores;
        });
    });
}

// The expression's first and last kill in the walked block, with the groups' kills.
void mergeGroupKills(const LocalIndex& index, const ExpressionWalk& w, GroupKill& kills) {
    kills = {};
    const auto merge = [&](const GroupKill& g) {
        if (g.first == 0) {
            return;
        }
        kills.first = kills.first == 0 || g.first < kills.first ? g.first : kills.first;
        if (g.last > kills.last) {
            kills.last = g.last;
            kills.lastStores = g.lastStores;
        }
    };
    merge({w.firstKill, w.lastKill, (w.flags & kLastKillStores) != 0});
    if (w.flags & kReadsRelative) {
        merge(index.relativeWrites);
    }
    if (w.flags & kIndexedLoad) {
        merge(index.indexedStores);
    }
}

// generalRule and entryBlockRule from the walk's positions.
LocalProperties walkedProperties(const LocalIndex& index, uint32_t k, bool entryRule) {
    const ExpressionWalk& w = index.pWalks[k];
    GroupKill kills;
    mergeGroupKills(index, w, kills);
    LocalProperties p;
    if (entryRule && w.writingOccurrence != 0) {
        if (kills.last > w.writingOccurrence) {
            p.transp = 0;
            p.antloc = kills.lastStores ? 1 : 0;
        }
        return p;
    }
    p.transp = kills.first == 0 ? 1 : 0;
    const bool computedFirst = w.expression != 0 && (kills.first == 0 || kills.first >= w.expression);
    p.antloc = computedFirst || (w.occurrence != 0 && kills.first == 0) ? 1 : 0;
    return p;
}

void setLocalProperties(SCM_SHADER_INFO_EXC* pInfo, LocalIndex& index, uint32_t r, uint32_t b, BASIC_BLOCK& block) {
    const uint32_t words = wordsOf(pInfo);
    uint32_t* pTransp = lazyVector(pInfo, block, kTransp);
    uint32_t* pAntloc = lazyVector(pInfo, block, kAntloc);
    if (b < SCM_BLOCK_FIRST_REAL) {
        std::memset(pTransp, 0xFF, words * sizeof(uint32_t));
        return;
    }
    walkBlock(index, block);
    const bool entryRule = entryRuleBlock(r, b, block);
    for (uint32_t k = 0; k < index.count; ++k) {
        const LocalProperties p = walkedProperties(index, k, entryRule);
        if (p.transp) {
            scmSetFlowBit(pTransp, k);
        }
        if (p.antloc) {
            scmSetFlowBit(pAntloc, k);
        }
        const uint32_t flags = index.pWalks[k].flags & (kReadsRelative | kIndexedLoad);
        index.pWalks[k] = {};
        index.pWalks[k].flags = flags;
    }
}

// ---- the data-flow problems -------------------------------------------------------------------

// The solver records of every routine in the problem's order, their vectors filled by
// fill(block, record): 0 or 0x80000002.
template <typename F>
int prepareRecords(SCM_SHADER_INFO_EXC* pInfo, SCM_FLOW_ANALYSIS order, F fill) {
    int status = scmPrepareRoutineOrder(pInfo, order);
    for (uint32_t r = 0; r < pInfo->routineCount && status == SCM_STATUS_SUCCESS; ++r) {
        status = scmPrepareFlowRecords(pInfo, r, scmFlowWords(bitsOf(pInfo)), order);
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t k = 0; status == SCM_STATUS_SUCCESS && k < pRoutine->flowInfo->count; ++k) {
            BLOCKFLOW_EXC& record = pRoutine->flowInfo->records[k];
            fill(pRoutine->blocks[record.blockIndex], record);
        }
    }
    return status;
}

// Each block's solution into its vector v.
void storeResults(SCM_SHADER_INFO_EXC* pInfo, LazyVector v) {
    const uint32_t words = scmFlowWords(bitsOf(pInfo));
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t k = 0; k < pRoutine->flowInfo->count; ++k) {
            const BLOCKFLOW_EXC& record = pRoutine->flowInfo->records[k];
            copyWords(lazyVector(pInfo, pRoutine->blocks[record.blockIndex], v), record.vecC, words);
        }
    }
}

// Runs the solver on the prepared records with the boundary vector: 0 or 0x80000002.
int solve(SCM_SHADER_INFO_EXC* pInfo, bool backward, uint32_t row, const uint32_t* pBoundaryValue, bool allOnes) {
    const uint32_t words = scmFlowWords(bitsOf(pInfo));
    uint32_t* pBoundary = scmAllocateZeroedWords(pInfo->compilerInfo, words != 0 ? words : 1);
    if (pBoundary == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    if (pBoundaryValue != nullptr) {
        copyWords(pBoundary, pBoundaryValue, words);
    } else if (allOnes) {
        scmANDInitialize_exc(pBoundary, words);
    }
    const uint32_t* pOrder = programOf(pInfo)->routineOrder;
    const int status = backward ? scmBackwardIterativeAnalysis_exc(pInfo, pOrder, bitsOf(pInfo), pBoundary, row)
                                : scmForwardIterativeAnalysis_exc(pInfo, pOrder, bitsOf(pInfo), pBoundary, row);
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pBoundary);
    return status == SCM_STATUS_SUCCESS ? SCM_STATUS_SUCCESS : SCM_STATUS_OUT_OF_MEMORY;
}

// ANEA = ANTin AND EARLin, in the spare vector INSERT until DELETE and INSERT are made.
uint32_t* aneaOf(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK& block) { return lazyVector(pInfo, block, kInsert); }

void computeAnea(SCM_SHADER_INFO_EXC* pInfo) {
    const uint32_t words = wordsOf(pInfo);
    forEachLiveBlock(pInfo, 0, [&](uint32_t, uint32_t, BASIC_BLOCK& block) {
        const uint32_t* pAnt = lazyVector(pInfo, block, kAntIn);
        const uint32_t* pEarl = lazyVector(pInfo, block, kEarlIn);
        scmFoldFlowWords(aneaOf(pInfo, block), words, [&](uint32_t, uint32_t i) { return pAnt[i] & pEarl[i]; });
    });
}

// ANTin = (TRANSP AND ANTout) OR ANTLOC, with ANTout the solver's result.
void storeAnticipated(SCM_SHADER_INFO_EXC* pInfo) {
    const uint32_t words = scmFlowWords(bitsOf(pInfo));
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t k = 0; k < pRoutine->flowInfo->count; ++k) {
            const BLOCKFLOW_EXC& record = pRoutine->flowInfo->records[k];
            BASIC_BLOCK& block = pRoutine->blocks[record.blockIndex];
            const uint32_t* pTransp = lazyVector(pInfo, block, kTransp);
            const uint32_t* pAntloc = lazyVector(pInfo, block, kAntloc);
            scmFoldFlowWords(lazyVector(pInfo, block, kAntIn), words, [&](uint32_t, uint32_t i) {
                return (pTransp[i] & record.vecC[i]) | pAntloc[i];
            });
        }
    }
}

// The solver entries' inputs and start value of one lazy-code-motion problem.
void fillRecord(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK& block, BLOCKFLOW_EXC& record, LazyVector a, uint32_t* pB,
                bool allOnes) {
    const uint32_t words = scmFlowWords(bitsOf(pInfo));
    copyWords(record.vecA, lazyVector(pInfo, block, a), words);
    copyWords(record.vecB, pB, words);
    if (allOnes) {
        scmANDInitialize_exc(record.vecC, words);
    } else {
        scmORInitialize_exc(record.vecC, words);
    }
}

uint32_t* copyVector(BASIC_BLOCK* pBlock, uint32_t which) {
    return static_cast<uint32_t*>(pBlock->optimiserVectors[which]);
}

// Available copies (copy propagation's flow): the catalogue's entry count of bits, the
// solver entries carrying each block's COPY and KILL, CPin stored from the result.
int solveAvailableCopies(SCM_SHADER_INFO_EXC* pInfo) {
    const uint32_t bits = pInfo->programInfo->globalCopies.count;
    const uint32_t words = scmFlowWords(bits);
    int status = scmPrepareRoutineOrder(pInfo, SCM_FLOW_REACHING);
    for (uint32_t r = 0; status == SCM_STATUS_SUCCESS && r < pInfo->routineCount; ++r) {
        status = scmPrepareFlowRecords(pInfo, r, words, SCM_FLOW_REACHING);
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t k = 0; status == SCM_STATUS_SUCCESS && k < pRoutine->flowInfo->count; ++k) {
            BLOCKFLOW_EXC& record = pRoutine->flowInfo->records[k];
            BASIC_BLOCK* pBlock = &pRoutine->blocks[record.blockIndex];
            if (copyVector(pBlock, SCM_CP_COPY) != nullptr) {
                std::memcpy(record.vecA, copyVector(pBlock, SCM_CP_COPY), words * sizeof(uint32_t));
                std::memcpy(record.vecB, copyVector(pBlock, SCM_CP_KILL), words * sizeof(uint32_t));
            }
        }
    }
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    // Nothing is copied on entry to the program.
    uint32_t* pBoundary = scmAllocateZeroedWords(pInfo->compilerInfo, words != 0 ? words : 1);
    if (pBoundary == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    status = scmForwardIterativeAnalysis_exc(pInfo, pInfo->programInfo->routineOrder, bits, pBoundary,
                                             SCM_FORMULA_COPIES);
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pBoundary);
    for (uint32_t r = 0; status == SCM_STATUS_SUCCESS && r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t k = 0; k < pRoutine->flowInfo->count; ++k) {
            BLOCKFLOW_EXC& record = pRoutine->flowInfo->records[k];
            BASIC_BLOCK* pBlock = &pRoutine->blocks[record.blockIndex];
            if (copyVector(pBlock, SCM_CP_IN) != nullptr) {
                std::memcpy(copyVector(pBlock, SCM_CP_IN), record.vecC, words * sizeof(uint32_t));
            }
        }
    }
    return status;
}

// ---- the temporaries ----------------------------------------------------------------------------

bool isTemporaryTaken(const SCM_PROGRAM_INFO_EXC* pProgram, uint32_t reg) {
    for (uint32_t e = pProgram->aebFirst; e != SCM_NONE; e = pProgram->aebEntries[e].next) {
        if (pProgram->aebEntries[e].tempReg == reg) {
            return true;
        }
    }
    return false;
}

// The channel `steps` channels from the first temporary found along the neighbour links.
uint32_t neighbourCandidate(const SCM_PROGRAM_INFO_EXC* pProgram, uint32_t k, bool previous) {
    uint32_t steps = 0;
    for (uint32_t j = k; steps < 4;) {
        const AEB_EXC& entry = pProgram->aebEntries[j];
        j = previous ? entry.prevChannel : entry.nextChannel;
        if (j == SCM_NONE) {
            return SCM_NONE;
        }
        ++steps;
        const uint32_t t = pProgram->aebEntries[j].tempReg;
        if (t != SCM_NONE) {
            return scmRegChannelOf(t, previous ? steps : 4 - steps);
        }
    }
    return SCM_NONE;
}

// The register that holds entry k's value: a combined predicate for predicates; else the
// channel beside a channel neighbour's temporary when free, or a new optimiser temporary.
uint32_t temporaryOf(SCM_SHADER_INFO_EXC* pInfo, uint32_t k) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
    AEB_EXC& entry = pProgram->aebEntries[k];
    if (entry.tempReg != SCM_NONE) {
        return entry.tempReg;
    }
    if (expressionOf(pInfo, k)->dst.regKind == SCM_KIND_PREDICATE) {
        entry.tempReg = scmNextCombinedPredNo_exc(pInfo);
        return entry.tempReg;
    }
    uint32_t candidate = neighbourCandidate(pProgram, k, true);
    if (candidate == SCM_NONE) {
        candidate = neighbourCandidate(pProgram, k, false);
    }
    entry.tempReg = candidate != SCM_NONE && !isTemporaryTaken(pProgram, candidate) ? candidate
                                                                                      : scmNextIndexRegNo_exc(pInfo);
    return entry.tempReg;
}

// ---- the update ---------------------------------------------------------------------------------

bool isSingleChannelProduct(const MIR_INST_EXC* pInst) {
    const uint32_t word = pInst->opcodeWord;
    return scmMirOpcode(pInst) == 0x0500 || word == EU_FMAC || word == EU_IMAC24 || word == EU_IMAC16 ||
           word == EU_IMAC24I || word == EU_IMAC16I;
}

// The items of entry k in block b of routine r, from the first in b while they stay in it.
template <typename F>
void forEachItemIn(SCM_SHADER_INFO_EXC* pInfo, uint32_t k, uint32_t r, uint32_t b, F visit) {
    const AEB_EXC& entry = programOf(pInfo)->aebEntries[k];
    bool inside = false;
    for (uint32_t n = entry.first; n != SCM_NONE; n = entry.items[n].next) {
        MIR_INST_EXC* pInst = entry.items[n].inst;
        const bool here = pInst->routineNo == r && pInst->blockNo == b;
        if (inside && !here) {
            return;
        }
        inside = here;
        if (here && !visit(pInst)) {
            return;
        }
    }
}

// Insertion at the block's occurrences: each computes into the temporary and a copy after
// it gives its own destination the value. 0 or 0x80000002.
int computeIntoTemporary(SCM_SHADER_INFO_EXC* pInfo, uint32_t k, MIR_INST_EXC* pInst) {
    const uint32_t t = temporaryOf(pInfo, k);
    MIR_INST_EXC* pCopy = scmGetMirInstFromFree_exc(pInfo);
    if (pCopy == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pCopy->opcodeWord = EU_FMOV;
    pCopy->dst = pInst->dst;
    pCopy->dst.modifier = 0;
    pCopy->dst.shift = 0;
    pCopy->dst.writeMask = 0;
    pCopy->src[0].regNo = t;
    pCopy->src[0].regKind = pInst->dst.regKind;
    pCopy->src[0].indexReg = SCM_NO_INDEX_REG;
    pCopy->repeatNo = isSingleChannelProduct(pInst) ? 0 : pInst->repeatNo;
    MIR_INST_EXC* pPosition = pInst;
    const int status = scmInsertMirInstAutoUpdate_exc(&pPosition, pInfo, pCopy, 0);
    if (status == SCM_STATUS_SUCCESS) {
        pInst->dst.regNo = t;
    }
    return status;
}

// The flow kinds whose blocks the final rebuild must cut anew once code is placed in them.
bool endsInFlowCode(uint32_t flowType) {
    return (flowType >= SCM_FLOW_IF_BOOL && flowType <= SCM_FLOW_IF_PREDICATE) || flowType == SCM_FLOW_LOOP ||
           flowType == SCM_FLOW_REP || (flowType >= SCM_FLOW_BREAK && flowType <= SCM_FLOW_BRANCH_B);
}

// The branches that end predecessors of b and name `target` name n (and b) instead.
void retargetPredecessors(ROUTINE_EXC* pRoutine, uint32_t b, MIR_INST_EXC* pTarget, MIR_INST_EXC* pNew) {
    scmForEachPredecessor(pRoutine->blocks[b], [&](uint32_t p) {
        MIR_INST_EXC* pLast = pRoutine->blocks[p].lastMir;
        if (pLast != nullptr && (pLast->opcodeWord & EU_ATTR_BRANCH) && pLast->branchTarget == pTarget) {
            pLast->branchTarget = pNew;
            pLast->targetBlock = b;
            scmSetMirFlag(pNew, SCM_MIRF_BLOCK_START, true);
        }
    });
}

// Insertion into an empty block: the computation goes right before its successor's first
// instruction, and the branches of its predecessors that went there come to it.
int placeInEmptyBlock(SCM_SHADER_INFO_EXC* pInfo, uint32_t r, uint32_t b, MIR_INST_EXC* pNew) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
    const uint32_t s = pRoutine->blocks[b].succ[0];
    MIR_INST_EXC* pFirst = s != SCM_NONE ? pRoutine->blocks[s].firstMir : nullptr;
    if (pFirst == nullptr) {
        return SCM_STATUS_INVALID;
    }
    bool otherEntry = false;
    scmForEachPredecessor(pRoutine->blocks[s], [&](uint32_t p) { otherEntry = otherEntry || p != b; });
    scmSetMirFlag(pFirst, SCM_MIRF_BLOCK_START, otherEntry);
    MIR_INST_EXC* pPosition = pFirst;
    const int status = scmInsertMirInst_exc(&pPosition, pInfo, pNew, 1);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    pNew->blockNo = b;
    pRoutine->blocks[b].firstMir = pNew;
    pRoutine->blocks[b].lastMir = pNew;
    if (pRoutine->firstMir == pFirst) {
        pRoutine->firstMir = pNew;
    }
    retargetPredecessors(pRoutine, b, pFirst, pNew);
    programOf(pInfo)->progFlags |= SCM_PROG_FLOW_CHANGED;
    return SCM_STATUS_SUCCESS;
}

// Insertion where the block holds no occurrence: a copy of the entry's first computation,
// into the temporary, at the end of the block (before its closing branch). 0 or a
// negative status.
int placeComputation(SCM_SHADER_INFO_EXC* pInfo, uint32_t r, uint32_t b, uint32_t k, int* pRebuild) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
    BASIC_BLOCK& block = pRoutine->blocks[b];
    if (endsInFlowCode(block.flowType)) {
        programOf(pInfo)->progFlags |= SCM_PROG_FLOW_CHANGED;
    }
    MIR_INST_EXC* pNew = scmGetMirInstFromFree_exc(pInfo);
    if (pNew == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    scmCopyMirInst_exc(expressionOf(pInfo, k), pNew);
    scmSetMirFlag(pNew, SCM_MIRF_BLOCK_START, false);
    scmSetMirFlag(pNew, SCM_MIRF_BUNDLE, false);
    pNew->partner = nullptr;
    pNew->dst.regNo = temporaryOf(pInfo, k);
    MIR_INST_EXC* pLast = block.lastMir;
    if (pLast == nullptr) {
        return placeInEmptyBlock(pInfo, r, b, pNew);
    }
    MIR_INST_EXC* pPosition = pLast;
    const bool before = isBranch(pLast);
    if (before && (block.flowType == SCM_FLOW_CALL || block.flowType == SCM_FLOW_COND_CALL)) {
        *pRebuild = 1;
    }
    return scmInsertMirInstAutoUpdate_exc(&pPosition, pInfo, pNew, before ? 1 : 0);
}

// The occurrence becomes a copy of the temporary.
void copyTemporary(SCM_SHADER_INFO_EXC* pInfo, uint32_t k, MIR_INST_EXC* pInst) {
    const uint32_t word = pInst->opcodeWord;
    if ((scmMirOpcode(pInst) == 0x0500 || word == EU_IMUL32) && pInst->repeatNo >= 2) {
        pInst->repeatNo = 1;
    }
    if (word == EU_FMAC || word == EU_IMAC24 || word == EU_IMAC16) {
        pInst->repeatNo = 0;
    }
    pInst->opcodeWord = EU_FMOV;
    MIR_SRC_REG& src = pInst->src[0];
    src.regNo = temporaryOf(pInfo, k);
    src.regKind = pInst->dst.regKind;
    src.modifier = 0;
    src.secondaryKind = 0;
    src.indexReg = SCM_NO_INDEX_REG;
    src.chanSel = static_cast<uint8_t>(src.chanSel & ~SCM_SRC_NO_REPLICATION);
    scmSetMirFlag(pInst, SCM_MIRF_INDEXED, false);
    scmSetMirFlag(pInst, SCM_MIRF_INDEXED_INPUT, false);
    pInst->dst.modifier &= 2;
}

// Deletion: the block's computations become copies of the temporary, up to the first
// instruction that changes the expression's operands (a later computation there computes
// a new value).
void deleteIn(SCM_SHADER_INFO_EXC* pInfo, uint32_t r, uint32_t b, uint32_t k) {
    MIR_INST_EXC* pExpr = expressionOf(pInfo, k);
    MIR_INST_EXC* pStop = nullptr;
    forEachItemIn(pInfo, k, r, b, [&](MIR_INST_EXC* pInst) {
        if (pStop != nullptr) {
            for (MIR_INST_EXC* p = pStop->nextInst; p != nullptr && p != pInst; p = p->nextInst) {
                if (kills(p, pExpr)) {
                    return false;
                }
            }
        }
        const bool killsItself = kills(pInst, pExpr);
        copyTemporary(pInfo, k, pInst);
        pStop = pInst;
        return !killsItself;
    });
}

int insertAll(SCM_SHADER_INFO_EXC* pInfo, int* pChanged, int* pRebuild) {
    int status = SCM_STATUS_SUCCESS;
    forEachLiveBlock(pInfo, 0, [&](uint32_t r, uint32_t b, BASIC_BLOCK&) {
        BASIC_BLOCK& block = scmRoutineAt(pInfo, r)->blocks[b];
        const uint32_t* pInsert = lazyVector(pInfo, block, kInsert);
        scmForEachFlowBit(pInsert, bitsOf(pInfo), [&](uint32_t k) {
            if (status != SCM_STATUS_SUCCESS) {
                return;
            }
            *pChanged = 1;
            bool found = false;
            forEachItemIn(pInfo, k, r, b, [&](MIR_INST_EXC* pInst) {
                found = true;
                status = computeIntoTemporary(pInfo, k, pInst);
                return status == SCM_STATUS_SUCCESS;
            });
            if (!found) {
                status = placeComputation(pInfo, r, b, k, pRebuild);
            }
        });
    });
    return status;
}

void deleteAll(SCM_SHADER_INFO_EXC* pInfo, int* pChanged) {
    forEachLiveBlock(pInfo, 0, [&](uint32_t r, uint32_t b, BASIC_BLOCK& block) {
        scmForEachFlowBit(lazyVector(pInfo, block, kDelete), bitsOf(pInfo), [&](uint32_t k) {
            *pChanged = 1;
            deleteIn(pInfo, r, b, k);
        });
    });
}

// DELETE, U and INSERT of every block whose problems were solved.
int computeDeleteAndInsert(SCM_SHADER_INFO_EXC* pInfo) {
    const uint32_t words = wordsOf(pInfo);
    uint32_t* pUnion = scmAllocateZeroedWords(pInfo->compilerInfo, words);
    if (pUnion == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    forEachLiveBlock(pInfo, 0, [&](uint32_t, uint32_t, BASIC_BLOCK& block) {
        const uint32_t* pAntloc = lazyVector(pInfo, block, kAntloc);
        const uint32_t* pLate = lazyVector(pInfo, block, kLateIn);
        const uint32_t* pIsol = lazyVector(pInfo, block, kIsolOut);
        uint32_t* pDelete = lazyVector(pInfo, block, kDelete);
        scmFoldFlowWords(pDelete, words, [&](uint32_t, uint32_t i) { return pAntloc[i] & ~pLate[i] & ~pIsol[i]; });
        scmFoldFlowWords(pUnion, words, [&](uint32_t u, uint32_t i) { return u | pDelete[i]; });
    });
    forEachLiveBlock(pInfo, 0, [&](uint32_t, uint32_t, BASIC_BLOCK& block) {
        const uint32_t* pLate = lazyVector(pInfo, block, kLateIn);
        const uint32_t* pIsol = lazyVector(pInfo, block, kIsolOut);
        scmFoldFlowWords(lazyVector(pInfo, block, kInsert), words,
                         [&](uint32_t, uint32_t i) { return pLate[i] & ~pIsol[i] & pUnion[i]; });
    });
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pUnion);
    return SCM_STATUS_SUCCESS;
}

// ANT, EARL, DELAY, LATE and ISOL, then DELETE, U and INSERT: 0 or 0x80000002.
int solveAll(SCM_SHADER_INFO_EXC* pInfo) {
    int status = scmLazyBackwardAnalysis(pInfo, SCM_FORMULA_ANTICIPATED);
    if (status == SCM_STATUS_SUCCESS) {
        status = scmLazyForwardAnalysis(pInfo, SCM_FORMULA_EARLIEST);
    }
    if (status == SCM_STATUS_SUCCESS) {
        computeAnea(pInfo);
        status = scmLazyForwardAnalysis(pInfo, SCM_FORMULA_DELAYED);
    }
    if (status == SCM_STATUS_SUCCESS) {
        scmComputeLATEin(pInfo);
        status = scmLazyBackwardAnalysis(pInfo, SCM_FORMULA_ISOLATED);
    }
    return status == SCM_STATUS_SUCCESS ? computeDeleteAndInsert(pInfo) : status;
}

// ---- the driver ---------------------------------------------------------------------------------

void clearSingleEntryOfCalledTwice(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        if (hasTwoCallSites(pInfo, *pRoutine) && scmIsBlock(pRoutine, SCM_BLOCK_FIRST_REAL)) {
            pRoutine->blocks[SCM_BLOCK_FIRST_REAL].initialMark = 0;
        }
    }
}

// Blocks and flow graphs of every routine made anew: 0 or the first negative status.
int rebuildFlow(SCM_SHADER_INFO_EXC* pInfo) {
    scmDestroyCallGraph_exc(pInfo);
    int status = SCM_STATUS_SUCCESS;
    for (uint32_t r = 0; r < pInfo->routineCount && status == SCM_STATUS_SUCCESS; ++r) {
        status = scmBuildBasicBlocks_exc(pInfo, r, 0);
        if (status == SCM_STATUS_SUCCESS) {
            status = scmBuildFlowGraph_exc(pInfo, r);
        }
    }
    clearSingleEntryOfCalledTwice(pInfo);
    return status;
}

// One run of copy propagation and the local walk between runs: 1 to go on, 0 to stop, or a
// negative status.
int cleanUpBetweenRuns(SCM_SHADER_INFO_EXC* pInfo) {
    uint32_t copied = 0;
    int status = scmGlobalCopyProp_exc(pInfo, &copied);
    if (status < 0 || copied == 0) {
        return status < 0 ? status : 0;
    }
    forEachLiveBlock(pInfo, SCM_BLOCK_FIRST_REAL, [&](uint32_t r, uint32_t b, BASIC_BLOCK&) {
        int changed = 0;
        if (status >= 0) {
            status = scmLocalCSEBasicBlock_exc(pInfo, r, b, &changed, 0);
        }
    });
    scmFreeACPSet(pInfo, 1);
    return status < 0 ? status : 1;
}

bool isOneBlockProgram(SCM_SHADER_INFO_EXC* pInfo) {
    return pInfo->routineCount == 1 && scmRoutineAt(pInfo, 0)->blockCount == 1;
}

}  // namespace

int scmCriticalEdgeElimination_exc(SCM_SHADER_INFO_EXC* pInfo) {
    programOf(pInfo)->progFlags &= static_cast<uint8_t>(~SCM_PROG_FLOW_CHANGED);
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        if (splitEdgesOf(pInfo, r) != SCM_STATUS_SUCCESS) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
    }
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        if (addPreHeadersOf(pInfo, r) != SCM_STATUS_SUCCESS) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
    }
    return SCM_STATUS_SUCCESS;
}

void scmTestTransLocAndANTLoc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pExpr, uint32_t routine, uint32_t block,
                              int* pTransp, int* pAntloc) {
    const BASIC_BLOCK& b = scmRoutineAt(pInfo, routine)->blocks[block];
    LocalProperties p;
    if (b.firstMir == nullptr) {
        p.antloc = 0;
    } else if (!entryRuleBlock(routine, block, b) || !entryBlockRule(pExpr, b, p)) {
        generalRule(pExpr, b, p);
    }
    *pTransp = p.transp;
    *pAntloc = p.antloc;
}

int scmSetInitialLazyVec(SCM_SHADER_INFO_EXC* pInfo) {
    const uint32_t words = wordsOf(pInfo);
    LocalIndex index;
    int status = buildLocalIndex(pInfo, index);
    forEachLiveBlock(pInfo, 0, [&](uint32_t r, uint32_t b, BASIC_BLOCK& block) {
        if (status != SCM_STATUS_SUCCESS) {
            return;
        }
        uint32_t* pRecord = scmAllocateZeroedWords(pInfo->compilerInfo, kLazyVectors * words);
        if (pRecord == nullptr) {
            status = SCM_STATUS_OUT_OF_MEMORY;
            return;
        }
        block.optimiserVectors[kLazySlot] = pRecord;
        setLocalProperties(pInfo, index, r, b, block);
    });
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, index.pMemory);
    forEachLiveBlock(pInfo, 0, [&](uint32_t, uint32_t, BASIC_BLOCK& block) { block.visited = 0; });
    for (uint32_t r = 0; r < pInfo->routineCount && status == SCM_STATUS_SUCCESS; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t l = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, l) && status == SCM_STATUS_SUCCESS; ++l) {
            const BASIC_BLOCK& header = pRoutine->blocks[l];
            if (isLiveBlock(header) && header.firstNested != SCM_NONE && !header.visited) {
                status = scmSetInitialLazyVecForLoopEntry_exc(pInfo, pRoutine->blocks, l, nullptr);
            }
        }
    }
    return status;
}

int scmSetInitialLazyVecForLoopEntry_exc(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlocks, uint32_t header,
                                         uint32_t* pSaved) {
    const uint32_t words = wordsOf(pInfo);
    BASIC_BLOCK& head = pBlocks[header];
    head.visited = 1;
    const uint32_t entryBlock = head.preds[0];
    if (entryBlock == SCM_NONE || lazyVector(pInfo, pBlocks[entryBlock], kTransp) == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    uint32_t* pTransp = lazyVector(pInfo, pBlocks[entryBlock], kTransp);
    uint32_t* pAntloc = lazyVector(pInfo, pBlocks[entryBlock], kAntloc);
    if (pSaved != nullptr) {
        copyWords(pSaved, pTransp, words);
    }
    uint32_t* pIntact = scmAllocateZeroedWords(pInfo->compilerInfo, 2 * words);
    if (pIntact == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    uint32_t* pNestedSaved = pIntact + words;
    std::memset(pTransp, 0xFF, words * sizeof(uint32_t));
    std::memset(pAntloc, 0, words * sizeof(uint32_t));
    // The header runs on every trip too: what it changes is not left intact.
    copyWords(pIntact, lazyVector(pInfo, head, kTransp), words);
    int status = SCM_STATUS_SUCCESS;
    for (uint32_t m = head.firstNested; m != SCM_NONE && status == SCM_STATUS_SUCCESS; m = pBlocks[m].nextSibling) {
        BASIC_BLOCK& member = pBlocks[m];
        if (!isLiveBlock(member) || lazyVector(pInfo, member, kTransp) == nullptr) {
            continue;
        }
        const uint32_t* pMemberTransp = lazyVector(pInfo, member, kTransp);
        scmFoldFlowWords(pIntact, words, [&](uint32_t a, uint32_t i) { return a & pMemberTransp[i]; });
        if (member.firstNested == SCM_NONE) {
            const uint32_t* pMemberAntloc = lazyVector(pInfo, member, kAntloc);
            scmFoldFlowWords(pTransp, words, [&](uint32_t a, uint32_t i) { return a & pMemberTransp[i]; });
            scmFoldFlowWords(pAntloc, words, [&](uint32_t a, uint32_t i) { return a | pMemberAntloc[i]; });
            continue;
        }
        status = scmSetInitialLazyVecForLoopEntry_exc(pInfo, pBlocks, m, pNestedSaved);
        const uint32_t nestedEntry = member.preds[0];
        if (status != SCM_STATUS_SUCCESS || nestedEntry == SCM_NONE) {
            continue;
        }
        const uint32_t* pNestedTransp = lazyVector(pInfo, pBlocks[nestedEntry], kTransp);
        const uint32_t* pNestedAntloc = lazyVector(pInfo, pBlocks[nestedEntry], kAntloc);
        scmFoldFlowWords(pTransp, words, [&](uint32_t a, uint32_t i) { return a & pNestedTransp[i]; });
        scmFoldFlowWords(pIntact, words, [&](uint32_t a, uint32_t i) { return a & pNestedTransp[i]; });
        scmFoldFlowWords(pAntloc, words,
                         [&](uint32_t a, uint32_t i) { return (a | pNestedAntloc[i]) & pNestedSaved[i]; });
    }
    scmFoldFlowWords(pAntloc, words, [&](uint32_t a, uint32_t i) { return a & pIntact[i]; });
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pIntact);
    return status;
}

int scmLazyBackwardAnalysis(SCM_SHADER_INFO_EXC* pInfo, uint32_t problem) {
    if (problem != SCM_FORMULA_ANTICIPATED && problem != SCM_FORMULA_ISOLATED) {
        return SCM_STATUS_INVALID;
    }
    const bool anticipated = problem == SCM_FORMULA_ANTICIPATED;
    int status = prepareRecords(pInfo, SCM_FLOW_LIVENESS, [&](BASIC_BLOCK& block, BLOCKFLOW_EXC& record) {
        if (anticipated) {
            fillRecord(pInfo, block, record, kTransp, lazyVector(pInfo, block, kAntloc), true);
        } else {
            fillRecord(pInfo, block, record, kAntloc, lazyVector(pInfo, block, kLateIn), true);
        }
    });
    if (status == SCM_STATUS_SUCCESS) {
        status = solve(pInfo, true, problem, nullptr, false);
    }
    if (status == SCM_STATUS_SUCCESS) {
        anticipated ? storeAnticipated(pInfo) : storeResults(pInfo, kIsolOut);
    }
    return status;
}

int scmLazyForwardAnalysis(SCM_SHADER_INFO_EXC* pInfo, uint32_t problem) {
    if (problem == SCM_FORMULA_COPIES) {
        return solveAvailableCopies(pInfo);
    }
    if (problem != SCM_FORMULA_EARLIEST && problem != SCM_FORMULA_DELAYED) {
        return SCM_STATUS_INVALID;
    }
    const bool earliest = problem == SCM_FORMULA_EARLIEST;
    int status = prepareRecords(pInfo, SCM_FLOW_REACHING, [&](BASIC_BLOCK& block, BLOCKFLOW_EXC& record) {
        if (earliest) {
            fillRecord(pInfo, block, record, kTransp, lazyVector(pInfo, block, kAntIn), false);
        } else {
            fillRecord(pInfo, block, record, kAntloc, aneaOf(pInfo, block), true);
        }
    });
    if (status == SCM_STATUS_SUCCESS) {
        ROUTINE_EXC* pMain = scmRoutineAt(pInfo, 0);
        const uint32_t* pBoundary = earliest ? nullptr : aneaOf(pInfo, pMain->blocks[SCM_BLOCK_ENTRY]);
        status = solve(pInfo, false, problem, pBoundary, earliest);
    }
    if (status == SCM_STATUS_SUCCESS) {
        storeResults(pInfo, earliest ? kEarlIn : kDelayIn);
    }
    return status;
}

void scmComputeLATEin(SCM_SHADER_INFO_EXC* pInfo) {
    const uint32_t words = wordsOf(pInfo);
    forEachLiveBlock(pInfo, 0, [&](uint32_t r, uint32_t, BASIC_BLOCK& block) {
        BASIC_BLOCK* pBlocks = scmRoutineAt(pInfo, r)->blocks;
        const uint32_t* pDelay = lazyVector(pInfo, block, kDelayIn);
        const uint32_t* pAntloc = lazyVector(pInfo, block, kAntloc);
        uint32_t* pLate = lazyVector(pInfo, block, kLateIn);
        scmFoldFlowWords(pLate, words, [&](uint32_t, uint32_t i) { return pAntloc[i]; });
        for (const uint32_t s : block.succ) {
            if (s != SCM_NONE && lazyVector(pInfo, pBlocks[s], kDelayIn) != nullptr) {
                const uint32_t* pNext = lazyVector(pInfo, pBlocks[s], kDelayIn);
                scmFoldFlowWords(pLate, words, [&](uint32_t a, uint32_t i) { return a | ~pNext[i]; });
            }
        }
        scmFoldFlowWords(pLate, words, [&](uint32_t a, uint32_t i) { return a & pDelay[i]; });
    });
}

int scmLazyUpdate(SCM_SHADER_INFO_EXC* pInfo, int* pChanged, int* pRebuild) {
    const int status = insertAll(pInfo, pChanged, pRebuild);
    if (status == SCM_STATUS_SUCCESS) {
        deleteAll(pInfo, pChanged);
    }
    return status;
}

int scmLazyCodeMotion_exc(SCM_SHADER_INFO_EXC* pInfo, int* pChanged, int* pRebuild) {
    *pChanged = 0;
    int status = scmBuildAEBTable(pInfo);
    if (status == SCM_STATUS_SUCCESS && bitsOf(pInfo) != 0) {
        status = scmSetInitialLazyVec(pInfo);
        if (status == SCM_STATUS_SUCCESS) {
            status = solveAll(pInfo);
        }
        if (status == SCM_STATUS_SUCCESS) {
            status = scmLazyUpdate(pInfo, pChanged, pRebuild);
        }
    }
    freeLazyVectors(pInfo);
    scmFreeRoutineFlowSpace(pInfo);
    scmFreeAEBSet(pInfo);
    return status;
}

int scmPartialRedund_exc(SCM_SHADER_INFO_EXC* pInfo) {
    if (scmShaderMajor(pInfo->shaderVersion) <= 1 || isOneBlockProgram(pInfo)) {
        return SCM_STATUS_SUCCESS;
    }
    int status = scmCriticalEdgeElimination_exc(pInfo);
    if (status < 0) {
        scmWebsOutdated(pInfo);
        return status;
    }
    int changed = 1;
    int rebuild = 0;
    bool moved = false;
    for (uint32_t run = 0; run < kRuns; ++run) {
        status = scmLazyCodeMotion_exc(pInfo, &changed, &rebuild);
        moved = moved || changed != 0;
        if (status < 0 || (run != 0 && !changed) || (pInfo->passMask & kCopyPropagationBit) == 0) {
            break;
        }
        if (rebuild) {
            status = rebuildFlow(pInfo);
            rebuild = 0;
            if (status < 0) {
                break;
            }
        }
        status = cleanUpBetweenRuns(pInfo);
        moved = moved || status > 0;
        if (status <= 0) {
            break;
        }
    }
    // The code it moves and copies is not followed in the general class's tables. The
    // blocks it adds hold no code, and adding them has the flow built again from the code
    // below: when nothing moved or was copied, the tables are those a build would make.
    if (moved || status < 0) {
        scmWebsOutdated(pInfo);
    }
    if (status < 0) {
        return status;
    }
    if (programOf(pInfo)->progFlags & SCM_PROG_FLOW_CHANGED) {
        scmDestroyBasicBlockAndFlowGraphInfo_exc(pInfo);
        status = rebuildFlow(pInfo);
    }
    return status;
}
