/*
 * Turns a shader file's bytes into program tokens, drives the compile pipeline over them and
 * renders the results as text. The tokens are measured by the pre-scan's walk before a caller gets
 * them. The stage functions then take one compile record through the pipeline, each relying on
 * what the stage before it left there, so they have to run in the order decode, routines, MIR,
 * registers, fix-ups, encoding, interface. HirDecoding wraps the first four for one stream and
 * cleans up in its destructor, while compileShader makes the whole trip through the public entry
 * and is paired with releaseShader.
 */
#include "tools/shader_decode.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "compiler/driver/compile_pipeline.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/eu_printer.h"
#include "compiler/driver/hir_printer.h"
#include "compiler/driver/mir_printer.h"
#include "compiler/driver/token_formats.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/scratch_memory.h"
#include "compiler/ir/token_prescan.h"

namespace kqgshader {

namespace {

constexpr size_t kContainerHeader = 32;  // magic, checksum, one, total size, chunk count
constexpr size_t kChunkHeader = 8;       // tag, size

// Copies the bytes out, so the offset need not be aligned. There is no bounds test here: the
// caller must have shown that offset + 4 lies within the bytes.
uint32_t wordAt(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t word = 0;
    std::memcpy(&word, bytes.data() + offset, sizeof word);
    return word;
}

// The count is in bytes and is rounded down to whole words: 10 bytes give 2 words and the last 2
// bytes are dropped.
std::vector<uint32_t> wordsOf(const uint8_t* pBytes, size_t count) {
    std::vector<uint32_t> words(count / 4);
    if (!words.empty()) {
        std::memcpy(words.data(), pBytes, words.size() * 4);
    }
    return words;
}

bool containerTokens(const std::vector<uint8_t>& bytes, std::vector<uint32_t>* pTokens, std::string* pError) {
    // A file shorter than the header gets a total of 0, which the next test refuses, so the word
    // at 24 is read only when it exists. Bytes beyond the stated total are tolerated but not used:
    // the bounds below are measured against the total, not the file size.
    const size_t total = bytes.size() >= kContainerHeader ? wordAt(bytes, 24) : 0;
    if (total < kContainerHeader || total > bytes.size()) {
        *pError = "container header does not fit the file";
        return false;
    }
    const size_t chunks = wordAt(bytes, 28);
    // Each table entry is a 4-byte offset right after the header. With a total of 44 there is room
    // for (44 - 32) / 4 = 3 entries, and a count of 4 is refused before the table is read.
    if (chunks > (total - kContainerHeader) / 4) {
        *pError = "chunk table does not fit the container";
        return false;
    }
    for (size_t i = 0; i < chunks; ++i) {
        const size_t offset = wordAt(bytes, kContainerHeader + 4 * i);
        // The order of the two tests matters: the first proves that the chunk's tag and size can
        // be read and that the subtraction in the second cannot wrap. With a total of 100 and an
        // offset of 60, the chunk may hold at most 100 - 8 - 60 = 32 bytes.
        if (offset > total - kChunkHeader || wordAt(bytes, offset + 4) > total - kChunkHeader - offset) {
            *pError = "chunk does not fit the container";
            return false;
        }
        // The first chunk in table order with either tag wins; later ones are not looked at, nor
        // are their offsets tested.
        const bool program = std::memcmp(&bytes[offset], "SHDR", 4) == 0 || std::memcmp(&bytes[offset], "SHEX", 4) == 0;
        if (program) {
            *pTokens = wordsOf(&bytes[offset + kChunkHeader], wordAt(bytes, offset + 4));
            return true;
        }
    }
    *pError = "container has no program chunk";
    return false;
}

// Whether the stream ends within its words: the pre-scan's walk over them, the one the
// public entry makes first, reaches the end token (or the length the stream gives).
bool endsWithin(const std::vector<uint32_t>& tokens, std::string* pError) {
    if (tokens.empty()) {
        *pError = "no tokens";
        return false;
    }
    // A throwaway record for the walk, so that the pre-scan leaves no trace in the record the real
    // compilation uses.
    auto pInfo = std::make_unique<SCM_SHADER_INFO_EXC>();
    pInfo->shaderVersion = scmShaderVersionWord_exc(tokens[0]);
    // The walk is offered at most SCM_MAX_TOKEN_WORDS words, however long the file is.
    const auto words = static_cast<uint32_t>(std::min<size_t>(tokens.size(), SCM_MAX_TOKEN_WORDS));
    const int status = scmIsDx10Stream(tokens[0]) ? scmPreprocessMSTokenDX10(pInfo.get(), tokens.data(), words)
                                                  : scmPreprocessMSTokenDX9(pInfo.get(), tokens.data(), words);
    if (status != SCM_STATUS_SUCCESS) {
        *pError = "the token stream is malformed or does not end within the file";
        return false;
    }
    return true;
}

// Returns 0 for success and 1 for failure. The memory comes back zeroed, and a request for 0 bytes
// counts as a failure.
int allocate(uint32_t size, uint32_t, void** ppMemory) {
    *ppMemory = size != 0 ? std::calloc(1, size) : nullptr;
    return *ppMemory != nullptr ? 0 : 1;
}

void release(void* pMemory) { std::free(pMemory); }

// Grows an array by a number of elements, not to a number. A capacity of 8 with 4 added and
// 16-byte elements goes from 128 to 192 bytes, and bytes 128 to 191 are cleared, since realloc
// leaves them undefined. On failure the old array and its capacity stay as they were and still
// belong to the caller.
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

// Bridges the pipeline's plain function pointer to the std::function behind the context pointer; 1
// lets the road go on, 0 stops it.
int callCheck(void* pContext, const char* step) { return (*static_cast<const StepCheck*>(pContext))(step) ? 1 : 0; }

// One stage of the pipeline, its steps followed by the check when one is given.
RoadEnd runStage(SCM_COMPILERINFO_EXC* pCompiler, SCMARG_CREATESHADER_EXC* pArgument, SCM_SHADER_INFO_EXC* pInfo,
                 uint32_t words, uint32_t stage, const StepCheck& check) {
    // The adapter lives on this stack frame and points at the caller's check, so both are valid
    // just for the duration of the stage call. An empty check is passed as null, because calling
    // an empty std::function would throw.
    const SCM_STEP_CHECK_EXC adapter{callCheck, const_cast<StepCheck*>(&check)};
    return scmRunCompileStage_exc(pCompiler, pArgument, pInfo, words, stage, check ? &adapter : nullptr);
}

}  // namespace

void installHeapCallbacks(SCM_COMPILERINFO_EXC* pCompiler) {
    pCompiler->pfnAllocate = allocate;
    pCompiler->pfnFree = release;
    pCompiler->pfnReallocate = reallocate;
}

// The tag test needs four bytes, so a shorter file falls through to the token path. There 6 bytes
// are refused as no whole words, while an empty file passes the remainder test and is refused by
// endsWithin for having no tokens.
bool programTokens(const std::vector<uint8_t>& bytes, std::vector<uint32_t>* pTokens, std::string* pError) {
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), "DXBC", 4) == 0) {
        return containerTokens(bytes, pTokens, pError) && endsWithin(*pTokens, pError);
    }
    if (bytes.size() % 4 != 0) {
        *pError = "not a whole number of 32-bit tokens";
        return false;
    }
    *pTokens = wordsOf(bytes.data(), bytes.size());
    return endsWithin(*pTokens, pError);
}

