/*
 * Creates, copies, links, moves and removes HIR and MIR instructions while keeping the lists
 * around them consistent. The nextOf and prevOf overloads let one set of templates splice runs of
 * either kind. Deletions and moves let the block and routine ends step past the leaving run first
 * and unlink it second, because the first step reads links that the second clears. Plain MIR
 * insertion handles only links and stamps, while the AutoUpdate variants work from bundle edges
 * and also repair ends and branch targets. Each MIR insertion, move or deletion begins by marking
 * the webs outdated.
 */
#include "compiler/ir/instruction_lists.h"

#include <cstring>
#include <initializer_list>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/routine_access.h"

namespace {

// ---- list links, shared by HIR and MIR --------------------------------------------------

INSTR_DESCRIPTOR*& nextOf(INSTR_DESCRIPTOR* p) { return p->next; }
INSTR_DESCRIPTOR*& prevOf(INSTR_DESCRIPTOR* p) { return p->prev; }
MIR_INST_EXC*& nextOf(MIR_INST_EXC* p) { return p->nextInst; }
MIR_INST_EXC*& prevOf(MIR_INST_EXC* p) { return p->prevInst; }

// Takes the run first..last out of the list.
template <typename T>
void unlinkRun(T* pFirst, T* pLast) {
    // Both neighbours are read before any link is written. Links inside the run stay as they are,
    // so a bundle keeps its order while it is out of the list.
    T* pBefore = prevOf(pFirst);
    T* pAfter = nextOf(pLast);
    if (pBefore != nullptr) {
        nextOf(pBefore) = pAfter;
    }
    if (pAfter != nullptr) {
        prevOf(pAfter) = pBefore;
    }
    // With the outer links null, unlinking the same run again changes nothing, so a fresh
    // instruction can go through the same path as a linked one.
    prevOf(pFirst) = nullptr;
    nextOf(pLast) = nullptr;
}

// Links the unlinked run first..last before or after the position.
template <typename T>
void linkRun(T* pPosition, T* pFirst, T* pLast, bool before) {
    // One neighbour is the position itself and the other is what stood on its far side, null at an
    // end of the list. The position must lie outside the run, or the run would be linked to
    // itself.
    T* pBefore = before ? prevOf(pPosition) : pPosition;
    T* pAfter = before ? pPosition : nextOf(pPosition);
    prevOf(pFirst) = pBefore;
    nextOf(pLast) = pAfter;
    if (pBefore != nullptr) {
        nextOf(pBefore) = pFirst;
    }
    if (pAfter != nullptr) {
        prevOf(pAfter) = pLast;
    }
}

// The ends of a block or routine once the run first..last has left it.
template <typename T>
void leaveEnds(T*& pEndFirst, T*& pEndLast, T* pFirst, T* pLast) {
    // Must run before unlinkRun, which nulls the two links read here. For a block A, B, C, taking
    // out A makes B the first, taking out A to C empties both ends, and taking out B changes
    // neither.
    if (pEndFirst == pFirst && pEndLast == pLast) {
        pEndFirst = nullptr;
        pEndLast = nullptr;
    } else if (pEndFirst == pFirst) {
        pEndFirst = nextOf(pLast);
    } else if (pEndLast == pLast) {
        pEndLast = prevOf(pFirst);
    }
}

// ---- routines, blocks, bundles ----------------------------------------------------------

// The index of a block record of the routine's array, or SCM_NONE.
uint32_t blockIndexOf(const ROUTINE_EXC* pRoutine, const BASIC_BLOCK* pBlock) {
    if (pRoutine == nullptr || pRoutine->blocks == nullptr || pBlock == nullptr) {
        return SCM_NONE;
    }
    // The subtraction is unsigned, so a record below the array gives a huge offset that fails the
    // range test. The remainder test rejects addresses that do not fall on the start of a record.
    const uintptr_t offset = reinterpret_cast<uintptr_t>(pBlock) - reinterpret_cast<uintptr_t>(pRoutine->blocks);
    const uintptr_t index = offset / sizeof(BASIC_BLOCK);
    return offset % sizeof(BASIC_BLOCK) == 0 && index < pRoutine->blockSlots ? static_cast<uint32_t>(index) : SCM_NONE;
}

// An instruction outside a bundle is its own first and last, so callers need no separate case for
// single instructions.
MIR_INST_EXC* bundleFirst(MIR_INST_EXC* pInst) {
    while (scmMirContinuesBundle(pInst)) {
        pInst = pInst->prevInst;
    }
    return pInst;
}

// The flag says that the next instruction belongs to the same bundle; the null test ends the walk
// at the end of the list even when the flag is set.
MIR_INST_EXC* bundleLast(MIR_INST_EXC* pInst) {
    while (scmMirFlag(pInst, SCM_MIRF_BUNDLE) && pInst->nextInst != nullptr) {
        pInst = pInst->nextInst;
    }
    return pInst;
}

// pLast must be reachable from pFirst, since nothing else stops the walk. The match is tested
// before the end so that pLast itself counts as inside.
bool inRun(const MIR_INST_EXC* pInst, MIR_INST_EXC* pFirst, const MIR_INST_EXC* pLast) {
    for (MIR_INST_EXC* p = pFirst;; p = p->nextInst) {
        if (p == pInst) {
            return true;
        }
        if (p == pLast) {
            return false;
        }
    }
}

// Every branch of the routine but calls and returns that names old names new (taking
// its block), and with `breaks` every break target too.
void repointBranches(ROUTINE_EXC* pRoutine, MIR_INST_EXC* pOld, MIR_INST_EXC* pNew, bool breaks) {
    scmForEachMirOfRoutine(pRoutine, [&](MIR_INST_EXC* p) {
        if (p->branchTarget == pOld && !scmIsCallOrReturnFlow(p->flowKind)) {
            p->branchTarget = pNew;
            // A branch without a block number keeps having none; only a number already set is
            // brought in line with the new target, whose own blockNo must be right by now.
            if (p->targetBlock != SCM_NONE) {
                p->targetBlock = pNew->blockNo;
            }
        }
        if (breaks && p->breakTarget == pOld) {
            p->breakTarget = pNew;
        }
    });
}

// ---- MIR flag resets --------------------------------------------------------------------

constexpr uint32_t bits(std::initializer_list<uint32_t> positions) {
    // For example, positions 0, 1 and 5 give 1 + 2 + 32 = 0x23.
    uint32_t word = 0;
    for (uint32_t n : positions) {
        word |= 1u << n;
    }
    return word;
}

// scmInitMirInst_exc: the bits each flag word keeps, clears and sets.
constexpr uint32_t kInitKeep0 = bits({0, 1, 5, 6, 13, 14, 15, 16, 18, 19, 21});
// Word 0 is reset by a keep mask, words 1 and 2 by clear masks. A bit missing from these lists is
// therefore cleared in word 0 but survives in the other two.
constexpr uint32_t kInitSet0 = bits({29});
// The loop passes' marks (barrier, no inversion, guard initialisation) belong to the
// instruction that was given them, not to a record reused for another.
constexpr uint32_t kInitClear1 = bits({1, 2, 4, 5, 6, 8, 9, 10, 11, 15, 16, 17, 19, 28, 29, 30, 31});
constexpr uint32_t kInitSet1 = bits({25, 26});
// The whole low byte is cleared before its new value is set, so a low byte of 0xA3 becomes 0x0F
// and not 0xAF.
constexpr uint32_t kInitClear2 = 0xFF | bits({26, 27});
constexpr uint32_t kInitSet2 = 0x0F;  // no unordered-access slot

// scmCopyMirInst_exc: the bits copied from each flag word.
constexpr uint32_t kCopyMask[3] = {bits({0, 3, 4, 13, 14, 15, 16}), bits({9, 10, 11, 14, 17}),
                                   bits({8, 9, 12, 14, 23, 28, 29})};

// The scheduler's twenty words: the first ten (cycles and delays) start at 0, the rest
// (ordering indices and graph links) at none.
constexpr uint32_t kSchedZeroWords = 10;

void resetOperandIndex(uint16_t& indexReg) { indexReg = SCM_NO_INDEX_REG; }

}  // namespace

