// Condition propagation: an if, else or case region whose outcome an enclosing if or case
// on the same operand already decides is kept without its label or deleted. Then loops
// whose body always runs exactly once lose their loop shell.
#include <algorithm>
#include <cstdint>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/hir_editing.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/optimize/hir_usage_and_conditions.h"
#include "compiler/optimize/scm_hir_optimize_exc.h"

namespace {

constexpr uint32_t kMaxNesting = 192;
constexpr uint32_t kNonZeroTest = 0x380;  // the test field of if and breakc: non-zero
constexpr uint32_t kContinue = 135;
constexpr uint32_t kContinueC = 136;

bool opensLevel(uint32_t opcode) {
    return opcode == SCM_OP_DX10_IF || opcode == SCM_OP_DX10_SWITCH || opcode == SCM_OP_DX10_LOOP;
}
bool closesLevel(uint32_t opcode) {
    return opcode == SCM_OP_DX10_ENDIF || opcode == SCM_OP_DX10_ENDSWITCH || opcode == SCM_OP_DX10_ENDLOOP;
}

// The levels a walk below needs: one per opening instruction of the program (a walk opens
// a level only there), at most kMaxNesting and at least one; 0 when the program nests
// deeper than the walks follow, and such a program is left alone.
uint32_t levelsNeeded(const SCM_SHADER_INFO_EXC* pInfo) {
    uint32_t depth = 0;
    uint32_t openers = 0;
    for (const INSTR_DESCRIPTOR* p = pInfo->hirHead; p != nullptr; p = p->next) {
        if (opensLevel(p->opcode)) {
            ++openers;
            if (++depth > kMaxNesting) {
                return 0;
            }
        }
        if (closesLevel(p->opcode) && depth > 0) {
            --depth;
        }
    }
    return std::clamp(openers, 1u, kMaxNesting);
}

template <typename T>
T* allocateLevels(SCM_SHADER_INFO_EXC* pInfo, uint32_t levels) {
    void* pMemory = nullptr;
    if (scmAllocateCompilerMemory_exc(pInfo->compilerInfo, levels * static_cast<uint32_t>(sizeof(T)), &pMemory) !=
        SCM_STATUS_SUCCESS) {
        return nullptr;
    }
    return static_cast<T*>(pMemory);
}

// One open if or switch of the propagation walk. For a switch whose target the enclosing
// conditions decide, `target` is the label it jumps to (null: past the end when every case
// fails and there is no default). `seenLabel` and the state are those of the region the
// walk stands in.
struct OpenRegion {
    INSTR_DESCRIPTOR* opener;
    uint32_t closer;
    bool pendingElse;
    bool deadShell;  // opened inside a dead region: it goes as a whole
    bool decided;    // a switch whose target is known
    bool seenLabel;
    const INSTR_DESCRIPTOR* target;
};

class ConditionWalk {
public:
    ConditionWalk(SCM_SHADER_INFO_EXC* pInfo, Condition* pConditions, OpenRegion* pRegions)
        : info_(pInfo), conditions_(pConditions), regions_(pRegions) {}

    void run() {
        for (INSTR_DESCRIPTOR* p = info_->hirHead; p != nullptr;) {
            INSTR_DESCRIPTOR* pNext = p->next;
            step(p);
            p = pNext;
        }
    }

private:
    bool topDead() const { return depth_ > 0 && conditions_[depth_ - 1].state == SCM_CONDITION_FALSE; }

    void remove(INSTR_DESCRIPTOR* p) { scmDeleteHirInstNoRoutine_exc(info_, p); }

    void step(INSTR_DESCRIPTOR* p) {
        switch (p->opcode) {
        case SCM_OP_DX10_IF: return openIf(p);
        case SCM_OP_DX10_ELSE: return elseLabel(p);
        case SCM_OP_DX10_ENDIF: return closeIf(p);
        case SCM_OP_DX10_SWITCH: return openSwitch(p);
        case SCM_OP_DX10_CASE:
        case SCM_OP_DX10_DEFAULT: return label(p);
        case SCM_OP_DX10_ENDSWITCH: return closeSwitch(p);
        default: return other(p);
        }
    }

    // Opens level depth_ testing the source; its state follows from the enclosing levels.
    Condition& open(INSTR_DESCRIPTOR* p, uint32_t closer, uint32_t polarity) {
        const bool parentDead = topDead();
        Condition& c = conditions_[depth_];
        c = {};
        c.valid = 1;
        c.polarity = polarity;
        c.state = SCM_CONDITION_UNKNOWN;
        c.source = p->src[0];
        regions_[depth_] = {p, closer, false, parentDead, false, false, nullptr};
        if (parentDead) {
            c.state = SCM_CONDITION_FALSE;
        }
        ++depth_;
        return c;
    }

