#include "compiler/support/random_mir.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/register_numbers.h"

namespace kqgtest {

namespace {

constexpr uint32_t kCompareNever = 0;
constexpr uint32_t kCompareEqual = 2;
constexpr uint32_t kCompareNotEqual = 5;
constexpr uint32_t kCompareAlways = 7;

class Generator {
public:
    Generator(SCM_SHADER_INFO_EXC* pInfo, IrProgram& ir, uint32_t seed, const RandomMirOptions& options)
        : info_(pInfo), ir_(ir), random_(seed), options_(options) {}

    void run() {
        for (uint32_t r = 0; r < options_.routines; ++r) {
            ir_.routine(r).label = r == 0 ? SCM_NONE : r;
        }
        for (uint32_t r = 1; r < options_.routines; ++r) {
            EXPECT_EQ(scmSimpleCallInterface_exc(info_, r), 1);
        }
        for (uint32_t r = 0; r < options_.routines; ++r) {
            routine_ = r;
            statements(options_.statements, 0, nullptr);
            emit(EU_BLR, SCM_FLOW_RETURN);  // every routine ends in a return
        }
        ir_.finish();
    }

private:
    // The branches of the loop being filled.
    struct Loop {
        std::vector<MIR_INST_EXC*> breaks;
        std::vector<MIR_INST_EXC*> continues;
    };

    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
    bool chance(uint32_t percent) { return below(100) < percent; }

    // The next instruction; the branches waiting for what comes next target it.
    MIR_INST_EXC* emit(uint32_t opcodeWord, uint32_t flowKind = SCM_FLOW_NONE) {
        MIR_INST_EXC* pInst = ir_.mir(opcodeWord, routine_);
        pInst->flowKind = flowKind;
        pInst->condCode = kCompareAlways;
        pending_.land(pInst);
        return pInst;
    }

    static void target(MIR_INST_EXC* pBranch, MIR_INST_EXC* pTarget) { PendingBranches::target(pBranch, pTarget); }

    void statements(uint32_t count, uint32_t depth, Loop* pLoop) {
        for (uint32_t i = 0; i < count; ++i) {
            statement(depth, pLoop);
        }
    }

    void statement(uint32_t depth, Loop* pLoop) {
        const uint32_t roll = below(100);
        const bool nest = depth < options_.nesting;
        if (roll < 14 && nest) {
            ifElse(depth, pLoop);
        } else if (roll < 24 && nest) {
            loop(depth);
        } else if (roll < 34) {
            call();
        } else if (roll < 40 && pLoop != nullptr) {
            leaveLoop(pLoop);
        } else if (roll < 42 && options_.earlyReturns && depth > 0) {
            emit(EU_BLR, SCM_FLOW_RETURN);
        } else {
            emit(chance(20) ? EU_SAMP : EU_FADD);
        }
    }

    // D3D10 if: IB eq x, 0 [else or after endif]; then; IB always [after endif]; else.
    void ifElse(uint32_t depth, Loop* pLoop) {
        MIR_INST_EXC* pIf = emit(EU_IB, SCM_FLOW_IF_COMPARE);
        pIf->condCode = kCompareEqual;
        statements(1 + below(3), depth + 1, pLoop);
        if (chance(50)) {
            MIR_INST_EXC* pElse = emit(EU_IB, SCM_FLOW_ELSE);
            pending_.toNext(pIf);
            statements(1 + below(3), depth + 1, pLoop);
            pending_.toNext(pElse);
        } else {
            pending_.toNext(pIf);
        }
    }

    // D3D10 loop: head IB never [exit]; body; back jump IB always [head]; exit.
    void loop(uint32_t depth) {
        MIR_INST_EXC* pHead = emit(EU_IB, SCM_FLOW_LOOP);
        pHead->condCode = kCompareNever;
        Loop inner;
        statements(1 + below(4), depth + 1, &inner);
        MIR_INST_EXC* pBack = emit(EU_IB, SCM_FLOW_LOOP_END);
        target(pBack, pHead);
        for (MIR_INST_EXC* pContinue : inner.continues) {
            target(pContinue, pBack);
        }
        pending_.toNext(pHead);
        pending_.breaksToNext(inner.breaks);
    }

    void leaveLoop(Loop* pLoop) {
        const bool isBreak = chance(60);
        MIR_INST_EXC* pBranch = emit(EU_IB, isBreak ? SCM_FLOW_BREAK : SCM_FLOW_CONTINUE);
        (isBreak ? pLoop->breaks : pLoop->continues).push_back(pBranch);
    }

