/*
 * Lowers integer, bitwise, bit-field and conditional-move instructions to EU operations. Simple
 * workers hand the descriptor straight to an ALU emitter, while the expansions copy it, reduce it
 * to one channel and a smaller operand shape, and emit several instructions from the copies. The
 * emission position is shared through ppCursor: *ppCursor is the record the next emission fills,
 * and an emission moves it on, so flags are set on it beforehand. Multiplications, carries and
 * swaps pass intermediate values through a temporary taken from the instruction's owner.
 * Signedness is mostly a choice between two emitters for the same opcode.
 */
#include "compiler/lowering/integer_arithmetic.h"

#include <bit>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/mir_dispatch.h"
#include "compiler/driver/source_patches.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/compare_select.h"
#include "compiler/lowering/derived_instructions.h"

namespace {

// Comparison code that selectChannel puts in the controls of its predicate-setting step, so that
// the lane holds where the condition differs from 0.
constexpr uint32_t kNotEqual = 5;
// The special register that SETSR writes and BFE and BFI read.
constexpr uint32_t kSpecialRegister = SCM_HIR_INTERNAL_63;
// The control immediates of FFTP and FFB.
constexpr uint32_t kHalfFloatControl = 0x4000;
// The signed and unsigned searches from the top share kFirstBitHigh; only the emitter they go
// through tells them apart.
constexpr uint32_t kFirstBitLow = 0, kFirstBitHigh = 1;

// Masks hold one bit per channel, x in bit 0: mask 5 writes channels 0 and 2.
bool written(uint32_t mask, uint32_t j) { return (mask >> j) & 1; }
bool isImmediate(const VSSOURCE_tag& src) { return src.regType == SCM_HIR_IMMEDIATE; }
// The immediate's value in the component channel j selects.
uint32_t selected(const VSSOURCE_tag& src, uint32_t j) { return src.srcValue[src.swizzle[j] & 3]; }

// Takes its arguments in the order of scm2OP_ALU_exc, so a caller switches signedness by switching
// the function and keeps the opcode.
int signedOp(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t opcodeWord, MIR_INST_EXC** ppCursor) {
    return scm2OP_ALU_Sign_exc(pCompiler, pInst, opcodeWord, ppCursor);
}

// The immediate form when source 1 is an immediate.
uint32_t immediateForm(const INSTR_DESCRIPTOR* pInst, uint32_t registerForm, uint32_t immediateForm) {
    // Only source 1 is tested: an immediate in source 0 still gets the register form.
    return isImmediate(pInst->src[1]) ? immediateForm : registerForm;
}

// Source 1 := the immediate v in every component, on a copy with two sources.
int withImmediate(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t opcodeWord, uint32_t v,
                  bool signedForm, MIR_INST_EXC** ppCursor) {
    // The copy keeps the caller's descriptor intact, since the operand shape and source 1 are both
    // replaced here.
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    scmDeriveSrcImmediate(&copy, 1, v);
    // With v in all four components, whichever component a channel's swizzle selects yields the
    // same control value.
    for (uint32_t& c : copy.src[1].srcValue) {
        c = v;
    }
    return signedForm ? signedOp(pCompiler, &copy, opcodeWord, ppCursor)
                      : scm2OP_ALU_exc(pCompiler, &copy, opcodeWord, ppCursor);
}

// Destination 0 := destination d of the instruction, channel j only.
void deriveDstChannel(INSTR_DESCRIPTOR* pCopy, const INSTR_DESCRIPTOR* pInst, uint32_t d, uint32_t j) {
    // The operand is copied whole before its mask is narrowed, so it keeps its register. With d =
    // 1 the second result of a two-destination instruction can go through emitters that write
    // destination 0; j = 2 gives the mask 4.
    pCopy->dst[0] = pInst->dst[d];
    pCopy->dst[0].writeMask = 1u << j;
}

// A move of source 0 of the copy into its destination, one operand.
int move(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pCopy, MIR_INST_EXC** ppCursor) {
    // The copy is left in the one-source shape, so a caller that reuses it for a two-source step
    // has to derive the operands again.
    scmDeriveOperands(pCopy, SCM_OPERANDS_DS0);
    return scmMovWorker_exc(pCompiler, pCopy, ppCursor);
}

// t.x := low word, t.y := high word of s0 * s1 in the components channel i selects.
int multiplyInto(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t t, uint32_t i,
                 bool signedForm, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    // The mask names x alone although the product fills x and y: one channel means one multiply,
    // and the high word arrives with it.
    scmDeriveDstTemp(&copy, t, 1);
    scmDeriveSrcComponent(&copy, 0, pInst, 0, i);
    scmDeriveSrcComponent(&copy, 1, pInst, 1, i);
    copy.replicationCount = 1;
    // The flag belongs to the record the multiply is about to fill. After the emission *ppCursor
    // is already the next record, so this cannot move below the call.
    scmSetMirFlag(*ppCursor, SCM_MIRF_SECOND_RESULT, false);
    return signedForm ? signedOp(pCompiler, &copy, EU_IMUL32, ppCursor)
                      : scm2OP_ALU_exc(pCompiler, &copy, EU_IMUL32, ppCursor);
}

// The unsigned product into a null high word by an immediate 0, 1 or 2^n: MOVIMM 0, MOV
// or a shift by n into destination 1, channel i. False when no shortcut applies.
bool multiplyShortcut(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t i,
                      MIR_INST_EXC** ppCursor) {
    // Index of the source that remains an operand once the constant one is folded away. If both
    // are immediates, source 0 supplies the constant and source 1 remains.
    uint32_t other = 0;
    uint32_t c = 0;
    if (isImmediate(pInst->src[0])) {
        c = selected(pInst->src[0], i);
        other = 1;
    } else if (isImmediate(pInst->src[1])) {
        c = selected(pInst->src[1], i);
    } else {
        return false;
    }
    // Zero has no bit set, so the test for c > 1 is what lets it through to the MOVIMM case. A
    // constant 6 has two bits set and takes the full multiply; 8 goes on to the shift.
    if (c > 1 && !std::has_single_bit(c)) {
        return false;
    }
    // The null high word is decoded with all four channels; only the channels the low word
    // writes are written.
    if (!written(pInst->dst[1].writeMask, i)) {
        return true;
    }
    INSTR_DESCRIPTOR copy = *pInst;
    deriveDstChannel(&copy, pInst, 1, i);
    // Multiplying by 0 needs neither source, so the remaining one is dropped and the constant 0 is
    // written.
    if (c == 0) {
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
        scmDeriveSrcImmediate(&copy, 0, 0);
        scmMovImmWorker_exc(pCompiler, &copy, ppCursor);
    } else if (c == 1) {
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
        scmDeriveSrcHir(&copy, 0, pInst, other);
        scmScalar_ALU_exc(pCompiler, &copy, EU_MOV, ppCursor);
    } else {
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
        // The operand is taken from pInst, not from the copy, so it lands in slot 0 whichever side
        // the constant was on; slot 1 is then free for the shift count.
        scmDeriveSrcHir(&copy, 0, pInst, other);
        // The number of trailing zeros is the exponent: c = 16 gives a shift by 4, and c =
        // 0x80000000 gives 31, the largest count possible here. Bits shifted out belong to the
        // high word, which nobody reads.
        scmDeriveSrcImmediate(&copy, 1, static_cast<uint32_t>(std::countr_zero(c)));
        scmIshlWorker_exc(pCompiler, &copy, ppCursor);
    }
    return true;
}

// t.x := s0 +/- s1 in the components channel j selects, setting the carry or borrow flag.
int addWithCarry(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t opcodeWord,
                 MIR_INST_EXC** ppCursor) {
    // One temporary serves all channels, because each channel moves its sum out before the next
    // one overwrites it.
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    // A channel that only one destination writes still needs the addition. Masks 1 and 3 give 3,
    // so y is added for its carry alone.
    const uint32_t mask = pInst->dst[0].writeMask | pInst->dst[1].writeMask;
    for (uint32_t j = 0; j < 4; ++j) {
        if (!written(mask, j)) {
            continue;
        }
        INSTR_DESCRIPTOR copy = *pInst;
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
        scmDeriveDstTemp(&copy, t, 1);
        scmDeriveSrcComponent(&copy, 0, pInst, 0, j);
        scmDeriveSrcComponent(&copy, 1, pInst, 1, j);
        // Marks the record the addition is about to fill, so it has to precede the emission, which
        // moves the cursor on.
        scmSetMirFlag(*ppCursor, SCM_MIRF_SETS_CC, true);
        if (!scm2OP_ALU_exc(pCompiler, &copy, opcodeWord, ppCursor)) {
            return 0;
        }
        // The carry is moved out within the same iteration, since the next channel's addition sets
        // the same flag again.
        if (written(pInst->dst[1].writeMask, j)) {
            deriveDstChannel(&copy, pInst, 1, j);
            scmDeriveSrcRegister(&copy, 0, SCM_HIR_PREDICATE, SCM_CARRY_FLAG_PREDICATE, scmSelectAll(0).s);
            move(pCompiler, &copy, ppCursor);
        }
        if (written(pInst->dst[0].writeMask, j)) {
            // Within a channel the result waits in t.x until here, so both sources have been read
            // before either destination changes.
            deriveDstChannel(&copy, pInst, 0, j);
            scmDeriveSrcTemp(&copy, 0, t, scmSelectAll(0).s);
            move(pCompiler, &copy, ppCursor);
        }
    }
    return 1;
}

// SETSR of sources 0 and 1 (width and offset) into the special register, channel j,
// linked to the bit-field operation that follows it.
void setSpecialRegister(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t j,
                        MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    // The temporary form supplies the register number 0 and the channel; the register type is
    // replaced on the next line, so the order matters.
    scmDeriveDstTemp(&copy, 0, 1u << j);
    copy.dst[0].regType = kSpecialRegister;
    // Keeps hold of the SETSR record, because the emission moves the cursor past it.
    MIR_INST_EXC* pSetsr = *ppCursor;
    if (scm2OP_ALU_exc(pCompiler, &copy, EU_SETSR, ppCursor)) {
        scmSetMirFlag(pSetsr, SCM_MIRF_BUNDLE, true);
        scmSetMirFlag(pSetsr, SCM_MIRF_PAIR, true);
        // After the emission *ppCursor is the record that will be filled next. The caller must
        // therefore emit its BFE or BFI at once; any instruction put in between would become the
        // partner instead.
        pSetsr->partner = *ppCursor;
    }
}

// Sources 0 and 1 (width and offset) travel through the special register, which leaves BFE with
// source 2, the value, as its only operand. Each written channel gets its own SETSR and BFE pair.
int bitFieldExtract(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, bool signedForm,
                    MIR_INST_EXC** ppCursor) {
    for (uint32_t j = 0; j < 4; ++j) {
        if (!written(pInst->dst[0].writeMask, j)) {
            continue;
        }
        setSpecialRegister(pCompiler, pInst, j, ppCursor);
        INSTR_DESCRIPTOR copy = *pInst;
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
        deriveDstChannel(&copy, pInst, 0, j);
        scmDeriveSrcHir(&copy, 0, pInst, 2);
        // At this point the cursor is the BFE record. Set before setSpecialRegister, the flag
        // would land on the SETSR instead.
        scmSetMirFlag(*ppCursor, SCM_MIRF_SIGNED, signedForm);
        scmScalar_ALU_exc(pCompiler, &copy, EU_BFE, ppCursor);
    }
    return 1;
}

// movc with an immediate condition: plain moves of source 1 or 2 by the condition's bits.
void movesByImmediate(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    for (uint32_t j = 0; j < 4; ++j) {
        if (!written(pInst->dst[0].writeMask, j)) {
            continue;
        }
        INSTR_DESCRIPTOR copy = *pInst;
        copy.dst[0].writeMask = 1u << j;
        // The choice is made at compile time, channel by channel, and any nonzero bit pattern
        // counts as true. With a condition of (1, 0, 0, 0) and an identity swizzle, x comes from
        // source 1 and y, z and w from source 2.
        scmDeriveSrcHir(&copy, 0, pInst, selected(pInst->src[0], j) != 0 ? 1 : 2);
        move(pCompiler, &copy, ppCursor);
    }
}

// Channel k of the destination := the source, where the select predicate's lane k holds
// (or, negated, where it does not), and where the instruction's own predicate holds.
void moveWhere(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t k, uint32_t source, bool negated,
               MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR copy = *pInst;
    deriveDstChannel(&copy, pInst, 0, k);
    scmDeriveSrcHir(&copy, 0, pInst, source);
    constexpr uint32_t kEveryLane = 0x55;  // a packed swizzle times k: lane k in every selector
    // The multiplication copies k into all four 2-bit selectors: k = 2 gives 0xAA, which is 2 in
    // each of them.
    copy.pred = {SCM_PRED_PRESENT | (negated ? SCM_PRED_NEGATED : 0u), SCM_SELECT_PREDICATE, k * kEveryLane};
    // The first predicate slot is taken by the select lane, so the instruction's own predicate
    // goes into the second. Without it the move would also write where the instruction is
    // predicated off.
    copy.pred2 = pInst->pred;
    scmMirPredicatePatch_exc(pCompiler, &copy, ppCursor);
    move(pCompiler, &copy, ppCursor);
}

// movc of channel k: equal immediates move; otherwise the condition against 0 into the
// select predicate and one move of each source under it and its complement. SEL would
// flush its sources as floats, turning every small integer (a denormal) into 0; a move
// passes the bits as they are, and each lane takes exactly one of the two moves, so a
// source that is also the destination is read before it changes.
void selectChannel(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t k, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR copy = *pInst;
    copy.dst[0].writeMask = 1u << k;
    const VSSOURCE_tag& s1 = pInst->src[1];
    const VSSOURCE_tag& s2 = pInst->src[2];
    // When both choices are the same constant in this channel, the condition cannot matter, so the
    // comparison and the predicate are saved. The values are compared after the swizzle, as
    // channel k sees them.
    if (isImmediate(s1) && isImmediate(s2) && selected(s1, k) == selected(s2, k)) {
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
        scmDeriveSrcHir(&copy, 0, pInst, 1);
        scmFMovWorker_exc(pCompiler, &copy, ppCursor);
        return;
    }
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    // The comparison writes lane k, the lane both moves below read. As above, the register type
    // has to be set after the temporary form has been derived.
    scmDeriveDstTemp(&copy, SCM_SELECT_PREDICATE, 1u << k);
    copy.dst[0].regType = SCM_HIR_PREDICATE;
    scmDeriveSrcComponent(&copy, 0, pInst, 0, k);
    scmDeriveSrcImmediate(&copy, 1, 0);
    copy.controls = kNotEqual;
    scmSetpWorker_exc(pCompiler, &copy, ppCursor);
    // A nonzero condition selects source 1, and the negated lane selects source 2. The comparison
    // must come before both moves, which have no other record of the condition.
    moveWhere(pCompiler, pInst, k, 1, false, ppCursor);
    moveWhere(pCompiler, pInst, k, 2, true, ppCursor);
}

}  // namespace

