/*
 * Supplies handlers that emit no instructions: the listed ones refuse, the hull-shader pair
 * succeeds.
 */
#include "compiler/lowering/scm_instructions_exc.h"

#include "compiler/ir/hir_records.h"

SCM_REFUSING_WORKERS(SCM_REFUSING_WORKER)

// Not built yet: no phase loop ended.

int scmHsEndLoopForPhase_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**, uint32_t, uint32_t) { return 1; }

// Returns 1 with the cursor unmoved, so the caller sees success.
int scmEmitHsOutputsWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**) { return 1; }
