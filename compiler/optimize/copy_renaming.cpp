#include "compiler/optimize/copy_renaming.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <unordered_set>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/indexed_operands.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/mir_pattern_rules.h"

namespace {

constexpr uint32_t kRunLimit = 4;

DEFINITION_EXC& definition(SCM_SHADER_INFO_EXC* pInfo, uint32_t d) {
    return pInfo->programInfo->activeDefs->definitions[d];
}
USAGE_EXC& usageOf(SCM_SHADER_INFO_EXC* pInfo, uint32_t u) { return pInfo->programInfo->activeUses->usages[u]; }

bool singleDefinition(SCM_SHADER_INFO_EXC* pInfo, uint32_t def) {
    const SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const uint32_t web = pProgram->activeDefs->definitions[def].defWeb;
    return web < pProgram->activeWebs->count && pProgram->activeWebs->webs[web].firstDef == def &&
           pProgram->activeDefs->definitions[def].nextDefInWeb >= pProgram->activeDefs->count;
}

bool predicated(const MIR_INST_EXC* pInst) {
    for (uint32_t p = 0; p < 3; ++p) {
        if (pInst->pred[p].present) {
            return true;
        }
    }
    return !scmIsUnpredicatedWrite(pInst);
}

uint32_t memoryMask(const MIR_INST_EXC* pInst) { return scmMirFlagField(pInst, SCM_MIRF_MEMORY_MASK, 4); }

bool isSample(const MIR_INST_EXC* pInst) {
    return scmIsSampleFamily(scmMirOpcode(pInst)) && pInst->opcodeWord != EU_SAMP_EX;
}

// Samples and masked loads that write more than channel x.
bool wideLoad(const MIR_INST_EXC* pInst) {
    if (isSample(pInst)) {
        return (pInst->sampleMask & 0xF) != 1;
    }
    return scmIsMaskedMemoryLoad(scmMirOpcode(pInst)) && memoryMask(pInst) != 1;
}

// The definition writes exactly its register: renaming its destination renames the value.
bool writesOnlyItsRegister(const MIR_INST_EXC* pDef, uint32_t reg) {
    return pDef->dst.regKind == SCM_KIND_GENERAL && pDef->dst.regNo == reg &&
           pDef->dst.indexReg == SCM_NO_INDEX_REG && scmMirWrittenChannels(pDef) == 1;
}

bool follows(const MIR_INST_EXC* pEarlier, const MIR_INST_EXC* pLater) {
    for (const MIR_INST_EXC* p = pEarlier->nextInst; p != nullptr && p->blockNo == pEarlier->blockNo; p = p->nextInst) {
        if (p == pLater) {
            return true;
        }
    }
    return false;
}

// The repetition of the reader that reads the register through the usage, or SCM_NONE
// when the usage does not name it: an unreplicated reader names the register itself, a
// replicated one names the channel it starts from.
uint32_t repetitionOf(const MIR_INST_EXC* pReader, const USAGE_EXC& use, uint32_t reg) {
    if (use.useSrcIndex > 2) {
        return SCM_NONE;
    }
    const MIR_SRC_REG& src = pReader->src[use.useSrcIndex];
    if (src.regKind != SCM_KIND_GENERAL || src.indexReg != SCM_NO_INDEX_REG ||
        scmRegQuad(src.regNo) + use.useLane != reg) {
        return SCM_NONE;
    }
    const uint32_t repetition = (use.useLane - scmRegChannel(src.regNo)) & 3;
    return repetition == 0 || (pReader->repeatNo != 0 && !(src.chanSel & SCM_SRC_NO_REPLICATION)) ? repetition
                                                                                                   : SCM_NONE;
}

// Every read of the web lies after its definition in the definition's block and names a
// register renaming follows; a replicated reader must read the web in the repetition of
// the position.
bool readsStayInBlock(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, const MIR_INST_EXC* pDef, uint32_t reg,
                      uint32_t position) {
    uint32_t d = SCM_NONE;
    uint32_t u = SCM_NONE;
    while (scmGetNextUsageInWeb_exc(pInfo, web, &d, &u)) {
        const USAGE_EXC& use = usageOf(pInfo, u);
        MIR_INST_EXC* pReader = use.useInst;
        if (!scmIsRealMir(pReader) || pReader->blockNo != pDef->blockNo || pReader->routineNo != pDef->routineNo ||
            !follows(pDef, pReader)) {
            return false;
        }
        const uint32_t repetition = repetitionOf(pReader, use, reg);
        if (repetition == SCM_NONE || (pReader->repeatNo != 0 && repetition != position)) {
            return false;
        }
    }
    return true;
}

uint32_t distinctUses(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, std::array<MIR_INST_EXC*, 2>* pReaders) {
    const USES_LIST_EXC* pUses = pInfo->programInfo->activeUses;
    uint32_t count = 0;
    for (uint32_t u = pInfo->programInfo->activeWebs->webs[web].firstDistinctUse; u < pUses->count;
         u = pUses->usages[u].nextDistinctUse) {
        if (count < pReaders->size()) {
            (*pReaders)[count] = pUses->usages[u].useInst;
        }
        ++count;
    }
    return count;
}

// Two readers of one value keep it when they could themselves be replicated together.
int twoReaders(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, uint32_t position, MIR_INST_EXC** slots) {
    std::array<MIR_INST_EXC*, 2> readers{};
    if (distinctUses(pInfo, web, &readers) != 2) {
        return 0;
    }
    for (MIR_INST_EXC* pReader : readers) {
        if (pReader->repeatNo != 0) {
            slots[position] = pReader;
        }
    }
    if (readers[0]->opcodeWord != readers[1]->opcodeWord) {
        return 1;
    }
    const uint32_t a = readers[0]->dst.regNo;
    const uint32_t b = readers[1]->dst.regNo;
    const uint32_t apart = a > b ? a - b : b - a;
    const bool adjacent = readers[0]->nextInst == readers[1] || readers[1]->nextInst == readers[0];
    return (apart == 1 && adjacent) || apart == 2 || apart == 3 ? 0 : 1;
}

// A replicated reader of the run's values follows their renaming only when it reads them
// all through one source that names the first and steps through the others in order, and
// repeats over exactly the run: its other repetitions would read other registers after.
bool readerFollows(const MIR_INST_EXC* pReader, const std::array<uint32_t, kRunLimit>& regs, uint32_t count) {
    if (scmMirChannelCount(pReader) != count + 1) {
        return false;
    }
    for (const MIR_SRC_REG& src : pReader->src) {
        if (src.regKind != SCM_KIND_GENERAL) {
            continue;
        }
        const uint32_t lanes = (src.chanSel & SCM_SRC_NO_REPLICATION) ? 1 : count + 1;
        for (uint32_t c = 0; c < lanes; ++c) {
            for (uint32_t j = 0; j <= count; ++j) {
                if (scmRegChannelOf(src.regNo, c) == regs[j] && (c != j || src.regNo != regs[0])) {
                    return false;
                }
            }
        }
    }
    return true;
}

bool readersAgree(MIR_INST_EXC* const* slots, const std::array<uint32_t, kRunLimit>& regs, uint32_t count) {
    for (uint32_t j = 0; j <= count; ++j) {
        if (slots[j] != slots[0]) {
            return false;
        }
    }
    return slots[0] == nullptr || readerFollows(slots[0], regs, count);
}

bool inPlace(const MIR_INST_EXC* const* run, uint32_t count, uint32_t s) {
    const uint32_t first = run[0]->src[s].regNo;
    for (uint32_t j = 1; j <= count; ++j) {
        const uint32_t reg = run[j]->src[s].regNo;
        if (reg != first && reg != first + j) {
            return false;
        }
    }
    return true;
}

bool distinctRegisters(const MIR_INST_EXC* const* run, uint32_t count, uint32_t s) {
    for (uint32_t i = 0; i <= count; ++i) {
        for (uint32_t j = i + 1; j <= count; ++j) {
            if (run[i]->src[s].regNo == run[j]->src[s].regNo) {
                return false;
            }
        }
    }
    return true;
}

// The webs of source s of the run's instructions, each a private temporary; false when
// one is not.
bool runWebs(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* const* run, uint32_t count, uint32_t s,
             std::array<uint32_t, kRunLimit>* pWebs) {
    std::array<MIR_INST_EXC*, kRunLimit> slots{};
    std::array<uint32_t, kRunLimit> regs{};
    for (uint32_t j = 0; j <= count; ++j) {
        const MIR_SRC_REG& src = run[j]->src[s];
        uint32_t d = SCM_NONE;
        uint32_t u = SCM_NONE;
        if (src.regKind != SCM_KIND_GENERAL || !scmIsPlainTemporary(src.regKind, src.regNo) ||
            !scmFindFirstDefForUsage_exc(pInfo, src.regNo, run[j], &d, &u) ||
            !scmUsedAsTmp_exc(pInfo, d, u, j, slots.data())) {
            return false;
        }
        (*pWebs)[j] = definition(pInfo, d).defWeb;
        regs[j] = src.regNo;
    }
    return readersAgree(slots.data(), regs, count);
}

MIR_INST_EXC* copyAfter(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pDef, uint32_t to, uint32_t from) {
    MIR_INST_EXC* pCopy = scmGetMirInstFromFree_exc(pInfo);
    if (pCopy == nullptr) {
        return nullptr;
    }
    pCopy->opcodeWord = EU_FMOV;
    pCopy->dst.regKind = SCM_KIND_GENERAL;
    pCopy->dst.regNo = to;
    pCopy->dst.indexReg = SCM_NO_INDEX_REG;
    pCopy->condCode = 7;
    MIR_SRC_REG& src = pCopy->src[0];
    src.regKind = SCM_KIND_GENERAL;
    src.regNo = from;
    src.indexReg = SCM_NO_INDEX_REG;
    for (uint32_t c = 0; c < 4; ++c) {
        src.swizzle[c] = c;
    }
    if (scmIsCheckClass(pDef)) {
        src.chanSel |= SCM_SRC_CHECK;
    }
    MIR_INST_EXC* pPosition = pDef;
    return scmInsertMirInstAutoUpdate_exc(&pPosition, pInfo, pCopy, 0) == SCM_STATUS_SUCCESS ? pCopy : nullptr;
}


// ---- texture-coordinate rotation ----------------------------------------------------------

constexpr uint32_t kShaderRegisterEnd = 4096;
constexpr uint32_t kTemporaryEnd = 20480;

bool shaderRegister(uint32_t reg) { return reg < kShaderRegisterEnd; }
bool compilerTemporary(uint32_t reg) { return reg >= kShaderRegisterEnd && reg < kTemporaryEnd; }

// An FMOV of one general register into another, unpredicated, unreplicated, without
// modifiers or indexing.
bool plainCopy(const MIR_INST_EXC* pInst) {
    const MIR_SRC_REG& src = pInst->src[0];
    return pInst->opcodeWord == EU_FMOV && !predicated(pInst) && pInst->repeatNo == 0 &&
           pInst->dst.regKind == SCM_KIND_GENERAL && src.regKind == SCM_KIND_GENERAL && src.modifier == 0 &&
           pInst->dst.modifier == 0 && pInst->dst.shift == 0 && pInst->dst.indexReg == SCM_NO_INDEX_REG &&
           src.indexReg == SCM_NO_INDEX_REG && !scmMirFlag(pInst, SCM_MIRF_BUNDLE);
}

uint32_t definitionsOfRegister(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg) {
    uint32_t count = 0;
    scmForEachDefOfReg(pInfo->programInfo->activeDefs, reg, [&](uint32_t) { ++count; });
    return count;
}

// The definition is the only one of its register in its web. A vector read groups the
// definitions of its channels into one web; writes of the register in other webs reach
// none of the copy's readers, and the walk before the copy deals with those between.
bool onlyWriterInWeb(SCM_SHADER_INFO_EXC* pInfo, uint32_t def) {
    const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    const uint32_t reg = pDefs->definitions[def].defReg;
    const uint32_t web = pDefs->definitions[def].defWeb;
    uint32_t count = 0;
    for (uint32_t x = pInfo->programInfo->activeWebs->webs[web].firstDef; x < pDefs->count;
         x = pDefs->definitions[x].nextDefInWeb) {
        count += pDefs->definitions[x].defReg == reg ? 1 : 0;
    }
    return count == 1;
}

bool readsRegister(const MIR_INST_EXC* pInst, uint32_t reg) {
    bool reads = false;
    scmForEachGeneralRead(pInst, [&](uint32_t r) { reads = reads || r == reg; });
    for (const MIR_SRC_REG& src : pInst->src) {
        reads = reads || (src.regKind != SCM_KIND_GENERAL && src.regKind != SCM_KIND_IMMEDIATE &&
                          src.indexReg != SCM_NO_INDEX_REG);
    }
    return reads || pInst->dst.indexReg != SCM_NO_INDEX_REG;
}

// Loads and samples whose results arrive late: their copies stay.
bool lateProducer(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmMirOpcode(pInst);
    return (opcode >= 0x0F00 && opcode <= 0x0FEF) || (opcode >= 0x0FF1 && opcode <= 0x1107);
}

// A definition the rotation may rename: one register written by an unpredicated,
// unreplicated instruction before the copy in its block.
bool renamableProducer(const MIR_INST_EXC* pDef, uint32_t reg, const MIR_INST_EXC* pCopy) {
    return scmIsRealMir(pDef) && !lateProducer(pDef) && pDef->repeatNo == 0 && !predicated(pDef) &&
           writesOnlyItsRegister(pDef, reg) && !scmMirFlag(pDef, SCM_MIRF_BUNDLE) && follows(pDef, pCopy);
}

// Register arithmetic that neither reads nor hands on a value forwarded inside a combine
// group: moving it, or an instruction past it, keeps what every operand names.
bool readsForwarded(const MIR_INST_EXC* pInst) {
    for (const MIR_SRC_REG& src : pInst->src) {
        if (scmIsForwardedKind(src.regKind)) {
            return true;
        }
    }
    return false;
}

bool movableArithmetic(const MIR_INST_EXC* pInst) {
    return scmIsChannelExact(pInst) && !scmBindsNeighbours(pInst) && !readsForwarded(pInst) &&
           !scmIsForwardedKind(pInst->dst.regKind);
}

// The producer may move to stand directly after the reader (later in its block) and
// compute the same value for the same readers: it and everything it passes (the reader
// included) are register arithmetic, nothing it passes writes what it reads or reads or
// writes the channel it writes, and the instruction after the reader takes no forwarded
// value from it.
bool producerMovesBelow(const MIR_INST_EXC* pProducer, const MIR_INST_EXC* pReader) {
    const MIR_INST_EXC* pAfter = pReader->nextInst;
    const uint32_t reg = pProducer->dst.regNo;
    const uint32_t channel = 1u << scmRegChannel(reg);
    return pAfter != nullptr && movableArithmetic(pProducer) && !readsForwarded(pAfter) &&
           scmProducerMovesTo(pProducer, pProducer, pAfter) &&
           !scmAnyBetween(pProducer, pAfter, [&](const MIR_INST_EXC* p) {
               return !movableArithmetic(p) || ((scmChannelsRead(p, SCM_KIND_GENERAL, reg) |
                                                 scmChannelsWritten(p, SCM_KIND_GENERAL, reg)) &
                                                channel) != 0;
           });
}

// A write of the copy's destination that no one reads before the copy writes it again:
// channel-exact arithmetic writing that one channel has no other effect and may go.
bool deadWrite(const MIR_INST_EXC* pInst, uint32_t reg) {
    return movableArithmetic(pInst) && pInst->repeatNo == 0 && writesOnlyItsRegister(pInst, reg);
}

// Every read of the old register by the web's usages names the new one.
void renameReads(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, uint32_t from, uint32_t to) {
    uint32_t d = SCM_NONE;
    uint32_t u = SCM_NONE;
    while (scmGetNextUsageInWeb_exc(pInfo, web, &d, &u)) {
        MIR_INST_EXC* pReader = usageOf(pInfo, u).useInst;
        for (MIR_SRC_REG& src : pReader->src) {
            if (src.regKind == SCM_KIND_GENERAL && src.regNo == from) {
                src.regNo = to;
            }
        }
    }
}

bool hasReplicatedReader(SCM_SHADER_INFO_EXC* pInfo, uint32_t web) {
    uint32_t d = SCM_NONE;
    uint32_t u = SCM_NONE;
    bool replicated = false;
    while (scmGetNextUsageInWeb_exc(pInfo, web, &d, &u)) {
        const MIR_INST_EXC* pReader = usageOf(pInfo, u).useInst;
        replicated = replicated || (scmIsRealMir(pReader) && pReader->repeatNo != 0);
    }
    return replicated;
}

// A copy of a register onto itself changes nothing and goes.
bool selfCopy(const MIR_INST_EXC* pInst) {
    const MIR_SRC_REG& src = pInst->src[0];
    const MIR_DST_REG& dst = pInst->dst;
    const bool fmov = pInst->opcodeWord == EU_FMOV && dst.regKind == SCM_KIND_GENERAL;
    const bool mov = pInst->opcodeWord == EU_MOV && dst.regKind != SCM_KIND_LINK &&
                     (dst.modifier == 0 || dst.modifier == 2 || dst.modifier == 16);
    return (fmov ? dst.modifier == 0 : mov) && src.modifier == 0 && dst.shift == 0 && src.regKind == dst.regKind &&
           src.regNo == dst.regNo && pInst->repeatNo == 0 && (src.chanSel & 0x1E) == 0 &&
           src.indexReg == SCM_NO_INDEX_REG && dst.indexReg == SCM_NO_INDEX_REG && !scmMirIsIndexed(pInst) &&
           !predicated(pInst) && !scmMirFlag(pInst, SCM_MIRF_BUNDLE);
}

void deleteSelfCopies(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
            BASIC_BLOCK& block = pRoutine->blocks[b];
            for (MIR_INST_EXC* p = block.removed ? nullptr : block.firstMir; p != nullptr;) {
                MIR_INST_EXC* pNext = p == block.lastMir ? nullptr : p->nextInst;
                if (selfCopy(p) && block.firstMir != block.lastMir) {
                    scmDeleteMirInst_exc(pInfo, r, &block, p);
                }
                p = pNext;
            }
        }
    }
}


