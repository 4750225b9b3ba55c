// The flow-control lowering: if, else and endif (boolean, compare, D3D10 and predicate
// forms), the D3D9 loop and rep, the D3D10 loop, break, continue and their conditional
// forms, and switch. Branches are emitted with their targets pending; the open constructs
// wait on the program record's if, loop and switch stacks until their closing instruction
// resolves them. Each construct tags its branches with a flow kind for the block builder.
//
// An instruction that would open a 65th level of a stack, or that closes or leaves a
// construct that is not open (HIR the decoder would have refused, or a break outside any
// loop and switch, which it lets through), is refused: its worker returns 0 and the
// compilation ends with 0x80000003. No stack is read below its first entry.
#pragma once

#include <cstdint>

#include "compiler/driver/decode_tables.h"
#include "compiler/ir/hir_records.h"
#include "platform/export.h"

// Every selector of *pTo := the component that *pFrom selects in `lane`.
KQG_EXPORT void scmSetVertReplFromSwizzle_exc(VSSOURCE_tag* pTo, const VSSOURCE_tag* pFrom, uint32_t lane);

// One branch at the cursor: the opcode word, the instruction's compare-kind word (controls)
// and predicate, its sources 0 and 1 read in lane x, write mask 1, the target given (null
// while pending). 0, or 0x80000002 when the MIR pool is exhausted.
KQG_EXPORT int scmGenerateBranch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                     MIR_INST_EXC** ppCursor, uint32_t opcodeWord, MIR_INST_EXC* pTarget);

struct SCM_PROGRAM_INFO_EXC;

// The innermost open loop's continues jump to pContinuation, and its breaks keep it as
// their continuation target.
KQG_EXPORT void scmResolveLoopContinuation_exc(SCM_PROGRAM_INFO_EXC* pProgram, MIR_INST_EXC* pContinuation);
// The back jump (IB always, tagged with the flow kind) to the innermost loop's head; the
// head's exit test and the breaks then leave to the instruction after it, and the level
// closes.
KQG_EXPORT void scmCloseInnermostLoop_exc(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst,
                                          uint32_t flowKind, MIR_INST_EXC** ppCursor);

#define SCM_FLOW_VALIDATORS(X)                                                                              \
    X(scmIfB_exc) X(scmIfC_exc) X(scmDX10IfC_exc) X(scmElse_exc) X(scmEndIf_exc) X(scmLoop_exc)            \
    X(scmEndLoop_exc) X(scmRep_exc) X(scmEndRep_exc) X(scmDX10Loop_exc) X(scmDX10EndLoop_exc)               \
    X(scmContinue_exc) X(scmContinueC_exc) X(scmBreak_exc) X(scmBreakC_exc) X(scmBreakP_exc)                \
    X(scmSwitch_exc) X(scmCase_exc) X(scmDefault_exc) X(scmEndSwitch_exc)
SCM_FLOW_VALIDATORS(SCM_DECLARE_VALIDATOR)

// Accepts ifc and the D3D10 if unchanged.
SCM_DECLARE_PATCH(scmIfCPatch_exc)

// The if workers open an if (the branch around the then-part) and push it; other workers
// bracket code of their own with them and the else and endif workers. The predicate if
// (source 0 a predicate register, honouring its not modifier) serves breakp.
#define SCM_FLOW_WORKERS(X)                                                                                  \
    X(scmIfBWorker_exc) X(scmIfCWorker_exc) X(scmDX10IfCWorker_exc) X(scmIfPWorker_exc) X(scmElseWorker_exc) \
    X(scmEndIfWorker_exc) X(scmLoopWorker_exc) X(scmEndLoopWorker_exc) X(scmRepWorker_exc)                   \
    X(scmEndRepWorker_exc) X(scmDX10LoopWorker_exc) X(scmDX10EndLoopWorker_exc) X(scmContinueWorker_exc)     \
    X(scmContinueCWorker_exc) X(scmBreakWorker_exc) X(scmBreakLoopWorker_exc) X(scmBreakCWorker_exc)         \
    X(scmBreakPWorker_exc) X(scmSwitchWorker_exc) X(scmCaseWorker_exc) X(scmDefaultWorker_exc)               \
    X(scmBreakSwitchWorker_exc) X(scmEndSwitchWorker_exc)
SCM_FLOW_WORKERS(SCM_DECLARE_WORKER)
