#include "compiler/optimize/loop_unrolling.h"

#include <algorithm>
#include <cstring>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/scm_loop_optimize_exc.h"

namespace {

// The pass-mask bits of loop simplification and of partial unrolling.
constexpr uint32_t kSimplifyBit = 17;
constexpr uint32_t kUnrollBit = 16;
// Code growth: a body times its copies stays within this many instructions.
constexpr uint32_t kMaxCopiedInstructions = 128;
constexpr uint32_t kMaxFlattenedCount = 3;
// How far in front of a loop start its count is looked for.
constexpr uint32_t kCountWindow = 6;
constexpr uint32_t kCompareNever = 0;
constexpr uint32_t kCompareGreaterEqual = 3;
constexpr uint32_t kCompareAlways = 7;

bool dx10OrLaterShader(const SCM_SHADER_INFO_EXC* pInfo) { return scmShaderMajor(pInfo->shaderVersion) > 3; }
bool passBit(const SCM_SHADER_INFO_EXC* pInfo, uint32_t bit) { return ((pInfo->passMask >> bit) & 1) != 0; }

bool isLoopStart(const MIR_INST_EXC* p) { return p->flowKind == SCM_FLOW_LOOP || p->flowKind == SCM_FLOW_REP; }
bool isBranchTarget(const MIR_INST_EXC* p) { return scmMirFlag(p, SCM_MIRF_BLOCK_START); }
void markBranchTarget(MIR_INST_EXC* p) { scmSetMirFlag(p, SCM_MIRF_BLOCK_START, true); }

MIR_INST_EXC*& loopChild(MIR_INST_EXC* p) { return p->treeLinks[SCM_LOOP_FIRST_CHILD]; }
MIR_INST_EXC*& loopParent(MIR_INST_EXC* p) { return p->treeLinks[SCM_LOOP_PARENT]; }
MIR_INST_EXC*& loopNext(MIR_INST_EXC* p) { return p->treeLinks[SCM_LOOP_NEXT_SIBLING]; }
MIR_INST_EXC*& loopPrev(MIR_INST_EXC* p) { return p->treeLinks[SCM_LOOP_PREV_SIBLING]; }

uint32_t laneOf(const V4_tag& v) {
    uint32_t word = 0;
    std::memcpy(&word, &v.e[0], sizeof word);
    return word;
}

void setAllLanes(V4_tag* pV, uint32_t word) {
    for (float& e : pV->e) {
        std::memcpy(&e, &word, sizeof word);
    }
}

bool isUnconditional(const MIR_INST_EXC* p) { return p->condCode == kCompareAlways && !scmMirIsPredicated(p); }

bool isImmediateMove(const MIR_INST_EXC* p, uint32_t kind, uint32_t reg) {
    return p->opcodeWord == EU_MOVIMM && p->dst.regKind == kind && p->dst.regNo == reg &&
           p->src[0].regKind == SCM_KIND_IMMEDIATE;
}

// The instruction may write the register (any channel of its four, or through a call).
bool mayWrite(const MIR_INST_EXC* p, uint32_t kind, uint32_t reg) {
    if (scmIsCallOrReturnFlow(p->flowKind)) {
        return true;
    }
    return (p->opcodeWord & 0x10000) != 0 && p->dst.regKind == kind && (p->dst.regNo & ~3u) == (reg & ~3u);
}

// The stretch of the list that may jump to a loop start: from the enclosing loop start
// (the routine's first instruction at the outermost level) up to the loop.
MIR_INST_EXC* stretchStart(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pLoopStart) {
    if (MIR_INST_EXC* pParent = loopParent(pLoopStart)) {
        return pParent;
    }
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, pLoopStart->routineNo);
    return pRoutine != nullptr && pRoutine->firstMir != nullptr ? pRoutine->firstMir : pLoopStart;
}

// Jumps to `from` in the stretch before the loop now go to `to`; how many moved.
uint32_t redirectJumps(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pLoopStart, const MIR_INST_EXC* pFrom,
                       MIR_INST_EXC* pTo) {
    uint32_t moved = 0;
    for (MIR_INST_EXC* p = stretchStart(pInfo, pLoopStart); p != nullptr && p != pLoopStart; p = p->nextInst) {
        if (p->branchTarget == pFrom) {
            p->branchTarget = pTo;
            ++moved;
        }
        if (p->breakTarget == pFrom) {
            p->breakTarget = pTo;
        }
    }
    if (moved != 0) {
        markBranchTarget(pTo);
    }
    return moved;
}