// ---- HIR ---------------------------------------------------------------------------------

INSTR_DESCRIPTOR* scmGetHirInstFromFree_exc(SCM_SHADER_INFO_EXC* pInfo) {
    uint32_t index = 0;
    auto* pInst = static_cast<INSTR_DESCRIPTOR*>(scmGetNextMemoryElement_exc(&pInfo->hirPool, pInfo, &index));
    if (pInst == nullptr) {
        return nullptr;
    }
    pInst->poolIndex = index;
    pInst->positionStamp = index;  // the instruction's sequence number, which its MIR keeps
    pInst->shaderType = scmShaderType(pInfo->shaderVersion);
    pInst->owner = pInfo;
    pInst->controls = 0;
    // Only the presence bit goes; the predicate's other flags are left as the pool element had
    // them.
    pInst->pred.flags &= ~SCM_PRED_PRESENT;
    pInst->next = nullptr;
    pInst->prev = nullptr;
    pInst->replicationCount = 0;
    pInst->unfoldIteration = SCM_NONE;
    pInst->hirWord = 0;
    constexpr uint32_t cleared = SCM_HIRF_COISSUE | SCM_HIRF_TO_MIR | SCM_HIRF_NO_BLOCK_PRED | SCM_HIRF_RHW_REMOVABLE |
                                 SCM_HIRF_RHW_PAIR | SCM_HIRF_DIM_FROM_EXTENSION | 1u << 20 | SCM_HIRF_RHW_INPUT_MASK;
    // The cleared set covers the whole RHW input field, so the shifted value lands in zeroed bits.
    // Flags outside the set are not touched.
    pInst->hirFlags = (pInst->hirFlags & ~cleared) | SCM_HIRF_RHW_NO_INPUT << SCM_HIRF_RHW_INPUT_SHIFT;
    return pInst;
}

