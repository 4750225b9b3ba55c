/*
 * Lowers comparisons, and operations that can be expressed by them, into compares followed by
 * selects, moves or bitwise steps. Plain compares go channel by channel to scmSetpWorker_exc,
 * while step, sign, sge, slt, cmp and cnd turn the outcome into values with a select. The any and
 * all forms fold four compares into one result, and the infinity and NaN tests read flag
 * predicates behind an FMOV. Workers edit copies of the instruction and emit at the shared cursor,
 * so the order of calls is the order of the emitted code. The opcode kept in a copy still chooses
 * between float, signed and unsigned compare.
 */
#include "compiler/lowering/comparisons.h"

#include <iterator>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/compare_select.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/integer_arithmetic.h"
#include "compiler/lowering/integer_operand_patches.h"

namespace {

// The values combine as bits: greater 1, equal 2, less 4. Greater-or-equal is 1 + 2 = 3, not-equal
// is 1 + 4 = 5 and less-or-equal is 4 + 2 = 6.
enum Kind : uint32_t { kGreater = 1, kEqual = 2, kGreaterEqual = 3, kLess = 4, kNotEqual = 5, kLessEqual = 6 };
constexpr uint32_t kOne = 0x3F800000, kMinusOne = 0xBF800000, kAllOnes = 0xFFFFFFFF;
constexpr uint32_t kIeqOpcode = 160;
// Pass-enable bit that compares cmp and cnd into a temporary when both values are
// predefined constants.
constexpr uint64_t kCompareIntoTemp = 1ull << 49;

// These patterns are accepted for any operation. The last two are the integers 1 and -1.
constexpr uint32_t kEveryOpcodePdc[] = {0x00000000, 0x3E800000, 0x3F000000, 0x3F800000,
                                        0x40000000, 0x40800000, 0x00000001, 0xFFFFFFFF};
// The first six patterns of the table above with bit 31 set, in the same order; the two integer
// patterns have no counterpart here.
constexpr uint32_t kNegatedPdc[] = {0x80000000, 0xBE800000, 0xBF000000, 0xBF800000, 0xC0000000, 0xC0800000};
// The thresholds of cmp and cnd, as floats and as integers.
constexpr uint32_t kFloatThresholds[] = {0x00000000, 0x3F000000, 0x3F800000};
constexpr uint32_t kIntegerThresholds[] = {0, 0x3F000000, 1};

bool written(uint32_t mask, uint32_t j) { return (mask >> j) & 1; }

bool contains(const uint32_t* first, const uint32_t* last, uint32_t v) {
    for (const uint32_t* p = first; p != last; ++p) {
        if (*p == v) {
            return true;
        }
    }
    return false;
}

// Operations that may negate a source: FMAD, FMAD2, SEL; FADD to FCMP; FRC to FPTF.
bool negatesSources(uint32_t opcodeWord) {
    // Only the low 16 bits select the operation. The three ranges are closed: 0x0806 may negate,
    // 0x0807 may not.
    const uint32_t low = opcodeWord & 0xFFFF;
    return low <= 0x0200 || (low >= 0x0800 && low <= 0x0806) || (low >= 0x0C00 && low <= 0x0C06);
}

// Destination 0 := the register of destination 0 (or of `regType` `regNum`), channel j,
// without index, modifier or shift.
void deriveDstChannel(INSTR_DESCRIPTOR* pCopy, uint32_t regType, uint32_t regNum, uint32_t j) {
    // scmDeriveDstTemp sets up a plain temporary first, then the type is replaced; the caller must
    // copy an index back itself if the destination needs one.
    scmDeriveDstTemp(pCopy, regNum, 1u << j);
    pCopy->dst[0].regType = regType;
}

// dst.j = s0.j kind s1.j, the compare's result pattern, per written channel.
int compareWorker(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t kind, MIR_INST_EXC** ppCursor) {
    // One copy serves all channels because operands, destination and kind are set anew in each
    // round. Its opcode stays that of pInst, which is how ilt and ult share kLess and still
    // compare as signed and unsigned.
    INSTR_DESCRIPTOR copy = *pInst;
    for (uint32_t j = 0; j < 4; ++j) {
        if (!written(pInst->dst[0].writeMask, j)) {
            continue;
        }
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
        deriveDstChannel(&copy, pInst->dst[0].regType, pInst->dst[0].regNum, j);
        scmDeriveSrcComponentFixed(&copy, 0, pInst, 0, j);
        scmDeriveSrcComponentFixed(&copy, 1, pInst, 1, j);
        copy.controls = kind;
        scmSetpWorker_exc(pCompiler, &copy, ppCursor);
    }
    // The status of the single compares is not passed on; the result is 1 for an empty write mask
    // too.
    return 1;
}

// The immediate of source k, when its four selectors pick one value.
bool uniformImmediate(const VSSOURCE_tag& src, uint32_t* pValue) {
    // The test is on the selected values, not on the selectors: values (5, 7, 7, 7) are uniform
    // under xxxx or yzwy, but not under xyzw. For an immediate, *pValue is written even when the
    // answer is false.
    if (src.regType != SCM_HIR_IMMEDIATE) {
        return false;
    }
    *pValue = src.srcValue[src.swizzle[0] & 3];
    for (uint32_t c = 1; c < 4; ++c) {
        if (src.srcValue[src.swizzle[c] & 3] != *pValue) {
            return false;
        }
    }
    return true;
}

// cmp and cnd compare into a temporary (as a value) when both values are predefined
// constants and more than one channel is written.
bool comparesIntoTemp(const INSTR_DESCRIPTOR* pInst) {
    uint32_t b = 0, a = 0;
    const uint32_t mask = pInst->dst[0].writeMask & SCM_WRITE_XYZW;
    // The calls to uniformImmediate must come before the SRC_IS_PDC tests, which read the values
    // they fill in. mask & (mask - 1) drops the lowest set bit: 0b0001 leaves 0, a single channel,
    // while 0b0101 leaves 0b0100, more than one.
    return (pInst->owner->passMask & kCompareIntoTemp) && uniformImmediate(pInst->src[1], &b) &&
           uniformImmediate(pInst->src[2], &a) && SRC_IS_PDC(EU_SEL, b) && SRC_IS_PDC(EU_SEL, a) &&
           (mask & (mask - 1)) != 0;
}

// The sign of source 0 against 0 into a fresh temporary by compare and select.
void compareAndSelectInto(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t dstTemp,
                          uint32_t srcTemp, uint32_t kind, uint32_t trueValue, MIR_INST_EXC** ppCursor) {
    // All four channels are produced whatever the instruction writes; the caller's last step
    // applies the real write mask. srcTemp has to hold zeros in each channel at the time it is
    // compared.
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&copy, dstTemp, SCM_WRITE_XYZW);
    scmDeriveSrcHir(&copy, 0, pInst, 0);
    scmDeriveSrcTemp(&copy, 1, srcTemp, SCM_SELECT_XYZW);
    scmCompareWorkerEx_exc(pCompiler, &copy, ppCursor, kind, trueValue, 0);
}

