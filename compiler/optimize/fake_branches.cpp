#include "compiler/optimize/fake_branches.h"

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"

namespace {

// The instruction of a definition; null for a value from outside (no instruction).
MIR_INST_EXC* defInstruction(const DEFINITION_EXC& def) {
    const auto marker = reinterpret_cast<uintptr_t>(def.defInst);
    return marker == SCM_MIR_MARKER_1 || marker == SCM_MIR_MARKER_2 || marker == SCM_MIR_MARKER_3 ? nullptr
                                                                                                  : def.defInst;
}

// The first definition of source s that reaches the instruction, SCM_NONE when none does.
uint32_t firstReachingDef(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t s) {
    uint32_t def = SCM_NONE;
    uint32_t usage = SCM_NONE;
    return scmFindFirstDefForUsage_exc(pInfo, pInst->src[s].regNo, pInst, &def, &usage) ? def : SCM_NONE;
}

// Calls visit(definition) from the first one of source s that reaches the instruction
// along the web's chain; true unless a visit answered false (or nothing reaches: empty).
template <typename F>
bool allReachingDefs(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t s, F visit) {
    const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    bool all = true;
    scmForEachDefOfWeb(pDefs, firstReachingDef(pInfo, pInst, s), [&](uint32_t d) {
        all = all && visit(pDefs->definitions[d]);
    });
    return all;
}

// An add of an immediate to a register: a counter step.
bool isImmediateStep(const MIR_INST_EXC* pInst) {
    const uint32_t op = pInst->opcodeWord;
    return (op == EU_FADD || op == EU_IADDI || op == EU_IADD) && pInst->src[0].regKind == SCM_KIND_GENERAL &&
           pInst->src[1].regKind == SCM_KIND_IMMEDIATE;
}

// Source s is uniform: not a register, no definition reaches, or the one definition of
// its web that reaches is the same in every thread.
bool isUniformSource(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pBranch, uint32_t s) {
    if (pBranch->src[s].regKind != SCM_KIND_GENERAL) {
        return true;
    }
    const uint32_t d = firstReachingDef(pInfo, pBranch, s);
    if (d == SCM_NONE) {
        return true;
    }
    const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    const DEFINITION_EXC& def = pDefs->definitions[d];
    return def.nextDefInWeb >= pDefs->count &&
           scmIsSameForAllChannel_exc(pInfo, defInstruction(def), nullptr);
}

bool isLoopEndOf(const BASIC_BLOCK& block, uint32_t head) {
    return (block.flowType == SCM_FLOW_LOOP_END || block.flowType == SCM_FLOW_REP_END) && block.loopHeader == head;
}

// The end block of the loop or rep headed by block `head`, SCM_NONE when there is none.
uint32_t loopEndBlock(ROUTINE_EXC* pRoutine, uint32_t head) {
    for (uint32_t b = head; scmIsBlock(pRoutine, b); ++b) {
        if (isLoopEndOf(pRoutine->blocks[b], head)) {
            return b;
        }
    }
    return SCM_NONE;
}

// The block that ends an if construct: the then-part's last instruction's block, or for
// an if with else the block the else branch jumps to. SCM_NONE without a target.
uint32_t ifConstructEnd(const MIR_INST_EXC* pBranch) {
    const MIR_INST_EXC* pTarget = pBranch->branchTarget;
    const MIR_INST_EXC* pThenEnd = pTarget != nullptr ? pTarget->prevInst : nullptr;
    if (pThenEnd == nullptr) {
        return SCM_NONE;
    }
    if (pThenEnd->flowKind == SCM_FLOW_ELSE) {
        return pThenEnd->branchTarget != nullptr ? pThenEnd->branchTarget->blockNo : SCM_NONE;
    }
    return pThenEnd->blockNo;
}

// Where the scan of scmIsInFakeBranch_exc goes on after block p, or SCM_NONE when it
// answers false.
uint32_t nextInLoopScan(SCM_SHADER_INFO_EXC* pInfo, ROUTINE_EXC* pRoutine, uint32_t p, uint32_t b) {
    const BASIC_BLOCK& block = pRoutine->blocks[p];
    if (block.loopHeader != pRoutine->blocks[b].loopHeader) {
        return p + 1;
    }
    switch (block.flowType) {
    case SCM_FLOW_IF_COMPARE:
    case SCM_FLOW_IF_PREDICATE: {
        const uint32_t f = block.lastMir != nullptr ? ifConstructEnd(block.lastMir) : SCM_NONE;
        if (f != SCM_NONE && f < b) {
            return f > p ? f : p + 1;
        }
        // The construct encloses B: its own branch must be fake.
        return scmIsFakeBranch_exc(pInfo, block.lastMir) ? p + 1 : SCM_NONE;
    }
    case SCM_FLOW_LOOP:
    case SCM_FLOW_REP: {
        const uint32_t end = loopEndBlock(pRoutine, p);
        return end != SCM_NONE ? end + 1 : p + 1;
    }
    case SCM_FLOW_SWITCH:
    case SCM_FLOW_DEFAULT:
    case SCM_FLOW_SWITCH_BREAK:
        return SCM_NONE;
    default:
        return p + 1;
    }
}

// The walk of scmSkipIfConversion_exc over one routine's blocks.
class FakeBranchMarking {
public:
    FakeBranchMarking(SCM_SHADER_INFO_EXC* pInfo, ROUTINE_EXC* pRoutine) : info_(pInfo), routine_(pRoutine) {}