uint32_t versionWord(uint32_t firstToken) { return scmShaderVersionWord_exc(firstToken); }

// This stage and those after it pass no argument record and a word count of 0: their input is the
// compile record that the earlier stages filled.
RoadEnd prepareRoutines(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo, const StepCheck& check) {
    return runStage(pCompiler, nullptr, pInfo, 0, SCM_STAGE_ROUTINES, check);
}

RoadEnd generateMir(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo, const StepCheck& check) {
    return runStage(pCompiler, nullptr, pInfo, 0, SCM_STAGE_MIR, check);
}

RoadEnd allocateRegisters(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo, const StepCheck& check) {
    return runStage(pCompiler, nullptr, pInfo, 0, SCM_STAGE_REGISTERS, check);
}

RoadEnd fixUpMir(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo, const StepCheck& check) {
    return runStage(pCompiler, nullptr, pInfo, 0, SCM_STAGE_FIXUPS, check);
}

RoadEnd encodeProgram(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo, const StepCheck& check) {
    return runStage(pCompiler, nullptr, pInfo, 0, SCM_STAGE_ENCODING, check);
}

RoadEnd handOver(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo, STM_SHADER_INSTANCE_EXC* pInstance,
                 const StepCheck& check) {
    // The instance has to be in the record before the stage starts, as no argument record is
    // passed that could carry it.
    pInfo->instance = pInstance;
    return runStage(pCompiler, nullptr, pInfo, 0, SCM_STAGE_INTERFACE, check);
}

// Whatever the record held is wiped without being released, so it must not still own anything from
// an earlier compilation. Both pointers are borrowed and must outlive this object, whose
// destructor uses them.
HirDecoding::HirDecoding(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo)
    : compiler_(pCompiler), info_(pInfo) {
    std::memset(info_, 0, sizeof *info_);
    info_->compilerInfo = compiler_;
}

