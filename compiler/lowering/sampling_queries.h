// D3D10/D3D11 sampling and resource queries: the sample, gather, ld, ld_ms, lod and
// four-texel filter family, each preparing a texture request for the common texture read
// (sample_construction.h), and the queries (resinfo, bufinfo, sampleinfo, samplepos),
// which read the per-resource words of the driver constant buffer (slot 17, laid out by
// memory_access.h) and compute the rest in the shader; with them dcl_sampler,
// eval_sample_index and the sample-index input.
#pragma once

#include "compiler/driver/decode_tables.h"

// The driver constant buffer's slot.
constexpr uint32_t SCM_DRIVER_CB_SLOT = 17;

#define SCM_SAMPLING_VALIDATORS(X)                                                                                  \
    X(scmSample_exc) X(scmSample_C_exc) X(scmSample_C_LZ_exc) X(scmSample_L_exc) X(scmSample_B_exc)                \
    X(scmSample_D_exc) X(scmSample_C_L_exc) X(scmSample_C_B_exc) X(scmSample_C_D_exc) X(scmFLT4_PO_W_exc)          \
    X(scmLod_exc) X(scmSample_Ld4_exc) X(scmGather4_C_exc) X(scmGather4_PO_exc) X(scmGather4_PO_C_exc)             \
    X(scmFLT4_PO_W_DX9_exc) X(scmLd_exc) X(scmLd_ms_exc) X(scmResinfo_exc) X(scmBufinfo_exc)                       \
    X(scmSample_Info_exc) X(scmSample_Pos_exc) X(scmSample_Info_RT_exc) X(scmSample_Pos_RT_exc)
SCM_SAMPLING_VALIDATORS(SCM_DECLARE_VALIDATOR)

#define SCM_SAMPLING_PATCHES(X) X(scmSampleLPatch_exc) X(scmSample2DMSPatch_exc)
SCM_SAMPLING_PATCHES(SCM_DECLARE_PATCH)

#define SCM_SAMPLING_WORKERS(X)                                                                                     \
    X(scmSampleWorker_exc) X(scmSample_CWorker_exc) X(scmSample_C_LZWorker_exc) X(scmSample_LWorker_exc)           \
    X(scmSample_DWorker_exc) X(scmSample_BWorker_exc) X(scmSample_C_LWorker_exc) X(scmSample_C_BWorker_exc)        \
    X(scmSample_C_DWorker_exc) X(scmSample_FLT4_PO_WWorker_exc) X(scmSample_FLT4_PO_W_DX9Worker_exc)               \
    X(scmLodWorker_exc) X(scmSample_Ld4Worker_exc) X(scmGather4_CWorker_exc) X(scmGather4_POWorker_exc)            \
    X(scmGather4_PO_CWorker_exc) X(scmLdWorker_exc) X(scmLd_msWorker_exc) X(scmResinfoWorker_exc)                  \
    X(scmBufinfoWorker_exc) X(scmSample_InfoWorker_exc) X(scmSample_Info_RTWorker_exc)                             \
    X(scmSample_PosWorker_exc) X(scmSample_Pos_RTWorker_exc) X(scmEvalSampleIndexWorker_exc)                       \
    X(scmDX10DclSamplerWorker_exc) X(scmMovSampleIdxWorker_exc)
SCM_SAMPLING_WORKERS(SCM_DECLARE_WORKER)