// ---- validators --------------------------------------------------------------------------

#define SCM_INTEGER_VALIDATOR(name, family) \
    int name(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst) { return family(pCompiler, pInst); }

// Each of these returns the result of its family's check unchanged, so instructions with the same
// operand shape are checked alike. Signed and unsigned twins, such as imad and umad or ibfe and
// ubfe, share a family.
SCM_INTEGER_VALIDATOR(scmNot_exc, scmValidate_DS0_exc)
SCM_INTEGER_VALIDATOR(scmIneg_exc, scmValidate_DS0_exc)
SCM_INTEGER_VALIDATOR(scmAnd_exc, scmValidate_DS0S1_exc)
SCM_INTEGER_VALIDATOR(scmOr_exc, scmValidate_DS0S1_exc)
SCM_INTEGER_VALIDATOR(scmNor_exc, scmValidate_DS0S1_exc)
SCM_INTEGER_VALIDATOR(scmXor_exc, scmValidate_DS0S1_exc)
SCM_INTEGER_VALIDATOR(scmIshl_exc, scmValidate_DS0S1_exc)
SCM_INTEGER_VALIDATOR(scmIshr_exc, scmValidate_DS0S1_exc)
SCM_INTEGER_VALIDATOR(scmUshr_exc, scmValidate_DS0S1_exc)
SCM_INTEGER_VALIDATOR(scmIadd_exc, scmValidate_DS0S1_exc)
SCM_INTEGER_VALIDATOR(scmImax_exc, scmValidate_DS0S1_exc)
SCM_INTEGER_VALIDATOR(scmImin_exc, scmValidate_DS0S1_exc)
SCM_INTEGER_VALIDATOR(scmUmax_exc, scmValidate_DS0S1_exc)
SCM_INTEGER_VALIDATOR(scmUmin_exc, scmValidate_DS0S1_exc)
SCM_INTEGER_VALIDATOR(scmDeal_exc, scmValidate_DS0S1_exc)
SCM_INTEGER_VALIDATOR(scmIClamp_exc, scmValidate_DS0S1_exc)
SCM_INTEGER_VALIDATOR(scmImad_exc, scmValidate_DS0S1S2_exc)
SCM_INTEGER_VALIDATOR(scmUmad_exc, scmValidate_DS0S1S2_exc)
SCM_INTEGER_VALIDATOR(scmMovc_exc, scmValidate_DS0S1S2_exc)
SCM_INTEGER_VALIDATOR(scmUbfe_exc, scmValidate_DS0S1S2_exc)
SCM_INTEGER_VALIDATOR(scmIbfe_exc, scmValidate_DS0S1S2_exc)
SCM_INTEGER_VALIDATOR(scmBfi_exc, scmValidate_DS0S1S2S3_exc)
SCM_INTEGER_VALIDATOR(scmF32to16_exc, scmValidate_D1S0_exc)
SCM_INTEGER_VALIDATOR(scmF16to32_exc, scmValidate_D1S0_exc)
SCM_INTEGER_VALIDATOR(scmCountBits_exc, scmValidate_D1S0_exc)
SCM_INTEGER_VALIDATOR(scmBfrev_exc, scmValidate_D1S0_exc)
SCM_INTEGER_VALIDATOR(scmFirstBitHi_exc, scmValidate_D1S0_exc)
SCM_INTEGER_VALIDATOR(scmFirstBitLo_exc, scmValidate_D1S0_exc)
SCM_INTEGER_VALIDATOR(scmFirstBitShi_exc, scmValidate_D1S0_exc)
SCM_INTEGER_VALIDATOR(scmImul_exc, scmValidate_D1S0S1_exc)
SCM_INTEGER_VALIDATOR(scmUmul_exc, scmValidate_D1S0S1_exc)
SCM_INTEGER_VALIDATOR(scmUaddc_exc, scmValidate_D1S0S1_exc)
SCM_INTEGER_VALIDATOR(scmUsubb_exc, scmValidate_D1S0S1_exc)
SCM_INTEGER_VALIDATOR(scmSwapc_exc, scmValidate_D1S0S1_exc)