// The instruction after a loop keeps its branch-target mark while something still jumps to
// it or names it as a break's continuation (or it starts its routine, or the next loop at
// this level).
void recheckBranchTarget(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, const MIR_INST_EXC* pNextLoop) {
    if (pInst == nullptr || pInst == pNextLoop || !isBranchTarget(pInst)) {
        return;
    }
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, pInst->routineNo);
    if (pRoutine == nullptr || pRoutine->firstMir == pInst) {
        return;
    }
    ROUTINE_EXC* pFirst = scmRoutineAt(pInfo, 0);
    for (const MIR_INST_EXC* p = pFirst->firstMir; p != nullptr; p = p->nextInst) {
        if (p->branchTarget == pInst || p->breakTarget == pInst) {
            return;
        }
    }
    scmSetMirFlag(pInst, SCM_MIRF_BLOCK_START, false);
}

// Takes first..last out of the list; the run keeps its own links (the outer ones still
// name its former neighbours), which later steps read.
void unlinkKeepingLinks(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFirst, MIR_INST_EXC* pLast) {
    MIR_INST_EXC* pBefore = pFirst->prevInst;
    MIR_INST_EXC* pAfter = pLast->nextInst;
    if (pBefore != nullptr) {
        pBefore->nextInst = pAfter;
    }
    if (pAfter != nullptr) {
        pAfter->prevInst = pBefore;
    }
    if (ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, pFirst->routineNo)) {
        if (pRoutine->firstMir == pFirst) {
            pRoutine->firstMir = pAfter;
        }
        if (pRoutine->lastMir == pLast) {
            pRoutine->lastMir = pBefore;
        }
    }
    scmWebsOutdated(pInfo);
}

bool inRun(const MIR_INST_EXC* pInst, const MIR_INST_EXC* pFirst, const MIR_INST_EXC* pLast) {
    for (const MIR_INST_EXC* p = pFirst; p != nullptr; p = p->nextInst) {
        if (p == pInst) {
            return true;
        }
        if (p == pLast) {
            break;
        }
    }
    return false;
}

bool onExitJumpList(const SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst) {
    for (const MIR_INST_EXC* p = pInfo->programInfo->exitJumpList; p != nullptr; p = p->exitLink) {
        if (p == pInst) {
            return true;
        }
    }
    return false;
}

// Exit jumps of a run that leaves the program leave the exit-jump list too.
void dropExitJumps(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pFirst, const MIR_INST_EXC* pLast) {
    MIR_INST_EXC** ppLink = &pInfo->programInfo->exitJumpList;
    while (*ppLink != nullptr) {
        if (inRun(*ppLink, pFirst, pLast)) {
            *ppLink = (*ppLink)->exitLink;
        } else {
            ppLink = &(*ppLink)->exitLink;
        }
    }
}

// The loop leaves the loop tree; its siblings close up.
void leaveLoopTree(MIR_INST_EXC* pLoopStart) {
    MIR_INST_EXC* pPrev = loopPrev(pLoopStart);
    MIR_INST_EXC* pNext = loopNext(pLoopStart);
    if (pPrev != nullptr) {
        loopNext(pPrev) = pNext;
    } else if (MIR_INST_EXC* pParent = loopParent(pLoopStart)) {
        loopChild(pParent) = pNext;
    }
    if (pNext != nullptr) {
        loopPrev(pNext) = pPrev;
    }
}

// ---- the loop record ----------------------------------------------------------------------

bool emptyBodyOf(const LOOP_US_INFO& loop, bool dx10) {
    if (dx10) {
        return loop.bodyCount == 0;
    }
    const MIR_INST_EXC* pLast = loop.backBranch->prevInst;
    const MIR_INST_EXC* pTwoBefore = loop.bodyCount >= 2 ? pLast->prevInst : nullptr;
    if (loop.loopStart->flowKind == SCM_FLOW_LOOP) {
        return loop.bodyCount == 2 || (loop.bodyCount == 3 && pTwoBefore->opcodeWord == EU_MOVIMM);
    }
    if (loop.bodyCount == 1) {
        return true;
    }
    return loop.bodyCount == 2 && isImmediateMove(pTwoBefore, pLast->src[1].regKind, pLast->src[1].regNo) &&
           pTwoBefore->src[0].regNo == 1;
}

// The exit jump that copies of the body's exit jumps are chained after.
MIR_INST_EXC* exitJumpAfterOf(const SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pLastExitJump) {
    if (pLastExitJump == nullptr) {
        return nullptr;
    }
    MIR_INST_EXC* pHead = pInfo->programInfo->exitJumpList;
    for (MIR_INST_EXC* p = pHead; p != nullptr; p = p->exitLink) {
        if (p->exitLink == pLastExitJump) {
            return p;
        }
    }
    return pHead == pLastExitJump ? nullptr : pLastExitJump;
}

