// The operand patches of integer instructions: a source with a negate, absolute-value or
// negated-absolute-value modifier is computed into a temporary with integer operations
// and read from there without the modifier; a uniform immediate that fits 16 bits stays
// in the instruction, in source 1 where the operation is commutative.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "compiler/driver/decode_tables.h"

// The modifier patch of source `source` (0 to 2), signed (1) or unsigned (0); runs the
// source patch on the instruction first. Emits ahead of the instruction's own MIR. 1.
KQG_EXPORT int scmGeneralPatchForIntegerOperation_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                                      MIR_INST_EXC** ppCursor, uint32_t source, uint32_t signedForm);
// Destination 0 := |source 0| per written channel, as integers: a compare with 0 into the
// select predicate, then ISUB from 0 where negative and FMOV elsewhere. 1.
SCM_DECLARE_WORKER(scmIntegerAbsWorker_exc)

// 1 when the value fits 16 bits: -32768 to 32767 signed, 0 to 0xFFFF unsigned.
KQG_EXPORT int scmCanConvToInt16_exc(uint32_t value, uint32_t signedForm);
// Sources 0 and 1: an immediate that selects one value fitting 16 bits in every written
// channel is normalised to that value read in x; source 1 such an immediate is marked to
// stay (immediate-handling flag bit 0), or, with `commutative`, source 0 such an immediate
// is exchanged into source 1 and marked there.
KQG_EXPORT void scmGeneralPatchForIntegerImmSrc_exc(INSTR_DESCRIPTOR* pInst, uint32_t commutative,
                                                    uint32_t signedForm);

// Defines the patch `name`: the modifier patch of the sources listed, in order, signed (1)
// or unsigned (0). 1.
#define SCM_MODIFIER_PATCH(name, signedForm, ...)                                                  \
    int name(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) { \
        for (uint32_t source : {__VA_ARGS__}) {                                                    \
            scmGeneralPatchForIntegerOperation_exc(pCompiler, pInst, ppCursor, source, signedForm); \
        }                                                                                          \
        return 1;                                                                                  \
    }

// ---- the patches of the integer rows -----------------------------------------------------
#define SCM_INTEGER_PATCHES(X)                                                                                      \
    X(scmIaddPatch_exc) X(scmImadPatch_exc) X(scmUmadPatch_exc) X(scmImulPatch_exc) X(scmUmulPatch_exc)            \
    X(scmInegPatch_exc) X(scmIminPatch_exc) X(scmImaxPatch_exc) X(scmUminPatch_exc) X(scmUmaxPatch_exc)            \
    X(scmUdivPatch_exc) X(scmIdivPatch_exc) X(scmUaddcPatch_exc) X(scmUsubbPatch_exc) X(scmIshlPatch_exc)          \
    X(scmIshrPatch_exc) X(scmUshrPatch_exc)
SCM_INTEGER_PATCHES(SCM_DECLARE_PATCH)
// Source 1 := an immediate; the not worker reads source 0 twice instead.
SCM_DECLARE_PATCH(scmNotPatch_exc)
// Exchanges a constant-register source 0 with source 1, negating the exchanged modifier.
// No row calls it; 0 for a source-1 modifier of 10.
SCM_DECLARE_PATCH(scmNegExPatchDS0S1_exc)
