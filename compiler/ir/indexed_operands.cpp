/*
 * Replaces indexed-register and constant operands with explicit helper instructions, and puts
 * indexed accesses under the live-lanes predicate. An indexed operand first gets an IADD_INDEX
 * that folds its base into a fresh register. The linking step must come later, because it finds
 * each add's reader through the active definition and use lists, then turns the add into a plain
 * IADDI. Constants are fetched by CLD, either by converting the move itself or by a load placed
 * ahead of the reader. Both rewrites draw registers from one program counter and report a failed
 * insertion through the shared mirPoolExhausted flag.
 */
#include "compiler/ir/indexed_operands.h"

#include <algorithm>
#include <iterator>

#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"

namespace {

// The counter's steps and the registers they give: 4 × counter − 67200 is 22400 + 4n.
constexpr uint32_t kIndexRegisterOffset = 3 * SCM_REG_INDEX_FIRST;

// The immediate-form value of an IADD_INDEX.
constexpr uint32_t kIndexAddForm = 2;

// Pass-enable bit of the constant bypass.
constexpr uint64_t kConstantBypassPass = 1ull << 12;

// Hull shaders: the output control points' count field and the predicate whose immediate
// follows a rounded base.
constexpr uint32_t kHsOutputControlPointShift = 6;
constexpr uint32_t kHsControlPointMask = 0x3F;
constexpr uint8_t kDstControlPointOutput = 0x08;
constexpr uint32_t kControlPointPredicate = 6168;

// Opcode numbers of the move forms that can become the load, and the operations whose CLD
// keeps no repeat or that take no bypass.
constexpr uint32_t kFmovOpcode = 0x0C04, kMovOpcode = 0x0CA6;
constexpr uint32_t kNoRepeatOpcodes[] = {0x0E00, 0x0E02};
constexpr uint32_t kMemoryFirst = 0x1001, kMemoryLast = 0x1440;
constexpr uint32_t kNoBypassOpcodes[] = {0x08A3, 0x08A4, 0x0CA9, 0x0CAC, 0x0CAD, 0x0CAE};

// Constant numbers (kind 14): channel in bits 0-1, register in its group in bits 2-5,
// group from bit 14. Load addresses: channel at bit 20, group at bit 12, register below;
// groups above 15 set bit 22 instead of bits 14-19.
constexpr uint32_t kAddressChannelShift = 20;
constexpr uint32_t kAddressGroupShift = 12;
constexpr uint32_t kAddressRegisterMask = 0xFFF;
constexpr uint32_t kAddressHighGroups = 1u << 22;
// These bits cover the group number from its third bit up, so a high group keeps only its two
// lowest bits, at 12 and 13.
constexpr uint32_t kAddressHighGroupBits = 0x3Fu << 14;
constexpr uint32_t kLastLowGroup = 15;

// The live-lanes predicate and the loads that run under it.
struct OpcodeRange {
    uint32_t first;
    uint32_t last;
};
// Both ends of a range are included.
constexpr OpcodeRange kIndexedLoads[] = {{0x1001, 0x1003}, {0x1101, 0x1103}, {0x1105, 0x1107}, {0x1005, 0x1007}};

// The opcode word also carries attribute bits such as EU_ATTR_DST, so range and list tests go
// through the bare number.
uint32_t opcodeOf(const MIR_INST_EXC* pInst) { return scmEUOpcode(pInst->opcodeWord); }

// For both kinds regNo names the register holding the index, and indexBase is the constant offset
// added to it.
bool isIndexedKind(uint32_t kind) { return kind == SCM_KIND_REG_INDEXED || kind == SCM_KIND_XSHARP_INDEXED; }

// Mode 1 puts the new instruction ahead of pPosition, mode 0 after it. The insertion call takes
// the position and hands back the new instruction through the same pointer, hence the local copy.
// On failure the program flag is set here, so callers only have to stop on null.
MIR_INST_EXC* newInstruction(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pPosition, int mode) {
    MIR_INST_EXC* pNew = pPosition;
    if (scmInsertMirInstAutoUpdate_exc(&pNew, pInfo, nullptr, mode) != SCM_STATUS_SUCCESS) {
        pInfo->programInfo->mirPoolExhausted = 1;
        return nullptr;
    }
    return pNew;
}

// ---- indexed operands ---------------------------------------------------------------------------

// A hull shader's control-point output base rounded down to whole output vertices; the
// control-point predicate's immediate set earlier follows by the same amount.
uint32_t controlPointBase(SCM_SHADER_INFO_EXC* pInfo, ROUTINE_EXC* pRoutine, MIR_INST_EXC* pInst, uint32_t base) {
    // With d = 4 and base = 28, base / 4 is 7 and spread is 3 & 7 = 3. The predicate's immediate
    // is then shifted left by 3 and the base returned is 28 - 28 % 16 = 16. A count of 0 gives
    // spread 0, which returns before the modulo could divide by zero.
    const uint32_t d = (pInfo->hsWord >> kHsOutputControlPointShift) & kHsControlPointMask;
    const bool applies = scmShaderType(pInfo->shaderVersion) == SCM_SHADER_HULL &&
                         scmHsFoldingMode(pInfo) != 0 && (pInst->dst.dstMode & kDstControlPointOutput);
    const uint32_t spread = d != 0 ? (d - 1) & (base / 4) : 0;
    if (!applies || spread == 0) {
        return base;
    }
    // Only definitions ahead of pInst in the routine's list are changed, and they are changed in
    // place.
    for (MIR_INST_EXC* p = pRoutine->firstMir; p != nullptr && p != pInst; p = p->nextInst) {
        if (p->opcodeWord == EU_MOVIMM && p->dst.regKind == SCM_KIND_PREDICATE && p->dst.regNo == kControlPointPredicate) {
            p->src[0].regNo <<= spread;
        }
    }
    return base - base % (4 * d);
}

// The references let one helper serve destinations and sources alike. The operand keeps its
// indexed kind but now names the add's result. On failure it is left untouched.
bool patchIndexedOperand(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t& regNo, uint16_t& indexBase,
                         MIR_INST_EXC*& pLoader, uint16_t xSharp, uint32_t base) {
    const uint32_t indexReg = scmAddCrfBaseOffsetPatch_exc(pInfo, pInst, regNo, base, &pLoader, xSharp);
    if (indexReg == SCM_NONE) {
        return false;
    }
    regNo = indexReg;
    // The base is now part of the add, so keeping it here would count it twice.
    indexBase = 0;
    return true;
}

// Each indexed operand gets its own add and register, even when two share an index. The later link
// depends on this, since it recognises an operand by register number alone. A failed insertion
// leaves the remaining operands unpatched.
void patchIndexedInstruction(SCM_SHADER_INFO_EXC* pInfo, ROUTINE_EXC* pRoutine, MIR_INST_EXC* pInst) {
    MIR_DST_REG& dst = pInst->dst;
    if ((pInst->opcodeWord & EU_ATTR_DST) && isIndexedKind(dst.regKind)) {
        const uint32_t base = controlPointBase(pInfo, pRoutine, pInst, dst.indexBase);
        if (!patchIndexedOperand(pInfo, pInst, dst.regNo, dst.indexBase, dst.indexLoader, dst.indexReg, base)) {
            return;
        }
    }
    for (uint32_t s = 0; s < 3; ++s) {
        MIR_SRC_REG& src = pInst->src[s];
        if (scmMirReadsSource(pInst, s) && isIndexedKind(src.regKind) &&
            !patchIndexedOperand(pInfo, pInst, src.regNo, src.indexBase, src.indexLoader, src.indexReg,
                                 src.indexBase)) {
            return;
        }
    }
}

// ---- constant operands --------------------------------------------------------------------------

uint32_t constantAddress(uint32_t h) {
    // For h = 0x400D the group is 1, the register 3 and the channel 1, which gives 0x100000 |
    // 0x1000 | 3 = 0x101003. The register mask is needed because h >> 2 still holds the group
    // above bit 11.
    const uint32_t group = h >> 14;
    uint32_t address = (h & 3) << kAddressChannelShift | group << kAddressGroupShift | ((h >> 2) & kAddressRegisterMask);
    // Group 17 first gives 0x11000; clearing bits 14-19 leaves 0x1000, and the flag makes it
    // 0x401000.
    if (group > kLastLowGroup) {
        address = (address & ~kAddressHighGroupBits) | kAddressHighGroups;
    }
    return address;
}

// h is passed by value, so a caller may hand in the regNo of the very operand being overwritten.
void readAddress(MIR_SRC_REG& src, uint32_t h) {
    src.regKind = SCM_KIND_IMMEDIATE;
    src.regNo = constantAddress(h);
    src.modifier = 0;
}

// The move itself loads the constant: a move without modifier, saturation, replication
// limit or condition codes.
bool becomesLoad(const MIR_INST_EXC* pInst) {
    // The conversion overwrites the opcode and clears the source modifier, so a move that relies
    // on a modifier must keep its own instruction and have a load inserted instead.
    const uint32_t opcode = opcodeOf(pInst);
    const MIR_SRC_REG& src = pInst->src[0];
    return (opcode == kFmovOpcode || opcode == kMovOpcode) && src.regKind == SCM_KIND_CONSTANT && src.modifier == 0 &&
           !(src.chanSel & SCM_SRC_NO_REPLICATION) && !(pInst->dst.modifier & 1) &&
           !scmMirFlag(pInst, SCM_MIRF_SETS_CC);
}

// The move becomes CLD; a result shift moves to an FMOV after it.
void moveToLoad(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    pInst->opcodeWord = EU_CLD;
    readAddress(pInst->src[0], pInst->src[0].regNo);
    if (pInst->dst.shift == 0) {
        return;
    }
    // The destination is copied while it still holds the shift, and only then is the load's shift
    // cleared, so the shift is applied once. The FMOV reads back the register the load has just
    // written. If the insertion fails, the shift stays on the load and the pass reports out of
    // memory.
    MIR_INST_EXC* pShift = newInstruction(pInfo, pInst, 0);
    if (pShift == nullptr) {
        return;
    }
    pShift->opcodeWord = EU_FMOV;
    pShift->dst = pInst->dst;
    pShift->repeatNo = pInst->repeatNo;
    pShift->src[0].regKind = pInst->dst.regKind;
    pShift->src[0].regNo = pInst->dst.regNo;
    pInst->dst.shift = 0;
}

// repeatNo counts the repetitions after the first, so 0 means the load runs once. A source marked
// as not replicated has one value for all repetitions and needs just one load.
uint32_t loadRepeat(const MIR_INST_EXC* pInst, const MIR_SRC_REG& src) {
    const uint32_t opcode = opcodeOf(pInst);
    const bool memory = opcode >= kMemoryFirst && opcode <= kMemoryLast;
    const bool bundled = scmMirFlag(pInst, SCM_MIRF_BUNDLE);
    if (scmIsOneOf(opcode, kNoRepeatOpcodes) || (src.chanSel & SCM_SRC_NO_REPLICATION) ||
        (!memory && opcode != 0x0400 && opcode != 0x0500 && bundled)) {
        return 0;
    }
    return pInst->repeatNo;
}

bool bypassAllowed(const SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst) {
    // All source slots are checked, including those the opcode does not read; one forwarded
    // operand already rules out the bypass.
    for (const MIR_SRC_REG& src : pInst->src) {
        if (scmIsForwardedKind(src.regKind)) {
            return false;
        }
    }
    const uint32_t combineClass = scmStaticCombineType_exc(pInst->opcodeWord);
    const bool combinable =
        combineClass == SCM_COMBINE_ALU || combineClass == SCM_COMBINE_FMT || combineClass == SCM_COMBINE_POST;
    return (pInfo->passMask & kConstantBypassPass) && combinable && !scmIsOneOf(opcodeOf(pInst), kNoBypassOpcodes);
}

// A CLD of source s's constant before the instruction's bundle.
MIR_INST_EXC* insertLoad(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, const MIR_SRC_REG& src) {
    MIR_INST_EXC* pLoad = newInstruction(pInfo, pInst, 1);
    if (pLoad != nullptr) {
        pLoad->opcodeWord = EU_CLD;
        pLoad->repeatNo = loadRepeat(pInst, src);
        readAddress(pLoad->src[0], src.regNo);
    }
    return pLoad;
}

// The bypass load joins the instruction's bundle; every source reading the constant reads
// the bypass register.
void loadIntoBypass(MIR_INST_EXC* pInst, MIR_INST_EXC* pLoad, uint32_t constant) {
    // constant must be a copy, because the loop below sets the matching operands' regNo to 0, and
    // a reference to the first of them would stop later matches.
    pLoad->dst.regKind = SCM_KIND_BYPASS;
    pLoad->dst.regNo = 0;
    pLoad->dst.writeMask = 0xF;
    scmSetMirFlag(pLoad, SCM_MIRF_BUNDLE, true);
    pLoad->partner = pInst;
    for (uint32_t s = 0; s < 3; ++s) {
        MIR_SRC_REG& src = pInst->src[s];
        if (scmMirReadsSource(pInst, s) && src.regKind == SCM_KIND_CONSTANT && src.regNo == constant) {
            src.regKind = SCM_KIND_BYPASS;
            src.regNo = 0;
        }
    }
}

void loadIntoRegister(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pLoad, MIR_SRC_REG& src) {
    // The number is new for each load, so no other reader of the constant shares this register.
    const uint32_t reg = scmNextIndexRegNo_exc(pInfo);
    pLoad->dst.regKind = SCM_KIND_GENERAL;
    pLoad->dst.regNo = reg;
    pLoad->dst.writeMask = 0xF;
    src.regKind = SCM_KIND_GENERAL;
    src.regNo = reg;
}

void resolveConstants(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    if (becomesLoad(pInst)) {
        moveToLoad(pInfo, pInst);
        return;
    }
    // An instruction gets at most one bypass load. If it reads constants A, A and B and the bypass
    // is allowed, A's load turns the first two sources into bypass reads, the second is then
    // skipped as no longer constant, and B comes through a register.
    bool bypassTaken = !bypassAllowed(pInfo, pInst);
    for (uint32_t s = 0; s < 3; ++s) {
        MIR_SRC_REG& src = pInst->src[s];
        if (!scmMirReadsSource(pInst, s) || src.regKind != SCM_KIND_CONSTANT) {
            continue;
        }
        MIR_INST_EXC* pLoad = insertLoad(pInfo, pInst, src);
        // The remaining constants stay unresolved, but newInstruction has set the flag that
        // scmResolveCSharps_exc turns into its error status.
        if (pLoad == nullptr) {
            return;
        }
        // The bypass register is read once per repetition: a constant that every
        // repetition reads as one value comes through a register read without repeat.
        const bool readOnce = (src.chanSel & SCM_SRC_NO_REPLICATION) && pInst->repeatNo > 0;
        if (!bypassTaken && !readOnce) {
            loadIntoBypass(pInst, pLoad, src.regNo);
            bypassTaken = true;
        } else {
            loadIntoRegister(pInfo, pLoad, src);
        }
    }
}

// ---- the live-lanes predicate -------------------------------------------------------------------

bool qualifiesForIndexingPredicate(const MIR_INST_EXC* pInst) {
    if (isIndexedKind(pInst->dst.regKind)) {
        return true;
    }
    for (uint32_t s = 0; s < 3; ++s) {
        if (scmMirReadsSource(pInst, s) && isIndexedKind(pInst->src[s].regKind)) {
            return true;
        }
    }
    const uint32_t opcode = opcodeOf(pInst);
    return std::any_of(std::begin(kIndexedLoads), std::end(kIndexedLoads),
                       [opcode](const OpcodeRange& r) { return opcode >= r.first && opcode <= r.last; });
}

// A predicate change must cover the whole bundle, so the walk goes back to its first member.
MIR_INST_EXC* bundleStart(MIR_INST_EXC* pInst) {
    while (scmMirContinuesBundle(pInst)) {
        pInst = pInst->prevInst;
    }
    return pInst;
}

// Testing nextInst as well ends a bundle at the end of the list, which keeps the loops that follow
// nextInst from reaching null.
bool continuesToNext(const MIR_INST_EXC* pInst) {
    return scmMirFlag(pInst, SCM_MIRF_BUNDLE) && pInst->nextInst != nullptr;
}

}  // namespace