void countBody(SCM_SHADER_INFO_EXC* pInfo, LOOP_US_INFO* pLoop) {
    MIR_INST_EXC* pLastExitJump = nullptr;
    for (MIR_INST_EXC* p = pLoop->loopStart->nextInst; p != nullptr && p != pLoop->backBranch; p = p->nextInst) {
        ++pLoop->bodyCount;
        switch (p->flowKind) {
        case SCM_FLOW_BREAK: ++pLoop->breakCount; break;
        case SCM_FLOW_CONTINUE: ++pLoop->continueCount; break;
        case SCM_FLOW_SWITCH_BREAK: ++pLoop->switchBreakCount; break;
        case SCM_FLOW_SWITCH: ++pLoop->caseCount; break;
        default:
            if (p->branchTarget != nullptr || p->targetBlock != SCM_NONE) {
                ++pLoop->jumpCount;
            }
            break;
        }
        if (onExitJumpList(pInfo, p)) {
            pLastExitJump = p;
        }
    }
    pLoop->exitJumpAfter = exitJumpAfterOf(pInfo, pLastExitJump);
}

int handleInnermostLoop(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pLoopStart) {
    const bool dx10 = dx10OrLaterShader(pInfo);
    LOOP_US_INFO loop{};
    loop.loopStart = pLoopStart;
    loop.backBranch = pLoopStart->branchTarget != nullptr ? pLoopStart->branchTarget->prevInst : nullptr;
    if (loop.backBranch == nullptr || loop.backBranch == pLoopStart) {
        return SCM_STATUS_SUCCESS;
    }
    // A D3D10 head that can be taken tests the exit at the top, whether or not its back
    // jump is predicated (what the exit-test mark also says).
    const bool takenHead = dx10 && pLoopStart->condCode != kCompareNever;
    loop.testAtTop = scmMirFlag(pLoopStart, SCM_MIRF_EXIT_TEST) || takenHead ? 1 : 0;
    countBody(pInfo, &loop);
    loop.emptyBody = emptyBodyOf(loop, dx10) ? 1 : 0;
    loop.countKnown = static_cast<uint32_t>(scmGetLoopIterateCount_exc(pInfo, pLoopStart, &loop.iterations, dx10));
    if (!passBit(pInfo, kSimplifyBit)) {
        return SCM_STATUS_SUCCESS;
    }
    int done = 0;
    int status = scmDoLoopSimplification_exc(pInfo, &loop, &done, dx10);
    if (status >= 0 && done == 0 && passBit(pInfo, kUnrollBit)) {
        status = scmDoLoopUnrolling_exc(pInfo, &loop, dx10);
    }
    return std::min(status, 0);
}

// ---- copying a body -----------------------------------------------------------------------

// (copied instruction, copy) pairs of one body copy.
class CopyTable {
public:
    void reset(MIR_INST_EXC** ppFrom, MIR_INST_EXC** ppTo, uint32_t capacity) {
        from_ = ppFrom;
        to_ = ppTo;
        capacity_ = capacity;
        size_ = 0;
    }
    void clear() { size_ = 0; }
    void add(MIR_INST_EXC* pFrom, MIR_INST_EXC* pTo) {
        if (size_ < capacity_) {
            from_[size_] = pFrom;
            to_[size_++] = pTo;
        }
    }
    MIR_INST_EXC* find(const MIR_INST_EXC* pFrom) const {
        for (uint32_t i = 0; i < size_; ++i) {
            if (from_[i] == pFrom) {
                return to_[i];
            }
        }
        return nullptr;
    }
    uint32_t size() const { return size_; }
    MIR_INST_EXC* from(uint32_t i) const { return from_[i]; }
    MIR_INST_EXC* to(uint32_t i) const { return to_[i]; }

private:
    MIR_INST_EXC** from_ = nullptr;
    MIR_INST_EXC** to_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t size_ = 0;
};

