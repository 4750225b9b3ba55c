// MIR optimisations: copy propagation's data-flow problem of available copies, solved
// through the solvers' table; the code generation of D3D10 loops that the lowering hands
// their loop instructions to.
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
