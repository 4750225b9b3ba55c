// The D3D11 atomics and sync. An atomic reads, modifies and writes one 32-bit word of a
// UAV (u#) or of thread-group shared memory (g#): the non-returning forms become one EU
// reduction (GM_REDU_IND, SM_REDU_IND), the returning forms the returning reduction
// (GM_REDUI_IND, SM_REDUI_IND) that writes the old value to destination 0. A 4-bit
// reduction code in the MIR instruction and its signed flag select the operation; the
// compare forms carry their new value in an extension instruction (GM_EX, SM_EX) linked
// behind the reduction. The address is formed with the layout of memory.h.
//
// Refused (0x80000003): an atomic on anything but a u# the EU can name (u0 to u7) or a
// declared g#.
#pragma once

#include "compiler/driver/decode_tables.h"

#define SCM_ATOMIC_VALIDATORS(X) X(scmAtomicOp_exc) X(scmImmAtomicOp_exc)
SCM_ATOMIC_VALIDATORS(SCM_DECLARE_VALIDATOR)

#define SCM_ATOMIC_PATCHES(X) X(scmAtomicOpPatch_exc) X(scmImmAtomicOpPatch_exc)
SCM_ATOMIC_PATCHES(SCM_DECLARE_PATCH)

// sync: GM_SYNC for exactly the UAV memory of the group or exactly the global UAV memory,
// SYNC for every other set of flags.
#define SCM_ATOMIC_WORKERS(X) X(scmAtomicOpWorker_exc) X(scmImmAtomicOpWorker_exc) X(scmSyncWorker_exc)
SCM_ATOMIC_WORKERS(SCM_DECLARE_WORKER)
