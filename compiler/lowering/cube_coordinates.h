// Cube-map coordinates and derivatives: the sampler expects cube coordinates whose major
// axis has magnitude 1, and, for reads with explicit derivatives, the derivatives of those
// normalised coordinates. Both routines rewrite a texture request (sample_construction.h)
// in place.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct INSTR_DESCRIPTOR;
struct MIR_INST_EXC;
struct SCM_COMPILERINFO_EXC;

// Divides the request's coordinates by their largest magnitude M into a fresh temporary
// (the w channel kept for cube arrays and projected reads), which becomes source 0. Returns
// the major temporary m (m.x = M, m.y = 1 / M), or SCM_NONE, with nothing emitted, for a
// read that is not a cube read.
KQG_EXPORT uint32_t scmCalcTexCubeMajor_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pRequest,
                                            INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor);
// Replaces the request's ddx and ddy (sources 3 and 4) by the derivatives of the
// normalised coordinates, (±d − c′ · d_major) / M by the sign of the major axis. Predicate
// register 1 serves the axis selection and is restored. Nothing for other than cube and
// cube-array resources.
KQG_EXPORT void scmCalcTexCubeDeriv_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pRequest,
                                        INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor, uint32_t major);