int scmInsertHirInst_exc(INSTR_DESCRIPTOR** ppPosition, SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pInst,
                         int before) {
    if (pInst == nullptr) {
        pInst = scmGetHirInstFromFree_exc(pInfo);
        if (pInst == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
    }
    INSTR_DESCRIPTOR* pPosition = *ppPosition;
    // Without a position, or when the instruction is its own position, the list stays as it is.
    // Going on in the second case would unlink the instruction and then link it to itself.
    if (pPosition != nullptr && pPosition != pInst) {
        // The head steps on before unlinking clears pInst->next. If the head is moved before its
        // own successor, the successor becomes head here and the instruction takes the place back
        // below.
        if (pInfo->hirHead == pInst) {
            pInfo->hirHead = pInst->next;
        }
        unlinkRun(pInst, pInst);
        linkRun(pPosition, pInst, pInst, before != 0);
        if (before && pInfo->hirHead == pPosition) {
            pInfo->hirHead = pInst;
        }
    }
    *ppPosition = pInst;
    return SCM_STATUS_SUCCESS;
}

// The target keeps its links, pool index, position stamp and hirFlags, so it can be filled while
// it stands in a list. The custom data pointer is copied as a pointer: both instructions then
// refer to the same data.
void scmCopyHirInst_exc(const INSTR_DESCRIPTOR* pSource, INSTR_DESCRIPTOR* pTarget) {
    pTarget->shaderType = pSource->shaderType;
    pTarget->instFlags = pSource->instFlags;
    pTarget->opcode = pSource->opcode;
    pTarget->controls = pSource->controls;
    pTarget->pred = pSource->pred;
    pTarget->pred2 = pSource->pred2;
    std::memcpy(pTarget->dst, pSource->dst, sizeof pTarget->dst);
    std::memcpy(pTarget->src, pSource->src, sizeof pTarget->src);
    pTarget->customDataClass = pSource->customDataClass;
    pTarget->customDataWords = pSource->customDataWords;
    pTarget->customDataPtr = pSource->customDataPtr;
    pTarget->owner = pSource->owner;
}

void scmDeleteHirInst_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock, INSTR_DESCRIPTOR* pInst) {
    if (pBlock != nullptr) {
        // The ends of the block and the routine are settled while the instruction is still linked;
        // the call at the end unlinks it and moves the list head.
        leaveEnds(pBlock->firstHir, pBlock->lastHir, pInst, pInst);
    }
    if (ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine)) {
        leaveEnds(pRoutine->firstHir, pRoutine->lastHir, pInst, pInst);
    }
    scmDeleteHirInstNoRoutine_exc(pInfo, pInst);
}

