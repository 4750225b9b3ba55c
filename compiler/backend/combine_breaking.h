// Breaking combine groups that are no longer issuable.
//
// A group formed before register allocation may break the EU's port limits once the
// predicate spill turns predicate results into register results and inserts reloads. The
// group is then counted again and, when over a limit, cut into its combos, with every
// forwarded operand (CC, IFWD, OPB, SFWD) turned back into a register or predicate read.
// A group is the run of instructions linked by SCM_MIRF_BUNDLE (each member but the last
// has it); SCM_MIRF_PAIR links a member to the next one of its combo.
//
// The opposite step, after re-emission: a condition predicate (0x1410, 0x1414, 0x1418,
// 0x141C, 0x1420) that a flag-setting member writes and a later member of the same ALU
// combo reads is read straight from the condition register (kinds 36 to 40).
#pragma once

#include <cstdint>

#include "compiler/ir/mir_records.h"
#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

// Counts the register ports of the group holding pInst (its first combo, and the rest) and
// breaks the group when they are over the limit. 0, or 0x80000002 when breaking failed.
KQG_EXPORT int scmCheckAndBreakCombine_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst);
// Breaks the group starting at pFirst into separate instructions. 0, or 0x80000002 (a
// reload could not be made; the group marks are then left as they were).
KQG_EXPORT int scmBreakCombine_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFirst);
// Replaces the SFWD operands of the instructions pFrom..pTo (one combo) by register reads
// and, for branch-slot predicate reads, by the reader's predecessor's breakPredNo reloaded
// from its result register just before the reader. 0, or 0x80000002.
KQG_EXPORT int scmReplaceSFWD_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFrom, MIR_INST_EXC* pTo);
// Condition-predicate forwarding: in every group of the combine-info set, a counted
// predicate read of a condition predicate whose only reaching definition is a flag-setting
// (SCM_MIRF_SETS_CC) member of the same ALU combo reads the condition-register kind
// instead and leaves the definition's uses; then every flag setter of the block whose
// condition predicates have no use left, and whose combo reads no condition register,
// stops setting them. Works in the predicate class and leaves class 0 selected. Returns 0.
KQG_EXPORT int scmConvertSVCCPredToCCR_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block);
