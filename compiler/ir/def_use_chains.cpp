#include "compiler/ir/def_use_chains.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_definitions.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/scratch_memory.h"

namespace {

constexpr uint32_t kPartialOverwriteNodes = 256;  // per chunk of the free list
constexpr uint32_t kPseudoUsageOperand = 255;
// From this many definitions on, the chains are built with an index of the definitions by
// register.
constexpr uint32_t kIndexedDefinitions = 128;
constexpr uint32_t kOperandItmsData = 3;
constexpr uint32_t kOperandIndexedDestination = 4;
// Compile-record flag bits: the outputs are written through an index (bits 7 and 8); a
// texture kill or a discard is present (bits 1 and 2), which defines the live-lanes
// predicate at the entry.
constexpr uint32_t kIndexedOutputFlags = SCM_HEADER_INDEXED_OUTPUTS | 0x100;
constexpr uint32_t kKillFlags = 0x6;

MIR_INST_EXC* const kPseudoDefinition = reinterpret_cast<MIR_INST_EXC*>(SCM_MIR_MARKER_2);
MIR_INST_EXC* const kEndOfShader = reinterpret_cast<MIR_INST_EXC*>(SCM_MIR_MARKER_3);

SCM_PROGRAM_INFO_EXC* programOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo; }
DEFINITIONS_LIST_EXC* defsOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeDefs; }
USES_LIST_EXC* usesOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeUses; }
uint32_t classOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeClass; }

// Appends the spare record of a doubling pool: the pool copies only the records it has
// handed out when it grows, so the spare is carried over by hand then (otherwise it stays
// where it is, below the pool's touched mark). The table's array pointer moves with the
// pool; no pointer into it may be held across an append.
template <typename T>
int appendSpare(SCM_SHADER_INFO_EXC* pInfo, SCM_LINKED_MEMORY_EXC* pPool, T** ppRecords, uint32_t* pCount) {
    if (*ppRecords == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    if (!scmLinkedMemoryMovesOnNext(pPool)) {
        if (!scmTakeClearedElement(pPool) && scmGetNextMemoryElement_exc(pPool, pInfo, nullptr) == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        ++*pCount;
        return SCM_STATUS_SUCCESS;
    }
    const T spare = (*ppRecords)[*pCount];
    void* pElement = scmGetNextMemoryElement_exc(pPool, pInfo, nullptr);
    if (pElement == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    *ppRecords = static_cast<T*>(pPool->area);
    std::memcpy(static_cast<void*>(&(*ppRecords)[*pCount]), &spare, sizeof spare);
    ++*pCount;
    return SCM_STATUS_SUCCESS;
}

// scmCreateUsage_exc and scmAddUseToList_exc. The usage walk links every read through
// them, so they are inline here rather than calls into the exported functions.
inline uint32_t fillSpareUsage(USES_LIST_EXC* pUses, MIR_INST_EXC* pInst, uint32_t source, uint32_t lane) {
    if (pUses->usages == nullptr) {
        return SCM_NONE;
    }
    USAGE_EXC& usage = pUses->usages[pUses->count];
    usage = {};
    usage.useInst = pInst;
    usage.nextUseOfDef = SCM_NONE;
    usage.nextDistinctUse = SCM_NONE;
    usage.useSrcIndex = source & 0xFF;
    usage.useLane = static_cast<uint8_t>(lane);
    return pUses->count;
}
inline int appendSpareUsage(SCM_SHADER_INFO_EXC* pInfo) {
    scmWebsOutdated(pInfo);
    USES_LIST_EXC* pUses = usesOf(pInfo);
    return appendSpare(pInfo, &pUses->pool, &pUses->usages, &pUses->count);
}

// ---- partial overwrites ---------------------------------------------------------------------

// The program's free list of partial-overwrite nodes (its last lookaside list), set up on
// first use.
LOOKASIDE_LIST_EXC_tag* partialOverwriteList(SCM_SHADER_INFO_EXC* pInfo) {
    LOOKASIDE_LIST_EXC_tag* pList = &programOf(pInfo)->lookaside[SCM_PROGRAM_LOOKASIDE_LISTS - 1];
    if (pList->elementsPerChunk == 0) {
        scmInitLookasideList_exc(pInfo, pList, sizeof(PARTIAL_OVERWRITE_EXC), kPartialOverwriteNodes);
    }
    return pList;
}

bool samePredicate(const MIR_PREDICATE& a, const MIR_PREDICATE& b) {
    return a.regNo == b.regNo && (a.negate != 0) == (b.negate != 0);
}

// Whether a predicated reader does not read the definition: a write of its register under
// the reader's own predicate came after it.
bool hiddenByPartialOverwrite(const DEFINITION_EXC& def, const MIR_INST_EXC* pReader) {
    if (!pReader->pred[3].present) {
        return false;
    }
    for (const PARTIAL_OVERWRITE_EXC* pNode = def.partialOverwrites; pNode != nullptr; pNode = pNode->next) {
        if (pNode->active && pNode->inst->pred[3].present && samePredicate(pNode->inst->pred[3], pReader->pred[3])) {
            return true;
        }
    }
    return false;
}

// The definitions the usage walk gave an overwrite list since the last release, so that a
// release empties only theirs. The walk's first release empties every list: it cannot know
// which ones were filled before the walk.
//
// Only a read under an execution predicate asks a definition's overwrites, and the lists
// last one block: a write of a register that no predicated instruction of the block reads
// need not record any. The register groups of four that such reads name are kept as bits
// (groups may share a bit, which only records more than needed), gathered when the block's
// first write that could record asks. The walk has edited only the instructions before
// that write by then, and those read before it.
struct OverwrittenDefinitions {
    std::vector<uint32_t> defs;
    bool all = true;
    SCM_SHADER_INFO_EXC* info = nullptr;
    const BASIC_BLOCK* block = nullptr;  // the block walked; null once its reads are gathered
    std::array<uint32_t, 32> readUnderPredicate{};

    // Register groups spread over the bits by a multiplicative hash.
    static uint32_t bitOf(uint32_t reg) { return ((reg >> 2) * 0x9E3779B1u) >> 22; }
    bool recordsWriteOf(uint32_t reg) {
        if (block != nullptr) {
            gatherPredicatedReads();
        }
        return (readUnderPredicate[bitOf(reg) / 32] >> (bitOf(reg) % 32)) & 1;
    }
    void gatherPredicatedReads() {
        readUnderPredicate.fill(0);
        scmForEachInRange(block->firstMir, block->lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
            if (pInst->pred[3].present) {
                notePredicatedInstruction(*pInst, classOf(info));
            }
        });
        block = nullptr;
    }
    void note(uint32_t reg) { readUnderPredicate[bitOf(reg) / 32] |= 1u << (bitOf(reg) % 32); }
    // Every register a read of the instruction in the class can name: the sources it reads
    // of the class's kind, in class 0 the data of ITMS, in class 1 its execution predicate, in
    // classes 2 and 3 register 0 (their implicit reads). An indexed operand of class 0 can
    // read registers it does not name, and makes every write record.
    void notePredicatedInstruction(const MIR_INST_EXC& inst, uint32_t registerClass) {
        const uint32_t kind = scmClassKind(registerClass);
        const auto indexed = [&](uint32_t operandKind) {
            return registerClass == SCM_CLASS_GENERAL &&
                   (operandKind == SCM_KIND_REG_INDEXED || operandKind == SCM_KIND_XSHARP_INDEXED);
        };
        bool every = indexed(inst.dst.regKind);
        for (uint32_t s = 0; s < 3; ++s) {
            const MIR_SRC_REG& src = inst.src[s];
            if (!scmMirReadsSource(&inst, s)) {
                continue;
            }
            if (src.regKind == kind) {
                note(src.regNo);
            }
            every = every || indexed(src.regKind);
        }
        if (registerClass == SCM_CLASS_GENERAL && inst.opcodeWord == EU_ITMS) {
            note(inst.dst.regNo);
        } else if (registerClass == SCM_CLASS_PREDICATE) {
            note(inst.pred[3].regNo);
        } else if (registerClass != SCM_CLASS_GENERAL) {
            note(0);
        }
        if (every) {
            readUnderPredicate.fill(~0u);
        }
    }
};

// Whether a write of the register records overwrites: always outside the usage walk.
bool recordsOverwrites(OverwrittenDefinitions* pOverwritten, uint32_t reg) {
    return pOverwritten == nullptr || pOverwritten->recordsWriteOf(reg);
}

// Returns every partial-overwrite node and empties the lists that hold them. Every node
// taken since the last release is on the block's list, so the release gives back just
// those (a block that made none leaves the free list as it was); the chunks' other
// elements are free already.
void releaseOverwrites(SCM_SHADER_INFO_EXC* pInfo, OverwrittenDefinitions* pOverwritten) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
    DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    if (pProgram->blockOverwrites == nullptr) {
        return;
    }
    if (pOverwritten->all) {
        for (uint32_t d = 0; d < pDefs->count; ++d) {
            pDefs->definitions[d].partialOverwrites = nullptr;
        }
    } else {
        for (uint32_t d : pOverwritten->defs) {
            pDefs->definitions[d].partialOverwrites = nullptr;
        }
    }
    pOverwritten->defs.clear();
    pOverwritten->all = false;
    LOOKASIDE_LIST_EXC_tag* pList = partialOverwriteList(pInfo);
    for (PARTIAL_OVERWRITE_EXC* pNode = pProgram->blockOverwrites; pNode != nullptr;) {
        PARTIAL_OVERWRITE_EXC* pNext = pNode->nextInBlock;
        scmGiveLookasideElement(pList, pNode);
        pNode = pNext;
    }
    pProgram->blockOverwrites = nullptr;
}

// The overwrites the block walk made under predicates, by the predicate's register: a write
// of a predicate register ends those made under it, and visits only them instead of every
// node of the block. An instruction's nodes are consecutive on the block's list (newest
// first), so each instruction holds one run of it. An ended run never becomes active again
// and leaves the table.
class PredicatedOverwrites {
public:
    void clear() { runs_.clear(); }

    // The nodes the instruction pushed: those before `pOlder` on the block's list.
    void add(const MIR_INST_EXC* pInst, PARTIAL_OVERWRITE_EXC* pNewest, const PARTIAL_OVERWRITE_EXC* pOlder) {
        if (pNewest != pOlder && pInst->pred[3].present) {
            runs_.push_back({pInst->pred[3].regNo, pNewest, pOlder});
        }
    }

    void endUnder(uint32_t reg) {
        std::erase_if(runs_, [&](const Run& run) {
            if (run.reg != reg) {
                return false;
            }
            for (PARTIAL_OVERWRITE_EXC* pNode = run.newest; pNode != run.older; pNode = pNode->nextInBlock) {
                pNode->active = 0;
            }
            return true;
        });
    }

private:
    struct Run {
        uint32_t reg;
        PARTIAL_OVERWRITE_EXC* newest;
        const PARTIAL_OVERWRITE_EXC* older;
    };
    std::vector<Run> runs_;
};

// A node when the free list has none: the list's allocation, from a new chunk at need. Kept
// out of the push, which runs once per reaching definition of every predicated write.
[[gnu::noinline]] void* allocateOverwriteNode(SCM_SHADER_INFO_EXC* pInfo, LOOKASIDE_LIST_EXC_tag* pList) {
    return scmAllocateFromLookasideList_exc(pInfo, pList);
}

// Inlined into the walks that push: the call's own cost was a third of the push.
[[gnu::always_inline]] inline bool pushOverwrite(SCM_SHADER_INFO_EXC* pInfo, uint32_t d, MIR_INST_EXC* pInst,
                                                 uint32_t ownDefinition, OverwrittenDefinitions* pOverwritten) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
    DEFINITION_EXC* pDef = &defsOf(pInfo)->definitions[d];
    // Every block's walk gives its nodes back, so a node is mostly at hand on the free list.
    LOOKASIDE_LIST_EXC_tag* pList = partialOverwriteList(pInfo);
    void* pFree = scmTakeFreeLookasideElement(pList);
    auto* pNode = static_cast<PARTIAL_OVERWRITE_EXC*>(pFree != nullptr ? pFree : allocateOverwriteNode(pInfo, pList));
    if (pNode == nullptr) {
        return false;
    }
    if (pOverwritten != nullptr && pDef->partialOverwrites == nullptr) {
        pOverwritten->defs.push_back(d);
    }
    *pNode = {pDef->partialOverwrites, pProgram->blockOverwrites, pInst, ownDefinition, 1};
    pDef->partialOverwrites = pNode;
    pProgram->blockOverwrites = pNode;
    return true;
}

