/*
 * Folds the results of constant propagation back into the instruction stream. WriteBack walks the
 * valid blocks of the routines and, for an instruction it may touch, resolves a compare-branch,
 * turns a known definition into moves, or failing that replaces known sources. The lattice values
 * hang on the instructions' ssaLattice tables and on the operands' SSA links, so they must be
 * complete before run() starts, and both must be kept in step with every rewrite. Deleting dead
 * code and moving uses between definitions are done by the two exported functions at the end,
 * which the walk itself calls.
 */
#include "compiler/optimize/lattice_value_propagation.h"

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
#include "compiler/optimize/sccp_channel_rules.h"
#include "compiler/optimize/scm_ssa_optimize_exc.h"
#include "compiler/optimize/sparse_conditional_constant_propagation.h"

namespace {

using sccp_rules::channelSlot;
using sccp_rules::isCompareBranch;
using sccp_rules::kChannels;
using sccp_rules::lastChannel;
using sccp_rules::linkedValue;
using sccp_rules::lowHalf;
using sccp_rules::resultInLastChannel;
using sccp_rules::writesChannel;

using sccp_rules::kCompareAlways;
using sccp_rules::kCompareNever;
using sccp_rules::kSaturate;
using sccp_rules::kAttrShiftable;
using sccp_rules::kAttrInteger;
using sccp_rules::kLastFixedRegister;

// A channel without a lattice value counts as unknown, so callers may pass table entries straight
// in.
bool isKnown(const SCCP_LATTICE_VALUE_EXC* pValue) {
    return pValue != nullptr && (pValue->state == SCCP_CONST || pValue->state == SCCP_DRAWTIME);
}

// Emits, the index swap, the de-allocation, BLI, what must keep its constants, what sets
// the condition flags and the members of combine groups are left as they are.
bool leftAlone(const MIR_INST_EXC* pInst) {
    switch (pInst->opcodeWord) {
    case EU_EMIT:
    case EU_EMITCUT:
    case EU_CUT:
    case EU_CULLKILL:
    case EU_SWAPIDX:
    case EU_EMITMSK:
    case EU_EMITZ:
    case EU_EMITALPHA:
    case EU_EMITCLR:
    case EU_EMIT_IOL:
    case EU_EMITCUT_IOL:
    case EU_EMIT_IO:
    case EU_EMITCUT_IO:
    case EU_DEALI:
    case EU_BLI: return true;
    default: break;
    }
    return scmMirFlag(pInst, SCM_MIRF_KEEP_CONST) || scmMirFlag(pInst, SCM_MIRF_SETS_CC) ||
           scmMirFlag(pInst, SCM_MIRF_BUNDLE) || scmMirContinuesBundle(pInst);
}

// Channel values (null where a channel is not looked at) that one constant operand can
// stand for: all CONST or all DRAWTIME; a DRAWTIME run names channel c of channel 0's
// register in channel c, each with channel 0's modifier. Mixed runs are refused: a
// register number is no constant and a constant no register.
bool formsOneOperand(const SCCP_LATTICE_VALUE_EXC* const (&values)[kChannels], bool severalChannels) {
    const SCCP_LATTICE_VALUE_EXC* pFirst = values[0];
    if (!isKnown(pFirst)) {
        return false;
    }
    // Immediates are only checked for their state, not for equal values: channels holding 1 and 2
    // pass here. Callers have to deal with that, splitIntoMoves by making one move per channel and
    // rewriteSource by refusing repeated instructions.
    for (uint32_t c = 1; c < kChannels; ++c) {
        const SCCP_LATTICE_VALUE_EXC* pValue = values[c];
        if (pValue == nullptr) {
            continue;
        }
        if (!isKnown(pValue) || pValue->state != pFirst->state) {
            return false;
        }
        // One constant operand with a repeat count steps through the channels of a single
        // register. If channel 0 is known as register R, channel 2 must therefore be
        // scmRegChannelOf(R, 2); any other register would be read wrongly.
        if (severalChannels && pValue->state == SCCP_DRAWTIME &&
            (pValue->value != scmRegChannelOf(pFirst->value, c) || pValue->modifier != pFirst->modifier)) {
            return false;
        }
    }
    return true;
}

// Replaces what the operand reads but leaves its swizzle as it is. The SSA links are cleared
// because a constant has no defining instruction; a link left behind would let rewriteSource or
// scmUpdateSSAEage_exc treat the operand as a register read.
void makeOperand(MIR_SRC_REG* pSrc, uint32_t kind, uint32_t regNo, uint32_t modifier) {
    pSrc->regKind = kind;
    pSrc->regNo = regNo;
    pSrc->modifier = modifier;
    pSrc->secondaryKind = 0;
    pSrc->indexReg = SCM_NO_INDEX_REG;
    pSrc->indexLoader = nullptr;
    if (kind == SCM_KIND_IMMEDIATE) {
        for (uint32_t& lane : pSrc->laneValues) {
            lane = regNo;
        }
    }
    std::memset(pSrc->ssaHasDef, 0, sizeof pSrc->ssaHasDef);
    std::memset(pSrc->ssaDefIsPhi, 0, sizeof pSrc->ssaDefIsPhi);
    std::memset(pSrc->ssaDef, 0, sizeof pSrc->ssaDef);
}

// The instruction becomes FMOV of an immediate into its destination's first channel.
void becomeImmediateMove(MIR_INST_EXC* pInst, uint32_t value) {
    // The destination's modifier and shift are dropped along with the old operation, so the value
    // passed in must already be the final result. With repeatNo at 0 just one channel is written;
    // any further channels need moves of their own.
    pInst->opcodeWord = EU_FMOV;
    pInst->dst.modifier = 0;
    pInst->dst.shift = 0;
    makeOperand(&pInst->src[0], SCM_KIND_IMMEDIATE, value, 0);
    pInst->repeatNo = 0;
    scmSetMirFlag(pInst, SCM_MIRF_SIGNED, false);
}

void markExhausted(SCM_SHADER_INFO_EXC* pInfo) { pInfo->programInfo->mirPoolExhausted = 1; }

class WriteBack {
public:
    explicit WriteBack(SCM_SHADER_INFO_EXC* pInfo) : info_(pInfo) {}

