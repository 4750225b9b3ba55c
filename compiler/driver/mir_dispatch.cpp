#include "compiler/driver/mir_dispatch.h"

int scmPass_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**) { return 1; }

int scmNop_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*) { return 1; }

SCM_REFUSING_VALIDATOR(scmFail_exc)

int scmNopWorker_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**) { return 1; }

SCM_REFUSING_WORKER(scmFailWorker_exc)
