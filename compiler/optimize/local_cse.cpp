#include "compiler/optimize/local_cse.h"

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/indexed_operands.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/copy_propagation.h"
#include "compiler/optimize/plain_copies.h"
#include "compiler/optimize/scm_partial_redundancy_exc.h"

namespace {

// The operation whose second channel is a second result, like IMUL32's.
constexpr uint32_t kWideProduct = 0x0500;
// The constant loads end here; the interpolations that chain channel by channel end here.
constexpr uint32_t kLastConstantLoad = 0x1007;
constexpr uint32_t kLastChainedInterpolation = 0x1421;

bool isMultiplyAccumulate(uint32_t word) { return word == EU_FMAC || word == EU_IMAC24 || word == EU_IMAC16; }

bool isWideProduct(const MIR_INST_EXC* pInst) {
    return pInst->opcodeWord == EU_IMUL32 || scmMirOpcode(pInst) == kWideProduct;
}

// Predicated on a register other than the live lanes.
bool isConditional(const MIR_INST_EXC* pInst) {
    for (const MIR_PREDICATE& pred : pInst->pred) {
        if (pred.present && pred.regNo != SCM_PRED_LIVE_LANES) {
            return true;
        }
    }
    return false;
}

// Writes its destination for the walk: bit 16, and ITMS, whose destination field names
// the address.
bool writesForWalk(const MIR_INST_EXC* pInst) { return scmWritesDestination(pInst) || pInst->opcodeWord == EU_ITMS; }

// The operation words that are never candidates (a switch: asked of every instruction).
bool isExcludedWord(uint32_t word) {
    switch (word) {
    case EU_JUMP:
    case EU_SETOI:
    case EU_SETWI:
    case EU_SETOWI:
    case EU_SETSR:
    case EU_SETA:
    case EU_ITMS:
    case EU_STR_IND:
    case EU_STT_IND:
    case EU_ST:
    case EU_STS_IND:
    case EU_STR:
    case EU_STT:
    case EU_STS:
    case EU_SM_EX:
    case EU_GM_EX:
    case EU_BFI:
    case EU_BFE:
    case EU_IADD_INDEX: return true;
    default: return false;
    }
}

// What never becomes a candidate, beside what is no value at all.
bool isExcluded(const MIR_INST_EXC* pInst) {
    const uint32_t word = pInst->opcodeWord;
    const uint32_t opcode = scmMirOpcode(pInst);
    if (isExcludedWord(word)) {
        return true;
    }
    const bool sharedWrite = opcode >= 0x1120 && opcode <= 0x113F && opcode % 2 == 1;
    return scmMirFlag(pInst, SCM_MIRF_INDEXED) || pInst->dst.regKind == SCM_KIND_FIXED_4 ||
           pInst->src[0].regKind == SCM_KIND_FIXED_4 || scmOpcodeIn(opcode, EU_EMIT, EU_CUT) ||
           scmOpcodeIn(opcode, EU_EMITMSK, EU_EMITCLR) || scmOpcodeIn(opcode, EU_EMIT_IOL, EU_EMITCUT_IO) ||
           (opcode >= scmEUOpcode(EU_CLD) && opcode <= kLastConstantLoad) || (word & EU_ATTR_BRANCH) ||
           scmIsSampleFamily(opcode) || isConditional(pInst) || scmMirFlag(pInst, SCM_MIRF_CMP_CND) ||
           scmIsRelativeKind(pInst->dst.regKind) || (scmPlainCopy(pInst) && !scmMirIsPredicated(pInst)) || sharedWrite ||
           scmOpcodeIn(opcode, EU_SM_REDU, EU_SM_REDUI_IND) || scmIsGmReduce(opcode) ||
           scmMirFlag(pInst, SCM_MIRF_INPUT_INDEX_ADD);
}

bool isCandidate(const MIR_INST_EXC* pInst) { return scmIsValueExpression_exc(pInst) && !isExcluded(pInst); }

SCM_PROGRAM_INFO_EXC* programOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo; }

void unlinkEntry(SCM_PROGRAM_INFO_EXC* pProgram, uint32_t e) {
    AEB_EXC& entry = pProgram->aebEntries[e];
    (entry.prev != SCM_NONE ? pProgram->aebEntries[entry.prev].next : pProgram->aebFirst) = entry.next;
    (entry.next != SCM_NONE ? pProgram->aebEntries[entry.next].prev : pProgram->aebLast) = entry.prev;
    entry.next = SCM_NONE;
    entry.prev = SCM_NONE;
}

// The channels 0 to c of a register operand, as a mask over its group.
uint32_t channelRange(uint32_t reg, uint32_t count) { return reg_usage_mask[scmRegChannel(reg) * 4 + (count & 3)]; }

