// Sequencing edges of the IPS scheduler: edges of its own that fix where a value dies
// (added once per block before scheduling) and that order a register-freeing node before
// one that made a register live (added while scheduling, when too many stay live).
#pragma once

#include <cstdint>

#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "platform/export.h"

// Orders every use of a value dying in the block before the use chosen as its last, marks
// first definitions and last uses, counts the webs live on entry and finds the tracked
// registers. Not built yet: changes nothing and answers 0.
KQG_EXPORT int scmAugmentDAGIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag);
