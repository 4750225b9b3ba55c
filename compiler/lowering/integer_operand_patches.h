// The operand patches of integer instructions: a source with a negate, absolute-value or
// negated-absolute-value modifier is computed into a temporary with integer operations
// and read from there without the modifier.
#pragma once

#include <cstdint>

#include "compiler/driver/decode_tables.h"

// The modifier patch of source `source` (0 to 2), signed (1) or unsigned (0); runs the
// source patch on the instruction first. Emits ahead of the instruction's own MIR. 1.
KQG_EXPORT int scmGeneralPatchForIntegerOperation_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                                      MIR_INST_EXC** ppCursor, uint32_t source, uint32_t signedForm);
// Destination 0 := |source 0| per written channel, as integers: a compare with 0 into the
// select predicate, then ISUB from 0 where negative and FMOV elsewhere. 1.
SCM_DECLARE_WORKER(scmIntegerAbsWorker_exc)
