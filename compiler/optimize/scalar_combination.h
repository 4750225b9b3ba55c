// Scalar combination: a replicated chain that applies two scalars at different points,
// (v * s1) * w * s2 or (v + s1) + w + s2, computes s1 * s2 (s1 + s2) once in one channel
// and lets the chain carry the vector, one replicated operation fewer; a dot product of a
// scaled vector, dp(v * s, y), becomes s * dp(v, y). The rewrites stay within a block and
// keep every value they move a read or a write past: an instruction in between that would
// change what the rewritten code reads is moved out of the way, or nothing is rewritten.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct BASIC_BLOCK;
struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// Every block of every routine. 0, or the failure of building the webs.
KQG_EXPORT int scmScalarCombinationInMir_exc(SCM_SHADER_INFO_EXC* pInfo);

// Clears the way between the chain's ends W and P (W standing before P in the block) of
// instruction K (W itself, or one between them): K moved to stand directly before W when
// nothing from W up to K depends on it; otherwise W moved to stand directly before P when
// nothing after W up to P depends on W. 1 when one of them moved, else 0.
KQG_EXPORT int scmMoveMirForScalarCombine(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pStart, MIR_INST_EXC* pInst,
                                          MIR_INST_EXC* pEnd, uint32_t routine, BASIC_BLOCK* pBlock);