// The scratch of one clone call: the tables of branch targets, cases, switch breaks and of
// every copied instruction, freed when the call ends.
class CloneTables {
public:
    CloneTables(SCM_SHADER_INFO_EXC* pInfo, uint32_t targets, uint32_t cases, uint32_t switchBreaks, uint32_t all)
        : compiler_(pInfo->compilerInfo) {
        const uint32_t pairs = targets + cases + switchBreaks + all;
        const auto bytes = static_cast<uint32_t>(2 * pairs * sizeof(MIR_INST_EXC*)) + 1;
        if (scmAllocateCompilerMemory_exc(compiler_, bytes, &memory_) != 0) {
            memory_ = nullptr;
            return;
        }
        auto** ppSlots = static_cast<MIR_INST_EXC**>(memory_);
        for (auto [table, size] : {std::pair{&targets_, targets}, std::pair{&cases_, cases},
                                   std::pair{&switchBreaks_, switchBreaks}, std::pair{&all_, all}}) {
            table->reset(ppSlots, ppSlots + size, size);
            ppSlots += 2 * size;
        }
    }
    ~CloneTables() {
        if (memory_ != nullptr) {
            scmFreeCompilerMemory_exc(compiler_, memory_);
        }
    }
    CloneTables(const CloneTables&) = delete;
    CloneTables& operator=(const CloneTables&) = delete;

    bool ok() const { return memory_ != nullptr; }
    void clear() {
        targets_.clear();
        cases_.clear();
        switchBreaks_.clear();
        all_.clear();
    }
    CopyTable& targets() { return targets_; }
    CopyTable& cases() { return cases_; }
    CopyTable& switchBreaks() { return switchBreaks_; }
    CopyTable& all() { return all_; }

private:
    SCM_COMPILERINFO_EXC* compiler_;
    void* memory_ = nullptr;
    CopyTable targets_, cases_, switchBreaks_, all_;
};

// The copy of an instruction names the copies of the body instructions its model names
// (a sample's extension, a load's partner, index loaders, a loop record, a break's
// continuation): a copy never reaches back into the body it was copied from.
void rebindInnerPointers(const CopyTable& all, MIR_INST_EXC* pCopy, bool keepBreakTarget) {
    const auto rebind = [&](MIR_INST_EXC*& pPointer) {
        if (MIR_INST_EXC* pTo = pPointer != nullptr ? all.find(pPointer) : nullptr) {
            pPointer = pTo;
        }
    };
    rebind(pCopy->partner);
    rebind(pCopy->sampleExLink);
    rebind(pCopy->sampleBackLink);
    rebind(pCopy->dst.indexLoader);
    for (MIR_SRC_REG& src : pCopy->src) {
        rebind(src.indexLoader);
    }
    if (!keepBreakTarget) {
        rebind(pCopy->breakTarget);
    }
}

// One clone call: the range copied, where copies go, and the state carried from copy to
// copy.
struct CloneState {
    SCM_SHADER_INFO_EXC* info;
    LOOP_US_INFO* loop;
    bool separate;
    MIR_INST_EXC* first;
    MIR_INST_EXC* last;
    MIR_INST_EXC* insertion;
    MIR_INST_EXC* newBackBranch;  // of the remainder loop
    MIR_INST_EXC* lastBreakCopy;
    MIR_INST_EXC* lastContinueCopy;
    MIR_INST_EXC* lastExitJumpCopy;
};

// Chains a break or continue copy: the first after its model (nowhere in a separate
// loop), later ones after the previous copy of its kind.
void chainLeaveCopy(const CloneState& s, MIR_INST_EXC*& pPrevious, MIR_INST_EXC* pModel, MIR_INST_EXC* pCopy) {
    if (pPrevious == nullptr) {
        pCopy->exitLink = s.separate ? nullptr : pModel;
    } else {
        pCopy->exitLink = pPrevious->exitLink;
        pPrevious->exitLink = pCopy;
    }
    pPrevious = pCopy;
}

void chainExitJumpCopy(CloneState& s, MIR_INST_EXC* pCopy) {
    MIR_INST_EXC* pAfter = s.lastExitJumpCopy != nullptr ? s.lastExitJumpCopy : s.loop->exitJumpAfter;
    if (pAfter != nullptr) {
        pCopy->exitLink = pAfter->exitLink;
        pAfter->exitLink = pCopy;
    } else {
        MIR_INST_EXC*& pHead = s.info->programInfo->exitJumpList;
        pCopy->exitLink = pHead;
        pHead = pCopy;
    }
    s.lastExitJumpCopy = pCopy;
}