// Whether the instruction's destination field covers a channel of the register (same kind).
bool touches(const MIR_INST_EXC* pInst, uint32_t reg, uint32_t count, uint32_t kind) {
    return pInst->dst.regKind == kind && (pInst->dst.regNo >> 2) == (reg >> 2) &&
           (channelRange(pInst->dst.regNo, pInst->repeatNo) & channelRange(reg, count)) != 0;
}

// Step 2: a source of x written on the way back to the representative.
bool sourceWrittenSince(const MIR_INST_EXC* pRep, const MIR_INST_EXC* pInst) {
    for (const MIR_INST_EXC* w = pInst->prevInst; w != nullptr; w = w->prevInst) {
        for (uint32_t s = 0; s < 2; ++s) {
            if (scmMirReadsSource(pInst, s) && w->dst.regNo == pInst->src[s].regNo &&
                w->dst.regKind == pInst->src[s].regKind && writesForWalk(w)) {
                return true;
            }
        }
        if (w == pRep) {
            break;
        }
    }
    return false;
}

// Step 3: the representative overwrote an operand of its own.
bool overwritesOwnOperand(const MIR_INST_EXC* pRep) {
    for (uint32_t s = 0; s < 2; ++s) {
        if (pRep->dst.regNo == pRep->src[s].regNo && pRep->dst.regKind == pRep->src[s].regKind) {
            return true;
        }
    }
    return false;
}

// Step 5: the representative writes a fresh temporary (a fresh combined predicate for a
// predicate) on its destination's channel.
uint32_t chooseTemporary(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pRep) {
    if (pRep->dst.regKind == SCM_KIND_PREDICATE) {
        pRep->dst.regNo = scmNextCombinedPredNo_exc(pInfo);
    } else {
        pRep->dst.regNo = scmNextIndexRegNo_exc(pInfo) | scmRegChannel(pRep->dst.regNo);
    }
    return pRep->dst.regNo;
}

// Step 6: the copy that gives the former destination its value again, after the
// representative (after the chain of interpolations one channel up that follows it).
MIR_INST_EXC* restoreDestination(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pRep, const MIR_DST_REG& former,
                                 uint32_t temporary) {
    MIR_INST_EXC* pAfter = pRep;
    if (scmOpcodeIn(scmMirOpcode(pRep), EU_INTP_CONST, kLastChainedInterpolation)) {
        int direction = 0;
        while (pAfter->nextInst != nullptr &&
               scmCompareAdjExpression(pAfter->nextInst, pAfter, direction) && direction == 1) {
            pAfter = pAfter->nextInst;
        }
    }
    MIR_INST_EXC* pCopy = pAfter;
    if (scmInsertMirInstAutoUpdate_exc(&pCopy, pInfo, nullptr, 0) != SCM_STATUS_SUCCESS) {
        return nullptr;
    }
    const bool predicate = former.regKind == SCM_KIND_PREDICATE;
    pCopy->opcodeWord = predicate ? EU_MOV : EU_FMOV;
    pCopy->dst = former;
    pCopy->dst.modifier = 0;
    pCopy->dst.shift = 0;
    pCopy->src[0] = MIR_SRC_REG{};
    pCopy->src[0].regNo = temporary;
    pCopy->src[0].regKind = former.regKind;
    pCopy->src[0].indexReg = SCM_NO_INDEX_REG;
    for (uint32_t c = 0; c < 4; ++c) {
        pCopy->src[0].swizzle[c] = c;
    }
    scmSetMirFlag(pCopy, SCM_MIRF_NO_BLOCK_PRED, scmMirFlag(pAfter, SCM_MIRF_NO_BLOCK_PRED));
    uint32_t repeat = pRep->repeatNo;
    if (isMultiplyAccumulate(pRep->opcodeWord)) {
        repeat = 0;
    } else if (isWideProduct(pRep) && repeat > 1) {
        repeat = 1;
    }
    pCopy->repeatNo = repeat;
    return pCopy;
}

// Step 7: the restoring copy holds at x when nothing between them touches its registers.
bool copyHoldsUntil(const MIR_INST_EXC* pCopy, const MIR_INST_EXC* pInst) {
    const MIR_DST_REG& dst = pCopy->dst;
    const MIR_SRC_REG& src = pCopy->src[0];
    if (dst.regNo > SCM_REG_INPUT_SLOT_LAST || scmIsRelativeKind(dst.regKind) || scmIsRelativeKind(src.regKind)) {
        return false;
    }
    for (const MIR_INST_EXC* w = pCopy->nextInst; w != nullptr && w != pInst; w = w->nextInst) {
        if (touches(w, dst.regNo, pCopy->repeatNo, dst.regKind) || touches(w, src.regNo, pCopy->repeatNo, src.regKind) ||
            scmIsRelativeKind(w->dst.regKind)) {
            return false;
        }
    }
    return true;
}

