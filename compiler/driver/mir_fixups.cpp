/*
 * Rewrites individual instructions of a finished MIR list where an opcode needs helpers, a
 * different form, a predicate or some distance from an earlier write. Passes walk the blocks or
 * routines held in the shader info, edit operands in place and insert through
 * scmInsertMirInstAutoUpdate_exc. The void passes report nothing when an insertion fails; the
 * early-exit pass returns only the status of its block and flow-graph rebuild. FMAD splitting and
 * copy removal work with LIR register numbers, so they depend on register allocation having run.
 * Apart from the list, the last three functions keep a growing table of division operand pairs in
 * the shader info.
 */
#include "compiler/driver/mir_fixups.h"

#include <cstring>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/def_use_chains.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/indexed_operands.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"

namespace {

// Bypass kinds: a result handed to the next member of a group, and the register of the
// special file that receives the MOVIMM's immediate.
constexpr uint32_t kKindBypassResult = SCM_KIND_FIXED_5;
constexpr uint32_t kKindBypassSpecial = 18;
// With this kind regNo already holds the LIR number, so such an operand needs no mapping through
// its definitions.
constexpr uint32_t kKindLirGeneral = 16;
constexpr uint32_t kLirRegisters = 256;  // the eight-bit register numbers of the EU word
// A second source kind that readCopiedRegister treats as a read of the first member's result.
constexpr uint32_t kKindBypassRead = 12;

// The MOVIMM's placeholder for the BLI's own address, which the encoder writes.
constexpr uint32_t kBliAddressPlaceholder = 255;

// Steps after a write of the live-lanes predicate within which the EMITMSK makes an
// early exit pointless.
constexpr uint32_t kEarlyExitReach = 4;

// Sample predication: the distance the live-lanes write must keep, and how far back it
// is looked for.
constexpr uint32_t kSamplePredicateDistance = 7;
// One less than the required distance: if each step back counts at least 1, a write beyond six
// steps is already 7 or more away and needs no padding.
constexpr uint32_t kSamplePredicateLookBack = 6;

// The input fetch's end-of-input flag, and the source-1 word of a fetch made only to
// carry it.
constexpr uint32_t kInputEndFlag = 0x2000;
// Includes the kInputEndFlag bit, so a fetch built with this word needs no further marking.
constexpr uint32_t kInputEndFetch = 0x3000;

// Counted in entries, both for the first allocation and for each later enlargement.
constexpr uint32_t kDivPairGrowth = 32;
// Shader types are compared with the upper 16 bits of shaderVersion: 0xFFFE0400 >> 16 gives
// 0xFFFE.
constexpr uint32_t kShaderGeometry = 0xFFFD;
constexpr uint32_t kShaderVertex = 0xFFFE;

bool isCrfKind(uint32_t kind) { return kind == kKindLirGeneral || kind == SCM_KIND_GENERAL || kind == SCM_KIND_REG_INDEXED; }

// Calls visit(instruction) for every instruction of every live block; `visit` may insert
// before the instruction it is given.
template <typename F>
void forEachLiveInstruction(SCM_SHADER_INFO_EXC* pInfo, F visit) {
    // The visitors here insert ISUB, MOVIMM and FMUL, none of which matches the opcode its own
    // pass looks for, so a helper is not expanded again even if it is visited.
    scmForEachLiveBlock(pInfo, [&](uint32_t, BASIC_BLOCK* pBlock) {
        scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst, visit);
    });
}

// Copies the whole slot array, so a helper runs under the same condition as the instruction it
// feeds.
void copyPredicates(MIR_INST_EXC* pTarget, const MIR_INST_EXC* pSource) {
    std::memcpy(pTarget->pred, pSource->pred, sizeof pTarget->pred);
}

// A new instruction from the pool before the group of the position, or null (the pool's
// exhaustion mark is then set).
MIR_INST_EXC* insertBefore(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pPosition, uint32_t opcodeWord) {
    // The insertion takes the position and hands back the new instruction through the same
    // pointer; a local copy keeps the caller's position intact.
    MIR_INST_EXC* pNew = pPosition;
    if (scmInsertMirInstAutoUpdate_exc(&pNew, pInfo, nullptr, 1) != SCM_STATUS_SUCCESS) {
        return nullptr;
    }
    pNew->opcodeWord = opcodeWord;
    return pNew;
}

