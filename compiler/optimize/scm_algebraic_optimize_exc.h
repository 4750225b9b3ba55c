// The constant-immediate post-pass: after the MIR optimisations every constant operand
// (kind 3, the 32-bit value in regNo) becomes something the EU encodes: a register of the
// predefined-constant file, the short immediate of an immediate-form opcode, or a register
// that an inserted MOVIMM loads (the forwarding register of a two-instruction combine group
// when the pass mask allows it).
#pragma once

#include <cstdint>

#include "platform/export.h"

struct MIR_INST_EXC;
struct MIR_SRC_REG;
struct SCM_SHADER_INFO_EXC;

// The content of the predefined-constant file: register i of kind 19 reads entry i.
KQG_EXPORT extern const uint32_t preDefineConstTable[8];

// Rewrites the source into the predefined register holding the value, keeping the modifier;
// float operations also take the negated entries, with the negate folded into the modifier.
// 1 when the source was rewritten, else 0 and the source is untouched.
KQG_EXPORT int scmConvertPredefinedConst_exc(uint32_t opcodeWord, uint32_t value, uint32_t modifier,
                                             MIR_SRC_REG* pSrc);
// Turns the instruction into its immediate form when the constant of the source fits the
// short immediate (a constant in source 0 first changes places with source 1). 1 when it did.
KQG_EXPORT int scmConvertImmInst_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t srcIndex);
// Moves a constant from source 0 of an ICMP into source 1, mirroring the condition. 1 when it did.
KQG_EXPORT int scmSwitchImmSource_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t srcIndex);
// The pass over every block of every routine: 0, or 0x80000002 when an inserted load
// found no instruction left in the pool.
KQG_EXPORT int scmPostProcessMirForConstImm_exc(SCM_SHADER_INFO_EXC* pInfo);

// The classes of MIR operations that the algebraic code tells apart: 0 FADD, 1 FMUL, 2 FMAD
// and FMAD2, 3 IADD, 4 IMUL32, 5 IMUL24, 6 IMUL16, 7 OR, 8 AND, 9 RCP and RSQ, 10 LOG and
// EXP, 11 every other operation.
KQG_EXPORT uint32_t scmGetMIROperationType(uint32_t opcodeWord);
// Which source the instruction's result equals when source `srcIndex` holds `value`: the
// other source for x + 0, x * 1.0, x AND all ones (the constant in source 1), the constant
// itself for x * 0, x AND 0, x OR all ones (in source 1), the addend for an FMAD by 0, the
// chosen source of a SEL; SCM_NONE when no identity applies. A shift of source 0 is the
// caller's to apply. The instruction is not changed.
KQG_EXPORT uint32_t scmGetConstantReassociationResult_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t value,
                                                          uint32_t srcIndex);
// Rewrites a scalar instruction with an identity operand in place: into an FMOV of the
// source its result equals, an FMAD by 1.0 or -1.0 into an FADD, an FMAD adding 0 into an
// FMUL, a BLI on all ones into one on the always-true predicate. An instruction whose
// shifted source 0 would be copied, or that sets the condition flags, stays as it is.
KQG_EXPORT void scmConstantReassociation_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst);

// Algebraic simplification of the MIR. Not built yet: changes nothing and returns 0.
KQG_EXPORT int scmAlgebraicSimplification_exc(SCM_SHADER_INFO_EXC* pInfo);
