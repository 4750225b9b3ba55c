/*
 * Rewrites the plain instructions of each routine as arithmetic, compares and samples over a small
 * set of registers, and gives conditional flow instructions two general sources. Routines are
 * visited in table order and share one Assigner, so the random stream runs on from one routine
 * into the next. Compares write the same small pool of predicates that execution predicates are
 * drawn from, so a predicated instruction can depend on an earlier compare. Changing the number or
 * order of draws alters what a seed gives from that point on.
 */
#include "compiler/support/random_registers.h"

#include <random>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"

namespace kqgtest {

namespace {

class Assigner {
public:
    Assigner(uint32_t seed, const RandomRegisterOptions& options) : random_(seed), options_(options) {}

    void instruction(MIR_INST_EXC* pInst) {
        if (pInst->flowKind != SCM_FLOW_NONE) {
            // Condition codes 0 and 7 leave the sources as they are; the others get two general
            // registers, never an immediate.
            if (pInst->condCode != 0 && pInst->condCode != 7) {
                source(pInst->src[0], false);
                source(pInst->src[1], false);
            }
            return;
        }
        // Gives 12 percent compares, 10 percent samples and 78 percent arithmetic.
        const uint32_t roll = below(100);
        if (roll < 12) {
            compare(pInst);
        } else if (roll < 22) {
            sample(pInst);
        } else {
            arithmetic(pInst);
        }
        if (chance(options_.predicatedPercent)) {
            const bool fixed = chance(15);
            // A braced list is evaluated left to right, so the predicate is drawn before the last
            // value on every compiler. About 15 percent of the predicated instructions use the
            // fixed predicate instead of one from the pool.
            pInst->pred[3] = {fixed ? SCM_PRED_FIXED_FIRST : predicate(), 1, below(2)};
        }
        scmSetMirFlag(pInst, SCM_MIRF_SETS_CC, chance(5));
    }

private:
    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
    bool chance(uint32_t percent) { return below(100) < percent; }
    // The order of a call's arguments or an operator's operands is each compiler's own:
    // the first draw stands in a statement of its own.
    uint32_t general() {
        const uint32_t channel = below(4);
        return scmRegNo(below(options_.registers), channel);
    }
    // With two pairs the result lies between the base and base + 3: pair 1 and a second draw of 1
    // give base + 3.
    uint32_t predicate() {
        const uint32_t pair = below(options_.predicates);
        return SCM_PRED_IFCONV_BASE + 2 * pair + below(2);
    }

    void destination(MIR_INST_EXC* pInst, uint32_t kind, uint32_t reg) {
        pInst->dst.regNo = reg;
        pInst->dst.regKind = kind;
        pInst->dst.indexReg = SCM_NO_INDEX_REG;
    }

    // Sets the identity swizzle for immediates too. When immediates are not allowed, the short
    // circuit also skips their draw, so the flag affects how far the stream advances.
    void source(MIR_SRC_REG& src, bool immediateAllowed) {
        src.indexReg = SCM_NO_INDEX_REG;
        for (uint32_t c = 0; c < 4; ++c) {
            src.swizzle[c] = c;
        }
        if (immediateAllowed && chance(15)) {
            src.regKind = SCM_KIND_IMMEDIATE;
            src.regNo = below(1000);
            return;
        }
        src.regKind = SCM_KIND_GENERAL;
        src.regNo = general();
        if (chance(10)) {
            src.chanSel |= SCM_SRC_NO_REPLICATION;
        }
    }

    void arithmetic(MIR_INST_EXC* pInst) {
        static constexpr uint32_t kOperations[] = {EU_FADD, EU_FMUL, EU_FMAD, EU_FMOV};
        pInst->opcodeWord = kOperations[below(4)];
        // repeatNo is the channel count less one: 1 to 3 for two to four channels, 0 for a scalar.
        pInst->repeatNo = chance(options_.vectorPercent) ? 1 + below(3) : 0;
        destination(pInst, SCM_KIND_GENERAL, general());
        for (MIR_SRC_REG& src : pInst->src) {
            source(src, true);
        }
    }

    void compare(MIR_INST_EXC* pInst) {
        pInst->opcodeWord = EU_FCMP;
        pInst->repeatNo = 0;
        destination(pInst, SCM_KIND_PREDICATE, predicate());
        source(pInst->src[0], true);
        source(pInst->src[1], true);
    }

    void sample(MIR_INST_EXC* pInst) {
        pInst->opcodeWord = EU_SAMP;
        pInst->repeatNo = 3;
        pInst->sampleMask = static_cast<uint8_t>(1 + below(15));
        destination(pInst, SCM_KIND_GENERAL, scmRegQuad(general()));
        source(pInst->src[0], false);
        const uint32_t coordinates = 1 + below(15);
        // Clears the four-bit field before setting it, so that earlier mask bits do not mix with
        // the new ones; the drawn mask is 1 to 15, never empty.
        scmSetMirFlagWord(pInst, 0, (scmMirFlagWord(pInst, 0) & ~(0xFu << SCM_MIRF_CHANNEL_MASK)) |
                                        coordinates << SCM_MIRF_CHANNEL_MASK);
    }

    std::mt19937 random_;
    RandomRegisterOptions options_;
};

}  // namespace

void assignRandomRegisters(SCM_SHADER_INFO_EXC* pInfo, uint32_t seed, const RandomRegisterOptions& options) {
    Assigner assigner(seed, options);
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        const ROUTINE_EXC& routine = pInfo->programInfo->routines[r];
        for (MIR_INST_EXC* p = routine.firstMir; p != nullptr; p = p->nextInst) {
            assigner.instruction(p);
            // Ends the walk after the routine's last instruction has been handled, instead of
            // following nextInst beyond the routine. A routine whose firstMir is null is skipped.
            if (p == routine.lastMir) {
                break;
            }
        }
    }
}

}  // namespace kqgtest
