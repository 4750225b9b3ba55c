// MIR optimisations: copy propagation's data-flow problem of available copies, solved
// through the solvers' table.
#pragma once

#include <cstdint>

#include "compiler/ir/dataflow_records.h"
#include "platform/export.h"

KQG_EXPORT SCM_BLOCK_FORMULA_FN scmForwardCPinFormula_exc;
KQG_EXPORT SCM_MEET_FN scmIterativeCPinFormula_exc;
