// The rules that the MIR pattern passes (multiply-add fusion, compare-select) share: the
// general class's webs rebuilt when an earlier rewrite left them stale, the one reader of
// a definition, and what an instruction standing between two others may write or read.
// The interference tests over-approximate: a write of any channel of a register's group
// of four, an indexed operand or a flow change counts, so that a rewrite that moves a read
// or a write past an instruction never computes another value.
#pragma once

#include <cstdint>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/routine_access.h"

// The general class's webs made afresh when none are built or a rewrite marked them stale
// (the compile flag SCM_COMPILE_CODE_CHANGED); `always` at a pass's start. Tables the
// pipeline shares and nothing edited since their build are taken as they stand: a build
// would make the same. Built tables are also whole when the build inserted no zero move.
// 0, or the failure of building them.
inline int scmFreshGeneralWebs(SCM_SHADER_INFO_EXC* pInfo, bool always) {
    scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_GENERAL);
    if (!always && (pInfo->compileFlags & SCM_COMPILE_CODE_CHANGED) == 0) {
        return SCM_STATUS_SUCCESS;
    }
    pInfo->compileFlags &= static_cast<uint8_t>(~SCM_COMPILE_CODE_CHANGED);
    if (scmSharedWebsCurrent(pInfo->programInfo)) {
        scmFreeRoutineFlowSpace(pInfo);
        return SCM_STATUS_SUCCESS;
    }
    scmFreeWebsDefsUsesSpace(pInfo);
    const uint32_t instructions = scmProgramInstructionCount(pInfo);
    int status = scmAllocateWebsSpace_exc(pInfo);
    if (status == SCM_STATUS_SUCCESS) {
        status = scmMakeWebs_exc(pInfo);
    }
    scmFreeRoutineFlowSpace(pInfo);
    if (status == SCM_STATUS_SUCCESS) {
        scmGeneralWebsBuilt(pInfo->programInfo);
        if (scmProgramInstructionCount(pInfo) == instructions) {
            pInfo->programInfo->generalWebs |= SCM_WEBS_WHOLE;
        }
    }
    return status < 0 ? status : SCM_STATUS_SUCCESS;
}

// A rewrite is coming: the webs are rebuilt before they are read again.
inline void scmMarkWebsStale(SCM_SHADER_INFO_EXC* pInfo) {
    pInfo->compileFlags |= SCM_COMPILE_CODE_CHANGED;
    scmWebsOutdated(pInfo);
}

// The end of a pattern pass: the general class's tables are released, or left for the
// next pass when the pipeline shares them and the pass left them current; stale for the
// pass's own rebuilds either way.
inline void scmEndPatternPass(SCM_SHADER_INFO_EXC* pInfo) {
    scmLeaveGeneralWebs(pInfo);
    pInfo->compileFlags |= SCM_COMPILE_CODE_CHANGED;
}

// A temporary of the general class: no input, output, patch or array register, whose
// readers the webs know all of.
inline bool scmIsPlainTemporary(uint32_t kind, uint32_t reg) {
    return kind == SCM_KIND_GENERAL && reg < SCM_REG_INPUT_SLOT_BASE;
}

inline bool scmMirIsIndexed(const MIR_INST_EXC* pInst) {
    if (scmMirFlag(pInst, SCM_MIRF_INDEXED) || scmMirFlag(pInst, SCM_MIRF_INDEXED_INPUT) ||
        pInst->dst.indexReg != SCM_NO_INDEX_REG) {
        return true;
    }
    for (const MIR_SRC_REG& src : pInst->src) {
        if (src.indexReg != SCM_NO_INDEX_REG) {
            return true;
        }
    }
    return false;
}

// Whether the instruction may write a channel of the register's group of four.
inline bool scmMayWriteGroup(const MIR_INST_EXC* pInst, uint32_t kind, uint32_t reg) {
    return pInst->flowKind != SCM_FLOW_NONE || scmMirIsIndexed(pInst) ||
           (pInst->dst.regKind == kind && scmRegQuad(pInst->dst.regNo) == scmRegQuad(reg));
}

