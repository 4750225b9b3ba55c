#include "compiler/optimize/scm_optimize_exc.h"

#include "compiler/ir/dataflow_solvers.h"

void scmForwardCPinFormula_exc(uint32_t* pAcc, BLOCKFLOW_EXC*, BLOCKFLOW_EXC* n, uint32_t words) {
    scmFoldFlowWords(pAcc, words,
                     [&](uint32_t a, uint32_t i) { return a & ((n->vecA[i] | n->vecC[i]) & ~n->vecB[i]); });
}

void scmIterativeCPinFormula_exc(uint32_t* pAcc, const uint32_t* pOther, BLOCKFLOW_EXC*, uint32_t words) {
    scmFoldFlowWords(pAcc, words, [&](uint32_t a, uint32_t i) { return a & pOther[i]; });
}

// Not built yet: every loop goes through its own row.
int scmDx10LoopCodeGenOpt_exc(SCM_SHADER_INFO_EXC*, INSTR_DESCRIPTOR**, MIR_INST_EXC**) { return 0; }
