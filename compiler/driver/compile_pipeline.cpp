/*
 * Drives one shader compilation from the token stream to the finished shader record. The work is
 * laid out as tables of steps, one table per stage, and runSteps walks a table: it asks a step
 * whether it runs, settles who owns the general class's tables, makes the call and stops at the
 * first status other than 0. The steps pass their results on through the shader record and the
 * program record hanging from it, so the order of the rows is part of the design.
 * scmCreateShader_EXC runs the stages in order under one mutex and then releases the working
 * memory whether or not a stage failed. scmRunCompileStage_exc runs a single stage and can stop
 * after a chosen step. What outlives the compilation in the record is released later by
 * scmDeleteShader_EXC.
 */
#include "compiler/driver/compile_pipeline.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include "compiler/backend/combining_pass.h"
#include "compiler/backend/scm_resources_exc.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/back_patching.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/hir_decoder.h"
#include "compiler/driver/hir_preprocess.h"
#include "compiler/driver/interface_results.h"
#include "compiler/driver/lir_encoding.h"
#include "compiler/driver/mir_dispatch.h"
#include "compiler/driver/mir_fixups.h"
#include "compiler/driver/perspective_division.h"
#include "compiler/driver/routines.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/branch_conversion.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/crf_rematerialisation.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/if_conversion.h"
#include "compiler/ir/indexed_operands.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/long_latency_definitions.h"
#include "compiler/ir/long_latency_resolution.h"
#include "compiler/ir/predicate_merging.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/scratch_memory.h"
#include "compiler/ir/ssa_construction.h"
#include "compiler/ir/token_prescan.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/optimize/backward_copy_propagation.h"
#include "compiler/optimize/code_hoisting.h"
#include "compiler/optimize/compare_select.h"
#include "compiler/optimize/copy_propagation.h"
#include "compiler/optimize/copy_renaming.h"
#include "compiler/optimize/crf_compaction.h"
#include "compiler/optimize/dead_code_elimination.h"
#include "compiler/optimize/local_cse.h"
#include "compiler/optimize/scm_algebraic_optimize_exc.h"
#include "compiler/optimize/if_simplification.h"
#include "compiler/optimize/cld_io_combining.h"
#include "compiler/optimize/input_loads.h"
#include "compiler/optimize/instruction_replication.h"
#include "compiler/optimize/mul_dp.h"
#include "compiler/optimize/multi_compare.h"
#include "compiler/optimize/multiply_add_fusion.h"
#include "compiler/optimize/partial_redundancy_elimination.h"
#include "compiler/optimize/peephole.h"
#include "compiler/optimize/register_renaming.h"
#include "compiler/optimize/replication_preparation.h"
#include "compiler/optimize/scalar_combination.h"
#include "compiler/optimize/scm_hir_optimize_exc.h"
#include "compiler/optimize/scm_loop_optimize_exc.h"
#include "compiler/optimize/scm_optimize_exc.h"
#include "compiler/optimize/scm_partial_redundancy_exc.h"
#include "compiler/optimize/scm_ssa_optimize_exc.h"
#include "compiler/optimize/strength_reduction.h"
#include "compiler/optimize/svcc_flags.h"
#include "compiler/optimize/tail_calls.h"
#include "platform/OS/Linux/os_utility_icd.h"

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

// Runs inside the set-up step, which comes after the pre-scan, so a value the pre-scan left in one
// of these fields does not survive. The indices have to be written one by one because their empty
// state is SCM_NONE, which the reset expresses separately from the plain zeros.
void resetDeclarations(SCM_SHADER_INFO_EXC* pInfo) {
    scmClearIoMappings_exc(pInfo);
    for (SCM_CONST_GROUP_EXC& group : pInfo->constGroups) {
        group = SCM_CONST_GROUP_EXC{};
    }
    pInfo->constReferenced = 0;
    pInfo->constUsedCount = 0;
    // Just these three fields are reset; the other fields of a declaration record stay as they
    // are.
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
    // Starts at 24 and not at 0, so the size already covers the thread group's own words before
    // the first declaration is added.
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

// The counters start at the last reserved number, so the first temporary handed out is
// SCM_REG_COMPILER_TEMP_LAST + 1 and cannot collide with a reserved one. loopEndsIntact starts
// set, so zeroed memory would not do as a starting state.
void resetCounters(SCM_PROGRAM_INFO_EXC* pProgram) {
    pProgram->tmpRegCounter = kFirstTempCounter;
    pProgram->tmpRegBase = 0;
    pProgram->tmpRangeCounter = kFirstTempRangeCounter;
    pProgram->combinedPredCounter = kFirstCombinedPredCounter;
    pProgram->vecTempCounter = SCM_REG_INDEX_FIRST;
    pProgram->loopEndsIntact = 1;
}

// Makes the first block of records. Pointer, capacity and count are stored after the allocation
// succeeded, so a failure leaves the program record's fields untouched. Capacity and count are in
// records, not bytes. scmFreeCreateShaderMemory_exc gives the block back.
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

// Takes the routine table apart from the inside out: first what hangs on the routines, then the
// block array of each routine, then the table. The pointer is cleared at the end, so a second call
// returns at the first test.
void releaseRoutines(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (pProgram->routines == nullptr) {
        return;
    }
    // Both calls come while the routine table and its blocks still exist; after the loop below
    // there would be no blocks left for them to work on.
    scmConvertFromSsaGraph_exc(pInfo);
    scmFreeRoutineFlowSpace(pInfo);
    // Goes up to the capacity and not to routineCount, because the count can be smaller than the
    // table, for example after unreachable routines were dropped.
    for (uint32_t r = 0; r < pProgram->routineCapacity; ++r) {
        scmFreeCompilerMemory_exc(pCompiler, pProgram->routines[r].blocks);
    }
    scmFreeMem_exc(pCompiler, pProgram->routines);
    pProgram->routines = nullptr;
    pProgram->routineCapacity = 0;
}

}  // namespace

