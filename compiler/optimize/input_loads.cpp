#include "compiler/optimize/input_loads.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <set>
#include <utility>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/indexed_operands.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/webs_and_drivers.h"

namespace {

constexpr uint32_t kTarget17 = 17;

bool isInputLoad(const MIR_INST_EXC* pInst) { return scmOpcodeIn(scmMirOpcode(pInst), EU_ILD, EU_ILD_IVOL); }

// Target 17 without a variant fetches a vertex shader's inputs where they are read.
bool fetchesInPlace(const SCM_SHADER_INFO_EXC* pInfo) {
    return pInfo->compilerInfo->targetId == kTarget17 && pInfo->compilerInfo->variant == 0;
}

bool wantsEndBit(const SCM_SHADER_INFO_EXC* pInfo) {
    const uint32_t type = scmShaderType(pInfo->shaderVersion);
    if (type == SCM_SHADER_PIXEL || (type == SCM_SHADER_VERTEX && !fetchesInPlace(pInfo))) {
        return false;
    }
    return (pInfo->programInfo->progFlags2 & SCM_PROG2_END_BIT_REQUEST) != 0;
}

constexpr uint32_t kWholeRegister = 3;
constexpr uint32_t kInputLoadWord = 0x1000;
constexpr uint32_t kRelativeSlot = 0xFFFFFFFE;
constexpr uint32_t kLastRealSlot = 0xFFFFFFFB;

using FetchedSlots = std::bitset<SCM_IO_SLOTS>;

MIR_INST_EXC* newBefore(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pPosition) {
    return scmInsertMirInstAutoUpdate_exc(&pPosition, pInfo, nullptr, 1) == SCM_STATUS_SUCCESS ? pPosition : nullptr;
}

void setImmediate(MIR_SRC_REG* pSrc, uint32_t value) {
    pSrc->regKind = SCM_KIND_IMMEDIATE;
    pSrc->regNo = value;
}

// The whole slot fetched into its input registers before the instruction.
bool fetchSlot(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFirst, uint32_t slot) {
    MIR_INST_EXC* pLoad = newBefore(pInfo, pFirst);
    if (pLoad == nullptr) {
        return false;
    }
    pLoad->opcodeWord = EU_ILD;
    pLoad->repeatNo = kWholeRegister;
    pLoad->dst.regKind = SCM_KIND_GENERAL;
    pLoad->dst.regNo = scmInputSlotReg(slot, 0);
    pLoad->src[0].regKind = SCM_KIND_IO_SLOT;
    pLoad->src[0].regNo = slot;
    setImmediate(&pLoad->src[1], kInputLoadWord);
    return true;
}

// The slots fetched at the start: with a relatively addressed input every declared slot
// from the first to the last, otherwise the used ones.
FetchedSlots fetchAtStart(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFirst) {
    FetchedSlots fetched;
    const INPUT_MAPPING_EXC* pMap = &pInfo->inputMap;
    if (pInfo->headerFlags & SCM_HEADER_INDEXED_INPUTS) {
        uint32_t first = 0, last = 0, channel = 0;
        if (scmGetNextIoDeclared_exc(pMap, &first) && scmGetMaxIoDeclared_exc(pMap, &last, &channel)) {
            for (uint32_t slot = first; slot <= last && slot < SCM_IO_SLOTS; ++slot) {
                fetched.set(slot, fetchSlot(pInfo, pFirst, slot));
            }
        }
        return fetched;
    }
    for (uint32_t slot = 0; slot < SCM_IO_SLOTS && scmGetNextIoUsed_exc(pMap, &slot); ++slot) {
        fetched.set(slot, fetchSlot(pInfo, pFirst, slot));
    }
    return fetched;
}

bool aloneInWeb(const SCM_PROGRAM_INFO_EXC* pProgram, uint32_t def) {
    const DEFINITIONS_LIST_EXC* pDefs = pProgram->activeDefs;
    const WEBS_LIST_EXC* pWebs = pProgram->activeWebs;
    const uint32_t web = pDefs->definitions[def].defWeb;
    return web < pWebs->count && pWebs->webs[web].firstDef == def && pDefs->definitions[def].nextDefInWeb >= pDefs->count;
}

// The load's channels as its readers read them: (reader, register).
using Readings = std::set<std::pair<MIR_INST_EXC*, uint32_t>>;

bool namesLoad(const MIR_SRC_REG& src, const MIR_INST_EXC* pLoad) {
    return src.regKind == SCM_KIND_GENERAL && scmRegQuad(src.regNo) == scmRegQuad(pLoad->dst.regNo);
}

// Every source of a reader that names the load's register reads, plainly and in every
// lane, channels the load's write alone reaches: renamed, it reads the input registers.
// (The chains record an instruction reading a register through two sources once.)
bool readsOnlyTheLoad(const Readings& readings, const MIR_INST_EXC* pLoad) {
    for (const auto& [pInst, reg] : readings) {
        for (const MIR_SRC_REG& src : pInst->src) {
            if (!namesLoad(src, pLoad)) {
                continue;
            }
            if (src.indexReg != SCM_NO_INDEX_REG) {
                return false;
            }
            const bool noRepeat = (src.chanSel & SCM_SRC_NO_REPLICATION) != 0;
            for (uint32_t m = 0; m <= (noRepeat ? 0 : pInst->repeatNo); ++m) {
                if (readings.count({pInst, scmRegChannelOf(src.regNo, m)}) == 0) {
                    return false;
                }
            }
        }
    }
    return true;
}

// The readers of the load's channels when each channel's definition is its web's only
// one (absent ones left out) and the readers read nothing else of the register; false
// otherwise.
bool soleReaders(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pLoad, Readings* pReadings) {
    const SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const USES_LIST_EXC* pUses = pProgram->activeUses;
    for (uint32_t k = 0; k <= pLoad->repeatNo && k < 4; ++k) {
        const uint32_t reg = scmRegChannelOf(pLoad->dst.regNo, k);
        const uint32_t def = scmFindDefForInst_exc(pInfo, reg, pLoad, 1);
        if (def >= pProgram->activeDefs->count) {
            continue;
        }
        if (!aloneInWeb(pProgram, def)) {
            return false;
        }
        for (uint32_t u = pProgram->activeDefs->definitions[def].firstUse; u < pUses->count;
             u = pUses->usages[u].nextUseOfDef) {
            if (!scmIsRealMir(pUses->usages[u].useInst)) {
                return false;
            }
            pReadings->insert({pUses->usages[u].useInst, reg});
        }
    }
    return readsOnlyTheLoad(*pReadings, pLoad);
}

// The load's readers read the slot's input registers, channel for channel.
void readInputsInstead(const Readings& readings, const MIR_INST_EXC* pLoad, uint32_t slot) {
    for (const auto& [pInst, reg] : readings) {
        for (MIR_SRC_REG& src : pInst->src) {
            if (namesLoad(src, pLoad)) {
                src.regNo = scmInputSlotReg(slot, scmRegChannel(src.regNo));
            }
        }
    }
}

void becomeCopy(MIR_INST_EXC* pLoad, uint32_t kind, uint32_t reg) {
    pLoad->opcodeWord = EU_FMOV;
    pLoad->src[0].regKind = kind;
    pLoad->src[0].regNo = reg;
    pLoad->src[1] = pLoad->src[2];
}

// A load into an output (or any register but a temporary) stays as it is: it has no
// readers to rename, and deleting it would lose the output. A load of a real slot into a
// temporary goes when the slot was fetched at the start, it writes the temporary from
// channel x on, unpredicated, and every channel's definition is its web's only one, read
// by readers that read nothing else of the register; otherwise it copies the input
// registers. Returns the instruction after it.
MIR_INST_EXC* promoteLoad(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pLoad, uint32_t slot, const FetchedSlots& fetched) {
    MIR_INST_EXC* pNext = pLoad->nextInst;
    Readings readings;
    const bool temporary = pLoad->dst.regKind == SCM_KIND_GENERAL && pLoad->dst.regNo < SCM_REG_INPUT_SLOT_BASE &&
                           pLoad->dst.indexReg == SCM_NO_INDEX_REG;
    if (!temporary) {
        return pNext;
    }
    if (!scmMirIsPredicated(pLoad) && slot < SCM_IO_SLOTS && fetched.test(slot) && scmRegChannel(pLoad->dst.regNo) == 0 &&
        soleReaders(pInfo, pLoad, &readings)) {
        readInputsInstead(readings, pLoad, slot);
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, pLoad->routineNo);
        scmDeleteMirInst_exc(pInfo, pLoad->routineNo, scmBlockAt(pRoutine, pLoad->blockNo), pLoad);
        return pNext;
    }
    becomeCopy(pLoad, SCM_KIND_GENERAL, scmInputSlotReg(slot, 0));
    return pNext;
}

