#include "compiler/ir/if_conversion.h"

int scmIfConversion_exc(SCM_SHADER_INFO_EXC*) { return 0; }
