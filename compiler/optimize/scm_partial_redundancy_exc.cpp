#include "compiler/optimize/scm_partial_redundancy_exc.h"

#include "compiler/ir/dataflow_solvers.h"

namespace {

void andMeet(uint32_t* pAcc, const uint32_t* pOther, uint32_t words) {
    scmFoldFlowWords(pAcc, words, [&](uint32_t a, uint32_t i) { return a & pOther[i]; });
}

}  // namespace

void scmBackwardANToutFormula_exc(uint32_t* pAcc, BLOCKFLOW_EXC*, BLOCKFLOW_EXC* n, uint32_t words) {
    scmFoldFlowWords(pAcc, words, [&](uint32_t a, uint32_t i) { return a & ((n->vecA[i] & n->vecC[i]) | n->vecB[i]); });
}

void scmIterativeANToutFormula_exc(uint32_t* pAcc, const uint32_t* pOther, BLOCKFLOW_EXC*, uint32_t words) {
    andMeet(pAcc, pOther, words);
}

void scmForwardEARLinFormula_exc(uint32_t* pAcc, BLOCKFLOW_EXC*, BLOCKFLOW_EXC* n, uint32_t words) {
    scmFoldFlowWords(pAcc, words,
                     [&](uint32_t a, uint32_t i) { return a | ~n->vecA[i] | (~n->vecB[i] & n->vecC[i]); });
}

void scmIterativeEARLinFormula_exc(uint32_t* pAcc, const uint32_t* pOther, BLOCKFLOW_EXC*, uint32_t words) {
    scmFoldFlowWords(pAcc, words, [&](uint32_t a, uint32_t i) { return a | pOther[i]; });
}

void scmForwardDELAYinFormula_exc(uint32_t* pAcc, BLOCKFLOW_EXC* c, BLOCKFLOW_EXC* n, uint32_t words) {
    scmFoldFlowWords(pAcc, words,
                     [&](uint32_t a, uint32_t i) { return a & ((~n->vecA[i] & n->vecC[i]) | c->vecB[i]); });
}

void scmIterativeDELAYinFormula_exc(uint32_t* pAcc, const uint32_t* pOther, BLOCKFLOW_EXC* c, uint32_t words) {
    scmFoldFlowWords(pAcc, words, [&](uint32_t a, uint32_t i) { return a & (c->vecB[i] | pOther[i]); });
}

void scmBackwardISOLoutFormula_exc(uint32_t* pAcc, BLOCKFLOW_EXC*, BLOCKFLOW_EXC* n, uint32_t words) {
    scmFoldFlowWords(pAcc, words,
                     [&](uint32_t a, uint32_t i) { return a & ((~n->vecA[i] & n->vecC[i]) | n->vecB[i]); });
}

void scmIterativeISOLoutFormula_exc(uint32_t* pAcc, const uint32_t* pOther, BLOCKFLOW_EXC*, uint32_t words) {
    andMeet(pAcc, pOther, words);
}

void scmBackwardVEBInFormula_exc(uint32_t* pAcc, BLOCKFLOW_EXC*, BLOCKFLOW_EXC* n, uint32_t words) {
    scmFoldFlowWords(pAcc, words,
                     [&](uint32_t a, uint32_t i) { return a & ((~n->vecB[i] & n->vecC[i]) | n->vecA[i]); });
}

void scmIterativeVEBInFormula_exc(uint32_t* pAcc, const uint32_t* pOther, BLOCKFLOW_EXC*, uint32_t words) {
    andMeet(pAcc, pOther, words);
}

int scmPartialRedund_exc(SCM_SHADER_INFO_EXC*) { return 0; }
int scmCodeHoist_exc(SCM_SHADER_INFO_EXC*) { return 0; }
int scmLocalCSE_exc(SCM_SHADER_INFO_EXC*, uint32_t) { return 0; }