// ---- definitions ------------------------------------------------------------------------------

// Inlined: asked for every definition site of both walks, in a few instructions that the call
// itself outweighed.
[[gnu::always_inline]] inline bool writesUnconditionally(const MIR_INST_EXC* pInst, uint32_t reg) {
    const MIR_PREDICATE& pred = pInst->pred[3];
    if (!pred.present) {
        return !scmIsPartialWrite(pInst) && pInst->dst.regKind != SCM_KIND_FIXED_4;
    }
    // A write under the live lanes covers every lane that runs on; one under their
    // complement only the lanes a discard ended, so the earlier value stays for the others.
    return (pred.regNo == SCM_PRED_LIVE_LANES && pred.negate == 0) ||
           (pInst->dst.regKind == SCM_KIND_PREDICATE && pred.regNo == reg);
}

// Output registers of shaders whose outputs are written through an index: a write never
// hides the register's other definitions.
bool isShadowedOutput(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg) {
    return reg >= SCM_REG_OUTPUT_SLOT_BASE && reg < SCM_REG_XSHARP_BASE && (pInfo->headerFlags & kIndexedOutputFlags);
}

// The attributes of a class-0 definition: I/O registers, x# arrays, vector groups, loads
// and the check class.
void setGeneralAttributes(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst, const SCM_DEF_SITE& site,
                          uint32_t group, DEFINITION_EXC* pDef) {
    const uint32_t reg = site.reg;
    const bool array = scmIsXSharpReg(reg) || site.kind == SCM_KIND_XSHARP_INDEXED;
    if (reg >= SCM_REG_INPUT_SLOT_BASE && reg < SCM_REG_XSHARP_BASE) {
        pDef->defFlags |= SCM_DEF_IO;
        if (reg >= SCM_REG_OUTPUT_SLOT_BASE) {
            pDef->defFlags |= scmRegChannel(reg) << SCM_DEF_CHANNEL_SHIFT;
        }
    }
    if (array) {
        const uint32_t number = site.kind == SCM_KIND_XSHARP_INDEXED ? pInst->dst.indexReg : scmXSharpArrayOf(reg);
        const XSHARP_INFO_EXC* pArray = scmGetXSharpInfo_exc(pInfo, number);
        const uint32_t element = site.kind == SCM_KIND_XSHARP_INDEXED ? SCM_DEF_ELEMENT_DYNAMIC : reg & 0xFF;
        pDef->defReg = scmXSharpBaseReg(pInfo, number);
        pDef->groupKey = static_cast<uint16_t>(number);
        pDef->defFlags = scmWithDefGroupSize(pDef->defFlags | SCM_DEF_ARRAY | (element << SCM_DEF_CHANNEL_SHIFT),
                                             pArray != nullptr ? pArray->elementCount : 0);
    } else if (!site.implicit && scmMirChannelCount(pInst) > 1) {
        pDef->defFlags = scmWithDefGroupSize((pDef->defFlags & ~SCM_DEF_CHANNEL_MASK) | SCM_DEF_GROUPED |
                                                 (scmRegChannel(pInst->dst.regNo) << SCM_DEF_CHANNEL_SHIFT),
                                             scmMirChannelCount(pInst));
        pDef->groupKey = static_cast<uint16_t>(group);
        pDef->flags |= SCM_DEFF_GROUPED | SCM_DEFF_SIZE_CONSISTENT;
    }
    if (scmIsLongLatencyAccess(pInst)) {
        pDef->defFlags |= SCM_DEF_LOAD;
    }
    if (scmIsCheckClass(pInst)) {
        pDef->checkFlag = 1;
        pDef->flags |= SCM_DEFF_CHECK_PRODUCER;
    }
}

// The last definition of each bucket while scmBuildDefsTable_exc fills the emptied table,
// so that an append links at the tail without a walk along the chain. A bucket's entry is
// written by its first append and read only once the bucket's head names a definition, so
// the entries need no value before.
using BucketTails = std::array<uint32_t, SCM_DEF_BUCKETS>;

