/*
 * Holds two intersection formulas for dataflow bit vectors and the repair of def-use records when
 * another instruction takes over a read. The repair finds the web of the register read, then walks
 * its definitions and redirects the matching usage in place. It works on the active register
 * class, which it switches and restores.
 */
#include "compiler/optimize/scm_optimize_exc.h"

#include "compiler/driver/compile_records.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"

// The AND only clears bits, and vecB wins over both other sets: A=0011, C=0100, B=0001 lets 0110
// through.
void scmForwardCPinFormula_exc(uint32_t* pAcc, BLOCKFLOW_EXC*, BLOCKFLOW_EXC* n, uint32_t words) {
    scmFoldFlowWords(pAcc, words,
                     [&](uint32_t a, uint32_t i) { return a & ((n->vecA[i] | n->vecC[i]) & ~n->vecB[i]); });
}

void scmIterativeCPinFormula_exc(uint32_t* pAcc, const uint32_t* pOther, BLOCKFLOW_EXC*, uint32_t words) {
    scmFoldFlowWords(pAcc, words, [&](uint32_t a, uint32_t i) { return a & pOther[i]; });
}

namespace {

// The register the instruction reads through the operand, and its class.
uint32_t usageRegister(const MIR_INST_EXC* pInst, uint32_t operand, uint32_t repetition, uint32_t* pClass) {
    // The own-predicate operand is tested first because it is no index into src; the register then
    // comes from pred[3].
    if (operand == SCM_USAGE_OWN_PREDICATE || (operand < 3 && pInst->src[operand].regKind == SCM_KIND_PREDICATE)) {
        *pClass = SCM_CLASS_PREDICATE;
        return operand == SCM_USAGE_OWN_PREDICATE ? pInst->pred[3].regNo : pInst->src[operand].regNo;
    }
    *pClass = SCM_CLASS_GENERAL;
    return operand < 3 ? scmRegChannelOf(pInst->src[operand].regNo, repetition) : SCM_NONE;
}

}  // namespace

// pOld must still hold the operand, since the register and its web are looked up through it.
void scmUpdateUsage_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pOld, uint32_t operand, MIR_INST_EXC* pNew,
                        uint32_t newOperand, uint32_t repetition, uint32_t newRepetition) {
    scmWebsOutdated(pInfo);
    uint32_t registerClass = SCM_CLASS_GENERAL;
    const uint32_t reg = usageRegister(pOld, operand, repetition, &registerClass);
    const uint32_t previous = pInfo->programInfo->activeClass;
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, registerClass);
    const SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const uint32_t web = reg != SCM_NONE ? scmFindMirRegNoWeb_exc(pInfo, reg, pOld, 1) : SCM_NONE;
    // Without a web nothing is redirected, but the previous class is still restored below.
    if (web < pProgram->activeWebs->count) {
        USES_LIST_EXC* pUses = pProgram->activeUses;
        // Several definitions can reach one read, each with its own usage chain, so every chain of
        // the web is searched.
        scmForEachDefOfWeb(pProgram->activeDefs, pProgram->activeWebs->webs[web].firstDef, [&](uint32_t d) {
            for (uint32_t u = pProgram->activeDefs->definitions[d].firstUse; u < pUses->count;
                 u = pUses->usages[u].nextUseOfDef) {
                USAGE_EXC& usage = pUses->usages[u];
                if (usage.useInst == pOld && usage.useLane == repetition && usage.useSrcIndex == operand) {
                    usage.useInst = pNew;
                    usage.useSrcIndex = newOperand;
                    usage.useLane = static_cast<uint8_t>(newRepetition);
                    // One record per definition is redirected; the search then goes on with the
                    // next definition.
                    break;
                }
            }
        });
    }
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, previous);
}