// ---- one EU operation per written channel -------------------------------------------------

int scmAndWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // The descriptor passes through unchanged; the emitter takes the operands and the write mask
    // from it.
    return scm2OP_ALU_exc(pCompiler, pInst, EU_AND, ppCursor);
}

int scmOrWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scm2OP_ALU_exc(pCompiler, pInst, EU_OR, ppCursor);
}

int scmXorWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scm2OP_ALU_exc(pCompiler, pInst, EU_XOR, ppCursor);
}

int scmNorWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scm2OP_ALU_exc(pCompiler, pInst, EU_NOR, ppCursor);
}

// not a = NOR(a, a).
int scmNotWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR copy = *pInst;
    // The instruction has one source, so the operand shape is widened to two before source 0 is
    // repeated in slot 1.
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    scmDeriveSrcHir(&copy, 1, pInst, 0);
    return scm2OP_ALU_exc(pCompiler, &copy, EU_NOR, ppCursor);
}

// A left shift gives the same bits for signed and unsigned values, so there is one worker for
// both. multiplyShortcut also uses it for products by a power of two.
int scmIshlWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scm2OP_ALU_exc(pCompiler, pInst, immediateForm(pInst, EU_SHL, EU_SHLI), ppCursor);
}

// The signed shift right is arithmetic.
int scmIshrWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return signedOp(pCompiler, pInst, immediateForm(pInst, EU_SHR, EU_SHRI), ppCursor);
}

