#include "compiler/backend/scm_instruction_combine_exc.h"

int scmDoInstructionCombine_exc(SCM_SHADER_INFO_EXC*, uint32_t, uint32_t) { return 0; }
