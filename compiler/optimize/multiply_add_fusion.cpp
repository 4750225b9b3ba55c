/*
 * Fuses and splits multiply-add arithmetic in MIR, working block by block inside the callbacks
 * given to scmWalkPatternBlocks. The dot product walk joins an FMUL and three chained FMADs into
 * one FMAC, drops a zero last term from an FMAC, and folds or splits an FMAC whose second source
 * comes from immediate moves. The other pass turns an FMUL feeding an FADD into an FMAD, then
 * turns (x + 1) * y into x * y + y. The rewrites share the definition, use and web lists of
 * programInfo: a pattern is checked against them first, then the webs are marked stale and the
 * instructions change. Code that needs to query definitions after a rewrite has to refresh the
 * webs before it does so.
 */
#include "compiler/optimize/multiply_add_fusion.h"

#include <initializer_list>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/mir_pattern_rules.h"
#include "compiler/optimize/scm_optimize_exc.h"

namespace {

// These are bits of a source's modifier, so they combine: 3 is the negated absolute value.
constexpr uint32_t kNegate = 1, kAbsolute = 2;
constexpr uint32_t kOneFloat = 0x3F800000;
// Number of FMADs that must follow the FMUL. With the FMUL they make four terms, so the fused FMAC
// gets repeatNo 3, since repeatNo counts the repetitions after the first.
constexpr uint32_t kChainLength = 3;

// Compares the bit pattern and demands an empty modifier, so a negated or absolute immediate does
// not match even when its value would.
bool isImmediate(const MIR_SRC_REG& src, uint32_t value) {
    return src.regKind == SCM_KIND_IMMEDIATE && src.regNo == value && src.modifier == 0;
}

// A move of an immediate: MOVIMM or FMOV of a kind-3 source into its plain result.
bool isImmediateMove(const MIR_INST_EXC* pInst) {
    return (pInst->opcodeWord == EU_MOVIMM || pInst->opcodeWord == EU_FMOV) &&
           pInst->src[0].regKind == SCM_KIND_IMMEDIATE && scmPlainResult(pInst) &&
           pInst->dst.regKind == SCM_KIND_GENERAL;
}

// Whether each channel the instruction writes is read by `reader` alone.
bool onlyReadBy(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, const MIR_INST_EXC* pReader) {
    if (!scmIsPlainTemporary(pInst->dst.regKind, pInst->dst.regNo)) {
        return false;
    }
    // Callers take a true answer as leave to delete the instruction, so a single channel with
    // another reader is enough to refuse.
    for (uint32_t i = 0; i <= pInst->repeatNo; ++i) {
        const USAGE_EXC* pUse = scmOnlyUseOf(pInfo, pInst, scmRegChannelOf(pInst->dst.regNo, i));
        if (pUse == nullptr || pUse->useInst != pReader) {
            return false;
        }
    }
    return true;
}

// The next FMAD of the chain: the only reader of the previous link's result, reading it
// as its accumulator.
MIR_INST_EXC* nextChainLink(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pPrevious, const MIR_INST_EXC* pFmul) {
    // A link's result vanishes in the fusion, so it must be a plain temporary with no result
    // modifier that would be lost.
    if (!scmPlainResult(pPrevious) || !scmIsPlainTemporary(pPrevious->dst.regKind, pPrevious->dst.regNo)) {
        return nullptr;
    }
    uint32_t use = SCM_NONE;
    // A link writes one channel, hence the count 0; the call leaves the index of that channel's
    // single use in `use`.
    if (scmDstOnlyOneUsage_exc(pInfo, pPrevious, 0, &use) == 0) {
        return nullptr;
    }
    const USAGE_EXC& usage = pInfo->programInfo->activeUses->usages[use];
    MIR_INST_EXC* pNext = usage.useInst;
    const MIR_SRC_REG& accumulator = pNext->src[2];
    // The source kinds are compared with the FMUL's because one FMAC source has one register kind
    // for all its repetitions. The use must be source 2: a link that multiplies the running sum is
    // no term of a dot product.
    const bool fits = pNext->opcodeWord == EU_FMAD && pNext->repeatNo == 0 && usage.useSrcIndex == 2 &&
                      scmIsPatternCandidate(pNext) && pNext->src[0].regKind == pFmul->src[0].regKind &&
                      pNext->src[1].regKind == pFmul->src[1].regKind && accumulator.regKind == SCM_KIND_GENERAL &&
                      accumulator.modifier == 0 && !scmNoRepeat(accumulator) &&
                      accumulator.regNo == pPrevious->dst.regNo && scmStandsAfterInBlock(pPrevious, pNext);
    return fits ? pNext : nullptr;
}

// Source s of the chain: 0 no fusion, 1 the same operand every time, 2 advancing by one
// channel per link from an x-aligned register.
uint32_t chainOperandMode(MIR_INST_EXC* const (&links)[kChainLength + 1], uint32_t s) {
    // The second link decides which pattern the rest must follow. With r at channel x, the numbers
    // r, r, r, r give 1 and r, r+1, r+2, r+3 give 2, while r, r, r+1, r+2 fail at the third link
    // and give 0. Immediates have no channel to advance, so all four must be equal.
    const MIR_SRC_REG& first = links[0]->src[s];
    if (scmNoRepeat(first)) {
        return 0;
    }
    const bool register_ = first.regKind == SCM_KIND_GENERAL || first.regKind == SCM_KIND_CONSTANT;
    if (!register_ && first.regKind != SCM_KIND_IMMEDIATE) {
        return 0;
    }
    const bool same = first.regKind == SCM_KIND_IMMEDIATE || links[1]->src[s].regNo == first.regNo;
    for (uint32_t k = 1; k <= kChainLength; ++k) {
        const MIR_SRC_REG& src = links[k]->src[s];
        if (src.regKind != first.regKind || src.modifier != first.modifier || src.chanSel != first.chanSel) {
            return 0;
        }
        const bool fits =
            same ? src.regNo == first.regNo : scmRegChannel(first.regNo) == 0 && src.regNo == first.regNo + k;
        // The FMAC reads all its operands where the FMUL stands, so a write to a later link's
        // operand between the two would make it read an older value.
        if (!fits || scmOperandWrittenBetween(links[0], links[k], src)) {
            return 0;
        }
    }
    return same ? 1 : 2;
}

void moveUses(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFrom, MIR_INST_EXC* pTo, uint32_t repetition) {
    // Only the two factors are carried over. The accumulator, source 2, has no counterpart in the
    // FMAC.
    for (uint32_t s = 0; s < 2; ++s) {
        if (pFrom->src[s].regKind == SCM_KIND_GENERAL) {
            scmUpdateUsage_exc(pInfo, pFrom, s, pTo, s, 0, repetition);
        }
    }
}

bool isArithmetic(uint32_t word) {
    return word == EU_FMOV || word == EU_MOVIMM || word == EU_FMUL || word == EU_FADD || word == EU_FMAD ||
           word == EU_FMAC;
}

// The zero move that a source's last term reads, or null.
MIR_INST_EXC* zeroMoveOfLastTerm(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFmac, uint32_t s) {
    const MIR_SRC_REG& src = pFmac->src[s];
    if (src.regKind != SCM_KIND_GENERAL) {
        return nullptr;
    }
    // The last term is repetition repeatNo, so this has to run before the caller lowers the count.
    // The match is on the bits 0; a move of 0x80000000, negative zero, is not taken.
    MIR_INST_EXC* pMove = scmSoleDefinitionInBlock(pInfo, scmReadAt(src, pFmac->repeatNo), pFmac);
    return pMove != nullptr && isImmediateMove(pMove) && pMove->src[0].regNo == 0 ? pMove : nullptr;
}

// The instruction defining what source s reads in the last term, when it writes one channel.
MIR_INST_EXC* singleChannelDefinition(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFmac, uint32_t s) {
    const MIR_SRC_REG& src = pFmac->src[s];
    if (src.regKind != SCM_KIND_GENERAL) {
        return nullptr;
    }
    MIR_INST_EXC* pDef = scmSoleDefinitionInBlock(pInfo, scmReadAt(src, pFmac->repeatNo), pFmac);
    return pDef != nullptr && pDef->repeatNo == 0 ? pDef : nullptr;
}

// An FMUL left by the reduction reads the source of a one-channel copy directly.
void readThroughCopies(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock, MIR_INST_EXC* pFmul) {
    for (uint32_t s = 0; s < 2; ++s) {
        MIR_SRC_REG& src = pFmul->src[s];
        // The whole operand is replaced below, so a modifier on it would be lost; such a source is
        // left alone. A modifier on the copy's own source travels with it.
        if (src.regKind != SCM_KIND_GENERAL || src.modifier != 0 || scmNoRepeat(src)) {
            continue;
        }
        MIR_INST_EXC* pCopy = scmSoleDefinitionInBlock(pInfo, src.regNo, pFmul);
        if (pCopy == nullptr || pCopy->opcodeWord != EU_FMOV || pCopy->repeatNo != 0 || !scmPlainResult(pCopy) ||
            scmNoRepeat(pCopy->src[0]) || scmOperandWrittenBetween(pCopy, pFmul, pCopy->src[0]) ||
            (pCopy->src[0].regKind != SCM_KIND_GENERAL && pCopy->src[0].regKind != SCM_KIND_IMMEDIATE &&
             pCopy->src[0].regKind != SCM_KIND_CONSTANT)) {
            continue;
        }
        // Asked while the FMUL still reads the copy; afterwards the operand names the copy's
        // source instead.
        const bool onlyReader = onlyReadBy(pInfo, pCopy, pFmul);
        src = pCopy->src[0];
        if (onlyReader) {
            scmDeleteMirInst_exc(pInfo, routine, pBlock, pCopy);
        }
    }
}

// The immediate move that source 1 reads in repetition i: the only definition of its web.
MIR_INST_EXC* immediateMoveAt(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFmac, uint32_t i) {
    const MIR_SRC_REG& src = pFmac->src[1];
    if (src.regKind != SCM_KIND_GENERAL) {
        return nullptr;
    }
    MIR_INST_EXC* pMove = scmSoleDefinitionInBlock(pInfo, scmReadAt(src, i), pFmac);
    return pMove != nullptr && isImmediateMove(pMove) ? pMove : nullptr;
}

// The split's instruction: I's destination and predicates, the given operation and sources.
MIR_INST_EXC* splitInstruction(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pFmac, uint32_t word) {
    // Starts from a full copy of the FMAC, so predicates and the destination register carry over.
    // The result modifier and shift are cleared because they belong to the finished sum and not to
    // a partial one; the caller puts them back on the last instruction. Returns null when no free
    // instruction is left.
    MIR_INST_EXC* pNew = scmGetMirInstFromFree_exc(pInfo);
    if (pNew == nullptr) {
        return nullptr;
    }
    scmInitMirInst_exc(pNew);
    scmCopyMirInst_exc(pFmac, pNew);
    pNew->opcodeWord = word;
    pNew->repeatNo = 0;
    pNew->dst.modifier = 0;
    pNew->dst.shift = 0;
    pNew->outSlot = pFmac->outSlot;
    pNew->outChannel = pFmac->outChannel;
    return pNew;
}

// The moves that only the FMAC read go.
void deleteMovesReadOnlyBy(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock,
                           MIR_INST_EXC* const* pMoves, uint32_t count, const MIR_INST_EXC* pFmac) {
    // Four slots suffice because the split handles at most four terms. One move may feed several
    // channels and so appear more than once in pMoves; the search through `unused` keeps it from
    // being deleted twice. All moves are judged before the first one is deleted.
    MIR_INST_EXC* unused[4] = {};
    uint32_t deleting = 0;
    for (uint32_t i = 0; i < count; ++i) {
        bool seen = false;
        for (uint32_t j = 0; j < deleting; ++j) {
            seen = seen || unused[j] == pMoves[i];
        }
        if (!seen && onlyReadBy(pInfo, pMoves[i], pFmac)) {
            unused[deleting++] = pMoves[i];
        }
    }
    for (uint32_t j = 0; j < deleting; ++j) {
        scmDeleteMirInst_exc(pInfo, routine, pBlock, unused[j]);
    }
}

}  // namespace