    void openIf(INSTR_DESCRIPTOR* p) {
        Condition& c = open(p, SCM_OP_DX10_ENDIF, (p->controls & kNonZeroTest) ? 0 : 1);
        OpenRegion& region = regions_[depth_ - 1];
        if (!region.deadShell) {
            scmUpdateCondition_exc(conditions_, depth_ - 1);
        }
        if (c.state != SCM_CONDITION_UNKNOWN) {
            remove(p);
            region.pendingElse = !region.deadShell;
        }
    }

    void elseLabel(INSTR_DESCRIPTOR* p) {
        if (depth_ == 0 || regions_[depth_ - 1].closer != SCM_OP_DX10_ENDIF) {
            return other(p);
        }
        Condition& c = conditions_[depth_ - 1];
        OpenRegion& region = regions_[depth_ - 1];
        if (region.deadShell) {
            return remove(p);
        }
        c.polarity ^= 1;
        if (c.state != SCM_CONDITION_UNKNOWN) {
            c.state = c.state == SCM_CONDITION_TRUE ? SCM_CONDITION_FALSE : SCM_CONDITION_TRUE;
        }
        if (region.pendingElse) {
            region.pendingElse = false;
            remove(p);
        }
    }

    void closeIf(INSTR_DESCRIPTOR* p) {
        if (depth_ == 0 || regions_[depth_ - 1].closer != SCM_OP_DX10_ENDIF) {
            return other(p);
        }
        --depth_;
        if (regions_[depth_].deadShell || conditions_[depth_].state != SCM_CONDITION_UNKNOWN) {
            remove(p);
        }
    }

    // The state of a case label as the enclosing levels tell it, with level n as its scratch.
    int32_t caseState(const INSTR_DESCRIPTOR* pCase, uint32_t n) {
        Condition& c = conditions_[n];
        c.polarity = 1;
        c.caseValue = pCase->src[0].srcValue[0];
        c.state = SCM_CONDITION_UNKNOWN;
        scmUpdateCondition_exc(conditions_, n);
        return c.state;
    }

    // The label a switch jumps to when the enclosing conditions tell its selector: the
    // case known taken, or, every case known not taken, its default (null: none).
    bool decideTarget(const INSTR_DESCRIPTOR* pSwitch, uint32_t n, const INSTR_DESCRIPTOR** ppTarget) {
        bool allFail = true;
        for (const INSTR_DESCRIPTOR* pCase = pSwitch->firstCase; pCase != nullptr; pCase = pCase->nextCase) {
            const int32_t state = caseState(pCase, n);
            if (state == SCM_CONDITION_TRUE) {
                *ppTarget = pCase;
                return true;
            }
            allFail = allFail && state == SCM_CONDITION_FALSE;
        }
        // Without cases nothing was learnt from the conditions: the switch stays.
        const bool decided = allFail && pSwitch->firstCase != nullptr;
        *ppTarget = decided ? defaultOf(pSwitch) : nullptr;
        return decided;
    }

    static const INSTR_DESCRIPTOR* defaultOf(const INSTR_DESCRIPTOR* pSwitch) {
        uint32_t nested = 0;
        for (const INSTR_DESCRIPTOR* p = pSwitch->next; p != nullptr; p = p->next) {
            if (p->opcode == SCM_OP_DX10_SWITCH) {
                ++nested;
            } else if (p->opcode == SCM_OP_DX10_ENDSWITCH && nested-- == 0) {
                return nullptr;
            } else if (p->opcode == SCM_OP_DX10_DEFAULT && nested == 0) {
                return p;
            }
        }
        return nullptr;
    }

    void openSwitch(INSTR_DESCRIPTOR* p) {
        Condition& c = open(p, SCM_OP_DX10_ENDSWITCH, 1);
        OpenRegion& region = regions_[depth_ - 1];
        if (region.deadShell) {
            return remove(p);
        }
        region.decided = decideTarget(p, depth_ - 1, &region.target);
        // Before its first label the switch tells nothing of its selector.
        c.valid = 0;
        c.state = SCM_CONDITION_UNKNOWN;
    }

