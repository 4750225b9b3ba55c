#include "compiler/ir/control_flow_predication.h"

#include <algorithm>
#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/if_conversion.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/predicate_merging.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/optimize/if_simplification.h"

namespace {

constexpr int kBefore = 1;
constexpr int kAfter = 0;
constexpr uint32_t kAllLanes = 0xFFFFFFFFu;

// Initial values of the predicates a loop scope reads before defining them.
enum InitialValue : uint32_t { kInitNone = 0, kInitClear = 1, kInitLive = 2 };

struct ScopePredicate {
    uint32_t number;
    uint32_t initial;
};

struct PredicateOperand {
    uint32_t reg;
    uint32_t negate;
};

uint32_t slotsInUse(const ROUTINE_EXC* pRoutine) {
    uint32_t n = 0;
    while (scmIsBlock(pRoutine, n)) {
        ++n;
    }
    return n;
}

void markInserted(MIR_INST_EXC* pInst) { scmSetMirFlag(pInst, SCM_MIRF_NO_BLOCK_PRED, true); }

void setPredicateSource(MIR_SRC_REG& src, uint32_t reg) {
    src.regKind = SCM_KIND_PREDICATE;
    src.regNo = reg;
}

void setImmediateSource(MIR_SRC_REG& src, uint32_t bits) {
    src.regKind = SCM_KIND_IMMEDIATE;
    src.regNo = bits;
}

// The instruction no longer branches. A D3D10 loop head that becomes the write of its
// body's predicate loses its removable mark too: the loop-branch removal late in the
// pipeline would otherwise delete that write, and the predicate would no longer be
// renewed when the back branch returns to the head.
void clearBranch(MIR_INST_EXC* pInst) {
    pInst->branchTarget = nullptr;
    pInst->targetBlock = SCM_NONE;
    pInst->flowKind = SCM_FLOW_NONE;
    scmSetMirFlag(pInst, SCM_MIRF_REMOVABLE_LOOP_BRANCH, false);
}

// The compare that stands for a branch: FCMP for a float branch, else ICMPI against an
// immediate or ICMP; other loop branches keep their opcode.
uint32_t compareFor(const MIR_INST_EXC& branch, bool loopHead) {
    if (branch.opcodeWord == EU_B_REG) {
        return EU_FCMP;
    }
    if (loopHead && branch.opcodeWord != EU_IB) {
        return branch.opcodeWord;
    }
    return branch.src[1].regKind == SCM_KIND_IMMEDIATE ? EU_ICMPI : EU_ICMP;
}

// One routine's conversion and its working tables.
class Predication {
public:
    Predication(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, IF_CONV_EXC* pPool)
        : info_(pInfo), routineIndex_(routine), routine_(scmRoutineAt(pInfo, routine)), pool_(pPool),
          slots_(slotsInUse(routine_)), pixel_(scmShaderType(pInfo->shaderVersion) == SCM_SHADER_PIXEL) {}
    ~Predication() {
        SCM_COMPILERINFO_EXC* pContext = info_->compilerInfo;
        scmFreeCompilerMemory_exc(pContext, written_);
        scmFreeCompilerMemory_exc(pContext, scope_);
        scmFreeCompilerMemory_exc(pContext, invert_);
        scmFreeCompilerMemory_exc(pContext, writer_);
    }

    int run() {
        if (!scmIsBlock(routine_, SCM_BLOCK_FIRST_REAL)) {
            return SCM_STATUS_SUCCESS;
        }
        refreshBranchTargets();
        int status = allocateTables();
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; status == SCM_STATUS_SUCCESS && b < slots_; ++b) {
            if (routine_->blocks[b].removed == 0) {
                status = convertBlock(b);
            }
        }
        if (status == SCM_STATUS_SUCCESS && ((info_->passMask >> 42) & 1) != 0) {
            status = scmInsertIFALLForEarlyExit_exc(info_, routineIndex_, written_, pool_, invert_);
        }
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        merge();
        status = initialiseScopePredicates();
        return status == SCM_STATUS_SUCCESS ? enterRoutinePredicate() : status;
    }

private:
    BASIC_BLOCK& block(uint32_t b) { return routine_->blocks[b]; }

    bool written(uint32_t n) const { return n < setBits_ && ((written_[n / 64] >> (n % 64)) & 1); }
    void markWritten(uint32_t n) {
        if (n < setBits_) {
            written_[n / 64] |= uint64_t{1} << (n % 64);
        }
    }

