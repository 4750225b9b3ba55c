// sin, cos and both sincos forms, which scale the angle by 2/pi in split precision and
// convert it with FLTFX_CC before the EU's SIN or COS; and the D3D9 lighting instruction
// lit. Every worker returns 0 when an operation it emits or a worker it calls fails.
#pragma once

#include <cstdint>

#include "compiler/driver/decode_tables.h"

// The functions and channel scopes of the common expansion.
constexpr uint32_t SCM_TRIG_SIN = 0, SCM_TRIG_COS = 1;
constexpr uint32_t SCM_TRIG_X_ONLY = 0, SCM_TRIG_ALL_CHANNELS = 1;

// dst = sin(s0) or cos(s0) in every channel of the destination's write mask (scope
// SCM_TRIG_ALL_CHANNELS) or in x only: per channel the angle is scaled into a temporary,
// then converted with FLTFX_CC, whose control word each SIN or COS also carries.
KQG_EXPORT int scmCommonSinCosWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                         MIR_INST_EXC** ppCursor, uint32_t function, uint32_t scope);

// lit: dst = (1, max(s.x, 0), s.x > 0 and s.y > 0 ? s.y^w : 0, 1), w being s.w clamped to
// [-127.996101, 127.996101] (written back into source 0's register unless it is an input or
// a constant); the second form reads an immediate source 0 from a temporary and tests
// greater or equal.
#define SCM_SINE_COSINE_WORKERS(X)                                                                      \
    X(scmSinWorker_exc) X(scmCosWorker_exc) X(scmDX10SinCosWorker_exc) X(scmSinCosWorker_exc) X(scmLitWorker_exc) \
    X(scmLitWorkerIcd_exc)
SCM_SINE_COSINE_WORKERS(SCM_DECLARE_WORKER)