// Returns 1 when channels 0 to n of the result each have a single use, and stores the indices of
// those uses. pUses needs room for n + 1 entries; on a 0 return, those before the failing channel
// have already been written.
int scmDstOnlyOneUsage_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t n, uint32_t* pUses) {
    USES_LIST_EXC* pList = pInfo->programInfo->activeUses;
    for (uint32_t c = 0; c <= n; ++c) {
        USAGE_EXC* pUse = scmOnlyUseOf(pInfo, pInst, scmRegChannelOf(pInst->dst.regNo, c));
        if (pUse == nullptr) {
            return 0;
        }
        pUses[c] = static_cast<uint32_t>(pUse - pList->usages);
    }
    return 1;
}

// Turns t = a.x * b.x, t = a.y * b.y + t and two more such links into one FMAC of count 3, built
// in place of the FMUL. Each link is found from the one before it, and nothing is changed until
// all three links, both operand patterns and the moved result have been accepted.
void scmFmulFmadToFmac_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock, MIR_INST_EXC* pInst) {
    if (!scmIsPatternCandidate(pInst) || pInst->opcodeWord != EU_FMUL || pInst->repeatNo != 0) {
        return;
    }
    MIR_INST_EXC* links[kChainLength + 1] = {pInst};
    for (uint32_t k = 1; k <= kChainLength; ++k) {
        links[k] = nextChainLink(pInfo, links[k - 1], pInst);
        if (links[k] == nullptr) {
            return;
        }
    }
    const uint32_t modes[2] = {chainOperandMode(links, 0), chainOperandMode(links, 1)};
    MIR_INST_EXC* pLast = links[kChainLength];
    // The FMAC writes the last link's result where the FMUL stands.
    const bool resultMoves =
        pLast->dst.regKind != SCM_KIND_GENERAL || scmAnyBetween(pInst, pLast, [&](const MIR_INST_EXC* p) {
            // The second and third links are exempt because they disappear: their writing partial
            // sums to the final result's register is harmless. Another instruction touching that
            // register would see the result too early or overwrite it.
            return p != links[1] && p != links[2] && scmMayTouchGroup(p, pLast->dst.regKind, pLast->dst.regNo);
        });
    if (modes[0] == 0 || modes[1] == 0 || resultMoves) {
        return;
    }
    // All queries of the use and definition lists are done; from here on the instructions change.
    scmMarkWebsStale(pInfo);
    pInst->opcodeWord = EU_FMAC;
    pInst->repeatNo = kChainLength;
    pInst->dst = pLast->dst;
    for (uint32_t s = 0; s < 2; ++s) {
        // A register that stays the same must be kept from advancing with the repetitions,
        // otherwise terms 1 to 3 would read its neighbouring channels. An immediate has no channel
        // and needs no flag.
        if (modes[s] == 1 && pInst->src[s].regKind != SCM_KIND_IMMEDIATE) {
            pInst->src[s].chanSel |= SCM_SRC_NO_REPLICATION;
        }
    }
    // Each link's uses pass to the FMAC under repetition k before the link goes; repetition 0 is
    // already the FMUL's own.
    for (uint32_t k = 1; k <= kChainLength; ++k) {
        moveUses(pInfo, links[k], pInst, k);
        scmDeleteMirInst_exc(pInfo, routine, pBlock, links[k]);
    }
}