// The counter is advanced before use. Going from 22400 to 22401 gives 4 * 22401 - 67200 = 22404.
// The step of 4 leaves room for one number per channel.
uint32_t scmNextIndexRegNo_exc(SCM_SHADER_INFO_EXC* pInfo) {
    return 4 * ++pInfo->programInfo->vecTempCounter - kIndexRegisterOffset;
}

// Builds register = index + base ahead of pInst and returns the new register, or SCM_NONE with
// *ppLoader unchanged. xSharp travels as the third operand.
uint32_t scmAddCrfBaseOffsetPatch_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t indexReg, uint32_t base,
                                      MIR_INST_EXC** ppLoader, uint32_t xSharp) {
    MIR_INST_EXC* pAdd = newInstruction(pInfo, pInst, 1);
    if (pAdd == nullptr) {
        return SCM_NONE;
    }
    const uint32_t reg = scmNextIndexRegNo_exc(pInfo);
    pAdd->opcodeWord = EU_IADD_INDEX;
    pAdd->dst.regKind = SCM_KIND_GENERAL;
    pAdd->dst.regNo = reg;
    pAdd->dst.writeMask = 0xF;
    pAdd->src[0].regKind = SCM_KIND_GENERAL;
    pAdd->src[0].regNo = indexReg;
    pAdd->src[1].regKind = SCM_KIND_IMMEDIATE;
    pAdd->src[1].regNo = base;
    pAdd->src[2].regKind = SCM_KIND_IMMEDIATE;
    pAdd->src[2].regNo = xSharp;
    pAdd->immValue = kIndexAddForm;
    // Keeps the instruction the add was made for. The operand's loader is cleared below and stays
    // null until scmLinkIndexReg_exc fills it in.
    pAdd->loopRecord = pInst;
    *ppLoader = nullptr;
    return reg;
}