// Marks only pInst, the earlier member, and points it at the later one; the partner's own flags
// and link stay as they are.
void bundleWith(MIR_INST_EXC* pInst, MIR_INST_EXC* pPartner, uint32_t pairFlag) {
    scmSetMirFlag(pInst, SCM_MIRF_BUNDLE, true);
    scmSetMirFlag(pInst, pairFlag, true);
    pInst->partner = pPartner;
}

// Built back to front, giving MOVIMM, ISUB, BLI. The ISUB subtracts the BLI's own address from its
// old source 1, and the BLI reads the difference through the bypass: a source value of 1000 and an
// own address of 960 leave 40.
void patchBli(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pBli) {
    MIR_INST_EXC* pSub = insertBefore(pInfo, pBli, EU_ISUB);
    if (pSub == nullptr) {
        return;
    }
    copyPredicates(pSub, pBli);
    pSub->dst.regKind = kKindBypassResult;
    // Copied with its modifier before the BLI's operand is overwritten. The modifier then acts in
    // the ISUB, which is why it is cleared on the BLI below.
    pSub->src[0] = pBli->src[1];
    pSub->src[1].regKind = kKindBypassSpecial;
    bundleWith(pSub, pBli, SCM_MIRF_PAIR_CANDIDATE);
    pBli->src[1].regKind = kKindBypassResult;
    pBli->src[1].modifier = 0;

    MIR_INST_EXC* pImmediate = insertBefore(pInfo, pSub, EU_MOVIMM);
    if (pImmediate == nullptr) {
        return;
    }
    copyPredicates(pImmediate, pBli);
    pImmediate->dst.regKind = kKindBypassSpecial;
    pImmediate->src[0].regKind = SCM_KIND_IMMEDIATE;
    pImmediate->src[0].regNo = kBliAddressPlaceholder;
    bundleWith(pImmediate, pSub, SCM_MIRF_PAIR);
}

// A source of a split FMAD for the FMUL before it. The split comes after allocation: a
// general register is named by the LIR register the allocation gave it for the FMAD, since
// the mapping finds no definition reaching the new instruction.
MIR_SRC_REG productSource(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFmad, uint32_t s) {
    MIR_SRC_REG src = pFmad->src[s];
    if (src.regKind == SCM_KIND_GENERAL) {
        // The lookup goes through the FMAD, where the definitions are known. If it yields
        // SCM_NONE, the operand keeps its MIR kind and number.
        const uint32_t lir = scmMirToLirNumber(pInfo, pFmad, src.regKind, src.regNo, 1);
        if (lir != SCM_NONE) {
            src.regKind = kKindLirGeneral;
            src.regNo = lir;
        }
    }
    return src;
}

// The product goes to a quad of LIR registers above those the allocation used.
void splitFmad(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFmad, uint32_t product) {
    // Both factors are taken by value first, because the FMAD's sources 0 and 1 are reused for the
    // sum.
    const MIR_SRC_REG a = productSource(pInfo, pFmad, 0);
    const MIR_SRC_REG b = productSource(pInfo, pFmad, 1);
    MIR_INST_EXC* pMul = insertBefore(pInfo, pFmad, EU_FMUL);
    if (pMul == nullptr) {
        return;
    }
    copyPredicates(pMul, pFmad);
    // The multiply must repeat as often as the add that consumes its product.
    pMul->repeatNo = pFmad->repeatNo;
    pMul->dst.regKind = kKindLirGeneral;
    pMul->dst.regNo = product;
    pMul->src[0] = a;
    pMul->src[1] = b;

    // d = a * b + c becomes FMUL q = a * b followed by FADD d = q + c. The old third source moves
    // to slot 1 and the product takes slot 0.
    pFmad->opcodeWord = EU_FADD;
    pFmad->src[1] = pFmad->src[2];
    MIR_SRC_REG& sum = pFmad->src[0];
    sum.regKind = kKindLirGeneral;
    sum.regNo = product;
    // The modifier of the first factor went with it to the FMUL; leaving it here would apply it a
    // second time, to the product.
    sum.modifier = 0;
    sum.chanSel = static_cast<uint8_t>((sum.chanSel & ~SCM_SRC_NO_REPLICATION) |
                                       ((pMul->dst.dstMode & 1) ? SCM_SRC_NO_REPLICATION : 0));
}