// Gives one fresh copy its links. `following` is the first instruction of the copy after
// it in program order.
void linkCopy(CloneState& s, CloneTables& tables, MIR_INST_EXC* pModel, MIR_INST_EXC* pCopy,
              MIR_INST_EXC* pFollowing) {
    LOOP_US_INFO& loop = *s.loop;
    const uint32_t kind = pModel->flowKind;
    const bool exitJump = onExitJumpList(s.info, pModel);
    if (isBranchTarget(pModel)) {
        tables.targets().add(pModel, pCopy);
    }
    const bool leaves = kind == SCM_FLOW_BREAK || kind == SCM_FLOW_CONTINUE || scmIsCallOrReturnFlow(kind);
    if (pModel == loop.loopStart) {
        // In place, the copied exit test leaves through the back branch, which tests again.
        pCopy->flowKind = SCM_FLOW_IF_COMPARE;
        pCopy->branchTarget = loop.backBranch;
        scmSetMirFlag(pCopy, SCM_MIRF_EXIT_TEST, false);
        scmSetMirFlag(pCopy, SCM_MIRF_NO_LOOP_OPT, false);
        markBranchTarget(loop.backBranch);
    } else if (!leaves && pModel->branchTarget == loop.backBranch) {
        pCopy->branchTarget = pFollowing;
        markBranchTarget(pFollowing);
    } else if (!leaves && pModel->branchTarget != nullptr) {
        if (MIR_INST_EXC* pTo = tables.targets().find(pModel->branchTarget)) {
            pCopy->branchTarget = pTo;
        }
    }
    if (exitJump) {
        chainExitJumpCopy(s, pCopy);
    } else if (kind == SCM_FLOW_BREAK || kind == SCM_FLOW_CONTINUE) {
        const bool isBreak = kind == SCM_FLOW_BREAK;
        chainLeaveCopy(s, isBreak ? s.lastBreakCopy : s.lastContinueCopy, pModel, pCopy);
        if (s.separate) {
            MIR_INST_EXC* pTo = isBreak ? s.newBackBranch->nextInst : s.newBackBranch;
            pCopy->branchTarget = pTo;
            markBranchTarget(pTo);
        }
        if (isBreak && s.info->programInfo->hasCondFlow != 0) {
            pCopy->breakTarget = s.insertion;
        }
    } else if (kind == SCM_FLOW_SWITCH) {
        tables.cases().add(pModel, pCopy);
        MIR_INST_EXC* pCase = pModel->exitLink != nullptr ? tables.cases().find(pModel->exitLink) : nullptr;
        pCopy->exitLink = pCase != nullptr ? pCase : pModel->exitLink;
    } else if (kind == SCM_FLOW_SWITCH_BREAK) {
        CopyTable& breaks = tables.switchBreaks();
        for (uint32_t i = 0; i < breaks.size(); ++i) {
            if (breaks.from(i)->exitLink == pModel) {
                breaks.to(i)->exitLink = pCopy;
            }
        }
        breaks.add(pModel, pCopy);
        pCopy->exitLink = pModel->exitLink;
    }
}

// One copy of the range in front of `position`; returns the copy's first instruction
// through *ppFirst.
int makeOneCopy(CloneState& s, CloneTables& tables, MIR_INST_EXC* pPosition, MIR_INST_EXC** ppFirst) {
    tables.clear();
    MIR_INST_EXC* pFollowing = pPosition;
    MIR_INST_EXC* pCursor = pPosition;
    for (MIR_INST_EXC* pModel = s.last;; pModel = pModel->prevInst) {
        const int status = scmCopyLoopInstruction_exc(s.info, &pCursor, pModel, SCM_COPY_BEFORE);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        MIR_INST_EXC* pCopy = pCursor;
        for (MIR_INST_EXC*& pLink : pCopy->treeLinks) {
            pLink = nullptr;
        }
        pCopy->exitLink = nullptr;
        tables.all().add(pModel, pCopy);
        linkCopy(s, tables, pModel, pCopy, pFollowing);
        if (pModel == s.first) {
            break;
        }
    }
    // A break copy's continuation was set above when the flow is conditional.
    const bool condFlow = s.info->programInfo->hasCondFlow != 0;
    for (uint32_t i = 0; i < tables.all().size(); ++i) {
        MIR_INST_EXC* pCopy = tables.all().to(i);
        rebindInnerPointers(tables.all(), pCopy, condFlow && pCopy->flowKind == SCM_FLOW_BREAK);
    }
    *ppFirst = pCursor;
    return SCM_STATUS_SUCCESS;
}

uint32_t countRun(const MIR_INST_EXC* pFirst, const MIR_INST_EXC* pLast, bool targetsOnly) {
    uint32_t n = 0;
    for (const MIR_INST_EXC* p = pFirst; p != nullptr; p = p->nextInst) {
        n += !targetsOnly || isBranchTarget(p) ? 1 : 0;
        if (p == pLast) {
            break;
        }
    }
    return n;
}