int scmPatchCrfIndexedAddress_exc(SCM_SHADER_INFO_EXC* pInfo) {
    scmForEachBlockInstruction(pInfo, [&](ROUTINE_EXC* pRoutine, MIR_INST_EXC* pInst) {
        patchIndexedInstruction(pInfo, pRoutine, pInst);
    });
    // This is the routine count, not a status; a failed insertion shows only in mirPoolExhausted.
    return static_cast<int>(pInfo->routineCount);
}

// Links at most one operand, with the destination taking precedence over the sources. Returns 1 if
// an operand was linked, 0 if none is indexed by the loader's register.
int scmLinkIndexReg_exc(MIR_INST_EXC* pLoader, MIR_INST_EXC* pUser) {
    const uint32_t reg = pLoader->dst.regNo;
    if ((pUser->opcodeWord & EU_ATTR_DST) && isIndexedKind(pUser->dst.regKind) && pUser->dst.regNo == reg) {
        pUser->dst.indexLoader = pLoader;
        return 1;
    }
    for (MIR_SRC_REG& src : pUser->src) {
        if (isIndexedKind(src.regKind) && src.regNo == reg) {
            src.indexLoader = pLoader;
            return 1;
        }
    }
    return 0;
}

void scmLinkCrfIndexBaseInst_exc(SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    scmForEachBlockInstruction(pInfo, [&](ROUTINE_EXC*, MIR_INST_EXC* pInst) {
        if (pInst->opcodeWord != EU_IADD_INDEX) {
            return;
        }
        // The opcode changes before any of the early exits, so an add that cannot be linked still
        // becomes an ordinary IADDI.
        pInst->opcodeWord = EU_IADDI;
        if (scmMirFlag(pInst, SCM_MIRF_INPUT_INDEX_ADD)) {
            return;
        }
        const uint32_t def = scmFindDefForInst_exc(pInfo, pInst->dst.regNo, pInst, 1);
        const DEFINITIONS_LIST_EXC* pDefs = pProgram->activeDefs;
        if (def == SCM_NONE || pDefs == nullptr || def >= pDefs->count) {
            return;
        }
        // The first use is enough, because the patch gives each add a register that a single
        // operand reads.
        const uint32_t use = pDefs->definitions[def].firstUse;
        const USES_LIST_EXC* pUses = pProgram->activeUses;
        if (use != SCM_NONE && pUses != nullptr && use < pUses->count) {
            MIR_INST_EXC* pUser = pUses->usages[use].useInst;
            // useInst can hold a marker value in place of a pointer, so it is tested before being
            // dereferenced.
            if (pUser != nullptr && reinterpret_cast<uintptr_t>(pUser) != SCM_MIR_MARKER_2) {
                scmLinkIndexReg_exc(pInst, pUser);
            }
        }
    });
}