// Whether it may write or read a channel of the group. A register other than a plain
// temporary may be read without being named (an emit reads the outputs): every
// instruction counts.
inline bool scmMayTouchGroup(const MIR_INST_EXC* pInst, uint32_t kind, uint32_t reg) {
    if (!scmIsPlainTemporary(kind, reg) || scmMayWriteGroup(pInst, kind, reg)) {
        return true;
    }
    for (const MIR_SRC_REG& src : pInst->src) {
        if (src.regKind == kind && scmRegQuad(src.regNo) == scmRegQuad(reg)) {
            return true;
        }
    }
    return false;
}

// The channels (bit c: channel c of the register's group of four) that an operand of an
// instruction repeated count + 1 times covers: one channel when it is scalar, else its
// register advanced by each repetition.
inline uint32_t scmChannelsOf(uint32_t reg, uint32_t count, bool scalar) {
    uint32_t mask = 0;
    for (uint32_t i = 0; i <= (scalar ? 0 : count); ++i) {
        mask |= 1u << scmRegChannel(scmRegChannelOf(reg, i));
    }
    return mask;
}

// An operation that writes its destination advanced by each repetition and reads its
// sources so, and nothing else: the arithmetic below the memory and sample operations,
// no branch, no flow change, no index, no condition flags set.
inline bool scmIsChannelExact(const MIR_INST_EXC* pInst) {
    const uint32_t word = pInst->opcodeWord;
    return (word & 0xFFFF) < 0x0E00 && (word & EU_ATTR_BRANCH) == 0 && (word & EU_ATTR_SAMPLE) == 0 &&
           pInst->flowKind == SCM_FLOW_NONE && !scmMirIsIndexed(pInst) && !scmMirFlag(pInst, SCM_MIRF_SETS_CC) &&
           !scmMirFlag(pInst, SCM_MIRF_SECOND_RESULT);
}

// The channels of the register's group that the instruction may write: exactly for a
// channel-exact operation, the whole group (any group on a flow change or an index) for
// the others.
inline uint32_t scmChannelsWritten(const MIR_INST_EXC* pInst, uint32_t kind, uint32_t reg) {
    if (!scmIsChannelExact(pInst)) {
        return scmMayWriteGroup(pInst, kind, reg) ? 0xF : 0;
    }
    const bool group = pInst->dst.regKind == kind && scmRegQuad(pInst->dst.regNo) == scmRegQuad(reg);
    return group ? scmChannelsOf(pInst->dst.regNo, pInst->repeatNo, false) : 0;
}

// The channels of the group that it may read: exactly through the sources a channel-exact
// operation reads; the whole group when another operation names it, and for a register
// other than a plain temporary, which an operation may read without naming it.
inline uint32_t scmChannelsRead(const MIR_INST_EXC* pInst, uint32_t kind, uint32_t reg) {
    const bool exact = scmIsChannelExact(pInst);
    if (!exact && !scmIsPlainTemporary(kind, reg)) {
        return 0xF;
    }
    uint32_t mask = 0;
    for (uint32_t s = 0; s < 3; ++s) {
        const MIR_SRC_REG& src = pInst->src[s];
        const bool named = src.regKind == kind && scmRegQuad(src.regNo) == scmRegQuad(reg);
        if (!named || (exact && !scmMirReadsSource(pInst, s))) {
            continue;
        }
        mask |= exact ? scmChannelsOf(src.regNo, pInst->repeatNo, (src.chanSel & SCM_SRC_NO_REPLICATION) != 0) : 0xF;
    }
    return mask;
}

// Calls test(instruction) for the instructions strictly between first and last (first
// standing before last in one list): whether any of them answers true.
template <typename F>
bool scmAnyBetween(const MIR_INST_EXC* pFirst, const MIR_INST_EXC* pLast, F test) {
    for (const MIR_INST_EXC* p = pFirst->nextInst; p != nullptr && p != pLast; p = p->nextInst) {
        if (test(p)) {
            return true;
        }
    }
    return false;
}

// Whether b stands after a in a's block.
inline bool scmStandsAfterInBlock(const MIR_INST_EXC* pA, const MIR_INST_EXC* pB) {
    if (pA->blockNo != pB->blockNo || pA->routineNo != pB->routineNo) {
        return false;
    }
    for (const MIR_INST_EXC* p = pA->nextInst; p != nullptr && p->blockNo == pA->blockNo; p = p->nextInst) {
        if (p == pB) {
            return true;
        }
    }
    return false;
}

