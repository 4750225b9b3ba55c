/*
 * Finds the results of long-latency instructions that may still be outstanding, and inserts
 * self-moves that wait for them. After the table of DR definitions is built, a forward dataflow
 * solution gives each block the definitions that may be outstanding at its start. The blocks are
 * then walked group by group: each group collects checks for the outstanding results it touches,
 * moves some of those waits ahead of itself when they involve different producers, and updates two
 * bit vectors that the next group reads. Last, results still outstanding at the main routine's
 * exit get moves in the exit's predecessors.
 */
#include "compiler/ir/long_latency_resolution.h"

#include <array>
#include <cstring>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/def_use_chains.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/long_latency_definitions.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"

namespace {

constexpr uint32_t kKindLirGeneral = 16;
constexpr uint32_t kShaderVertex = 0xFFFE;
constexpr uint32_t kShaderPixel = 0xFFFF;
constexpr uint32_t kTargetOwnOutputs = 17;
// The channel-select field of a self-move's source: it waits on channel 0.
constexpr uint8_t kSelfMoveChannelSelect = 1u << 1;
constexpr uint8_t kChannelSelectBits = 0x1E;

DRDEFINITIONS_LIST_EXC& drList(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->drDefs; }

bool isInputFetch(const MIR_INST_EXC* pInst) { return scmOpcodeIn(scmMirOpcode(pInst), EU_ILD, EU_ILD_IVOL); }
// EU_SAMP_EX is left out even if the family test accepts it, so it is neither ordered with other
// samples in sameClass nor redirected to a written channel in scmResolveInsertMov_exc.
bool isSample(const MIR_INST_EXC* pInst) {
    return scmIsSampleFamily(scmMirOpcode(pInst)) && pInst->opcodeWord != EU_SAMP_EX;
}

// Walks back to the first member of the bundle; an instruction that does not continue a bundle is
// its own head.
MIR_INST_EXC* groupHead(MIR_INST_EXC* pInst) {
    while (scmMirContinuesBundle(pInst)) {
        pInst = pInst->prevInst;
    }
    return pInst;
}

// Calls visit(member) for the group that starts at the instruction.
template <typename F>
void forEachGroupMember(MIR_INST_EXC* pHead, F visit) {
    for (MIR_INST_EXC* p = pHead; p != nullptr;) {
        // The successor and the bundle flag are read before the visit, so the walk does not depend
        // on what the visitor does to this member's links or flags.
        MIR_INST_EXC* pNext = p->nextInst;
        const bool more = scmMirFlag(p, SCM_MIRF_BUNDLE);
        visit(p);
        if (!more) {
            break;
        }
        p = pNext;
    }
}

// Zero-based distance from the head. The walk follows nextInst and does not stop at the end of the
// group, so the result is a position in the group only if the instruction belongs to it.
uint32_t positionInGroup(const MIR_INST_EXC* pHead, const MIR_INST_EXC* pInst) {
    uint32_t position = 0;
    for (const MIR_INST_EXC* p = pHead; p != nullptr && p != pInst; p = p->nextInst) {
        ++position;
    }
    return position;
}

// Chain members that a wait on d covers: for an input fetch with extra registers, only
// those not above d's own register.
bool coveredWith(const DR_DEFINITION_EXC& d, const DR_DEFINITION_EXC& e) {
    // For an input fetch whose own result is in the register starting at 8, members in the
    // registers starting at 4 and 8 are covered, and one in the register starting at 12 is not.
    // For other producers the whole chain is covered.
    return !isInputFetch(d.producer) || scmRegQuad(e.lirReg) <= scmRegQuad(d.lirReg);
}

// A self-move of channels reg .. reg + count - 1 before the group of the position.
MIR_INST_EXC* insertSelfMove(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pPosition, uint32_t kind, uint32_t reg,
                             uint32_t count) {
    // The pointer goes in as the position to insert at and comes back as the new instruction.
    MIR_INST_EXC* pMove = pPosition;
    if (scmInsertMirInstAutoUpdate_exc(&pMove, pInfo, nullptr, 1) != SCM_STATUS_SUCCESS) {
        return nullptr;
    }
    pMove->opcodeWord = EU_MOV;
    // The repeat field holds the channels beyond the first, so three channels give 2. The count
    // must be at least 1, or the unsigned subtraction wraps.
    pMove->repeatNo = count - 1;
    pMove->dst.regKind = kind;
    pMove->dst.regNo = reg;
    pMove->src[0].regKind = kind;
    pMove->src[0].regNo = reg;
    for (uint32_t c = 0; c < 4; ++c) {
        // An identity swizzle makes the move copy each channel onto itself, so register contents
        // stay as they were.
        pMove->src[0].swizzle[c] = c;
    }
    return pMove;
}

// The move defines the register anew in the web of the producer's definition of it, and
// reads that definition.
int enterSelfMove(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pMove, MIR_INST_EXC* pProducer) {
    const uint32_t reg = pMove->dst.regNo;
    // An input fetch may also fill registers other than the one its destination names. For those
    // an exact match is not asked for when looking up the definition.
    const bool exact = !(isInputFetch(pProducer) && scmRegQuad(reg) != scmRegQuad(pProducer->dst.regNo));
    scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_GENERAL);
    const uint32_t model = scmFindDefForInst_exc(pInfo, reg, pProducer, exact ? 1 : 0);
    DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    // With no definition to model the new one on there is no web to join; the move stays in the
    // code and this counts as success.
    if (model == SCM_NONE) {
        return SCM_STATUS_SUCCESS;
    }
    DEFINITION_EXC* pDef = scmSpareDefinition(pInfo);
    if (pDef == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    // Copied by value, so the later steps do not rely on the definition list's storage staying
    // where it is while an entry is added.
    const DEFINITION_EXC modelDef = pDefs->definitions[model];
    // Read before scmAddDefToList_exc takes in the spare record, since this is the index by which
    // the new definition is then added to the web.
    const uint32_t d = pDefs->count;
    *pDef = {};
    pDef->defReg = reg;
    pDef->channel = scmRegChannel(reg);
    pDef->regKind = pMove->dst.regKind;
    pDef->defFlags = modelDef.defFlags;
    pDef->groupKey = modelDef.groupKey;
    pDef->flags = modelDef.flags;
    pDef->defInst = pMove;
    pDef->defWeb = SCM_NONE;
    pDef->nextInBucket = SCM_NONE;
    pDef->nextDefInWeb = SCM_NONE;
    pDef->firstUse = SCM_NONE;
    if (scmAddDefToList_exc(pInfo) != 0) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    scmAddDefToWeb_exc(pInfo, modelDef.defWeb, d);
    const uint32_t u = scmCreateUsage_exc(pInfo->programInfo->activeUses, pMove, 0, 0);
    if (u == SCM_NONE) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    // The use is tied to the producer's definition, not to the move's own, so the move reads the
    // old value and the new definition comes after it in the same web.
    scmAddUsageToWeb_exc(pInfo, modelDef.defWeb, model, u);
    return scmAddUseToList_exc(pInfo) == 0 ? SCM_STATUS_SUCCESS : SCM_STATUS_OUT_OF_MEMORY;
}

// ---- choosing the checks to split --------------------------------------------------------

uint32_t splitChoice(const DRDEPENDENCE_CHECK& c1, const DRDEPENDENCE_CHECK& c2, const MIR_INST_EXC* pHead) {
    constexpr uint32_t kNeither = 2;
    if (c1.inst != c2.inst) {
        return positionInGroup(pHead, c2.inst) >= positionInGroup(pHead, c1.inst) ? 1 : 0;
    }
    if (!c1.isSource || !c2.isSource) {
        return !c1.isSource ? 0 : 1;
    }
    if (scmMirChannelCount(c1.inst) > 1) {
        if (c1.operand == c2.operand) {
            // Two checks on the same operand of a multi-channel instruction are separated only if
            // the source carries the no-replication flag; otherwise both stay with the
            // instruction.
            return (c1.inst->src[c2.operand].chanSel & SCM_SRC_NO_REPLICATION) ? 1 : kNeither;
        }
        return c2.operand > c1.operand ? 1 : 0;
    }
    return c2.operand >= c1.operand ? 1 : 0;
}

// Compares the pairs of checks that are still unsplit and have different producers, and marks one
// of each pair unless splitChoice says neither. With single-channel operands 0, 1 and 2 fed by
// producers A, A and B, the first pair matches in producer, the pair 0 and 2 marks operand 2, and
// operand 1 then has nothing left to compare: the instruction itself waits on A alone.
void markSplits(SCM_SHADER_INFO_EXC* pInfo, DRDEPENDENCE_CHECK* pChecks, uint32_t count, const MIR_INST_EXC* pHead) {
    for (uint32_t i = 0; i < count; ++i) {
        // The inner loop ends as soon as check i is marked, because a check that leaves the group
        // no longer conflicts with the ones that stay.
        for (uint32_t j = i + 1; j < count && !pChecks[i].split; ++j) {
            if (pChecks[j].split || !scmFindMultiDRByDRCheck(pInfo, nullptr, &pChecks[i], &pChecks[j])) {
                continue;
            }
            const uint32_t choice = splitChoice(pChecks[i], pChecks[j], pHead);
            if (choice == 0) {
                pChecks[i].split = 1;
            } else if (choice == 1) {
                pChecks[j].split = 1;
            }
        }
    }
}

// A run of consecutive channels, both ends included, that one self-move can cover. All of them
// come from the same producer and lie within one register.
struct MoveRange {
    uint32_t kind;
    uint32_t low;
    uint32_t high;
    MIR_INST_EXC* producer;
};

MoveRange rangeOf(SCM_SHADER_INFO_EXC* pInfo, const DRDEPENDENCE_CHECK& check) {
    const DR_DEFINITION_EXC& record = drList(pInfo).records[check.drDef];
    uint32_t kind = check.isSource ? check.inst->src[check.operand].regKind : check.inst->dst.regKind;
    uint32_t reg = record.mirReg;
    // When the producer already writes a LIR register, the MIR number does not name the place to
    // wait on, so both the kind and the number switch to the LIR side.
    if (kind == SCM_KIND_GENERAL && record.producer->dst.regKind == kKindLirGeneral) {
        kind = kKindLirGeneral;
        reg = record.lirReg;
    }
    return {kind, reg, reg, record.producer};
}

// Takes in the later split checks of the same kind and producer that extend the range
// by one channel within its register.
void absorbNeighbours(SCM_SHADER_INFO_EXC* pInfo, DRDEPENDENCE_CHECK* pChecks, uint32_t from, uint32_t count,
                      MoveRange* pRange) {
    // Repeats until a full scan joins nothing, since one join can make an earlier check adjacent.
    // Starting from register 6 with checks for 4 and 5 in that order, the first scan passes over 4
    // and takes 5, and the second takes 4, giving the range 4 to 6.
    for (bool joined = true; joined;) {
        joined = false;
        for (uint32_t j = from; j < count; ++j) {
            if (!pChecks[j].split) {
                continue;
            }
            const MoveRange other = rangeOf(pInfo, pChecks[j]);
            if (other.kind != pRange->kind || other.producer != pRange->producer) {
                continue;
            }
            // The channel tests stop the range at channels 0 and 3, so it does not run into a
            // neighbouring register even when the numbers are consecutive.
            if (scmRegChannel(pRange->low) != 0 && other.low == pRange->low - 1) {
                pRange->low = other.low;
            } else if (scmRegChannel(pRange->high) != 3 && other.low == pRange->high + 1) {
                pRange->high = other.low;
            } else {
                continue;
            }
            // The check is now served by this range; leaving it marked would give it a second move
            // in scmSplitDependencesInLir_exc.
            pChecks[j].split = 0;
            joined = true;
        }
    }
}

int insertSplitMove(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pHead, const MoveRange& range) {
    MIR_INST_EXC* pMove = insertSelfMove(pInfo, pHead, range.kind, range.low, range.high - range.low + 1);
    if (pMove == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    // Only the four field bits are replaced and the rest are kept: 0x1F becomes 0x01 after masking
    // and 0x03 after the select value is set.
    pMove->src[0].chanSel = static_cast<uint8_t>((pMove->src[0].chanSel & ~kChannelSelectBits) | kSelfMoveChannelSelect);
    pMove->src[0].srcChanFlags = 0;
    // A move on LIR registers is not entered in the MIR definition and use lists; other kinds must
    // be, so that the webs know of the new definition and use.
    return range.kind == kKindLirGeneral ? SCM_STATUS_SUCCESS : enterSelfMove(pInfo, pMove, range.producer);
}

// ---- in-order completion --------------------------------------------------------------------

bool sameClass(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* a, const MIR_INST_EXC* b) {
    const uint32_t oa = scmMirOpcode(a), ob = scmMirOpcode(b);
    const auto sharedRead = [](uint32_t op) { return op >= 0x1120 && op <= 0x113F && op % 2 == 0; };
    if (isSample(a) && isSample(b)) {
        return true;
    }
    if (sharedRead(oa) && sharedRead(ob)) {
        return true;
    }
    const bool sgvA = a->opcodeWord == EU_ILD_SGV, sgvB = b->opcodeWord == EU_ILD_SGV;
    if (sgvA && sgvB) {
        return true;
    }
    return isInputFetch(a) && isInputFetch(b) && !sgvA && !sgvB && (pInfo->shaderVersion >> 16) != kShaderVertex;
}

// Clears the DR definitions of the producer's first destination register.
void clearProducerResults(DRDEFINITIONS_LIST_EXC& list, const MIR_INST_EXC* pProducer, uint32_t* pResolved) {
    uint32_t quad = SCM_NONE;
    for (uint32_t d = 0; d < list.count; ++d) {
        const DR_DEFINITION_EXC& record = list.records[d];
        if (record.producer != pProducer) {
            continue;
        }
        // The first record found for the producer fixes the register. Records of the same producer
        // in other registers keep their bits, so this clears less than the whole result when it
        // spans several registers.
        quad = quad == SCM_NONE ? scmRegQuad(record.lirReg) : quad;
        if (scmRegQuad(record.lirReg) == quad) {
            scmClearFlowBit(pResolved, d);
        }
    }
}

// ---- the pass --------------------------------------------------------------------------------

// scmUpdateResolvedDR_exc with the instruction's events already taken.
void updateResolvedByEvents(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pResolved, const MIR_INST_EXC* pInst,
                            const SCM_DR_EVENTS& events, MIR_INST_EXC* const* pProducers, uint32_t producerCount) {
    for (uint32_t i = 0; i < events.count; ++i) {
        const SCM_DR_EVENT& event = events.items[i];
        switch (event.kind) {
        case SCM_DR_READ:
        case SCM_DR_WRITE_READ:
            // A read or a write-read waits for the value, so it may clear other producers' bits as
            // well. The remaining kinds change only what concerns their own register, which is why
            // they are not given the producer list.
            scmUpdateDRDefsResolvedFlowChange_exc(pInfo, event.lirReg, pResolved, pProducers, producerCount);
            break;
        case SCM_DR_PRODUCE: scmUpdateDRDefsFlow_exc(pInfo, event.lirReg, pInst, nullptr, pResolved, 0, 0); break;
        case SCM_DR_OVERWRITE:
            scmUpdateDRDefsFlowChange_exc(pInfo, event.lirReg, nullptr, nullptr, pResolved, 0, 0);
            break;
        }
    }
}

// Holds the state of one run over the shader. The vectors have one bit per DR definition and are
// reused for each block; run calls the phases in the order they depend on and frees the memory at
// the end.
struct Analysis {
    Analysis(SCM_SHADER_INFO_EXC* pInfo, uint32_t count) : info(pInfo), bits(count), words(scmFlowWords(count)) {}

    SCM_SHADER_INFO_EXC* info;
    uint32_t bits;
    uint32_t words;
    uint32_t* seed = nullptr;
    // Definitions that may be outstanding at the current point; collectChecks looks up the
    // registers of a group here.
    uint32_t* pending = nullptr;
    // A set bit means that no wait is yet known to cover the definition, and a clear bit that one
    // does. Unlike pending, it is updated with the block's producer list, so a wait on one result
    // can clear earlier ones too.
    uint32_t* resolved = nullptr;
    DRDEPENDENCE_CHECK* checks = nullptr;
    std::vector<MIR_INST_EXC*> producers;
    // The events collectChecks took for the first members of its group, in member order
    // (groupMembers counts every member; a larger group's later members take theirs again).
    static constexpr uint32_t kKeptMembers = 8;
    std::array<SCM_DR_EVENTS, kKeptMembers> memberEvents;
    uint32_t groupMembers = 0;

    bool allocate() {
        SCM_COMPILERINFO_EXC* pCompiler = info->compilerInfo;
        // Each allocation is tried only if the one before it succeeded. On failure the members not
        // reached stay null, and run still calls release.
        seed = scmAllocateZeroedWords(pCompiler, words);
        pending = seed != nullptr ? scmAllocateZeroedWords(pCompiler, words) : nullptr;
        resolved = pending != nullptr ? scmAllocateZeroedWords(pCompiler, words) : nullptr;
        void* pMemory = nullptr;
        if (resolved == nullptr ||
            scmAllocateCompilerMemory_exc(pCompiler, SCM_DR_CHECKS * sizeof(DRDEPENDENCE_CHECK), &pMemory) != 0) {
            return false;
        }
        checks = static_cast<DRDEPENDENCE_CHECK*>(pMemory);
        return true;
    }
    void release() {
        for (void* p : {static_cast<void*>(seed), static_cast<void*>(pending), static_cast<void*>(resolved),
                        static_cast<void*>(checks)}) {
            scmFreeCompilerMemory_exc(info->compilerInfo, p);
        }
        seed = pending = resolved = nullptr;
        checks = nullptr;
        scmFreeRoutineFlowSpace(info);
    }

    // A branch end resolves what may be pending at its start when part of the producer's
    // results is known not to be.
    bool resolveAtBranchEnd(BLOCKFLOW_EXC& record) {
        DRDEFINITIONS_LIST_EXC& list = drList(info);
        bool changed = false;
        for (uint32_t d = 0; d < bits; ++d) {
            // Skips definitions not outstanding at the block's start and those the block resolves
            // already. As bits are only added to vecB here, each definition can report a change
            // once per block, which lets the loop in solve end.
            if (!scmFlowBit(record.vecC, d) || scmFlowBit(record.vecB, d)) {
                continue;
            }
            bool partlyClear = false;
            scmForEachDRChainMember(list, d, [&](uint32_t e) {
                partlyClear = partlyClear || (e != d && coveredWith(list.records[d], list.records[e]) &&
                                              !scmFlowBit(record.vecC, e));
            });
            // If definitions 5 and 6 share a chain and only 5 is set at the start, 5 is marked as
            // resolved by this block.
            if (partlyClear) {
                scmSetFlowBit(record.vecB, d);
                scmClearFlowBit(record.vecA, d);
                changed = true;
            }
        }
        return changed;
    }

    int solve() {
        // Resolving a definition at a branch end changes what flows into later blocks, and that
        // can leave further chains partly clear, so the analysis is run again until no branch end
        // changes.
        for (bool changed = true; changed;) {
            const int status =
                scmForwardIterativeAnalysis_exc(info, info->programInfo->routineOrder, bits, seed, 0);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
            changed = false;
            forEachRecord([&](ROUTINE_EXC* pRoutine, BLOCKFLOW_EXC& record) {
                BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, static_cast<uint32_t>(record.blockIndex));
                if (scmIsDRBranchEnd(pBlock) && resolveAtBranchEnd(record)) {
                    changed = true;
                }
            });
        }
        return SCM_STATUS_SUCCESS;
    }

    template <typename F>
    void forEachRecord(F visit) {
        for (uint32_t r = 0; r < info->routineCount; ++r) {
            ROUTINE_EXC* pRoutine = scmRoutineAt(info, r);
            // Routines without flow records are skipped.
            for (uint32_t i = 0; pRoutine->flowInfo != nullptr && i < pRoutine->flowInfo->count; ++i) {
                visit(pRoutine, pRoutine->flowInfo->records[i]);
            }
        }
    }

    // Lists the block's producers in instruction order, which the backward scan in
    // scmUpdateDRDefsResolvedFlowChange_exc relies on. It also clears the processed flags, so
    // groups marked by an earlier walk are not skipped.
    void listProducers(BASIC_BLOCK* pBlock) {
        producers.clear();
        scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* p) {
            scmSetMirFlag(p, SCM_MIRF_GROUP_PROCESSED, false);
            // Producers with an empty channel mask and silent input fetches are left out, so
            // waiting on another producer clears nothing for them.
            if (scmIsLongLatencyProducer(p) && (p->sampleMask & 0xF) != 0 && !scmIsSilentInputFetch(info, p)) {
                producers.push_back(p);
            }
        });
    }

    int collectChecks(MIR_INST_EXC* pHead, uint32_t* pCount) {
        int status = SCM_STATUS_SUCCESS;
        *pCount = 0;
        groupMembers = 0;
        // All members are flagged as processed even after a failure, and their events are kept for
        // updateGroup; only the checks stop being added once the status is bad.
        forEachGroupMember(pHead, [&](MIR_INST_EXC* p) {
            scmSetMirFlag(p, SCM_MIRF_GROUP_PROCESSED, true);
            SCM_DR_EVENTS unkept;
            SCM_DR_EVENTS& events = groupMembers < kKeptMembers ? memberEvents[groupMembers] : unkept;
            ++groupMembers;
            scmGetDREvents(info, p, &events);
            for (uint32_t i = 0; i < events.count && status == SCM_STATUS_SUCCESS; ++i) {
                const SCM_DR_EVENT& event = events.items[i];
                int multiple = 0;
                const uint32_t d = scmFindDRDefIndexByLirRegNo_exc(info, event.lirReg, pending, &multiple);
                const bool source = event.kind == SCM_DR_READ;
                // The definition index may be SCM_NONE when nothing is outstanding for the
                // register; scmUpdateDRCheck_exc ignores that case. Events other than reads are
                // recorded as destination checks with operand 0.
                status = scmUpdateDRCheck_exc(info, d, p, source ? event.operand : 0, event.channel, source ? 1 : 0,
                                              static_cast<uint32_t>(multiple), checks, pCount);
            }
        });
        return status;
    }

    // The pending and resolved updates change only their vectors: one taking of the
    // member's events serves both. Every move the checks insert goes in right before the
    // group and may enter the tables the events are mapped through; with none inserted
    // (`unchanged`), the members, their operands and the tables are as collectChecks saw
    // them, and so are their events.
    void updateGroup(MIR_INST_EXC* pHead, bool unchanged) {
        // Shared by all members of the group, so it is set to zero here and not inside the visit.
        int foundPending = 0;
        uint32_t m = 0;
        forEachGroupMember(pHead, [&](MIR_INST_EXC* member) {
            SCM_DR_EVENTS taken;
            const SCM_DR_EVENTS* pEvents = &taken;
            if (unchanged && m < kKeptMembers) {
                pEvents = &memberEvents[m];
            } else {
                scmGetDREvents(info, member, &taken);
            }
            ++m;
            scmUpdateReachingDRByEvents(info, pending, member, *pEvents, &foundPending);
            updateResolvedByEvents(info, resolved, member, *pEvents, producers.data(),
                                   static_cast<uint32_t>(producers.size()));
        });
    }

    int walkGroups(BLOCKFLOW_EXC& record, BASIC_BLOCK* pBlock) {
        // Both vectors start from the solved state at the block's start and drift apart as the
        // groups are walked.
        std::memcpy(pending, record.vecC, words * sizeof(uint32_t));
        std::memcpy(resolved, record.vecC, words * sizeof(uint32_t));
        listProducers(pBlock);
        for (MIR_INST_EXC* p = pBlock->firstMir; p != nullptr;) {
            // Successor and end of block are noted before the group is handled. Moves go in ahead
            // of the group, so the walk does not visit them.
            MIR_INST_EXC* pNext = p->nextInst;
            const bool last = p == pBlock->lastMir;
            if (!scmMirFlag(p, SCM_MIRF_GROUP_PROCESSED)) {
                MIR_INST_EXC* const pHead = groupHead(p);
                // Taken before collectChecks, because a full check table already inserts a move
                // there. Comparing it with the head's predecessor afterwards reveals any
                // insertion, from either step.
                MIR_INST_EXC* const pBefore = pHead->prevInst;
                uint32_t count = 0;
                int status = collectChecks(p, &count);
                if (status == SCM_STATUS_SUCCESS) {
                    status = scmSplitDependencesInLir_exc(info, pending, resolved, checks, count);
                }
                if (status != SCM_STATUS_SUCCESS) {
                    return status;
                }
                // Must come after the split: the checks need the state before the group, while the
                // update records what the group itself waits on, produces and overwrites.
                updateGroup(p, pHead->prevInst == pBefore);
            }
            if (last) {
                break;
            }
            p = pNext;
        }
        return SCM_STATUS_SUCCESS;
    }

    int walkAllGroups() {
        int status = SCM_STATUS_SUCCESS;
        forEachRecord([&](ROUTINE_EXC* pRoutine, BLOCKFLOW_EXC& record) {
            BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, static_cast<uint32_t>(record.blockIndex));
            if (status == SCM_STATUS_SUCCESS && pBlock != nullptr && pBlock->firstMir != nullptr) {
                status = walkGroups(record, pBlock);
            }
        });
        return status;
    }

    // The instruction before whose group an end-of-shader move goes in a predecessor of
    // the exit.
    MIR_INST_EXC* endPosition(BASIC_BLOCK* pBlock) {
        MIR_INST_EXC* pLast = pBlock->lastMir;
        const SCM_COMPILERINFO_EXC* pCompiler = info->compilerInfo;
        const bool colourEmitLast = (info->shaderVersion >> 16) == kShaderPixel &&
                                    pCompiler->targetId != kTargetOwnOutputs && info->colorOutputMask != 0;
        // Stepping back keeps the move ahead of the final instruction in this case. A block with a
        // single instruction has nothing to step back to, so its last instruction is used.
        return colourEmitLast && pLast != pBlock->firstMir ? pLast->prevInst : pLast;
    }

    int resolveAtEnd() {
        ROUTINE_EXC* pMain = scmRoutineAt(info, 0);
        uint32_t* pExit = pMain->flowInfo != nullptr ? pMain->flowInfo->exitVector : nullptr;
        BASIC_BLOCK* pExitBlock = scmBlockAt(pMain, SCM_BLOCK_EXIT);
        DRDEFINITIONS_LIST_EXC& list = drList(info);
        for (uint32_t d = 0; pExit != nullptr && pExitBlock != nullptr && d < bits; ++d) {
            if (!scmFlowBit(pExit, d)) {
                continue;
            }
            bool whole = true;
            // The whole chain is cleared at its first set bit, so it is handled once. If
            // definitions 3 and 4 form a chain and both are set, index 3 yields one move per
            // predecessor and index 4 is skipped; if only 3 is set, the chain gets no move.
            scmForEachDRChainMember(list, d, [&](uint32_t e) {
                whole = whole && scmFlowBit(pExit, e);
                scmClearFlowBit(pExit, e);
            });
            for (uint32_t pred : pExitBlock->preds) {
                BASIC_BLOCK* pBlock = scmBlockAt(pMain, pred);
                if (!whole || pBlock == nullptr || pBlock->lastMir == nullptr) {
                    continue;
                }
                const DR_DEFINITION_EXC& record = list.records[d];
                const int status = scmResolveInsertMov_exc(info, endPosition(pBlock), record.producer, record.mirReg);
                if (status != SCM_STATUS_SUCCESS) {
                    return status;
                }
            }
        }
        return SCM_STATUS_SUCCESS;
    }

    // Order matters: visit marks are reset before the routine order is built, and the flow records
    // must exist before the blocks are summarised into them. A failure in any of these steps is
    // reported as out of memory.
    int prepare() {
        for (uint32_t r = 0; r < info->routineCount; ++r) {
            scmRoutineAt(info, r)->visitMark = 0;
        }
        int status = scmPrepareRoutineOrder(info, SCM_FLOW_REACHING);
        for (uint32_t r = 0; status == SCM_STATUS_SUCCESS && r < info->routineCount; ++r) {
            status = scmPrepareFlowRecords(info, r, words, SCM_FLOW_REACHING);
        }
        if (status != SCM_STATUS_SUCCESS || !allocate()) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        forEachRecord([&](ROUTINE_EXC* pRoutine, BLOCKFLOW_EXC& record) {
            BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, static_cast<uint32_t>(record.blockIndex));
            if (pBlock != nullptr && pBlock->firstMir != nullptr) {
                scmSummariseDRBlock(info, pBlock, record.vecB, record.vecA);
            }
        });
        return SCM_STATUS_SUCCESS;
    }

    int run() {
        int status = prepare();
        if (status == SCM_STATUS_SUCCESS) {
            status = solve();
        }
        if (status == SCM_STATUS_SUCCESS) {
            status = walkAllGroups();
        }
        if (status == SCM_STATUS_SUCCESS) {
            status = resolveAtEnd();
        }
        // Reached on failure as well, so the vectors, checks and flow records are freed whichever
        // phase stopped.
        release();
        return status;
    }
};

}  // namespace