// The one instruction that reads the register the instruction alone defines; null when
// another defines it too or there is not exactly one reader. A vector read groups the
// definitions of its channels into one web: the readers of this register are told apart.
MIR_INST_EXC* onlyReaderOf(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    const uint32_t reg = pInst->dst.regNo;
    const uint32_t own = scmFindDefForInst_exc(pInfo, reg, pInst, 1);
    if (own == SCM_NONE || definitionsOfRegister(pInfo, reg) != 1) {
        return nullptr;
    }
    MIR_INST_EXC* pReader = nullptr;
    for (uint32_t u = definition(pInfo, own).firstUse; u < pInfo->programInfo->activeUses->count;
         u = usageOf(pInfo, u).nextUseOfDef) {
        MIR_INST_EXC* p = usageOf(pInfo, u).useInst;
        if (!scmIsRealMir(p) || (pReader != nullptr && pReader != p)) {
            return nullptr;
        }
        pReader = p;
    }
    return pReader;
}

// An earlier copy of the same value into a compiler temporary that nothing else writes:
// its register, and the one reader of the copy's own destination.
bool shareable(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pCopy, uint32_t* pAlternative, MIR_INST_EXC** ppUser) {
    uint32_t def = SCM_NONE;
    uint32_t u = SCM_NONE;
    const uint32_t source = pCopy->src[0].regNo;
    if (!scmFindFirstDefForUsage_exc(pInfo, source, pCopy, &def, &u) || definitionsOfRegister(pInfo, source) != 1) {
        return false;
    }
    *pAlternative = SCM_NONE;
    uint32_t d = SCM_NONE;
    u = SCM_NONE;
    while (scmGetNextUsageInWeb_exc(pInfo, definition(pInfo, def).defWeb, &d, &u)) {
        MIR_INST_EXC* pOther = usageOf(pInfo, u).useInst;
        if (scmIsRealMir(pOther) && pOther != pCopy && plainCopy(pOther) && pOther->src[0].regNo == source &&
            compilerTemporary(pOther->dst.regNo) && follows(pOther, pCopy) &&
            definitionsOfRegister(pInfo, pOther->dst.regNo) == 1) {
            *pAlternative = pOther->dst.regNo;
        }
    }
    MIR_INST_EXC* pReader = onlyReaderOf(pInfo, pCopy);
    if (*pAlternative == SCM_NONE || pReader == nullptr || !follows(pCopy, pReader) ||
        (*ppUser != nullptr && *ppUser != pReader)) {
        return false;
    }
    *ppUser = pReader;
    return true;
}