// Deletes an arithmetic instruction whose recorded uses all lie in repetitions their readers no
// longer perform. The caller must lower the reader's repeatNo first. After an FMAC goes from 3 to
// 2, a use in lane 3 is dead because 2 >= 3 is false, but a use in lane 2 still keeps the
// definition. An instruction without uses goes as well.
void checkAndRemoveMir(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock, MIR_INST_EXC* pInst) {
    if (!isArithmetic(pInst->opcodeWord) || !scmIsPatternCandidate(pInst) ||
        !scmIsPlainTemporary(pInst->dst.regKind, pInst->dst.regNo)) {
        return;
    }
    const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    const USES_LIST_EXC* pUses = pInfo->programInfo->activeUses;
    for (uint32_t c = 0; c <= pInst->repeatNo; ++c) {
        const uint32_t def = scmFindDefForInst_exc(pInfo, scmRegChannelOf(pInst->dst.regNo, c), pInst, 1);
        if (def >= pDefs->count) {
            return;
        }
        for (uint32_t u = pDefs->definitions[def].firstUse; u < pUses->count; u = pUses->usages[u].nextUseOfDef) {
            const USAGE_EXC& use = pUses->usages[u];
            // A use that belongs to no real instruction also keeps the definition.
            if (!scmIsRealMir(use.useInst) || use.useInst->repeatNo >= use.useLane) {
                return;
            }
        }
    }
    scmDeleteMirInst_exc(pInfo, routine, pBlock, pInst);
}