// A load whose slot source 0 holds copies through the index (slot - first declared) << 2.
void promoteRelativeLoad(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pLoad) {
    uint32_t first = 0;
    if (!scmGetNextIoDeclared_exc(&pInfo->inputMap, &first)) {
        first = 0;
    }
    const uint32_t index = scmNextIndexRegNo_exc(pInfo);
    MIR_SRC_REG slot = pLoad->src[0];
    if (first != 0) {
        MIR_INST_EXC* pSub = newBefore(pInfo, pLoad);
        if (pSub == nullptr) {
            return;
        }
        pSub->opcodeWord = EU_ISUBI;
        pSub->dst.regKind = SCM_KIND_GENERAL;
        pSub->dst.regNo = index;
        pSub->src[0] = slot;
        setImmediate(&pSub->src[1], first);
        slot.regKind = SCM_KIND_GENERAL;
        slot.regNo = index;
        slot.modifier = 0;
    }
    MIR_INST_EXC* pShift = newBefore(pInfo, pLoad);
    if (pShift == nullptr) {
        return;
    }
    pShift->opcodeWord = EU_SHLI;
    pShift->dst.regKind = SCM_KIND_GENERAL;
    pShift->dst.regNo = index;
    pShift->src[0] = slot;
    setImmediate(&pShift->src[1], 2);
    becomeCopy(pLoad, SCM_KIND_REG_INDEXED, index);
}