// any and all: each component of source 0 against -1 (true), then combined by or or and.
int reduce(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, PFN_SCM_WORKER combine,
           MIR_INST_EXC** ppCursor) {
    // a takes the four compare results. b first holds the all-ones operand and then, in channel x,
    // the running combination. With source 0 = (-1, 0, -1, -1), a is (true, false, true, true): or
    // gives true, and gives false. A component of 1 does not equal -1 and counts as false.
    const uint32_t a = scmNextTmpRegNo_exc(pInst->owner);
    const uint32_t b = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&copy, b, SCM_WRITE_XYZW);
    scmDeriveSrcImmediate(&copy, 0, kAllOnes);
    scmMovImmWorker_exc(pCompiler, &copy, ppCursor);
    scmDeriveDstTemp(&copy, a, SCM_WRITE_XYZW);
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    // scmSetpWorker_exc chooses the compare by opcode, so the copy has to pose as ieq to get an
    // integer compare from major version 4 on. As a float, all ones is a NaN pattern and would
    // equal nothing, not even itself.
    copy.opcode = kIeqOpcode;
    scmDeriveSrcHir(&copy, 0, pInst, 0);
    scmDeriveSrcTemp(&copy, 1, b, SCM_SELECT_XYZW);
    scmIeqWorker_exc(pCompiler, &copy, ppCursor);
    // The compares that read b are already emitted, so its channel x can be reused: b.x = a.x op
    // a.y, then b.x = b.x op a.z.
    scmDeriveDstTemp(&copy, b, 1);
    scmDeriveSrcTemp(&copy, 0, a, scmSelectAll(0).s);
    scmDeriveSrcTemp(&copy, 1, a, scmSelectAll(1).s);
    combine(pCompiler, &copy, ppCursor);
    scmDeriveSrcTemp(&copy, 0, b, scmSelectAll(0).s);
    scmDeriveSrcTemp(&copy, 1, a, scmSelectAll(2).s);
    combine(pCompiler, &copy, ppCursor);
    // The real destination is written only by the last step, dst = b.x op a.w, which puts the one
    // result into every written channel.
    scmDeriveDstHir(&copy, pInst);
    scmDeriveSrcTemp(&copy, 1, a, scmSelectAll(3).s);
    combine(pCompiler, &copy, ppCursor);
    return 1;
}