// The remainder loop: a copy of the loop start and of the back branch right after the old
// back branch, the old loop leaving into it. It joins the loop tree after the old loop and
// is left alone by the loop passes.
int makeRemainderLoop(SCM_SHADER_INFO_EXC* pInfo, LOOP_US_INFO* pLoop, MIR_INST_EXC** ppNewBackBranch) {
    MIR_INST_EXC* pStart = pLoop->loopStart;
    MIR_INST_EXC* pBack = pLoop->backBranch;
    MIR_INST_EXC* pExit = pStart->branchTarget;
    MIR_INST_EXC* pNewStart = pBack;
    int status = scmCopyLoopInstruction_exc(pInfo, &pNewStart, pStart, SCM_COPY_AFTER);
    MIR_INST_EXC* pNewBack = pNewStart;
    if (status == SCM_STATUS_SUCCESS) {
        status = scmCopyLoopInstruction_exc(pInfo, &pNewBack, pBack, SCM_COPY_AFTER);
    }
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    for (MIR_INST_EXC* p = pStart->nextInst; p != pBack; p = p->nextInst) {
        if (p->flowKind == SCM_FLOW_BREAK && p->branchTarget == pExit) {
            p->branchTarget = pNewStart;
        }
    }
    pStart->branchTarget = pNewStart;
    pNewStart->branchTarget = pExit;
    pNewBack->branchTarget = pNewStart;
    if (pStart->loopRecord == pBack) {
        pNewStart->loopRecord = pNewBack;
    }
    pNewBack->exitLink = nullptr;
    pNewStart->exitLink = nullptr;
    markBranchTarget(pNewStart);
    scmSetMirFlag(pNewStart, SCM_MIRF_NO_LOOP_OPT, true);
    loopChild(pNewStart) = nullptr;
    loopParent(pNewStart) = loopParent(pStart);
    loopPrev(pNewStart) = pStart;
    loopNext(pNewStart) = loopNext(pStart);
    if (loopNext(pStart) != nullptr) {
        loopPrev(loopNext(pStart)) = pNewStart;
    }
    loopNext(pStart) = pNewStart;
    *ppNewBackBranch = pNewBack;
    return SCM_STATUS_SUCCESS;
}

}  // namespace

int scmCopyLoopInstruction_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppPosition, const MIR_INST_EXC* pSource,
                               int mode) {
    MIR_INST_EXC* pPosition = *ppPosition;
    MIR_INST_EXC* pNew = pPosition;
    const bool before = mode == SCM_COPY_BEFORE;
    // Blocks are not built while loops are copied: only the routine's ends follow.
    const int status = scmInsertMirInst_exc(&pNew, pInfo, nullptr, before ? 1 : 0);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    const uint32_t poolIndex = pNew->poolIndex;
    MIR_INST_EXC* pNext = pNew->nextInst;
    MIR_INST_EXC* pPrev = pNew->prevInst;
    std::memcpy(static_cast<void*>(pNew), pSource, sizeof *pNew);
    pNew->poolIndex = poolIndex;
    pNew->nextInst = pNext;
    pNew->prevInst = pPrev;
    if (ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, pPosition->routineNo)) {
        if (before && pRoutine->firstMir == pPosition) {
            pRoutine->firstMir = pNew;
        } else if (!before && pRoutine->lastMir == pPosition) {
            pRoutine->lastMir = pNew;
        }
    }
    *ppPosition = pNew;
    return SCM_STATUS_SUCCESS;
}

int scmGetLoopIterateCount_exc(SCM_SHADER_INFO_EXC*, MIR_INST_EXC* pLoopStart, V4_tag* pCount, int dx10OrLater) {
    if (dx10OrLater != 0 || pLoopStart->flowKind != SCM_FLOW_LOOP ||
        (pLoopStart->opcodeWord == EU_IB && pLoopStart->condCode != kCompareGreaterEqual)) {
        return 0;
    }
    const MIR_SRC_REG& count = pLoopStart->src[1];
    // The nearest write of the count register decides, and only when no other path enters
    // between it and the loop start.
    const MIR_INST_EXC* p = pLoopStart->prevInst;
    for (uint32_t n = 0; n < kCountWindow && p != nullptr && p->routineNo == pLoopStart->routineNo;
         ++n, p = p->prevInst) {
        if (isImmediateMove(p, count.regKind, count.regNo) && !scmMirIsPredicated(p)) {
            setAllLanes(pCount, p->src[0].regNo);
            return 1;
        }
        if (mayWrite(p, count.regKind, count.regNo) || isBranchTarget(p)) {
            return 0;
        }
    }
    return 0;
}