// scmAddDefToList_exc: with the tails of the build the chain's end is known, else it is walked.
// Inlined into the table build, which appends every definition through it.
[[gnu::always_inline]] inline int addDefToList(SCM_SHADER_INFO_EXC* pInfo, BucketTails* pTails) {
    DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    const uint32_t d = pDefs->count;
    const int status = appendSpare(pInfo, &pDefs->pool, &pDefs->definitions, &pDefs->count);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    DEFINITION_EXC& def = pDefs->definitions[d];
    def.nextInBucket = SCM_NONE;
    const uint32_t bucket = def.defReg & 0xFF;
    if (pTails != nullptr) {
        uint32_t& tail = (*pTails)[bucket];
        uint32_t& head = pDefs->buckets[bucket];
        (head != SCM_NONE ? pDefs->definitions[tail].nextInBucket : head) = d;
        tail = d;
        return SCM_STATUS_SUCCESS;
    }
    uint32_t* pLink = &pDefs->buckets[bucket];
    while (*pLink < d) {
        pLink = &pDefs->definitions[*pLink].nextInBucket;
    }
    *pLink = d;
    return SCM_STATUS_SUCCESS;
}

// The check marks of an instruction before the all-classes driver's rebuild of the general
// class marks the readers of check-class results again.
void clearCheckMarks(MIR_INST_EXC* pInst) {
    scmSetMirFlag(pInst, SCM_MIRF_CHECK_READ, false);
    scmSetMirFlag(pInst, SCM_MIRF_CROSS_ROUTINE, true);
}

// A reader of a check-class result waits for it; within the producer's routine it is not a
// cross-routine read.
void markCheckRead(MIR_INST_EXC* pReader, const MIR_INST_EXC* pProducer) {
    scmSetMirFlag(pReader, SCM_MIRF_CHECK_READ, true);
    if (pReader->routineNo == pProducer->routineNo) {
        scmSetMirFlag(pReader, SCM_MIRF_CROSS_ROUTINE, false);
    }
}

int appendDefinition(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, const SCM_DEF_SITE& site, uint32_t group,
                     BucketTails* pTails) {
    DEFINITION_EXC* pDef = scmSpareDefinition(pInfo);
    if (pDef == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    *pDef = {};
    pDef->defReg = site.reg;
    pDef->channel = site.channel;
    pDef->regKind = site.kind;
    pDef->defInst = pInst;
    pDef->defWeb = SCM_NONE;
    pDef->nextInBucket = SCM_NONE;
    pDef->nextDefInWeb = SCM_NONE;
    pDef->firstUse = SCM_NONE;
    if (classOf(pInfo) == SCM_CLASS_GENERAL && scmIsRealMir(pInst)) {
        setGeneralAttributes(pInfo, pInst, site, group, pDef);
    }
    return addDefToList(pInfo, pTails) == 0 ? SCM_STATUS_SUCCESS : SCM_STATUS_OUT_OF_MEMORY;
}

int appendInstructionDefinitions(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, BucketTails* pTails) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
    if (scmMirFlag(pInst, SCM_MIRF_SETS_CC)) {
        pProgram->progFlags |= SCM_PROG_SETS_CONDITION_CODES;
    }
    if (pProgram->webRebuild && classOf(pInfo) == SCM_CLASS_GENERAL) {
        clearCheckMarks(pInst);
    }
    bool grouped = false;
    int status = SCM_STATUS_SUCCESS;
    scmForEachDefSite(pInfo, pInst, false, [&](const SCM_DEF_SITE& site) {
        grouped = grouped || (!site.implicit && scmMirChannelCount(pInst) > 1);
        if (status == SCM_STATUS_SUCCESS) {
            status = appendDefinition(pInfo, pInst, site, pProgram->groupCount, pTails);
        }
    });
    if (grouped && classOf(pInfo) == SCM_CLASS_GENERAL) {
        ++pProgram->groupCount;
    }
    return status;
}

// ---- reads ------------------------------------------------------------------------------------

// What the linking of the uses keeps while scmAddAllUsages_exc builds the chains anew: the
// last usage of each definition, so that an append takes one step rather than a walk along
// the chain, and the members of each register group (by group number), so that a group is
// found without a scan of the whole table. scmAddUsageToDefs_exc called on its own has
// neither and walks and scans.
class UsageLinks {
public:
    explicit UsageLinks(SCM_SHADER_INFO_EXC* pInfo) : info_(pInfo), defs_(defsOf(pInfo)) {}
    ~UsageLinks() { scmFreeMem_exc(info_->compilerInfo, grownGroups_); }
    UsageLinks(const UsageLinks&) = delete;
    UsageLinks& operator=(const UsageLinks&) = delete;

    // The chains are empty; the groups as the definitions table has them. False when the
    // memory cannot be had.
    bool make() {
        const uint32_t count = defs_->count;
        uint32_t keys = 1;
        for (uint32_t d = 0; d < count; ++d) {
            if (scmIsGroupedDef(defs_->definitions[d])) {
                keys = std::max<uint32_t>(keys, defs_->definitions[d].groupKey + 1u);
            }
        }
        lastUse_ = piece_.take(info_->compilerInfo, 2 * static_cast<uint64_t>(count) + 2 * static_cast<uint64_t>(keys));
        if (lastUse_ == nullptr) {
            return false;
        }
        nextInGroup_ = lastUse_ + count;
        std::fill(lastUse_, lastUse_ + count, SCM_NONE);
        placeGroups(lastUse_ + 2 * static_cast<uint64_t>(count), keys);
        for (uint32_t d = 0; d < count; ++d) {
            if (scmIsGroupedDef(defs_->definitions[d])) {
                appendToGroup(defs_->definitions[d].groupKey, d);
            }
        }
        return true;
    }

    uint32_t* lastUse() { return lastUse_; }

    // Whether the members of the group key are at hand; false (and from then on for every
    // key) when the key's room cannot be had.
    bool hasGroup(uint16_t key) {
        groupsGood_ = groupsGood_ && (key < groupKeys_ || growGroups(std::max<uint32_t>(key + 1u, 2 * groupKeys_)));
        return groupsGood_;
    }
    void appendToGroup(uint16_t key, uint32_t d) {
        nextInGroup_[d] = SCM_NONE;
        (groupTail_[key] != SCM_NONE ? nextInGroup_[groupTail_[key]] : groupHead_[key]) = d;
        groupTail_[key] = d;
    }
    // Every member of group `from` moves to the end of group `to`, its group number changed.
    void moveGroup(uint16_t from, uint16_t to) {
        for (uint32_t d = groupHead_[from]; d != SCM_NONE; d = nextInGroup_[d]) {
            defs_->definitions[d].groupKey = to;
        }
        if (groupHead_[from] == SCM_NONE || from == to) {
            return;
        }
        (groupTail_[to] != SCM_NONE ? nextInGroup_[groupTail_[to]] : groupHead_[to]) = groupHead_[from];
        groupTail_[to] = groupTail_[from];
        groupHead_[from] = SCM_NONE;
        groupTail_[from] = SCM_NONE;
    }
    template <typename F>
    void forEachMember(uint16_t key, F visit) {
        for (uint32_t d = groupHead_[key]; d != SCM_NONE; d = nextInGroup_[d]) {
            visit(defs_->definitions[d]);
        }
    }

private:
    template <typename T>
    bool allocate(T** ppArray, uint64_t count) {
        void* pMemory = nullptr;
        const uint64_t bytes = (count != 0 ? count : 1) * sizeof(T);
        if (bytes > UINT32_MAX || scmAllocMem_exc(info_->compilerInfo, static_cast<uint32_t>(bytes), &pMemory) != 0) {
            return false;
        }
        *ppArray = static_cast<T*>(pMemory);
        return true;
    }

    // The heads and tails of `keys` group numbers move to pHeads (room for 2·keys words):
    // the groups formed so far keep theirs, the other numbers are empty.
    void placeGroups(uint32_t* pHeads, uint32_t keys) {
        std::fill(pHeads, pHeads + 2 * static_cast<uint64_t>(keys), SCM_NONE);
        if (groupKeys_ != 0) {
            std::copy(groupHead_, groupHead_ + groupKeys_, pHeads);
            std::copy(groupTail_, groupTail_ + groupKeys_, pHeads + keys);
        }
        groupHead_ = pHeads;
        groupTail_ = pHeads + keys;
        groupKeys_ = keys;
    }

