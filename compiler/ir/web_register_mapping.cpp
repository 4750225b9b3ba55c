#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/def_use_chains.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/register_mapping.h"

namespace {

// LIR register files.
constexpr uint32_t kFileGeneral = 0;
constexpr uint32_t kFileOne = 1;
constexpr uint32_t kFileSpecial = 2;

// Operand kinds that always name one register of the special file, and that register.
bool fixedRegister(uint32_t kind, uint32_t* pNumber) {
    switch (kind) {
    case 4: *pNumber = 64; return true;
    case 5: *pNumber = 32; return true;
    case 9: *pNumber = 240; return true;
    case 10: *pNumber = 96; return true;
    case 11: *pNumber = 36; return true;
    case 12: *pNumber = 37; return true;
    case 13: *pNumber = 80; return true;
    case 18: *pNumber = 47; return true;
    case 36:
    case 37:
    case 38:
    case 39:
    case 40: *pNumber = kind - 20; return true;
    default: return false;
    }
}

// Stores and loads whose register may have no definition of its own channel: a
// neighbouring channel's colour tells where the register lies.
bool borrowsNeighbourChannel(const MIR_INST_EXC* pInst) {
    if (!scmIsRealMir(pInst)) {
        return false;
    }
    const uint32_t opcode = scmMirOpcode(pInst);
    switch (opcode) {
    case 6144:
    case 6145:
    case 6149:
    case 6150:
    case 6151:
    case 6152:
    case 6162:
    case 6163:
    case 6166:
    case 6167:
    case 6170:
    case 6171: return true;
    default:
        return pInst->opcodeWord == EU_ITMS || (opcode >= 6154 && opcode <= 6157) || (opcode >= 6272 && opcode <= 6320);
    }
}

// The written channel a write to an unwritten channel of a sample or masked load lands on.
uint32_t writtenChannelReg(const MIR_INST_EXC* pInst, uint32_t reg) {
    if (!scmIsRealMir(pInst) || !((pInst->opcodeWord & EU_ATTR_SAMPLE) || scmIsMaskedMemoryLoad(scmMirOpcode(pInst)))) {
        return reg;
    }
    const uint32_t written = scmMirWrittenChannels(pInst);
    for (uint32_t step = 0; step < 4; ++step) {
        const uint32_t c = (scmRegChannel(reg) + step) & 3;
        if ((written >> c) & 1) {
            return scmRegQuad(reg) | c;
        }
    }
    return reg;
}

// The colour of the web of a definition of the class.
uint32_t colourOf(const SCM_PROGRAM_INFO_EXC* pProgram, uint32_t registerClass, uint32_t d) {
    const uint32_t web = pProgram->defs[registerClass].definitions[d].defWeb;
    const WEBS_LIST_EXC& webs = pProgram->webs[registerClass];
    return web < webs.count ? webs.webs[web].webColour : 0;
}

uint32_t generalRegister(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst, int isUse) {
    const uint32_t lookup = isUse ? reg : writtenChannelReg(pInst, reg);
    uint32_t d = scmFindMirCrfRegNoDef_exc(pInfo, lookup, pInst, isUse);
    for (uint32_t step = 1; d == SCM_NONE && step < 4 && borrowsNeighbourChannel(pInst); ++step) {
        d = scmFindMirCrfRegNoDef_exc(pInfo, scmRegChannelOf(reg, step), pInst, isUse);
    }
    if (d == SCM_NONE) {
        return 0;
    }
    // Moved by the distance of the register asked for from the definition's own: an array
    // element, or the channel a write or a borrowed colour lands on.
    const SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    return colourOf(pProgram, SCM_CLASS_GENERAL, d) + reg - pProgram->defs[SCM_CLASS_GENERAL].definitions[d].defReg;
}

uint32_t predicateRegister(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst, int isUse) {
    if (reg == SCM_PRED_LIVE_LANES) {
        return 7;
    }
    if (reg >= SCM_PRED_FIXED_FIRST && reg <= SCM_PRED_FIXED_LAST) {
        return ((reg - SCM_PRED_FIXED_FIRST) >> 2) + 12;
    }
    const uint32_t d = scmFindMirPredRegNoDef_exc(pInfo, reg, pInst, isUse);
    return d != SCM_NONE ? colourOf(pInfo->programInfo, SCM_CLASS_PREDICATE, d) : 0;
}

// Input slots are addressed by the hardware location of their first channel, except in
// the stages that address them by slot.
bool slotRegister(SCM_SHADER_INFO_EXC* pInfo, uint32_t slot, uint32_t* pNumber) {
    const uint32_t type = scmShaderType(pInfo->shaderVersion);
    if (type == SCM_SHADER_HULL || type == SCM_SHADER_DOMAIN ||
        (type == SCM_SHADER_VERTEX && pInfo->compilerInfo->targetId == 17)) {
        *pNumber = slot;
        return true;
    }
    if (slot >= SCM_IO_SLOTS) {
        return false;
    }
    *pNumber = pInfo->inputMap.entries[slot][0].location / 4;
    return true;
}

bool mapByKind(SCM_SHADER_INFO_EXC* pInfo, uint32_t kind, uint32_t number, MIR_INST_EXC* pInst, int isUse,
               RESOURCE_EXC* pResult) {
    auto mapTo = [&](uint32_t file, uint32_t reg) {
        pResult->kind = file;
        pResult->regNo = reg;
        pResult->flags = 0;
        return true;
    };
    if (uint32_t fixed = 0; fixedRegister(kind, &fixed)) {
        return mapTo(kFileSpecial, fixed);
    }
    switch (kind) {
    case SCM_KIND_GENERAL: return mapTo(kFileGeneral, generalRegister(pInfo, number, pInst, isUse));
    case SCM_KIND_PREDICATE: return mapTo(kFileSpecial, predicateRegister(pInfo, number, pInst, isUse));
    case SCM_KIND_IO_SLOT: {
        uint32_t reg = 0;
        return slotRegister(pInfo, number, &reg) && mapTo(kFileGeneral, reg);
    }
    case SCM_KIND_SYSTEM_VALUE:
    case SCM_KIND_PATCH_INPUT:
    case SCM_KIND_HARDWARE: return mapTo(kFileGeneral, number);
    case SCM_KIND_CONSTANT: return true;  // the caller has filled the result
    case 35: return mapTo(kFileOne, number);
    case 17: return mapTo(kFileSpecial, number);
    case 19: return mapTo(kFileSpecial, 0x80 + (number & 15));
    case 33: return mapTo(kFileSpecial, 0x78 + (number & 3));
    case 34: return mapTo(kFileSpecial, 0x70 + (number & 1));
    default: return false;
    }
}

// A register of the web rewritten to the colour: a vector operand keeps its channel
// offset from the definition's channel, once, when it still lies outside the colour's
// register.
uint32_t recoloured(uint32_t old, uint32_t defReg, uint32_t colour, bool vector) {
    if (!vector) {
        return colour;
    }
    return scmRegQuad(old) != scmRegQuad(colour) ? scmRegQuad(colour) | ((old + colour - defReg) & 3) : old;
}

bool sameSource(const MIR_SRC_REG& a, const MIR_SRC_REG& b) {
    return a.regNo == b.regNo && a.regKind == b.regKind &&
           (a.chanSel & SCM_SRC_NO_REPLICATION) == (b.chanSel & SCM_SRC_NO_REPLICATION);
}

// The usage's source, and the later sources equal to it that the usage stands for (a
// repeated source is recorded once).
void recolourUsage(const USAGE_EXC& usage, uint32_t defReg, uint32_t colour) {
    MIR_INST_EXC* pInst = usage.useInst;
    if (!scmIsRealMir(pInst)) {
        return;
    }
    const bool vector = pInst->repeatNo != 0;
    if (usage.useSrcIndex < 3) {
        const MIR_SRC_REG read = pInst->src[usage.useSrcIndex];
        for (uint32_t s = usage.useSrcIndex; s < 3 && read.regKind == SCM_KIND_GENERAL; ++s) {
            MIR_SRC_REG& src = pInst->src[s];
            if (s == usage.useSrcIndex || (scmMirReadsSource(pInst, s) && sameSource(src, read))) {
                src.regNo = recoloured(src.regNo, defReg, colour, vector && !(src.chanSel & SCM_SRC_NO_REPLICATION));
            }
        }
    } else if (pInst->opcodeWord == EU_ITMS && pInst->dst.regKind == SCM_KIND_GENERAL &&
               scmRegQuad(pInst->dst.regNo) == scmRegQuad(defReg)) {
        pInst->dst.regNo = recoloured(pInst->dst.regNo, defReg, colour, vector);
    }
}

// Selects the class's definition, use and web tables. Shared by both exported setters
// rather than one calling the other: the exported entry cannot be inlined, and the full
// switch runs on every pass's table refresh.
void activateTables(SCM_PROGRAM_INFO_EXC* pProgram, uint32_t registerClass) {
    pProgram->activeClass = registerClass;
    if (registerClass < SCM_CLASS_COUNT) {
        pProgram->activeDefs = &pProgram->defs[registerClass];
        pProgram->activeUses = &pProgram->uses[registerClass];
        pProgram->activeWebs = &pProgram->webs[registerClass];
    }
}

}  // namespace

