#include "tools/shader_decode.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>

#include "compiler/backend/scm_resources_exc.h"
#include "compiler/driver/back_patching.h"
#include "compiler/driver/compile_pipeline.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/eu_printer.h"
#include "compiler/driver/hir_decoder.h"
#include "compiler/driver/hir_preprocess.h"
#include "compiler/driver/hir_printer.h"
#include "compiler/driver/lir_encoding.h"
#include "compiler/driver/mir_dispatch.h"
#include "compiler/driver/mir_fixups.h"
#include "compiler/driver/mir_printer.h"
#include "compiler/driver/routines.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/branch_conversion.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/indexed_operands.h"
#include "compiler/ir/long_latency_definitions.h"
#include "compiler/ir/long_latency_resolution.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/predicate_merging.h"
#include "compiler/ir/scratch_memory.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/ir/token_prescan.h"
#include "compiler/optimize/scm_algebraic_optimize_exc.h"
#include "compiler/optimize/scm_hir_optimize_exc.h"

namespace kqgshader {

namespace {

constexpr size_t kContainerHeader = 32;  // magic, checksum, one, total size, chunk count
constexpr size_t kChunkHeader = 8;       // tag, size

// The shader types of the D3D10/D3D11 program types 0 to 5.
constexpr uint32_t kShaderTypes[] = {SCM_SHADER_PIXEL, SCM_SHADER_VERTEX, SCM_SHADER_GEOMETRY,
                                     SCM_SHADER_HULL,  SCM_SHADER_DOMAIN, SCM_SHADER_COMPUTE};

uint32_t wordAt(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t word = 0;
    std::memcpy(&word, bytes.data() + offset, sizeof word);
    return word;
}

std::vector<uint32_t> wordsOf(const uint8_t* pBytes, size_t count) {
    std::vector<uint32_t> words(count / 4);
    if (!words.empty()) {
        std::memcpy(words.data(), pBytes, words.size() * 4);
    }
    return words;
}

bool containerTokens(const std::vector<uint8_t>& bytes, std::vector<uint32_t>* pTokens, std::string* pError) {
    const size_t total = bytes.size() >= kContainerHeader ? wordAt(bytes, 24) : 0;
    if (total < kContainerHeader || total > bytes.size()) {
        *pError = "container header does not fit the file";
        return false;
    }
    const size_t chunks = wordAt(bytes, 28);
    if (chunks > (total - kContainerHeader) / 4) {
        *pError = "chunk table does not fit the container";
        return false;
    }
    for (size_t i = 0; i < chunks; ++i) {
        const size_t offset = wordAt(bytes, kContainerHeader + 4 * i);
        if (offset > total - kChunkHeader || wordAt(bytes, offset + 4) > total - kChunkHeader - offset) {
            *pError = "chunk does not fit the container";
            return false;
        }
        const bool program = std::memcmp(&bytes[offset], "SHDR", 4) == 0 || std::memcmp(&bytes[offset], "SHEX", 4) == 0;
        if (program) {
            *pTokens = wordsOf(&bytes[offset + kChunkHeader], wordAt(bytes, offset + 4));
            return true;
        }
    }
    *pError = "container has no program chunk";
    return false;
}

int allocate(uint32_t size, uint32_t, void** ppMemory) {
    *ppMemory = size != 0 ? std::calloc(1, size) : nullptr;
    return *ppMemory != nullptr ? 0 : 1;
}

void release(void* pMemory) { std::free(pMemory); }

int reallocate(void** ppArray, uint32_t* pCapacity, uint32_t added, uint32_t elementSize) {
    const uint64_t oldBytes = static_cast<uint64_t>(*pCapacity) * elementSize;
    const uint64_t newBytes = (static_cast<uint64_t>(*pCapacity) + added) * elementSize;
    void* pGrown = newBytes != 0 && newBytes <= UINT32_MAX ? std::realloc(*ppArray, newBytes) : nullptr;
    if (pGrown == nullptr) {
        return 1;
    }
    std::memset(static_cast<uint8_t*>(pGrown) + oldBytes, 0, newBytes - oldBytes);
    *ppArray = pGrown;
    *pCapacity += added;
    return 0;
}

// Pass-enable bit of the HIR constant propagation.
constexpr uint64_t kHirConstantPropagationPass = 1ull << 37;

// One step of the road: its name, whether it runs for the shader, and the call.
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

// Blocks of every routine, the routines no call reaches dropped, then the flow graphs.
int buildMirBlocks(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        const int status = scmBuildBasicBlocks_exc(pInfo, r, 0);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    const int removed = pInfo->routineCount > 1 ? scmRemoveUnreachableRoutines_exc(pInfo) : SCM_STATUS_SUCCESS;
    if (removed < 0) {
        return removed;
    }
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        const int status = scmBuildFlowGraph_exc(pInfo, r);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return SCM_STATUS_SUCCESS;
}

// Every routine's instructions take one merged predicate.
int mergePredicates(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        const int status = scmMergePredicates_exc(pInfo, r);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return SCM_STATUS_SUCCESS;
}

// The pipeline reports any result other than 0 of these steps as 0x80000002.
int outOfMemoryUnlessZero(int status) { return status != 0 ? SCM_STATUS_OUT_OF_MEMORY : SCM_STATUS_SUCCESS; }

bool mirPoolExhausted(const SCM_SHADER_INFO_EXC* pInfo) {
    return pInfo->programInfo != nullptr && pInfo->programInfo->mirPoolExhausted != 0;
}

RoadEnd runSteps(SCM_SHADER_INFO_EXC* pInfo, const std::vector<Step>& steps, const StepCheck& check) {
    for (const Step& step : steps) {
        if (!step.runs) {
            continue;
        }
        int status = step.run();
        if (mirPoolExhausted(pInfo)) {
            status = SCM_STATUS_OUT_OF_MEMORY;
        }
        if (status != SCM_STATUS_SUCCESS) {
            return {status, step.name};
        }
        if (check && !check(step.name)) {
            return {SCM_STATUS_SUCCESS, step.name};
        }
    }
    return {SCM_STATUS_SUCCESS, nullptr};
}

}  // namespace

void installHeapCallbacks(SCM_COMPILERINFO_EXC* pCompiler) {
    pCompiler->pfnAllocate = allocate;
    pCompiler->pfnFree = release;
    pCompiler->pfnReallocate = reallocate;
}

bool programTokens(const std::vector<uint8_t>& bytes, std::vector<uint32_t>* pTokens, std::string* pError) {
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), "DXBC", 4) == 0) {
        return containerTokens(bytes, pTokens, pError);
    }
    if (bytes.size() % 4 != 0) {
        *pError = "not a whole number of 32-bit tokens";
        return false;
    }
    *pTokens = wordsOf(bytes.data(), bytes.size());
    return true;
}

