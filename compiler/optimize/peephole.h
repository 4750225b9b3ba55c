// The peephole pass: inside each block, without def-use webs, a small immediate that a
// MOVIMM loads folds into the immediate forms of the integer instructions after it that
// read it, and a shift by a constant folds into the source-0 shift of a later integer
// instruction; before either, each instruction is simplified against its immediate
// operands (scmConstantReassociation_exc). The MOVIMMs and shifts made unnecessary stay
// for dead-code elimination.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct BASIC_BLOCK;
struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// Every instruction of every live block from block 2 of every routine, in order: first
// simplified against its immediates, then scmPeepHoleInstOpt_exc.
KQG_EXPORT void scmPeepHoleOpt_exc(SCM_SHADER_INFO_EXC* pInfo);
// The folds that start at the instruction: a MOVIMM's immediate into the readers after it,
// a shift's amount into the source-0 shifts of the readers after it, up to the end of the
// block or the next write of what they read. 0; the caller ignores it.
KQG_EXPORT int scmPeepHoleInstOpt_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock,
                                      MIR_INST_EXC* pInst);
// 1 when the value fits the immediate field of the immediate form of the operation (found
// by the word's low 16 bits), else 0.
KQG_EXPORT int scmImmDataFitsInOpcode_exc(uint32_t opcodeWord, uint32_t value);
// The compare kind that holds for the operands exchanged: greater and less change places,
// greater-or-equal and less-or-equal; every other kind stays.
KQG_EXPORT uint32_t scmRevertCmpOp(uint32_t compareKind);
// Keeps the shift's unshifted operand x available to the readers it is folded into: the
// last write of x before the shift in its block writes a fresh register instead (or, when x
// is read in between or `copy` is set, a copy into a fresh register follows it), and the
// shift reads that register. The register, or -1 when the block holds no such write or
// nothing could be inserted (nothing changed).
KQG_EXPORT int scmCheckAbortShiftOpt_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock,
                                         MIR_INST_EXC* pShift, int copy);
