#include "compiler/lowering/texture_operations.h"

#include "compiler/ir/hir_records.h"
#include "compiler/lowering/derived_instructions.h"

int scmTexlddPatch_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    pInst->src[2].immFlags |= SCM_SRC_NATIVE_ABSOLUTE;
    return 1;
}