// The reader reads the group's registers through one replicated source naming the first,
// over exactly the group, and through no other operand.
bool readsGroupOnce(const MIR_INST_EXC* pUser, uint32_t first, uint32_t count) {
    uint32_t naming = 0;
    for (uint32_t s = 0; s < 3; ++s) {
        const MIR_SRC_REG& src = pUser->src[s];
        if (src.regKind != SCM_KIND_GENERAL || scmRegQuad(src.regNo) != scmRegQuad(first)) {
            continue;
        }
        if (src.regNo != first || (src.chanSel & SCM_SRC_NO_REPLICATION) || src.indexReg != SCM_NO_INDEX_REG) {
            return false;
        }
        ++naming;
    }
    return naming >= 1 && pUser->repeatNo == count && !scmMirIsIndexed(pUser);
}

// The instruction makes exactly one definition of the table, the one given: definitions
// are numbered in instruction order, so its others would lie next to it.
bool soleDefinitionOf(SCM_SHADER_INFO_EXC* pInfo, uint32_t def, const MIR_INST_EXC* pInst) {
    const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    return (def == 0 || pDefs->definitions[def - 1].defInst != pInst) &&
           (def + 1 >= pDefs->count || pDefs->definitions[def + 1].defInst != pInst);
}

// Whether nothing strictly between the two instructions reads or writes the register's channel.
bool channelUntouchedBetween(const MIR_INST_EXC* pFirst, const MIR_INST_EXC* pLast, uint32_t reg) {
    const uint32_t channel = 1u << scmRegChannel(reg);
    return !scmAnyBetween(pFirst, pLast, [&](const MIR_INST_EXC* p) {
        return ((scmChannelsRead(p, SCM_KIND_GENERAL, reg) | scmChannelsWritten(p, SCM_KIND_GENERAL, reg)) & channel) !=
               0;
    });
}

