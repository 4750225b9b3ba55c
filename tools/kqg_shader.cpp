// kqg_shader FILE...: decodes the shader in each file into the compiler's HIR and prints
// it, one instruction a line. A file holds a Direct3D 9 token stream, a DXBC container
// (whose program chunk is decoded) or bare program-chunk tokens. A file that cannot be
// read or decoded prints the reason or the compiler's status instead; the exit status is
// then 1 (2 for a usage error).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "tools/shader_decode.h"

namespace {

bool readFile(const char* pPath, std::vector<uint8_t>* pBytes) {
    std::ifstream file(pPath, std::ios::binary);
    pBytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad() && file.is_open();
}

// Prints one file's HIR; false when it was refused.
bool printShader(SCM_COMPILERINFO_EXC* pCompiler, const char* pPath) {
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
    auto pInfo = std::make_unique<SCM_SHADER_INFO_EXC>();
    kqgshader::HirDecoding decoding(pCompiler, pInfo.get());
    const int status = decoding.decode(tokens);
    if (status != 0) {
        std::printf("  refused: status 0x%08x\n", static_cast<unsigned>(status));
        return false;
    }
    for (const std::string& line : decoding.lines()) {
        std::printf("  %s\n", line.c_str());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kqg_shader FILE...\n");
        return 2;
    }
    SCM_COMPILERINFO_EXC compiler{};
    kqgshader::installHeapCallbacks(&compiler);
    bool allDecoded = true;
    for (int i = 1; i < argc; ++i) {
        allDecoded = printShader(&compiler, argv[i]) && allDecoded;
    }
    return allDecoded ? 0 : 1;
}
