// The float instructions that lower into several EU operations: lrp, the dot products
// (one common expansion behind dp2, dp3, dp4 and dp2add), dph, the normalisations and the
// matrix products. mad, with its per-channel split, is a row of alu_one_to_one.h.
#pragma once

#include <cstdint>

#include "compiler/driver/decode_tables.h"

// The dot product of the kind (the caller's source opcode: 143 dp2, 8 dp3, 9 dp4, 90
// dp2add) of sources 0 and 1 (plus source 2 for dp2add), into every written channel.
KQG_EXPORT int scmDp3Dp4Dp2Add_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                                   uint32_t kind);

#define SCM_FLOAT_EXPANSION_WORKERS(X)                                                                              \
    X(scmLrpWorker_exc) X(scmDp2Worker_exc) X(scmDp3Worker_exc) X(scmDp4Worker_exc) X(scmDp2AddWorker_exc)         \
    X(scmDphWorker_exc) X(scmNrmWorker_exc) X(scmNrm2Worker_exc) X(scmNrm3Worker_exc) X(scmNrm4Worker_exc)         \
    X(scmM4x4Worker_exc) X(scmM4x3Worker_exc) X(scmM3x4Worker_exc) X(scmM3x3Worker_exc) X(scmM3x2Worker_exc)
SCM_FLOAT_EXPANSION_WORKERS(SCM_DECLARE_WORKER)