// Same opcodes as the signed shift, but through the unsigned emitter, so zeros come in from the
// top: 0x80000000 shifted by 4 gives 0x08000000 here and 0xF8000000 in scmIshrWorker_exc.
int scmUshrWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scm2OP_ALU_exc(pCompiler, pInst, immediateForm(pInst, EU_SHR, EU_SHRI), ppCursor);
}

int scmIminWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return signedOp(pCompiler, pInst, EU_IMIN, ppCursor);
}

int scmImaxWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return signedOp(pCompiler, pInst, EU_IMAX, ppCursor);
}

// Shares EU_IMIN with the signed minimum and differs only in the emitter. Of 0xFFFFFFFF and 1 the
// unsigned minimum is 1, while the signed one is 0xFFFFFFFF, that is -1.
int scmUminWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scm2OP_ALU_exc(pCompiler, pInst, EU_IMIN, ppCursor);
}

// The mirror case: of 0xFFFFFFFF and 1 the unsigned maximum is 0xFFFFFFFF, the signed one 1.
int scmUmaxWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scm2OP_ALU_exc(pCompiler, pInst, EU_IMAX, ppCursor);
}

int scmIClampWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scm2OP_ALU_exc(pCompiler, pInst, EU_ICLAMP, ppCursor);
}

int scmDealWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scm2OP_ALU_exc(pCompiler, pInst, EU_DEAL, ppCursor);
}