// Per written channel: an FMOV of source 0 that sets the condition flags, then a move of
// the flag predicate into the channel.
int flagTest(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t flag, MIR_INST_EXC** ppCursor) {
    for (uint32_t j = 0; j < 4; ++j) {
        if (!written(pInst->dst[0].writeMask, j)) {
            continue;
        }
        // The flag goes on the instruction at the cursor, the one the FMOV below fills. It has to
        // be set before that worker moves the cursor on.
        scmSetMirFlag(*ppCursor, SCM_MIRF_SETS_CC, true);
        const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
        INSTR_DESCRIPTOR copy = *pInst;
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
        scmDeriveDstTemp(&copy, t, 1u << j);
        // The temporary is never read; the FMOV is there for the condition flags it sets.
        scmFMovWorker_exc(pCompiler, &copy, ppCursor);
        scmDeriveDstHir(&copy, pInst);
        copy.dst[0].writeMask = 1u << j;
        // Each channel reads the same lane x of the flag predicate, so the move must come before
        // the next channel's FMOV sets the flags again.
        scmDeriveSrcRegister(&copy, 0, SCM_HIR_PREDICATE, flag, scmSelectAll(0).s);
        scmMovWorker_exc(pCompiler, &copy, ppCursor);
    }
    return 1;
}

}  // namespace

// Whether a bit pattern is a predefined constant for the given operation. 0x3F800000 is one for
// every opcode word; 0xBF800000 is one for a low word of 0x0200, which may negate its source, but
// not for 0x0201.
int SRC_IS_PDC(uint32_t opcodeWord, uint32_t value) {
    if (contains(std::begin(kEveryOpcodePdc), std::end(kEveryOpcodePdc), value)) {
        return 1;
    }
    return negatesSources(opcodeWord) && contains(std::begin(kNegatedPdc), std::end(kNegatedPdc), value) ? 1 : 0;
}

// ---- the D3D10 compares --------------------------------------------------------------------

SCM_MODIFIER_PATCH(scmIeqPatch_exc, 1, 0, 1)
SCM_MODIFIER_PATCH(scmInePatch_exc, 1, 0, 1)
SCM_MODIFIER_PATCH(scmIltPatch_exc, 1, 0, 1)
SCM_MODIFIER_PATCH(scmIgePatch_exc, 1, 0, 1)
SCM_MODIFIER_PATCH(scmUltPatch_exc, 0, 0, 1)
SCM_MODIFIER_PATCH(scmUgePatch_exc, 0, 0, 1)

#define SCM_COMPARE_WORKER(name, kind)                                                          \
    int name(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) { \
        return compareWorker(pCompiler, pInst, kind, ppCursor);                                   \
    }

SCM_COMPARE_WORKER(scmEqWorker_exc, kEqual)
SCM_COMPARE_WORKER(scmNeWorker_exc, kNotEqual)
SCM_COMPARE_WORKER(scmLtWorker_exc, kLess)
SCM_COMPARE_WORKER(scmGeWorker_exc, kGreaterEqual)
SCM_COMPARE_WORKER(scmIeqWorker_exc, kEqual)
SCM_COMPARE_WORKER(scmIneWorker_exc, kNotEqual)
SCM_COMPARE_WORKER(scmIltWorker_exc, kLess)
SCM_COMPARE_WORKER(scmIgeWorker_exc, kGreaterEqual)
SCM_COMPARE_WORKER(scmUltWorker_exc, kLess)
SCM_COMPARE_WORKER(scmUgeWorker_exc, kGreaterEqual)

// ---- compare and select ------------------------------------------------------------------

// 1.0 where s1 has reached the edge s0.
int scmStepWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // The sources keep their order, so the test is s0 <= s1: an edge of 0.5 gives 1.0 for s1 = 0.5
    // and 0 for s1 = 0.25.
    return scmCompareWorkerEx_exc(pCompiler, pInst, ppCursor, kLessEqual, kOne, 0);
}

