// Pixel shaders: the perspective division of interpolated inputs added after lowering.
#pragma once

#include "platform/export.h"

#include <cstdint>

struct INSTR_DESCRIPTOR;
struct SCM_COMPILERINFO_EXC;
struct SCM_SHADER_INFO_EXC;

// The reciprocal of w of each interpolation class in use (linear, centroid, sample)
// interpolated at the program's start, and every interpolated channel marked perspective
// multiplied by it, except those of divides by w the shader makes itself. 0.
KQG_EXPORT int scmAddRhwDivCodeToPS_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo);
// Marks the HIR divides of an input by its own w (the reciprocal and its multiply, and
// projected texture loads) as needing no perspective correction.
KQG_EXPORT void scmRemoveUselessRhw(SCM_SHADER_INFO_EXC* pInfo);
// 1 when an instruction from the first on may read the channels of the register before
// they are all overwritten (always 1 unless the shader is one routine without flow
// control), else 0.
KQG_EXPORT int scmCheckHirRegUsed_exc(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pFirst, uint32_t reg,
                                      uint32_t regType, uint32_t mask);

// The reciprocals of w that only the interpolated value reaches turned into moves. Not
// built yet: changes nothing and returns 0.
KQG_EXPORT int scmRemoveUselessRhwMore_exc(SCM_SHADER_INFO_EXC* pInfo);