// The number of uses of the instruction's own definition of the register, and the last
// of them; SCM_NONE definitions give 0.
inline uint32_t scmUsesOfOwnDefinition(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t reg,
                                       USAGE_EXC** ppUse) {
    const uint32_t def = scmFindDefForInst_exc(pInfo, reg, pInst, 1);
    DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    USES_LIST_EXC* pUses = pInfo->programInfo->activeUses;
    if (def >= pDefs->count) {
        return 0;
    }
    uint32_t count = 0;
    for (uint32_t u = pDefs->definitions[def].firstUse; u < pUses->count; u = pUses->usages[u].nextUseOfDef) {
        ++count;
        *ppUse = &pUses->usages[u];
    }
    return count;
}

// The one instruction that reads the instruction's own definition of the register (and
// the source at which it does), or null when none or more than one use.
inline USAGE_EXC* scmOnlyUseOf(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t reg) {
    USAGE_EXC* pUse = nullptr;
    return scmUsesOfOwnDefinition(pInfo, pInst, reg, &pUse) == 1 && scmIsRealMir(pUse->useInst) ? pUse : nullptr;
}

// The definition that the instruction reads of the register: the first of its web, or
// SCM_NONE.
inline DEFINITION_EXC* scmWebFirstDefinitionAt(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst) {
    const uint32_t web = scmFindMirRegNoWeb_exc(pInfo, reg, pInst, 1);
    const SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (web >= pProgram->activeWebs->count) {
        return nullptr;
    }
    const uint32_t def = pProgram->activeWebs->webs[web].firstDef;
    return def < pProgram->activeDefs->count ? &pProgram->activeDefs->definitions[def] : nullptr;
}

// Whether the register's web at the instruction holds one definition alone.
inline bool scmWebHasOneDefinition(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst) {
    const DEFINITION_EXC* pDef = scmWebFirstDefinitionAt(pInfo, reg, pInst);
    return pDef != nullptr && pDef->nextDefInWeb >= pInfo->programInfo->activeDefs->count;
}

inline bool scmNoRepeat(const MIR_SRC_REG& src) { return (src.chanSel & SCM_SRC_NO_REPLICATION) != 0; }

// The register a source reads in repetition i.
inline uint32_t scmReadAt(const MIR_SRC_REG& src, uint32_t i) {
    return scmNoRepeat(src) ? src.regNo : scmRegChannelOf(src.regNo, i);
}

// Whether an instruction writing dst advanced by each of its count + 1 repetitions reads,
// through src, in one repetition a channel that an earlier repetition wrote. The
// repetitions run one after the other: a source moved into a rewritten instruction must
// not meet such a write, or a later repetition reads the new value in place of the old.
inline bool scmReadsEarlierRepetition(const MIR_DST_REG& dst, uint32_t count, const MIR_SRC_REG& src) {
    if (src.regKind != dst.regKind || scmRegQuad(src.regNo) != scmRegQuad(dst.regNo)) {
        return false;
    }
    for (uint32_t k = 1; k <= count; ++k) {
        for (uint32_t i = 0; i < k; ++i) {
            if (scmRegChannelOf(dst.regNo, i) == scmReadAt(src, k)) {
                return true;
            }
        }
    }
    return false;
}

inline bool scmSameOperand(const MIR_SRC_REG& a, const MIR_SRC_REG& b) {
    return a.regKind == b.regKind && a.regNo == b.regNo;
}

inline bool scmBindsNeighbours(const MIR_INST_EXC* pInst) {
    return scmMirFlag(pInst, SCM_MIRF_BUNDLE) || scmMirContinuesBundle(pInst);
}

// An instruction the patterns may take part in: unpredicated, not indexed, bound to no
// neighbour, no flow change.
inline bool scmIsPatternCandidate(const MIR_INST_EXC* pInst) {
    return !scmMirIsPredicated(pInst) && !scmMirIsIndexed(pInst) && !scmBindsNeighbours(pInst) &&
           pInst->flowKind == SCM_FLOW_NONE;
}

// A result that is the plain value it computes: no saturation, no shift.
inline bool scmPlainResult(const MIR_INST_EXC* pInst) { return pInst->dst.modifier == 0 && pInst->dst.shift == 0; }