int scmLoopUnrollingAndSimplificationOpt_exc(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        if (pRoutine == nullptr) {
            continue;
        }
        for (MIR_INST_EXC* p = pRoutine->firstMir; p != nullptr; p = p->nextInst) {
            if (isLoopStart(p) && loopParent(p) == nullptr && loopPrev(p) == nullptr) {
                const int status = scmUnrollSimplifyMostInteriorLoop_exc(pInfo, p);
                if (status < 0) {
                    return status;
                }
                break;
            }
            if (p == pRoutine->lastMir) {
                break;
            }
        }
    }
    return SCM_STATUS_SUCCESS;
}

int scmUnrollSimplifyMostInteriorLoop_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pLoopStart) {
    // The siblings one after the other, each loop's inner loops by recursion.
    for (MIR_INST_EXC* p = pLoopStart; p != nullptr;) {
        MIR_INST_EXC* pNext = loopNext(p);
        int status = SCM_STATUS_SUCCESS;
        if (scmMirFlag(p, SCM_MIRF_NO_LOOP_OPT)) {
            // A barrier covers everything inside it.
        } else if (loopChild(p) != nullptr) {
            status = scmUnrollSimplifyMostInteriorLoop_exc(pInfo, loopChild(p));
        } else {
            status = handleInnermostLoop(pInfo, p);
        }
        if (status < 0) {
            return status;
        }
        p = pNext;
    }
    return SCM_STATUS_SUCCESS;
}

int scmDoLoopSimplification_exc(SCM_SHADER_INFO_EXC* pInfo, LOOP_US_INFO* pLoop, int* pDone, int dx10OrLater) {
    *pDone = 0;
    MIR_INST_EXC* pStart = pLoop->loopStart;
    MIR_INST_EXC* pBack = pLoop->backBranch;
    MIR_INST_EXC* pFirstBody = pStart->nextInst;
    MIR_INST_EXC* pAfter = pBack->nextInst;
    MIR_INST_EXC* pNextLoop = loopNext(pStart);
    const bool startsWithBreak =
        pLoop->bodyCount != 0 && pFirstBody->flowKind == SCM_FLOW_BREAK && isUnconditional(pFirstBody);
    const auto count = static_cast<int32_t>(laneOf(pLoop->iterations));
    bool remove = false;
    if (dx10OrLater != 0) {
        remove = startsWithBreak;
    } else if (pLoop->countKnown != 0 && count >= 1 && static_cast<uint32_t>(count) <= kMaxFlattenedCount &&
               static_cast<uint32_t>(count) * pLoop->bodyCount <= kMaxCopiedInstructions && pLoop->breakCount == 0 &&
               pLoop->jumpCount == 0 && pLoop->continueCount == 0) {
        redirectJumps(pInfo, pStart, pStart, pLoop->emptyBody != 0 || pLoop->bodyCount == 0 ? pAfter : pFirstBody);
        unlinkKeepingLinks(pInfo, pStart, pStart);
        unlinkKeepingLinks(pInfo, pBack, pBack);
        recheckBranchTarget(pInfo, pAfter, pNextLoop);
        const int status = scmCloneLoopBody_exc(pInfo, pLoop, static_cast<uint32_t>(count) - 1, 1, 0);
        if (status < 0) {
            return status;
        }
        leaveLoopTree(pStart);
        *pDone = 1;
        return SCM_STATUS_SUCCESS;
    } else {
        // A count with the top bit set is below 0 only to a signed compare; to an unsigned
        // one it is a large count.
        const bool signedHead = scmMirFlag(pStart, SCM_MIRF_SIGNED);
        const bool noTrip = pLoop->countKnown != 0 && (signedHead ? count <= 0 : count == 0);
        remove = startsWithBreak || noTrip || pLoop->emptyBody != 0;
    }
    if (!remove) {
        return SCM_STATUS_SUCCESS;
    }
    const uint32_t redirected = redirectJumps(pInfo, pStart, pStart, pAfter);
    dropExitJumps(pInfo, pStart, pBack);
    unlinkKeepingLinks(pInfo, pStart, pBack);
    if (redirected == 0) {
        recheckBranchTarget(pInfo, pAfter, pNextLoop);
    }
    leaveLoopTree(pStart);
    *pDone = 1;
    return SCM_STATUS_SUCCESS;
}