    void run() {
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(routine_, b); ++b) {
            BASIC_BLOCK& block = routine_->blocks[b];
            MIR_INST_EXC* pLast = block.lastMir;
            if (block.removed || pLast == nullptr) {
                continue;
            }
            if (skipTarget_ != nullptr) {
                if (pLast != skipTarget_) {
                    continue;
                }
                skipTarget_ = nullptr;
            }
            if (pLast->flowKind == SCM_FLOW_SWITCH) {
                return;
            }
            visit(b, pLast);
        }
    }

private:
    void visit(uint32_t b, MIR_INST_EXC* pLast) {
        switch (pLast->flowKind) {
        case SCM_FLOW_IF_COMPARE:
            if (scmIsFakeBranch_exc(info_, pLast)) {
                markUniformIf(b, pLast);
            } else {
                skipIfConstruct(pLast);
            }
            break;
        case SCM_FLOW_IF_BOOL:
            markUniformIf(b, pLast);
            break;
        case SCM_FLOW_LOOP:
        case SCM_FLOW_REP:
            visitLoop(b, pLast);
            break;
        default:
            break;
        }
    }

    void markUniformIf(uint32_t b, MIR_INST_EXC* pBranch) {
        pBranch->flowKind = SCM_FLOW_IF_UNIFORM;
        routine_->blocks[b].flowType = SCM_FLOW_IF_UNIFORM;
        routine_->blocks[b].keepBranch = 1;
        const MIR_INST_EXC* pThenEnd = pBranch->branchTarget != nullptr ? pBranch->branchTarget->prevInst : nullptr;
        if (pThenEnd != nullptr && pThenEnd->flowKind == SCM_FLOW_ELSE && scmIsBlock(routine_, pThenEnd->blockNo)) {
            routine_->blocks[pThenEnd->blockNo].keepBranch = 1;
        }
    }

    // A data-dependent if is left whole: nested ifs inside it are predicated with it.
    void skipIfConstruct(MIR_INST_EXC* pBranch) {
        MIR_INST_EXC* pThenEnd = pBranch->branchTarget != nullptr ? pBranch->branchTarget->prevInst : nullptr;
        if (pThenEnd != nullptr && pThenEnd->flowKind == SCM_FLOW_ELSE && pThenEnd->branchTarget != nullptr) {
            BASIC_BLOCK* pAfter = scmBlockAt(routine_, pThenEnd->branchTarget->blockNo);
            pThenEnd = pAfter != nullptr ? pAfter->lastMir : nullptr;
        }
        skipTarget_ = pThenEnd;
    }

    void visitLoop(uint32_t head, MIR_INST_EXC* pBranch) {
        const uint32_t end = loopEndBlock(routine_, head);
        if (end == SCM_NONE) {
            return;
        }
        if (!scmIsFakeDynamicBranchForLoop_exc(info_, pBranch)) {
            skipTarget_ = routine_->blocks[end].lastMir;
            return;
        }
        routine_->blocks[head].keepBranch = 1;
        MIR_INST_EXC* pExit = routine_->blocks[end].lastMir != nullptr ? routine_->blocks[end].lastMir->nextInst : nullptr;
        for (uint32_t b = head; b <= end; ++b) {
            BASIC_BLOCK& block = routine_->blocks[b];
            if (b == end) {
                block.keepBranch = 1;
            } else if (block.loopHeader == head && block.flowType == SCM_FLOW_BREAK) {
                block.keepBranch = 1;
                retargetBreak(block.lastMir, pExit);
            } else if (block.loopHeader == head && block.flowType == SCM_FLOW_CONTINUE) {
                block.keepBranch = 1;
            }
        }
    }

    // A break that stays a branch leaves the loop: it jumps to the instruction after the
    // loop end, not to the continuation the block builder would take.
    static void retargetBreak(MIR_INST_EXC* pBreak, MIR_INST_EXC* pExit) {
        if (pBreak != nullptr) {
            pBreak->breakTarget = nullptr;
            pBreak->branchTarget = pExit;
        }
    }