    // Room for `keys` group numbers (at most the 65536 a group number holds) in a piece of
    // their own, once the walk forms more groups than the table held.
    bool growGroups(uint32_t keys) {
        keys = std::min<uint32_t>(keys, 0x10000);
        uint32_t* pHeads = nullptr;
        if (!allocate(&pHeads, 2 * static_cast<uint64_t>(keys))) {
            return false;
        }
        placeGroups(pHeads, keys);
        scmFreeMem_exc(info_->compilerInfo, grownGroups_);
        grownGroups_ = pHeads;
        return true;
    }

    SCM_SHADER_INFO_EXC* info_;
    DEFINITIONS_LIST_EXC* defs_;
    // One piece holds lastUse_ and nextInGroup_ and, until the groups outgrow it, the heads
    // and tails of the groups.
    ScratchWords piece_;
    uint32_t* lastUse_ = nullptr;      // per definition
    uint32_t* nextInGroup_ = nullptr;  // per definition
    uint32_t* grownGroups_ = nullptr;  // the heads' and tails' own piece once they have grown
    uint32_t* groupHead_ = nullptr;    // per group number; groupTail_ follows it
    uint32_t* groupTail_ = nullptr;
    uint32_t groupKeys_ = 0;
    bool groupsGood_ = true;
};

// Gives the group of a vector read its members: the reached definitions join the read's
// group number; groups already formed are merged into it. With the links' groups at hand
// a group's members are found there, else by a scan of the table.
class GroupForming {
public:
    // The read's register gives the group's channel base.
    GroupForming(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, uint32_t channels, uint32_t count,
                 const MIR_INST_EXC* pReader, UsageLinks* pLinks)
        : defs_(defsOf(pInfo)), program_(programOf(pInfo)), group_(programOf(pInfo)->groupCount),
          base_(scmRegChannel(reg)), channels_(channels), count_(count), reader_(pReader), links_(pLinks) {}

    void join(uint32_t d) {
        DEFINITION_EXC& def = defs_->definitions[d];
        if (!scmIsRealMir(def.defInst) || (def.defFlags & (SCM_DEF_IO | SCM_DEF_ARRAY))) {
            return;
        }
        if (!(def.defFlags & SCM_DEF_GROUPED)) {
            def.defFlags = scmWithDefGroupSize((def.defFlags & ~SCM_DEF_CHANNEL_MASK) | SCM_DEF_GROUPED |
                                                   (base_ << SCM_DEF_CHANNEL_SHIFT),
                                               size());
            def.flags |= SCM_DEFF_GROUPED;
            def.groupKey = key();
            if (indexed()) {
                links_->appendToGroup(key(), d);
            }
        } else {
            if (scmDefGroupSize(def.defFlags) < count_) {
                def.defFlags = scmWithDefGroupSize(def.defFlags, count_);
            }
            if (def.groupKey != key()) {
                relabel(def.groupKey);
            }
        }
        joined_ = true;
    }

    // Closes the group: its number is used up, its members learn whether their sizes agree
    // and whether a check-class instruction reads or makes it.
    void finish() {
        if (!joined_) {
            return;
        }
        ++program_->groupCount;
        uint32_t size = SCM_NONE;
        bool consistent = true;
        uint8_t checks = scmIsCheckClass(reader_) ? SCM_DEFF_CHECK_READ : 0;
        forEachMember([&](DEFINITION_EXC& def) {
            const uint32_t memberSize = scmDefGroupSize(def.defFlags);
            consistent = consistent && (size == SCM_NONE || size == memberSize);
            size = memberSize;
            checks |= def.flags & SCM_DEFF_CHECK_BITS;
        });
        forEachMember([&](DEFINITION_EXC& def) {
            def.flags = static_cast<uint8_t>((def.flags & ~SCM_DEFF_SIZE_CONSISTENT) | checks |
                                             (consistent ? SCM_DEFF_SIZE_CONSISTENT : 0));
        });
    }

private:
    uint16_t key() const { return static_cast<uint16_t>(group_); }
    // The size a new member takes: the group reaches from channel x of the register to the
    // last channel read.
    uint32_t size() const {
        const uint32_t first = channels_ != 0 ? static_cast<uint32_t>(std::countr_zero(channels_)) : 0;
        const uint32_t span = base_ + count_ > first + count_ ? base_ + count_ - first : count_;
        return span > 4 ? 4 : span;
    }
    bool indexed() { return links_ != nullptr && links_->hasGroup(key()); }

    template <typename F>
    void forEachMember(F visit) {
        if (indexed()) {
            links_->forEachMember(key(), visit);
            return;
        }
        for (uint32_t d = 0; d < defs_->count; ++d) {
            DEFINITION_EXC& def = defs_->definitions[d];
            if (scmIsGroupedDef(def) && def.groupKey == key()) {
                visit(def);
            }
        }
    }

    void relabel(uint16_t old) {
        if (indexed() && links_->hasGroup(old)) {
            links_->moveGroup(old, key());
            return;
        }
        for (uint32_t d = 0; d < defs_->count; ++d) {
            DEFINITION_EXC& def = defs_->definitions[d];
            if (scmIsGroupedDef(def) && def.groupKey == old) {
                def.groupKey = key();
            }
        }
    }

    DEFINITIONS_LIST_EXC* defs_;
    SCM_PROGRAM_INFO_EXC* program_;
    uint32_t group_;
    uint32_t base_;
    uint32_t channels_;
    uint32_t count_;
    const MIR_INST_EXC* reader_;
    bool joined_ = false;
    UsageLinks* links_;
};

// What a read of a check-class or long-latency result marks on its reader.
void markReaderOfProducer(SCM_SHADER_INFO_EXC* pInfo, const DEFINITION_EXC& def, MIR_INST_EXC* pReader,
                          uint32_t reg, uint32_t channelReg, uint32_t operand) {
    const MIR_INST_EXC* pProducer = def.defInst;
    if (!scmIsRealMir(pProducer) || !scmIsRealMir(pReader)) {
        return;
    }
    if (scmIsCheckClass(pProducer) && !programOf(pInfo)->checkMarksOff) {
        markCheckRead(pReader, pProducer);
        for (uint32_t s = 0; s < 3; ++s) {
            if (scmMirReadsSource(pReader, s) && pReader->src[s].regNo == reg) {
                pReader->src[s].chanSel |= SCM_SRC_CHECK;
            }
        }
    }
    if (scmIsLongLatencyProducer(pProducer)) {
        if (operand < 3) {
            pReader->src[operand].chanSel |= static_cast<uint8_t>(2u << scmRegChannel(channelReg));
        } else if (operand == kOperandItmsData && pReader->opcodeWord == EU_ITMS) {
            pReader->dst.storeDep = 1;
        }
    }
}

// The zero that unreached reads take: the predefined constant 0.0. The constant post-pass
// has run by now, and an immediate left in a register operand would be encoded as the
// absent operand, not as 0.
void readZero(MIR_SRC_REG* pSrc) {
    pSrc->regKind = SCM_KIND_PREDEFINED;
    pSrc->regNo = 0;
    pSrc->modifier = 0;
}

