/*
 * Gives callers the compile record's size and primitive vertex counts.
 */
#include "compiler/driver/compile_records.h"

uint32_t scmCalcPrivateShaderSize_exc(const uint32_t*) { return sizeof(SCM_SHADER_INFO_EXC); }

// Code 6, line with adjacency, gives 4.
const uint32_t dx10InputGroupSize[SCM_GS_INPUT_PRIMITIVES] = {0, 1, 2, 3, 0, 0, 4, 6};
