// Screen-space derivatives inside the 2 x 2 pixel quad (lanes 0 top-left, 1 top-right, 2
// bottom-left, 3 bottom-right): the operand is dealt from chosen quad lanes into two
// temporaries by DEALI, and the derivative is their difference. dsx and dsy, the D3D10
// deriv_rtx and deriv_rty (fine) and the D3D11 coarse and fine forms.
#pragma once

#include "compiler/driver/decode_tables.h"

// The derivative of source 0 into the destination: along x or y, fine or coarse. The
// result of the last emitter.
KQG_EXPORT int scmGradients_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                                bool x, bool fine);

SCM_DECLARE_VALIDATOR(scmDsx_exc)
SCM_DECLARE_VALIDATOR(scmDsy_exc)
// An absolute or negate modifier on source 0 is applied into a temporary first.
SCM_DECLARE_PATCH(scmDsxPatch_exc)
SCM_DECLARE_PATCH(scmDsyPatch_exc)
#define SCM_DERIVATIVE_WORKERS(X) \
    X(scmDsxWorker_exc) X(scmDsyWorker_exc) X(scmDsxFineWorker_exc) X(scmDsyFineWorker_exc)
SCM_DERIVATIVE_WORKERS(SCM_DECLARE_WORKER)