// The set-up step: gives the record its pass mask, its working memory and the starting values that
// later steps count on. On failure it returns at once and releases nothing; in scmCreateShader_EXC
// the memory obtained so far is given back by finishCompilation, which runs on the failing path
// too.
int scmInitShader_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo) {
    // Bits outside SCM_PIPELINE_PASS_MASK are dropped here, so a caller cannot switch on a step
    // through them. The rows of the step tables read this copy, not the mask in the compiler's
    // context.
    pInfo->passMask = pCompiler->passMask & SCM_PIPELINE_PASS_MASK;
    if (scmAllocateMiscMemory_exc(pInfo) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    // Fetched only once the allocation above has succeeded, since the code below writes through it
    // without a test.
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
    // Set-up chooses between 2 and 3, and both make the combining step run before scheduling. The
    // value 1, which moves combining behind the scheduler, is not chosen here.
    pProgram->combineMode = pCompiler->stagedCombine != 0 ? 3 : 2;
    // The cleared bits add up to 0xBD, so of the earlier flags only 0x02 and 0x40 can remain.
    // Flags of 0xFF, for example, become 0x42 with "code changed" set on top.
    pInfo->compileFlags = static_cast<uint8_t>((pInfo->compileFlags & ~kSetUpClearedFlags) | SCM_COMPILE_CODE_CHANGED);
    return SCM_STATUS_SUCCESS;
}

// Releases the working memory of a compilation while the shader record itself lives on. When there
// is no program record, as after a failure before set-up made one, it returns without touching
// anything. Clearing programInfo at the end makes a repeated call end at that same test.
void scmFreeCreateShaderMemory_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (pProgram == nullptr) {
        return;
    }
    for (uint32_t c = 0; c < SCM_CLASS_COUNT; ++c) {
        // Definitions, uses and webs are kept once per register class, so the pools of each class
        // have to go, not just those of the active class.
        scmFreeLinkedMemory_exc(&pProgram->defs[c].pool, pInfo);
        scmFreeLinkedMemory_exc(&pProgram->uses[c].pool, pInfo);
        scmFreeLinkedMemory_exc(&pProgram->webs[c].pool, pInfo);
    }
    scmFreeLinkedMemory_exc(&pProgram->drDefs.pool, pInfo);
    // The DAG's pools, when the last pass that used them kept them.
    if (pProgram->dag != nullptr && pProgram->dag->nodes != nullptr) {
        scmDeallocateDagIPS_exc(pProgram->dag);
    }
    // Comes before the lookaside lists are destroyed, because taking the routines apart still
    // works on the program record and its structures.
    releaseRoutines(pCompiler, pInfo);
    for (LOOKASIDE_LIST_EXC_tag& list : pProgram->lookaside) {
        scmDestroyLookasideList_exc(pInfo, &list);
    }
    scmFreeCompilerMemory_exc(pCompiler, pProgram->reachMatrix);
    scmFreeCompilerMemory_exc(pCompiler, pProgram->callLinks);
    scmFreeCompilerMemory_exc(pCompiler, pProgram->xSharp);
    scmFreeLinkedMemory_exc(&pInfo->hirPool, pInfo);
    scmFreeLinkedMemory_exc(&pInfo->mirPool, pInfo);
    // The program record goes after its arrays and lists, since the calls above reach them through
    // pProgram.
    scmFreeMem_exc(pCompiler, pProgram);
    // The output-write lists live in the scratch heap with the program.
    for (auto& slot : pInfo->outputMap.entries) {
        // The output map is still read after this, when finishCompilation fills the output
        // signature, and it stays in the record handed to the caller. Without the clearing, its
        // entries would keep pointers into a heap that is about to be released. The other fields
        // of an entry are kept.
        for (IO_MAP_ENTRY_EXC& entry : slot) {
            entry.nodeLists[0] = nullptr;
            entry.nodeLists[1] = nullptr;
        }
    }
    pInfo->programInfo = nullptr;
    pInfo->hirHead = nullptr;
    pInfo->routineCount = 0;
}

// Indexed by the program type in the high half of a D3D10 or D3D11 version token: 0 is pixel, 1
// vertex, 2 geometry, 3 hull, 4 domain and 5 compute. The order of the entries must not change.
const uint32_t convertShaderTypeEncode[6] = {SCM_SHADER_PIXEL, SCM_SHADER_VERTEX, SCM_SHADER_GEOMETRY,
                                             SCM_SHADER_HULL,  SCM_SHADER_DOMAIN, SCM_SHADER_COMPUTE};

// Turns the first token into the version word that the rest of the compiler tests. 0x00010050 has
// type 1 and low half 0x50, so it gives the vertex type with 0x500; 0x00000041 gives the pixel
// type with 0x400, because a low half other than 0x50 counts as 4.0. A D3D9 token such as
// 0xFFFE0300 has 0xFFFE in its high half, which is past the table, and is returned unchanged.
uint32_t scmShaderVersionWord_exc(uint32_t firstToken) {
    const uint32_t programType = firstToken >> 16;
    if (programType >= std::size(convertShaderTypeEncode)) {
        return firstToken;
    }
    return convertShaderTypeEncode[programType] << 16 | ((firstToken & 0xFFFF) == 0x50 ? 0x500 : 0x400);
}

namespace {

// One compilation's steps share the context, the argument (tokens and instance record),
// the record, the words decoding may read and the routine-inlining hint.
struct Compilation {
    SCM_COMPILERINFO_EXC* compiler;
    SCMARG_CREATESHADER_EXC* argument;
    SCM_SHADER_INFO_EXC* info;
    // Upper limit in 32-bit words for reading the tokens. scmCreateShader_EXC knows no length and
    // passes SCM_MAX_TOKEN_WORDS; a caller of scmRunCompileStage_exc gives its own.
    uint32_t words;
    // Filled by pre-processing and, for hull shaders, by the phase step, then read by routine
    // set-up. All three are in the routine stage, so the hint need not survive from one stage call
    // to the next, where it starts at 0 again.
    uint32_t routineHint;

