// HIR optimisations that run before the routines are set up.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

// Each returns 0, or non-zero when it fails.
KQG_EXPORT int scmHIRConditionPropagation_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmHIRLoopUnfolding_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmHIRConstantPropagation_exc(SCM_SHADER_INFO_EXC* pInfo);
// The loops whose body always runs once lose their loop, break and endloop.
KQG_EXPORT int scmHIRRemoveRunOnceLoop_exc(SCM_SHADER_INFO_EXC* pInfo);

struct VSSOURCE_tag;

// Folds the source's negate, absolute or negated-absolute modifier (codes 1, 11, 12) into
// its four immediate lanes, as integers or as floats (the sign bit), then clears the
// modifier. Other modifiers are left as they are.
KQG_EXPORT void scmHandleIntegerHIRSrcModifier(VSSOURCE_tag* pSrc);
KQG_EXPORT void scmHandleFloatHIRSrcModifier(VSSOURCE_tag* pSrc);

// The HIR passes of a compilation after the HIR blocks are built, each under its pass-mask
// bit; the pipeline ignores what they return.
// Vector immediates of a D3D10 shader (major version 4) whose lanes differ beyond the short
// immediates move into the immediate constant buffer (buffer 15), each four-lane value
// once, up to 1024 elements; only when the shader declares the buffer. 0, or 0x80000002
// when the buffer's copy cannot be allocated (then no immediate has moved).
KQG_EXPORT int scmICBOpt_exc(SCM_SHADER_INFO_EXC* pInfo);
// sqrt whose result only divides the first div that reads it becomes rsq, the div a mul
// (major version 4 and above). Returns 0.
KQG_EXPORT int scmSqrtDivOpt_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmSqrtDivOptBasicBlock_exc(SCM_SHADER_INFO_EXC* pInfo, unsigned routine, unsigned block);
// A float loop counter (mov r.c, l(start) before the loop; add r.c, r.c, l(step) right
// before its endloop) read through ftoi or ftou in the stepping block becomes an integer
// counter, when start and step are integral and nothing else but comparisons with
// integral immediates reads it (major version 4 and above). Returns 0.
KQG_EXPORT int scmFloatLoopCounterOpt_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmFloatLoopCounterOptBasicBlock_exc(SCM_SHADER_INFO_EXC* pInfo, unsigned routine, unsigned block);
// Rewrites mul/dp pairs whose product has a scalar factor into dp/mul (one scalar multiply
// instead of a vector one), or marks them for the MIR-level pass; 0, or 0x80000002 when a
// split ran out of memory (that pair is left as it was).
KQG_EXPORT int scmTransformMULDPOpt_exc(SCM_SHADER_INFO_EXC* pInfo);

// Shaders up to major version 3: nrm becomes dp3, rsq and mul (marked for the perspective
// division when it normalises a pixel-shader input), and sub becomes add of the negated
// second source where a modifier expresses the negation. 0, or 0x80000002 when an
// instruction cannot be made (the HIR is then whole, the failing nrm still an nrm).
KQG_EXPORT int scmPreTransformForScalarOpt_exc(SCM_SHADER_INFO_EXC* pInfo);

// Not run by the pipeline: the pre-transform (major version 3 and below), then, block by
// block, the regrouping of t = v op s1 / r = t op s2 into t = s2 op s1 (one lane) /
// r = t op v (hir_scalar_combination.h). Geometry shaders are left alone. 0, or
// 0x80000002 when an instruction cannot be made.
KQG_EXPORT int scmScalarCombination_exc(SCM_SHADER_INFO_EXC* pInfo);

// Debugging: formats the numbered text of every HIR instruction (a large customData in a
// buffer of its own) and drops it. Not called by the compiler.
KQG_EXPORT void DumpHIR(SCM_SHADER_INFO_EXC* pInfo);