// Adds a check for a definition unless it is in the table already; the first instruction and
// operand that needed it are the ones kept.
int scmUpdateDRCheck_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t drDef, MIR_INST_EXC* pInst, uint32_t operand,
                         uint32_t channel, uint32_t isSource, uint32_t multiple, DRDEPENDENCE_CHECK* pChecks,
                         uint32_t* pCount) {
    if (drDef == SCM_NONE) {
        return SCM_STATUS_SUCCESS;
    }
    for (uint32_t i = 0; i < *pCount; ++i) {
        if (pChecks[i].drDef == drDef) {
            return SCM_STATUS_SUCCESS;
        }
    }
    // With no room left the wait is not recorded but made at once, by a self-move ahead of the
    // instruction's group.
    if (*pCount == SCM_DR_CHECKS) {
        const DR_DEFINITION_EXC& record = drList(pInfo).records[drDef];
        return scmResolveInsertMov_exc(pInfo, pInst, record.producer, record.mirReg);
    }
    pChecks[(*pCount)++] = {drDef, pInst, isSource, 0, {0, 0}, multiple, operand, channel};
    return SCM_STATUS_SUCCESS;
}

// Returns 1 when the two checks wait on different producers. Two definitions of one producer give
// 0, since a group need not be split to wait on them.
int scmFindMultiDRByDRCheck(SCM_SHADER_INFO_EXC* pInfo, const uint32_t*, const DRDEPENDENCE_CHECK* pFirst,
                            const DRDEPENDENCE_CHECK* pSecond) {
    const DRDEFINITIONS_LIST_EXC& list = drList(pInfo);
    return pFirst->drDef != pSecond->drDef &&
                   list.records[pFirst->drDef].producer != list.records[pSecond->drDef].producer
               ? 1
               : 0;
}