// Whether an instruction between the two may write the group of a register operand.
inline bool scmOperandWrittenBetween(const MIR_INST_EXC* pFrom, const MIR_INST_EXC* pTo, const MIR_SRC_REG& src) {
    if (src.regKind == SCM_KIND_IMMEDIATE) {
        return scmAnyBetween(pFrom, pTo, [](const MIR_INST_EXC* p) { return p->flowKind != SCM_FLOW_NONE; });
    }
    return scmAnyBetween(pFrom, pTo,
                         [&](const MIR_INST_EXC* p) { return scmMayWriteGroup(p, src.regKind, src.regNo); });
}

// Whether a copy of the indexed constant load, run at `pAt` later in the load's block,
// loads the word the load did: its index is an immediate or nothing between writes it.
// The constants themselves do not change while the shader runs.
inline bool scmLoadIndexKeptUntil(const MIR_INST_EXC* pLoad, const MIR_INST_EXC* pAt) {
    const MIR_SRC_REG& index = pLoad->src[0];
    return index.regKind == SCM_KIND_IMMEDIATE || !scmOperandWrittenBetween(pLoad, pAt, index);
}

// A copy of the producer inserted right before the reader (bound to no neighbour) and
// bound to it as the pair that hands it a word through the condition-code register,
// under the reader's predicates. Null when it cannot be inserted.
inline MIR_INST_EXC* scmBindProducerCopy(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pProducer,
                                         MIR_INST_EXC* pReader) {
    MIR_INST_EXC* pCopy = pReader;
    if (scmInsertMirInstAutoUpdate_exc(&pCopy, pInfo, nullptr, 1) != SCM_STATUS_SUCCESS) {
        return nullptr;
    }
    scmMarkWebsStale(pInfo);
    scmCopyMirInst_exc(pProducer, pCopy);
    for (uint32_t slot = 0; slot < 4; ++slot) {
        pCopy->pred[slot] = pReader->pred[slot];
    }
    scmSetMirFlag(pCopy, SCM_MIRF_NO_BLOCK_PRED, scmMirFlag(pReader, SCM_MIRF_NO_BLOCK_PRED));
    scmSetMirFlag(pCopy, SCM_MIRF_BUNDLE, true);
    scmSetMirFlag(pCopy, SCM_MIRF_PAIR, true);
    pCopy->partner = pReader;
    return pCopy;
}

// The definition of a register that the instruction reads when it is the only one of its
// web, made by an instruction standing before the reader in its block that the patterns
// may take (`candidate`: by default a plain one); null otherwise.
inline MIR_INST_EXC* scmSoleDefinitionInBlock(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pReader,
                                              bool (*candidate)(const MIR_INST_EXC*) = scmIsPatternCandidate) {
    if (!scmWebHasOneDefinition(pInfo, reg, pReader)) {
        return nullptr;
    }
    MIR_INST_EXC* pDef = scmWebFirstDefinitionAt(pInfo, reg, pReader)->defInst;
    return scmIsRealMir(pDef) && candidate(pDef) && scmStandsAfterInBlock(pDef, pReader) ? pDef : nullptr;
}

// Whether the instruction reads an operand of the kind through a source it reads.
inline bool scmReadsKind(const MIR_INST_EXC* pInst, uint32_t kind) {
    for (uint32_t s = 0; s < 3; ++s) {
        if (scmMirReadsSource(pInst, s) && pInst->src[s].regKind == kind) {
            return true;
        }
    }
    return false;
}

// The instruction bound before the reader as a pair that hands it its result through the
// condition-code register (kind 11): what the reader's CC operands read. Null when there
// is none.
inline MIR_INST_EXC* scmCCProducerOf(const MIR_INST_EXC* pReader) {
    MIR_INST_EXC* pProducer = pReader->prevInst;
    const bool bound = pProducer != nullptr && scmMirFlag(pProducer, SCM_MIRF_BUNDLE) &&
                       scmMirFlag(pProducer, SCM_MIRF_PAIR) && pProducer->partner == pReader;
    return bound && pProducer->dst.regKind == SCM_KIND_BYPASS && pProducer->blockNo == pReader->blockNo ? pProducer
                                                                                                       : nullptr;
}

// A pattern candidate but for a condition-code producer bound before it, through which
// it reads its CC operands: unpredicated, not indexed, bound to no next instruction, no
// flow change; CC operands exactly when such a producer stands before it, no other
// forwarded operand.
inline bool scmIsCandidateReadingCC(const MIR_INST_EXC* pInst) {
    if (scmMirIsPredicated(pInst) || scmMirIsIndexed(pInst) || scmMirFlag(pInst, SCM_MIRF_BUNDLE) ||
        pInst->flowKind != SCM_FLOW_NONE || scmReadsKind(pInst, SCM_KIND_SFWD)) {
        return false;
    }
    const bool readsCC = scmReadsKind(pInst, SCM_KIND_BYPASS);
    return scmMirContinuesBundle(pInst) ? readsCC && scmCCProducerOf(pInst) != nullptr : !readsCC;
}

