#include "compiler/optimize/sample_sinking.h"

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/indexed_operands.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"

namespace {

bool isSample(const MIR_INST_EXC* pInst) { return (pInst->opcodeWord & EU_ATTR_SAMPLE) != 0; }

// A block and the routine it lies in.
struct Place {
    uint32_t routine = SCM_NONE;
    uint32_t block = SCM_NONE;
    bool operator==(const Place&) const = default;
};

Place placeOf(const MIR_INST_EXC* pInst) { return {pInst->routineNo, pInst->blockNo}; }

// The class-0 definition of the register the sample makes, when it is the last of its
// web and is read; SCM_NONE otherwise.
uint32_t lastReadDefinition(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pSample, uint32_t reg) {
    const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    const uint32_t d = scmFindDefForInst_exc(pInfo, reg, pSample, 1);
    if (d >= pDefs->count || pDefs->definitions[d].nextDefInWeb < pDefs->count ||
        pDefs->definitions[d].firstUse >= pInfo->programInfo->activeUses->count) {
        return SCM_NONE;
    }
    return d;
}

// A read that a sample may be moved to: a real instruction, no sample.
bool sinkableReader(const MIR_INST_EXC* pReader) { return scmIsRealMir(pReader) && !isSample(pReader); }

// The place of the first read of the definition, when that read qualifies and lies
// outside the sample's block.
bool firstReadElsewhere(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pSample, uint32_t d, Place* pPlace) {
    const USES_LIST_EXC* pUses = pInfo->programInfo->activeUses;
    const MIR_INST_EXC* pReader = pUses->usages[pInfo->programInfo->activeDefs->definitions[d].firstUse].useInst;
    if (!sinkableReader(pReader) || placeOf(pReader) == placeOf(pSample)) {
        return false;
    }
    *pPlace = placeOf(pReader);
    return true;
}

// A SAMP_EX carries the sample's further operands: the pair stays together.
bool extended(const MIR_INST_EXC* pSample) {
    return pSample->sampleExLink != nullptr ||
           (pSample->nextInst != nullptr && pSample->nextInst->opcodeWord == EU_SAMP_EX);
}

// Step a: when a coordinate channel the sample reads is written between the sample and the
// block it moves to, the sample reads a copy of its coordinates made where it stood.
// false when the copy cannot be had.
bool protectCoordinates(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pSample, MIR_INST_EXC* pTargetFirst) {
    const uint32_t mask = scmMirFlagField(pSample, SCM_MIRF_CHANNEL_MASK, 4);
    MIR_SRC_REG& coordinates = pSample->src[0];
    bool overwritten = false;
    for (uint32_t i = 0; i <= pSample->repeatNo && i < 4 && !overwritten; ++i) {
        overwritten = ((mask >> i) & 1) && scmCheckDefExistInMir(pSample->nextInst, pTargetFirst,
                                                                  scmRegChannelOf(coordinates.regNo, i),
                                                                  coordinates.regKind);
    }
    if (!overwritten) {
        return true;
    }
    MIR_INST_EXC* pCopy = pSample;
    if (scmInsertMirInstAutoUpdate_exc(&pCopy, pInfo, nullptr, 1) != SCM_STATUS_SUCCESS) {
        return false;
    }
    pCopy->opcodeWord = EU_FMOV;
    pCopy->dst.regKind = SCM_KIND_GENERAL;
    pCopy->dst.regNo = scmNextIndexRegNo_exc(pInfo);
    pCopy->dst.modifier = 0;
    pCopy->dst.indexReg = SCM_NO_INDEX_REG;
    pCopy->src[0] = coordinates;
    pCopy->repeatNo = scmMask2Repeat_exc(mask);
    coordinates.regNo = pCopy->dst.regNo;
    coordinates.regKind = SCM_KIND_GENERAL;
    coordinates.modifier = 0;
    return true;
}

// Step b: outside loops, into a block that is no loop head or end, unless it stands first
// in its block; false when the walk of the block ends here.
bool moveInto(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pSample, const BASIC_BLOCK& from, const Place& to) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, to.routine);
    const BASIC_BLOCK* pTarget = scmBlockAt(pRoutine, to.block);
    if (pTarget == nullptr || pTarget->flowType == SCM_FLOW_LOOP || pTarget->flowType == SCM_FLOW_LOOP_END ||
        pTarget->loopDepth != 0 || from.loopDepth != 0) {
        return true;
    }
    if (pSample == from.firstMir) {
        return false;
    }
    scmMoveMirInstAutoUpdate_exc(pInfo, to.routine, pSample, pTarget->firstMir, 1);
    return true;
}