    // Valid for n from 0 to 63; the rows use numbers up to 63, so the mask has to stay 64 bits
    // wide.
    bool bit(uint32_t n) const { return (info->passMask >> n) & 1; }
    // True for major versions above 3. The version step in the last stage lowers 0x500 to 0x400,
    // which does not change this answer.
    bool dx10() const { return scmShaderMajor(info->shaderVersion) > 3; }
    SCM_PROGRAM_INFO_EXC* program() const { return info->programInfo; }
};

// The steps that pass the general class's tables on from one to the next: each takes
// them as the step before left them when they are current (no edit since their build)
// and leaves them current unless it edits the code. Every other step finds them as it
// did before they were shared: released by the passes that now keep them.
constexpr std::string_view kWebSharingSteps[] = {
    "webs",                       "induction variables",        "dead code",
    "register renaming",          "MUL/DP optimisation",        "compare-select",
    "DPx optimisation",           "scalar combination",         "CLD and I/O combining",
    "FMAD forming",               "calculation simplification", "backward copy propagation",
    "multi-compare",              "compare-select replication", "LPC loops"};

// Compares the whole name, so the list and the step tables have to be changed together. "MUL/DP
// optimisation" shares, while "MUL/DP transform" does not. A step renamed in its table alone would
// silently stop sharing: its tables would be released before it runs.
constexpr bool sharesWebsByName(std::string_view name) {
    return std::find(std::begin(kWebSharingSteps), std::end(kWebSharingSteps), name) != std::end(kWebSharingSteps);
}

// One step: its name, whether it runs now (the pass mask is read when the step comes),
// the call, which returns 0 or a negative status, and whether it shares the general
// class's tables (settled from the name when the table of steps is made, not per compile).
struct Step {
    // Besides deciding the sharing, the name is what a caller gets back to tell which step failed
    // or where the stage was stopped.
    const char* name;
    bool (*runs)(const Compilation&);
    // A plain function pointer, so the lambdas in the tables cannot capture; what a step needs has
    // to come in through the Compilation.
    int (*run)(Compilation&);
    // The rows leave this member out and the default fills it in. It has to stay below name,
    // because members are initialised in the order of their declaration and this one reads name.
    bool sharesWebs = sharesWebsByName(name);
};

bool always(const Compilation&) { return true; }

// Any result other than 0 of these steps ends the compilation as out of memory.
int outOfMemoryUnlessZero(int status) { return status != 0 ? SCM_STATUS_OUT_OF_MEMORY : SCM_STATUS_SUCCESS; }

// A routine step on every routine, stopping at the first negative status.
template <typename Fn>
int forEachRoutine(const Compilation& c, Fn fn) {
    // The count is read again on each turn, so a change to it by the called function takes effect
    // at once. A positive status does not stop the loop and is not passed on: the result is 0 or
    // the first negative value.
    for (uint32_t r = 0; r < c.info->routineCount; ++r) {
        const int status = fn(r);
        if (status < 0) {
            return status;
        }
    }
    return SCM_STATUS_SUCCESS;
}

int decodeHir(Compilation& c) {
    const uint32_t* pTokens = c.argument->tokens;
    return c.dx10() ? scmCodeGenHirForDX10_exc(c.compiler, c.info, pTokens, c.words)
                    : scmCodeGenHirForDx9_exc(c.compiler, c.info, pTokens, c.words);
}

// These rows hand back the callee's status as it is, so here a positive result would end the
// compilation just as a negative one does. Set-up has to come before decoding, which needs the
// program record and the reset declarations.
const Step kDecodeSteps[] = {
    {"pre-scan", always,
     [](Compilation& c) { return scmPreprocessMSTokenForAllocation(c.info, c.argument->tokens, c.words); }},
    {"set-up", always, [](Compilation& c) { return scmInitShader_exc(c.compiler, c.info); }},
    {"HIR decoding", always, decodeHir},
};

// The HIR blocks are temporary: "HIR blocks" builds them, the optimisations after it can use them
// and "block clearing" drops them before MIR is generated. A new HIR pass that walks blocks
// belongs between those two rows. The hull-shader row comes before routine set-up because it turns
// phases into routines and may change the inlining hint.
const Step kRoutineSteps[] = {
    {"pre-processing", always, [](Compilation& c) { return scmPreProcessHirCode_exc(c.compiler, c.info, &c.routineHint); }},
    {"hull-shader phases",
     [](const Compilation& c) { return scmShaderType(c.info->shaderVersion) == SCM_SHADER_HULL; },
     [](Compilation& c) { return scmPreTranformHsPhaseToRoutine_exc(c.compiler, c.info, &c.routineHint); }},
    {"routine set-up", always,
     [](Compilation& c) { return scmSetupRoutinesWithInlining_exc(c.compiler, c.info, c.routineHint); }},
    {"HIR constant propagation", [](const Compilation& c) { return c.dx10() && c.bit(37); },
     [](Compilation& c) { return outOfMemoryUnlessZero(scmHIRConstantPropagation_exc(c.info)); }},
    {"routine initialisation", always,
     [](Compilation& c) { return outOfMemoryUnlessZero(scmInitializeRoutines_exc(c.info)); }},
    {"HIR blocks", always,
     [](Compilation& c) { return forEachRoutine(c, [&](uint32_t r) { return scmBuildHIRBasicBlocks_exc(c.info, r); }); }},
    {"immediate-constant-buffer optimisation", [](const Compilation& c) { return c.bit(14); },
     [](Compilation& c) { return scmICBOpt_exc(c.info); }},
    {"square-root and division optimisation", [](const Compilation& c) { return c.bit(28); },
     [](Compilation& c) { return scmSqrtDivOpt_exc(c.info); }},
    {"float loop-counter optimisation", [](const Compilation& c) { return c.bit(31); },
     [](Compilation& c) { return scmFloatLoopCounterOpt_exc(c.info); }},
    {"scalar pre-transform", [](const Compilation& c) { return c.bit(8); },
     [](Compilation& c) { return scmPreTransformForScalarOpt_exc(c.info); }},
    {"MUL/DP transform", [](const Compilation& c) { return c.bit(9); },
     [](Compilation& c) { return scmTransformMULDPOpt_exc(c.info); }},
    {"predicate ifs", [](const Compilation& c) { return !c.dx10(); },
     [](Compilation& c) {
         scmTranslateIfPred_exc(c.compiler, c.info);
         return SCM_STATUS_SUCCESS;
     }},
    {"post-processing", always, [](Compilation& c) { return scmPostProcessHirCode_exc(c.compiler, c.info); }},
    {"block clearing", always,
     [](Compilation& c) {
         scmClearBasicBlockInfo_exc(c.compiler, c.info);
         return SCM_STATUS_SUCCESS;
     }},
};

const Step kMirSteps[] = {
    {"MIR generation", always, [](Compilation& c) { return scmCodeGenMirFromHir_exc(c.compiler, c.argument, c.info); }},
};

// Blocks of every routine in the given mode, the routines no call reaches dropped (on the
// first build), then the flow graphs: 0 or the first negative status.
int buildMirBlocks(Compilation& c) {
    // Blocks and flow graphs are made in two separate loops because routines may be dropped in
    // between: the call test needs the blocks of all routines, and graphs are then built just for
    // those that remain.
    int status = forEachRoutine(c, [&](uint32_t r) { return scmBuildBasicBlocks_exc(c.info, r, 0); });
    if (status == SCM_STATUS_SUCCESS && c.info->routineCount > 1) {
        // A positive result is cut to 0 here, since the return below passes on only negative
        // values and otherwise goes on to the graphs. With a single routine there is nothing to
        // drop and the call is skipped.
        status = std::min(scmRemoveUnreachableRoutines_exc(c.info), 0);
    }
    return status < 0 ? status : forEachRoutine(c, [&](uint32_t r) { return scmBuildFlowGraph_exc(c.info, r); });
}

// The flow graphs rebuilt after passes that moved blocks: the call graph is dropped, then
// blocks and graphs are made again. Later passes would walk half-built blocks, so a
// failure ends the compilation.
int rebuildFlowGraphs(Compilation& c) {
    scmDestroyCallGraph_exc(c.info);
    // Passes mode 1 where the first build passes 0, and leaves the set of routines as it is.
    const int status = forEachRoutine(c, [&](uint32_t r) { return scmBuildBasicBlocks_exc(c.info, r, 1); });
    return status < 0 ? status : forEachRoutine(c, [&](uint32_t r) { return scmBuildFlowGraph_exc(c.info, r); });
}

int mergePredicates(Compilation& c) {
    return forEachRoutine(c, [&](uint32_t r) { return scmMergePredicates_exc(c.info, r); });
}

// Webs of the CRF class, the local common subexpressions and partial redundancies on them.
// The tables go on to the next steps when nothing edited the code since their build (nor
// the build itself, which inserts a zero move for a read no definition reaches after it
// made the definitions); they are built in emptied pools, as a later step's own build was.
int webPasses(Compilation& c) {
    // Empties the pools first, so the webs are built from a clean start whatever an earlier step
    // left in them.
    scmFreeWebsDefsUsesSpace(c.info);
    int status = scmAllocateWebsSpace_exc(c.info);
    if (status < 0) {
        return status;
    }
    // The count taken before the build shows whether the build itself edited the code. With 200
    // instructions before and 201 after, a zero move was inserted behind the definitions, so the
    // tables no longer describe the code and are not marked as built. A failed build has the same
    // effect and does not by itself end the step.
    const uint32_t instructions = scmProgramInstructionCount(c.info);
    if (scmMakeWebs_exc(c.info) == SCM_STATUS_SUCCESS && scmProgramInstructionCount(c.info) == instructions) {
        scmGeneralWebsBuilt(c.program());
    }
    scmFreeRoutineFlowSpace(c.info);
    if (c.bit(6)) {
        status = forEachRoutine(c, [&](uint32_t r) { return scmLocalCSE_exc(c.info, r); });
    }
    // Bit 6 is already the condition of this step, so bit 3 makes the choice here. A failure in
    // the local pass skips this one.
    if (status == SCM_STATUS_SUCCESS && c.bit(3) && c.bit(6)) {
        status = scmPartialRedund_exc(c.info);
    }
    // Reached after a failed pass as well as after a successful one, so the tables are handed over
    // or released in both cases before the status is returned.
    scmLeaveGeneralWebs(c.info);
    return std::min(status, 0);
}

// Runs whatever the pass mask says, because the release at the end is wanted even when bit 11 is
// off. The results of the attempts are not looked at. The step is not in the sharing list, so it
// works without the tables of the steps before it.
int replicationAttempts(Compilation& c) {
    scmSetRegisterAllocType_exc(c.info, 0);
    if (c.bit(11)) {
        for (uint32_t r = 0; r < c.info->routineCount; ++r) {
            scmTryMakeMoreReplication_exc(c.info, r);
        }
    }
    scmFreeWebsDefsUsesSpace(c.info);
    return SCM_STATUS_SUCCESS;
}

// For passes whose failure does not end the compilation: even a negative status is dropped. An
// exhausted MIR pool still ends it, since runSteps tests for that on its own.
int ignoring(int) { return SCM_STATUS_SUCCESS; }
// Keeps failures and turns the rest into 0: -3 stays -3, while 5 becomes 0. Without it a pass
// returning a positive value would stop runSteps, which accepts only 0 as success.
int negativeOf(int status) { return std::min(status, 0); }

// The order carries most of the dependencies. Unrolling comes before the first MIR blocks, so the
// blocks describe the unrolled code. If-conversion is followed by a rebuild, because the passes
// after it walk the flow graph again. Data flow is analysed once branches and constants have their
// final form, ahead of combining and scheduling. The allocators close the stage, predicates before
// CRF registers, since the earlier passes still work on virtual numbers.
const Step kRegisterSteps[] = {
    {"CRF compaction", [](const Compilation& c) { return c.info->labelBase == SCM_MAX_FUNCTION_TABLES; },
     [](Compilation& c) { return negativeOf(scmCompactCRF_exc(c.compiler, c.info)); }},
    {"loop unrolling", always, [](Compilation& c) { return negativeOf(scmLoopUnrollingAndSimplificationOpt_exc(c.info)); }},
    {"MIR blocks", always, buildMirBlocks},
    {"RHW removal", always, [](Compilation& c) { return ignoring(scmRemoveUselessRhwMore_exc(c.info)); }},
    {"texture-coordinate rotation", [](const Compilation& c) { return c.bit(50); },
     [](Compilation& c) { return ignoring(scmTexcordRotate_exc(c.info)); }},
    {"indexed addresses", always,
     [](Compilation& c) {
         scmPatchCrfIndexedAddress_exc(c.info);
         return SCM_STATUS_SUCCESS;
     }},
    {"SSA optimisation", [](const Compilation& c) { return c.bit(30); },
     [](Compilation& c) { return negativeOf(scmSsaOptimize_exc(c.info)); }},
    {"predicate merging", always, mergePredicates},
    {"code hoisting", [](const Compilation& c) { return c.bit(51); },
     [](Compilation& c) { return ignoring(scmCodeHoist_exc(c.info)); }},
    {"global copy propagation", [](const Compilation& c) { return c.bit(7); },
     [](Compilation& c) { return negativeOf(scmGlobalCopyProp_exc(c.info, nullptr)); }},
    {"peephole", [](const Compilation& c) { return c.bit(19); },
     [](Compilation& c) {
         scmPeepHoleOpt_exc(c.info);
         return SCM_STATUS_SUCCESS;
     }},
    {"register class", always,
     [](Compilation& c) {
         // Set-up switched this flag on. Dropping it here, after the early optimisations, lets it
         // stand for edits made from the web passes onward. Class 0 is then made the active
         // register class for them.
         c.info->compileFlags &= static_cast<uint8_t>(~SCM_COMPILE_CODE_CHANGED);
         scmSetRegisterAllocType_exc(c.info, 0);
         return SCM_STATUS_SUCCESS;
     }},
    {"webs", [](const Compilation& c) { return c.bit(6); }, webPasses},
    {"induction variables", [](const Compilation& c) { return c.bit(3) && c.bit(23); },
     [](Compilation& c) { return negativeOf(scmInductionVariableRemoval_exc(c.info)); }},
    {"dead code", [](const Compilation& c) { return c.bit(4); },
     [](Compilation& c) { return negativeOf(scmDeadcodeElimination_exc(c.info)); }},
    {"replication attempts", always, replicationAttempts},
    {"if simplification", [](const Compilation& c) { return c.bit(24); },
     [](Compilation& c) { return negativeOf(scmIfSimplificationOpt_exc(c.info)); }},
    {"replication", [](const Compilation& c) { return c.bit(11); },
     [](Compilation& c) {
         return forEachRoutine(c, [&](uint32_t r) { return scmReplicateInstruction_exc(c.info, r); });
     }},
    {"algebraic simplification", [](const Compilation& c) { return c.bit(15); },
     [](Compilation& c) { return negativeOf(scmAlgebraicSimplification_exc(c.info)); }},
    {"register renaming", [](const Compilation& c) { return c.bit(2); },
     [](Compilation& c) { return negativeOf(scmRegisterRenaming_exc(c.info)); }},
    {"MUL/DP optimisation", [](const Compilation& c) { return c.bit(9); },
     [](Compilation& c) { return ignoring(scmDoMulDPOptInMir_exc(c.info)); }},
    {"compare-select", [](const Compilation& c) { return c.bit(13); },
     [](Compilation& c) { return ignoring(scmCmpSel_exc(c.info)); }},
    {"DPx optimisation", [](const Compilation& c) { return c.bit(33); },
     [](Compilation& c) { return ignoring(scmDPxOpt_exc(c.info)); }},
    {"scalar combination", [](const Compilation& c) { return c.bit(48); },
     [](Compilation& c) { return ignoring(scmScalarCombinationInMir_exc(c.info)); }},
    {"CLD and I/O combining", [](const Compilation& c) { return c.bit(5); },
     [](Compilation& c) { return ignoring(scmCombineCLDIO_exc(c.info)); }},
    {"FMAD forming", [](const Compilation& c) { return c.bit(34); },
     [](Compilation& c) { return ignoring(scmConvertFMULFADDtoFMAD_exc(c.info)); }},
    {"calculation simplification", [](const Compilation& c) { return c.bit(47); },
     [](Compilation& c) { return ignoring(scmCalculationSimplify_exc(c.info)); }},
    {"backward copy propagation", [](const Compilation& c) { return c.bit(43); },
     [](Compilation& c) { return negativeOf(scmBackwardCopyPropagation_exc(c.info)); }},
    {"if-conversion", always,
     [](Compilation& c) {
         scmClearMIRPred_exc(c.info);
         // Without conditional flow there is nothing to convert, and the end-bit call is made
         // instead. The MIR predicates are cleared in both cases.
         if (c.program()->hasCondFlow != 0) {
             return negativeOf(scmIfConversion_exc(c.info));
         }
         scmAddEndbitForILD_exc(c.info, 0, 2);
         return SCM_STATUS_SUCCESS;
     }},
    {"predicate merging after the MIR passes", always, mergePredicates},
    {"flow-graph rebuild", always, rebuildFlowGraphs},
    {"multi-compare", [](const Compilation& c) { return c.bit(46); },
     [](Compilation& c) { return ignoring(scmMultiCmp_exc(c.info)); }},
    {"compare-select replication", [](const Compilation& c) { return c.bit(11) && c.bit(49); },
     [](Compilation& c) { return ignoring(scmCmpSelReplication_exc(c.info)); }},
    {"LPC loops", [](const Compilation& c) { return c.bit(45) || c.bit(53); },
     [](Compilation& c) {
         // The graphs are rebuilt after each run of the pass that did not fail, even if it reports
         // no change, so the steps after it do not depend on what it did to the blocks.
         const int status = negativeOf(scmLoopWithLPCOpt_exc(c.info));
         return status < 0 ? status : rebuildFlowGraphs(c);
     }},
    {"branch conversion", [](const Compilation& c) { return (c.program()->progFlags & SCM_PROG_BRANCHES) != 0; },
     [](Compilation& c) {
         // The predicates that recursion needs are saved while the branches still have their MIR
         // form. A failure here returns before the conversion starts.
         const int status = scmSavePredicateForRecursive_exc(c.info);
         return status < 0 ? status : negativeOf(scmConvertMIRBranches_exc(c.info));
     }},
    {"loop inversion", [](const Compilation& c) { return c.bit(18); },
     [](Compilation& c) { return negativeOf(scmLoopInversionOpt_exc(c.info)); }},
    {"SVCC flags", [](const Compilation& c) { return c.bit(36); },
     [](Compilation& c) { return negativeOf(scmE1SVCCFlagOpt_exc(c.info)); }},
    {"constant immediates", always, [](Compilation& c) { return negativeOf(scmPostProcessMirForConstImm_exc(c.info)); }},
    {"constant loads", always, [](Compilation& c) { return negativeOf(scmResolveCSharps_exc(c.info)); }},
    {"data flow", always, [](Compilation& c) { return negativeOf(scmDoALLDataFlowAnalysis_exc(c.info)); }},
    {"index loaders", always,
     [](Compilation& c) {
         scmLinkCrfIndexBaseInst_exc(c.info);
         scmCheckForAlphaFromTex_exc(c.info);
         scmCheckForAlpha_exc(c.info);
         return SCM_STATUS_SUCCESS;
     }},
    {"combining", [](const Compilation& c) { return c.program()->combineMode != 1; },
     [](Compilation& c) {
         // Mode 2 passes 0 as the last argument and mode 3 passes 1. Mode 1 is refused by this row
         // and taken by "combining after scheduling", which passes 1. The two rows test the same
         // field in opposite ways, so with an unchanged mode the code is combined once.
         return negativeOf(scmDoInstructionCombine_exc(c.info, 1, c.program()->combineMode == 2 ? 0 : 1));
     }},
    {"scheduling", [](const Compilation& c) { return c.bit(44); },
     [](Compilation& c) {
         return forEachRoutine(c, [&](uint32_t r) { return scmScheduleInstsWithIPS_exc(c.info, r); });
     }},
    {"CRF rematerialisation", [](const Compilation& c) { return c.bit(63); },
     [](Compilation& c) { return ignoring(scmRedundantForCRF_exc(c.info)); }},
    {"combining after scheduling", [](const Compilation& c) { return c.program()->combineMode == 1; },
     [](Compilation& c) { return negativeOf(scmDoInstructionCombine_exc(c.info, 1, 1)); }},
    {"check dependencies", [](const Compilation& c) { return c.bit(25); },
     [](Compilation& c) { return negativeOf(scmMinimizeCheckDependencies_exc(c.info)); }},
    {"alpha-test patch", [](const Compilation& c) { return c.bit(26); },
     [](Compilation& c) { return ignoring(scmShaderPatchForAlphaTest_exc(c.info)); }},
    {"BLI patch", [](const Compilation& c) { return scmShaderMajor(c.info->shaderVersion) > 4; },
     [](Compilation& c) {
         scmPatchForBLI_exc(c.info);
         return SCM_STATUS_SUCCESS;
     }},
    {"ILD promotion", always, [](Compilation& c) { return negativeOf(scmPromoteILDsToStartOfShader_exc(c.info)); }},
    {"predicate allocation", always, [](Compilation& c) { return negativeOf(scmPredRegisterAlloc_exc(c.info)); }},
    {"CRF allocation", always, [](Compilation& c) { return negativeOf(scmCrfRegisterAlloc_exc(c.info)); }},
};

// Works on code whose registers are already allocated. The DR statistics are gathered before the
// DR resolution. Tail calls and delay slots come after back-patching, because that step can still
// change the form of branches and turn instructions into NOPs.
const Step kFixUpSteps[] = {
    {"three-register FMADs", always,
     [](Compilation& c) {
         scmResolve3CRF_exc(c.info);
         return SCM_STATUS_SUCCESS;
     }},
    {"ILD merging", [](const Compilation& c) { return c.bit(52); },
     [](Compilation& c) {
         scmMergeILD_exc(c.info);
         return SCM_STATUS_SUCCESS;
     }},
    {"early exit", always, [](Compilation& c) { return negativeOf(scmEarlyExitForP7_exc(c.info)); }},
        // The DR analyses report running out of memory; it ends the compilation.
    {"DR statistics", always, [](Compilation& c) { return negativeOf(scmDRPassStatistics_exc(c.info)); }},
    {"DR resolution", always, [](Compilation& c) { return negativeOf(scmDRResolvedAalysis_exc(c.info, 1)); }},
    {"D3D10 loop branches", always,
     [](Compilation& c) {
         for (uint32_t r = 0; r < c.info->routineCount; ++r) {
             scmRemoveBranchInstrForDX10Loop_exc(c.info, r);
         }
         return SCM_STATUS_SUCCESS;
     }},
    {"back-patching", always,
     [](Compilation& c) {
         scmPerformBackPatching_exc(c.info);
         return SCM_STATUS_SUCCESS;
     }},
    {"tail calls", [](const Compilation& c) { return c.bit(21); },
     [](Compilation& c) { return ignoring(scmTailCallOpt_exc(c.info)); }},
    {"branch delay slots", [](const Compilation& c) { return c.bit(42); },
     [](Compilation& c) { return negativeOf(scmFillBranchDelaySlots_exc(c.info)); }},
};

const Step kEncodingSteps[] = {
    {"encoding", always, [](Compilation& c) { return scmCodeGenLirFromMir_exc(c.compiler, c.info); }},
};

const Step kInterfaceSteps[] = {
    {"interface usage", always,
     [](Compilation& c) {
         // Comes first so that the usage set by the next call takes in an input added here. The
         // row itself makes no test of the shader type.
         scmAddDummyInputForGS_exc(c.info);
         return scmSetUsageIOs_exc(c.info);
     }},
    {"instance code", always, [](Compilation& c) { return scmSetInstanceCode_exc(c.compiler, c.info); }},
    // Every D3D10/D3D11 version leaves the compilation as x.0.
    {"version", [](const Compilation& c) { return c.dx10() && (c.info->shaderVersion & 0xFFFF) == 0x500; },
     [](Compilation& c) {
         // Changes just the low half, so the shader type in the high half stays. It has to wait
         // for the last stage: the BLI patch, for one, runs only while the major version is still
         // above 4.
         c.info->shaderVersion = (c.info->shaderVersion & 0xFFFF0000u) | 0x400;
         return SCM_STATUS_SUCCESS;
     }},
};

// The step tables differ in length and so in array type; a pointer with a count lets one array
// hold them all.
struct StageSteps {
    const Step* first;
    size_t count;
};

// The stage number is the index, so the order here is the order in which scmCreateShader_EXC runs
// the stages. If SCM_STAGE_COUNT grew without a new entry, the extra stage would be zero-filled,
// with a count of 0, and would run no step.
constexpr StageSteps kStages[SCM_STAGE_COUNT] = {
    {kDecodeSteps, std::size(kDecodeSteps)},     {kRoutineSteps, std::size(kRoutineSteps)},
    {kMirSteps, std::size(kMirSteps)},           {kRegisterSteps, std::size(kRegisterSteps)},
    {kFixUpSteps, std::size(kFixUpSteps)},       {kEncodingSteps, std::size(kEncodingSteps)},
    {kInterfaceSteps, std::size(kInterfaceSteps)},
};

// Before a step: a step outside the sharing ones gets the general class's tables released
// when a step before it kept them rather than releasing them (the active class stays); a
// sharing step is told it may take and leave them.
void shareGeneralWebs(SCM_SHADER_INFO_EXC* pInfo, bool shares) {
    // There is no program record until set-up has run, so the steps before that pass through
    // untouched. Between two sharing steps the function returns early and the tables stay. On a
    // change from sharing to not sharing, kept tables are released and the state word becomes 0;
    // on the change back it becomes SCM_WEBS_SHARED and the next step builds its own.
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    if (pProgram == nullptr || (shares && (pProgram->generalWebs & SCM_WEBS_SHARED))) {
        return;
    }
    if (pProgram->generalWebs & SCM_WEBS_KEPT) {
        // The release call takes no class and works on the active one, so the general class is
        // made active for a moment. Class and list pointers are saved and put back, because the
        // next step may rely on another class being active.
        const uint32_t activeClass = pProgram->activeClass;
        DEFINITIONS_LIST_EXC* pActiveDefs = pProgram->activeDefs;
        USES_LIST_EXC* pActiveUses = pProgram->activeUses;
        WEBS_LIST_EXC* pActiveWebs = pProgram->activeWebs;
        scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_GENERAL);
        scmFreeWebsDefsUsesSpace(pInfo);
        pProgram->activeClass = activeClass;
        pProgram->activeDefs = pActiveDefs;
        pProgram->activeUses = pActiveUses;
        pProgram->activeWebs = pActiveWebs;
    }
    // Writes the whole word, so marks such as SCM_WEBS_KEPT from the steps before are dropped
    // together with the tables they described.
    pProgram->generalWebs = shares ? SCM_WEBS_SHARED : 0;
}

