#include "compiler/lowering/loop_compare_liveness.h"

#include <unordered_map>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/hir_records.h"

namespace {

constexpr uint32_t kCallc = 133, kContinuec = 136, kRetc = 191;
constexpr size_t kNoMatch = ~size_t{0};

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

// The routine the breakc stands in, as a flow graph over its instructions: where each
// flow statement leads. Position `size()` is the routine's end.
class RoutineFlow {
public:
    explicit RoutineFlow(const INSTR_DESCRIPTOR* pInside) {
        const INSTR_DESCRIPTOR* pFirst = pInside;
        while (pFirst->opcode != SCM_OP_DX10_LABEL && pFirst->prev != nullptr &&
               pFirst->prev->opcode != SCM_OP_DX10_LABEL) {
            pFirst = pFirst->prev;
        }
        for (const INSTR_DESCRIPTOR* p = pFirst; p != nullptr && (p == pFirst || p->opcode != SCM_OP_DX10_LABEL);
             p = p->next) {
            at_.emplace(p, list_.size());
            list_.push_back(p);
        }
        match_.assign(list_.size(), kNoMatch);
        alternatives_.assign(list_.size(), {});
        sound_ = matchConstructs();
    }

    bool sound() const { return sound_; }
    size_t end() const { return list_.size(); }
    size_t positionOf(const INSTR_DESCRIPTOR* p) const { return at_.at(p); }
    const INSTR_DESCRIPTOR* at(size_t i) const { return list_[i]; }

    // Where control goes after position i.
    template <typename F>
    void forEachSuccessor(size_t i, F visit) const {
        const uint32_t op = list_[i]->opcode;
        const size_t m = match_[i];
        switch (op) {
        case SCM_OP_DX10_IF:  // the then side, or past its else (or its endif)
        case SCM_OP_DX10_BREAKC:
        case kContinuec:
            visit(i + 1);
            visit(m + 1);
            return;
        case SCM_OP_DX10_ELSE:  // the then side's end
        case SCM_OP_DX10_ENDLOOP:  // back into the loop's body
        case SCM_OP_DX10_BREAK:
        case SCM_OP_DX10_CONTINUE:
            visit(m + 1);
            return;
        case SCM_OP_DX10_SWITCH:
            for (const size_t c : alternatives_[i]) {
                visit(c + 1);
            }
            return;
        case SCM_OP_DX10_RET:
        case SCM_OP_DX10_LABEL:
            visit(end());
            return;
        case kRetc:
            visit(i + 1);
            visit(end());
            return;
        default:
            visit(i + 1);
        }
    }

private:
    // Pairs each flow statement with where it leads: if with its else or endif, else with
    // its endif, endloop with its loop, break and continue with the end or the head of the
    // construct they leave, switch with its cases (and its end without a default). False
    // when the constructs do not nest.
    bool matchConstructs() {
        std::vector<size_t> open;
        const auto innermost = [&](bool loopOnly) {
            for (auto it = open.rbegin(); it != open.rend(); ++it) {
                const uint32_t op = list_[*it]->opcode;
                if (op == SCM_OP_DX10_LOOP || (!loopOnly && op == SCM_OP_DX10_SWITCH)) {
                    return *it;
                }
            }
            return kNoMatch;
        };
        std::vector<size_t> pendingLeaves;  // breaks, waiting for their construct's end
        for (size_t i = 0; i < list_.size(); ++i) {
            const uint32_t op = list_[i]->opcode;
            if (op == SCM_OP_DX10_IF || op == SCM_OP_DX10_LOOP || op == SCM_OP_DX10_SWITCH) {
                open.push_back(i);
            } else if (op == SCM_OP_DX10_ELSE) {
                if (open.empty() || list_[open.back()]->opcode != SCM_OP_DX10_IF) {
                    return false;
                }
                match_[open.back()] = i;
                open.back() = i;  // the endif now closes the else
            } else if (op == SCM_OP_DX10_CASE || op == SCM_OP_DX10_DEFAULT) {
                if (open.empty() || list_[open.back()]->opcode != SCM_OP_DX10_SWITCH) {
                    return false;
                }
                alternatives_[open.back()].push_back(i);
            } else if (op == SCM_OP_DX10_BREAK || op == SCM_OP_DX10_BREAKC) {
                const size_t construct = innermost(false);
                if (construct == kNoMatch) {
                    return false;
                }
                match_[i] = construct;  // resolved to the construct's end below
                pendingLeaves.push_back(i);
            } else if (op == SCM_OP_DX10_CONTINUE || op == kContinuec) {
                const size_t loop = innermost(true);
                if (loop == kNoMatch) {
                    return false;
                }
                match_[i] = loop;
            } else if (op == SCM_OP_DX10_ENDIF || op == SCM_OP_DX10_ENDLOOP || op == SCM_OP_DX10_ENDSWITCH) {
                if (open.empty() || !closes(op, list_[open.back()]->opcode)) {
                    return false;
                }
                close(open.back(), i);
                open.pop_back();
            }
        }
        for (const size_t b : pendingLeaves) {
            match_[b] = match_[match_[b]];
        }
        return open.empty();
    }

