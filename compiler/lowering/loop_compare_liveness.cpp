#include "compiler/lowering/loop_compare_liveness.h"

#include "compiler/driver/compile_records.h"
#include "compiler/ir/hir_records.h"

namespace {

constexpr uint32_t kCallc = 133, kContinuec = 136, kDefault = 138, kRetc = 191;

enum class Step { kGoOn, kDead, kLive };

bool opensConstruct(uint32_t op) {
    return op == SCM_OP_DX10_IF || op == SCM_OP_DX10_LOOP || op == SCM_OP_DX10_SWITCH;
}

bool closesConstruct(uint32_t op) {
    return op == SCM_OP_DX10_ENDIF || op == SCM_OP_DX10_ENDLOOP || op == SCM_OP_DX10_ENDSWITCH;
}

bool selects(const VSSOURCE_tag& s, uint32_t reg, uint32_t channel) {
    if (s.regType != SCM_HIR_TEMP || s.regNum != reg) {
        return false;
    }
    for (uint32_t k = 0; k < 4; ++k) {
        if ((s.swizzle[k] & 3) == channel) {
            return true;
        }
    }
    return false;
}

// A present source, or the relative address of a present source or destination, that
// names the channel.
bool reads(const INSTR_DESCRIPTOR* p, uint32_t reg, uint32_t channel) {
    for (uint32_t i = 0; i < SCM_HIR_SRC_COUNT; ++i) {
        if (!(p->instFlags & scmHirHasSrc(i))) {
            continue;
        }
        const VSSOURCE_tag& s = p->src[i];
        if (selects(s, reg, channel)) {
            return true;
        }
        const bool relative = (s.addrFlags & (SCM_SRC_REL_INDEX | SCM_SRC_REL_FIRST)) != 0;
        if (relative && (selects(p->src[scmHirIndexSlot(i)], reg, channel) ||
                         selects(p->src[scmHirFirstIndexSlot(i)], reg, channel))) {
            return true;
        }
    }
    const bool relativeDst = (p->instFlags & SCM_HIR_HAS_DST) && p->dst[0].relative != 0;
    return relativeDst && selects(p->src[SCM_HIR_DST_INDEX_SLOT], reg, channel);
}

bool writes(const INSTR_DESCRIPTOR* p, uint32_t reg, uint32_t channel) {
    if (p->pred.flags & SCM_PRED_PRESENT) {
        return false;
    }
    const uint32_t present[2] = {SCM_HIR_HAS_DST, SCM_HIR_HAS_DST1};
    for (uint32_t d = 0; d < 2; ++d) {
        const VSDESTINATION_tag& dst = p->dst[d];
        if ((p->instFlags & present[d]) && dst.regType == SCM_HIR_TEMP && dst.regNum == reg && dst.relative == 0 &&
            ((dst.writeMask >> channel) & 1)) {
            return true;
        }
    }
    return false;
}

// One walk: through the loop's body (`inBody`: its end and its continues lead back to its
// head, its breaks to the exit that the walk past the loop covers), or on past the loop.
class Walk {
public:
    Walk(uint32_t reg, uint32_t channel) : reg_(reg), channel_(channel) {}

    // From the instruction after pAfter on.
    Step through(const INSTR_DESCRIPTOR* pAfter, bool inBody) {
        for (const INSTR_DESCRIPTOR* p = pAfter->next; p != nullptr; p = p->next) {
            const Step s = step(p, inBody);
            if (s != Step::kGoOn) {
                return s;
            }
        }
        // The list's end: the last routine's.
        return endOfRoutine(pAfter);
    }

private:
    Step step(const INSTR_DESCRIPTOR* p, bool inBody) {
        const uint32_t op = p->opcode;
        if (op == SCM_OP_DX10_CALL || op == kCallc || reads(p, reg_, channel_)) {
            return Step::kLive;
        }
        if (writes(p, reg_, channel_) && (open_ == 0 || (open_ == 1 && loopJustOpened_))) {
            return Step::kDead;
        }
        loopJustOpened_ = op == SCM_OP_DX10_LOOP && open_ == 0;
        if (opensConstruct(op)) {
            ++open_;
            return Step::kGoOn;
        }
        if (closesConstruct(op)) {
            if (open_ > 0) {
                --open_;
                return Step::kGoOn;
            }
            // The loop's own end: from there its head compare runs again. Past the loop, the
            // end of a construct that encloses it: the walk does not follow it out.
            return inBody && op == SCM_OP_DX10_ENDLOOP ? Step::kDead : Step::kLive;
        }
        if (open_ > 0) {
            return Step::kGoOn;
        }
        return atOwnLevel(p, inBody);
    }

    // Flow statements of the walk's own level.
    static Step atOwnLevel(const INSTR_DESCRIPTOR* p, bool inBody) {
        const uint32_t op = p->opcode;
        if (op == SCM_OP_DX10_RET || op == SCM_OP_DX10_LABEL) {
            return endOfRoutine(p);
        }
        if (op == kRetc) {
            return endOfRoutine(p) == Step::kDead ? Step::kGoOn : Step::kLive;
        }
        if (inBody) {
            // The exit is the second walk's; after a continue the head compare runs again.
            const bool leaves = op == SCM_OP_DX10_BREAK || op == SCM_OP_DX10_CONTINUE;
            return leaves ? Step::kDead : Step::kGoOn;
        }
        // Past the loop: leaving a construct that encloses it goes where the walk cannot follow.
        const bool leavesConstruct = op == SCM_OP_DX10_ELSE || op == SCM_OP_DX10_CASE || op == kDefault ||
                                     op == SCM_OP_DX10_BREAK || op == SCM_OP_DX10_CONTINUE || op == kContinuec ||
                                     op == SCM_OP_DX10_BREAKC;
        return leavesConstruct ? Step::kLive : Step::kGoOn;
    }

    // The main routine's temporaries die at its end; a subroutine's caller may read them.
    static Step endOfRoutine(const INSTR_DESCRIPTOR* p) {
        return p->owner->programInfo->currentRoutine == 0 ? Step::kDead : Step::kLive;
    }

    uint32_t reg_;
    uint32_t channel_;
    uint32_t open_ = 0;
    bool loopJustOpened_ = false;
};

// The endloop that closes the loop the breakc stands in.
const INSTR_DESCRIPTOR* loopEnd(const INSTR_DESCRIPTOR* pBreak) {
    uint32_t open = 0;
    for (const INSTR_DESCRIPTOR* p = pBreak->next; p != nullptr; p = p->next) {
        if (opensConstruct(p->opcode)) {
            ++open;
        } else if (closesConstruct(p->opcode)) {
            if (open == 0) {
                return p->opcode == SCM_OP_DX10_ENDLOOP ? p : nullptr;
            }
            --open;
        }
    }
    return nullptr;
}

}  // namespace

bool scmLoopCompareDeadAfterBreak(const INSTR_DESCRIPTOR* pBreak, uint32_t reg, uint32_t channel) {
    const INSTR_DESCRIPTOR* pEnd = loopEnd(pBreak);
    return pEnd != nullptr && Walk(reg, channel).through(pBreak, true) == Step::kDead &&
           Walk(reg, channel).through(pEnd, false) == Step::kDead;
}