// Tests the program record first, because it is also asked after steps that run before set-up has
// made one or after a set-up that failed.
bool mirPoolExhausted(const SCM_SHADER_INFO_EXC* pInfo) {
    return pInfo->programInfo != nullptr && pInfo->programInfo->mirPoolExhausted != 0;
}

// The result tells three endings apart. A status other than 0 with a name is a failure in that
// step; 0 with a name means the caller's check stopped the stage after that step; 0 with no name
// means the stage ran to its end.
SCM_STAGE_END_EXC runSteps(Compilation& c, const StageSteps& steps, const SCM_STEP_CHECK_EXC* pCheck) {
    for (const Step* pStep = steps.first; pStep != steps.first + steps.count; ++pStep) {
        // Asked right before the step and not in advance, so a condition sees what earlier steps
        // changed, such as combineMode or progFlags. A skipped step does not affect the shared
        // tables and is not reported to the check.
        if (!pStep->runs(c)) {
            continue;
        }
        shareGeneralWebs(c.info, pStep->sharesWebs);
        int status = pStep->run(c);
        // Overrides the step's own status, because a step may have its result dropped by
        // ignoring() or return nothing at all. Without this test, the next step would go on with
        // code that could not be completed.
        if (mirPoolExhausted(c.info)) {
            status = SCM_STATUS_OUT_OF_MEMORY;
        }
        if (status != SCM_STATUS_SUCCESS) {
            return {status, pStep->name};
        }
        // Called only after a step that succeeded; a return value of 0 from the check stops the
        // stage.
        if (pCheck != nullptr && pCheck->pfnCheck(pCheck->pContext, pStep->name) == 0) {
            // A caller that stops the road finds the tables as the steps used to leave them.
            shareGeneralWebs(c.info, false);
            return {SCM_STATUS_SUCCESS, pStep->name};
        }
    }
    return {SCM_STATUS_SUCCESS, nullptr};
}

