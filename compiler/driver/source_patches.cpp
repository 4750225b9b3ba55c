#include "compiler/driver/source_patches.h"

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/derived_instructions.h"

int scmMirGenericImmPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t source,
                              MIR_INST_EXC** ppCursor) {
    VSSOURCE_tag& src = pInst->src[source];
    if (src.regType != SCM_HIR_IMMEDIATE || (src.immFlags & SCM_IMM_KEEP)) {
        return 1;
    }
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR copy = *pInst;
    scmDerivePredicateCleared(&copy);
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&copy, t, SCM_WRITE_XYZW);
    scmDeriveSrcHir(&copy, 0, pInst, source);
    copy.src[0].srcModifier = 0;
    scmMovImmWorker_exc(pCompiler, &copy, ppCursor);
    const uint32_t modifier = src.srcModifier;
    scmDeriveSrcTemp(pInst, source, t, SCM_SELECT_XYZW);
    src.srcModifier = modifier;
    return 1;
}

// Not built yet: sources and predicates reach the workers as decoded.

int scmMirSourcePatch_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**) { return 1; }

int scmMirPredicatePatch_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**) { return 1; }