// The destination fields count only if the opcode writes a destination, hence the first test.
bool writesLiveLanes(const MIR_INST_EXC* pInst) {
    return scmWritesDestination(pInst) && pInst->dst.regKind == SCM_KIND_PREDICATE &&
           pInst->dst.regNo == SCM_PRED_LIVE_LANES;
}

MIR_INST_EXC* firstEmitMask(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        for (MIR_INST_EXC* p = scmRoutineAt(pInfo, r)->firstMir; p != nullptr; p = p->nextInst) {
            if (p->opcodeWord == EU_EMITMSK) {
                return p;
            }
            // Tested after the opcode so that the routine's last instruction is examined too.
            if (p == scmRoutineAt(pInfo, r)->lastMir) {
                break;
            }
        }
    }
    return nullptr;
}

// Running off the end of the list also counts as reaching. With 4 steps, a target four
// instructions further on gives true and one five further on gives false.
bool reachesWithin(const MIR_INST_EXC* pFrom, const MIR_INST_EXC* pTarget, uint32_t steps) {
    const MIR_INST_EXC* p = pFrom;
    for (uint32_t s = 0; s < steps; ++s) {
        p = p->nextInst;
        if (p == nullptr || p == pTarget) {
            return true;
        }
    }
    return false;
}

// Inserts the early exits of one routine; whether any was inserted.
bool insertEarlyExits(SCM_SHADER_INFO_EXC* pInfo, ROUTINE_EXC* pRoutine, MIR_INST_EXC* pEmitMask) {
    bool inserted = false;
    for (MIR_INST_EXC* p = pRoutine->firstMir; p != nullptr; p = p->nextInst) {
        if (writesLiveLanes(p) && !reachesWithin(p, pEmitMask, kEarlyExitReach)) {
            MIR_INST_EXC* pExit = p;
            if (scmInsertMirInstAutoUpdate_exc(&pExit, pInfo, nullptr, 0) != SCM_STATUS_SUCCESS) {
                // Reports the exits already placed, so the caller still rebuilds the blocks for
                // them.
                return inserted;
            }
            pExit->opcodeWord = EU_IFALL;
            pExit->flowKind = SCM_FLOW_BRANCH_A;
            pExit->src[0].regKind = SCM_KIND_PREDICATE;
            pExit->src[0].regNo = SCM_PRED_LIVE_LANES;
            pExit->src[0].modifier = 1;
            pExit->branchTarget = pEmitMask;
            // A branch target has to begin a block; the flag is set before the caller rebuilds the
            // blocks.
            scmSetMirFlag(pEmitMask, SCM_MIRF_BLOCK_START, true);
            inserted = true;
            p = pExit;
        }
        if (p == pRoutine->lastMir) {
            break;
        }
    }
    return inserted;
}

// A copy in the sense of the group copy removal: a plain move between two registers of
// one kind that a LIR number names.
bool isGroupCopy(const MIR_INST_EXC* pInst) {
    // Whatever could make the result differ from the source disqualifies the move: a source
    // modifier, an FMOV result shift, a partial write or differing register kinds.
    const MIR_SRC_REG& src = pInst->src[0];
    const MIR_DST_REG& dst = pInst->dst;
    if ((pInst->opcodeWord != EU_MOV && pInst->opcodeWord != EU_FMOV) || src.modifier != 0 ||
        src.regKind == SCM_KIND_LINK || dst.regKind == SCM_KIND_LINK) {
        return false;
    }
    if (pInst->opcodeWord == EU_FMOV && dst.shift != 0) {
        return false;
    }
    const bool plainModifier = dst.modifier == 0 || dst.modifier == 2 || dst.modifier == 16;
    return plainModifier && !scmMirFlag(pInst, SCM_MIRF_PARTIAL_WRITE) && dst.regKind == src.regKind &&
           dst.regKind != SCM_KIND_REG_INDEXED && (src.chanSel & 0x1E) == 0;
}


// The last argument of the mapping is 0 for the destination and 1 for the source. Two different
// MIR registers that both map to LIR 5 make the move redundant; the SCM_NONE test keeps two
// unmapped operands from counting as equal.
bool copiesOntoItself(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pCopy) {
    const uint32_t dst = scmMirToLirNumber(pInfo, pCopy, pCopy->dst.regKind, pCopy->dst.regNo, 0);
    return dst != SCM_NONE && dst == scmMirToLirNumber(pInfo, pCopy, pCopy->src[0].regKind, pCopy->src[0].regNo, 1);
}

