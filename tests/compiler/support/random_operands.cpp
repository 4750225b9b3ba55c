/*
 * Walks the program's linked instruction list once and draws opcodes, destinations and sources
 * from one seeded random stream. Branches, told apart by an attribute bit of the opcode word, keep
 * their opcode, and instructions without a destination are left as they are. Of the rest, samples
 * stay samples and everything else becomes arithmetic. Because all draws share the stream, adding,
 * removing or reordering one can change whatever the same seed gives after it.
 */
#include "compiler/support/random_operands.h"

#include <random>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"

namespace kqgtest {

namespace {

class OperandGenerator {
public:
    OperandGenerator(uint32_t seed, const RandomOperandOptions& options) : random_(seed), options_(options) {}

    void instruction(MIR_INST_EXC* pInst) {
        if (pInst->opcodeWord & EU_ATTR_BRANCH) {
            // With condition code 7 the sources stay untouched; with any other the branch gets a
            // general register and an immediate, even when otherKinds is off.
            if (pInst->condCode != 7) {
                pInst->src[0] = source(SCM_KIND_GENERAL);
                pInst->src[1] = source(SCM_KIND_IMMEDIATE);
            }
            return;
        }
        if (!(pInst->opcodeWord & EU_ATTR_DST)) {
            return;
        }
        if (pInst->opcodeWord == EU_SAMP) {
            sample(pInst);
        } else {
            arithmetic(pInst);
        }
    }

private:
    // n must be at least 1: for 0 the upper bound n - 1 wraps to the largest 32-bit value.
    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
    bool chance(uint32_t percent) { return below(100) < percent; }

    // The channel is drawn before the register in a statement of its own, so that every
    // compiler makes the same programs.
    uint32_t reg() {
        const uint32_t channel = below(4);
        return scmRegNo(below(options_.registers), channel);
    }

    uint32_t sourceKind() {
        if (!options_.otherKinds) {
            return SCM_KIND_GENERAL;
        }
        const uint32_t roll = below(100);
        // The limits are cumulative: a roll of 85 passes 70 and 80 and gives the x#-indexed kind,
        // which so gets 8 percent.
        return roll < 70   ? SCM_KIND_GENERAL
               : roll < 80 ? SCM_KIND_IMMEDIATE
               : roll < 88 ? SCM_KIND_XSHARP_INDEXED
               : roll < 95 ? SCM_KIND_PREDICATE
                           : SCM_KIND_FIXED_4;
    }

    MIR_SRC_REG source(uint32_t kind) {
        MIR_SRC_REG src{};
        src.regKind = kind;
        // Drawn whatever the kind, so an immediate also carries a number from the register range.
        src.regNo = reg();
        src.indexReg = SCM_NO_INDEX_REG;
        if (chance(15)) {
            src.chanSel |= SCM_SRC_NO_REPLICATION;
        }
        return src;
    }

    uint32_t destinationKind() {
        if (!options_.otherKinds) {
            return SCM_KIND_GENERAL;
        }
        const uint32_t roll = below(100);
        return roll < 80 ? SCM_KIND_GENERAL : roll < 90 ? SCM_KIND_PREDICATE : SCM_KIND_FIXED_4;
    }

    void destination(MIR_INST_EXC* pInst, uint32_t channels) {
        pInst->repeatNo = channels - 1;
        pInst->dst.regKind = destinationKind();
        // Keeps the written channels inside one register: for three channels below(2) starts at 0
        // or 1, so the last is at most 3; for four only 0 is left.
        const uint32_t channel = below(5 - channels);
        pInst->dst.regNo = scmRegNo(below(options_.registers), channel);
        pInst->dst.indexReg = SCM_NO_INDEX_REG;
    }

    void arithmetic(MIR_INST_EXC* pInst) {
        static constexpr uint32_t kOpcodes[] = {EU_FADD, EU_FMUL, EU_FMAD, EU_FMAC, EU_FMOV};
        pInst->opcodeWord = kOpcodes[below(5)];
        destination(pInst, 1 + below(4));
        for (MIR_SRC_REG& src : pInst->src) {
            src = source(sourceKind());
        }
        if (options_.otherKinds && chance(4)) {
            // An indexed write into the outputs, or an indexed read through an address register.
            scmSetMirFlag(pInst, SCM_MIRF_INDEXED, true);
            scmSetMirFlag(pInst, SCM_MIRF_INDEXES_OUTPUTS, chance(50));
            // Must follow the loop above, which would otherwise overwrite the kind.
            pInst->src[0].regKind = SCM_KIND_FIXED_4;
        }
    }

    void sample(MIR_INST_EXC* pInst) {
        destination(pInst, 4);
        // destination() may have drawn a predicate or address kind, which a sample is not to have
        // here; likewise the source's chanSel is cleared below to drop a no-replication flag that
        // source() may have set.
        pInst->dst.regKind = SCM_KIND_GENERAL;
        pInst->sampleMask = static_cast<uint8_t>(1 + below(15));
        pInst->src[0] = source(SCM_KIND_GENERAL);
        pInst->src[0].chanSel = 0;
        scmSetMirFlagWord(pInst, 0, scmMirFlagWord(pInst, 0) | (1 + below(15)) << SCM_MIRF_CHANNEL_MASK);
    }

    std::mt19937 random_;
    RandomOperandOptions options_;
};

}  // namespace

void assignRandomOperands(SCM_SHADER_INFO_EXC* pInfo, uint32_t seed, const RandomOperandOptions& options) {
    OperandGenerator generator(seed, options);
    for (MIR_INST_EXC* p = pInfo->programInfo->mirHead; p != nullptr; p = p->nextInst) {
        generator.instruction(p);
    }
}

}  // namespace kqgtest
