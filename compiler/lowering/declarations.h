// The declarations and constant definitions that emit no MIR: their workers record what
// the shader declares in the compile record, where later lowering and the state manager
// read it (D3D9 constant definitions, resource bindings, geometry, tessellation and
// compute settings, the output stream).
#pragma once

#include <cstdint>

#include "compiler/driver/decode_tables.h"

// The validator of every D3D10/D3D11 declaration: the declarations are checked by their
// decoders and workers.
SCM_DECLARE_VALIDATOR(scmDX10Dcl_exc)

// def, defi and defb: refused for a constant beyond the context's limit of the stage or
// beyond the compile record's default values (c0 to c255, i0 to i15, b0 to b15), and def
// also for a destination that is no float constant.
// customData: only an immediate constant buffer (data class 3) is accepted, through the
// validator and worker of the immediate constant buffer.
#define SCM_DECLARATION_VALIDATORS(X) \
    X(scmDef_exc) X(scmDefI_exc) X(scmDefB_exc) X(scmCustomData_exc) X(scmDclICB_exc)
SCM_DECLARATION_VALIDATORS(SCM_DECLARE_VALIDATOR)

#define SCM_DECLARATION_WORKERS(X)                                                                                \
    X(scmDefWorker_exc) X(scmDefIWorker_exc) X(scmDefBWorker_exc) X(scmDX10DclResourceWorker_exc)                 \
    X(scmDX10DclGsOutPrimTopoWorker_exc) X(scmDX10DclGsInPrimWorker_exc) X(scmDX10DclMaxOutVtCountWorker_exc)     \
    X(scmDX10DclTempsWorker_exc) X(scmDclStreamWorker_exc) X(scmDclFuncBodyWorker_exc)                            \
    X(scmDclFuncTableWorker_exc) X(scmDclInterfaceWorker_exc) X(scmDclCPCountWorker_exc) X(scmDclTessWorker_exc)  \
    X(scmDX11DclThreadGroupWorker_exc) X(scmDX11DclGsInstanceWorker_exc) X(scmCustomDataWorker_exc)               \
    X(scmDclICBWorker_exc) X(scmDX10DclConstantBufferWorker_exc) X(scmDX10DclIndexableTempWorker_exc)
SCM_DECLARATION_WORKERS(SCM_DECLARE_WORKER)