// 1.0 where positive OR -1.0 where negative: the one non-zero pattern, or 0.
int scmSignWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // a starts as zero, the value to compare against, and later receives the negative half; b
    // receives the positive half. For -3.0, b is 0 and a is 0xBF800000, and their or is -1.0. For
    // 0.0 both compares fail and the result is 0.
    const uint32_t a = scmNextTmpRegNo_exc(pInst->owner);
    const uint32_t b = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&copy, a, SCM_WRITE_XYZW);
    scmDeriveSrcImmediate(&copy, 0, 0);
    scmMovImmWorker_exc(pCompiler, &copy, ppCursor);
    compareAndSelectInto(pCompiler, pInst, b, a, kGreater, kOne, ppCursor);
    // This call must come second, as it overwrites the zeros in a. Reading and writing a at once
    // works because the expansion goes channel by channel: a.y is still zero when channel y is
    // compared, after only a.x has been replaced.
    compareAndSelectInto(pCompiler, pInst, a, a, kLess, kMinusOne, ppCursor);
    copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    scmDeriveSrcTemp(&copy, 0, b, SCM_SELECT_XYZW);
    scmDeriveSrcTemp(&copy, 1, a, SCM_SELECT_XYZW);
    // At most one of the two halves is non-zero, so a bitwise or passes it through unchanged
    // without a float addition.
    scmOrWorker_exc(pCompiler, &copy, ppCursor);
    return 1;
}

// dst.j = (s0.j kind s1.j) ? 1.0 : 0 per written channel. Only the 1.0 takes a temporary, loaded
// once into a.x ahead of the loop; the 0 is an immediate source of the select.
int scmSgeSlt_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor, uint32_t kind) {
    const uint32_t a = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&copy, a, 1);
    scmDeriveSrcImmediate(&copy, 0, kOne);
    scmMovImmWorker_exc(pCompiler, &copy, ppCursor);
    for (uint32_t j = 0; j < 4; ++j) {
        if (!written(pInst->dst[0].writeMask, j)) {
            continue;
        }
        // The select of the previous round left its own operands in the copy, so each round starts
        // again from the instruction.
        copy = *pInst;
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
        deriveDstChannel(&copy, SCM_HIR_PREDICATE, SCM_SELECT_PREDICATE, j);
        scmDeriveSrcComponentFixed(&copy, 0, pInst, 0, j);
        scmDeriveSrcComponentFixed(&copy, 1, pInst, 1, j);
        copy.controls = kind;
        scmSetpWorker_exc(pCompiler, &copy, ppCursor);
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1S2);
        deriveDstChannel(&copy, pInst->dst[0].regType, pInst->dst[0].regNum, j);
        // deriveDstChannel drops the index, so an indexed destination needs it put back or the
        // select would write the wrong register.
        copy.dst[0].index0 = pInst->dst[0].index0;
        scmDeriveSrcTemp(&copy, 0, a, scmSelectAll(0).s);
        scmDeriveSrcImmediate(&copy, 1, 0);
        scmDeriveSrcRegister(&copy, 2, SCM_HIR_PREDICATE, SCM_SELECT_PREDICATE, scmSelectAll(j).s);
        scmSelWorker_exc(pCompiler, &copy, ppCursor);
    }
    return 1;
}

// 1.0 where s0 >= s1, otherwise 0.
int scmSgeWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmSgeSlt_exc(pCompiler, pInst, ppCursor, kGreaterEqual);
}

// 1.0 where s0 < s1, otherwise 0; scmSgnWorker_exc builds both of its halves from this.
int scmSltWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmSgeSlt_exc(pCompiler, pInst, ppCursor, kLess);
}

