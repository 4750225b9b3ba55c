#include "compiler/driver/source_patches.h"

// Not built yet: sources and predicates reach the workers as decoded.

int scmMirSourcePatch_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**) { return 1; }

int scmMirPredicatePatch_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**) { return 1; }