INSTR_DESCRIPTOR* scmDeleteHirInstNoRoutine_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pInst) {
    // Read first, because unlinking clears it. Null means that the instruction had no predecessor.
    INSTR_DESCRIPTOR* pPrevious = pInst->prev;
    if (pInfo->hirHead == pInst) {
        pInfo->hirHead = pInst->next;
    }
    unlinkRun(pInst, pInst);
    return pPrevious;
}

// ---- MIR ---------------------------------------------------------------------------------

MIR_INST_EXC* scmGetMirInstFromFree_exc(SCM_SHADER_INFO_EXC* pInfo) {
    uint32_t index = 0;
    auto* pInst = static_cast<MIR_INST_EXC*>(scmGetNextMemoryElement_exc(&pInfo->mirPool, pInfo, &index));
    if (pInst == nullptr) {
        // Callers that ignore a failed insertion would go on as if it had worked: the mark
        // ends the compilation for them.
        if (pInfo->programInfo != nullptr) {
            pInfo->programInfo->mirPoolExhausted = 1;
        }
        return nullptr;
    }
    // The pool hands out elements that read as zero, so the instruction is clear already.
    pInst->poolIndex = index;
    return pInst;
}

// Besides what the header names, condCode, the sample fields, callKeys and the position stamp are
// not written either. A reused record carries their old values until the caller or
// scmCopyMirInst_exc replaces them.
void scmInitMirInst_exc(MIR_INST_EXC* pInst) {
    resetOperandIndex(pInst->dst.indexReg);
    for (MIR_SRC_REG& src : pInst->src) {
        resetOperandIndex(src.indexReg);
        std::memset(src.dataflow, 0, sizeof src.dataflow);
        // Drops one flag bit from the byte and leaves the channel selection beside it alone.
        src.chanSel &= static_cast<uint8_t>(~SCM_SRC_CHECK);
    }
    for (MIR_PREDICATE& pred : pInst->pred) {
        pred.present = 0;
    }
    pInst->poolWord = SCM_NONE;
    pInst->clearedWords[0] = 0;
    pInst->clearedWords[1] = 0;
    pInst->cmpWord = 0;
    pInst->targetBlock = SCM_NONE;
    pInst->branchTarget = nullptr;
    pInst->auxPointer = nullptr;
    pInst->breakTarget = nullptr;
    pInst->loopRecord = nullptr;
    pInst->immShift = 0;
    pInst->immValue = 0;
    pInst->flowKind = 0;
    pInst->renderTarget = SCM_NONE;
    pInst->flowWord = 0;
    pInst->repeatNo = 0;
    pInst->schedHead[0] = SCM_NONE;
    pInst->schedHead[1] = SCM_NONE;
    // Words 0 to 9 become 0 and words 10 to 19 become SCM_NONE, because 0 would be a valid index
    // in the second half.
    for (uint32_t i = 0; i < 20; ++i) {
        pInst->sched[i] = i < kSchedZeroWords ? 0 : SCM_NONE;
    }
    pInst->outSlot = SCM_NONE;
    pInst->outChannel = SCM_NONE;
    std::memset(pInst->treeLinks, 0, sizeof pInst->treeLinks);
    pInst->exitLink = nullptr;
    pInst->unrollCopy = SCM_NONE;
    pInst->euWord = 0;
    // The three words are merged and not overwritten, since some of their bits must outlive the
    // reset. The set masks are applied last and so win over the clearing.
    scmSetMirFlagWord(pInst, 0, (scmMirFlagWord(pInst, 0) & kInitKeep0) | kInitSet0);
    scmSetMirFlagWord(pInst, 1, (scmMirFlagWord(pInst, 1) & ~kInitClear1) | kInitSet1);
    scmSetMirFlagWord(pInst, 2, (scmMirFlagWord(pInst, 2) & ~kInitClear2) | kInitSet2);
}

