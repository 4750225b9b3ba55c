#include "compiler/optimize/scm_loop_optimize_exc.h"

int scmLoopWithLPCOpt_exc(SCM_SHADER_INFO_EXC*) { return 0; }
