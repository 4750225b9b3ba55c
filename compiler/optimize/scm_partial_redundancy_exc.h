// Partial-redundancy elimination and code hoisting: the data-flow problems they solve
// through the solvers' table (anticipated, earliest, delayed and isolated expressions,
// and very-busy expressions for hoisting).
#pragma once

#include <cstdint>

#include "compiler/ir/dataflow_records.h"
#include "platform/export.h"

KQG_EXPORT SCM_BLOCK_FORMULA_FN scmBackwardANToutFormula_exc;
KQG_EXPORT SCM_MEET_FN scmIterativeANToutFormula_exc;
KQG_EXPORT SCM_BLOCK_FORMULA_FN scmForwardEARLinFormula_exc;
KQG_EXPORT SCM_MEET_FN scmIterativeEARLinFormula_exc;
KQG_EXPORT SCM_BLOCK_FORMULA_FN scmForwardDELAYinFormula_exc;
// Reads the current record's mask: the forward solver's meet only.
KQG_EXPORT SCM_MEET_FN scmIterativeDELAYinFormula_exc;
KQG_EXPORT SCM_BLOCK_FORMULA_FN scmBackwardISOLoutFormula_exc;
KQG_EXPORT SCM_MEET_FN scmIterativeISOLoutFormula_exc;
KQG_EXPORT SCM_BLOCK_FORMULA_FN scmBackwardVEBInFormula_exc;
KQG_EXPORT SCM_MEET_FN scmIterativeVEBInFormula_exc;

struct SCM_SHADER_INFO_EXC;

// Partial-redundancy elimination, code hoisting and a routine's local common
// subexpressions. Not built yet: each changes nothing and returns 0.
KQG_EXPORT int scmPartialRedund_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmCodeHoist_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmLocalCSE_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine);