// A zero move into one channel of the register, before the reader's bundle.
int insertZeroMove(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pReader, uint32_t reg) {
    MIR_INST_EXC* pMove = pReader;
    if (scmInsertMirInstAutoUpdate_exc(&pMove, pInfo, nullptr, 1) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pMove->opcodeWord = EU_MOV;
    pMove->dst.regNo = reg;
    pMove->dst.regKind = SCM_KIND_GENERAL;
    readZero(&pMove->src[0]);
    for (uint32_t c = 0; c < 4; ++c) {
        pMove->src[0].swizzle[c] = c;
    }
    return SCM_STATUS_SUCCESS;
}

// Reads in class 0 that no definition reaches: a source none of whose channels is reached
// reads 0; otherwise (and for CLD_IO's index) each unreached channel is zeroed just before
// the read. A read whose every channel is reached has nothing to zero.
int zeroUnreachedRead(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pReader, uint32_t reg, uint32_t operand,
                      uint32_t channels, uint32_t reached) {
    if ((channels & ~reached) == 0) {
        return SCM_STATUS_SUCCESS;
    }
    const bool exempt = (pReader->opcodeWord & EU_ATTR_BRANCH) || pReader->opcodeWord == EU_EMITCLR ||
                        scmIsCheckClass(pReader);
    if (classOf(pInfo) != SCM_CLASS_GENERAL || exempt || operand > 2 ||
        pReader->src[operand].regKind != SCM_KIND_GENERAL || pReader->src[operand].regNo != reg) {
        return SCM_STATUS_SUCCESS;
    }
    // CLD_IO's index is encoded in the general file whatever its kind: it is zeroed there.
    const bool generalFileOnly = pReader->opcodeWord == EU_CLD_IO && operand == 0;
    if (reached == 0 && !generalFileOnly) {
        readZero(&pReader->src[operand]);
        return SCM_STATUS_SUCCESS;
    }
    const uint32_t unreached = scmIsXSharpReg(reg) ? 0 : channels & ~reached;
    for (uint32_t bits = unreached; bits != 0; bits &= bits - 1) {
        const int status =
            insertZeroMove(pInfo, pReader, scmRegChannelOf(reg, static_cast<uint32_t>(std::countr_zero(bits))));
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return SCM_STATUS_SUCCESS;
}

// A new usage at the end of the definition's chain; with the chains' last usages at hand
// the end is known, else the chain is walked (scmAddUsageToWeb_exc). Inlined: it runs for
// every (definition, read) pair.
[[gnu::always_inline]] inline int linkUsage(SCM_SHADER_INFO_EXC* pInfo, uint32_t d, MIR_INST_EXC* pReader,
                                            uint32_t operand, uint32_t lane, UsageLinks* pLinks = nullptr) {
    USES_LIST_EXC* pUses = usesOf(pInfo);
    const uint32_t u = fillSpareUsage(pUses, pReader, operand, lane);
    if (u == SCM_NONE) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    if (pLinks == nullptr) {
        scmAddUsageToWeb_exc(pInfo, SCM_NONE, d, u);
    } else {
        uint32_t& last = pLinks->lastUse()[d];
        (last != SCM_NONE ? pUses->usages[last].nextUseOfDef : defsOf(pInfo)->definitions[d].firstUse) = u;
        pUses->usages[u].nextUseOfDef = SCM_NONE;
        last = u;
    }
    return appendSpareUsage(pInfo) == 0 ? SCM_STATUS_SUCCESS : SCM_STATUS_OUT_OF_MEMORY;
}

// Mode 0 of the output set-up: the first definition of an output register that nothing
// writes in part is covered; every other one keeps its I/O bit and a pseudo-use.
int coverOutputDefinition(SCM_SHADER_INFO_EXC* pInfo, uint32_t d) {
    DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    const uint32_t reg = pDefs->definitions[d].defReg;
    uint32_t first = SCM_NONE;
    bool partial = false;
    scmForEachDefInBucket(pDefs, reg, [&](uint32_t e) {
        const DEFINITION_EXC& def = pDefs->definitions[e];
        if (def.defReg == reg) {
            first = first == SCM_NONE ? e : first;
            partial = partial || (scmIsRealMir(def.defInst) && scmIsPartialWrite(def.defInst));
        }
    });
    DEFINITION_EXC& def = pDefs->definitions[d];
    def.defFlags &= ~SCM_DEF_IO;
    if (d == first && !partial) {
        def.flags |= SCM_DEFF_COVERED;
        return SCM_STATUS_SUCCESS;
    }
    def.defFlags |= SCM_DEF_IO;
    return linkUsage(pInfo, d, kPseudoDefinition, kPseudoUsageOperand, 0);
}

// ---- the uses of one instruction ------------------------------------------------------------

bool sameSource(const MIR_SRC_REG& a, const MIR_SRC_REG& b) {
    return a.regNo == b.regNo && a.regKind == b.regKind &&
           (a.chanSel & SCM_SRC_NO_REPLICATION) == (b.chanSel & SCM_SRC_NO_REPLICATION);
}

// Whether a source before s that the instruction reads names source s's register.
bool readBefore(const MIR_INST_EXC* pInst, const bool (&reads)[3], uint32_t s) {
    for (uint32_t t = 0; t < s; ++t) {
        if (reads[t] && sameSource(pInst->src[t], pInst->src[s])) {
            return true;
        }
    }
    return false;
}

uint32_t sourceChannelCount(const MIR_INST_EXC* pInst, const MIR_SRC_REG& src) {
    return (src.chanSel & SCM_SRC_NO_REPLICATION) ? 1 : scmMirChannelCount(pInst);
}

// Whether a source of this kind can be a read of the class: its own kind, and in class 0
// the array and register-indexed kinds as well.
bool sourceKindReadInClass(uint32_t registerClass, uint32_t kind, uint32_t sourceKind) {
    return sourceKind == kind || (registerClass == SCM_CLASS_GENERAL && (sourceKind == SCM_KIND_XSHARP_INDEXED ||
                                                                         sourceKind == SCM_KIND_REG_INDEXED));
}

// Calls use(register, channel count, kind, mask, operand) for every read of the active
// class the instruction makes.
template <typename F>
int forEachRead(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, F use) {
    const uint32_t registerClass = classOf(pInfo);
    const uint32_t kind = scmClassKind(registerClass);
    const uint32_t count = scmMirChannelCount(pInst);
    int status = SCM_STATUS_SUCCESS;
    auto read = [&](uint32_t reg, uint32_t channels, uint32_t readKind, uint32_t mask, uint32_t operand) {
        if (status == SCM_STATUS_SUCCESS) {
            status = use(reg, channels, readKind, mask, operand);
        }
    };
    // Which sources are read goes by the opcode and the condition, which no read edits.
    const bool reads[3] = {scmMirReadsSource(pInst, 0), scmMirReadsSource(pInst, 1), scmMirReadsSource(pInst, 2)};
    for (uint32_t s = 0; s < 3; ++s) {
        if (!reads[s] || !sourceKindReadInClass(registerClass, kind, pInst->src[s].regKind) ||
            readBefore(pInst, reads, s)) {
            continue;
        }
        const MIR_SRC_REG& src = pInst->src[s];
        const uint32_t channels = sourceChannelCount(pInst, src);
        const uint32_t mask = scmMirSourceReadMask(pInst, s);
        if (src.regKind == kind) {
            read(src.regNo, channels, kind, mask, s);
        }
        if (registerClass != SCM_CLASS_GENERAL) {
            continue;
        }
        if (src.regKind == SCM_KIND_XSHARP_INDEXED) {
            if (src.secondaryKind != SCM_KIND_ABSOLUTE_BASE) {
                read(src.regNo, 4, SCM_KIND_GENERAL, 0xF, s);
            }
            read(scmXSharpBaseReg(pInfo, src.indexReg), channels, SCM_KIND_XSHARP_INDEXED, mask, s);
        } else if (src.regKind == SCM_KIND_REG_INDEXED) {
            if (src.srcChanFlags & 1) {
                const uint64_t slots = pInfo->programInfo->hsInstanceOutputMask[0];
                for (uint32_t slot = 0; slot < 64; ++slot) {
                    if ((slots >> slot) & 1) {
                        read(scmPatchOutputReg(slot, 0), channels, SCM_KIND_REG_INDEXED, mask, s);
                    }
                }
            } else {
                read(src.regNo, channels, SCM_KIND_REG_INDEXED, mask, s);
            }
        }
    }
    const MIR_DST_REG& dst = pInst->dst;
    if (registerClass == SCM_CLASS_GENERAL) {
        if (pInst->opcodeWord == EU_ITMS) {
            read(dst.regNo, count, dst.regKind, 0xF, kOperandItmsData);
        }
        if (scmWritesDestination(pInst) &&
            (dst.regKind == SCM_KIND_REG_INDEXED || dst.regKind == SCM_KIND_XSHARP_INDEXED)) {
            read(dst.regNo, count, dst.regKind, 0xF, kOperandIndexedDestination);
        }
        const MIR_SRC_REG& src0 = pInst->src[0];
        if (reads[0] && src0.regKind == SCM_KIND_REG_INDEXED && !(src0.srcChanFlags & 1)) {
            for (uint32_t slot = 0; slot < SCM_IO_SLOTS; ++slot) {
                if (scmIoSlotHas(&pInfo->inputMap, slot, SCM_IO_DECLARED)) {
                    read(scmInputSlotReg(slot, 0), 4, SCM_KIND_GENERAL, 0xF, 0);
                }
            }
        }
    } else if (registerClass == SCM_CLASS_PREDICATE && pInst->pred[3].present) {
        read(pInst->pred[3].regNo, 1, SCM_KIND_PREDICATE, 1, SCM_USAGE_OWN_PREDICATE);
    } else if (registerClass == SCM_CLASS_ADDRESS &&
               (scmIsPartialWrite(pInst) || dst.regKind == SCM_KIND_FIXED_4 ||
                pInst->src[0].regKind == SCM_KIND_FIXED_4 || pInst->src[1].regKind == SCM_KIND_FIXED_4 ||
                pInst->src[2].regKind == SCM_KIND_FIXED_4)) {
        read(0, count, SCM_KIND_FIXED_4, 0xF, kPseudoUsageOperand);
    } else if (registerClass == SCM_CLASS_LINK &&
               (pInst->opcodeWord == EU_BLR || pInst->opcodeWord == EU_BL_REG || pInst->opcodeWord == EU_IBL)) {
        read(0, 1, SCM_KIND_LINK, 1, kPseudoUsageOperand);
    }
    return status;
}

// Calls visit(d) for the definitions of the register whose bit the vector has, in bucket
// order, until visit returns false: by the words of the build's index when it keeps the
// register, else along the bucket.
template <typename F>
void forEachDefIn(const DEFINITIONS_LIST_EXC* pDefs, const RegisterDefinitions* pRegs, uint32_t reg,
                  const uint32_t* pVector, F visit) {
    if (pRegs != nullptr && RegisterDefinitions::keeps(reg)) {
        pRegs->forEachIn(reg, pVector, visit);
        return;
    }
    for (uint32_t d = pDefs->buckets[scmDefKey(reg) & 0xFF]; d < pDefs->count; d = pDefs->definitions[d].nextInBucket) {
        if (scmDefinesReg(pDefs->definitions[d], reg) && scmFlowBit(pVector, d) && !visit(d)) {
            return;
        }
    }
}

// The linking of one read to the definitions that reach it, a channel at a time. The walks
// over the definitions call it through a closure of one reference: a closure of each value
// it needs was built anew for every read.
struct ReadLinking {
    SCM_SHADER_INFO_EXC* info;
    MIR_INST_EXC* reader;
    uint32_t reg;
    uint32_t operand;
    bool vectorRead;
    UsageLinks* links;
    GroupForming* group;
    uint32_t channel = 0;  // the channel walked
    uint32_t reached = 0;  // the channels some definition reaches
    int status = SCM_STATUS_SUCCESS;

    // Definition d reaches the channel walked: false when the memory runs out.
    bool link(uint32_t d) {
        const DEFINITION_EXC& def = defsOf(info)->definitions[d];
        if (hiddenByPartialOverwrite(def, reader)) {
            return true;
        }
        const uint32_t channelReg = scmRegChannelOf(reg, channel);
        status = linkUsage(info, d, reader, operand, scmRegChannel(channelReg), links);
        if (status != SCM_STATUS_SUCCESS) {
            return false;
        }
        reached |= 1u << channel;
        markReaderOfProducer(info, def, reader, reg, channelReg, operand);
        if (vectorRead) {
            group->join(d);
        }
        return true;
    }
};

// scmAddUsageToDefs_exc, with the links and the index scmAddAllUsages_exc keeps or none.
// Left a call: inlined into the usage walk it costs more than the call does.
int addUsageToDefs(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, uint32_t channelCount, uint32_t,
                   uint32_t channelMask, MIR_INST_EXC* pInst, uint32_t* pReaching, uint32_t operand,
                   UsageLinks* pLinks, const RegisterDefinitions* pRegs) {
    const DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    const uint32_t channels = channelMask & scmMirSourceChannels(pInst, channelCount);
    // More than one channel: the lowest set bit cleared leaves another (no population count,
    // which this target builds as a library call).
    const bool vectorRead = (channels & (channels - 1)) != 0 && pInst->opcodeWord != EU_ITML;
    GroupForming group(pInfo, reg, channels, channelCount, pInst, pLinks);
    ReadLinking linking{pInfo, pInst, reg, operand, vectorRead, pLinks, &group};
    for (uint32_t bits = channels; bits != 0 && linking.status == SCM_STATUS_SUCCESS; bits &= bits - 1) {
        linking.channel = static_cast<uint32_t>(std::countr_zero(bits));
        forEachDefIn(pDefs, pRegs, scmRegChannelOf(reg, linking.channel), pReaching,
                     [&linking](uint32_t d) { return linking.link(d); });
    }
    if (linking.status != SCM_STATUS_SUCCESS) {
        return linking.status;
    }
    group.finish();
    return zeroUnreachedRead(pInfo, pInst, reg, operand, channels, linking.reached);
}

// scmUpdateReachingDefsFlow_exc along the register's bucket, into a block's gen and kill
// vectors: the instruction's own definitions are made and killed; an unconditional write
// kills the register's other definitions and takes them out of the gen vector, except
// that array writes leave the other definitions alone and shadowed output writes leave
// them in the gen vector.
int updateBlockVectorsByWalk(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst, uint32_t* pGen,
                             uint32_t* pKill) {
    const DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    const bool kills = !scmIsXSharpReg(reg) && writesUnconditionally(pInst, reg);
    const bool removesFromGen = kills && !isShadowedOutput(pInfo, reg);
    scmForEachDefOfReg(pDefs, reg, [&](uint32_t d) {
        if (pDefs->definitions[d].defInst == pInst) {
            scmSetFlowBit(pGen, d);
            scmSetFlowBit(pKill, d);
        } else if (kills) {
            scmSetFlowBit(pKill, d);
            if (removesFromGen) {
                scmClearFlowBit(pGen, d);
            }
        }
    });
    return SCM_STATUS_SUCCESS;
}

// scmUpdateReachingDefsFlow_exc along the register's bucket, into the running reaching set.
int updateReachingByWalk(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst, uint32_t* pReaching,
                         OverwrittenDefinitions* pOverwritten) {
    DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    const bool array = scmIsXSharpReg(reg);
    const bool shadowed = isShadowedOutput(pInfo, reg);
    const bool unconditional = writesUnconditionally(pInst, reg);
    // Whether another definition reaches the instruction: asked, before the set changes,
    // only for the first-definition mark of array and shadowed output writes.
    bool otherReaches = false;
    if (array || shadowed) {
        scmForEachDefOfReg(pDefs, reg, [&](uint32_t d) {
            otherReaches = otherReaches || (pDefs->definitions[d].defInst != pInst && scmFlowBit(pReaching, d));
        });
    }
    // The instruction's own definition, which partial overwrites record: looked up once,
    // when the first overwrite is pushed.
    uint32_t own = SCM_NONE;
    bool ownFound = false;
    const auto ownDefinition = [&] {
        if (!ownFound) {
            own = scmFindDefForInst_exc(pInfo, reg, pInst, 1);
            ownFound = true;
        }
        return own;
    };
    const bool records = !unconditional && !array && !shadowed && recordsOverwrites(pOverwritten, reg);
    int status = SCM_STATUS_SUCCESS;
    scmForEachDefOfReg(pDefs, reg, [&](uint32_t d) {
        DEFINITION_EXC& def = pDefs->definitions[d];
        if (def.defInst == pInst) {
            scmSetFlowBit(pReaching, d);
            def.partialOverwrites = nullptr;
            if ((array || shadowed) && !otherReaches) {
                def.flags |= SCM_DEFF_FIRST;
            }
            return;
        }
        if (array || shadowed) {
            return;
        }
        if (unconditional) {
            scmClearFlowBit(pReaching, d);
        } else if (records && scmFlowBit(pReaching, d) &&
                   !pushOverwrite(pInfo, d, pInst, ownDefinition(), pOverwritten)) {
            status = SCM_STATUS_OUT_OF_MEMORY;
        }
    });
    return status;
}

// scmUpdateReachingDefsFlow_exc by the words of the index, for a register it keeps (no
// array register): the same bits, and the same overwrites pushed in the same order, as
// the walk gives.
int updateReachingByWords(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst, uint32_t* pGen,
                          uint32_t* pKill, const RegisterDefinitions& regs, OverwrittenDefinitions* pOverwritten) {
    DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    const bool shadowed = isShadowedOutput(pInfo, reg);
    const bool unconditional = writesUnconditionally(pInst, reg);
    if (pKill != nullptr) {
        if (unconditional && !shadowed) {
            regs.setAndClear(reg, pKill, pGen);
        } else if (unconditional) {
            regs.set(reg, pKill);
        }
        regs.forEachOwn(reg, pInst, [&](uint32_t d) {
            scmSetFlowBit(pGen, d);
            scmSetFlowBit(pKill, d);
        });
        return SCM_STATUS_SUCCESS;
    }
    bool otherReaches = false;
    int status = SCM_STATUS_SUCCESS;
    if (shadowed) {
        regs.forEachIn(reg, pGen, [&](uint32_t d) {
            otherReaches = pDefs->definitions[d].defInst != pInst;
            return !otherReaches;
        });
    } else if (unconditional) {
        regs.clear(reg, pGen);
    } else if (recordsOverwrites(pOverwritten, reg)) {
        uint32_t own = SCM_NONE;
        regs.forEachIn(reg, pGen, [&](uint32_t d) {
            if (pDefs->definitions[d].defInst == pInst) {
                return true;
            }
            if (own == SCM_NONE) {
                regs.forEachOwn(reg, pInst, [&](uint32_t o) { own = own == SCM_NONE ? o : own; });
            }
            if (!pushOverwrite(pInfo, d, pInst, own, pOverwritten)) {
                status = SCM_STATUS_OUT_OF_MEMORY;
            }
            return true;
        });
    }
    regs.forEachOwn(reg, pInst, [&](uint32_t d) {
        scmSetFlowBit(pGen, d);
        pDefs->definitions[d].partialOverwrites = nullptr;
        if (shadowed && !otherReaches) {
            pDefs->definitions[d].flags |= SCM_DEFF_FIRST;
        }
    });
    return status;
}

// The instruction defines the register: by the index's words when there is one and it
// keeps the register, else along the bucket. Inlined: a dispatch for every definition site.
[[gnu::always_inline]] inline int updateReaching(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst,
                                                 uint32_t* pGen, uint32_t* pKill, const RegisterDefinitions* pRegs,
                                                 OverwrittenDefinitions* pOverwritten) {
    if (pRegs != nullptr && RegisterDefinitions::keeps(reg)) {
        return updateReachingByWords(pInfo, reg, pInst, pGen, pKill, *pRegs, pOverwritten);
    }
    return pKill != nullptr ? updateBlockVectorsByWalk(pInfo, reg, pInst, pGen, pKill)
                            : updateReachingByWalk(pInfo, reg, pInst, pGen, pOverwritten);
}

// Walks one block: each instruction's reads against the running set, then its definitions.
int addBlockUsages(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK& block, uint32_t* pRunning, UsageLinks* pLinks,
                   const RegisterDefinitions* pRegs, PredicatedOverwrites* pPredicated,
                   OverwrittenDefinitions* pOverwritten) {
    int status = SCM_STATUS_SUCCESS;
    releaseOverwrites(pInfo, pOverwritten);
    pPredicated->clear();
    pOverwritten->info = pInfo;
    pOverwritten->block = &block;
    PARTIAL_OVERWRITE_EXC* const& pNewest = programOf(pInfo)->blockOverwrites;
    scmForEachInRange(block.firstMir, block.lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
        if (status != SCM_STATUS_SUCCESS) {
            return;
        }
        if (scmWritesDestination(pInst) && pInst->dst.regKind == SCM_KIND_PREDICATE) {
            pPredicated->endUnder(pInst->dst.regNo);
        }
        status = forEachRead(pInfo, pInst,
                             [&](uint32_t reg, uint32_t channels, uint32_t kind, uint32_t mask, uint32_t operand) {
                                 return addUsageToDefs(pInfo, reg, channels, kind, mask, pInst, pRunning, operand,
                                                       pLinks, pRegs);
                             });
        const PARTIAL_OVERWRITE_EXC* pOlder = pNewest;
        scmForEachDefSite(pInfo, pInst, true, [&](const SCM_DEF_SITE& site) {
            if (status == SCM_STATUS_SUCCESS) {
                status = updateReaching(pInfo, site.reg, pInst, pRunning, nullptr, pRegs, pOverwritten);
            }
        });
        pPredicated->add(pInst, pNewest, pOlder);
    });
    return status;
}

// Every pseudo-definition of the live-lanes predicate, set in a vector.
void seedPseudoDefinitions(const DEFINITIONS_LIST_EXC* pDefs, uint32_t* pVector) {
    for (uint32_t d = 0; d < pDefs->count; ++d) {
        if (pDefs->definitions[d].defInst == kPseudoDefinition && pDefs->definitions[d].defReg == SCM_PRED_LIVE_LANES) {
            scmSetFlowBit(pVector, d);
        }
    }
}

// Gen and kill vectors of every block of every routine.
int buildReachingVectors(SCM_SHADER_INFO_EXC* pInfo, uint32_t words, const RegisterDefinitions* pRegs) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        int status = scmPrepareFlowRecords(pInfo, r, words, SCM_FLOW_REACHING);
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        ROUTINE_FLOW_EXC* pFlow = pRoutine->flowInfo;
        for (uint32_t k = 0; status == SCM_STATUS_SUCCESS && k < pFlow->count; ++k) {
            BLOCKFLOW_EXC& record = pFlow->records[k];
            BASIC_BLOCK& block = pRoutine->blocks[record.blockIndex];
            scmForEachInRange(block.firstMir, block.lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
                scmForEachDefSite(pInfo, pInst, true, [&](const SCM_DEF_SITE& site) {
                    updateReaching(pInfo, site.reg, pInst, record.vecA, record.vecB, pRegs, nullptr);
                });
            });
        }
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return SCM_STATUS_SUCCESS;
}

