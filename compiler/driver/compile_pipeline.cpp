#include "compiler/driver/compile_pipeline.h"

#include <algorithm>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/scratch_memory.h"
#include "compiler/ir/ssa_construction.h"

namespace {

// The set-up's register counters: each counter hands out the number after the one it holds.
constexpr uint32_t kFirstTempCounter = SCM_REG_COMPILER_TEMP_LAST;
constexpr uint32_t kFirstTempRangeCounter = SCM_REG_TEMP_RANGE_LAST;
constexpr uint32_t kFirstCombinedPredCounter = SCM_PRED_COMBINED_LAST;

// The program record's own lookaside list (its last): 32-byte elements, 256 a chunk.
constexpr uint32_t kProgramListElement = sizeof(PARTIAL_OVERWRITE_EXC);
constexpr uint32_t kProgramListChunk = 256;

// The resource and UAV declaration records whose indices start as none.
constexpr uint32_t kResourceRecords = 128;
constexpr uint32_t kUavRecords = 8;
// The shared-memory size word starts with the bytes the thread group's own words take.
constexpr uint32_t kSharedMemoryStart = 24;

// Compile flags the set-up clears; it sets "code changed".
constexpr uint8_t kSetUpClearedFlags = 0x01 | 0x04 | 0x08 | 0x10 | 0x20 | 0x80;

void resetDeclarations(SCM_SHADER_INFO_EXC* pInfo) {
    scmClearIoMappings_exc(pInfo);
    for (SCM_CONST_GROUP_EXC& group : pInfo->constGroups) {
        group = SCM_CONST_GROUP_EXC{};
    }
    pInfo->constReferenced = 0;
    pInfo->constUsedCount = 0;
    for (SCM_RESOURCE_DECL_EXC& decl : pInfo->resourceDecls) {
        decl.used = 0;
        decl.constantCount = 0;
        decl.hostData = nullptr;
    }
    std::fill_n(pInfo->cbDeclFlags, SCM_RESOURCE_DECLS, uint8_t{0});
    for (uint32_t t = 0; t < kResourceRecords; ++t) {
        pInfo->tDecls[t].sampleInfoSlot = SCM_NONE;
        pInfo->tDecls[t].denseIndex = SCM_NONE;
    }
    for (uint32_t u = 0; u < kUavRecords; ++u) {
        pInfo->uDecls[u].denseIndex = SCM_NONE;
    }
    pInfo->tgsmWord = kSharedMemoryStart;
    pInfo->resourceSlotCounter = 0;
    pInfo->msResourceCounter = 0;
    pInfo->uavSlotCounter = 0;
    pInfo->highestResource = SCM_NONE;
    pInfo->highestUsedResource = SCM_NONE;
    std::fill_n(pInfo->sizeQueriedMask, 4, 0u);
    std::fill_n(pInfo->sampleQueriedMask, 4, 0u);
    pInfo->explicitLodSamplerMask = 0;
    pInfo->sampleUsage = 0;
    pInfo->tgsmUsageMask = 0;
    pInfo->uavUsageMask = 0;
    pInfo->uavAtomicUsageMask = 0;
    pInfo->driverCbLayout = SCM_DRIVER_CB_LAYOUT_EXC{};
}

void resetCounters(SCM_PROGRAM_INFO_EXC* pProgram) {
    pProgram->tmpRegCounter = kFirstTempCounter;
    pProgram->tmpRegBase = 0;
    pProgram->tmpRangeCounter = kFirstTempRangeCounter;
    pProgram->combinedPredCounter = kFirstCombinedPredCounter;
    pProgram->vecTempCounter = SCM_REG_INDEX_FIRST;
    pProgram->loopEndsIntact = 1;
}

int allocateXSharpRecords(SCM_COMPILERINFO_EXC* pCompiler, SCM_PROGRAM_INFO_EXC* pProgram) {
    void* pRecords = nullptr;
    if (scmAllocateCompilerMemory_exc(pCompiler, SCM_XSHARP_GROWTH * sizeof(XSHARP_INFO_EXC), &pRecords) != 0) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pProgram->xSharp = static_cast<XSHARP_INFO_EXC*>(pRecords);
    pProgram->xSharpCapacity = SCM_XSHARP_GROWTH;
    pProgram->xSharpCount = 0;
    return SCM_STATUS_SUCCESS;
}

void releaseRoutines(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (pProgram->routines == nullptr) {
        return;
    }
    scmConvertFromSsaGraph_exc(pInfo);
    scmFreeRoutineFlowSpace(pInfo);
    for (uint32_t r = 0; r < pProgram->routineCapacity; ++r) {
        scmFreeCompilerMemory_exc(pCompiler, pProgram->routines[r].blocks);
    }
    scmFreeMem_exc(pCompiler, pProgram->routines);
    pProgram->routines = nullptr;
    pProgram->routineCapacity = 0;
}

}  // namespace

int scmInitShader_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo) {
    pInfo->passMask = pCompiler->passMask & SCM_PIPELINE_PASS_MASK;
    if (scmAllocateMiscMemory_exc(pInfo) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    scmInitLookasideList_exc(pInfo, &pProgram->lookaside[SCM_PROGRAM_LOOKASIDE_LISTS - 1], kProgramListElement,
                             kProgramListChunk);
    resetDeclarations(pInfo);
    resetCounters(pProgram);
    if (allocateXSharpRecords(pCompiler, pProgram) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pProgram->hsPhase = SCM_HS_PHASE_DECLS;
    pProgram->forkInstances = 0;
    pProgram->joinInstances = 0;
    pProgram->combineMode = pCompiler->stagedCombine != 0 ? 3 : 2;
    pInfo->compileFlags = static_cast<uint8_t>((pInfo->compileFlags & ~kSetUpClearedFlags) | SCM_COMPILE_CODE_CHANGED);
    return SCM_STATUS_SUCCESS;
}

void scmFreeCreateShaderMemory_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (pProgram == nullptr) {
        return;
    }
    for (uint32_t c = 0; c < SCM_CLASS_COUNT; ++c) {
        scmFreeLinkedMemory_exc(&pProgram->defs[c].pool, pInfo);
        scmFreeLinkedMemory_exc(&pProgram->uses[c].pool, pInfo);
        scmFreeLinkedMemory_exc(&pProgram->webs[c].pool, pInfo);
    }
    scmFreeLinkedMemory_exc(&pProgram->drDefs.pool, pInfo);
    releaseRoutines(pCompiler, pInfo);
    for (LOOKASIDE_LIST_EXC_tag& list : pProgram->lookaside) {
        scmDestroyLookasideList_exc(pInfo, &list);
    }
    scmFreeCompilerMemory_exc(pCompiler, pProgram->reachMatrix);
    scmFreeCompilerMemory_exc(pCompiler, pProgram->callLinks);
    scmFreeCompilerMemory_exc(pCompiler, pProgram->xSharp);
    scmFreeLinkedMemory_exc(&pInfo->hirPool, pInfo);
    scmFreeLinkedMemory_exc(&pInfo->mirPool, pInfo);
    scmFreeMem_exc(pCompiler, pProgram);
    // The output-write lists live in the scratch heap with the program.
    for (auto& slot : pInfo->outputMap.entries) {
        for (IO_MAP_ENTRY_EXC& entry : slot) {
            entry.nodeLists[0] = nullptr;
            entry.nodeLists[1] = nullptr;
        }
    }
    pInfo->programInfo = nullptr;
    pInfo->hirHead = nullptr;
    pInfo->routineCount = 0;
}
