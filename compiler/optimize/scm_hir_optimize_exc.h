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
// bit. Not built yet but the MUL/DP transformation: each changes nothing and returns 0.
KQG_EXPORT int scmICBOpt_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmSqrtDivOpt_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmFloatLoopCounterOpt_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmPreTransformForScalarOpt_exc(SCM_SHADER_INFO_EXC* pInfo);
// Rewrites mul/dp pairs whose product has a scalar factor into dp/mul (one scalar multiply
// instead of a vector one), or marks them for the MIR-level pass; 0, or 0x80000002 when a
// split ran out of memory (that pair is left as it was).
KQG_EXPORT int scmTransformMULDPOpt_exc(SCM_SHADER_INFO_EXC* pInfo);
