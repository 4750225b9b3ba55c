// MulDP: a dot product of a vector scaled by one scalar, dp(x * s, y), lowered as n FMULs
// t_i = x_i * s and an FMAC r = sum t_i * y_i, becomes one FMAC t = sum x_i * y_i where the
// first FMUL stood, followed by FMUL r = t * s: n - 1 multiplications fewer. The HIR pass
// marks the dot products (SCM_HIRF_MULDP, the multiplication's scalar index and side; or
// SCM_HIRF_MULDP_ADJACENT: the three FMULs of a dp3 stand right before its FMAC, the
// scalar their source 1); this pass finds their MIR.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct INSTR_DESCRIPTOR;
struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// Every marked dot product of every routine. 0, or the failure of building the webs.
KQG_EXPORT int scmDoMulDPOptInMir_exc(SCM_SHADER_INFO_EXC* pInfo);
// The n FMULs (entries 0 … n - 1: consecutive, over consecutive channels of the product
// and of x, by one scalar) and the FMAC of count n - 1 right after them (entry n). 1 when
// found, else 0.
KQG_EXPORT int scmGetMulDpMir_exc(INSTR_DESCRIPTOR* pDot, MIR_INST_EXC** ppMir, uint32_t n);
// 1 when each FMUL's result has one definition in its web and that definition one use.
KQG_EXPORT int scmCheckIfOnlyOneUsage_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppMir, uint32_t n);
// Rewrites entry 0 into the FMAC and entry n into the FMUL by the scalar.
KQG_EXPORT void scmConvertMulDpToDpMul_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pDot, MIR_INST_EXC** ppMir,
                                           uint32_t n);