// For geometry shaders, removes the last term of an FMAC when one of its factors is a moved zero:
// x.x * y.x + x.y * y.y + x.z * 0 goes from count 2 to 1. One call drops one term, and a single
// remaining term becomes an FMUL.
void scmReduceFmac_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock, MIR_INST_EXC* pInst) {
    if (scmShaderType(pInfo->shaderVersion) != SCM_SHADER_GEOMETRY || pInst->opcodeWord != EU_FMAC ||
        pInst->repeatNo == 0 || !scmIsPatternCandidate(pInst)) {
        return;
    }
    uint32_t zeroSource = 0;
    MIR_INST_EXC* pZero = zeroMoveOfLastTerm(pInfo, pInst, 0);
    if (pZero == nullptr) {
        zeroSource = 1;
        pZero = zeroMoveOfLastTerm(pInfo, pInst, 1);
    }
    if (pZero == nullptr) {
        return;
    }
    // The other factor's definition must be looked up before the count drops, since the lookup
    // uses repeatNo to find the last term.
    MIR_INST_EXC* pOther = singleChannelDefinition(pInfo, pInst, 1 - zeroSource);
    scmMarkWebsStale(pInfo);
    pInst->repeatNo -= 1;
    if (pZero->repeatNo == 0) {
        checkAndRemoveMir(pInfo, routine, pBlock, pZero);
    }
    // Both sources may read the same zero move, which the step above may already have deleted.
    if (pOther != nullptr && pOther != pZero) {
        checkAndRemoveMir(pInfo, routine, pBlock, pOther);
    }
    if (pInst->repeatNo == 0) {
        pInst->opcodeWord = EU_FMUL;
        // The count change made the webs stale, and reading through copies looks up definitions
        // again.
        scmFreshGeneralWebs(pInfo, false);
        readThroughCopies(pInfo, routine, pBlock, pInst);
    }
}

// Handles an FMAC whose source 1 is fed by immediate moves. If one move covers all the terms, the
// FMAC reads the immediate itself; otherwise, with factors 2, 3 and 4, it becomes d = x.x * 2, d =
// x.y * 3 + d, d = x.z * 4 + d. Returns the instruction after which the walk goes on: the FMAC if
// it stays, else the last FMAD. Null means that a new instruction could not be made or inserted.
MIR_INST_EXC* scmFmacToFmulFmad_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock,
                                    MIR_INST_EXC* pInst) {
    const uint32_t count = pInst->repeatNo;
    MIR_INST_EXC* moves[4] = {};
    if (!scmIsPatternCandidate(pInst) || count > 3 || pInst->src[1].modifier != 0 ||
        (moves[0] = immediateMoveAt(pInfo, pInst, 0)) == nullptr) {
        return pInst;
    }
    // The single move must begin at the register the FMAC reads and span the same count, so that
    // every repetition takes its value from it.
    bool oneMove = moves[0]->repeatNo == count && moves[0]->dst.regNo == pInst->src[1].regNo;
    for (uint32_t i = 1; i <= count; ++i) {
        moves[i] = immediateMoveAt(pInfo, pInst, i);
        if (moves[i] == nullptr) {
            return pInst;
        }
        oneMove = oneMove && moves[i] == moves[0];
    }
    if (oneMove) {
        scmMarkWebsStale(pInfo);
        const bool onlyReader = onlyReadBy(pInfo, moves[0], pInst);
        pInst->src[1] = moves[0]->src[0];
        if (onlyReader) {
            scmDeleteMirInst_exc(pInfo, routine, pBlock, moves[0]);
        }
        return pInst;
    }
    // The partial sums land in the destination, which the later terms must not read.
    const MIR_SRC_REG& multiplicand = pInst->src[0];
    // The overlap test compares whole four-channel registers, so a multiplicand in another channel
    // of the destination's register also prevents the split.
    if (pInst->dst.regKind != SCM_KIND_GENERAL ||
        (multiplicand.regKind == SCM_KIND_GENERAL && scmRegQuad(multiplicand.regNo) == scmRegQuad(pInst->dst.regNo))) {
        return pInst;
    }
    scmMarkWebsStale(pInfo);
    // Insertion starts behind the FMAC and moves along with each new instruction, which keeps the
    // terms in order and leaves pPosition at the last one.
    MIR_INST_EXC* pPosition = pInst;
    for (uint32_t l = 0; l <= count; ++l) {
        MIR_INST_EXC* pNew = splitInstruction(pInfo, pInst, l == 0 ? EU_FMUL : EU_FMAD);
        if (pNew == nullptr || scmInsertMirInstAutoUpdate_exc(&pPosition, pInfo, pNew, 0) != SCM_STATUS_SUCCESS) {
            return nullptr;
        }
        pNew->src[0].regNo = scmReadAt(multiplicand, l);
        pNew->src[1] = moves[l]->src[0];
        if (l > 0) {
            // The accumulator is built from an empty operand so that nothing of the copied source
            // 2 survives; it reads the destination the previous term has just written.
            pNew->src[2] = MIR_SRC_REG{};
            pNew->src[2].regKind = SCM_KIND_GENERAL;
            pNew->src[2].regNo = pInst->dst.regNo;
            pNew->src[2].indexReg = SCM_NO_INDEX_REG;
        }
    }
    // Result modifiers apply once, to the full sum. With a clamp to 0 … 1 on each step, 0.8 + 0.7
    // - 1.0 would give 1.0 - 1.0 = 0 instead of 0.5.
    pPosition->dst.modifier = pInst->dst.modifier;
    pPosition->dst.shift = pInst->dst.shift;
    // The moves are judged by whether the FMAC is their only reader, so this comes before the FMAC
    // is deleted.
    deleteMovesReadOnlyBy(pInfo, routine, pBlock, moves, count + 1, pInst);
    scmDeleteMirInst_exc(pInfo, routine, pBlock, pInst);
    return pPosition;
}