    void run();

private:
    void walkBlock(BASIC_BLOCK& block);
    // The last instruction the definition became (itself when not rewritten); null when
    // the definition is not a constant.
    MIR_INST_EXC* rewriteDefinition(MIR_INST_EXC* pInst);
    MIR_INST_EXC* splitIntoMoves(MIR_INST_EXC* pInst, const SCCP_LATTICE_VALUE_EXC* const (&values)[kChannels]);
    void rewriteSources(MIR_INST_EXC* pInst);
    void rewriteSource(MIR_INST_EXC* pInst, uint32_t j);

    SCM_SHADER_INFO_EXC* info_;
    // Gathered over all routines and read once at the end of run(): set when a compare-branch
    // remains whose condition was evaluated but is not a constant.
    bool variableBranchReached_ = false;
};

void WriteBack::run() {
    for (uint32_t r = 0; r < info_->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(info_, r);
        if (pRoutine == nullptr || pRoutine->blocks == nullptr) {
            continue;
        }
        // Both limits are needed: blockCount + 1 is the last number in use and blockSlots the size
        // of the array. The first block that is not valid ends the routine.
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; b <= pRoutine->blockCount + 1 && b < pRoutine->blockSlots; ++b) {
            if (!pRoutine->blocks[b].valid) {
                break;
            }
            walkBlock(pRoutine->blocks[b]);
        }
    }
    SCM_PROGRAM_INFO_EXC* pProgram = info_->programInfo;
    // The flag is only ever lowered here; a program that came in with 0 keeps 0.
    if (pProgram->hasCondFlow != 0) {
        pProgram->hasCondFlow = variableBranchReached_ ? 1 : 0;
    }
}