// One compilation at a time uses a context's scratch-heap slot and the compiler's tables.
pthread_mutex_t scatchBufferMutex = PTHREAD_MUTEX_INITIALIZER;

// Tests each pointer before reading through it. The signature targets are not tested because they
// are optional, and finishCompilation skips those that are null.
bool validArgument(const SCMARG_CREATESHADER_EXC* pArgument, const SCM_SHADER_INFO_EXC* pInfo) {
    if (pArgument == nullptr || pInfo == nullptr || pArgument->tokens == nullptr || pArgument->instance == nullptr) {
        return false;
    }
    const SCM_COMPILERINFO_EXC* pCompiler = pArgument->compilerInfo;
    return pCompiler != nullptr && pCompiler->pfnAllocate != nullptr && pCompiler->pfnFree != nullptr &&
           pCompiler->pfnReallocate != nullptr;
}

// Wipes the record without releasing anything, so a record still holding buffers from an earlier
// compilation has to go through scmDeleteShader_EXC first. At least one token must be readable,
// since the version is taken from it before any limit applies.
void startRecord(SCMARG_CREATESHADER_EXC* pArgument, SCM_SHADER_INFO_EXC* pInfo) {
    std::memset(pInfo, 0, sizeof *pInfo);
    pInfo->instance = pArgument->instance;
    pInfo->shaderVersion = scmShaderVersionWord_exc(pArgument->tokens[0]);
    if (scmShaderType(pInfo->shaderVersion) == SCM_SHADER_GEOMETRY) {
        // Keeps the low two bits, which gives a stream from 0 to 3: an option of 6 selects stream
        // 2. For the other shader types the field stays 0.
        pInfo->selectedStream = pArgument->gsOption & 3;
    }
    pInfo->compilerInfo = pArgument->compilerInfo;
}