// One-source operations like this and the next two go through the scalar emitter, which needs no
// second operand.
int scmCountBitsWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmScalar_ALU_exc(pCompiler, pInst, EU_CBS, ppCursor);
}

int scmBfrevWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmScalar_ALU_exc(pCompiler, pInst, EU_BFREV, ppCursor);
}

int scmF16to32Worker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmScalar_ALU_exc(pCompiler, pInst, EU_FPTF, ppCursor);
}

// The instruction has a single source, but EU_FFTP takes its control as an immediate second one;
// the opposite conversion above needs none.
int scmF32to16Worker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return withImmediate(pCompiler, pInst, EU_FFTP, kHalfFloatControl, true, ppCursor);
}

// Both search directions use EU_FFB; the immediate in source 1 tells it which.
int scmFirstBitLoWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return withImmediate(pCompiler, pInst, EU_FFB, kFirstBitLow, false, ppCursor);
}

int scmFirstBitHiWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return withImmediate(pCompiler, pInst, EU_FFB, kFirstBitHigh, false, ppCursor);
}

// Differs from scmFirstBitHiWorker_exc only in the signed emitter: for a negative value the search
// is for the highest 0 bit rather than the highest 1 bit.
int scmFirstBitShiWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return withImmediate(pCompiler, pInst, EU_FFB, kFirstBitHigh, true, ppCursor);
}

