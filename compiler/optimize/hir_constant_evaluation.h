// The result of one HIR instruction whose sources are all four-lane immediates, computed
// on the host as the EU computes it: float operations flush denormal sources to zero and
// round every multiplication and addition to single precision on its own, integer
// operations wrap, conversions saturate, and the transcendental functions and roundings
// are the compiler's constant-folding arithmetic (compiler/ir/constant_folding.h).
#pragma once

#include "platform/export.h"
#include "platform/math_clang.h"

struct INSTR_DESCRIPTOR;
struct SCM_SHADER_INFO_EXC;
struct VSSOURCE_tag;

// Lane i of source s is what channel i of the instruction reads (the swizzle is not
// consulted). 1 with the lanes of the first destination in *pResult (and of the second in
// *pResult2 for imul, umul, udiv and sincos: the low product, the remainder, the cosine);
// 0, with nothing written, for an opcode it does not compute. The instruction is not
// changed, and the record is not consulted.
KQG_EXPORT int scmHIRCalcConstant(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pInst, V4_tag* pResult,
                                  V4_tag* pResult2);

// Each of the four lanes of `count` consecutive sources flushed: a denormal becomes the
// zero of its sign, every other value stays bit for bit.
KQG_EXPORT void scmFlushAllFloatSources(VSSOURCE_tag* pSources, unsigned count);
