#include "tools/shader_decode.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "compiler/driver/hir_decoder.h"
#include "compiler/driver/hir_printer.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/scratch_memory.h"
#include "compiler/ir/token_prescan.h"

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

HirDecoding::HirDecoding(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo)
    : compiler_(pCompiler), info_(pInfo) {
    std::memset(info_, 0, sizeof *info_);
    info_->compilerInfo = compiler_;
}

HirDecoding::~HirDecoding() {
    if (compiler_->scratchHeap != nullptr && info_->programInfo != nullptr) {
        scmFreeCompilerMemory_exc(compiler_, info_->programInfo->xSharp);
    }
    scmFreeCompilerMemory_exc(compiler_, info_->interfaces);
    scmFreeCompilerMemory_exc(compiler_, info_->functionTables);
    scmFreeCompilerMemory_exc(compiler_, info_->functionBodies);
    scmFreeCompilerMemory_exc(compiler_, info_->dispatchList);
    scmFreeCompilerMemory_exc(compiler_, info_->tgsmDecls);
    scmDeinitScratchBuffer_exc(compiler_);
    std::memset(info_, 0, sizeof *info_);
}

int HirDecoding::decode(const std::vector<uint32_t>& tokens) {
    if (tokens.empty()) {
        return SCM_STATUS_INVALID;
    }
    const uint32_t words = static_cast<uint32_t>(tokens.size());
    info_->shaderVersion = versionWord(tokens[0]);
    int status = scmPreprocessMSTokenForAllocation(info_, tokens.data(), words);
    if (status == SCM_STATUS_SUCCESS) {
        status = scmAllocateMiscMemory_exc(info_);
    }
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    // The counters a compilation's set-up gives the program record, as far as decoding
    // uses them.
    SCM_PROGRAM_INFO_EXC* pProgram = info_->programInfo;
    pProgram->tmpRegCounter = SCM_REG_COMPILER_TEMP_LAST;
    pProgram->hsPhase = SCM_HS_PHASE_DECLS;
    return scmShaderMajor(info_->shaderVersion) > 3 ? scmCodeGenHirForDX10_exc(compiler_, info_, tokens.data(), words)
                                                    : scmCodeGenHirForDx9_exc(compiler_, info_, tokens.data(), words);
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

}  // namespace kqgshader