// Walks the block back from its last instruction (the one before a closing branch) and
// sinks the samples that qualify.
void sinkSamplesOf(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK& block) {
    MIR_INST_EXC* pLast = block.lastMir;
    MIR_INST_EXC* pFirst = block.firstMir;
    MIR_INST_EXC* p = (pLast->opcodeWord & EU_ATTR_BRANCH) || pLast->opcodeWord == EU_JUMP
                          ? (pLast == pFirst ? nullptr : pLast->prevInst)
                          : pLast;
    while (p != nullptr) {
        MIR_INST_EXC* pBefore = p == pFirst ? nullptr : p->prevInst;
        Place to;
        if (isSample(p) && !extended(p) && scmUsageInSameNoDefBlock(pInfo, p, &to.routine, &to.block) &&
            to.routine == routine) {
            const BASIC_BLOCK* pTarget = scmBlockAt(scmRoutineAt(pInfo, to.routine), to.block);
            if (!protectCoordinates(pInfo, p, pTarget->firstMir) || !moveInto(pInfo, p, block, to)) {
                return;
            }
        }
        p = pBefore;
    }
}

}  // namespace

bool scmUsageInSameOneNoDefBlock(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pSample, uint32_t* pRoutine,
                                 uint32_t* pBlock, uint32_t reg) {
    if (!scmWritesDestination(pSample) || pSample->dst.regKind != SCM_KIND_GENERAL) {
        return false;
    }
    return scmAskInGeneralClass(pInfo, [&] {
        const uint32_t d = lastReadDefinition(pInfo, pSample, reg);
        Place to;
        if (d == SCM_NONE || !firstReadElsewhere(pInfo, pSample, d, &to)) {
            return false;
        }
        const USES_LIST_EXC* pUses = pInfo->programInfo->activeUses;
        bool together = true;
        scmForEachUsage(pUses, pInfo->programInfo->activeDefs->definitions[d].firstUse, &USAGE_EXC::nextUseOfDef,
                        [&](uint32_t u) {
                            const MIR_INST_EXC* pReader = pUses->usages[u].useInst;
                            together = together && sinkableReader(pReader) && placeOf(pReader) == to;
                        });
        const BASIC_BLOCK* pTarget = scmBlockAt(scmRoutineAt(pInfo, to.routine), to.block);
        if (!together || pTarget == nullptr || pTarget->preds[1] != SCM_NONE || pTarget->preds[0] == SCM_BLOCK_ENTRY) {
            return false;
        }
        *pRoutine = to.routine;
        *pBlock = to.block;
        return true;
    });
}

bool scmUsageInSameNoDefBlock(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pSample, uint32_t* pRoutine,
                              uint32_t* pBlock) {
    if (!scmWritesDestination(pSample) || pSample->dst.regKind != SCM_KIND_GENERAL) {
        return false;
    }
    const uint32_t channels = scmMirWrittenChannels(pSample);
    if (channels == 0) {
        return false;
    }
    Place fixed;
    for (uint32_t i = 0; i < 4; ++i) {
        if (!((channels >> i) & 1)) {
            continue;
        }
        const uint32_t reg = scmRegChannelOf(pSample->dst.regNo, i);
        Place first;
        const bool elsewhere = scmAskInGeneralClass(pInfo, [&] {
            const uint32_t d = lastReadDefinition(pInfo, pSample, reg);
            return d != SCM_NONE && firstReadElsewhere(pInfo, pSample, d, &first);
        });
        Place one;
        if (!elsewhere || (fixed.block != SCM_NONE && !(first == fixed)) ||
            !scmUsageInSameOneNoDefBlock(pInfo, pSample, &one.routine, &one.block, reg)) {
            return false;
        }
        fixed = first;
    }
    *pRoutine = fixed.routine;
    *pBlock = fixed.block;
    return true;
}

void scmSampleToBranch_exc(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
            BASIC_BLOCK& block = pRoutine->blocks[b];
            if (!block.removed && block.lastMir != nullptr) {
                sinkSamplesOf(pInfo, r, block);
            }
        }
    }
}