// The output and array definitions that reach the end of the main routine: the shader
// leaves with their values.
void markOutputsReachingExit(DEFINITIONS_LIST_EXC* pDefs, const uint32_t* pReaching) {
    for (uint32_t d = 0; d < pDefs->count; ++d) {
        DEFINITION_EXC& def = pDefs->definitions[d];
        const bool reaches = def.defReg > SCM_REG_INPUT_SLOT_LAST && scmFlowBit(pReaching, d);
        def.flags = static_cast<uint8_t>(reaches ? def.flags | SCM_DEFF_REACHES_EXIT : def.flags & ~SCM_DEFF_REACHES_EXIT);
    }
}

// The build's index of the definitions by register, for a table large enough to gain from
// it: a small table's buckets are short, and walking them costs less than making the index.
std::optional<RegisterDefinitions> indexOf(const DEFINITIONS_LIST_EXC* pDefs) {
    if (pDefs->count < kIndexedDefinitions) {
        return std::nullopt;
    }
    return std::optional<RegisterDefinitions>(std::in_place, pDefs);
}

// A cleared vector over the table's definitions (a word at least); null when the memory
// cannot be had.
uint32_t* takeFlowVector(SCM_SHADER_INFO_EXC* pInfo, ScratchWords* pStorage) {
    return pStorage->take(pInfo->compilerInfo, scmFlowWords(defsOf(pInfo)->count));
}