// Emits the addition as given. Dropping additions of 0 is left to scmIaddWorker_exc.
int scmAddIWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scm2OP_ALU_exc(pCompiler, pInst, EU_IADD, ppCursor);
}

// The opcode is fixed to the immediate form without a look at source 1, unlike in immediateForm,
// so the caller must already have an immediate there. The same holds for the subtraction below.
int scmAddIImmWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scm2OP_ALU_exc(pCompiler, pInst, EU_IADDI, ppCursor);
}

int scmSubIImmWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scm2OP_ALU_exc(pCompiler, pInst, EU_ISUBI, ppCursor);
}

int scmDealIWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scm2OP_ALU_exc(pCompiler, pInst, EU_DEALI, ppCursor);
}

// ---- expansions --------------------------------------------------------------------------

// A channel that adds an immediate 0 is a MOV of the other source; the rest one IADD or
// IADDI each.
int scmIaddWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    uint32_t remaining = pInst->dst[0].writeMask & SCM_WRITE_XYZW;
    for (uint32_t j = 0; j < 4; ++j) {
        if (!written(remaining, j)) {
            continue;
        }
        // The value 2 is not a source index here but means that neither source is a constant 0, so
        // the channel stays for the addition.
        uint32_t other = 2;
        // If both sources are 0 in this channel, source 1 is moved, which is also 0 and so still
        // the right sum.
        if (isImmediate(pInst->src[0]) && selected(pInst->src[0], j) == 0) {
            other = 1;
        } else if (isImmediate(pInst->src[1]) && selected(pInst->src[1], j) == 0) {
            other = 0;
        }
        if (other == 2) {
            continue;
        }
        INSTR_DESCRIPTOR copy = *pInst;
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
        copy.dst[0].writeMask = 1u << j;
        scmDeriveSrcHir(&copy, 0, pInst, other);
        scmScalar_ALU_exc(pCompiler, &copy, EU_MOV, ppCursor);
        remaining &= ~(1u << j);
    }
    // This changes the caller's descriptor: only the channels still to be added stay in its mask.
    // With mask 7 and source 1 the immediates (0, 4, 0), x and z become moves and the mask shrinks
    // to 2, leaving one IADDI for y.
    pInst->dst[0].writeMask = remaining;
    // With every channel already moved there is nothing to add, and the emitter is not called with
    // an empty mask.
    if (remaining == 0) {
        return 1;
    }
    return signedOp(pCompiler, pInst, immediateForm(pInst, EU_IADD, EU_IADDI), ppCursor);
}