// What ends every compilation, failed or not: its memory and scratch heap released, the
// signature targets filled from the maps as far as they were built.
void finishCompilation(SCMARG_CREATESHADER_EXC* pArgument, SCM_SHADER_INFO_EXC* pInfo) {
    // The order matters: the program record lives in the scratch heap, so it must be taken apart
    // before the heap goes. The signatures can wait until after both, because they are made from
    // the maps inside the shader record.
    scmFreeCreateShaderMemory_exc(pArgument->compilerInfo, pInfo);
    scmDeinitScratchBuffer_exc(pArgument->compilerInfo);
    if (pArgument->inputSignature != nullptr) {
        scmGenerateShaderSignature(pArgument->inputSignature, &pInfo->inputMap);
    }
    if (pArgument->outputSignature != nullptr) {
        scmGenerateShaderSignature(pArgument->outputSignature, &pInfo->outputMap);
    }
}

}  // namespace

// Runs one stage on a record the caller has prepared. It does not check the argument, start the
// record, take the mutex or release memory afterwards, so the caller has to see to these and run
// the stages in order on the same record. A stage number out of range gives SCM_STATUS_INVALID
// with no step name.
SCM_STAGE_END_EXC scmRunCompileStage_exc(SCM_COMPILERINFO_EXC* pCompiler, SCMARG_CREATESHADER_EXC* pArgument,
                                         SCM_SHADER_INFO_EXC* pInfo, uint32_t words, uint32_t stage,
                                         const SCM_STEP_CHECK_EXC* pCheck) {
    if (stage >= SCM_STAGE_COUNT) {
        return {SCM_STATUS_INVALID, nullptr};
    }
    Compilation c{pCompiler, pArgument, pInfo, words, 0};
    return runSteps(c, kStages[stage], pCheck);
}

