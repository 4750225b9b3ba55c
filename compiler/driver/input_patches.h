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

// ILD's source-1 word (and ILD_IO's): the vertex (the first index) in bits 0-9, the load
// mark and the input group. The vertex-indexed forms name the vertex in a register and
// keep the group in a word of their own.
constexpr uint32_t SCM_ILD_VERTEX_FIELD = 0x3FF;
constexpr uint32_t SCM_ILD_LOAD_MARK = 0x1000;
constexpr uint32_t SCM_ILD_GROUP_SHIFT = 10;
constexpr uint32_t scmInputLoadWord(uint32_t vertex, uint32_t group) {
    return (vertex & SCM_ILD_VERTEX_FIELD) | SCM_ILD_LOAD_MARK | group << SCM_ILD_GROUP_SHIFT;
}

struct INSTR_DESCRIPTOR;
struct MIR_INST_EXC;
struct SCM_COMPILERINFO_EXC;

// Loads source `source` of the working copy when it names an input: 1 (also for a source
// that is no input), 0 when the load cannot be made (a sample-index read, which the
// sampling lowering has not taken over yet).
KQG_EXPORT int scmMirInputPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t source,
                                    MIR_INST_EXC** ppCursor);