// A visited FMUL is only tried as the start of a chain. If it becomes an FMAC, the walk steps past
// it, so the same visit does not split it again.
int scmDPxOpt_exc(SCM_SHADER_INFO_EXC* pInfo) {
    return scmWalkPatternBlocks(pInfo, [&](uint32_t r, BASIC_BLOCK* pBlock, MIR_INST_EXC* pInst) -> MIR_INST_EXC* {
        if (pInst->opcodeWord == EU_FMUL && pInst->repeatNo == 0) {
            scmFmulFmadToFmac_exc(pInfo, r, pBlock, pInst);
            return scmAfterInBlock(pBlock, pInst);
        }
        if (pInst->opcodeWord != EU_FMAC) {
            return scmAfterInBlock(pBlock, pInst);
        }
        scmReduceFmac_exc(pInfo, r, pBlock, pInst);
        // The reduction may have left the webs stale, and the split looks up the moves through
        // them.
        if (pInst->opcodeWord == EU_FMUL || scmFreshGeneralWebs(pInfo, false) != SCM_STATUS_SUCCESS) {
            return scmAfterInBlock(pBlock, pInst);
        }
        MIR_INST_EXC* pLast = scmFmacToFmulFmad_exc(pInfo, r, pBlock, pInst);
        return pLast != nullptr ? scmAfterInBlock(pBlock, pLast) : nullptr;
    });
}

// Returns 1 when something from pFirst up to but not including pEnd prevents the FMUL's work from
// being done at pEnd: it touches the FMUL's result or writes one of its register sources. Returns
// 0 when the way is free.
int scmCheckDefMir_exc(const MIR_INST_EXC* pFirst, const MIR_INST_EXC* pEnd, const MIR_INST_EXC* pFmul) {
    for (const MIR_INST_EXC* p = pFirst; p != nullptr && p != pEnd; p = p->nextInst) {
        if (scmMayTouchGroup(p, pFmul->dst.regKind, pFmul->dst.regNo)) {
            return 1;
        }
        for (uint32_t s = 0; s < 2; ++s) {
            const MIR_SRC_REG& src = pFmul->src[s];
            // A CC operand is no register: its producer, bound before the FMUL, comes
            // along with the merge, which checks what that producer reads.
            if (src.regKind == SCM_KIND_BYPASS) {
                continue;
            }
            // No write can change an immediate, so for such a source only an instruction with a
            // flow kind counts as an obstacle.
            if (src.regKind == SCM_KIND_IMMEDIATE ? p->flowKind != SCM_FLOW_NONE
                                                  : scmMayWriteGroup(p, src.regKind, src.regNo)) {
                return 1;
            }
        }
    }
    return 0;
}

