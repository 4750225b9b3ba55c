#include "compiler/support/hir_flow.h"

#include <functional>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/hir_editing.h"
#include "compiler/driver/hir_preprocess.h"
#include "compiler/driver/routines.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/support/ir_invariants.h"

namespace kqgtest {

namespace {

struct Step {
    const char* name;
    bool runs;
    std::function<int()> run;
};

int buildHirBlocks(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        const int status = scmBuildHIRBasicBlocks_exc(pInfo, r);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return SCM_STATUS_SUCCESS;
}

}  // namespace

::testing::AssertionResult runHirFlow(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo) {
    uint32_t routines = 0;
    const bool hull = scmShaderType(pInfo->shaderVersion) == SCM_SHADER_HULL;
    const Step steps[] = {
        {"pre-processing", true, [&] { return scmPreProcessHirCode_exc(pCompiler, pInfo, &routines); }},
        {"hull-shader phases", hull, [&] { return scmPreTranformHsPhaseToRoutine_exc(pCompiler, pInfo, &routines); }},
        {"routine set-up", true, [&] { return scmSetupRoutinesWithInlining_exc(pCompiler, pInfo, routines); }},
        {"routine initialisation", true, [&] { return scmInitializeRoutines_exc(pInfo); }},
        {"HIR blocks", true, [&] { return buildHirBlocks(pInfo); }},
        {"predicate ifs", !scmIsDx10Hir(pInfo),
         [&] {
             scmTranslateIfPred_exc(pCompiler, pInfo);
             return SCM_STATUS_SUCCESS;
         }},
        {"post-processing", true, [&] { return scmPostProcessHirCode_exc(pCompiler, pInfo); }},
        {"block clearing", true,
         [&] {
             scmClearBasicBlockInfo_exc(pCompiler, pInfo);
             return SCM_STATUS_SUCCESS;
         }},
    };
    for (const Step& step : steps) {
        if (!step.runs) {
            continue;
        }
        const int status = step.run();
        if (status != SCM_STATUS_SUCCESS) {
            return ::testing::AssertionFailure() << step.name << ": status 0x" << std::hex << status;
        }
        ::testing::AssertionResult invariants = hirInvariantsHold(pInfo);
        if (!invariants) {
            return ::testing::AssertionFailure() << "after " << step.name << ": " << invariants.message();
        }
    }
    return ::testing::AssertionSuccess();
}

void releaseRoutineMemory(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (pProgram == nullptr) {
        return;
    }
    scmFreeCompilerMemory_exc(pCompiler, pProgram->callLinks);
    scmFreeCompilerMemory_exc(pCompiler, pProgram->reachMatrix);
    pProgram->callLinks = nullptr;
    pProgram->reachMatrix = nullptr;
    for (uint32_t r = 0; pProgram->routines != nullptr && r < pProgram->routineCapacity; ++r) {
        scmFreeCompilerMemory_exc(pCompiler, pProgram->routines[r].blocks);
        pProgram->routines[r].blocks = nullptr;
    }
}

}  // namespace kqgtest