// Links, routine, block, position stamp, scheduler words, break target and loop record stay the
// target's own. Of callKeys only the first entry is copied.
void scmCopyMirInst_exc(const MIR_INST_EXC* pSource, MIR_INST_EXC* pTarget) {
    pTarget->opcodeWord = pSource->opcodeWord;
    pTarget->dst = pSource->dst;
    std::memcpy(pTarget->src, pSource->src, sizeof pTarget->src);
    std::memcpy(pTarget->pred, pSource->pred, sizeof pTarget->pred);
    pTarget->immShift = pSource->immShift;
    pTarget->immValue = pSource->immValue;
    pTarget->repeatNo = pSource->repeatNo;
    pTarget->condCode = pSource->condCode;
    pTarget->sampleResource = pSource->sampleResource;
    pTarget->sampleSampler = pSource->sampleSampler;
    pTarget->sampleMask = pSource->sampleMask;
    pTarget->targetBlock = pSource->targetBlock;
    pTarget->branchTarget = pSource->branchTarget;
    pTarget->callKeys[0] = pSource->callKeys[0];
    pTarget->flowKind = pSource->flowKind;
    pTarget->renderTarget = pSource->renderTarget;
    for (uint32_t word = 0; word < 3; ++word) {
        // Bits under the mask follow the source in both directions, so a 0 there clears the
        // target's bit. In word 0 the mask is 0x1E019: source 0xA000 over target 0x20000001 gives
        // 0x2000A000, with bit 0 lost and bit 29 kept.
        const uint32_t kept = scmMirFlagWord(pTarget, word) & ~kCopyMask[word];
        scmSetMirFlagWord(pTarget, word, kept | (scmMirFlagWord(pSource, word) & kCopyMask[word]));
    }
}

int scmInsertMirInst_exc(MIR_INST_EXC** ppPosition, SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, int before) {
    scmWebsOutdated(pInfo);
    MIR_INST_EXC* pPosition = *ppPosition;
    if (pInst == nullptr) {
        pInst = scmGetMirInstFromFree_exc(pInfo);
        if (pInst == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        // A zeroed element is not yet neutral: a targetBlock of 0, for one, would name block 0
        // where SCM_NONE is needed.
        scmInitMirInst_exc(pInst);
    } else if (pInst != pPosition) {
        // An instruction that is its own position must stay linked, because the linking step below
        // skips it too. Since leaveEnds is not called here, an instruction that is an end of a
        // block or routine has to be released from it by the caller beforehand.
        unlinkRun(pInst, pInst);
    }
    if (pPosition != nullptr && pPosition != pInst) {
        linkRun(pPosition, pInst, pInst, before != 0);
        // The stamps come from the position whichever side is chosen. With no position the
        // instruction stays unlinked and its routine and block are not set.
        pInst->routineNo = pPosition->routineNo;
        pInst->blockNo = pPosition->blockNo;
        pInst->unrollCopy = pPosition->unrollCopy;
        pInst->positionStamp = pPosition->positionStamp;
    }
    *ppPosition = pInst;
    return SCM_STATUS_SUCCESS;
}

int scmInsertMirInstAutoUpdate_exc(MIR_INST_EXC** ppPosition, SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst,
                                   int mode) {
    scmWebsOutdated(pInfo);
    const bool before = mode == 1;
    if (*ppPosition == nullptr) {
        return scmInsertMirInst_exc(ppPosition, pInfo, pInst, before);
    }
    // The anchor is the outer edge of the position's bundle, so an insertion never splits a
    // bundle.
    MIR_INST_EXC* pAnchor = before ? bundleFirst(*ppPosition) : bundleLast(*ppPosition);
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, pAnchor->routineNo);
    BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, pAnchor->blockNo);
    // A separate variable receives the new instruction, because pAnchor is still needed for the
    // comparisons with the old ends.
    MIR_INST_EXC* pInserted = pAnchor;
    const int status = scmInsertMirInst_exc(&pInserted, pInfo, pInst, before);
    // On failure the caller's position and all ends are still what they were.
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    if (before) {
        // Only an anchor that opened its block hands over the block-start flag and its branches.
        // Before any other anchor, the new instruction lies inside the block and no end moves.
        if (pBlock != nullptr && pBlock->firstMir == pAnchor) {
            pBlock->firstMir = pInserted;
            scmUpdateBranchTarget_exc(pRoutine, pAnchor, pInserted);
        }
        if (pRoutine != nullptr && pRoutine->firstMir == pAnchor) {
            pRoutine->firstMir = pInserted;
        }
    } else {
        if (pBlock != nullptr && pBlock->lastMir == pAnchor) {
            pBlock->lastMir = pInserted;
        }
        if (pRoutine != nullptr && pRoutine->lastMir == pAnchor) {
            pRoutine->lastMir = pInserted;
        }
    }
    *ppPosition = pInserted;
    return SCM_STATUS_SUCCESS;
}