namespace {

// A register of the general class that no instruction of the shader names: the next
// compiler temporary, unless its counter wrapped onto a register in use.
bool freshTemporary(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pReg) {
    // The candidate is channel 0 of a register, so comparing it with each operand's four-channel
    // register catches a use of any channel. *pReg is set even when the answer is false.
    const uint32_t reg = scmRegNo(scmNextTmpRegNo_exc(pInfo), 0);
    const auto names = [&](uint32_t kind, uint32_t regNo) {
        return kind == SCM_KIND_GENERAL && scmRegQuad(regNo) == reg;
    };
    bool named = false;
    scmForEachBlockInstruction(pInfo, [&](ROUTINE_EXC*, MIR_INST_EXC* p) {
        named = named || names(p->dst.regKind, p->dst.regNo) || names(p->src[0].regKind, p->src[0].regNo) ||
                names(p->src[1].regKind, p->src[1].regNo) || names(p->src[2].regKind, p->src[2].regNo);
    });
    *pReg = reg;
    return !named;
}

// Whether the CC producer bound before the FMUL can write its value into a temporary
// that the FMUL's CC operands then read, repetition by repetition: its result is plain,
// it repeats as the FMUL does, and a CC operand read without repeating is read once.
bool producerMayWriteRegister(const MIR_INST_EXC* pProducer, const MIR_INST_EXC* pFmul) {
    if (!scmPlainResult(pProducer) || scmMirIsPredicated(pProducer) || scmMirIsIndexed(pProducer) ||
        pProducer->repeatNo != pFmul->repeatNo || scmMirFlag(pProducer, SCM_MIRF_SECOND_RESULT)) {
        return false;
    }
    for (uint32_t s = 0; s < 2; ++s) {
        if (pFmul->src[s].regKind == SCM_KIND_BYPASS && scmNoRepeat(pFmul->src[s]) && pFmul->repeatNo != 0) {
            return false;
        }
    }
    return true;
}

// The producer writes the temporary instead of the CC register and is bound no more;
// the FMUL's CC operands read the temporary.
void produceIntoRegister(MIR_INST_EXC* pProducer, MIR_INST_EXC* pFmul, uint32_t reg) {
    pProducer->dst.regKind = SCM_KIND_GENERAL;
    pProducer->dst.regNo = reg;
    pProducer->partner = nullptr;
    scmSetMirFlag(pProducer, SCM_MIRF_BUNDLE, false);
    scmSetMirFlag(pProducer, SCM_MIRF_PAIR, false);
    // Just the kind and number change, so a modifier on a CC operand still applies to the value
    // read from the temporary.
    for (MIR_SRC_REG& src : pFmul->src) {
        if (src.regKind == SCM_KIND_BYPASS) {
            src.regKind = SCM_KIND_GENERAL;
            src.regNo = reg;
        }
    }
}

}  // namespace

// Turns t = a * b, r = t + c into r = a * b + c in place of the FADD and deletes the FMUL. `other`
// is the FADD source holding c, and the remaining source must read t. Returns 1 after merging; on
// 0 no instruction has been changed. The caller must already have checked the instructions between
// the two with scmCheckDefMir_exc.
int mergeFMUL_FADD(MIR_INST_EXC* pFmul, MIR_INST_EXC* pFadd, uint32_t other, SCM_SHADER_INFO_EXC* pInfo,
                   uint32_t routine, BASIC_BLOCK* pBlock) {
    const uint32_t fed = 1 - other;
    const MIR_SRC_REG& addend = pFadd->src[other];
    const MIR_SRC_REG& product = pFadd->src[fed];
    if ((addend.modifier & kAbsolute) != 0 || !scmPlainResult(pFmul) || !scmIsCandidateReadingCC(pFmul) ||
        !scmIsCandidateReadingCC(pFadd) || pFadd->repeatNo != pFmul->repeatNo ||
        product.regKind != pFmul->dst.regKind || product.regNo != pFmul->dst.regNo || scmNoRepeat(product)) {
        return 0;
    }
    const auto isRegister = [](const MIR_SRC_REG& s) {
        return s.regKind == SCM_KIND_GENERAL || s.regKind == SCM_KIND_REG_INDEXED;
    };
    // At least one of the three operands must come from elsewhere, such as a constant or an
    // immediate; with three registers the pair stays as it is.
    if (isRegister(pFmul->src[0]) && isRegister(pFmul->src[1]) && isRegister(addend)) {
        return 0;
    }
    // The FMAD reads the multiplicands where it writes the sum, repetition by repetition.
    if (!onlyReadBy(pInfo, pFmul, pFadd) || scmReadsEarlierRepetition(pFadd->dst, pFadd->repeatNo, pFmul->src[0]) ||
        scmReadsEarlierRepetition(pFadd->dst, pFadd->repeatNo, pFmul->src[1])) {
        return 0;
    }
    // CC operands read what the producer bound before their reader hands on. The FADD's
    // producer stays where it is; the FMUL's moves down to the FADD with its value, or,
    // when the FADD has one already, writes a fresh temporary where it stands.
    MIR_INST_EXC* pProducer = scmCCProducerOf(pFmul);
    const bool faddReadsCC = scmCCProducerOf(pFadd) != nullptr;
    uint32_t temporary = 0;
    if (pProducer != nullptr && (faddReadsCC ? !producerMayWriteRegister(pProducer, pFmul) ||
                                                   !freshTemporary(pInfo, &temporary)
                                             : !scmProducerMovesTo(pProducer, pFmul, pFadd))) {
        return 0;
    }
    // Recorded before the CC operands may be turned into general ones: those have no use entries
    // of their own to move, and testing the kind later would include them.
    bool generalSource[2] = {};
    for (uint32_t s = 0; s < 2; ++s) {
        generalSource[s] = pFmul->src[s].regKind == SCM_KIND_GENERAL;
    }
    if (pProducer != nullptr && faddReadsCC) {
        produceIntoRegister(pProducer, pFmul, temporary);
        // The producer now stands on its own, so it must not be bound to the FADD at the end.
        pProducer = nullptr;
    }
    // `product` and `addend` refer to the FADD's own sources, which are about to be overwritten.
    // The modifier is therefore saved here, and the addend is moved to source 2 before sources 0
    // and 1 are replaced.
    const uint32_t productModifier = product.modifier;
    pFadd->outSlot = pFmul->outSlot;
    pFadd->outChannel = pFmul->outChannel;
    scmMarkWebsStale(pInfo);
    pFadd->opcodeWord = EU_FMAD;
    pFadd->src[2] = addend;
    pFadd->src[0] = pFmul->src[0];
    pFadd->src[1] = pFmul->src[1];
    if ((productModifier & kAbsolute) != 0) {
        // |a × b| = |a| × |b|: the multiplicands' own signs no longer count.
        pFadd->src[0].modifier = kAbsolute;
        pFadd->src[1].modifier = kAbsolute;
    }
    // Negating one factor negates the product, and the exclusive or cancels a sign already there:
    // -((-a) * b) becomes a * b. After the absolute step it gives -|a| * |b|; for a = -2 and b = 3
    // that is -6.
    if ((productModifier & kNegate) != 0) {
        pFadd->src[0].modifier ^= kNegate;
    }
    if (scmMirFlag(pFmul, SCM_MIRF_CHECK_READ)) {
        scmSetMirFlag(pFadd, SCM_MIRF_CHECK_READ, true);
    }
    // Use entries are moved for each repetition while the FMUL still exists.
    for (uint32_t s = 0; s < 2; ++s) {
        if (generalSource[s]) {
            for (uint32_t i = 0; i <= pFmul->repeatNo; ++i) {
                scmUpdateUsage_exc(pInfo, pFmul, s, pFadd, s, i, i);
            }
        }
    }
    scmDeleteMirInst_exc(pInfo, routine, pBlock, pFmul);
    if (pProducer != nullptr) {
        scmRebindProducer(pInfo, routine, pProducer, pFadd);
    }
    return 1;
}

