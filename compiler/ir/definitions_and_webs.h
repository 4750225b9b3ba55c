// The definitions, usages and webs of the active register class: the hash of definitions
// by register, the lookups the passes make all the time (which definition of register r
// instruction i reads, which web holds it, which definition i makes), the small list
// operations on the chains of definitions and usages, and the removal of live ranges that
// liveness shows where no definition leads.
//
// A definition hashes into bucket (register & 0xFF), at the tail of the bucket's chain.
// Registers of the indexable arrays (0xC9000 and up) are looked up by their array: the key
// is the array's base number, whose bucket is always 0.
#pragma once

#include <cstdint>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/record_moves.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "platform/export.h"

struct MIR_INST_EXC;

// The hash key of a register: its array's base number for array registers.
inline constexpr uint32_t scmDefKey(uint32_t reg) { return scmIsXSharpReg(reg) ? reg & ~0xFFu : reg; }

// Whether the definition is one of register r's own: equal register, or for an array
// register an array definition of the same array.
inline bool scmDefinesReg(const DEFINITION_EXC& def, uint32_t reg) {
    if (scmIsXSharpReg(reg)) {
        return (def.defFlags & SCM_DEF_ARRAY) && def.groupKey == scmXSharpArrayOf(reg);
    }
    return def.defReg == reg;
}

// A member of a register group (array definitions use the group fields otherwise).
inline bool scmIsGroupedDef(const DEFINITION_EXC& def) {
    return (def.defFlags & SCM_DEF_GROUPED) && !(def.defFlags & SCM_DEF_ARRAY);
}

// An edit of the code, or of the tables themselves: the general class's tables are no
// longer what a build would make, and the next pass that wants them builds them.
inline void scmWebsOutdated(SCM_SHADER_INFO_EXC* pInfo) {
    if (pInfo != nullptr && pInfo->programInfo != nullptr) {
        pInfo->programInfo->generalWebs &= static_cast<uint8_t>(~SCM_WEBS_CURRENT);
    }
}

// The active class's tables emptied, freed or being rebuilt: when the class is the
// general one, they are neither current nor kept any more.
inline void scmActiveWebsReset(SCM_PROGRAM_INFO_EXC* pProgram) {
    if (pProgram->activeClass == SCM_CLASS_GENERAL) {
        pProgram->generalWebs &= static_cast<uint8_t>(~(SCM_WEBS_CURRENT | SCM_WEBS_KEPT));
    }
}

// The general class's tables were just built from the code as it stands (whole only when
// the builder says so).
inline void scmGeneralWebsBuilt(SCM_PROGRAM_INFO_EXC* pProgram) {
    pProgram->generalWebs = static_cast<uint8_t>((pProgram->generalWebs | SCM_WEBS_CURRENT) & ~SCM_WEBS_WHOLE);
}

// Whether a pass may take the general class's tables as they stand: the pipeline shares
// them with it, and nothing has edited the code or the tables since they were built.
inline bool scmSharedWebsCurrent(const SCM_PROGRAM_INFO_EXC* pProgram) {
    constexpr uint8_t kBoth = SCM_WEBS_CURRENT | SCM_WEBS_SHARED;
    return (pProgram->generalWebs & kBoth) == kBoth && pProgram->defs[SCM_CLASS_GENERAL].definitions != nullptr;
}

// The end of a pass that may hand the general class's tables on (the general class
// selected): kept for the next pass when the pipeline shares them and the pass left them
// current, released otherwise.
inline void scmLeaveGeneralWebs(SCM_SHADER_INFO_EXC* pInfo) {
    scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_GENERAL);
    if (scmSharedWebsCurrent(pInfo->programInfo)) {
        pInfo->programInfo->generalWebs |= SCM_WEBS_KEPT;
    } else {
        scmFreeWebsDefsUsesSpace(pInfo);
    }
}

// Empty tables whose array pointers name their pools' storage again, for a rebuild.
inline void scmEmptyDefinitions(DEFINITIONS_LIST_EXC* pDefs) {
    scmFillRecord(&pDefs->buckets, 0xFF);  // every head SCM_NONE
    pDefs->count = 0;
    pDefs->pool.used = 0;
    pDefs->definitions = static_cast<DEFINITION_EXC*>(pDefs->pool.area);
}
inline void scmEmptyUsages(USES_LIST_EXC* pUses) {
    pUses->count = 0;
    pUses->pool.used = 0;
    pUses->usages = static_cast<USAGE_EXC*>(pUses->pool.area);
}
inline void scmEmptyWebs(WEBS_LIST_EXC* pWebs) {
    pWebs->count = 0;
    pWebs->groupWebCount = 0;
    pWebs->fixedWebCount = 0;
    pWebs->arrayWebCount = 0;
    pWebs->pool.used = 0;
    pWebs->webs = static_cast<WEB_EXC*>(pWebs->pool.area);
}


// Calls visit(index) for the definitions of bucket (key & 0xFF) in chain order; `visit`
// may change the definitions but not the chain.
template <typename F>
void scmForEachDefInBucket(const DEFINITIONS_LIST_EXC* pDefs, uint32_t key, F visit) {
    for (uint32_t d = pDefs->buckets[key & 0xFF]; d < pDefs->count; d = pDefs->definitions[d].nextInBucket) {
        visit(d);
    }
}

// Calls visit(index) for every definition of register r (scmDefinesReg).
template <typename F>
void scmForEachDefOfReg(const DEFINITIONS_LIST_EXC* pDefs, uint32_t reg, F visit) {
    scmForEachDefInBucket(pDefs, scmDefKey(reg), [&](uint32_t d) {
        if (scmDefinesReg(pDefs->definitions[d], reg)) {
            visit(d);
        }
    });
}

