#include "compiler/optimize/if_simplification.h"

#include <algorithm>
#include <iterator>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/webs_and_drivers.h"

namespace {

constexpr uint32_t kCompareAlways = 7;
constexpr uint32_t kNegate = 1;

// Zeroed scratch memory of the compiler's allocator, released at scope end.
class Scratch {
public:
    Scratch(SCM_SHADER_INFO_EXC* pInfo, uint32_t bytes) : compiler_(pInfo->compilerInfo) {
        if (scmAllocateCompilerMemory_exc(compiler_, bytes, &memory_) != 0) {
            memory_ = nullptr;
        }
    }
    ~Scratch() {
        if (memory_ != nullptr) {
            scmFreeCompilerMemory_exc(compiler_, memory_);
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    template <typename T>
    T* as() const { return static_cast<T*>(memory_); }

private:
    SCM_COMPILERINFO_EXC* compiler_;
    void* memory_ = nullptr;
};

// ---- If simplification ----------------------------------------------------------------

bool hasPredecessor(const BASIC_BLOCK& block, uint32_t pred) {
    return std::find(std::begin(block.preds), std::end(block.preds), pred) != std::end(block.preds);
}

// Enters pred in the block's first free slot unless present; false when no slot is free.
bool addPredecessor(BASIC_BLOCK& block, uint32_t pred) {
    if (hasPredecessor(block, pred)) {
        return true;
    }
    uint32_t* pFree = std::find(std::begin(block.preds), std::end(block.preds), SCM_NONE);
    if (pFree == std::end(block.preds)) {
        return false;
    }
    *pFree = pred;
    return true;
}

// The slot holding `from`, searched from the last down, now holds `to`.
void replaceLastPredecessor(BASIC_BLOCK& block, uint32_t from, uint32_t to) {
    for (uint32_t s = SCM_BLOCK_PREDECESSORS; s-- > 0;) {
        if (block.preds[s] == from) {
            block.preds[s] = to;
            return;
        }
    }
}

// The if shape around one conditional branch: J ends B and jumps to T, whose first
// instruction F follows E, the last instruction of X.
struct IfShape {
    uint32_t b;
    MIR_INST_EXC* j;
    uint32_t t;
    MIR_INST_EXC* f;
    MIR_INST_EXC* e;
    uint32_t x;
    bool unconditionalElse;  // E is an else jump that always jumps
    MIR_INST_EXC* g;         // first instruction of E's target block
};

class IfSimplifier {
public:
    IfSimplifier(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine)
        : info_(pInfo), routineIndex_(routine), routine_(scmRoutineAt(pInfo, routine)) {}

    void simplify(uint32_t b) {
        IfShape shape{};
        if (!describe(b, &shape)) {
            return;
        }
        const bool thenEmpty = shape.j->nextInst == shape.f;
        const bool elseFollows = shape.unconditionalElse && shape.j->nextInst == shape.e;
        if (thenEmpty || (elseFollows && shape.g == shape.f)) {
            merge(shape, !thenEmpty);
        } else if (elseFollows) {
            invertOverElse(shape);
        } else if (shape.unconditionalElse && shape.g == shape.f) {
            dropEmptyElse(shape);
        }
    }

private:
    BASIC_BLOCK& block(uint32_t b) { return routine_->blocks[b]; }

    bool describe(uint32_t b, IfShape* pShape) {
        BASIC_BLOCK& bb = block(b);
        MIR_INST_EXC* pJ = bb.lastMir;
        if (bb.removed || bb.flowType < SCM_FLOW_IF_BOOL || bb.flowType > SCM_FLOW_IF_PREDICATE || pJ == nullptr ||
            bb.succ[0] == SCM_NONE || bb.succ[1] == SCM_NONE || !scmIsBlock(routine_, pJ->targetBlock)) {
            return false;
        }
        const uint32_t t = pJ->targetBlock;
        MIR_INST_EXC* pF = block(t).firstMir;
        MIR_INST_EXC* pE = pF != nullptr ? pF->prevInst : nullptr;
        if (pE == nullptr || !scmIsBlock(routine_, pE->blockNo)) {
            return false;
        }
        const bool unconditionalElse = block(pE->blockNo).flowType == SCM_FLOW_ELSE && pE->condCode == kCompareAlways &&
                                       scmIsBlock(routine_, pE->targetBlock);
        MIR_INST_EXC* pG = unconditionalElse ? block(pE->targetBlock).firstMir : nullptr;
        *pShape = {b, pJ, t, pF, pE, pE->blockNo, unconditionalElse, pG};
        return true;
    }

    void removeBlock(uint32_t b, uint32_t keep) {
        if (b != keep && scmIsBlock(routine_, b)) {
            block(b).removed = 1;
        }
    }

    // Both parts empty: B's other instructions head T, B's predecessors lead to T.
    void merge(const IfShape& s, bool withElse) {
        BASIC_BLOCK& b = block(s.b);
        BASIC_BLOCK& t = block(s.t);
        const uint32_t firstSucc = b.succ[0];
        const uint32_t secondSucc = b.succ[1];
        scmDeleteMirInst_exc(info_, routineIndex_, &b, s.j);
        if (withElse) {
            scmDeleteMirInst_exc(info_, routineIndex_, &block(s.x), s.e);
        }
        MIR_INST_EXC* pHead = b.firstMir != nullptr ? b.firstMir : t.firstMir;
        scmForEachInRange(b.firstMir, b.lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* p) { p->blockNo = s.t; });
        if (b.firstMir != nullptr) {
            t.firstMir = b.firstMir;
            b.firstMir = b.lastMir = nullptr;
        }
        // T keeps its other predecessors: B's join the ones that did not come through B.
        for (uint32_t& slot : t.preds) {
            if (slot == s.b || slot == s.x || slot == firstSucc || slot == secondSucc) {
                slot = slot == s.t ? slot : SCM_NONE;
            }
        }
        for (uint32_t p : b.preds) {
            if (p != SCM_NONE) {
                addPredecessor(t, p);
                redirect(p, s.b, s.t, pHead);
            }
        }
        b.removed = 1;
        if (withElse) {
            removeBlock(s.x, s.t);
            removeBlock(secondSucc, s.t);
        } else {
            removeBlock(firstSucc, s.t);
        }
    }

    // The predecessor's edges and branch that named `from` name `to`, whose first
    // instruction is pHead: whatever the branch's kind, it jumped to the instruction
    // that now heads `to`.
    void redirect(uint32_t p, uint32_t from, uint32_t to, MIR_INST_EXC* pHead) {
        BASIC_BLOCK& pred = block(p);
        for (uint32_t& succ : pred.succ) {
            succ = succ == from ? to : succ;
        }
        MIR_INST_EXC* pBranch = pred.lastMir;
        if (pBranch != nullptr && pBranch->branchTarget != nullptr && pBranch->targetBlock == from) {
            pBranch->targetBlock = to;
            pBranch->branchTarget = pHead;
        }
    }

    // Empty then-part with an else: J jumps over the else-part on the negated condition.
    void invertOverElse(const IfShape& s) {
        BASIC_BLOCK& b = block(s.b);
        const uint32_t after = s.e->targetBlock;
        s.j->condCode = kCompareAlways - s.j->condCode;
        s.j->branchTarget = s.e->branchTarget;
        s.j->targetBlock = after;
        b.succ[0] = b.succ[1];
        b.succ[1] = after;
        replaceLastPredecessor(block(after), s.x, s.b);
        scmDeleteMirInst_exc(info_, routineIndex_, &block(s.x), s.e);
        block(s.x).removed = 1;
    }

    // Empty else-part: the else jump goes; a block it leaves empty is unlinked.
    void dropEmptyElse(const IfShape& s) {
        BASIC_BLOCK& b = block(s.b);
        BASIC_BLOCK& t = block(s.t);
        if (b.succ[1] != s.t) {
            block(b.succ[1]).removed = 1;
            replaceLastPredecessor(t, b.succ[1], s.b);
            b.succ[1] = s.t;
        }
        BASIC_BLOCK& x = block(s.x);
        scmDeleteMirInst_exc(info_, routineIndex_, &x, s.e);
        if (x.firstMir != nullptr) {
            x.flowType = x.lastMir->flowKind;
            return;
        }
        std::replace(std::begin(t.preds), std::end(t.preds), s.x, SCM_NONE);
        for (uint32_t p : x.preds) {
            if (p != SCM_NONE) {
                addPredecessor(t, p);
                redirect(p, s.x, s.t, t.firstMir);
            }
        }
        x.removed = 1;
    }

    SCM_SHADER_INFO_EXC* info_;
    uint32_t routineIndex_;
    ROUTINE_EXC* routine_;
};

int simplifyRoutine(SCM_SHADER_INFO_EXC* pInfo, uint32_t r) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
    if (pRoutine == nullptr || pRoutine->blocks == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    Scratch order(pInfo, pRoutine->blockSlots * static_cast<uint32_t>(sizeof(BLOCKFLOW_EXC)));
    if (order.as<BLOCKFLOW_EXC>() == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    for (uint32_t b = 0; scmIsBlock(pRoutine, b); ++b) {
        pRoutine->blocks[b].visited = 0;
    }
    int32_t count = 0;
    scmFlowGraphPostOrder_exc(pInfo, r, SCM_BLOCK_ENTRY, order.as<BLOCKFLOW_EXC>(), &count);
    IfSimplifier simplifier(pInfo, r);
    for (int32_t i = 0; i < count; ++i) {
        simplifier.simplify(static_cast<uint32_t>(order.as<BLOCKFLOW_EXC>()[i].blockIndex));
    }
    return SCM_STATUS_SUCCESS;
}


// ---- Early exits ------------------------------------------------------------------------

// One predicate's early exit: the IFALL, where it jumps, and the slots it jumps over.
struct EARLY_EXIT_EXC {
    MIR_INST_EXC* ifall;
    MIR_INST_EXC* target;
    uint32_t slots;
};

uint32_t slotsOf(const MIR_INST_EXC* pInst) { return pInst->repeatNo + 1; }

// A fresh IFALL of flow kind 18 on the predicate source, left out of predication and,
// outside pixel shaders, executed under the live lanes; null when the pool is exhausted.
MIR_INST_EXC* newIfall(SCM_SHADER_INFO_EXC* pInfo, uint32_t predicate, uint32_t modifier, MIR_INST_EXC* pTarget) {
    MIR_INST_EXC* pIfall = scmGetMirInstFromFree_exc(pInfo);
    if (pIfall == nullptr) {
        return nullptr;
    }
    scmInitMirInst_exc(pIfall);
    pIfall->opcodeWord = EU_IFALL;
    pIfall->flowKind = SCM_FLOW_BRANCH_A;
    pIfall->condCode = kCompareAlways;
    pIfall->src[0].regKind = SCM_KIND_PREDICATE;
    pIfall->src[0].regNo = predicate;
    pIfall->src[0].modifier = modifier;
    pIfall->branchTarget = pTarget;
    pIfall->targetBlock = SCM_NONE;
    scmSetMirFlag(pIfall, SCM_MIRF_NO_BLOCK_PRED, true);
    if (scmShaderType(pInfo->shaderVersion) != SCM_SHADER_PIXEL) {
        pIfall->pred[3] = {SCM_PRED_LIVE_LANES, 1, 0};
    }
    return pIfall;
}

// Unlinks an inserted IFALL; its block ends move back to their neighbours.
void removeIfall(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, MIR_INST_EXC* pIfall) {
    BASIC_BLOCK* pBlock = scmBlockAt(scmRoutineAt(pInfo, routine), pIfall->blockNo);
    scmSetMirFlag(pIfall, SCM_MIRF_BLOCK_START, false);
    scmDeleteMirInst_exc(pInfo, routine, pBlock, pIfall);
}

class EarlyExitInsertion {
public:
    EarlyExitInsertion(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, const uint64_t* pWritten, IF_CONV_EXC* pIfConv,
                       const uint32_t* pStartFlags, EARLY_EXIT_EXC* pRecords, uint32_t count)
        : info_(pInfo), routineIndex_(routine), routine_(scmRoutineAt(pInfo, routine)), written_(pWritten[0]),
          ifConv_(pIfConv), startFlags_(pStartFlags), records_(pRecords), count_(count) {}

    int insert() {
        uint32_t previous = SCM_NONE;
        int status = SCM_STATUS_SUCCESS;
        scmForEachMirOfRoutine(routine_, [&](MIR_INST_EXC* p) {
            if (status == SCM_STATUS_SUCCESS && scmIsBlock(routine_, p->blockNo)) {
                status = visit(p, previous);
                previous = p->blockNo;
            }
        });
        return status;
    }

    // Exits over short regions, or that a later branch block's K set ties to an earlier
    // branch, go again; the targets of the rest start blocks.
    void prune() {
        for (uint32_t i = 0; i < count_; ++i) {
            if (!isActive(i)) {
                continue;
            }
            const EARLY_EXIT_EXC& record = records_[i];
            if (record.slots < SCM_EARLY_EXIT_MIN_SLOTS || crossesEarlierBranch(record)) {
                removeIfall(info_, routineIndex_, record.ifall);
            } else if (record.target != nullptr) {
                scmSetMirFlag(record.target, SCM_MIRF_BLOCK_START, true);
            }
        }
    }

private:
    bool isActive(uint32_t i) const { return i < 64 && ((active_ >> i) & 1); }
    bool isWritten(uint32_t n) const { return n < 64 && ((written_ >> n) & 1); }

    int visit(MIR_INST_EXC* p, uint32_t previous) {
        const BASIC_BLOCK& x = routine_->blocks[p->blockNo];
        const uint32_t g = x.predicateNumber + (startFlags_[p->blockNo] ? 1 : 0);
        const uint32_t i = g % count_;
        if (p->blockNo == previous) {
            if (x.hasPredicate && isActive(i)) {
                records_[i].slots += slotsOf(p);
            }
            return SCM_STATUS_SUCCESS;
        }
        if (!x.earlyExitCandidate) {
            return SCM_STATUS_SUCCESS;
        }
        if (isActive(i)) {
            records_[i].slots += slotsOf(p);
            return SCM_STATUS_SUCCESS;
        }
        return openRegion(p, previous, g, i);
    }

    // The IFALL before the region's first instruction p: on the predicate's register
    // negated when it is written, else on the partner's register.
    int openRegion(MIR_INST_EXC* p, uint32_t previous, uint32_t g, uint32_t i) {
        const BASIC_BLOCK& x = routine_->blocks[p->blockNo];
        const uint32_t partner = i ^ 1;
        const bool partnerActive = isActive(partner);
        const bool test = partnerActive ? isWritten(g) : isWritten(x.predicateNumber);
        const uint32_t predicate = SCM_PRED_IFCONV_BASE + (test ? x.predicateNumber : partner);
        MIR_INST_EXC* pIfall = newIfall(info_, predicate, test ? kNegate : 0, x.earlyExitTarget);
        if (pIfall == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        placeBefore(pIfall, p, previous);
        records_[i] = {pIfall, x.earlyExitTarget, slotsOf(p)};
        active_ |= 1ull << i;
        if (partnerActive) {
            records_[partner].target = x.firstMir;
        }
        return scmInsertIFALLForReturn_exc(info_, routineIndex_, p->blockNo, &pIfall->src[0]);
    }

    // The IFALL ends the previous block (or opens p's block when there is none).
    void placeBefore(MIR_INST_EXC* pIfall, MIR_INST_EXC* p, uint32_t previous) {
        MIR_INST_EXC* pPosition = p;
        scmInsertMirInst_exc(&pPosition, info_, pIfall, 1);
        if (routine_->firstMir == p) {
            routine_->firstMir = pIfall;
        }
        if (scmIsBlock(routine_, previous)) {
            pIfall->blockNo = previous;
            routine_->blocks[previous].lastMir = pIfall;
        } else {
            routine_->blocks[p->blockNo].firstMir = pIfall;
        }
    }

    // Whether a predicated block between the IFALL's block and its target's names, in its
    // K set, a branch block before the IFALL's (less one when the next block continues
    // the IFALL block's predicate pair).
    bool crossesEarlierBranch(const EARLY_EXIT_EXC& record) const {
        const uint32_t b = record.ifall->blockNo;
        const BASIC_BLOCK* pB = scmBlockAt(routine_, b);
        if (pB == nullptr || !pB->hasPredicate || record.target == nullptr) {
            return false;
        }
        const BASIC_BLOCK* pNext = scmBlockAt(routine_, b + 1);
        const bool samePair = pNext != nullptr && pNext->hasPredicate &&
                              pNext->predicateNumber / 2 == pB->predicateNumber / 2;
        const int32_t limit = static_cast<int32_t>(samePair ? b - 1 : b);
        for (uint32_t k = b + 1; k < record.target->blockNo && scmIsBlock(routine_, k); ++k) {
            const BASIC_BLOCK& block = routine_->blocks[k];
            if (!block.removed && block.hasPredicate && namesBranchBefore(block, limit)) {
                return true;
            }
        }
        return false;
    }

    bool namesBranchBefore(const BASIC_BLOCK& block, int32_t limit) const {
        for (uint32_t item = block.kSet.first; ifConv_ != nullptr && item < ifConv_->used;
             item = ifConv_->items[item].next) {
            const int32_t value = ifConv_->items[item].value;
            const int32_t magnitude = value < 0 ? -value : value;
            if (magnitude > 0 && magnitude < limit) {
                return true;
            }
        }
        return false;
    }

    SCM_SHADER_INFO_EXC* info_;
    uint32_t routineIndex_;
    ROUTINE_EXC* routine_;
    uint64_t written_;
    IF_CONV_EXC* ifConv_;
    const uint32_t* startFlags_;
    EARLY_EXIT_EXC* records_;
    uint32_t count_;
    uint64_t active_ = 0;
};

// ---- Check marks and predicate copies ----------------------------------------------------

// Sets the bit of every definition of the source's registers that reaches the reader;
// whether one was clear.
bool visitReachingDefs(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t s, uint64_t* pVisited) {
    bool fresh = false;
    const uint32_t channels = (pInst->src[s].chanSel & SCM_SRC_NO_REPLICATION) ? 1 : pInst->repeatNo + 1;
    for (uint32_t c = 0; c < channels; ++c) {
        const uint32_t reg = scmRegChannelOf(pInst->src[s].regNo, c);
        uint32_t def = SCM_NONE;
        uint32_t usage = SCM_NONE;
        for (int found = scmFindFirstDefForUsage_exc(pInfo, reg, pInst, &def, &usage); found;
             found = scmFindNextDefForUsage_exc(pInfo, reg, pInst, &def, &usage)) {
            const uint64_t bit = 1ull << (def % 64);
            fresh = fresh || !(pVisited[def / 64] & bit);
            pVisited[def / 64] |= bit;
        }
    }
    return fresh;
}

// A reader keeps its check mark when one of its checked sources is the first to wait for
// one of the definitions it reads.
void thinCheckMarks(SCM_SHADER_INFO_EXC* pInfo, ROUTINE_EXC* pRoutine, uint64_t* pVisited) {
    scmForEachMirOfRoutine(pRoutine, [&](MIR_INST_EXC* p) {
        if (!scmMirFlag(p, SCM_MIRF_CHECK_READ) || p->opcodeWord == EU_ITMS) {
            return;
        }
        bool keep = false;
        for (uint32_t s = 0; s < 3; ++s) {
            if (scmMirReadsSource(p, s) && (p->src[s].chanSel & SCM_SRC_CHECK)) {
                keep = visitReachingDefs(pInfo, p, s, pVisited) || keep;
            }
        }
        scmSetMirFlag(p, SCM_MIRF_CHECK_READ, keep);
    });
}

// Whether the reader follows the copy in its block with no write of the predicate in
// between: then the value of p1 the copy took is the one the reader would read.
bool sameValueAt(const MIR_INST_EXC* pCopy, const MIR_INST_EXC* pReader, uint32_t predicate) {
    for (const MIR_INST_EXC* p = pCopy->nextInst; p != nullptr && p->blockNo == pCopy->blockNo; p = p->nextInst) {
        if (p == pReader) {
            return true;
        }
        if ((p->opcodeWord & EU_ATTR_DST) && p->dst.regKind == SCM_KIND_PREDICATE && p->dst.regNo == predicate) {
            return false;
        }
    }
    return false;
}

// AND p2 = p1, p1 without modifiers: a plain copy of a predicate.
bool isPredicateCopy(const MIR_INST_EXC* p) {
    const MIR_SRC_REG& a = p->src[0];
    const MIR_SRC_REG& b = p->src[1];
    return p->opcodeWord == EU_AND && p->dst.regKind == SCM_KIND_PREDICATE && a.regKind == SCM_KIND_PREDICATE &&
           b.regKind == SCM_KIND_PREDICATE && a.regNo == b.regNo && a.modifier == 0 && b.modifier == 0 && p->dst.regNo != a.regNo;
}

// Points the copy's AND readers at p1 while p1 still holds the copied value there;
// whether every reader was pointed.
bool forwardCopy(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pCopy) {
    const uint32_t d = scmFindDefForInst_exc(pInfo, pCopy->dst.regNo, pCopy, 1);
    const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    const USES_LIST_EXC* pUses = pInfo->programInfo->activeUses;
    if (d >= pDefs->count || pCopy->repeatNo != 0) {
        return false;
    }
    const uint32_t source = pCopy->src[0].regNo;
    for (uint32_t u = pDefs->definitions[d].firstUse; u < pUses->count; u = pUses->usages[u].nextUseOfDef) {
        const USAGE_EXC& usage = pUses->usages[u];
        MIR_INST_EXC* pReader = usage.useInst;
        const auto marker = reinterpret_cast<uintptr_t>(pReader);
        if (pReader == nullptr || marker == SCM_MIR_MARKER_1 || marker == SCM_MIR_MARKER_2 ||
            marker == SCM_MIR_MARKER_3 || pReader->opcodeWord != EU_AND || pReader->repeatNo != 0 ||
            usage.useSrcIndex > 1 || !sameValueAt(pCopy, pReader, source)) {
            return false;
        }
        scmWebsOutdated(pInfo);
        pReader->src[usage.useSrcIndex].regNo = source;
    }
    return true;
}

}  // namespace

int scmIfSimplificationOpt_exc(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        const int status = simplifyRoutine(pInfo, r);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return SCM_STATUS_SUCCESS;
}

int scmInsertIFALLForEarlyExit_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, const uint64_t* pWritten,
                                   IF_CONV_EXC* pIfConv, const uint32_t* pStartFlags) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    const uint32_t count = pRoutine != nullptr ? pRoutine->predicateCount : 0;
    if (count == 0 || count > SCM_EARLY_EXIT_MAX_PREDICATES || pWritten == nullptr || pStartFlags == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    Scratch records(pInfo, count * static_cast<uint32_t>(sizeof(EARLY_EXIT_EXC)));
    if (records.as<EARLY_EXIT_EXC>() == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    EarlyExitInsertion insertion(pInfo, routine, pWritten, pIfConv, pStartFlags, records.as<EARLY_EXIT_EXC>(), count);
    const int status = insertion.insert();
    insertion.prune();
    return status;
}

int scmInsertIFALLForReturn_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block,
                                const MIR_SRC_REG* pPredicate) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, block);
    // After the routine's last instruction there is nothing to jump over.
    if (pBlock == nullptr || !pBlock->earlyExitIsReturn || !(pRoutine->flags & SCM_ROUTINE_SELF_CALL) ||
        pBlock->lastMir == nullptr || pBlock->lastMir == pRoutine->lastMir) {
        return SCM_STATUS_SUCCESS;
    }
    MIR_INST_EXC* pIfall = newIfall(pInfo, pPredicate->regNo, pPredicate->modifier ^ kNegate, pRoutine->lastMir);
    if (pIfall == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    MIR_INST_EXC* pPosition = pBlock->lastMir;
    return scmInsertMirInstAutoUpdate_exc(&pPosition, pInfo, pIfall, 0);
}

int scmMinimizeCheckDependencies_exc(SCM_SHADER_INFO_EXC* pInfo) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, 0);
    if (pInfo->routineCount != 1 || pRoutine == nullptr || pRoutine->blockCount != 1) {
        return SCM_STATUS_SUCCESS;
    }
    const uint32_t previous = pInfo->programInfo->activeClass;
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_GENERAL);
    const uint32_t words = pInfo->programInfo->activeDefs->count / 64 + 1;
    Scratch visited(pInfo, words * static_cast<uint32_t>(sizeof(uint64_t)));
    if (visited.as<uint64_t>() != nullptr) {
        thinCheckMarks(pInfo, pRoutine, visited.as<uint64_t>());
    }
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, previous);
    return visited.as<uint64_t>() != nullptr ? SCM_STATUS_SUCCESS : SCM_STATUS_OUT_OF_MEMORY;
}