    // IBL through the callee's one-target dispatch; some calls test a condition or carry
    // an execution predicate.
    void call() {
        const uint32_t first = options_.recursion ? 1 : routine_ + 1;
        if (first >= options_.routines) {
            emit(EU_FMUL);
            return;
        }
        const uint32_t callee = first + below(options_.routines - first);
        const uint32_t kind = options_.predicatedCalls ? below(4) : 0;
        if (options_.spillCalls) {
            fillLinkMove(emit(EU_MOV), true);
            fillCallSpill(emit(EU_ITMS), true);
            fillStackStep(emit(EU_IADDI), true);
        }
        MIR_INST_EXC* pCall = emit(EU_IBL, kind == 1 ? SCM_FLOW_COND_CALL : SCM_FLOW_CALL);
        pCall->callKeys[0] = info_->interfaceBase + callee;
        pCall->callKeys[1] = 0;
        if (kind == 1) {
            pCall->condCode = kCompareNotEqual;
        } else if (kind == 2) {
            pCall->pred[3] = {SCM_PRED_IFCONV_BASE + 2 * below(4), 1, 0};
        }
        if (options_.spillCalls) {
            fillStackStep(emit(EU_IADDI), false);
            fillCallSpill(emit(EU_ITML), false);
            fillLinkMove(emit(EU_MOV), false);
        }
    }

    SCM_SHADER_INFO_EXC* info_;
    IrProgram& ir_;
    std::mt19937 random_;
    RandomMirOptions options_;
    uint32_t routine_ = 0;
    PendingBranches pending_;
};

}  // namespace

void fillCallSpill(MIR_INST_EXC* pInst, bool store) {
    pInst->opcodeWord = store ? EU_ITMS : EU_ITML;
    pInst->flowKind = SCM_FLOW_NONE;
    pInst->repeatNo = 1;
    pInst->dst.regKind = SCM_KIND_GENERAL;
    pInst->dst.regNo = store ? kCallStackPointer : kCallSpillData;
    pInst->src[0].regKind = SCM_KIND_GENERAL;
    pInst->src[0].regNo = store ? kCallSpillData : kCallStackPointer;
    pInst->src[1].regKind = SCM_KIND_IMMEDIATE;
    pInst->src[1].regNo = 0;
    scmSetMirFlag(pInst, SCM_MIRF_NO_BLOCK_PRED, true);
}

void fillLinkMove(MIR_INST_EXC* pInst, bool save) {
    pInst->opcodeWord = EU_MOV;
    pInst->flowKind = SCM_FLOW_NONE;
    pInst->dst.regKind = save ? SCM_KIND_GENERAL : SCM_KIND_LINK;
    pInst->dst.regNo = save ? kCallSpillData : 0;
    pInst->dst.writeMask = 1;
    pInst->src[0].regKind = save ? SCM_KIND_LINK : SCM_KIND_GENERAL;
    pInst->src[0].regNo = save ? 0 : kCallSpillData;
    scmSetMirFlag(pInst, SCM_MIRF_NO_BLOCK_PRED, true);
}

void fillStackStep(MIR_INST_EXC* pInst, bool up) {
    fillAddImmediate(pInst, kCallStackPointer, kCallStackPointer, up ? 1 : 0xFFFFFFFFu);
    pInst->flowKind = SCM_FLOW_NONE;
    scmSetMirFlag(pInst, SCM_MIRF_NO_BLOCK_PRED, true);
}

void fillAddImmediate(MIR_INST_EXC* pInst, uint32_t dst, uint32_t src, uint32_t imm) {
    pInst->opcodeWord = EU_IADDI;
    pInst->dst.regKind = SCM_KIND_GENERAL;
    pInst->dst.regNo = dst;
    pInst->dst.writeMask = 1;
    pInst->src[0].regKind = SCM_KIND_GENERAL;
    pInst->src[0].regNo = src;
    pInst->src[1].regKind = SCM_KIND_IMMEDIATE;
    pInst->src[1].regNo = imm;
}

void PendingBranches::breaksToNext(const std::vector<MIR_INST_EXC*>& breaks) {
    toNext_.insert(toNext_.end(), breaks.begin(), breaks.end());
    breaksToNext_.insert(breaksToNext_.end(), breaks.begin(), breaks.end());
}

void PendingBranches::land(MIR_INST_EXC* pInst) {
    for (MIR_INST_EXC* pBranch : toNext_) {
        target(pBranch, pInst);
    }
    for (MIR_INST_EXC* pBreak : breaksToNext_) {
        pBreak->breakTarget = pInst;
    }
    toNext_.clear();
    breaksToNext_.clear();
}

void PendingBranches::target(MIR_INST_EXC* pBranch, MIR_INST_EXC* pTarget) {
    pBranch->branchTarget = pTarget;
    scmSetMirFlag(pTarget, SCM_MIRF_BLOCK_START, true);
}

void generateRandomMir(SCM_SHADER_INFO_EXC* pInfo, IrProgram& ir, uint32_t seed, const RandomMirOptions& options) {
    Generator(pInfo, ir, seed, options).run();
}

}  // namespace kqgtest