void scmMoveMirInst_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pSourceBlock, MIR_INST_EXC* pInst,
                        BASIC_BLOCK* pTargetBlock, MIR_INST_EXC* pPosition) {
    scmWebsOutdated(pInfo);
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (pSourceBlock != nullptr) {
        // Moves this one instruction even if it belongs to a bundle; scmMoveMirInstAutoUpdate_exc
        // is the one that takes the whole bundle.
        leaveEnds(pSourceBlock->firstMir, pSourceBlock->lastMir, pInst, pInst);
    }
    if (pRoutine != nullptr) {
        leaveEnds(pRoutine->firstMir, pRoutine->lastMir, pInst, pInst);
    }
    // Has to come before the successor is read. If the instruction already stood right after the
    // position, pFollowing would otherwise name the instruction itself and the test for opening
    // the target block would fail.
    unlinkRun(pInst, pInst);
    // What the instruction now stands before, to tell whether it opens the target block.
    MIR_INST_EXC* pFollowing = pPosition != nullptr ? pPosition->nextInst
                                                    : (pRoutine != nullptr ? pRoutine->firstMir : nullptr);
    if (pPosition != nullptr) {
        linkRun(pPosition, pInst, pInst, false);
        if (pRoutine != nullptr && pRoutine->lastMir == pPosition) {
            pRoutine->lastMir = pInst;
        }
    } else if (pRoutine != nullptr) {
        // pFollowing is the routine's old first here. It is null when the routine has become
        // empty, and then the instruction turns into both ends.
        if (pFollowing != nullptr) {
            linkRun(pFollowing, pInst, pInst, true);
        }
        pRoutine->firstMir = pInst;
        pRoutine->lastMir = pRoutine->lastMir != nullptr ? pRoutine->lastMir : pInst;
    }
    if (pTargetBlock != nullptr) {
        // The empty block is tested first, since a null first could also equal a null pFollowing
        // and only one end would be set. The second case covers a position in the preceding block:
        // after the last of block 3, the instruction becomes the first of block 4 when that is the
        // target.
        if (pTargetBlock->firstMir == nullptr) {
            pTargetBlock->firstMir = pInst;
            pTargetBlock->lastMir = pInst;
        } else if (pTargetBlock->firstMir == pFollowing) {
            pTargetBlock->firstMir = pInst;
        } else if (pPosition != nullptr && pTargetBlock->lastMir == pPosition) {
            pTargetBlock->lastMir = pInst;
        }
    }
    pInst->routineNo = routine;
    const uint32_t block = blockIndexOf(pRoutine, pTargetBlock);
    // The block number changes only if the target is a record of this routine's array; otherwise
    // the instruction keeps its old number.
    if (block != SCM_NONE) {
        pInst->blockNo = block;
    }
}

