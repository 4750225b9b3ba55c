#include "compiler/ir/branch_conversion.h"

int scmConvertMIRBranches_exc(SCM_SHADER_INFO_EXC*) { return 0; }
int scmRemoveBranchInstrForDX10Loop_exc(SCM_SHADER_INFO_EXC*, uint32_t) { return 0; }
