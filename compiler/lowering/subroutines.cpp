#include "compiler/lowering/subroutines.h"

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/outputs.h"

namespace {

bool writesOutputsAtReturn(uint32_t stage) { return stage != SCM_SHADER_GEOMETRY && stage != SCM_SHADER_HULL; }

// BLR on dummy operands (temporary 0), unpredicated.
int emitReturn(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR blr = *pInst;
    scmDerivePredicateCleared(&blr);
    scmDeriveOperands(&blr, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&blr, 0, 0x1);
    scmDeriveSrcTemp(&blr, 0, 0, SCM_SELECT_XYZW);
    blr.hirFlags |= SCM_HIRF_NO_BLOCK_PRED;
    MIR_INST_EXC* pMir = *ppCursor;
    if (!scmScalar_ALU_exc(pCompiler, &blr, EU_BLR, ppCursor)) {
        return 0;
    }
    pMir->flowKind = SCM_FLOW_RETURN;
    return 1;
}

}  // namespace

int scmRet_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*) { return 1; }

int scmRetWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pInst->owner;
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const uint32_t routine = pProgram->currentRoutine;
    if (routine == 0 && writesOutputsAtReturn(scmShaderType(pInfo->shaderVersion)) &&
        !scmEmitOutputsWorker_exc(pCompiler, pInst, ppCursor)) {
        return 0;
    }
    if (pProgram->ifDepth == 0) {
        pProgram->routines[routine].lastMir = *ppCursor;
    }
    if (pCompiler->variant & 0xF) {
        pInfo->headerFlags |= SCM_HDR_VARIANT_SUBROUTINES;
    }
    return emitReturn(pCompiler, pInst, ppCursor);
}