void WriteBack::walkBlock(BASIC_BLOCK& block) {
    for (MIR_INST_EXC* p = block.firstMir; p != nullptr;) {
        // Advances to the last move when a definition is split, so that the walk resumes behind
        // the inserted moves and does not process them again.
        MIR_INST_EXC* pHandled = p;
        if (leftAlone(p)) {
        } else if (isCompareBranch(p->opcodeWord)) {
            const SCCP_LATTICE_VALUE_EXC* pCondition = p->ssaLattice != nullptr ? p->ssaLattice[0] : nullptr;
            if (p->condCode == kCompareAlways || pCondition == nullptr) {
            } else if (pCondition->state == SCCP_CONST) {
                // The return below matters for more than speed: scmRemoveBranch_exc may have
                // deleted p and the instructions after it, so p->nextInst must not be read any
                // more.
                info_->programInfo->progFlags |= SCM_PROG_FLOW_CHANGED;
                scmRemoveBranch_exc(info_, p, pCondition->value != 0 ? 1 : 0);
                return;  // a compare-branch ends its block
            } else if (pCondition->evaluated) {
                variableBranchReached_ = true;
            }
        } else if (MIR_INST_EXC* pLast = rewriteDefinition(p)) {
            pHandled = pLast;
        } else {
            // Reached only when the definition could not be replaced, since a definition that
            // became a move no longer needs its old sources.
            rewriteSources(p);
        }
        if (pHandled == block.lastMir) {
            return;
        }
        p = pHandled->nextInst;
    }
}

MIR_INST_EXC* WriteBack::rewriteDefinition(MIR_INST_EXC* pInst) {
    if (!(pInst->opcodeWord & EU_ATTR_DST) || pInst->ssaLattice == nullptr) {
        return nullptr;
    }
    // Every channel up to the last must be written and evaluated: a channel left out of a
    // partial write has no value a move could carry.
    const SCCP_LATTICE_VALUE_EXC* values[kChannels] = {};
    for (uint32_t c = 0; c <= lastChannel(pInst); ++c) {
        values[c] = writesChannel(pInst, c) ? pInst->ssaLattice[c] : nullptr;
        if (values[c] == nullptr || !values[c]->evaluated) {
            return nullptr;
        }
    }
    // The last check that can refuse. Nothing has been changed up to here, so a null return hands
    // rewriteSources an untouched instruction.
    if (!formsOneOperand(values, pInst->repeatNo != 0)) {
        return nullptr;
    }
    const SCCP_LATTICE_VALUE_EXC* pLast = values[lastChannel(pInst)];
    const bool accumulating = resultInLastChannel(pInst);
    scmSetMirFlag(pInst, SCM_MIRF_INDEXED, false);
    // A register value fits in one move even for several channels: repeatNo stays and the move
    // steps through the constant's channels, as formsOneOperand has made sure. The number is not
    // known yet, so a pending saturate has to be put on the move's destination.
    if (values[0]->state == SCCP_DRAWTIME) {
        scmSetMirFlag(pInst, SCM_MIRF_SIGNED, false);
        pInst->opcodeWord = EU_FMOV;
        if (pLast->saturate) {
            pInst->dst.modifier |= kSaturate;
        }
        const uint32_t modifier = values[0]->modifier >= 1 && values[0]->modifier <= 3 ? values[0]->modifier : 0;
        makeOperand(&pInst->src[0], SCM_KIND_CONSTANT, accumulating ? pLast->value : values[0]->value, modifier);
        if (accumulating) {
            pInst->repeatNo = 0;
        }
        return pInst;
    }
    // Only the last channel's value is the result here. With channel values 5, 9 and 14 the
    // instruction becomes a move of 14 with repeatNo 0, and channel 0's lattice value is changed
    // from 5 to 14 so that sources rewritten later read the result and not an intermediate step.
    if (accumulating) {
        becomeImmediateMove(pInst, pLast->value);
        pInst->ssaLattice[0]->value = pLast->value;
        return pInst;
    }
    return splitIntoMoves(pInst, values);
}