// Finds the reader in the given block, within pInst's own routine, that has the lowest index in
// the use list. Null means that either list is absent or no such reader exists.
MIR_INST_EXC* scmGetFirstDefUsedInBlock_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t block) {
    const SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const DEFINITIONS_LIST_EXC* pDefs = pProgram->activeDefs;
    const USES_LIST_EXC* pUses = pProgram->activeUses;
    if (pDefs == nullptr || pUses == nullptr) {
        return nullptr;
    }
    uint32_t best = SCM_NONE;
    // Each repetition writes its own channel with its own definition; repeatNo = 3 checks four of
    // them.
    for (uint32_t c = 0; c <= pInst->repeatNo; ++c) {
        const uint32_t def = scmFindDefForInst_exc(pInfo, scmRegChannelOf(pInst->dst.regNo, c), pInst, 1);
        if (def == SCM_NONE || def >= pDefs->count) {
            continue;
        }
        for (uint32_t u = pDefs->definitions[def].firstUse; u != SCM_NONE && u < pUses->count;
             u = pUses->usages[u].nextUseOfDef) {
            const MIR_INST_EXC* pUser = pUses->usages[u].useInst;
            const bool real = pUser != nullptr && reinterpret_cast<uintptr_t>(pUser) < SCM_MIR_MARKER_3;
            // The whole chain is searched for the minimum, since nothing here relies on the chain
            // being in index order.
            if (real && pUser->routineNo == pInst->routineNo && pUser->blockNo == block && u < best) {
                best = u;
            }
        }
    }
    return best != SCM_NONE ? pUses->usages[best].useInst : nullptr;
}

