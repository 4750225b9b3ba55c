// Returns: ret ends the routine it is lowered in. In the main routine the stage's outputs
// are written first (not in geometry shaders, which emit their vertices themselves, nor in
// hull shaders, whose phases end elsewhere); the return instruction, a BLR, is recorded as
// the routine's end, which the end of the program turns into its final jump.
#pragma once

#include "compiler/driver/decode_tables.h"

SCM_DECLARE_VALIDATOR(scmRet_exc)
SCM_DECLARE_WORKER(scmRetWorker_exc)
