#include "compiler/optimize/scalar_combination.h"

#include <utility>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/optimize/mir_pattern_rules.h"

namespace {

constexpr uint32_t kNegate = 1, kAbsolute = 2, kSaturate = 1;
// The destination's no-repeat bit (bit 0 of its channel byte).
constexpr uint8_t kDstNoRepeat = 0x01;

bool isScalar(const MIR_SRC_REG& src) { return scmNoRepeat(src) || src.regKind == SCM_KIND_IMMEDIATE; }

bool isForwarded(const MIR_SRC_REG& src) { return src.regKind == SCM_KIND_BYPASS || src.regKind == SCM_KIND_SFWD; }

// The channels of its register's group that the instruction's operand reads.
uint32_t operandChannels(const MIR_INST_EXC* pInst, const MIR_SRC_REG& src) {
    return src.regKind == SCM_KIND_IMMEDIATE ? 0 : scmChannelsOf(src.regNo, pInst->repeatNo, isScalar(src));
}

bool overlaps(uint32_t kindA, uint32_t regA, uint32_t channelsA, uint32_t kindB, uint32_t regB, uint32_t channelsB) {
    return kindA == kindB && scmRegQuad(regA) == scmRegQuad(regB) && (channelsA & channelsB) != 0;
}

// A chain from W, t = v op s1 (op FMUL or FADD), through links of the same operation each
// reading the one before, to P, which applies the second scalar s2 (or is the FMAC of
// dp(t, y)).
struct Chain {
    MIR_INST_EXC* w = nullptr;
    uint32_t vector = 0;  // W's source holding v; the other holds s1
    MIR_INST_EXC* p = nullptr;
    uint32_t h = 0;  // P's source reading the chain
    MIR_INST_EXC* first = nullptr;  // the reader of W, and the source it reads W at
    uint32_t firstSource = 0;
    bool dot = false;

