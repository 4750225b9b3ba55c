// The lowering handlers of texture sampling, resource queries and UAV, raw and structured
// loads and stores, under the names the opcode tables give them. A handler whose lowering
// is not built yet refuses its instruction (returns 0); building one moves its name out of
// these lists into a definition of its own.
#pragma once

#include "compiler/driver/decode_tables.h"
#include "compiler/lowering/sampling_queries.h"
#include "compiler/lowering/texture_operations.h"

#define SCM_REFUSING_TEXTURE_WORKERS(X) \
    X(scmTexWorker_exc) X(scmTexbemWorker_exc) X(scmTexbemlWorker_exc) X(scmTexreg2arWorker_exc) \
    X(scmTesreg2gbWorker_exc) X(scmTexm3x2texWorker_exc) X(scmTex3x3texWorker_exc) X(scmTexm3x3specWorker_exc) \
    X(scmTexm3x3vspecWorker_exc) X(scmTexreg2rgbWorker_exc) X(scmTexdp3texWorker_exc) X(scmTexlddWorker_exc) \
    X(scmTexldlWorker_exc) X(scmTexcWorker_exc) X(scmTexldlcWorker_exc)

SCM_REFUSING_TEXTURE_WORKERS(SCM_DECLARE_WORKER)
