// kqg_shader [--mir | --eu] [--mask HEX] FILE...: decodes the shader in each file into the
// compiler's HIR and prints it, one instruction a line; with --mir, compiles it on to MIR,
// allocates its general registers and prints the MIR instead, each instruction with the
// register its destination got; with --eu, compiles it through the compiler's public entry
// and prints the disassembly of the code it hands over, each line led by the word's
// address. The compiler context has a hardware device's constant limits and the pass-enable
// mask HEX (0 when not given). A file holds a Direct3D 9 token stream, a DXBC container
// (whose program chunk is decoded) or bare program-chunk tokens; a stream that does not end
// within its file is refused before the compiler sees it. A file that cannot be read,
// decoded or compiled prints the reason or the compiler's status instead (for a lowering
// refused on the road to MIR, with the HIR instruction where it stopped); the exit status
// is then 1 (2 for a usage error).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "compiler/ir/hir_records.h"
#include "tools/shader_decode.h"

namespace {

bool readFile(const char* pPath, std::vector<uint8_t>* pBytes) {
    std::ifstream file(pPath, std::ios::binary);
    pBytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad() && file.is_open();
}

// The HIR line of the last instruction whose lowering began, or an empty text.
std::string loweringStop(const kqgshader::HirDecoding& decoding) {
    const std::vector<const INSTR_DESCRIPTOR*> hir = decoding.instructions();
    const std::vector<std::string> lines = decoding.lines();
    std::string stop;
    for (size_t i = 0; i < hir.size(); ++i) {
        stop = hir[i]->firstMir != nullptr ? lines[i] : stop;
    }
    return stop;
}

void printRefusal(int status, const std::string& stop) {
    std::printf("  refused: status 0x%08x", static_cast<unsigned>(status));
    if (!stop.empty()) {
        std::printf(" at \"%s\"", stop.c_str());
    }
    std::printf("\n");
}

enum class Form { Hir, Mir, Eu };

void printLines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        std::printf("  %s\n", line.c_str());
    }
}

// Prints the EU code of the tokens compiled through the public entry; false when refused.
bool printEuCode(SCM_COMPILERINFO_EXC* pCompiler, const std::vector<uint32_t>& tokens) {
    auto pInfo = std::make_unique<SCM_SHADER_INFO_EXC>();
    STM_SHADER_INSTANCE_EXC instance{};
    const int status = kqgshader::compileShader(pCompiler, tokens, pInfo.get(), &instance);
    if (status == 0) {
        printLines(kqgshader::instanceCodeLines(pInfo.get(), instance));
    } else {
        printRefusal(status, std::string());
    }
    kqgshader::releaseShader(pCompiler, pInfo.get(), &instance);
    return status == 0;
}

// Prints one file's HIR, MIR or EU code; false when it was refused.
bool printShader(SCM_COMPILERINFO_EXC* pCompiler, const char* pPath, Form form) {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> tokens;
    std::string reason;
    std::printf("%s:\n", pPath);
    if (!readFile(pPath, &bytes)) {
        std::printf("  cannot be read\n");
        return false;
    }
    if (!kqgshader::programTokens(bytes, &tokens, &reason)) {
        std::printf("  refused: %s\n", reason.c_str());
        return false;
    }
    if (form == Form::Eu) {
        return printEuCode(pCompiler, tokens);
    }
    auto pInfo = std::make_unique<SCM_SHADER_INFO_EXC>();
    kqgshader::HirDecoding decoding(pCompiler, pInfo.get());
    const int status = form == Form::Mir ? decoding.compileToRegisters(tokens) : decoding.decode(tokens);
    if (status != 0) {
        printRefusal(status, form == Form::Mir ? loweringStop(decoding) : std::string());
        return false;
    }
    printLines(form == Form::Mir ? decoding.allocatedLines() : decoding.lines());
    return true;
}

// A whole hexadecimal number of up to 64 bits, with or without 0x.
bool parseMask(const char* pText, uint64_t* pMask) {
    char* pEnd = nullptr;
    errno = 0;
    *pMask = std::strtoull(pText, &pEnd, 16);
    return *pText != '\0' && *pText != '-' && *pEnd == '\0' && errno == 0;
}

int usage() {
    std::fprintf(stderr, "usage: kqg_shader [--mir | --eu] [--mask HEX] FILE...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Form form = Form::Hir;
    SCM_COMPILERINFO_EXC compiler{};
    int first = 1;
    for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
        if (std::strcmp(argv[first], "--mir") == 0 && form == Form::Hir) {
            form = Form::Mir;
        } else if (std::strcmp(argv[first], "--eu") == 0 && form == Form::Hir) {
            form = Form::Eu;
        } else if (std::strcmp(argv[first], "--mask") != 0 || first + 1 >= argc ||
                   !parseMask(argv[++first], &compiler.passMask)) {
            return usage();
        }
    }
    if (first >= argc) {
        return usage();
    }
    kqgshader::installHeapCallbacks(&compiler);
    std::copy(std::begin(kqgshader::kDeviceConstLimits), std::end(kqgshader::kDeviceConstLimits), compiler.constLimits);
    bool allDone = true;
    for (int i = first; i < argc; ++i) {
        allDone = printShader(&compiler, argv[i], form) && allDone;
    }
    return allDone ? 0 : 1;
}