// Distributes a sum with one over a product: t = x + 1, r = t * y becomes r = x * y + y in place
// of the FMUL, and the FADD goes. With x = 3 and y = 5, 4 * 5 and 15 + 5 both give 20.
void scmMergeFaddFmul_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFadd, uint32_t routine, BASIC_BLOCK* pBlock) {
    if (!scmIsCandidateReadingCC(pFadd) || !scmPlainResult(pFadd) ||
        !scmIsPlainTemporary(pFadd->dst.regKind, pFadd->dst.regNo)) {
        return;
    }
    uint32_t use = SCM_NONE;
    // Channel 0 is enough to find the reader; onlyReadBy below makes sure that the other channels
    // have no different one.
    if (scmDstOnlyOneUsage_exc(pInfo, pFadd, 0, &use) == 0) {
        return;
    }
    const USAGE_EXC usage = pInfo->programInfo->activeUses->usages[use];
    MIR_INST_EXC* pFmul = usage.useInst;
    const uint32_t k = usage.useSrcIndex;
    // An absolute value around the sum cannot be distributed, so at most a negation is accepted. A
    // square, t * t, is refused because y would then be the very sum that is being removed.
    if (pFmul->opcodeWord != EU_FMUL || k > 1 || !scmIsCandidateReadingCC(pFmul) ||
        pFmul->repeatNo != pFadd->repeatNo || !scmStandsAfterInBlock(pFadd, pFmul) ||
        pFmul->src[k].regKind != SCM_KIND_GENERAL || pFmul->src[k].regNo != pFadd->dst.regNo ||
        pFmul->src[k].modifier > kNegate || scmNoRepeat(pFmul->src[k]) ||
        scmSameOperand(pFmul->src[0], pFmul->src[1]) || !onlyReadBy(pInfo, pFadd, pFmul)) {
        return;
    }
    // `one` is the index of the source holding 1.0, with 2 standing for none.
    const uint32_t one = isImmediate(pFadd->src[1], kOneFloat) ? 1 : isImmediate(pFadd->src[0], kOneFloat) ? 0 : 2;
    if (one == 2) {
        return;
    }
    const MIR_SRC_REG x = pFadd->src[1 - one];
    const bool xIsResult = x.regKind == pFadd->dst.regKind && scmRegQuad(x.regNo) == scmRegQuad(pFadd->dst.regNo);
    // A CC x is what the producer bound before the FADD hands on: the producer moves down
    // to the FMUL, which must have no producer of its own.
    MIR_INST_EXC* pProducer = scmCCProducerOf(pFadd);
    const bool xHolds = pProducer != nullptr
                            ? !scmMirContinuesBundle(pFmul) && scmProducerMovesTo(pProducer, pFadd, pFmul)
                            : !scmOperandWrittenBetween(pFadd, pFmul, x);
    // The FMAD reads x where it writes the product, repetition by repetition.
    if (xIsResult || !xHolds || scmReadsEarlierRepetition(pFmul->dst, pFmul->repeatNo, x)) {
        return;
    }
    const uint32_t m = pFmul->src[k].modifier;
    scmMarkWebsStale(pInfo);
    pFmul->opcodeWord = EU_FMAD;
    // y serves twice, as a factor and as the addend. Source 2 is a copy, so changing its sign
    // below leaves the factor alone.
    pFmul->src[2] = pFmul->src[1 - k];
    pFmul->src[k] = x;
    // -(x + 1) * y equals (-x) * y + (-y), so both terms change sign: for x = 3 and y = 5, -15 - 5
    // = -20.
    if (m == kNegate) {
        pFmul->src[k].modifier ^= kNegate;
        pFmul->src[2].modifier ^= kNegate;
    }
    scmDeleteMirInst_exc(pInfo, routine, pBlock, pFadd);
    if (pProducer != nullptr) {
        scmRebindProducer(pInfo, routine, pProducer, pFmul);
    }
}

