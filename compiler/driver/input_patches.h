// The input patch: a source that names a shader input is loaded into a fresh temporary
// before the worker runs, and the source is redirected to it. Vertex, geometry, hull and
// domain shaders fetch their inputs with ILD (system values with ILD_SGV), pixel shaders
// interpolate theirs with the INTP forms (the position through INTP_MOVPOS), and compute
// shaders derive their thread identifiers from the loaded system values and the group's
// dimensions. The input entries are the slots the declarations and the register mapping
// give the inputs.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct INSTR_DESCRIPTOR;
struct MIR_INST_EXC;
struct SCM_COMPILERINFO_EXC;

// Loads source `source` of the working copy when it names an input: 1 (also for a source
// that is no input), 0 when the load cannot be made (a sample-index read, which the
// sampling lowering has not taken over yet).
KQG_EXPORT int scmMirInputPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t source,
                                    MIR_INST_EXC** ppCursor);