// -a = 0 - a.
int scmInegWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    scmDeriveSrcHir(&copy, 1, pInst, 0);
    copy.src[1].addrFlags = static_cast<uint8_t>(copy.src[1].addrFlags & ~SCM_SRC_REL_CLEARED);
    // EU_ISUB subtracts source 1 from source 0, so the constant belongs in slot 0 and the operand
    // in slot 1. An input of 5 gives 0xFFFFFFFB; 0x80000000 wraps round to itself.
    scmDeriveSrcImmediate(&copy, 0, 0);
    return signedOp(pCompiler, &copy, EU_ISUB, ppCursor);
}

// Multiplies each channel into a temporary and adds source 2 to the low word, so the result is
// taken modulo 2^32 and the high word is dropped. The low word is the same for both signs:
// 0xFFFFFFFF times 2 ends in 0xFFFFFFFE either way.
int scmCommonMad32_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                       uint32_t signedForm) {
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    for (uint32_t i = 0; i < 4; ++i) {
        if (!written(pInst->dst[0].writeMask, i)) {
            continue;
        }
        if (!multiplyInto(pCompiler, pInst, t, i, signedForm != 0, ppCursor)) {
            return 0;
        }
        INSTR_DESCRIPTOR copy = *pInst;
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
        deriveDstChannel(&copy, pInst, 0, i);
        // The product is in t.x whatever channel is being written, so every selector must point at
        // component 0.
        scmDeriveSrcTemp(&copy, 0, t, scmSelectAll(0).s);
        scmDeriveSrcHir(&copy, 1, pInst, 2);
        copy.replicationCount = 0;
        scmUaddWorker_exc(pCompiler, &copy, ppCursor);
    }
    return 1;
}

int scmImadWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmCommonMad32_exc(pCompiler, pInst, ppCursor, 1);
}

int scmUmadWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmCommonMad32_exc(pCompiler, pInst, ppCursor, 0);
}

int scmCommonMul32_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                       uint32_t signedForm) {
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    // The shortcuts produce the low word only, so they apply only when the high word goes to the
    // null register, and only to the unsigned form.
    const bool shortcuts = signedForm == 0 && pInst->dst[0].regType == SCM_HIR_NULL;
    const uint32_t mask = pInst->dst[0].writeMask | pInst->dst[1].writeMask;
    for (uint32_t i = 0; i < 4; ++i) {
        // The shortcut emits as it tests: a true result means the channel is finished, so the full
        // multiply must be skipped.
        if (!written(mask, i) || (shortcuts && multiplyShortcut(pCompiler, pInst, i, ppCursor))) {
            continue;
        }
        if (!multiplyInto(pCompiler, pInst, t, i, signedForm != 0, ppCursor)) {
            return 0;
        }
        INSTR_DESCRIPTOR copy = *pInst;
        // Destination 0 takes the high word, from t.y, and destination 1 the low word, from t.x.
        // For 0x10000 times 0x10000 that is 1 and 0. Both words sit in t, so writing one
        // destination cannot disturb the other.
        if (written(pInst->dst[0].writeMask, i)) {
            deriveDstChannel(&copy, pInst, 0, i);
            scmDeriveSrcTemp(&copy, 0, t, scmSelectAll(1).s);
            move(pCompiler, &copy, ppCursor);
        }
        if (written(pInst->dst[1].writeMask, i)) {
            deriveDstChannel(&copy, pInst, 1, i);
            scmDeriveSrcTemp(&copy, 0, t, scmSelectAll(0).s);
            move(pCompiler, &copy, ppCursor);
        }
    }
    return 1;
}

