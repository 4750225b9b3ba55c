// The lowering handlers of texture sampling, resource queries and UAV, raw and structured
// loads and stores, under the names the opcode tables give them. A handler whose lowering
// is not built yet refuses its instruction (returns 0); building one moves its name out of
// these lists into a definition of its own.
#pragma once

#include "compiler/driver/decode_tables.h"
#include "compiler/lowering/texture_operations.h"

#define SCM_REFUSING_TEXTURE_VALIDATORS(X) \
    X(scmSample_C_exc) X(scmFLT4_PO_W_DX9_exc) X(scmLd_exc) X(scmLd_ms_exc) X(scmResinfo_exc) X(scmSample_exc) \
    X(scmSample_C_LZ_exc) X(scmSample_L_exc) X(scmSample_D_exc) X(scmSample_B_exc) X(scmLod_exc) \
    X(scmSample_Ld4_exc) X(scmSample_Pos_exc) X(scmSample_Info_exc) X(scmFLT4_PO_W_exc) X(scmBufinfo_exc) \
    X(scmGather4_C_exc) X(scmGather4_PO_exc) X(scmGather4_PO_C_exc) X(scmLdUAVTyped_exc) X(scmStUAVTyped_exc) \
    X(scmLdRaw_exc) X(scmStRaw_exc) X(scmLdStruct_exc) X(scmStStruct_exc) X(scmSample_C_L_exc) \
    X(scmSample_C_B_exc) X(scmSample_C_D_exc)

#define SCM_REFUSING_TEXTURE_PATCHES(X) \
    X(scmSample2DMSPatch_exc) X(scmSampleLPatch_exc) X(scmLdUAVTypedPatch_exc) \
    X(scmStUAVTypedPatch_exc) X(scmLdRawPatch_exc) X(scmStRawPatch_exc) X(scmLdStructPatch_exc) \
    X(scmStStructPatch_exc)

#define SCM_REFUSING_TEXTURE_WORKERS(X) \
    X(scmTexWorker_exc) X(scmTexbemWorker_exc) X(scmTexbemlWorker_exc) \
    X(scmTexreg2arWorker_exc) X(scmTesreg2gbWorker_exc) X(scmTexm3x2texWorker_exc) \
    X(scmTex3x3texWorker_exc) X(scmTexm3x3specWorker_exc) \
    X(scmTexm3x3vspecWorker_exc) X(scmTexreg2rgbWorker_exc) X(scmTexdp3texWorker_exc) \
    \
    X(scmTexlddWorker_exc) X(scmTexldlWorker_exc) X(scmSample_CWorker_exc) X(scmTexcWorker_exc) \
    X(scmTexldlcWorker_exc) X(scmSample_FLT4_PO_W_DX9Worker_exc) X(scmLdWorker_exc) X(scmLd_msWorker_exc) \
    X(scmResinfoWorker_exc) X(scmSampleWorker_exc) X(scmSample_C_LZWorker_exc) X(scmSample_LWorker_exc) \
    X(scmSample_DWorker_exc) X(scmSample_BWorker_exc) X(scmLodWorker_exc) X(scmSample_Ld4Worker_exc) \
    X(scmSample_PosWorker_exc) X(scmSample_InfoWorker_exc) X(scmSample_FLT4_PO_WWorker_exc) \
    X(scmBufinfoWorker_exc) X(scmGather4_CWorker_exc) X(scmGather4_POWorker_exc) X(scmGather4_PO_CWorker_exc) \
    X(scmLdUAVTypedWorker_exc) X(scmStUAVTypedWorker_exc) X(scmLdRawWorker_exc) X(scmStRawWorker_exc) \
    X(scmLdStructWorker_exc) X(scmStStructWorker_exc) X(scmSample_C_LWorker_exc) X(scmSample_C_BWorker_exc) \
    X(scmSample_C_DWorker_exc) X(scmDX10DclSamplerWorker_exc) X(scmEvalSampleIndexWorker_exc) \
    X(scmMovSampleIdxWorker_exc)

SCM_REFUSING_TEXTURE_VALIDATORS(SCM_DECLARE_VALIDATOR)
SCM_REFUSING_TEXTURE_PATCHES(SCM_DECLARE_PATCH)
SCM_REFUSING_TEXTURE_WORKERS(SCM_DECLARE_WORKER)
