// Tail calls: a subroutine whose call is directly followed by its own return need not come
// back. The save of its return address, the call and the restore go, and the return
// becomes a plain branch to the called routine's first instruction, whose own return then
// goes straight back to the caller's caller. Runs after the back-patching, on allocated
// MIR.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// Every call of a subroutine (never the main routine's) that the block builder marked as a
// tail call goes through scmDoTailCallOpt_exc with the first instruction of the routine it
// calls. Always 0.
KQG_EXPORT int scmTailCallOpt_exc(SCM_SHADER_INFO_EXC* pInfo);

// Rewrites one tail call C to T: MOV save <- ra; IBL; MOV ra <- save; [NOP;] BLR becomes
// B T (always taken, on the lanes the call ran on). Left alone unless that is exactly the
// shape: a conditional, guarded or predicated call (a predicate other than the live
// lanes; it would become unconditional), instructions other than the save and restore of
// the return-address register around the call, or a return or NOP that another branch
// reaches (that path must still return).
KQG_EXPORT void scmDoTailCallOpt_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pCall, MIR_INST_EXC* pTarget);

// Whether routine `routine` ends in a call followed by its return (one NOP may stand
// between): 1 with *ppFirst the first instruction of the first routine that call may
// reach, else 0.
KQG_EXPORT int scmHasTailCall_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, MIR_INST_EXC** ppFirst);
