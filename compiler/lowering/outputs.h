// Outputs and stream emission. Outputs live in output registers while the shader runs; at
// the end of the main routine, at its returns and at every geometry-shader emit they are
// handed to the fixed-function back end with emit instructions, each predicated on the
// active lanes. Vertex shaders emit their used outputs, geometry shaders (and the other
// stages that share their path) every declared output, pixel shaders their coverage mask,
// one kill mask, alpha, depth and colours.
#pragma once

#include <cstdint>

#include "compiler/driver/decode_tables.h"
#include "compiler/driver/eu_opcode_table.h"

// The stage's outputs; with indexed outputs every declared channel counts as used first.
SCM_DECLARE_WORKER(scmEmitOutputsWorker_exc)
SCM_DECLARE_WORKER(scmEmitVsOutputsWorker_exc)
SCM_DECLARE_WORKER(scmEmitPsOutputsWorker_exc)
// One emit sequence of every declared output to `stream` with EMIT or EMITCUT.
KQG_EXPORT int scmEmitGsOutputsWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                          MIR_INST_EXC** ppCursor, unsigned int stream, EU_OPCODE_tag opcode);

// emit, emitThenCut and cut (stream 0), and their stream forms.
SCM_DECLARE_VALIDATOR(scmEmit_exc)
SCM_DECLARE_VALIDATOR(scmEmitThenCut_exc)
SCM_DECLARE_VALIDATOR(scmCut_exc)
SCM_DECLARE_WORKER(scmEmitWorker_exc)
SCM_DECLARE_WORKER(scmEmitThenCutWorker_exc)
SCM_DECLARE_WORKER(scmEmitStreamWorker_exc)
SCM_DECLARE_WORKER(scmEmitCutStreamWorker_exc)
SCM_DECLARE_WORKER(scmCutWorker_exc)
SCM_DECLARE_WORKER(scmCutStreamWorker_exc)

// The end of a program, lowered after its last routine: pixel shaders 1.0 to 1.4 move r0,
// all four channels, into colour output 0.
SCM_DECLARE_WORKER(scmMovR0toOutput_exc)