// dst.j = (s0.j kind threshold) ? s1.j : s2.j. The threshold is an index into the float or integer
// table, taken modulo 3, so 4 means entry 1. All compares are emitted before the first select, so
// a destination that is also source 0 is not overwritten while a compare still needs it.
int scmCmpCnd_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                  uint32_t threshold, uint32_t kind, uint32_t floatForm) {
    const uint32_t* thresholds = floatForm ? kFloatThresholds : kIntegerThresholds;
    const uint32_t value = thresholds[threshold % 3];
    const bool intoTemp = comparesIntoTemp(pInst);
    const uint32_t condType = intoTemp ? SCM_HIR_TEMP : SCM_HIR_PREDICATE;
    // The condition register is shared by both loops, one channel per lane. A temporary is
    // allocated only when the compare result is wanted as a value.
    const uint32_t condReg = intoTemp ? scmNextTmpRegNo_exc(pInst->owner) : SCM_SELECT_PREDICATE;
    for (uint32_t j = 0; j < 4; ++j) {
        if (!written(pInst->dst[0].writeMask, j)) {
            continue;
        }
        INSTR_DESCRIPTOR copy = *pInst;
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
        deriveDstChannel(&copy, condType, condReg, j);
        // All four selectors take component j's selector, so a source swizzled yxzw compares its y
        // in channel x. The source's modifier stays in force.
        for (uint32_t& s : copy.src[0].swizzle) {
            s = pInst->src[0].swizzle[j];
        }
        scmDeriveSrcImmediate(&copy, 1, value);
        copy.controls = kind;
        // Taken before the call, because the worker moves the cursor past the compare whose flags
        // are set afterwards.
        MIR_INST_EXC* pCompare = *ppCursor;
        if (scmSetpWorker_exc(pCompiler, &copy, ppCursor)) {
            // An RC flag the worker has set is kept; it is added when the result goes to a
            // temporary.
            scmSetMirFlag(pCompare, SCM_MIRF_RC, scmMirFlag(pCompare, SCM_MIRF_RC) || intoTemp);
            scmSetMirFlag(pCompare, SCM_MIRF_CMP_CND, true);
        }
    }
    for (uint32_t k = 0; k < 4; ++k) {
        if (!written(pInst->dst[0].writeMask, k)) {
            continue;
        }
        INSTR_DESCRIPTOR copy = *pInst;
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1S2);
        copy.dst[0].writeMask = 1u << k;
        copy.dst[0].index0 = 0;
        copy.dst[0].shiftScale = 0;
        // Sources 1 and 2 move down to places 0 and 1, since SEL expects the true value, the false
        // value and then the condition.
        scmDeriveSrcHir(&copy, 0, pInst, 1);
        scmDeriveSrcHir(&copy, 1, pInst, 2);
        scmDeriveSrcRegister(&copy, 2, condType, condReg, scmSelectAll(k).s);
        scmSelWorker_exc(pCompiler, &copy, ppCursor);
    }
    return 1;
}

// s0 >= 0.0 ? s1 : s2.
int scmCmpWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmCmpCnd_exc(pCompiler, pInst, ppCursor, 0, kGreaterEqual, 1);
}

// s0 > 0.5 ? s1 : s2.
int scmCndWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmCmpCnd_exc(pCompiler, pInst, ppCursor, 1, kGreater, 1);
}

// The D3D9 sign through the two scratch registers that sources 1 and 2 name: 1.0 where
// negative into the first, 1.0 where positive into the second, then second - first.
int scmSgnWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // Both halves compare source 0 with its own negation. For -2.0, -2.0 < 2.0 puts 1.0 into the
    // first scratch register, 2.0 < -2.0 puts 0 into the second, and 0 - 1.0 gives -1.0. Zero
    // fails both tests and gives 0.
    INSTR_DESCRIPTOR copy = *pInst;
    copy.dst[0].regType = pInst->src[1].regType;
    copy.dst[0].regNum = pInst->src[1].regNum;
    copy.dst[0].writeMask = SCM_WRITE_XYZW;
    scmDeriveSrcHir(&copy, 1, pInst, 0);
    copy.src[1].srcModifier = scmNegateModifier_exc(copy.src[1].srcModifier);
    scmSltWorker_exc(pCompiler, &copy, ppCursor);
    copy = *pInst;
    // Source 0 is read again here, after the first scratch register has been written in all four
    // channels. The two scratch registers must therefore differ from each other and from source 0.
    copy.dst[0].regType = pInst->src[2].regType;
    copy.dst[0].regNum = pInst->src[2].regNum;
    copy.dst[0].writeMask = SCM_WRITE_XYZW;
    scmDeriveSrcHir(&copy, 1, pInst, 0);
    copy.src[0].srcModifier = scmNegateModifier_exc(copy.src[0].srcModifier);
    scmSltWorker_exc(pCompiler, &copy, ppCursor);
    copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    scmDeriveSrcHir(&copy, 0, pInst, 1);
    // Modifier 1 negates the first scratch register, which turns the addition into second - first.
    copy.src[0].srcModifier = 1;
    scmDeriveSrcHir(&copy, 1, pInst, 2);
    scmAddWorker_exc(pCompiler, &copy, ppCursor);
    return 1;
}

// True when at least one of the four components of source 0 is all ones.
int scmAnyWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return reduce(pCompiler, pInst, scmOrWorker_exc, ppCursor);
}

// True only when all four components of source 0 are all ones.
int scmAllWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return reduce(pCompiler, pInst, scmAndWorker_exc, ppCursor);
}

// Differs from the NaN test only in the flag predicate read after the FMOV.
int scmIsInfWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return flagTest(pCompiler, pInst, SCM_INFINITY_FLAG_PREDICATE, ppCursor);
}

int scmIsNanWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return flagTest(pCompiler, pInst, SCM_NAN_FLAG_PREDICATE, ppCursor);
}
