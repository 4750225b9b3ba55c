// The MIR emitters: the one way HIR operands become MIR operands. MIR is written through a
// cursor, the address of the pointer to the current MIR instruction, which is always an
// empty instruction (opcode word 0): an emitter fills it and appends a fresh empty one
// behind it, which becomes current. The per-channel emitters write one scalar instruction
// for each channel of the HIR destination's write mask, x to w, each reading the sources'
// components for that channel; every lowering worker emits through them.
//
// The emitters report failure (0) when an operand cannot be mapped to MIR, when none of the
// operands they translate is present, or when the MIR pool cannot supply the next
// instruction; what they emitted before the failure stays in the list.
#pragma once

#include <cstdint>

#include "compiler/ir/hir_records.h"
#include "platform/export.h"

struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// Writes the opcode word into the current instruction and, for a predicated HIR
// instruction, the mapped predicate register into the MIR predicate slot of its type; the
// predicate swizzle names the component tested. HIR flag-word bit 2 becomes MIR second
// flag word bit 19.
KQG_EXPORT void scmSetMirOpcodeAndPred_exc(INSTR_DESCRIPTOR* pInst, uint32_t opcodeWord, MIR_INST_EXC** ppCursor);
// Fills MIR source `source` (0 to 2) of the current instruction for destination channel
// `channel`: component, register (an immediate's value of that component), modifier class
// and index. The result modifier and the predicate are not read. Non-zero when the register
// could be mapped.
KQG_EXPORT int scmSetMirSource_exc(INSTR_DESCRIPTOR* pInst, uint32_t source, uint32_t channel, uint32_t resultModifier,
                                   VSPREDICATE_tag predicate, MIR_INST_EXC** ppCursor, SCM_SHADER_INFO_EXC* pInfo);
// Fills the current instruction's destination for `channel` from HIR destination 0, with
// its result modifier and shift (and write mask, for sample operations). Non-zero when the
// register could be mapped.
KQG_EXPORT int scmSetMirDestination_exc(INSTR_DESCRIPTOR* pInst, uint32_t channel, MIR_INST_EXC** ppCursor,
                                        SCM_SHADER_INFO_EXC* pInfo);

// The per-channel emitters of one, two and three sources. 1, or 0 as above; a write mask
// of 0 emits nothing and succeeds.
KQG_EXPORT int scmDecodeHir_DS0_exc(INSTR_DESCRIPTOR* pInst, uint32_t opcodeWord, MIR_INST_EXC** ppCursor);
KQG_EXPORT int scmDecodeHir_DS0S1_exc(INSTR_DESCRIPTOR* pInst, uint32_t opcodeWord, MIR_INST_EXC** ppCursor);
KQG_EXPORT int scmDecodeHir_DS0S1S2_exc(INSTR_DESCRIPTOR* pInst, uint32_t opcodeWord, MIR_INST_EXC** ppCursor);

// Records in the program record which patch-constant registers the instances of a hull
// shader's fork (`fork` 1) or join (0) phase write through the instruction's relative
// destination. 1 when the instruction that defines the instance index was found, else 0
// (also at once when the shader's instance-mode bits are set).
KQG_EXPORT int scmSetHSInstanceLoopMask_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pInst, uint32_t fork);

// The hull-shader patch-constant phase the instruction being lowered belongs to:
// SCM_HS_PHASE_FORK or SCM_HS_PHASE_JOIN, or 0 outside them (and outside hull shaders).
KQG_EXPORT uint32_t scmHsPatchConstantPhase_exc(SCM_SHADER_INFO_EXC* pInfo);