uint32_t versionWord(uint32_t firstToken) {
    const uint32_t programType = firstToken >> 16;
    if (programType >= std::size(kShaderTypes)) {
        return firstToken;
    }
    return kShaderTypes[programType] << 16 | ((firstToken & 0xFFFF) == 0x50 ? 0x500 : 0x400);
}

RoadEnd prepareRoutines(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo, const StepCheck& check) {
    uint32_t routines = 0;
    const bool dx10 = scmShaderMajor(pInfo->shaderVersion) > 3;
    const std::vector<Step> steps = {
        {"pre-processing", true, [&] { return scmPreProcessHirCode_exc(pCompiler, pInfo, &routines); }},
        {"hull-shader phases", scmShaderType(pInfo->shaderVersion) == SCM_SHADER_HULL,
         [&] { return scmPreTranformHsPhaseToRoutine_exc(pCompiler, pInfo, &routines); }},
        {"routine set-up", true, [&] { return scmSetupRoutinesWithInlining_exc(pCompiler, pInfo, routines); }},
        {"HIR constant propagation", dx10 && (pInfo->passMask & kHirConstantPropagationPass) != 0,
         [&] { return outOfMemoryUnlessZero(scmHIRConstantPropagation_exc(pInfo)); }},
        {"routine initialisation", true, [&] { return outOfMemoryUnlessZero(scmInitializeRoutines_exc(pInfo)); }},
        {"HIR blocks", true, [&] { return buildHirBlocks(pInfo); }},
        {"predicate ifs", !dx10,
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
    return runSteps(pInfo, steps, check);
}

RoadEnd generateMir(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo, const StepCheck& check) {
    const std::vector<Step> steps = {
        {"MIR generation", true, [&] { return scmCodeGenMirFromHir_exc(pCompiler, nullptr, pInfo); }},
    };
    return runSteps(pInfo, steps, check);
}

RoadEnd allocateRegisters(SCM_COMPILERINFO_EXC*, SCM_SHADER_INFO_EXC* pInfo, const StepCheck& check) {
    const bool branched = (pInfo->programInfo->progFlags & SCM_PROG_MAKES_BRANCHES) != 0;
    const std::vector<Step> steps = {
        {"MIR blocks", true, [&] { return buildMirBlocks(pInfo); }},
        {"indexed addresses", true,
         [&] {
             scmPatchCrfIndexedAddress_exc(pInfo);
             return SCM_STATUS_SUCCESS;
         }},
        {"predicate merging", true, [&] { return mergePredicates(pInfo); }},
        {"predicate merging after the MIR passes", true,
         [&] {
             scmClearMIRPred_exc(pInfo);
             return mergePredicates(pInfo);
         }},
        {"predicates across recursive calls", branched, [&] { return scmSavePredicateForRecursive_exc(pInfo); }},
        {"branch conversion", branched, [&] { return scmConvertMIRBranches_exc(pInfo); }},
        {"constant immediates", true, [&] { return scmPostProcessMirForConstImm_exc(pInfo); }},
        {"constant loads", true, [&] { return scmResolveCSharps_exc(pInfo); }},
        {"data flow", true, [&] { return scmDoALLDataFlowAnalysis_exc(pInfo); }},
        {"index loaders", true,
         [&] {
             scmLinkCrfIndexBaseInst_exc(pInfo);
             return SCM_STATUS_SUCCESS;
         }},
        {"BLI patch", scmShaderMajor(pInfo->shaderVersion) > 4,
         [&] {
             scmPatchForBLI_exc(pInfo);
             return SCM_STATUS_SUCCESS;
         }},
        {"predicate allocation", true, [&] { return scmPredRegisterAlloc_exc(pInfo); }},
        {"CRF allocation", true, [&] { return scmCrfRegisterAlloc_exc(pInfo); }},
    };
    return runSteps(pInfo, steps, check);
}

RoadEnd fixUpMir(SCM_COMPILERINFO_EXC*, SCM_SHADER_INFO_EXC* pInfo, const StepCheck& check) {
    const std::vector<Step> steps = {
        {"three-register FMADs", true,
         [&] {
             scmResolve3CRF_exc(pInfo);
             return SCM_STATUS_SUCCESS;
         }},
        {"early exit", true, [&] { return scmEarlyExitForP7_exc(pInfo); }},
        {"DR statistics", true, [&] { return scmDRPassStatistics_exc(pInfo); }},
        {"DR resolution", true, [&] { return scmDRResolvedAalysis_exc(pInfo, 1); }},
        {"loop-branch removal", true,
         [&] {
             for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
                 scmRemoveBranchInstrForDX10Loop_exc(pInfo, r);
             }
             return SCM_STATUS_SUCCESS;
         }},
        {"back-patching", true,
         [&] {
             scmPerformBackPatching_exc(pInfo);
             return SCM_STATUS_SUCCESS;
         }},
    };
    return runSteps(pInfo, steps, check);
}

RoadEnd encodeProgram(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo, const StepCheck& check) {
    const std::vector<Step> steps = {
        {"encoding", true, [&] { return scmCodeGenLirFromMir_exc(pCompiler, pInfo); }},
    };
    return runSteps(pInfo, steps, check);
}

HirDecoding::HirDecoding(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo)
    : compiler_(pCompiler), info_(pInfo) {
    std::memset(info_, 0, sizeof *info_);
    info_->compilerInfo = compiler_;
}

HirDecoding::~HirDecoding() {
    if (compiler_->scratchHeap != nullptr) {
        scmFreeCreateShaderMemory_exc(compiler_, info_);
    }
    scmFreeCompilerMemory_exc(compiler_, info_->interfaces);
    scmFreeCompilerMemory_exc(compiler_, info_->functionTables);
    scmFreeCompilerMemory_exc(compiler_, info_->functionBodies);
    scmFreeCompilerMemory_exc(compiler_, info_->dispatchList);
    scmFreeCompilerMemory_exc(compiler_, info_->tgsmDecls);
    scmFreeBranchList(info_);
    scmDeinitScratchBuffer_exc(compiler_);
    std::memset(info_, 0, sizeof *info_);
}

int HirDecoding::decode(const std::vector<uint32_t>& tokens) {
    if (tokens.empty()) {
        return SCM_STATUS_INVALID;
    }
    const uint32_t words = static_cast<uint32_t>(tokens.size());
    info_->shaderVersion = versionWord(tokens[0]);
    const bool dx10 = scmShaderMajor(info_->shaderVersion) > 3;
    const std::vector<Step> steps = {
        {"pre-scan", true, [&] { return scmPreprocessMSTokenForAllocation(info_, tokens.data(), words); }},
        {"set-up", true, [&] { return scmInitShader_exc(compiler_, info_); }},
        {"HIR decoding", true,
         [&] {
             return dx10 ? scmCodeGenHirForDX10_exc(compiler_, info_, tokens.data(), words)
                         : scmCodeGenHirForDx9_exc(compiler_, info_, tokens.data(), words);
         }},
    };
    return runSteps(info_, steps, {}).status;
}

int HirDecoding::compileToMir(const std::vector<uint32_t>& tokens) {
    int status = decode(tokens);
    if (status == SCM_STATUS_SUCCESS) {
        status = prepareRoutines(compiler_, info_).status;
    }
    return status == SCM_STATUS_SUCCESS ? generateMir(compiler_, info_).status : status;
}

int HirDecoding::compileToRegisters(const std::vector<uint32_t>& tokens) {
    const int status = compileToMir(tokens);
    return status == SCM_STATUS_SUCCESS ? allocateRegisters(compiler_, info_).status : status;
}

int HirDecoding::compileToCode(const std::vector<uint32_t>& tokens) {
    int status = compileToRegisters(tokens);
    if (status == SCM_STATUS_SUCCESS) {
        status = fixUpMir(compiler_, info_).status;
    }
    return status == SCM_STATUS_SUCCESS ? encodeProgram(compiler_, info_).status : status;
}

std::vector<std::string> HirDecoding::euLines() const {
    std::vector<std::string> text;
    char line[SCM_EU_TEXT_MAX];
    for (const MIR_INST_EXC* p = info_->programInfo->routines[0].firstMir; p != nullptr; p = p->nextInst) {
        // An instruction that took no address of its own (a vertex-shader input load off its
        // own target) is not in the code.
        const MIR_INST_EXC* pNext = p->nextInst;
        if (p->opcodeWord == 0 || (pNext != nullptr && pNext->opcodeWord != 0 && pNext->euAddress == p->euAddress)) {
            continue;
        }
        scmPrintEUinst_exc(info_, p->euWord, line, sizeof line, p->euAddress, info_->shaderVersion);
        text.push_back(std::to_string(p->euAddress) + ":" + line);
    }
    return text;
}

std::vector<const INSTR_DESCRIPTOR*> HirDecoding::instructions() const {
    std::vector<const INSTR_DESCRIPTOR*> list;
    for (const INSTR_DESCRIPTOR* pInst = info_->hirHead; pInst != nullptr; pInst = pInst->next) {
        list.push_back(pInst);
    }
    return list;
}

std::vector<std::string> HirDecoding::lines() const {
    std::vector<std::string> text;
    std::vector<char> buffer(SCM_HIR_TEXT_MAX);
    for (const INSTR_DESCRIPTOR* pInst : instructions()) {
        const uint32_t size = static_cast<uint32_t>(buffer.size());
        const uint32_t length = scmPrintHIRinst_exc(pInst, buffer.data(), size, info_->shaderVersion);
        if (length >= size) {
            buffer.resize(length + 1);
            scmPrintHIRinst_exc(pInst, buffer.data(), length + 1, info_->shaderVersion);
        }
        text.emplace_back(buffer.data(), length);
    }
    return text;
}

namespace {

// "r<register>.<channel>" of the general register the instruction's destination got, or
// an empty text.
std::string allocatedDestination(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    if (!(pInst->opcodeWord & EU_ATTR_DST) || pInst->dst.regKind != SCM_KIND_GENERAL) {
        return {};
    }
    const uint32_t def = scmFindDefForInst_exc(pInfo, pInst->dst.regNo, pInst, 1);
    const WEBS_LIST_EXC* pWebs = pInfo->programInfo->activeWebs;
    if (def == SCM_NONE || pInfo->programInfo->activeDefs->definitions[def].defWeb >= pWebs->count) {
        return {};
    }
    const uint32_t colour = pWebs->webs[pInfo->programInfo->activeDefs->definitions[def].defWeb].webColour;
    return "-> r" + std::to_string(colour / 4) + "." + "xyzw"[colour % 4];
}

}  // namespace

std::vector<std::string> HirDecoding::allocatedLines() const {
    std::vector<std::string> text = mirLines();
    size_t line = 0;
    for (MIR_INST_EXC* p = info_->programInfo->routines[0].firstMir; p != nullptr && line < text.size(); p = p->nextInst) {
        if (p->opcodeWord == 0) {
            continue;
        }
        const std::string allocated = allocatedDestination(info_, p);
        text[line] += allocated.empty() ? "" : "   " + allocated;
        ++line;
    }
    text.push_back("crf registers: " + std::to_string(info_->crfRegCount));
    return text;
}

std::vector<std::string> HirDecoding::mirLines() const {
    std::vector<std::string> text;
    const SCM_PROGRAM_INFO_EXC* pProgram = info_->programInfo;
    if (pProgram == nullptr || pProgram->routines == nullptr || info_->routineCount == 0) {
        return text;
    }
    std::vector<char> buffer(SCM_MIR_TEXT_MAX);
    for (const MIR_INST_EXC* p = pProgram->routines[0].firstMir; p != nullptr; p = p->nextInst) {
        if (p->opcodeWord == 0) {
            continue;
        }
        const uint32_t size = static_cast<uint32_t>(buffer.size());
        const uint32_t length = scmPrintMIRinst_exc(info_, p, buffer.data(), size);
        if (length >= size) {
            buffer.resize(length + 1);
            scmPrintMIRinst_exc(info_, p, buffer.data(), length + 1);
        }
        text.emplace_back(buffer.data(), length);
    }
    return text;
}

}  // namespace kqgshader
