#include "compiler/lowering/scm_instructions_exc.h"

#include "compiler/ir/hir_records.h"
#include "compiler/lowering/derived_instructions.h"

SCM_REFUSING_VALIDATORS(SCM_REFUSING_VALIDATOR)
SCM_REFUSING_PATCHES(SCM_REFUSING_PATCH)
SCM_REFUSING_WORKERS(SCM_REFUSING_WORKER)

int scmMovR0toOutput_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR copy = *pInst;
    scmDerivePredicateCleared(&copy);
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&copy, 0, SCM_WRITE_XYZW);
    copy.dst[0].regType = SCM_HIR_COLOR_OUTPUT;
    scmDeriveSrcTemp(&copy, 0, 0, SCM_SELECT_XYZW);
    return scmMovWorker_exc(pCompiler, &copy, ppCursor);
}

// Not built yet: no output is written and no phase loop ended.

int scmEmitOutputsWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**) { return 1; }

int scmHsEndLoopForPhase_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**, uint32_t, uint32_t) { return 1; }

int scmEmitHsOutputsWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**) { return 1; }
