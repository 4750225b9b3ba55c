// Constant evaluation on the host for the MIR optimisers: the EU's source modifiers,
// destination scales and destination modifiers applied to constant lanes, which the
// lanes hold as plain 32-bit patterns (read as floats or as integers by the caller's
// integer flag, never converted).
#pragma once

#include <cstdint>

#include "platform/export.h"
#include "platform/math_clang.h"

// Source-modifier codes: 1 negate, 2 absolute value, 3 negated absolute value; any other
// code changes nothing.
KQG_EXPORT uint32_t scmApplyConstSrcModifiersForChannel_exc(uint32_t value, uint32_t modifier, uint32_t isInteger);
KQG_EXPORT void scmApplyConstSrcModifiers_exc(V4_tag* pValue, uint32_t modifier, uint32_t isInteger);
// The one code equal to applying the inner modifier first and the outer one second.
KQG_EXPORT uint32_t scmGetDrawTimeConstModifiers_exc(uint32_t outer, uint32_t inner);
// Destination scales: 1 times 2, 2 times 4, 3 times 8, 12 to 15 times 1/16 to 1/2; other
// codes change nothing.
KQG_EXPORT void scmApplyConstDstScales_exc(V4_tag* pValue, uint32_t scale);
// Destination-modifier bits: 0x01 saturate (float results only), 0x10 bias and scale
// (also on integer results, as float arithmetic on the lane bits); saturate comes first.
KQG_EXPORT void scmApplyConstDstModifiers_exc(V4_tag* pValue, uint32_t modifiers, uint32_t isInteger);

struct SCM_SHADER_INFO_EXC;

// The SSA optimisations of the MIR. Not built yet: changes nothing and returns 0.
KQG_EXPORT int scmSsaOptimize_exc(SCM_SHADER_INFO_EXC* pInfo);
