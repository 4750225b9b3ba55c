// Subroutines and labels. The EU keeps one return address, in the return-address register,
// which a call overwrites: a routine that calls saves its own return address around the
// call, in a register of its call depth (or a private one), or, when it lies on a
// recursion, on the call stack in temporary memory, whose pointer (a temporary kept for
// the whole shader) counts the depth. Routines of call chains deeper than the hardware
// stack carry a recursion guard: their labels count the pointer up, their returns down,
// and their calls are skipped at depth 32.
//
// ret ends the routine it is lowered in. In the main routine the stage's outputs are
// written first (not in geometry shaders, which emit their vertices themselves, nor in
// hull shaders, whose phases end elsewhere); the return instruction, a BLR, is recorded as
// the routine's end, which the end of the program turns into its final jump.
//
// callc and retc run inside a D3D10 if on their condition, opened and closed through the
// if workers; like every if, one past 64 open levels is refused.
#pragma once

#include <cstdint>

#include "compiler/driver/decode_tables.h"

struct SCM_SHADER_INFO_EXC;

#define SCM_SUBROUTINE_VALIDATORS(X) \
    X(scmCall_exc) X(scmCallNZ_exc) X(scmCallC_exc) X(scmFCall_exc) X(scmLabel_exc) X(scmRet_exc) X(scmRetC_exc)
SCM_SUBROUTINE_VALIDATORS(SCM_DECLARE_VALIDATOR)

#define SCM_SUBROUTINE_WORKERS(X) \
    X(scmCallWorker_exc) X(scmCallNZWorker_exc) X(scmCallCWorker_exc) X(scmFCallWorker_exc) X(scmLabelWorker_exc) \
    X(scmRetWorker_exc) X(scmRetCWorker_exc)
SCM_SUBROUTINE_WORKERS(SCM_DECLARE_WORKER)

// The call shared by call, callnz, callc and fcall: saves the caller's return address,
// hands a D3D9 loop's aL to the callee, branches (IBL to the target's routine, or fcall's
// BLI) when the condition holds (`conditional`: source 1 is not zero) and restores the
// return address. `target` is the dispatch index (a label plus the interface base, or
// fcall's interface record), `callSite` fcall's call site. 1, or 0 when an emission failed.
KQG_EXPORT int scmCommonCall_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                                 int conditional, uint32_t target, uint32_t callSite);
// fcall's indirect call: the body's address from the dispatch constants (buffer 18) of the
// interface record's slot, then BLI, under the recursion guard where the routine has one.
KQG_EXPORT int scmGenerateBLI_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                                  uint32_t target, uint32_t callSite);
// The register (HIR temporary, *pType 0, *pReg the number, also returned) where the
// routine saves its return address around its calls: the one of its return-address slot,
// else its private register, handed out on the first request.
KQG_EXPORT uint32_t scmGetRetAddrReg_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t* pType,
                                         uint32_t* pReg);