namespace {

// The FMUL feeding a source of the FADD, when the source reads its only definition.
MIR_INST_EXC* feedingFmul(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFadd, uint32_t s) {
    const MIR_SRC_REG& src = pFadd->src[s];
    if (src.regKind != SCM_KIND_GENERAL) {
        return nullptr;
    }
    // Looks up the first repetition's channel; mergeFMUL_FADD later checks the remaining channels
    // and the repeat counts.
    MIR_INST_EXC* pDef = scmSoleDefinitionInBlock(pInfo, src.regNo, pFadd, scmIsCandidateReadingCC);
    return pDef != nullptr && pDef->opcodeWord == EU_FMUL ? pDef : nullptr;
}

bool saturatedDefinition(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFadd, uint32_t s) {
    if (pFadd->src[s].regKind != SCM_KIND_GENERAL) {
        return false;
    }
    // Bit 0 of the defining instruction's result modifier decides. Finding it on either source
    // keeps the FADD out of forward fusion.
    const DEFINITION_EXC* pDef = scmWebFirstDefinitionAt(pInfo, pFadd->src[s].regNo, pFadd);
    return pDef != nullptr && scmIsRealMir(pDef->defInst) && (pDef->defInst->dst.modifier & 1) != 0;
}

bool tryMerge(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFmul, MIR_INST_EXC* pFadd, uint32_t fed, uint32_t routine,
              BASIC_BLOCK* pBlock) {
    // The scan of the instructions between comes first, because the merge itself relies on the way
    // being free.
    return pFmul != nullptr && scmCheckDefMir_exc(pFmul->nextInst, pFadd, pFmul) == 0 &&
           mergeFMUL_FADD(pFmul, pFadd, 1 - fed, pInfo, routine, pBlock) != 0;
}

// Forward fusion of one FADD: the FMUL of the smaller immediate first when both sources
// are FMULs by immediates, else source 0's FMUL, then source 1's.
void fuseForward(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFadd, uint32_t routine, BASIC_BLOCK* pBlock) {
    // A sum of one value with itself is skipped: after fusing one side, the other would still need
    // the product.
    if (pFadd->opcodeWord != EU_FADD || scmMirIsIndexed(pFadd) || scmSameOperand(pFadd->src[0], pFadd->src[1]) ||
        saturatedDefinition(pInfo, pFadd, 0) || saturatedDefinition(pInfo, pFadd, 1)) {
        return;
    }
    MIR_INST_EXC* fmuls[2] = {feedingFmul(pInfo, pFadd, 0), feedingFmul(pInfo, pFadd, 1)};
    if (fmuls[0] != nullptr && fmuls[1] != nullptr && fmuls[0]->src[1].regKind == SCM_KIND_IMMEDIATE &&
        fmuls[1]->src[1].regKind == SCM_KIND_IMMEDIATE) {
        // Immediates are compared as unsigned bits, and equal ones choose source 0. Positive
        // floats sort by value this way, but a negative one ranks above them: -1.0 (0xBF800000)
        // counts as larger than 2.0 (0x40000000). If the chosen merge fails, the other is not
        // tried.
        const uint32_t fed = fmuls[1]->src[1].regNo >= fmuls[0]->src[1].regNo ? 0 : 1;
        tryMerge(pInfo, fmuls[fed], pFadd, fed, routine, pBlock);
        return;
    }
    if (!tryMerge(pInfo, fmuls[0], pFadd, 0, routine, pBlock)) {
        tryMerge(pInfo, fmuls[1], pFadd, 1, routine, pBlock);
    }
}

}  // namespace

// Leaves vertex shaders alone. The second walk runs if the first succeeded, and handles the FADDs
// that forward fusion left over.
int scmConvertFMULFADDtoFMAD_exc(SCM_SHADER_INFO_EXC* pInfo) {
    if (scmShaderType(pInfo->shaderVersion) == SCM_SHADER_VERTEX) {
        return SCM_STATUS_SUCCESS;
    }
    int status = scmWalkPatternBlocks(pInfo, [&](uint32_t r, BASIC_BLOCK* pBlock, MIR_INST_EXC* pInst) {
        // Forward fusion deletes the FMUL and keeps the visited FADD, changed or not, so the next
        // instruction can safely be taken from it afterwards.
        fuseForward(pInfo, pInst, r, pBlock);
        return scmAfterInBlock(pBlock, pInst);
    });
    if (status == SCM_STATUS_SUCCESS) {
        status = scmWalkPatternBlocks(pInfo, [&](uint32_t r, BASIC_BLOCK* pBlock, MIR_INST_EXC* pInst) {
            // The FADD goes when it merges; the FMUL it merged into stands after it.
            MIR_INST_EXC* pNext = scmAfterInBlock(pBlock, pInst);
            if (pInst->opcodeWord == EU_FADD) {
                scmMergeFaddFmul_exc(pInfo, pInst, r, pBlock);
            }
            return pNext;
        });
    }
    return status;
}
