// The lowering handlers of the ALU, integer, flow-control, declaration, input, output,
// atomic and indexable-temporary instructions, under the names the opcode tables give
// them. A handler whose lowering is not built yet refuses its instruction (returns 0), so
// that a shader using it ends with 0x80000003; building one moves its name out of these
// lists into the header of its own source (one per Part of the lowering, included here).
#pragma once

#include "compiler/driver/decode_tables.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/atomics.h"
#include "compiler/lowering/compare_select.h"
#include "compiler/lowering/comparisons.h"
#include "compiler/lowering/declarations.h"
#include "compiler/lowering/derivatives.h"
#include "compiler/lowering/discard.h"
#include "compiler/lowering/flow_control.h"
#include "compiler/lowering/float_expansions.h"
#include "compiler/lowering/indexable_temporaries.h"
#include "compiler/lowering/inputs.h"
#include "compiler/lowering/integer_arithmetic.h"
#include "compiler/lowering/integer_division.h"
#include "compiler/lowering/integer_operand_patches.h"
#include "compiler/lowering/io_declarations.h"
#include "compiler/lowering/memory_access.h"
#include "compiler/lowering/outputs.h"
#include "compiler/lowering/sine_cosine.h"
#include "compiler/lowering/subroutines.h"
#include "compiler/lowering/transcendentals.h"
#include "compiler/lowering/vector_construction.h"

// The end of a hull shader's last phase loop (for the instance-id register type and
// instance count given) and its outputs. Not built yet: they emit nothing and succeed.
KQG_EXPORT int scmHsEndLoopForPhase_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst,
                                        MIR_INST_EXC** ppCursor, uint32_t idType, uint32_t instances);
SCM_DECLARE_WORKER(scmEmitHsOutputsWorker_exc)

#define SCM_REFUSING_WORKERS(X) \
    X(scmHsDclPhaseWorker_exc) X(scmHsCpPhaseWorker_exc) X(scmHsForkPhaseWorker_exc) \
    X(scmHsJoinPhaseWorker_exc) X(scmDclForkInstancesWorker_exc) \
    X(scmDclJoinInstancesWorker_exc)

SCM_REFUSING_WORKERS(SCM_DECLARE_WORKER)
