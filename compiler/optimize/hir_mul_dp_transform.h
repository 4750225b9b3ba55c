// The MUL/DP transformation on HIR (the pass itself, scmTransformMULDPOpt_exc, is declared
// with the other HIR passes): a dot product whose operand is a vector scaled by a scalar
// becomes a dot product of the unscaled vector followed by one scalar multiply; where the
// HIR cannot tell whether the scaled vector is read later, the dot product is marked
// (SCM_HIRF_MULDP, the scalar's index, the side) for the MIR-level MUL/DP pass.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct INSTR_DESCRIPTOR;
struct SCM_SHADER_INFO_EXC;

// scmDivideInstr_exc's answer for an instruction that reads its own destination register.
constexpr int SCM_STATUS_REFUSED = static_cast<int>(0x80000008u);

// The dot products of one block.
KQG_EXPORT int scmTransformMULDPBasicBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block);
// The second pattern for the dot product (lanes 7 for dp3, 15 for dp4): mul t, s, v with s
// scalar feeding one of its sources. 0 when it rewrote or marked the dot product, 1 when it
// did neither, a negative status when splitting the mul failed.
KQG_EXPORT int scmMulDpPattern2_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block,
                                    INSTR_DESCRIPTOR* pDot, uint32_t laneMask);
// mul t, s, v / dp r, t, a (t the dot product's source dpSource, s the mul's source
// scalarSource) becomes dp t'.k, v, a / mul r, t'.kkkk, s with a new temporary t' and k the
// first lane the mul wrote. The last argument is the dot product's lane mask.
KQG_EXPORT void scmDoTransformForMULDP_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pMul,
                                           INSTR_DESCRIPTOR* pDot, uint32_t dpSource, uint32_t scalarSource,
                                           uint32_t laneMask);
// Splits the instruction so that it writes exactly `lanes`: a copy (its own serial number)
// inserted before it writes the others. 0, SCM_STATUS_OUT_OF_MEMORY, or SCM_STATUS_REFUSED
// (nothing changed) when source 0 or 1 reads the destination register.
KQG_EXPORT int scmDivideInstr_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pInst, uint32_t lanes);