// Whether the producer's value is read after the copy only where the copy's definition of
// d will reach: each later reader stands after the copy in its block, names d in none of
// its sources (a build would then take its renamed read as a repeat of that one), and
// nothing strictly between the copy and the last of them writes d's channel. A build makes
// the usages of a block in instruction order, so the last usage has the last reader.
bool laterReadsMeetCopy(SCM_SHADER_INFO_EXC* pInfo, uint32_t copyUsage, const MIR_INST_EXC* pCopy) {
    const USES_LIST_EXC* pUses = pInfo->programInfo->activeUses;
    const uint32_t d = pCopy->dst.regNo;
    const MIR_INST_EXC* pLast = pCopy;
    for (uint32_t u = pUses->usages[copyUsage].nextUseOfDef; u < pUses->count; u = pUses->usages[u].nextUseOfDef) {
        const MIR_INST_EXC* pReader = pUses->usages[u].useInst;
        if (!follows(pCopy, pReader)) {
            return false;
        }
        for (const MIR_SRC_REG& src : pReader->src) {
            if (src.regKind == SCM_KIND_GENERAL && src.regNo == d) {
                return false;
            }
        }
        pLast = pReader;
    }
    const uint32_t channel = 1u << scmRegChannel(d);
    return pLast == pCopy || !scmAnyBetween(pCopy, pLast, [&](const MIR_INST_EXC* p) {
        return (scmChannelsWritten(p, SCM_KIND_GENERAL, d) & channel) != 0;
    });
}