// scmAddAllUsages_exc with the build's index or none, the running reaching set kept in the
// flow vector given.
int addAllUsages(SCM_SHADER_INFO_EXC* pInfo, const uint32_t* pRoutineOrder, const RegisterDefinitions* pRegs,
                 uint32_t* pRunning) {
    DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    USES_LIST_EXC* pUses = usesOf(pInfo);
    scmEmptyUsages(pUses);
    for (uint32_t d = 0; d < pDefs->count; ++d) {
        pDefs->definitions[d].firstUse = SCM_NONE;
    }
    const uint32_t words = scmFlowWords(pDefs->count);
    UsageLinks links(pInfo);
    UsageLinks* pLinks = links.make() ? &links : nullptr;
    PredicatedOverwrites predicated;
    OverwrittenDefinitions overwritten;
    int status = SCM_STATUS_SUCCESS;
    for (uint32_t k = 0; status == SCM_STATUS_SUCCESS && k < pInfo->routineCount; ++k) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, pRoutineOrder[k]);
        const ROUTINE_FLOW_EXC* pFlow = pRoutine != nullptr ? pRoutine->flowInfo : nullptr;
        for (uint32_t i = 0; pFlow != nullptr && status == SCM_STATUS_SUCCESS && i < pFlow->count; ++i) {
            const BLOCKFLOW_EXC& record = pFlow->records[i];
            std::memcpy(pRunning, record.vecC, words * sizeof(uint32_t));
            status = addBlockUsages(pInfo, pRoutine->blocks[record.blockIndex], pRunning, pLinks, pRegs, &predicated,
                                    &overwritten);
        }
    }
    releaseOverwrites(pInfo, &overwritten);
    const BLOCKFLOW_EXC* pExit = scmFlowRecordOf(scmRoutineAt(pInfo, 0), SCM_BLOCK_EXIT);
    if (status == SCM_STATUS_SUCCESS && pExit != nullptr && classOf(pInfo) == SCM_CLASS_PREDICATE) {
        status = scmSetupOutputRegisters_exc(pInfo, pExit->vecC, 2);
    } else if (pExit != nullptr && classOf(pInfo) == SCM_CLASS_GENERAL) {
        markOutputsReachingExit(pDefs, pExit->vecC);
    }
    return status;
}