    SCM_SHADER_INFO_EXC* info_;
    ROUTINE_EXC* routine_;
    MIR_INST_EXC* skipTarget_ = nullptr;
};

// A return before the main routine's last block: the routine's closing return (and the
// end-of-program block after it) does not count, or no shader ending in ret would keep a
// branch.
bool mainRoutineReturnsEarly(SCM_SHADER_INFO_EXC* pInfo) {
    ROUTINE_EXC* pMain = scmRoutineAt(pInfo, 0);
    bool returned = false;
    for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pMain, b); ++b) {
        const BASIC_BLOCK& block = pMain->blocks[b];
        if (block.removed || block.firstMir == nullptr) {
            continue;
        }
        if (returned && block.flowType != SCM_FLOW_END) {
            return true;
        }
        returned = returned || block.flowType == SCM_FLOW_RETURN;
    }
    return false;
}

}  // namespace

int scmIsSameForAllChannel_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pDef, MIR_INST_EXC* pJ) {
    if (pDef == nullptr) {
        return 0;
    }
    if (pDef->opcodeWord == EU_FXTFL || pDef->opcodeWord == EU_FMOV) {
        const uint32_t kind = pDef->src[0].regKind;
        return kind == SCM_KIND_CONSTANT || kind == SCM_KIND_IMMEDIATE ? 1 : 0;
    }
    if (!isImmediateStep(pDef) || firstReachingDef(pInfo, pDef, 0) == SCM_NONE) {
        return 0;
    }
    return allReachingDefs(pInfo, pDef, 0, [&](const DEFINITION_EXC& def) {
        MIR_INST_EXC* pE = defInstruction(def);
        if (pE == nullptr || pE == pDef || pE == pJ || isImmediateStep(pE)) {
            return true;
        }
        return scmIsSameForAllChannel_exc(pInfo, pE, pJ != nullptr ? pJ : pE) != 0;
    }) ? 1 : 0;
}

int scmIsFakeBranch_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pBranch) {
    if (pBranch == nullptr || pBranch->opcodeWord != EU_IB ||
        (pBranch->flowKind != SCM_FLOW_IF_BOOL && pBranch->flowKind != SCM_FLOW_IF_COMPARE)) {
        return 0;
    }
    return scmAskInGeneralClass(pInfo, [&] {
        const bool uniform0 = isUniformSource(pInfo, pBranch, 0);
        return uniform0 && isUniformSource(pInfo, pBranch, 1);
    });
}

int scmIsInFakeBranch_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (!scmIsBlock(pRoutine, block)) {
        return 0;
    }
    const uint32_t header = pRoutine->blocks[block].loopHeader;
    uint32_t p = header < SCM_BLOCK_FIRST_REAL ? SCM_BLOCK_FIRST_REAL : header + 1;
    while (p != block && scmIsBlock(pRoutine, p)) {
        p = nextInLoopScan(pInfo, pRoutine, p, block);
        if (p == SCM_NONE) {
            return 0;
        }
    }
    return 1;
}

int scmIsFakeDynamicBranchForLoop_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pBranch) {
    if (pBranch == nullptr || (pBranch->opcodeWord != EU_IB && pBranch->opcodeWord != EU_B_REG) ||
        (pBranch->flowKind != SCM_FLOW_LOOP && pBranch->flowKind != SCM_FLOW_REP)) {
        return 0;
    }
    const bool sameOperands = pBranch->condCode == 0 || scmAskInGeneralClass(pInfo, [&] {
        for (uint32_t s = 0; s < 2; ++s) {
            const bool same = pBranch->src[s].regKind != SCM_KIND_GENERAL ||
                              allReachingDefs(pInfo, pBranch, s, [&](const DEFINITION_EXC& def) {
                                  return scmIsSameForAllChannel_exc(pInfo, defInstruction(def), nullptr) != 0;
                              });
            if (!same) {
                return false;
            }
        }
        return true;
    });
    if (!sameOperands) {
        return 0;
    }
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, pBranch->routineNo);
    const uint32_t head = pBranch->blockNo;
    for (uint32_t b = head; scmIsBlock(pRoutine, b) && !isLoopEndOf(pRoutine->blocks[b], head); ++b) {
        const BASIC_BLOCK& block = pRoutine->blocks[b];
        const bool leaves = block.flowType == SCM_FLOW_BREAK || block.flowType == SCM_FLOW_CONTINUE;
        if (leaves && block.loopHeader == head && !scmIsInFakeBranch_exc(pInfo, pBranch->routineNo, b)) {
            return 0;
        }
    }
    return 1;
}

void scmSkipIfConversion_exc(SCM_SHADER_INFO_EXC* pInfo) {
    if (mainRoutineReturnsEarly(pInfo)) {
        return;
    }
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        FakeBranchMarking(pInfo, scmRoutineAt(pInfo, r)).run();
    }
}