// Step 8: x becomes a copy of the temporary.
void rewriteAsCopy(MIR_INST_EXC* pInst, uint32_t temporary, uint32_t kind) {
    const uint32_t word = pInst->opcodeWord;
    if (isMultiplyAccumulate(word) || word == EU_IMAC24I || word == EU_IMAC16I || scmMirOpcode(pInst) == kWideProduct) {
        pInst->repeatNo = 0;
    }
    pInst->opcodeWord = EU_FMOV;
    pInst->src[0].regNo = temporary;
    pInst->src[0].regKind = kind;
    pInst->src[0].modifier = 0;
    pInst->src[0].chanSel = static_cast<uint8_t>(pInst->src[0].chanSel & ~SCM_SRC_NO_REPLICATION);
    scmSetMirFlag(pInst, SCM_MIRF_INDEXED, false);
    scmSetMirFlag(pInst, SCM_MIRF_SIGNED, false);
    pInst->dst.shift = 0;
    pInst->dst.modifier = 0;
}

// The condition-flag predicates an instruction that sets them writes beside its
// destination.
bool isFlagPredicate(uint32_t kind, uint32_t reg) {
    return kind == SCM_KIND_PREDICATE && reg >= SCM_PRED_FIXED_FIRST && reg <= SCM_PRED_FIXED_LAST;
}

// Whether the writer's write invalidates the representative's expression: a source it reads
// or a predicate it carries is written (an indexed write may reach any common register; a
// flag-setting instruction writes the flag predicates too), or both are SETA, or the
// writer is the ITMS that a representative ITML reads through.
bool invalidates(const MIR_INST_EXC* pRep, const MIR_INST_EXC* pWriter, bool indexed, bool flags) {
    const MIR_DST_REG& dst = pWriter->dst;
    bool invalid = (pRep->opcodeWord == EU_SETA && pWriter->opcodeWord == EU_SETA) ||
                   (pRep->opcodeWord == EU_ITML && pWriter->opcodeWord == EU_ITMS);
    for (uint32_t s = 0; s < 3 && !invalid; ++s) {
        const MIR_SRC_REG& src = pRep->src[s];
        if (!scmMirReadsSource(pRep, s)) {
            continue;
        }
        invalid = (indexed && src.regKind == SCM_KIND_GENERAL) || (flags && isFlagPredicate(src.regKind, src.regNo)) ||
                  (src.regKind == dst.regKind && (src.regNo >> 2) == (dst.regNo >> 2) &&
                   (channelRange(src.regNo, pRep->repeatNo) & channelRange(dst.regNo, pWriter->repeatNo)) != 0);
    }
    for (const MIR_PREDICATE& pred : pRep->pred) {
        invalid = invalid || (pred.present && ((dst.regKind == SCM_KIND_PREDICATE && pred.regNo == dst.regNo) ||
                                               (flags && isFlagPredicate(SCM_KIND_PREDICATE, pred.regNo))));
    }
    return invalid;
}

// A write with no indexed destination and no flags, neither SETA nor ITMS: what it reaches
// is its destination's register group alone.
bool isPlainWrite(const MIR_INST_EXC* pWriter) {
    return !scmIsRelativeKind(pWriter->dst.regKind) && !scmMirFlag(pWriter, SCM_MIRF_SETS_CC) &&
           pWriter->opcodeWord != EU_SETA && pWriter->opcodeWord != EU_ITMS;
}

// What a plain write reaches: its register group and channels, and the predicate itself
// when it writes one. Read once per walk.
struct PlainWrite {
    uint32_t kind;
    uint32_t group;
    uint32_t channels;
    uint32_t regNo;
    bool predicate;
};

PlainWrite plainWriteOf(const MIR_INST_EXC* pWriter) {
    const MIR_DST_REG& dst = pWriter->dst;
    return {dst.regKind, dst.regNo >> 2, channelRange(dst.regNo, pWriter->repeatNo), dst.regNo,
            dst.regKind == SCM_KIND_PREDICATE};
}

