// The instructions that assemble a result vector from differently computed channels or
// from a fixed recipe of multiplies and adds: the cross product, the D3D9 distance vector,
// the linear mix, smoothstep, the extended swizzle and the bump-environment transform.
#pragma once

#include "compiler/driver/decode_tables.h"

#define SCM_VECTOR_CONSTRUCTION_WORKERS(X)                                                                         \
    X(scmCrsWorker_exc) X(scmDstWorker_exc) X(scmMixWorker_exc) X(scmSStepWorker_exc) X(scmSwzWorker_exc)          \
    X(scmBemWorker_exc)
SCM_VECTOR_CONSTRUCTION_WORKERS(SCM_DECLARE_WORKER)