    static bool closes(uint32_t end, uint32_t opener) {
        switch (end) {
        case SCM_OP_DX10_ENDIF: return opener == SCM_OP_DX10_IF || opener == SCM_OP_DX10_ELSE;
        case SCM_OP_DX10_ENDLOOP: return opener == SCM_OP_DX10_LOOP;
        default: return opener == SCM_OP_DX10_SWITCH;
        }
    }

    // An if or else leads to its end, a loop and its endloop to each other; a switch
    // without a default leads past its end too.
    void close(size_t opener, size_t end) {
        match_[opener] = end;
        const uint32_t op = list_[opener]->opcode;
        if (op == SCM_OP_DX10_LOOP) {
            match_[end] = opener;
        } else if (op == SCM_OP_DX10_SWITCH) {
            std::vector<size_t>& cases = alternatives_[opener];
            bool withDefault = false;
            for (const size_t c : cases) {
                withDefault = withDefault || list_[c]->opcode == SCM_OP_DX10_DEFAULT;
            }
            if (!withDefault) {
                cases.push_back(end);
            }
        }
    }

    std::vector<const INSTR_DESCRIPTOR*> list_;
    std::unordered_map<const INSTR_DESCRIPTOR*, size_t> at_;
    std::vector<size_t> match_;
    std::vector<std::vector<size_t>> alternatives_;
    bool sound_ = false;
};

}  // namespace

bool scmLoopCompareDeadAfterBreak(const INSTR_DESCRIPTOR* pBreak, uint32_t reg, uint32_t channel) {
    const RoutineFlow flow(pBreak);
    if (!flow.sound()) {
        return false;
    }
    const bool mainRoutine = pBreak->owner->programInfo->currentRoutine == 0;
    std::vector<bool> seen(flow.end() + 1, false);
    std::vector<size_t> work;
    flow.forEachSuccessor(flow.positionOf(pBreak), [&](size_t s) { work.push_back(s); });
    while (!work.empty()) {
        const size_t i = work.back();
        work.pop_back();
        if (seen[i]) {
            continue;
        }
        seen[i] = true;
        if (i == flow.end()) {
            // The main routine's temporaries die at its end; a subroutine's caller may read them.
            if (!mainRoutine) {
                return false;
            }
            continue;
        }
        const INSTR_DESCRIPTOR* p = flow.at(i);
        if (p->opcode == SCM_OP_DX10_CALL || p->opcode == kCallc || p->opcode == SCM_OP_DX11_FCALL ||
            reads(p, reg, channel)) {
            return false;
        }
        if (!writes(p, reg, channel)) {
            flow.forEachSuccessor(i, [&](size_t s) { work.push_back(s); });
        }
    }
    return true;
}