// Whether renaming the producer's register e into the copy's d leaves the tables a build
// would make, but for the definition's register, its usages' lanes and which definition the
// reads after the copy use. It does when nothing was edited since the build, the producer
// makes no other definition and the copy reads its value first: a read of e past the
// producer was reached by it, so none gains a definition; nothing between producer and
// copy reads or writes d's channel, so the copy's read keeps its one usage and the
// producer's web stays alone; the later reads meet the copy's definition alone (see
// laterReadsMeetCopy), which no other definition of d shares a reader with, so the webs
// keep their definitions. Both registers lie below the I/O and array ranges, the
// definition of a one-channel write records channel 0 whatever register it names, and
// neither the producer (neither check-class nor long-latency) nor the copy (an FMOV) has
// the build mark its readers. The tables must also define every instruction (see
// freshTables).
bool renameKeepsTables(SCM_SHADER_INFO_EXC* pInfo, bool whole, uint32_t def, const MIR_INST_EXC* pCopy) {
    const DEFINITION_EXC& produced = definition(pInfo, def);
    const USES_LIST_EXC* pUses = pInfo->programInfo->activeUses;
    const MIR_INST_EXC* pProducer = produced.defInst;
    const uint32_t d = pCopy->dst.regNo;
    return whole && (pInfo->compileFlags & SCM_COMPILE_CODE_CHANGED) == 0 && produced.firstUse < pUses->count &&
           pUses->usages[produced.firstUse].useInst == pCopy && soleDefinitionOf(pInfo, def, pProducer) &&
           !scmIsCheckClass(pProducer) && !scmIsLongLatencyProducer(pProducer) &&
           channelUntouchedBetween(pProducer, pCopy, d) && laterReadsMeetCopy(pInfo, produced.firstUse, pCopy);
}

// The definition now writes reg: it leaves its old bucket's chain for reg's, where the
// chains keep definition order, and its first usage (the copy's) reads reg's channel.
void moveDefinition(SCM_SHADER_INFO_EXC* pInfo, uint32_t def, uint32_t reg) {
    DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    DEFINITION_EXC& moved = pDefs->definitions[def];
    uint32_t* pLink = &pDefs->buckets[scmDefKey(moved.defReg) & 0xFF];
    while (*pLink != def) {
        pLink = &pDefs->definitions[*pLink].nextInBucket;
    }
    *pLink = moved.nextInBucket;
    pLink = &pDefs->buckets[scmDefKey(reg) & 0xFF];
    while (*pLink < def) {
        pLink = &pDefs->definitions[*pLink].nextInBucket;
    }
    moved.nextInBucket = *pLink;
    moved.defReg = reg;
    *pLink = def;
    usageOf(pInfo, moved.firstUse).useLane = static_cast<uint8_t>(scmRegChannel(reg));
}