// SCM_MIRF_PAIR is not touched: both callers have checked that it is clear.
void dropFromBundle(MIR_INST_EXC* pInst) {
    scmSetMirFlag(pInst, SCM_MIRF_BUNDLE, false);
    scmSetMirFlag(pInst, SCM_MIRF_PAIR_CANDIDATE, false);
    pInst->partner = nullptr;
}

// Sources of the last member that read the first member's bypassed result now read its
// register by number.
void readCopiedRegister(MIR_INST_EXC* pLast, uint32_t lir) {
    for (uint32_t s = 0; s < 3; ++s) {
        MIR_SRC_REG& src = pLast->src[s];
        // The read test skips source slots the opcode does not use, whose kind means nothing.
        if (scmMirReadsSource(pLast, s) && (src.regKind == kKindBypassRead || src.regKind == kKindBypassResult)) {
            src.regKind = kKindLirGeneral;
            src.regNo = lir;
        }
    }
}

// Distance from the live-lanes write before the sample, NOP counts included; above the
// look-back when none is near.
uint32_t liveLanesDistance(const MIR_INST_EXC* pSample, MIR_INST_EXC** ppBefore) {
    // A write directly before the sample gives 1; a write, then a NOP of 3, then the sample gives
    // 3 + 1 = 4.
    uint32_t distance = 0;
    const MIR_INST_EXC* p = pSample->prevInst;
    *ppBefore = pSample->prevInst;
    for (uint32_t looked = 0; p != nullptr && looked < kSamplePredicateLookBack; ++looked, p = p->prevInst) {
        distance += p->opcodeWord == EU_NOP ? p->src[0].regNo : 1;
        if (writesLiveLanes(p)) {
            return distance;
        }
    }
    return kSamplePredicateDistance;
}

// Whether another block defines the sample's destination before the sample's block
// starts: the predicate would then not cover every write of it.
bool definedElsewhereFirst(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pSample) {
    const SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    // Quads are compared, so a write of any component of the same register counts. Block numbers
    // serve as the order, and only definitions in the sample's own routine are considered.
    const DEFINITIONS_LIST_EXC& defs = pProgram->defs[SCM_CLASS_GENERAL];
    for (uint32_t d = 0; d < defs.count; ++d) {
        const DEFINITION_EXC& def = defs.definitions[d];
        if (scmIsRealMir(def.defInst) && scmRegQuad(def.defReg) == scmRegQuad(pSample->dst.regNo) &&
            def.defInst->routineNo == pSample->routineNo && def.defInst->blockNo < pSample->blockNo) {
            return true;
        }
    }
    return false;
}

bool stopsInputSearch(const MIR_INST_EXC* pInst) {
    return (pInst->opcodeWord & EU_ATTR_BRANCH) != 0 || pInst->opcodeWord == EU_BLR ||
           pInst->flowKind == SCM_FLOW_END || pInst->flowKind == SCM_FLOW_RETURN;
}

}  // namespace

// The count is stored as an immediate in source 0, where liveLanesDistance reads it back.
// Predicates, flags and partner are kept, so a bundled instruction must be released separately.
void scmMakeNop(MIR_INST_EXC* pInst, uint32_t count) {
    pInst->opcodeWord = EU_NOP;
    pInst->src[0] = MIR_SRC_REG{};
    pInst->src[0].regKind = SCM_KIND_IMMEDIATE;
    pInst->src[0].regNo = count;
    pInst->repeatNo = 0;
}

// With clearNegate false, whatever negation slot 3 already holds remains in force.
void scmSetLiveLanesPredicate(MIR_INST_EXC* pInst, bool clearNegate) {
    pInst->pred[3].regNo = SCM_PRED_LIVE_LANES;
    pInst->pred[3].present = 1;
    if (clearNegate) {
        pInst->pred[3].negate = 0;
    }
}

void scmPatchForBLI_exc(SCM_SHADER_INFO_EXC* pInfo) {
    forEachLiveInstruction(pInfo, [&](MIR_INST_EXC* p) {
        if (p->opcodeWord == EU_BLI) {
            patchBli(pInfo, p);
        }
    });
}