HirDecoding::~HirDecoding() {
    // A decoding that was refused early, or never started, may have no scratch heap, hence the
    // test. The other two releases run in either case.
    if (compiler_->scratchHeap != nullptr) {
        scmFreeCreateShaderMemory_exc(compiler_, info_);
    }
    scmDeinitScratchBuffer_exc(compiler_);
    scmDeleteShader_EXC(compiler_, info_);
}

int HirDecoding::decode(const std::vector<uint32_t>& tokens) {
    // Must come before the version is taken from tokens[0].
    if (tokens.empty()) {
        return SCM_STATUS_INVALID;
    }
    info_->shaderVersion = versionWord(tokens[0]);
    SCMARG_CREATESHADER_EXC argument{};
    argument.compilerInfo = compiler_;
    argument.tokens = tokens.data();
    return runStage(compiler_, &argument, info_, static_cast<uint32_t>(tokens.size()), SCM_STAGE_DECODE, {}).status;
}

// Later stages run only on a status of success, so the status returned is that of the first stage
// that failed.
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

int compileShader(SCM_COMPILERINFO_EXC* pCompiler, const std::vector<uint32_t>& tokens, SCM_SHADER_INFO_EXC* pInfo,
                  STM_SHADER_INSTANCE_EXC* pInstance) {
    SCMARG_CREATESHADER_EXC argument{};
    argument.compilerInfo = pCompiler;
    // An empty vector is turned into an explicit null, since its data() may be any pointer.
    argument.tokens = tokens.empty() ? nullptr : tokens.data();
    argument.instance = pInstance;
    return scmCreateShader_EXC(&argument, pInfo);
}

// Also called after a refused compilation, as the tool does. The code goes back through the same
// context that compiled it, and the pointer is cleared so that the instance no longer names freed
// memory.
void releaseShader(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo, STM_SHADER_INSTANCE_EXC* pInstance) {
    scmFreeCompilerMemory_exc(pCompiler, const_cast<void*>(pInstance->code));
    pInstance->code = nullptr;
    scmDeleteShader_EXC(pCompiler, pInfo);
}

std::vector<std::string> instanceCodeLines(SCM_SHADER_INFO_EXC* pInfo, const STM_SHADER_INSTANCE_EXC& instance) {
    std::vector<std::string> text;
    char line[SCM_EU_TEXT_MAX];
    const auto* pWords = static_cast<const uint64_t*>(instance.code);
    // codeLength is in bytes and a code word is 8 of them: a length of 48 gives addresses 0 to 5.
    for (uint32_t address = 0; address < instance.codeLength / sizeof(uint64_t); ++address) {
        scmPrintEUinst_exc(pInfo, pWords[address], line, sizeof line, address, pInfo->shaderVersion);
        text.push_back(std::to_string(address) + ":" + line);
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
        // The printer returns the length the whole text needs, without its terminator. A length
        // equal to the size therefore already means a cut line, so the buffer grows to length + 1
        // and the instruction is printed again. The larger buffer is kept for the instructions
        // that follow.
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
    // The way to the register leads from the instruction to its definition, from there to the web
    // the definition belongs to, and on to that web's colour. A missing definition or a web number
    // outside the active list gives an empty text.
    const uint32_t def = scmFindDefForInst_exc(pInfo, pInst->dst.regNo, pInst, 1);
    const WEBS_LIST_EXC* pWebs = pInfo->programInfo->activeWebs;
    if (def == SCM_NONE || pInfo->programInfo->activeDefs->definitions[def].defWeb >= pWebs->count) {
        return {};
    }
    // A colour counts single channels, four to a register: 21 is register 21 / 4 = 5, channel 21 %
    // 4 = 1, printed as "-> r5.y".
    const uint32_t colour = pWebs->webs[pInfo->programInfo->activeDefs->definitions[def].defWeb].webColour;
    return "-> r" + std::to_string(colour / 4) + "." + "xyzw"[colour % 4];
}

}  // namespace

std::vector<std::string> HirDecoding::allocatedLines() const {
    std::vector<std::string> text = mirLines();
    size_t line = 0;
    for (MIR_INST_EXC* p = info_->programInfo->routines[0].firstMir; p != nullptr && line < text.size(); p = p->nextInst) {
        // Has to skip exactly the instructions mirLines skips. Otherwise the line index would
        // drift and registers would be attached to the wrong lines.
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
    // A compilation that stopped before any routine was built gives an empty list instead of a
    // walk through null pointers.
    if (pProgram == nullptr || pProgram->routines == nullptr || info_->routineCount == 0) {
        return text;
    }
    std::vector<char> buffer(SCM_MIR_TEXT_MAX);
    // Only the first routine is printed; allocatedLines walks the same list.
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
