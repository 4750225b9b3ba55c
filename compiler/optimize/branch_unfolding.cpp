/*
 * Looks in each routine for a two-armed join block j to which one predecessor brings the constant
 * 0 through phi functions, and gives both arms their own instance of j's code so that later
 * folding can treat them apart. The arm that ends in a jump to j receives fresh copies; the arm
 * that runs on into j takes over the original instructions. Old phi uses are dropped first, new
 * phi functions are made for results read beyond j, then come the copy, the merge and a fix-up of
 * the phi sources. That order matters, because the steps recognise j's instructions by their block
 * number, which the merge changes. Use lists, versions and lattice values are kept up along the
 * way.
 */
#include "compiler/optimize/branch_unfolding.h"

#include <cstring>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/ssa_construction.h"
#include "compiler/optimize/sccp_channel_rules.h"
#include "compiler/optimize/scm_ssa_optimize_exc.h"
#include "compiler/optimize/sparse_conditional_constant_propagation.h"

namespace {

using sccp_rules::addUse;
using sccp_rules::definedRegister;
using sccp_rules::definesOwnVersion;
using sccp_rules::definitionChannel;
using sccp_rules::hasLatticeValues;
using sccp_rules::kChannels;
using sccp_rules::lastChannel;
using sccp_rules::linkedValue;
using sccp_rules::phiChannel;
using sccp_rules::writesChannel;

using sccp_rules::kCompareAlways;

SCCP_INFO_EXC& sccp(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->sccpInfo; }
ROUTINE_EXC& routineOf(SCM_SHADER_INFO_EXC* pInfo, uint32_t i) { return pInfo->programInfo->routines[i]; }

// Instructions of neighbouring blocks are linked in one chain, so the walk must stop at lastMir.
// The next link is read after the visit, so the visitor must not unlink the instruction it is
// given.
template <typename F>
void forEachInstruction(const BASIC_BLOCK& block, F visit) {
    if (block.firstMir == nullptr) {
        return;
    }
    for (MIR_INST_EXC* p = block.firstMir;; p = p->nextInst) {
        visit(p);
        if (p == block.lastMir || p->nextInst == nullptr) {
            return;
        }
    }
}

// The first instructions of the block's code up to the n-th, counted from 0.
MIR_INST_EXC* nthFrom(MIR_INST_EXC* pFirst, uint32_t n) {
    // Follows the chain without looking at block ends; null when it runs out before n steps.
    for (uint32_t k = 0; k < n && pFirst != nullptr; ++k) {
        pFirst = pFirst->nextInst;
    }
    return pFirst;
}

// The inverse of nthFrom: the third instruction of the block gives 2, and nthFrom(first copy, 2)
// then finds its copy. This pairing holds only while copies stand in the same order as the
// originals with nothing between them.
uint32_t positionIn(const BASIC_BLOCK& block, const MIR_INST_EXC* pInst) {
    uint32_t n = 0;
    for (const MIR_INST_EXC* p = block.firstMir; p != nullptr && p != pInst; p = p->nextInst) {
        ++n;
    }
    return n;
}

// The value starts as TOP with an empty use list. Null when the pool gives no record, which
// callers report as out of memory.
SCCP_LATTICE_VALUE_EXC* newValue(SCM_SHADER_INFO_EXC* pInfo, void* pDefiner, uint32_t channel, bool isPhi) {
    auto* pValue = static_cast<SCCP_LATTICE_VALUE_EXC*>(scmAllocateFromLookasideList_exc(pInfo, &sccp(pInfo).latticePool));
    if (pValue != nullptr) {
        std::memset(pValue, 0, sizeof *pValue);
        pValue->state = SCCP_TOP;
        pValue->definer = pDefiner;
        pValue->channel = channel;
        pValue->isPhiDef = isPhi ? 1 : 0;
    }
    return pValue;
}

// Gives the instruction its own cleared table of channel values; a null entry means that the
// channel has no value. On failure the instruction is left with a null table.
bool newTable(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    auto** ppTable = static_cast<SCCP_LATTICE_VALUE_EXC**>(scmAllocateFromLookasideList_exc(pInfo, &sccp(pInfo).channelPool));
    pInst->ssaLattice = ppTable;
    if (ppTable != nullptr) {
        std::memset(ppTable, 0, kChannels * sizeof *ppTable);
    }
    return ppTable != nullptr;
}

// Phi functions and instructions keep their position in different fields. For an instruction the
// block number is read as it stands now, so the answer changes once the merge has renumbered it.
bool userIn(const SSA_USE_EXC* pUse, uint32_t i, uint32_t j) {
    if (pUse->userIsPhi) {
        const auto* pPhi = static_cast<const tagPHI_FUNCTION_EXC*>(pUse->user);
        return pPhi->phiRoutine == i && pPhi->phiBlock == j;
    }
    const auto* pInst = static_cast<const MIR_INST_EXC*>(pUse->user);
    return pInst->routineNo == i && pInst->blockNo == j;
}

// Goes by the position stored in the phi record, not by membership in the block's list, so a phi
// function already dropped from the list is still recognised through the sources that point to it.
bool isPhiOf(const void* pDef, uint32_t i, uint32_t j) {
    const auto* pPhi = static_cast<const tagPHI_FUNCTION_EXC*>(pDef);
    return pPhi != nullptr && pPhi->phiRoutine == i && pPhi->phiBlock == j;
}

// The source for the edge whose predecessor position is `key`, or null when the phi function has
// none for it.
PHI_SOURCE_EXC* sourceFrom(const tagPHI_FUNCTION_EXC* pPhi, uint32_t key) {
    for (PHI_SOURCE_EXC* p = pPhi->phiSources; p != nullptr; p = p->nextSource) {
        if (p->predKey == key) {
            return p;
        }
    }
    return nullptr;
}

// The version the instruction gives the register (a channel register), or its first.
uint32_t versionOf(const MIR_INST_EXC* pDef, uint32_t reg) {
    // Compares whole channel registers, so an instruction writing several channels yields the
    // version of the one asked for.
    for (uint32_t m = 0; m <= lastChannel(pDef); ++m) {
        if (definedRegister(pDef, m) == reg) {
            return pDef->ssaVersion[m];
        }
    }
    return pDef->ssaVersion[0];
}

bool hasTwoSuccessors(const BASIC_BLOCK& block) { return block.succ[0] != SCM_NONE && block.succ[1] != SCM_NONE; }

// The predecessor slots are taken as filled from the front: the first SCM_NONE ends the walk.
template <typename F>
void forEachPredecessor(const BASIC_BLOCK& block, F visit) {
    for (uint32_t s = 0; s < SCM_BLOCK_PREDECESSORS && block.preds[s] != SCM_NONE; ++s) {
        visit(block.preds[s]);
    }
}

// Every channel the instruction gives a version of its own, with its lattice value.
template <typename F>
void forEachDefinedChannel(MIR_INST_EXC* pInst, F visit) {
    if (!hasLatticeValues(pInst) || pInst->ssaLattice == nullptr) {
        return;
    }
    for (uint32_t c = 0; c <= lastChannel(pInst); ++c) {
        // Channels that are not written, that have no version of their own or that have no value
        // yet are passed over, so visitors may use the value without a null test.
        if (writesChannel(pInst, c) && definesOwnVersion(pInst, c) && pInst->ssaLattice[c] != nullptr) {
            visit(c, pInst->ssaLattice[c]);
        }
    }
}

// ---- the choice of blocks ---------------------------------------------------------------------

bool usedInside(const tagPHI_FUNCTION_EXC* pPhi, uint32_t i, uint32_t j) {
    // A phi function without a lattice value has no use list and counts as unused.
    if (pPhi->phiLattice == nullptr) {
        return false;
    }
    for (const SSA_USE_EXC* pUse = pPhi->phiLattice->uses; pUse != nullptr; pUse = pUse->nextUse) {
        if (userIn(pUse, i, j)) {
            return true;
        }
    }
    return false;
}

// Whether the phi functions block j reads take the constant 0 along predecessor p: at
// least one does and none refuses. The definition's value is the channel that defines the
// phi's variable.
bool bringsZero(const BASIC_BLOCK& block, uint32_t i, uint32_t j, uint32_t p) {
    bool qualified = false;
    for (const tagPHI_FUNCTION_EXC* pPhi = block.phiList; pPhi != nullptr; pPhi = pPhi->nextPhi) {
        const PHI_SOURCE_EXC* pSource = sourceFrom(pPhi, scmSsaPosition(i, p));
        if (pSource == nullptr || !usedInside(pPhi, i, j)) {
            continue;
        }
        const uint32_t c = phiChannel(pPhi);
        if (!pSource->srcHasDef[c]) {
            return qualified;
        }
        // The lattice value exists here, since usedInside returned true. A phi function that is
        // itself already constant or known at draw time neither qualifies the predecessor nor
        // refuses it.
        const int32_t own = pPhi->phiLattice->state;
        if (own == SCCP_DRAWTIME || own == SCCP_CONST) {
            continue;
        }
        // Only an instruction's own lattice value is examined, so a source defined by another phi
        // function refuses the predecessor.
        if (pSource->srcDefIsPhi[c]) {
            return false;
        }
        const SCCP_LATTICE_VALUE_EXC* pValue =
            definitionChannel(static_cast<const MIR_INST_EXC*>(pSource->srcDef[c]), pPhi->phiVariable);
        // A constant 0 passes; a constant 1, a value still TOP or a missing value refuses the
        // predecessor even if an earlier phi function qualified it.
        if (pValue == nullptr || pValue->state != SCCP_CONST || pValue->value != 0) {
            return false;
        }
        qualified = true;
    }
    return qualified;
}

// The first qualifying predecessor in slot order wins. The walk cannot be broken off, so the test
// on `chosen` skips the work for the rest.
uint32_t constantPredecessor(const BASIC_BLOCK& block, uint32_t i, uint32_t j) {
    uint32_t chosen = SCM_NONE;
    forEachPredecessor(block, [&](uint32_t p) {
        if (chosen == SCM_NONE && bringsZero(block, i, j, p)) {
            chosen = p;
        }
    });
    return chosen;
}

// g has j as its only successor and at most one predecessor t; j has one more predecessor
// x, with one successor and no predecessor but t.
bool shapeFits(const ROUTINE_EXC& routine, uint32_t j, uint32_t g, uint32_t* pX) {
    const BASIC_BLOCK& chosen = routine.blocks[g];
    // A second successor would mean that g can leave without passing through j, and a second
    // predecessor would leave no single block t that decides between the arms.
    if (chosen.succ[0] != j || chosen.succ[1] != SCM_NONE || (chosen.preds[0] != SCM_NONE && chosen.preds[1] != SCM_NONE)) {
        return false;
    }
    // SCM_NONE when g has no predecessor; x is then accepted only if it has none either.
    const uint32_t t = chosen.preds[0];
    uint32_t others = 0;
    *pX = SCM_NONE;
    forEachPredecessor(routine.blocks[j], [&](uint32_t p) {
        if (p != g) {
            ++others;
            *pX = *pX == SCM_NONE ? p : *pX;
        }
    });
    // With exactly one other predecessor j has two arms. The range test must come before the block
    // is indexed. In an if without else, where t goes to g and straight to j, x is t itself and is
    // refused here for its two successors.
    if (others != 1 || *pX >= routine.blockSlots || hasTwoSuccessors(routine.blocks[*pX])) {
        return false;
    }
    // Stays true for an x without predecessors, as nothing contradicts it.
    bool fromT = true;
    forEachPredecessor(routine.blocks[*pX], [&](uint32_t p) { fromT = fromT && p == t; });
    return fromT;
}

// ---- the parts of one unfolding ---------------------------------------------------------------

// A new instruction after pAfter, at the end of block b of routine i.
MIR_INST_EXC* appendTo(SCM_SHADER_INFO_EXC* pInfo, uint32_t i, uint32_t b, MIR_INST_EXC* pAfter) {
    MIR_INST_EXC* pAt = pAfter;
    // The insertion moves pAt from the anchor to the new instruction, which is then placed in
    // block b by hand.
    if (scmInsertMirInst_exc(&pAt, pInfo, nullptr, 0) != SCM_STATUS_SUCCESS) {
        return nullptr;
    }
    pAt->routineNo = i;
    pAt->blockNo = b;
    ROUTINE_EXC& routine = routineOf(pInfo, i);
    BASIC_BLOCK& block = routine.blocks[b];
    // An empty block takes the new instruction as both its ends, even though the anchor then lies
    // outside it. Otherwise lastMir moves only if the anchor was the end, so appending after the
    // newest instruction keeps the range whole.
    if (block.firstMir == nullptr) {
        block.firstMir = pAt;
    }
    if (block.lastMir == nullptr || block.lastMir == pAfter) {
        block.lastMir = pAt;
    }
    // Code added behind the routine's last instruction becomes the new end of the routine.
    if (routine.lastMir == pAfter) {
        routine.lastMir = pAt;
    }
    return pAt;
}

// An always-taken IB to the target block at the end of block b, with a TOP condition.
MIR_INST_EXC* appendJump(SCM_SHADER_INFO_EXC* pInfo, uint32_t i, uint32_t b, MIR_INST_EXC* pAfter, uint32_t target) {
    // The table is made at once because the condition's value goes into its slot 0; null is
    // returned if the instruction, the table or the value cannot be had.
    MIR_INST_EXC* pJump = appendTo(pInfo, i, b, pAfter);
    if (pJump == nullptr || !newTable(pInfo, pJump)) {
        return nullptr;
    }
    pJump->opcodeWord = EU_IB;
    pJump->condCode = kCompareAlways;
    pJump->flowKind = SCM_FLOW_ELSE;
    pJump->targetBlock = target;
    pJump->src[1].regKind = SCM_KIND_IMMEDIATE;
    const BASIC_BLOCK* pTarget = scmBlockAt(&routineOf(pInfo, i), target);
    // Taken from the target block as it is at this moment; a target without code leaves it null,
    // and targetBlock alone names the destination.
    pJump->branchTarget = pTarget != nullptr ? pTarget->firstMir : nullptr;
    if (pJump->branchTarget != nullptr) {
        // The target is now reached by a jump, so its first instruction has to count as the start
        // of a block.
        scmSetMirFlag(pJump->branchTarget, SCM_MIRF_BLOCK_START, true);
    }
    pJump->ssaLattice[0] = newValue(pInfo, pJump, 0, false);
    return pJump->ssaLattice[0] != nullptr ? pJump : nullptr;
}

// Source slot k of the instruction reads what the phi function takes from the position,
// or nothing when no definition is made there.
void readPhiSource(MIR_SRC_REG* pSrc, uint32_t k, const tagPHI_FUNCTION_EXC* pPhi, uint32_t key) {
    // The slot k being filled and the channel c of the phi function are independent: the phi
    // function covers one variable, which any source slot may read.
    const PHI_SOURCE_EXC* pSource = sourceFrom(pPhi, key);
    const uint32_t c = phiChannel(pPhi);
    if (pSource == nullptr || !pSource->srcHasDef[c]) {
        pSrc->ssaHasDef[k] = 0;
        pSrc->ssaDefIsPhi[k] = 0;
        pSrc->ssaDef[k] = nullptr;
        return;
    }
    // ssaHasDef needs no write, as the caller comes here only for slots where it is set.
    pSrc->ssaDef[k] = pSource->srcDef[c];
    pSrc->ssaDefIsPhi[k] = static_cast<uint8_t>(pSource->srcDefIsPhi[c]);
    pSrc->ssaSrcVersion[k] = pSource->srcVersion[c];
}

// Re-links the sources of an instruction that reads phi functions of block j (and, for a
// copy, definitions of j) to what reaches it from the position; each gets a use node.
bool relinkSources(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t i, uint32_t j, uint32_t from,
                   MIR_INST_EXC* pFirstCopy) {
    // pFirstCopy selects the mode: the first copied instruction when pInst is a copy, null when
    // j's own instruction is being merged.
    const BASIC_BLOCK& join = routineOf(pInfo, i).blocks[j];
    const uint32_t count = scmCountedSources(pInst->opcodeWord);
    for (uint32_t s = 0; s < count && s < 3; ++s) {
        MIR_SRC_REG& src = pInst->src[s];
        for (uint32_t k = 0; k < kChannels; ++k) {
            if (!src.ssaHasDef[k]) {
                continue;
            }
            // In the merge, definitions made in j move along with their readers, so only reads of
            // j's phi functions have to change. A copy must also let go of j's instructions, or it
            // would read the other arm's results.
            const bool fromJoin = src.ssaDefIsPhi[k] ? isPhiOf(src.ssaDef[k], i, j)
                                                     : pFirstCopy != nullptr &&
                                                           static_cast<MIR_INST_EXC*>(src.ssaDef[k])->routineNo == i &&
                                                           static_cast<MIR_INST_EXC*>(src.ssaDef[k])->blockNo == j;
            if (fromJoin && src.ssaDefIsPhi[k]) {
                readPhiSource(&src, k, static_cast<tagPHI_FUNCTION_EXC*>(src.ssaDef[k]), scmSsaPosition(i, from));
            } else if (fromJoin) {
                // A read of the result of j's instruction at position 2 becomes a read of the copy
                // at position 2. The copy's version is taken as well, because it was given a new
                // one.
                MIR_INST_EXC* pCopy = nthFrom(pFirstCopy, positionIn(join, static_cast<MIR_INST_EXC*>(src.ssaDef[k])));
                src.ssaDef[k] = pCopy;
                src.ssaSrcVersion[k] = versionOf(pCopy, scmRegChannelOf(src.regNo, k));
            }
            // A copy is a new reader and needs a use node for each source that has a definition. A
            // merged instruction already has nodes for its unchanged sources, so it gets one only
            // where a phi function was replaced. ssaHasDef is tested again since readPhiSource may
            // have cleared it.
            if ((fromJoin || pFirstCopy != nullptr) && src.ssaHasDef[k] && !addUse(pInfo, linkedValue(pInst, s, k), 0, pInst)) {
                return false;
            }
        }
    }
    return true;
}

// New versions and TOP values for what the copy defines; the original's uses by phi
// functions and by instructions outside j go to the copy's values as well.
bool defineCopy(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pCopy, MIR_INST_EXC* pOriginal, uint32_t i, uint32_t j) {
    // A copy that needs no lattice values ends with no table.
    pCopy->ssaLattice = nullptr;
    if (!hasLatticeValues(pCopy)) {
        return true;
    }
    if (!newTable(pInfo, pCopy)) {
        return false;
    }
    for (uint32_t c = 0; c <= lastChannel(pCopy); ++c) {
        if (!writesChannel(pCopy, c)) {
            continue;
        }
        SCCP_LATTICE_VALUE_EXC* pValue = newValue(pInfo, pCopy, c, false);
        if (pValue == nullptr) {
            return false;
        }
        pCopy->ssaLattice[c] = pValue;
        // Predicate-like results without a destination register get a value but no version. For a
        // register the counter supplies the version: at 5 the copy receives 5 and the counter goes
        // to 6. Without a variable record the version copied from the original stays.
        if ((pCopy->opcodeWord & EU_ATTR_DST) && definesOwnVersion(pCopy, c)) {
            tagVAR_ASSIGN_INFO_EXC* pVariable = scmFindVarAssignInfo_exc(pInfo, pCopy->dst.regKind, definedRegister(pCopy, c));
            if (pVariable != nullptr) {
                pCopy->ssaVersion[c] = pVariable->versionCounters[0]++;
            }
        }
        const SCCP_LATTICE_VALUE_EXC* pOld = pOriginal->ssaLattice != nullptr ? pOriginal->ssaLattice[c] : nullptr;
        for (const SSA_USE_EXC* pUse = pOld != nullptr ? pOld->uses : nullptr; pUse != nullptr; pUse = pUse->nextUse) {
            // Uses by instructions inside j are left out, because relinkSources gives the copied
            // readers their own nodes. By now the escaping uses name the new phi functions, so
            // this is what ties the copy's result to them.
            if ((pUse->userIsPhi || !userIn(pUse, i, j)) && !addUse(pInfo, pValue, pUse->userIsPhi, pUse->user)) {
                return false;
            }
        }
    }
    return true;
}

// Re-points one use of instruction c's channel (register `reg`) to the phi function m.
void repointUse(SSA_USE_EXC* pUse, MIR_INST_EXC* pDef, uint32_t reg, tagPHI_FUNCTION_EXC* pPhi, uint32_t version) {
    if (pUse->userIsPhi) {
        auto* pUser = static_cast<tagPHI_FUNCTION_EXC*>(pUse->user);
        for (PHI_SOURCE_EXC* pSource = pUser->phiSources; pSource != nullptr; pSource = pSource->nextSource) {
            for (uint32_t k = 0; k < kChannels; ++k) {
                if (pSource->srcHasDef[k] && !pSource->srcDefIsPhi[k] && pSource->srcDef[k] == pDef) {
                    pSource->srcDef[k] = pPhi;
                    pSource->srcDefIsPhi[k] = 1;
                    pSource->srcVersion[k] = version;
                }
            }
        }
    } else {
        // The definition may write several channels, so the register is compared too: when its
        // first channel is re-pointed, a read of its second channel stays as it is.
        auto* pUser = static_cast<MIR_INST_EXC*>(pUse->user);
        for (MIR_SRC_REG& src : pUser->src) {
            for (uint32_t k = 0; k < kChannels; ++k) {
                if (src.ssaHasDef[k] && !src.ssaDefIsPhi[k] && src.ssaDef[k] == pDef && scmRegChannelOf(src.regNo, k) == reg) {
                    src.ssaDef[k] = pPhi;
                    src.ssaDefIsPhi[k] = 1;
                    src.ssaSrcVersion[k] = version;
                }
            }
        }
    }
    // The node stays in the definition's use list and now records the phi function as the reader.
    // The former reader must already have a node under the phi function's value, since its pointer
    // is lost here.
    pUse->user = pPhi;
    pUse->userIsPhi = 1;
}

// A phi function counts as an escape even when it belongs to j itself, for it reads the result
// along an edge leaving the block.
bool escapes(const SCCP_LATTICE_VALUE_EXC* pValue, uint32_t i, uint32_t j) {
    for (const SSA_USE_EXC* pUse = pValue->uses; pUse != nullptr; pUse = pUse->nextUse) {
        if (!userIn(pUse, i, j) || pUse->userIsPhi) {
            return true;
        }
    }
    return false;
}

// One phi function for channel c of instruction pDef (at position n of block j).
int insertPhiFor(SCM_SHADER_INFO_EXC* pInfo, uint32_t i, uint32_t j, MIR_INST_EXC* pDef, uint32_t n, uint32_t c,
                 SCCP_LATTICE_VALUE_EXC* pValue) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    BASIC_BLOCK& join = pProgram->routines[i].blocks[j];
    const uint32_t reg = definedRegister(pDef, c);
    // Must be found: the version counter is read below without a test. unfold makes sure of it
    // through escapingAreVariables before anything is changed.
    tagVAR_ASSIGN_INFO_EXC* pVariable = scmFindVarAssignInfo_exc(pInfo, pDef->dst.regKind, reg);
    auto* pPhi = static_cast<tagPHI_FUNCTION_EXC*>(
        scmAllocateFromLookasideList_exc(pInfo, &pProgram->lookaside[SCM_SSA_LIST_PHI_FUNCTIONS]));
    if (pPhi == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    std::memset(pPhi, 0, sizeof *pPhi);
    pPhi->phiRoutine = i;
    pPhi->phiBlock = j;
    pPhi->phiKind = pDef->dst.regKind;
    pPhi->phiVariable = reg;
    // One phi function serves one channel register, so only slot 0 of its sources and versions is
    // used.
    pPhi->phiMask = 1;
    PHI_SOURCE_EXC** ppTail = &pPhi->phiSources;
    bool made = true;
    forEachPredecessor(join, [&](uint32_t p) {
        // After a failed allocation `made` stays false and the remaining predecessors ask for
        // nothing more.
        auto* pSource = made ? static_cast<PHI_SOURCE_EXC*>(scmAllocateFromLookasideList_exc(
                                   pInfo, &pProgram->lookaside[SCM_SSA_LIST_PHI_SOURCES]))
                             : nullptr;
        made = pSource != nullptr;
        if (made) {
            std::memset(pSource, 0, sizeof *pSource);
            pSource->variable = reg;
            pSource->srcKind = pDef->dst.regKind;
            pSource->predKey = scmSsaPosition(i, p);
            // For the moment every edge names the original instruction; fixPhiSources puts the
            // copy in for the edge from the copy target.
            pSource->srcDef[0] = pDef;
            pSource->srcHasDef[0] = 1;
            pSource->srcVersion[0] = n;  // the position, until the fix-up
            *ppTail = pSource;
            ppTail = &pSource->nextSource;
        }
    });
    pPhi->phiLattice = made ? newValue(pInfo, pPhi, 0, true) : nullptr;
    if (pPhi->phiLattice == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pPhi->nextPhi = join.phiList;
    join.phiList = pPhi;
    // Read without advancing, so that the readers get the version the phi function is about to
    // take: with the counter at 7 they are set to 7, phiVersion becomes 7 and the counter moves to
    // 8 for the copy made later.
    const uint32_t version = pVariable->versionCounters[0];
    for (SSA_USE_EXC* pUse = pValue->uses; pUse != nullptr; pUse = pUse->nextUse) {
        if (pUse->userIsPhi || !userIn(pUse, i, j)) {
            // Must precede repointUse, which overwrites the user this call passes on. The new node
            // goes to the phi function's list, so the list being walked does not grow.
            if (!addUse(pInfo, pPhi->phiLattice, pUse->userIsPhi, pUse->user)) {
                return SCM_STATUS_OUT_OF_MEMORY;
            }
            repointUse(pUse, pDef, reg, pPhi, version);
        }
    }
    pPhi->phiVersion[0] = pVariable->versionCounters[0]++;
    return SCM_STATUS_SUCCESS;
}

// Whether every definition of the block that escapes it is a variable that a phi function
// can merge (registers of the kind that has no variables are not).
bool escapingAreVariables(SCM_SHADER_INFO_EXC* pInfo, uint32_t i, uint32_t j) {
    // Asked before the first change, because insertPhiFor relies on the variable record and an
    // unfolding cannot be taken back halfway.
    bool all = true;
    forEachInstruction(routineOf(pInfo, i).blocks[j], [&](MIR_INST_EXC* pInst) {
        if (!(pInst->opcodeWord & EU_ATTR_DST)) {
            return;
        }
        forEachDefinedChannel(pInst, [&](uint32_t c, const SCCP_LATTICE_VALUE_EXC* pValue) {
            all = all && (!escapes(pValue, i, j) ||
                          scmFindVarAssignInfo_exc(pInfo, pInst->dst.regKind, definedRegister(pInst, c)) != nullptr);
        });
    });
    return all;
}

// The phi functions of j name, from the copy target, the copies of their definitions,
// and every source the version its definition gives the variable.
void fixPhiSources(const BASIC_BLOCK& join, uint32_t i, uint32_t copyTarget, MIR_INST_EXC* pFirstCopy) {
    for (tagPHI_FUNCTION_EXC* pPhi = join.phiList; pPhi != nullptr; pPhi = pPhi->nextPhi) {
        for (PHI_SOURCE_EXC* pSource = pPhi->phiSources; pSource != nullptr; pSource = pSource->nextSource) {
            // srcVersion still holds the position of the definition in j: a 3 picks the fourth
            // copy. The next step replaces it by a real version, so this may run just once for
            // each phi function.
            if (pSource->predKey == scmSsaPosition(i, copyTarget)) {
                pSource->srcDef[0] = nthFrom(pFirstCopy, pSource->srcVersion[0]);
            }
            if (pSource->srcDef[0] != nullptr) {
                pSource->srcVersion[0] = versionOf(static_cast<MIR_INST_EXC*>(pSource->srcDef[0]), pPhi->phiVariable);
            }
        }
    }
}

// Both ends of the range are included.
bool isFlowInstruction(const MIR_INST_EXC* pInst) {
    const uint32_t low = scmEUOpcode(pInst->opcodeWord);
    return low >= 0x1900 && low <= 0x1923;
}

// 0 unfolded, 1 left as it is, or 0x80000002.
int unfold(SCM_SHADER_INFO_EXC* pInfo, uint32_t i, uint32_t j, uint32_t g, uint32_t x) {
    ROUTINE_EXC& routine = routineOf(pInfo, i);
    BASIC_BLOCK& join = routine.blocks[j];
    const MIR_INST_EXC* pLastOfG = routine.blocks[g].lastMir;
    // The arm whose last instruction jumps to j gets the copy: g if it does, otherwise x, whose
    // jump is checked below.
    const uint32_t copyTarget = pLastOfG != nullptr && pLastOfG->targetBlock == j ? g : x;
    const uint32_t mergeTarget = copyTarget == g ? x : g;
    const BASIC_BLOCK& copyBlock = routine.blocks[copyTarget];
    const BASIC_BLOCK& mergeBlock = routine.blocks[mergeTarget];
    // The copy replaces a jump to j; the merge needs the block that runs on into j.
    if (join.firstMir == nullptr || copyBlock.lastMir == nullptr || copyBlock.lastMir->targetBlock != j ||
        copyBlock.lastMir->prevInst == nullptr || mergeBlock.lastMir == nullptr ||
        mergeBlock.lastMir->nextInst != join.firstMir || !escapingAreVariables(pInfo, i, j)) {
        // Nothing has been modified up to here, so the block can simply be left alone; later
        // failures stop the pass.
        return 1;
    }
    // The arms' definitions will be read directly or by new phi functions, so their use nodes for
    // j's old phi functions go from both arms before relinking adds new ones.
    scmRemovePhiFuncEdge_exc(pInfo, i, copyTarget, j);
    scmRemovePhiFuncEdge_exc(pInfo, i, mergeTarget, j);
    // Taken before the jump is deleted; the first copied instruction is found again as its
    // successor in the chain.
    MIR_INST_EXC* pAnchor = copyBlock.lastMir->prevInst;
    const bool keepsLast = join.lastMir == routine.lastMir;
    const uint32_t successor = join.succ[0];
    // Phi functions come first, so that defineCopy finds them among the uses. The copy precedes
    // the merge, which gives j's instructions another block number and would hide them from
    // relinkSources.
    if (scmInsertPhiFunctionForAllVariables_exc(pInfo, i, j) != SCM_STATUS_SUCCESS ||
        scmSsaCopyBlock_exc(pInfo, i, copyTarget, j) != SCM_STATUS_SUCCESS ||
        scmSsaMergeBlock_exc(pInfo, i, mergeTarget, j) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    fixPhiSources(join, i, copyTarget, pAnchor->nextInst);
    MIR_INST_EXC* pEnd = routine.blocks[copyTarget].lastMir;
    // If the copied code does not end in a flow instruction, it would run on into whatever follows
    // the copy target, so it gets a jump to j's successor.
    if (pEnd != nullptr && !isFlowInstruction(pEnd) && appendJump(pInfo, i, copyTarget, pEnd, successor) == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    // The routine's last instruction stays behind as j's whole content; in any other case j is
    // left empty, its code now belonging to the merge block.
    if (keepsLast) {
        join.firstMir = join.lastMir;
    } else {
        join.firstMir = nullptr;
        join.lastMir = nullptr;
    }
    return SCM_STATUS_SUCCESS;
}

}  // namespace

// Returns 0 when at least one block was unfolded, 1 when nothing changed, and a negative status as
// soon as one unfolding runs out of memory.
int scmBranchUnfolding_exc(SCM_SHADER_INFO_EXC* pInfo) {
    bool unfolded = false;
    for (uint32_t i = 0; i < pInfo->routineCount; ++i) {
        ROUTINE_EXC& routine = routineOf(pInfo, i);
        // The entry and exit blocks hold no code to unfold.
        for (uint32_t j = SCM_BLOCK_FIRST_REAL; routine.blocks != nullptr && j < routine.blockCount + 2 &&
                                                scmIsBlock(&routine, j);
             ++j) {
            BASIC_BLOCK& join = routine.blocks[j];
            // Already marked blocks, the ends of loops and blocks without phi functions are no
            // candidates.
            if (join.visited || join.flowType == SCM_FLOW_LOOP_END || join.flowType == SCM_FLOW_REP_END ||
                join.phiList == nullptr) {
                continue;
            }
            const uint32_t g = constantPredecessor(join, i, j);
            uint32_t x = SCM_NONE;
            if (g == SCM_NONE || !shapeFits(routine, j, g, &x)) {
                continue;
            }
            // Set before the remaining tests, so a block of the right shape is not tried again
            // while the mark stands, even if it is refused below.
            join.visited = 1;
            // The copy may need a jump to j's successor, so there must be exactly one and it must
            // be a real block.
            if (hasTwoSuccessors(join) || join.succ[0] == SCM_BLOCK_EXIT || join.succ[0] == SCM_NONE) {
                continue;
            }
            const int status = unfold(pInfo, i, j, g, x);
            if (status < 0) {
                return status;
            }
            unfolded = unfolded || status == SCM_STATUS_SUCCESS;
        }
    }
    if (!unfolded) {
        return 1;
    }
    pInfo->programInfo->progFlags |= SCM_PROG_FLOW_CHANGED;
    return SCM_STATUS_SUCCESS;
}

// Removes the use nodes that the definitions of `block` hold for phi functions of `phiBlock`. The
// phi functions' own sources stay untouched, since readPhiSource still has to look up what each
// arm supplied.
void scmRemovePhiFuncEdge_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, uint32_t phiBlock) {
    forEachInstruction(routineOf(pInfo, routine).blocks[block], [&](MIR_INST_EXC* pInst) {
        forEachDefinedChannel(pInst, [&](uint32_t, SCCP_LATTICE_VALUE_EXC* pValue) {
            // Walks by the address of the link, so the head of the list and later nodes are
            // unlinked in the same way; after an unlink the link already leads to the next node.
            for (SSA_USE_EXC** ppUse = &pValue->uses; *ppUse != nullptr;) {
                SSA_USE_EXC* pUse = *ppUse;
                if (pUse->userIsPhi && isPhiOf(pUse->user, routine, phiBlock)) {
                    *ppUse = pUse->nextUse;
                } else {
                    ppUse = &pUse->nextUse;
                }
            }
        });
    });
}

int scmInsertPhiFunctionForAllVariables_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block) {
    BASIC_BLOCK& join = routineOf(pInfo, routine).blocks[block];
    // Only the list is emptied. The old phi records are still reached through the sources of j's
    // instructions until relinkSources replaces those.
    join.phiList = nullptr;
    // When the exit block is the only successor no phi functions are made.
    if (join.succ[0] == SCM_BLOCK_EXIT && join.succ[1] == SCM_NONE) {
        return SCM_STATUS_SUCCESS;
    }
    int status = SCM_STATUS_SUCCESS;
    // Counts every instruction, also those without a destination, so that it agrees with the steps
    // nthFrom takes along the copies.
    uint32_t n = 0;
    forEachInstruction(join, [&](MIR_INST_EXC* pInst) {
        if (status == SCM_STATUS_SUCCESS && (pInst->opcodeWord & EU_ATTR_DST)) {
            forEachDefinedChannel(pInst, [&](uint32_t c, SCCP_LATTICE_VALUE_EXC* pValue) {
                if (status == SCM_STATUS_SUCCESS && escapes(pValue, routine, block)) {
                    status = insertPhiFor(pInfo, routine, block, pInst, n, c, pValue);
                }
            });
        }
        ++n;
    });
    return status;
}

// Replaces the last instruction of `target`, which must be its jump to `block`, with a copy of the
// block's code.
int scmSsaCopyBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t target, uint32_t block) {
    ROUTINE_EXC& r = routineOf(pInfo, routine);
    BASIC_BLOCK& join = r.blocks[block];
    BASIC_BLOCK& copyBlock = r.blocks[target];
    if (join.firstMir == nullptr || copyBlock.lastMir == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    MIR_INST_EXC* pRoutineLast = r.lastMir;
    // The routine's last instruction is not copied; pStop is the first instruction left out. If j
    // holds nothing else, no copy is made and only the jump below is added.
    const bool stopsBeforeLast = join.lastMir == pRoutineLast;
    const MIR_INST_EXC* pStop = stopsBeforeLast ? join.lastMir : join.lastMir->nextInst;
    // Must be read before the deletion, after which the old last instruction can no longer be
    // asked for its neighbour.
    MIR_INST_EXC* pAfter = copyBlock.lastMir->prevInst;
    scmDeleteMirInst_exc(pInfo, routine, &copyBlock, copyBlock.lastMir);
    MIR_INST_EXC* pFirstCopy = nullptr;
    uint32_t copies = 0;
    for (MIR_INST_EXC* p = join.firstMir; p != pStop && p != nullptr; p = p->nextInst) {
        MIR_INST_EXC* pCopy = appendTo(pInfo, routine, target, pAfter);
        if (pCopy == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        scmCopyMirInst_exc(p, pCopy);
        // Gives the copy the original's versions as a starting point; defineCopy then replaces
        // those of the registers that have a variable record.
        std::memcpy(pCopy->ssaVersion, p->ssaVersion, sizeof pCopy->ssaVersion);
        // The copies continue the target block, so the first one must not be marked as the start
        // of a block.
        scmSetMirFlag(pCopy, SCM_MIRF_BLOCK_START, false);
        if (!defineCopy(pInfo, pCopy, p, routine, block)) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        pFirstCopy = pFirstCopy != nullptr ? pFirstCopy : pCopy;
        pAfter = pCopy;
        ++copies;
    }
    // A second pass, run when all copies are linked and have their versions, because relinkSources
    // finds a definition by counting along the finished chain.
    MIR_INST_EXC* pCopy = pFirstCopy;
    for (uint32_t n = 0; n < copies; ++n, pCopy = pCopy->nextInst) {
        if (!relinkSources(pInfo, pCopy, routine, block, target, pFirstCopy)) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
    }
    if (stopsBeforeLast) {
        if (appendJump(pInfo, routine, target, pAfter, block) == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        // The instruction that stays behind is about to become the first of j.
        scmSetMirFlag(pRoutineLast, SCM_MIRF_BLOCK_START, true);
    }
    return SCM_STATUS_SUCCESS;
}

// Takes j's instructions into `target` by widening its range and renumbering them. They are not
// moved, so the caller must have checked that j's code directly follows the target's.
int scmSsaMergeBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t target, uint32_t block) {
    ROUTINE_EXC& r = routineOf(pInfo, routine);
    BASIC_BLOCK& join = r.blocks[block];
    BASIC_BLOCK& mergeBlock = r.blocks[target];
    if (join.firstMir == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    if (join.firstMir == r.lastMir) {
        return SCM_STATUS_SUCCESS;  // j keeps the routine's last instruction, which the copy jumps to
    }
    // The first instruction now lies inside the merged block.
    scmSetMirFlag(join.firstMir, SCM_MIRF_BLOCK_START, false);
    // The routine's last instruction stays in j. Since j's first instruction is a different one
    // here, the one before it is still j's.
    MIR_INST_EXC* pLast = join.lastMir == r.lastMir ? join.lastMir->prevInst : join.lastMir;
    if (mergeBlock.firstMir == nullptr) {
        mergeBlock.firstMir = join.firstMir;
    }
    mergeBlock.lastMir = pLast;
    for (MIR_INST_EXC* p = join.firstMir;; p = p->nextInst) {
        // The number changes before relinking. That does no harm in this mode, which looks at phi
        // functions by their stored position and not at the block numbers of defining
        // instructions.
        p->blockNo = target;
        if (!relinkSources(pInfo, p, routine, block, target, nullptr)) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        if (p == pLast) {
            return SCM_STATUS_SUCCESS;
        }
    }
}