int scmSplitDependencesInLir_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t*, uint32_t* pResolved,
                                 DRDEPENDENCE_CHECK* pChecks, uint32_t count) {
    // Needed before the head is looked up, which reads the first check.
    if (count == 0) {
        return SCM_STATUS_SUCCESS;
    }
    MIR_INST_EXC* pHead = groupHead(pChecks[0].inst);
    for (uint32_t i = 0; i < count; ++i) {
        pChecks[i].split = 0;
        pChecks[i].unused[0] = pChecks[i].unused[1] = 0;
    }
    markSplits(pInfo, pChecks, count, pHead);
    for (uint32_t i = 0; i < count; ++i) {
        // A marked check whose definition is already covered by a wait needs no move. This runs
        // before ranges are joined, so such channels do not extend a move either.
        if (pChecks[i].split && !scmFlowBit(pResolved, pChecks[i].drDef)) {
            pChecks[i].split = 0;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!pChecks[i].split) {
            continue;
        }
        pChecks[i].split = 0;
        MoveRange range = rangeOf(pInfo, pChecks[i]);
        // Only later checks are searched, because the earlier marked ones have had their moves
        // already.
        absorbNeighbours(pInfo, pChecks, i + 1, count, &range);
        const int status = insertSplitMove(pInfo, pHead, range);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return SCM_STATUS_SUCCESS;
}

int scmResolveInsertMov_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pPosition, MIR_INST_EXC* pProducer,
                            uint32_t reg) {
    // The move has to wait on a channel the sample writes. With mask 0xC and register 9, the
    // register starts at 8 and the lowest set bit is 2, so register 10 is used. The mask test also
    // guards __builtin_ctz, which is undefined for zero.
    if (isSample(pProducer) && (pProducer->sampleMask & 0xF) != 0) {
        reg = scmRegQuad(reg) + static_cast<uint32_t>(__builtin_ctz(pProducer->sampleMask & 0xF));
    }
    const uint32_t kind = pProducer->dst.regKind;
    MIR_INST_EXC* pMove = insertSelfMove(pInfo, pPosition, kind, reg, 1);
    if (pMove == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    return kind == kKindLirGeneral ? SCM_STATUS_SUCCESS : enterSelfMove(pInfo, pMove, pProducer);
}

void scmUpdateDRDefsResolvedFlowChange_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t lirReg, uint32_t* pResolved,
                                           MIR_INST_EXC* const* pProducers, uint32_t producerCount) {
    DRDEFINITIONS_LIST_EXC& list = drList(pInfo);
    scmForEachDRDefOfLir(list, lirReg, [&](uint32_t d) {
        // A definition that a wait already covers is left alone, and so are the producers before
        // it.
        if (!scmFlowBit(pResolved, d)) {
            return;
        }
        const DR_DEFINITION_EXC& record = list.records[d];
        scmForEachDRChainMember(list, d, [&](uint32_t e) {
            if (coveredWith(record, list.records[e])) {
                scmClearFlowBit(pResolved, e);
            }
        });
        // A predicated producer may not have executed, so waiting on its result says nothing about
        // the producers before it.
        if (scmMirIsPredicated(record.producer)) {
            return;
        }
        bool met = false;
        // Scans from the last producer back and clears only those before the one waited on. For
        // sample A, fetch B and sample C, a wait on C also clears A's first register but leaves B.
        // If the producer is not in the list, nothing more is cleared.
        for (uint32_t i = producerCount; i-- > 0;) {
            if (pProducers[i] == record.producer) {
                met = true;
            } else if (met && sameClass(pInfo, pProducers[i], record.producer)) {
                clearProducerResults(list, pProducers[i], pResolved);
            }
        }
    });
}

void scmUpdateResolvedDR_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pResolved, MIR_INST_EXC* pInst,
                             MIR_INST_EXC* const* pProducers, uint32_t producerCount) {
    SCM_DR_EVENTS events;
    scmGetDREvents(pInfo, pInst, &events);
    updateResolvedByEvents(pInfo, pResolved, pInst, events, pProducers, producerCount);
}

int scmDRResolvedAalysis_exc(SCM_SHADER_INFO_EXC* pInfo, int) {
    const int status = scmBuildDRDefsTable_exc(pInfo, 0, 0);
    const uint32_t bits = pInfo->programInfo->drDefs.count;
    // With no long-latency definitions there is nothing to wait for, and the success status is
    // returned without allocating anything.
    if (status != SCM_STATUS_SUCCESS || bits == 0) {
        return status;
    }
    Analysis analysis(pInfo, bits);
    return analysis.run();
}
