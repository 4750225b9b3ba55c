/*
 * Builds a random shader program out of machine instructions, with branches, loops and calls wired
 * up, so that one seed and one set of options lead to one program. The generator walks routine by
 * routine and draws statements recursively, and each instruction goes through one emit step that
 * appends it to the current routine. Forward branches wait in a shared pending list until the next
 * instruction is emitted, which becomes their target. So the order of emitting an instruction and
 * queueing a branch decides where that branch lands. The free functions at the end fill in single
 * instructions of the call spill sequence and do the branch wiring.
 */
#include "compiler/support/random_mir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/register_numbers.h"

namespace kqgtest {

namespace {

// Each code says when a branch is taken: a plain loop's head uses never, so its exit edge exists
// without being followed, and a counted loop's head uses greater-equal or less-equal to leave.
constexpr uint32_t kCompareNever = 0;
constexpr uint32_t kCompareEqual = 2;
constexpr uint32_t kCompareNotEqual = 5;
constexpr uint32_t kCompareAlways = 7;
constexpr uint32_t kCompareGreaterEqual = 3;
constexpr uint32_t kCompareLessEqual = 6;

class Generator {
public:
    // The options are copied, while the shader info and the program are the caller's and must
    // outlive the generator. The draws depend on the seed and on the standard library's
    // uniform_int_distribution, whose mapping the C++ standard leaves open.
    Generator(SCM_SHADER_INFO_EXC* pInfo, IrProgram& ir, uint32_t seed, const RandomMirOptions& options)
        : info_(pInfo), ir_(ir), random_(seed), options_(options) {}