MIR_INST_EXC* scmMoveMirInstAutoUpdate_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, MIR_INST_EXC* pInst,
                                           MIR_INST_EXC* pTarget, int before) {
    scmWebsOutdated(pInfo);
    MIR_INST_EXC* pFirst = bundleFirst(pInst);
    MIR_INST_EXC* pLast = bundleLast(pInst);
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    // A target inside the moved bundle would leave the run without an anchor once it is unlinked,
    // so nothing is changed.
    if (pRoutine == nullptr || inRun(pTarget, pFirst, pLast)) {
        return pInst;
    }
    MIR_INST_EXC* pAnchor = before ? bundleFirst(pTarget) : bundleLast(pTarget);

    // The branches to the moved bundle stay with what follows its old place.
    MIR_INST_EXC* pFollowing = pLast->nextInst;
    // The block-start flag may sit on any member of the bundle, so the whole run is searched.
    bool blockStart = false;
    for (MIR_INST_EXC* p = pFirst;; p = p->nextInst) {
        blockStart = blockStart || scmMirFlag(p, SCM_MIRF_BLOCK_START);
        if (p == pLast) {
            break;
        }
    }
    // This needs the old links and therefore precedes the unlinking. Break targets are left alone
    // here, unlike in a deletion. At the end of the list there is no successor to take the
    // branches, and the flags stay on the bundle.
    if (blockStart && pFollowing != nullptr) {
        repointBranches(pRoutine, pFirst, pFollowing, false);
        for (MIR_INST_EXC* p = pFirst;; p = p->nextInst) {
            scmSetMirFlag(p, SCM_MIRF_BLOCK_START, false);
            if (p == pLast) {
                break;
            }
        }
        scmSetMirFlag(pFollowing, SCM_MIRF_BLOCK_START, true);
    }

    // The source and destination blocks are both looked up in the routine passed in, so the target
    // has to belong to that routine.
    if (BASIC_BLOCK* pSource = scmBlockAt(pRoutine, pFirst->blockNo)) {
        leaveEnds(pSource->firstMir, pSource->lastMir, pFirst, pLast);
    }
    leaveEnds(pRoutine->firstMir, pRoutine->lastMir, pFirst, pLast);
    unlinkRun(pFirst, pLast);

    linkRun(pAnchor, pFirst, pLast, before != 0);
    BASIC_BLOCK* pDestination = scmBlockAt(pRoutine, pAnchor->blockNo);
    if (before) {
        if (pDestination != nullptr && pDestination->firstMir == pAnchor) {
            pDestination->firstMir = pFirst;
        }
        if (pRoutine->firstMir == pAnchor) {
            pRoutine->firstMir = pFirst;
        }
        // Needs no test for a block start, as it changes nothing when the anchor neither has the
        // flag nor is branched to. If bundle X moves before its own successor Y, the steps above
        // pass the flag and the branches to Y, and this call returns the flag and the block-ending
        // branches to X.
        scmUpdateBranchTarget_exc(pRoutine, pAnchor, pFirst);
    } else {
        if (pDestination != nullptr && pDestination->lastMir == pAnchor) {
            pDestination->lastMir = pLast;
        }
        if (pRoutine->lastMir == pAnchor) {
            pRoutine->lastMir = pLast;
        }
    }
    // Every member takes the anchor's routine and block. The position stamp and unrolled-copy
    // number are kept, whereas scmInsertMirInst_exc takes them from the position.
    for (MIR_INST_EXC* p = pFirst;; p = p->nextInst) {
        p->routineNo = pAnchor->routineNo;
        p->blockNo = pAnchor->blockNo;
        if (p == pLast) {
            break;
        }
    }
    return pInst;
}

