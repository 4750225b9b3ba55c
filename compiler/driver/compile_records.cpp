#include "compiler/driver/compile_records.h"

uint32_t scmCalcPrivateShaderSize_exc(const uint32_t*) { return sizeof(SCM_SHADER_INFO_EXC); }
