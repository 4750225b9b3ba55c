// Multiply-add fusion: lowering writes dot products and multiply-adds as scalar FMUL,
// FADD and FMAD instructions. Two passes rewrite them within blocks:
//   - scmDPxOpt_exc: an FMUL and the three FMADs that accumulate onto it become one FMAC
//     of count 3; a geometry shader's FMAC whose last term multiplies by a moved 0 loses
//     that term; an FMAC whose second operand comes from immediate moves reads the
//     immediate itself (one replicated move) or is split back into FMUL and FMADs.
//   - scmConvertFMULFADDtoFMAD_exc: an FMUL read only by an FADD becomes one FMAD, and
//     (x + 1.0) × y becomes x × y + y (rounding once less); vertex shaders stay as they are.
// Both work on the general class's webs, rebuilt after each rewrite, and leave them
// released. A chain is taken only when every operand it reads at another place holds the
// same value there, and every instruction it deletes had the rewritten one as its only
// reader.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct BASIC_BLOCK;
struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// Both return 0, or the failure of building the webs or of an inserted instruction.
KQG_EXPORT int scmDPxOpt_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmConvertFMULFADDtoFMAD_exc(SCM_SHADER_INFO_EXC* pInfo);

// FMUL I (count 0) and the FMADs U1, U2, U3, each the only reader of the one before,
// over consecutive channels of x-aligned registers or the same operand: one FMAC.
KQG_EXPORT void scmFmulFmadToFmac_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock,
                                      MIR_INST_EXC* pInst);
// 1 when each destination channel 0 … n of the instruction has exactly one use (its
// index stored in pUses[c]), else 0.
KQG_EXPORT int scmDstOnlyOneUsage_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t n, uint32_t* pUses);
// A geometry shader's FMAC whose last term reads a moved 0 drops that term.
KQG_EXPORT void scmReduceFmac_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock,
                                  MIR_INST_EXC* pInst);
// Deletes a plain arithmetic instruction when none of its own definition's uses is still
// performed (each reader's count is below the repetition it read at).
KQG_EXPORT void checkAndRemoveMir(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock,
                                  MIR_INST_EXC* pInst);
// An FMAC whose source 1 channels come from immediate moves. Returns the last instruction
// standing in its place (itself, or the last inserted), or null when an instruction could
// not be had.
KQG_EXPORT MIR_INST_EXC* scmFmacToFmulFmad_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock,
                                               MIR_INST_EXC* pInst);
// 1 when an instruction from pFirst up to (not including) pEnd may write the FMUL's
// destination or a register it reads, else 0.
KQG_EXPORT int scmCheckDefMir_exc(const MIR_INST_EXC* pFirst, const MIR_INST_EXC* pEnd, const MIR_INST_EXC* pFmul);
// FMUL F merged into FADD A, whose source `other` is not fed by F: 1 merged, 0 not.
KQG_EXPORT int mergeFMUL_FADD(MIR_INST_EXC* pFmul, MIR_INST_EXC* pFadd, uint32_t other, SCM_SHADER_INFO_EXC* pInfo,
                              uint32_t routine, BASIC_BLOCK* pBlock);
// FADD t = x + 1.0 read only by FMUL r = t × y: FMAD r = x × y + y.
KQG_EXPORT void scmMergeFaddFmul_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFadd, uint32_t routine,
                                     BASIC_BLOCK* pBlock);
