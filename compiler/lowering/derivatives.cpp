/*
 * Lowers a screen-space derivative to two lane deals and one subtraction. The four workers differ
 * only in the axis and precision flags they pass to scmGradients_exc, which picks a pair of lane
 * patterns, has source 0 dealt into two fresh temporaries and subtracts one from the other into
 * the destination. Each operation is built in a local copy, so the caller's instruction is not
 * edited here. The deals must be emitted first, because the subtraction reads both temporaries.
 */
#include "compiler/lowering/derivatives.h"

#include "compiler/driver/compile_records.h"
#include "compiler/driver/mir_dispatch.h"
#include "compiler/driver/source_patches.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/integer_arithmetic.h"

namespace {

// The target whose DEALI immediate carries the identity pattern above the lane pattern.
constexpr uint32_t kWidePatternTarget = 17;
// Lane 0 sits in the lowest two bits, so 0xE4 reads 0, 1, 2, 3 from the bottom up and each lane
// names itself.
constexpr uint32_t kIdentityPattern = 0xE4;
// The device kind on which the coarse y derivative has the opposite sign.
constexpr uint32_t kFlippedYDeviceKind = 0x40000;

// Two bits per destination lane naming the quad lane it receives: the lanes whose
// difference is the derivative (first - second).
struct LanePatterns {
    uint32_t first;
    uint32_t second;
};

LanePatterns patternsOf(bool x, bool fine) {
    if (x) {
        // Fine: lanes 0 to 3 receive 1, 1, 3, 3 and 0, 0, 2, 2, so each row gets its own right
        // minus left. Coarse: every lane gets lane 1 minus lane 0.
        return fine ? LanePatterns{0xF5, 0xA0} : LanePatterns{0x55, 0x00};
    }
    // Fine: lanes 0 to 3 receive 2, 3, 2, 3 and 0, 1, 0, 1, so each column gets its own bottom
    // minus top. Coarse: every lane gets lane 2 minus lane 0.
    return fine ? LanePatterns{0xEE, 0x44} : LanePatterns{0xAA, 0x00};
}

uint32_t patternImmediate(const SCM_COMPILERINFO_EXC* pCompiler, uint32_t pattern) {
    if (pCompiler->targetId == kWidePatternTarget) {
        // Pattern 0xF5 becomes 0xE4F5; the patterns fit in eight bits, so the sum never carries
        // into the identity byte.
        return (pattern + (kIdentityPattern << 8)) & 0xFFFF;
    }
    return pattern & 0xFF;
}

// DEALI t.(the destination's mask) = source 0 dealt by the pattern.
void deal(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t t, uint32_t pattern,
          bool unpredicated, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    // Source 0 keeps its own selectors in the copy, so its swizzle takes effect here and the
    // subtraction can read the temporaries as plain xyzw. The result modifier is dropped, which
    // leaves both operands unmodified.
    scmDeriveDstTemp(&copy, t, pInst->dst[0].writeMask);
    scmDeriveSrcImmediate(&copy, 1, patternImmediate(pCompiler, pattern));
    if (unpredicated) {
        copy.hirFlags |= SCM_HIRF_NO_BLOCK_PRED;
    } else {
        copy.hirFlags &= ~SCM_HIRF_NO_BLOCK_PRED;
    }
    scmDealIWorker_exc(pCompiler, &copy, ppCursor);
}

}  // namespace

int scmGradients_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor, bool x,
                     bool fine) {
    const LanePatterns patterns = patternsOf(x, fine);
    const uint32_t a = scmNextTmpRegNo_exc(pInst->owner);
    const uint32_t b = scmNextTmpRegNo_exc(pInst->owner);
    deal(pCompiler, pInst, a, patterns.first, true, ppCursor);
    deal(pCompiler, pInst, b, patterns.second, false, ppCursor);

    // Swapping the operands negates the difference: the coarse y result becomes lane 0 minus lane
    // 2. The x forms and fine y keep their order on every device kind.
    const bool flipped = !x && !fine && pCompiler->contextKind == kFlippedYDeviceKind;
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    scmDeriveSrcTemp(&copy, 0, flipped ? b : a, SCM_SELECT_XYZW);
    scmDeriveSrcTemp(&copy, 1, flipped ? a : b, SCM_SELECT_XYZW);
    int result = scmSubWorker_exc(pCompiler, &copy, ppCursor);
    if (pInst->dst[0].dstModifier != 0) {
        // The copy still holds the destination with its modifier, so this moves the destination
        // onto itself to apply it.
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
        scmDeriveSrcRegister(&copy, 0, pInst->dst[0].regType, pInst->dst[0].regNum, SCM_SELECT_XYZW);
        result = scmFMovWorker_exc(pCompiler, &copy, ppCursor);
    }
    return result;
}

int scmDsx_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst) { return scmValidate_DS0_exc(pCompiler, pInst); }

int scmDsy_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst) { return scmValidate_DS0_exc(pCompiler, pInst); }

int scmDsxPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmMirGenericAbsNegPatch_exc(pCompiler, pInst, 0, ppCursor);
}

int scmDsyPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmMirGenericAbsNegPatch_exc(pCompiler, pInst, 0, ppCursor);
}

int scmDsxWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmGradients_exc(pCompiler, pInst, ppCursor, true, false);
}

int scmDsyWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmGradients_exc(pCompiler, pInst, ppCursor, false, false);
}

int scmDsxFineWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmGradients_exc(pCompiler, pInst, ppCursor, true, true);
}

int scmDsyFineWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmGradients_exc(pCompiler, pInst, ppCursor, false, true);
}
