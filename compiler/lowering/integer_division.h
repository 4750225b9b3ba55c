// Unsigned and signed integer division and the masked sum of absolute byte differences.
// The EU has no integer divider: udiv builds a float-reciprocal estimate refined twice in
// integers and corrected once (division by a constant 0, 1 or power of two takes a short
// path), idiv runs it on the operands' magnitudes and gives the results the signs of
// truncating division. Sources arrive patched (integer_operand_patches.h). Every worker
// returns 0 when an operation it emits or a worker it calls fails.
#pragma once

#include <cstdint>

#include "compiler/driver/decode_tables.h"

// The predicate udiv compares into (a HIR predicate register, type 19).
constexpr uint32_t SCM_UDIV_PREDICATE = 0x1101;

SCM_DECLARE_VALIDATOR(scmUdiv_exc)
SCM_DECLARE_VALIDATOR(scmIdiv_exc)

#define SCM_INTEGER_DIVISION_WORKERS(X) X(scmUdivWorker_exc) X(scmIdivWorker_exc) X(scmMsadWorker_exc)
SCM_INTEGER_DIVISION_WORKERS(SCM_DECLARE_WORKER)

// udiv twice behind a branch on whether the written channels' 16-bit products of the
// sources sum to non-zero (IFANY to the second division, B around it); no caller.
SCM_DECLARE_WORKER(scmBranch16BitUdivWorker_exc)