    // Step 1: branches name the first instruction of their target blocks.
    void refreshBranchTargets() {
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; b < slots_; ++b) {
            BASIC_BLOCK& blk = block(b);
            if (blk.removed != 0 || blk.keepBranch != 0 || scmIsCallOrReturnFlow(blk.flowType)) {
                continue;
            }
            scmForEachInRange(blk.firstMir, blk.lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
                if (pInst->branchTarget != nullptr && scmIsBlock(routine_, pInst->targetBlock) &&
                    block(pInst->targetBlock).firstMir != nullptr) {
                    pInst->branchTarget = block(pInst->targetBlock).firstMir;
                }
            });
        }
    }

    // Step 2: the written-predicate set covers every predicate number and routine register
    // the counter has handed out.
    int allocateTables() {
        setBits_ = SCM_PRED_ROUTINE_FIRST + info_->programInfo->nextPredicate + 2;
        const uint32_t words64 = (setBits_ + 63) / 64;
        written_ = reinterpret_cast<uint64_t*>(scmAllocateZeroedWords(info_->compilerInfo, 2 * words64));
        invert_ = scmAllocateZeroedWords(info_->compilerInfo, slots_ + 1);
        writer_ = scmAllocateZeroedWords(info_->compilerInfo, setBits_ + 1);
        const uint32_t room = routine_->predicateCount != 0 ? routine_->predicateCount : 1;
        scope_ = reinterpret_cast<ScopePredicate*>(scmAllocateZeroedWords(info_->compilerInfo, 2 * (room + slots_)));
        if (written_ == nullptr || invert_ == nullptr || writer_ == nullptr || scope_ == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        std::fill(writer_, writer_ + setBits_ + 1, SCM_NONE);
        collectScopePredicates();
        return SCM_STATUS_SUCCESS;
    }

    void collectScopePredicates() {
        for (uint32_t b = 0; b < slots_; ++b) {
            const BASIC_BLOCK& blk = block(b);
            if (blk.removed != 0 || !blk.hasPredicate || !scmIsBlockHasRestFunction_exc(pool_, &blk.kSet, 0)) {
                continue;
            }
            bool known = false;
            for (uint32_t i = 0; i < scopeCount_; ++i) {
                known = known || scope_[i].number == blk.predicateNumber;
            }
            if (!known) {
                const uint32_t initial = blk.firstNested == SCM_NONE ? kInitNone
                                         : blk.kSet.count < 3       ? kInitLive
                                                                    : kInitClear;
                scope_[scopeCount_++] = {blk.predicateNumber, initial};
            }
        }
    }

    // The register a block's predicate is read from: its own, or the negated complement
    // when only that has been written.
    PredicateOperand operandOf(uint32_t p) const {
        if (!written(p) && written(p ^ 1)) {
            return {SCM_PRED_IFCONV_BASE + (p ^ 1), 1};
        }
        return {SCM_PRED_IFCONV_BASE + p, 0};
    }

    // A loop's register: the header's own, else its predicate number's.
    uint32_t loopRegister(uint32_t header) {
        const BASIC_BLOCK& h = block(header);
        return SCM_PRED_IFCONV_BASE + (h.ownPredFlag ? h.ownPredReg : h.predicateNumber);
    }

    // The header's predicate is the loop's own when a branch defines it; one handed down
    // from the enclosing scope belongs to that scope, and a loop whose head depends on no
    // branch never runs its body twice, so nothing of it needs clearing.
    bool hasLoopRegister(uint32_t header) {
        const BASIC_BLOCK& h = block(header);
        return h.ownPredFlag != 0 || (h.hasPredicate && h.kSet.count > 0);
    }

    // The innermost loop around the block, SCM_NONE at the outermost level.
    uint32_t enclosingLoop(uint32_t b) {
        const uint32_t h = block(b).loopHeader;
        return h != SCM_BLOCK_ENTRY && h < slots_ ? h : SCM_NONE;
    }

    MIR_INST_EXC* insert(MIR_INST_EXC* pAt, int mode, uint32_t opcode, uint32_t dstReg) {
        MIR_INST_EXC* pNew = pAt;
        if (scmInsertMirInstAutoUpdate_exc(&pNew, info_, nullptr, mode) != SCM_STATUS_SUCCESS) {
            return nullptr;
        }
        pNew->opcodeWord = opcode;
        pNew->dst.regKind = SCM_KIND_PREDICATE;
        pNew->dst.regNo = dstReg;
        pNew->dst.writeMask = 0;
        markInserted(pNew);
        return pNew;
    }

    // A new instruction before the position (before its whole bundle) that branches to the
    // position do not follow: a loop's back branch keeps naming its head.
    MIR_INST_EXC* insertAhead(MIR_INST_EXC* pAt, uint32_t opcode, uint32_t dstReg) {
        while (scmMirContinuesBundle(pAt)) {
            pAt = pAt->prevInst;
        }
        MIR_INST_EXC* pNew = pAt;
        if (scmInsertMirInst_exc(&pNew, info_, nullptr, kBefore) != SCM_STATUS_SUCCESS) {
            return nullptr;
        }
        BASIC_BLOCK& first = block(SCM_BLOCK_FIRST_REAL);
        if (first.firstMir == pAt) {
            first.firstMir = pNew;
        }
        if (routine_->firstMir == pAt) {
            routine_->firstMir = pNew;
        }
        pNew->opcodeWord = opcode;
        pNew->dst.regKind = SCM_KIND_PREDICATE;
        pNew->dst.regNo = dstReg;
        markInserted(pNew);
        return pNew;
    }

    // At the outermost level the complement of a predicate this branch wrote serves as it
    // stands when both are set by this branch alone; under a predicate of its own the
    // complement would also hold where the branch block did not run.
    bool complementServes(const BASIC_BLOCK& branchBlock, uint32_t x, const BASIC_BLOCK& dependent) const {
        int edges = 0;
        scmForEachBlockSetItem(pool_, &dependent.kSet, [&](const BLOCK_SET_ITEM_EXC& item) { edges += item.rest == 0; });
        return !branchBlock.hasPredicate && edges == 1 && writer_[dependent.predicateNumber ^ 1] == x &&
               !written(dependent.predicateNumber);
    }

    // dst = a op b, unpredicated, after the position.
    MIR_INST_EXC* combine(MIR_INST_EXC* pAt, uint32_t opcode, uint32_t dstReg, uint32_t a, uint32_t b) {
        MIR_INST_EXC* pNew = insert(pAt, kAfter, opcode, dstReg);
        if (pNew != nullptr) {
            setPredicateSource(pNew->src[0], a);
            setPredicateSource(pNew->src[1], b);
        }
        return pNew;
    }

    // dst |= the scratch predicate, unpredicated, after the position.
    MIR_INST_EXC* orInto(MIR_INST_EXC* pAt, uint32_t dstReg, uint32_t scratch) {
        return combine(pAt, EU_OR, dstReg, dstReg, scratch);
    }

    // dst &= the operand, unpredicated, after the position. AND's word has no room for a
    // source-1 modifier (those bits hold its source-0 shift), so a negated operand is
    // taken as dst = NOR(NOT dst, operand), the NOT being a NOR of dst with itself.
    MIR_INST_EXC* andWith(MIR_INST_EXC* pAt, uint32_t dstReg, PredicateOperand operand) {
        if (operand.negate == 0) {
            return combine(pAt, EU_AND, dstReg, dstReg, operand.reg);
        }
        MIR_INST_EXC* pNot = combine(pAt, EU_NOR, dstReg, dstReg, dstReg);
        return pNot == nullptr ? nullptr : combine(pNot, EU_NOR, dstReg, dstReg, operand.reg);
    }

    // All live lanes into the register before the position: MOVIMM -1 in a pixel shader,
    // else a copy of 6144. `ahead` of the position at the routine's level (insertAhead),
    // else in the position's block.
    MIR_INST_EXC* setLiveLanes(MIR_INST_EXC* pAt, bool ahead, uint32_t dstReg) {
        const uint32_t opcode = pixel_ ? EU_MOVIMM : EU_MOV;
        MIR_INST_EXC* pSet = ahead ? insertAhead(pAt, opcode, dstReg) : insert(pAt, kBefore, opcode, dstReg);
        if (pSet != nullptr) {
            if (pixel_) {
                setImmediateSource(pSet->src[0], kAllLanes);
            } else {
                setPredicateSource(pSet->src[0], SCM_PRED_LIVE_LANES);
            }
        }
        return pSet;
    }

    int convertBlock(uint32_t b) {
        BASIC_BLOCK& blk = block(b);
        const bool kept = blk.keepBranch != 0;
        switch (blk.flowType) {
        case SCM_FLOW_IF_BOOL:
        case SCM_FLOW_IF_COMPARE:
        case SCM_FLOW_SWITCH:
            return blk.flowType == SCM_FLOW_IF_BOOL && kept ? SCM_STATUS_SUCCESS : convertIf(b, false);
        case SCM_FLOW_IF_PREDICATE:
            return convertPredicateIf(b);
        case SCM_FLOW_ELSE:
            if (!kept) {
                markElseCandidates(b);
            }
            return SCM_STATUS_SUCCESS;
        case SCM_FLOW_BREAK:
            return kept ? SCM_STATUS_SUCCESS : convertBreak(b);
        case SCM_FLOW_LOOP:
        case SCM_FLOW_REP:
            return kept ? SCM_STATUS_SUCCESS : convertIf(b, true);
        case SCM_FLOW_LOOP_END:
        case SCM_FLOW_REP_END: {
            const uint32_t header = enclosingLoop(b);
            return header != SCM_NONE && block(header).keepBranch == 0 ? convertLoopEnd(b, header)
                                                                        : SCM_STATUS_SUCCESS;
        }
        case SCM_FLOW_CALL:
            return convertCall(b);
        case SCM_FLOW_COND_CALL:
            return convertConditionalCall(b);
        case SCM_FLOW_RETURN:
            return convertReturn(b);
        default:
            return SCM_STATUS_SUCCESS;
        }
    }

    // Blocks after x whose K set names x's edges, in block order, with the lookup's result
    // (1 slot 0, 2 slot 1, 4 slot 0 with the rest flag).
    template <typename F>
    int forEachDependent(uint32_t x, F visit) {
        if (x >= slots_) {
            return SCM_STATUS_SUCCESS;
        }
        if (dependentStart_.empty()) {
            indexDependents();
        }
        for (uint32_t i = dependentStart_[x]; i < dependentStart_[x + 1]; ++i) {
            const int status = visit(dependents_[i].block, dependents_[i].result);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
        return SCM_STATUS_SUCCESS;
    }

    // Calls visit(x, result) for every block x before b that the K set of the predicated
    // block b names, with what scmIsBlockInKFunction_exc answers for x: its first item whose
    // value is x or -x decides.
    template <typename F>
    void forEachNamedBlock(uint32_t b, std::vector<uint32_t>& lastNamer, F visit) {
        const BASIC_BLOCK& blk = block(b);
        if (blk.removed != 0 || !blk.hasPredicate) {
            return;
        }
        for (uint32_t h = blk.kSet.first; h != SCM_NONE; h = pool_->items[h].next) {
            const BLOCK_SET_ITEM_EXC& item = pool_->items[h];
            const uint32_t x = item.value < 0 ? 0u - static_cast<uint32_t>(item.value) : static_cast<uint32_t>(item.value);
            if (x < b && lastNamer[x] != b) {
                lastNamer[x] = b;
                visit(x, item.value >= 0 ? (item.rest != 0 ? 4 : 1) : 2);
            }
        }
    }

    // Every block's dependents, gathered once: the conversion changes no K set and removes
    // or predicates no block.
    void indexDependents() {
        dependentStart_.assign(slots_ + 1, 0);
        std::vector<uint32_t> lastNamer(slots_, SCM_NONE);
        for (uint32_t b = 0; b < slots_; ++b) {
            forEachNamedBlock(b, lastNamer, [&](uint32_t x, int) { ++dependentStart_[x + 1]; });
        }
        for (uint32_t x = 0; x < slots_; ++x) {
            dependentStart_[x + 1] += dependentStart_[x];
        }
        dependents_.resize(dependentStart_[slots_]);
        std::vector<uint32_t> filled(dependentStart_.begin(), dependentStart_.end() - 1);
        lastNamer.assign(slots_, SCM_NONE);
        for (uint32_t b = 0; b < slots_; ++b) {
            forEachNamedBlock(b, lastNamer, [&](uint32_t x, int result) { dependents_[filled[x]++] = {b, result}; });
        }
    }

    // Branches (compare-if, switch, boolean if, loop heads) become compares into the
    // predicates of the blocks that depend on them. The predicate is also ANDed with the
    // branch block's own, so that a lane that did not reach the branch cannot keep a value
    // from an earlier pass through it.
    int convertIf(uint32_t x, bool loopHead) {
        BASIC_BLOCK& blk = block(x);
        MIR_INST_EXC* pBranch = blk.lastMir;
        if (pBranch == nullptr || pBranch->flowKind == SCM_FLOW_NONE) {
            return SCM_STATUS_SUCCESS;
        }
        if (loopHead && blk.ownPredFlag && enterLoop(x) == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        const MIR_INST_EXC templ = *pBranch;
        const MIR_INST_EXC* pFeeder = readsForwarded(templ) ? pBranch->prevInst : nullptr;
        MIR_INST_EXC* pLast = nullptr;
        bool firstAnded = false;
        int status = forEachDependent(x, [&](uint32_t b, int result) {
            const BASIC_BLOCK& dependent = block(b);
            const uint32_t p = dependent.predicateNumber;
            if (writer_[p] == x || (result != 1 && result != 2) ||
                (dependent.flowType == SCM_FLOW_CONTINUE && dependent.firstMir == dependent.lastMir) ||
                complementServes(blk, x, dependent)) {
                return SCM_STATUS_SUCCESS;
            }
            // A predicate whose K set holds edges of several branches is set by the first
            // of them and gains the lanes of each later edge. A loop head that tests its
            // exit itself is the exception for its own register: the edges into the loop
            // set it, and each pass through the head narrows it to the lanes its test keeps
            // (the compare runs under that register), or no lane would ever leave.
            const bool accumulate = written(p) && !(loopHead && SCM_PRED_IFCONV_BASE + p == loopRegister(x));
            const uint32_t reg = SCM_PRED_IFCONV_BASE + p;
            const uint32_t target = accumulate ? SCM_PRED_IFCONV_SCRATCH : reg;
            MIR_INST_EXC* pCompare = pLast == nullptr ? pBranch : insert(pLast, kAfter, 0, target);
            if (pCompare == nullptr) {
                return SCM_STATUS_OUT_OF_MEMORY;
            }
            if (loopHead && templ.condCode == 0) {
                pLast = fillNeverExit(pCompare, target, result == 1, x);
            } else {
                fillCompare(pCompare, templ, target, result == 1 ? 7 - templ.condCode : templ.condCode, loopHead);
                if (pCompare != pBranch && pFeeder != nullptr && copyFeeder(*pFeeder, pCompare) == nullptr) {
                    return SCM_STATUS_OUT_OF_MEMORY;
                }
                pLast = pCompare;
                if (blk.hasPredicate && target != loopRegister(x)) {
                    // Computed on every lane and masked: a lane that does not run the
                    // branch block must not keep an earlier value.
                    markInserted(pCompare);
                    pLast = andWith(pLast, target, lanesOf(x, loopHead));
                } else if (!blk.hasPredicate && !pixel_ && !(loopHead && firstAnded)) {
                    pLast = andWith(pLast, target, {SCM_PRED_LIVE_LANES, 0});
                    firstAnded = true;
                } else if (accumulate) {
                    markInserted(pCompare);
                }
            }
            if (pLast != nullptr && accumulate) {
                pLast = orInto(pLast, reg, SCM_PRED_IFCONV_SCRATCH);
            }
            writer_[p] = x;
            markWritten(p);
            return pLast == nullptr ? SCM_STATUS_OUT_OF_MEMORY : SCM_STATUS_SUCCESS;
        });
        if (status == SCM_STATUS_SUCCESS && pLast == nullptr) {
            // Every dependent predicate was written already: the branch decides nothing.
            scmDeleteMirInst_exc(info_, routineIndex_, &blk, pBranch);
        }
        if (status == SCM_STATUS_SUCCESS && blk.flowType != SCM_FLOW_SWITCH) {
            markCandidates(x, 1, templ);
        }
        return status;
    }

    // The lanes that run block x: its predicate's register; a loop head's own register,
    // which breaks clear, for what depends on the head.
    PredicateOperand lanesOf(uint32_t x, bool loopHead) {
        const BASIC_BLOCK& blk = block(x);
        return loopHead && blk.ownPredFlag ? PredicateOperand{loopRegister(x), 0} : operandOf(blk.predicateNumber);
    }

    // The loop's own register takes the lanes that enter the loop, once: before the head,
    // which the back branch names, inside the head's block.
    MIR_INST_EXC* enterLoop(uint32_t x) {
        BASIC_BLOCK& head = block(x);
        MIR_INST_EXC* pFirst = head.firstMir;
        const uint32_t reg = loopRegister(x);
        MIR_INST_EXC* pSet = nullptr;
        if (head.hasPredicate) {
            const PredicateOperand from = operandOf(head.predicateNumber);
            pSet = insertAhead(pFirst, EU_MOV, reg);
            if (pSet != nullptr) {
                setPredicateSource(pSet->src[0], from.reg);
                pSet->src[0].modifier = from.negate;
            }
        } else {
            pSet = setLiveLanes(pFirst, true, reg);
        }
        if (pSet != nullptr) {
            head.firstMir = pSet;
            pSet->blockNo = x;
        }
        return pSet;
    }

    static bool readsForwarded(const MIR_INST_EXC& branch) {
        return branch.src[0].regKind == SCM_KIND_BYPASS || branch.src[1].regKind == SCM_KIND_BYPASS;
    }

    // A value forwarded inside a bundle (kind 11) reaches only the bundle's own member: each
    // compare after the first gets its own copy of the instruction that fed the branch.
    MIR_INST_EXC* copyFeeder(const MIR_INST_EXC& feeder, MIR_INST_EXC* pCompare) {
        MIR_INST_EXC* pCopy = pCompare;
        if (scmInsertMirInstAutoUpdate_exc(&pCopy, info_, nullptr, kBefore) != SCM_STATUS_SUCCESS) {
            return nullptr;
        }
        pCopy->opcodeWord = feeder.opcodeWord;
        pCopy->dst = feeder.dst;
        pCopy->src[0] = feeder.src[0];
        pCopy->src[1] = feeder.src[1];
        pCopy->repeatNo = feeder.repeatNo;
        std::copy(feeder.pred, feeder.pred + 3, pCopy->pred);
        for (const uint32_t bit : {SCM_MIRF_BUNDLE, SCM_MIRF_PAIR, SCM_MIRF_PAIR_CANDIDATE}) {
            scmSetMirFlag(pCopy, bit, scmMirFlag(&feeder, bit));
        }
        pCopy->partner = pCompare;
        return pCopy;
    }

    // A loop head that never exits: the blocks on its staying side run on the lanes that
    // run the head, those on its leaving side on none.
    MIR_INST_EXC* fillNeverExit(MIR_INST_EXC* pSet, uint32_t reg, bool staying, uint32_t x) {
        const BASIC_BLOCK& head = block(x);
        clearBranch(pSet);
        markInserted(pSet);  // the value holds on every lane
        pSet->dst.regKind = SCM_KIND_PREDICATE;
        pSet->dst.regNo = reg;
        pSet->dst.writeMask = 0;
        pSet->src[1] = MIR_SRC_REG{};
        if (staying && (head.hasPredicate || head.ownPredFlag)) {
            const PredicateOperand from = lanesOf(x, true);
            pSet->opcodeWord = EU_MOV;
            setPredicateSource(pSet->src[0], from.reg);
            pSet->src[0].modifier = from.negate;
        } else if (staying && !pixel_) {
            pSet->opcodeWord = EU_MOV;
            setPredicateSource(pSet->src[0], SCM_PRED_LIVE_LANES);
        } else {
            pSet->opcodeWord = EU_MOVIMM;
            setImmediateSource(pSet->src[0], staying ? kAllLanes : 0);
        }
        return pSet;
    }

    void fillCompare(MIR_INST_EXC* pCompare, const MIR_INST_EXC& templ, uint32_t reg, uint32_t condCode,
                     bool loopHead) {
        pCompare->opcodeWord = compareFor(templ, loopHead);
        pCompare->src[0] = templ.src[0];
        pCompare->src[1] = templ.src[1];
        pCompare->condCode = condCode;
        scmSetMirFlag(pCompare, SCM_MIRF_SIGNED, scmMirFlag(&templ, SCM_MIRF_SIGNED));
        pCompare->dst.regKind = SCM_KIND_PREDICATE;
        pCompare->dst.regNo = reg;
        pCompare->dst.writeMask = 0;
        clearBranch(pCompare);
    }

    // Blocks on the fall-through side before the branch's target may be jumped over when
    // no lane runs them: the early-exit insertion reads these marks.
    void markCandidates(uint32_t x, int side, const MIR_INST_EXC& branch) {
        forEachDependent(x, [&](uint32_t b, int result) {
            BASIC_BLOCK& dependent = block(b);
            if (result == side && b < branch.targetBlock) {
                dependent.earlyExitCandidate = 1;
                dependent.earlyExitTarget = branch.branchTarget;
                dependent.earlyExitIsReturn = dependent.flowType == SCM_FLOW_RETURN;
            }
            return SCM_STATUS_SUCCESS;
        });
    }

    void markElseCandidates(uint32_t e) {
        const BASIC_BLOCK& blk = block(e);
        if (blk.lastMir == nullptr) {
            return;
        }
        scmForEachBlockSetItem(pool_, &blk.kSet, [&](const BLOCK_SET_ITEM_EXC& item) {
            for (uint32_t b = e + 1; b < slots_ && b < blk.lastMir->targetBlock; ++b) {
                BASIC_BLOCK& dependent = block(b);
                if (dependent.removed == 0 && dependent.hasPredicate &&
                    scmIsBlockInKFunction_exc(pool_, &dependent.kSet, -item.value) == 1) {
                    dependent.earlyExitCandidate = 1;
                    dependent.earlyExitTarget = blk.lastMir->branchTarget;
                    dependent.earlyExitIsReturn = dependent.flowType == SCM_FLOW_RETURN;
                }
            }
        });
    }

    // A predicate operand becomes a MOV (taken side: the complement, a NOR of it with itself).
    int convertPredicateIf(uint32_t x) {
        BASIC_BLOCK& blk = block(x);
        MIR_INST_EXC* pBranch = blk.lastMir;
        if (pBranch == nullptr) {
            return SCM_STATUS_SUCCESS;
        }
        const MIR_SRC_REG operand = pBranch->src[0];
        MIR_INST_EXC* pLast = nullptr;
        return forEachDependent(x, [&](uint32_t b, int result) {
            const uint32_t p = block(b).predicateNumber;
            if (written(p) || (result != 1 && result != 2)) {
                return SCM_STATUS_SUCCESS;
            }
            const uint32_t reg = SCM_PRED_IFCONV_BASE + p;
            MIR_INST_EXC* pSet = pLast == nullptr ? pBranch : insert(pLast, kAfter, 0, reg);
            if (pSet == nullptr) {
                return SCM_STATUS_OUT_OF_MEMORY;
            }
            pSet->opcodeWord = result == 1 ? EU_MOV : EU_NOR;
            pSet->src[0] = operand;
            pSet->src[1] = operand;
            pSet->dst.regKind = SCM_KIND_PREDICATE;
            pSet->dst.regNo = reg;
            clearBranch(pSet);
            markWritten(p);
            pLast = pSet;
            return SCM_STATUS_SUCCESS;
        });
    }

    void becomeClear(MIR_INST_EXC* pInst, uint32_t reg) {
        pInst->opcodeWord = EU_MOVIMM;
        pInst->dst.regKind = SCM_KIND_PREDICATE;
        pInst->dst.regNo = reg;
        setImmediateSource(pInst->src[0], 0);
        clearBranch(pInst);
    }

    int convertBreak(uint32_t b) {
        MIR_INST_EXC* pBreak = block(b).lastMir;
        const uint32_t header = enclosingLoop(b);
        if (pBreak == nullptr || header == SCM_NONE) {
            return SCM_STATUS_SUCCESS;
        }
        if (hasLoopRegister(header)) {
            becomeClear(pBreak, loopRegister(header));
        } else {
            scmDeleteMirInst_exc(info_, routineIndex_, &block(b), pBreak);
        }
        return SCM_STATUS_SUCCESS;
    }

    int convertLoopEnd(uint32_t b, uint32_t header) {
        MIR_INST_EXC* pEnd = block(b).lastMir;
        if (pEnd == nullptr) {
            return SCM_STATUS_SUCCESS;
        }
        pEnd->opcodeWord = EU_IFANY;
        setPredicateSource(pEnd->src[0], loopRegister(header));
        pEnd->flowKind = SCM_FLOW_BRANCH_B;
        pEnd->condCode = 0;
        pEnd->pred[3] = {SCM_PRED_LIVE_LANES, 1, 0};
        markInserted(pEnd);
        return SCM_STATUS_SUCCESS;
    }

    // Each callee's routine register takes the lanes that make the call.
    int convertCall(uint32_t b) {
        BASIC_BLOCK& blk = block(b);
        MIR_INST_EXC* pCall = blk.lastMir;
        if (pCall == nullptr) {
            return SCM_STATUS_SUCCESS;
        }
        const MIR_PREDICATE callPredicate = pCall->pred[2].present ? pCall->pred[2] : pCall->pred[1];
        const int status = scmForEachCalleeOfCall(info_, pCall, [&](uint32_t callee) {
            const BASIC_BLOCK& entry = scmRoutineAt(info_, callee)->blocks[SCM_BLOCK_ENTRY];
            if (!entry.ownPredFlag) {
                return SCM_STATUS_SUCCESS;
            }
            const uint32_t reg = SCM_PRED_IFCONV_BASE + entry.ownPredReg;
            MIR_INST_EXC* pSet = nullptr;
            if (blk.hasPredicate || callPredicate.present) {
                const PredicateOperand from = blk.hasPredicate ? operandOf(blk.predicateNumber)
                                                               : PredicateOperand{callPredicate.regNo, callPredicate.negate};
                pSet = insert(pCall, kBefore, EU_MOV, reg);
                if (pSet != nullptr) {
                    setPredicateSource(pSet->src[0], from.reg);
                    pSet->src[0].modifier = from.negate;
                }
                if (pSet != nullptr && blk.hasPredicate && callPredicate.present) {
                    pSet = andWith(pSet, reg, {callPredicate.regNo, callPredicate.negate});
                }
            } else {
                pSet = setLiveLanes(pCall, false, reg);
            }
            return pSet == nullptr ? SCM_STATUS_OUT_OF_MEMORY : SCM_STATUS_SUCCESS;
        });
        return status == SCM_STATUS_SUCCESS ? keepRoutinePredicateAcross(pCall) : status;
    }

    // The spill instruction nearest to the call within the routine, walking `step`.
    MIR_INST_EXC* nearestSpill(MIR_INST_EXC* pCall, MIR_INST_EXC* MIR_INST_EXC::*step, uint32_t opcodeWord) {
        const MIR_INST_EXC* pStop = step == &MIR_INST_EXC::prevInst ? routine_->firstMir : routine_->lastMir;
        for (MIR_INST_EXC* p = pCall; p != pStop && p != nullptr;) {
            p = p->*step;
            if (p != nullptr && p->opcodeWord == opcodeWord) {
                return p;
            }
        }
        return nullptr;
    }

    // A call of a recursive routine may come back into it and clear its routine register
    // on the way out: the register travels across the call in an extra channel of the
    // call's return-address spill. Saved and restored on every lane.
    int keepRoutinePredicateAcross(MIR_INST_EXC* pCall) {
        const BASIC_BLOCK& entry = block(SCM_BLOCK_ENTRY);
        if (!(routine_->flags & SCM_ROUTINE_SELF_CALL) || !entry.ownPredFlag) {
            return SCM_STATUS_SUCCESS;
        }
        MIR_INST_EXC* pStore = nearestSpill(pCall, &MIR_INST_EXC::prevInst, EU_ITMS);
        MIR_INST_EXC* pLoad = nearestSpill(pCall, &MIR_INST_EXC::nextInst, EU_ITML);
        if (pStore == nullptr || pLoad == nullptr) {
            return SCM_STATUS_SUCCESS;
        }
        const int status =
            scmSaveRestoreAroundCall(info_, routineIndex_, pCall, SCM_PRED_IFCONV_BASE + entry.ownPredReg, 0);
        if (status == SCM_STATUS_SUCCESS) {
            markInserted(pStore->prevInst);
            markInserted(pLoad->nextInst);
        }
        return status;
    }

    int convertConditionalCall(uint32_t b) {
        BASIC_BLOCK& blk = block(b);
        MIR_INST_EXC* pCall = blk.lastMir;
        if (pCall == nullptr) {
            return SCM_STATUS_SUCCESS;
        }
        const int status = scmForEachCalleeOfCall(info_, pCall, [&](uint32_t callee) {
            const BASIC_BLOCK& entry = scmRoutineAt(info_, callee)->blocks[SCM_BLOCK_ENTRY];
            if (!entry.ownPredFlag) {
                return SCM_STATUS_SUCCESS;
            }
            // Under a block predicate the condition goes through the scratch register: the
            // block's predicate may be the callee's register itself (a routine calling
            // itself), which the compare must not overwrite before the AND reads it.
            const uint32_t reg = SCM_PRED_IFCONV_BASE + entry.ownPredReg;
            const uint32_t condition = blk.hasPredicate ? SCM_PRED_IFCONV_SCRATCH : reg;
            MIR_INST_EXC* pCompare =
                insert(pCall, kBefore, pCall->opcodeWord == EU_IBL ? EU_ICMP : EU_FCMP, condition);
            if (pCompare == nullptr) {
                return SCM_STATUS_OUT_OF_MEMORY;
            }
            pCompare->src[0] = pCall->src[0];
            pCompare->src[1] = pCall->src[1];
            pCompare->condCode = pCall->condCode;
            if (!blk.hasPredicate) {
                return SCM_STATUS_SUCCESS;
            }
            MIR_INST_EXC* pAnd = andWith(pCompare, reg, operandOf(blk.predicateNumber));
            if (pAnd == nullptr) {
                return SCM_STATUS_OUT_OF_MEMORY;
            }
            setPredicateSource(pAnd->src[0], condition);
            return SCM_STATUS_SUCCESS;
        });
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        pCall->condCode = 7;
        setPredicateSource(pCall->src[0], SCM_PRED_CALL_ALWAYS);
        return keepRoutinePredicateAcross(pCall);
    }

    // A predicated return clears the routine register and every enclosing loop's register;
    // an unconditional one ends routine 0's program and stays in the others. The routine's
    // last return runs on every lane: lanes that left earlier are off under its block's
    // predicate, and the routine must still end there.
    int convertReturn(uint32_t b) {
        BASIC_BLOCK& blk = block(b);
        MIR_INST_EXC* pReturn = blk.lastMir;
        if (pReturn == nullptr) {
            return SCM_STATUS_SUCCESS;
        }
        const BASIC_BLOCK& entry = block(SCM_BLOCK_ENTRY);
        if (pReturn == routine_->lastMir) {
            markInserted(pReturn);
        }
        if (pReturn == routine_->lastMir || !blk.hasPredicate || scmMirFlag(pReturn, SCM_MIRF_NO_BLOCK_PRED) ||
            !entry.ownPredFlag) {
            if (routineIndex_ == 0) {
                pReturn->opcodeWord = EU_JUMP;
                pReturn->flowKind = SCM_FLOW_END;
            }
            return SCM_STATUS_SUCCESS;
        }
        becomeClear(pReturn, SCM_PRED_IFCONV_BASE + entry.ownPredReg);
        MIR_INST_EXC* pLast = pReturn;
        for (uint32_t header = enclosingLoop(b); header != SCM_NONE; header = enclosingLoop(header)) {
            if (!hasLoopRegister(header)) {
                continue;
            }
            pLast = insert(pLast, kAfter, EU_MOVIMM, loopRegister(header));
            if (pLast == nullptr) {
                return SCM_STATUS_OUT_OF_MEMORY;
            }
            setImmediateSource(pLast->src[0], 0);
            scmSetMirFlag(pLast, SCM_MIRF_NO_BLOCK_PRED, false);  // under the return's predicate
        }
        if (pixel_ && scmShaderMajor(info_->shaderVersion) >= 4) {
            dropOutputEmits(b, pReturn);
        }
        return SCM_STATUS_SUCCESS;
    }

    // The emits of a pixel shader's outputs before a return that no longer ends the run:
    // the program's end emits them once for every lane. They are the emits of the straight
    // run that leads into the return under its block's predicate.
    void dropOutputEmits(uint32_t b, MIR_INST_EXC* pReturn) {
        const uint32_t p = block(b).predicateNumber;
        for (MIR_INST_EXC* pInst = pReturn->prevInst; pInst != nullptr && pInst->flowKind == SCM_FLOW_NONE;) {
            MIR_INST_EXC* pPrev = pInst->prevInst;
            BASIC_BLOCK* pBlock = scmBlockAt(routine_, pInst->blockNo);
            if (pBlock == nullptr || !pBlock->hasPredicate || pBlock->predicateNumber != p) {
                break;
            }
            const uint32_t op = pInst->opcodeWord;
            if (op == EU_EMITMSK || op == EU_EMITZ || op == EU_EMITALPHA || op == EU_EMITCLR) {
                scmDeleteMirInst_exc(info_, routineIndex_, pBlock, pInst);
            }
            pInst = pPrev;
        }
    }

    // Step 5: every instruction takes its block's predicate, the remaining jumps of else,
    // continue, default and switch break go, and all blocks merge into block 2.
    void merge() {
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; b < slots_; ++b) {
            BASIC_BLOCK& blk = block(b);
            if (blk.removed == 0) {
                predicateBlock(b);
            }
        }
        BASIC_BLOCK& first = block(SCM_BLOCK_FIRST_REAL);
        for (uint32_t b = SCM_BLOCK_FIRST_REAL + 1; b < slots_; ++b) {
            BASIC_BLOCK& blk = block(b);
            if (blk.removed != 0 || blk.firstMir == nullptr) {
                continue;
            }
            const bool dropJumps = blk.keepBranch == 0;
            scmForEachInRange(blk.firstMir, blk.lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
                const uint32_t kind = pInst->flowKind;
                if (dropJumps && (kind == SCM_FLOW_ELSE || kind == SCM_FLOW_CONTINUE || kind == SCM_FLOW_DEFAULT ||
                                  kind == SCM_FLOW_SWITCH_BREAK)) {
                    scmDeleteMirInst_exc(info_, routineIndex_, &blk, pInst);
                } else {
                    scmMoveMirInst_exc(info_, routineIndex_, &blk, pInst, &first, first.lastMir);
                }
            });
        }
        for (uint32_t b = SCM_BLOCK_FIRST_REAL + 1; b < slots_; ++b) {
            block(b).valid = 0;
        }
        // Step 6: block 2 is the routine.
        first.flowType = SCM_FLOW_NONE;
        first.succ[0] = SCM_BLOCK_EXIT;
        first.succ[1] = SCM_NONE;
        for (uint32_t& pred : first.preds) {
            pred = SCM_NONE;
        }
    }

    void predicateBlock(uint32_t b) {
        BASIC_BLOCK& blk = block(b);
        scmForEachInRange(blk.firstMir, blk.lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
            if (scmMirFlag(pInst, SCM_MIRF_NO_BLOCK_PRED)) {
                pInst->pred[1].present = 0;
                pInst->pred[2].present = 0;
                return;
            }
            if (!blk.hasPredicate) {
                return;
            }
            const uint32_t p = blk.predicateNumber;
            if (p < 4097) {
                const PredicateOperand operand = operandOf(p);
                pInst->pred[2] = {operand.reg, 1, operand.negate ^ (invert_[b] != 0 ? 1u : 0u)};
            } else {
                pInst->pred[1] = {p, 1, 0};
            }
        });
    }

    static bool readsPredicate(const MIR_SRC_REG& src, uint32_t reg) {
        return src.regKind == SCM_KIND_PREDICATE && src.regNo == reg;
    }

    // Whether the instruction writes or reads the predicate register (the ANDs and copies
    // this conversion inserts read it as a source).
    static bool touches(const MIR_INST_EXC* pInst, uint32_t reg) {
        const bool writes = pInst->dst.regKind == SCM_KIND_PREDICATE && pInst->dst.regNo == reg &&
                            pInst->opcodeWord != EU_IFANY && pInst->opcodeWord != EU_IFALL;
        return writes || (pInst->pred[2].present && pInst->pred[2].regNo == reg) ||
               readsPredicate(pInst->src[0], reg) || readsPredicate(pInst->src[1], reg);
    }

    // Calls visit(instruction) for the routine's instructions in order until it returns false.
    template <typename F>
    void forEachInstruction(F visit) const {
        for (MIR_INST_EXC* pInst = routine_->firstMir; pInst != nullptr && visit(pInst); pInst = pInst->nextInst) {
            if (pInst == routine_->lastMir) {
                break;
            }
        }
    }

    // The first instruction that touches the predicate register, null when none does.
    MIR_INST_EXC* firstUse(uint32_t reg) const {
        MIR_INST_EXC* pFirst = nullptr;
        forEachInstruction([&](MIR_INST_EXC* pInst) {
            pFirst = touches(pInst, reg) ? pInst : nullptr;
            return pFirst == nullptr;
        });
        return pFirst;
    }

    static uint32_t scopeRegister(const ScopePredicate& scope) { return SCM_PRED_IFCONV_BASE + scope.number; }

    // The first use of every scope's register, by scope, found in one walk of the routine.
    std::vector<MIR_INST_EXC*> firstUses() const {
        std::vector<std::pair<uint32_t, uint32_t>> byRegister;  // (register, scope)
        for (uint32_t i = 0; i < scopeCount_; ++i) {
            byRegister.emplace_back(scopeRegister(scope_[i]), i);
        }
        std::sort(byRegister.begin(), byRegister.end());
        std::vector<MIR_INST_EXC*> uses(scopeCount_, nullptr);
        uint32_t left = scopeCount_;
        const auto note = [&](MIR_INST_EXC* pInst, uint32_t reg) {
            const auto it = std::lower_bound(byRegister.begin(), byRegister.end(), std::make_pair(reg, 0u));
            if (it != byRegister.end() && it->first == reg && uses[it->second] == nullptr && touches(pInst, reg)) {
                uses[it->second] = pInst;
                --left;
            }
        };
        // Only the predicate operands that touches() reads can name a scope's register, so
        // the other operands are not looked up.
        forEachInstruction([&](MIR_INST_EXC* pInst) {
            if (pInst->dst.regKind == SCM_KIND_PREDICATE) {
                note(pInst, pInst->dst.regNo);
            }
            if (pInst->pred[2].present) {
                note(pInst, pInst->pred[2].regNo);
            }
            for (const MIR_SRC_REG* pSrc : {&pInst->src[0], &pInst->src[1]}) {
                if (pSrc->regKind == SCM_KIND_PREDICATE) {
                    note(pInst, pSrc->regNo);
                }
            }
            return left != 0;
        });
        return uses;
    }

    // The start of the scope's register ahead of its first use: cleared, or the live lanes
    // (under the routine's register when it has one). The first instruction inserted; null
    // when one could not be had.
    MIR_INST_EXC* initialise(const ScopePredicate& scope, MIR_INST_EXC* pUse) {
        const BASIC_BLOCK& entry = block(SCM_BLOCK_ENTRY);
        const uint32_t reg = scopeRegister(scope);
        MIR_INST_EXC* pInit = nullptr;
        if (scope.initial != kInitLive) {
            pInit = insertAhead(pUse, EU_MOVIMM, reg);
            if (pInit != nullptr) {
                setImmediateSource(pInit->src[0], 0);
            }
        } else {
            pInit = setLiveLanes(pUse, true, reg);
            if (pInit != nullptr && entry.ownPredFlag) {
                pInit->pred[2] = {SCM_PRED_IFCONV_BASE + entry.ownPredReg, 1, 0};
                MIR_INST_EXC* pClear = insertAhead(pInit, EU_MOVIMM, reg);
                pInit = pClear;
                if (pClear != nullptr) {
                    setImmediateSource(pClear->src[0], 0);
                }
            }
        }
        return pInit;
    }

    // Step 7: predicates a loop scope reads before defining them start cleared, or with
    // the live lanes. The first uses are found in one walk; what is inserted for a scope
    // moves the first use of a later scope only when it touches that scope's register.
    int initialiseScopePredicates() {
        std::vector<MIR_INST_EXC*> uses = firstUses();
        for (uint32_t i = 0; i < scopeCount_; ++i) {
            MIR_INST_EXC* pUse = uses[i];
            if (pUse == nullptr) {
                continue;
            }
            MIR_INST_EXC* pFirst = initialise(scope_[i], pUse);
            if (pFirst == nullptr) {
                return SCM_STATUS_OUT_OF_MEMORY;
            }
            for (const MIR_INST_EXC* p = pFirst; p != pUse; p = p->nextInst) {
                for (uint32_t j = i + 1; j < scopeCount_; ++j) {
                    if (touches(p, scopeRegister(scope_[j]))) {
                        uses[j] = firstUse(scopeRegister(scope_[j]));
                    }
                }
            }
        }
        return SCM_STATUS_SUCCESS;
    }

    // Step 8: the main routine starts with all live lanes in its own register.
    int enterRoutinePredicate() {
        const BASIC_BLOCK& entry = block(SCM_BLOCK_ENTRY);
        if (routineIndex_ != 0 || !entry.ownPredFlag || routine_->firstMir == nullptr) {
            return SCM_STATUS_SUCCESS;
        }
        return setLiveLanes(routine_->firstMir, true, SCM_PRED_IFCONV_BASE + entry.ownPredReg) != nullptr
                   ? SCM_STATUS_SUCCESS
                   : SCM_STATUS_OUT_OF_MEMORY;
    }

    SCM_SHADER_INFO_EXC* info_;
    uint32_t routineIndex_;
    ROUTINE_EXC* routine_;
    IF_CONV_EXC* pool_;
    uint32_t slots_;
    bool pixel_;
    uint64_t* written_ = nullptr;
    uint32_t setBits_ = 0;
    // A block's dependents are dependents_[dependentStart_[x]] up to dependentStart_[x + 1].
    struct Dependent {
        uint32_t block;
        int result;
    };
    std::vector<uint32_t> dependentStart_;
    std::vector<Dependent> dependents_;
    ScopePredicate* scope_ = nullptr;
    uint32_t scopeCount_ = 0;
    uint32_t* invert_ = nullptr;
    uint32_t* writer_ = nullptr;  // by predicate number: the branch block that set it last
};

}  // namespace

int scmConvertControlFlowToPredication_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, IF_CONV_EXC* pPool) {
    Predication predication(pInfo, routine, pPool);
    return predication.run();
}