// Here the sign matters, because the high word is kept: 0xFFFFFFFF times 2 has the high word
// 0xFFFFFFFF when signed and 1 when unsigned.
int scmImulWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmCommonMul32_exc(pCompiler, pInst, ppCursor, 1);
}

int scmUmulWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmCommonMul32_exc(pCompiler, pInst, ppCursor, 0);
}

// Destination 0 receives the sum and destination 1 the carry: 0xFFFFFFFF + 1 leaves 0 in the first
// and sets the carry for the second.
int scmUaddcWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return addWithCarry(pCompiler, pInst, EU_IADD, ppCursor);
}

int scmUsubbWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return addWithCarry(pCompiler, pInst, EU_ISUB, ppCursor);
}

int scmUbfeWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return bitFieldExtract(pCompiler, pInst, false, ppCursor);
}

// The signed form extends the field's top bit: a 4-bit field holding 1010 reads as -6 here and as
// 10 in scmUbfeWorker_exc.
int scmIbfeWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return bitFieldExtract(pCompiler, pInst, true, ppCursor);
}

// Width and offset into the special register, then BFI of the insert (source 2) into the
// base (source 3).
int scmBfiWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    for (uint32_t j = 0; j < 4; ++j) {
        if (!written(pInst->dst[0].writeMask, j)) {
            continue;
        }
        // Must come directly before the BFI, which is linked to it as its partner. With width 4
        // and offset 8, inserting 0xA into 0xFFFFFFFF gives 0xFFFFFAFF.
        setSpecialRegister(pCompiler, pInst, j, ppCursor);
        INSTR_DESCRIPTOR copy = *pInst;
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
        deriveDstChannel(&copy, pInst, 0, j);
        // Sources 0 and 1 have already gone into the special register, so the remaining two move
        // down into slots 0 and 1.
        scmDeriveSrcHir(&copy, 0, pInst, 2);
        scmDeriveSrcHir(&copy, 1, pInst, 3);
        scm2OP_ALU_exc(pCompiler, &copy, EU_BFI, ppCursor);
    }
    return 1;
}

int scmMovcWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // A constant condition is resolved now and needs neither a comparison nor a predicate.
    // Otherwise each written channel gets its own selection.
    if (isImmediate(pInst->src[0])) {
        movesByImmediate(pCompiler, pInst, ppCursor);
        return 1;
    }
    for (uint32_t k = 0; k < 4; ++k) {
        if (written(pInst->dst[0].writeMask, k)) {
            selectChannel(pCompiler, pInst, k, ppCursor);
        }
    }
    return 1;
}

// Destination 0 is written last, from a temporary, so that the second select still reads
// what a destination-0 source held before the instruction.
int scmSwapcWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1S2);
    scmDeriveDstTemp(&copy, t, pInst->dst[0].writeMask);
    // Sources 1 and 2 trade places for destination 0, while the second select keeps their order.
    // With A in source 1 and B in source 2, a nonzero condition gives B in destination 0 and A in
    // destination 1; a zero condition gives A and B.
    scmDeriveSrcHir(&copy, 1, pInst, 2);
    scmDeriveSrcHir(&copy, 2, pInst, 1);
    scmMovcWorker_exc(pCompiler, &copy, ppCursor);
    // Starts again from the instruction, since the copy still has the exchanged sources and the
    // temporary as its destination.
    copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1S2);
    copy.dst[0] = pInst->dst[1];
    scmMovcWorker_exc(pCompiler, &copy, ppCursor);
    copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    // The temporary was written under destination 0's own mask, so each channel reads back its own
    // component and no swizzle is needed.
    scmDeriveSrcTemp(&copy, 0, t, SCM_SELECT_XYZW);
    scmMovWorker_exc(pCompiler, &copy, ppCursor);
    return 1;
}