// Calls visit(index) for the usages of a chain threaded through `next`.
template <typename F>
void scmForEachUsage(const USES_LIST_EXC* pUses, uint32_t first, uint32_t USAGE_EXC::*next, F visit) {
    for (uint32_t u = first; u < pUses->count; u = pUses->usages[u].*next) {
        visit(u);
    }
}

// Calls visit(index) for the definitions of a web in chain order.
template <typename F>
void scmForEachDefOfWeb(const DEFINITIONS_LIST_EXC* pDefs, uint32_t first, F visit) {
    for (uint32_t d = first; d < pDefs->count;) {
        const uint32_t next = pDefs->definitions[d].nextDefInWeb;
        visit(d);
        d = next;
    }
}

// Lookups; each returns SCM_NONE (or 0) when nothing matches.
//
// The first definition of r (with `exact`, only one made by instruction i); for an array
// register also an array definition of the same array made by i.
KQG_EXPORT uint32_t scmFindDefForInst_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst, int exact);
// The first (definition, usage) pair by which instruction i reads r: 1 and both stored, or
// 0; the next pair after the one given, through the same definition's chain and then the
// following definitions of r. Together they give every pair once.
KQG_EXPORT int scmFindFirstDefForUsage_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst,
                                           uint32_t* pDef, uint32_t* pUsage);
KQG_EXPORT int scmFindNextDefForUsage_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst,
                                          uint32_t* pDef, uint32_t* pUsage);
// The next definition of r after *pCursor (SCM_NONE: the first), stored and returned.
KQG_EXPORT uint32_t scmFindNextDefForReg_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, uint32_t* pCursor);
// With isUse set the first definition of r that instruction i reads; otherwise the first
// definition in r's bucket that i makes, whatever its register.
KQG_EXPORT uint32_t scmFindMirRegNoDef_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst, int isUse);
// The web of that definition.
KQG_EXPORT uint32_t scmFindMirRegNoWeb_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst, int isUse);
// Of the first usages of i's own definitions of its four destination channels, the
// instruction of the earliest recorded one; null when none has a usage.
KQG_EXPORT MIR_INST_EXC* scmFindFirstUsageForFullMask_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst);

// Fills the spare usage record at index count (next usage SCM_NONE) and returns its
// index; the caller links it and appends it (scmAddUseToList_exc). SCM_NONE when the list
// has no storage.
KQG_EXPORT uint32_t scmCreateUsage_exc(USES_LIST_EXC* pUses, MIR_INST_EXC* pInst, uint32_t source, uint32_t lane);
// Appends the definition to the web's chain (the web's first when it has none).
KQG_EXPORT void scmAddDefToWeb_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, uint32_t def);
// Appends the usage to the definition's chain; the web is not used.
KQG_EXPORT void scmAddUsageToWeb_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, uint32_t def, uint32_t usage);
// Pushes the usage on the web's distinct-usage list; the caller knows that no usage of its
// instruction is there.
KQG_EXPORT void scmAddNonDupUsageToWeb_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, uint32_t usage);
// Unlinks the usage, and the earlier usages of its instruction, from the definition's chain
// and from the web's distinct-usage list; usages of other instructions stay. Returns 1.
KQG_EXPORT int scmRemoveUsageFromWeb_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, uint32_t def, uint32_t usage);
// Removes the first entry of the web's distinct-usage list made by the instruction.
KQG_EXPORT void scmRemoveNonDupUsageFromWeb_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, MIR_INST_EXC* pInst);
// Rebuilds the web's distinct-usage list: one usage per using instruction, the first in
// chain order.
KQG_EXPORT void scmLinkAllUsesOfWeb_exc(SCM_SHADER_INFO_EXC* pInfo, WEB_EXC* pWeb);
// Spreads the alpha-calculation mark of pixel shaders backwards from EMITALPHA to the
// definition the instruction reads (classes 0 and 1).
KQG_EXPORT void scmSetAlphaCalculation_dst(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t def, uint32_t,
                                           uint32_t);
// Every usage of every definition of the web: *pUsage SCM_NONE starts. 1 with both set, 0
// (*pDef SCM_NONE) at the end.
KQG_EXPORT int scmGetNextUsageInWeb_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, uint32_t* pDef, uint32_t* pUsage);
// Unlinks the definition from the web's chain; its web field stays.
KQG_EXPORT void scmRemoveDefFromWeb_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, uint32_t def);
// Debugging walks; this build prints nothing. scmDumpInAndOut_exc clears the visited mark
// of every block in each routine's block order.
KQG_EXPORT void scmDumpDuChains_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT void scmDumpWebs_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT void scmDumpInAndOut_exc(SCM_SHADER_INFO_EXC* pInfo);

// After liveness: definitions live at the entry without being defined there are dropped,
// and the drop is carried along the blocks of every routine.
KQG_EXPORT void scmRemoveNoDefineLiveRange_exc(SCM_SHADER_INFO_EXC* pInfo);
// Clears at routine 0's entry block (the last of its block order) the definitions live
// there but not defined, except pseudo-definitions and x# array writes: 1 when it cleared one.
KQG_EXPORT int scmFindAndClearNoDefineLiveForEntryBlock_exc(ROUTINE_EXC* pRoutine, DEFINITIONS_LIST_EXC* pDefs);
KQG_EXPORT void scmFindClearNoDefineLiveForSuccBlock_exc(BLOCKFLOW_EXC* pCur, BLOCKFLOW_EXC* pSucc,
                                                         DEFINITIONS_LIST_EXC* pDefs);
KQG_EXPORT void scmRecoverRemovedDefineInSmallPrevBlock_exc(BLOCKFLOW_EXC* pFrom, BLOCKFLOW_EXC* pTo,
                                                            DEFINITIONS_LIST_EXC* pDefs);