// One move of an immediate per channel: the later channels' moves follow the instruction
// and take over their channels' uses, then the instruction becomes channel 0's move.
MIR_INST_EXC* WriteBack::splitIntoMoves(MIR_INST_EXC* pInst, const SCCP_LATTICE_VALUE_EXC* const (&values)[kChannels]) {
    const uint32_t low = lowHalf(pInst->opcodeWord);
    // For the operations 0x400 and 0x500 at most one further channel gets a move: repeatNo 3 still
    // gives last = 1.
    const uint32_t last = (low == 0x400 || low == 0x500) ? (pInst->repeatNo >= 1 ? 1 : 0) : lastChannel(pInst);
    MIR_INST_EXC* pPosition = pInst;
    for (uint32_t c = 1; c <= last; ++c) {
        auto** ppTable = static_cast<SCCP_LATTICE_VALUE_EXC**>(
            scmAllocateFromLookasideList_exc(info_, &info_->programInfo->sccpInfo.channelPool));
        // The insertion takes the position to insert after and hands back the new instruction
        // through the same pointer.
        MIR_INST_EXC* pAt = pPosition;
        if (ppTable == nullptr || scmInsertMirInstAutoUpdate_exc(&pAt, info_, nullptr, 0) != SCM_STATUS_SUCCESS) {
            markExhausted(info_);
            return pPosition;  // the instruction stays as it was; the moves made write the same values
        }
        std::memset(ppTable, 0, kChannels * sizeof *ppTable);
        MIR_INST_EXC* pMove = pAt;
        // The table must be in place before scmUpdateSSAEage_exc runs, which stores the channel's
        // value in its slot 0.
        pMove->ssaLattice = ppTable;
        pMove->dst = pInst->dst;
        pMove->dst.regNo = scmRegChannelOf(pInst->dst.regNo, c);
        pMove->ssaVersion[0] = pInst->ssaVersion[c];
        pMove->pred[3] = pInst->pred[3];  // a predicated definition stays predicated
        becomeImmediateMove(pMove, values[c]->value);
        scmUpdateSSAEage_exc(pInst, c, pMove, 0);
        pPosition = pMove;
    }
    // Done last on purpose: until now the instruction still writes all its channels, so an early
    // return above loses none. For values 1, 2 and 3 the order ends up as channel 0, 1, 2, and
    // channel 2's move is returned.
    becomeImmediateMove(pInst, values[0]->value);
    return pPosition;
}

void WriteBack::rewriteSources(MIR_INST_EXC* pInst) {
    const uint32_t word = pInst->opcodeWord;
    const uint32_t low = lowHalf(word);
    const bool loads = (low >= 0x1000 && low <= 0x1003) || (low >= 0x1100 && low <= 0x1107) || word == EU_ITML ||
                       word == EU_ITMS;
    // A sample's extension must follow the sample directly: a constant operand there would
    // need its load placed between the two.
    if (loads || (low >= 0x1400 && low <= 0x1421) || word == EU_SAMP_EX) {
        return;
    }
    // One source each for bits 17 and 18 of the word, and a third for operations below 0x400.
    const uint32_t count = ((word >> 17) & 1) + ((word >> 18) & 1) + (low < 0x400 ? 1 : 0);
    for (uint32_t j = 0; j < count && j < 3; ++j) {
        const bool sharedMemory = low >= 0x1120 && low <= 0x113f;
        // These operations start at 0x1120, so count is at most 2. An even one such as 0x1122
        // keeps source 0 and has source 1 tried; an odd one, and those from 0x1810 to 0x18e0, keep
        // both.
        if ((sharedMemory && (low % 2 == 0 ? j == 0 : j != 2)) || (low >= 0x1810 && low <= 0x18e0 && j != 2)) {
            continue;
        }
        rewriteSource(pInst, j);
    }
}

