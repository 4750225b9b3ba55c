// The induction-variable pass: builds the IV set of the loops (induction_variables.h),
// then replaces the multiplications that compute dependent IVs inside loops by running
// sums advanced beside their basic IV (strength reduction: the multiplication becomes a
// copy of its sum where it stands, so that uses past the basic IV's increment keep the
// value of their trip), and lets loop-exit branches test
// a reduced IV against a bound computed in front of the loop instead of the basic IV
// (linear test replacement).
//
// Integer products the pass computes use IMUL16 only where both factors are immediates
// below 2^15 in magnitude (and not negative for an unsigned product), IMUL32's low word
// otherwise: IMUL16 multiplies the operands' low 16 bits, sign-extended only under the
// signed flag, which a bound or an IV value of 2^15 and above would lose. A test is
// replaced only by an integer IV whose factor is a non-zero immediate: a float running sum
// drifts from factor × i + addend by rounding (the replaced test could end one iteration
// late), and a register factor has no known sign to orient the comparison by.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct MIR_INST_EXC;
struct MIR_SRC_REG;
struct SCM_SHADER_INFO_EXC;

// The pass (pass-enable bits 3 and 23): the status of IV building or of linear test
// replacement. With bit 45 or 53 set only the IV set is built; strength reduction runs
// under bit 22. The IV list, the webs and the routines' flow space are freed on every path.
KQG_EXPORT int scmInductionVariableRemoval_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT void scmStrengthReduction_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmLinearTestReplacement_exc(SCM_SHADER_INFO_EXC* pInfo);
// factor × source `constant` of the branch + addend of IV `iv`, computed in front of the
// branch's loop, into *pOut. Always 0.
KQG_EXPORT int scmCreateNewLinearVariable_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pBranch, uint32_t constant,
                                              uint32_t iv, MIR_SRC_REG* pOut);
// The last reduced IV of the basic IV's family: its index or -1; *pReverse set when the
// comparison must be turned round (a negative factor, for kinds other than EQ and NE).
KQG_EXPORT int32_t scmFindLastDependentIvOfBasic_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t basic, uint32_t compare,
                                                     uint32_t unused, uint32_t* pReverse);
// Two reduced IVs of the basic IVs a and b with one linear function and a negative
// immediate factor: 1 and their indices, or 0.
KQG_EXPORT int scmFindSameLinearFunction_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pBranch, uint32_t a,
                                             uint32_t b, uint32_t maskA, uint32_t maskB, int32_t* pIvA,
                                             int32_t* pIvB, uint32_t* pReverse);
// Every use reached by pDef's definition of `oldReg` reads `newReg` instead. Strength
// reduction does not call it: a use past the basic IV's increment would read the running
// sum one step ahead.
KQG_EXPORT void scmReplaceIV_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t oldReg, uint32_t newReg, MIR_INST_EXC* pDef);
// The reverse transformation, kept in the optimiser's repertoire; the pipeline does not
// call it.
KQG_EXPORT void scmUnStrengthReduction_exc(SCM_SHADER_INFO_EXC* pInfo);
