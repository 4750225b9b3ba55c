/*
 * Both passes return 0 and leave the shader untouched.
 */
#include "compiler/optimize/scm_loop_optimize_exc.h"

int scmLoopUnrollingAndSimplificationOpt_exc(SCM_SHADER_INFO_EXC*) { return 0; }
int scmLoopInversionOpt_exc(SCM_SHADER_INFO_EXC*) { return 0; }
