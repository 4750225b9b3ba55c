#include "compiler/ir/crf_rematerialisation.h"

int scmRedundantForCRF_exc(SCM_SHADER_INFO_EXC*) { return 0; }