    // A region can be entered from the one before it unless that one is dead or ends in a
    // jump.
    static bool fallsInto(const INSTR_DESCRIPTOR* pLabel, const OpenRegion& region, const Condition& c) {
        if (!region.seenLabel || c.state == SCM_CONDITION_FALSE || pLabel->prev == nullptr) {
            return false;
        }
        const uint32_t before = pLabel->prev->opcode;
        return before != SCM_OP_DX10_BREAK && before != SCM_OP_DX10_RET && before != kContinue;
    }

    void label(INSTR_DESCRIPTOR* p) {
        if (depth_ == 0 || regions_[depth_ - 1].closer != SCM_OP_DX10_ENDSWITCH) {
            return other(p);
        }
        OpenRegion& region = regions_[depth_ - 1];
        Condition& c = conditions_[depth_ - 1];
        if (region.deadShell) {
            return remove(p);
        }
        const bool fallIn = fallsInto(p, region, c);
        region.seenLabel = true;
        int32_t state = SCM_CONDITION_UNKNOWN;
        if (region.decided) {
            state = p == region.target || fallIn ? SCM_CONDITION_TRUE : SCM_CONDITION_FALSE;
        } else if (p->opcode == SCM_OP_DX10_CASE && !fallIn &&
                   caseState(p, depth_ - 1) == SCM_CONDITION_FALSE) {
            state = SCM_CONDITION_FALSE;
        }
        c.state = state;
        // A region entered from the switch itself holds the selector of its label, whatever
        // the regions before it wrote; one entered from the region before, or the
        // default's, does not.
        c.valid = fallIn || p->opcode == SCM_OP_DX10_DEFAULT ? 0 : 1;
        c.polarity = 1;
        c.caseValue = p->src[0].srcValue[0];
        if (state == SCM_CONDITION_FALSE) {
            unchainCase(region.opener, p);
            remove(p);
        }
    }

    static void unchainCase(INSTR_DESCRIPTOR* pSwitch, const INSTR_DESCRIPTOR* pCase) {
        for (INSTR_DESCRIPTOR** pp = &pSwitch->firstCase; *pp != nullptr; pp = &(*pp)->nextCase) {
            if (*pp == pCase) {
                *pp = pCase->nextCase;
                return;
            }
        }
    }

    // The switch goes when nothing inside it but the break right before endswitch leaves
    // it: labels, that break, switch and endswitch are removed.
    void closeSwitch(INSTR_DESCRIPTOR* pEnd) {
        if (depth_ == 0 || regions_[depth_ - 1].closer != SCM_OP_DX10_ENDSWITCH) {
            return other(pEnd);
        }
        --depth_;
        const OpenRegion& region = regions_[depth_];
        if (region.deadShell) {
            return remove(pEnd);
        }
        if (!region.decided || !shellRemovable(region.opener, pEnd)) {
            return;
        }
        uint32_t nested = 0;
        for (INSTR_DESCRIPTOR* p = region.opener->next; p != pEnd;) {
            INSTR_DESCRIPTOR* pNext = p->next;
            nested += p->opcode == SCM_OP_DX10_SWITCH ? 1 : 0;
            nested -= p->opcode == SCM_OP_DX10_ENDSWITCH ? 1 : 0;
            const bool label = p->opcode == SCM_OP_DX10_CASE || p->opcode == SCM_OP_DX10_DEFAULT;
            if ((nested == 0 && label) || (p->opcode == SCM_OP_DX10_BREAK && pNext == pEnd)) {
                remove(p);
            }
            p = pNext;
        }
        remove(region.opener);
        remove(pEnd);
    }

    // No break or breakc of the switch itself other than a break right before endswitch.
    // Labels and breaks of nested switches and loops are theirs.
    static bool shellRemovable(const INSTR_DESCRIPTOR* pSwitch, const INSTR_DESCRIPTOR* pEnd) {
        uint32_t nested = 0;
        for (const INSTR_DESCRIPTOR* p = pSwitch->next; p != pEnd; p = p->next) {
            if (p->opcode == SCM_OP_DX10_SWITCH || p->opcode == SCM_OP_DX10_LOOP) {
                ++nested;
            } else if ((p->opcode == SCM_OP_DX10_ENDSWITCH || p->opcode == SCM_OP_DX10_ENDLOOP) && nested > 0) {
                --nested;
            } else if (nested == 0 && (p->opcode == SCM_OP_DX10_BREAKC ||
                                       (p->opcode == SCM_OP_DX10_BREAK && p->next != pEnd))) {
                return false;
            }
        }
        return true;
    }