    void run() {
        for (uint32_t r = 0; r < options_.routines; ++r) {
            ir_.routine(r).label = r == 0 ? SCM_NONE : r;
        }
        // The callable routines are registered before any body is drawn, because a call in routine
        // 0 may already name the last one.
        for (uint32_t r = 1; r < options_.routines; ++r) {
            EXPECT_EQ(scmSimpleCallInterface_exc(info_, r), 1);
        }
        for (uint32_t r = 0; r < options_.routines; ++r) {
            routine_ = r;
            statements(options_.statements, 0, nullptr);
            // This return also takes in branches still pending at the end of the body, so none of
            // them can land in the next routine.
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

    // Uniform in 0 to n - 1. n must not be 0, since n - 1 would wrap to the largest unsigned
    // value.
    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
    bool chance(uint32_t percent) { return below(100) < percent; }

    // The next instruction; the branches waiting for what comes next target it.
    MIR_INST_EXC* emit(uint32_t opcodeWord, uint32_t flowKind = SCM_FLOW_NONE) {
        // The condition starts as always, so a caller that wants a conditional branch must set
        // condCode on the returned instruction.
        MIR_INST_EXC* pInst = ir_.mir(opcodeWord, routine_);
        pInst->flowKind = flowKind;
        pInst->condCode = kCompareAlways;
        pending_.land(pInst);
        return pInst;
    }

    static void target(MIR_INST_EXC* pBranch, MIR_INST_EXC* pTarget) { PendingBranches::target(pBranch, pTarget); }

    // pLoop is the innermost loop that a break or continue may leave, or null where neither is
    // allowed.
    void statements(uint32_t count, uint32_t depth, Loop* pLoop) {
        for (uint32_t i = 0; i < count; ++i) {
            statement(depth, pLoop);
        }
    }

    void statement(uint32_t depth, Loop* pLoop) {
        // A roll whose case is barred falls on to the next test. At the deepest nesting a roll of
        // 10 fails both nesting cases and becomes a call, so calls take 34 rolls in 100 there
        // instead of 10. Likewise a roll of 36 outside a loop can become an early return.
        const uint32_t roll = below(100);
        const bool nest = depth < options_.nesting;
        if (roll < 14 && nest) {
            ifElse(depth, pLoop);
        } else if (roll < 24 && nest) {
            if (options_.countedLoops && chance(60)) {
                countedLoop(depth);
            } else {
                loop(depth);
            }
        } else if (roll < 34) {
            call();
        } else if (roll < 40 && pLoop != nullptr) {
            // Early returns need a depth above 0, as one at the outermost level would cut off the
            // rest of the routine.
            leaveLoop(pLoop);
        } else if (roll < 42 && options_.earlyReturns && depth > 0) {
            emit(EU_BLR, SCM_FLOW_RETURN);
        } else {
            emit(chance(20) ? EU_SAMP : EU_FADD);
        }
    }

    // D3D10 if: IB eq x, 0 [else or after endif]; then; IB always [after endif]; else.
    void ifElse(uint32_t depth, Loop* pLoop) {
        // The branch skips the then part when its compare holds, so it is the inverse of entering
        // the block.
        MIR_INST_EXC* pIf = emit(EU_IB, SCM_FLOW_IF_COMPARE);
        pIf->condCode = kCompareEqual;
        statements(1 + below(3), depth + 1, pLoop);
        if (chance(50)) {
            MIR_INST_EXC* pElse = emit(EU_IB, SCM_FLOW_ELSE);
            // The if is queued only after the else jump has been emitted. Queued earlier, it would
            // land on that jump and skip the else part too.
            pending_.toNext(pIf);
            statements(1 + below(3), depth + 1, pLoop);
            pending_.toNext(pElse);
        } else {
            pending_.toNext(pIf);
        }
    }

    // D3D10 loop: head IB never [exit]; body; back jump IB always [head]; exit.
    void loop(uint32_t depth) {
        // Control leaves this loop through a break or a return, since the head's own exit branch
        // is never taken. The fresh Loop makes breaks and continues drawn in the body belong to
        // this loop and not to an enclosing one.
        MIR_INST_EXC* pHead = emit(EU_IB, SCM_FLOW_LOOP);
        pHead->condCode = kCompareNever;
        Loop inner;
        statements(1 + below(4), depth + 1, &inner);
        MIR_INST_EXC* pBack = emit(EU_IB, SCM_FLOW_LOOP_END);
        target(pBack, pHead);
        // Continues can be wired at once because the back jump now exists. The head and the breaks
        // must wait for the first instruction behind the loop, so they are queued after the back
        // jump.
        for (MIR_INST_EXC* pContinue : inner.continues) {
            target(pContinue, pBack);
        }
        pending_.toNext(pHead);
        pending_.breaksToNext(inner.breaks);
    }

    using Operand = std::pair<uint32_t, uint32_t>;  // register kind, register or value
    static Operand reg(uint32_t r) { return {SCM_KIND_GENERAL, r}; }
    static Operand imm(uint32_t v) { return {SCM_KIND_IMMEDIATE, v}; }
    static uint32_t bits(float f) {
        uint32_t u;
        std::memcpy(&u, &f, sizeof u);
        return u;
    }

    // One instruction of a counted loop, drawn before the loop is emitted.
    struct Planned {
        // A dst of 0 means no destination, which fill turns into the null register kind. Sources
        // are numbered 0 to 2, so 3 in negated matches none of them.
        uint32_t word;
        uint32_t dst;
        std::vector<Operand> srcs;
        uint32_t repeat = 0;
        bool isSigned = false;
        uint32_t negated = 3;  // the source that reads negated, 3 none
    };

    // The count is never reset, so no two counted loops share a register, even across routines or
    // when nested.
    uint32_t freshRegister() { return kCountedLoopFirst + scmRegNo(countedRegisters_++, 0); }

    MIR_INST_EXC* fill(const Planned& plan) {
        MIR_INST_EXC* p = emit(plan.word);
        p->dst.regKind = plan.dst == 0 ? SCM_KIND_NULL : SCM_KIND_GENERAL;
        p->dst.regNo = plan.dst;
        p->dst.writeMask = 1;
        p->repeatNo = plan.repeat;
        for (uint32_t s = 0; s < plan.srcs.size(); ++s) {
            p->src[s].regKind = plan.srcs[s].first;
            p->src[s].regNo = plan.srcs[s].second;
            p->src[s].modifier = s == plan.negated ? 1 : 0;
        }
        scmSetMirFlag(p, SCM_MIRF_SIGNED, plan.isSigned);
        return p;
    }

    // A constant of the loop: an immediate, or now and then a register set in front of the
    // loop (a move added to `front`).
    Operand loopConstant(uint32_t value, std::vector<Planned>* pFront) {
        // The caller must emit the planned moves before the loop head, or the loop would read a
        // register that is not yet set.
        if (!chance(30)) {
            return imm(value);
        }
        const uint32_t r = freshRegister();
        pFront->push_back({EU_FMOV, r, {imm(value)}});
        return reg(r);
    }

    // A value linear in the register `base` (the counter or such a value).
    Planned linearValue(uint32_t base, bool isInteger, std::vector<Planned>* pFront) {
        // The opcode 0 is a placeholder that each case below replaces. The large constants are
        // negative numbers in two's complement: 0xFFFFFFFE is -2, 0xFFFFB1E0 is -20000 and
        // 0xFFFFFFF9 is -7.
        Planned plan{0, freshRegister(), {}};
        if (isInteger) {
            static constexpr uint32_t kFactors[] = {1, 3, 7, 0xFFFFFFFE, 300, 20000, 0xFFFFB1E0};
            static constexpr uint32_t kAddends[] = {0, 5, 1000, 0xFFFFFFF9, 40000};
            const uint32_t factor = kFactors[below(std::size(kFactors))];
            const uint32_t addend = kAddends[below(std::size(kAddends))];
            switch (below(4)) {
            case 0:  // IMUL32 with its high word in the next channel, as the lowering gives it
                plan.word = EU_IMUL32;
                plan.srcs = {reg(base), loopConstant(factor, pFront)};
                plan.repeat = 1;
                break;
            case 1:
                plan.word = EU_IMUL32;
                plan.srcs = {loopConstant(factor, pFront), reg(base)};
                break;
            case 2:
                plan.word = EU_IADDI;
                plan.srcs = {reg(base), imm(addend)};
                break;
            default:  // addend + base, or addend - base
                plan.word = EU_IADD;
                plan.srcs = {loopConstant(addend, pFront), reg(base)};
                // Source 1 is the base, so an addend of 5 and a base of 3 give 2 when it is
                // negated and 8 otherwise.
                plan.negated = chance(25) ? 1 : 3;
                break;
            }
            plan.isSigned = chance(70);
            return plan;
        }
        static constexpr float kFactors[] = {0.3f, 1.0f, 2.5f, 0.125f};
        static constexpr float kAddends[] = {0.0f, 1.5f, 0.75f};
        const uint32_t factor = bits(kFactors[below(std::size(kFactors))]);
        const uint32_t addend = bits(kAddends[below(std::size(kAddends))]);
        switch (below(3)) {
        case 0:
            plan.word = EU_FMUL;
            plan.srcs = {reg(base), loopConstant(factor, pFront)};
            break;
        case 1:
            plan.word = EU_FADD;
            plan.srcs = {loopConstant(addend, pFront), reg(base)};
            break;
        default:
            plan.word = EU_FMAD;
            plan.srcs = {reg(base), loopConstant(factor, pFront), loopConstant(addend, pFront)};
            break;
        }
        return plan;
    }

    // A counted loop. Its body holds further statements, but no break or continue of its
    // own: they would pass the counter's increment.
    void countedLoop(uint32_t depth) {
        const bool isInteger = chance(70);
        const bool up = chance(60);
        // At least one trip, so the values computed in the body have been written by the time the
        // code behind the loop reads them.
        const auto trips = static_cast<int32_t>(1 + below(9));
        std::vector<Planned> front;
        const uint32_t counter = freshRegister();
        Operand start, step, bound;
        bool isSigned = true;
        if (isInteger) {
            static constexpr int32_t kStarts[] = {0, 5, -4, 32760, 65530, -32770};
            static constexpr int32_t kSteps[] = {1, 2, 3, 5000};
            const int32_t first = kStarts[below(std::size(kStarts))];
            const int32_t by = kSteps[below(std::size(kSteps))] * (up ? 1 : -1);
            // The bound is the counter's value after the last trip. With first 5, by -2 and 3
            // trips it is -1: the body runs at 5, 3 and 1, and the head leaves at -1. The largest
            // magnitude, 65530 + 5000 * 9, fits in 32 bits.
            const int32_t last = first + by * trips;
            // A range that touches negative numbers must compare signed. Unsigned, a start of -4
            // reads as 0xFFFFFFFC and would already be past a bound of 2, so the loop would end
            // before its first trip.
            isSigned = first < 0 || last < 0 || chance(80);
            start = imm(static_cast<uint32_t>(first));
            step = loopConstant(static_cast<uint32_t>(by), &front);
            bound = loopConstant(static_cast<uint32_t>(last), &front);
        } else {
            // Starts and steps are multiples of 0.25, which binary floats hold exactly, so the
            // counter meets the bound without rounding: 0.5 plus 4 steps of 0.25 is 1.5.
            const float first = 0.5f + static_cast<float>(below(4));
            const float by = (up ? 1.0f : -1.0f) * (chance(50) ? 0.25f : 1.0f);
            start = imm(bits(first));
            step = imm(bits(by));
            bound = loopConstant(bits(first + by * static_cast<float>(trips)), &front);
        }
        // The body's values, each of the counter or of a value before it, added up in a sum.
        const uint32_t sum = freshRegister();
        std::vector<Planned> values;
        const uint32_t count = 1 + below(3);
        for (uint32_t v = 0; v < count; ++v) {
            // The empty test comes first because below(0) is not allowed. Values are emitted in
            // the order drawn, so a value built on an earlier one finds it computed.
            const uint32_t from = values.empty() || chance(50) ? counter : values[below(v)].dst;
            values.push_back(linearValue(from, isInteger, &front));
        }
        // All constants have been drawn by now, including those the values asked for. These moves
        // and the two below stand before the head, so the back jump does not repeat them, while
        // entering the loop again from an outer loop does.
        for (const Planned& plan : front) {
            fill(plan);
        }
        fill({EU_FMOV, sum, {imm(0)}});
        fill({EU_FMOV, counter, {start}});
        // The test stands at the top and branches out once the counter has reached the bound, from
        // below when counting up and from above when counting down.
        MIR_INST_EXC* pHead = fill({isInteger ? EU_IB : EU_B_REG, 0, {reg(counter), bound}, 0, isSigned});
        pHead->flowKind = SCM_FLOW_LOOP;
        pHead->condCode = up ? kCompareGreaterEqual : kCompareLessEqual;
        for (const Planned& plan : values) {
            fill(plan);
            fill({isInteger ? EU_IADD : EU_FADD, sum, {reg(sum), reg(plan.dst)}});
            if (chance(40)) {
                // The null is handed down through nested ifs as well, so no break or continue for
                // this loop or an enclosing one is drawn. A plain loop nested here brings its own
                // Loop.
                statements(1 + below(2), depth + 1, nullptr);
            }
        }
        // The add-immediate form needs an immediate step, so a step held in a register uses the
        // plain add.
        const bool immediateStep = isInteger && step.first == SCM_KIND_IMMEDIATE && chance(50);
        fill({immediateStep ? EU_IADDI : isInteger ? EU_IADD : EU_FADD, counter, {reg(counter), step}, 0, isSigned});
        // Values of the trip read past the counter's increment: the last in the trip, the
        // first behind the loop.
        const uint32_t add = isInteger ? EU_IADD : EU_FADD;
        fill({add, sum, {reg(sum), reg(values.back().dst)}});
        MIR_INST_EXC* pBack = emit(EU_IB, SCM_FLOW_LOOP_END);
        target(pBack, pHead);
        // Queued after the back jump, so the exit lands on the add that follows and not on the
        // jump itself.
        pending_.toNext(pHead);
        fill({add, sum, {reg(sum), reg(values.front().dst)}});
        // The slots run from 8 to 15 and then repeat, so the ninth counted loop writes slot 8
        // again.
        fill({EU_FMOV, SCM_REG_OUTPUT_SLOT_BASE + scmRegNo(8 + countedLoops_++ % 8, 0), {reg(sum)}});
    }

    // pLoop must not be null. The branch has no target yet; loop() sets it once the whole body has
    // been emitted.
    void leaveLoop(Loop* pLoop) {
        const bool isBreak = chance(60);
        MIR_INST_EXC* pBranch = emit(EU_IB, isBreak ? SCM_FLOW_BREAK : SCM_FLOW_CONTINUE);
        (isBreak ? pLoop->breaks : pLoop->continues).push_back(pBranch);
    }

    // IBL through the callee's one-target dispatch; some calls test a condition or carry
    // an execution predicate.
    void call() {
        // Without recursion a routine calls only higher-numbered ones, which keeps the call graph
        // free of cycles: routine 1 of 4 picks 2 or 3, and the last routine gets a multiply
        // instead. With recursion any routine but the entry, 0, can be called.
        const uint32_t first = options_.recursion ? 1 : routine_ + 1;
        if (first >= options_.routines) {
            emit(EU_FMUL);
            return;
        }
        const uint32_t callee = first + below(options_.routines - first);
        // Kinds 0 and 3 are plain calls, 1 tests a condition and 2 carries a predicate, so about
        // half the calls stay plain.
        const uint32_t kind = options_.predicatedCalls ? below(4) : 0;
        // The link is copied to the spill register, stored at the stack pointer, and then the
        // pointer moves up to the next free slot. The sequence after the call undoes these steps
        // in reverse. Both stand outside the call's condition, so the pointer balances whether or
        // not the call is taken.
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
    // Shared by all nesting levels, so several ifs that end at the same place land on one
    // instruction.
    PendingBranches pending_;
    uint32_t countedRegisters_ = 0;
    uint32_t countedLoops_ = 0;
};

}  // namespace

// A store names its address in dst and its data in src[0], and a load has them the other way
// round.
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

// The opcode is written here too, so the instruction passed in may have been created with another
// one. The condition code is left as it was.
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

// Stepping down adds 0xFFFFFFFF, which is -1 in 32-bit arithmetic: a pointer of 3 wraps round to
// 2.
void fillStackStep(MIR_INST_EXC* pInst, bool up) {
    fillAddImmediate(pInst, kCallStackPointer, kCallStackPointer, up ? 1 : 0xFFFFFFFFu);
    pInst->flowKind = SCM_FLOW_NONE;
    scmSetMirFlag(pInst, SCM_MIRF_NO_BLOCK_PRED, true);
}

// Sets only the opcode and operands; flow kind, condition and flags keep their values, so a caller
// reusing an instruction must reset those itself.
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

// A break goes on both lists because it needs two fields set, branchTarget and breakTarget, to the
// same instruction.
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
    // The lists must be emptied here, or the next instruction would take these branches over.
    toNext_.clear();
    breaksToNext_.clear();
}

// Branches should be wired through here, since setting branchTarget alone would leave the target
// without its block start flag.
void PendingBranches::target(MIR_INST_EXC* pBranch, MIR_INST_EXC* pTarget) {
    pBranch->branchTarget = pTarget;
    scmSetMirFlag(pTarget, SCM_MIRF_BLOCK_START, true);
}

// The program is already finished when this returns, as run() ends with ir.finish().
void generateRandomMir(SCM_SHADER_INFO_EXC* pInfo, IrProgram& ir, uint32_t seed, const RandomMirOptions& options) {
    Generator(pInfo, ir, seed, options).run();
}

}  // namespace kqgtest