void scmResolve3CRF_exc(SCM_SHADER_INFO_EXC* pInfo) {
    // Rounds up to a whole quad: 13 registers in use put the product at 16 and raise the count to
    // 20. With 253 in use the quad would start at 256, beyond the eight-bit numbers, so the FMADs
    // stay whole.
    const uint32_t product = (pInfo->crfRegCount + 3) & ~3u;
    if (product + 4 > kLirRegisters) {
        return;
    }
    forEachLiveInstruction(pInfo, [&](MIR_INST_EXC* p) {
        if (p->opcodeWord == EU_FMAD && isCrfKind(p->src[0].regKind) && isCrfKind(p->src[1].regKind) &&
            isCrfKind(p->src[2].regKind)) {
            splitFmad(pInfo, p, product);
            // Every split shares this one quad, since each product is read by the FADD made from
            // the same FMAD. The count rises only if something was split.
            pInfo->crfRegCount = product + 4;
        }
    });
}

int scmEarlyExitForP7_exc(SCM_SHADER_INFO_EXC* pInfo) {
    MIR_INST_EXC* pEmitMask = firstEmitMask(pInfo);
    if (pEmitMask == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        if (!insertEarlyExits(pInfo, scmRoutineAt(pInfo, r), pEmitMask)) {
            continue;
        }
        // The inserted branches divide existing blocks, so the blocks are rebuilt first and then
        // the flow graph that connects them.
        int status = scmBuildBasicBlocks_exc(pInfo, r, 0);
        if (status >= 0) {
            status = scmBuildFlowGraph_exc(pInfo, r);
        }
        if (status < 0) {
            return status;
        }
    }
    return SCM_STATUS_SUCCESS;
}

void scmRemoveCopyInstInCombine_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFirst, MIR_INST_EXC* pLast) {
    bool lastGone = false;
    MIR_INST_EXC* pBefore = pLast->prevInst;
    if (isGroupCopy(pLast) && pBefore != nullptr && scmMirFlag(pBefore, SCM_MIRF_BUNDLE) &&
        !scmMirFlag(pBefore, SCM_MIRF_PAIR) && copiesOntoItself(pInfo, pLast)) {
        // The copy's repeat count becomes the NOP's count; it is passed by value, before
        // scmMakeNop zeroes the field.
        scmMakeNop(pLast, pLast->repeatNo);
        dropFromBundle(pBefore);
        lastGone = true;
    }
    // If pLast has just been dropped and pFirst was the instruction before it, pFirst's bundle
    // flag is now clear and this test fails, so pFirst stays.
    if (isGroupCopy(pFirst) && scmMirFlag(pFirst, SCM_MIRF_BUNDLE) && !scmMirFlag(pFirst, SCM_MIRF_PAIR) &&
        pFirst->nextInst == pLast && copiesOntoItself(pInfo, pFirst)) {
        // Must be looked up while pFirst is still the copy, since scmMakeNop replaces its opcode
        // and source. The register already holds the value, so pLast can read it directly.
        const uint32_t lir = scmMirToLirNumber(pInfo, pFirst, pFirst->dst.regKind, pFirst->dst.regNo, 0);
        scmMakeNop(pFirst, pFirst->repeatNo);
        dropFromBundle(pFirst);
        if (!lastGone) {
            readCopiedRegister(pLast, lir);
        }
    }
}

void scmSetSamplePredicate_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pSample) {
    if (pSample->pred[3].present) {
        return;
    }
    if (pInfo->routineCount > 1 && definedElsewhereFirst(pInfo, pSample)) {
        return;
    }
    scmSetLiveLanesPredicate(pSample, false);
    // A directly following SAMP_EX gets the same predicate, so both instructions act on the same
    // lanes.
    if (pSample->nextInst != nullptr && pSample->nextInst->opcodeWord == EU_SAMP_EX) {
        scmSetLiveLanesPredicate(pSample->nextInst, false);
    }
    MIR_INST_EXC* pBefore = nullptr;
    const uint32_t distance = liveLanesDistance(pSample, &pBefore);
    if (distance >= kSamplePredicateDistance) {
        return;
    }
    if (pBefore != nullptr && pBefore->opcodeWord == EU_NOP) {
        // Stretches the existing wait instead of adding an instruction: a write, a NOP of 3 and
        // the sample have distance 4, so the NOP becomes 6 and the distance 7.
        pBefore->src[0].regNo += kSamplePredicateDistance - distance;
        return;
    }
    MIR_INST_EXC* pNop = insertBefore(pInfo, pSample, EU_NOP);
    if (pNop != nullptr) {
        // The new NOP counts 8 minus the distance: 7 when the write is directly before the sample,
        // 2 at distance 6.
        scmMakeNop(pNop, kSamplePredicateDistance + 1 - distance);
    }
}