void WriteBack::rewriteSource(MIR_INST_EXC* pInst, uint32_t j) {
    MIR_SRC_REG& src = pInst->src[j];
    if (src.regKind == SCM_KIND_XSHARP_INDEXED || src.regKind == SCM_KIND_REG_INDEXED || !src.ssaHasDef[0]) {
        return;
    }
    // Registers past the fixed ones keep their reads, modifier and shift included: they
    // cannot become constants, so nothing that belongs to one may change.
    if (src.regKind == SCM_KIND_GENERAL && src.regNo > kLastFixedRegister) {
        return;
    }
    const SCCP_LATTICE_VALUE_EXC* values[kChannels] = {};
    bool saturated = false;
    for (uint32_t c = 0; c <= lastChannel(pInst); ++c) {
        uint32_t k = 0;
        // A channel this source does not read stays null and is passed over by formsOneOperand; k
        // is the slot of the SSA link, which can differ from c.
        if (!channelSlot(pInst, j, c, &k)) {
            continue;
        }
        values[c] = linkedValue(pInst, j, k);
        if (!isKnown(values[c])) {
            return;
        }
        saturated = saturated || values[c]->saturate;
    }
    // A pending saturate belongs to the value, not to what this instruction computes from it.
    if (saturated || !formsOneOperand(values, pInst->repeatNo != 0)) {
        return;
    }
    // Channel 0 is present here, because formsOneOperand refuses a null first value.
    const SCCP_LATTICE_VALUE_EXC& first = *values[0];
    if (first.state == SCCP_DRAWTIME) {
        // The constant's own modifier and the one this source applies are merged, as the operand
        // has room for one.
        const uint32_t modifier =
            first.modifier >= 1 && first.modifier <= 3 ? scmGetDrawTimeConstModifiers_exc(src.modifier, first.modifier)
                                                       : src.modifier;
        makeOperand(&src, SCM_KIND_CONSTANT, first.value, modifier);
        return;
    }
    // An immediate is one number for all channels, while the channels' values may differ, so a
    // repeated instruction keeps its register.
    if (pInst->repeatNo != 0) {
        return;
    }
    const uint32_t word = pInst->opcodeWord;
    uint32_t value = first.value;
    // The source modifier is folded into the number first and the shift second. Both are then
    // removed from the instruction, modifier through makeOperand and immShift here; either one
    // left in place would be applied a second time.
    if (src.modifier != 0) {
        value = scmApplyConstSrcModifiersForChannel_exc(value, src.modifier, (word & kAttrInteger) || word == EU_FXTFL);
    }
    if (j == 0 && (word & kAttrShiftable) && pInst->immShift != 0) {
        value = scmShiftedSourceZero(word, static_cast<int32_t>(pInst->immShift), value);
        pInst->immShift = 0;
    }
    makeOperand(&src, SCM_KIND_IMMEDIATE, value, 0);
}

BASIC_BLOCK* blockOf(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst) {
    return scmBlockAt(scmRoutineAt(pInfo, pInst->routineNo), pInst->blockNo);
}

void deleteInstruction(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    scmDeleteMirInst_exc(pInfo, pInst->routineNo, blockOf(pInfo, pInst), pInst);
}

// Deletes from pFirst up to, not including, pEnd; nothing when pEnd does not follow.
bool deleteUpTo(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFirst, const MIR_INST_EXC* pEnd) {
    // A dry run first, so that an end that is never met leaves the list whole instead of deleting
    // to its tail. When pFirst already equals pEnd, nothing is deleted and the result is still
    // true.
    for (const MIR_INST_EXC* p = pFirst; p != pEnd; p = p->nextInst) {
        if (p == nullptr || pEnd == nullptr) {
            return false;
        }
    }
    while (pFirst != pEnd) {
        MIR_INST_EXC* pNext = pFirst->nextInst;
        deleteInstruction(pInfo, pFirst);
        pFirst = pNext;
    }
    return true;
}

MIR_INST_EXC* firstOfTarget(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pBranch) {
    const BASIC_BLOCK* pBlock = scmBlockAt(scmRoutineAt(pInfo, pBranch->routineNo), pBranch->targetBlock);
    return pBlock != nullptr ? pBlock->firstMir : nullptr;
}

}  // namespace

void scmLatticeValuePropToSsaGraph_exc(SCM_SHADER_INFO_EXC* pInfo) { WriteBack(pInfo).run(); }

