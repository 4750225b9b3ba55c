#include "compiler/optimize/loop_split.h"

#include <bit>
#include <cmath>
#include <iterator>

#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/optimize/induction_variables.h"
#include "compiler/optimize/lpc_loops.h"
#include "compiler/optimize/scm_algebraic_optimize_exc.h"

namespace {

// FXTFL's control word: a signed integer to float.
constexpr uint32_t kIntegerToFloatWord = 0x7C0;
constexpr uint32_t kNegate = 1, kAbsolute = 2;

bool namesDestination(const MIR_SRC_REG& src, const MIR_INST_EXC* pWriter) {
    return src.regKind == pWriter->dst.regKind && src.regNo == pWriter->dst.regNo;
}

void readImmediate(MIR_SRC_REG* pSrc, uint32_t bits) {
    *pSrc = MIR_SRC_REG{};
    pSrc->regKind = SCM_KIND_IMMEDIATE;
    pSrc->regNo = bits;
    pSrc->indexReg = SCM_NO_INDEX_REG;
    for (uint32_t c = 0; c < 4; ++c) {
        pSrc->swizzle[c] = c;
    }
}

// The bits of a constant operand, or false when it names no value of its own (a
// predefined constant outside the table).
bool constantBits(const MIR_SRC_REG& src, uint32_t* pBits) {
    if (src.regKind == SCM_KIND_IMMEDIATE) {
        *pBits = src.regNo;
        return true;
    }
    if (src.regKind == SCM_KIND_PREDEFINED && src.regNo < std::size(preDefineConstTable)) {
        *pBits = preDefineConstTable[src.regNo];
        return true;
    }
    return false;
}

// The float the constant operand reads, its modifier applied.
uint32_t floatValue(const MIR_SRC_REG& src, uint32_t bits, bool isInteger) {
    float value = isInteger ? static_cast<float>(static_cast<int32_t>(bits)) : std::bit_cast<float>(bits);
    if (src.modifier & kAbsolute) {
        value = std::fabs(value);
    }
    if (src.modifier & kNegate) {
        value = -value;
    }
    return std::bit_cast<uint32_t>(value);
}

// Whether one definition of the variable, besides its update around the back branch,
// reaches the update. With several (a start set on each of two paths into the loop), the
// first one found is no start of the loop: it starts only the runs that took its path.
bool oneStartReaches(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pUpdate) {
    if (pUpdate->dst.regKind != SCM_KIND_GENERAL) {
        return true;
    }
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_GENERAL);
    const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    uint32_t start = SCM_NONE;
    uint32_t d = SCM_NONE, u = SCM_NONE;
    for (int found = scmFindFirstDefForUsage_exc(pInfo, pUpdate->dst.regNo, pUpdate, &d, &u); found;
         found = scmFindNextDefForUsage_exc(pInfo, pUpdate->dst.regNo, pUpdate, &d, &u)) {
        if (pDefs->definitions[d].defInst == pUpdate) {
            continue;
        }
        if (start != SCM_NONE && start != d) {
            return false;
        }
        start = d;
    }
    return true;
}

// Whether the instruction is one of the cone's: the DAG node holding it has its bit set.
bool inCone(const DAG_tag* pDag, const SAMPLE_NODE_tag* pSample, const MIR_INST_EXC* pInst) {
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        const DAG_NODE_EXC_tag& node = pDag->nodes[n];
        for (uint32_t i = 0; i < node.instCount; ++i) {
            if (node.insts[i] == pInst) {
                return ((pSample->cone[n / 32] >> (n % 32)) & 1) != 0;
            }
        }
    }
    return false;
}

}  // namespace

int scmInstIsDependsOnNextLoop(SCM_SHADER_INFO_EXC* pInfo, const SAMPLE_NODE_tag* pSample, MIR_INST_EXC* pInst,
                               uint32_t reg, uint32_t kind, MIR_INST_EXC* pExcluded) {
    if (kind != SCM_KIND_GENERAL && kind != SCM_KIND_PREDICATE) {
        return 1;
    }
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, kind == SCM_KIND_GENERAL ? SCM_CLASS_GENERAL : SCM_CLASS_PREDICATE);
    const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    const DAG_tag* pDag = pInfo->programInfo->dag;
    uint32_t d = SCM_NONE, u = SCM_NONE;
    for (int found = scmFindFirstDefForUsage_exc(pInfo, reg, pInst, &d, &u); found;
         found = scmFindNextDefForUsage_exc(pInfo, reg, pInst, &d, &u)) {
        const MIR_INST_EXC* pDef = pDefs->definitions[d].defInst;
        if (!scmIsRealMir(pDef) || pDef == pInst || pDef == pExcluded || pDef->routineNo != pInst->routineNo ||
            pDef->blockNo != pInst->blockNo) {
            continue;
        }
        if (!inCone(pDag, pSample, pDef)) {
            return 0;
        }
    }
    return 1;
}

int scmGetBIVFinalSource(SCM_SHADER_INFO_EXC* pInfo, const IV_NODE* pIv, MIR_SRC_REG* pStart, MIR_SRC_REG* pStep) {
    MIR_INST_EXC* pUpdate = pIv->defInst;
    const uint32_t self = namesDestination(pUpdate->src[1], pUpdate) ? 1 : 0;
    const uint32_t other = 1 - self;
    *pStart = pUpdate->src[self];
    *pStep = pUpdate->src[other];
    if (!namesDestination(pUpdate->src[self], pUpdate) || !oneStartReaches(pInfo, pUpdate)) {
        return 0;
    }
    const int start = scmGetFinalSource(pInfo, pUpdate, &pUpdate->src[self], pStart, 1);
    const int step = scmGetFinalSource(pInfo, pUpdate, &pUpdate->src[other], pStep, 0);
    return start != 0 && step != 0 ? 1 : 0;
}

int scmConvertToFloat(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppPosition, const MIR_SRC_REG* pSrc, uint32_t* pReg,
                      int isInteger) {
    const int status = scmInsertMirInst_exc(ppPosition, pInfo, nullptr, 0);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    MIR_INST_EXC* pInst = *ppPosition;
    *pReg = scmRegNo(scmNextTmpRegNo_exc(pInfo), 0);
    pInst->dst.regKind = SCM_KIND_GENERAL;
    pInst->dst.regNo = *pReg;
    pInst->dst.indexReg = SCM_NO_INDEX_REG;
    pInst->dst.writeMask = 1;
    uint32_t bits = 0;
    if (constantBits(*pSrc, &bits)) {
        pInst->opcodeWord = EU_MOVIMM;
        readImmediate(&pInst->src[0], floatValue(*pSrc, bits, isInteger != 0));
        return SCM_STATUS_SUCCESS;
    }
    pInst->src[0] = *pSrc;
    if (!isInteger) {
        pInst->opcodeWord = EU_FMOV;
        return SCM_STATUS_SUCCESS;
    }
    pInst->opcodeWord = EU_FXTFL;
    readImmediate(&pInst->src[1], kIntegerToFloatWord);
    scmSetMirFlag(pInst, SCM_MIRF_SIGNED, true);
    return SCM_STATUS_SUCCESS;
}
