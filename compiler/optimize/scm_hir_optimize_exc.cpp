#include "compiler/optimize/scm_hir_optimize_exc.h"

// Not built yet: the HIR is left as it is.

int scmHIRConditionPropagation_exc(SCM_SHADER_INFO_EXC*) { return 0; }

int scmHIRLoopUnfolding_exc(SCM_SHADER_INFO_EXC*) { return 0; }

int scmHIRConstantPropagation_exc(SCM_SHADER_INFO_EXC*) { return 0; }