int scmResolveCSharps_exc(SCM_SHADER_INFO_EXC* pInfo) {
    scmForEachBlockInstruction(pInfo, [&](ROUTINE_EXC*, MIR_INST_EXC* pInst) {
        if (pInst->opcodeWord != 0) {
            resolveConstants(pInfo, pInst);
        }
    });
    // The flag belongs to the program rather than to this pass, so an exhaustion recorded earlier
    // and not cleared also yields the error.
    return pInfo->programInfo->mirPoolExhausted ? SCM_STATUS_OUT_OF_MEMORY : SCM_STATUS_SUCCESS;
}

// Works on whole bundles: either all members receive the predicate or none does. An instruction
// whose fourth predicate slot is taken is left alone.
void scmSetIndexingPredicate_exc(SCM_SHADER_INFO_EXC*, MIR_INST_EXC* pInst) {
    if (pInst->pred[3].present || !qualifiesForIndexingPredicate(pInst)) {
        return;
    }
    MIR_INST_EXC* pFirst = bundleStart(pInst);
    const bool bundled = pFirst != pInst || continuesToNext(pInst);
    // This pass only checks, so a member that refuses the predicate is found before anything has
    // been written. A lone instruction skips it, its own slot having been tested above.
    for (MIR_INST_EXC* p = pFirst; bundled; p = p->nextInst) {
        if (p->pred[3].present || scmMirFlag(p, SCM_MIRF_NO_BLOCK_PRED)) {
            return;
        }
        if (!continuesToNext(p)) {
            break;
        }
    }
    // For a lone instruction pFirst is pInst, and the loop ends after one step.
    for (MIR_INST_EXC* p = pFirst;; p = p->nextInst) {
        p->pred[3] = {SCM_PRED_LIVE_LANES, 1, 0};
        if (!continuesToNext(p)) {
            break;
        }
    }
}