// What invalidates() answers for a plain write: a source the representative reads in the
// written group on a written channel, or a predicate it carries that is the written one.
// The register comparisons come first: most live expressions of a long block name another
// group, and are kept without the sources' read rules.
bool plainWriteInvalidates(const MIR_INST_EXC* pRep, const PlainWrite& written) {
    for (uint32_t s = 0; s < 3; ++s) {
        const MIR_SRC_REG& src = pRep->src[s];
        if ((src.regNo >> 2) == written.group && src.regKind == written.kind && scmMirReadsSource(pRep, s) &&
            (channelRange(src.regNo, pRep->repeatNo) & written.channels) != 0) {
            return true;
        }
    }
    if (!written.predicate) {
        return false;
    }
    for (const MIR_PREDICATE& pred : pRep->pred) {
        if (pred.present && pred.regNo == written.regNo) {
            return true;
        }
    }
    return false;
}

// scmCompareExpression asks for the same operation word and, in every source the
// instruction reads, the same register: the representatives that differ in the word or in
// source 0 are passed over without the call.
bool mayCompute(const MIR_INST_EXC* pRep, const MIR_INST_EXC* pInst) {
    return pRep->opcodeWord == pInst->opcodeWord &&
           (pRep->src[0].regNo == pInst->src[0].regNo || !scmMirReadsSource(pInst, 0));
}

// The register groups that the representatives of a block walk read or are predicated on,
// folded into 256 bits. A representative's sources and predicates stay as they were while
// it is live (the walk rewrites the instruction at hand and a representative's destination
// only), so a plain write to a group whose bit is clear invalidates no live expression.
class ReadGroups {
public:
    void add(const MIR_INST_EXC* pRep) {
        for (uint32_t s = 0; s < 3; ++s) {
            if (scmMirReadsSource(pRep, s)) {
                mark(pRep->src[s].regNo >> 2);
            }
        }
        for (const MIR_PREDICATE& pred : pRep->pred) {
            if (pred.present) {
                mark(pred.regNo >> 2);
            }
        }
    }
    bool mayHold(uint32_t group) const {
        const uint32_t bit = fold(group);
        return (bits_[bit / 64] >> (bit % 64)) & 1;
    }

private:
    // The low byte, with the next one over it: predicates and the optimiser's temporaries
    // lie far above the shader's registers.
    static uint32_t fold(uint32_t group) { return (group ^ (group >> 8)) & 0xFF; }
    void mark(uint32_t group) {
        const uint32_t bit = fold(group);
        bits_[bit / 64] |= uint64_t{1} << (bit % 64);
    }

    uint64_t bits_[4] = {};
};

// scmRemoveAEB, passed over for a plain write that no representative's group can meet.
void removeInvalidated(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pWriter, const ReadGroups& groups) {
    if (!isPlainWrite(pWriter) || groups.mayHold(pWriter->dst.regNo >> 2)) {
        scmRemoveAEB(pInfo, pWriter);
    }
}

}  // namespace

void scmRemoveAEB(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pWriter) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
    const AEB_EXC* const entries = pProgram->aebEntries;
    const bool indexed = scmIsRelativeKind(pWriter->dst.regKind);
    const bool flags = scmMirFlag(pWriter, SCM_MIRF_SETS_CC);
    const bool plain = isPlainWrite(pWriter);
    const PlainWrite written = plainWriteOf(pWriter);
    for (uint32_t e = pProgram->aebFirst; e != SCM_NONE;) {
        const uint32_t next = entries[e].next;
        const MIR_INST_EXC* pRep = entries[e].representative;
        if (plain ? plainWriteInvalidates(pRep, written) : invalidates(pRep, pWriter, indexed, flags)) {
            unlinkEntry(pProgram, e);
        }
        e = next;
    }
}