void scmRemoveBranch_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pBranch, int taken) {
    switch (pBranch->flowKind) {
    // Taken means that control goes to the target block, past the loop: the branch and everything
    // before the target go. Otherwise the loop stays and its entry test is set to never branch.
    case SCM_FLOW_LOOP:
    case SCM_FLOW_REP:
        if (taken == 0) {
            pBranch->condCode = kCompareNever;
        } else {
            deleteUpTo(pInfo, pBranch, firstOfTarget(pInfo, pBranch));
        }
        return;
    case SCM_FLOW_IF_BOOL:
    case SCM_FLOW_IF_UNIFORM:
    case SCM_FLOW_IF_COMPARE:
    case SCM_FLOW_IF_PREDICATE:
    case SCM_FLOW_SWITCH: {
        MIR_INST_EXC* pTarget = firstOfTarget(pInfo, pBranch);
        if (pTarget == nullptr) {
            return;
        }
        // Taken skips the fall-through part. In "if A else B" the target is the start of B, so A
        // and the jump at its end are deleted and B remains. The branch goes only if that
        // succeeded.
        if (taken != 0) {
            if (deleteUpTo(pInfo, pBranch->nextInst, pTarget)) {
                deleteInstruction(pInfo, pBranch);
            }
            return;
        }
        // Not taken keeps A. If the instruction before the target is an ELSE jump, it is deleted
        // together with B, up to its own target; if that end cannot be reached, the branch stays
        // too.
        MIR_INST_EXC* pJump = pTarget->prevInst;
        if (pJump != nullptr && pJump != pBranch && pJump->flowKind == SCM_FLOW_ELSE &&
            !deleteUpTo(pInfo, pJump, firstOfTarget(pInfo, pJump))) {
            return;
        }
        deleteInstruction(pInfo, pBranch);
        return;
    }
    case SCM_FLOW_CALL:
    case SCM_FLOW_COND_CALL:
        // A call that is always made turns into an unconditional one; one that is never made
        // disappears, while the called routine is left alone.
        if (taken != 0) {
            pBranch->condCode = kCompareAlways;
            pBranch->flowKind = SCM_FLOW_CALL;
        } else {
            deleteInstruction(pInfo, pBranch);
        }
        return;
    default: return;
    }
}

SCCP_LATTICE_VALUE_EXC* scmUpdateSSAEage_exc(MIR_INST_EXC* pOld, uint32_t oldChannel, MIR_INST_EXC* pNew,
                                             uint32_t newChannel) {
    SCCP_LATTICE_VALUE_EXC* pValue =
        pOld->ssaLattice != nullptr && oldChannel < kChannels ? pOld->ssaLattice[oldChannel] : nullptr;
    if (pValue == nullptr) {
        return nullptr;
    }
    const uint32_t defined = scmRegChannelOf(pOld->dst.regNo, oldChannel);
    // Phi uses are skipped and go on naming the old definition. The use list itself is not edited,
    // since it travels with the lattice value.
    for (const SSA_USE_EXC* pUse = pValue->uses; pUse != nullptr; pUse = pUse->nextUse) {
        if (pUse->userIsPhi) {
            continue;
        }
        auto* pUser = static_cast<MIR_INST_EXC*>(pUse->user);
        const uint32_t count = scmCountedSources(pUser->opcodeWord);
        for (uint32_t j = 0; j < count && j < 3; ++j) {
            MIR_SRC_REG& src = pUser->src[j];
            if (src.regKind == SCM_KIND_XSHARP_INDEXED || src.regKind == SCM_KIND_REG_INDEXED) {
                continue;
            }
            for (uint32_t i = 0; i <= lastChannel(pUser); ++i) {
                uint32_t k = 0;
                // The register test picks out one channel of a definition that writes several:
                // when channel 1 moves, reads of channels 0 and 2 in the same operand keep their
                // link to the old instruction.
                if (channelSlot(pUser, j, i, &k) && src.ssaHasDef[k] && !src.ssaDefIsPhi[k] && src.ssaDef[k] == pOld &&
                    scmRegChannelOf(src.regNo, k) == defined) {
                    src.ssaDef[k] = pNew;
                }
            }
        }
    }
    // The old instruction's entry is not cleared, so both tables point to the same value
    // afterwards and a change through one shows in the other.
    if (pNew->ssaLattice != nullptr && newChannel < kChannels) {
        pNew->ssaLattice[newChannel] = pValue;
    }
    return pValue;
}