namespace {

// Whether a routine holds a predicate copy, the only instruction the simplification edits;
// told from the instructions alone.
bool anyPredicateCopy(SCM_SHADER_INFO_EXC* pInfo) {
    bool found = false;
    for (uint32_t r = 0; !found && r < pInfo->routineCount; ++r) {
        scmForEachMirOfRoutine(scmRoutineAt(pInfo, r), [&](MIR_INST_EXC* p) { found = found || isPredicateCopy(p); });
    }
    return found;
}

// The predicate class's webs built (the class selected), then each forwarded copy deleted.
int forwardPredicateCopies(SCM_SHADER_INFO_EXC* pInfo) {
    int status = scmAllocateWebsSpace_exc(pInfo);
    if (status == SCM_STATUS_SUCCESS) {
        status = scmMakeWebs_exc(pInfo);
    }
    for (uint32_t r = 0; status == SCM_STATUS_SUCCESS && r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        scmForEachMirOfRoutine(pRoutine, [&](MIR_INST_EXC* p) {
            if (isPredicateCopy(p) && forwardCopy(pInfo, p)) {
                scmDeleteMirInst_exc(pInfo, r, scmBlockAt(pRoutine, p->blockNo), p);
            }
        });
    }
    return status;
}

}  // namespace

int scmCalculationSimplify_exc(SCM_SHADER_INFO_EXC* pInfo) {
    const uint32_t previous = pInfo->programInfo->activeClass;
    scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_PREDICATE);
    // Without a predicate copy nothing is edited, and the predicate tables are not built.
    const int status = anyPredicateCopy(pInfo) ? forwardPredicateCopies(pInfo) : SCM_STATUS_SUCCESS;
    scmFreeWebsDefsUsesSpace(pInfo);
    scmSetRegisterAllocType_exc(pInfo, previous);
    return status;
}

int scmShaderPatchForAlphaTest_exc(SCM_SHADER_INFO_EXC*) { return SCM_STATUS_SUCCESS; }