// The usages after the producer's first (the copy's) now read the copy's definition of
// reg: they leave the producer's chain for the copy's, where the chains keep usage order,
// and read reg's channel. Both webs then list their distinct uses again, as a build does;
// with no later usage both lists stand.
void handOverLaterReads(SCM_SHADER_INFO_EXC* pInfo, uint32_t def, uint32_t copyDef, uint32_t reg) {
    DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    USES_LIST_EXC* pUses = pInfo->programInfo->activeUses;
    USAGE_EXC& copyUsage = pUses->usages[pDefs->definitions[def].firstUse];
    uint32_t u = copyUsage.nextUseOfDef;
    if (u >= pUses->count) {
        return;
    }
    copyUsage.nextUseOfDef = SCM_NONE;
    uint32_t* pLink = &pDefs->definitions[copyDef].firstUse;
    while (u < pUses->count) {
        USAGE_EXC& usage = pUses->usages[u];
        const uint32_t next = usage.nextUseOfDef;
        while (*pLink < u) {
            pLink = &pUses->usages[*pLink].nextUseOfDef;
        }
        usage.nextUseOfDef = *pLink;
        usage.useLane = static_cast<uint8_t>(scmRegChannel(reg));
        *pLink = u;
        pLink = &usage.nextUseOfDef;
        u = next;
    }
    WEBS_LIST_EXC* pWebs = pInfo->programInfo->activeWebs;
    scmLinkAllUsesOfWeb_exc(pInfo, &pWebs->webs[pDefs->definitions[def].defWeb]);
    scmLinkAllUsesOfWeb_exc(pInfo, &pWebs->webs[pDefs->definitions[copyDef].defWeb]);
}

// A plain copy between a compiler temporary and a shader register, either way: the only
// copy the rotation looks further at.
bool rotatable(const MIR_INST_EXC* pInst) {
    const uint32_t d = pInst->dst.regNo;
    const uint32_t e = pInst->src[0].regNo;
    return plainCopy(pInst) &&
           ((compilerTemporary(d) && shaderRegister(e)) || (shaderRegister(d) && compilerTemporary(e)));
}

// Whether the rotation needs the general class's tables: a copy may rotate, or their build
// may zero a read no write reaches, which the passes up to the next build must see. A
// read of a general register channel written before it in its block is reached (by the
// last such write); any other read, or an indexed access, may not be.
bool tablesNeeded(SCM_SHADER_INFO_EXC* pInfo) {
    // The set is emptied at every block: its nodes come from a buffer released only at
    // the end, so the walk makes no heap call per write for most shaders.
    std::array<std::byte, 16384> buffer;
    std::pmr::monotonic_buffer_resource arena(buffer.data(), buffer.size());
    std::pmr::unordered_set<uint32_t> written(&arena);
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
            const BASIC_BLOCK& block = pRoutine->blocks[b];
            written.clear();
            for (const MIR_INST_EXC* p = block.removed ? nullptr : block.firstMir; p != nullptr;
                 p = p == block.lastMir ? nullptr : p->nextInst) {
                bool needed = rotatable(p) || scmMirIsIndexed(p);
                scmForEachGeneralRead(p, [&](uint32_t reg) {
                    needed = needed || scmIsXSharpReg(reg) || !written.contains(reg);
                });
                if (needed) {
                    return true;
                }
                const uint32_t channels = scmWritesDestination(p) && p->dst.regKind == SCM_KIND_GENERAL
                                              ? scmMirWrittenChannels(p)
                                              : 0;
                for (uint32_t c = 0; c < 4; ++c) {
                    if ((channels >> c) & 1) {
                        written.insert(scmRegChannelOf(p->dst.regNo, c));
                    }
                }
            }
        }
    }
    return false;
}

// The copy's destination takes the web of its source: every definition writes it and
// every read names it; the copy is then a self-copy.
bool rotate(SCM_SHADER_INFO_EXC* pInfo, bool whole, MIR_INST_EXC* pCopy, BASIC_BLOCK* pBlock, uint32_t routine) {
    const uint32_t d = pCopy->dst.regNo;
    const uint32_t e = pCopy->src[0].regNo;
    const bool forward = compilerTemporary(d) && shaderRegister(e);
    if (!rotatable(pCopy)) {
        return false;
    }
    const uint32_t copyDef = scmFindDefForInst_exc(pInfo, d, pCopy, 1);
    uint32_t t = SCM_NONE;
    uint32_t u = SCM_NONE;
    if (copyDef == SCM_NONE || !onlyWriterInWeb(pInfo, copyDef) || pInfo->programInfo->activeWebs->webs[definition(pInfo, copyDef).defWeb]
                                       .firstDistinctUse >= pInfo->programInfo->activeUses->count ||
        !scmFindFirstDefForUsage_exc(pInfo, e, pCopy, &t, &u)) {
        return false;
    }
    MIR_INST_EXC* pProducer = definition(pInfo, t).defInst;
    const uint32_t web = definition(pInfo, t).defWeb;
    if (!renamableProducer(pProducer, e, pCopy) ||
        !scmTryRenameOrReOrderFMov_exc(pInfo, pCopy, pProducer, pBlock, routine)) {
        return false;
    }
    if (hasReplicatedReader(pInfo, web)) {
        if (forward) {
            scmTryShareFMov_exc(pInfo, pCopy);
        }
        return false;
    }
    if (!singleDefinition(pInfo, t) || !readsStayInBlock(pInfo, web, pProducer, e, 0) || !scmAllUsageCanBeReplace_exc(pInfo, web, pBlock, pCopy)) {
        return false;
    }
    const bool tablesHold = renameKeepsTables(pInfo, whole, t, pCopy);
    pProducer->dst.regNo = d;
    renameReads(pInfo, web, e, d);
    if (tablesHold) {
        moveDefinition(pInfo, t, d);
        handOverLaterReads(pInfo, t, copyDef, d);
    } else {
        scmMarkWebsStale(pInfo);
    }
    return true;
}

