// MIR optimisations: copy propagation's data-flow problem of available copies, solved
// through the solvers' table; the code generation of D3D10 loops that the lowering hands
// their loop instructions to; the def-use edit that moves a use record to another
// instruction.
#pragma once

#include <cstdint>

#include "compiler/ir/dataflow_records.h"
#include "platform/export.h"

KQG_EXPORT SCM_BLOCK_FORMULA_FN scmForwardCPinFormula_exc;
KQG_EXPORT SCM_MEET_FN scmIterativeCPinFormula_exc;

struct INSTR_DESCRIPTOR;
struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// Lowers the D3D10 loop at *ppInst in one piece when it can; when it did, *ppInst names the
// instruction lowering goes on with. 0, or a negative status.
KQG_EXPORT int scmDx10LoopCodeGenOpt_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR** ppInst,
                                         MIR_INST_EXC** ppCursor);

// Moves one use record: the register O reads through operand o (its own predicate for
// SCM_USAGE_OWN_PREDICATE, a predicate source, or source o advanced by repetition j) is
// looked up in its class (predicates in class 1, the rest in class 0, whatever class is
// selected); for each definition of its web the first use by O, operand o, repetition j
// becomes a use by N, operand o2, repetition j2. A register without a web at O changes
// nothing.
KQG_EXPORT void scmUpdateUsage_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pOld, uint32_t operand, MIR_INST_EXC* pNew,
                                   uint32_t newOperand, uint32_t repetition, uint32_t newRepetition);

// Dependency splitting in class 0: an instruction (with the members of its group) that
// reads the channels of one operand from more than one long-latency producer, or from
// another producer than its other operands, gets a register-to-itself move in front of its
// group for each such channel, so that it waits for the move alone. 0.
KQG_EXPORT int scmSplitDependencies_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine);
// The move of register `reg` for operand `operand` of the instruction (0 to 2 a source, 3
// the destination), in front of its group: channel 0 only unless `wholeCount` is set and
// the operand repeats; under the instruction's predicates; its definitions join the webs
// of the definitions that reach the instruction, read by the operand. When the pool is
// exhausted nothing changes. 0.
KQG_EXPORT int scmSplitInsertMov_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t operand, uint32_t reg,
                                     int wholeCount);

// The MIR passes of a compilation between the lowering and the encoding, each under its
// pass-mask bit (or always, where the compilation says so).
KQG_EXPORT int scmCmpSelReplication_exc(SCM_SHADER_INFO_EXC* pInfo);
