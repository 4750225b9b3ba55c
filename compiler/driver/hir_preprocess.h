// The pass over the decoded HIR before the routines are set up: it collects what later
// stages need (labels, declared temporaries, inputs and outputs, constants in use,
// relative addressing), estimates the register pressure and makes two local rewrites
// (an if/else of one instruction each into a movc, a movc and an and into two movc). For
// D3D9-style shaders a later pass turns if on a predicate register into predicated
// instructions.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct SCM_COMPILERINFO_EXC;
struct SCM_SHADER_INFO_EXC;

// Predicate registers that hold the predicates of translated if instructions: the
// outermost gets the first, each nested one the next.
constexpr uint32_t SCM_IF_PRED_REG_FIRST = 4100;
// The deepest if nesting the translation follows: what the decoder admits.
constexpr uint32_t SCM_MAX_IF_NESTING = 64;

// The HIR optimisations the mask asks for, the CRF estimate and the walk; *pRoutineCount
// becomes the number of labels plus one. 0, or 0x80000002 when an optimisation fails.
KQG_EXPORT int scmPreProcessHirCode_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo,
                                        uint32_t* pRoutineCount);
// The CRF estimate and budget of the program record: 0.
KQG_EXPORT int scmEstimateCRFs_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo);
// Marks the four channels of D3D9 float constant `reg` used, and the rows a matrix macro
// reads through its source 1.
KQG_EXPORT void scmSetConstantUsemask_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, uint32_t opcode,
                                          uint32_t source);
// D3D9-style vertex and pixel shaders 2.0 and later: if on a predicate register becomes
// predicated instructions. Nesting deeper than the decoder admits is left as it is.
KQG_EXPORT void scmTranslateIfPred_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo);
// 0.
KQG_EXPORT int scmPostProcessHirCode_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo);
