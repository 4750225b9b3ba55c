// The definitions table of the active register class and its def-use chains: one
// definition per written register channel, reaching definitions solved forwards over all
// routines, every read linked to the definitions that reach it, and the register groups
// that vector reads make. The append operations keep the tables current for the passes.
//
// Register classes: 0 the general registers (destination kinds 0 and 20), 1 predicates
// (kind 2), 2 kind 10, 3 kind 4.
#pragma once

#include <bit>
#include <cstdint>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "platform/export.h"

// The destination kind a register class collects. A switch rather than a local table: the
// walks ask it for every instruction, and a local table was built on the stack each time.
inline constexpr uint32_t scmClassKind(uint32_t registerClass) {
    switch (registerClass) {
    case SCM_CLASS_GENERAL: return SCM_KIND_GENERAL;
    case SCM_CLASS_PREDICATE: return SCM_KIND_PREDICATE;
    case SCM_CLASS_LINK: return SCM_KIND_LINK;
    case SCM_CLASS_ADDRESS: return SCM_KIND_FIXED_4;
    default: return SCM_NONE;
    }
}

// The base register of x# array `number`: its record's base when it is kept in registers.
KQG_EXPORT uint32_t scmXSharpBaseReg(SCM_SHADER_INFO_EXC* pInfo, uint32_t number);

// One register channel an instruction defines, with the destination kind it is written
// through; `implicit` for the registers an instruction defines beside its destination.
struct SCM_DEF_SITE {
    uint32_t reg;
    uint32_t channel;
    uint32_t kind;
    bool implicit;
};

// Calls visit(slot) for each output slot from the first to the last declared one.
template <typename F>
void scmForEachDeclaredOutputSlot(SCM_SHADER_INFO_EXC* pInfo, F visit) {
    uint32_t first = 0;
    uint32_t last = 0;
    uint32_t channel = 0;
    if (!scmGetNextIoDeclared_exc(&pInfo->outputMap, &first) ||
        !scmGetMaxIoDeclared_exc(&pInfo->outputMap, &last, &channel)) {
        return;
    }
    for (uint32_t slot = first; slot <= last; ++slot) {
        visit(slot);
    }
}

// A hull-shader destination that writes per-instance patch constants.
inline bool scmIsHsInstanceOutput(const SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst) {
    return scmShaderType(pInfo->shaderVersion) == SCM_SHADER_HULL && (pInst->dst.dstMode & 0x08);
}

// Calls visit(register) for the registers a register-indexed destination may write: every
// channel of the declared output slots, or in a hull shader the destination's channel of
// each patch-constant slot its phase's instances write.
template <typename F>
void scmForEachIndexedOutputReg(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst, F visit) {
    if (scmIsHsInstanceOutput(pInfo, pInst)) {
        const uint64_t slots = pInfo->programInfo->hsInstanceOutputMask[(pInst->dst.dstMode & 0x10) ? 1 : 0];
        const uint32_t channel = (pInst->dst.dstMode >> 1) & 3;
        for (uint32_t slot = 0; slot < 64; ++slot) {
            if ((slots >> slot) & 1) {
                visit(scmPatchOutputReg(slot, channel));
            }
        }
        return;
    }
    scmForEachDeclaredOutputSlot(pInfo, [&](uint32_t slot) {
        for (uint32_t c = 0; c < 4; ++c) {
            visit(scmOutputSlotReg(slot, c));
        }
    });
}

// Calls visit(site) for every register channel the instruction defines in the active
// class, implicit definitions included; `flowOnly` adds the register-0 writes that only
// the reaching-definition flow counts (class 2 BLR, class 3 partial and kind-4 writes).
// Array writes give the array's base register, one site per written channel.
template <typename F>
void scmForEachDefSite(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst, bool flowOnly, F visit) {
    const uint32_t registerClass = pInfo->programInfo->activeClass;
    const MIR_DST_REG& dst = pInst->dst;
    const bool writes = scmWritesDestination(pInst);
    if (writes && (dst.regKind == scmClassKind(registerClass) ||
                   (registerClass == SCM_CLASS_GENERAL && dst.regKind == SCM_KIND_XSHARP_INDEXED))) {
        const uint32_t channels = scmMirWrittenChannels(pInst);
        const uint32_t extra = scmMirFlagField(pInst, SCM_MIRF_VLOAD_EXTRA, 2);
        for (uint32_t k = 0; k <= extra; ++k) {
            for (uint32_t bits = channels; bits != 0; bits &= bits - 1) {
                const uint32_t c = static_cast<uint32_t>(std::countr_zero(bits));
                const uint32_t reg = dst.regKind == SCM_KIND_XSHARP_INDEXED ? scmXSharpBaseReg(pInfo, dst.indexReg)
                                                                            : scmRegChannelOf(dst.regNo + 4 * k, c);
                visit(SCM_DEF_SITE{reg, c, dst.regKind, false});
            }
        }
    }
    if (registerClass == SCM_CLASS_GENERAL && writes && dst.regKind == SCM_KIND_REG_INDEXED) {
        scmForEachIndexedOutputReg(pInfo, pInst, [&](uint32_t reg) {
            visit(SCM_DEF_SITE{reg, scmRegChannel(reg), SCM_KIND_GENERAL, true});
        });
    }
    if (registerClass == SCM_CLASS_PREDICATE && scmMirFlag(pInst, SCM_MIRF_SETS_CC)) {
        for (uint32_t reg = SCM_PRED_FIXED_FIRST; reg <= SCM_PRED_FIXED_LAST; reg += 4) {
            visit(SCM_DEF_SITE{reg, 0, SCM_KIND_PREDICATE, true});
        }
    }
    const bool link = pInst->opcodeWord == EU_IBL || pInst->opcodeWord == EU_BL_REG;
    if (registerClass == SCM_CLASS_LINK && (link || (flowOnly && pInst->opcodeWord == EU_BLR))) {
        visit(SCM_DEF_SITE{0, 0, SCM_KIND_LINK, true});
    }
    if (registerClass == SCM_CLASS_ADDRESS && flowOnly &&
        (scmIsPartialWrite(pInst) || dst.regKind == SCM_KIND_FIXED_4 || pInst->src[0].regKind == SCM_KIND_FIXED_4)) {
        for (uint32_t c = 0; c < scmMirChannelCount(pInst); ++c) {
            visit(SCM_DEF_SITE{c, c, SCM_KIND_FIXED_4, true});
        }
    }
}

