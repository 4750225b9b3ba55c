// The comparisons and the instructions built from a comparison and a select: the D3D10
// float and integer compares, step, sign, sge and slt, the D3D9 cmp, cnd and sgn, the
// reductions any and all, and the tests isInf and isNan.
#pragma once

#include <cstdint>

#include "compiler/driver/decode_tables.h"

// The flag predicates the condition flags set after an FMOV that updates them: infinite,
// not a number (HIR predicate registers, type 19).
constexpr uint32_t SCM_INFINITY_FLAG_PREDICATE = 0x1106;
constexpr uint32_t SCM_NAN_FLAG_PREDICATE = 0x1108;

// 1 when the EU reads the 32-bit value from its predefined constants for the operation:
// 0, 0.25, 0.5, 1.0, 2.0, 4.0 and the integers +1 and -1 for every operation, the negated
// floats for those that negate a source (FMAD, FMAD2, SEL, FADD to FCMP, FRC to FPTF).
KQG_EXPORT int SRC_IS_PDC(uint32_t opcodeWord, uint32_t value);

// dst.j = (s0.j kind s1.j) ? 1.0 : 0.0 per written channel.
KQG_EXPORT int scmSgeSlt_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                             uint32_t kind);
// dst.j = (s0.j kind threshold) ? s1.j : s2.j, the threshold 0, 1 or 2 standing for 0.0,
// 0.5 and 1.0 (with `floatForm`; else the integers 0 and 1 for 0 and 2).
KQG_EXPORT int scmCmpCnd_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                             uint32_t threshold, uint32_t kind, uint32_t floatForm);

#define SCM_COMPARISON_PATCHES(X) \
    X(scmIeqPatch_exc) X(scmInePatch_exc) X(scmIltPatch_exc) X(scmIgePatch_exc) X(scmUltPatch_exc) X(scmUgePatch_exc)
SCM_COMPARISON_PATCHES(SCM_DECLARE_PATCH)

#define SCM_COMPARISON_WORKERS(X)                                                                                   \
    X(scmEqWorker_exc) X(scmNeWorker_exc) X(scmLtWorker_exc) X(scmGeWorker_exc) X(scmIeqWorker_exc)                \
    X(scmIneWorker_exc) X(scmIltWorker_exc) X(scmIgeWorker_exc) X(scmUltWorker_exc) X(scmUgeWorker_exc)            \
    X(scmStepWorker_exc) X(scmSignWorker_exc) X(scmSgeWorker_exc) X(scmSltWorker_exc) X(scmCmpWorker_exc)          \
    X(scmCndWorker_exc) X(scmSgnWorker_exc) X(scmAnyWorker_exc) X(scmAllWorker_exc) X(scmIsInfWorker_exc)          \
    X(scmIsNanWorker_exc)
SCM_COMPARISON_WORKERS(SCM_DECLARE_WORKER)