int scmFindAEB(SCM_SHADER_INFO_EXC* pInfo, uint32_t, uint32_t, MIR_INST_EXC* pInst) {
    SCM_PROGRAM_INFO_EXC* pProgram = programOf(pInfo);
    const AEB_EXC* const entries = pProgram->aebEntries;
    uint32_t e = pProgram->aebFirst;
    while (e != SCM_NONE && (!mayCompute(entries[e].representative, pInst) ||
                             !scmCompareExpression(pInst, entries[e].representative))) {
        e = entries[e].next;
    }
    if (e == SCM_NONE) {
        return 0;
    }
    MIR_INST_EXC* pRep = pProgram->aebEntries[e].representative;
    if (sourceWrittenSince(pRep, pInst) || overwritesOwnOperand(pRep)) {
        return 0;
    }
    scmWebsOutdated(pInfo);
    if (pProgram->aebEntries[e].tempReg == SCM_NONE) {
        const MIR_DST_REG former = pRep->dst;
        const uint32_t temporary = chooseTemporary(pInfo, pRep);
        pProgram->aebEntries[e].tempReg = temporary;
        MIR_INST_EXC* pCopy = restoreDestination(pInfo, pRep, former, temporary);
        if (pCopy == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        if (copyHoldsUntil(pCopy, pInst)) {
            const int status = scmInsertACP(pInfo, pCopy, 0, 1, 1);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
    }
    rewriteAsCopy(pInst, pProgram->aebEntries[e].tempReg, pRep->dst.regKind);
    return 1;
}

namespace {

// One walk over one block. The expression table is taken when *pTable is false (and
// *pTable set once it is) and is left empty but held, so that the blocks of a routine
// share one table instead of each taking and clearing its own.
int walkBlock(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, int* pChanged, bool* pTable) {
    *pChanged = 0;
    int status = scmInitACPSet(pInfo, routine, block, 1, 0);
    if (status == SCM_STATUS_SUCCESS && !*pTable) {
        status = scmInitAEBSet(pInfo);
        *pTable = true;
    }
    BASIC_BLOCK* pBlock = scmBlockAt(scmRoutineAt(pInfo, routine), block);
    MIR_INST_EXC* pLast = pBlock != nullptr ? pBlock->lastMir : nullptr;
    bool candidates = true;  // false for the instruction just rewritten into a copy
    ReadGroups groups;
    for (MIR_INST_EXC* x = pBlock != nullptr ? pBlock->firstMir : nullptr; x != nullptr && status == SCM_STATUS_SUCCESS;) {
        MIR_INST_EXC* pNext = x == pLast ? nullptr : x->nextInst;
        const bool candidate = candidates && isCandidate(x);
        int remove = 0;
        scmFindACP(pInfo, x, &remove);
        if (remove != 0) {
            scmDeleteMirInst_exc(pInfo, routine, pBlock, x);
            pInfo->compileFlags |= SCM_COMPILE_CODE_CHANGED;
            if (pBlock->firstMir == nullptr) {
                break;
            }
            x = pNext;
            candidates = true;
            continue;
        }
        if (writesForWalk(x) && !scmIsRelativeKind(x->dst.regKind)) {
            for (uint32_t k = 0; k <= (x->repeatNo & 3); ++k) {
                scmRemoveFromACP(pInfo, scmRegChannelOf(x->dst.regNo, k), 0, x->dst.regKind, nullptr, 0, 1);
            }
            pInfo->compileFlags |= SCM_COMPILE_CODE_CHANGED;
        }
        scmRemoveCopiesWrittenBy(pInfo, x);
        if (scmRecordableCopy(x)) {
            status = scmInsertACP(pInfo, x, 0, 1, 0);
            pInfo->compileFlags |= SCM_COMPILE_CODE_CHANGED;
            candidates = true;
        } else if (candidate) {
            pInfo->compileFlags |= SCM_COMPILE_CODE_CHANGED;
            const int found = scmFindAEB(pInfo, routine, block, x);
            if (found < 0) {
                status = found;
                break;
            }
            if (found == 1) {
                *pChanged = 1;
                candidates = false;
                continue;  // the rewritten x again, as a copy
            }
            status = scmInsertAEB(pInfo, x, 1);
            groups.add(x);
            candidates = true;
        } else {
            candidates = true;
        }
        if (writesForWalk(x) && candidates) {
            pInfo->compileFlags |= SCM_COMPILE_CODE_CHANGED;
            removeInvalidated(pInfo, x, groups);
        }
        x = pNext;
    }
    scmEmptyAEBSet(pInfo);
    return status;
}

}  // namespace

int scmLocalCSEBasicBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, int* pChanged, int) {
    bool table = false;
    const int status = walkBlock(pInfo, routine, block, pChanged, &table);
    scmFreeAEBSet(pInfo);
    return status;
}

int scmLocalCSE_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    int status = SCM_STATUS_SUCCESS;
    bool table = false;
    for (uint32_t b = SCM_BLOCK_FIRST_REAL; status == SCM_STATUS_SUCCESS && scmIsBlock(pRoutine, b); ++b) {
        if (pRoutine->blocks[b].removed || pRoutine->blocks[b].firstMir == nullptr) {
            continue;
        }
        int changed = 1;
        for (bool first = true; changed != 0 && status == SCM_STATUS_SUCCESS; first = false) {
            int replaced = 0;
            status = walkBlock(pInfo, routine, b, &replaced, &table);
            if (status != SCM_STATUS_SUCCESS || (!first && replaced == 0)) {
                break;
            }
            status = scmLocalCopyPropBasicBlock_exc(pInfo, routine, b, 0, &changed);
        }
    }
    scmFreeACPSet(pInfo, 1);
    if (table) {
        scmFreeAEBSet(pInfo);
    }
    return status;
}