// A refused argument returns before the record is touched and before the mutex is taken. After
// that there is a single way out, so the memory is released and the mutex unlocked for failures
// too, and the status of the failing step is what the caller gets.
int scmCreateShader_EXC(SCMARG_CREATESHADER_EXC* pArgument, SCM_SHADER_INFO_EXC* pInfo) {
    if (!validArgument(pArgument, pInfo)) {
        return SCM_STATUS_INVALID;
    }
    startRecord(pArgument, pInfo);
    // Held across the stages and the clean-up, since finishCompilation still uses the context's
    // scratch heap. Starting the record needs no lock because it writes only to the caller's own
    // record.
    osAcquireMutex(&scatchBufferMutex);
    Compilation c{pArgument->compilerInfo, pArgument, pInfo, SCM_MAX_TOKEN_WORDS, 0};
    int status = SCM_STATUS_SUCCESS;
    // The first failing stage ends the loop; the name of the failing step is dropped and only its
    // status is kept.
    for (uint32_t stage = 0; stage < SCM_STAGE_COUNT && status == SCM_STATUS_SUCCESS; ++stage) {
        status = runSteps(c, kStages[stage], nullptr).status;
    }
    finishCompilation(pArgument, pInfo);
    osReleaseMutex(&scatchBufferMutex);
    return status;
}