// Whether the producer bound before `pFrom` may move down to stand directly before `pTo`
// (later in the block) with the value it hands on: it sets no flags and changes no flow,
// and the instructions after `pFrom` it passes are register arithmetic (no memory, no
// flags, no flow) that writes nothing it reads.
inline bool scmProducerMovesTo(const MIR_INST_EXC* pProducer, const MIR_INST_EXC* pFrom, const MIR_INST_EXC* pTo) {
    if (scmMirIsPredicated(pProducer) || scmMirIsIndexed(pProducer) || pProducer->flowKind != SCM_FLOW_NONE ||
        scmMirContinuesBundle(pProducer) || scmMirFlag(pProducer, SCM_MIRF_SETS_CC) ||
        scmMirFlag(pProducer, SCM_MIRF_SECOND_RESULT) ||
        scmAnyBetween(pFrom, pTo, [](const MIR_INST_EXC* p) { return !scmIsChannelExact(p); })) {
        return false;
    }
    for (uint32_t s = 0; s < 3; ++s) {
        if (scmMirReadsSource(pProducer, s) && scmOperandWrittenBetween(pFrom, pTo, pProducer->src[s])) {
            return false;
        }
    }
    return true;
}

// The producer, whose reader went, moved to stand directly before its new reader and
// bound to it. It moves alone: its bundle mark is cleared for the move.
inline void scmRebindProducer(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, MIR_INST_EXC* pProducer,
                              MIR_INST_EXC* pReader) {
    scmSetMirFlag(pProducer, SCM_MIRF_BUNDLE, false);
    if (pReader->prevInst != pProducer) {
        scmMoveMirInstAutoUpdate_exc(pInfo, routine, pProducer, pReader, 1);
    }
    scmSetMirFlag(pProducer, SCM_MIRF_BUNDLE, true);
    pProducer->partner = pReader;
}

// The constants a compare bound to its select may take as an immediate operand: 0, 1,
// ±0.25, ±0.5, ±1.0, ±2.0, ±4.0, -0.0 and the integer -1.
inline bool scmIsSpecialConstant(uint32_t bits) {
    constexpr uint32_t kSpecial[] = {0,          1,          0x3E800000, 0x3F000000, 0x3F800000,
                                     0x40000000, 0x40800000, 0x80000000, 0xBE800000, 0xBF000000,
                                     0xBF800000, 0xC0000000, 0xC0800000, 0xFFFFFFFF};
    for (uint32_t special : kSpecial) {
        if (bits == special) {
            return true;
        }
    }
    return false;
}

// Whether the instruction reads general registers and immediates alone. A constant
// source reaches an instruction later through a load forwarded to it, which does not
// cover the repetitions of an instruction that itself forwards its result.
inline bool scmReadsRegistersOrImmediates(const MIR_INST_EXC* pInst) {
    for (uint32_t s = 0; s < 3; ++s) {
        const uint32_t kind = pInst->src[s].regKind;
        if (scmMirReadsSource(pInst, s) && kind != SCM_KIND_GENERAL && kind != SCM_KIND_IMMEDIATE) {
            return false;
        }
    }
    return true;
}

// The producer hands its result to the next instruction, its reader, through the
// forwarding register: bound to it as a pair.
inline void scmForwardToNext(MIR_INST_EXC* pProducer, MIR_INST_EXC* pReader) {
    pProducer->dst.regKind = SCM_KIND_SFWD;
    pProducer->dst.regNo = 0;
    pProducer->dst.modifier = 0;
    pProducer->dst.shift = 0;
    scmSetMirFlag(pProducer, SCM_MIRF_BUNDLE, true);
    scmSetMirFlag(pProducer, SCM_MIRF_PAIR, true);
    pProducer->partner = pReader;
}

inline MIR_INST_EXC* scmAfterInBlock(const BASIC_BLOCK* pBlock, const MIR_INST_EXC* pInst) {
    return pInst == pBlock->lastMir ? nullptr : pInst->nextInst;
}

