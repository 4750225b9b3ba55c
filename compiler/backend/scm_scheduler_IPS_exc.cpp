#include "compiler/backend/scm_scheduler_IPS_exc.h"

int scmScheduleInstsWithIPS_exc(SCM_SHADER_INFO_EXC*, uint32_t) { return 0; }