void scmReleaseILDData_exc(SCM_COMPILERINFO_EXC*, SCM_SHADER_INFO_EXC* pInfo) {
    const uint32_t type = pInfo->shaderVersion >> 16;
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, 0);
    if ((type != kShaderGeometry && type != kShaderVertex) || pRoutine == nullptr || pRoutine->lastMir == nullptr) {
        return;
    }
    MIR_INST_EXC* p = pRoutine->lastMir;
    // Steps over a closing end, return or branch, which would otherwise stop the backward search
    // at once.
    if (stopsInputSearch(p) && p != pRoutine->firstMir) {
        p = p->prevInst;
    }
    while (!stopsInputSearch(p) && !scmOpcodeIn(scmMirOpcode(p), EU_ILD, EU_ILD_IVOL) && p != pRoutine->firstMir) {
        p = p->prevInst;
    }
    // Only a plain ILD takes the flag itself. If the search ended at another input load, at
    // control flow or at the routine's start, a separate fetch carrying the mark is inserted
    // behind that point.
    if (p->opcodeWord == EU_ILD) {
        p->src[1].regNo |= kInputEndFlag;
        return;
    }
    MIR_INST_EXC* pFetch = p;
    if (scmInsertMirInstAutoUpdate_exc(&pFetch, pInfo, nullptr, 0) != SCM_STATUS_SUCCESS) {
        return;
    }
    pFetch->opcodeWord = EU_ILD;
    pFetch->dst.regKind = SCM_KIND_GENERAL;
    pFetch->dst.regNo = 0;
    pFetch->src[0].regKind = SCM_KIND_IMMEDIATE;
    pFetch->src[0].regNo = 0;
    pFetch->src[1].regKind = SCM_KIND_IMMEDIATE;
    pFetch->src[1].regNo = kInputEndFetch;
}

int scmInitDivPairs(SCM_SHADER_INFO_EXC* pInfo) {
    void* pMemory = nullptr;
    if (scmAllocateCompilerMemory_exc(pInfo->compilerInfo, kDivPairGrowth * sizeof(DIV_PAIRS_EXC), &pMemory) != 0) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pInfo->divisionPairs = pMemory;
    pInfo->divisionPairCount = 0;
    pInfo->divisionPairCapacity = kDivPairGrowth;
    return SCM_STATUS_SUCCESS;
}

int scmInsertDivPairs(SCM_SHADER_INFO_EXC* pInfo, void*, const VSSOURCE_tag* pFirst, const VSSOURCE_tag* pSecond) {
    // Growth happens only when the table is full, first at the 33rd pair. It may replace the table
    // and its capacity, so the table pointer is read only afterwards. Pairs are appended without a
    // search for duplicates.
    if (pInfo->divisionPairCount == pInfo->divisionPairCapacity &&
        scmReallocateCompilerMemory_exc(pInfo->compilerInfo, &pInfo->divisionPairs, &pInfo->divisionPairCapacity,
                                        kDivPairGrowth, sizeof(DIV_PAIRS_EXC)) != 0) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    DIV_PAIRS_EXC& pair = static_cast<DIV_PAIRS_EXC*>(pInfo->divisionPairs)[pInfo->divisionPairCount++];
    const VSSOURCE_tag* sources[2] = {pFirst, pSecond};
    for (uint32_t i = 0; i < 2; ++i) {
        // Word 0 of each source entry is the register number; the swizzle is copied in behind it.
        pair.source[i][0] = sources[i]->regNum;
        std::memcpy(&pair.source[i][1], sources[i]->swizzle, sizeof sources[i]->swizzle);
    }
    return SCM_STATUS_SUCCESS;
}

void scmClearDivPairs(SCM_SHADER_INFO_EXC* pInfo) {
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pInfo->divisionPairs);
    // Count and capacity return to zero with the pointer, so a later insertion sees a full table
    // and goes through the reallocation rather than writing to freed memory.
    pInfo->divisionPairs = nullptr;
    pInfo->divisionPairCount = 0;
    pInfo->divisionPairCapacity = 0;
}