constexpr uint32_t kMergeIndexes = 32;
constexpr uint32_t kGroup = 4;
constexpr uint32_t kRegisterStride = 4;

using MergeTable = std::array<MIR_INST_EXC*, kMergeIndexes>;

uint32_t allocatedRegister(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pLoad) {
    return scmMirToLirNumber(pInfo, pLoad, pLoad->dst.regKind, pLoad->dst.regNo, 0);
}

// Folds the loads of the group after the head into it while each stands right after it,
// fetches a whole register and was given the next register.
void mergeGroup(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock, const MergeTable& table,
                uint32_t first) {
    MIR_INST_EXC* pHead = table[first];
    if (pHead == nullptr || pHead->repeatNo != kWholeRegister) {
        return;
    }
    const uint32_t base = allocatedRegister(pInfo, pHead);
    for (uint32_t i = 1; i < kGroup && base != SCM_NONE; ++i) {
        MIR_INST_EXC* pNext = table[first + i];
        if (pNext == nullptr || pHead->nextInst != pNext || pNext->repeatNo != kWholeRegister ||
            allocatedRegister(pInfo, pNext) != base + kRegisterStride * i) {
            return;
        }
        scmDeleteMirInst_exc(pInfo, routine, pBlock, pNext);
        scmSetMirFlagField(pHead, SCM_MIRF_VLOAD_EXTRA, 2, scmMirFlagField(pHead, SCM_MIRF_VLOAD_EXTRA, 2) + 1);
    }
}