uint32_t scmSetRegisterAllocTypeDefUseOnly_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t registerClass) {
    activateTables(pInfo->programInfo, registerClass);
    return pInfo->routineCount;
}

uint32_t scmSetRegisterAllocType_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t registerClass) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    activateTables(pProgram, registerClass);
    for (uint32_t r = 0; registerClass < SCM_CLASS_COUNT && pProgram->routines != nullptr && r < pInfo->routineCount;
         ++r) {
        pProgram->routines[r].flowInfo = &pProgram->routines[r].flow[registerClass == SCM_CLASS_GENERAL ? 0 : 1];
    }
    return pInfo->routineCount;
}

int scmAllocateWebsSpace_exc(SCM_SHADER_INFO_EXC* pInfo) {
    scmActiveWebsReset(pInfo->programInfo);
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (pProgram->activeClass < SCM_CLASS_COUNT) {
        scmEmptyDefinitions(pProgram->activeDefs);
        scmEmptyUsages(pProgram->activeUses);
        scmEmptyWebs(pProgram->activeWebs);
    }
    return SCM_STATUS_SUCCESS;
}

void scmAssignColorToWeb_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, uint32_t colour) {
    scmWebsOutdated(pInfo);
    const SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const DEFINITIONS_LIST_EXC* pDefs = pProgram->activeDefs;
    const USES_LIST_EXC* pUses = pProgram->activeUses;
    if (web >= pProgram->activeWebs->count) {
        return;
    }
    scmForEachDefOfWeb(pDefs, pProgram->activeWebs->webs[web].firstDef, [&](uint32_t d) {
        const DEFINITION_EXC& def = pDefs->definitions[d];
        if (scmIsRealMir(def.defInst) && def.defInst->dst.regKind == SCM_KIND_GENERAL) {
            def.defInst->dst.regNo = recoloured(def.defInst->dst.regNo, def.defReg, colour, def.defInst->repeatNo != 0);
        }
        scmForEachUsage(pUses, def.firstUse, &USAGE_EXC::nextUseOfDef,
                        [&](uint32_t u) { recolourUsage(pUses->usages[u], def.defReg, colour); });
    });
}

int scmResolveMirToLirMapping_exc(SCM_SHADER_INFO_EXC* pInfo, const RESOURCE_REQ_EXC* pRequest, MIR_INST_EXC* pInst,
                                  int isUse, RESOURCE_EXC* pResult) {
    return mapByKind(pInfo, pRequest->regType, pRequest->regIndex, pInst, isUse, pResult) ? 1 : 0;
}
