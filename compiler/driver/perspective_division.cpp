#include "compiler/driver/perspective_division.h"

// Not built yet: nothing is added.

int scmAddRhwDivCodeToPS_exc(SCM_COMPILERINFO_EXC*, SCM_SHADER_INFO_EXC*) { return 0; }
