// kqg_shader [--mir | --eu] [--mask HEX] FILE...: decodes the shader in each file into the compiler's
// HIR and prints it, one instruction a line; with --mir, compiles it on to MIR, allocates
// its general registers and prints the MIR instead, each instruction with the register its
// destination got; with --eu, compiles it through the compiler's public entry and prints
// the disassembly of the code it hands over, each line led by the word's address. A file
// holds a Direct3D 9 token stream, a DXBC container (whose program chunk is decoded) or
// bare program-chunk tokens. A file that cannot be read, decoded or compiled prints the
// reason or the compiler's status instead (for a lowering refused on the road to MIR,
// with the HIR instruction where it stopped); the exit status is then 1 (2 for a usage
// error). --mask gives the context's pass-enable mask in hexadecimal (0 without it), so
// that the effect of the optimiser's passes shows.
#include <cstdio>
#include <cstring>
#include <cstdlib>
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

// A mask of one to sixteen hexadecimal digits, nothing else.
bool readMask(const char* pText, uint64_t* pMask) {
    const size_t digits = std::strlen(pText);
    if (digits == 0 || digits > 16 || std::strspn(pText, "0123456789abcdefABCDEF") != digits) {
        return false;
    }
    *pMask = std::strtoull(pText, nullptr, 16);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Form form = Form::Hir;
    if (argc > 1 && std::strcmp(argv[1], "--mir") == 0) {
        form = Form::Mir;
    } else if (argc > 1 && std::strcmp(argv[1], "--eu") == 0) {
        form = Form::Eu;
    }
    int first = form == Form::Hir ? 1 : 2;
    SCM_COMPILERINFO_EXC compiler{};
    bool maskRead = true;
    if (argc > first && std::strcmp(argv[first], "--mask") == 0) {
        maskRead = argc > first + 1 && readMask(argv[first + 1], &compiler.passMask);
        first += 2;
    }
    if (!maskRead || argc <= first) {
        std::fprintf(stderr, "usage: kqg_shader [--mir | --eu] [--mask HEX] FILE...\n");
        return 2;
    }
    kqgshader::installHeapCallbacks(&compiler);
    bool allDone = true;
    for (int i = first; i < argc; ++i) {
        allDone = printShader(&compiler, argv[i], form) && allDone;
    }
    return allDone ? 0 : 1;
}