    const MIR_SRC_REG& v() const { return w->src[vector]; }
    const MIR_SRC_REG& s1() const { return w->src[1 - vector]; }
    const MIR_SRC_REG& o() const { return p->src[1 - h]; }
};

// W: a replicated FADD or FMUL of a vector and one scalar, reading no input, its result
// plain.
bool isCandidate(const MIR_INST_EXC* pInst, uint32_t* pVector) {
    if ((pInst->opcodeWord != EU_FADD && pInst->opcodeWord != EU_FMUL) || pInst->repeatNo == 0 ||
        pInst->outSlot != SCM_NONE || !scmPlainResult(pInst) || !scmIsPatternCandidate(pInst)) {
        return false;
    }
    const bool scalar0 = isScalar(pInst->src[0]);
    *pVector = scalar0 ? 1 : 0;
    return scalar0 != isScalar(pInst->src[1]);
}

// Whether the instruction's definition of the register comes first in its web.
bool firstOfItsWeb(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t reg) {
    const SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const uint32_t def = scmFindDefForInst_exc(pInfo, reg, pInst, 1);
    if (def >= pProgram->activeDefs->count) {
        return false;
    }
    const uint32_t web = pProgram->activeDefs->definitions[def].defWeb;
    return web < pProgram->activeWebs->count && pProgram->activeWebs->webs[web].firstDef == def;
}

// The one instruction that reads each channel of E's result, in the repetition that wrote
// it and at one source (*pSource); null when a channel has another reader or none, or is
// not its web's first definition. The result must be a plain temporary: the rewrite
// changes what it holds.
MIR_INST_EXC* soleReader(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pE, uint32_t* pSource) {
    if (!scmIsPlainTemporary(pE->dst.regKind, pE->dst.regNo) || !scmPlainResult(pE)) {
        return nullptr;
    }
    MIR_INST_EXC* pReader = nullptr;
    for (uint32_t k = 0; k <= pE->repeatNo; ++k) {
        const uint32_t reg = scmRegChannelOf(pE->dst.regNo, k);
        const USAGE_EXC* pUse = scmOnlyUseOf(pInfo, pE, reg);
        if (pUse == nullptr || !firstOfItsWeb(pInfo, pE, reg) || pUse->useLane != k || pUse->useSrcIndex > 2 ||
            (pReader != nullptr && (pUse->useInst != pReader || pUse->useSrcIndex != *pSource))) {
            return nullptr;
        }
        pReader = pUse->useInst;
        *pSource = pUse->useSrcIndex;
    }
    return pReader;
}

// P reads E's whole result at source h, in E's block, as the chain may take it.
bool isLink(const Chain& c, const MIR_INST_EXC* pE, const MIR_INST_EXC* pP, uint32_t h) {
    const MIR_SRC_REG& src = pP->src[h];
    const bool fmad = pP->opcodeWord == EU_FMAD;
    return pP != pE && scmIsPatternCandidate(pP) && pP->outSlot == SCM_NONE && (pP->dst.modifier & kSaturate) == 0 &&
           pP->repeatNo == pE->repeatNo && scmStandsAfterInBlock(pE, pP) && src.regKind == pE->dst.regKind &&
           src.regNo == pE->dst.regNo && !scmSameOperand(pP->src[0], pP->src[1]) &&
           !(fmad && scmSameOperand(src, pP->src[2])) && src.modifier <= 3 &&
           !(pP->opcodeWord == EU_FADD && (src.modifier & kAbsolute) != 0) && (src.modifier == 0 || pE == c.w) &&
           ((pE->dst.dstMode & kDstNoRepeat) != 0) == scmNoRepeat(src);
}

// Follows the chain from W to its end P. A dot product is the end only when it reads W
// itself: s1 * dp(v, y) would drop what links between them multiplied in.
bool followChain(SCM_SHADER_INFO_EXC* pInfo, Chain* pChain) {
    const bool multiplies = pChain->w->opcodeWord == EU_FMUL;
    for (MIR_INST_EXC* pE = pChain->w;;) {
        uint32_t h = 0;
        MIR_INST_EXC* pP = soleReader(pInfo, pE, &h);
        if (pP == nullptr || !isLink(*pChain, pE, pP, h)) {
            return false;
        }
        if (pChain->first == nullptr) {
            pChain->first = pP;
            pChain->firstSource = h;
        }
        pChain->p = pP;
        pChain->h = h;
        if (pP->opcodeWord == EU_FMAC) {
            pChain->dot = multiplies && pE == pChain->w && h <= 1;
            return pChain->dot;
        }
        const bool sameOperation = pP->opcodeWord == pE->opcodeWord;
        if (h <= 1 && (sameOperation || (pP->opcodeWord == EU_FMAD && multiplies)) && !isScalar(pP->src[h]) &&
            isScalar(pP->src[1 - h])) {
            return true;
        }
        if (!sameOperation) {
            return false;
        }
        pE = pP;
    }
}

// What the new order reads and writes at the chain's ends themselves. The chain form:
// W's one-channel result must not be v, which P now reads; P, reading v in each
// repetition, must not have written it in an earlier one, nor s2, which W now reads once
// before P; W's reader, reading W's one channel in each repetition, must not overwrite
// it. The dot product: W, now after P, must not read P's result as its scalar, and P's
// result may carry no shift (W applies it).
bool endsFit(const Chain& c) {
    const MIR_INST_EXC* pW = c.w;
    const MIR_INST_EXC* pP = c.p;
    if (c.dot) {
        return pP->dst.shift == 0 &&
               !overlaps(c.s1().regKind, c.s1().regNo, operandChannels(pW, c.s1()), pP->dst.regKind, pP->dst.regNo,
                         scmChannelsOf(pP->dst.regNo, 0, false));
    }
    const MIR_SRC_REG& v = c.v();
    const MIR_DST_REG& t = pW->dst;
    const bool pOverwritesV = pP->dst.regKind == v.regKind && scmRegQuad(pP->dst.regNo) == scmRegQuad(v.regNo) &&
                              pP->dst.regNo != v.regNo;
    const uint32_t pWrites = scmChannelsOf(pP->dst.regNo, pP->repeatNo, false);
    const bool pOverwritesS2 =
        overlaps(pP->dst.regKind, pP->dst.regNo, pWrites, c.o().regKind, c.o().regNo, operandChannels(pP, c.o()));
    const bool readerOverwritesW =
        c.first->dst.regKind == t.regKind && scmRegQuad(c.first->dst.regNo) == scmRegQuad(t.regNo);
    return !overlaps(t.regKind, t.regNo, scmChannelsOf(t.regNo, 0, false), v.regKind, v.regNo,
                     operandChannels(pW, v)) &&
           !pOverwritesV && !pOverwritesS2 && !readerOverwritesW;
}

// Whether K (W, or an instruction between W and P) changes what the rewrite reads or
// writes at another place: o (s2, or y) read where W stands; v read where P stands; of the
// dot product, s1 read where P stands and P's result written where W stands.
bool standsInTheWay(const Chain& c, const MIR_INST_EXC* pK) {
    const MIR_SRC_REG& o = c.o();
    if ((scmChannelsWritten(pK, o.regKind, o.regNo) & operandChannels(c.p, o)) != 0) {
        return true;
    }
    if (pK == c.w) {
        return false;
    }
    if (!c.dot) {
        return (scmChannelsWritten(pK, c.v().regKind, c.v().regNo) & operandChannels(c.w, c.v())) != 0;
    }
    const MIR_DST_REG& result = c.p->dst;
    const uint32_t touched =
        scmChannelsWritten(pK, result.regKind, result.regNo) | scmChannelsRead(pK, result.regKind, result.regNo);
    return (scmChannelsWritten(pK, c.s1().regKind, c.s1().regNo) & operandChannels(c.w, c.s1())) != 0 ||
           (touched & scmChannelsOf(result.regNo, 0, false)) != 0;
}

// An instruction that may move within its block: channel-exact, unbound, unpredicated,
// writing a general register and reading no forwarded value.
bool isMovable(const MIR_INST_EXC* pInst) {
    return scmIsPatternCandidate(pInst) && scmIsChannelExact(pInst) && pInst->dst.regKind == SCM_KIND_GENERAL &&
           !isForwarded(pInst->src[0]) && !isForwarded(pInst->src[1]) && !isForwarded(pInst->src[2]);
}

// Whether X and the movable M depend on each other: one writes a channel that the other
// writes or reads.
bool dependOn(const MIR_INST_EXC* pM, const MIR_INST_EXC* pX) {
    const MIR_DST_REG& d = pM->dst;
    const uint32_t touched = scmChannelsWritten(pX, d.regKind, d.regNo) | scmChannelsRead(pX, d.regKind, d.regNo);
    if ((touched & scmChannelsOf(d.regNo, pM->repeatNo, false)) != 0) {
        return true;
    }
    for (uint32_t s = 0; s < 3; ++s) {
        const MIR_SRC_REG& src = pM->src[s];
        if (scmMirReadsSource(pM, s) &&
            (scmChannelsWritten(pX, src.regKind, src.regNo) & operandChannels(pM, src)) != 0) {
            return true;
        }
    }
    return false;
}

// Whether `to` follows `from` in the block and nothing from `from` up to it depends on M.
bool independentRun(const BASIC_BLOCK* pBlock, const MIR_INST_EXC* pFrom, const MIR_INST_EXC* pTo,
                    const MIR_INST_EXC* pM) {
    for (const MIR_INST_EXC* p = pFrom; p != pTo; p = scmAfterInBlock(pBlock, p)) {
        if (p == nullptr || dependOn(pM, p)) {
            return false;
        }
    }
    return true;
}

// Moves what stands in the way between W and P out of it, in list order; false when
// something cannot move (what moved stays moved: each move keeps every value). A moved
// instruction that the walk would have visited next is passed over (*ppResume).
bool clearTheWay(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock, const Chain& c,
                 MIR_INST_EXC** ppResume, bool* pMoved) {
    if (c.w->nextInst == c.p) {
        return true;
    }
    for (const MIR_INST_EXC* p = c.w; p != c.p; p = p->nextInst) {
        if (p->targetBlock != SCM_NONE || p->opcodeWord == EU_JUMP) {
            return false;
        }
    }
    for (MIR_INST_EXC* pK = c.w; pK != c.p;) {
        MIR_INST_EXC* pNext = pK->nextInst;
        if (standsInTheWay(c, pK)) {
            if (scmMoveMirForScalarCombine(pInfo, c.w, pK, c.p, routine, pBlock) == 0) {
                return false;
            }
            *pMoved = true;
            if (c.w->nextInst == c.p) {
                return true;
            }
            if (pK == *ppResume) {
                *ppResume = pNext;
            }
        }
        pK = pNext;
    }
    return true;
}

void exchangePlaces(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, MIR_INST_EXC* pW, MIR_INST_EXC* pP) {
    MIR_INST_EXC* pBeforeP = pP->prevInst;
    scmMoveMirInstAutoUpdate_exc(pInfo, routine, pP, pW, 1);
    if (pBeforeP != pW) {
        scmMoveMirInstAutoUpdate_exc(pInfo, routine, pW, pBeforeP, 0);
    }
}

// dp(v * s1, y) = s1 * dp(v, y): P computes the dot product of v and y where W stood, W
// scales it by s1 (one channel) where P stood. The operands' signs gather on s1;
// |v * s1| = |v| * |s1|.
void rewriteDot(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, const Chain& c) {
    MIR_INST_EXC* pW = c.w;
    MIR_INST_EXC* pP = c.p;
    MIR_SRC_REG& v = pW->src[c.vector];
    MIR_SRC_REG& s1 = pW->src[1 - c.vector];
    uint32_t negations = (pP->src[0].modifier & kNegate) + (pP->src[1].modifier & kNegate);
    if ((pP->src[c.h].modifier & kAbsolute) != 0) {
        v.modifier |= kAbsolute;
        s1.modifier |= kAbsolute;
    } else {
        negations += (v.modifier & kNegate) + (s1.modifier & kNegate);
    }
    pP->src[c.h] = v;
    pP->src[0].modifier &= ~kNegate;
    pP->src[1].modifier &= ~kNegate;
    v.regKind = pP->dst.regKind;
    v.regNo = pP->dst.regNo;
    v.modifier = 0;
    v.chanSel = 0;
    v.indexReg = SCM_NO_INDEX_REG;
    s1.modifier = (s1.modifier & kAbsolute) | (negations & kNegate);
    pW->dst = pP->dst;
    pW->repeatNo = 0;
    exchangePlaces(pInfo, routine, pW, pP);
}

// (v op s1) op w … op s2 = (s2 op s1) op w … op v: W computes the two scalars in one
// channel, which W's reader reads in every repetition, and P applies v. A modifier of P's
// chain operand moves onto the scalars and v: -(v + s1) + s2 = (s2 + -s1) + -v, and
// |v * s1| * s2 = (s2 * |s1|) * |v|, whatever signs s1 and v had.
void rewriteChain(const Chain& c) {
    MIR_INST_EXC* pW = c.w;
    MIR_INST_EXC* pP = c.p;
    const uint32_t o = 1 - c.h;
    const uint32_t m = pP->src[c.h].modifier;
    std::swap(pW->src[c.vector], pP->src[o]);
    pW->repeatNo = 0;
    c.first->src[c.firstSource].chanSel |= SCM_SRC_NO_REPLICATION;
    MIR_SRC_REG& s1 = pW->src[1 - c.vector];
    MIR_SRC_REG& v = pP->src[o];
    if (m != 0 && pP->opcodeWord == EU_FADD) {
        pP->src[c.h].modifier = m & kAbsolute;
        s1.modifier ^= kNegate;
        v.modifier ^= kNegate;
    } else if (m != 0 && m != kNegate) {
        pP->src[c.h].modifier = m & kNegate;
        s1.modifier = kAbsolute;
        v.modifier = kAbsolute;
    }
}

// The rewrite at W, when it applies; the instruction the walk visits next: the one that
// followed W, unless it moved out of the way in front of W.
MIR_INST_EXC* combineAt(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock, MIR_INST_EXC* pW) {
    MIR_INST_EXC* pResume = scmAfterInBlock(pBlock, pW);
    Chain c;
    c.w = pW;
    if (!isCandidate(pW, &c.vector) || !followChain(pInfo, &c) || !endsFit(c)) {
        return pResume;
    }
    bool moved = false;
    const bool clear = clearTheWay(pInfo, routine, pBlock, c, &pResume, &moved);
    if (moved || clear) {
        scmMarkWebsStale(pInfo);
    }
    if (clear && c.dot) {
        rewriteDot(pInfo, routine, c);
    } else if (clear) {
        rewriteChain(c);
    }
    return pResume;
}

}  // namespace

int scmMoveMirForScalarCombine(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pStart, MIR_INST_EXC* pInst,
                               MIR_INST_EXC* pEnd, uint32_t routine, BASIC_BLOCK* pBlock) {
    if (pInst != pStart && isMovable(pInst) && independentRun(pBlock, pStart, pInst, pInst)) {
        scmMoveMirInstAutoUpdate_exc(pInfo, routine, pInst, pStart, 1);
        return 1;
    }
    if (isMovable(pStart) && pStart->nextInst != nullptr &&
        independentRun(pBlock, pStart->nextInst, pEnd, pStart)) {
        scmMoveMirInstAutoUpdate_exc(pInfo, routine, pStart, pEnd, 1);
        return 1;
    }
    return 0;
}

int scmScalarCombinationInMir_exc(SCM_SHADER_INFO_EXC* pInfo) {
    return scmWalkPatternBlocks(pInfo, [&](uint32_t r, BASIC_BLOCK* pBlock, MIR_INST_EXC* pInst) {
        return combineAt(pInfo, r, pBlock, pInst);
    });
}