// A predicate of the compares that lowering writes, which only the instructions naming
// it read (not a hardware, routine or loop predicate).
inline bool scmIsComparePredicate(uint32_t reg) { return reg >= SCM_PRED_IFCONV_BASE && reg < SCM_PRED_RELOAD_FIRST; }

// The predicate class's webs selected: built afresh unless this caller built them and no
// rewrite dropped them since (`*pBuilt`), as an earlier pass may have left stale ones. 0,
// or the failure of building them.
inline int scmPredicateWebs(SCM_SHADER_INFO_EXC* pInfo, bool* pBuilt) {
    scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_PREDICATE);
    if (*pBuilt && pInfo->programInfo->activeDefs->count != 0) {
        return SCM_STATUS_SUCCESS;
    }
    *pBuilt = true;
    scmFreeWebsDefsUsesSpace(pInfo);
    int status = scmAllocateWebsSpace_exc(pInfo);
    if (status == SCM_STATUS_SUCCESS) {
        status = scmMakeWebs_exc(pInfo);
    }
    scmFreeRoutineFlowSpace(pInfo);
    return status < 0 ? status : SCM_STATUS_SUCCESS;
}

inline void scmDropPredicateWebs(SCM_SHADER_INFO_EXC* pInfo) {
    scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_PREDICATE);
    scmFreeWebsDefsUsesSpace(pInfo);
    scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_GENERAL);
}

// Whether the reader reads the compare's definition alone and is its only reader, in the
// active class.
inline bool scmConditionReadAlone(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pCompare, MIR_INST_EXC* pReader) {
    const USAGE_EXC* pUse = scmOnlyUseOf(pInfo, pCompare, pCompare->dst.regNo);
    return pUse != nullptr && pUse->useInst == pReader &&
           scmSoleDefinitionInBlock(pInfo, pCompare->dst.regNo, pReader) == pCompare;
}

// The blocks' walk of a pattern pass (the general class's webs built first, or taken from
// the pass before, and released or left at its end): visit(routine, block, instruction)
// returns the instruction to visit next (null at the block's end); stale webs are rebuilt
// before each visit. A walk that ends for want of an instruction from the pool fails.
template <typename Visit>
int scmWalkPatternBlocks(SCM_SHADER_INFO_EXC* pInfo, Visit visit) {
    int status = scmFreshGeneralWebs(pInfo, true);
    for (uint32_t r = 0; status == SCM_STATUS_SUCCESS && r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; status == SCM_STATUS_SUCCESS && scmIsBlock(pRoutine, b); ++b) {
            BASIC_BLOCK* pBlock = &pRoutine->blocks[b];
            MIR_INST_EXC* pInst = pBlock->removed ? nullptr : pBlock->firstMir;
            while (pInst != nullptr && status == SCM_STATUS_SUCCESS) {
                status = scmFreshGeneralWebs(pInfo, false);
                pInst = status == SCM_STATUS_SUCCESS ? visit(r, pBlock, pInst) : nullptr;
                if (pInfo->programInfo->mirPoolExhausted) {
                    status = SCM_STATUS_OUT_OF_MEMORY;
                }
            }
        }
    }
    scmEndPatternPass(pInfo);
    return status;
}

// The walk of a pattern pass whose rewrites can only start at an instruction that
// starts(block, instruction) accepts, told without the tables. With none in the blocks the
// tables are not built: the pass ends as its walk would have ended without a rewrite (the
// general class selected, tables current for the pipeline passed on, others released).
template <typename Starts, typename Visit>
int scmWalkPatternBlocks(SCM_SHADER_INFO_EXC* pInfo, Starts starts, Visit visit) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
            const BASIC_BLOCK* pBlock = &pRoutine->blocks[b];
            for (const MIR_INST_EXC* pInst = pBlock->removed ? nullptr : pBlock->firstMir; pInst != nullptr;
                 pInst = scmAfterInBlock(pBlock, pInst)) {
                if (starts(pBlock, pInst)) {
                    return scmWalkPatternBlocks(pInfo, visit);
                }
            }
        }
    }
    scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_GENERAL);
    if (scmSharedWebsCurrent(pInfo->programInfo)) {
        scmFreeRoutineFlowSpace(pInfo);
    }
    scmEndPatternPass(pInfo);
    return SCM_STATUS_SUCCESS;
}