void mergeBlock(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock) {
    MergeTable table{};
    uint32_t highest = 0;
    bool any = false;
    for (MIR_INST_EXC* p = pBlock->firstMir; p != nullptr; p = p == pBlock->lastMir ? nullptr : p->nextInst) {
        if (p->opcodeWord == EU_ILD && p->dst.regKind == SCM_KIND_GENERAL && p->src[0].regNo < kMergeIndexes) {
            table[p->src[0].regNo] = p;
            highest = std::max(highest, p->src[0].regNo);
            any = true;
        }
    }
    for (uint32_t j = 0; any && j <= highest / kGroup; ++j) {
        mergeGroup(pInfo, routine, pBlock, table, kGroup * j);
    }
}

}  // namespace

void scmMergeILD_exc(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
            BASIC_BLOCK* pBlock = &pRoutine->blocks[b];
            if (pBlock->removed == 0 && pBlock->firstMir != nullptr) {
                mergeBlock(pInfo, r, pBlock);
            }
        }
    }
}

int scmPromoteILDsToStartOfShader_exc(SCM_SHADER_INFO_EXC* pInfo) {
    if (scmShaderType(pInfo->shaderVersion) != SCM_SHADER_VERTEX || fetchesInPlace(pInfo)) {
        return SCM_STATUS_SUCCESS;
    }
    scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_GENERAL);
    scmFreeWebsDefsUsesSpace(pInfo);
    scmFreeRoutineFlowSpace(pInfo);
    // The promotion reads the loads' readers off the chains and webs; the CRF allocation,
    // the first step after it to ask for the liveness, builds its own tables.
    const int status = scmBuildCrfWebs_exc(pInfo);
    if (status < 0) {
        return status;
    }
    BASIC_BLOCK* pBlock = scmBlockAt(scmRoutineAt(pInfo, 0), SCM_BLOCK_FIRST_REAL);
    MIR_INST_EXC* pFirst = pBlock != nullptr ? pBlock->firstMir : nullptr;
    if (pFirst == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    const FetchedSlots fetched = fetchAtStart(pInfo, pFirst);
    for (MIR_INST_EXC* p = pFirst; p != nullptr;) {
        if (!isInputLoad(p) || p->opcodeWord == EU_ILD_SGV) {
            p = p->nextInst;
        } else if (p->outSlot <= kLastRealSlot) {
            p = promoteLoad(pInfo, p, p->outSlot, fetched);
        } else {
            if (p->outSlot == kRelativeSlot) {
                promoteRelativeLoad(pInfo, p);
            }
            p = p->nextInst;
        }
    }
    pInfo->compileFlags |= SCM_COMPILE_CODE_CHANGED;
    return SCM_STATUS_SUCCESS;
}

void scmAddEndbitForILD_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block) {
    if (!wantsEndBit(pInfo)) {
        return;
    }
    BASIC_BLOCK* pBlock = scmBlockAt(scmRoutineAt(pInfo, routine), block);
    if (pBlock == nullptr || pBlock->firstMir == nullptr || pBlock->lastMir == nullptr) {
        return;
    }
    if (pBlock->endBitSlot == 0) {
        MIR_INST_EXC* pFetch = pBlock->firstMir;
        if (scmInsertMirInstAutoUpdate_exc(&pFetch, pInfo, nullptr, 1) != SCM_STATUS_SUCCESS) {
            return;
        }
        pFetch->opcodeWord = EU_ILD;
        pFetch->dst.regKind = SCM_KIND_END_FETCH;
        pFetch->dst.regNo = 0;
        // It reads no register: nothing it names may keep a value alive.
        pFetch->src[0].regKind = SCM_KIND_IMMEDIATE;
        pFetch->src[1].regKind = SCM_KIND_IMMEDIATE;
        scmSetMirFlag(pFetch, SCM_MIRF_END, true);
        return;
    }
    for (MIR_INST_EXC* p = pBlock->lastMir; p != nullptr && p != pBlock->firstMir; p = p->prevInst) {
        if (isInputLoad(p)) {
            scmSetMirFlag(p, SCM_MIRF_END, true);
            return;
        }
    }
}