void scmDeleteMirInst_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock, MIR_INST_EXC* pInst) {
    scmWebsOutdated(pInfo);
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    // Saved before the unlinking, which clears the link.
    MIR_INST_EXC* pNext = pInst->nextInst;
    if (scmMirFlag(pInst, SCM_MIRF_BLOCK_START) && pNext != nullptr) {
        if (pRoutine != nullptr) {
            // The instruction leaves for good, so break targets follow as well; otherwise they
            // would name a record outside the list.
            repointBranches(pRoutine, pInst, pNext, true);
        }
        // If the routine ends with this instruction, the successor lies beyond the routine and
        // must not be marked on its behalf.
        if (pRoutine == nullptr || pRoutine->lastMir != pInst) {
            scmSetMirFlag(pNext, SCM_MIRF_BLOCK_START, true);
        }
    }
    if (pBlock != nullptr) {
        leaveEnds(pBlock->firstMir, pBlock->lastMir, pInst, pInst);
    }
    if (pRoutine != nullptr) {
        leaveEnds(pRoutine->firstMir, pRoutine->lastMir, pInst, pInst);
    }
    unlinkRun(pInst, pInst);
}

void scmUpdateBranchTarget_exc(ROUTINE_EXC* pRoutine, MIR_INST_EXC* pOld, MIR_INST_EXC* pNew) {
    if (scmMirFlag(pOld, SCM_MIRF_BLOCK_START)) {
        scmSetMirFlag(pOld, SCM_MIRF_BLOCK_START, false);
        scmSetMirFlag(pNew, SCM_MIRF_BLOCK_START, true);
    }
    // The walk stops at the first invalid record, so it relies on valid blocks being stored
    // without gaps. Only each block's last instruction is looked at, and targetBlock is left
    // alone, which fits a new target in the same block as the old one.
    for (uint32_t b = SCM_BLOCK_FIRST_REAL; pRoutine->blocks != nullptr && b < pRoutine->blockSlots; ++b) {
        const BASIC_BLOCK& block = pRoutine->blocks[b];
        if (!block.valid) {
            break;
        }
        if (block.lastMir != nullptr && block.lastMir->branchTarget == pOld) {
            block.lastMir->branchTarget = pNew;
        }
    }
}

int scmGetMirInstDistance_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pA, MIR_INST_EXC* pB, int bundlesOnce) {
    const BASIC_BLOCK* pBlock = scmBlockAt(scmRoutineAt(pInfo, pA->routineNo), pA->blockNo);
    if (pBlock == nullptr || pBlock->firstMir == nullptr) {
        return 0;
    }
    int position = 0;
    int positionA = 0;
    int positionB = 0;
    for (MIR_INST_EXC* p = pBlock->firstMir; p != nullptr; p = p->nextInst) {
        // The block's first instruction has position 0. In a block I0, {I1, I2}, I3, the distance
        // from I3 to I0 is 3, or 2 with bundlesOnce, where I2 shares the position of I1.
        if (p != pBlock->firstMir && !(bundlesOnce && scmMirContinuesBundle(p))) {
            ++position;
        }
        positionA = p == pA ? position : positionA;
        positionB = p == pB ? position : positionB;
        if (p == pBlock->lastMir) {
            break;
        }
    }
    // Positive when a comes after b. An instruction not found in a's block counts as position 0,
    // so the result means something only when both are in that block.
    return positionA - positionB;
}

int scmIsTailCall_exc(SCM_SHADER_INFO_EXC*, MIR_INST_EXC* pCall) {
    // The instruction directly after the call is stepped over without being examined; a list that
    // ends too early gives 0.
    const MIR_INST_EXC* pNext = pCall->nextInst;
    return pNext != nullptr && pNext->nextInst != nullptr && pNext->nextInst->opcodeWord == EU_BLR ? 1 : 0;
}

uint32_t scmGetMirIndex_exc(const MIR_INST_EXC* pInst) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(pInst);
    // The markers are compared as plain values before poolIndex is read, because they stand in a
    // pointer without addressing an instruction.
    if (pInst == nullptr || value == SCM_MIR_MARKER_1 || value == SCM_MIR_MARKER_2 || value == SCM_MIR_MARKER_3) {
        return pInst == nullptr ? SCM_NONE : static_cast<uint32_t>(value);
    }
    return pInst->poolIndex;
}
