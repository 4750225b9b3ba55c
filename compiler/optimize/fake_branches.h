// Fake dynamic branches: an if, loop or rep whose condition has the same value in every
// thread (its operands come from constants, immediates and counters stepped by
// immediates) is better left a branch than predicated. The analysis recognises them on
// the definitions of class 0; the marking sets the blocks' keep-branch mark, which
// if-conversion honours, and turns such ifs into uniform ifs (flow kind 2).
#pragma once

#include <cstdint>

#include "platform/export.h"

struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// Whether definition D computes the same value in every thread: a move of a constant or
// an immediate, or an add of an immediate to a register whose reaching definitions all
// do (J, when given, is passed over as D is: the instruction the question comes from).
// Needs the active class's definitions.
KQG_EXPORT int scmIsSameForAllChannel_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pDef, MIR_INST_EXC* pJ);
// Whether the IB if (flow kind 1 or 3) compares operands that are the same in every thread.
KQG_EXPORT int scmIsFakeBranch_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pBranch);
// Whether the break or continue block lies, within its loop, only inside fake if
// constructs (and no switch).
KQG_EXPORT int scmIsInFakeBranch_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block);
// Whether the loop or rep head (B or IB, flow kind 6 or 8) tests operands that are the
// same in every thread and leaves only through breaks and continues in fake ifs.
KQG_EXPORT int scmIsFakeDynamicBranchForLoop_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pBranch);
// Marks keep-branch the blocks of the fake ifs and loops of every routine; nothing when
// the main routine returns from a block of its own.
KQG_EXPORT void scmSkipIfConversion_exc(SCM_SHADER_INFO_EXC* pInfo);