// scmFindMirRegNoDef_exc in the class, the active class kept.
uint32_t findInClass(SCM_SHADER_INFO_EXC* pInfo, uint32_t registerClass, uint32_t reg, MIR_INST_EXC* pInst,
                     int isUse) {
    const uint32_t active = classOf(pInfo);
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, registerClass);
    const uint32_t d = scmFindMirRegNoDef_exc(pInfo, reg, pInst, isUse);
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, active);
    return d;
}

}  // namespace

uint32_t scmXSharpBaseReg(SCM_SHADER_INFO_EXC* pInfo, uint32_t number) {
    const XSHARP_INFO_EXC* pArray = scmGetXSharpInfo_exc(pInfo, number);
    return pArray != nullptr && pArray->base != 0 ? pArray->base : scmXSharpReg(number, 0, 0);
}

int scmAddDefToList_exc(SCM_SHADER_INFO_EXC* pInfo) {
    scmWebsOutdated(pInfo);
    return addDefToList(pInfo, nullptr);
}

int scmAddUseToList_exc(SCM_SHADER_INFO_EXC* pInfo) { return appendSpareUsage(pInfo); }

uint32_t scmCreateUsage_exc(USES_LIST_EXC* pUses, MIR_INST_EXC* pInst, uint32_t source, uint32_t lane) {
    return fillSpareUsage(pUses, pInst, source, lane);
}

int scmAddWebToList_exc(SCM_SHADER_INFO_EXC* pInfo) {
    scmWebsOutdated(pInfo);
    WEBS_LIST_EXC* pWebs = pInfo->programInfo->activeWebs;
    return appendSpare(pInfo, &pWebs->pool, &pWebs->webs, &pWebs->count);
}

int scmBuildDefsTable_exc(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
    DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    scmEmptyDefinitions(pDefs);
    BucketTails tails;
    pProgram->progFlags &= static_cast<uint8_t>(~SCM_PROG_SETS_CONDITION_CODES);
    if (classOf(pInfo) == SCM_CLASS_PREDICATE && (pInfo->headerFlags & kKillFlags)) {
        const int status = appendDefinition(pInfo, kPseudoDefinition,
                                            SCM_DEF_SITE{SCM_PRED_LIVE_LANES, 0, SCM_KIND_PREDICATE, true}, 0, &tails);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    const ROUTINE_EXC* pMain = scmRoutineAt(pInfo, 0);
    for (MIR_INST_EXC* pInst = pMain != nullptr ? pMain->firstMir : nullptr; pInst != nullptr;
         pInst = pInst->nextInst) {
        if (pInst->opcodeWord == 0) {
            continue;
        }
        const int status = appendInstructionDefinitions(pInfo, pInst, &tails);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return SCM_STATUS_SUCCESS;
}

void scmMarkRebuiltChecks_exc(SCM_SHADER_INFO_EXC* pInfo) {
    const ROUTINE_EXC* pMain = scmRoutineAt(pInfo, 0);
    for (MIR_INST_EXC* pInst = pMain != nullptr ? pMain->firstMir : nullptr; pInst != nullptr;
         pInst = pInst->nextInst) {
        if (pInst->opcodeWord != 0) {
            clearCheckMarks(pInst);
        }
    }
    if (programOf(pInfo)->checkMarksOff) {
        return;
    }
    const DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    const USES_LIST_EXC* pUses = usesOf(pInfo);
    for (uint32_t d = 0; d < pDefs->count; ++d) {
        const MIR_INST_EXC* pProducer = pDefs->definitions[d].defInst;
        if (!scmIsRealMir(pProducer) || !scmIsCheckClass(pProducer)) {
            continue;
        }
        scmForEachUsage(pUses, pDefs->definitions[d].firstUse, &USAGE_EXC::nextUseOfDef, [&](uint32_t u) {
            if (scmIsRealMir(pUses->usages[u].useInst)) {
                markCheckRead(pUses->usages[u].useInst, pProducer);
            }
        });
    }
}

int scmFindDuChains_exc(SCM_SHADER_INFO_EXC* pInfo) {
    const DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    if (pDefs->count == 0) {
        return SCM_STATUS_SUCCESS;
    }
    const uint32_t words = scmFlowWords(pDefs->count);
    ScratchWords seed;
    uint32_t* pSeed = takeFlowVector(pInfo, &seed);
    if (pSeed == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    if (classOf(pInfo) == SCM_CLASS_PREDICATE) {
        seedPseudoDefinitions(pDefs, pSeed);
    }
    const std::optional<RegisterDefinitions> regs = indexOf(pDefs);
    int status = scmPrepareRoutineOrder(pInfo, SCM_FLOW_REACHING);
    if (status == SCM_STATUS_SUCCESS) {
        status = buildReachingVectors(pInfo, words, regs ? &*regs : nullptr);
    }
    if (status == SCM_STATUS_SUCCESS) {
        status = scmForwardIterativeAnalysis_exc(pInfo, programOf(pInfo)->routineOrder, pDefs->count, pSeed,
                                                 SCM_FORMULA_DEF_USE);
    }
    // The solve copied the seed into the entry of routine 0: its words hold the usage walk's
    // running set from here on.
    if (status == SCM_STATUS_SUCCESS) {
        status = addAllUsages(pInfo, programOf(pInfo)->routineOrder, regs ? &*regs : nullptr, pSeed);
    }
    return status;
}

int scmAddAllUsages_exc(SCM_SHADER_INFO_EXC* pInfo, const uint32_t* pRoutineOrder) {
    const std::optional<RegisterDefinitions> regs = indexOf(defsOf(pInfo));
    ScratchWords running;
    uint32_t* pRunning = takeFlowVector(pInfo, &running);
    if (pRunning == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    return addAllUsages(pInfo, pRoutineOrder, regs ? &*regs : nullptr, pRunning);
}

int scmAddUsageToDefs_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, uint32_t channelCount, uint32_t kind,
                          uint32_t channelMask, MIR_INST_EXC* pInst, uint32_t* pReaching, uint32_t operand) {
    return addUsageToDefs(pInfo, reg, channelCount, kind, channelMask, pInst, pReaching, operand, nullptr, nullptr);
}

int scmUpdateReachingDefsFlow_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst, uint32_t* pGen,
                                  uint32_t* pKill) {
    return updateReaching(pInfo, reg, pInst, pGen, pKill, nullptr, nullptr);
}

int scmSetupOutputRegisters_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pReaching, uint32_t mode) {
    DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    for (uint32_t d = 0; d < pDefs->count; ++d) {
        DEFINITION_EXC& def = pDefs->definitions[d];
        int status = SCM_STATUS_SUCCESS;
        if (mode == 2 && def.defReg == SCM_PRED_LIVE_LANES && scmFlowBit(pReaching, d)) {
            status = linkUsage(pInfo, d, kEndOfShader, kPseudoUsageOperand, 0);
        } else if (mode == 1) {
            def.flags |= SCM_DEFF_COVERED;
        } else if (mode == 0 && def.defReg > SCM_REG_INPUT_SLOT_LAST) {
            status = coverOutputDefinition(pInfo, d);
        }
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return SCM_STATUS_SUCCESS;
}

uint32_t scmFindMirCrfRegNoDef_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst, int isUse) {
    return findInClass(pInfo, SCM_CLASS_GENERAL, reg, pInst, isUse);
}

uint32_t scmFindMirPredRegNoDef_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst, int isUse) {
    return findInClass(pInfo, SCM_CLASS_PREDICATE, reg, pInst, isUse);
}