// scmFreshGeneralWebs, telling in *pWhole after a build whether the tables define every
// instruction: a build that zeroes a read no definition reaches inserts the zero move
// after it made the definitions, so only the next build defines the move. Tables the
// pipeline shares are not taken as whole.
int freshTables(SCM_SHADER_INFO_EXC* pInfo, bool always, bool* pWhole) {
    const bool builds = always || (pInfo->compileFlags & SCM_COMPILE_CODE_CHANGED) != 0;
    const bool shared = scmSharedWebsCurrent(pInfo->programInfo);
    const uint32_t before = builds ? scmProgramInstructionCount(pInfo) : 0;
    const int status = scmFreshGeneralWebs(pInfo, always);
    if (builds) {
        *pWhole = status == SCM_STATUS_SUCCESS && !shared && scmProgramInstructionCount(pInfo) == before;
    }
    return status;
}

// What the rotation's build leaves but for the tables, when they are not needed: the
// general class active, its tables and flow areas released; a later pass builds its own.
void releaseTables(SCM_SHADER_INFO_EXC* pInfo) {
    scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_GENERAL);
    scmFreeWebsDefsUsesSpace(pInfo);
    scmFreeRoutineFlowSpace(pInfo);
}

// Every plain copy in turn, the tables rebuilt before each where an edit left them stale.
int rotateEachCopy(SCM_SHADER_INFO_EXC* pInfo) {
    bool whole = false;
    const int status = freshTables(pInfo, true, &whole);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
            BASIC_BLOCK& block = pRoutine->blocks[b];
            for (MIR_INST_EXC* p = block.removed ? nullptr : block.firstMir; p != nullptr;
                 p = p == block.lastMir ? nullptr : p->nextInst) {
                if (!plainCopy(p) || freshTables(pInfo, false, &whole) != SCM_STATUS_SUCCESS) {
                    continue;
                }
                rotate(pInfo, whole, p, &block, r);
            }
        }
    }
    return SCM_STATUS_SUCCESS;
}

}  // namespace

int scmUsedAsTmp_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t def, uint32_t usage, uint32_t position,
                     MIR_INST_EXC** slots) {
    if (!singleDefinition(pInfo, def)) {
        return 0;
    }
    const DEFINITION_EXC& d = definition(pInfo, def);
    MIR_INST_EXC* pDef = d.defInst;
    const MIR_INST_EXC* pUser = usageOf(pInfo, usage).useInst;
    if (!scmIsRealMir(pDef) || !scmIsRealMir(pUser) || pDef->routineNo != pUser->routineNo) {
        return 0;
    }
    // A value that reaches another block could also arrive there without its definition
    // (a loop's first turn): only values made and read within one block are renamed.
    if (pDef->blockNo != pUser->blockNo || wideLoad(pDef) || (pDef->repeatNo != 0 && !isSample(pDef)) ||
        predicated(pDef) || !writesOnlyItsRegister(pDef, d.defReg) ||
        (pDef->opcodeWord == EU_SEL && pDef->src[2].regKind == SCM_KIND_GENERAL) ||
        !readsStayInBlock(pInfo, d.defWeb, pDef, d.defReg, position)) {
        return 0;
    }
    std::array<MIR_INST_EXC*, 2> readers{};
    if (distinctUses(pInfo, d.defWeb, &readers) == 1) {
        return pUser->repeatNo == 0 ? 1 : 0;
    }
    return twoReaders(pInfo, d.defWeb, position, slots);
}

void scmSimpleRenameWeb_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, uint32_t reg) {
    if (web >= pInfo->programInfo->activeWebs->count) {
        return;
    }
    const DEFINITION_EXC& d = definition(pInfo, pInfo->programInfo->activeWebs->webs[web].firstDef);
    MIR_INST_EXC* pDef = d.defInst;
    const uint32_t old = d.defReg;
    if (!scmIsRealMir(pDef)) {
        return;
    }
    if (writesOnlyItsRegister(pDef, old)) {
        pDef->dst.regNo = reg;
    } else if (copyAfter(pInfo, pDef, reg, old) == nullptr) {
        return;
    }
    uint32_t def = SCM_NONE;
    uint32_t u = SCM_NONE;
    while (scmGetNextUsageInWeb_exc(pInfo, web, &def, &u)) {
        MIR_INST_EXC* pReader = usageOf(pInfo, u).useInst;
        if (!scmIsRealMir(pReader)) {
            continue;
        }
        for (MIR_SRC_REG& src : pReader->src) {
            if (src.regKind == SCM_KIND_GENERAL && src.regNo == old) {
                src.regNo = reg;
            }
        }
    }
    scmMarkWebsStale(pInfo);
}

uint32_t scmFixSrcForReplication_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t count) {
    std::array<MIR_INST_EXC*, kRunLimit> run{pInst};
    if (count >= kRunLimit) {
        return 0;
    }
    for (uint32_t j = 1; j <= count; ++j) {
        run[j] = run[j - 1]->nextInst;
        if (run[j] == nullptr) {
            return 0;
        }
    }
    uint32_t examined = 0;
    for (uint32_t s = 0; s < 3; ++s) {
        if (!scmMirReadsSource(pInst, s) || pInst->src[s].regKind != SCM_KIND_GENERAL) {
            continue;
        }
        ++examined;
        std::array<uint32_t, kRunLimit> webs{};
        if (inPlace(run.data(), count, s) || !distinctRegisters(run.data(), count, s) ||
            !runWebs(pInfo, run.data(), count, s, &webs)) {
            continue;
        }
        const uint32_t fresh = scmNextIndexRegNo_exc(pInfo);
        for (uint32_t j = 0; j <= count; ++j) {
            scmSimpleRenameWeb_exc(pInfo, webs[j], fresh + j);
        }
    }
    return examined;
}

