// The float instructions built from the EU's reciprocal, reciprocal square root,
// exponential, logarithm and rounding operations: sqrt, div, flr, mod, the natural
// exponential and logarithm, the partial-precision expp and logp of vertex shaders 1.x,
// and pow. The plain one-operation forms (rcp, rsq, exp, log, frc, the roundings) are rows
// of alu_one_to_one.h. Every worker returns 0 when an operation it emits or a worker it
// calls fails, so that a half-built expansion never passes for a lowered instruction.
#pragma once

#include <cstdint>

#include "compiler/driver/decode_tables.h"

// The flag predicate that the condition flags feed (a HIR predicate register, type 19),
// which pow's zero guard, idiv and msad use as a scratch predicate.
constexpr uint32_t SCM_FLAG_PREDICATE = 0x1100;
// The device kind whose compilations guard pow against a zero base and keep the vertex
// shader 1.x forms of expp and logp in every shader.
constexpr uint32_t SCM_DEVICE_KIND_GUARDED = 0x40000;

#define SCM_TRANSCENDENTAL_WORKERS(X)                                                                     \
    X(scmSqrtWorker_exc)                                                                                  \
    X(scmDivWorker_exc) X(scmFlrWorker_exc) X(scmModWorker_exc) X(scmExpEWorker_exc) X(scmLogEWorker_exc) \
        X(scmExppWorker_exc) X(scmLogpWorker_exc) X(scmPowWorker_exc)
SCM_TRANSCENDENTAL_WORKERS(SCM_DECLARE_WORKER)
