// The integer and bit instructions: one EU operation per written channel for most, short
// expansions for iadd with zero immediates, ineg, the 32-bit multiplies and multiply-adds
// with their 64-bit product, the carry and borrow of uaddc and usubb, the bit fields set
// up through the special register, and the conditional moves movc and swapc. Sources
// arrive patched (integer_operand_patches.h).
#pragma once

#include <cstdint>

#include "compiler/driver/decode_tables.h"

// The flag predicate that the carry of an IADD, or the borrow of an ISUB, sets when the
// operation updates the condition flags (a HIR predicate register, type 19).
constexpr uint32_t SCM_CARRY_FLAG_PREDICATE = 0x1107;

#define SCM_INTEGER_VALIDATORS(X)                                                                                   \
    X(scmNot_exc) X(scmIneg_exc) X(scmAnd_exc) X(scmOr_exc) X(scmNor_exc) X(scmXor_exc) X(scmIshl_exc)             \
    X(scmIshr_exc) X(scmUshr_exc) X(scmIadd_exc) X(scmImax_exc) X(scmImin_exc) X(scmUmax_exc) X(scmUmin_exc)       \
    X(scmDeal_exc) X(scmIClamp_exc) X(scmImad_exc) X(scmUmad_exc) X(scmMovc_exc) X(scmUbfe_exc) X(scmIbfe_exc)     \
    X(scmBfi_exc) X(scmF32to16_exc) X(scmF16to32_exc) X(scmCountBits_exc) X(scmBfrev_exc) X(scmFirstBitHi_exc)     \
    X(scmFirstBitLo_exc) X(scmFirstBitShi_exc) X(scmImul_exc) X(scmUmul_exc) X(scmUaddc_exc) X(scmUsubb_exc)       \
    X(scmSwapc_exc)
SCM_INTEGER_VALIDATORS(SCM_DECLARE_VALIDATOR)

// The rows' workers, and the building blocks other workers call (IADD, IADDI, ISUBI and
// DEALI of two sources, unsigned).
#define SCM_INTEGER_WORKERS(X)                                                                                      \
    X(scmAndWorker_exc) X(scmOrWorker_exc) X(scmXorWorker_exc) X(scmNorWorker_exc) X(scmNotWorker_exc)             \
    X(scmIshlWorker_exc) X(scmIshrWorker_exc) X(scmUshrWorker_exc) X(scmIminWorker_exc) X(scmImaxWorker_exc)       \
    X(scmUminWorker_exc) X(scmUmaxWorker_exc) X(scmIClampWorker_exc) X(scmDealWorker_exc)                          \
    X(scmCountBitsWorker_exc) X(scmBfrevWorker_exc) X(scmF16to32Worker_exc) X(scmF32to16Worker_exc)                \
    X(scmFirstBitLoWorker_exc) X(scmFirstBitHiWorker_exc) X(scmFirstBitShiWorker_exc) X(scmAddIWorker_exc)         \
    X(scmAddIImmWorker_exc) X(scmSubIImmWorker_exc) X(scmDealIWorker_exc) X(scmIaddWorker_exc)                     \
    X(scmInegWorker_exc) X(scmImadWorker_exc) X(scmUmadWorker_exc) X(scmImulWorker_exc) X(scmUmulWorker_exc)       \
    X(scmUaddcWorker_exc) X(scmUsubbWorker_exc) X(scmUbfeWorker_exc) X(scmIbfeWorker_exc) X(scmBfiWorker_exc)      \
    X(scmMovcWorker_exc) X(scmSwapcWorker_exc)
SCM_INTEGER_WORKERS(SCM_DECLARE_WORKER)

// dst.i = low word of s0.i * s1.i + s2.i, through IMUL32 into a temporary whose next
// channel takes the high word; signed (1) or unsigned (0). 0 when an IMUL32 failed.
KQG_EXPORT int scmCommonMad32_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                                  uint32_t signedForm);
// Destination 0 := the high words, destination 1 := the low words of s0 * s1; unsigned
// products into a null destination 0 by an immediate 0, 1 or power of two take a MOVIMM,
// a MOV or a shift. 0 when an IMUL32 failed.
KQG_EXPORT int scmCommonMul32_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                                  uint32_t signedForm);