int scmTexcordRotate_exc(SCM_SHADER_INFO_EXC* pInfo) {
    if (tablesNeeded(pInfo)) {
        const int status = rotateEachCopy(pInfo);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    } else {
        releaseTables(pInfo);
    }
    deleteSelfCopies(pInfo);
    scmMarkWebsStale(pInfo);
    return SCM_STATUS_SUCCESS;
}

int scmTryRenameOrReOrderFMov_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pCopy, MIR_INST_EXC* pProducer,
                                  BASIC_BLOCK* pBlock, uint32_t routine) {
    const uint32_t d = pCopy->dst.regNo;
    for (MIR_INST_EXC* p = pCopy->prevInst; p != nullptr && p != pProducer;) {
        MIR_INST_EXC* pPrevious = p->prevInst;
        if (p->repeatNo != 0 || p->flowKind != SCM_FLOW_NONE) {
            return 0;
        }
        if (readsRegister(p, d) && !scmTryRename_exc(pInfo, p, d)) {
            if (!producerMovesBelow(pProducer, p)) {
                return 0;
            }
            scmMoveMirInstAutoUpdate_exc(pInfo, routine, pProducer, p, 0);
            scmMarkWebsStale(pInfo);
            return 1;
        }
        // An indexed instruction may write d without naming it.
        if (scmMayWriteGroup(p, SCM_KIND_GENERAL, d) && (p->dst.regNo == d || scmMirIsIndexed(p))) {
            if (!deadWrite(p, d)) {
                return 0;
            }
            scmDeleteMirInst_exc(pInfo, routine, pBlock, p);
            scmMarkWebsStale(pInfo);
        }
        p = pPrevious;
    }
    return 1;
}

int scmTryRename_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t reg) {
    const uint32_t web = scmFindMirRegNoWeb_exc(pInfo, reg, pInst, 1);
    if (web >= pInfo->programInfo->activeWebs->count) {
        return 0;
    }
    const uint32_t def = pInfo->programInfo->activeWebs->webs[web].firstDef;
    const MIR_INST_EXC* pDef = definition(pInfo, def).defInst;
    if (!singleDefinition(pInfo, def) || !scmIsRealMir(pDef) || pDef->repeatNo != 0 || predicated(pDef) ||
        !writesOnlyItsRegister(pDef, reg) || (pDef->opcodeWord == EU_SEL && pDef->src[2].regKind == SCM_KIND_GENERAL) ||
        hasReplicatedReader(pInfo, web) || !readsStayInBlock(pInfo, web, pDef, reg, 0)) {
        return 0;
    }
    scmSimpleRenameWeb_exc(pInfo, web, scmNextIndexRegNo_exc(pInfo));
    return 1;
}

int scmAllUsageCanBeReplace_exc(SCM_SHADER_INFO_EXC*, uint32_t, BASIC_BLOCK* pBlock, MIR_INST_EXC* pCopy) {
    const uint32_t d = pCopy->dst.regNo;
    const uint32_t e = pCopy->src[0].regNo;
    bool overwritten = false;
    for (MIR_INST_EXC* p = pCopy == pBlock->lastMir ? nullptr : pCopy->nextInst; p != nullptr;
         p = p == pBlock->lastMir ? nullptr : p->nextInst) {
        if (overwritten && readsRegister(p, e)) {
            return 0;
        }
        const bool sameCopy = p->opcodeWord == pCopy->opcodeWord && p->src[0].regNo == e &&
                              p->src[0].regKind == SCM_KIND_GENERAL && p->repeatNo == pCopy->repeatNo;
        overwritten = overwritten || (scmMayWriteGroup(p, SCM_KIND_GENERAL, d) &&
                                      (scmMirWrittenChannels(p) != 1 || p->dst.regNo == d) && !sameCopy);
    }
    return 1;
}

void scmTryShareFMov_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pCopy) {
    const uint32_t d = pCopy->dst.regNo;
    std::array<MIR_INST_EXC*, kRunLimit> group{pCopy};
    uint32_t count = 0;
    for (MIR_INST_EXC* p = pCopy->nextInst; count + 1 < kRunLimit && p != nullptr && p->blockNo == pCopy->blockNo &&
                                            plainCopy(p) && p->dst.regNo == d + count + 1;
         p = p->nextInst) {
        group[++count] = p;
    }
    if (scmRegChannel(d) != 0 || count == 0) {
        return;
    }
    std::array<uint32_t, kRunLimit> alternative{};
    MIR_INST_EXC* pUser = nullptr;
    for (uint32_t i = 0; i <= count; ++i) {
        if (!shareable(pInfo, group[i], &alternative[i], &pUser) ||
            (i > 0 && alternative[i] != alternative[i - 1] + 1)) {
            return;
        }
    }
    if (scmRegChannel(alternative[0]) + count > 3 || !readsGroupOnce(pUser, d, count)) {
        return;
    }
    for (MIR_SRC_REG& src : pUser->src) {
        if (src.regKind == SCM_KIND_GENERAL && src.regNo == d) {
            src.regNo = alternative[0];
        }
    }
    for (uint32_t i = 0; i <= count; ++i) {
        group[i]->dst.regNo = alternative[i];
        group[i]->src[0].regNo = alternative[i];
    }
    scmMarkWebsStale(pInfo);
}
