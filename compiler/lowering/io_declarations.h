// The input and output declarations: they fill the shader record's I/O maps (per slot and
// channel: declared, interpolation, usage and usage index), the system-value records and
// the index ranges, which the input lowering, the output emission and the state manager
// read. They emit no MIR. A declaration whose slot, range or system value falls outside
// its map or table is refused, and nothing is written.
#pragma once

#include "compiler/driver/decode_tables.h"

// The D3D9 dcl: inputs, outputs and samplers (whose texture type the decoder records).
SCM_DECLARE_VALIDATOR(scmDcl_exc)

// D3D10/D3D11: dcl_input, dcl_output and their system-value and pixel forms,
// dcl_global_flags, dcl_indexrange.
#define SCM_IO_DECLARATION_WORKERS(X) X(scmDclWorker_exc) X(scmDX10DclWorker_exc) X(scmDX10DclIndexRangeWorker_exc)
SCM_IO_DECLARATION_WORKERS(SCM_DECLARE_WORKER)
