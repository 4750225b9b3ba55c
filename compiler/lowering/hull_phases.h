// Hull-shader phases. The EU runs a hull shader as one program: the declaration phase
// works out the registers a patch needs and how many phase instances run side by side in
// a thread's lanes (the folding factor F); every later phase is a loop over its instances
// (the output control points, or the fork or join instances) that steps by F, with lane
// masks switching off the lanes beyond the instance count, and emits its outputs when it
// ends. A hull shader without a control-point phase gets a pass-through loop that copies
// the input control points to the outputs.
//
// The phase markers stay in the main routine in front of their phase's code; the
// instruction that opens a phase closes the previous one, and the end of the main routine
// closes the last. An emission that fails fails its phase worker, so that the compile ends
// with 0x80000003 instead of a shader with missing outputs.
#pragma once

#include <cstdint>

#include "compiler/driver/decode_tables.h"
#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

// Lane-count exponents above this are refused: the lane masks are 32-bit.
constexpr uint32_t SCM_HS_MAX_LANE_EXPONENT = 5;

// hs_decls, the three phase markers and the fork and join instance counts.
#define SCM_HULL_PHASE_WORKERS(X)                                                          \
    X(scmHsDclPhaseWorker_exc) X(scmHsCpPhaseWorker_exc) X(scmHsForkPhaseWorker_exc)     \
    X(scmHsJoinPhaseWorker_exc) X(scmDclForkInstancesWorker_exc) X(scmDclJoinInstancesWorker_exc)
SCM_HULL_PHASE_WORKERS(SCM_DECLARE_WORKER)

// The start and the end of the loop over a phase's `instances` instances, indexed by the
// identifier register of HIR type `idType` (69, 70 or 71).
KQG_EXPORT int scmHsStartLoopForPhase_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                          MIR_INST_EXC** ppCursor, uint32_t idType, uint32_t instances);
KQG_EXPORT int scmHsEndLoopForPhase_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                        MIR_INST_EXC** ppCursor, uint32_t idType, uint32_t instances);

// The end of the main routine, lowered by the ret that closes it, ahead of its return: the
// last phase's loop ends and its outputs are emitted, the last emit marked as the program's
// last. A shader whose last phase is the control-point phase emits inside that loop, as the
// opening of a further phase would.
SCM_DECLARE_WORKER(scmHsEndLastPhase_exc)

// The current phase's outputs: the control points in the control-point phase, else the
// patch constants.
SCM_DECLARE_WORKER(scmEmitHsOutputsWorker_exc)
SCM_DECLARE_WORKER(scmEmitHsControlPointWorker_exc)
SCM_DECLARE_WORKER(scmEmitHsPatchConstantWorker_exc)

// One emit per declared slot (per channel where its channels are not contiguous), each
// predicated on the HIR predicate register `predicate`; `phase` chooses the map and the
// channels.
KQG_EXPORT int scmHsVerticalEmitOutput_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                           MIR_INST_EXC** ppCursor, int phase, unsigned int predicate);
// The patch constants of F instances side by side, slot by slot and channel by channel.
SCM_DECLARE_WORKER(scmHsFoldingEmitOutput_exc)

// HIR predicate `predicate`.x := mask & the active lanes, both instructions marked as lane
// masks.
KQG_EXPORT int scmHsGeneratePredMaskWorker(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                           MIR_INST_EXC** ppCursor, unsigned int mask, unsigned int predicate);

// The lanes whose instance writes channel `channel` of patch-constant slot first + i
// (i < F) in the current phase, the F-bit pattern repeated over the thread's lanes.
KQG_EXPORT uint32_t scmGetChannelActiveMask(SCM_SHADER_INFO_EXC* pInfo, unsigned int first, unsigned int channel);

// The generated control-point phase of a hull shader that has none.
SCM_DECLARE_WORKER(scmAddControlPointPassThrough_exc)

// ENUM: each lane of the destination receives its lane number.
SCM_DECLARE_WORKER(scmENUMWorker_exc)

// A shared-memory write and read of all ones at word 4095, on the live lanes; the pipeline
// does not call it.
SCM_DECLARE_WORKER(scmAddFakedSMForHS_exc)