// Step 1 of the web construction: the definitions table of the active class. 0 or 0x80000002.
KQG_EXPORT int scmBuildDefsTable_exc(SCM_SHADER_INFO_EXC* pInfo);
// The marks on the code that the all-classes driver's rebuild of the general class writes,
// written from the active general tables when they are those the rebuild would make: every
// instruction's check mark cleared and its cross-routine mark set, then the readers of
// check-class results marked along the definitions' usages. The source marks such a build
// adds are on the code already, from the build that made the tables.
KQG_EXPORT void scmMarkRebuiltChecks_exc(SCM_SHADER_INFO_EXC* pInfo);
// Steps 2 to 4: reaching definitions and the def-use chains. 0 or a negative status.
KQG_EXPORT int scmFindDuChains_exc(SCM_SHADER_INFO_EXC* pInfo);
// Step 4 alone, with the reaching sets solved: the uses list is rebuilt. 0 or 0x80000002.
KQG_EXPORT int scmAddAllUsages_exc(SCM_SHADER_INFO_EXC* pInfo, const uint32_t* pRoutineOrder);
// Links the instruction's read of the register's channels (mask bits below the channel
// count) to every definition of each channel's register in the reaching set, forms the
// register groups of vector reads and, in class 0, turns reads that nothing reaches into
// zero. `operand` is the source index 0 to 2, or 3 (ITMS data), 4 (indexed destination),
// 5 (execution predicate), 255 (an implicit register-0 read). 0 or 0x80000002.
KQG_EXPORT int scmAddUsageToDefs_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, uint32_t channelCount, uint32_t kind,
                                     uint32_t channelMask, MIR_INST_EXC* pInst, uint32_t* pReaching,
                                     uint32_t operand);
// The instruction defines the register: with a kill vector, the block's gen (A) and kill
// (B) vectors; without, the running reaching set, recording partial overwrites. 0 or
// 0x80000002.
KQG_EXPORT int scmUpdateReachingDefsFlow_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst,
                                             uint32_t* pGen, uint32_t* pKill);
// Pseudo-uses at the end of the shader: mode 2 gives every definition of 0x1800 in the
// reaching set a usage by the marker -3; modes 0 and 1 mark output definitions covered.
// 0 or 0x80000002.
KQG_EXPORT int scmSetupOutputRegisters_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pReaching, uint32_t mode);
// Append the spare record at index count of the definitions, uses or webs table (a
// definition also joins the tail of its bucket): 0, or non-zero when the pool cannot grow.
KQG_EXPORT int scmAddDefToList_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmAddUseToList_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmAddWebToList_exc(SCM_SHADER_INFO_EXC* pInfo);
// scmFindMirRegNoDef_exc in class 0 or class 1; the active class is kept.
KQG_EXPORT uint32_t scmFindMirCrfRegNoDef_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst,
                                              int isUse);
KQG_EXPORT uint32_t scmFindMirPredRegNoDef_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst,
                                               int isUse);

// The spare record at index count of the active definitions or webs table, or null when
// the table has no storage. A builder fills it before appending it.
inline DEFINITION_EXC* scmSpareDefinition(SCM_SHADER_INFO_EXC* pInfo) {
    DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    return pDefs->definitions != nullptr ? &pDefs->definitions[pDefs->count] : nullptr;
}
inline WEB_EXC* scmSpareWeb(SCM_SHADER_INFO_EXC* pInfo) {
    WEBS_LIST_EXC* pWebs = pInfo->programInfo->activeWebs;
    return pWebs->webs != nullptr ? &pWebs->webs[pWebs->count] : nullptr;
}
