// Predication of control flow: after the if-conversion analysis, one routine's branches
// become compares into predicate registers (predicate number n lives in register 8192 + n),
// its blocks' instructions run under their blocks' predicates, breaks and returns clear
// registers instead of jumping, calls hand their predicate to the callees' routine
// registers, and the routine becomes one block of predicated code whose only branches are
// its loops' IFANY back branches.
#pragma once

#include <cstdint>

#include "compiler/ir/block_sets.h"
#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

// Converts one analysed routine: 0, or 0x80000002 (the routine is then partly converted).
KQG_EXPORT int scmConvertControlFlowToPredication_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine,
                                                      IF_CONV_EXC* pPool);