    // Calls may write anything and a loop's later iterations may write what its start
    // reads: both forget every open condition.
    void forgetAll() {
        for (uint32_t i = 0; i < depth_; ++i) {
            conditions_[i].valid = 0;
        }
    }

    void other(INSTR_DESCRIPTOR* p) {
        if (topDead()) {
            return remove(p);
        }
        static constexpr uint32_t kForgetting[] = {SCM_OP_DX10_LOOP, SCM_OP_DX10_CALL, SCM_OP_DX10_CALLC,
                                                   SCM_OP_DX11_FCALL};
        if (scmIsOneOf(p->opcode, kForgetting)) {
            return forgetAll();
        }
        if (p->instFlags & SCM_HIR_HAS_DST) {
            scmKillCondition_exc(&p->dst[0], conditions_, depth_);
        }
        if (p->instFlags & SCM_HIR_HAS_DST1) {
            scmKillCondition_exc(&p->dst[1], conditions_, depth_);
        }
    }

    SCM_SHADER_INFO_EXC* info_;
    Condition* conditions_;
    OpenRegion* regions_;
    uint32_t depth_ = 0;
};

// The run-once loop pass's levels: the opening instruction, and for a loop its breaks.
struct RunOnceLevel {
    INSTR_DESCRIPTOR* opener;
    bool isLoop;
    uint32_t breaks;
};

void removeRunOnceLoops(SCM_SHADER_INFO_EXC* pInfo, RunOnceLevel* pLevels) {
    uint32_t depth = 0;
    bool continueSeen = false;
    for (INSTR_DESCRIPTOR* p = pInfo->hirHead; p != nullptr;) {
        INSTR_DESCRIPTOR* pNext = p->next;
        switch (p->opcode) {
        case SCM_OP_DX10_LOOP:
        case SCM_OP_DX10_SWITCH: pLevels[depth++] = {p, p->opcode == SCM_OP_DX10_LOOP, 0}; break;
        case SCM_OP_DX10_ENDSWITCH: depth -= depth > 0 ? 1 : 0; break;
        case SCM_OP_DX10_BREAK:
        case SCM_OP_DX10_BREAKC:
            if (depth > 0 && pLevels[depth - 1].isLoop) {
                ++pLevels[depth - 1].breaks;
            }
            break;
        case kContinue:
        case kContinueC: continueSeen = true; break;
        case SCM_OP_DX10_ENDLOOP:
            if (depth > 0) {
                const RunOnceLevel& level = pLevels[--depth];
                INSTR_DESCRIPTOR* pBreak = p->prev;
                if (!continueSeen && level.isLoop && level.breaks == 1 && pBreak->opcode == SCM_OP_DX10_BREAK) {
                    scmDeleteHirInstNoRoutine_exc(pInfo, level.opener);
                    scmDeleteHirInstNoRoutine_exc(pInfo, pBreak);
                    scmDeleteHirInstNoRoutine_exc(pInfo, p);
                }
            }
            break;
        default: break;
        }
        p = pNext;
    }
}

}  // namespace

int scmHIRRemoveRunOnceLoop_exc(SCM_SHADER_INFO_EXC* pInfo) {
    const uint32_t levels = levelsNeeded(pInfo);
    if (levels == 0) {
        return SCM_STATUS_SUCCESS;
    }
    auto* pLevels = allocateLevels<RunOnceLevel>(pInfo, levels);
    if (pLevels == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    removeRunOnceLoops(pInfo, pLevels);
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pLevels);
    return SCM_STATUS_SUCCESS;
}

int scmHIRConditionPropagation_exc(SCM_SHADER_INFO_EXC* pInfo) {
    if (!scmIsDx10Hir(pInfo)) {
        return SCM_STATUS_SUCCESS;
    }
    const uint32_t levels = levelsNeeded(pInfo);
    if (levels != 0) {
        auto* pConditions = allocateLevels<Condition>(pInfo, levels);
        auto* pRegions = pConditions == nullptr ? nullptr : allocateLevels<OpenRegion>(pInfo, levels);
        if (pRegions == nullptr) {
            scmFreeCompilerMemory_exc(pInfo->compilerInfo, pConditions);
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        ConditionWalk(pInfo, pConditions, pRegions).run();
        scmFreeCompilerMemory_exc(pInfo->compilerInfo, pRegions);
        scmFreeCompilerMemory_exc(pInfo->compilerInfo, pConditions);
    }
    return scmHIRRemoveRunOnceLoop_exc(pInfo);
}