// Releases the buffers that stay with the record after compilation. A null compiler or record
// counts as nothing to do and still returns success. The compiler is taken from the argument, not
// from the pointer stored in the record.
int scmDeleteShader_EXC(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo) {
    if (pCompiler == nullptr || pInfo == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    // The output-write lists lived in the scratch heap and went with it.
    for (void* pBuffer : pInfo->keptBuffers) {
        scmFreeCompilerMemory_exc(pCompiler, pBuffer);
    }
    scmFreeCompilerMemory_exc(pCompiler, pInfo->icbHostCopy);
    scmFreeCompilerMemory_exc(pCompiler, pInfo->branchList);
    scmFreeCompilerMemory_exc(pCompiler, pInfo->recompileScratch);  // left by a failed recompile
    scmFreeCompilerMemory_exc(pCompiler, pInfo->functionBodies);
    scmFreeCompilerMemory_exc(pCompiler, pInfo->functionTables);
    scmFreeCompilerMemory_exc(pCompiler, pInfo->dispatchList);
    scmFreeCompilerMemory_exc(pCompiler, pInfo->interfaces);
    scmFreeCompilerMemory_exc(pCompiler, pInfo->tgsmDecls);
    // Clears the released pointers along with the rest, so a second delete finds no old buffers
    // and the record can be used for another compilation.
    std::memset(pInfo, 0, sizeof *pInfo);
    return SCM_STATUS_SUCCESS;
}