int scmDoLoopUnrolling_exc(SCM_SHADER_INFO_EXC* pInfo, LOOP_US_INFO* pLoop, int dx10OrLater) {
    if (dx10OrLater != 0) {
        if (pLoop->breakCount > 1 || pLoop->jumpCount > 1 || pLoop->continueCount != 0 ||
            2 * pLoop->bodyCount > kMaxCopiedInstructions) {
            return SCM_STATUS_SUCCESS;
        }
        return scmCloneLoopBody_exc(pInfo, pLoop, 1, 0, 0);
    }
    if (pLoop->breakCount != 0 || pLoop->countKnown == 0 || pLoop->jumpCount != 0 || pLoop->continueCount != 0) {
        return SCM_STATUS_SUCCESS;
    }
    const uint32_t count = laneOf(pLoop->iterations);
    uint32_t factor = count == 0 ? 2 : 0;
    for (uint32_t u = 4; u >= 2 && factor == 0; --u) {
        if (u <= count && u * pLoop->bodyCount <= kMaxCopiedInstructions) {
            factor = u;
        }
    }
    if (factor == 0) {
        return SCM_STATUS_SUCCESS;
    }
    const uint32_t remainder = count % factor;
    if (remainder != 0) {
        // The remainder loop copies the loop start before its count changes: its counter
        // goes on from where the unrolled loop stopped, up to the full count, which makes
        // the remaining iterations.
        const bool straight = remainder * pLoop->bodyCount <= kMaxCopiedInstructions;
        const int status = scmCloneLoopBody_exc(pInfo, pLoop, straight ? remainder : 1, straight ? 1 : 0, 1);
        if (status < 0) {
            return status;
        }
    }
    MIR_SRC_REG& countSource = pLoop->loopStart->src[1];
    countSource.regKind = SCM_KIND_IMMEDIATE;
    countSource.regNo = factor * (count / factor);
    countSource.modifier = 0;
    countSource.indexReg = SCM_NO_INDEX_REG;
    return scmCloneLoopBody_exc(pInfo, pLoop, factor - 1, 0, 0);
}

int scmCloneLoopBody_exc(SCM_SHADER_INFO_EXC* pInfo, LOOP_US_INFO* pLoop, uint32_t copies, int afterLoop,
                         int separateLoop) {
    MIR_INST_EXC* pStart = pLoop->loopStart;
    MIR_INST_EXC* pBack = pLoop->backBranch;
    if (copies == 0 || pStart->nextInst == pBack) {
        return SCM_STATUS_SUCCESS;
    }
    CloneState s{pInfo, pLoop, separateLoop != 0, pStart->nextInst, pBack->prevInst, nullptr,
                 nullptr, nullptr, nullptr, nullptr};
    const bool inPlace = afterLoop == 0 && separateLoop == 0;
    if (inPlace && pLoop->testAtTop != 0) {
        s.first = pStart;
    }
    MIR_INST_EXC* pAfter = pBack->nextInst;
    if (separateLoop != 0 && afterLoop == 0) {
        const int status = makeRemainderLoop(pInfo, pLoop, &s.newBackBranch);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        s.insertion = s.newBackBranch;
    } else {
        s.insertion = inPlace ? pBack : pAfter;
    }
    CloneTables tables(pInfo, countRun(s.first, s.last, true), pLoop->caseCount, pLoop->switchBreakCount,
                       countRun(s.first, s.last, false));
    if (!tables.ok()) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    MIR_INST_EXC* pFirstCopy = s.insertion;
    for (uint32_t k = 0; k < copies; ++k) {
        const int status = makeOneCopy(s, tables, pFirstCopy, &pFirstCopy);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    if (separateLoop == 0) {
        // The body's own jumps to the back branch now enter the copy after it.
        for (MIR_INST_EXC* p = pStart->nextInst; p != nullptr && p != pBack && p != pFirstCopy; p = p->nextInst) {
            if (p->branchTarget == pBack && p->flowKind != SCM_FLOW_CONTINUE) {
                p->branchTarget = pFirstCopy;
                markBranchTarget(pFirstCopy);
            }
        }
    } else if (afterLoop != 0) {
        for (MIR_INST_EXC* p = pStart->nextInst; p != nullptr && p != pBack; p = p->nextInst) {
            if (p->flowKind == SCM_FLOW_BREAK && p->branchTarget == pAfter) {
                p->branchTarget = pFirstCopy;
            }
        }
        pStart->branchTarget = pFirstCopy;
        markBranchTarget(pFirstCopy);
        recheckBranchTarget(pInfo, pAfter, loopNext(pStart));
    }
    return SCM_STATUS_SUCCESS;
}
